// A query and another process: a row that a forked process writes into a table the query reads
// makes the query's next execution build its result again, two processes running one query at
// once build result tables of their own, a live result's Refresh shows the row with its
// expression columns worked out afresh, a build that holds its source's read lock still lets
// a writer in, a sparse range read step by step shows another process's changes to its rows
// from the next step on, both ways, a join's index pages kept between executions give way
// to another process's commit, and a grouping, an ordered RANGE or a whole result takes each
// row once when another process writes while it reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "engine/catalog/kdbconfig_schema.h"
#include "platform/os/osfile.h"
#include "tests/engine/exec/manual_clock.h"
#include "tests/engine/exec/query_helpers.h"

namespace kdb::testing {
namespace {

// A logged-in session of an engine of its own on Folder, with Meet open.
struct MeetSession {
  explicit MeetSession(const KString& Folder) : Engine(Folder), Session(Engine.NewSession(&Execution)) {
    Session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Session, u"Meet");
    LoginAsAdministrator(*Session);
  }
  ~MeetSession() {
    if (Database != nullptr) Database->Close(false);
    Session.reset();
  }
  TKDBLocalDatabaseManager& Open() {
    Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
    return *Database;
  }
  void InsertDiver(int32_t ID, const KString& Name, int32_t Team) {
    std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), u"Divers", false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    cursor->InitializeRow(*row);
    row->ReadValues().GetValue(1)->WriteAsInteger(ID);
    row->ReadValues().GetValue(2)->WriteAsString(Name);
    row->ReadValues().GetValue(3)->WriteAsInteger(Team);
    cursor->Insert(*row);
  }
  // Runs a statement that gives no rows.
  void Run(const KString& Text) {
    TKDBStatementManager* statement = Database->PrepareStatement(Text);
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    } catch (...) {
      Database->FreeStatementManager(statement);
      throw;
    }
    Database->FreeStatementManager(statement);
  }
  LocalEngine Engine;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Session;
  TKDBLocalDatabaseManager* Database = nullptr;  // one use held
};

class QueryProcesses : public LockFolderTest {
 protected:
  // Meet with Divers and Ann, Bob and Cid in it; the engine is gone again before a fork.
  void BuildMeetFolder() {
    MeetSession setup(FFolder);
    AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    CreateTables(setup.Open(), BuildMeet);
    setup.InsertDiver(1, u"Ann", 10);
    setup.InsertDiver(2, u"Bob", 20);
    setup.InsertDiver(3, u"Cid", 10);
  }
  // Forks a writer that, at the parent's word, opens Meet in an engine of its own, runs Write
  // and says it is done (exit status 0; 3 when Write threw).
  void ForkWriter(TForkedChild& Child, const std::function<void(MeetSession&)>& Write) {
    ASSERT_TRUE(ForkChild(Child, [&](int ToParent, int FromParent) {
      if (!Receive(FromParent, 'w')) ::_exit(2);
      try {
        MeetSession writer(FFolder);
        writer.Open();
        Write(writer);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(Send(ToParent, 'd') ? 0 : 5);
    }));
  }
  void RunWhileAnotherProcessInserts(int32_t Rows, int32_t (*ScoreOf)(int32_t), const KString& Query,
                                     const KString& Insert, std::vector<std::string>& Result);
  // Lets the forked writer run and waits until it has ended cleanly.
  static void RunWriter(TForkedChild& Child) {
    ASSERT_TRUE(Send(Child.ToChild, 'w'));
    ASSERT_TRUE(Receive(Child.FromChild, 'd'));
    int status = 0;
    ASSERT_EQ(::waitpid(Child.Pid, &status, 0), Child.Pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
};

// The one result table of Database (its internal name), empty when there is none or several.
KString ResultTableName(TKDBLocalDatabaseManager& Database) {
  TKDBSchemaList* temporary = Database.ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables();
  return temporary->ReadCount() == 1 ? temporary->GetObject(0)->ReadInternalName() : KString();
}

// A prepared copy of the query (no live result), run and held: the cursor over its result.
struct HeldQuery {
  explicit HeldQuery(TKDBLocalDatabaseManager& Database) : Database(Database) {
    Statement = static_cast<TKDBLocalStatementManager*>(
        Database.PrepareStatement(u"SELECT Name FROM Divers WHERE Team = 10 ORDER BY Name"));
    Statement->WriteWantLiveResult(false);
    Cursor.reset(Statement->Execute());
  }
  ~HeldQuery() {
    Cursor.reset();
    TKDBStatementManager* handed = Statement;
    Database.FreeStatementManager(handed);
  }
  TKDBLocalDatabaseManager& Database;
  TKDBLocalStatementManager* Statement = nullptr;
  std::unique_ptr<TKDBCursor> Cursor;
};

TEST_F(QueryProcesses, AnotherProcesssWriteMakesTheNextExecutionRebuild) {
  BuildMeetFolder();
  TForkedChild child;
  ASSERT_NO_FATAL_FAILURE(ForkWriter(child, [](MeetSession& writer) {
    writer.InsertDiver(4, u"Dee", 10);
  }));
  MeetSession reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  auto* statement = static_cast<TKDBLocalStatementManager*>(
      database.PrepareStatement(u"SELECT Name FROM Divers WHERE Team = 10 ORDER BY Name"));
  statement->WriteWantLiveResult(false);
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  EXPECT_EQ(CursorRows(*cursor), (std::vector<std::string>{"Ann", "Cid"}));
  cursor.reset();
  ASSERT_NO_FATAL_FAILURE(RunWriter(child));
  cursor.reset(statement->Execute());
  EXPECT_EQ(CursorRows(*cursor), (std::vector<std::string>{"Ann", "Cid", "Dee"}));
  cursor.reset();
  TKDBStatementManager* handed = statement;
  database.FreeStatementManager(handed);
}

// A prepared live query run again after another process changed the table between two of its
// executions (its cursors following one another over the filters the query keeps) shows the
// table as the other process left it, for the value it ran with before and for a new one.
TEST_F(QueryProcesses, APreparedLiveQuerySeesAnotherProcesssChangesAtItsNextExecution) {
  BuildMeetFolder();
  TForkedChild child;
  ASSERT_NO_FATAL_FAILURE(ForkWriter(child, [](MeetSession& writer) {
    writer.InsertDiver(4, u"Dee", 10);
    writer.Run(u"UPDATE Divers SET Team = 20 WHERE ID = 1");
    writer.Run(u"DELETE FROM Divers WHERE ID = 2");
  }));
  MeetSession reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  auto* statement =
      static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(u"SELECT Name FROM Divers WHERE Team = ?"));
  auto run = [&](int32_t Team) {
    statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(Team);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    EXPECT_TRUE(statement->ReadLiveResult());
    return CursorRows(*cursor);
  };
  EXPECT_EQ(run(20), (std::vector<std::string>{"Bob"}));
  EXPECT_EQ(run(10), (std::vector<std::string>{"Ann", "Cid"}));
  ASSERT_NO_FATAL_FAILURE(RunWriter(child));
  EXPECT_EQ(run(10), (std::vector<std::string>{"Cid", "Dee"}));
  EXPECT_EQ(run(20), (std::vector<std::string>{"Ann"}));
  TKDBStatementManager* handed = statement;
  database.FreeStatementManager(handed);
}

// The inner table of a join is reached by a seek of its index per outer row, and the index's
// pages stay cached from one execution to the next. Another process's committed change moves
// keys to other rows, splits and frees pages between two executions: the next execution gives
// the rows the table holds then, both through a statement kept prepared and a fresh one.
TEST_F(QueryProcesses, AJoinsKeptIndexPagesGiveWayToAnotherProcesssCommit) {
  {
    MeetSession setup(FFolder);
    AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    CreateTables(setup.Open(), BuildMeet);
    for (int32_t team = 0; team < 40; ++team)
      setup.Run(u"INSERT INTO Teams (ID, Name) VALUES (" + IntegerToStr(team) + u", 'T" + IntegerToStr(team) + u"')");
    for (int32_t id = 1; id <= 900; ++id) setup.InsertDiver(id, u"D" + IntegerToStr(id), id % 300);
  }
  TForkedChild child;
  ASSERT_NO_FATAL_FAILURE(ForkWriter(child, [](MeetSession& writer) {
    writer.Run(u"UPDATE Divers SET Team = (Team + 7) MOD 300 WHERE ID > 200");
    writer.Run(u"DELETE FROM Divers WHERE ID MOD 5 = 0");
    for (int32_t id = 1000; id < 1300; ++id) writer.InsertDiver(id, u"E" + IntegerToStr(id), id % 40);
  }));
  MeetSession reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  const KString join = u"SELECT Teams.ID, Divers.ID FROM Teams INNER JOIN Divers ON Divers.Team = Teams.ID";
  // The same join through a loop that reads every row of Divers: no index page is met.
  const KString loop =
      u"SELECT Teams.ID, Divers.ID FROM Teams INNER JOIN Divers ON (Divers.Team = Teams.ID OR 1 = 0)";
  auto sorted = [](std::vector<std::string> Rows) {
    std::sort(Rows.begin(), Rows.end());
    return Rows;
  };
  auto fresh = [&](const KString& Text) {
    auto* statement = static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(Text));
    statement->WriteWantLiveResult(false);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    std::vector<std::string> rows = sorted(CursorRows(*cursor));
    cursor.reset();
    TKDBStatementManager* handed = statement;
    database.FreeStatementManager(handed);
    return rows;
  };
  auto* kept = static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(join + u" NOJOINOPTIMIZE"));
  kept->WriteWantLiveResult(false);
  kept->WriteWantExecutionPlan(true);
  auto runKept = [&] {
    std::unique_ptr<TKDBCursor> cursor(kept->Execute());
    return sorted(CursorRows(*cursor));
  };
  const std::vector<std::string> before = fresh(loop);
  EXPECT_EQ(runKept(), before);
  EXPECT_NE(ToUtf8(kept->ReadExecutionPlan()).find("Index scan (Divers.ByTeam)"), std::string::npos)
      << ToUtf8(kept->ReadExecutionPlan());
  EXPECT_EQ(fresh(join), before);
  ASSERT_NO_FATAL_FAILURE(RunWriter(child));
  const std::vector<std::string> after = fresh(loop);
  EXPECT_NE(after, before);
  EXPECT_EQ(runKept(), after);
  EXPECT_EQ(fresh(join), after);
  TKDBStatementManager* handed = kept;
  database.FreeStatementManager(handed);
}

// The parent holds its result while the child builds the same query's: the two result tables
// carry different names, the files of both lie side by side in the temporary-tables folder (no
// memory budget: every result goes to disk), and each process reads its own right rows.
TEST_F(QueryProcesses, TwoProcessesRunningOneQueryShareNoResultFile) {
  BuildMeetFolder();
  const std::vector<std::string> expected{"Ann", "Cid"};
  TForkedChild child;
  ASSERT_TRUE(ForkChild(child, [&](int ToParent, int FromParent) {
    if (!Receive(FromParent, 'g')) ::_exit(2);
    int code = 0;
    try {
      MeetSession runner(FFolder);
      runner.Session->WriteQueryMemoryBudget(0);
      HeldQuery held(runner.Open());
      if (CursorRows(*held.Cursor) != expected) code = 6;
      std::string name = ToUtf8(ResultTableName(held.Database)) + "\n";
      if (::write(ToParent, name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(5);
      if (!Receive(FromParent, 'x')) ::_exit(2);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(code);
  }));
  MeetSession runner(FFolder);
  runner.Session->WriteQueryMemoryBudget(0);
  HeldQuery held(runner.Open());
  const KString own = ResultTableName(held.Database);
  ASSERT_FALSE(own.empty());
  ASSERT_TRUE(Send(child.ToChild, 'g'));
  std::string received;
  char byte = 0;
  while (::read(child.FromChild, &byte, 1) == 1 && byte != '\n') received += byte;
  const KString other = FromUtf8(received);
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, own);
  for (const KString& name : {own, other})
    EXPECT_FALSE(os::FindFiles(FFolder + u"temp/" + name + u".*", true).empty()) << ToUtf8(name);
  EXPECT_EQ(CursorRows(*held.Cursor), expected);
  ASSERT_TRUE(Send(child.ToChild, 'x'));
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST_F(QueryProcesses, ALiveResultsRefreshShowsAnotherProcesssEditWithItsExpressions) {
  {
    MeetSession setup(FFolder);
    AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    CreateTables(setup.Open(), BuildMeet);
    setup.InsertDiver(1, u"Ann", 10);
    setup.Run(u"INSERT INTO Teams (ID, Name) VALUES (10, 'Red')");
    setup.Run(u"INSERT INTO Teams (ID, Name) VALUES (20, 'Blue')");
    setup.Run(u"UPDATE Divers SET Score = 70 WHERE ID = 1");
  }
  TForkedChild child;
  ASSERT_NO_FATAL_FAILURE(ForkWriter(child, [](MeetSession& writer) {
    writer.Run(u"UPDATE Divers SET Score = 81, Team = 20 WHERE ID = 1");
  }));
  MeetSession reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  auto* statement = static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(
      u"SELECT Name, Score + 1, (SELECT Name FROM Teams WHERE Teams.ID = Divers.Team) FROM Divers"));
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  ASSERT_TRUE(statement->ReadLiveResult());
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  // The row the cursor stands on, read without moving: "Score + 1|team name".
  auto current = [&] {
    cursor->GetCurrentRow(*row, false);
    TKDBCursorColumns& columns = cursor->ReadCursorColumns();
    auto text = [&](int32_t Index) {
      return ToUtf8(row->ReadValues().GetValue(columns.GetCursorColumn(Index)->ReadSourceColumn()->ReadPosition())->ReadAsString());
    };
    return text(1) + "|" + text(2);
  };
  cursor->First();
  EXPECT_EQ(current(), "71|Red");
  ASSERT_NO_FATAL_FAILURE(RunWriter(child));
  EXPECT_TRUE(cursor->Refresh());
  EXPECT_EQ(current(), "82|Blue");
  row.reset();
  cursor.reset();
  TKDBStatementManager* handed = statement;
  database.FreeStatementManager(handed);
}

// A copied result's build holds its source table's read lock from row to row; on the OS layer's
// clock it gives the lock up every quarter of a second, and a writer in another process gets in
// then. Every row the writer adds or removes before the build reaches it shows in the result.
TEST_F(QueryProcesses, ABuildKeepsItsSourcesReadLockYetAnotherProcessWritesDuringIt) {
  {
    MeetSession setup(FFolder);
    AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    CreateTables(setup.Open(), BuildMeet);
    for (int32_t id = 1; id <= 12; ++id) setup.InsertDiver(id, FromUtf8("D" + std::to_string(100 + id)), 10);
  }
  // The child's writes, one per request, in the order of the build: 'd' done, 'f' refused.
  const std::vector<KString> writes{u"INSERT INTO Divers (ID, Name, Team) VALUES (30, 'D130', 20)",
                                    u"DELETE FROM Divers WHERE ID = 12",
                                    u"INSERT INTO Divers (ID, Name, Team) VALUES (31, 'D131', 10)"};
  TForkedChild child;
  ASSERT_TRUE(ForkChild(child, [&](int ToParent, int FromParent) {
    int code = 0;
    try {
      MeetSession writer(FFolder);
      writer.Open();
      for (const KString& text : writes) {
        if (!Receive(FromParent, 'w')) ::_exit(2);
        bool done = true;
        try {
          writer.Run(text);
        } catch (const std::exception& E) {
          std::fprintf(stderr, "%s: %s\n", ToUtf8(text).c_str(), E.what());
          done = false;
        }
        if (!Send(ToParent, done ? 'd' : 'f')) ::_exit(5);
      }
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }));
  MeetSession reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  TKDBBaseTable* divers = static_cast<TKDBBaseTable*>(
      database.ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(u"Divers", false));
  ASSERT_NE(divers, nullptr);
  auto* statement = static_cast<TKDBLocalStatementManager*>(
      database.PrepareStatement(u"SELECT ID, Name FROM Divers ORDER BY Name"));
  statement->WriteWantLiveResult(false);
  statement->WriteWantProgress(true);
  reader.Session->WriteProgressInterval(0);
  ManualClock clock;
  // The session's progress is asked between the rows of the build (0 and 100 % are the
  // statement's start and end).
  int32_t lockedRows = 0;
  int32_t freeRows = 0;
  size_t written = 0;
  int32_t refused = 0;
  reader.Session->WriteOnProgress([&](int32_t Percent, bool&) {
    if (Percent <= 0 || Percent >= 100) return;
    if (divers->Locked(ltRead)) {
      ++lockedRows;
      return;
    }
    ++freeRows;
    if (clock.StepPerRead == 0 || written == writes.size()) return;
    ++written;
    if (!Send(child.ToChild, 'w') || !Receive(child.FromChild, 'd')) ++refused;
  });

  // A clock that stands still: the lock stays from the first row to the end of the build.
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  EXPECT_GE(lockedRows, 10);
  EXPECT_EQ(freeRows, 0) << "the build gave up the lock between its rows";
  EXPECT_FALSE(divers->Locked(ltRead)) << "the build kept the lock after its end";
  std::vector<std::string> rows = CursorRows(*cursor);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.back(), "12|D112");
  cursor.reset();

  // Each look at the clock a quarter of a second later: the lock is given up after every row.
  clock.StepPerRead = 250;
  lockedRows = 0;
  freeRows = 0;
  reader.Run(u"UPDATE Divers SET Score = 1 WHERE ID = 2");  // the next run builds again
  cursor.reset(statement->Execute());
  EXPECT_EQ(lockedRows, 0) << "a row went by without the read lock given up";
  EXPECT_EQ(written, writes.size()) << "the writer did not get in during the build";
  EXPECT_EQ(refused, 0) << "the writer was shut out of the table during the build";
  EXPECT_FALSE(divers->Locked(ltRead));
  rows = CursorRows(*cursor);
  ASSERT_EQ(rows.size(), 13u) << "rows 1 to 11 and the two new ones";
  EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
            (std::vector<std::string>{"11|D111", "30|D130", "31|D131"}));
  cursor.reset();
  reader.Session->WriteOnProgress(nullptr);
  TKDBStatementManager* handed = statement;
  database.FreeStatementManager(handed);
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A live result of a few rows of a large table, read one step at a time, goes from one row to
// the next by their primary keys. Another process then moves rows in and out of the range (the
// next row, one ahead, the first row behind the cursor, the last one) and adds a row at the end
// of the primary key: the next steps show the table as it left it, and so do walks back and
// forth over the whole range afterwards.
TEST_F(QueryProcesses, ASparseRangeReadStepByStepFollowsAnotherProcesssChanges) {
  constexpr int32_t TableRows = 3000;
  // Team by ID, as the table holds it; the range is Team 0 to 24, about 25 rows far apart.
  std::map<int32_t, int32_t> teams;
  for (int32_t made = 0; made < TableRows; ++made) teams[made + 1] = made * 7919 % TableRows;
  auto inRange = [&teams] {
    std::vector<int32_t> ids;
    for (const auto& [id, team] : teams)
      if (team >= 0 && team < 25) ids.push_back(id);
    return ids;
  };
  const std::vector<int32_t> before = inRange();
  ASSERT_GE(before.size(), 12u);
  constexpr int32_t StepsBefore = 6;
  int32_t joining = 0;  // not in the range, between the rows two and three steps ahead
  for (int32_t id = before[StepsBefore + 1] + 1; id < before[StepsBefore + 2] && joining == 0; ++id)
    if (teams[id] >= 25) joining = id;
  ASSERT_NE(joining, 0);
  {
    MeetSession setup(FFolder);
    AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    CreateTables(setup.Open(), BuildMeet);
    setup.Database->StartTransaction(TKDBStringsArray{}, -1);
    std::unique_ptr<TKDBCursor> cursor(setup.Database->OpenTable(KString(), u"Divers", false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    for (const auto& [id, team] : teams) {
      cursor->InitializeRow(*row);
      row->ReadValues().GetValue(1)->WriteAsInteger(id);
      row->ReadValues().GetValue(2)->WriteAsString(u"d" + IntToKStr(id));
      row->ReadValues().GetValue(3)->WriteAsInteger(team);
      ASSERT_TRUE(cursor->Insert(*row));
    }
    cursor.reset();
    setup.Database->Commit(false, false);
  }
  const int32_t next = before[StepsBefore], first = before.front(), last = before.back();
  TForkedChild child;
  ASSERT_NO_FATAL_FAILURE(ForkWriter(child, [&](MeetSession& writer) {
    writer.Run(u"DELETE FROM Divers WHERE ID = " + IntToKStr(next));
    writer.Run(u"UPDATE Divers SET Team = 10 WHERE ID = " + IntToKStr(joining));
    writer.Run(u"UPDATE Divers SET Team = 5000 WHERE ID = " + IntToKStr(first));
    writer.Run(u"DELETE FROM Divers WHERE ID = " + IntToKStr(last));
    writer.InsertDiver(TableRows + 1, u"end", 20);
  }));
  teams.erase(next);
  teams[joining] = 10;
  teams[first] = 5000;
  teams.erase(last);
  teams[TableRows + 1] = 20;
  const std::vector<int32_t> after = inRange();

  MeetSession reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  auto* statement = static_cast<TKDBLocalStatementManager*>(
      database.PrepareStatement(u"SELECT ID FROM Divers WHERE Team >= 0 AND Team < 25"));
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  ASSERT_TRUE(statement->ReadLiveResult());
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  auto id = [&] {
    cursor->GetCurrentRow(*row, false);
    return row->ReadValues().GetValue(1)->ReadAsInteger();
  };
  std::vector<int32_t> forwards;
  cursor->First();
  forwards.push_back(id());
  for (int32_t step = 1; step < StepsBefore; ++step) {
    cursor->Next();
    forwards.push_back(id());
  }
  EXPECT_EQ(forwards, std::vector<int32_t>(before.begin(), before.begin() + StepsBefore));
  ASSERT_NO_FATAL_FAILURE(RunWriter(child));
  for (cursor->Next(); !cursor->ReadEoF(); cursor->Next()) forwards.push_back(id());
  std::vector<int32_t> expected(before.begin(), before.begin() + StepsBefore);
  for (int32_t kept : after)
    if (kept > before[StepsBefore - 1]) expected.push_back(kept);
  EXPECT_EQ(forwards, expected) << "the steps after the other process's changes";
  std::vector<int32_t> backwards;
  for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backwards.insert(backwards.begin(), id());
  EXPECT_EQ(backwards, after) << "backwards over the changed range";
  forwards.clear();
  for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) forwards.push_back(id());
  EXPECT_EQ(forwards, after) << "forwards over the changed range";
  cursor.reset();
  TKDBStatementManager* handed = statement;
  database.FreeStatementManager(handed);
}

// Meet with Rows divers (ID 1 to Rows, Score ScoreOf their ID); Query (no live result) runs
// while a forked process runs Insert (any change of Divers) as soon as the build gives the
// table's read lock up part-way: its reading of the clock makes the lock due for giving up at
// every look. Result: the query's rows. Fails when the writer never got in.
void QueryProcesses::RunWhileAnotherProcessInserts(int32_t Rows, int32_t (*ScoreOf)(int32_t),
                                                   const KString& Query, const KString& Insert,
                                                   std::vector<std::string>& Result) {
  {
    MeetSession setup(FFolder);
    AddDatabase(*setup.Session, u"Meet", FFolder + u"Meet");
    CreateTables(setup.Open(), BuildMeet);
    std::unique_ptr<TKDBCursor> cursor(setup.Database->OpenTable(KString(), u"Divers", false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    setup.Database->StartTransaction(TKDBStringsArray{}, -1);
    for (int32_t id = 1; id <= Rows; ++id) {
      cursor->InitializeRow(*row);
      row->ReadValues().GetValue(1)->WriteAsInteger(id);
      row->ReadValues().GetValue(2)->WriteAsString(FromUtf8("D" + std::to_string(id)));
      row->ReadValues().GetValue(3)->WriteAsInteger(id % 10);
      row->ReadValues().GetValue(4)->WriteAsInteger(ScoreOf(id));
      cursor->Insert(*row);
    }
    setup.Database->Commit(false, false);
  }
  // Told to go, the child says it is about to write ('r'), then adds a row as soon as the table
  // lets it in ('d'; 'f' when it never did).
  TForkedChild child;
  ASSERT_TRUE(ForkChild(child, [&](int ToParent, int FromParent) {
    if (!Receive(FromParent, 'w')) ::_exit(2);
    bool done = false;
    try {
      MeetSession writer(FFolder);
      writer.Open();
      if (!Send(ToParent, 'r')) ::_exit(5);
      for (int32_t attempt = 0; attempt < 200 && !done; ++attempt) {
        try {
          writer.Run(Insert);
          done = true;
        } catch (const std::exception&) {
          ::usleep(5000);
        }
      }
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(Send(ToParent, done ? 'd' : 'f') ? 0 : 5);
  }));
  MeetSession reader(FFolder);
  TKDBLocalDatabaseManager& database = reader.Open();
  auto* statement = static_cast<TKDBLocalStatementManager*>(database.PrepareStatement(Query));
  statement->WriteWantLiveResult(false);
  statement->WriteWantProgress(true);
  reader.Session->WriteProgressInterval(0);
  // Every look at the clock a quarter of a second later: the lock is given up whenever due.
  ManualClock clock;
  clock.StepPerRead = 250;
  bool told = false;
  bool ready = false;
  reader.Session->WriteOnProgress([&](int32_t Percent, bool&) {
    if (told) {
      // Once the row is in, the lock need not be given up any more.
      pollfd written{child.FromChild, POLLIN, 0};
      if (::poll(&written, 1, 0) == 1) clock.StepPerRead = 0;
      return;
    }
    if (Percent <= 0 || Percent >= 100) return;
    told = true;
    ready = Send(child.ToChild, 'w') && Receive(child.FromChild, 'r');
    // The writer is then waiting for the table, which the build holds until its next pause.
    ::usleep(100000);
  });
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  ASSERT_TRUE(ready);
  Result = CursorRows(*cursor);
  cursor.reset();
  reader.Session->WriteOnProgress(nullptr);
  TKDBStatementManager* handed = statement;
  database.FreeStatementManager(handed);
  EXPECT_TRUE(Receive(child.FromChild, 'd')) << "the writer never got in";
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

int32_t ScoreBySeven(int32_t ID) {
  return ID % 7;
}

// A grouping reads its source in one pass over the stored rows, giving the table's read lock up
// every so many rows. Another process adds a row while the lock is given up part-way: the result
// counts every row once, the new one with them, none twice.
TEST_F(QueryProcesses, AGroupingCountsEachRowOnceWhenAnotherProcessWritesDuringIt) {
  constexpr int32_t Rows = 5000;
  std::vector<std::string> rows;
  RunWhileAnotherProcessInserts(
      Rows, ScoreBySeven, u"SELECT Score, COUNT(*), SUM(ID) FROM Divers GROUP BY Score",
      u"INSERT INTO Divers (ID, Name, Team, Score) VALUES (9000, 'D9000', 1, 3)", rows);
  if (HasFatalFailure()) return;

  std::map<int32_t, std::pair<int64_t, int64_t>> groups;
  for (int32_t id = 1; id <= Rows; ++id) {
    ++groups[ScoreBySeven(id)].first;
    groups[ScoreBySeven(id)].second += id;
  }
  ++groups[3].first;
  groups[3].second += 9000;
  std::vector<std::string> expected;
  for (const auto& [score, group] : groups)
    expected.push_back(std::to_string(score) + "|" + std::to_string(group.first) + "|" + std::to_string(group.second));
  EXPECT_EQ(rows, expected);
}

// An ordered RANGE keeps its first rows aside as it reads its source in one pass; a change of
// the table ends that pass and the rows are read again. Another process adds the new first row
// part-way: the rows kept before come again once each, none twice.
TEST_F(QueryProcesses, AnOrderedRangeKeepsEachRowOnceWhenAnotherProcessWritesDuringIt) {
  std::vector<std::string> rows;
  RunWhileAnotherProcessInserts(
      5000, ScoreBySeven, u"SELECT ID, Name FROM Divers ORDER BY Score, ID RANGE 1 TO 4",
      u"INSERT INTO Divers (ID, Name, Team, Score) VALUES (9000, 'D9000', 1, -1)", rows);
  if (HasFatalFailure()) return;
  // The new row, then the first of score 0 (ID 7k), all of them met before the change.
  EXPECT_EQ(rows, (std::vector<std::string>{"9000|D9000", "7|D7", "14|D14", "21|D21"}));
}

// A whole result reads its source in one pass; a change of the table ends that pass and the
// cursor goes on past the rows stored. Another process adds the new first row part-way: every
// row comes once, in order, the new one with them.
TEST_F(QueryProcesses, AWholeOrderedResultTakesEachRowOnceWhenAnotherProcessInsertsDuringIt) {
  constexpr int32_t Rows = 5000;
  std::vector<std::string> rows;
  RunWhileAnotherProcessInserts(Rows, ScoreBySeven, u"SELECT ID FROM Divers ORDER BY Score, ID",
                                u"INSERT INTO Divers (ID, Name, Team, Score) VALUES (9000, 'D9000', 1, -1)", rows);
  if (HasFatalFailure()) return;
  std::vector<int32_t> ids(Rows);
  for (int32_t id = 1; id <= Rows; ++id) ids[static_cast<size_t>(id - 1)] = id;
  std::stable_sort(ids.begin(), ids.end(), [](int32_t A, int32_t B) { return ScoreBySeven(A) < ScoreBySeven(B); });
  std::vector<std::string> expected{"9000"};
  for (int32_t id : ids) expected.push_back(std::to_string(id));
  EXPECT_EQ(rows, expected);
}

// Another process deletes a row the pass has read and one it has not reached while a plain
// result reads its source: the first stays, as it was read, the second is gone, none comes twice.
TEST_F(QueryProcesses, APlainResultTakesEachRowOnceWhenAnotherProcessDeletesDuringIt) {
  constexpr int32_t Rows = 5000;
  std::vector<std::string> rows;
  RunWhileAnotherProcessInserts(Rows, ScoreBySeven, u"SELECT ID, Name FROM Divers WHERE Team <> 3",
                                u"DELETE FROM Divers WHERE ID = 10 OR ID = 4000", rows);
  if (HasFatalFailure()) return;
  std::vector<std::string> expected;
  for (int32_t id = 1; id <= Rows; ++id)
    if (id % 10 != 3 && id != 4000) expected.push_back(std::to_string(id) + "|D" + std::to_string(id));
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace kdb::testing
