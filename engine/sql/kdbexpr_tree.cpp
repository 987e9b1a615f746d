// Free routines over token trees. Whole-tree routines (copy, free, compare) walk with explicit
// stacks because a long operator chain makes a deep tree; the condition routines recurse along
// AND/OR chains and expressions, whose depth the parser bounds.
#include "engine/sql/kdbexpr_tree.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/kdbvalue.h"
#include "platform/rtl/formatnum.h"

namespace kdb {

namespace {

using TokenList = std::vector<const TKDBExprToken*>;

bool IsType(const TKDBExprToken* Token, TKDBTokenType TokenType) {
  return Token != nullptr && Token->ReadTokenType() == TokenType;
}

bool IsOperator(const TKDBExprToken* Token, TKDBTokenOperator TokenOperator) {
  return Token != nullptr && Token->ReadTokenOperator() == TokenOperator;
}

// The kinds whose non-nil arguments are the operands of an expression.
bool WalksArguments(const TKDBExprToken* Token) {
  switch (Token->ReadTokenType()) {
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttROWVALUE:
      return true;
    default:
      return false;
  }
}

// Slot Slot of Node, nil when Node is nil or the slot is empty.
TKDBExprToken* Slot(const TKDBExprToken* Node, int32_t Slot) {
  return Node != nullptr ? Node->ReadArgument(Slot) : nullptr;
}

int32_t ArgumentCount(const TKDBExprToken* Node) {
  return Node != nullptr ? Node->ReadNumArguments() : 0;
}

// Pushes the children of Token (left, right, then the non-nil arguments) onto Stack.
template <typename Node>
void PushChildren(Node* Token, std::vector<Node*>& Stack) {
  if (Token->ReadLeftToken() != nullptr) Stack.push_back(Token->ReadLeftToken());
  if (Token->ReadRightToken() != nullptr) Stack.push_back(Token->ReadRightToken());
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    if (Token->ReadArgument(index) != nullptr) Stack.push_back(Token->ReadArgument(index));
}

// Every node of a tree, each before its descendants.
template <typename Node>
std::vector<Node*> PreOrder(Node* Root) {
  std::vector<Node*> order;
  std::vector<Node*> pending;
  if (Root != nullptr) pending.push_back(Root);
  while (!pending.empty()) {
    Node* token = pending.back();
    pending.pop_back();
    order.push_back(token);
    PushChildren(token, pending);
  }
  return order;
}

// The expression walk shared by the contains-tests: True when Rule holds for a node reached
// through binary and unary operands and the arguments of predicates, functions and row values.
template <typename Rule>
bool AnyInExpression(const TKDBExprToken* Token, const Rule& rule) {
  if (Token == nullptr) return false;
  if (rule(Token)) return true;
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      return AnyInExpression(Token->ReadLeftToken(), rule) || AnyInExpression(Token->ReadRightToken(), rule);
    case ttUNARY:
      return AnyInExpression(Token->ReadLeftToken(), rule);
    default:
      if (WalksArguments(Token))
        for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
          if (AnyInExpression(Token->ReadArgument(index), rule)) return true;
      return false;
  }
}

// The column references of an expression in walk order.
void CollectColumnRefs(const TKDBExprToken* Token, TokenList& Refs) {
  AnyInExpression(Token, [&Refs](const TKDBExprToken* node) {
    if (node->ReadTokenType() == ttCOLUMNREF) Refs.push_back(node);
    return false;
  });
}

TokenList ColumnRefsOf(const TKDBExprToken* Token) {
  TokenList refs;
  CollectColumnRefs(Token, refs);
  return refs;
}

bool StartsBefore(const TKDBExprToken* A, const TKDBExprToken* B) {
  return A->ReadLine() < B->ReadLine() || (A->ReadLine() == B->ReadLine() && A->ReadCol() < B->ReadCol());
}

TKDBTokenOperator SetOperationOf(const TKDBExprToken* Query) {
  TKDBExprToken* marker = Slot(Query, QuerySetOperationSlot);
  return marker != nullptr ? marker->ReadTokenOperator() : toNONE;
}

int32_t IndexOfArgument(const TKDBExprToken* List, const TKDBExprToken* Value) {
  for (int32_t index = 0; index < ArgumentCount(List); ++index)
    if (List->ReadArgument(index) == Value) return index;
  return -1;
}

TKDBExprToken* FindOption(const TKDBExprToken* Query, TKDBTokenOperator Option) {
  for (int32_t index = QueryOptionsSlot; index < ArgumentCount(Query); ++index) {
    TKDBExprToken* clause = Query->ReadArgument(index);
    if (IsOperator(clause, Option)) return clause;
  }
  return nullptr;
}

bool NegatedPredicate(TKDBTokenOperator Operator, TKDBTokenOperator& Negated) {
  static constexpr std::pair<TKDBTokenOperator, TKDBTokenOperator> Pairs[] = {
      {toBETWEEN, toNOTBETWEEN}, {toCONTAINS, toNOTCONTAINS}, {toCONTAINSANY, toNOTCONTAINSANY},
      {toIN, toNOTIN},           {toISNULL, toISNOTNULL},     {toLIKE, toNOTLIKE}};
  for (const auto& [positive, negative] : Pairs) {
    if (Operator == positive) {
      Negated = negative;
      return true;
    }
    if (Operator == negative) {
      Negated = positive;
      return true;
    }
  }
  return false;
}

bool NegatedBinaryOperator(TKDBTokenOperator Operator, TKDBTokenOperator& Negated) {
  switch (Operator) {
    case toAND:
      Negated = toOR;
      return true;
    case toOR:
      Negated = toAND;
      return true;
    case toEQ:
      Negated = toNE;
      return true;
    case toNE:
      Negated = toEQ;
      return true;
    case toGE:
      Negated = toLT;
      return true;
    case toGT:
      Negated = toLE;
      return true;
    case toLE:
      Negated = toGT;
      return true;
    case toLT:
      Negated = toGE;
      return true;
    default:
      return false;
  }
}

// Whether a pending negation can be folded into Token itself (or, for NOT, cancelled).
bool AbsorbsNegation(const TKDBExprToken* Token) {
  TKDBTokenOperator negated;
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      return NegatedBinaryOperator(Token->ReadTokenOperator(), negated);
    case ttEXTBINARY:
      return NegatedPredicate(Token->ReadTokenOperator(), negated);
    case ttUNARY:
      return Token->ReadTokenOperator() == toNOT;
    default:
      return false;
  }
}

// A new NOT node over Token, in Token's place.
TKDBExprToken* WrapInNot(TKDBExprToken* Token) {
  auto wrapper = std::make_unique<TKDBExprToken>();
  wrapper->WriteTokenType(ttUNARY);
  wrapper->WriteTokenOperator(toNOT);
  wrapper->WriteDataType(DataTypeBoolean);
  wrapper->AssignPos(*Token);
  wrapper->WriteUpperToken(Token->ReadUpperToken());
  wrapper->WriteLeftToken(Token);
  return wrapper.release();
}

// Some reference of A and some reference of B come from different FROM sources of the query
// that encloses Token.
bool ReferencesCombine(const TokenList& A, const TokenList& B, const TKDBExprToken* Token) {
  TKDBExprToken* query = FindEnclosingQuery(Token);
  if (query == nullptr) return false;
  for (const TKDBExprToken* left : A)
    for (const TKDBExprToken* right : B)
      if (left->ReadSourceToken() != right->ReadSourceToken() &&
          FindEnclosingQuery(left->ReadSourceToken()) == query &&
          FindEnclosingQuery(right->ReadSourceToken()) == query)
        return true;
  return false;
}

bool AnyReferenceTo(const TokenList& Refs, const TKDBExprToken* Source) {
  for (const TKDBExprToken* ref : Refs)
    if (ref->ReadSourceToken() == Source) return true;
  return false;
}

// Calls Visit(source, entry) for every join entry of every FROM source until it answers True.
template <typename Visitor>
bool AnyJoinEntry(const TKDBExprToken* Query, const Visitor& Visit) {
  TKDBExprToken* from = Slot(Query, QueryFromSlot);
  for (int32_t sourceIndex = 0; sourceIndex < ArgumentCount(from); ++sourceIndex) {
    TKDBExprToken* source = from->ReadArgument(sourceIndex);
    TKDBExprToken* joins = Slot(source, SourceJoinsSlot);
    for (int32_t joinIndex = 0; joinIndex < ArgumentCount(joins); ++joinIndex) {
      TKDBExprToken* entry = joins->ReadArgument(joinIndex);
      if (entry != nullptr && Visit(source, entry)) return true;
    }
  }
  return false;
}

bool ReverseJoinFrom(TKDBExprToken* Query, TKDBTokenOperator JoinOperator, TKDBExprToken* Source,
                     bool KeepPosition, int32_t Depth);

}  // namespace

// Whole trees

TKDBExprToken* CopyTokenTree(TKDBExprToken* Token) {
  if (Token == nullptr) return nullptr;
  auto rootHolder = std::make_unique<TKDBExprToken>();
  rootHolder->Assign(*Token, false);
  TKDBExprToken* root = rootHolder.release();
  try {
    // Copy node by node; a copy is linked into the new tree before anything else can fail,
    // so a failure leaves a well-formed partial tree to free.
    std::vector<std::pair<TKDBExprToken*, TKDBExprToken*>> pending{{Token, root}};
    auto copyOf = [&pending](TKDBExprToken* original) -> std::unique_ptr<TKDBExprToken> {
      if (original == nullptr) return nullptr;
      auto copy = std::make_unique<TKDBExprToken>();
      copy->Assign(*original, false);
      return copy;
    };
    while (!pending.empty()) {
      auto [original, copy] = pending.back();
      pending.pop_back();
      if (auto left = copyOf(original->ReadLeftToken())) {
        copy->WriteLeftToken(left.release());
        pending.emplace_back(original->ReadLeftToken(), copy->ReadLeftToken());
      }
      if (auto right = copyOf(original->ReadRightToken())) {
        copy->WriteRightToken(right.release());
        pending.emplace_back(original->ReadRightToken(), copy->ReadRightToken());
      }
      for (int32_t index = 0; index < original->ReadNumArguments(); ++index) {
        if (auto argument = copyOf(original->ReadArgument(index))) {
          copy->SetArgument(index, argument.release());
          pending.emplace_back(original->ReadArgument(index), copy->ReadArgument(index));
        }
      }
    }

    // Redirect references to copied select columns and FROM sources. Each copied node's
    // subtree is a contiguous range of the pre-order, which makes "lies inside the query"
    // a range test.
    std::vector<TKDBExprToken*> order = PreOrder(root);
    std::unordered_map<const TKDBExprToken*, int32_t> indexOf;
    for (int32_t index = 0; index < static_cast<int32_t>(order.size()); ++index)
      indexOf[order[index]] = index;
    std::vector<int32_t> subtreeEnd(order.size());
    for (int32_t index = static_cast<int32_t>(order.size()) - 1; index >= 0; --index) {
      int32_t end = index + 1;
      std::vector<TKDBExprToken*> children;
      PushChildren(order[index], children);
      for (TKDBExprToken* child : children) end = std::max(end, subtreeEnd[indexOf[child]]);
      subtreeEnd[index] = end;
    }
    struct Redirect {
      TKDBExprToken* Copy;
      int32_t ScopeBegin;
      int32_t ScopeEnd;
    };
    std::unordered_map<const TKDBExprToken*, Redirect> redirects;
    for (TKDBExprToken* copy : order) {
      if (copy->ReadTokenType() != ttSELECTCOLUMN && copy->ReadTokenType() != ttTABLEREF) continue;
      TKDBExprToken* query = FindEnclosingQuery(copy);
      if (query == nullptr) continue;
      auto scope = indexOf.find(query);
      // A query outside the copy belongs to the original tree, which a copy must not touch.
      int32_t begin = scope != indexOf.end() ? scope->second : 0;
      redirects[copy->ReadAssignedToken()] = {copy, begin, subtreeEnd[begin]};
    }
    if (!redirects.empty()) {
      for (int32_t index = 0; index < static_cast<int32_t>(order.size()); ++index) {
        TKDBExprToken* node = order[index];
        auto redirected = [&](TKDBExprToken* reference) -> TKDBExprToken* {
          auto found = redirects.find(reference);
          if (found == redirects.end()) return reference;
          const Redirect& to = found->second;
          return index >= to.ScopeBegin && index < to.ScopeEnd ? to.Copy : reference;
        };
        if (node->ReadSourceToken() != nullptr) node->WriteSourceToken(redirected(node->ReadSourceToken()));
        if (node->ReadTargetToken() != nullptr) node->WriteTargetToken(redirected(node->ReadTargetToken()));
      }
    }
  } catch (...) {
    FreeTokenTree(root);
    throw;
  }
  return root;
}

void FreeTokenTree(TKDBExprToken*& Token) {
  TKDBExprToken* root = Token;
  Token = nullptr;
  if (root == nullptr) return;
  std::vector<TKDBExprToken*> order = PreOrder(root);
  // Reverse pre-order frees every child before its parent.
  for (auto node = order.rbegin(); node != order.rend(); ++node) delete *node;
}

bool CompareTokenTrees(const TKDBExprToken* A, const TKDBExprToken* B) {
  std::vector<std::pair<const TKDBExprToken*, const TKDBExprToken*>> pending{{A, B}};
  while (!pending.empty()) {
    auto [left, right] = pending.back();
    pending.pop_back();
    if (left == nullptr || right == nullptr) {
      if (left != right) return false;
      continue;
    }
    if (left->ReadNumArguments() != right->ReadNumArguments() || !left->Compare(*right, true)) return false;
    pending.emplace_back(left->ReadLeftToken(), right->ReadLeftToken());
    pending.emplace_back(left->ReadRightToken(), right->ReadRightToken());
    for (int32_t index = 0; index < left->ReadNumArguments(); ++index)
      pending.emplace_back(left->ReadArgument(index), right->ReadArgument(index));
  }
  return true;
}

TKDBExprToken* NewBinaryToken(TKDBTokenOperator Operator, TKDBExprToken* Left, TKDBExprToken* Right) {
  auto token = std::make_unique<TKDBExprToken>();
  token->WriteTokenType(ttBINARY);
  token->WriteTokenOperator(Operator);
  token->WriteDataType(DataTypeBoolean);
  token->WriteLeftToken(Left);
  token->WriteRightToken(Right);
  return token.release();
}

// Optimize types

int32_t CombineOptimizeTypes(int32_t A, int32_t B) {
  return A == B ? A : OptimizePartial;
}

int32_t CombineOrOptimizeTypes(int32_t A, bool ATextPredicate, int32_t B, bool BTextPredicate) {
  if (A == B) return A;
  if ((A == OptimizeIndexScan && ATextPredicate) || (B == OptimizeIndexScan && BTextPredicate))
    return OptimizePartial;
  return OptimizeRowScan;
}

// Operator rewriting

void MirrorComparison(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  switch (Token->ReadTokenOperator()) {
    case toGE:
      Token->WriteTokenOperator(toLE);
      break;
    case toGT:
      Token->WriteTokenOperator(toLT);
      break;
    case toLE:
      Token->WriteTokenOperator(toGE);
      break;
    case toLT:
      Token->WriteTokenOperator(toGT);
      break;
    default:
      break;
  }
}

void SwapOperands(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  TKDBExprToken* left = Token->ReadLeftToken();
  Token->WriteLeftToken(Token->ReadRightToken());
  Token->WriteRightToken(left);
}

void ReverseComparison(TKDBExprToken* Token) {
  MirrorComparison(Token);
  SwapOperands(Token);
}

void ReverseComparisons(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  if (Token->ReadTokenType() == ttBINARY) {
    if (IsComparisonOperator(Token->ReadTokenOperator())) {
      ReverseComparison(Token);
    } else {
      ReverseComparisons(Token->ReadLeftToken());
      ReverseComparisons(Token->ReadRightToken());
    }
  } else if (Token->ReadTokenType() == ttUNARY) {
    ReverseComparisons(Token->ReadLeftToken());
  }
}

void NegateBinaryOperator(TKDBExprToken* Token) {
  TKDBTokenOperator negated;
  if (Token != nullptr && NegatedBinaryOperator(Token->ReadTokenOperator(), negated))
    Token->WriteTokenOperator(negated);
}

void NegatePredicate(TKDBExprToken* Token) {
  TKDBTokenOperator negated;
  if (Token != nullptr && NegatedPredicate(Token->ReadTokenOperator(), negated))
    Token->WriteTokenOperator(negated);
}

void SwapTokens(TKDBExprToken* A, TKDBExprToken* B) {
  if (A == nullptr || B == nullptr || A == B) return;
  TKDBExprToken* upperA = A->ReadUpperToken();
  TKDBExprToken* upperB = B->ReadUpperToken();
  bool aWasLeft = upperA != nullptr && upperA->ReadLeftToken() == A;
  bool bWasLeft = upperB != nullptr && upperB->ReadLeftToken() == B;
  if (upperB != nullptr) {
    if (bWasLeft)
      upperB->WriteLeftToken(A);
    else
      upperB->WriteRightToken(A);
  } else {
    A->WriteUpperToken(nullptr);
  }
  if (upperA != nullptr) {
    if (aWasLeft)
      upperA->WriteLeftToken(B);
    else
      upperA->WriteRightToken(B);
  } else {
    B->WriteUpperToken(nullptr);
  }
}

TKDBExprToken* PushNotDown(TKDBExprToken* Token, bool Negate) {
  if (Token == nullptr) return nullptr;
  switch (Token->ReadTokenType()) {
    case ttBINARY: {
      TKDBTokenOperator op = Token->ReadTokenOperator();
      if (op == toAND || op == toOR) {
        Token->WriteLeftToken(PushNotDown(Token->ReadLeftToken(), Negate));
        Token->WriteRightToken(PushNotDown(Token->ReadRightToken(), Negate));
      }
      if (!Negate) return Token;
      if (!AbsorbsNegation(Token)) return WrapInNot(Token);
      NegateBinaryOperator(Token);
      return Token;
    }
    case ttEXTBINARY:
      if (!Negate) return Token;
      if (!AbsorbsNegation(Token)) return WrapInNot(Token);
      NegatePredicate(Token);
      return Token;
    case ttUNARY: {
      if (Token->ReadTokenOperator() != toNOT) break;
      TKDBExprToken* operand = Token->ReadLeftToken();
      // NOT over a leaf that cannot take the negation stays as it is.
      if (operand == nullptr || (!Negate && !AbsorbsNegation(operand))) return Token;
      TKDBExprToken* result = PushNotDown(operand, !Negate);
      result->WriteUpperToken(Token->ReadUpperToken());
      Token->WriteLeftToken(nullptr);
      delete Token;
      return result;
    }
    default:
      break;
  }
  return Negate ? WrapInNot(Token) : Token;
}

// Contains-tests

bool TokenContainsUDF(const TKDBExprToken* Token) {
  return AnyInExpression(Token, [](const TKDBExprToken* node) {
    return node->ReadTokenType() == ttFUNCREF && node->ReadTokenOperator() == toUDF;
  });
}

bool TokenContainsColumnRef(const TKDBExprToken* Token) {
  return AnyInExpression(Token,
                         [](const TKDBExprToken* node) { return node->ReadTokenType() == ttCOLUMNREF; });
}

bool TokenContainsSelectColumnRef(const TKDBExprToken* Token) {
  return AnyInExpression(
      Token, [](const TKDBExprToken* node) { return node->ReadTokenType() == ttSELECTCOLUMNREF; });
}

bool TokenContainsAggregate(const TKDBExprToken* Token) {
  return AnyInExpression(Token, [](const TKDBExprToken* node) {
    return node->ReadTokenType() == ttFUNCREF && IsAggregateOperator(node->ReadTokenOperator());
  });
}

bool TokenContainsQuery(const TKDBExprToken* Token) {
  return AnyInExpression(Token, [](const TKDBExprToken* node) { return node->ReadTokenType() == ttQUERY; });
}

bool TokenContainsCorrelatedQuery(const TKDBExprToken* Token) {
  return AnyInExpression(Token, [](const TKDBExprToken* node) {
    return node->ReadTokenType() == ttQUERY && node->ReadTokenOperator() == toCORRELATED;
  });
}

bool TokenReferencesJoinedSource(const TKDBExprToken* Token) {
  return AnyInExpression(Token, [](const TKDBExprToken* node) {
    if (node->ReadTokenType() != ttCOLUMNREF) return false;
    TKDBExprToken* from = Slot(FindEnclosingQuery(node), QueryFromSlot);
    return from != nullptr && node->ReadSourceToken() != from->ReadArgument(0);
  });
}

namespace {

bool QueryReferencesInputParams(const TKDBExprToken* Query) {
  TKDBExprToken* selectList = Slot(Query, QuerySelectSlot);
  for (int32_t index = 0; index < ArgumentCount(selectList); ++index)
    if (TokenReferencesInputParams(Slot(selectList->ReadArgument(index), SelectColumnExprSlot))) return true;
  TKDBExprToken* from = Slot(Query, QueryFromSlot);
  for (int32_t index = 0; index < ArgumentCount(from); ++index) {
    TKDBExprToken* source = from->ReadArgument(index);
    if (IsOperator(source, toDERIVED) && TokenReferencesInputParams(Slot(source, SourceQuerySlot)))
      return true;
    for (int32_t slot : {SourceConditionsSlot, SourceJoinsSlot}) {
      TKDBExprToken* list = Slot(source, slot);
      for (int32_t item = 0; item < ArgumentCount(list); ++item)
        if (TokenReferencesInputParams(list->ReadArgument(item))) return true;
    }
  }
  TKDBExprToken* where = Slot(Query, QueryWhereSlot);
  for (int32_t index = 0; index < ArgumentCount(where); ++index)
    if (TokenReferencesInputParams(where->ReadArgument(index))) return true;
  if (TokenReferencesInputParams(Slot(Query, QueryHavingSlot))) return true;
  TKDBExprToken* range = FindOption(Query, toRANGE);
  if (range != nullptr)
    return TokenReferencesInputParams(Slot(range, RangeStartSlot)) ||
           TokenReferencesInputParams(Slot(range, RangeEndSlot));
  return false;
}

}  // namespace

bool TokenReferencesInputParams(const TKDBExprToken* Token) {
  return AnyInExpression(Token, [](const TKDBExprToken* node) {
    switch (node->ReadTokenType()) {
      case ttDYNPARAMREF: {
        const TKDBExprToken* declaration = node->ReadSourceToken();
        return IsOperator(declaration, toINPUT) || IsOperator(declaration, toINPUTOUTPUT);
      }
      case ttJOIN:
        return TokenReferencesInputParams(node->ReadArgument(0));
      case ttQUERY:
        return QueryReferencesInputParams(node);
      default:
        return false;
    }
  });
}

// Other expression tests

bool IsColumnRefExpr(const TKDBExprToken* Token) {
  if (IsType(Token, ttCOLUMNREF)) return true;
  if (!IsType(Token, ttROWVALUE)) return false;
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    if (!IsType(Token->ReadArgument(index), ttCOLUMNREF)) return false;
  return true;
}

TKDBExprToken* LeftmostToken(TKDBExprToken* Token) {
  if (Token == nullptr) return nullptr;
  if (Token->ReadTokenType() == ttBINARY) {
    TKDBExprToken* left = LeftmostToken(Token->ReadLeftToken());
    TKDBExprToken* right = LeftmostToken(Token->ReadRightToken());
    if (left == nullptr || right == nullptr)
      return left != nullptr ? left : (right != nullptr ? right : Token);
    return StartsBefore(left, right) ? left : right;
  }
  if (Token->ReadTokenType() == ttUNARY && Token->ReadLeftToken() != nullptr)
    return LeftmostToken(Token->ReadLeftToken());
  return Token;
}

TKDBExprToken* NextColumnRef(TKDBExprToken* Tree, const TKDBExprToken* After) {
  const TKDBExprToken* found = nullptr;
  AnyInExpression(Tree, [&found, After](const TKDBExprToken* node) {
    if (node->ReadTokenType() != ttCOLUMNREF || (After != nullptr && !StartsBefore(After, node)))
      return false;
    found = node;
    return true;
  });
  // The walk only reads; the node belongs to the caller's (mutable) tree.
  return const_cast<TKDBExprToken*>(found);
}

bool TokenCombinesSources(const TKDBExprToken* Token) {
  if (Token == nullptr) return false;
  if (Token->ReadTokenType() == ttBINARY) {
    if (TokenCombinesSources(Token->ReadLeftToken()) || TokenCombinesSources(Token->ReadRightToken()))
      return true;
    if (IsComparisonOperator(Token->ReadTokenOperator())) return false;
    TokenList left = ColumnRefsOf(Token->ReadLeftToken());
    TokenList right = ColumnRefsOf(Token->ReadRightToken());
    return !left.empty() && !right.empty() && ReferencesCombine(left, right, Token);
  }
  if (Token->ReadTokenType() == ttUNARY) return TokenCombinesSources(Token->ReadLeftToken());
  if (!WalksArguments(Token)) return false;
  int32_t count = Token->ReadNumArguments();
  for (int32_t index = 0; index < count; ++index)
    if (TokenCombinesSources(Token->ReadArgument(index))) return true;
  for (int32_t first = 0; first < count; ++first) {
    TokenList firstRefs = ColumnRefsOf(Token->ReadArgument(first));
    if (firstRefs.empty()) continue;
    for (int32_t later = first + 1; later < count; ++later)
      if (ReferencesCombine(firstRefs, ColumnRefsOf(Token->ReadArgument(later)), Token)) return true;
    return false;
  }
  return false;
}

bool TokenReferencesSource(const TKDBExprToken* Token, const TKDBExprToken* Source) {
  if (Token == nullptr) return false;
  switch (Token->ReadTokenType()) {
    case ttBINARY: {
      TKDBTokenOperator op = Token->ReadTokenOperator();
      if (op == toAND || op == toOR)
        return TokenReferencesSource(Token->ReadLeftToken(), Source) ||
               TokenReferencesSource(Token->ReadRightToken(), Source);
      if (!IsComparisonOperator(op)) return false;
      return AnyReferenceTo(ColumnRefsOf(Token->ReadLeftToken()), Source) ||
             AnyReferenceTo(ColumnRefsOf(Token->ReadRightToken()), Source);
    }
    case ttUNARY:
      return TokenReferencesSource(Token->ReadLeftToken(), Source);
    default:
      if (!WalksArguments(Token)) return false;
      for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
        if (AnyReferenceTo(ColumnRefsOf(Token->ReadArgument(index)), Source)) return true;
      return false;
  }
}

bool ListReferencesSource(const TKDBExprToken* List, const TKDBExprToken* Source) {
  for (int32_t index = 0; index < ArgumentCount(List); ++index)
    if (TokenReferencesSource(List->ReadArgument(index), Source)) return true;
  return false;
}

// Navigation

namespace {

template <typename Match>
TKDBExprToken* FindAbove(const TKDBExprToken* Token, const Match& match) {
  for (TKDBExprToken* node = Token != nullptr ? Token->ReadUpperToken() : nullptr; node != nullptr;
       node = node->ReadUpperToken())
    if (match(node)) return node;
  return nullptr;
}

}  // namespace

TKDBExprToken* FindEnclosingQuery(const TKDBExprToken* Token) {
  return FindAbove(Token, [](const TKDBExprToken* node) { return node->ReadTokenType() == ttQUERY; });
}

TKDBExprToken* FindLeadQuery(const TKDBExprToken* Token) {
  return FindAbove(Token, [](const TKDBExprToken* node) {
    return node->ReadTokenType() == ttQUERY && SetOperationOf(node) == toNONE;
  });
}

TKDBExprToken* FindOutermostQuery(const TKDBExprToken* Token) {
  TKDBExprToken* query = FindEnclosingQuery(Token);
  while (query != nullptr) {
    bool inner = query->ReadTokenOperator() != toNONE || SetOperationOf(query) != toNONE ||
                 IsOperator(query->ReadUpperToken(), toDERIVED);
    if (!inner) break;
    TKDBExprToken* outer = FindEnclosingQuery(query);
    if (outer == nullptr) break;
    query = outer;
  }
  return query;
}

TKDBExprToken* FindEnclosingRoutine(const TKDBExprToken* Token) {
  return FindAbove(Token, [](const TKDBExprToken* node) {
    TKDBTokenType kind = node->ReadTokenType();
    return kind == ttFUNCTION || kind == ttPROCEDURE || kind == ttSCRIPT;
  });
}

TKDBExprToken* FindEnclosingBlock(const TKDBExprToken* Token) {
  return FindAbove(Token, [](const TKDBExprToken* node) { return node->ReadTokenType() == ttBLOCK; });
}

// Query routines

bool QueryHasMultipleSources(const TKDBExprToken* Query) {
  return ArgumentCount(Slot(Query, QueryFromSlot)) > 1;
}

bool QueryHasConditions(const TKDBExprToken* Query) {
  if (Slot(Query, QueryWhereSlot) != nullptr) return true;
  TKDBExprToken* from = Slot(Query, QueryFromSlot);
  for (int32_t index = 0; index < ArgumentCount(from); ++index)
    if (ArgumentCount(Slot(from->ReadArgument(index), SourceConditionsSlot)) > 0) return true;
  return false;
}

bool QueryNoJoinOptimize(const TKDBExprToken* Query) {
  return FindOption(Query, toNOJOINOPTIMIZE) != nullptr;
}

bool QueryJoinOptimizeCosts(const TKDBExprToken* Query) {
  return FindOption(Query, toJOINOPTIMIZECOSTS) != nullptr;
}

bool QueryHasJoinIndexThreshhold(const TKDBExprToken* Query) {
  return FindOption(Query, toJOININDEXTHRESHHOLD) != nullptr;
}

double QueryJoinIndexThreshhold(const TKDBExprToken* Query) {
  TKDBExprToken* value = Slot(FindOption(Query, toJOININDEXTHRESHHOLD), OptionValueSlot);
  if (value == nullptr) return 0;
  return StrToInt(value->ReadTokenConstant()) / 100.0;
}

void NumberQuerySources(TKDBExprToken* Query, bool IncludeJoins) {
  TKDBExprToken* from = Slot(Query, QueryFromSlot);
  for (int32_t index = 0; index < ArgumentCount(from); ++index) {
    TKDBExprToken* source = from->ReadArgument(index);
    if (source == nullptr) continue;
    source->WritePosition(index);
    if (!IncludeJoins) continue;
    TKDBExprToken* joins = Slot(source, SourceJoinsSlot);
    for (int32_t joinIndex = 0; joinIndex < ArgumentCount(joins); ++joinIndex)
      if (joins->ReadArgument(joinIndex) != nullptr) joins->ReadArgument(joinIndex)->WritePosition(joinIndex);
  }
}

TKDBExprToken* FindJoinSource(const TKDBExprToken* Query, TKDBTokenOperator JoinOperator,
                              const TKDBExprToken* Target) {
  TKDBExprToken* found = nullptr;
  AnyJoinEntry(Query, [&](TKDBExprToken* source, const TKDBExprToken* entry) {
    if (entry->ReadTokenOperator() != JoinOperator || entry->ReadTargetToken() != Target) return false;
    found = source;
    return true;
  });
  return found;
}

bool IsInnerJoinTarget(const TKDBExprToken* Query, const TKDBExprToken* Source) {
  return FindJoinSource(Query, toINNERJOIN, Source) != nullptr;
}

bool IsJoinTargetViaInnerJoins(const TKDBExprToken* Query, TKDBTokenOperator JoinOperator,
                               const TKDBExprToken* Source) {
  // A chain longer than the FROM list can only be a cycle of joins: stop there.
  int32_t stepsLeft = ArgumentCount(Slot(Query, QueryFromSlot)) + 1;
  for (const TKDBExprToken* source = Source; source != nullptr && stepsLeft > 0; --stepsLeft) {
    if (FindJoinSource(Query, JoinOperator, source) != nullptr) return true;
    source = FindJoinSource(Query, toINNERJOIN, source);
  }
  return false;
}

bool IsJoinTargetElsewhere(const TKDBExprToken* Query, const TKDBExprToken* ExceptJoin,
                           const TKDBExprToken* Target) {
  return AnyJoinEntry(Query, [&](const TKDBExprToken*, const TKDBExprToken* entry) {
    return entry != ExceptJoin && entry->ReadTargetToken() == Target;
  });
}

int32_t JoinInsertPosition(const TKDBExprToken* Source, const TKDBExprToken* Join) {
  TKDBExprToken* joins = Slot(Source, SourceJoinsSlot);
  int32_t result = 0;
  for (int32_t index = ArgumentCount(joins) - 1; index >= 0; --index) {
    TKDBExprToken* entry = joins->ReadArgument(index);
    if (entry == nullptr) continue;
    if (ListReferencesSource(Join, entry->ReadTargetToken())) return index + 1;
    if (IsOperator(Join, toINNERJOIN) &&
        (entry->ReadTokenOperator() == toLEFTOUTERJOIN || entry->ReadTokenOperator() == toRIGHTOUTERJOIN))
      result = index;
  }
  return result;
}

void MoveQuerySource(TKDBExprToken* Query, TKDBExprToken* Before, TKDBExprToken* Source, bool Shift) {
  TKDBExprToken* from = Slot(Query, QueryFromSlot);
  if (from == nullptr) return;
  // The places are found by identity, which is what Position holds once the list is numbered.
  int32_t beforeIndex = IndexOfArgument(from, Before);
  int32_t sourceIndex = IndexOfArgument(from, Source);
  if (Before != nullptr && Source != nullptr && beforeIndex >= 0 && sourceIndex >= 0 &&
      beforeIndex != sourceIndex) {
    if (Shift) {
      from->DeleteArgument(sourceIndex);
      from->InsertArgument(beforeIndex, Source);
    } else {
      from->SetArgument(sourceIndex, Before);
      from->SetArgument(beforeIndex, Source);
    }
  }
  NumberQuerySources(Query, false);
}

namespace {

bool ReverseJoinFrom(TKDBExprToken* Query, TKDBTokenOperator JoinOperator, TKDBExprToken* Source,
                     bool KeepPosition, int32_t Depth) {
  // Each level makes the driver of the previous one driving; more levels than sources can
  // only come from a cycle of joins.
  if (Query == nullptr || Source == nullptr || Depth > ArgumentCount(Slot(Query, QueryFromSlot)))
    return false;
  TKDBExprToken* driver = FindJoinSource(Query, JoinOperator, Source);
  if (driver == nullptr) driver = FindJoinSource(Query, toCROSSJOIN, Source);
  if (driver == nullptr) return false;
  ReverseJoinFrom(Query, JoinOperator, driver, false, Depth + 1);

  TKDBExprToken* driverJoins = Slot(driver, SourceJoinsSlot);
  int32_t driverJoinCount = ArgumentCount(driverJoins);
  int32_t entryIndex = -1;
  for (int32_t index = 0; index < driverJoinCount && entryIndex < 0; ++index)
    if (driverJoins->ReadArgument(index) != nullptr &&
        driverJoins->ReadArgument(index)->ReadTargetToken() == Source)
      entryIndex = index;
  if (entryIndex < 0) return false;
  TKDBExprToken* entry = driverJoins->ReadArgument(entryIndex);

  TKDBExprToken* sourceJoins = Slot(Source, SourceJoinsSlot);
  if (sourceJoins == nullptr) {
    auto clause = std::make_unique<TKDBExprToken>();
    clause->WriteTokenType(ttCLAUSE);
    if (Source->ReadNumArguments() <= SourceJoinsSlot) Source->WriteNumArguments(SourceJoinsSlot + 1);
    Source->SetArgument(SourceJoinsSlot, clause.release());
    sourceJoins = Source->ReadArgument(SourceJoinsSlot);
  }

  driverJoins->DeleteArgument(entryIndex);
  if (entry->ReadTokenOperator() == toRIGHTOUTERJOIN) entry->WriteTokenOperator(toLEFTOUTERJOIN);
  entry->WriteTargetToken(driver);
  for (int32_t index = 0; index < entry->ReadNumArguments(); ++index)
    ReverseComparisons(entry->ReadArgument(index));
  int32_t insertPos = KeepPosition ? std::clamp(entry->ReadPosition(), 0, sourceJoins->ReadNumArguments())
                                   : JoinInsertPosition(Source, entry);
  sourceJoins->InsertArgument(insertPos, entry);

  MoveQuerySource(Query, driver, Source, driverJoinCount > 1);
  if (driverJoinCount > 1) {
    for (int32_t index = 0; index < sourceJoins->ReadNumArguments(); ++index) {
      TKDBExprToken* joined = sourceJoins->ReadArgument(index);
      if (joined != nullptr && joined->ReadTargetToken() != driver)
        MoveQuerySource(Query, driver, joined->ReadTargetToken(), true);
    }
  }
  return true;
}

}  // namespace

bool ReverseJoin(TKDBExprToken* Query, TKDBTokenOperator JoinOperator, TKDBExprToken* Source,
                 bool KeepPosition) {
  return ReverseJoinFrom(Query, JoinOperator, Source, KeepPosition, 0);
}

bool JoinOrderValidFor(const TKDBExprToken* Query, const TKDBExprToken* Source, const TKDBExprToken* Join) {
  TKDBExprToken* from = Slot(Query, QueryFromSlot);
  int32_t sourceIndex = IndexOfArgument(from, Source);
  if (Join == nullptr || sourceIndex < 0) return true;
  for (int32_t index = sourceIndex + 1; index < ArgumentCount(from); ++index) {
    TKDBExprToken* later = from->ReadArgument(index);
    if (later != nullptr && later != Join->ReadTargetToken() && ListReferencesSource(Join, later))
      return false;
  }
  return true;
}

bool QueryJoinOrderValid(const TKDBExprToken* Query) {
  return !AnyJoinEntry(Query, [Query](const TKDBExprToken* source, const TKDBExprToken* entry) {
    return !JoinOrderValidFor(Query, source, entry);
  });
}

}  // namespace kdb
