// Queries against SQLite in one run, on the same seeded data in one temporary folder: table T
// (Id key, Num indexed, Grp, Name, Score not indexed; 100,000 rows) and table U (Id key, Num;
// 10,000 rows whose Num values are found in T). Cases: an indexed-column filter with a new
// parameter each time (100 lookups per iteration), 100 ranges of 100 rows through the same index
// (rows far apart in the table), a non-indexed filter over all of T, the join
// of U with T on T's indexed Num (also with T named first), GROUP BY with COUNT and SUM over
// T, and ORDER BY a non-indexed column over T. Both sides read every row and column of every
// result; a case fails when the row counts or the checksums of the two sides differ. Kelvra's
// side runs prepared statements of a local session; flushing is off on both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/local/kdblocal_statement.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/local/table_fixture.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t RowCount = 100000;
constexpr int32_t JoinRowCount = 10000;
constexpr int32_t Lookups = 100;

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbquerybench");
  return folder;
}

int32_t NumFor(int32_t Key) {
  return Key * 7919 % RowCount;
}
double ScoreFor(int32_t Key) {
  return (Key * 4099 % 1000) * 0.5;
}
std::string NameFor(int32_t Key) {
  return "name" + std::to_string(Key);
}

// What both sides add up over a result: the row count and a checksum of every value read.
struct TTally {
  int64_t Rows = 0;
  double Sum = 0;
  bool operator==(const TTally& Other) const { return Rows == Other.Rows && Sum == Other.Sum; }
};
std::map<std::string, TTally>& Tallies(const char* Side) {
  static std::map<std::string, std::map<std::string, TTally>> tallies;
  return tallies[Side];
}

// The text SQL uses for one workload on both sides (Kelvra quotes nothing here).
struct TWorkload {
  const char* Name;
  const char* Sql;
};
const TWorkload Filter{"IndexedFilter", "SELECT Id, Num, Grp, Name, Score FROM T WHERE Num = ?"};
const TWorkload Range{"RangeScans", "SELECT Id, Num, Grp, Name, Score FROM T WHERE Num >= ? AND Num < ?"};
constexpr int32_t RangeWidth = 100;
const TWorkload Scan{"ScanFilter", "SELECT Id, Num, Grp, Name, Score FROM T WHERE Score > 100"};
const TWorkload Join{"JoinIndexed", "SELECT U.Id, T.Id, T.Name, T.Score FROM U INNER JOIN T ON T.Num = U.Num"};
// The same join with the large table named first: the join order makes U drive again.
const TWorkload JoinReversed{"JoinSmallSecond",
                             "SELECT U.Id, T.Id, T.Name, T.Score FROM T INNER JOIN U ON T.Num = U.Num"};
const TWorkload Group{"GroupCountSum", "SELECT Grp, COUNT(*), SUM(Num) FROM T GROUP BY Grp"};
const TWorkload Order{"OrderByScore", "SELECT Id, Name, Score FROM T ORDER BY Score, Id"};

// ---- Kelvra ------------------------------------------------------------------------------------

void BuildTables(TableBuilder& Build) {
  Build.Table(u"T");
  Build.Column(u"Id", DataTypeInteger);
  Build.Column(u"Num", DataTypeInteger);
  Build.Column(u"Grp", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30, SubTypeVarying);
  Build.Column(u"Score", DataTypeFloat);
  Build.Key(u"PK_T", ConstraintTypePrimaryKey, {u"Id"});
  Build.Index(u"ByNum", IndexTypeIndex, {u"Num"});
  Build.Table(u"U");
  Build.Column(u"Id", DataTypeInteger);
  Build.Column(u"Num", DataTypeInteger);
  Build.Key(u"PK_U", ConstraintTypePrimaryKey, {u"Id"});
}

class KelvraSide {
 public:
  KelvraSide() : FEngine(Scratch().Folder()) {
    RegisterLocalCursors();
    RegisterQueryExecution();
    FSession = FEngine.NewSession();
    FSession->ReadHooks() = LocalEngineSessionHooks();
    OpenSession(*FSession, u"Bench");
    LoginAsAdministrator(*FSession);
    AddDatabase(*FSession, u"Bench", Scratch().Folder() + u"Bench");
    FDatabase = static_cast<TKDBLocalDatabaseManager*>(FSession->OpenDatabase(u"Bench", ltShared));
    CreateTables(*FDatabase, BuildTables);
    Fill(u"T", RowCount, [](TKDBRowValues& Values, int32_t Key) {
      Values.GetValue(1)->WriteAsInteger(Key);
      Values.GetValue(2)->WriteAsInteger(NumFor(Key));
      Values.GetValue(3)->WriteAsInteger(Key % 100);
      Values.GetValue(4)->WriteAsString(FromUtf8(NameFor(Key)));
      Values.GetValue(5)->WriteAsDouble(ScoreFor(Key));
    });
    Fill(u"U", JoinRowCount, [](TKDBRowValues& Values, int32_t Key) {
      Values.GetValue(1)->WriteAsInteger(Key);
      Values.GetValue(2)->WriteAsInteger(NumFor(Key * 10));
    });
  }
  ~KelvraSide() {
    FDatabase->Close(false);
    FSession.reset();
  }

  TKDBLocalStatementManager* Prepare(const char* Sql) {
    return static_cast<TKDBLocalStatementManager*>(FDatabase->PrepareStatement(FromUtf8(Sql)));
  }
  void Free(TKDBLocalStatementManager* Statement) {
    TKDBStatementManager* handed = Statement;
    FDatabase->FreeStatementManager(handed);
  }

 private:
  void Fill(const KString& Table, int32_t Count, void (*Row)(TKDBRowValues&, int32_t)) {
    FDatabase->StartTransaction(TKDBStringsArray{}, -1);
    std::unique_ptr<TKDBCursor> cursor(FDatabase->OpenTable(u"", Table, false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    for (int32_t key = 0; key < Count; ++key) {
      cursor->InitializeRow(*row);
      Row(row->ReadValues(), key);
      cursor->Insert(*row);
    }
    cursor.reset();
    FDatabase->Commit(false, false);
  }

  LocalEngine FEngine;
  std::unique_ptr<TKDBMixedSessionManager> FSession;
  TKDBLocalDatabaseManager* FDatabase = nullptr;  // one use held
};

KelvraSide& Kelvra() {
  static KelvraSide side;
  return side;
}

// Reads every visible column of every row of Cursor into Tally.
void ReadAll(TKDBCursor& Cursor, TTally& Tally) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  for (Cursor.First(); !Cursor.ReadEoF(); Cursor.Next()) {
    Cursor.GetCurrentRow(*row, false);
    ++Tally.Rows;
    for (int32_t index = 0; index < columns.ReadCount(); ++index) {
      TKDBValue* value = row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
      if (value->ReadNull()) continue;
      if (value->IsTextType())
        Tally.Sum += static_cast<double>(value->ReadAsString().size());
      else
        Tally.Sum += value->ReadAsDouble();
    }
  }
}

// Parameters 0 (one run), 1 (a value) or 2 (a range of RangeWidth values), Lookups runs.
void KelvraRun(benchmark::State& State, const TWorkload& Work, int32_t Parameters) {
  KelvraSide& side = Kelvra();
  TKDBLocalStatementManager* statement = side.Prepare(Work.Sql);
  TTally tally;
  for (auto _ : State) {
    tally = TTally{};
    for (int32_t round = 0; round < (Parameters > 0 ? Lookups : 1); ++round) {
      if (Parameters > 0) statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(NumFor(round * 997));
      if (Parameters > 1)
        statement->ReadParamValues()->ReadItems(1)->WriteAsInteger(NumFor(round * 997) + RangeWidth);
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      ReadAll(*cursor, tally);
    }
  }
  side.Free(statement);
  Tallies("Kelvra")[Work.Name] = tally;
}

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteSide : public bench::SQLiteFile {
 public:
  SQLiteSide() : SQLiteFile(Scratch() / "q.sqlite") {
    Execute(
        "CREATE TABLE T (Id INTEGER PRIMARY KEY, Num INTEGER, Grp INTEGER, Name VARCHAR(30), Score FLOAT);"
        "CREATE INDEX T_Num ON T(Num);"
        "CREATE TABLE U (Id INTEGER PRIMARY KEY, Num INTEGER)");
    Execute("BEGIN");
    sqlite3_stmt* insert = Prepare("INSERT INTO T VALUES (?, ?, ?, ?, ?)");
    for (int32_t key = 0; key < RowCount; ++key) {
      std::string name = NameFor(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, NumFor(key));
      sqlite3_bind_int(insert, 3, key % 100);
      sqlite3_bind_text(insert, 4, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 5, ScoreFor(key));
      Step(insert);
    }
    sqlite3_finalize(insert);
    insert = Prepare("INSERT INTO U VALUES (?, ?)");
    for (int32_t key = 0; key < JoinRowCount; ++key) {
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, NumFor(key * 10));
      Step(insert);
    }
    sqlite3_finalize(insert);
    Execute("COMMIT");
  }
  static void Step(sqlite3_stmt* Statement) {
    while (sqlite3_step(Statement) == SQLITE_ROW) {
    }
    sqlite3_reset(Statement);
  }

};

SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

void SQLiteRun(benchmark::State& State, const TWorkload& Work, int32_t Parameters) {
  sqlite3_stmt* statement = SQLite().Prepare(Work.Sql);
  TTally tally;
  for (auto _ : State) {
    tally = TTally{};
    for (int32_t round = 0; round < (Parameters > 0 ? Lookups : 1); ++round) {
      if (Parameters > 0) sqlite3_bind_int(statement, 1, NumFor(round * 997));
      if (Parameters > 1) sqlite3_bind_int(statement, 2, NumFor(round * 997) + RangeWidth);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        ++tally.Rows;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
          switch (sqlite3_column_type(statement, column)) {
            case SQLITE_NULL:
              break;
            case SQLITE_TEXT:
              tally.Sum += sqlite3_column_bytes(statement, column);
              break;
            default:
              tally.Sum += sqlite3_column_double(statement, column);
          }
        }
      }
      sqlite3_reset(statement);
    }
  }
  sqlite3_finalize(statement);
  Tallies("SQLite")[Work.Name] = tally;
  // SQLite runs second: both tallies of the case are known now.
  auto kelvra = Tallies("Kelvra").find(Work.Name);
  if (kelvra != Tallies("Kelvra").end() && !(kelvra->second == tally)) {
    std::fprintf(stderr, "%s: Kelvra read %lld rows (checksum %.1f), SQLite %lld (checksum %.1f)\n", Work.Name,
                 static_cast<long long>(kelvra->second.Rows), kelvra->second.Sum, static_cast<long long>(tally.Rows),
                 tally.Sum);
    State.SkipWithError("the two sides returned different results");
  }
}

template <const TWorkload& Work, int32_t Parameters>
void KelvraCase(benchmark::State& State) {
  KelvraRun(State, Work, Parameters);
}
template <const TWorkload& Work, int32_t Parameters>
void SQLiteCase(benchmark::State& State) {
  SQLiteRun(State, Work, Parameters);
}

const bench::TRatioCase Cases[] = {
    {Filter.Name, KelvraCase<Filter, 1>, SQLiteCase<Filter, 1>},
    {Range.Name, KelvraCase<Range, 2>, SQLiteCase<Range, 2>},
    {Scan.Name, KelvraCase<Scan, 0>, SQLiteCase<Scan, 0>},
    {Join.Name, KelvraCase<Join, 0>, SQLiteCase<Join, 0>},
    {JoinReversed.Name, KelvraCase<JoinReversed, 0>, SQLiteCase<JoinReversed, 0>},
    {Group.Name, KelvraCase<Group, 0>, SQLiteCase<Group, 0>},
    {Order.Name, KelvraCase<Order, 0>, SQLiteCase<Order, 0>},
};

}  // namespace

int main(int argc, char** argv) {
  // Both databases are built before anything is timed.
  Kelvra();
  SQLite();
  return bench::RunRatioCases(argc, argv, Cases, "2");
}
