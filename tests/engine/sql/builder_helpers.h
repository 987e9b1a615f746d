// Trees and a text probe for the SQL text writer's tests: small node builders on top of
// token_helpers.h and a builder whose text comes back as UTF-8 for readable failures.
#pragma once

#include <initializer_list>
#include <string>

#include "engine/base/kdbstring.h"
#include "engine/sql/kdbexpr_builder.h"
#include "tests/engine/sql/token_helpers.h"

namespace kdb::testing_tokens {

inline TKDBExprToken* Str(KStringView Text) {
  return Const(Text, DataTypeCharacter);
}

inline TKDBExprToken* Typed(KStringView Text, int32_t DataType, int32_t SubType) {
  TKDBExprToken* node = Const(Text, DataType);
  node->WriteSubType(SubType);
  return node;
}

inline TKDBExprToken* Null() {
  return Const(u"NULL", DataTypeNone);
}

inline TKDBExprToken* Col(KStringView Name) {
  return ColRef(u"", Name);
}

inline TKDBExprToken* Paren(TKDBExprToken* Token) {
  Token->WriteParentheses(true);
  return Token;
}

inline TKDBExprToken* Named(TKDBTokenType Type, KStringView Name,
                            std::initializer_list<TKDBExprToken*> Args = {}) {
  TKDBExprToken* node = Node(Type, toNONE, Args);
  node->WriteName(Name);
  return node;
}

inline TKDBExprToken* Neg(TKDBExprToken* Operand) {
  TKDBExprToken* node = Node(ttUNARY, toNEGATE);
  node->WriteLeftToken(Operand);
  return node;
}

// A ttDATATYPE node as the parser fills it: type and subtype set, length and scale in slots.
inline TKDBExprToken* DataTypeNode(KStringView Keyword, int32_t DataType, int32_t SubType,
                                   std::initializer_list<TKDBExprToken*> Slots = {}) {
  TKDBExprToken* node = Node(ttDATATYPE, toNONE, Slots);
  node->WriteTokenConstant(Keyword);
  node->WriteDataType(DataType);
  node->WriteSubType(SubType);
  return node;
}

inline TKDBExprToken* Collate(KStringView Name) {
  return Clause(toCOLLATE, {Named(ttCOLLATIONREF, Name)});
}

// A select column with an alias (empty for none).
inline TKDBExprToken* AddAliasedColumn(TKDBExprToken* Query, TKDBExprToken* Expr, KStringView Alias) {
  TKDBExprToken* column = AddSelectColumn(Query, Expr);
  column->WriteCorrelationName(Alias);
  return column;
}

// An ORDER BY or GROUP BY item.
inline TKDBExprToken* Item(TKDBExprToken* Expr, TKDBExprToken* Collation = nullptr,
                           TKDBTokenOperator Direction = toNONE) {
  return Node(ttSELECTCOLUMN, toNONE, {Expr, Collation, Direction == toNONE ? nullptr : Clause(Direction)});
}

// A builder set as catalog expressions set it (no indentation, no line breaks), whose text is
// read back as UTF-8.
struct TextProbe {
  TKDBExprBuilder Builder;

  TextProbe() { Builder.WriteIndentationLevel(-1); }

  std::string Take() {
    std::string text = ToUtf8(Builder.ReadExpressionLiteral());
    Builder.ClearExpr();
    return text;
  }
  std::string Expr(TKDBExprToken* Token) {
    Builder.BuildExpr(Token);
    return Take();
  }
  std::string Statement(TKDBExprToken* Token) {
    Builder.BuildStatement(Token);
    return Take();
  }
  std::string Query(TKDBExprToken* Token, bool NoLineBreaks) {
    Builder.BuildQuery(Token, NoLineBreaks);
    return Take();
  }
};

}  // namespace kdb::testing_tokens
