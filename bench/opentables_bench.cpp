// Ten tables open at once in a process that did nothing else first, beside SQLite: what a process
// holds for its open tables at the default cache sizes. Tables T0 to T9 of the SQL benchmarks'
// shape (bench_kelvra.h), 32,000 rows each (more rows, and more index pages, than a table's
// cache holds at the default sizes), are built by a process of their own before a side starts;
// the side then opens all ten and walks each through its index on Num (the rows met in no order
// of the file), keeping every table open, against ten prepared SELECT ... ORDER BY Num on SQLite
// with its default cache. The figure that matters is Kelvra's peak memory: a process with ten
// open tables stays under 64 MB. Each side reports the rows it read and a checksum of every
// value. Flushing is off on both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_kelvra.h"
#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t TableCount = 10;
constexpr int32_t RowCount = 32000;

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbopentablesbench");
  return folder;
}

std::string TableName(int32_t Index) {
  return "T" + std::to_string(Index);
}
// Num runs over 0 .. RowCount - 1 once each (7919 is a prime that does not divide RowCount),
// scattered over the key order.
int32_t NumFor(int32_t Key) {
  return static_cast<int32_t>(int64_t{Key} * 7919 % RowCount);
}
std::string NameFor(int32_t Key) {
  return "name" + std::to_string(Key);
}
double ScoreFor(int32_t Key) {
  return Key * 0.25;
}

// Runs Build in a child process and waits for it: the memory it takes is not this process's.
void InChild(const std::function<void()>& Build) {
  Scratch();  // one folder for both processes: made before the fork
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    try {
      Build();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "building the tables failed: %s\n", error.what());
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the tables were not built");
}

// What a side adds up over the rows it read.
struct TTally {
  int64_t Rows = 0;
  double Sum = 0;
  void Add(int32_t Id, int32_t Num, int32_t Grp, size_t NameLength, double Score) {
    ++Rows;
    Sum += Id + Num + Grp + static_cast<double>(NameLength) + Score;
  }
};

// ---- Kelvra ------------------------------------------------------------------------------------

void BuildTables() {
  bench::KelvraDatabase made(Scratch().Folder());
  CreateTables(made.Database(), [](TableBuilder& Build) {
    for (int32_t index = 0; index < TableCount; ++index) bench::AddNumberedTable(Build, FromUtf8(TableName(index)));
  });
  for (int32_t index = 0; index < TableCount; ++index)
    made.Fill(FromUtf8(TableName(index)), RowCount, [](TKDBRowValues& Values, int32_t Key) {
      Values.GetValue(1)->WriteAsInteger(Key);
      Values.GetValue(2)->WriteAsInteger(NumFor(Key));
      Values.GetValue(3)->WriteAsInteger(Key % 100);
      Values.GetValue(4)->WriteAsString(FromUtf8(NameFor(Key)));
      Values.GetValue(5)->WriteAsDouble(ScoreFor(Key));
    });
}

bench::KelvraDatabase& Kelvra() {
  static bench::KelvraDatabase side(Scratch().Folder(), false);
  return side;
}

void KelvraOpenTables(benchmark::State& State) {
  std::vector<std::unique_ptr<TKDBCursor>> tables;
  for (int32_t index = 0; index < TableCount; ++index) {
    const KString name = FromUtf8(TableName(index));
    tables.emplace_back(Kelvra().Database().OpenTable(u"", name, true, false));
    tables.back()->WriteActiveIndexName(u"ByNum" + name);
  }
  TTally walked;
  for (auto _ : State) {
    walked = TTally{};
    for (std::unique_ptr<TKDBCursor>& table : tables) {
      std::unique_ptr<TKDBCursorRow> row = table->CreateRow(true);
      for (table->First(); !table->ReadEoF(); table->Next()) {
        table->GetCurrentRow(*row, false);
        TKDBRowValues& values = row->ReadValues();
        walked.Add(values.GetValue(1)->ReadAsInteger(), values.GetValue(2)->ReadAsInteger(),
                   values.GetValue(3)->ReadAsInteger(), values.GetValue(4)->ReadAsString().size(),
                   values.GetValue(5)->ReadAsDouble());
      }
    }
  }
  bench::ReportResult(State, walked.Rows, walked.Sum);
}

// ---- SQLite ------------------------------------------------------------------------------------

std::string SQLitePath() {
  return Scratch() / "t.sqlite";
}

void BuildSQLiteTables() {
  bench::SQLiteFile made(SQLitePath());
  made.Execute("BEGIN");
  for (int32_t index = 0; index < TableCount; ++index) {
    const std::string name = TableName(index);
    made.Execute(("CREATE TABLE " + name + " (Id INTEGER PRIMARY KEY, Num INTEGER, Grp INTEGER, Name VARCHAR(30), "
                  "Score FLOAT); CREATE INDEX ByNum" + name + " ON " + name + "(Num)")
                     .c_str());
    sqlite3_stmt* insert = made.Prepare(("INSERT INTO " + name + " VALUES (?, ?, ?, ?, ?)").c_str());
    for (int32_t key = 0; key < RowCount; ++key) {
      const std::string text = NameFor(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, NumFor(key));
      sqlite3_bind_int(insert, 3, key % 100);
      sqlite3_bind_text(insert, 4, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 5, ScoreFor(key));
      made.Run(insert);
    }
    sqlite3_finalize(insert);
  }
  made.Execute("COMMIT");
}

// The built file opened again, with a walk of each table prepared.
class SQLiteSide {
 public:
  SQLiteSide() {
    sqlite3_open(SQLitePath().c_str(), &FDatabase);
    sqlite3_exec(FDatabase, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    for (int32_t index = 0; index < TableCount; ++index) {
      sqlite3_stmt* walk = nullptr;
      const std::string name = TableName(index);
      sqlite3_prepare_v2(FDatabase, ("SELECT Id, Num, Grp, Name, Score FROM " + name + " ORDER BY Num").c_str(), -1,
                         &walk, nullptr);
      Walks.push_back(walk);
    }
  }
  ~SQLiteSide() {
    for (sqlite3_stmt* walk : Walks) sqlite3_finalize(walk);
    sqlite3_close(FDatabase);
  }
  SQLiteSide(const SQLiteSide&) = delete;
  SQLiteSide& operator=(const SQLiteSide&) = delete;

  std::vector<sqlite3_stmt*> Walks;  // owned

 private:
  sqlite3* FDatabase = nullptr;  // owned
};

SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

void SQLiteOpenTables(benchmark::State& State) {
  TTally walked;
  for (auto _ : State) {
    walked = TTally{};
    for (sqlite3_stmt* walk : SQLite().Walks) {
      while (sqlite3_step(walk) == SQLITE_ROW) {
        sqlite3_column_text(walk, 3);
        walked.Add(sqlite3_column_int(walk, 0), sqlite3_column_int(walk, 1), sqlite3_column_int(walk, 2),
                   static_cast<size_t>(sqlite3_column_bytes(walk, 3)), sqlite3_column_double(walk, 4));
      }
      sqlite3_reset(walk);
    }
  }
  bench::ReportResult(State, walked.Rows, walked.Sum);
}

// ---- Cases ------------------------------------------------------------------------------------

const bench::TRatioCase Cases[] = {
    {"TenOpenTables", KelvraOpenTables, SQLiteOpenTables},
};

}  // namespace

int main(int argc, char** argv) {
  // Each side's tables are built by a child of its own, then opened by the side.
  return bench::RunRatioCases(argc, argv, Cases, "2; Kelvra's peak under 64 MB",
                              {[] {
                                 InChild(BuildTables);
                                 Kelvra();
                               },
                               [] {
                                 InChild(BuildSQLiteTables);
                                 SQLite();
                               }});
}
