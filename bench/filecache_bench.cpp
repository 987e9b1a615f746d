// The block cache of buffered files: hits, misses with read-ahead, write-behind with sorted runs
// and eviction under a full cache, over an in-memory storage so that only the cache is measured;
// and buffered against plain disk files for small scattered writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kdbosfilemgr.h"
#include "platform/os/ossystem.h"

using namespace kdb;

namespace {

class MemoryStorageCache : public TKDBFileBufferManager {
 public:
  MemoryStorageCache(int32_t blockSize, int64_t maxBytes, size_t storageBytes)
      : FStorage(storageBytes, 1), FBlockSize(blockSize), FMaxBytes(maxBytes) {
    Initialize();
  }

 protected:
  KString GetFileName() override { return u"bench"; }
  int64_t GetStorageSize() override { return static_cast<int64_t>(FStorage.size()); }
  using TKDBFileBufferManager::ReadStorage;
  using TKDBFileBufferManager::WriteStorage;
  int32_t ReadStorage(int64_t Offset, int32_t Count, void* Buffer) override {
    int32_t moved =
        static_cast<int32_t>(std::min<int64_t>(Count, static_cast<int64_t>(FStorage.size()) - Offset));
    std::memcpy(Buffer, FStorage.data() + Offset, static_cast<size_t>(std::max(moved, 0)));
    return std::max(moved, 0);
  }
  int32_t WriteStorage(int64_t Offset, int32_t Count, const void* Buffer) override {
    if (FStorage.size() < static_cast<size_t>(Offset + Count))
      FStorage.resize(static_cast<size_t>(Offset + Count));
    std::memcpy(FStorage.data() + Offset, Buffer, static_cast<size_t>(Count));
    return Count;
  }
  int32_t GetBufferSize() override { return FBlockSize; }
  int64_t GetMaxBufferSize() override { return FMaxBytes; }
  int32_t GetBufferFlushAge() override { return 120; }
  bool GetBufferFlushDisk() override { return false; }

 private:
  std::vector<uint8_t> FStorage;
  int32_t FBlockSize;
  int64_t FMaxBytes;
};

constexpr int64_t FileBytes = 64 << 20;

// Random 128-byte reads over a file that fits the cache (hits after warm-up) or is eight times
// larger than it (misses, reuse of clean blocks).
void BM_CacheRandomReads(benchmark::State& state) {
  int64_t cacheBytes = state.range(0);
  MemoryStorageCache cache(4096, cacheBytes, FileBytes);
  std::mt19937_64 random(7);
  char buffer[128];
  for (auto _ : state) {
    int64_t offset = static_cast<int64_t>(random() % (FileBytes / 128)) * 128;
    benchmark::DoNotOptimize(cache.Read(offset, 128, buffer));
  }
  TKDBIOStatistics statistics;
  cache.GetStatistics(statistics);
  state.counters["hit_ratio"] = statistics.HitRatio.ToDouble();
}
BENCHMARK(BM_CacheRandomReads)->Arg(FileBytes * 2)->Arg(FileBytes / 8);

// Sequential 1 MB reads: one storage read per request through read-ahead.
void BM_CacheSequentialReads(benchmark::State& state) {
  MemoryStorageCache cache(4096, 8 << 20, FileBytes);
  std::vector<char> buffer(1 << 20);
  int64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Read(offset, static_cast<int32_t>(buffer.size()), buffer.data()));
    offset = (offset + static_cast<int64_t>(buffer.size())) % FileBytes;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_CacheSequentialReads);

// Random 128-byte writes into an 8 MB cache over a 64 MB file: write-behind, eviction of
// modified blocks in sorted runs, one flush per 10,000 writes.
void BM_CacheRandomWrites(benchmark::State& state) {
  MemoryStorageCache cache(4096, 8 << 20, FileBytes);
  std::mt19937_64 random(11);
  char buffer[128] = {};
  int64_t writes = 0;
  for (auto _ : state) {
    int64_t offset = static_cast<int64_t>(random() % (FileBytes / 128)) * 128;
    benchmark::DoNotOptimize(cache.Write(offset, 128, buffer));
    if (++writes % 10000 == 0) cache.Flush();
  }
  cache.Flush();
}
BENCHMARK(BM_CacheRandomWrites);

// Appending 4 KB at a time: appended blocks, runs of consecutive blocks at each flush. A fresh
// file every 64 MB keeps the storage bounded.
void BM_CacheAppends(benchmark::State& state) {
  auto cache = std::make_unique<MemoryStorageCache>(4096, 8 << 20, 0);
  std::vector<char> buffer(4096, 'a');
  int64_t offset = 0;
  for (auto _ : state) {
    cache->Write(offset, 4096, buffer.data());
    offset += 4096;
    if (offset == FileBytes) {
      cache->Flush();
      state.PauseTiming();
      cache = std::make_unique<MemoryStorageCache>(4096, 8 << 20, 0);
      offset = 0;
      state.ResumeTiming();
    }
  }
  cache->Flush();
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CacheAppends);

// Small scattered writes to a disk file, plain (each write a system call) or buffered (writes
// land in the cache, one flush at the end).
void BM_DiskScatteredWrites(benchmark::State& state) {
  bool buffered = state.range(0) != 0;
  std::string pattern = ToUtf8(os::TempDirectory()) + "kdbbench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  KString name = FromUtf8(pattern) + u"/scattered.dat";
  std::unique_ptr<TKDBFileManager> manager;
  if (buffered)
    manager = std::make_unique<TKDBBufferedOSFileManager>();
  else
    manager = std::make_unique<TKDBOSFileManager>();
  manager->Initialize();
  {
    auto stream = manager->CreateFile(name, {});
    std::mt19937_64 random(3);
    char buffer[64] = {};
    for (auto _ : state) {
      stream->Seek(static_cast<int64_t>(random() % 65536) * 64, orBeginning);
      benchmark::DoNotOptimize(stream->Write(buffer, 64));
    }
    stream->Flush();
  }
  manager->Reset();
  os::DeleteFile(name);
  os::RemoveDirectory(FromUtf8(pattern));
}
BENCHMARK(BM_DiskScatteredWrites)->Arg(0)->Arg(1);

}  // namespace
