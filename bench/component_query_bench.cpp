// Statements as the program runs them, against SQLite in one run: every query of query_bench
// (on the tables of query_workloads.h) through the query component with its default result,
// stored and insensitive, reading each field of each record; and two changes: a DELETE of a
// range of Num (10% of the rows, scattered over the file) in a table D of 10,000 rows of T's
// shape, the rows put back untimed after each, and 10,000 prepared INSERTs into a table I of T's
// shape in one transaction (new keys each iteration). A query with parameters is prepared once
// and its parameters set for each execution; one without is prepared anew each iteration, on
// both sides. Flushing is off on both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench/bench_components.h"
#include "bench/query_workloads.h"
#include "engine/components/kdbcomp_query.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;
using namespace bench::queries;

namespace {

constexpr int32_t ChangedTableRows = 10000;
constexpr int32_t DeletedRows = ChangedTableRows / 10;
constexpr int32_t Inserts = 10000;

const char* const DeleteSql = "DELETE FROM D WHERE Num >= ? AND Num < ?";
const char* const InsertSql = "INSERT INTO I (Id, Num, Grp, Name, Score) VALUES (?, ?, ?, ?, ?)";

// The Num range a DELETE iteration takes: a tenth of D's, another each iteration.
int32_t DeletedLow(int32_t Iteration) {
  return Iteration * 3 % (ChangedTableRows / DeletedRows) * DeletedRows;
}

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbcompquerybench");
  return folder;
}

// ---- Kelvra ------------------------------------------------------------------------------------

// Sql with each "?" made the query component's named parameter (":P1", ":P2", ...).
KString NamedParameters(const char* Sql) {
  std::string text;
  int32_t count = 0;
  for (const char* at = Sql; *at != '\0'; ++at)
    if (*at == '?')
      text += ":P" + std::to_string(++count);
    else
      text += *at;
  return FromUtf8(text);
}

class KelvraSide : public bench::KelvraComponents {
 public:
  KelvraSide() : KelvraComponents(Scratch().Folder()) {
    CreateTables(Handle(), [](TableBuilder& Build) {
      BuildTables(Build);
      bench::AddNumberedTable(Build, u"D");
      bench::AddNumberedTable(Build, u"I");
    });
    FillTables(Handle());
    FillShapedTable(Handle(), u"D", ChangedTableRows);
  }

  // A closed query of the database on Sql ("?" for each parameter).
  std::unique_ptr<TKDBQuery> NewQuery(const char* Sql) {
    auto query = std::make_unique<TKDBQuery>();
    query->WriteSessionName(u"Bench");
    query->WriteDatabaseName(u"BenchDB");
    query->WriteSQLText(NamedParameters(Sql));
    return query;
  }
};

KelvraSide& Kelvra() {
  static KelvraSide side;
  return side;
}

// Reads every field of every record of the open Query into Tally, as a program walks a result.
void ReadAll(TKDBQuery& Query, TTally& Tally) {
  TFields& fields = Query.ReadFields();
  for (; !Query.ReadEof(); Query.Next()) {
    ++Tally.Rows;
    for (int32_t index = 0; index < fields.ReadCount(); ++index) {
      TField* field = fields[index];
      if (field->ReadIsNull()) continue;
      switch (field->ReadDataType()) {
        case ftString:
        case ftWideString:
        case ftFixedChar:
        case ftFixedWideChar:
          Tally.Sum += static_cast<double>(field->ReadAsString().size());
          break;
        default:
          Tally.Sum += field->ReadAsFloat();
      }
    }
  }
}

// Sql run once; its result's tally.
TTally KelvraTally(const char* Sql) {
  std::unique_ptr<TKDBQuery> query = Kelvra().NewQuery(Sql);
  TTally tally;
  query->Open();
  ReadAll(*query, tally);
  query->Close();
  return tally;
}

void KelvraRun(benchmark::State& State, const TWorkload& Work) {
  std::unique_ptr<TKDBQuery> query = Kelvra().NewQuery(Work.Sql);
  // Without parameters the query is prepared by each Open and given up by its Close.
  if (Work.Param != nullptr) query->Prepare();
  TTally tally;
  for (auto _ : State) {
    tally = TTally{};
    for (int32_t execution = 0; execution < Work.Executions; ++execution) {
      for (int32_t index = 0; index < Work.ParamCount; ++index)
        query->ReadParams().ReadItems(index)->WriteAsInteger(Work.Param(execution, index));
      query->Open();
      ReadAll(*query, tally);
      query->Close();
    }
  }
  query.reset();
  bench::ReportResult(State, tally.Rows, tally.Sum);
}

void KelvraRangeDelete(benchmark::State& State) {
  KelvraSide& side = Kelvra();
  std::unique_ptr<TKDBQuery> remove = side.NewQuery(DeleteSql);
  remove->Prepare();
  int64_t deleted = 0;
  double left = 0;
  int32_t iteration = 0;
  for (auto _ : State) {
    const int32_t low = DeletedLow(iteration++);
    remove->ReadParams().ReadItems(0)->WriteAsInteger(low);
    remove->ReadParams().ReadItems(1)->WriteAsInteger(low + DeletedRows);
    remove->ExecSQL();
    deleted = remove->ReadRowsAffected();
    State.PauseTiming();
    left = KelvraTally("SELECT SUM(Num) FROM D").Sum;
    FillShapedTable(side.Handle(), u"D", ChangedTableRows,
                    [low](int32_t Num) { return Num >= low && Num < low + DeletedRows; });
    State.ResumeTiming();
  }
  remove.reset();
  bench::ReportResult(State, deleted, left);
}

void KelvraInserts(benchmark::State& State) {
  KelvraSide& side = Kelvra();
  std::unique_ptr<TKDBQuery> insert = side.NewQuery(InsertSql);
  insert->Prepare();
  TParams& params = insert->ReadParams();
  int64_t inserted = 0;
  // New keys in every run of the case (--benchmark_repetitions runs it again).
  static int32_t first = 0;
  for (auto _ : State) {
    inserted = 0;
    side.Database().StartTransaction(TKDBStringsArray{}, -1);
    for (int32_t key = first; key < first + Inserts; ++key) {
      params.ReadItems(0)->WriteAsInteger(key);
      params.ReadItems(1)->WriteAsInteger(NumFor(key));
      params.ReadItems(2)->WriteAsInteger(key % 100);
      params.ReadItems(3)->WriteAsString(FromUtf8(NameFor(key)));
      params.ReadItems(4)->WriteAsFloat(ScoreFor(key));
      insert->ExecSQL();
      inserted += insert->ReadRowsAffected();
    }
    side.Database().Commit(false);
    first += Inserts;
  }
  insert.reset();
  bench::ReportResult(State, inserted, KelvraTally("SELECT COUNT(*), SUM(Id), SUM(Num) FROM I").Sum);
}

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteChanges : public SQLiteSide {
 public:
  SQLiteChanges() : SQLiteSide(Scratch() / "q.sqlite") {
    Execute("BEGIN");
    AddShapedTable("D");
    FillShapedTable("D", 0, ChangedTableRows, ChangedTableRows);
    AddShapedTable("I");
    Execute("COMMIT");
  }
  // Sql run once; its result's tally.
  TTally Tally(const char* Sql) {
    sqlite3_stmt* statement = Prepare(Sql);
    TTally tally;
    while (sqlite3_step(statement) == SQLITE_ROW) TallyRow(statement, tally);
    sqlite3_finalize(statement);
    return tally;
  }
};

SQLiteChanges& SQLite() {
  static SQLiteChanges side;
  return side;
}

void SQLiteRangeDelete(benchmark::State& State) {
  SQLiteChanges& side = SQLite();
  sqlite3_stmt* remove = side.Prepare(DeleteSql);
  int64_t deleted = 0;
  double left = 0;
  int32_t iteration = 0;
  for (auto _ : State) {
    const int32_t low = DeletedLow(iteration++);
    sqlite3_bind_int(remove, 1, low);
    sqlite3_bind_int(remove, 2, low + DeletedRows);
    deleted = side.Run(remove);
    State.PauseTiming();
    left = side.Tally("SELECT SUM(Num) FROM D").Sum;
    side.Execute("BEGIN");
    side.FillShapedTable("D", 0, ChangedTableRows, ChangedTableRows,
                         [low](int32_t Num) { return Num >= low && Num < low + DeletedRows; });
    side.Execute("COMMIT");
    State.ResumeTiming();
  }
  sqlite3_finalize(remove);
  bench::ReportResult(State, deleted, left);
}

void SQLiteInserts(benchmark::State& State) {
  SQLiteChanges& side = SQLite();
  sqlite3_stmt* insert = side.Prepare(InsertSql);
  int64_t inserted = 0;
  // New keys in every run of the case (--benchmark_repetitions runs it again).
  static int32_t first = 0;
  for (auto _ : State) {
    inserted = 0;
    side.Execute("BEGIN");
    for (int32_t key = first; key < first + Inserts; ++key) {
      const std::string name = NameFor(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, NumFor(key));
      sqlite3_bind_int(insert, 3, key % 100);
      sqlite3_bind_text(insert, 4, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 5, ScoreFor(key));
      inserted += side.Run(insert);
    }
    side.Execute("COMMIT");
    first += Inserts;
  }
  sqlite3_finalize(insert);
  bench::ReportResult(State, inserted, side.Tally("SELECT COUNT(*), SUM(Id), SUM(Num) FROM I").Sum);
}

// ---- Cases -------------------------------------------------------------------------------------

using Workload = TWorkloadCases<KelvraRun, SQLite>;

const bench::TRatioCase Cases[] = {
    Workload::Case<Filter>(),
    Workload::Case<Scan>(),
    Workload::Case<Join>(),
    Workload::Case<JoinReversed>(),
    Workload::Case<JoinHashed>(),
    Workload::Case<JoinWhere>(),
    Workload::Case<Group>(),
    Workload::Case<Order>(),
    Workload::Case<Range1K>(true),
    Workload::Case<Range10K>(true),
    Workload::Case<Range100K>(true),
    Workload::Case<Like>(),
    Workload::Case<Point1K>(true),
    Workload::Case<Point>(true),
    Workload::Case<Point100K>(true),
    Workload::Case<OrderRange>(),
    Workload::Case<JoinPrepared>(),
    Workload::Case<Join1K>(),
    Workload::Case<Join10K>(),
    {"RangeDelete", KelvraRangeDelete, SQLiteRangeDelete, false, 3, "rows deleted"},
    {"PreparedInserts", KelvraInserts, SQLiteInserts, true, 3, "rows inserted"},
};

}  // namespace

int main(int argc, char** argv) {
  // Each side's databases are built before anything of it is timed.
  return bench::RunRatioCases(argc, argv, Cases, "2", {[] { Kelvra(); }, [] { SQLite(); }});
}
