// The table dataset against SQLite in one run, in one temporary folder: table T with an INTEGER
// key, an indexed INTEGER Num, a non-indexed VARCHAR(30) Name and a FLOAT, 100,000 rows (built
// before timing). Cases: walking every row in Num order through a TKDBTable with IndexName set
// (First, Next, reading each field) against a prepared SELECT ... ORDER BY num stepped over the
// rows; Locate by Name for values near the start, the middle and the end and one absent,
// against a prepared SELECT ... WHERE name = ? LIMIT 1; 10,000 Edit, field write, Post on
// successive rows against a prepared UPDATE ... WHERE rowid = ?; 10,000 Edit and Cancel (every
// other one after a field write) on successive rows against a prepared SELECT of the row by its
// rowid, which is what the record shows after the cancel. Flushing is off on both sides
// (the session's ForceBufferFlush off, synchronous=OFF). Each case prints its Kelvra/SQLite
// time ratio. Kelvra's side runs the components on the default engine: a session, a database
// component and tables made by the test table fixture. Each side reports a row count and a
// checksum: of the rows walked, of the rows found, of the edited rows read back, and of the
// records shown after each cancel.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_components.h"
#include "bench/bench_kelvra.h"
#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "engine/components/kdbcomp_table.h"
#include "tests/engine/local/table_fixture.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t RowCount = 100000;
constexpr int32_t EditCount = 10000;

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbdatasetbench");
  return folder;
}

int32_t NumFor(int32_t Key) {
  return Key * 7919 % RowCount;
}
std::string NameFor(int32_t Key) {
  return "name" + std::to_string(Key);
}

// The Name values Locate looks for: near the start, the middle and the end, and one absent.
const std::vector<std::string>& LocateNames() {
  static const std::vector<std::string> names{NameFor(10), NameFor(RowCount / 2), NameFor(RowCount - 10),
                                              "absent"};
  return names;
}

// What a side adds up over rows it read: their count and a checksum of the values.
struct TTally {
  int64_t Rows = 0;
  double Sum = 0;
  void Add(double Values) {
    ++Rows;
    Sum += Values;
  }
};

// ---- Kelvra ------------------------------------------------------------------------------------

void BuildT(TableBuilder& Build) {
  Build.Table(u"T");
  Build.Column(u"Id", DataTypeInteger);
  Build.Column(u"Num", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30, SubTypeVarying);
  Build.Column(u"Score", DataTypeFloat);
  Build.Key(u"PK_T", ConstraintTypePrimaryKey, {u"Id"});
  Build.Index(u"ByNum", IndexTypeIndex, {u"Num"});
}

class KelvraSide : public bench::KelvraComponents {
 public:
  KelvraSide() : KelvraComponents(Scratch().Folder()) {
    CreateTables(Handle(), BuildT);
    bench::FillTable(Handle(), u"T", RowCount, [](TKDBRowValues& Values, int32_t Key) {
      Values.GetValue(1)->WriteAsInteger(Key);
      Values.GetValue(2)->WriteAsInteger(NumFor(Key));
      Values.GetValue(3)->WriteAsString(FromUtf8(NameFor(Key)));
      Values.GetValue(4)->WriteAsDouble(Key * 0.25);
    });
  }

  // A closed table dataset on T.
  std::unique_ptr<TKDBTable> NewTable() {
    auto table = std::make_unique<TKDBTable>();
    table->WriteSessionName(u"Bench");
    table->WriteDatabaseName(u"BenchDB");
    table->WriteTableName(u"T");
    return table;
  }
};

KelvraSide& Kelvra() {
  static KelvraSide side;
  return side;
}

void KelvraIndexWalk(benchmark::State& State) {
  std::unique_ptr<TKDBTable> table = Kelvra().NewTable();
  table->WriteIndexName(u"ByNum");
  table->Open();
  TField* id = table->FieldByName(u"Id");
  TField* num = table->FieldByName(u"Num");
  TField* name = table->FieldByName(u"Name");
  TField* score = table->FieldByName(u"Score");
  TTally walked;
  for (auto _ : State) {
    walked = TTally{};
    for (table->First(); !table->ReadEof(); table->Next())
      walked.Add(id->ReadAsInteger() + num->ReadAsInteger() +
                 static_cast<double>(name->ReadAsString().size()) + score->ReadAsFloat());
  }
  bench::ReportResult(State, walked.Rows, walked.Sum);
}

void KelvraLocate(benchmark::State& State) {
  std::unique_ptr<TKDBTable> table = Kelvra().NewTable();
  table->Open();
  TField* id = table->FieldByName(u"Id");
  TTally found;
  for (auto _ : State) {
    found = TTally{};
    for (const std::string& name : LocateNames())
      if (table->Locate(u"Name", Variant(FromUtf8(name)))) found.Add(id->ReadAsInteger());
  }
  bench::ReportResult(State, found.Rows, found.Sum);
}

void KelvraEdits(benchmark::State& State) {
  std::unique_ptr<TKDBTable> table = Kelvra().NewTable();
  table->Open();
  TField* name = table->FieldByName(u"Name");
  int32_t round = 0;
  for (auto _ : State) {
    ++round;
    table->First();
    for (int32_t index = 0; index < EditCount; ++index) {
      table->Edit();
      name->WriteAsString(FromUtf8("edit" + std::to_string(round) + "-" + std::to_string(index)));
      table->Post();
      table->Next();
    }
  }
  TField* id = table->FieldByName(u"Id");
  TTally edited;
  table->First();
  for (int32_t index = 0; index < EditCount && !table->ReadEof(); ++index, table->Next())
    edited.Add(id->ReadAsInteger() + static_cast<double>(name->ReadAsString().size()));
  bench::ReportResult(State, edited.Rows, edited.Sum);
}

void KelvraCancels(benchmark::State& State) {
  std::unique_ptr<TKDBTable> table = Kelvra().NewTable();
  table->Open();
  TField* name = table->FieldByName(u"Name");
  TField* id = table->FieldByName(u"Id");
  TTally seen;
  for (auto _ : State) {
    seen = TTally{};
    table->First();
    for (int32_t index = 0; index < EditCount; ++index) {
      table->Edit();
      if (index % 2 == 1) name->WriteAsString(u"never kept");
      table->Cancel();
      seen.Add(id->ReadAsInteger() + static_cast<double>(name->ReadAsString().size()));
      table->Next();
    }
  }
  bench::ReportResult(State, seen.Rows, seen.Sum);
}

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteSide : public bench::SQLiteFile {
 public:
  SQLiteSide() : SQLiteFile(Scratch() / "t.sqlite") {
    Execute(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, num INTEGER, name VARCHAR(30), score FLOAT);"
        "CREATE INDEX t_num ON t(num)");
    sqlite3_stmt* insert = Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    Execute("BEGIN");
    for (int32_t key = 0; key < RowCount; ++key) {
      std::string name = NameFor(key);
      // Row ids from 1, so that rowid n is the n-th row as the table dataset walks them.
      sqlite3_bind_int(insert, 1, key + 1);
      sqlite3_bind_int(insert, 2, NumFor(key));
      sqlite3_bind_text(insert, 3, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, key * 0.25);
      Step(insert);
    }
    Execute("COMMIT");
    sqlite3_finalize(insert);
    Walk = Prepare("SELECT id, num, name, score FROM t ORDER BY num");
    Find = Prepare("SELECT id FROM t WHERE name = ? LIMIT 1");
    Edited = Prepare("SELECT id, name FROM t WHERE rowid <= ? ORDER BY rowid");
    Update = Prepare("UPDATE t SET name = ? WHERE rowid = ?");
    Row = Prepare("SELECT id, name FROM t WHERE rowid = ?");
  }
  ~SQLiteSide() {
    for (sqlite3_stmt* statement : {Walk, Find, Update, Edited, Row}) sqlite3_finalize(statement);
  }
  static void Step(sqlite3_stmt* Statement) {
    while (sqlite3_step(Statement) == SQLITE_ROW) {
    }
    sqlite3_reset(Statement);
  }

  sqlite3_stmt* Walk = nullptr;
  sqlite3_stmt* Find = nullptr;
  sqlite3_stmt* Update = nullptr;
  sqlite3_stmt* Edited = nullptr;
  sqlite3_stmt* Row = nullptr;
};

// The key of a row whose SQLite row id is RowId.
int32_t KeyOf(int32_t RowId) {
  return RowId - 1;
}

SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

void SQLiteIndexWalk(benchmark::State& State) {
  SQLiteSide& side = SQLite();
  TTally walked;
  for (auto _ : State) {
    walked = TTally{};
    while (sqlite3_step(side.Walk) == SQLITE_ROW) {
      sqlite3_column_text(side.Walk, 2);
      walked.Add(KeyOf(sqlite3_column_int(side.Walk, 0)) + sqlite3_column_int(side.Walk, 1) +
                 sqlite3_column_bytes(side.Walk, 2) + sqlite3_column_double(side.Walk, 3));
    }
    sqlite3_reset(side.Walk);
  }
  bench::ReportResult(State, walked.Rows, walked.Sum);
}

void SQLiteLocate(benchmark::State& State) {
  SQLiteSide& side = SQLite();
  TTally found;
  for (auto _ : State) {
    found = TTally{};
    for (const std::string& name : LocateNames()) {
      sqlite3_bind_text(side.Find, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(side.Find) == SQLITE_ROW) found.Add(KeyOf(sqlite3_column_int(side.Find, 0)));
      sqlite3_reset(side.Find);
    }
  }
  bench::ReportResult(State, found.Rows, found.Sum);
}

void SQLiteEdits(benchmark::State& State) {
  SQLiteSide& side = SQLite();
  int32_t round = 0;
  for (auto _ : State) {
    ++round;
    for (int32_t index = 0; index < EditCount; ++index) {
      std::string name = "edit" + std::to_string(round) + "-" + std::to_string(index);
      sqlite3_bind_text(side.Update, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(side.Update, 2, index + 1);
      SQLiteSide::Step(side.Update);
    }
  }
  TTally edited;
  sqlite3_bind_int(side.Edited, 1, EditCount);
  while (sqlite3_step(side.Edited) == SQLITE_ROW) {
    sqlite3_column_text(side.Edited, 1);
    edited.Add(KeyOf(sqlite3_column_int(side.Edited, 0)) + sqlite3_column_bytes(side.Edited, 1));
  }
  sqlite3_reset(side.Edited);
  bench::ReportResult(State, edited.Rows, edited.Sum);
}

void SQLiteCancels(benchmark::State& State) {
  SQLiteSide& side = SQLite();
  TTally seen;
  for (auto _ : State) {
    seen = TTally{};
    for (int32_t index = 0; index < EditCount; ++index) {
      sqlite3_bind_int(side.Row, 1, index + 1);
      if (sqlite3_step(side.Row) == SQLITE_ROW) {
        sqlite3_column_text(side.Row, 1);
        seen.Add(KeyOf(sqlite3_column_int(side.Row, 0)) + sqlite3_column_bytes(side.Row, 1));
      }
      sqlite3_reset(side.Row);
    }
  }
  bench::ReportResult(State, seen.Rows, seen.Sum);
}

// ---- Cases ------------------------------------------------------------------------------------

const bench::TRatioCase Cases[] = {
    {"IndexWalk", KelvraIndexWalk, SQLiteIndexWalk},
    {"LocateByValue", KelvraLocate, SQLiteLocate},
    {"EditPostRows", KelvraEdits, SQLiteEdits},
    {"EditCancelRows", KelvraCancels, SQLiteCancels},
};

}  // namespace

int main(int argc, char** argv) {
  // Each side's table is built before anything of it is timed.
  return bench::RunRatioCases(argc, argv, Cases, "2 (1.5 for Edit/Post)",
                              {[] { Kelvra(); }, [] { SQLite(); }});
}
