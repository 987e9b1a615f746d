// The table-file buffer cache: fetch and append, read-ahead, the sorted run writes, the write
// behaviours of shared, exclusive and transaction access, change detection between sessions,
// and writes the disk refuses: nothing is taken as written that did not land, and the cache
// refuses to go on until its changes are discarded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/engine/storage/tablefile_helpers.h"

namespace kdb::testing {
namespace {

// Drives the table-file cache through small files of numbered blocks and checks its counters
// against the bytes on disk. CreateBlocks fills a file so that block n carries payload 100 + n,
// and any other value therefore shows which write or stale buffer it came from. A block fetched
// with Block stays in use until PutBuffer; Store changes a block and hands it back to the write
// queue, and WriteChanges moves the queue to disk. Sides opened on the same Table act as separate
// sessions sharing one file, and Table's lock state, encryption and block size steer how they
// behave.
class TableCache : public TableFileTest {
 protected:
  // A fresh session on the existing file: nothing cached.
  std::unique_ptr<Side> OpenSide() {
    auto side = std::make_unique<Side>(*this, Table);
    side->File->Open();
    return side;
  }
};

// The file is new, so its next number is 1 and Block(1) is an append: it counts as a hit with no
// miss, and the next number moves to 2. Any number past the next one is refused like zero and
// negative ones, which is why Block(5) fails here.
TEST_F(TableCache, NumberZeroIsRefusedAndNextNumberAppendsWithoutReadingTheDisk) {
  Side side(*this, Table);
  side.File->CreateAndOpen();
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { side.File->Block(0); }, &message), 601);
  EXPECT_EQ(message,
            u"The table Scores is corrupt (Invalid test block number specified for retrieval from cache)");
  EXPECT_EQ(ErrorCodeOf([&] { side.File->Block(-3); }), 601);
  EXPECT_EQ(ErrorCodeOf([&] { side.File->Block(5); }), 601) << "beyond the end of the file";

  TestBlock* block = side.File->Block(1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->ReadNumber(), 1);
  EXPECT_EQ(block->ReadUseCount(), 1);
  EXPECT_EQ(side.File->ReadNextNumber(), 2);
  EXPECT_EQ(side.File->ReadHits(), 1);
  EXPECT_EQ(side.File->ReadMisses(), 0);
  block->WritePayload(5);
  side.File->PutBuffer(block);
  EXPECT_EQ(side.File->ReadWriteBufferCount(), 1);
  // Only the 56 header bytes exist at this point. Blocks start at offset 4096, so block n of 64
  // bytes lies at 4096 + (n - 1) * 64, and the first block write is what extends the file that
  // far.
  EXPECT_EQ(ReadDiskFile(FilePath()).size(), 56u) << "nothing reaches the disk before the write";
  side.File->WriteChanges(false);
  EXPECT_EQ(DiskPayload(1), 5);
  // Offset 49 of the header holds the next block number. It must reach the disk with the appended
  // block, or another session would not know that block 1 exists.
  EXPECT_EQ(IntAt(ReadDiskFile(FilePath()), 49), 2);
}

TEST_F(TableCache, ReadAheadStopsAtEitherEndOfTheFileInOneRead) {
  CreateBlocks(20);
  std::unique_ptr<Side> side = OpenSide();
  // The arguments are block number, read-ahead count and direction. 64 blocks are asked for from
  // 11 upwards, but the file ends at 20, so 10 blocks or 640 bytes are read, and all ten become
  // cached buffers although only block 11 was requested.
  TestBlock* block = side->File->Block(11, 64, 1);
  EXPECT_EQ(block->ReadPayload(), 111);
  side->File->PutBuffer(block);
  EXPECT_EQ(side->File->ReadReads(), 1);
  EXPECT_EQ(side->File->ReadBytesRead(), 10 * 64) << "blocks 11 to 20";
  EXPECT_EQ(side->File->ReadBufferCount(), 10);
  EXPECT_EQ(side->File->ReadFirstBuffer()->ReadNumber(), 11) << "the requested block is the most recent";
  EXPECT_EQ(side->File->Payload(20), 120);
  EXPECT_EQ(side->File->ReadMisses(), 1) << "the rest came with the first read";

  // A negative direction reads the blocks before the requested one. From 5 downwards only 1 to 5
  // exist, which adds 5 * 64 = 320 bytes to the earlier 640. Blocks 6 to 10 were covered by
  // neither read and stay uncached, hence 15 buffers and not 20.
  block = side->File->Block(5, 64, -1);
  EXPECT_EQ(block->ReadPayload(), 105);
  side->File->PutBuffer(block);
  EXPECT_EQ(side->File->ReadReads(), 2);
  EXPECT_EQ(side->File->ReadBytesRead(), 15 * 64) << "blocks 1 to 5, backwards";
  EXPECT_EQ(side->File->ReadBufferCount(), 15);
}

// A read of several blocks lands in a staging block the disk fills; each block it brings holds
// its own bytes, plain and decrypted, also where the read asked for more than the file holds
// (forwards past its end, backwards past its start) and a smaller read follows a larger one.
TEST_F(TableCache, EveryBlockOfAReadAheadHoldsItsOwnBytesPlainAndEncrypted) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Table.Encrypted = encrypted;
    CreateBlocks(20);
    {
      std::unique_ptr<Side> side = OpenSide();
      // Cached is the running total after each read: 10 blocks from the first, 5 more from the
      // second, then 2 more for 6 and 7, giving 17. The last read is deliberately the smallest, so
      // bytes left over from a larger read would show up as a wrong payload or an extra buffer.
      const struct {
        int32_t Number, ReadAhead, Direction, First, Last, Cached;
      } reads[] = {{11, 64, 1, 11, 20, 10}, {5, 64, -1, 1, 5, 15}, {6, 2, 1, 6, 7, 17}};
      for (const auto& read : reads) {
        TestBlock* block = side->File->Block(read.Number, read.ReadAhead, read.Direction);
        EXPECT_EQ(block->ReadPayload(), 100 + read.Number);
        side->File->PutBuffer(block);
        for (int32_t number = read.First; number <= read.Last; ++number)
          EXPECT_EQ(side->File->Payload(number), 100 + number) << "block " << number;
        EXPECT_EQ(side->File->ReadBufferCount(), read.Cached) << "no block beyond what the disk held";
      }
      // The Payload calls in the inner loop must all be hits. One block missing from a read-ahead
      // would be fetched on its own and push this count above 3.
      EXPECT_EQ(side->File->ReadReads(), 3) << "each block came with its read";
      side->File->Close();
    }
    // CreateBlocks builds its file from nothing, so the plain file has to go before the encrypted
    // pass starts.
    os::DeleteFile(FilePath());
  }
}

TEST_F(TableCache, AFileCutShortGivesReadErrorsNotStaleBytes) {
  CreateBlocks(4);
  ByteVector bytes = ReadDiskFile(FilePath());
  // Leaves the header area, two whole blocks and 10 bytes of the third: 4096 + 128 + 10 = 4234.
  // Block 3 starts at 4096 + 2 * 64 = 4224, so a read of 64 bytes there gets only 10, which are
  // the numbers the message reports.
  bytes.resize(4096 + 2 * 64 + 10);
  WriteDiskFile(FilePath(), bytes);
  std::unique_ptr<Side> side = OpenSide();
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { side->File->Block(3); }, &message), 601);
  EXPECT_EQ(message,
            u"The table Scores is corrupt (Error reading test blocks into cache - Size: 4234 Offset: 4224 "
            u"Requested: 64 Actual: 10)");
  // The buffer prepared for the failed read must not stay behind. If it did, the next fetch of
  // block 3 would be a hit on bytes that never came from the disk.
  EXPECT_EQ(side->File->ReadBufferCount(), 0);

  // Under an exclusive lock the last blocks may live only in the cache: a short read is taken
  // for what it holds, and a block it does not hold whole is not found.
  Table.LockState = TKDBLockState{lsExclusiveLocked};
  // The read starts at block 2 and finds 74 bytes, which is one whole block and 10 bytes over.
  // Block 2 is served from that without an error, while the 10 bytes must not be made into a block
  // 3, as the next fetch confirms.
  EXPECT_EQ(ErrorCodeOf([&] { side->File->Block(2, 4, 1); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { side->File->Block(3); }, &message), 601);
  EXPECT_EQ(message, u"The table Scores is corrupt (Cannot find test block during retrieval from cache)");
}

TEST_F(TableCache, FieldsAreParsedOncePerReadNotPerFetch) {
  CreateBlocks(3);
  std::unique_ptr<Side> side = OpenSide();
  // The pointer stays good after PutBuffer because the buffer remains cached. The two later
  // fetches are hits on the same object, so its Loads counter stays at 1.
  TestBlock* block = side->File->Block(2);
  side->File->PutBuffer(block);
  side->File->Payload(2);
  side->File->Payload(2);
  EXPECT_EQ(block->Loads, 1);
}

TEST_F(TableCache, ABlockReadThroughTheBlockCacheIsParsedOnceAndAFailedParseLeavesItCachedUnparsed) {
  CreateBlocks(3);
  Side side(*this, Table);
  side.File->BlockBuffers = 4;
  side.File->BlockCacheBytes = 16 * 64;
  // Makes the parse of any block with payload 102 fail, which is block 2 in this file. The read
  // itself succeeds, so the failure falls between taking the bytes and having usable fields.
  side.File->UnreadablePayload = 102;
  side.File->Open();
  ASSERT_TRUE(side.File->ReadBlockCache().ReadEnabled());
  TestBlock* first = side.File->Block(1);
  EXPECT_EQ(first->ReadPayload(), 101);
  EXPECT_EQ(first->Loads, 1);
  side.File->PutBuffer(first);
  // Its bytes were taken, only their parse failed: the buffer stays cached, as a fetch's own
  // failing parse leaves it, and the next fetch parses it again.
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { side.File->Block(2); }, &message), 601);
  EXPECT_EQ(message, u"The test block is damaged");
  EXPECT_EQ(side.File->ReadBufferCount(), 2);
  // The second fetch finds the buffer already cached but must not treat it as parsed. Serving it
  // as an ordinary hit would hand out a block whose fields were never filled.
  EXPECT_EQ(ErrorCodeOf([&] { side.File->Block(2); }), 601);
  // No block here carries INT32_MIN, so parsing works again. The same cached buffer then yields
  // 102, and the count stays at 2 for blocks 1 and 2, showing that no second buffer was made for
  // the retry.
  side.File->UnreadablePayload = INT32_MIN;
  EXPECT_EQ(side.File->Payload(2), 102);
  EXPECT_EQ(side.File->ReadBufferCount(), 2);
}

// A read-ahead may bring disk bytes for blocks that are already cached with newer content. Here
// the read covers 2 to 5 while 3 and 4 hold unwritten changes: 2 and 5 come from the disk as 102
// and 105, and 3 and 4 keep 333 and 444. Overwriting either would silently lose a change before it
// was written.
TEST_F(TableCache, ReadAheadLeavesBlocksInUseOrModifiedAsTheyAreInMemory) {
  CreateBlocks(6);
  std::unique_ptr<Side> side = OpenSide();
  TestBlock* held = side->File->Block(3);
  held->WritePayload(333);                        // in use and modified
  side->File->Store(4, 444);                      // handed back, queued
  TestBlock* first = side->File->Block(2, 4, 1);  // a miss reading 2 .. 5
  EXPECT_EQ(first->ReadPayload(), 102);
  side->File->PutBuffer(first);
  EXPECT_EQ(held->ReadPayload(), 333);
  EXPECT_EQ(side->File->Payload(4), 444);
  EXPECT_EQ(side->File->Payload(5), 105);
  // Block 3 joins the write queue only when it is handed back, so this has to come before
  // WriteChanges. A changed block still in use would not be written.
  side->File->PutBuffer(held);
  side->File->WriteChanges(false);
  EXPECT_EQ(DiskPayload(3), 333);
  EXPECT_EQ(DiskPayload(4), 444);
}

TEST_F(TableCache, QueuedBlocksAreWrittenSortedInRunsOfConsecutiveNumbers) {
  CreateBlocks(10);
  std::unique_ptr<Side> side = OpenSide();
  for (int32_t number : {7, 3, 4, 5, 9}) side->File->Store(number, 1000 + number);
  // Sets the counters to zero after the stores, so the reads that fetched the five blocks do not
  // count. The queue itself is untouched, which is why the maximum queue length still reports 5
  // afterwards.
  side->File->ClearStatistics();
  EXPECT_TRUE(side->File->WriteChanges(false));
  // Sorted, the queue is 3, 4, 5, 7, 9. Consecutive numbers lie side by side in the file and share
  // one write, and the gaps at 6 and 8 each start a new one. The header writes are not part of
  // this count.
  EXPECT_EQ(side->File->ReadWrites(), 3) << "3-5, 7 and 9";
  EXPECT_EQ(side->File->ReadBytesWritten(), 5 * 64);
  EXPECT_EQ(side->File->ReadWriteBufferCount(), 0);
  EXPECT_EQ(side->File->ReadMaxWriteBufferCount(), 5);
  for (int32_t number = 1; number <= 10; ++number)
    EXPECT_EQ(DiskPayload(number), (number == 3 || number == 4 || number == 5 || number == 7 || number == 9)
                                       ? 1000 + number
                                       : 100 + number)
        << number;
  EXPECT_FALSE(side->File->WriteChanges(false)) << "nothing left to write";
}

// Whatever order a statement queued its buffers in, the regions a journal images come out
// ascending and apart, every queued buffer inside one and each region starting and ending at a
// queued buffer; the write that follows lands each buffer exactly and leaves the queue empty.
// The 64 KB blocks make 16 of them a megabyte, so the long runs go over a write's limit.
TEST_F(TableCache, AScrambledQueueIsImagedAndWrittenInFileOrder) {
  Table.BlockSize = 65536;
  const std::vector<std::pair<const char*, std::vector<int32_t>>> cases = {
      {"gaps and runs, scrambled", {30, 2, 17, 3, 40, 18, 1, 19, 33, 31, 32, 5}},
      {"falling, across a write's end", {24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4}},
      {"in order already", {1, 2, 3, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 38}},
      {"one buffer", {12}}};
  for (const auto& [name, queued] : cases) {
    SCOPED_TRACE(name);
    CreateBlocks(40);
    std::unique_ptr<Side> side = OpenSide();
    for (int32_t number : queued) side->File->Store(number, 5000 + number);
    std::vector<std::pair<int64_t, int64_t>> regions;
    // Turns byte regions back into block numbers and skips the header region below 4096. For
    // blocks 1 to 3 the region is offset 4096 with length 196608, which gives first = 0 / 65536 +
    // 1 = 1 and last = 196608 / 65536 = 3.
    side->File->ForEachPendingRegion([&](int64_t Offset, int64_t Length) {
      if (Offset >= 4096) regions.emplace_back((Offset - 4096) / 65536 + 1, (Offset - 4096 + Length) / 65536);
    });
    std::vector<int32_t> sorted = queued;
    std::sort(sorted.begin(), sorted.end());
    auto isQueued = [&](int64_t Number) { return std::binary_search(sorted.begin(), sorted.end(), Number); };
    ASSERT_FALSE(regions.empty());
    for (size_t index = 0; index < regions.size(); ++index) {
      // A region may span blocks that are not queued, so only its two ends are checked for that.
      // Strictly ascending regions mean no block is imaged twice.
      const auto [first, last] = regions[index];
      EXPECT_TRUE(isQueued(first) && isQueued(last)) << "region " << first << "-" << last;
      if (index > 0) {
        EXPECT_GT(first, regions[index - 1].second) << "regions ascend apart";
      }
    }
    for (int32_t number : sorted)
      EXPECT_TRUE(std::any_of(regions.begin(), regions.end(),
                              [&](const auto& Region) { return Region.first <= number && number <= Region.second; }))
          << "buffer " << number << " outside every region";
    EXPECT_TRUE(side->File->WriteChanges(false));
    EXPECT_EQ(side->File->ReadWriteBufferCount(), 0);
    side->File->Close();
    // Checks all 40 blocks, not just the queued ones. Blocks in the gaps must keep 100 + number,
    // so a write that covered a gap with other bytes would fail here.
    for (int32_t number = 1; number <= 40; ++number)
      EXPECT_EQ(DiskPayload(number, 65536), isQueued(number) ? 5000 + number : 100 + number) << number;
    os::DeleteFile(FilePath());
  }
}

// The size limit is tested after a block is added, so a run ends with the block that takes it past
// the limit. 16 blocks of 65536 bytes are exactly 1048576, which does not pass it; the 17th does
// and closes the run. Blocks 18 to 20 go out in a second write.
TEST_F(TableCache, ARunStopsAfterItPassesOneMegabyte) {
  Table.BlockSize = 65536;
  Side side(*this, Table);
  side.File->CreateAndOpen();
  for (int32_t number = 1; number <= 20; ++number) side.File->Store(number, number);
  side.File->ClearStatistics();
  side.File->WriteChanges(false);
  EXPECT_EQ(side.File->ReadWrites(), 2) << "17 blocks (1 MB and one more), then 3";
  EXPECT_EQ(DiskPayload(20, 65536), 20);
}

// The file keeps one block for its runs: a long run, then shorter ones over other blocks, one
// after the file went idle and a longer one again each land exactly, plain and encrypted.
TEST_F(TableCache, SuccessiveRunsOfEverySizeLandExactly) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Table.Encrypted = encrypted;
    CreateBlocks(24);
    // Indexed by block number, with slot 0 unused. Later rounds overwrite earlier entries: block
    // 20 is stored as 1020 and then 2020, while block 21 is in no round and must still read 121.
    std::vector<int32_t> expected(25);
    for (int32_t number = 1; number <= 24; ++number) expected[static_cast<size_t>(number)] = 100 + number;
    {
      std::unique_ptr<Side> side = OpenSide();
      // The first round is one run of 19 blocks. The second makes two runs of one block each,
      // since 21 is missing between 20 and 22. If the short runs sent more than their own bytes
      // from the reused block, the neighbours would pick up content from the long run.
      const std::vector<std::vector<int32_t>> rounds = {
          {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {20, 22}, {1}, {23, 24}};
      for (size_t round = 0; round < rounds.size(); ++round) {
        if (round == 2) {
          side->File->Park();  // idle in between: the write block goes
          ASSERT_TRUE(side->File->Unpark());
        }
        for (int32_t number : rounds[round]) {
          const int32_t payload = 1000 * static_cast<int32_t>(round + 1) + number;
          side->File->Store(number, payload);
          expected[static_cast<size_t>(number)] = payload;
        }
        EXPECT_TRUE(side->File->WriteChanges(false));
      }
      side->File->Close();
    }
    const ByteVector disk = ReadDiskFile(FilePath());
    // Encryption leaves the block size alone, so both passes expect 4096 + 24 * 64 = 5632 bytes,
    // and a block's offset is computed the same way in each.
    ASSERT_EQ(disk.size(), 4096u + 24 * 64);
    std::unique_ptr<Side> reader = OpenSide();
    for (int32_t number = 1; number <= 24; ++number) {
      const size_t offset = 4096 + static_cast<size_t>(number - 1) * 64;
      // Takes the raw bytes and decrypts them apart from the cache, then compares the payload at
      // byte 4 of the block. The reader below goes through the cache as well, so an error that
      // writing and reading both make, and that would cancel out there, still shows up here.
      const ByteVector block = encrypted
                                   ? Decrypted(disk, offset, 64, Settings.ReadEncryptionPasswordDigest())
                                   : ByteVector(disk.begin() + static_cast<std::ptrdiff_t>(offset),
                                                disk.begin() + static_cast<std::ptrdiff_t>(offset) + 64);
      EXPECT_EQ(IntAt(block, 4), expected[static_cast<size_t>(number)]) << "block " << number;
      EXPECT_EQ(reader->File->Payload(number), expected[static_cast<size_t>(number)]) << "block " << number;
    }
    reader->File->Close();
    os::DeleteFile(FilePath());
  }
}

// Under normal access a queued block that is in use stops the whole write, since its user may be
// halfway through changing it. The check comes before the first disk write, so the file is
// unchanged and the cache is not marked as failed: handing the block back is enough to let the
// same write succeed.
TEST_F(TableCache, WritingABlockStillInUseIsRefusedUnlessTheTableIsExclusive) {
  CreateBlocks(4);
  std::unique_ptr<Side> side = OpenSide();
  ByteVector before = ReadDiskFile(FilePath());
  side->File->Store(1, 11);
  TestBlock* held = side->File->Block(1);  // queued, and in use again
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { side->File->WriteChanges(false); }, &message), 601);
  EXPECT_EQ(
      message,
      u"The table Scores is corrupt (Attempted to flush a test block from the cache while it is in use)");
  EXPECT_EQ(ReadDiskFile(FilePath()), before) << "refused before the disk was touched";
  EXPECT_FALSE(side->File->ReadWriteFailed());
  side->File->PutBuffer(held);
  side->File->WriteChanges(false);
  EXPECT_EQ(DiskPayload(1), 11);

  Table.LockState = TKDBLockState{lsExclusiveLocked};
  // The write behaviour is worked out from the lock state when it is reset, so a change to
  // Table.LockState after opening has to be followed by this call.
  side->File->ResetWriteBehavior();
  EXPECT_EQ(side->File->ReadWriteBehavior(), wbWhenFull);
  side->File->Store(2, 22);
  side->File->Store(3, 33);
  held = side->File->Block(2);
  // Instead of failing, the exclusive write leaves out block 2 and keeps it queued. Block 3 lands
  // as 33, while block 2 still reads 102 on disk until Close writes it.
  side->File->WriteChanges(false);
  EXPECT_EQ(side->File->ReadWriteBufferCount(), 1) << "the block in use waits for the next write";
  EXPECT_EQ(DiskPayload(3), 33);
  EXPECT_EQ(DiskPayload(2), 102);
  side->File->PutBuffer(held);
  side->File->Close();  // an exclusive table writes what is left when it closes
  EXPECT_EQ(DiskPayload(2), 22);
}

TEST_F(TableCache, ExclusiveTablesWriteOnlyWhenABlockMustBeTakenBack) {
  CreateBlocks(8);
  Table.LockState = TKDBLockState{lsExclusiveLocked};
  Side side(*this, Table);
  // Has to be small enough for four changed blocks to fill the cache. None of them can be dropped
  // without losing its change, so the fifth store forces a write before a buffer can be taken
  // back.
  side.File->MaxBuffers = 4;
  side.File->Open();
  for (int32_t number = 1; number <= 4; ++number) side.File->Store(number, 500 + number);
  EXPECT_EQ(side.File->ReadWrites(), 0);
  EXPECT_EQ(DiskPayload(1), 101);
  side.File->Store(5, 505);  // the cache is full of changes: they go out first
  EXPECT_GT(side.File->ReadWrites(), 0);
  EXPECT_EQ(DiskPayload(1), 501);
  EXPECT_LE(side.File->ReadBufferCount(), 4);
  // Block 5 is the change that caused the write and may still be only in memory. Closing the
  // exclusive table writes it, so all five payloads can be checked on disk afterwards.
  side.File->Close();
  for (int32_t number = 1; number <= 5; ++number) EXPECT_EQ(DiskPayload(number), 500 + number);
}

TEST_F(TableCache, ATransactionGrowsTheCacheAndItsRollbackLeavesTheFileExactlyAsItWas) {
  CreateBlocks(6);
  Side side(*this, Table);
  side.File->MaxBuffers = 4;
  side.File->Open();
  ByteVector before = ReadDiskFile(FilePath());
  side.File->StartTransaction();
  EXPECT_EQ(side.File->ReadWriteBehavior(), wbNever);
  // Blocks 1 to 6 are changed and 7 to 12 appended. Nothing may reach the disk before the commit,
  // so changed buffers cannot be taken back and the cache holds 12 of them against a limit of 4.
  for (int32_t number = 1; number <= 12; ++number) side.File->Store(number, 700 + number);
  EXPECT_EQ(side.File->ReadBufferCount(), 12) << "the cache grows rather than write";
  side.File->IncrementUpdateCounter();
  EXPECT_EQ(ReadDiskFile(FilePath()), before);
  side.File->Rollback();
  EXPECT_EQ(ReadDiskFile(FilePath()), before);
  // The next number returns from 13 to 7, so the six appended blocks no longer exist. The update
  // counter raised above was changed only in memory, and the file comparison covers it too.
  EXPECT_EQ(side.File->ReadNextNumber(), 7);
  EXPECT_EQ(side.File->ReadWriteBufferCount(), 0);
  EXPECT_EQ(side.File->ReadWriteBehavior(), wbNormal);
  EXPECT_EQ(side.File->Payload(2), 102);

  side.File->StartTransaction();
  for (int32_t number = 1; number <= 12; ++number) side.File->Store(number, 700 + number);
  // The commit has to write all 12 blocks before trimming back to 4 buffers. Trimming first would
  // throw away changes that exist nowhere else.
  side.File->Commit(true, true);
  EXPECT_LE(side.File->ReadBufferCount(), 4) << "trimmed back after the commit";
  for (int32_t number = 1; number <= 12; ++number) EXPECT_EQ(DiskPayload(number), 700 + number);
}

// A statement undone under each write behaviour: the blocks it changed and appended are gone,
// what was queued before it stays queued, and the next write leaves the file as if it never ran.
TEST_F(TableCache, AnUndoneStatementLeavesTheNextWriteAsIfItNeverRan) {
  for (TKDBWriteBehavior behavior : {wbNormal, wbWhenFull, wbNever}) {
    SCOPED_TRACE(static_cast<int>(behavior));
    Table.LockState = behavior == wbWhenFull ? TKDBLockState{lsExclusiveLocked} : TKDBLockState{};
    ByteVector expected;
    // The pass without the statement must run first, because it produces the bytes that the undone
    // pass is compared with. Both passes make the same stores to blocks 2 and 3; the statement is
    // the only difference.
    for (bool undo : {false, true}) {
      ::unlink(ToUtf8(FilePath()).c_str());
      CreateBlocks(6);
      Side side(*this, Table);
      side.File->MaxBuffers = 3;  // wbWhenFull writes in the middle of the statement
      side.File->Open();
      if (behavior == wbNever) side.File->StartTransaction();
      side.File->Store(2, 902);  // queued before the statement (not yet written unless wbNormal)
      if (behavior == wbNormal) side.File->WriteChanges(false);
      if (undo) {
        side.File->BeginStatement();
        // Changes blocks 1 to 6 and appends 7 to 9. With three buffers under wbWhenFull some of
        // these reach the disk before the undo, so taking the statement back must also restore
        // blocks that were already written.
        for (int32_t number = 1; number <= 9; ++number) side.File->Store(number, 800 + number);
        side.File->UndoStatement();
        EXPECT_EQ(side.File->ReadNextNumber(), 7);
        // Block 2 was 902 before the statement and 802 during it. The undo must return to the 902
        // of the earlier store and not to the 102 the file started with.
        EXPECT_EQ(side.File->Payload(2), 902);
        EXPECT_EQ(side.File->Payload(5), 105);
      }
      side.File->Store(3, 903);
      if (behavior == wbNever)
        side.File->Commit(false, false);
      else
        side.File->WriteChanges(false);
      side.File->Close();
      ByteVector bytes = ReadDiskFile(FilePath());
      // Extra writes during the statement can raise the update counter, so it is set to zero in
      // both results. Everything else must match, including the file's length, which shows that
      // blocks 7 to 9 leave nothing behind.
      PutInt(bytes, 41, 0);  // the update counter
      if (!undo)
        expected = bytes;
      else
        EXPECT_EQ(bytes, expected);
    }
  }
}

// Statements nest: an inner one undone leaves the outer one's changes, an inner one ended hands
// its images to the outer one, whose undo then takes back both; the places of ended statements
// serve the next ones with nothing of theirs left, round after round.
TEST_F(TableCache, NestedStatementsTakeBackWhatEachCovers) {
  CreateBlocks(6);
  const ByteVector before = ReadDiskFile(FilePath());
  Side side(*this, Table);
  side.File->Open();
  for (int32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int32_t base = 1000 * (round + 1);
    side.File->BeginStatement();
    side.File->Store(1, base + 1);
    side.File->BeginStatement();
    side.File->Store(1, base + 11);
    side.File->Store(2, base + 12);
    EXPECT_EQ(side.File->ReadStatementDepth(), 2);
    // Takes back only what changed since the inner BeginStatement. In the first round block 1 goes
    // from 1011 back to the outer statement's 1001, and block 2 from 1012 to 102.
    side.File->UndoStatement();
    EXPECT_EQ(side.File->Payload(1), base + 1);
    EXPECT_EQ(side.File->Payload(2), 102);
    side.File->BeginStatement();
    side.File->Store(3, base + 13);
    side.File->Store(7, base + 17);  // appended
    // Ending keeps the changes but does not make them final. The earlier content of block 3 and
    // the append of block 7 pass to the outer statement, and without that the outer undo below
    // would leave 1013 in block 3 and a next number of 8.
    side.File->EndStatement();
    EXPECT_EQ(side.File->ReadStatementDepth(), 1);
    EXPECT_EQ(side.File->Payload(3), base + 13);
    side.File->UndoStatement();
    EXPECT_EQ(side.File->ReadStatementDepth(), 0);
    for (int32_t number = 1; number <= 6; ++number) EXPECT_EQ(side.File->Payload(number), 100 + number);
    EXPECT_EQ(side.File->ReadNextNumber(), 7);
  }
  side.File->WriteChanges(false);
  side.File->Close();
  // No bytes are masked here, not even the update counter. After three undone rounds there must be
  // nothing left to write, so WriteChanges leaves the file exactly as it was.
  EXPECT_EQ(ReadDiskFile(FilePath()), before);
}

TEST_F(TableCache, AnotherSessionsWriteIsNoticedOnTheNextMissAndTheStaleCacheDropped) {
  CreateBlocks(3);
  std::unique_ptr<Side> reader = OpenSide();
  std::unique_ptr<Side> writer = OpenSide();
  EXPECT_EQ(reader->File->Payload(1), 101);
  TestBlock* held = reader->File->Block(1);

  writer->File->Store(1, 901);
  writer->File->WriteChanges(false);
  EXPECT_EQ(reader->File->Payload(1), 101) << "a hit does not look at the disk";

  bool changes = false;
  // Block 2 is not cached, so the lookup goes to the disk, sees the writer's update and returns no
  // buffer with changes set to true. The cache has been emptied by then, and the caller is
  // expected to fetch again.
  EXPECT_EQ(reader->File->GetBuffer(2, false, changes, 0, 0), nullptr);
  EXPECT_TRUE(changes);
  EXPECT_EQ(reader->File->ReadBufferCount(), 0);
  EXPECT_EQ(reader->File->ReadRetiredBufferCount(), 1) << "the block in use is not freed under its user";
  EXPECT_EQ(held->ReadPayload(), 101);
  // Handing back the last use of a retired buffer releases it, so held must not be touched after
  // this line. The next fetch of block 1 reads the file and sees the writer's 901.
  reader->File->PutBuffer(held);
  EXPECT_EQ(reader->File->ReadRetiredBufferCount(), 0);
  EXPECT_EQ(reader->File->Payload(1), 901);
  EXPECT_EQ(reader->File->ReadUpdateCounter(), writer->File->ReadUpdateCounter());
}

// Dropping every buffer forgets the cache whole: the buffers in use stay whole for their users
// until handed back, and the emptied cache fills, orders and drops again as a new one.
TEST_F(TableCache, DroppingEveryBufferRetiresTheHeldOnesAndLeavesACacheThatRefills) {
  CreateBlocks(30);
  std::unique_ptr<Side> side = OpenSide();
  // Counts by walking the list's links, independently of ReadBufferCount, so a buffer that was
  // counted but not linked, or linked but not counted, makes the two disagree.
  auto listed = [&] {
    int32_t count = 0;
    for (TKDBTableFileBuffer* buffer = side->File->ReadFirstBuffer(); buffer != nullptr;
         buffer = buffer->ReadNextBuffer())
      ++count;
    return count;
  };
  for (int32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<TestBlock*> held;
    for (int32_t number = 1; number <= 30; ++number) {
      TestBlock* block = side->File->Block(number);
      // Keeps blocks 3, 10, 17 and 24 in use, spread through the list so that the drop has to
      // unlink buffers between others. The four become retired buffers, and the other 26 are
      // freed.
      if (number % 7 == 3)
        held.push_back(block);
      else
        side->File->PutBuffer(block);
    }
    EXPECT_EQ(side->File->ReadBufferCount(), 30);
    side->File->ClearBuffers(false);
    EXPECT_EQ(side->File->ReadBufferCount(), 0);
    EXPECT_EQ(side->File->ReadFirstBuffer(), nullptr);
    EXPECT_EQ(side->File->ReadLastBuffer(), nullptr);
    EXPECT_EQ(side->File->ReadRetiredBufferCount(), static_cast<int32_t>(held.size()));
    for (TestBlock* block : held) EXPECT_EQ(block->ReadPayload(), 100 + block->ReadNumber());

    EXPECT_EQ(side->File->Payload(12), 112);
    EXPECT_EQ(side->File->Payload(3), 103) << "a held number is cached afresh beside its retired block";
    EXPECT_EQ(side->File->ReadBufferCount(), 2);
    EXPECT_EQ(listed(), 2);
    // The list runs from the most recently used to the least. Block 3 was fetched after 12, so it
    // comes first.
    EXPECT_EQ(side->File->ReadFirstBuffer()->ReadNumber(), 3);
    EXPECT_EQ(side->File->ReadLastBuffer()->ReadNumber(), 12);
    for (TestBlock* block : held) side->File->PutBuffer(block);
    EXPECT_EQ(side->File->ReadRetiredBufferCount(), 0);
    EXPECT_EQ(listed(), 2) << "a retired block handed back stays off the list";
    // Leaves the cache empty, so the second round fills one that has already been dropped and
    // refilled. Its counts match the first round's only if nothing was left behind.
    side->File->ClearBuffers(false);
  }
}

// The two sessions change different blocks, yet the first is still refused: a change on disk makes
// its whole cache out of date, and its queued block 1 may rest on old content. The refusal keeps
// the queue, so the caller decides, and only DiscardChanges drops it and lets the other session's
// value be read.
TEST_F(TableCache, ChangesOnDiskMeetingUnwrittenChangesAreRefusedNotMerged) {
  CreateBlocks(3);
  std::unique_ptr<Side> first = OpenSide();
  std::unique_ptr<Side> second = OpenSide();
  first->File->Store(1, 1);
  second->File->Store(2, 2);
  second->File->WriteChanges(false);
  EXPECT_EQ(ErrorCodeOf([&] { first->File->CheckForChanges(); }), 601);
  EXPECT_EQ(first->File->ReadWriteBufferCount(), 1) << "the unwritten change is kept";
  first->File->DiscardChanges();
  EXPECT_EQ(first->File->Payload(2), 2);
}

TEST_F(TableCache, ARefusedBufferWriteKeepsEveryChangeQueuedAndStopsTheCache) {
  CreateBlocks(6);
  std::unique_ptr<Side> side = OpenSide();
  // The blocks are not neighbours, so they form two runs, and the refused one is the first block
  // write. Both changes must stay queued, since neither reached the file.
  for (int32_t number : {2, 5}) side->File->Store(number, 200 + number);
  FaultSwitch fault(u"Scores.KDBBlb");
  fault.Skip = 1;  // the header with the Writing flag lands, the first run does not
  fault.Armed = true;
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { side->File->WriteChanges(false); }, &message), 601);
  fault.Armed = false;
  EXPECT_NE(ToUtf8(message).find("Error flushing test blocks from cache to disk"), std::string::npos)
      << ToUtf8(message);
  EXPECT_TRUE(side->File->ReadWriteFailed());
  EXPECT_EQ(side->File->ReadWriteBufferCount(), 2) << "nothing pretends it landed";
  EXPECT_TRUE(side->File->FindBuffer(2)->ReadModified());
  EXPECT_EQ(ReadDiskFile(FilePath())[53], 1) << "the disk says a write was interrupted";
  EXPECT_EQ(DiskPayload(2), 102);

  EXPECT_EQ(ErrorCodeOf([&] { side->File->Block(1); }, &message), 601);
  EXPECT_NE(ToUtf8(message).find("did not complete"), std::string::npos) << ToUtf8(message);
  EXPECT_EQ(ErrorCodeOf([&] { side->File->StartTransaction(); }), 601);
  // Discarding empties the queue but cannot undo the Writing flag already on disk at offset 53.
  // The call therefore drops the changes and still ends with error 100 instead of bringing the
  // cache back into use.
  EXPECT_EQ(ErrorCodeOf([&] { side->File->DiscardChanges(); }, &message), 100);
  EXPECT_NE(ToUtf8(message).find("repair is required"), std::string::npos) << ToUtf8(message);
  EXPECT_EQ(side->File->ReadWriteBufferCount(), 0);
  side->File->Close();

  std::unique_ptr<Side> later = std::make_unique<Side>(*this, Table);
  try {
    later->File->Open();
    ADD_FAILURE() << "an interrupted write opened";
  } catch (const EKDBException& error) {
    EXPECT_EQ(error.ErrorCode(), 100);
    EXPECT_EQ(error.ReadReason(), erRepairRequired) << "callers tell it apart without reading the text";
  }
  // An open under repair accepts the flagged header. VerifyHeader followed by the write then
  // leaves a header that opens normally once InRepair is off, which the reopening below checks.
  Table.InRepair = true;
  later->File->Open();
  bool found = false;
  later->File->VerifyHeader(found, true);
  EXPECT_TRUE(found);
  later->File->WriteChanges(true);
  Table.InRepair = false;
  later->File->Close();
  later->File->Open();
  // Block 5 was queued as 205 when the write failed. Reading 105 confirms that the refused change
  // never reached the file.
  EXPECT_EQ(later->File->Payload(5), 105);
}

TEST_F(TableCache, ARefusedHeaderWriteLeavesTheFileAsItWasAndDiscardingRecovers) {
  CreateBlocks(3);
  std::unique_ptr<Side> side = OpenSide();
  ByteVector before = ReadDiskFile(FilePath());
  side->File->Store(2, 222);
  FaultSwitch fault(u"Scores.KDBBlb");
  // Refuses a single write and lets later ones through, although the switch stays armed. The
  // header is written first, so this failure comes before the Writing flag reaches the disk, and
  // the file can be used again without a repair.
  fault.Times = 1;
  fault.Armed = true;
  EXPECT_EQ(ErrorCodeOf([&] { side->File->WriteChanges(true); }), 601);
  EXPECT_EQ(ReadDiskFile(FilePath()), before);
  // Block 1 was not part of the failed write, but every fetch is refused until the changes are
  // discarded, so a caller cannot carry on without dealing with the failure.
  EXPECT_EQ(ErrorCodeOf([&] { side->File->Payload(1); }), 601);
  side->File->DiscardChanges();
  EXPECT_FALSE(side->File->ReadWriteFailed());
  EXPECT_EQ(side->File->Payload(2), 102) << "the refused change was dropped, the file is intact";
  side->File->Store(2, 223);
  side->File->WriteChanges(true);
  EXPECT_EQ(DiskPayload(2), 223);
}

// A commit that fails must not end the transaction, or the caller could no longer take it back.
// Rollback then drops the change to block 1 and the appended block 4, so the next number returns
// from 5 to 4 and block 1 reads 101 again.
TEST_F(TableCache, CommitThatCannotWriteLeavesTheTransactionForRollback) {
  CreateBlocks(3);
  std::unique_ptr<Side> side = OpenSide();
  ByteVector before = ReadDiskFile(FilePath());
  side->File->StartTransaction();
  side->File->Store(1, 1);
  side->File->Store(4, 4);
  FaultSwitch fault(u"Scores.KDBBlb");
  fault.Times = 1;
  fault.Armed = true;
  EXPECT_NE(ErrorCodeOf([&] { side->File->Commit(true, false); }), 0);
  side->File->Rollback();
  EXPECT_EQ(ReadDiskFile(FilePath()), before);
  EXPECT_EQ(side->File->ReadNextNumber(), 4);
  EXPECT_EQ(side->File->Payload(1), 101);
}

TEST_F(TableCache, UnderEvictionPressureEveryFetchServesItsOwnBytesAndAHitBufferIsNotTheFirstToGo) {
  CreateBlocks(40);
  Side side(*this, Table);
  // Blocks 1, 2 and 3 are meant to stay in the cache throughout, which leaves five buffers for the
  // 37 other blocks. Almost every fetch in the loop therefore has to take a buffer back.
  side.File->MaxBuffers = 8;
  side.File->MaxReadAhead = 2;
  side.File->Open();
  // Never taken back: a block in use and a changed block waiting in the write queue.
  TestBlock* held = side.File->Block(2);
  side.File->Store(3, 303);
  TestBlock* hot = side.File->Block(1);
  side.File->PutBuffer(hot);
  std::vector<int32_t> others;
  for (int32_t number = 4; number <= 40; ++number) others.push_back(number);
  // A fixed seed gives the same fetch order on each run with the same standard library, so a
  // failure can be repeated.
  std::mt19937 random(20261213);
  for (int32_t round = 0; round < 3; ++round) {
    std::shuffle(others.begin(), others.end(), random);
    for (int32_t number : others) {
      ASSERT_EQ(side.File->Payload(number), 100 + number) << "round " << round;
      // Fetched again after every miss: it must survive every taking back.
      ASSERT_EQ(side.File->FindBuffer(1), hot) << "block 1 was taken back at block " << number;
      ASSERT_EQ(side.File->Payload(1), 101);
      ASSERT_LE(side.File->ReadBufferCount(), 8) << "the cache grew instead of taking buffers back";
    }
  }
  EXPECT_EQ(hot->Loads, 1) << "block 1 was read once";
  EXPECT_EQ(side.File->FindBuffer(2), held);
  EXPECT_EQ(held->ReadPayload(), 102);
  // Block 3 has been waiting in the queue all along, and the file still holds 103 for it. Reading
  // 303 shows that its buffer was neither dropped nor loaded again from the disk.
  EXPECT_EQ(side.File->Payload(3), 303);
  side.File->PutBuffer(held);
  side.File->WriteChanges(false);
  EXPECT_EQ(DiskPayload(3), 303);
}

TEST_F(TableCache, WriteQueueSortsByNumberWhateverTheOrder) {
  Side side(*this, Table);
  side.File->MaxBuffers = 1000;
  side.File->CreateAndOpen();
  TKDBTableFileBuffers appended;
  // Each number equals the next number at that moment, so all 1000 blocks are appended. They stay
  // in use until the end of the test, which keeps the pointers sorted below valid.
  for (int32_t number = 1; number <= 1000; ++number) appended.push_back(side.File->Block(number));
  std::mt19937 random(20260512);
  for (int32_t count : {0, 1, 2, 3, 10, 1000}) {
    // The first count buffers hold the numbers 1 to count, so after sorting, position i must hold
    // i + 1. The counts 0 and 1 check that an empty queue and a single buffer pass through
    // unharmed.
    TKDBTableFileBuffers buffers(appended.begin(), appended.begin() + count);
    std::shuffle(buffers.begin(), buffers.end(), random);
    if (count == 10) std::reverse(buffers.begin(), buffers.end());
    SortByNumber(buffers, static_cast<size_t>(count),
                 [](const TKDBTableFileBuffer* buffer) { return buffer->ReadNumber(); });
    for (int32_t index = 0; index < count; ++index)
      ASSERT_EQ(buffers[static_cast<size_t>(index)]->ReadNumber(), index + 1) << "count " << count;
  }
  for (TKDBTableFileBuffer* buffer : appended) side.File->PutBuffer(buffer);
}

}  // namespace
}  // namespace kdb::testing
