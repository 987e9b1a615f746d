// Rows in blocks: a walk of the row file either way, or a visit of its rows in any order (an
// index's), reads the disk once per block; the cached blocks never serve bytes the disk no longer
// holds (this session's writes patch them; another session's write, a rollback, an undone
// statement and a failed write put back from the journal leave nothing stale behind); an insert
// takes a free row its block holds without reading the dead row, yet checks and images it as a
// fetch would; and the cache's rows come from slabs, not an allocation or two per row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/kdbstorage_blockcache.h"
#include "tests/engine/storage/storedtable_helpers.h"
#include "tests/engine/storage/tablemgr_helpers.h"
#include "tests/support/kdb_errorcode.h"
#include "tests/support/oscalls.h"
#include "tests/support/tempfolder.h"

// Allocations of this thread are counted while CountingAllocations is set. Every plain form of
// new and delete is replaced, so that each pair meets the same allocator (the aligned forms are
// left to the library, which pairs them itself).
namespace {
thread_local bool CountingAllocations = false;
thread_local int64_t CountedAllocations = 0;

void* CountedAllocate(std::size_t Size) noexcept {
  if (CountingAllocations) ++CountedAllocations;
  return std::malloc(Size == 0 ? 1 : Size);
}
void* CountedAllocateOrThrow(std::size_t Size) {
  if (void* memory = CountedAllocate(Size)) return memory;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t Size) {
  return CountedAllocateOrThrow(Size);
}
void* operator new[](std::size_t Size) {
  return CountedAllocateOrThrow(Size);
}
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  return CountedAllocate(Size);
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  return CountedAllocate(Size);
}
void operator delete(void* Memory) noexcept {
  std::free(Memory);
}
void operator delete[](void* Memory) noexcept {
  std::free(Memory);
}
void operator delete(void* Memory, std::size_t) noexcept {
  std::free(Memory);
}
void operator delete[](void* Memory, std::size_t) noexcept {
  std::free(Memory);
}
void operator delete(void* Memory, const std::nothrow_t&) noexcept {
  std::free(Memory);
}
void operator delete[](void* Memory, const std::nothrow_t&) noexcept {
  std::free(Memory);
}

namespace kdb::testing {
namespace {

// ---- Reads per block, through the table manager ------------------------------------------------

// Readings (ID INTEGER primary key, Name VARCHAR(20), Points INTEGER).
void BuildReadings(TableBuilder& Build) {
  Build.Table(u"Readings");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 20);
  Build.Column(u"Points", DataTypeInteger);
  Build.Key(u"PK_Readings", ConstraintTypePrimaryKey, {u"ID"});
}

class RowBlocksScan : public ::testing::Test {
 protected:
  static constexpr int32_t RowCount = 10000;

  void SetUp() override {
    TableSession session(Scratch.Folder(), BuildReadings);
    TKDBTableManager& manager = session.Open(u"Readings");
    RowClient client(manager);
    session.StartTransaction();
    for (int32_t id = 1; id <= RowCount; ++id)
      client.Insert([id](TKDBRowsetRowValues& Values) {
        Values.GetValue(1)->WriteAsInteger(id);
        Values.GetValue(2)->WriteAsString(u"reading " + IntToKStr(id));
        Values.GetValue(3)->WriteAsInteger(id % 97);
      });
    session.Commit();
  }
  void TearDown() override { os::SetFaultInjector(nullptr); }
  // The table opened in Session with every row walked once: the first rows have left the row
  // cache and are found in their blocks.
  static TKDBTableManager& OpenWithRowsInBlocks(TableSession& Session) {
    TKDBTableManager& manager = Session.Open(u"Readings");
    for (int32_t number = 1; number <= RowCount; ++number)
      manager.PutRow(manager.GetRow(number, NavigateForward));
    return manager;
  }
  // Row Number's stored Name count made 999 units, more than its VARCHAR(20) holds, on disk.
  void DamageName(int32_t Number) {
    KString path;
    size_t count = 0;  // where the Name count of the row lies in the file
    {
      TableSession crafting(Scratch.Folder(), BuildReadings);
      TKDBRowsetManager& rows = *crafting.Open(u"Readings").GetRowsetManager();
      path = rows.ReadFullFileName();
      const TKDBColumn& name = *rows.ReadRowsetTable()->ReadRowColumns()->GetColumn(2);
      count = static_cast<size_t>(rows.ReadAvailableHeaderSize()) +
              static_cast<size_t>(Number - 1) * static_cast<size_t>(rows.ReadBufferSize()) +
              static_cast<size_t>(name.ReadRowOffset()) + 1;
    }
    ByteVector bytes = ReadDiskFile(path);
    bytes.at(count) = 0xE7;
    bytes.at(count + 1) = 0x03;
    WriteDiskFile(path, bytes);
  }

  testing_support::TTempFolder Scratch{"kdbrowblocks"};
};

// Under the table's read lock (as every statement reads), the rows of a fresh session are visited
// one by one, as a cursor reaches them: each block of rows is read from the disk once, and a walk
// reads a stretch of blocks at a time.
TEST_F(RowBlocksScan, EveryOrderOfVisitReadsEachBlockOnce) {
  std::vector<int32_t> shuffled(RowCount);
  std::iota(shuffled.begin(), shuffled.end(), 1);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(31));
  std::vector<int32_t> forward(shuffled), backward(shuffled);
  std::sort(forward.begin(), forward.end());
  std::sort(backward.rbegin(), backward.rend());
  struct Case {
    const char* Name;
    const std::vector<int32_t>& Numbers;
    int32_t Direction;
  } cases[] = {
      {"a walk forwards", forward, NavigateForward},
      {"a walk backwards", backward, NavigateBackward},
      {"an index's order (rows met at random)", shuffled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TableSession session(Scratch.Folder(), BuildReadings);
    TKDBTableManager& manager = session.Open(u"Readings");
    ASSERT_EQ(manager.ReadPhysicalRowCount(), RowCount);
    manager.CheckForChanges(false);  // the statement's read lock, and the one look at the headers
    int32_t reads = 0;
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      if (Operation == os::opRead && Path.ends_with(u"Readings.KDBTbl")) ++reads;
      return 0;
    });
    int64_t rowIDs = 0;
    for (int32_t number : c.Numbers) {
      TKDBRowsetRow* row = manager.GetRow(number, c.Direction);
      rowIDs += row->ReadRowID();
      manager.PutRow(row);
    }
    os::SetFaultInjector(nullptr);
    manager.UnlockObject(ltRead);
    EXPECT_EQ(rowIDs, int64_t{RowCount} * (RowCount + 1) / 2) << "every row read whole";
    const TKDBBlockCache& blocks = manager.GetRowsetManager()->ReadBlockCache();
    EXPECT_GE(blocks.ReadBuffersPerBlock(), RowBlockBytes / (2 * manager.ReadRowSize()))
        << "blocks hold many rows";
    const int32_t rowsARead = c.Direction != 0 ? blocks.ReadWalkBuffers() : blocks.ReadBuffersPerBlock();
    EXPECT_LE(reads, (RowCount + rowsARead - 1) / rowsARead + (c.Direction != 0 ? 1 : 0))
        << blocks.ReadBuffersPerBlock() << " rows a block, " << blocks.ReadWalkBuffers() << " a walk's read";
  }
}

// A row left only in a block is served without a look at the files while they show no write;
// another session's commit shows, and the next fetch of that row brings the new row.
TEST_F(RowBlocksScan, ARowLeftInABlockShowsAnotherSessionsCommitAtItsNextFetch) {
  TableSession reading(Scratch.Folder(), BuildReadings);
  TKDBTableManager& reader = reading.Open(u"Readings");
  TableSession writing(Scratch.Folder(), BuildReadings);
  RowClient writer(writing.Open(u"Readings"));
  const TKDBRowsetManager& file = *reader.GetRowsetManager();
  auto pointsOf = [&](int32_t Number) {
    RowDraft draft(reader);
    EXPECT_TRUE(reader.ReadRowByNumber(Number, *draft.Row));
    draft.Values->WriteRow(draft.Row.get());
    return draft[3].ReadAsInteger();
  };
  for (int32_t number = 1; number <= RowCount; ++number) reader.PutRow(reader.GetRow(number, NavigateForward));
  ASSERT_EQ(file.FindBuffer(1), nullptr) << "the first row has left the row cache";
  ASSERT_TRUE(file.ReadBlockCache().Contains(1)) << "and is kept in its block";
  EXPECT_EQ(pointsOf(1), 1 % 97);
  ASSERT_EQ(file.FindBuffer(2), nullptr);

  ASSERT_TRUE(writer.Update(2, [](TKDBRowsetRowValues& Values) { Values.GetValue(3)->WriteAsInteger(4242); }));
  EXPECT_EQ(pointsOf(2), 4242) << "a block read before the other session's commit";
}

// A walk reads the rows of a block one after another from one look at the files, yet a row of
// the block is never served as the block holds it once that may be stale: another session
// committed a change of it after this one gave up the lock between two rows, or this session
// changed it in a transaction that keeps the change in the row cache.
TEST_F(RowBlocksScan, ARowOfABlockWalkedInPlaceIsNeverServedStale) {
  constexpr int32_t Changed = 3;
  struct TCase {
    const char* What;
    bool OwnChange;
  };
  for (const TCase& change : {TCase{"another session's commit after the lock was given up", false},
                              TCase{"this session's change in its transaction", true}}) {
    SCOPED_TRACE(change.What);
    TableSession reading(Scratch.Folder(), BuildReadings), other(Scratch.Folder(), BuildReadings);
    TKDBTableManager& reader = OpenWithRowsInBlocks(reading);
    TKDBRowsetManager& rows = *reader.GetRowsetManager();
    ASSERT_EQ(rows.FindBuffer(1), nullptr);
    ASSERT_EQ(rows.FindBuffer(Changed), nullptr);
    ASSERT_TRUE(rows.ReadBlockCache().Contains(1) && rows.ReadBlockCache().Contains(Changed));
    auto pointsOf = [&](TKDBRowsetRow& Row) {
      RowDraft draft(reader);
      draft.Values->WriteRow(&Row);
      return draft[3].ReadAsInteger();
    };
    reader.CheckForChanges(false);  // the walk's read lock
    std::unique_ptr<TKDBRowsetRow> row;
    for (int32_t number = 1; number < Changed; ++number) {
      ASSERT_TRUE(rows.ViewRowInBlock(number, row));
      EXPECT_EQ(pointsOf(*row), number % 97);
    }
    auto toChanged = [](TKDBRowsetRowValues& Values) { Values.GetValue(3)->WriteAsInteger(4242); };
    if (change.OwnChange) {
      reading.StartTransaction();
      ASSERT_TRUE(RowClient(reader).Update(Changed, toChanged));
    } else {
      reader.UnlockObject(ltRead);
      ASSERT_TRUE(RowClient(other.Open(u"Readings")).Update(Changed, toChanged));
    }
    RowDraft stored(reader);
    ASSERT_TRUE(reader.ReadRowByNumber(Changed, *stored.Row));
    EXPECT_EQ(pointsOf(*stored.Row), 4242);
    for (auto read : {&TKDBRowsetManager::ViewRowInBlock, &TKDBRowsetManager::ReadRowFromBlock}) {
      const bool served = (rows.*read)(Changed, row);
      EXPECT_TRUE(!served || row->ReadUpdateCounter() == stored.Row->ReadUpdateCounter())
          << "the row as the block held it";
    }
    if (change.OwnChange) reading.Rollback();
  }
}

// The write after a refresh starts from the row as stored at the write, whatever another session
// wrote since the refresh left its copy of the row in hand: the row itself (its counter moved
// twice then), a row beside it in its block, or nothing.
TEST_F(RowBlocksScan, AWriteAfterARefreshStartsFromTheRowAsStoredThen) {
  constexpr int32_t Target = 2;
  struct TCase {
    const char* What;
    int32_t ChangedRow;  // the row the other session changes; 0 none
  };
  for (const TCase& change :
       {TCase{"nothing", 0}, TCase{"the row", Target}, TCase{"its neighbour", Target + 1}}) {
    SCOPED_TRACE(change.What);
    TableSession writing(Scratch.Folder(), BuildReadings), other(Scratch.Folder(), BuildReadings);
    TKDBTableManager& writer = OpenWithRowsInBlocks(writing);
    RowClient otherClient(other.Open(u"Readings"));
    ASSERT_EQ(writer.GetRowsetManager()->FindBuffer(Target), nullptr);

    RowDraft draft(writer);
    ASSERT_TRUE(writer.ReadRowByNumber(Target, *draft.Row));
    draft.Values->WriteRow(draft.Row.get());
    draft.Values->WriteModified(false);
    const int32_t counter = draft.Row->ReadUpdateCounter();
    writer.Refresh(Target, draft.Row->ReadVersion(), counter, draft[0].ReadAsInteger(), false, false);
    if (change.ChangedRow != 0) {
      ASSERT_TRUE(otherClient.Update(
          change.ChangedRow, [](TKDBRowsetRowValues& Values) { Values.GetValue(3)->WriteAsInteger(4242); }));
    }
    draft[2].WriteAsString(u"written");
    int32_t written = 0;
    writer.UpdateRow(*draft.Values, Target, draft.Row->ReadVersion(), written);
    EXPECT_EQ(written, counter + (change.ChangedRow == Target ? 2 : 1));

    RowDraft stored(writer);
    ASSERT_TRUE(writer.ReadRowByNumber(Target, *stored.Row));
    stored.Values->WriteRow(stored.Row.get());
    EXPECT_EQ(stored.Row->ReadUpdateCounter(), written);
    EXPECT_EQ(stored[2].ReadAsString(), u"written");
    RowDraft neighbour(writer);
    ASSERT_TRUE(writer.ReadRowByNumber(Target + 1, *neighbour.Row));
    neighbour.Values->WriteRow(neighbour.Row.get());
    EXPECT_EQ(neighbour[3].ReadAsInteger(), change.ChangedRow == Target + 1 ? 4242 : (Target + 1) % 97);
  }
}

// A fetch takes a parsed twin's fields only for the very bytes they were parsed from: the fields
// of the row fetched are always what its bytes parse to, whether another session wrote the row
// since the twin was read, the twin's fields moved since their parse, or the twin is of another row.
TEST_F(RowBlocksScan, AFetchTakesATwinsFieldsOnlyForTheBytesTheyWereParsedFrom) {
  constexpr int32_t Target = 2;
  struct TCase {
    const char* What;
    int32_t TwinOffset;  // the twin is of the row this far from the one fetched
    bool WriteRow;       // the other session writes the row after the twin was read
    bool MoveField;      // the twin's counter moves after its parse
  };
  for (const TCase& twinCase :
       {TCase{"the same bytes", 0, false, false}, TCase{"the row written since", 0, true, false},
        TCase{"a field moved since", 0, false, true}, TCase{"another row", 1, false, false}}) {
    SCOPED_TRACE(twinCase.What);
    TableSession reading(Scratch.Folder(), BuildReadings), other(Scratch.Folder(), BuildReadings);
    TKDBTableManager& reader = OpenWithRowsInBlocks(reading);
    RowClient otherClient(other.Open(u"Readings"));
    TKDBRowsetManager& file = *reader.GetRowsetManager();
    ASSERT_EQ(file.FindBuffer(Target), nullptr);
    std::unique_ptr<TKDBRowsetRow> twin;
    ASSERT_TRUE(file.ReadRowFromBlock(Target + twinCase.TwinOffset, twin));
    if (twinCase.MoveField) twin->WriteUpdateCounter(twin->ReadUpdateCounter() + 5);
    if (twinCase.WriteRow) {
      ASSERT_TRUE(otherClient.Update(
          Target, [](TKDBRowsetRowValues& Values) { Values.GetValue(3)->WriteAsInteger(4242); }));
      reader.CheckForChanges(false);
    }
    file.WriteParsedTwin(twin.get());
    TKDBRowsetRow* row = file.GetRow(Target, false, 0, 0);
    file.WriteParsedTwin(nullptr);
    std::unique_ptr<TKDBRowsetRow> parsed = file.CreateNewRow();
    TKDBMemoryStream& bytes = parsed->ReadBufferStream();
    std::memcpy(bytes.ReadMemory(), row->ReadBufferStream().ReadMemory(),
                static_cast<size_t>(bytes.ReadSize()));
    bytes.WritePosition(0);
    parsed->Load(bytes);
    EXPECT_EQ(row->ReadUpdateCounter(), parsed->ReadUpdateCounter());
    EXPECT_EQ(row->ReadVersion(), parsed->ReadVersion());
    EXPECT_EQ(row->ReadStatus(), parsed->ReadStatus());
    EXPECT_EQ(row->ReadNextNumber(), parsed->ReadNextNumber());
    EXPECT_FALSE(row->ReadModified());
    file.PutRow(row);
  }
}

// A row read from its block, or looked at there, is checked as a fetch checks it: one whose
// stored text count does not fit its column is refused at every read, never only at the first,
// and the sound rows beside it read the same each time.
TEST_F(RowBlocksScan, ADamagedRowInABlockIsRefusedAtEveryRead) {
  constexpr int32_t Damaged = 3;
  DamageName(Damaged);
  TableSession reading(Scratch.Folder(), BuildReadings);
  TKDBTableManager& manager = reading.Open(u"Readings");
  for (int32_t number = 1; number <= RowCount; ++number)
    if (number != Damaged) manager.PutRow(manager.GetRow(number, NavigateForward));
  TKDBRowsetManager& file = *manager.GetRowsetManager();
  ASSERT_TRUE(file.ReadBlockCache().Contains(Damaged));
  using TRead = bool (TKDBRowsetManager::*)(int32_t, std::unique_ptr<TKDBRowsetRow>&);
  for (TRead read : {&TKDBRowsetManager::ReadRowFromBlock, &TKDBRowsetManager::ViewRowInBlock}) {
    SCOPED_TRACE(read == &TKDBRowsetManager::ReadRowFromBlock ? "copied" : "viewed");
    std::unique_ptr<TKDBRowsetRow> row;  // one row through every pass, as a walk keeps it
    for (int32_t pass = 1; pass <= 3; ++pass) {
      SCOPED_TRACE(pass);
      for (int32_t number : {Damaged - 1, Damaged + 1}) {
        ASSERT_EQ(file.FindBuffer(number), nullptr);
        ASSERT_TRUE((file.*read)(number, row));
        EXPECT_TRUE(row->ReadDamage().empty());
        EXPECT_EQ(row->ReadRowID(), number);
      }
      KString message;
      EXPECT_EQ(ErrorCodeOf([&] { (file.*read)(Damaged, row); }, &message), 601);
      EXPECT_NE(message.find(u"Name"), KString::npos) << ToUtf8(message);
    }
  }
}

// A look at a run of cached rows sees each as a look at the row alone would, and stops at the
// first row a look would have to do more for: one damaged (it raises there), one not cached.
TEST_F(RowBlocksScan, ALookAtCachedRowsStopsWhereALookAtTheRowWouldDoMore) {
  constexpr int32_t Damaged = 3;
  DamageName(Damaged);
  TableSession reading(Scratch.Folder(), BuildReadings);
  TKDBTableManager& manager = reading.Open(u"Readings");
  TKDBRowsetManager& file = *manager.GetRowsetManager();
  for (int32_t number = 1; number <= 6; ++number)
    if (number != Damaged) manager.PutRow(manager.GetRow(number, NavigateForward));
  EXPECT_EQ(ErrorCodeOf([&] { manager.GetRow(Damaged, NavigateForward); }), 601);
  ASSERT_NE(file.FindBuffer(Damaged), nullptr) << "the refused row stays cached";
  int32_t uncached = 7;
  while (uncached <= RowCount && file.FindBuffer(uncached) != nullptr) ++uncached;
  ASSERT_LE(uncached, RowCount);
  // The rows seen from First (up to Last; the look stops after StopAt) and the number answered.
  auto lookFrom = [&](int32_t First, int32_t Last, int32_t StopAt, std::vector<int32_t>& Seen) {
    Seen.clear();
    return file.LookAtCachedRows(First, Last, [&](int32_t Number, uint8_t Status, const uint8_t* Bytes) {
      uint8_t status = 0xFF;
      bool changes = false;
      EXPECT_EQ(Bytes, file.LookAtRow(Number, 1, status, changes)) << Number;
      EXPECT_EQ(Status, status) << Number;
      Seen.push_back(Number);
      return Number != StopAt;
    });
  };
  std::vector<int32_t> seen;
  EXPECT_EQ(lookFrom(1, RowCount, 0, seen), Damaged);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2}));
  uint8_t status = 0;
  bool changes = false;
  EXPECT_EQ(ErrorCodeOf([&] { file.LookAtRow(Damaged, 1, status, changes); }), 601);
  EXPECT_EQ(lookFrom(Damaged + 1, RowCount, 0, seen), uncached);
  EXPECT_EQ(seen.size(), static_cast<size_t>(uncached - Damaged - 1));
  EXPECT_EQ(lookFrom(4, RowCount, 5, seen), 6) << "Look stopped it after row 5";
  EXPECT_EQ(lookFrom(4, 4, 0, seen), 5) << "Last ends it";
}

// A navigator's row read from a block becomes its private row, and the buffer it held takes the
// next block read: whatever way each move reaches its row (a block, the row cache, the row it
// stands on), the values shown, decoded before the next move, are the row reached, and the row
// offered as the parsed twin of a lock is the one read from its block last.
TEST_F(RowBlocksScan, ANavigatorShowsEachRowItReachesWhicheverWayItCameIn) {
  TableSession reading(Scratch.Folder(), BuildReadings);
  TKDBTableManager& manager = OpenWithRowsInBlocks(reading);
  TKDBRowsetManager& file = *manager.GetRowsetManager();
  ASSERT_EQ(file.FindBuffer(1), nullptr);
  ASSERT_NE(file.FindBuffer(RowCount), nullptr) << "the last rows are still in the row cache";
  TKDBRowsetNavigator navigator(&file);
  int32_t lastFromBlock = 0;
  for (int32_t number : {1, 2, 1, 1, RowCount, 2, 2, RowCount - 1, RowCount - 1, 3, 1}) {
    SCOPED_TRACE(number);
    const bool inBlock = file.FindBuffer(number) == nullptr;
    bool changes = false;
    ASSERT_TRUE(navigator.GotoNumber(number, 0, changes));
    ASSERT_FALSE(changes);
    EXPECT_EQ(navigator.ReadRowNumber(), number);
    TKDBRowsetRowValues& values = navigator.ReadRowValues();
    EXPECT_EQ(values.GetValue(1)->ReadAsInteger(), number);
    EXPECT_EQ(values.GetValue(2)->ReadAsString(), u"reading " + IntToKStr(number));
    EXPECT_EQ(values.GetValue(3)->ReadAsInteger(), number % 97);
    if (inBlock) lastFromBlock = number;
    ASSERT_NE(navigator.ReadBlockRow(), nullptr);
    EXPECT_EQ(navigator.ReadBlockRow()->ReadNumber(), lastFromBlock);
    EXPECT_EQ(navigator.ReadBlockRow()->ReadRowID(), lastFromBlock);
  }
}

// ---- Free rows taken from their blocks ----------------------------------------------------------

// Row Number of Manager's row file as its session sees it: in no cache buffer, its block cached.
void ExpectOnlyInItsBlock(TKDBTableManager& Manager, int32_t Number) {
  TKDBRowsetManager& rows = *Manager.GetRowsetManager();
  ASSERT_EQ(rows.FindBuffer(Number), nullptr) << "row " << Number << " left the row cache";
  ASSERT_TRUE(rows.ReadBlockCache().Contains(Number)) << "row " << Number << " is in a cached block";
}

RowClient::TFill NewReading(int32_t ID) {
  return [ID](TKDBRowsetRowValues& Values) {
    Values.GetValue(1)->WriteAsInteger(ID);
    Values.GetValue(2)->WriteAsString(u"new " + IntToKStr(ID));
    Values.GetValue(3)->WriteAsInteger(1);
  };
}

// An insert takes the head of the free list from its cached block without reading the dead row
// (outside a statement, its values written whole): a head that is not a deleted row linking
// into the file is still refused, in the words of the fetch's refusal, and nothing is taken.
TEST_F(RowBlocksScan, AFreeRowTakenFromItsBlockIsCheckedAsAFetchedOneIs) {
  constexpr int32_t Head = 11, Next = 10;  // the free list: 11 -> 10
  struct TCase {
    const char* Name;
    int32_t Link;
    uint8_t Status;
    const char* Refusal;  // null: the insert takes the head
  };
  const TCase cases[] = {
      {"sound", Next, rsDeleted, nullptr},
      {"a live row at the head", Next, rsLive, "Invalid next free row pointer (11)"},
      {"a link before the file", -1, rsDeleted, "Invalid next free row pointer (-1)"},
      {"a link past the file", RowCount + 1, rsDeleted, "Invalid next free row pointer (10001)"},
      {"a link to the row itself", Head, rsDeleted, "Invalid next free row pointer (11)"},
  };
  KString path;
  size_t head = 0;  // where the head row lies in the file
  {
    TableSession session(Scratch.Folder(), BuildReadings);
    TKDBTableManager& manager = session.Open(u"Readings");
    RowClient client(manager);
    ASSERT_TRUE(client.Delete(Next));
    ASSERT_TRUE(client.Delete(Head));
    TKDBRowsetManager& rows = *manager.GetRowsetManager();
    path = rows.ReadFullFileName();
    head = static_cast<size_t>(rows.ReadAvailableHeaderSize()) +
           static_cast<size_t>(Head - 1) * static_cast<size_t>(rows.ReadBufferSize());
  }
  // Each case starts from the files as stored: the sound one's inserts reach the index too.
  const KString indexPath = path.substr(0, path.size() - 3) + u"Idx";
  const ByteVector stored = ReadDiskFile(path), storedIndex = ReadDiskFile(indexPath);
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ByteVector bytes = stored;
    std::memcpy(bytes.data() + head, &test.Link, sizeof test.Link);
    bytes.at(head + 4) = test.Status;
    WriteDiskFile(path, bytes);
    WriteDiskFile(indexPath, storedIndex);
    TableSession session(Scratch.Folder(), BuildReadings);
    TKDBTableManager& manager = OpenWithRowsInBlocks(session);
    manager.WriteStatementUndo(false);
    ExpectOnlyInItsBlock(manager, Head);
    RowClient client(manager);
    if (test.Refusal == nullptr) {
      EXPECT_EQ(client.Insert(NewReading(RowCount + 1)), Head);
      EXPECT_EQ(client.Insert(NewReading(RowCount + 2)), Next);
      std::map<int32_t, std::string> rows = StoredRows(manager);
      EXPECT_EQ(rows[Head], std::to_string(RowCount + 1) + "/new " + std::to_string(RowCount + 1) + "/1");
      ExpectRowsAndIndexesAgree(manager);
      continue;
    }
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { client.Insert(NewReading(RowCount + 1)); }, &message), 601);
    EXPECT_NE(ToUtf8(message).find(test.Refusal), std::string::npos) << ToUtf8(message);
  }
}

// A statement keeps the image of the free row an insert takes where its block holds it: a trigger
// attempt undone in a transaction puts the deleted row back, for the next insert to take again.
TEST_F(RowBlocksScan, AnUndoneInsertPutsBackTheFreeRowItTookFromItsBlock) {
  constexpr int32_t Free = 12;
  {
    TableSession session(Scratch.Folder(), BuildReadings);
    ASSERT_TRUE(RowClient(session.Open(u"Readings")).Delete(Free));
  }
  TableSession session(Scratch.Folder(), BuildReadings);
  TKDBTableManager& manager = OpenWithRowsInBlocks(session);
  ExpectOnlyInItsBlock(manager, Free);
  const std::map<int32_t, std::string> before = StoredRows(manager);
  RowClient client(manager);
  session.StartTransaction();
  manager.BeginRowOperation();
  EXPECT_EQ(client.Insert(NewReading(RowCount + 1)), Free);
  manager.UndoRowOperation();
  EXPECT_EQ(StoredRows(manager), before);
  EXPECT_EQ(client.Insert(NewReading(RowCount + 1)), Free);
  session.Commit();
  ExpectRowsAndIndexesAgree(manager);
}

// A deleted row's BLOB chain is taken over by the insert that reuses the row, also when the row
// is found in its cached block: its stored values are read, not cleared.
TEST_F(TableManagerTest, AFreeRowInItsBlockHandsItsBlobChainToTheInsert) {
  constexpr int32_t Deleted = 10;
  // A row cache of a few dozen rows: a read of every row leaves the first in their blocks alone.
  auto build = [](TableBuilder& Build) {
    BuildScores(Build);
    Build.Current()->WriteMaxRowBufferSize(MinimumRowBufferSize);
  };
  {
    auto session = NewSession(build);
    RowClient client(session->Open(u"Scores"));
    for (int32_t id = 1; id <= 300; ++id) client.Insert(ScoresRow(id, "before", id, 200));
    ASSERT_TRUE(client.Delete(Deleted));
  }
  auto session = NewSession(build);
  TKDBTableManager& manager = session->Open(u"Scores");
  manager.WriteStatementUndo(false);
  std::map<int32_t, std::string> before = StoredRows(manager);
  ExpectOnlyInItsBlock(manager, Deleted);
  const int32_t blocks = manager.GetBlobManager()->ReadLastNumber();
  EXPECT_EQ(RowClient(manager).Insert(ScoresRow(1000, "after", 1, 200)), Deleted);
  EXPECT_EQ(manager.GetBlobManager()->ReadLastNumber(), blocks) << "the chain was rewritten in place";
  before[Deleted] = "1000/after/1/200";
  EXPECT_EQ(StoredRows(manager), before);
}

// ---- Blocks against what the disk holds, driven through the files ------------------------------

TStoredRow Reading(int32_t Id, int32_t Version) {
  return TStoredRow{
      Id, "r" + std::to_string(Id) + "v" + std::to_string(Version), Id * 7 + Version, Version * 0.5, {}};
}

class RowBlocksFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Files.Initialize();
    for (TStoredTableView* view : {&ViewA, &ViewB}) {
      view->RowSize = Schema.RowSize;
      // Few rows kept as rows, many in blocks: most fetches are copied from a block.
      view->CacheBytes = 4096;
      view->SessionRowCacheBytes = 256 * 1024;
    }
  }

  // Rows 1 to Count of version 0, inserted into Table and noted in Model; answers the next id.
  static int32_t InsertReadings(TStoredTable& Table, std::map<int32_t, TStoredRow>& Model, int32_t Count) {
    for (int32_t id = 1; id <= Count; ++id) {
      Table.Insert(Reading(id, 0));
      Model[id] = Reading(id, 0);
    }
    return Count + 1;
  }

  testing_support::TTempFolder Scratch{"kdbrowblockfiles"};
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  TStoredTableSchema Schema{false};
  TStoredTableView ViewA, ViewB;
};

// A random mix of one session's inserts, updates, deletes, transactions and undone statements,
// with another session changing rows in between, checked at every read against a model: a row
// fetched from a block must be the row as last written, by whichever session.
TEST_F(RowBlocksFiles, ARowCopiedFromABlockIsTheRowLastWritten) {
  TStoredTable a(Schema, ViewA, Files, Settings, Scratch.Folder());
  TStoredTable b(Schema, ViewB, Files, Settings, Scratch.Folder());
  std::map<int32_t, TStoredRow> model;
  int32_t nextId = InsertReadings(a, model, 1500);
  a.Write(false);
  ASSERT_LT(a.Rows.ReadMaxBufferCount() * 10, nextId) << "most rows are kept in blocks only";

  std::mt19937 random(2031);
  auto anyId = [&] {
    auto at = model.begin();
    std::advance(at, std::uniform_int_distribution<size_t>(0, model.size() - 1)(random));
    return at->first;
  };
  auto expectRow = [&](TStoredTable& Table, int32_t Id, const char* What) {
    int32_t number = Table.Find(Id);
    ASSERT_NE(number, 0) << What << ": row " << Id;
    TStoredRow row;
    Table.Read(number, row);
    EXPECT_EQ(row, model[Id]) << What << ": row " << Id;
  };
  int32_t version = 1;
  for (int32_t step = 0; step < 3000; ++step) {
    int32_t choice = std::uniform_int_distribution<int32_t>(0, 99)(random);
    if (choice < 40) {
      a.CheckForChanges();
      expectRow(a, anyId(), "a read");
    } else if (choice < 60) {
      a.StartWriting();
      int32_t id = anyId();
      ASSERT_TRUE(a.Update(id, Reading(id, ++version)));
      a.Write(false);
      model[id] = Reading(id, version);
    } else if (choice < 67) {
      a.StartWriting();
      a.Insert(Reading(nextId, 0));
      a.Write(false);
      model[nextId] = Reading(nextId, 0);
      ++nextId;
    } else if (choice < 72) {
      a.StartWriting();
      int32_t id = anyId();
      ASSERT_TRUE(a.Delete(id));
      a.Write(false);
      model.erase(id);
    } else if (choice < 84) {
      // Another session's change, seen by this one's next check.
      b.StartWriting();
      int32_t id = anyId();
      ASSERT_TRUE(b.Update(id, Reading(id, ++version)));
      b.Write(false);
      model[id] = Reading(id, version);
      a.CheckForChanges();
      expectRow(a, id, "another session's change");
    } else if (choice < 92) {
      // A transaction: its changes reach the blocks at the commit, or never.
      bool commit = choice < 88;
      a.StartWriting();
      a.StartTransaction();
      std::map<int32_t, TStoredRow> changed;
      for (int32_t count = 0; count < 20; ++count) {
        int32_t id = anyId();
        changed[id] = Reading(id, ++version);
        ASSERT_TRUE(a.Update(id, changed[id]));
      }
      if (commit) {
        a.Commit(false);
        for (auto& [id, row] : changed) model[id] = row;
      } else {
        a.Rollback();
      }
      for (auto& [id, row] : changed) expectRow(a, id, commit ? "committed" : "rolled back");
    } else {
      // A statement undone in the cache (a constraint refused the change).
      a.StartWriting();
      for (TKDBTableFileManager* file : a.Owner.Files) file->BeginStatement();
      int32_t id = anyId();
      ASSERT_TRUE(a.Update(id, Reading(id, ++version)));
      for (TKDBTableFileManager* file : a.Owner.Files) file->UndoStatement();
      // The navigators' private copies hold the change; a table manager forgets them too.
      a.RowNavigator->ClearPosition();
      a.Primary->ClearPosition();
      a.ByName->ClearPosition();
      a.Write(false);
      expectRow(a, id, "undone");
    }
  }
  a.CheckForChanges();
  EXPECT_EQ(a.RowsByWalk(), model);
  b.CheckForChanges();
  EXPECT_EQ(b.RowsByWalk(), model);
}

// An exclusive table writes its changed rows only when its cache must take one back, so a fetch
// through a block may first write changes into that very block, or drop it and reuse its memory.
// Rows changed, deleted, added and read over many blocks, in steps and at random: every fetch is
// the row as last changed, and the file holds the changes once they are all written.
TEST_F(RowBlocksFiles, AnExclusiveTablesFetchServesTheBlockAsItsOwnWritesLeftIt) {
  TStoredTable a(Schema, ViewA, Files, Settings, Scratch.Folder());
  std::map<int32_t, TStoredRow> model;
  int32_t nextId = InsertReadings(a, model, 900);
  a.Owner.Table().LockState = TKDBLockState{lsExclusiveLocked};
  for (TKDBTableFileManager* file : a.Owner.Files) file->Commit(false, true);
  ASSERT_EQ(a.Rows.ReadWriteBehavior(), wbWhenFull);
  ASSERT_LT(a.Rows.ReadMaxBufferCount() * 10, static_cast<int32_t>(model.size())) << "most rows in blocks only";

  const int64_t writesBefore = a.Rows.ReadWrites();
  std::mt19937 random(20261215);
  int32_t version = 1;
  // Each pass visits the rows in its own order: by a stride across the blocks, or shuffled.
  for (int32_t stride : {1, 37, 0}) {
    std::vector<int32_t> ids;
    for (const auto& [id, row] : model) ids.push_back(id);
    if (stride == 0) {
      std::shuffle(ids.begin(), ids.end(), random);
    } else {
      std::vector<int32_t> strided;
      for (int32_t start = 0; start < stride; ++start)
        for (size_t at = static_cast<size_t>(start); at < ids.size(); at += static_cast<size_t>(stride))
          strided.push_back(ids[at]);
      ids = strided;
    }
    for (int32_t id : ids) {
      const int32_t choice = std::uniform_int_distribution<int32_t>(0, 9)(random);
      if (choice < 4) {
        ASSERT_TRUE(a.Update(id, Reading(id, ++version)));
        model[id] = Reading(id, version);
      } else if (choice == 4 && model.size() > 100) {
        ASSERT_TRUE(a.Delete(id));
        model.erase(id);
        continue;
      } else if (choice == 5) {
        // A new row, past the last block the file held.
        a.Insert(Reading(nextId, 0));
        model[nextId] = Reading(nextId, 0);
        ++nextId;
      }
      const int32_t number = a.Find(id);
      ASSERT_NE(number, 0) << "row " << id << ", stride " << stride;
      TStoredRow row;
      a.Read(number, row);
      ASSERT_EQ(row, model[id]) << "row " << id << ", stride " << stride;
    }
  }
  EXPECT_GT(a.Rows.ReadWrites(), writesBefore) << "the cache wrote changes to take rows back";
  EXPECT_EQ(a.RowsByWalk(), model);
  a.Write(false);
  TStoredTable b(Schema, ViewB, Files, Settings, Scratch.Folder());
  EXPECT_EQ(b.RowsByWalk(), model) << "as written to the file";
}

// The journal's image of a row that no block holds may come from the open statement's
// before-image of it, but only while that copy is the disk's: not when the row had a change
// waiting as the statement took it, nor once the row was written within the statement.
TEST_F(RowBlocksFiles, AStatementsRowImageIsTakenForTheDiskOnlyWhileItIsTheDisks) {
  struct TCase {
    const char* Name;
    bool ChangedBefore;  // the row was changed, not written, before the statement began
    bool WrittenWithin;  // the statement's change of the row was written before its next change
  };
  const TCase cases[] = {
      {"changed before the statement", true, false},
      {"written within the statement", false, true},
      {"neither: the copy serves", false, false},
  };
  TStoredTable a(Schema, ViewA, Files, Settings, Scratch.Folder());
  std::map<int32_t, TStoredRow> model;
  InsertReadings(a, model, 1500);
  a.Write(false);
  int32_t version = 1;
  int32_t id = 700;
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ++id;
    // A row written alone lands in no block, and stays in the row cache.
    a.StartWriting();
    ASSERT_TRUE(a.Update(id, Reading(id, ++version)));
    a.Write(false);
    if (test.ChangedBefore) {
      ASSERT_TRUE(a.Update(id, Reading(id, ++version)));
    }
    for (TKDBTableFileManager* file : a.Owner.Files) file->BeginStatement();
    ASSERT_TRUE(a.Update(id, Reading(id, ++version)));
    if (test.WrittenWithin) {
      a.Write(false);
      ASSERT_TRUE(a.Update(id, Reading(id, ++version)));
    }
    ASSERT_FALSE(a.Rows.ReadBlockCache().Contains(a.Find(id))) << "no block holds the row";
    const int64_t size = a.Rows.ReadDiskSize();
    std::vector<uint8_t> imaged(static_cast<size_t>(size)), disk(static_cast<size_t>(size));
    ASSERT_EQ(a.Rows.ReadDiskBytes(0, static_cast<int32_t>(size), imaged.data(), true), size);
    ASSERT_EQ(a.Rows.ReadDiskBytes(0, static_cast<int32_t>(size), disk.data()), size);
    EXPECT_TRUE(imaged == disk) << "the bytes imaged are the disk's";
    for (TKDBTableFileManager* file : a.Owner.Files) file->EndStatement();
    a.Write(false);
  }
}

// A cache that grows by a row at a time (every new row of a transaction stays until the commit)
// takes its rows from slabs: far fewer allocations than rows.
TEST_F(RowBlocksFiles, NewRowsOfATransactionTakeNoAllocationEach) {
  TStoredTable table(Schema, ViewA, Files, Settings, Scratch.Folder());
  table.StartTransaction();
  auto append = [&](int32_t Count) {
    for (int32_t index = 0; index < Count; ++index) {
      TKDBRowsetRow* row = table.Rows.GetNextFreeRow();
      row->WriteRowID(table.Rows.GetLastRowID());
      row->WriteVersion(table.Rows.GetLastVersion());
      table.Rows.PutRow(row);
    }
  };
  append(100);
  constexpr int32_t Counted = 4000;
  CountingAllocations = true;
  CountedAllocations = 0;
  append(Counted);
  CountingAllocations = false;
  EXPECT_EQ(table.Rows.ReadWriteBufferCount(), 100 + Counted) << "every new row stays cached";
  EXPECT_LT(CountedAllocations, Counted / 16);
  table.Rollback();
}

// ---- A failed write put back from the journal ---------------------------------------------------

// The rows' blocks took the bytes of a write whose later part failed; the journal put the old
// bytes back on disk, and the same session reads those again, not what its blocks were given.
TEST_F(TableManagerTest, AFailedWriteUndoneFromTheJournalLeavesNoBlockWithItsBytes) {
  {
    auto session = NewSession();
    RowClient client(session->Open(u"Scores"));
    for (int32_t id = 1; id <= 300; ++id) client.Insert(ScoresRow(id, "before" + std::to_string(id), id));
  }
  // A fresh session reads the rows, in blocks.
  auto session = NewSession();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  std::map<int32_t, std::string> before = StoredRows(manager);
  ASSERT_GT(manager.GetRowsetManager()->ReadBlockCache().ReadBlockCount(), 0)
      << "the rows were read in blocks";
  // The rows' run lands, the index's pages do not: the row file's blocks hold the new name.
  FaultSwitch failing(u"Scores.KDBIdx");
  failing.Skip = 1;
  failing.Times = 1;
  failing.Armed = true;
  int32_t number = NumberOf(before, 150);
  EXPECT_NE(ErrorCodeOf([&] { client.Update(number, ScoresRow(150, "lost", 0)); }), 0);
  failing.Armed = false;
  EXPECT_EQ(StoredRows(manager), before);
  ExpectRowsAndIndexesAgree(manager);
}

// A transaction's rows go out as runs over many blocks, whose before-images the journal copies
// from the blocks; the index's write fails after the rows landed, and the images put every row
// back as it was, whichever blocks the runs began, crossed or ended in.
TEST_F(TableManagerTest, ACommitUndoneFromTheJournalPutsBackEveryRowItsRunsCrossed) {
  {
    auto session = NewSession();
    RowClient client(session->Open(u"Scores"));
    for (int32_t id = 1; id <= 300; ++id) client.Insert(ScoresRow(id, "before" + std::to_string(id), id));
  }
  struct TCase {
    const char* Name;
    // The row numbers changed, from the rows in a block and the rows of the file.
    std::function<std::vector<int32_t>(int32_t PerBlock, int32_t Rows)> Numbers;
  };
  auto range = [](int32_t First, int32_t Last, int32_t Step) {
    std::vector<int32_t> numbers;
    for (int32_t number = First; number <= Last; number += Step) numbers.push_back(number);
    return numbers;
  };
  const TCase cases[] = {
      {"every row", [&](int32_t, int32_t Rows) { return range(1, Rows, 1); }},
      {"every other row", [&](int32_t, int32_t Rows) { return range(2, Rows, 2); }},
      {"rows either side of a block's end",
       [&](int32_t PerBlock, int32_t) { return range(PerBlock - 1, 2 * PerBlock + 2, 1); }},
      {"from within a block to the file's end, its last block part filled",
       [&](int32_t PerBlock, int32_t Rows) { return range(Rows - PerBlock - PerBlock / 2, Rows, 1); }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // A fresh session reads the rows, in blocks.
    auto session = NewSession();
    TKDBTableManager& manager = session->Open(u"Scores");
    RowClient client(manager);
    std::map<int32_t, std::string> before = StoredRows(manager);
    const int32_t perBlock = manager.GetRowsetManager()->ReadBlockCache().ReadBuffersPerBlock();
    const int32_t rows = static_cast<int32_t>(before.size());
    ASSERT_GT(perBlock, 1);
    ASSERT_GT(rows, 3 * perBlock) << "the rows fill several blocks";
    ASSERT_NE(rows % perBlock, 0) << "the last block is part filled";
    session->StartTransaction();
    for (int32_t number : test.Numbers(perBlock, rows)) {
      ASSERT_TRUE(before.count(number)) << number;
      ASSERT_TRUE(client.Update(number, ScoresRow(std::stoi(before[number]), "after", 0)));
    }
    FaultSwitch failing(u"Scores.KDBIdx");
    failing.Skip = 1;
    failing.Times = 1;
    failing.Armed = true;
    EXPECT_NE(ErrorCodeOf([&] { session->Commit(); }), 0);
    failing.Armed = false;
    ASSERT_EQ(failing.Hits, 1);
    session->Rollback();
    EXPECT_EQ(StoredRows(manager), before);
    ExpectRowsAndIndexesAgree(manager);
  }
}

// A row in the row cache but in no cached block (the session that stored it one by one) is
// imaged for the journal from its change's statement, without a read: those bytes are the row as
// the disk holds it at that change, also after earlier changes of the same row landed. A change
// whose index write fails is undone from those images.
TEST_F(TableManagerTest, ARowChangeImagesItsRowFromItsStatementAsTheDiskHoldsIt) {
  auto session = NewSession();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  struct TCase {
    int32_t ChangesLanded;  // changes of the row written before the one that fails
  };
  int32_t lastId = 0;
  for (const TCase test : {TCase{0}, TCase{1}, TCase{3}}) {
    SCOPED_TRACE("changes landed " + std::to_string(test.ChangesLanded));
    // Rows of their own, stored one by one after whatever an earlier case read into blocks.
    for (int32_t count = 0; count < 100; ++count) {
      ++lastId;
      client.Insert(ScoresRow(lastId, "before" + std::to_string(lastId), lastId));
    }
    const int32_t id = lastId - 50;
    const int32_t number = NumberOf(StoredRows(manager), id);
    ASSERT_FALSE(manager.GetRowsetManager()->ReadBlockCache().Contains(number)) << "the row is in no block";
    for (int32_t change = 1; change <= test.ChangesLanded; ++change) {
      testing_support::OSCallCount calls;
      ASSERT_TRUE(client.Update(number, ScoresRow(id, "landed" + std::to_string(change), change)));
      EXPECT_EQ(calls[os::opRead], 0) << "imaged from memory: " << calls.Text();
    }
    const std::map<int32_t, std::string> before = StoredRows(manager);
    // The row's run lands, the index's pages do not: the journal puts the row back.
    FaultSwitch failing(u"Scores.KDBIdx");
    failing.Skip = 1;
    failing.Times = 1;
    failing.Armed = true;
    EXPECT_NE(ErrorCodeOf([&] { client.Update(number, ScoresRow(id, "lost", 0)); }), 0);
    failing.Armed = false;
    ASSERT_EQ(failing.Hits, 1);
    EXPECT_EQ(StoredRows(manager), before);
    ExpectRowsAndIndexesAgree(manager);
  }
  auto reader = NewSession();
  EXPECT_EQ(StoredRows(reader->Open(u"Scores")), StoredRows(manager)) << "as the files hold it";
}

// A block holds its first Filled buffers and no more: a search for any other buffer, in the
// block or out of it, finds nothing (the disk's bytes are not there), and one for a buffer held
// finds its own bytes and how many follow it in the block.
TEST(RowBlocks, ASearchFindsExactlyTheBuffersABlockHolds) {
  constexpr int32_t BufferSize = 16, PerBlock = 4;
  TKDBSlabCache slabs;
  TKDBBlockCache blocks;
  blocks.Configure(BufferSize, PerBlock, 64 * BufferSize * PerBlock, PerBlock, slabs);
  // Block 1 (buffers 5 to 8) holds three buffers, each filled with its own number.
  uint8_t* memory = blocks.Place(1);
  for (int32_t index = 0; index < PerBlock; ++index)
    std::memset(memory + index * BufferSize, 5 + index, BufferSize);
  blocks.Fill(1, 3);
  struct TCase {
    int32_t Number;
    int32_t Held;  // 0: not found
  };
  for (const TCase& test : {TCase{0, 0}, TCase{-1, 0}, TCase{4, 0}, TCase{5, 3}, TCase{6, 2}, TCase{7, 1},
                            TCase{8, 0}, TCase{9, 0}, TCase{400, 0}}) {
    SCOPED_TRACE("buffer " + std::to_string(test.Number));
    int32_t held = -1;
    const uint8_t* bytes = blocks.FindHeld(test.Number, held);
    EXPECT_EQ(blocks.Contains(test.Number), test.Held > 0);
    EXPECT_EQ(blocks.Find(test.Number), bytes);
    EXPECT_EQ(held, test.Held);
    if (test.Held == 0) {
      EXPECT_EQ(bytes, nullptr);
      continue;
    }
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], test.Number) << "the buffer's own bytes";
    EXPECT_EQ(bytes[BufferSize - 1], test.Number);
  }
}

// A stretch of buffers (the gap a write runs over) is held when each of its buffers is: one
// block part filled, two full ones side by side, and blocks missing between and around them.
TEST(RowBlocks, AStretchIsHeldExactlyWhenEachOfItsBuffersIs) {
  constexpr int32_t BufferSize = 16, PerBlock = 4;
  TKDBSlabCache slabs;
  TKDBBlockCache blocks;
  blocks.Configure(BufferSize, PerBlock, 64 * BufferSize * PerBlock, PerBlock, slabs);
  // Buffers 5 to 7 (block 1 part filled), then 13 to 20 (blocks 3 and 4).
  blocks.Place(1);
  blocks.Fill(1, 3);
  for (int32_t block : {3, 4}) {
    blocks.Place(block);
    blocks.Fill(block, PerBlock);
  }
  for (int32_t first = -1; first <= 22; ++first) {
    for (int32_t last = first - 1; last <= 22; ++last) {
      bool each = true;
      for (int32_t number = first; number <= last; ++number) each = each && blocks.Contains(number);
      EXPECT_EQ(blocks.ContainsAll(first, last), each) << "buffers " << first << " to " << last;
    }
  }
}

// Past its own budget a cache keeps a block it reads in a slot the shared blocks lend, while
// they have one to lend, before it pushes out its least recently used block: a pass over more
// blocks than its budget then finds them all at the next pass. What one cache borrowed is not
// there for another until it is given back (the cache configured again or destroyed).
TEST(RowBlocks, ACacheBorrowsSlotsPastItsBudgetWhileTheSharedBlocksLendThem) {
  constexpr int32_t BufferSize = 16, PerBlock = 4, BlockBytes = BufferSize * PerBlock;
  constexpr int32_t Budget = 3, Lent = 4;  // blocks: a budget of three is the least one allowed
  TKDBSlabCache slabs;
  TKDBSharedBlocks shared(Lent * BlockBytes);
  auto pass = [](TKDBBlockCache& Blocks, int32_t Count) {  // blocks 0 to Count - 1, read as missed
    for (int32_t block = 0; block < Count; ++block) {
      if (Blocks.Find(Blocks.FirstOf(block)) != nullptr) continue;
      Blocks.Place(block);
      Blocks.Fill(block, PerBlock);
    }
  };
  auto held = [](TKDBBlockCache& Blocks, int32_t Count) {
    std::string text;
    for (int32_t block = 0; block < Count; ++block) text += Blocks.Contains(Blocks.FirstOf(block)) ? '+' : '.';
    return text;
  };
  {
    TKDBBlockCache first;
    first.Configure(BufferSize, PerBlock, Budget * BlockBytes, PerBlock, slabs, &shared);
    ASSERT_EQ(first.ReadMaxBlocks(), Budget);
    pass(first, Budget + Lent);
    EXPECT_EQ(held(first, Budget + Lent), "+++++++") << "every block of the pass kept";
    EXPECT_EQ(first.ReadBorrowedSlots(), Lent);
    EXPECT_EQ(shared.ReadLent(), Lent * BlockBytes);
    pass(first, Budget + Lent + 2);
    EXPECT_EQ(held(first, Budget + Lent + 2), "..+++++++") << "past the loan, the least recently used go";

    TKDBBlockCache second;
    second.Configure(BufferSize, PerBlock, Budget * BlockBytes, PerBlock, slabs, &shared);
    pass(second, Budget + 2);
    EXPECT_EQ(held(second, Budget + 2), "..+++") << "nothing left to lend: its own budget only";
    EXPECT_EQ(second.ReadBorrowedSlots(), 0);

    first.Configure(BufferSize, PerBlock, Budget * BlockBytes, PerBlock, slabs, &shared);
    EXPECT_EQ(first.ReadBorrowedSlots(), 0);
    EXPECT_EQ(shared.ReadLent(), 0) << "configured again: the loan given back";
    pass(second, Budget + 2);
    EXPECT_EQ(held(second, Budget + 2), "+++++");
    EXPECT_EQ(second.ReadBorrowedSlots(), 2);
  }
  EXPECT_EQ(shared.ReadLent(), 0) << "destroyed: the loan given back";

  TKDBBlockCache alone;
  alone.Configure(BufferSize, PerBlock, Budget * BlockBytes, PerBlock, slabs);
  pass(alone, Budget + 2);
  EXPECT_EQ(held(alone, Budget + 2), "..+++") << "no shared blocks: its budget only";
}

// The row file of every table a table manager opens borrows from the process's shared blocks.
TEST(RowBlocks, ATablesRowFileBorrowsFromTheProcesssSharedBlocks) {
  testing_support::TTempFolder scratch("kdbrowblocksshared");
  TableSession session(scratch.Folder(), BuildReadings);
  TKDBTableManager& manager = session.Open(u"Readings");
  EXPECT_EQ(manager.GetRowsetManager()->ReadDefinition().SharedRowBlocks, &ProcessSharedRowBlocks());
  EXPECT_EQ(ProcessSharedRowBlocks().ReadBytes(), TKDBSharedBlocks::DefaultBytes);
}

}  // namespace
}  // namespace kdb::testing
