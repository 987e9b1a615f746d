// The expression evaluator: turns a validated, typed token tree into typed values. Every token
// carries its own result in its Value; evaluating a token evaluates the operands it needs and
// then writes its Value, so the tree and its values are the whole state and the evaluator keeps
// none per tree. The base class computes everything that depends on values alone (operators,
// predicates, built-in scalar functions); what needs a session, a cursor, a sub-query or a
// routine is a virtual hook that does nothing here and that the local engine overrides.
//
// Calling order per tree: Initialize once, then any number of Evaluate calls (one per row, loop
// iteration or execution), then Reset before the tree is freed or recompiled. Values live from
// their first EnsureValue until Reset and keep state between evaluations (the sorted IN list,
// the running total of RUNSUM).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_token.h"

namespace kdb {

class TKDBCompiledExpr;

// The value of a CAST token with a declared length: varying text is held to that length (and,
// as every evaluator value, cut to it silently).
class TKDBCastContainedValue : public TKDBContainedValue {
 public:
  explicit TKDBCastContainedValue(int32_t CharacterSetToUse) : TKDBContainedValue(CharacterSetToUse, true) {}
};

// A list of values owned elsewhere: the elements of an IN list, by reference.
class TKDBInValues : public TKDBValues {
 public:
  explicit TKDBInValues(int32_t CharacterSetToUse) : TKDBValues(CharacterSetToUse, false) {}
};

// The value of an IN token whose list holds only constants and dynamic parameters. The IN
// handler fills the list on first use with the non-null element values (by reference), sorts it
// once under the tested operand's collation and then binary-searches it for every evaluation.
//
// The list is rebuilt when it is empty, and when a dynamic parameter of the list has changed
// since it was built (another value object, or other contents): a prepared statement may run
// again with new parameter values, and a stale sorted list would answer wrongly.
class TKDBInContainedValue : public TKDBContainedValue {
 public:
  // Token (borrowed) is the IN token whose value this is.
  TKDBInContainedValue(int32_t CharacterSetToUse, TKDBExprToken* Token);
  ~TKDBInContainedValue() override;

  TKDBExprToken* ReadToken() const { return FToken; }
  int32_t ReadNumValues() const { return FValues->ReadCount(); }
  // ValueToAdd is borrowed: an element token's value, alive until Reset frees the tree's values.
  void AddValue(TKDBValue* ValueToAdd);
  // Ascending under the collation of the IN token's tested operand.
  void SortValues();
  // Binary search under the same collation, whole values compared.
  bool FindValue(TKDBValue& Value);
  // Forgets the list and the remembered parameters.
  void ClearValues();

  // Remembers a dynamic parameter element with a copy of its current value.
  void RememberParameter(TKDBExprToken* ParamToken);
  // Any remembered parameter now has another value object or other contents.
  bool ParametersChanged();
  // The remembered parameter tokens (borrowed), for the handler to evaluate before it asks.
  const std::vector<TKDBExprToken*>& ReadParameterTokens() const { return FParamTokens; }

 private:
  int32_t ListCollation() const;

  TKDBExprToken* FToken;  // borrowed
  std::unique_ptr<TKDBInValues> FValues;
  std::vector<TKDBExprToken*> FParamTokens;                       // borrowed
  std::vector<TKDBValue*> FParamValues;                           // borrowed, as seen at build time
  std::vector<std::unique_ptr<TKDBContainedValue>> FParamCopies;  // owned snapshots
};

// The value of a row value token (a, b, ...): null only when every element is null (set by the
// evaluator), AnyNull when some element is, and compared element by element with another row
// value, each element under its own token's collation.
class TKDBRowContainedValue : public TKDBContainedValue {
 public:
  // Token (borrowed) is the ttROWVALUE token whose value this is.
  TKDBRowContainedValue(int32_t CharacterSetToUse, TKDBExprToken* Token);

  TKDBExprToken* ReadToken() const { return FToken; }
  bool ReadAnyNull() override;
  // Against another row value of this class: the first element pair that differs decides (a row
  // with fewer elements sorts first when all common ones are equal); against anything else the
  // base rule.
  int32_t Compare(TKDBValue& ValueToCompare, int32_t PartialLength, bool CaseInsensitive,
                  int32_t CompareCollation) override;

 private:
  TKDBExprToken* FToken;  // borrowed
};

// The evaluator. One per session (the local engine's descendant), used by one thread at a time.
//
// Dispatch (EvaluateToken): EnsureValue, then by kind: ttBINARY and ttUNARY through the
// operator table (toADD..toSUBINTERVAL), ttEXTBINARY through the predicate table
// (toBETWEEN..toNOTLIKE), ttFUNCREF through the function table (toABORTED..toUPPER), ttQUERY,
// ttROWVALUE and ttTABLEREF through their hooks; any other kind only gets its value. Table
// entries of aggregates and session functions call the virtual hooks below, so a descendant's
// override is what runs. A node no handler computes (toCASEOPTION, toCASERESULT, toEXTRACT,
// toTRIM, or an operator outside its kind's group) raises EInvalidOperation: a validated tree
// never holds one.
//
// Handlers rely on the types the validator gave every token and do not check operand types
// again. Failures come through the values (error 1011 on conversion, range and truncation),
// except for the platform's floating-point errors of the functions that do not give null, and
// the format errors (1400) of CAST.
class TKDBExprEvaluator : public TKDBBaseObject {
 public:
  explicit TKDBExprEvaluator(int32_t CharacterSetToUse);
  TKDBExprEvaluator(const TKDBExprEvaluator&) = delete;
  TKDBExprEvaluator& operator=(const TKDBExprEvaluator&) = delete;

  // 0 ANSI or 1 Unicode: the character set of every value the evaluator creates.
  int32_t ReadCharacterSet() const { return FCharacterSet; }

  // Nil-safe: prepares every token of the tree (children before parents).
  void Initialize(TKDBExprToken* Token);
  // Evaluates one token, not nil-safe; handlers call it for the operands they need. Chains of
  // operators of any length (AND/OR trees of any shape, left-deep chains of other binary
  // operators) are evaluated without recursing once per link.
  void EvaluateToken(TKDBExprToken* Token);
  // Nil-safe: frees every value of the tree.
  void Reset(TKDBExprToken* Token);

  // Evaluates Operand (which must not be nil) and answers its value (borrowed, owned by the
  // token). Raises EInvalidOperation for a nil operand or one left without a value.
  TKDBValue& EvaluateOperand(TKDBExprToken* Operand);

  // The condition whose optimiser's order the operands of its AND nodes are evaluated in
  // (borrowed from whoever installed it, for as long as it stays installed); null: every node
  // in the tree's own order. A node the condition did not arrange is in the tree's order too.
  const TKDBCompiledExpr* ReadArrangedBy() const { return FArrangedBy; }
  void WriteArrangedBy(const TKDBCompiledExpr* Value) { FArrangedBy = Value; }

  // ---- Virtual operations, in slot order ----

  // A new value for Token (the caller owns it): a cast value for a CAST with a length, an IN
  // list value for an IN over constants and dynamic parameters, a row value for a row value,
  // else a plain contained value. Truncation errors are switched off in every case.
  virtual std::unique_ptr<TKDBValue> CreateContainedValue(TKDBExprToken* Token);
  // Gives a token without a Value one typed from the token; a constant is filled from its
  // literal text once (a bad literal raises 1011), every other token stays null. Descendants
  // bind tokens that refer to something outside the tree and fall back to this for the rest.
  // A token that has a Value is left as it is, so evaluation asks only for tokens without one.
  virtual void EnsureValue(TKDBExprToken* Token);
  // Evaluates every element; the row is null only when every element is.
  virtual void EvaluateRowValue(TKDBExprToken* Token);
  // Hooks the base leaves empty: each override writes its token's Value.
  virtual void EvaluateQuery(TKDBExprToken* Token);
  virtual void EvaluateTableRef(TKDBExprToken* Token);
  virtual void EvaluateUDF(TKDBExprToken* Token);
  virtual void EvaluateCount(TKDBExprToken* Token);
  virtual void EvaluateList(TKDBExprToken* Token);
  virtual void EvaluateMax(TKDBExprToken* Token);
  virtual void EvaluateMin(TKDBExprToken* Token);
  virtual void EvaluateSum(TKDBExprToken* Token);
  virtual void EvaluateSumSquare(TKDBExprToken* Token);
  // ValueToken IN (QueryToken): sets InToken's Value to True or False (or null).
  virtual void EvaluateInQuery(TKDBExprToken* ValueToken, int32_t PartialLength, TKDBExprToken* QueryToken,
                               TKDBExprToken* InToken);
  virtual void EvaluateExists(TKDBExprToken* QueryToken, TKDBExprToken* Token);
  // Text-index search: every word must occur, or any word suffices; sets Token's Value.
  virtual void EvaluateContains(TKDBExprToken* ColumnToken, TKDBExprToken* SearchToken, TKDBExprToken* Token);
  virtual void EvaluateContainsAny(TKDBExprToken* ColumnToken, TKDBExprToken* SearchToken,
                                   TKDBExprToken* Token);
  virtual void EvaluateErrorFunction(TKDBExprToken* Token);
  // False here: nothing runs that could be aborted.
  virtual void EvaluateAborted(TKDBExprToken* Token);
  virtual void EvaluateCursorFunction(TKDBExprToken* Token);
  virtual void EvaluateStatementFunction(TKDBExprToken* Token);
  virtual void EvaluateCardinality(TKDBExprToken* Token);
  virtual void EvaluateCurrentComputer(TKDBExprToken* Token);
  virtual void EvaluateCurrentDatabase(TKDBExprToken* Token);
  virtual void EvaluateCurrentSessionID(TKDBExprToken* Token);
  virtual void EvaluateCurrentUser(TKDBExprToken* Token);
  virtual void EvaluateCurrentVersion(TKDBExprToken* Token);
  virtual void EvaluateInTransaction(TKDBExprToken* Token);
  virtual void EvaluateLastIdentity(TKDBExprToken* Token);
  virtual void EvaluateLoadingUpdates(TKDBExprToken* Token);
  virtual void EvaluateOperation(TKDBExprToken* Token);
  // Calls EvaluateStatementFunction here.
  virtual void EvaluateStatementResult(TKDBExprToken* Token);
  // Per-token preparation at Initialize; nothing here.
  virtual void PrepareToken(TKDBExprToken* Token);
  // The walks of Initialize and Reset over Token's subtree: left operand, right operand, each
  // non-nil argument in order, then the token itself. They keep their own stack, so a tree of
  // any depth is safe.
  virtual void InitializeToken(TKDBExprToken* Token);
  virtual void ResetToken(TKDBExprToken* Token);
  // Frees Token's Value and leaves it nil.
  virtual void FreeTokenValue(TKDBExprToken* Token);
  // Nil-safe EvaluateToken.
  virtual void Evaluate(TKDBExprToken* Token);

 private:
  // A left-deep chain of binary operators (a + b + c + ..., as long as the text makes it) is
  // evaluated from its innermost node outwards instead of by recursion; FEvaluatedOperand is the
  // left operand just evaluated for the next node's handler, which EvaluateOperand then answers
  // without evaluating it again.
  void EvaluateChain(TKDBExprToken* Token);
  // EnsureValue, then the handler of the token's kind and operator.
  void EvaluateNode(TKDBExprToken* Token);

  int32_t FCharacterSet;
  TKDBExprToken* FEvaluatedOperand = nullptr;
  const TKDBCompiledExpr* FArrangedBy = nullptr;  // borrowed
};

// Installs a condition's order of AND operands (ArrangedBy, borrowed for the scope; null: the
// tree's) for a scope, and puts back the one before at its end.
class TKDBArrangedScope {
 public:
  TKDBArrangedScope(TKDBExprEvaluator& Evaluator, const TKDBCompiledExpr* ArrangedBy)
      : FEvaluator(Evaluator), FPrevious(Evaluator.ReadArrangedBy()) {
    Evaluator.WriteArrangedBy(ArrangedBy);
  }
  ~TKDBArrangedScope() { FEvaluator.WriteArrangedBy(FPrevious); }
  TKDBArrangedScope(const TKDBArrangedScope&) = delete;
  TKDBArrangedScope& operator=(const TKDBArrangedScope&) = delete;

 private:
  TKDBExprEvaluator& FEvaluator;
  const TKDBCompiledExpr* FPrevious;  // borrowed
};

}  // namespace kdb
