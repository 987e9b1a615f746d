// INSERT, UPDATE and DELETE run as SQL through prepared statements over a small meet table:
// the affected count and the table afterwards, row-value SET pairs, output parameters, INSERT ...
// SELECT by position, batch flushes, aborts through the progress event, trigger vetoes, the
// plan text, and set-wide UPDATE and DELETE checked against a model of their table (each
// selected row changed once, whatever access reaches it; a failure halfway changing nothing);
// then another process's row lock (met row by row, or by a change that locks the table's rows
// at once), a table kept idle between statements against another process's exclusive open, an
// INSERT ... SELECT whose source another process changes part-way, and statements of a forked
// child killed midway.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/kdbparam.h"
#include "engine/local/kdblocal_services.h"
#include "engine/storage/kdbstorage_tablemgr.h"
#include "platform/os/osfile.h"
#include "platform/os/ossystem.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

class DataChanges : public QueryTest {
 protected:
  // A fresh table Name (ID primary key, Name, Team indexed, Score) with five divers.
  void MakeDivers(const KString& Name) {
    Run(u"CREATE TABLE " + Name +
        u" (ID INTEGER, Name VARCHAR(20), Team INTEGER, Score INTEGER, PRIMARY KEY (ID))");
    Run(u"CREATE INDEX ByTeam ON " + Name + u" (Team)");
    Run(u"INSERT INTO " + Name +
        u" VALUES (1, 'Ann', 1, 10), (2, 'Bob', 1, 20), (3, 'Cid', 2, 30), (4, 'Dee', 2, 40), (5, 'Eve', "
        u"NULL, 50)");
  }

  // Prepares, runs once and answers the affected row count.
  int32_t Run(const KString& Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    } catch (...) {
      Free(statement);
      throw;
    }
    const int32_t affected = statement->ReadAffectedRowCount();
    Free(statement);
    return affected;
  }

  std::vector<std::string> Contents(const KString& Name) {
    return Query(u"SELECT * FROM " + Name + u" ORDER BY ID");
  }

  static KString Substitute(KString Text, const KString& Name) {
    Text += u' ';
    for (size_t at = Text.find(u" T "); at != KString::npos; at = Text.find(u" T ", at))
      Text.replace(at + 1, 1, Name);
    Text.pop_back();
    return Text;
  }

  // The table manager under a cursor on Table, opened into Cursor (which keeps it open); null
  // for a table of another kind.
  TKDBTableManager* OpenTableManager(const KString& Table, std::unique_ptr<TKDBCursor>& Cursor) {
    Cursor.reset(Database->OpenQueryTable(KString(), Table, true));
    return dynamic_cast<TKDBTableManager*>(static_cast<TKDBLocalCursor&>(*Cursor).ReadTableManager());
  }

  // Each record of published table Table's log past its publish ids, operation and time stamp:
  // the columns and their values.
  std::vector<std::string> Logged(const KString& Table) {
    std::unique_ptr<TKDBCursor> cursor;
    TKDBTableManager* manager = OpenTableManager(Table, cursor);
    std::vector<std::string> records;
    if (manager == nullptr) return records;
    TKDBMemoryStream record(CharacterSetUnicode);
    for (int32_t block = 1; block <= manager->GetPublishedUpdatesManager()->ReadLastNumber();) {
      record.Truncate();
      manager->ReadPublishedUpdatesStream(block, record, false);
      record.WritePosition(0);
      KString id;
      for (int32_t ids = record.ReadInteger(); ids > 0; --ids) record.ReadString(id);
      record.ReadInteger();
      record.ReadLargeInt();
      records.emplace_back(reinterpret_cast<const char*>(record.ReadMemory()) + record.ReadPosition(),
                           static_cast<size_t>(record.ReadSize() - record.ReadPosition()));
    }
    return records;
  }

  // The slots of each row of Table's row file in row-number order (the row id among them, and
  // the padding after them: all but the row header), with its status.
  std::vector<std::string> RowSlots(const KString& Table) {
    std::unique_ptr<TKDBCursor> cursor;
    TKDBTableManager* manager = OpenTableManager(Table, cursor);
    std::vector<std::string> rows;
    if (manager == nullptr) return rows;
    TKDBRowsetManager& file = *manager->GetRowsetManager();
    for (int32_t number = 1; number <= file.ReadLastNumber(); ++number) {
      TKDBRowsetRow* row = file.GetRow(number, false, 0, 0);
      TKDBMemoryStream& bytes = row->ReadBufferStream();
      rows.push_back(std::to_string(row->ReadStatus()) + ":" +
                     std::string(reinterpret_cast<const char*>(bytes.ReadMemory()) + RowHeaderSize,
                                 static_cast<size_t>(bytes.ReadSize() - RowHeaderSize)));
      file.PutRow(row);
    }
    return rows;
  }

  int32_t Tables = 0;
  KString NextTable() { return u"D" + FromUtf8(std::to_string(++Tables)); }
};

TEST_F(DataChanges, StatementsReportTheirRowsAndLeaveTheTableChanged) {
  const std::vector<std::string> original{"1|Ann|1|10", "2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|40",
                                          "5|Eve|NULL|50"};
  struct Case {
    const char16_t* Statement;  // " T " names the case's own table
    int32_t Affected;
    std::vector<std::string> After;
  };
  const Case cases[] = {
      {u"INSERT INTO T (ID, Name) VALUES (8, 'Hal'), (6, 'Fay'), (7, 'Gus')",
       3,
       {"1|Ann|1|10", "2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50", "6|Fay|NULL|NULL",
        "7|Gus|NULL|NULL", "8|Hal|NULL|NULL"}},
      {u"UPDATE T SET Score = Score + 1 WHERE Team = 1",
       2,
       {"1|Ann|1|11", "2|Bob|1|21", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50"}},
      // Pairs assign in place: the second pair reads what the first one wrote.
      {u"UPDATE T SET Team = Score, Score = Team WHERE ID = 1",
       1,
       {"1|Ann|10|10", "2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50"}},
      // Changing the key each row is reached by must not visit a row twice.
      {u"UPDATE T SET ID = ID + 10",
       5,
       {"11|Ann|1|10", "12|Bob|1|20", "13|Cid|2|30", "14|Dee|2|40", "15|Eve|NULL|50"}},
      // Changing the filtered column does not re-filter the rows still to come.
      {u"UPDATE T SET Team = 2 WHERE Team = 1",
       2,
       {"1|Ann|2|10", "2|Bob|2|20", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50"}},
      {u"UPDATE T SET Score = 0 WHERE Team = 2 AND Score > 35",
       1,
       {"1|Ann|1|10", "2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|0", "5|Eve|NULL|50"}},
      {u"UPDATE T SET Score = 0 WHERE ID = 99", 0, original},
      {u"UPDATE T D SET Score = D.Score * 2 WHERE D.ID < 3 OR D.Name = 'Eve'",
       3,
       {"1|Ann|1|20", "2|Bob|1|40", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|100"}},
      {u"DELETE FROM T WHERE Team = 2", 2, {"1|Ann|1|10", "2|Bob|1|20", "5|Eve|NULL|50"}},
      {u"DELETE FROM T WHERE Score > 15 AND Score < 45", 3, {"1|Ann|1|10", "5|Eve|NULL|50"}},
      {u"DELETE FROM T WHERE Team IS NULL", 1, {"1|Ann|1|10", "2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|40"}},
      {u"DELETE FROM T", 5, {}},
      // A row written with the values it had is still a row the statement updated.
      {u"UPDATE T SET Score = Score WHERE ID = 1", 1, original},
  };
  for (const Case& each : cases) {
    const KString table = NextTable();
    MakeDivers(table);
    const KString text = Substitute(each.Statement, table);
    SCOPED_TRACE(ToUtf8(text));
    EXPECT_EQ(Run(text), each.Affected);
    EXPECT_EQ(Contents(table), each.After);
  }
}

TEST_F(DataChanges, RowValuePairsAssignTheirMembersFromOneEvaluatedRow) {
  struct Case {
    const char16_t* Statement;  // " T " names the case's own table
    int32_t Affected;
    std::vector<std::string> After;
  };
  const Case cases[] = {
      {u"UPDATE T SET (Team, Score) = (9, Score + 1) WHERE ID = 1",
       1,
       {"1|Ann|9|11", "2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50"}},
      // A row is read whole before its members are written: this swaps, written with bare
      // columns or with expressions alike.
      {u"UPDATE T SET (Team, Score) = (Score, Team) WHERE ID < 3",
       2,
       {"1|Ann|10|1", "2|Bob|20|1", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50"}},
      {u"UPDATE T SET (Team, Score) = (Score + 0, Team + 0) WHERE ID = 3",
       1,
       {"1|Ann|1|10", "2|Bob|1|20", "3|Cid|30|2", "4|Dee|2|40", "5|Eve|NULL|50"}},
      // Between pairs the in-place rule holds: a later pair reads what the row pair wrote, and
      // the row pair reads what an earlier plain pair wrote.
      {u"UPDATE T SET (Team, Score) = (Score, Team), ID = Team + 100 WHERE ID = 4",
       1,
       {"1|Ann|1|10", "2|Bob|1|20", "3|Cid|2|30", "5|Eve|NULL|50", "140|Dee|40|2"}},
      {u"UPDATE T SET Score = 7, (Name, Team) = ('Zed', Score) WHERE ID = 5",
       1,
       {"1|Ann|1|10", "2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|40", "5|Zed|7|7"}},
      // A sub-query gives the members from its one row, nulls when it has none.
      {u"UPDATE T SET (Name, Score) = (SELECT Name, Score FROM T WHERE ID = 5) WHERE Team = 2",
       2,
       {"1|Ann|1|10", "2|Bob|1|20", "3|Eve|2|50", "4|Eve|2|50", "5|Eve|NULL|50"}},
      {u"UPDATE T O SET (Team, Score) = (SELECT S.Score, S.Team FROM T S WHERE S.ID = O.ID + 1) WHERE ID < 3",
       2,
       {"1|Ann|20|1", "2|Bob|30|2", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50"}},
      {u"UPDATE T SET (Team, Score) = (SELECT Team, Score FROM T WHERE ID = 99) WHERE ID = 1",
       1,
       {"1|Ann|NULL|NULL", "2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50"}},
      // The filtered column changes through a row pair without re-filtering the rows to come.
      {u"UPDATE T SET (Team, ID) = (Team + 1, ID + 10) WHERE Team = 1",
       2,
       {"3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50", "11|Ann|2|10", "12|Bob|2|20"}},
  };
  for (const Case& each : cases) {
    const KString table = NextTable();
    MakeDivers(table);
    const KString text = Substitute(each.Statement, table);
    SCOPED_TRACE(ToUtf8(text));
    EXPECT_EQ(Run(text), each.Affected);
    EXPECT_EQ(Contents(table), each.After);
  }
}

TEST_F(DataChanges, RowValuePairsTakeParametersAndRefuseMismatchedRows) {
  MakeDivers(u"Meet");
  TKDBLocalStatementManager* statement = Prepare(u"UPDATE Meet SET (Name, Score) = (?, ?) WHERE ID = ?");
  TKDBParamValues& params = *statement->ReadParamValues();
  ASSERT_EQ(params.ReadCount(), 3);
  params.ReadItems(0)->WriteAsString(u"Fay");
  params.ReadItems(1)->WriteAsInteger(77);
  params.ReadItems(2)->WriteAsInteger(2);
  std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
  EXPECT_EQ(statement->ReadAffectedRowCount(), 1);
  Free(statement);
  const std::vector<std::string> after{"1|Ann|1|10", "2|Fay|1|77", "3|Cid|2|30", "4|Dee|2|40",
                                       "5|Eve|NULL|50"};
  EXPECT_EQ(Contents(u"Meet"), after);
  for (const char16_t* text : {
           u"UPDATE Meet SET (Team, Score) = (1, 2, 3)",
           u"UPDATE Meet SET (Team, Score) = (1)",
           u"UPDATE Meet SET (Team, Score) = 5",
           u"UPDATE Meet SET Team = (1, 2)",
           u"UPDATE Meet SET (Team, 1) = (1, 2)",
           u"UPDATE Meet SET (Team, Score) = (SELECT ID FROM Meet)",
           u"UPDATE Meet SET (Team, Score) = (SELECT ID, Name FROM Meet)",
           // A sub-query that stands for one row may not give two.
           u"UPDATE Meet SET (Team, Score) = (SELECT Team, Score FROM Meet WHERE ID < 3)",
       }) {
    SCOPED_TRACE(ToUtf8(text));
    EXPECT_THROW(Run(text), EKDBException);
  }
  EXPECT_EQ(Contents(u"Meet"), after) << "a refused statement changes nothing";
}

TEST_F(DataChanges, AFailingRowLeavesTheRowsBeforeItAndTheTableUsable) {
  MakeDivers(u"Meet");
  EXPECT_THROW(Run(u"INSERT INTO Meet VALUES (6, 'Fay', 1, 1), (1, 'Dup', 1, 1), (7, 'Gus', 1, 1)"),
               EKDBException);
  EXPECT_EQ(Contents(u"Meet"), (std::vector<std::string>{"1|Ann|1|10", "2|Bob|1|20", "3|Cid|2|30",
                                                         "4|Dee|2|40", "5|Eve|NULL|50", "6|Fay|1|1"}));
  EXPECT_THROW(Run(u"UPDATE Meet SET ID = 1 WHERE ID = 2"), EKDBException);
  EXPECT_EQ(Run(u"UPDATE Meet SET Score = 1 WHERE ID = 2"), 1)
      << "the row the failed update held is not left locked";
}

TEST_F(DataChanges, OutputParametersReceiveTheInsertedValues) {
  MakeDivers(u"Meet");
  TKDBLocalStatementManager* statement =
      Prepare(u"INSERT INTO Meet (ID, Name, Score) VALUES (?, ?, ?), (?, 'Ivy', 3)");
  TKDBParamValues& params = *statement->ReadParamValues();
  ASSERT_EQ(params.ReadCount(), 4);
  params.ReadItems(0)->WriteAsInteger(6);
  params.ReadItems(1)->WriteAsString(u"Fay");
  params.ReadParams(1)->WriteParamType(ParamTypeInputOutput);
  params.ReadItems(2)->WriteAsInteger(9);
  params.ReadParams(2)->WriteParamType(ParamTypeOutput);
  params.ReadItems(3)->WriteAsInteger(7);
  std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
  EXPECT_EQ(statement->ReadAffectedRowCount(), 2);
  EXPECT_EQ(params.ReadItems(1)->ReadAsString(), u"Fay");
  EXPECT_EQ(params.ReadItems(2)->ReadAsInteger(), 9);
  Free(statement);
  EXPECT_EQ(Query(u"SELECT ID, Name, Score FROM Meet WHERE ID > 5 ORDER BY ID"),
            (std::vector<std::string>{"6|Fay|9", "7|Ivy|3"}));
}

// An output parameter on a column the table fills receives what the table gave the row, not the
// NULL it was given: the identity counts on from row to row and execution to execution.
TEST_F(DataChanges, OutputParametersReceiveWhatTheTableFilledIn) {
  Run(u"CREATE TABLE Gen (ID INTEGER, Seq INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 1) NOT NULL, "
      u"PRIMARY KEY (ID))");
  TKDBLocalStatementManager* statement = Prepare(u"INSERT INTO Gen (ID, Seq) VALUES (?, ?)");
  TKDBParamValues& params = *statement->ReadParamValues();
  ASSERT_EQ(params.ReadCount(), 2);
  params.ReadParams(1)->WriteParamType(ParamTypeOutput);
  for (int32_t id = 1; id <= 2; ++id) {
    params.ReadItems(0)->WriteAsInteger(id * 10);
    params.ReadItems(1)->WriteNull(true);
    std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    ASSERT_FALSE(params.ReadItems(1)->ReadNull()) << "execution " << id << " left its output NULL";
    // START WITH names the value before the first one given.
    EXPECT_EQ(params.ReadItems(1)->ReadAsInteger(), id + 1) << "execution " << id;
  }
  Free(statement);
  EXPECT_EQ(Query(u"SELECT ID, Seq FROM Gen ORDER BY ID"), (std::vector<std::string>{"10|2", "20|3"}));
}

TEST_F(DataChanges, InsertSelectMapsColumnsByPosition) {
  MakeDivers(u"Meet");
  Run(u"CREATE TABLE Copy (ID INTEGER, Name VARCHAR(20), Team INTEGER, Score INTEGER)");
  EXPECT_EQ(Run(u"INSERT INTO Copy (Score, ID, Name) SELECT ID, Score, Name FROM Meet WHERE Team = 2"), 2);
  EXPECT_EQ(Query(u"SELECT * FROM Copy ORDER BY ID"),
            (std::vector<std::string>{"30|Cid|NULL|3", "40|Dee|NULL|4"}));
  EXPECT_EQ(Run(u"INSERT INTO Copy SELECT * FROM Copy"), 2) << "the rows it inserts are not read again";
  EXPECT_EQ(Run(u"INSERT INTO Copy SELECT * FROM Meet WHERE ID > 99"), 0);
}

// A column copied into one of its own type and size is copied as stored: every type must read
// back from the target as the source holds it, NULLs, empty text and blank padding included, and
// grouping must show the values it groups by the same way.
// A set of rows copied by INSERT ... SELECT is filled and refused as single inserts of the same
// rows are: identity and default values given row by row, and a NULL in a column that takes
// none refused with the same error (the first such column named), leaving no row behind.
TEST_F(DataChanges, InsertSelectFillsAndRefusesEachRowAsSingleInsertsDo) {
  struct TCase {
    const char* Name;
    std::vector<const char16_t*> Rows;  // (ID, A, B) in the order they are copied
  };
  const std::vector<TCase> cases = {
      {"every row kept", {u"1, 10, 'x'", u"2, 20, NULL", u"3, 30, 'z'"}},
      {"A missing midway", {u"1, 10, 'x'", u"2, NULL, 'y'", u"3, 30, 'z'"}},
      {"ID and A missing midway", {u"1, 10, 'x'", u"NULL, NULL, 'y'", u"3, 30, 'z'"}},
  };
  const KString shape =
      u" (Seq INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 1) NOT NULL, ID INTEGER NOT NULL, "
      u"A INTEGER NOT NULL, B VARCHAR(10) DEFAULT 'dflt', PRIMARY KEY (Seq))";
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const KString source = NextTable(), copied = NextTable(), single = NextTable();
    Run(u"CREATE TABLE " + source + u" (Ord INTEGER, ID INTEGER, A INTEGER, B VARCHAR(10))");
    Run(u"CREATE TABLE " + copied + shape);
    Run(u"CREATE TABLE " + single + shape);
    // The refusal with the target's name in it as "T".
    auto refusal = [&](const KString& Target, const KString& Text) {
      std::string text = Refusal([&] { Run(Text); });
      const std::string name = " " + ToUtf8(Target) + " ";
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), " T ");
      return text;
    };
    std::string singleRefusal = "none";
    for (size_t index = 0; index < test.Rows.size(); ++index) {
      Run(u"INSERT INTO " + source + u" VALUES (" + FromUtf8(std::to_string(index)) + u", " + test.Rows[index] +
          u")");
      if (singleRefusal == "none")
        singleRefusal = refusal(single, u"INSERT INTO " + single + u" (ID, A, B) VALUES (" + test.Rows[index] + u")");
    }
    const std::string setRefusal =
        refusal(copied, u"INSERT INTO " + copied + u" (ID, A, B) SELECT ID, A, B FROM " + source + u" ORDER BY Ord");
    EXPECT_EQ(setRefusal, singleRefusal);
    if (singleRefusal == "none")
      EXPECT_EQ(Query(u"SELECT * FROM " + copied + u" ORDER BY Seq"), Query(u"SELECT * FROM " + single + u" ORDER BY Seq"));
    else
      EXPECT_TRUE(Query(u"SELECT * FROM " + copied).empty()) << "a refused set keeps none of its rows";
  }
}

TEST_F(DataChanges, InsertSelectAndGroupingCarryEachTypeAsStored) {
  const char16_t* columns =
      u"(ID INTEGER, S SMALLINT, B BIGINT, F FLOAT, D DECIMAL(10,2), L BOOLEAN, DT DATE, TS TIMESTAMP, "
      u"V VARCHAR(5), C CHAR(4))";
  Run(KString(u"CREATE TABLE Src ") + columns);
  Run(KString(u"CREATE TABLE Dst ") + columns);
  Run(u"INSERT INTO Src VALUES (1, -2, 7000000000, 2.5, 12.34, TRUE, DATE '2020-02-29', "
      u"TIMESTAMP '2020-03-01 09:00:00', 'Ann', 'AB')");
  Run(u"INSERT INTO Src VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  Run(u"INSERT INTO Src VALUES (3, 0, 0, 0, 0, FALSE, DATE '2020-03-01', TIMESTAMP '2020-03-01 09:00:00', '', "
      u"'ABCD')");
  Run(u"INSERT INTO Src VALUES (4, -2, 7000000000, 2.5, 12.34, TRUE, DATE '2020-02-29', "
      u"TIMESTAMP '2020-03-01 09:00:00', 'Ann', 'AB')");
  EXPECT_EQ(Run(u"INSERT INTO Dst SELECT * FROM Src"), 4);
  EXPECT_EQ(Query(u"SELECT * FROM Dst ORDER BY ID"), Query(u"SELECT * FROM Src ORDER BY ID"));
  EXPECT_EQ(Query(u"SELECT V || '|' || C || '|', COUNT(*) FROM Dst WHERE ID <> 2 GROUP BY V, C ORDER BY 2"),
            (std::vector<std::string>{"|ABCD||1", "Ann|AB  ||2"}));
  EXPECT_EQ(Query(u"SELECT S, B, F, D, L, DT, TS, COUNT(*) FROM Dst GROUP BY S, B, F, D, L, DT, TS ORDER BY 8, 1"),
            Query(u"SELECT S, B, F, D, L, DT, TS, COUNT(*) FROM Src GROUP BY S, B, F, D, L, DT, TS ORDER BY 8, 1"));
}

// One source column feeds a target of its own form, copied as stored, and targets of other
// lengths, scales and types, converted, row after row with NULLs between: every target reads
// as the same values handed over through expressions (which are never copied as stored). A
// value that only a later row brings and its target cannot take refuses the statement, and
// nothing of it stays.
TEST_F(DataChanges, InsertSelectCopiesOrConvertsEachColumnPairAtEveryRow) {
  Run(u"CREATE TABLE Src (ID INTEGER, Name VARCHAR(8), Code CHAR(4), Amount DECIMAL(10,2), Score FLOAT)");
  Run(u"INSERT INTO Src VALUES (1, 'Ann', 'AB', 12.34, 2.5), (2, NULL, NULL, NULL, NULL), "
      u"(3, 'Bo', 'ABCD', -0.05, 7.75), (4, '', '', 0, 0)");
  const char16_t* target =
      u" (ID INTEGER, Name VARCHAR(8), Wide VARCHAR(12), Code CHAR(4), Padded CHAR(6), Amount DECIMAL(10,2), "
      u"Rounded DECIMAL(10,1), Score FLOAT, Whole INTEGER)";
  Run(KString(u"CREATE TABLE Dst") + target);
  Run(KString(u"CREATE TABLE Expected") + target);
  EXPECT_EQ(Run(u"INSERT INTO Dst SELECT ID, Name, Name, Code, Code, Amount, Amount, Score, Score FROM Src"),
            4);
  EXPECT_EQ(
      Run(u"INSERT INTO Expected SELECT ID + 0, CASE WHEN ID > 0 THEN Name END, CASE WHEN ID > 0 THEN Name "
          u"END, CASE WHEN ID > 0 THEN Code END, CASE WHEN ID > 0 THEN Code END, Amount + 0, Amount + 0, "
          u"Score + 0, Score + 0 FROM Src"),
      4);
  EXPECT_EQ(Query(u"SELECT * FROM Dst ORDER BY ID"), Query(u"SELECT * FROM Expected ORDER BY ID"));
  EXPECT_EQ(Query(u"SELECT Code || '|' || Padded || '|', Rounded, Whole FROM Dst WHERE ID = 3"),
            (std::vector<std::string>{"ABCD|ABCD  ||-0.1|7"}));

  Run(u"CREATE TABLE Narrow (ID INTEGER, Name VARCHAR(8), Short VARCHAR(2))");
  Run(u"INSERT INTO Src VALUES (5, 'Cyd', 'X', 1, 1)");
  EXPECT_NE(Refusal([&] {
              Run(u"INSERT INTO Narrow SELECT ID, Name, Name FROM Src WHERE ID > 1 ORDER BY ID");
            }).find("(The value Cyd would result in truncation)"),
            std::string::npos);
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Narrow"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Run(u"INSERT INTO Narrow SELECT ID, Name, Name FROM Src WHERE ID BETWEEN 2 AND 4 ORDER BY ID"), 3);
  EXPECT_EQ(Query(u"SELECT ID, Name, Short FROM Narrow ORDER BY ID"),
            (std::vector<std::string>{"2|NULL|NULL", "3|Bo|Bo", "4||"}))
      << "a refused statement writes nothing";
}

// Each source value converts to its target column's type, and a column the table fills itself
// takes a NULL silently and refuses anything else, whichever row first brings it.
TEST_F(DataChanges, InsertSelectConvertsPerTargetColumn) {
  MakeDivers(u"Meet");
  Run(u"CREATE TABLE Conv (Seq INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 1) NOT NULL, Score FLOAT, "
      u"Short VARCHAR(3), Team INTEGER)");
  EXPECT_EQ(Run(u"INSERT INTO Conv SELECT CASE WHEN ID = 0 THEN 1 END, Score + 0.5, Name, Team FROM Meet "
                u"WHERE ID > 2"),
            3);
  EXPECT_EQ(Run(u"INSERT INTO Conv (Score, Short) SELECT ID, Name || '' FROM Meet WHERE ID = 1"), 1);
  // The identity's numbers themselves are not this test's matter: only that they rise.
  EXPECT_EQ(Query(u"SELECT Score, Short, Team FROM Conv ORDER BY Seq"),
            (std::vector<std::string>{"30.5|Cid|2", "40.5|Dee|2", "50.5|Eve|NULL", "1|Ann|NULL"}));
  const struct {
    const char16_t* Text;
    std::string Refused;
  } refusals[] = {
      {u"INSERT INTO Conv SELECT CASE WHEN ID = 4 THEN 9 END, Score, Name, Team FROM Meet",
       "1011@0:0 An error occurred with the column Seq (The assignment target is read-only)"},
      {u"INSERT INTO Conv (Short) SELECT Name || 'x' FROM Meet",
       "1011@0:0 An error occurred with the column Short (The value Annx would result in truncation)"},
      {u"INSERT INTO Conv (Team) SELECT Score * 1e12 FROM Meet",
       "(The value 10000000000000 is out of the range of permissible values for the Integer type)"},
  };
  for (const auto& refusal : refusals)
    EXPECT_NE(Refusal([&] { Run(refusal.Text); }).find(refusal.Refused), std::string::npos)
        << ToUtf8(refusal.Text);
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Conv"), (std::vector<std::string>{"4"}))
      << "a refused statement writes nothing";
}

// In one SET list of row pairs and single columns, the column the table fills itself takes a NULL
// silently and refuses anything else at the row that brings it, while the columns beside it are
// written; a NULL given to a NULL column counts the row. A prepared UPDATE run again, after a
// refusal or over other rows, tells the columns apart the same way.
TEST_F(DataChanges, UpdateTellsTheColumnsTheTableFillsApartInEverySetPair) {
  Run(u"CREATE TABLE Gen (ID INTEGER, Seq INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 1) NOT NULL, "
      u"Team INTEGER, Name VARCHAR(10), Score INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Gen (ID, Team, Name, Score) VALUES (1, NULL, 'a', 10), (2, 1, 'b', 20), (3, NULL, 'c', "
      u"30)");
  auto rows = [&] { return Query(u"SELECT ID, Team, Name, Score FROM Gen ORDER BY ID"); };
  TKDBLocalStatementManager* statement = Prepare(
      u"UPDATE Gen SET (Team, Name) = (NULL, Name || 'x'), Seq = CASE WHEN Score > ? THEN 7 END, "
      u"Score = Score + 1, Team = NULL");
  const struct {
    int32_t Bound;     // rows whose Score exceeds it give Seq a value
    int32_t Affected;  // -1: refused
    std::vector<std::string> After;
  } runs[] = {
      {15, -1, {"1|NULL|a|10", "2|1|b|20", "3|NULL|c|30"}},
      {99, 3, {"1|NULL|ax|11", "2|NULL|bx|21", "3|NULL|cx|31"}},
      {0, -1, {"1|NULL|ax|11", "2|NULL|bx|21", "3|NULL|cx|31"}},
      {99, 3, {"1|NULL|axx|12", "2|NULL|bxx|22", "3|NULL|cxx|32"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.Bound);
    statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(run.Bound);
    if (run.Affected < 0) {
      EXPECT_NE(
          Refusal([&] {
            std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
          }).find("1011@0:0 An error occurred with the column Seq (The assignment target is read-only)"),
          std::string::npos);
    } else {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
      EXPECT_EQ(statement->ReadAffectedRowCount(), run.Affected);
    }
    EXPECT_EQ(rows(), run.After);
  }
  Free(statement);
  EXPECT_EQ(Run(u"UPDATE Gen SET Team = NULL, Seq = NULL"), 3) << "NULL over NULL counts every row";
  EXPECT_EQ(Query(u"SELECT COUNT(DISTINCT Seq) FROM Gen"), (std::vector<std::string>{"3"}));
}

// Each row's SET pair writes that row's column with the column's own type: too long a text or
// a number out of the column's range is refused at the row that brings it, a decimal is cut to
// the column's scale, and NULL empties the column. A prepared UPDATE run again after a refusal
// writes every row's own column, not the one the refused copy had reached.
TEST_F(DataChanges, EachRowsAssignmentKeepsTheColumnsTypeAndItsRefusals) {
  Run(u"CREATE TABLE Typed (ID INTEGER, Short VARCHAR(3), Price DECIMAL(6,2), Day DATE, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Typed VALUES (1, 'a', 1.5, DATE '2020-01-01'), (2, 'bb', 2.5, NULL), "
      u"(3, 'ccc', NULL, DATE '2020-01-03')");
  auto rows = [&] { return Query(u"SELECT ID, Short, Price, Day FROM Typed ORDER BY ID"); };
  const std::vector<std::string> before = rows();
  const struct {
    const char16_t* Text;
    std::string Refused;  // empty: the statement runs
    std::vector<std::string> After;
  } cases[] = {
      {u"UPDATE Typed SET Short = Short || 'x'",
       "1011@0:0 An error occurred with the column Short (The value cccx would result in truncation)",
       before},
      {u"UPDATE Typed SET Price = ID * 1e15",
       "1011@0:0 An error occurred with the value 1.5 (The value 1E15 is out of the range of permissible "
       "values for the Decimal type)",
       before},
      {u"UPDATE Typed SET Price = Price * 1.013, Short = NULL WHERE ID < 3",
       "",
       {"1|NULL|1.52|2020-01-01", "2|NULL|2.53|NULL", "3|ccc|NULL|2020-01-03"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Text));
    if (each.Refused.empty())
      EXPECT_EQ(Run(each.Text), 2);
    else
      EXPECT_NE(Refusal([&] { Run(each.Text); }).find(each.Refused), std::string::npos);
    EXPECT_EQ(rows(), each.After);
  }
  TKDBLocalStatementManager* statement = Prepare(u"UPDATE Typed SET Short = ? || CAST(ID AS VARCHAR(1))");
  for (const char16_t* prefix : {u"abc", u"z"}) {
    statement->ReadParamValues()->ReadItems(0)->WriteAsString(prefix);
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    } catch (const EKDBException&) {
    }
  }
  Free(statement);
  EXPECT_EQ(Query(u"SELECT Short FROM Typed ORDER BY ID"), (std::vector<std::string>{"z1", "z2", "z3"}));
}

// A value of the column's own type written over a stored value and over a NULL, for each
// fixed-size type, and NULL written back: the row shows the value (rounded to the column's scale)
// or NULL, never the old bytes or a value under a NULL mark.
TEST_F(DataChanges, EachFixedSizeTypeIsWrittenOverAValueAndOverANull) {
  Run(u"CREATE TABLE Fixed (ID INTEGER, B BOOLEAN, S SMALLINT, I INTEGER, L BIGINT, F FLOAT, "
      u"M DECIMAL(6,2), D DATE, T TIME, TS TIMESTAMP, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Fixed VALUES (1, FALSE, 1, 1, 1, 1.5, 1.25, DATE '2001-01-01', TIME '01:01:01', "
      u"TIMESTAMP '2001-01-01 01:01:01'), (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  const struct {
    const char16_t* Column;
    const char16_t* Value;
    std::string Shown;
  } cases[] = {
      {u"B", u"TRUE", "TRUE"},
      {u"S", u"CAST(-7 AS SMALLINT)", "-7"},
      {u"I", u"ID + 2147483000", ""},
      {u"L", u"CAST(5000000000 AS BIGINT)", "5000000000"},
      {u"F", u"CAST(-2.75 AS FLOAT)", "-2.75"},
      {u"M", u"CAST(12.345 AS DECIMAL(8,3))", "12.35"},
      {u"D", u"DATE '2024-02-29'", "2024-02-29"},
      {u"T", u"TIME '23:59:58'", "23:59:58"},
      {u"TS", u"TIMESTAMP '2024-02-29 23:59:58'", "2024-02-29 23:59:58"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Column));
    const KString select = KString(u"SELECT ") + each.Column + u" FROM Fixed ORDER BY ID";
    EXPECT_EQ(Run(KString(u"UPDATE Fixed SET ") + each.Column + u" = " + each.Value), 2);
    const std::vector<std::string> written =
        each.Shown.empty() ? std::vector<std::string>{"2147483001", "2147483002"}
                           : std::vector<std::string>{each.Shown, each.Shown};
    EXPECT_EQ(Query(select), written);
    EXPECT_EQ(Run(KString(u"UPDATE Fixed SET ") + each.Column + u" = NULL WHERE ID = 1"), 1);
    EXPECT_EQ(Query(select), (std::vector<std::string>{"NULL", written[1]}));
  }
}

// Each row's integers are read anew as the statement moves from row to row, NULL rows between
// rows with values, and an INTEGER read into a FLOAT product keeps its own conversion.
TEST_F(DataChanges, ArithmeticReadsEachRowsIntegersAcrossNullRows) {
  Run(u"CREATE TABLE Mix (ID INTEGER, S SMALLINT, I INTEGER, L BIGINT, R INTEGER, G FLOAT, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Mix (ID, S, I, L) VALUES (1, 2, 10, 5000000000), (2, NULL, NULL, NULL), (3, -3, 7, -1), "
      u"(4, NULL, 4, NULL), (5, 6, NULL, 8)");
  EXPECT_EQ(Run(u"UPDATE Mix SET R = S + I, G = I * 1.25, L = L - I"), 5);
  EXPECT_EQ(Contents(u"Mix"),
            (std::vector<std::string>{"1|2|10|4999999990|12|12.5", "2|NULL|NULL|NULL|NULL|NULL",
                                      "3|-3|7|-8|4|8.75", "4|NULL|4|NULL|NULL|5", "5|6|NULL|NULL|NULL|NULL"}));
  EXPECT_EQ(Query(u"SELECT ID, S * I, L + S, I - S FROM Mix ORDER BY ID"),
            (std::vector<std::string>{"1|20|4999999992|8", "2|NULL|NULL|NULL", "3|-21|-11|10", "4|NULL|NULL|NULL",
                                      "5|NULL|NULL|NULL"}));
}

// A SET pair "column + constant" or "column - constant" over integers is worked out at each row
// as any expression is: a NULL operand leaves NULL, a later pair reads what an earlier one wrote,
// a SMALLINT takes part as an integer and its column refuses what it cannot hold, and a result
// past 32 bits is refused at the row that brings it with the refusal of the same sum written
// the other way round, nothing of the statement kept.
TEST_F(DataChanges, IntegerStepsReadEachRowAndKeepTheirRefusals) {
  Run(u"CREATE TABLE Steps (ID INTEGER, A INTEGER, B INTEGER, S SMALLINT, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Steps VALUES (1, 10, 1, 1), (2, NULL, 2, NULL), (3, 2147483640, 3, 32760), (4, -5, NULL, "
      u"4)");
  const struct {
    const char16_t* Text;
    const char16_t* Refused;         // null: the statement runs; else the same refusal's other wording
    std::vector<std::string> After;  // a refused statement leaves the table as it was
  } cases[] = {
      {u"UPDATE Steps SET A = A + 7",
       nullptr,
       {"1|17|1|1", "2|NULL|2|NULL", "3|2147483647|3|32760", "4|2|NULL|4"}},
      {u"UPDATE Steps SET A = A + 1", u"UPDATE Steps SET A = 1 + A", {}},
      {u"UPDATE Steps SET B = A - 2147483647, A = B - 1",
       nullptr,
       {"1|-2147483631|-2147483630|1", "2|NULL|NULL|NULL", "3|-1|0|32760", "4|-2147483646|-2147483645|4"}},
      {u"UPDATE Steps SET A = B - 4", u"UPDATE Steps SET A = -4 + B", {}},
      {u"UPDATE Steps SET S = S + 7, A = S - 1",
       nullptr,
       {"1|7|-2147483630|8", "2|NULL|NULL|NULL", "3|32766|0|32767", "4|10|-2147483645|11"}},
      {u"UPDATE Steps SET S = S + 1", u"UPDATE Steps SET S = 1 + S", {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Text));
    const std::vector<std::string> before = Contents(u"Steps");
    if (each.Refused == nullptr) {
      EXPECT_EQ(Run(each.Text), 4);
      EXPECT_EQ(Contents(u"Steps"), each.After);
    } else {
      const std::string refusal = Refusal([&] { Run(each.Text); });
      EXPECT_NE(refusal, "none");
      EXPECT_EQ(refusal, Refusal([&] { Run(each.Refused); }));
      EXPECT_EQ(Contents(u"Steps"), before);
    }
  }
}

// FLOAT arithmetic with integers and FLOATs reads each row's numbers anew across NULL rows, and
// works in extended precision before rounding to a double: 1 + (2^-53 + 2^-70) rounds to 64 bits
// and then to the double 1, and a BIGINT beyond 2^53 joins a sum whole, not rounded first.
TEST_F(DataChanges, FloatArithmeticReadsEachRowsNumbersInExtendedPrecision) {
  Run(u"CREATE TABLE Flo (ID INTEGER, F FLOAT, I INTEGER, L BIGINT, R FLOAT, P FLOAT, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Flo (ID, F, I, L) VALUES (1, 2.5, 3, 4), (2, NULL, 5, NULL), (3, -0.25, NULL, 2), "
      u"(4, 1.110231494954629e-16, 1, NULL), (5, 1, NULL, 9007199254740993)");
  EXPECT_EQ(Run(u"UPDATE Flo SET R = I + F, P = F + L, F = F * I"), 5);
  EXPECT_EQ(Query(u"SELECT ID, F, R, P FROM Flo ORDER BY ID"),
            (std::vector<std::string>{"1|7.5|5.5|6.5", "2|NULL|NULL|NULL", "3|NULL|NULL|1.75",
                                      "4|1.11023149495463E-16|1|NULL", "5|NULL|NULL|9.00719925474099E15"}));
  // R - I is 0 where R is exactly 1; P - L is 1 where P is 2^53 + 2.
  EXPECT_EQ(Query(u"SELECT ID, R - I, L * R, P - L FROM Flo ORDER BY ID"),
            (std::vector<std::string>{"1|2.5|22|2.5", "2|NULL|NULL|NULL", "3|NULL|NULL|-0.25", "4|0|NULL|NULL",
                                      "5|NULL|NULL|1"}));
}

TEST_F(DataChanges, TriggerVetoedRowsAreSkippedAndNotCounted) {
  MakeDivers(u"Meet");
  // The table hands a trigger the columns it reads: each reads ID.
  Run(u"CREATE TRIGGER OnInsert BEFORE INSERT ON Meet WHEN NewRow.ID > 0 BEGIN END");
  Run(u"CREATE TRIGGER OnUpdate BEFORE UPDATE ON Meet WHEN NewRow.ID > 0 BEGIN END");
  Run(u"CREATE TRIGGER OnDelete BEFORE DELETE ON Meet WHEN OldRow.ID > 0 BEGIN END");
  // The hook stands for triggers that abort the write of every even ID.
  Session->ReadTableServices().OnRunTrigger = [](TKDBTrigger&, const TKDBTriggerRun& Run) {
    TKDBRowValues* row = Run.OperationType == 2 ? Run.OldRow : Run.NewRow;
    TKDBTriggerOutcome outcome;
    outcome.Fired = true;
    outcome.Aborted = row->GetValue(1)->ReadAsInteger() % 2 == 0;
    return outcome;
  };
  EXPECT_EQ(Run(u"INSERT INTO Meet VALUES (6, 'Fay', 1, 0), (7, 'Gus', 1, 5)"), 1);
  EXPECT_EQ(Run(u"UPDATE Meet SET Score = 0 WHERE Team = 1"), 2);
  EXPECT_EQ(Contents(u"Meet"), (std::vector<std::string>{"1|Ann|1|0", "2|Bob|1|20", "3|Cid|2|30",
                                                         "4|Dee|2|40", "5|Eve|NULL|50", "7|Gus|1|0"}));
  EXPECT_EQ(Run(u"DELETE FROM Meet WHERE Team = 1"), 2);
  Session->ReadTableServices().OnRunTrigger = nullptr;
  EXPECT_EQ(Contents(u"Meet"),
            (std::vector<std::string>{"2|Bob|1|20", "3|Cid|2|30", "4|Dee|2|40", "5|Eve|NULL|50"}));
}

// The IDs a cursor in physical row order shows, walking from First forward ("1,2,") and then
// from Last backward, each row once; with the row count the cursor states ("=2").
std::string PhysicalIDs(TKDBLocalDatabaseManager& Database, const KString& Table) {
  std::unique_ptr<TKDBCursor> cursor(Database.OpenQueryTable(KString(), Table, true));
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  std::string text;
  auto walk = [&](bool Backward) {
    std::set<int32_t> seen;
    Backward ? cursor->Last() : cursor->First();
    while (!(cursor->ReadBoF() && cursor->ReadEoF())) {
      cursor->ReadCurrentRow(*row);
      int32_t id = row->ReadValues().GetValue(1)->ReadAsInteger();
      if (!seen.insert(id).second) break;
      text += std::to_string(id) + (row->ReadStatus() == 0 ? "," : "(deleted),");
      Backward ? cursor->Prior() : cursor->Next();
      if (Backward ? cursor->ReadBoF() : cursor->ReadEoF()) break;
    }
  };
  walk(false);
  text += " / ";
  walk(true);
  return text + " =" + std::to_string(cursor->ReadRowCount());
}

// A deleted row leaves a physical-order scan at once, in plain and published tables, deleted
// by SQL or through a cursor, whether the deleting session, a session that had the table open
// before, or a new engine on the same files reads it.
TEST_F(DataChanges, APhysicalScanStepsOverDeletedRows) {
  struct Case {
    bool Published;
    bool BySql;                // else through a cursor in physical order
    std::vector<int32_t> IDs;  // deleted, of the five divers
    const char* Left;
  };
  const std::vector<Case> cases = {
      {false, true, {3}, "1,2,4,5, / 5,4,2,1, =4"},  {false, false, {1}, "2,3,4,5, / 5,4,3,2, =4"},
      {false, false, {5}, "1,2,3,4, / 4,3,2,1, =4"}, {true, true, {5}, "1,2,3,4, / 4,3,2,1, =4"},
      {true, false, {3}, "1,2,4,5, / 5,4,2,1, =4"},  {true, true, {1, 2, 4, 5}, "3, / 3, =1"},
      {true, false, {1, 2, 3, 4, 5}, " /  =0"},
  };
  TKDBMixedSessionManager& other = OpenFullSession();
  LoginAsAdministrator(other);
  auto* otherDatabase = static_cast<TKDBLocalDatabaseManager*>(other.OpenDatabase(u"Meet", ltShared));
  std::vector<std::pair<KString, std::string>> tables;
  for (const Case& test : cases) {
    KString name = NextTable();
    SCOPED_TRACE(ToUtf8(name));
    MakeDivers(name);
    if (test.Published) Database->Publish({name}, 0);
    // The other session has read the table before the delete.
    EXPECT_EQ(PhysicalIDs(*otherDatabase, name), "1,2,3,4,5, / 5,4,3,2,1, =5");
    if (test.BySql) {
      KString list;
      for (int32_t id : test.IDs) list += (list.empty() ? u"" : u", ") + IntToKStr(id);
      EXPECT_EQ(Run(u"DELETE FROM " + name + u" WHERE ID IN (" + list + u")"),
                static_cast<int32_t>(test.IDs.size()));
    } else {
      std::unique_ptr<TKDBCursor> cursor(Database->OpenQueryTable(KString(), name, false));
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      for (int32_t id : test.IDs) {
        for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
          cursor->ReadCurrentRow(*row);
          if (row->ReadValues().GetValue(1)->ReadAsInteger() == id) break;
        }
        cursor->GetCurrentRow(*row, true);
        ASSERT_TRUE(cursor->Delete(*row));
      }
    }
    EXPECT_EQ(PhysicalIDs(*Database, name), test.Left) << "the deleting session";
    EXPECT_EQ(PhysicalIDs(*otherDatabase, name), test.Left) << "another session";
    tables.emplace_back(name, test.Left);
  }
  TKDBDatabaseManager* closing = otherDatabase;
  other.CloseDatabase(closing);
  Database->Close(false);
  Database = nullptr;
  Sessions.clear();
  Local = std::make_unique<LocalEngine>(FFolder);
  Session = &OpenFullSession();
  LoginAsAdministrator(*Session);
  Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  for (const auto& [name, left] : tables) EXPECT_EQ(PhysicalIDs(*Database, name), left) << "after reopening";
}

// A prepared INSERT run again writes its row without walking to its target's first row: after
// a DELETE of every row, such a walk would pass each deleted slot ahead of the reused one, for
// every statement.
TEST_F(DataChanges, ARepeatedInsertReadsOnlyTheRowsItWrites) {
  MakeDivers(u"Meet");
  TKDBLocalStatementManager* insert = Prepare(u"INSERT INTO Meet (ID, Name) VALUES (?, 'Row')");
  auto insertIds = [&](int32_t First, int32_t Last) {
    for (int32_t id = First; id <= Last; ++id) {
      insert->ReadParamValues()->ReadItems(0)->WriteAsInteger(id);
      std::unique_ptr<TKDBCursor>(insert->Execute()).reset();
      ASSERT_EQ(insert->ReadAffectedRowCount(), 1);
    }
  };
  insertIds(10, 409);
  EXPECT_EQ(Run(u"DELETE FROM Meet"), 405);
  // A cursor of the session keeps the table, and its row file, open across the statements.
  std::unique_ptr<TKDBCursor> cursor(Database->OpenQueryTable(KString(), u"Meet", true));
  auto* table = dynamic_cast<TKDBTableManager*>(static_cast<TKDBLocalCursor&>(*cursor).ReadTableManager());
  ASSERT_NE(table, nullptr);
  TKDBRowsetManager& rowFile = *table->GetRowsetManager();
  rowFile.ClearStatistics();
  insertIds(1, 50);
  // About three each (the free slot taken, the row written); a walk passes some 400 each.
  EXPECT_LE(rowFile.ReadHits() + rowFile.ReadMisses(), 4 * 50) << "row buffers fetched by 50 inserts";
  Free(insert);
  EXPECT_EQ(Query(u"SELECT COUNT(*), MIN(ID), MAX(ID) FROM Meet"), (std::vector<std::string>{"50|1|50"}));
}

// Rows an INSERT ... SELECT takes off the free list come back last-deleted first and are
// written as appended rows with the same values are: nothing of the deleted rows' bytes (longer
// names, other numbers) stays behind in them.
TEST_F(DataChanges, AnInsertSelectWritesFreedRowsAsItWritesAppendedOnes) {
  Run(u"CREATE TABLE Src (ID INTEGER, Name VARCHAR(20), Score FLOAT, Code CHAR(3))");
  Run(u"INSERT INTO Src VALUES (1, 'Al', 1.5, 'x'), (2, NULL, NULL, NULL), (3, '', 0, ''), (4, 'Bea', -2, 'yz')");
  const char16_t* columns = u" (ID INTEGER, Name VARCHAR(20), Score FLOAT, Code CHAR(3))";
  const KString old = u"(9, 'WWWWWWWWWWWWWWWWWWWW', 9.25, 'WWW')";
  for (const char16_t* name : {u"Reused", u"Appended"}) {
    Run(KString(u"CREATE TABLE ") + name + columns);
    // Four rows first either way, so the copies get the same row ids.
    Run(KString(u"INSERT INTO ") + name + u" VALUES " + old + u", " + old + u", " + old + u", " + old);
  }
  EXPECT_EQ(Run(u"DELETE FROM Reused"), 4);
  EXPECT_EQ(Run(u"INSERT INTO Reused SELECT * FROM Src"), 4);
  EXPECT_EQ(Run(u"INSERT INTO Appended SELECT * FROM Src"), 4);
  EXPECT_EQ(Query(u"SELECT * FROM Reused ORDER BY ID"), Query(u"SELECT * FROM Src ORDER BY ID"));
  std::unique_ptr<TKDBCursor> reusedCursor(Database->OpenQueryTable(KString(), u"Reused", true));
  std::unique_ptr<TKDBCursor> appendedCursor(Database->OpenQueryTable(KString(), u"Appended", true));
  auto rowFile = [](TKDBCursor& Cursor) -> TKDBRowsetManager& {
    auto* table = dynamic_cast<TKDBTableManager*>(static_cast<TKDBLocalCursor&>(Cursor).ReadTableManager());
    EXPECT_NE(table, nullptr);
    return *table->GetRowsetManager();
  };
  TKDBRowsetManager& reused = rowFile(*reusedCursor);
  TKDBRowsetManager& appended = rowFile(*appendedCursor);
  ASSERT_EQ(reused.ReadLastNumber(), 4) << "every copy took a freed row";
  // The slots, the row id among them, and the padding after them: all but the row header.
  auto slotBytes = [](TKDBRowsetManager& File, int32_t Number) {
    TKDBRowsetRow* row = File.GetRow(Number, false, 0, 0);
    TKDBMemoryStream& bytes = row->ReadBufferStream();
    std::string slots(reinterpret_cast<const char*>(bytes.ReadMemory()) + RowHeaderSize,
                      static_cast<size_t>(bytes.ReadSize() - RowHeaderSize));
    const bool live = row->ReadStatus() == 0;
    File.PutRow(row);
    EXPECT_TRUE(live) << "row " << Number;
    return slots;
  };
  for (int32_t copy = 1; copy <= 4; ++copy)
    EXPECT_EQ(slotBytes(reused, 5 - copy), slotBytes(appended, 4 + copy)) << "copy " << copy;
}

// Between tables laid out alike, INSERT ... SELECT * takes each stored row's slots in one copy:
// the rows come out byte for byte as the column-by-column copy writes them (into a published
// table, or one with a CHECK, which take that copy), though a stored slot may hold more than its
// value: the data under a NULL, the units a shorter text left behind its own.
TEST_F(DataChanges, AnInsertSelectOfWholeRowsWritesTheBytesOfAColumnByColumnCopy) {
  const KString columns =
      u" (ID INTEGER, Name VARCHAR(20), Code CHAR(4), Flag BOOLEAN, Score FLOAT, Big BIGINT, Day DATE, "
      u"PRIMARY KEY (ID)";
  Run(u"CREATE TABLE Src" + columns + u")");
  Run(u"INSERT INTO Src VALUES (1, 'Bartholomew', 'abcd', TRUE, 1.5, 7000000000, DATE '2020-02-29'), "
      u"(2, 'Cornelius', 'efgh', FALSE, -2, -1, DATE '2021-03-01'), (3, 'Dorothea', 'ij', TRUE, 0, 0, NULL), "
      u"(4, NULL, NULL, NULL, NULL, NULL, NULL)");
  Run(u"UPDATE Src SET Name = 'Al' WHERE ID = 1");
  Run(u"UPDATE Src SET Name = NULL, Code = NULL, Flag = NULL, Score = NULL, Big = NULL, Day = NULL "
      u"WHERE ID = 2");
  Run(u"UPDATE Src SET Name = '' WHERE ID = 3");
  Run(u"CREATE TABLE Whole" + columns + u")");
  Run(u"CREATE TABLE Published" + columns + u")");
  Run(u"CREATE TABLE Checked" + columns + u", CONSTRAINT Positive CHECK (ID > 0))");
  ASSERT_TRUE(Database->Publish({u"Published"}, 0));
  for (const char16_t* name : {u"Whole", u"Published", u"Checked"})
    EXPECT_EQ(Run(KString(u"INSERT INTO ") + name + u" SELECT * FROM Src"), 4) << ToUtf8(name);
  EXPECT_EQ(Contents(u"Whole"), Contents(u"Src"));
  const std::vector<std::string> whole = RowSlots(u"Whole");
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole, RowSlots(u"Published"));
  EXPECT_EQ(whole, RowSlots(u"Checked"));
  // A rolled-back transaction takes the copied rows back; copied again they come out the same.
  Run(u"DELETE FROM Whole");
  Database->StartTransaction(TKDBStringsArray{}, -1);
  EXPECT_EQ(Run(u"INSERT INTO Whole SELECT * FROM Src"), 4);
  Database->Rollback();
  EXPECT_EQ(Contents(u"Whole"), std::vector<std::string>{});
  EXPECT_EQ(Run(u"INSERT INTO Whole SELECT * FROM Src WHERE ID > 0"), 4);
  EXPECT_EQ(Contents(u"Whole"), Contents(u"Src"));
}

// A target that differs from the source only in one column's type or size, or in what its
// table does with a row (a default, a CHECK, a trigger, a published log), gets from INSERT ...
// SELECT * exactly what the same rows given by VALUES give it, NULLs included.
TEST_F(DataChanges, AnInsertSelectIntoATableNotLaidOutAsItsSourceGetsWhatValuesGive) {
  Run(u"CREATE TABLE Src (ID INTEGER, Name VARCHAR(20), Team INTEGER, Score FLOAT)");
  const KString rows = u"(1, 'Ann', 7, 1.5), (2, NULL, NULL, NULL), (3, '', 0, -2), (4, 'Bea', 300, 2.25)";
  Run(u"INSERT INTO Src VALUES " + rows);
  enum TExtra { exNone, exTrigger, exPublished };
  const struct {
    const char16_t* Columns;
    TExtra Extra;  // given to both tables once they exist
  } cases[] = {
      {u"(ID INTEGER, Name VARCHAR(12), Team INTEGER, Score FLOAT)", exNone},
      {u"(ID INTEGER, Name VARCHAR(20), Team SMALLINT, Score FLOAT)", exNone},
      {u"(ID INTEGER, Name VARCHAR(20), Team INTEGER, Score INTEGER)", exNone},
      {u"(ID INTEGER, Name VARCHAR(20), Team BIGINT, Score FLOAT)", exNone},
      {u"(ID INTEGER, Name CHAR(20), Team INTEGER, Score FLOAT)", exNone},
      {u"(ID INTEGER, Name VARCHAR(20) DEFAULT 'none', Team INTEGER, Score FLOAT)", exNone},
      {u"(ID INTEGER, Name VARCHAR(20), Team INTEGER, Score FLOAT, CONSTRAINT Small CHECK (Team < 1000))",
       exNone},
      {u"(ID INTEGER, Name VARCHAR(20), Team INTEGER, Score FLOAT)", exTrigger},
      {u"(ID INTEGER, Name VARCHAR(20), Team INTEGER, Score FLOAT)", exPublished},
  };
  int32_t fired = 0;
  Session->ReadTableServices().OnRunTrigger = [&fired](TKDBTrigger&, const TKDBTriggerRun&) {
    ++fired;
    TKDBTriggerOutcome outcome;
    outcome.Fired = true;
    return outcome;
  };
  for (const auto& each : cases) {
    const KString bySelect = NextTable(), byValues = NextTable();
    for (const KString& name : {bySelect, byValues}) {
      Run(u"CREATE TABLE " + name + u" " + each.Columns);
      if (each.Extra == exTrigger)
        Run(u"CREATE TRIGGER " + name + u"I BEFORE INSERT ON " + name + u" WHEN NewRow.ID > 0 BEGIN END");
      if (each.Extra == exPublished) {
        ASSERT_TRUE(Database->Publish({name}, 0));
      }
    }
    fired = 0;
    EXPECT_EQ(Run(u"INSERT INTO " + bySelect + u" SELECT * FROM Src"), 4) << ToUtf8(each.Columns);
    const int32_t firedBySelect = fired;
    EXPECT_EQ(Run(u"INSERT INTO " + byValues + u" VALUES " + rows), 4) << ToUtf8(each.Columns);
    EXPECT_EQ(firedBySelect, each.Extra == exTrigger ? 4 : 0) << ToUtf8(each.Columns);
    EXPECT_EQ(fired - firedBySelect, firedBySelect) << ToUtf8(each.Columns);
    EXPECT_EQ(Contents(bySelect), Contents(byValues)) << ToUtf8(each.Columns);
    if (each.Extra == exPublished) {
      EXPECT_EQ(Logged(bySelect), Logged(byValues));
    }
  }
  Session->ReadTableServices().OnRunTrigger = nullptr;
}

// A table published by column logs, for each row an INSERT ... SELECT copies into it, the
// columns the row was given, as for the same rows given by VALUES: NULLs, columns the statement
// leaves to their default and columns copied as stored alike.
TEST_F(DataChanges, AnInsertSelectIntoAPublishedTableLogsTheColumnsEachRowWasGiven) {
  Run(u"CREATE TABLE Src (ID INTEGER, Name VARCHAR(20), Score FLOAT, Code CHAR(3))");
  const KString rows = u"(1, 'Al', 1.5, 'x'), (2, NULL, NULL, NULL), (3, '', 0, ''), (4, 'Bea', -2, 'yz')";
  Run(u"INSERT INTO Src VALUES " + rows);
  const char16_t* columns =
      u" (ID INTEGER, Name VARCHAR(20), Score FLOAT, Code CHAR(3), Note VARCHAR(5) DEFAULT 'n', "
      u"Extra INTEGER)";
  for (const char16_t* name : {u"ByValues", u"BySelect"}) Run(KString(u"CREATE TABLE ") + name + columns);
  ASSERT_TRUE(Database->Publish({u"ByValues", u"BySelect"}, 0));
  EXPECT_EQ(Run(u"INSERT INTO ByValues (ID, Name, Score, Code) VALUES " + rows), 4);
  EXPECT_EQ(Run(u"INSERT INTO BySelect (ID, Name, Score, Code) SELECT * FROM Src ORDER BY ID"), 4);
  EXPECT_EQ(Contents(u"BySelect"), Contents(u"ByValues"));
  const std::vector<std::string> byValues = Logged(u"ByValues");
  EXPECT_EQ(byValues.size(), 4u);
  EXPECT_EQ(Logged(u"BySelect"), byValues);
}

// An UPDATE of every row of a published table logs each row it changes, as the same UPDATE
// inside a transaction does (which writes each row through its whole frame): a plain row's
// write without its frame must leave a published table's rows to the frame.
TEST_F(DataChanges, AnUpdateOfEveryRowOfAPublishedTableLogsEachRow) {
  for (const char16_t* name : {u"BySet", u"InTransaction"}) {
    Run(KString(u"CREATE TABLE ") + name + u" (ID INTEGER, Score INTEGER, Note VARCHAR(5))");
    Run(KString(u"INSERT INTO ") + name + u" VALUES (1, 10, 'a'), (2, 20, NULL), (3, NULL, 'c'), (4, 40, 'd')");
  }
  ASSERT_TRUE(Database->Publish({u"BySet", u"InTransaction"}, 0));
  EXPECT_EQ(Run(u"UPDATE BySet SET Score = Score + 1, Note = 'x'"), 4);
  Database->StartTransaction(TKDBStringsArray{}, -1);
  EXPECT_EQ(Run(u"UPDATE InTransaction SET Score = Score + 1, Note = 'x'"), 4);
  Database->Commit(false, false);
  EXPECT_EQ(Contents(u"BySet"), Contents(u"InTransaction"));
  const std::vector<std::string> bySet = Logged(u"BySet");
  EXPECT_EQ(bySet.size(), 4u) << "one record per row changed (the inserts came before the publish)";
  EXPECT_EQ(bySet, Logged(u"InTransaction"));
}

// A column computed over copied ones is computed from each row's own values, a NULL among them.
TEST_F(DataChanges, AnInsertSelectComputesEachRowsGeneratedColumn) {
  Run(u"CREATE TABLE Prices (Price INTEGER, Qty INTEGER)");
  Run(u"INSERT INTO Prices VALUES (2, 3), (5, NULL), (7, 10), (NULL, 4), (1, 1)");
  Run(u"CREATE TABLE Lines (Price INTEGER, Qty INTEGER, Total INTEGER GENERATED ALWAYS AS (Price * Qty))");
  EXPECT_EQ(Run(u"INSERT INTO Lines (Price, Qty) SELECT Price, Qty FROM Prices"), 5);
  EXPECT_EQ(Query(u"SELECT Price, Qty, Total FROM Lines"),
            (std::vector<std::string>{"2|3|6", "5|NULL|NULL", "7|10|70", "NULL|4|NULL", "1|1|1"}));
}

// A session's temporary table is reached by that session alone: its row changes, single and
// set-wide, in a transaction or not, ask the OS for no lock, where a table of the database
// locks a byte per row. The rows come out the same either way.
TEST_F(DataChanges, ASessionsTemporaryTableChangesItsRowsWithoutSystemLocks) {
  const int32_t rows = RowLockEscalationThreshold + 20;  // a change of all of them escalates
  struct TWork {
    const char* Name;
    bool InTransaction;
  };
  for (const TWork& work : {TWork{"alone", false}, TWork{"in a transaction", true}}) {
    for (bool temporary : {true, false}) {
      SCOPED_TRACE(std::string(work.Name) + (temporary ? ", temporary" : ", stored"));
      const KString name = NextTable();
      Run(KString(temporary ? u"CREATE TEMPORARY TABLE " : u"CREATE TABLE ") + name +
          u" (ID INTEGER, Score INTEGER, PRIMARY KEY (ID))");
      Run(u"CREATE INDEX ByScore ON " + name + u" (Score)");
      TKDBLocalStatementManager* insert = Prepare(u"INSERT INTO " + name + u" VALUES (?, 0)");
      TKDBLocalStatementManager* update = Prepare(u"UPDATE " + name + u" SET Score = Score + 1 WHERE ID = ?");
      // Lock calls on the table's own files; the lock files of the database and configuration
      // answer for statements, not rows.
      int32_t locks = 0;
      os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
        if ((Operation == os::opLock || Operation == os::opUnlock) && !Path.ends_with(u".KDBLck")) ++locks;
        return 0;
      });
      if (work.InTransaction) Database->StartTransaction(TKDBStringsArray{}, -1);
      for (int32_t id = 1; id <= rows; ++id) {
        insert->ReadParamValues()->ReadItems(0)->WriteAsInteger(id);
        std::unique_ptr<TKDBCursor>(insert->Execute()).reset();
      }
      for (int32_t id = 1; id <= rows; id += 2) {
        update->ReadParamValues()->ReadItems(0)->WriteAsInteger(id);
        std::unique_ptr<TKDBCursor>(update->Execute()).reset();
        EXPECT_EQ(update->ReadAffectedRowCount(), 1);
      }
      EXPECT_EQ(Run(u"UPDATE " + name + u" SET Score = Score + 10"), rows);
      EXPECT_EQ(Run(u"DELETE FROM " + name + u" WHERE Score = 10"), rows / 2);
      if (work.InTransaction) Database->Commit(false, false);
      os::SetFaultInjector(nullptr);
      if (temporary) {
        EXPECT_EQ(locks, 0);
      } else {
        EXPECT_GE(locks, rows / 2) << "a stored table's rows are locked in its file";
      }
      Free(insert);
      Free(update);
      EXPECT_EQ(Query(u"SELECT COUNT(*), MIN(Score), MAX(Score) FROM " + name),
                (std::vector<std::string>{std::to_string(rows / 2) + "|11|11"}));
    }
  }
}

// Rows written by a statement of its own: enough to pass a batch more than once.
class BatchedChanges : public DataChanges {
 protected:
  void SetUp() override {
    DataChanges::SetUp();
    Run(u"CREATE TABLE Many (ID INTEGER, Score INTEGER, PRIMARY KEY (ID)) MAX ROW BUFFER SIZE 1024");
    TKDBLocalStatementManager* insert = Prepare(u"INSERT INTO Many VALUES (?, 0)");
    for (int32_t id = 1; id <= kRows; ++id) {
      insert->ReadParamValues()->ReadItems(0)->WriteAsInteger(id);
      std::unique_ptr<TKDBCursor>(insert->Execute()).reset();
    }
    Free(insert);
    Session->WriteProgressInterval(0);
  }
  void TearDown() override {
    Session->WriteOnProgress(nullptr);
    DataChanges::TearDown();
  }
  static constexpr int32_t kRows = 150;
};

TEST_F(BatchedChanges, AffectedRowsGrowOnlyAtEachFlush) {
  Run(u"CREATE TABLE Copied (ID INTEGER, Score INTEGER) MAX ROW BUFFER SIZE 1024");
  for (const char16_t* text : {u"UPDATE Many SET Score = 1", u"INSERT INTO Copied SELECT ID, Score FROM Many",
                               u"DELETE FROM Many"}) {
    SCOPED_TRACE(ToUtf8(text));
    TKDBLocalStatementManager* statement = Prepare(text);
    std::vector<int32_t> seen;
    Session->WriteOnProgress([&](int32_t, bool&) {
      const int32_t affected = statement->ReadAffectedRowCount();
      if (seen.empty() || seen.back() != affected) seen.push_back(affected);
    });
    std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    Session->WriteOnProgress(nullptr);
    EXPECT_EQ(statement->ReadAffectedRowCount(), kRows);
    Free(statement);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], 0);
    // The count moves in whole batches while the statement runs, then to the total.
    const int32_t batch = seen[1];
    EXPECT_GT(batch, 0);
    EXPECT_LT(batch, kRows);
    for (size_t step = 1; step + 1 < seen.size(); ++step) EXPECT_EQ(seen[step] % batch, 0) << seen[step];
    EXPECT_EQ(seen.back(), kRows);
  }
}

TEST_F(BatchedChanges, AnAbortKeepsTheRowsWrittenAndSaysSoInThePlan) {
  TKDBLocalStatementManager* statement = Prepare(u"UPDATE Many SET Score = 1");
  statement->WriteWantExecutionPlan(true);
  int32_t asked = 0;
  Session->WriteOnProgress([&](int32_t, bool& Continue) { Continue = ++asked < 42; });
  std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
  const int32_t written = statement->ReadAffectedRowCount();
  const std::string plan = ToUtf8(statement->ReadExecutionPlan());
  Free(statement);
  Session->WriteOnProgress(nullptr);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, kRows);
  EXPECT_NE(plan.find("The execution was aborted, " + std::to_string(written) + " row(s) updated in "),
            std::string::npos)
      << plan;
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Many WHERE Score = 1"),
            (std::vector<std::string>{std::to_string(written)}));
}

TEST_F(BatchedChanges, AnAbortWhileFilteringChangesNothing) {
  for (const char16_t* text :
       {u"UPDATE Many SET Score = 2 WHERE Score + 0 = 0", u"DELETE FROM Many WHERE Score + 0 = 0"}) {
    SCOPED_TRACE(ToUtf8(text));
    TKDBLocalStatementManager* statement = Prepare(text);
    statement->WriteWantExecutionPlan(true);
    Session->WriteOnProgress([&](int32_t, bool& Continue) { Continue = false; });
    std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    Session->WriteOnProgress(nullptr);
    EXPECT_EQ(statement->ReadAffectedRowCount(), 0);
    EXPECT_NE(ToUtf8(statement->ReadExecutionPlan()).find("The execution was aborted, 0 row(s) "),
              std::string::npos);
    Free(statement);
    EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Many WHERE Score = 0"),
              (std::vector<std::string>{std::to_string(kRows)}));
  }
}

// INSERT ... SELECT writes its rows without a statement each: a row refused after the batches
// before it were flushed (its identity, row id and version already handed out) leaves those
// batches whole, nothing of the rows after them, and every index and counter in step.
TEST_F(BatchedChanges, AnInsertSelectRefusedMidwayKeepsItsFlushedBatchesWhole) {
  Run(u"CREATE TABLE Keyed (ID INTEGER, Seq INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 1) NOT NULL, "
      u"Score INTEGER, PRIMARY KEY (ID)) MAX ROW BUFFER SIZE 1024");
  Run(u"CREATE INDEX ByScore ON Keyed (Score)");
  Run(u"INSERT INTO Keyed (ID, Score) VALUES (140, -1)");
  EXPECT_THROW(Run(u"INSERT INTO Keyed (ID, Score) SELECT ID, ID FROM Many"), EKDBException);
  const std::vector<std::string> count = Query(u"SELECT COUNT(*), MAX(ID) FROM Keyed WHERE ID < 140");
  ASSERT_EQ(count.size(), 1u);
  const int32_t kept = std::stoi(count[0].substr(0, count[0].find('|')));
  EXPECT_GT(kept, 0) << "the batches flushed before the refused row stay";
  EXPECT_LT(kept, 139) << "the rows after the last flush go";
  EXPECT_EQ(count[0], std::to_string(kept) + "|" + std::to_string(kept));
  // The rows left, read through each index and through the rows, agree; the rest go in again.
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Keyed WHERE Score BETWEEN 1 AND 150"),
            (std::vector<std::string>{std::to_string(kept)}));
  EXPECT_EQ(Run(u"INSERT INTO Keyed (ID, Score) SELECT ID, ID FROM Many WHERE ID > " +
                FromUtf8(std::to_string(kept)) + u" AND ID <> 140"),
            kRows - kept - 1);
  // The identity numbers of the rows that went are handed out again: no gap.
  EXPECT_EQ(Query(u"SELECT COUNT(*), COUNT(DISTINCT Seq), MAX(Seq) - MIN(Seq), MIN(ID), MAX(ID) FROM Keyed"),
            (std::vector<std::string>{"150|150|149|1|150"}));
  EXPECT_EQ(Query(u"SELECT ID FROM Keyed WHERE ID = 77 AND Score = 77"), (std::vector<std::string>{"77"}));
}

// Inside a transaction no batch opens for an INSERT ... SELECT: each row takes a statement of its
// own. A row refused by a key gives back what it was handed, its identity number among them,
// which the next insert takes: the numbers run on without a gap. The rows before it stay until
// the transaction ends, and the index reads what the rows hold.
TEST_F(BatchedChanges, AnInsertRefusedInATransactionLeavesNoGapInTheIdentityNumbers) {
  Run(u"CREATE TABLE Numbered (ID INTEGER, Seq INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 1) NOT NULL, "
      u"Score INTEGER, PRIMARY KEY (ID))");
  Run(u"CREATE INDEX ByScore ON Numbered (Score)");
  Run(u"INSERT INTO Numbered (ID, Score) VALUES (40, -1)");
  const KString numbers = u"SELECT COUNT(*), MAX(Seq) - MIN(Seq), COUNT(DISTINCT Seq) FROM Numbered";
  Database->StartTransaction(TKDBStringsArray{}, -1);
  EXPECT_THROW(Run(u"INSERT INTO Numbered (ID, Score) SELECT ID, ID FROM Many WHERE ID < 60"), EKDBException);
  EXPECT_EQ(Query(numbers), (std::vector<std::string>{"40|39|40"})) << "the rows before the refused one stay";
  EXPECT_EQ(Run(u"INSERT INTO Numbered (ID, Score) VALUES (1000, 0)"), 1);
  Database->Commit(false, false);
  EXPECT_EQ(Query(numbers), (std::vector<std::string>{"41|40|41"}))
      << "the refused row's identity number goes to the next row";
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Numbered WHERE Score BETWEEN -1 AND 1000"),
            (std::vector<std::string>{"41"}));
}

TEST_F(BatchedChanges, ARollbackRemovesEveryChangeOfTheTransactionsStatements) {
  MakeDivers(u"Meet");
  const std::vector<std::string> divers = Contents(u"Meet");
  Database->StartTransaction(TKDBStringsArray{}, -1);
  EXPECT_EQ(Run(u"UPDATE Many SET Score = 1"), kRows) << "flushed batches included";
  EXPECT_EQ(Run(u"INSERT INTO Meet (ID, Name) VALUES (6, 'Fay')"), 1);
  EXPECT_EQ(Run(u"DELETE FROM Meet WHERE Team = 2"), 2);
  EXPECT_THROW(Run(u"UPDATE Meet SET ID = 1 WHERE ID = 2"), EKDBException);
  EXPECT_EQ(Contents(u"Meet"),
            (std::vector<std::string>{"1|Ann|1|10", "2|Bob|1|20", "5|Eve|NULL|50", "6|Fay|NULL|NULL"}))
      << "a failed statement takes back only its own rows";
  Database->Rollback();
  EXPECT_EQ(Contents(u"Meet"), divers);
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Many WHERE Score = 1"), (std::vector<std::string>{"0"}));
}

TEST_F(DataChanges, PlanHasTheHeaderTargetFilteringAndClosingLines) {
  MakeDivers(u"Meet");
  struct Case {
    const char16_t* Statement;
    std::vector<std::string> Lines;
    bool Filtering;
  };
  const Case cases[] = {
      {u"INSERT INTO Meet VALUES (6, 'Fay', 1, 1)",
       {"SQL Insert (Executed by Kelvra 2.38 Build 2)", "Target Table\r\n------------\r\n\r\nMeet: 5 rows",
        "1 row(s) inserted in "},
       false},
      {u"UPDATE Meet SET Score = 0 WHERE Team = 1 AND Score + 0 > 15",
       {"SQL Update (Executed by Kelvra 2.38 Build 2)", "Meet: 6 rows", "Filtering\r\n---------",
        "The following filter condition was applied to the Meet table:", "1 row(s) updated in "},
       true},
      {u"UPDATE Meet SET (Team, Score) = (Score, 3) WHERE ID = 9",
       {"SET (\"Team\", \"Score\") = (\"Score\", 3)", "0 row(s) updated in "},
       true},
      {u"DELETE FROM Meet",
       {"SQL Delete (Executed by Kelvra 2.38 Build 2)", "Meet: 6 rows", "6 row(s) deleted in "},
       false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Statement));
    TKDBLocalStatementManager* statement = Prepare(each.Statement);
    statement->WriteWantExecutionPlan(true);
    std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    const std::string plan = ToUtf8(statement->ReadExecutionPlan());
    if (each.Statement[0] != u'I') {
      statement->WriteWantExecutionPlan(false);
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
      EXPECT_TRUE(statement->ReadExecutionPlan().empty()) << "a run without a plan wish writes none";
    }
    Free(statement);
    EXPECT_EQ(plan.rfind(std::string(80, '=') + "\r\nSQL ", 0), 0u) << plan;
    EXPECT_NE(plan.find("Note: The SQL  shown here is generated by Kelvra"), std::string::npos) << plan;
    for (const std::string& line : each.Lines)
      EXPECT_NE(plan.find(line), std::string::npos) << line << "\n" << plan;
    EXPECT_EQ(plan.find("Filtering") != std::string::npos, each.Filtering) << plan;
    ASSERT_GT(plan.size(), 82u);
    EXPECT_EQ(plan.substr(plan.size() - 82), std::string(80, '=') + "\r\n") << plan;
  }
}

// ---- Set-wide changes against a model of the table ----------------------------------------------

// A row of the Wide table as the test models it; Team NULL as nullopt.
struct TWideRow {
  int32_t ID = 0;
  std::string Name;
  std::optional<int32_t> Team;
  int32_t Score = 0;
};

class SetChanges : public DataChanges {
 protected:
  static constexpr int32_t kWideRows = 40;

  // A fresh table Name: ID primary key, Team and Score indexed, Name without an index; Team is
  // NULL on every ninth row, values repeat so that ranges and equalities take several rows.
  std::vector<TWideRow> MakeWide(const KString& Name) {
    Run(u"CREATE TABLE " + Name +
        u" (ID INTEGER, Name VARCHAR(20), Team INTEGER, Score INTEGER, PRIMARY KEY (ID))");
    Run(u"CREATE INDEX ByTeam ON " + Name + u" (Team)");
    Run(u"CREATE INDEX ByScore ON " + Name + u" (Score)");
    std::vector<TWideRow> rows;
    KString values;
    for (int32_t id = 1; id <= kWideRows; ++id) {
      TWideRow row{id, "n" + std::to_string(id), std::nullopt, id * 13 % 50};
      if (id % 9 != 0) row.Team = id * 7 % 5;
      if (!values.empty()) values += u", ";
      values += FromUtf8("(" + std::to_string(id) + ", '" + row.Name + "', " +
                         (row.Team ? std::to_string(*row.Team) : std::string("NULL")) + ", " +
                         std::to_string(row.Score) + ")");
      rows.push_back(row);
    }
    Run(u"INSERT INTO " + Name + u" VALUES " + values);
    return rows;
  }

  static std::vector<std::string> Rendered(std::vector<TWideRow> Rows) {
    std::sort(Rows.begin(), Rows.end(), [](const TWideRow& A, const TWideRow& B) { return A.ID < B.ID; });
    std::vector<std::string> lines;
    for (const TWideRow& row : Rows)
      lines.push_back(std::to_string(row.ID) + "|" + row.Name + "|" +
                      (row.Team ? std::to_string(*row.Team) : std::string("NULL")) + "|" +
                      std::to_string(row.Score));
    return lines;
  }

  // Hooks the table's triggers: each fired row's ID (the old row's for UPDATE and DELETE) is
  // recorded; Fail, when set, raises at that many-th fired row.
  void WatchTriggers(const KString& Name, std::vector<int32_t>& Fired, int32_t Fail = 0) {
    Run(u"CREATE TRIGGER " + Name + u"U BEFORE UPDATE ON " + Name + u" WHEN OldRow.ID > 0 BEGIN END");
    Run(u"CREATE TRIGGER " + Name + u"D BEFORE DELETE ON " + Name + u" WHEN OldRow.ID > 0 BEGIN END");
    Session->ReadTableServices().OnRunTrigger = [&Fired, Fail](TKDBTrigger&, const TKDBTriggerRun& Run) {
      Fired.push_back(Run.OldRow->GetValue(1)->ReadAsInteger());
      if (Fail > 0 && static_cast<int32_t>(Fired.size()) == Fail)
        throw EKDBException(1004, u"the trigger refused the row");
      TKDBTriggerOutcome outcome;
      outcome.Fired = true;
      return outcome;
    };
  }
  void TearDown() override {
    Session->ReadTableServices().OnRunTrigger = nullptr;
    DataChanges::TearDown();
  }

  // Opens a second session on the test's database: its statements run through RunOther, and
  // CloseOther closes it.
  void OpenOther() {
    Other = &OpenFullSession();
    LoginAsAdministrator(*Other);
    OtherDatabase = static_cast<TKDBLocalDatabaseManager*>(Other->OpenDatabase(u"Meet", ltShared));
  }
  int32_t RunOther(const KString& Text) {
    TKDBStatementManager* statement = OtherDatabase->PrepareStatement(Text);
    std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    const int32_t affected = statement->ReadAffectedRowCount();
    OtherDatabase->FreeStatementManager(statement);
    return affected;
  }
  // A query's rows as the second session reads them.
  std::vector<std::string> QueryOther(const KString& Text) {
    TKDBStatementManager* statement = OtherDatabase->PrepareStatement(Text);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    std::vector<std::string> rows = Rows(*cursor);
    cursor.reset();
    OtherDatabase->FreeStatementManager(statement);
    return rows;
  }
  void CloseOther() {
    TKDBDatabaseManager* closing = OtherDatabase;
    Other->CloseDatabase(closing);
  }

  TKDBMixedSessionManager* Other = nullptr;           // borrowed; set by OpenOther
  TKDBLocalDatabaseManager* OtherDatabase = nullptr;  // borrowed; set by OpenOther
};

// Each statement changes exactly the rows its WHERE selects, each once, whichever access reaches
// them (a range or an equality or an IN list of an index, a scan for conditions no index serves,
// an index whose key the statement changes), outside a transaction, inside one and with triggers
// that see every changed row.
TEST_F(SetChanges, ChangeExactlyTheSelectedRowsOnceByAnyAccess) {
  using TPick = std::function<bool(const TWideRow&)>;
  using TChange = std::function<void(TWideRow&)>;  // nullptr: the statement deletes
  auto team = [](const TWideRow& Row, int32_t Low, int32_t High) {
    return Row.Team && *Row.Team >= Low && *Row.Team <= High;
  };
  auto nameHas = [](const TWideRow& Row, char Digit) { return Row.Name.find(Digit) != std::string::npos; };
  struct Case {
    const char16_t* Statement;  // " T " names the case's own table
    TPick Picks;
    TChange Change;
  };
  const Case cases[] = {
      {u"UPDATE T SET Score = Score + 1 WHERE Team BETWEEN 1 AND 2", [&](auto& R) { return team(R, 1, 2); },
       [](TWideRow& R) { R.Score += 1; }},
      {u"UPDATE T SET Name = 'x' WHERE Team = 3", [&](auto& R) { return team(R, 3, 3); },
       [](TWideRow& R) { R.Name = "x"; }},
      {u"UPDATE T SET Score = 0 WHERE Team IN (0, 4, 9)",
       [&](auto& R) { return team(R, 0, 0) || team(R, 4, 4); }, [](TWideRow& R) { R.Score = 0; }},
      // NULL stays NULL on the rows without a team: they are written all the same.
      {u"UPDATE T SET Team = Team + 1 WHERE Score > 30", [](auto& R) { return R.Score > 30; },
       [](TWideRow& R) {
         if (R.Team) *R.Team += 1;
       }},
      {u"UPDATE T SET Score = Score * 2 WHERE Name LIKE '%1%'", [&](auto& R) { return nameHas(R, '1'); },
       [](TWideRow& R) { R.Score *= 2; }},
      // The walked index's own key moves inside and past the range: each row still once.
      {u"UPDATE T SET Team = Team + 1 WHERE Team >= 2", [&](auto& R) { return team(R, 2, 99); },
       [](TWideRow& R) { *R.Team += 1; }},
      {u"UPDATE T SET Score = Score + 10 WHERE Score < 30", [](auto& R) { return R.Score < 30; },
       [](TWideRow& R) { R.Score += 10; }},
      {u"UPDATE T SET ID = ID + 100 WHERE ID > 20", [](auto& R) { return R.ID > 20; },
       [](TWideRow& R) { R.ID += 100; }},
      {u"UPDATE T SET ID = ID - 1 WHERE ID >= 2 AND ID <= 10",
       [](auto& R) { return R.ID >= 2 && R.ID <= 10; },
       nullptr},  // refused below: ID 2 becomes 1, which is taken
      {u"UPDATE T SET Score = 1 WHERE Team = 2 AND Score > 20",
       [&](auto& R) { return team(R, 2, 2) && R.Score > 20; }, [](TWideRow& R) { R.Score = 1; }},
      {u"UPDATE T SET Team = NULL WHERE Team < 2 OR Score = 7",
       [&](auto& R) { return team(R, -99, 1) || R.Score == 7; }, [](TWideRow& R) { R.Team.reset(); }},
      {u"UPDATE T SET Score = Score - 1", [](auto&) { return true; }, [](TWideRow& R) { R.Score -= 1; }},
      {u"DELETE FROM T WHERE Team BETWEEN 1 AND 3", [&](auto& R) { return team(R, 1, 3); }, nullptr},
      {u"DELETE FROM T WHERE Team = 4", [&](auto& R) { return team(R, 4, 4); }, nullptr},
      {u"DELETE FROM T WHERE ID IN (3, 5, 99, 40)",
       [](auto& R) { return R.ID == 3 || R.ID == 5 || R.ID == 40; }, nullptr},
      {u"DELETE FROM T WHERE Name LIKE '%2%'", [&](auto& R) { return nameHas(R, '2'); }, nullptr},
      {u"DELETE FROM T WHERE Score >= 10 AND Team <> 1",
       [&](auto& R) { return R.Score >= 10 && R.Team && *R.Team != 1; }, nullptr},
      {u"DELETE FROM T WHERE Team IS NULL", [](auto& R) { return !R.Team; }, nullptr},
      {u"DELETE FROM T", [](auto&) { return true; }, nullptr},
  };
  enum TMode { mPlain, mTransaction, mTriggers };
  for (TMode mode : {mPlain, mTransaction, mTriggers}) {
    for (const Case& each : cases) {
      const KString table = NextTable();
      std::vector<TWideRow> model = MakeWide(table);
      const KString text = Substitute(each.Statement, table);
      SCOPED_TRACE(ToUtf8(text) + " mode " + std::to_string(mode));
      std::vector<int32_t> fired;
      if (mode == mTriggers) WatchTriggers(table, fired);
      const bool deletes = text.rfind(u"DELETE", 0) == 0;
      std::vector<int32_t> picked;
      for (const TWideRow& row : model)
        if (each.Picks(row)) picked.push_back(row.ID);
      if (mode == mTransaction) Database->StartTransaction(TKDBStringsArray{}, -1);
      if (!deletes && each.Change == nullptr) {
        EXPECT_THROW(Run(text), EKDBException);
      } else {
        EXPECT_EQ(Run(text), static_cast<int32_t>(picked.size()));
        std::vector<TWideRow> after;
        for (TWideRow& row : model) {
          if (!each.Picks(row)) {
            after.push_back(row);
          } else if (!deletes) {
            each.Change(row);
            after.push_back(row);
          }
        }
        model = after;
      }
      if (mode == mTransaction) Database->Commit(false, false);
      Session->ReadTableServices().OnRunTrigger = nullptr;
      EXPECT_EQ(Contents(table), Rendered(model)) << "a refused statement changes no row";
      if (mode == mTriggers && (deletes || each.Change != nullptr)) {
        std::sort(fired.begin(), fired.end());
        EXPECT_EQ(fired, picked) << "each selected row fires its trigger once";
      }
    }
  }
}

// Over a table of several of the row bitmap's 256-row leaves, with deleted rows at and beside
// the leaves' edges, each change meets exactly its rows once, whether they form one long run,
// runs of sixty starting and ending anywhere, or single rows apart.
TEST_F(SetChanges, RunsOfRowsAcrossTheRowBitmapsLeavesChangeEachRowOnce) {
  const KString table = NextTable();
  Run(u"CREATE TABLE " + table + u" (ID INTEGER, K INTEGER, V INTEGER, PRIMARY KEY (ID))");
  Run(u"CREATE INDEX ByK ON " + table + u" (K)");
  std::map<int32_t, int32_t> model;  // ID -> V; K is ID % 97
  for (int32_t first = 1; first <= 1300; first += 100) {
    KString values;
    for (int32_t id = first; id < first + 100; ++id) {
      if (!values.empty()) values += u", ";
      values += FromUtf8("(" + std::to_string(id) + ", " + std::to_string(id % 97) + ", 0)");
      model[id] = 0;
    }
    Run(u"INSERT INTO " + table + u" VALUES " + values);
  }
  auto rendered = [&] {
    std::vector<std::string> lines;
    for (const auto& [id, v] : model) lines.push_back(std::to_string(id) + "|" + std::to_string(v));
    return lines;
  };
  const struct {
    const char16_t* Statement;  // " T " names the table
    std::function<bool(int32_t)> Picks;
    int32_t Add;  // to V; -1: the statement deletes
  } steps[] = {
      {u"DELETE FROM T WHERE ID IN (1, 255, 256, 257, 511, 512, 600, 601, 602, 1024, 1300)",
       [](int32_t Id) {
         return Id == 1 || (Id >= 255 && Id <= 257) || Id == 511 || Id == 512 || (Id >= 600 && Id <= 602) ||
                Id == 1024 || Id == 1300;
       },
       -1},
      {u"UPDATE T SET V = V + 1 WHERE K < 60", [](int32_t Id) { return Id % 97 < 60; }, 1},
      {u"UPDATE T SET V = V + 10", [](int32_t) { return true; }, 10},
      {u"UPDATE T SET V = V + 100 WHERE K = 5", [](int32_t Id) { return Id % 97 == 5; }, 100},
      {u"DELETE FROM T WHERE K >= 30", [](int32_t Id) { return Id % 97 >= 30; }, -1},
      {u"UPDATE T SET V = V + 1000 WHERE K BETWEEN 20 AND 29", [](int32_t Id) {
         const int32_t k = Id % 97;
         return k >= 20 && k <= 29;
       },
       1000},
  };
  for (const auto& step : steps) {
    const KString text = Substitute(step.Statement, table);
    SCOPED_TRACE(ToUtf8(text));
    int32_t picked = 0;
    for (auto row = model.begin(); row != model.end();) {
      if (!step.Picks(row->first)) {
        ++row;
        continue;
      }
      ++picked;
      if (step.Add < 0) {
        row = model.erase(row);
      } else {
        row->second += step.Add;
        ++row;
      }
    }
    EXPECT_EQ(Run(text), picked);
    EXPECT_EQ(Query(u"SELECT ID, V FROM " + table + u" ORDER BY ID"), rendered());
  }
}

// A failure at a row in the middle of the set leaves every row as it was; inside a transaction
// the rows written before it stay until the transaction ends, and its rollback takes them all
// back. The table takes the next statement.
TEST_F(SetChanges, AFailureHalfwayChangesNothing) {
  for (bool transaction : {false, true}) {
    for (const char16_t* statement :
         {u"UPDATE T SET ID = 1000 WHERE ID > 20", u"UPDATE T SET Score = 7 WHERE Team >= 1",
          u"DELETE FROM T WHERE Score < 40"}) {
      const KString table = NextTable();
      const std::vector<std::string> before = Rendered(MakeWide(table));
      const KString text = Substitute(statement, table);
      SCOPED_TRACE(ToUtf8(text) + (transaction ? " in a transaction" : ""));
      std::vector<int32_t> fired;
      // The first statement meets its own key at the second row; the others a trigger's refusal.
      if (text.find(u"1000") == KString::npos) WatchTriggers(table, fired, 6);
      if (transaction) Database->StartTransaction(TKDBStringsArray{}, -1);
      EXPECT_THROW(Run(text), EKDBException);
      if (transaction) Database->Rollback();
      Session->ReadTableServices().OnRunTrigger = nullptr;
      EXPECT_EQ(Contents(table), before);
      EXPECT_EQ(Run(u"UPDATE " + table + u" SET Score = 5 WHERE ID = 21"), 1);
    }
  }
}

// An update whose columns no index holds leaves every key where it was, yet still meets each rule
// of the table: a check on such a column, and the unique, foreign and index keys of the columns it
// does change. A refusal halfway changes nothing; the indexes answer each seek as the rows say.
TEST_F(SetChanges, AnUpdateOutsideEveryKeyStillMeetsEachRuleAndKeepsTheIndexesInStep) {
  struct Case {
    const char16_t* Statement;  // " T " names the case's own table
    bool Refused;
    std::function<void(std::vector<int32_t>& Row)> Change;  // ID, Team, Club, Score, Code
  };
  const Case cases[] = {
      {u"UPDATE T SET Score = Score + 10", false, [](auto& R) { R[3] += 10; }},
      {u"UPDATE T SET Score = Score + 70", true, nullptr},  // Small fails at ID 30
      {u"UPDATE T SET Code = 5 WHERE ID > 30", true, nullptr},
      {u"UPDATE T SET Club = 3 WHERE ID > 20", true, nullptr},
      {u"UPDATE T SET Club = 2, Score = 0", false, [](auto& R) { R[2] = 2, R[3] = 0; }},
      {u"UPDATE T SET Team = Team + 1, Score = Score + 1", false, [](auto& R) { R[1] += 1, R[3] += 1; }},
      {u"UPDATE T SET Code = Code + 100", false, [](auto& R) { R[4] += 100; }},
  };
  Run(u"CREATE TABLE Clubs (ID INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Clubs VALUES (1), (2)");
  for (bool transaction : {false, true}) {
    for (const Case& each : cases) {
      const KString table = NextTable();
      Run(u"CREATE TABLE " + table +
          u" (ID INTEGER, Team INTEGER, Club INTEGER, Score INTEGER, Code INTEGER, PRIMARY KEY (ID), "
          u"CONSTRAINT OneCode" + table + u" UNIQUE (Code), CONSTRAINT InClub" + table +
          u" FOREIGN KEY (Club) REFERENCES Clubs (ID), CONSTRAINT Small" + table + u" CHECK (Score < 100))");
      Run(u"CREATE INDEX ByTeam ON " + table + u" (Team)");
      std::vector<std::vector<int32_t>> model;
      KString values;
      for (int32_t id = 1; id <= kWideRows; ++id) {
        model.push_back({id, id % 5, id % 2 + 1, id, id});
        if (!values.empty()) values += u", ";
        values += FromUtf8("(" + std::to_string(id) + ", " + std::to_string(id % 5) + ", " +
                           std::to_string(id % 2 + 1) + ", " + std::to_string(id) + ", " + std::to_string(id) + ")");
      }
      Run(u"INSERT INTO " + table + u" VALUES " + values);
      const KString text = Substitute(each.Statement, table);
      SCOPED_TRACE(ToUtf8(text) + (transaction ? " in a transaction" : ""));
      if (transaction) Database->StartTransaction(TKDBStringsArray{}, -1);
      if (each.Refused) {
        EXPECT_THROW(Run(text), EKDBException);
      } else {
        EXPECT_EQ(Run(text), kWideRows);
        for (auto& row : model) each.Change(row);
      }
      // Inside a transaction the rows before the refusal wait for its end: the rollback takes them.
      if (transaction && each.Refused) Database->Rollback();
      if (transaction && !each.Refused) Database->Commit(false, false);
      auto lines = [](const std::vector<std::vector<int32_t>>& Rows, auto&& Picks) {
        std::vector<std::string> out;
        for (const auto& row : Rows)
          if (Picks(row))
            out.push_back(std::to_string(row[0]) + "|" + std::to_string(row[1]) + "|" + std::to_string(row[2]) +
                          "|" + std::to_string(row[3]) + "|" + std::to_string(row[4]));
        return out;
      };
      EXPECT_EQ(Contents(table), lines(model, [](auto&) { return true; }));
      for (int32_t team = 0; team <= 5; ++team)
        EXPECT_EQ(Query(u"SELECT * FROM " + table + u" WHERE Team = " + FromUtf8(std::to_string(team)) +
                        u" ORDER BY ID"),
                  lines(model, [team](auto& R) { return R[1] == team; }))
            << "seeking team " << team;
      for (int32_t code : {7, 107})
        EXPECT_EQ(Query(u"SELECT * FROM " + table + u" WHERE Code = " + FromUtf8(std::to_string(code))),
                  lines(model, [code](auto& R) { return R[4] == code; }))
            << "seeking code " << code;
    }
  }
}

// The same without a foreign key: a table whose rows only a check, a NOT NULL column or a
// generated column constrains. The check and the NOT NULL column still refuse the whole change
// at the row that breaks them; the generated column follows each row's new values.
TEST_F(SetChanges, AnUpdateOutsideEveryKeyOfATableWithoutForeignKeysStillMeetsItsRules) {
  struct Case {
    const char16_t* Column;     // the third column, after ID and Score
    const char16_t* Statement;  // " T " names the case's own table
    bool Refused;
  };
  const Case cases[] = {
      {u"Note INTEGER, CONSTRAINT Small CHECK (Score <= 20)", u"UPDATE T SET Score = Score + 5", true},
      {u"Note INTEGER NOT NULL", u"UPDATE T SET Note = NULL WHERE ID > 10", true},
      {u"Note INTEGER GENERATED ALWAYS AS (Score * 2)", u"UPDATE T SET Score = Score + 5", false},
  };
  for (bool transaction : {false, true}) {
    for (const Case& each : cases) {
      const KString table = NextTable();
      const bool generated = KString(each.Column).find(u"GENERATED") != KString::npos;
      Run(u"CREATE TABLE " + table + u" (ID INTEGER, Score INTEGER, " + KString(each.Column) +
          u", PRIMARY KEY (ID))");
      KString values;
      for (int32_t id = 1; id <= kWideRows / 2; ++id) {
        if (!values.empty()) values += u", ";
        values += FromUtf8("(" + std::to_string(id) + ", " + std::to_string(id) +
                           (generated ? ")" : ", " + std::to_string(id) + ")"));
      }
      Run(u"INSERT INTO " + table + (generated ? u" (ID, Score)" : u"") + u" VALUES " + values);
      const std::vector<std::string> before = Contents(table);
      const KString text = Substitute(each.Statement, table);
      SCOPED_TRACE(ToUtf8(text) + " on " + ToUtf8(each.Column) + (transaction ? " in a transaction" : ""));
      if (transaction) Database->StartTransaction(TKDBStringsArray{}, -1);
      if (each.Refused) {
        EXPECT_THROW(Run(text), EKDBException);
        if (transaction) Database->Rollback();
        EXPECT_EQ(Contents(table), before) << "a refusal changes no row";
        continue;
      }
      EXPECT_EQ(Run(text), kWideRows / 2);
      if (transaction) Database->Commit(false, false);
      std::vector<std::string> expected;
      for (int32_t id = 1; id <= kWideRows / 2; ++id)
        expected.push_back(std::to_string(id) + "|" + std::to_string(id + 5) + "|" +
                           std::to_string((id + 5) * 2));
      EXPECT_EQ(Contents(table), expected) << "each row's generated column follows its new values";
    }
  }
}

// A trigger whose statement changes a later row of the same table while a set-wide change walks
// it: the walk meets that row as the trigger left it, whether it tests each row (a condition no
// index serves) or writes every row it reads, outside a transaction and inside one. An UPDATE
// keeps the trigger's new name beside its own change; an UPDATE or a DELETE steps over the row
// the trigger deleted and counts only its own rows.
TEST_F(SetChanges, ATriggerChangingLaterRowsOfTheSameTableIsSeenByTheWalk) {
  struct Case {
    const char16_t* Statement;  // " T " names the case's own table
    const char16_t* Trigger;    // the trigger's statement; %d is the fired row's ID + 5
    int32_t Affected;
    std::vector<std::string> (*Expected)(std::vector<TWideRow> Rows);
  };
  // The trigger fires for IDs 1, 11, 21 and 31 and reaches IDs 6, 16, 26 and 36.
  auto renamed = [](std::vector<TWideRow> Rows) {
    for (TWideRow& row : Rows) {
      if (row.ID % 10 == 6) row.Name = "hit";
      row.Score += 1;
    }
    return Rendered(Rows);
  };
  auto none = [](std::vector<TWideRow>) { return std::vector<std::string>{}; };
  auto thinned = [](std::vector<TWideRow> Rows) {
    std::vector<TWideRow> kept;
    for (TWideRow& row : Rows)
      if (row.ID % 10 != 6) {
        row.Score += 1;
        kept.push_back(row);
      }
    return Rendered(kept);
  };
  const char16_t* const rename = u"UPDATE T SET Name = 'hit' WHERE ID = %d";
  const char16_t* const remove = u"DELETE FROM T WHERE ID = %d";
  const Case cases[] = {
      {u"UPDATE T SET Score = Score + 1", rename, 40, renamed},
      {u"UPDATE T SET Score = Score + 1 WHERE Name <> 'zz'", rename, 40, renamed},
      {u"UPDATE T SET Score = Score + 1", remove, 36, thinned},
      {u"UPDATE T SET Score = Score + 1 WHERE Name <> 'zz'", remove, 36, thinned},
      {u"DELETE FROM T", remove, 36, none},
      {u"DELETE FROM T WHERE Name <> 'zz'", remove, 36, none},
  };
  for (bool transaction : {false, true}) {
    for (const Case& each : cases) {
      const KString table = NextTable();
      const std::vector<TWideRow> model = MakeWide(table);
      const KString text = Substitute(each.Statement, table);
      const KString trigger = Substitute(each.Trigger, table);
      SCOPED_TRACE(ToUtf8(text) + (transaction ? " in a transaction" : ""));
      const bool deletes = text.rfind(u"DELETE", 0) == 0;
      Run(u"CREATE TRIGGER " + table + (deletes ? u"D BEFORE DELETE ON " : u"U BEFORE UPDATE ON ") + table +
          u" WHEN OldRow.ID > 0 BEGIN END");
      Session->ReadTableServices().OnRunTrigger = [&](TKDBTrigger&, const TKDBTriggerRun& Fired) {
        const int32_t id = Fired.OldRow->GetValue(1)->ReadAsInteger();
        if (id % 10 == 1) {
          KString inner = trigger;
          inner.replace(inner.find(u"%d"), 2, FromUtf8(std::to_string(id + 5)));
          EXPECT_EQ(Run(inner), 1);
        }
        TKDBTriggerOutcome outcome;
        outcome.Fired = true;
        return outcome;
      };
      if (transaction) Database->StartTransaction(TKDBStringsArray{}, -1);
      EXPECT_EQ(Run(text), each.Affected);
      if (transaction) Database->Commit(false, false);
      Session->ReadTableServices().OnRunTrigger = nullptr;
      EXPECT_EQ(Contents(table), each.Expected(model));
    }
  }
}

// Makes Table (ID key, Name, Score) with Rows rows, each named 'n' with its ID as its score, by
// Run; answers the rows, in ID order, that a change leaves which adds one to every score while a
// nested change names the row five after each of 1, 101, 201, ... "hit".
std::vector<std::string> FillForNestedChange(const std::function<void(const KString&)>& Run,
                                             const KString& Table, int32_t Rows) {
  Run(u"CREATE TABLE " + Table + u" (ID INTEGER, Name VARCHAR(20), Score INTEGER, PRIMARY KEY (ID))");
  KString values;
  std::vector<std::string> expected;
  for (int32_t id = 1; id <= Rows; ++id) {
    if (!values.empty()) values += u", ";
    values += FromUtf8("(" + std::to_string(id) + ", 'n', " + std::to_string(id) + ")");
    expected.push_back(std::to_string(id) + (id % 100 == 6 ? "|hit|" : "|n|") + std::to_string(id + 1));
  }
  Run(u"INSERT INTO " + Table + u" VALUES " + values);
  return expected;
}

// A change of more rows than are locked one by one takes the table's rows as one range and holds
// each row it edits without a lock object; a trigger that changes another row of the same table
// runs a change of its own between that row's lock and its unlock: both rows are held and let go
// as lock objects would be, and every row comes out changed once, outside a transaction and
// inside one.
TEST_F(SetChanges, ATriggerChangingAnotherRowInsideAChangeOfManyRowsLeavesEachLockToItsOwnChange) {
  const int32_t rows = RowLockEscalationThreshold + 20;
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "in its batch");
    const KString table = NextTable();
    const std::vector<std::string> expected =
        FillForNestedChange([&](const KString& Sql) { Run(Sql); }, table, rows);
    Run(u"CREATE TRIGGER " + table + u"U BEFORE UPDATE ON " + table + u" WHEN OldRow.ID > 0 BEGIN END");
    Session->ReadTableServices().OnRunTrigger = [&](TKDBTrigger&, const TKDBTriggerRun& Fired) {
      const int32_t id = Fired.OldRow->GetValue(1)->ReadAsInteger();
      if (id % 100 == 1) {
        const KString inner =
            u"UPDATE " + table + u" SET Name = 'hit' WHERE ID = " + FromUtf8(std::to_string(id + 5));
        EXPECT_EQ(Run(inner), 1);
      }
      TKDBTriggerOutcome outcome;
      outcome.Fired = true;
      return outcome;
    };
    if (transaction) Database->StartTransaction(TKDBStringsArray{}, -1);
    EXPECT_EQ(Run(u"UPDATE " + table + u" SET Score = Score + 1"), rows);
    if (transaction) Database->Commit(false, false);
    Session->ReadTableServices().OnRunTrigger = nullptr;
    EXPECT_EQ(Query(u"SELECT ID, Name, Score FROM " + table + u" ORDER BY ID"), expected);
  }
}

// The same with a function of the SET list that changes another row of the table through EXECUTE
// IMMEDIATE: its change starts between the row's lock and its unlock, with no trigger on the table.
TEST_F(SetChanges, AFunctionChangingAnotherRowInsideAChangeOfManyRowsLeavesEachLockToItsOwnChange) {
  const int32_t rows = RowLockEscalationThreshold + 20;
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "in its batch");
    const KString table = NextTable();
    const std::vector<std::string> expected =
        FillForNestedChange([&](const KString& Sql) { Run(Sql); }, table, rows);
    Run(u"CREATE FUNCTION F" + table + u" (IN I INTEGER) RETURNS INTEGER BEGIN IF I IN (1, 101, 201, 301, 401, 501) THEN " +
        u"EXECUTE IMMEDIATE 'UPDATE " + table + u" SET Name = ''hit'' WHERE ID = ?' USING I + 5; END IF; " +
        u"RETURN I + 1; END");
    if (transaction) Database->StartTransaction(TKDBStringsArray{}, -1);
    EXPECT_EQ(Run(u"UPDATE " + table + u" SET Score = F" + table + u"(ID)"), rows);
    if (transaction) Database->Commit(false, false);
    EXPECT_EQ(Query(u"SELECT ID, Name, Score FROM " + table + u" ORDER BY ID"), expected);
  }
}

// Under the optimistic protocol a change of more rows than are locked one by one locks no row
// for its edit, so none as it reads it either: a function of its SET list that changes rows the
// change has written already goes through, and both changes stay.
TEST_F(SetChanges, AnOptimisticChangeOfManyRowsLeavesEachRowFreeForAFunctionOfItsSetList) {
  const int32_t rows = RowLockEscalationThreshold + 20;
  const KString table = NextTable();
  FillForNestedChange([&](const KString& Sql) { Run(Sql); }, table, rows);
  Run(u"CREATE FUNCTION F" + table + u" (IN I INTEGER) RETURNS INTEGER BEGIN IF I = 100 THEN " +
      u"EXECUTE IMMEDIATE 'UPDATE " + table + u" SET Name = ''hit'' WHERE ID BETWEEN 2 AND 90'; END IF; " +
      u"RETURN I + 1; END");
  Session->WriteRowLockProtocol(rpOptimistic);
  const int32_t code =
      ErrorCodeOf([&] { EXPECT_EQ(Run(u"UPDATE " + table + u" SET Score = F" + table + u"(ID)"), rows); });
  Session->WriteRowLockProtocol(rpPessimistic);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM " + table + u" WHERE Name = 'hit' AND Score = ID + 1"),
            (std::vector<std::string>{"89"}));
}

// A set-wide UPDATE asks the session's progress between two rows, before it reads the next one:
// a change of the rows around it that the handler runs there goes through and stays, on the rows
// the walk wrote before it and on those it reads after it, whether the rows are locked one by
// one or the table's rows at once. (Asked between a row's read and its change, the handler's
// change of that row was written over with the values read before it.)
TEST_F(SetChanges, AChangeFromTheProgressHandlerStaysOnEveryRow) {
  for (const int32_t rows : {100, RowLockEscalationThreshold + 20}) {
    SCOPED_TRACE("rows: " + std::to_string(rows));
    const KString table = NextTable();
    FillForNestedChange([&](const KString& Sql) { Run(Sql); }, table, rows);
    Session->WriteProgressInterval(0);
    int32_t asked = 0;
    int32_t nestedCode = -1;
    Session->WriteOnProgress([&](int32_t, bool&) {
      if (++asked == 5)
        nestedCode =
            ErrorCodeOf([&] { Run(u"UPDATE " + table + u" SET Name = 'p' WHERE ID BETWEEN 3 AND 8"); });
    });
    const int32_t code =
        ErrorCodeOf([&] { EXPECT_EQ(Run(u"UPDATE " + table + u" SET Score = Score + 1"), rows); });
    Session->WriteOnProgress(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(nestedCode, 0);
    EXPECT_EQ(Query(u"SELECT ID, Name, Score FROM " + table + u" WHERE ID BETWEEN 1 AND 9 ORDER BY ID"),
              (std::vector<std::string>{"1|n|2", "2|n|3", "3|p|4", "4|p|5", "5|p|6", "6|p|7", "7|p|8",
                                        "8|p|9", "9|n|10"}));
  }
}

// Code run between the rows of a set-wide UPDATE cannot add a trigger to its table, whether the
// session's progress handler, a function of its SET list or one of its WHERE list runs it: the
// table's lock refuses it (300) and the change with it. A change's rows rest on what its first
// row found of the table's triggers and rules.
TEST_F(SetChanges, ATriggerCannotBeAddedWhileAChangeRuns) {
  const int32_t rows = RowLockEscalationThreshold + 20;
  constexpr int32_t kAddedAt = 40;  // the row (or progress call) at which the trigger is tried
  enum TFrom { frProgress, frSetList, frWhereList };
  for (TFrom from : {frProgress, frSetList, frWhereList}) {
    const KString table = NextTable();
    SCOPED_TRACE(from == frProgress  ? "from the progress handler"
                 : from == frSetList ? "from the SET list"
                                     : "from the WHERE list");
    FillForNestedChange([&](const KString& Sql) { Run(Sql); }, table, rows);
    const KString trigger =
        u"CREATE TRIGGER " + table + u"U BEFORE UPDATE ON " + table + u" WHEN OldRow.ID > 0 BEGIN END";
    Run(u"CREATE FUNCTION F" + table + u" (IN I INTEGER) RETURNS INTEGER BEGIN IF I = " +
        FromUtf8(std::to_string(kAddedAt)) + u" THEN EXECUTE IMMEDIATE '" + trigger +
        u"'; END IF; RETURN I; END");
    int32_t asked = 0;
    if (from == frProgress) {
      Session->WriteProgressInterval(0);
      Session->WriteOnProgress([&](int32_t, bool&) {
        if (++asked == kAddedAt) Run(trigger);
      });
    }
    const KString statement =
        from == frProgress  ? u"UPDATE " + table + u" SET Score = Score + 1"
        : from == frSetList ? u"UPDATE " + table + u" SET Score = F" + table + u"(ID) + 1"
                            : u"UPDATE " + table + u" SET Score = Score + 1 WHERE F" + table + u"(ID) > 0";
    const int32_t code = ErrorCodeOf([&] { Run(statement); });
    Session->WriteOnProgress(nullptr);
    EXPECT_EQ(code, 300);
    EXPECT_EQ(Query(u"SELECT COUNT(*) FROM " + table + u" WHERE Score = ID"),
              (std::vector<std::string>{std::to_string(rows)}))
        << "the change is taken back whole";
  }
}

// Another session changes and deletes rows after this one has read the table and before its
// set-wide change takes the table: the change meets each row as the other session left it
// (its name kept beside the new score, the deleted row neither written nor counted), whether
// it writes every row or tests each one, outside a transaction and inside one.
TEST_F(SetChanges, ASetWideChangeMeetsTheRowsAnotherSessionChangedBeforeIt) {
  OpenOther();
  for (bool transaction : {false, true}) {
    for (const char16_t* statement :
         {u"UPDATE T SET Score = Score + 1", u"UPDATE T SET Score = Score + 1 WHERE Name <> 'zz'"}) {
      const KString table = NextTable();
      std::vector<TWideRow> model = MakeWide(table);
      const KString text = Substitute(statement, table);
      SCOPED_TRACE(ToUtf8(text) + (transaction ? " in a transaction" : ""));
      // Both sessions hold the rows in their caches.
      EXPECT_EQ(Contents(table), Rendered(model));
      EXPECT_EQ(QueryOther(u"SELECT * FROM " + table + u" ORDER BY ID"), Rendered(model));
      EXPECT_EQ(RunOther(u"UPDATE " + table + u" SET Name = 'other' WHERE ID IN (5, 25)"), 2);
      EXPECT_EQ(RunOther(u"DELETE FROM " + table + u" WHERE ID = 10"), 1);
      if (transaction) Database->StartTransaction(TKDBStringsArray{}, -1);
      EXPECT_EQ(Run(text), 39);
      if (transaction) Database->Commit(false, false);
      std::vector<TWideRow> after;
      for (TWideRow row : model) {
        if (row.ID == 10) continue;
        if (row.ID == 5 || row.ID == 25) row.Name = "other";
        row.Score += 1;
        after.push_back(row);
      }
      EXPECT_EQ(Contents(table), Rendered(after));
    }
  }
  CloseOther();
}

// Another session adds a check or a trigger to the table between two set-wide changes of this
// one: the second change obeys it at every row (a row the check refuses takes the whole
// statement back; the trigger sees every row), whether it writes every row or tests each one.
TEST_F(SetChanges, ARuleAddedByAnotherSessionBetweenTwoChangesHoldsForTheSecond) {
  OpenOther();
  struct Case {
    const char16_t* Rule;  // run by the other session; " T " names the case's own table
    bool Refused;          // the second change breaks the rule at some row
  };
  const Case cases[] = {
      {u"ALTER TABLE T ADD CONSTRAINT Small CHECK (Score < 55)", true},
      {u"ALTER TABLE T ADD CONSTRAINT Large CHECK (Score < 1000)", false},
      {u"CREATE TRIGGER T_U BEFORE UPDATE ON T WHEN OldRow.ID > 0 BEGIN END", false},
  };
  for (const char16_t* statement :
       {u"UPDATE T SET Score = Score + 5", u"UPDATE T SET Score = Score + 5 WHERE Name <> 'zz'"}) {
    for (const Case& each : cases) {
      const KString table = NextTable();
      std::vector<TWideRow> model = MakeWide(table);
      const KString text = Substitute(statement, table);
      const KString rule = Substitute(each.Rule, table);
      SCOPED_TRACE(ToUtf8(text) + " after " + ToUtf8(rule));
      std::vector<int32_t> fired;
      Session->ReadTableServices().OnRunTrigger = [&fired](TKDBTrigger&, const TKDBTriggerRun& Run) {
        fired.push_back(Run.OldRow->GetValue(1)->ReadAsInteger());
        TKDBTriggerOutcome outcome;
        outcome.Fired = true;
        return outcome;
      };
      EXPECT_EQ(Run(text), kWideRows);
      for (TWideRow& row : model) row.Score += 5;
      RunOther(rule);
      if (each.Refused) {
        EXPECT_THROW(Run(text), EKDBException);
      } else {
        EXPECT_EQ(Run(text), kWideRows);
        for (TWideRow& row : model) row.Score += 5;
      }
      Session->ReadTableServices().OnRunTrigger = nullptr;
      EXPECT_EQ(Contents(table), Rendered(model));
      const bool triggered = KString(each.Rule).rfind(u"CREATE TRIGGER", 0) == 0;
      EXPECT_EQ(fired.size(), triggered ? static_cast<size_t>(kWideRows) : 0u);
    }
  }
  CloseOther();
}

// An INSERT ... SELECT in a transaction whose AFTER INSERT trigger refuses a row after hundreds
// went in (their entries split leaves and inner pages of every index) keeps exactly the rows
// before it: the refused row's entries are taken back from each index, and the table reads the
// same through each index and its rows after the commit.
TEST_F(SetChanges, AnInsertSelectRefusedHalfwayKeepsEachIndexInStepWithTheRows) {
  constexpr int32_t kCopied = 700, kRefusedAt = 523;
  const KString table = NextTable();
  std::vector<TWideRow> model = MakeWide(table);
  const KString source = NextTable();
  Run(u"CREATE TABLE " + source + u" (ID INTEGER, Name VARCHAR(20), Team INTEGER, Score INTEGER)");
  KString values;
  std::vector<TWideRow> copied;
  for (int32_t index = 0; index < kCopied; ++index) {
    // Keys after the table's, in an order that puts entries all over each tree.
    const int32_t id = 1000 + index * 389 % kCopied;
    TWideRow row{id, "c" + std::to_string(id), id * 7 % 5, id * 13 % 50};
    if (!values.empty()) values += u", ";
    values += FromUtf8("(" + std::to_string(id) + ", '" + row.Name + "', " + std::to_string(*row.Team) +
                       ", " + std::to_string(row.Score) + ")");
    copied.push_back(row);
  }
  Run(u"INSERT INTO " + source + u" VALUES " + values);
  Run(u"CREATE TRIGGER " + table + u"I AFTER INSERT ON " + table + u" WHEN NewRow.ID > 0 BEGIN END");
  int32_t fired = 0;
  Session->ReadTableServices().OnRunTrigger = [&fired](TKDBTrigger&, const TKDBTriggerRun&) {
    if (++fired == kRefusedAt) throw EKDBException(1004, u"the trigger refused the row");
    TKDBTriggerOutcome outcome;
    outcome.Fired = true;
    return outcome;
  };
  Database->StartTransaction(TKDBStringsArray{}, -1);
  EXPECT_THROW(Run(u"INSERT INTO " + table + u" SELECT * FROM " + source), EKDBException);
  Session->ReadTableServices().OnRunTrigger = nullptr;
  Database->Commit(false, false);
  ASSERT_EQ(fired, kRefusedAt);
  model.insert(model.end(), copied.begin(), copied.begin() + (kRefusedAt - 1));
  const std::vector<std::string> rows = Rendered(model);
  EXPECT_EQ(Contents(table), rows);
  // Lookups through each index find exactly the kept rows.
  auto idsWhere = [&](const std::function<bool(const TWideRow&)>& Picks) {
    std::vector<TWideRow> picked;
    for (const TWideRow& row : model)
      if (Picks(row)) picked.push_back(row);
    std::vector<std::string> ids;
    for (const std::string& line : Rendered(picked)) ids.push_back(line.substr(0, line.find('|')));
    return ids;
  };
  for (int32_t team = 0; team < 5; ++team)
    EXPECT_EQ(Query(u"SELECT ID FROM " + table + u" WHERE Team = " + FromUtf8(std::to_string(team)) +
                    u" ORDER BY ID"),
              idsWhere([team](const TWideRow& R) { return R.Team == team; }))
        << "team " << team;
  for (int32_t score = 0; score < 50; score += 7)
    EXPECT_EQ(Query(u"SELECT ID FROM " + table + u" WHERE Score = " + FromUtf8(std::to_string(score)) +
                    u" ORDER BY ID"),
              idsWhere([score](const TWideRow& R) { return R.Score == score; }))
        << "score " << score;
  for (const TWideRow& row : {copied[kRefusedAt - 2], copied[kRefusedAt - 1]}) {
    const KString id = FromUtf8(std::to_string(row.ID));
    const bool kept = row.ID == copied[kRefusedAt - 2].ID;
    EXPECT_EQ(Query(u"SELECT ID FROM " + table + u" WHERE ID = " + id).size(), kept ? 1u : 0u);
    EXPECT_EQ(Query(u"SELECT ID FROM " + table + u" WHERE Score = " + FromUtf8(std::to_string(row.Score)) +
                    u" AND ID = " + id)
                  .size(),
              kept ? 1u : 0u);
  }
  EXPECT_EQ(Run(u"INSERT INTO " + table + u" SELECT * FROM " + source + u" WHERE ID = " +
                FromUtf8(std::to_string(copied[kRefusedAt - 1].ID))),
            1)
      << "the refused row's key is free again";
}

// A set-wide UPDATE writes each changed row's columns as assigned and leaves the others (NULLs,
// texts, large objects) as they were, in a table with a large-object column and in one without:
// the table reads as one filled with the expected rows directly, at once and after a reopen.
TEST_F(SetChanges, AnUpdateWritesEachRowAsAssignedWithOrWithoutLargeObjects) {
  struct TDocRow {
    int32_t ID = 0;
    std::optional<std::string> Name;
    int32_t Score = 0;
    std::optional<std::string> Doc;  // hexadecimal
  };
  struct Case {
    const char16_t* Statement;  // " T " names the case's own table
    std::function<bool(const TDocRow&)> Picks;
    std::function<void(TDocRow&)> Change;
    bool NeedsDoc = false;
  };
  const Case cases[] = {
      {u"UPDATE T SET Score = Score + 1", [](auto&) { return true; }, [](TDocRow& R) { R.Score += 1; }},
      {u"UPDATE T SET Name = 'a longer name than before' WHERE ID > 10", [](auto& R) { return R.ID > 10; },
       [](TDocRow& R) { R.Name = "a longer name than before"; }},
      {u"UPDATE T SET Name = NULL, Score = 0 WHERE ID <= 5", [](auto& R) { return R.ID <= 5; },
       [](TDocRow& R) {
         R.Name.reset();
         R.Score = 0;
       }},
      {u"UPDATE T SET ID = ID + 100 WHERE ID > 25", [](auto& R) { return R.ID > 25; },
       [](TDocRow& R) { R.ID += 100; }},
      {u"UPDATE T SET Doc = X'0A0B0C', Score = Score * 2 WHERE ID < 9", [](auto& R) { return R.ID < 9; },
       [](TDocRow& R) {
         R.Doc = "0A0B0C";
         R.Score *= 2;
       },
       true},
      {u"UPDATE T SET Doc = NULL WHERE Score > 20", [](auto& R) { return R.Score > 20; },
       [](TDocRow& R) { R.Doc.reset(); }, true},
  };
  auto valuesOf = [](const std::vector<TDocRow>& Rows, bool Docs) {
    KString values;
    for (const TDocRow& row : Rows) {
      std::string text = "(" + std::to_string(row.ID) + ", " + (row.Name ? "'" + *row.Name + "'" : "NULL") +
                         ", " + std::to_string(row.Score);
      if (Docs) text += row.Doc ? ", X'" + *row.Doc + "'" : std::string(", NULL");
      if (!values.empty()) values += u", ";
      values += FromUtf8(text + ")");
    }
    return values;
  };
  for (bool docs : {false, true}) {
    for (const Case& each : cases) {
      if (each.NeedsDoc && !docs) continue;
      std::vector<TDocRow> model;
      for (int32_t id = 1; id <= 30; ++id) {
        TDocRow row{id, "n" + std::to_string(id), id, std::nullopt};
        if (id % 7 == 0) row.Name.reset();
        if (id % 2 == 0) row.Doc = "DEADBEEF" + std::to_string(id % 10) + "0";
        model.push_back(row);
      }
      const KString changed = NextTable(), expected = NextTable();
      for (const KString& table : {changed, expected})
        Run(u"CREATE TABLE " + table + u" (ID INTEGER, Name VARCHAR(30), Score INTEGER" +
            (docs ? u", Doc BLOB" : u"") + u", PRIMARY KEY (ID))");
      Run(u"INSERT INTO " + changed + u" VALUES " + valuesOf(model, docs));
      const KString text = Substitute(each.Statement, changed);
      SCOPED_TRACE(ToUtf8(text) + (docs ? " with large objects" : ""));
      int32_t picked = 0;
      for (TDocRow& row : model)
        if (each.Picks(row)) {
          each.Change(row);
          ++picked;
        }
      Run(u"INSERT INTO " + expected + u" VALUES " + valuesOf(model, docs));
      EXPECT_EQ(Run(text), picked);
      EXPECT_EQ(Contents(changed), Contents(expected));
      Database->Close(false);
      Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
      EXPECT_EQ(Contents(changed), Contents(expected)) << "after a reopen";
    }
  }
}

// A stored row is padded to a whole number of 8 bytes where a cursor's row ends with its last
// slot: whatever the padding, an update writes every column, the last one included, set-wide and
// to a single row, and the rows read back so after a reopen.
// A set change takes the table's shape afresh: a large-object column added after one set change
// is written by the next, and its values are there after a reopen.
TEST_F(SetChanges, ALargeObjectColumnAddedBetweenTwoSetChangesIsWrittenByTheNext) {
  Run(u"CREATE TABLE Late (ID INTEGER, Score INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Late VALUES (1, 1), (2, 2), (3, 3)");
  EXPECT_EQ(Run(u"UPDATE Late SET Score = Score + 1"), 3);
  Run(u"ALTER TABLE Late ADD COLUMN Doc BLOB");
  EXPECT_EQ(Run(u"UPDATE Late SET Doc = X'0A0B0C', Score = Score + 1 WHERE ID < 3"), 2);
  const std::vector<std::string> after = Query(u"SELECT ID, Score, Doc IS NULL FROM Late ORDER BY ID");
  EXPECT_EQ(after, (std::vector<std::string>{"1|3|FALSE", "2|4|FALSE", "3|4|TRUE"}));
  Database->Close(false);
  Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  EXPECT_EQ(Query(u"SELECT ID, Score, Doc IS NULL FROM Late ORDER BY ID"), after) << "after a reopen";
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Late WHERE Doc = X'0A0B0C'"), (std::vector<std::string>{"2"}));
}

TEST_F(SetChanges, AnUpdateWritesTheLastColumnWhateverThePaddingAfterIt) {
  auto row = [](int32_t ID, int32_t Flag, bool Spare, const std::string& Tail) {
    return FromUtf8("(" + std::to_string(ID) + ", " + std::to_string(Flag) + (Spare ? ", 7" : "") + ", '" +
                    Tail + "')");
  };
  for (bool spare : {false, true}) {
    for (int32_t length = 1; length <= 4; ++length) {
      // Stored in two bytes, neither of them zero: a slot cut short by one byte shows.
      std::string full;
      for (int32_t unit = 0; unit < length; ++unit) full += "\xCE\xA9";  // capital omega
      const KString changed = NextTable(), expected = NextTable();
      SCOPED_TRACE("VARCHAR(" + std::to_string(length) + ")" + (spare ? " after another column" : ""));
      for (const KString& table : {changed, expected})
        Run(u"CREATE TABLE " + table + u" (ID INTEGER, Flag INTEGER" + (spare ? u", Spare INTEGER" : u"") +
            u", Tail VARCHAR(" + FromUtf8(std::to_string(length)) + u"), PRIMARY KEY (ID))");
      KString before, after;
      for (int32_t id = 1; id <= 12; ++id) {
        const KString separator = id > 1 ? u", " : u"";
        before += separator + row(id, id, spare, "a");
        after += separator + row(id, id + 1, spare, id == 5 ? "y" : full);
      }
      Run(u"INSERT INTO " + changed + u" VALUES " + before);
      Run(u"INSERT INTO " + expected + u" VALUES " + after);
      EXPECT_EQ(Run(u"UPDATE " + changed + u" SET Flag = Flag + 1, Tail = '" + FromUtf8(full) + u"'"), 12);
      EXPECT_EQ(Run(u"UPDATE " + changed + u" SET Tail = 'y' WHERE ID = 5"), 1);
      EXPECT_EQ(Contents(changed), Contents(expected));
      Database->Close(false);
      Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
      EXPECT_EQ(Contents(changed), Contents(expected)) << "after a reopen";
    }
  }
}

// A disk write of the table's files that fails while a set-wide change writes its rows leaves
// every row as it was, and the table takes the same statement again as if it had never run: the
// result matches a table that met no failure.
TEST_F(SetChanges, AFailedDiskWriteHalfwayChangesNothing) {
  struct Case {
    const char16_t* Statement;
    const char16_t* File;  // whose write fails
  };
  const Case cases[] = {
      {u"UPDATE T SET Score = Score + 1, Team = 9 WHERE ID > 5", u".KDBTbl"},
      {u"UPDATE T SET Score = Score + 1, Team = 9 WHERE ID > 5", u".KDBIdx"},
      {u"UPDATE T SET Name = 'x'", u".KDBTbl"},  // no key moves: the index file is not written
      {u"DELETE FROM T WHERE Score < 40", u".KDBTbl"},
      {u"DELETE FROM T WHERE Score < 40", u".KDBIdx"},
  };
  for (const Case& each : cases) {
    const KString reference = NextTable();
    MakeWide(reference);
    const int32_t expected = Run(Substitute(each.Statement, reference));
    const KString table = NextTable();
    const std::vector<std::string> before = Rendered(MakeWide(table));
    const KString text = Substitute(each.Statement, table);
    SCOPED_TRACE(ToUtf8(text) + " failing " + ToUtf8(each.File));
    {
      FaultSwitch fault(u"/" + table + each.File);
      fault.Times = 1;  // the write fails; putting the file back goes through
      fault.Armed = true;
      EXPECT_THROW(Run(text), EKDBException);
      EXPECT_EQ(fault.Hits, 1);
    }
    EXPECT_EQ(Contents(table), before);
    EXPECT_EQ(Run(text), expected);
    EXPECT_EQ(Contents(table), Contents(reference));
  }
}

}  // namespace
}  // namespace kdb::testing

// ---- Another process holding a row lock ---------------------------------------------------------

namespace kdb::testing {
namespace {

// A logged-in session of an engine of its own on Folder, with Meet open. Lock retries do not
// wait.
struct MeetProcess {
  explicit MeetProcess(const KString& Folder) : Engine(Folder), Session(Engine.NewSession(&Execution)) {
    Session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Session, u"Meet");
    LoginAsAdministrator(*Session);
    Session->ReadTableServices().OnSleep = [](int32_t) {};
  }
  ~MeetProcess() {
    if (Database != nullptr) Database->Close(false);
    Session.reset();
  }
  TKDBLocalDatabaseManager& Open() {
    Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
    return *Database;
  }
  std::unique_ptr<TKDBLocalCursor> Divers() {
    return std::unique_ptr<TKDBLocalCursor>(
        static_cast<TKDBLocalCursor*>(Database->OpenTable(KString(), u"Divers", false, false)));
  }
  LocalEngine Engine;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Session;
  TKDBLocalDatabaseManager* Database = nullptr;  // one use held
};

// INSERT ... SELECT into a table with plain indexes, in batches of a few rows (a small row
// cache): the plain indexes' keys wait for each flush, where they go in in key order, while the
// primary and unique keys take each row's key. Checked against what the rows say: every index
// finds exactly the table's rows at every flush (read by another session) and at the end, the
// table verifies clean, and a refused row is refused as a single insert refuses it.
class BatchedKeys : public SetChanges {
 protected:
  static constexpr int32_t kSourceRows = 300;

  // A fresh target Name (ID primary key, Num of NumType indexed in NumOrder, Code unique)
  // holding Kept rows, and a source of kSourceRows rows whose Num values scatter over Num's tree,
  // repeat (or, Distinct, mostly do not) and are NULL on every eleventh row; answers the
  // source's name.
  KString MakeTables(const KString& Name, int32_t Kept, bool Distinct = false,
                     const KString& NumType = u"INTEGER", const KString& NumOrder = u"") {
    Run(u"CREATE TABLE " + Name + u" (ID INTEGER, Num " + NumType +
        u", Code INTEGER, PRIMARY KEY (ID), CONSTRAINT Code" + Name +
        u" UNIQUE (Code)) MAX ROW BUFFER SIZE 1024");
    Run(u"CREATE INDEX ByNum" + Name + u" ON " + Name + u" (Num" + NumOrder + u")");
    const KString source = NextTable();
    Run(u"CREATE TABLE " + source + u" (ID INTEGER, Num " + NumType + u", Code INTEGER)");
    KString values;
    for (int32_t id = 1; id <= kSourceRows; ++id) {
      const int32_t num = Distinct ? id * 7919 % 10007 : id * 37 % 53;
      if (!values.empty()) values += u", ";
      const std::string quote = NumType.starts_with(u"VARCHAR") ? "'" : "";
      values += FromUtf8("(" + std::to_string(id) + ", " +
                         (id % 11 == 0 ? std::string("NULL") : quote + std::to_string(num) + quote) + ", " +
                         std::to_string(id) + ")");
    }
    Run(u"INSERT INTO " + source + u" VALUES " + values);
    if (Kept > 0)
      Run(u"INSERT INTO " + Name + u" SELECT ID + 1000, Num, Code + 1000 FROM " + source + u" WHERE ID <= " +
          FromUtf8(std::to_string(Kept)));
    return source;
  }

  // Differences between what Name's Num index finds and what its rows hold, for NULL, some Num
  // values and a range, read by Read (empty: none).
  std::string IndexAgreement(const std::function<std::vector<std::string>(const KString&)>& Read,
                             const KString& Name) {
    std::string differences;
    // Indexed through Num's index; Scanned, the same rows by an expression no index serves.
    auto compare = [&](const KString& Indexed, const KString& Scanned) {
      auto read = [&](const KString& Condition) {
        std::vector<std::string> ids = Read(u"SELECT ID FROM " + Name + u" WHERE " + Condition);
        std::sort(ids.begin(), ids.end());
        return ids;
      };
      const std::vector<std::string> indexed = read(Indexed);
      const std::vector<std::string> scanned = read(Scanned);
      if (indexed != scanned)
        differences += ToUtf8(Indexed) + ": " + std::to_string(indexed.size()) + " through the index, " +
                       std::to_string(scanned.size()) + " in the rows\n";
    };
    compare(u"Num IS NULL", u"Num + 0 IS NULL");
    for (int32_t num = 0; num < 53; num += 4) {
      const KString value = FromUtf8(std::to_string(num));
      compare(u"Num = " + value, u"Num + 0 = " + value);
    }
    compare(u"Num BETWEEN 10 AND 30", u"Num + 0 BETWEEN 10 AND 30");
    compare(u"Num BETWEEN 1000 AND 6000", u"Num + 0 BETWEEN 1000 AND 6000");
    return differences;
  }
  std::string IndexAgreement(const KString& Name) {
    return IndexAgreement([this](const KString& Text) { return Query(Text); }, Name);
  }
};

TEST_F(BatchedKeys, EveryFlushAndTheEndLeaveEachIndexInStepWithTheRows) {
  OpenOther();
  // Into an empty table (the first batch makes each tree) and into one whose trees hold keys
  // on either side of every key that comes, with values that repeat (rows join keys there) or
  // mostly do not (new keys go in between the keys there, several into one leaf at once); then
  // with a memory budget that the keys of a few rows exceed, so that they go in before the
  // flush and the later rows' keys wait again.
  struct TCase {
    int32_t Kept;
    bool Distinct;
    int64_t Budget;
  };
  constexpr int64_t kBudget = TKDBSessionManager::DefaultQueryMemoryBudget;
  for (const TCase& test : {TCase{0, false, kBudget}, TCase{120, false, kBudget}, TCase{120, true, kBudget},
                            TCase{120, false, 100}}) {
    const int32_t kept = test.Kept;
    SCOPED_TRACE("rows there before: " + std::to_string(kept) + (test.Distinct ? ", distinct" : "") +
                 ", budget " + std::to_string(test.Budget));
    Session->WriteQueryMemoryBudget(test.Budget);
    const KString table = NextTable();
    const KString source = MakeTables(table, kept, test.Distinct);
    // Another session reads the table between rows: what it finds there is what the flushes
    // wrote, and every index must agree with those rows.
    std::string seen;
    int32_t looks = 0;
    int32_t lastCount = -1;
    Session->WriteProgressInterval(0);
    Session->WriteOnProgress([&](int32_t, bool&) {
      const std::vector<std::string> count = QueryOther(u"SELECT COUNT(*) FROM " + table);
      if (count.empty() || std::stoi(count[0]) == lastCount) return;
      lastCount = std::stoi(count[0]);
      ++looks;
      seen += IndexAgreement([this](const KString& Text) { return QueryOther(Text); }, table);
    });
    EXPECT_EQ(Run(u"INSERT INTO " + table + u" SELECT * FROM " + source), kSourceRows);
    Session->WriteOnProgress(nullptr);
    Session->WriteQueryMemoryBudget(TKDBSessionManager::DefaultQueryMemoryBudget);
    EXPECT_GT(looks, 2) << "the statement wrote several batches";
    EXPECT_EQ(seen, "");
    EXPECT_EQ(IndexAgreement(table), "");
    EXPECT_EQ(IndexAgreement([this](const KString& Text) { return QueryOther(Text); }, table), "");
    EXPECT_EQ(Query(u"SELECT COUNT(*), COUNT(Num), SUM(ID) FROM " + table),
              (std::vector<std::string>{std::to_string(kept + kSourceRows) + "|" +
                                        std::to_string(kept + kSourceRows - kept / 11 - kSourceRows / 11) + "|" +
                                        std::to_string(kept * (kept + 1) / 2 + 1000 * kept +
                                                       kSourceRows * (kSourceRows + 1) / 2)}));
    EXPECT_FALSE(Database->VerifyTable(table, false));
  }
  CloseOther();
}

// Keys of each kind a batch keeps compact, ascending and descending, several going into one
// leaf's gaps at each flush: each lands where the index's order puts it (a whole number by its
// stored integer, the others through the key's comparison).
TEST_F(BatchedKeys, EachKeyKindGoesInWhereItsOrderPutsIt) {
  struct TCase {
    const char16_t* Type;
    const char16_t* Order;
  };
  for (const TCase& test :
       {TCase{u"INTEGER", u" DESC"}, TCase{u"BIGINT", u""}, TCase{u"BIGINT", u" DESC"}, TCase{u"FLOAT", u""},
        TCase{u"DECIMAL(10,2)", u""}, TCase{u"SMALLINT", u""}, TCase{u"VARCHAR(12)", u""}}) {
    SCOPED_TRACE(ToUtf8(KString(test.Type) + test.Order));
    const KString table = NextTable();
    const KString source = MakeTables(table, 120, true, test.Type, test.Order);
    EXPECT_EQ(Run(u"INSERT INTO " + table + u" SELECT * FROM " + source), kSourceRows);
    if (KString(test.Type).starts_with(u"VARCHAR")) {
      // Text keys, through the index and by an expression no index serves.
      auto ids = [&](const KString& Condition) {
        std::vector<std::string> found = Query(u"SELECT ID FROM " + table + u" WHERE " + Condition);
        std::sort(found.begin(), found.end());
        return found;
      };
      EXPECT_EQ(ids(u"Num BETWEEN '2' AND '6'"), ids(u"Num || '' BETWEEN '2' AND '6'"));
      EXPECT_EQ(ids(u"Num IS NULL"), ids(u"Num || '' IS NULL"));
    } else {
      EXPECT_EQ(IndexAgreement(table), "");
    }
    EXPECT_EQ(Query(u"SELECT COUNT(Num), SUM(ID) FROM " + table),
              (std::vector<std::string>{
                  std::to_string(120 + kSourceRows - 120 / 11 - kSourceRows / 11) + "|" +
                  std::to_string(120 * 121 / 2 + 1000 * 120 + kSourceRows * (kSourceRows + 1) / 2)}));
    EXPECT_FALSE(Database->VerifyTable(table, false));
  }
}

// A refused row: the same error (code and message) as the same statement gives where every key
// goes in with its row (inside a transaction), and the flushed batches before the row kept with
// all their keys.
TEST_F(BatchedKeys, ARefusedRowMeetsTheErrorARowByRowInsertMeets) {
  struct TCase {
    const char* Name;
    const char16_t* Select;  // over the source S, into the target T
  };
  const TCase cases[] = {
      {"a primary key twice in one batch", u"SELECT CASE WHEN ID = 250 THEN 249 ELSE ID END, Num, Code FROM S"},
      {"a primary key twice in two batches", u"SELECT CASE WHEN ID = 250 THEN 170 ELSE ID END, Num, Code FROM S"},
      {"a primary key already there", u"SELECT CASE WHEN ID = 250 THEN 1005 ELSE ID END, Num, Code FROM S"},
      {"a unique key twice in one batch", u"SELECT ID, Num, CASE WHEN ID = 250 THEN 249 ELSE Code END FROM S"},
      {"a unique key already there", u"SELECT ID, Num, CASE WHEN ID = 250 THEN 1005 ELSE Code END FROM S"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const KString table = NextTable();
    const KString source = MakeTables(table, 10);
    KString select = test.Select;
    const KString text = u"INSERT INTO " + table + u" " +
                         select.replace(select.find(u"FROM S"), 6, u"FROM " + source);
    auto failure = [&] {
      try {
        Run(text);
      } catch (const EKDBException& E) {
        return std::to_string(E.ErrorCode()) + " " + ToUtf8(E.ErrorMsg());
      }
      return std::string("no error");
    };
    Database->StartTransaction(TKDBStringsArray{}, -1);
    const std::string rowByRow = failure();
    Database->Rollback();
    EXPECT_EQ(Query(u"SELECT COUNT(*) FROM " + table), (std::vector<std::string>{"10"}));
    EXPECT_NE(rowByRow, "no error");
    EXPECT_EQ(failure(), rowByRow);
    const std::vector<std::string> count = Query(u"SELECT COUNT(*) FROM " + table + u" WHERE ID < 1000");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_GT(std::stoi(count[0]), 0) << "the batches flushed before the refused row stay";
    EXPECT_LT(std::stoi(count[0]), 249) << "the rows after the last flush go";
    EXPECT_EQ(IndexAgreement(table), "");
    EXPECT_FALSE(Database->VerifyTable(table, false));
  }
}

// Where the keys may not wait, each row takes them as before: inside a transaction (rolled
// back: nothing stays), with the target among the sources, with a trigger on the target that
// reads it through the index at every row.
TEST_F(BatchedKeys, AnInsertWhoseKeysMayNotWaitTakesThemRowByRow) {
  {
    SCOPED_TRACE("a transaction rolled back");
    const KString table = NextTable();
    const KString source = MakeTables(table, 40);
    const std::vector<std::string> before = Contents(table);
    Database->StartTransaction(TKDBStringsArray{}, -1);
    EXPECT_EQ(Run(u"INSERT INTO " + table + u" SELECT * FROM " + source), kSourceRows);
    EXPECT_EQ(IndexAgreement(table), "");
    Database->Rollback();
    EXPECT_EQ(Contents(table), before);
    EXPECT_EQ(IndexAgreement(table), "");
    EXPECT_FALSE(Database->VerifyTable(table, false));
  }
  {
    SCOPED_TRACE("the target among the sources");
    const KString table = NextTable();
    MakeTables(table, 200);
    EXPECT_EQ(Run(u"INSERT INTO " + table + u" SELECT ID + 1000, Num, Code + 1000 FROM " + table), 200);
    EXPECT_EQ(Query(u"SELECT COUNT(*) FROM " + table), (std::vector<std::string>{"400"}));
    EXPECT_EQ(IndexAgreement(table), "");
    EXPECT_FALSE(Database->VerifyTable(table, false));
  }
  {
    SCOPED_TRACE("the target read by the source's condition");
    const KString table = NextTable();
    const KString source = MakeTables(table, 0);
    // The same rows as where each row's keys go in with it (inside a transaction).
    const KString text = u"INSERT INTO " + table + u" SELECT * FROM " + source +
                         u" S WHERE Num IS NOT NULL AND NOT EXISTS (SELECT * FROM " + table +
                         u" T WHERE T.Num = S.Num)";
    const KString summary = u"SELECT COUNT(*), COUNT(DISTINCT Num), SUM(ID) FROM " + table;
    Database->StartTransaction(TKDBStringsArray{}, -1);
    const int32_t rowByRow = Run(text);
    const std::vector<std::string> expected = Query(summary);
    Database->Rollback();
    EXPECT_EQ(Run(text), rowByRow);
    EXPECT_EQ(Query(summary), expected);
    EXPECT_EQ(IndexAgreement(table), "");
  }
  {
    SCOPED_TRACE("a trigger reading the target");
    const KString table = NextTable();
    const KString source = MakeTables(table, 30);
    Run(u"CREATE TRIGGER " + table + u"I AFTER INSERT ON " + table + u" WHEN NewRow.ID > 0 BEGIN END");
    // Each row's trigger counts the rows of its Num through the index: its own row and every
    // earlier one of that Num are there.
    std::map<int32_t, int32_t> rowsOfNum;
    for (const std::string& line : Query(u"SELECT Num FROM " + table + u" WHERE Num IS NOT NULL"))
      ++rowsOfNum[std::stoi(line)];
    std::string wrong;
    Session->ReadTableServices().OnRunTrigger = [&](TKDBTrigger&, const TKDBTriggerRun& Fired) {
      TKDBValue* num = Fired.NewRow->GetValue(2);
      if (!num->ReadNull()) {
        const int32_t value = num->ReadAsInteger();
        const int32_t expected = ++rowsOfNum[value];
        const std::vector<std::string> found =
            Query(u"SELECT COUNT(*) FROM " + table + u" WHERE Num = " + FromUtf8(std::to_string(value)));
        if (found != std::vector<std::string>{std::to_string(expected)})
          wrong += "Num " + std::to_string(value) + ": " + (found.empty() ? "-" : found[0]) + " of " +
                   std::to_string(expected) + "\n";
      }
      TKDBTriggerOutcome outcome;
      outcome.Fired = true;
      return outcome;
    };
    EXPECT_EQ(Run(u"INSERT INTO " + table + u" SELECT * FROM " + source), kSourceRows);
    Session->ReadTableServices().OnRunTrigger = nullptr;
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(IndexAgreement(table), "");
    EXPECT_FALSE(Database->VerifyTable(table, false));
  }
}

class DataChangeProcesses : public LockFolderTest {
 protected:
  // The meet database with RowsFor(the table's batch size) divers (ID 1.., Team 10); the
  // engine is gone again when this returns, so that a forked child starts its own. Answers the
  // number of rows.
  int32_t SeedDivers(const std::function<int32_t(int32_t Batch)>& RowsFor) {
    MeetProcess setup(FFolder);
    AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    CreateTables(setup.Open(), BuildMeet);
    std::unique_ptr<TKDBLocalCursor> cursor = setup.Divers();
    const int32_t rows = RowsFor(cursor->ReadTableManager()->ReadBatchSize());
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    for (int32_t id = 1; id <= rows; ++id) {
      cursor->InitializeRow(*row);
      row->ReadValues().GetValue(1)->WriteAsInteger(id);
      row->ReadValues().GetValue(3)->WriteAsInteger(10);
      EXPECT_TRUE(cursor->Insert(*row));
    }
    return rows;
  }
  int32_t SeedDivers(int32_t Rows) {
    return SeedDivers([Rows](int32_t) { return Rows; });
  }
  // A child that locks the last diver, says 'l' and holds the lock until told 'r'.
  bool ForkRowHolder(TForkedChild& Child) {
    return ForkChild(Child, [&](int ToParent, int FromParent) {
      try {
        MeetProcess holder(FFolder);
        holder.Open();
        std::unique_ptr<TKDBLocalCursor> cursor = holder.Divers();
        cursor->Last();
        std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
        cursor->GetCurrentRow(*row, false);
        if (!cursor->LockRow(*row, 0, 0)) ::_exit(2);
        if (!Send(ToParent, 'l') || !Receive(FromParent, 'r')) ::_exit(4);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    });
  }
};

TEST_F(DataChangeProcesses, AnUpdateMeetingAnotherProcesssLockFailsKeepingItsFlushedBatches) {
  // One batch flushed, a few rows written after it, then the locked last row.
  int32_t batch = 0;
  const int32_t rows = SeedDivers([&](int32_t Batch) {
    batch = Batch;
    return Batch + 6;
  });
  ASSERT_GT(batch, 0);
  TForkedChild child;
  ASSERT_TRUE(ForkRowHolder(child));
  ASSERT_TRUE(Receive(child.FromChild, 'l'));
  {
    MeetProcess updater(FFolder);
    TKDBLocalDatabaseManager& database = updater.Open();
    auto* statement =
        static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(u"UPDATE Divers SET Team = 99"));
    int32_t code = 0;
    try {
      statement->Execute();
    } catch (const EKDBException& E) {
      code = E.ErrorCode();
    }
    EXPECT_EQ(code, 1005);
    TKDBStatementManager* handed = statement;
    database.FreeStatementManager(handed);
    auto* count = static_cast<TKDBLocalStatementManager*>(
        database.PrepareStatement(u"SELECT COUNT(*) FROM Divers WHERE Team = 99"));
    std::unique_ptr<TKDBCursor> cursor(count->Execute());
    EXPECT_EQ(CursorRows(*cursor), (std::vector<std::string>{std::to_string(batch)}))
        << "the flushed batch stays, the rows after it go";
    cursor.reset();
    handed = count;
    database.FreeStatementManager(handed);
  }
  ASSERT_TRUE(Send(child.ToChild, 'r'));
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  MeetProcess reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  auto* last = static_cast<TKDBLocalStatementManager*>(
      database.PrepareStatement(u"SELECT Team FROM Divers WHERE ID = " + FromUtf8(std::to_string(rows))));
  std::unique_ptr<TKDBCursor> cursor(last->Execute());
  EXPECT_EQ(CursorRows(*cursor), (std::vector<std::string>{"10"})) << "the locked row is untouched";
  cursor.reset();
  TKDBStatementManager* handed = last;
  database.FreeStatementManager(handed);
}

// A set-wide change above the escalation threshold locks the table's rows at once; at the
// threshold, and while another process holds a row, it locks row by row as it always did: the
// held row stops it only when it is one of the rows it changes.
TEST_F(DataChangeProcesses, AnUpdateAboveTheThresholdLocksTheRowsAtOnceUnlessARowIsHeld) {
  const int32_t threshold = RowLockEscalationThreshold;
  const int32_t held = threshold + 2;  // the last row, locked by the child
  SeedDivers(held);
  TForkedChild child;
  ASSERT_TRUE(ForkRowHolder(child));
  ASSERT_TRUE(Receive(child.FromChild, 'l'));
  MeetProcess updater(FFolder);
  updater.Session->WriteRowLockRetries(1);
  updater.Session->WriteRowLockWait(1);
  TKDBLocalDatabaseManager& database = updater.Open();
  // Each statement's lock calls on the row file, and its error code (0: none).
  struct TRun {
    int32_t Affected = 0;
    int32_t RowFileLocks = 0;
    int32_t Code = 0;
  };
  auto run = [&](const std::string& Where) {
    TRun result;
    auto* statement = static_cast<TKDBLocalStatementManager*>(
        database.PrepareStatement(u"UPDATE Divers SET Score = ID WHERE " + FromUtf8(Where)));
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      if (Operation == os::opLock && Path.ends_with(u".KDBTbl"))
        ++result.RowFileLocks;
      return 0;
    });
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
      result.Affected = statement->ReadAffectedRowCount();
    } catch (const EKDBException& E) {
      result.Code = E.ErrorCode();
    }
    os::SetFaultInjector(nullptr);
    TKDBStatementManager* handed = statement;
    database.FreeStatementManager(handed);
    return result;
  };
  const std::string atThreshold = "ID <= " + std::to_string(threshold);
  const std::string aboveThreshold = "ID <= " + std::to_string(threshold + 1);
  TRun at = run(atThreshold);
  EXPECT_EQ(at.Code, 0);
  EXPECT_EQ(at.Affected, threshold);
  EXPECT_EQ(at.RowFileLocks, threshold) << "at the threshold every row is locked on its own";
  TRun above = run(aboveThreshold);
  EXPECT_EQ(above.Code, 0) << "the held row is not one of the rows changed";
  EXPECT_EQ(above.Affected, threshold + 1);
  EXPECT_EQ(above.RowFileLocks, 1 + threshold + 1) << "one refused try for the table, then row by row";
  TRun meeting = run("ID >= 2");
  EXPECT_EQ(meeting.Code, 1005) << "the held row is refused as before";
  ASSERT_TRUE(Send(child.ToChild, 'r'));
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  TRun free = run(aboveThreshold);
  EXPECT_EQ(free.Code, 0);
  EXPECT_EQ(free.Affected, threshold + 1);
  EXPECT_EQ(free.RowFileLocks, 1) << "no row held elsewhere: the rows are locked at once";
  TRun single = run("ID = " + std::to_string(held));
  EXPECT_EQ(single.Code, 0) << "the range went back with the statement";
  EXPECT_EQ(single.RowFileLocks, 1);
}

// The rows an UPDATE above the escalation threshold wrote inside a transaction stay locked
// until the transaction ends, against another session of this process and another process
// alike, also when the same session takes one of them again and when the UPDATE failed
// halfway; without a transaction a failed UPDATE leaves the rows as they were and free.
TEST_F(DataChangeProcesses, AnEscalatedUpdatesRowsStayHeldUntilItsTransactionEnds) {
  const int32_t rows = SeedDivers(RowLockEscalationThreshold + 20);
  // The child answers each 't' with its try at the first diver's lock: 'h' refused (1005),
  // 'f' taken (and let go again), 'e' anything else.
  TForkedChild child;
  ASSERT_TRUE(ForkChild(child, [&](int ToParent, int FromParent) {
    std::optional<MeetProcess> prober;
    for (char command = 0; ::read(FromParent, &command, 1) == 1 && command == 't';) {
      char answer = 'e';
      try {
        if (!prober) {
          prober.emplace(FFolder);
          prober->Session->WriteRowLockRetries(0);
          prober->Open();
        }
        std::unique_ptr<TKDBLocalCursor> cursor = prober->Divers();
        cursor->First();
        std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
        cursor->GetCurrentRow(*row, false);
        answer = cursor->LockRow(*row, 0, 0) ? 'f' : 'e';
        cursor->UnlockRow(*row);
      } catch (const EKDBException& E) {
        answer = E.ErrorCode() == 1005 ? 'h' : 'e';
      } catch (...) {
      }
      if (!Send(ToParent, answer)) break;
    }
    prober.reset();
    ::_exit(0);
  }));
  auto childTry = [&] {
    char answer = 0;
    EXPECT_TRUE(Send(child.ToChild, 't'));
    EXPECT_EQ(::read(child.FromChild, &answer, 1), 1);
    return answer;
  };
  MeetProcess updater(FFolder);
  updater.Session->WriteRowLockRetries(0);
  TKDBLocalDatabaseManager& database = updater.Open();
  // Another session of this engine, with a cursor on the divers.
  TKDBLocalExecutionServices otherExecution;
  std::unique_ptr<TKDBMixedSessionManager> other = updater.Engine.NewSession(&otherExecution);
  other->WriteManagerFactory(&LocalEngineManagers());
  OpenSession(*other, u"Other");
  LoginAsAdministrator(*other);
  other->ReadTableServices().OnSleep = [](int32_t) {};
  other->WriteRowLockRetries(0);
  auto* otherDatabase = static_cast<TKDBLocalDatabaseManager*>(other->OpenDatabase(u"Meet", ltShared));
  auto otherTry = [&] {
    std::unique_ptr<TKDBLocalCursor> cursor(
        static_cast<TKDBLocalCursor*>(otherDatabase->OpenTable(KString(), u"Divers", false, false)));
    cursor->First();
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    cursor->GetCurrentRow(*row, false);
    const int32_t code = ErrorCodeOf([&] { cursor->LockRow(*row, 0, 0); });
    if (code == 0) cursor->UnlockRow(*row);
    return code;
  };
  // Runs Text; answers its error code (0: none) and counts the lock calls on the row file.
  int32_t rowFileLocks = 0;
  auto run = [&](const KString& Text) {
    auto* statement = static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(Text));
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      if (Operation == os::opLock && Path.ends_with(u".KDBTbl")) ++rowFileLocks;
      return 0;
    });
    const int32_t code = ErrorCodeOf([&] { std::unique_ptr<TKDBCursor>(statement->Execute()).reset(); });
    os::SetFaultInjector(nullptr);
    TKDBStatementManager* handed = statement;
    database.FreeStatementManager(handed);
    return code;
  };
  auto sums = [&] {
    auto* statement = static_cast<TKDBLocalStatementManager*>(
        database.PrepareStatement(u"SELECT COUNT(*), SUM(ID), SUM(Score), MIN(Score) FROM Divers"));
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    std::vector<std::string> result = CursorRows(*cursor);
    cursor.reset();
    TKDBStatementManager* handed = statement;
    database.FreeStatementManager(handed);
    return result;
  };
  const std::vector<std::string> untouched = sums();
  const int64_t ids = int64_t{rows} * (rows + 1) / 2;
  // Every row's Score set to its ID, but the row at ID 300 moves onto ID 301, which is taken:
  // the rows before it are written, then the UPDATE fails.
  const KString failing = u"UPDATE Divers SET Score = ID, ID = CASE WHEN ID = 300 THEN 301 ELSE ID END";
  struct TCase {
    const char* Name;
    bool InTransaction;
    bool Fails;
    bool Commit;
    std::vector<std::string> After;
  };
  const TCase cases[] = {
      {"committed", true, false, true,
       {std::to_string(rows) + "|" + std::to_string(ids) + "|" + std::to_string(ids + 1) + "|2"}},
      {"failed, rolled back", true, true, false, untouched},
      {"failed alone", false, true, false, untouched},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.InTransaction) database.StartTransaction(TKDBStringsArray{}, -1);
    rowFileLocks = 0;
    EXPECT_EQ(run(c.Fails ? failing : KString(u"UPDATE Divers SET Score = ID")), c.Fails ? 1004 : 0);
    EXPECT_EQ(rowFileLocks, 1) << "the rows are locked at once";
    if (c.InTransaction) {
      // The session takes a row it wrote again and lets it go: still held for the transaction.
      if (!c.Fails) {
        EXPECT_EQ(run(u"UPDATE Divers SET Score = Score + 1 WHERE ID = 1"), 0);
      }
      EXPECT_EQ(otherTry(), 1005) << "another session of this process";
      EXPECT_EQ(childTry(), 'h') << "another process";
      if (c.Commit)
        database.Commit(false, false);
      else
        database.Rollback();
    }
    EXPECT_EQ(otherTry(), 0) << "the rows went back with the change";
    EXPECT_EQ(childTry(), 'f');
    EXPECT_EQ(sums(), c.After);
    if (c.Commit) {
      EXPECT_EQ(run(u"UPDATE Divers SET Score = NULL"), 0);
    }
  }
  ASSERT_TRUE(Send(child.ToChild, 'q'));
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  otherDatabase->Close(false);
  other.reset();
}

// A clock that moves only when told.
class TStoppedClock : public os::TOSClock {
 public:
  uint64_t MonotonicMs() override { return Now; }
  uint64_t Now = 1000000;
};

// A table whose last statement ended stays open for the next one without holding its lock: a
// forked process opens it exclusively and changes it meanwhile, the next statement here sees
// the change, and once the idle time is over the files are closed.
TEST_F(DataChangeProcesses, ATableKeptIdleBetweenStatementsYieldsToAnExclusiveOpenElsewhere) {
  SeedDivers(3);
  TForkedChild child;
  // Forked before this process starts its engine; it waits for the table to be idle here.
  ASSERT_TRUE(ForkChild(child, [&](int ToParent, int FromParent) {
    try {
      if (!Receive(FromParent, 'g')) ::_exit(4);
      MeetProcess owner(FFolder);
      TKDBLocalDatabaseManager& other = owner.Open();
      // Held exclusively while the row is added and written.
      std::unique_ptr<TKDBLocalCursor> cursor(
          static_cast<TKDBLocalCursor*>(other.OpenTable(KString(), u"Divers", false, true)));
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      cursor->InitializeRow(*row);
      row->ReadValues().GetValue(1)->WriteAsInteger(4);
      row->ReadValues().GetValue(3)->WriteAsInteger(67);
      if (!cursor->Insert(*row)) ::_exit(2);
      cursor.reset();
      if (!Send(ToParent, 'x')) ::_exit(4);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "child: %s\n", E.what());
      ::_exit(3);
    }
    ::_exit(0);
  }));
  TStoppedClock clock;
  os::SetClock(&clock);
  MeetProcess reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  // A query's rows, and how often the table's row file was opened for it.
  auto query = [&](const KString& Text, int32_t& RowFileOpens) {
    RowFileOpens = 0;
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      if (Operation == os::opOpen && Path.ends_with(u"/Divers.KDBTbl"))
        ++RowFileOpens;
      return 0;
    });
    auto* statement = static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(Text));
    std::vector<std::string> rows;
    {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      rows = CursorRows(*cursor);
    }
    TKDBStatementManager* handed = statement;
    database.FreeStatementManager(handed);
    os::SetFaultInjector(nullptr);
    return rows;
  };
  int32_t opens = 0;
  EXPECT_EQ(query(u"SELECT SUM(Team) FROM Divers", opens), (std::vector<std::string>{"30"}));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(query(u"SELECT SUM(Team) FROM Divers", opens), (std::vector<std::string>{"30"}));
  EXPECT_EQ(opens, 0) << "the next statement finds the table open";
  ASSERT_TRUE(Send(child.ToChild, 'g'));

  EXPECT_TRUE(Receive(child.FromChild, 'x')) << "the exclusive open elsewhere was refused";
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(query(u"SELECT SUM(Team) FROM Divers", opens), (std::vector<std::string>{"97"}))
      << "the change made under the exclusive open is seen";
  EXPECT_EQ(opens, 0) << "the same files, read again";

  clock.Now += IdleKeepTime;
  EXPECT_EQ(query(u"SELECT COUNT(*) FROM Teams", opens), (std::vector<std::string>{"0"}));
  EXPECT_EQ(query(u"SELECT SUM(Team) FROM Divers", opens), (std::vector<std::string>{"97"}));
  EXPECT_EQ(opens, 1) << "after the idle time the table was closed";
  os::SetClock(nullptr);
}

// The rows of a query in Database, as CursorRows shows them.
std::vector<std::string> QueryIn(TKDBLocalDatabaseManager& Database, const KString& Text) {
  TKDBStatementManager* statement = Database.PrepareStatement(Text);
  std::vector<std::string> rows;
  try {
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    rows = CursorRows(*cursor);
  } catch (...) {
    Database.FreeStatementManager(statement);
    throw;
  }
  Database.FreeStatementManager(statement);
  return rows;
}

// The source of an INSERT ... SELECT is a static cursor, which takes no lock between its rows;
// the rows (and a key's index pages) it read ahead are trusted only while the files' heads show
// no commit since they were read. Another process commits while the statement stands between
// two rows: rows changed in place (a block's worth of them, with their large objects), rows
// deleted, rows added into freed slots and past the end, rows changed behind the walk. The
// promise: each row comes out as it stood when the walk reached it, whole (its columns and its
// large object of one version), once; a row the walk had passed keeps what it read; the static
// set is the rows there were when the walk began, so a row added since is not read, whether it
// went past them or into a slot freed ahead of the walk (where the walk by key would otherwise
// meet it in the old row's place or after the last key); no error; the target holds exactly
// those rows. Adds: the other process also adds rows, into freed slots and past the end.
// LargeObjects: each row has a large object, whose read looks at every file's head (the row
// file's blocks included) on its own. Keyed: the source has a primary key (else it is walked
// by its hidden one, in the order the rows were added).
class WalkedInserts : public DataChangeProcesses {
 protected:
  void CopyWhileAnotherProcessCommits(bool Adds, bool LargeObjects, bool Keyed, bool Sensitive = false);
};

void WalkedInserts::CopyWhileAnotherProcessCommits(bool Adds, bool LargeObjects, bool Keyed, bool Sensitive) {
  constexpr int32_t Rows = 2000;
  // The child commits once the statement has written this many rows, the walk standing on the
  // next one. The child changes nothing in the slots just after it, so which side of the commit
  // the walk read them on does not matter.
  constexpr int32_t Written = 100;
  constexpr int32_t Untouched = 20;
  auto name = [](int32_t ID, int32_t Version) { return "r" + std::to_string(ID) + "v" + std::to_string(Version); };
  // Told apart by row and version; as a large object, long enough to live in its own file.
  const int32_t pieces = LargeObjects ? 40 : 2;
  auto note = [&](int32_t ID, int32_t Version) {
    std::string text;
    for (int32_t piece = 0; piece < pieces; ++piece) text += name(ID, Version) + ".";
    return text;
  };
  // The same as SQL over a row's ID, at version 1.
  KString noteOfRow = u"''";
  for (int32_t piece = 0; piece < pieces; ++piece) noteOfRow += u" || 'r' || CAST(ID AS VARCHAR(10)) || 'v1.'";
  auto values = [&](int32_t ID, int32_t Version) {
    return FromUtf8("(" + std::to_string(ID) + ", " + std::to_string(Version) + ", '" + name(ID, Version) + "', '" +
                    note(ID, Version) + "')");
  };
  auto shown = [&](int32_t ID, int32_t Version) {
    return std::to_string(ID) + "|" + std::to_string(Version) + "|" + name(ID, Version) + "|" + note(ID, Version);
  };
  {
    MeetProcess setup(FFolder);
    AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    TKDBLocalDatabaseManager& database = setup.Open();
    const KString columns = KString(u" (ID INTEGER, Version INTEGER, Name VARCHAR(30), Note ") +
                            (LargeObjects ? u"CLOB" : u"VARCHAR(30)");
    RunStatement(database, u"CREATE TABLE Walked" + columns + (Keyed ? u", PRIMARY KEY (ID))" : u")"));
    RunStatement(database, u"CREATE TABLE Copied" + columns + u")");
    database.StartTransaction(TKDBStringsArray{}, -1);
    for (int32_t first = 1; first <= Rows; first += 100) {
      KString list;
      for (int32_t id = first; id < first + 100; ++id) list += (id > first ? u", " : u"") + values(id, 0);
      RunStatement(database, u"INSERT INTO Walked VALUES " + list);
    }
    database.Commit(false, false);
  }
  // The child's changes, each its own commit, all made while the walk waits.
  std::vector<KString> changes{
      u"UPDATE Walked SET Version = 1, Name = 'r' || CAST(ID AS VARCHAR(10)) || 'v1', Note = " + noteOfRow +
          u" WHERE ID IN (10, 150, 151, 1999) OR ID BETWEEN 300 AND 420",
      u"DELETE FROM Walked WHERE ID IN (20, 130, 700, 2000)"};
  if (Adds)
    changes.push_back(u"INSERT INTO Walked VALUES " + values(5001, 2) + u", " + values(5002, 2) + u", " +
                      values(5003, 2) + u", " + values(5004, 2) + u", " + values(5005, 2) + u", " + values(5006, 2));
  TForkedChild child;
  ASSERT_TRUE(ForkChild(child, [&](int ToParent, int FromParent) {
    int code = 0;
    try {
      if (!Receive(FromParent, 'w')) ::_exit(2);
      MeetProcess writer(FFolder);
      TKDBLocalDatabaseManager& database = writer.Open();
      for (const KString& text : changes) RunStatement(database, text);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "child: %s\n", E.what());
      code = 3;
    }
    ::_exit(Send(ToParent, code == 0 ? 'd' : 'f') ? code : 5);
  }));

  MeetProcess reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  bool committed = false;
  int32_t code = 0;
  // The rows the walk gave, as CursorRows shows them.
  std::vector<std::string> copied;
  if (Sensitive) {
    TKDBStatementManager* statement = database.PrepareStatement(u"SELECT * FROM Walked");
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
        copied.push_back(CursorRowText(*cursor, *row));
        if (copied.size() == static_cast<size_t>(Written))
          committed = Send(child.ToChild, 'w') && Receive(child.FromChild, 'd');
      }
    } catch (const EKDBException& E) {
      code = E.ErrorCode();
      ADD_FAILURE() << ToUtf8(E.ErrorMsg());
    }
    database.FreeStatementManager(statement);
  } else {
    auto* statement = static_cast<TKDBLocalStatementManager*>(
        database.PrepareStatement(u"INSERT INTO Copied SELECT * FROM Walked"));
    statement->WriteWantProgress(true);
    reader.Session->WriteProgressInterval(0);
    bool told = false;
    // Asked after every row the statement writes, the walk standing on the next one.
    reader.Session->WriteOnProgress([&](int32_t Percent, bool&) {
      if (told || Percent < Written * 100 / Rows || Percent >= 100) return;
      told = true;
      committed = Send(child.ToChild, 'w') && Receive(child.FromChild, 'd');
    });
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    } catch (const EKDBException& E) {
      code = E.ErrorCode();
      ADD_FAILURE() << ToUtf8(E.ErrorMsg());
    }
    reader.Session->WriteOnProgress(nullptr);
    const int32_t affected = statement->ReadAffectedRowCount();
    TKDBStatementManager* handed = statement;
    database.FreeStatementManager(handed);
    copied = QueryIn(database, u"SELECT ID, Version, Name, Note FROM Copied");
    EXPECT_EQ(static_cast<size_t>(affected), copied.size());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_TRUE(committed) << "the other process did not commit during the walk";
  EXPECT_EQ(code, 0);

  // What the walk must have given, by ID: the rows it had passed as they were, those it had
  // still to reach as the other process left them, less the rows that process added unless the
  // walk is sensitive (then they come after the rows there were, by key or as added).
  std::map<int32_t, std::string> expected;
  for (int32_t id = 1; id <= Written + Untouched; ++id) expected[id] = shown(id, 0);
  std::unique_ptr<TKDBCursor> walked(database.OpenTable(KString(), u"Walked", false, false));
  std::unique_ptr<TKDBCursorRow> row = walked->CreateRow(true);
  int32_t pastEnd = 0;
  int32_t freedAhead = 0;
  for (walked->First(); !walked->ReadEoF(); walked->Next()) {
    walked->GetCurrentRow(*row, false);
    const int32_t slot = walked->ReadRowNumber();
    const int32_t id = row->ReadValues().GetValue(1)->ReadAsInteger();
    if (id > Rows) {
      if (slot > Rows) ++pastEnd;
      if (slot > Written + Untouched && slot <= Rows) ++freedAhead;
      if (!Sensitive) continue;
    }
    if (id > Written + Untouched) expected[id] = shown(id, row->ReadValues().GetValue(2)->ReadAsInteger());
  }
  walked.reset();
  if (Adds) {
    ASSERT_GT(pastEnd, 0) << "the other process added no row past the slots the walk set out with";
    ASSERT_GT(freedAhead, 0) << "the other process put no row into a slot freed ahead of the walk";
  }
  std::vector<std::string> want;
  for (const auto& [id, text] : expected) want.push_back(text);
  // Sorted as the IDs are: a row read twice shows as its two copies side by side.
  std::sort(copied.begin(), copied.end(),
            [](const std::string& A, const std::string& B) { return std::stoi(A) < std::stoi(B); });
  EXPECT_EQ(copied.size(), want.size());
  for (size_t at = 0; at < std::max(want.size(), copied.size()); ++at) {
    const std::string got = at < copied.size() ? copied[at].substr(0, 40) : "(none)";
    const std::string wanted = at < want.size() ? want[at].substr(0, 40) : "(none)";
    if (got != wanted) {
      ADD_FAILURE() << "row " << at << " read as\n  " << got << "...\nnot\n  " << wanted << "...";
      break;
    }
  }
}

TEST_F(WalkedInserts, AStaticWalkReadsEachRowAsAnotherProcessLeftItWhenItGetsThere) {
  CopyWhileAnotherProcessCommits(false, false, true);
}

// A large object's read looks at the files' heads itself, so this one keeps the rows whole
// (each row's columns and large object of one commit) more than it tests the blocks.
TEST_F(WalkedInserts, AStaticWalkReadsEachRowWithItsLargeObjectAsAnotherProcessLeftIt) {
  CopyWhileAnotherProcessCommits(false, true, true);
}

// The rows added go into the slots freed (2000, 700, 130 and 20, the last deleted first) and
// past the end. Their slots are in the walk's bitmap, and the walk by key meets them after the
// last key (and the one in slot 130 where a leaf read before the commit still names that slot):
// each would be read there, the one ahead of the walk twice.
TEST_F(WalkedInserts, AStaticWalkLeavesOutTheRowsAnotherProcessAddsIntoFreedSlots) {
  CopyWhileAnotherProcessCommits(true, false, true);
}

TEST_F(WalkedInserts, AStaticWalkInTheOrderRowsWereAddedLeavesOutTheRowsAddedIntoFreedSlots) {
  CopyWhileAnotherProcessCommits(true, false, false);
}

// A plain SELECT's live result walked row by row under the same changes: sensitive, it shows
// the rows added too (they come after the rows there were, by key or in the order added), each
// once, the one put into slot 130 ahead of the walk not in the old row's place as well.
TEST_F(WalkedInserts, ASensitiveWalkShowsEachRowAnotherProcessAddsOnce) {
  CopyWhileAnotherProcessCommits(true, false, true, true);
}

TEST_F(WalkedInserts, ASensitiveWalkInTheOrderRowsWereAddedShowsEachRowAddedOnce) {
  CopyWhileAnotherProcessCommits(true, false, false, true);
}

}  // namespace
}  // namespace kdb::testing

// ---- A statement killed midway ------------------------------------------------------------------

namespace kdb::testing {
namespace {

// One row of the killed tables, K<n> (ID primary key, Grp indexed, Val, Tag indexed).
struct TKillRow {
  int32_t Grp = 0;
  int32_t Val = 0;
  std::string Tag;
};
using TKillRows = std::map<int32_t, TKillRow>;  // by ID

// As StoredRows shows a row: "ID/Grp/Val/Tag".
std::string Shown(int32_t Id, const TKillRow& Row) {
  return std::to_string(Id) + "/" + std::to_string(Row.Grp) + "/" + std::to_string(Row.Val) + "/" + Row.Tag;
}
std::map<int32_t, std::string> Shown(const TKillRows& Rows) {
  std::map<int32_t, std::string> shown;
  for (const auto& [id, row] : Rows) shown[id] = Shown(id, row);
  return shown;
}

// A statement of a round: its text and the rows it leaves when it runs to its end.
struct TKillStatement {
  KString Text;
  TKillRows After;
};

// A long UPDATE (plain pairs or one row pair; it moves the rows it changes in the Grp index),
// DELETE or INSERT ... SELECT of the table's own rows, chosen to keep the table between about
// 100 and 300 rows.
TKillStatement PlanStatement(std::mt19937& Random, const KString& Table, const TKillRows& Rows,
                             int32_t Round) {
  const std::string tag = "r" + std::to_string(Round);
  TKillStatement statement;
  statement.After = Rows;
  uint32_t kind = Random() % 3;
  if (Rows.size() < 120) kind = 2;
  if (Rows.size() > 300) kind = 1;
  // A DELETE that finds no row makes a run with nothing to kill: the UPDATE moves rows into its
  // reach instead.
  if (kind == 1 && std::none_of(Rows.begin(), Rows.end(), [](const auto& Entry) { return Entry.second.Grp >= 5; }))
    kind = 0;
  if (kind == 0) {
    statement.Text = Random() % 2 == 0 ? u"UPDATE " + Table + u" SET Val = Val + 1, Grp = 9 - Grp, Tag = '" +
                                             FromUtf8(tag) + u"' WHERE Grp < 7"
                                       : u"UPDATE " + Table + u" SET (Val, Grp, Tag) = (Val + 1, 9 - Grp, '" +
                                             FromUtf8(tag) + u"') WHERE Grp < 7";
    for (auto& [id, row] : statement.After)
      if (row.Grp < 7) row = {9 - row.Grp, row.Val + 1, tag};
  } else if (kind == 1) {
    statement.Text = u"DELETE FROM " + Table + u" WHERE Grp >= 5";
    std::erase_if(statement.After, [](const auto& Entry) { return Entry.second.Grp >= 5; });
  } else {
    const int32_t offset = Rows.empty() ? 1 : Rows.rbegin()->first + 1;
    const KString shift = FromUtf8(std::to_string(offset));
    statement.Text = u"INSERT INTO " + Table + u" SELECT ID + " + shift + u", (ID + " + shift +
                     u") MOD 10, Val, '" + FromUtf8(tag) + u"' FROM " + Table;
    for (const auto& [id, row] : Rows) statement.After[id + offset] = {(id + offset) % 10, row.Val, tag};
  }
  return statement;
}

void BuildKillTable(TableBuilder& Build, const KString& Name) {
  TKDBBaseTable* table = Build.Table(Name);
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Grp", DataTypeInteger);
  Build.Column(u"Val", DataTypeInteger);
  Build.Column(u"Tag", DataTypeCharacter, 20);
  Build.Key(u"PK_" + Name, ConstraintTypePrimaryKey, {u"ID"});
  Build.Index(u"ByGrp" + Name, IndexTypeIndex, {u"Grp"});
  Build.Index(u"ByTag" + Name, IndexTypeIndex, {u"Tag"});
  // A batch of a few rows, so a statement flushes many times; the smallest pages split often.
  table->WriteMaxRowBufferSize(1024);
  table->WriteIndexPageSize(2048);
}

class KilledStatements : public LockFolderTest {
 protected:
  // A new table Name with 200 rows; the engine is gone again when this returns.
  TKillRows MakeTable(const KString& Name, bool First) {
    MeetProcess setup(FFolder);
    if (First) AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    TKDBLocalDatabaseManager& database = setup.Open();
    CreateTables(database, [&](TableBuilder& Build) { BuildKillTable(Build, Name); });
    TKillRows rows;
    std::unique_ptr<TKDBLocalCursor> cursor(
        static_cast<TKDBLocalCursor*>(database.OpenTable(KString(), Name, false, false)));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    for (int32_t id = 1; id <= 200; ++id) {
      rows[id] = {id % 10, 0, "new"};
      cursor->InitializeRow(*row);
      row->ReadValues().GetValue(1)->WriteAsInteger(id);
      row->ReadValues().GetValue(2)->WriteAsInteger(id % 10);
      row->ReadValues().GetValue(3)->WriteAsInteger(0);
      row->ReadValues().GetValue(4)->WriteAsString(u"new");
      EXPECT_TRUE(cursor->Insert(*row));
    }
    return rows;
  }

  // The child: runs Text (in a transaction when asked) and dies just before its KillAt-th call
  // of the OS layer once the statement is prepared; a child that finishes first tells the parent
  // how many calls the run made.
  [[noreturn]] void RunChild(int ToParent, const KString& Text, bool Transaction, bool Flush,
                             int32_t KillAt) {
    int32_t calls = 0;
    try {
      MeetProcess writer(FFolder);
      writer.Session->WriteFlushWrites(Flush);
      TKDBLocalDatabaseManager& database = writer.Open();
      auto* statement = static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(Text));
      os::SetFaultInjector([&](os::TOSOperation, KStringView) {
        if (calls++ == KillAt) ::raise(SIGKILL);
        return 0;
      });
      if (Transaction) database.StartTransaction(TKDBStringsArray{}, -1);
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
      if (Transaction) database.Commit(Flush, false);
      os::SetFaultInjector(nullptr);
      TKDBStatementManager* handed = statement;
      database.FreeStatementManager(handed);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "child: %s\n", E.what());
      ::_exit(3);
    }
    if (::write(ToParent, &calls, sizeof calls) != sizeof calls) ::_exit(5);
    ::_exit(0);
  }

  // Rounds of statements from Seed, each killed at a random call or run to its end, then the
  // table reopened and checked; Tables numbers the tables made so far (K<n>).
  void RunRounds(uint32_t Seed, int32_t Rounds, int32_t& Tables);

  // Reopens Name and answers the rows it holds by ID, each index checked against them; nullopt
  // when the open asks for a repair.
  std::optional<std::map<int32_t, std::string>> Reopen(const KString& Name) {
    MeetProcess reader(FFolder);
    TKDBLocalDatabaseManager& database = reader.Open();
    TKDBSchemaObjectManager* opened = nullptr;
    try {
      opened = database.OpenTableManager(KString(), Name, false);
    } catch (const EKDBException& E) {
      EXPECT_EQ(E.ReadReason(), erRepairRequired) << ToUtf8(E.ErrorMsg());
      return std::nullopt;
    }
    auto* manager = dynamic_cast<TKDBTableManager*>(opened);
    EXPECT_NE(manager, nullptr);
    std::map<int32_t, std::string> rows;
    if (manager != nullptr) {
      for (const auto& [number, text] : StoredRows(*manager)) {
        const int32_t id = std::stoi(text);
        EXPECT_EQ(rows.count(id), 0u) << "two rows with ID " << id;
        rows[id] = text;
      }
      ExpectRowsAndIndexesAgree(*manager);
    }
    opened->Close(false, true, true);
    return rows;
  }
};

TEST_F(KilledStatements, ReopenWithEachRowOldOrNewAndAllOrNothingInATransaction) {
  const char* seedText = std::getenv("KDB_RELIABILITY_SEED");
  const char* roundsText = std::getenv("KDB_RELIABILITY_ROUNDS");
  // Seed 3 leaves a free-row chain whose head lies ahead of an INSERT ... SELECT's own walk.
  const std::vector<uint32_t> seeds =
      seedText != nullptr ? std::vector<uint32_t>{static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10))}
                          : std::vector<uint32_t>{3, 20261212};
  const int32_t rounds = roundsText != nullptr ? std::atoi(roundsText) : 40;
  int32_t tables = 0;
  for (const uint32_t seed : seeds) {
    if (HasFailure()) break;
    RunRounds(seed, rounds, tables);
  }
}

void KilledStatements::RunRounds(uint32_t Seed, int32_t Rounds, int32_t& Tables) {
  std::mt19937 random(Seed);
  KString table = u"K" + FromUtf8(std::to_string(Tables));
  TKillRows rows = MakeTable(table, Tables == 0);
  // OS calls per table row of a run, by statement kind (first letter) and transaction, learnt
  // from the last run of the kind that finished (a run's calls follow what it writes more than
  // the rows it reads); a kill lands anywhere in the run or, now and then, past its end.
  std::map<std::pair<char16_t, bool>, double> callsPerRow;
  int32_t killed = 0;
  for (int32_t round = 0; round < Rounds && !HasFailure(); ++round) {
    const TKillStatement statement = PlanStatement(random, table, rows, round);
    const bool transaction = random() % 3 == 0;
    const bool flush = random() % 2 == 0;
    // Until a run of the kind finished, kills may land well past its end: then it finishes.
    const std::pair<char16_t, bool> kind{statement.Text[0], transaction};
    const double rowCount = static_cast<double>(std::max<size_t>(rows.size(), 1));
    const int32_t span =
        callsPerRow.count(kind) > 0 ? static_cast<int32_t>(callsPerRow[kind] * rowCount) : 1500;
    const int32_t killAt = static_cast<int32_t>(random() % static_cast<uint32_t>(span + span / 4 + 1));
    const std::string where = "seed " + std::to_string(Seed) + ", round " + std::to_string(round) +
                              ", killed at " + std::to_string(killAt) +
                              (transaction ? " in a transaction: " : ": ") + ToUtf8(statement.Text);
    SCOPED_TRACE(where);
    TForkedChild child;
    ASSERT_TRUE(ForkChild(
        child, [&](int ToParent, int) { RunChild(ToParent, statement.Text, transaction, flush, killAt); }));
    int32_t calls = 0;
    const bool finished = ::read(child.FromChild, &calls, sizeof calls) == sizeof calls;
    int status = 0;
    ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
    const bool wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(wasKilled || (finished && WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "the child failed (status " << status << ")";
    if (finished) callsPerRow[kind] = calls / rowCount;
    killed += wasKilled ? 1 : 0;

    std::optional<std::map<int32_t, std::string>> found = Reopen(table);
    if (!found.has_value()) {
      // Repair is the table's maintenance: the next round starts on a new table.
      table = u"K" + FromUtf8(std::to_string(++Tables));
      rows = MakeTable(table, false);
      continue;
    }
    const std::map<int32_t, std::string> before = Shown(rows), after = Shown(statement.After);
    if (!wasKilled || transaction) {
      EXPECT_TRUE(*found == after || (wasKilled && *found == before)) << "all of the statement or none of it";
    } else {
      const std::map<int32_t, std::string>& seen = *found;
      std::set<int32_t> ids;
      for (const std::map<int32_t, std::string>* each : {&before, &after, &seen})
        for (const auto& [id, text] : *each) ids.insert(id);
      // A row is as it was, or as the statement makes it (absent on either side counts too).
      auto matches = [&](const std::map<int32_t, std::string>& State, int32_t Id) {
        auto expected = State.find(Id), actual = seen.find(Id);
        if (expected == State.end()) return actual == seen.end();
        return actual != seen.end() && actual->second == expected->second;
      };
      for (int32_t id : ids)
        EXPECT_TRUE(matches(before, id) || matches(after, id))
            << "row " << id << " is " << (seen.count(id) > 0 ? seen.at(id) : std::string("missing"));
    }
    // The next round starts from what the table holds.
    TKillRows next;
    for (const auto& [id, text] : *found) {
      auto now = after.find(id);
      if (now != after.end() && now->second == text)
        next[id] = statement.After.at(id);
      else if (rows.count(id) > 0)
        next[id] = rows.at(id);
    }
    rows = std::move(next);
  }
  EXPECT_GT(killed, 0) << "no round killed its statement";
  ++Tables;
}

}  // namespace
}  // namespace kdb::testing
