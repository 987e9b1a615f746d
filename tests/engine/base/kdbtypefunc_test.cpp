// Data-type rules: attributes stay consistent as a type, subtype, length, scale and collation are
// applied; names, SQL text and stored sizes of every type.
#include <gtest/gtest.h>

#include "engine/base/kdbtypefunc.h"

using namespace kdb;

namespace {
// The character set decides the bytes per character in text sizes: one for ANSI, two for Unicode.
constexpr int32_t kANSI = 0;
constexpr int32_t kUnicode = 1;

// The tables below fill this by position, so the field order matters: type, subtype, length, size,
// scale, collation. The defaulted comparison covers all six, so a rule that changes a field it
// should leave alone fails the test.
struct TAttrs {
  int32_t DataType = 0, SubType = 0, Length = 0, Size = 0, Scale = 0, Collation = 0;
  bool operator==(const TAttrs&) const = default;
};

// Lets a failed expectation print the attributes by name. The collation appears in decimal, so
// 0x409 shows as 1033.
std::ostream& operator<<(std::ostream& os, const TAttrs& a) {
  return os << "{type " << a.DataType << ", sub " << a.SubType << ", len " << a.Length << ", size " << a.Size
            << ", scale " << a.Scale << ", coll " << a.Collation << "}";
}

// The rules change attributes through reference parameters. Taking the attributes by value and
// returning the changed copy leaves the caller's set untouched and lets steps be nested, as in
// Len(Type({}, 1), 10, true).
TAttrs Type(TAttrs a, int32_t NewDataType, int32_t CharacterSet = kUnicode) {
  ApplyDataType(CharacterSet, NewDataType, a.DataType, a.SubType, a.Length, a.Size, a.Scale, a.Collation);
  return a;
}
TAttrs Sub(TAttrs a, int32_t NewSubType, int32_t CharacterSet = kUnicode) {
  ApplySubType(CharacterSet, a.DataType, NewSubType, a.SubType, a.Length, a.Size, a.Scale, a.Collation);
  return a;
}
// RowFormat selects the width of the length prefix of varying types: two bytes when true, four
// when false.
TAttrs Len(TAttrs a, int32_t NewLength, bool RowFormat, int32_t CharacterSet = kUnicode) {
  ApplyLength(CharacterSet, a.DataType, a.SubType, NewLength, a.Length, a.Size, RowFormat);
  return a;
}
TAttrs Coll(TAttrs a, int32_t NewCollation) {
  ApplyCollation(a.DataType, a.SubType, NewCollation, a.Collation);
  return a;
}
TAttrs Scale(TAttrs a, int32_t NewScale) {
  ApplyScale(a.DataType, a.SubType, NewScale, a.Scale);
  return a;
}

// A previous type with every attribute set, so each rule shows what it keeps and what it clears.
const TAttrs kBusy{1, 130, 20, 40, 3, 0x100409};
// Type 2 with the GUID subtype, which is also valid for type 1 and so survives a change to it.
const TAttrs kBusyGuid{2, 140, 16, 16, 2, 0};
// Subtype 150 makes type 3 a CLOB. It has no meaning for types 1 and 2, so changing to either
// resets it to 0.
const TAttrs kBusyClob{3, 150, 100, 200, 0, 0x100409};
// 224 is 128 + 64 + 32, the interval from day to minute.
const TAttrs kBusyInterval{14, 224, 0, 8, 0, 0};
}  // namespace

TEST(DataTypeRules, ApplyDataTypeKeepsOrClearsByTheNewType) {
  // Types 1 and 2 keep the length and size they find, since a later step sets them. Fixed-size
  // types clear the length and set their own size. The collation survives only where there is
  // text, in type 1 and in a CLOB. The scale is cleared by each known type, decimal included, so
  // the type must be applied before the scale.
  struct Case {
    TAttrs before;
    int32_t newType;
    TAttrs after;
  } cases[] = {
      {kBusy, 1, {1, 130, 20, 40, 0, 0x100409}},
      {kBusyGuid, 1, {1, 140, 16, 16, 0, 0}},
      {kBusyClob, 1, {1, 0, 100, 200, 0, 0x100409}},
      {kBusy, 2, {2, 130, 20, 40, 0, 0}},
      {kBusyClob, 2, {2, 0, 100, 200, 0, 0}},
      {kBusy, 3, {3, 0, 0, 0, 0, 0}},
      {kBusyClob, 3, {3, 150, 0, 0, 0, 0x100409}},  // a CLOB stays a CLOB with its collation
      {kBusy, 4, {4, 0, 0, 1, 0, 0}},
      {kBusy, 5, {5, 0, 0, 2, 0, 0}},
      {kBusy, 6, {6, 0, 0, 4, 0, 0}},
      {kBusy, 7, {7, 0, 0, 8, 0, 0}},
      {kBusy, 8, {8, 0, 0, 8, 0, 0}},
      {kBusy, 9, {9, 0, 0, 8, 0, 0}},  // the scale comes later, by ApplyScale
      {kBusy, 10, {10, 0, 0, 4, 0, 0}},
      {kBusy, 11, {11, 0, 0, 4, 0, 0}},
      {kBusy, 12, {12, 0, 0, 8, 0, 0}},
      {kBusy, 13, {13, 0, 0, 4, 0, 0}},
      {{13, 6, 0, 4, 0, 0}, 13, {13, 6, 0, 4, 0, 0}},
      {kBusyInterval, 13, {13, 0, 0, 4, 0, 0}},  // 224 is no year-month subtype
      {kBusyInterval, 14, {14, 224, 0, 8, 0, 0}},
      {kBusy, 14, {14, 0, 0, 8, 0, 0}},
      {kBusy, 99, {99, 130, 20, 40, 3, 0x100409}},  // unknown codes keep everything
  };
  for (const Case& c : cases)
    EXPECT_EQ(Type(c.before, c.newType), c.after) << c.before << " -> " << c.newType;
}

TEST(DataTypeRules, ApplySubTypeByTheCurrentType) {
  // Ten Unicode characters plus the two-byte prefix, so the size before any subtype is 10 * 2 + 2
  // = 22.
  TAttrs varchar = Len(Type({}, 1), 10, true);
  // The GUID subtype sets length and size by itself: 38 characters in type 1, which take 76 bytes
  // in Unicode and 38 in ANSI, but 16 bytes in type 2. A refused subtype leaves a valid earlier
  // one in place: asking for 40 keeps 224, and asking a CLOB for 7 keeps 150.
  struct Case {
    TAttrs before;
    int32_t newSubType;
    int32_t characterSet;
    TAttrs after;
  } cases[] = {
      {varchar, 140, kUnicode, {1, 140, 38, 76, 0, 0}},
      {varchar, 140, kANSI, {1, 140, 38, 38, 0, 0}},
      {varchar, 130, kUnicode, {1, 130, 10, 22, 0, 0}},  // the length decides the size later
      {varchar, 99, kUnicode, varchar},
      {Type({}, 2), 140, kUnicode, {2, 140, 16, 16, 0, 0}},
      {Type({}, 2), 150, kUnicode, {2, 0, 0, 0, 0, 0}},
      {kBusyClob, 0, kUnicode, {3, 0, 100, 200, 0, 0}},  // CLOB to BLOB drops the collation
      {kBusyClob, 7, kUnicode, kBusyClob},
      {{3, 0, 0, 0, 0, 0}, 150, kUnicode, {3, 150, 0, 0, 0, 0}},
      {Type({}, 13), 4, kUnicode, {13, 4, 0, 4, 0, 0}},
      {Type({}, 13), 3, kUnicode, {13, 0, 0, 4, 0, 0}},
      {Type({}, 14), 248, kUnicode, {14, 248, 0, 8, 0, 0}},
      {kBusyInterval, 40, kUnicode, kBusyInterval},           // 32 + 8 is not a contiguous range
      {{6, 5, 0, 4, 7, 0}, 9, kUnicode, {6, 0, 0, 4, 7, 0}},  // other types: subtype 0, scale untouched
  };
  for (const Case& c : cases)
    EXPECT_EQ(Sub(c.before, c.newSubType, c.characterSet), c.after) << c.before << " -> " << c.newSubType;
}

TEST(DataTypeRules, ApplyLengthAddsThePrefixOfVaryingTypes) {
  // For ten characters of type 1 the size is 10 * 2 + 2 = 22 in row format and 10 * 2 + 4 = 24
  // otherwise; in ANSI it is 10 + 2 = 12. Subtype 130 is of fixed length and adds no prefix,
  // giving 20. Type 2 counts bytes, so the character set has no effect. Type 3 adds no prefix
  // either, but a CLOB doubles in Unicode. A fixed-size type ignores the length and stores 0.
  struct Case {
    TAttrs before;
    int32_t newLength;
    bool rowFormat;
    int32_t characterSet;
    int32_t length, size;
  } cases[] = {
      {Type({}, 1), 10, true, kUnicode, 10, 22},   // catalog column, Unicode
      {Type({}, 1), 10, false, kUnicode, 10, 24},  // routine parameter, Unicode
      {Type({}, 1), 10, true, kANSI, 10, 12},
      {Sub(Type({}, 1), 130), 10, true, kUnicode, 10, 20},
      {Type({}, 2), 10, true, kUnicode, 10, 12},
      {Type({}, 2), 10, false, kUnicode, 10, 14},
      {Sub(Type({}, 2), 130), 10, false, kUnicode, 10, 10},
      {Sub(Type({}, 3), 150), 100, true, kUnicode, 100, 200},
      {Sub(Type({}, 3), 150), 100, true, kANSI, 100, 100},
      {Type({}, 3), 100, true, kUnicode, 100, 100},
      {Type({}, 6), 10, true, kUnicode, 0, 4},
      {Type({}, 12), 10, true, kUnicode, 0, 8},
  };
  for (const Case& c : cases) {
    TAttrs after = Len(c.before, c.newLength, c.rowFormat, c.characterSet);
    EXPECT_EQ(after.Length, c.length) << c.before;
    EXPECT_EQ(after.Size, c.size) << c.before;
  }
  TAttrs varchar = Type({}, 1);
  // A negative length raises an error instead of being treated as 0.
  EXPECT_THROW(Len(varchar, -1, true), ERangeError);
  // The length itself fits in 32 bits, but two bytes per character make 4,000,000,000, above the
  // limit of 2,147,483,647. The check therefore has to look at the computed size, not just the
  // length.
  EXPECT_THROW(Len(varchar, 2000000000, true), ERangeError);  // a size no Integer can hold
}

TEST(DataTypeRules, ScaleAndCollation) {
  TAttrs decimal = Scale(Type({}, 9), 2);
  EXPECT_EQ(decimal.Scale, 2);
  // A refused scale is ignored without an error, so the caller sees the old value of 2. Zero is a
  // valid scale and does replace it.
  EXPECT_EQ(Scale(decimal, 5).Scale, 2);  // out of range: the previous scale stays
  EXPECT_EQ(Scale(decimal, -1).Scale, 2);
  EXPECT_EQ(Scale(decimal, 0).Scale, 0);
  // A type other than decimal ends with scale 0, whatever scale it had and whatever is asked for.
  EXPECT_EQ(Scale({6, 0, 0, 4, 3, 0}, 2).Scale, 0);

  EXPECT_EQ(Coll(Type({}, 1), 0x100409).Collation, 0x100409);
  // CLOB and BLOB share type 3, so the subtype decides whether a collation is accepted. It has to
  // be applied first: the same call on a plain type 3 leaves 0.
  EXPECT_EQ(Coll(Sub(Type({}, 3), 150), 0x409).Collation, 0x409);
  EXPECT_EQ(Coll(Type({}, 3), 0x409).Collation, 0);
  EXPECT_EQ(Coll(Type({}, 2), 0x409).Collation, 0);
  EXPECT_EQ(Coll(Type({}, 6), 0x409).Collation, 0);
}

TEST(DataTypeNames, NameSqlAndBinarySizeOfEveryType) {
  // A length or scale of 0 is left out of the SQL text, giving "VARCHAR" and "DECIMAL". An unknown
  // subtype makes the name "Unknown", yet types 1 and 3 still give SQL text for their base type,
  // while an interval gives an empty string.
  struct Case {
    // Interval subtypes are sums of unit bits: 8 millisecond, 16 second, 32 minute, 64 hour, 128
    // day, and for type 13, 2 month and 4 year. A range needs its bits side by side: 112 is 64 +
    // 32 + 16, hour to second. 40 is 32 + 8 and skips the seconds, so it is unknown.
    int32_t type, subType, length, scale;
    KString name, sql;
    // These sizes leave out the length prefix: 40 Unicode characters give 80 here, where
    // ApplyLength would add the prefix.
    int32_t ansiSize, unicodeSize;
  } cases[] = {
      {1, 0, 40, 0, u"VarChar", u"VARCHAR(40)", 40, 80},
      {1, 0, 0, 0, u"VarChar", u"VARCHAR", 0, 0},
      {1, 130, 5, 0, u"Char", u"CHAR(5)", 5, 10},
      {1, 130, 0, 0, u"Char", u"CHAR", 0, 0},
      {1, 140, 38, 0, u"GUID", u"GUID", 38, 76},
      {1, 99, 10, 0, u"Unknown", u"VARCHAR(10)", 10, 20},
      {2, 0, 16, 0, u"VarByte", u"VARBYTE(16)", 16, 16},
      {2, 0, 0, 0, u"VarByte", u"VARBYTE", 0, 0},
      {2, 130, 4, 0, u"Byte", u"BYTE(4)", 4, 4},
      {2, 140, 16, 0, u"GUID", u"GUID", 16, 16},
      {3, 0, 0, 0, u"BLOB", u"BLOB", 0, 0},
      {3, 150, 0, 0, u"CLOB", u"CLOB", 0, 0},
      {3, 7, 0, 0, u"Unknown", u"BLOB", 0, 0},
      {4, 0, 0, 0, u"Boolean", u"BOOLEAN", 1, 1},
      {5, 0, 0, 0, u"SmallInt", u"SMALLINT", 2, 2},
      {6, 0, 0, 0, u"Integer", u"INTEGER", 4, 4},
      {7, 0, 0, 0, u"BigInt", u"BIGINT", 8, 8},
      {8, 0, 0, 0, u"Float", u"FLOAT", 8, 8},
      {9, 0, 0, 0, u"Decimal", u"DECIMAL", 8, 8},
      {9, 0, 0, 2, u"Decimal", u"DECIMAL(19,2)", 8, 8},
      {10, 0, 0, 0, u"Date", u"DATE", 4, 4},
      {11, 0, 0, 0, u"Time", u"TIME", 4, 4},
      {12, 0, 0, 0, u"Timestamp", u"TIMESTAMP", 8, 8},
      {13, 2, 0, 0, u"Interval Month", u"INTERVAL MONTH", 4, 4},
      {13, 4, 0, 0, u"Interval Year", u"INTERVAL YEAR", 4, 4},
      {13, 6, 0, 0, u"Interval Year To Month", u"INTERVAL YEAR TO MONTH", 4, 4},
      {13, 3, 0, 0, u"Unknown", u"", 4, 4},
      {14, 8, 0, 0, u"Interval MSecond", u"INTERVAL MSECOND", 8, 8},
      {14, 16, 0, 0, u"Interval Second", u"INTERVAL SECOND", 8, 8},
      {14, 24, 0, 0, u"Interval Second To MSecond", u"INTERVAL SECOND TO MSECOND", 8, 8},
      {14, 32, 0, 0, u"Interval Minute", u"INTERVAL MINUTE", 8, 8},
      {14, 48, 0, 0, u"Interval Minute To Second", u"INTERVAL MINUTE TO SECOND", 8, 8},
      {14, 56, 0, 0, u"Interval Minute To MSecond", u"INTERVAL MINUTE TO MSECOND", 8, 8},
      {14, 64, 0, 0, u"Interval Hour", u"INTERVAL HOUR", 8, 8},
      {14, 96, 0, 0, u"Interval Hour To Minute", u"INTERVAL HOUR TO MINUTE", 8, 8},
      {14, 112, 0, 0, u"Interval Hour To Second", u"INTERVAL HOUR TO SECOND", 8, 8},
      {14, 120, 0, 0, u"Interval Hour To MSecond", u"INTERVAL HOUR TO MSECOND", 8, 8},
      {14, 128, 0, 0, u"Interval Day", u"INTERVAL DAY", 8, 8},
      {14, 192, 0, 0, u"Interval Day To Hour", u"INTERVAL DAY TO HOUR", 8, 8},
      {14, 224, 0, 0, u"Interval Day To Minute", u"INTERVAL DAY TO MINUTE", 8, 8},
      {14, 240, 0, 0, u"Interval Day To Second", u"INTERVAL DAY TO SECOND", 8, 8},
      {14, 248, 0, 0, u"Interval Day To MSecond", u"INTERVAL DAY TO MSECOND", 8, 8},
      {14, 40, 0, 0, u"Unknown", u"", 8, 8},
      {0, 0, 0, 0, u"Unknown", u"", 0, 0},
      {15, 0, 0, 0, u"Unknown", u"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDataTypeName(c.type, c.subType), c.name) << c.type << "/" << c.subType;
    EXPECT_EQ(GetDataTypeSQL(c.type, c.subType, c.length, c.scale), c.sql) << c.type << "/" << c.subType;
    // The size call takes no subtype, so a GUID gets its size from the length passed in: 38
    // characters or 16 bytes.
    EXPECT_EQ(GetDataTypeBinarySize(kANSI, c.type, c.length), c.ansiSize) << c.type << "/" << c.subType;
    EXPECT_EQ(GetDataTypeBinarySize(kUnicode, c.type, c.length), c.unicodeSize) << c.type << "/" << c.subType;
    // The qualifier is the interval part of the SQL text.
    KString qualifier = GetIntervalQualifierSQL(c.type, c.subType);
    // An empty qualifier must stay empty and not become a bare "INTERVAL ". Types below 13 must
    // give none. Type 15 passes through the same comparison because its SQL text is empty too.
    EXPECT_EQ(qualifier.empty() ? KString() : u"INTERVAL " + qualifier, c.type >= 13 ? c.sql : KString())
        << c.type << "/" << c.subType;
  }
}
