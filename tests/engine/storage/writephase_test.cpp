// The phased write of table files under a simulated power loss: a table that brackets two files
// (every Writing flag set and flushed, every buffer written and flushed, every flag cleared)
// leaves a Writing flag on disk wherever the machine stops, unless both files are wholly old or
// wholly new; writing the files one after the other does not. The phases write the same bytes
// as WriteChanges.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/engine/storage/tablefile_helpers.h"

namespace kdb::testing {
namespace {

// A second file of the same table, as the index file is beside the row file.
class OtherBlockFile : public TestBlockFile {
 public:
  using TestBlockFile::TestBlockFile;
  KString GetDefaultFileExtension() override {
    return ReadTableManager()->ReadSettings().ReadPublishExtension();
  }
};

constexpr int32_t BlockCount = 3;
constexpr int32_t OldBase = 100;  // payloads before the write: 101, 102, 103
constexpr int32_t NewBase = 200;  // after it: 201 .. 204 (one block appended)

// What one file holds on disk after the crash.
struct DiskState {
  bool Writing = false;
  bool Old = false;  // exactly the blocks of before the write
  bool New = false;  // exactly the blocks of after it
};

class WritePhases : public TableFileTest {
 protected:
  // Both files of the table, opened by one table manager.
  struct TwoFiles {
    explicit TwoFiles(WritePhases& Test)
        : Owner(Test.Table, Test.Files, Test.Settings, Test.FFolder),
          First(std::make_unique<TestBlockFile>(&Owner)),
          Second(std::make_unique<OtherBlockFile>(&Owner)) {
      for (TestBlockFile* file : {First.get(), Second.get()}) {
        Owner.Files.push_back(file);
        file->InitializeHeader();
      }
    }
    // Changes every block and appends one, in both files.
    void Change() {
      for (TestBlockFile* file : {First.get(), Second.get()})
        for (int32_t number = 1; number <= BlockCount + 1; ++number) file->Store(number, NewBase + number);
    }
    FakeOwner Owner;
    std::unique_ptr<TestBlockFile> First;
    std::unique_ptr<TestBlockFile> Second;
  };

  using TWrite = std::function<void(TwoFiles&)>;

  void SetUp() override {
    TableFileTest::SetUp();
    TwoFiles files(*this);
    for (TestBlockFile* file : {files.First.get(), files.Second.get()}) {
      file->CreateAndOpen();
      for (int32_t number = 1; number <= BlockCount; ++number) file->Store(number, OldBase + number);
      file->WriteChanges(true);
      file->Close();
    }
    os::SyncDirectory(FFolder);
    FOldFirst = ReadDiskFile(FirstPath());
    FOldSecond = ReadDiskFile(SecondPath());
  }
  void TearDown() override {
    os::SetDropUnsyncedWrites(false);
    os::ReviveAfterCrash();
    TableFileTest::TearDown();
  }

  KString FirstPath() const { return Path(u"Scores.KDBBlb"); }
  KString SecondPath() const { return Path(u"Scores.KDBPbl"); }

  static DiskState StateOf(const ByteVector& Bytes) {
    auto holds = [&](int32_t Count, int32_t Base) {
      if (Bytes.size() != 4096u + static_cast<size_t>(Count) * 64) return false;
      for (int32_t number = 1; number <= Count; ++number)
        if (IntAt(Bytes, 4096 + static_cast<size_t>(number - 1) * 64 + 4) != Base + number) return false;
      return IntAt(Bytes, 49) == Count + 1;
    };
    DiskState state;
    state.Writing = Bytes.size() > 53 && Bytes[53] != 0;
    state.Old = holds(BlockCount, OldBase);
    state.New = holds(BlockCount + 1, NewBase);
    return state;
  }

  // Puts the old files back, changes both and writes them with Write while the machine loses
  // power before its Crash-th file operation (none when Crash is past the last one). Answers
  // the number of file operations Write made and fills the two files' states after the crash.
  int32_t RunCrashing(const TWrite& Write, int32_t Crash, DiskState& First, DiskState& Second) {
    WriteDiskFile(FirstPath(), FOldFirst);
    WriteDiskFile(SecondPath(), FOldSecond);
    int32_t operations = 0;
    {
      TwoFiles files(*this);
      files.First->Open();
      files.Second->Open();
      files.Change();
      os::SetDropUnsyncedWrites(true);
      os::SetFaultInjector([&](os::TOSOperation operation, KStringView) {
        bool counted = operation == os::opWrite || operation == os::opFlush || operation == os::opSetSize;
        if (!counted) return 0;
        return operations++ == Crash ? os::SimulatedCrash : 0;
      });
      try {
        Write(files);
      } catch (const std::exception&) {
        EXPECT_TRUE(os::Crashed()) << "only the crash makes the write fail";
      }
      os::SimulateCrash();  // the power goes after the write in any case
      os::SetFaultInjector(nullptr);
    }  // the dead session's objects go; they can no longer reach the disk
    os::SetDropUnsyncedWrites(false);
    os::ReviveAfterCrash();
    First = StateOf(ReadDiskFile(FirstPath()));
    Second = StateOf(ReadDiskFile(SecondPath()));
    return operations;
  }

  // Crashes Write before each of its file operations in turn, and after the last; answers the
  // crash points after which neither file carries a Writing flag and the two files disagree.
  std::vector<int32_t> SilentTornWrites(const TWrite& Write) {
    DiskState first, second;
    int32_t total = RunCrashing(Write, -1, first, second);
    EXPECT_TRUE(first.New && second.New && !first.Writing && !second.Writing)
        << "without a crash before the power goes, the write is whole";
    std::vector<int32_t> torn;
    for (int32_t crash = 0; crash <= total; ++crash) {
      RunCrashing(Write, crash, first, second);
      EXPECT_TRUE(first.Old || first.New || first.Writing) << "crash " << crash << ": the first file is torn";
      EXPECT_TRUE(second.Old || second.New || second.Writing)
          << "crash " << crash << ": the second file is torn";
      bool agree = (first.Old && second.Old) || (first.New && second.New);
      if (!first.Writing && !second.Writing && !agree) torn.push_back(crash);
    }
    return torn;
  }

  ByteVector FOldFirst;
  ByteVector FOldSecond;
};

TEST_F(WritePhases, ABracketedTwoFileWriteLeavesAWritingFlagWhereverThePowerGoes) {
  std::vector<int32_t> torn = SilentTornWrites([](TwoFiles& Files) {
    TestBlockFile* files[] = {Files.First.get(), Files.Second.get()};
    for (TestBlockFile* file : files) ASSERT_TRUE(file->BeginWrite(true));
    for (TestBlockFile* file : files) EXPECT_TRUE(file->WriteQueued(true));
    for (TestBlockFile* file : files) file->EndWrite(true);
  });
  EXPECT_TRUE(torn.empty()) << "first silent tear at crash point " << (torn.empty() ? -1 : torn[0]);
}

TEST_F(WritePhases, FilesWrittenOneAfterTheOtherCanTearTheTableSilently) {
  std::vector<int32_t> torn = SilentTornWrites([](TwoFiles& Files) {
    Files.First->WriteChanges(true);
    Files.Second->WriteChanges(true);
  });
  EXPECT_FALSE(torn.empty()) << "the first file is whole and clean before the second is touched";
}

TEST_F(WritePhases, WriteChangesIsThePhasesOfOneFileByteForByte) {
  TwoFiles files(*this);
  files.First->Open();
  files.Second->Open();
  files.Change();
  EXPECT_TRUE(files.First->WriteChanges(true));
  ASSERT_TRUE(files.Second->BeginWrite(true));
  EXPECT_TRUE(files.Second->ReadWriteOpen());
  EXPECT_TRUE(ReadDiskFile(SecondPath())[53]) << "the flag is on disk before any buffer";
  EXPECT_TRUE(files.Second->WriteQueued(true));
  files.Second->EndWrite(true);
  EXPECT_FALSE(files.Second->ReadWriteOpen());
  EXPECT_EQ(ReadDiskFile(FirstPath()), ReadDiskFile(SecondPath()));
  EXPECT_EQ(files.First->ReadUpdateCounter(), 3) << "created, written once, and now";

  EXPECT_FALSE(files.First->BeginWrite(true)) << "nothing pending: nothing written";
  EXPECT_FALSE(files.First->WriteQueued(true));
  files.First->EndWrite(true);
  EXPECT_EQ(files.First->ReadUpdateCounter(), 3);
}

TEST_F(WritePhases, AFileClosedWithItsWriteOpenFinishesTheWrite) {
  {
    TwoFiles files(*this);
    files.First->Open();
    files.Second->Open();
    files.Change();
    ASSERT_TRUE(files.First->BeginWrite(true));
    EXPECT_TRUE(files.First->BeginWrite(true)) << "already open: nothing is written twice";
    files.First->Close();
  }
  DiskState first = StateOf(ReadDiskFile(FirstPath()));
  EXPECT_TRUE(first.New);
  EXPECT_FALSE(first.Writing);
  EXPECT_EQ(IntAt(ReadDiskFile(FirstPath()), 41), 3) << "the counter advanced once";
}

TEST_F(WritePhases, AFailedPhaseLeavesTheFileFailedUntilItsChangesAreDiscarded) {
  TwoFiles files(*this);
  files.First->Open();
  files.Second->Open();
  files.Change();
  FaultSwitch fault(u"Scores.KDBBlb");
  ASSERT_TRUE(files.First->BeginWrite(false));
  fault.Armed = true;
  EXPECT_NE(ErrorCodeOf([&] { files.First->WriteQueued(false); }), 0);
  fault.Armed = false;
  EXPECT_TRUE(files.First->ReadWriteFailed());
  EXPECT_FALSE(files.First->ReadWriteOpen());
  EXPECT_EQ(ErrorCodeOf([&] { files.First->BeginWrite(false); }), 601);
  Table.InRepair = true;  // the flag stayed on disk: only a repair reads the header now
  files.First->DiscardChanges();
  EXPECT_FALSE(files.First->ReadWriteFailed());
  EXPECT_TRUE(files.First->ReadWriting());
}

}  // namespace
}  // namespace kdb::testing
