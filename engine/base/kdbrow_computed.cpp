// Computed row values: the value of a computed column is the result of its expression over the
// row, evaluated through the row's owner on first read and kept until the row is reset or the
// value is marked modified. Writes reach the result only while it is loaded from a stream.
#include "engine/base/kdbrow.h"
#include "engine/base/kdbrow_internal.h"

namespace kdb {

// Evaluates a column's expression on demand and serves the result through the ordinary value
// interface. A contained value, FValue, holds the result and does the conversions; the typed reads
// go through Result(), which evaluates first if needed and then forwards. Three flags steer this:
// FEvaluated says FValue is current, FEvaluating stops re-entry, and FLoading opens the setters
// while a stream is read. The row must have been given an evaluator before a read that has to
// evaluate, or its owner throws.
TKDBComputedRowValue::TKDBComputedRowValue(TKDBRowValues& Owner, const TKDBRowColumn& ColumnToUse)
    : TKDBRowValue(Owner, ColumnToUse),
      FTokens(ColumnToUse.ReadComputeTokens()),
      FValue(std::make_unique<TKDBContainedRowExprValue>(Owner.ReadCharacterSet())) {
  // Every Reset drops the evaluated result, whatever the marks say.
  WriteHoldsState(true);
  FValue->WriteDataType(ColumnToUse.ReadDataType());
  FValue->WriteSubType(ColumnToUse.ReadSubType());
  // A column length of 0 is not passed on, so the contained value keeps the length it was created
  // with.
  if (ColumnToUse.ReadLength() != 0) FValue->WriteLength(ColumnToUse.ReadLength());
  FValue->WriteScale(ColumnToUse.ReadScale());
  FValue->WriteCollation(ReadCollation());
  // The expression decides the value; a longer result is cut, not refused.
  FValue->WriteRaiseTruncationErrors(false);
}

TKDBComputedRowValue::~TKDBComputedRowValue() = default;

// Passing false only drops the mark: FValue keeps its old contents until the next evaluation.
// Passing true runs the expression, unless a guard below applies.
void TKDBComputedRowValue::WriteEvaluated(bool Value) {
  if (!Value) {
    FEvaluated = false;
    return;
  }
  // An expression that reads its own column comes back here while FEvaluating is set; returning
  // lets that read take whatever FValue holds instead of recursing without end.
  if (FEvaluating || FLoading || FEvaluated) return;
  TKDBFlagScope evaluating(FEvaluating);
  ReadRowValues().EvaluateComputedColumn(FTokens, *FValue);
  // Set only after the evaluator returns. If it throws, the scope clears FEvaluating and the next
  // read tries again.
  FEvaluated = true;
  FBlobPositioned = false;
}

TKDBContainedRowExprValue& TKDBComputedRowValue::Result() {
  Evaluate();
  return *FValue;
}

// Rewinds once per result, so later calls continue where the reader stopped: after 100 bytes are
// read, the next call still stands at 100. GetRawBlobStream leaves the position alone.
TKDBMemoryStream* TKDBComputedRowValue::ReadBlobStream() {
  TKDBMemoryStream* stream = Result().GetRawBlobStream();
  // A reader starts at the beginning of each new result, not wherever the last one stopped.
  if (!FBlobPositioned && stream != nullptr) {
    stream->WritePosition(0);
    FBlobPositioned = true;
  }
  return stream;
}

// Either argument drops the result, so unmarking a row also makes its computed values evaluate
// again on their next read.
void TKDBComputedRowValue::WriteModified(bool Value) {
  WriteEvaluated(false);
  TKDBRowValue::WriteModified(Value);
}

// Binding a row to a buffer resets it, and this keeps a result worked out from the previous
// contents from being served for the new ones.
void TKDBComputedRowValue::Reset() {
  WriteEvaluated(false);
  TKDBRowValue::Reset();
}

// Even a null test may run the expression, and so may throw what the evaluator throws.
bool TKDBComputedRowValue::ReadNull() {
  return Result().ReadNull();
}

// Outside a load the write is ignored without an error, as in the setters below.
void TKDBComputedRowValue::SetRawNull(bool Value) {
  if (FLoading) FValue->SetRawNull(Value);
}

int32_t TKDBComputedRowValue::ReadSize() {
  return Result().ReadSize();
}

int32_t TKDBComputedRowValue::ReadLength() {
  return Result().ReadLength();
}

TKDBMemoryStream* TKDBComputedRowValue::GetRawBlobStream() {
  return Result().GetRawBlobStream();
}

void TKDBComputedRowValue::GetRawString(KString& Value) {
  Result().GetRawString(Value);
}

void TKDBComputedRowValue::GetRawAnsiString(std::string& Value) {
  Result().GetRawAnsiString(Value);
}

void TKDBComputedRowValue::GetRawUnicodeString(KString& Value) {
  Result().GetRawUnicodeString(Value);
}

const char* TKDBComputedRowValue::GetRawAnsiBuffer(int32_t& Length) {
  return Result().GetRawAnsiBuffer(Length);
}

const char16_t* TKDBComputedRowValue::GetRawUnicodeBuffer(int32_t& Length) {
  return Result().GetRawUnicodeBuffer(Length);
}

void TKDBComputedRowValue::GetRawBytes(TKDBBytes& Bytes) {
  Result().GetRawBytes(Bytes);
}

const uint8_t* TKDBComputedRowValue::GetRawBytesBuffer(int32_t& Size) {
  return Result().GetRawBytesBuffer(Size);
}

bool TKDBComputedRowValue::GetRawBoolean() {
  return Result().GetRawBoolean();
}

int16_t TKDBComputedRowValue::GetRawSmallInt() {
  return Result().GetRawSmallInt();
}

int32_t TKDBComputedRowValue::GetRawInteger() {
  return Result().GetRawInteger();
}

int64_t TKDBComputedRowValue::GetRawLargeInt() {
  return Result().GetRawLargeInt();
}

Currency TKDBComputedRowValue::GetRawCurrency() {
  return Result().GetRawCurrency();
}

double TKDBComputedRowValue::GetRawDouble() {
  return Result().GetRawDouble();
}

void TKDBComputedRowValue::SetRawString(KStringView Value) {
  if (FLoading) FValue->SetRawString(Value);
}

void TKDBComputedRowValue::SetRawAnsiString(std::string_view Value) {
  if (FLoading) FValue->SetRawAnsiString(Value);
}

void TKDBComputedRowValue::SetRawUnicodeString(KStringView Value) {
  if (FLoading) FValue->SetRawUnicodeString(Value);
}

void TKDBComputedRowValue::SetRawBytes(const TKDBBytes& Value) {
  if (FLoading) FValue->SetRawBytes(Value);
}

void TKDBComputedRowValue::SetRawBlobStream(TKDBStream* Stream, int32_t Size) {
  if (FLoading) FValue->SetRawBlobStream(Stream, Size);
}

void TKDBComputedRowValue::SetRawBoolean(bool Value) {
  if (FLoading) FValue->SetRawBoolean(Value);
}

void TKDBComputedRowValue::SetRawSmallInt(int16_t Value) {
  if (FLoading) FValue->SetRawSmallInt(Value);
}

void TKDBComputedRowValue::SetRawInteger(int32_t Value) {
  if (FLoading) FValue->SetRawInteger(Value);
}

void TKDBComputedRowValue::SetRawLargeInt(int64_t Value) {
  if (FLoading) FValue->SetRawLargeInt(Value);
}

void TKDBComputedRowValue::SetRawCurrency(Currency Value) {
  if (FLoading) FValue->SetRawCurrency(Value);
}

void TKDBComputedRowValue::SetRawDouble(double Value) {
  if (FLoading) FValue->SetRawDouble(Value);
}

// Deliberately empty: the kept result and its evaluated mark both stay as they are.
void TKDBComputedRowValue::Assign(TKDBValue& FromValue) {
  (void)FromValue;
}

void TKDBComputedRowValue::Save(TKDBMemoryStream& Stream) {
  // Evaluating first means a failing expression throws before the inherited Save writes anything
  // to the stream.
  Evaluate();
  TKDBValue::Save(Stream);
}

void TKDBComputedRowValue::Load(TKDBMemoryStream& Stream) {
  {
    // While this is set, setters reach FValue and reads return it without running the expression.
    // The inner block ends the mode before the result is marked current.
    TKDBFlagScope loading(FLoading);
    TKDBValue::Load(Stream);
  }
  // The loaded value now counts as the result and is served without evaluation until a reset or a
  // modified mark drops it.
  FEvaluated = true;
  FBlobPositioned = false;
}

}  // namespace kdb
