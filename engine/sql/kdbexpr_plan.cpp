// Plan mode of the SQL text writer: conditions of a filter or query laid out one to a line and
// followed by how the optimizer will evaluate them, read from the optimizer's choice of each
// condition node (OptimizeType, LastOptimizeType, OptimizeCount, OptimizeCost, OptimizeName,
// OptimizeHintName) and the node's PartialLength. The annotations are plain English for people reading an
// execution plan; nothing parses them back.
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

bool IsAndOr(const TKDBExprToken* Token) {
  return Token->ReadTokenType() == ttBINARY &&
         (Token->ReadTokenOperator() == toAND || Token->ReadTokenOperator() == toOR);
}

}  // namespace

void TKDBExprBuilder::ExpandPlanBinary(TKDBExprToken* Token, bool Parenthesize) {
  // Every line break inside a condition is a real one in a plan, whatever the caller chose.
  bool line_breaks = FIncludeLineBreaks;
  FIncludeLineBreaks = true;
  TKDBTokenOperator op = Token->ReadTokenOperator();
  if (IsAndOr(Token) && !Choice(Token).OptimizeName.empty()) {
    // The optimizer treats the pair as one access: one line of text, one annotation.
    FIncludePlan = false;
    ExpandBinary(Token, Parenthesize);
    EmitState(bsIncludePlan, true);
    EmitNewLine();
    EmitNewLine();
    EmitPlanText(Token);
  } else if (IsAndOr(Token)) {
    int32_t left_binding = bdAny;
    int32_t right_binding = bdAny;
    OperandBindings(op, left_binding, right_binding);
    if (Parenthesize) EmitText(u"(");
    EmitExpr(LeftOperand(Token), left_binding);
    EmitNewLine();
    EmitNewLine();
    EmitText(op == toAND ? u"AND" : u"OR");
    EmitNewLine();
    EmitNewLine();
    EmitExpr(RightOperand(Token), right_binding);
    if (Parenthesize) EmitText(u")");
  } else if (IsComparisonOperator(op)) {
    ExpandBinary(Token, Parenthesize);
    EmitNewLine();
    EmitNewLine();
    EmitPlanText(Token);
  } else {
    ExpandBinary(Token, Parenthesize);
  }
  EmitState(bsLineBreaks, line_breaks);
}

void TKDBExprBuilder::ExpandPlanPredicate(TKDBExprToken* Token, bool Parenthesize) {
  bool line_breaks = FIncludeLineBreaks;
  FIncludeLineBreaks = true;
  ExpandPredicate(Token, Parenthesize);
  EmitNewLine();
  EmitNewLine();
  EmitPlanText(Token);
  EmitState(bsLineBreaks, line_breaks);
}

void TKDBExprBuilder::AppendPlanText(TKDBExprToken* Token) {
  if (Token == nullptr || Choice(Token).OptimizeName.empty() || !TokenContainsColumnRef(Token)) return;
  if (Token->ReadPartialLength() != 0) {
    FStringBuilder->Append(
        FormatText(u"Partial length match on %s char(s)", {IntegerToStr(Token->ReadPartialLength())}));
    FStringBuilder->Append(u" ");
  }
  AppendScanLine(Token);
  // One access for the whole pair gives one hint; otherwise each side names its own.
  const TKDBExprToken* left = LeftOperand(Token);
  const TKDBExprToken* right = RightOperand(Token);
  bool same_access =
      !IsAndOr(Token) ||
      (left != nullptr && right != nullptr && Choice(left).OptimizeType == Choice(right).OptimizeType &&
       EqualsIgnoreCase(Choice(left).OptimizeName, Choice(right).OptimizeName));
  if (same_access) {
    AppendHint(Token);
  } else {
    AppendHint(left);
    AppendHint(right);
  }
}

void TKDBExprBuilder::AppendScanLine(const TKDBExprToken* Token) {
  const TKDBNodeChoice& choice = Choice(Token);
  const KString& name = choice.OptimizeName;
  bool demoted = choice.LastOptimizeType != 0;
  switch (choice.OptimizeType) {
    case OptimizeRowScan:
      if (FIncludePlanCosts) {
        const char16_t* line =
            demoted ? u"Row scan with one or more index scans eliminated due to cost (%s): %s rows, "
                      u"%s estimated cost"
                    : u"Row scan (%s): %s rows, %s estimated cost";
        FStringBuilder->Append(FormatText(
            line, {name, IntegerToStr(choice.OptimizeCount), FormatByteSize(choice.OptimizeCost)}));
      } else {
        FStringBuilder->Append(FormatText(
            demoted ? u"Row scan with one or more index scans eliminated due to cost (%s)" : u"Row scan (%s)",
            {name}));
      }
      break;
    case OptimizeIndexScan:
      if (FIncludePlanCosts)
        FStringBuilder->Append(
            FormatText(u"Index scan (%s): %s keys, %s estimated cost",
                       {name, IntegerToStr(choice.OptimizeCount), FormatByteSize(choice.OptimizeCost)}));
      else
        FStringBuilder->Append(FormatText(u"Index scan (%s)", {name}));
      break;
    default:  // partially optimized: the operands' own lines say how
      break;
  }
}

void TKDBExprBuilder::AppendHint(const TKDBExprToken* Token) {
  if (Token == nullptr) return;
  const TKDBNodeChoice& choice = Choice(Token);
  if (choice.OptimizeType != OptimizeRowScan || choice.OptimizeHintName.empty()) return;
  NewLine();
  NewLine();
  FStringBuilder->Append(
      FormatText(u"Hint: Create index(es) (%s) on column(s) %s for possible better performance",
                 {choice.OptimizeName, choice.OptimizeHintName}));
}

}  // namespace kdb
