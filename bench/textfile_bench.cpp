// Delimited-text export and import of 100,000 TempResult-shaped rows (Place, Score, StartOrder,
// Round, Name, TCode, with TempResult's two indexes) against SQLite in one run and one temporary
// folder. Export: Kelvra's EXPORT TABLE into a store file; SQLite writes the same text from a
// SELECT. Import: Kelvra's IMPORT TABLE of that file into an emptied copy; SQLite parses the same
// file into a prepared INSERT, all rows in one transaction. Flushing is off on both sides (the
// session's FlushWrites, synchronous=OFF). Each side reports a row count and a checksum: of the
// lines of the file it exported (the integer fields and the texts' lengths; a number's format may
// differ), and of the table it imported or copied into (COUNT and the numeric columns' SUMs).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_kelvra.h"
#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t RowCount = 100000;

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbtextbench");
  return folder;
}
std::string StorePath(const std::string& Name) {
  return ToUtf8(Scratch().Folder()) + "files/" + Name;
}

const char* const TableColumns =
    " (Place INTEGER, Score FLOAT, StartOrder INTEGER, Round INTEGER, Name VARCHAR(80), TCode VARCHAR(9))";

// The seeded rows as both sides write them: numbers plain, texts quoted, CR LF after each line.
std::string SourceText() {
  std::string text;
  for (int32_t row = 0; row < RowCount; ++row) {
    text += std::to_string(row % 40 + 1) + "," + std::to_string((row * 37 % 1000) / 4.0).substr(0, 6) + "," +
            std::to_string(row) + "," + std::to_string(row % 5) + ",\"Diver number " + std::to_string(row) +
            " of the meet\",\"T" + std::to_string(row % 997) + "\"\r\n";
  }
  return text;
}

// ---- Kelvra ------------------------------------------------------------------------------------

class KelvraSide : public bench::KelvraDatabase {
 public:
  KelvraSide() : KelvraDatabase(Scratch().Folder()) {
    AddStore(Session(), u"Files", u"files");
    for (const char* name : {"TempResult", "Copy"}) {
      Run(std::string("CREATE TABLE ") + name + TableColumns);
      Run(std::string("CREATE INDEX PrimaryKey") + name + " ON " + name + " (Score DESC, Place, StartOrder)");
      Run(std::string("CREATE INDEX StartOrder") + name + " ON " + name + " (StartOrder)");
    }
    std::filesystem::create_directories(StorePath(""));
    std::ofstream(StorePath("source.txt"), std::ios::binary) << SourceText();
    Run("IMPORT TABLE TempResult FROM \"source.txt\" IN STORE \"Files\" ENCODING ANSI");
  }

  static std::string ExportPath() { return StorePath("kelvra.txt"); }
  void Export() { Run("EXPORT TABLE TempResult TO \"kelvra.txt\" IN STORE \"Files\" ENCODING ANSI"); }
  void Import() { Run("IMPORT TABLE Copy FROM \"kelvra.txt\" IN STORE \"Files\" ENCODING ANSI"); }
  void Empty() { Run("DELETE FROM Copy"); }
  void Copy() { Run("INSERT INTO Copy SELECT * FROM TempResult"); }
};

// ---- SQLite ------------------------------------------------------------------------------------

class SQLiteSide : public bench::SQLiteFile {
 public:
  SQLiteSide() : SQLiteFile(Scratch() / "d.sqlite") {
    std::filesystem::create_directories(StorePath(""));
    for (const char* name : {"TempResult", "Copy"}) {
      Execute((std::string("CREATE TABLE ") + name + TableColumns).c_str());
      Execute(
          (std::string("CREATE INDEX PrimaryKey") + name + " ON " + name + " (Score DESC, Place, StartOrder)")
              .c_str());
      Execute((std::string("CREATE INDEX StartOrder") + name + " ON " + name + " (StartOrder)").c_str());
    }
    Parse(SourceText(), "TempResult");
  }

  // The rows as the same delimited text, written in blocks of 64 KB.
  void Export() {
    std::ofstream file(StorePath("sqlite.txt"), std::ios::binary | std::ios::trunc);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(FDatabase, "SELECT * FROM TempResult", -1, &select, nullptr);
    std::string text;
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int column = 0; column < 6; ++column) {
        if (column > 0) text += ',';
        const char* value = reinterpret_cast<const char*>(sqlite3_column_text(select, column));
        if (value == nullptr) continue;
        if (column >= 4) {
          text += '"';
          for (const char* at = value; *at != 0; ++at) {
            if (*at == '"') text += '"';
            text += *at;
          }
          text += '"';
        } else {
          text += value;
        }
      }
      text += "\r\n";
      if (text.size() > 65535) {
        file << text;
        text.clear();
      }
    }
    file << text;
    sqlite3_finalize(select);
  }
  void Import() {
    std::ifstream in(StorePath("sqlite.txt"), std::ios::binary);
    Parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "Copy");
  }
  static std::string ExportPath() { return StorePath("sqlite.txt"); }
  void Empty() { Execute("DELETE FROM Copy"); }
  void Copy() { Execute("INSERT INTO Copy SELECT * FROM TempResult"); }

 private:
  // Each line's fields (texts quoted, doubled quotes inside) into a prepared INSERT.
  void Parse(const std::string& Text, const char* Table) {
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(FDatabase,
                       (std::string("INSERT INTO ") + Table + " VALUES (?, ?, ?, ?, ?, ?)").c_str(), -1,
                       &insert, nullptr);
    Execute("BEGIN");
    size_t at = 0;
    std::string field;
    while (at < Text.size()) {
      for (int column = 1; column <= 6; ++column) {
        field.clear();
        bool quoted = at < Text.size() && Text[at] == '"';
        if (quoted) {
          for (++at; at < Text.size(); ++at) {
            if (Text[at] == '"') {
              if (at + 1 < Text.size() && Text[at + 1] == '"') {
                field += '"';
                ++at;
                continue;
              }
              ++at;
              break;
            }
            field += Text[at];
          }
        } else {
          while (at < Text.size() && Text[at] != ',' && Text[at] != '\r') field += Text[at++];
        }
        if (at < Text.size() && Text[at] == ',') ++at;
        if (field.empty() && !quoted)
          sqlite3_bind_null(insert, column);
        else if (quoted)
          sqlite3_bind_text(insert, column, field.c_str(), static_cast<int>(field.size()), SQLITE_TRANSIENT);
        else if (column == 2)
          sqlite3_bind_double(insert, column, std::stod(field));
        else
          sqlite3_bind_int(insert, column, std::stoi(field));
      }
      while (at < Text.size() && (Text[at] == '\r' || Text[at] == '\n')) ++at;
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    Execute("COMMIT");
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

// The lines of an exported file: their count, and the sum of the integer fields (Place,
// StartOrder, Round) and of the lengths of the quoted texts (quotes not counted).
std::pair<int64_t, double> FileTally(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  int64_t lines = 0;
  double sum = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    ++lines;
    size_t field = 0, start = 0;
    bool quoted = false;
    for (size_t at = 0; at <= line.size(); ++at) {
      if (at < line.size() && line[at] == '"') quoted = !quoted;
      if (at < line.size() && (quoted || line[at] != ',')) continue;
      const std::string text = line.substr(start, at - start);
      if (field == 0 || field == 2 || field == 3)
        sum += std::atof(text.c_str());
      else if (field >= 4 && text.size() >= 2)
        sum += static_cast<double>(text.size() - 2);
      ++field;
      start = at + 1;
    }
  }
  return {lines, sum};
}

// The third case copies the rows by INSERT ... SELECT: the same inserts without a file, what an
// import cannot be faster than.
enum TCase { csExport, csImport, csCopy };
const char* const CaseNames[] = {"DelimitedExport", "DelimitedImport", "InsertSelect"};

template <typename TSide>
void RunCase(benchmark::State& State, TSide& Side, TCase Case) {
  // The import reads what the side's own export wrote.
  if (Case == csImport) Side.Export();
  for (auto _ : State) {
    if (Case == csExport) {
      Side.Export();
    } else {
      State.PauseTiming();
      Side.Empty();
      State.ResumeTiming();
      if (Case == csImport)
        Side.Import();
      else
        Side.Copy();
    }
  }
  if (Case == csExport) {
    const auto [lines, sum] = FileTally(Side.ExportPath());
    bench::ReportResult(State, lines, sum);
  } else {
    bench::ReportResult(
        State, static_cast<int64_t>(Side.FirstRowSum("SELECT COUNT(*) FROM Copy")),
        Side.FirstRowSum("SELECT SUM(Place), SUM(Score), SUM(StartOrder), SUM(\"Round\") FROM Copy"));
  }
}

template <TCase Case>
void KelvraCase(benchmark::State& State) {
  RunCase(State, Kelvra(), Case);
}
template <TCase Case>
void SQLiteCase(benchmark::State& State) {
  RunCase(State, SQLite(), Case);
}

const bench::TRatioCase Cases[] = {
    {CaseNames[csExport], KelvraCase<csExport>, SQLiteCase<csExport>},
    {CaseNames[csImport], KelvraCase<csImport>, SQLiteCase<csImport>},
    {CaseNames[csCopy], KelvraCase<csCopy>, SQLiteCase<csCopy>},
};

}  // namespace

int main(int argc, char** argv) {
  // Each side's database is made and filled before anything of it is timed.
  return bench::RunRatioCases(argc, argv, Cases, "2 for export, 3 for import",
                              {[] { Kelvra(); }, [] { SQLite(); }});
}
