// TKDBExprBuilder writes token trees back as canonical SQL text: upper-case keywords, names in
// double quotes, one blank around binary operators, string literals in apostrophes with the
// apostrophes doubled, typed literals as DATE, TIME, TIMESTAMP or INTERVAL before the quoted text.
// In plan mode the conditions of a filter also carry the optimizer's plain-English annotations.
//
// One builder is owned per session (and by the configuration) and borrowed by callers: set the
// options, call BuildExpr, BuildQuery or BuildStatement, read ExpressionLiteral, ClearExpr.
// The walk keeps its own work list instead of recursing, so a tree of any depth is safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbstring_builder.h"
#include "engine/sql/kdbexpr_choices.h"
#include "engine/sql/kdbexpr_token.h"

namespace kdb {

// Options, all False or 0 at creation, stay as the last caller left them:
//   IncludeParameterValues: a dynamic parameter with a bound value is written as that value's
//     literal instead of "?".
//   IncludePlan: plan mode; conditions are laid out on lines of their own and annotated.
//   IncludePlanCosts: plan annotations give row or key counts and estimated costs.
//   IndentationLevel: after each line break (IndentationLevel + 1) times three blanks; below 0
//     none. A sub-query written inside an expression leaves it at -1.
//   IncludeLineBreaks: a line break is CR LF instead of one blank.
//   Choices: the optimiser's choices the plan annotations are read from (null: none, every
//     condition unannotated), and the order of the AND chains they arranged, which the text
//     follows (null: the tree's). Borrowed for the builds that follow; the caller sets it back.
//   ConditionsAfterWhere: for a query written, the conditions of its FROM sources written after
//     its WHERE clause's, in that order, instead of with their sources' (null: none). Asked once
//     for every query, nested ones included; the list is borrowed for the build.
//
// Parentheses: a node is written in parentheses when its Parentheses flag says so, and also
// wherever the text would otherwise read back as a different tree (an OR under an AND, a
// comparison as the operand of a comparison, a bare sub-query as an operand, a subtraction
// carrying an interval qualifier, ...). Trees as the parser builds them come out unchanged by
// that rule; rewritten trees keep their meaning.
class TKDBExprBuilder : public TKDBBaseObject {
 public:
  TKDBExprBuilder();
  ~TKDBExprBuilder() override;
  TKDBExprBuilder(const TKDBExprBuilder&) = delete;
  TKDBExprBuilder& operator=(const TKDBExprBuilder&) = delete;

  bool ReadIncludeParameterValues() const { return FIncludeParameterValues; }
  void WriteIncludeParameterValues(bool Value) { FIncludeParameterValues = Value; }
  bool ReadIncludePlan() const { return FIncludePlan; }
  void WriteIncludePlan(bool Value) { FIncludePlan = Value; }
  bool ReadIncludePlanCosts() const { return FIncludePlanCosts; }
  void WriteIncludePlanCosts(bool Value) { FIncludePlanCosts = Value; }
  const TKDBOptimizeChoices* ReadChoices() const { return FChoices; }
  void WriteChoices(const TKDBOptimizeChoices* Value) { FChoices = Value; }
  int32_t ReadIndentationLevel() const { return FIndentationLevel; }
  void WriteIndentationLevel(int32_t Value) { FIndentationLevel = Value; }
  bool ReadIncludeLineBreaks() const { return FIncludeLineBreaks; }
  void WriteIncludeLineBreaks(bool Value) { FIncludeLineBreaks = Value; }
  using TConditionsLookup = std::function<const std::vector<TKDBExprToken*>*(const TKDBExprToken* Query)>;
  void WriteConditionsAfterWhere(TConditionsLookup Value) { FConditionsAfterWhere = std::move(Value); }
  // The text built since the last ClearExpr.
  KString ReadExpressionLiteral() const { return FStringBuilder->ToString(); }

  // Each appends to the text; the trees are only read. Nil appends nothing.
  //
  // An expression tree (a ttQUERY root is written as a sub-query would be).
  void BuildExpr(TKDBExprToken* Token);
  // A ttQUERY with its set-operation chain; NoLineBreaks writes it without line breaks whatever
  // IncludeLineBreaks says.
  void BuildQuery(TKDBExprToken* Token, bool NoLineBreaks);
  // INSERT, UPDATE and DELETE statements through their own writers; any other ttDYNSTATEMENT
  // appends nothing; any other node is an expression.
  void BuildStatement(TKDBExprToken* Token);
  // The statements from their ttQUERY-shaped body (slot StatementBodySlot). Each starts with a
  // line break (one blank when line breaks are off).
  void BuildInsert(TKDBExprToken* Token);
  void BuildUpdate(TKDBExprToken* Token);
  void BuildDelete(TKDBExprToken* Token);
  // Empties the text.
  void ClearExpr();

  // Pieces the writers use, open to callers that write SQL of their own.
  //
  // The text of one node without its operands: a qualified name, an operator or predicate word,
  // a function word, a literal, ...
  void AppendTokenText(TKDBExprToken* Token);
  // The literal form of a constant's text for a data type and subtype: 'it''s', X'0A',
  // DATE '2024-01-31', INTERVAL '3' DAY, and numbers, Booleans and NULL unchanged.
  void AppendLiteral(KStringView Text, int32_t DataType, int32_t SubType);
  // The SQL type of a ttDATATYPE node, with its collation when it has one.
  void AppendDataType(TKDBExprToken* Token);
  // The interval qualifier of the node's type ('DAY TO MINUTE'); nothing for other types.
  void AppendIntervalQualifier(TKDBExprToken* Token);
  // The plan annotation of one condition (lines are separated by NewLine pairs); nothing unless
  // the condition refers to a column and its choice carries an OptimizeName.
  void AppendPlanText(TKDBExprToken* Token);
  // CR LF or one blank, then the indentation.
  void NewLine();

  // The text AppendLiteral appends.
  static KString LiteralText(KStringView Text, int32_t DataType, int32_t SubType);

 private:
  // How tightly an operand binds, loosest first: the parser's precedence ladder. An operand
  // binding less tightly than its place requires is written in parentheses.
  enum TBinding : int32_t {
    bdAny,             // a whole expression, or a bare sub-query that runs on
    bdOr,              // an OR
    bdAnd,             // an AND
    bdNot,             // a NOT
    bdComparison,      // one comparison or predicate
    bdAdditive,        // +, -
    bdMultiplicative,  // *, /, MOD
    bdSigned,          // a sign before a primary (also a negative number)
    bdPrimary,         // anything that stands alone
  };
  // Delimited: the operand stands alone between commas or brackets, where a bare sub-query
  // needs no parentheses.
  static int32_t Binding(const TKDBExprToken* Token, bool Delimited);
  // The bindings the left and right operands of a ttBINARY operator require.
  static void OperandBindings(TKDBTokenOperator Operator, int32_t& Left, int32_t& Right);
  // The binding argument Slot of a built-in function call requires: most arguments are read as
  // additive expressions, some as whole expressions, single primaries or one comparison.
  static int32_t FunctionArgumentBinding(TKDBTokenOperator Operator, int32_t Slot);

  // One piece of pending work. Expanding a node replaces it by the steps of its text, in order;
  // state steps restore an option at the point where a recursive writer would have.
  enum TBuildStepKind : uint8_t {
    bsText,         // append Text
    bsNewLine,      // NewLine
    bsExpr,         // BuildExpr of Token; Flag: parentheses are needed around it
    bsTokenText,    // AppendTokenText of Token
    bsQuery,        // BuildQuery of Token; Flag: NoLineBreaks
    bsInsert,       // BuildInsert of Token
    bsUpdate,       // BuildUpdate of Token
    bsDelete,       // BuildDelete of Token
    bsDataType,     // AppendDataType of Token
    bsPlanText,     // AppendPlanText of Token
    bsLineBreaks,   // IncludeLineBreaks <- Flag
    bsIncludePlan,  // IncludePlan <- Flag
  };
  struct TBuildStep {
    TBuildStepKind Kind;
    TKDBExprToken* Token;  // borrowed from the tree being written
    bool Flag;
    KString Text;
  };

  // Runs one step and everything it expands to.
  void Run(TBuildStepKind Kind, TKDBExprToken* Token, bool Flag = false);
  void Execute(const TBuildStep& Step);

  // Emitters: each appends one step to the expansion under way.
  void EmitText(KString Text);
  void EmitNewLine();
  // Token as an operand that must bind at least as tightly as MinBinding.
  void EmitExpr(TKDBExprToken* Token, int32_t MinBinding = bdAny, bool Delimited = false);
  // Words, then Operand as a primary; nothing for a nil operand (an absent optional clause).
  void EmitKeywordOperand(const char16_t* Words, TKDBExprToken* Operand);
  void EmitTokenText(TKDBExprToken* Token);
  void EmitQuery(TKDBExprToken* Token, bool NoLineBreaks);
  void EmitDataType(TKDBExprToken* Token);
  void EmitPlanText(TKDBExprToken* Token);
  void EmitState(TBuildStepKind Kind, bool Value);

  // Expansions: each emits the steps of one writer's text. An expansion only emits; it never
  // runs another expansion itself.
  void ExpandExpr(TKDBExprToken* Token, bool ForceParentheses);
  void ExpandBinary(TKDBExprToken* Token, bool Parenthesize);
  void ExpandPredicate(TKDBExprToken* Token, bool Parenthesize);
  void ExpandFunction(TKDBExprToken* Token, bool Parenthesize);
  void ExpandTokenText(TKDBExprToken* Token);
  void ExpandQuery(TKDBExprToken* Token, bool NoLineBreaks);
  void ExpandDataType(TKDBExprToken* Token);
  void ExpandInsert(TKDBExprToken* Token);
  void ExpandUpdate(TKDBExprToken* Token);
  void ExpandDelete(TKDBExprToken* Token);
  // Plan mode (kdbexpr_plan.cpp): the layouts of ttBINARY and ttEXTBINARY conditions.
  void ExpandPlanBinary(TKDBExprToken* Token, bool Parenthesize);
  void ExpandPlanPredicate(TKDBExprToken* Token, bool Parenthesize);
  // Clause emitters of a query and its statements.
  void EmitSelectList(TKDBExprToken* SelectList);
  void EmitInto(TKDBExprToken* Into);
  void EmitFrom(TKDBExprToken* From);
  // Query: the query whose clauses these are (ConditionsAfterWhere is asked for it); null for a
  // statement's body.
  void EmitWhere(const TKDBExprToken* Query, TKDBExprToken* From, TKDBExprToken* Where);
  // The items of a GROUP BY or ORDER BY list, after its keyword.
  void EmitOrderingItems(TKDBExprToken* List);
  // Whether an ordering item writes any text; whether a list has one that does.
  static bool WritesText(const TKDBExprToken* Item);
  static bool WritesOrderingItem(const TKDBExprToken* List);
  void EmitQueryOptions(TKDBExprToken* Query);
  // " COLLATE " and the collation of a COLLATE clause or collation reference; nothing for nil.
  void EmitCollation(TKDBExprToken* Collation);
  // Conditions joined by AND, each in parentheses where the AND would bind it otherwise.
  void EmitConditions(const std::vector<TKDBExprToken*>& Conditions);

  // Plan annotation pieces (kdbexpr_plan.cpp), written directly.
  void AppendScanLine(const TKDBExprToken* Token);
  void AppendHint(const TKDBExprToken* Token);
  // The node's choice in Choices, or the defaults.
  const TKDBNodeChoice& Choice(const TKDBExprToken* Token) const {
    return FChoices != nullptr ? FChoices->Read(Token) : TKDBOptimizeChoices::None();
  }
  // A binary node's operands in the order the choices arranged them (an AND chain best first, a
  // comparison turned round), else as the tree holds them.
  TKDBExprToken* LeftOperand(const TKDBExprToken* Token) const {
    return FChoices != nullptr ? FChoices->LeftOf(Token) : Token->ReadLeftToken();
  }
  TKDBExprToken* RightOperand(const TKDBExprToken* Token) const {
    return FChoices != nullptr ? FChoices->RightOf(Token) : Token->ReadRightToken();
  }
  // A binary node's operator as the choices read it (a comparison turned round, mirrored), else
  // the tree's own.
  TKDBTokenOperator BinaryOperator(const TKDBExprToken* Token) const {
    return FChoices != nullptr ? FChoices->OperatorOf(Token) : Token->ReadTokenOperator();
  }

  std::unique_ptr<TKDBStringBuilder> FStringBuilder;
  bool FIncludeParameterValues = false;
  bool FIncludePlan = false;
  bool FIncludePlanCosts = false;
  const TKDBOptimizeChoices* FChoices = nullptr;  // borrowed
  int32_t FIndentationLevel = 0;
  bool FIncludeLineBreaks = false;
  TConditionsLookup FConditionsAfterWhere;
  // Work list of the walk under way, the next step last; and the steps of the expansion being
  // built, in text order.
  std::vector<TBuildStep> FSteps;
  std::vector<TBuildStep> FExpansion;
};

}  // namespace kdb
