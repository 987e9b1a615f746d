// The local session on real files: its life (refused opens, refused settings, the files of a
// first open, open-close-open, an isolated memory configuration), failures at every open step
// leaving nothing held, the login cases, the status texts, the log it writes, the evaluator
// context stacks and the services a table manager calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_types.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_execution.h"
#include "engine/local/kdblocal_services.h"
#include "engine/sql/kdbexpr_token.h"
#include "platform/os/ossystem.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// Gives each test one engine on its own folder and as many sessions on it as it asks for. Tests
// hold plain references and may leave sessions open: TearDown frees what is left. Since all
// sessions of a test share the engine, a second one can stand for a rival user without a second
// process.
class LocalSession : public LockFolderTest {
 protected:
  void SetUp() override { RaceTheClock(); }
  // The order matters: sessions go first because they work on the engine, then the engine, and
  // last the base's own cleanup. Left to the destructors, sessions and engine would still be alive
  // while the base cleans up, as members are destroyed after TearDown.
  void TearDown() override {
    Sessions.clear();
    Local.reset();
    LockFolderTest::TearDown();
  }
  // Built on first use and kept, so every later call in the same test gets the same engine.
  LocalEngine& Engine() {
    if (!Local) Local = std::make_unique<LocalEngine>(FFolder);
    return *Local;
  }
  // The reference stays good until TearDown even when more sessions follow: a growing vector moves
  // the unique_ptrs, not the sessions they point to.
  TKDBMixedSessionManager& NewSession() {
    Sessions.push_back(Engine().NewSession());
    return *Sessions.back();
  }
  // Opens but does not log in, so tests of refused logins and refused privileges can start from
  // here.
  TKDBMixedSessionManager& OpenedSession(const KString& Name = u"Main") {
    TKDBMixedSessionManager& session = NewSession();
    OpenSession(session, Name);
    return session;
  }
  // Looks on the disk, not in the engine's memory files. The folder and the name are joined
  // without a separator, so FFolder has to end with one.
  bool FileThere(KStringView Name) const { return std::filesystem::exists(ToUtf8(FFolder + KString(Name))); }
  // The session slot byte s - 1 of the configuration lock file is free.
  bool SlotFree(int32_t Slot) { return RangeFree(Path(u"KDBConfig.KDBLck"), Slot - 1, 1); }

  std::unique_ptr<LocalEngine> Local;
  std::vector<std::unique_ptr<TKDBMixedSessionManager>> Sessions;  // freed before the engine
};

// ---- Life ------------------------------------------------------------------------------------

TEST_F(LocalSession, AnEmptyConfigurationPathIsRefusedBeforeAnythingIsCreated) {
  TKDBMixedSessionManager& session = NewSession();
  // Two blanks rather than an empty string: the refusal has to treat a path of blanks as empty
  // too. The folder check at the end shows that it comes before a lock, configuration or log file
  // is made.
  session.ReadSettings().WriteConfigPath(u"  ");
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { OpenSession(session); }, &message), 409);
  EXPECT_EQ(message, u"The configuration path is empty");
  EXPECT_FALSE(session.ReadOpened());
  EXPECT_FALSE(session.ReadInitialized());
  EXPECT_TRUE(std::filesystem::is_empty(ToUtf8(FFolder)));
}

TEST(LocalProcess, IsNamedByTheComputerAndTheProcessID) {
  KString name = LocalProcessName();
  // The last colon is the separator, so a colon inside the computer name would not split the text
  // in the wrong place.
  size_t colon = name.rfind(u':');
  ASSERT_NE(colon, KString::npos);
  // The computer name is cut to 15 characters. A name of 20 characters puts the colon at index 15,
  // one of 6 puts it at index 6; the process ID after it is not cut.
  EXPECT_LE(colon, 15u);
  EXPECT_EQ(name.substr(0, colon), os::ComputerName().substr(0, 15));
  EXPECT_EQ(name.substr(colon + 1), IntToKStr(os::ProcessID()));
}

TEST_F(LocalSession, SettingsChangeOnlyThisSessionAndOnlyWhileItIsClosed) {
  TKDBMixedSessionManager& session = NewSession();
  // Written to the session while it is closed. The engine's own settings must still say KDBConfig
  // afterwards, and the file this session creates must be Pool.KDBCfg.
  session.ReadSettings().WriteConfigName(u"Pool");
  EXPECT_EQ(Engine().Engine.ReadSettings().ReadConfigName(), u"KDBConfig");
  OpenSession(session);
  KString message;
  // Once the session is open the same write is refused with 408, and the old value has to survive
  // the refusal: the name must keep matching the files that are already open.
  EXPECT_EQ(ErrorCodeOf([&] { session.ReadSettings().WriteConfigName(u"Other"); }, &message), 408);
  EXPECT_EQ(message, u"The Kelvra engine cannot be open when performing this operation (MODIFY ENGINE)");
  EXPECT_EQ(session.ReadSettings().ReadConfigName(), u"Pool");
  EXPECT_TRUE(FileThere(u"Pool.KDBCfg"));
}

TEST_F(LocalSession, AFirstOpenCreatesTheConfigurationFilesWithItsUsersAndRoles) {
  TKDBMixedSessionManager& session = OpenedSession();
  EXPECT_TRUE(FileThere(u"KDBConfig.KDBLck"));
  EXPECT_TRUE(FileThere(u"KDBConfig.KDBCfg"));
  EXPECT_TRUE(FileThere(u"KDBConfig.KDBLog"));
  TKDBConfig& config = *session.ReadConfig();
  EXPECT_NE(config.ReadUsers()->FindByName(u"System", false), nullptr);
  EXPECT_NE(config.ReadUsers()->FindByName(u"Administrator", false), nullptr);
  EXPECT_NE(config.ReadRoles()->FindByName(u"Administrators", false), nullptr);
  EXPECT_NE(config.ReadRoles()->FindByName(u"Public", false), nullptr);
  // The lists filled at every open, never stored.
  ASSERT_EQ(config.ReadDataTypes()->ReadCount(), 34);
  // Index 33 is the last of the 34 entries. The count above is an ASSERT so that a shorter list
  // ends the test there instead of being read past its end.
  EXPECT_EQ(config.ReadDataTypes()->GetDataType(33)->ReadName(), u"Interval MSecond");
  EXPECT_EQ(config.ReadDataTypes()->GetDataType(33)->ReadSubType(), 8);
  EXPECT_EQ(config.ReadCollations()->GetCollation(0)->ReadName(), u"UNI");
  LoginAsAdministrator(session);
  EXPECT_TRUE(session.ReadLoggedIn());
  EXPECT_EQ(session.ReadCurrentUserName(), u"Administrator");
}

TEST_F(LocalSession, OpensClosesAndOpensAgainWithNewObjects) {
  TKDBMixedSessionManager& session = OpenedSession();
  // A second Open of an open session is accepted and changes nothing, as is the second Close
  // further down. Callers need not ask for the state first.
  OpenSession(session);  // already open: nothing
  LoginAsAdministrator(session);
  session.Close();
  EXPECT_FALSE(session.ReadOpened());
  // The configuration is gone after Close, so pointers into it taken earlier must not be kept;
  // after the next Open they have to be fetched again.
  EXPECT_EQ(session.ReadConfig(), nullptr);
  EXPECT_FALSE(session.ReadLoggedIn());
  // The lock on the session slot has to go with Close and come back with the second Open. Slot 1
  // is expected both times because no other session is open on this folder.
  EXPECT_TRUE(SlotFree(1));
  session.Close();  // already closed: nothing
  OpenSession(session);
  LoginAsAdministrator(session);
  EXPECT_TRUE(session.ReadLoggedIn());
  EXPECT_FALSE(SlotFree(1));
}

TEST_F(LocalSession, AnIsolatedMemoryConfigurationDeletesItsFilesAtClose) {
  TKDBMixedSessionManager& session = NewSession();
  session.ReadSettings().WriteConfigMemory(true);
  session.ReadSettings().WriteConfigMemorySessionIsolation(true);
  OpenSession(session, u"Memo");
  // Copied while the session is open, as the same name is needed after Close to see that the file
  // has gone.
  KString configName = session.ReadConfigManager()->ReadFullFileName();
  // Process name, session handle and session name all become part of the path. That is what
  // isolates the configuration: two sessions of one process differ in the handle at least.
  EXPECT_EQ(configName, AddTrailingBackslash(session.ReadProcessName()) +
                            AddTrailingBackslash(IntToKStr(session.ReadHandle())) + u"Memo/KDBConfig.KDBCfg");
  // The files live in the engine's memory file manager, which outlasts the session. They would
  // stay there after Close if the session did not delete them, so both checks ask the manager and
  // not the session.
  TKDBFileManager& memory = Engine().Engine.ReadMemoryFileManager();
  EXPECT_TRUE(memory.FileExists(configName, {}));
  LoginAsAdministrator(session);
  session.Close();
  EXPECT_FALSE(memory.FileExists(configName, {}));
  EXPECT_TRUE(std::filesystem::is_empty(ToUtf8(FFolder)));
}

TEST_F(LocalSession, AnAnsiConfigurationListsTheAnsiBinaryCollationAndEachShortNameOnce) {
  TKDBMixedSessionManager& session = NewSession();
  // Has to come before the open: settings of an open session are refused, and the collation list
  // is filled during the open.
  session.ReadSettings().WriteCharacterSet(0);
  OpenSession(session);
  TKDBCollations& collations = *session.ReadConfig()->ReadCollations();
  EXPECT_EQ(collations.GetCollation(0)->ReadName(), u"ANSI");
  EXPECT_EQ(collations.GetCollation(0)->ReadDescription(), u"ANSI (Binary)");
  EXPECT_EQ(collations.GetCollation(0)->ReadID(), 0);
  // Names are compared in upper case, so two that differ only in case count as one name listed
  // twice. insert() gives false in second for a name already in the set, and the message then
  // shows which one.
  std::set<std::string> names;
  for (int32_t index = 0; index < collations.ReadCount(); ++index)
    EXPECT_TRUE(names.insert(ToUtf8(UpperCaseText(collations.GetCollation(index)->ReadName()))).second)
        << ToUtf8(collations.GetCollation(index)->ReadName());
  // Without this a list holding only the binary collation would pass the duplicate check without
  // comparing anything.
  EXPECT_GT(collations.ReadCount(), 1);
}

TEST_F(LocalSession, TheInformationCollationNamesInformationSchemaCollations) {
  TKDBMixedSessionManager& session = OpenedSession();
  session.WriteWantStatusMessages(true);
  std::vector<KString> texts;
  session.WriteOnStatusMessage([&](const KString& Msg) { texts.push_back(Msg); });
  // Bit 20, value 1048576, asks for the case-insensitive form. The name is built from the current
  // information collation and a suffix: UNI gives UNI_CI, and after the switch the same bit gives
  // ANSI_CI.
  constexpr int32_t CaseInsensitive = 1 << 20;
  EXPECT_EQ(session.GetInformationCollationName(CaseInsensitive), u"UNI_CI");
  session.SetInformationCollation(u"ANSI");
  EXPECT_EQ(session.GetInformationCollationName(CaseInsensitive), u"ANSI_CI");
  EXPECT_EQ(texts, (std::vector<KString>{u"The information collation setting was set successfully"}));
  // An unknown name is refused with 401 before the setting is touched, so ANSI set above is still
  // in force.
  EXPECT_EQ(ErrorCodeOf([&] { session.SetInformationCollation(u"NoSuchCollation"); }), 401);
  EXPECT_EQ(session.ReadInformationCollation(), u"ANSI");
}

TEST_F(LocalSession, ModulesAskForThePathsInTheConfigurationCharacterSet) {
  TKDBMixedSessionManager& session = OpenedSession();
  session.WriteWantStatusMessages(true);
  std::vector<KString> texts;
  session.WriteOnStatusMessage([&](const KString& Msg) { texts.push_back(Msg); });
  TKDBConfig& config = *session.ReadConfig();
  const KString path = session.ReadSettings().ReadConfigPath();
  // The size goes in and out by reference. With address 0 the call only answers the bytes needed,
  // two for each character and no terminator: a path of 10 characters gives 20. Starting from -1
  // shows that the call really wrote it.
  int32_t size = -1;
  config.DoModuleCallback(nullptr, 1, 0, size);
  EXPECT_EQ(size, static_cast<int32_t>(path.size() * 2));
  // Exactly as long as the path and filled with a character that makes an untouched buffer easy to
  // tell from a filled one.
  KString answer(path.size(), u'#');
  // One character short. The call has to leave the whole buffer alone rather than copy the part
  // that fits, so a module cannot mistake a cut path for a full one.
  int32_t small = size - 2;
  config.DoModuleCallback(nullptr, 1, reinterpret_cast<intptr_t>(answer.data()), small);
  EXPECT_EQ(answer, KString(path.size(), u'#'));  // too small: nothing copied
  config.DoModuleCallback(nullptr, 1, reinterpret_cast<intptr_t>(answer.data()), size);
  EXPECT_EQ(answer, path);
  KString status = u"Indexing words";
  // Here the address is read, not written: code 4 passes the text on to the status event, and it
  // must arrive there unchanged.
  config.DoModuleCallback(nullptr, 4, reinterpret_cast<intptr_t>(status.c_str()), size);
  EXPECT_EQ(texts, std::vector<KString>{status});
  // An unknown code must leave the size as it was; a module asking for something this engine does
  // not know sees its own value again.
  int32_t unchanged = 77;
  config.DoModuleCallback(nullptr, 99, 0, unchanged);
  EXPECT_EQ(unchanged, 77);
}

// ---- Failures at each open step ----------------------------------------------------------------

class FailingStore : public TKDBStoreManager {
 public:
  explicit FailingStore(bool FailOpen, int32_t* Opens) : FFailOpen(FailOpen), FOpens(Opens) {}
  void Open(TKDBLockType StoreLockType) override {
    // Refuses before the base class opens anything and before the count goes up, so a refused
    // store must leave the count at 0.
    if (FFailOpen) throw EKDBException(1306, u"store refused");
    TKDBStoreManager::Open(StoreLockType);
    // Counted after the base has opened, so an exception from the base leaves the count right.
    ++*FOpens;
  }
  void Close(bool ForceClose) override {
    // Asked before the base closes, while the state still tells whether this store was open. A
    // Close on a store whose open was refused therefore does not take the count below zero.
    if (ReadOpened()) --*FOpens;
    TKDBStoreManager::Close(ForceClose);
  }
  // From here on the file operations do nothing and the reads answer 0. These stores exist only to
  // have their opens and closes counted.
  void RefreshFiles(const KString&) override {}
  int64_t BeginReadFile(const KString&) override { return 0; }
  int32_t ReadFile(TKDBMemoryStream&, int32_t) override { return 0; }
  void CancelReadFile() override {}
  void EndReadFile() override {}
  void BeginWriteFile(const KString&) override {}
  int32_t WriteFile(TKDBMemoryStream&, int32_t) override { return 0; }
  void CancelWriteFile() override {}
  void EndWriteFile() override {}
  void CopyFile(const KString&, const KString&) override {}
  void RenameFile(const KString&, const KString&) override {}
  void DeleteFile(const KString&) override {}

 private:
  bool FFailOpen;
  // Points at a counter in the test's frame, so the store must be closed and gone before that
  // frame ends.
  int32_t* FOpens;
};

// Local stores made by Make, no database managers.
class StoreFactory : public TKDBLocalManagerFactory {
 public:
  explicit StoreFactory(std::function<std::unique_ptr<TKDBStoreManager>(TKDBStore& Store)> Make)
      : FMake(std::move(Make)) {}
  std::unique_ptr<TKDBSessionDatabaseManager> CreateDatabaseManager(TKDBLocalSessionManager&,
                                                                    TKDBDatabaseContainer&, TKDBFileManager*,
                                                                    bool) override {
    return nullptr;
  }
  std::unique_ptr<TKDBStoreManager> CreateLocalStoreManager(TKDBLocalSessionManager&, TKDBStore& Store,
                                                            TKDBFileManager*) override {
    // Asks Make anew for each store manager, so a test can change what the next one does between
    // two opens of a session.
    return FMake(Store);
  }

 private:
  std::function<std::unique_ptr<TKDBStoreManager>(TKDBStore& Store)> FMake;
};

// One way to make an open fail. Each case breaks exactly one step, either by the ending of a file
// name or by a store that refuses; the steps before it have succeeded and must be undone.
struct OpenStepCase {
  const char* Step;
  const char16_t* FailingFile;  // a configuration file whose opening fails, or null
  bool FailStore;
};

// Adds the parameter to the session fixture, so each case starts with its own folder, engine and
// sessions.
class OpenStepFailure : public LocalSession, public ::testing::WithParamInterface<OpenStepCase> {};

TEST_P(OpenStepFailure, LeavesNothingHeldAndTheNextOpenSucceeds) {
  const OpenStepCase& step = GetParam();
  int32_t storesOpen = 0;
  bool failStore = step.FailStore;
  // The files exist: a lock file that cannot be created at all leaves the configuration
  // read-only and unlocked instead, which is not a failure.
  OpenedSession(u"Before").Close();
  TKDBMixedSessionManager& session = NewSession();
  // failStore is captured by reference. Setting it to false further down is enough for the next
  // open to get a working store from the same factory.
  StoreFactory stores([&](TKDBStore&) { return std::make_unique<FailingStore>(failStore, &storesOpen); });
  session.WriteManagerFactory(&stores);
  KString failing = step.FailingFile != nullptr ? KString(step.FailingFile) : KString();
  // Answers an error number to make the operation fail, or 0 to let it through. The test for an
  // empty name is needed in the store case: every name ends with an empty text, so without it
  // every open of a file would fail and the store would not be reached.
  os::SetFaultInjector([failing](os::TOSOperation Operation, KStringView Name) {
    return !failing.empty() && Operation == os::opOpen && Name.ends_with(failing) ? EACCES : 0;
  });
  EXPECT_NE(ErrorCodeOf([&] { OpenSession(session); }), 0) << step.Step;
  EXPECT_FALSE(session.ReadOpened());
  EXPECT_FALSE(session.ReadInitialized());
  // Holds for each case: either no store was opened before the failing step, or the refused one
  // was not counted.
  EXPECT_EQ(storesOpen, 0);
  // Taken out before the checks below, so that looking at the lock file and opening again meet no
  // injected error.
  os::SetFaultInjector(nullptr);
  EXPECT_TRUE(SlotFree(1)) << step.Step;
  failStore = false;
  OpenSession(session);
  LoginAsAdministrator(session);
  // The failed attempt must not have used up a slot. Had it kept slot 1, this open would get
  // another number even though no other session is open.
  EXPECT_EQ(session.ReadLockManager()->ReadSessionLockSlot(), 1);
  EXPECT_EQ(storesOpen, 1);
  // Closed here and not left to TearDown: the factory and the counter live in this frame, and
  // TearDown runs after it is gone.
  session.Close();
  EXPECT_EQ(storesOpen, 0);
}

INSTANTIATE_TEST_SUITE_P(EachStep, OpenStepFailure,
                         ::testing::Values(OpenStepCase{"lock file", u".KDBLck", false},
                                           OpenStepCase{"configuration file", u".KDBCfg", false},
                                           OpenStepCase{"log file", u".KDBLog", false},
                                           OpenStepCase{"temporary store", nullptr, true}),
                         [](const auto& Info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "lock file" becomes lock_file.
                           std::string name = Info.param.Step;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

// An operation that fails on files whose name contains File. The close failures further down use
// it as well.
struct FirstOpenFault {
  const char* Name;
  os::TOSOperation Operation;
  const char16_t* File;
};

class FirstOpenFailure : public LocalSession, public ::testing::WithParamInterface<FirstOpenFault> {};

// Unlike the cases above, the folder starts empty, so the fault strikes while the files are being
// created. The attempt may leave a half-made configuration behind, and the next open has to cope
// with it.
TEST_P(FirstOpenFailure, OfAnEmptyFolderLeavesNothingHeldAndTheNextOpenCreatesASoundConfiguration) {
  const FirstOpenFault& fault = GetParam();
  TKDBMixedSessionManager& session = NewSession();
  // Matches the text anywhere in the name, not only at the end, so a file such as
  // KDBConfig.KDBCfg.Old is hit as well. The parameter is captured by reference, which is fine
  // because it outlives the test body.
  os::SetFaultInjector([&fault](os::TOSOperation Operation, KStringView Name) {
    return Operation == fault.Operation && Name.find(KStringView(fault.File)) != KStringView::npos ? EIO : 0;
  });
  EXPECT_ANY_THROW(OpenSession(session));  // an engine error or the OS layer's own
  os::SetFaultInjector(nullptr);
  EXPECT_FALSE(session.ReadOpened());
  EXPECT_TRUE(SlotFree(1));
  OpenSession(session);
  LoginAsAdministrator(session);
  session.Close();
  // A different session opens after the first has closed. It has to read what the repaired open
  // left on the disk, not objects still in the first session's memory.
  TKDBMixedSessionManager& later = OpenedSession(u"Later");
  LoginAsAdministrator(later);
  EXPECT_TRUE(later.ReadLoggedIn());
}

INSTANTIATE_TEST_SUITE_P(Faults, FirstOpenFailure,
                         ::testing::Values(FirstOpenFault{"WriteConfiguration", os::opWrite, u".KDBCfg"},
                                           FirstOpenFault{"FlushConfiguration", os::opFlush, u".KDBCfg"},
                                           FirstOpenFault{"CutConfiguration", os::opSetSize, u".KDBCfg"},
                                           FirstOpenFault{"CreateLog", os::opOpen, u".KDBLog"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

class CloseFailure : public LocalSession, public ::testing::WithParamInterface<FirstOpenFault> {};

// Close reports the failure and still finishes. If it stopped at the first error the slot would
// stay locked and the session half open, with no way for the caller to get further.
TEST_P(CloseFailure, StillClosesFreesEverythingAndReportsTheFirstFailure) {
  const FirstOpenFault& fault = GetParam();
  TKDBMixedSessionManager& session = OpenedSession();
  LoginAsAdministrator(session);
  os::SetFaultInjector([&fault](os::TOSOperation Operation, KStringView Name) {
    return Operation == fault.Operation && Name.find(KStringView(fault.File)) != KStringView::npos ? EIO : 0;
  });
  // The session is logged in at this point, so Close also has to log out: that is where the user
  // lock is released and the logout event written, the two operations the cases break.
  EXPECT_ANY_THROW(session.Close());
  os::SetFaultInjector(nullptr);
  EXPECT_FALSE(session.ReadOpened());
  EXPECT_FALSE(session.ReadInitialized());
  EXPECT_FALSE(session.ReadLoggedIn());
  EXPECT_TRUE(SlotFree(1));
  // Stays open and logged in while the first session opens again. A user lock or slot left over
  // from the failed Close would show in one of these logins.
  TKDBMixedSessionManager& other = OpenedSession(u"Other");
  LoginAsAdministrator(other);
  OpenSession(session);
  LoginAsAdministrator(session);
  EXPECT_TRUE(session.ReadLoggedIn());
}

INSTANTIATE_TEST_SUITE_P(Faults, CloseFailure,
                         ::testing::Values(FirstOpenFault{"UnlockTheUser", os::opUnlock, u".KDBLck"},
                                           FirstOpenFault{"WriteTheLogout", os::opWrite, u".KDBLog"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(LocalSession, TheTemporaryStoreFollowsTheTempTablesPathAndIsSharedOpen) {
  int32_t storesOpen = 0;
  TKDBStore* seen = nullptr;
  TKDBMixedSessionManager& session = NewSession();
  session.ReadSettings().WriteTempTablesPath(u"/var/tmp/pool/");
  StoreFactory stores([&](TKDBStore& Store) {
    // Keeps the store the session made for itself, so that its name and path can be compared
    // below. The pointer is good only while the session is open, hence the checks before Close.
    seen = &Store;
    return std::make_unique<FailingStore>(false, &storesOpen);
  });
  session.WriteManagerFactory(&stores);
  OpenSession(session);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->ReadName(), u"__Temp_Files");
  EXPECT_EQ(seen->ReadPath(), u"/var/tmp/pool/");
  // Adding the temporary store must not mark the configuration as changed, although the store
  // stands in it like the others.
  EXPECT_FALSE(session.ReadConfig()->ReadModified());
  EXPECT_EQ(session.ReadTemporaryStoreManager(), session.GetStoreManager(seen));
  EXPECT_EQ(storesOpen, 1);
  // The fake store counts into this frame: it must be gone before the frame is.
  session.Close();
  EXPECT_EQ(storesOpen, 0);
}

// ---- Login -----------------------------------------------------------------------------------

struct HandlerAnswer {
  // False means the handler gave no answer: the attempt then ends as incorrect even though
  // Continue is true.
  bool Handled;
  const char16_t* UserName;
  const char16_t* Password;
  // False aborts the login at once, even when the name and password given beside it are right.
  bool Continue;
};

// One login with the answers its handler will give and the result expected. HandlerCalls is
// checked apart from the result, because a login may end rightly and still ask too often.
struct LoginCase {
  const char* Name;
  const char16_t* UserName;
  const char16_t* Password;
  std::vector<HandlerAnswer> Answers;  // what the login handler answers, in turn; none: no handler
  const char* Failure;                 // the text of the 501 refusal, or null
  int32_t HandlerCalls;
};

class LoginCases : public LocalSession, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginCases, LogInOrRefuseWithTheirReason) {
  const LoginCase& login = GetParam();
  TKDBMixedSessionManager& session = OpenedSession();
  int32_t calls = 0;
  if (!login.Answers.empty()) {
    session.WriteOnLogin([&](bool& Handled, KString& UserName, KString& Password, bool& Continue) {
      // at() throws when the session asks more often than the case has answers, so a surplus
      // question shows as a failure instead of reading past the end.
      const HandlerAnswer& answer = login.Answers.at(static_cast<size_t>(calls++));
      Handled = answer.Handled;
      UserName = answer.UserName;
      Password = answer.Password;
      Continue = answer.Continue;
    });
  }
  KString message;
  int32_t code = ErrorCodeOf([&] { session.Login(login.UserName, login.Password); }, &message);
  EXPECT_EQ(calls, login.HandlerCalls);
  if (login.Failure == nullptr) {
    EXPECT_EQ(code, 0) << ToUtf8(message);
    EXPECT_TRUE(session.ReadLoggedIn());
    EXPECT_EQ(session.ReadCurrentUserName(), u"Administrator");
  } else {
    EXPECT_EQ(code, 501);
    EXPECT_EQ(ToUtf8(message), std::string("Login failed (") + login.Failure + ")");
    EXPECT_FALSE(session.ReadLoggedIn());
    // A refused login must leave no trace of the name that was tried: the ID is 0 and the name
    // empty, as before the attempt.
    EXPECT_EQ(session.ReadCurrentUserID(), 0);
    EXPECT_EQ(session.ReadCurrentUserName(), u"");
  }
}

const char* const Incorrect = "The user name or password is incorrect";
const char* const Exceeded = "The maximum number of login attempts has been exceeded";

// Three failed attempts are the limit, and a pair passed to Login counts as one of them. In
// WrongPairThenHandlerWrongTwice that is 1 + 2, so the handler is asked twice; in
// HandlerWrongThreeTimes the empty pair does not count and the handler is asked three times. A
// right third answer still logs in. Without a handler a wrong pair ends at once as incorrect.
// System is refused with the same text as a wrong password, so the answer does not tell the two
// apart.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginCases,
    ::testing::Values(
        LoginCase{"RightPair", u"Administrator", u"kelvraroot", {}, nullptr, 0},
        LoginCase{"WrongPair", u"Administrator", u"guess", {}, Incorrect, 0},
        LoginCase{"NameCaseIgnored", u"administrator", u"kelvraroot", {}, nullptr, 0},
        LoginCase{"EmptyPasswordAsksTheHandler",
                  u"Administrator",
                  u"",
                  {{true, u"Administrator", u"kelvraroot", true}},
                  nullptr,
                  1},
        LoginCase{
            "EmptyPasswordWithoutAnswer", u"Administrator", u"", {{false, u"", u"", true}}, Incorrect, 1},
        LoginCase{"HandlerWrongThreeTimes",
                  u"",
                  u"",
                  {{true, u"Administrator", u"a", true},
                   {true, u"Administrator", u"b", true},
                   {true, u"Administrator", u"c", true}},
                  Exceeded,
                  3},
        LoginCase{"WrongPairThenHandlerWrongTwice",
                  u"Administrator",
                  u"a",
                  {{true, u"Administrator", u"b", true}, {true, u"Administrator", u"c", true}},
                  Exceeded,
                  2},
        LoginCase{"WrongTwiceThenRight",
                  u"",
                  u"",
                  {{true, u"Administrator", u"a", true},
                   {true, u"Administrator", u"b", true},
                   {true, u"Administrator", u"kelvraroot", true}},
                  nullptr,
                  3},
        LoginCase{
            "HandlerAborts", u"", u"", {{true, u"Administrator", u"kelvraroot", false}}, "Login aborted", 1},
        LoginCase{"SystemUserNeverLogsIn", u"System", u"anything", {}, Incorrect, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(LocalSession, AUserHeldExclusivelyElsewhereLeavesTheSessionLoggedOut) {
  TKDBMixedSessionManager& holder = OpenedSession(u"Holder");
  TKDBMixedSessionManager& session = OpenedSession(u"Second");
  auto* admin = static_cast<TKDBUser*>(holder.ReadConfig()->ReadUsers()->FindByName(u"Administrator", false));
  // Taken through the holder's session, which is itself not logged in. The second session meets
  // the lock when its login wants the same user.
  holder.ReadLockManager()->LockObject(admin, ltExclusive, -1);
  // The name and password are right, so the refusal carries the code of the failed lock, 300, and
  // not the 501 of a wrong pair. The session must end as if no login had been tried.
  EXPECT_EQ(ErrorCodeOf([&] { LoginAsAdministrator(session); }), 300);
  EXPECT_FALSE(session.ReadLoggedIn());
  EXPECT_EQ(session.ReadCurrentUserID(), 0);
  EXPECT_EQ(session.ReadCurrentUserName(), u"");
  EXPECT_EQ(ErrorCodeOf([&] { session.CheckLoggedIn(u"OPEN DATABASE Pool"); }), 500);

  holder.ReadLockManager()->UnlockObject(admin, ltExclusive);
  LoginAsAdministrator(session);
  EXPECT_TRUE(session.ReadLoggedIn());
  // A logged-in user cannot be taken exclusively, which is what keeps it from being dropped.
  EXPECT_EQ(ErrorCodeOf([&] { holder.ReadLockManager()->LockObject(admin, ltExclusive, -1); }), 300);
  // Logging out gives up the session's hold on the user, so the very request that just failed with
  // 300 succeeds in the next line.
  session.Logout();
  EXPECT_TRUE(holder.ReadLockManager()->LockObject(admin, ltExclusive, -1));
}

TEST_F(LocalSession, InternalWorkRunsAsTheSystemUserWhileTheLoginNameStays) {
  TKDBMixedSessionManager& session = OpenedSession();
  LoginAsAdministrator(session);
  TKDBUser* admin = session.ReadCurrentUser();
  // Filled inside the work and checked after it, to show which user was in effect while the work
  // ran.
  KString effective;
  TKDBLocalTableServices& services = session.ReadTableServices();
  services.RunAsSystemUser([&] {
    session.GetEffectiveUserName(effective);
    EXPECT_EQ(session.ReadCurrentUserName(), u"Administrator");
    // With no user given, the question is about the work now running, and it runs as System
    // although the login name is still Administrator.
    EXPECT_TRUE(session.IsSystemUser(nullptr));
    EXPECT_EQ(session.PeekCurrentUser(), admin);
    // The work also gets an evaluator context of its own. It is there only for the length of the
    // call: outside it the evaluator has none.
    EXPECT_NE(session.ReadEvaluator()->ReadContext(), nullptr);
  });
  EXPECT_EQ(effective, u"System");
  EXPECT_EQ(session.ReadCurrentUser(), admin);
  EXPECT_EQ(session.ReadEvaluator()->ReadContext(), nullptr);
  // The exception has to reach the caller, and the System user has to come off on the way out.
  // Left on the stack it would give all later work of this session the rights of System; the count
  // of 0 below rules that out.
  EXPECT_THROW(services.RunAsSystemUser([] { throw std::runtime_error("work failed"); }), std::runtime_error);
  EXPECT_EQ(session.ReadCurrentUser(), admin);
  EXPECT_EQ(session.ReadNumCurrentUsers(), 0);
  session.PopCurrentUser();  // an empty stack is left alone
  EXPECT_EQ(session.ReadCurrentUser(), admin);
}

TEST_F(LocalSession, ChecksRaiseTheirCodesWithTheOperationText) {
  TKDBMixedSessionManager& session = OpenedSession();
  KString message;
  // Asked before any login: a session without a user has no administrator rights. The operation
  // text given by the caller appears in brackets at the end of the message.
  EXPECT_EQ(ErrorCodeOf([&] { session.CheckAdministrator(u"ENABLE STATEMENT LOGGING"); }, &message), 502);
  EXPECT_EQ(message,
            u"Administrator privileges are required to perform this operation (ENABLE STATEMENT LOGGING)");
  LoginAsAdministrator(session);
  session.CheckAdministrator(u"ENABLE STATEMENT LOGGING");
  // The 5 is in seconds and is kept as 5000 milliseconds; -1 for the number of statements gives
  // 128. Both end up in the engine's settings, not in the session's, so they hold for its other
  // sessions too.
  session.EnableStatementLogging(5, -1);
  EXPECT_EQ(Engine().Engine.ReadSettings().ReadMinStatementExecutionTime(), 5000u);
  EXPECT_EQ(Engine().Engine.ReadSettings().ReadMaxLoggedStatements(), 128);
  EXPECT_TRUE(Engine().Engine.ReadSettings().ReadStatementLogging());
  session.DisableStatementLogging();
  EXPECT_FALSE(Engine().Engine.ReadSettings().ReadStatementLogging());
  EXPECT_EQ(ErrorCodeOf([&] { session.OpenDatabase(u"Nowhere", ltShared); }, &message), 401);
  // The first number over the sum of both, rounded to two decimals, in a currency with four: 3 of
  // 4 is 0.75, raw 7500. Below, 2 of 3 is 0.666..., rounded to 0.67, raw 6700. Two zeros give 0
  // and no division by zero.
  EXPECT_EQ(TKDBLocalSessionManager::HitRatio(3, 1), Currency::FromRaw(7500));
  EXPECT_EQ(TKDBLocalSessionManager::HitRatio(0, 0), Currency());
  EXPECT_EQ(TKDBLocalSessionManager::HitRatio(2, 1), Currency::FromRaw(6700));
}

// ---- Status texts ----------------------------------------------------------------------------

class StatusTexts : public LocalSession {
 protected:
  // Opens a session that collects its status texts and makes one object of each kind with a
  // one-letter name, so the expected texts stay short and show which object went where.
  void SetUp() override {
    LocalSession::SetUp();
    Session = &OpenedSession();
    Session->WriteWantStatusMessages(true);
    Session->WriteOnStatusMessage([this](const KString& Msg) { Texts.push_back(ToUtf8(Msg)); });
    TKDBConfig* config = Session->ReadConfig();
    // These objects are made by the lists but not added to them, so the fixture owns them and the
    // configuration stays as it was.
    Database = config->ReadDatabases()->GetNewObjectAs<TKDBConfigObject>();
    Database->WriteName(u"D");
    Target = config->ReadDatabases()->GetNewObjectAs<TKDBConfigObject>();
    Target->WriteName(u"B");
    Store = config->ReadStores()->GetNewObjectAs<TKDBConfigObject>();
    Store->WriteName(u"S");
    User = config->ReadUsers()->GetNewObjectAs<TKDBConfigObject>();
    User->WriteName(u"U");
    Role = config->ReadRoles()->GetNewObjectAs<TKDBConfigObject>();
    Role->WriteName(u"R");
  }
  // Hands over the texts so far and leaves the list empty, so each check sees only what was sent
  // since the last one.
  std::vector<std::string> Take() { return std::exchange(Texts, {}); }

  TKDBMixedSessionManager* Session = nullptr;
  std::unique_ptr<TKDBConfigObject> Database, Target, Store, User, Role;
  std::vector<std::string> Texts;
};

TEST_F(StatusTexts, EveryMethodAndPhaseReadsAsItsTemplate) {
  struct Case {
    // Calls one status method with the phase given; everything else it needs is bound in the
    // lambda.
    std::function<void(int32_t)> Send;
    std::vector<std::string> Phases;  // phase 0, 1, 2
  };
  TKDBMixedSessionManager& s = *Session;
  // Each method has three texts: started, not completed, done. The arguments differ per method so
  // that a swapped pair shows: a role is revoked "on the user U", a comparison names D before B.
  // The detail of the verify, "rows", belongs to the starting text only.
  std::vector<Case> cases = {
      {[&](int32_t p) { s.CreateStatusMessage(p, Database.get()); },
       {"Creating the database D...", "The creation of the database D did not complete",
        "The database D was created successfully"}},
      {[&](int32_t p) { s.AlterStatusMessage(p, Database.get(), u""); },
       {"Altering the database D...", "The alteration of the database D did not complete",
        "The database D was altered successfully"}},
      {[&](int32_t p) { s.VerifyStatusMessage(p, Database.get(), u"rows"); },
       {"Verifying the database D - rows...", "The verify of the database D did not complete",
        "The database D was verified successfully"}},
      {[&](int32_t p) { s.BackupStatusMessage(p, Database.get()); },
       {"Backing up the database D...", "The back up of the database D did not complete",
        "The database D was backed up successfully"}},
      {[&](int32_t p) { s.SaveUpdatesStatusMessage(p, Database.get()); },
       {"Saving updates for the database D...", "The updates save of the database D did not complete",
        "The database D was saved successfully"}},
      {[&](int32_t p) { s.CompareStatusMessage(p, Database.get(), Target.get()); },
       {"Comparing the database D to the database B...",
        "The comparison of the database D to the database B did not complete",
        "The database D was compared successfully to the database B"}},
      {[&](int32_t p) { s.GrantPrivilegeStatusMessage(p, Database.get(), u"Select"); },
       {"Granting the privilege Select on the database D...",
        "The grant of the privilege Select on the database D did not complete",
        "The privilege Select was granted successfully on the database D"}},
      {[&](int32_t p) { s.RevokeRoleStatusMessage(p, User.get(), Role.get()); },
       {"Revoking the role R on the user U...", "The revoke of the role R on the user U did not complete",
        "The role R was revoked successfully on the user U"}},
      {[&](int32_t p) { s.CopyFileStatusMessage(p, Store.get(), u"F"); },
       {"Copying the file F in the store S...", "The copy of the file F in the store S did not complete",
        "The file F in the store S was copied successfully"}},
      {[&](int32_t p) { s.DeleteFileStatusMessage(p, Store.get(), u"F"); },
       {"Deleting the file F in the store S...", "The deletion of the file F in the store S did not complete",
        "The file F in the store S was deleted successfully"}},
  };
  for (const Case& c : cases) {
    // Sends the phases -1 to 3, five calls for three expected texts. The ones outside 0 to 2 must
    // say nothing; a text for either would make the list too long.
    for (int32_t phase = -1; phase <= 3; ++phase) c.Send(phase);
    EXPECT_EQ(Take(), c.Phases);
  }
}

TEST_F(StatusTexts, OneMessageMethodsAndExecutionTexts) {
  TKDBMixedSessionManager& s = *Session;
  s.SetStatusMessage(u"files store");
  s.EnableItemsStatusMessage(Database.get(), u"defaults");
  s.ResetStatusMessage(User.get());
  // The arguments are phase, what runs, whether to show the time, the milliseconds, whether to
  // show the rows and their number. A value whose switch is off is ignored, as the 10 in the later
  // calls is.
  s.ExecuteStatusMessage(0, u"statement", false, 0, false, 0);
  s.ExecuteStatusMessage(2, u"statement", true, 250, true, 3);
  s.ExecuteStatusMessage(2, u"routine", true, 1500, false, 0);
  s.ExecuteStatusMessage(1, u"script", true, 2000, false, 0);
  // The largest 32-bit time, which must print as 4294967.295 seconds and not as a negative number.
  // With rows shown, an execution that did not complete tells its time after them; without rows,
  // as just above, it says when it was stopped.
  s.ExecuteStatusMessage(1, u"statement", true, 4294967295u, true, 0);
  s.ExecuteStatusMessage(1, u"statement", false, 10, false, 0);
  s.ExecuteStatusMessage(2, u"script", false, 10, false, 0);
  // Phase 7 has no text: the eleven calls in this test leave ten lines.
  s.ExecuteStatusMessage(7, u"script", false, 10, false, 0);
  EXPECT_EQ(
      Take(),
      (std::vector<std::string>{
          "The files store setting was set successfully",
          "The database D was defaults enabled successfully",
          "The user U was reset successfully",
          "Executing the statement...",
          "The statement was executed successfully, 3 rows were affected in 0.25 seconds",
          "The routine was executed successfully in 1.5 seconds",
          "The execution of the script did not complete and was stopped at 2 seconds",
          "The execution of the statement did not complete, 0 rows were affected in 4294967.295 seconds",
          "The execution of the statement did not complete",
          "The script was executed successfully",
      }));
  KString fixed;
  TKDBLocalSessionManager::GetFixedStatusText(false, fixed);
  EXPECT_EQ(fixed, u"Not Fixed");
}

// ---- The log ---------------------------------------------------------------------------------

TEST_F(LocalSession, ExceptionsAreLoggedWithTheirCodesExceptRowLocks) {
  TKDBMixedSessionManager& session = OpenedSession();
  LoginAsAdministrator(session);
  // Code 1005 is a row lock and leaves no entry: the expected log goes from the login straight to
  // code 300. The second argument is the number printed between category and code.
  session.LogException(EKDBException(1005, u"row locked"), 33);
  session.LogException(EKDBException(300, u"Cannot lock"), 33);
  session.LogException(std::runtime_error("disk on fire"), 120);
  // An exception that is not an engine error is logged with 9999, whatever number it carries
  // itself: the 28 here does not appear.
  session.LogException(EOSError(u"no space", 28), 38);
  // The codes 1008 and 1010 are logged as warnings whichever category the caller gives, once
  // lowered from an error and once raised from information.
  session.LogEvent(lcError, 5, 1008, u"row changed");
  session.LogEvent(lcInformation, 5, 1010, u"row gone");
  // The logout event still carries the user's name, so it has to be written before the session
  // forgets who was logged in.
  session.Logout();
  EXPECT_EQ(ReadLog(session), (std::vector<std::string>{
                                  "Information/3/0 Administrator ",
                                  "Error/33/300 Administrator Cannot lock",
                                  "Error/120/9999 Administrator disk on fire",
                                  "Error/38/9999 Administrator no space",
                                  "Warning/5/1008 Administrator row changed",
                                  "Warning/5/1010 Administrator row gone",
                                  "Information/4/0 Administrator ",
                              }));
}

TEST_F(LocalSession, CategoriesOutsideTheSettingsAreNotWritten) {
  // Not OpenedSession: the log categories are a setting and can be changed only while the session
  // is closed.
  TKDBMixedSessionManager& session = NewSession();
  int32_t categories = 0;
  IncludeLogCategory(categories, lcError);
  session.ReadSettings().WriteLogCategories(categories);
  OpenSession(session);
  LoginAsAdministrator(session);                         // an information event: dropped
  // The category is changed to warning first and only then held against the settings. In the other
  // order this event would pass as an error, which is the one category switched on.
  session.LogEvent(lcError, 7, 1008, u"a warning now");  // dropped as a warning
  session.LogEvent(lcError, 7, 0, u"kept");
  EXPECT_EQ(ReadLog(session), (std::vector<std::string>{"Error/7/0 Administrator kept"}));
}

TEST_F(LocalSession, FailedLoginsAreLoggedAsErrors) {
  TKDBMixedSessionManager& session = OpenedSession();
  // Nobody is logged in when the failure is written, so the user's place in the entry is empty:
  // hence the two blanks after 501 in the expected line.
  EXPECT_EQ(ErrorCodeOf([&] { session.Login(u"Administrator", u"guess"); }), 501);
  EXPECT_EQ(ReadLog(session),
            (std::vector<std::string>{"Error/3/501  Login failed (The user name or password is incorrect)"}));
}

TEST_F(LocalSession, AConfigurationRestoredFromItsBackupCopyIsReportedAsAWarning) {
  OpenedSession().Close();
  // What a writer killed in the middle of a rewrite leaves: the backup copy of the version it
  // rewrote, and the file with that version's header but its body cut short.
  std::string file = ToUtf8(Path(u"KDBConfig.KDBCfg"));
  std::filesystem::copy_file(file, file + ".Old", std::filesystem::copy_options::overwrite_existing);
  // Keeps the first 70 bytes and drops the rest, so the file is present and can be opened but its
  // content is incomplete. The copy has to be made before this, while the file is still whole.
  std::filesystem::resize_file(file, 70);
  TKDBMixedSessionManager& session = OpenedSession(u"Later");
  LoginAsAdministrator(session);
  std::vector<std::string> events = ReadLog(session);
  ASSERT_FALSE(events.empty());
  // The restoring happens during the open, before the login, so its warning has to be the first
  // event. The login's own event comes after it.
  EXPECT_NE(events[0].find("Warning/0/0"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("restored from its backup copy"), std::string::npos) << events[0];
}

// ---- Evaluator context -----------------------------------------------------------------------

TEST(EvaluatorContext, NestedContextsAreCopiesThatComeOffInOrder) {
  TKDBNoExecutionServices none;
  TKDBLocalExprEvaluator evaluator(1, none);
  TKDBEvaluatorContext outer;
  // Set before the context is handed over, to tell the copy from a fresh context: the installed
  // one must have it too.
  outer.FAborted = true;
  std::vector<std::string> notes;
  outer.FOnNotification = [&](TKDBExprToken*, const Exception* Failure) {
    notes.push_back(Failure != nullptr ? ToUtf8(Failure->Message()) : "before");
  };
  // Must neither fail nor add a note. The expected notes at the end hold two entries, both from
  // calls made while a context was installed.
  evaluator.Notify(nullptr, nullptr);  // no context: nobody to tell
  {
    TKDBContextScope first(evaluator, outer);
    TKDBEvaluatorContext* installed = evaluator.ReadContext();
    ASSERT_NE(installed, &outer);
    EXPECT_TRUE(installed->FAborted);
    // Written to the installed copy. It has to survive the nested context below and still not
    // appear in outer once everything has come off.
    installed->FStatementResult = true;
    evaluator.Notify(nullptr, nullptr);
    TKDBEvaluatorContext inner;
    {
      // A nested context starts from what it is given and takes nothing from the one beneath:
      // neither the aborted flag nor the notification event shows through.
      TKDBContextScope second(evaluator, inner);
      EXPECT_FALSE(evaluator.ReadContext()->FAborted);
      EXPECT_FALSE(evaluator.ReadContext()->FOnNotification);
    }
    // The same address as before, not just equal contents. Code that holds the pointer across a
    // nested activation relies on the context not moving when others are put on top.
    EXPECT_EQ(evaluator.ReadContext(), installed);
    EXPECT_TRUE(installed->FStatementResult);
    // The handler gets the exception itself, and its message carries the code in front: 900 with
    // "bad statement" reads "Kelvra Error #900 bad statement".
    EKDBException failure(900, u"bad statement");
    evaluator.Notify(nullptr, &failure);
  }
  EXPECT_EQ(evaluator.ReadContext(), nullptr);
  EXPECT_FALSE(outer.FStatementResult);  // the caller's own context is never touched
  EXPECT_EQ(notes, (std::vector<std::string>{"before", "Kelvra Error #900 bad statement"}));
}

TEST(EvaluatorContext, APoppedContextLeavesNothingToTheNextOne) {
  TKDBNoExecutionServices none;
  TKDBLocalExprEvaluator evaluator(1, none);
  // Its use count tells how many copies of the event are alive, and its value how often the event
  // was called.
  auto captured = std::make_shared<int>(0);
  TKDBEvaluatorContext first;
  first.FAborted = true;
  // The lambda holds its own copy of the pointer, so from here on the count is 2. Installing the
  // context copies the event and makes it 3; the pop has to bring it back to 2, in the second
  // round as in the first.
  first.FOnNotification = [captured](TKDBExprToken*, const Exception*) { ++*captured; };
  TKDBEvaluatorContext plain;
  // Twice: the second round installs contexts the first round popped.
  for (int round = 0; round < 2; ++round) {
    {
      TKDBContextScope outer(evaluator, first);
      TKDBEvaluatorContext* installed = evaluator.ReadContext();
      installed->FStatementResult = true;
      // Any address other than null will do, since the test only compares this field. It must not
      // turn up in the context installed next.
      installed->FCurrentRowValues = reinterpret_cast<TKDBRowValues*>(installed);
      {
        TKDBContextScope inner(evaluator, plain);
        EXPECT_NE(evaluator.ReadContext(), installed);
        EXPECT_FALSE(evaluator.ReadContext()->FStatementResult);
        EXPECT_EQ(evaluator.ReadContext()->FCurrentRowValues, nullptr);
        EXPECT_FALSE(evaluator.ReadContext()->FOnNotification);
        // Set on the upper context just before it comes off, to see that it reaches neither the
        // one below nor the one installed later in its place.
        evaluator.ReadContext()->FFoundErrors = true;
      }
      EXPECT_EQ(evaluator.ReadContext(), installed);
      EXPECT_FALSE(installed->FFoundErrors);
      EXPECT_TRUE(installed->FAborted);
      evaluator.Notify(nullptr, nullptr);
    }
    // What the popped events captured is let go at the pop.
    EXPECT_EQ(captured.use_count(), 2) << round;
    // Goes in right after the pops and is the likeliest to show remains of them. It lives to the
    // end of the round, so the second round starts with an empty stack again.
    TKDBContextScope next(evaluator, plain);
    TKDBEvaluatorContext* context = evaluator.ReadContext();
    EXPECT_FALSE(context->FAborted || context->FStatementResult || context->FFoundErrors);
    EXPECT_EQ(context->FCurrentRowValues, nullptr);
    EXPECT_FALSE(context->FOnNotification);
    evaluator.Notify(nullptr, nullptr);
  }
  // One call for each round, made while the outer context was on top. The calls with the plain
  // context on top have no event and add nothing.
  EXPECT_EQ(*captured, 2);
  EXPECT_FALSE(first.FStatementResult);
}

// Assign leaves each event as the copied context has it: one set there replaces the target's,
// one empty there empties the target's, whatever the target held.
TEST(EvaluatorContext, AssignCopiesEveryEventSetOrEmpty) {
  std::vector<std::string> calls;
  // Each event records the context's name and its own kind, so an event copied into the wrong
  // member would show, not only one from the wrong context.
  auto setEvents = [&calls](TKDBEvaluatorContext& Context, const std::string& Name) {
    Context.FOnProgress = [&calls, Name](int32_t, bool&) { calls.push_back(Name + " progress"); };
    Context.FOnStatusMessage = [&calls, Name](const KString&, bool) { calls.push_back(Name + " status"); };
    Context.FOnLogMessage = [&calls, Name](const KString&) { calls.push_back(Name + " log"); };
    Context.FOnNotification = [&calls, Name](TKDBExprToken*, const Exception*) {
      calls.push_back(Name + " notification");
    };
  };
  // What each event answers, "-" for an empty one.
  auto fire = [&calls](TKDBEvaluatorContext& Context) {
    // Cleared on each call and returned by value. Both sides of the comparison below use this one
    // list, so the first answer must be a copy that the second call cannot change.
    calls.clear();
    bool go = true;
    Context.FOnProgress ? Context.FOnProgress(0, go) : calls.push_back("-");
    Context.FOnStatusMessage ? Context.FOnStatusMessage(u"", false) : calls.push_back("-");
    Context.FOnLogMessage ? Context.FOnLogMessage(u"") : calls.push_back("-");
    Context.FOnNotification ? Context.FOnNotification(nullptr, nullptr) : calls.push_back("-");
    return calls;
  };
  // All four combinations of set and empty. From "a" into "b" must answer "a" four times; from
  // empty into "b" must answer four dashes, which fails if Assign skips events that are empty in
  // its source.
  const struct {
    std::string From, Into;  // empty: the context's events are empty
  } cases[] = {{"a", ""}, {"", "b"}, {"a", "b"}, {"", ""}};
  for (const auto& each : cases) {
    TKDBEvaluatorContext from, into;
    if (!each.From.empty()) setEvents(from, each.From);
    if (!each.Into.empty()) setEvents(into, each.Into);
    into.Assign(from);
    EXPECT_EQ(fire(into), fire(from)) << "from '" << each.From << "' into '" << each.Into << "'";
  }
}

TEST(EvaluatorContext, TokenValuesStackForNestedActivations) {
  TKDBNoExecutionServices none;
  TKDBLocalExprEvaluator evaluator(1, none);
  TKDBExprToken token;
  auto* first = new TKDBContainedValue(1);
  // The pointer is kept only to compare addresses later; it must not be deleted here.
  token.WriteValue(first);  // the token owns it
  evaluator.PushTokenValue(&token);
  // Pushing moves the value to the stack and leaves the token empty, ready for the nested
  // activation to write its own.
  EXPECT_EQ(token.ReadValue(), nullptr);
  evaluator.PushTokenValue(&token);  // a null value stacks too
  token.WriteValue(new TKDBContainedValue(1));
  // Brings back the null pushed second, in place of the value written since. A stacked null must
  // count as an entry: skipping it would bring back first one pop too early.
  evaluator.PopTokenValue(&token);
  EXPECT_EQ(token.ReadValue(), nullptr);
  evaluator.PopTokenValue(&token);
  EXPECT_EQ(token.ReadValue(), first);
  evaluator.PopTokenValue(&token);  // empty stack: the token keeps its value
  EXPECT_EQ(token.ReadValue(), first);
  // Two pushes and three pops end at 0 and not below, so the surplus pop did not upset the count.
  EXPECT_EQ(evaluator.ReadValueStackCount(), 0);
  evaluator.PushTokenValue(&token);  // freed with the evaluator
}

}  // namespace
}  // namespace kdb::testing
