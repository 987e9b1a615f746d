// Condition preparation of filters and query conditions, run on a compiled tree before it is
// evaluated: Normalize (column on the left, case-insensitive and prefix matching, NOT pushed
// down), SetupLinkedColumns (references to other sources of a join), ResetBitmaps, and
// Optimize (each condition annotated with its access, counts and costs; AND chains reordered
// best first; index accesses demoted when scanning the rows another condition selects is
// cheaper). The choices for single conditions come from the expression's hooks. Every walk here
// keeps its own stack, so conditions of any length are safe.
#include <limits>
#include <unordered_map>
#include <vector>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// Calls Visit for each non-nil operand of the node kinds the condition walks pass through:
// binary operands, the unary operand, and the arguments of predicates, functions and row values.
template <typename F>
void ForEachOperand(TKDBExprToken* Token, F&& Visit) {
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      if (Token->ReadLeftToken() != nullptr) Visit(Token->ReadLeftToken());
      if (Token->ReadRightToken() != nullptr) Visit(Token->ReadRightToken());
      break;
    case ttUNARY:
      if (Token->ReadLeftToken() != nullptr) Visit(Token->ReadLeftToken());
      break;
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttROWVALUE:
      for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
        if (Token->ReadArgument(index) != nullptr) Visit(Token->ReadArgument(index));
      break;
    default:
      break;
  }
}

// Pre-order walk; Visit answers whether to go on into the node's operands.
template <typename F>
void WalkConditions(TKDBExprToken* Root, F&& Visit) {
  std::vector<TKDBExprToken*> stack;
  if (Root != nullptr) stack.push_back(Root);
  while (!stack.empty()) {
    TKDBExprToken* token = stack.back();
    stack.pop_back();
    if (!Visit(token)) continue;
    std::vector<TKDBExprToken*> operands;
    ForEachOperand(token, [&](TKDBExprToken* Operand) { operands.push_back(Operand); });
    stack.insert(stack.end(), operands.rbegin(), operands.rend());
  }
}

// Whether each node of the walk references a column (the same test as TokenContainsColumnRef),
// computed once for the whole tree.
class TColumnReferences {
 public:
  explicit TColumnReferences(TKDBExprToken* Root) {
    std::vector<std::pair<TKDBExprToken*, bool>> stack;
    if (Root != nullptr) stack.emplace_back(Root, false);
    while (!stack.empty()) {
      auto [token, expanded] = stack.back();
      stack.pop_back();
      if (!expanded) {
        stack.emplace_back(token, true);
        ForEachOperand(token, [&](TKDBExprToken* Operand) { stack.emplace_back(Operand, false); });
        continue;
      }
      bool found = token->ReadTokenType() == ttCOLUMNREF;
      ForEachOperand(token, [&](TKDBExprToken* Operand) { found = found || FReferences[Operand]; });
      FReferences[token] = found;
    }
  }
  bool operator()(const TKDBExprToken* Token) const {
    if (Token == nullptr) return false;
    const auto found = FReferences.find(Token);
    return found != FReferences.end() && found->second;
  }

 private:
  std::unordered_map<const TKDBExprToken*, bool> FReferences;
};

bool IsAndOr(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttBINARY &&
         (Token->ReadTokenOperator() == toAND || Token->ReadTokenOperator() == toOR);
}

bool IsAnd(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttBINARY && Token->ReadTokenOperator() == toAND;
}

bool IsContainsPredicate(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttEXTBINARY &&
         IsContainsOperator(Token->ReadTokenOperator());
}

int64_t SaturatingAdd(int64_t A, int64_t B) {
  if (B > 0 && A > std::numeric_limits<int64_t>::max() - B) return std::numeric_limits<int64_t>::max();
  if (B < 0 && A < std::numeric_limits<int64_t>::min() - B) return std::numeric_limits<int64_t>::min();
  return A + B;
}

int32_t SaturatingCount(int64_t Count) {
  if (Count > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (Count < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(Count);
}

// A constant ending in one or more "*" with no other "*": the prefix before them, else False.
bool PrefixPattern(const KString& Text, KString& Prefix) {
  size_t end = Text.size();
  while (end > 0 && Text[end - 1] == u'*') --end;
  if (end == Text.size() || Text.find(u'*') < end) return false;
  Prefix = Text.substr(0, end);
  return true;
}

// The optimizer's walk over one tree, with the expression's hooks and settings.
class TConditionOptimizer {
 public:
  explicit TConditionOptimizer(TKDBCompiledExpr& Expr)
      : FExpr(Expr),
        FCost(Expr.ReadCostOptimization()),
        FRowSize(Expr.GetRowSize()),
        FRowCount(Expr.GetRowCount()) {}

  // Every condition reached from Root through AND and OR gets its access, count and cost.
  void Annotate(TKDBExprToken* Root) {
    const TColumnReferences references(Root);
    std::vector<std::pair<TKDBExprToken*, bool>> stack;
    if (Root != nullptr) stack.emplace_back(Root, false);
    while (!stack.empty()) {
      auto [token, combined] = stack.back();
      stack.pop_back();
      if (combined) {
        CombineOperands(token, true);
        continue;
      }
      token->WriteOptimizeType(OptimizeRowScan);
      token->WriteOptimizeName(FExpr.GetPlanTableName());
      token->WriteOptimizeNumber(-1);
      if (FCost) {
        token->WriteOptimizeCount(FRowCount);
        token->WriteOptimizeCost(int64_t{FRowSize} * token->ReadOptimizeCount());
      }
      if (!references(token)) {
        FExpr.OptimizeCondition(token);
      } else if (IsAndOr(token) && token->ReadLeftToken() != nullptr && token->ReadRightToken() != nullptr) {
        stack.emplace_back(token, true);
        stack.emplace_back(token->ReadRightToken(), false);
        stack.emplace_back(token->ReadLeftToken(), false);
      } else {
        AnnotateCondition(token, references);
      }
    }
  }

  // Moves the best condition of every AND chain to its front; answers whether anything moved.
  bool Reorder(TKDBExprToken* Root) {
    bool moved = false;
    std::vector<TKDBExprToken*> stack;
    if (Root != nullptr) stack.push_back(Root);
    while (!stack.empty()) {
      TKDBExprToken* token = stack.back();
      stack.pop_back();
      token->WriteLevel(1);
      if (!IsAnd(token) || token->ReadLeftToken() == nullptr || token->ReadRightToken() == nullptr) continue;
      token->ReadLeftToken()->WriteLevel(2);
      token->ReadRightToken()->WriteLevel(2);
      TKDBExprToken* left = BestLeaf(token->ReadLeftToken());
      TKDBExprToken* right = BestLeaf(token->ReadRightToken());
      if (Better(left, right) == left) {
        if (right->ReadLevel() < left->ReadLevel()) {
          SwapTokens(left, right);
          SwapOperands(token);
          moved = true;
        }
      } else {
        if (left->ReadLevel() < right->ReadLevel())
          SwapTokens(left, right);
        else
          SwapOperands(token);
        moved = true;
      }
      stack.push_back(token->ReadRightToken());
      stack.push_back(token->ReadLeftToken());
    }
    return moved;
  }

  // Bottom-up over the AND and OR nodes reached from Root through AND and OR: sums costs and
  // scans the rows of the cheaper side instead of an index access that costs more.
  void Demote(TKDBExprToken* Root) {
    if (!FCost || !IsAndOr(Root)) return;
    const TColumnReferences references(Root);
    std::vector<std::pair<TKDBExprToken*, bool>> stack{{Root, false}};
    while (!stack.empty()) {
      auto [token, childrenDone] = stack.back();
      stack.pop_back();
      if (!childrenDone) {
        stack.emplace_back(token, true);
        if (IsAndOr(token->ReadRightToken())) stack.emplace_back(token->ReadRightToken(), false);
        if (IsAndOr(token->ReadLeftToken())) stack.emplace_back(token->ReadLeftToken(), false);
        continue;
      }
      if (references(token) && token->ReadLeftToken() != nullptr && token->ReadRightToken() != nullptr)
        DemoteNode(token);
    }
  }

 private:
  void DemoteNode(TKDBExprToken* Token) {
    TKDBExprToken* left = Token->ReadLeftToken();
    TKDBExprToken* right = Token->ReadRightToken();
    if (Token->ReadTokenOperator() == toOR || IsContainsPredicate(left) || IsContainsPredicate(right) ||
        left->ReadOptimizeCost() == right->ReadOptimizeCost()) {
      CombineOperands(Token, false);
      return;
    }
    const bool leftCheaper = left->ReadOptimizeCost() < right->ReadOptimizeCost();
    TKDBExprToken* cheap = leftCheaper ? left : right;
    TKDBExprToken* dear = leftCheaper ? right : left;
    if (int64_t{cheap->ReadOptimizeCount()} * FRowSize >= dear->ReadOptimizeCost()) return;
    dear->WriteLastOptimizeType(dear->ReadOptimizeType());
    dear->WriteOptimizeType(OptimizeRowScan);
    dear->WriteOptimizeName(FExpr.GetPlanTableName());
    dear->WriteOptimizeHintName(u"");
    dear->WriteOptimizeCount(cheap->ReadOptimizeCount());
    dear->WriteOptimizeCost(int64_t{cheap->ReadOptimizeCount()} * FRowSize);
    Token->WriteOptimizeCount(cheap->ReadOptimizeCount());
    Token->WriteOptimizeCost(SaturatingAdd(left->ReadOptimizeCost(), right->ReadOptimizeCost()));
    Token->WriteOptimizeType(CombineOptimizeTypes(left->ReadOptimizeType(), right->ReadOptimizeType()));
    if (!leftCheaper) SwapOperands(Token);  // the cheaper condition first
    MergeNames(Token);
  }

  // Type, names and (with costs) the sums of an AND or OR node from its operands.
  void CombineOperands(TKDBExprToken* Token, bool SumCounts) {
    const TKDBExprToken* left = Token->ReadLeftToken();
    const TKDBExprToken* right = Token->ReadRightToken();
    MergeNames(Token);
    if (Token->ReadTokenOperator() == toAND)
      Token->WriteOptimizeType(CombineOptimizeTypes(left->ReadOptimizeType(), right->ReadOptimizeType()));
    else
      Token->WriteOptimizeType(CombineOrOptimizeTypes(left->ReadOptimizeType(), IsContainsPredicate(left),
                                                      right->ReadOptimizeType(), IsContainsPredicate(right)));
    if (!FCost) return;
    if (SumCounts && Token->ReadOptimizeType() == OptimizeIndexScan)
      Token->WriteOptimizeCount(
          SaturatingCount(int64_t{left->ReadOptimizeCount()} + right->ReadOptimizeCount()));
    Token->WriteOptimizeCost(SaturatingAdd(left->ReadOptimizeCost(), right->ReadOptimizeCost()));
  }

  void MergeNames(TKDBExprToken* Token) {
    const TKDBExprToken* left = Token->ReadLeftToken();
    const TKDBExprToken* right = Token->ReadRightToken();
    if (left->ReadOptimizeType() != right->ReadOptimizeType() ||
        !EqualsIgnoreCase(left->ReadOptimizeName(), right->ReadOptimizeName())) {
      Token->WriteOptimizeName(u"");
      return;
    }
    Token->WriteLastOptimizeType(left->ReadLastOptimizeType() != 0 ? left->ReadLastOptimizeType()
                                                                   : right->ReadLastOptimizeType());
    Token->WriteOptimizeName(left->ReadOptimizeName());
    const KString& leftHint = left->ReadOptimizeHintName();
    const KString& rightHint = right->ReadOptimizeHintName();
    if (EqualsIgnoreCase(leftHint, rightHint) || rightHint.empty())
      Token->WriteOptimizeHintName(leftHint);
    else if (leftHint.empty())
      Token->WriteOptimizeHintName(rightHint);
    else
      Token->WriteOptimizeHintName(leftHint + u"," + rightHint);
  }

  // A single condition: the hook chooses its access when its shape can use an index.
  void AnnotateCondition(TKDBExprToken* Token, const TColumnReferences& References) {
    const auto choose = [&](bool CheckCost) {
      FExpr.OptimizeCondition(Token);
      if (CheckCost) CheckCostOf(Token);
    };
    switch (Token->ReadTokenType()) {
      case ttBINARY:
        if (IsComparisonOperator(Token->ReadTokenOperator()) && IsColumnRefExpr(Token->ReadLeftToken()) &&
            !References(Token->ReadRightToken()))
          choose(true);
        return;
      case ttEXTBINARY: {
        if (!IsColumnRefExpr(Token->ReadArgument(0))) return;
        const auto freeFrom = [&](int32_t First, int32_t Last) {
          for (int32_t index = First; index <= Last; ++index)
            if (References(Token->ReadArgument(index))) return false;
          return true;
        };
        switch (Token->ReadTokenOperator()) {
          case toBETWEEN:
          case toNOTBETWEEN:
            if (freeFrom(1, 2)) choose(true);
            return;
          case toIN:
          case toNOTIN:
            if (freeFrom(1, Token->ReadNumArguments() - 1)) choose(true);
            return;
          case toISNULL:
          case toISNOTNULL:
            choose(true);
            return;
          case toLIKE:
          case toNOTLIKE:
            if (freeFrom(1, 1)) choose(true);
            return;
          case toCONTAINS:
          case toCONTAINSANY:
          case toNOTCONTAINS:
          case toNOTCONTAINSANY:
            if (freeFrom(1, 1)) choose(false);
            return;
          default:
            return;
        }
      }
      case ttFUNCREF:
      case ttROWVALUE:
      case ttUNARY:
        choose(false);
        return;
      default:
        return;
    }
  }

  // An index access estimated above the threshold share of the rows is shown as a row scan.
  void CheckCostOf(TKDBExprToken* Token) {
    if (!FCost || Token->ReadOptimizeType() != OptimizeIndexScan) return;
    if (Token->ReadOptimizeCount() <= FRowCount * FExpr.ReadNoIndexThreshhold()) return;
    Token->WriteLastOptimizeType(OptimizeIndexScan);
    Token->WriteOptimizeType(OptimizeRowScan);
    Token->WriteOptimizeName(FExpr.GetPlanTableName());
    Token->WriteOptimizeHintName(u"");
    Token->WriteOptimizeNumber(-1);
    Token->WriteOptimizeCount(FRowCount);
    Token->WriteOptimizeCost(int64_t{FRowSize} * FRowCount);
  }

  // With costs and different costs the cheaper condition, else the higher access type; B on a
  // tie.
  TKDBExprToken* Better(TKDBExprToken* A, TKDBExprToken* B) const {
    if (FCost && A->ReadOptimizeCost() != B->ReadOptimizeCost())
      return A->ReadOptimizeCost() < B->ReadOptimizeCost() ? A : B;
    return A->ReadOptimizeType() > B->ReadOptimizeType() ? A : B;
  }

  // The best leaf of an AND sub-tree, numbering the depth of every node below Token. Taking the
  // better of each pair in text order gives the same leaf as comparing the two sides' best
  // leaves at every AND node.
  TKDBExprToken* BestLeaf(TKDBExprToken* Token) const {
    TKDBExprToken* best = nullptr;
    std::vector<TKDBExprToken*> stack{Token};
    while (!stack.empty()) {
      TKDBExprToken* node = stack.back();
      stack.pop_back();
      if (IsAnd(node) && node->ReadLeftToken() != nullptr && node->ReadRightToken() != nullptr) {
        node->ReadLeftToken()->WriteLevel(node->ReadLevel() + 1);
        node->ReadRightToken()->WriteLevel(node->ReadLevel() + 1);
        stack.push_back(node->ReadRightToken());
        stack.push_back(node->ReadLeftToken());
        continue;
      }
      best = best == nullptr ? node : Better(best, node);
    }
    return best;
  }

  TKDBCompiledExpr& FExpr;
  const bool FCost;
  const int32_t FRowSize;
  const int32_t FRowCount;
};

}  // namespace

void TKDBCompiledExpr::Normalize(bool CaseInsensitiveMatch, bool NoPartialMatch) {
  if (!ReadCompiled() || FTokens == nullptr) return;
  WalkConditions(FTokens, [&](TKDBExprToken* Token) {
    switch (Token->ReadTokenType()) {
      case ttBINARY: {
        if (!IsComparisonOperator(Token->ReadTokenOperator())) return true;
        const bool leftColumns = TokenContainsColumnRef(Token->ReadLeftToken());
        const bool rightColumns = TokenContainsColumnRef(Token->ReadRightToken());
        if (leftColumns == rightColumns) return true;
        if (rightColumns) ReverseComparison(Token);
        TKDBExprToken* constant = Token->ReadRightToken();
        const TKDBTokenOperator op = Token->ReadTokenOperator();
        if (constant == nullptr || constant->ReadTokenType() != ttCONST ||
            constant->ReadDataType() != DataTypeCharacter || (op != toEQ && op != toNE))
          return false;
        TKDBExprToken* column = Token->ReadLeftToken();
        if (!column->ReadIgnoreCase()) column->WriteIgnoreCase(CaseInsensitiveMatch);
        KString prefix;
        if (Token->ReadPartialLength() != 0 || NoPartialMatch ||
            !PrefixPattern(constant->ReadTokenConstant(), prefix))
          return false;
        if (!prefix.empty()) {
          Token->WritePartialLength(static_cast<int32_t>(prefix.size()));
          constant->WriteTokenConstant(prefix);
          constant->WriteLength(static_cast<int32_t>(prefix.size()));
          return false;
        }
        // "*" alone matches every value that is there. Its negation keeps NOT (x = '*') and
        // x <> '*' alike, as the NOT push-down turns the one into the other.
        TKDBExprToken* nullConstant = new TKDBExprToken;
        nullConstant->WriteTokenType(ttCONST);
        nullConstant->WriteTokenConstant(u"NULL");
        nullConstant->AssignPos(*constant);
        Token->WriteTokenType(ttEXTBINARY);
        Token->WriteTokenOperator(op == toEQ ? toISNOTNULL : toISNULL);
        Token->WriteLeftToken(nullptr);
        Token->WriteRightToken(nullptr);
        Token->AddArgument(column);
        Token->AddArgument(nullConstant);
        FreeTokenTree(constant);
        return false;
      }
      case ttEXTBINARY: {
        TKDBExprToken* operand = Token->ReadArgument(0);
        if (operand != nullptr && !operand->ReadIgnoreCase()) operand->WriteIgnoreCase(CaseInsensitiveMatch);
        return true;
      }
      case ttFUNCREF:
      case ttROWVALUE:
      case ttUNARY:
        return true;
      default:
        return false;
    }
  });
  FTokens = PushNotDown(FTokens, false);
}

void TKDBCompiledExpr::SetupLinkedColumns(TKDBExprToken* TargetTableToken) {
  if (!ReadCompiled()) return;
  WalkConditions(FTokens, [&](TKDBExprToken* Token) {
    const TKDBExprToken* source = Token->ReadSourceToken();
    if (Token->ReadTokenType() == ttCOLUMNREF && source != nullptr && TargetTableToken != nullptr &&
        source != TargetTableToken)
      Token->WriteTokenType(ttLINKEDCOLUMNREF);
    else if (Token->ReadTokenType() == ttLINKEDCOLUMNREF &&
             (source == nullptr || TargetTableToken == nullptr || source == TargetTableToken))
      Token->WriteTokenType(ttCOLUMNREF);
    return true;
  });
}

void TKDBCompiledExpr::ResetBitmaps() {
  if (!ReadCompiled()) return;
  WalkConditions(FTokens, [](TKDBExprToken* Token) {
    Token->FreeBitmap();
    return true;
  });
}

void TKDBCompiledExpr::Optimize() {
  if (!ReadCompiled() || FTokens == nullptr) return;
  TConditionOptimizer optimizer(*this);
  optimizer.Annotate(FTokens);
  if (optimizer.Reorder(FTokens)) optimizer.Annotate(FTokens);
  optimizer.Demote(FTokens);
}

}  // namespace kdb
