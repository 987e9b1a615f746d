// The cursor stream against SQLite in one run, on 100,000 TempResult-shaped rows (Place, Score,
// StartOrder, Round, Name, TCode; ordered by Score descending, Place, StartOrder; a StartOrder
// index). Save: Kelvra writes the cursor stream into memory, SQLite reads every row into a
// buffer. Load: Kelvra loads that stream into an empty table, SQLite inserts the buffered rows
// with a prepared statement in one transaction. Emptying the target between iterations is not
// timed; neither side forces flushes (SQLite's synchronous=OFF). Each side reports the row count
// and a checksum of the rows: for the save, of what it saved (Kelvra's stream loaded into the
// empty target, untimed; SQLite's buffer decoded), for the load, of the loaded table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "bench/bench_sqlite.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/exec/kdbexec_cursor.h"
#include "tests/engine/storage/tablemgr_fixture.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Runs two pairs of timed functions, each pair doing the same work on two engines and ending in a
// tally that can be compared. Each engine's state is one object, built on first use, that holds a
// filled source table, a target table and an in-memory copy of the source rows. The save functions
// rebuild that copy in every iteration; the load functions put it into the emptied target and make
// it themselves when it is still empty. Both sources are filled from the same functions of the
// keys 1 to RowCount, so equal tallies are expected.
constexpr int32_t RowCount = 100000;

// First called inside a side's constructor, so the folder is complete before either side is and,
// as a static, is destroyed after both.
testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbstreambench");
  return folder;
}

// Row Key's values: scores repeat so the ordering index has ties broken by Place.
int32_t PlaceFor(int32_t Key) {
  return Key % 500 + 1;
}
// Runs from 0.0 to 999.9: key 1 gives 791.9, key 2 gives 583.8. Keys 10,000 apart share both score
// and place, so StartOrder settles their order in the index. The product stays within int32_t up
// to key 271,181, which limits how far RowCount can grow.
double ScoreFor(int32_t Key) {
  return (Key * 7919 % 10000) / 10.0;
}
std::string NameFor(int32_t Key) {
  return "Diver number " + std::to_string(Key) + " of the club";
}
// At most six characters, inside the column's nine; key 100,000 wraps to "T0".
std::string CodeFor(int32_t Key) {
  return "T" + std::to_string(Key % 100000);
}

// The row count and a checksum of the rows; the score counted in tenths, so the sum is exact in
// any order.
struct TTally {
  int64_t Rows = 0;
  int64_t Sum = 0;
  void Add(int32_t Place, double Score, int32_t StartOrder, int32_t Round, size_t NameLength,
           size_t CodeLength) {
    ++Rows;
    // llround makes the whole addition 64-bit. That width is needed: the StartOrder values alone
    // add up to 5,000,050,000.
    Sum +=
        Place + std::llround(Score * 10) + StartOrder + Round + static_cast<int64_t>(NameLength + CodeLength);
  }
};
void Report(benchmark::State& State, const TTally& Tally) {
  bench::ReportResult(State, Tally.Rows, static_cast<double>(Tally.Sum));
}

// ---- Kelvra ------------------------------------------------------------------------------------

void BuildTempResults(TableBuilder& Build) {
  for (const char16_t* name : {u"TempResult", u"Loaded"}) {
    Build.Table(name);
    Build.Column(u"Place", DataTypeInteger);
    Build.Column(u"Score", DataTypeFloat);
    Build.Column(u"StartOrder", DataTypeInteger);
    Build.Column(u"Round", DataTypeInteger);
    Build.Column(u"Name", DataTypeCharacter, 80, SubTypeVarying);
    Build.Column(u"TCode", DataTypeCharacter, 9, SubTypeVarying);
    // The table's name is appended to keep the index names of the two tables distinct. The minus
    // sign marks the descending column, as DESC does in SQLite's index.
    Build.Index(KString(u"ByScore") + name, IndexTypeIndex, {u"-Score", u"Place", u"StartOrder"});
    Build.Index(KString(u"ByStartOrder") + name, IndexTypeIndex, {u"StartOrder"});
  }
}

struct KelvraSide {
  KelvraSide() {
    RegisterLocalCursors();
    Session = std::make_unique<TableSession>(Scratch().Folder(), BuildTempResults);
    Source = Open(u"TempResult");
    Target = Open(u"Loaded");
    // One row object serves every insert, so it is initialized again before each key's values are
    // written.
    std::unique_ptr<TKDBCursorRow> row = Source->CreateRow(true);
    Source->BeginUpdate();
    for (int32_t key = 1; key <= RowCount; ++key) {
      Source->InitializeRow(*row);
      TKDBRowValues& values = row->ReadValues();
      // Values are numbered from 1, in the order in which BuildTempResults adds the columns.
      values.GetValue(1)->WriteAsInteger(PlaceFor(key));
      values.GetValue(2)->WriteAsDouble(ScoreFor(key));
      values.GetValue(3)->WriteAsInteger(key);
      values.GetValue(4)->WriteAsInteger(key % 3 + 1);
      values.GetValue(5)->WriteAsString(FromUtf8(NameFor(key)));
      values.GetValue(6)->WriteAsString(FromUtf8(CodeFor(key)));
      Source->Insert(*row);
      // Happens ten times, the last at key 100,000, just before EndUpdate.
      if (key % 10000 == 0) Source->FlushUpdate();
    }
    Source->EndUpdate();
  }
  // The cursors work on table managers obtained from Session, so they are released while it still
  // exists.
  ~KelvraSide() {
    Source.reset();
    Target.reset();
  }
  std::unique_ptr<TKDBLocalCursor> Open(KStringView Table) {
    TKDBTableManager& manager = Session->Open(Table);
    std::unique_ptr<TKDBCursor> made = CreateCursor(manager, KString(Table), false, false, false);
    // The cast is unchecked: it relies on CreateCursor returning a local cursor for these
    // arguments. Ownership moves from the base pointer to the derived one.
    return std::unique_ptr<TKDBLocalCursor>(static_cast<TKDBLocalCursor*>(made.release()));
  }
  // Every row of the target.
  TTally ReadTarget() {
    TTally tally;
    std::unique_ptr<TKDBCursorRow> row = Target->CreateRow(true);
    for (Target->First(); !Target->ReadEoF(); Target->Next()) {
      Target->GetCurrentRow(*row, false);
      TKDBRowValues& values = row->ReadValues();
      // Text lengths are in KString units here and in UTF-8 bytes on the SQLite side. They agree
      // because the names and codes are plain ASCII.
      tally.Add(values.GetValue(1)->ReadAsInteger(), values.GetValue(2)->ReadAsDouble(),
                values.GetValue(3)->ReadAsInteger(), values.GetValue(4)->ReadAsInteger(),
                values.GetValue(5)->ReadAsString().size(), values.GetValue(6)->ReadAsString().size());
    }
    return tally;
  }
  // Saved loaded into the emptied target.
  void LoadSaved() {
    Target->Empty(false);
    Saved.WritePosition(0);
    Target->LoadFromStream(Saved, 0);
  }

  std::unique_ptr<TableSession> Session;
  std::unique_ptr<TKDBLocalCursor> Source;
  std::unique_ptr<TKDBLocalCursor> Target;
  TKDBMemoryStream Saved{-1};
};

KelvraSide& Kelvra() {
  static KelvraSide side;
  return side;
}

void KelvraSave(benchmark::State& State) {
  KelvraSide& side = Kelvra();
  for (auto _ : State) {
    // Leaves one copy of the table in the stream however many iterations run; the last copy stays
    // for LoadSaved and KelvraLoad.
    side.Saved.Truncate();
    side.Source->SaveToStream(side.Saved, false);
  }
  State.counters["bytes"] = static_cast<double>(side.Saved.ReadSize());
  side.LoadSaved();
  Report(State, side.ReadTarget());
}

void KelvraLoad(benchmark::State& State) {
  KelvraSide& side = Kelvra();
  // Covers a run in which no save came first. It stands before the loop, so it is not timed.
  if (side.Saved.ReadSize() == 0) side.Source->SaveToStream(side.Saved, false);
  for (auto _ : State) {
    State.PauseTiming();
    side.Target->Empty(false);
    side.Saved.WritePosition(0);
    State.ResumeTiming();
    side.Target->LoadFromStream(side.Saved, 0);
  }
  Report(State, side.ReadTarget());
}

// ---- SQLite ------------------------------------------------------------------------------------

struct SQLiteSide : bench::SQLiteFile {
  SQLiteSide() : SQLiteFile(ToUtf8(Scratch().Folder()) + "stream.sqlite") {
    for (const char* name : {"TempResult", "Loaded"}) {
      std::string table = name;
      Execute(("CREATE TABLE " + table +
               " (Place INTEGER, Score FLOAT, StartOrder INTEGER, Round INTEGER, Name VARCHAR(80), "
               "TCode VARCHAR(9));"
               "CREATE INDEX ByScore" +
               table + " ON " + table + " (Score DESC, Place ASC, StartOrder ASC);CREATE INDEX ByStartOrder" +
               table + " ON " + table + " (StartOrder ASC)")
                  .c_str());
    }
    // One transaction for the whole fill; otherwise each insert would be its own commit.
    Execute("BEGIN");
    sqlite3_stmt* insert = Prepare("INSERT INTO TempResult VALUES (?, ?, ?, ?, ?, ?)");
    for (int32_t key = 1; key <= RowCount; ++key) {
      std::string name = NameFor(key), code = CodeFor(key);
      sqlite3_bind_int(insert, 1, PlaceFor(key));
      sqlite3_bind_double(insert, 2, ScoreFor(key));
      sqlite3_bind_int(insert, 3, key);
      sqlite3_bind_int(insert, 4, key % 3 + 1);
      // SQLITE_TRANSIENT makes SQLite copy the text, since both strings die at the end of this
      // pass.
      sqlite3_bind_text(insert, 5, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A stepped statement must be reset before it can take new bindings.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Execute("COMMIT");
  }
  // Copies raw bytes in the machine's own byte order with no padding, which suits a buffer read
  // back in the same process.
  void Append(const void* Data, size_t Size) {
    const auto* bytes = static_cast<const uint8_t*>(Data);
    Buffer.insert(Buffer.end(), bytes, bytes + Size);
  }
  // Every row into Buffer: four numbers, then each text with its length.
  void ReadRows() {
    // Keeps the capacity, so later iterations avoid the growth the first one pays for.
    Buffer.clear();
    sqlite3_stmt* select = Prepare("SELECT Place, Score, StartOrder, Round, Name, TCode FROM TempResult");
    while (sqlite3_step(select) == SQLITE_ROW) {
      int32_t place = sqlite3_column_int(select, 0);
      double score = sqlite3_column_double(select, 1);
      int32_t start = sqlite3_column_int(select, 2);
      int32_t round = sqlite3_column_int(select, 3);
      Append(&place, 4), Append(&score, 8), Append(&start, 4), Append(&round, 4);
      for (int column = 4; column < 6; ++column) {
        int32_t length = sqlite3_column_bytes(select, column);
        Append(&length, 4);
        // SQLite's pointer is good only until the next step, so the text is copied at once,
        // without a terminator.
        Append(sqlite3_column_text(select, column), static_cast<size_t>(length));
      }
    }
    sqlite3_finalize(select);
  }
  // The rows in Buffer.
  TTally ReadBuffer() const {
    TTally tally;
    for (size_t at = 0; at < Buffer.size();) {
      int32_t place = 0, start = 0, round = 0, name = 0, code = 0;
      double score = 0;
      std::memcpy(&place, &Buffer[at], 4), std::memcpy(&score, &Buffer[at + 4], 8);
      std::memcpy(&start, &Buffer[at + 12], 4), std::memcpy(&round, &Buffer[at + 16], 4);
      std::memcpy(&name, &Buffer[at + 20], 4);
      // The code's length follows the name's bytes. For key 1 the name takes 26 bytes, so it lies
      // at offset 50; with the two bytes of "T1" the row ends at 28 + 26 + 2 = 56, where the next
      // begins.
      std::memcpy(&code, &Buffer[at + 24 + static_cast<size_t>(name)], 4);
      at += 28 + static_cast<size_t>(name) + static_cast<size_t>(code);
      tally.Add(place, score, start, round, static_cast<size_t>(name), static_cast<size_t>(code));
    }
    return tally;
  }
  // Every row of Loaded.
  TTally ReadLoaded() {
    TTally tally;
    sqlite3_stmt* select = Prepare("SELECT Place, Score, StartOrder, Round, Name, TCode FROM Loaded");
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Fetches the texts themselves, as ReadTarget does, although the tally needs only their
      // lengths. Doing it in a separate statement puts it before the length calls, whose order as
      // arguments is not fixed.
      sqlite3_column_text(select, 4), sqlite3_column_text(select, 5);
      tally.Add(sqlite3_column_int(select, 0), sqlite3_column_double(select, 1),
                sqlite3_column_int(select, 2), sqlite3_column_int(select, 3),
                static_cast<size_t>(sqlite3_column_bytes(select, 4)),
                static_cast<size_t>(sqlite3_column_bytes(select, 5)));
    }
    sqlite3_finalize(select);
    return tally;
  }
  // Adds to whatever Loaded holds, and no unique key stops duplicates, so the caller empties the
  // table first.
  void InsertRows() {
    Execute("BEGIN");
    sqlite3_stmt* insert = Prepare("INSERT INTO Loaded VALUES (?, ?, ?, ?, ?, ?)");
    for (size_t at = 0; at < Buffer.size();) {
      int32_t place = 0, start = 0, round = 0;
      double score = 0;
      std::memcpy(&place, &Buffer[at], 4), std::memcpy(&score, &Buffer[at + 4], 8);
      std::memcpy(&start, &Buffer[at + 12], 4), std::memcpy(&round, &Buffer[at + 16], 4);
      // Skips the 20 bytes of numbers; from here the offset stands on a text's length, and the
      // loop below moves it past both texts to the next row.
      at += 20;
      sqlite3_bind_int(insert, 1, place);
      sqlite3_bind_double(insert, 2, score);
      sqlite3_bind_int(insert, 3, start);
      sqlite3_bind_int(insert, 4, round);
      for (int column = 5; column <= 6; ++column) {
        int32_t length = 0;
        std::memcpy(&length, &Buffer[at], 4);
        // The length is passed explicitly because the buffered text has no terminator.
        sqlite3_bind_text(insert, column, reinterpret_cast<const char*>(&Buffer[at + 4]), length,
                          SQLITE_TRANSIENT);
        at += 4 + static_cast<size_t>(length);
      }
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Execute("COMMIT");
  }

  // Kept between benchmarks: SQLiteLoad inserts what the last ReadRows left here.
  std::vector<uint8_t> Buffer;
};

SQLiteSide& SQLite() {
  static SQLiteSide side;
  return side;
}

void SQLiteSave(benchmark::State& State) {
  SQLiteSide& side = SQLite();
  for (auto _ : State) side.ReadRows();
  State.counters["bytes"] = static_cast<double>(side.Buffer.size());
  Report(State, side.ReadBuffer());
}

void SQLiteLoad(benchmark::State& State) {
  SQLiteSide& side = SQLite();
  // Lets the load run without a save before it; the read is outside the timed loop.
  if (side.Buffer.empty()) side.ReadRows();
  for (auto _ : State) {
    State.PauseTiming();
    // Runs before each pass, so the final tally covers one load and not the sum of all iterations.
    side.Execute("DELETE FROM Loaded");
    State.ResumeTiming();
    side.InsertRows();
  }
  Report(State, side.ReadLoaded());
}

// Each entry pairs the Kelvra function with the SQLite function that does the same work.
const bench::TRatioCase Cases[] = {{"StreamSave", KelvraSave, SQLiteSave},
                                   {"StreamLoad", KelvraLoad, SQLiteLoad}};

}  // namespace

int main(int argc, char** argv) {
  // Each side's source table is filled before anything of it is timed.
  return bench::RunRatioCases(argc, argv, Cases, "2 for save, 3 for load",
                              {[] { Kelvra(); }, [] { SQLite(); }});
}
