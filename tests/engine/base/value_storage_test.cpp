// Comparison of typed values (nulls first, collations, across types) and their exact bytes in
// the stream form and in both record-buffer layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/base/kdbstring_literal.h"
#include "platform/rtl/bcd.h"
#include "tests/engine/base/value_helpers.h"

using namespace kdb;
using namespace kdb::testing_values;

namespace {
// Goes in the last argument of Compare. Either this bit or the boolean before it is enough to make
// abc equal ABC.
constexpr int32_t kIgnoreCase = 1 << 20;

// The string is parsed by the value's own type after its attributes are set, so "01FF" gives two
// bytes and "14" with IntervalMonth gives 14 months. A null pointer leaves the value null, while
// an empty string writes a non-null value.
std::unique_ptr<TKDBContainedValue> Typed(int32_t DataType, const char* Text, int32_t SubType = 0,
                                          int32_t Length = 0, int32_t Scale = 0,
                                          int32_t CharacterSet = kUnicode) {
  auto value = MakeValue(DataType, SubType, Length, Scale, CharacterSet);
  if (Text != nullptr) value->WriteAsString(FromUtf8(Text));
  return value;
}

// Two upper-case hex digits per byte, in memory order, so multi-byte numbers in the expected
// strings read low byte first.
std::string Hex(const uint8_t* Data, size_t Size) {
  return Utf8(BinaryToSQLText(TBytes(Data, Data + Size)));
}

std::string StreamBytes(TKDBMemoryStream& Stream) {
  return Hex(Stream.ReadMemory(), static_cast<size_t>(Stream.ReadSize()));
}

// The bytes SaveRaw writes into a buffer that starts filled with 0xEE, up to the last byte it
// changed; "untouched" when it writes nothing.
std::string RawBytes(TKDBValue& Value, bool VCLFormat) {
  // 64 bytes leave room for the longest layout tested, the 34-byte decimal record. The length is
  // found by trimming 0xEE from the end, so an expected form must not itself end in EE.
  uint8_t buffer[64];
  std::memset(buffer, 0xEE, sizeof(buffer));
  Value.SaveRaw(buffer, VCLFormat);
  size_t used = sizeof(buffer);
  while (used > 0 && buffer[used - 1] == 0xEE) --used;
  return used == 0 ? "untouched" : Hex(buffer, used);
}
}  // namespace

TEST(ValueCompare, NullsComeFirstInEveryType) {
  const int32_t types[] = {DataTypeCharacter,      DataTypeBytes,     DataTypeBoolean,
                           DataTypeSmallInt,       DataTypeInteger,   DataTypeBigInt,
                           DataTypeFloat,          DataTypeDecimal,   DataTypeDate,
                           DataTypeTime,           DataTypeTimeStamp, DataTypeYearMonthInterval,
                           DataTypeDayTimeInterval};
  for (int32_t type : types) {
    auto null = MakeValue(type);
    auto otherNull = MakeValue(type);
    auto value = MakeValue(type);
    value->WriteNull(false);  // the zero form: the smallest non-null value of some types
    // The null flag has to decide before the data does: null against integer 0 must give -1, not
    // 0.
    EXPECT_EQ(null->Compare(*value, 0, false, 0), -1) << type;
    EXPECT_EQ(value->Compare(*null, 0, false, 0), 1) << type;
    EXPECT_EQ(null->Compare(*otherNull, 0, false, 0), 0) << type;
  }
}

TEST(ValueCompare, TextFollowsTheCollation) {
  // The same expectations run for both character sets, so ANSI and Unicode text must order alike.
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    auto abc = Text("abc", characterSet);
    EXPECT_EQ(abc->Compare(*Text("abc  ", characterSet), 0, false, 0), 0);
    EXPECT_EQ(abc->Compare(*Text("abd", characterSet), 0, false, 0), -1);
    EXPECT_EQ(abc->Compare(*Text("ABC", characterSet), 0, false, 0), 1);
    EXPECT_EQ(abc->Compare(*Text("ABC", characterSet), 0, true, 0), 0);
    EXPECT_EQ(abc->Compare(*Text("ABC", characterSet), 0, false, kIgnoreCase), 0);
    // A length of 2 compares ab with ab; the differing third characters are not looked at.
    EXPECT_EQ(abc->Compare(*Text("abx", characterSet), 2, false, 0), 0);
    // The three-letter text is padded to six characters, and the padding must not affect the
    // order.
    auto fixed = Typed(DataTypeCharacter, "abc", SubTypeFixed, 6, 0, characterSet);
    EXPECT_EQ(fixed->Compare(*abc, 0, false, 0), 0) << "trailing blanks of fixed text";
  }
  // Operands of different character sets can be compared directly, with the result they give
  // within one set.
  EXPECT_EQ(Text("abc", kAnsi)->Compare(*Text("abd", kUnicode), 0, false, 0), -1);
}

TEST(ValueCompare, BytesAreUnsignedThenShorterFirst) {
  auto low = Typed(DataTypeBytes, "01FF");
  // The first differing byte decides before length does: 01 is below 02 although the left value is
  // longer.
  EXPECT_EQ(low->Compare(*Typed(DataTypeBytes, "02"), 0, false, 0), -1);
  EXPECT_EQ(low->Compare(*Typed(DataTypeBytes, "01FF00"), 0, false, 0), -1);
  EXPECT_EQ(low->Compare(*Typed(DataTypeBytes, "0180"), 0, false, 0), 1);
  // The text is not parsed as hex, which would give equality. Its first stored byte is 30, the
  // character 0, and 01 is below that.
  EXPECT_EQ(low->Compare(*Text("01FF"), 0, false, 0), -1) << "text compares as its stored UTF-16 bytes";
}

TEST(ValueCompare, AcrossTypesConvertsTheOtherValue) {
  struct Case {
    std::unique_ptr<TKDBContainedValue> Left, Right;
    int32_t Expected;
  };
  // Conversion must not lose what decides the order: integer 5 is below 5.0001 and above the text
  // 4.5. A date and a timestamp compare by day and a time and a timestamp by time of day, so 13:00
  // on the same day gives 0. Intervals of different units are brought together, 14 months against
  // 12, but a plain integer is taken in the interval's own unit, so 2 equals both 2 years and 2
  // months.
  Case cases[] = {
      {Integer(5), Typed(DataTypeDecimal, "5.0001", 0, 0, 4), -1},
      {Integer(5), Typed(DataTypeFloat, "4.5"), 1},
      {Integer(5), Typed(DataTypeBoolean, "TRUE"), 1},
      {Typed(DataTypeSmallInt, "5"), Typed(DataTypeBigInt, "5"), 0},
      {Integer(5), Text("7"), -1},
      {Integer(5), Text("4.5"), 1},
      {Text("7"), Integer(5), 1},
      {Typed(DataTypeFloat, "2.5"), Typed(DataTypeDecimal, "2.5", 0, 0, 2), 0},
      {Typed(DataTypeDecimal, "2.5", 0, 0, 2), Integer(2), 1},
      {Typed(DataTypeTimeStamp, "2024-05-01 13:00"), Typed(DataTypeDate, "2024-05-01"), 0},
      {Typed(DataTypeDate, "2024-05-01"), Typed(DataTypeTimeStamp, "2024-05-01 13:00"), 0},
      {Typed(DataTypeTime, "13:00"), Typed(DataTypeTimeStamp, "2024-05-01 13:00"), 0},
      {Typed(DataTypeYearMonthInterval, "14", IntervalMonth),
       Typed(DataTypeYearMonthInterval, "1", IntervalYear), 1},
      {Typed(DataTypeYearMonthInterval, "2", IntervalYear), Integer(2), 0},
      {Typed(DataTypeYearMonthInterval, "2", IntervalMonth), Integer(2), 0},
      {Integer(2), Typed(DataTypeYearMonthInterval, "2", IntervalYear), 0},
      {Typed(DataTypeDayTimeInterval, "25", IntervalHour), Text("25"), 0},
      {Typed(DataTypeBoolean, "FALSE"), Integer(1), -1},
  };
  // The cases hold unique pointers and cannot be copied, so the loop takes them by reference.
  for (Case& c : cases)
    EXPECT_EQ(c.Left->Compare(*c.Right, 0, false, 0), c.Expected)
        << Utf8(c.Left->ReadAsString()) << " against " << Utf8(c.Right->ReadAsString());

  auto date = Typed(DataTypeDate, "2024-05-01");
  // Text that does not parse as a date raises instead of ordering somewhere, and the message
  // carries the offending text.
  EXPECT_EQ(EngineError([&] { date->Compare(*Text("tomorrow"), 0, false, 0); }),
            "1011: An error occurred with the value tomorrow (A conversion error occurred with the value)");
  EXPECT_NE(EngineError([&] { Integer(1)->Compare(*date, 0, false, 0); }), "no error")
      << "a number and a date have no order";
}

TEST(ValueCompare, NotANumberSortsLastAndEqualsItself) {
  auto nan = Typed(DataTypeFloat, "NAN");
  auto inf = Typed(DataTypeFloat, "INF");
  // Plain floating-point comparison answers false for NaN on either side, which would leave
  // sorting and searching without a consistent order. Here NaN is above infinity and equal to
  // another NaN.
  EXPECT_EQ(nan->Compare(*inf, 0, false, 0), 1);
  EXPECT_EQ(inf->Compare(*nan, 0, false, 0), -1);
  EXPECT_EQ(nan->Compare(*Typed(DataTypeFloat, "NAN"), 0, false, 0), 0);
  // The rule also holds when the left value is an integer and the NaN is the converted side.
  EXPECT_EQ(Integer(1)->Compare(*nan, 0, false, 0), -1);
}

TEST(ValueStream, WritesTheNullFlagThenTheNativeForm) {
  struct Case {
    std::unique_ptr<TKDBContainedValue> Value;
    // Character text is written in the stream's character set, not the value's: the same two
    // letters take four data bytes in a Unicode stream and two in an ANSI one.
    int32_t StreamCharacterSet;
    const char* Bytes;
  };
  // A null is the single byte 01; other values start with 00. Decimals are stored in
  // ten-thousandths whatever their scale, so 1 with scale 2 is 10000, or 1027 in the low bytes.
  // Dates count days with 0001-01-01 as 1, and one second is 1000 milliseconds. Text is preceded
  // by a count of characters, but bytes and large objects by a count of bytes, so the CLOB A has
  // count 2 and stays UTF-16 even in an ANSI stream.
  Case cases[] = {
      {MakeValue(DataTypeInteger), kUnicode, "01"},
      {Integer(1), kUnicode, "0001000000"},
      {Typed(DataTypeBoolean, "TRUE"), kUnicode, "0001"},
      {Typed(DataTypeSmallInt, "-2"), kUnicode, "00FEFF"},
      {Typed(DataTypeBigInt, "1"), kUnicode, "000100000000000000"},
      {Typed(DataTypeDecimal, "1", 0, 0, 2), kUnicode, "001027000000000000"},
      {Typed(DataTypeFloat, "1.5"), kUnicode, "00000000000000F83F"},
      {Typed(DataTypeDate, "0001-01-02"), kUnicode, "0002000000"},
      {Typed(DataTypeDayTimeInterval, "1", IntervalSecond), kUnicode, "00E803000000000000"},
      {Text("h\xC3\xA9"), kUnicode, "00020000006800E900"},
      {Text("h\xC3\xA9"), kAnsi, "000200000068E9"},
      {Text("h\xC3\xA9", kAnsi), kUnicode, "00020000006800E900"},
      {Typed(DataTypeCharacter, "ab", SubTypeFixed, 3), kUnicode, "0003000000610062002000"},
      {Typed(DataTypeBytes, "0AFF"), kUnicode, "00020000000AFF"},
      {Typed(DataTypeLargeObject, "A", SubTypeCLOB), kAnsi, "00020000004100"},
      {Typed(DataTypeLargeObject, "0102"), kUnicode, "00020000000102"},
      {MakeValue(DataTypeNone), kUnicode, "01"},
  };
  for (Case& c : cases) {
    TKDBMemoryStream stream(c.StreamCharacterSet);
    c.Value->Save(stream);
    EXPECT_EQ(StreamBytes(stream), c.Bytes) << Utf8(c.Value->ReadAsString());

    // The stream carries no type, length or scale, so the reader must be set up with the same
    // attributes as the writer.
    auto loaded = MakeValue(c.Value->ReadDataType(), c.Value->ReadSubType(), c.Value->ReadLength(),
                            c.Value->ReadScale(), c.Value->ReadCharacterSet());
    stream.WritePosition(0);
    loaded->Load(stream);
    EXPECT_EQ(loaded->ReadNull(), c.Value->ReadNull());
    EXPECT_EQ(loaded->Compare(*c.Value, 0, false, 0), 0) << Utf8(c.Value->ReadAsString());
    // Load must consume exactly what Save wrote, or the next value in a shared stream would be
    // read from the wrong place.
    EXPECT_EQ(stream.ReadPosition(), stream.ReadSize());
  }
}

TEST(ValueStream, LoadAppliesTheTargetsRulesAndRefusesDamagedSizes) {
  TKDBMemoryStream stream(kUnicode);
  // The stream holds 12345 ten-thousandths and no scale, so the target's scale of 2 brings it to
  // 1.23.
  Typed(DataTypeDecimal, "1.2345", 0, 0, 4)->Save(stream);
  auto decimal = MakeValue(DataTypeDecimal, 0, 0, 2);
  stream.WritePosition(0);
  decimal->Load(stream);
  EXPECT_EQ(Utf8(decimal->ReadAsString()), "1.23");

  auto blob = MakeValue(DataTypeLargeObject);
  TKDBMemoryStream damaged(kUnicode);
  damaged.WriteBoolean(false);
  // Claims 1000 bytes where one follows. The size has to be checked against what the stream holds.
  damaged.WriteInteger(1000);
  damaged.WriteByte(1);
  damaged.WritePosition(0);
  EXPECT_THROW(blob->Load(damaged), EKDBStreamError);

  auto text = Text("keep");
  TKDBMemoryStream truncated(kUnicode);
  truncated.WriteBoolean(false);
  // Claims 50 characters with no data at all, the same damage on the text path.
  truncated.WriteInteger(50);
  truncated.WritePosition(0);
  EXPECT_THROW(text->Load(truncated), EKDBStreamError);
}

TEST(ValueRecordBuffer, WritesBothLayouts) {
  struct Case {
    std::unique_ptr<TKDBContainedValue> Value;
    // Engine is the layout with VCLFormat false, Field the one with it true.
    const char* Engine;
    const char* Field;
  };
  // Text ends with a zero character, two bytes wide in Unicode. Varying bytes start with a
  // two-byte length; fixed bytes have none. The layouts differ for three types: a boolean is one
  // byte or a two-byte word with all bits set, a timestamp is a 64-bit count or a double of the
  // same 86400000 milliseconds, and a decimal is ten-thousandths (-15000 for -1.5) or a BCD
  // record. That record opens with 20, meaning 32 digits, and 82, the sign bit plus two decimal
  // places.
  Case cases[] = {
      {Text("ab", kAnsi), "616200", "616200"},
      {Text("ab"), "610062000000", "610062000000"},
      {Typed(DataTypeCharacter, "a", SubTypeFixed, 3, 0, kAnsi), "61202000", "61202000"},
      {Typed(DataTypeBytes, "414243"), "0300414243", "0300414243"},
      {Typed(DataTypeBytes, ""), "0000", "0000"},
      {Typed(DataTypeBytes, "4142", SubTypeFixed, 2), "4142", "4142"},
      {Typed(DataTypeLargeObject, "01"), "untouched", "untouched"},
      {Typed(DataTypeBoolean, "TRUE"), "01", "FFFF"},
      {Typed(DataTypeBoolean, "FALSE"), "00", "0000"},
      {Typed(DataTypeSmallInt, "1"), "0100", "0100"},
      {Typed(DataTypeTime, "00:00:01"), "E8030000", "E8030000"},
      {Typed(DataTypeDayTimeInterval, "1", IntervalSecond), "E803000000000000", "E803000000000000"},
      {Typed(DataTypeTimeStamp, "0001-01-01"), "005C260500000000", "0000000070999441"},
      {Typed(DataTypeFloat, "1.5"), "000000000000F83F", "000000000000F83F"},
      {Typed(DataTypeDecimal, "-1.5", 0, 0, 2), "68C5FFFFFFFFFFFF",
       "20820000000000000000000000000000015000000000000000000000000000000000"},
      {MakeValue(DataTypeInteger), "untouched", "untouched"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(RawBytes(*c.Value, false), c.Engine) << Utf8(c.Value->ReadAsString());
    EXPECT_EQ(RawBytes(*c.Value, true), c.Field) << Utf8(c.Value->ReadAsString());
    for (bool vcl : {false, true}) {
      uint8_t buffer[64] = {};
      bool notNull = c.Value->SaveRaw(buffer, vcl);
      // The result reports whether the value is null, not whether bytes were written: a large
      // object leaves the buffer alone yet answers true.
      EXPECT_EQ(notNull, !c.Value->ReadNull());
      // Nulls and large objects put nothing in the buffer, so there is nothing to load back.
      if (!notNull || c.Value->ReadDataType() == DataTypeLargeObject) continue;
      auto loaded = MakeValue(c.Value->ReadDataType(), c.Value->ReadSubType(), c.Value->ReadLength(),
                              c.Value->ReadScale(), c.Value->ReadCharacterSet());
      loaded->LoadRaw(buffer, vcl);
      EXPECT_EQ(loaded->Compare(*c.Value, 0, false, 0), 0) << Utf8(c.Value->ReadAsString()) << " vcl " << vcl;
    }
  }
}

TEST(ValueRecordBuffer, LoadsWhatTheDatasetGives) {
  // A two-byte length of 3, low byte first, then the three data bytes.
  const uint8_t varBytes[] = {0x03, 0x00, 0x41, 0x42, 0x43};
  auto bytes = MakeValue(DataTypeBytes);
  bytes->LoadRaw(varBytes, false);
  EXPECT_EQ(bytes->ReadAsBytes(), (TKDBBytes{0x41, 0x42, 0x43}));
  // A null pointer stands for a null field and also clears the bytes loaded before.
  bytes->LoadRaw(nullptr, false);
  EXPECT_TRUE(bytes->ReadNull());
  EXPECT_TRUE(bytes->ReadEmpty());

  // Any non-zero word counts as true, not just the all-bits form that SaveRaw writes.
  const int16_t anyBits = 2;
  auto flag = MakeValue(DataTypeBoolean);
  flag->LoadRaw(&anyBits, true);
  EXPECT_TRUE(flag->ReadAsBoolean());

  const double fraction = 1500.9;
  auto stamp = MakeValue(DataTypeTimeStamp);
  stamp->LoadRaw(&fraction, true);
  // The fraction of a millisecond is dropped, not rounded: 1500.9 becomes 1500.
  EXPECT_EQ(stamp->ReadAsTimeStamp(), 1500);
  // Far beyond a 64-bit integer. The range must be checked before converting, because such a
  // conversion is undefined in C++.
  const double huge = 1e300;
  EXPECT_NE(EngineError([&] { stamp->LoadRaw(&huge, true); }), "no error");

  TBCD record;
  // 12345 is 1.2345 in ten-thousandths, written with 32 digits and 4 places. The assertion stops
  // the test here because the later steps need a valid record.
  ASSERT_TRUE(CurrToBCD(Currency{12345}, record, 32, 4));
  auto decimal = MakeValue(DataTypeDecimal, 0, 0, 2);
  decimal->LoadRaw(&record, true);
  EXPECT_EQ(Utf8(decimal->ReadAsString()), "1.23");
  // Each half of the byte is 10, which is no decimal digit, so the record must be refused.
  record.Fraction[0] = 0xAA;
  EXPECT_EQ(EngineError([&] { decimal->LoadRaw(&record, true); }),
            "1011: An error occurred with the value  (A conversion error occurred with the value )");
}

TEST(ValueRecordBuffer, NullWritesNothingAndAnswersFalse) {
  auto value = MakeValue(DataTypeInteger);
  uint8_t buffer[4] = {9, 9, 9, 9};
  EXPECT_FALSE(value->SaveRaw(buffer, false));
  // The buffer keeps its old contents for a null, so callers must go by the result and not by the
  // bytes.
  EXPECT_EQ(buffer[0], 9);
  // With no buffer the call only answers whether the value is non-null, and it must not write
  // through the null pointer.
  EXPECT_TRUE(Integer(1)->SaveRaw(nullptr, false));
}
