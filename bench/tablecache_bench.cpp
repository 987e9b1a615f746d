// The buffer cache of table files: hits, cold scans with and without read-ahead, sorted run
// writes of scattered changes, and writes forced by a full cache under exclusive access. The
// file lives in a memory file manager so that the cache, not the disk, is measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/base/kdbmemfilemgr.h"
#include "tests/engine/storage/tablefile_fakes.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// One table's block file with Blocks blocks written, open in a cache of MaxBuffers blocks.
class BenchFile {
 public:
  BenchFile(int32_t Blocks, int32_t MaxBuffers, bool Exclusive) {
    FFiles.Initialize();
    if (Exclusive) FTable.LockState = TKDBLockState{lsExclusiveLocked};
    FTable.BlockSize = 512;
    FOwner = std::make_unique<FakeOwner>(FTable, FFiles, FSettings, u"");
    File = std::make_unique<TestBlockFile>(FOwner.get());
    File->MaxBuffers = MaxBuffers;
    File->MaxReadAhead = 64;
    File->InitializeHeader();
    File->CreateAndOpen();
    for (int32_t number = 1; number <= Blocks; ++number) File->Store(number, number);
    File->WriteChanges(false);
  }
  ~BenchFile() { File->Close(); }

  std::unique_ptr<TestBlockFile> File;

 private:
  TKDBEngineManagerSettings FSettings{nullptr};
  TKDBMemoryFileManager FFiles;
  FakeTable FTable;
  std::unique_ptr<FakeOwner> FOwner;
};

void BM_TableCacheHit(benchmark::State& state) {
  BenchFile bench(1024, 1024, false);
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> pick(1, 1024);
  for (auto _ : state) {
    TestBlock* block = bench.File->Block(pick(random));
    benchmark::DoNotOptimize(block->ReadPayload());
    bench.File->PutBuffer(block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableCacheHit);

// A full scan of 4096 blocks from a cold cache; the argument is the read-ahead.
void BM_TableCacheColdScan(benchmark::State& state) {
  BenchFile bench(4096, 256, false);
  int32_t readAhead = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    bench.File->ClearBuffers(false);
    for (int32_t number = 1; number <= 4096; ++number) {
      TestBlock* block = bench.File->Block(number, readAhead, 1);
      benchmark::DoNotOptimize(block->ReadPayload());
      bench.File->PutBuffer(block);
    }
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_TableCacheColdScan)->Arg(0)->Arg(8)->Arg(64);

// The argument is how many scattered blocks change before each write.
void BM_TableCacheSortedWrite(benchmark::State& state) {
  BenchFile bench(8192, 8192, false);
  std::mt19937 random(11);
  std::uniform_int_distribution<int32_t> pick(1, 8192);
  int32_t changes = static_cast<int32_t>(state.range(0));
  int32_t payload = 0;
  for (auto _ : state) {
    for (int32_t index = 0; index < changes; ++index) bench.File->Store(pick(random), ++payload);
    bench.File->WriteChanges(false);
  }
  state.SetItemsProcessed(state.iterations() * changes);
}
BENCHMARK(BM_TableCacheSortedWrite)->Arg(16)->Arg(256)->Arg(4096);

// Every block of a 4096-block file changed in turn through a cache of 64: the cache writes
// whenever it must take a block back.
void BM_TableCacheWhenFullEviction(benchmark::State& state) {
  BenchFile bench(4096, 64, true);
  int32_t payload = 0;
  for (auto _ : state) {
    for (int32_t number = 1; number <= 4096; ++number) bench.File->Store(number, ++payload);
    bench.File->WriteChanges(false);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_TableCacheWhenFullEviction);

}  // namespace
