// The local store manager on real folders: paths and use counts under the store lock, the file
// list over well-formed and foreign backup and update headers, transfers, copies that stop or
// fail, and drops that leave sub-folders alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/kdbstring.h"
#include "engine/local/kdblocal_store.h"
#include "tests/engine/base/lock_helpers.h"

namespace kdb::testing {
namespace {

// The session side of a store manager: settings, the configuration lock manager, and records
// of what the manager logged and announced.
class FakeSession : public TKDBStoreSessionServices {
 public:
  // The lock file name is appended directly to the folder, so Folder has to end with its
  // separator. Sessions given the same folder meet in the same lock file.
  FakeSession(TKDBConfig& Config, TKDBFileManager& Files, const KString& Folder)
      : Locks(&Config, &Files, Folder + u"KDBConfig.KDBLck", ConfigReadWriteLockCount) {
    Settings.WriteConfigPath(Folder);
    Locks.Open();
  }

  const TKDBEngineManagerSettings& ReadStoreSettings() override { return Settings; }
  TKDBLockManager& ReadConfigLockManager() override { return Locks; }
  void LogException(const std::exception& E, int32_t FunctionCode) override {
    // An entry is the function code, a space and the message, so a test can check the code by its
    // prefix, as with "39 ".
    Logged.push_back(std::to_string(FunctionCode) + " " + E.what());
  }
  void CopyFileStatusMessage(int32_t Phase, TKDBStore* Store, const KString& FileName) override {
    // An entry reads like "0 Backups empty2.bin": phase, store name, file name.
    Status.push_back(std::to_string(Phase) + " " + ToUtf8(Store->ReadName()) + " " + ToUtf8(FileName));
  }
  void StartProgress() override { ++ProgressRuns; }
  // The percentage is recorded first, then the hook runs, and only then is the answer given. A
  // hook that blocks therefore holds the copy at that very point. With StopAtPercent at 50, a
  // report of 43 lets the copy go on and one of 87 stops it.
  bool CheckProgressInterval(int32_t PercentDone) override {
    Percents.push_back(PercentDone);
    if (OnPercent) OnPercent(PercentDone);
    return PercentDone < StopAtPercent;
  }
  void EndProgress() override { --ProgressRuns; }
  // Read and write errors share code 1306, so only the message tells which side of a copy failed.
  void RaiseStoreObjectReadError(TKDBStore* Store, const KString& FileName) override {
    throw EKDBException(
        1306, FormatText(u"Error with the %s %s (%s)",
                         {u"store", Store->ReadName(), u"Error reading from the file " + FileName}));
  }
  void RaiseStoreObjectWriteError(TKDBStore* Store, const KString& FileName) override {
    throw EKDBException(1306,
                        FormatText(u"Error with the %s %s (%s)",
                                   {u"store", Store->ReadName(), u"Error writing to the file " + FileName}));
  }

  TKDBEngineManagerSettings Settings{nullptr};
  TestLockManager Locks;
  std::vector<std::string> Logged;
  std::vector<std::string> Status;
  std::vector<int32_t> Percents;
  // Goes up at each start and down at each end, so zero after a copy means that the two calls were
  // balanced, also when the copy failed.
  int32_t ProgressRuns = 0;
  // 101 lies above a finished copy's 100, so by default no report stops a copy.
  int32_t StopAtPercent = 101;
  std::function<void(int32_t PercentDone)> OnPercent;
};

// One session: its own configuration holding the store, its lock manager and its manager of
// the store.
struct StoreSession {
  // Config is declared before Session and so is built first, which matters because the session's
  // lock manager is given its address. The store is added to the configuration before the manager
  // that works on it is made.
  StoreSession(TKDBFileManager& Files, const KString& Folder, KStringView StorePath)
      : Session(Config, Files, Folder) {
    Config.WriteCharacterSet(CharacterSetUnicode);
    auto store = std::make_unique<TKDBStore>(&Config, Config.ReadSystemUser());
    store->WriteName(u"Backups");
    store->WriteStoreType(1);
    store->WritePath(StorePath);
    // Every StoreSession uses the same slot, so sessions on one folder compete for the same store
    // lock although each has its own configuration object.
    store->WriteLockSlot(1);
    Store = Config.ReadStores()->Add(std::move(store));
    Manager = std::make_unique<TKDBLocalStoreManager>(Store, &Files, &Session);
  }
  ~StoreSession() {
    // The manager was given the store, the files and the session, so it goes first, while the lock
    // manager is still open.
    Manager.reset();
    Session.Locks.Close();
  }

  TKDBConfig Config;
  FakeSession Session;
  TKDBStore* Store;
  std::unique_ptr<TKDBLocalStoreManager> Manager;
};

class LocalStore : public LockFolderTest {
 protected:
  void SetUp() override {
    LockFolderTest::SetUp();
    RaceTheClock();
  }
  // Name follows the folder without a separator in between, so FFolder has to end with one.
  std::string Utf8(KStringView Name) const { return ToUtf8(FFolder + KString(Name)); }
  void WriteFile(KStringView Name, const std::string& Bytes) const {
    // The stream is a temporary that closes at the end of the statement, so the bytes can be read
    // through other handles once this returns. An existing file is overwritten.
    std::ofstream(Utf8(Name), std::ios::binary) << Bytes;
  }

  // One file manager serves all sessions of the test process. As a fixture member it outlives the
  // sessions, which are locals of the tests.
  SharedOSFileManager Files;
};

// Stream holds Bytes and is read from its start.
void Fill(TKDBMemoryStream& Stream, std::string_view Bytes) {
  Stream.Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  Stream.WritePosition(0);
}

// A backup or update header as BACKUP DATABASE and SAVE UPDATES write it.
struct HeaderBuilder {
  // The signature digest comes first in the header. Settings with another signature therefore give
  // a header of the right shape that this engine must treat as foreign.
  explicit HeaderBuilder(const TKDBEngineManagerSettings& Settings) : Body(1) {
    uint8_t digest[16];
    Settings.ReadSignatureDigest().Write(digest);
    Body.Write(digest, 16);
  }
  // Writes the fields that backups and updates share, in file order. The caller then appends what
  // belongs to its kind: the catalog part and tables for a backup, only the tables for an update.
  HeaderBuilder& Common(KStringView Description, int64_t CreatedOn) {
    Body.WriteString(Description);
    Body.WriteString(u"Results");
    Body.WriteString(u"/data/Results");
    Body.WriteLargeInt(CreatedOn);
    Body.WriteString(u"Administrator");
    Body.WriteInteger(6);
    return *this;
  }
  // The file: HeaderSize, the header, then Tail (table data).
  std::string File(const std::string& Tail = "data") {
    std::string bytes(4, '\0');
    // The size covers the body alone, not its own four bytes: a body of 60 bytes with the default
    // tail makes a file of 4 + 60 + 4 = 68 bytes.
    int32_t size = Body.ReadSize();
    std::memcpy(bytes.data(), &size, 4);
    bytes.append(reinterpret_cast<const char*>(Body.ReadMemory()), static_cast<size_t>(size));
    return bytes + Tail;
  }
  TKDBMemoryStream Body;
};

}  // namespace

TEST_F(LocalStore, RelativePathsStartAtTheConfigFolderAndUseCountsHoldTheLock) {
  StoreSession first(Files, FFolder, u"Backups");
  StoreSession second(Files, FFolder, u"Backups");
  EXPECT_EQ(first.Manager->GetStorePath(), FFolder + u"Backups");
  first.Manager->Open(ltShared);
  EXPECT_TRUE(std::filesystem::is_directory(Utf8(u"Backups")));
  first.Manager->Open(ltShared);  // the same session again: counted, no second lock
  EXPECT_EQ(first.Manager->ReadUseCount(), 2);
  // An exclusive lock is refused to this session (it holds the store shared) and to the other.
  EXPECT_EQ(ErrorCodeOf([&] { first.Manager->Open(ltExclusive); }), 300);
  // This ends one of the two uses, so the store stays open and its shared lock still keeps the
  // second session's exclusive open out.
  first.Manager->Close(false);
  EXPECT_TRUE(first.Manager->ReadOpened());
  EXPECT_EQ(ErrorCodeOf([&] { second.Manager->Open(ltExclusive); }), 300);
  first.Manager->Close(true);
  EXPECT_FALSE(first.Manager->ReadOpened());
  EXPECT_EQ(first.Manager->ReadUseCount(), 0);
  second.Manager->Open(ltExclusive);
  EXPECT_EQ(ErrorCodeOf([&] { first.Manager->Open(ltShared); }), 300);
  second.Manager->Close(false);

  StoreSession absolute(Files, FFolder, FFolder + u"Elsewhere/Deep");
  EXPECT_EQ(absolute.Manager->GetStorePath(), FFolder + u"Elsewhere/Deep");
  absolute.Manager->Open(ltShared);
  EXPECT_TRUE(std::filesystem::is_directory(Utf8(u"Elsewhere/Deep")));
  absolute.Manager->Close(false);
}

TEST_F(LocalStore, AFolderThatCannotBeMadeRaisesItsPathAndReleasesTheLock) {
  // A plain file stands where the path needs a folder, so creating the store folder must fail.
  WriteFile(u"plain.txt", "x");
  StoreSession session(Files, FFolder, u"plain.txt/Backups");
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.Manager->Open(ltExclusive); }, &message), 401);
  EXPECT_NE(ToUtf8(message).find("plain.txt/Backups"), std::string::npos) << ToUtf8(message);
  // The failed open must not keep the store lock, or the store would stay blocked for everyone
  // else.
  EXPECT_FALSE(session.Store->Locked(ltExclusive));
  EXPECT_EQ(session.Session.Locks.ReadHeldLockCount(), 1);  // only the session's slot
}

TEST_F(LocalStore, HeadersAreReadAndForeignOnesListedAsPlainFiles) {
  StoreSession session(Files, FFolder, u"Backups");
  session.Manager->Open(ltShared);
  const TKDBEngineManagerSettings& settings = session.Session.Settings;
  auto file = [&](KStringView Name, const std::string& Bytes) {
    WriteFile(u"Backups/" + KString(Name), Bytes);
  };

  HeaderBuilder backup(settings);
  backup.Common(u"Nightly", 63840000000000);
  backup.Body.WriteBoolean(true);
  // The count covers what follows it: eight bytes of Currency and the three of "cat", 11 in all.
  backup.Body.WriteInteger(8 + 3);  // version plus three catalog bytes
  backup.Body.WriteCurrency(Currency::FromRaw(23800));
  backup.Body.Write("cat", 3);
  backup.Body.WriteInteger(2);
  // Each table has a name, an integer and two large integers. The list shows only the last of
  // them, so Divers appears with 4096 and not with 200.
  for (auto [name, size] : {std::pair<KStringView, int64_t>{u"Divers", 4096}, {u"Dives", 81920}}) {
    backup.Body.WriteString(name);
    backup.Body.WriteInteger(0x5A5A);
    backup.Body.WriteLargeInt(200);
    backup.Body.WriteLargeInt(size);
  }
  file(u"Nightly.KDBBkp", backup.File());

  HeaderBuilder update(settings);
  update.Common(u"Changes", 5);
  update.Body.WriteInteger(1);
  update.Body.WriteString(u"Dives");
  update.Body.WriteLargeInt(100);
  // An update's table has no integer between the name and the large integers. Again the last value
  // is the one listed, here 12.
  update.Body.WriteLargeInt(12);
  file(u"Changes.kdbupd", update.File());  // extensions compare without regard to case

  TKDBEngineManagerSettings other(nullptr);
  other.WriteSignature(u"another engine");
  HeaderBuilder foreign(other);
  // The description is in the file, yet the entry is expected without it: a digest that does not
  // match stops the reading before any text is taken over.
  foreign.Common(u"Foreign", 1);
  foreign.Body.WriteBoolean(false);
  foreign.Body.WriteInteger(0);
  foreign.Body.WriteInteger(0);
  file(u"Foreign.KDBBkp", foreign.File());

  HeaderBuilder many(settings);
  many.Common(u"Many", 1);
  many.Body.WriteBoolean(false);
  many.Body.WriteInteger(0);
  // The header ends right after this count, so none of the 5000 tables is in it. The long tail
  // puts enough bytes behind the header that a reader going by file size alone would take table
  // data for table entries.
  many.Body.WriteInteger(5000);
  file(u"Many.KDBBkp", many.File(std::string(200000, 'x')));

  HeaderBuilder longText(settings);
  longText.Body.WriteInteger(0x7FFFFFF0);  // a description longer than anything there
  file(u"LongText.KDBUpd", longText.File());

  HeaderBuilder hugeCatalog(settings);
  hugeCatalog.Common(u"Huge catalog", 1);
  hugeCatalog.Body.WriteBoolean(true);
  // The catalog size is far beyond the end of the header. The description was read before that
  // point, so it stays in the entry although the type falls back to 0.
  hugeCatalog.Body.WriteInteger(0x7FFFFFFF);
  file(u"HugeCatalog.KDBBkp", hugeCatalog.File());

  // Read as a little-endian integer, the size is -16.
  file(u"Negative.KDBBkp", std::string("\xF0\xFF\xFF\xFF", 4) + std::string(40, '\0'));
  // The size is 0x10000000, or 268435456, in a file of 44 bytes. The explicit length of 4 is
  // needed because the literal starts with zero bytes.
  file(u"Beyond.KDBUpd", std::string("\x00\x00\x00\x10", 4) + std::string(40, '\0'));
  // Two bytes are too few even for the size field.
  file(u"Short.KDBBkp", "ab");
  file(u"notes.txt", "free text");
  std::filesystem::create_directory(Utf8(u"Backups/Sub"));

  session.Manager->RefreshFiles(u"*.*");
  TKDBStoreFilesList& list = session.Manager->ReadFilesList();
  struct TExpected {
    const char* Name;
    int32_t Type;
    const char* Description;
    int32_t NumTables;
  };
  // Rows stand in the order the list must have, with capitals before small letters, so notes.txt
  // comes last. The folder Sub has no row because only files are listed. Type 1 is a backup, 2 an
  // update and 0 a plain file, which is also what a damaged header gives.
  const TExpected expected[] = {
      {"Beyond.KDBUpd", 0, "", 0},   {"Changes.kdbupd", 2, "Changes", 1},
      {"Foreign.KDBBkp", 0, "", 0},  {"HugeCatalog.KDBBkp", 0, "Huge catalog", 0},
      {"LongText.KDBUpd", 0, "", 0}, {"Many.KDBBkp", 0, "Many", 0},
      {"Negative.KDBBkp", 0, "", 0}, {"Nightly.KDBBkp", 1, "Nightly", 2},
      {"Short.KDBBkp", 0, "", 0},    {"notes.txt", 0, "", 0},
  };
  // This has to be an assertion that ends the test, because the loop below uses the list's index
  // on the expected rows.
  ASSERT_EQ(list.ReadNumStoreFiles(), static_cast<int32_t>(std::size(expected)));
  for (int32_t index = 0; index < list.ReadNumStoreFiles(); ++index) {
    TKDBStoreFile& entry = *list.ReadStoreFiles(index);
    const TExpected& want = expected[index];
    EXPECT_EQ(ToUtf8(entry.ReadName()), want.Name);
    EXPECT_EQ(entry.ReadFileType(), want.Type) << want.Name;
    EXPECT_EQ(ToUtf8(entry.ReadDescription()), want.Description) << want.Name;
    EXPECT_EQ(entry.ReadNumTables(), want.NumTables) << want.Name;
    EXPECT_EQ(entry.ReadSize(),
              static_cast<int64_t>(std::filesystem::file_size(Utf8(u"Backups/" + entry.ReadName()))))
        << want.Name;
    if (want.Type == 0) {
      EXPECT_NE(entry.ReadModifiedOn(), 0) << want.Name;
    }
  }
  // Index 7 is the row of Nightly.KDBBkp in the table above, and index 1 further down is
  // Changes.kdbupd. A new file that sorts before them shifts both.
  TKDBStoreFile& nightly = *list.ReadStoreFiles(7);
  EXPECT_EQ(nightly.ReadDatabaseName(), u"Results");
  EXPECT_EQ(nightly.ReadCreatedBy(), u"Administrator");
  EXPECT_EQ(nightly.ReadCreatedOn(), 63840000000000);
  EXPECT_EQ(nightly.ReadCompressionLevel(), 6);
  EXPECT_TRUE(nightly.ReadIncludesCatalog());
  EXPECT_EQ(nightly.ReadCatalogVersion(), Currency::FromRaw(23800));
  EXPECT_EQ(nightly.ReadTables(0), u"Divers\t4096");
  EXPECT_EQ(nightly.ReadTables(1), u"Dives\t81920");
  EXPECT_EQ(list.ReadStoreFiles(1)->ReadTables(0), u"Dives\t12");

  session.Manager->RefreshFiles(u"*.KDBUPD");
  // Beyond, Changes and LongText match, whatever the case of their extensions and whether or not
  // their headers could be read.
  EXPECT_EQ(session.Manager->ReadFilesList().ReadNumStoreFiles(), 3);
  // A file that cannot be opened is left out of the list.
  os::SetFaultInjector([](os::TOSOperation Operation, KStringView Path) {
    return Operation == os::opOpen && Path.ends_with(u"Changes.kdbupd") ? EACCES : 0;
  });
  session.Manager->RefreshFiles(u"*.KDBUPD");
  os::SetFaultInjector(nullptr);
  EXPECT_EQ(session.Manager->ReadFilesList().ReadNumStoreFiles(), 2);
  session.Manager->Close(false);
}

TEST_F(LocalStore, OneTransferAtATimeAndACancelledWriteLeavesNoFile) {
  StoreSession session(Files, FFolder, u"Backups");
  TKDBLocalStoreManager& store = *session.Manager;
  store.Open(ltShared);
  TKDBMemoryStream chunk(-1);
  Fill(chunk, "0123456789");
  store.BeginWriteFile(u"out.bin");
  EXPECT_EQ(store.WriteFile(chunk, 4), 4);
  // The first call took four of the ten bytes, so six are left, and the result is the count really
  // written rather than the 100 asked for.
  EXPECT_EQ(store.WriteFile(chunk, 100), 6);  // only what the source holds
  store.EndWriteFile();
  EXPECT_EQ(store.BeginReadFile(u"out.bin"), 10);
  TKDBMemoryStream back(-1);
  EXPECT_EQ(store.ReadFile(back, 7), 7);
  // The file holds ten bytes and seven are already read, so the second call returns the remaining
  // three and appends them to the same stream.
  EXPECT_EQ(store.ReadFile(back, 7), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.ReadMemory()), 10), "0123456789");

  // A cancelled write leaves an existing file as it was; a finished one replaces it.
  TKDBMemoryStream replacement(-1);
  Fill(replacement, "new");
  // The read of out.bin was never ended, so this call also has to close it before the write
  // begins.
  store.BeginWriteFile(u"out.bin");
  store.WriteFile(replacement, 3);
  store.CancelWriteFile();
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/out.bin")), "0123456789");
  // The cancelled write consumed the source to its end; without rewinding, the next write would
  // find nothing to copy.
  replacement.WritePosition(0);
  store.BeginWriteFile(u"out.bin");
  store.WriteFile(replacement, 3);
  store.EndWriteFile();
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/out.bin")), "new");

  // A write started while reading ends the read; a read started while writing cancels the
  // write, and so does closing: only finished files are left.
  store.BeginReadFile(u"out.bin");
  store.BeginWriteFile(u"partial.bin");
  EXPECT_FALSE(store.ReadReading());
  chunk.WritePosition(0);
  store.WriteFile(chunk, 5);
  store.BeginReadFile(u"out.bin");
  EXPECT_FALSE(store.ReadWriting());
  store.BeginWriteFile(u"partial.bin");
  // The source was not rewound after the previous five bytes, so this takes the second half of the
  // ten.
  store.WriteFile(chunk, 5);
  store.Close(false);
  EXPECT_EQ(store.ReadFileStream(), nullptr);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(Utf8(u"Backups")))
    left.push_back(entry.path().filename().string());
  // Having out.bin alone in the folder proves more than that partial.bin is missing: the temporary
  // files of the cancelled writes are gone too.
  EXPECT_EQ(left, (std::vector<std::string>{"out.bin"}));
}

TEST_F(LocalStore, CopiesReportThemselvesAndNeverLeaveAnIncompleteTarget) {
  StoreSession session(Files, FFolder, u"Backups");
  FakeSession& events = session.Session;
  TKDBLocalStoreManager& store = *session.Manager;
  store.Open(ltShared);
  WriteFile(u"Backups/empty.bin", "");
  store.CopyFile(u"empty.bin", u"empty2.bin");
  EXPECT_TRUE(std::filesystem::exists(Utf8(u"Backups/empty2.bin")));
  EXPECT_TRUE(events.Percents.empty());  // nothing read
  // Phase 0 names the target when a copy starts and phase 2 the source when it is complete. A copy
  // that stops or fails reports phase 1 with the source instead, as seen below.
  EXPECT_EQ(events.Status, (std::vector<std::string>{"0 Backups empty2.bin", "2 Backups empty.bin"}));

  const std::string big(150000, 'k');
  WriteFile(u"Backups/big.bin", big);
  events.Status.clear();
  store.CopyFile(u"big.bin", u"copy.bin");
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/copy.bin")), big);
  // The values fit chunks of 65536 bytes, rounded down: 65536 of 150000 is 43 percent, 131072 is
  // 87 and the short last chunk makes 100. A different chunk size changes this list.
  EXPECT_EQ(events.Percents, (std::vector<int32_t>{43, 87, 100}));
  EXPECT_EQ(events.ProgressRuns, 0);

  // Stopped through the progress event: no error, no target, and an existing target unchanged.
  events.Status.clear();
  // The copy passes its report of 43 and stops at 87, when most of the data has been written but
  // the target must not yet show it.
  events.StopAtPercent = 50;
  store.CopyFile(u"big.bin", u"stopped.bin");
  WriteFile(u"Backups/kept.bin", "old contents");
  store.CopyFile(u"big.bin", u"kept.bin");
  EXPECT_FALSE(std::filesystem::exists(Utf8(u"Backups/stopped.bin")));
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/kept.bin")), "old contents");
  EXPECT_EQ(events.Status, (std::vector<std::string>{"0 Backups stopped.bin", "1 Backups big.bin",
                                                     "0 Backups kept.bin", "1 Backups big.bin"}));
  events.StopAtPercent = 101;

  // A write that fails on the disk: the error reaches the caller, nothing incomplete stays and
  // the existing target is untouched.
  events.Status.clear();
  int writes = 0;
  // The counter is tested last in the condition, so only writes to the part file count. The first
  // chunk gets through and the second fails with a full disk, which leaves a half-written part
  // file to clean up.
  os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
    return Operation == os::opWrite && Path.ends_with(TKDBLocalStoreManager::PartExtension) && ++writes == 2
               ? ENOSPC
               : 0;
  });
  EXPECT_EQ(ErrorCodeOf([&] { store.CopyFile(u"big.bin", u"kept.bin"); }), 1306);
  // The injector refers to the local counter and acts on later writes as well, so it is taken out
  // before the next copy.
  os::SetFaultInjector(nullptr);
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/kept.bin")), "old contents");
  EXPECT_EQ(events.Status, (std::vector<std::string>{"0 Backups kept.bin", "1 Backups big.bin"}));
  EXPECT_EQ(events.ProgressRuns, 0);

  // A complete copy replaces an existing target.
  store.CopyFile(u"big.bin", u"kept.bin");
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/kept.bin")), big);

  // A source that cannot be read: the store's read error, and again no target.
  os::SetFaultInjector([](os::TOSOperation Operation, KStringView Path) {
    return Operation == os::opRead && Path.ends_with(u"big.bin") ? EIO : 0;
  });
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { store.CopyFile(u"big.bin", u"unread.bin"); }, &message), 1306);
  os::SetFaultInjector(nullptr);
  EXPECT_NE(ToUtf8(message).find("Error reading from the file big.bin"), std::string::npos)
      << ToUtf8(message);
  EXPECT_FALSE(std::filesystem::exists(Utf8(u"Backups/unread.bin")));

  // Copying a file onto itself is refused before anything is touched.
  EXPECT_EQ(ErrorCodeOf([&] { store.CopyFile(u"big.bin", u"BIG.bin"); }), 1306);
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/big.bin")), big);
  // No part file of any copy is left over.
  for (const auto& entry : std::filesystem::directory_iterator(Utf8(u"Backups")))
    EXPECT_NE(entry.path().extension(), ".Part") << entry.path();

  store.RenameFile(u"copy.bin", u"renamed.bin");
  EXPECT_TRUE(std::filesystem::exists(Utf8(u"Backups/renamed.bin")));
  store.DeleteFile(u"renamed.bin");
  store.DeleteFile(u"renamed.bin");  // already gone: no error
  EXPECT_FALSE(std::filesystem::exists(Utf8(u"Backups/renamed.bin")));
  store.Close(false);
}

TEST_F(LocalStore, DropDeletesTheFilesOfItsFolderButNeverSubFolders) {
  StoreSession session(Files, FFolder, u"Backups");
  TKDBLocalStoreManager& store = *session.Manager;
  // Opening and closing once creates the store folder, into which the test then puts its files
  // directly.
  store.Open(ltShared);
  store.Close(false);
  WriteFile(u"Backups/a.KDBBkp", "not really a backup");
  WriteFile(u"Backups/b.txt", "b");
  std::filesystem::create_directory(Utf8(u"Backups/Keep"));
  WriteFile(u"Backups/Keep/inner.txt", "inner");

  store.Drop(true);  // contents kept
  EXPECT_TRUE(std::filesystem::exists(Utf8(u"Backups/b.txt")));
  // Both files go whatever their kind or contents. The folder itself can only go once nothing is
  // left in it, as the later drop without Keep shows.
  store.Drop(false);
  EXPECT_FALSE(std::filesystem::exists(Utf8(u"Backups/a.KDBBkp")));
  EXPECT_FALSE(std::filesystem::exists(Utf8(u"Backups/b.txt")));
  EXPECT_TRUE(std::filesystem::exists(Utf8(u"Backups/Keep/inner.txt")));  // the folder stays too
  std::filesystem::remove_all(Utf8(u"Backups/Keep"));
  WriteFile(u"Backups/c.txt", "c");
  store.Drop(false);
  EXPECT_FALSE(std::filesystem::exists(Utf8(u"Backups")));
  EXPECT_FALSE(session.Store->Locked(ltExclusive));

  // Another session holding the store keeps a drop and a rename out.
  StoreSession other(Files, FFolder, u"Backups");
  // The earlier drop removed the folder, and this open makes it again. The lock it holds is what
  // refuses the two calls below, since both need the store exclusively.
  other.Manager->Open(ltShared);
  EXPECT_EQ(ErrorCodeOf([&] { store.Drop(false); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { store.Rename(u"Archive"); }), 300);
  other.Manager->Close(false);
  // Renaming changes the store's name in the configuration. Its folder comes from the path, which
  // is set separately and stays as it is.
  store.Rename(u"Archive");
  EXPECT_EQ(session.Store->ReadName(), u"Archive");
  EXPECT_TRUE(std::filesystem::exists(Utf8(u"Backups")));  // recreated by the other's open; kept
}

TEST_F(LocalStore, FileNamesNeverReachOutsideTheFolder) {
  WriteFile(u"KDBConfig.KDBCfg", "configuration");
  StoreSession session(Files, FFolder, u"Backups");
  TKDBLocalStoreManager& store = *session.Manager;
  store.Open(ltShared);
  WriteFile(u"Backups/inside.bin", "inside");
  TKDBMemoryStream chunk(-1);
  // Each entry point that takes a file name or mask gets one that leaves the folder, and copy gets
  // it once as source and once as target. A new method taking names belongs in this list.
  const std::vector<std::function<void()>> attempts = {
      [&] { store.BeginReadFile(u"../KDBConfig.KDBCfg"); },
      [&] { store.BeginWriteFile(u"../KDBConfig.KDBCfg"); },
      [&] { store.DeleteFile(u"../KDBConfig.KDBCfg"); },
      [&] { store.CopyFile(u"inside.bin", u"../KDBConfig.KDBCfg"); },
      [&] { store.CopyFile(u"../KDBConfig.KDBCfg", u"stolen.bin"); },
      [&] { store.RenameFile(u"inside.bin", u"../moved.bin"); },
      [&] { store.RefreshFiles(u"../*"); },
      [&] { store.DeleteFile(u".."); },
  };
  for (size_t index = 0; index < attempts.size(); ++index)
    EXPECT_EQ(ErrorCodeOf(attempts[index]), 1306) << "attempt " << index;
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"KDBConfig.KDBCfg")), "configuration");
  EXPECT_TRUE(std::filesystem::exists(Utf8(u"Backups/inside.bin")));
  EXPECT_FALSE(std::filesystem::exists(Utf8(u"Backups/stolen.bin")));
  store.Close(false);

  // A store on the configuration folder itself: dropping it leaves the folder's files alone.
  for (KStringView path : {KStringView(u""), KStringView(FFolder)}) {
    StoreSession onConfig(Files, FFolder, path);
    // Contents are not to be kept here, so this is the same call that empties an ordinary store's
    // folder. Here the configuration file has to survive it.
    onConfig.Manager->Drop(false);
    EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"KDBConfig.KDBCfg")), "configuration");
  }
  // Nor does the temporary store, whose folder other programs share.
  StoreSession temporary(Files, FFolder, u"Backups");
  temporary.Store->WriteTemporary(true);
  // The path is that of an ordinary store, so only the temporary flag can hold this drop back from
  // deleting inside.bin.
  temporary.Manager->Drop(false);
  EXPECT_TRUE(std::filesystem::exists(Utf8(u"Backups/inside.bin")));
}

TEST_F(LocalStore, AFailingCloseIsLoggedAndStillCancelsAndCloses) {
  StoreSession session(Files, FFolder, u"Backups");
  TKDBLocalStoreManager& store = *session.Manager;
  store.Open(ltExclusive);
  store.Open(ltNone);  // a second use, without a lock
  TKDBMemoryStream chunk(-1);
  Fill(chunk, "abc");
  store.BeginWriteFile(u"pending.bin");
  store.WriteFile(chunk, 3);
  // Only unlocking fails, so the close gets as far as giving up the lock with a write still
  // pending and two uses counted.
  os::SetFaultInjector(
      [](os::TOSOperation Operation, KStringView) { return Operation == os::opUnlock ? EIO : 0; });
  bool raised = false;
  try {
    store.Close(true);
  } catch (const Exception&) {
    raised = true;
  }
  // Taken out before the checks, because a failed ASSERT leaves the test at once and the fault
  // would stay active for whatever runs next.
  os::SetFaultInjector(nullptr);
  EXPECT_TRUE(raised);
  ASSERT_EQ(session.Session.Logged.size(), 1u);
  EXPECT_EQ(session.Session.Logged[0].substr(0, 3), "39 ");
  EXPECT_FALSE(store.ReadOpened());
  // The forced close ends both uses in one call, even though releasing the lock raised an error.
  EXPECT_EQ(store.ReadUseCount(), 0);
  EXPECT_FALSE(store.ReadWriting());
  EXPECT_TRUE(std::filesystem::is_empty(Utf8(u"Backups")));  // the write was cancelled
}

namespace {

// A session in a forked child process (forked before the parent opens anything): Body runs
// there with its own file manager, calls Arrived once it reached the point the parent waits
// for, and the parent kills it with SIGKILL.
class KilledChild {
 public:
  // The constructor returns only in the parent. The child runs Body and leaves through _exit, so
  // it never goes on with the test or runs the parent's destructors and exit handlers.
  explicit KilledChild(const std::function<void(KilledChild& Child, TKDBFileManager& Files)>& Body) {
    EXPECT_EQ(::pipe(FReport), 0);
    EXPECT_EQ(::pipe(FWait), 0);
    FPid = ::fork();
    // Each side keeps only its own ends, so a child that ends early is seen as such.
    if (FPid != 0) {
      CloseEnd(FReport[1]);
      CloseEnd(FWait[0]);
      return;
    }
    CloseEnd(FReport[0]);
    CloseEnd(FWait[1]);
    try {
      SharedOSFileManager files;
      Body(*this, files);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ~KilledChild() {
    CloseEnd(FReport[0]);
    CloseEnd(FReport[1]);
    CloseEnd(FWait[0]);
    CloseEnd(FWait[1]);
    // The check for a positive id matters because kill with -1 would signal every process this one
    // may signal. A child already reaped is skipped, as its id may belong to another process by
    // then.
    if (FPid > 0 && !FReaped) {  // a test that stopped early: no child is left behind
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }

  // In the child: tells the parent, then waits for the end.
  void Arrived() {
    char byte = 'a';
    if (::write(FReport[1], &byte, 1) != 1) ::_exit(2);
    // The parent never writes to this pipe, so the child blocks here until it is killed. If the
    // parent ends first, the read returns 0 and the child exits by itself.
    if (::read(FWait[0], &byte, 1) != 1) ::_exit(3);
  }
  // In the parent: True once the child arrived (False when it ended before).
  bool WaitForArrival() {
    char byte = 0;
    // A child that ended without reporting closes the last writing end, so the read returns 0 at
    // once.
    return ::read(FReport[0], &byte, 1) == 1;
  }
  void Kill() {
    ASSERT_EQ(::kill(FPid, SIGKILL), 0);
    int status = 0;
    // Waiting does more than reap the child: when it returns, the process is gone and the system
    // has closed its files, so what follows cannot race with its end.
    ASSERT_EQ(::waitpid(FPid, &status, 0), FPid);
    FReaped = true;
    // A child that had left through _exit would show that it was not stopped at the intended
    // point.
    EXPECT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  }

 private:
  // Setting the descriptor to -1 makes a second call harmless. Otherwise the destructor could
  // close a number that has since been given to another file.
  static void CloseEnd(int& Fd) {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }

  // FReport carries the one byte from child to parent; FWait exists only for the child to block
  // on.
  int FReport[2] = {-1, -1};
  int FWait[2] = {-1, -1};
  pid_t FPid = -1;
  bool FReaped = false;
};

}  // namespace

TEST_F(LocalStore, AStoreHeldByAKilledProcessIsFreeAgain) {
  // The child comes before the parent's own session, so the fork copies no open store or lock
  // manager into it.
  KilledChild child([&](KilledChild& Self, TKDBFileManager& ChildFiles) {
    StoreSession holder(ChildFiles, FFolder, u"Backups");
    holder.Manager->Open(ltExclusive);
    Self.Arrived();
  });
  ASSERT_TRUE(child.WaitForArrival());
  StoreSession session(Files, FFolder, u"Backups");
  EXPECT_EQ(ErrorCodeOf([&] { session.Manager->Open(ltShared); }), 300);
  child.Kill();
  // No destructor or close ran in the child, so the exclusive lock can only have gone with the
  // process itself.
  session.Manager->Open(ltExclusive);
  EXPECT_TRUE(session.Manager->ReadOpened());
  session.Manager->Close(false);
}

TEST_F(LocalStore, ACopyKilledHalfwayLeavesTheTargetAsItWas) {
  const std::string big(200000, 'n');
  std::filesystem::create_directory(Utf8(u"Backups"));
  WriteFile(u"Backups/big.bin", big);
  WriteFile(u"Backups/kept.bin", "old contents");
  KilledChild child([&](KilledChild& Self, TKDBFileManager& ChildFiles) {
    StoreSession copier(ChildFiles, FFolder, u"Backups");
    copier.Manager->Open(ltShared);
    copier.Session.OnPercent = [&](int32_t Percent) {
      // Going by the chunks seen above, 65536 of 200000 bytes is 32 percent and passes, while
      // 131072 is 65 and stops here. The child is thus killed with part of the data written and
      // the target not yet replaced.
      if (Percent >= 50) Self.Arrived();
    };
    copier.Manager->CopyFile(u"big.bin", u"kept.bin");
  });
  ASSERT_TRUE(child.WaitForArrival());
  child.Kill();
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/kept.bin")), "old contents");
  // The next copy completes and replaces it.
  StoreSession session(Files, FFolder, u"Backups");
  session.Manager->Open(ltShared);
  // The killed copy had no chance to clean up, so this one has to succeed despite anything left in
  // the folder.
  session.Manager->CopyFile(u"big.bin", u"kept.bin");
  EXPECT_EQ(testing_support::ReadFileBytes(Utf8(u"Backups/kept.bin")), big);
  session.Manager->Close(false);
}

TEST_F(LocalStore, UniqueFileRootsAvoidExistingFiles) {
  StoreSession session(Files, FFolder, u"Backups");
  TKDBLocalStoreManager& store = *session.Manager;
  store.Open(ltShared);
  KString first = store.GetUniqueFileRoot(u"Results", u".KDBUpd");
  EXPECT_TRUE(first.ends_with(u"Results1")) << ToUtf8(first);
  // The root comes back without its extension, so the extension is added here to occupy exactly
  // the name that was offered.
  WriteFile(u"Backups/" + first + u".KDBUpd", "taken");
  KString second = store.GetUniqueFileRoot(u"Results", u".KDBUpd");
  // Only the difference is checked, which leaves the way the next root is numbered open.
  EXPECT_NE(second, first);
  store.Close(false);
}

}  // namespace kdb::testing
