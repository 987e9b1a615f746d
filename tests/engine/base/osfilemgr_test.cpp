// Engine files on disk: share modes and the read-only fallback, byte-range locks between
// descriptors and between processes, renames that never overwrite, names whose file another
// process replaced while this one held it open, head looks racing the handle's close, folders,
// and buffered
// files (close and age flushes, the flush timer, and refused writes that are reported and
// kept, never claimed to have landed).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbosfilemgr.h"
#include "platform/os/ossystem.h"
#include "tests/support/tempfolder.h"

using namespace kdb;

namespace {

// Byte-range locks on the disk files, as the engine uses them when other processes share
// its files.
class SharedOSFileManager : public TKDBOSFileManager {
 public:
  // Initialises itself, so a test can use it straight after construction. TestBufferedManager
  // leaves that call to the test, which lets the timer test look at the state before it.
  SharedOSFileManager() { Initialize(); }
  // The base manager answers true. With false, a file's handle and its registry entry go when its
  // last user closes, and its locks count against other descriptors.
  bool GetExclusiveFileAccess() override { return false; }
};

// Buffered files whose tests drive every flush themselves, or a timer of FlushSeconds.
class TestBufferedManager : public TKDBBufferedOSFileManager {
 public:
  // With the default of 0 seconds the tests call Flush or FlushFiles themselves. The default age
  // of 120 seconds is the limit that the age test walks up to.
  explicit TestBufferedManager(int32_t flushSeconds = 0, int32_t flushAge = 120)
      : FFlushSeconds(flushSeconds), FFlushAge(flushAge) {}
  int32_t GetFlushInterval() override { return FFlushSeconds; }
  int32_t GetFileBufferFlushAge(KStringView) override { return FFlushAge; }
  // Small blocks keep the numbers easy to follow: 1000 written bytes span two blocks, and a single
  // changed byte already counts as 512 dirty bytes.
  int32_t GetFileBufferBlockSize(KStringView) override { return 512; }

 private:
  int32_t FFlushSeconds;
  int32_t FFlushAge;
};

// Time moves only when a test changes Unix, so the flush age can be crossed to the millisecond
// without waiting. The value is atomic, so another thread may read it while the test moves it.
class FixedClock : public os::TOSClock {
 public:
  std::atomic<int64_t> Unix{1700000000000};
  int64_t UnixTimeMs() override { return Unix.load(); }
  int32_t UtcOffsetSeconds(int64_t) override { return 0; }
};

class DiskFiles : public ::testing::Test {
 protected:
  // The fault injector and the clock are process-wide, so one left installed would act on the next
  // test. This also runs when a fatal assertion ends the test body early.
  void TearDown() override {
    os::SetFaultInjector(nullptr);
    os::SetClock(nullptr);
  }
  KString Path(KStringView name) const { return FFolder + KString(name); }

  // ASSERT_EQ returns only from this helper and needs it to return void, so a test whose write
  // falls short records the failure and goes on. Writing starts at the stream's current position.
  static void WriteText(TKDBFileStream& stream, std::string_view text) {
    ASSERT_EQ(stream.Write(text.data(), static_cast<int32_t>(text.size())),
              static_cast<int32_t>(text.size()));
  }
  // The file's bytes on disk, read past every cache.
  static std::string DiskText(const KString& path) {
    // Opening through os::TOSFile goes round the managers, so bytes that still wait in a buffered
    // manager's blocks do not show up here.
    auto file = os::TOSFile::Open(path, {os::ooReadOnly});
    std::string text(static_cast<size_t>(file->Size()), '\0');
    file->Read(0, text.data(), static_cast<int64_t>(text.size()));
    return text;
  }
  // Returns the message of the engine exception that action throws, or an empty string when it
  // throws nothing, so callers compare the text or check that it is not empty. A different code is
  // recorded as a failure but the message still comes back. The default of 600 fits the disk
  // errors here; failed flushes of buffered files carry 601.
  static KString ErrorOf(const std::function<void()>& action, int32_t code = 600) {
    try {
      action();
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ErrorCode(), code) << ToUtf8(e.ErrorMsg());
      return e.ErrorMsg();
    }
    return KString();
  }
  // Makes writes to path fail with EIO until cleared.
  static void RefuseWritesTo(const KString& path) {
    // The path is captured by value because the injector lives on after this call returns. Only
    // writes to exactly this path fail: opening or reading the file, and writing to other files,
    // get 0 and go ahead.
    os::SetFaultInjector([path](os::TOSOperation operation, KStringView target) {
      return operation == os::opWrite && target == path ? EIO : 0;
    });
  }

  // Must stay declared before FFolder, since members are initialised in declaration order and
  // FFolder takes its value from this one.
  testing_support::TTempFolder FScratch{"kdbfiles"};
  KString FFolder = FScratch.Folder();
};

}  // namespace

// Creating and then opening one name gives two streams on a single registered file, so the
// registry counts 1 file with a use count of 2. Once both streams are gone the queries by name
// must still answer, with nothing registered to ask.
TEST_F(DiskFiles, CreateOpenAndShareOneObjectPerName) {
  SharedOSFileManager manager;
  KString name = Path(u"table.KDBTbl");
  auto created = manager.CreateFile(name, {});
  WriteText(*created, "rows");
  auto opened = manager.OpenFile(name, {});
  EXPECT_EQ(manager.ReadNumFiles(), 1);
  EXPECT_EQ(manager.ReadFiles(0)->ReadUseCount(), 2);
  EXPECT_FALSE(opened->ReadOptions().Contains(foReadOnly));
  EXPECT_GT(opened->ReadCreated(), 0);
  EXPECT_GT(opened->ReadModified(), 0);
  created.reset();
  opened.reset();
  EXPECT_EQ(manager.ReadNumFiles(), 0) << "idle disk files leave a shared manager's registry";
  EXPECT_TRUE(manager.FileExists(name, {}));
  EXPECT_EQ(manager.FileSize(name, {}), 4);
  EXPECT_GT(manager.FileModification(name, {}), 0);

  KString missing = Path(u"missing.KDBTbl");
  // The whole text is compared here: the manager's own wording with the full path, then the
  // system's message for the missing file.
  EXPECT_EQ(ErrorOf([&] { manager.OpenFile(missing, {}); }),
            u"File manager error (Cannot open file " + missing + u" (OS Error: No such file or directory))");
  EXPECT_EQ(manager.ReadNumFiles(), 0) << "a failed open leaves nothing registered";
}

// The first open of each manager is refused with EACCES, and the manager is expected to try once
// more for reading only. The caller gets a working stream and learns of the fallback only through
// foReadOnly in its options.
TEST_F(DiskFiles, FilesThatRefuseWritingOpenForReading) {
  KString name = Path(u"readonly.dat");
  os::TOSFile::Open(name, {os::ooCreate})->Write(0, "data", 4);
  SharedOSFileManager plain;
  TestBufferedManager buffered;
  buffered.Initialize();
  for (TKDBFileManager* manager :
       {static_cast<TKDBFileManager*>(&plain), static_cast<TKDBFileManager*>(&buffered)}) {
    // Counted afresh for each manager, so that each one has its own first attempt refused and its
    // second let through.
    int opens = 0;
    os::SetFaultInjector([&](os::TOSOperation operation, KStringView) {
      return operation == os::opOpen && ++opens == 1 ? EACCES : 0;  // the read-write attempt only
    });
    auto stream = manager->OpenFile(name, {});
    // The injector refers to the local counter, so it has to be removed before this round of the
    // loop ends.
    os::SetFaultInjector(nullptr);
    EXPECT_TRUE(stream->ReadOptions().Contains(foReadOnly));
    EXPECT_EQ(stream->Write("x", 1), -1) << "a write through a read-only file is refused at once";
    // The refused write must not move the position; otherwise the read below would not get all 4
    // bytes from the start.
    EXPECT_EQ(stream->ReadPosition(), 0);
    char buffer[4];
    EXPECT_EQ(stream->Read(buffer, 4), 4);
  }
  EXPECT_EQ(DiskText(name), "data");
}

// The holder's lock covers bytes 100 to 109. Byte 105 lies inside it, 109 is its last byte and is
// refused to the other descriptor, and 110 is the first byte past the end and is granted.
TEST_F(DiskFiles, LocksConflictBetweenDescriptorsAndProcesses) {
  KString name = Path(u"locks.KDBLck");
  SharedOSFileManager first;
  SharedOSFileManager second;  // its own file object, so its own descriptor
  auto holder = first.CreateFile(name, {});
  auto other = second.OpenFile(name, {});
  EXPECT_TRUE(holder->LockRegion(100, 10));
  EXPECT_FALSE(holder->LockRegion(105, 1)) << "an overlap through the same file object";
  EXPECT_FALSE(other->LockRegion(109, 1)) << "a range another descriptor holds";
  EXPECT_TRUE(other->LockRegion(110, 1));
  EXPECT_FALSE(other->UnlockRegion(50, 1)) << "a range never locked";
  EXPECT_FALSE(holder->UnlockRegion(100, 5)) << "an unlock needs the exact range";

  // The child opens the file anew through its own manager, so its lock requests come from a
  // descriptor of its own and not from one inherited over the fork.
  pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // Expectations recorded in the child would stay in its own copy of the process. The results
    // therefore travel as bits in the exit status, where 0 means that both locks were answered as
    // expected.
    int status = 0;
    try {
      SharedOSFileManager process;
      auto stream = process.OpenFile(name, {});
      if (stream->LockRegion(100, 1)) status |= 1;   // held by the parent
      if (!stream->LockRegion(200, 1)) status |= 2;  // free
    } catch (...) {
      // An exception must not leave this block: the child would unwind into its copy of the test
      // and go on running as a second test process.
      status |= 4;
    }
    ::_exit(status);
  }
  int status = 0;
  // The wait comes before the unlock below, so the parent still holds 100 to 109 for as long as
  // the child is probing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "bit 1: the held range was granted, 2: a free range refused, 4: failure";

  EXPECT_TRUE(holder->UnlockRegion(100, 10));
  // After the exact unlock the other descriptor gets the same full range, so no part of the first
  // lock is left behind.
  EXPECT_TRUE(other->LockRegion(100, 10));
}

// An exclusive manager keeps a lockable file's handle open after the last stream closes, which
// shuts other managers out until Reset. The test follows one file through close, refusal
// elsewhere, reopening, recreating and finally Reset.
TEST_F(DiskFiles, ExclusiveAccessKeepsLockableFilesOpenAndToItself) {
  TKDBOSFileManager exclusive;  // exclusive access is the base manager's default
  exclusive.Initialize();
  KString name = Path(u"config.KDBCfg");
  auto stream = exclusive.CreateFile(name, {foLockable});
  WriteText(*stream, "config");
  EXPECT_TRUE(stream->LockRegion(0, 10));
  stream.reset();
  ASSERT_EQ(exclusive.ReadNumFiles(), 1) << "idle files stay registered";
  EXPECT_TRUE(static_cast<TKDBOSFile*>(exclusive.ReadFiles(0))->HandleOpen()) << "and keep their handle";

  SharedOSFileManager outsider;
  // Only the start of the message is looked for, since the system's reason for the refusal is not
  // the point here.
  KString refused = ErrorOf([&] { outsider.OpenFile(name, {}); });
  EXPECT_NE(refused.find(u"Cannot open file"), KString::npos) << ToUtf8(refused);

  auto reopened = exclusive.OpenFile(name, {foLockable});
  // The 6 bytes of "config" are there again through the kept file.
  EXPECT_EQ(reopened->ReadSize(), 6);
  EXPECT_TRUE(reopened->LockRegion(0, 10)) << "the last close released the in-process locks";
  reopened.reset();
  auto recreated = exclusive.CreateFile(name, {foLockable});
  EXPECT_EQ(recreated->ReadSize(), 0) << "creating a file kept open still empties it";
  recreated.reset();
  exclusive.Reset();
  EXPECT_NO_THROW(outsider.OpenFile(name, {})) << "Reset closed the kept handle";
}

// Another process exchanges a new file under a name while this manager holds the old file open,
// once for a user and once parked (a table kept idle): each operation on the name reaches the
// new file and is not refused for the old one's users. The parked stream is closed; the user
// reads the old file until it closes, and its close touches nothing under the name.
TEST_F(DiskFiles, AFileReplacedUnderItsNameIsNoLongerTakenForIt) {
  KString name = Path(u"table.KDBTbl");
  KString other = Path(u"other.KDBTbl");
  auto put = [](const KString& Path, std::string_view Text) {
    auto file = os::TOSFile::Open(Path, {os::ooCreate});
    file->Write(0, Text.data(), static_cast<int64_t>(Text.size()));
    file->Close();
  };
  // Seeks to the start first, so the result does not depend on where the stream stood, and takes
  // the length from the stream itself. For a replaced file this yields the old file's bytes, not
  // those now under the name.
  auto text = [](TKDBFileStream& Stream) {
    std::string bytes(static_cast<size_t>(Stream.ReadSize()), '\0');
    Stream.Seek(0, orBeginning);
    EXPECT_EQ(Stream.Read(bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    return bytes;
  };
  // Use runs after the exchange, while the manager still holds the old file. Name is compared with
  // the disk only after the remaining user has closed too.
  struct Case {
    const char* What;
    std::function<void(TKDBFileManager&)> Use;
    std::string Name;  // what the name holds afterwards; empty: nothing
  };
  // Before Use runs, the name holds "new" and the other name holds "old". Opening therefore reads
  // "new", creating leaves "made", exchanging once more brings "old" back, and renaming or
  // deleting leaves no file under the name.
  const std::vector<Case> cases = {
      {"open", [&](TKDBFileManager& Files) { EXPECT_EQ(text(*Files.OpenFile(name, {})), "new"); }, "new"},
      {"create", [&](TKDBFileManager& Files) { WriteText(*Files.CreateFile(name, {}), "made"); }, "made"},
      {"rename", [&](TKDBFileManager& Files) { Files.RenameFile(name, Path(u"moved.KDBTbl")); }, ""},
      {"exchange", [&](TKDBFileManager& Files) { Files.ExchangeFiles(name, other); }, "old"},
      {"delete", [&](TKDBFileManager& Files) { Files.DeleteFile(name); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The cases share one folder, so what the case before left under these three names is cleared
    // first. A leftover target would matter to the rename, which refuses to overwrite.
    for (const KString& path : {name, other, Path(u"moved.KDBTbl")})
      if (os::FileExists(path)) os::DeleteFile(path);
    put(name, "old");
    // A new manager for each case makes the final count of registered files speak for that case
    // alone.
    SharedOSFileManager manager;
    std::unique_ptr<TKDBFileStream> user = manager.OpenFile(name, {});
    std::unique_ptr<TKDBFileStream> parked = manager.OpenFile(name, {});
    // One stream stays in use and the other is idle but kept open. The two are expected to fare
    // differently once the name is used again.
    parked->Park();
    put(other, "new");
    // Done through the os layer, so the manager is not told, just as when another process does it.
    // Its open handles stay with the file holding "old", which now lies under the other name.
    os::ExchangeFiles(name, other);
    EXPECT_FALSE(user->HoldsNamedFile());

    EXPECT_NO_THROW(c.Use(manager));
    EXPECT_FALSE(parked->Unpark()) << "the parked stream of the replaced file was closed";
    EXPECT_EQ(text(*user), "old") << "the user keeps the file it opened";
    // The user closes before the checks below, so they also catch a close that would remove or
    // change the new file under the name.
    user.reset();
    EXPECT_EQ(manager.ReadNumFiles(), 0);
    // A missing file is turned into an empty string, which is how the table above describes a name
    // that holds nothing.
    EXPECT_EQ(os::FileExists(name) ? DiskText(name) : std::string(), c.Name);
  }
}

namespace {

// A disk file whose handle the test opens and closes itself, as a last close or a force close
// by another session would.
class WatchedFile : public TKDBOSFile {
 public:
  using TKDBOSFile::TKDBOSFile;
  // The section is held around PrepareOpen and likewise around CloseHandle below. Head looks do
  // not take it, so they can run in the middle of either, which is the race these tests provoke.
  void OpenHandle() {
    TKDBSectionGuard guard(FFileSection);
    PrepareOpen();
  }
  void CloseHandleNow() {
    TKDBSectionGuard guard(FFileSection);
    CloseHandle();
  }
};

// A table's row and index files, whose heads are "rowshead" and "idxhead!", their handles open.
struct RowAndIndexHeads {
  // Both file objects are built directly and not through OpenFile, and before anything is on disk.
  // The body then writes the heads, and only after that are the handles opened, so each handle
  // finds its 8 bytes.
  RowAndIndexHeads(const KString& RowsName, const KString& IndexName)
      : Rows(&Manager, RowsName, {}), Index(&Manager, IndexName, {}) {
    for (const KString& name : {RowsName, IndexName}) {
      auto file = os::TOSFile::Open(name, {os::ooCreate});
      file->Write(0, name == RowsName ? "rowshead" : "idxhead!", 8);
    }
    Rows.OpenHandle();
    Index.OpenHandle();
  }
  // Declared before the two files because they keep a pointer to it: it is constructed first and
  // destroyed last.
  SharedOSFileManager Manager;
  WatchedFile Rows;
  WatchedFile Index;
};

}  // namespace

// The head is looked at without the file's section: a look racing the handle's close and
// reopening never faults and never answers for a closed file, and a handle reopened on a file
// put under the name since shows that file's bytes.
TEST_F(DiskFiles, HeadLooksRaceTheHandlesCloseAndShowTheFileOpenedSince) {
  KString name = Path(u"watched.KDBTbl");
  auto put = [&](std::string_view Text) {
    auto file = os::TOSFile::Open(name, {os::ooCreate});
    file->Write(0, Text.data(), static_cast<int64_t>(Text.size()));
  };
  put("header-1");
  SharedOSFileManager manager;
  WatchedFile file(&manager, name, {});
  EXPECT_FALSE(file.HeadMatches(8, "header-1")) << "no handle yet";
  file.OpenHandle();
  char head[8] = {};
  ASSERT_TRUE(file.ReadHead(8, head));
  EXPECT_EQ(std::string(head, 8), "header-1");
  EXPECT_TRUE(file.HeadMatches(8, "header-1"));
  // Only the last byte differs, so all 8 bytes have to be compared.
  EXPECT_FALSE(file.HeadMatches(8, "header-2"));

  // The reader only counts; the main thread judges the totals after the join.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> looks{0};
  std::atomic<int64_t> wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      char bytes[8];
      // Open: the very bytes; closed: False. Never anything else, never a fault.
      if (file.ReadHead(8, bytes) && std::memcmp(bytes, "header-1", 8) != 0) ++wrong;
      // During this phase the file never holds "header-2", so True is wrong whether the handle is
      // open or closed.
      if (file.HeadMatches(8, "header-2")) ++wrong;
      // Both answers are right here, depending on the moment, so the result is dropped. The call
      // is made to run the matching path against a close.
      file.HeadMatches(8, "header-1");
      ++looks;
    }
  });
  // Goes on until 2000 rounds are done and the reader has looked at least 100 times. A reader
  // thread that starts late therefore still meets some closes.
  for (int round = 0; round < 2000 || looks.load() < 100; ++round) {
    file.CloseHandleNow();
    // This thread has just closed the handle and only it reopens it, so False is certain here,
    // whatever the reader is doing.
    EXPECT_FALSE(file.HeadMatches(8, "header-1"));
    file.OpenHandle();
  }
  // The reader has to be gone before the content changes, since it counts any bytes other than
  // "header-1" as wrong.
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);

  file.CloseHandleNow();
  // Rewriting the old file tells two mistakes apart from success below: a view kept from the old
  // file would now show "header-X", while the file exchanged in shows "header-2".
  put("header-X");  // the same file, rewritten while no handle was open
  KString other = Path(u"other.KDBTbl");
  {
    auto next = os::TOSFile::Open(other, {os::ooCreate});
    next->Write(0, "header-2", 8);
  }
  os::ExchangeFiles(name, other);  // and now another file under the name
  file.OpenHandle();
  EXPECT_TRUE(file.HeadMatches(8, "header-2"));
  EXPECT_FALSE(file.HeadMatches(8, "header-X")) << "not the view of the file the name held before";
  file.CloseHandleNow();
}

// Two heads looked at together answer what both HeadMatches would: a difference in either, or
// either handle closed, answers False.
TEST_F(DiskFiles, TwoHeadsLookedAtTogetherAnswerForBoth) {
  // Each difference is tried alone with the other head correct, so neither comparison can hide
  // behind the other. The wrong heads differ in letter case only and keep the length of 8, so the
  // bytes must match exactly.
  RowAndIndexHeads heads(Path(u"rows.KDBTbl"), Path(u"rows.KDBIdx"));
  WatchedFile& rows = heads.Rows;
  WatchedFile& index = heads.Index;
  EXPECT_TRUE(rows.HeadsMatch(8, "rowshead", index, 8, "idxhead!"));
  EXPECT_FALSE(rows.HeadsMatch(8, "rowsHEAD", index, 8, "idxhead!")) << "the first head differs";
  EXPECT_FALSE(rows.HeadsMatch(8, "rowshead", index, 8, "idxHEAD!")) << "the second head differs";
  index.CloseHandleNow();
  EXPECT_FALSE(rows.HeadsMatch(8, "rowshead", index, 8, "idxhead!")) << "the second handle closed";
  // Reopening the second handle is enough for the pair to match again; the first one stayed open
  // throughout.
  index.OpenHandle();
  EXPECT_TRUE(rows.HeadsMatch(8, "rowshead", index, 8, "idxhead!"));
  rows.CloseHandleNow();
  index.CloseHandleNow();
}

// A paired look races either handle's close as a single look does: never a fault, never an
// answer for a closed file, and both heads as they are once the handles stay open.
TEST_F(DiskFiles, TwoHeadsLookedAtTogetherRaceEitherHandlesClose) {
  RowAndIndexHeads heads(Path(u"rows.KDBTbl"), Path(u"rows.KDBIdx"));
  WatchedFile& rows = heads.Rows;
  WatchedFile& index = heads.Index;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> looks{0};
  std::atomic<int64_t> wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // The row file's head is never "rowsHEAD", so True is wrong even while both handles are
      // open.
      if (rows.HeadsMatch(8, "rowsHEAD", index, 8, "idxhead!")) ++wrong;
      // The same wrong head is asked for with the files in swapped roles, so each file serves both
      // as the one called and as the one passed in.
      if (index.HeadsMatch(8, "idxhead!", rows, 8, "rowsHEAD")) ++wrong;
      // The heads are right, so the answer depends only on whether a handle is closed at that
      // moment and is not counted.
      rows.HeadsMatch(8, "rowshead", index, 8, "idxhead!");
      ++looks;
    }
  });
  for (int round = 0; round < 2000 || looks.load() < 100; ++round) {
    // Even rounds close the row file and odd rounds the index file, while the other stays open.
    // One closed handle must be enough for False.
    WatchedFile& closed = round % 2 == 0 ? rows : index;
    closed.CloseHandleNow();
    EXPECT_FALSE(rows.HeadsMatch(8, "rowshead", index, 8, "idxhead!"));
    closed.OpenHandle();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(rows.HeadsMatch(8, "rowshead", index, 8, "idxhead!"));
  rows.CloseHandleNow();
  index.CloseHandleNow();
}

// A rename onto an existing name fails and leaves both files as they were. The later rename to a
// free name shows that the source survived the refusal with its content.
TEST_F(DiskFiles, RenamesNeverOverwriteAndDeletesReportFailures) {
  SharedOSFileManager manager;
  KString source = Path(u"a.dat");
  KString target = Path(u"b.dat");
  // The stream is a temporary and closes at the end of the statement, so neither file has a user
  // when the rename is tried.
  WriteText(*manager.CreateFile(source, {}), "a");
  WriteText(*manager.CreateFile(target, {}), "b");
  KString refused = ErrorOf([&] { manager.RenameFile(source, target); });
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
  // system's reason after it open.
  EXPECT_EQ(refused.rfind(u"File manager error (Cannot rename the file " + source + u" to " + target, 0), 0u)
      << ToUtf8(refused);
  EXPECT_EQ(DiskText(target), "b");
  manager.RenameFile(source, Path(u"c.dat"));
  EXPECT_EQ(DiskText(Path(u"c.dat")), "a");
  EXPECT_FALSE(os::FileExists(source));
  manager.DeleteFile(Path(u"c.dat"));
  EXPECT_FALSE(os::FileExists(Path(u"c.dat")));
  // The file went with the delete above, so a second delete has nothing to remove and must raise
  // an error instead of passing silently.
  KString missing = ErrorOf([&] { manager.DeleteFile(Path(u"c.dat")); });
  EXPECT_EQ(missing.rfind(u"File manager error (Cannot delete the file ", 0), 0u) << ToUtf8(missing);
}

TEST_F(DiskFiles, TemporaryFilesLeaveTheDiskWithTheirLastUser) {
  SharedOSFileManager plain;
  KString scratch = Path(u"scratch.tmp");
  auto stream = plain.CreateFile(scratch, {foTemporary});
  WriteText(*stream, "scratch");
  EXPECT_TRUE(os::FileExists(scratch));
  stream.reset();
  EXPECT_FALSE(os::FileExists(scratch));

  TestBufferedManager buffered;
  buffered.Initialize();
  KString sorted = Path(u"sorted.tmp");
  auto open = buffered.CreateFile(sorted, {foTemporary, foExclusive});
  WriteText(*open, "rows");
  buffered.Reset();  // the engine closing under a user: the user's end all the same
  EXPECT_FALSE(os::FileExists(sorted));
  EXPECT_TRUE(open->ReadClosed());
}

// The first folder exists beforehand and CreatePath has to add the two missing levels below it. It
// accepts a trailing slash and answers True for a folder that is already there.
TEST_F(DiskFiles, FoldersAndFileQueries) {
  SharedOSFileManager manager;
  KString deep = Path(u"one/two/three");
  ASSERT_TRUE(os::CreateDirectory(Path(u"one")));
  EXPECT_TRUE(manager.CreatePath(deep + u"/"));
  EXPECT_TRUE(manager.PathExists(deep));
  EXPECT_TRUE(manager.CreatePath(Path(u"one/")));
  EXPECT_TRUE(manager.FileExists(Path(u"one"), {})) << "a folder counts";
  // A folder counts as existing, yet its size and creation time come back as 0, so a 0 from these
  // queries does not mean that the name is free.
  EXPECT_EQ(manager.FileSize(Path(u"one"), {}), 0);
  EXPECT_EQ(manager.FileCreation(Path(u"one"), {}), 0);
  EXPECT_FALSE(manager.DeletePath(Path(u"one"))) << "only an empty folder goes";
  EXPECT_TRUE(manager.DeletePath(deep));
  EXPECT_FALSE(manager.PathExists(deep));

  manager.CreateFile(Path(u"one/t1.KDBTbl"), {});
  manager.CreateFile(Path(u"one/t2.KDBTbl"), {});
  manager.CreateFile(Path(u"one/t1.KDBIdx"), {});
  TKDBStringsList names;
  // With false the names come without their extension. The index file is left out by the pattern;
  // if it were not, "t1" would appear twice and the count would be 3.
  manager.GetFileNames(Path(u"one/*.KDBTbl"), false, names);
  ASSERT_EQ(names.ReadCount(), 2);
  EXPECT_EQ(names.ReadStrings(0), u"t1");
  EXPECT_EQ(names.ReadStrings(1), u"t2");
}

// An unbuffered write reports a refusal by returning -1 and throws nothing, unlike the buffered
// files further down, whose failures arrive as error 601.
TEST_F(DiskFiles, PlainWritesThatFailAreReported) {
  SharedOSFileManager manager;
  KString name = Path(u"plain.dat");
  auto stream = manager.CreateFile(name, {});
  RefuseWritesTo(name);
  EXPECT_EQ(stream->Write("abc", 3), -1);
  EXPECT_EQ(stream->ReadPosition(), 0);
  EXPECT_EQ(os::FileSize(name), 0);
}

// A gather write moves the stream on as one write of its pieces would; a refused one moves
// nothing.
TEST_F(DiskFiles, GatherWritesLandAsOneWriteOfTheirPieces) {
  SharedOSFileManager manager;
  KString name = Path(u"gather.dat");
  auto stream = manager.CreateFile(name, {});
  WriteText(*stream, "0123456789");
  stream->Seek(2, orBeginning);
  // The empty piece in the middle adds nothing and must not end the write early. Starting at
  // position 2, the 2 + 0 + 3 bytes move the stream to 7 and turn "0123456789" into "01abcde789".
  const TKDBWritePiece pieces[] = {{"ab", 2}, {"", 0}, {"cde", 3}};
  EXPECT_EQ(stream->WriteGather(pieces, 3), 5);
  EXPECT_EQ(stream->ReadPosition(), 7);
  EXPECT_EQ(DiskText(name), "01abcde789");
  RefuseWritesTo(name);
  EXPECT_EQ(stream->WriteGather(pieces, 3), -1);
  EXPECT_EQ(stream->ReadPosition(), 7);
  EXPECT_EQ(DiskText(name), "01abcde789");
}

// ---- Buffered files --------------------------------------------------------------------------

TEST_F(DiskFiles, BufferedFilesWriteTheirBlocksAtTheLastClose) {
  // Nothing is written until the last of the two users closes. The 1000 bytes fill one block and
  // 488 bytes of a second, so the final write must also stop at the file's real end and not at a
  // block boundary.
  TestBufferedManager manager;
  manager.Initialize();
  KString name = Path(u"buffered.KDBTbl");
  auto first = manager.CreateFile(name, {});
  auto second = manager.OpenFile(name, {});
  WriteText(*first, std::string(1000, 'b'));
  EXPECT_EQ(first->ReadSize(), 1000) << "the size includes what is not yet written";
  EXPECT_EQ(os::FileSize(name), 0);
  first.reset();
  EXPECT_EQ(os::FileSize(name), 0) << "another user still has it open";
  second.reset();
  EXPECT_EQ(DiskText(name), std::string(1000, 'b'));

  auto reopened = manager.OpenFile(name, {});
  // Cuts the file from 1000 to 10 bytes, so the "+" written at the end below lands at offset 10.
  reopened->WriteSize(10);
  EXPECT_EQ(os::FileSize(name), 10) << "a size change goes straight to disk";
  reopened->Seek(0, orEnd);
  WriteText(*reopened, "+");
  TKDBIOStatistics statistics;
  manager.GetFileIOStatistics(name, statistics);
  // Dirty data is counted in whole blocks: one added byte makes its 512-byte block dirty. No flush
  // is counted so far, although the size change has already reached the disk.
  EXPECT_EQ(statistics.DirtyBuffers, 512);
  EXPECT_EQ(statistics.Flushes, 0);
  reopened->Flush();
  EXPECT_EQ(DiskText(name), std::string(10, 'b') + "+");
  manager.GetFileIOStatistics(name, statistics);
  EXPECT_EQ(statistics.Flushes, 1);
  EXPECT_EQ(statistics.DirtyBuffers, 0);
}

// A buffered file's gather write goes into its blocks like its writes: nothing reaches the
// disk before the flush.
TEST_F(DiskFiles, BufferedGatherWritesWaitInTheCacheForTheFlush) {
  TestBufferedManager manager;
  manager.Initialize();
  KString name = Path(u"gather.KDBTbl");
  auto stream = manager.CreateFile(name, {});
  const std::string tail(600, 't');
  // The 604 bytes cross a block boundary: "head" and 508 bytes of the tail fill the first block,
  // and the other 92 go into the second.
  const TKDBWritePiece pieces[] = {{"head", 4}, {tail.data(), 600}};
  EXPECT_EQ(stream->WriteGather(pieces, 2), 604);
  EXPECT_EQ(stream->ReadSize(), 604);
  EXPECT_EQ(os::FileSize(name), 0) << "the cache holds the pieces until the flush";
  stream->Flush();
  EXPECT_EQ(DiskText(name), "head" + tail);
}

TEST_F(DiskFiles, AgeChecksDeferFlushesUntilTheFlushAge) {
  FixedClock clock;
  // Installed before the manager exists, so every time it takes comes from the hand-moved clock.
  os::SetClock(&clock);
  TestBufferedManager manager;
  manager.Initialize();
  KString name = Path(u"aged.dat");
  auto stream = manager.CreateFile(name, {});
  WriteText(*stream, "one");
  manager.FlushFiles(true);
  EXPECT_EQ(DiskText(name), "one") << "never flushed before, so due";
  WriteText(*stream, "two");
  // An age check compares the time since the last flush with the flush age. 119 seconds is too
  // early, and the next second makes exactly 120, which already counts as due.
  clock.Unix += 119000;
  manager.FlushFiles(true);
  EXPECT_EQ(DiskText(name), "one") << "119 s after the last flush";
  clock.Unix += 1000;
  manager.FlushFiles(true);
  EXPECT_EQ(DiskText(name), "onetwo") << "120 s after it";
  WriteText(*stream, "three");
  // The elapsed time is now negative, an hour before the last flush. Were that treated as too
  // early, the block would wait until the clock had caught up again.
  clock.Unix -= 3600000;
  manager.FlushFiles(true);
  EXPECT_EQ(DiskText(name), "onetwothree") << "a clock set back does not postpone the flush";
}

TEST_F(DiskFiles, TheFlushTimerRunsOnlyOnceInitialized) {
  // A timer of one second and a flush age of 0, so whatever is modified is due at the next tick.
  TestBufferedManager manager(1, 0);
  ASSERT_NE(manager.ReadFlushTimer(), nullptr);
  EXPECT_FALSE(manager.ReadFlushTimer()->Running()) << "off until the manager is initialised";
  manager.Initialize();
  EXPECT_TRUE(manager.ReadFlushTimer()->Running());
  KString name = Path(u"timed.dat");
  auto stream = manager.CreateFile(name, {});
  WriteText(*stream, "tick");
  // Waits for the result instead of a fixed time: the loop ends as soon as the 4 bytes are on disk
  // and gives up after 20 seconds. The stream stays open and the test never flushes, so the timer
  // alone can have written them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (os::FileSize(name) != 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(os::FileSize(name), 4) << "the timer thread wrote the modified block";
  stream.reset();
  manager.Reset();
  EXPECT_FALSE(manager.ReadFlushTimer()->Running());
}

// Follows one block through a failed flush, a further write and the last close. Each raises error
// 601, yet the block stays in the cache until a later flush succeeds.
TEST_F(DiskFiles, RefusedBufferedWritesAreReportedAndKept) {
  TestBufferedManager manager;
  manager.Initialize();
  KString name = Path(u"refused.dat");
  auto stream = manager.CreateFile(name, {});
  WriteText(*stream, "precious");
  RefuseWritesTo(name);
  KString failure = ErrorOf([&] { stream->Flush(); }, 601);
  EXPECT_NE(failure.find(u"Error flushing file blocks from cache to disk"), KString::npos) << ToUtf8(failure);
  EXPECT_EQ(ErrorOf([&] { WriteText(*stream, "more"); }, 601).empty(), false)
      << "the cache refuses to go on while its blocks cannot land";
  EXPECT_EQ(ErrorOf([&] { stream->Close(); }, 601).empty(), false) << "the last close reports the failure";
  EXPECT_TRUE(stream->ReadClosed());
  // Normally the last close takes a file out of the registry. Here the unwritten block keeps it
  // there, so a later flush can still find it.
  EXPECT_EQ(manager.ReadNumFiles(), 1) << "the file and its blocks stay";
  EXPECT_EQ(os::FileSize(name), 0);

  os::SetFaultInjector(nullptr);  // the disk recovers
  // No stream is open any more; the flush reaches the kept block through the manager alone. The
  // refused "more" left nothing behind, so only "precious" lands.
  manager.FlushFiles(false);
  EXPECT_EQ(DiskText(name), "precious");
  auto reopened = manager.OpenFile(name, {});
  // A reopened stream starts at position 0, so the "!" replaces the first letter and the rest of
  // the kept text stays.
  WriteText(*reopened, "!");
  reopened.reset();
  EXPECT_EQ(DiskText(name), "!recious");
}

TEST_F(DiskFiles, ResetReportsBlocksThatCouldNotBeWritten) {
  TestBufferedManager manager;
  manager.Initialize();
  KString name = Path(u"lost.dat");
  auto stream = manager.CreateFile(name, {});
  WriteText(*stream, "unwritten");
  RefuseWritesTo(name);
  // Reset raises the failure but still finishes its work. A failed last close keeps the file
  // registered; after Reset the registry is empty and the user's stream is closed.
  EXPECT_FALSE(ErrorOf([&] { manager.Reset(); }, 601).empty());
  EXPECT_EQ(manager.ReadNumFiles(), 0);
  EXPECT_TRUE(stream->ReadClosed());
}
