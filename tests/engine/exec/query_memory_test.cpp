// Results kept in memory under the session's query memory budget: a result that fits makes no
// file at all, one that does not moves to the temporary-tables folder part-way through its
// build, and either way the rows, their order and the cursor's view of them are the same. A
// budget of 0 keeps nothing in memory (every result, group and sort goes to disk), so the three
// budgets below also set the in-memory ways of building a result against the stored ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/storage/kdbstorage_tablemgr.h"
#include "platform/os/osfile.h"
#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

using testing::Cell;
using Texts = std::vector<std::string>;

constexpr int32_t ItemCount = 2000;
// Names that differ only in case: the Label column compares without regard to case.
const char* const Labels[] = {"alpha", "Beta", "ALPHA", "gamma", "beta", "Delta", "GAMMA", "epsilon"};

// The values of item ID, a fixed scramble: duplicates, NULL amounts and every label repeated.
int32_t GroupOf(int32_t ID) {
  return (ID * 37) % 61;
}
bool AmountNull(int32_t ID) {
  return ID % 17 == 0;
}
int32_t AmountOf(int32_t ID) {
  return (ID * 7919) % 500 - 100;
}
std::string LabelOf(int32_t ID) {
  return Labels[(ID * 13) % 8];
}
std::string NoteOf(int32_t ID) {
  return "note " + std::to_string((ID * 4099) % 700);
}

class QueryMemory : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables([](testing::TableBuilder& Build) {
      Build.Table(u"Items");
      Build.Column(u"ID", DataTypeInteger);
      Build.Column(u"Grp", DataTypeInteger);
      // Code-point order with the ignore-case flag.
      Build.Column(u"Label", DataTypeCharacter, 20)->WriteCollation(int32_t{1} << 20);
      Build.Column(u"Amount", DataTypeInteger);
      Build.Column(u"Note", DataTypeCharacter, 40);
      Build.Key(u"PK_Items", ConstraintTypePrimaryKey, {u"ID"});
    });
    Database->StartTransaction(TKDBStringsArray{}, -1);
    for (int32_t id = 1; id <= ItemCount; ++id) {
      Insert(u"Items", {id, GroupOf(id), LabelOf(id).c_str(), AmountNull(id) ? Cell::NullCell() : Cell(AmountOf(id)),
                        NoteOf(id).c_str()});
    }
    Database->Commit(false, false);
  }

  // False: every result is built, none shown live over its table.
  bool FWantLive = true;

  size_t TemporaryFiles() { return os::FindFiles(FFolder + u"temp/*", true).size(); }

  // The rows of Text under Budget, and whether the result had files on disk while it was read.
  Texts Run(const KString& Text, int64_t Budget, bool* OnDisk = nullptr) {
    Session->WriteQueryMemoryBudget(Budget);
    TKDBLocalStatementManager* statement = Prepare(Text);
    statement->WriteWantLiveResult(FWantLive);
    Texts rows;
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      rows = Rows(*cursor);
      if (OnDisk != nullptr) *OnDisk = TemporaryFiles() > 0;
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return rows;
  }

  // "<code> <message>" of Text's failure under Budget, built the optimizer's ways or the general
  // one; "no error" when it runs.
  std::string FailureOf(const KString& Text, int64_t Budget, bool Optimized) {
    Session->WriteQueryOptimizer(Optimized);
    std::string what = "no error";
    try {
      Run(Text, Budget);
    } catch (const EKDBException& E) {
      what = std::to_string(E.ErrorCode()) + " " + ToUtf8(E.ErrorMsg());
    }
    Session->WriteQueryOptimizer(true);
    return what;
  }

  // Text gives the rows the optimizer-less build stores one by one, within the budget,
  // outgrowing it part-way and with none.
  void ExpectAsTheGeneralBuild(const char16_t* Text) {
    Session->WriteQueryOptimizer(false);
    const Texts oneByOne = Run(Text, TKDBSessionManager::DefaultQueryMemoryBudget);
    Session->WriteQueryOptimizer(true);
    EXPECT_FALSE(oneByOne.empty()) << ToUtf8(Text);
    for (int64_t budget : {TKDBSessionManager::DefaultQueryMemoryBudget, int64_t{32768}, int64_t{0}})
      EXPECT_EQ(Run(Text, budget), oneByOne) << ToUtf8(Text) << " under a budget of " << budget;
  }
};

// Every kind of built result, under a budget that holds it, one that runs out part-way and none.
TEST_F(QueryMemory, ResultsAreTheSameInMemoryAndSpilledToDisk) {
  const char16_t* const queries[] = {
      u"SELECT Grp, COUNT(*), SUM(Amount), MIN(Label), MAX(Note) FROM Items GROUP BY Grp",
      u"SELECT Amount, LIST(Note) FROM Items WHERE ID < 300 GROUP BY Amount",
      u"SELECT Label, COUNT(*), AVG(Amount), LIST(DISTINCT Note) FROM Items GROUP BY Label",
      u"SELECT Grp, COUNT(DISTINCT Amount) FROM Items GROUP BY Grp HAVING COUNT(*) > 30 ORDER BY 2 DESC, Grp",
      u"SELECT Amount, COUNT(*) FROM Items GROUP BY Amount ORDER BY 2 DESC, 1",
      u"SELECT DISTINCT Label FROM Items",
      u"SELECT DISTINCT Grp, Amount FROM Items ORDER BY Grp, Amount",
      u"SELECT ID, Note FROM Items ORDER BY Note, ID",
      u"SELECT ID, Label FROM Items ORDER BY Label DESC RANGE 1 TO 25",
      u"SELECT ID, Amount FROM Items ORDER BY Amount RANGE 11 TO 40",
      // Sort columns after the others, one of them not selected.
      u"SELECT Note, ID, Label FROM Items ORDER BY Label, Amount DESC RANGE 3 TO 60",
      u"SELECT I.ID, J.Note FROM Items I INNER JOIN Items J ON J.ID = I.Grp + 1 RANGE 5 TO 30",
      u"SELECT Label FROM Items WHERE Grp < 5 UNION SELECT Note FROM Items WHERE Grp > 55",
      u"SELECT I.ID, J.ID FROM Items I INNER JOIN Items J ON J.Grp = I.ID WHERE I.ID < 20 ORDER BY 1, 2",
  };
  for (const char16_t* text : queries) {
    bool onDisk = true;
    const Texts inMemory = Run(text, TKDBSessionManager::DefaultQueryMemoryBudget, &onDisk);
    EXPECT_FALSE(onDisk) << ToUtf8(text) << ": a result within the budget makes no file";
    EXPECT_FALSE(inMemory.empty()) << ToUtf8(text);
    EXPECT_EQ(Run(text, 32768), inMemory) << ToUtf8(text) << " with a budget it outgrows";
    EXPECT_EQ(Run(text, 0, &onDisk), inMemory) << ToUtf8(text) << " with nothing kept in memory";
    EXPECT_TRUE(onDisk) << ToUtf8(text) << ": without a budget the result is on disk";
  }
  EXPECT_EQ(TemporaryFiles(), 0u) << "every result's files go with its statement";
}

// A failure part-way through a build that keeps rows aside (groups, distinct rows, the first
// rows of an ordering) is the same failure as on disk, and leaves nothing behind.
TEST_F(QueryMemory, AFailingBuildFailsAlikeInMemoryAndOnDisk) {
  const char16_t* const failing[] = {
      u"SELECT Grp, SUM(CAST(Note AS INTEGER)) FROM Items GROUP BY Grp",
      u"SELECT DISTINCT Grp, CAST(Note AS INTEGER) FROM Items",
      u"SELECT ID, CAST(Note AS INTEGER) FROM Items ORDER BY Label RANGE 1 TO 10",
  };
  auto failure = [&](const char16_t* Text, int64_t Budget) {
    try {
      Run(Text, Budget);
    } catch (const EKDBException& E) {
      return std::to_string(E.ErrorCode()) + " " + ToUtf8(E.ErrorMsg());
    }
    return std::string("no error");
  };
  for (const char16_t* text : failing) {
    const std::string inMemory = failure(text, TKDBSessionManager::DefaultQueryMemoryBudget);
    EXPECT_NE(inMemory, "no error") << ToUtf8(text);
    EXPECT_EQ(failure(text, 0), inMemory) << ToUtf8(text);
  }
  EXPECT_EQ(TemporaryFiles(), 0u);
  EXPECT_EQ(Run(u"SELECT COUNT(*) FROM Items", TKDBSessionManager::DefaultQueryMemoryBudget), Texts{"2000"});
}

// Two results of one session alive at once, each larger than a table file's write block: one
// moved to disk part-way through its build, one kept in memory. Read in turns, forwards and
// backwards, each shows the rows it shows alone: neither wrote through the other's memory.
TEST_F(QueryMemory, TwoLargeResultsAliveAtOnceKeepTheirOwnRows) {
  const KString spilledText = u"SELECT I.ID, J.ID, J.Note FROM Items I INNER JOIN Items J ON J.Grp = I.Grp "
                              u"WHERE I.ID <= 700 ORDER BY J.Note, I.ID, J.ID";
  const KString keptText = u"SELECT J.ID, I.Note, I.ID FROM Items I INNER JOIN Items J ON J.Grp = I.Grp "
                           u"WHERE I.ID > 1300 ORDER BY I.ID DESC, J.ID";
  const Texts spilledAlone = Run(spilledText, TKDBSessionManager::DefaultQueryMemoryBudget);
  const Texts keptAlone = Run(keptText, TKDBSessionManager::DefaultQueryMemoryBudget);
  ASSERT_GT(spilledAlone.size(), 20000u) << "more than a megabyte of rows";
  ASSERT_GT(keptAlone.size(), 20000u);

  Session->WriteQueryMemoryBudget(65536);
  TKDBLocalStatementManager* spilled = Prepare(spilledText);
  std::unique_ptr<TKDBCursor> spilledCursor(spilled->Execute());
  ASSERT_GT(TemporaryFiles(), 0u);
  Session->WriteQueryMemoryBudget(TKDBSessionManager::DefaultQueryMemoryBudget);
  TKDBLocalStatementManager* kept = Prepare(keptText);
  std::unique_ptr<TKDBCursor> keptCursor(kept->Execute());

  std::unique_ptr<TKDBCursorRow> spilledRow = spilledCursor->CreateRow(true);
  std::unique_ptr<TKDBCursorRow> keptRow = keptCursor->CreateRow(true);
  Texts spilledRows, keptRows;
  spilledCursor->First();
  keptCursor->Last();
  while (!spilledCursor->ReadEoF() || !keptCursor->ReadBoF()) {
    if (!spilledCursor->ReadEoF()) {
      spilledRows.push_back(testing::CursorRowText(*spilledCursor, *spilledRow));
      spilledCursor->Next();
    }
    if (!keptCursor->ReadBoF()) {
      keptRows.push_back(testing::CursorRowText(*keptCursor, *keptRow));
      keptCursor->Prior();
    }
  }
  std::reverse(keptRows.begin(), keptRows.end());
  EXPECT_EQ(spilledRows, spilledAlone);
  EXPECT_EQ(keptRows, keptAlone);
  spilledRow.reset();
  keptRow.reset();
  spilledCursor.reset();
  keptCursor.reset();
  Free(spilled);
  Free(kept);
  EXPECT_EQ(TemporaryFiles(), 0u);
}

// An ordered result cut to its RANGE shows the rows the whole ordering has at those places, ties
// in stored order; a later run with a larger end gets the rows it now asks for.
TEST_F(QueryMemory, AnOrderedRangeShowsTheRowsOfTheWholeOrdering) {
  const int64_t budget = TKDBSessionManager::DefaultQueryMemoryBudget;
  const Texts whole = Run(u"SELECT ID, Label FROM Items ORDER BY Label DESC", budget);
  ASSERT_EQ(whole.size(), static_cast<size_t>(ItemCount));
  EXPECT_EQ(Run(u"SELECT ID, Label FROM Items ORDER BY Label DESC RANGE 240 TO 260", budget),
            Texts(whole.begin() + 239, whole.begin() + 260));

  Session->WriteQueryMemoryBudget(budget);
  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, Label FROM Items ORDER BY Label DESC RANGE 1 TO ?");
  for (int32_t end : {10, 300, 40}) {
    statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(end);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    EXPECT_EQ(Rows(*cursor), Texts(whole.begin(), whole.begin() + end)) << "RANGE 1 TO " << end;
    EXPECT_EQ(cursor->ReadRowCount(), end);
  }
  Free(statement);
}

// A result's indexes wait for its rows and are built at once from the sorted keys; with the
// optimizer off every row goes into them one by one. Both give the same rows in the same order
// (ties in stored order, NULLs, descending and case-blind columns, several sort columns, a
// RANGE, groups and distinct rows), within the budget, outgrowing it part-way and with none.
TEST_F(QueryMemory, ResultIndexesBuiltAtOnceOrderRowsAsInsertsOneByOne) {
  const char16_t* const queries[] = {
      u"SELECT ID, Amount FROM Items ORDER BY Amount",
      u"SELECT ID, Amount FROM Items ORDER BY Amount DESC",
      u"SELECT ID, Label FROM Items ORDER BY Label",
      u"SELECT ID, Label, Amount FROM Items ORDER BY Label DESC, Amount, Grp DESC",
      u"SELECT Note, Grp FROM Items WHERE Grp > 10 ORDER BY Grp, Note DESC",
      u"SELECT ID, Amount FROM Items ORDER BY Amount RANGE 100 TO 350",
      u"SELECT ID, Label FROM Items ORDER BY Label RANGE 1990",
      u"SELECT ID, Note FROM Items",
      u"SELECT Label, COUNT(*), SUM(Amount) FROM Items GROUP BY Label ORDER BY 3 DESC",
      u"SELECT DISTINCT Amount FROM Items ORDER BY Amount DESC",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);
}

// An ordered RANGE over one table reads its rows in one pass and keeps its first rows aside:
// NULLs, descending and case-blind sort columns with ties, a condition, items under expressions
// (evaluated for every row) and a RANGE starting past its first rows or ending past the last
// give the rows the general build gives.
TEST_F(QueryMemory, AnOrderedRangeReadInOnePassMatchesTheGeneralBuild) {
  const char16_t* const queries[] = {
      u"SELECT ID, Amount, Label FROM Items WHERE Grp < 30 ORDER BY Amount DESC, Label RANGE 5 TO 70",
      u"SELECT Label, ID FROM Items ORDER BY Label RANGE 1990 TO 2500",
      u"SELECT ID * 2, UPPER(Label), Amount FROM Items ORDER BY Amount, 2 RANGE 1 TO 30",
      u"SELECT ID, Note FROM Items WHERE Amount IS NULL ORDER BY Note DESC RANGE 2 TO 9",
      u"SELECT Note FROM Items ORDER BY Grp DESC, Amount RANGE 1 TO 1",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);
}

// Once the rows kept aside fill the RANGE, a row whose sort items only read columns is judged by
// its table row's values before it is built: sort columns not selected or selected twice, beside
// one under an expression, of another type than the column, many ties and a RANGE of one row
// give the general build's rows, the items after the sort columns those of the rows kept.
TEST_F(QueryMemory, AnOrderedRangeJudgingRowsBeforeBuildingThemMatchesTheGeneralBuild) {
  const char16_t* const queries[] = {
      u"SELECT Note, ID FROM Items ORDER BY Grp DESC, Amount RANGE 1 TO 1",
      u"SELECT Amount, Note, Amount, ID FROM Items ORDER BY Amount DESC, ID RANGE 7 TO 45",
      u"SELECT ID, Note FROM Items ORDER BY Grp, ID + 0 DESC RANGE 1 TO 50",
      u"SELECT ID, Note, CAST(Amount AS BIGINT) FROM Items ORDER BY 3, Grp RANGE 20 TO 64",
      u"SELECT Label, Note FROM Items WHERE Amount > 0 ORDER BY Grp, Amount DESC RANGE 1 TO 40",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);
}

// A whole result over one table, built rather than shown live, reads its rows in one pass: NULL
// sort values, ties in stored order, descending and case-blind sort columns, a condition checked
// on each row beside one a filter takes, items under expressions, an ordered RANGE too large to
// keep aside and a RANGE without order, over stored rows with gaps, give the general build's rows.
TEST_F(QueryMemory, AWholeResultReadInOnePassMatchesTheGeneralBuild) {
  Sql(u"DELETE FROM Items WHERE ID MOD 9 = 4");
  FWantLive = false;
  const char16_t* const queries[] = {
      u"SELECT ID, Amount, Label FROM Items ORDER BY Amount DESC, Label",
      u"SELECT Label, ID * 2, Note FROM Items WHERE Amount + Grp > 40 ORDER BY Label",
      u"SELECT ID, Note, Amount FROM Items WHERE Grp < 20 AND UPPER(Label) = 'BETA'",
      u"SELECT * FROM Items WHERE Amount IS NULL",
      u"SELECT ID, Grp FROM Items",
      u"SELECT Amount, ID FROM Items ORDER BY Amount RANGE 3 TO 1500",
      u"SELECT Note, ID FROM Items RANGE 5 TO 40",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);
}

// The rows an ordered RANGE keeps are compared by sort values of numbers, dates and truth values
// read once: NULLs first, NaN after every number and equal to itself, -0 equal to 0, infinities,
// descending columns and ties in stored order give the general build's rows at every RANGE.
TEST_F(QueryMemory, AnOrderedRangeOverNumbersDatesAndTruthValuesMatchesTheGeneralBuild) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Readings");
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"Level", DataTypeFloat);
    Build.Column(u"Taken", DataTypeDate);
    Build.Column(u"Ok", DataTypeBoolean);
    Build.Column(u"Big", DataTypeBigInt);
    Build.Column(u"Small", DataTypeSmallInt);
  });
  const double levels[] = {NAN, -0.0, 0.0, 1.5, -2.25, INFINITY, -INFINITY, 1e300, 1.5};
  std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), u"Readings", false, false));
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  Database->StartTransaction(TKDBStringsArray{}, -1);
  for (int32_t id = 1; id <= 300; ++id) {
    cursor->InitializeRow(*row);
    TKDBRowValues& values = row->ReadValues();
    values.GetValue(1)->WriteAsInteger(id);
    if (id % 10 == 0)
      values.GetValue(2)->WriteNull(true);
    else
      values.GetValue(2)->WriteAsDouble(levels[(id * 7) % 9]);
    if (id % 11 == 0)
      values.GetValue(3)->WriteNull(true);
    else
      values.GetValue(3)->WriteAsDate(730000 + (id * 13) % 40);
    if (id % 5 == 0)
      values.GetValue(4)->WriteNull(true);
    else
      values.GetValue(4)->WriteAsBoolean(id % 3 == 0);
    values.GetValue(5)->WriteAsLargeInt((int64_t{(id * 31) % 17} - 8) * 1000000000000);
    values.GetValue(6)->WriteAsInteger((id * 5) % 13 - 6);
    ASSERT_TRUE(cursor->Insert(*row));
  }
  Database->Commit(false, false);
  cursor.reset();
  const char16_t* const queries[] = {
      u"SELECT ID, Level FROM Readings ORDER BY Level RANGE 1 TO 60",
      u"SELECT ID, Level FROM Readings ORDER BY Level DESC RANGE 3 TO 90",
      u"SELECT ID, Taken, Ok FROM Readings ORDER BY Taken DESC, Ok RANGE 10 TO 80",
      u"SELECT ID, Small FROM Readings ORDER BY Ok, Small DESC RANGE 1 TO 120",
      u"SELECT ID, Big, Level FROM Readings ORDER BY Big DESC, Level RANGE 250 TO 400",
      u"SELECT ID, Level FROM Readings WHERE Ok ORDER BY Small, Level DESC RANGE 2 TO 35",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);
}

// Groups of whole numbers, truth values and dates are found by their values' bytes: NULLs group
// with NULLs and apart from 0, several group columns in any order against the select list,
// group values under an expression, and case-blind text beside a number. Every way of building
// gives the rows and values the general stored build gives.
TEST_F(QueryMemory, GroupsByExactValuesMatchTheGeneralBuild) {
  const char16_t* const queries[] = {
      u"SELECT Amount, COUNT(*), SUM(ID) FROM Items GROUP BY Amount",
      u"SELECT Grp, Amount, COUNT(Amount), MIN(ID) FROM Items WHERE ID < 900 GROUP BY Amount, Grp",
      u"SELECT COUNT(*), Amount, Grp FROM Items WHERE Grp < 9 GROUP BY Grp, Amount ORDER BY 1 DESC, 2, 3",
      u"SELECT CASE WHEN Amount IS NULL THEN 0 END, Grp, COUNT(*) FROM Items "
      u"GROUP BY CASE WHEN Amount IS NULL THEN 0 END, Grp",
      u"SELECT Amount > 0, CAST(Grp AS SMALLINT), SUM(Amount) FROM Items GROUP BY Amount > 0, CAST(Grp AS SMALLINT)",
      u"SELECT CAST(Grp AS BIGINT) * 3, MAX(Note) FROM Items GROUP BY CAST(Grp AS BIGINT) * 3",
      u"SELECT CASE WHEN Grp < 30 THEN CURRENT_DATE END, Amount < 0, COUNT(*) FROM Items "
      u"GROUP BY CASE WHEN Grp < 30 THEN CURRENT_DATE END, Amount < 0",
      u"SELECT Grp, Label, COUNT(*) FROM Items GROUP BY Grp, Label",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);
}

// Aggregates a group held in memory keeps as plain numbers (COUNT, integer MIN and MAX, integer
// and float sums) beside ones it keeps in its row (DISTINCT, LIST, text MIN), inside expressions,
// in HAVING and ORDER BY, over groups whose values are all NULL: every budget gives what the
// general stored build gives, and a sum leaving its range fails with the same words, which show
// the group's total so far.
TEST_F(QueryMemory, PlainAggregatesMatchTheGeneralBuild) {
  const char16_t* const queries[] = {
      u"SELECT Grp, COUNT(Amount), SUM(Amount), MIN(Amount), MAX(Amount), AVG(Amount), COUNT(*) FROM Items "
      u"WHERE ID MOD 17 = 0 OR Grp < 20 GROUP BY Grp",
      u"SELECT Grp, SUM(Amount), COUNT(DISTINCT Amount), MIN(CAST(Amount AS BIGINT)), MAX(CAST(Amount AS SMALLINT)), "
      u"SUM(CAST(Amount AS FLOAT) / 3), LIST(Note), SUM(CAST(Amount AS SMALLINT)), MIN(Label), COUNT(*) "
      u"FROM Items GROUP BY Grp",
      u"SELECT Label, SUM(Amount) + 1, COUNT(*) * 2, MAX(ID) - MIN(ID) FROM Items GROUP BY Label",
      u"SELECT Grp, MIN(ID), MAX(ID), COUNT(*) FROM Items GROUP BY Grp HAVING SUM(Amount) > 3000 ORDER BY 4 DESC, 1",
      u"SELECT Amount, SUM(CAST(ID AS BIGINT) * 4611686018427), MAX(CAST(ID AS BIGINT) - 9223372036854775000) "
      u"FROM Items GROUP BY Amount",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);

  const char16_t* const failing[] = {
      u"SELECT Grp, COUNT(*), SUM(CAST(Amount AS BIGINT) + 9223372036854775000) FROM Items GROUP BY Grp",
      u"SELECT Grp, SUM(CAST(Amount AS BIGINT) - 9223372036854775000), MAX(Amount) FROM Items GROUP BY Grp",
  };
  for (const char16_t* text : failing) {
    const std::string general = FailureOf(text, TKDBSessionManager::DefaultQueryMemoryBudget, false);
    EXPECT_NE(general.find("BIGINT sum"), std::string::npos) << ToUtf8(text) << ": " << general;
    for (int64_t budget : {TKDBSessionManager::DefaultQueryMemoryBudget, int64_t{4096}, int64_t{0}})
      EXPECT_EQ(FailureOf(text, budget, true), general) << ToUtf8(text) << " under a budget of " << budget;
  }
  EXPECT_EQ(TemporaryFiles(), 0u);
}

// Plain aggregates straight over SMALLINT, INTEGER and BIGINT columns: NULLs among values, a
// group whose values are all NULL, negatives, the types' extremes, beside the same aggregates
// over expressions. Every budget gives what the general stored build gives, and a BIGINT sum
// leaving its range fails there with the same words, showing the group's total so far.
TEST_F(QueryMemory, PlainAggregatesOverIntegerColumnsMatchTheGeneralBuild) {
  Sql(u"CREATE TABLE Whole (ID INTEGER, G INTEGER, S SMALLINT, I INTEGER, B BIGINT, PRIMARY KEY (ID))");
  for (int32_t id = 1; id <= 240; ++id) {
    const KString n = IntegerToStr(id);
    // Group 9 holds only NULLs; elsewhere every column has its own NULLs.
    if (id % 11 == 0) {
      Sql(u"INSERT INTO Whole (ID, G) VALUES (" + n + u", 9)");
      continue;
    }
    const KString s = id % 7 == 0 ? KString(u"NULL") : IntegerToStr((id * 37) % 2001 - 1000);
    const KString i = id % 5 == 0 ? KString(u"NULL") : IntegerToStr((id % 2 == 0 ? -1 : 1) * id * 7919);
    const KString b = id % 3 == 0 ? KString(u"NULL") : IntegerToStr(int64_t{id} * 1000000007 * (id % 4 == 1 ? -1 : 1));
    Sql(u"INSERT INTO Whole VALUES (" + n + u", " + IntegerToStr(id % 6) + u", " + s + u", " + i + u", " + b + u")");
  }
  Sql(u"INSERT INTO Whole VALUES (1001, 7, -32768, -2147483648, -9223372036854775807)");
  Sql(u"INSERT INTO Whole VALUES (1002, 8, 32767, 2147483647, 9223372036854775807)");
  Sql(u"INSERT INTO Whole VALUES (1003, 50, 1, 1, 9223372036854775000)");
  Sql(u"INSERT INTO Whole VALUES (1004, 50, 1, 1, 9000)");
  const char16_t* const queries[] = {
      u"SELECT G, COUNT(*), SUM(S), SUM(I), SUM(B), COUNT(S), COUNT(I), COUNT(B) FROM Whole WHERE G < 50 GROUP BY G",
      u"SELECT G, MIN(S), MAX(S), MIN(I), MAX(I), MIN(B), MAX(B) FROM Whole GROUP BY G",
      u"SELECT S, SUM(B), MIN(I), COUNT(B), SUM(I + 0) FROM Whole WHERE G < 50 GROUP BY S",
      u"SELECT G, SUM(B) - SUM(CAST(B AS BIGINT)), MAX(I) - MIN(I), COUNT(I) * 2 FROM Whole WHERE G < 50 GROUP BY G",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);

  const char16_t* const failing = u"SELECT G, COUNT(*), SUM(B) FROM Whole GROUP BY G";
  const std::string general = FailureOf(failing, TKDBSessionManager::DefaultQueryMemoryBudget, false);
  EXPECT_EQ(general,
            "1011 An error occurred with the value 9223372036854775000 (The value BIGINT sum is out of the range "
            "of permissible values for the BigInt type)");
  for (int64_t budget : {TKDBSessionManager::DefaultQueryMemoryBudget, int64_t{4096}, int64_t{0}})
    EXPECT_EQ(FailureOf(failing, budget, true), general) << "under a budget of " << budget;
  EXPECT_EQ(TemporaryFiles(), 0u);
}

// Select items that only read a source's column are copied from the source's row into the
// result row: every kind of stored value, NULLs beside values in one column, rows of Nulls of an
// outer join, a column selected twice, sources reached by a hash and a seek, and a sub-query
// reading the outer row give what the general build gives, in memory and spilled.
TEST_F(QueryMemory, SelectedColumnsMatchTheGeneralBuild) {
  Sql(u"CREATE TABLE Kinds (ID INTEGER, Small SMALLINT, Big BIGINT, Flag BOOLEAN, Price DECIMAL(10,2), "
      u"Ratio FLOAT, Day DATE, Moment TIMESTAMP, Code CHAR(6), Bytes VARBYTE(8), Doc CLOB, PRIMARY KEY (ID))");
  for (int32_t id = 1; id <= 90; ++id) {
    const KString n = IntegerToStr(id);
    // Every fifth row NULL in every column but its key; the others vary by column.
    if (id % 5 == 0) {
      Sql(u"INSERT INTO Kinds (ID) VALUES (" + n + u")");
      continue;
    }
    Sql(u"INSERT INTO Kinds VALUES (" + n + u", " + IntegerToStr(id % 61) + u", " + IntegerToStr(id % 23) + u", " +
        (id % 2 == 0 ? u"TRUE" : u"FALSE") + u", " + n + u".25, " + n + u" / 8.0, DATE '2024-03-" +
        IntegerToStr(1 + id % 28) + u"', TIMESTAMP '2024-03-01 10:" + IntegerToStr(10 + id % 50) + u":00', 'c" + n +
        u"', X'" + KString(id % 3 == 0 ? u"" : u"0A0B") + u"', 'doc " + n + u"')");
  }
  const char16_t* const queries[] = {
      u"SELECT I.ID, K.Code, K.Price, I.Label, K.Flag, K.Ratio, K.Day, K.Moment, K.Bytes, K.Doc, I.Amount, K.Big "
      u"FROM Items I INNER JOIN Kinds K ON K.Small = I.Grp",
      u"SELECT I.ID, K.ID, K.Code, K.Small, K.Code, I.Note, I.Amount FROM Items I LEFT OUTER JOIN Kinds K "
      u"ON K.Small = I.Grp + 40 WHERE I.ID < 400",
      u"SELECT K.ID, I.ID, I.Label, I.Note, K.Price FROM Kinds K INNER JOIN Items I ON I.ID = K.Big * 7",
      u"SELECT I.ID, I.Amount, (SELECT MAX(K.Code) FROM Kinds K WHERE K.Small = I.Grp), I.Label FROM Items I "
      u"WHERE I.ID < 300",
      u"SELECT K.Code, K.Doc, K.Ratio, K.Moment FROM Kinds K",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);
  EXPECT_EQ(TemporaryFiles(), 0u);
}

// Result rows whose items are copied from their source's row are stored byte for byte as the
// general build stores them: a NULL, or a shorter text, after a longer value in the same result
// value leaves nothing of the earlier row behind, whether rows between were stored or dropped as
// duplicates.
TEST_F(QueryMemory, CopiedItemsStoreTheBytesOfTheGeneralBuild) {
  // Every stored row of Text's result table, in row-number order.
  auto storedRows = [&](const char16_t* Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    statement->WriteWantLiveResult(false);
    std::vector<std::vector<uint8_t>> rows;
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      auto* local = dynamic_cast<TKDBLocalCursor*>(cursor.get());
      auto* table = local != nullptr ? dynamic_cast<TKDBTableManager*>(local->ReadTableManager()) : nullptr;
      EXPECT_NE(table, nullptr) << ToUtf8(Text);
      if (table != nullptr) {
        std::unique_ptr<TKDBRowsetRow> row = table->CreateNewRow();
        for (int32_t number = 1; number <= table->ReadPhysicalRowCount(); ++number) {
          if (!table->ReadRowByNumber(number, *row)) continue;
          const uint8_t* bytes = row->ReadBufferStream().ReadMemory();
          rows.emplace_back(bytes, bytes + row->ReadBufferStream().ReadSize());
        }
      }
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return rows;
  };
  const char16_t* const queries[] = {
      u"SELECT I.Label, I.Amount, I.Note, I.ID FROM Items I ORDER BY I.Amount, I.ID",
      u"SELECT DISTINCT I.Label, I.Amount FROM Items I",
  };
  for (const char16_t* text : queries) {
    Session->WriteQueryOptimizer(false);
    const std::vector<std::vector<uint8_t>> general = storedRows(text);
    Session->WriteQueryOptimizer(true);
    EXPECT_FALSE(general.empty()) << ToUtf8(text);
    EXPECT_TRUE(storedRows(text) == general) << ToUtf8(text);
  }
}

// A result stored row by row that fails part-way (past the budget or within it, with the
// optimizer's way of storing rows or the general one) fails with the same error, leaves no file
// behind, and the statement's next result is whole.
TEST_F(QueryMemory, AStoredResultFailingPartWayFailsAlikeEveryWay) {
  const char16_t* const failing[] = {
      // A note that is no number from ID 1500 (1800) on, after the rows before it were stored.
      u"SELECT ID, CAST(CASE WHEN ID < 1500 THEN '7' ELSE Note END AS INTEGER) FROM Items ORDER BY Note",
      u"SELECT I.ID, J.Note, CAST(CASE WHEN I.ID < 1800 THEN '7' ELSE J.Note END AS INTEGER) FROM Items I "
      u"INNER JOIN Items J ON J.ID = I.Grp + 1",
  };
  for (const char16_t* text : failing) {
    const std::string general = FailureOf(text, TKDBSessionManager::DefaultQueryMemoryBudget, false);
    EXPECT_NE(general, "no error") << ToUtf8(text);
    for (int64_t budget : {TKDBSessionManager::DefaultQueryMemoryBudget, int64_t{4096}, int64_t{0}})
      EXPECT_EQ(FailureOf(text, budget, true), general) << ToUtf8(text) << " under a budget of " << budget;
  }
  EXPECT_EQ(TemporaryFiles(), 0u);
  const Texts whole = Run(u"SELECT ID, Note FROM Items ORDER BY Note, ID", 4096);
  ASSERT_EQ(whole.size(), static_cast<size_t>(ItemCount));
  EXPECT_EQ(Run(u"SELECT ID, Note FROM Items ORDER BY Note, ID", 0), whole);
}

// Groups over a table with gaps: deleted rows, slots taken again by new rows and a run of
// deleted rows at the end. Read in one pass over the stored rows or along the cursor (a WHERE
// on the key narrows it to a range, one on another column to a filter) they give the general
// build's rows, within the budget, outgrowing it part-way and with none.
TEST_F(QueryMemory, GroupsOverDeletedAndReusedRowsMatchTheGeneralBuild) {
  Sql(u"DELETE FROM Items WHERE ID MOD 3 = 0 OR ID > 1900");
  Database->StartTransaction(TKDBStringsArray{}, -1);
  for (int32_t id = ItemCount + 1; id <= ItemCount + 200; ++id)
    Insert(u"Items", {id, GroupOf(id) + 100, LabelOf(id).c_str(), AmountOf(id), NoteOf(id).c_str()});
  Database->Commit(false, false);
  Sql(u"DELETE FROM Items WHERE ID > 2150");
  const char16_t* const queries[] = {
      u"SELECT Grp, COUNT(*), SUM(Amount) FROM Items GROUP BY Grp",
      u"SELECT Label, COUNT(*), MAX(Note), AVG(Amount) FROM Items GROUP BY Label",
      u"SELECT Grp, COUNT(*) FROM Items WHERE ID BETWEEN 100 AND 1200 GROUP BY Grp",
      u"SELECT Grp, MIN(ID) FROM Items WHERE Note LIKE '%1%' GROUP BY Grp",
      u"SELECT Amount, COUNT(*) FROM Items WHERE ID MOD 7 <> 0 GROUP BY Amount ORDER BY 2 DESC, 1",
  };
  for (const char16_t* text : queries) ExpectAsTheGeneralBuild(text);
}

// A grouping stopped through the session's progress keeps the groups of the rows it read before
// the stop, read in one pass or along the cursor alike.
TEST_F(QueryMemory, AStoppedGroupingKeepsTheGroupsOfTheRowsReadBeforeTheStop) {
  const KString text = u"SELECT Grp, COUNT(*), SUM(Amount) FROM Items GROUP BY Grp";
  Session->WriteProgressInterval(0);
  auto stoppedAfter = [&](int32_t Asks, bool Optimized) {
    int32_t asked = 0;
    Session->WriteOnProgress([&](int32_t Percent, bool& Continue) {
      if (Percent > 0 && Percent < 100) Continue = ++asked < Asks;
    });
    Session->WriteQueryOptimizer(Optimized);
    TKDBLocalStatementManager* statement = Prepare(text);
    statement->WriteWantLiveResult(false);
    statement->WriteWantProgress(true);
    Texts rows;
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      rows = Rows(*cursor);
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    Session->WriteQueryOptimizer(true);
    Session->WriteOnProgress(nullptr);
    return rows;
  };
  for (int32_t asks : {1, 2, 700, ItemCount - 1}) {
    const Texts general = stoppedAfter(asks, false);
    EXPECT_FALSE(general.empty());
    EXPECT_EQ(stoppedAfter(asks, true), general) << "stopped at ask " << asks;
  }
  EXPECT_NE(stoppedAfter(700, true), Run(text, TKDBSessionManager::DefaultQueryMemoryBudget));
}

}  // namespace
}  // namespace kdb
