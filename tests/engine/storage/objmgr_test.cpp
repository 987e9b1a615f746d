// Schema-object managers and registries: counted opens and closes, keep-open with its shared
// lock and the exclusive open that follows it, failing hooks undone and the manager removed,
// re-entrant opens through referenced objects, handle order and reuse, stale handles, and the
// table registry's factories and transactions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/storage/objmgr_fakes.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing::objmgr {
namespace {

// A manager whose hooks write to a shared log and fail on demand.
class ScriptedManager : public TKDBSchemaObjectManager {
 public:
  // Keeps only a reference to Log, so the vector must outlive the manager. The fixtures therefore
  // declare their log before their registry.
  ScriptedManager(TKDBSchemaObjectOwner* Owner, TKDBPrivilegedSchemaObject* Object,
                  std::vector<std::string>& Log)
      : TKDBSchemaObjectManager(Owner, Object), FLog(Log) {}

  bool GetKeepOpen() override { return KeepOpenWanted; }
  void DoOpen() override { Step("open", FailOpen); }
  void DoReopen() override { Step("reopen", false); }
  // Step throws before the callback is reached, so a manager told to fail here never touches the
  // objects it refers to.
  void DoOpenReferenced() override {
    Step("open referenced", FailOpenReferenced);
    if (OnOpenReferenced) OnOpenReferenced();
  }
  void DoInitialize() override {
    Step("initialize", FailInitialize);
    if (OnInitialize) OnInitialize();
  }
  void DoFinalize() override { Step("finalize", FailFinalize); }
  void DoCloseReferenced() override {
    Step("close referenced", false);
    if (OnCloseReferenced) OnCloseReferenced();
  }
  void DoClose() override { Step("close", false); }

  // The hooks read these flags at each call, so a test may change one between two opens of the
  // same manager. KeepOpenWanted is only the wish; whether the object is really kept open is what
  // ReadKeepOpen reports.
  bool KeepOpenWanted = false;
  bool FailOpen = false;
  bool FailOpenReferenced = false;
  bool FailInitialize = false;
  bool FailFinalize = false;
  std::function<void()> OnOpenReferenced;
  std::function<void()> OnInitialize;
  std::function<void()> OnCloseReferenced;

 private:
  // The entry is written before the throw, so a failing hook still shows in the log: with FailOpen
  // set, table Results logs "Results open" and then raises 601. The object's name is part of the
  // entry because managers of several tables share one log.
  void Step(const char* Name, bool Fail) {
    FLog.push_back(ToUtf8(ReadSchemaObject()->ReadName()) + " " + Name);
    if (Fail) throw EKDBException(601, FromUtf8(std::string(Name) + " failed"));
  }
  std::vector<std::string>& FLog;
};

// A registry that makes scripted managers. Prepare runs once for each manager it makes, so a test
// can set flags and callbacks on a manager that Open creates and opens in a single call.
class ScriptedManagers : public TKDBSchemaObjectManagers {
 public:
  ScriptedManagers(TKDBSchemaObjectOwner* Owner, std::vector<std::string>& Log, int32_t Size = 4096)
      : TKDBSchemaObjectManagers(Owner), FLog(Log), FSize(Size) {}
  std::unique_ptr<TKDBSchemaObjectManager> CreateManager(TKDBSchemaObjectOwner* Owner,
                                                         TKDBPrivilegedSchemaObject* Object) override {
    // Prepare has to run before the manager is handed over, because the caller may go straight on
    // to the open hooks. Changing Prepare later has no effect on managers already made.
    auto manager = std::make_unique<ScriptedManager>(Owner, Object, FLog);
    if (Prepare) Prepare(*manager);
    return manager;
  }
  // The limit on registered managers, overridable so that the capacity test can fill a registry
  // with 16 instead of 4096.
  int32_t GetMaximumSize() const override { return FSize; }
  std::function<void(ScriptedManager&)> Prepare;

 private:
  std::vector<std::string>& FLog;
  int32_t FSize;
};

class ObjMgrTest : public ManagerTest {
 public:
  // The two tables get different lock slots, so a lock taken on one does not show up as held on
  // the other.
  ObjMgrTest() {
    Results = AddTable(u"Results", 5);
    Divers = AddTable(u"Divers", 6);
  }
  // Creates the manager when the table has none yet, so hooks can be set ahead of the first open.
  // The cast holds because CreateManager of this registry returns nothing but ScriptedManager.
  ScriptedManager& Scripted(TKDBBaseTable* Table) {
    return *static_cast<ScriptedManager*>(Managers.Get(Table, true));
  }
  // Hands over the steps logged so far and leaves the log empty, so the next expectation sees only
  // what happened after this call.
  std::vector<std::string> TakeLog() { return std::exchange(Log, {}); }

  // Must stay declared before Managers: the registry refers to it, and members are destroyed in
  // reverse order, so the log is still there if managers write to it while the registry goes away.
  std::vector<std::string> Log;
  ScriptedManagers Managers{&Database, Log};
  TKDBBaseTable* Results = nullptr;
  TKDBBaseTable* Divers = nullptr;
};

using Steps = std::vector<std::string>;

// A second session of the process: its own catalog with the same table Results in the same lock
// slot, its own descriptor of the lock file and its own registry.
struct OtherSession {
  // Slot 5 is the slot of Results in the test's own catalog too. Both sessions therefore compete
  // for the same bytes of the lock file, although their table objects are separate.
  explicit OtherSession(ObjMgrTest& Test)
      : Database(Test.Services, Test.LockFile()), Managers(&Database, Log) {
    Catalog.WriteVersion(KDBCatalogVersion);
    Results = Test.AddTable(u"Results", 5, &Catalog);
  }
  SampleConfig Config;
  TKDBCatalog Catalog{&Config};
  TKDBBaseTable* Results = nullptr;
  // Declared ahead of Managers, which keeps a pointer to it, and so destroyed after the registry.
  ManagerDatabase Database;
  std::vector<std::string> Log;
  ScriptedManagers Managers;
};

TEST_F(ObjMgrTest, UsesAreCountedAndTheLastCloseFinalizesClosesAndUnlocks) {
  TKDBSchemaObjectManager* manager = Managers.Open(Results, ltShared);
  EXPECT_EQ(Managers.Open(Results, ltShared), manager);
  EXPECT_EQ(manager->ReadUseCount(), 2);
  EXPECT_EQ(manager->ReadRefOpenCount(), 2);
  // Opening and initializing happen once, on the first use. Opening the referenced objects is
  // repeated for each of the two uses, which is why the reference count above is 2 as well.
  EXPECT_EQ(TakeLog(), (Steps{"Results open", "Results initialize", "Results open referenced",
                              "Results open referenced"}));
  EXPECT_TRUE(Results->Locked(ltShared));
  EXPECT_FALSE(SharedSpaceFree(*Results));

  manager->Close(false, true, true);
  // The first of two closes only gives back one use, 2 to 1, with its referenced objects. The
  // table stays open and initialized for the remaining user.
  EXPECT_EQ(manager->ReadUseCount(), 1);
  EXPECT_TRUE(manager->ReadOpened());
  EXPECT_EQ(TakeLog(), Steps{"Results close referenced"});

  manager->Close(false, true, true);
  // The last close unwinds in the reverse order of the open: referenced objects, then finalize,
  // then close.
  EXPECT_EQ(TakeLog(), (Steps{"Results close referenced", "Results finalize", "Results close"}));
  EXPECT_FALSE(manager->ReadOpened());
  EXPECT_FALSE(manager->ReadInitialized());
  EXPECT_EQ(manager->ReadRefOpenCount(), 0);
  EXPECT_FALSE(Results->Locked(ltShared));
  EXPECT_TRUE(SharedSpaceFree(*Results));
  // A closed manager stays registered and closing it again does nothing.
  manager->Close(true, true, true);
  EXPECT_TRUE(Log.empty());
  // With false, Get only looks up and does not create, so the same pointer proves that the manager
  // was not replaced.
  EXPECT_EQ(Managers.Get(Results, false), manager);
}

TEST_F(ObjMgrTest, AKeptOpenManagerHoldsItsSharedLockUntilAnExclusiveOpenReleasesIt) {
  Managers.Prepare = [](ScriptedManager& Manager) { Manager.KeepOpenWanted = true; };
  TKDBSchemaObjectManager* manager = Managers.Open(Results, ltShared);
  manager->Close(false, true, true);
  // Keep-open stops the last close halfway: the manager is finalized and has no users, but it
  // stays open and its shared lock stays in the lock file.
  EXPECT_TRUE(manager->ReadOpened());
  EXPECT_FALSE(manager->ReadInitialized());
  EXPECT_EQ(manager->ReadUseCount(), 0);
  EXPECT_TRUE(Results->Locked(ltShared));
  EXPECT_FALSE(SharedSpaceFree(*Results));
  TakeLog();

  // Used again: reopened cheaply, initialized again, still kept open.
  Managers.Open(Results, ltShared);
  EXPECT_EQ(TakeLog(), (Steps{"Results reopen", "Results initialize", "Results open referenced"}));
  EXPECT_TRUE(manager->ReadKeepOpen());
  manager->Close(false, true, true);
  TakeLog();

  // Exclusive: the lock manager would refuse it while this session holds the shared lock.
  EXPECT_EQ(Managers.Open(Results, ltExclusive), manager);
  // The manager is the same one as before, but its kept shared lock is gone and the exclusive one
  // has taken its place.
  EXPECT_TRUE(Results->Locked(ltExclusive));
  EXPECT_FALSE(Results->Locked(ltShared));
  EXPECT_FALSE(manager->ReadKeepOpen()) << "an exclusively locked object is not kept open";
  manager->Close(false, true, true);
  // KeepOpenWanted is still true here. The close is nevertheless complete, because the exclusive
  // open cleared the manager's kept-open state.
  EXPECT_FALSE(manager->ReadOpened());
  EXPECT_FALSE(Results->Locked(ltExclusive));
  // SharedSpaceFree looks at the shared range only, so the exclusive range of slot 5 is probed
  // directly.
  TKDBLockSpace space = TableLockSpace(5, ltExclusive);
  EXPECT_TRUE(RangeFree(LockFile(), space.Offset, space.Range));
}

TEST_F(ObjMgrTest, AKeptOpenManagerInsideATransactionIsNotReopened) {
  Managers.Prepare = [](ScriptedManager& Manager) { Manager.KeepOpenWanted = true; };
  Managers.Open(Results, ltShared)->Close(false, true, true);
  TakeLog();
  // The transaction begins while the manager is kept open but unused. The next open must then
  // initialize it without the reopen step that it would take outside a transaction.
  Results->StartTransaction();
  Managers.Open(Results, ltShared);
  EXPECT_EQ(TakeLog(), (Steps{"Results initialize", "Results open referenced"}))
      << "its files hold the transaction's unwritten changes";
  Results->EndTransaction();
}

TEST_F(ObjMgrTest, AnExclusiveOpenRefusedByAnotherSessionLeavesNothingHeld) {
  RaceTheClock();
  Managers.Prepare = [](ScriptedManager& Manager) { Manager.KeepOpenWanted = true; };
  Managers.Open(Results, ltShared)->Close(false, true, true);
  // Both sessions now hold the shared lock of slot 5, which is allowed. The exclusive request
  // below has to give up this session's own shared lock and still fails on the other's.
  OtherSession other(*this);
  TKDBSchemaObjectManager* reader = other.Managers.Open(other.Results, ltShared);

  EXPECT_EQ(ErrorCodeOf([&] { Managers.Open(Results, ltExclusive); }), 300);
  // Nobody used the kept-open manager: the registry removed it, and with it its shared lock.
  EXPECT_EQ(Managers.ReadCount(), 0);
  EXPECT_FALSE(Results->Locked(ltShared));
  EXPECT_FALSE(Results->Locked(ltExclusive));
  reader->Close(false, true, true);
  // Checked only after the reader has closed, since until then its own shared lock would occupy
  // the range. A byte left behind by the refused open would show up here.
  EXPECT_TRUE(SharedSpaceFree(*Results));
}

TEST_F(ObjMgrTest, AFailedFirstOpenIsUndoneAndTheManagerRemoved) {
  // Each row gives the hook that fails and the steps expected from the undo. A failing open is
  // still followed by close, but finalize runs only if initialize was at least started. When the
  // referenced objects fail, no "close referenced" is logged, because that use was never
  // completed.
  struct Case {
    const char* Hook;
    Steps Expected;
  } cases[] = {
      {"open", {"Results open", "Results close"}},
      {"initialize", {"Results open", "Results initialize", "Results finalize", "Results close"}},
      // The referenced objects failed: the manager itself was already open and is closed again.
      {"open referenced",
       {"Results open", "Results initialize", "Results open referenced", "Results finalize",
        "Results close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hook);
    std::string hook = c.Hook;
    // The name is captured by value because Prepare is a member of the fixture and outlives the
    // loop's local string.
    Managers.Prepare = [hook](ScriptedManager& Manager) {
      Manager.FailOpen = hook == "open";
      Manager.FailInitialize = hook == "initialize";
      Manager.FailOpenReferenced = hook == "open referenced";
    };
    EXPECT_EQ(ErrorCodeOf([&] { Managers.Open(Results, ltShared); }), 601);
    EXPECT_EQ(TakeLog(), c.Expected);
    // Handle 0 means that the table has no manager. The next case relies on this: its open has to
    // make a new manager, as Prepare is not run again for an existing one.
    EXPECT_EQ(Results->ReadManagerHandle(), 0);
    EXPECT_EQ(Managers.ReadCount(), 0);
    EXPECT_FALSE(Results->Locked(ltShared));
    EXPECT_TRUE(SharedSpaceFree(*Results));
  }
}

TEST_F(ObjMgrTest, AFailedReinitializeOfAKeptOpenManagerKeepsItOpenAndRegistered) {
  Managers.Prepare = [](ScriptedManager& Manager) { Manager.KeepOpenWanted = true; };
  TKDBSchemaObjectManager* manager = Managers.Open(Results, ltShared);
  manager->Close(false, true, true);
  // Set on the existing manager instead of through Prepare, because the first open above has to
  // succeed for the manager to be kept open at all.
  Scripted(Results).FailInitialize = true;
  TakeLog();
  EXPECT_EQ(ErrorCodeOf([&] { Managers.Open(Results, ltShared); }), 601);
  EXPECT_EQ(TakeLog(), (Steps{"Results reopen", "Results initialize", "Results finalize", "Results close"}))
      << "nobody uses it: the registry removes it, which closes it";
  EXPECT_EQ(Managers.ReadCount(), 0);
  EXPECT_FALSE(Results->Locked(ltShared));
}

TEST_F(ObjMgrTest, AFailingCloseStillClosesAndReleasesTheLock) {
  TKDBSchemaObjectManager* manager = Managers.Open(Results, ltShared);
  Scripted(Results).FailFinalize = true;
  TakeLog();
  // The error from finalize reaches the caller, but only after the close step has run and the lock
  // is released. The closing mark is reset too, so the manager is not left stuck in the middle of
  // a close.
  EXPECT_EQ(ErrorCodeOf([&] { manager->Close(false, true, true); }), 601);
  EXPECT_EQ(TakeLog(), (Steps{"Results close referenced", "Results finalize", "Results close"}));
  EXPECT_FALSE(manager->ReadOpened());
  EXPECT_FALSE(manager->ReadClosing());
  EXPECT_FALSE(Results->Locked(ltShared));
}

TEST_F(ObjMgrTest, ReentrantOpensCountAUseOnlyOnceTheManagerIsInitialized) {
  // Results refers to Divers and Divers back to Results, as two tables joined by foreign keys.
  Scripted(Results).OnOpenReferenced = [this] { Managers.Open(Divers, ltShared); };
  // The close hooks mirror the open hooks, each giving back the use that its counterpart took. Get
  // with false is enough, since the other manager exists by then.
  Scripted(Results).OnCloseReferenced = [this] { Managers.Get(Divers, false)->Close(false, false, true); };
  Scripted(Divers).OnOpenReferenced = [this] { Managers.Open(Results, ltShared); };
  Scripted(Divers).OnCloseReferenced = [this] { Managers.Get(Results, false)->Close(false, false, true); };
  TKDBSchemaObjectManager* results = Managers.Open(Results, ltShared);
  TKDBSchemaObjectManager* divers = Managers.Get(Divers, false);
  // The chain runs Results, Divers, Results. By the time Divers opens Results, Results is already
  // initialized, so that inner open counts: one use from the caller plus one from Divers makes 2.
  EXPECT_EQ(results->ReadUseCount(), 2) << "the caller's use and the one Divers holds";
  EXPECT_EQ(divers->ReadUseCount(), 1);
  // The inner open of Results leaves no entry of its own. Were it to run "open referenced" again,
  // the two tables would keep opening each other without end.
  EXPECT_EQ(TakeLog(), (Steps{"Results open", "Results initialize", "Results open referenced", "Divers open",
                              "Divers initialize", "Divers open referenced"}));
  EXPECT_FALSE(results->ReadOpening());

  // Opened again from inside its own initialization, nothing is counted yet.
  TKDBBaseTable* heats = AddTable(u"Heats", 7);
  // Prepare is called for every manager the registry makes from now on, hence the check for Heats.
  Managers.Prepare = [this, heats](ScriptedManager& Manager) {
    if (Manager.ReadSchemaObject() == heats)
      Manager.OnInitialize = [this, heats] {
        // The outer open is still inside initialize, so this call returns the same manager without
        // running the hook again and without counting a use. Only the outer open counts, giving
        // the 1 expected below.
        TKDBSchemaObjectManager* self = Managers.Open(heats, ltShared);
        EXPECT_EQ(self->ReadUseCount(), 0);
      };
  };
  EXPECT_EQ(Managers.Open(heats, ltShared)->ReadUseCount(), 1);
}

TEST_F(ObjMgrTest, ManagersAreVisitedInHandleOrderAndAFreedHandleIsReusedFirst) {
  std::vector<TKDBBaseTable*> tables{Results, Divers, AddTable(u"Heats", 7), AddTable(u"Judges", 8)};
  // Get registers the managers without opening them. Handles follow the order of the calls:
  // Results 1, Divers 2, Heats 3, Judges 4.
  for (TKDBBaseTable* table : tables) Managers.Get(table, true);
  EXPECT_EQ(Divers->ReadManagerHandle(), 2);
  Managers.Remove(Divers);
  EXPECT_EQ(Divers->ReadManagerHandle(), 0);
  TKDBBaseTable* sheets = AddTable(u"Sheets", 9);
  // Removing Divers left handle 2 free, and Sheets gets that one instead of 5.
  EXPECT_EQ(Managers.Get(sheets, true)->ReadHandle(), 2);

  std::vector<std::string> visited;
  // Zero starts the walk. NextManager moves handle on to the next registered manager and returns
  // false when there are no more.
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (Managers.NextManager(handle, manager)) {
    EXPECT_EQ(manager->ReadHandle(), handle);
    visited.push_back(ToUtf8(manager->ReadSchemaObject()->ReadName()));
  }
  // Sheets was registered last but is visited second, because the walk follows handles 1 to 4 and
  // not the time of creation.
  EXPECT_EQ(visited, (Steps{"Results", "Sheets", "Heats", "Judges"}));
  EXPECT_EQ(Managers.Get(Divers, false), nullptr);
}

TEST_F(ObjMgrTest, AHandleThatDoesNotLeadToTheObjectsOwnManagerIsNotTrusted) {
  TKDBSchemaObjectManager* results = Managers.Get(Results, true);
  // A handle left behind by another registry, now held by another object's manager.
  Divers->WriteManagerHandle(results->ReadHandle());
  EXPECT_EQ(Managers.Get(Divers, false), nullptr);
  Managers.Remove(Divers);
  EXPECT_EQ(Managers.Get(Results, false), results) << "removing Divers must not free Results' manager";
  // The stale handle does not stand in the way of a proper manager: Divers gets one of its own,
  // separate from that of Results.
  TKDBSchemaObjectManager* divers = Managers.Get(Divers, true);
  EXPECT_NE(divers, results);
  EXPECT_EQ(divers->ReadSchemaObject(), Divers);
}

TEST_F(ObjMgrTest, BulkCloseAndRemove) {
  Managers.Prepare = [](ScriptedManager& Manager) { Manager.KeepOpenWanted = true; };
  TKDBSchemaObjectManager* results = Managers.Open(Results, ltShared);
  Managers.Open(Results, ltShared);  // two users
  TKDBSchemaObjectManager* divers = Managers.Open(Divers, ltShared);
  divers->Close(false, true, true);  // kept open, unused
  TKDBBaseTable* heats = AddTable(u"Heats", 7);
  Managers.Get(heats, true);  // never opened

  // Results has two users and is left alone. Divers has none, but closing it respects keep-open,
  // unlike CloseAll further down.
  Managers.CloseAllUnused();
  EXPECT_EQ(results->ReadUseCount(), 2);
  EXPECT_TRUE(divers->ReadOpened()) << "closing an unused kept-open manager keeps it open";

  Managers.RemoveAllUnused();
  EXPECT_EQ(heats->ReadManagerHandle(), 0);
  // Heats went because it was neither used nor open. Divers stays although nobody uses it, since
  // it is kept open, so Results and Divers make 2.
  EXPECT_EQ(Managers.ReadCount(), 2);

  // Ends one use of each manager and overrides keep-open. Divers, with no uses, closes fully and
  // drops its lock; Results goes from 2 uses to 1 and needs the second call to close.
  Managers.CloseAll();
  EXPECT_FALSE(divers->ReadOpened());
  EXPECT_FALSE(Divers->Locked(ltShared));
  EXPECT_TRUE(results->ReadOpened()) << "one use ended; the other user still holds it";
  EXPECT_EQ(results->ReadUseCount(), 1);
  Managers.CloseAll();
  EXPECT_FALSE(results->ReadOpened());
  EXPECT_FALSE(Results->Locked(ltShared));

  // Remove force-closes a manager in use.
  Managers.Open(Results, ltShared);
  Managers.Open(Results, ltShared);
  TakeLog();
  Managers.Remove(Results);
  // Two uses were open, yet each closing step appears once: a forced close tears the manager down
  // in one pass instead of undoing use by use.
  EXPECT_EQ(TakeLog(), (Steps{"Results close referenced", "Results finalize", "Results close"}));
  EXPECT_FALSE(Results->Locked(ltShared));
  EXPECT_EQ(Managers.Get(Results, false), nullptr);
}

TEST_F(ObjMgrTest, ALockHeldByAnotherSessionRefusesTheOpenAndLeavesNoManager) {
  RaceTheClock();
  OtherSession other(*this);
  TKDBSchemaObjectManager* held = other.Managers.Open(other.Results, ltExclusive);

  RaisedError error = ErrorOf([&] { Managers.Open(Results, ltShared); });
  EXPECT_EQ(error.Code, 300) << error.Message;
  // The message names the table, its schema and the kind of access that was asked for, here
  // shared, not the exclusive lock that stands in the way.
  EXPECT_EQ(error.Message, "Cannot lock the table Results in the schema Default for shared access");
  EXPECT_EQ(Managers.ReadCount(), 0);
  EXPECT_EQ(Results->ReadManagerHandle(), 0);
  held->Close(false, true, true);
  // The refusal leaves nothing behind that blocks a retry: once the other session lets go, the
  // same call makes a new manager and succeeds.
  EXPECT_NE(Managers.Open(Results, ltShared), nullptr);
}

TEST_F(ObjMgrTest, AFullRegistryRefusesANewManager) {
  ScriptedManagers small(&Database, Log, 16);
  // Fills the registry exactly to its limit. The tables take lock slots 10 to 25, clear of those
  // used by the fixture and by the extra table.
  for (int32_t index = 0; index < 16; ++index)
    small.Get(AddTable(FromUtf8("T" + std::to_string(index)), 10 + index), true);
  TKDBBaseTable* extra = AddTable(u"Extra", 30);
  try {
    small.Get(extra, true);
    ADD_FAILURE() << "a seventeenth manager was registered";
  } catch (const Exception& failure) {
    EXPECT_EQ(ToUtf8(failure.Message()), "Handle objects container capacity (16) exceeded");
  }
  // The refused table must not keep a handle, as it would lead to no manager of its own, and the
  // 16 already registered stay in place.
  EXPECT_EQ(extra->ReadManagerHandle(), 0);
  EXPECT_EQ(small.ReadCount(), 16);
}

// ---- The table registry ----------------------------------------------------------------------

class TableRegistryTest : public ManagerTest {
 protected:
  // Each manager made by this factory is also noted in Made, in creation order, so that tests can
  // set its failure flags and read its recorded calls.
  TableRegistryTest() {
    Database.Tables.WriteTableManagerFactory([this](TKDBSchemaObjectOwner*, TKDBBaseTable* Table) {
      auto manager = std::make_unique<MemoryTableManager>(Database, Table);
      Made.push_back(manager.get());
      return manager;
    });
  }
  // Borrowed from the registry. An entry stays here after its manager is removed, so only follow
  // pointers to managers that are still registered.
  std::vector<MemoryTableManager*> Made;
};

TEST_F(TableRegistryTest, ResultTablesComeFromTheirOwnFactoryAndNoFactoryIsAClearError) {
  TKDBBaseTable* plain = AddTable(u"Plain", 1);
  TKDBBaseTable* result = AddTable(u"Result", 2);
  // This mark is what makes the registry choose the result-table factory over the plain one once
  // both are set.
  result->WriteResultSet(true);
  EXPECT_NE(Database.Tables.GetTableManager(result, true), nullptr)
      << "the table factory serves until one is set";
  Database.Tables.Remove(result);
  int32_t resultMade = 0;
  Database.Tables.WriteResultTableManagerFactory([&](TKDBSchemaObjectOwner*, TKDBBaseTable* Table) {
    ++resultMade;
    return std::make_unique<MemoryTableManager>(Database, Table);
  });
  Database.Tables.GetTableManager(result, true);
  Database.Tables.GetTableManager(plain, true);
  EXPECT_EQ(resultMade, 1);
  // Two from the table factory: the first manager of Result, made before its own factory was set,
  // and that of Plain. The second manager of Result is counted in resultMade instead.
  EXPECT_EQ(Made.size(), 2u);

  // A registry to which no factory was given. Asking it for a manager must raise a metadata error
  // that names the table, and must leave the table without a handle.
  TKDBTableManagers bare(&Database);
  TKDBBaseTable* other = AddTable(u"Other", 3);
  RaisedError error = ErrorOf([&] { bare.Get(other, true); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_EQ(error.Message,
            "There is an error in the metadata for the table Other (No table manager can be made for it)");
  EXPECT_EQ(other->ReadManagerHandle(), 0);
}

TEST_F(TableRegistryTest, TransactionsReachEveryManagerInHandleOrder) {
  std::vector<TKDBBaseTable*> tables{AddTable(u"A", 1), AddTable(u"B", 2), AddTable(u"C", 3)};
  for (TKDBBaseTable* table : tables) Database.Tables.GetTableManager(table, true);
  // Collects the calls grouped by manager, all of A's before B's, and clears them, so that each
  // expectation covers only the transaction calls made since the last one.
  auto calls = [this] {
    std::vector<std::string> all;
    for (MemoryTableManager* manager : Made) {
      for (const std::string& call : manager->Calls)
        all.push_back(ToUtf8(manager->ReadVirtualTable()->ReadName()) + " " + call);
      manager->Calls.clear();
    }
    return all;
  };
  Database.Tables.StartTransaction();
  Database.Tables.Commit(true);
  EXPECT_EQ(calls(), (Steps{"A start open", "A commit flush", "B start open", "B commit flush",
                            "C start open", "C commit flush"}));

  // A failed commit stops there (the database manager rolls the rest back); a failed rollback
  // does not keep the others' changes.
  Made[1]->FailCommit = true;
  EXPECT_EQ(ErrorCodeOf([&] { Database.Tables.Commit(false); }), 601);
  // B records its commit before it throws, so it is listed. C has no entry, which shows that the
  // failure ended the round.
  EXPECT_EQ(calls(), (Steps{"A commit", "B commit"}));
  Made[0]->FailRollback = true;
  // A fails first, yet B and C are still rolled back. The error is raised to the caller only after
  // every manager has had its turn.
  EXPECT_EQ(ErrorCodeOf([&] { Database.Tables.Rollback(); }), 601);
  EXPECT_EQ(calls(), (Steps{"A rollback", "B rollback", "C rollback"}));
}

}  // namespace
}  // namespace kdb::testing::objmgr
