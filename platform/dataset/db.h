// The platform dataset layer: field definitions, fields with their text conversions, the
// dataset state machine over a window of record buffers, the data sources and links through
// which windows follow a dataset, and the hooks a data provider would ask of it. Concrete
// datasets (the in-memory one here, the engine's table and query datasets) derive from TDataSet
// and fill in its protected hooks; everything public is shared by all of them and pinned by one
// contract test suite.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/dataset/classes.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/formatnum.h"
#include "platform/rtl/rtltypes.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/variant.h"

namespace kdb {

class TDataSet;
class TDataSource;
class TDataLink;
class TField;

// ---------------------------------------------------------------------------------------------
// Enumerations. TFieldType ordinals are stored in the engine components' type-mapping tables:
// never reorder them.

enum TFieldType : int32_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo
};

enum TFieldKind : int32_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TFieldAttribute : int32_t { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using TFieldAttributes = TSet<TFieldAttribute, 8>;

enum TDataSetState : int32_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening
};

enum TDataEvent : int32_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deReconcileError,
  deDisabledStateChange
};

enum TGetMode : int32_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : int32_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : int32_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TResyncModeItem : int32_t { rmExact, rmCenter };
using TResyncMode = TSet<TResyncModeItem, 8>;
enum TLocateOption : int32_t { loCaseInsensitive, loPartialKey };
using TLocateOptions = TSet<TLocateOption, 8>;
enum TDataAction : int32_t { daFail, daAbort, daRetry };
// What a cached or resolved update does to its row.
enum TUpdateKind : int32_t { ukModify, ukInsert, ukDelete };
// What became of one update a data provider resolved: failed (the start), abort the resolving,
// skip the update, try it again, or applied (by an update-record handler).
enum TUpdateAction : int32_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
// How a data provider may use a field in what it writes: set it, find the row by it, find the
// row by it when only key fields are used, or leave it out of what the client sees.
enum TProviderFlag : int32_t { pfInUpdate, pfInWhere, pfInKey, pfHidden };
using TProviderFlags = TSet<TProviderFlag, 8>;
enum TFilterOption : int32_t { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = TSet<TFilterOption, 8>;
enum TBlobStreamMode : int32_t { bmRead, bmWrite, bmReadWrite };
enum TIndexOption : int32_t {
  ixPrimary,
  ixUnique,
  ixDescending,
  ixCaseInsensitive,
  ixExpression,
  ixNonMaintained
};
using TIndexOptions = TSet<TIndexOption, 8>;

// A record buffer: raw memory whose layout only the concrete dataset knows.
using TRecordBuffer = uint8_t*;
// An opaque position of a record, meaningful only to the dataset that gave it.
using TBookmark = std::vector<uint8_t>;

using TDataSetNotifyEvent = std::function<void(TDataSet* dataSet)>;
using TDataSetErrorEvent = std::function<void(TDataSet* dataSet, EDatabaseError& error, TDataAction& action)>;
using TFilterRecordEvent = std::function<void(TDataSet* dataSet, bool& accept)>;
using TFieldNotifyEvent = std::function<void(TField* field)>;
// Applies one update of a data provider to the dataset's source itself; setting uaApplied tells
// the provider that it need not.
using TUpdateRecordEvent =
    std::function<void(TDataSet* dataSet, TUpdateKind updateKind, TUpdateAction& updateAction)>;

// ---------------------------------------------------------------------------------------------
// Messages of the layer. Callers and tests compare against these.

inline constexpr const char16_t* SDataSetClosed = u"Cannot perform this operation on a closed dataset";
inline constexpr const char16_t* SDataSetOpen = u"Cannot perform this operation on an open dataset";
inline constexpr const char16_t* SDataSetEmpty = u"Cannot perform this operation on an empty dataset";
inline constexpr const char16_t* SNotEditing = u"Dataset not in edit or insert mode";
inline constexpr const char16_t* SDataSetReadOnly = u"Cannot modify a read-only dataset";
inline constexpr const char16_t* SFieldReadOnly = u"Field '%s' cannot be modified";
inline constexpr const char16_t* SFieldRequired = u"Field '%s' must have a value";
inline constexpr const char16_t* SFieldNotFound = u"Field '%s' not found";
inline constexpr const char16_t* SInvalidBoolValue = u"'%s' is not a valid boolean value for field '%s'";
inline constexpr const char16_t* SFieldAccessError = u"Cannot access field '%s' as type %s";
inline constexpr const char16_t* SFieldRangeError =
    u"%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr const char16_t* SFieldTypeMismatch =
    u"Type mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const char16_t* SFieldSizeMismatch =
    u"Size mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const char16_t* SFieldTypeNotSupported = u"Field '%s' is of an unsupported type";
inline constexpr const char16_t* SInvalidFieldSize = u"Invalid field size for field '%s'";
inline constexpr const char16_t* SDuplicateFieldName = u"Duplicate field name '%s'";
inline constexpr const char16_t* SRecordNotFound = u"Record not found or changed by another user";
inline constexpr const char16_t* SKeyValuesMismatch =
    u"Number of key values does not match the number of key fields";
inline constexpr const char16_t* STooManyValues = u"More values than fields";
inline constexpr const char16_t* SCircularDataLink = u"Circular datalinks are not allowed";
inline constexpr const char16_t* SInvalidBookmark = u"Invalid bookmark";
inline constexpr const char16_t* SNoIndexForFields = u"No index for fields '%s'";
inline constexpr const char16_t* SIndexNotFound = u"Index '%s' not found";
inline constexpr const char16_t* SFilterExpressionsNotSupported =
    u"Filter expressions are not supported by this dataset";
inline constexpr const char16_t* SInvalidDateTime = u"'%s' is not a valid date and time";
inline constexpr const char16_t* SInvalidGuid = u"'%s' is not a valid GUID value";
inline constexpr const char16_t* SFieldNotBlob = u"Field '%s' is not a BLOB field";
inline constexpr const char16_t* SProviderSQLNotSupported = u"SQL not supported";
inline constexpr const char16_t* SProviderExecuteNotSupported = u"Execute not supported";

// Replaces each "%s" of format in turn with the next argument.
KString FormatMessage(KStringView format, std::initializer_list<KStringView> args);
[[noreturn]] void DatabaseError(KStringView message);
[[noreturn]] void DatabaseErrorFmt(KStringView format, std::initializer_list<KStringView> args);

// The error a data provider reports for one update it could not resolve: the failure's message
// and error code (0 when it had none), and the code of the error before it on that update.
class EUpdateError : public EDatabaseError {
 public:
  EUpdateError(KString message, KString context, int32_t errorCode, int32_t previousError)
      : EDatabaseError(std::move(message)),
        FContext(std::move(context)),
        FErrorCode(errorCode),
        FPreviousError(previousError) {}
  const KString& ReadContext() const { return FContext; }
  int32_t ReadErrorCode() const { return FErrorCode; }
  int32_t ReadPreviousError() const { return FPreviousError; }

 private:
  KString FContext;
  int32_t FErrorCode;
  int32_t FPreviousError;
};

class TParams;

// Names of fields and definitions match without regard to case.
bool SameFieldName(KStringView a, KStringView b);
// The display name of a field type ("Integer", "WideString", ...).
KString FieldTypeName(TFieldType type);

// ---------------------------------------------------------------------------------------------
// Field definitions: what the dataset's source (memory layout, engine cursor) offers.

class TFieldDefs;

class TFieldDef {
 public:
  TFieldDef(TFieldDefs* owner, KString name, TFieldType dataType, int32_t size, bool required,
            int32_t fieldNo);
  TFieldDef(const TFieldDef&) = delete;
  TFieldDef& operator=(const TFieldDef&) = delete;

  const KString& ReadName() const { return FName; }
  void WriteName(KString value);
  TFieldType ReadDataType() const { return FDataType; }
  void WriteDataType(TFieldType value);
  int32_t ReadSize() const { return FSize; }
  void WriteSize(int32_t value);
  int32_t ReadPrecision() const { return FPrecision; }
  void WritePrecision(int32_t value);
  bool ReadRequired() const { return FAttributes.Contains(faRequired); }
  void WriteRequired(bool value);
  TFieldAttributes ReadAttributes() const { return FAttributes; }
  void WriteAttributes(TFieldAttributes value);
  bool ReadInternalCalcField() const { return FInternalCalcField; }
  void WriteInternalCalcField(bool value);
  // 1-based position among the definitions.
  int32_t ReadFieldNo() const { return FFieldNo; }

  // A new field of the class that serves this type, named and sized after the definition;
  // raises SFieldTypeNotSupported for types the layer has no field class for yet.
  std::unique_ptr<TField> CreateField() const;

 private:
  friend class TFieldDefs;
  void Changed();

  TFieldDefs* FOwner;  // borrowed; the owning list
  KString FName;
  TFieldType FDataType;
  int32_t FSize;
  int32_t FPrecision = 0;
  TFieldAttributes FAttributes;
  bool FInternalCalcField = false;
  int32_t FFieldNo;
};

class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* dataSet) : FDataSet(dataSet) {}
  TFieldDefs(const TFieldDefs&) = delete;
  TFieldDefs& operator=(const TFieldDefs&) = delete;

  TFieldDef* Add(KString name, TFieldType dataType, int32_t size = 0, bool required = false);
  void Clear();
  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  // Raises EListError for an index out of range.
  TFieldDef* operator[](int32_t index) const;
  int32_t IndexOf(KStringView name) const;
  TFieldDef* FindDef(KStringView name) const;
  // Raises SFieldNotFound.
  TFieldDef* Find(KStringView name) const;

  // Asks the dataset for its definitions (InternalInitFieldDefs) unless they are up to date.
  void Update();
  bool ReadUpdated() const { return FUpdated; }
  void WriteUpdated(bool value) { FUpdated = value; }
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();

  // Called after every change of the list or of a definition (not inside BeginUpdate/EndUpdate).
  std::function<void(TFieldDefs*)> OnChange;

 private:
  friend class TFieldDef;
  void Changed();

  TDataSet* FDataSet;  // borrowed; the dataset owns this list
  std::vector<std::unique_ptr<TFieldDef>> FItems;
  bool FUpdated = false;
  int32_t FUpdateCount = 0;
  bool FChangedInUpdate = false;
};

// ---------------------------------------------------------------------------------------------
// Index definitions: the orders a dataset's source keeps. Fields, DescFields and CaseInsFields
// are ";"-separated field names; the two latter name the key fields kept descending or
// ordered without regard to case.

class TIndexDefs;

class TIndexDef {
 public:
  TIndexDef(TIndexDefs* owner, KString name, KString fields, TIndexOptions options);
  TIndexDef(const TIndexDef&) = delete;
  TIndexDef& operator=(const TIndexDef&) = delete;

  const KString& ReadName() const { return FName; }
  void WriteName(KString value) { FName = std::move(value); }
  const KString& ReadFields() const { return FFields; }
  void WriteFields(KString value) { FFields = std::move(value); }
  const KString& ReadDescFields() const { return FDescFields; }
  void WriteDescFields(KString value) { FDescFields = std::move(value); }
  const KString& ReadCaseInsFields() const { return FCaseInsFields; }
  void WriteCaseInsFields(KString value) { FCaseInsFields = std::move(value); }
  TIndexOptions ReadOptions() const { return FOptions; }
  void WriteOptions(TIndexOptions value) { FOptions = value; }
  // Every part of source's definition; the owning list stays.
  void Assign(const TIndexDef& source);
  // Borrowed; the list holding this definition.
  TIndexDefs* ReadOwner() const { return FOwner; }

 private:
  TIndexDefs* FOwner;  // borrowed; the owning list
  KString FName;
  KString FFields;
  KString FDescFields;
  KString FCaseInsFields;
  TIndexOptions FOptions;
};

class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* dataSet) : FDataSet(dataSet) {}
  TIndexDefs(const TIndexDefs&) = delete;
  TIndexDefs& operator=(const TIndexDefs&) = delete;

  TIndexDef* Add(KString name, KString fields, TIndexOptions options = {});
  void Clear();
  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  // Raises EListError for an index out of range.
  TIndexDef* operator[](int32_t index) const;
  int32_t IndexOf(KStringView name) const;
  // By name without regard to case; null when there is none.
  TIndexDef* FindIndex(KStringView name) const;
  // The first index whose leading fields are the ";"-separated names (without regard to case
  // and blanks around the names); raises SNoIndexForFields when none is.
  TIndexDef* FindIndexForFields(KStringView fields) const;
  // The first index whose fields match the names exactly (the same fields in the same order),
  // else the first whose leading fields are the names; null when none is.
  TIndexDef* GetIndexForFields(KStringView fields, bool caseInsensitive) const;

  // Asks the dataset for its index definitions (UpdateIndexDefs) unless they are up to date.
  void Update();
  bool ReadUpdated() const { return FUpdated; }
  void WriteUpdated(bool value) { FUpdated = value; }

 private:
  TDataSet* FDataSet;  // borrowed; the dataset owns this list
  std::vector<std::unique_ptr<TIndexDef>> FItems;
  bool FUpdated = false;
};

// Splits a ";"-separated list of names, dropping blanks around each and empty names.
std::vector<KString> SplitFieldNames(KStringView names);

// ---------------------------------------------------------------------------------------------
// Fields. A field reads and writes its value through the dataset in the field-buffer form:
// int16 0/-1 for Boolean, int16/int32/int64 for the integer kinds, a double for Float,
// UTF-16 characters followed by a NUL for wide text. GetFieldData answers false for NULL.

class TField {
 public:
  virtual ~TField();
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet* ReadDataSet() const { return FDataSet; }
  const KString& ReadFieldName() const { return FFieldName; }
  void WriteFieldName(KString value);
  KString ReadDisplayLabel() const { return FDisplayLabel.empty() ? FFieldName : FDisplayLabel; }
  void WriteDisplayLabel(KString value) { FDisplayLabel = std::move(value); }
  // The name messages use: the display label when set, else the field name.
  KString ReadDisplayName() const { return ReadDisplayLabel(); }
  int32_t ReadFieldNo() const { return FFieldNo; }
  TFieldKind ReadFieldKind() const { return FFieldKind; }
  void WriteFieldKind(TFieldKind value);
  TFieldType ReadDataType() const { return FDataType; }
  int32_t ReadSize() const { return FSize; }
  void WriteSize(int32_t value);
  // Bytes of the field-buffer form.
  virtual int32_t ReadDataSize() const = 0;
  // Bytes of the buffer form of the column the field is bound to: larger than ReadDataSize
  // only for a text field narrower than its column, whose data passes through a buffer of the
  // column's size, cut to the field's size on the way in and out.
  int32_t ReadColumnDataSize() const { return FColumnDataSize > 0 ? FColumnDataSize : ReadDataSize(); }
  int32_t ReadOffset() const { return FOffset; }
  bool ReadRequired() const { return FRequired; }
  void WriteRequired(bool value) { FRequired = value; }
  bool ReadReadOnly() const { return FReadOnly; }
  void WriteReadOnly(bool value) { FReadOnly = value; }
  bool ReadVisible() const { return FVisible; }
  void WriteVisible(bool value) { FVisible = value; }
  const KString& ReadOrigin() const { return FOrigin; }
  void WriteOrigin(KString value) { FOrigin = std::move(value); }
  TProviderFlags ReadProviderFlags() const { return FProviderFlags; }
  void WriteProviderFlags(TProviderFlags value) { FProviderFlags = value; }
  int32_t ReadDisplayWidth() const { return FDisplayWidth > 0 ? FDisplayWidth : DefaultDisplayWidth(); }
  void WriteDisplayWidth(int32_t value) { FDisplayWidth = value; }
  // Position in the dataset's field list, -1 when not in one.
  int32_t ReadIndex() const;
  // True when the field can be written now: not read-only and the dataset can modify.
  bool ReadCanModify() const;

  bool ReadIsNull() const;
  // Sets the field to NULL.
  void Clear();

  // Typed access. A NULL field reads as "" / 0 / False; kinds that do not support a type raise
  // SFieldAccessError. Text follows the rules of each kind (see the subclasses).
  virtual KString ReadAsString() const;
  virtual void WriteAsString(KStringView value);
  virtual int32_t ReadAsInteger() const;
  virtual void WriteAsInteger(int32_t value);
  virtual int64_t ReadAsLargeInt() const;
  virtual void WriteAsLargeInt(int64_t value);
  virtual double ReadAsFloat() const;
  virtual void WriteAsFloat(double value);
  virtual Currency ReadAsCurrency() const;
  virtual void WriteAsCurrency(Currency value);
  virtual bool ReadAsBoolean() const;
  virtual void WriteAsBoolean(bool value);
  virtual TDateTime ReadAsDateTime() const;
  virtual void WriteAsDateTime(TDateTime value);
  // Null when the field is NULL. Writing Null or Empty clears the field; a string goes
  // through WriteAsString, other kinds through the matching typed writer.
  virtual Variant ReadAsVariant() const = 0;
  virtual void WriteAsVariant(const Variant& value);
  Variant ReadValue() const { return ReadAsVariant(); }
  void WriteValue(const Variant& value) { WriteAsVariant(value); }
  // Raw bytes: the field-buffer form of fixed-size kinds, the content of byte and BLOB kinds.
  virtual TBytes ReadAsBytes() const;
  virtual void WriteAsBytes(const TBytes& value);
  // The value the record had before the current edit (dsOldValue), and the value being
  // written (dsNewValue); both go through the dataset's state field access.
  Variant ReadOldValue() const;
  Variant ReadNewValue() const;
  void WriteNewValue(const Variant& value);
  bool ReadCalculated() const { return FFieldKind == fkCalculated; }
  bool ReadLookup() const { return FFieldKind == fkLookup; }
  // BLOB kinds keep no value in the record buffer: they are read and written as streams.
  virtual bool ReadIsBlob() const { return false; }
  // Text as an editor shows it (AsString for the layer's kinds), and as a display shows it
  // (DisplayFormat applied where the kind has one).
  virtual KString ReadText() const { return ReadAsString(); }
  void WriteText(KStringView value) { WriteAsString(value); }
  virtual KString ReadDisplayText() const { return ReadText(); }

  // Raw access in the field-buffer form; buffer may be null to ask only whether a value exists.
  bool GetData(void* buffer) const;
  // A null buffer stores NULL. Checks that the dataset is editing and the field writable,
  // runs OnValidate, writes through the dataset and announces the change.
  void SetData(const void* buffer);

  // Runs OnValidate before a value is stored.
  virtual void Validate(const void* buffer);

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

 protected:
  TField(TFieldType dataType, int32_t size);
  [[noreturn]] void AccessError(const char16_t* typeName) const;
  virtual int32_t DefaultDisplayWidth() const { return 10; }
  // Hands buffer (field form) to the dataset, widened to the column's form when bound wider.
  void StoreData(const void* buffer);
  // Copies the field's part of a column-form value and terminates it at the field's size.
  void CutToField(const void* columnData, void* fieldData) const;
  // Bytes through WriteAsBytes, every other kind as TField::WriteAsVariant does.
  void WriteVariantOrBytes(const Variant& value);
  // For kinds that serve two types (fixed and varying text); dataset closed.
  void SetDataType(TFieldType value);

 private:
  friend class TDataSet;
  friend class TFields;
  void Change();

  TDataSet* FDataSet = nullptr;  // borrowed; set while the field is in a dataset's list
  KString FFieldName;
  KString FDisplayLabel;
  KString FOrigin;
  TProviderFlags FProviderFlags{pfInUpdate, pfInWhere};
  TFieldType FDataType;
  TFieldKind FFieldKind = fkData;
  int32_t FSize;
  int32_t FFieldNo = 0;
  int32_t FColumnDataSize = 0;  // set by binding to a wider column; 0 otherwise
  int32_t FOffset = 0;
  int32_t FDisplayWidth = 0;
  bool FRequired = false;
  bool FReadOnly = false;
  bool FVisible = true;
  bool FValidating = false;
};

// Boolean: text "True"/"False" (the DisplayValues); reading text accepts any leading part of
// either word without regard to case, an empty text stores NULL.
class TBooleanField : public TField {
 public:
  TBooleanField();
  int32_t ReadDataSize() const override { return 2; }
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  bool ReadAsBoolean() const override;
  void WriteAsBoolean(bool value) override;
  Variant ReadAsVariant() const override;
  void WriteAsVariant(const Variant& value) override;
  // "TrueText;FalseText".
  KString ReadDisplayValues() const { return FDisplayValues; }
  void WriteDisplayValues(KString value);

 protected:
  int32_t DefaultDisplayWidth() const override { return 5; }

 private:
  KString FDisplayValues = u"True;False";
  KString FTrueText = u"True";
  KString FFalseText = u"False";
};

// Numbers: DisplayFormat is a picture such as "0.00" used by DisplayText.
class TNumericField : public TField {
 public:
  const KString& ReadDisplayFormat() const { return FDisplayFormat; }
  void WriteDisplayFormat(KString value) { FDisplayFormat = std::move(value); }
  const KString& ReadEditFormat() const { return FEditFormat; }
  void WriteEditFormat(KString value) { FEditFormat = std::move(value); }

 protected:
  using TField::TField;

 private:
  KString FDisplayFormat;
  KString FEditFormat;
};

// The integer kinds share one implementation over an int64 value stored in 2, 4 or 8 bytes.
// Text is decimal; an empty text stores NULL, other text that is no integer raises
// EConvertError; values outside MinValue..MaxValue (when either is set) or outside the storage
// width raise SFieldRangeError.
class TIntegralField : public TNumericField {
 public:
  int32_t ReadDataSize() const override { return FStorageBytes; }
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  int32_t ReadAsInteger() const override;
  void WriteAsInteger(int32_t value) override { WriteAsLargeInt(value); }
  int64_t ReadAsLargeInt() const override;
  void WriteAsLargeInt(int64_t value) override;
  double ReadAsFloat() const override { return static_cast<double>(ReadAsLargeInt()); }
  void WriteAsFloat(double value) override;
  Variant ReadAsVariant() const override;
  KString ReadDisplayText() const override;
  int64_t ReadMinValue() const { return FMinValue; }
  void WriteMinValue(int64_t value) { FMinValue = value; }
  int64_t ReadMaxValue() const { return FMaxValue; }
  void WriteMaxValue(int64_t value) { FMaxValue = value; }

 protected:
  TIntegralField(TFieldType dataType, int32_t storageBytes);
  bool ReadStored(int64_t& value) const;
  void CheckRange(int64_t value) const;

 private:
  int32_t FStorageBytes;
  int64_t FMinValue = 0;
  int64_t FMaxValue = 0;
};

class TIntegerField : public TIntegralField {
 public:
  TIntegerField() : TIntegralField(ftInteger, 4) {}

 protected:
  TIntegerField(TFieldType dataType, int32_t storageBytes) : TIntegralField(dataType, storageBytes) {}
};

class TSmallintField : public TIntegerField {
 public:
  TSmallintField() : TIntegerField(ftSmallint, 2) {}
};

class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField() : TIntegerField(ftAutoInc, 4) {}
};

class TLargeintField : public TIntegralField {
 public:
  TLargeintField() : TIntegralField(ftLargeint, 8) {}
  Variant ReadAsVariant() const override;
};

// Float: text in general format with up to Precision (15) significant digits and the format
// settings' decimal separator; reading text needs that separator, an empty text stores NULL.
class TFloatField : public TNumericField {
 public:
  TFloatField();
  int32_t ReadDataSize() const override { return 8; }
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  int32_t ReadAsInteger() const override;
  void WriteAsInteger(int32_t value) override { WriteAsFloat(value); }
  int64_t ReadAsLargeInt() const override;
  void WriteAsLargeInt(int64_t value) override { WriteAsFloat(static_cast<double>(value)); }
  double ReadAsFloat() const override;
  void WriteAsFloat(double value) override;
  Currency ReadAsCurrency() const override;
  void WriteAsCurrency(Currency value) override { WriteAsFloat(value.ToDouble()); }
  Variant ReadAsVariant() const override;
  KString ReadDisplayText() const override;
  int32_t ReadPrecision() const { return FPrecision; }
  void WritePrecision(int32_t value);
  double ReadMinValue() const { return FMinValue; }
  void WriteMinValue(double value) { FMinValue = value; }
  double ReadMaxValue() const { return FMaxValue; }
  void WriteMaxValue(double value) { FMaxValue = value; }

 protected:
  explicit TFloatField(TFieldType dataType) : TNumericField(dataType, 0) {}

 private:
  int32_t FPrecision = 15;
  double FMinValue = 0;
  double FMaxValue = 0;
};

// Characters shared by the text kinds: numbers are read from and written as text.
class TTextField : public TField {
 public:
  int32_t ReadAsInteger() const override;
  void WriteAsInteger(int32_t value) override { WriteAsString(IntToStr(value)); }
  int64_t ReadAsLargeInt() const override;
  void WriteAsLargeInt(int64_t value) override { WriteAsString(IntToStr(value)); }
  double ReadAsFloat() const override;
  void WriteAsFloat(double value) override { WriteAsString(FloatToStr(value)); }
  Variant ReadAsVariant() const override;

 protected:
  using TField::TField;
};

// Money as a float (ftCurrency); text and display as for Float.
class TCurrencyField : public TFloatField {
 public:
  TCurrencyField() : TFloatField(ftCurrency) {}
};

// Unicode text of at most Size characters (ftWideString, or ftFixedWideChar when FixedChar).
// Longer text is cut to Size characters; an empty text stores NULL. A persistent field
// created with size 0 takes its size from the field definition at Open.
class TWideStringField : public TTextField {
 public:
  explicit TWideStringField(int32_t size = 0);
  int32_t ReadDataSize() const override { return (ReadSize() + 1) * 2; }
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  bool ReadFixedChar() const { return ReadDataType() == ftFixedWideChar; }
  void WriteFixedChar(bool value);

 protected:
  int32_t DefaultDisplayWidth() const override { return ReadSize(); }
};

// ANSI text of at most Size bytes in a code page (0: the process's ANSI code page)
// (ftString, or ftFixedChar when FixedChar). The field-buffer form is the bytes and a NUL.
// Characters the code page cannot hold become "?"; longer text is cut to Size bytes.
class TStringField : public TTextField {
 public:
  explicit TStringField(int32_t size = 0);
  int32_t ReadDataSize() const override { return ReadSize() + 1; }
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  bool ReadFixedChar() const { return ReadDataType() == ftFixedChar; }
  void WriteFixedChar(bool value);
  int32_t ReadCodePage() const { return FCodePage; }
  void WriteCodePage(int32_t value) { FCodePage = value; }

 protected:
  TStringField(TFieldType dataType, int32_t size) : TTextField(dataType, size) {}
  int32_t DefaultDisplayWidth() const override { return ReadSize(); }
  void StoreBytes(const std::string& bytes);

 private:
  int32_t FCodePage = 0;
};

// A GUID as its 38-character text "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; other text raises
// SInvalidGuid.
class TGuidField : public TStringField {
 public:
  static constexpr int32_t GuidSize = 38;
  TGuidField();
  void WriteAsString(KStringView value) override;
};

// Decimal amounts in the BCD record of the field buffers; Size is the number of decimals
// (0..4), Precision the digits the record holds. Text is decimal with the format settings'
// separator and is rounded half away from zero to Size decimals.
class TBCDField : public TNumericField {
 public:
  static constexpr int32_t DefaultPrecision = 32;
  TBCDField();
  int32_t ReadDataSize() const override { return static_cast<int32_t>(sizeof(TBCD)); }
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  int32_t ReadAsInteger() const override;
  void WriteAsInteger(int32_t value) override { WriteAsCurrency(Currency{int64_t{value} * Currency::Scale}); }
  int64_t ReadAsLargeInt() const override;
  void WriteAsLargeInt(int64_t value) override;
  double ReadAsFloat() const override { return ReadAsCurrency().ToDouble(); }
  void WriteAsFloat(double value) override;
  Currency ReadAsCurrency() const override;
  void WriteAsCurrency(Currency value) override;
  Variant ReadAsVariant() const override;
  KString ReadDisplayText() const override;
  int32_t ReadPrecision() const { return FPrecision; }
  void WritePrecision(int32_t value);

 private:
  int32_t FPrecision = DefaultPrecision;
};

// The day numbers and times of the date and time kinds' field buffers: a date is an int32 day
// with 0001-01-01 as day 1, a time an int32 of milliseconds since midnight, a date-time a
// double of milliseconds since day 0.
class TDateTimeField : public TField {
 public:
  TDateTimeField();
  int32_t ReadDataSize() const override { return 8; }
  // Text: "yyyy-mm-dd hh:nn:ss" with the format settings' separators (the time part is left
  // out at midnight); reading accepts a date, a date and a time, or a time, with seconds and
  // milliseconds optional; an empty text stores NULL.
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  TDateTime ReadAsDateTime() const override;
  void WriteAsDateTime(TDateTime value) override;
  double ReadAsFloat() const override { return ReadAsDateTime().Value; }
  void WriteAsFloat(double value) override { WriteAsDateTime(TDateTime{value}); }
  Variant ReadAsVariant() const override;

 protected:
  TDateTimeField(TFieldType dataType) : TField(dataType, 0) {}
  int32_t DefaultDisplayWidth() const override { return 19; }
};

class TDateField : public TDateTimeField {
 public:
  TDateField() : TDateTimeField(ftDate) {}
  int32_t ReadDataSize() const override { return 4; }
};

class TTimeField : public TDateTimeField {
 public:
  TTimeField() : TDateTimeField(ftTime) {}
  int32_t ReadDataSize() const override { return 4; }
};

// Fixed-length bytes (ftBytes, Size bytes) and varying bytes (ftVarBytes, a 2-byte length then
// at most Size bytes). Text is the bytes in hexadecimal.
class TBytesField : public TField {
 public:
  explicit TBytesField(int32_t size = 0);
  int32_t ReadDataSize() const override { return ReadSize(); }
  TBytes ReadAsBytes() const override;
  void WriteAsBytes(const TBytes& value) override;
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  Variant ReadAsVariant() const override;
  void WriteAsVariant(const Variant& value) override;

 protected:
  TBytesField(TFieldType dataType, int32_t size) : TField(dataType, size) {}
};

class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(int32_t size = 0) : TBytesField(ftVarBytes, size) {}
  int32_t ReadDataSize() const override { return ReadSize() + 2; }
};

// Binary large objects: the value lives outside the record buffer and is read and written
// through the dataset's BLOB streams (CreateBlobStream). Text of a plain BLOB is its bytes in
// hexadecimal; memo text is ANSI in the process's code page, wide memo text UTF-16.
class TBlobField : public TField {
 public:
  TBlobField();
  int32_t ReadDataSize() const override { return 0; }
  bool ReadIsBlob() const override { return true; }
  TBytes ReadAsBytes() const override;
  void WriteAsBytes(const TBytes& value) override;
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  Variant ReadAsVariant() const override;
  void WriteAsVariant(const Variant& value) override;
  int64_t ReadBlobSize() const;
  // The whole value from and to a stream (from its position; to its end).
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;
  bool ReadModified() const { return FModified; }
  void WriteModified(bool value) { FModified = value; }

 protected:
  TBlobField(TFieldType dataType) : TField(dataType, 0) {}
  int32_t DefaultDisplayWidth() const override { return 10; }

 private:
  friend class TDataSet;
  bool FModified = false;
};

class TMemoField : public TBlobField {
 public:
  TMemoField() : TBlobField(ftMemo) {}
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  Variant ReadAsVariant() const override;
};

class TWideMemoField : public TBlobField {
 public:
  TWideMemoField() : TBlobField(ftWideMemo) {}
  KString ReadAsString() const override;
  void WriteAsString(KStringView value) override;
  Variant ReadAsVariant() const override;
};

// Creates the field class that serves a type; null for types without one yet.
std::unique_ptr<TField> CreateFieldOfType(TFieldType type, int32_t size);

// ---------------------------------------------------------------------------------------------
// The dataset's field list. It owns its fields: persistent ones (added before Open, kept over
// Close) and default ones (created from the definitions at Open, destroyed at Close).

class TFields {
 public:
  explicit TFields(TDataSet* dataSet) : FDataSet(dataSet) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  // Raises EListError for an index out of range.
  TField* operator[](int32_t index) const;
  // By the case folding of the name, through an index of the list's names that is made at the
  // first lookup after the list or a name changed: a lookup folds its name once, and a name
  // given as the field spells it is found without folding.
  TField* FindField(KStringView name) const;
  // Raises SFieldNotFound.
  TField* FieldByName(KStringView name) const;
  TField* FieldByNumber(int32_t fieldNo) const;
  int32_t IndexOf(const TField* field) const;
  // Moves whenever a field joins or leaves the list or is renamed: a holder of a field found in
  // the list knows it is still there while the count stays, without a walk of the list. Drawn
  // from one count of the process, so no two lists share a value: a list made anew where a freed
  // one lay cannot pass for it.
  uint64_t ReadChangeCount() const { return FChangeCount; }

  // Takes the field into the list (dataset closed); answers it, borrowed.
  TField* Add(std::unique_ptr<TField> field);
  void Clear();

 private:
  friend class TDataSet;
  void RemoveDefaultFields();

  struct Item {
    std::unique_ptr<TField> field;
    bool persistent;
  };
  friend class TField;  // a field renamed in the list makes the index stale
  void NamesChanged() {
    FIndex.clear();
    FSpelled.clear();
    static std::atomic<uint64_t> lastCount{0};
    FChangeCount = lastCount.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  // Hashes a name and a view of one alike, so that a view is looked up without a copy.
  struct TNameHash {
    using is_transparent = void;
    size_t operator()(KStringView name) const { return std::hash<KStringView>{}(name); }
  };

  TDataSet* FDataSet;  // borrowed; the dataset owns this list
  std::vector<Item> FItems;
  uint64_t FChangeCount = 0;
  // Folded name -> the first field of that name; empty while it is to be made anew.
  mutable std::unordered_map<KString, TField*> FIndex;
  // Made with FIndex: each field that FIndex finds, under its name as spelled. A field whose
  // folded name an earlier field holds is left out, so both indexes answer alike.
  mutable std::unordered_map<KString, TField*, TNameHash, std::equal_to<>> FSpelled;
};

// ---------------------------------------------------------------------------------------------
// TDataSet: states, a window of record buffers and the operations over them.
//
// While open the dataset holds FBufferCount record buffers plus one spare; FRecordCount of
// them hold consecutive records of the source, FActiveRecord is the current one, and
// FCurrentRecord is the buffer on which the source's cursor sits (-1 when unknown). The
// cursor moves only through the hooks (InternalFirst/Last, GetRecord, InternalSetToRecord,
// InternalGotoBookmark); whoever moves it otherwise calls CursorPosChanged.
//
// States: Open goes dsInactive -> dsBrowse. Edit and Insert/Append go to dsEdit/dsInsert; Post
// and Cancel return to dsBrowse (a failed Post stays). Moves first call CheckBrowseMode, which
// posts a modified record and cancels an unmodified one. Close cancels a pending edit.

// A dataset is a component: an owner frees it and tells its other components when it arrives.
class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner = nullptr);
  // Subclasses close themselves in their own destructor, while their hooks still exist.
  ~TDataSet() override;
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  // --- state
  void Open();
  void Close();
  bool ReadActive() const { return FState != dsInactive && FState != dsOpening; }
  void WriteActive(bool value);
  TDataSetState ReadState() const { return FState; }
  bool ReadModified() const { return FModified; }
  bool ReadCanModify() const { return GetCanModify(); }

  // --- navigation
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Answers the number of records actually moved (negative when moving back).
  int32_t MoveBy(int32_t distance);
  bool ReadBof() const { return FBOF; }
  bool ReadEof() const { return FEOF; }
  bool ReadIsEmpty() const { return FRecordCount == 0; }
  bool IsEmpty() const { return ReadIsEmpty(); }
  int32_t ReadRecordCount() const;
  // 1-based position of the current record, -1 when the source cannot tell.
  int32_t ReadRecNo() const;
  void WriteRecNo(int32_t value);

  // --- editing
  // Edit on an empty dataset inserts.
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  // Deletes the current record; the next one becomes current (at the end, the new last one).
  void Delete();
  // Insert or Append, fill the fields in order (Null or Empty leaves a field NULL), Post.
  // On failure the new record is cancelled, so no half-filled record is posted later.
  void InsertRecord(const std::vector<Variant>& values);
  void AppendRecord(const std::vector<Variant>& values);
  void Refresh();
  // Posts a modified record, cancels an unmodified one.
  void CheckBrowseMode();
  // Lets data-aware controls write pending values (deUpdateRecord); raises SNotEditing.
  void UpdateRecord();

  // --- fields
  TFieldDefs& ReadFieldDefs() { return FFieldDefs; }
  const TFieldDefs& ReadFieldDefs() const { return FFieldDefs; }
  TFields& ReadFields() { return FFields; }
  const TFields& ReadFields() const { return FFields; }
  int32_t ReadFieldCount() const { return FFields.ReadCount(); }
  TField* FieldByName(KStringView name) const { return FFields.FieldByName(name); }
  TField* FindField(KStringView name) const { return FFields.FindField(name); }
  TField* FieldByNumber(int32_t fieldNo) const { return FFields.FieldByNumber(fieldNo); }
  // What ReadIsNull answers now for each of fields, told in one look at the record where the
  // dataset can: nulls[i] is fnNull or fnNotNull, or fnAsk where field i's answer is not given
  // here or could change when another field is written (calculated and computed values): its
  // ReadIsNull is to be asked at the moment. A dataset that tells nothing answers fnAsk for all.
  enum TFieldNull : uint8_t { fnNotNull, fnNull, fnAsk };
  virtual void GetFieldNulls(std::span<TField* const> fields, std::vector<TFieldNull>& nulls) const {
    nulls.assign(fields.size(), fnAsk);
  }
  // Fields named in a ";"-separated list; raises SFieldNotFound.
  void GetFieldList(std::vector<TField*>& list, KStringView fieldNames) const;
  // One name: the field's value; several ";"-separated names: an array of their values.
  Variant ReadFieldValues(KStringView fieldNames) const;
  void WriteFieldValues(KStringView fieldNames, const Variant& value);
  // Creates a persistent field of class F (dataset closed); answers it, owned by Fields.
  template <class F>
  F* AddField(KString fieldName, int32_t size = 0);
  bool ReadDefaultFields() const { return FDefaultFields; }

  // --- searching
  // Makes the first record whose fields (";"-separated) equal the key values current and
  // answers true; answers false and leaves the position alone otherwise. Several fields take
  // an array of values. A Null key matches NULL. loPartialKey and loCaseInsensitive apply to
  // text fields.
  virtual bool Locate(KStringView keyFields, const Variant& keyValues, TLocateOptions options = {});
  // The value of resultFields in the first matching record, Null when none matches; the
  // position does not change.
  virtual Variant Lookup(KStringView keyFields, const Variant& keyValues, KStringView resultFields);

  // --- filtering: OnFilterRecord (and, where the dataset supports them, Filter expressions)
  // hide records while Filtered. Changing them on an open filtered dataset moves to the
  // first record.
  const KString& ReadFilter() const { return FFilterText; }
  void WriteFilter(KStringView value) { SetFilterText(KString(value)); }
  bool ReadFiltered() const { return FFiltered; }
  void WriteFiltered(bool value) { SetFiltered(value); }
  TFilterOptions ReadFilterOptions() const { return FFilterOptions; }
  void WriteFilterOptions(TFilterOptions value) { SetFilterOptions(value); }
  const TFilterRecordEvent& ReadOnFilterRecord() const { return FOnFilterRecord; }
  void WriteOnFilterRecord(TFilterRecordEvent value) { SetOnFilterRecord(std::move(value)); }

  // --- finding: the next record (from the current one, or from an end for First and Last)
  // that Filter and OnFilterRecord accept, whether or not Filtered is set. A found record
  // becomes current; otherwise nothing moves. Found tells the result of the last one.
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool ReadFound() const { return FFound; }

  // --- calculated fields: fkCalculated and fkLookup fields keep their values in an area of
  // every record buffer (per field a flag byte, then the field-buffer form); OnCalcFields
  // fills it whenever a record is read and, with AutoCalcFields, when a data field changes.
  int32_t ReadCalcFieldsSize() const { return FCalcFieldsSize; }
  bool ReadAutoCalcFields() const { return FAutoCalcFields; }
  void WriteAutoCalcFields(bool value) { FAutoCalcFields = value; }

  // --- index definitions (filled by datasets that keep orders)
  TIndexDefs& ReadIndexDefs() { return FIndexDefs; }
  const TIndexDefs& ReadIndexDefs() const { return FIndexDefs; }

  // --- BLOB streams: a stream over the field's value in the active record buffer; the
  // caller owns it. Writing modes need the edit or insert state.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);

  // --- master and detail: the source this dataset follows (null when none), and whether
  // following source would close a circle through this dataset.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  bool IsLinkedTo(TDataSource* source) const;
  // Datasets that follow this one through a data source (their detail links).
  void GetDetailDataSets(std::vector<TDataSet*>& list) const;

  // --- bookmarks
  // Bytes of a bookmark of this dataset; 0 while unknown.
  int32_t ReadBookmarkSize() const { return FBookmarkSize; }
  TBookmark ReadBookmark() const;
  void WriteBookmark(const TBookmark& bookmark) { GotoBookmark(bookmark); }
  TBookmark GetBookmark() const { return ReadBookmark(); }
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // Negative, zero or positive as a lies before, on or after b in the dataset's order.
  virtual int32_t CompareBookmarks(const TBookmark& a, const TBookmark& b);

  // --- data-aware controls
  // Nested: controls hear nothing until the matching EnableControls, then one change.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount > 0; }

  // --- events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

  // --- provider hooks: what a data provider (which sends a dataset's rows to a client and
  // resolves the client's changes back into it) asks of the dataset. Nothing in this system
  // runs a provider; the defaults answer as a dataset with no SQL, tables or transactions
  // behind it, and the engine's datasets override them (dataset_provider.cpp).
  // Runs sql with params (null or empty: none) and answers the rows it affected; with
  // resultSet, a dataset over its result is made for the caller. Here: SProviderSQLNotSupported.
  virtual int32_t PSExecuteStatement(const KString& sql, TParams* params,
                                     std::unique_ptr<TDataSet>* resultSet = nullptr);
  virtual char16_t PSGetQuoteChar() const { return u'"'; }
  virtual bool PSIsSQLBased() const { return false; }
  virtual bool PSIsSQLSupported() const { return false; }
  virtual bool PSInTransaction() const { return false; }
  virtual void PSStartTransaction() {}
  virtual void PSEndTransaction(bool commit) { (void)commit; }
  // The table the dataset's rows come from; empty when it cannot tell.
  virtual KString PSGetTableName() const { return KString(); }
  // The statement or table the dataset shows from now on; an empty text changes nothing.
  virtual void PSSetCommandText(KStringView commandText) { (void)commandText; }
  // The fields (";"-separated) that find a row: here those whose ProviderFlags hold pfInKey.
  virtual KString PSGetKeyFields();
  // The order the rows come in, as a copy the caller owns; null when there is none.
  virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder() { return nullptr; }
  // Copies of the index definitions holding any of indexTypes (all of them for an empty set),
  // in a list the caller owns.
  virtual std::unique_ptr<TIndexDefs> PSGetIndexDefs(TIndexOptions indexTypes);
  // Borrowed; null for a dataset without parameters.
  virtual TParams* PSGetParams() { return nullptr; }
  virtual void PSSetParams(const TParams& params) { (void)params; }
  // Runs the dataset's own statement. Here: SProviderExecuteNotSupported.
  virtual void PSExecute();
  // Makes the dataset show its source afresh before a provider reads it again.
  virtual void PSReset() {}
  // Applies one update of delta itself; false leaves it to the provider.
  virtual bool PSUpdateRecord(TUpdateKind updateKind, TDataSet* delta);
  // The update error a failure of one update becomes (previous: the error before it on that
  // update, or null); null for a failure that is no error of ours, which passes on as it is.
  virtual std::unique_ptr<EUpdateError> PSGetUpdateException(const std::exception& error,
                                                             const EUpdateError* previous);

  // --- buffer window (for data links)
  int32_t ReadBufferCount() const { return FBufferCount; }
  // Buffers holding records, at most BufferCount.
  int32_t ReadBufferedRecordCount() const { return FRecordCount; }
  int32_t ReadActiveRecord() const { return FActiveRecord; }

  // Records of every open dataset window at least this many buffers.
  static constexpr int32_t DefaultBufferCount = 10;

 protected:
  // --- cursor hooks
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual bool IsCursorOpen() const = 0;
  // Opens the source: field definitions, fields (CreateFields when DefaultFields, then
  // BindFields(true)), record layout.
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  // Hands the exception being handled to the application's handler; call it only from
  // inside a catch block.
  virtual void InternalHandleException();
  virtual void InternalInitFieldDefs() = 0;

  // --- buffer and record hooks
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  // Reads the current, next or prior record into buffer and moves the cursor onto it.
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual int32_t GetRecordSize() const = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual int32_t GetRecordCount() const;
  virtual int32_t GetRecNo() const { return -1; }
  virtual void SetRecNo(int32_t value) { (void)value; }
  virtual bool IsSequenced() const { return false; }
  void WriteBookmarkSize(int32_t value) { FBookmarkSize = value; }

  // --- bookmark hooks
  virtual void GetBookmarkData(TRecordBuffer buffer, TBookmark& data) const = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;

  // --- record preparation
  virtual void ClearCalcFields(TRecordBuffer buffer) { (void)buffer; }
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  // InternalInitRecord, ClearCalcFields, flag bfInserted.
  virtual void InitRecord(TRecordBuffer buffer);

  // --- field data in the field-buffer form, from and to GetActiveRecBuf. GetFieldData answers
  // false for NULL; a null buffer only asks. SetFieldData with a null buffer stores NULL; the
  // caller (TField::SetData) has checked the state and announces the change afterwards.
  virtual bool GetFieldData(const TField* field, void* buffer) const = 0;
  virtual void SetFieldData(TField* field, const void* buffer) = 0;
  // A field's value in another state (dsOldValue, dsNewValue, dsCurValue): the field read or
  // written with the dataset temporarily in that state, so GetActiveRecBuf picks the buffer.
  virtual Variant GetStateFieldValue(TDataSetState state, const TField* field) const;
  virtual void SetStateFieldValue(TDataSetState state, TField* field, const Variant& value);
  // Releases what a BLOB field keeps loaded for the active record (after Cancel).
  virtual void CloseBlob(TField* field) { (void)field; }
  // Byte-array forms: the buffer is sized to the field's DataSize; an empty one stores NULL.
  bool GetFieldData(const TField* field, TBytes& buffer) const;
  void SetFieldData(TField* field, const TBytes& buffer);
  virtual bool GetCanModify() const { return true; }
  // The buffer field access reads and writes in the current state; null when there is none.
  virtual TRecordBuffer GetActiveRecBuf() const;
  virtual void DataEvent(TDataEvent event, intptr_t info);
  // Recomputes the calculated fields of buffer: clears their area, runs CalculateFields in the
  // dsCalcFields state with buffer as the active one.
  void GetCalcFields(TRecordBuffer buffer);
  // OnCalcFields by default.
  virtual void CalculateFields(TRecordBuffer buffer);
  // The buffer calculated fields are being computed for (dsCalcFields, dsInternalCalc).
  TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
  // Reads or writes a calculated field in the area of buffer: true when it holds a value.
  bool GetCalcFieldData(TRecordBuffer buffer, const TField* field, void* data) const;
  void SetCalcFieldData(TRecordBuffer buffer, const TField* field, const void* data);
  // Where the calculated area starts in a record buffer; set by the concrete dataset.
  int32_t ReadCalcFieldsOffset() const { return FCalcFieldsOffset; }
  void WriteCalcFieldsOffset(int32_t value) { FCalcFieldsOffset = value; }

  // --- filtering hooks. The setters store the value and, when it matters on an open dataset,
  // check browse mode and move to the first record; datasets override them to switch their
  // own filters, calling the base.
  virtual void SetFiltered(bool value);
  virtual void SetFilterText(KString value);
  virtual void SetFilterOptions(TFilterOptions value);
  virtual void SetOnFilterRecord(TFilterRecordEvent value);
  // Stores Filtered alone (no browse-mode check, no move): for a dataset whose own filters must
  // see the new value while it switches them.
  void StoreFiltered(bool value) { FFiltered = value; }
  // Filtered, or filtering for the length of one find.
  bool ReadFilterActive() const { return FFiltered || FInternalFiltered; }
  // Runs OnFilterRecord for buffer in the dsFilter state; an exception in the handler goes to
  // the application's handler and the record's acceptance keeps the value the handler left.
  // True without a handler.
  bool DoFilterRecord(TRecordBuffer buffer);
  virtual bool FindRecord(bool restart, bool goForward);
  void SetFound(bool value) { FFound = value; }
  // Around every fill of the buffer window (Resync's included), so a source can read ahead as
  // many records as the window holds and read them as one; fills nest; nothing by default.
  virtual void BeginFetchRecords() {}
  virtual void EndFetchRecords() {}
  // Fills the index definitions; nothing by default.
  virtual void UpdateIndexDefs() {}
  // The key-editing state: SetKeyState(true) checks browse mode and enters dsSetKey, in which
  // field writes go to the key buffer GetActiveRecBuf answers; Post there keeps the key
  // (PostKeyBuffer(true)), Cancel and Close drop it (PostKeyBuffer(false)); both return to
  // dsBrowse.
  void SetKeyState(bool editing);
  virtual void PostKeyBuffer(bool commit) { (void)commit; }
  // What Modified answers from now on (a key buffer restores its own).
  void SetModifiedFlag(bool value) { FModified = value; }
  // Empties the window and frees every record buffer, runs relayout (record sizes may change)
  // and allocates the buffers again; the caller resynchronises. When that fails the dataset
  // closes and the failure passes on.
  void ReallocateRecordBuffers(const std::function<void()>& relayout);

  // --- editing hooks
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
  virtual void InternalInsert() {}
  virtual void InternalEdit() {}
  virtual void InternalPost() = 0;
  // After an edit's InternalPost, instead of reading the window again: true when the source
  // has read the active record (Window[Active]) again itself and knows that a fresh read of
  // the window would show the same records in the same places, its cursor on the active one.
  virtual bool RecordPostedInPlace(std::span<const TRecordBuffer> Window, int32_t Active) {
    (void)Window;
    (void)Active;
    return false;
  }
  virtual void InternalCancel() {}
  // After an edit's InternalCancel, instead of reading the window again: true when the source
  // has the active record (Window[Active]) as the table holds it (read again only where the
  // edit wrote to it) and knows that a fresh read of the window would show the same records in
  // the same places, its cursor on the active one.
  virtual bool RecordCancelledInPlace(std::span<const TRecordBuffer> Window, int32_t Active) {
    (void)Window;
    (void)Active;
    return false;
  }
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() = 0;
  // After InternalRefresh, instead of reading the window again: true when the source found
  // nothing changed since every record of Window was read, so that a fresh read would show the
  // same records in the same places, its cursor still on the active one (Window[Active]).
  virtual bool RefreshedInPlace(std::span<const TRecordBuffer> Window, int32_t Active) {
    (void)Window;
    (void)Active;
    return false;
  }
  virtual void DoBeforeClose();
  virtual void DoOnNewRecord();
  virtual void DoBeforeDelete();
  virtual void DoBeforeCancel();
  virtual void DoBeforeEdit();
  virtual void DoBeforeInsert();
  virtual void DoBeforePost();
  virtual void DoBeforeScroll();
  virtual void DoAfterScroll();
  virtual void CheckRequiredFields();

  // --- fields
  // Creates default fields from the field definitions.
  void CreateFields();
  void DestroyFields();
  // Default fields when there are no persistent ones, then BindFields(true); a failed binding
  // leaves no default fields behind.
  void CreateAndBindFields();
  // Binds (or unbinds) the fields to the definitions: persistent fields are matched by name
  // and checked for type; every field gets its FieldNo.
  void BindFields(bool binding);

  // --- buffer window helpers for subclasses
  TRecordBuffer ActiveBuffer() const { return FRecordCount > 0 ? FBuffers[FActiveRecord] : nullptr; }
  TRecordBuffer TempBuffer() const { return FTempBuffer; }
  void CursorPosChanged() { FCurrentRecord = -1; }
  void UpdateCursorPos();
  void Resync(TResyncMode mode);
  // What Resync does where the source knows a fresh read would show the window as it is, the
  // cursor on the active record (RecordPostedInPlace, RecordCancelledInPlace, RefreshedInPlace).
  void KeepWindow();
  void ClearBuffers();
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState value);
  void CheckActive() const;
  void CheckInactive() const;
  void CheckCanModify() const;
  // Runs operation; an EDatabaseError goes to the error event, which may retry or abort.
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent);
  // A search over all records with the temporary buffer; syncCursor makes the match current.
  bool LocateRecord(KStringView keyFields, const Variant& keyValues, TLocateOptions options, bool syncCursor);

 private:
  friend class TField;
  friend class TFieldDefs;
  friend class TFields;
  friend class TDataSource;
  friend class TDataLink;
  friend class TIndexDefs;

  // Stores a filter setting; on an open filtered dataset between a browse-mode check and a
  // move to the first record.
  void ChangeFilterSetting(const std::function<void()>& store);
  // Gives every calculated field its offset in the calculated area; sets CalcFieldsSize.
  void LayoutCalcFields();
  void SetState(TDataSetState value);
  void SetBufListSize(int32_t count);
  void UpdateBufferCount();
  void ActivateBuffers();
  void MoveBuffer(int32_t from, int32_t to);
  void SetCurrentRecord(int32_t index);
  bool GetNextRecord();
  bool GetPriorRecord();
  int32_t GetNextRecords();
  int32_t GetPriorRecords();
  int32_t FetchRecords(bool forward);
  // First or Last: refill the window from one end.
  void FillFromEnd(bool fromLast);
  void BeginInsertAppend();
  void EndInsertAppend();
  void FillAndPost(const std::vector<Variant>& values);
  void FreeFieldBuffers() {}
  void NotifySources(TDataEvent event, intptr_t info);
  void SetActiveRecord(int32_t index);
  bool RecordMatches(const std::vector<TField*>& fields, const std::vector<Variant>& values,
                     TLocateOptions options) const;
  void CheckFieldWritable(TField* field) const;

  TDataSetState FState = dsInactive;
  bool FModified = false;
  bool FBOF = true;
  bool FEOF = true;
  bool FDefaultFields = false;
  bool FInternalOpenComplete = false;
  std::vector<TRecordBuffer> FBuffers;       // owned through Alloc/FreeRecordBuffer
  TRecordBuffer FTempBuffer = nullptr;       // owned likewise
  std::vector<TRecordBuffer> FSpareBuffers;  // owned likewise: kept from a window that shrank
  int32_t FBufferCount = DefaultBufferCount;
  int32_t FRecordCount = 0;
  int32_t FActiveRecord = 0;
  int32_t FCurrentRecord = -1;
  int32_t FDisableCount = 0;
  TDataSetState FDisableState = dsInactive;
  TFieldDefs FFieldDefs;
  TFields FFields;
  TIndexDefs FIndexDefs;
  KString FFilterText;
  TFilterOptions FFilterOptions;
  TFilterRecordEvent FOnFilterRecord;
  bool FFiltered = false;
  bool FInternalFiltered = false;
  bool FFound = false;
  bool FAutoCalcFields = true;
  bool FCalculating = false;
  int32_t FCalcFieldsSize = 0;
  int32_t FCalcFieldsOffset = 0;
  int32_t FBookmarkSize = 0;
  TRecordBuffer FCalcBuffer = nullptr;     // borrowed; the buffer being calculated
  TRecordBuffer FFilterBuffer = nullptr;   // borrowed; the buffer OnFilterRecord looks at
  std::vector<TDataSource*> FDataSources;  // borrowed; each source removes itself
};

template <class F>
F* TDataSet::AddField(KString fieldName, int32_t size) {
  auto field = std::make_unique<F>();
  F* result = field.get();
  field->WriteFieldName(std::move(fieldName));
  if (size > 0) field->WriteSize(size);
  FFields.Add(std::move(field));
  return result;
}

// ---------------------------------------------------------------------------------------------
// Data sources and links: how windows follow a dataset.

class TDataSource {
 public:
  TDataSource() = default;
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  TDataSet* ReadDataSet() const { return FDataSet; }
  void WriteDataSet(TDataSet* value);
  bool ReadEnabled() const { return FEnabled; }
  void WriteEnabled(bool value);
  bool ReadAutoEdit() const { return FAutoEdit; }
  void WriteAutoEdit(bool value) { FAutoEdit = value; }
  // dsInactive while disabled or without an open dataset.
  TDataSetState ReadState() const { return FState; }
  // Puts the dataset into edit mode when AutoEdit allows it and it is browsing.
  void Edit();

  std::function<void(TDataSource* source)> OnStateChange;
  std::function<void(TDataSource* source, TField* field)> OnDataChange;
  std::function<void(TDataSource* source)> OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, intptr_t info);
  void NotifyLinks(TDataEvent event, intptr_t info);
  void UpdateState();

  TDataSet* FDataSet = nullptr;        // borrowed
  std::vector<TDataLink*> FDataLinks;  // borrowed; each link removes itself
  bool FEnabled = true;
  bool FAutoEdit = true;
  TDataSetState FState = dsInactive;
};

// Base of everything that follows a data source: override the notifications you need.
// A link asks for a window of BufferCount records; ActiveRecord is the current record's
// position in it, and WriteActiveRecord lets a grid read the other rows of its window.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* ReadDataSource() const { return FDataSource; }
  void WriteDataSource(TDataSource* value);
  TDataSet* ReadDataSet() const { return FDataSource ? FDataSource->ReadDataSet() : nullptr; }
  bool ReadActive() const { return FActive; }
  bool ReadEditing() const { return FEditing; }
  int32_t ReadBufferCount() const { return FBufferCount; }
  void WriteBufferCount(int32_t value);
  // Records in this link's window.
  int32_t ReadRecordCount() const;
  int32_t ReadActiveRecord() const;
  void WriteActiveRecord(int32_t value);
  bool ReadReadOnly() const { return FReadOnly; }
  void WriteReadOnly(bool value) { FReadOnly = value; }
  // Puts the dataset into edit mode when possible; answers whether it is editing.
  bool Edit();
  void UpdateRecord();

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int32_t distance) {
    (void)distance;
    DataSetChanged();
  }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField** field) { (void)field; }
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* field) { (void)field; }
  virtual void UpdateData() {}

 private:
  friend class TDataSource;
  friend class TDataSet;
  void DataEvent(TDataEvent event, intptr_t info);
  void UpdateState();
  void FollowActiveRecord();

  TDataSource* FDataSource = nullptr;  // borrowed
  int32_t FBufferCount = 1;
  int32_t FFirstRecord = 0;
  bool FActive = false;
  bool FEditing = false;
  bool FReadOnly = false;
  bool FUpdating = false;
};

// A link whose owner dataset follows another one: detail datasets (the table's master link,
// the query's parameter link) answer GetDetailDataSet, so circles can be refused.
class TDetailDataLink : public TDataLink {
 public:
  virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

// The detail side of a master and detail pair: FieldNames (";"-separated) name the master's
// fields whose values select the detail records. OnMasterChange runs when the master moves to
// another record or one of those fields changes; OnMasterDisable when the master closes or the
// link loses it. Setting a DataSource that leads back to the detail dataset raises
// SCircularDataLink.
class TMasterDataLink : public TDetailDataLink {
 public:
  // detailDataSet is borrowed and owns this link.
  explicit TMasterDataLink(TDataSet* detailDataSet) : FDetailDataSet(detailDataSet) {}

  TDataSet* GetDetailDataSet() const override { return FDetailDataSet; }
  // Refuses a source whose dataset follows the detail dataset, directly or through others.
  void WriteDataSource(TDataSource* value);
  const KString& ReadFieldNames() const { return FFieldNames; }
  void WriteFieldNames(KString value);
  // The master's fields named by FieldNames while the link is active; empty otherwise.
  const std::vector<TField*>& ReadFields() const { return FFields; }

  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override;
  void RecordChanged(TField* field) override;

 private:
  void UpdateFields();

  TDataSet* FDetailDataSet;  // borrowed; the owner
  KString FFieldNames;
  std::vector<TField*> FFields;  // borrowed from the master dataset
};

}  // namespace kdb
