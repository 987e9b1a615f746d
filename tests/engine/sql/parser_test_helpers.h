// Helpers of the parser tests: a compiled expression to parse from, the error a parse raised
// (inner message, line, column), and a compact one-line dump of a token tree to compare shapes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb::testing_parser {

// A compiled expression whose qualifier rule a test can choose.
class TTestExpr : public TKDBCompiledExpr {
 public:
  explicit TTestExpr(KStringView Text = u"") { WriteExpression(Text); }
  bool QualifierAllowed = false;
  bool TableQualifierAllowed() override { return QualifierAllowed; }
};

// The error a parse raised: the message inside "An error was found in the ... (...)", and the
// reported position. Message is "no error" when nothing was raised.
struct ParseFailure {
  std::string Message = "no error";
  int32_t Line = 0;
  int32_t Column = 0;
};

inline std::string InnerMessage(const KString& ErrorMsg) {
  const std::string text = ToUtf8(ErrorMsg);
  const size_t open = text.find(" (");
  if (open == std::string::npos || text.empty() || text.back() != ')') return text;
  return text.substr(open + 2, text.size() - open - 3);
}

inline ParseFailure CatchParseError(const std::function<void()>& Run) {
  ParseFailure failure;
  try {
    Run();
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorCode(), 700);
    failure.Message = InnerMessage(e.ErrorMsg());
    failure.Line = e.ErrorLine();
    failure.Column = e.ErrorColumn();
  }
  return failure;
}

// Dump format: nil "-"; character constants 'text'; other constants text:datatype[/subtype]
// (with their arguments, if any);
// binary operators (left OP right); everything else KIND[:OP][ name][ AS alias][ #id]
// [ dt=type[/subtype]][(arguments)] with the unary operand as its only argument. Names are
// qualified as written (db.schema.name). Kinds and operators lose their tt/to prefixes.
inline std::string Dump(const TKDBExprToken* Token) {
  if (Token == nullptr) return "-";
  const auto kind = [](TKDBTokenType Type) { return ToUtf8(TokenTypeName(Type)).substr(2); };
  const auto op = [](TKDBTokenOperator Operator) { return ToUtf8(TokenOperatorName(Operator)).substr(2); };
  const TKDBTokenType type = Token->ReadTokenType();
  if (type == ttBINARY && Token->ReadNumArguments() == 0)
    return "(" + Dump(Token->ReadLeftToken()) + " " + op(Token->ReadTokenOperator()) + " " +
           Dump(Token->ReadRightToken()) + ")";
  std::string result;
  if (type == ttCONST) {
    const std::string text = ToUtf8(Token->ReadTokenConstant());
    if (Token->ReadDataType() == 1) {
      result = "'" + text + "'";
    } else if (Token->ReadDataType() == 0) {
      result = text;
    } else {
      result = text + ":" + std::to_string(Token->ReadDataType());
      if (Token->ReadSubType() != 0) result += "/" + std::to_string(Token->ReadSubType());
    }
  } else {
    result = kind(type);
    if (Token->ReadTokenOperator() != toNONE) result += ":" + op(Token->ReadTokenOperator());
  }
  if (type != ttCONST && !Token->ReadName().empty()) {
    std::string name = ToUtf8(Token->ReadName());
    if (!Token->ReadSourceName().empty()) name = ToUtf8(Token->ReadSourceName()) + "." + name;
    if (!Token->ReadDatabaseName().empty()) name = ToUtf8(Token->ReadDatabaseName()) + "." + name;
    result += " " + name;
  }
  if (type != ttCONST && !Token->ReadCorrelationName().empty())
    result += " AS " + ToUtf8(Token->ReadCorrelationName());
  if (type != ttCONST && Token->ReadTokenID() != 0) result += " #" + std::to_string(Token->ReadTokenID());
  if (Token->ReadDataType() != 0 && type != ttCONST && type != ttBINARY && type != ttUNARY &&
      type != ttEXTBINARY) {
    result += " dt=" + std::to_string(Token->ReadDataType());
    if (Token->ReadSubType() != 0) result += "/" + std::to_string(Token->ReadSubType());
  }
  std::vector<std::string> args;
  if (Token->ReadLeftToken() != nullptr) args.push_back(Dump(Token->ReadLeftToken()));
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    args.push_back(Dump(Token->ReadArgument(index)));
  if (!args.empty()) {
    result += "(";
    for (size_t index = 0; index < args.size(); ++index) result += (index > 0 ? ", " : "") + args[index];
    result += ")";
  }
  return result;
}

// A parser bound to a text, for one parse.
struct ParseFixture {
  TTestExpr Expr;
  TKDBExprParser Parser;

  explicit ParseFixture(KStringView Text, bool QualifierAllowed = false) : Expr(Text) {
    Expr.QualifierAllowed = QualifierAllowed;
    Parser.Initialize(&Expr);
  }
};

// The tree of a whole-text expression, dumped.
inline std::string ExprDump(KStringView Text, TKDBParseOptions Options) {
  ParseFixture f(Text);
  return Dump(f.Parser.ParseExpr(Options).get());
}

// The error of parsing a whole-text expression.
inline ParseFailure ExprError(KStringView Text, TKDBParseOptions Options, bool QualifierAllowed = false) {
  return CatchParseError([&] {
    ParseFixture f(Text, QualifierAllowed);
    f.Parser.ParseExpr(Options);
  });
}

// A text and the dump of the tree it must parse into.
struct ShapeCase {
  const char16_t* Text;
  const char* Tree;
};

inline void ExpectShapes(std::initializer_list<ShapeCase> Cases, TKDBParseOptions Options) {
  for (const ShapeCase& c : Cases) EXPECT_EQ(ExprDump(c.Text, Options), c.Tree) << ToUtf8(c.Text);
}

// A bad text, the message it must raise and where.
struct ErrorCase {
  const char16_t* Text;
  std::string Message;
  int32_t Line;
  int32_t Column;
};

inline void ExpectErrors(std::initializer_list<ErrorCase> Cases,
                         const std::function<ParseFailure(KStringView)>& Parse) {
  for (const ErrorCase& c : Cases) {
    const ParseFailure failure = Parse(c.Text);
    EXPECT_EQ(failure.Message, c.Message) << ToUtf8(c.Text);
    EXPECT_EQ(failure.Line, c.Line) << ToUtf8(c.Text);
    EXPECT_EQ(failure.Column, c.Column) << ToUtf8(c.Text);
  }
}

}  // namespace kdb::testing_parser
