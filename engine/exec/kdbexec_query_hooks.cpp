// The query layer's entry points: the value classes of FROM sources and nested queries, and
// the execution services' queries (FROM sources, sub-queries, IN and EXISTS over a sub-query,
// and the aggregates COUNT, LIST, MAX, MIN, SUM and SUMSQUARE), statement executors, result-table
// managers and the filling of a table from a query.
// Aggregates accumulate into the result row the running build points the context at, or, for a
// grouping held in memory, as plain numbers per group (TKDBPlainAggregates) under the same rules;
// a sum that leaves its type's range is error 1011, never a wrapped number.
#include <limits>
#include <vector>
#include <typeinfo>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_dml.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/exec/kdbexec_view.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_statement.h"

namespace kdb {

namespace {

// ---- Values -------------------------------------------------------------------------------------

std::unique_ptr<TKDBValue> MakeCursorValue(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return std::make_unique<TKDBCursorValue>(&Evaluator, Evaluator.ReadCharacterSet(), Token);
}

std::unique_ptr<TKDBValue> MakeQueryValue(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* marker = Token->ReadArgument(QuerySetOperationSlot);
  if (marker != nullptr && marker->ReadTokenOperator() != toNONE)
    return std::make_unique<TKDBQueryManagerValue>(&Evaluator, Evaluator.ReadCharacterSet(), Token);
  return std::make_unique<TKDBQueryValue>(&Evaluator, Evaluator.ReadCharacterSet(), Token);
}

// ---- Hooks ----------------------------------------------------------------------------------------

void EvaluateQueryHook(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  (void)Evaluator;
  auto* value = dynamic_cast<TKDBQueryManagerValue*>(Token->ReadValue());
  if (value == nullptr) RaiseStatementNotSupported(Token);
  value->Execute();
}

void EvaluateTableRefHook(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  (void)Evaluator;
  auto* value = dynamic_cast<TKDBCursorValue*>(Token->ReadValue());
  if (value == nullptr) RaiseStatementNotSupported(Token);
  value->Open();
}

void EvaluateInQueryHook(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* ValueToken, int32_t PartialLength,
                         TKDBExprToken* QueryToken, TKDBExprToken* InToken) {
  (void)Evaluator;
  auto* value = dynamic_cast<TKDBQueryValue*>(QueryToken->ReadValue());
  if (value == nullptr) RaiseStatementNotSupported(QueryToken);
  InToken->ReadValue()->WriteAsBoolean(value->Contains(ValueToken, PartialLength));
}

void EvaluateExistsHook(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken, TKDBExprToken* Token) {
  (void)Evaluator;
  auto* value = dynamic_cast<TKDBQueryValue*>(QueryToken->ReadValue());
  if (value == nullptr) RaiseStatementNotSupported(QueryToken);
  Token->ReadValue()->WriteAsBoolean(value->ReadResultCursor() != nullptr &&
                                     value->ReadResultCursor()->ReadRowCount() > 0);
}

// ---- Aggregates -----------------------------------------------------------------------------------

[[noreturn]] void RaiseSumOutOfRange(TKDBValue& Running, const KString& Text) {
  Running.RaiseOutOfRangeError(Text, true);
  throw EKDBException(1011, Text);  // not reached: the value raises
}

// The value that holds Value's data, for a number Value reads and writes just as its holder does
// (the same integer or float type), and whose writes of a sum checked here cannot fail (a
// failure would name the holder's column): an aggregate's running value and its argument are
// references, and each access through one finds the referenced value anew. Otherwise Value.
TKDBValue& SameFormHolder(TKDBValue& Value) {
  const int32_t type = Value.ReadDataType();
  if (type != DataTypeSmallInt && type != DataTypeInteger && type != DataTypeBigInt && type != DataTypeFloat)
    return Value;
  TKDBValue& holder = Value.DataHolder();
  return holder.ReadDataType() == type ? holder : Value;
}

// COUNT's running value one higher: 1 for a group that has none yet.
void CountOne(TKDBValue& Running) {
  TKDBValue& count = SameFormHolder(Running);
  count.WriteAsInteger(count.ReadNull() ? 1 : count.ReadAsInteger() + 1);
}

// Whether a SMALLINT or INTEGER sum (Type 5 or 6) holds Sum.
bool NarrowSumFits(int32_t Type, int64_t Sum) {
  const int64_t low = Type == 5 ? std::numeric_limits<int16_t>::min() : std::numeric_limits<int32_t>::min();
  const int64_t high = Type == 5 ? std::numeric_limits<int16_t>::max() : std::numeric_limits<int32_t>::max();
  return Sum >= low && Sum <= high;
}

// Value as ReadAsLargeInt answers it (ReadAsInteger with Narrow): an integer of its own type is
// its raw field, which needs no conversion or range check; any other value converts.
int64_t ReadWhole(TKDBValue& Value, bool Narrow) {
  switch (Value.ReadDataType()) {
    case DataTypeSmallInt:
      return Value.GetRawSmallInt();
    case DataTypeInteger:
      return Value.GetRawInteger();
    case DataTypeBigInt:
      if (!Narrow) return Value.GetRawLargeInt();
      break;
    default:
      break;
  }
  return Narrow ? Value.ReadAsInteger() : Value.ReadAsLargeInt();
}

// What Argument adds into a BIGINT sum; False for an argument of another than an integer type,
// which adds nothing. Every integer type adds, SMALLINT included.
bool BigIntAddend(TKDBValue& Argument, int64_t& Addend) {
  const int32_t type = Argument.ReadDataType();
  if (type != 5 && type != 6 && type != 7) return false;
  Addend = ReadWhole(Argument, false);
  return true;
}

// Running names the running value in errors; Data holds its data (Running's SameFormHolder).
void AddToSum(TKDBExprToken* Token, TKDBValue& Running, TKDBValue& Data, TKDBValue& Argument) {
  const bool empty = Data.ReadNull();
  switch (Token->ReadDataType()) {
    case 5:
    case 6: {
      const int64_t sum = (empty ? 0 : static_cast<int64_t>(Data.ReadAsInteger())) + Argument.ReadAsInteger();
      if (!NarrowSumFits(Token->ReadDataType(), sum)) RaiseSumOutOfRange(Running, IntToKStr(sum));
      Data.WriteAsInteger(static_cast<int32_t>(sum));
      break;
    }
    case 7: {
      int64_t addend = 0;
      int64_t sum = 0;
      if (!BigIntAddend(Argument, addend)) break;
      if (__builtin_add_overflow(empty ? int64_t{0} : Data.ReadAsLargeInt(), addend, &sum))
        RaiseSumOutOfRange(Running, KString(u"BIGINT sum"));
      Data.WriteAsLargeInt(sum);
      break;
    }
    case 8:
      Data.WriteAsDouble((empty ? 0.0 : Data.ReadAsDouble()) + Argument.ReadAsDouble());
      break;
    case 9: {
      int64_t sum = 0;
      if (__builtin_add_overflow(empty ? int64_t{0} : Data.ReadAsCurrency().Value, Argument.ReadAsCurrency().Value,
                                 &sum))
        RaiseSumOutOfRange(Running, KString(u"DECIMAL sum"));
      Data.WriteAsCurrency(Currency{sum});
      break;
    }
    case 13: {
      int64_t sum = (empty ? 0 : static_cast<int64_t>(Data.ReadAsYearMonthInterval())) +
                    Argument.ReadAsYearMonthInterval();
      if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max())
        RaiseSumOutOfRange(Running, IntToKStr(sum));
      Data.WriteAsYearMonthInterval(static_cast<int32_t>(sum));
      break;
    }
    case 14: {
      int64_t sum = 0;
      if (__builtin_add_overflow(empty ? int64_t{0} : Data.ReadAsDayTimeInterval(), Argument.ReadAsDayTimeInterval(),
                                 &sum))
        RaiseSumOutOfRange(Running, KString(u"INTERVAL sum"));
      Data.WriteAsDayTimeInterval(sum);
      break;
    }
    default:
      break;
  }
}

double Square(TKDBValue& Argument, bool& Known) {
  Known = true;
  switch (Argument.ReadDataType()) {
    case 5:
    case 6: {
      double value = static_cast<double>(static_cast<int64_t>(Argument.ReadAsInteger()) * Argument.ReadAsInteger());
      return value;
    }
    case 7: {
      double value = static_cast<double>(Argument.ReadAsLargeInt());
      return value * value;
    }
    case 8:
    case 9: {
      double value = Argument.ReadAsDouble();
      return value * value;
    }
    default:
      Known = false;
      return 0;
  }
}

void EvaluateAggregateHook(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The exact type, told without a cast's search of the class tree on every row.
  TKDBValue* value = Token->ReadValue();
  if (value == nullptr || typeid(*value) != typeid(TKDBAggregateFunctionReferenceValue))
    RaiseStatementNotSupported(Token);
  auto* running = static_cast<TKDBAggregateFunctionReferenceValue*>(value);
  const TKDBTokenOperator op = Token->ReadTokenOperator();
  const int32_t quantifier = Token->ReadTokenID();
  const bool distinct = quantifier == AggregateDistinct || quantifier == AggregateDistinctOrdered;
  TKDBExprToken* argumentToken = Token->ReadArgument(0);
  if (op == toCOUNT &&
      (argumentToken == nullptr || (argumentToken->ReadTokenType() == ttCOLUMNREF && argumentToken->ReadName() == u"*"))) {
    CountOne(*running);
    return;
  }
  TKDBValue& argument = Evaluator.EvaluateOperand(argumentToken);
  switch (op) {
    case toCOUNT:
      if (argument.ReadNull()) {
        // A group of Nulls counts 0, not Null.
        if (running->ReadNull()) running->WriteAsInteger(0);
        return;
      }
      if (distinct && !running->AddValue(argument, true)) {
        if (running->ReadNull()) running->WriteAsInteger(0);
        return;
      }
      CountOne(*running);
      return;
    case toLIST: {
      if (argument.ReadNull()) return;
      KString delimiter = u",";
      if (Token->ReadNumArguments() > 1 && Token->ReadArgument(1) != nullptr)
        delimiter = Evaluator.EvaluateOperand(Token->ReadArgument(1)).ReadAsString();
      if (quantifier == AggregateOrdered || quantifier == AggregateDistinctOrdered) {
        if (!running->AddValue(argument, quantifier == AggregateDistinctOrdered) && quantifier == AggregateDistinctOrdered)
          return;
        running->WriteAsString(running->GetValuesAsString(delimiter));
        return;
      }
      if (distinct && !running->AddValue(argument, true)) return;
      if (running->ReadNull())
        running->WriteAsString(argument.ReadAsString());
      else
        running->WriteAsString(running->ReadAsString() + delimiter + argument.ReadAsString());
      return;
    }
    case toMAX:
    case toMIN: {
      if (argument.ReadNull()) return;
      if (distinct && !running->AddValue(argument, true)) return;
      int32_t wanted = op == toMAX ? 1 : -1;
      if (running->ReadNull() || argument.Compare(*running, 0, false, argumentToken->ReadCollation()) == wanted)
        running->Assign(argument);
      return;
    }
    case toSUM:
      if (argument.ReadNull()) return;
      if (distinct && !running->AddValue(argument, true)) return;
      AddToSum(Token, *running, SameFormHolder(*running), SameFormHolder(argument));
      return;
    case toSUMSQUARE: {
      if (argument.ReadNull()) return;
      if (distinct && !running->AddValue(argument, true)) return;
      bool known = false;
      double square = Square(argument, known);
      if (!known) return;
      running->WriteAsDouble((running->ReadNull() ? 0.0 : running->ReadAsDouble()) + square);
      return;
    }
    default:
      return;
  }
}

// ---- The statement executor of queries -------------------------------------------------------------

class TKDBQueryExecutor final : public TKDBStatementExecutor {
 public:
  TKDBQueryExecutor(TKDBLocalStatementManager& Statement, TKDBExprToken* Root) : FStatement(Statement), FRoot(Root) {}
  ~TKDBQueryExecutor() override {
    try {
      ReleaseManager();
    } catch (...) {
    }
  }

  bool Execute(TKDBCursor*& ResultCursor) override {
    ResultCursor = nullptr;
    if (FManager != nullptr && FManager->ReadWantLiveResult() != FStatement.ReadWantLiveResult()) ReleaseManager();
    if (FManager == nullptr) Create();
    FManager->WriteWantConstrained(FStatement.ReadWantConstrained());
    FManager->WriteWantExecutionPlan(FStatement.ReadWantExecutionPlan());
    TKDBLocalCursor* cursor = nullptr;
    bool foundChanges = false;
    bool result = FManager->Execute(true, FStatement.ReadResultCursorName(), false, true, cursor, foundChanges,
                                    FStatement.ReadWantProgress());
    ResultCursor = cursor;
    return result;
  }
  void Reset() override { ReleaseManager(); }
  bool ReadLiveResult() override { return FManager != nullptr && FManager->ReadLiveResult(); }
  KString ReadExecutionPlan() override { return FManager != nullptr ? FManager->GetExecutionPlan() : KString(); }
  int32_t ReadAffectedRowCount() override { return FManager != nullptr ? FManager->ReadAffectedRowCount() : 0; }
  uint32_t ReadElapsedTime() override { return FManager != nullptr ? FManager->ReadElapsedTime() : 0; }

  void Create() {
    TKDBLocalExprEvaluator* evaluator = FStatement.ReadEvaluator();
    if (evaluator == nullptr) RaiseStatementNotSupported(FRoot);
    auto manager = std::make_unique<TKDBQueryManager>(evaluator, FRoot);
    manager->WriteWantLiveResult(FStatement.ReadWantLiveResult());
    manager->Prepare();
    FManager = std::move(manager);
  }

 private:
  // The nested queries' values belong to the statement's tree: the statement resets them.
  void ReleaseManager() {
    std::unique_ptr<TKDBQueryManager> manager = std::move(FManager);
    if (manager != nullptr) manager->Reset();
  }

  TKDBLocalStatementManager& FStatement;
  TKDBExprToken* FRoot;  // borrowed: the statement's compiled tree
  std::unique_ptr<TKDBQueryManager> FManager;
};

// CREATE TABLE ... AS: the query is prepared (its names bound) before the table is made from
// it, then runs once with the new table as its named result, without a cursor. The manager and
// the nested queries' state go on every path.
bool FillTableHook(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                   const std::function<TKDBBaseTable*()>& CreateTable, bool IncludeRows) {
  auto manager = std::make_unique<TKDBQueryManager>(&Evaluator, QueryToken);
  bool completed = false;
  auto release = [&] {
    manager->Reset();
    ResetExecutionTokenValues(QueryToken);
  };
  try {
    manager->Prepare();
    manager->WriteNamedResultTable(CreateTable(), IncludeRows);
    InitializeExecutionTokenValues(QueryToken);
    TKDBLocalCursor* cursor = nullptr;
    bool foundChanges = false;
    completed = manager->Execute(false, KString(), false, false, cursor, foundChanges, true);
  } catch (...) {
    try {
      release();
    } catch (...) {
    }
    throw;
  }
  release();
  return completed;
}

std::unique_ptr<TKDBStatementExecutor> MakeQueryExecutor(TKDBLocalStatementManager& Manager, TKDBExprToken* Root) {
  if (Root == nullptr || Root->ReadTokenType() != ttQUERY) return nullptr;
  auto executor = std::make_unique<TKDBQueryExecutor>(Manager, Root);
  executor->Create();
  return executor;
}

}  // namespace

void AddQueryValues(TKDBEvaluatorTables& Tables) {
  Tables.SetTokenValueFactory(ttTABLEREF, &MakeCursorValue);
  Tables.SetTokenValueFactory(ttQUERY, &MakeQueryValue);
}

// ---- Plain aggregates of a grouping in memory -----------------------------------------------------

namespace {

bool IsCountStarToken(TKDBExprToken* Argument) {
  return Argument == nullptr || (Argument->ReadTokenType() == ttCOLUMNREF && Argument->ReadName() == u"*");
}

// Argument's value as EvaluateOperand answers it: a column reference that has its value already
// evaluates to nothing more than that value, so it is taken as it stands.
TKDBValue& OperandValue(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Argument) {
  if (Argument != nullptr && Argument->ReadTokenType() == ttCOLUMNREF && Argument->ReadValue() != nullptr)
    return *Argument->ReadValue();
  return Evaluator.EvaluateOperand(Argument);
}

}  // namespace

TKDBPlainAggregates::TKDBPlainAggregates(const std::vector<TItem>& Items, TKDBRowValues& Values)
    : FSlotOf(Items.size(), -1) {
  for (size_t index = 0; index < Items.size(); ++index) {
    const TItem& item = Items[index];
    TKDBExprToken* token = item.Expr;
    if (!item.Aggregate || token == nullptr || token->ReadTokenType() != ttFUNCREF) continue;
    const int32_t quantifier = token->ReadTokenID();
    if (quantifier == AggregateDistinct || quantifier == AggregateDistinctOrdered) continue;
    // The hook writes where the aggregate's select item stands, through a holder of its own type.
    TKDBExprToken* parent = token->ReadUpperToken();
    TKDBValue* column = item.Position < Values.ReadCount() ? Values.GetValue(item.Position) : nullptr;
    const int32_t type = token->ReadDataType();
    if (parent == nullptr || parent->ReadPosition() + 1 != item.Position || column == nullptr ||
        column->ReadDataType() != type)
      continue;
    TKDBExprToken* argument = token->ReadArgument(0);
    const bool integer = type == DataTypeSmallInt || type == DataTypeInteger || type == DataTypeBigInt;
    TKind kind;
    switch (token->ReadTokenOperator()) {
      case toCOUNT:
        if (type != DataTypeInteger) continue;
        kind = IsCountStarToken(argument) ? pkCountStar : pkCount;
        break;
      case toSUM:
        if (!integer && type != DataTypeFloat) continue;
        kind = pkSum;
        break;
      case toMIN:
      case toMAX:
        // Compared as the argument's own type only.
        if (!integer || argument == nullptr || argument->ReadDataType() != type) continue;
        kind = token->ReadTokenOperator() == toMIN ? pkMin : pkMax;
        break;
      default:
        continue;
    }
    FSlotOf[index] = static_cast<int32_t>(FPlain.size());
    FPlain.push_back(TPlain{item.Position, token, nullptr, kind, type});
  }
  FPlainCount = FPlain.size();
}

void TKDBPlainAggregates::AddGroup() {
  FNumbers.resize(FNumbers.size() + FPlainCount);
}

void TKDBPlainAggregates::Take(TKDBLocalExprEvaluator& Evaluator, size_t Index, int32_t Group) {
  TPlain& plain = FPlain[static_cast<size_t>(FSlotOf[Index])];
  TNumber& number = FNumbers[static_cast<size_t>(Group) * FPlainCount + static_cast<size_t>(FSlotOf[Index])];
  // As the hook finds its running value: made on first use, and of the aggregate's class.
  if (plain.Running == nullptr) {
    Evaluator.EnsureValue(plain.Token);
    TKDBValue* value = plain.Token->ReadValue();
    if (value == nullptr || typeid(*value) != typeid(TKDBAggregateFunctionReferenceValue))
      RaiseStatementNotSupported(plain.Token);
    plain.Running = value;
  }
  if (plain.Kind == pkCountStar) {
    ++number.Integer;
    number.Touched = true;
    return;
  }
  // Every read below through the value that holds the argument's data: a reference finds it anew
  // at each access.
  TKDBValue& argument = SameFormHolder(OperandValue(Evaluator, plain.Token->ReadArgument(0)));
  if (argument.ReadNull()) {
    // A group of Nulls counts 0, not Null.
    if (plain.Kind == pkCount) number.Touched = true;
    return;
  }
  switch (plain.Kind) {
    case pkCount:
      ++number.Integer;
      break;
    case pkSum: {
      if (plain.Type == DataTypeFloat) {
        number.Float = (number.Touched ? number.Float : 0.0) + argument.ReadAsDouble();
      } else if (plain.Type == DataTypeBigInt) {
        int64_t addend = 0;
        if (!BigIntAddend(argument, addend)) return;
        int64_t sum = 0;
        if (__builtin_add_overflow(number.Integer, addend, &sum)) {
          Publish(plain, number);
          RaiseSumOutOfRange(*plain.Running, KString(u"BIGINT sum"));
        }
        number.Integer = sum;
      } else {
        const int64_t sum = number.Integer + ReadWhole(argument, true);
        if (!NarrowSumFits(plain.Type, sum)) {
          Publish(plain, number);
          RaiseSumOutOfRange(*plain.Running, IntToKStr(sum));
        }
        number.Integer = sum;
      }
      break;
    }
    case pkMin:
    case pkMax: {
      const int64_t value = ReadWhole(argument, plain.Type != DataTypeBigInt);
      if (number.Touched && (plain.Kind == pkMax ? value <= number.Integer : value >= number.Integer)) return;
      number.Integer = value;
      break;
    }
    case pkCountStar:
      break;
  }
  number.Touched = true;
}

void TKDBPlainAggregates::WriteNumber(const TPlain& Plain, const TNumber& Number, TKDBValue& Column) {
  if (!Number.Touched) return;
  if (Plain.Type == DataTypeFloat)
    Column.WriteAsDouble(Number.Float);
  else if (Plain.Type == DataTypeBigInt)
    Column.WriteAsLargeInt(Number.Integer);
  else
    Column.WriteAsInteger(static_cast<int32_t>(Number.Integer));
}

void TKDBPlainAggregates::Publish(const TPlain& Plain, const TNumber& Number) {
  WriteNumber(Plain, Number, SameFormHolder(*Plain.Running));
}

void TKDBPlainAggregates::Write(int32_t Group, TKDBRowValues& Values) {
  for (size_t slot = 0; slot < FPlainCount; ++slot)
    WriteNumber(FPlain[slot], FNumbers[static_cast<size_t>(Group) * FPlainCount + slot],
                *Values.GetValue(FPlain[slot].Position));
}

// ---- The execution services' side of queries -----------------------------------------------------

void TKDBLocalExecutionServices::EvaluateQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  EvaluateQueryHook(Evaluator, Token);
}

void TKDBLocalExecutionServices::EvaluateTableRef(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  EvaluateTableRefHook(Evaluator, Token);
}

void TKDBLocalExecutionServices::EvaluateInQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* ValueToken,
                                                 int32_t PartialLength, TKDBExprToken* QueryToken,
                                                 TKDBExprToken* InToken) {
  EvaluateInQueryHook(Evaluator, ValueToken, PartialLength, QueryToken, InToken);
}

void TKDBLocalExecutionServices::EvaluateExists(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                                                TKDBExprToken* Token) {
  EvaluateExistsHook(Evaluator, QueryToken, Token);
}

void TKDBLocalExecutionServices::EvaluateAggregate(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  EvaluateAggregateHook(Evaluator, Token);
}

bool TKDBLocalExecutionServices::FillTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                                           const std::function<TKDBBaseTable*()>& CreateTable,
                                           bool IncludeRows) {
  return FillTableHook(Evaluator, QueryToken, CreateTable, IncludeRows);
}

std::unique_ptr<TKDBStatementExecutor> TKDBLocalExecutionServices::CreateStatementExecutor(
    TKDBExecutedStatement Kind, TKDBLocalStatementManager& Manager, TKDBExprToken* Root) {
  if (Kind == TKDBExecutedStatement::Query) return MakeQueryExecutor(Manager, Root);
  return MakeDataChangeExecutor(Manager, Root);
}

std::unique_ptr<TKDBVirtualTableManager> TKDBLocalExecutionServices::CreateResultTableManager(
    TKDBSchemaObjectOwner* Owner, TKDBBaseTable* Table) {
  return std::make_unique<TKDBQueryResultTableManager>(Owner, Table);
}

}  // namespace kdb
