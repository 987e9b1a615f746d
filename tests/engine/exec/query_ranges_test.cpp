// Conditions on indexed columns as key ranges: a range of 100 keys in a table of 100,000 rows
// reads about 100 keys and no row twice, a stored result looks only at the rows its filters keep,
// and random conditions (ranges, IN lists, LIKE, NULL
// tests under AND, OR and NOT, over ascending, descending, composite and collated indexes) give
// the rows a table without indexes gives for the same data; so do sparse ranges of a live
// result, read in primary-key order both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/exec/kdbexec_filternav.h"
#include "engine/exec/kdbexec_walkwork.h"
#include "tests/engine/exec/query_helpers.h"

namespace kdb::testing {
namespace {

// Keys visited and rows read by the filters, and keys the cursors looked at while moving, while
// Work runs.
struct TFilterWork {
  int64_t Keys = 0;
  int64_t Rows = 0;
  int64_t CursorKeys = 0;
};
template <typename TWork>
TFilterWork MeasureFilterWork(TWork Work) {
  TKDBWalkWork counted;
  {
    TKDBWalkWorkCount count(counted);
    Work();
  }
  return {counted.FilterKeys, counted.FilterRows, counted.CursorKeys};
}

class KeyRanges : public QueryTest {
 protected:
  // Runs Statement once with its parameters set to Values; the rows it returned.
  std::vector<std::string> RunWith(TKDBLocalStatementManager& Statement,
                                   std::initializer_list<int32_t> Values) {
    int32_t index = 0;
    for (int32_t value : Values) Statement.ReadParamValues()->ReadItems(index++)->WriteAsInteger(value);
    std::unique_ptr<TKDBCursor> cursor(Statement.Execute());
    return cursor != nullptr ? Rows(*cursor) : std::vector<std::string>{};
  }
  // Table Big (ID key, Num indexed, Score) of Rows rows, IDs 0 .. Rows - 1 in the file's order and
  // Num a permutation of them scattered over that order (ID x 7919 mod Rows), Score ID mod 10.
  void FillBig(int32_t Rows) {
    Tables([](TableBuilder& Build) {
      Build.Table(u"Big");
      Build.Column(u"ID", DataTypeInteger);
      Build.Column(u"Num", DataTypeInteger);
      Build.Column(u"Score", DataTypeInteger);
      Build.Key(u"PK_Big", ConstraintTypePrimaryKey, {u"ID"});
      Build.Index(u"ByNum", IndexTypeIndex, {u"Num"});
    });
    Database->StartTransaction(TKDBStringsArray{}, -1);
    {
      std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), u"Big", false, false));
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      for (int32_t id = 0; id < Rows; ++id) {
        cursor->InitializeRow(*row);
        row->ReadValues().GetValue(1)->WriteAsInteger(id);
        row->ReadValues().GetValue(2)->WriteAsInteger(static_cast<int32_t>(int64_t{id} * 7919 % Rows));
        row->ReadValues().GetValue(3)->WriteAsInteger(id % 10);
        ASSERT_TRUE(cursor->Insert(*row));
      }
    }
    Database->Commit(false, false);
  }
  // TableRows rows in Indexed and in Plain: IDs 1 .. TableRows scattered over the row order (so
  // that primary-key order is not the rows' order), A a permutation of 0 .. TableRows - 1 with
  // NULLs, B from -250 to 249 with NULLs, G from 0 to 9, Name "n" and four digits.
  void FillSparsePair(int32_t TableRows) {
    FillPair(TableRows, [TableRows](TKDBRowValues& Values, int32_t Made) {
      Values.GetValue(1)->WriteAsInteger(Made * 7919 % TableRows + 1);
      if (Made % 101 == 0)
        Values.GetValue(2)->WriteNull(true);
      else
        Values.GetValue(2)->WriteAsInteger(Made * 4001 % TableRows);
      if (Made % 89 == 0)
        Values.GetValue(3)->WriteNull(true);
      else
        Values.GetValue(3)->WriteAsInteger(Made * 31 % 500 - 250);
      Values.GetValue(4)->WriteAsInteger(Made % 10);
      char text[16];
      std::snprintf(text, sizeof text, "n%04d", Made * 13 % TableRows);
      Values.GetValue(5)->WriteAsString(FromUtf8(text));
    });
  }
  // Count rows whose IDs 1 .. Count are scattered over the file, A the row's place in it.
  void FillScattered(int32_t Count) {
    FillPair(Count, [Count](TKDBRowValues& Values, int32_t Made) {
      Values.GetValue(1)->WriteAsInteger(Made * 7919 % Count + 1);
      Values.GetValue(2)->WriteAsInteger(Made);
      Values.GetValue(3)->WriteAsInteger(Made % 7);
      Values.GetValue(4)->WriteAsInteger(Made % 10);
      Values.GetValue(5)->WriteAsString(u"n");
    });
  }
  // Runs Sql in Session's database on Indexed and on Plain ("T" stands for the table's name).
  static void ChangeBoth(TKDBLocalDatabaseManager& Session, const std::string& Sql) {
    for (const char* table : {"Indexed", "Plain"}) {
      std::string text = Sql;
      for (size_t at = text.find(" T "); at != std::string::npos; at = text.find(" T ", at + 1))
        text.replace(at, 3, std::string(" ") + table + " ");
      TKDBStatementManager* statement = Session.PrepareStatement(FromUtf8(text));
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
      Session.FreeStatementManager(statement);
    }
  }
  // Count rows in Indexed and in Plain, in one transaction; Fill gives row Made (from 0) its values.
  void FillPair(int32_t Count, const std::function<void(TKDBRowValues& Values, int32_t Made)>& Fill) {
    Database->StartTransaction(TKDBStringsArray{}, -1);
    for (const char16_t* name : {u"Indexed", u"Plain"}) {
      std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), name, false, false));
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      for (int32_t made = 0; made < Count; ++made) {
        cursor->InitializeRow(*row);
        Fill(row->ReadValues(), made);
        ASSERT_TRUE(cursor->Insert(*row));
      }
    }
    Database->Commit(false, false);
  }
};

TEST_F(KeyRanges, ARangeOfAHundredKeysReadsItsKeysNotTheTable) {
  constexpr int32_t TableRows = 100000;
  FillBig(TableRows);

  struct Case {
    const char16_t* Sql;
    int32_t Low, High;
    size_t Rows;
    bool RowsTested;  // a condition no index serves is tested on the range's rows
  } cases[] = {
      {u"SELECT ID FROM Big WHERE Num >= ? AND Num < ?", 50000, 50100, 100, false},
      {u"SELECT ID FROM Big WHERE Num BETWEEN ? AND ?", 99899, 99998, 100, false},
      {u"SELECT ID FROM Big WHERE Num > ? AND Num <= ? AND Num <> 2", 0, 100, 99, true},
      {u"SELECT ID FROM Big WHERE Num >= ? AND Num < ? AND Score = 3", 10, 110, 10, true},
      // Both indexes offer a range: the one estimated to hold fewer rows is walked.
      {u"SELECT ID FROM Big WHERE ID >= 0 AND Num >= ? AND Num < ?", 20000, 20100, 100, true},
  };
  for (const Case& c : cases) {
    TKDBLocalStatementManager* statement = Prepare(c.Sql);
    std::vector<std::string> rows;
    TFilterWork work = MeasureFilterWork([&] { rows = RunWith(*statement, {c.Low, c.High}); });
    Free(statement);
    EXPECT_EQ(rows.size(), c.Rows) << ToUtf8(c.Sql);
    // The range's keys and the one that ends the walk: a walk from an end of the index, or a
    // bitmap per condition, would read tens of thousands.
    EXPECT_LE(work.Keys, 110) << ToUtf8(c.Sql);
    // The range's rows are read once to list their primary keys, the order a live result
    // shows them in (and once more where a condition is tested on them): never the table's.
    EXPECT_LE(work.Rows, c.RowsTested ? 220 : 110) << ToUtf8(c.Sql);
    // The result is read in primary-key order, over rows scattered through that index: each
    // move goes to the next row's key, not over the keys in between.
    EXPECT_LE(work.CursorKeys, 330) << ToUtf8(c.Sql);
  }
}

// A result read as stored (a copy, what a program's query gets by default) is built from the
// rows its source's filters keep, looked at one by one: a lookup by key in a table of 100,000
// rows looks at its row, a range of 100 keys at their 100 rows scattered over the file, a join
// at the rows its driving source's filter keeps; never at every stored row.
TEST_F(KeyRanges, AStoredResultLooksAtTheRowsItsFiltersKeepNotTheTable) {
  constexpr int32_t TableRows = 100000;
  FillBig(TableRows);
  auto num = [](int32_t Id) { return static_cast<int32_t>(int64_t{Id} * 7919 % TableRows); };
  // The IDs whose Num lies in Low .. High - 1, ascending: the rows of the range in file order.
  auto idsOfNums = [&](int32_t Low, int32_t High) {
    std::vector<std::string> rows;
    for (int32_t id = 0; id < TableRows; ++id)
      if (num(id) >= Low && num(id) < High) rows.push_back(std::to_string(id));
    return rows;
  };
  struct Case {
    const char16_t* Sql;
    std::initializer_list<int32_t> Params;
    std::vector<std::string> Rows;  // in file order
    int64_t LookedAt;               // the rows the driving source's filters keep
  } cases[] = {
      {u"SELECT ID, Score FROM Big WHERE ID = ?", {77777}, {"77777|7"}, 1},
      {u"SELECT ID FROM Big WHERE Num >= ? AND Num < ?", {50000, 50100}, idsOfNums(50000, 50100), 100},
      {u"SELECT ID FROM Big WHERE ID >= ?", {TableRows - 3}, {"99997", "99998", "99999"}, 3},
      {u"SELECT b.ID, c.ID, c.Num FROM Big b INNER JOIN Big c ON c.ID = b.Num WHERE b.ID = ?",
       {3},
       {"3|" + std::to_string(num(3)) + "|" + std::to_string(num(num(3)))},
       1},
  };
  for (const Case& c : cases) {
    TKDBLocalStatementManager* statement = Prepare(c.Sql);
    statement->WriteWantLiveResult(false);
    TKDBWalkWork counted;
    std::vector<std::string> rows;
    {
      TKDBWalkWorkCount count(counted);
      rows = RunWith(*statement, c.Params);
    }
    const int64_t lookedAt = counted.StoredRows;
    Free(statement);
    EXPECT_EQ(rows, c.Rows) << ToUtf8(c.Sql);
    // A walk of every stored row number would look at 100,000.
    EXPECT_EQ(lookedAt, c.LookedAt) << ToUtf8(c.Sql);
  }
}

// A range over an index whose keys scatter their rows over the file lists every row of the
// range once, however many of them wait to be set in the range's bitmap together: a thousand
// rows lying one to a word of the bitmap, and a delete through the same range takes exactly them.
TEST_F(KeyRanges, AWideRangeOfScatteredRowsListsEachRowOnce) {
  constexpr int32_t TableRows = 10000;
  FillBig(TableRows);
  for (const int32_t high : {1000, 3000}) {
    std::vector<int32_t> expected;
    for (int32_t id = 0; id < TableRows; ++id)
      if (id * 7919 % TableRows < high) expected.push_back(id);
    TKDBLocalStatementManager* statement = Prepare(u"SELECT ID FROM Big WHERE Num < ?");
    std::vector<std::string> rows;
    TFilterWork work = MeasureFilterWork([&] { rows = RunWith(*statement, {high}); });
    Free(statement);
    // Walked on the index, not scanned.
    EXPECT_LE(work.Keys, high + 10) << high;
    std::vector<int32_t> found;
    for (const std::string& row : rows) found.push_back(std::stoi(row));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << high;
  }
  TKDBLocalStatementManager* remove = Prepare(u"DELETE FROM Big WHERE Num < 1000");
  std::unique_ptr<TKDBCursor>(remove->Execute()).reset();
  EXPECT_EQ(remove->ReadAffectedRowCount(), 1000);
  Free(remove);
  TKDBLocalStatementManager* left = Prepare(u"SELECT COUNT(*), MIN(Num) FROM Big");
  std::unique_ptr<TKDBCursor> cursor(left->Execute());
  EXPECT_EQ(Rows(*cursor), std::vector<std::string>{"9000|1000"});
  cursor.reset();
  Free(left);
}

// ---- Against a table without indexes ---------------------------------------------------------

// The same rows in Indexed (ascending, descending, composite and collated indexes; pages of
// IndexPageSize bytes, 0 the default) and in Plain (no index at all: every condition is tested
// row by row).
void BuildPairPaged(TableBuilder& Build, int32_t IndexPageSize) {
  for (KStringView name : {u"Indexed", u"Plain"}) {
    const bool indexed = name == KStringView(u"Indexed");
    TKDBBaseTable* table = Build.Table(name);
    if (indexed && IndexPageSize > 0) table->WriteIndexPageSize(IndexPageSize);
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"A", DataTypeInteger);
    Build.Column(u"B", DataTypeInteger);
    Build.Column(u"G", DataTypeInteger);
    Build.Column(u"Name", DataTypeCharacter, 12, SubTypeVarying);
    Build.Column(u"W", DataTypeCharacter, 12, SubTypeVarying)->WriteCollation(1033);
    if (!indexed) continue;
    Build.Key(u"PK_Indexed", ConstraintTypePrimaryKey, {u"ID"});
    Build.Index(u"ByA", IndexTypeIndex, {u"A"});
    Build.Index(u"ByBDesc", IndexTypeIndex, {u"-B"});
    Build.Index(u"ByGA", IndexTypeIndex, {u"G", u"A"});
    Build.Index(u"ByName", IndexTypeIndex, {u"Name"});
    Build.Index(u"ByW", IndexTypeIndex, {u"W"});
  }
}
void BuildPair(TableBuilder& Build) {
  BuildPairPaged(Build, 0);
}

// No value ends in a blank: values that differ only there share one index key, and LIKE tells
// them apart where a key cannot.
const char* const kNames[] = {"al", "alan", "alb", "Al",  "b",    "bo",  "bob", "bobby",
                              "ca", "",     "a%b", "a_b", "ab!c", "zed", "AL",  "bo b"};
const char* const kPatterns[] = {"al%",  "a%", "b%", "bob", "bob%", "%b",   "a_b",  "a!%b",
                                 "a!_%", "%",  "",   "al",  "a%c",  "b_b%", "bo %", "bob "};

// A random condition of a small grammar; Depth bounds the nesting.
class ConditionMaker {
 public:
  explicit ConditionMaker(uint32_t Seed) : FRandom(Seed) {}

  std::string Condition(int32_t Depth) {
    const uint32_t kind = Depth > 0 ? Pick(10) : 0;
    if (kind < 5) return Atom();
    if (kind < 8) {
      // AND chains of two to four conditions, mostly on few columns: the ranges' case.
      std::string text = Atom();
      for (uint32_t more = 1 + Pick(3); more > 0; --more)
        text += " AND " + (Pick(4) == 0 ? Condition(Depth - 1) : Atom());
      return text;
    }
    if (kind < 9) return "(" + Condition(Depth - 1) + ") OR (" + Condition(Depth - 1) + ")";
    return "NOT (" + Condition(Depth - 1) + ")";
  }

 private:
  uint32_t Pick(uint32_t Count) { return FRandom() % Count; }
  std::string Int(int32_t Low, int32_t High) {
    if (Pick(25) == 0) return "CAST(NULL AS INTEGER)";
    return std::to_string(Low + static_cast<int32_t>(Pick(static_cast<uint32_t>(High - Low + 1))));
  }
  std::string Text() {
    const char* name = kNames[Pick(std::size(kNames))];
    return "'" + std::string(name) + "'";
  }
  std::string Atom() {
    static const char* const comparisons[] = {"=", "<>", "<", "<=", ">", ">="};
    static const char* const numbers[] = {"ID", "A", "B", "G"};
    switch (Pick(9)) {
      case 0:
      case 1: {
        const std::string column = numbers[Pick(4)];
        return column + " " + comparisons[Pick(6)] + " " + Int(-5, 45);
      }
      case 2: {
        const std::string column = numbers[Pick(4)];
        return column + (Pick(4) == 0 ? " NOT" : "") + " BETWEEN " + Int(-5, 30) + " AND " + Int(0, 45);
      }
      case 3: {
        std::string text = std::string(numbers[Pick(4)]) + (Pick(4) == 0 ? " NOT IN (" : " IN (");
        for (uint32_t item = 0, count = 1 + Pick(4); item < count; ++item)
          text += (item > 0 ? ", " : "") + Int(-2, 12);
        return text + ")";
      }
      case 4:
        return std::string(Pick(2) == 0 ? "Name" : "W") + " " + comparisons[Pick(6)] + " " + Text();
      case 5: {
        const std::string pattern = kPatterns[Pick(std::size(kPatterns))];
        const bool escaped = pattern.find('!') != std::string::npos;
        return std::string(Pick(3) == 0 ? "W" : "Name") + (Pick(4) == 0 ? " NOT LIKE '" : " LIKE '") +
               pattern + "'" + (escaped ? " ESCAPE '!'" : "");
      }
      case 6:
        return std::string(Pick(2) == 0 ? "Name" : "W") + " BETWEEN " + Text() + " AND " + Text();
      case 7:
        return std::string(numbers[Pick(4)]) + (Pick(2) == 0 ? " IS NULL" : " IS NOT NULL");
      default:
        return "G = " + Int(0, 4) + " AND A " + comparisons[Pick(6)] + " " + Int(0, 40);
    }
  }

  std::mt19937 FRandom;
};

TEST_F(KeyRanges, RandomConditionsSelectWhatATableWithoutIndexesSelects) {
  Tables(BuildPair);
  std::mt19937 random(7321);
  auto maybe = [&](int32_t Value) { return random() % 12 == 0 ? Cell::NullCell() : Cell(Value); };
  for (int32_t id = 1; id <= 400; ++id) {
    // Few distinct values, so ranges hold duplicates; every column has NULLs.
    std::vector<Cell> cells{
        Cell(id),
        maybe(static_cast<int32_t>(random() % 40)),
        maybe(static_cast<int32_t>(random() % 50) - 10),
        maybe(static_cast<int32_t>(random() % 5)),
        random() % 10 == 0 ? Cell::NullCell() : Cell(kNames[random() % std::size(kNames)]),
        random() % 10 == 0 ? Cell::NullCell() : Cell(kNames[random() % std::size(kNames)])};
    Insert(u"Indexed", cells);
    Insert(u"Plain", cells);
  }
  ConditionMaker maker(99);
  int32_t failures = 0;
  for (int32_t round = 0; round < 400 && failures < 5; ++round) {
    const std::string condition = maker.Condition(2);
    const std::vector<std::string> expected =
        Query(FromUtf8("SELECT ID FROM Plain WHERE " + condition + " ORDER BY ID"));
    const std::vector<std::string> found =
        Query(FromUtf8("SELECT ID FROM Indexed WHERE " + condition + " ORDER BY ID"));
    if (found != expected) {
      ++failures;
      ADD_FAILURE() << "WHERE " << condition << ": " << found.size() << " rows through the indexes, "
                    << expected.size() << " without";
    }
  }
}

// Bounds on integer key columns of every width, both directions, against bounds of other
// widths, floats between integers, NULL and the types' ends: the walk compares the keys'
// stored numbers with the bounds' integers where it can, and must select what the value
// comparison of a table without indexes selects.
TEST_F(KeyRanges, IntegerBoundsSelectWhatATableWithoutIndexesSelects) {
  Tables([](TableBuilder& Build) {
    for (KStringView name : {u"Indexed", u"Plain"}) {
      Build.Table(name);
      Build.Column(u"ID", DataTypeInteger);
      Build.Column(u"S", DataTypeSmallInt);
      Build.Column(u"I", DataTypeInteger);
      Build.Column(u"L", DataTypeBigInt);
      Build.Column(u"D", DataTypeInteger);
      if (name != KStringView(u"Indexed")) continue;
      Build.Key(u"PK_Indexed", ConstraintTypePrimaryKey, {u"ID"});
      Build.Index(u"ByS", IndexTypeIndex, {u"S"});
      Build.Index(u"ByI", IndexTypeIndex, {u"I"});
      Build.Index(u"ByL", IndexTypeIndex, {u"L"});
      Build.Index(u"ByDDesc", IndexTypeIndex, {u"-D"});
    }
  });
  const char* const smalls[] = {"-32768", "-32767", "-300", "-2",  "-1",    "0",
                                "1",      "2",      "3",    "300", "32766", "32767"};
  const char* const integers[] = {"-2147483648", "-2147483647", "-70000", "-3",         "-2",
                                  "-1",          "0",           "1",      "2",          "3",
                                  "7",           "8",           "70000",  "2147483646", "2147483647"};
  const char* const bigs[] = {
      "-9223372036854775807", "-3000000001",         "-2147483649",        "-1", "0", "1", "2", "2147483648",
      "3000000001",           "9223372036854775806", "9223372036854775807"};
  int32_t id = 0;
  for (int32_t round = 0; round < 3; ++round)
    for (size_t index = 0; index < std::size(integers); ++index, ++id) {
      // Every column holds a NULL now and then, and duplicates across the rounds.
      auto cell = [&](const char* Text) { return (id + round) % 9 == 4 ? Cell::NullCell() : Cell(Text); };
      const std::vector<Cell> cells{Cell(id), cell(smalls[(index + round) % std::size(smalls)]),
                                    cell(integers[index]), cell(bigs[(index * 3 + round) % std::size(bigs)]),
                                    cell(integers[(index + 5 * round) % std::size(integers)])};
      Insert(u"Indexed", cells);
      Insert(u"Plain", cells);
    }
  // Each an AND of bounds on one column (a lone comparison is walked on its own, not as a range).
  const char* const conditions[] = {
      // The types' ends, and bounds of wider types past them.
      "S >= -32768 AND S < 32767", "S <= -32768 AND S < 0", "S > 32766 AND S > 0", "S >= -1 AND S <= 1",
      "S < 40000 AND S > -40000", "S > -40000 AND S < 2", "I >= -2147483648 AND I < 2147483647",
      "I > 2147483646 AND I > 0", "I <= -2147483648 AND I < 0", "I > -3000000000 AND I < 3000000000",
      "I >= 3000000000 AND I > 0", "I < -3000000000 AND I < 0", "I BETWEEN -1 AND 2147483647 AND I <> 5",
      "L >= -9223372036854775807 AND L <= 9223372036854775807", "L > 9223372036854775806 AND L > 0",
      "L BETWEEN -3000000001 AND -1 AND L <> 5", "L >= 2147483648 AND L < 3000000001",
      "L < -2147483648 AND L < 0",
      // Negative numbers and a descending index.
      "I >= -3 AND I < 0", "D >= -3 AND D < 4", "D > 2147483646 AND D > 0", "D <= -2147483648 AND D < 0",
      "D BETWEEN -70000 AND -1 AND D <> 5",
      // Floats between integers: never taken as the integers next to them.
      "I >= 2.5 AND I <= 7.5", "I > -1.5 AND I <= -0.5", "I BETWEEN -2.5 AND 2.5 AND I <> 5",
      "S > 1.5 AND S < 300.5", "L >= 1.5 AND L < 2147483648.5", "D >= -2.5 AND D < 2.5", "I > 2 AND I < 7.5",
      // NULL bounds, NULL keys met by a walk from the NULLs' end, and IN lists.
      "I < 1 AND I < 3", "S <= 0 AND S < 300", "L < 1 AND L <= 2", "D < 1 AND D < 3",
      "I >= CAST(NULL AS INTEGER) AND I < 3", "I < 5 AND I > CAST(NULL AS INTEGER)",
      "I IN (-2147483648, -1, 0, 2147483647) AND I < 5", "L IN (9223372036854775807, -1, 2) AND L > -2",
      "D IN (3, 7, -3) AND D >= 0", "S IN (-32768, 32767, 2) AND S <= 2"};
  for (const char* condition : conditions) {
    const std::string where = std::string(" WHERE ") + condition + " ORDER BY ID";
    const std::vector<std::string> expected = Query(FromUtf8("SELECT ID FROM Plain" + where));
    EXPECT_EQ(Query(FromUtf8("SELECT ID FROM Indexed" + where)), expected) << condition;
  }
}

// ---- Sparse ranges shown in primary-key order -------------------------------------------------

// The visible columns of the cursor's row joined by "|", as CursorRows gives them.
std::string CurrentRow(TKDBCursor& Cursor) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.GetCurrentRow(*row, false);
  std::string text;
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  for (int32_t index = 0; index < columns.ReadCount(); ++index) {
    TKDBValue* value =
        row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
    text +=
        (index > 0 ? "|" : "") + (value->ReadNull() ? std::string("NULL") : ToUtf8(value->ReadAsString()));
  }
  return text;
}

// A plain scan's rows in the order of their leading integer (the primary key of Indexed).
std::vector<std::string> ByLeadingNumber(std::vector<std::string> Rows) {
  std::sort(Rows.begin(), Rows.end(),
            [](const std::string& A, const std::string& B) { return std::stoi(A) < std::stoi(B); });
  return Rows;
}

// A live result whose condition leaves a few rows of a large table lists their primary keys and
// goes from one to the next. The same rows as a plain scan, in primary-key order, for every
// shape of range, read forwards, backwards and across a turn, and again when a prepared range
// runs with other bounds (its listing made anew) - without walking the primary-key index.
TEST_F(KeyRanges, SparseRangesShowAPlainScansRowsInPrimaryKeyOrderBothWays) {
  constexpr int32_t TableRows = 3000;
  Tables(BuildPair);
  FillSparsePair(TableRows);

  // Bounds open and closed, BETWEEN, IN, an equality prefix of a two-column index, a LIKE
  // prefix, a descending index, NULLs, a condition tested on the range's rows, an empty range.
  const char* const conditions[] = {
      "A >= 100 AND A < 120",
      "A > 100 AND A <= 120",
      "A BETWEEN 2000 AND 2015",
      "A IN (5, 2999, 17, 1500, 77, 17)",
      "G = 3 AND A >= 1000 AND A < 1200",
      "Name LIKE 'n012%'",
      "B BETWEEN -250 AND -247",
      "B > 246",
      "A IS NULL",
      "A < 40 AND B > 0",
      "A >= 500 AND A < 500",
  };
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    const std::string where = std::string(" WHERE ") + condition;
    const std::vector<std::string> expected =
        ByLeadingNumber(Query(FromUtf8("SELECT ID, A, B FROM Plain" + where)));
    ASSERT_LE(expected.size(), static_cast<size_t>(TableRows / 100)) << "not a sparse range";
    TKDBLocalStatementManager* statement = Prepare(FromUtf8("SELECT ID, A, B FROM Indexed" + where));
    std::vector<std::string> forwards, backwards;
    TFilterWork work = MeasureFilterWork([&] {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      ASSERT_NE(cursor, nullptr);
      forwards = Rows(*cursor);
      for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backwards.push_back(CurrentRow(*cursor));
      std::reverse(backwards.begin(), backwards.end());
      if (expected.size() >= 3) {
        cursor->First();
        cursor->Next();
        cursor->Next();
        cursor->Prior();
        EXPECT_EQ(CurrentRow(*cursor), expected[1]) << "a step back after two forwards";
        cursor->Next();
        EXPECT_EQ(CurrentRow(*cursor), expected[2]) << "a step forwards after the turn";
      }
    });
    Free(statement);
    EXPECT_EQ(forwards, expected) << "forwards";
    EXPECT_EQ(backwards, expected) << "backwards";
    EXPECT_LT(work.CursorKeys, TableRows / 2) << "the moves walked the primary-key index";
  }

  // One prepared range, run with bounds whose listings grow, shrink and come out empty.
  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, A, B FROM Indexed WHERE A >= ? AND A < ?");
  const std::pair<int32_t, int32_t> bounds[] = {{10, 20}, {2500, 2530}, {700, 703}, {40, 40}, {2990, 3010}};
  for (const auto& [low, high] : bounds) {
    SCOPED_TRACE(std::to_string(low) + " to " + std::to_string(high));
    const std::vector<std::string> expected =
        ByLeadingNumber(Query(FromUtf8("SELECT ID, A, B FROM Plain WHERE A >= " + std::to_string(low) +
                                       " AND A < " + std::to_string(high))));
    EXPECT_EQ(RunWith(*statement, {low, high}), expected);
  }
  Free(statement);
}

// A sparse filter on a cursor ordered by another index lists that index's keys: a descending
// column with negative numbers and NULLs (NULL keys tied, in RowID order), and a two-column key
// whose second column holds NULLs. The rows come in the index's order, as the same cursor shows
// them unfiltered, both ways.
TEST_F(KeyRanges, SparseFiltersListTheActiveIndexsKeysInItsOrder) {
  constexpr int32_t TableRows = 3000;
  Tables(BuildPair);
  FillSparsePair(TableRows);
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"ByBDesc", "B BETWEEN -250 AND -246 OR B > 247"},
      {u"ByBDesc", "B IS NULL"},
      {u"ByBDesc", "A >= 1500 AND A < 1540"},
      {u"ByGA", "A >= 10 AND A < 25 OR A IS NULL"},
  };
  for (const auto& [index, condition] : cases) {
    SCOPED_TRACE(ToUtf8(KString(index)) + ": " + condition);
    std::vector<std::string> matching =
        Query(FromUtf8(std::string("SELECT ID FROM Plain WHERE ") + condition));
    ASSERT_LE(matching.size(), static_cast<size_t>(TableRows / 60)) << "not a sparse filter";
    std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), u"Indexed", false, false));
    cursor->WriteActiveIndexName(index);
    std::vector<std::string> expected;
    for (const std::string& row : Rows(*cursor))
      if (std::find(matching.begin(), matching.end(), row.substr(0, row.find('|'))) != matching.end())
        expected.push_back(row);
    cursor->ActivateFilter(cursor->CreateFilter(FromUtf8(condition), false, false, false));
    EXPECT_EQ(Rows(*cursor), expected) << "forwards";
    std::vector<std::string> backwards;
    for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backwards.push_back(CurrentRow(*cursor));
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, expected) << "backwards";
  }
}

// A sparse range's cursor narrowed afterwards by a key range on its primary key (inside the
// listed keys, across one end of them, holding none of them) or by a sequence range shows just
// the rows left, both ways, and all of them again once the range is cancelled.
TEST_F(KeyRanges, ASparseRangeNarrowedOnItsCursorShowsOnlyTheRowsLeftBothWays) {
  constexpr int32_t TableRows = 3000;
  Tables(BuildPair);
  FillPair(TableRows, [](TKDBRowValues& Values, int32_t Made) {
    Values.GetValue(1)->WriteAsInteger(Made * 7919 % TableRows + 1);
    Values.GetValue(2)->WriteAsInteger(Made * 4001 % TableRows);
    Values.GetValue(3)->WriteAsInteger(Made % 7);
    Values.GetValue(4)->WriteAsInteger(Made % 10);
    Values.GetValue(5)->WriteAsString(u"n");
  });
  const std::vector<std::string> all =
      ByLeadingNumber(Query(u"SELECT ID, A, B FROM Plain WHERE A >= 100 AND A < 125"));
  ASSERT_GE(all.size(), 10u);
  const int32_t lowest = std::stoi(all.front());
  const int32_t highest = std::stoi(all.back());
  const int32_t third = std::stoi(all[2]);
  const int32_t eighth = std::stoi(all[7]);
  // Rows of all whose ID lies in Low..High.
  auto between = [&](int32_t Low, int32_t High) {
    std::vector<std::string> kept;
    for (const std::string& row : all)
      if (std::stoi(row) >= Low && std::stoi(row) <= High) kept.push_back(row);
    return kept;
  };
  auto bothWays = [](TKDBCursor& Cursor) {
    std::vector<std::string> forwards = Rows(Cursor), backwards;
    for (Cursor.Last(); !Cursor.ReadBoF(); Cursor.Prior()) backwards.push_back(CurrentRow(Cursor));
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, forwards) << "backwards";
    return forwards;
  };
  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, A, B FROM Indexed WHERE A >= ? AND A < ?");
  const std::pair<int32_t, int32_t> keyRanges[] = {
      {third, eighth}, {lowest - 50, third}, {eighth, highest + 50}, {highest + 1, highest + 90}};
  for (const auto& [low, high] : keyRanges) {
    SCOPED_TRACE("ID from " + std::to_string(low) + " to " + std::to_string(high));
    ASSERT_EQ(RunWith(*statement, {100, 125}), all);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    ASSERT_EQ(bothWays(*cursor), all);
    TKDBContainedCursorKeyValues start(*cursor);
    TKDBContainedCursorKeyValues end(*cursor);
    start.ReadItems(0)->WriteAsInteger(low);
    end.ReadItems(0)->WriteAsInteger(high);
    cursor->SetRange(start, end);
    EXPECT_EQ(bothWays(*cursor), between(low, high));
    cursor->CancelRange();
    EXPECT_EQ(bothWays(*cursor), all) << "the range cancelled";
  }
  {
    SCOPED_TRACE("rows 3 to 5");
    ASSERT_EQ(RunWith(*statement, {100, 125}), all);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    cursor->SetSequenceRange(3, 5);
    EXPECT_EQ(bothWays(*cursor), std::vector<std::string>(all.begin() + 2, all.begin() + 5));
  }
  Free(statement);
}

// A jump to either end of a sparse range lands on that end's row from wherever the cursor
// stands: on that row already, next to it, at the other end, past either end, on a leaf of the
// primary-key index far from it (small index pages), and again after a run with other keys.
TEST_F(KeyRanges, JumpsToTheEndsOfASparseRangeLandOnItsEndRowsFromAnyPosition) {
  constexpr int32_t TableRows = 3000;
  Tables([](TableBuilder& Build) { BuildPairPaged(Build, 2048); });
  FillScattered(TableRows);
  TKDBLocalStatementManager* statement =
      Prepare(u"SELECT ID, A, B FROM Indexed WHERE A IN (?, ?, ?, ?)");
  // Moves and the row each leaves the cursor on, counted from the first (0 on) or from the last
  // (-1 the last, -2 the one before); none: past an end.
  enum TMove { mFirst, mLast, mNext, mPrior };
  struct Step {
    TMove Move;
    std::optional<int32_t> Lands;
  };
  const Step steps[] = {{mFirst, 0},  {mFirst, 0},  {mNext, 1},  {mFirst, 0},       {mLast, -1},
                        {mFirst, 0},  {mPrior, {}}, {mFirst, 0}, {mLast, -1},       {mNext, {}},
                        {mLast, -1},  {mLast, -1},  {mPrior, -2}, {mLast, -1},       {mFirst, 0}};
  for (const std::vector<int32_t>& keys : {std::vector<int32_t>{5, 2995, 1500, 700},
                                           std::vector<int32_t>{1, 2, 2999, 1000},
                                           std::vector<int32_t>{42, 42, 42, 42}}) {
    const std::vector<std::string> expected = ByLeadingNumber(Query(FromUtf8(
        "SELECT ID, A, B FROM Plain WHERE A IN (" + std::to_string(keys[0]) + ", " + std::to_string(keys[1]) +
        ", " + std::to_string(keys[2]) + ", " + std::to_string(keys[3]) + ")")));
    ASSERT_FALSE(expected.empty());
    for (size_t index = 0; index < keys.size(); ++index)
      statement->ReadParamValues()->ReadItems(static_cast<int32_t>(index))->WriteAsInteger(keys[index]);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    ASSERT_EQ(Rows(*cursor), expected);
    for (size_t at = 0; at < std::size(steps); ++at) {
      const Step& step = steps[at];
      SCOPED_TRACE("step " + std::to_string(at) + " with " + std::to_string(expected.size()) + " rows");
      switch (step.Move) {
        case mFirst: cursor->First(); break;
        case mLast: cursor->Last(); break;
        case mNext: cursor->Next(); break;
        case mPrior: cursor->Prior(); break;
      }
      const bool past = step.Move == mNext ? cursor->ReadEoF() : step.Move == mPrior && cursor->ReadBoF();
      // A step inside a range of fewer rows than it assumes ends past the end instead.
      const int32_t count = static_cast<int32_t>(expected.size());
      std::optional<int32_t> lands = step.Lands;
      if (lands && *lands < 0) lands = count + *lands;
      if (lands && (*lands < 0 || *lands >= count)) lands.reset();
      if (!lands && (step.Move == mNext || step.Move == mPrior)) {
        EXPECT_TRUE(past);
      } else if (lands) {
        EXPECT_FALSE(past);
        EXPECT_EQ(CurrentRow(*cursor), expected[static_cast<size_t>(*lands)]);
      }
    }
  }
  Free(statement);
}

// Rows added in key order list their keys in index order already; rows another session adds,
// deletes or re-keys between two executions of a prepared range do not. Each execution shows
// the rows a plain scan shows, both ways, whichever way the listing came out, while the range
// is a run of equal keys that crosses leaves of its index and grows and shrinks there.
TEST_F(KeyRanges, SparseRangesFollowAnotherSessionsChangesBetweenExecutions) {
  constexpr int32_t TableRows = 6000;
  constexpr int32_t RunLength = 25;  // rows per value of A: a run of equal keys
  // Small index pages: the range's entries and runs of equal keys spread over several leaves.
  Tables([](TableBuilder& Build) { BuildPairPaged(Build, 2048); });
  FillPair(TableRows, [](TKDBRowValues& Values, int32_t Made) {
    Values.GetValue(1)->WriteAsInteger(Made + 1);
    Values.GetValue(2)->WriteAsInteger(Made / RunLength);
    Values.GetValue(3)->WriteAsInteger(Made % 500 - 250);
    Values.GetValue(4)->WriteAsInteger(Made % 10);
    Values.GetValue(5)->WriteAsString(FromUtf8("n" + std::to_string(Made)));
  });

  TKDBMixedSessionManager& other = OpenFullSession();
  LoginAsAdministrator(other);
  auto* otherDatabase = static_cast<TKDBLocalDatabaseManager*>(other.OpenDatabase(u"Meet", ltShared));
  auto change = [&](const std::string& Sql) { ChangeBoth(*otherDatabase, Sql); };

  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, A, B FROM Indexed WHERE A >= ? AND A <= ?");
  TKDBLocalStatementManager* byGroup =
      Prepare(u"SELECT G, A, ID FROM Indexed WHERE A >= ? AND A <= ? ORDER BY G, A");
  auto check = [&](int32_t Low, int32_t High) {
    SCOPED_TRACE("A from " + std::to_string(Low) + " to " + std::to_string(High));
    const std::string where = " WHERE A >= " + std::to_string(Low) + " AND A <= " + std::to_string(High);
    const std::vector<std::string> expected =
        ByLeadingNumber(Query(FromUtf8("SELECT ID, A, B FROM Plain" + where)));
    ASSERT_LE(expected.size(), static_cast<size_t>(TableRows / 50)) << "not a sparse range";
    statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(Low);
    statement->ReadParamValues()->ReadItems(1)->WriteAsInteger(High);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(*cursor), expected) << "forwards";
    std::vector<std::string> backwards;
    for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backwards.push_back(CurrentRow(*cursor));
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, expected) << "backwards";
    // Ordered by an index whose keys repeat: each group's rows are equal keys told apart by RowID.
    byGroup->ReadParamValues()->ReadItems(0)->WriteAsInteger(Low);
    byGroup->ReadParamValues()->ReadItems(1)->WriteAsInteger(High);
    std::vector<std::string> grouped, groupedBackwards;
    TFilterWork work = MeasureFilterWork([&] {
      std::unique_ptr<TKDBCursor> groups(byGroup->Execute());
      grouped = Rows(*groups);
      for (groups->Last(); !groups->ReadBoF(); groups->Prior())
        groupedBackwards.push_back(CurrentRow(*groups));
    });
    EXPECT_LT(work.CursorKeys, TableRows / 10) << "the moves walked the index on (G, A)";
    std::reverse(groupedBackwards.begin(), groupedBackwards.end());
    EXPECT_EQ(groupedBackwards, grouped) << "ordered by G, backwards";
    std::vector<std::string> sorted =
        Query(FromUtf8("SELECT G, A, ID FROM Plain" + where + " ORDER BY G, A, ID"));
    std::vector<std::string> got = grouped;
    auto byValues = [](const std::string& A, const std::string& B) {
      int ga, aa, ia, gb, ab, ib;
      std::sscanf(A.c_str(), "%d|%d|%d", &ga, &aa, &ia);
      std::sscanf(B.c_str(), "%d|%d|%d", &gb, &ab, &ib);
      return std::tie(ga, aa, ia) < std::tie(gb, ab, ib);
    };
    std::sort(got.begin(), got.end(), byValues);
    EXPECT_EQ(got, sorted) << "ordered by G: the rows";
  };

  struct Step {
    const char* Change;  // run by the other session before the range runs again
    int32_t Low, High;
  } steps[] = {
      {"", 40, 40},
      // The lowest key at the file's end: the listing comes out of index order.
      {"INSERT INTO T (ID, A, B, G, Name) VALUES (-5, 40, 1, 1, 'low')", 40, 40},
      {"DELETE FROM T WHERE ID IN (1003, 1010, 1024)", 40, 40},
      // A key moved past all others, one moved below them, in place in the file.
      {"UPDATE T SET ID = 9001 WHERE ID = 1001", 40, 40},
      {"UPDATE T SET ID = -9 WHERE ID = 1020", 40, 40},
      // The run of equal keys grows across more leaves, then the range spans two runs; the
      // rows ordered by (G, A) get a long run of equal keys of their own.
      {"INSERT INTO T (ID, A, B, G, Name) SELECT ID + 20000, 40, B, G, Name FROM T WHERE A = 41", 40, 40},
      {"INSERT INTO T (ID, A, B, G, Name) SELECT ID + 30000, 40, B, 3, Name FROM T WHERE A IN (42, 43)", 40,
       40},
      {"DELETE FROM T WHERE A = 41 AND ID < 1040", 40, 41},
      {"UPDATE T SET A = 41 WHERE ID IN (9001, -5)", 40, 41},
      {"DELETE FROM T WHERE A = 40", 40, 41},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Change);
    if (*step.Change != 0) change(step.Change);
    check(step.Low, step.High);
  }
  Free(statement);
  Free(byGroup);
  otherDatabase->Close(false);
}

// A sparse range read part-way, then changed under the cursor's row by another session or left
// for a bookmark: the walk goes on from that row to the rows a plain scan shows after it, and a
// walk back from the end shows them all. A step through the listed keys reaches its row without
// the index; what comes after it must find the position in the index all the same. Bounds that
// leave no row show none, and the next execution lists its rows again.
TEST_F(KeyRanges, ASparseRangeReadPartWayGoesOnAfterChangesUnderItsRow) {
  constexpr int32_t TableRows = 3000;
  constexpr int32_t Low = 1000, High = 1030;  // A >= Low AND A < High: 1 % of the rows
  // Small index pages: the range's rows lie on many leaves of the primary-key index.
  Tables([](TableBuilder& Build) { BuildPairPaged(Build, 2048); });
  FillScattered(TableRows);
  TKDBMixedSessionManager& other = OpenFullSession();
  LoginAsAdministrator(other);
  auto* otherDatabase = static_cast<TKDBLocalDatabaseManager*>(other.OpenDatabase(u"Meet", ltShared));
  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, A, B FROM Indexed WHERE A >= ? AND A < ?");
  const std::string where = " WHERE A >= " + std::to_string(Low) + " AND A < " + std::to_string(High);
  auto plain = [&] { return ByLeadingNumber(Query(FromUtf8("SELECT ID, A, B FROM Plain" + where))); };
  auto id = [](const std::string& Row) { return std::to_string(std::stoi(Row)); };

  // The change once the cursor stands on row At of the range ({cur}, {next} and {prior} the IDs
  // of that row and its neighbours in ID order); a bookmark jump back to the first row instead.
  struct Case {
    const char* Change;
    size_t At;
    bool Bookmark = false;
  } cases[] = {
      {"", 3},
      {"DELETE FROM T WHERE ID = {next}", 3},
      {"DELETE FROM T WHERE ID = {prior}", 5},
      {"UPDATE T SET A = 5000 WHERE ID = {next}", 0},
      {"UPDATE T SET ID = 6000 WHERE ID = {next}", 4},
      {"UPDATE T SET B = B + 1 WHERE ID = {cur}", 2},
      {"INSERT INTO T (ID, A, B, G, Name) VALUES (7000, 1001, 0, 0, 'x')", 6},
      {"", 7, true},
      {"DELETE FROM T WHERE A >= 1000 AND A < 1030 AND ID > {cur}", 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.Change) + " at row " + std::to_string(test.At));
    const std::vector<std::string> before = plain();
    ASSERT_GT(before.size(), test.At + 1);
    ASSERT_EQ(RunWith(*statement, {Low, Low}), std::vector<std::string>{}) << "bounds that leave no row";
    ASSERT_EQ(RunWith(*statement, {Low, High}), before);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    cursor->First();
    std::unique_ptr<TKDBCursorRow> first = cursor->CreateRow(true);
    cursor->ReadCurrentRow(*first);
    TKDBContainedBookmarkValues bookmark(*cursor);
    bookmark.Assign(first->ReadBookmarkValues());
    for (size_t step = 0; step < test.At; ++step) cursor->Next();
    ASSERT_EQ(CurrentRow(*cursor), before[test.At]);
    std::string sql = test.Change;
    for (const auto& [name, row] : {std::pair{"{cur}", test.At}, std::pair{"{next}", test.At + 1},
                                    std::pair{"{prior}", test.At > 0 ? test.At - 1 : 0}})
      for (size_t at = sql.find(name); at != std::string::npos; at = sql.find(name))
        sql.replace(at, std::string(name).size(), id(before[row]));
    if (!sql.empty()) ChangeBoth(*otherDatabase, sql);
    const std::vector<std::string> after = plain();
    size_t from = test.At;
    if (test.Bookmark) {
      ASSERT_TRUE(cursor->SetToBookmark(bookmark));
      from = 0;
    }
    std::vector<std::string> expected, onwards;
    for (const std::string& row : after)
      if (std::stoi(row) > std::stoi(before[from])) expected.push_back(row);
    for (cursor->Next(); !cursor->ReadEoF(); cursor->Next()) onwards.push_back(CurrentRow(*cursor));
    EXPECT_EQ(onwards, expected) << "onwards";
    std::vector<std::string> backwards;
    for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backwards.push_back(CurrentRow(*cursor));
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, after) << "backwards from the end";
  }
  Free(statement);
  otherDatabase->Close(false);
}

// Gap's index file from when the rows of IDs 18..25 came last (rows 33..40), beside the row
// file of the other 32 rows: those keys, in the middle of the primary key's leaf, point beyond
// the row file. A live result in key order whose condition holds IDs 16 and 26 steps from 17
// over them, past rows its bitmap leaves out, and reports the damage instead of passing it by.
TEST_F(KeyRanges, AFilteredStepOverKeysBeyondTheRowFileReportsTheDamagedIndex) {
  auto buildGap = [](TableBuilder& Build) {
    Build.Table(u"Gap");
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"V", DataTypeInteger);
    Build.Key(u"PK_Gap", ConstraintTypePrimaryKey, {u"ID"});
  };
  std::vector<int32_t> kept;
  for (int32_t id = 1; id <= 40; ++id)
    if (id < 18 || id > 25) kept.push_back(id);
  auto fill = [&](bool WithGap) {
    Tables(buildGap);
    for (int32_t id : kept) Insert(u"Gap", {id, id});
    for (int32_t id = 18; WithGap && id <= 25; ++id) Insert(u"Gap", {id, id});
  };
  auto reopen = [&] {
    Database->Close(false);
    Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  };
  const std::string indexFile = ToUtf8(FFolder + u"Meet/Gap.KDBIdx");
  fill(true);
  reopen();
  std::string index;
  {
    std::ifstream in(indexFile, std::ios::binary);
    ASSERT_TRUE(in) << indexFile;
    index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Sql(u"DROP TABLE Gap");
  fill(false);
  Database->Close(false);
  std::ofstream(indexFile, std::ios::binary | std::ios::trunc)
      .write(index.data(), static_cast<std::streamsize>(index.size()));
  Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  try {
    const std::vector<std::string> rows = Query(u"SELECT ID FROM Gap WHERE V + 0 = 16 OR V + 0 = 26");
    ADD_FAILURE() << "the step passed the damaged keys without a word: " << rows.size() << " rows";
  } catch (const Exception& error) {
    EXPECT_NE(std::string(error.what()).find("key row pointer"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace kdb::testing
