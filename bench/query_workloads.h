// The queries the query benchmarks run, their seeded data and SQLite's side of them, shared by
// query_bench (prepared statements of a local session) and component_query_bench (the query
// component, as the program runs its statements). Tables: T (Id key, Num indexed, Grp, Name,
// Score not indexed; 100,000 rows), U (Id key, Num; 10,000 rows whose Num values are found in
// T's Num), T1K and T10K (T's shape, 1,000 and 10,000 rows), W1K and W10K (U's shape, 1,000 and
// 10,000 rows, Num naming each row of T1K and T10K by its Id once, scattered over the order).
// Both sides read every row and column of every result and report the row count and a checksum
// of the values.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bench/bench_kelvra.h"
#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "tests/engine/local/table_fixture.h"

namespace bench::queries {

constexpr int32_t RowCount = 100000;
constexpr int32_t JoinRowCount = 10000;
constexpr int32_t Lookups = 100;
constexpr int32_t Ranges = 100;
constexpr int32_t RangeRows = 100;
constexpr int32_t PointLookups = 1000;

// Num runs over 0 .. Size - 1 once each in a table of Size rows (7919 is a prime that divides
// none of the sizes), scattered over the key order.
inline int32_t NumFor(int32_t Key, int32_t Size = RowCount) {
  return static_cast<int32_t>(int64_t{Key} * 7919 % Size);
}
inline double ScoreFor(int32_t Key) {
  return (Key * 4099 % 1000) * 0.5;
}
inline std::string NameFor(int32_t Key) {
  return "name" + std::to_string(Key);
}

// A table and its row count.
struct TSizedTable {
  const char16_t* Name;
  int32_t Rows;
};
// The tables of T's shape.
inline const TSizedTable ShapedTables[] = {{u"T", RowCount}, {u"T1K", 1000}, {u"T10K", 10000}};
// The tables of U's shape, and the table of T's shape whose Num (U) or Id (W) each row names.
struct TLinkTable {
  TSizedTable Table;
  int32_t (*Num)(int32_t Key);
};
inline const TLinkTable LinkTables[] = {
    {{u"U", JoinRowCount}, [](int32_t Key) { return NumFor(Key * 10); }},
    {{u"W1K", 1000}, [](int32_t Key) { return NumFor(Key, 1000); }},
    {{u"W10K", 10000}, [](int32_t Key) { return NumFor(Key, 10000); }},
};

// What both sides add up over a result: the row count and a checksum of every value read.
struct TTally {
  int64_t Rows = 0;
  double Sum = 0;
};

// One workload: the SQL both sides run ("?" for each parameter; SQLite's own text where the
// dialects differ) and, for a parameterized one, how many executions an iteration makes and
// each execution's values.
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
inline int32_t FilterParam(int32_t Execution, int32_t) {
  return NumFor(Execution * 997);
}
// Keys of a table of Size rows, scattered over it.
template <int32_t Size>
int32_t KeyParam(int32_t Execution, int32_t) {
  return NumFor(Execution, Size);
}
// Every row of the driving table, or all but its first: each execution a result of its own.
inline int32_t AllRowsParam(int32_t Execution, int32_t) {
  return Execution % 2;
}

inline const TWorkload Filter{"IndexedFilter", "SELECT Id, Num, Grp, Name, Score FROM T WHERE Num = ?",
                              Lookups, FilterParam, 1};
inline const TWorkload Scan{"ScanFilter", "SELECT Id, Num, Grp, Name, Score FROM T WHERE Score > 100"};
inline const TWorkload Join{"JoinIndexed",
                            "SELECT U.Id, T.Id, T.Name, T.Score FROM U INNER JOIN T ON T.Num = U.Num"};
// The same join with the large table named first: the join order makes U drive again.
inline const TWorkload JoinReversed{
    "JoinSmallSecond", "SELECT U.Id, T.Id, T.Name, T.Score FROM T INNER JOIN U ON T.Num = U.Num"};
// An equality no index serves: each of T1K's rows meets T10K's rows through a hash of them.
inline const TWorkload JoinHashed{
    "JoinHashed", "SELECT T1K.Id, T10K.Id, T10K.Name FROM T1K INNER JOIN T10K ON T10K.Grp = T1K.Num"};
// The same tables named in the FROM list and tied in the WHERE clause.
inline const TWorkload JoinWhere{"JoinWhere",
                                 "SELECT T1K.Id, T10K.Id, T10K.Name FROM T1K, T10K WHERE T10K.Grp = T1K.Num"};
// One prepared join run with values that swing which table has fewer rows: the join order is
// decided again at each execution, over the rows each table's filter leaves.
inline int32_t SwingParam(int32_t Execution, int32_t) {
  return Execution % 2 == 0 ? 20 : 3000;
}
inline const TWorkload JoinPrepared{
    "JoinPrepared",
    "SELECT T10K.Id, T1K.Id, T1K.Name FROM T10K INNER JOIN T1K ON T1K.Num = T10K.Num "
    "WHERE T10K.Id < ?",
    Lookups, SwingParam, 1};
inline const TWorkload Group{"GroupCountSum", "SELECT Grp, COUNT(*), SUM(Num) FROM T GROUP BY Grp"};
inline const TWorkload Order{"OrderByScore", "SELECT Id, Name, Score FROM T ORDER BY Score, Id"};
inline const TWorkload Range1K{"RangeScan1K",
                               "SELECT Id, Num, Name, Score FROM T1K WHERE Num >= ? AND Num < ?", Ranges,
                               RangeBound<1000>, 2};
inline const TWorkload Range10K{"RangeScan10K",
                                "SELECT Id, Num, Name, Score FROM T10K WHERE Num >= ? AND Num < ?", Ranges,
                                RangeBound<10000>, 2};
inline const TWorkload Range100K{"RangeScan100K",
                                 "SELECT Id, Num, Name, Score FROM T WHERE Num >= ? AND Num < ?", Ranges,
                                 RangeBound<RowCount>, 2};
inline const TWorkload Like{"LikeScan", "SELECT Id, Name FROM T10K WHERE Name LIKE '%17%'"};
// A thousand lookups by primary key, in tables of 10,000 (the first case of them), 1,000 and
// 100,000 rows: a lookup's time should not grow with the table.
inline const TWorkload Point{"PointLookups", "SELECT Id, Num, Grp, Name, Score FROM T10K WHERE Id = ?",
                             PointLookups, KeyParam<10000>, 1};
inline const TWorkload Point1K{"PointLookups1K", "SELECT Id, Num, Grp, Name, Score FROM T1K WHERE Id = ?",
                               PointLookups, KeyParam<1000>, 1};
inline const TWorkload Point100K{"PointLookups100K", "SELECT Id, Num, Grp, Name, Score FROM T WHERE Id = ?",
                                 PointLookups, KeyParam<RowCount>, 1};
inline const TWorkload OrderRange{
    .Name = "OrderRange",
    .Sql = "SELECT Id, Name, Score FROM T10K ORDER BY Score, Id RANGE 1 TO 100",
    .SQLiteSql = "SELECT Id, Name, Score FROM T10K ORDER BY Score, Id LIMIT 100"};
// A two-table join through the primary key of the table joined, 1,000 and 10,000 rows a side,
// one prepared statement run again.
inline const TWorkload Join1K{
    "Join1K",
    "SELECT W1K.Id, T1K.Name, T1K.Score FROM W1K INNER JOIN T1K ON T1K.Id = W1K.Num "
    "WHERE W1K.Id >= ?",
    20, AllRowsParam, 1};
inline const TWorkload Join10K{"Join10K",
                               "SELECT W10K.Id, T10K.Name, T10K.Score FROM W10K INNER JOIN T10K ON T10K.Id = "
                               "W10K.Num WHERE W10K.Id >= ?",
                               4, AllRowsParam, 1};

// ---- Kelvra ------------------------------------------------------------------------------------

inline void BuildTables(kdb::testing::TableBuilder& Build) {
  for (const TSizedTable& table : ShapedTables) AddNumberedTable(Build, table.Name);
  for (const TLinkTable& link : LinkTables) {
    const kdb::KString name = link.Table.Name;
    Build.Table(name);
    Build.Column(u"Id", kdb::DataTypeInteger);
    Build.Column(u"Num", kdb::DataTypeInteger);
    Build.Key(u"PK_" + name, kdb::ConstraintTypePrimaryKey, {u"Id"});
  }
}

// Count rows of T's shape, keys 0 .. Count - 1, in Table of Database, in one transaction; with
// Keep, only those whose Num it takes.
inline void FillShapedTable(kdb::TKDBLocalDatabaseManager& Database, const kdb::KString& Table, int32_t Count,
                            const std::function<bool(int32_t Num)>& Keep = nullptr) {
  FillTable(
      Database, Table, Count,
      [Count](kdb::TKDBRowValues& Values, int32_t Key) {
        Values.GetValue(1)->WriteAsInteger(Key);
        Values.GetValue(2)->WriteAsInteger(NumFor(Key, Count));
        Values.GetValue(3)->WriteAsInteger(Key % 100);
        Values.GetValue(4)->WriteAsString(kdb::FromUtf8(NameFor(Key)));
        Values.GetValue(5)->WriteAsDouble(ScoreFor(Key));
      },
      [&Keep, Count](int32_t Key) { return !Keep || Keep(NumFor(Key, Count)); });
}

// Every table's rows.
inline void FillTables(kdb::TKDBLocalDatabaseManager& Database) {
  for (const TSizedTable& table : ShapedTables) FillShapedTable(Database, table.Name, table.Rows);
  for (const TLinkTable& link : LinkTables)
    FillTable(Database, link.Table.Name, link.Table.Rows, [&link](kdb::TKDBRowValues& Values, int32_t Key) {
      Values.GetValue(1)->WriteAsInteger(Key);
      Values.GetValue(2)->WriteAsInteger(link.Num(Key));
    });
}

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteSide : public SQLiteFile {
 public:
  explicit SQLiteSide(const std::string& Path) : SQLiteFile(Path) {
    Execute("BEGIN");
    for (const TSizedTable& table : ShapedTables) {
      const std::string name = kdb::ToUtf8(table.Name);
      AddShapedTable(name);
      FillShapedTable(name, 0, table.Rows, table.Rows);
    }
    for (const TLinkTable& link : LinkTables) {
      const std::string name = kdb::ToUtf8(link.Table.Name);
      Execute(("CREATE TABLE " + name + " (Id INTEGER PRIMARY KEY, Num INTEGER)").c_str());
      sqlite3_stmt* insert = Prepare(("INSERT INTO " + name + " VALUES (?, ?)").c_str());
      for (int32_t key = 0; key < link.Table.Rows; ++key) {
        sqlite3_bind_int(insert, 1, key);
        sqlite3_bind_int(insert, 2, link.Num(key));
        Run(insert);
      }
      sqlite3_finalize(insert);
    }
    Execute("COMMIT");
  }

  // Table Name of T's shape, empty.
  void AddShapedTable(const std::string& Name) {
    Execute(("CREATE TABLE " + Name +
             " (Id INTEGER PRIMARY KEY, Num INTEGER, Grp INTEGER, Name VARCHAR(30), Score FLOAT);"
             "CREATE INDEX " +
             Name + "_Num ON " + Name + "(Num)")
                .c_str());
  }
  // The rows of keys From .. To - 1 of a table of T's shape and Size rows into Name, those whose
  // Num Keep takes (every one without it).
  void FillShapedTable(const std::string& Name, int32_t From, int32_t To, int32_t Size,
                       const std::function<bool(int32_t Num)>& Keep = nullptr) {
    sqlite3_stmt* insert = Prepare(("INSERT INTO " + Name + " VALUES (?, ?, ?, ?, ?)").c_str());
    for (int32_t key = From; key < To; ++key) {
      if (Keep && !Keep(NumFor(key, Size))) continue;
      std::string text = NameFor(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, NumFor(key, Size));
      sqlite3_bind_int(insert, 3, key % 100);
      sqlite3_bind_text(insert, 4, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 5, ScoreFor(key));
      Run(insert);
    }
    sqlite3_finalize(insert);
  }
};

// Adds the values of the current row of Statement to Tally as Kelvra's side adds them up.
inline void TallyRow(sqlite3_stmt* Statement, TTally& Tally) {
  ++Tally.Rows;
  for (int column = 0; column < sqlite3_column_count(Statement); ++column) {
    switch (sqlite3_column_type(Statement, column)) {
      case SQLITE_NULL:
        break;
      case SQLITE_TEXT:
        Tally.Sum += sqlite3_column_bytes(Statement, column);
        break;
      default:
        Tally.Sum += sqlite3_column_double(Statement, column);
    }
  }
}

// A workload on SQLite's side: prepared once when it has parameters, else anew in each iteration
// (as Kelvra's side prepares).
inline void SQLiteRun(benchmark::State& State, SQLiteSide& Side, const TWorkload& Work) {
  const char* sql = Work.SQLiteSql != nullptr ? Work.SQLiteSql : Work.Sql;
  const bool preparedOnce = Work.Param != nullptr;
  sqlite3_stmt* statement = preparedOnce ? Side.Prepare(sql) : nullptr;
  TTally tally;
  for (auto _ : State) {
    tally = TTally{};
    if (!preparedOnce) statement = Side.Prepare(sql);
    for (int32_t execution = 0; execution < Work.Executions; ++execution) {
      for (int32_t index = 0; index < Work.ParamCount; ++index)
        sqlite3_bind_int(statement, index + 1, Work.Param(execution, index));
      while (sqlite3_step(statement) == SQLITE_ROW) TallyRow(statement, tally);
      sqlite3_reset(statement);
    }
    if (!preparedOnce) sqlite3_finalize(statement);
  }
  if (preparedOnce) sqlite3_finalize(statement);
  ReportResult(State, tally.Rows, tally.Sum);
}

// The ratio cases of the workloads: Kelvra's side run by Run (its program's), SQLite's by SQLiteRun
// on the side Side() answers.
template <void (*Run)(benchmark::State& State, const TWorkload& Work), auto Side>
struct TWorkloadCases {
  template <const TWorkload& Work>
  static constexpr TRatioCase Case(bool PerRow = false) {
    return {Work.Name, [](benchmark::State& State) { Run(State, Work); },
            [](benchmark::State& State) { SQLiteRun(State, Side(), Work); }, PerRow};
  }
};

}  // namespace bench::queries
