// The file manager's registry protocol (one object per name, exclusive opens, renames, deletes,
// temporary files), file streams, in-process byte-range locks, exclusive-access locks, file
// queries and statistics, path routines, and memory files. The registry is exercised on memory
// files, which need no disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdbmemfilemgr.h"

using namespace kdb;

namespace {

class MemoryFiles : public ::testing::Test {
 protected:
  void SetUp() override { FManager.Initialize(); }

  static void WriteText(TKDBFileStream& stream, std::string_view text) {
    ASSERT_EQ(stream.Write(text.data(), static_cast<int32_t>(text.size())),
              static_cast<int32_t>(text.size()));
  }
  static std::string ReadText(TKDBFileStream& stream, int32_t count) {
    std::string text(static_cast<size_t>(count), '\0');
    int32_t moved = stream.Read(text.data(), count);
    text.resize(static_cast<size_t>(std::max(moved, 0)));
    return text;
  }
  // The file-manager error raised by action, or empty when none is.
  static KString FileManagerError(const std::function<void()>& action) {
    try {
      action();
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ErrorCode(), 600);
      return e.ErrorMsg();
    }
    return KString();
  }

  TKDBMemoryFileManager FManager;
};

}  // namespace

TEST_F(MemoryFiles, OpenersOfANameShareOneFile) {
  auto created = FManager.CreateFile(u"/db/Customers.KDBTbl", {});
  auto first = FManager.OpenFile(u"/db/customers.kdbtbl", {});
  auto second = FManager.OpenFile(u"/DB/CUSTOMERS.KDBTBL", {});
  ASSERT_EQ(FManager.ReadNumFiles(), 1) << "names match without regard to case";
  EXPECT_EQ(FManager.ReadFiles(0)->ReadUseCount(), 3);
  WriteText(*first, "shared");
  second->Seek(0, orBeginning);
  EXPECT_EQ(ReadText(*second, 6), "shared") << "every stream reaches the same bytes";
  EXPECT_EQ(first->ReadPosition(), 6) << "each stream has its own position";

  EXPECT_EQ(FileManagerError([&] { FManager.OpenFile(u"/db/Customers.KDBTbl", {foExclusive}); }),
            u"File manager error (Access denied to the file /db/Customers.KDBTbl)");
  EXPECT_EQ(FileManagerError([&] { FManager.CreateFile(u"/db/Customers.KDBTbl", {}); }),
            u"File manager error (Access denied to the file /db/Customers.KDBTbl)")
      << "a file in use cannot be created again";
  created.reset();
  first.reset();
  second.reset();

  auto exclusive = FManager.OpenFile(u"/db/Customers.KDBTbl", {foExclusive});
  EXPECT_NE(FileManagerError([&] { FManager.OpenFile(u"/db/Customers.KDBTbl", {}); }), u"")
      << "nobody may join an exclusive opener";
}

TEST_F(MemoryFiles, IdleFilesStayRegisteredWithTheirContents) {
  WriteText(*FManager.CreateFile(u"keep.dat", {}), "kept");
  EXPECT_TRUE(FManager.FileExists(u"KEEP.DAT", {}));
  EXPECT_EQ(FManager.FileSize(u"keep.dat", {}), 4);
  auto again = FManager.OpenFile(u"keep.dat", {});
  EXPECT_EQ(ReadText(*again, 10), "kept");
  again.reset();

  EXPECT_EQ(FileManagerError([&] { FManager.OpenFile(u"missing.dat", {}); }),
            u"File manager error (File missing.dat not found)");
  EXPECT_EQ(FileManagerError([&] { FManager.RenameFile(u"missing.dat", u"other.dat"); }),
            u"File manager error (File missing.dat not found)");
  EXPECT_EQ(FileManagerError([&] { FManager.DeleteFile(u"missing.dat"); }),
            u"File manager error (File missing.dat not found)");
  EXPECT_EQ(FManager.ReadNumFiles(), 1) << "failures leave the registry as it was";
}

TEST_F(MemoryFiles, TemporaryFilesEndWithTheirLastUser) {
  auto first = FManager.CreateFile(u"temp.dat", {foTemporary});
  auto second = FManager.OpenFile(u"temp.dat", {foTemporary});
  first.reset();
  EXPECT_TRUE(FManager.FileExists(u"temp.dat", {}));
  second->Close();
  EXPECT_FALSE(FManager.FileExists(u"temp.dat", {}));
  EXPECT_TRUE(second->ReadClosed());
  EXPECT_THROW(second->ReadSize(), EInvalidOperation);
}

TEST_F(MemoryFiles, RenameAndDeleteRefuseFilesInUse) {
  auto table = FManager.CreateFile(u"a.dat", {});
  auto other = FManager.CreateFile(u"b.dat", {});
  EXPECT_EQ(FileManagerError([&] { FManager.RenameFile(u"a.dat", u"b.dat"); }),
            u"File manager error (Access denied to the file b.dat)")
      << "a registered target is reported, not the source";
  EXPECT_EQ(FileManagerError([&] { FManager.RenameFile(u"a.dat", u"c.dat"); }),
            u"File manager error (Access denied to the file a.dat)");
  EXPECT_EQ(FileManagerError([&] { FManager.DeleteFile(u"a.dat"); }),
            u"File manager error (Access denied to the file a.dat)");
  table.reset();
  FManager.RenameFile(u"a.dat", u"0-first.dat");
  ASSERT_EQ(FManager.ReadNumFiles(), 2);
  EXPECT_EQ(FManager.ReadFiles(0)->ReadFileName(), u"0-first.dat") << "the registry stays sorted";
  EXPECT_FALSE(FManager.FileExists(u"a.dat", {}));
  FManager.DeleteFile(u"0-first.dat");
  EXPECT_EQ(FManager.ReadNumFiles(), 1);
}

TEST_F(MemoryFiles, FileNamesAndStatisticsByMask) {
  for (const char16_t* name :
       {u"/db/One.KDBTbl", u"/db/One.KDBIdx", u"/db/Two.KDBTbl", u"/other/Three.KDBTbl"})
    FManager.CreateFile(name, {});
  TKDBStringsList names;
  FManager.GetFileNames(u"/db/*.kdbtbl", false, names);
  ASSERT_EQ(names.ReadCount(), 2);
  EXPECT_EQ(names.ReadStrings(0), u"One");
  EXPECT_EQ(names.ReadStrings(1), u"Two");
  names.Clear();
  FManager.GetFileNames(u"/db/One.*", true, names);
  EXPECT_EQ(names.ReadCount(), 2);

  TKDBIOStatistics statistics;
  statistics.Hits = 5;
  FManager.GetFileIOStatistics(u"/nowhere/*", statistics);
  EXPECT_EQ(statistics.FileName, u"/nowhere/*");
  EXPECT_EQ(statistics.Hits, 0);
  EXPECT_EQ(statistics.HitRatio, Currency{});
  TKDBIOStatisticsArray all;
  FManager.GetAllFileIOStatistics(all);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].FileName, u"/db/One.KDBIdx");
}

TEST_F(MemoryFiles, StreamsSeekAndCutWithoutClamping) {
  auto stream = FManager.CreateFile(u"seek.dat", {});
  WriteText(*stream, std::string(200, 's'));
  EXPECT_EQ(stream->Seek(-50, orEnd), 150);
  EXPECT_EQ(stream->Seek(100, orCurrent), 250) << "beyond the end is allowed";
  EXPECT_EQ(ReadText(*stream, 10), "");
  stream->Seek(100, orBeginning);
  stream->WriteSize(50);
  EXPECT_EQ(stream->ReadPosition(), 50) << "cut back to the new size";
  EXPECT_EQ(stream->ReadSize(), 50);
  stream->WriteInteger(0x01020304);
  stream->Seek(50, orBeginning);
  int32_t value = 0;
  EXPECT_EQ(stream->ReadInteger(value), 4);
  EXPECT_EQ(value, 0x01020304);
  TKDBBytes bytes(4);
  EXPECT_THROW(stream->Read(bytes, 2, 3), ERangeError) << "a transfer that does not fit its array";
}

TEST_F(MemoryFiles, InProcessLocksRefuseOverlapsWithoutOwners) {
  auto stream = FManager.CreateFile(u"locks.dat", {});
  EXPECT_TRUE(stream->LockRegion(0, 10));
  EXPECT_FALSE(stream->LockRegion(9, 1));
  EXPECT_TRUE(stream->LockRegion(10, 5));
  EXPECT_FALSE(stream->LockRegion(0, 10)) << "the same caller is refused as well";
  EXPECT_FALSE(stream->LockRegion(5, 20));
  EXPECT_TRUE(stream->LockRegion(100, 1));
  EXPECT_FALSE(stream->LockRegion(50, 0));
  EXPECT_FALSE(stream->LockRegion(-1, 5));
  EXPECT_TRUE(stream->UnlockRegion(10, 99)) << "an unlock finds the lock by its start";
  EXPECT_FALSE(stream->UnlockRegion(10, 5));
  EXPECT_FALSE(stream->UnlockRegion(11, 1));
  EXPECT_TRUE(stream->LockRegion(10, 90));
  auto other = FManager.OpenFile(u"locks.dat", {});
  EXPECT_FALSE(other->LockRegion(12, 1)) << "every opener of the file sees the locks";
  stream.reset();
  other.reset();
  auto reopened = FManager.OpenFile(u"locks.dat", {});
  EXPECT_TRUE(reopened->LockRegion(0, 10)) << "the last close released every lock";
}

TEST_F(MemoryFiles, ExclusiveAccessLocksRowsAndSessions) {
  auto stream = FManager.CreateFile(u"rows.dat", {});
  EXPECT_FALSE(stream->ExclusiveLockRow(0));
  EXPECT_TRUE(stream->ExclusiveLockRow(7));
  EXPECT_FALSE(stream->ExclusiveLockRow(7));
  EXPECT_FALSE(stream->ExclusiveUnlockRow(8));
  EXPECT_TRUE(stream->ExclusiveUnlockRow(7));
  EXPECT_FALSE(stream->ExclusiveUnlockRow(7));

  EXPECT_EQ(stream->ExclusiveIncSessionCount(), 1);
  EXPECT_EQ(stream->ExclusiveIncSessionCount(), 2);
  stream->ExclusiveDecSessionCount();
  stream->ExclusiveDecSessionCount();
  stream->ExclusiveDecSessionCount();
  EXPECT_EQ(stream->ExclusiveIncSessionCount(), 1) << "the count never drops below 0";

  EXPECT_FALSE(stream->ExclusiveWriteLock(0, 0)) << "no table yet";
  stream->ExclusiveSetReadWriteLockCount(4);
  stream->ExclusiveSetReadWriteLockCount(1);  // changes nothing once sized
  EXPECT_TRUE(stream->ExclusiveReadLock(3, 0));
  EXPECT_TRUE(stream->ExclusiveReadLock(3, 0));
  EXPECT_FALSE(stream->ExclusiveWriteLock(3, 10)) << "readers keep the writer out";
  EXPECT_TRUE(stream->ExclusiveReadUnlock(3));
  EXPECT_TRUE(stream->ExclusiveReadUnlock(3));
  EXPECT_TRUE(stream->ExclusiveWriteLock(3, 0));
  EXPECT_FALSE(stream->ExclusiveWriteLock(4, 0)) << "outside the table";

  // A writer waits until another thread's reader leaves.
  stream->ExclusiveWriteUnlock(3);
  ASSERT_TRUE(stream->ExclusiveReadLock(1, 0));
  std::thread reader([&] { stream->ExclusiveReadUnlock(1); });
  EXPECT_TRUE(stream->ExclusiveWriteLock(1, 10000));
  reader.join();
  stream->ExclusiveWriteUnlock(1);

  stream->ExclusiveLockRow(9);
  stream.reset();
  auto reopened = FManager.OpenFile(u"rows.dat", {});
  EXPECT_TRUE(reopened->ExclusiveLockRow(9)) << "row locks end with the last user";
  EXPECT_FALSE(reopened->ExclusiveReadLock(0, 0)) << "so does the reader/writer table";
}

TEST_F(MemoryFiles, ResetFreesFilesAndCutsStreamsLoose) {
  auto stream = FManager.CreateFile(u"gone.dat", {});
  WriteText(*stream, "data");
  FManager.Reset();
  EXPECT_EQ(FManager.ReadNumFiles(), 0);
  EXPECT_FALSE(FManager.FileExists(u"gone.dat", {}));
  EXPECT_TRUE(stream->ReadClosed());
  EXPECT_THROW(stream->Write("x", 1), EInvalidOperation);
  stream.reset();  // freeing a stream cut loose is harmless
}

// ---- Memory files ----------------------------------------------------------------------------

TEST_F(MemoryFiles, GrowInChunksAndReadZerosInGaps) {
  auto stream = FManager.CreateFile(u"chunks.dat", {});
  auto* file = static_cast<TKDBMemoryFile*>(FManager.ReadFiles(0));
  stream->Seek(20000, orBeginning);
  WriteText(*stream, "z");
  EXPECT_EQ(stream->ReadSize(), 20001);
  EXPECT_EQ(file->ReadTotalBufferSize(), 2 * 16384);
  std::string head(20000, 'x');
  EXPECT_EQ(file->Read(0, 20000, head.data()), 20000);
  EXPECT_EQ(head, std::string(20000, '\0'));
  char buffer[100];
  EXPECT_EQ(file->Read(20001, 100, buffer), 0);
  EXPECT_EQ(file->Read(19990, 100, buffer), 11);
  EXPECT_EQ(file->Read(-5, 100, buffer), 0);
  EXPECT_EQ(file->Write(10, 0, "x"), 0);
  EXPECT_EQ(file->Write(-1, 1, "x"), -1);
  EXPECT_EQ(file->ReadFileCreated(), 0);
  EXPECT_EQ(file->ReadFileModified(), 0);
}

TEST_F(MemoryFiles, GrowingACutFileShowsZerosNotItsOldBytes) {
  auto stream = FManager.CreateFile(u"cut.dat", {});
  WriteText(*stream, std::string(20001, 'o'));
  stream->WriteSize(10);
  stream->WriteSize(20001);
  stream->Seek(0, orBeginning);
  EXPECT_EQ(ReadText(*stream, 20001), std::string(10, 'o') + std::string(19991, '\0'));
  stream->WriteSize(5);
  stream->Seek(30, orBeginning);
  WriteText(*stream, "w");  // a write past the end grows the file the same way
  stream->Seek(0, orBeginning);
  EXPECT_EQ(ReadText(*stream, 100), std::string(5, 'o') + std::string(25, '\0') + "w");
}

TEST_F(MemoryFiles, CreateEmptiesAndContentsOutliveTheirStreams) {
  WriteText(*FManager.CreateFile(u"again.dat", {}), "first");
  auto reopened = FManager.OpenFile(u"again.dat", {});
  EXPECT_EQ(ReadText(*reopened, 10), "first");
  reopened.reset();
  auto recreated = FManager.CreateFile(u"again.dat", {});
  EXPECT_EQ(recreated->ReadSize(), 0);
  EXPECT_EQ(static_cast<TKDBMemoryFile*>(FManager.ReadFiles(0))->ReadTotalBufferSize(), 0);
}

// Chunks are taken from the allocator as they come: a file made where an earlier one left its
// bytes must still read zeros in every gap, after cuts too, and keep what it was written.
// Returns the bytes the steps leave, as a plain string sees them.
std::string WritePiecesAcrossGrowth(TKDBFileStream& Stream) {
  struct TStep {
    int64_t Offset;  // -1: a size change to Count instead of a write
    int32_t Count;
    char Fill;
  };
  constexpr int32_t Chunk = TKDBMemoryFile::ChunkSize;
  const TStep steps[] = {
      {0, 10, 'a'},                      // inside the first chunk
      {Chunk - 3, 7, 'b'},               // across a boundary, leaving a gap
      {3 * Chunk + 100, 2 * Chunk, 'c'},  // past the end, over whole chunks
      {-1, Chunk + 2, 0},                // cut inside a written piece
      {2 * Chunk, 5, 'd'},               // past the cut end: the cut bytes read as zeros
      {-1, 6 * Chunk + 1, 0},            // a size change grows over dirty chunks
      {5, Chunk, 'e'},                   // over written and zeroed bytes alike
  };
  std::string model;
  for (const TStep& step : steps) {
    const auto count = static_cast<size_t>(step.Count);
    if (step.Offset < 0) {
      Stream.WriteSize(step.Count);
      model.resize(count, '\0');
      continue;
    }
    const auto offset = static_cast<size_t>(step.Offset);
    std::string bytes(count, step.Fill);
    for (size_t index = 0; index < count; ++index) bytes[index] = static_cast<char>(step.Fill + index % 7);
    Stream.Seek(step.Offset, orBeginning);
    EXPECT_EQ(Stream.Write(bytes.data(), step.Count), step.Count);
    if (model.size() < offset + count) model.resize(offset + count, '\0');
    model.replace(offset, count, bytes);
  }
  return model;
}

TEST_F(MemoryFiles, PiecesWrittenAcrossGrowthReadBackOverReusedMemory) {
  {
    // Leaves freed chunks full of non-zero bytes for the next file to be given.
    auto dirty = FManager.CreateFile(u"dirty.dat", {foTemporary});
    WriteText(*dirty, std::string(8 * TKDBMemoryFile::ChunkSize, '\xFF'));
  }
  auto stream = FManager.CreateFile(u"pieces.dat", {});
  const std::string model = WritePiecesAcrossGrowth(*stream);
  EXPECT_EQ(stream->ReadSize(), static_cast<int64_t>(model.size()));
  stream->Seek(0, orBeginning);
  EXPECT_TRUE(ReadText(*stream, static_cast<int32_t>(model.size()) + 10) == model);
}

// Past its first chunks a file's memory is cut from slabs another file may have held: files that
// grow side by side over several slabs keep apart, a file made over the slabs of a freed one
// keeps its own bytes, and each reads back whole in any order.
TEST_F(MemoryFiles, FilesGrowingTogetherOverReusedSlabsKeepTheirBytes) {
  constexpr int32_t Piece = 5000;  // not a divisor of a chunk: pieces straddle chunks and slabs
  const int32_t size = (3 * TKDBMemoryFile::ChunksPerSlab + 2) * TKDBMemoryFile::ChunkSize + 123;
  const int32_t pieces = (size + Piece - 1) / Piece;
  auto expected = [&](int32_t Index, char Seed) {
    std::string bytes(static_cast<size_t>(std::min(Piece, size - Index * Piece)), '\0');
    for (size_t at = 0; at < bytes.size(); ++at)
      bytes[at] = static_cast<char>(Seed + (Index * 31 + at) % 251);
    return bytes;
  };
  auto writeAlong = [&](std::vector<std::pair<TKDBFileStream*, char>> Files) {
    for (int32_t index = 0; index < pieces; ++index)
      for (auto [stream, seed] : Files) WriteText(*stream, expected(index, seed));
  };
  auto readScattered = [&](TKDBFileStream& Stream, char Seed) {
    EXPECT_EQ(Stream.ReadSize(), size);
    for (int32_t step = 0; step < pieces; ++step) {
      const int32_t index = step * 7 % pieces;  // 7 is prime to the piece count: every piece once
      Stream.Seek(static_cast<int64_t>(index) * Piece, orBeginning);
      ASSERT_EQ(ReadText(Stream, Piece), expected(index, Seed)) << "piece " << index;
    }
  };
  ASSERT_NE(pieces % 7, 0);
  auto freed = FManager.CreateFile(u"freed.dat", {foTemporary});
  auto kept = FManager.CreateFile(u"kept.dat", {});
  writeAlong({{freed.get(), 'f'}, {kept.get(), 'k'}});
  readScattered(*freed, 'f');
  freed.reset();  // its slabs go back for the next file to take
  auto taker = FManager.CreateFile(u"taker.dat", {});
  writeAlong({{taker.get(), 't'}});
  readScattered(*kept, 'k');
  readScattered(*taker, 't');
}

// ---- Spill files -----------------------------------------------------------------------------
// A second memory manager stands for the disk: what moved there can be looked at by name.

class SpillFiles : public MemoryFiles {
 protected:
  static constexpr int32_t Chunk = TKDBMemoryFile::ChunkSize;

  // A manager over FManager with room for Chunks chunks in memory.
  std::unique_ptr<TKDBSpillFileManager> Spilling(int64_t Chunks) {
    auto manager = std::make_unique<TKDBSpillFileManager>(&FManager, Chunks * Chunk);
    manager->Initialize();
    return manager;
  }
  static std::string Bytes(int32_t Count, char From) {
    std::string bytes(static_cast<size_t>(Count), '\0');
    for (int32_t index = 0; index < Count; ++index) bytes[static_cast<size_t>(index)] = static_cast<char>(From + index % 23);
    return bytes;
  }
};

TEST_F(SpillFiles, AFileMovesWholeToDiskWhenItsGrowthPassesTheBudget) {
  auto files = Spilling(3);
  auto rows = files->CreateFile(u"r.dat", {foTemporary});
  auto keys = files->CreateFile(u"k.dat", {foTemporary});
  WriteText(*rows, Bytes(2 * Chunk, 'a'));
  WriteText(*keys, Bytes(Chunk - 10, 'A'));
  EXPECT_EQ(files->ReadMemoryUsed(), 3 * Chunk);
  EXPECT_FALSE(FManager.FileExists(u"k.dat", {})) << "within the budget nothing is on disk";

  // The next byte of the key file needs a fourth chunk: that file moves, with what it held.
  WriteText(*keys, Bytes(20, 'Z'));
  EXPECT_EQ(files->ReadSpillCount(), 1);
  EXPECT_EQ(files->ReadMemoryUsed(), 2 * Chunk) << "a moved file's chunks are freed";
  EXPECT_EQ(FManager.FileSize(u"k.dat", {}), Chunk + 10);
  EXPECT_FALSE(FManager.FileExists(u"r.dat", {}));
  keys->Seek(0, orBeginning);
  EXPECT_EQ(ReadText(*keys, 2 * Chunk), Bytes(Chunk - 10, 'A') + Bytes(20, 'Z'));
  // Reads and writes go on there, sizes too.
  keys->Seek(5, orBeginning);
  WriteText(*keys, "xyz");
  keys->Seek(4, orBeginning);
  EXPECT_EQ(ReadText(*keys, 5), std::string(1, Bytes(5, 'A')[4]) + "xyz" + Bytes(9, 'A')[8]);
  keys->WriteSize(100);
  EXPECT_EQ(FManager.FileSize(u"k.dat", {}), 100);
  rows->Seek(0, orBeginning);
  EXPECT_EQ(ReadText(*rows, 3 * Chunk), Bytes(2 * Chunk, 'a'));

  // A temporary file goes with its last stream: the disk copy and the memory alike.
  keys.reset();
  rows.reset();
  EXPECT_FALSE(FManager.FileExists(u"k.dat", {}));
  EXPECT_EQ(files->ReadMemoryUsed(), 0);
  EXPECT_EQ(files->ReadNumFiles(), 0);
}

TEST_F(SpillFiles, SizeChangesSpillAndCreatingAgainComesBackToMemory) {
  auto files = Spilling(1);
  auto stream = files->CreateFile(u"s.dat", {});
  stream->WriteSize(Chunk);
  EXPECT_EQ(files->ReadSpillCount(), 0);
  stream->WriteSize(Chunk + 1);
  EXPECT_EQ(files->ReadSpillCount(), 1);
  EXPECT_EQ(FManager.FileSize(u"s.dat", {}), Chunk + 1);
  stream.reset();
  // Made again, the file is empty and in memory; its disk copy is gone.
  auto again = files->CreateFile(u"s.dat", {});
  EXPECT_FALSE(FManager.FileExists(u"s.dat", {}));
  EXPECT_EQ(again->ReadSize(), 0);
  WriteText(*again, "back");
  EXPECT_EQ(files->ReadMemoryUsed(), Chunk);
  again.reset();
  // A file kept after its last stream (not temporary) is read again from where it lives.
  auto reopened = files->OpenFile(u"s.dat", {});
  EXPECT_EQ(ReadText(*reopened, 10), "back");
  // Without a budget the first byte goes to disk.
  auto none = Spilling(0);
  WriteText(*none->CreateFile(u"n.dat", {}), "x");
  EXPECT_EQ(none->ReadSpillCount(), 1);
  EXPECT_EQ(none->ReadMemoryUsed(), 0);
}

// A file grown over slabs moves whole, and the file that grows next over the slabs it gave back
// leaves the moved bytes alone.
TEST_F(SpillFiles, AFileGrownOverSlabsMovesWhole) {
  const int32_t grown = 2 * TKDBMemoryFile::ChunksPerSlab + 1;
  auto files = Spilling(grown);
  auto big = files->CreateFile(u"b.dat", {foTemporary});
  const std::string written = Bytes(grown * Chunk - 7, 'a') + Bytes(Chunk, 'Q');
  WriteText(*big, std::string_view(written).substr(0, grown * Chunk - 7));
  EXPECT_EQ(files->ReadSpillCount(), 0);
  WriteText(*big, std::string_view(written).substr(grown * Chunk - 7));
  EXPECT_EQ(files->ReadSpillCount(), 1);
  EXPECT_EQ(files->ReadMemoryUsed(), 0);
  EXPECT_EQ(FManager.FileSize(u"b.dat", {}), static_cast<int64_t>(written.size()));
  auto next = files->CreateFile(u"n.dat", {});
  WriteText(*next, Bytes(grown * Chunk, 'n'));
  EXPECT_EQ(files->ReadSpillCount(), 1);
  big->Seek(0, orBeginning);
  EXPECT_TRUE(ReadText(*big, static_cast<int32_t>(written.size()) + 1) == written);
  next->Seek(0, orBeginning);
  EXPECT_TRUE(ReadText(*next, grown * Chunk + 1) == Bytes(grown * Chunk, 'n'));
}

// ---- Paths -----------------------------------------------------------------------------------

TEST(FilePaths, SplitAndChangeNames) {
  EXPECT_FALSE(IsRelativePath(u"/data/x"));
  EXPECT_TRUE(IsRelativePath(u"data/x"));
  EXPECT_EQ(ExtractDirectory(u"/data/sub/name.ext"), u"/data/sub");
  EXPECT_EQ(ExtractDirectory(u"name.ext"), u"name.ext");
  EXPECT_EQ(ExtractFileName(u"/data/sub/name.ext"), u"name.ext");
  EXPECT_EQ(ExtractFileName(u"name.ext"), u"name.ext");
  EXPECT_EQ(RemoveTrailingBackslash(u"/data/"), u"/data");
  EXPECT_EQ(AddTrailingBackslash(u"  /data \r\n "), u"/data/");
  EXPECT_EQ(RemoveTrailingBackslash(u"\n/data/ "), u"/data");
  EXPECT_EQ(AddTrailingBackslash(u""), u"");
  EXPECT_EQ(RemoveFileExtension(u"/a.b/name", u""), u"/a.b/name") << "the dot belongs to a folder";
  EXPECT_EQ(RemoveFileExtension(u"/a/name.KDBTbl", u".kdbtbl"), u"/a/name");
  EXPECT_EQ(RemoveFileExtension(u"/a/name.KDBTbl", u".KDBIdx"), u"/a/name.KDBTbl");
  EXPECT_EQ(ExtractFileExtension(u"/a/name.tar.gz"), u".gz");
  EXPECT_EQ(ExtractFileExtension(u"/a.b/name"), u"");
  EXPECT_EQ(ChangeFileExtension(u"/a/name.old", u".new"), u"/a/name.new");
  EXPECT_EQ(ChangeFileExtension(u"/a.b/name", u".new"), u"/a.b/name.new");
  EXPECT_EQ(ReplaceFileExtension(u" /a/t.KDBTbl ", u".kdbtbl", u".Old"), u"/a/t.Old");
  EXPECT_EQ(ReplaceFileExtension(u"/a/t.KDBTbl", u"", u".Old"), u"/a/t.KDBTbl.Old");
  EXPECT_EQ(ReplaceFileExtension(u"/a/t.KDBTbl", u".KDBIdx", u".Old"), u"/a/t.KDBTbl.Old");
}

TEST_F(SpillFiles, AFileSpilledAfterGrowthKeepsEveryByte) {
  // Room for four chunks: the steps pass it part way, so the copy to disk takes pieces
  // written in memory, and the later ones are written there.
  auto files = Spilling(4);
  auto stream = files->CreateFile(u"grown.dat", {foTemporary});
  const std::string model = WritePiecesAcrossGrowth(*stream);
  EXPECT_EQ(files->ReadSpillCount(), 1);
  EXPECT_EQ(FManager.FileSize(u"grown.dat", {}), static_cast<int64_t>(model.size()));
  stream->Seek(0, orBeginning);
  EXPECT_TRUE(ReadText(*stream, static_cast<int32_t>(model.size()) + 10) == model);
}
