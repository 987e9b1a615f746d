// Cursors and queries in scripts over real tables: FETCH in every direction (RELATIVE stops at
// either end, no direction re-reads the current row), column lists, the cursor and statement
// functions, a sensitive cursor changing its table's rows, the refusals of closed cursors and
// of unknown columns, EXECUTE IMMEDIATE of a query (its result goes, and with it every
// registration), and a WITH RETURN cursor handed to the script's caller. The session's registry must not keep
// a freed cursor: the fixture's teardown frees the session and would fail on one.
#include <gtest/gtest.h>

#include "engine/exec/kdbexec_values.h"
#include "engine/local/kdblocal_script.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/local/script_helpers.h"

namespace kdb::testing {
namespace {

class ScriptCursors : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables(BuildMeet);
    for (const auto& row : std::vector<std::vector<Cell>>{{1, "Ann", 10, 70},
                                                          {2, "Bob", 20, 55},
                                                          {3, "Cid", 10, 90},
                                                          {4, "Dee", 30, 55},
                                                          {5, "Eve", 20, 60}})
      Insert(u"Divers", row);
  }
  TKDBLocalScriptManager* PrepareScript(const KString& Text) {
    return static_cast<TKDBLocalScriptManager*>(Database->PrepareScript(Text));
  }
  void FreeScript(TKDBLocalScriptManager* Manager) {
    TKDBScriptManager* handed = Manager;
    Database->FreeScriptManager(handed);
  }
  // Runs Body (from line 5) after declaring cursor C for statement S over the divers in ID
  // order, opened, and the variables N (a name) and I; answers R or the refusal.
  std::string Run(const std::string& Body,
                  const std::string& Query = "SELECT ID, Name FROM Divers ORDER BY ID") {
    const KString text =
        u"SCRIPT (OUT R VARCHAR(200))\r\nBEGIN\r\n  DECLARE C CURSOR FOR S;\r\n"
        u"  DECLARE N VARCHAR(30);\r\n  DECLARE I INTEGER;\r\n  SET R = '';\r\n  PREPARE S FROM '" +
        FromUtf8(Query) + u"';\r\n  OPEN C;\r\n" + FromUtf8(Body) + u"\r\nEND";
    return RunForResult(*Database, text);
  }
};

TEST_F(ScriptCursors, FetchMovesInEveryDirection) {
  const std::string append = " SET R = R + N + ',';\r\n";
  EXPECT_EQ(Run("FETCH FROM C ('Name') INTO N;" + append + "FETCH NEXT FROM C INTO I, N;" + append +
                "FETCH LAST FROM C INTO I, N;" + append + "FETCH PRIOR FROM C INTO I, N;" + append +
                "FETCH FIRST FROM C INTO I, N;" + append + "FETCH ABSOLUTE 2 FROM C INTO I, N;" + append +
                "FETCH RELATIVE 3 FROM C INTO I, N;" + append + "FETCH RELATIVE 10 FROM C INTO I, N;" +
                append + "FETCH RELATIVE -2 FROM C INTO I, N;" + append +
                "FETCH RELATIVE 0 FROM C INTO I, N;" + append + "FETCH RELATIVE -10 FROM C INTO I, N;" +
                append + "FETCH FROM C INTO I, N;" + append + "SET R = R + CAST(I AS VARCHAR(5));"),
            "Ann,Bob,Eve,Dee,Ann,Bob,Eve,Eve,Cid,Cid,Ann,Ann,1");
}

TEST_F(ScriptCursors, CursorAndStatementFunctionsDescribeTheResult) {
  EXPECT_EQ(Run("SET R = CAST(ROWCOUNT(C) AS VARCHAR(5)) + ' ' + CAST(COLUMNCOUNT(C) AS VARCHAR(5)) + ' ' + "
                "COLUMNNAME(C, 2) + '[' + COLUMNNAME(C, 3) + ']';\r\nFETCH LAST FROM C;\r\n"
                "IF EOF(C) THEN SET R = R + ' eof'; END IF;\r\nFETCH FIRST FROM C;\r\n"
                "IF BOF(C) THEN SET R = R + ' bof'; END IF;"),
            "5 2 Name[] eof bof");
}

TEST_F(ScriptCursors, MisusedCursorsAreRefusedAtTheStatement) {
  const std::string closed = Run("CLOSE C;\r\nCLOSE C;\r\n  FETCH NEXT FROM C INTO I;");
  EXPECT_EQ(closed.substr(0, 5), "1000@") << closed;
  EXPECT_NE(closed.find("An attempt was made to access a closed cursor"), std::string::npos) << closed;
  EXPECT_EQ(Run("FETCH FROM C ('Team') INTO I;").substr(0, 4), "401@");
  EXPECT_EQ(
      Run("SET R = COLUMNNAME(C, 1);\r\nCLOSE C;\r\nSET R = CAST(ROWCOUNT(C) AS VARCHAR(5));").substr(0, 5),
      "1000@");
}

TEST_F(ScriptCursors, ExecuteImmediateOfAQueryDiscardsItsResult) {
  int32_t before = 0, handle = 0;
  TKDBHandleObject* object = nullptr;
  while (Database->ReadCursors().NextObject(handle, object)) ++before;
  EXPECT_EQ(Run("CLOSE C;\r\nEXECUTE IMMEDIATE 'SELECT * FROM Divers';\r\nSET R = 'ok';"), "ok");
  int32_t after = 0;
  handle = 0;
  while (Database->ReadCursors().NextObject(handle, object)) ++after;
  EXPECT_EQ(after, before) << "no cursor is left behind";
}

TEST_F(ScriptCursors, AWithReturnCursorIsHandedToTheCaller) {
  TKDBLocalScriptManager* manager = PrepareScript(
      u"SCRIPT ()\r\nBEGIN\r\n  DECLARE C INSENSITIVE CURSOR WITH RETURN FOR S;\r\n"
      u"  PREPARE S FROM 'SELECT Name FROM Divers WHERE Team = 20 ORDER BY ID';\r\n  OPEN C;\r\nEND");
  for (int run = 0; run < 2; ++run) {
    TKDBCursor* cursor = manager->Execute();
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(*cursor), (std::vector<std::string>{"Bob", "Eve"}));
    EXPECT_EQ(Database->ReadCursors().FindObject(cursor->ReadHandle()), cursor)
        << "registered with the database";
    delete cursor;
  }
  FreeScript(manager);

  // Declared in a block that runs twice: the last pass's cursor is returned, and the first
  // pass's statement value (its cursor still open) is the statement token's again afterwards.
  manager = PrepareScript(
      u"SCRIPT ()\r\nBEGIN\r\n  DECLARE I INTEGER DEFAULT 0;\r\n  WHILE I < 2 DO\r\n    SET I = I + 1;\r\n"
      u"    BEGIN\r\n      DECLARE C INSENSITIVE CURSOR WITH RETURN FOR S;\r\n"
      u"      PREPARE S FROM 'SELECT Name FROM Divers WHERE ID = ' + CAST(I AS VARCHAR(2));\r\n      OPEN "
      u"C;\r\n"
      u"    END;\r\n  END WHILE;\r\nEND");
  TKDBCursor* last = manager->Execute();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Rows(*last), (std::vector<std::string>{"Bob"}));
  TKDBExprToken* statement = manager->ReadScript().ReadTokens()->ReadArgument(3)->ReadSourceToken();
  auto* first = dynamic_cast<TKDBStatementValue*>(statement->ReadValue());
  ASSERT_NE(first, nullptr) << "the earlier pass's statement value is restored";
  ASSERT_NE(first->ReadResultCursor(), nullptr);
  EXPECT_EQ(Rows(*first->ReadResultCursor()), (std::vector<std::string>{"Ann"}));
  delete last;
  FreeScript(manager);
  // A script without a WITH RETURN cursor gives none.
  manager = PrepareScript(u"SCRIPT () BEGIN END");
  EXPECT_EQ(manager->Execute(), nullptr);
  FreeScript(manager);
}

TEST_F(ScriptCursors, ASensitiveCursorChangesAddsAndDeletesRowsOfItsTable) {
  const std::string query = "SELECT ID, Name FROM Divers";
  EXPECT_EQ(Run("IF SENSITIVE(C) THEN SET R = 'live'; END IF;\r\nFETCH FIRST FROM C INTO I, N;\r\n"
                "UPDATE C SET 'Name' = 'Zed';\r\nFETCH LAST FROM C INTO I, N;\r\nDELETE FROM C;\r\n"
                "INSERT INTO C VALUES (9, 'New');",
                query),
            "live");
  EXPECT_EQ(Query(u"SELECT ID, Name FROM Divers ORDER BY ID"),
            (std::vector<std::string>{"1|Zed", "2|Bob", "3|Cid", "4|Dee", "9|New"}));
}

}  // namespace
}  // namespace kdb::testing
