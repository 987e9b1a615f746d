// Queries against SQLite in one run, on the same seeded data in one temporary folder: table T
// (Id key, Num indexed, Grp, Name, Score not indexed; 100,000 rows), table U (Id key, Num;
// 10,000 rows whose Num values are found in T) and tables T1K and T10K (T's shape, 1,000 and
// 10,000 rows). Cases: an indexed-column filter with a new parameter each time (100 lookups per
// iteration), a non-indexed filter over all of T, the join of U with T on T's indexed Num (also
// with T named first), GROUP BY with COUNT and SUM over T, ORDER BY a non-indexed column over T;
// 100 range scans of 100 rows each through the index on Num (Num >= ? AND Num < ?) in tables of
// 1,000, 10,000 and 100,000 rows, whose time per row should not grow with the table; LIKE
// '%17%' over every row of T10K; 1,000 lookups by primary key in T10K; the first 100 rows of
// T10K ordered by a non-indexed column (RANGE 1 TO 100, SQLite's LIMIT 100); 100 runs of one
// prepared join of T10K and T1K whose values swing which side is smaller. Both sides read
// every row and column of every result and report the row count and a checksum of the values.
// Kelvra's side runs prepared statements of a local session; flushing is off on both sides.
//
// A query without parameters is prepared anew in each iteration on both sides: Kelvra keeps a
// prepared query's result while its tables are unchanged, and the cases measure running the
// query, not reading a kept result.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <functional>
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

constexpr int32_t RowCount = 100000;
constexpr int32_t JoinRowCount = 10000;
constexpr int32_t Lookups = 100;
constexpr int32_t Ranges = 100;
constexpr int32_t RangeRows = 100;
constexpr int32_t PointLookups = 1000;

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbquerybench");
  return folder;
}

// Num runs over 0 .. Size - 1 once each in a table of Size rows (7919 is a prime that divides
// none of the sizes), scattered over the key order.
int32_t NumFor(int32_t Key, int32_t Size = RowCount) {
  return static_cast<int32_t>(int64_t{Key} * 7919 % Size);
}
double ScoreFor(int32_t Key) {
  return (Key * 4099 % 1000) * 0.5;
}
std::string NameFor(int32_t Key) {
  return "name" + std::to_string(Key);
}

// The tables of T's shape: name and row count.
struct TShapedTable {
  const char16_t* Name;
  int32_t Rows;
};
const TShapedTable ShapedTables[] = {{u"T", RowCount}, {u"T1K", 1000}, {u"T10K", 10000}};

// What both sides add up over a result: the row count and a checksum of every value read.
struct TTally {
  int64_t Rows = 0;
  double Sum = 0;
};

// One workload: the SQL both sides run (SQLite's own text where the dialects differ) and, for
// a parameterized one, how many executions an iteration makes and each execution's values.
struct TWorkload {
  const char* Name;
  const char* Sql;
  int32_t Executions = 1;
  int32_t (*Param)(int32_t Execution, int32_t Index) = nullptr;  // nullptr: no parameters
  int32_t ParamCount = 0;
  const char* SQLiteSql = nullptr;
};

// Range Execution of a range scan in a table of Size rows: 100 rows from a low bound that is a
// multiple of 100, the bounds scattered (397 is prime to every count of ranges here).
template <int32_t Size>
int32_t RangeBound(int32_t Execution, int32_t Index) {
  return Execution * 397 % (Size / RangeRows) * RangeRows + Index * RangeRows;
}
int32_t FilterParam(int32_t Execution, int32_t) {
  return NumFor(Execution * 997);
}
int32_t KeyParam(int32_t Execution, int32_t) {
  return NumFor(Execution, 10000);
}

const TWorkload Filter{"IndexedFilter", "SELECT Id, Num, Grp, Name, Score FROM T WHERE Num = ?", Lookups,
                       FilterParam, 1};
const TWorkload Scan{"ScanFilter", "SELECT Id, Num, Grp, Name, Score FROM T WHERE Score > 100"};
const TWorkload Join{"JoinIndexed",
                     "SELECT U.Id, T.Id, T.Name, T.Score FROM U INNER JOIN T ON T.Num = U.Num"};
// The same join with the large table named first: the join order makes U drive again.
const TWorkload JoinReversed{"JoinSmallSecond",
                             "SELECT U.Id, T.Id, T.Name, T.Score FROM T INNER JOIN U ON T.Num = U.Num"};
// An equality no index serves: each of T1K's rows meets T10K's rows through a hash of them.
const TWorkload JoinHashed{
    "JoinHashed", "SELECT T1K.Id, T10K.Id, T10K.Name FROM T1K INNER JOIN T10K ON T10K.Grp = T1K.Num"};
// The same tables named in the FROM list and tied in the WHERE clause.
const TWorkload JoinWhere{"JoinWhere",
                          "SELECT T1K.Id, T10K.Id, T10K.Name FROM T1K, T10K WHERE T10K.Grp = T1K.Num"};
// One prepared join run with values that swing which table has fewer rows: the join order is
// decided again at each execution, over the rows each table's filter leaves.
int32_t SwingParam(int32_t Execution, int32_t) {
  return Execution % 2 == 0 ? 20 : 3000;
}
const TWorkload JoinPrepared{"JoinPrepared",
                             "SELECT T10K.Id, T1K.Id, T1K.Name FROM T10K INNER JOIN T1K ON T1K.Num = T10K.Num "
                             "WHERE T10K.Id < ?",
                             Lookups, SwingParam, 1};
const TWorkload Group{"GroupCountSum", "SELECT Grp, COUNT(*), SUM(Num) FROM T GROUP BY Grp"};
const TWorkload Order{"OrderByScore", "SELECT Id, Name, Score FROM T ORDER BY Score, Id"};
const TWorkload Range1K{"RangeScan1K", "SELECT Id, Num, Name, Score FROM T1K WHERE Num >= ? AND Num < ?",
                        Ranges, RangeBound<1000>, 2};
const TWorkload Range10K{"RangeScan10K", "SELECT Id, Num, Name, Score FROM T10K WHERE Num >= ? AND Num < ?",
                         Ranges, RangeBound<10000>, 2};
const TWorkload Range100K{"RangeScan100K", "SELECT Id, Num, Name, Score FROM T WHERE Num >= ? AND Num < ?",
                          Ranges, RangeBound<RowCount>, 2};
const TWorkload Like{"LikeScan", "SELECT Id, Name FROM T10K WHERE Name LIKE '%17%'"};
const TWorkload Point{"PointLookups", "SELECT Id, Num, Grp, Name, Score FROM T10K WHERE Id = ?", PointLookups,
                      KeyParam, 1};
const TWorkload OrderRange{.Name = "OrderRange",
                           .Sql = "SELECT Id, Name, Score FROM T10K ORDER BY Score, Id RANGE 1 TO 100",
                           .SQLiteSql = "SELECT Id, Name, Score FROM T10K ORDER BY Score, Id LIMIT 100"};

// ---- Kelvra ------------------------------------------------------------------------------------

void BuildTables(TableBuilder& Build) {
  for (const TShapedTable& table : ShapedTables) bench::AddNumberedTable(Build, table.Name);
  Build.Table(u"U");
  Build.Column(u"Id", DataTypeInteger);
  Build.Column(u"Num", DataTypeInteger);
  Build.Key(u"PK_U", ConstraintTypePrimaryKey, {u"Id"});
}

class KelvraSide : public bench::KelvraDatabase {
 public:
  KelvraSide() : KelvraDatabase(Scratch().Folder()) {
    CreateTables(Database(), BuildTables);
    for (const TShapedTable& table : ShapedTables) {
      const int32_t size = table.Rows;
      Fill(table.Name, size, [size](TKDBRowValues& Values, int32_t Key) {
        Values.GetValue(1)->WriteAsInteger(Key);
        Values.GetValue(2)->WriteAsInteger(NumFor(Key, size));
        Values.GetValue(3)->WriteAsInteger(Key % 100);
        Values.GetValue(4)->WriteAsString(FromUtf8(NameFor(Key)));
        Values.GetValue(5)->WriteAsDouble(ScoreFor(Key));
      });
    }
    Fill(u"U", JoinRowCount, [](TKDBRowValues& Values, int32_t Key) {
      Values.GetValue(1)->WriteAsInteger(Key);
      Values.GetValue(2)->WriteAsInteger(NumFor(Key * 10));
    });
  }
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
      TKDBValue* value =
          row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
      if (value->ReadNull()) continue;
      if (value->IsTextType())
        Tally.Sum += static_cast<double>(value->ReadAsString().size());
      else
        Tally.Sum += value->ReadAsDouble();
    }
  }
}

void KelvraRun(benchmark::State& State, const TWorkload& Work) {
  KelvraSide& side = Kelvra();
  // A query without parameters would be answered from its kept result after the first run.
  const bool preparedOnce = Work.Param != nullptr;
  TKDBLocalStatementManager* statement = preparedOnce ? side.Prepare(Work.Sql) : nullptr;
  TTally tally;
  for (auto _ : State) {
    tally = TTally{};
    if (!preparedOnce) statement = side.Prepare(Work.Sql);
    for (int32_t execution = 0; execution < Work.Executions; ++execution) {
      for (int32_t index = 0; index < Work.ParamCount; ++index)
        statement->ReadParamValues()->ReadItems(index)->WriteAsInteger(Work.Param(execution, index));
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      ReadAll(*cursor, tally);
    }
    if (!preparedOnce) side.Free(statement);
  }
  if (preparedOnce) side.Free(statement);
  bench::ReportResult(State, tally.Rows, tally.Sum);
}

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteSide : public bench::SQLiteFile {
 public:
  SQLiteSide() : SQLiteFile(Scratch() / "q.sqlite") {
    Execute("BEGIN");
    for (const TShapedTable& table : ShapedTables) {
      const std::string name = ToUtf8(table.Name);
      Execute(("CREATE TABLE " + name +
               " (Id INTEGER PRIMARY KEY, Num INTEGER, Grp INTEGER, Name VARCHAR(30), Score FLOAT);"
               "CREATE INDEX " +
               name + "_Num ON " + name + "(Num)")
                  .c_str());
      sqlite3_stmt* insert = Prepare(("INSERT INTO " + name + " VALUES (?, ?, ?, ?, ?)").c_str());
      for (int32_t key = 0; key < table.Rows; ++key) {
        std::string text = NameFor(key);
        sqlite3_bind_int(insert, 1, key);
        sqlite3_bind_int(insert, 2, NumFor(key, table.Rows));
        sqlite3_bind_int(insert, 3, key % 100);
        sqlite3_bind_text(insert, 4, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 5, ScoreFor(key));
        Run(insert);
      }
      sqlite3_finalize(insert);
    }
    Execute("CREATE TABLE U (Id INTEGER PRIMARY KEY, Num INTEGER)");
    sqlite3_stmt* insert = Prepare("INSERT INTO U VALUES (?, ?)");
    for (int32_t key = 0; key < JoinRowCount; ++key) {
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, NumFor(key * 10));
      Run(insert);
    }
    sqlite3_finalize(insert);
    Execute("COMMIT");
  }
};

SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

void SQLiteRun(benchmark::State& State, const TWorkload& Work) {
  const char* sql = Work.SQLiteSql != nullptr ? Work.SQLiteSql : Work.Sql;
  // Prepared as often as Kelvra's side prepares.
  const bool preparedOnce = Work.Param != nullptr;
  sqlite3_stmt* statement = preparedOnce ? SQLite().Prepare(sql) : nullptr;
  TTally tally;
  for (auto _ : State) {
    tally = TTally{};
    if (!preparedOnce) statement = SQLite().Prepare(sql);
    for (int32_t execution = 0; execution < Work.Executions; ++execution) {
      for (int32_t index = 0; index < Work.ParamCount; ++index)
        sqlite3_bind_int(statement, index + 1, Work.Param(execution, index));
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
    if (!preparedOnce) sqlite3_finalize(statement);
  }
  if (preparedOnce) sqlite3_finalize(statement);
  bench::ReportResult(State, tally.Rows, tally.Sum);
}

template <const TWorkload& Work>
void KelvraCase(benchmark::State& State) {
  KelvraRun(State, Work);
}
template <const TWorkload& Work>
void SQLiteCase(benchmark::State& State) {
  SQLiteRun(State, Work);
}
template <const TWorkload& Work>
constexpr bench::TRatioCase Case(bool PerRow = false) {
  return {Work.Name, KelvraCase<Work>, SQLiteCase<Work>, PerRow};
}

const bench::TRatioCase Cases[] = {
    Case<Filter>(),        Case<Scan>(),  Case<Join>(),  Case<JoinReversed>(), Case<JoinHashed>(),
    Case<JoinWhere>(),     Case<Group>(), Case<Order>(), Case<Range1K>(true),  Case<Range10K>(true),
    Case<Range100K>(true), Case<Like>(),  Case<Point>(), Case<OrderRange>(),  Case<JoinPrepared>(),
};

}  // namespace

int main(int argc, char** argv) {
  // Each side's databases are built before anything of it is timed.
  return bench::RunRatioCases(argc, argv, Cases, "2", {[] { Kelvra(); }, [] { SQLite(); }});
}
