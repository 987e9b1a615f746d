// The engine's typed SQL value. Every column of a row, parameter, variable, intermediate result
// and index key is a TKDBValue: a data type with its subtype, scale, collation and character set,
// a null flag and data. The base class owns no data; it builds null handling, every conversion,
// comparison and the two storage forms on a small set of raw accessors, and descendants decide
// where the data lives (their own stream, another value, a row buffer).
//
// Raw accessors never convert: they read or write the native form of the value's own data type.
// Getters never look at the null flag (a null value converts its zero form; callers test Null
// first); every setter clears the null flag before it converts, so a failing setter leaves the
// value non-null with its previous data. Every conversion failure is EKDBException 1011 raised
// through the value's own error operations, so descendants name themselves in the message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdbtype.h"
#include "engine/base/kdbtypefunc.h"
#include "platform/rtl/variant.h"

namespace kdb {

class TKDBKeyValues;
class TKDBRowValues;

// Error code of every value conversion, range and truncation failure.
constexpr int32_t ValueErrorCode = 1011;

class TKDBValue : public TKDBBaseObject {
 public:
  explicit TKDBValue(int32_t CharacterSetToUse);

  // Error 1011 "An error occurred with the %s %s (%s)": the kind of object, its name or a text,
  // and the reason. With IncludeValue the reason quotes Text and (truncation, range) the value's
  // own text takes the second place. Descendants name themselves ("parameter" and its name).
  [[noreturn]] virtual void RaiseTruncationError(const KString& Text, bool IncludeValue);
  [[noreturn]] virtual void RaiseOutOfRangeError(const KString& Text, bool IncludeValue);
  [[noreturn]] virtual void RaiseConversionError(const KString& Text, bool IncludeValue);

  // Attributes. The base writers store them unchanged; the collation also decides the code page
  // of ANSI characters (its locale's, flags ignored).
  int32_t ReadDataType() const { return FDataType; }
  virtual void WriteDataType(int32_t Value);
  int32_t ReadSubType() const { return FSubType; }
  virtual void WriteSubType(int32_t Value);
  int32_t ReadScale() const { return FScale; }
  virtual void WriteScale(int32_t Value);
  int32_t ReadCollation() const { return FCollation; }
  virtual void WriteCollation(int32_t Value);
  // 0 ANSI, 1 Unicode; fixed at construction.
  int32_t ReadCharacterSet() const { return FCharacterSet; }
  int32_t ReadCodePage() const { return FCodePage; }

  virtual bool ReadNull() = 0;
  // True clears the data to the zero form first; nothing happens when the flag already matches.
  void WriteNull(bool Value);
  // Only the flag.
  virtual void SetRawNull(bool Value) = 0;
  // Composite values answer whether any part is null.
  virtual bool ReadAnyNull();
  // The stored data is the zero form of its type (empty text, no bytes, False, 0), whatever the
  // null flag says; False for data type 0.
  bool ReadEmpty();

  // Bytes the stored value occupies; characters (character types) or bytes (byte types).
  virtual int32_t ReadSize() = 0;
  virtual void WriteSize(int32_t Value) = 0;
  virtual int32_t ReadLength() = 0;
  virtual void WriteLength(int32_t Value) = 0;

  // Raw accessors. Text getters answer the characters of a character value or a CLOB; the
  // buffer getters answer borrowed addresses inside the storage, valid until the next change,
  // with a count of 0 (and no address) for types without such data.
  virtual TKDBMemoryStream* GetRawBlobStream() = 0;  // borrowed
  virtual void GetRawString(KString& Value) = 0;
  // Characters as bytes in the value's code page.
  virtual void GetRawAnsiString(std::string& Value) = 0;
  virtual void GetRawUnicodeString(KString& Value) = 0;
  virtual const char* GetRawAnsiBuffer(int32_t& Length) = 0;
  virtual const char16_t* GetRawUnicodeBuffer(int32_t& Length) = 0;
  // Byte values, large objects, and the stored bytes of characters.
  virtual void GetRawBytes(TKDBBytes& Bytes) = 0;
  virtual const uint8_t* GetRawBytesBuffer(int32_t& Size) = 0;
  virtual bool GetRawBoolean() = 0;
  virtual int16_t GetRawSmallInt() = 0;
  // Also DATE, TIME and year-month intervals.
  virtual int32_t GetRawInteger() = 0;
  // Also TIMESTAMP and day-time intervals.
  virtual int64_t GetRawLargeInt() = 0;
  // DECIMAL in units of 1/10000.
  virtual Currency GetRawCurrency() = 0;
  virtual double GetRawDouble() = 0;
  virtual void SetRawString(KStringView Value) = 0;
  // Bytes in the value's code page.
  virtual void SetRawAnsiString(std::string_view Value) = 0;
  virtual void SetRawUnicodeString(KStringView Value) = 0;
  virtual void SetRawBytes(const TKDBBytes& Value) = 0;
  // Size bytes of Stream from its position become the large object (Size 0: the whole of
  // Stream from its start); without a Stream only the size changes.
  virtual void SetRawBlobStream(TKDBStream* Stream, int32_t Size) = 0;
  virtual void SetRawBoolean(bool Value) = 0;
  virtual void SetRawSmallInt(int16_t Value) = 0;
  virtual void SetRawInteger(int32_t Value) = 0;
  virtual void SetRawLargeInt(int64_t Value) = 0;
  virtual void SetRawCurrency(Currency Value) = 0;
  virtual void SetRawDouble(double Value) = 0;

  virtual int64_t ReadMemorySize();

  // Stores the zero form of the data type; the null flag stays.
  virtual void Clear();
  // Null state and data of FromValue, converted to this value's type.
  virtual void Assign(TKDBValue& FromValue);
  // The value that holds the data this one reads and writes: itself, or where a reference leads.
  // Raises what reaching it raises.
  virtual TKDBValue& DataHolder() { return *this; }
  // A SMALLINT, INTEGER or BIGINT value's null flag and, when not null, its number widened with
  // its sign: what ReadNull and then ReadAsLargeInt answer, read in one look by holders that
  // keep the number themselves. For arithmetic that reads an integer operand row after row.
  virtual void ReadIntegerOrNull(int64_t& Number, bool& Null);
  // SetRawNull(false) and then SetRawInteger(Value) or SetRawDouble(Value): the write of a
  // number that is not NULL into a value of its own type, made in one look at the storage by
  // holders that keep the value themselves (a row's value, filled for every row written).
  virtual void SetRawNotNullInteger(int32_t Value);
  virtual void SetRawNotNullDouble(double Value);
  // The same for SetRawAnsiString(Value) into a text value.
  virtual void SetRawNotNullAnsiString(std::string_view Value);
  // Assign's copy without conversion, for holders whose storage allows one: Target is the value
  // assigned (this holder, or a reference leading to it, whose attributes the assignment goes
  // by) and FromHolder is FromValue's DataHolder. False when nothing was done: the converting
  // copy must run.
  virtual bool AssignWithoutConversion(const TKDBValue& Target, TKDBValue& FromValue, TKDBValue& FromHolder) {
    (void)Target;
    (void)FromValue;
    (void)FromHolder;
    return false;
  }
  // -1, 0 or 1; nulls first. PartialLength, CaseInsensitive and CompareCollation matter only
  // where text is compared. A cross-type comparison converts ValueToCompare with its getters
  // and raises what they raise.
  virtual int32_t Compare(TKDBValue& ValueToCompare, int32_t PartialLength, bool CaseInsensitive,
                          int32_t CompareCollation);
  // Stream form: null flag, then the data by type; the data type itself is not written.
  virtual void Save(TKDBMemoryStream& Stream);
  virtual void Load(TKDBMemoryStream& Stream);
  // Record-buffer form in the engine's layout or the dataset layer's field layout. Buffer is the
  // caller's, sized for the value; SaveRaw writes nothing for a null value or a null Buffer and
  // answers whether the value is not null. LoadRaw with a null Buffer makes the value null.
  virtual bool SaveRaw(void* Buffer, bool VCLFormat);
  virtual void LoadRaw(const void* Buffer, bool VCLFormat);

  // Conversions.
  KString ReadAsString();
  void WriteAsString(KStringView Value);
  // Text sources: their characters in the value's code page; other types: the text in the
  // process's ANSI code page. The setter takes text in the same code page.
  std::string ReadAsAnsiString();
  void WriteAsAnsiString(std::string_view Value);
  KString ReadAsUnicodeString();
  void WriteAsUnicodeString(KStringView Value);
  TKDBBytes ReadAsBytes();
  void WriteAsBytes(const TKDBBytes& Value);
  // Borrowed: the data stream of a large object.
  TKDBMemoryStream* ReadAsBlob();
  // The whole of Stream from its start becomes the large object.
  void WriteAsBlob(TKDBStream& Stream);
  bool ReadAsBoolean();
  void WriteAsBoolean(bool Value);
  int16_t ReadAsSmallInt();
  void WriteAsSmallInt(int16_t Value);
  int32_t ReadAsInteger();
  void WriteAsInteger(int32_t Value);
  int64_t ReadAsLargeInt();
  void WriteAsLargeInt(int64_t Value);
  Currency ReadAsCurrency();
  void WriteAsCurrency(Currency Value);
  double ReadAsDouble();
  void WriteAsDouble(double Value);
  int32_t ReadAsDate();
  void WriteAsDate(int32_t Value);
  int32_t ReadAsTime();
  void WriteAsTime(int32_t Value);
  int64_t ReadAsTimeStamp();
  void WriteAsTimeStamp(int64_t Value);
  TDateTime ReadAsDateTime();
  void WriteAsDateTime(TDateTime Value);
  int32_t ReadAsYearMonthInterval();
  void WriteAsYearMonthInterval(int32_t Value);
  int64_t ReadAsDayTimeInterval();
  void WriteAsDayTimeInterval(int64_t Value);
  // Null (and data type 0) reads as the Null variant; an Empty or Null variant writes null.
  Variant ReadAsVariant();
  void WriteAsVariant(const Variant& Value);

  // Intervals in a given interval subtype: counts re-expressed in that subtype (14 months read
  // as YEAR are 12), texts in its form, numbers counted in its unit.
  int32_t GetYearMonthInterval(int32_t YearMonthIntervalType);
  int64_t GetDayTimeInterval(int32_t DayTimeIntervalType);
  void SetYearMonthInterval(int32_t Value, int32_t YearMonthIntervalType);
  void SetDayTimeInterval(int64_t Value, int32_t DayTimeIntervalType);

  // Type tests on the value's own attributes.
  bool IsTextType() const;   // character or CLOB
  bool IsBytesType() const;  // bytes or BLOB
  // A bytes value of subtype fixed holding exactly Count bytes.
  bool IsFixedBytes(int32_t Count);

 protected:
  // Error 1011 "An error occurred with the <Kind> <Name> (<Reason>)".
  [[noreturn]] static void RaiseValueError(const KString& Kind, const KString& Name, const KString& Reason);
  // The reasons of error 1011, with or without the offending text.
  static KString TruncationReason(const KString& Text, bool IncludeValue);
  KString OutOfRangeReason(const KString& Text, bool IncludeValue) const;
  static KString ConversionReason(const KString& Text, bool IncludeValue);
  // The value's own text for messages; empty when even that cannot be had.
  KString OwnTextForMessage();

 private:
  // Conversion helpers (kdbvalue_convert*.cpp).
  [[noreturn]] void RaiseGetterError();
  // The range error of a getter, naming the type it was asked for.
  [[noreturn]] void RaiseGetterRangeError(int32_t RequestedType, int32_t RequestedSubType);
  // Copies the Count stored bytes of a fixed bytes value of exactly that length into Native.
  bool ReadFixedBytes(void* Native, int32_t Count);
  // A text source parsed by Parse, or a fixed bytes value of the native width.
  template <typename T, typename TParse>
  bool ReadTextOrFixed(T& Value, TParse Parse);
  int64_t ReadIntegral(int64_t Minimum, int64_t Maximum, int32_t Width);
  int64_t IntervalAsInteger();
  void StoreIntegral(int64_t Value, int32_t Width);
  void StoreIntoInterval(int64_t Value, int32_t Width, const KString& OfferedText);
  bool StoreFixedBytes(const void* Native, int32_t Count);
  // The offered text into a text target, or the native form into a fixed bytes value of Count.
  bool StoreTextOrFixed(const KString& OfferedText, const void* Native, int32_t Count);
  Currency RoundToScale(Currency Value, const KString& OfferedText);
  // Comparison helpers (kdbvalue_compare.cpp).
  int32_t CompareSameType(TKDBValue& Other, int32_t PartialLength, bool CaseInsensitive,
                          int32_t CompareCollation);
  int32_t CompareCrossType(TKDBValue& Other, int32_t PartialLength, bool CaseInsensitive,
                           int32_t CompareCollation);

  int32_t FCharacterSet;
  int32_t FDataType = 0;
  int32_t FSubType = 0;
  int32_t FScale = 0;
  int32_t FCollation = 0;
  int32_t FCodePage = 0;
  // While a getter raises its range error: the type it converts to (0 otherwise).
  int32_t FRangeDataType = 0;
  int32_t FRangeSubType = 0;
  // Scratch texts and bytes of conversions and comparison; they carry nothing between calls.
  KString FString1;
  KString FString2;
  TKDBBytes FBytes1;
  TKDBBytes FBytes2;
};

// A value that owns its data in a memory stream of its own: parameters, variables, constants
// and the evaluator's intermediate results.
//
// Stream layout from position 0: a varying character or bytes value holds an Integer count and
// then the characters (UTF-16 units, or bytes in the code page for ANSI) or bytes; a fixed or
// GUID one exactly its defined length, blank- or zero-padded, without a count; a large object
// its data alone; every other type its native form. The stream never shrinks when shorter data
// is written, so Size may exceed what the data needs.
class TKDBContainedValue : public TKDBValue {
 public:
  explicit TKDBContainedValue(int32_t CharacterSetToUse);
  ~TKDBContainedValue() override;

  // Whether varying character and byte values are held to their defined length.
  bool GetUseDefinedLength() const { return FUseDefinedLength; }
  // The defined length when it is enforced, else 0.
  int32_t ReadDefinedLength() const { return FUseDefinedLength ? FLength : 0; }
  bool ReadRaiseTruncationErrors() const { return FRaiseTruncationErrors; }
  void WriteRaiseTruncationErrors(bool Value) { FRaiseTruncationErrors = Value; }

  void WriteDataType(int32_t Value) override;
  void WriteSubType(int32_t Value) override;
  void WriteScale(int32_t Value) override;
  void WriteCollation(int32_t Value) override;
  bool ReadNull() override { return FNull; }
  void SetRawNull(bool Value) override { FNull = Value; }
  void ReadIntegerOrNull(int64_t& Number, bool& Null) override;
  int32_t ReadSize() override;
  void WriteSize(int32_t Value) override;
  int32_t ReadLength() override;
  void WriteLength(int32_t Value) override;
  TKDBMemoryStream* GetRawBlobStream() override { return FRawStream.get(); }
  void GetRawString(KString& Value) override;
  void GetRawAnsiString(std::string& Value) override;
  void GetRawUnicodeString(KString& Value) override;
  const char* GetRawAnsiBuffer(int32_t& Length) override;
  // A copy of the units, valid until the next call: the stream holds bytes, never char16_t.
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
  int64_t ReadMemorySize() override;
  // Assign from a non-null value of the same form (type, subtype, length, scale, character
  // set, length rule): its stored bytes, taken whole, read as the converting copy's would. False,
  // nothing written, for any other source.
  bool CopyStoredForm(const TKDBContainedValue& From);

 protected:
  // Descendants that hold varying values to their defined length (parameters, cast values)
  // pass True.
  TKDBContainedValue(int32_t CharacterSetToUse, bool UseDefinedLength);

 private:
  bool IsVarying() const;     // character or bytes, subtype varying
  bool IsFixedWidth() const;  // character or bytes, subtype fixed or GUID
  int32_t CharWidth() const;  // bytes per stored character
  int32_t VaryingCount();     // the count at position 0, bounded by the stream
  // The stored characters as units (Unicode) or code-page bytes (ANSI) with their byte count.
  const uint8_t* StoredChars(int32_t& ByteCount);
  // Stores text given as UTF-16 units or as code-page bytes (Ansi), by the storage rules.
  void StoreText(KStringView Units, std::string_view AnsiBytes, bool Ansi);
  void WriteVaryingData(const void* Data, int32_t Count, int32_t ByteCount);
  // Blanks after the first KeptChars characters of a fixed text, up to its length.
  void PadFixedText(int32_t KeptChars);
  // Sizes the stream for the current attributes; Reset discards the stored data.
  void ResizeForAttributes(int32_t NewLength, int32_t NewSize, bool Reset);
  template <typename T>
  T ReadNative();
  template <typename T>
  void WriteNative(T Value);

  bool FNull = true;
  bool FUseDefinedLength;
  int32_t FLength = 0;
  bool FRaiseTruncationErrors = true;
  std::unique_ptr<TKDBMemoryStream> FRawStream;
  KString FUnicodeScratch;  // backs GetRawUnicodeBuffer
};

// A value that owns nothing: every data access goes to the value GetReferencedValue names. The
// attributes are the reference's own; a descendant keeps them equal to the referenced value's,
// because conversions read the referenced data by the reference's data type.
class TKDBReferenceValue : public TKDBValue {
 public:
  using TKDBValue::TKDBValue;

  // Borrowed; the value accesses are forwarded to.
  virtual TKDBValue* GetReferencedValue() = 0;

  bool ReadNull() override { return Target().ReadNull(); }
  void SetRawNull(bool Value) override { Target().SetRawNull(Value); }
  int32_t ReadSize() override { return Target().ReadSize(); }
  void WriteSize(int32_t Value) override { Target().WriteSize(Value); }
  int32_t ReadLength() override { return Target().ReadLength(); }
  void WriteLength(int32_t Value) override { Target().WriteLength(Value); }
  TKDBMemoryStream* GetRawBlobStream() override { return Target().GetRawBlobStream(); }
  void GetRawString(KString& Value) override { Target().GetRawString(Value); }
  void GetRawAnsiString(std::string& Value) override { Target().GetRawAnsiString(Value); }
  void GetRawUnicodeString(KString& Value) override { Target().GetRawUnicodeString(Value); }
  const char* GetRawAnsiBuffer(int32_t& Length) override { return Target().GetRawAnsiBuffer(Length); }
  const char16_t* GetRawUnicodeBuffer(int32_t& Length) override {
    return Target().GetRawUnicodeBuffer(Length);
  }
  void GetRawBytes(TKDBBytes& Bytes) override { Target().GetRawBytes(Bytes); }
  const uint8_t* GetRawBytesBuffer(int32_t& Size) override { return Target().GetRawBytesBuffer(Size); }
  bool GetRawBoolean() override { return Target().GetRawBoolean(); }
  int16_t GetRawSmallInt() override { return Target().GetRawSmallInt(); }
  int32_t GetRawInteger() override { return Target().GetRawInteger(); }
  int64_t GetRawLargeInt() override { return Target().GetRawLargeInt(); }
  Currency GetRawCurrency() override { return Target().GetRawCurrency(); }
  double GetRawDouble() override { return Target().GetRawDouble(); }
  void SetRawString(KStringView Value) override { Target().SetRawString(Value); }
  void SetRawAnsiString(std::string_view Value) override { Target().SetRawAnsiString(Value); }
  void SetRawUnicodeString(KStringView Value) override { Target().SetRawUnicodeString(Value); }
  void SetRawBytes(const TKDBBytes& Value) override { Target().SetRawBytes(Value); }
  void SetRawBlobStream(TKDBStream* Stream, int32_t Size) override {
    Target().SetRawBlobStream(Stream, Size);
  }
  void SetRawBoolean(bool Value) override { Target().SetRawBoolean(Value); }
  void SetRawSmallInt(int16_t Value) override { Target().SetRawSmallInt(Value); }
  void SetRawInteger(int32_t Value) override { Target().SetRawInteger(Value); }
  void SetRawLargeInt(int64_t Value) override { Target().SetRawLargeInt(Value); }
  void SetRawCurrency(Currency Value) override { Target().SetRawCurrency(Value); }
  void SetRawDouble(double Value) override { Target().SetRawDouble(Value); }
  // The reference only.
  int64_t ReadMemorySize() override { return sizeof(*this); }
  TKDBValue& DataHolder() override { return Target().DataHolder(); }
  // Copies without conversion where the referenced holder can, else converts.
  void Assign(TKDBValue& FromValue) override;

 private:
  // A reference without a target is a programming error, reported as such.
  TKDBValue& Target();
};

// A list of values, owning them or not. Capacity grows and shrinks in steps of 8; new positions
// are empty (null references).
class TKDBValues : public TKDBBaseObject {
 public:
  explicit TKDBValues(int32_t CharacterSetToUse);
  // Frees the items, last first, when the list owns them.
  ~TKDBValues() override;

  int32_t ReadCharacterSet() const { return FCharacterSet; }
  bool ReadOwnsValues() const { return FOwnsValues; }
  int32_t ReadCapacity() const { return FCapacity; }
  // Rounded up to a multiple of 8; shrinking below Count frees (owning) or drops the items
  // beyond it, last first, and cuts Count.
  void WriteCapacity(int32_t Value);
  int32_t ReadCount() const { return FCount; }
  // Borrowed (owned by the list when it owns its values). Index 0..Capacity-1. Inline: rows
  // reach every value through it for each row read or bound.
  TKDBValue* ReadItems(int32_t Index) const {
    if (Index < 0 || Index >= FCapacity) RaiseIndexError();
    return FItems[static_cast<size_t>(Index)];
  }
  void WriteItems(int32_t Index, TKDBValue* Value);

  // The item factory of Load; null in this class.
  virtual TKDBValue* CreateValue(int32_t Index);
  virtual void SetCount(int32_t Value);
  // Value is owned by the list from now on when the list owns its values.
  virtual void Add(TKDBValue* Value);
  virtual void Insert(int32_t InsertPos, TKDBValue* Value);
  // Removes the reference without freeing it, even in an owning list: the caller frees it.
  virtual void Delete(int32_t DeletePos);
  // Forgets every reference; nothing is freed.
  virtual void DeleteAll();
  // Makes every item null; the items stay.
  virtual void Clear();
  // Owning lists assign item by item over the smaller count; others take FromValues' references.
  virtual void Assign(TKDBValues& FromValues);
  // The list as a row's values (TKDBRowValues), else null: told without a cast, as a row's
  // values are assigned from another row's for every row a cursor reads.
  virtual TKDBRowValues* AsRowValues() { return nullptr; }
  // The list as an index key (TKDBKeyValues), else null: told without a cast, as a key is
  // copied for every row a range lists and every step along the listing.
  virtual TKDBKeyValues* AsKeyValues() { return nullptr; }
  // Position by position over the smaller count; texts with their own collation, PartialLength
  // only at the last position of ValuesToCompare. Equal prefixes give 0.
  virtual int32_t Compare(TKDBValues& ValuesToCompare, int32_t PartialLength, bool CaseInsensitive);
  virtual void Save(TKDBMemoryStream& Stream);
  virtual void Load(TKDBMemoryStream& Stream);

  // Binary search of a list sorted ascending: 0 with ValueIndex at the match, else -1 or 1 with
  // ValueIndex at the position where Value would be inserted.
  int32_t FindValue(TKDBValue& Value, int32_t FindCollation, int32_t& ValueIndex);
  // Ascending under SortCollation; not stable.
  void Sort(int32_t SortCollation);

 protected:
  // Descendants that list values owned elsewhere pass False.
  TKDBValues(int32_t CharacterSetToUse, bool OwnsValues);

 private:
  void FreeItem(int32_t Index);
  [[noreturn, gnu::cold]] static void RaiseIndexError();
  void QuickSort(int32_t Low, int32_t High, int32_t SortCollation);

  int32_t FCharacterSet;
  bool FOwnsValues;
  std::vector<TKDBValue*> FItems;  // Capacity entries; owned when FOwnsValues
  int32_t FCapacity = 0;
  int32_t FCount = 0;
};

// An index key: values owned elsewhere plus a row id, compared column by column with each
// column's collation and direction.
class TKDBKeyValues : public TKDBValues {
 public:
  explicit TKDBKeyValues(int32_t CharacterSetToUse) : TKDBValues(CharacterSetToUse, false) {}

  virtual int32_t GetColumnCollation(int32_t Index) = 0;
  virtual bool GetColumnDescending(int32_t Index) = 0;
  virtual int32_t ReadRowID() = 0;
  virtual void WriteRowID(int32_t Value) = 0;

  TKDBKeyValues* AsKeyValues() override { return this; }
  // Also copies the row id of another key.
  void Assign(TKDBValues& FromValues) override;
  // An empty side sorts first (-1); a descending column negates its result.
  int32_t Compare(TKDBValues& ValuesToCompare, int32_t PartialLength, bool CaseInsensitive) override;
  // The list's form followed by the Integer row id.
  void Save(TKDBMemoryStream& Stream) override;
  void Load(TKDBMemoryStream& Stream) override;

 protected:
  // Keys that hold values of their own (search keys, bookmarks) pass True.
  TKDBKeyValues(int32_t CharacterSetToUse, bool OwnsValues) : TKDBValues(CharacterSetToUse, OwnsValues) {}
};

}  // namespace kdb
