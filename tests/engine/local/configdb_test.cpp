// The Configuration database read through its table managers: 29 tables declared at open,
// Databases hiding the two system databases, following the reader's visibility and opening
// nothing, a non-administrator's Users and Roles, the Jobs table's schedule columns, stores with
// their settings and CREATE text (credentials for administrators only), store tables empty until
// a store is chosen and then listing its files, a change by this session showing at its next
// read, and the database dropped at close.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/kdbdatetime.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_user.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/storage/kdbstorage_tablemgr.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// Reads the Configuration database the way a statement would, but without SQL: Read finds the
// table for the session's current user, opens its table manager, lets it refresh and turns one
// column into strings. The Add helpers change the configuration between BeginUpdate and EndUpdate,
// so a test can make a change through one session and then compare what an administrator and an
// ordinary user read. NewSession may be called more than once in a test, and the sessions it opens
// work on the same configuration.
class ConfigurationDatabase : public EngineSessionsTest {
 protected:
  TKDBMixedSessionManager& NewSession() { return OpenFullSession(); }
  // Call this only while the session is open: after Close the session's configuration database
  // manager is null, as the first test checks, and the result is dereferenced here.
  TKDBLocalDatabaseManager& ConfigDatabase(TKDBLocalSessionManager& Session) {
    return *dynamic_cast<TKDBLocalDatabaseManager*>(Session.ReadConfigDatabaseManager());
  }
  // Column Column of every row of Table, as the session reads it now.
  std::vector<std::string> Read(TKDBLocalSessionManager& Session, KStringView Table,
                                KStringView Column = u"Name") {
    TKDBLocalDatabaseManager& database = ConfigDatabase(Session);
    // Found as a statement finds it: for the reader, which shapes the table on first use.
    auto* table =
        static_cast<TKDBBaseTable*>(database.ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(
            Table, Session.ReadCurrentUser(), true));
    auto* manager = static_cast<TKDBTableManager*>(database.ReadTableManagers().OpenTable(table, ltShared));
    std::vector<std::string> values;
    try {
      // Without this step the rows of an earlier Read could be served again. The tests that change
      // the configuration, the log or a folder between two reads count on the refresh happening
      // here.
      manager->CheckForChanges(true);  // as a cursor opening the table
      // The position is looked up after the refresh, from the table as it was shaped for this
      // reader, and is then good for every row of this read.
      int32_t position = table->ReadColumns()->FindByName(Column, true)->ReadPosition();
      // Row numbers start at 1 and run up to and including the row count; an empty table skips the
      // loop and gives an empty list.
      for (int32_t number = 1; number <= manager->ReadRowCount(); ++number) {
        // CreateRowValues fills row and returns the values that are then pointed at it. Declared
        // first, row is destroyed last, so the values never outlive the row they refer to.
        std::unique_ptr<TKDBRowsetRow> row;
        std::unique_ptr<TKDBRowsetRowValues> rowValues = manager->CreateRowValues(row);
        manager->ReadRowByNumber(number, *row);
        rowValues->WriteRow(row.get());
        TKDBValue* value = rowValues->GetValue(position);
        // A null becomes the text NULL, which is how the expected lists below write it; an empty
        // string stays empty, so the two can be told apart.
        values.push_back(value->ReadNull() ? "NULL" : ToUtf8(value->ReadAsString()));
      }
    } catch (...) {
      // Both ways out close the manager with the same arguments. Some tests expect a read to raise
      // an error and then go on using the session, so a failed read must not leave its table open.
      manager->Close(false, true, true);
      throw;
    }
    manager->Close(false, true, true);
    return values;
  }
  // A user of the configuration with a password, granted only the Public role.
  void AddUser(TKDBLocalSessionManager& Session, KStringView Name) {
    TKDBConfig& config = *Session.ReadConfig();
    Session.ReadConfigManager()->BeginUpdate();
    std::unique_ptr<TKDBUser> user = config.ReadUsers()->GetNewObjectAs<TKDBUser>();
    user->WriteName(Name);
    user->WritePassword(u"lane-four");
    // The lock slot comes from the configuration while the update is open, before the user joins
    // the list.
    user->WriteLockSlot(config.GetNewUserLockSlot());
    // Add takes over the object, which leaves user empty; the role has to be granted through the
    // pointer Add returns.
    TKDBUser* added = config.ReadUsers()->Add(std::move(user));
    added->GrantRole(config.ReadSystemUser(), config.ReadPublicRole());
    Session.ReadConfigManager()->EndUpdate();
  }
  // A database nobody but administrators may see.
  void AddPrivateDatabase(TKDBLocalSessionManager& Session, KStringView Name) {
    // AddFolderDatabase in component_helpers.h follows the same steps but also calls
    // GrantDefaultPrivileges. Leaving that call out is what hides this database from an ordinary
    // user.
    Session.ReadConfigManager()->BeginUpdate();
    std::unique_ptr<TKDBConfigObject> item = Session.ReadConfig()->ReadDatabases()->GetNewObject();
    item->WriteName(Name);
    static_cast<TKDBDatabaseContainer*>(item.get())->WritePath(FFolder + KString(Name));
    Session.ReadConfig()->ReadDatabases()->Add(std::move(item));
    Session.ReadConfigManager()->EndUpdate();
  }

  // The database managers the session holds now.
  static int32_t Registered(TKDBLocalSessionManager& Session) {
    // The handle and the object are the walk's position: they start at zero and null, and
    // NextObject moves them on until it answers false. Tests compare the count before and after a
    // read to see whether the read opened a database.
    int32_t count = 0;
    int32_t handle = 0;
    TKDBHandleObject* object = nullptr;
    while (Session.ReadDatabaseManagers().NextObject(handle, object)) ++count;
    return count;
  }
};

TEST_F(ConfigurationDatabase, TwentyNineTablesAreDeclaredAtOpenAndGoneAtClose) {
  TKDBMixedSessionManager& session = NewSession();
  TKDBSchemaList* tables = ConfigDatabase(session).ReadCatalog()->ReadDefaultSchema()->ReadTables();
  // This is checked before the login, since the tables are declared when the session opens. It is
  // an ASSERT because the lookups below go up to index 28, the last of 29.
  ASSERT_EQ(tables->ReadCount(), 29);
  EXPECT_EQ(tables->GetObject(0)->ReadName(), u"DataTypes");
  EXPECT_EQ(tables->GetObject(23)->ReadName(), u"Databases");
  EXPECT_EQ(tables->GetObject(28)->ReadName(), u"StorePrivileges");
  LoginAsAdministrator(session);
  // Reading rows, unlike counting the declared tables, is done for a user, so the login comes
  // first.
  EXPECT_EQ(Read(session, u"DataTypes").size(), 34u);
  EXPECT_EQ(Read(session, u"ServerSessions").size(), 0u);
  session.Close();
  EXPECT_EQ(session.ReadConfigDatabaseManager(), nullptr);
}

TEST_F(ConfigurationDatabase, DatabasesHidesTheSystemDatabasesFollowsVisibilityAndOpensNothing) {
  TKDBMixedSessionManager& admin = NewSession();
  LoginAsAdministrator(admin);
  AddDatabase(admin, u"Results", FFolder + u"Results");
  AddPrivateDatabase(admin, u"Judges");
  AddUser(admin, u"Coach");
  // Taken before the first read of Databases, so that any database manager the read might open
  // would show as a higher count.
  int32_t registered = Registered(admin);

  std::vector<std::string> names = Read(admin, u"Databases");
  // Rows come in the order the databases were added, not by name: Results stands before Judges.
  EXPECT_EQ(names, (std::vector<std::string>{"Results", "Judges"}));
  EXPECT_EQ(Registered(admin), registered);
  EXPECT_FALSE(std::filesystem::exists(ToUtf8(FFolder + u"Results")));  // no catalog read made one
  // Neither database has been opened or created on disk, so the version is 0 for both; finding out
  // more would mean opening them.
  EXPECT_EQ(Read(admin, u"Databases", u"CatalogVersion"), (std::vector<std::string>{"0", "0"}));

  TKDBMixedSessionManager& coach = NewSession();
  coach.Login(u"Coach", u"lane-four");
  EXPECT_EQ(Read(coach, u"Databases"), (std::vector<std::string>{"Results"}));
  // The row of a visible database is still listed for an ordinary user, but its path is withheld
  // as NULL.
  EXPECT_EQ(Read(coach, u"Databases", u"Path"), (std::vector<std::string>{"NULL"}));
}

TEST_F(ConfigurationDatabase, ANonAdministratorSeesOnlyHimselfAndHisRoles) {
  TKDBMixedSessionManager& admin = NewSession();
  LoginAsAdministrator(admin);
  AddUser(admin, u"Coach");
  std::vector<std::string> users = Read(admin, u"Users");
  // Compared as sets, because the order of the users is not what is tested. An administrator sees
  // the System user as well.
  EXPECT_EQ(std::set<std::string>(users.begin(), users.end()),
            (std::set<std::string>{"System", "Administrator", "Coach"}));

  TKDBMixedSessionManager& coach = NewSession();
  coach.Login(u"Coach", u"lane-four");
  EXPECT_EQ(Read(coach, u"Users"), (std::vector<std::string>{"Coach"}));
  EXPECT_EQ(Read(coach, u"Roles"), (std::vector<std::string>{"Public"}));
  EXPECT_EQ(Read(coach, u"LogEvents", u"Category").size(), 0u);
  // The administrator's log has rows, so the empty result for Coach above comes from who is
  // reading and not from an empty log.
  EXPECT_FALSE(Read(admin, u"LogEvents", u"Category").empty());
}

TEST_F(ConfigurationDatabase, EngineWideTablesAreForAdministratorsOnly) {
  TKDBMixedSessionManager& admin = NewSession();
  LoginAsAdministrator(admin);
  AddUser(admin, u"Coach");
  TKDBMixedSessionManager& coach = NewSession();
  coach.Login(u"Coach", u"lane-four");
  // The statement is put straight into the engine's list under Coach's own name and session
  // handle. Coach still reads no rows below, so the table is closed to him even for his own
  // statements.
  Local->Engine.ReadLoggedStatements().Add(u"Coach", u"host:1", coach.ReadHandle(), u"S2", u"", u"Results",
                                           u"SELECT * FROM Scores", 2500, 7);
  // Reading the statistics visits the other session of the engine, locked, and lets it go.
  EXPECT_NO_THROW(Read(admin, u"SessionStatistics", u"SessionName"));
  EXPECT_EQ(Read(admin, u"LoggedStatements", u"SQL"), (std::vector<std::string>{"SELECT * FROM Scores"}));
  // The 2500 given to Add reads as 2.5: the column shows thousands of the logged figure, with the
  // fraction kept.
  EXPECT_EQ(Read(admin, u"LoggedStatements", u"ExecutionTime"), (std::vector<std::string>{"2.5"}));
  for (KStringView table : {u"LoggedStatements", u"FileIOStatistics", u"SessionStatistics", u"Jobs"}) {
    // Read needs a column that the table has, and these tables do not share one, so each is paired
    // with a column of its own.
    KStringView column = table == u"LoggedStatements"   ? u"SQL"
                         : table == u"FileIOStatistics" ? u"FileName"
                         : table == u"Jobs"             ? u"Name"
                                                        : u"SessionName";
    EXPECT_EQ(Read(coach, table, column).size(), 0u) << ToUtf8(KString(table));
  }
  EXPECT_NO_THROW(coach.Logout());  // the other session was left unlocked
}

TEST_F(ConfigurationDatabase, JobsShowTheirScheduleAndNextRunWhileEnabled) {
  TKDBMixedSessionManager& admin = NewSession();
  LoginAsAdministrator(admin);
  // Encodes a date for the job's schedule. A date that cannot be encoded is reported here as a
  // failed expectation, and not only as a puzzling value in the table later.
  auto date = [](int32_t Year, int32_t Month, int32_t Day) {
    int32_t value = 0;
    EXPECT_TRUE(EncodeDate(TKDBDateParts{Year, Month, Day}, value, false));
    return value;
  };
  // BeginCreateJob hands out the job to be filled in, and EndCreateJob completes it; the schedule
  // and the definition text are set between the two.
  TKDBJob* job = admin.BeginCreateJob(u"Season");
  job->WriteRunType(TKDBJob::RunMonthly);
  job->WriteDayOfMonth(5);
  job->WriteDayOfWeek(6);
  job->SetMonths(1, true);
  job->SetMonths(6, true);
  // A start in 2999 lies ahead of the clock, so the next run follows from the start date and the
  // test gives the same result on whatever day it runs.
  job->WriteStartDate(date(2999, 1, 1));
  job->WriteEndDate(date(2999, 12, 31));
  // Times are milliseconds since midnight: 6 * 3600000 is 06:00, the hour that NextRun shows.
  job->WriteStartTime(6 * 3600000);
  job->WriteEndTime(7 * 3600000);
  job->WriteDefinitionText(u"JOB \"Season\"\r\nBEGIN\r\nEND");
  admin.EndCreateJob(job);
  // Day of month 5 with day of week 6 reads as "Last Sat". January 2999 begins on a Tuesday, so
  // its Saturdays are the 5th, 12th, 19th and 26th, and the next run is the 26th at 06:00. The end
  // time was written as exactly 07:00 but reads as 07:00:00.999, so it takes in the whole of its
  // last second.
  const std::vector<std::pair<KStringView, std::string>> columns = {
      {u"Type", "Monthly"},         {u"UserName", "System"},
      {u"DayOfMonth", "Last Sat"},  {u"Months", "Jan, Jun"},
      {u"StartDate", "2999-01-01"}, {u"EndTime", "07:00:00.999"},
      {u"LastRun", "NULL"},         {u"NextRun", "2999-01-26 06:00"},
      {u"Enabled", "TRUE"},         {u"DropSQL", "DROP JOB \"Season\""},
  };
  for (const auto& [column, value] : columns)
    EXPECT_EQ(Read(admin, u"Jobs", column), std::vector<std::string>{value}) << ToUtf8(KString(column));
  admin.DisableJob(u"Season");
  admin.ResetJobsTable();
  // The schedule is unchanged, yet a disabled job has no next run to show.
  EXPECT_EQ(Read(admin, u"Jobs", u"NextRun"), std::vector<std::string>{"NULL"});
  EXPECT_EQ(Read(admin, u"Jobs", u"Enabled"), std::vector<std::string>{"FALSE"});
}

TEST_F(ConfigurationDatabase, JobsShowOnlyTheScheduleColumnsTheirRunTypeReads) {
  TKDBMixedSessionManager& admin = NewSession();
  LoginAsAdministrator(admin);
  struct Case {
    const char16_t* name;
    std::function<void(TKDBJob&)> schedule;
    // Interval, Days, DayNumber, DayOfMonth, Months.
    std::vector<std::string> columns;
  };
  // Several cases set a field that their run type ignores, to prove that the column stays NULL:
  // Weekly writes an interval of 3, and FirstMonday writes day number 15, which gives way to its
  // day of month. Days of the week count from Monday as 1, so SetDays(6) reads as "Sat"; months
  // count from January as 1.
  const std::vector<Case> cases = {
      {u"Once",
       [](TKDBJob& J) { J.WriteRunType(TKDBJob::RunOnce); },
       {"NULL", "NULL", "NULL", "NULL", "NULL"}},
      {u"Minutes",
       [](TKDBJob& J) {
         J.WriteRunType(TKDBJob::RunEveryMinutes);
         J.WriteInterval(15);
         J.SetDays(1, true);
       },
       {"15", "Mon", "NULL", "NULL", "NULL"}},
      {u"Weekly",
       [](TKDBJob& J) {
         J.WriteRunType(TKDBJob::RunWeekly);
         J.WriteInterval(3);
         J.SetDays(6, true);
       },
       {"NULL", "Sat", "NULL", "NULL", "NULL"}},
      {u"Fifteenth",
       [](TKDBJob& J) {
         J.WriteRunType(TKDBJob::RunMonthly);
         J.WriteDayNumber(15);
         J.SetMonths(3, true);
       },
       {"NULL", "NULL", "15", "NULL", "Mar"}},
      {u"FirstMonday",
       [](TKDBJob& J) {
         J.WriteRunType(TKDBJob::RunMonthly);
         J.WriteDayNumber(15);
         J.WriteDayOfMonth(1);
         J.WriteDayOfWeek(1);
         J.SetMonths(12, true);
       },
       {"NULL", "NULL", "NULL", "First Mon", "Dec"}},
  };
  for (const Case& c : cases) {
    TKDBJob* job = admin.BeginCreateJob(c.name);
    c.schedule(*job);
    job->WriteDefinitionText(u"JOB \"" + KString(c.name) + u"\"\r\nBEGIN\r\nEND");
    admin.EndCreateJob(job);
  }
  // The order must match that of the expected values in Case, since they are compared by position.
  const KStringView columns[] = {u"Interval", u"Days", u"DayNumber", u"DayOfMonth", u"Months"};
  std::vector<std::vector<std::string>> read;
  for (KStringView column : columns) read.push_back(Read(admin, u"Jobs", column));
  // The table was read column by column, so each job's row is put together again here. Jobs come
  // back in the order they were created, which lets the row number serve as the case number; at()
  // throws if a column has fewer rows than there are cases.
  for (size_t row = 0; row < cases.size(); ++row) {
    std::vector<std::string> values;
    for (const std::vector<std::string>& column : read) values.push_back(column.at(row));
    EXPECT_EQ(values, cases[row].columns) << ToUtf8(KString(cases[row].name));
  }
}

TEST_F(ConfigurationDatabase, StoreTablesStayEmptyUntilAStoreIsChosen) {
  TKDBMixedSessionManager& session = NewSession();
  LoginAsAdministrator(session);
  AddStore(session, u"Exports", u"Exports");
  // The store's path is relative and resolves under the configuration folder, so the test makes
  // its folder there.
  std::filesystem::create_directory(ToUtf8(FFolder + u"Exports"));
  // The stream is a temporary and closes at the end of this statement, so the file's content is
  // written before the store is listed.
  std::ofstream(ToUtf8(FFolder + u"Exports/scores.csv")) << "1,2,3";

  // With no store chosen the two tables read as empty and raise no error.
  EXPECT_EQ(Read(session, u"Files").size(), 0u);
  EXPECT_EQ(Read(session, u"Backups").size(), 0u);
  session.SetFilesStore(u"Exports");
  EXPECT_EQ(Read(session, u"Files"), (std::vector<std::string>{"scores.csv"}));
  EXPECT_EQ(Read(session, u"Stores"), (std::vector<std::string>{"Exports"}));  // not the temporary store
}

TEST_F(ConfigurationDatabase, StoresShowTheirSettingsAndTextWithCredentialsForAdministratorsOnly) {
  TKDBMixedSessionManager& admin = NewSession();
  LoginAsAdministrator(admin);
  AddUser(admin, u"Coach");
  AddStore(admin, u"Exports", u"Exports");
  // This sets each part of a remote connection, so that every column of the table below has a
  // value to show or to withhold.
  RunConfigSql(
      admin,
      u"CREATE STORE \"Mirror\" AS REMOTE ADDRESS '10.0.0.7' PORT 12010 USER \"Keeper\" PASSWORD 'Tide-4' "
      u"STORE \"Backups\" ENCRYPTED COMPRESSION 9 PING 45 DESCRIPTION 'Offsite'");
  // The text is used twice: as the expected CreateSQL, and further down as the statement that
  // makes the store again. Its clause order and line breaks must therefore match what the engine
  // writes.
  const std::string mirrorText =
      "CREATE STORE \"Mirror\" AS\r\nREMOTE ADDRESS '10.0.0.7'\r\nPORT 12010\r\nUSER \"Keeper\"\r\n"
      "PASSWORD 'Tide-4'\r\nSTORE \"Backups\"\r\nENCRYPTED\r\nCOMPRESSION 9\r\nPING 45\r\n"
      "DESCRIPTION 'Offsite'";
  TKDBMixedSessionManager& coach = NewSession();
  coach.Login(u"Coach", u"lane-four");
  struct Case {
    KStringView column;
    std::vector<std::string> administrator;
    std::vector<std::string> user;
  };
  // Each case gives the column's values for Exports and then Mirror, first as the administrator
  // reads them and then as Coach does. Coach gets NULL for the path and the connection's columns,
  // while in CreateSQL the address, user, password and store become empty strings and the port 0,
  // so the statement keeps its form. Encryption, compression and ping stay in that text although
  // their own columns read NULL for him.
  const std::vector<Case> cases = {
      {u"Name", {"Exports", "Mirror"}, {"Exports", "Mirror"}},
      {u"Type", {"Local", "Remote"}, {"Local", "Remote"}},
      {u"Path", {"Exports", "NULL"}, {"NULL", "NULL"}},
      {u"Address", {"NULL", "10.0.0.7"}, {"NULL", "NULL"}},
      {u"Port", {"NULL", "12010"}, {"NULL", "NULL"}},
      {u"UserName", {"NULL", "Keeper"}, {"NULL", "NULL"}},
      {u"Password", {"NULL", "Tide-4"}, {"NULL", "NULL"}},
      {u"RemoteStore", {"NULL", "Backups"}, {"NULL", "NULL"}},
      {u"Encrypted", {"NULL", "TRUE"}, {"NULL", "NULL"}},
      {u"Compression", {"NULL", "9"}, {"NULL", "NULL"}},
      {u"PingInterval", {"NULL", "45"}, {"NULL", "NULL"}},
      {u"Description", {"NULL", "Offsite"}, {"NULL", "Offsite"}},
      {u"CreateSQL",
       {"CREATE STORE \"Exports\" AS\r\nLOCAL PATH 'Exports'", mirrorText},
       {"CREATE STORE \"Exports\" AS\r\nLOCAL PATH ''",
        "CREATE STORE \"Mirror\" AS\r\nREMOTE ADDRESS ''\r\nPORT 0\r\nUSER \"\"\r\nPASSWORD ''\r\nSTORE "
        "\"\"\r\nENCRYPTED\r\nCOMPRESSION 9\r\nPING 45\r\nDESCRIPTION 'Offsite'"}},
      {u"DropSQL",
       {"DROP STORE \"Exports\"", "DROP STORE \"Mirror\""},
       {"DROP STORE \"Exports\"", "DROP STORE \"Mirror\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(KString(c.column)));
    EXPECT_EQ(Read(admin, u"Stores", c.column), c.administrator);
    EXPECT_EQ(Read(coach, u"Stores", c.column), c.user);
  }

  // The text makes the same store again; a password changed in letter case alone is stored.
  RunConfigSql(admin, u"DROP STORE \"Mirror\"");
  // The name is free again after the DROP, and the new Mirror is added behind Exports, so back()
  // below still picks it.
  RunConfigSql(admin, FromUtf8(mirrorText));
  EXPECT_EQ(Read(admin, u"Stores", u"CreateSQL").back(), mirrorText);
  // Only the letter case of the password differs from the stored one. ENCRYPTED is left out on
  // purpose, and the check below finds it turned off rather than kept from before.
  RunConfigSql(admin,
               u"ALTER STORE \"Mirror\" AS REMOTE ADDRESS '10.0.0.7' PORT 12010 USER \"Keeper\" "
               u"PASSWORD 'TIDE-4' STORE \"Backups\"");
  EXPECT_EQ(Read(admin, u"Stores", u"Password").back(), "TIDE-4");
  EXPECT_EQ(Read(admin, u"Stores", u"Encrypted").back(), "FALSE") << "ALTER gives the whole connection";
  TKDBMixedSessionManager& other = NewSession();
  LoginAsAdministrator(other);
  EXPECT_EQ(Read(other, u"Stores", u"Password").back(), "TIDE-4") << "as the configuration file has it";
  // The temporary files' store is the system's own: it cannot be changed, even into a remote one.
  const int32_t temporaryType = admin.ReadConfig()->ReadTemporaryStore()->ReadStoreType();
  const KString temporaryPath = admin.ReadConfig()->ReadTemporaryStore()->ReadPath();
  for (const char16_t* change :
       {u"ALTER STORE \"__Temp_Files\" AS REMOTE HOST 'h' PORT 1 USER \"u\" PASSWORD "
        u"'p' STORE \"s\"",
        u"RENAME STORE \"__Temp_Files\" TO \"Mine\"", u"DROP STORE \"__Temp_Files\""}) {
    // ALTER, RENAME and DROP are all refused with the same code, 200.
    EXPECT_EQ(ErrorCodeOf([&] { RunConfigSql(admin, change); }), 200) << ToUtf8(change);
  }
  EXPECT_EQ(admin.ReadConfig()->ReadTemporaryStore()->ReadStoreType(), temporaryType);
  EXPECT_EQ(admin.ReadConfig()->ReadTemporaryStore()->ReadPath(), temporaryPath);
  // The engine never connects to a remote store.
  EXPECT_EQ(ErrorCodeOf([&] { admin.SetFilesStore(u"Mirror"), Read(admin, u"Files"); }), 1306);
}

TEST_F(ConfigurationDatabase, FilesListsEveryFileOfTheChosenStoreAtEachRead) {
  TKDBMixedSessionManager& session = NewSession();
  LoginAsAdministrator(session);
  AddStore(session, u"Exports", u"Exports");
  const std::string folder = ToUtf8(FFolder + u"Exports");
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/scores.csv") << "1,2,3";
  std::ofstream(folder + "/README") << "plain";
  std::filesystem::create_directory(folder + "/older");
  session.SetFilesStore(u"Exports");
  std::vector<std::string> names = Read(session, u"Files");
  std::vector<std::string> sizes = Read(session, u"Files", u"Size");
  // The loop below uses one index for both lists, so they must have the same length before it
  // starts.
  ASSERT_EQ(names.size(), sizes.size());
  std::set<std::string> rows;
  // Name and size are joined and put in a set, so the order in which the folder lists its files
  // does not matter. Both "1,2,3" and "plain" are five bytes long.
  for (size_t index = 0; index < names.size(); ++index) rows.insert(names[index] + " " + sizes[index]);
  EXPECT_EQ(rows, (std::set<std::string>{"README 5", "scores.csv 5"})) << "files only, not folders";
  // Only the century is compared, since the modification time is that of the test run.
  EXPECT_EQ(Read(session, u"Files", u"ModifiedOn").front().substr(0, 2), "20");

  std::filesystem::remove(folder + "/README");
  std::ofstream(folder + "/late.txt") << "later";
  // The store is not chosen again: the same choice lists the folder as it is now, without README
  // and with late.txt.
  names = Read(session, u"Files");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"late.txt", "scores.csv"}));

  // Altered into a remote store, it lists nothing; made local again, its new folder.
  RunConfigSql(session,
               u"ALTER STORE \"Exports\" AS REMOTE HOST 'far' PORT 1 USER \"u\" PASSWORD 'p' STORE \"s\"");
  // The store was altered while it was the chosen one, so the choice follows the store's present
  // type, and the read fails with 1306 as for any remote store.
  EXPECT_EQ(ErrorCodeOf([&] { Read(session, u"Files"); }), 1306);
  // Altering it back also needs no new choice. The path now leads to another folder, so scores.csv
  // and late.txt must be gone from the list.
  RunConfigSql(session, u"ALTER STORE \"Exports\" AS LOCAL PATH 'Elsewhere'");
  std::filesystem::create_directory(ToUtf8(FFolder + u"Elsewhere"));
  std::ofstream(ToUtf8(FFolder + u"Elsewhere/moved.txt")) << "m";
  EXPECT_EQ(Read(session, u"Files"), (std::vector<std::string>{"moved.txt"}));
}

TEST_F(ConfigurationDatabase, AChangeByThisSessionShowsAtItsNextRead) {
  TKDBMixedSessionManager& session = NewSession();
  LoginAsAdministrator(session);
  // The list is empty at first because the two system databases are not shown. This read also
  // loads the table, so the next one has old rows to replace.
  EXPECT_EQ(Read(session, u"Databases").size(), 0u);
  AddDatabase(session, u"Results", FFolder + u"Results");
  EXPECT_EQ(Read(session, u"Databases"), (std::vector<std::string>{"Results"}));
  TKDBMixedSessionManager& other = NewSession();
  LoginAsAdministrator(other);
  EXPECT_EQ(Read(other, u"Databases"), (std::vector<std::string>{"Results"}));
  AddDatabase(other, u"Archive", FFolder + u"Archive");
  // The first session sees what the second one added, after its own earlier database.
  EXPECT_EQ(Read(session, u"Databases"), (std::vector<std::string>{"Results", "Archive"}));
}

TEST_F(ConfigurationDatabase, AnotherSessionsLogEventShowsAtTheNextRead) {
  TKDBMixedSessionManager& admin = NewSession();
  LoginAsAdministrator(admin);
  // The count is taken after this session's own login and before the other's, so only later events
  // can raise it.
  size_t before = Read(admin, u"LogEvents", u"Category").size();
  TKDBMixedSessionManager& other = NewSession();
  LoginAsAdministrator(other);  // a login is logged
  EXPECT_GT(Read(admin, u"LogEvents", u"Category").size(), before)
      << "the log is read again, not the configuration";
}

TEST_F(ConfigurationDatabase, RowsLoadedForAUserStayForHisNameInAnyCase) {
  TKDBMixedSessionManager& admin = NewSession();
  LoginAsAdministrator(admin);
  // The first read fills the table and records the name of the user it was filled for.
  Read(admin, u"Users");
  auto* users = static_cast<TKDBBaseTable*>(
      ConfigDatabase(admin).ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(u"Users", true));
  // The recorded name is replaced by the same name in capitals, as a marker. Filling the table
  // again would record the session's own spelling, so a marker still there after the next read
  // shows that the rows were kept and that names are compared without regard to case.
  users->WriteTableLoadUserName(u"ADMINISTRATOR");
  Read(admin, u"Users");
  EXPECT_EQ(ToUtf8(users->ReadTableLoadUserName()), "ADMINISTRATOR") << "not filled again for the same user";
}

}  // namespace
}  // namespace kdb::testing
