// Data changes against SQLite in one run, on the same seeded rows in one temporary folder: table
// A (Id key, Num indexed, Grp, Name, Score; 10,000 rows) and its copy B. Cases: 10,000
// single-row INSERTs with parameters into an empty A, INSERT ... SELECT of A into an empty B,
// UPDATE of a tenth of A through the indexed Num, UPDATE of all of A without WHERE, and DELETE
// of a tenth of A through the indexed Num. Emptying and refilling the tables between iterations
// is not timed. Both sides run prepared statements without a transaction and with flushing off
// (Kelvra's FlushWrites, SQLite's synchronous=OFF); a case fails when the two sides report other
// row counts or leave other sums in A.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/local/kdblocal_statement.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/local/table_fixture.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t RowCount = 10000;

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
const char* const InsertSelectSql = "INSERT INTO B SELECT * FROM A";
const char* const UpdateTenthSql = "UPDATE A SET Score = Score + 1 WHERE Num < 1000";
const char* const UpdateAllSql = "UPDATE A SET Grp = Grp + 1";
const char* const DeleteTenthSql = "DELETE FROM A WHERE Num < 1000";
const char* const SumsSql = "SELECT COUNT(*), SUM(Grp), SUM(Score) FROM A";

// What a case leaves for the comparison: rows reported changed over all iterations and A's sums.
struct TTally {
  int64_t Changed = 0;
  double Sums = 0;
  bool operator==(const TTally& Other) const { return Changed == Other.Changed && Sums == Other.Sums; }
};
std::map<std::string, TTally>& Tallies(const char* Side) {
  static std::map<std::string, std::map<std::string, TTally>> tallies;
  return tallies[Side];
}

// ---- Kelvra ------------------------------------------------------------------------------------

void BuildTables(TableBuilder& Build) {
  for (const char16_t* name : {u"A", u"B"}) {
    Build.Table(name);
    Build.Column(u"Id", DataTypeInteger);
    Build.Column(u"Num", DataTypeInteger);
    Build.Column(u"Grp", DataTypeInteger);
    Build.Column(u"Name", DataTypeCharacter, 30, SubTypeVarying);
    Build.Column(u"Score", DataTypeFloat);
    Build.Key(KString(u"PK_") + name, ConstraintTypePrimaryKey, {u"Id"});
    Build.Index(KString(u"ByNum") + name, IndexTypeIndex, {u"Num"});
  }
}

class KelvraSide {
 public:
  KelvraSide() : FEngine(Scratch().Folder()) {
    FSession = FEngine.NewSession(&FExecution);
    FSession->ReadHooks() = LocalEngineSessionHooks();
    OpenSession(*FSession, u"Bench");
    LoginAsAdministrator(*FSession);
    FSession->WriteFlushWrites(false);
    AddDatabase(*FSession, u"Bench", Scratch().Folder() + u"Bench");
    FDatabase = static_cast<TKDBLocalDatabaseManager*>(FSession->OpenDatabase(u"Bench", ltShared));
    CreateTables(*FDatabase, BuildTables);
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
  // Runs a prepared statement once; the rows it changed.
  static int64_t Run(TKDBLocalStatementManager* Statement) {
    std::unique_ptr<TKDBCursor>(Statement->Execute()).reset();
    return Statement->ReadAffectedRowCount();
  }
  int64_t Run(const char* Sql) {
    TKDBLocalStatementManager* statement = Prepare(Sql);
    const int64_t changed = Run(statement);
    Free(statement);
    return changed;
  }
  // The first row of a query folded into one number.
  double Sums(const char* Sql) {
    TKDBLocalStatementManager* statement = Prepare(Sql);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    cursor->First();
    cursor->GetCurrentRow(*row, false);
    double sum = 0;
    TKDBCursorColumns& columns = cursor->ReadCursorColumns();
    for (int32_t index = 0; index < columns.ReadCount(); ++index) {
      TKDBValue* value =
          row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
      if (!value->ReadNull()) sum += value->ReadAsDouble() * (index + 1);
    }
    cursor.reset();
    Free(statement);
    return sum;
  }
  // The timed work of the insert case: RowCount executions of one prepared INSERT.
  void InsertRows() {
    TKDBLocalStatementManager* insert = Prepare(InsertSql);
    TKDBParamValues& params = *insert->ReadParamValues();
    for (int32_t key = 0; key < RowCount; ++key) {
      params.ReadItems(0)->WriteAsInteger(key);
      params.ReadItems(1)->WriteAsInteger(NumFor(key));
      params.ReadItems(2)->WriteAsInteger(key % 100);
      params.ReadItems(3)->WriteAsString(FromUtf8(NameFor(key)));
      params.ReadItems(4)->WriteAsDouble(ScoreFor(key));
      Run(insert);
    }
    Free(insert);
  }

 private:
  LocalEngine FEngine;
  TKDBLocalExecutionServices FExecution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> FSession;
  TKDBLocalDatabaseManager* FDatabase = nullptr;  // one use held
};

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteSide : public bench::SQLiteFile {
 public:
  SQLiteSide() : SQLiteFile(Scratch() / "d.sqlite") {
    for (const char* name : {"A", "B"})
      Execute((std::string("CREATE TABLE ") + name +
               " (Id INTEGER PRIMARY KEY, Num INTEGER, Grp INTEGER, Name VARCHAR(30), Score FLOAT);"
               "CREATE INDEX ByNum" +
               name + " ON " + name + "(Num)")
                  .c_str());
  }

  int64_t Run(sqlite3_stmt* Statement) {
    while (sqlite3_step(Statement) == SQLITE_ROW) {
    }
    sqlite3_reset(Statement);
    return sqlite3_changes(FDatabase);
  }
  int64_t Run(const char* Sql) {
    sqlite3_stmt* statement = Prepare(Sql);
    const int64_t changed = Run(statement);
    sqlite3_finalize(statement);
    return changed;
  }
  double Sums(const char* Sql) {
    sqlite3_stmt* statement = Prepare(Sql);
    double sum = 0;
    if (sqlite3_step(statement) == SQLITE_ROW)
      for (int column = 0; column < sqlite3_column_count(statement); ++column)
        sum += sqlite3_column_double(statement, column) * (column + 1);
    sqlite3_finalize(statement);
    return sum;
  }
  void InsertRows() {
    sqlite3_stmt* insert = Prepare(InsertSql);
    for (int32_t key = 0; key < RowCount; ++key) {
      std::string name = NameFor(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, NumFor(key));
      sqlite3_bind_int(insert, 3, key % 100);
      sqlite3_bind_text(insert, 4, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 5, ScoreFor(key));
      Run(insert);
    }
    sqlite3_finalize(insert);
  }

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

// A full A and, for the cases that read it, an empty B: made untimed before every iteration, so
// a case also runs alone.
template <typename TSide>
void Refill(TSide& Side, bool EmptyB) {
  if (Side.Sums("SELECT COUNT(*) FROM A") != RowCount) {
    Side.Run("DELETE FROM A");
    Side.InsertRows();
  }
  if (EmptyB) Side.Run("DELETE FROM B");
}

enum TCase { csInsert, csInsertSelect, csUpdateTenth, csUpdateAll, csDeleteTenth };
const char* const CaseNames[] = {"InsertParams", "InsertSelect", "UpdateIndexed", "UpdateAll",
                                 "DeleteIndexed"};

template <typename TSide>
void RunCase(benchmark::State& State, TSide& Side, TCase Case, const char* SideName) {
  TTally tally;
  for (auto _ : State) {
    State.PauseTiming();
    if (Case == csInsert)
      Side.Run("DELETE FROM A");
    else
      Refill(Side, Case == csInsertSelect);
    State.ResumeTiming();
    switch (Case) {
      case csInsert:
        Side.InsertRows();
        tally.Changed += RowCount;
        break;
      case csInsertSelect:
        tally.Changed += Side.Run(InsertSelectSql);
        break;
      case csUpdateTenth:
        tally.Changed += Side.Run(UpdateTenthSql);
        break;
      case csUpdateAll:
        tally.Changed += Side.Run(UpdateAllSql);
        break;
      case csDeleteTenth:
        tally.Changed += Side.Run(DeleteTenthSql);
        break;
    }
  }
  tally.Sums = Side.Sums(SumsSql);
  Tallies(SideName)[CaseNames[Case]] = tally;
  // SQLite runs second: both tallies of the case are known now.
  if (std::string(SideName) != "SQLite") return;
  auto kelvra = Tallies("Kelvra").find(CaseNames[Case]);
  if (kelvra != Tallies("Kelvra").end() && !(kelvra->second == tally)) {
    std::fprintf(stderr, "%s: Kelvra changed %lld rows (sums %.1f), SQLite %lld (sums %.1f)\n",
                 CaseNames[Case], static_cast<long long>(kelvra->second.Changed), kelvra->second.Sums,
                 static_cast<long long>(tally.Changed), tally.Sums);
    State.SkipWithError("the two sides changed different rows");
  }
}

template <TCase Case>
void KelvraCase(benchmark::State& State) {
  RunCase(State, Kelvra(), Case, "Kelvra");
}
template <TCase Case>
void SQLiteCase(benchmark::State& State) {
  RunCase(State, SQLite(), Case, "SQLite");
}

const bench::TRatioCase Cases[] = {
    {CaseNames[csInsert], KelvraCase<csInsert>, SQLiteCase<csInsert>},
    {CaseNames[csInsertSelect], KelvraCase<csInsertSelect>, SQLiteCase<csInsertSelect>},
    {CaseNames[csUpdateTenth], KelvraCase<csUpdateTenth>, SQLiteCase<csUpdateTenth>},
    {CaseNames[csUpdateAll], KelvraCase<csUpdateAll>, SQLiteCase<csUpdateAll>},
    {CaseNames[csDeleteTenth], KelvraCase<csDeleteTenth>, SQLiteCase<csDeleteTenth>},
};

}  // namespace

int main(int argc, char** argv) {
  // Both databases are made before anything is timed.
  Kelvra();
  SQLite();
  return bench::RunRatioCases(argc, argv, Cases, "2");
}
