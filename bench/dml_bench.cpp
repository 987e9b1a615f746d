// Data changes against SQLite in one run, on the same seeded rows in one temporary folder: table
// A (Id key, Num indexed, Grp, Name, Score; 10,000 rows), its copy B, and Seed, which keeps A's
// rows for refills. Cases: 10,000 single-row INSERTs with parameters into an empty A, INSERT ...
// SELECT of A into an empty B, UPDATE of a tenth of A through the indexed Num, UPDATE of all of
// A without WHERE, DELETE of a tenth of A through the indexed Num, and a single-row UPDATE by key
// run for each of A's 10,000 rows. Both sides run prepared statements without a transaction
// (each statement its own commit) and with flushing off (Kelvra's FlushWrites, SQLite's
// synchronous=OFF), but for the two flushed cases: 100 single-row INSERTs into the full A and
// 100 single-row UPDATEs by key, with Kelvra's FlushWrites on and SQLite's synchronous=FULL in
// its default rollback-journal mode (each commit waits for the disk, so these run fewer rows).
// The cases of single-row statements run one iteration: it already averages a hundred
// statements or more. Emptying and refilling the tables between iterations is not timed. Each
// side reports the rows its statements said they changed over all iterations and a checksum of
// A's count and sums afterwards.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench/bench_kelvra.h"
#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "tests/engine/local/table_fixture.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t RowCount = 10000;
// Statements of a flushed case: each commit waits for the disk, milliseconds.
constexpr int32_t FlushedCount = 100;

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbdmlbench");
  return folder;
}

// Num runs over 0 .. RowCount - 1 once each (7919 is prime to RowCount), so "Num < 1000" is a
// tenth of the rows, scattered over the key order.
int32_t NumFor(int32_t Key) {
  return Key * 7919 % RowCount;
}
double ScoreFor(int32_t Key) {
  return (Key * 4099 % 1000) * 0.5;
}
std::string NameFor(int32_t Key) {
  return "name" + std::to_string(Key);
}

const char* const InsertSql = "INSERT INTO A (Id, Num, Grp, Name, Score) VALUES (?, ?, ?, ?, ?)";
const char* const UpdateRowSql = "UPDATE A SET Score = Score + 1 WHERE Id = ?";
const char* const InsertSelectSql = "INSERT INTO B SELECT * FROM A";
const char* const UpdateTenthSql = "UPDATE A SET Score = Score + 1 WHERE Num < 1000";
const char* const UpdateAllSql = "UPDATE A SET Grp = Grp + 1";
const char* const DeleteTenthSql = "DELETE FROM A WHERE Num < 1000";
const char* const SumsSql = "SELECT COUNT(*), SUM(Grp), SUM(Score) FROM A";
// Seed keeps A's first rows: a refill copies them back in one statement (10,000 single-row
// statements take seconds, and in one transaction Kelvra takes minutes).
const char* const SeedSql = "INSERT INTO Seed SELECT * FROM A";
const char* const RefillSql = "INSERT INTO A SELECT * FROM Seed";

// The key of the Index-th row a single-row UPDATE changes: every row once, scattered.
int32_t UpdatedKey(int32_t Index) {
  return NumFor(Index);
}

// ---- Kelvra ------------------------------------------------------------------------------------

void BuildTables(TableBuilder& Build) {
  for (const char16_t* name : {u"A", u"B", u"Seed"}) bench::AddNumberedTable(Build, name);
}

class KelvraSide : public bench::KelvraDatabase {
 public:
  KelvraSide() : KelvraDatabase(Scratch().Folder()) {
    CreateTables(Database(), BuildTables);
    InsertRows(0, RowCount);
    Run(SeedSql);
  }

  // Count executions of one prepared INSERT, keys from First; the rows they reported.
  int64_t InsertRows(int32_t First, int32_t Count) {
    TKDBLocalStatementManager* insert = Prepare(InsertSql);
    TKDBParamValues& params = *insert->ReadParamValues();
    int64_t changed = 0;
    for (int32_t key = First; key < First + Count; ++key) {
      params.ReadItems(0)->WriteAsInteger(key);
      params.ReadItems(1)->WriteAsInteger(NumFor(key));
      params.ReadItems(2)->WriteAsInteger(key % 100);
      params.ReadItems(3)->WriteAsString(FromUtf8(NameFor(key)));
      params.ReadItems(4)->WriteAsDouble(ScoreFor(key));
      changed += Run(insert);
    }
    Free(insert);
    return changed;
  }
  // Count executions of one prepared single-row UPDATE; the rows they reported.
  int64_t UpdateRows(int32_t Count) {
    TKDBLocalStatementManager* update = Prepare(UpdateRowSql);
    int64_t changed = 0;
    for (int32_t index = 0; index < Count; ++index) {
      update->ReadParamValues()->ReadItems(0)->WriteAsInteger(UpdatedKey(index));
      changed += Run(update);
    }
    Free(update);
    return changed;
  }
  void Flushing(bool On) { Session().WriteFlushWrites(On); }
};

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteSide : public bench::SQLiteFile {
 public:
  SQLiteSide() : SQLiteFile(Scratch() / "d.sqlite") {
    for (const char* name : {"A", "B", "Seed"})
      Execute((std::string("CREATE TABLE ") + name +
               " (Id INTEGER PRIMARY KEY, Num INTEGER, Grp INTEGER, Name VARCHAR(30), Score FLOAT);"
               "CREATE INDEX ByNum" +
               name + " ON " + name + "(Num)")
                  .c_str());
    InsertRows(0, RowCount);
    Run(SeedSql);
  }

  int64_t InsertRows(int32_t First, int32_t Count) {
    sqlite3_stmt* insert = Prepare(InsertSql);
    int64_t changed = 0;
    for (int32_t key = First; key < First + Count; ++key) {
      std::string name = NameFor(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, NumFor(key));
      sqlite3_bind_int(insert, 3, key % 100);
      sqlite3_bind_text(insert, 4, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 5, ScoreFor(key));
      changed += Run(insert);
    }
    sqlite3_finalize(insert);
    return changed;
  }
  int64_t UpdateRows(int32_t Count) {
    sqlite3_stmt* update = Prepare(UpdateRowSql);
    int64_t changed = 0;
    for (int32_t index = 0; index < Count; ++index) {
      sqlite3_bind_int(update, 1, UpdatedKey(index));
      changed += Run(update);
    }
    sqlite3_finalize(update);
    return changed;
  }
  // Each commit synced through the rollback journal, or nothing synced.
  void Flushing(bool On) { Execute(On ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF"); }
};

KelvraSide& Kelvra() {
  static KelvraSide side;
  return side;
}
SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

// ---- Cases ---------------------------------------------------------------------------------------

// A full A (no rows beyond its RowCount keys) and, for the cases that read it, an empty B: made
// untimed before every iteration, so a case also runs alone.
template <typename TSide>
void Refill(TSide& Side, bool EmptyB) {
  Side.Run("DELETE FROM A WHERE Id >= " + std::to_string(RowCount));
  if (Side.FirstRowSum("SELECT COUNT(*) FROM A") != RowCount) {
    Side.Run("DELETE FROM A");
    Side.Run(RefillSql);
  }
  if (EmptyB) Side.Run("DELETE FROM B");
}

enum TCase {
  csInsert,
  csInsertSelect,
  csUpdateTenth,
  csUpdateAll,
  csDeleteTenth,
  csUpdateRow,
  csInsertFlushed,
  csUpdateFlushed
};
// The one statement of a set-wide case; nullptr for the cases that run single-row statements.
const char* const CaseSql[] = {nullptr,        InsertSelectSql, UpdateTenthSql, UpdateAllSql,
                               DeleteTenthSql, nullptr,         nullptr,        nullptr};
const char* const CaseNames[] = {"InsertParams",  "InsertSelect", "UpdateIndexed", "UpdateAll",
                                 "DeleteIndexed", "UpdateByKey",  "InsertFlushed", "UpdateFlushed"};

template <typename TSide>
void RunCase(benchmark::State& State, TSide& Side, TCase Case) {
  const bool flushed = Case == csInsertFlushed || Case == csUpdateFlushed;
  int64_t changed = 0;
  for (auto _ : State) {
    State.PauseTiming();
    if (Case == csInsert)
      Side.Run("DELETE FROM A");
    else
      Refill(Side, Case == csInsertSelect);
    Side.Flushing(flushed);
    State.ResumeTiming();
    if (CaseSql[Case] != nullptr) {
      changed += Side.Run(CaseSql[Case]);
    } else if (Case == csInsert || Case == csInsertFlushed) {
      changed += Case == csInsert ? Side.InsertRows(0, RowCount) : Side.InsertRows(RowCount, FlushedCount);
    } else {
      changed += Side.UpdateRows(Case == csUpdateRow ? RowCount : FlushedCount);
    }
    State.PauseTiming();
    Side.Flushing(false);
    State.ResumeTiming();
  }
  bench::ReportResult(State, changed, Side.FirstRowSum(SumsSql));
}

template <TCase Case>
void KelvraCase(benchmark::State& State) {
  RunCase(State, Kelvra(), Case);
}
template <TCase Case>
void SQLiteCase(benchmark::State& State) {
  RunCase(State, SQLite(), Case);
}
template <TCase Case>
constexpr bench::TRatioCase Ratio() {
  const bool singleRows =
      Case == csInsert || Case == csUpdateRow || Case == csInsertFlushed || Case == csUpdateFlushed;
  return {CaseNames[Case], KelvraCase<Case>, SQLiteCase<Case>, false, singleRows ? 1 : 3};
}

const bench::TRatioCase Cases[] = {
    Ratio<csInsert>(),      Ratio<csInsertSelect>(), Ratio<csUpdateTenth>(),   Ratio<csUpdateAll>(),
    Ratio<csDeleteTenth>(), Ratio<csUpdateRow>(),    Ratio<csInsertFlushed>(), Ratio<csUpdateFlushed>(),
};

}  // namespace

int main(int argc, char** argv) {
  // Each side's database is made before anything of it is timed.
  return bench::RunRatioCases(argc, argv, Cases, "2 (1.5 for single-row statements, 1.2 flushed)",
                              {[] { Kelvra(); }, [] { SQLite(); }});
}
