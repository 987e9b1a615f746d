// Index key comparison during page searches: the cursor's prepared comparison (searched values
// read once, entries read from the page alone) must answer at every entry exactly what the
// general value comparison answers, and a page's searches must land where the general
// comparison says, whichever way the page compares: for key columns of every stored kind, NULLs
// on either side, descending columns, collations that ignore case, prefix and partial searches,
// and searched values of other types.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/base/kdbrow.h"
#include "tests/engine/storage/indexpage_helpers.h"

namespace kdb::testing {
namespace {

int32_t SignOf(int32_t Value) {
  return Value < 0 ? -1 : (Value > 0 ? 1 : 0);
}

constexpr int32_t SampleCount = 7;

// Sample Which (0 .. SampleCount - 1) of a column's type written into Value; sample 0 is NULL.
// The samples repeat values and differ in case and trailing blanks, where order is decided.
void WriteSample(TKDBValue& Value, int32_t DataType, int32_t Which) {
  if (Which == 0) {
    Value.WriteNull(true);
    return;
  }
  static const char* const texts[] = {"", "ab", "AB", "ab  ", "abc", "b"};
  static const double reals[] = {-1.5, 0.0, 2.25, 2.25, 1e300, -0.0};
  const int32_t at = Which - 1;
  switch (DataType) {
    case DataTypeCharacter:
      Value.WriteAsAnsiString(texts[at]);
      break;
    case DataTypeBytes:
      Value.WriteAsBytes(TKDBBytes(texts[at], texts[at] + std::char_traits<char>::length(texts[at])));
      break;
    case DataTypeBoolean:
      Value.WriteAsBoolean(at % 2 == 1);
      break;
    case DataTypeSmallInt:
      Value.WriteAsSmallInt(static_cast<int16_t>((at - 2) * 900));
      break;
    case DataTypeBigInt:
      Value.WriteAsLargeInt((int64_t{at} - 3) << 40);
      break;
    case DataTypeFloat:
      Value.WriteAsDouble(reals[at]);
      break;
    case DataTypeDecimal:
      Value.WriteAsCurrency(Currency::FromRaw((at - 2) * 12345));
      break;
    case DataTypeDate:
      Value.WriteAsDate(730000 + at % 4);
      break;
    default:
      Value.WriteAsInteger(at == 5 ? -2147483647 - 1 : (at - 2) * 7);
      break;
  }
}

class PreparedKeyCompare : public IndexPageTest {
 protected:
  PreparedKeyCompare() {
    Table->AddColumn(u"Small", DataTypeSmallInt);
    Table->AddColumn(u"Big", DataTypeBigInt);
    Table->AddColumn(u"Real", DataTypeFloat);
    Table->AddColumn(u"Money", DataTypeDecimal, 0, 0, 4);
    Table->AddColumn(u"Flag", DataTypeBoolean);
    Table->AddColumn(u"Day", DataTypeDate);
    Table->AddColumn(u"Fix", DataTypeCharacter, SubTypeFixed, 4);
    Table->AddColumn(u"Raw", DataTypeBytes, SubTypeVarying, 6);
  }

  int32_t TypeOf(int32_t KeyPosition) {
    return File.Active->ReadIndexColumns()->GetIndexColumn(KeyPosition)->FindSourceColumn()->ReadDataType();
  }

  // Searched values Which[0], Which[1], ... of the key columns' types (a prefix when shorter).
  std::unique_ptr<TKDBContainedIndexKeyValues> Samples(const std::vector<int32_t>& Which) {
    auto values = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetAnsi, File.Active);
    for (size_t position = 0; position < Which.size(); ++position) {
      const auto column = static_cast<int32_t>(position);
      WriteSample(*values->ReadItems(column), TypeOf(column), Which[position]);
    }
    TKDBValues& list = *values;
    list.SetCount(static_cast<int32_t>(Which.size()));
    return values;
  }

  // Every combination of samples of the first two key columns as the page's entries.
  std::unique_ptr<TKDBIndexPage> FilledPage(int32_t KeyColumns) {
    auto page = NewPage(IndexPageLeaf);
    int32_t rowID = 0;
    for (int32_t first = 0; first < SampleCount; ++first)
      for (int32_t second = 0; second < (KeyColumns > 1 ? SampleCount : 1); ++second) {
        auto values = Samples(KeyColumns > 1 ? std::vector<int32_t>{first, second} : std::vector<int32_t>{first});
        values->WriteRowID(++rowID);
        auto key = KeyOn(*page);
        page->InsertKey(*values, rowID, *key);
      }
    return page;
  }

  // A row of the table's columns over RowBuffer, for searches built from a row's own values.
  std::unique_ptr<TKDBRowValues> BoundRow() {
    RowBuffer.WriteSize(Table->ReadColumns()->ReadRowsetRowSize());
    auto row = std::make_unique<TKDBRowValues>(CharacterSetAnsi, *Table->ReadColumns(), false);
    row->Bind(&RowBuffer, nullptr, nullptr);
    return row;
  }
  TKDBMemoryStream RowBuffer{CharacterSetAnsi};

  // What Page answers for Values, held to the general comparison whichever way the page
  // compares: at every entry, for each partial length and case rule the values can be prepared
  // for, the prepared answer; and the page's searches, which land where the general comparison
  // says: the lower bound on the first entry at or above the values, the upper bound on the first
  // above them (on the last entry when there is none), each answering the comparison there. Values
  // the general comparison refuses (they do not convert to the key's type) the searches refuse
  // with the same error.
  void ExpectSameAnswers(TKDBIndexPage& Page, TKDBValues& Values, const std::string& What) {
    auto general = KeyOn(Page);
    auto prepared = KeyOn(Page);
    for (int32_t partial : {0, 2})
      for (bool caseInsensitive : {false, true}) {
        if (!prepared->PrepareCompare(Values, partial, caseInsensitive)) continue;
        for (int32_t entry = 0; entry < Page.ReadKeyCount(); ++entry) {
          general->MoveTo(entry);
          EXPECT_EQ(SignOf(prepared->ComparePrepared(entry)),
                    SignOf(general->Compare(Values, partial, caseInsensitive)))
              << What << ", entry " << entry << ", partial " << partial << ", ignoring case " << caseInsensitive;
        }
      }
    auto orderAt = [&](int32_t Entry) {
      general->MoveTo(Entry);
      return SignOf(general->Compare(Values, 0, false));
    };
    const int32_t last = Page.ReadKeyCount() - 1;
    int32_t firstAtOrAbove = last, firstAbove = last;
    const int32_t refused = ErrorCodeOf([&] {
      for (int32_t entry = last; entry >= 0; --entry) {
        const int32_t order = orderAt(entry);
        if (order >= 0) firstAtOrAbove = entry;
        if (order > 0) firstAbove = entry;
      }
    });
    auto lower = KeyOn(Page);
    auto upper = KeyOn(Page);
    int32_t lowerAnswer = 0, upperAnswer = 0;
    EXPECT_EQ(ErrorCodeOf([&] { lowerAnswer = Page.SearchPartial(Values, 0, false, *lower, false); }),
              refused)
        << What << ": the lower bound's error";
    EXPECT_EQ(ErrorCodeOf([&] { upperAnswer = Page.SearchNextPartial(Values, 0, false, *upper, false); }),
              refused)
        << What << ": the upper bound's error";
    if (refused != 0) return;
    EXPECT_EQ(lower->ReadKeyIndex(), firstAtOrAbove) << What << ": the lower bound's entry";
    EXPECT_EQ(lowerAnswer, orderAt(firstAtOrAbove)) << What << ": the lower bound's answer";
    EXPECT_EQ(upper->ReadKeyIndex(), firstAbove) << What << ": the upper bound's entry";
    EXPECT_EQ(upperAnswer, orderAt(firstAbove)) << What << ": the upper bound's answer";
  }
};

TEST_F(PreparedKeyCompare, AnswersAsTheGeneralComparisonForEveryKeyLayout) {
  struct Layout {
    const char* what;
    std::initializer_list<KStringView> columns;
    int32_t collation;  // of the first key column
  };
  const Layout layouts[] = {
      {"Integer, descending text", {u"Num", u"-Code"}, 0},
      {"text ignoring case, integer", {u"Code", u"Num"}, 1 << 20},
      {"small, descending big", {u"Small", u"-Big"}, 0},
      {"descending float, decimal", {u"-Real", u"Money"}, 0},
      {"boolean, date", {u"Flag", u"Day"}, 0},
      {"fixed text, bytes", {u"Fix", u"Raw"}, 0},
  };
  int32_t layoutNumber = 0;
  for (const Layout& layout : layouts) {
    TKDBIndex* index =
        Use(Table->AddIndex(KString(u"Layout") + static_cast<char16_t>(u'A' + layoutNumber++), IndexTypeIndex,
                            layout.columns));
    index->ReadIndexColumns()->GetIndexColumn(0)->WriteCollation(layout.collation);
    auto page = FilledPage(2);
    for (int32_t first = 0; first < SampleCount; ++first) {
      for (int32_t second = 0; second < SampleCount; ++second) {
        auto values = Samples({first, second});
        ExpectSameAnswers(
            *page, *values,
            std::string(layout.what) + ", samples " + std::to_string(first) + "/" + std::to_string(second));
      }
      auto prefix = Samples({first});
      ExpectSameAnswers(*page, *prefix, std::string(layout.what) + ", prefix " + std::to_string(first));
    }
  }
}

// A search by one integer value probes a page on its own: on keys whose first column is a 4 or
// 8 byte integer (ascending or descending, NULLs, runs of equal values, the smallest integer),
// each page search lands where the general comparison says: the lower bound on the first entry
// at or above the value, the upper bound on the first above it, the exact search on an equal
// entry when there is one; past the last entry it stays on the last. Its answer is the
// comparison at the entry it lands on.
TEST_F(PreparedKeyCompare, SearchesByOneIntegerLandAsTheGeneralComparisonSays) {
  const std::initializer_list<KStringView> layouts[] = {
      {u"Num", u"Code"}, {u"-Num", u"Code"}, {u"Big", u"Code"}, {u"-Big", u"Code"}, {u"Money", u"-Code"}};
  enum TSearch { sLower, sUpper, sExact };
  int32_t layoutNumber = 0;
  for (const auto& columns : layouts) {
    const std::string what = "layout " + std::to_string(layoutNumber);
    Use(Table->AddIndex(KString(u"Integer") + static_cast<char16_t>(u'A' + layoutNumber++), IndexTypeIndex,
                        columns));
    auto page = FilledPage(2);
    auto general = KeyOn(*page);
    auto orderAt = [&](int32_t Entry, TKDBValues& Values) {
      general->MoveTo(Entry);
      return SignOf(general->Compare(Values, 0, false));
    };
    for (int32_t sample = 0; sample < SampleCount; ++sample) {
      auto values = Samples({sample});
      for (TSearch search : {sLower, sUpper, sExact}) {
        const std::string where = what + ", sample " + std::to_string(sample) + ", search " + std::to_string(search);
        auto key = KeyOn(*page);
        const int32_t result = search == sLower   ? page->SearchPartial(*values, 0, false, *key, false)
                               : search == sUpper ? page->SearchNextPartial(*values, 0, false, *key, false)
                                                  : page->Search(*values, false, *key);
        const int32_t at = key->ReadKeyIndex();
        EXPECT_EQ(result, orderAt(at, *values)) << where;
        int32_t firstAtOrAbove = page->ReadKeyCount(), firstAbove = page->ReadKeyCount();
        for (int32_t entry = page->ReadKeyCount() - 1; entry >= 0; --entry) {
          const int32_t order = orderAt(entry, *values);
          if (order >= 0) firstAtOrAbove = entry;
          if (order > 0) firstAbove = entry;
        }
        const int32_t last = page->ReadKeyCount() - 1;
        if (search == sLower) {
          EXPECT_EQ(at, std::min(firstAtOrAbove, last)) << where;
        } else if (search == sUpper) {
          EXPECT_EQ(at, std::min(firstAbove, last)) << where;
        } else if (firstAtOrAbove < firstAbove) {
          EXPECT_EQ(result, 0) << where;
        }
      }
    }
  }
}

// Keys inserted in order are put past a leaf's last entry when it lies below them. That one
// comparison must answer as the general one on one-column integer keys of either width, both
// directions (a descending column is left to the general comparison), NULL on either side,
// negative numbers and values that differ only above the low 32 bits; the key ends on the last
// entry either way.
TEST_F(PreparedKeyCompare, LastKeyOfALeafComparesAsTheGeneralComparison) {
  struct Layout {
    KStringView column;
    bool wide;
  };
  const Layout layouts[] = {{u"Num", false}, {u"-Num", false}, {u"Big", true}, {u"-Big", true}, {u"Money", true}};
  const int64_t narrow[] = {-7, 0, 7, 8, -2147483647 - 1, 2147483647};
  const int64_t wide[] = {-7, 0, 7, int64_t{1} << 32, (int64_t{1} << 32) + 7, -(int64_t{1} << 40)};
  constexpr int32_t Null = -1;  // sample position standing for NULL
  int32_t layoutNumber = 0;
  for (const Layout& layout : layouts) {
    Use(Table->AddIndex(KString(u"Last") + static_cast<char16_t>(u'A' + layoutNumber++), IndexTypeIndex,
                        {layout.column}));
    const int32_t dataType = TypeOf(0);
    auto write = [&](TKDBValue& Value, int32_t Sample) {
      if (Sample == Null) {
        Value.WriteNull(true);
        return;
      }
      const int64_t number = layout.wide ? wide[Sample] : narrow[Sample];
      if (dataType == DataTypeInteger)
        Value.WriteAsInteger(static_cast<int32_t>(number));
      else if (dataType == DataTypeDecimal)
        Value.WriteAsCurrency(Currency::FromRaw(number));
      else
        Value.WriteAsLargeInt(number);
    };
    for (int32_t stored = Null; stored < 6; ++stored) {
      // A NULL entry first, so that the last entry is not the page's first.
      auto page = NewPage(IndexPageLeaf);
      int32_t rowID = 0;
      for (int32_t sample : {Null, stored}) {
        TKDBContainedIndexKeyValues values(CharacterSetAnsi, File.Active);
        write(*values.ReadItems(0), sample);
        values.WriteRowID(++rowID);
        auto key = KeyOn(*page);
        page->InsertKey(values, rowID, *key);
      }
      auto general = KeyOn(*page);
      general->MoveTo(page->ReadKeyCount() - 1);
      for (int32_t searched = Null; searched < 6; ++searched) {
        TKDBContainedIndexKeyValues values(CharacterSetAnsi, File.Active);
        write(*values.ReadItems(0), searched);
        values.WriteRowID(100);
        auto key = KeyOn(*page);
        const std::string what = ToUtf8(KString(layout.column)) + ", last entry sample " + std::to_string(stored) +
                                 ", searched sample " + std::to_string(searched);
        EXPECT_EQ(page->CompareLastKey(values, *key), SignOf(general->Compare(values, 0, false))) << what;
        EXPECT_EQ(key->ReadKeyIndex(), page->ReadKeyCount() - 1) << what;
      }
    }
  }
}

// Under the built-in collation, case kept, text is ordered by its bytes taken unsigned (a
// letter above 127 after 'z'); a locale orders it otherwise ('a' before 'B'), and ignoring case
// folds it: each must answer as the general comparison, trailing blanks and prefixes included.
// Texts of eight bytes and more (compared a word at a time) differ inside the first eight, past
// them or only in length, by a byte above 127 or a trailing blank.
TEST_F(PreparedKeyCompare, TextAnswersAsTheGeneralComparisonUnderEachCollation) {
  const char* const texts[] = {"", "B", "a", "a ", "a  b", "aa", "ab", "a\xFF", "z", "\xE9", "\xE9t\xE9",
                               // Eight bytes and more ("\x66" is "f").
                               "abcdefgh", "abcdefgh ", "abcdefghi", "abcdefgha", "abcdefgi", "abcdefg\xFF",
                               "abcdefg\xFFz", "abcdefghij", "abcd\xE9\x66ghi", "Abcdefghij", "abcdefgh a"};
  const int32_t collations[] = {0, 1033, CollationIgnoreCase, 1033 | CollationIgnoreCase};
  int32_t indexNumber = 0;
  for (int32_t collation : collations) {
    TKDBIndex* index = Use(Table->AddIndex(KString(u"Text") + static_cast<char16_t>(u'A' + indexNumber++),
                                           IndexTypeIndex, {u"Code"}));
    index->ReadIndexColumns()->GetIndexColumn(0)->WriteCollation(collation);
    auto page = NewPage(IndexPageLeaf);
    int32_t rowID = 0;
    for (const char* text : texts) {
      TKDBContainedIndexKeyValues values(CharacterSetAnsi, File.Active);
      values.ReadItems(0)->WriteAsAnsiString(text);
      values.WriteRowID(++rowID);
      auto key = KeyOn(*page);
      page->InsertKey(values, rowID, *key);
    }
    for (const char* text : texts) {
      TKDBContainedIndexKeyValues values(CharacterSetAnsi, File.Active);
      values.ReadItems(0)->WriteAsAnsiString(text);
      TKDBValues& list = values;
      list.SetCount(1);
      ExpectSameAnswers(*page, values, "collation " + std::to_string(collation) + ", '" + text + "'");
    }
  }
}

// A search built from a row refers to the row's own values, whose ANSI text is read from its
// slot in one look: varying and fixed text, NULL, empty and blank-padded, must answer as the
// general comparison does, with the built-in order and ignoring case.
TEST_F(PreparedKeyCompare, RowTextAnswersAsTheGeneralComparison) {
  struct Column {
    KStringView name;
    int32_t rowPosition;
  };
  const Column columns[] = {{u"Code", 2}, {u"Fix", 10}};
  auto boundRow = BoundRow();
  TKDBRowValues& row = *boundRow;
  int32_t indexNumber = 0;
  for (const Column& column : columns) {
    for (int32_t collation : {0, static_cast<int32_t>(CollationIgnoreCase)}) {
      TKDBIndex* index = Use(Table->AddIndex(KString(u"RowText") + static_cast<char16_t>(u'A' + indexNumber++),
                                             IndexTypeIndex, {column.name}));
      index->ReadIndexColumns()->GetIndexColumn(0)->WriteCollation(collation);
      auto page = FilledPage(1);
      for (int32_t which = 0; which < SampleCount; ++which) {
        row.Clear();
        // A longer value before must not show through.
        row.GetValue(column.rowPosition)->WriteAsAnsiString("zzzz");
        WriteSample(*row.GetValue(column.rowPosition), DataTypeCharacter, which);
        TKDBValue& sample = *row.GetValue(column.rowPosition);
        ASSERT_EQ(typeid(sample), typeid(TKDBStaticRowValue));
        TKDBIndexKeyValues values(CharacterSetAnsi, index);
        values.Add(row.GetValue(column.rowPosition));
        ExpectSameAnswers(*page, values,
                          ToUtf8(KString(column.name)) + ", collation " + std::to_string(collation) +
                              ", sample " + std::to_string(which));
      }
    }
  }
}

// A row's integers, read from their slots in one look, searched in keys of their own type and of
// others (a NULL of any type among them): every entry and every search answer as the general
// comparison does.
TEST_F(PreparedKeyCompare, RowIntegersAnswerAsTheGeneralComparison) {
  struct Pair {
    KStringView key;
    int32_t rowPosition;  // of the searched row column
  };
  const Pair pairs[] = {
      {u"Num", 1},    // an integer searched in an integer key
      {u"Small", 4},  // a small integer in a small integer key
      {u"Big", 5},    // a big integer in a big integer key
      {u"Num", 4},    // a small integer in an integer key
      {u"Num", 5},    // a big integer in an integer key
      {u"Day", 1},    // an integer in a date key, stored alike
  };
  auto boundRow = BoundRow();
  TKDBRowValues& row = *boundRow;
  int32_t indexNumber = 0;
  for (const Pair& pair : pairs) {
    TKDBIndex* index = Use(Table->AddIndex(
        KString(u"RowNumber") + static_cast<char16_t>(u'A' + indexNumber++), IndexTypeIndex, {pair.key}));
    auto page = FilledPage(1);
    TKDBValue& sample = *row.GetValue(pair.rowPosition);
    ASSERT_EQ(typeid(sample), typeid(TKDBStaticRowValue));
    for (int32_t which = 0; which < SampleCount; ++which) {
      row.Clear();
      WriteSample(sample, sample.ReadDataType(), which);
      TKDBIndexKeyValues values(CharacterSetAnsi, index);
      values.Add(&sample);
      const std::string what = ToUtf8(KString(pair.key)) + " searched with row column " +
                               std::to_string(pair.rowPosition) + ", sample " + std::to_string(which);
      ExpectSameAnswers(*page, values, what);
    }
  }
}

// Probes read text and byte keys in place, checking each stored count once per entry: a count
// at the column's length compares as the general comparison reads it; one past it is a corrupt
// page (601, the message a read of the value gives), never a read past the slot.
TEST_F(PreparedKeyCompare, StoredCountsAreCheckedAtEveryProbe) {
  struct Case {
    const char* what;
    std::initializer_list<KStringView> columns;
    uint16_t count;  // written over the last key column's count in the middle entry
    bool corrupt;
  };
  const Case cases[] = {
      {"text at its full length", {u"Code"}, 10, false},
      {"text one past its length", {u"Code"}, 11, true},
      {"descending text after an equal integer, far past its length", {u"Num", u"-Code"}, 300, true},
      {"bytes at their full length", {u"Raw"}, 6, false},
      {"bytes one past their length", {u"Raw"}, 7, true},
  };
  int32_t indexNumber = 0;
  for (const Case& c : cases) {
    Use(Table->AddIndex(KString(u"Count") + static_cast<char16_t>(u'A' + indexNumber++), IndexTypeIndex,
                        c.columns));
    const auto last = static_cast<int32_t>(c.columns.size()) - 1;
    auto write = [&](const char* Text) {
      auto values = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetAnsi, File.Active);
      if (last > 0) values->ReadItems(0)->WriteAsInteger(5);
      if (TypeOf(last) == DataTypeBytes)
        values->ReadItems(last)->WriteAsBytes(TKDBBytes(Text, Text + std::char_traits<char>::length(Text)));
      else
        values->ReadItems(last)->WriteAsAnsiString(Text);
      return values;
    };
    auto page = NewPage(IndexPageLeaf);
    int32_t rowID = 0;
    for (const char* text : {"c", "m", "x"}) {
      auto values = write(text);
      values->WriteRowID(++rowID);
      auto key = KeyOn(*page);
      page->InsertKey(*values, rowID, *key);
    }
    auto middle = KeyOn(*page);
    middle->MoveTo(1);
    auto& stored = static_cast<TKDBIndexKeyValue&>(*middle->ReadItems(last));
    uint8_t* count =
        page->ReadBufferStream().ReadMemory() + middle->ReadPageOffset() + stored.ReadKeyOffset() + 1;
    std::memcpy(count, &c.count, 2);
    auto searched = write("n");
    if (!c.corrupt) {
      ExpectSameAnswers(*page, *searched, c.what);
      continue;
    }
    KString expected, message;
    EXPECT_EQ(ErrorCodeOf([&] { stored.ReadAsBytes(); }, &expected), 601) << c.what;
    auto key = KeyOn(*page);
    EXPECT_EQ(ErrorCodeOf([&] { page->Search(*searched, false, *key); }, &message), 601) << c.what;
    EXPECT_EQ(message, expected) << c.what;
  }
}

// A descent's lower level takes the root cursor's preparation instead of reading the values
// again, and repeats of that taking copy the values alone: whatever the source did since, each
// search must compare with the values it searches for now, never with ones the source held.
TEST_F(PreparedKeyCompare, ACursorTakesAnotherCursorsPreparationOnlyForTheSameSearch) {
  Use(Table->AddIndex(u"ByNum", IndexTypeIndex, {u"Num"}));
  auto page = FilledPage(1);
  auto source = KeyOn(*page);
  auto level = KeyOn(*page);
  auto general = KeyOn(*page);
  level->WritePreparedSource(source.get());
  auto searched = Samples({2});
  auto other = Samples({5});
  struct Step {
    const char* what;
    std::function<void()> sourceDoes;
    TKDBValues* levelSearches;
  };
  const Step steps[] = {
      {"the source's search taken", [&] { source->PrepareCompare(*searched, 0, false); }, searched.get()},
      {"the same search again", [&] { source->PrepareCompare(*searched, 0, false); }, searched.get()},
      {"new values in the same list",
       [&] {
         WriteSample(*searched->ReadItems(0), DataTypeInteger, 4);
         source->PrepareCompare(*searched, 0, false);
       },
       searched.get()},
      {"another list than the source's", [&] { source->PrepareCompare(*searched, 0, false); }, other.get()},
      {"a source that forgot its search", [&] { source->ForgetPrepared(); }, searched.get()},
      {"a source searching another list", [&] { source->PrepareCompare(*other, 0, false); }, searched.get()},
  };
  for (const Step& step : steps) {
    step.sourceDoes();
    ASSERT_TRUE(level->PrepareCompare(*step.levelSearches, 0, false)) << step.what;
    for (int32_t entry = 0; entry < page->ReadKeyCount(); ++entry) {
      general->MoveTo(entry);
      EXPECT_EQ(SignOf(level->ComparePrepared(entry)), SignOf(general->Compare(*step.levelSearches, 0, false)))
          << step.what << ", entry " << entry;
    }
  }
  level->WritePreparedSource(nullptr);
}

// An integer key searched with values of other types: a float between entries, a big integer,
// a NULL of another type.
TEST_F(PreparedKeyCompare, ValuesOfOtherTypesAnswerAsTheGeneralComparison) {
  Use(Table->AddIndex(u"ByNum", IndexTypeIndex, {u"Num"}));
  auto page = FilledPage(1);
  struct Case {
    const char* what;
    int32_t dataType;
    std::function<void(TKDBValue&)> write;
  };
  const Case cases[] = {
      {"an integer", DataTypeInteger, [](TKDBValue& Value) { Value.WriteAsInteger(7); }},
      {"a NULL of another type", DataTypeFloat, [](TKDBValue& Value) { Value.WriteNull(true); }},
      {"a float between entries", DataTypeFloat, [](TKDBValue& Value) { Value.WriteAsDouble(6.5); }},
      {"a float equal to an entry", DataTypeFloat, [](TKDBValue& Value) { Value.WriteAsDouble(7.0); }},
      {"a big integer", DataTypeBigInt, [](TKDBValue& Value) { Value.WriteAsLargeInt(14); }},
      {"a big integer past every entry", DataTypeBigInt,
       [](TKDBValue& Value) { Value.WriteAsLargeInt(int64_t{1} << 40); }},
  };
  for (const Case& c : cases) {
    TKDBContainedValue searched(CharacterSetAnsi);
    searched.WriteDataType(c.dataType);
    c.write(searched);
    TKDBValues values(CharacterSetAnsi);
    values.Add(&searched);
    ExpectSameAnswers(*page, values, c.what);
    values.DeleteAll();
  }
}

// A seek may read one integer from its value straight, without a preparation: wherever it does,
// it reads what the preparation would, one integer value read in place (ReadDirectInteger after
// PrepareCompare: the same slot, width, number and direction), and it prepares nothing. Searches
// of every kind: integers and big integers, NULL, other types, SMALLINT and date keys, text, one
// or both columns of a key compared, a row's value.
TEST_F(PreparedKeyCompare, AnIntegerReadStraightIsWhatThePreparationReads) {
  auto boundRow = BoundRow();
  TKDBRowValues& row = *boundRow;
  struct Case {
    const char* what;
    std::vector<KStringView> key;
    std::function<void(TKDBValues&, std::vector<std::unique_ptr<TKDBContainedValue>>&)> fill;
  };
  // A contained value of Type written by Write, added to the list.
  auto add = [](int32_t Type, std::function<void(TKDBValue&)> Write) {
    return [Type, Write](TKDBValues& Values, std::vector<std::unique_ptr<TKDBContainedValue>>& Own) {
      Own.push_back(std::make_unique<TKDBContainedValue>(CharacterSetAnsi));
      Own.back()->WriteDataType(Type);
      Write(*Own.back());
      Values.Add(Own.back().get());
    };
  };
  auto integer = add(DataTypeInteger, [](TKDBValue& Value) { Value.WriteAsInteger(-7); });
  auto both = [&](auto First, auto Second) {
    return [First, Second](TKDBValues& Values, std::vector<std::unique_ptr<TKDBContainedValue>>& Own) {
      First(Values, Own);
      Second(Values, Own);
    };
  };
  const Case cases[] = {
      {"an integer", {u"Num"}, integer},
      {"an integer, descending", {u"-Num"}, integer},
      {"a NULL integer", {u"Num"}, add(DataTypeInteger, [](TKDBValue& Value) { Value.WriteNull(true); })},
      {"a big integer",
       {u"Big"},
       add(DataTypeBigInt, [](TKDBValue& Value) { Value.WriteAsLargeInt(int64_t{5} << 40); })},
      {"a big integer in an integer key",
       {u"Num"},
       add(DataTypeBigInt, [](TKDBValue& Value) { Value.WriteAsLargeInt(int64_t{5} << 40); })},
      {"a float in an integer key",
       {u"Num"},
       add(DataTypeFloat, [](TKDBValue& Value) { Value.WriteAsDouble(2.5); })},
      {"a small integer",
       {u"Small"},
       add(DataTypeSmallInt, [](TKDBValue& Value) { Value.WriteAsSmallInt(3); })},
      {"a date", {u"Day"}, add(DataTypeDate, [](TKDBValue& Value) { Value.WriteAsDate(730001); })},
      {"a text", {u"Code"}, add(DataTypeCharacter, [](TKDBValue& Value) { Value.WriteAsAnsiString("ab"); })},
      {"the first of two key columns", {u"Num", u"Code"}, integer},
      {"both of two key columns",
       {u"Num", u"Code"},
       both(integer, add(DataTypeCharacter, [](TKDBValue& Value) { Value.WriteAsAnsiString("ab"); }))},
      {"two values for a key of one column", {u"Num"}, both(integer, integer)},
      {"a row's integer",
       {u"Num"},
       [&](TKDBValues& Values, std::vector<std::unique_ptr<TKDBContainedValue>>&) {
         row.GetValue(1)->WriteAsInteger(41);
         Values.Add(row.GetValue(1));
       }},
      {"a row's NULL integer",
       {u"Num"},
       [&](TKDBValues& Values, std::vector<std::unique_ptr<TKDBContainedValue>>&) {
         row.GetValue(1)->WriteNull(true);
         Values.Add(row.GetValue(1));
       }},
  };
  int32_t indexNumber = 0;
  for (const Case& c : cases) {
    const KString name = KString(u"Straight") + static_cast<char16_t>(u'A' + indexNumber++);
    Use(c.key.size() == 1 ? Table->AddIndex(name, IndexTypeIndex, {c.key[0]})
                          : Table->AddIndex(name, IndexTypeIndex, {c.key[0], c.key[1]}));
    auto page = FilledPage(static_cast<int32_t>(c.key.size()));
    TKDBValues values(CharacterSetAnsi);
    std::vector<std::unique_ptr<TKDBContainedValue>> own;
    c.fill(values, own);
    auto straightKey = KeyOn(*page);
    int32_t offset = -1, width = -1;
    int64_t number = -1;
    bool descending = false;
    const bool straight = straightKey->ReadSearchInteger(values, offset, width, number, descending);
    auto prepared = KeyOn(*page);
    int32_t preparedOffset = 0, preparedWidth = 0;
    int64_t preparedNumber = 0;
    bool preparedDescending = false;
    const bool direct =
        prepared->PrepareCompare(values, 0, false) &&
        prepared->ReadDirectInteger(preparedOffset, preparedWidth, preparedNumber, preparedDescending);
    EXPECT_FALSE(straightKey->ReadComparePrepared()) << c.what << ": nothing prepared";
    // The list only borrows the values.
    values.DeleteAll();
    if (!straight) continue;
    ASSERT_TRUE(direct) << c.what;
    EXPECT_EQ(offset, preparedOffset) << c.what;
    EXPECT_EQ(width, preparedWidth) << c.what;
    EXPECT_EQ(number, preparedNumber) << c.what;
    EXPECT_EQ(descending, preparedDescending) << c.what;
  }
}

}  // namespace
}  // namespace kdb::testing
