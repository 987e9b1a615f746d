// Free routines over token trees. Every walk keeps its own stack instead of recursing: the
// parser bounds nesting, but not the length of an operator chain (a AND b AND ... is as deep as
// it is long), so any routine here must take a tree of any depth.
#include "engine/sql/kdbexpr_tree.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_walkstack.h"
#include "platform/rtl/formatnum.h"

namespace kdb {

namespace {

using TokenList = TKDBWalkStack<const TKDBExprToken*>;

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
template <typename Node, typename TStack>
void PushChildren(Node* Token, TStack& Stack) {
  if (Token->ReadLeftToken() != nullptr) Stack.push_back(Token->ReadLeftToken());
  if (Token->ReadRightToken() != nullptr) Stack.push_back(Token->ReadRightToken());
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    if (Token->ReadArgument(index) != nullptr) Stack.push_back(Token->ReadArgument(index));
}

// Every node of a tree, each before its descendants.
template <typename Node>
std::vector<Node*> PreOrder(Node* Root) {
  std::vector<Node*> order;
  TKDBWalkStack<Node*> pending;
  if (Root != nullptr) pending.push_back(Root);
  while (!pending.empty()) {
    Node* token = pending.back();
    pending.pop_back();
    order.push_back(token);
    PushChildren(token, pending);
  }
  return order;
}

// Pushes the operands the expression walk passes through (binary and unary operands, the
// arguments of predicates, functions and row values) so that they pop in tree order.
void PushOperandsReversed(const TKDBExprToken* Token, TokenList& Stack) {
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      if (Token->ReadRightToken() != nullptr) Stack.push_back(Token->ReadRightToken());
      if (Token->ReadLeftToken() != nullptr) Stack.push_back(Token->ReadLeftToken());
      break;
    case ttUNARY:
      if (Token->ReadLeftToken() != nullptr) Stack.push_back(Token->ReadLeftToken());
      break;
    default:
      if (WalksArguments(Token))
        for (int32_t index = Token->ReadNumArguments() - 1; index >= 0; --index)
          if (Token->ReadArgument(index) != nullptr) Stack.push_back(Token->ReadArgument(index));
      break;
  }
}

// The expression walk shared by the contains-tests: True when Rule holds for a node reached
// through binary and unary operands and the arguments of predicates, functions and row values.
// Nodes are tried in tree order (a node before its operands, left before right); the walk keeps
// its own stack, since a long operator chain is as deep as it is long.
template <typename Rule>
bool AnyInExpression(const TKDBExprToken* Token, const Rule& rule) {
  if (Token == nullptr) return false;
  TokenList stack{Token};
  while (!stack.empty()) {
    const TKDBExprToken* node = stack.back();
    stack.pop_back();
    if (rule(node)) return true;
    PushOperandsReversed(node, stack);
  }
  return false;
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

// Whether the predicate's negated operator gives, on every row, the negation of its value
// (NULL staying NULL). Where a NULL takes part three pairs are not each other's negation:
// IN and NOT IN over a list whose elements are all NULL are both False; a row value with some
// NULL elements is neither NULL nor NOT NULL; and a NULL text is NULL for CONTAINS but holds
// for NOT CONTAINS (as the rows a text index search leaves out do). A NOT over those stays.
bool NegationKeepsValue(const TKDBExprToken* Token) {
  switch (Token->ReadTokenOperator()) {
    case toIN:
    case toNOTIN: {
      // A sub-query's answer is negated as a value; a list is safe with one non-null constant.
      if (Token->ReadNumArguments() <= PredicateFirstItemSlot ||
          IsType(Token->ReadArgument(PredicateFirstItemSlot), ttQUERY))
        return true;
      for (int32_t index = PredicateFirstItemSlot; index < Token->ReadNumArguments(); ++index) {
        const TKDBExprToken* element = Token->ReadArgument(index);
        if (IsType(element, ttCONST) && !element->ReadNullConstant()) return true;
      }
      return false;
    }
    case toISNULL:
    case toISNOTNULL: {
      const TKDBExprToken* tested = Token->ReadArgument(PredicateOperandSlot);
      return !IsType(tested, ttROWVALUE) && !IsType(tested, ttQUERY);
    }
    case toCONTAINS:
    case toCONTAINSANY:
    case toNOTCONTAINS:
    case toNOTCONTAINSANY:
      return false;
    default:
      return true;
  }
}

// Whether a pending negation can be folded into Token itself (or, for NOT, cancelled).
bool AbsorbsNegation(const TKDBExprToken* Token) {
  TKDBTokenOperator negated;
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      return NegatedBinaryOperator(Token->ReadTokenOperator(), negated);
    case ttEXTBINARY:
      return NegatedPredicate(Token->ReadTokenOperator(), negated) && NegationKeepsValue(Token);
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

// The negation of a comparison, AND, OR or predicate, folded into its operator; any other
// node (and a predicate whose negated form means something else) under a new NOT node.
TKDBExprToken* Negated(TKDBExprToken* Token) {
  if (!AbsorbsNegation(Token)) return WrapInNot(Token);
  if (Token->ReadTokenType() == ttEXTBINARY)
    NegatePredicate(Token);
  else
    NegateBinaryOperator(Token);
  return Token;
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
    TKDBWalkStack<std::pair<TKDBExprToken*, TKDBExprToken*>> pending{{Token, root}};
    // References can only need redirecting when the copy holds a select column or a FROM source.
    bool redirectable = false;
    auto copyOf = [&redirectable](TKDBExprToken* original) -> std::unique_ptr<TKDBExprToken> {
      if (original == nullptr) return nullptr;
      auto copy = std::make_unique<TKDBExprToken>();
      copy->Assign(*original, false);
      redirectable = redirectable || IsType(copy.get(), ttSELECTCOLUMN) || IsType(copy.get(), ttTABLEREF);
      return copy;
    };
    redirectable = IsType(root, ttSELECTCOLUMN) || IsType(root, ttTABLEREF);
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

    if (!redirectable) return root;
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
      TKDBWalkStack<TKDBExprToken*> children;
      PushChildren(order[index], children);
      for (size_t child = 0; child < children.size(); ++child)
        end = std::max(end, subtreeEnd[indexOf[children[child]]]);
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
  // A node's destructor frees nothing of its subtrees, so the order of freeing does not matter:
  // each node is freed as soon as its children are on the stack.
  TKDBWalkStack<TKDBExprToken*> pending{root};
  while (!pending.empty()) {
    TKDBExprToken* node = pending.back();
    pending.pop_back();
    PushTokenChildren(node, pending);
    delete node;
  }
}

bool CompareTokenTrees(const TKDBExprToken* A, const TKDBExprToken* B) {
  TKDBWalkStack<std::pair<const TKDBExprToken*, const TKDBExprToken*>> pending{{A, B}};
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
  if (Token != nullptr) Token->WriteTokenOperator(MirroredComparison(Token->ReadTokenOperator()));
}

void SwapOperands(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  TKDBExprToken* left = Token->ReadLeftToken();
  Token->WriteLeftToken(Token->ReadRightToken());
  Token->WriteRightToken(left);
}

namespace {

bool IsTextToken(const TKDBExprToken* Token) {
  return Token->ReadDataType() == DataTypeCharacter ||
         (Token->ReadDataType() == DataTypeLargeObject && Token->ReadSubType() == SubTypeCLOB);
}

bool ReadsRows(const TKDBExprToken* Token) {
  return AnyInExpression(Token, [](const TKDBExprToken* node) {
    return node->ReadTokenType() == ttCOLUMNREF || node->ReadTokenType() == ttLINKEDCOLUMNREF;
  });
}

}  // namespace

void ReverseComparison(TKDBExprToken* Token) {
  MirrorComparison(Token);
  // Text compares under the collation of the left operand. When two texts read from rows trade
  // places (a condition turned round to reach an index, or with its join), the one that goes
  // left takes the collation of the one that was there: turning a condition round never
  // changes which rows it finds, and an index serves it only under that collation.
  TKDBExprToken* left = Token != nullptr ? Token->ReadLeftToken() : nullptr;
  TKDBExprToken* right = Token != nullptr ? Token->ReadRightToken() : nullptr;
  if (left != nullptr && right != nullptr && IsTextToken(left) && IsTextToken(right) && ReadsRows(left) &&
      ReadsRows(right))
    right->WriteCollation(left->ReadCollation());
  SwapOperands(Token);
}

bool ReversalKeepsCollations(const TKDBExprToken* Token) {
  const TKDBExprToken* left = Token != nullptr ? Token->ReadLeftToken() : nullptr;
  const TKDBExprToken* right = Token != nullptr ? Token->ReadRightToken() : nullptr;
  return left == nullptr || right == nullptr || !IsTextToken(left) || !IsTextToken(right) || !ReadsRows(left) ||
         !ReadsRows(right) || right->ReadCollation() == left->ReadCollation();
}

bool TokenContainsLinkedColumnRef(const TKDBExprToken* Token) {
  return AnyInExpression(Token, [](const TKDBExprToken* node) { return node->ReadTokenType() == ttLINKEDCOLUMNREF; });
}

std::vector<TKDBExprToken*> ReversedComparisons(TKDBExprToken* Token) {
  std::vector<TKDBExprToken*> comparisons;
  TKDBWalkStack<TKDBExprToken*> pending;
  if (Token != nullptr) pending.push_back(Token);
  while (!pending.empty()) {
    TKDBExprToken* node = pending.back();
    pending.pop_back();
    if (node->ReadTokenType() == ttBINARY) {
      if (IsComparisonOperator(node->ReadTokenOperator())) {
        comparisons.push_back(node);
        continue;
      }
      if (node->ReadLeftToken() != nullptr) pending.push_back(node->ReadLeftToken());
      if (node->ReadRightToken() != nullptr) pending.push_back(node->ReadRightToken());
    } else if (node->ReadTokenType() == ttUNARY && node->ReadLeftToken() != nullptr) {
      pending.push_back(node->ReadLeftToken());
    }
  }
  return comparisons;
}

void ReverseComparisons(TKDBExprToken* Token) {
  for (TKDBExprToken* comparison : ReversedComparisons(Token)) ReverseComparison(comparison);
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
  // Work items: a subtree, the negation pending on it, and where its replacement goes (the
  // left or right operand of Parent, or the result when Parent is nil). AND and OR pass the
  // negation on to both operands; a NOT hands its operand the opposite one and disappears.
  struct TWork {
    TKDBExprToken* Token;
    bool Negate;
    TKDBExprToken* Parent;
    bool Left;
  };
  TKDBExprToken* const rootUpper = Token->ReadUpperToken();
  TKDBExprToken* result = nullptr;
  TKDBWalkStack<TWork> pending{{Token, Negate, nullptr, true}};
  while (!pending.empty()) {
    const TWork work = pending.back();
    pending.pop_back();
    TKDBExprToken* node = work.Token;
    TKDBExprToken* replacement = node;
    if (node != nullptr) {
      switch (node->ReadTokenType()) {
        case ttBINARY: {
          const TKDBTokenOperator op = node->ReadTokenOperator();
          if (op == toAND || op == toOR) {
            pending.push_back({node->ReadRightToken(), work.Negate, node, false});
            pending.push_back({node->ReadLeftToken(), work.Negate, node, true});
          }
          if (work.Negate) replacement = Negated(node);
          break;
        }
        case ttEXTBINARY:
          if (work.Negate) replacement = Negated(node);
          break;
        case ttUNARY: {
          if (node->ReadTokenOperator() != toNOT) {
            if (work.Negate) replacement = WrapInNot(node);
            break;
          }
          TKDBExprToken* operand = node->ReadLeftToken();
          // NOT over a leaf that cannot take the negation stays as it is.
          if (operand == nullptr || (!work.Negate && !AbsorbsNegation(operand))) break;
          operand->WriteUpperToken(node->ReadUpperToken());
          node->WriteLeftToken(nullptr);
          delete node;
          pending.push_back({operand, !work.Negate, work.Parent, work.Left});
          continue;
        }
        default:
          if (work.Negate) replacement = WrapInNot(node);
          break;
      }
    }
    if (work.Parent == nullptr) {
      result = replacement;
      if (result != nullptr) result->WriteUpperToken(rootUpper);
    } else if (work.Left) {
      work.Parent->WriteLeftToken(replacement);
    } else {
      work.Parent->WriteRightToken(replacement);
    }
  }
  return result;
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

bool IsValueOrOperatorToken(const TKDBExprToken* Token) {
  if (Token == nullptr) return false;
  switch (Token->ReadTokenType()) {
    case ttCONST:
    case ttDYNPARAMREF:
    case ttPARAMREF:
    case ttDATATYPE:
    case ttCOLLATIONREF:
    case ttBINARY:
    case ttUNARY:
      return true;
    default:
      return false;
  }
}

TKDBExprToken* LeftmostToken(TKDBExprToken* Token) {
  if (Token == nullptr) return nullptr;
  // The candidates are the nodes the walk through binary and unary operands ends on, in text
  // order; the first to start wins, the later one on a tie.
  TKDBExprToken* best = nullptr;
  TKDBWalkStack<TKDBExprToken*> pending{Token};
  while (!pending.empty()) {
    TKDBExprToken* node = pending.back();
    pending.pop_back();
    const TKDBTokenType kind = node->ReadTokenType();
    TKDBExprToken* left = node->ReadLeftToken();
    TKDBExprToken* right = kind == ttBINARY ? node->ReadRightToken() : nullptr;
    if ((kind == ttBINARY || kind == ttUNARY) && (left != nullptr || right != nullptr)) {
      if (right != nullptr) pending.push_back(right);
      if (left != nullptr) pending.push_back(left);
      continue;
    }
    if (best == nullptr || !StartsBefore(best, node)) best = node;
  }
  return best;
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

namespace {

// What TokenCombinesSources needs of the column references below one node: whether there are
// any, and up to two distinct FROM sources of the query Q among them (a reference to a source
// of another query, or to none, takes no part in combining).
struct TSourceSummary {
  bool HasRefs = false;
  const TKDBExprToken* First = nullptr;
  const TKDBExprToken* Second = nullptr;

  void Add(const TKDBExprToken* Source) {
    if (First == nullptr)
      First = Source;
    else if (Second == nullptr && Source != First)
      Second = Source;
  }
  void Merge(const TSourceSummary& Other) {
    HasRefs = HasRefs || Other.HasRefs;
    if (Other.First != nullptr) Add(Other.First);
    if (Other.Second != nullptr) Add(Other.Second);
  }
  // Some source here and some source there differ.
  bool CombinesWith(const TSourceSummary& Other) const {
    if (First == nullptr || Other.First == nullptr) return false;
    return Second != nullptr || Other.Second != nullptr || First != Other.First;
  }
};

class TSourceCombiner {
 public:
  explicit TSourceCombiner(const TKDBExprToken* Token) : FQuery(FindEnclosingQuery(Token)) {}

  // Post-order over the expression walk: each node's summary from its operands', and whether
  // the rule holds anywhere below it.
  bool Combines(const TKDBExprToken* Root) {
    struct TFrame {
      const TKDBExprToken* Token;
      bool Expanded;
    };
    TKDBWalkStack<TFrame> pending{{Root, false}};
    while (!pending.empty()) {
      TFrame frame = pending.back();
      pending.pop_back();
      const TKDBExprToken* node = frame.Token;
      if (!frame.Expanded) {
        pending.push_back({node, true});
        TokenList operands;
        PushOperandsReversed(node, operands);
        for (size_t index = 0; index < operands.size(); ++index) pending.push_back({operands[index], false});
        continue;
      }
      TSourceSummary summary;
      if (node->ReadTokenType() == ttCOLUMNREF) {
        summary.HasRefs = true;
        if (Qualifies(node->ReadSourceToken())) summary.Add(node->ReadSourceToken());
      }
      bool combines = false;
      if (node->ReadTokenType() == ttBINARY) {
        const TSourceSummary& left = SummaryOf(node->ReadLeftToken());
        const TSourceSummary& right = SummaryOf(node->ReadRightToken());
        combines = !IsComparisonOperator(node->ReadTokenOperator()) && left.CombinesWith(right);
        summary.Merge(left);
        summary.Merge(right);
      } else if (node->ReadTokenType() == ttUNARY) {
        summary.Merge(SummaryOf(node->ReadLeftToken()));
      } else if (WalksArguments(node)) {
        // The first argument with column references against every later argument.
        const TSourceSummary* first = nullptr;
        for (int32_t index = 0; index < node->ReadNumArguments(); ++index) {
          const TSourceSummary& argument = SummaryOf(node->ReadArgument(index));
          if (first != nullptr && first->CombinesWith(argument)) combines = true;
          if (first == nullptr && argument.HasRefs) first = &argument;
          summary.Merge(argument);
        }
      }
      TokenList operands;
      PushOperandsReversed(node, operands);
      for (size_t index = 0; index < operands.size(); ++index)
        if (FCombines.count(operands[index]) != 0) combines = true;
      FSummaries[node] = summary;
      if (combines) FCombines.insert(node);
    }
    return FCombines.count(Root) != 0;
  }

 private:
  bool Qualifies(const TKDBExprToken* Source) {
    if (Source == nullptr || FQuery == nullptr) return false;
    auto found = FQueries.find(Source);
    if (found == FQueries.end()) found = FQueries.emplace(Source, FindEnclosingQuery(Source)).first;
    return found->second == FQuery;
  }
  const TSourceSummary& SummaryOf(const TKDBExprToken* Token) const {
    static const TSourceSummary none;
    auto found = Token != nullptr ? FSummaries.find(Token) : FSummaries.end();
    return found != FSummaries.end() ? found->second : none;
  }
  const TKDBExprToken* FQuery;
  std::unordered_map<const TKDBExprToken*, const TKDBExprToken*> FQueries;
  std::unordered_map<const TKDBExprToken*, TSourceSummary> FSummaries;
  std::unordered_set<const TKDBExprToken*> FCombines;
};

}  // namespace

bool TokenCombinesSources(const TKDBExprToken* Token) {
  if (Token == nullptr) return false;
  // Combining takes references to two different sources of the enclosing query; most
  // conditions name one, which a single walk tells without the full summary.
  const TKDBExprToken* query = FindEnclosingQuery(Token);
  if (query == nullptr) return false;
  const TKDBExprToken* first = nullptr;
  const bool twoSources = AnyInExpression(Token, [&first, query](const TKDBExprToken* node) {
    const TKDBExprToken* source = node->ReadTokenType() == ttCOLUMNREF ? node->ReadSourceToken() : nullptr;
    if (source == nullptr || source == first || FindEnclosingQuery(source) != query) return false;
    if (first != nullptr) return true;
    first = source;
    return false;
  });
  return twoSources && TSourceCombiner(Token).Combines(Token);
}

bool TokenReferencesSource(const TKDBExprToken* Token, const TKDBExprToken* Source) {
  const auto refersTo = [Source](const TKDBExprToken* Operand) {
    return AnyInExpression(Operand, [Source](const TKDBExprToken* node) {
      return node->ReadTokenType() == ttCOLUMNREF && node->ReadSourceToken() == Source;
    });
  };
  TokenList pending;
  if (Token != nullptr) pending.push_back(Token);
  while (!pending.empty()) {
    const TKDBExprToken* node = pending.back();
    pending.pop_back();
    switch (node->ReadTokenType()) {
      case ttBINARY: {
        const TKDBTokenOperator op = node->ReadTokenOperator();
        if (op == toAND || op == toOR) {
          if (node->ReadRightToken() != nullptr) pending.push_back(node->ReadRightToken());
          if (node->ReadLeftToken() != nullptr) pending.push_back(node->ReadLeftToken());
        } else if (IsComparisonOperator(op) &&
                   (refersTo(node->ReadLeftToken()) || refersTo(node->ReadRightToken()))) {
          return true;
        }
        break;
      }
      case ttUNARY:
        if (node->ReadLeftToken() != nullptr) pending.push_back(node->ReadLeftToken());
        break;
      default:
        if (!WalksArguments(node)) break;
        for (int32_t index = 0; index < node->ReadNumArguments(); ++index)
          if (refersTo(node->ReadArgument(index))) return true;
        break;
    }
  }
  return false;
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

// Moves the entry by which Driver joins Source into Source's join clause and Source ahead of
// Driver; False when Driver holds no entry targeting Source.
bool ReverseOneJoin(TKDBExprToken* Query, TKDBExprToken* Driver, TKDBExprToken* Source, bool KeepPosition) {
  TKDBExprToken* driverJoins = Slot(Driver, SourceJoinsSlot);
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
  entry->WriteTargetToken(Driver);
  for (int32_t index = 0; index < entry->ReadNumArguments(); ++index)
    ReverseComparisons(entry->ReadArgument(index));
  int32_t insertPos = KeepPosition ? std::clamp(entry->ReadPosition(), 0, sourceJoins->ReadNumArguments())
                                   : JoinInsertPosition(Source, entry);
  sourceJoins->InsertArgument(insertPos, entry);

  MoveQuerySource(Query, Driver, Source, driverJoinCount > 1);
  if (driverJoinCount > 1) {
    for (int32_t index = 0; index < sourceJoins->ReadNumArguments(); ++index) {
      TKDBExprToken* joined = sourceJoins->ReadArgument(index);
      if (joined != nullptr && joined->ReadTargetToken() != Driver)
        MoveQuerySource(Query, Driver, joined->ReadTargetToken(), true);
    }
  }
  return true;
}

}  // namespace

bool ReverseJoin(TKDBExprToken* Query, TKDBTokenOperator JoinOperator, TKDBExprToken* Source,
                 bool KeepPosition) {
  if (Query == nullptr || Source == nullptr) return false;
  // Each source's driver must drive first, so the chain of drivers is found before anything
  // moves and reversed from its far end. A chain longer than the FROM list can only come from
  // a cycle of joins: it stops there.
  const int32_t sourceCount = ArgumentCount(Slot(Query, QueryFromSlot));
  // The preserved side of a right outer join drives what the joins before it made as one: a
  // source reached through inner joins turns round with it ((X JOIN Y) RIGHT JOIN Z is driven
  // as Z LEFT JOIN (Y JOIN X)); left alone, Z would hang under no driver and never be walked.
  std::vector<TKDBExprToken*> chain{Source};
  while (static_cast<int32_t>(chain.size()) - 1 <= sourceCount) {
    TKDBExprToken* driver = FindJoinSource(Query, JoinOperator, chain.back());
    if (driver == nullptr) driver = FindJoinSource(Query, toCROSSJOIN, chain.back());
    if (driver == nullptr && JoinOperator == toRIGHTOUTERJOIN)
      driver = FindJoinSource(Query, toINNERJOIN, chain.back());
    if (driver == nullptr) break;
    chain.push_back(driver);
  }
  bool reversed = false;
  for (int32_t level = static_cast<int32_t>(chain.size()) - 2; level >= 0; --level)
    reversed = ReverseOneJoin(Query, chain[level + 1], chain[level], level == 0 && KeepPosition);
  return reversed;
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
