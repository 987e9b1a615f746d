// Row values: a typed face on one row buffer. TKDBRowValues is the row, one TKDBRowValue per
// column of its column list; each static value reads and writes its column's slot of the buffer
// in place, large objects live beside the buffer in a memory stream per value that is loaded
// and saved through the row's BLOB access, and computed columns get a value evaluated through
// the row's evaluator when it is first read. TKDBRowLocks is the set of rows a cursor holds
// locked.
//
// The row buffer and the two services belong to whoever bound them (Bind); the row owns its
// values, a static value its BLOB stream, a computed value its result. Before changing the slot
// layout read kdbrow_columns.h: the layout is the layout of rows in the table files.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbkeptblocks.h"
#include "engine/base/kdbrow_columns.h"
#include "engine/base/kdbslot.h"
#include "engine/base/kdbvalue.h"

namespace kdb {

class TKDBRowValues;

// Where a row's large objects are kept: the cursor for its rows, the table manager for the rows
// of a row file. Row tells a service shared by several rows which one asks.
class TKDBRowBlobAccess {
 public:
  // Fills Stream (handed over empty) with the large object Row stores under BlockNumber, sizing it
  // from what the store really holds; Compressed: it was stored compressed.
  virtual void ReadBlobStream(TKDBRowValues& Row, int32_t BlockNumber, TKDBMemoryStream& Stream,
                              bool Compressed) = 0;
  // Stores Stream as Row's large object that was under BlockNumber (0 = none yet), with the zlib
  // level Compression (0 = plain), and answers its new block number and stored size.
  virtual void WriteBlobStream(TKDBRowValues& Row, int32_t RowVersion, int32_t& BlockNumber, int32_t& Size,
                               int32_t Compression, TKDBMemoryStream& Stream) = 0;
  // Row's slot for a large object cannot be read (Msg says how): a store that knows its files
  // names them in its own error; the default raises EKDBStreamError with Msg.
  [[noreturn]] virtual void RaiseDamagedBlob(TKDBRowValues& Row, const KString& Msg);

 protected:
  ~TKDBRowBlobAccess() = default;
};

// Evaluates computed columns: the layer that runs expressions (a cursor's session, or the
// execution services a table manager is given) on behalf of rows that cannot.
class TKDBComputedColumnEvaluator {
 public:
  // Evaluates Tokens with Row as the current row into Value.
  virtual void EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value) = 0;

 protected:
  ~TKDBComputedColumnEvaluator() = default;
};

// The value of one column of a row.
//
// Modified tracking: every write marks the value modified; marking a value modified also marks
// the values of the columns that reference it (computed and generated columns over it) and the
// whole row. LastModified keeps the previous Modified, so that after a reset it still tells
// whether the value had been changed.
class TKDBRowValue : public TKDBValue {
 public:
  // Owner and ColumnToUse are borrowed and outlive the value.
  TKDBRowValue(TKDBRowValues& Owner, const TKDBRowColumn& ColumnToUse);

  TKDBRowValues& ReadRowValues() const { return FRowValues; }
  const TKDBRowColumn& ReadColumn() const { return FColumn; }
  int32_t ReadOriginalCollation() const { return FOriginalCollation; }
  bool ReadModified() const { return FModified; }
  virtual void WriteModified(bool Value);
  bool ReadLastModified() const { return FLastModified; }
  // What WriteModified(true) twice in a row leaves, for a value whose class keeps the inherited
  // WriteModified: both marks set, the columns over it marked twice.
  void MarkModifiedTwice() { MarkModifiedTwice(MarksReferencingColumns()); }
  // The same for a caller that asked MarksReferencingColumns while the columns stand as then.
  void MarkModifiedTwice(bool MarksReferencing);
  // Whether a mark reaches further values: columns are computed or generated from this one and
  // the row looks for them. Fixed while the row's columns stay as they are.
  bool MarksReferencingColumns() const;
  // Collation <- the column's collation at creation.
  void ResetCollation();

  // Error 1011 naming the column: "An error occurred with the column <name> (<reason>)".
  [[noreturn]] void RaiseTruncationError(const KString& Text, bool IncludeValue) override;
  [[noreturn]] void RaiseOutOfRangeError(const KString& Text, bool IncludeValue) override;
  [[noreturn]] void RaiseConversionError(const KString& Text, bool IncludeValue) override;
  [[noreturn]] virtual void RaiseReadOnlyError();
  // Callers writing on behalf of a user check this first.
  void CheckReadOnly();

  // Borrowed: the large-object data of the value (loaded on first use).
  virtual TKDBMemoryStream* ReadBlobStream() = 0;
  // Block number and size of a stored large object; 0 and nothing for other values.
  virtual int32_t ReadBlobBlockNumber() { return 0; }
  virtual void WriteBlobBlockNumber(int32_t Value) { (void)Value; }
  virtual int32_t ReadBlobSize() { return 0; }
  virtual void WriteBlobSize(int32_t Value) { (void)Value; }
  // Not modified, BLOB stream unloaded where it can be reloaded.
  virtual void Reset();
  virtual void LoadBlobStream() {}
  virtual void SaveBlobStream(int32_t RowVersion) { (void)RowVersion; }
  virtual void UnloadBlobStream() {}
  // Whether a Reset would find anything to undo: a mark, or state of the value's own class.
  bool ReadResetPending() const { return FModified || FLastModified || FHoldsState; }

 protected:
  // The value's class keeps state a Reset undoes beyond the marks (a loaded BLOB stream, an
  // evaluated result): the row resets it again at its next Reset.
  void WriteHoldsState(bool Value);
  // WriteModified(false) of this class, reached without the virtual call.
  void ClearModifiedMark();

 private:
  TKDBRowValues& FRowValues;
  const TKDBRowColumn& FColumn;
  int32_t FOriginalCollation;
  // Marks the values of the columns computed or generated from this one modified.
  void MarkReferencingColumns();

  bool FModified = false;
  bool FLastModified = false;
  bool FHoldsState = false;       // see WriteHoldsState
  bool FSettingModified = false;  // re-entry guard of the referencing-column cascade

  friend class TKDBRowValues;  // unmarks a whole row's static values without the virtual call
};

class TKDBStaticRowValue;

// The BLOB stream of a static value. Writes and resizes mark the owner modified and not null,
// except while Loading (the value itself filling the stream from the buffer or the table).
class TKDBStaticRowValueBlobMemoryStream : public TKDBMemoryStream,
                                           public TKDBKeptAllocation<TKDBStaticRowValueBlobMemoryStream, 128> {
 public:
  TKDBStaticRowValueBlobMemoryStream(TKDBStaticRowValue& Owner, int32_t CharacterSetToUse);

  bool ReadLoading() const { return FLoading; }
  void WriteLoading(bool Value) { FLoading = Value; }

  void StoreSize(int64_t Value) override;
  int32_t Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;

 private:
  TKDBStaticRowValue& FRowValue;
  bool FLoading = false;
};

// A value that lives in its column's slot of the row buffer.
//
// Slot layout (little-endian, the shared slot codec's form) after the not-null byte (1 = has a
// value): varying characters or bytes: a 16-bit count, then the characters (code-page bytes in
// an ANSI row, UTF-16 units in a Unicode row) or bytes, within the column's Size; fixed ones:
// exactly Length characters (blank-padded) or bytes; large objects: 32-bit BLOB block number
// (0 = nothing stored) and 32-bit size in bytes; other types their native field. The slot must
// lie inside the buffer (ERangeError otherwise); a stored count beyond the column's length or
// slot raises the corrupt-data error 601 naming the column, never a read past the slot.
//
// BLOB stream states: not loaded -> loaded (first use) -> modified (written) -> saved by
// SaveBlobStream (block number and size in the slot change) -> unloaded by Reset. For character
// and bytes values the stream is a copy of the slot: writing the slot drops the copy, and
// writing the stream writes the slot.
//
// A computed column has no slot: its static value reads as null and ignores writes.
//
// Final: the row reset and the slot copies, run for every value of every row, call its own
// marks and stream drop directly.
//
// Every cursor row makes one per column and frees them with the row: values made with new take
// the blocks of those a thread freed before.
class TKDBStaticRowValue final : public TKDBRowValue,
                                 private TKDBSlotReporter,
                                 public TKDBKeptAllocation<TKDBStaticRowValue, 512> {
 public:
  TKDBStaticRowValue(TKDBRowValues& Owner, const TKDBRowColumn& ColumnToUse);
  ~TKDBStaticRowValue() override;

  bool ReadBlobStreamLoaded() const { return FBlobStreamLoaded; }

  TKDBMemoryStream* ReadBlobStream() override;
  int32_t ReadBlobBlockNumber() override;
  void WriteBlobBlockNumber(int32_t Value) override;
  int32_t ReadBlobSize() override;
  void WriteBlobSize(int32_t Value) override;
  void LoadBlobStream() override;
  void SaveBlobStream(int32_t RowVersion) override;
  void UnloadBlobStream() override;
  // The inherited reset, skipped for a clean value without a loaded stream.
  void Reset() override;
  // Count bytes of Stream from its position become the loaded BLOB stream without marking the
  // value modified (rows read back from their stream form).
  void FillBlobStreamFrom(TKDBStream& Stream, int32_t Count);

  bool ReadNull() override;
  void SetRawNull(bool Value) override;
  // From the slot in one look where ReadSlotInteger can read it.
  void ReadIntegerOrNull(int64_t& Number, bool& Null) override {
    if (!ReadSlotInteger(Number, Null)) TKDBValue::ReadIntegerOrNull(Number, Null);
  }
  int32_t ReadSize() override;
  void WriteSize(int32_t Value) override { (void)Value; }
  int32_t ReadLength() override;
  void WriteLength(int32_t Value) override { (void)Value; }
  TKDBMemoryStream* GetRawBlobStream() override;
  void GetRawString(KString& Value) override;
  void GetRawAnsiString(std::string& Value) override;
  void GetRawUnicodeString(KString& Value) override;
  const char* GetRawAnsiBuffer(int32_t& Length) override;
  // A copy of the units, valid until the next call.
  const char16_t* GetRawUnicodeBuffer(int32_t& Length) override;
  void GetRawBytes(TKDBBytes& Bytes) override;
  const uint8_t* GetRawBytesBuffer(int32_t& Size) override;
  bool GetRawBoolean() override;
  int16_t GetRawSmallInt() override;
  int32_t GetRawInteger() override;
  int64_t GetRawLargeInt() override;
  Currency GetRawCurrency() override;
  double GetRawDouble() override;
  void SetRawString(KStringView Value) override;
  void SetRawAnsiString(std::string_view Value) override;
  void SetRawUnicodeString(KStringView Value) override;
  void SetRawBytes(const TKDBBytes& Value) override;
  void SetRawBlobStream(TKDBStream* Stream, int32_t Size) override;
  void SetRawBoolean(bool Value) override;
  void SetRawSmallInt(int16_t Value) override;
  void SetRawInteger(int32_t Value) override;
  // SetRawNull(false) then SetRawInteger(Value) in one look at the slot: the same bytes and marks
  // (a row id stamped on each row a build inserts).
  void StoreNotNullInteger(int32_t Value);
  void SetRawNotNullInteger(int32_t Value) override { StoreNotNullInteger(Value); }
  // The same for SetRawDouble.
  void SetRawNotNullDouble(double Value) override;
  // The same for an ANSI text that fits a varying ANSI slot whole (no truncation to make or
  // raise); anything else takes the two writes.
  void SetRawNotNullAnsiString(std::string_view Value) override;
  void SetRawLargeInt(int64_t Value) override;
  void SetRawCurrency(Currency Value) override;
  void SetRawDouble(double Value) override;
  void Assign(TKDBValue& FromValue) override;
  // Another static value with a slot of this form, the same character set (Unicode for text)
  // and, with the target and the source handed over, one data type is copied slot to slot. Not
  // large objects: their data lives in their streams.
  bool AssignWithoutConversion(const TKDBValue& Target, TKDBValue& FromValue, TKDBValue& FromHolder) override;
  // AssignWithoutConversion's test of the two slots' forms and the three values' types and
  // character sets (From holding FromValue's data): fixed by the columns and the reference, so a
  // caller copying one pair of values row after row asks once.
  bool CopiesSlotOf(const TKDBValue& Target, const TKDBValue& FromValue, const TKDBStaticRowValue& From) const;
  // Whether this value, bound to a copy of Other's row slots, reads exactly what Other reads: the
  // same slot and form, character set and value attributes, over a column of the same name (whose
  // errors it raises). Not large objects, whose data lives beside the row. Fixed by the two
  // rows' columns, so a caller reading a row in place instead of from its copy asks once.
  bool ReadsAsCopyOf(const TKDBStaticRowValue& Other) const;
  // AssignWithoutConversion's copy for a pair CopiesSlotOf allowed: false, with nothing written,
  // for a Null source or one slot of one buffer, which take the converting path.
  bool CopySlotFrom(const TKDBValue& Target, const TKDBStaticRowValue& From);
  // What CopySlotFrom's copy by stored bytes goes by for a pair CopiesSlotOf allowed beyond the
  // two slots' bytes, all fixed by the two columns: a caller copying the pair row after row (the
  // columns standing as they are for its run) plans once and copies with CopyStoredSlot.
  struct TSlotCopyPlan {
    // The field moved as one word of a number's width (2, 4 or 8); 0 for a character, bytes
    // or Boolean field, sized from the source's bytes; -1 where the copy never applies (a
    // decimal to round, another character width, a number field past the slot).
    int32_t NumberBytes = -1;
    bool MarksReferencing = false;  // the target's MarksReferencingColumns
  };
  TSlotCopyPlan PlanSlotCopy(const TKDBStaticRowValue& From) const;
  // CopySlotFrom's copy by stored bytes alone, with Plan planned for From while the columns stand
  // as then: true with the bytes and marks that copy leaves; false, nothing written, for a pair
  // it leaves to the checked or the converting path (a Null source, one slot of one buffer, a
  // slot outside its buffer, a damaged count), which the caller then takes. Without Mark the
  // marks are left as they were: for a caller whose row nothing reads the marks of before it
  // unmarks the row whole.
  bool CopyStoredSlot(const TKDBStaticRowValue& From, const TSlotCopyPlan& Plan, bool Mark = true);
  // CopySlotFrom's copy through Plan: by stored bytes, else (nothing written) the checked way.
  bool CopyPlannedSlot(const TKDBValue& Target, const TKDBStaticRowValue& From, const TSlotCopyPlan& Plan) {
    return CopyStoredSlot(From, Plan) || CopySlotFrom(Target, From);
  }
  // For a copy of a whole row buffer over another's: whether Other's slot lies where this
  // value's does with the same size, so that the copy brings its bytes into this slot as they
  // are; and the slot's size (0 without a slot).
  bool SharesSlotWith(const TKDBStaticRowValue& Other) const;
  int32_t ReadSlotSize() const { return FHasSlot ? FForm.SlotSize : 0; }
  // After such a copy brought From's slot (Plan planned for From) into this slot of a cleared
  // row, Row being the bound buffer's Size bytes: leaves what CopyStoredSlot, or the converting
  // path for a NULL, writes into the cleared slot (the not-null byte as 1, a NULL's field and
  // the bytes past a value's field zeroed, a Boolean as 0 or 1), marks untouched. False, the
  // slot left half done, for one CopyStoredSlot leaves to the checked path (a damaged count, a
  // field past the slot, a slot outside the buffer): the caller then fills the row afresh,
  // value by value.
  bool TidyCopiedSlot(uint8_t* Row, int64_t Size, const TSlotCopyPlan& Plan);
  // This slot in Row (Size bytes, laid out as the bound buffer) zeroed, as Clear leaves it;
  // false, nothing written, for a slot outside the buffer.
  bool ClearSlotIn(uint8_t* Row, int64_t Size) const;
  // A number's stream form is its slot field: written from one look at the slot.
  void Save(TKDBMemoryStream& Stream) override;
  // A dataset field's UTF-16 text that fits a varying Unicode slot whole is stored in one look
  // at the slot, with the bytes and marks the inherited load leaves (its null test, then the
  // text's write); everything else takes the inherited load. Every edited text field comes here.
  void LoadRaw(const void* Buffer, bool VCLFormat) override;
  // A SMALLINT, INTEGER or BIGINT value read from its slot in one look, widened with its sign
  // (Null for a NULL slot); False, nothing read, for any other value or one whose type a caller
  // changed away from its column's. Inline: a key built from a row reads its integer here for
  // every row.
  inline bool ReadSlotInteger(int64_t& Number, bool& Null) const { return ReadIntegerSlot<true>(nullptr, 0, Number, Null); }
  // ReadSlotInteger over Row, a row buffer of Size bytes laid out as the bound one but not bound:
  // for a reader that looks at a stored row where it lies. False also where ReadSlotInteger would
  // take the checked path; the caller then reads the row through the bound buffer.
  inline bool ReadSlotIntegerIn(const uint8_t* Row, int64_t Size, int64_t& Number, bool& Null) const {
    return ReadIntegerSlot<false>(Row, Size, Number, Null);
  }
  // The value field read from its slot in one look as the number type T, what ReadNull and the
  // raw read of T's width answer whatever the value's type (Null for a NULL slot, Number then
  // untouched); False, nothing read, for a value without a slot or a slot not whole inside the
  // buffer or too small for T, which the raw reads take through their checks.
  template <typename T>
  inline bool ReadSlotField(T& Number, bool& Null) const;
  // The converting copy (the base Assign) from a non-NULL From of this value's type, for a
  // number type whose slot field is its native form (SMALLINT, INTEGER, BIGINT, FLOAT, DATE,
  // TIME, TIMESTAMP, the intervals): written into the slot in one look with the marks that copy
  // leaves. False, nothing written, for any other value or type, a NULL From, or a slot the
  // checked path must look at (which then raises as it always did).
  bool StoreSlotNumber(TKDBValue& From);
  // A fixed or varying text value's stored units read from its slot in one look when the value
  // is of CharacterSet (Null for a NULL slot, Data and ByteCount then untouched; Data borrowed
  // from the row buffer until it changes, unaligned): what ReadNull and GetRawBytesBuffer answer
  // (GetRawAnsiBuffer for ANSI). False, nothing read, for any other value, another character set
  // or one whose type a caller changed away from its column's.
  bool ReadSlotText(int32_t CharacterSet, const uint8_t*& Data, int32_t& ByteCount, bool& Null) const;
  // ReadSlotText of an ANSI value, as characters.
  bool ReadSlotAnsi(const char*& Data, int32_t& Length, bool& Null) const;

 private:
  friend class TKDBStaticRowValueBlobMemoryStream;

  bool HasSlot() const;
  bool IsVaryingColumn() const;
  bool IsFixedColumn() const;
  bool IsStreamType() const;  // character, bytes or large object
  int32_t CharWidth() const;
  // The column's slot, after checking that all of it lies inside the buffer.
  TKDBSlot Slot() const;
  // The slot's first byte, or null where Slot would raise (no buffer, a slot past it).
  inline uint8_t* SlotBytes() const;
  // The slot's first byte in Row, a buffer of Size bytes, or null where it is not whole inside.
  inline const uint8_t* SlotBytesIn(const uint8_t* Row, int64_t Size) const;
  // The integer read of ReadSlotInteger (Bound) and ReadSlotIntegerIn (Row and Size used).
  template <bool Bound>
  inline bool ReadIntegerSlot(const uint8_t* Row, int64_t Size, int64_t& Number, bool& Null) const;
  // ReadSlotField of the slot at Bytes (null: none readable).
  template <typename T>
  inline bool ReadFieldFrom(const uint8_t* Bytes, T& Number, bool& Null) const;
  // ReadSlotInteger of a value of an integer type through Slot, which raises for a slot it
  // cannot read: the way a slot takes that is not whole inside the buffer or is too small.
  bool ReadCheckedSlotInteger(int64_t& Number, bool& Null) const;
  // For a slot whose bytes are Stored: how many bytes of its field hold a non-Null value as
  // CopySlotFrom copies it (the count and units of varying text, all units of fixed text, a
  // number's native bytes); -1 for a type it converts (decimal) or a field the checked path
  // must look at (a damaged count, a field past the slot).
  int32_t StoredFieldBytes(const uint8_t* Stored) const;
  // StoredFieldBytes of a character or bytes slot, without the look at the type.
  int32_t StoredUnitBytes(const uint8_t* Stored) const;
  // ReadSlotText's read of a slot its look refused, through Slot's checks (which raise).
  [[gnu::cold, gnu::noinline]] void ReadSlotTextChecked(const uint8_t*& Data, int32_t& ByteCount, bool& Null) const;
  // Slot's errors: no buffer bound, and a slot reaching past the bound buffer.
  [[noreturn, gnu::cold, gnu::noinline]] void RaiseUnbound() const;
  [[noreturn, gnu::cold, gnu::noinline]] void RaiseOutsideBuffer() const;
  // Error 601 "The column <name> is corrupt (...)".
  [[noreturn]] void RaiseSlotCorrupt(TKDBSlotDamage Damage) const override;
  // The value field's native form: read, or written and marked modified.
  template <typename T>
  T ReadField() const;
  template <typename T>
  void WriteField(T Value);
  // FieldOffset bytes into the value field, without a modified mark; nothing without a slot.
  template <typename T>
  T ReadFieldAt(int32_t FieldOffset) const;
  template <typename T>
  void WriteFieldAt(int32_t FieldOffset, T Value);
  // The number into a slot whole inside its buffer and wide enough, with the flag, the stream
  // copy dropped and both marks as the checked writes leave them; false, with nothing done,
  // where the slot is not so (the caller takes the checked writes). The slot is there.
  template <typename T>
  bool StoreNotNullNumber(T Value);
  // The characters or bytes of the value with their byte count; null when there are none.
  const uint8_t* StoredData(int32_t& ByteCount);
  // Stored bytes of a large object, from the loaded stream or else the slot.
  int32_t LargeObjectByteSize();
  void StoreText(KStringView Units, std::string_view AnsiBytes, bool Ansi);
  // Writes Count bytes into a character or bytes slot by the column's rules.
  void StoreBytes(const uint8_t* Data, int32_t Count, bool CheckTruncation, const TKDBBytes* ForMessage);
  void StoreLargeObject(const void* Data, int32_t ByteCount);
  // LoadRaw's one-look store of the NUL-ended UTF-16 units at Units (unaligned): false, with
  // nothing written, where the value or its slot is not of that form, the slot is not whole
  // inside the buffer or the text does not fit it whole (the checked path cuts or raises).
  bool LoadUnicodeInPlace(const uint8_t* Units);
  // Drops the stream copy of a character or bytes value after its slot changed.
  void DropSlotCopy();
  // A write through the BLOB stream (not while loading).
  void BlobStreamWritten();
  // Replaces the stream's contents while the loading mark is set; counts it loaded.
  void FillBlobStream(const void* Data, int32_t ByteCount);

  // The column's layout, taken once at creation like the value's kind (static or computed, with
  // or without a stream): every slot access would otherwise ask the column again through
  // virtual calls, on the hottest paths of key comparison and row decoding. Its character width
  // is the owner's character set's, which is the value's own, fixed at construction as well.
  TKDBSlotForm FForm;
  int32_t FRowOffset = 0;
  bool FHasSlot = false;
  bool FTextColumn = false;
  bool FBlobStreamLoaded = false;
  std::unique_ptr<TKDBStaticRowValueBlobMemoryStream> FBlobStream;  // types 1 to 3 only
  KString FUnicodeScratch;                                          // backs GetRawUnicodeBuffer
};

// The result holder of a computed value; it keeps varying values to their defined length.
class TKDBContainedRowExprValue : public TKDBContainedValue {
 public:
  explicit TKDBContainedRowExprValue(int32_t CharacterSetToUse)
      : TKDBContainedValue(CharacterSetToUse, true) {}
};

// A computed column's value: evaluated from the row through the row's EvaluateComputedColumn on
// first read, and again after the row is reset or the value is marked modified.
//
// States: not evaluated -> evaluated (first read; Evaluate) -> not evaluated (Reset,
// WriteModified). Writes reach the result only while the value is loaded from a stream; any
// other write is ignored, as the value is the expression's.
class TKDBComputedRowValue : public TKDBRowValue {
 public:
  TKDBComputedRowValue(TKDBRowValues& Owner, const TKDBRowColumn& ColumnToUse);
  ~TKDBComputedRowValue() override;

  bool ReadEvaluated() const { return FEvaluated; }
  // True evaluates now (nothing while evaluating or loading); False forgets the result.
  void WriteEvaluated(bool Value);
  void Evaluate() { WriteEvaluated(true); }

  TKDBMemoryStream* ReadBlobStream() override;
  void WriteModified(bool Value) override;
  void Reset() override;

  bool ReadNull() override;
  void SetRawNull(bool Value) override;
  int32_t ReadSize() override;
  void WriteSize(int32_t Value) override { (void)Value; }
  int32_t ReadLength() override;
  void WriteLength(int32_t Value) override { (void)Value; }
  TKDBMemoryStream* GetRawBlobStream() override;
  void GetRawString(KString& Value) override;
  void GetRawAnsiString(std::string& Value) override;
  void GetRawUnicodeString(KString& Value) override;
  const char* GetRawAnsiBuffer(int32_t& Length) override;
  const char16_t* GetRawUnicodeBuffer(int32_t& Length) override;
  void GetRawBytes(TKDBBytes& Bytes) override;
  const uint8_t* GetRawBytesBuffer(int32_t& Size) override;
  bool GetRawBoolean() override;
  int16_t GetRawSmallInt() override;
  int32_t GetRawInteger() override;
  int64_t GetRawLargeInt() override;
  Currency GetRawCurrency() override;
  double GetRawDouble() override;
  void SetRawString(KStringView Value) override;
  void SetRawAnsiString(std::string_view Value) override;
  void SetRawUnicodeString(KStringView Value) override;
  void SetRawBytes(const TKDBBytes& Value) override;
  void SetRawBlobStream(TKDBStream* Stream, int32_t Size) override;
  void SetRawBoolean(bool Value) override;
  void SetRawSmallInt(int16_t Value) override;
  void SetRawInteger(int32_t Value) override;
  void SetRawLargeInt(int64_t Value) override;
  void SetRawCurrency(Currency Value) override;
  void SetRawDouble(double Value) override;
  void Assign(TKDBValue& FromValue) override;
  void Save(TKDBMemoryStream& Stream) override;
  void Load(TKDBMemoryStream& Stream) override;

 private:
  // The result after evaluating.
  TKDBContainedRowExprValue& Result();

  bool FEvaluating = false;
  bool FEvaluated = false;
  bool FLoading = false;
  bool FBlobPositioned = false;
  TKDBExprToken* FTokens;  // borrowed from the column
  std::unique_ptr<TKDBContainedRowExprValue> FValue;
};

// One row: a value per column of the column list, over a row buffer bound by the owner.
//
// Invariants: value i belongs to column i of Columns; the values read and write only the bound
// buffer, which must be at least RowsetRowSize bytes; binding a buffer, Clear, Assign from
// another row and Load reset every value. Modified is True once any value was marked modified
// since the last Reset. Loading or saving a large object needs the BLOB access, evaluating a
// computed column the evaluator; without them those operations raise EInvalidOperation.
class TKDBRowValues : public TKDBValues {
 public:
  // ColumnsToUse is borrowed and outlives the row. CreateComputed makes computed columns
  // evaluate; without it they read as null.
  TKDBRowValues(int32_t CharacterSetToUse, const TKDBRowLayout& ColumnsToUse, bool CreateComputed);

  const TKDBRowLayout& ReadColumns() const { return FColumns; }
  TKDBRowValues* AsRowValues() override { return this; }
  // Borrowed; null until bound.
  TKDBMemoryStream* ReadBufferStream() const { return FBufferStream; }
  // Stream is borrowed and must outlive its use by the row; every value is reset.
  void SetBufferStream(TKDBMemoryStream* Stream);
  // The buffer and the two services, all borrowed for as long as the row uses them (either
  // service may be null when the row never needs it); every value is reset.
  void Bind(TKDBMemoryStream* Stream, TKDBRowBlobAccess* BlobAccess, TKDBComputedColumnEvaluator* Evaluator);
  // Borrowed; null until bound.
  TKDBRowBlobAccess* ReadBlobAccess() const { return FBlobAccess; }
  TKDBComputedColumnEvaluator* ReadEvaluator() const { return FEvaluator; }
  bool ReadModified() const { return FModified; }
  // Sets every value's Modified and the row's.
  void WriteModified(bool Value);
  bool ReadRaiseTruncationErrors() const { return FRaiseTruncationErrors; }
  void WriteRaiseTruncationErrors(bool Value) { FRaiseTruncationErrors = Value; }
  // Borrowed; the value of column Index. Inline: a reader asks for each value of every row.
  TKDBRowValue* GetValue(int32_t Index) const {
    if (Index < 0 || Index >= ReadCount()) RaiseValueIndexError();
    return static_cast<TKDBRowValue*>(ReadItems(Index));
  }

  // Through the BLOB access: fills Stream with the large object stored under BlockNumber.
  void ReadBlobStream(int32_t BlockNumber, TKDBMemoryStream& Stream, bool Compressed);
  // Through the BLOB access when there is one, else EKDBStreamError.
  [[noreturn]] void RaiseDamagedBlob(const KString& Msg);
  // Through the BLOB access: stores Stream as the large object that was under BlockNumber (0 =
  // none yet) and answers its new block number and size.
  void WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, int32_t& Size, int32_t Compression,
                       TKDBMemoryStream& Stream);
  // Through the evaluator: evaluates Tokens over this row into Value.
  void EvaluateComputedColumn(TKDBExprToken* Tokens, TKDBValue& Value);

  TKDBValue* CreateValue(int32_t Index) override;
  // Zeroes the whole buffer, header included, so every column reads null; resets the values.
  void Clear() override;
  // Clear, then Assign(FromValues): the same bytes and marks, without zeroing first the slots
  // the copy overwrites.
  void ClearAndAssign(TKDBValues& FromValues);
  // From another row: reset, then the other buffer from byte 17 on copied over this one, and
  // the large objects changed there but not yet stored (still modified here); from any other
  // list value by value.
  void Assign(TKDBValues& FromValues) override;
  // Position by position, hidden columns skipped; texts with the value's own collation and
  // PartialLength only at the other list's last position.
  int32_t Compare(TKDBValues& ValuesToCompare, int32_t PartialLength, bool CaseInsensitive) override;
  // The value of each listed column's position against ValuesToCompare in list order.
  virtual int32_t Compare(TKDBValues& ValuesToCompare, int32_t PartialLength, bool CaseInsensitive,
                          const TKDBRowColumns& ColumnsToCompare);
  using TKDBValues::Load;
  using TKDBValues::Save;
  // The buffer from byte 17 to its end, then with StreamModified one Boolean per value.
  virtual void Save(TKDBMemoryStream& Stream, bool StreamModified);
  // The same form back; a stream cut short raises EKDBStreamError. The flags of computed and
  // generated columns are read and ignored.
  virtual void Load(TKDBMemoryStream& Stream, bool StreamModified);
  // Over the large-object columns.
  void LoadBlobStreams();
  void SaveBlobStreams(int32_t RowVersion);
  // Over every value.
  void UnloadBlobStreams();
  // The block numbers of the large-object columns from another row of the same layout, or 0.
  void SetBlobBlockNumbers(TKDBRowValues& NewValues);
  void ClearBlobBlockNumbers();
  // Every value reset, row not modified.
  virtual void Reset();
  // For an owner whose columns stay as they are for the row's life: when no column is referenced
  // by a computed or generated column, writes stop looking for such columns. Answers whether so.
  bool SkipReferencingLook();

 private:
  friend class TKDBRowValue;
  void CreateValues(bool CreateComputed);
  [[noreturn, gnu::cold]] static void RaiseValueIndexError();
  // The buffer, or EInvalidOperation when none is bound.
  TKDBMemoryStream& Buffer() const;
  int32_t CompareAt(TKDBRowValue& Item, TKDBValue& Other, bool LastPosition, int32_t PartialLength,
                    bool CaseInsensitive);

  TKDBMemoryStream* FBufferStream = nullptr;          // borrowed
  TKDBRowBlobAccess* FBlobAccess = nullptr;           // borrowed
  TKDBComputedColumnEvaluator* FEvaluator = nullptr;  // borrowed
  const TKDBRowLayout& FColumns;
  bool FRaiseTruncationErrors = true;
  bool FCreateComputedColumns;
  bool FModified = false;
  bool FNoReferencingColumns = false;  // set only by SkipReferencingLook after checking every column
  // False only while every value is as a Reset leaves it (ReadResetPending false for each): a
  // row read or copied again and again then skips the walk over its values. Whatever marks a
  // value, or gives it state of its own, sets it (NotePending), as does every value added.
  bool FResetPending = true;
  // While FResetPending: the one value that may have anything to undo, at its column's
  // position; null when more may, or which is not known (values added). Borrowed, and only
  // compared with the item at that position: a value moved or gone is no longer there, and the
  // walks then take every value. A row written and read again, value by value, marks one column
  // at a time: its unmarking and its next reset then touch that value alone.
  TKDBRowValue* FOnlyPending = nullptr;
  int32_t FOnlyPendingAt = 0;
  // Called by a value given a mark or state of its own.
  void NotePending(TKDBRowValue& Value) {
    if (!FResetPending) {
      FResetPending = true;
      FOnlyPending = &Value;
      FOnlyPendingAt = Value.ReadColumn().ReadPosition();
    } else if (FOnlyPending != &Value) {
      FOnlyPending = nullptr;
    }
  }
  // FOnlyPending while it still stands at its position; else null.
  TKDBRowValue* OnlyPendingValue() const {
    if (FOnlyPending == nullptr || FOnlyPendingAt < 0 || FOnlyPendingAt >= ReadCount() ||
        ReadItems(FOnlyPendingAt) != FOnlyPending)
      return nullptr;
    return FOnlyPending;
  }
  // Reset's step for one value.
  static void ResetValue(TKDBRowValue& Value);
};

// Always inline: the reads in one look stand on it, and a call would cost what they save.
[[gnu::always_inline]] inline const uint8_t* TKDBStaticRowValue::SlotBytesIn(const uint8_t* Row, int64_t Size) const {
  const int64_t offset = FRowOffset;
  if (offset < RowHeaderSize || FForm.SlotSize < 1 || offset + FForm.SlotSize > Size) return nullptr;
  return Row + offset;
}

[[gnu::always_inline]] inline uint8_t* TKDBStaticRowValue::SlotBytes() const {
  TKDBMemoryStream* buffer = ReadRowValues().ReadBufferStream();
  if (buffer == nullptr) return nullptr;
  return const_cast<uint8_t*>(SlotBytesIn(buffer->ReadMemory(), buffer->ReadSize()));
}

template <typename T>
inline bool TKDBStaticRowValue::ReadFieldFrom(const uint8_t* Bytes, T& Number, bool& Null) const {
  if (Bytes == nullptr || 1 + static_cast<int32_t>(sizeof(T)) > FForm.SlotSize) return false;
  Null = Bytes[0] == 0;
  if (!Null) std::memcpy(&Number, Bytes + 1, sizeof(T));
  return true;
}

template <typename T>
inline bool TKDBStaticRowValue::ReadSlotField(T& Number, bool& Null) const {
  return ReadFieldFrom(FHasSlot ? SlotBytes() : nullptr, Number, Null);
}

template <bool Bound>
inline bool TKDBStaticRowValue::ReadIntegerSlot(const uint8_t* Row, int64_t Size, int64_t& Number, bool& Null) const {
  const int32_t type = FForm.DataType;
  const int32_t width = type == DataTypeSmallInt ? 2 : type == DataTypeInteger ? 4 : type == DataTypeBigInt ? 8 : 0;
  if (width == 0 || !FHasSlot || ReadDataType() != type) return false;
  // A slot whole inside the buffer with room for its number is read in place, what the slot
  // view reads there; any other takes the view, which raises where a read must.
  auto widened = [&](auto Narrow) {
    const uint8_t* bytes = Bound ? SlotBytes() : SlotBytesIn(Row, Size);
    if (!ReadFieldFrom(bytes, Narrow, Null)) return Bound && ReadCheckedSlotInteger(Number, Null);
    if (!Null) Number = Narrow;
    return true;
  };
  return width == 2 ? widened(int16_t{0}) : width == 4 ? widened(int32_t{0}) : widened(int64_t{0});
}

// The slot form of Column in a row buffer of CharacterSet: what every reader of row slots, the
// row values and the row file's damage checks alike, lays over the column's bytes.
TKDBSlotForm RowSlotForm(const TKDBRowColumn& Column, int32_t CharacterSet);

// One locked row: who locked it and whether the lock outlives the transaction's end.
class TKDBRowLock : public TKDBBaseObject {
 public:
  // Owner is borrowed (the cursor or session that locked the row); never dereferenced here.
  TKDBRowLock(TKDBBaseObject* Owner, bool KeepTransaction)
      : FOwner(Owner), FKeepTransaction(KeepTransaction) {}

  TKDBBaseObject* ReadOwner() const { return FOwner; }
  bool ReadKeepTransaction() const { return FKeepTransaction; }
  void WriteKeepTransaction(bool Value) { FKeepTransaction = Value; }

 private:
  friend class TKDBRowLocks;  // takes a freed lock up again for the next row locked
  TKDBBaseObject* FOwner;
  bool FKeepTransaction;
};

// The set of locked row numbers (positive), each with its lock. Locks made by Add belong to the
// set; locks given to AddRowLock stay their giver's. Remove frees an owned lock (or keeps it,
// unused, for a later Add), Delete hands it back to the caller.
class TKDBRowLocks : public TKDBBaseObject {
 public:
  TKDBRowLocks();
  ~TKDBRowLocks() override;

  int32_t ReadCount() const;
  // Nothing when the row is already locked or RowNumber is not positive.
  void Add(TKDBBaseObject* LockOwner, int32_t RowNumber, bool KeepTrans);
  // RowLockToAdd stays the caller's; an existing entry of the row is removed first.
  void AddRowLock(int32_t RowNumber, TKDBRowLock* RowLockToAdd);
  bool Find(int32_t RowNumber) const;
  // RowLock is borrowed.
  bool Find(int32_t RowNumber, TKDBRowLock*& RowLock) const;
  // The next locked row above RowNumber (start with 0).
  bool FindNext(int32_t& RowNumber) const;
  bool FindNext(int32_t& RowNumber, TKDBRowLock*& RowLock) const;
  // Forgets the entry without freeing its lock; answers the lock, which the caller now owns
  // when the set owned it.
  TKDBRowLock* Delete(int32_t RowNumber);
  // Forgets the entry and frees an owned lock, or keeps it for a later Add.
  void Remove(int32_t RowNumber);
  // Hands the row's owned lock to Target as it is, no lock made or freed (a lock Target holds
  // for the row already stays, and this one is freed); False, and nothing done, for a row
  // without an entry or with a borrowed lock.
  bool MoveTo(int32_t RowNumber, TKDBRowLocks& Target);
  void RemoveAll();

 private:
  // A set-wide change locks and unlocks a row per row it writes: one node per lock keeps that
  // cheap where a bitmap made and dropped its inner nodes each time, and the few nodes Remove
  // took out last, each with its lock, wait in FSpare for the next Add instead of being freed
  // and made again.
  struct TEntry {
    TKDBRowLock* Lock = nullptr;  // owned unless Borrowed
    bool Borrowed = false;        // the lock came from AddRowLock and stays its giver's
  };
  using TLockMap = std::map<int32_t, TEntry>;
  // Removes the entry; an owned lock is kept with its node in FSpare while there is room.
  void Retire(TLockMap::iterator Entry);
  TLockMap FLocks;  // every locked row, ascending
  // Nodes out of FLocks, each holding an owned lock (or none); at most SpareNodes of them.
  std::vector<TLockMap::node_type> FSpare;
  static constexpr size_t SpareNodes = 8;
};

}  // namespace kdb
