// Condition preparation of filters and query conditions, before the executor evaluates them:
// normalization (column on the left, case-insensitive and prefix matching, NOT pushed down),
// linked columns of joins, bitmap reset, and the optimizer's annotations (access per condition,
// counts and costs, AND chains best-first, index accesses demoted when scanning is cheaper).
// The access of a single condition is the subclass's choice (OptimizeCondition); this file
// holds the walk and the rules that combine the choices.
#include <cstdint>
#include <memory>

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

// Visits Token and the nodes a condition walk reaches: binary and unary operands, and the
// arguments of predicates, function calls and row values.
template <typename TVisit>
void WalkCondition(TKDBExprToken* Token, TVisit& Visit) {
  if (Token == nullptr) return;
  Visit(Token);
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      WalkCondition(Token->ReadLeftToken(), Visit);
      WalkCondition(Token->ReadRightToken(), Visit);
      break;
    case ttUNARY:
      WalkCondition(Token->ReadLeftToken(), Visit);
      break;
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttROWVALUE:
      for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
        WalkCondition(Token->ReadArgument(index), Visit);
      break;
    default:
      break;
  }
}

// The normalization of one node and what lies under it.
class TKDBConditionNormalizer {
 public:
  TKDBConditionNormalizer(bool CaseInsensitiveMatch, bool NoPartialMatch)
      : FCaseInsensitiveMatch(CaseInsensitiveMatch), FNoPartialMatch(NoPartialMatch) {}

  void Normalize(TKDBExprToken* Token) {
    if (Token == nullptr) return;
    switch (Token->ReadTokenType()) {
      case ttBINARY:
        if (IsComparisonOperator(Token->ReadTokenOperator()) &&
            TokenContainsColumnRef(Token->ReadLeftToken()) != TokenContainsColumnRef(Token->ReadRightToken()))
          NormalizeComparison(Token);
        else {
          Normalize(Token->ReadLeftToken());
          Normalize(Token->ReadRightToken());
        }
        break;
      case ttEXTBINARY:
        if (TKDBExprToken* operand = Token->ReadArgument(PredicateOperandSlot);
            operand != nullptr && !operand->ReadIgnoreCase())
          operand->WriteIgnoreCase(FCaseInsensitiveMatch);
        NormalizeArguments(Token);
        break;
      case ttFUNCREF:
      case ttROWVALUE:
        NormalizeArguments(Token);
        break;
      case ttUNARY:
        Normalize(Token->ReadLeftToken());
        break;
      default:
        break;
    }
  }

 private:
  void NormalizeArguments(TKDBExprToken* Token) {
    for (int32_t index = 0; index < Token->ReadNumArguments(); ++index) Normalize(Token->ReadArgument(index));
  }

  // A comparison with columns on one side only: the column side goes left; a character
  // constant compared by = or <> takes the case rule and may become a prefix match.
  void NormalizeComparison(TKDBExprToken* Token) {
    if (!TokenContainsColumnRef(Token->ReadLeftToken())) ReverseComparison(Token);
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
    // "*" alone matches every value that is there at all.
    auto nullConstant = std::make_unique<TKDBExprToken>();
    nullConstant->WriteTokenType(ttCONST);
    nullConstant->WriteTokenConstant(u"NULL");
    nullConstant->AssignPos(*right);
    Token->WriteLeftToken(nullptr);
    Token->WriteRightToken(nullptr);
    FreeTokenTree(right);
    Token->WriteTokenType(ttEXTBINARY);
    Token->WriteTokenOperator(toISNOTNULL);
    Token->AddArgument(left);
    Token->AddArgument(nullConstant.release());
  }

  bool FCaseInsensitiveMatch;
  bool FNoPartialMatch;
};

}  // namespace

void TKDBCompiledExpr::Normalize(bool CaseInsensitiveMatch, bool NoPartialMatch) {
  if (!FCompiled || FTokens == nullptr) return;
  TKDBConditionNormalizer(CaseInsensitiveMatch, NoPartialMatch).Normalize(FTokens);
  FTokens = PushNotDown(FTokens, false);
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
  auto reset = [](TKDBExprToken* Token) { Token->FreeBitmap(); };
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
        FTableName(Expr.GetPlanTableName()) {}

  void Annotate(TKDBExprToken* Token) {
    if (Token == nullptr) return;
    Token->WriteOptimizeType(OptimizeRowScan);
    Token->WriteOptimizeName(FTableName);
    Token->WriteOptimizeNumber(-1);
    if (FCosts) {
      Token->WriteOptimizeCount(FRowCount);
      Token->WriteOptimizeCost(ScanCost(FRowCount));
    }
    if (!TokenContainsColumnRef(Token)) {
      FExpr.OptimizeCondition(Token);
      return;
    }
    switch (Token->ReadTokenType()) {
      case ttBINARY:
        if (IsAndOr(Token)) {
          TKDBExprToken* left = Token->ReadLeftToken();
          TKDBExprToken* right = Token->ReadRightToken();
          Annotate(left);
          Annotate(right);
          MergeNames(Token);
          Token->WriteOptimizeType(CombinedType(Token));
          if (FCosts && left != nullptr && right != nullptr) {
            if (Token->ReadOptimizeType() == OptimizeIndexScan)
              Token->WriteOptimizeCount(SaturatedSum(left->ReadOptimizeCount(), right->ReadOptimizeCount()));
            Token->WriteOptimizeCost(left->ReadOptimizeCost() + right->ReadOptimizeCost());
          }
        } else if (IsComparisonOperator(Token->ReadTokenOperator()) &&
                   IsColumnRefExpr(Token->ReadLeftToken()) &&
                   !TokenContainsColumnRef(Token->ReadRightToken())) {
          FExpr.OptimizeCondition(Token);
          CheckCost(Token);
        }
        break;
      case ttEXTBINARY:
        AnnotatePredicate(Token);
        break;
      case ttFUNCREF:
      case ttROWVALUE:
      case ttUNARY:
        FExpr.OptimizeCondition(Token);
        break;
      default:
        break;
    }
  }

  // Puts the best condition of each AND chain first; True when anything moved.
  bool Reorder(TKDBExprToken* Token) {
    if (Token == nullptr) return false;
    Token->WriteLevel(1);
    if (!IsAnd(Token)) return false;
    TKDBExprToken* leftOperand = Token->ReadLeftToken();
    TKDBExprToken* rightOperand = Token->ReadRightToken();
    if (leftOperand == nullptr || rightOperand == nullptr) return false;
    leftOperand->WriteLevel(2);
    rightOperand->WriteLevel(2);
    TKDBExprToken* left = BestLeaf(leftOperand);
    TKDBExprToken* right = BestLeaf(rightOperand);
    bool moved = false;
    if (Better(left, right) == left) {
      if (right->ReadLevel() < left->ReadLevel()) {
        SwapTokens(left, right);
        SwapOperands(Token);
        moved = true;
      }
    } else {
      if (left->ReadLevel() < right->ReadLevel())
        SwapTokens(left, right);
      else
        SwapOperands(Token);
      moved = true;
    }
    const bool leftMoved = Reorder(Token->ReadLeftToken());
    const bool rightMoved = Reorder(Token->ReadRightToken());
    return moved || leftMoved || rightMoved;
  }

  // Children first, over the AND and OR nodes reached from the root through AND and OR only.
  void Demote(TKDBExprToken* Token) {
    if (!FCosts || !IsAndOr(Token)) return;
    TKDBExprToken* left = Token->ReadLeftToken();
    TKDBExprToken* right = Token->ReadRightToken();
    Demote(left);
    Demote(right);
    if (left == nullptr || right == nullptr || !TokenContainsColumnRef(Token)) return;
    const int64_t leftCost = left->ReadOptimizeCost();
    const int64_t rightCost = right->ReadOptimizeCost();
    if (Token->ReadTokenOperator() == toOR || IsTextPredicate(left) || IsTextPredicate(right) ||
        leftCost == rightCost) {
      Token->WriteOptimizeCost(leftCost + rightCost);
    } else {
      const bool leftCheaper = leftCost < rightCost;
      TKDBExprToken* cheap = leftCheaper ? left : right;
      TKDBExprToken* dear = leftCheaper ? right : left;
      if (ScanCost(cheap->ReadOptimizeCount()) >= dear->ReadOptimizeCost()) return;
      // Scanning the rows the cheaper condition selects costs less than the dearer one's
      // own access: the dearer condition is checked on those rows instead.
      dear->WriteLastOptimizeType(dear->ReadOptimizeType());
      dear->WriteOptimizeType(OptimizeRowScan);
      dear->WriteOptimizeName(FTableName);
      dear->WriteOptimizeHintName(u"");
      dear->WriteOptimizeCount(cheap->ReadOptimizeCount());
      dear->WriteOptimizeCost(ScanCost(cheap->ReadOptimizeCount()));
      Token->WriteOptimizeCount(cheap->ReadOptimizeCount());
      Token->WriteOptimizeCost(cheap->ReadOptimizeCost() + dear->ReadOptimizeCost());
      if (!leftCheaper) SwapOperands(Token);
    }
    Token->WriteOptimizeType(CombinedType(Token));
    MergeNames(Token);
  }

 private:
  int64_t ScanCost(int32_t Count) const { return static_cast<int64_t>(FRowSize) * Count; }

  static int32_t SaturatedSum(int32_t A, int32_t B) {
    const int64_t sum = static_cast<int64_t>(A) + B;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
  }

  // The type of an AND or OR node from its operands' types.
  static int32_t CombinedType(const TKDBExprToken* Token) {
    const TKDBExprToken* left = Token->ReadLeftToken();
    const TKDBExprToken* right = Token->ReadRightToken();
    if (left == nullptr || right == nullptr) return OptimizeRowScan;
    if (Token->ReadTokenOperator() == toAND)
      return CombineOptimizeTypes(left->ReadOptimizeType(), right->ReadOptimizeType());
    return CombineOrOptimizeTypes(left->ReadOptimizeType(), IsTextPredicate(left), right->ReadOptimizeType(),
                                  IsTextPredicate(right));
  }

  static void MergeNames(TKDBExprToken* Token) {
    const TKDBExprToken* left = Token->ReadLeftToken();
    const TKDBExprToken* right = Token->ReadRightToken();
    if (left == nullptr || right == nullptr) return;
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
    if (!FCosts || Token->ReadOptimizeType() != OptimizeIndexScan) return;
    if (static_cast<double>(Token->ReadOptimizeCount()) <= FRowCount * FExpr.ReadNoIndexThreshhold()) return;
    Token->WriteLastOptimizeType(OptimizeIndexScan);
    Token->WriteOptimizeType(OptimizeRowScan);
    Token->WriteOptimizeName(FTableName);
    Token->WriteOptimizeHintName(u"");
    Token->WriteOptimizeNumber(-1);
    Token->WriteOptimizeCount(FRowCount);
    Token->WriteOptimizeCost(ScanCost(FRowCount));
  }

  // Of two conditions: the cheaper one when costs count and differ, else the one with the
  // better access, B on a tie.
  const TKDBExprToken* Better(const TKDBExprToken* A, const TKDBExprToken* B) const {
    if (FCosts && A->ReadOptimizeCost() != B->ReadOptimizeCost())
      return A->ReadOptimizeCost() < B->ReadOptimizeCost() ? A : B;
    return A->ReadOptimizeType() > B->ReadOptimizeType() ? A : B;
  }

  TKDBExprToken* BestLeaf(TKDBExprToken* Token) {
    if (!IsAnd(Token) || Token->ReadLeftToken() == nullptr || Token->ReadRightToken() == nullptr)
      return Token;
    Token->ReadLeftToken()->WriteLevel(Token->ReadLevel() + 1);
    Token->ReadRightToken()->WriteLevel(Token->ReadLevel() + 1);
    TKDBExprToken* left = BestLeaf(Token->ReadLeftToken());
    TKDBExprToken* right = BestLeaf(Token->ReadRightToken());
    return Better(left, right) == left ? left : right;
  }

  TKDBCompiledExpr& FExpr;
  bool FCosts;
  int32_t FRowCount;
  int32_t FRowSize;
  KString FTableName;
};

}  // namespace

void TKDBCompiledExpr::Optimize() {
  if (!FCompiled || FTokens == nullptr) return;
  TKDBConditionOptimizer optimizer(*this);
  optimizer.Annotate(FTokens);
  if (optimizer.Reorder(FTokens)) optimizer.Annotate(FTokens);
  optimizer.Demote(FTokens);
}

}  // namespace kdb
