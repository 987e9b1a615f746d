// Attribute rules, names and sizes of the engine's data types.
#include "engine/base/kdbtypefunc.h"

#include <climits>
#include <string>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"

namespace kdb {

namespace {
// Data-type codes and the subtypes the rules look at.
constexpr int32_t kCharacter = 1;
constexpr int32_t kBytes = 2;
constexpr int32_t kLargeObject = 3;
constexpr int32_t kBoolean = 4;
constexpr int32_t kSmallInt = 5;
constexpr int32_t kInteger = 6;
constexpr int32_t kBigInt = 7;
constexpr int32_t kFloat = 8;
constexpr int32_t kDecimal = 9;
constexpr int32_t kDate = 10;
constexpr int32_t kTime = 11;
constexpr int32_t kTimeStamp = 12;
constexpr int32_t kYearMonthInterval = 13;
constexpr int32_t kDayTimeInterval = 14;

constexpr int32_t kVarying = 0;
constexpr int32_t kFixed = 130;
constexpr int32_t kGUID = 140;
constexpr int32_t kCLOB = 150;

constexpr int32_t kGUIDChars = 38;
constexpr int32_t kGUIDBytes = 16;
constexpr int32_t kMaxDecimalScale = 4;
constexpr int32_t kDecimalPrecision = 19;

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

const TIntervalName* FindInterval(int32_t DataType, int32_t SubType) {
  if (DataType == kYearMonthInterval) {
    for (const TIntervalName& entry : kYearMonthNames)
      if (entry.SubType == SubType) return &entry;
  } else if (DataType == kDayTimeInterval) {
    for (const TIntervalName& entry : kDayTimeNames)
      if (entry.SubType == SubType) return &entry;
  }
  return nullptr;
}

bool IsStringSubType(int32_t SubType) {
  return SubType == kVarying || SubType == kFixed || SubType == kGUID;
}

// Sizes are Integers in every stored form; a length whose size cannot be one is refused rather
// than wrapped.
int32_t CheckedSize(int64_t Size) {
  if (Size < 0 || Size > INT32_MAX)
    throw ERangeError("Data size " + std::to_string(Size) + " is out of the range of permissible sizes");
  return static_cast<int32_t>(Size);
}

int32_t CharWidth(int32_t CharacterSet) {
  return CharacterSetCharSize(CharacterSet);
}
}  // namespace

void ApplyDataType(int32_t CharacterSet, int32_t NewDataType, int32_t& DataType, int32_t& SubType,
                   int32_t& Length, int32_t& Size, int32_t& Scale, int32_t& Collation) {
  (void)CharacterSet;
  DataType = NewDataType;
  auto setFixed = [&](int32_t fixedSize) {
    SubType = 0;
    Length = 0;
    Size = fixedSize;
    Scale = 0;
    Collation = 0;
  };
  switch (NewDataType) {
    case kCharacter:
      if (SubType != kFixed && SubType != kGUID) SubType = kVarying;
      Scale = 0;
      break;
    case kBytes:
      if (SubType != kFixed && SubType != kGUID) SubType = kVarying;
      Scale = 0;
      Collation = 0;
      break;
    case kLargeObject:
      if (SubType != kCLOB) {
        SubType = 0;
        Collation = 0;
      }
      Length = 0;
      Size = 0;
      Scale = 0;
      break;
    case kBoolean:
      setFixed(1);
      break;
    case kSmallInt:
      setFixed(2);
      break;
    case kInteger:
    case kDate:
    case kTime:
      setFixed(4);
      break;
    case kBigInt:
    case kFloat:
    case kDecimal:
    case kTimeStamp:
      setFixed(8);
      break;
    case kYearMonthInterval:
    case kDayTimeInterval: {
      int32_t keep = FindInterval(NewDataType, SubType) ? SubType : 0;
      setFixed(NewDataType == kYearMonthInterval ? 4 : 8);
      SubType = keep;
      break;
    }
    default:
      break;
  }
}

void ApplySubType(int32_t CharacterSet, int32_t DataType, int32_t NewSubType, int32_t& SubType,
                  int32_t& Length, int32_t& Size, int32_t& Scale, int32_t& Collation) {
  (void)Scale;
  switch (DataType) {
    case kCharacter:
      if (!IsStringSubType(NewSubType)) return;
      SubType = NewSubType;
      if (NewSubType == kGUID) {
        Length = kGUIDChars;
        Size = kGUIDChars * CharWidth(CharacterSet);
      }
      break;
    case kBytes:
      if (!IsStringSubType(NewSubType)) return;
      SubType = NewSubType;
      if (NewSubType == kGUID) {
        Length = kGUIDBytes;
        Size = kGUIDBytes;
      }
      break;
    case kLargeObject:
      if (NewSubType == kCLOB) {
        SubType = kCLOB;
      } else if (NewSubType == 0) {
        SubType = 0;
        Collation = 0;
      }
      break;
    case kYearMonthInterval:
    case kDayTimeInterval:
      if (FindInterval(DataType, NewSubType)) SubType = NewSubType;
      break;
    default:
      SubType = 0;
      break;
  }
}

void ApplyLength(int32_t CharacterSet, int32_t DataType, int32_t SubType, int32_t NewLength, int32_t& Length,
                 int32_t& Size, bool RowFormat) {
  if (NewLength < 0 && (DataType == kCharacter || DataType == kBytes || DataType == kLargeObject))
    throw ERangeError("Data length " + std::to_string(NewLength) + " cannot be negative");
  int32_t prefix = RowFormat ? 2 : 4;
  switch (DataType) {
    case kCharacter:
    case kBytes: {
      int64_t width = DataType == kCharacter ? CharWidth(CharacterSet) : 1;
      int64_t size = static_cast<int64_t>(NewLength) * width + (SubType == kVarying ? prefix : 0);
      Size = CheckedSize(size);
      Length = NewLength;
      break;
    }
    case kLargeObject: {
      int64_t width = SubType == kCLOB ? CharWidth(CharacterSet) : 1;
      Size = CheckedSize(static_cast<int64_t>(NewLength) * width);
      Length = NewLength;
      break;
    }
    default:
      Length = 0;
      break;
  }
}

void ApplyCollation(int32_t DataType, int32_t SubType, int32_t NewCollation, int32_t& Collation) {
  bool collated = DataType == kCharacter || (DataType == kLargeObject && SubType == kCLOB);
  Collation = collated ? NewCollation : 0;
}

void ApplyScale(int32_t DataType, int32_t SubType, int32_t NewScale, int32_t& Scale) {
  (void)SubType;
  if (DataType != kDecimal)
    Scale = 0;
  else if (NewScale >= 0 && NewScale <= kMaxDecimalScale)
    Scale = NewScale;
}

KString GetDataTypeName(int32_t DataType, int32_t SubType) {
  switch (DataType) {
    case kCharacter:
    case kBytes: {
      bool chars = DataType == kCharacter;
      if (SubType == kVarying) return chars ? u"VarChar" : u"VarByte";
      if (SubType == kFixed) return chars ? u"Char" : u"Byte";
      if (SubType == kGUID) return u"GUID";
      break;
    }
    case kLargeObject:
      if (SubType == 0) return u"BLOB";
      if (SubType == kCLOB) return u"CLOB";
      break;
    case kBoolean:
      return u"Boolean";
    case kSmallInt:
      return u"SmallInt";
    case kInteger:
      return u"Integer";
    case kBigInt:
      return u"BigInt";
    case kFloat:
      return u"Float";
    case kDecimal:
      return u"Decimal";
    case kDate:
      return u"Date";
    case kTime:
      return u"Time";
    case kTimeStamp:
      return u"Timestamp";
    case kYearMonthInterval:
    case kDayTimeInterval:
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
    case kCharacter:
    case kBytes: {
      bool chars = DataType == kCharacter;
      if (SubType == kGUID) {
        name = u"GUID";
      } else {
        name = SubType == kFixed ? (chars ? u"Char" : u"Byte") : (chars ? u"VarChar" : u"VarByte");
        if (Length != 0) name += u"(" + IntToKStr(Length) + u")";
      }
      break;
    }
    case kLargeObject:
      name = SubType == kCLOB ? u"CLOB" : u"BLOB";
      break;
    case kDecimal:
      name = u"Decimal";
      if (Scale != 0) name += u"(" + IntToKStr(kDecimalPrecision) + u"," + IntToKStr(Scale) + u")";
      break;
    case kBoolean:
    case kSmallInt:
    case kInteger:
    case kBigInt:
    case kFloat:
    case kDate:
    case kTime:
    case kTimeStamp:
      name = GetDataTypeName(DataType, 0);
      break;
    case kYearMonthInterval:
    case kDayTimeInterval:
      if (const TIntervalName* interval = FindInterval(DataType, SubType)) name = interval->Name;
      break;
    default:
      break;
  }
  return UpperCaseText(name);
}

KString GetIntervalQualifierSQL(int32_t DataType, int32_t SubType) {
  const TIntervalName* interval = FindInterval(DataType, SubType);
  return interval ? KString(interval->Qualifier) : KString();
}

int32_t GetDataTypeBinarySize(int32_t CharacterSet, int32_t DataType, int32_t Length) {
  switch (DataType) {
    case kCharacter:
      return CheckedSize(static_cast<int64_t>(Length) * CharWidth(CharacterSet));
    case kBytes:
    case kLargeObject:
      return Length;
    case kBoolean:
      return 1;
    case kSmallInt:
      return 2;
    case kInteger:
    case kDate:
    case kTime:
    case kYearMonthInterval:
      return 4;
    case kBigInt:
    case kFloat:
    case kDecimal:
    case kTimeStamp:
    case kDayTimeInterval:
      return 8;
    default:
      return 0;
  }
}

}  // namespace kdb
