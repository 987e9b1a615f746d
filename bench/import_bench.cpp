// One transfer-file import's table work, through the components as the program does it, against
// SQLite prepared statements on the same two schemas (ScoreB with its 69 columns, TempResult
// with its two indexes), in one run and one temporary folder. Per update: ScoreB's row edited
// field by field from text and posted, the flags read back, every TempResult row deleted from
// the last, 16 ranking rows inserted whole and the current diver located by start order.
// Flushing is off on both sides (the session's ForceBufferFlush off, synchronous=OFF); every
// statement stands alone, as the program runs no transaction around an import. Prints both
// times and the Kelvra/SQLite ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "bridge/core/WorkingTables.h"
#include "tests/bridge/core/engine_tables.h"
#include "tests/support/tempfolder.h"

using namespace kdb;

namespace {

constexpr int32_t UpdatesPerRun = 200;
constexpr int32_t RankingRows = 16;

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("tidewellimportbench");
  return folder;
}

// The text of column Index (0-based) in update Round, as the transfer file gives it.
std::string ItemText(const tidewell::TColumnDef& Column, int32_t Index, int32_t Round) {
  switch (Column.Kind) {
    case tidewell::ckBoolean:
      return Round % 2 ? "True" : "False";
    case tidewell::ckInteger:
      return std::to_string((Round + Index) % 9);
    case tidewell::ckFloat:
      return std::to_string(Round % 100) + ".5";
    case tidewell::ckText:
      return std::string(static_cast<size_t>(std::min(Column.Size, 3)), static_cast<char>('a' + Round % 26));
  }
  return std::string();
}

const char* const FlagColumns[] = {"Tots", "ShowRank", "DoNotRank", "Place", "Synch", "Stations",
                                   "TeamEvent", "SBMode", "DiveNo", "Position", "Station", "EStart"};

// ---- Kelvra ------------------------------------------------------------------------------------

tidewell::testing::TEngineWorkingTables& Kelvra() {
  static tidewell::testing::TEngineWorkingTables tables(Scratch().Folder() + u"kelvra/");
  return tables;
}

void KelvraImports(benchmark::State& State) {
  TKDBTable& scoreB = Kelvra().ScoreB();
  TKDBTable& list = Kelvra().TempResult();
  int32_t round = 0;
  for (auto _ : State) {
    for (int32_t update = 0; update < UpdatesPerRun; ++update, ++round) {
      if (scoreB.ReadRecordCount() > 0) {
        scoreB.First();
        scoreB.Edit();
      } else {
        scoreB.Insert();
      }
      for (int32_t index = 0; index < tidewell::ScoreBColumnCount; ++index)
        scoreB.ReadFields()[index]->WriteAsString(
            FromUtf8(ItemText(tidewell::ScoreBColumns[static_cast<size_t>(index)], index, round)));
      scoreB.Post();
      scoreB.Refresh();
      for (const char* flag : FlagColumns) benchmark::DoNotOptimize(scoreB.FieldByName(FromUtf8(flag))->ReadAsString());
      list.Last();
      while (!list.ReadIsEmpty()) list.Delete();
      for (int32_t row = 1; row <= RankingRows; ++row)
        list.InsertRecord({Variant(row), Variant(300.0 - row), Variant(row), Variant(round % 6),
                           Variant(u"DIVER Name " + IntToStr(row)), Variant(u"TEAM")});
      if (!list.Locate(u"StartOrder", Variant(RankingRows / 2), {})) State.SkipWithError("the diver was lost");
      list.Refresh();
    }
  }
}

// ---- SQLite ------------------------------------------------------------------------------------

std::string SqlType(const tidewell::TColumnDef& Column) {
  switch (Column.Kind) {
    case tidewell::ckBoolean:
      return "BOOLEAN";
    case tidewell::ckInteger:
      return "INTEGER";
    case tidewell::ckFloat:
      return "FLOAT";
    case tidewell::ckText:
      return "VARCHAR(" + std::to_string(tidewell::testing::SqlColumnSize(Column)) + ")";
  }
  return std::string();
}

class SQLiteSide : public bench::SQLiteFile {
 public:
  SQLiteSide() : SQLiteFile(Scratch() / "import.sqlite") {
    std::string scoreB = "CREATE TABLE ScoreB (";
    std::string update = "UPDATE ScoreB SET ";
    std::string insert = "INSERT INTO ScoreB VALUES (";
    for (size_t index = 0; index < tidewell::ScoreBColumns.size(); ++index) {
      const std::string name = ToUtf8(KString(tidewell::ScoreBColumns[index].Name));
      const char* comma = index == 0 ? "" : ", ";
      scoreB += comma + name + " " + SqlType(tidewell::ScoreBColumns[index]);
      update += comma + name + " = ?";
      insert += std::string(comma) + "?";
    }
    Execute((scoreB + ")").c_str());
    Execute(
        "CREATE TABLE TempResult (Place INTEGER, Score FLOAT, StartOrder INTEGER, Round INTEGER, "
        "Name VARCHAR(80), TCode VARCHAR(9));"
        "CREATE INDEX PrimaryKey ON TempResult (Score DESC, Place ASC, StartOrder ASC);"
        "CREATE INDEX STARTORDER ON TempResult (StartOrder ASC)");
    Update = Prepare((update + " WHERE rowid = 1").c_str());
    Insert = Prepare((insert + ")").c_str());
    Count = Prepare("SELECT COUNT(*) FROM ScoreB");
    std::string flags = "SELECT ";
    for (const char* flag : FlagColumns) flags += std::string(flags.size() > 7 ? ", " : "") + flag;
    Flags = Prepare((flags + " FROM ScoreB").c_str());
    Clear = Prepare("DELETE FROM TempResult");
    AddRow = Prepare("INSERT INTO TempResult VALUES (?, ?, ?, ?, ?, ?)");
    Find = Prepare("SELECT rowid FROM TempResult WHERE StartOrder = ? LIMIT 1");
  }
  ~SQLiteSide() {
    for (sqlite3_stmt* statement : {Update, Insert, Count, Flags, Clear, AddRow, Find}) sqlite3_finalize(statement);
  }
  // Steps to the end; answers whether a row came.
  static bool Step(sqlite3_stmt* Statement) {
    bool row = false;
    while (sqlite3_step(Statement) == SQLITE_ROW) row = true;
    sqlite3_reset(Statement);
    return row;
  }

  sqlite3_stmt *Update = nullptr, *Insert = nullptr, *Count = nullptr, *Flags = nullptr, *Clear = nullptr,
               *AddRow = nullptr, *Find = nullptr;

};

SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

// Binds a transfer item as the column's type, as the program's field converts it.
void BindItem(sqlite3_stmt* Statement, int Position, const tidewell::TColumnDef& Column, const std::string& Text) {
  switch (Column.Kind) {
    case tidewell::ckBoolean:
      sqlite3_bind_int(Statement, Position, Text == "True" ? 1 : 0);
      break;
    case tidewell::ckInteger:
      sqlite3_bind_int(Statement, Position, std::stoi(Text));
      break;
    case tidewell::ckFloat:
      sqlite3_bind_double(Statement, Position, std::stod(Text));
      break;
    case tidewell::ckText:
      sqlite3_bind_text(Statement, Position, Text.c_str(), static_cast<int>(Text.size()), SQLITE_TRANSIENT);
      break;
  }
}

void SQLiteImports(benchmark::State& State) {
  SQLiteSide& side = SQLite();
  int32_t round = 0;
  for (auto _ : State) {
    for (int32_t update = 0; update < UpdatesPerRun; ++update, ++round) {
      sqlite3_step(side.Count);
      const bool hasRow = sqlite3_column_int(side.Count, 0) > 0;
      sqlite3_reset(side.Count);
      sqlite3_stmt* write = hasRow ? side.Update : side.Insert;
      for (size_t index = 0; index < tidewell::ScoreBColumns.size(); ++index)
        BindItem(write, static_cast<int>(index) + 1, tidewell::ScoreBColumns[index],
                 ItemText(tidewell::ScoreBColumns[index], static_cast<int32_t>(index), round));
      SQLiteSide::Step(write);
      if (sqlite3_step(side.Flags) == SQLITE_ROW)
        for (int column = 0; column < static_cast<int>(std::size(FlagColumns)); ++column)
          benchmark::DoNotOptimize(sqlite3_column_text(side.Flags, column));
      sqlite3_reset(side.Flags);
      SQLiteSide::Step(side.Clear);
      for (int32_t row = 1; row <= RankingRows; ++row) {
        const std::string name = "DIVER Name " + std::to_string(row);
        sqlite3_bind_int(side.AddRow, 1, row);
        sqlite3_bind_double(side.AddRow, 2, 300.0 - row);
        sqlite3_bind_int(side.AddRow, 3, row);
        sqlite3_bind_int(side.AddRow, 4, round % 6);
        sqlite3_bind_text(side.AddRow, 5, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(side.AddRow, 6, "TEAM", 4, SQLITE_STATIC);
        SQLiteSide::Step(side.AddRow);
      }
      sqlite3_bind_int(side.Find, 1, RankingRows / 2);
      if (!SQLiteSide::Step(side.Find)) State.SkipWithError("the diver was lost");
    }
  }
}

const bench::TRatioCase Cases[] = {
    {"ImportUpdates", KelvraImports, SQLiteImports},
};

}  // namespace

int main(int argc, char** argv) {
  // Both sides' tables exist before anything is timed.
  Kelvra();
  SQLite();
  return bench::RunRatioCases(argc, argv, Cases, "1.0");
}
