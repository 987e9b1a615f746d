// TKDBBlobStream over the row value's in-memory BLOB stream, which loads the data from the
// table on first use.
#include "engine/components/kdbcomp_blobstream.h"

#include <climits>

#include "platform/rtl/exceptionhook.h"

namespace kdb {

namespace {

TKDBDataSet& DataSetOf(TBlobField& Field) {
  auto* dataSet = dynamic_cast<TKDBDataSet*>(Field.ReadDataSet());
  if (!dataSet)
    DatabaseErrorFmt(u"Field '%s' does not belong to an engine dataset", {Field.ReadDisplayName()});
  return *dataSet;
}

}  // namespace

TKDBBlobStream::TKDBBlobStream(TBlobField& Field, TBlobStreamMode Mode)
    : FField(Field), FDataSet(DataSetOf(Field)), FCreateMode(Mode) {
  FBuffer = FDataSet.GetActiveRecBuf();
  if (!FBuffer) return;
  TDataSetState state = FDataSet.ReadState();
  bool fieldModified = Field.ReadModified() && state != dsFilter && state != dsOldValue;
  if (Mode != bmRead && !fieldModified) {
    if (Field.ReadFieldKind() != fkInternalCalc && Field.ReadReadOnly())
      DatabaseErrorFmt(SFieldReadOnly, {Field.ReadDisplayName()});
    if (state != dsEdit && state != dsInsert && state != dsSetKey) DatabaseError(SNotEditing);
  }
  TKDBRowValue* value = FDataSet.RowValueOf(FBuffer, &Field);
  if (!value) return;
  try {
    TKDBMemoryStream* data = value->ReadBlobStream();
    data->WritePosition(0);
    if (Mode == bmWrite) {
      data->Truncate();
      value->WriteNull(true);
      FModified = true;
    }
    FRowValue = value;
  } catch (const EKDBAbortException&) {
    FRowValue = nullptr;
  } catch (...) {
    FRowValue = nullptr;
    RaiseComponentError();
  }
}

TKDBBlobStream::~TKDBBlobStream() {
  if (FModified || FCreateMode == bmWrite) FField.WriteModified(true);
  TDataSetState state = FDataSet.ReadState();
  if (FRowValue && (state == dsFilter || state == dsOldValue || !FField.ReadModified())) {
    try {
      FRowValue->UnloadBlobStream();
    } catch (...) {
      // unloading only frees memory; the data is read again on next use
    }
  }
  FRowValue = nullptr;
  if (FModified) {
    try {
      FDataSet.DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&FField));
    } catch (const std::exception& error) {
      if (HandleException) HandleException(error);
    } catch (...) {
      // nothing of ours to report
    }
  }
}

void TKDBBlobStream::CheckWritable() const {
  if (FCreateMode == bmRead) DatabaseErrorFmt(SFieldReadOnly, {FField.ReadDisplayName()});
}

int32_t TKDBBlobStream::Read(void* Buffer, int32_t Count) {
  if (!FRowValue || Count <= 0) return 0;
  return CallEngine([&] { return FRowValue->ReadBlobStream()->Read(Buffer, Count); });
}

int32_t TKDBBlobStream::Write(const void* Buffer, int32_t Count) {
  if (!FRowValue) return 0;
  CheckWritable();
  if (Count <= 0) return 0;
  int32_t written = CallEngine([&] { return FRowValue->ReadBlobStream()->Write(Buffer, Count); });
  FModified = true;
  return written;
}

int64_t TKDBBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (!FRowValue) return 0;
  TKDBStreamOrigin origin;
  switch (Origin) {
    case soBeginning:
      origin = orBeginning;
      break;
    case soCurrent:
      origin = orCurrent;
      break;
    case soEnd:
      origin = orEnd;
      break;
    default:
      return 0;
  }
  return CallEngine([&] { return FRowValue->ReadBlobStream()->Seek(Offset, origin); });
}

int64_t TKDBBlobStream::ReadSize() {
  if (!FRowValue) return 0;
  return CallEngine([&] { return FRowValue->ReadBlobStream()->ReadSize(); });
}

void TKDBBlobStream::WriteSize(int64_t Value) {
  if (!FRowValue) return;
  if (Value < 0 || Value > INT32_MAX)
    DatabaseErrorFmt(u"Invalid size for field '%s'", {FField.ReadDisplayName()});
  CallEngine([&] { FRowValue->ReadBlobStream()->WriteSize(Value); });
  FModified = true;
}

void TKDBBlobStream::Truncate() {
  if (!FRowValue) return;
  CheckWritable();
  CallEngine([&] {
    TKDBMemoryStream* data = FRowValue->ReadBlobStream();
    data->WriteSize(data->ReadPosition());
  });
  FModified = true;
}

}  // namespace kdb
