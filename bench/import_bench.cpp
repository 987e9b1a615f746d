// One transfer-file import's table work against SQLite prepared statements on the same two
// schemas (ScoreB with its 69 columns, TempResult with its two indexes), in one run and one
// temporary folder. Flushing is off on both sides (the session's ForceBufferFlush off,
// synchronous=OFF); every statement stands alone, as the program runs no transaction around an
// import. Prints both times, the Kelvra/SQLite ratio and each side's time per update.
//
// ImportUpdates: the table work of a rebuilt list, through the components: ScoreB's row edited
// field by field from text and posted, the flags read back, every TempResult row deleted from
// the last, 16 ranking rows inserted whole and the current diver located by start order.
// ProgramUpdates: the program's own update with a ranking of 40 where one diver's score moves:
// the transfer file written, read and checked, imported by the program's updater (the list
// rebuilt by what changed, a grid's window of 256 records following it) and its two pages
// composed; SQLite updates the record, reads the list, updates the changed row, finds the
// diver and reads the page's rows.
//
// Each side reports the rows of its ranking list after the runs and a checksum of their Place,
// Score (in tenths), StartOrder and Round.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "bridge/core/Update.h"
#include "bridge/core/WorkingTables.h"
#include "platform/rtl/codepage.h"
#include "tests/bridge/core/engine_tables.h"
#include "tests/fuzz/bridge_fakes.h"
#include "tests/support/tempfolder.h"

using namespace kdb;

namespace {

constexpr int32_t UpdatesPerRun = 200;
constexpr int32_t RankingRows = 16;
constexpr int32_t ProgramRankingRows = 40;

// CPU seconds the process has used so far (a loaded machine stretches wall time, not this).
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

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

// The ranking list's rows and checksum.
struct TTally {
  int64_t Rows = 0;
  int64_t Sum = 0;
  void Add(int32_t Place, double Score, int32_t StartOrder, int32_t Round) {
    ++Rows;
    Sum += Place + std::llround(Score * 10) + StartOrder + Round;
  }
};
void Report(benchmark::State& State, const TTally& Tally) {
  bench::ReportResult(State, Tally.Rows, static_cast<double>(Tally.Sum));
}

const char* const FlagColumns[] = {"Tots",      "ShowRank", "DoNotRank", "Place",    "Synch",   "Stations",
                                   "TeamEvent", "SBMode",   "DiveNo",    "Position", "Station", "EStart"};

// ---- Kelvra ------------------------------------------------------------------------------------

tidewell::testing::TEngineWorkingTables& Kelvra() {
  // TempResult as the program makes it: the session's temporary table.
  static tidewell::testing::TEngineWorkingTables tables(Scratch().Folder() + u"kelvra/", true);
  return tables;
}

// Every row of a ranking list dataset.
TTally ListTally(TKDBTable& List) {
  TTally tally;
  TField* place = List.FieldByName(u"Place");
  TField* score = List.FieldByName(u"Score");
  TField* start = List.FieldByName(u"StartOrder");
  TField* round = List.FieldByName(u"Round");
  for (List.First(); !List.ReadEof(); List.Next())
    tally.Add(place->ReadAsInteger(), score->ReadAsFloat(), start->ReadAsInteger(), round->ReadAsInteger());
  return tally;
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
      for (const char* flag : FlagColumns)
        benchmark::DoNotOptimize(scoreB.FieldByName(FromUtf8(flag))->ReadAsString());
      list.Last();
      while (!list.ReadIsEmpty()) list.Delete();
      for (int32_t row = 1; row <= RankingRows; ++row)
        list.InsertRecord({Variant(row), Variant(300.0 - row), Variant(row), Variant(round % 6),
                           Variant(u"DIVER Name " + IntToStr(row)), Variant(u"TEAM")});
      if (!list.Locate(u"StartOrder", Variant(RankingRows / 2), {}))
        State.SkipWithError("the diver was lost");
      list.Refresh();
    }
  }
  Report(State, ListTally(list));
}

// ---- The program's update on Kelvra --------------------------------------------------------------

// The transfer line of update Round: a ranking page (SBMode 2) whose record changes every round
// and whose diver Round % 40 + 1 has a score of its own.
std::string ProgramTransfer(int32_t Round) {
  std::string line = "UPDATE|a|POOL|0";
  for (int32_t index = 0; index < tidewell::ScoreBColumnCount; ++index) {
    const tidewell::TColumnDef& column = tidewell::ScoreBColumns[static_cast<size_t>(index)];
    std::string value = ItemText(column, index, Round);
    const KString name(column.Name);
    if (name == u"SBMode") value = "2";
    if (name == u"EStart") value = "5";
    if (name == u"Station") value = "0";
    if (name == u"Stations") value = "1";
    if (name == u"Synch") value = "False";
    // Ranked throughout: a flag that flipped every update would show or hide every place.
    if (name == u"DoNotRank") value = "False";
    line += "|" + value;
  }
  for (int32_t row = 1; row <= ProgramRankingRows; ++row) {
    int32_t tenths = 4000 - row * 50 + (row == Round % ProgramRankingRows + 1 ? Round % 7 : 0);
    line += "|" + std::to_string(row) + "|" + std::to_string(tenths / 10) + "." +
            std::to_string(tenths % 10) + "|5|DIVER Name" + std::to_string(row) + "|" + std::to_string(row) +
            "|TM";
  }
  return line + "|^\r\n";
}

// Writes update Round's transfer line into File, rewriting the file in place and then cutting
// it to the line's length. Emptying it first (an open that truncates) would free its block at
// every update, and where the disk is mounted with online discard that open then waits for the
// device to discard the block: milliseconds that belong to neither side's work and that swamp
// the update's own (both sides write their file this way).
void WriteTransfer(const std::filesystem::path& File, int32_t Round) {
  const std::string line = ProgramTransfer(Round);
  {
    std::fstream out(File, std::ios::binary | std::ios::in | std::ios::out);
    if (!out.is_open()) out.open(File, std::ios::binary | std::ios::out);
    out << line;
  }
  std::filesystem::resize_file(File, line.size());
}

// The ranking grid's link: a window of 256 records of the list.
class TGridLink final : public TDataLink {
 public:
  TGridLink() { WriteBufferCount(256); }
};

// The windows of an import, answering nothing but for the grid, which lets go of its window
// while the list is rebuilt, as the main window's grid does.
class TQuietViews final : public tidewell::IMainView, public tidewell::IHostsView {
 public:
  explicit TQuietViews(TGridLink& Grid) : FGrid(Grid) {}
  void ShowScoreboardStyle(int32_t) override {}
  void ShowDiveLabel(const KString&) override {}
  void ShowRankLabel(const KString&) override {}
  void ShowModeLabel(const KString&) override {}
  void SetRoundColumnWidth(int32_t) override {}
  void BeginListRebuild() override { FGrid.WriteBufferCount(1); }
  void EndListRebuild() override { FGrid.WriteBufferCount(256); }
  int32_t ReadListWindowRows() const override { return 256; }
  int32_t IndexOfHost(const KString&) const override { return -1; }
  int32_t AddHost(const KString&) override { return -1; }
  void SelectHost(int32_t) override {}

 private:
  TGridLink& FGrid;
};

void KelvraProgramUpdates(benchmark::State& State) {
  tidewell::testing::TEngineWorkingTables& tables = Kelvra();
  tidewell::fuzzing::TCountingLink link;
  tidewell::TEnglishTexts texts;
  tidewell::TDM dm(link, texts, tables.ScoreB(), tables.TempResult());
  dm.State.DataFolder = Scratch().Folder() + u"program/";
  std::filesystem::create_directories(tidewell::TransferFilePath(dm.State).parent_path());
  TGridLink grid;
  grid.WriteDataSource(&dm.TempResDS());
  TQuietViews views(grid);
  tidewell::TUpdater updater(dm, views, views);
  const std::filesystem::path file = tidewell::TransferFilePath(dm.State);
  int32_t round = 0;
  auto update = [&] {
    WriteTransfer(file, round++);
    updater.DoUpdate(file);
  };
  update();  // the first fills the record and the list
  const double cpuBefore = CpuSeconds();
  for (auto _ : State)
    for (int32_t update_ = 0; update_ < UpdatesPerRun; ++update_) update();
  if (link.Written == 0) State.SkipWithError("no page was composed");
  State.counters["cpu_us_per_update"] =
      (CpuSeconds() - cpuBefore) * 1e6 / (State.iterations() * UpdatesPerRun);
  grid.WriteDataSource(nullptr);
  Report(State, ListTally(tables.TempResult()));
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

// Binds a transfer item as the column's type, as the program's field converts it.
void BindItem(sqlite3_stmt* Statement, int Position, const tidewell::TColumnDef& Column,
              const std::string& Text) {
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

class SQLiteSide : public bench::SQLiteFile {
 public:
  explicit SQLiteSide(const char* FileName = "import.sqlite") : SQLiteFile(Scratch() / FileName) {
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
    ReadList =
        Prepare("SELECT rowid, Place, Score, StartOrder, Round, Name, TCode FROM TempResult ORDER BY rowid");
    ChangeRow = Prepare(
        "UPDATE TempResult SET Place = ?, Score = ?, StartOrder = ?, Round = ?, Name = ?, TCode = ? WHERE "
        "rowid = ?");
    PageRows =
        Prepare("SELECT Place, Score, Name, TCode FROM TempResult WHERE rowid >= ? ORDER BY rowid LIMIT 8");
    PageRecord = Prepare("SELECT EventTitle, MeetTitle FROM ScoreB");
  }
  ~SQLiteSide() {
    for (sqlite3_stmt* statement :
         {Update, Insert, Count, Flags, Clear, AddRow, Find, ReadList, ChangeRow, PageRows, PageRecord})
      sqlite3_finalize(statement);
  }
  // The record written (updated, or inserted into an empty ScoreB) with the text of column
  // Index from Text, then its flags read back.
  template <typename TextOf>
  void WriteRecord(TextOf Text) {
    sqlite3_step(Count);
    const bool hasRow = sqlite3_column_int(Count, 0) > 0;
    sqlite3_reset(Count);
    sqlite3_stmt* write = hasRow ? Update : Insert;
    for (size_t index = 0; index < tidewell::ScoreBColumns.size(); ++index)
      BindItem(write, static_cast<int>(index) + 1, tidewell::ScoreBColumns[index], Text(index));
    Step(write);
    if (sqlite3_step(Flags) == SQLITE_ROW)
      for (int column = 0; column < static_cast<int>(std::size(FlagColumns)); ++column)
        benchmark::DoNotOptimize(sqlite3_column_text(Flags, column));
    sqlite3_reset(Flags);
  }
  // Every row of the ranking list.
  TTally ListTally() {
    TTally tally;
    sqlite3_stmt* select = Prepare("SELECT Place, Score, StartOrder, Round FROM TempResult");
    while (sqlite3_step(select) == SQLITE_ROW)
      tally.Add(sqlite3_column_int(select, 0), sqlite3_column_double(select, 1),
                sqlite3_column_int(select, 2), sqlite3_column_int(select, 3));
    sqlite3_finalize(select);
    return tally;
  }
  // Steps to the end; answers whether a row came.
  static bool Step(sqlite3_stmt* Statement) {
    bool row = false;
    while (sqlite3_step(Statement) == SQLITE_ROW) row = true;
    sqlite3_reset(Statement);
    return row;
  }

  sqlite3_stmt *Update = nullptr, *Insert = nullptr, *Count = nullptr, *Flags = nullptr, *Clear = nullptr,
               *AddRow = nullptr, *Find = nullptr, *ReadList = nullptr, *ChangeRow = nullptr,
               *PageRows = nullptr, *PageRecord = nullptr;
};

SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

void SQLiteImports(benchmark::State& State) {
  SQLiteSide& side = SQLite();
  int32_t round = 0;
  for (auto _ : State) {
    for (int32_t update = 0; update < UpdatesPerRun; ++update, ++round) {
      side.WriteRecord([&](size_t index) {
        return ItemText(tidewell::ScoreBColumns[index], static_cast<int32_t>(index), round);
      });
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
  Report(State, side.ListTally());
}

// The same update's table work in SQL on a side of its own: the record written, its flags read,
// the list read and its changed row updated, the diver found and the page's rows read.
void SQLiteProgramUpdates(benchmark::State& State) {
  static SQLiteSide side("program.sqlite");
  const std::filesystem::path file = Scratch() / "program.txt";
  int32_t round = 0;
  auto update = [&] {
    WriteTransfer(file, round++);
    std::optional<tidewell::TTransferContent> content = tidewell::ReadTransferContent(file, u'.');
    side.WriteRecord([&](size_t index) { return ToUtf8(content->Items[index + tidewell::tiFirstField]); });
    // The list as it is, then each row that differs from the file's.
    std::vector<std::pair<int64_t, double>> rows;
    while (sqlite3_step(side.ReadList) == SQLITE_ROW)
      rows.emplace_back(sqlite3_column_int64(side.ReadList, 0), sqlite3_column_double(side.ReadList, 2));
    sqlite3_reset(side.ReadList);
    for (size_t row = 0; row < content->Rows.size(); ++row) {
      const tidewell::TRankingRow& wanted = content->Rows[row];
      const std::string name = ToUtf8(wanted.Name);
      sqlite3_stmt* put = row < rows.size() ? side.ChangeRow : side.AddRow;
      if (row < rows.size() && rows[row].second == wanted.Score.ToDouble()) continue;
      sqlite3_bind_int(put, 1, wanted.Place.value_or(0));
      sqlite3_bind_double(put, 2, wanted.Score.ToDouble());
      sqlite3_bind_int(put, 3, wanted.StartOrder);
      sqlite3_bind_int(put, 4, wanted.Round);
      sqlite3_bind_text(put, 5, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(put, 6, "TM", 2, SQLITE_STATIC);
      if (put == side.ChangeRow) sqlite3_bind_int64(put, 7, rows[row].first);
      SQLiteSide::Step(put);
    }
    sqlite3_bind_int(side.Find, 1, 5);
    if (!SQLiteSide::Step(side.Find)) State.SkipWithError("the diver was lost");
    if (sqlite3_step(side.PageRecord) == SQLITE_ROW)
      benchmark::DoNotOptimize(sqlite3_column_text(side.PageRecord, 0));
    sqlite3_reset(side.PageRecord);
    sqlite3_bind_int(side.PageRows, 1, 1);
    while (sqlite3_step(side.PageRows) == SQLITE_ROW)
      benchmark::DoNotOptimize(sqlite3_column_text(side.PageRows, 2));
    sqlite3_reset(side.PageRows);
  };
  update();
  const double cpuBefore = CpuSeconds();
  for (auto _ : State)
    for (int32_t update_ = 0; update_ < UpdatesPerRun; ++update_) update();
  State.counters["cpu_us_per_update"] =
      (CpuSeconds() - cpuBefore) * 1e6 / (State.iterations() * UpdatesPerRun);
  Report(State, side.ListTally());
}

const bench::TRatioCase Cases[] = {
    {"ImportUpdates", KelvraImports, SQLiteImports},
    {"ProgramUpdates", KelvraProgramUpdates, SQLiteProgramUpdates},
};

}  // namespace

int main(int argc, char** argv) {
  // Each side's tables exist before anything of it is timed.
  return bench::RunRatioCases(argc, argv, Cases, "1.0", {[] { Kelvra(); }, [] { SQLite(); }});
}
