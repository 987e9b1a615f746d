// The session manager base through a small concrete session and an in-memory store: settings
// and their change hook, events, the progress bracket, debug notifications, and copies between
// store files and streams with their status messages and failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbsessionmgr.h"
#include "tests/engine/base/ticks_helpers.h"

using namespace kdb;

namespace {

// One file of bytes; reads and writes can be made to fail or come up short.
class TMemoryStore : public TKDBStoreManager {
 public:
  // ReadFile serves these bytes. FailReadAt and the other chunk numbers below count from 0, and
  // their default of -1 matches no chunk, which leaves the failure switched off.
  std::vector<uint8_t> File;
  // Collects what WriteFile took. BeginWriteFile empties it, so it holds the last write bracket.
  std::vector<uint8_t> Written;
  // Log of the store calls in the order they came. Tests compare it as exact text, so changing a
  // string here breaks their expected lists.
  std::vector<std::string> Calls;
  int32_t FailReadAt = -1;    // the read of that chunk number answers 0 bytes
  int32_t ShortWriteAt = -1;  // the write of that chunk number writes one byte less
  int32_t ThrowReadAt = -1;   // the read of that chunk number raises
  // Counts reads and writes together and is not reset by BeginReadFile or BeginWriteFile. It
  // matches the chunk number of a copy as long as a session runs one copy, as the tests below do.
  int32_t ChunksDone = 0;

  // The lock type is logged as its number, hence "Open 1" in the expected lists. The base call
  // must stay, because a test asks ReadOpened after the copy.
  void Open(TKDBLockType StoreLockType) override {
    Calls.push_back("Open " + std::to_string(static_cast<int32_t>(StoreLockType)));
    TKDBStoreManager::Open(StoreLockType);
  }
  void Close(bool ForceClose) override {
    Calls.push_back(ForceClose ? "Close forced" : "Close");
    TKDBStoreManager::Close(ForceClose);
  }
  void RefreshFiles(const KString&) override {}
  // Rewinds to the start and answers the full size, from which the session works out its chunks:
  // 150000 bytes become reads of 65536, 65536 and 18928.
  int64_t BeginReadFile(const KString& FileToRead) override {
    Calls.push_back("BeginRead " + ToUtf8(FileToRead));
    FReadAt = 0;
    return static_cast<int64_t>(File.size());
  }
  // The call is logged and the chunk counted before a failure is chosen, so a failing read still
  // shows up in Calls.
  int32_t ReadFile(TKDBMemoryStream& DestStream, int32_t BytesToRead) override {
    Calls.push_back("Read " + std::to_string(BytesToRead));
    int32_t chunk = ChunksDone++;
    if (chunk == ThrowReadAt) throw EKDBException(600, u"disk gone");
    if (chunk == FailReadAt) return 0;
    // Clips the request to what is left of the file, so a read past the end cannot run over the
    // vector.
    int32_t count = std::min<int32_t>(BytesToRead, static_cast<int32_t>(File.size() - FReadAt));
    DestStream.Write(File.data() + FReadAt, count);
    FReadAt += static_cast<size_t>(count);
    return count;
  }
  void CancelReadFile() override { Calls.push_back("CancelRead"); }
  void EndReadFile() override { Calls.push_back("EndRead"); }
  void BeginWriteFile(const KString& FileToWrite) override {
    Calls.push_back("BeginWrite " + ToUtf8(FileToWrite));
    Written.clear();
  }
  // Takes the bytes at the source's current position and does not move that position. Advancing it
  // between chunks is left to the caller.
  int32_t WriteFile(TKDBMemoryStream& SourceStream, int32_t BytesToWrite) override {
    Calls.push_back("Write " + std::to_string(BytesToWrite));
    // The short chunk both stores and reports one byte less, so the return value stays true to
    // Written and the caller can notice the gap by comparing counts.
    int32_t count = ChunksDone++ == ShortWriteAt ? BytesToWrite - 1 : BytesToWrite;
    const uint8_t* from = SourceStream.ReadMemory() + SourceStream.ReadPosition();
    Written.insert(Written.end(), from, from + count);
    return count;
  }
  void CancelWriteFile() override { Calls.push_back("CancelWrite"); }
  void EndWriteFile() override { Calls.push_back("EndWrite"); }
  void CopyFile(const KString&, const KString&) override {}
  void RenameFile(const KString&, const KString&) override {}
  void DeleteFile(const KString&) override {}

 private:
  size_t FReadAt = 0;
};

// A session whose one store is TMemoryStore, registered with the session; it records how
// often the row-lock settings changed.
class TTestSession : public TKDBSessionManager {
 public:
  TMemoryStore* Store = nullptr;  // owned by the session's store registry
  int32_t SettingsChanges = 0;
  std::vector<std::string> Statuses;

  // The raw pointer has to be taken before release() empties the unique_ptr. The status handler
  // captures this, so the session must stay at its address while the handler is set.
  TTestSession() {
    auto store = std::make_unique<TMemoryStore>();
    Store = store.get();
    ReadStoreManagers().AddObject(store.release(), false);
    WriteOnStatusMessage([this](const KString& msg) { Statuses.push_back(ToUtf8(msg)); });
  }

  int32_t ReadCharacterSet() override { return 1; }
  KString ReadCurrentUserName() override { return u"Admin"; }
  // Ticks come from os::TickCount so that a test can drive the clock with TManualTicks.
  uint32_t GetTickCount() override { return os::TickCount(); }
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it gives 32.
  uint32_t CalcElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) override { return EndTicks - BeginTicks; }
  void SettingsChanged() override { ++SettingsChanges; }
  KString GetCollationName(int32_t) override { return u"UNI"; }
  void Lock(uint32_t) override {}
  bool TryLock(uint32_t) override { return true; }
  void Unlock() override {}
  void Login(const KString&, const KString&) override {}
  void Logout() override {}
  TKDBDatabaseManager* OpenDatabase(const KString&, TKDBLockType) override { return nullptr; }
  // Hands out the same store whatever the name, already opened. The name and the local flag
  // survive in the log alone, so a missing " local" there shows that the copy passed false.
  TKDBStoreManager* OpenStore(const KString& StoreName, TKDBLockType StoreLockType, bool LocalOnly) override {
    Store->Calls.push_back("OpenStore " + ToUtf8(StoreName) + (LocalOnly ? " local" : ""));
    Store->Open(StoreLockType);
    return Store;
  }
  void FreeCachedStatementManagers(const KString&) override {}
  void FreeCachedProcedureManagers(const KString&) override {}
};

// Adding i / 256 shifts each run of 256 bytes against the one before: byte 0 is 0 and byte 256 is
// 1. Without it the values would repeat every 256 bytes and a slip of that length would go unseen.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return bytes;
}

// Copies the whole stream from its start, whatever its position. A stream without memory gives an
// empty vector, so no pointer arithmetic is done on null.
std::vector<uint8_t> Contents(TKDBMemoryStream& stream) {
  const uint8_t* memory = stream.ReadMemory();
  return memory == nullptr ? std::vector<uint8_t>()
                           : std::vector<uint8_t>(memory, memory + stream.ReadSize());
}

// A copy reports this text first and then one of the two below, depending on whether it ran to its
// end.
const std::string CopyingStatus = "Copying the file Nightly.KDBBkp in the store Backups...";
const std::string CopiedStatus = "The file Nightly.KDBBkp in the store Backups was copied successfully";
const std::string NotCompletedStatus =
    "The copy of the file Nightly.KDBBkp in the store Backups did not complete";

}  // namespace

TEST(SessionManager, NewSessionHasTheDefaultSettings) {
  TTestSession session;
  TTestSession other;
  EXPECT_EQ(session.ReadRowLockRetries(), 15);
  EXPECT_EQ(session.ReadRowLockWait(), 100);
  EXPECT_EQ(session.ReadRowLockProtocol(), rpPessimistic);
  EXPECT_FALSE(session.ReadDetectRowChanges());
  EXPECT_EQ(session.ReadODBCVersion(), 3);
  EXPECT_EQ(session.ReadProgressInterval(), 1000u);
  EXPECT_FALSE(session.ReadOpened());
  // 38 characters fit a GUID in text form: 32 digits, 4 hyphens and 2 braces.
  EXPECT_EQ(session.ReadUniqueID().size(), 38u);
  EXPECT_EQ(session.ReadUniqueID().front(), u'{');
  EXPECT_NE(session.ReadUniqueID(), other.ReadUniqueID());
  EXPECT_EQ(session.ReadDatabaseManagers().ReadMaximumSize(), 4096);
}

// Writing the default values first must leave the counter at 0, which shows that the setters
// compare before calling the hook. Four real changes then bring it to 4.
TEST(SessionManager, RowLockSettersCallTheHookOnlyOnAChange) {
  TTestSession session;
  session.WriteRowLockRetries(15);
  session.WriteRowLockWait(100);
  session.WriteRowLockProtocol(rpPessimistic);
  session.WriteDetectRowChanges(false);
  EXPECT_EQ(session.SettingsChanges, 0);
  session.WriteRowLockRetries(20);
  EXPECT_EQ(session.SettingsChanges, 1);
  session.WriteRowLockWait(250);
  session.WriteRowLockProtocol(rpOptimistic);
  session.WriteDetectRowChanges(true);
  EXPECT_EQ(session.SettingsChanges, 4);
  EXPECT_EQ(session.ReadRowLockRetries(), 20);
  EXPECT_EQ(session.ReadRowLockProtocol(), rpOptimistic);
  session.WriteODBCVersion(2);  // a plain setting: no hook
  EXPECT_EQ(session.SettingsChanges, 4);
}

TEST(SessionManager, OpenAndCloseKeepTheTexts) {
  TTestSession session;
  session.Open(u"tidewell", u"Default", u"Scoreboard session");
  EXPECT_TRUE(session.ReadOpened());
  EXPECT_EQ(session.ReadProcessName(), u"tidewell");
  EXPECT_EQ(session.ReadName(), u"Default");
  EXPECT_EQ(session.ReadDescription(), u"Scoreboard session");
  session.Close();
  EXPECT_FALSE(session.ReadOpened());
}

// Without a handler, login answers false for "not handled", while progress and abort checks answer
// true, which means carry on.
TEST(SessionManagerEvents, AnswersWithoutHandlers) {
  TTestSession session;
  KString user = u"u", password = u"p";
  bool continueLogin = true;
  EXPECT_FALSE(session.DoLogin(user, password, continueLogin));
  EXPECT_TRUE(session.DoProgress(50));
  EXPECT_TRUE(session.DoAbortCheck());
  // The constructor of TTestSession installs a status handler, so it has to be removed to reach
  // the case without one.
  session.WriteOnStatusMessage(nullptr);
  session.DoStatusMessage(u"nobody listens", true);
  session.DoLogMessage(u"nobody listens");
  session.DebugNotification(3, nullptr, false);
  session.DebugCompletion(true);
}

TEST(SessionManagerEvents, HandlersAnswerForTheSession) {
  TTestSession session;
  session.WriteOnLogin([](bool& handled, KString& user, KString& password, bool& continueLogin) {
    handled = true;
    user = u"Admin";
    password = u"secret";
    continueLogin = false;
  });
  KString user, password;
  bool continueLogin = true;
  EXPECT_TRUE(session.DoLogin(user, password, continueLogin));
  EXPECT_EQ(user, u"Admin");
  EXPECT_EQ(password, u"secret");
  EXPECT_FALSE(continueLogin);

  std::vector<int32_t> percents;
  session.WriteOnProgress([&](int32_t percent, bool& continueWork) {
    percents.push_back(percent);
    // Lets 30 pass and turns 60 down, so the two answers below differ.
    continueWork = percent < 50;
  });
  session.WriteOnAbortCheck([](bool& continueWork) { continueWork = false; });
  std::vector<std::string> logs;
  session.WriteOnLogMessage([&](const KString& msg) { logs.push_back(ToUtf8(msg)); });

  // With an interval of 0 a check reports at once; the default of 1000 would hold reports back in
  // a test this quick.
  session.WriteProgressInterval(0);
  session.StartProgress();
  EXPECT_TRUE(session.CheckProgressInterval(30));
  EXPECT_FALSE(session.SetProgress(60));
  session.StatusMessage(u"user status", true);
  // This message is dropped because the flag is false while a progress bracket is open. The same
  // flag outside a bracket is delivered, as the debug notification test shows.
  session.StatusMessage(u"engine status", false);
  session.LogMessage(u"logged");
  // A second start inside the first bracket. It reports no new 0, and each start needs its own
  // EndProgress, which is why two follow.
  session.StartProgress();
  EXPECT_FALSE(session.CheckProgressInterval()) << "a nested check polls the abort handler";
  session.EndProgress();
  session.EndProgress();
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 30, 60, 100}));
  EXPECT_EQ(session.Statuses, (std::vector<std::string>{"user status"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"logged"}));
}

TEST(SessionManagerEvents, TotalProgressTimeIsMeasuredBetweenStartAndEnd) {
  // Declared before the session, so it is in place when the session first asks for ticks and is
  // destroyed after it.
  testing_support::TManualTicks ticks;
  TTestSession session;
  session.StartProgress();
  ticks.Advance(1234);
  // The total stays 0 while the bracket is open; closing it fixes the value.
  EXPECT_EQ(session.ReadTotalProgressTime(), 0u);
  session.EndProgress();
  EXPECT_EQ(session.ReadTotalProgressTime(), 1234u);
}

TEST(SessionManagerEvents, DebugNotificationSilencesEveryOtherEvent) {
  TTestSession session;
  int32_t completions = 0;
  // Stopped and normal completions add different amounts, so the final 1 proves a single call with
  // false and none with true.
  session.WriteOnDebugCompletion([&](bool stopped) { completions += stopped ? 10 : 1; });
  int32_t seenLine = 0;
  const Exception* seenException = nullptr;
  // Kept as a named object because the test compares addresses: the handler must get this very
  // exception, not a copy.
  const EKDBException raised(700, u"bad line");
  session.WriteOnDebugNotification([&](int32_t line, const Exception* exception, bool pause) {
    seenLine = line;
    seenException = exception;
    EXPECT_TRUE(pause);
    session.StatusMessage(u"from the debugger", false);
    session.DebugCompletion(true);
    // If this call reached the handler, seenLine would become 13. If it parked the already empty
    // handlers over the saved ones, nothing would be left to restore.
    session.DebugNotification(line + 1, nullptr, false);  // nested: must not lose the handlers
  });
  session.DebugNotification(12, &raised, true);
  EXPECT_EQ(seenLine, 12);
  EXPECT_EQ(seenException, &raised);
  EXPECT_TRUE(session.Statuses.empty()) << "the status handler was parked";
  EXPECT_EQ(completions, 0);

  // Every handler is back afterwards.
  session.StatusMessage(u"after", false);
  session.DebugCompletion(false);
  EXPECT_EQ(session.Statuses, (std::vector<std::string>{"after"}));
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(session.ReadOnDebugNotification());

  // Also when the debug handler fails.
  session.WriteOnDebugNotification([](int32_t, const Exception*, bool) { throw EKDBException(1, u"x"); });
  EXPECT_THROW(session.DebugNotification(1, nullptr, false), EKDBException);
  EXPECT_TRUE(session.ReadOnStatusMessage());
  EXPECT_TRUE(session.ReadOnDebugCompletion());
}

TEST(SessionManagerStoreCopy, StoreFileToStreamInChunks) {
  TTestSession session;
  session.Store->File = Pattern(150000);
  TKDBMemoryStream dest(-1);
  dest.WriteByte(0xAA);  // the copy lands at the stream's position
  session.SaveStoreFileToStream(u"Backups", u"Nightly.KDBBkp", dest);

  std::vector<uint8_t> expected = {0xAA};
  expected.insert(expected.end(), session.Store->File.begin(), session.Store->File.end());
  EXPECT_EQ(Contents(dest), expected);
  // The full list pins the order: the store is opened before the read begins, and the read is
  // ended before the store is closed.
  EXPECT_EQ(session.Store->Calls,
            (std::vector<std::string>{"OpenStore Backups", "Open 1", "BeginRead Nightly.KDBBkp", "Read 65536",
                                      "Read 65536", "Read 18928", "EndRead", "Close"}));
  EXPECT_EQ(session.Statuses, (std::vector<std::string>{CopyingStatus, CopiedStatus}));
  EXPECT_FALSE(session.Store->ReadOpened());
}

TEST(SessionManagerStoreCopy, StreamToStoreFileFromThePosition) {
  TTestSession session;
  TKDBMemoryStream source(-1);
  std::vector<uint8_t> bytes = Pattern(70000);
  source.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  // Writing left the position at the end. From 1000 on, 69000 bytes remain, which split into 65536
  // and 3464.
  source.WritePosition(1000);
  session.SaveStreamToStoreFile(u"Backups", u"Nightly.KDBBkp", source);

  EXPECT_EQ(session.Store->Written, std::vector<uint8_t>(bytes.begin() + 1000, bytes.end()));
  EXPECT_EQ(session.Store->Calls,
            (std::vector<std::string>{"OpenStore Backups", "Open 1", "BeginWrite Nightly.KDBBkp",
                                      "Write 65536", "Write 3464", "EndWrite", "Close"}));
  EXPECT_EQ(session.Statuses, (std::vector<std::string>{CopyingStatus, CopiedStatus}));
}

// A size of 0 means there is nothing to ask for, so this is a success. A read that answers 0 bytes
// while data is still due is an error instead, as the failure cases show.
TEST(SessionManagerStoreCopy, EmptyFileSucceedsWithoutAnyRead) {
  TTestSession session;
  TKDBMemoryStream dest(-1);
  session.SaveStoreFileToStream(u"Backups", u"Nightly.KDBBkp", dest);
  EXPECT_EQ(dest.ReadSize(), 0);
  EXPECT_EQ(session.Store->Calls, (std::vector<std::string>{"OpenStore Backups", "Open 1",
                                                            "BeginRead Nightly.KDBBkp", "EndRead", "Close"}));
  EXPECT_EQ(session.Statuses, (std::vector<std::string>{CopyingStatus, CopiedStatus}));
}

// After one chunk 65536 of 200000 bytes is 32 percent, after two it is 65, and the handler then
// says stop. Stopping is no error: the read is ended rather than cancelled, nothing is thrown, and
// the closing bracket still reports 100.
TEST(SessionManagerStoreCopy, ProgressHandlerStopsAfterTheCurrentChunk) {
  TTestSession session;
  session.Store->File = Pattern(200000);
  session.WriteProgressInterval(0);
  std::vector<int32_t> percents;
  session.WriteOnProgress([&](int32_t percent, bool& continueWork) {
    percents.push_back(percent);
    continueWork = percent < 50;
  });
  TKDBMemoryStream dest(-1);
  EXPECT_NO_THROW(session.SaveStoreFileToStream(u"Backups", u"Nightly.KDBBkp", dest));
  EXPECT_EQ(dest.ReadSize(), 2 * 65536) << "the chunk that was read when the handler said stop is kept";
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 32, 65, 100}));
  EXPECT_EQ(session.Statuses, (std::vector<std::string>{CopyingStatus, NotCompletedStatus}));
  EXPECT_EQ(session.Store->Calls.back(), "Close");
  EXPECT_EQ(session.Store->Calls[session.Store->Calls.size() - 2], "EndRead");
}

TEST(SessionManagerStoreCopy, FailuresCloseTheStoreEndProgressAndReportNotCompleted) {
  struct Case {
    const char* name;
    bool reading;
    // At most one of these is set per case. The 140000 bytes make three chunks, so 1 fails in the
    // middle of the copy and 0 at its very start.
    int32_t failReadAt, throwReadAt, shortWriteAt;
    // 1306 is raised by the session itself when a count comes up wrong. The store's own 600 must
    // arrive unchanged, with its message not wrapped.
    int32_t code;
    std::string message;
    std::string cancel;
  };
  const Case cases[] = {
      {"read of nothing", true, 1, -1, -1, 1306,
       "Error with the store Backups (Error reading the file Nightly.KDBBkp from the input stream)",
       "CancelRead"},
      {"store read fails", true, -1, 0, -1, 600, "disk gone", "CancelRead"},
      {"short write", false, -1, -1, 1, 1306,
       "Error with the store Backups (Error writing the file Nightly.KDBBkp to the output stream)",
       "CancelWrite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTestSession session;
    session.Store->File = Pattern(140000);
    session.Store->FailReadAt = c.failReadAt;
    session.Store->ThrowReadAt = c.throwReadAt;
    session.Store->ShortWriteAt = c.shortWriteAt;
    std::vector<int32_t> percents;
    // Leaves the continue flag alone, so the copy is not stopped by the handler before it reaches
    // the failing chunk.
    session.WriteOnProgress([&](int32_t percent, bool&) { percents.push_back(percent); });
    TKDBMemoryStream stream(-1);
    if (!c.reading) {
      std::vector<uint8_t> bytes = Pattern(140000);
      stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
      // The copy starts at the stream's position. Left at the end there would be nothing to write,
      // and the short write would not happen.
      stream.WritePosition(0);
    }
    try {
      if (c.reading)
        session.SaveStoreFileToStream(u"Backups", u"Nightly.KDBBkp", stream);
      else
        session.SaveStreamToStoreFile(u"Backups", u"Nightly.KDBBkp", stream);
      ADD_FAILURE() << "no failure reached the caller";
    } catch (const EKDBException& error) {
      EXPECT_EQ(error.ErrorCode(), c.code);
      EXPECT_EQ(ToUtf8(error.ErrorMsg()), c.message);
    }
    const std::vector<std::string>& calls = session.Store->Calls;
    // Has to end the test here, since calls.size() - 2 is unsigned and would wrap to a huge index
    // on a shorter list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], c.cancel);
    EXPECT_EQ(calls.back(), "Close");
    EXPECT_EQ(session.Statuses, (std::vector<std::string>{CopyingStatus, NotCompletedStatus}));
    EXPECT_EQ(session.ReadProgress().ReadUseCount(), 0) << "the progress bracket was closed";
    ASSERT_FALSE(percents.empty());
    // The 100 comes from closing the bracket and says nothing about success; the status message
    // tells the two outcomes apart.
    EXPECT_EQ(percents.back(), 100);
  }
}

TEST(SessionManagerErrors, StoreErrorsNameTheStoreAndFile) {
  TTestSession session;
  struct Case {
    // A pointer to member lets one loop run the three raisers, which share their signature and the
    // code 1306 and differ in the text around the second argument. RaiseStoreError puts that
    // argument in as it stands.
    void (TKDBSessionManager::*raise)(const KString&, const KString&);
    std::string message;
  };
  const Case cases[] = {
      {&TKDBSessionManager::RaiseStoreReadError, "Error with the store S (Error reading from the file F)"},
      {&TKDBSessionManager::RaiseStoreWriteError, "Error with the store S (Error writing to the file F)"},
      {&TKDBSessionManager::RaiseStoreError, "Error with the store S (F)"},
  };
  for (const Case& c : cases) {
    try {
      (session.*c.raise)(u"S", u"F");
      // Reached when the raiser returns normally; without it a raiser that does nothing would
      // pass.
      ADD_FAILURE() << "nothing raised";
    } catch (const EKDBException& error) {
      EXPECT_EQ(error.ErrorCode(), 1306);
      EXPECT_EQ(ToUtf8(error.ErrorMsg()), c.message);
    }
  }
}
