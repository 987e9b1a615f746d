// The configuration and catalog file container: the header and body bytes on disk, plain and
// encrypted, round trips of the configuration and a catalog, change detection between
// sessions, refused headers and bodies, the backup copy that protects every rewrite even when
// the disk refuses writes, and the recovery of a file whose writer was killed or lost power at
// any step.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdbmemfilemgr.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/storage/kdbstorage_container.h"
#include "tests/engine/storage/storage_helpers.h"

namespace kdb::testing {
namespace {

// A root whose body is a length-prefixed byte string: small bodies of any length.
class StoredRoot : public TKDBLockableConfigObject {
 public:
  StoredRoot() : TKDBLockableConfigObject(nullptr) {}

  KString ReadTypeName() const override { return u"configuration"; }
  KString ReadName() const override { return u"Root"; }
  int32_t ReadConfigCharacterSet() const override { return CharacterSet; }
  bool ReadModified() const override { return FModified; }
  void WriteModified(bool Value) override { FModified = Value; }
  // The three lock answers come from the same table, ConfigurationLockSpace, so two sessions that
  // lock the same thing meet on the same range of the shared lock file.
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override {
    return ConfigurationLockSpace(LockType).Offset;
  }
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override {
    return ConfigurationLockSpace(LockType).Range;
  }
  int32_t GetLockIndex(TKDBLockType LockType) const override {
    return ConfigurationLockSpace(LockType).Index;
  }
  // Writes a four-byte length and then the raw bytes, with no padding; filling the body up to a
  // multiple of 8 is left to the container. Clearing FModified here means the next update bracket
  // has nothing to write unless Change is called again.
  void Save(TKDBMemoryStream& Stream, bool) override {
    Stream.WriteInteger(static_cast<int32_t>(Data.size()));
    Stream.Write(Data.data(), static_cast<int32_t>(Data.size()));
    FModified = false;
  }
  // The length is checked against what is left in the stream before a byte is copied. With a
  // 16-byte body, 12 bytes remain after the length, so a stored length of 1000 raises the metadata
  // error and Data keeps its old value.
  void Load(TKDBMemoryStream& Stream) override {
    int32_t size = Stream.ReadInteger();
    if (size < 0 || size > Stream.RemainingSize()) RaiseMetadataError(u"The stored data is cut short", 0, 0);
    Data.assign(reinterpret_cast<const char*>(Stream.ReadMemory()) + Stream.ReadPosition(),
                static_cast<size_t>(size));
    // Counted last, so a refused body does not count as a load.
    ++Loads;
  }
  // Sets the flag that makes EndUpdate write. Data changed directly, without this method, would
  // leave the object looking unmodified.
  void Change(std::string Value) {
    Data = std::move(Value);
    FModified = true;
  }

  std::string Data = "abcdefghi";  // 4 + 9 = 13 bytes, stored as 16
  int32_t CharacterSet = CharacterSetUnicode;
  int32_t Loads = 0;

 private:
  bool FModified = false;
};

// Supplies the container with what a session would: full names in the test folder, digests from
// the shared settings, and the encryption choice. The two event hooks only count, which lets a
// test tell a created file from a recovered one.
class TestContainer : public TKDBConfigObjectManager {
 public:
  TestContainer(TKDBLockableConfigObject* Object, TKDBLockManager* Locks, TKDBFileManager* Files,
                TKDBEngineManagerSettings* Settings, KString Folder)
      : TKDBConfigObjectManager(Object, Locks, Files), FSettings(Settings), FFolder(std::move(Folder)) {}

  // The folder and the name are joined as they are, so the folder has to end with its separator.
  KString ReadFullFileName() override { return FFolder + ReadFileName(); }
  KString ReadFullBackupCopyFileName() override { return FFolder + ReadBackupCopyFileName(); }
  const TKDBDigest& GetEngineSignatureDigest() override { return FSettings->ReadSignatureDigest(); }
  bool ValidateSignature(const TKDBDigest& Digest) override { return FSettings->ValidateSignature(Digest); }
  bool GetEncryptionRequired() override { return Encrypted; }
  const TKDBDigest& GetEnginePasswordDigest() override { return FSettings->ReadEncryptionPasswordDigest(); }
  void DoFileCreated() override { ++Created; }
  void DoFileRecovered() override { ++Recovered; }

  // Has to be set before Open, because a file whose header says otherwise is refused.
  bool Encrypted = false;
  int32_t Created = 0;
  int32_t Recovered = 0;

 private:
  // Borrowed from the fixture, which has to outlive the container.
  TKDBEngineManagerSettings* FSettings;
  KString FFolder;
};

// Holds the settings and the file manager that all sessions of a test share. Each Session brings
// its own object, locks and container, so two of them in one test meet only through the files on
// disk, as separate programs would.
class ContainerFile : public LockFolderTest {
 protected:
  // One session's view of the shared file: its own object, lock manager and container.
  struct Session {
    // The lock manager is opened before the container is used, and it holds one lock from then on:
    // the session slot that later tests count as 1. The container itself stays closed, so that a
    // test can damage files or change settings before it calls Open.
    Session(ContainerFile& Test, bool Encrypted)
        : Locks(&Root, &Test.Files, Test.Path(u"KDBConfig.KDBLck"), ConfigReadWriteLockCount),
          Container(&Root, &Locks, &Test.Files, &Test.Settings, Test.FFolder) {
      Container.Encrypted = Encrypted;
      Locks.Open();
      Container.Initialize();
      Container.WriteFileName(u"KDBConfig.KDBCfg");
      Container.WriteBackupCopyFileName(u"KDBConfig.KDBCfg.Old");
    }
    // The order of these members matters: Locks points to Root, and Container points to both. They
    // are built in this order and destroyed in reverse, so the container goes while the objects it
    // uses still exist.
    StoredRoot Root;
    TestLockManager Locks;
    TestContainer Container;
  };

  void SetUp() override {
    LockFolderTest::SetUp();
    Files.Initialize();
    RaceTheClock();
  }

  KString FilePath() const { return Path(u"KDBConfig.KDBCfg"); }
  KString CopyPath() const { return Path(u"KDBConfig.KDBCfg.Old"); }

  // The plain bytes a file holding Data carries, with the given counter.
  ByteVector ExpectedFile(const std::string& Data, int32_t Counter, bool Encrypted) {
    // The length prefix counts towards the body: "abcdefghi" gives 4 + 9 = 13, stored as 16, while
    // "second value" gives 4 + 12 = 16 and needs no padding.
    int32_t bodySize = RoundUpToMultiple(4 + static_cast<int32_t>(Data.size()), 8);
    ByteVector bytes;
    AppendDigest(bytes, Settings.ReadSignatureDigest());
    AppendInt(bytes, CharacterSetUnicode);
    // The flag takes a single byte at offset 20, so the fields after it are unaligned: the
    // password digest starts at 21, the counter at 37, the compression level at 41 and the body
    // size at 45. The tests that patch bytes rely on these offsets.
    bytes.push_back(Encrypted ? 1 : 0);
    AppendDigest(bytes, Settings.ReadEncryptionPasswordDigest());
    AppendInt(bytes, Counter);
    AppendInt(bytes, 0);  // compression level
    AppendInt(bytes, bodySize);
    // The fields end at byte 49; seven zero bytes fill the header up to 56, where the body starts.
    bytes.resize(56, 0);
    AppendInt(bytes, static_cast<int32_t>(Data.size()));
    bytes.insert(bytes.end(), Data.begin(), Data.end());
    // Zero padding again: for "abcdefghi" the last three bytes of the body are zero and the whole
    // file has 56 + 16 = 72 bytes.
    bytes.resize(static_cast<size_t>(56 + bodySize), 0);
    return bytes;
  }

  // The change belongs inside the bracket. BeginUpdate may first restore the file and bring the
  // object up to date from it, and a change made before that could be lost.
  void Update(Session& Writer, const std::string& Data) {
    Writer.Container.BeginUpdate();
    Writer.Root.Change(Data);
    Writer.Container.EndUpdate();
  }

  // Declared before Files, which keeps a pointer to it.
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
};

TEST_F(ContainerFile, MissingFileIsCreatedWithCounterOneAndABodyPaddedToEightBytes) {
  Session session(*this, false);
  session.Container.Open();
  EXPECT_EQ(session.Container.Created, 1);
  EXPECT_EQ(session.Container.ReadConfigObjectSize(), 16) << "a body of 13 bytes is stored as 16";
  EXPECT_EQ(session.Container.ReadUpdateCounter(), 1);
  EXPECT_EQ(ReadDiskFile(FilePath()), ExpectedFile("abcdefghi", 1, false));
}

// Header and body are decrypted in two separate calls, each starting afresh. That lets a container
// read the 56 header bytes first and learn the body size from them before it touches the body.
TEST_F(ContainerFile, EncryptedFileHidesHeaderAndBodyEachEncryptedOnItsOwn) {
  Session session(*this, true);
  session.Container.Open();
  ByteVector disk = ReadDiskFile(FilePath());
  ByteVector plain = ExpectedFile("abcdefghi", 1, true);
  ASSERT_EQ(disk.size(), plain.size());
  EXPECT_NE(disk, plain);
  const TKDBDigest& password = Settings.ReadEncryptionPasswordDigest();
  ByteVector header = Decrypted(disk, 0, 56, password);
  ByteVector body = Decrypted(disk, 56, 16, password);
  EXPECT_EQ(header, ByteVector(plain.begin(), plain.begin() + 56));
  EXPECT_EQ(body, ByteVector(plain.begin() + 56, plain.end()));

  Session reader(*this, true);
  // A new StoredRoot already holds "abcdefghi", so without this line the check below would pass
  // even if nothing had been loaded.
  reader.Root.Data.clear();
  reader.Container.Open();
  EXPECT_EQ(reader.Root.Data, "abcdefghi");
}

TEST_F(ContainerFile, UpdateCounterAdvancesOncePerWriteAndWrapsToOne) {
  Session session(*this, false);
  session.Container.Open();
  ByteVector created = ReadDiskFile(FilePath());

  session.Container.BeginUpdate();
  session.Container.EndUpdate();
  EXPECT_EQ(ReadDiskFile(FilePath()), created) << "an update bracket without a change writes nothing";

  // Creation stored counter 1, so these two updates store 2 and 3.
  Update(session, "first");
  Update(session, "second value");
  EXPECT_EQ(session.Container.ReadUpdateCounter(), 3);
  EXPECT_EQ(ReadDiskFile(FilePath()), ExpectedFile("second value", 3, false));

  // The container is closed while the bytes are patched, so that Open has to take the counter from
  // the changed header rather than from memory.
  session.Container.Close();
  ByteVector patched = ReadDiskFile(FilePath());
  PutInt(patched, 37, 2147483647);
  WriteDiskFile(FilePath(), patched);
  session.Container.Open();
  // The value 0 is skipped because it is what a container reports when it has no file loaded, as
  // the refused files below show.
  Update(session, "wrapped");
  EXPECT_EQ(IntAt(ReadDiskFile(FilePath()), 37), 1) << "2147483647 is followed by 1, never 0";
}

TEST_F(ContainerFile, AnotherSessionsWriteIsLoadedAtItsNextReadAndOnlyThen) {
  Session writer(*this, true);
  Session reader(*this, true);
  writer.Container.Open();
  reader.Container.Open();
  // Opening may already have loaded the object, so later loads are compared with this figure and
  // not with zero.
  int32_t loads = reader.Root.Loads;

  reader.Container.BeginRead();
  reader.Container.EndRead();
  EXPECT_EQ(reader.Root.Loads, loads) << "an unchanged file is not read again";

  Update(writer, "changed elsewhere");
  int32_t changedEvents = 0;
  // Installed after the writer's update and just before the read, so the one event counted belongs
  // to the reload inside BeginRead.
  reader.Container.WriteConfigObjectChanged([&](TKDBLockableConfigObject*) { ++changedEvents; });
  reader.Container.BeginRead();
  EXPECT_EQ(reader.Root.Data, "changed elsewhere");
  reader.Container.EndRead();
  EXPECT_EQ(changedEvents, 1);
  EXPECT_EQ(reader.Container.ReadUpdateCounter(), writer.Container.ReadUpdateCounter());
}

TEST_F(ContainerFile, NestedReadBracketsTakeTheReadLockOnceAndCloseReleasesWhatIsHeld) {
  Session session(*this, false);
  session.Container.Open();
  // The open session already holds its slot, so the test compares with this starting figure
  // instead of zero.
  int32_t idle = session.Locks.ReadHeldLockCount();
  session.Container.BeginRead();
  session.Container.BeginRead();
  EXPECT_EQ(session.Locks.ReadHeldLockCount(), idle + 1);
  // The inner EndRead only lowers the counter; the lock goes with the outer one. Were it released
  // here, the outer reader would go on without protection.
  session.Container.EndRead();
  EXPECT_EQ(session.Locks.ReadHeldLockCount(), idle + 1);
  session.Container.EndRead();
  EXPECT_EQ(session.Locks.ReadHeldLockCount(), idle);
  session.Container.EndRead();  // unmatched: ignored
  EXPECT_EQ(session.Container.ReadReadLockCounter(), 0);

  // Leaves a read bracket and an update bracket open together, so Close has two different locks to
  // give back.
  session.Container.BeginRead();
  session.Container.BeginUpdate();
  session.Container.Close();
  EXPECT_EQ(session.Locks.ReadHeldLockCount(), idle) << "closing ends the brackets left open";
  EXPECT_FALSE(session.Root.Locked(ltRead));
  EXPECT_FALSE(session.Root.Locked(ltTransaction));
}

TEST_F(ContainerFile, ReadOnlyObjectRefusesAnUpdateBracket) {
  Session session(*this, false);
  session.Container.Open();
  session.Root.WriteReadOnly(true);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.Container.BeginUpdate(); }, &message), 101);
  EXPECT_NE(ToUtf8(message).find("The file is read-only"), std::string::npos) << ToUtf8(message);
  // The refusal comes before the bracket counts as open, so the caller has nothing to cancel.
  EXPECT_FALSE(session.Container.ReadUpdating());
}

// The copy is replaced at each write and reaches back exactly one version: after the second update
// it holds "next", no longer the file as it was created.
TEST_F(ContainerFile, EveryRewriteKeepsThePreviousFileAsItsBackupCopy) {
  Session session(*this, false);
  session.Container.Open();
  ByteVector before = ReadDiskFile(FilePath());
  Update(session, "next");
  EXPECT_EQ(ReadDiskFile(CopyPath()), before);
  ByteVector second = ReadDiskFile(FilePath());
  Update(session, "after next");
  EXPECT_EQ(ReadDiskFile(CopyPath()), second);
}

// Follows one failed write through its whole course: EndUpdate puts the old file back and raises
// the error, the bracket stays open, and CancelUpdate brings the object in memory back in line
// with the file. A further update then has to work as if nothing had happened.
TEST_F(ContainerFile, AFailedWriteRestoresThePreviousFileAndCancelReadsItBack) {
  Session session(*this, true);
  session.Container.Open();
  ByteVector before = ReadDiskFile(FilePath());
  FaultSwitch fault(u"KDBConfig.KDBCfg");
  session.Container.BeginUpdate();
  session.Root.Change("never stored");
  // Armed only after BeginUpdate, so that the failure hits the rewrite and not the reads and
  // checks that open the bracket.
  fault.Armed = true;
  fault.Times = 1;  // the write fails, the restore goes through
  EXPECT_NE(ErrorCodeOf([&] { session.Container.EndUpdate(); }), 0);
  fault.Armed = false;
  EXPECT_EQ(ReadDiskFile(FilePath()), before) << "the previous file is back";
  EXPECT_FALSE(os::FileExists(CopyPath())) << "the copy goes once the file is restored";
  EXPECT_TRUE(session.Container.ReadUpdating()) << "the caller still has to cancel";

  // Until this call the object in memory still holds "never stored", although the file holds the
  // old data; cancelling reloads it.
  session.Container.CancelUpdate();
  EXPECT_FALSE(session.Container.ReadUpdating());
  EXPECT_EQ(session.Root.Data, "abcdefghi");
  Update(session, "stored at last");
  Session reader(*this, true);
  reader.Container.Open();
  EXPECT_EQ(reader.Root.Data, "stored at last");
}

// Differs from the test above in that Times is not limited, so putting the old file back fails as
// well. The copy may then not be removed, since the file itself no longer holds a complete
// version.
TEST_F(ContainerFile, WhenTheRestoreFailsTooTheBackupCopyStaysOnDisk) {
  Session session(*this, false);
  session.Container.Open();
  ByteVector before = ReadDiskFile(FilePath());
  FaultSwitch fault(u"KDBConfig.KDBCfg");
  session.Container.BeginUpdate();
  session.Root.Change("never stored");
  fault.Armed = true;  // the write and the restore both fail
  EXPECT_NE(ErrorCodeOf([&] { session.Container.EndUpdate(); }), 0);
  fault.Armed = false;
  ASSERT_TRUE(os::FileExists(CopyPath()));
  EXPECT_EQ(ReadDiskFile(CopyPath()), before) << "the only complete copy of the data is kept";
  // Cancelling has to read the file again to undo the change in memory, and that read fails. The
  // bracket must end all the same, or the session would keep its locks with no way to give them
  // up.
  EXPECT_NE(ErrorCodeOf([&] { session.Container.CancelUpdate(); }), 0) << "the file itself is damaged";
  EXPECT_FALSE(session.Container.ReadUpdating()) << "cancel ends the bracket on every path";
}

// The copy is made before the first byte of the file is rewritten. When that step fails the file
// has not been touched, and the incomplete copy is removed so that no later recovery can pick it
// up.
TEST_F(ContainerFile, AFailedBackupCopyLeavesTheFileUntouchedAndNoPartialCopy) {
  Session session(*this, false);
  session.Container.Open();
  ByteVector before = ReadDiskFile(FilePath());
  FaultSwitch fault(u".Old");
  session.Container.BeginUpdate();
  session.Root.Change("never stored");
  fault.Armed = true;
  EXPECT_NE(ErrorCodeOf([&] { session.Container.EndUpdate(); }), 0);
  fault.Armed = false;
  EXPECT_EQ(ReadDiskFile(FilePath()), before);
  EXPECT_FALSE(os::FileExists(CopyPath()));
  session.Container.CancelUpdate();
}

// One way to spoil a file. Damage edits the bytes of a complete plain file, and Name becomes the
// suffix of the generated test, so it may hold only letters, digits and underscores.
struct CorruptCase {
  const char* Name;
  std::function<void(ByteVector&)> Damage;
  std::string Message;  // part of the error 100 text
};

class CorruptContainerFile : public ContainerFile, public ::testing::WithParamInterface<CorruptCase> {};

// Each case checks that a failed Open leaves nothing behind: no stream, no counter, and no lock
// beyond the one the session had before it tried.
TEST_P(CorruptContainerFile, IsRefusedWithAMetadataErrorAndLeavesTheContainerClosed) {
  {
    // Written without encryption, so that the damage can be placed at known offsets. The block
    // ends this session before the file is changed.
    Session writer(*this, false);
    writer.Container.Open();
  }
  ByteVector bytes = ReadDiskFile(FilePath());
  GetParam().Damage(bytes);
  WriteDiskFile(FilePath(), bytes);

  Session session(*this, false);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.Container.Open(); }, &message), 100);
  EXPECT_NE(ToUtf8(message).find(GetParam().Message), std::string::npos) << ToUtf8(message);
  EXPECT_FALSE(session.Container.ReadOpened());
  EXPECT_EQ(session.Container.ReadFileStream(), nullptr);
  EXPECT_EQ(session.Container.ReadUpdateCounter(), 0);
  EXPECT_EQ(session.Locks.ReadHeldLockCount(), 1) << "only the session slot stays held";
}

// The complete file has 72 bytes, 56 of header and 16 of body. A body size of 4096 would need 4152
// bytes, and CutBody leaves 64 where 72 are announced. The size -8 is a multiple of 8, so only a
// check of the sign catches it. BodyCounts keeps a valid header and is refused later, by the
// object's own Load, hence its different text.
INSTANTIATE_TEST_SUITE_P(
    Damage, CorruptContainerFile,
    ::testing::Values(
        CorruptCase{"ShortHeader", [](ByteVector& Bytes) { Bytes.resize(20); }, "truncated"},
        CorruptCase{"BodyBeyondFile", [](ByteVector& Bytes) { PutInt(Bytes, 45, 4096); }, "truncated"},
        CorruptCase{"NegativeBody", [](ByteVector& Bytes) { PutInt(Bytes, 45, -8); }, "truncated"},
        CorruptCase{"CutBody", [](ByteVector& Bytes) { Bytes.resize(Bytes.size() - 8); }, "truncated"},
        CorruptCase{"CharacterSet", [](ByteVector& Bytes) { PutInt(Bytes, 16, 0); },
                    "character set does not match"},
        CorruptCase{"Signature", [](ByteVector& Bytes) { Bytes[3] ^= 0x55; }, "signature does not match"},
        CorruptCase{"EncryptedFlag", [](ByteVector& Bytes) { Bytes[20] = 1; },
                    "encryption status does not match"},
        CorruptCase{"BodyCounts", [](ByteVector& Bytes) { PutInt(Bytes, 56, 1000); }, "cut short"}),
    [](const ::testing::TestParamInfo<CorruptCase>& Info) { return std::string(Info.param.Name); });

// ---- Writers killed or cut off by a power loss at any step -----------------------------------------

// Whether a plain file's header announces a body that is not there.
bool AnnouncesAMissingBody(const ByteVector& Bytes) {
  // Works on plain files only, since it reads the size straight from byte 45. The sign is tested
  // first for a reason: -8 turned into an unsigned 64-bit number and added to 56 wraps round to
  // 48, which would fit into a 72-byte file and pass. A header announcing 16 bytes in a file of 56
  // gives 72 > 56 and counts as damaged.
  int32_t size = IntAt(Bytes, 45);
  return size < 0 || size % 8 != 0 || 56 + static_cast<size_t>(size) > Bytes.size();
}

// A session in another process that had the file open: it reloads when told and reports what it
// holds then.
class ReaderProcess {
 public:
  // Forks a child that calls Reload once, reports ready, and waits for a byte before calling it
  // again. The constructor returns only when the first load is done, so whatever the test does
  // next happens to a file this reader already has open.
  explicit ReaderProcess(const std::function<std::string()>& Reload) {
    // Two pipes, one for each direction, because a pipe carries data one way.
    if (::pipe(FToChild) != 0 || ::pipe(FToParent) != 0) ADD_FAILURE() << std::strerror(errno);
    FChild = ::fork();
    // Each side keeps only its own ends, so that a side that dies ends the other's reads.
    CloseEnd(FChild == 0 ? FToChild[1] : FToChild[0]);
    CloseEnd(FChild == 0 ? FToParent[0] : FToParent[1]);
    // The child leaves through _exit on every path. A normal return would carry on with the test
    // in a second process and run the fixture's cleanup on files the parent still uses. The exit
    // codes 2, 3 and 4 tell apart a missing signal, an exception and a failed write.
    if (FChild == 0) {
      char go = 0;
      std::string data;
      try {
        data = Reload();  // the first call opens and loads
        Send("r");
        // Blocks until the parent writes or closes its end. At a close the read returns 0, and the
        // child ends instead of waiting for ever.
        if (::read(FToChild[0], &go, 1) != 1) ::_exit(2);
        data = Reload();
      } catch (...) {
        ::_exit(3);
      }
      Send(data);
      ::_exit(0);
    }
    // If the child dies before it is ready, its end of the pipe closes and the read returns 0, so
    // the test reports a failure and does not hang.
    char ready = 0;
    EXPECT_EQ(::read(FToParent[0], &ready, 1), 1) << "the reader did not open the file";
  }
  // The pipes are closed before the wait. A child still blocked in its read sees the end of the
  // pipe and exits; in the other order both processes would wait for each other.
  ~ReaderProcess() {
    for (int* descriptor : {&FToChild[0], &FToChild[1], &FToParent[0], &FToParent[1]}) CloseEnd(*descriptor);
    if (FChild > 0) ::waitpid(FChild, nullptr, 0);
  }
  // Lets the reader reload and answers what it holds then.
  std::string ReloadNow() {
    // Can be used once: the pipe to the child is closed after the signal and the child ends after
    // its answer.
    char go = 'g';
    EXPECT_EQ(::write(FToChild[1], &go, 1), 1);
    CloseEnd(FToChild[1]);
    std::string data;
    char chunk[256];
    // Reads up to the end of the pipe, as the answer carries no length. That end comes only
    // because the parent closed its own copy of the writing end in the constructor.
    for (ssize_t got; (got = ::read(FToParent[0], chunk, sizeof chunk)) > 0;)
      data.append(chunk, static_cast<size_t>(got));
    int status = 0;
    EXPECT_EQ(::waitpid(FChild, &status, 0), FChild);
    // Marks the child as collected, so the destructor does not wait for it a second time.
    FChild = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader failed, status " << status;
    return data;
  }

 private:
  // Resets the descriptor through the reference, so closing twice does nothing. Otherwise a second
  // close could hit a number the system has since given to another file.
  static void CloseEnd(int& Descriptor) {
    if (Descriptor >= 0) ::close(Descriptor);
    Descriptor = -1;
  }
  // Runs in the child only. The ready mark "r" leaves the pipe open for the answer to come; any
  // other text is taken as that answer, and the pipe is closed after it.
  void Send(const std::string& Text) {
    if (::write(FToParent[1], Text.data(), Text.size()) != static_cast<ssize_t>(Text.size())) ::_exit(4);
    if (Text != "r") ::close(FToParent[1]);
  }

  // In each pair, element 0 is the reading end and element 1 the writing end; -1 means closed.
  int FToChild[2] = {-1, -1};
  int FToParent[2] = {-1, -1};
  pid_t FChild = -1;
};

// Starts each test from a complete plain file and can run a writer that dies at a chosen step.
// Tests walk through the steps from 0 upwards and so meet each state an interrupted update can
// leave behind.
class HalfWrittenFile : public ContainerFile {
 protected:
  // Both values need a stored body of 16 bytes (4 + 5 = 9 rounded up, and 4 + 12 = 16), so the
  // file has 72 bytes before and after a complete update.
  static constexpr const char* OldData = "first";
  static constexpr const char* NewData = "second value";

  // The file as the last complete update left it: OldData under counter 2.
  void SetUp() override {
    ContainerFile::SetUp();
    Session writer(*this, false);
    writer.Container.Open();
    Update(writer, OldData);
    FileBefore = ReadDiskFile(FilePath());
  }
  // A writer in a child process killed just before its Step-th file operation while it updates
  // the file to NewData; False when it finished first.
  bool KilledUpdate(int32_t Step) {
    // The session is created inside the function that is run, so its locks and open files belong
    // to the child and vanish with it, as with a real killed program.
    return RunKilledAt(Step, [&] {
      Session writer(*this, false);
      writer.Container.Open();
      Update(writer, NewData);
    });
  }
  // These switches act on the whole process. A test that stops early at a failed ASSERT would
  // otherwise leave them on for the tests that follow.
  void TearDown() override {
    os::SetDropUnsyncedWrites(false);
    os::ReviveAfterCrash();
    ContainerFile::TearDown();
  }
  bool Damaged() { return AnnouncesAMissingBody(ReadDiskFile(FilePath())); }

  ByteVector FileBefore;
};

// Three parties take part in each round: a reader that had the file open beforehand, a writer
// killed at the current step, and a newcomer that opens what is left. Both survivors have to end
// up with the same complete version. The loop ends with the first step number the writer outlives.
TEST_F(HalfWrittenFile, AKilledWriterLeavesTheLastCompleteVersionWhichEveryProcessLoads) {
  int32_t step = 0;
  int32_t recoveries = 0;
  for (;; ++step) {
    WriteDiskFile(FilePath(), FileBefore);
    // Created before the writer runs, so that it holds the old version in memory. The session is
    // made on the first call, inside the child, and kept in a shared_ptr because a std::function
    // needs a callable that can be copied.
    ReaderProcess reader([this, session = std::shared_ptr<Session>()]() mutable {
      if (!session) {
        session = std::make_shared<Session>(*this, false);
        session->Container.Open();
      } else {
        // An empty read bracket is enough, since BeginRead compares the file with what is loaded
        // and reloads if it has changed.
        session->Container.BeginRead();
        session->Container.EndRead();
      }
      return session->Root.Data;
    });
    bool killed = KilledUpdate(step);
    // Has to be looked at before the opener runs, because opening repairs the file.
    bool damaged = Damaged();
    Session opener(*this, false);
    ASSERT_EQ(ErrorCodeOf([&] { opener.Container.Open(); }), 0) << "killed at step " << step;
    const std::string& data = opener.Root.Data;
    // A kill before the rewrite leaves the old data and a kill after it the new, so both are
    // right; a mixture or an error is not.
    EXPECT_TRUE(data == OldData || data == NewData) << "killed at step " << step << ": " << data;
    EXPECT_EQ(opener.Container.Recovered, damaged ? 1 : 0) << "killed at step " << step;
    if (damaged) {
      ++recoveries;
      EXPECT_EQ(data, OldData) << "killed at step " << step;
      // The backup copy carries counter 2, the same one the waiting reader loaded. Restored under
      // 2, it would look unchanged to a session that compares counters; under 3 it is noticed.
      EXPECT_EQ(opener.Container.ReadUpdateCounter(), 3)
          << "past the counter of both files, so others reload";
      EXPECT_EQ(ReadDiskFile(FilePath()).size(), FileBefore.size());
    }
    // Asked last, after the opener has done any repair, so this shows that a process with an older
    // view takes over the restored file.
    EXPECT_EQ(reader.ReloadNow(), data) << "killed at step " << step << ": the other process disagrees";
    if (!killed) break;
  }
  // Guards the loop itself: if no step left a damaged file, the checks inside the branch above
  // would never have run.
  EXPECT_GE(recoveries, 3) << "cut, rewritten header and body were each a step";
  Session last(*this, false);
  last.Container.Open();
  EXPECT_EQ(last.Root.Data, NewData) << "the writer that was not killed completed its update";
}

// Here the session was open before the kill, so the repair has to happen at BeginUpdate and not at
// Open. It must come first, since the rewrite copies the current file to the backup and would
// replace the only complete version with a damaged one.
TEST_F(HalfWrittenFile, AnUpdateBracketAfterAKillRestoresTheFileFirst) {
  Session session(*this, false);
  session.Container.Open();
  // Kills writers at later and later steps until one leaves the file incomplete. The assertion
  // stops the test if a writer finishes its update before that happens.
  int32_t step = 0;
  while (!Damaged()) ASSERT_TRUE(KilledUpdate(step++));
  session.Container.BeginUpdate();
  EXPECT_EQ(session.Container.Recovered, 1);
  session.Root.Change("after the kill");
  session.Container.EndUpdate();
  Session reader(*this, false);
  reader.Container.Open();
  EXPECT_EQ(reader.Root.Data, "after the kill");
  // The update left a complete file, so a later session finds nothing to recover.
  EXPECT_EQ(reader.Container.Recovered, 0);
}

struct CopyDamage {
  const char* Name;
  std::function<void(ByteVector&)> Damage;  // of the backup copy; null deletes it
  std::string Message;
};

// Combines an incomplete file with a backup copy that cannot be used either, in one of several
// ways.
class DamagedBackupCopy : public HalfWrittenFile, public ::testing::WithParamInterface<CopyDamage> {};

// A recovery has to check the whole copy before it writes anything. With nothing usable to
// restore, the damaged file stays byte for byte as it was and the lock count returns to the
// session slot.
TEST_P(DamagedBackupCopy, GivesAClearErrorAndRestoresNothing) {
  int32_t step = 0;
  while (!Damaged()) ASSERT_TRUE(KilledUpdate(step++));
  // An empty std::function tests as false, which is how the case without a copy is told apart.
  if (GetParam().Damage) {
    ByteVector copy = ReadDiskFile(CopyPath());
    GetParam().Damage(copy);
    WriteDiskFile(CopyPath(), copy);
  } else {
    os::DeleteFile(CopyPath());
  }
  ByteVector damaged = ReadDiskFile(FilePath());
  Session session(*this, false);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.Container.Open(); }, &message), 100);
  EXPECT_NE(ToUtf8(message).find(GetParam().Message), std::string::npos) << ToUtf8(message);
  EXPECT_EQ(session.Container.Recovered, 0);
  EXPECT_EQ(ReadDiskFile(FilePath()), damaged) << "nothing is written over the damaged file";
  EXPECT_EQ(session.Locks.ReadHeldLockCount(), 1) << "only the session slot stays held";
}

// The intact copy has 72 bytes and counter 2. Without a copy the error is that of the file itself.
// CutBody leaves 64 bytes under a header that announces 16 of body. BadBody passes the header
// checks and fails only when the body is loaded. OtherVersion is complete and readable but carries
// counter 1, so it is not the version this file was being rewritten from.
INSTANTIATE_TEST_SUITE_P(
    Copies, DamagedBackupCopy,
    ::testing::Values(CopyDamage{"Missing", nullptr, "The file is truncated or its header is corrupt"},
                      CopyDamage{"CutBody", [](ByteVector& Bytes) { Bytes.resize(Bytes.size() - 8); },
                                 "its backup copy"},
                      CopyDamage{"BadBody", [](ByteVector& Bytes) { PutInt(Bytes, 56, 1000); }, "cut short"},
                      CopyDamage{"OtherVersion", [](ByteVector& Bytes) { PutInt(Bytes, 37, 1); },
                                 "The backup copy holds another version of the file"}),
    [](const ::testing::TestParamInfo<CopyDamage>& Info) { return std::string(Info.param.Name); });

// Unlike a killed process, a power loss also takes writes that were never flushed. Each round
// starts from the same complete file, stops at the next operation, drops what was not flushed, and
// checks that a new session can still open the file.
TEST_F(HalfWrittenFile, APowerLossAtAnyStepOfAnUpdateLeavesAFileThatOpens) {
  Session writer(*this, true);
  // The fixture left a plain file, which an encrypted container refuses; with it gone, Open
  // creates a new one.
  os::DeleteFile(FilePath());
  writer.Container.Open();  // an encrypted file this time
  Update(writer, OldData);
  ByteVector before = ReadDiskFile(FilePath());
  os::SetDropUnsyncedWrites(true);
  for (int32_t crash = 0;; ++crash) {
    WriteDiskFile(FilePath(), before);
    // Removes what an earlier round left, so that the copy found after the crash can only come
    // from this round.
    if (os::FileExists(CopyPath())) os::DeleteFile(CopyPath());
    os::SetDropUnsyncedWrites(true);  // what is on disk now is durable
    int32_t operations = 0;
    // Counts the operations of this round and answers with a crash at exactly one of them. When
    // the count never reaches the chosen number, the update runs to its end and the loop stops
    // below.
    os::SetFaultInjector(
        [&](os::TOSOperation, KStringView) { return operations++ == crash ? os::SimulatedCrash : 0; });
    bool crashed = false;
    {
      // Declared outside the try block, so the session outlives the exception and is destroyed
      // only after the crash has been played out and the injector, which refers to local
      // variables, has been removed.
      std::unique_ptr<Session> session;
      // The crash reaches this code as an exception. It is dropped, because the test judges only
      // what is left on disk.
      try {
        session = std::make_unique<Session>(*this, true);
        session->Container.Open();
        Update(*session, NewData);
      } catch (const std::exception&) {
      }
      // Read before SimulateCrash, so that it tells only whether the injected crash was reached.
      crashed = os::Crashed();
      // Done even after a complete update: if the writer had returned without flushing, the new
      // data would be gone and the check for NewData would fail.
      os::SimulateCrash();
      os::SetFaultInjector(nullptr);
    }
    os::ReviveAfterCrash();
    Session opener(*this, true);
    ASSERT_EQ(ErrorCodeOf([&] { opener.Container.Open(); }), 0) << "power lost at step " << crash;
    EXPECT_TRUE(opener.Root.Data == OldData || opener.Root.Data == NewData) << "power lost at step " << crash;
    if (!crashed) {
      EXPECT_EQ(opener.Root.Data, NewData) << "the update completed and was flushed before the power went";
      break;
    }
  }
  os::SetDropUnsyncedWrites(false);
}

TEST_F(ContainerFile, FileOfAnotherPasswordOrSignatureIsRefused) {
  {
    Session writer(*this, true);
    writer.Container.Open();
  }
  // Only the error code is checked for this case. A header decrypted with the wrong password gives
  // meaningless fields, so the text depends on which check meets them first.
  Settings.WriteEncryptionPassword(u"another password");
  Session otherPassword(*this, true);
  EXPECT_EQ(ErrorCodeOf([&] { otherPassword.Container.Open(); }), 100);

  // Back to the first password, so that the header can be decrypted again and the signature is the
  // one thing that differs.
  Settings.WriteEncryptionPassword(KDBDefaultEncryptionPassword);
  Settings.WriteSignature(u"other engine");
  {
    Session writer(*this, true);
    os::DeleteFile(FilePath());
    writer.Container.Open();  // created under "other engine"
  }
  Settings.WriteSignature(u"third engine");
  Session otherSignature(*this, true);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { otherSignature.Container.Open(); }, &message), 100);
  EXPECT_NE(ToUtf8(message).find("signature does not match"), std::string::npos) << ToUtf8(message);
}

// ---- The configuration and a catalog in their files -----------------------------------------------

// A session's configuration in its always encrypted file, stamped with the engine's version
// before every write as the session layer does.
struct ConfigSession {
  // Opens everything in the constructor, unlike Session: the first one built creates the file and
  // a later one loads it. The encryption choice, the names and the save handler are all set before
  // Open, because creating the file is already a write.
  ConfigSession(TKDBFileManager& Files, TKDBEngineManagerSettings& Settings, const KString& Folder)
      : Locks(&Config, &Files, Folder + u"KDBConfig.KDBLck", ConfigReadWriteLockCount),
        Container(&Config, &Locks, &Files, &Settings, Folder) {
    Config.WriteCharacterSet(CharacterSetUnicode);
    Locks.Open();
    Container.Encrypted = true;
    Container.Initialize();
    Container.WriteFileName(u"KDBConfig.KDBCfg");
    Container.WriteBackupCopyFileName(u"KDBConfig.KDBCfg.Old");
    Container.WriteOnSaveConfigObject([](TKDBLockableConfigObject* Object) {
      static_cast<TKDBConfig*>(Object)->WriteVersion(KDBConfigVersion);
    });
    Container.Open();
  }
  // Declared first because the lock manager and the container both point to it.
  TKDBConfig Config;
  TestLockManager Locks;
  TestContainer Container;
};

TEST_F(ContainerFile, ConfigurationRoundTripsThroughItsEncryptedFile) {
  ConfigSession writer(Files, Settings, FFolder);
  writer.Container.BeginUpdate();
  std::unique_ptr<TKDBConfigObject> item = writer.Config.ReadDatabases()->GetNewObject(nullptr);
  // A plain pointer into item, used to fill in the new database before Add takes over ownership.
  auto* added = static_cast<TKDBDatabaseContainer*>(item.get());
  added->WriteName(u"ZorvDatabase");
  added->WritePath(u"/data/zorv");
  writer.Config.ReadDatabases()->Add(std::move(item));
  writer.Container.EndUpdate();

  ConfigSession reader(Files, Settings, FFolder);
  TKDBConfigObject* database = reader.Config.ReadDatabases()->FindByName(u"ZorvDatabase", false);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(static_cast<TKDBDatabaseContainer*>(database)->ReadPath(), u"/data/zorv");
  EXPECT_TRUE(reader.Config.ReadLoaded());
  // The last ID has to travel with the file; a session that started again from a lower one could
  // give a new object an ID already in use.
  EXPECT_EQ(reader.Config.ReadLastID(), writer.Config.ReadLastID());
  EXPECT_EQ(reader.Config.ReadVersion(), KDBConfigVersion);
}

// The database manager's side of a catalog file, recorded.
class FakeDatabaseManager : public TKDBCatalogFileOwner {
 public:
  FakeDatabaseManager(TKDBDatabaseContainer* Database, TKDBEngineManagerSettings* Settings, KString Path)
      : FDatabase(Database), FSettings(Settings), FPath(std::move(Path)) {}
  TKDBDatabaseContainer* ReadDatabase() override { return FDatabase; }
  KString GetDatabasePath() override { return FPath; }
  const TKDBEngineManagerSettings& ReadSessionSettings() override { return *FSettings; }
  // Fixed answers for process, handle and session name, which the last test finds again in the
  // path Tidewell/7/Main.
  KString ReadSessionProcessName() override { return u"Tidewell"; }
  int32_t ReadSessionHandle() override { return 7; }
  KString ReadSessionName() override { return u"Main"; }
  void LogEvent(int32_t Category, int32_t FunctionCode, int32_t ErrorCode, const KString& Text) override {
    // Joins the numbers and the text into one string, so that a test can compare a whole event,
    // such as "1/33/0 The database catalog file ...".
    Events.push_back(IntToKStr(Category) + u"/" + IntToKStr(FunctionCode) + u"/" + IntToKStr(ErrorCode) +
                     u" " + Text);
  }
  // Counts only the calls that ask for the managers to be freed.
  void ClearCachedManagers(bool FreeManagers) override { Cleared += FreeManagers ? 1 : 0; }

  std::vector<KString> Events;
  int32_t Cleared = 0;

 private:
  TKDBDatabaseContainer* FDatabase;
  TKDBEngineManagerSettings* FSettings;
  KString FPath;
};

class CatalogFile : public ContainerFile {
 protected:
  void SetUp() override {
    ContainerFile::SetUp();
    Config.WriteCharacterSet(CharacterSetUnicode);
    std::unique_ptr<TKDBConfigObject> item = Config.ReadDatabases()->GetNewObject(nullptr);
    // Stays valid after the move below, because Add hands over the object without copying it and
    // Config owns it from then on. The lock manager and the owner both use this pointer.
    Database = static_cast<TKDBDatabaseContainer*>(item.get());
    Database->WriteName(u"ZorvDatabase");
    Config.ReadDatabases()->Add(std::move(item));
    Owner = std::make_unique<FakeDatabaseManager>(Database, &Settings, FFolder);
  }

  // A session's catalog, its database lock file and its catalog file, opened.
  struct CatalogSession {
    // Only the lock file is opened here. The catalog manager is left closed, so a test can look at
    // its file names first and choose when the file is created or loaded.
    CatalogSession(CatalogFile& Test)
        : Catalog(&Test.Config),
          Locks(Test.Database, &Test.Files, Test.Owner.get()),
          Manager(&Catalog, &Locks, &Test.Files, Test.Owner.get()) {
      Locks.WriteFileName(u"KDBDatabase.KDBLck");
      Locks.Open();
      Manager.Initialize();
      Manager.WriteFileName(u"KDBDatabase.KDBCat");
      Manager.WriteBackupCopyFileName(u"KDBDatabase.KDBCat.Old");
      Manager.WriteOnSaveConfigObject([](TKDBLockableConfigObject* Object) {
        static_cast<TKDBCatalog*>(Object)->WriteVersion(KDBCatalogVersion);
      });
    }
    // Built in this order because the manager refers to the catalog and the locks, and destroyed
    // in reverse for the same reason.
    TKDBCatalog Catalog;
    TKDBDatabaseLockManager Locks;
    TKDBCatalogManager Manager;
  };

  TKDBConfig Config;
  TKDBDatabaseContainer* Database = nullptr;
  std::unique_ptr<FakeDatabaseManager> Owner;
};

TEST_F(CatalogFile, MissingCatalogIsCreatedPlainInTheDatabaseFolderAndLogged) {
  CatalogSession session(*this);
  EXPECT_EQ(session.Manager.ReadFullFileName(), Path(u"KDBDatabase.KDBCat"));
  EXPECT_EQ(session.Locks.ReadFullFileName(), Path(u"KDBDatabase.KDBLck"));
  session.Manager.Open();
  ASSERT_EQ(Owner->Events.size(), 1u);
  EXPECT_EQ(Owner->Events[0], u"1/33/0 The database catalog file " + Path(u"KDBDatabase.KDBCat") +
                                  u" was not present on disk and was automatically created");
  ByteVector disk = ReadDiskFile(Path(u"KDBDatabase.KDBCat"));
  // Stops the test before the bytes at 16, 20 and 37 are read from a file too short to hold them.
  ASSERT_GE(disk.size(), 56u);
  EXPECT_EQ(disk[20], 0) << "a catalog without EncryptedCatalog is plain";
  EXPECT_EQ(IntAt(disk, 16), CharacterSetUnicode);
  EXPECT_EQ(IntAt(disk, 37), 1);
  EXPECT_EQ(static_cast<int64_t>(disk.size()), 56 + session.Manager.ReadConfigObjectSize());

  CatalogSession second(*this);
  second.Manager.Open();
  EXPECT_EQ(Owner->Events.size(), 1u) << "only the creation is logged";
}

TEST_F(CatalogFile, UpdatesClearCachedStatementsAndRoundTripEncrypted) {
  // Set on the database before the session opens, so that the catalog file is created encrypted
  // from the start.
  Database->WriteEncryptedCatalog(true);
  CatalogSession session(*this);
  session.Manager.Open();
  session.Manager.BeginUpdate();
  EXPECT_EQ(Owner->Cleared, 1) << "compiled statements may depend on the catalog about to change";
  // Handing out an ID is enough to count as a change. Two are taken in one bracket, yet the file
  // is written once, so the counter goes from 1 to 2.
  session.Catalog.GetNextID();
  session.Catalog.GetNextID();
  session.Manager.EndUpdate();
  ByteVector header =
      Decrypted(ReadDiskFile(Path(u"KDBDatabase.KDBCat")), 0, 56, Settings.ReadEncryptionPasswordDigest());
  EXPECT_EQ(header[20], 1) << "the header is encrypted with the engine password";
  EXPECT_EQ(IntAt(header, 37), 2);

  CatalogSession reader(*this);
  reader.Manager.Open();
  EXPECT_EQ(reader.Catalog.ReadLastID(), session.Catalog.ReadLastID());
  EXPECT_EQ(reader.Catalog.ReadVersion(), KDBCatalogVersion);
  EXPECT_TRUE(reader.Manager.ReadEncrypted());
}

TEST_F(CatalogFile, AHalfWrittenCatalogIsRestoredFromItsBackupCopyWithAWarning) {
  KString fileName = Path(u"KDBDatabase.KDBCat");
  // Taken from the complete catalog, so the test can show that the ID handed out by the killed
  // writer is gone after the restore.
  int32_t lastID = 0;
  {
    CatalogSession session(*this);
    session.Manager.Open();
    lastID = session.Catalog.ReadLastID();
  }
  for (int32_t step = 0; !AnnouncesAMissingBody(ReadDiskFile(fileName)); ++step)
    ASSERT_TRUE(RunKilledAt(step, [&] {
      CatalogSession writer(*this);
      writer.Manager.Open();
      writer.Manager.BeginUpdate();
      writer.Catalog.GetNextID();
      writer.Manager.EndUpdate();
    }));
  // Drops the message about the creation of the file in this process, leaving only the warning of
  // the restore to be counted.
  Owner->Events.clear();
  CatalogSession session(*this);
  session.Manager.Open();
  EXPECT_EQ(session.Catalog.ReadLastID(), lastID);
  ASSERT_EQ(Owner->Events.size(), 1u);
  EXPECT_EQ(Owner->Events[0], u"1/33/0 The database catalog file " + fileName +
                                  u" was not completely written and was restored from its backup copy " +
                                  fileName + u".Old");
}

TEST_F(CatalogFile, ADamagedBodyThatNamesNoObjectNamesTheFile) {
  KString fileName = Path(u"KDBDatabase.KDBCat");
  {
    CatalogSession session(*this);
    session.Manager.Open();
  }
  ByteVector bytes = ReadDiskFile(fileName);
  // Only the body is overwritten. The header still announces the right size, so the file passes
  // those checks and the error arises while the catalog is being loaded.
  for (size_t offset = 56; offset < bytes.size(); ++offset) bytes[offset] = 0xFF;
  WriteDiskFile(fileName, bytes);
  CatalogSession session(*this);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.Manager.Open(); }, &message), 100);
  EXPECT_NE(message.find(fileName), KString::npos) << ToUtf8(message);
  // Two spaces in a row would mean that an empty object name had been put into the text.
  EXPECT_EQ(message.find(u"  "), KString::npos) << ToUtf8(message);
}

TEST(DatabaseFileNames, MemoryDatabasesAreFiledUnderTheirSessionWhenIsolated) {
  TKDBEngineManagerSettings settings(nullptr);
  TKDBConfig config;
  TKDBDatabaseContainer database(&config, nullptr);
  database.WriteName(u"Scratch");
  // This path must not turn up in the names below: in memory there is no folder, and the database
  // name takes its place.
  FakeDatabaseManager owner(&database, &settings, u"/unused");
  TKDBMemoryFileManager memory;
  memory.Initialize();
  TKDBCatalog catalog(&config);
  TKDBDatabaseLockManager locks(&database, &memory, &owner);
  locks.WriteFileName(u"KDBDatabase.KDBLck");
  TKDBCatalogManager manager(&catalog, &locks, &memory, &owner);
  manager.WriteFileName(u"KDBDatabase.KDBCat");
  EXPECT_EQ(manager.ReadFullFileName(), u"Scratch/KDBDatabase.KDBCat");
  // Takes effect on managers that already have their file names, as the full name is worked out at
  // each call. Two sessions with a database called Scratch then get separate files, because
  // process, handle and session name come first in the path.
  database.WriteSessionIsolation(true);
  EXPECT_EQ(manager.ReadFullFileName(), u"Tidewell/7/Main/Scratch/KDBDatabase.KDBCat");
  EXPECT_EQ(locks.ReadFullFileName(), u"Tidewell/7/Main/Scratch/KDBDatabase.KDBLck");
  EXPECT_EQ(locks.GetReadWriteLockCount(), 16387);
}

}  // namespace
}  // namespace kdb::testing
