// The row file: free-row reuse (last deleted first, RowIDs never reused), BLOB chains handed to
// the reusing insert, versions across an empty, the navigator's ends; crafted damage refused on
// fetch, found by the structure check and repaired; row locks refused between two sessions of
// one process and between two processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenginemgr.h"
#include "engine/storage/kdbstorage_blob.h"
#include "engine/storage/kdbstorage_rowset.h"
#include "platform/os/ossystem.h"
#include "tests/engine/catalog/column_fixture.h"
#include "tests/engine/storage/services_fake.h"
#include "tests/engine/storage/storage_helpers.h"
#include "tests/engine/storage/tablefile_fakes.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing::rowset {
namespace {

constexpr size_t HeaderArea = 16384;
// Common header offsets of the free-list head and the row file's own fields.
constexpr size_t NextFreeOffset = 45;
constexpr size_t RowCountOffset = 54;
constexpr size_t LastRowIDOffset = 58;
constexpr size_t LastNumOffset = 54 + 21 + 4;  // the identity column Num's last value

// The table's files as the row file sees them: buffers sized by the column layout.
class RowsFakeTable : public FakeTable {
 public:
  TKDBTableFileDefinition Definition() const {
    TKDBTableFileDefinition definition = FakeTable::Definition();
    definition.RowBufferSize = RowSize;
    definition.BlobBlockSize = 128;
    definition.RowCacheBytes = RowSize * 8;  // small: rows are read back from disk
    return definition;
  }
  int32_t RowSize = 0;
};

// Table T (__RowID, Num INTEGER identity from 100, Name VARCHAR(10), Photo BLOB) in a scratch
// folder.
class RowsetTest : public CatalogTest {
 public:
  // One session's row file, BLOB file and navigator; it is the row file's table, and its BLOB
  // access stores values in its own BLOB file under the row's version.
  struct Session final : TKDBRowsetFileTable {
    Session(RowsetTest& Test, TKDBFileManager& Files)
        : FTest(Test),
          Owner(Test.View, Files, Test.Settings, Test.Folder),
          Rows(&Owner, Test.View.Definition(), this),
          Blobs(&Owner, Test.View.Definition()) {
      Owner.Files = {&Rows, &Blobs};
      Rows.InitializeHeader();
      Blobs.InitializeHeader();
      Rows.CreateAndOpen();
      Blobs.CreateAndOpen();
      Navigator = std::make_unique<TKDBRowsetNavigator>(&Rows);
    }
    ~Session() {
      Navigator.reset();
      Rows.Close();
      Blobs.Close();
    }

    TKDBColumns* ReadRowColumns() override { return Shown != nullptr ? Shown : &FTest.Table->Columns; }
    TKDBRowBlobAccess* ReadRowBlobAccess() override { return &BlobAccess; }
    TKDBComputedColumnEvaluator* ReadRowEvaluator() override { return &FTest.Services; }
    void StartProgress(const KString&) override {}
    void EndProgress() override {}

    // Values over a private row, cleared, for an insert.
    std::unique_ptr<TKDBRowsetRowValues> Draft(std::unique_ptr<TKDBRowsetRow>& Row) {
      Row = Rows.CreateNewRow();
      auto values = std::make_unique<TKDBRowsetRowValues>(CharacterSetAnsi, FTest.Table->Columns, &BlobAccess,
                                                          &FTest.Services);
      values->WriteRow(Row.get());
      values->Clear();
      return values;
    }
    // Inserts a row the way the table manager does; answers its number.
    int32_t Insert(const std::string& Name, const ByteVector& Photo = {}) {
      std::unique_ptr<TKDBRowsetRow> row;
      auto values = Draft(row);
      values->GetValue(0)->WriteAsInteger(Rows.GetLastRowID());
      values->GetValue(1)->WriteAsInteger(Rows.GetLastValue(1));
      values->GetValue(2)->WriteAsString(FromUtf8(Name));
      if (!Photo.empty())
        values->GetValue(3)->ReadBlobStream()->Write(Photo.data(), static_cast<int32_t>(Photo.size()));
      int32_t number = 0, counter = 0;
      Navigator->Insert(Rows.GetLastVersion(), *values, number, counter);
      EXPECT_EQ(counter, 1);
      return number;
    }
    void Delete(int32_t Number) {
      int32_t counter = 0;
      Navigator->Delete(Navigator->ReadRowValues(), Number, counter);
    }
    // Positions the navigator on row Number and answers its values.
    TKDBRowsetRowValues& At(int32_t Number) {
      bool changes = false;
      EXPECT_TRUE(Navigator->GotoNumber(Number, 0, changes));
      EXPECT_FALSE(changes);
      EXPECT_EQ(Navigator->ReadRowNumber(), Number);
      return Navigator->ReadRowValues();
    }
    std::string Name(int32_t Number) {
      TKDBRowValue* value = At(Number).GetValue(2);
      return value->ReadNull() ? "<null>" : ToUtf8(value->ReadAsString());
    }
    ByteVector Photo(int32_t Number) {
      TKDBMemoryStream* stream = At(Number).GetValue(3)->ReadBlobStream();
      const uint8_t* memory = stream->ReadMemory();
      return stream->ReadSize() == 0 ? ByteVector{} : ByteVector(memory, memory + stream->ReadSize());
    }
    void Save() {
      Rows.WriteChanges(false);
      Blobs.WriteChanges(false);
    }
    // The findings of a structure check, repairing when asked (the repair is written).
    std::vector<KString> Verify(bool Repair) {
      Save();
      Owner.Messages.clear();
      bool found = false;
      EXPECT_TRUE(Rows.Verify(found, Repair));
      EXPECT_EQ(found, !Owner.Messages.empty());
      if (Repair) Save();
      return Owner.Messages;
    }

    RowsetTest& FTest;
    FakeOwner Owner;
    TKDBRowsetManager Rows;
    TKDBBlobManager Blobs;
    BlobFileAccess BlobAccess{Blobs};
    std::unique_ptr<TKDBRowsetNavigator> Navigator;
    TKDBColumns* Shown = nullptr;  // borrowed: the column list shown instead of T's; null: T's
  };

  RowsetTest() {
    Settings.WriteCharacterSet(CharacterSetAnsi);
    TKDBColumn* num = Table->AddColumn(u"Num", DataTypeInteger);
    num->WriteIdentity(true);
    num->WriteSeedValue(100);
    Table->AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 10);
    Table->AddColumn(u"Photo", DataTypeLargeObject);
    Table->Columns.BuildRowLayout();
    View.RowSize = RoundUpToMultiple(Table->Columns.ReadRowsetRowSize(), 8);
  }
  void SetUp() override { Files.Initialize(); }
  void TearDown() override { os::SetFaultInjector(nullptr); }

  KString RowPath() const { return Folder + u"Scores.KDBTbl"; }
  size_t RowAt(int32_t Number) const { return HeaderArea + static_cast<size_t>(Number - 1) * View.RowSize; }
  size_t NameAt(int32_t Number) const {
    return RowAt(Number) + static_cast<size_t>(Table->Columns.GetColumn(2)->ReadRowOffset());
  }
  // Stores RowCount rows named "abcdefg" and answers a session of its own opened after, which
  // has read the first back as stored.
  std::unique_ptr<Session> StoreNamesAndReopen(int32_t RowCount) {
    {
      Session session(*this, Files);
      for (int32_t index = 1; index <= RowCount; ++index) session.Insert("abcdefg");
      session.Save();
    }
    auto session = std::make_unique<Session>(*this, Files);
    EXPECT_EQ(session->Name(1), "abcdefg");
    return session;
  }

  testing_support::TTempFolder Scratch{"kdbrows"};
  KString Folder = Scratch.Folder();
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  RowsFakeTable View;
  FakeTableManagerServices Services;
};

// The clock the header's Updated time is read from, set by the test while it lives.
struct WallClock : os::TOSClock {
  WallClock() { os::SetClock(this); }
  ~WallClock() override { os::SetClock(nullptr); }
  int64_t UnixTimeMs() override { return Now; }
  int32_t UtcOffsetSeconds(int64_t) override { return 3600; }
  int64_t Now = 1700000000000;
};

ByteVector Pattern(int32_t Size, int32_t Seed) {
  ByteVector bytes(static_cast<size_t>(Size));
  for (size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<uint8_t>(index * 7 + Seed);
  return bytes;
}

TEST_F(RowsetTest, DeletedRowsAreReusedLastFirstWithFreshRowIDs) {
  {
    Session session(*this, Files);
    for (int32_t index = 1; index <= 10; ++index)
      EXPECT_EQ(session.Insert("r" + std::to_string(index)), index);
    session.Delete(5);
    session.Delete(9);
    EXPECT_EQ(session.Rows.ReadRowCount(), 8);
    session.Save();
  }
  Session session(*this, Files);
  EXPECT_EQ(session.Rows.ReadNextFreeNumber(), 9);
  EXPECT_EQ(session.Insert("new1"), 9);
  EXPECT_EQ(session.Insert("new2"), 5);
  EXPECT_EQ(session.Insert("new3"), 11);  // the list is empty: the file grows
  for (int32_t number : {9, 5}) {
    EXPECT_EQ(session.Navigator->ReadRow()->ReadStatus(), rsLive);
    session.At(number);
    EXPECT_EQ(session.Navigator->ReadRow()->ReadStatus(), rsLive);
    EXPECT_EQ(session.Navigator->ReadRow()->ReadNextNumber(), 0);
  }
  EXPECT_EQ(session.At(9).GetValue(0)->ReadAsInteger(), 11);
  EXPECT_EQ(session.At(5).GetValue(0)->ReadAsInteger(), 12);
  EXPECT_EQ(session.At(5).GetValue(1)->ReadAsInteger(), 112);  // identity values go on too
  EXPECT_EQ(session.Name(5), "new2");
  EXPECT_EQ(session.Rows.ReadRowCount(), 11);
  EXPECT_EQ(session.Rows.ReadLastRowID(), 13);
  EXPECT_TRUE(session.Verify(false).empty());

  // Deleting a deleted row, or one beyond the file, would corrupt the free list or append.
  session.Delete(3);
  EXPECT_EQ(ErrorCodeOf([&] { session.Delete(3); }), 601);
  EXPECT_EQ(ErrorCodeOf([&] { session.Delete(12); }), 601);
  EXPECT_EQ(session.Rows.ReadNextFreeNumber(), 3);
  EXPECT_EQ(session.Rows.ReadLastNumber(), 11);
}

// Rows made past the file's end, far beyond the cache (so that they spill) and across blocks,
// read back as written after a reopen, a deleted one among them reused in place.
TEST_F(RowsetTest, RowsAppendedPastTheCacheSpillAndReadBackAfterAReopen) {
  constexpr int32_t Count = 3000;
  auto name = [](int32_t Number) { return "a" + std::to_string(Number); };
  {
    Session session(*this, Files);
    for (int32_t number = 1; number <= Count; ++number) ASSERT_EQ(session.Insert(name(number)), number);
    session.Delete(1500);
    EXPECT_EQ(session.Insert("again"), 1500);
    EXPECT_EQ(session.Insert(name(Count + 1)), Count + 1);
    session.Save();
  }
  Session session(*this, Files);
  EXPECT_EQ(session.Rows.ReadRowCount(), Count + 1);
  EXPECT_EQ(session.Rows.ReadLastNumber(), Count + 1);
  EXPECT_EQ(session.Rows.ReadLastRowID(), Count + 2);
  for (int32_t number = 1; number <= Count + 1; ++number)
    ASSERT_EQ(session.Name(number), number == 1500 ? "again" : name(number)) << number;
  EXPECT_EQ(session.At(Count + 1).GetValue(0)->ReadAsInteger(), Count + 2);
  EXPECT_TRUE(session.Verify(false).empty());
}

// A row read back from disk carries every field of its header as it was written: the free-list
// link, the status and the three counters, each with a value of its own so that no field is
// read from another's bytes.
TEST_F(RowsetTest, EveryRowHeaderFieldIsReadBackAsWritten) {
  struct Header {
    int32_t Next;
    uint8_t Status;
    int32_t Version, UpdateCounter, InternalCounter;
    bool operator==(const Header&) const = default;
  };
  auto header = [](TKDBRowsetRow& Row) {
    return Header{Row.ReadNextNumber(), Row.ReadStatus(), Row.ReadVersion(), Row.ReadUpdateCounter(),
                  Row.ReadInternalCounter()};
  };
  constexpr int32_t Count = 4;
  std::vector<Header> written;
  {
    Session session(*this, Files);
    for (int32_t number = 1; number <= Count; ++number) session.Insert("r" + std::to_string(number));
    // Row 4 links to row 2 on the free list, which ends there.
    session.Delete(2);
    session.Delete(4);
    for (int32_t number = 1; number <= Count; ++number) {
      TKDBRowsetRow* row = session.Rows.GetRow(number, false, 0, 0);
      row->WriteVersion(0x01020300 + number);
      row->WriteUpdateCounter(0x11223300 + number);
      row->WriteInternalCounter(0x55667700 + number);
      written.push_back(header(*row));
      session.Rows.PutRow(row);
    }
    session.Save();
  }
  EXPECT_EQ(written[3].Next, 2);
  EXPECT_EQ(written[3].Status, 1);
  Session session(*this, Files);
  for (int32_t number = 1; number <= Count; ++number) {
    SCOPED_TRACE(number);
    // The first fetch reads all four rows from disk at once.
    TKDBRowsetRow* row = session.Rows.GetRow(number, true, 1, Count);
    EXPECT_TRUE(header(*row) == written[static_cast<size_t>(number - 1)]);
    session.Rows.PutRow(row);
  }
}

// Rows are pooled objects: dropping every cached row gives them back to the pool at once, except
// a row its user still holds, which stays whole (the pool counts it live) until handed back,
// also across a second drop that finds it retired.
TEST_F(RowsetTest, DroppingEveryRowKeepsAHeldRowWholeUntilItsUserHandsItBack) {
  Session session(*this, Files);
  for (int32_t number = 1; number <= 40; ++number) session.Insert("r" + std::to_string(number));
  session.Save();
  const TKDBBufferPool& pool = session.Rows.ReadBufferPool();
  auto fetchAndPut = [&](std::initializer_list<int32_t> Numbers) {
    for (int32_t number : Numbers) session.Rows.PutRow(session.Rows.GetRow(number, false, 0, 0));
  };
  TKDBRowsetRow* held = session.Rows.GetRow(3, false, 0, 0);
  const int32_t heldID = held->ReadRowID();
  fetchAndPut({1, 2, 7});
  session.Rows.ClearBuffers(false);
  EXPECT_EQ(session.Rows.ReadRetiredBufferCount(), 1);
  EXPECT_EQ(pool.ReadLive(), 1) << "only the held row outlives the drop";

  // Nothing listed is in use now, but the retired row is still given out.
  fetchAndPut({5, 6});
  session.Rows.ClearBuffers(false);
  EXPECT_EQ(pool.ReadLive(), 1) << "the retired row outlives a drop of the others";
  EXPECT_EQ(held->ReadRowID(), heldID);
  EXPECT_EQ(held->ReadStatus(), rsLive);
  session.Rows.PutRow(held);
  EXPECT_EQ(pool.ReadLive(), 0);
  EXPECT_EQ(pool.ReadSlabCount(), 0);

  fetchAndPut({8, 9});
  session.Rows.ClearBuffers(false);
  EXPECT_EQ(pool.ReadLive(), 0) << "a drop with nothing held gives every row back";
  EXPECT_EQ(pool.ReadSlabCount(), 0);
  EXPECT_EQ(session.Name(3), "r3");
}

// Rows deleted in a run come back in the list's order whichever way the run went, each read
// from disk with its neighbours rather than alone; a list of scattered rows is followed as well.
TEST_F(RowsetTest, AFreeListOfARunIsReadAheadAndReusedInItsOrder) {
  constexpr int32_t Count = 300;
  struct Case {
    const char* Name;
    std::function<bool(int32_t)> Deleted;
    bool Descending;  // deleted from the last row down
    int64_t MaxReads;
  } cases[] = {
      {"ascending deletes", [](int32_t) { return true; }, false, Count / 16},
      {"descending deletes", [](int32_t) { return true; }, true, Count / 16},
      {"every third row", [](int32_t Number) { return Number % 3 == 0; }, false, Count},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& entry : std::filesystem::directory_iterator(ToUtf8(Folder)))
      if (entry.path().stem() == "Scores") std::filesystem::remove(entry.path());
    std::vector<int32_t> expected;  // the free list, head first
    {
      Session session(*this, Files);
      for (int32_t index = 1; index <= Count; ++index) session.Insert("r" + std::to_string(index));
      for (int32_t step = 0; step < Count; ++step) {
        int32_t number = c.Descending ? Count - step : step + 1;
        if (!c.Deleted(number)) continue;
        session.Delete(number);
        expected.insert(expected.begin(), number);
      }
      session.Save();
    }
    Session session(*this, Files);
    session.Rows.ClearStatistics();
    for (size_t taken = 0; taken < expected.size(); ++taken) {
      ASSERT_EQ(session.Insert("n" + std::to_string(taken)), expected[taken]);
      if (taken % 50 == 0) session.Save();  // the cache empties of changes as a batch would
    }
    EXPECT_LE(session.Rows.ReadReads(), c.MaxReads);
    EXPECT_EQ(session.Insert("appended"), Count + 1);
    for (size_t taken = 0; taken < expected.size(); taken += 37)
      EXPECT_EQ(session.Name(expected[taken]), "n" + std::to_string(taken));
    EXPECT_TRUE(session.Verify(false).empty());
  }
}

// The header's Updated time is when the header last went to disk: a row change that was taken
// back leaves it, the next write sets it.
TEST_F(RowsetTest, TheHeaderIsStampedWhenWrittenNotWhenAStatementBegins) {
  WallClock clock;
  auto stampAt = [&](int64_t UnixMs) {
    int64_t saved = std::exchange(clock.Now, UnixMs);
    int64_t stamp = CurrentTimeStamp(false);
    clock.Now = saved;
    return stamp;
  };
  const int64_t written = 1700000000000 + 5000, undone = written + 60000, rewritten = undone + 60000;
  {
    Session session(*this, Files);
    session.Insert("first");
    clock.Now = written;
    session.Save();
    EXPECT_EQ(session.Rows.ReadUpdated(), stampAt(written));
    clock.Now = undone;
    session.Rows.BeginStatement();
    session.Insert("taken back");
    session.Rows.UndoStatement();
    EXPECT_EQ(session.Rows.ReadUpdated(), stampAt(written));
    session.Save();
  }
  {
    Session session(*this, Files);
    EXPECT_EQ(session.Rows.ReadUpdated(), stampAt(written));
    EXPECT_EQ(session.Rows.ReadRowCount(), 1);
    session.Insert("second");
    clock.Now = rewritten;
    session.Save();
  }
  Session session(*this, Files);
  EXPECT_EQ(session.Rows.ReadUpdated(), stampAt(rewritten));
}

// A statement keeps the header's fields, not its bytes: one that moved every field of the row
// file's header, and wrote them, is undone to the fields it began with, in memory and, written
// again, on disk.
TEST_F(RowsetTest, AnUndoneStatementPutsBackEveryHeaderFieldItMoved) {
  using Fields = std::map<std::string, int64_t>;
  auto fieldsOf = [](TKDBRowsetManager& Rows) {
    return Fields{{"RowCount", Rows.ReadRowCount()},       {"LastRowID", Rows.ReadLastRowID()},
                  {"LastVersion", Rows.ReadLastVersion()}, {"LastNum", Rows.ReadLastValue(1)},
                  {"NextNumber", Rows.ReadNextNumber()},   {"NextFree", Rows.ReadStoredNextFreeNumber()},
                  {"UpdateCounter", Rows.ReadUpdateCounter()}, {"Status", Rows.ReadStatus()},
                  {"Updated", Rows.ReadUpdated()}};
  };
  // The names of the fields that differ.
  auto differing = [](const Fields& A, const Fields& B) {
    std::vector<std::string> names;
    for (const auto& [name, value] : A)
      if (B.at(name) != value) names.push_back(name);
    return names;
  };
  WallClock clock;
  Fields before;
  {
    Session session(*this, Files);
    for (const char* name : {"a", "b", "c"}) session.Insert(name);
    session.Delete(2);
    session.Save();
    before = fieldsOf(session.Rows);
    ASSERT_EQ(before["NextFree"], 2);
    session.Rows.BeginStatement();
    session.Insert("reuses 2");
    session.Insert("appends 4");
    session.Rows.WriteStatus(7);
    clock.Now += 60000;
    session.Save();  // the statement's changes reach the disk, Updated and the counter move
    EXPECT_EQ(differing(fieldsOf(session.Rows), before).size(), before.size()) << "the statement moves them all";
    session.Rows.UndoStatement();
    EXPECT_EQ(differing(fieldsOf(session.Rows), before), std::vector<std::string>{});
    session.Save();
  }
  // Written again, only what a write moves differs.
  Session session(*this, Files);
  EXPECT_EQ(differing(fieldsOf(session.Rows), before), (std::vector<std::string>{"UpdateCounter", "Updated"}));
  EXPECT_EQ(session.Name(1), "a");
  EXPECT_EQ(session.Name(3), "c");
  EXPECT_TRUE(session.Verify(false).empty());
}

// A table wide enough that its last values run past what the header's fields are gathered in
// before a write: every value, on either side of that point, reaches the disk at its place, in
// the stored byte order, and reads back after a reopen; the fields before them too.
class RowsetWideTest : public RowsetTest {
 public:
  RowsetWideTest() {
    for (int32_t extra = 0; extra < ExtraColumns; ++extra)
      Table->AddColumn(FromUtf8("N" + std::to_string(extra)), DataTypeInteger);
    Table->Columns.BuildRowLayout();
    View.RowSize = RoundUpToMultiple(Table->Columns.ReadRowsetRowSize(), 8);
  }
  static constexpr int32_t ExtraColumns = 80;
  static constexpr size_t LastValuesOffset = RowCountOffset + 21;
};

TEST_F(RowsetWideTest, EveryLastValueOfAWideHeaderIsStoredInPlaceAndReadBack) {
  const int32_t columns = static_cast<int32_t>(Table->Columns.ReadCount());
  auto valueFor = [](int32_t Column) { return Column * 0x01020305 - 7; };  // every byte varies
  {
    Session session(*this, Files);
    session.Insert("a");
    for (int32_t column = 1; column < columns; ++column) session.Rows.SetLastValue(column, valueFor(column));
    session.Save();
  }
  ByteVector bytes = ReadDiskFile(RowPath());
  for (int32_t column = 1; column < columns; ++column) {
    EXPECT_EQ(IntAt(bytes, LastValuesOffset + 4 * static_cast<size_t>(column)), valueFor(column))
        << "column " << column;
  }
  Session session(*this, Files);
  EXPECT_EQ(session.Rows.ReadRowCount(), 1);
  EXPECT_EQ(session.Rows.ReadLastRowID(), 1);
  for (int32_t column = 1; column < columns; ++column)
    EXPECT_EQ(session.Rows.ReadLastValue(column), valueFor(column)) << "column " << column;
  EXPECT_EQ(session.Name(1), "a");
  EXPECT_TRUE(session.Verify(false).empty());
}

TEST_F(RowsetTest, AReusedRowTakesOverTheDeletedRowsBlobChain) {
  Session session(*this, Files);
  ByteVector first = Pattern(700, 1);
  ByteVector second = Pattern(300, 9);
  session.Insert("keep", Pattern(50, 3));
  int32_t number = session.Insert("old", first);
  EXPECT_EQ(session.Photo(number), first);
  int32_t blocks = session.Blobs.ReadLastNumber();
  int32_t start = session.At(number).GetValue(3)->ReadBlobBlockNumber();
  session.Delete(number);
  EXPECT_EQ(session.Insert("new", second), number);
  EXPECT_EQ(session.At(number).GetValue(3)->ReadBlobBlockNumber(), start);
  EXPECT_EQ(session.Blobs.ReadLastNumber(), blocks);  // rewritten in place, nothing appended
  session.Save();
  EXPECT_EQ(session.Photo(number), second);
  EXPECT_EQ(session.Photo(1), Pattern(50, 3));
  // The chain now carries the new row's version: the old row's version no longer reads it.
  TKDBMemoryStream stream(-1);
  EXPECT_EQ(ErrorCodeOf([&] { session.Blobs.ReadStream(2, start, stream); }), 1007);
}

TEST_F(RowsetTest, EmptyRestartsRowIDsButNotVersions) {
  Session session(*this, Files);
  for (int32_t index = 0; index < 3; ++index) session.Insert("x");
  int32_t version = session.Rows.ReadLastVersion();
  session.Rows.Empty();
  session.Save();
  EXPECT_EQ(session.Rows.ReadLastNumber(), 0);
  EXPECT_EQ(session.Insert("y"), 1);
  EXPECT_EQ(session.At(1).GetValue(0)->ReadAsInteger(), 1);
  EXPECT_EQ(session.At(1).GetValue(1)->ReadAsInteger(), 101);
  EXPECT_GT(session.Navigator->ReadRow()->ReadVersion(), version);
}

TEST_F(RowsetTest, NavigatorEnds) {
  Session session(*this, Files);
  TKDBRowsetNavigator& nav = *session.Navigator;
  bool changes = false;
  EXPECT_FALSE(nav.First(changes));
  EXPECT_TRUE(nav.ReadBoF() && nav.ReadEoF());
  EXPECT_FALSE(nav.Last(changes));
  EXPECT_FALSE(nav.MoveNext(changes));
  EXPECT_FALSE(nav.MovePrior(changes));
  EXPECT_FALSE(nav.GotoNumber(3, 0, changes));
  EXPECT_TRUE(nav.ReadBoF() && nav.ReadEoF());
  EXPECT_EQ(nav.Search(session.Navigator->ReadRowValues(), 0, false, changes), 1);

  for (const char* name : {"a", "b", "c", "d"}) session.Insert(name);
  session.Delete(2);
  EXPECT_TRUE(nav.GotoNumber(0, 0, changes));
  EXPECT_EQ(nav.ReadRowNumber(), 1);
  EXPECT_TRUE(nav.ReadBoF());
  EXPECT_FALSE(nav.ReadEoF());
  EXPECT_TRUE(nav.GotoNumber(9, 0, changes));
  EXPECT_EQ(nav.ReadRowNumber(), 4);
  EXPECT_TRUE(nav.ReadEoF());
  EXPECT_FALSE(nav.ReadBoF());

  // Physical order, stepping over deleted rows, at the ends as well as between live rows.
  auto walk = [&](bool Backward) {
    std::vector<int32_t> numbers;
    bool more = Backward ? nav.Last(changes) : nav.First(changes);
    for (; more; more = Backward ? nav.MovePrior(changes) : nav.MoveNext(changes))
      numbers.push_back(nav.ReadRowNumber());
    if (!numbers.empty()) numbers.push_back(nav.ReadRowNumber());  // where the walk stopped
    return numbers;
  };
  EXPECT_EQ(walk(false), (std::vector<int32_t>{1, 3, 4, 4}));
  EXPECT_EQ(walk(true), (std::vector<int32_t>{4, 3, 1, 1}));
  EXPECT_TRUE(nav.ReadBoF());
  EXPECT_TRUE(nav.GotoNumber(2, 0, changes)) << "a deleted row is still reached by its number";
  EXPECT_EQ(nav.ReadRowNumber(), 2);

  // Search finds a live row's values, and skips them once the row is deleted (its buffer
  // still holds them).
  std::unique_ptr<TKDBRowsetRow> row;
  auto wanted = session.Draft(row);
  wanted->Assign(session.At(3));
  EXPECT_EQ(nav.Search(*wanted, 0, false, changes), 0);
  EXPECT_EQ(nav.ReadRowNumber(), 3);
  session.Delete(3);
  EXPECT_EQ(nav.Search(*wanted, 0, false, changes), 1);
  EXPECT_FALSE(changes);

  // With the first row gone too, both walks find the last row alone; with none left there is
  // no row.
  session.Delete(1);
  EXPECT_EQ(walk(false), (std::vector<int32_t>{4, 4}));
  EXPECT_EQ(walk(true), (std::vector<int32_t>{4, 4}));
  session.Delete(4);
  EXPECT_EQ(walk(false), (std::vector<int32_t>{}));
  EXPECT_TRUE(nav.ReadBoF() && nav.ReadEoF());
  EXPECT_EQ(walk(true), (std::vector<int32_t>{}));
}

// Rows the row cache holds (written by this session, one changed since) are reached by every
// kind of move as a fetch reaches them: the values as last written, one hit of the cache a move,
// and no buffer left held by the move.
TEST_F(RowsetTest, MovesOntoCachedRowsReadThemAsAFetchWouldAndHoldNone) {
  Session session(*this, Files);
  for (const char* name : {"a", "b", "c", "d"}) session.Insert(name);
  TKDBRowsetRowValues& changed = session.At(2);
  changed.GetValue(2)->WriteAsString(u"b2");
  int32_t counter = 0;
  session.Navigator->Update(changed, 2, counter);

  TKDBRowsetNavigator reader(&session.Rows);
  auto name = [&reader] { return ToUtf8(reader.ReadRowValues().GetValue(2)->ReadAsString()); };
  bool changes = false;
  const int64_t hits = session.Rows.ReadHits();
  std::vector<std::string> names;
  for (bool more = reader.First(changes); more; more = reader.MoveNext(changes)) names.push_back(name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b2", "c", "d"}));
  ASSERT_TRUE(reader.MovePrior(changes));
  EXPECT_EQ(name(), "c");
  ASSERT_TRUE(reader.GotoNumber(2, 0, changes));
  EXPECT_EQ(name(), "b2");
  ASSERT_TRUE(reader.Last(changes));
  EXPECT_EQ(name(), "d");
  EXPECT_FALSE(changes);
  // First and three steps on, one back, one jump and Last: each reached its row once.
  EXPECT_EQ(session.Rows.ReadHits() - hits, 7);
  for (int32_t number = 1; number <= 4; ++number) {
    TKDBTableFileBuffer* buffer = session.Rows.FindBuffer(number);
    ASSERT_NE(buffer, nullptr) << "row " << number << " left the cache";
    EXPECT_EQ(buffer->ReadUseCount(), 0) << "a move kept row " << number << " held";
  }
}

TEST_F(RowsetTest, AMoveThatFindsAnotherSessionsWriteStopsAndTheNextSeesIt) {
  Session writer(*this, Files);
  writer.Insert("w1");
  writer.Insert("w2");
  writer.Save();
  Session reader(*this, Files);
  bool changes = false;
  EXPECT_TRUE(reader.Navigator->GotoNumber(1, 0, changes));  // reads row 1 only
  TKDBRowsetRowValues& values = writer.At(2);
  values.GetValue(2)->WriteAsString(u"w2b");
  int32_t counter = 0;
  writer.Navigator->Update(values, 2, counter);
  EXPECT_EQ(counter, 2);
  writer.Save();

  EXPECT_FALSE(reader.Navigator->MoveNext(changes));
  EXPECT_TRUE(changes);
  EXPECT_EQ(reader.Navigator->ReadRowNumber(), 1);  // position untouched
  EXPECT_TRUE(reader.Navigator->MoveNext(changes));
  EXPECT_FALSE(changes);
  EXPECT_EQ(reader.Name(2), "w2b");
  EXPECT_EQ(reader.Navigator->ReadRow()->ReadUpdateCounter(), 2);
}

// ---- Damage ---------------------------------------------------------------------------------------

// The slots a row read from disk is checked against are those of the column list the table
// shows at that read: another list, its Name narrowed below a stored value, finds that value.
TEST_F(RowsetTest, ARowReadIsCheckedAgainstTheColumnListShownAtTheRead) {
  SampleTable narrow(&Config, &Catalog, u"T2");
  narrow.AddColumn(RowIDColumnName, DataTypeInteger)->WriteHidden(true);
  narrow.AddColumn(u"Num", DataTypeInteger);
  narrow.AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 4);
  narrow.AddColumn(u"Photo", DataTypeLargeObject);
  narrow.Columns.BuildRowLayout();
  constexpr int32_t RowCount = 40;  // far more than the cache holds
  std::unique_ptr<Session> opened = StoreNamesAndReopen(RowCount);
  Session& session = *opened;
  session.Shown = &narrow.Columns;
  EXPECT_EQ(ErrorCodeOf([&] { session.At(RowCount); }), 601)
      << "a row read after the column list changed was checked against the old list's slots";
  session.Rows.DiscardChanges();
  session.Shown = nullptr;
}

// The same list laid out again in place, its Name narrowed below a stored value and its varying
// columns as many as before, shows a new layout: a row read after it is checked against that.
TEST_F(RowsetTest, ARowReadIsCheckedAgainstTheLayoutItsListShowsAtTheRead) {
  constexpr int32_t RowCount = 40;  // far more than the cache holds
  std::unique_ptr<Session> opened = StoreNamesAndReopen(RowCount);
  Session& session = *opened;
  TKDBColumn& name = *Table->Columns.GetColumn(2);
  const int32_t length = name.ReadLength();
  name.WriteLength(4);
  Table->Columns.BuildRowLayout();
  EXPECT_EQ(ErrorCodeOf([&] { session.At(RowCount); }), 601)
      << "a row read after its column list was laid out again was checked against the old layout's slots";
  session.Rows.DiscardChanges();
  name.WriteLength(length);
  Table->Columns.BuildRowLayout();
}

struct DamageCase {
  const char* Name;
  std::function<void(ByteVector&, RowsetTest&)> Craft;
  std::function<void(RowsetTest::Session&)> Use;  // what the damage makes fail with 601, or empty
  std::string Finding;
  std::function<void(RowsetTest::Session&)> Repaired;
};

class RowsetDamageTest : public RowsetTest, public ::testing::WithParamInterface<int32_t> {};

const std::vector<DamageCase>& DamageCases() {
  static const std::vector<DamageCase> cases = {
      {"status", [](ByteVector& Bytes, RowsetTest& Test) { Bytes.at(Test.RowAt(2) + 4) = 7; },
       [](RowsetTest::Session& S) { S.At(2); }, "Invalid row 2 status (7)",
       [](RowsetTest::Session& S) { EXPECT_EQ(S.Name(2), "r2"); }},
      {"varying length beyond the column",
       [](ByteVector& Bytes, RowsetTest& Test) { PutInt(Bytes, Test.NameAt(3) + 1, 50); },
       [](RowsetTest::Session& S) { S.At(3); }, "Invalid row 3 value (Name)",
       [](RowsetTest::Session& S) {
         EXPECT_EQ(S.Name(3), "<null>");
         EXPECT_EQ(S.At(3).GetValue(1)->ReadAsInteger(), 103);
       }},
      {"free-list loop", [](ByteVector& Bytes, RowsetTest& Test) { PutInt(Bytes, Test.RowAt(4), 6); },
       [](RowsetTest::Session& S) {
         // 6 and 4 come off the list; then its head is the live row 6 again.
         for (const char* name : {"a", "b", "c"}) S.Insert(name);
       },
       "Recursive next row pointer (6)",
       [](RowsetTest::Session& S) {
         std::vector<int32_t> taken{S.Insert("a"), S.Insert("b"), S.Insert("c")};
         std::sort(taken.begin(), taken.begin() + 2);
         EXPECT_EQ(taken, (std::vector<int32_t>{4, 6, 7}));
       }},
      {"free-list head on a live row",
       [](ByteVector& Bytes, RowsetTest&) { PutInt(Bytes, NextFreeOffset, 2); },
       [](RowsetTest::Session& S) { S.Insert("a"); }, "Invalid next free row pointer (2)",
       [](RowsetTest::Session& S) {
         std::vector<int32_t> taken{S.Insert("a"), S.Insert("b")};
         std::sort(taken.begin(), taken.end());
         EXPECT_EQ(taken, (std::vector<int32_t>{4, 6}));
         EXPECT_EQ(S.Name(2), "r2");
       }},
      {"live row on the free list",
       [](ByteVector& Bytes, RowsetTest& Test) { PutInt(Bytes, Test.RowAt(2), 3); }, nullptr,
       "Invalid next row pointer (3)",
       [](RowsetTest::Session& S) {
         S.At(2);
         EXPECT_EQ(S.Navigator->ReadRow()->ReadNextNumber(), 0);
       }},
      {"duplicate RowID", [](ByteVector& Bytes, RowsetTest& Test) { PutInt(Bytes, Test.RowAt(3) + 18, 2); },
       nullptr, "Invalid row 3 ID (2)",
       [](RowsetTest::Session& S) { EXPECT_EQ(S.At(3).GetValue(0)->ReadAsInteger(), 7); }},
      {"row count", [](ByteVector& Bytes, RowsetTest&) { PutInt(Bytes, RowCountOffset, 99); }, nullptr,
       "Invalid row count (99)", [](RowsetTest::Session& S) { EXPECT_EQ(S.Rows.ReadRowCount(), 4); }},
      {"last RowID", [](ByteVector& Bytes, RowsetTest&) { PutInt(Bytes, LastRowIDOffset, 1); }, nullptr,
       "Invalid last row ID (1)", [](RowsetTest::Session& S) { EXPECT_EQ(S.Rows.ReadLastRowID(), 5); }},
      {"last identity value", [](ByteVector& Bytes, RowsetTest&) { PutInt(Bytes, LastNumOffset, 100); },
       nullptr, "Invalid last row identity value (100)",
       [](RowsetTest::Session& S) { EXPECT_EQ(S.At(S.Insert("z")).GetValue(1)->ReadAsInteger(), 106); }},
  };
  return cases;
}

TEST_P(RowsetDamageTest, DamageIsRefusedFoundAndRepaired) {
  const DamageCase& damage = DamageCases().at(static_cast<size_t>(GetParam()));
  SCOPED_TRACE(damage.Name);
  {
    Session session(*this, Files);
    for (int32_t index = 1; index <= 6; ++index) session.Insert("r" + std::to_string(index));
    session.Delete(4);
    session.Delete(6);  // free list: 6 -> 4
    session.Save();
  }
  ByteVector bytes = ReadDiskFile(RowPath());
  damage.Craft(bytes, *this);
  WriteDiskFile(RowPath(), bytes);
  {
    Session session(*this, Files);
    if (damage.Use) {
      KString message;
      EXPECT_EQ(ErrorCodeOf([&] { damage.Use(session); }, &message), 601);
      EXPECT_NE(ToUtf8(message).find("Scores.KDBTbl"), std::string::npos) << ToUtf8(message);
      session.Rows.DiscardChanges();
    }
    std::vector<KString> findings = session.Verify(false);
    ASSERT_FALSE(findings.empty());
    bool named = false;
    for (const KString& finding : findings)
      named = named || ToUtf8(finding).find(damage.Finding) != std::string::npos;
    EXPECT_TRUE(named) << ToUtf8(findings.front());
    session.Verify(true);
  }
  Session session(*this, Files);
  EXPECT_TRUE(session.Verify(false).empty());
  damage.Repaired(session);
  EXPECT_TRUE(session.Verify(false).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RowsetDamageTest,
                         ::testing::Range(0, static_cast<int32_t>(DamageCases().size())));

// ---- Row locks ------------------------------------------------------------------------------------

TEST_F(RowsetTest, TwoSessionsOfOneProcessRefuseEachOthersRowLocks) {
  Session first(*this, Files);
  Session second(*this, Files);
  EXPECT_FALSE(first.Rows.LockRow(0));
  EXPECT_TRUE(first.Rows.LockRow(3));
  EXPECT_FALSE(second.Rows.LockRow(3));
  EXPECT_TRUE(second.Rows.LockRow(4));
  EXPECT_FALSE(first.Rows.LockRow(4));
  EXPECT_TRUE(first.Rows.UnlockRow(3));
  EXPECT_TRUE(second.Rows.LockRow(3));
  EXPECT_TRUE(second.Rows.UnlockRow(3));
  EXPECT_TRUE(second.Rows.UnlockRow(4));
}

// A file manager with a chosen row-lock base and access mode.
class TunedFiles : public TKDBEngineOSFileManager {
 public:
  TunedFiles(TKDBEngineManagerSettings* Settings, int64_t MaximumLocked, bool Exclusive)
      : TKDBEngineOSFileManager(Settings), FMaximumLocked(MaximumLocked), FExclusive(Exclusive) {}
  bool GetExclusiveFileAccess() override { return FExclusive; }
  int64_t GetMaximumLockedFileSize() override { return FMaximumLocked; }

 private:
  int64_t FMaximumLocked;
  bool FExclusive;
};

TEST_F(RowsetTest, RowsStopBelowTheRowLocksAndExclusiveAccessLocksInProcess) {
  TunedFiles files(&Settings, static_cast<int64_t>(HeaderArea) + 3 * View.RowSize, true);
  files.Initialize();
  Session first(*this, files);
  Session second(*this, files);
  for (const char* name : {"a", "b", "c"}) first.Insert(name);
  first.Save();
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { first.Insert("d"); }, &message), 407);
  EXPECT_NE(ToUtf8(message).find("is full"), std::string::npos) << ToUtf8(message);
  first.Rows.DiscardChanges();
  EXPECT_EQ(first.Rows.ReadLastNumber(), 3);
  first.Delete(2);
  EXPECT_EQ(first.Insert("e"), 2);  // a full file still reuses its deleted rows

  EXPECT_TRUE(first.Rows.LockRow(2));
  EXPECT_FALSE(second.Rows.LockRow(2));
  EXPECT_TRUE(first.Rows.UnlockRow(2));
  EXPECT_TRUE(second.Rows.LockRow(2));
  EXPECT_TRUE(second.Rows.UnlockRow(2));
}

TEST_F(RowsetTest, RowLocksHoldBetweenProcessesUntilTheHolderDies) {
  { Session create(*this, Files); }
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file on its own descriptor and holds row 7 until told to die.
    int status = 1;
    try {
      TKDBEngineOSFileManager files(&Settings);
      files.Initialize();
      Session session(*this, files);
      char byte = session.Rows.LockRow(7) ? 'L' : 'R';
      if (::write(toParent[1], &byte, 1) == 1 && ::read(toChild[0], &byte, 1) == 1) status = 0;
    } catch (...) {
    }
    ::raise(SIGKILL);
    ::_exit(status);
  }
  char byte = 0;
  ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'L');
  {
    Session session(*this, Files);
    EXPECT_FALSE(session.Rows.LockRow(7));
    EXPECT_TRUE(session.Rows.LockRow(8));
    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(session.Rows.LockRow(7));
    EXPECT_TRUE(session.Rows.UnlockRow(7));
    EXPECT_TRUE(session.Rows.UnlockRow(8));
  }
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

}  // namespace
}  // namespace kdb::testing::rowset
