// Condition preparation of filters and query conditions, before the executor evaluates them:
// normalization (column on the left, case-insensitive and prefix matching, NOT pushed down),
// linked columns of joins, bitmap reset, and the optimizer's choices (access per condition,
// counts and costs, AND chains best-first, index accesses demoted when scanning is cheaper). The
// choices go into the expression's table, never onto the nodes: the order of an AND chain too,
// as each AND node's arranged operands, so every walk of the optimiser past its first look reads
// the operands through the table.
// The access of a single condition is the subclass's choice (OptimizeCondition); this file
// holds the walk and the rules that combine the choices. Every walk keeps its own stack and
// every pass is linear or n log n in the size of the condition: the parser bounds nesting, not
// the length of an AND chain.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

bool IsAndOr(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttBINARY &&
         (Token->ReadTokenOperator() == toAND || Token->ReadTokenOperator() == toOR);
}

bool IsAnd(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttBINARY && Token->ReadTokenOperator() == toAND;
}

bool IsTextPredicate(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttEXTBINARY &&
         IsContainsOperator(Token->ReadTokenOperator());
}

// A constant ending in one or more "*" and holding no other "*": a prefix pattern.
bool IsPrefixPattern(KStringView Text, int32_t& PrefixLength) {
  size_t end = Text.size();
  while (end > 0 && Text[end - 1] == u'*') --end;
  if (end == Text.size() || Text.substr(0, end).find(u'*') != KStringView::npos) return false;
  PrefixLength = static_cast<int32_t>(end);
  return true;
}

// Pushes the operands a condition walk passes through (binary and unary operands, the arguments
// of predicates, function calls and row values) so that they pop in tree order.
void PushOperands(TKDBExprToken* Token, std::vector<TKDBExprToken*>& Stack) {
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      if (Token->ReadRightToken() != nullptr) Stack.push_back(Token->ReadRightToken());
      if (Token->ReadLeftToken() != nullptr) Stack.push_back(Token->ReadLeftToken());
      break;
    case ttUNARY:
      if (Token->ReadLeftToken() != nullptr) Stack.push_back(Token->ReadLeftToken());
      break;
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttROWVALUE:
      for (int32_t index = Token->ReadNumArguments() - 1; index >= 0; --index)
        if (Token->ReadArgument(index) != nullptr) Stack.push_back(Token->ReadArgument(index));
      break;
    default:
      break;
  }
}

// Visits Token and the nodes a condition walk reaches, each before its operands.
template <typename TVisit>
void WalkCondition(TKDBExprToken* Token, TVisit& Visit) {
  std::vector<TKDBExprToken*> pending;
  if (Token != nullptr) pending.push_back(Token);
  while (!pending.empty()) {
    TKDBExprToken* node = pending.back();
    pending.pop_back();
    Visit(node);
    PushOperands(node, pending);
  }
}

int64_t SaturatedSum(int64_t A, int64_t B) {
  if (B > 0 && A > std::numeric_limits<int64_t>::max() - B) return std::numeric_limits<int64_t>::max();
  if (B < 0 && A < std::numeric_limits<int64_t>::min() - B) return std::numeric_limits<int64_t>::min();
  return A + B;
}

// Whether each AND and OR node reached from a root through AND and OR nodes references a
// column (TokenContainsColumnRef), worked out once bottom-up instead of once per node, over the
// operands as Arranged has them.
class TAndOrColumnRefs {
 public:
  TAndOrColumnRefs(const TKDBExprToken* Root, const TKDBOptimizeChoices& Arranged) {
    if (!IsAndOr(Root)) return;
    std::vector<std::pair<const TKDBExprToken*, bool>> pending{{Root, false}};
    while (!pending.empty()) {
      auto [token, expanded] = pending.back();
      pending.pop_back();
      if (!expanded) {
        pending.emplace_back(token, true);
        for (const TKDBExprToken* operand : {Arranged.RightOf(token), Arranged.LeftOf(token)})
          if (IsAndOr(operand)) pending.emplace_back(operand, false);
        continue;
      }
      FReferences[token] = (*this)(Arranged.LeftOf(token)) || (*this)(Arranged.RightOf(token));
    }
  }

  bool operator()(const TKDBExprToken* Token) const {
    if (Token == nullptr) return false;
    if (IsAndOr(Token)) {
      const auto found = FReferences.find(Token);
      if (found != FReferences.end()) return found->second;
    }
    return TokenContainsColumnRef(Token);
  }

 private:
  std::unordered_map<const TKDBExprToken*, bool> FReferences;
};

// Whether a comparison whose column side is on the right is only read turned round (through
// the choices) instead of turned on the tree: when its left side reads another table's row (a
// join's comparison; the tree keeps the statement's text) and turning it changes no operand's
// collation.
bool TurnedByChoice(const TKDBExprToken* Token) {
  return TokenContainsLinkedColumnRef(Token->ReadLeftToken()) && Token->ReadRightToken() != nullptr &&
         ReversalKeepsCollations(Token);
}

// The normalization of one node and what lies under it. The comparisons read turned round are
// listed in Turned (nodes of the tree, borrowed).
class TKDBConditionNormalizer {
 public:
  TKDBConditionNormalizer(bool CaseInsensitiveMatch, bool NoPartialMatch,
                          std::vector<const TKDBExprToken*>& Turned)
      : FCaseInsensitiveMatch(CaseInsensitiveMatch), FNoPartialMatch(NoPartialMatch), FTurned(Turned) {}

  // Every comparison ReverseComparisons would turn under Root is read reversed from here on.
  void Reverse(TKDBExprToken* Root) { FReversed = ReversedComparisons(Root); }

  void Normalize(TKDBExprToken* Root) {
    NormalizeTree(Root);
    // A reversed comparison the rules did not settle is read reversed as it stands.
    for (TKDBExprToken* reversed : FReversed) {
      if (reversed == nullptr) continue;
      if (ReversalKeepsCollations(reversed))
        FTurned.push_back(reversed);
      else
        ReverseComparison(reversed);
    }
  }

 private:
  // Whether Token is read reversed and not yet settled; settles it.
  bool TakeReversed(const TKDBExprToken* Token) {
    auto found = std::find(FReversed.begin(), FReversed.end(), Token);
    if (found == FReversed.end()) return false;
    *found = nullptr;
    return true;
  }

  void NormalizeTree(TKDBExprToken* Root) {
    std::vector<TKDBExprToken*> pending;
    if (Root != nullptr) pending.push_back(Root);
    while (!pending.empty()) {
      TKDBExprToken* token = pending.back();
      pending.pop_back();
      switch (token->ReadTokenType()) {
        case ttBINARY:
          if (IsComparisonOperator(token->ReadTokenOperator()) &&
              TokenContainsColumnRef(token->ReadLeftToken()) !=
                  TokenContainsColumnRef(token->ReadRightToken())) {
            if (TakeReversed(token)) {
              NormalizeReversed(token);
            } else {
              NormalizeComparison(token);
            }
            continue;
          }
          break;
        case ttEXTBINARY:
          if (TKDBExprToken* operand = token->ReadArgument(PredicateOperandSlot);
              operand != nullptr && !operand->ReadIgnoreCase())
            operand->WriteIgnoreCase(FCaseInsensitiveMatch);
          break;
        default:
          break;
      }
      PushOperands(token, pending);
    }
  }

  // A comparison with columns on one side only, read reversed: as NormalizeComparison would
  // treat it turned round. With the column side written left, the reversal and the rule's turn
  // cancel: it is read as written. Otherwise the reversed reading has the column left; one with a
  // character constant (which the rules may rewrite) or whose turn would change a collation is
  // turned on the tree, as a comparison against a value is.
  void NormalizeReversed(TKDBExprToken* Token) {
    if (TokenContainsColumnRef(Token->ReadLeftToken())) {
      NormalizeComparison(Token);
      return;
    }
    const TKDBExprToken* value = Token->ReadLeftToken();
    const TKDBTokenOperator op = Token->ReadTokenOperator();
    const bool rewritable = value != nullptr && value->ReadTokenType() == ttCONST &&
                            value->ReadDataType() == DataTypeCharacter && (op == toEQ || op == toNE);
    if (!rewritable && ReversalKeepsCollations(Token)) {
      FTurned.push_back(Token);
      return;
    }
    ReverseComparison(Token);
    NormalizeComparison(Token);
  }

  // A comparison with columns on one side only: the column side goes left; a character
  // constant compared by = or <> takes the case rule and may become a prefix match.
  void NormalizeComparison(TKDBExprToken* Token) {
    if (!TokenContainsColumnRef(Token->ReadLeftToken())) {
      // Its other side reads rows: no constant to take a case rule or a prefix.
      if (TurnedByChoice(Token)) {
        FTurned.push_back(Token);
        return;
      }
      ReverseComparison(Token);
    }
    TKDBExprToken* left = Token->ReadLeftToken();
    TKDBExprToken* right = Token->ReadRightToken();
    const TKDBTokenOperator op = Token->ReadTokenOperator();
    if (right == nullptr || right->ReadTokenType() != ttCONST || right->ReadDataType() != DataTypeCharacter ||
        (op != toEQ && op != toNE))
      return;
    if (left != nullptr && !left->ReadIgnoreCase()) left->WriteIgnoreCase(FCaseInsensitiveMatch);
    int32_t prefixLength = 0;
    if (Token->ReadPartialLength() != 0 || FNoPartialMatch ||
        !IsPrefixPattern(right->ReadTokenConstant(), prefixLength))
      return;
    if (prefixLength > 0) {
      Token->WritePartialLength(prefixLength);
      right->WriteTokenConstant(KStringView(right->ReadTokenConstant()).substr(0, prefixLength));
      return;
    }
    // "*" alone matches every value that is there at all: = "*" asks for a value, <> "*" for
    // none (as NOT (= "*") does once NOT is pushed down).
    auto nullConstant = std::make_unique<TKDBExprToken>();
    nullConstant->WriteTokenType(ttCONST);
    nullConstant->WriteTokenConstant(u"NULL");
    nullConstant->AssignPos(*right);
    Token->WriteLeftToken(nullptr);
    Token->WriteRightToken(nullptr);
    FreeTokenTree(right);
    Token->WriteTokenType(ttEXTBINARY);
    Token->WriteTokenOperator(op == toNE ? toISNULL : toISNOTNULL);
    Token->AddArgument(left);
    Token->AddArgument(nullConstant.release());
  }

  bool FCaseInsensitiveMatch;
  bool FNoPartialMatch;
  std::vector<const TKDBExprToken*>& FTurned;
  // The comparisons read reversed not yet settled (borrowed; null once settled).
  std::vector<TKDBExprToken*> FReversed;
};

}  // namespace

void TKDBCompiledExpr::Normalize(bool CaseInsensitiveMatch, bool NoPartialMatch, bool Reversed) {
  if (!FCompiled || FTokens == nullptr) return;
  // The normalisation may replace nodes a choice names.
  DropChoices();
  TKDBConditionNormalizer normalizer(CaseInsensitiveMatch, NoPartialMatch, FTurned);
  if (Reversed) normalizer.Reverse(FTokens);
  normalizer.Normalize(FTokens);
  FTokens = PushNotDown(FTokens, false);
  // Pushing NOT down negates a listed comparison's operator in place (node and operands kept):
  // read turned round, it is mirrored after the negation, as a tree turned first and negated
  // after reads.
  ChooseTurns();
}

void TKDBCompiledExpr::ChooseTurns() {
  FChoices.Clear();
  FKeptChoices.reset();
  for (const TKDBExprToken* turned : FTurned) FChoices.Turn(turned);
}

bool TKDBCompiledExpr::TurnsAsKept(const TKDBOptimizeChoices& Kept) const {
  if (Kept.TurnedCount() != FTurned.size()) return false;
  return std::all_of(FTurned.begin(), FTurned.end(),
                     [&Kept](const TKDBExprToken* Turned) { return Kept.Read(Turned).Turned; });
}

void TKDBCompiledExpr::SetupLinkedColumns(TKDBExprToken* TargetTableToken) {
  if (!FCompiled) return;
  auto relink = [TargetTableToken](TKDBExprToken* Token) {
    const TKDBExprToken* source = Token->ReadSourceToken();
    if (Token->ReadTokenType() == ttCOLUMNREF) {
      if (TargetTableToken != nullptr && source != nullptr && source != TargetTableToken)
        Token->WriteTokenType(ttLINKEDCOLUMNREF);
    } else if (Token->ReadTokenType() == ttLINKEDCOLUMNREF) {
      if (TargetTableToken == nullptr || source == nullptr || source == TargetTableToken)
        Token->WriteTokenType(ttCOLUMNREF);
    }
  };
  WalkCondition(FTokens, relink);
}

void TKDBCompiledExpr::ResetBitmaps() {
  if (!FCompiled) return;
  auto reset = [](TKDBExprToken* Token) { Token->ReleaseBitmap(); };
  WalkCondition(FTokens, reset);
}

namespace {

// The optimizer's walk over one compiled condition. Types: OptimizeRowScan, OptimizePartial,
// OptimizeIndexScan; counts are rows or keys, costs bytes (64-bit).
class TKDBConditionOptimizer {
 public:
  explicit TKDBConditionOptimizer(TKDBCompiledExpr& Expr)
      : FExpr(Expr),
        FCosts(Expr.ReadCostOptimization()),
        FRowCount(Expr.GetRowCount()),
        FRowSize(Expr.GetRowSize()),
        FTableName(Expr.GetPlanTableName()),
        FArranged(Expr.ReadChoices()) {}

  // Every condition reached from Root through AND and OR nodes gets its access (from the hook),
  // count and cost; an AND or OR node then combines its operands', children first.
  void Annotate(TKDBExprToken* Root) {
    const TAndOrColumnRefs references(Root, FArranged);
    std::vector<std::pair<TKDBExprToken*, bool>> pending;
    if (Root != nullptr) pending.emplace_back(Root, false);
    while (!pending.empty()) {
      auto [token, operandsDone] = pending.back();
      pending.pop_back();
      if (operandsDone) {
        CombineOperands(token);
        continue;
      }
      WriteDefaults(token);
      if (!references(token)) {
        FExpr.OptimizeCondition(token);
        continue;
      }
      switch (token->ReadTokenType()) {
        case ttBINARY:
          if (IsAndOr(token)) {
            pending.emplace_back(token, true);
            if (TKDBExprToken* right = Right(token)) pending.emplace_back(right, false);
            if (TKDBExprToken* left = Left(token)) pending.emplace_back(left, false);
          } else if (IsComparisonOperator(token->ReadTokenOperator()) && IsColumnRefExpr(Left(token)) &&
                     !TokenContainsColumnRef(Right(token))) {
            FExpr.OptimizeCondition(token);
            CheckCost(token);
          }
          break;
        case ttEXTBINARY:
          AnnotatePredicate(token);
          break;
        case ttFUNCREF:
        case ttROWVALUE:
        case ttUNARY:
          FExpr.OptimizeCondition(token);
          break;
        default:
          break;
      }
    }
  }

  // Annotate again after Reorder moved conditions. A condition's own choice does not depend on
  // its place in a chain (it sits under an AND in every place), so when every condition of the
  // chains reads a column (every chain node is then a combination, before and after the moves)
  // only the chains' AND nodes are combined again, children first. Otherwise all of it again.
  // The chains are those Reorder found: moving leaves and swapping operands keeps every chain
  // node under the same chain node, so its list of nodes, parents first, still holds.
  void Reannotate(TKDBExprToken* Root) {
    const TAndTree& tree = FChains;
    if (tree.Nodes.empty() || !std::all_of(tree.Leaves.begin(), tree.Leaves.end(), [](const TKDBExprToken* Leaf) {
          return TokenContainsColumnRef(Leaf);
        })) {
      Annotate(Root);
      return;
    }
    // Nodes are listed parents first: backwards, every node comes after the nodes below it.
    for (auto node = tree.Nodes.rbegin(); node != tree.Nodes.rend(); ++node) {
      WriteDefaults(node->Token);
      CombineOperands(node->Token);
    }
  }

  // Puts the best condition of each AND chain first; True when anything moved.
  //
  // At each AND node (an AND with both operands, from the root down), the best leaf of each
  // side's AND sub-tree is found; the better of the two ends up on the left side, in the
  // shallower of the two places: when the better leaf lies deeper than the other one, the two
  // leaves change places, and the node swaps its operands when the better leaf is on the right
  // (a tie counts for the right one). Then the same happens inside both operands. Every move is
  // an arrangement in the choices: the tree's own operands stay where the text put them.
  //
  // Done naively this looks at every leaf below every AND node. Here the leaves' places are
  // numbered once in text order; a place keeps its depth whatever leaf moves into it, and the
  // places below one AND node stay a range of numbers in their text order until that node has
  // been handled (only a node's own handling swaps its operands, and it is handled before
  // anything below it). So the best leaf of a side is a range query over the places, kept in a
  // segment tree, and an exchange of two leaves is two point updates: n log n in all. A place
  // also keeps the AND node it is an operand of, whatever leaf moves into it.
  bool Reorder(TKDBExprToken* Root) {
    if (Root == nullptr) return false;
    FChains = TAndTree(Root, FArranged);
    TAndTree& tree = FChains;
    TBestLeafIndex best(tree.Leaves, *this);
    bool moved = false;
    for (const TAndTree::TNode& node : tree.Nodes) {
      const int32_t leftPlace = best.Query(node.First, node.Middle);
      const int32_t rightPlace = best.Query(node.Middle, node.End);
      TKDBExprToken* left = tree.Leaves[leftPlace];
      TKDBExprToken* right = tree.Leaves[rightPlace];
      const int32_t leftDepth = tree.Depths[leftPlace];
      const int32_t rightDepth = tree.Depths[rightPlace];
      bool exchange = false;
      if (Better(left, right) == left) {
        if (rightDepth < leftDepth) {
          exchange = true;
          SwapOperands(node.Token);
          moved = true;
        }
      } else {
        if (leftDepth < rightDepth)
          exchange = true;
        else
          SwapOperands(node.Token);
        moved = true;
      }
      if (exchange) {
        ExchangeLeaves(left, tree.Uppers[leftPlace], right, tree.Uppers[rightPlace]);
        tree.Leaves[leftPlace] = right;
        tree.Leaves[rightPlace] = left;
        best.Update(leftPlace);
        best.Update(rightPlace);
      }
    }
    return moved;
  }

  // Children first, over the AND and OR nodes reached from the root through AND and OR only.
  void Demote(TKDBExprToken* Root) {
    if (!FCosts || !IsAndOr(Root)) return;
    const TAndOrColumnRefs references(Root, FArranged);
    std::vector<std::pair<TKDBExprToken*, bool>> pending{{Root, false}};
    while (!pending.empty()) {
      auto [token, operandsDone] = pending.back();
      pending.pop_back();
      if (!operandsDone) {
        pending.emplace_back(token, true);
        TKDBExprToken* right = Right(token);
        TKDBExprToken* left = Left(token);
        if (IsAndOr(right)) pending.emplace_back(right, false);
        if (IsAndOr(left)) pending.emplace_back(left, false);
        continue;
      }
      if (references(token)) DemoteNode(token);
    }
  }

 private:
  int64_t ScanCost(int32_t Count) const { return static_cast<int64_t>(FRowSize) * Count; }

  // The node's choice in the expression's table (made on first use).
  TKDBNodeChoice& Choice(const TKDBExprToken* Token) const { return FExpr.WriteChoice(Token); }

  // The operands of a node as arranged so far; with the node's choice in hand, without looking
  // it up again.
  TKDBExprToken* Left(const TKDBExprToken* Token) const { return FArranged.LeftOf(Token); }
  TKDBExprToken* Right(const TKDBExprToken* Token) const { return FArranged.RightOf(Token); }
  static TKDBExprToken* Left(const TKDBNodeChoice& Choice, const TKDBExprToken* Token) {
    return Choice.ArrangedLeft != nullptr ? Choice.ArrangedLeft : Token->ReadLeftToken();
  }
  static TKDBExprToken* Right(const TKDBNodeChoice& Choice, const TKDBExprToken* Token) {
    return Choice.ArrangedRight != nullptr ? Choice.ArrangedRight : Token->ReadRightToken();
  }

  // The optimiser's rearrangements move nodes among the operands of AND nodes, adding and
  // dropping none; they are written as arrangements, never onto the tree.
  void SwapOperands(const TKDBExprToken* Token) {
    TKDBNodeChoice& choice = Choice(Token);
    FExpr.ArrangeOperands(choice, Right(choice, Token), Left(choice, Token));
  }

  // Leaves A and B, operands of the AND nodes UpperA and UpperB, change places.
  void ExchangeLeaves(TKDBExprToken* A, const TKDBExprToken* UpperA, TKDBExprToken* B,
                      const TKDBExprToken* UpperB) {
    if (UpperA == UpperB) {
      SwapOperands(UpperA);
      return;
    }
    TKDBNodeChoice& a = Choice(UpperA);
    TKDBNodeChoice& b = Choice(UpperB);
    const bool aLeft = Left(a, UpperA) == A;
    const bool bLeft = Left(b, UpperB) == B;
    FExpr.ArrangeOperands(b, bLeft ? A : Left(b, UpperB), bLeft ? Right(b, UpperB) : A);
    FExpr.ArrangeOperands(a, aLeft ? B : Left(a, UpperA), aLeft ? Right(a, UpperA) : B);
  }

  // A row scan of the whole table, before the node's own choice or combination.
  void WriteDefaults(TKDBExprToken* Token) const {
    TKDBNodeChoice& choice = Choice(Token);
    choice.OptimizeType = OptimizeRowScan;
    choice.LastOptimizeType = 0;
    choice.OptimizeName = FTableName;
    choice.OptimizeNumber = -1;
    if (FCosts) {
      choice.OptimizeCount = FRowCount;
      choice.OptimizeCost = ScanCost(FRowCount);
    }
  }

  static int32_t SaturatedCount(int32_t A, int32_t B) {
    const int64_t sum = static_cast<int64_t>(A) + B;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
  }

  // An AND or OR node from its operands: names, type and (with costs) count and cost.
  void CombineOperands(TKDBExprToken* Token) {
    TKDBNodeChoice& choice = Choice(Token);
    const TKDBExprToken* left = Left(choice, Token);
    const TKDBExprToken* right = Right(choice, Token);
    if (left == nullptr || right == nullptr) {
      choice.OptimizeType = OptimizeRowScan;
      return;
    }
    const TKDBNodeChoice& leftChoice = Choice(left);
    const TKDBNodeChoice& rightChoice = Choice(right);
    MergeNames(choice, leftChoice, rightChoice);
    choice.OptimizeType = CombinedType(Token, left, right, leftChoice, rightChoice);
    if (FCosts) {
      if (choice.OptimizeType == OptimizeIndexScan)
        choice.OptimizeCount = SaturatedCount(leftChoice.OptimizeCount, rightChoice.OptimizeCount);
      choice.OptimizeCost = SaturatedSum(leftChoice.OptimizeCost, rightChoice.OptimizeCost);
    }
  }

  // An AND or OR node reached from the root; nothing for one without both operands.
  void DemoteNode(TKDBExprToken* Token) {
    TKDBNodeChoice& choice = Choice(Token);
    TKDBExprToken* left = Left(choice, Token);
    TKDBExprToken* right = Right(choice, Token);
    if (left == nullptr || right == nullptr) return;
    bool swapped = false;
    TKDBNodeChoice& leftChoice = Choice(left);
    TKDBNodeChoice& rightChoice = Choice(right);
    const int64_t leftCost = leftChoice.OptimizeCost;
    const int64_t rightCost = rightChoice.OptimizeCost;
    if (Token->ReadTokenOperator() == toOR || IsTextPredicate(left) || IsTextPredicate(right) ||
        leftCost == rightCost) {
      choice.OptimizeCost = SaturatedSum(leftCost, rightCost);
    } else {
      const bool leftCheaper = leftCost < rightCost;
      const TKDBNodeChoice& cheap = leftCheaper ? leftChoice : rightChoice;
      TKDBNodeChoice& dear = leftCheaper ? rightChoice : leftChoice;
      if (ScanCost(cheap.OptimizeCount) >= dear.OptimizeCost) return;
      // Scanning the rows the cheaper condition selects costs less than the dearer one's
      // own access: the dearer condition is checked on those rows instead.
      dear.LastOptimizeType = dear.OptimizeType;
      dear.OptimizeType = OptimizeRowScan;
      dear.OptimizeName = FTableName;
      dear.OptimizeHintName.clear();
      dear.OptimizeCount = cheap.OptimizeCount;
      dear.OptimizeCost = ScanCost(cheap.OptimizeCount);
      choice.OptimizeCount = cheap.OptimizeCount;
      choice.OptimizeCost = SaturatedSum(cheap.OptimizeCost, dear.OptimizeCost);
      if (!leftCheaper) {
        FExpr.ArrangeOperands(choice, right, left);
        swapped = true;
      }
    }
    // The operands' choices go with the nodes, wherever the swap put them.
    const TKDBNodeChoice& nowLeft = swapped ? rightChoice : leftChoice;
    const TKDBNodeChoice& nowRight = swapped ? leftChoice : rightChoice;
    choice.OptimizeType =
        CombinedType(Token, swapped ? right : left, swapped ? left : right, nowLeft, nowRight);
    MergeNames(choice, nowLeft, nowRight);
  }

  // The AND chains under a root for Reorder: every AND node with both operands reached from the
  // root through such nodes (their operands as arranged), parents before children, with the
  // range of leaf places below each side; the leaves (the other operands of those nodes) in that
  // order, with each place's depth and the AND node it is an operand of.
  struct TAndTree {
    struct TNode {
      TKDBExprToken* Token;
      int32_t First;   // the left operand's places are [First, Middle)
      int32_t Middle;  // the right operand's places are [Middle, End)
      int32_t End;
    };
    std::vector<TNode> Nodes;
    std::vector<TKDBExprToken*> Leaves;
    std::vector<int32_t> Depths;
    std::vector<const TKDBExprToken*> Uppers;

    static bool IsChainNode(const TKDBExprToken* Token) {
      return IsAnd(Token) && Token->ReadLeftToken() != nullptr && Token->ReadRightToken() != nullptr;
    }

    TAndTree() = default;
    TAndTree(TKDBExprToken* Root, const TKDBOptimizeChoices& Arranged) {
      if (!IsChainNode(Root)) return;
      // Stage 0: a node to place; 1: its left operand is done; 2: its right operand is done.
      struct TFrame {
        TKDBExprToken* Token;
        const TKDBExprToken* Upper;
        int32_t Depth;
        int32_t Stage;
        size_t Node;
      };
      std::vector<TFrame> pending{{Root, nullptr, 0, 0, 0}};
      while (!pending.empty()) {
        TFrame frame = pending.back();
        pending.pop_back();
        const int32_t places = static_cast<int32_t>(Leaves.size());
        if (frame.Stage == 0 && !IsChainNode(frame.Token)) {
          Leaves.push_back(frame.Token);
          Depths.push_back(frame.Depth);
          Uppers.push_back(frame.Upper);
          continue;
        }
        if (frame.Stage == 0) {
          frame.Node = Nodes.size();
          Nodes.push_back({frame.Token, places, places, places});
          pending.push_back({frame.Token, frame.Upper, frame.Depth, 1, frame.Node});
          pending.push_back({Arranged.LeftOf(frame.Token), frame.Token, frame.Depth + 1, 0, 0});
        } else if (frame.Stage == 1) {
          Nodes[frame.Node].Middle = places;
          pending.push_back({frame.Token, frame.Upper, frame.Depth, 2, frame.Node});
          pending.push_back({Arranged.RightOf(frame.Token), frame.Token, frame.Depth + 1, 0, 0});
        } else {
          Nodes[frame.Node].End = places;
        }
      }
    }
  };

  // The best leaf of any range of places (Better; on a tie the later one), as a segment tree
  // over the places whose entries are place numbers.
  class TBestLeafIndex {
   public:
    TBestLeafIndex(const std::vector<TKDBExprToken*>& Leaves, const TKDBConditionOptimizer& Optimizer)
        : FLeaves(Leaves),
          FOptimizer(Optimizer),
          FSize(static_cast<int32_t>(Leaves.size())),
          FTree(2 * FSize, -1) {
      for (int32_t place = 0; place < FSize; ++place) FTree[FSize + place] = place;
      for (int32_t index = FSize - 1; index >= 1; --index)
        FTree[index] = Combine(FTree[2 * index], FTree[2 * index + 1]);
    }

    // Best place in [First, End), which must not be empty.
    int32_t Query(int32_t First, int32_t End) const {
      int32_t fromLeft = -1;
      int32_t fromRight = -1;
      for (First += FSize, End += FSize; First < End; First /= 2, End /= 2) {
        if (First % 2 == 1) fromLeft = Combine(fromLeft, FTree[First++]);
        if (End % 2 == 1) fromRight = Combine(FTree[--End], fromRight);
      }
      return Combine(fromLeft, fromRight);
    }

    // The leaf at Place changed.
    void Update(int32_t Place) {
      for (int32_t index = (FSize + Place) / 2; index >= 1; index /= 2)
        FTree[index] = Combine(FTree[2 * index], FTree[2 * index + 1]);
    }

   private:
    // Of two places, Earlier before Later in text order (either may be -1, none).
    int32_t Combine(int32_t Earlier, int32_t Later) const {
      if (Earlier < 0) return Later;
      if (Later < 0) return Earlier;
      return FOptimizer.Better(FLeaves[Earlier], FLeaves[Later]) == FLeaves[Earlier] ? Earlier : Later;
    }

    const std::vector<TKDBExprToken*>& FLeaves;
    const TKDBConditionOptimizer& FOptimizer;
    int32_t FSize;
    std::vector<int32_t> FTree;
  };

  // The type of an AND or OR node with both operands (LeftToken, RightToken, as arranged) from
  // their choices.
  static int32_t CombinedType(const TKDBExprToken* Token, const TKDBExprToken* LeftToken,
                              const TKDBExprToken* RightToken, const TKDBNodeChoice& Left,
                              const TKDBNodeChoice& Right) {
    if (Token->ReadTokenOperator() == toAND)
      return CombineOptimizeTypes(Left.OptimizeType, Right.OptimizeType);
    return CombineOrOptimizeTypes(Left.OptimizeType, IsTextPredicate(LeftToken), Right.OptimizeType,
                                  IsTextPredicate(RightToken));
  }

  // The names of an AND or OR node (Merged) with both operands from their choices.
  static void MergeNames(TKDBNodeChoice& Merged, const TKDBNodeChoice& Left, const TKDBNodeChoice& Right) {
    if (Left.OptimizeType != Right.OptimizeType || !EqualsIgnoreCase(Left.OptimizeName, Right.OptimizeName)) {
      Merged.OptimizeName.clear();
      return;
    }
    Merged.LastOptimizeType = Left.LastOptimizeType != 0 ? Left.LastOptimizeType : Right.LastOptimizeType;
    Merged.OptimizeName = Left.OptimizeName;
    Merged.OptimizeHintName = MergeHints(Left.OptimizeHintName, Right.OptimizeHintName);
  }

  // The columns of both hints, Left's first; a column already named is not named again, so a
  // chain of conditions on a few columns keeps a short hint at every node instead of one that
  // grows with the chain.
  static KString MergeHints(const KString& Left, const KString& Right) {
    if (Right.empty() || EqualsIgnoreCase(Left, Right)) return Left;
    if (Left.empty()) return Right;
    const auto columns = [](KStringView Hint) {
      std::vector<KStringView> names;
      for (size_t start = 0;;) {
        const size_t comma = Hint.find(u',', start);
        names.push_back(Hint.substr(start, comma == KStringView::npos ? KStringView::npos : comma - start));
        if (comma == KStringView::npos) return names;
        start = comma + 1;
      }
    };
    std::vector<KStringView> named = columns(Left);
    KString merged = Left;
    for (KStringView name : columns(Right)) {
      if (std::any_of(named.begin(), named.end(),
                      [name](KStringView Known) { return EqualsIgnoreCase(Known, name); }))
        continue;
      merged += u",";
      merged += name;
      named.push_back(name);
    }
    return merged;
  }

  void AnnotatePredicate(TKDBExprToken* Token) {
    if (!IsColumnRefExpr(Token->ReadArgument(PredicateOperandSlot))) return;
    const auto restFree = [Token](int32_t From, int32_t To) {
      for (int32_t index = From; index <= To; ++index)
        if (TokenContainsColumnRef(Token->ReadArgument(index))) return false;
      return true;
    };
    switch (Token->ReadTokenOperator()) {
      case toBETWEEN:
      case toNOTBETWEEN:
        if (!restFree(PredicateLowSlot, PredicateHighSlot)) return;
        break;
      case toIN:
      case toNOTIN:
        if (!restFree(PredicateFirstItemSlot, Token->ReadNumArguments() - 1)) return;
        break;
      case toISNULL:
      case toISNOTNULL:
        break;
      case toLIKE:
      case toNOTLIKE:
        if (!restFree(PredicatePatternSlot, PredicatePatternSlot)) return;
        break;
      case toCONTAINS:
      case toCONTAINSANY:
      case toNOTCONTAINS:
      case toNOTCONTAINSANY:
        if (restFree(PredicateSearchSlot, PredicateSearchSlot)) FExpr.OptimizeCondition(Token);
        return;
      default:
        return;
    }
    FExpr.OptimizeCondition(Token);
    CheckCost(Token);
  }

  // An index access expected to read more than the threshold's share of the rows is shown as
  // the row scan it is cheaper to do.
  void CheckCost(TKDBExprToken* Token) {
    TKDBNodeChoice& choice = Choice(Token);
    if (!FCosts || choice.OptimizeType != OptimizeIndexScan) return;
    if (static_cast<double>(choice.OptimizeCount) <= FRowCount * FExpr.ReadNoIndexThreshhold()) return;
    choice.LastOptimizeType = OptimizeIndexScan;
    choice.OptimizeType = OptimizeRowScan;
    choice.OptimizeName = FTableName;
    choice.OptimizeHintName.clear();
    choice.OptimizeNumber = -1;
    choice.OptimizeCount = FRowCount;
    choice.OptimizeCost = ScanCost(FRowCount);
  }

  // Of two conditions: the cheaper one when costs count and differ, else the one with the
  // better access, B on a tie.
  const TKDBExprToken* Better(const TKDBExprToken* A, const TKDBExprToken* B) const {
    const TKDBNodeChoice& a = Choice(A);
    const TKDBNodeChoice& b = Choice(B);
    if (FCosts && a.OptimizeCost != b.OptimizeCost) return a.OptimizeCost < b.OptimizeCost ? A : B;
    return a.OptimizeType > b.OptimizeType ? A : B;
  }

  TKDBCompiledExpr& FExpr;
  bool FCosts;
  int32_t FRowCount;
  int32_t FRowSize;
  KString FTableName;
  // The expression's choices, read for the arranged operands.
  const TKDBOptimizeChoices& FArranged;
  // The chains of the last Reorder.
  TAndTree FChains;
};

}  // namespace

void TKDBCompiledExpr::Optimize() {
  if (!FCompiled || FTokens == nullptr) return;
  // Every choice afresh, the order of the chains from the tree as written: none of an earlier
  // run's outlives it. The normalisation's turns stay: the tree is the one it normalised.
  ChooseTurns();
  TKDBConditionOptimizer optimizer(*this);
  optimizer.Annotate(FTokens);
  if (optimizer.Reorder(FTokens)) optimizer.Reannotate(FTokens);
  optimizer.Demote(FTokens);
}

}  // namespace kdb
