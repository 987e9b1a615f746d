// Index pages: capacities of both formats, where searches leave the cursor on leaves and
// internal pages, insert and delete inside a key's rows, split and merge, duplicate entries,
// and pages whose header claims more than they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "tests/engine/storage/indexpage_helpers.h"

namespace kdb::testing {
namespace {

using Entry = std::vector<int32_t>;

class IndexPageOps : public IndexPageTest {
 protected:
  TKDBIndex* PrimaryKey() {
    TKDBIndex* index = Table->AddIndex(u"PK", IndexTypePrimaryKey, {u"Num"});
    index->Validate();
    return Use(index);
  }
  TKDBIndex* ByNum() { return Use(Table->AddIndex(u"ByNum", IndexTypeIndex, {u"Num"})); }
  // The binary and the sequential partial searches of Values on Leaf (both bounds) answer the
  // same and end on the same entry.
  void ExpectBinaryAsSequential(TKDBIndexPage& Leaf, TKDBValues& Values, TKDBIndexKey& Binary,
                                TKDBIndexKey& Sequential, const std::string& What) {
    EXPECT_EQ(Leaf.SearchPartial(Values, 0, false, Binary, false),
              Leaf.SearchPartial(Values, 0, false, Sequential, true))
        << What;
    EXPECT_EQ(Binary.ReadNumber(), Sequential.ReadNumber()) << What;
    EXPECT_EQ(Leaf.SearchNextPartial(Values, 0, false, Binary, false),
              Leaf.SearchNextPartial(Values, 0, false, Sequential, true))
        << What;
    EXPECT_EQ(Binary.ReadNumber(), Sequential.ReadNumber()) << What;
  }
  // A search of one integer read straight from Values (no key prepares it) on Leaf ends where
  // the key's search ends, exact or not, with its answer, and each entry orders against it as
  // the general comparison orders it. A NULL is not read so.
  void ExpectIntegerSearchAsKeySearch(TKDBIndexPage& Leaf, TKDBValues& Values, const std::string& What) {
    TKDBIndexPage::TKDBIntegerStep step;
    auto reader = KeyOn(Leaf);
    const bool straight =
        reader->ReadSearchInteger(Values, step.SlotOffset, step.Width, step.Number, step.Descending);
    EXPECT_EQ(straight, !Values.ReadItems(0)->ReadNull()) << What;
    if (!straight) return;
    step.KeySize = reader->ReadKeySize();
    for (bool exact : {true, false}) {
      step.Exact = exact;
      auto byKey = KeyOn(Leaf);
      auto byInteger = KeyOn(Leaf);
      const int32_t expected =
          exact ? Leaf.Search(Values, false, *byKey) : Leaf.SearchPartial(Values, 0, false, *byKey, false);
      EXPECT_EQ(Leaf.IntegerSearch(step, Values, *byInteger), expected) << What << (exact ? ", exact" : "");
      EXPECT_EQ(byInteger->ReadKeyIndex(), byKey->ReadKeyIndex()) << What << (exact ? ", exact" : "");
      EXPECT_EQ(byInteger->ReadRowIndex(), byKey->ReadRowIndex()) << What << (exact ? ", exact" : "");
    }
    auto general = KeyOn(Leaf);
    for (int32_t entry = 0; entry < Leaf.ReadKeyCount(); ++entry) {
      general->MoveTo(entry);
      const int32_t order = general->Compare(Values, 0, false);
      EXPECT_EQ(Leaf.IntegerKeyOrder(step, Values, *general), order < 0 ? -1 : (order > 0 ? 1 : 0))
          << What << ", entry " << entry;
    }
  }
  // Page's bytes saved and loaded into a new page, which rebuilds its first-row table from them.
  std::unique_ptr<TKDBIndexPage> Reloaded(TKDBIndexPage& Page) {
    Page.ReadBufferStream().WritePosition(0);
    Page.Save(Page.ReadBufferStream());
    auto loaded = NewPage(Page.ReadPageType());
    std::memcpy(loaded->ReadBufferStream().ReadMemory(), Page.ReadBufferStream().ReadMemory(),
                static_cast<size_t>(File.PageSize));
    loaded->ReadBufferStream().WritePosition(0);
    loaded->Load(loaded->ReadBufferStream());
    return loaded;
  }
};

TEST_F(IndexPageOps, CapacitiesFollowTheFormat) {
  ASSERT_TRUE(PrimaryKey()->ReadUniqueKeys());
  auto leaf = NewPage(IndexPageLeaf);
  EXPECT_EQ(leaf->ReadKeyStreamSize(), 9);
  EXPECT_EQ(leaf->ReadMaxKeyCount(), 112);
  EXPECT_EQ(leaf->ReadMinKeyCount(), 56);
  EXPECT_EQ(NewPage(IndexPageInternal)->ReadMaxKeyCount(), 113);
  ByNum();
  auto plain = NewPage(IndexPageLeaf);
  EXPECT_EQ(plain->ReadKeyStreamSize(), 7);
  EXPECT_EQ(plain->ReadRowStreamSize(), 8);
  EXPECT_EQ(plain->ReadMaxKeyCount(), 67);
}

TEST_F(IndexPageOps, RowsJoinTheirKeyInRowIDOrder) {
  ByNum();
  auto page = NewPage();
  Put(*page, 7, 3, 30);
  Put(*page, 7, 20, 200);
  Put(*page, 5, 1, 10);
  auto key = KeyOn(*page);
  page->InsertKey(*Ints({7}, 12), 120, *key);
  EXPECT_EQ(key->ReadKeyIndex(), 1);
  EXPECT_EQ(key->ReadRowIndex(), 1);
  EXPECT_EQ(Entries(*page), (std::vector<Entry>{{5, 1, 10}, {7, 3, 30}, {7, 12, 120}, {7, 20, 200}}));
  EXPECT_EQ(page->ReadRowCount(), 4);
  EXPECT_EQ(page->ReadTotalPageSize(), 11 + 2 * 7 + 4 * 8);
  EXPECT_EQ(page->ReadKeyRowCounts(1), 1);
  EXPECT_EQ(File.ExternalKeys, 4);
  EXPECT_TRUE(page->ReadModified());
}

// New keys at the front, between and at the end, and further rows at the front, middle and end
// of a key: after each insert the entries are in order and the page's bytes, loaded afresh,
// give the same entries and row-count table. A refused repeat leaves the bytes as they were,
// and a split of the result keeps every entry.
TEST_F(IndexPageOps, InsertsAnywhereLeaveBytesThatLoadToTheSameEntries) {
  ByNum();
  auto page = NewPage(IndexPageLeaf);
  auto reloaded = [&](TKDBIndexPage& Page) { return Reloaded(Page); };
  const int32_t inserts[][2] = {{50, 5}, {90, 9}, {10, 1}, {50, 2}, {50, 8}, {70, 7}, {10, 6},
                                {5, 3},  {95, 4}, {90, 1}, {50, 6}, {30, 9}, {96, 2}, {1, 1}};
  std::vector<Entry> model;
  int32_t number = 100;
  for (const auto& insert : inserts) {
    Put(*page, insert[0], insert[1], ++number);
    model.push_back({insert[0], insert[1], number});
    std::sort(model.begin(), model.end());
    ASSERT_EQ(Entries(*page), model) << insert[0] << "/" << insert[1];
    auto loaded = reloaded(*page);
    EXPECT_EQ(Entries(*loaded), model) << insert[0] << "/" << insert[1];
    for (int32_t key = 0; key <= page->ReadKeyCount(); ++key)
      EXPECT_EQ(loaded->ReadKeyRowCounts(key), page->ReadKeyRowCounts(key)) << "key " << key;
  }
  EXPECT_EQ(page->ReadTotalPageSize(), 11 + 9 * 7 + 14 * 8);

  std::vector<uint8_t> bytes = PageBytes(*page);
  EXPECT_EQ(ErrorCodeOf([&] { Put(*page, 50, 6, 999); }), 601);
  EXPECT_EQ(PageBytes(*page), bytes);
  EXPECT_EQ(Entries(*page), model);

  auto right = NewPage(IndexPageLeaf);
  page->Split(*right);
  std::vector<Entry> joined = Entries(*reloaded(*page));
  for (const Entry& entry : Entries(*reloaded(*right))) joined.push_back(entry);
  EXPECT_EQ(joined, model);
}

TEST_F(IndexPageOps, LeafAndInternalSearchesEndWhereTheTreeContinues) {
  ByNum();
  auto leaf = NewPage(IndexPageLeaf);
  for (int32_t value : {10, 20, 30}) {
    Put(*leaf, value, 1, value);
    Put(*leaf, value, 2, value + 1);
  }
  auto internal = NewPage(IndexPageInternal);
  for (int32_t value : {10, 20, 30}) {
    Put(*internal, value, 1, value);
    Put(*internal, value, 2, value + 1);
  }
  struct Case {
    const char* what;
    bool internalPage;
    int32_t search;
    int32_t result;
    int32_t number;  // the Number of the entry the cursor ends on
  };
  const Case cases[] = {
      {"LeafEqual", false, 20, 0, 20},      {"LeafBetween", false, 25, 1, 30},
      {"LeafAboveAll", false, 35, -1, 31},  {"LeafBelowAll", false, 5, 1, 10},
      {"InternalEqual", true, 20, 0, 20},   {"InternalBetween", true, 25, 1, 21},
      {"InternalBelowAll", true, 5, 1, 10}, {"InternalAboveAll", true, 35, -1, 31},
  };
  for (const Case& c : cases) {
    TKDBIndexPage& page = c.internalPage ? *internal : *leaf;
    auto key = KeyOn(page);
    EXPECT_EQ(page.Search(*Ints({c.search}), false, *key), c.result) << c.what;
    EXPECT_EQ(key->ReadNumber(), c.number) << c.what;
  }
  auto key = KeyOn(*leaf);
  EXPECT_EQ(leaf->SearchNext(*Ints({20}), false, *key), 1);
  EXPECT_EQ(key->ReadNumber(), 30) << "first entry above";
  auto ikey = KeyOn(*internal);
  EXPECT_EQ(internal->SearchPartial(*Ints({20}), 0, false, *ikey, false), -1);
  EXPECT_EQ(ikey->ReadNumber(), 11) << "last entry below on an internal page";
  internal->SearchRangeEndKey(*Ints({25}), *ikey);
  EXPECT_EQ(ikey->ReadNumber(), 21) << "last row of the last key at or below";
  auto lkey = KeyOn(*leaf);
  EXPECT_EQ(leaf->SearchKey(*Ints({20}, 2), *lkey), 0);
  EXPECT_EQ(lkey->ReadNumber(), 21);
  EXPECT_EQ(leaf->SearchKey(*Ints({20}, 5), *lkey), 1);
  EXPECT_EQ(lkey->ReadNumber(), 30);

  auto empty = NewPage();
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { empty->Search(*Ints({1}), false, *KeyOn(*empty)); }, &message), 601);
  EXPECT_EQ(message, u"The table Scores is corrupt (The index page is empty)");
}

TEST_F(IndexPageOps, SequentialAndBinaryPartialSearchesAgreeOnLeaves) {
  ByNum();
  auto leaf = NewPage(IndexPageLeaf);
  for (int32_t value : {10, 20, 20, 30})
    Put(*leaf, value, value + leaf->ReadRowCount(), leaf->ReadRowCount());
  auto binary = KeyOn(*leaf);
  auto sequential = KeyOn(*leaf);
  for (int32_t search = 5; search <= 35; search += 5) {
    ExpectBinaryAsSequential(*leaf, *Ints({search}), *binary, *sequential, std::to_string(search));
  }
  // The first entry at or above 20 and the first above it.
  leaf->SearchPartial(*Ints({20}), 0, false, *binary, false);
  EXPECT_EQ(binary->ReadNumber(), 1);
  EXPECT_EQ(leaf->SearchNextPartial(*Ints({20}), 0, false, *binary, false), 1);
  EXPECT_EQ(binary->ReadNumber(), 3);
}

// A key of one Integer or text column is searched by reading each probe's slot in place; it
// must end where the general comparison ends, for NULLs (first in order), the extremes, repeats,
// trailing blanks, values between, below and above all, and for descending columns, which take
// the general way.
TEST_F(IndexPageOps, OneColumnKeySearchesEndWhereTheGeneralComparisonEnds) {
  using Sample = std::optional<std::string>;  // nullopt: NULL
  struct Layout {
    const char* what;
    const char16_t* name;
    const char16_t* column;
    bool text;
    std::vector<Sample> stored;
    std::vector<Sample> searched;
  };
  const std::string low = std::to_string(INT32_MIN), high = std::to_string(INT32_MAX);
  const std::vector<Sample> numbers = {std::nullopt, std::nullopt, low, "-70000", "-3", "0", "0", "0",
                                       "5", "65536", "65536", high};
  const std::vector<Sample> numbersSearched = {std::nullopt, low, std::to_string(INT32_MIN + 1), "-70001", "-3",
                                               "-1", "0", "1", "5", "6", "65536", std::to_string(INT32_MAX - 1),
                                               high};
  // Stored in this order, "a  " and "b " keep their blanks on the page.
  const std::vector<Sample> texts = {std::nullopt, "", "a  ", "a", "ab", "ab", "b ", "name10", "name9", "zz"};
  const std::vector<Sample> textsSearched = {std::nullopt, "", " ", "a", "a ", "aa", "ab  ", "b",
                                             "name1", "name10", "name99", "zzz"};
  const Layout layouts[] = {
      {"integer", u"ByNum", u"Num", false, numbers, numbersSearched},
      {"descending integer", u"ByNumDesc", u"-Num", false, numbers, numbersSearched},
      {"text", u"ByCode", u"Code", true, texts, textsSearched},
      {"descending text", u"ByCodeDesc", u"-Code", true, texts, textsSearched},
  };
  for (const Layout& layout : layouts) {
    TKDBIndex* index = Use(Table->AddIndex(layout.name, IndexTypeIndex, {layout.column}));
    auto valuesOf = [&](const Sample& Value, int32_t RowID) {
      auto values = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetAnsi, index);
      TKDBValue& value = *values->ReadItems(0);
      if (!Value)
        value.WriteNull(true);
      else if (layout.text)
        value.WriteAsAnsiString(*Value);
      else
        value.WriteAsInteger(std::stoi(*Value));
      TKDBKeyValues& base = *values;
      base.WriteRowID(RowID);
      TKDBValues& list = *values;
      list.SetCount(1);
      return values;
    };
    auto leaf = NewPage(IndexPageLeaf);
    int32_t rowID = 0;
    for (const Sample& value : layout.stored) {
      ++rowID;
      auto key = KeyOn(*leaf);
      leaf->InsertKey(*valuesOf(value, rowID), rowID, *key);
    }
    auto binary = KeyOn(*leaf);
    auto sequential = KeyOn(*leaf);
    auto general = KeyOn(*leaf);
    for (const Sample& search : layout.searched) {
      const std::string what = std::string(layout.what) + " '" + search.value_or("NULL") + "'";
      auto values = valuesOf(search, 0);
      ExpectBinaryAsSequential(*leaf, *values, *binary, *sequential, what);
      // An insert of a RowID above all goes after the last equal entry: behind every entry the
      // general comparison puts at or below the values.
      auto last = valuesOf(search, rowID + 1);
      int32_t behind = 0;
      general->First();
      do {
        if (general->Compare(*last, 0, false) <= 0) ++behind;
      } while (general->Next());
      const int32_t result = leaf->SearchKeyForInsert(*last, *binary);
      EXPECT_EQ(leaf->EntryPosition(*binary), behind) << what;
      EXPECT_EQ(result == 0, leaf->Search(*values, false, *sequential) == 0) << what;
      if (!layout.text) ExpectIntegerSearchAsKeySearch(*leaf, *values, what);
    }
  }
}

// The first-row table moves in blocks: new keys and rows, and rows taken out, anywhere on a
// page of many keys keep it what the page's bytes give when loaded afresh.
TEST_F(IndexPageOps, FirstRowTableFollowsChangesAnywhereOnAFullPage) {
  ByNum();
  auto page = NewPage(IndexPageLeaf);
  std::vector<Entry> entries;  // (value, RowID) in insert order
  for (int32_t value = 0; value < 30; ++value) entries.push_back({value * 7 % 30, 1});
  for (int32_t extra = 0; extra < 12; ++extra) entries.push_back({extra * 11 % 30, 2 + extra % 3});
  auto expectTableOfBytes = [&](const std::string& What) {
    auto loaded = Reloaded(*page);
    ASSERT_EQ(loaded->ReadKeyCount(), page->ReadKeyCount()) << What;
    for (int32_t key = 0; key <= page->ReadKeyCount(); ++key)
      ASSERT_EQ(page->ReadKeyRowCounts(key), loaded->ReadKeyRowCounts(key)) << What << ", key " << key;
  };
  for (const Entry& entry : entries) {
    Put(*page, entry[0], entry[1], entry[0] * 10 + entry[1]);
    expectTableOfBytes("insert " + std::to_string(entry[0]) + "/" + std::to_string(entry[1]));
  }
  auto key = KeyOn(*page);
  for (size_t taken = 0; taken < entries.size(); taken += 3) {
    const Entry& entry = entries[taken];
    ASSERT_EQ(page->SearchKey(*Ints({entry[0]}, entry[1]), *key), 0);
    page->DeleteKey(*key);
    expectTableOfBytes("delete " + std::to_string(entry[0]) + "/" + std::to_string(entry[1]));
  }
}

// A page whose keys have one row each answers its first-row table without keeping it: through
// new keys, deletes, copies, a split and the first key that gains a second row (after which the
// table is kept again), every position agrees with the page's bytes loaded afresh, the copy's
// with the original's.
TEST_F(IndexPageOps, OneRowPerKeyPagesAnswerTheTableOfTheirBytes) {
  ByNum();
  auto page = NewPage(IndexPageLeaf);
  auto copy = NewPage(IndexPageLeaf);
  std::vector<Entry> model;
  auto expectTable = [&](TKDBIndexPage& Page, const std::string& What) {
    std::vector<Entry> sorted = model;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(Entries(Page), sorted) << What;
    auto loaded = Reloaded(Page);
    ASSERT_EQ(loaded->ReadRowCount(), Page.ReadRowCount()) << What;
    for (int32_t key = 0; key <= Page.ReadKeyCount(); ++key)
      ASSERT_EQ(Page.ReadKeyRowCounts(key), loaded->ReadKeyRowCounts(key)) << What << ", key " << key;
    for (int32_t row = 0; row < Page.ReadRowCount(); ++row) {
      int32_t keyIndex = -1, rowInKey = -1, loadedKey = -2, loadedRow = -2;
      Page.LocateRow(row, keyIndex, rowInKey);
      loaded->LocateRow(row, loadedKey, loadedRow);
      ASSERT_EQ(std::make_pair(keyIndex, rowInKey), std::make_pair(loadedKey, loadedRow)) << What << ", row " << row;
    }
  };
  // (value, RowID, 1 insert / 0 delete): one-row keys anywhere, deletes of them, then a second
  // row joining a key and deletes around it.
  const int32_t steps[][3] = {{40, 1, 1}, {10, 2, 1}, {30, 3, 1}, {20, 4, 1}, {50, 5, 1}, {5, 6, 1},
                              {30, 3, 0}, {5, 6, 0},  {50, 5, 0}, {35, 7, 1}, {20, 8, 1}, {40, 9, 1},
                              {10, 2, 0}, {20, 4, 0}, {20, 8, 0}, {45, 10, 1}};
  auto key = KeyOn(*page);
  for (const auto& step : steps) {
    const std::string what = (step[2] != 0 ? "insert " : "delete ") + std::to_string(step[0]) + "/" +
                             std::to_string(step[1]);
    if (step[2] != 0) {
      Put(*page, step[0], step[1], step[0] * 10 + step[1]);
      model.push_back({step[0], step[1], step[0] * 10 + step[1]});
    } else {
      ASSERT_EQ(page->SearchKey(*Ints({step[0]}, step[1]), *key), 0) << what;
      page->DeleteKey(*key);
      model.erase(std::find_if(model.begin(), model.end(), [&](const Entry& entry) {
        return entry[0] == step[0] && entry[1] == step[1];
      }));
    }
    expectTable(*page, what);
    copy->Assign(*page);
    expectTable(*copy, what + ", copied");
  }
  // A page of one-row keys splits where its rows split.
  auto one = NewPage(IndexPageLeaf);
  std::vector<Entry> all;
  for (int32_t value = 0; value < 9; ++value) {
    Put(*one, value * 4 % 9, value + 1, value);
    all.push_back({value * 4 % 9, value + 1, value});
  }
  std::sort(all.begin(), all.end());
  auto right = NewPage(IndexPageLeaf);
  one->Split(*right);
  EXPECT_EQ(one->ReadKeyCount(), 5);
  std::vector<Entry> joined = Entries(*Reloaded(*one));
  for (const Entry& entry : Entries(*Reloaded(*right))) joined.push_back(entry);
  EXPECT_EQ(joined, all);
}

// Deletes at a page's first, middle and last keys, of lone rows and of rows among others: the
// page saves to the bytes of a page built from the entries left, and loads to its first-row table.
TEST_F(IndexPageOps, DeletesAnywhereLeaveTheBytesOfThePageBuiltFromTheRest) {
  ByNum();
  auto page = NewPage(IndexPageLeaf);
  std::vector<Entry> model;
  for (int32_t value = 0; value < 24; ++value) {
    const int32_t rows = value % 4 == 1 ? 3 : 1;
    for (int32_t rowID = 1; rowID <= rows; ++rowID) {
      Put(*page, value, rowID, value * 10 + rowID);
      model.push_back({value, rowID, value * 10 + rowID});
    }
  }
  // (value, RowID): the first key, keys in the middle, the last key, rows of a many-row key.
  const int32_t deletes[][2] = {{0, 1},  {1, 1},  {1, 2}, {12, 1}, {23, 1}, {5, 3},
                                {22, 1}, {13, 2}, {2, 1}, {1, 3},  {13, 1}, {13, 3}};
  auto key = KeyOn(*page);
  for (const auto& gone : deletes) {
    const std::string what = "delete " + std::to_string(gone[0]) + "/" + std::to_string(gone[1]);
    ASSERT_EQ(page->SearchKey(*Ints({gone[0]}, gone[1]), *key), 0) << what;
    page->DeleteKey(*key);
    model.erase(std::find_if(model.begin(), model.end(),
                             [&](const Entry& entry) { return entry[0] == gone[0] && entry[1] == gone[1]; }));
    ASSERT_EQ(Entries(*page), model) << what;
    auto built = NewPage(IndexPageLeaf);
    for (const Entry& entry : model) Put(*built, entry[0], entry[1], entry[2]);
    auto loaded = Reloaded(*page);
    Reloaded(*built);
    EXPECT_EQ(PageBytes(*page), PageBytes(*built)) << what;
    for (int32_t keyIndex = 0; keyIndex <= page->ReadKeyCount(); ++keyIndex)
      EXPECT_EQ(loaded->ReadKeyRowCounts(keyIndex), page->ReadKeyRowCounts(keyIndex))
          << what << ", key " << keyIndex;
  }
}

// The whole page buffer after one delete: the removed key and row entries close up as the
// stream's DeleteSpace closes them, the freed end of the used bytes zero-filled, bytes past the
// old used end untouched; removing the page's last entry closes nothing behind it (a unique last
// key, the last row of a last key with more rows) or only the key entry of a last one-row key.
TEST_F(IndexPageOps, DeletesCloseTheirEntriesAndZeroTheFreedEnd) {
  struct Case {
    const char* what;
    bool unique;
    std::vector<std::vector<int32_t>> entries;  // (key value, RowID)
    int32_t keyIndex, rowIndex;                 // the entry deleted
    bool closesKey, closesRow;                  // which of its entries close up
  };
  const std::vector<std::vector<int32_t>> plain = {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {40, 5}};
  const std::vector<std::vector<int32_t>> lastWithTwo = {{10, 1}, {20, 2}, {20, 3}};
  const std::vector<std::vector<int32_t>> unique = {{10, 0}, {20, 0}, {30, 0}, {40, 0}};
  const Case cases[] = {
      {"unique first key", true, unique, 0, 0, true, false},
      {"unique middle key", true, unique, 2, 0, true, false},
      {"unique last key", true, unique, 3, 0, false, false},
      {"one-row first key", false, plain, 0, 0, true, true},
      {"one-row middle key", false, plain, 1, 0, true, true},
      {"one-row last key", false, plain, 3, 0, true, false},
      {"first row of two", false, plain, 2, 0, false, true},
      {"second row of two", false, plain, 2, 1, false, true},
      {"first row of a last key with two", false, lastWithTwo, 1, 0, false, true},
      {"last row of a last key with two", false, lastWithTwo, 1, 1, false, false},
  };
  TKDBIndex* primaryKey = PrimaryKey();
  TKDBIndex* byNum = ByNum();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Use(test.unique ? primaryKey : byNum);
    auto page = NewPage(IndexPageLeaf);
    for (const auto& entry : test.entries) Put(*page, entry[0], entry[1], entry[0] * 10 + entry[1]);
    TKDBMemoryStream& stream = page->ReadBufferStream();
    uint8_t* memory = stream.ReadMemory();
    int32_t total = page->ReadTotalPageSize();
    std::memset(memory + total, 0xEE, static_cast<size_t>(stream.ReadSize() - total));
    std::vector<uint8_t> expected(memory, memory + stream.ReadSize());
    auto key = KeyOn(*page);
    key->MoveTo(test.keyIndex);
    key->MoveToRow(test.rowIndex);
    const int32_t keyOffset = key->ReadPageOffset(), rowOffset = key->ReadRowIDPageOffset();
    // What DeleteSpace leaves: Count bytes at Offset close up inside the used bytes, the freed
    // end zero-filled; the used end moves down.
    auto close = [&](int32_t Offset, int32_t Count) {
      expected.erase(expected.begin() + Offset, expected.begin() + Offset + Count);
      expected.insert(expected.begin() + (total - Count), static_cast<size_t>(Count), uint8_t{0});
      total -= Count;
    };
    // A key that keeps rows counts one fewer (its Word row count, little-endian).
    if (!test.unique && !test.closesKey) --expected[static_cast<size_t>(keyOffset + page->ReadKeyStreamSize() - 2)];
    if (test.closesKey) close(keyOffset, page->ReadKeyStreamSize());
    // The row entry sits a key entry lower once the key entry closed.
    if (test.closesRow) close(rowOffset - (test.closesKey ? page->ReadKeyStreamSize() : 0), 8);
    page->DeleteKey(*key);
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + stream.ReadSize()), expected);
  }
}

// A page saved once (its bytes past the entries zeroed then) and changed again is saved with
// every byte past its entries zero, whether the change closed up what it freed (inserts, deletes
// inside the page) or left old entries' bytes behind (deletes of the last entry, split, merge,
// a page type with a shorter header, a copy of a smaller page, bytes loaded as they lay on disk).
TEST_F(IndexPageOps, ChangedPagesSaveWithZeroesPastTheirEntries) {
  struct Case {
    const char* what;
    bool unique;
    std::function<void(TKDBIndexPage&)> change;
  };
  // Deletes the entry at (KeyIndex, RowIndex).
  auto remove = [this](int32_t KeyIndex, int32_t RowIndex) {
    return [this, KeyIndex, RowIndex](TKDBIndexPage& Page) {
      auto key = KeyOn(Page);
      key->MoveTo(KeyIndex);
      key->MoveToRow(RowIndex);
      Page.DeleteKey(*key);
    };
  };
  // Non-unique entries (key value, RowID): keys 10, 20, 30 (two rows), 40; unique: keys 10 to 40.
  const Case cases[] = {
      {"insert in the middle", false, [this](TKDBIndexPage& Page) { Put(Page, 25, 9, 99); }},
      {"unique insert at the end", true, [this](TKDBIndexPage& Page) { Put(Page, 50, 0, 99); }},
      {"unique delete of the first key", true, remove(0, 0)},
      {"unique delete of the last key", true, remove(3, 0)},
      {"delete of a row of two", false, remove(2, 0)},
      {"delete of a one-row middle key", false, remove(1, 0)},
      {"delete of the one-row last key", false, remove(3, 0)},
      {"delete of the last row of the last key", false,
       [this, remove](TKDBIndexPage& Page) {
         Put(Page, 40, 6, 46);
         remove(3, 1)(Page);
       }},
      {"split", false,
       [this](TKDBIndexPage& Page) {
         auto right = NewPage(IndexPageLeaf);
         Page.Split(*right);
       }},
      {"merged into the prior page", false,
       [this](TKDBIndexPage& Page) {
         auto prior = NewPage(IndexPageLeaf);
         Page.Merge(*prior, 0);
       }},
      {"leaf turned internal", true, [](TKDBIndexPage& Page) { Page.WritePageType(IndexPageInternal); }},
      {"copy of a smaller page", false,
       [this](TKDBIndexPage& Page) {
         auto smaller = NewPage(IndexPageLeaf);
         Put(*smaller, 10, 1, 11);
         Page.Assign(*smaller);
       }},
      {"loaded from bytes with a stale tail", false,
       [](TKDBIndexPage& Page) {
         TKDBMemoryStream& stream = Page.ReadBufferStream();
         std::fill(stream.ReadMemory() + Page.ReadTotalPageSize(), stream.ReadMemory() + stream.ReadSize(),
                   uint8_t{0xEE});
         stream.WritePosition(0);
         Page.Load(stream);
       }},
  };
  TKDBIndex* primaryKey = PrimaryKey();
  TKDBIndex* byNum = ByNum();
  const int32_t entries[][2] = {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {40, 5}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Use(test.unique ? primaryKey : byNum);
    auto page = NewPage(IndexPageLeaf);
    for (const auto& entry : entries)
      if (!test.unique || entry[1] != 4)
        Put(*page, entry[0], test.unique ? 0 : entry[1], entry[0] + entry[1]);
    TKDBMemoryStream& stream = page->ReadBufferStream();
    stream.WritePosition(0);
    page->Save(stream);
    test.change(*page);
    stream.WritePosition(0);
    page->Save(stream);
    const uint8_t* memory = stream.ReadMemory();
    const uint8_t* stale = std::find_if(memory + page->ReadTotalPageSize(), memory + stream.ReadSize(),
                                        [](uint8_t Byte) { return Byte != 0; });
    EXPECT_EQ(stale - memory, stream.ReadSize())
        << "a byte past the " << page->ReadTotalPageSize() << " bytes of entries is not zero";
  }
}

TEST_F(IndexPageOps, DeletesKeepOrDropTheKeyEntry) {
  ByNum();
  auto page = NewPage();
  for (int32_t rowID : {1, 2, 3}) Put(*page, 4, rowID, rowID);
  Put(*page, 9, 7, 70);
  auto key = KeyOn(*page);
  key->Last();
  page->DeleteKey(*key);  // the only row of the last key
  EXPECT_EQ(page->ReadKeyCount(), 1);
  key->MoveTo(0);
  key->MoveToRow(1);
  page->DeleteKey(*key);
  EXPECT_EQ(Entries(*page), (std::vector<Entry>{{4, 1, 1}, {4, 3, 3}}));
  EXPECT_EQ(page->ReadTotalPageSize(), 11 + 7 + 2 * 8);
  EXPECT_EQ(File.ExternalKeys, 2);
  Put(*page, 2, 5, 50);
  key->MoveTo(0);
  page->DeleteKey(*key);  // a key with one row before others
  EXPECT_EQ(Entries(*page), (std::vector<Entry>{{4, 1, 1}, {4, 3, 3}}));
  EXPECT_EQ(page->ReadKeyRowCounts(1), 2);
}

// A separator written over in place: where the new entry falls between the old one's
// neighbours (and, non-unique, starts a key of its own in the place of a one-row key), the page
// ends byte for byte, first-row table, statistics and cursor as a delete and an insert leave
// it, stale bytes past the entries included; anywhere else nothing changes and the two steps
// remain the caller's. Entries as (key value, RowID); an internal page, whose entries count.
TEST_F(IndexPageOps, ReplacingAnEntryInPlaceLeavesWhatADeleteAndAnInsertLeave) {
  struct Case {
    const char* what;
    bool unique;
    std::vector<std::vector<int32_t>> entries;
    int32_t keyIndex, rowIndex;  // the entry replaced
    int32_t value, rowID;        // the new entry
    bool inPlace;
  };
  const Case cases[] = {
      {"non-unique first key, lower", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 0, 0, 5, 9, true},
      {"non-unique first key, higher", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 0, 0, 15, 9, true},
      {"non-unique middle key", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 1, 0, 25, 1, true},
      {"non-unique last key", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 3, 0, 60, 2, true},
      {"non-unique only key", false, {{10, 1}}, 0, 0, 70, 3, true},
      {"joins the next key", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 1, 0, 30, 9, false},
      {"joins the key before", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 1, 0, 10, 0, false},
      {"past the next key", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 1, 0, 45, 9, false},
      {"before the key before", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 3, 0, 15, 9, false},
      {"first row of a key with two", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 2, 0, 31, 9, false},
      {"second row of a key with two", false, {{10, 1}, {20, 2}, {30, 3}, {30, 4}, {50, 6}}, 2, 1, 31, 9, false},
      {"unique first key", true, {{10, 0}, {20, 0}, {30, 0}, {40, 0}}, 0, 0, 5, 0, true},
      {"unique middle key", true, {{10, 0}, {20, 0}, {30, 0}, {40, 0}}, 2, 0, 35, 0, true},
      {"unique last key", true, {{10, 0}, {20, 0}, {30, 0}, {40, 0}}, 3, 0, 99, 0, true},
      {"unique duplicate of the next", true, {{10, 0}, {20, 0}, {30, 0}, {40, 0}}, 1, 0, 30, 0, false},
      {"unique past the next", true, {{10, 0}, {20, 0}, {30, 0}, {40, 0}}, 1, 0, 35, 0, false},
      {"unique before the one before", true, {{10, 0}, {20, 0}, {30, 0}, {40, 0}}, 2, 0, 5, 0, false},
  };
  TKDBIndex* primaryKey = PrimaryKey();
  TKDBIndex* byNum = ByNum();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Use(test.unique ? primaryKey : byNum);
    // Twins: one replaced in place, one by a delete and an insert. A key deleted first leaves
    // stale bytes past the entries, which both must keep as they are.
    auto build = [&] {
      auto page = NewPage(IndexPageInternal);
      Put(*page, 1000, 1, 1);
      for (const auto& entry : test.entries) Put(*page, entry[0], entry[1], entry[0] * 10 + entry[1]);
      auto key = KeyOn(*page);
      key->Last();
      page->DeleteKey(*key);
      return page;
    };
    auto twin = build(), page = build();
    const int32_t internalKeys = File.InternalKeys;
    auto whole = [&](TKDBIndexPage& Page) {
      uint8_t* memory = Page.ReadBufferStream().ReadMemory();
      return std::vector<uint8_t>(memory, memory + Page.ReadBufferStream().ReadSize());
    };
    const std::vector<uint8_t> before = whole(*page);
    auto key = KeyOn(*page), twinKey = KeyOn(*twin);
    for (TKDBIndexKey* cursor : {key.get(), twinKey.get()}) {
      cursor->MoveTo(test.keyIndex);
      cursor->MoveToRow(test.rowIndex);
    }
    page->WriteModified(false);
    ASSERT_EQ(page->ReplaceKey(*key, *Ints({test.value}, test.rowID), 777), test.inPlace);
    if (!test.inPlace) {
      EXPECT_EQ(whole(*page), before);
      EXPECT_FALSE(page->ReadModified());
      EXPECT_EQ(key->ReadKeyIndex(), test.keyIndex);
      EXPECT_EQ(key->ReadRowIndex(), test.rowIndex);
      EXPECT_EQ(File.InternalKeys, internalKeys);
      continue;
    }
    EXPECT_TRUE(page->ReadModified());
    EXPECT_EQ(File.InternalKeys, internalKeys);
    twin->DeleteKey(*twinKey);
    twin->InsertKey(*Ints({test.value}, test.rowID), 777, *twinKey);
    EXPECT_EQ(File.InternalKeys, internalKeys);
    EXPECT_EQ(whole(*page), whole(*twin));
    EXPECT_EQ(Entries(*page), Entries(*twin));
    EXPECT_EQ(page->ReadTotalPageSize(), twin->ReadTotalPageSize());
    EXPECT_EQ(page->ReadRowCount(), twin->ReadRowCount());
    for (int32_t keyIndex = 0; keyIndex <= page->ReadKeyCount(); ++keyIndex)
      EXPECT_EQ(page->ReadKeyRowCounts(keyIndex), twin->ReadKeyRowCounts(keyIndex)) << "key " << keyIndex;
    EXPECT_EQ(key->ReadKeyIndex(), twinKey->ReadKeyIndex());
    EXPECT_EQ(key->ReadRowIndex(), twinKey->ReadRowIndex());
    EXPECT_EQ(key->ReadNumber(), 777);
  }

  // A shorter text over a longer one: the slot's bytes past the new value are cleared as the
  // insert clears the room it opens.
  TKDBIndex* byCode = Use(Table->AddIndex(u"ByCode", IndexTypeIndex, {u"Code"}));
  auto text = [&](const char16_t* Value, int32_t RowID) {
    auto values = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetAnsi, byCode);
    values->ReadItems(0)->WriteAsString(Value);
    values->WriteRowID(RowID);
    return values;
  };
  auto build = [&] {
    auto page = NewPage(IndexPageInternal);
    int32_t rowID = 0;
    for (const char16_t* value : {u"a", u"abcdefgh", u"c"}) {
      auto key = KeyOn(*page);
      ++rowID;
      page->InsertKey(*text(value, rowID), rowID, *key);
    }
    auto key = KeyOn(*page);
    key->MoveTo(1);
    return std::make_pair(std::move(page), std::move(key));
  };
  auto [page, key] = build();
  auto [twin, twinKey] = build();
  ASSERT_TRUE(page->ReplaceKey(*key, *text(u"b", 9), 90));
  twin->DeleteKey(*twinKey);
  twin->InsertKey(*text(u"b", 9), 90, *twinKey);
  EXPECT_EQ(PageBytes(*page), PageBytes(*twin));
}

TEST_F(IndexPageOps, SplitDividesAKeysRowsAndMergeJoinsThem) {
  ByNum();
  File.PageSize = 144;  // four keys with 13 rows take 11 + 4 x 7 + 13 x 8 = 143 bytes
  auto page = NewPage(IndexPageLeaf);
  Put(*page, 1, 1, 1);
  for (int32_t rowID = 1; rowID <= 10; ++rowID) Put(*page, 5, rowID, 100 + rowID);
  Put(*page, 8, 1, 8);
  Put(*page, 9, 1, 9);
  ASSERT_FALSE(page->ReadOverflowed());
  Put(*page, 9, 2, 10);
  ASSERT_TRUE(page->ReadOverflowed());
  std::vector<Entry> before = Entries(*page);

  auto right = NewPage(IndexPageLeaf);
  page->Split(*right);
  EXPECT_FALSE(page->ReadOverflowed());
  EXPECT_EQ(page->ReadKeyCount(), 2);
  EXPECT_EQ(right->ReadKeyCount(), 3);
  auto last = KeyOn(*page);
  last->Last();
  auto first = KeyOn(*right);
  EXPECT_EQ(last->ReadItems(0)->ReadAsInteger(), 5);
  EXPECT_EQ(first->ReadItems(0)->ReadAsInteger(), 5);
  EXPECT_EQ(last->ReadRowCount() + first->ReadRowCount(), 10);
  std::vector<Entry> joined = Entries(*page);
  for (const Entry& entry : Entries(*right)) joined.push_back(entry);
  EXPECT_EQ(joined, before);

  // Merging back: the shared key's row count moves to the left page first.
  last->WriteRowCount(static_cast<uint16_t>(last->ReadRowCount() + first->ReadRowCount()));
  right->Merge(*page, 1);
  EXPECT_EQ(right->ReadKeyCount(), 0);
  EXPECT_EQ(Entries(*page), before);
}

TEST_F(IndexPageOps, UniquePagesSplitByKeysAndRefuseDuplicates) {
  PrimaryKey();
  auto page = NewPage(IndexPageLeaf);
  for (int32_t value : {5, 1, 3, 2, 4}) Put(*page, value, 0, value * 10);
  EXPECT_EQ(page->ReadTotalPageSize(), 11 + 5 * 9);
  auto right = NewPage(IndexPageLeaf);
  page->Split(*right);
  EXPECT_EQ(Entries(*page), (std::vector<Entry>{{1, 0, 10}, {2, 0, 20}, {3, 0, 30}}));
  EXPECT_EQ(Entries(*right), (std::vector<Entry>{{4, 0, 40}, {5, 0, 50}}));
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Put(*page, 2, 0, 99); }, &message), 601);
  EXPECT_EQ(message, u"The table Scores is corrupt (The index PK contains duplicate keys)");
  right->Merge(*page, 0);
  EXPECT_EQ(Entries(*page).size(), 5u);
}

TEST_F(IndexPageOps, RepeatedRowsAreDuplicatesExceptInTextIndexes) {
  ByNum();
  auto page = NewPage();
  Put(*page, 4, 1, 10);
  EXPECT_EQ(ErrorCodeOf([&] { Put(*page, 4, 1, 10); }), 601);
  EXPECT_EQ(ErrorCodeOf([&] { Put(*page, 4, 1, 11); }), 601) << "same RowID, other number";

  TKDBIndex* text = Use(Table->AddIndex(u"Words", IndexTypeText, {u"Body"}));
  text->WriteTextWordLength(8);
  auto words = NewPage();
  for (int32_t repeat = 0; repeat < 2; ++repeat) {
    auto values = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetAnsi, text);
    values->ReadItems(0)->WriteAsString(u"goal");
    values->WriteRowID(3);
    auto key = KeyOn(*words);
    words->InsertKey(*values, 3, *key);
  }
  EXPECT_EQ(words->ReadRowCount(), 1);
}

TEST_F(IndexPageOps, PositionsReadAheadAndCopiesOfOverflowedPages) {
  ByNum();
  File.PageSize = 64;
  auto page = NewPage();
  const int32_t numbers[] = {5, 6, 7, 9, 10};
  int32_t rowID = 1;
  for (int32_t number : numbers) Put(*page, rowID % 2, rowID, number), ++rowID;
  ASSERT_TRUE(page->ReadOverflowed()) << "11 + 2 x 7 + 5 x 8 bytes";
  // Keys 0 (RowIDs 2, 4) and 1 (RowIDs 1, 3, 5): numbers 6, 9 | 5, 7, 10.
  auto key = KeyOn(*page);
  key->MoveTo(1);
  key->MoveToRow(1);
  EXPECT_EQ(page->EntryPosition(*key), 3);
  int32_t keyIndex = -1, rowInKey = -1;
  page->LocateRow(3, keyIndex, rowInKey);
  EXPECT_EQ(keyIndex, 1);
  EXPECT_EQ(rowInKey, 1);
  page->LocateRow(2, keyIndex, rowInKey);
  EXPECT_EQ(keyIndex, 1);
  EXPECT_EQ(rowInKey, 0);

  key->MoveTo(0);
  EXPECT_EQ(page->GetReadAhead(*key, 1, 10), 1) << "6 then 9";
  key->MoveTo(1);
  EXPECT_EQ(page->GetReadAhead(*key, 1, 10), 1) << "5 then 7";
  Put(*page, 1, 7, 11);  // key 1: numbers 5, 7, 10, 11
  key->MoveTo(1);
  key->MoveToRow(2);
  EXPECT_EQ(page->GetReadAhead(*key, 1, 10), 2) << "10, 11, then the page ends";
  EXPECT_EQ(key->ReadNumber(), 11);
  EXPECT_EQ(page->GetReadAhead(*key, 2, 10), 2) << "11, 10, then 7";
  key->MoveToRow(2);
  EXPECT_EQ(page->GetReadAhead(*key, 1, 1), 1);

  auto copy = NewPage();
  copy->Assign(*page);
  EXPECT_TRUE(copy->Compare(*page));
  EXPECT_EQ(Entries(*copy), Entries(*page)) << "the copy keeps the entries past the page size";
}

TEST_F(IndexPageOps, NumbersAtPositionsStopAtTheEntriesAndTheBytes) {
  // Both formats, four entries with Numbers 10..40 in position order: none before the first or
  // past the last, and none for an entry whose Number runs past the page's bytes.
  for (bool unique : {true, false}) {
    unique ? PrimaryKey() : ByNum();
    auto page = NewPage(IndexPageLeaf);
    for (int32_t row = 1; row <= 4; ++row) Put(*page, unique ? row : (row + 1) / 2, row, row * 10);
    const std::string what = unique ? "unique" : "rows under keys";
    ASSERT_EQ(page->ReadRowCount(), 4) << what;
    const std::vector<int32_t> all = {0, 10, 20, 30, 40, 0};
    const std::vector<int32_t> cut = {0, 10, 20, 30, 0, 0};
    for (int64_t size : {int64_t{page->ReadTotalPageSize()}, int64_t{page->ReadTotalPageSize() - 1}}) {
      page->ReadBufferStream().WriteSize(size);
      const std::vector<int32_t>& expected = size == page->ReadTotalPageSize() ? all : cut;
      const TKDBIndexPage::TKDBEntryNumbers numbers = page->EntryNumbers();
      for (int32_t position = -1; position <= 4; ++position) {
        EXPECT_EQ(page->NumberAtPosition(position), expected[static_cast<size_t>(position + 1)])
            << what << ", " << size << " bytes, position " << position;
        EXPECT_EQ(numbers.At(position), page->NumberAtPosition(position)) << what << ", position " << position;
      }
    }
  }
}

TEST_F(IndexPageOps, AnIntegerPlaceForInsertIsWhereTheKeySearchPutsIt) {
  // Keys 10..40: values between, on and past them, from each lower bound a run in key order
  // could know; the place is the key search's, and an equal key is told apart from a gap.
  ByNum();
  auto page = NewPage(IndexPageLeaf);
  for (int32_t value : {10, 20, 30, 40}) Put(*page, value, value, value);
  TKDBIndexPage::TKDBIntegerStep step;
  step.Exact = true;
  {
    auto key = KeyOn(*page);
    int64_t searched = 0;
    page->SearchKeyForInsert(*Ints({10}), *key);
    ASSERT_TRUE(key->ReadDirectInteger(step.SlotOffset, step.Width, searched, step.Descending));
    step.KeySize = key->ReadKeySize();
  }
  struct TCase {
    int32_t Value;
    int32_t Low;
  };
  for (const TCase& test : {TCase{5, 0}, TCase{15, 0}, TCase{15, 1}, TCase{25, 1}, TCase{25, 2}, TCase{30, 0},
                            TCase{30, 2}, TCase{45, 0}, TCase{45, 3}, TCase{45, 4}}) {
    SCOPED_TRACE(std::to_string(test.Value) + " from " + std::to_string(test.Low));
    auto byKey = KeyOn(*page);
    const int32_t expected = page->SearchKeyForInsert(*Ints({test.Value}, 99), *byKey);
    auto byInteger = KeyOn(*page);
    step.Number = test.Value;
    const int32_t result = page->IntegerPlaceForInsert(step, test.Low, *byInteger);
    EXPECT_EQ(byInteger->ReadKeyIndex(), byKey->ReadKeyIndex());
    EXPECT_EQ(result == 0, expected == 0);
  }
  // The last key's bytes past the page's end: nothing read there, the key search reports it.
  page->ReadBufferStream().WriteSize(page->ReadHeaderSize() + 3 * page->ReadKeyStreamSize() + step.KeySize -
                                     1);
  auto key = KeyOn(*page);
  step.Number = 25;
  EXPECT_EQ(page->IntegerPlaceForInsert(step, 0, *key), TKDBIndexPage::NoIntegerPlace);
}

// The searches of one integer by the page's bytes read nothing outside the page: on an empty
// page, and where the last key's bytes run past the page's end, the key's search and comparison
// take over and report the page as they always did; what lies inside is read as ever.
TEST_F(IndexPageOps, IntegerSearchesReadNothingOutsideThePage) {
  ByNum();
  auto page = NewPage(IndexPageLeaf);
  TKDBIndexPage::TKDBIntegerStep step;
  auto below = Ints({25});
  auto between = Ints({35});
  {
    auto reader = KeyOn(*page);
    ASSERT_TRUE(reader->ReadSearchInteger(*below, step.SlotOffset, step.Width, step.Number, step.Descending));
    step.KeySize = reader->ReadKeySize();
  }
  auto key = KeyOn(*page);
  EXPECT_EQ(ErrorCodeOf([&] { page->IntegerSearch(step, *below, *key); }), 601) << "an empty page";
  for (int32_t value : {10, 20, 30, 40}) Put(*page, value, value, value);
  page->ReadBufferStream().WriteSize(page->ReadHeaderSize() + 3 * page->ReadKeyStreamSize() + step.KeySize -
                                     1);
  EXPECT_EQ(page->IntegerSearch(step, *below, *key), 1);
  EXPECT_EQ(key->ReadKeyIndex(), 2) << "on 30, the first key above";
  EXPECT_EQ(page->IntegerKeyOrder(step, *below, *key), 1);
  key->MoveTo(3);
  EXPECT_EQ(ErrorCodeOf([&] { page->IntegerKeyOrder(step, *below, *key); }), 601) << "the last key";
  step.Number = 35;
  EXPECT_EQ(ErrorCodeOf([&] { page->IntegerSearch(step, *between, *key); }), 601)
      << "a search reaching the last key";
}

TEST_F(IndexPageOps, LoadRefusesHeadersThatClaimMoreThanThePage) {
  ByNum();
  auto page = NewPage();
  for (int32_t value : {1, 2}) Put(*page, value, value, value);
  page->ReadBufferStream().WritePosition(0);
  page->Save(page->ReadBufferStream());
  std::vector<uint8_t> good(page->ReadBufferStream().ReadMemory(),
                            page->ReadBufferStream().ReadMemory() + File.PageSize);
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"PageType", 4, {9}},
      {"KeyCount", 9, {0xFF, 0x7F}},
      {"RowCount", 11 + 5, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    auto loaded = NewPage();
    std::vector<uint8_t> bytes = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<ptrdiff_t>(c.offset));
    std::memcpy(loaded->ReadBufferStream().ReadMemory(), bytes.data(), bytes.size());
    loaded->ReadBufferStream().WritePosition(0);
    EXPECT_EQ(ErrorCodeOf([&] { loaded->Load(loaded->ReadBufferStream()); }), 601) << c.what;
  }
  auto loaded = NewPage();
  std::memcpy(loaded->ReadBufferStream().ReadMemory(), good.data(), good.size());
  loaded->ReadBufferStream().WritePosition(0);
  loaded->Load(loaded->ReadBufferStream());
  EXPECT_TRUE(loaded->Compare(*page));
  EXPECT_EQ(Entries(*loaded), Entries(*page));
}

}  // namespace
}  // namespace kdb::testing
