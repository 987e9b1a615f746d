// The same table work on Kelvra and on SQLite in one run, in one temporary folder: table T with
// an INTEGER key, a VARCHAR(30) name, an INTEGER and a FLOAT, a primary key and an index on the
// name. Cases: a bulk insert of 100,000 rows in shuffled key order in one transaction; 100,000
// point lookups by key in shuffled order; a full scan in key order reading every column; 10,000
// single-row updates of the name, each its own commit. Flushing is off on both sides (Kelvra
// writes without syncing; SQLite runs with synchronous=OFF in its default journal mode). After
// the runs each case prints its Kelvra/SQLite time ratio. Both sides cache up to 8 MB.
//
// Kelvra's side drives the table's row and index files as a table does (see
// tests/engine/storage/storedtable_helpers.h), with the services faked.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/storage/storedtable_helpers.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t RowCount = 100000;
constexpr int32_t UpdateCount = 10000;

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbtablebench");
  return folder;
}

// Keys 0 .. RowCount - 1 in one shuffled order, shared by both sides.
const std::vector<int32_t>& ShuffledKeys() {
  static const std::vector<int32_t> keys = [] {
    std::vector<int32_t> values(RowCount);
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), std::mt19937(20261212));
    return values;
  }();
  return keys;
}

TStoredRow RowFor(int32_t Key) {
  return TStoredRow{Key, "name" + std::to_string(Key * 7919 % RowCount), Key * 3, Key * 0.25, {}};
}

// ---- Kelvra ------------------------------------------------------------------------------------

class KelvraSide {
 public:
  KelvraSide() : Schema(false) {
    Files.Initialize();
    View.RowSize = Schema.RowSize;
    View.PageSize = 4096;
    View.CacheBytes = 8 << 20;
  }
  // Removes the files and opens a new empty table.
  void Create() {
    Table.reset();
    for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb"})
      std::remove((Scratch() / (std::string("T") + extension)).c_str());
    Table = std::make_unique<TStoredTable>(Schema, View, Files, Settings, Scratch().Folder());
  }
  void BulkInsert() {
    Table->StartTransaction();
    for (int32_t key : ShuffledKeys()) Table->Insert(RowFor(key));
    Table->Commit(false);
  }

  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  TStoredTableSchema Schema;
  TStoredTableView View;
  std::unique_ptr<TStoredTable> Table;
};

KelvraSide& Kelvra() {
  static KelvraSide side;
  return side;
}

void KelvraBulkInsert(benchmark::State& State) {
  for (auto _ : State) {
    State.PauseTiming();
    Kelvra().Create();
    State.ResumeTiming();
    Kelvra().BulkInsert();
  }
}

// The table filled once for the reading and updating cases.
TStoredTable& KelvraFilled() {
  if (!Kelvra().Table || Kelvra().Table->Rows.ReadRowCount() != RowCount) {
    Kelvra().Create();
    Kelvra().BulkInsert();
  }
  return *Kelvra().Table;
}

void KelvraLookups(benchmark::State& State) {
  TStoredTable& table = KelvraFilled();
  TStoredRow row;
  for (auto _ : State) {
    for (int32_t key : ShuffledKeys()) {
      int32_t number = table.Find(key);
      if (number == 0) State.SkipWithError("a key was not found");
      table.Read(number, row);
      benchmark::DoNotOptimize(row.Num);
    }
  }
}

void KelvraScan(benchmark::State& State) {
  TStoredTable& table = KelvraFilled();
  TStoredRow row;
  for (auto _ : State) {
    int32_t rows = 0;
    bool changes = false;
    for (bool on = table.Primary->First(changes); on && !changes; on = table.Primary->MoveNext(changes)) {
      table.Read(table.Primary->ReadRowNumber(), row);
      benchmark::DoNotOptimize(row.Score);
      ++rows;
    }
    if (rows != RowCount) State.SkipWithError("the scan missed rows");
  }
}

void KelvraUpdates(benchmark::State& State) {
  TStoredTable& table = KelvraFilled();
  int32_t round = 0;
  for (auto _ : State) {
    ++round;
    for (int32_t index = 0; index < UpdateCount; ++index) {
      int32_t key = ShuffledKeys()[static_cast<size_t>(index)];
      TStoredRow row = RowFor(key);
      row.Name = "renamed" + std::to_string(round) + "-" + std::to_string(key);
      table.StartWriting();
      if (!table.Update(key, row)) State.SkipWithError("a key was not found");
      table.Write(false);
    }
  }
}

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteSide {
 public:
  ~SQLiteSide() { Close(); }
  void Create() {
    Close();
    std::string path = Scratch() / "t.sqlite";
    std::remove(path.c_str());
    sqlite3_open(path.c_str(), &Database);
    Execute("PRAGMA synchronous=OFF");
    // The same cache budget as each Kelvra file's.
    Execute("PRAGMA cache_size=-8192");
    Execute(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(30), num INTEGER, score FLOAT);"
        "CREATE INDEX t_name ON t(name)");
    Insert = Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    Lookup = Prepare("SELECT name, num, score FROM t WHERE id = ?");
    Scan = Prepare("SELECT id, name, num, score FROM t ORDER BY id");
    Update = Prepare("UPDATE t SET name = ? WHERE id = ?");
  }
  void BulkInsert() {
    Execute("BEGIN");
    for (int32_t key : ShuffledKeys()) {
      TStoredRow row = RowFor(key);
      sqlite3_bind_int(Insert, 1, row.Id);
      sqlite3_bind_text(Insert, 2, row.Name.c_str(), static_cast<int>(row.Name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(Insert, 3, row.Num);
      sqlite3_bind_double(Insert, 4, row.Score);
      Step(Insert);
    }
    Execute("COMMIT");
  }
  void Execute(const char* Sql) { sqlite3_exec(Database, Sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* Prepare(const char* Sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(Database, Sql, -1, &statement, nullptr);
    return statement;
  }
  static void Step(sqlite3_stmt* Statement) {
    while (sqlite3_step(Statement) == SQLITE_ROW) {
    }
    sqlite3_reset(Statement);
  }
  void Close() {
    for (sqlite3_stmt* statement : {Insert, Lookup, Scan, Update}) sqlite3_finalize(statement);
    Insert = Lookup = Scan = Update = nullptr;
    if (Database != nullptr) sqlite3_close(Database);
    Database = nullptr;
  }

  sqlite3* Database = nullptr;
  sqlite3_stmt* Insert = nullptr;
  sqlite3_stmt* Lookup = nullptr;
  sqlite3_stmt* Scan = nullptr;
  sqlite3_stmt* Update = nullptr;
  bool Filled = false;
};

SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

SQLiteSide& SQLiteFilled() {
  if (!SQLite().Filled) {
    SQLite().Create();
    SQLite().BulkInsert();
    SQLite().Filled = true;
  }
  return SQLite();
}

void SQLiteBulkInsert(benchmark::State& State) {
  for (auto _ : State) {
    State.PauseTiming();
    SQLite().Create();
    SQLite().Filled = false;
    State.ResumeTiming();
    SQLite().BulkInsert();
  }
}

void SQLiteLookups(benchmark::State& State) {
  SQLiteSide& side = SQLiteFilled();
  for (auto _ : State) {
    for (int32_t key : ShuffledKeys()) {
      sqlite3_bind_int(side.Lookup, 1, key);
      if (sqlite3_step(side.Lookup) != SQLITE_ROW) State.SkipWithError("a key was not found");
      benchmark::DoNotOptimize(sqlite3_column_text(side.Lookup, 0));
      benchmark::DoNotOptimize(sqlite3_column_int(side.Lookup, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(side.Lookup, 2));
      sqlite3_reset(side.Lookup);
    }
  }
}

void SQLiteScan(benchmark::State& State) {
  SQLiteSide& side = SQLiteFilled();
  for (auto _ : State) {
    int32_t rows = 0;
    while (sqlite3_step(side.Scan) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(side.Scan, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(side.Scan, 1));
      benchmark::DoNotOptimize(sqlite3_column_int(side.Scan, 2));
      benchmark::DoNotOptimize(sqlite3_column_double(side.Scan, 3));
      ++rows;
    }
    sqlite3_reset(side.Scan);
    if (rows != RowCount) State.SkipWithError("the scan missed rows");
  }
}

void SQLiteUpdates(benchmark::State& State) {
  SQLiteSide& side = SQLiteFilled();
  int32_t round = 0;
  for (auto _ : State) {
    ++round;
    for (int32_t index = 0; index < UpdateCount; ++index) {
      int32_t key = ShuffledKeys()[static_cast<size_t>(index)];
      std::string name = "renamed" + std::to_string(round) + "-" + std::to_string(key);
      sqlite3_bind_text(side.Update, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(side.Update, 2, key);
      SQLiteSide::Step(side.Update);
    }
  }
}

// ---- Cases and ratios ----------------------------------------------------------------------------

struct TCase {
  const char* Name;
  void (*Kelvra)(benchmark::State&);
  void (*SQLite)(benchmark::State&);
};
const TCase Cases[] = {
    {"BulkInsert", KelvraBulkInsert, SQLiteBulkInsert},
    {"PointLookups", KelvraLookups, SQLiteLookups},
    {"OrderedScan", KelvraScan, SQLiteScan},
    {"SingleRowUpdates", KelvraUpdates, SQLiteUpdates},
};

// Keeps each run's time per iteration beside the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& run : Runs)
      if (run.iterations > 0) Times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const TCase& item : Cases) {
    benchmark::RegisterBenchmark((std::string("Kelvra/") + item.Name).c_str(), item.Kelvra)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark((std::string("SQLite/") + item.Name).c_str(), item.SQLite)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nKelvra/SQLite time ratio (goal: at most 1.5)\n");
  for (const TCase& item : Cases) {
    auto kelvra = reporter.Times.find(std::string("Kelvra/") + item.Name + "/iterations:3");
    auto sqlite = reporter.Times.find(std::string("SQLite/") + item.Name + "/iterations:3");
    if (kelvra == reporter.Times.end() || sqlite == reporter.Times.end() || sqlite->second <= 0) continue;
    std::printf("  %-18s %6.2f\n", item.Name, kelvra->second / sqlite->second);
  }
  benchmark::Shutdown();
  return 0;
}
