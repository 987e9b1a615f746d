// The engine's log: operation names, the record format in both character sets, the circular
// file (first record, wrapping, reading oldest first across buffers), read-only and corrupt
// logs, locks released on every failure path, a writer in another process waiting for a
// reader, and two processes writing at once without tearing an event.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "engine/base/kdbfunc.h"
#include "engine/base/kdblogmgr.h"
#include "lock_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

TKDBLockSpace LogSpace(TKDBLockType LockType) {
  return LogLockSpace(LockType);
}
TKDBLockSpace ConfigSpace(TKDBLockType LockType) {
  return ConfigurationLockSpace(LockType);
}

// Each field is either fixed or derived from Number, so the expected event can be rebuilt from the
// number alone. The error code carries Number unchanged and serves as the event's identity when a
// log is read back. Number 5 gives category 2 and an encrypted event.
void FillEvent(TKDBLogEvent& Event, int32_t Number) {
  Event.WriteCategory(Number % 3);
  Event.WriteFunctionCode(500);
  Event.WriteErrorCode(Number);
  Event.WriteDescription(u"event " + IntToKStr(Number));
  Event.WriteDateTime(63800000000000 + Number);
  Event.WriteVersion(Currency::FromRaw(23800));
  Event.WriteBuild(2);
  Event.WriteProductType(u"Kelvra");
  Event.WriteUserName(u"Admin");
  Event.WriteProcessName(u"tidewell");
  Event.WriteThreadID(7);
  Event.WriteSessionID(1);
  Event.WriteSessionName(u"Default");
  Event.WriteSessionDescription(u"Scoreboard");
  Event.WriteAddress(u"127.0.0.1");
  Event.WriteEncrypted(Number % 2 == 1);
}

// One session's configuration lock file and log, as the local session sets them up.
struct LogSession {
  // The lock manager is opened before the log manager is made, since the log takes its locks in
  // the configuration's lock file through it. Without Files the session has a file manager, and so
  // descriptors, of its own. The log itself is not opened here, so a test can first set its size
  // or inject faults.
  LogSession(const KString& Folder, int32_t CharacterSet, TKDBFileManager* Files = nullptr)
      : files(Files != nullptr ? Files : &ownFiles) {
    config.CharacterSet = CharacterSet;
    log.CharacterSet = CharacterSet;
    locks = std::make_unique<TestLockManager>(&config, files, Folder + u"KDBConfig.KDBLck",
                                              ConfigReadWriteLockCount);
    locks->Open();
    logs = std::make_unique<TKDBLogManager>(&log, locks.get(), files);
    logs->WriteFileName(Folder + u"KDBConfig.KDBLog");
  }
  // Errors from LogEvent pass through to the test, which checks their codes.
  void Write(int32_t Number) {
    TKDBLogEvent event(logs.get());
    FillEvent(event, Number);
    logs->LogEvent(event);
  }
  // The error codes of the events read, oldest first.
  std::vector<int32_t> ReadAll() {
    // BeginRead and EndRead enclose the whole pass, because the read lock must cover First and
    // each Next. One more Next at the end must answer false again and not start over at the oldest
    // record.
    std::vector<int32_t> numbers;
    TKDBLogEvent event(logs.get());
    logs->BeginRead();
    for (bool more = logs->First(event); more; more = logs->Next(event))
      numbers.push_back(event.ReadErrorCode());
    EXPECT_FALSE(logs->Next(event)) << "nothing after the end";
    logs->EndRead();
    return numbers;
  }
  // One held lock is the normal state: it is the session's slot byte in the configuration's lock
  // file, kept while the manager is open.
  bool NothingHeld() const {
    return log.ReadLockState().Empty() && log.ReadTransactionLockCount() == 0 &&
           locks->ReadHeldLockCount() == 1;
  }

  // Members are destroyed in reverse, so the log manager goes before the lock manager it uses, and
  // both go before the objects and the file manager they point to. Changing the order would leave
  // pointers to destroyed members.
  SharedOSFileManager ownFiles;
  TKDBFileManager* files;
  TestObject config{u"configuration", u"KDBConfig", ConfigSpace};
  TestObject log{u"object", u"Log", LogSpace};
  std::unique_ptr<TestLockManager> locks;
  std::unique_ptr<TKDBLogManager> logs;
};

class LogFiles : public LockFolderTest {
 protected:
  KString LogFile() const { return Path(u"KDBConfig.KDBLog"); }
  // Reads the file directly, past the log manager and its locks, so the tests see what is really
  // on disk.
  std::string Bytes() const {
    auto file = os::TOSFile::Open(LogFile(), {os::ooReadOnly});
    std::string bytes(static_cast<size_t>(file->Size()), '\0');
    file->Read(0, bytes.data(), static_cast<int64_t>(bytes.size()));
    return bytes;
  }
  // The first four bytes hold the number of the record to be written next, counted from 1. Record
  // n starts at 4 + (n - 1) * record size. A new log is empty and has no header, so this may be
  // called only after the first event.
  int32_t Header() const {
    std::string bytes = Bytes();
    int32_t number = 0;
    std::memcpy(&number, bytes.data(), 4);
    return number;
  }
  // Overwrites the number in place and leaves the records alone, which is how the tests make and
  // repair a corrupt header.
  void WriteHeader(int32_t Number) const { os::TOSFile::Open(LogFile(), {})->Write(0, &Number, 4); }
};

// Both ends are included, and From greater than To gives an empty list.
std::vector<int32_t> Range(int32_t From, int32_t To) {
  std::vector<int32_t> numbers;
  for (int32_t number = From; number <= To; ++number) numbers.push_back(number);
  return numbers;
}

}  // namespace

// Unassigned codes below 10000, such as 9, and negative ones are named "None". From 10000 on the
// name is built from the number, up to the largest 32-bit value.
TEST(FunctionCodes, NamesByCode) {
  const std::pair<int32_t, const char16_t*> cases[] = {
      {0, u"None"},
      {1, u"Open Session"},
      {9, u"None"},
      {80, u"Grant Privilege(s)"},
      {214, u"Set to Sequence #"},
      {303, u"Get Server Date/Time"},
      {374, u"Get Script Variable Data"},
      {500, u"Logged Event"},
      {800, u"Ping Server"},
      {9998, u"Login Callback Response"},
      {9999, u"General Callback Response"},
      {-1, u"None"},
      {10000, u"User Function [10000]"},
      {2147483647, u"User Function [2147483647]"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(FunctionCodeToName(code), name) << code;
  KString name;
  FunctionCodeToName(251, name);
  EXPECT_EQ(name, u"Execute Statement");
}

TEST(LogEvents, CategoryNames) {
  // Events that are not read from or written to a log need no manager.
  TKDBLogEvent event(nullptr);
  const std::pair<int32_t, const char16_t*> cases[] = {
      {0, u"Information"}, {1, u"Warning"}, {2, u"Error"}, {3, u""}, {-1, u""}};
  for (const auto& [category, name] : cases) {
    event.WriteCategory(category);
    EXPECT_EQ(event.ReadCategoryName(), name) << category;
  }
  event.WriteFunctionCode(33);
  EXPECT_EQ(event.ReadFunctionName(), u"Open Database");
}

// Fields are packed without gaps, and a text takes its count plus two bytes for each character.
// "event 5" starts at 12 with its count, its 14 bytes run from 16 to 29, and the date follows at
// 30. Later offsets therefore depend on the lengths of the texts before them.
TEST(LogEvents, UnicodeRecordLayout) {
  TKDBLogEvent event(nullptr);
  FillEvent(event, 5);
  TKDBMemoryStream stream(1);
  stream.WriteInteger(-1);  // records need not start at 0
  event.Save(stream);
  EXPECT_EQ(stream.ReadPosition(), 4 + 1024);
  EXPECT_EQ(stream.ReadSize(), 4 + 1024);
  const uint8_t* record = stream.ReadMemory() + 4;
  // Copied with memcpy because packed fields such as the date at offset 30 are not aligned for
  // their type.
  auto integerAt = [&](int offset) {
    int32_t value;
    std::memcpy(&value, record + offset, 4);
    return value;
  };
  auto largeAt = [&](int offset) {
    int64_t value;
    std::memcpy(&value, record + offset, 8);
    return value;
  };
  EXPECT_EQ(integerAt(0), 2);    // category
  EXPECT_EQ(integerAt(4), 500);  // function code
  EXPECT_EQ(integerAt(8), 5);    // error code
  EXPECT_EQ(integerAt(12), 7);   // "event 5": a count of characters, then UTF-16LE
  EXPECT_EQ(record[16], 'e');
  EXPECT_EQ(record[17], 0);
  EXPECT_EQ(largeAt(30), 63800000000005);  // date and time
  EXPECT_EQ(largeAt(38), 23800);           // version 2.38
  EXPECT_EQ(integerAt(46), 2);             // build
  EXPECT_EQ(integerAt(50), 6);             // "Kelvra"
  // The fields end before offset 900; the rest of the fixed 1024 bytes must be zero and not
  // whatever was in memory.
  for (int offset = 900; offset < 1024; ++offset) ASSERT_EQ(record[offset], 0) << offset;

  stream.WritePosition(4);
  TKDBLogEvent loaded(nullptr);
  loaded.Load(stream);
  EXPECT_EQ(stream.ReadPosition(), 4 + 1024);
  EXPECT_TRUE(loaded.Compare(event));
  loaded.WriteUserName(u"ADMIN");
  EXPECT_TRUE(loaded.Compare(event)) << "texts compare without regard to case";
  // Event 5 is odd and so was saved as encrypted; changing this one field must make the comparison
  // fail.
  loaded.WriteEncrypted(false);
  EXPECT_FALSE(loaded.Compare(event));
}

// Cut to their limits, the texts have 476 characters and the other fields and counts take 69
// bytes. In Unicode that is 952 + 69 = 1021 bytes, which fits 1024. In ANSI it is 545, which is 33
// more than 512, so the description shrinks from 300 to 267.
TEST(LogEvents, TextsAreCutToTheirLimitsAndAnsiRecordsKeepEveryField) {
  TKDBLogEvent full(nullptr);
  FillEvent(full, 1);
  full.WriteDescription(KString(400, u'd'));
  full.WriteProductType(KString(20, u'p'));
  full.WriteUserName(KString(40, u'u'));
  full.WriteProcessName(KString(40, u'r'));
  full.WriteSessionName(KString(40, u's'));
  full.WriteSessionDescription(KString(80, u'x'));
  full.WriteAddress(KString(20, u'a'));
  full.WriteEncrypted(true);
  struct Case {
    int32_t characterSet;
    size_t description;
  };
  // 545 bytes of fields do not fit an ANSI record of 512: the description gives way.
  for (Case c : {Case{1, 300}, Case{0, 267}}) {
    SCOPED_TRACE(c.characterSet);
    TKDBMemoryStream stream(c.characterSet);
    full.Save(stream);
    EXPECT_EQ(stream.ReadSize(), LogRecordSize(c.characterSet));
    stream.WritePosition(0);
    TKDBLogEvent loaded(nullptr);
    loaded.Load(stream);
    EXPECT_EQ(loaded.ReadDescription(), KString(c.description, u'd'));
    EXPECT_EQ(loaded.ReadProductType(), KString(10, u'p'));
    EXPECT_EQ(loaded.ReadUserName(), KString(30, u'u'));
    EXPECT_EQ(loaded.ReadProcessName(), KString(30, u'r'));
    EXPECT_EQ(loaded.ReadSessionName(), KString(30, u's'));
    EXPECT_EQ(loaded.ReadSessionDescription(), KString(60, u'x'));
    EXPECT_EQ(loaded.ReadAddress(), KString(16, u'a'));
    EXPECT_TRUE(loaded.ReadEncrypted());
  }
}

TEST(LogEvents, ARecordThatDoesNotFitIsRefusedAndChangesNothing) {
  TKDBMemoryStream stream(1);
  stream.WriteInteger(1);
  stream.WriteInteger(2);
  stream.WriteInteger(3);
  // Sixteen bytes of integers and 1200 of text exceed the record. The characters are really in the
  // stream, so the refusal must come from the record's limit and not from the stream running out.
  stream.WriteInteger(600);  // a description of 600 characters cannot lie in 1024 bytes
  for (int i = 0; i < 600; ++i) stream.WriteChar(u'z');
  TKDBLogEvent event(nullptr);
  FillEvent(event, 9);
  stream.WritePosition(0);
  EXPECT_THROW(event.Load(stream), EKDBStreamError);
  // The position goes back to the start of the record and the event keeps its old fields, so a
  // caller never sees one half loaded.
  EXPECT_EQ(stream.ReadPosition(), 0);
  EXPECT_EQ(event.ReadErrorCode(), 9);
  EXPECT_EQ(event.ReadDescription(), u"event 9");

  TKDBMemoryStream shortStream(1);
  shortStream.WriteInteger(1);
  EXPECT_THROW(event.Load(shortStream), EKDBStreamError) << "less than a record";
}

TEST_F(LogFiles, TheFirstEventGoesToRecordOne) {
  LogSession session(FFolder, 1);
  session.logs->Open();
  EXPECT_EQ(Bytes().size(), 0u) << "a new log has no header until its first event";
  session.Write(1);
  EXPECT_EQ(Bytes().size(), 4u + 1024);
  EXPECT_EQ(Header(), 2);
  // The first record follows the four header bytes directly, and its first field is the category,
  // 1 % 3 = 1.
  int32_t category;
  std::memcpy(&category, Bytes().data() + 4, 4);
  EXPECT_EQ(category, 1);
  EXPECT_TRUE(session.NothingHeld());
  EXPECT_EQ(session.ReadAll(), Range(1, 1));
}

// After the header 262140 bytes remain, which is 255 whole records of 1024. Event 256 therefore
// goes back to record 1, and the header says 2, the record to be overwritten next and so the
// oldest one.
TEST_F(LogFiles, TheLogWrapsAtItsMaximumSizeAndReadsOldestFirst) {
  LogSession session(FFolder, 1);
  session.logs->WriteMaximumFileSize(262144);
  session.logs->Open();
  for (int32_t number = 1; number <= 256; ++number) session.Write(number);
  EXPECT_EQ(Header(), 2);
  EXPECT_EQ(Bytes().size(), 4u + 255 * 1024) << "cut after the last record before wrapping";
  int32_t errorCode;
  std::memcpy(&errorCode, Bytes().data() + 4 + 8, 4);
  EXPECT_EQ(errorCode, 256) << "event 256 went to record 1";
  std::vector<int32_t> expected = Range(2, 256);
  EXPECT_EQ(session.ReadAll(), expected) << "records 2 to 255, then record 1";

  // Event 257 replaces event 2 in record 2, so reading now starts at record 3 and ends with
  // records 1 and 2.
  session.Write(257);
  expected = Range(3, 257);
  EXPECT_EQ(session.ReadAll(), expected);
  EXPECT_TRUE(session.NothingHeld());
}

// 130 records need three fills, of 63, 63 and 4. The last is a partial one, where reading must
// stop at the newest event and not at the end of the buffer.
TEST_F(LogFiles, ReadingRefillsItsBufferUntilTheNewestEvent) {
  LogSession session(FFolder, 0);  // 63 ANSI records per buffer
  session.logs->Open();
  EXPECT_EQ(session.ReadAll(), std::vector<int32_t>{}) << "an empty log";
  for (int32_t number = 1; number <= 130; ++number) session.Write(number);
  EXPECT_EQ(Bytes().size(), 4u + 130 * 512);
  EXPECT_EQ(session.ReadAll(), Range(1, 130));
}

TEST_F(LogFiles, AReadOnlyLogRefusesEventsButCanBeRead) {
  {
    LogSession writer(FFolder, 1);
    writer.logs->Open();
    writer.Write(1);
    writer.Write(2);
  }
  LogSession reader(FFolder, 1);
  int opens = 0;
  // Only the first open of the log file fails. The path is checked so that opens of other files do
  // not use up the count.
  os::SetFaultInjector([&](os::TOSOperation operation, KStringView path) {
    return operation == os::opOpen && path == LogFile() && ++opens == 1 ? EACCES : 0;
  });
  reader.logs->Open();
  os::SetFaultInjector(nullptr);
  EXPECT_TRUE(reader.log.ReadReadOnly());
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { reader.Write(3); }, &message), 101);
  EXPECT_EQ(message, u"There was an error updating the object Log (The file is read-only)");
  EXPECT_EQ(reader.ReadAll(), Range(1, 2)) << "the header is read although no lock was needed";
  EXPECT_TRUE(reader.NothingHeld());
}

TEST_F(LogFiles, FailuresReleaseTheLocksAndKeepTheHeader) {
  RaceTheClock();
  LogSession session(FFolder, 1);
  session.logs->Open();
  session.Write(1);

  // Limited to writes on the log file, so the lock file keeps working and the failure falls inside
  // LogEvent, with the locks already taken.
  os::SetFaultInjector([&](os::TOSOperation operation, KStringView path) {
    return operation == os::opWrite && path == LogFile() ? EIO : 0;
  });
  EXPECT_EQ(ErrorCodeOf([&] { session.Write(2); }), 101);
  os::SetFaultInjector(nullptr);
  EXPECT_TRUE(session.NothingHeld());
  // Still 2, so the next event goes to the record that the failed one would have used.
  EXPECT_EQ(Header(), 2);

  // Another session holds the log's transaction byte: the writer times out.
  LogSession other(FFolder, 1);
  // The other session has its own descriptor, so this is a real conflict over the log's
  // transaction byte in the lock file.
  ASSERT_TRUE(other.locks->LockObject(&other.log, ltTransaction, -1));
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.Write(2); }, &message), 300);
  EXPECT_EQ(message, u"Cannot lock the object Log for transaction access");
  EXPECT_TRUE(session.NothingHeld());
  other.locks->UnlockObject(&other.log, ltTransaction);

  session.Write(2);
  EXPECT_EQ(session.ReadAll(), Range(1, 2)) << "the failed attempts left no trace";
}

TEST_F(LogFiles, ACorruptHeaderIsReportedAndReleasesEverything) {
  LogSession session(FFolder, 1);
  session.logs->Open();
  session.Write(1);
  // With one record in the file the next can be at most 2, so 3 points past the end just as
  // 1000000 does, and numbers below 1 name no record. Reading and writing both check this before
  // they trust the header.
  for (int32_t header : {0, -5, 3, 1000000}) {
    SCOPED_TRACE(header);
    WriteHeader(header);
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { session.logs->BeginRead(); }, &message), 601);
    EXPECT_NE(message.find(u"The file " + LogFile() + u" is corrupt"), KString::npos) << ToUtf8(message);
    EXPECT_EQ(ErrorCodeOf([&] { session.Write(2); }), 601);
    EXPECT_TRUE(session.NothingHeld());
  }
  // With the right number back, the log works again: the refused writes changed no record.
  WriteHeader(2);
  session.Write(2);
  EXPECT_EQ(session.ReadAll(), Range(1, 2));
}

TEST_F(LogFiles, ChangesAreAnnouncedOnceEveryLockIsReleased) {
  LogSession session(FFolder, 1);
  session.logs->Open();
  int announced = 0;
  // The handler may want to read the log itself, so it must run after the locks are gone. It is
  // called for the session's own writes and when CheckForChanges finds those of others.
  session.logs->WriteLogEventsChanged([&](TKDBLockableObject* log) {
    EXPECT_EQ(log, &session.log);
    EXPECT_TRUE(session.NothingHeld()) << "the handler runs without the log's locks";
    ++announced;
  });
  session.Write(1);
  EXPECT_EQ(announced, 1);
  // The session's own event was announced already and must not be found a second time.
  EXPECT_FALSE(session.logs->CheckForChanges());

  LogSession other(FFolder, 1);
  other.logs->Open();
  other.Write(2);
  EXPECT_TRUE(session.logs->CheckForChanges());
  EXPECT_EQ(announced, 2);
  session.logs->Drop();
  EXPECT_FALSE(os::FileExists(LogFile()));
}

TEST_F(LogFiles, AWriterInAnotherProcessWaitsForTheReaders) {
  LogSession reader(FFolder, 1);
  reader.logs->Open();
  reader.Write(1);
  // Holds the log's read lock until EndRead. A writer in another process needs the whole write
  // range, which contains this reader's byte.
  reader.logs->BeginRead();
  TKDBLogEvent event(reader.logs.get());
  ASSERT_TRUE(reader.logs->First(event));

  // Exit codes: 0 written, 3 refused with the lock error, anything else a failure.
  auto writeInChild = [&](int32_t Number) {
    // The child opens a session of its own, with a short time-out so that the refusal comes soon.
    // It ends through _exit, so the parent's objects copied by the fork are not destroyed there
    // and the test does not run on twice.
    pid_t child = ::fork();
    if (child == 0) {
      int code = 1;
      try {
        LogSession writer(FFolder, 1);
        writer.log.Timeout = 200;
        writer.logs->Open();
        writer.Write(Number);
        code = 0;
      } catch (const EKDBException& e) {
        code = e.ErrorCode() == 300 ? 3 : 2;
      } catch (...) {
      }
      ::_exit(code);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code and gives -1, which matches neither expected
    // result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(writeInChild(2), 3) << "the write lock waits for this process's reader";
  reader.logs->EndRead();
  EXPECT_EQ(writeInChild(2), 0);
  EXPECT_TRUE(reader.logs->CheckForChanges());
  EXPECT_EQ(reader.ReadAll(), Range(1, 2));
}

namespace {

// Every field of event Number as FillEvent writes it, in one line.
std::string Whole(const TKDBLogEvent& Event) {
  // Unlike Compare, this also tells upper from lower case, and a mismatch prints both lines in
  // full.
  return std::to_string(Event.ReadCategory()) + "|" + std::to_string(Event.ReadFunctionCode()) + "|" +
         std::to_string(Event.ReadErrorCode()) + "|" + ToUtf8(Event.ReadDescription()) + "|" +
         std::to_string(Event.ReadDateTime()) + "|" + ToUtf8(Event.ReadUserName()) + "|" +
         ToUtf8(Event.ReadSessionDescription()) + "|" + ToUtf8(Event.ReadAddress()) + "|" +
         std::to_string(Event.ReadEncrypted());
}

}  // namespace

// The second writer finds no log and is held just before it creates one, while the first one
// creates the log and writes; then both write at once. Making the log must not empty it under
// events already written, and no event may be torn.
TEST_F(LogFiles, TwoProcessesLoggingAtOnceLeaveEveryEventWhole) {
  // Together 300 records of 1024 bytes, far below the 4 MiB limit set for the log, so it never
  // wraps and a missing event is a lost one.
  constexpr int32_t PerChild = 150;
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Exit code 0: every event written.
  auto writer = [&](int32_t First, bool HoldCreation) {
    pid_t child = ::fork();
    if (child == 0) {
      int code = 1;
      try {
        if (HoldCreation)
          os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
            // Runs in the child inside the open of the log file. It reports with one byte that it
            // has got there and then blocks until the parent answers; returning 0 lets the open go
            // ahead.
            if (Operation == os::opOpen && Path == LogFile()) {
              char byte = 'h';
              if (::write(held[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) != 1) ::_exit(5);
            }
            return 0;
          });
        LogSession session(FFolder, 1);
        // The writers keep each other waiting for the log's locks, so the time-out is long enough
        // that a busy machine does not turn into a refusal.
        session.log.Timeout = 60000;
        session.logs->WriteMaximumFileSize(4 * 1024 * 1024);
        session.logs->Open();
        os::SetFaultInjector(nullptr);
        // Each process numbers its events from its own start, 1000 or 2000, so the reader can tell
        // whose event it has.
        for (int32_t number = First; number < First + PerChild; ++number) session.Write(number);
        code = 0;
      } catch (...) {
      }
      ::_exit(code);
    }
    return child;
  };
  pid_t late = writer(2000, true);
  char byte = 0;
  // The early writer may start only after this byte, or the late one might find the log already
  // there.
  ASSERT_EQ(::read(held[0], &byte, 1), 1) << "the late writer reached the creation";
  pid_t early = writer(1000, false);
  ::usleep(300000);  // time enough for the early writer, were it not kept waiting
  EXPECT_EQ(::write(release[1], "r", 1), 1);
  for (pid_t child : {early, late}) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);

  LogSession reader(FFolder, 1);
  reader.logs->Open();
  TKDBLogEvent event(reader.logs.get());
  TKDBLogEvent expected(nullptr);
  std::vector<int32_t> earlyNumbers, lateNumbers;
  reader.logs->BeginRead();
  for (bool more = reader.logs->First(event); more; more = reader.logs->Next(event)) {
    int32_t number = event.ReadErrorCode();
    // Rebuilds the event from the number that was read. A record mixed from two writers would
    // differ in some field from the one its error code promises.
    FillEvent(expected, number);
    EXPECT_EQ(Whole(event), Whole(expected));
    (number < 2000 ? earlyNumbers : lateNumbers).push_back(number);
  }
  reader.logs->EndRead();
  // The two sequences may be interleaved in the file in any way, but within each the order of
  // writing must be kept.
  EXPECT_EQ(earlyNumbers, Range(1000, 1000 + PerChild - 1)) << "each writer's events in its order, none lost";
  EXPECT_EQ(lateNumbers, Range(2000, 2000 + PerChild - 1));
  EXPECT_EQ(Bytes().size(), 4u + 2 * PerChild * 1024) << "one record per event";
  EXPECT_TRUE(reader.NothingHeld());
}
