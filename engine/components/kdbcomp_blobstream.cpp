// TKDBBlobStream over the row value's in-memory BLOB stream, which loads the data from the
// table on first use.
#include "engine/components/kdbcomp_blobstream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/base/kdbstring_literal.h"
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
  if (Mode != bmRead) CheckCanModify();
  TKDBRowValue* value = FDataSet.RowValueOf(FBuffer, &Field);
  if (!value) return;
  // Loading reads the table: between two statements of a script debugged on the same session.
  TKDBSessionMutexGuard lock(FDataSet.ReadEngineMutex());
  try {
    TKDBMemoryStream* data = value->ReadBlobStream();
    data->WritePosition(0);
    if (Mode == bmWrite) {
      data->Truncate();
      value->WriteNull(true);
      FModified = true;
    }
    FRowValue = value;
    std::memcpy(&FRowIndex, FBuffer, sizeof FRowIndex);  // a buffer starts with its pool row
    FDataSet.FBlobStreams.push_back(this);
  } catch (const EKDBAbortException&) {
    FRowValue = nullptr;
  } catch (...) {
    FRowValue = nullptr;
    RaiseComponentError();
  }
}

TKDBBlobStream::~TKDBBlobStream() {
  if (FDetached) return;
  std::erase(FDataSet.FBlobStreams, this);
  if (FModified || FCreateMode == bmWrite) FField.WriteModified(true);
  TDataSetState state = FDataSet.ReadState();
  if (FRowValue && (state == dsFilter || state == dsOldValue || !FField.ReadModified())) {
    try {
      TKDBSessionMutexGuard lock(FDataSet.ReadEngineMutex());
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

void TKDBBlobStream::Detach() {
  FRowValue = nullptr;
  FBuffer = nullptr;
  FModified = false;
  FDetached = true;
}

void TKDBBlobStream::CheckCanModify() const {
  TDataSetState state = FDataSet.ReadState();
  // A field already changed in this edit was checked when it changed.
  if (FField.ReadModified() && state != dsFilter && state != dsOldValue) return;
  if (FField.ReadFieldKind() != fkInternalCalc && FField.ReadReadOnly())
    DatabaseErrorFmt(SFieldReadOnly, {FField.ReadDisplayName()});
  if (state != dsEdit && state != dsInsert && state != dsSetKey) DatabaseError(SNotEditing);
}

void TKDBBlobStream::CheckWritable() const {
  if (FCreateMode == bmRead) DatabaseErrorFmt(SFieldReadOnly, {FField.ReadDisplayName()});
  CheckCanModify();
}

int32_t TKDBBlobStream::Read(void* Buffer, int32_t Count) {
  if (!FRowValue || Count <= 0) return 0;
  return FDataSet.CallEngine([&] { return FRowValue->ReadBlobStream()->Read(Buffer, Count); });
}

int32_t TKDBBlobStream::Write(const void* Buffer, int32_t Count) {
  if (!FRowValue) return 0;
  CheckWritable();
  if (Count <= 0) return 0;
  int32_t written = FDataSet.CallEngine([&] { return FRowValue->ReadBlobStream()->Write(Buffer, Count); });
  FModified = true;
  return written;
}

int64_t TKDBBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (!FRowValue) return 0;
  if (Origin != soBeginning && Origin != soCurrent && Origin != soEnd) return 0;
  TKDBMemoryStream* data = FDataSet.CallEngine([&] { return FRowValue->ReadBlobStream(); });
  int64_t base = Origin == soCurrent ? data->ReadPosition() : Origin == soEnd ? data->ReadSize() : 0;
  // Checked here in full: the data's own seek keeps only the low 32 bits of an offset, so a far
  // offset would land somewhere else instead of failing.
  int64_t target = base + Offset;
  if (Offset < INT32_MIN || Offset > INT32_MAX || target < 0 || target > INT32_MAX)
    DatabaseErrorFmt(u"Invalid position %s in field '%s'", {LargeIntToStr(target), FField.ReadDisplayName()});
  return FDataSet.CallEngine([&] { return data->Seek(target, orBeginning); });
}

int64_t TKDBBlobStream::ReadSize() {
  if (!FRowValue) return 0;
  return FDataSet.CallEngine([&] { return FRowValue->ReadBlobStream()->ReadSize(); });
}

void TKDBBlobStream::WriteSize(int64_t Value) {
  if (!FRowValue) return;
  // Any stream may resize, even a read stream, but only where a write stream could be made.
  CheckCanModify();
  if (Value < 0 || Value > INT32_MAX)
    DatabaseErrorFmt(u"Invalid size for field '%s'", {FField.ReadDisplayName()});
  FDataSet.CallEngine([&] { FRowValue->ReadBlobStream()->WriteSize(Value); });
  FModified = true;
}

void TKDBBlobStream::Truncate() {
  if (!FRowValue) return;
  CheckWritable();
  FDataSet.CallEngine([&] {
    TKDBMemoryStream* data = FRowValue->ReadBlobStream();
    data->WriteSize(data->ReadPosition());
  });
  FModified = true;
}

}  // namespace kdb
