// TKDBBlobStream: the stream a TKDBDataSet hands out for a BLOB, memo or wide memo field. It
// works directly on the BLOB data of the field's row value in the record buffer that was active
// when it was made; nothing reaches the table before the dataset posts the row.
#pragma once

#include <cstdint>

#include "engine/components/kdbcomp_dataset.h"

namespace kdb {

// States: serving (a row value was found and its data loaded) or serving nothing (no active
// buffer, or the load was aborted): every operation of the latter does nothing and answers 0.
// A stream of mode bmWrite empties the value when made. Destruction marks the field modified
// when the stream changed the data, and then tells the dataset the field changed.
// A stream whose row value goes away (its record buffer freed, the dataset closed or freed) is
// detached by the dataset: from then on it serves nothing, and its destruction touches neither
// the field nor the dataset, which may both be gone.
class TKDBBlobStream final : public TStream {
 public:
  // Field is borrowed and must outlive the stream; its dataset must be a TKDBDataSet.
  TKDBBlobStream(TBlobField& Field, TBlobStreamMode Mode);
  ~TKDBBlobStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t ReadSize() override;
  void WriteSize(int64_t Value) override;
  // Cuts the data at the position.
  void Truncate();

 private:
  // Raises unless the field may be changed in the dataset's state (read-only field, not editing).
  // Checked again at each change: a stream that outlives the edit (post, cancel) or a field made
  // read-only since would otherwise change a row that no post writes.
  void CheckCanModify() const;
  // Raises for a stream made with bmRead, then as CheckCanModify.
  void CheckWritable() const;
  // Called by the dataset before the row value is freed.
  void Detach();

  friend class TKDBDataSet;

  TBlobField& FField;
  TKDBDataSet& FDataSet;
  TRecordBuffer FBuffer = nullptr;  // borrowed from the dataset
  TBlobStreamMode FCreateMode;
  bool FModified = false;
  TKDBRowValue* FRowValue = nullptr;  // borrowed; the value in the buffer's row
  int32_t FRowIndex = 0;              // the pool row of FBuffer, for detaching
  bool FDetached = false;
};

}  // namespace kdb
