// Prepared statements of a real database: the cache hands out only idle managers of the very
// same text (so a CRC-32 collision never shares one), grows when every entry is in use and
// reuses the least recently used idle one otherwise; failed prepares cache nothing and are
// logged; system databases and a size of 0 cache nothing; slow statements are logged by the
// threshold; and the statement value reports its 900 and 1000 errors at the script's position.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/local/kdblocal_statement.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/sql/token_helpers.h"
#include "tests/engine/storage/tablemgr_fixture.h"

namespace kdb {
namespace {

using testing::Refusal;
using testing_tokens::Node;
using testing_tokens::TreePtr;

// Equal names give equal texts, which is what a cache hit needs: CreateTable("Lanes") is "CREATE
// TABLE Lanes (ID INTEGER)" on every call. The table itself never comes into being, since the
// statement is either only prepared, run without a handler or run by TimedCreate.
KString CreateTable(const char* Name) {
  return u"CREATE TABLE " + FromUtf8(Name) + u" (ID INTEGER)";
}

// Two statements whose texts have one CRC-32 (found by search once).
const KString kCollidingA = u"CREATE TABLE T3CBDDC (ID INTEGER)";
const KString kCollidingB = u"CREATE TABLE T408808 (ID INTEGER)";

// A clock that moves only when the test says so.
class ManualClock : public os::TOSClock {
 public:
  // Time stands still between two reads unless a test changes Now, so an elapsed time measured on
  // this clock is exact to the millisecond.
  uint64_t MonotonicMs() override { return Now; }
  uint64_t Now = 5000;
};

// A test calls OpenPool once, then pairs Prepare with Free. Two counts tell what became of a
// manager: Counters shows the cache's hits, misses and entries, Registered the managers that the
// database still holds, cached or not.
class PreparedStatements : public testing::LocalSessionsTest {
 protected:
  void SetUp() override {
    LocalSessionsTest::SetUp();
    // Only the run-time values: a statement the tests expect without a handler (CREATE TABLE)
    // has none. A test sets a handler or the executors before its first OpenPool.
    FExecution.Patch = [](TKDBEvaluatorTables& Tables) {
      // Assigning a fresh table set drops each handler that was there before; the values must be
      // added after it, or they would be wiped too.
      Tables = TKDBEvaluatorTables();
      AddLocalValues(Tables);
    };
    // The base fixture gets the address of a member, so whatever a test changes in FExecution
    // before OpenPool is what the sessions are set up with.
    Execution = &FExecution;
  }
  testing::TPatchedExecution FExecution;
  void TearDown() override {
    // The setting belongs to the engine, not to a session, so it is turned off here even when a
    // test ends early on a failed assertion.
    Local->Engine.ReadSettings().WriteStatementLogging(false);
    LocalSessionsTest::TearDown();
  }
  // The Pool database of a logged-in session whose statement cache holds CacheSize entries.
  TKDBLocalDatabaseManager& OpenPool(int32_t CacheSize) {
    TKDBMixedSessionManager& session = OpenFullSession();
    testing::LoginAsAdministrator(session);
    // The size is written before the database is opened, so that the caches found after
    // OpenDatabase follow it. A size of 0 leaves Statements null.
    session.WriteStatementCacheSize(CacheSize);
    testing::AddDatabase(session, u"Pool", FFolder + u"Pool");
    Session = &session;
    return static_cast<TKDBLocalDatabaseManager&>(*session.OpenDatabase(u"Pool", ltShared));
  }
  static TKDBLocalStatementManager* Prepare(TKDBLocalDatabaseManager& Database, const KString& Text) {
    return static_cast<TKDBLocalStatementManager*>(Database.PrepareStatement(Text));
  }
  // FreeStatementManager takes the pointer by reference and nulls it. Here it nulls the local
  // copy, so the caller's pointer keeps its address and can be compared with a later Prepare. It
  // may be dereferenced only while the manager is still cached.
  static void Free(TKDBLocalDatabaseManager& Database, TKDBLocalStatementManager* Manager) {
    TKDBStatementManager* handed = Manager;
    Database.FreeStatementManager(handed);
    EXPECT_EQ(handed, nullptr);
  }
  static int32_t Registered(TKDBLocalDatabaseManager& Database) {
    // NextObject carries its position in handle, so the walk must start from 0. It counts managers
    // in use, idle cached ones and uncached ones alike.
    int32_t count = 0, handle = 0;
    TKDBHandleObject* object = nullptr;
    while (Database.ReadStatementManagers().NextObject(handle, object)) ++count;
    return count;
  }
  // Needs an open database with a cache size above 0, because neither the caches nor Statements is
  // checked for null. The cached number includes entries whose manager is in use: two busy
  // managers give "cached 2".
  static std::string Counters(TKDBLocalDatabaseManager& Database) {
    TKDBDatabaseStatementCaches& caches = *Database.ReadStatementCaches();
    return "hits " + std::to_string(caches.StatementHits) + " misses " +
           std::to_string(caches.StatementMisses) + " cached " +
           std::to_string(caches.Statements->ReadCount());
  }

  TKDBMixedSessionManager* Session = nullptr;  // owned by the fixture
  ManualClock FManualClock;                    // outlives the sessions that may read it
};

TEST_F(PreparedStatements, OnlyAnIdleManagerOfTheSameTextIsAHit) {
  TKDBLocalDatabaseManager& pool = OpenPool(8);
  TKDBLocalStatementManager* first = Prepare(pool, CreateTable("Lanes"));
  TKDBLocalStatementManager* second = Prepare(pool, CreateTable("Lanes"));
  EXPECT_NE(first, second) << "a manager in use is never handed out twice";
  EXPECT_EQ(Counters(pool), "hits 0 misses 2 cached 2");
  Free(pool, first);
  Free(pool, second);
  EXPECT_EQ(Registered(pool), 2) << "cached managers stay prepared";
  TKDBLocalStatementManager* again = Prepare(pool, CreateTable("Lanes"));
  // Both managers are idle and hold the same text, so either is a correct answer; the test leaves
  // the choice to the cache.
  EXPECT_TRUE(again == first || again == second);
  EXPECT_EQ(again->ReadCacheText(), CreateTable("Lanes"));
  EXPECT_EQ(Counters(pool), "hits 1 misses 2 cached 2");

  // Letter case and blanks make other texts, hence other keys.
  for (const KString& text : {KString(u"create table Lanes (ID INTEGER)"),
                              KString(u"CREATE TABLE Lanes (ID  INTEGER)"), CreateTable("Lanes") + u" "}) {
    // Different checksums show that these misses come from different keys, unlike the case in
    // which two texts share one key.
    EXPECT_NE(StringCRC32(text), StringCRC32(CreateTable("Lanes")));
    TKDBLocalStatementManager* other = Prepare(pool, text);
    EXPECT_EQ(other->ReadCacheText(), text);
    Free(pool, other);
  }
  // Each of the three texts adds one miss and one entry to the 2 and 2 from before. Five entries
  // fit into the size of 8, so none is reused.
  EXPECT_EQ(Counters(pool), "hits 1 misses 5 cached 5");
}

TEST_F(PreparedStatements, TextsWithOneCrcNeverShareAManager) {
  // Without equal checksums the rest would pass without ever putting two texts under one key, so
  // the test stops here if they differ.
  ASSERT_EQ(StringCRC32(kCollidingA), StringCRC32(kCollidingB));
  TKDBLocalDatabaseManager& pool = OpenPool(4);
  TKDBLocalStatementManager* a = Prepare(pool, kCollidingA);
  Free(pool, a);
  TKDBLocalStatementManager* b = Prepare(pool, kCollidingB);
  EXPECT_NE(b, a) << "the idle entry under the same key holds another text";
  EXPECT_EQ(b->ReadCacheText(), kCollidingB);
  Free(pool, b);
  EXPECT_EQ(Counters(pool), "hits 0 misses 2 cached 2");
  // Both entries stay side by side under the one key, and the text picks between them: each
  // Prepare gets back the very manager that was made for its text.
  EXPECT_EQ(Prepare(pool, kCollidingA), a);
  EXPECT_EQ(Prepare(pool, kCollidingB), b);
  EXPECT_EQ(Counters(pool), "hits 2 misses 2 cached 2");
}

TEST_F(PreparedStatements, AFullCacheGrowsWhileAllAreInUseAndReusesTheLeastRecentlyUsedIdleEntry) {
  TKDBLocalDatabaseManager& pool = OpenPool(2);
  TKDBLocalStatementManager* a = Prepare(pool, CreateTable("A"));
  TKDBLocalStatementManager* b = Prepare(pool, CreateTable("B"));
  // The size is 2 and both entries are busy, so the third prepare adds an entry instead of waiting
  // or failing.
  TKDBLocalStatementManager* c = Prepare(pool, CreateTable("C"));
  EXPECT_EQ(Counters(pool), "hits 0 misses 3 cached 3");
  // The order of freeing matters: a goes idle first and is therefore the least recently used when
  // D needs an entry.
  for (TKDBLocalStatementManager* manager : {a, b, c}) Free(pool, manager);
  TKDBLocalStatementManager* d = Prepare(pool, CreateTable("D"));
  // The cache stays at 3 entries although its size is 2: having grown, it reuses an idle entry but
  // does not shrink back.
  EXPECT_EQ(Counters(pool), "hits 0 misses 4 cached 3") << "A's entry was reused";
  EXPECT_EQ(Registered(pool), 3) << "and A freed";
  Free(pool, d);
  // Taking B and C again makes them busy, which leaves D's entry as the only idle one for the
  // prepare of A below.
  EXPECT_EQ(Prepare(pool, CreateTable("B")), b);
  EXPECT_EQ(Prepare(pool, CreateTable("C")), c);
  EXPECT_EQ(Counters(pool), "hits 2 misses 4 cached 3");
  Prepare(pool, CreateTable("A"));
  EXPECT_EQ(Counters(pool), "hits 2 misses 5 cached 3") << "A is prepared afresh in D's idle entry";
}

TEST_F(PreparedStatements, AFailedPrepareCachesNothingAndIsLoggedWith250) {
  TKDBLocalDatabaseManager& pool = OpenPool(4);
  struct Case {
    KString Text;
    int32_t Code;
  };
  // The cases fail for different reasons: a missing table name, an unknown table in a query, a
  // WHERE without a FROM, and an unknown table in a data change. All of them surface as 700.
  for (const Case& each : {Case{u"CREATE TABLE (ID INTEGER)", 700}, Case{u"SELECT ID FROM Nowhere", 700},
                           Case{u"SELECT 1 AS One WHERE 1 = 1", 700}, Case{u"DELETE FROM Nowhere", 700}}) {
    EXPECT_EQ(testing::ErrorCodeOf([&] { pool.PrepareStatement(each.Text); }), each.Code)
        << ToUtf8(each.Text);
  }
  // A failed prepare does not even count as a miss, so the counters stand as they did after
  // opening.
  EXPECT_EQ(Counters(pool), "hits 0 misses 0 cached 0");
  EXPECT_EQ(Registered(pool), 0);
  int32_t logged = 0;
  for (const std::string& event : testing::ReadLog(*Session))
    if (event.rfind("Error/250/", 0) == 0) ++logged;
  EXPECT_EQ(logged, 4);
}

TEST_F(PreparedStatements, SystemDatabasesAndACacheSizeOfZeroCacheNothing) {
  TKDBLocalDatabaseManager& pool = OpenPool(0);
  auto& configuration = static_cast<TKDBLocalDatabaseManager&>(*Session->ReadConfigDatabaseManager());
  for (TKDBLocalDatabaseManager* database : {&pool, &configuration}) {
    ASSERT_NE(database->ReadStatementCaches(), nullptr);
    // The caches object exists for an open database even when nothing is cached; only its
    // statement list is null.
    EXPECT_EQ(database->ReadStatementCaches()->Statements, nullptr);
    // The configuration database may already have managers registered, so the checks compare with
    // this number rather than with 0.
    const int32_t before = Registered(*database);
    TKDBLocalStatementManager* manager = Prepare(*database, CreateTable("Lanes"));
    EXPECT_FALSE(manager->ReadCached());
    EXPECT_EQ(Registered(*database), before + 1);
    Free(*database, manager);
    EXPECT_EQ(Registered(*database), before) << "freed, not kept";
  }
  TKDBStatementManager* none = nullptr;
  // Freeing null is allowed and does nothing that throws.
  EXPECT_NO_THROW(pool.FreeStatementManager(none));
}

TEST_F(PreparedStatements, CachesGoAtCloseAndClearingFreesIdleManagers) {
  TKDBLocalDatabaseManager& pool = OpenPool(4);
  Free(pool, Prepare(pool, CreateTable("Lanes")));
  TKDBLocalStatementManager* busy = Prepare(pool, CreateTable("Busy"));
  pool.ClearCachedManagers(true);
  EXPECT_EQ(Registered(pool), 1) << "the idle manager is freed";
  EXPECT_FALSE(busy->ReadCached()) << "the busy one is its user's to free";
  // Clearing took this manager out of the cache, so giving it back now destroys it and the
  // registry falls from 1 to 0.
  Free(pool, busy);
  EXPECT_EQ(Registered(pool), 0);

  // This manager is deliberately left in use, so that Close meets one that nobody has freed. Its
  // pointer is not kept, as it is dead after the close.
  Prepare(pool, CreateTable("Lanes"));
  pool.Close(true);
  EXPECT_EQ(pool.ReadStatementCaches(), nullptr);
  EXPECT_EQ(Registered(pool), 0) << "closing frees what the registry holds";
  // Preparing on a closed database is refused with 402 before any cache is needed.
  EXPECT_EQ(testing::ErrorCodeOf([&] { pool.PrepareStatement(CreateTable("Lanes")); }), 402);
}

// ---- Running and logging -----------------------------------------------------------------------

ManualClock* RunningClock = nullptr;  // the clock the handler advances; set by the test
uint64_t HandlerTakes = 0;            // milliseconds each run of the handler lasts

// CREATE TABLE as a handler that only takes time and reports a statement result.
TKDBExprToken* TimedCreate(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken*) {
  // The handler has no parameter for test data, so it reads the clock and the duration from the
  // globals above. This context is the one of the running evaluation, not the manager's own.
  TKDBEvaluatorContext& context = *Evaluator.ReadContext();
  TKDBLocalSessionManager* session =
      static_cast<TKDBLocalDatabaseManager*>(context.FDatabaseManager)->ReadSessionManager();
  // The clock moves between the start and the end of progress, so the run lasts exactly
  // HandlerTakes: begun at 5000 with 29999 to take, it ends at 34999.
  session->StartProgress();
  RunningClock->Now += HandlerTakes;
  session->EndProgress();
  context.FStatementResult = true;
  return nullptr;
}

TEST_F(PreparedStatements, StatementsAtOrAboveTheThresholdAreLogged) {
  // The handler's clock and the engine's clock must be the same object, otherwise the time the
  // handler takes would not show in the elapsed time.
  RunningClock = &FManualClock;
  os::SetClock(&FManualClock);
  // Replaces the patch from SetUp and so has to add the values again. It must be in place before
  // OpenPool.
  FExecution.Patch = [](TKDBEvaluatorTables& Tables) {
    Tables = TKDBEvaluatorTables();
    AddLocalValues(Tables);
    Tables.SetDDLHandler(dvCreate, 10, &TimedCreate);
  };
  TKDBLocalDatabaseManager& pool = OpenPool(4);
  TKDBEngineManagerSettings& settings = Local->Engine.ReadSettings();
  settings.WriteStatementLogging(true);
  settings.WriteMinStatementExecutionTime(30000);
  TKDBLoggedStatements& logged = Local->Engine.ReadLoggedStatements();
  logged.Clear(0);

  struct Case {
    uint64_t Takes;
    bool Logged;
  };
  // 29999 and 30000 pin the threshold as inclusive. The last case, at 10 ms, logs nothing, so the
  // newest logged statement afterwards is the one of 45000.
  for (Case each : {Case{29999, false}, Case{30000, true}, Case{45000, true}, Case{10, false}}) {
    HandlerTakes = each.Takes;
    TKDBLocalStatementManager* manager = Prepare(pool, CreateTable("Timed"));
    int32_t before = logged.ReadCount();
    EXPECT_EQ(manager->Execute(), nullptr);
    // The text is the same in each round, so a reused manager must report this run alone, not a
    // sum: the second round gives 30000, not 59999.
    EXPECT_EQ(manager->ReadElapsedTime(), each.Takes);
    EXPECT_TRUE(manager->ReadStmtResult());
    EXPECT_FALSE(manager->ReadContext().FStatementResult) << "the manager's own context is never written";
    EXPECT_EQ(logged.ReadCount() - before, each.Logged ? 1 : 0) << each.Takes << " ms";
    Free(pool, manager);
  }
  logged.BeginRead();
  // Index 0 is the newest entry: the run of 30000 was logged earlier and yet 45000 is found here.
  // The list is read between BeginRead and EndRead.
  EXPECT_EQ(logged.ReadStatements(0).ReadSQL(), CreateTable("Timed"));
  EXPECT_EQ(logged.ReadStatements(0).ReadExecutionTime(), 45000u);
  EXPECT_EQ(logged.ReadStatements(0).ReadDatabaseName(), u"Pool");
  EXPECT_EQ(logged.ReadStatements(0).ReadUserName(), u"Administrator");
  logged.EndRead();

  settings.WriteStatementLogging(false);
  // Twice the threshold, so only the switched-off logging can keep this run out of the list.
  HandlerTakes = 60000;
  TKDBLocalStatementManager* quiet = Prepare(pool, CreateTable("Timed"));
  int32_t before = logged.ReadCount();
  quiet->Execute();
  EXPECT_EQ(logged.ReadCount(), before) << "nothing is logged while logging is off";
  Free(pool, quiet);
  logged.Clear(0);
}

TEST_F(PreparedStatements, AStatementWithoutAHandlerFailsWith900AndIsLoggedWith251) {
  TKDBLocalDatabaseManager& pool = OpenPool(4);
  // Preparing succeeds, as a missing handler is noticed only on execution. The text spans two
  // lines, and the error names the start of the statement, 1:1.
  TKDBLocalStatementManager* manager = Prepare(pool, u"CREATE TABLE Lanes\n  (ID INTEGER)");
  EXPECT_EQ(Refusal([&] { manager->Execute(); }),
            "900@1:1 An error occurred with the statement at line 1 and column 1 (This operation is not "
            "supported)");
  // A run that fails still counts as an execution.
  EXPECT_EQ(manager->ReadExecutionCount(), 1);
  bool found = false;
  for (const std::string& event : testing::ReadLog(*Session))
    found = found || event.rfind("Error/251/900", 0) == 0;
  EXPECT_TRUE(found);
  Free(pool, manager);
}

// ---- Queries and data changes through their executor -------------------------------------------

// What the fake executor saw and answers.
struct TExecutorScript {
  // Shared by all executors of the test, so the entries show the order of calls across statements,
  // including those made while preparing.
  std::vector<std::string> Calls;
  TKDBDatabaseManager* ContextDatabase = nullptr;
  bool Fail = false;
};
TExecutorScript* Script = nullptr;  // set by the test for its length

class FakeExecutor final : public TKDBStatementExecutor {
 public:
  explicit FakeExecutor(TKDBLocalExprEvaluator& Evaluator) : FEvaluator(Evaluator) {}
  bool Execute(TKDBCursor*& ResultCursor) override {
    Script->Calls.push_back("execute");
    // Recorded before the possible failure, so a test can see the context of a failing run as
    // well.
    Script->ContextDatabase = FEvaluator.ReadContext()->FDatabaseManager;
    if (Script->Fail) throw EKDBException(300, u"Cannot lock the table Lanes for write access");
    // A null cursor with a result of true means success without rows to hand out; the manager's
    // Execute then returns null.
    ResultCursor = nullptr;
    return true;
  }
  void Reset() override { Script->Calls.push_back("reset"); }
  // True for every statement, so the false that a DELETE reports later must come from the manager
  // and not from here.
  bool ReadLiveResult() override { return true; }
  KString ReadExecutionPlan() override { return u"plan"; }
  int32_t ReadAffectedRowCount() override { return 3; }
  uint32_t ReadElapsedTime() override { return 1500; }

 private:
  TKDBLocalExprEvaluator& FEvaluator;
};

TEST_F(PreparedStatements, QueriesAndDataChangesRunThroughTheirExecutorBetweenStatusMessages) {
  TExecutorScript script;
  Script = &script;
  // Called while a statement is prepared, so Script must point to a live script before the first
  // Prepare.
  FExecution.MakeExecutor = [](TKDBExecutedStatement, TKDBLocalStatementManager& Manager,
                               TKDBExprToken* Root) -> std::unique_ptr<TKDBStatementExecutor> {
    Script->Calls.push_back("make " + ToUtf8(TokenTypeName(Root->ReadTokenType())) + " " +
                            ToUtf8(TokenOperatorName(Root->ReadTokenOperator())));
    return std::make_unique<FakeExecutor>(*Manager.ReadEvaluator());
  };
  TKDBLocalDatabaseManager& pool = OpenPool(4);
  int32_t lockSlot = 1;
  testing::TableBuilder build(*pool.ReadCatalog(), lockSlot);
  // The table is built straight in the catalog. Without it both prepares below would fail with
  // 700, as names are resolved while preparing.
  build.Table(u"Lanes")->GrantDefaultPrivileges();
  build.Column(u"ID", DataTypeInteger);
  std::vector<std::string> messages;
  Session->WriteOnStatusMessage([&](const KString& Msg) { messages.push_back(ToUtf8(Msg)); });

  TKDBLocalStatementManager* query = Prepare(pool, u"SELECT ID FROM Lanes WHERE ID = ? OR ID > ?");
  TKDBLocalStatementManager* change = Prepare(pool, u"DELETE FROM Lanes WHERE ID = ?");
  EXPECT_EQ(script.Calls, (std::vector<std::string>{"make ttQUERY toNONE", "make ttDYNSTATEMENT toDELETE"}));
  EXPECT_EQ(query->ReadParamValues()->ReadCount(), 2) << "one parameter per dynamic parameter, in text order";
  EXPECT_EQ(change->ReadParamValues()->ReadCount(), 1);
  query->ReadParamValues()->ReadItems(0)->WriteAsInteger(4);

  EXPECT_EQ(query->Execute(), nullptr);
  EXPECT_EQ(script.ContextDatabase, &pool) << "the executor runs in the statement's context";
  EXPECT_TRUE(query->ReadLiveResult());
  EXPECT_EQ(query->ReadAffectedRowCount(), 3);
  EXPECT_EQ(query->ReadElapsedTime(), 1500u);
  EXPECT_EQ(query->ReadExecutionPlan(), u"plan");
  change->Execute();
  EXPECT_FALSE(change->ReadLiveResult()) << "a data change never gives a live result";
  // Two runs with two messages each, one before and one after. The closing message is compared by
  // its beginning only, since the time follows.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Executing the statement...");
  EXPECT_EQ(messages[1].rfind("The statement was executed successfully, 3 rows were affected in", 0), 0u)
      << messages[1];

  script.Fail = true;
  messages.clear();
  // The executor's own code reaches the caller unchanged, and the opening message is still paired
  // with a closing one.
  EXPECT_EQ(testing::ErrorCodeOf([&] { change->Execute(); }), 300);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("The execution of the statement did not complete", 0), 0u) << messages[1];
  bool logged = false;
  for (const std::string& event : testing::ReadLog(*Session))
    logged = logged || event.rfind("Error/251/300", 0) == 0;
  EXPECT_TRUE(logged);

  // Drops the "make" and "execute" entries, so that what follows holds the resets alone.
  script.Calls.clear();
  Free(pool, query);
  Free(pool, change);
  // Free only puts the managers back into the cache; clearing destroys them. This must happen
  // while script is alive, because Reset writes to it through the global pointer.
  pool.ClearCachedManagers(true);
  EXPECT_EQ(script.Calls, (std::vector<std::string>{"reset", "reset"})) << "freeing resets the executor";
  EXPECT_EQ(Registered(pool), 0);
}

// ---- Column tables -----------------------------------------------------------------------------

TEST_F(PreparedStatements, AColumnsTableIsTheCurrentTableOrTheOneItsSourceNames) {
  TKDBLocalDatabaseManager& pool = OpenPool(4);
  int32_t lockSlot = 1;
  testing::TableBuilder build(*pool.ReadCatalog(), lockSlot);
  TKDBBaseTable* lanes = build.Table(u"Lanes");
  TKDBBaseTable* heats = build.Table(u"Heats");
  TKDBLocalExprEvaluator& evaluator = *Session->ReadEvaluator();

  TreePtr unqualified(Node(ttCOLUMNREF));
  TreePtr source(Node(ttTABLEREF));
  source->WriteName(u"Lanes");
  TreePtr qualified(Node(ttCOLUMNREF));
  // The column reference points to source without owning it, so renaming source below changes what
  // the next lookup of qualified finds.
  qualified->WriteSourceToken(source.get());
  EXPECT_EQ(Refusal([&] { evaluator.FindColumnTable(unqualified.get()); }).substr(0, 4), "900@")
      << "no evaluation, no table";

  TKDBEvaluatorContext context;
  context.SetDatabaseManager(&pool);
  context.FCurrentTable = heats;
  // While scope lives, the evaluator works with this context. The context is declared first and so
  // outlives it.
  TKDBContextScope scope(evaluator, context);
  EXPECT_EQ(evaluator.FindColumnTable(unqualified.get()), heats);
  EXPECT_EQ(evaluator.FindColumnTable(qualified.get()), lanes)
      << "a bound source wins over the current table";
  source->WriteName(u"Nowhere");
  EXPECT_EQ(testing::ErrorCodeOf([&] { evaluator.FindColumnTable(qualified.get()); }), 401);
  // The table name is valid again, so the second 401 can come only from the unknown source name.
  source->WriteName(u"Lanes");
  source->WriteSourceName(u"Elsewhere");
  EXPECT_EQ(testing::ErrorCodeOf([&] { evaluator.FindColumnTable(qualified.get()); }), 401);
}

// ---- Statement values --------------------------------------------------------------------------

TEST_F(PreparedStatements, StatementValuesReportAtTheScriptsPosition) {
  TKDBLocalDatabaseManager& pool = OpenPool(4);
  TKDBLocalExprEvaluator& evaluator = *Session->ReadEvaluator();
  TreePtr name(Node(ttSTATEMENT));
  name->WriteName(u"S1");
  TKDBStatementValue value(&evaluator, 1, name.get());

  // The script's position is both carried by the exception and written into its message.
  EXPECT_EQ(
      Refusal([&] { value.Execute(nullptr, 3, 5); }),
      "900@3:5 An error occurred with the statement at line 3 and column 5 (An attempt was made to execute "
      "the unprepared statement S1)");
  EXPECT_EQ(
      Refusal([&] { value.CheckCursorOpen(u"C1", 4, 2); }),
      "1000@0:0 An error occurred with the cursor C1 at line 4 and column 2 (An attempt was made to access a "
      "closed cursor)");
  EXPECT_EQ(
      Refusal([&] { value.RaiseNoActiveRow(u"C1", 4, 2); }),
      "1000@0:0 An error occurred with the cursor C1 at line 4 and column 2 (The cursor has no active row)");
  EXPECT_EQ(
      Refusal([&] { value.RaiseColumnCountMismatch(u"C1", u"FETCH", 4, 2); }),
      "1000@0:0 An error occurred with the cursor C1 at line 4 and column 2 (The number of columns in the "
      "cursor does not match the source or target values for the FETCH)");

  // Prepared on the context's current database, which stays open once more until UnPrepare.
  TKDBEvaluatorContext context;
  context.SetDatabaseManager(&pool);
  TKDBContextScope scope(evaluator, context);
  const int32_t uses = pool.ReadUseCount();
  value.Prepare(CreateTable("Lanes"), 3, 5);
  EXPECT_EQ(pool.ReadUseCount(), uses + 1);
  // Two positions are nested here: the inner message counts within the prepared text, 1:1, while
  // the outer one and the exception give the place in the script, 3:5.
  EXPECT_EQ(Refusal([&] { value.Execute(nullptr, 3, 5); }),
            "900@3:5 An error occurred with the statement at line 3 and column 5 (An error occurred with the "
            "statement at line 1 and column 1 (This operation is not supported))");
  // Gives back both things Prepare took: the extra use of the database and the manager, which
  // turns idle but stays cached even though its run failed.
  value.UnPrepare();
  EXPECT_EQ(pool.ReadUseCount(), uses);
  EXPECT_EQ(Counters(pool), "hits 0 misses 1 cached 1") << "the statement went back to the cache";
}

}  // namespace
}  // namespace kdb
