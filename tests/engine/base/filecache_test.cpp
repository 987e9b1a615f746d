// The block cache over an in-memory storage that records every storage write and can refuse
// writes: set-up from the storage size, gap and appended blocks, read-ahead, eviction of clean
// blocks only, write-behind in sorted runs, statistics, and the failed state after a refused
// write (nothing is dropped, nothing claims to have landed).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbfilemgr.h"
#include "tests/support/kdb_errorcode.h"

using namespace kdb;
using kdb::testing::ErrorCodeOf;

namespace {

// Drives the cache through a subclass that supplies storage, sizes and limits, so each byte that
// leaves the cache can be inspected. Reads and writes enter through the public calls and work on
// numbered blocks; the cache calls back into the subclass when it loads or flushes them. Storage
// writes are recorded as offset and count, which shows how neighbouring blocks were joined. Tests
// make the storage fail and recover by changing one limit between calls, and the last one compares
// the cache with a plain byte vector.
struct StorageWrite {
  int64_t Offset;
  int32_t Count;
  bool operator==(const StorageWrite&) const = default;
};

// A cache whose storage is a byte vector. WriteLimit < 0 accepts every write; otherwise a
// write gets at most WriteLimit bytes (0 = refused with -1).
class MemoryCache : public TKDBFileBufferManager {
 public:
  // Initialize asks the overrides for the storage size and the block size, so it runs in the body,
  // after the members have been set.
  MemoryCache(int32_t blockSize, int64_t maxBytes, std::vector<uint8_t> contents = {})
      : Storage(std::move(contents)), BlockSize(blockSize), MaxBytes(maxBytes) {
    Initialize();
  }

  std::vector<uint8_t> Storage;
  std::vector<StorageWrite> Writes;
  // Counts the calls and not the bytes, which is how read-ahead and cache hits become visible.
  int32_t StorageReads = 0;
  int32_t WriteLimit = -1;
  int32_t BlockSize;
  int64_t MaxBytes;

  using TKDBFileBufferManager::Read;
  using TKDBFileBufferManager::Write;

  // Cuts the text to the bytes really read, so a short read shows as a shorter string; a negative
  // result gives an empty one.
  std::string ReadText(int64_t offset, int32_t count) {
    std::string text(static_cast<size_t>(count), '\0');
    int32_t moved = Read(offset, count, text.data());
    text.resize(static_cast<size_t>(std::max(moved, 0)));
    return text;
  }
  // The assertion leaves only this helper; the calling test goes on after a failure.
  void WriteText(int64_t offset, std::string_view text) {
    ASSERT_EQ(Write(offset, static_cast<int32_t>(text.size()), text.data()),
              static_cast<int32_t>(text.size()));
  }

 protected:
  KString GetFileName() override { return u"memory.dat"; }
  int64_t GetStorageSize() override { return static_cast<int64_t>(Storage.size()); }
  using TKDBFileBufferManager::ReadStorage;
  using TKDBFileBufferManager::WriteStorage;
  int32_t ReadStorage(int64_t Offset, int32_t Count, void* Buffer) override {
    ++StorageReads;
    // An offset past the end gives 0 and not a negative count, so the copy below is skipped.
    int64_t available = std::max<int64_t>(static_cast<int64_t>(Storage.size()) - Offset, 0);
    int32_t moved = static_cast<int32_t>(std::min<int64_t>(Count, available));
    if (moved > 0) std::memcpy(Buffer, Storage.data() + Offset, static_cast<size_t>(moved));
    return moved;
  }
  int32_t WriteStorage(int64_t Offset, int32_t Count, const void* Buffer) override {
    // Refuses before anything changes: the storage keeps its size and no write is recorded.
    if (WriteLimit == 0) return -1;
    int32_t moved = WriteLimit < 0 ? Count : std::min(Count, WriteLimit);
    // Storage grows as a file does when written past its end; the bytes in between become zeros.
    if (static_cast<int64_t>(Storage.size()) < Offset + moved)
      Storage.resize(static_cast<size_t>(Offset + moved));
    if (moved > 0) std::memcpy(Storage.data() + Offset, Buffer, static_cast<size_t>(moved));
    // Records the bytes accepted and not those requested, so a short write shows its true length.
    Writes.push_back({Offset, moved});
    return moved;
  }
  int32_t GetBufferSize() override { return BlockSize; }
  int64_t GetMaxBufferSize() override { return MaxBytes; }
  int32_t GetBufferFlushAge() override { return 120; }
  bool GetBufferFlushDisk() override { return false; }
};

std::vector<uint8_t> Filled(size_t count, uint8_t value) {
  return std::vector<uint8_t>(count, value);
}

}  // namespace

TEST(BlockCache, SetsUpFromTheStorageSize) {
  struct Case {
    size_t storageSize;
    int32_t nextNumber;
    int32_t maxNumberWritten;
  };
  // The next number is the count of started blocks plus one. 4096 bytes fill one block and give 2;
  // a single byte more starts a second block and gives 3.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 2, 1}, Case{4096, 2, 1}, Case{4097, 3, 2}, Case{8192, 3, 2}}) {
    MemoryCache cache(4096, 8388608, Filled(c.storageSize, 7));
    EXPECT_EQ(cache.ReadFileSize(), static_cast<int64_t>(c.storageSize));
    EXPECT_EQ(cache.ReadNextNumber(), c.nextNumber) << "storage of " << c.storageSize << " bytes";
    EXPECT_EQ(cache.ReadMaxNumberWritten(), c.maxNumberWritten) << "storage of " << c.storageSize << " bytes";
  }
  MemoryCache cache(4096, 8388608);
  // 8388608 / 4096 = 2048 blocks. Read-ahead may use a quarter of them here, 512.
  EXPECT_EQ(cache.ReadMaxBufferCount(), 2048);
  EXPECT_EQ(cache.ReadMaxReadAheadBuffers(), 512);
}

TEST(BlockCache, TheLastBlockHoldsOnlyTheFilesBytes) {
  MemoryCache cache(4096, 8388608, Filled(4097, 'x'));
  // Block 2 starts at 4096 and holds one byte of the file, so a request for 10 returns 1.
  EXPECT_EQ(cache.ReadText(4096, 10), "x");
  ASSERT_NE(cache.FindBuffer(2), nullptr);
  EXPECT_EQ(cache.FindBuffer(2)->ReadUsedSize(), 1);
  EXPECT_EQ(cache.ReadText(4097, 10), "") << "reading at the end of the file";
}

TEST(BlockCache, WritesToAnEmptyFileAppendAndFlushExactly) {
  MemoryCache cache(4096, 8388608);
  cache.WriteText(0, "0123456789");
  EXPECT_EQ(cache.ReadFileSize(), 10);
  EXPECT_EQ(cache.ReadNextNumber(), 2);
  EXPECT_TRUE(cache.Storage.empty()) << "writes stay in the cache until a flush";
  EXPECT_TRUE(cache.Flush());
  // One write of 10 bytes and not of a whole block, or the file would grow to 4096.
  EXPECT_EQ(cache.Writes, (std::vector<StorageWrite>{{0, 10}}));
  EXPECT_EQ(std::string(cache.Storage.begin(), cache.Storage.end()), "0123456789");
  EXPECT_FALSE(cache.Flush()) << "nothing left to write";
}

TEST(BlockCache, GapBlocksAreZerosWrittenInOneRun) {
  MemoryCache cache(4096, 8388608);
  // 12288 is 3 * 4096, so the letter is the first byte of block 4, and blocks 1 to 3 have to be
  // made up.
  cache.WriteText(12288, "z");
  EXPECT_EQ(cache.ReadFileSize(), 12289);
  for (int32_t number = 1; number <= 3; ++number) {
    ASSERT_NE(cache.FindBuffer(number), nullptr);
    // Gap blocks count as modified although nobody wrote to them, so the flush writes their zeros
    // out.
    EXPECT_TRUE(cache.FindBuffer(number)->ReadModified()) << "gap block " << number;
  }
  EXPECT_EQ(cache.FindBuffer(4)->ReadUsedSize(), 1);
  ASSERT_TRUE(cache.Flush());
  // Four neighbouring blocks go out as one run: 3 * 4096 + 1 = 12289 bytes.
  EXPECT_EQ(cache.Writes, (std::vector<StorageWrite>{{0, 12289}}));
  EXPECT_EQ(cache.Storage, [] {
    auto expected = Filled(12289, 0);
    expected.back() = 'z';
    return expected;
  }());
}

TEST(BlockCache, ReadingAtOrBeyondTheEndTouchesNothing) {
  MemoryCache cache(4096, 8388608, Filled(100, 1));
  char buffer[10];
  EXPECT_EQ(cache.Read(100, 10, buffer), 0);
  EXPECT_EQ(cache.Read(5000, 10, buffer), 0);
  // A negative offset reads nothing, while a write to one returns -1, as a later test shows.
  EXPECT_EQ(cache.Read(-1, 10, buffer), 0);
  EXPECT_EQ(cache.ReadBufferCount(), 0);
  EXPECT_EQ(cache.StorageReads, 0);
}

TEST(BlockCache, ReadAheadLoadsARequestInOneStorageRead) {
  MemoryCache cache(16, 1024, Filled(100, 'a'));
  // 40 bytes touch blocks 1 to 3 of 16 bytes each. They are loaded whole, so 48 bytes are read for
  // this request.
  EXPECT_EQ(cache.ReadText(0, 40), std::string(40, 'a'));
  EXPECT_EQ(cache.StorageReads, 1);
  EXPECT_EQ(cache.ReadBufferCount(), 3);
  EXPECT_EQ(cache.ReadText(16, 32), std::string(32, 'a'));
  EXPECT_EQ(cache.StorageReads, 1) << "the blocks were cached";
  TKDBIOStatistics statistics;
  cache.GetStatistics(statistics);
  EXPECT_EQ(statistics.Misses, 1);
  // Block 1 is the miss. Blocks 2 and 3 are already loaded when the first request reaches them,
  // which gives two hits, and the second request adds two more.
  EXPECT_EQ(statistics.Hits, 4);
  EXPECT_EQ(statistics.Reads, 1);
  EXPECT_EQ(statistics.BytesRead, 48);
  EXPECT_EQ(statistics.AllocatedBuffers, 48);
}

TEST(BlockCache, FlushKeepsABlockInUseListedForALaterFlush) {
  MemoryCache cache(16, 1024);
  cache.WriteText(0, std::string(48, 'w'));
  // The block stays in use until PutBuffer. A flush leaves it out, which splits the run at offset
  // 16.
  TKDBFileBuffer* held = cache.GetBuffer(2, true, false, 1);
  ASSERT_TRUE(cache.Flush());
  EXPECT_EQ(cache.Writes, (std::vector<StorageWrite>{{0, 16}, {32, 16}})) << "block 2 is held, so two runs";
  EXPECT_EQ(cache.ReadWriteBufferCount(), 1);
  cache.PutBuffer(held);
  ASSERT_TRUE(cache.Flush());
  EXPECT_EQ(cache.Writes.back(), (StorageWrite{16, 16}));
  EXPECT_EQ(cache.ReadWriteBufferCount(), 0);
}

TEST(BlockCache, GrowsPastItsMaximumRatherThanFail) {
  MemoryCache cache(16, 16, Filled(64, 'r'));
  ASSERT_EQ(cache.ReadMaxBufferCount(), 1);
  TKDBFileBuffer* first = cache.GetBuffer(1, false, false, 1);
  // The only block allowed is in use and cannot be evicted, so the cache allocates a second one
  // above its maximum.
  TKDBFileBuffer* second = cache.GetBuffer(2, false, false, 1);
  EXPECT_EQ(cache.ReadBufferCount(), 2);
  cache.PutBuffer(second);
  cache.PutBuffer(first);
  EXPECT_EQ(cache.ReadText(32, 16), std::string(16, 'r')) << "clean idle blocks are reused";
  // The third block takes over an idle buffer. The count neither grows further nor falls back to
  // the maximum of 1.
  EXPECT_EQ(cache.ReadBufferCount(), 2);
}

TEST(BlockCache, HitRatioAndAverages) {
  MemoryCache cache(16, 1024, Filled(64, 1));
  char byte;
  cache.Read(0, 1, &byte);  // miss
  // Offsets 0 to 2 lie in the block just loaded. One miss and three hits give 3 / 4 = 0.75, which
  // is 7500 in raw form.
  for (int hit = 0; hit < 3; ++hit) cache.Read(hit, 1, &byte);
  TKDBIOStatistics statistics;
  cache.GetStatistics(statistics);
  EXPECT_EQ(statistics.HitRatio, Currency::FromRaw(7500));
  EXPECT_EQ(statistics.MaxBuffers, 1024);
  EXPECT_EQ(statistics.BufferSize, 16);
  // The average is rounded to two decimals: 10 / 3 becomes 3.33, and 2 / 3 becomes 0.67.
  EXPECT_EQ(CalculateAverage(10, 3), Currency::FromRaw(33300));
  EXPECT_EQ(CalculateAverage(2, 3), Currency::FromRaw(6700)) << "halves and above round up";
  // No accesses at all give a ratio of zero and no division by zero.
  EXPECT_EQ(CalculateHitRatio(0, 0), Currency{});
}

TEST(BlockCache, EvictionWritesModifiedBlocksInSortedRuns) {
  MemoryCache cache(16, 32);                  // two blocks
  cache.WriteText(32, std::string(16, 'c'));  // gap blocks 1, 2 and block 3
  EXPECT_FALSE(cache.Writes.empty()) << "room was made by writing modified blocks";
  // Block 1 may have left the cache as zeros already. The later letters must replace those zeros
  // in the storage.
  cache.WriteText(0, std::string(16, 'a'));
  ASSERT_TRUE(cache.Flush());
  EXPECT_EQ(std::string(cache.Storage.begin(), cache.Storage.end()),
            std::string(16, 'a') + std::string(16, '\0') + std::string(16, 'c'));
}

TEST(BlockCache, NeverWritesStaleBytesOfAnEarlierRead) {
  // Blocks 1 and 2 full of 'a', block 3 holding 10 bytes of 'b'.
  std::vector<uint8_t> contents = Filled(32, 'a');
  contents.insert(contents.end(), 10, 'b');
  MemoryCache cache(16, 1024, contents);
  EXPECT_EQ(cache.ReadText(0, 32), std::string(32, 'a'));
  EXPECT_EQ(cache.ReadText(32, 10), std::string(10, 'b'));
  // Byte 14 of block 3, whose file data ends after byte 9. Bytes 10 to 13 become part of the file
  // and must be zeros, not leftovers of an earlier block.
  cache.WriteText(32 + 14, "!");
  ASSERT_TRUE(cache.Flush());
  EXPECT_EQ(std::string(cache.Storage.begin() + 32, cache.Storage.end()),
            std::string(10, 'b') + std::string(4, '\0') + "!");

  // A block reused for a gap past the end carries zeros, not its previous bytes.
  MemoryCache small(16, 16, Filled(16, 'x'));
  EXPECT_EQ(small.ReadText(0, 16), std::string(16, 'x'));
  // The cache has room for one block, and that holds the letter x. Offset 40 is byte 8 of block 3,
  // so 16 bytes of block 2 and 8 bytes of block 3 must come out as zeros.
  small.WriteText(40, "y");
  ASSERT_TRUE(small.Flush());
  EXPECT_EQ(std::string(small.Storage.begin() + 16, small.Storage.end()), std::string(24, '\0') + "y");
}

TEST(BlockCache, InvalidBlockNumbersAreErrors) {
  MemoryCache cache(16, 1024);
  // Block numbers start at 1, so 0 is refused.
  EXPECT_EQ(ErrorCodeOf([&] { cache.GetBuffer(0, false, false, 1); }), 601);
  char byte = 0;
  // Offset 16 * 2^31 would need a block number just above the largest 32-bit value. The shift is
  // done in 64 bits so that the offset itself does not overflow.
  EXPECT_EQ(ErrorCodeOf([&] { cache.Write(int64_t{16} << 31, 1, &byte); }), 601)
      << "a block number beyond the 32-bit range";
  EXPECT_EQ(cache.Write(-1, 1, &byte), -1);
}

TEST(BlockCache, RefusedWritesKeepEveryBlockAndStopTheCacheUntilTheyLand) {
  MemoryCache cache(16, 1024);
  cache.WriteText(0, std::string(40, 'd'));
  cache.WriteText(64, "e");  // a gap block 4, block 5
  // Blocks 1 to 5 form one run of 65 bytes, of which the storage takes 20.
  cache.WriteLimit = 20;     // a short write
  try {
    cache.Flush();
    FAIL() << "a short storage write must be reported";
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorCode(), 601);
    EXPECT_NE(e.ErrorMsg().find(u"Error flushing file blocks from cache to disk"), KString::npos)
        << ToUtf8(e.ErrorMsg());
  }
  EXPECT_TRUE(cache.ReadWriteFailed());
  // The 20 bytes accepted cover the whole of block 1, yet it stays listed as well: a run counts as
  // written only when all of it has landed.
  EXPECT_EQ(cache.ReadWriteBufferCount(), 5) << "no modified block is dropped from the write list";
  cache.WriteLimit = 0;
  // Block 1 is still in the cache, but the pending blocks are tried first and their failure stops
  // even this read.
  EXPECT_EQ(ErrorCodeOf([&] { cache.ReadText(0, 4); }), 601) << "reads refuse while the blocks cannot land";
  EXPECT_EQ(ErrorCodeOf([&] { cache.WriteText(0, "x"); }), 601);
  TKDBIOStatistics statistics;
  cache.GetStatistics(statistics);
  EXPECT_EQ(statistics.Writes, 0) << "a refused write counts nothing";
  EXPECT_EQ(statistics.DirtyBuffers, 5 * 16);

  cache.WriteLimit = -1;  // the storage recovers
  EXPECT_EQ(cache.ReadText(0, 4), "dddd") << "the next use writes the blocks first, then goes on";
  EXPECT_FALSE(cache.ReadWriteFailed());
  // 40 letters, 24 zeros up to offset 64, then the last letter. The refused "x" must not appear.
  std::string expected = std::string(40, 'd') + std::string(24, '\0') + "e";
  EXPECT_EQ(std::string(cache.Storage.begin(), cache.Storage.end()), expected);
}

TEST(BlockCache, ARefusedEvictionIsReportedByTheWriteThatNeededRoom) {
  MemoryCache cache(16, 32);
  // Fills both blocks and leaves them modified, so the next block finds room only after a storage
  // write.
  cache.WriteText(0, std::string(32, 'f'));
  cache.WriteLimit = 0;
  EXPECT_EQ(ErrorCodeOf([&] { cache.WriteText(32, "g"); }), 601);
  cache.WriteLimit = -1;
  // The same write is repeated after the refusal and must give the result of a single write.
  cache.WriteText(32, "g");
  ASSERT_TRUE(cache.Flush());
  EXPECT_EQ(std::string(cache.Storage.begin(), cache.Storage.end()), std::string(32, 'f') + "g");
}

// Random reads, writes and flushes through a tiny cache agree with a plain byte model, and the
// storage agrees with it after the last flush.
TEST(BlockCache, AgreesWithAByteModelUnderRandomTraffic) {
  // The fixed seed gives the same sequence on every run, so a reported step number can be
  // reproduced.
  std::mt19937 random(20240611);
  MemoryCache cache(16, 48, Filled(37, 's'));  // three blocks of room
  std::vector<uint8_t> model = Filled(37, 's');
  for (int step = 0; step < 3000; ++step) {
    // Requests end at 238 at most, which is 15 blocks. With room for three, eviction happens again
    // and again.
    int64_t offset = random() % 200;
    int32_t count = static_cast<int32_t>(random() % 40);
    switch (random() % 5) {
      case 0:
      case 1: {
        std::vector<uint8_t> data(static_cast<size_t>(count));
        for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
        ASSERT_EQ(cache.Write(offset, count, data.data()), count);
        // A write of no bytes leaves the size alone, even at an offset past the end.
        if (count > 0 && model.size() < static_cast<size_t>(offset + count))
          model.resize(static_cast<size_t>(offset + count), 0);
        std::copy(data.begin(), data.end(), model.begin() + offset);
        break;
      }
      case 2:
      case 3: {
        std::vector<uint8_t> data(static_cast<size_t>(count));
        // With 37 bytes in the model, an offset of 30 and a count of 20, this gives 7; past the
        // end it gives 0.
        int32_t expected =
            static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(model.size()) - offset, 0, count));
        ASSERT_EQ(cache.Read(offset, count, data.data()), expected) << "step " << step;
        ASSERT_TRUE(std::equal(data.begin(), data.begin() + expected, model.begin() + offset))
            << "step " << step;
        break;
      }
      default:
        // The result is ignored, because a flush with nothing to write returns false.
        cache.Flush();
    }
    ASSERT_EQ(cache.ReadFileSize(), static_cast<int64_t>(model.size())) << "step " << step;
  }
  // Modified blocks may still be in the cache, so the storage can be compared only after this
  // flush.
  cache.Flush();
  EXPECT_EQ(cache.Storage, model);
  EXPECT_EQ(cache.ReadWriteBufferCount(), 0);
}
