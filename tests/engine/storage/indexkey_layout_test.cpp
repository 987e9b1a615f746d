// Index keys: the slot bytes of each key column, truncation of long values, key order with
// descending columns and prefix searches, the cursor's moves over key and row entries, and
// stored counts that do not fit their slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <typeinfo>

#include "engine/base/kdbrow.h"
#include "tests/engine/storage/indexpage_helpers.h"

namespace kdb::testing {
namespace {

class IndexKeyTest : public IndexPageTest {};

TEST_F(IndexKeyTest, TwoColumnKeyLaysOutFlagsCountsAndCutsLongText) {
  TKDBIndex* index = Use(Table->AddIndex(u"ByNumCode", IndexTypeIndex, {u"Num", u"Code"}));
  ASSERT_EQ(index->ReadKeySize(), 18);
  auto page = NewPage();
  auto values = Ints({0x01020304});
  values->SetCount(2);
  values->ReadItems(1)->WriteAsString(u"abcdefghijkl");  // 12 characters into VARCHAR(10)
  values->WriteRowID(77);
  auto key = KeyOn(*page);
  page->InsertKey(*values, 5, *key);

  std::vector<uint8_t> expected = {
      0,   0,   0,   0,   3,   0,   0,   0,   0,   1,   0,  // NextNumber, type 3, PriorNumber, KeyCount 1
      1,   4,   3,   2,   1,                                // Num: not null, Integer
      1,   10,  0,   'a', 'b', 'c', 'd', 'e', 'f', 'g',     // Code: not null, Word count 10, ...
      'h', 'i', 'j', 1,   0,                                // ... cut to ten characters; RowCount 1
      77,  0,   0,   0,   5,   0,   0,   0};                // row entry: RowID, Number
  page->ReadBufferStream().WritePosition(0);
  page->Save(page->ReadBufferStream());
  EXPECT_EQ(PageBytes(*page), expected);
  EXPECT_EQ(key->ReadItems(1)->ReadAsString(), u"abcdefghij");
  EXPECT_EQ(key->ReadItems(1)->ReadLength(), 10);

  key->ReadItems(1)->WriteNull(true);
  EXPECT_EQ(page->ReadBufferStream().ReadMemory()[11 + 5], 0) << "a NULL clears the flag byte";
  EXPECT_TRUE(key->AnyNull(2));
  EXPECT_FALSE(key->AllNull(2));
  EXPECT_TRUE(key->AllNull(0));
}

TEST_F(IndexKeyTest, DescendingColumnsAndPrefixesOrderKeys) {
  Use(Table->AddIndex(u"ByNumCodeDesc", IndexTypeIndex, {u"Num", u"-Code"}));
  auto page = NewPage();
  struct Row {
    int32_t num;
    const char16_t* code;
  };
  const Row rows[] = {{1, u"a"}, {0, u"a"}, {1, u"b"}, {1, u"abd"}, {1, u"abc"}};
  int32_t rowID = 1;
  for (const Row& row : rows) {
    auto values = Ints({row.num});
    values->SetCount(2);
    values->ReadItems(1)->WriteAsString(row.code);
    values->WriteRowID(rowID);
    auto key = KeyOn(*page);
    page->InsertKey(*values, rowID++, *key);
  }
  auto key = KeyOn(*page);
  std::vector<KString> order;
  do order.push_back(IntToKStr(key->ReadItems(0)->ReadAsInteger()) + key->ReadItems(1)->ReadAsString());
  while (key->Next());
  EXPECT_EQ(order, (std::vector<KString>{u"0a", u"1b", u"1abd", u"1abc", u"1a"}));

  // A prefix of two characters matches both 'abc' and 'abd'.
  auto search = Ints({1});
  search->SetCount(2);
  search->ReadItems(1)->WriteAsString(u"ab");
  for (int32_t keyIndex : {2, 3}) {
    key->MoveTo(keyIndex);
    EXPECT_EQ(key->Compare(*search, 2, false), 0) << keyIndex;
    EXPECT_NE(key->Compare(*search, 0, false), 0) << keyIndex;
  }
}

TEST_F(IndexKeyTest, CursorWalksRowsAcrossKeysAndSearchesRowIDs) {
  Use(Table->AddIndex(u"ByNum", IndexTypeIndex, {u"Num"}));
  auto page = NewPage();
  for (int32_t rowID : {9, 3, 5}) Put(*page, 1, rowID, rowID * 100);
  Put(*page, 2, 4, 12);
  Put(*page, 2, 1, 4);
  Put(*page, 2, 8, 900);

  auto key = KeyOn(*page);
  key->MoveTo(0);
  key->LastRow();
  ASSERT_TRUE(key->Next());
  EXPECT_EQ(key->ReadKeyIndex(), 1);
  EXPECT_EQ(key->ReadRowIndex(), 0);
  key->Last();
  EXPECT_FALSE(key->Next());
  EXPECT_EQ(key->ReadRowIndex(), 2) << "unchanged at the end";
  key->First();
  EXPECT_FALSE(key->Prior());

  key->MoveTo(0);
  EXPECT_EQ(key->SearchRowForInsert(7), 1);
  EXPECT_EQ(key->ReadRowIndex(), 2);
  EXPECT_EQ(key->SearchRowForInsert(10), -1);
  EXPECT_EQ(key->ReadRowIndex(), 3);
  EXPECT_EQ(key->SearchRow(5), 0);
  EXPECT_EQ(key->ReadNumber(), 500);

  TKDBSparseBitmap bitmap(true, false, 0);
  bitmap.WriteBitCount(100);
  key->MoveTo(1);
  key->SetNextBitmapValue(bitmap);
  EXPECT_EQ(key->ReadRowIndex(), 2);
  EXPECT_TRUE(bitmap.BitSet(4));
  EXPECT_TRUE(bitmap.BitSet(12));
  int32_t bit = 13;
  EXPECT_FALSE(bitmap.NextBitSet(bit) && bit <= 100);
}

// A key's row numbers listed at once are those a move to each row reads (numbers below 1
// skipped), in row order, and the cursor ends where LastRow puts it, for keys of one and of
// many rows in either kind of index.
TEST_F(IndexKeyTest, RowNumbersListedAtOnceAreThoseOfTheRowWalk) {
  struct TKind {
    const char16_t* Name;
    int32_t Type;
  };
  for (const TKind kind : {TKind{u"ByNumDup", IndexTypeIndex}, TKind{u"ByNumUnique", IndexTypeUnique}}) {
    SCOPED_TRACE(ToUtf8(kind.Name));
    Use(Table->AddIndex(kind.Name, kind.Type, {u"Num"}));
    auto page = NewPage();
    if (kind.Type == IndexTypeIndex) {
      for (int32_t rowID : {9, 3, 5, 7}) Put(*page, 1, rowID, rowID * 100);
      Put(*page, 2, 4, 0);
      Put(*page, 2, 6, 12);
    } else {
      Put(*page, 1, 0, 300);
      Put(*page, 2, 0, 0);
    }
    Put(*page, 3, 2, 40);
    auto key = KeyOn(*page);
    auto walked = KeyOn(*page);
    for (int32_t keyIndex = 0; keyIndex < page->ReadKeyCount(); ++keyIndex) {
      std::vector<int32_t> expected;
      walked->MoveTo(keyIndex);
      for (int32_t row = 0; row < walked->ReadRowCount(); ++row) {
        walked->MoveToRow(row);
        if (walked->ReadNumber() >= 1) expected.push_back(walked->ReadNumber());
      }
      walked->LastRow();
      std::vector<int32_t> listed{-5};
      key->MoveTo(keyIndex);
      key->MoveToRow(key->ReadRowCount() - 1);
      key->AppendRowNumbers(listed);
      expected.insert(expected.begin(), -5);
      EXPECT_EQ(listed, expected) << "key " << keyIndex << ": appended after what the list held";
      EXPECT_EQ(key->ReadRowIndex(), walked->ReadRowIndex()) << "key " << keyIndex;
      EXPECT_EQ(key->ReadRowIDPageOffset(), walked->ReadRowIDPageOffset()) << "key " << keyIndex;
      EXPECT_EQ(key->ReadNumber(), walked->ReadNumber()) << "key " << keyIndex;
    }
  }
}

TEST_F(IndexKeyTest, ContainedKeysCopyAKeyThatOutlivesThePage) {
  TKDBIndex* index = Use(Table->AddIndex(u"ByNumCode", IndexTypeIndex, {u"Num", u"Code"}));
  auto page = NewPage();
  auto values = Ints({7});
  values->SetCount(2);
  values->ReadItems(1)->WriteAsString(u"xy");
  values->WriteRowID(3);
  auto key = KeyOn(*page);
  page->InsertKey(*values, 1, *key);
  TKDBContainedIndexKeyValues copy(CharacterSetAnsi, index);
  copy.Assign(*key);
  key->Clear();
  EXPECT_EQ(copy.ReadItems(0)->ReadAsInteger(), 7);
  EXPECT_EQ(copy.ReadItems(1)->ReadAsString(), u"xy");
  EXPECT_EQ(copy.ReadRowID(), 3);
  EXPECT_TRUE(key->ReadItems(0)->ReadNull());
}

// A key takes printable ASCII text of the same code page as its stored bytes, and any other
// text by way of UTF-16: either way the slot holds what the conversion of every value writes
// (cut to the column, fixed text padded).
TEST_F(IndexKeyTest, TextTakenAsStoredBytesFillsTheSlotAsTheConversionDoes) {
  Table->AddColumn(u"Kind", DataTypeCharacter, SubTypeFixed, 3);
  TKDBIndex* index = Use(Table->AddIndex(u"ByCodeKind", IndexTypeIndex, {u"Code", u"Kind"}));
  struct Case {
    const char* what;
    std::optional<KString> text;
  };
  const Case cases[] = {
      {"Ascii", u"name42"},         {"Empty", u""},          {"TrailingBlanks", u"ab  "},
      {"CutToTheColumn", u"abcdefghijkl"}, {"NotAscii", u"\u00e9t\u00e9"}, {"ControlByte", u"a\tb"},
      {"Null", std::nullopt},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = NewPage();
    TKDBContainedIndexKeyValues values(CharacterSetAnsi, index);
    for (int32_t column = 0; column < 2; ++column) {
      if (c.text)
        values.ReadItems(column)->WriteAsString(*c.text);
      else
        values.ReadItems(column)->WriteNull(true);
    }
    auto key = KeyOn(*page);
    page->InsertKey(values, ++number, *key);
    const std::vector<uint8_t> taken = PageBytes(*page);
    // The conversion every value does, over the same slots.
    for (int32_t column = 0; column < 2; ++column) key->ReadItems(column)->TKDBValue::Assign(*values.ReadItems(column));
    EXPECT_EQ(PageBytes(*page), taken);
  }
}

// A number of the key column's own type is taken straight into its slot: the slot holds what
// the conversion of every value writes, for nulls and decimals (rounded to the scale) too.
TEST_F(IndexKeyTest, NumbersTakenByTheirTypeFillTheSlotsAsTheConversionDoes) {
  Table->AddColumn(u"Flag", DataTypeBoolean);
  Table->AddColumn(u"Small", DataTypeSmallInt);
  Table->AddColumn(u"Big", DataTypeBigInt);
  Table->AddColumn(u"Real", DataTypeFloat);
  Table->AddColumn(u"Money", DataTypeDecimal, 0, 0, 2);
  TKDBIndex* index =
      Use(Table->AddIndex(u"ByNumbers", IndexTypeIndex, {u"Num", u"Flag", u"Small", u"Big", u"Real", u"Money"}));
  struct Case {
    const char* what;
    bool null;
    int32_t num;
    bool flag;
    int16_t small;
    int64_t big;
    double real;
  };
  const Case cases[] = {
      {"Values", false, -7, true, -300, (int64_t{1} << 40) + 5, 2.5},
      {"Extremes", false, INT32_MIN, false, INT16_MAX, INT64_MIN, -0.0},
      {"Nulls", true, 0, false, 0, 0, 0},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = NewPage();
    TKDBContainedIndexKeyValues values(CharacterSetAnsi, index);
    if (c.null) {
      for (int32_t column = 0; column < 6; ++column) values.ReadItems(column)->WriteNull(true);
    } else {
      values.ReadItems(0)->WriteAsInteger(c.num);
      values.ReadItems(1)->WriteAsBoolean(c.flag);
      values.ReadItems(2)->WriteAsSmallInt(c.small);
      values.ReadItems(3)->WriteAsLargeInt(c.big);
      values.ReadItems(4)->WriteAsDouble(c.real);
      values.ReadItems(5)->WriteAsDouble(12.3456);
    }
    values.WriteRowID(++number);
    auto key = KeyOn(*page);
    page->InsertKey(values, number, *key);
    const std::vector<uint8_t> taken = PageBytes(*page);
    key->Clear();
    for (int32_t column = 0; column < 6; ++column) key->ReadItems(column)->TKDBValue::Assign(*values.ReadItems(column));
    key->WriteRowID(number);
    EXPECT_EQ(PageBytes(*page), taken);
    if (!c.null) {
      EXPECT_EQ(key->ReadItems(3)->ReadAsLargeInt(), c.big);
    }
  }
}

// A key built from a row refers to the row's own values, as the table manager builds it: their
// integers and ANSI text are read from the row's slots in one look, and the key's slots must hold
// what the conversion of every value writes, for nulls, extremes, cut and padded text too.
TEST_F(IndexKeyTest, RowValuesTakenFromTheirSlotsFillTheKeyAsTheConversionDoes) {
  Table->AddColumn(u"Small", DataTypeSmallInt);
  Table->AddColumn(u"Big", DataTypeBigInt);
  Table->AddColumn(u"Kind", DataTypeCharacter, SubTypeFixed, 3);
  TKDBIndex* index = Use(Table->AddIndex(u"ByRow", IndexTypeIndex, {u"Num", u"Small", u"Big", u"Code", u"Kind"}));
  const int32_t positions[] = {1, 4, 5, 2, 6};  // the key columns' row positions
  struct Case {
    const char* what;
    bool null;
    int32_t num;
    int16_t small;
    int64_t big;
    KString text;
  };
  const Case cases[] = {
      {"Values", false, -7, -300, (int64_t{1} << 40) + 5, u"name42"},
      {"Highest", false, INT32_MAX, INT16_MAX, INT64_MAX, u"abcdefghij"},
      {"Lowest", false, INT32_MIN, INT16_MIN, INT64_MIN, u""},
      {"TrailingBlanks", false, 0, 0, 0, u"ab  "},
      {"NotAscii", false, 1, 1, 1, u"\u00e9t\u00e9"},
      {"ControlByte", false, 2, 2, 2, u"a\tb"},
      {"Nulls", true, 0, 0, 0, u""},
  };
  TKDBMemoryStream buffer(CharacterSetAnsi);
  buffer.WriteSize(Table->ReadColumns()->ReadRowsetRowSize());
  TKDBRowValues row(CharacterSetAnsi, *Table->ReadColumns(), false);
  row.Bind(&buffer, nullptr, nullptr);
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    row.Clear();
    // A value left from an earlier row must not show through a shorter one.
    row.GetValue(2)->WriteAsString(u"zzzzzzzzzz");
    row.GetValue(6)->WriteAsString(u"zzz");
    if (c.null) {
      for (int32_t position : positions) row.GetValue(position)->WriteNull(true);
    } else {
      row.GetValue(1)->WriteAsInteger(c.num);
      row.GetValue(4)->WriteAsSmallInt(c.small);
      row.GetValue(5)->WriteAsLargeInt(c.big);
      row.GetValue(2)->WriteAsString(c.text);
      row.GetValue(6)->WriteAsString(c.text);
    }
    TKDBIndexKeyValues values(CharacterSetAnsi, index);
    for (int32_t position : positions) {
      TKDBValue& stored = *row.GetValue(position);
      ASSERT_EQ(typeid(stored), typeid(TKDBStaticRowValue));
      values.Add(row.GetValue(position));
    }
    values.WriteRowID(++number);
    auto page = NewPage();
    auto key = KeyOn(*page);
    page->InsertKey(values, number, *key);
    const std::vector<uint8_t> taken = PageBytes(*page);
    key->Clear();
    for (int32_t column = 0; column < 5; ++column)
      key->ReadItems(column)->TKDBValue::Assign(*values.ReadItems(column));
    key->WriteRowID(number);
    EXPECT_EQ(PageBytes(*page), taken);
    if (!c.null) {
      EXPECT_EQ(key->ReadItems(0)->ReadAsInteger(), c.num);
      EXPECT_EQ(key->ReadItems(1)->ReadAsInteger(), c.small);
      EXPECT_EQ(key->ReadItems(2)->ReadAsLargeInt(), c.big);
    }
  }
}

class UnicodeIndexKeyTest : public IndexPageTest {
 protected:
  UnicodeIndexKeyTest() : IndexPageTest(CharacterSetUnicode) {}
};

TEST_F(UnicodeIndexKeyTest, TextKeysHoldUtf16UnitsAndFixedTextIsPadded) {
  Table->AddColumn(u"Kind", DataTypeCharacter, SubTypeFixed, 3);
  TKDBIndex* index = Use(Table->AddIndex(u"ByCodeKind", IndexTypeIndex, {u"Code", u"Kind"}));
  ASSERT_EQ(index->ReadKeySize(), 23 + 7);
  auto page = NewPage();
  auto values = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetUnicode, index);
  values->ReadItems(0)->WriteAsString(u"\u00e9t\u00e9");
  values->ReadItems(1)->WriteAsString(u"x");
  auto key = std::make_unique<TKDBIndexKey>(CharacterSetUnicode, index);
  key->WriteIndexPage(page.get());
  page->InsertKey(*values, 1, *key);
  const uint8_t* slot = page->ReadBufferStream().ReadMemory() + 11;
  EXPECT_EQ(std::vector<uint8_t>(slot, slot + 9), (std::vector<uint8_t>{1, 3, 0, 0xE9, 0, 't', 0, 0xE9, 0}));
  const uint8_t* fixed = slot + 23;
  EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 7), (std::vector<uint8_t>{1, 'x', 0, ' ', 0, ' ', 0}));
  int32_t length = 0;
  const char16_t* units = key->ReadItems(0)->GetRawUnicodeBuffer(length);
  EXPECT_EQ(KString(units, static_cast<size_t>(length)), u"\u00e9t\u00e9");
}

TEST_F(IndexKeyTest, StoredCountsBeyondTheColumnAreCorrupt) {
  Use(Table->AddIndex(u"ByNumCode", IndexTypeIndex, {u"Num", u"Code"}));
  auto page = NewPage();
  auto values = Ints({7});
  auto key = KeyOn(*page);
  page->InsertKey(*values, 1, *key);
  uint8_t* memory = page->ReadBufferStream().ReadMemory();
  memory[11 + 6] = 200;  // Word count of Code
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { key->ReadItems(1)->ReadAsString(); }, &message), 601);
  EXPECT_EQ(message, u"The table Scores is corrupt (Index key value is longer than its column)");
}

}  // namespace
}  // namespace kdb::testing
