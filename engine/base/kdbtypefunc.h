// Data-type rules: the five attributes that travel with every data type (subtype, length, size,
// scale, collation) are kept consistent here, wherever a type is set (typed values, catalog
// columns, routine parameters, parse-tree tokens); and types get their display names, SQL text
// and stored sizes.
//
// Callers apply the type first, then subtype, length, scale and collation as a definition gives
// them; each routine changes only the attributes its rule names. Sizes are bytes in storage;
// character widths follow the item's character set (1 byte ANSI, 2 bytes Unicode).
#pragma once

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

// Data-type codes shared by values, parser, catalog and storage.
constexpr int32_t DataTypeNone = 0;
constexpr int32_t DataTypeCharacter = 1;
constexpr int32_t DataTypeBytes = 2;
constexpr int32_t DataTypeLargeObject = 3;
constexpr int32_t DataTypeBoolean = 4;
constexpr int32_t DataTypeSmallInt = 5;
constexpr int32_t DataTypeInteger = 6;
constexpr int32_t DataTypeBigInt = 7;
constexpr int32_t DataTypeFloat = 8;
constexpr int32_t DataTypeDecimal = 9;
constexpr int32_t DataTypeDate = 10;
constexpr int32_t DataTypeTime = 11;
constexpr int32_t DataTypeTimeStamp = 12;
constexpr int32_t DataTypeYearMonthInterval = 13;
constexpr int32_t DataTypeDayTimeInterval = 14;

// Subtypes of character and bytes values (varying, fixed, GUID) and of large objects (CLOB).
constexpr int32_t SubTypeVarying = 0;
constexpr int32_t SubTypeFixed = 130;
constexpr int32_t SubTypeGUID = 140;
constexpr int32_t SubTypeCLOB = 150;

// The day-time subtype of every field, DAY TO MSECOND.
constexpr int32_t DayToMSecond = 248;

void ApplyDataType(int32_t CharacterSet, int32_t NewDataType, int32_t& DataType, int32_t& SubType,
                   int32_t& Length, int32_t& Size, int32_t& Scale, int32_t& Collation);
// Scale is passed along and never changed.
void ApplySubType(int32_t CharacterSet, int32_t DataType, int32_t NewSubType, int32_t& SubType,
                  int32_t& Length, int32_t& Size, int32_t& Scale, int32_t& Collation);
// RowFormat: the item lives in a row buffer (catalog columns), whose varying length prefix is
// 2 bytes; typed values and routine parameters carry a 4-byte prefix.
void ApplyLength(int32_t CharacterSet, int32_t DataType, int32_t SubType, int32_t NewLength, int32_t& Length,
                 int32_t& Size, bool RowFormat);
void ApplyCollation(int32_t DataType, int32_t SubType, int32_t NewCollation, int32_t& Collation);
// DECIMAL takes scales 0..4 and ignores others; every other type gets 0.
void ApplyScale(int32_t DataType, int32_t SubType, int32_t NewScale, int32_t& Scale);

// Display name for messages and catalog objects ("VarChar", "Interval Day To Minute"); "Unknown"
// for codes and subtypes outside the model.
KString GetDataTypeName(int32_t DataType, int32_t SubType);
// Upper-case type text of generated statements and plans ('VARCHAR(40)', 'DECIMAL(19,2)'); empty
// for unknown types and invalid interval subtypes.
KString GetDataTypeSQL(int32_t DataType, int32_t SubType, int32_t Length, int32_t Scale);
// The interval part alone ('DAY TO MINUTE'); empty for other types and invalid subtypes.
KString GetIntervalQualifierSQL(int32_t DataType, int32_t SubType);
// Stored size of the data alone, without a length prefix; 0 for unknown types.
int32_t GetDataTypeBinarySize(int32_t CharacterSet, int32_t DataType, int32_t Length);
// The native width of a number whose type alone fixes it (a row slot holds exactly these bytes);
// 0 for any other type, DECIMAL included (its stored form is not a native number). Inline: a
// row copy asks it for every field.
constexpr int32_t GetFixedNumberSize(int32_t DataType) {
  switch (DataType) {
    case DataTypeSmallInt:
      return 2;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      return 4;
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
    case DataTypeFloat:
      return 8;
    default:
      return 0;
  }
}

}  // namespace kdb
