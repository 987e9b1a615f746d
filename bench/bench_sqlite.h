// The SQLite side's database file of a benchmark: made anew, with flushing off
// (synchronous=OFF) as the Kelvra side runs without forced flushes. Only benchmarks use SQLite.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

class SQLiteFile {
 public:
  explicit SQLiteFile(const std::string& Path) {
    std::remove(Path.c_str());
    sqlite3_open(Path.c_str(), &FDatabase);
    Execute("PRAGMA synchronous=OFF");
  }
  // A derived side finalizes its prepared statements in its own destructor, before this closes.
  ~SQLiteFile() { sqlite3_close(FDatabase); }
  SQLiteFile(const SQLiteFile&) = delete;
  SQLiteFile& operator=(const SQLiteFile&) = delete;

  void Execute(const char* Sql) { sqlite3_exec(FDatabase, Sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* Prepare(const char* Sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(FDatabase, Sql, -1, &statement, nullptr);
    return statement;
  }
  // Steps a prepared statement to its end and resets it; the rows it changed.
  int64_t Run(sqlite3_stmt* Statement) {
    while (sqlite3_step(Statement) == SQLITE_ROW) {
    }
    sqlite3_reset(Statement);
    return sqlite3_changes(FDatabase);
  }
  int64_t Run(const std::string& Sql) {
    sqlite3_stmt* statement = Prepare(Sql.c_str());
    const int64_t changed = Run(statement);
    sqlite3_finalize(statement);
    return changed;
  }
  // The first row of a query folded into one number as Kelvra's side folds it: each value not
  // NULL times its position (1-based).
  double FirstRowSum(const std::string& Sql) {
    sqlite3_stmt* statement = Prepare(Sql.c_str());
    double sum = 0;
    if (sqlite3_step(statement) == SQLITE_ROW)
      for (int column = 0; column < sqlite3_column_count(statement); ++column)
        if (sqlite3_column_type(statement, column) != SQLITE_NULL)
          sum += sqlite3_column_double(statement, column) * (column + 1);
    sqlite3_finalize(statement);
    return sum;
  }
  // The table's row count, or -1 when it cannot be read.
  int64_t Count(const char* Table) {
    sqlite3_stmt* count = Prepare((std::string("SELECT COUNT(*) FROM ") + Table).c_str());
    int64_t rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    return rows;
  }

 protected:
  sqlite3* FDatabase = nullptr;  // owned
};

}  // namespace bench
