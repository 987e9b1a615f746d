// The local database manager on real files: use counts and forced closes, shared against
// exclusive opens between two sessions, a missing folder made with its warning, drops that
// delete the engine's files but never a foreign file, renames that move nothing, and catalog
// readings that create nothing; and the session's operations on whole databases and stores.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// Runs a local database manager, and the session calls built on it, against real folders below
// FFolder, and judges them by the files on disk, the error codes and the session's log. A session
// has one manager for a database: Open goes through the session and adds a use, while Manager
// fetches the same object without opening it, so that a closed database can be looked at, renamed
// or dropped. AddDatabase makes only an entry; the folder and its files come with an open. Rivals
// are further sessions of the same process.
class LocalDatabase : public LocalSessionsTest {
 protected:
  void SetUp() override {
    RaceTheClock();
    LocalSessionsTest::SetUp();
  }
  // A logged-in full local session.
  TKDBMixedSessionManager& NewSession() {
    // The login is needed for the administrative calls in these tests: after a Logout,
    // RenameDatabase is refused with 500.
    TKDBMixedSessionManager& session = OpenFullSession();
    LoginAsAdministrator(session);
    return session;
  }
  TKDBLocalDatabaseManager* Open(TKDBLocalSessionManager& Session, TKDBLockType LockType,
                                 KStringView Name = u"Pool") {
    // A refused open leaves by exception, so ErrorCodeOf around this helper sees the code and no
    // pointer comes back.
    return dynamic_cast<TKDBLocalDatabaseManager*>(Session.OpenDatabase(KString(Name), LockType));
  }
  // The session's manager of the database, not opened by this call.
  TKDBLocalDatabaseManager* Manager(TKDBLocalSessionManager& Session, KStringView Name = u"Pool") {
    auto* database =
        static_cast<TKDBDatabaseContainer*>(Session.ReadConfig()->ReadDatabases()->FindByName(Name, true));
    return dynamic_cast<TKDBLocalDatabaseManager*>(Session.GetDatabaseManager(database));
  }
  // The name is joined on with no separator, so FFolder has to end with one; Pool then lies inside
  // the test's folder and not beside it.
  std::string OnDisk(KStringView Name) const { return ToUtf8(FFolder + KString(Name)); }
  bool Exists(KStringView Name) const { return std::filesystem::exists(OnDisk(Name)); }
  std::vector<std::string> Warnings(TKDBLocalSessionManager& Session) {
    std::vector<std::string> warnings;
    for (const std::string& event : ReadLog(Session))
      if (event.rfind("Warning/", 0) == 0) warnings.push_back(event);
    return warnings;
  }

  bool Listed(TKDBLocalSessionManager& Session, KStringView Name) {
    // The lookup stays between BeginRead and EndRead, so it sees changes saved by other sessions.
    // Only the yes or no leaves the read, not a pointer into the configuration.
    Session.ReadConfigManager()->BeginRead();
    bool listed = Session.ReadConfig()->ReadDatabases()->FindByName(Name, false) != nullptr;
    Session.ReadConfigManager()->EndRead();
    return listed;
  }
};

// Looks for the text inside each event, so a caller can give just the telling part of a message.
// An empty list gives false.
bool Contains(const std::vector<std::string>& Events, const std::string& Text) {
  for (const std::string& event : Events)
    if (event.find(Text) != std::string::npos) return true;
  return false;
}

TEST_F(LocalDatabase, UsesAreCountedAndAForcedCloseEndsThemAll) {
  TKDBMixedSessionManager& session = NewSession();
  AddDatabase(session, u"Pool", FFolder + u"Pool");
  TKDBLocalDatabaseManager* first = Open(session, ltShared);
  TKDBDatabaseManager* second = Open(session, ltShared);
  ASSERT_NE(first, nullptr);
  // The second open gives back the same manager with one more use, not a second one.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->ReadUseCount(), 2);

  // Takes one of the two uses and sets the passed pointer to null, while first still points to the
  // open manager.
  session.CloseDatabase(second);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(first->ReadOpened());
  EXPECT_EQ(first->ReadUseCount(), 1);
  TKDBDatabaseManager* closing = first;
  session.CloseDatabase(closing);
  EXPECT_FALSE(first->ReadOpened());
  // The lock file's manager goes with the last use, not before.
  EXPECT_FALSE(first->ReadDatabaseLockManager()->ReadOpened());
  EXPECT_NO_THROW(first->Close(false));  // closing a closed database does nothing

  Open(session, ltShared);
  Open(session, ltShared);
  // The count is 2 here. A close without force would bring it to 1 and leave the database open;
  // the forced one goes straight to 0 and gives up every held lock.
  first->Close(true);
  EXPECT_FALSE(first->ReadOpened());
  EXPECT_EQ(first->ReadUseCount(), 0);
  EXPECT_EQ(first->ReadDatabaseLockManager()->ReadHeldLockCount(), 0);
}

TEST_F(LocalDatabase, AnExclusiveHolderShutsOutEveryOtherOpenUntilItCloses) {
  TKDBMixedSessionManager& one = NewSession();
  TKDBMixedSessionManager& other = NewSession();
  AddDatabase(one, u"Pool", FFolder + u"Pool");

  TKDBLocalDatabaseManager* shared = Open(one, ltShared);
  EXPECT_EQ(ErrorCodeOf([&] { Open(other, ltExclusive); }), 300);
  // The refusal comes after work on the open may have begun, so both the database and its catalog
  // are checked to be closed again.
  EXPECT_FALSE(Manager(other)->ReadOpened());
  EXPECT_FALSE(Manager(other)->ReadCatalogManager()->ReadOpened());
  // The same session cannot turn its shared open into an exclusive one either.
  EXPECT_EQ(ErrorCodeOf([&] { Open(one, ltExclusive); }), 300);
  EXPECT_TRUE(shared->ReadOpened());
  // The refused open of the same session must not count as a use; otherwise the single
  // Close(false) below would leave the database open and the other session could not get it
  // exclusively.
  EXPECT_EQ(shared->ReadUseCount(), 1);
  EXPECT_NE(Open(other, ltShared), nullptr);  // shared beside shared
  // Ends the other session's shared use, so that its exclusive open further down does not meet its
  // own earlier one.
  Manager(other)->Close(true);

  shared->Close(false);
  TKDBLocalDatabaseManager* exclusive = Open(other, ltExclusive);
  EXPECT_EQ(ErrorCodeOf([&] { Open(one, ltShared); }), 300);
  EXPECT_FALSE(shared->ReadOpened());
  exclusive->Close(false);
  EXPECT_NE(Open(one, ltShared), nullptr);
}

TEST_F(LocalDatabase, AMissingFolderIsMadeWithAWarningAndAnUnmakeableOneRefuses) {
  TKDBMixedSessionManager& session = NewSession();
  // Two folder levels are missing, Deep and Pool within it, and the one open has to make both.
  AddDatabase(session, u"Pool", u"Deep/Pool");  // relative to the configuration folder
  ASSERT_FALSE(Exists(u"Deep"));
  TKDBLocalDatabaseManager* manager = Open(session, ltShared);
  EXPECT_EQ(manager->GetDatabasePath(), FFolder + u"Deep/Pool");
  EXPECT_TRUE(Exists(u"Deep/Pool/KDBDatabase.KDBCat"));
  EXPECT_TRUE(Exists(u"Deep/Pool/KDBDatabase.KDBLck"));
  std::vector<std::string> warnings = Warnings(session);
  EXPECT_TRUE(Contains(warnings, "Warning/33/0 Administrator The database path " + OnDisk(u"Deep/Pool") +
                                     " was not present on disk and was automatically created"))
      << ::testing::PrintToString(warnings);
  manager->Close(false);

  // With a plain file in the place of the parent folder, no folder can be made below it, whatever
  // rights the process has.
  std::ofstream(OnDisk(u"plain")) << "a file where a folder should be";
  AddDatabase(session, u"Blocked", FFolder + u"plain/Blocked");
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Open(session, ltShared, u"Blocked"); }, &message), 401);
  EXPECT_NE(ToUtf8(message).find("The path specified for the database Blocked does not exist"),
            std::string::npos)
      << ToUtf8(message);
  // A failed open leaves the manager closed, so nothing has to be undone before the session goes
  // on.
  EXPECT_FALSE(Manager(session, u"Blocked")->ReadOpened());
}

TEST_F(LocalDatabase, AFolderAnotherSessionMakesFirstIsNoError) {
  TKDBMixedSessionManager& session = NewSession();
  AddDatabase(session, u"Pool", FFolder + u"Pool");
  // The other session wins the race between the check and the mkdir.
  os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
    // Returning 0 lets an operation go ahead. Only the making of this one folder is caught, so the
    // other file work of the open runs as usual.
    if (Operation != os::opCreateDirectory || ToUtf8(Path) != OnDisk(u"Pool")) return 0;
    // The folder really exists by the time EEXIST is reported, just as if another session had been
    // quicker, and the open can go on to put its files there.
    std::filesystem::create_directory(OnDisk(u"Pool"));
    return EEXIST;
  });
  TKDBLocalDatabaseManager* manager = Open(session, ltShared);
  // Taken out right after the open, because the function uses this test's object and must not be
  // called once the test is over.
  os::SetFaultInjector(nullptr);
  EXPECT_TRUE(manager->ReadOpened());
  // The warning belongs to the session that made the folder, and this one did not.
  EXPECT_FALSE(Contains(Warnings(session), "The database path"));
}

TEST_F(LocalDatabase, ACatalogLeftHalfWrittenReopensFromItsCopyWithAWarning) {
  TKDBMixedSessionManager& session = NewSession();
  AddDatabase(session, u"Pool", FFolder + u"Pool");
  TKDBLocalDatabaseManager* manager = Open(session, ltShared);
  manager->ReadCatalogManager()->BeginUpdate();
  const int32_t id = manager->ReadCatalog()->GetNextID();  // a change worth a save
  // Saving the change leaves the version before it in the .Old file, which the rest of the test
  // builds on.
  manager->ReadCatalogManager()->EndUpdate();
  manager->Close(false);
  ASSERT_TRUE(Exists(u"Pool/KDBDatabase.KDBCat.Old"));
  // A writer killed while it rewrote the body: the header still announces the version the
  // copy holds, the body is gone.
  std::filesystem::copy_file(OnDisk(u"Pool/KDBDatabase.KDBCat.Old"), OnDisk(u"Pool/KDBDatabase.KDBCat"),
                             std::filesystem::copy_options::overwrite_existing);
  // Cuts the file to its header alone: the version can still be read, but there is no body to
  // load.
  std::filesystem::resize_file(OnDisk(u"Pool/KDBDatabase.KDBCat"), TKDBConfigObjectManager::HeaderSize);

  // A new session has no catalog in memory, so it has to read the damaged file.
  TKDBMixedSessionManager& other = NewSession();
  TKDBLocalDatabaseManager* reopened = Open(other, ltShared);
  // GetNextID returned the new last ID. If the last was 10 before, id is 11, the lost save held 11
  // and the copy holds 10, which is id - 1.
  EXPECT_EQ(reopened->ReadCatalog()->ReadLastID(), id - 1);  // the version before the change
  EXPECT_TRUE(Contains(Warnings(other), "was not completely written and was restored from its backup copy"));
}

TEST_F(LocalDatabase, DropDeletesTheEngineFilesAndOnlyAnEmptyFolder) {
  TKDBMixedSessionManager& session = NewSession();
  AddDatabase(session, u"Pool", FFolder + u"Pool");
  AddDatabase(session, u"Kept", FFolder + u"Kept");
  AddDatabase(session, u"Shared", FFolder + u"Shared");
  // One open and close for each database puts the catalog and lock files on disk, so that there is
  // something to drop.
  for (KStringView name : {u"Pool", u"Kept", u"Shared"}) Open(session, ltShared, name)->Close(false);
  std::ofstream(OnDisk(u"Shared/results.csv")) << "the club's own file";

  // The argument tells whether the files are kept: false deletes them and the emptied folder,
  // true, as for Kept below, leaves them in place.
  Manager(session)->Drop(false);
  EXPECT_FALSE(Exists(u"Pool"));

  Manager(session, u"Kept")->Drop(true);
  EXPECT_TRUE(Exists(u"Kept/KDBDatabase.KDBCat"));
  EXPECT_TRUE(Exists(u"Kept/KDBDatabase.KDBLck"));

  Manager(session, u"Shared")->Drop(false);
  EXPECT_FALSE(Exists(u"Shared/KDBDatabase.KDBCat"));
  EXPECT_FALSE(Exists(u"Shared/KDBDatabase.KDBLck"));
  // The folder is deleted only when nothing is left in it, so one foreign file keeps the folder
  // and brings a warning instead of an error.
  EXPECT_TRUE(Exists(u"Shared/results.csv"));
  EXPECT_TRUE(Contains(Warnings(session), "The database path " + OnDisk(u"Shared") +
                                              " still holds other files and was not deleted"));

  Manager(session)->Drop(false);  // a missing folder: nothing to do
}

TEST_F(LocalDatabase, DropRefusesWhileAnotherSessionHasTheDatabaseOpen) {
  TKDBMixedSessionManager& one = NewSession();
  TKDBMixedSessionManager& other = NewSession();
  AddDatabase(one, u"Pool", FFolder + u"Pool");
  Open(other, ltShared);
  EXPECT_EQ(ErrorCodeOf([&] { Manager(one)->Drop(false); }), 300);
  EXPECT_TRUE(Exists(u"Pool/KDBDatabase.KDBCat"));
  // The refused drop must close the lock file again, or this session would stay attached to a
  // database it never opened.
  EXPECT_FALSE(Manager(one)->ReadDatabaseLockManager()->ReadOpened());
  Manager(other)->Close(false);
  // Even the session's own exclusive open stands against a drop, and the refusal leaves that open
  // as it was. The database has to be closed first.
  Open(one, ltExclusive);  // its own open counts too
  EXPECT_EQ(ErrorCodeOf([&] { Manager(one)->Drop(false); }), 300);
  EXPECT_TRUE(Manager(one)->ReadOpened());
  Manager(one)->Close(false);
  Manager(one)->Drop(false);
  EXPECT_FALSE(Exists(u"Pool"));
}

TEST_F(LocalDatabase, RenameChangesTheNameAndNothingOnDisk) {
  TKDBMixedSessionManager& session = NewSession();
  AddDatabase(session, u"Pool", FFolder + u"Pool");
  Open(session, ltShared)->Close(false);
  TKDBLocalDatabaseManager* manager = Manager(session);
  // Only the name in the configuration changes. The files stay in the folder Pool, and the manager
  // ends up with its catalog and lock file closed.
  manager->Rename(u"Lane");
  EXPECT_EQ(manager->ReadDatabase()->ReadName(), u"Lane");
  EXPECT_TRUE(Exists(u"Pool/KDBDatabase.KDBCat"));
  EXPECT_FALSE(manager->ReadCatalogManager()->ReadOpened());
  EXPECT_FALSE(manager->ReadDatabaseLockManager()->ReadOpened());
}

TEST_F(LocalDatabase, CatalogReadingsCreateNothing) {
  TKDBMixedSessionManager& session = NewSession();
  AddDatabase(session, u"Pool", FFolder + u"Pool");
  TKDBLocalDatabaseManager* manager = Manager(session);
  // With no catalog to read, the version is a zero Currency and the character set 0, rather than
  // an error.
  EXPECT_EQ(manager->QueryCatalogVersion(), Currency());
  EXPECT_EQ(manager->QueryCatalogCharacterSet(), 0);
  EXPECT_FALSE(Exists(u"Pool"));

  // An empty folder is a case of its own: the reading gets past the missing folder and still must
  // not leave a lock or catalog file there.
  std::filesystem::create_directory(OnDisk(u"Pool"));
  EXPECT_EQ(manager->QueryCatalogVersion(), Currency());
  EXPECT_TRUE(std::filesystem::is_empty(OnDisk(u"Pool")));

  Open(session, ltShared);
  // The first open writes the catalog with the engine's version and the session's character set,
  // so these are the values to find from now on.
  const Currency version = Local->Engine.ReadCatalogVersion();
  const int32_t characterSet = session.ReadSettings().ReadCharacterSet();
  EXPECT_EQ(manager->QueryCatalogVersion(), version);
  EXPECT_EQ(manager->QueryCatalogCharacterSet(), characterSet);
  manager->Close(false);
  // The database is closed now, yet the same values come back, and the catalog manager is still
  // closed afterwards.
  EXPECT_EQ(manager->QueryCatalogVersion(), version);
  EXPECT_EQ(manager->QueryCatalogCharacterSet(), characterSet);
  EXPECT_FALSE(manager->ReadCatalogManager()->ReadOpened());
}

TEST_F(LocalDatabase, SchemaFileManagersAndPaths) {
  TKDBMixedSessionManager& session = NewSession();
  // The database is never opened here, so nothing is looked for or made under this path; only the
  // working out of paths and managers is tested.
  AddDatabase(session, u"Pool", u"/abs/Pool");
  TKDBLocalDatabaseManager* manager = Manager(session);
  EXPECT_EQ(manager->GetDatabasePath(), u"/abs/Pool");
  EXPECT_EQ(manager->FindSchemaFileManager(u""), manager->ReadFileManager());
  // Schema names are compared without regard to case.
  EXPECT_EQ(manager->FindSchemaFileManager(u"dEfAuLt"), manager->ReadFileManager());
  EXPECT_NE(manager->FindSchemaFileManager(u"INFORMATION"), nullptr);
  EXPECT_EQ(manager->FindSchemaFileManager(u"Other"), nullptr);
  // For an unknown schema the Find call returns null, while the Get call raises 100.
  EXPECT_EQ(ErrorCodeOf([&] { manager->GetSchemaFileManager(u"Other"); }), 100);
  EXPECT_FALSE(manager->ReadIsConfigurationDatabase());
  auto* configuration = dynamic_cast<TKDBLocalDatabaseManager*>(session.ReadConfigDatabaseManager());
  ASSERT_NE(configuration, nullptr);
  EXPECT_TRUE(configuration->ReadIsConfigurationDatabase());
  EXPECT_TRUE(configuration->ReadOpened());
}

TEST_F(LocalDatabase, DroppingADatabaseTakesItsFilesThenItsEntryAndAnOpenOneStays) {
  TKDBMixedSessionManager& one = NewSession();
  TKDBMixedSessionManager& other = NewSession();
  AddDatabase(one, u"Pool", FFolder + u"Pool");
  AddDatabase(one, u"Kept", FFolder + u"Kept");
  Open(one, ltShared, u"Kept")->Close(false);
  TKDBLocalDatabaseManager* held = Open(other, ltShared);

  // The other session's open stops the drop at the files. The entry goes only after them, so both
  // are still there and the drop can be tried again.
  EXPECT_EQ(ErrorCodeOf([&] { one.DropDatabase(u"Pool", false); }), 300);
  EXPECT_TRUE(Listed(one, u"Pool"));
  EXPECT_TRUE(Exists(u"Pool/KDBDatabase.KDBCat"));
  held->Close(false);

  one.DropDatabase(u"Pool", false);
  // With true the entry goes but the files stay, so the database is no longer listed while its
  // catalog is still on disk.
  one.DropDatabase(u"Kept", true);
  EXPECT_FALSE(Listed(other, u"Pool"));  // the other session reads the change
  EXPECT_FALSE(Listed(one, u"Kept"));
  EXPECT_FALSE(Exists(u"Pool"));
  EXPECT_TRUE(Exists(u"Kept/KDBDatabase.KDBCat"));
  // The entry is gone by now, so a second drop fails on the name and not on the files.
  EXPECT_EQ(ErrorCodeOf([&] { one.DropDatabase(u"Pool", false); }), 401);
  // The Configuration database is refused with a code of its own, 200, unlike a missing or an open
  // one.
  EXPECT_EQ(ErrorCodeOf([&] { one.DropDatabase(u"Configuration", false); }), 200);
}

TEST_F(LocalDatabase, RenamingADatabaseKeepsItsFolderAndNeedsAnAdministrator) {
  TKDBMixedSessionManager& one = NewSession();
  TKDBMixedSessionManager& other = NewSession();
  AddDatabase(one, u"Pool", FFolder + u"Pool");
  TKDBLocalDatabaseManager* held = Open(other, ltShared);
  // Unlike a drop, a rename goes through while another session has the database open, since no
  // file is touched.
  one.RenameDatabase(u"Pool", u"Lane");
  EXPECT_TRUE(Listed(other, u"Lane"));
  EXPECT_FALSE(Listed(other, u"Pool"));
  // The path does not follow the name: the holder still works in the folder Pool, and so does the
  // next open under the name Lane.
  EXPECT_EQ(held->GetDatabasePath(), FFolder + u"Pool");
  held->Close(false);
  EXPECT_NE(Open(other, ltShared, u"Lane"), nullptr);
  // A name already taken by another database is refused with 400, and the entry keeps the name
  // Lane.
  EXPECT_EQ(ErrorCodeOf([&] { one.RenameDatabase(u"Lane", u"Configuration"); }), 400);

  one.Logout();
  EXPECT_EQ(ErrorCodeOf([&] { one.RenameDatabase(u"Lane", u"Other"); }), 500);
}

TEST_F(LocalDatabase, StoreFilesCopyBetweenStoresAndAStoppedCopyLeavesNoTarget) {
  TKDBMixedSessionManager& session = NewSession();
  AddStore(session, u"Backups", u"Backups");
  AddStore(session, u"Archive", u"Archive");
  std::filesystem::create_directory(OnDisk(u"Backups"));
  std::string content(200000, 'x');
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the copy reads it.
  std::ofstream(OnDisk(u"Backups/meet.bin"), std::ios::binary) << content;

  // The target store is named in lower case and still found as Archive.
  session.CopyStoreFile(u"Backups", u"meet.bin", u"copy.bin", u"archive");
  std::ifstream copied(OnDisk(u"Archive/copy.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), content);

  session.CopyStoreFile(u"Backups", u"meet.bin", u"same.bin", u"");
  EXPECT_TRUE(Exists(u"Backups/same.bin"));

  session.WriteWantProgress(true);
  session.WriteProgressInterval(0);
  // With an interval of 0 the handler is asked early in the copy, and its first answer stops it.
  // The copy then returns without an error, and the half-made target must be gone.
  session.WriteOnProgress([](int32_t, bool& Continue) { Continue = false; });
  session.CopyStoreFile(u"Backups", u"meet.bin", u"stopped.bin", u"Archive");
  EXPECT_FALSE(Exists(u"Archive/stopped.bin"));

  // A missing source raises 600, unlike a stopped copy, and must not leave an empty target behind
  // either.
  EXPECT_EQ(ErrorCodeOf([&] { session.CopyStoreFile(u"Backups", u"none.bin", u"x.bin", u"Archive"); }), 600);
  EXPECT_FALSE(Exists(u"Archive/x.bin"));

  session.RenameStoreFile(u"Archive", u"copy.bin", u"moved.bin");
  EXPECT_TRUE(Exists(u"Archive/moved.bin"));
  session.DeleteStoreFile(u"Archive", u"moved.bin");
  EXPECT_FALSE(Exists(u"Archive/moved.bin"));
}

// The local engine's managers, but the Configuration database's records the tables marked for a
// refill (and marks them).
class MarkRecordingFactory : public TKDBLocalManagerFactory {
 public:
  // Behaves as the engine's own manager, except that it first notes the name of each table
  // reported as changed. The list belongs to the factory, which therefore has to outlive this
  // object's last call.
  class TConfigDatabase final : public TKDBLocalDatabaseManager {
   public:
    TConfigDatabase(TKDBDatabaseContainer* Database, TKDBFileManager* FileManager,
                    TKDBLocalSessionManager* Session, bool CreateSchemaInformation,
                    std::vector<std::string>* Marked)
        : TKDBLocalDatabaseManager(Database, FileManager, Session, CreateSchemaInformation),
          FMarked(Marked) {}
    void ConfigurationTableChanged(const KString& TableName) override {
      // Noted before the engine's own handling, so the name is on the list even if that raises.
      FMarked->push_back(ToUtf8(TableName));
      TKDBLocalDatabaseManager::ConfigurationTableChanged(TableName);
    }

   private:
    std::vector<std::string>* FMarked;
  };

  std::unique_ptr<TKDBSessionDatabaseManager> CreateDatabaseManager(TKDBLocalSessionManager& Session,
                                                                    TKDBDatabaseContainer& Database,
                                                                    TKDBFileManager* FileManager,
                                                                    bool CreateSchemaInformation) override {
    // Compares addresses, so only the session's own Configuration database gets the recording
    // manager; other databases are passed on to the engine's factory unchanged.
    if (&Database == Session.ReadConfig()->ReadConfigDatabase())
      return std::make_unique<TConfigDatabase>(&Database, FileManager, &Session, CreateSchemaInformation,
                                               &Marked);
    return LocalEngineManagers().CreateDatabaseManager(Session, Database, FileManager,
                                                       CreateSchemaInformation);
  }
  std::unique_ptr<TKDBStoreManager> CreateLocalStoreManager(TKDBLocalSessionManager& Session,
                                                            TKDBStore& Store,
                                                            TKDBFileManager* FileManager) override {
    return LocalEngineManagers().CreateLocalStoreManager(Session, Store, FileManager);
  }

  // Filled by the managers this factory made, through a pointer, so the factory must stay in place
  // while they are in use.
  std::vector<std::string> Marked;
};

TEST_F(LocalDatabase, SelectionsNameVisibleStoresAndMarkTheirTables) {
  MarkRecordingFactory factory;
  Sessions.push_back(Local->NewSession(Execution));
  TKDBMixedSessionManager& session = *Sessions.back();
  // Set before the session is opened, so that the manager of the Configuration database already
  // comes from this factory.
  session.WriteManagerFactory(&factory);
  OpenSession(session);
  LoginAsAdministrator(session);
  std::vector<std::string>& marked = factory.Marked;
  AddStore(session, u"Backups", u"Backups");
  session.SetBackupsStore(u"Backups");
  EXPECT_EQ(session.ReadBackupsStore(), u"Backups");
  EXPECT_EQ(ErrorCodeOf([&] { session.SetFilesStore(u"Missing"); }), 401);
  // The refused selection leaves the value as it was before.
  EXPECT_EQ(session.ReadFilesStore(), u"");
  session.SetBackupsStore(u"");
  EXPECT_EQ(session.ReadBackupsStore(), u"");
  EXPECT_EQ(ErrorCodeOf([&] { session.SetMigrator(u"Missing"); }), 401);
  // The two SetBackupsStore calls that succeeded give one mark each; the refused SetFilesStore and
  // SetMigrator give none.
  EXPECT_EQ(marked, (std::vector<std::string>{"Backups", "Backups"}));
  session.Close();  // its Configuration database records into this frame
}

}  // namespace
}  // namespace kdb::testing
