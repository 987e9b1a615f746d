// Attribute rules, names and sizes of the engine's data types.
#include "engine/base/kdbtypefunc.h"

#include <climits>
#include <string>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"

namespace kdb {

namespace {
// A character GUID is 38 characters long and a bytes GUID is 16 bytes; ApplySubType sets these
// lengths itself.
constexpr int32_t kGUIDChars = 38;
constexpr int32_t kGUIDBytes = 16;
constexpr int32_t kMaxDecimalScale = 4;
constexpr int32_t kDecimalPrecision = 19;

// Subtypes are sums of field bits: MONTH 2 and YEAR 4 in one table; MSECOND 8, SECOND 16, MINUTE
// 32, HOUR 64 and DAY 128 in the other. A range adds up its end fields and those between, so
// MINUTE TO MSECOND is 32 + 16 + 8 = 56. A sum that skips a field, such as 40, has no entry and
// counts as invalid.
struct TIntervalName {
  int32_t SubType;
  const char16_t* Qualifier;  // upper case, as SQL writes it
  const char16_t* Name;
};
constexpr TIntervalName kYearMonthNames[] = {
    {2, u"MONTH", u"Interval Month"},
    {4, u"YEAR", u"Interval Year"},
    {6, u"YEAR TO MONTH", u"Interval Year To Month"},
};
constexpr TIntervalName kDayTimeNames[] = {
    {8, u"MSECOND", u"Interval MSecond"},
    {16, u"SECOND", u"Interval Second"},
    {24, u"SECOND TO MSECOND", u"Interval Second To MSecond"},
    {32, u"MINUTE", u"Interval Minute"},
    {48, u"MINUTE TO SECOND", u"Interval Minute To Second"},
    {56, u"MINUTE TO MSECOND", u"Interval Minute To MSecond"},
    {64, u"HOUR", u"Interval Hour"},
    {96, u"HOUR TO MINUTE", u"Interval Hour To Minute"},
    {112, u"HOUR TO SECOND", u"Interval Hour To Second"},
    {120, u"HOUR TO MSECOND", u"Interval Hour To MSecond"},
    {128, u"DAY", u"Interval Day"},
    {192, u"DAY TO HOUR", u"Interval Day To Hour"},
    {224, u"DAY TO MINUTE", u"Interval Day To Minute"},
    {240, u"DAY TO SECOND", u"Interval Day To Second"},
    {248, u"DAY TO MSECOND", u"Interval Day To MSecond"},
};

// Also serves as the validity test for interval subtypes. Null means that DataType is no interval
// or that SubType is not in that type's own table, so 6 is found for year-month but not for
// day-time. The result points into a constant table and must not be freed.
const TIntervalName* FindInterval(int32_t DataType, int32_t SubType) {
  if (DataType == DataTypeYearMonthInterval) {
    for (const TIntervalName& entry : kYearMonthNames)
      if (entry.SubType == SubType) return &entry;
  } else if (DataType == DataTypeDayTimeInterval) {
    for (const TIntervalName& entry : kDayTimeNames)
      if (entry.SubType == SubType) return &entry;
  }
  return nullptr;
}

bool IsStringSubType(int32_t SubType) {
  return SubType == SubTypeVarying || SubType == SubTypeFixed || SubType == SubTypeGUID;
}

// Sizes are Integers in every stored form; a length whose size cannot be one is refused rather
// than wrapped.
int32_t CheckedSize(int64_t Size) {
  // The parameter is 64-bit so that callers can multiply before the range is tested; the cast
  // below then loses nothing.
  if (Size < 0 || Size > INT32_MAX)
    throw ERangeError("Data size " + std::to_string(Size) + " is out of the range of permissible sizes");
  return static_cast<int32_t>(Size);
}

int32_t CharWidth(int32_t CharacterSet) {
  return CharacterSetCharSize(CharacterSet);
}
}  // namespace

// SubType is input as well as output: the old value survives where the new type allows it.
// Character and bytes types leave Length and Size as they were, so ApplySubType or ApplyLength has
// to bring them up to date. An unknown code changes DataType alone.
void ApplyDataType(int32_t CharacterSet, int32_t NewDataType, int32_t& DataType, int32_t& SubType,
                   int32_t& Length, int32_t& Size, int32_t& Scale, int32_t& Collation) {
  (void)CharacterSet;
  DataType = NewDataType;
  // Captures the caller's attributes by reference, so a call overwrites SubType at once.
  auto setFixed = [&](int32_t fixedSize) {
    SubType = 0;
    Length = 0;
    Size = fixedSize;
    Scale = 0;
    Collation = 0;
  };
  switch (NewDataType) {
    case DataTypeCharacter:
      // Fixed and GUID carry over between character and bytes types. Any other leftover, such as
      // 150 from a CLOB, becomes varying.
      if (SubType != SubTypeFixed && SubType != SubTypeGUID) SubType = SubTypeVarying;
      Scale = 0;
      break;
    case DataTypeBytes:
      if (SubType != SubTypeFixed && SubType != SubTypeGUID) SubType = SubTypeVarying;
      Scale = 0;
      Collation = 0;
      break;
    case DataTypeLargeObject:
      // A CLOB keeps its subtype and collation; anything else becomes a BLOB, which has no
      // collation.
      if (SubType != SubTypeCLOB) {
        SubType = 0;
        Collation = 0;
      }
      Length = 0;
      Size = 0;
      Scale = 0;
      break;
    case DataTypeBoolean:
      setFixed(1);
      break;
    case DataTypeSmallInt:
      setFixed(2);
      break;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
      setFixed(4);
      break;
    // The fixed sizes set here have to agree with GetFixedNumberSize for the types it covers; it
    // reports 0 for DECIMAL and BOOLEAN.
    case DataTypeBigInt:
    case DataTypeFloat:
    case DataTypeDecimal:
    case DataTypeTimeStamp:
      setFixed(8);
      break;
    case DataTypeYearMonthInterval:
    case DataTypeDayTimeInterval: {
      // Must be read before setFixed, which zeroes SubType. Going from year-month 6 to day-time
      // gives 0, because 6 is not a day-time subtype.
      int32_t keep = FindInterval(NewDataType, SubType) ? SubType : 0;
      setFixed(NewDataType == DataTypeYearMonthInterval ? 4 : 8);
      SubType = keep;
      break;
    }
    default:
      break;
  }
}

// A subtype that does not fit a string, large object or interval type is ignored without an error,
// and the old one stays. Other types are forced to 0.
void ApplySubType(int32_t CharacterSet, int32_t DataType, int32_t NewSubType, int32_t& SubType,
                  int32_t& Length, int32_t& Size, int32_t& Scale, int32_t& Collation) {
  (void)Scale;
  switch (DataType) {
    case DataTypeCharacter:
      if (!IsStringSubType(NewSubType)) return;
      SubType = NewSubType;
      // Size has no length prefix here: 38 characters at 2 bytes make 76. For varying and fixed,
      // Length and Size stay as they are, and since the prefix depends on the subtype, ApplyLength
      // must run afterwards.
      if (NewSubType == SubTypeGUID) {
        Length = kGUIDChars;
        Size = kGUIDChars * CharWidth(CharacterSet);
      }
      break;
    case DataTypeBytes:
      if (!IsStringSubType(NewSubType)) return;
      SubType = NewSubType;
      if (NewSubType == SubTypeGUID) {
        Length = kGUIDBytes;
        Size = kGUIDBytes;
      }
      break;
    case DataTypeLargeObject:
      if (NewSubType == SubTypeCLOB) {
        SubType = SubTypeCLOB;
      } else if (NewSubType == 0) {
        // Turning a CLOB into a BLOB drops the collation, which has no meaning for binary data.
        SubType = 0;
        Collation = 0;
      }
      break;
    case DataTypeYearMonthInterval:
    case DataTypeDayTimeInterval:
      if (FindInterval(DataType, NewSubType)) SubType = NewSubType;
      break;
    default:
      SubType = 0;
      break;
  }
}

void ApplyLength(int32_t CharacterSet, int32_t DataType, int32_t SubType, int32_t NewLength, int32_t& Length,
                 int32_t& Size, bool RowFormat) {
  // Types that ignore the length accept a negative one without an error.
  if (NewLength < 0 &&
      (DataType == DataTypeCharacter || DataType == DataTypeBytes || DataType == DataTypeLargeObject))
    throw ERangeError("Data length " + std::to_string(NewLength) + " cannot be negative");
  int32_t prefix = RowFormat ? 2 : 4;
  switch (DataType) {
    case DataTypeCharacter:
    case DataTypeBytes: {
      int64_t width = DataType == DataTypeCharacter ? CharWidth(CharacterSet) : 1;
      // Widened to 64 bits before multiplying, so a large length cannot overflow. VARCHAR(40) at 2
      // bytes a character takes 40 * 2 + 2 = 82 bytes in a row and 84 in a typed value; CHAR(40)
      // takes 80 in both.
      int64_t size = static_cast<int64_t>(NewLength) * width + (SubType == SubTypeVarying ? prefix : 0);
      // CheckedSize may throw, so it runs before either output is assigned; on failure Length and
      // Size keep their old values.
      Size = CheckedSize(size);
      Length = NewLength;
      break;
    }
    case DataTypeLargeObject: {
      int64_t width = SubType == SubTypeCLOB ? CharWidth(CharacterSet) : 1;
      // Large objects get no length prefix, whatever RowFormat says.
      Size = CheckedSize(static_cast<int64_t>(NewLength) * width);
      Length = NewLength;
      break;
    }
    default:
      // Size is left alone because ApplyDataType has already fixed it for these types.
      Length = 0;
      break;
  }
}

void ApplyCollation(int32_t DataType, int32_t SubType, int32_t NewCollation, int32_t& Collation) {
  // Depends on the final type and subtype: a collation applied to a large object before it is made
  // a CLOB is reset to 0.
  bool collated =
      DataType == DataTypeCharacter || (DataType == DataTypeLargeObject && SubType == SubTypeCLOB);
  Collation = collated ? NewCollation : 0;
}

void ApplyScale(int32_t DataType, int32_t SubType, int32_t NewScale, int32_t& Scale) {
  (void)SubType;
  if (DataType != DataTypeDecimal)
    Scale = 0;
  else if (NewScale >= 0 && NewScale <= kMaxDecimalScale)
    Scale = NewScale;
}

// Strict about subtypes: a character type with an unlisted one gives "Unknown", whereas
// GetDataTypeSQL writes it as VARCHAR.
KString GetDataTypeName(int32_t DataType, int32_t SubType) {
  switch (DataType) {
    case DataTypeCharacter:
    case DataTypeBytes: {
      bool chars = DataType == DataTypeCharacter;
      if (SubType == SubTypeVarying) return chars ? u"VarChar" : u"VarByte";
      if (SubType == SubTypeFixed) return chars ? u"Char" : u"Byte";
      if (SubType == SubTypeGUID) return u"GUID";
      break;
    }
    case DataTypeLargeObject:
      if (SubType == 0) return u"BLOB";
      if (SubType == SubTypeCLOB) return u"CLOB";
      break;
    case DataTypeBoolean:
      return u"Boolean";
    case DataTypeSmallInt:
      return u"SmallInt";
    case DataTypeInteger:
      return u"Integer";
    case DataTypeBigInt:
      return u"BigInt";
    case DataTypeFloat:
      return u"Float";
    case DataTypeDecimal:
      return u"Decimal";
    case DataTypeDate:
      return u"Date";
    case DataTypeTime:
      return u"Time";
    case DataTypeTimeStamp:
      return u"Timestamp";
    case DataTypeYearMonthInterval:
    case DataTypeDayTimeInterval:
      if (const TIntervalName* interval = FindInterval(DataType, SubType)) return interval->Name;
      break;
    default:
      break;
  }
  return u"Unknown";
}

KString GetDataTypeSQL(int32_t DataType, int32_t SubType, int32_t Length, int32_t Scale) {
  KString name;
  switch (DataType) {
    case DataTypeCharacter:
    case DataTypeBytes: {
      bool chars = DataType == DataTypeCharacter;
      if (SubType == SubTypeGUID) {
        name = u"GUID";
      } else {
        name = SubType == SubTypeFixed ? (chars ? u"Char" : u"Byte") : (chars ? u"VarChar" : u"VarByte");
        // A length of 0 is left out, giving plain VARCHAR.
        if (Length != 0) name += u"(" + IntToKStr(Length) + u")";
      }
      break;
    }
    case DataTypeLargeObject:
      name = SubType == SubTypeCLOB ? u"CLOB" : u"BLOB";
      break;
    case DataTypeDecimal:
      name = u"Decimal";
      // The precision is constant and not stored as an attribute. Scale 2 gives DECIMAL(19,2),
      // scale 0 plain DECIMAL.
      if (Scale != 0) name += u"(" + IntToKStr(kDecimalPrecision) + u"," + IntToKStr(Scale) + u")";
      break;
    case DataTypeBoolean:
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
    case DataTypeFloat:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeTimeStamp:
      // These types have a single name, so the subtype is passed as 0.
      name = GetDataTypeName(DataType, 0);
      break;
    case DataTypeYearMonthInterval:
    case DataTypeDayTimeInterval:
      if (const TIntervalName* interval = FindInterval(DataType, SubType)) name = interval->Name;
      break;
    default:
      break;
  }
  // The pieces above are in mixed case, shared with the display names, and are raised together
  // here.
  return UpperCaseText(name);
}

KString GetIntervalQualifierSQL(int32_t DataType, int32_t SubType) {
  const TIntervalName* interval = FindInterval(DataType, SubType);
  return interval ? KString(interval->Qualifier) : KString();
}

int32_t GetDataTypeBinarySize(int32_t CharacterSet, int32_t DataType, int32_t Length) {
  switch (DataType) {
    case DataTypeCharacter:
      return CheckedSize(static_cast<int64_t>(Length) * CharWidth(CharacterSet));
    case DataTypeBytes:
    case DataTypeLargeObject:
      return Length;
    // BOOLEAN and DECIMAL need their own cases because GetFixedNumberSize returns 0 for both.
    case DataTypeBoolean:
      return 1;
    case DataTypeDecimal:
      return 8;
    default:
      return GetFixedNumberSize(DataType);
  }
}

}  // namespace kdb
