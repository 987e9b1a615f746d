// Searching one index page: the binary search that positions a key cursor, over integer keys
// and over VARCHAR keys compared by collation, on a full leaf of the default Unicode page size.
// Keys are decoded from the page at every probe, so this measures that decoding as well.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "tests/engine/storage/indexpage_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// A table with Num INTEGER and Code VARCHAR(10), one index over one of them, and a full leaf.
class BenchPage {
 public:
  explicit BenchPage(bool TextKey)
      : FCatalog(&FConfig), FOwner(FTable, FFiles, FSettings, u""), FFile(&FOwner) {
    FCatalog.WriteVersion(KDBCatalogVersion);
    FSample = std::make_unique<SampleTable>(&FConfig, &FCatalog, u"T");
    FSample->AddColumn(RowIDColumnName, DataTypeInteger);
    FSample->AddColumn(u"Num", DataTypeInteger);
    FSample->AddColumn(u"Code", DataTypeCharacter, SubTypeVarying, 10);
    FFile.PageSize = 8192;
    FFile.Active = FSample->AddIndex(u"I", IndexTypeIndex, {TextKey ? u"Code" : u"Num"});
    Page = std::make_unique<TKDBIndexPage>(&FFile, &FFile);
    Page->Initialize();
    Key = std::make_unique<TKDBIndexKey>(CharacterSetAnsi, FFile.Active);
    Key->WriteIndexPage(Page.get());
    for (int32_t value = 0; !Page->ReadOverflowed(); ++value) {
      auto values = Values(value, TextKey);
      Page->InsertKey(*values, value + 1, *Key);
      ++Count;
    }
  }

  std::unique_ptr<TKDBContainedIndexKeyValues> Values(int32_t Value, bool TextKey) {
    auto values = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetAnsi, FFile.Active);
    if (TextKey)
      values->ReadItems(0)->WriteAsString(u"K" + IntToKStr(100000 + Value));
    else
      values->ReadItems(0)->WriteAsInteger(Value * 2);
    values->WriteRowID(Value + 1);
    return values;
  }

  std::unique_ptr<TKDBIndexPage> Page;
  std::unique_ptr<TKDBIndexKey> Key;
  int32_t Count = 0;

 private:
  SampleConfig FConfig;
  TKDBCatalog FCatalog;
  std::unique_ptr<SampleTable> FSample;
  TKDBEngineManagerSettings FSettings{nullptr};
  TKDBEngineOSFileManager FFiles{&FSettings};
  FakeTable FTable;
  FakeOwner FOwner;
  TestIndexFile FFile;
};

void SearchLeaf(benchmark::State& State, bool TextKey) {
  BenchPage bench(TextKey);
  std::mt19937 random(7);
  std::vector<std::unique_ptr<TKDBContainedIndexKeyValues>> searches;
  for (int32_t index = 0; index < 256; ++index)
    searches.push_back(
        bench.Values(static_cast<int32_t>(random() % static_cast<uint32_t>(bench.Count)), TextKey));
  size_t next = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(bench.Page->Search(*searches[next], false, *bench.Key));
    next = (next + 1) % searches.size();
  }
  State.counters["keys"] = bench.Count;
}

void BM_SearchIntegerLeaf(benchmark::State& State) {
  SearchLeaf(State, false);
}
void BM_SearchVarCharLeaf(benchmark::State& State) {
  SearchLeaf(State, true);
}

}  // namespace

BENCHMARK(BM_SearchIntegerLeaf);
BENCHMARK(BM_SearchVarCharLeaf);
