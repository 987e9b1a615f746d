// Index keys: the values of an index's key columns as they lie in an index page, the value lists
// that search and carry keys, and the key cursor that walks the key and row entries of one page.
// Keys are stored in each column's native form and compared as typed values with the key
// column's collation and direction; nothing here makes them byte-comparable.
//
// Key bytes: one slot per key column, IndexSize (Size + 1) bytes wide, in the shared slot form
// of rows (kdbslot.h): a not-null flag byte, then the value (varying text and bytes: Word count
// then data; fixed and GUID: exactly Length characters or bytes; numbers little-endian). A text
// index has one varying text slot of bytes-per-character x word length + 3 bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbslot.h"
#include "engine/base/kdbvalue.h"

namespace kdb {

class TKDBColumn;
class TKDBIndex;
class TKDBIndexKey;
class TKDBIndexPage;
class TKDBStaticRowValue;

// One key column's value, read and written in place in the key cursor's current key entry of
// whatever page the cursor is bound to. Every access is bounds-checked against the page bytes:
// a stored count that does not fit its slot is a corrupt page (error 601), never an overrun.
class TKDBIndexKeyValue final : public TKDBValue, private TKDBSlotReporter {
 public:
  // Owner is borrowed and outlives the value. BindOffset: the slot's offset inside the key.
  TKDBIndexKeyValue(TKDBIndexKey* Owner, int32_t BindPosition, int32_t BindOffset);

  TKDBIndexKey* ReadIndexKey() const { return FIndexKey; }
  int32_t ReadKeyPosition() const { return FKeyPosition; }
  int32_t ReadKeyOffset() const { return FKeyOffset; }
  // Bytes of the value's slot in the key, its flag included.
  int32_t ReadSlotSize() const { return FSlotSize; }
  // Borrowed from the catalog; null for a key column whose source column is missing.
  TKDBColumn* ReadColumn() const { return FColumn; }
  int32_t ReadColumnLength() const { return FColumnLength; }
  int32_t ReadColumnSize() const { return FColumnSize; }

  bool ReadNull() override;
  void SetRawNull(bool Value) override;
  // The value made not Null and given Value: the bytes SetRawNull(false) and the raw setter of
  // Value's type leave, written through one look at the slot (a built key's many writes).
  void StoreRawBoolean(bool Value);
  void StoreRawSmallInt(int16_t Value);
  void StoreRawInteger(int32_t Value);
  void StoreRawLargeInt(int64_t Value);
  void StoreRawDouble(double Value);
  // Text stored in the same code page is taken as its bytes when they are printable ASCII (what
  // the copy by way of UTF-16 gives back byte for byte); everything else converts as any value.
  void Assign(TKDBValue& FromValue) override;
  int32_t ReadSize() override { return FColumnSize; }
  void WriteSize(int32_t) override {}
  int32_t ReadLength() override;
  void WriteLength(int32_t) override {}
  TKDBMemoryStream* GetRawBlobStream() override { return nullptr; }
  void GetRawString(KString& Value) override;
  void GetRawAnsiString(std::string& Value) override;
  void GetRawUnicodeString(KString& Value) override;
  const char* GetRawAnsiBuffer(int32_t& Length) override;
  // A copy of the stored units: page offsets need not be aligned for UTF-16.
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
  void SetRawBlobStream(TKDBStream*, int32_t) override {}
  void SetRawBoolean(bool Value) override;
  void SetRawSmallInt(int16_t Value) override;
  void SetRawInteger(int32_t Value) override;
  void SetRawLargeInt(int64_t Value) override;
  void SetRawCurrency(Currency Value) override;
  void SetRawDouble(double Value) override;

 private:
  // The slot at the cursor's key entry, after checking that all of it lies inside the page.
  TKDBSlot Slot() const;
  // The column's slot shape.
  TKDBSlotForm Form() const;
  // The slot of the key entry at EntryOffset of the page (checked as Slot), read with Form.
  TKDBSlot SlotAt(int32_t EntryOffset, const TKDBSlotForm& SlotForm) const;
  // The slot inside a key entry the caller checked to lie whole inside the page.
  TKDBSlot SlotIn(uint8_t* Entry, const TKDBSlotForm& SlotForm) const {
    return TKDBSlot(Entry + FKeyOffset, SlotForm, *this);
  }
  // Error 601 through the page's file.
  [[noreturn]] void RaiseSlotCorrupt(TKDBSlotDamage Damage) const override;
  bool IsCharOrBytes() const;
  // Bytes per stored character: 2 for Unicode text, else 1.
  int32_t CharWidth() const;
  // The stored characters or bytes (address and count of units), checked against the slot.
  const uint8_t* StoredData(int32_t& UnitCount);
  void StoreText(KStringView Units, std::string_view AnsiBytes, bool Ansi);
  // Assign of a value of the column's own number type (booleans, integers, dates and times,
  // floats) that is not null: the flag and the number written through one view of the slot, the
  // bytes the general assignment leaves. False, nothing written, for anything else.
  bool AssignNumber(TKDBValue& FromValue);
  // AssignNumber's write from a row's SMALLINT, INTEGER or BIGINT value of this value's type
  // (the caller matched the types): the same bytes, False with nothing written for a NULL.
  [[gnu::always_inline]] inline bool AssignRowInteger(const TKDBStaticRowValue& FromValue);
  template <typename T>
  void StoreNumber(T Value);
  template <typename T>
  T ReadNative();
  template <typename T>
  void WriteNative(T Value);

  TKDBIndexKey* FIndexKey;  // borrowed
  int32_t FKeyPosition;
  int32_t FKeyOffset;
  TKDBColumn* FColumn = nullptr;  // borrowed
  int32_t FColumnLength = 0;
  int32_t FColumnSize = 0;
  int32_t FSlotSize = 0;    // bytes of the slot, flag included
  KString FUnicodeScratch;  // backs GetRawUnicodeBuffer

  friend class TKDBIndexKey;
};

// A key value list tied to its index: collation and direction per key column, and a RowID. It
// does not own its values unless a descendant says so.
class TKDBIndexKeyValues : public TKDBKeyValues {
 public:
  // Owner is borrowed and outlives the list.
  TKDBIndexKeyValues(int32_t CharacterSetToUse, TKDBIndex* Owner);

  TKDBIndex* ReadOwnerIndex() const { return FOwnerIndex; }

  // Values made null, RowID 0.
  void Clear() override;
  int32_t GetColumnCollation(int32_t Index) override;
  bool GetColumnDescending(int32_t Index) override;
  int32_t ReadRowID() override { return FRowID; }
  void WriteRowID(int32_t Value) override { FRowID = Value; }

 protected:
  TKDBIndexKeyValues(int32_t CharacterSetToUse, TKDBIndex* Owner, bool OwnsValues);

 private:
  TKDBIndex* FOwnerIndex;  // borrowed
  int32_t FRowID = 0;
};

// A self-contained key value of a search or separator key: holds its defined length.
class TKDBContainedIndexKeyValue final : public TKDBContainedValue {
 public:
  explicit TKDBContainedIndexKeyValue(int32_t CharacterSetToUse)
      : TKDBContainedValue(CharacterSetToUse, true) {}
};

// A key list owning one contained value per key column, typed like the key columns (a text
// index: varying text of the word length), truncation errors off.
class TKDBContainedIndexKeyValues final : public TKDBIndexKeyValues {
 public:
  TKDBContainedIndexKeyValues(int32_t CharacterSetToUse, TKDBIndex* Owner);
  // Every value created is freed, whatever the count was set to.
  ~TKDBContainedIndexKeyValues() override;

  // Values for the key columns only; null beyond them.
  TKDBValue* CreateValue(int32_t Index) override;
  // Takes FromValues' count (at most the key-column count), values and, from a key, its RowID.
  void Assign(TKDBValues& FromValues) override;

 private:
  int32_t FValueCount = 0;
};

// The key cursor on one index page: the current key entry and, in a non-unique index, the
// current row entry of that key. Its values are bound to the page bytes at the cursor, so a
// read after a move reads the new entry; copy into TKDBContainedIndexKeyValues to keep a key.
//
// Positions: PageOffset = HeaderSize + KeyIndex x KeyStreamSize; in a non-unique index
// RowIDPageOffset = HeaderSize + KeyCount x KeyStreamSize + (KeyRowCounts[KeyIndex] + RowIndex)
// x RowStreamSize, and 0 in a unique index (which has no row entries).
class TKDBIndexKey final : public TKDBKeyValues {
 public:
  // Owner is borrowed and outlives the cursor; the page is set afterwards.
  TKDBIndexKey(int32_t CharacterSetToUse, TKDBIndex* Owner);

  TKDBIndex* ReadOwnerIndex() const { return FOwnerIndex; }
  // Borrowed; null until set.
  TKDBIndexPage* ReadIndexPage() const { return FIndexPage; }
  void WriteIndexPage(TKDBIndexPage* Value) { FIndexPage = Value; }
  int32_t ReadKeyIndex() const { return FKeyIndex; }
  int32_t ReadRowIndex() const { return FRowIndex; }
  int32_t ReadPageOffset() const { return FPageOffset; }
  int32_t ReadKeySize() const { return FKeyOffset; }
  int32_t ReadRowIDPageOffset() const { return FRowIDPageOffset; }
  // The row number (leaf) or child page number (internal page) of the current entry.
  int32_t ReadNumber();
  void WriteNumber(int32_t Value);
  // Rows of the current key: always 1 in a unique index (writes ignored there).
  uint16_t ReadRowCount();
  void WriteRowCount(uint16_t Value);

  TKDBValue* CreateValue(int32_t Index) override;
  // Zeroes the current key entry's key bytes and, in a non-unique index, its RowID.
  void Clear() override;
  // Assign of a key list, whose RowID is known to come along: no run-time look at its type.
  void AssignKey(TKDBKeyValues& Values);
  // The number Values stand for in this key's order, where that order is the numbers': a key
  // of one SMALLINT, INTEGER or BIGINT column in ascending order, and Values one row's value of
  // that type, not NULL (keys then order as their numbers do). False for anything else. Needs
  // no page.
  bool ReadSingleInteger(TKDBKeyValues& Values, int64_t& Number);
  // The key's own value of key column Position (owned by the key), while the list still holds
  // it there; null otherwise.
  TKDBIndexKeyValue* BoundValue(int32_t Position) const;
  int32_t GetColumnCollation(int32_t Index) override;
  bool GetColumnDescending(int32_t Index) override;
  // The current row entry's RowID; 0 and ignored in a unique index.
  int32_t ReadRowID() override;
  void WriteRowID(int32_t Value) override;

  void First();
  void Last();
  // The next (prior) row, crossing into the next (prior) key; False and unchanged at the end.
  bool Next();
  bool Prior();
  void MoveTo(int32_t NewKeyIndex);
  void MoveToRow(int32_t NewRowIndex);
  void FirstRow();
  void LastRow();
  // Takes the position of another cursor on the same page.
  void MoveToKey(TKDBIndexKey& KeyToUse);
  // Binary search of the key's rows by RowID: -1, 0 or 1 for the last probe, where the cursor
  // stays; 1 for a key without rows; 0 in a unique index.
  int32_t SearchRow(int32_t SearchRowID);
  // As SearchRow, but a final -1 moves one row on: where SearchRowID belongs.
  int32_t SearchRowForInsert(int32_t SearchRowID);
  void IncRowCount(int32_t IncrementBy);
  void DecRowCount(int32_t IncrementBy);
  // Sets the bit of each row number from the current row to the key's last (prior: back to
  // row 0); numbers outside 1..BitCount are skipped. The cursor ends on the last row visited.
  void SetNextBitmapValue(TKDBSparseBitmap& Bitmap);
  void SetPriorBitmapValue(TKDBSparseBitmap& Bitmap);
  // Appends the number of each of the key's rows, from its first, to Numbers (those below 1
  // skipped) and ends on the last row, as LastRow leaves it. The rows' entries lie one after
  // another: their span is checked once, not moved to and checked row by row.
  void AppendRowNumbers(std::vector<int32_t>& Numbers);
  bool AnyNull(int32_t NumKeyValues);
  bool AllNull(int32_t NumKeyValues);

  // Recomputes the offsets of the current position (after the page's layout changed). Inline
  // (with the page's layout, in its header): every move of the cursor takes it.
  inline void UpdateOffsets();

  // A page search compares many entries with the same values: PrepareCompare reads those
  // values once, and ComparePrepared then reads only the page, with no virtual call per value,
  // answering exactly what Compare answers at that entry. False (nothing prepared) where the
  // general comparison must decide: a value of another data type or character set, a column of
  // a kind not handled here, a list that is this cursor. Values must not change until the last
  // ComparePrepared of the search.
  bool PrepareCompare(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive);
  // Compare of key entry KeyIndex of the bound page with the prepared values; the cursor does
  // not move. A slot that does not fit the page or its column raises 601 as a read would.
  // Inline (with the page's layout, in its header): a preparation of one integer read in place
  // is answered there by the stored integer, as the page search's probes order it; the walks
  // after a search compare each key so.
  inline int32_t ComparePrepared(int32_t KeyIndex);
  // Whether the last PrepareCompare prepared values (then still the search's, unchanged).
  bool ReadComparePrepared() const { return FPreparedCount > 0; }
  // A page search's probes without a call or a page check each: when the last PrepareCompare
  // prepared values whose columns are read in place and every key entry of the bound page lies
  // inside it, the address of entry 0 (entry i is KeyStreamSize x i bytes on); else null.
  // Inline (with the page's layout, in its header): every page search asks it once.
  inline const uint8_t* DirectEntries() const;
  // The row number of a unique leaf's entry at Entry whose key bytes are KeySize long
  // (ReadKeySize): what ReadNumber reads there. The caller has checked that the number's four
  // bytes lie inside the page.
  static int32_t EntryNumber(const uint8_t* Entry, int32_t KeySize) {
    const uint32_t bits = Load<uint32_t>(Entry + KeySize);
    if constexpr (std::endian::native == std::endian::big)
      return static_cast<int32_t>(__builtin_bswap32(bits));
    return static_cast<int32_t>(bits);
  }
  // ComparePrepared on the key entry at Entry (from DirectEntries), reading its slots in place
  // with what PrepareCompare checked once; only stored counts are checked per entry. False,
  // Result unset, when one does not fit: ComparePrepared then reports it as a read would.
  // Inline: each probe of a page search takes it in place.
  inline bool CompareDirect(const uint8_t* Entry, int32_t& Result) const;
  // When the last PrepareCompare prepared one integer value that is not NULL, its column read
  // in place (DirectEntries answers entries): the slot's offset inside the key entry, the
  // slot's integer width (4 or 8), the value and the column's direction, so that a page search
  // can order entries by the stored integer alone, as CompareDirect would. False otherwise.
  // Inline: every page search asks it once.
  inline bool ReadDirectInteger(int32_t& Offset, int32_t& Width, int64_t& Number, bool& Descending) const;
  // Where key column Column is a SMALLINT, INTEGER or BIGINT whose slot lies inside the key
  // entry (the key's own value in place): the slot's offset inside the key entry and the
  // integer's width (2, 4 or 8), so that a walk comparing many keys with the same numbers reads
  // each key's number in place. False otherwise. Needs no page.
  bool ReadIntegerSlot(int32_t Column, int32_t& Offset, int32_t& Width);
  // What ReadDirectInteger tells after PrepareCompare(Values, ...) where that preparation is of
  // one INTEGER or BIGINT value that is not NULL, of the first key column alone (the common count
  // of the lists 1), read without preparing anything: a seek of one integer goes from its value
  // straight to the pages' bytes. The value is read as PrepareCompare reads it. False wherever
  // the preparation would be anything else: the caller then prepares as ever. Needs no page.
  bool ReadSearchInteger(TKDBValues& Values, int32_t& Offset, int32_t& Width, int64_t& Number,
                         bool& Descending);
  // The current key entry's key bytes, where they lie inside the bound page; null otherwise.
  // Inline (with the page's layout, in its header): a walk asks it at every key.
  inline const uint8_t* CurrentEntry() const;
  // The integer of Width bytes (2, 4 or 8, as ReadIntegerSlot tells) in the slot at Slot, whose
  // first byte (the NULL flag, 0 for NULL) the caller has looked at.
  static int64_t LoadSlotInteger(const uint8_t* Slot, int32_t Width) {
    return Width == 2 ? Load<int16_t>(Slot + 1)
                      : (Width == 4 ? Load<int32_t>(Slot + 1) : Load<int64_t>(Slot + 1));
  }
  // What CompareDirect reads of one prepared text or bytes value ordered by its bytes: the slot's
  // offset in the key entry, its most units (-1: a fixed slot of Length units), whether stored
  // trailing blanks are set aside (ANSI text), and the searched bytes (borrowed, blanks aside).
  struct TKDBDirectBytes {
    int32_t Offset = 0;
    int32_t MaxUnits = -1;
    int32_t Length = 0;
    bool TrimBlanks = false;
    const uint8_t* Data = nullptr;
    int32_t Size = 0;
  };
  // Whether the preparation is one such value, not NULL, of an ascending column: CompareDirect
  // then answers OrderOfSlotBytes for each entry's slot (NULL first). Valid where DirectEntries
  // is not null.
  inline bool SingleBytes(TKDBDirectBytes& Direct) const;
  // The order of the bytes in the non-NULL Slot and Direct's; False, Result unset, when the
  // slot's count claims more than its room.
  static bool OrderOfSlotBytes(const TKDBDirectBytes& Direct, const uint8_t* Slot, int32_t& Result) {
    int32_t count = std::max(Direct.Length, 0);
    const uint8_t* units = Slot + 1;
    if (Direct.MaxUnits >= 0) {
      count = Load<uint16_t>(Slot + 1);
      if (count > Direct.MaxUnits) return false;
      units = Slot + 3;
    }
    // Text in byte order sets its trailing blanks aside (the searched side's already are).
    if (Direct.TrimBlanks)
      while (count > 0 && units[count - 1] == ' ') --count;
    Result = OrderOfBytes(units, count, Direct.Data, Direct.Size);
    return true;
  }
  // The order of the stored integer in Slot (Width bytes, 4 or 8, after its NULL flag, as
  // ReadDirectInteger tells) against Number on an ascending column: a NULL slot first.
  static int32_t OrderOfSlotInteger(const uint8_t* Slot, int32_t Width, int64_t Number) {
    if (Slot[0] == 0) return -1;
    return Width == 4 ? OrderOf<int64_t>(Load<int32_t>(Slot + 1), Number)
                      : OrderOf<int64_t>(Load<int64_t>(Slot + 1), Number);
  }
  // A descent searches every level for the same values, each level with a cursor of its own:
  // while Source (a cursor of the same index, borrowed; null for none) holds the preparation of
  // the search in progress, PrepareCompare of the same values, partial length and case takes a
  // copy of it instead of reading the values again. The one who sets it clears it before the
  // values may change.
  void WritePreparedSource(TKDBIndexKey* Source) { FPreparedSource = Source; }
  // Forgets the last preparation: a source whose search prepares nothing offers none.
  void ForgetPrepared() { FPreparedCount = 0; }

 private:
  // How ComparePrepared reads and orders one column.
  enum TKDBPreparedKind { pkAnsi, pkUnicode, pkBytes, pkBoolean, pkSmallInt, pkInteger, pkLargeInt, pkDouble, pkCurrency };
  // One searched value as PrepareCompare read it, with the stored column's form: the fields
  // copied whole when another cursor adopts the preparation (TKDBPreparedValue adds the text
  // it copies only where it is read).
  struct TKDBPreparedFields {
    TKDBIndexKeyValue* Stored = nullptr;  // borrowed: the cursor's bound value of the column
    TKDBValue* Source = nullptr;          // borrowed: the searched value, for this search only
    TKDBSlotForm Form;
    TKDBPreparedKind Kind = pkInteger;
    int32_t Collation = 0;
    int32_t PartialLength = 0;
    bool Descending = false;
    bool Null = false;
    // ANSI text under the built-in collation, case kept, no partial length: ordered by its
    // bytes with trailing blanks aside, the searched side's taken off once here (Size).
    bool ByteOrder = false;
    int64_t Number = 0;  // integers, booleans and currency
    double Real = 0;
    const uint8_t* Data = nullptr;  // ANSI text and bytes: borrowed from the searched value
    int32_t Size = 0;               // units of Data or Units
    // For CompareDirect: the slot's offset inside the key entry, and the most units a varying
    // slot's stored count may claim (the column's length and the slot's room, whichever is
    // less); -1 for a fixed slot, whose units are Form.Length.
    int32_t Offset = 0;
    int32_t MaxUnits = -1;
  };
  struct TKDBPreparedValue : TKDBPreparedFields {
    // Unicode text, copied (the value's buffer is a scratch); read for a non-null pkUnicode
    // value alone, and left stale otherwise.
    KString Units;
  };

  // What a preparation takes of one key column whatever the searched values: the fields of its
  // stored form (the value's own left at their defaults), whether PrepareCompare handles its
  // kind and slot at all, and whether ANSI text sorts by the built-in order with case kept (byte
  // order then needs only a search without partial length or case folding). IntegerWidth: for a
  // SMALLINT, INTEGER or BIGINT column whose slot holds its integer (ReadIntegerSlot), the
  // integer's width (2, 4 or 8); 0 otherwise.
  struct TKDBPreparedColumn {
    TKDBPreparedFields Fields;
    bool Supported = false;
    bool BuiltInOrder = false;
    int32_t IntegerWidth = 0;
  };
  // Fills FColumns from the bound values: a cursor's columns are fixed when it is made.
  void ReadColumns();
  // Whether Prepared's column can be compared by CompareDirect: a kind it reads, and every
  // field it reads (flag, number, count, fixed units) lies inside the slot by the slot's form.
  static bool DirectlyComparable(const TKDBPreparedValue& Prepared);
  // Prepared's fields that OrderOfSlotBytes reads.
  static inline TKDBDirectBytes DirectBytesOf(const TKDBPreparedValue& Prepared);
  // A number from unaligned page bytes.
  template <typename T>
  static T Load(const uint8_t* Data) {
    T value;
    std::memcpy(&value, Data, sizeof(T));
    return value;
  }
  // Eight bytes read so that they order as numbers as the bytes order one by one.
  static uint64_t LoadInByteOrder(const uint8_t* Data) {
    const uint64_t word = Load<uint64_t>(Data);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
    return word;
  }
  // CompareByteBuffers, in place for the probes. Keys near each other in a page mostly differ
  // within their first eight bytes: those are compared as one word, with no call.
  static int32_t OrderOfBytes(const uint8_t* Data, int32_t Count, const uint8_t* Other, int32_t OtherCount) {
    Count = std::max(Count, 0);
    OtherCount = std::max(OtherCount, 0);
    const int32_t common = std::min(Count, OtherCount);
    int32_t from = 0;
    if (common >= 8) {
      const uint64_t mine = LoadInByteOrder(Data), theirs = LoadInByteOrder(Other);
      if (mine != theirs) return mine < theirs ? -1 : 1;
      from = 8;
    }
    const int order =
        common > from ? std::memcmp(Data + from, Other + from, static_cast<size_t>(common - from)) : 0;
    return order != 0 ? (order < 0 ? -1 : 1) : OrderOf(Count, OtherCount);
  }
  // ComparePrepared of any preparation, out of line: a page search's probes that are not of one
  // integer take it straight.
  int32_t CompareEntry(int32_t KeyIndex);
  // ComparePrepared through the slot codec, slot by slot, for the entry at EntryOffset of the
  // page; Entry is its address when its key bytes lie inside the page, else null.
  int32_t CompareSlots(int32_t EntryOffset, uint8_t* Entry);
  // PrepareCompare by a copy of Source's preparation, when Source prepared these very values
  // the same way for a cursor of the same layout; False, nothing prepared, otherwise.
  bool AdoptPrepared(const TKDBIndexKey& Source, TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive);
  // A repeat of the adoption before (see FAdoptedStamp), taken by copying the values alone;
  // False, nothing prepared, when Source no longer holds that preparation for this search.
  // Inline, with SamePreparation: the paths nearly every search takes.
  inline bool AdoptRepeated(const TKDBIndexKey& Source, TKDBValues& Values, int32_t PartialLength,
                            bool CaseInsensitive);
  // The searched side of Prepared (its column's fields already in place): Null and the value
  // read from Other. False where the general comparison must decide.
  bool ReadPreparedValue(TKDBPreparedValue& Prepared, TKDBValue* Other);
  // ReadPreparedValue of a SMALLINT, INTEGER or BIGINT column (Kind) of DataType: Null, or the
  // number in Number. False where the general comparison must decide. Inline, defined in the
  // key's own unit: every preparation of such a value and every straight integer search read it.
  [[gnu::always_inline]] static inline bool ReadPreparedInteger(TKDBPreparedKind Kind, int32_t DataType,
                                                                TKDBValue& Other, int64_t& Number,
                                                                bool& Null);
  // Whether the last preparation, made in full, was of this very list with the same items,
  // partial length and case: then only the values are read again (see FRepeatable).
  inline bool SamePreparation(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive) const;
  // Inline, defined in the key's own unit (the only one that calls them): each key read takes
  // them in place, which a library built position-independent would not do by itself.
  inline TKDBIndexPage& Page() const;
  inline bool Unique() const;
  // Address of Count bytes at Offset inside the page, bounds-checked (error 601). The raise
  // lives apart, so the check inlines into each key read.
  inline uint8_t* PageBytes(int32_t Offset, int32_t Count) const;
  // AssignKey's direct path: a key of one SMALLINT, INTEGER or BIGINT column from a list whose
  // first value is a row's value of that type, not NULL, takes it through AssignRowInteger,
  // where the general assignment would end after a virtual call and the type tests. False,
  // nothing written, for anything else.
  inline bool AssignSingleInteger(TKDBKeyValues& Values);
  // The row value those direct paths take: Values' first value, for a key of one column whose
  // own value is in place, when it is a row's value of the column's type; null otherwise.
  inline const TKDBStaticRowValue* SingleRowSource(TKDBKeyValues& Values);
  [[noreturn]] static void RaiseUnbound();
  [[noreturn]] void RaiseOutsidePage() const;
  inline int32_t KeyCountOfPage() const;

  TKDBIndex* FOwnerIndex;               // borrowed
  TKDBIndexPage* FIndexPage = nullptr;  // borrowed
  int32_t FKeyIndex = 0;
  int32_t FRowIndex = 0;
  int32_t FPageOffset = 0;
  int32_t FKeyOffset = 0;
  int32_t FRowIDPageOffset = 0;
  int32_t FValueCount = 0;
  // Per key column, taken with the value layout at construction: every key compare asks for
  // them, and the catalog lookup behind each answer cost more than the compare itself.
  std::vector<int32_t> FCollations;
  std::vector<uint8_t> FDescending;
  std::vector<TKDBIndexKeyValue*> FBoundValues;  // the owned values, by key column
  // The values of the search in progress (PrepareCompare), FPreparedCount of them in use.
  std::vector<TKDBPreparedValue> FPrepared;
  int32_t FPreparedCount = 0;
  std::vector<TKDBPreparedColumn> FColumns;  // per key column, read on the first preparation
  bool FPreparedCaseInsensitive = false;
  bool FPreparedDirect = false;  // every prepared column DirectlyComparable
  // What the preparation was made for: the searched list (borrowed, compared only) and the
  // partial length.
  const TKDBValues* FPreparedValues = nullptr;
  int32_t FPreparedPartialLength = 0;
  TKDBIndexKey* FPreparedSource = nullptr;  // borrowed; see WritePreparedSource
  // The last PrepareCompare made the whole preparation and it held: the column fields of
  // FPrepared, their Sources and FPreparedDirect are still that preparation's. A search of the
  // same list again (each row of a statement keys the same list) reads the values alone. Any
  // other writer of FPrepared (a refused preparation, an adoption) clears it.
  bool FRepeatable = false;
  int32_t FRepeatCount = 0;  // the values that preparation covered
  // The stamp of the last full preparation, unique in the process (0: none yet). With
  // FRepeatable it names the column fields and Sources FPrepared holds now.
  uint64_t FPreparedStamp = 0;
  // The stamp of the full preparation FPrepared was last adopted from (0: none, or FPrepared
  // written since by a preparation of this cursor's own). While the source still holds that
  // preparation (FRepeatable, same stamp) every check of that adoption stands and only the values
  // are copied again: each descent of a statement adopts the root's preparation at every level.
  // Never nonzero while FRepeatable holds.
  uint64_t FAdoptedStamp = 0;
  KString FStoredUnits;  // aligned copy of a stored Unicode value

  friend class TKDBIndexKeyValue;
  friend class TKDBIndexPage;
};

inline TKDBIndexKey::TKDBDirectBytes TKDBIndexKey::DirectBytesOf(const TKDBPreparedValue& Prepared) {
  return {Prepared.Offset, Prepared.MaxUnits, Prepared.Form.Length, Prepared.Kind == pkAnsi, Prepared.Data,
          Prepared.Size};
}

inline bool TKDBIndexKey::ReadDirectInteger(int32_t& Offset, int32_t& Width, int64_t& Number,
                                            bool& Descending) const {
  if (FPreparedCount != 1 || !FPreparedDirect) return false;
  const TKDBPreparedValue& prepared = FPrepared[0];
  if (prepared.Null) return false;
  switch (prepared.Kind) {
    case pkInteger:
      Width = 4;
      break;
    case pkLargeInt:
    case pkCurrency:
      Width = 8;
      break;
    default:
      return false;
  }
  Offset = prepared.Offset;
  Number = prepared.Number;
  Descending = prepared.Descending;
  return true;
}

inline bool TKDBIndexKey::SingleBytes(TKDBDirectBytes& Direct) const {
  if (FPreparedCount != 1) return false;
  const TKDBPreparedValue& prepared = FPrepared[0];
  if ((prepared.Kind != pkAnsi && prepared.Kind != pkBytes) || prepared.Null || prepared.Descending) return false;
  Direct = DirectBytesOf(prepared);
  return true;
}

inline bool TKDBIndexKey::CompareDirect(const uint8_t* Entry, int32_t& Result) const {
  for (int32_t index = 0; index < FPreparedCount; ++index) {
    const TKDBPreparedValue& prepared = FPrepared[static_cast<size_t>(index)];
    const uint8_t* slot = Entry + prepared.Offset;
    const bool storedNull = slot[0] == 0;
    int32_t result = 0;
    if (storedNull || prepared.Null) {
      result = storedNull == prepared.Null ? 0 : (storedNull ? -1 : 1);
    } else {
      switch (prepared.Kind) {
        case pkAnsi:
        case pkBytes:
          if (!OrderOfSlotBytes(DirectBytesOf(prepared), slot, result)) return false;
          break;
        case pkBoolean:
          result = OrderOf(slot[1] != 0, prepared.Number != 0);
          break;
        case pkSmallInt:
          result = OrderOf<int64_t>(Load<int16_t>(slot + 1), prepared.Number);
          break;
        case pkInteger:
          result = OrderOf<int64_t>(Load<int32_t>(slot + 1), prepared.Number);
          break;
        case pkLargeInt:
        case pkCurrency:
          result = OrderOf<int64_t>(Load<int64_t>(slot + 1), prepared.Number);
          break;
        case pkDouble:
          result = OrderOfDoubles(Load<double>(slot + 1), prepared.Real);
          break;
        case pkUnicode:
          return false;
      }
    }
    if (result != 0) {
      Result = prepared.Descending ? -result : result;
      return true;
    }
  }
  Result = 0;
  return true;
}

}  // namespace kdb
