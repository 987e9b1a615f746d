// The query dataset over a real session: the program's start-up query on Configuration before
// and after its database exists, live and copied; named parameters and the engine text; a
// statement prepared once and run twice; ExecSQL with and without rows; failures that leave the
// query closed with its database given back; the session's Execute; the statement manager
// rebuilding its query executor when the caller switches between live and copied results; and
// a live query over expressions edited and posted through its fields.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_session.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/sql/kdbexpr_parser.h"
#include "tests/engine/components/fake_query_executor.h"
#include "tests/engine/components/table_components.h"
#include "tests/engine/exec/execution_helpers.h"

namespace kdb {
namespace {

using testing::ComponentErrorOf;
using testing::MessageOf;
using testing_components::TFakeQueryExecutor;

// CREATE DATABASE as its handler will run it: the session adds the database the statement
// describes.
TKDBExprToken* CreateDatabaseHandler(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The handler finds its session through the database manager the statement is evaluated on, so
  // the new database is added to the session that runs the CREATE DATABASE.
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(Evaluator.ReadContext()->FCurrentDatabaseManager);
  TKDBLocalSessionManager& session = *database->ReadSessionManager();
  // BeginCreateDatabase must be answered by exactly one of End or Cancel. BuildDatabase fills the
  // container from the statement in between; if it or EndCreateDatabase throws, the creation is
  // cancelled and the exception goes on, so the caller still sees the original failure.
  TKDBDatabaseContainer* created = session.BeginCreateDatabase(Token->ReadArgument(0)->ReadName());
  try {
    Evaluator.BuildDatabase(created, Token);
    session.EndCreateDatabase(created);
  } catch (...) {
    session.CancelCreateDatabase(created);
    throw;
  }
  return Token;
}

// The program's query of its database in the configuration.
KString StartUpQueryText() {
  // The name goes in as a quoted literal, so this text has no parameters and can be opened without
  // binding anything.
  return u"SELECT * FROM Databases WHERE Name=" + TKDBEngine::QuotedSQLStr(u"ZorvDatabase");
}

// The table components' session "Meet" (with the database Pool) running queries through the
// engine's query execution, and CREATE DATABASE as its handler runs it.
class QueryDataSet : public testing::TableComponents {
 protected:
  void SetUp() override {
    // The patch and the Execution pointer are both set before the base SetUp, because the session
    // made there is to run through this execution layer. Set later, CREATE DATABASE might find no
    // handler in these tests.
    FExecution.Patch = [](TKDBEvaluatorTables& Tables) {
      Tables.SetDDLHandler(dvCreate, ObjectKindDatabase, &CreateDatabaseHandler);
    };
    Execution = &FExecution;
    TableComponents::SetUp();
  }
  // The engine's execution layer with the handler above; the session runs through it.
  testing::TPatchedExecution FExecution;
  // A closed query of the session on DatabaseName, owned by the test's owner.
  TKDBQuery* NewQuery(KStringView DatabaseName, KStringView SQL) {
    // The component belongs to Owner, so tests keep a plain reference and must not delete it. Only
    // properties are written here; nothing is prepared or opened until the test asks for it.
    auto* query = CreateComponent<TKDBQuery>(Owner.get());
    query->WriteSessionName(u"Meet");
    query->WriteDatabaseName(KString(DatabaseName));
    query->WriteSQLText(SQL);
    return query;
  }
  // Closed, unprepared and holding no database: everything the query took is given back.
  static void ExpectReleased(TKDBQuery& Query) {
    // Tests call this after every way a query can end: Close, UnPrepare, a changed text, a closed
    // database or an exception. The empty flag set matters as much as the null database, since a
    // flag left behind would mean some use of the database was not given back.
    EXPECT_FALSE(Query.ReadActive());
    EXPECT_FALSE(Query.ReadPrepared());
    EXPECT_EQ(Query.ReadStatementHandle(), nullptr);
    EXPECT_EQ(Query.ReadDatabase(), nullptr);
    EXPECT_TRUE(Query.ReadDatabaseFlags().Empty());
  }
  static std::string FieldText(TKDBQuery& Query, KStringView Name) {
    // Reads the current row, so the query must be open and standing on a row. A name that is not
    // in the result raises an error instead of giving an empty text.
    return ToUtf8(Query.FieldByName(Name)->ReadAsString());
  }
};

// The same with the stand-in executor, which counts how often the statement manager built one.
class FakeExecutorQueryDataSet : public QueryDataSet {
 protected:
  void SetUp() override {
    QueryDataSet::SetUp();
    // The maker is exchanged after the session is set up, which is early enough as long as it
    // happens before the test prepares its first statement.
    if (FUseFake) FExecution.MakeExecutor = &TFakeQueryExecutor::Make;
  }

  // SetUp reads this once, so a derived fixture that wants the engine's own executor has to clear
  // it before calling the inherited SetUp.
  bool FUseFake = true;
};

// The program leaves RequestSensitive at False; asked for it, the query is live. Both must work,
// through the engine's executor and through the stand-in, which always grants the wish.
class StartUpQuery : public FakeExecutorQueryDataSet,
                     public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    // Must come before the inherited SetUp, which decides on the executor from this flag.
    FUseFake = std::get<0>(GetParam());
    FakeExecutorQueryDataSet::SetUp();
  }
};

TEST_P(StartUpQuery, FindsTheDatabaseOnlyOnceItIsCreated) {
  // The first tuple element has already picked the executor in SetUp; the second says whether a
  // live result is asked for and is also the answer expected from ReadSensitive while the query is
  // open.
  const bool sensitive = std::get<1>(GetParam());
  TKDBQuery& query = *NewQuery(ConfigurationDatabaseName, StartUpQueryText());
  query.WriteRequestSensitive(sensitive);
  query.WriteRequestPlan(true);
  // The statement type is known from the text alone: nothing has been prepared or opened yet.
  EXPECT_EQ(query.ReadStatementType(), stSelect);

  // The database does not exist yet, and that is no error: the query opens with no rows but with
  // its full set of fields, which lets a caller tell "not created" from a failure.
  query.Open();
  EXPECT_EQ(query.ReadRecordCount(), 0);
  EXPECT_EQ(query.ReadSensitive(), sensitive);
  EXPECT_NE(query.FindField(u"Name"), nullptr);
  EXPECT_NE(query.FindField(u"Path"), nullptr);
  EXPECT_NE(query.ReadPlan().ReadText().find(u"ZorvDatabase"), KString::npos)
      << ToUtf8(query.ReadPlan().ReadText());
  // Every plan line keeps its break, the last one too: the list gives the engine's text back.
  EXPECT_EQ(ToUtf8(query.ReadPlan().ReadText()), ToUtf8(query.ReadStatementHandle()->ReadExecutionPlan()));
  EXPECT_TRUE(query.ReadPlan().ReadText().ends_with(u"\r\n"));
  EXPECT_NE(query.ReadStatementHandle(), nullptr);
  query.Close();
  ExpectReleased(query);
  EXPECT_FALSE(query.ReadSensitive()) << "no statement, no live result";

  // Writing a new text is allowed here because the query is closed. The path lies under the test's
  // own folder, so the database's files do not land elsewhere.
  query.WriteSQLText(u"CREATE DATABASE \"ZorvDatabase\" PATH " +
                     TKDBEngine::QuotedSQLStr(FFolder + u"ZorvData"));
  query.ExecSQL();
  EXPECT_EQ(query.ReadRowsAffected(), 0);
  ExpectReleased(query);

  query.WriteSQLText(StartUpQueryText());
  query.Open();
  // An assertion that ends the test, since the field reads below need a current row.
  ASSERT_EQ(query.ReadRecordCount(), 1);
  EXPECT_EQ(FieldText(query, u"Name"), "ZorvDatabase");
  EXPECT_EQ(FieldText(query, u"Path"), ToUtf8(FFolder + u"ZorvData"));
  EXPECT_EQ(query.ReadSensitive(), sensitive);
  query.Close();
  ExpectReleased(query);
}

INSTANTIATE_TEST_SUITE_P(EngineAndStandInLiveAndCopied, StartUpQuery,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST_F(QueryDataSet, NamedParametersBecomeQuestionMarksOutsideLiteralsAndComments) {
  struct Case {
    const char16_t* SQL;
    const char16_t* Text;
    std::vector<std::string> Names;
  };
  // The first case is the plain one. In the second, colons inside a string literal, a quoted
  // identifier and a line comment stay as they are, a bare line feed becomes a full line break,
  // and a quoted parameter name loses its quotes. In the third, a colon with no name after it is
  // left alone, and :c used twice gives two parameters, one for each question mark in order.
  const Case cases[] = {
      {u"SELECT * FROM Databases WHERE Name=:Name AND Path=:Place",
       u"SELECT * FROM Databases WHERE Name=? AND Path=?\r\n",
       {"Name", "Place"}},
      {u"SELECT ':Not', \"a:b\" FROM T -- :Nor\nWHERE x = :\"Two Words\"",
       u"SELECT ':Not', \"a:b\" FROM T -- :Nor\r\nWHERE x = ?\r\n",
       {"Two Words"}},
      {u"SELECT a FROM T WHERE b = : AND c = :c OR d = :c",
       u"SELECT a FROM T WHERE b = : AND c = ? OR d = ?\r\n",
       {"c", "c"}},
  };
  for (const Case& each : cases) {
    // No owner, session or database is set: turning names into question marks needs only the text.
    TKDBQuery query(nullptr);
    query.WriteSQLText(each.SQL);
    EXPECT_EQ(ToUtf8(query.ReadText()), ToUtf8(each.Text));
    std::vector<std::string> names;
    for (int32_t index = 0; index < query.ReadParamCount(); ++index) {
      names.push_back(ToUtf8(query.ReadParams()[index]->ReadName()));
      EXPECT_EQ(query.ReadParams()[index]->ReadParamType(), ptInput);
    }
    EXPECT_EQ(names, each.Names) << ToUtf8(each.SQL);
  }

  TKDBQuery query(nullptr);
  query.WriteSQLText(u"SELECT * FROM Databases WHERE Name=:Name");
  query.ParamByName(u"Name")->WriteAsString(u"Pool");
  query.WriteSQLText(u"\r\n  SELECT * FROM Databases WHERE Name=:Name \r\n");
  EXPECT_EQ(ToUtf8(query.ParamByName(u"Name")->ReadAsString()), "Pool") << "surrounding layout is no change";
  // A real change of text parses the parameters again and carries values over by name, so Name
  // keeps "Pool" while the new Place starts as null.
  query.WriteSQLText(u"SELECT * FROM Databases WHERE Name=:Name AND Path=:Place");
  EXPECT_EQ(ToUtf8(query.ParamByName(u"Name")->ReadAsString()), "Pool") << "a namesake keeps its value";
  EXPECT_TRUE(query.ParamByName(u"Place")->ReadIsNull());
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { query.ParamByName(u"Lane"); }), "Parameter 'Lane' not found");

  TKDBQuery unchecked(nullptr);
  // With the check off no parameter list is built, yet the engine text still gets its question
  // mark. The two results are independent, so the text must not be taken as proof that parameters
  // exist.
  unchecked.WriteParamCheck(false);
  unchecked.WriteSQLText(u"SELECT * FROM T WHERE a=:A");
  EXPECT_EQ(unchecked.ReadParamCount(), 0);
  EXPECT_EQ(ToUtf8(unchecked.ReadText()), "SELECT * FROM T WHERE a=?\r\n");
}

TEST_F(QueryDataSet, APreparedSelectRunsTwiceWithNewParameterValuesOnOneStatement) {
  testing::AddFolderDatabase(*Session, u"Lane");
  testing::AddFolderDatabase(*Session, u"Deep");
  TKDBQuery& query = *NewQuery(ConfigurationDatabaseName, u"SELECT * FROM Databases WHERE Name=:Name");
  query.Prepare();
  // Kept to compare after each run: the same pointer shows that Close did not free the statement
  // and that Open did not prepare another.
  TKDBStatementManager* statement = query.ReadStatementHandle();
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(query.ReadParams()[0]->ReadParamType(), ptInput);
  // The Lane run asks for a copied result and the Deep run for a live one, so the switch happens
  // on one prepared statement between two opens.
  for (const char16_t* name : {u"Lane", u"Deep"}) {
    query.ParamByName(u"Name")->WriteAsString(name);
    // The second run asks for a live result: the statement builds its query executor again.
    query.WriteRequestSensitive(KStringView(name) == u"Deep");
    query.Open();
    ASSERT_EQ(query.ReadRecordCount(), 1);
    EXPECT_EQ(FieldText(query, u"Name"), ToUtf8(name));
    query.Close();
    EXPECT_EQ(query.ReadStatementHandle(), statement) << "Prepare holds the statement over Close";
    EXPECT_NE(query.ReadDatabase(), nullptr);
  }
  query.UnPrepare();
  ExpectReleased(query);
}

// Closing the database component disconnects its datasets: an open query closes, and a prepared
// one gives its statement back before the database manager goes, so nothing is left holding it.
TEST_F(QueryDataSet, ClosingTheDatabaseUnpreparesItsQueries) {
  TKDBQuery& prepared = *NewQuery(u"DiveDB", u"SELECT 1 AS One");
  TKDBQuery& opened = *NewQuery(u"DiveDB", u"SELECT 2 AS Two");
  // One query is only prepared and the other is open without an explicit Prepare, so closing the
  // database has to release both states.
  prepared.Prepare();
  opened.Open();
  Database->Close();
  ExpectReleased(prepared);
  ExpectReleased(opened);
  Database->Open();
  // The query component outlives the loss of its statement: Open prepares a new one on the
  // reopened database, with no call to Prepare here.
  prepared.Open();
  EXPECT_EQ(FieldText(prepared, u"One"), "1");
  prepared.Close();
}

// Named parameters reach the queries nested in the statement (a derived table's, a sub-query's)
// at the first open and again after new values on the same prepared statement.
TEST_F(QueryDataSet, NamedParametersReachDerivedTablesAndSubQueries) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Divers");
    Build.Column(u"Name", DataTypeCharacter, 20);
    Build.Column(u"Team", DataTypeInteger);
  });
  TKDBQuery& insert = *NewQuery(u"DiveDB", u"INSERT INTO Divers (Name, Team) VALUES (:Name, :Team)");
  // One insert query runs three times with new values and puts Ann and Cid in team 1 and Bob in
  // team 2.
  for (auto [name, team] : {std::pair{u"Ann", 1}, std::pair{u"Bob", 2}, std::pair{u"Cid", 1}}) {
    insert.ParamByName(u"Name")->WriteAsString(name);
    insert.ParamByName(u"Team")->WriteAsInteger(team);
    insert.ExecSQL();
  }
  for (const char16_t* text :
       {u"SELECT s.Name FROM (SELECT Name FROM Divers WHERE Team = :Team) s ORDER BY s.Name",
        u"SELECT Name FROM Divers WHERE Team IN (SELECT Team FROM Divers WHERE Name = :Name OR Team = :Team) "
        u"ORDER BY Name"}) {
    TKDBQuery& query = *NewQuery(u"DiveDB", text);
    // Prepared once, so that both calls of the lambda below run on the same statement and the
    // second must replace the values of the first inside the nested query too.
    query.Prepare();
    auto names = [&](int32_t Team) {
      query.ParamByName(u"Team")->WriteAsInteger(Team);
      // Only the second text has a Name parameter, so FindParam is used, which answers null where
      // ParamByName would raise. "Nobody" matches no diver, which leaves Team alone to decide the
      // rows.
      if (TParam* name = query.ReadParams().FindParam(u"Name")) name->WriteAsString(u"Nobody");
      query.Open();
      std::vector<std::string> found;
      for (query.First(); !query.ReadEof(); query.Next()) found.push_back(FieldText(query, u"Name"));
      query.Close();
      return found;
    };
    // With Team = 1 the sub-query gives team 1 for Ann and Cid, and the outer query returns both.
    // With Team = 2 only Bob is left; a value kept from the first run would give Ann and Cid
    // again.
    EXPECT_EQ(names(1), (std::vector<std::string>{"Ann", "Cid"})) << ToUtf8(text);
    EXPECT_EQ(names(2), (std::vector<std::string>{"Bob"})) << ToUtf8(text);
    query.UnPrepare();
  }
}

TEST_F(FakeExecutorQueryDataSet,
       SwitchingBetweenLiveAndCopiedResultsRebuildsTheExecutorAndKeepsParameterValues) {
  testing::AddFolderDatabase(*Session, u"Lane");
  testing::AddFolderDatabase(*Session, u"Deep");
  TKDBQuery& query = *NewQuery(ConfigurationDatabaseName, u"SELECT * FROM Databases WHERE Name=:Name");
  query.Prepare();
  // The test drives the statement manager directly, because its live-result wish and its parameter
  // values can then be changed without the query binding its own parameters in between.
  auto& statement = static_cast<TKDBLocalStatementManager&>(*query.ReadStatementHandle());
  statement.ReadParamValues()->ReadItems(0)->WriteAsString(u"Deep");
  int32_t built = TFakeQueryExecutor::Built;
  for (bool live : {true, true, false, false, true}) {
    statement.WriteWantLiveResult(live);
    // The caller owns the cursor. It is destroyed at the end of each pass, before the next pass
    // may replace the executor that produced it.
    std::unique_ptr<TKDBCursor> cursor(statement.Execute());
    EXPECT_EQ(statement.ReadLiveResult(), live);
    EXPECT_EQ(cursor->ReadRowCount(), 1) << "the parameter still selects Deep";
    ASSERT_EQ(statement.ReadParamValues()->ReadCount(), 1);
    EXPECT_EQ(ToUtf8(statement.ReadParamValues()->ReadItems(0)->ReadAsString()), "Deep");
  }
  // The runs ask for live, live, copied, copied, live. The first needs no new executor; the change
  // to copied in the third run and back to live in the fifth make the two.
  EXPECT_EQ(TFakeQueryExecutor::Built, built + 2) << "one rebuild per switch";

  // Through the query the parameters are bound afresh at every run.
  query.WriteRequestSensitive(true);
  // The statement still holds "Deep" from above, so getting Lane shows that the query's own value
  // replaces it on Open.
  query.ParamByName(u"Name")->WriteAsString(u"Lane");
  query.Open();
  EXPECT_TRUE(query.ReadSensitive());
  EXPECT_EQ(FieldText(query, u"Name"), "Lane");
  // Whether the result is live is settled when the query opens, so the property refuses a change
  // until it is closed.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { query.WriteRequestSensitive(false); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_DOUBLE_EQ(query.ReadExecutionTime(), 1.5) << "the stand-in takes 1500 ms";
  query.Close();
}

TEST_F(QueryDataSet, ExecSQLOpensOnRowsAndOtherwiseLeavesTheQueryClosedWithItsStatementFreed) {
  TKDBQuery& query = *NewQuery(ConfigurationDatabaseName, u"CREATE DATABASE Lane PATH 'lane'");
  query.ExecSQL();
  ExpectReleased(query);
  EXPECT_EQ(query.ReadRowsAffected(), 0);

  query.WriteSQLText(u"SELECT * FROM Databases");
  // ExecSQL decides by the statement, not by the caller: one that gives rows leaves the query
  // open, so the caller has to close it before running anything else.
  query.ExecSQL();
  EXPECT_TRUE(query.ReadActive()) << "a statement with rows opens the query on them";
  EXPECT_EQ(query.ReadRecordCount(), 2) << "Pool and Lane";
  EXPECT_EQ(query.ReadRowsAffected(), 2);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { query.ExecSQL(); }),
            "Cannot perform this operation on an open dataset");
  query.Close();
  ExpectReleased(query);

  // A prepared statement survives its runs.
  query.WriteSQLText(u"CREATE DATABASE Deep PATH 'deep'");
  // Because of the explicit Prepare, ExecSQL leaves the statement and the database in place,
  // unlike the first run in this test, which gave both back.
  query.Prepare();
  query.ExecSQL();
  EXPECT_FALSE(query.ReadActive());
  EXPECT_TRUE(query.ReadPrepared());
  EXPECT_NE(query.ReadDatabase(), nullptr);
  // A new text makes the prepared statement useless, so writing it also unprepares the query and
  // lets the database go.
  query.WriteSQLText(u"SELECT * FROM Databases");
  ExpectReleased(query);
}

TEST_F(QueryDataSet, FailuresLeaveTheQueryClosedAndGiveTheDatabaseBack) {
  struct Case {
    const char16_t* SQL;
    std::function<void(TKDBQuery&)> Run;
    std::string Message;
    int32_t Code;
  };
  auto open = [](TKDBQuery& Query) { Query.Open(); };
  auto exec = [](TKDBQuery& Query) { Query.ExecSQL(); };
  auto prepare = [](TKDBQuery& Query) { Query.Prepare(); };
  // Three kinds of expectation share this table: an exact message, an exact engine code, or, with
  // an empty message and -1, just some engine error. The fourth case opens a statement that gives
  // no rows, so there is no table handle to build.
  const Case cases[] = {
      {u"", open, "No SQL statement specified", -1},
      {u"", exec, "No SQL statement specified", -1},
      {u"", prepare, "No SQL statement specified", -1},
      {u"CREATE DATABASE Other PATH 'other'", open, "Error creating table handle", -1},
      {u"SELEC * FROM Databases", open, "", 700},
      {u"SELECT * FROM Nowhere", exec, "", -1},
      // Configuration tables change through definition statements, not through UPDATE.
      {u"UPDATE Databases SET Description='x'", exec, "", -1},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(ToUtf8(each.SQL));
    // Each case gets a fresh query, so nothing left by one failure can hide or cause the next.
    TKDBQuery& query = *NewQuery(ConfigurationDatabaseName, each.SQL);
    // The message is tested first, so the code counts only where the message is empty. SELEC, for
    // example, has no message and a code of 700, and is compared by code.
    if (!each.Message.empty()) {
      EXPECT_EQ(MessageOf<EDatabaseError>([&] { each.Run(query); }), each.Message);
    } else if (each.Code > 0) {
      EXPECT_EQ(ComponentErrorOf([&] { each.Run(query); }), each.Code);
    } else {
      EXPECT_NE(ComponentErrorOf([&] { each.Run(query); }), 0);
    }
    ExpectReleased(query);
  }
}

TEST_F(QueryDataSet, AFailingUnprepareEventStillGivesTheStatementAndTheDatabaseBack) {
  TKDBQuery& query = *NewQuery(ConfigurationDatabaseName, u"SELECT * FROM Databases");
  // The query is opened without Prepare, so Close also unprepares it and thereby fires this event.
  // The exception reaches the caller of Close, but the release must be completed all the same.
  query.BeforeUnPrepare = [](TComponent*) { throw EConvertError(std::string_view("handler failed")); };
  query.Open();
  EXPECT_ANY_THROW(query.Close());
  ExpectReleased(query);
}

TEST_F(QueryDataSet, AMasterFillsTheParametersAndTheQueryFollowsItsMoves) {
  testing::AddFolderDatabase(*Session, u"Lane");
  testing::AddFolderDatabase(*Session, u"Deep");
  // The sources are declared before the queries, so they are destroyed after them and each query
  // can still detach from its source.
  TDataSource masterSource;
  TDataSource detailSource;
  TKDBQuery master(nullptr);
  TKDBQuery detail(nullptr);
  for (TKDBQuery* query : {&master, &detail}) {
    query->WriteSessionName(u"Meet");
    query->WriteDatabaseName(KString(ConfigurationDatabaseName));
  }
  master.WriteSQLText(u"SELECT * FROM Databases");
  detail.WriteSQLText(u"SELECT * FROM Databases WHERE Name=:Name");
  masterSource.WriteDataSet(&master);
  detailSource.WriteDataSet(&detail);
  detail.WriteDataSource(&masterSource);
  // The detail already follows the master through masterSource. Linking the master to the source
  // that shows the detail would make each wait for the other, so it is refused.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { master.WriteDataSource(&detailSource); }),
            "Circular datalinks are not allowed");

  // The master opens first: the detail's Name parameter takes its value from the master's current
  // row.
  master.Open();
  detail.Open();
  // With Pool, Lane and Deep the master has three rows, and the loop looks at two of them. Each
  // Next on the master reruns the detail with the new name. The parameter stays unbound, since a
  // bound one would count as the caller's own value and stop following the master.
  for (int32_t row = 0; row < 2; ++row) {
    ASSERT_EQ(detail.ReadRecordCount(), 1);
    EXPECT_EQ(FieldText(detail, u"Name"), FieldText(master, u"Name"));
    EXPECT_FALSE(detail.ParamByName(u"Name")->ReadBound()) << "taken afresh at every move";
    master.Next();
  }
  std::vector<TField*> masterFields, detailFields;
  // The two lists run in parallel: the master's field at an index supplies the parameter that
  // selects on the detail's field at the same index.
  detail.GetDetailLinkFields(masterFields, detailFields);
  EXPECT_EQ(masterFields, std::vector<TField*>{master.FieldByName(u"Name")});
  EXPECT_EQ(detailFields, std::vector<TField*>{detail.FieldByName(u"Name")});
  detail.Close();
  master.Close();

  // Parameters are matched to master fields by name. The master has no field Lane, so opening the
  // detail fails and must still give its database back.
  detail.WriteSQLText(u"SELECT * FROM Databases WHERE Name=:Lane");
  master.Open();
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { detail.Open(); }), "Field 'Lane' not found");
  ExpectReleased(detail);
}

TEST_F(QueryDataSet, ProviderHooksRunStatementsAndTransactionsOnTheDatasetsDatabase) {
  TKDBQuery& query =
      *NewQuery(ConfigurationDatabaseName, u"SELECT * FROM Databases /* FROM x */ WHERE Name=:Name");
  // The text has a second FROM inside a comment, which must not be taken for the real one: the
  // answer is Databases, not x.
  EXPECT_EQ(ToUtf8(query.PSGetTableName()), "Databases");
  // The hook runs a foreign statement on the query's database and leaves the query's own text
  // alone. It answers the rows affected: 0 for the definition, 1 for the SELECT below.
  EXPECT_EQ(query.PSExecuteStatement(u"CREATE DATABASE Lane PATH 'lane'", nullptr), 0);
  std::unique_ptr<TDataSet> result;
  EXPECT_EQ(query.PSExecuteStatement(u"SELECT * FROM Databases WHERE Name='Lane'", nullptr, &result), 1);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->ReadActive()) << "the caller gets the open result";
  EXPECT_EQ(ToUtf8(result->FieldByName(u"Name")->ReadAsString()), "Lane");
  // The result belongs to the caller and is freed here. The query itself was not opened, so it
  // must hold no statement or database after the hooks.
  result.reset();
  ExpectReleased(query);
  // An empty command text means "keep the present one", so the query's text is unchanged.
  query.PSSetCommandText(u"");
  EXPECT_EQ(ToUtf8(query.ReadText()), "SELECT * FROM Databases /* FROM x */ WHERE Name=?\r\n");

  // The table is not opened, so its name need not exist. The transaction hooks need only its
  // database, which they take at the start and give back at the end.
  TKDBTable& table = *NewTable(u"Anything");
  EXPECT_FALSE(table.PSInTransaction());
  table.PSStartTransaction();
  EXPECT_TRUE(table.PSInTransaction());
  EXPECT_TRUE(Database->ReadInTransaction());
  table.PSEndTransaction(false);
  EXPECT_FALSE(Database->ReadInTransaction());
  EXPECT_TRUE(table.ReadDatabaseFlags().Empty());
}

TEST_F(QueryDataSet, TheSessionRunsStatementsOnConfiguration) {
  EXPECT_EQ(Session->Execute(u"CREATE DATABASE Lane PATH 'lane'"), 0);
  // Database name and text are left empty on purpose: Execute fills in Configuration and the
  // statement, and asks for a live result.
  TKDBQuery& query = *NewQuery(u"", u"");
  EXPECT_EQ(Session->Execute(u"SELECT * FROM Databases WHERE Name='Lane'", nullptr, &query), 1);
  EXPECT_TRUE(query.ReadActive()) << "the caller's query stays open on the rows";
  EXPECT_TRUE(query.ReadRequestSensitive());
  EXPECT_EQ(ToUtf8(query.ReadDatabaseName()), "Configuration");
  EXPECT_EQ(FieldText(query, u"Name"), "Lane");
  query.Close();
}

// Asked for a live result, a query with expressions edits the table's rows: its expression
// fields are read-only and show the posted row's values.
TEST_F(QueryDataSet, ALiveQueryWithExpressionsEditsAndPostsItsTablesColumns) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Laps");
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"Diver", DataTypeCharacter, 20);
    Build.Column(u"Score", DataTypeInteger);
    Build.Key(u"PK_Laps", ConstraintTypePrimaryKey, {u"ID"});
  });
  // Two rows to compute from: Ann with 70 and Bob with 55.
  TKDBQuery& insert =
      *NewQuery(u"DiveDB", u"INSERT INTO Laps (ID, Diver, Score) VALUES (1, 'Ann', 70), (2, 'Bob', 55)");
  insert.ExecSQL();
  TKDBQuery& query = *NewQuery(u"DiveDB",
                               u"SELECT ID, Score, Score * 2 AS Twice, UPPER(Diver) || '!' AS Loud, (SELECT "
                               u"COUNT(*) FROM Laps) AS Rows "
                               u"FROM Laps WHERE ID < 3");
  query.WriteRequestSensitive(true);
  query.Open();
  ASSERT_TRUE(query.ReadSensitive());
  EXPECT_TRUE(query.ReadCanModify());
  // Worked from Ann's row: 70 * 2 is 140, UPPER('Ann') with '!' added is ANN!, and the nested
  // count sees both rows.
  EXPECT_EQ(FieldText(query, u"Twice"), "140");
  EXPECT_EQ(FieldText(query, u"Loud"), "ANN!");
  EXPECT_EQ(FieldText(query, u"Rows"), "2");
  // Edit comes first so that the refusals below are due to the expression fields themselves and
  // not to a dataset outside edit mode.
  query.Edit();
  for (const char16_t* name : {u"Twice", u"Loud", u"Rows"})
    EXPECT_EQ(MessageOf<EDatabaseError>([&] { query.FieldByName(name)->WriteAsString(u"1"); }),
              "Field '" + ToUtf8(name) + "' cannot be modified");
  query.FieldByName(u"Score")->WriteAsInteger(50);
  query.Post();
  // Post evaluates the expressions again from the stored row: 50 * 2 is 100. Bob's row, read next,
  // still gives 55 * 2, which is 110.
  EXPECT_EQ(FieldText(query, u"Twice"), "100");
  query.Next();
  EXPECT_EQ(FieldText(query, u"Twice"), "110");
  query.Close();

  // A second query reads the table itself, which proves that the new score was stored and not just
  // shown in the live result.
  TKDBQuery& check = *NewQuery(u"DiveDB", u"SELECT Score FROM Laps WHERE ID = 1");
  check.Open();
  EXPECT_EQ(FieldText(check, u"Score"), "50");
  check.Close();
}

}  // namespace
}  // namespace kdb
