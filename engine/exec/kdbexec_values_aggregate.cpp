// The value sets of DISTINCT and ORDERED aggregates: one sorted set per aggregate and result row,
// so each group remembers the values it has seen. Sets grow in steps of 256 values, and a set is
// emptied when its group's running value is found null again (a new group began on that row).
#include "engine/exec/kdbexec_values.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/storage/kdbstorage_rowset.h"

namespace kdb {

namespace {
constexpr int32_t AggregateCapacityStep = 256;
}  // namespace

TKDBAggregateValues::TKDBAggregateValues(int32_t CharacterSetToUse) : FCharacterSet(CharacterSetToUse) {}

TKDBAggregateValues::~TKDBAggregateValues() {
  FreeValues();
}

bool TKDBAggregateValues::FindValue(TKDBValue& Value, int32_t& Index) {
  int32_t low = 0, high = ReadNumValues() - 1;
  Index = 0;
  while (low <= high) {
    int32_t middle = low + (high - low) / 2;
    TKDBValue& stored = *FValues[static_cast<size_t>(middle)];
    int32_t result = stored.Compare(Value, 0, false, stored.ReadCollation());
    if (result == 0) {
      Index = middle;
      return true;
    }
    if (result < 0) {
      low = middle + 1;
      Index = middle + 1;
    } else {
      high = middle - 1;
      Index = middle;
    }
  }
  return false;
}

void TKDBAggregateValues::CheckCapacity() {
  if (ReadNumValues() < FValuesCapacity) return;
  FValuesCapacity = RoundUpToMultiple(ReadNumValues() + 1, AggregateCapacityStep);
  FValues.reserve(static_cast<size_t>(FValuesCapacity));
}

void TKDBAggregateValues::InsertValue(int32_t Index, std::unique_ptr<TKDBContainedValue> Value) {
  CheckCapacity();
  FValues.insert(FValues.begin() + Index, std::move(Value));
}

bool TKDBAggregateValues::AddValue(TKDBValue& ValueToAdd, bool Distinct) {
  int32_t index = 0;
  bool found = FindValue(ValueToAdd, index);
  if (!found || !Distinct) {
    auto copy = std::make_unique<TKDBContainedValue>(FCharacterSet);
    copy->WriteDataType(ValueToAdd.ReadDataType());
    copy->WriteSubType(ValueToAdd.ReadSubType());
    copy->WriteLength(ValueToAdd.ReadLength());
    copy->WriteScale(ValueToAdd.ReadScale());
    copy->WriteCollation(ValueToAdd.ReadCollation());
    copy->Assign(ValueToAdd);
    InsertValue(index, std::move(copy));
  }
  return !found;
}

KString TKDBAggregateValues::GetValuesAsString(const KString& Delimiter) {
  KString result;
  for (size_t index = 0; index < FValues.size(); ++index) {
    if (index > 0) result += Delimiter;
    // A null reads as its type's zero form; listed, it is no text at all.
    if (!FValues[index]->ReadNull()) result += FValues[index]->ReadAsString();
  }
  return result;
}

void TKDBAggregateValues::FreeValues() {
  // Values free without raising; the count is 0 afterwards in any case.
  FValues.clear();
}

TKDBAggregateFunctionReferenceValue::TKDBAggregateFunctionReferenceValue(
    TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token),
      FRowValues(std::make_unique<TKDBSparseBitmap>(true, true, 0)) {
  TakeTypeFrom(*Token, Token->ReadCollation());
}

TKDBAggregateFunctionReferenceValue::~TKDBAggregateFunctionReferenceValue() = default;

TKDBRowValues& TKDBAggregateFunctionReferenceValue::ResultRow() {
  TKDBEvaluatorContext* context = FEvaluator != nullptr ? FEvaluator->ReadContext() : nullptr;
  // Outside a query's grouping there is no result row to hold the aggregate.
  if (context == nullptr || context->FResultRowValues == nullptr) RaiseNotSupported();
  return *context->FResultRowValues;
}

TKDBValue* TKDBAggregateFunctionReferenceValue::GetReferencedValue() {
  TKDBExprToken* parent = FToken->ReadUpperToken();
  if (parent == nullptr) RaiseNotSupported();
  return ResultRow().GetValue(parent->ReadPosition() + 1);
}

int32_t TKDBAggregateFunctionReferenceValue::ResultRowNumber() {
  auto* rowset = dynamic_cast<TKDBRowsetRowValues*>(&ResultRow());
  TKDBRowsetRow* row = rowset != nullptr ? rowset->ReadRow() : nullptr;
  if (row == nullptr) RaiseNotSupported();
  if (row->ReadNumber() > 0) return row->ReadNumber();
  return row->ReadRowsetManager()->ReadRowCount() + 1;
}

TKDBAggregateValues* TKDBAggregateFunctionReferenceValue::GetAggregateValues() {
  int32_t number = ResultRowNumber();
  TKDBBaseObject* stored = nullptr;
  if (FRowValues->BitSet(number, stored) && stored != nullptr)
    return static_cast<TKDBAggregateValues*>(stored);
  auto created = std::make_unique<TKDBAggregateValues>(ReadCharacterSet());
  FRowValues->SetBit(number, created.get(), true);
  return created.release();
}

bool TKDBAggregateFunctionReferenceValue::AddValue(TKDBValue& ValueToAdd, bool Distinct) {
  TKDBAggregateValues* values = GetAggregateValues();
  TKDBValue* running = GetReferencedValue();
  if (values->ReadNumValues() > 0 && running != nullptr && running->ReadNull()) values->FreeValues();
  return values->AddValue(ValueToAdd, Distinct);
}

KString TKDBAggregateFunctionReferenceValue::GetValuesAsString(const KString& Delimiter) {
  return GetAggregateValues()->GetValuesAsString(Delimiter);
}

TKDBRunningSumValue::TKDBRunningSumValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBContainedValue(CharacterSetToUse) {
  WriteDataType(Token->ReadDataType());
  WriteSubType(Token->ReadSubType());
  WriteLength(Token->ReadLength());
  WriteScale(Token->ReadScale());
  WriteCollation(Token->ReadCollation());
  // As every evaluator result: cut to its defined length silently.
  WriteRaiseTruncationErrors(false);
  Clear();
}

}  // namespace kdb
