// Run-time values of procedural SQL, parameters, arrays, rows, column references and aggregates.
// The local evaluator gives each such token one of these once, and the token owns it. Contained
// values own their data; reference values own nothing and find the value they forward to anew on
// every access, so a reference never outlives a stale pointer: it holds only tokens. A column
// reference alone keeps the source value it resolved, and uses it only while the source token
// still holds that very value.
//
// Every value failure here is error 1011 naming the object ("variable", "array", "row").
// A reference whose target does not exist yet (a cursor's row, a result row outside a query)
// raises 900 "This operation is not supported" with the token's position instead of reading
// through a null.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbparam.h"
#include "engine/base/kdbrow.h"
#include "engine/base/kdbvalue.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/sql/kdbexpr_token.h"

namespace kdb {

class TKDBCursorValue;

// Sets the value classes below in an evaluator's tables, each for the token kinds (and the
// aggregate function operators) it serves.
void AddLocalValues(TKDBEvaluatorTables& Tables);

// ---- Parameters ---------------------------------------------------------------------------

// The owned value of a routine parameter (ttPARAM): named and typed after its token, with the
// direction its operator gives (toINPUT 1, toOUTPUT 2, toINPUTOUTPUT 3, toRESULT 4, else 0).
class TKDBRoutineParamValue : public TKDBParamValue {
 public:
  // Token is borrowed and owns this value.
  TKDBRoutineParamValue(int32_t CharacterSetToUse, TKDBExprToken* Token);
  TKDBExprToken* ReadToken() const { return FToken; }

 private:
  TKDBExprToken* FToken;  // borrowed
};

// The owned value of a dynamic parameter declaration (ttDYNPARAM); as a routine parameter.
class TKDBDynamicParamValue : public TKDBParamValue {
 public:
  // Token is borrowed and owns this value.
  TKDBDynamicParamValue(int32_t CharacterSetToUse, TKDBExprToken* Token);
  TKDBExprToken* ReadToken() const { return FToken; }

 private:
  TKDBExprToken* FToken;  // borrowed
};

// ---- The common base of the references -------------------------------------------------------

// A reference bound to its token and the evaluator that runs it. Both are borrowed: the token
// owns the value, and the evaluator outlives every prepared tree it binds.
class TKDBTokenReferenceValue : public TKDBReferenceValue {
 public:
  TKDBTokenReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                          TKDBExprToken* Token);
  TKDBExprToken* ReadToken() const { return FToken; }
  TKDBLocalExprEvaluator* ReadEvaluator() const { return FEvaluator; }

 protected:
  // The value of the token's source token; null when either is missing.
  TKDBValue* SourceValue() const;
  // Data type, subtype and scale of From, then Collation.
  void TakeTypeFrom(const TKDBValue& From, int32_t Collation);
  void TakeTypeFrom(const TKDBExprToken& From, int32_t Collation);
  // Takes the type from the source token (or its value when the token has none typed yet) and
  // the collation from the source token (CollationFromSource) or from this token.
  void TakeTypeFromSource(bool CollationFromSource);
  // A parameter reference: the type of the parameter's value (of its token while it has none)
  // and the collation of this token.
  void TakeTypeFromParam();
  // Error 900 at the token's line and column: what it refers to cannot be reached here.
  [[noreturn]] void RaiseNotSupported() const;

  TKDBLocalExprEvaluator* FEvaluator;  // borrowed
  TKDBExprToken* FToken;               // borrowed
};

// A reference to a routine parameter (ttPARAMREF).
class TKDBRoutineParamReferenceValue : public TKDBTokenReferenceValue {
 public:
  TKDBRoutineParamReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                 TKDBExprToken* Token);
  TKDBValue* GetReferencedValue() override { return SourceValue(); }
  // The referenced parameter's direction; 0 when it is no parameter.
  int32_t ReadParamType();
};

// A reference to a dynamic parameter (ttDYNPARAMREF).
class TKDBDynamicParamReferenceValue : public TKDBTokenReferenceValue {
 public:
  TKDBDynamicParamReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                 TKDBExprToken* Token);
  TKDBValue* GetReferencedValue() override { return SourceValue(); }
  int32_t ReadParamType();
  // Data type, subtype and scale again from the referenced value, after parameters were bound.
  void UpdateTypeInformation();
};

// ---- Variables and arrays -----------------------------------------------------------------

// A variable (ttVARIABLE), and every element of an array: typed after its token, held to its
// defined length, and its failures name it ("variable" and the token's name).
class TKDBVariableValue : public TKDBContainedValue {
 public:
  // Token is borrowed: the variable's token, or the array's for an element.
  TKDBVariableValue(int32_t CharacterSetToUse, TKDBExprToken* Token);
  TKDBExprToken* ReadToken() const { return FToken; }

  [[noreturn]] void RaiseTruncationError(const KString& Text, bool IncludeValue) override;
  [[noreturn]] void RaiseOutOfRangeError(const KString& Text, bool IncludeValue) override;
  [[noreturn]] void RaiseConversionError(const KString& Text, bool IncludeValue) override;

 private:
  TKDBExprToken* FToken;  // borrowed
};

// The elements of one array: Count is the declared maximum cardinality, and an element exists
// (is not null in the list) only once it was used.
class TKDBArrayValues : public TKDBValues {
 public:
  // Token (borrowed) is the array's token, which types every element.
  TKDBArrayValues(int32_t CharacterSetToUse, TKDBExprToken* Token, int32_t MaximumCardinality);

  // A new element typed after the array's token; the list owns it once stored.
  TKDBValue* CreateValue(int32_t Index) override;
  // Also sizes the capacity to Value, so every position below Count may hold an element.
  void SetCount(int32_t Value) override;

 private:
  TKDBExprToken* FToken;  // borrowed
};

// An array variable (ttARRAY). Its elements are 1-based; the value itself holds no data.
class TKDBArrayValuesValue : public TKDBContainedValue, public TKDBCardinalityValue {
 public:
  // The largest declared size: the element list reserves a slot per position.
  static constexpr int32_t MaximumArrayCardinality = 16777216;

  // Token (borrowed) is the declared array name; its declaration's size argument gives the
  // maximum cardinality (a size below 0 or above MaximumArrayCardinality raises 1011).
  TKDBArrayValuesValue(int32_t CharacterSetToUse, TKDBExprToken* Token);
  TKDBExprToken* ReadToken() const { return FToken; }
  TKDBArrayValues& ReadArrayValues() const { return *FArrayValues; }

  // Element Index (1..Count), created on first access; borrowed, owned by the array. Any other
  // index raises 1011.
  TKDBValue* GetValue(int32_t Index);
  // The position of the last element that exists; 0 when none does.
  int32_t ReadCardinality() override;
  TKDBValues* ReadElements() override { return FArrayValues.get(); }
  [[noreturn]] virtual void IndexError(int32_t Index);

  // From another array (or a reference to one): its Count, and each element it has; elements
  // it lacks stay as they are. From anything else: every element takes that value.
  void Assign(TKDBValue& FromValue) override;

 private:
  TKDBExprToken* FToken;  // borrowed
  std::unique_ptr<TKDBArrayValues> FArrayValues;
};

// A reference to a whole array (ttARRAYREF).
class TKDBArrayValuesReferenceValue : public TKDBTokenReferenceValue, public TKDBCardinalityValue {
 public:
  TKDBArrayValuesReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                TKDBExprToken* Token);
  TKDBValue* GetReferencedValue() override { return SourceValue(); }
  // Borrowed; null when the source is no array.
  TKDBArrayValuesValue* ReadArray();
  int32_t ReadCardinality() override;
  TKDBValues* ReadElements() override;
  // Assigning to the reference assigns to the whole array it names.
  void Assign(TKDBValue& FromValue) override;
};

// One element of an array (ttARRAYELEMENTREF): the subscript is evaluated on every access.
class TKDBArrayElementReferenceValue : public TKDBTokenReferenceValue {
 public:
  TKDBArrayElementReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                 TKDBExprToken* Token);
  TKDBExprToken* ReadIndexToken() const { return FIndexToken; }
  TKDBValue* GetReferencedValue() override;

 private:
  TKDBExprToken* FIndexToken;  // borrowed: the subscript expression
};

// A reference to a variable (ttVARIABLEREF).
class TKDBVariableReferenceValue : public TKDBTokenReferenceValue {
 public:
  TKDBVariableReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                             TKDBExprToken* Token);
  TKDBValue* GetReferencedValue() override { return SourceValue(); }
};

// A reference to a declared cursor's value (ttCURSORREF).
class TKDBCursorReferenceValue : public TKDBTokenReferenceValue {
 public:
  TKDBCursorReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                           TKDBExprToken* Token);
  TKDBValue* GetReferencedValue() override { return SourceValue(); }
};

// A reference to a declared statement's value (ttSTATEMENTREF).
class TKDBStatementReferenceValue : public TKDBTokenReferenceValue {
 public:
  TKDBStatementReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                              TKDBExprToken* Token);
  TKDBValue* GetReferencedValue() override { return SourceValue(); }
};

// ---- Rows ---------------------------------------------------------------------------------

// A whole row (ttROWVARIABLE: a trigger's OldRow and NewRow). It is no scalar: reading it as one
// fails. Its row is set by whoever runs the operation, and is null when that operation supplies
// none.
class TKDBRowVariableValue : public TKDBReferenceValue, public TKDBRowBindableValue {
 public:
  // Token is borrowed and owns this value.
  TKDBRowVariableValue(int32_t CharacterSetToUse, TKDBExprToken* Token);
  TKDBExprToken* ReadToken() const { return FToken; }
  TKDBValue* GetReferencedValue() override { return nullptr; }
  // Borrowed from the operation that set it.
  TKDBRowValues* ReadRowValues() const { return FRowValues; }
  void WriteRowValues(TKDBRowValues* Value) { FRowValues = Value; }
  void BindRow(TKDBRowValues* Row) override { FRowValues = Row; }

 private:
  TKDBExprToken* FToken;                // borrowed
  TKDBRowValues* FRowValues = nullptr;  // borrowed
};

// A row constructor (ttROWVALUE): its elements are the argument tokens' values.
class TKDBRowValueValue : public TKDBContainedValue {
 public:
  // Token is borrowed and owns this value.
  TKDBRowValueValue(int32_t CharacterSetToUse, TKDBExprToken* Token);
  TKDBExprToken* ReadToken() const { return FToken; }

  // True when any element is null (or has no value yet).
  bool ReadAnyNull() override;
  // Clears every element but the constants.
  void Clear() override;
  // From another row value: element i takes the other row's element i, over this row's elements
  // that the other row has. From anything else nothing changes.
  void Assign(TKDBValue& FromValue) override;
  // With another row value: element by element over this row's elements (the row token's partial
  // length, each element token's collation), the first difference decides; an element the other
  // row lacks makes this row the greater. Any other value, or a row without elements: -1.
  int32_t Compare(TKDBValue& ValueToCompare, int32_t PartialLength, bool CaseInsensitive,
                  int32_t CompareCollation) override;

 private:
  TKDBExprToken* FToken;  // borrowed
};

// A column of the row being processed, of a source cursor's row or of a row variable
// (ttCOLUMNREF, ttLINKEDCOLUMNREF, ttROWCOLUMNREF).
//
// A FROM source's column is bound once to its source's cursor value: a read is then the active
// row's value at the column's position, with no look-up of the source. The binding is made again
// whenever the source token holds another value than the one bound (a statement run again, a
// routine called recursively).
//
// While Assign runs (or a THold lives), the column it first resolves is the one every later read
// and write of that copy goes to: states idle (FAssigning false, FAssignTarget null) ->
// assigning, unresolved (FAssigning true) -> assigning, resolved (FAssignTarget set) -> idle
// again on every way out.
class TKDBColumnReferenceValue final : public TKDBTokenReferenceValue {
 public:
  TKDBColumnReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                           TKDBExprToken* Token);
  TKDBValue* GetReferencedValue() override;
  // The reference's own copy (its type, scale, null handling and errors), with the column
  // resolved once rather than at each of the copy's steps.
  void Assign(TKDBValue& FromValue) override;
  // Error 1011: the row SourceName stands for is not supplied by the running operation.
  [[noreturn]] virtual void RowReferenceError(const KString& SourceName);

  // What GetReferencedValue answered for a FROM source's column, with what it went by: for a
  // caller that writes the same column row after row and asks Reaches rather than resolving
  // again. Value is null where the reference resolved otherwise (a row variable's column, the
  // row a filter evaluates, a running Assign's target).
  struct TResolution {
    TKDBValue* Value = nullptr;         // borrowed: the source's active row's value
    const TKDBValue* Source = nullptr;  // compared only: the source token's value then
    int32_t Position = 0;
    uint64_t RowStamp = 0;  // the source's then
  };
  TResolution Resolve();
  // True when GetReferencedValue would answer Resolution.Value now: the same source value,
  // column and active row, and nothing else in the way. False tells nothing; the caller then
  // takes the reference's own way.
  bool Reaches(const TResolution& Resolution) const;
  // What GetReferencedValue answers under a context that evaluates no row, whatever context is
  // installed: what a running hold resolved, else the bound FROM source's active row's column,
  // with the same failures. For a column of a source only (ttCOLUMNREF or ttLINKEDCOLUMNREF):
  // a row variable's column names the context's operation in its error.
  TKDBValue* SourceColumn() { return FAssignTarget != nullptr ? FAssignTarget : BoundSourceColumn(); }

  // For its life, every read of Value goes to the column the first read resolved, as during the
  // reference's own Assign: for a stretch in which neither the row of the column's source nor
  // the evaluator's context changes (a seek that reads its key value more than once). Still
  // resolved at the first read, so a failure is the one that read always raised. Holds nest.
  class THold {
   public:
    // Value is borrowed and outlives the hold; null holds nothing. Resolved, when not null, is
    // what the first read would resolve (SourceColumn's answer), taken as that read's.
    explicit THold(TKDBColumnReferenceValue* Value, TKDBValue* Resolved = nullptr)
        : FValue(Value),
          FAssigning(Value != nullptr && Value->FAssigning),
          FTarget(Value != nullptr ? Value->FAssignTarget : nullptr) {
      if (FValue == nullptr) return;
      FValue->FAssigning = true;
      if (Resolved != nullptr) FValue->FAssignTarget = Resolved;
    }
    ~THold() {
      if (FValue == nullptr) return;
      FValue->FAssigning = FAssigning;
      FValue->FAssignTarget = FTarget;
    }
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

   private:
    TKDBColumnReferenceValue* FValue;  // borrowed
    bool FAssigning;
    TKDBValue* FTarget;  // borrowed: what an enclosing hold resolved
  };

 private:
  // The column the reference stands for now, looked up.
  TKDBValue* ResolveColumn();
  // The bound FROM source's active row's column (the source bound anew when its token holds
  // another value); error when the token's source is no opened cursor value.
  TKDBValue* BoundSourceColumn();
  // Whether ResolveColumn goes to the bound FROM source now.
  bool ThroughBoundSource() const;
  TKDBValue* RowVariableColumn();

  const bool FRowColumn;  // ttROWCOLUMNREF: a row variable's column (a token never changes that)
  // The source token's value when last bound: compared by identity only, never read through.
  const TKDBValue* FBoundValue = nullptr;
  // FBoundValue as a FROM source's value (borrowed); null when it is none.
  TKDBCursorValue* FBoundSource = nullptr;
  bool FAssigning = false;  // an Assign or a hold is running
  // Borrowed: the column the running Assign (or hold) resolved first; null outside one.
  TKDBValue* FAssignTarget = nullptr;
};

// A column of the result row being built (ttSELECTCOLUMNREF).
class TKDBSelectColumnReferenceValue : public TKDBTokenReferenceValue {
 public:
  TKDBSelectColumnReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                 TKDBExprToken* Token);
  TKDBValue* GetReferencedValue() override;
};

// ---- Aggregates ---------------------------------------------------------------------------

// The values one aggregate has seen in one group, kept sorted (nulls first), for DISTINCT and
// ORDERED aggregates.
// Invariant: FValues[0..NumValues) ascend by each stored value's own Compare (its collation,
// case-sensitive); FValuesCapacity is a multiple of 256 at least NumValues.
class TKDBAggregateValues : public TKDBBaseObject {
 public:
  explicit TKDBAggregateValues(int32_t CharacterSetToUse);
  ~TKDBAggregateValues() override;
  TKDBAggregateValues(const TKDBAggregateValues&) = delete;
  TKDBAggregateValues& operator=(const TKDBAggregateValues&) = delete;

  int32_t ReadNumValues() const { return static_cast<int32_t>(FValues.size()); }
  // Borrowed; Index 0..NumValues-1.
  TKDBValue* ReadValues(int32_t Index) const { return FValues.at(static_cast<size_t>(Index)).get(); }

  // Stores a copy of ValueToAdd unless Distinct and an equal value is stored. True when no
  // equal value was stored before.
  bool AddValue(TKDBValue& ValueToAdd, bool Distinct);
  // The stored values' texts in order, joined by Delimiter; empty for no values.
  KString GetValuesAsString(const KString& Delimiter);
  void FreeValues();
  // Binary search: True with Index at an equal value, else False with Index where Value would go.
  bool FindValue(TKDBValue& Value, int32_t& Index);
  // Value (owned from now on) at Index; later values move up.
  void InsertValue(int32_t Index, std::unique_ptr<TKDBContainedValue> Value);
  // Room for one more value, grown in steps of 256.
  void CheckCapacity();

 private:
  int32_t FCharacterSet;
  std::vector<std::unique_ptr<TKDBContainedValue>> FValues;
  int32_t FValuesCapacity = 0;
};

// An aggregate function's column in the result row (ttFUNCREF of AVG, COUNT, LIST, MAX, MIN,
// STDDEV, SUM, SUMSQUARE), with one value set per result row, i.e. per group. Final: the
// aggregate hook tells it by its exact type for every row it takes in.
class TKDBAggregateFunctionReferenceValue final : public TKDBTokenReferenceValue {
 public:
  TKDBAggregateFunctionReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                      TKDBExprToken* Token);
  ~TKDBAggregateFunctionReferenceValue() override;

  // The result row's value at the aggregate's column (the parent token's position + 1).
  TKDBValue* GetReferencedValue() override;
  // The current group's set (borrowed, owned by this value), created on first use.
  TKDBAggregateValues* GetAggregateValues();
  // A null running value with a non-empty set means a new group began on that row: the set is
  // emptied first.
  bool AddValue(TKDBValue& ValueToAdd, bool Distinct);
  KString GetValuesAsString(const KString& Delimiter);
  // Forgets every row's set: a result built again numbers its rows from 1 again, and a group
  // must not meet the values an earlier build's group of that number saw.
  void ClearValueSets() { FRowValues = std::make_unique<TKDBSparseBitmap>(true, true, 0); }

 private:
  // The current result row's number; a row not stored yet gets the row file's count + 1.
  int32_t ResultRowNumber();
  TKDBRowValues& ResultRow();

  std::unique_ptr<TKDBSparseBitmap> FRowValues;  // owns one TKDBAggregateValues per result row
};

// The plain aggregates of a grouping whose groups are held in memory, kept as numbers per group
// while the rows go by and written into each group's result row once, when the group is written:
// COUNT, and SUM, MIN and MAX of integer items (SUM of FLOAT items too), without DISTINCT, each
// the whole select item, in a result column of the aggregate's own type. Each row is taken in as
// the aggregate hook takes it (the same reads of the argument, the same range checks and error
// texts, raised at the same row, the running value first put where the hook keeps it, since an
// error shows it); any other aggregate keeps accumulating in the result row.
//
// Invariants: a group's numbers are those of the rows taken in for it since it was added; a
// number not touched yet leaves its column as the group's row holds it (Null).
class TKDBPlainAggregates {
 public:
  // One item of the build's row columns, as the grouping hands it over.
  struct TItem {
    int32_t Position;     // in the result row
    TKDBExprToken* Expr;  // borrowed from the tree
    bool Aggregate;
  };
  // Items: the row columns in their order; Values: result row values of the result table (their
  // column types decide which aggregates are plain).
  TKDBPlainAggregates(const std::vector<TItem>& Items, TKDBRowValues& Values);
  TKDBPlainAggregates(const TKDBPlainAggregates&) = delete;
  TKDBPlainAggregates& operator=(const TKDBPlainAggregates&) = delete;

  bool ReadAny() const { return FPlainCount > 0; }
  // Whether row column Index is kept here.
  bool Keeps(size_t Index) const { return FSlotOf[Index] >= 0; }
  // A new group, numbered from 0 in the order added.
  void AddGroup();
  // Takes the evaluator's current row into Group's number of row column Index (one Keeps).
  void Take(TKDBLocalExprEvaluator& Evaluator, size_t Index, int32_t Group);
  // Writes Group's numbers into Values, bound to the group's row.
  void Write(int32_t Group, TKDBRowValues& Values);

 private:
  enum TKind : uint8_t { pkCountStar, pkCount, pkSum, pkMin, pkMax };
  struct TPlain {
    int32_t Position;
    TKDBExprToken* Token;     // borrowed: the aggregate
    TKDBValue* Running;       // borrowed: the token's value, which names the column in errors
    TKind Kind;
    int32_t Type;             // the aggregate's data type
  };
  struct TNumber {
    int64_t Integer = 0;
    double Float = 0;
    bool Touched = false;
  };
  static void WriteNumber(const TPlain& Plain, const TNumber& Number, TKDBValue& Column);
  // Puts the group's number where the hook keeps it (the result row the evaluator's context
  // points at), before an error that shows the running value.
  static void Publish(const TPlain& Plain, const TNumber& Number);

  std::vector<int32_t> FSlotOf;  // per row column: its plain slot, or -1
  std::vector<TPlain> FPlain;
  size_t FPlainCount = 0;
  std::vector<TNumber> FNumbers;  // group x slot
};

// The running total of RUNSUM (ttFUNCREF), typed after its token. It is Null before every run
// of its statement: a result built again does not add onto the last run's total.
class TKDBRunningSumValue final : public TKDBContainedValue, public TKDBExecutionTokenValue {
 public:
  // Token is borrowed: the RUNSUM call, which owns this value.
  TKDBRunningSumValue(int32_t CharacterSetToUse, TKDBExprToken* Token);
  void InitializeForExecution() override { Clear(); }
  void ResetForExecution() override { Clear(); }
};

}  // namespace kdb
