// Small builders for token trees in tests: nodes, expressions, queries with FROM sources and
// join entries, shaped as the parser builds them. Trees are held by TreePtr, which frees the
// whole tree.
#pragma once

#include <initializer_list>
#include <memory>

#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr.h"

namespace kdb::testing_tokens {

// The builders return raw pointers and link nodes by argument, so only the root belongs in a
// TreePtr. Putting a child in a second one would free it twice.
struct TreeDeleter {
  void operator()(TKDBExprToken* Root) const { FreeTokenTree(Root); }
};
using TreePtr = std::unique_ptr<TKDBExprToken, TreeDeleter>;

// Args become arguments 0, 1, 2 and so on in the order given, so callers must list them in slot
// order.
inline TKDBExprToken* Node(TKDBTokenType Type, TKDBTokenOperator Operator = toNONE,
                           std::initializer_list<TKDBExprToken*> Args = {}) {
  auto* node = new TKDBExprToken;
  node->WriteTokenType(Type);
  node->WriteTokenOperator(Operator);
  for (TKDBExprToken* arg : Args) node->AddArgument(arg);
  return node;
}

// Returns the same token, so a position can be set in the middle of a nested builder call.
inline TKDBExprToken* At(TKDBExprToken* Token, int32_t Line, int32_t Col) {
  Token->WriteLine(Line);
  Token->WriteCol(Col);
  return Token;
}

// The value is passed as text whatever the type; DataType alone says how it is meant to be read.
inline TKDBExprToken* Const(KStringView Text, int32_t DataType = DataTypeInteger) {
  TKDBExprToken* node = Node(ttCONST);
  node->WriteTokenConstant(Text);
  node->WriteDataType(DataType);
  return node;
}

// A column reference Qualifier.Name resolved to Source (may be nil).
inline TKDBExprToken* ColRef(KStringView Qualifier, KStringView Name, TKDBExprToken* Source = nullptr) {
  TKDBExprToken* node = Node(ttCOLUMNREF);
  node->WriteSourceName(Qualifier);
  node->WriteName(Name);
  // Source is a link to a node elsewhere in the tree and is not added as an argument.
  node->WriteSourceToken(Source);
  return node;
}

inline TKDBExprToken* Bin(TKDBTokenOperator Operator, TKDBExprToken* Left, TKDBExprToken* Right) {
  return NewBinaryToken(Operator, Left, Right);
}

// The single operand sits in the left token, not in the argument list.
inline TKDBExprToken* Not(TKDBExprToken* Operand) {
  TKDBExprToken* node = Node(ttUNARY, toNOT);
  node->WriteLeftToken(Operand);
  return node;
}

inline TKDBExprToken* Ext(TKDBTokenOperator Operator, std::initializer_list<TKDBExprToken*> Args) {
  return Node(ttEXTBINARY, Operator, Args);
}

inline TKDBExprToken* Func(TKDBTokenOperator Operator, std::initializer_list<TKDBExprToken*> Args) {
  return Node(ttFUNCREF, Operator, Args);
}

inline TKDBExprToken* Clause(TKDBTokenOperator Operator, std::initializer_list<TKDBExprToken*> Args = {}) {
  return Node(ttCLAUSE, Operator, Args);
}

// A query as parsed: parameter clause, set-operation marker, select list, nil up to the options.
inline TKDBExprToken* Query(TKDBTokenOperator SetOperation = toNONE) {
  TKDBExprToken* query = Node(ttQUERY);
  // Sizing the list up to QueryOptionsSlot first keeps the fixed slots apart from the options:
  // AddOption appends, so its first clause lands exactly at QueryOptionsSlot.
  query->WriteNumArguments(QueryOptionsSlot);
  query->SetArgument(QueryParamsSlot, Clause(toNONE));
  query->SetArgument(QuerySetOperationSlot, Clause(SetOperation));
  query->SetArgument(QuerySelectSlot, Clause(toALL));
  return query;
}

// Returns the SELECTCOLUMN wrapper rather than Expr, so that a test can go on to set the column's
// own properties.
inline TKDBExprToken* AddSelectColumn(TKDBExprToken* Query, TKDBExprToken* Expr) {
  TKDBExprToken* column = Node(ttSELECTCOLUMN, toNONE, {Expr});
  Query->ReadArgument(QuerySelectSlot)->AddArgument(column);
  return column;
}

// A FROM source with empty conditions and join clauses; DerivedQuery makes it a derived table.
inline TKDBExprToken* AddSource(TKDBExprToken* Query, KStringView Name,
                                TKDBExprToken* DerivedQuery = nullptr) {
  // The FROM clause is made with the first source, so a query without sources keeps a nil slot
  // there.
  if (Query->ReadArgument(QueryFromSlot) == nullptr) Query->SetArgument(QueryFromSlot, Clause(toNONE));
  // DerivedQuery is passed even when it is null, which keeps the two clauses after it in their
  // places; AddJoin looks one of them up by slot.
  TKDBExprToken* source = Node(ttTABLEREF, DerivedQuery != nullptr ? toDERIVED : toNONE,
                               {DerivedQuery, Clause(toNONE), Clause(toNONE)});
  source->WriteName(Name);
  TKDBExprToken* from = Query->ReadArgument(QueryFromSlot);
  from->AddArgument(source);
  // Positions count from 0: after the first source is added the count is 1 and its position is 0.
  source->WritePosition(from->ReadNumArguments() - 1);
  return source;
}

// Joins hang on the source they start from, so Source must come from AddSource. Target is only
// linked, since it already belongs to the tree as a source itself.
inline TKDBExprToken* AddJoin(TKDBExprToken* Source, TKDBTokenOperator Operator, TKDBExprToken* Target,
                              std::initializer_list<TKDBExprToken*> Conditions) {
  TKDBExprToken* join = Node(ttJOIN, Operator, Conditions);
  join->WriteTargetToken(Target);
  TKDBExprToken* joins = Source->ReadArgument(SourceJoinsSlot);
  joins->AddArgument(join);
  join->WritePosition(joins->ReadNumArguments() - 1);
  return join;
}

// Wraps the condition in a clause of its own, so the predicate is argument 0 of the slot and not
// the slot's content.
inline void SetWhere(TKDBExprToken* Query, TKDBExprToken* Condition) {
  Query->SetArgument(QueryWhereSlot, Clause(toNONE, {Condition}));
}

// Call this only on a query from Query(), whose fixed slots are already in place; otherwise the
// option would land in one of them.
inline TKDBExprToken* AddOption(TKDBExprToken* Query, TKDBTokenOperator Option,
                                std::initializer_list<TKDBExprToken*> Args = {}) {
  TKDBExprToken* clause = Clause(Option, Args);
  Query->AddArgument(clause);
  return clause;
}

}  // namespace kdb::testing_tokens
