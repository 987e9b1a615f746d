// The same table work on Kelvra and on SQLite in one run, in one temporary folder: table T with
// an INTEGER key, a VARCHAR(30) name, an INTEGER and a FLOAT, a primary key and an index on the
// name. Cases: a bulk insert of 100,000 rows in shuffled key order in one transaction; 100,000
// point lookups by key in shuffled order; a full scan in key order reading every column; 10,000
// single-row updates of the name, each its own commit. Flushing is off on both sides (Kelvra
// writes without syncing; SQLite runs with synchronous=OFF in its default journal mode), except
// in FlushedUpdates: 100 single-row updates of the name, each its own commit, with flushing on
// (Kelvra's FlushWrites; SQLite's synchronous=FULL), where the disk's syncs decide the time.
// After the runs each case prints its Kelvra/SQLite time ratio. Both sides cache up to 8 MB. Each
// side reports a row count and a checksum of the values: of the whole table after the bulk insert
// and after the updates, of the rows found by the lookups and of the rows the scan read.
//
// Kelvra's side runs the table manager in one session (tests/engine/storage/tablemgr_fixture.h)
// with the services faked; a change outside a transaction is its own commit.
//
// Where Kelvra's time goes (perf, RelWithDebInfo). Bulk insert: the new rows' cache buffers come
// from slabs (no allocation of their own; the first touch of the slabs' pages is about 5%); about
// 45% is the two index inserts with the primary key's existence check (the key's insert takes the
// check's descent and leaf position, so its leaf is searched once): a page search reads the
// searched key once and each probe only the page's slots (about 16%, mostly waits for the
// probed entries' memory), the name's text copied into its entry by way of UTF-16 about 4%; the
// statement bracket (header snapshot) about 6%. A leaf that takes its entry alone is not imaged
// for statement undo: the statement notes where the entry went. Ordered scan: rows are stored in insert order, not key
// order, so each row of the walk is a random visit to the cache: a hit only marks its buffer (no
// move in the LRU list), and the walk asks the processor, a few entries ahead on the leaf, for
// the buffer map's slot, the buffer object and the row's bytes (about a third of the time is
// spent where those requests wait for free line-fill slots: the walk is bound by memory traffic).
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

#include "bench/bench_ratios.h"
#include "tests/engine/storage/storedtable_helpers.h"
#include "tests/engine/storage/tablemgr_fixture.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t RowCount = 100000;
constexpr int32_t UpdateCount = 10000;
constexpr int32_t FlushedUpdateCount = 100;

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

// What a side adds up over rows it read: their count and a checksum of every value.
struct TTally {
  int64_t Rows = 0;
  double Sum = 0;
  void Add(int32_t Id, size_t NameLength, int32_t Num, double Score) {
    ++Rows;
    Sum += Id + static_cast<double>(NameLength) + Num + Score;
  }
};

// ---- Kelvra ------------------------------------------------------------------------------------

// T (Id INTEGER primary key, Name VARCHAR(30) indexed, Num INTEGER, Score FLOAT).
void BuildT(TableBuilder& Build) {
  Build.Table(u"T");
  Build.Column(u"Id", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30);
  Build.Column(u"Num", DataTypeInteger);
  Build.Column(u"Score", DataTypeFloat);
  Build.Key(u"PK_T", ConstraintTypePrimaryKey, {u"Id"});
  Build.Index(u"ByName", IndexTypeIndex, {u"Name"});
}
constexpr int32_t ColId = 1, ColName = 2, ColNum = 3, ColScore = 4;

RowClient::TFill FillWith(const TStoredRow& Row) {
  return [&Row](TKDBRowsetRowValues& Values) {
    Values.GetValue(ColId)->WriteAsInteger(Row.Id);
    Values.GetValue(ColName)->WriteAsAnsiString(Row.Name);
    Values.GetValue(ColNum)->WriteAsInteger(Row.Num);
    Values.GetValue(ColScore)->WriteAsDouble(Row.Score);
  };
}

// One session with the table open through its table manager, the services faked.
class KelvraSide {
 public:
  // Removes the files and opens a new empty table.
  void Create() {
    Client.reset();
    Session.reset();
    for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb"})
      std::remove((Scratch() / (std::string("T") + extension)).c_str());
    Session = std::make_unique<TableSession>(Scratch().Folder(), BuildT);
    Manager = &Session->Open(u"T");
    Client = std::make_unique<RowClient>(*Manager);
    Primary = Manager->ReadIndexes()->GetIndexNumberForType(IndexTypePrimaryKey);
    Draft = std::make_unique<RowDraft>(*Manager);
    Filled = false;
  }
  // One row of values for every insert, cleared before each, as a cursor reuses its row and
  // SQLite its prepared statement.
  void BulkInsert() {
    Session->StartTransaction();
    RowDraft draft(*Manager);
    for (int32_t key : ShuffledKeys()) {
      TStoredRow row = RowFor(key);
      draft.Values->Clear();
      FillWith(row)(*draft.Values);
      int32_t number = 0, version = 0, counter = 0;
      Manager->Insert(*draft.Values, number, version, counter, false);
    }
    Session->Commit(false);
    Filled = true;
  }
  // The row number of Key, its values in Draft; 0 when none.
  int32_t Find(int32_t Key) {
    Draft->Values->GetValue(ColId)->WriteAsInteger(Key);
    if (!Manager->FindIndexRow(*Draft->Row, *Draft->Values, true, Primary)) return 0;
    Draft->Values->WriteRow(Draft->Row.get());
    return Draft->Row->ReadNumber();
  }
  void ReadDraft(TStoredRow& Row) {
    TKDBRowsetRowValues& values = *Draft->Values;
    Row.Id = values.GetValue(ColId)->ReadAsInteger();
    Row.Name = values.GetValue(ColName)->ReadAsAnsiString();
    Row.Num = values.GetValue(ColNum)->ReadAsInteger();
    Row.Score = values.GetValue(ColScore)->ReadAsDouble();
  }
  // Every row in key order, read into a tally.
  TTally Scan() {
    TTally tally;
    TStoredRow row;
    for (bool on = Manager->ReadFirstIndexRow(*Draft->Row, Primary); on;
         on = Manager->ReadNextIndexRow(*Draft->Row, Primary)) {
      Draft->Values->WriteRow(Draft->Row.get());
      ReadDraft(row);
      tally.Add(row.Id, row.Name.size(), row.Num, row.Score);
    }
    return tally;
  }

  std::unique_ptr<TableSession> Session;
  TKDBTableManager* Manager = nullptr;  // borrowed from the session
  std::unique_ptr<RowClient> Client;
  std::unique_ptr<RowDraft> Draft;
  int32_t Primary = 0;
  bool Filled = false;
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
  const TTally table = Kelvra().Scan();
  bench::ReportResult(State, table.Rows, table.Sum);
}

// The table filled once for the reading and updating cases.
KelvraSide& KelvraFilled() {
  if (!Kelvra().Filled) {
    Kelvra().Create();
    Kelvra().BulkInsert();
  }
  return Kelvra();
}

void KelvraLookups(benchmark::State& State) {
  KelvraSide& side = KelvraFilled();
  TStoredRow row;
  TTally found;
  for (auto _ : State) {
    found = TTally{};
    for (int32_t key : ShuffledKeys()) {
      if (side.Find(key) == 0) continue;
      side.ReadDraft(row);
      found.Add(row.Id, row.Name.size(), row.Num, row.Score);
    }
  }
  bench::ReportResult(State, found.Rows, found.Sum);
}

void KelvraScan(benchmark::State& State) {
  KelvraSide& side = KelvraFilled();
  TTally read;
  for (auto _ : State) read = side.Scan();
  bench::ReportResult(State, read.Rows, read.Sum);
}

// Count single-row updates, each its own commit, synced when Flush.
void KelvraUpdateRows(benchmark::State& State, int32_t Count, bool Flush) {
  KelvraSide& side = KelvraFilled();
  side.Session->Services.FlushWrites = Flush;
  int32_t round = 0;
  for (auto _ : State) {
    ++round;
    for (int32_t index = 0; index < Count; ++index) {
      int32_t key = ShuffledKeys()[static_cast<size_t>(index)];
      std::string name = "renamed" + std::to_string(round) + "-" + std::to_string(key);
      int32_t number = side.Find(key);
      bool done = number != 0 && side.Client->Update(number, [&](TKDBRowsetRowValues& Values) {
        Values.GetValue(ColName)->WriteAsAnsiString(name);
      });
      if (!done) State.SkipWithError("a row was not updated");
    }
  }
  side.Session->Services.FlushWrites = false;
  const TTally table = side.Scan();
  bench::ReportResult(State, table.Rows, table.Sum);
}

void KelvraUpdates(benchmark::State& State) {
  KelvraUpdateRows(State, UpdateCount, false);
}
void KelvraFlushedUpdates(benchmark::State& State) {
  KelvraUpdateRows(State, FlushedUpdateCount, true);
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
  // Every row in key order, read into a tally.
  TTally ReadScan() {
    TTally tally;
    while (sqlite3_step(Scan) == SQLITE_ROW) {
      sqlite3_column_text(Scan, 1);
      tally.Add(sqlite3_column_int(Scan, 0), static_cast<size_t>(sqlite3_column_bytes(Scan, 1)),
                sqlite3_column_int(Scan, 2), sqlite3_column_double(Scan, 3));
    }
    sqlite3_reset(Scan);
    return tally;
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
  const TTally table = SQLite().ReadScan();
  bench::ReportResult(State, table.Rows, table.Sum);
}

void SQLiteLookups(benchmark::State& State) {
  SQLiteSide& side = SQLiteFilled();
  TTally found;
  for (auto _ : State) {
    found = TTally{};
    for (int32_t key : ShuffledKeys()) {
      sqlite3_bind_int(side.Lookup, 1, key);
      if (sqlite3_step(side.Lookup) == SQLITE_ROW) {
        sqlite3_column_text(side.Lookup, 0);
        found.Add(key, static_cast<size_t>(sqlite3_column_bytes(side.Lookup, 0)),
                  sqlite3_column_int(side.Lookup, 1), sqlite3_column_double(side.Lookup, 2));
      }
      sqlite3_reset(side.Lookup);
    }
  }
  bench::ReportResult(State, found.Rows, found.Sum);
}

void SQLiteScan(benchmark::State& State) {
  SQLiteSide& side = SQLiteFilled();
  TTally read;
  for (auto _ : State) read = side.ReadScan();
  bench::ReportResult(State, read.Rows, read.Sum);
}

void SQLiteUpdateRows(benchmark::State& State, int32_t Count, bool Flush) {
  SQLiteSide& side = SQLiteFilled();
  side.Execute(Flush ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  int32_t round = 0;
  for (auto _ : State) {
    ++round;
    for (int32_t index = 0; index < Count; ++index) {
      int32_t key = ShuffledKeys()[static_cast<size_t>(index)];
      std::string name = "renamed" + std::to_string(round) + "-" + std::to_string(key);
      sqlite3_bind_text(side.Update, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(side.Update, 2, key);
      SQLiteSide::Step(side.Update);
    }
  }
  side.Execute("PRAGMA synchronous=OFF");
  const TTally table = side.ReadScan();
  bench::ReportResult(State, table.Rows, table.Sum);
}

void SQLiteUpdates(benchmark::State& State) {
  SQLiteUpdateRows(State, UpdateCount, false);
}
void SQLiteFlushedUpdates(benchmark::State& State) {
  SQLiteUpdateRows(State, FlushedUpdateCount, true);
}

// ---- Cases ------------------------------------------------------------------------------------

const bench::TRatioCase Cases[] = {
    {"BulkInsert", KelvraBulkInsert, SQLiteBulkInsert},
    {"PointLookups", KelvraLookups, SQLiteLookups},
    {"OrderedScan", KelvraScan, SQLiteScan},
    {"SingleRowUpdates", KelvraUpdates, SQLiteUpdates},
    {"FlushedUpdates", KelvraFlushedUpdates, SQLiteFlushedUpdates},
};

}  // namespace

int main(int argc, char** argv) {
  return bench::RunRatioCases(argc, argv, Cases, "1.5");
}
