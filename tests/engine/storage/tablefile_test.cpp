// The table-file layer: the common header byte for byte, the open-time checks, encryption of
// header and buffers, header verification and repair, the maximum file size, backup copies and
// the chunked backup and restore of one file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/base/kdbtypefunc.h"
#include "engine/base/kdbvalue.h"
#include "tests/engine/storage/tablefile_helpers.h"

namespace kdb::testing {
namespace {

using TableFile = TableFileTest;

// Builds the 56 header bytes a table file should start with, field by field, so a test can compare
// the disk bytes whole. The offsets follow from the order of the appends: checksum at 0, signature
// digest at 4, character set at 20, encrypted flag at 24, password digest at 25, update counter at
// 41, free-list pointer at 45, NextNumber at 49, Writing at 53. The damage cases further down
// patch these same offsets, so a change of layout has to be carried through to them.
ByteVector ExpectedHeader(const TKDBEngineManagerSettings& Settings, uint32_t CheckSum, int32_t Counter,
                          int32_t NextFree, int32_t Next, bool Encrypted) {
  ByteVector bytes;
  AppendInt(bytes, static_cast<int32_t>(CheckSum));
  AppendDigest(bytes, Settings.ReadSignatureDigest());
  AppendInt(bytes, Settings.ReadCharacterSet());
  bytes.push_back(Encrypted ? 1 : 0);
  AppendDigest(bytes, Settings.ReadEncryptionPasswordDigest());
  AppendInt(bytes, Counter);
  AppendInt(bytes, NextFree);
  AppendInt(bytes, Next);
  bytes.push_back(0);  // Writing
  // The fields end at byte 53, so the last two bytes are zero padding up to the 56 that
  // TestBlockFile::ReadActualHeaderSize returns.
  bytes.resize(56, 0);
  return bytes;
}

// A new file is only 56 bytes long although blocks start at 4096: the rest of the header area
// comes into being when the first block is written. No block exists yet, so the free list is 0 and
// NextNumber is 1.
TEST_F(TableFile, MissingFileIsCreatedAsItsHeaderAloneWithCounterOneAndLoggedOnce) {
  Side side(*this, Table);
  side.File->CreateAndOpen();
  EXPECT_EQ(side.File->ReadFullFileName(), FilePath());
  EXPECT_EQ(ReadDiskFile(FilePath()), ExpectedHeader(Settings, Table.CheckSum, 1, 0, 1, false));
  ASSERT_EQ(side.Owner.Events.size(), 1u);
  EXPECT_EQ(side.Owner.Events[0], u"1/123/0 The table file " + FilePath() +
                                      u" was not present on disk and was automatically created");
  side.File->Close();

  // Reopening through the same Side keeps its recorded events, so a count still at 1 shows that no
  // second creation was logged, and the counter still at 1 shows that opening alone does not raise
  // it.
  side.File->CreateAndOpen();  // the file exists now: opened, not created
  EXPECT_EQ(side.Owner.Events.size(), 1u);
  EXPECT_EQ(side.File->ReadUpdateCounter(), 1);
}

TEST_F(TableFile, SuppressedOrTemporaryTablesCreateTheirFilesWithoutAWarning) {
  // Flags such as this one must be set before the Side is made: TestBlockFile copies the table's
  // definition in its constructor, and a later change of the field would not reach that file
  // object.
  Table.SuppressCreateWarning = true;
  Side suppressed(*this, Table);
  suppressed.File->CreateAndOpen();
  EXPECT_TRUE(suppressed.Owner.Events.empty());
  suppressed.File->Close();

  // A second table with the same name as the first, whose file still lies in FFolder. The path
  // check below can therefore tell that the temporary file went to the temp folder and did not
  // reuse the other one.
  FakeTable temporary;
  temporary.Temporary = true;
  Settings.WriteTempTablesPath(FFolder + u"temp/");
  ASSERT_TRUE(os::CreateDirectory(FFolder + u"temp/"));
  Side side(*this, temporary);
  side.File->CreateAndOpen();
  EXPECT_TRUE(side.Owner.Events.empty());
  EXPECT_EQ(side.File->ReadFullFileName(), FFolder + u"temp/Scores.KDBBlb");
  EXPECT_EQ(side.File->ReadUpdateCounter(), 1) << "counted once, at the only header write";
  EXPECT_FALSE(side.File->ReadFileExists()) << "a temporary table's file is never looked for";
  side.File->Close();
  EXPECT_FALSE(os::FileExists(FFolder + u"temp/Scores.KDBBlb")) << "deleted when closed";
}

// Repeats the creation in a run that is killed one step later each time, until a run gets through
// unharmed and RunKilledAt returns false. After every kill the real name must hold either nothing
// or the complete header, and an ordinary CreateAndOpen must then succeed whatever was left
// behind.
TEST_F(TableFile, ACreationKilledAtAnyStepLeavesNoHalfMadeFileAndTheNextCreateMakesIt) {
  ByteVector created = ExpectedHeader(Settings, Table.CheckSum, 1, 0, 1, false);
  int32_t step = 0;
  int32_t leftoverStep = -1;  // a kill that left the new file behind
  for (; RunKilledAt(step, [&] { Side(*this, Table).File->CreateAndOpen(); }); ++step) {
    // Looked at before the retry below, which may take the leftover away. Only the first such step
    // is kept; the last part of the test uses it to bring the same leftover about again.
    if (leftoverStep < 0 && os::FileExists(FilePath() + u".New")) leftoverStep = step;
    if (os::FileExists(FilePath())) {
      ASSERT_EQ(ReadDiskFile(FilePath()), created)
          << "killed at step " << step << ": a file under the real name";
    }
    Side side(*this, Table);
    side.File->CreateAndOpen();
    EXPECT_EQ(ReadDiskFile(FilePath()), created) << "killed at step " << step;
    EXPECT_EQ(side.File->ReadUpdateCounter(), 1);
    side.File->Close();
    // Each round has to start without the file. If it stayed, the next run would just open it and
    // the later creation steps would never be reached.
    os::DeleteFile(FilePath());
  }
  EXPECT_GE(step, 4) << "create, write, flush and rename each were a step";
  EXPECT_EQ(ReadDiskFile(FilePath()), created) << "the child that was not killed made the file";
  EXPECT_FALSE(os::FileExists(FilePath() + u".New"));

  ASSERT_GE(leftoverStep, 0) << "a kill before the rename leaves the new file";
  os::DeleteFile(FilePath());
  // Kills at the remembered step again, so that only the .New file exists, and then checks that
  // Drop removes it even though there is no file under the real name.
  RunKilledAt(leftoverStep, [&] { Side(*this, Table).File->CreateAndOpen(); });
  ASSERT_TRUE(os::FileExists(FilePath() + u".New"));
  EXPECT_FALSE(os::FileExists(FilePath()));
  Side(*this, Table).File->Drop();
  EXPECT_FALSE(os::FileExists(FilePath() + u".New")) << "dropping the table takes it away too";
}

// A file of zero bytes counts as a creation that never got its header, so both Open and
// CreateAndOpen write a new one. That differs from a file cut inside its header, which is refused
// with 601 in the ShortHeader case.
TEST_F(TableFile, AnEmptyFileLeftByAKilledCreationIsCreatedAgainWhenOpened) {
  WriteDiskFile(FilePath(), {});
  Side side(*this, Table);
  side.File->Open();
  EXPECT_EQ(ReadDiskFile(FilePath()), ExpectedHeader(Settings, Table.CheckSum, 1, 0, 1, false));
  ASSERT_EQ(side.Owner.Events.size(), 1u);
  EXPECT_EQ(side.Owner.Events[0],
            u"1/123/0 The table file " + FilePath() + u" was empty and was automatically created again");
  // Stores a block so that NextNumber moves on to 2. When the file is emptied and created again
  // below, a NextNumber of 1 then proves a really new header and not a remembered one.
  side.File->Store(1, 7);
  side.File->WriteChanges(false);
  side.File->Close();

  WriteDiskFile(FilePath(), {});
  Side creator(*this, Table);
  creator.File->CreateAndOpen();
  EXPECT_EQ(creator.File->ReadNextNumber(), 1);
  creator.File->Close();

  WriteDiskFile(FilePath(), {});
  // ReadOnly is asked of the table while the file is in use and is not part of the copied
  // definition. With it set the header cannot be written again, so the empty file ends in a read
  // error.
  Table.ReadOnly = true;
  Side reader(*this, Table);
  EXPECT_EQ(ErrorCodeOf([&] { reader.File->Open(); }), 601) << "a read-only table cannot mend its file";
}

struct OpenCase {
  const char* Name;
  // Changes the file's bytes, the table or the settings after a sound file of two blocks was made,
  // so each case departs from a matching header in one respect, plus the table state that excuses
  // it where there is one.
  std::function<void(ByteVector& Bytes, FakeTable& Table, TKDBEngineManagerSettings& Settings)> Change;
  int32_t Code;         // 0: opens
  std::string Message;  // part of the error text
};

class TableFileOpen : public TableFileTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(TableFileOpen, ChecksTheHeaderAgainstTheTableAndTheEngine) {
  CreateBlocks(2);
  ByteVector bytes = ReadDiskFile(FilePath());
  // Has to run before the Side is made. CheckSum and Encrypted are copied into the file's
  // definition at construction, while InRepair and UpdatingCheckSum are asked of the table later.
  GetParam().Change(bytes, Table, Settings);
  WriteDiskFile(FilePath(), bytes);
  Side side(*this, Table);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { side.File->Open(); }, &message), GetParam().Code);
  EXPECT_NE(ToUtf8(message).find(GetParam().Message), std::string::npos) << ToUtf8(message);
  EXPECT_EQ(side.File->ReadFileStream() != nullptr, GetParam().Code == 0) << "a failed open leaves it closed";
}

// The patched offsets are those of ExpectedHeader: 20 is the character set, 6 lies inside the
// signature digest, 53 is Writing, 49 is NextNumber and 45 the free-list pointer. The block count
// reported is NextNumber less one, so a stored 0 reads as -1. With two blocks in the file, a
// free-list pointer of 9 names a block that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Headers, TableFileOpen,
    ::testing::Values(
        OpenCase{"Matching", [](ByteVector&, FakeTable&, TKDBEngineManagerSettings&) {}, 0, ""},
        OpenCase{"OtherStructure",
                 [](ByteVector&, FakeTable& Table, TKDBEngineManagerSettings&) { Table.CheckSum = 7; }, 100,
                 "The internal structure does not match the structure in the catalog"},
        OpenCase{"ChecksumBeingUpdated",
                 [](ByteVector&, FakeTable& Table, TKDBEngineManagerSettings&) {
                   // The same mismatch as in OtherStructure, but the table says its checksum is
                   // being updated, so the old value in the file is accepted and the file opens.
                   Table.CheckSum = 7;
                   Table.UpdatingCheckSum = true;
                 },
                 0, ""},
        OpenCase{"CharacterSet",
                 [](ByteVector& Bytes, FakeTable&, TKDBEngineManagerSettings&) { PutInt(Bytes, 20, 0); }, 100,
                 "The character set does not match"},
        OpenCase{"Signature",
                 [](ByteVector& Bytes, FakeTable&, TKDBEngineManagerSettings&) { Bytes[6] ^= 0x5A; }, 100,
                 "The signature does not match"},
        OpenCase{"InterruptedWrite",
                 [](ByteVector& Bytes, FakeTable&, TKDBEngineManagerSettings&) { Bytes[53] = 1; }, 100,
                 "A write operation did not complete and a repair is required"},
        OpenCase{"InterruptedWriteInRepair",
                 [](ByteVector& Bytes, FakeTable& Table, TKDBEngineManagerSettings&) {
                   // The Writing flag normally blocks the open. A table in repair must get past
                   // it, or the file could never be opened to be verified and mended.
                   Bytes[53] = 1;
                   Table.InRepair = true;
                 },
                 0, ""},
        OpenCase{"ShortHeader",
                 [](ByteVector& Bytes, FakeTable&, TKDBEngineManagerSettings&) { Bytes.resize(30); }, 601,
                 "Error reading header from disk"},
        OpenCase{"NoBufferCount",
                 [](ByteVector& Bytes, FakeTable&, TKDBEngineManagerSettings&) { PutInt(Bytes, 49, 0); }, 601,
                 "Invalid total test block count (-1)"},
        OpenCase{"FreeListOutside",
                 [](ByteVector& Bytes, FakeTable&, TKDBEngineManagerSettings&) { PutInt(Bytes, 45, 9); }, 601,
                 "Invalid free test block list pointer (9)"},
        OpenCase{"EncryptedTablePlainFile",
                 [](ByteVector&, FakeTable& Table, TKDBEngineManagerSettings&) { Table.Encrypted = true; },
                 100, ""}),
    [](const ::testing::TestParamInfo<OpenCase>& Info) { return std::string(Info.param.Name); });

TEST_F(TableFile, EncryptedTableHidesHeaderAndEveryBufferAndReadsThemBack) {
  Table.Encrypted = true;
  CreateBlocks(3);
  ByteVector disk = ReadDiskFile(FilePath());
  ASSERT_EQ(disk.size(), 4096u + 3 * 64);
  const TKDBDigest& password = Settings.ReadEncryptionPasswordDigest();
  // The header is decrypted by itself, 56 bytes from offset 0, and compared whole. Its counter is
  // read from the decrypted bytes and passed back as the expected value, because the test only
  // requires it to be at least 1.
  ByteVector header = Decrypted(disk, 0, 56, password);
  EXPECT_GE(IntAt(header, 41), 1);
  EXPECT_EQ(header, ExpectedHeader(Settings, Table.CheckSum, IntAt(header, 41), 0, 4, true));
  for (int32_t number = 1; number <= 3; ++number) {
    // Block 2, for example, starts at 4096 + 64 = 4160 and its payload lies at 4164, after the
    // 4-byte link. Each 64-byte block is decrypted from its own start without its neighbours,
    // which is what lets a single block be read alone.
    size_t offset = 4096 + static_cast<size_t>(number - 1) * 64;
    EXPECT_NE(IntAt(disk, offset + 4), 100 + number) << "block " << number << " lies plain on disk";
    EXPECT_EQ(IntAt(Decrypted(disk, offset, 64, password), 4), 100 + number) << "each block is its own chain";
  }

  Side reader(*this, Table);
  reader.File->Open();
  EXPECT_EQ(reader.File->Payload(2), 102);
  // Changed only after the first reader has opened and read. The second file object then meets a
  // header made under the other password and is refused with the metadata error 100.
  Settings.WriteEncryptionPassword(u"not the password");
  Side stranger(*this, Table);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { stranger.File->Open(); }, &message), 100);
}

// ---- Verification ----------------------------------------------------------------------------------

struct VerifyCase {
  const char* Name;
  std::function<void(ByteVector&)> Damage;
  std::string Report;
  // The state expected after the repair. The file on disk decides: with three whole blocks left
  // NextNumber becomes 4 and the size 4096 + 192, and with none left it becomes 1 and the size
  // 4096.
  int32_t FixedNextNumber;
  int64_t FixedFileSize;
};

class TableFileVerify : public TableFileTest, public ::testing::WithParamInterface<VerifyCase> {};

// Verifies three times: without fixing, which must report the damage and leave the disk bytes
// alone; with fixing; and once more to see that nothing is reported any longer.
TEST_P(TableFileVerify, ReportsHeaderErrorsAndRepairsThemOnlyWhenAsked) {
  CreateBlocks(3);
  ByteVector bytes = ReadDiskFile(FilePath());
  GetParam().Damage(bytes);
  WriteDiskFile(FilePath(), bytes);
  // Needed for the WriteInterrupted case, whose header could not be opened otherwise.
  Table.InRepair = true;
  Side side(*this, Table);
  side.File->Open();

  bool found = false;
  EXPECT_TRUE(side.File->Verify(found, false));
  EXPECT_TRUE(found);
  ASSERT_FALSE(side.Owner.Messages.empty());
  std::string report = ToUtf8(side.Owner.Messages[0]);
  EXPECT_NE(report.find(GetParam().Report), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 9), "Not Fixed");
  EXPECT_EQ(ReadDiskFile(FilePath()), bytes) << "verifying alone changes nothing";

  side.Owner.Messages.clear();
  EXPECT_TRUE(side.File->Verify(found, true));
  EXPECT_TRUE(found);
  ASSERT_FALSE(side.Owner.Messages.empty());
  // The dash is part of the comparison on purpose: a message ending in Not Fixed also ends in
  // Fixed, and only the longer tail tells the two apart.
  EXPECT_EQ(ToUtf8(side.Owner.Messages[0]).substr(ToUtf8(side.Owner.Messages[0]).size() - 8), " - Fixed");
  // Brings the repaired state to disk before the file's size is measured.
  side.File->WriteChanges(true);
  EXPECT_EQ(side.File->ReadNextNumber(), GetParam().FixedNextNumber);
  EXPECT_EQ(static_cast<int64_t>(ReadDiskFile(FilePath()).size()), GetParam().FixedFileSize);

  side.Owner.Messages.clear();
  EXPECT_TRUE(side.File->Verify(found, false));
  EXPECT_FALSE(found) << "the repair sticks";
  EXPECT_TRUE(side.Owner.Messages.empty());
}

// The file starts with three blocks and a NextNumber of 4. A stored 6 claims five blocks and is
// brought back to 4; cutting the file to 4096 bytes leaves a claim of three blocks with none
// there, so NextNumber falls to 1. The extra byte makes the file 4289 bytes, no whole number of
// blocks, and the repair returns it to 4288.
INSTANTIATE_TEST_SUITE_P(
    Damage, TableFileVerify,
    ::testing::Values(VerifyCase{"WriteInterrupted", [](ByteVector& Bytes) { Bytes[53] = 1; },
                                 "(Write interrupted)", 4, 4096 + 192},
                      VerifyCase{"TrailingByte", [](ByteVector& Bytes) { Bytes.push_back(0); },
                                 "(Invalid test block boundary detected)", 4, 4096 + 192},
                      VerifyCase{"CountTooHigh", [](ByteVector& Bytes) { PutInt(Bytes, 49, 6); },
                                 "(Invalid total test block count (5))", 4, 4096 + 192},
                      VerifyCase{"NoBlocksButACount", [](ByteVector& Bytes) { Bytes.resize(4096); },
                                 "(Invalid total test block count (3))", 1, 4096},
                      VerifyCase{"FreeListOutside", [](ByteVector& Bytes) { PutInt(Bytes, 45, 9); },
                                 "(Invalid free test block list pointer (9))", 4, 4096 + 192}),
    [](const ::testing::TestParamInfo<VerifyCase>& Info) { return std::string(Info.param.Name); });

TEST_F(TableFile, VerificationMessagesNameTheTableItsFileAndTheObject) {
  CreateBlocks(1);
  Table.InRepair = true;
  Side side(*this, Table);
  side.File->Open();
  // With a null object the text goes straight from the file's path to the reason. The last
  // argument chooses the Fixed ending.
  side.File->LogVerificationError(u"Write interrupted", nullptr, true);
  EXPECT_EQ(side.Owner.Messages.back(),
            u"Verification error for the Scores table file " + FilePath() + u" (Write interrupted) - Fixed");
}

// ---- Growth ----------------------------------------------------------------------------------------

class SmallFileManager : public TKDBEngineOSFileManager {
 public:
  using TKDBEngineOSFileManager::TKDBEngineOSFileManager;
  // Room for the 4096-byte header area and exactly three blocks of 64 bytes, 4288 in all, so the
  // fourth block is the first that does not fit.
  int64_t GetMaximumFileSize() override { return 4096 + 3 * 64; }
};

// Asking for the block at NextNumber is an append, so Block(4) after three stores would grow the
// file to 4352 bytes and fails with 407. NextNumber still at 4 and three buffers in the cache show
// that the size is checked before a number is given out or a buffer is added.
TEST_F(TableFile, AppendingPastTheMaximumFileSizeIsRefusedBeforeAnythingChanges) {
  SmallFileManager small(&Settings);
  small.Initialize();
  // Made by hand because a Side always uses the fixture's own file manager. The declaration order
  // matters: the file is destroyed before the owner it points to, and the owner before the manager
  // it refers to.
  FakeOwner owner(Table, small, Settings, FFolder);
  TestBlockFile file(&owner);
  file.InitializeHeader();
  file.CreateAndOpen();
  for (int32_t number = 1; number <= 3; ++number) file.Store(number, number);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { file.Block(4); }, &message), 407);
  EXPECT_EQ(message, u"The table Scores is full (" + FilePath() + u")");
  EXPECT_EQ(file.ReadNextNumber(), 4);
  EXPECT_EQ(file.ReadBufferCount(), 3);
  file.WriteChanges(false);
  file.Close();
}

// An owner that counts how often its files ask for their file manager, and from a chosen moment
// names another one (borrowed; null keeps the first).
class SwitchingOwner : public FakeOwner {
 public:
  using FakeOwner::FakeOwner;
  // Counts every call, also those answered with Named, so the test can tell a kept manager from
  // one that is looked up again.
  TKDBFileManager& ReadFileManager() override {
    ++Asked;
    return Named != nullptr ? *Named : FakeOwner::ReadFileManager();
  }
  int32_t Asked = 0;
  TKDBFileManager* Named = nullptr;
};

TEST_F(TableFile, AnOpenFileKeepsTheFileManagerItOpenedThroughAndEachOpenAsksTheOwnerAgain) {
  SmallFileManager small(&Settings);
  small.Initialize();
  SwitchingOwner owner(Table, Files, Settings, FFolder);
  TestBlockFile file(&owner);
  file.InitializeHeader();
  file.CreateAndOpen();
  // Taken after the open, so the test does not depend on how many lookups an open makes, only on
  // there being none during the appends.
  const int32_t askedAtOpen = owner.Asked;
  for (int32_t number = 1; number <= 6; ++number) file.Store(number, number);
  EXPECT_EQ(owner.Asked, askedAtOpen) << "appends use the manager found at the open, not a new lookup";
  EXPECT_EQ(&file.ReadFileManager(), &Files);
  file.WriteChanges(false);
  file.Close();

  // The owner names the small manager now: the same file, opened again, follows it and is full.
  owner.Named = &small;
  // The file already holds six blocks, more than the small manager's maximum allows, and still
  // opens: the limit is applied when a block is appended, not to what is there.
  file.Open();
  EXPECT_EQ(&file.ReadFileManager(), &small);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { file.Block(7); }, &message), 407)
      << "the maximum of the manager named at this open";
  EXPECT_EQ(message, u"The table Scores is full (" + FilePath() + u")");
  EXPECT_EQ(file.ReadNextNumber(), 7);
  file.Close();
  owner.Named = nullptr;
  EXPECT_EQ(&file.ReadFileManager(), &Files) << "a closed file asks its owner";
}

// Empty only changes the state in memory. The file keeps its 4416 bytes until WriteChanges cuts it
// to 4096 and stores a NextNumber of 1, after which block 1 can be appended afresh.
TEST_F(TableFile, EmptyingCutsTheFileToItsHeaderAreaAtTheNextWrite) {
  CreateBlocks(5);
  Side side(*this, Table);
  side.File->Open();
  side.File->Empty();
  EXPECT_EQ(ReadDiskFile(FilePath()).size(), 4096u + 5 * 64) << "nothing happens before the write";
  // Clears the counts of the open, so that the number read below belongs to the one WriteChanges.
  side.File->ClearStatistics();
  side.File->WriteChanges(false);
  EXPECT_EQ(side.File->ReadWrites(), 1) << "the cut is the one write";
  ByteVector disk = ReadDiskFile(FilePath());
  EXPECT_EQ(disk.size(), 4096u);
  EXPECT_EQ(IntAt(disk, 49), 1) << "NextNumber back to 1";
  side.File->Store(1, 77);
  side.File->WriteChanges(false);
  EXPECT_EQ(DiskPayload(1), 77);
}

// ---- Backup copies -----------------------------------------------------------------------------------

TEST_F(TableFile, BackupCopyHoldsTheFileAndRestoringItDropsTheCache) {
  CreateBlocks(3);
  Side side(*this, Table);
  side.File->Open();
  ByteVector original = ReadDiskFile(FilePath());
  // With false the file is copied and stays in place and open. With true, as a later test shows
  // for closed files, it is moved to the copy's name and moved back on restore.
  side.File->CreateBackupCopy(false);
  EXPECT_EQ(ReadDiskFile(CopyPath()), original);

  side.File->Store(2, 999);
  side.File->WriteChanges(false);
  // Makes sure block 2 is in the cache with the new payload before the restore. Without a cached
  // block the last payload check could not show that the cache was dropped.
  EXPECT_EQ(side.File->Payload(2), 999);
  side.File->RestoreBackupCopy(false);
  EXPECT_EQ(ReadDiskFile(FilePath()), original);
  EXPECT_EQ(side.File->Payload(2), 102) << "the cached block of the replaced file is gone";
  side.File->DropBackupCopy();
  EXPECT_FALSE(os::FileExists(CopyPath()));
}

TEST_F(TableFile, AFailedBackupCopyIsNeverLeftBehindToBeRestored) {
  CreateBlocks(3);
  Side side(*this, Table);
  side.File->Open();
  ByteVector original = ReadDiskFile(FilePath());
  {
    // The inner scope ends the switch's life before the restore below, which must run without the
    // fault. A partial copy left by the failure would otherwise be taken for a good one and
    // overwrite the table's file.
    FaultSwitch fault(u".Old");
    fault.Armed = true;
    EXPECT_NE(ErrorCodeOf([&] { side.File->CreateBackupCopy(false); }), 0);
  }
  EXPECT_FALSE(os::FileExists(CopyPath()));
  side.File->RestoreBackupCopy(false);  // nothing to restore from
  EXPECT_EQ(ReadDiskFile(FilePath()), original);
}

TEST_F(TableFile, ClosedFilesAreRenamedCopiedBackAndDroppedByName) {
  CreateBlocks(2);
  ByteVector original = ReadDiskFile(FilePath());
  Side side(*this, Table);
  side.File->CreateBackupCopy(true);
  EXPECT_FALSE(os::FileExists(FilePath()));
  EXPECT_EQ(ReadDiskFile(CopyPath()), original);
  side.File->RestoreBackupCopy(true);
  EXPECT_EQ(ReadDiskFile(FilePath()), original);
  EXPECT_FALSE(os::FileExists(CopyPath()));

  side.File->Rename(u"Ranking");
  EXPECT_FALSE(os::FileExists(FilePath()));
  EXPECT_EQ(ReadDiskFile(Path(u"Ranking.KDBBlb")), original);
  EXPECT_EQ(side.File->ReadFileName(), u"Scores.KDBBlb") << "the manager keeps its own name";
  // Drop looks for the manager's own name, which Rename left unchanged, so the file has to be
  // moved back for Drop to find it.
  os::MoveFile(Path(u"Ranking.KDBBlb"), FilePath());
  side.File->Drop();
  EXPECT_FALSE(os::FileExists(FilePath()));
  side.File->Drop();  // nothing left to drop: no error
}

// ---- Backup and restore of one file -----------------------------------------------------------------

class TableFileBackup : public TableFileTest {
 protected:
  // A table file of exactly Size bytes of varied content, open in Writer.
  void FillFile(int64_t Size) {
    Writer = std::make_unique<Side>(*this, Table);
    Writer->File->CreateAndOpen();
    TKDBFileStream& stream = *Writer->File->ReadFileStream();
    ByteVector bytes(static_cast<size_t>(Size));
    // The pattern repeats every 251 bytes, which does not divide 65536, so the second chunk starts
    // inside it: byte 65536 is 175 where byte 0 is 0. Chunks that were swapped, repeated or
    // shifted would therefore show in the comparison.
    for (size_t index = 0; index < bytes.size(); ++index)
      bytes[index] = static_cast<uint8_t>((index * 7) % 251);
    // Writes over the header as well, since backup and restore treat the file as plain bytes. The
    // stream is not cut first, so Size must not be less than the 56 bytes already there.
    stream.Seek(0, orBeginning);
    stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    Original = bytes;
  }
  // Walks the backup from its start: a 4-byte length, then that many bytes skipped. It does not
  // stop at a length of 0, so anything written after the end mark would appear as a further entry.
  // The position is left near the end, and callers set it back to 0 before restoring.
  static std::vector<int32_t> ChunkLengths(TKDBMemoryStream& Backup) {
    std::vector<int32_t> lengths;
    Backup.WritePosition(0);
    while (Backup.RemainingSize() >= 4) {
      int32_t length = Backup.ReadInteger();
      lengths.push_back(length);
      Backup.Seek(length, orCurrent);
    }
    return lengths;
  }

  std::unique_ptr<Side> Writer;
  ByteVector Original;
};

TEST_F(TableFileBackup, WritesChunksOf65536BytesAnEndMarkAndRestoresTheSameBytes) {
  // The 70000 bytes split into 65536 and 4464. Against a total of 140000 the progress is 65536 *
  // 100 / 140000 = 46 after the first chunk and 50 after the second, so the percentage covers the
  // whole backup and not just this file.
  FillFile(70000);
  TKDBMemoryStream backup(-1);
  int64_t current = 0;
  EXPECT_TRUE(Writer->File->Backup(backup, 140000, current, 0, false));
  EXPECT_EQ(ChunkLengths(backup), (std::vector<int32_t>{65536, 4464, 0}));
  EXPECT_EQ(current, 70000);
  EXPECT_EQ(Writer->Owner.Progress, (std::vector<int32_t>{46, 50}));

  // Replaces the file with ten other bytes, so the comparison at the end can only succeed if the
  // restore really wrote the content.
  WriteDiskFile(FilePath(), ByteVector(10, 1));
  backup.WritePosition(0);
  current = 0;
  EXPECT_TRUE(Writer->File->Restore(backup, 70000, current, 0));
  EXPECT_EQ(current, 70000);
  EXPECT_EQ(ReadDiskFile(FilePath()), Original);
}

TEST_F(TableFileBackup, CompressedChunksRoundTripAndAnEmptyFileIsTheEndMarkAlone) {
  FillFile(70000);
  TKDBMemoryStream backup(-1);
  int64_t current = 0;
  // The 6 asks for compression, and Restore has to be given it too. The lengths in the stream are
  // then those of the compressed chunks, hence less than 65536 for the first.
  Writer->File->Backup(backup, 70000, current, 6, false);
  std::vector<int32_t> lengths = ChunkLengths(backup);
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_LT(lengths[0], 65536);
  backup.WritePosition(0);
  current = 0;
  Writer->File->Restore(backup, 70000, current, 6);
  EXPECT_EQ(ReadDiskFile(FilePath()), Original);

  TKDBMemoryStream empty(-1);
  current = 0;
  // The last argument backs the file up as empty whatever it holds: Writer's file still has its
  // 70000 bytes here. Restoring the lone end mark leaves a file of zero bytes.
  Writer->File->Backup(empty, 1, current, 0, true);
  EXPECT_EQ(ChunkLengths(empty), (std::vector<int32_t>{0}));
  empty.WritePosition(0);
  Writer->File->Restore(empty, 1, current, 0);
  EXPECT_TRUE(ReadDiskFile(FilePath()).empty());
}

TEST_F(TableFileBackup, StoppedByTheProgressCheckItStillEndsTheFile) {
  FillFile(200000);
  // FakeOwner records the percentage and then compares the count with StopAfter, so the first call
  // already answers 1 < 1, false. Of the four chunks that 200000 bytes would take only one is
  // written, and the end mark follows it so that the stream can still be read past this file.
  Writer->Owner.StopAfter = 1;
  TKDBMemoryStream backup(-1);
  int64_t current = 0;
  EXPECT_FALSE(Writer->File->Backup(backup, 200000, current, 0, false));
  EXPECT_EQ(ChunkLengths(backup), (std::vector<int32_t>{65536, 0}));
}

TEST_F(TableFileBackup, DamagedOrCutBackupsAreRefusedWithRestoreErrors) {
  FillFile(70000);
  TKDBMemoryStream backup(-1);
  int64_t current = 0;
  Writer->File->Backup(backup, 70000, current, 0, false);
  // The sound backup is 4 + 65536 + 4 + 4464 + 4 = 70012 bytes. Taking off 4 removes just the end
  // mark; cutting it to 70000 leaves 4456 of the second chunk's 4464 bytes.
  std::vector<std::pair<const char*, std::function<void(TKDBMemoryStream&)>>> damages = {
      {"no end mark", [](TKDBMemoryStream& Stream) { Stream.WriteSize(Stream.ReadSize() - 4); }},
      {"cut chunk", [](TKDBMemoryStream& Stream) { Stream.WriteSize(70000); }},
      {"negative length",
       [](TKDBMemoryStream& Stream) {
         // Position 0 holds the first chunk's length, so the restore meets the bad value before
         // any content.
         Stream.WritePosition(0);
         Stream.WriteInteger(-5);
       }},
      {"huge length",
       [](TKDBMemoryStream& Stream) {
         Stream.WritePosition(0);
         // A positive length far beyond what the stream holds; it has to end in the same restore
         // error as a cut chunk.
         Stream.WriteInteger(0x7FFFFFF0);
       }},
  };
  // Each damage is done to a fresh copy, so the cases do not add up.
  for (const auto& [name, damage] : damages) {
    TKDBMemoryStream copy(-1);
    copy.Write(backup.ReadMemory(), static_cast<int32_t>(backup.ReadSize()));
    damage(copy);
    copy.WritePosition(0);
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { Writer->File->Restore(copy, 70000, current, 0); }, &message), 1301) << name;
    EXPECT_NE(ToUtf8(message).find("Error reading the file"), std::string::npos)
        << name << ": " << ToUtf8(message);
  }

  // The framing is correct here, a length of 8, eight bytes and an end mark, so only the
  // decompression can fail. It gives another text than the read errors above, under the same code
  // 1301.
  TKDBMemoryStream garbage(-1);
  garbage.WriteInteger(8);
  garbage.WriteLargeInt(0x0102030405060708);
  garbage.WriteInteger(0);
  garbage.WritePosition(0);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Writer->File->Restore(garbage, 8, current, 6); }, &message), 1301)
      << "a chunk that is no zlib stream";
  EXPECT_NE(ToUtf8(message).find("Unknown error occurred with the file"), std::string::npos)
      << ToUtf8(message);
}

TEST_F(TableFileBackup, AFileThatCannotBeReadFailsTheBackupWithItsOwnError) {
  FillFile(1000);
  // Armed only after FillFile has made and filled the file, and limited to reads, so the backup's
  // own reading is what fails. The file's error text ends up inside the owner's backup error 1300.
  FaultSwitch fault(u".KDBBlb", os::opRead);
  fault.Armed = true;
  TKDBMemoryStream backup(-1);
  int64_t current = 0;
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Writer->File->Backup(backup, 1000, current, 0, false); }, &message), 1300);
  EXPECT_EQ(message,
            u"Error backing up the database ZorvDatabase (Error reading the file " + FilePath() + u")");
}

// ---- Key text --------------------------------------------------------------------------------------

class TestKey : public TKDBKeyValues {
 public:
  TestKey() : TKDBKeyValues(CharacterSetUnicode) {}
  // Fixed answers that are enough to make a key that can be instantiated: no column is descending,
  // and the row ID stays 0 whatever is written.
  int32_t GetColumnCollation(int32_t) override { return 0; }
  bool GetColumnDescending(int32_t) override { return false; }
  int32_t ReadRowID() override { return 0; }
  void WriteRowID(int32_t) override {}
};

TEST(KeyValuesText, JoinsTheValuesWithCommasAndNoBlanks) {
  TKDBContainedValue place(CharacterSetUnicode);
  place.WriteDataType(DataTypeInteger);
  place.WriteAsInteger(3);
  TKDBContainedValue name(CharacterSetUnicode);
  name.WriteDataType(DataTypeCharacter);
  name.WriteAsString(u"Ann Lee");
  TestKey key;
  // The key is given addresses of locals declared before it, so both values are still alive when
  // the key is destroyed.
  key.Add(&place);
  key.Add(&name);
  // The blank belongs to the value Ann Lee; the join itself adds a comma and nothing else. A key
  // without values gives an empty text.
  EXPECT_EQ(KeyValuesToText(key), u"3,Ann Lee");
  key.DeleteAll();
  EXPECT_EQ(KeyValuesToText(key), u"");
}

}  // namespace
}  // namespace kdb::testing
