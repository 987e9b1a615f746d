// The semantic validator of parsed SQL. It walks a token tree once, resolves every name through
// the hooks of the compiled expression that owns the tree, gives every token its data type,
// subtype, length, scale and collation, checks the operands of every operator, function,
// statement and procedural control, and rewrites the tree for execution (dynamic parameters,
// hidden select columns, conditions moved to their sources, boolean conditions made explicit).
// It stops at the first error and reports it through the bound expression's RaiseError (error
// 700), leaving the tree partly rewritten: the owner discards it.
//
// The type rules themselves (which types an operator, an assignment or a CAST accepts, what an
// operator yields, and how a set of types reads in a message) are free functions below, so the
// evaluator and the tests can use them without a validator.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "engine/sql/kdbexpr_token.h"

namespace kdb {

class TKDBCompiledExpr;
enum class TValidateCheck : uint8_t;

// How deep the validator follows a tree (operands within operands, sub-queries within
// queries) before it refuses it: a chain such as 1 + 1 + ... grows one level per term, and
// every walk over it must stay far from the end of the call stack.
constexpr int32_t MaxValidateNesting = 4096;

// A set of data-type or subtype codes 0..255; codes outside that range are never members.
class TKDBTypeCodes {
 public:
  constexpr TKDBTypeCodes() = default;
  constexpr TKDBTypeCodes(std::initializer_list<int32_t> Codes) {
    for (int32_t code : Codes) Include(code);
  }
  constexpr TKDBTypeCodes& Include(int32_t Code) {
    if (Code >= 0 && Code < 256) FBits[Code / 64] |= uint64_t{1} << (Code % 64);
    return *this;
  }
  constexpr bool Contains(int32_t Code) const {
    return Code >= 0 && Code < 256 && ((FBits[Code / 64] >> (Code % 64)) & 1) != 0;
  }
  constexpr TKDBTypeCodes operator+(const TKDBTypeCodes& Other) const {
    TKDBTypeCodes result = *this;
    for (int32_t word = 0; word < 4; ++word) result.FBits[word] |= Other.FBits[word];
    return result;
  }
  constexpr bool operator==(const TKDBTypeCodes& Other) const {
    for (int32_t word = 0; word < 4; ++word)
      if (FBits[word] != Other.FBits[word]) return false;
    return true;
  }
  // Every code 0..255.
  static constexpr TKDBTypeCodes All() {
    TKDBTypeCodes result;
    for (uint64_t& word : result.FBits) word = ~uint64_t{0};
    return result;
  }

 private:
  uint64_t FBits[4] = {};
};

// A type requirement: a token passes when its data type is in DataTypes and its subtype in
// SubTypes. Types without subtypes carry subtype 0, so a set admitting them holds 0.
struct TKDBTypeSet {
  TKDBTypeCodes DataTypes;
  TKDBTypeCodes SubTypes;

  constexpr bool Contains(int32_t DataType, int32_t SubType) const {
    return DataTypes.Contains(DataType) && SubTypes.Contains(SubType);
  }
};

// Groups of codes the rules are written in.
namespace typecodes {
constexpr TKDBTypeCodes Numeric{5, 6, 7, 8, 9};
constexpr TKDBTypeCodes Integers{5, 6, 7};
constexpr TKDBTypeCodes Intervals{13, 14};
constexpr TKDBTypeCodes Temporal{10, 11, 12};
constexpr TKDBTypeCodes StringSubTypes{0, 130, 140};
constexpr TKDBTypeCodes SingleFieldIntervals{2, 4, 8, 16, 32, 64, 128};
constexpr TKDBTypeCodes AllIntervals{2,  4,  6,   8,   16,  24,  32,  48,  56,
                                     64, 96, 112, 120, 128, 192, 224, 240, 248};
constexpr TKDBTypeCodes DayTimeIntervals{8, 16, 24, 32, 48, 56, 64, 96, 112, 120, 128, 192, 224, 240, 248};
constexpr TKDBTypeCodes DayTimeWithoutDay{8, 16, 24, 32, 48, 56, 64, 96, 112, 120};
constexpr TKDBTypeCodes DayTimeWithDay{128, 192, 224, 240, 248};
// Every data type but NULL, with every subtype: the "any" of the operator rules.
constexpr TKDBTypeCodes AnyDataType{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
}  // namespace typecodes

// The named type classes of the checks.
namespace typesets {
constexpr TKDBTypeSet Character{{1}, typecodes::StringSubTypes};
constexpr TKDBTypeSet CharacterLargeObject{{3}, {150}};
constexpr TKDBTypeSet Text{{1, 3}, typecodes::StringSubTypes + TKDBTypeCodes{150}};
constexpr TKDBTypeSet BooleanOrInteger{TKDBTypeCodes{4} + typecodes::Integers, {0}};
constexpr TKDBTypeSet Numeric{typecodes::Numeric, {0}};
constexpr TKDBTypeSet NumericOrInterval{typecodes::Numeric + typecodes::Intervals,
                                        TKDBTypeCodes{0} + typecodes::AllIntervals};
constexpr TKDBTypeSet NumericTemporalOrInterval{
    typecodes::Numeric + typecodes::Temporal + typecodes::Intervals,
    TKDBTypeCodes{0} + typecodes::AllIntervals};
constexpr TKDBTypeSet Integer{typecodes::Integers, {0}};
constexpr TKDBTypeSet Date{{10}, {0}};
constexpr TKDBTypeSet Time{{11}, {0}};
constexpr TKDBTypeSet Boolean{{4}, {0}};
constexpr TKDBTypeSet AnyValue{typecodes::AnyDataType, TKDBTypeCodes::All()};
}  // namespace typesets

// How a type set reads in "Expected %s but instead found %s": the names of its members in a
// fixed order, joined by ", " (the last joint ", or ", or " or " between two), then
// " expression": "Char, GUID, or VarChar expression".
KString DescribeTypeSet(const TKDBTypeSet& Set);
// The same for a list of token kinds: "array variable name, or variable name expression".
// Kinds without a phrase add nothing.
KString DescribeTokenKinds(std::initializer_list<TKDBTokenType> Kinds);

// What a binary operator accepts on its left, and on its right given the left operand's type
// and the right operand's data type (the right rule of text operators depends on whether the
// right operand is a large object). toSUBINTERVAL's rules depend on the interval the node
// names: pass it as the "left" of LeftOperandTypes through IntervalType and IntervalSubType.
TKDBTypeSet LeftOperandTypes(TKDBTokenOperator Operator, int32_t IntervalType = 0,
                             int32_t IntervalSubType = 0);
TKDBTypeSet RightOperandTypes(TKDBTokenOperator Operator, int32_t LeftType, int32_t LeftSubType,
                              int32_t RightType, int32_t IntervalType = 0, int32_t IntervalSubType = 0);
// The data type and subtype a binary operator yields for operands of these types; data type 0
// for a pair the rules do not type.
int32_t BinaryResultDataType(TKDBTokenOperator Operator, int32_t LeftType, int32_t LeftSubType,
                             int32_t RightType, int32_t RightSubType);
int32_t BinaryResultSubType(TKDBTokenOperator Operator, int32_t LeftType, int32_t LeftSubType,
                            int32_t RightType, int32_t RightSubType);

// The value types a target of this type accepts by assignment (INSERT and UPDATE values, SET,
// routine arguments, result lists); an empty set for a target that accepts nothing.
TKDBTypeSet AssignableTypes(int32_t TargetType, int32_t TargetSubType, int32_t ValueType);
// The source types a CAST to this type accepts (the source must also not be NULL).
TKDBTypeSet CastableTypes(int32_t TargetType, int32_t TargetSubType);

// The validator. One per session (owned by the session manager beside its parser and builder),
// borrowed by every compiled expression of the session; one validation at a time, on the
// session's thread.
//
// States: idle -> bound (Initialize) -> validating (Validate) -> idle on every way out. A
// validation started from inside a hook (a view compiled while a query names it) nests:
// Initialize keeps the outer expression and its settings, and the inner Validate (or Unlock)
// gives them back, so the outer validation goes on exactly where it was.
class TKDBExprValidater : public TKDBBaseObject {
 public:
  TKDBExprValidater();
  TKDBExprValidater(const TKDBExprValidater&) = delete;
  TKDBExprValidater& operator=(const TKDBExprValidater&) = delete;

  // Whether the referenced column has a text index with a matching collation; asks the bound
  // expression.
  virtual bool ColumnHasTextIndex(TKDBExprToken* Token);

  // Binds the expression (borrowed until the validation ends), keeping the previously bound one
  // and its settings; ParamOperator <- toINPUT, ParamNum <- 1, TransformBooleans <- False. The
  // caller sets RequiredDataType and RequiredSubType afterwards. Every Initialize is ended by
  // one Validate or Unlock.
  void Initialize(TKDBCompiledExpr* ExprToValidate);
  // Validates the bound expression's tree, then restores the previously bound expression, also
  // when an error leaves.
  void Validate();
  // Gives back what the validation of the bound tree opened (databases of names, USE), then
  // restores the previously bound expression.
  void Unlock();

  int32_t ReadRequiredDataType() const { return FRequiredDataType; }
  void WriteRequiredDataType(int32_t Value) { FRequiredDataType = Value; }
  int32_t ReadRequiredSubType() const { return FRequiredSubType; }
  void WriteRequiredSubType(int32_t Value) { FRequiredSubType = Value; }
  bool ReadTransformBooleans() const { return FTransformBooleans; }
  void WriteTransformBooleans(bool Value) { FTransformBooleans = Value; }
  TKDBTokenOperator ReadParamOperator() const { return FParamOperator; }
  void WriteParamOperator(TKDBTokenOperator Value) { FParamOperator = Value; }
  int32_t ReadParamNum() const { return FParamNum; }
  void WriteParamNum(int32_t Value) { FParamNum = Value; }

  // The bound expression (borrowed), nil when idle.
  TKDBCompiledExpr* ReadExpr() const { return FExpr; }

  // Entries of the dispatch tables: nil means the operator needs no check.
  using TValidateMethod = void (TKDBExprValidater::*)(TKDBExprToken* Token);
  TValidateMethod FunctionEntry(TKDBTokenOperator Operator) const;
  TValidateMethod StatementEntry(TKDBTokenOperator Operator) const;
  TValidateMethod ControlEntry(TKDBTokenOperator Operator) const;

 private:
  // --- Framework and errors (kdbexpr_validate_core.cpp) ---
  void ValidateRoot(TKDBExprToken* Root);
  void ValidateToken(TKDBExprToken* Token);
  // One level deeper into a tree; past MaxValidateNesting "expression nested too deeply". The
  // caller steps back out (--FNestingDepth) however it leaves.
  void EnterNesting(TKDBExprToken* Token);
  // The token's SQL text for messages.
  KString TokenText(TKDBExprToken* Token);
  // Every failure goes here: the message is placed at the leftmost token of Token's sub-tree.
  [[noreturn]] void RaiseAt(TKDBExprToken* Token, const KString& Message);
  [[noreturn]] void RaiseInvalid(TKDBExprToken* Token, KStringView Reason);
  [[noreturn]] void RaiseExpected(TKDBExprToken* Token, KStringView What);
  [[noreturn]] void RaiseExpectedTypes(TKDBExprToken* Token, const TKDBTypeSet& Set);
  [[noreturn]] void RaiseExpectedKinds(TKDBExprToken* Token, std::initializer_list<TKDBTokenType> Kinds);
  void CheckTokenKind(TKDBExprToken* Token, std::initializer_list<TKDBTokenType> Kinds);
  void CheckNoRowValue(TKDBExprToken* Token);
  void CheckNoArrayRef(TKDBExprToken* Token);
  void CheckNoBlob(TKDBExprToken* Token);
  void CheckNotNullConstant(TKDBExprToken* Token);
  // Validates Token with TransformBooleans set to Transform, restoring the previous setting.
  void ValidateWithTransform(TKDBExprToken* Token, bool Transform);
  // The dynamic-parameter argument (if Token is one) gets the type; the reference copies it.
  void TypeDynamicParam(TKDBExprToken* Token, int32_t DataType, int32_t SubType = 0, int32_t Length = 0);
  // The dynamic-parameter reference Token takes From's type.
  void TakeParamType(TKDBExprToken* Token, const TKDBExprToken& From);

  // Release walks of Unlock.
  void UnlockExpression(TKDBExprToken* Token);
  void UnlockQuery(TKDBExprToken* Query);
  void UnlockSourceTable(TKDBExprToken* Source);
  void UnlockBlock(TKDBExprToken* Block);
  void UnlockBlockEntry(TKDBExprToken* Entry);
  void UnlockRoutine(TKDBExprToken* Routine);
  void UnlockStatement(TKDBExprToken* Statement);

  // --- Types of expressions (kdbexpr_validate_types.cpp) ---
  void CheckTypes(TKDBExprToken* Token, const TKDBTypeSet& Set);
  void CheckString(TKDBExprToken* Token);
  void CheckText(TKDBExprToken* Token) { CheckTypes(Token, typesets::Text); }
  void CheckBooleanOrInteger(TKDBExprToken* Token) { CheckTypes(Token, typesets::BooleanOrInteger); }
  void CheckNumeric(TKDBExprToken* Token) { CheckTypes(Token, typesets::Numeric); }
  void CheckNumericOrInterval(TKDBExprToken* Token) { CheckTypes(Token, typesets::NumericOrInterval); }
  void CheckNumericTemporalOrInterval(TKDBExprToken* Token) {
    CheckTypes(Token, typesets::NumericTemporalOrInterval);
  }
  void CheckInteger(TKDBExprToken* Token) { CheckTypes(Token, typesets::Integer); }
  void CheckDate(TKDBExprToken* Token) { CheckTypes(Token, typesets::Date); }
  void CheckTime(TKDBExprToken* Token) { CheckTypes(Token, typesets::Time); }
  void ValidateBinary(TKDBExprToken* Token);
  // The operand rules of Operator for one pair (rows compared member by member).
  void CheckBinaryOperands(TKDBTokenOperator Operator, TKDBExprToken* Left, TKDBExprToken* Right,
                           TKDBExprToken* Token);
  void CheckComparisonOperands(TKDBTokenOperator Operator, TKDBExprToken* Left, TKDBExprToken* Right);
  // One dynamic parameter of the pair takes the other's type; both: cannot be inferred.
  void InferParamPair(TKDBExprToken* Left, TKDBExprToken* Right);
  void ValidateUnary(TKDBExprToken* Token);
  void ValidatePredicate(TKDBExprToken* Token);
  void ValidateConstant(TKDBExprToken* Token);
  void ValidateRowValue(TKDBExprToken* Token);
  void TransformBoolean(TKDBExprToken* Token);

  // --- Assignment, CAST and declared types (kdbexpr_validate_assign.cpp) ---
  void CheckAssignable(TKDBExprToken* Value, TKDBExprToken* Target);
  void CheckCastable(TKDBExprToken* Source, TKDBExprToken* CastToken);
  void ValidateDataTypeDecl(TKDBExprToken* DataTypeToken);
  void CommonResultType(TKDBExprToken* Token, int32_t First);
  // The value of a plain expression must be assignable to RequiredDataType.
  void CheckRequiredType(TKDBExprToken* Root);

  // --- Names (kdbexpr_validate_names.cpp) ---
  void ValidateColumnRef(TKDBExprToken* Token);
  void ValidateVariableRef(TKDBExprToken* Token);
  void ValidateParamRef(TKDBExprToken* Token);
  bool FindVariable(TKDBExprToken* Token, bool RaiseWhenMissing);
  bool FindParameter(TKDBExprToken* Token, bool RaiseWhenMissing);
  void FindCursor(TKDBExprToken* Token);
  void FindStatement(TKDBExprToken* Token);
  void CreateDynamicParam(TKDBExprToken* Token);
  void ResolveColumnSource(TKDBExprToken* Token);
  void ResolveReferenceChecked(TKDBExprToken* Token, TKDBTokenType ReferenceType, int32_t Flag);
  void CheckCollateClauses(TKDBExprToken* Token);
  // The collation of a resolved COLLATE clause in Token's slot, when there is one.
  void TakeCollation(TKDBExprToken* Token, int32_t Slot);
  void CheckDuplicateSources(TKDBExprToken* Query, TKDBExprToken* Source);
  // The declaration's type goes to the reference (an array element takes the array's type).
  void CopyDeclaredType(TKDBExprToken* Token);

  // --- Queries (kdbexpr_validate_query.cpp) ---
  void ValidateQueryToken(TKDBExprToken* Token);
  void ValidateQuery(TKDBExprToken* Query, int32_t Flag);
  void ValidateFromSources(TKDBExprToken* Query, int32_t Flag);
  void ValidateSelectList(TKDBExprToken* Query);
  void FinishSelectColumn(TKDBExprToken* Query, TKDBExprToken* Column);
  // A WHERE, ON, UPDATE or DELETE condition: validated with the boolean transformation, BOOLEAN
  // required, and NOT pushed down (the result replaces the condition in its slot).
  TKDBExprToken* ValidateCondition(TKDBExprToken* Condition);
  void ValidateConditionList(TKDBExprToken* List);
  TKDBExprToken* ResolveAgainstSelectList(TKDBExprToken* Query, TKDBExprToken* Expr, bool NoReplace,
                                          bool AllowBlob, bool MatchAlias);
  TKDBExprToken* AddHiddenColumn(TKDBExprToken* Query, TKDBExprToken* Expr);
  // The ORDER BY of a set operation's first query: each entry becomes a reference to the visible
  // select column it names by name, alias, position (from 1) or the same expression; anything
  // else raises, since the merged rows hold the visible columns only.
  void ResolveSetOperationOrderBy(TKDBExprToken* Query, TKDBExprToken* OrderBy);
  // The visible select column an ORDER BY entry names by its position (an unsigned integer
  // constant); null when the entry is an expression. A position outside the list raises.
  TKDBExprToken* OrderByPosition(TKDBExprToken* Query, TKDBExprToken* Expr);
  void MakeSelectColumnRef(TKDBExprToken* Expr, TKDBExprToken* SelectColumn, bool AllowBlob);
  bool TokensMatch(const TKDBExprToken* A, const TKDBExprToken* B) const;
  // Resolves the aggregates of Expr (and, InAggregate, its column references and sub-queries)
  // against the select list, adding the partial aggregates of AVG, RUNSUM and STDDEV; walks with
  // a stack of its own. VisitAggregateNode handles one node: True when its operands are walked.
  void ProcessAggregates(TKDBExprToken* Query, TKDBExprToken* Expr, bool InAggregate);
  bool VisitAggregateNode(TKDBExprToken* Query, TKDBExprToken* Expr, bool InAggregate);
  void NameSelectColumn(TKDBExprToken* Query, TKDBExprToken* SelectColumn);
  // Whether the select expressions hold aggregates, and column references outside any
  // aggregate; the FROM and GROUP BY clauses these require are checked here.
  void CheckAggregateSummary(TKDBExprToken* Query, bool& HasAggregate, bool& HasColumnRef);
  void DistributeWhereConditions(TKDBExprToken* Query);
  void DistributeJoinConditions(TKDBExprToken* Query);
  void FoldConditionLists(TKDBExprToken* Query);

  // --- Functions (kdbexpr_validate_funcs.cpp) ---
  void ValidateFunctionRef(TKDBExprToken* Token);
  // Every function with an entry is validated from the rule table (kdbexpr_validate_funcs.cpp):
  // RegisterRuledFunctions enters them in the dispatch table, ValidateByRule applies a rule,
  // CheckArgument one argument check (Types for the rule's own type set), SetRuleResult a result
  // rule and RunFunctionHook the special work a rule names.
  void RegisterRuledFunctions();
  void ValidateByRule(TKDBExprToken* Token);
  void CheckArgument(TKDBExprToken* Argument, TValidateCheck Check, const TKDBTypeSet& Types = {});
  void SetRuleResult(TKDBExprToken* Token, uint8_t Result, int32_t ResultType, int32_t ResultArgument,
                     int32_t LengthArgument);
  void RunFunctionHook(TKDBExprToken* Token, uint8_t Hook);
  void ValidateCastTarget(TKDBExprToken* Token);
  // The routine a function reference lies in when it calls that routine itself; else nil.
  TKDBExprToken* RecursiveRoutineOf(TKDBExprToken* Token);
  void ResolveUDF(TKDBExprToken* Token);
  // Validates the arguments (nil ones skipped), then rejects row values and array references in
  // them: the shape of a function argument, used by the predicates.
  void ValidateArguments(TKDBExprToken* Token, int32_t First, int32_t Count);
  // Checks each argument of a call against the parameters: Routine's own for a recursive call,
  // else the stored function's or procedure's, one at a time from the bound expression.
  void CheckRoutineArguments(TKDBExprToken* Call, TKDBExprToken* Routine, bool Procedures);

  // --- Statements (kdbexpr_validate_stmts.cpp) ---
  void ValidateInsert(TKDBExprToken* Token);
  void ValidateUpdate(TKDBExprToken* Token);
  void ValidateDelete(TKDBExprToken* Token);
  void ValidateCreateAlter(TKDBExprToken* Token);
  void ValidateTableDefinition(TKDBExprToken* Token);
  void ValidateColumnDefinition(TKDBExprToken* Column);
  void ValidateBackup(TKDBExprToken* Token);
  void ValidateCompare(TKDBExprToken* Token);
  void ValidateMigrate(TKDBExprToken* Token);
  void ValidateImportExport(TKDBExprToken* Token);
  void ValidateReset(TKDBExprToken* Token);
  void ValidateSessionStatement(TKDBExprToken* Token);
  void ValidateEnable(TKDBExprToken* Token);
  void ValidateSetDyn(TKDBExprToken* Token);
  // The body of INSERT, UPDATE or DELETE, with its parameter list started and its target table
  // resolved.
  TKDBExprToken* ValidateTargetTable(TKDBExprToken* Statement);
  void ValidateStatementConditions(TKDBExprToken* Body);
  // Option values are read straight from the tree when a statement runs: each must be a
  // constant of its kind. Nil values are absent options; CheckOptionAt with Required reports
  // a missing one.
  enum class TOptionKind { String, Integer, Number, Date, Time };
  void CheckOption(TKDBExprToken* Value, TOptionKind Kind);
  void CheckOptionAt(TKDBExprToken* Statement, int32_t Index, TOptionKind Kind, bool Required = false);
  void CheckNonEmptyText(TKDBExprToken* Value, KStringView Reason);
  // ERROR CODE (at least 10000) and MESSAGE of a NOT NULL or constraint clause.
  void CheckErrorClause(TKDBExprToken* Clause);

  // --- Procedural code (kdbexpr_validate_proc.cpp) ---
  void ValidateRoutine(TKDBExprToken* Routine);
  void ValidateBlock(TKDBExprToken* Block);
  void ValidateBlockEntry(TKDBExprToken* Entry);
  void ValidateDeclarations(TKDBExprToken* Block);
  void ResolveLabel(TKDBExprToken* Control);
  void CheckAssignmentTarget(TKDBExprToken* Target, TKDBExprToken* Value);
  // Every control with an entry is validated from the control rule table
  // (kdbexpr_validate_proc.cpp): RegisterRuledControls enters them in the dispatch table,
  // ValidateByControlRule applies a rule and RunControlHook the special work a rule names.
  void RegisterRuledControls();
  void ValidateByControlRule(TKDBExprToken* Token);
  void RunControlHook(TKDBExprToken* Token, uint8_t Hook);
  void ValidateAssignments(TKDBExprToken* Token);
  void ValidateFetchPosition(TKDBExprToken* Token);
  // The (column name, value or target) pairs in Slot of FETCH, INSERT INTO CURSOR or UPDATE
  // CURSOR (Control says which).
  void ValidateColumnPairs(TKDBExprToken* Token, int32_t Slot, TKDBTokenOperator Control);
  void ValidateCall(TKDBExprToken* Token);

  // The three dispatch tables (kdbexpr_validate_core.cpp).
  void FillTables();

  // What Initialize replaced, given back when that validation ends. Validations nest as deep
  // as hooks compile other expressions (a view naming a view), so this is a stack, and the
  // settings travel with the expression they belong to.
  struct TBinding {
    TKDBCompiledExpr* Expr;  // borrowed
    int32_t RequiredDataType;
    int32_t RequiredSubType;
    bool TransformBooleans;
    TKDBTokenOperator ParamOperator;
    int32_t ParamNum;
    bool AveragePartials;
    bool PermanentSourcesOnly;
  };
  void Unbind();

  std::vector<TBinding> FLastExprs;
  TKDBCompiledExpr* FExpr = nullptr;  // borrowed: being validated
  TValidateMethod FFunctionsTable[LastFunctionOperator - FirstFunctionOperator + 1] = {};
  TValidateMethod FStatementsTable[LastStatementOperator - FirstStatementOperator + 1] = {};
  TValidateMethod FControlsTable[LastControlOperator - FirstControlOperator + 1] = {};
  int32_t FRequiredDataType = 0;
  int32_t FRequiredSubType = 0;
  bool FTransformBooleans = false;
  TKDBTokenOperator FParamOperator = toNONE;
  int32_t FParamNum = 0;
  // While the partial aggregates of an AVG are validated: their SUM takes what AVG takes.
  bool FAveragePartials = false;
  // While a view's query is validated: its sub-queries and derived tables see permanent tables
  // only, as the view's own FROM list does.
  bool FPermanentSourcesOnly = false;
  // Levels of the walks in progress. Nested validations share the call stack, so they go on
  // counting from where the outer one is.
  int32_t FNestingDepth = 0;
};

}  // namespace kdb
