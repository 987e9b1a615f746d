// Typed values: null handling and the zero form, attributes and code pages, assignment between
// types, the error texts, the storage rules of contained values and forwarding of references.
#include <gtest/gtest.h>

#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring_literal.h"
#include "tests/engine/base/value_helpers.h"

using namespace kdb;
using namespace kdb::testing_values;

namespace {
// A contained value that holds varying data to its defined length, as cast values do.
class TDefinedLengthValue : public TKDBContainedValue {
 public:
  // Passing true to the base is what makes this class enforce a written length; varying values
  // from MakeValue in the tests below are given a length as well, yet keep longer text.
  explicit TDefinedLengthValue(int32_t CharacterSet) : TKDBContainedValue(CharacterSet, true) {}
};

// The type goes in before the length, because a new data type starts the value over from empty
// data with length 0. A Length of 3 gives a varying text that takes at most three characters.
std::unique_ptr<TDefinedLengthValue> DefinedVarChar(int32_t Length, int32_t CharacterSet = kUnicode) {
  auto value = std::make_unique<TDefinedLengthValue>(CharacterSet);
  value->WriteDataType(DataTypeCharacter);
  value->WriteLength(Length);
  return value;
}

class TForwardingValue : public TKDBReferenceValue {
 public:
  // Copies the target's character set and type once, so Target must not be null and a later type
  // change on it is not picked up here.
  explicit TForwardingValue(TKDBValue* Target)
      : TKDBReferenceValue(Target->ReadCharacterSet()), FTarget(Target) {
    WriteDataType(Target->ReadDataType());
  }
  TKDBValue* GetReferencedValue() override { return FTarget; }

 private:
  // Borrowed: the target must outlive the reference, as the test ensures by declaring it first.
  TKDBValue* FTarget;
};
}  // namespace

TEST(ValueNull, TrueClearsTheDataAndFalseKeepsTheZeroForm) {
  auto value = Text("abc");
  EXPECT_FALSE(value->ReadNull());
  value->WriteNull(true);
  EXPECT_TRUE(value->ReadNull());
  EXPECT_TRUE(value->ReadEmpty());
  // Clearing the flag does not bring the old data back: "abc" was dropped when null was set, and
  // likewise the 7 below comes back as 0.
  value->WriteNull(false);
  EXPECT_EQ(Utf8(value->ReadAsString()), "");

  auto number = Integer(7);
  number->WriteNull(true);
  number->WriteNull(false);
  EXPECT_EQ(number->ReadAsInteger(), 0);
}

TEST(ValueNull, EverySetterClearsTheFlagEvenWhenItFails) {
  auto value = MakeValue(DataTypeInteger);
  ASSERT_TRUE(value->ReadNull());
  // The text is no number, so the conversion fails, yet the flag is cleared all the same; code
  // that catches the error cannot take the value for null.
  EXPECT_NE(EngineError([&] { value->WriteAsString(u"abc"); }), "no error");
  EXPECT_FALSE(value->ReadNull());
}

TEST(ValueEmpty, IsTheZeroFormOfEachType) {
  auto negativeZero = MakeValue(DataTypeFloat);
  // Negative zero differs from zero in its sign bit but compares equal, so emptiness has to be
  // decided by comparing numbers, not bytes.
  negativeZero->WriteAsDouble(-0.0);
  EXPECT_TRUE(negativeZero->ReadEmpty());
  auto falseFlag = MakeValue(DataTypeBoolean);
  falseFlag->WriteAsBoolean(false);
  EXPECT_TRUE(falseFlag->ReadEmpty());
  EXPECT_FALSE(MakeValue(DataTypeNone)->ReadEmpty());
  EXPECT_FALSE(Integer(1)->ReadEmpty());
  auto fixed = MakeValue(DataTypeCharacter, SubTypeFixed, 4);
  fixed->WriteAsString(u"");
  EXPECT_TRUE(fixed->ReadEmpty());  // four blanks
  fixed->WriteAsString(u"x");
  EXPECT_FALSE(fixed->ReadEmpty());
}

TEST(ValueAttributes, CollationFlagsNeverReachTheCodePage) {
  auto value = MakeValue(DataTypeCharacter, SubTypeVarying, 0, 0, kAnsi);
  constexpr int32_t kRussian = 0x0419;
  // The flag sits above the bits of the locale, so it can be combined with kRussian by "or" and
  // has to be left out when the code page is looked up.
  constexpr int32_t kIgnoreCase = 1 << 20;
  value->WriteCollation(kRussian);
  int32_t plain = value->ReadCodePage();
  EXPECT_EQ(plain, Environment->LocaleToCodePage(kRussian));
  value->WriteCollation(kRussian | kIgnoreCase);
  EXPECT_EQ(value->ReadCodePage(), plain);
  EXPECT_EQ(value->ReadCollation(), kRussian | kIgnoreCase);

  auto number = Integer(1);
  number->WriteCollation(kRussian);
  EXPECT_EQ(number->ReadCollation(), 0) << "only text carries a collation";
}

TEST(ValueAttributes, ANewDataTypeStartsFromEmptyData) {
  // None of the four bytes of this number is zero, so data left over from the integer would show
  // up in the length or the text.
  auto value = Integer(0x7FFFFFFF);
  value->WriteDataType(DataTypeCharacter);
  EXPECT_EQ(value->ReadLength(), 0);
  EXPECT_EQ(Utf8(value->ReadAsString()), "");
  value->WriteAsString(u"kept");
  value->WriteLength(2);  // a varying value is never cut by a new length
  EXPECT_EQ(Utf8(value->ReadAsString()), "kept");
}

TEST(ValueErrors, NameTheValueAndTheReason) {
  auto small = MakeValue(DataTypeSmallInt);
  small->WriteAsSmallInt(12);
  // With false the text passed in is named as the value at fault; with true the error names the
  // held 12 and the passed text moves into the reason. The range error below follows the same
  // pattern.
  EXPECT_EQ(EngineError([&] { small->RaiseTruncationError(u"xyz", false); }),
            "1011: An error occurred with the value xyz (The value would result in truncation)");
  EXPECT_EQ(EngineError([&] { small->RaiseTruncationError(u"xyz", true); }),
            "1011: An error occurred with the value 12 (The value xyz would result in truncation)");
  EXPECT_EQ(
      EngineError([&] { small->RaiseOutOfRangeError(u"40000", false); }),
      "1011: An error occurred with the value 40000 (The value is out of the range of permissible values "
      "for the SmallInt type)");
  EXPECT_EQ(
      EngineError([&] { small->RaiseOutOfRangeError(u"40000", true); }),
      "1011: An error occurred with the value 12 (The value 40000 is out of the range of permissible values "
      "for the SmallInt type)");
  EXPECT_EQ(EngineError([&] { small->RaiseConversionError(u"", false); }),
            "1011: An error occurred with the value  (A conversion error occurred with the value)");
  // Conversion errors differ: with true the passed text stands in both places and the held 12 is
  // not mentioned.
  EXPECT_EQ(EngineError([&] { small->RaiseConversionError(u"abc", true); }),
            "1011: An error occurred with the value abc (A conversion error occurred with the value abc)");
}

TEST(ValueAssign, NullSourceClearsTheTargetWhateverTheTypes) {
  auto target = Text("abc");
  auto source = MakeValue(DataTypeDate);
  target->Assign(*source);
  EXPECT_TRUE(target->ReadNull());
  EXPECT_TRUE(target->ReadEmpty());
}

TEST(ValueAssign, DecimalsRoundToTheTargetScaleHalfAwayFromZero) {
  // Amounts are held in units of a ten-thousandth, so scale 2 means steps of 100: 12350 (1.2350)
  // lies halfway and becomes 12400, -12350 goes to -12400, and 12349 falls back to 12300.
  struct Case {
    int64_t Units;
    int64_t Expected;
  } cases[] = {{12345, 12300}, {12350, 12400}, {-12350, -12400}, {12349, 12300}};
  for (const Case& c : cases) {
    auto source = MakeValue(DataTypeDecimal, 0, 0, 4);
    source->WriteAsCurrency(Currency{c.Units});
    auto target = MakeValue(DataTypeDecimal, 0, 0, 2);
    target->Assign(*source);
    EXPECT_EQ(target->ReadAsCurrency().Value, c.Expected) << c.Units;
  }
}

TEST(ValueAssign, IntervalsKeepTheirCountAcrossSubtypes) {
  auto years = MakeValue(DataTypeYearMonthInterval, IntervalYear);
  // The count moves over as it is: 24 stays 24, with no factor of 12 applied between years and
  // months.
  years->WriteAsYearMonthInterval(24);
  auto months = MakeValue(DataTypeYearMonthInterval, IntervalMonth);
  months->Assign(*years);
  EXPECT_EQ(months->ReadAsYearMonthInterval(), 24);
}

TEST(ValueAssign, ConvertsAcrossTypesOrRefuses) {
  auto blob = MakeValue(DataTypeLargeObject);
  blob->WriteAsBytes({1, 2});
  auto integer = Integer(5);
  // Raw bytes are refused as an integer. The error names the 5 the target holds, and the target
  // stays usable for the assignment from the CLOB below.
  EXPECT_EQ(EngineError([&] { integer->Assign(*blob); }),
            "1011: An error occurred with the value 5 (A conversion error occurred with the value)");

  auto clob = MakeValue(DataTypeLargeObject, SubTypeCLOB);
  clob->WriteAsString(u"12");
  integer->Assign(*clob);
  EXPECT_EQ(integer->ReadAsInteger(), 12);

  auto text = Text("2024-05-01");
  auto date = MakeValue(DataTypeDate);
  date->Assign(*text);
  EXPECT_EQ(Utf8(date->ReadAsString()), "2024-05-01");

  // Text into bytes is read as hexadecimal digits; anything else is refused, not ignored.
  auto bytes = MakeValue(DataTypeBytes);
  auto hex = Text("0AFF");
  bytes->Assign(*hex);
  EXPECT_EQ(bytes->ReadAsBytes(), (TKDBBytes{0x0A, 0xFF}));
  auto word = Text("word");
  EXPECT_EQ(EngineError([&] { bytes->Assign(*word); }),
            "1011: An error occurred with the value word (A conversion error occurred with the value word)");

  auto blobTarget = MakeValue(DataTypeLargeObject);
  // The same text that a bytes value refuses is stored here as its raw UTF-16 characters, low byte
  // first, so four characters give eight bytes.
  blobTarget->Assign(*word);
  EXPECT_EQ(blobTarget->ReadAsBytes(), (TKDBBytes{'w', 0, 'o', 0, 'r', 0, 'd', 0}));
}

TEST(ContainedValue, VaryingTextHeldToItsDefinedLength) {
  auto value = DefinedVarChar(3);
  // The three characters beyond the limit are blanks, so losing them does not count as a
  // truncation.
  value->WriteAsString(u"abc   ");
  EXPECT_EQ(Utf8(value->ReadAsString()), "abc");
  EXPECT_EQ(EngineError([&] { value->WriteAsString(u"abcd"); }),
            "1011: An error occurred with the value abc (The value abcd would result in truncation)");
  EXPECT_EQ(Utf8(value->ReadAsString()), "abc");
  // With errors off the overlong text is cut to the defined length instead of refused; before
  // that, the refused write left "abc" in place.
  value->WriteRaiseTruncationErrors(false);
  value->WriteAsString(u"xyzw");
  EXPECT_EQ(Utf8(value->ReadAsString()), "xyz");
  EXPECT_EQ(value->ReadDefinedLength(), 3);

  auto bytes = std::make_unique<TDefinedLengthValue>(kUnicode);
  bytes->WriteDataType(DataTypeBytes);
  bytes->WriteLength(2);
  EXPECT_EQ(EngineError([&] {
              bytes->WriteAsBytes({1, 2, 3});
            }),
            "1011: An error occurred with the value  (The value 010203 would result in truncation)");
}

TEST(ContainedValue, PlainValuesStoreWhatTheyAreGiven) {
  auto text = MakeValue(DataTypeCharacter, SubTypeVarying, 3);
  text->WriteAsString(u"abcdef");
  EXPECT_EQ(Utf8(text->ReadAsString()), "abcdef");
  EXPECT_EQ(text->ReadDefinedLength(), 0);

  auto bytes = MakeValue(DataTypeBytes, SubTypeVarying, 2);
  bytes->WriteAsBytes({1, 2, 3, 4, 5});
  EXPECT_EQ(bytes->ReadLength(), 5);
  EXPECT_EQ(bytes->ReadAsBytes().size(), 5u);

  // A byte array into a varying text of no defined length is not a truncation.
  auto unlimited = std::make_unique<TDefinedLengthValue>(kUnicode);
  unlimited->WriteDataType(DataTypeCharacter);
  unlimited->WriteAsBytes({'h', 0, 'i', 0});
  EXPECT_EQ(Utf8(unlimited->ReadAsString()), "hi");
}

TEST(ContainedValue, FixedValuesArePaddedOrCut) {
  auto text = MakeValue(DataTypeCharacter, SubTypeFixed, 5);
  text->WriteAsString(u"ab");
  EXPECT_EQ(Utf8(text->ReadAsString()), "ab   ");
  EXPECT_EQ(text->ReadLength(), 5);
  text->WriteAsString(u"abcdefg");
  EXPECT_EQ(Utf8(text->ReadAsString()), "abcde");
  text->WriteLength(3);
  EXPECT_EQ(Utf8(text->ReadAsString()), "abc");
  text->WriteLength(4);
  EXPECT_EQ(Utf8(text->ReadAsString()), "abc ");

  auto bytes = MakeValue(DataTypeBytes, SubTypeFixed, 3);
  bytes->WriteAsBytes({9});
  EXPECT_EQ(bytes->ReadAsBytes(), (TKDBBytes{9, 0, 0}));

  // The subtype brings its own length: 32 digits, 4 hyphens and 2 braces make 38.
  auto guid = MakeValue(DataTypeCharacter, SubTypeGUID);
  EXPECT_EQ(guid->ReadLength(), 38);
}

TEST(ContainedValue, LengthAndSizeFollowTheCharacterSet) {
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    auto clob = MakeValue(DataTypeLargeObject, SubTypeCLOB, 0, 0, characterSet);
    // The accented letter takes two bytes in UTF-8 but is one character, so the length is 5 in
    // both sets, while the size counts bytes: 5 with one byte per character, 10 with two.
    clob->WriteAsString(FromUtf8("h\xC3\xA9llo"));
    EXPECT_EQ(clob->ReadLength(), 5);
    EXPECT_EQ(clob->ReadSize(), characterSet == kUnicode ? 10 : 5);
    EXPECT_EQ(Utf8(clob->ReadAsString()), "h\xC3\xA9llo");

    auto text = Text("h\xC3\xA9llo", characterSet);
    EXPECT_EQ(text->ReadLength(), 5);
    EXPECT_EQ(text->ReadAsAnsiString(), "h\xE9llo");  // the default code page, 1252
  }
  auto shorter = Text("abcdef");
  // "ab" replaces six characters whose 12 bytes stay counted in the size, so the length, not the
  // size, tells how much text is current.
  shorter->WriteAsString(u"ab");
  EXPECT_EQ(shorter->ReadSize(), 4 + 12) << "the stream never shrinks for shorter text";
  EXPECT_EQ(shorter->ReadLength(), 2);
}

TEST(ReferenceValue, ForwardsDataButKeepsItsOwnAttributes) {
  auto target = Integer(41);
  TForwardingValue reference(target.get());
  EXPECT_EQ(reference.ReadAsInteger(), 41);
  // The text is converted by the target's type: writing "42" through the reference leaves the
  // integer 42 in the target.
  reference.WriteAsString(u"42");
  EXPECT_EQ(target->ReadAsInteger(), 42);
  reference.WriteNull(true);
  EXPECT_TRUE(target->ReadNull());
  EXPECT_EQ(reference.ReadDataType(), DataTypeInteger);
  EXPECT_LT(reference.ReadMemorySize(), target->ReadMemorySize());
}
