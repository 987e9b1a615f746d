// The cursors' moves: BoF and EoF at the ends for both cursor kinds, another session's insert
// seen at the next move, a move retried while it finds changes, Refresh, the order of duplicate
// keys, BoF and EoF across changes of active index, Find, key and sequence ranges, a change of
// active index, bookmarks and Locate (through an index, and by a scan that finds the first
// match in the cursor's own order whatever the rows' order in the file).
#include "tests/engine/exec/cursor_helpers.h"

namespace kdb::testing {
namespace {

struct EndCase {
  int32_t Rows;
  bool Indexed;
  const char* Moves;  // F first, L last, N next, P prior
  bool BoF, EoF;
  int32_t ID;  // expected current ID, 0 for no row
};

TEST_F(CursorTest, BoFAndEoFAtTheEnds) {
  const EndCase cases[] = {
      {0, false, "F", true, true, 0},     {0, false, "L", true, true, 0},
      {0, true, "F", true, true, 0},      {0, true, "L", true, true, 0},
      {0, true, "FN", true, true, 0},     {1, false, "F", true, false, 1},
      {1, false, "FN", false, true, 1},   {1, false, "L", false, true, 1},
      {1, false, "LP", true, false, 1},   {1, true, "FN", false, true, 1},
      {1, true, "LP", true, false, 1},    {3, false, "FN", false, false, 2},
      {3, false, "FNNN", false, true, 3}, {3, false, "LPPP", true, false, 1},
      {3, true, "FNN", false, false, 3},  {3, true, "FNNN", false, true, 3},
      {3, true, "LP", false, false, 2},   {3, true, "LPPP", true, false, 1},
  };
  for (int32_t rows : {0, 1, 3}) {
    testing_support::TTempFolder folder{"kdbcursorends"};
    {
      CursorSession writer(folder.Folder(), false);
      for (int32_t id = 1; id <= rows; ++id) ASSERT_TRUE(InsertItem(*writer.Cursor, {id, "N", id % 3, ""}));
    }
    for (bool indexed : {false, true}) {
      auto session = std::make_unique<CursorSession>(folder.Folder(), indexed);
      for (const EndCase& test : cases) {
        if (test.Rows != rows || test.Indexed != indexed) continue;
        SCOPED_TRACE(std::string("rows ") + std::to_string(rows) + (indexed ? " indexed " : " plain ") +
                     test.Moves);
        TKDBLocalCursor& cursor = *session->Cursor;
        for (const char* move = test.Moves; *move != 0; ++move) {
          if (*move == 'F') cursor.First();
          if (*move == 'L') cursor.Last();
          if (*move == 'N') cursor.Next();
          if (*move == 'P') cursor.Prior();
        }
        EXPECT_EQ(cursor.ReadBoF(), test.BoF);
        EXPECT_EQ(cursor.ReadEoF(), test.EoF);
        EXPECT_EQ(CurrentID(cursor), test.ID);
        EXPECT_EQ(cursor.ReadRowCount(), rows);
      }
    }
  }
}

TEST_F(CursorTest, AnotherSessionsInsertIsSeenAtTheNextMove) {
  Seed(2);
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "plain");
    auto reader = Open(indexed);
    reader->Cursor->Last();
    ASSERT_EQ(CurrentID(*reader->Cursor), indexed ? 10 : 2);
    {
      auto writer = Open(false);
      ASSERT_TRUE(InsertItem(*writer->Cursor, {indexed ? 11 : 10, "New", 0, ""}));
    }
    int32_t before = CurrentID(*reader->Cursor);
    reader->Cursor->Next();
    EXPECT_FALSE(reader->Cursor->ReadEoF()) << "the new row lies after the current one";
    EXPECT_NE(CurrentID(*reader->Cursor), before);
    EXPECT_EQ(CurrentID(*reader->Cursor), indexed ? 11 : 10);
    EXPECT_EQ(reader->Cursor->ReadRowCount(), indexed ? 4 : 3);
  }
}

TEST_F(CursorTest, RefreshAnswersWhetherTheTableChangedAndKeepsTheRow) {
  Seed(3);
  auto reader = Open(false);
  reader->Cursor->First();
  reader->Cursor->Next();
  EXPECT_FALSE(reader->Cursor->Refresh());
  EXPECT_EQ(CurrentID(*reader->Cursor), 2);
  {
    auto writer = Open(false);
    writer->Cursor->First();
    writer->Cursor->Next();
    EditName(*writer->Cursor, "Changed");
  }
  EXPECT_TRUE(reader->Cursor->Refresh());
  std::unique_ptr<TKDBCursorRow> row = reader->Cursor->CreateRow(true);
  reader->Cursor->ReadCurrentRow(*row);
  EXPECT_EQ(row->ReadValues().GetValue(ColID)->ReadAsInteger(), 2);
  EXPECT_EQ(row->ReadValues().GetValue(ColName)->ReadAsString(), u"Changed");
  EXPECT_FALSE(reader->Cursor->Refresh()) << "nothing new since";
}

TEST_F(CursorTest, DuplicateKeysAreVisitedInRowIDOrder) {
  auto session = Open(true);
  for (int32_t id : {5, 3, 9, 1, 7}) ASSERT_TRUE(InsertItem(*session->Cursor, {id, "Same", id % 2, ""}));
  session->Cursor->WriteActiveIndexName(u"ByName");
  // Row ids follow insertion: 5, 3, 9, 1, 7.
  EXPECT_EQ(WalkIDs(*session->Cursor), (std::vector<int32_t>{5, 3, 9, 1, 7}));
  EXPECT_EQ(WalkIDs(*session->Cursor, true), (std::vector<int32_t>{7, 1, 9, 3, 5}));
  session->Cursor->WriteActiveIndexName(u"PK_Items");
  EXPECT_EQ(WalkIDs(*session->Cursor), (std::vector<int32_t>{1, 3, 5, 7, 9}));
}

// BoF and EoF are those of the order in effect after every change of the active index: the
// new index's (the row found again in it), the row file's without an index, never the ends
// the order left behind.
TEST_F(CursorTest, BoFAndEoFFollowTheActiveIndexAcrossItsChanges) {
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  // ByName orders the rows 4, 3, 2, 1.
  for (int32_t id = 1; id <= 4; ++id) ASSERT_TRUE(InsertItem(cursor, {id, std::string(1, 'e' - id), 0, ""}));
  struct Step {
    const char* Index;  // the index to make active first ("" none, null: keep)
    char Move;          // L last, N next, P prior, - none
    int32_t ID;
    bool BoF, EoF;
  };
  const Step steps[] = {
      {"PK_Items", 'L', 4, false, true},  {"ByName", '-', 4, false, false}, {nullptr, 'P', 4, true, false},
      {nullptr, 'N', 3, false, false},    {"", '-', 3, false, false},       {nullptr, 'N', 4, false, false},
      {nullptr, 'N', 4, false, true},     {"ByName", '-', 4, false, false}, {nullptr, 'L', 1, false, true},
      {"PK_Items", '-', 1, false, false}, {nullptr, 'P', 1, true, false},
  };
  int32_t number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++number));
    if (step.Index != nullptr)
      cursor.WriteActiveIndex(
          *step.Index == 0 ? -1
                           : cursor.ReadIndexes().FindByName(FromUtf8(step.Index), true)->ReadPosition());
    if (step.Move == 'L') cursor.Last();
    if (step.Move == 'N') cursor.Next();
    if (step.Move == 'P') cursor.Prior();
    EXPECT_EQ(CurrentID(cursor), step.ID);
    EXPECT_EQ(cursor.ReadBoF(), step.BoF);
    EXPECT_EQ(cursor.ReadEoF(), step.EoF);
    // A row read keeps them.
    std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
    cursor.GetCurrentRow(*row, false);
    EXPECT_EQ(cursor.ReadBoF(), step.BoF);
    EXPECT_EQ(cursor.ReadEoF(), step.EoF);
  }
}

// A cursor whose change loop a test drives with moves of its own.
struct ChangeLoopProbe : TKDBLocalCursor {
  using TKDBLocalCursor::ChangeLoop;
  using TKDBLocalCursor::TKDBLocalCursor;
};

// A move that finds changes is tried again (after a look at the table) until one completes
// without; one that keeps finding them is given up with error 1011 after 100000 tries in all.
TEST_F(CursorTest, AMoveIsTriedAgainUntilItFindsNoChangesAndGivenUpAtTheBound) {
  Seed(2);
  auto session = Open(false);
  ChangeLoopProbe probe(session->Manager, u"Probe", true, false);
  struct Case {
    int32_t Changing;  // tries that report changes before one does not (-1: every try)
    int32_t Tries;
    int32_t Error;
  };
  for (const Case& test : {Case{0, 1, 0}, Case{1, 2, 0}, Case{5, 6, 0}, Case{-1, 100000, 1011}}) {
    SCOPED_TRACE("changing tries " + std::to_string(test.Changing));
    int32_t tries = 0;
    KString message;
    const int32_t error = ErrorCodeOf(
        [&] {
          probe.ChangeLoop([&](bool& FoundChanges) {
            FoundChanges = test.Changing < 0 || tries < test.Changing;
            ++tries;
          });
        },
        &message);
    EXPECT_EQ(tries, test.Tries);
    EXPECT_EQ(error, test.Error);
    if (test.Error != 0) {
      EXPECT_NE(message.find(u"The table kept changing while it was read"), KString::npos);
    }
  }
}

TEST_F(CursorTest, FindExactAndNearest) {
  auto session = Open(true);
  for (const auto& [id, name] :
       std::vector<std::pair<int32_t, std::string>>{{1, "Cara"}, {2, "Bob"}, {3, "Dan"}})
    ASSERT_TRUE(InsertItem(*session->Cursor, {id, name, 0, ""}));
  TKDBLocalCursor& cursor = *session->Cursor;
  cursor.WriteActiveIndexName(u"ByName");
  EXPECT_TRUE(cursor.Find(*KeyOf(cursor, u"Dan"), false, false));
  EXPECT_EQ(CurrentID(cursor), 3);
  EXPECT_FALSE(cursor.Find(*KeyOf(cursor, u"Ca"), false, false)) << "an exact find wants the whole key";
  EXPECT_TRUE(cursor.Find(*KeyOf(cursor, u"Ca"), true, false)) << "a nearest find takes it as a prefix";
  EXPECT_EQ(CurrentID(cursor), 1);
  EXPECT_FALSE(cursor.Find(*KeyOf(cursor, u"Bz"), true, false));
  EXPECT_EQ(CurrentID(cursor), 1) << "the nearest key not below the search";
}

TEST_F(CursorTest, RangesShowExactlyTheirRowsAndCancellingKeepsTheRow) {
  Seed(9);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  SetGroupRange(cursor, u"2", u"2");
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{2, 5, 8}));
  EXPECT_EQ(cursor.ReadRowCount(), 3);
  EXPECT_EQ(session->Session->Services.ProgressStarts, 1)
      << "the range is evaluated under the session's progress";
  EXPECT_EQ(session->Session->Services.ProgressDepth, 0);
  SetGroupRange(cursor, u"2", u"2");
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{2, 5, 8})) << "the same range twice";
  cursor.First();
  cursor.Next();
  cursor.CancelRange();
  EXPECT_EQ(CurrentID(cursor), 5);
  EXPECT_EQ(cursor.ReadRowCount(), 9);
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{3, 6, 9, 1, 4, 7, 2, 5, 8}));

  SetGroupRange(cursor, u"2", u"2");
  cursor.Last();
  cursor.WriteActiveIndexName(u"PK_Items");
  EXPECT_EQ(CurrentID(cursor), 8) << "the row survives the change of order";
  EXPECT_FALSE(cursor.ReadRangeInEffect()) << "a range ends with its index";
  EXPECT_EQ(cursor.ReadRowCount(), 9);
  cursor.Next();
  EXPECT_EQ(CurrentID(cursor), 9);
}

TEST_F(CursorTest, SequenceRangeShowsThoseEntriesInIndexOrder) {
  Seed(6);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  cursor.WriteActiveIndexName(u"ByGrp");  // order 3, 6, 1, 4, 2, 5
  cursor.SetSequenceRange(3, 5);
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{1, 4, 2}));
  EXPECT_EQ(WalkIDs(cursor, true), (std::vector<int32_t>{2, 4, 1}));
  EXPECT_EQ(cursor.ReadRowCount(), 3);
  cursor.CancelSequenceRange();
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{3, 6, 1, 4, 2, 5}));
}

TEST_F(CursorTest, BookmarkOfADeletedRowIsNotFound) {
  Seed(4);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  cursor.WriteActiveIndexName(u"ByGrp");
  cursor.First();
  cursor.Next();
  std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
  cursor.ReadCurrentRow(*row);
  int32_t marked = row->ReadValues().GetValue(ColID)->ReadAsInteger();
  TKDBContainedBookmarkValues bookmark(cursor);
  bookmark.Assign(row->ReadBookmarkValues());
  cursor.Last();
  EXPECT_TRUE(cursor.SetToBookmark(bookmark));
  EXPECT_EQ(CurrentID(cursor), marked);
  {
    auto other = Open(false);
    other->Cursor->First();
    while (CurrentID(*other->Cursor) != marked) other->Cursor->Next();
    std::unique_ptr<TKDBCursorRow> victim = other->Cursor->CreateRow(true);
    other->Cursor->ReadCurrentRow(*victim);
    ASSERT_TRUE(other->Cursor->Delete(*victim));
  }
  cursor.First();
  EXPECT_FALSE(cursor.SetToBookmark(bookmark));
  EXPECT_NE(CurrentID(cursor), marked);
}

// A bookmark sought right after a step off either end, as a window's fill comes back to the
// record it shows, finds what a search from the root finds: its row with neither end set and
// the steps from there meeting the table as it is now, also when another session or the
// session's other cursor changed it in between; a row deleted meanwhile is not found.
TEST_F(CursorTest, ABookmarkSoughtAfterASteppingOffAnEndFindsWhatASearchWould) {
  enum TBetween { bwNothing, bwOtherSessionDeletes, bwOtherCursorDeletes, bwOtherSessionAppends };
  struct TCase {
    const char* Name;
    const char16_t* Index;
    bool PastLast;  // false: before the first row
    TBetween Between;
  } cases[] = {
      {"primary key, past the last row", u"PK_Items", true, bwNothing},
      {"primary key, before the first row", u"PK_Items", false, bwNothing},
      {"by group, past the last row", u"ByGrp", true, bwNothing},
      {"by group, before the first row", u"ByGrp", false, bwNothing},
      {"primary key, another session deletes the row", u"PK_Items", true, bwOtherSessionDeletes},
      {"by group, the session's other cursor deletes the row", u"ByGrp", false, bwOtherCursorDeletes},
      {"primary key, another session appends a row", u"PK_Items", true, bwOtherSessionAppends},
  };
  Seed(6);
  int32_t nextID = 100;
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.Name);
    auto session = Open(true);
    TKDBLocalCursor& cursor = *session->Cursor;
    cursor.WriteActiveIndexName(item.Index);
    const std::vector<int32_t> order = WalkIDs(cursor);
    ASSERT_GE(order.size(), 2u);
    item.PastLast ? cursor.Last() : cursor.First();
    const int32_t marked = CurrentID(cursor);
    TKDBContainedBookmarkValues bookmark(cursor);
    bookmark.Assign(Current(cursor)->ReadBookmarkValues());
    item.PastLast ? cursor.Next() : cursor.Prior();
    ASSERT_TRUE(item.PastLast ? cursor.ReadEoF() : cursor.ReadBoF());
    const int32_t added = ++nextID;
    if (item.Between == bwOtherSessionDeletes) {
      auto other = Open(false);
      MoveToID(*other->Cursor, marked);
      ASSERT_TRUE(other->Cursor->Delete(*Current(*other->Cursor)));
    } else if (item.Between == bwOtherCursorDeletes) {
      std::unique_ptr<TKDBCursor> made = NewCursor(*session->Manager, u"Items", false, false, false);
      auto& other = static_cast<TKDBLocalCursor&>(*made);
      MoveToID(other, marked);
      ASSERT_TRUE(other.Delete(*Current(other)));
    } else if (item.Between == bwOtherSessionAppends) {
      ASSERT_TRUE(InsertItem(*Open(false)->Cursor, {added, "Z" + std::to_string(added), 0, ""}));
    }
    const bool found = cursor.SetToBookmark(bookmark);
    if (item.Between == bwOtherSessionDeletes || item.Between == bwOtherCursorDeletes) {
      EXPECT_FALSE(found) << "the row went meanwhile";
      EXPECT_NE(CurrentID(cursor), marked);
      continue;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(CurrentID(cursor), marked);
    EXPECT_FALSE(cursor.ReadBoF() || cursor.ReadEoF()) << "the cursor stands on the row, off neither end";
    if (item.Between == bwOtherSessionAppends) {
      cursor.Next();
      EXPECT_FALSE(cursor.ReadEoF()) << "the row appended meanwhile follows";
      EXPECT_EQ(CurrentID(cursor), added);
      continue;
    }
    item.PastLast ? cursor.Prior() : cursor.Next();
    EXPECT_EQ(CurrentID(cursor), item.PastLast ? order[order.size() - 2] : order[1]) << "the row's neighbour";
    ASSERT_TRUE(cursor.SetToBookmark(bookmark));
    item.PastLast ? cursor.Next() : cursor.Prior();
    EXPECT_TRUE(item.PastLast ? cursor.ReadEoF() : cursor.ReadBoF()) << "no row beyond it";
  }
}

TEST_F(CursorTest, SynchronizingGoesOnceToTheBookmarksRowThroughTheIndexItFollows) {
  Seed(5);
  auto session = Open(false);
  TKDBLocalCursor& cursor = *session->Cursor;
  TKDBContainedBookmarkValues empty(cursor);
  EXPECT_EQ(ErrorCodeOf([&] { cursor.SynchronizeToBookmark(empty, false, false); }), 1000)
      << "a plain cursor whose bookmarks follow no index has nothing to go by";
  EXPECT_FALSE(cursor.ReadSynchronized());

  // The bookmarks of this plain cursor follow ByName; ID n is named Nn and stored as row n.
  cursor.WriteActiveIndexName(u"ByName");
  cursor.CreateSynchronizeRow();
  ASSERT_NE(cursor.ReadSynchronizeRow(), nullptr);
  auto rowOf = [&](int32_t ID) {
    std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
    cursor.SetToSequenceNumber(ID);
    cursor.ReadCurrentRow(*row);
    return row;
  };
  std::unique_ptr<TKDBCursorRow> third = rowOf(3);
  std::unique_ptr<TKDBCursorRow> fifth = rowOf(5);
  cursor.First();
  cursor.SynchronizeToBookmark(third->ReadBookmarkValues(), false, false);
  EXPECT_TRUE(cursor.ReadSynchronized());
  EXPECT_EQ(CurrentID(cursor), 3);
  cursor.SynchronizeToBookmark(fifth->ReadBookmarkValues(), false, false);
  EXPECT_EQ(CurrentID(cursor), 3) << "only the first synchronizing moves the cursor";

  // An indexed cursor keeps its position by key itself: synchronizing leaves it alone.
  auto indexed = Open(true);
  EXPECT_TRUE(indexed->Cursor->ReadSynchronized());
  indexed->Cursor->First();
  auto key = KeyOf(*indexed->Cursor, u"4");
  indexed->Cursor->SynchronizeToBookmark(*key, false, false);
  EXPECT_EQ(CurrentID(*indexed->Cursor), 1);
}

TEST_F(CursorTest, LocateWithAndWithoutAnIndex) {
  auto session = Open(false);
  for (const Item& item :
       std::vector<Item>{{1, "Alpha", 1, "Red"}, {2, "Bravo", 2, "green"}, {3, "Brick", 2, "Blue"}})
    ASSERT_TRUE(InsertItem(*session->Cursor, item));
  TKDBLocalCursor& cursor = *session->Cursor;
  struct LocateCase {
    const char16_t* Column;
    const char16_t* Text;
    int32_t Partial;
    bool CaseInsensitive;
    int32_t ID;  // 0: not found
  };
  const LocateCase cases[] = {
      {u"Name", u"Brick", 0, false, 3},  // through ByName
      {u"Name", u"Br", 2, false, 2},     // partial, first in key order
      {u"Name", u"bravo", 0, false, 0},  // case matters
      {u"Name", u"bravo", 0, true, 2},   // unless told otherwise
      {u"Note", u"Blue", 0, false, 3},   // no index: a row scan
      {u"Note", u"GRE", 3, true, 2},     // partial and case-insensitive scan
      {u"Note", u"Black", 0, false, 0},
  };
  for (const LocateCase& test : cases) {
    SCOPED_TRACE(ToUtf8(KString(test.Column) + u" = " + test.Text));
    std::unique_ptr<TKDBMappedCursorColumns> columns = cursor.GetColumnsForNames(KString(test.Column));
    TKDBValues values(cursor.ReadCharacterSet());
    auto* value = new TKDBContainedValue(cursor.ReadCharacterSet());
    value->WriteDataType(DataTypeCharacter);
    value->WriteLength(30);
    value->WriteAsString(test.Text);
    values.Add(value);
    cursor.First();
    bool found = cursor.Locate(*columns, values, test.Partial, test.CaseInsensitive);
    EXPECT_EQ(found, test.ID != 0);
    if (test.ID != 0) {
      EXPECT_EQ(CurrentID(cursor), test.ID);
    }
  }
}

// Locate on a column no index leads: the row found is the first match in the order the cursor
// shows (the file, the primary key or ByGrp), whatever order the rows lie in, among the rows it
// shows (a sequence range; deleted rows keep their old values in the file but are gone), for NULL, partial
// and case-insensitive searches, and after another session changed a row.
TEST_F(CursorTest, LocateByScanFindsTheFirstMatchInTheCursorsOrder) {
  {
    auto writer = Open(false);
    // Physical order 5 2 9 1 7 3 4; row 7 is deleted below, row 9 has no Note.
    const std::vector<Item> items{{5, "E", 1, "dup"},  {2, "B", 2, "dup"}, {9, "I", 1, ""}, {1, "A", 2, "Single"},
                                  {7, "G", 0, "Gone"}, {3, "C", 0, "dup"}, {4, "D", 0, "Dupe"}};
    for (const Item& item : items) {
      std::unique_ptr<TKDBCursorRow> row = writer->Cursor->CreateRow(true);
      writer->Cursor->InitializeRow(*row);
      FillRow(*row, item);
      if (item.Note.empty()) row->ReadValues().GetValue(ColNote)->WriteNull(true);
      ASSERT_TRUE(writer->Cursor->Insert(*row));
    }
    MoveToID(*writer->Cursor, 7);
    ASSERT_TRUE(writer->Cursor->Delete(*Current(*writer->Cursor)));
  }
  struct Order {
    const char* Name;
    bool Indexed;
    const char16_t* IndexName;  // null: the primary key of an indexed cursor
  };
  const Order orders[] = {{"file order", false, nullptr}, {"primary key", true, nullptr}, {"ByGrp", true, u"ByGrp"}};
  struct Case {
    const char16_t* Text;  // null: search for NULL
    int32_t Partial;
    bool CaseInsensitive;
    bool Ranged;     // the entries 3 to 6 of an indexed cursor's order only
    int32_t IDs[3];  // found per order; 0: not found, -1: no such case
  };
  const Case cases[] = {
      {u"dup", 0, false, false, {5, 2, 3}},  {u"DUP", 0, true, false, {5, 2, 3}},
      {u"Du", 2, true, false, {5, 2, 3}},    {u"Du", 2, false, false, {4, 4, 4}},
      {u"Single", 0, false, false, {1, 1, 1}}, {u"Gone", 0, false, false, {0, 0, 0}},
      {nullptr, 0, false, false, {9, 9, 9}}, {u"absent", 0, false, false, {0, 0, 0}},
      {u"dup", 0, false, true, {-1, 3, 5}},  {nullptr, 0, false, true, {-1, 9, 9}},
      {u"Single", 0, false, true, {-1, 0, 1}},
  };
  auto locate = [](TKDBLocalCursor& Cursor, const char16_t* Text, int32_t Partial, bool CaseInsensitive) {
    std::unique_ptr<TKDBMappedCursorColumns> columns = Cursor.GetColumnsForNames(KString(u"Note"));
    TKDBValues values(Cursor.ReadCharacterSet());
    auto* value = new TKDBContainedValue(Cursor.ReadCharacterSet());
    value->WriteDataType(DataTypeCharacter);
    value->WriteLength(30);
    if (Text != nullptr)
      value->WriteAsString(Text);
    else
      value->WriteNull(true);
    values.Add(value);
    Cursor.First();
    bool found = Cursor.Locate(*columns, values, Partial, CaseInsensitive);
    return found ? CurrentID(Cursor) : 0;
  };
  for (size_t order = 0; order < std::size(orders); ++order) {
    SCOPED_TRACE(orders[order].Name);
    auto session = Open(orders[order].Indexed);
    TKDBLocalCursor& cursor = *session->Cursor;
    if (orders[order].IndexName != nullptr) cursor.WriteActiveIndexName(orders[order].IndexName);
    for (const Case& test : cases) {
      if (test.IDs[order] < 0) continue;
      SCOPED_TRACE(test.Text != nullptr ? ToUtf8(test.Text) : std::string("NULL"));
      if (test.Ranged) cursor.SetSequenceRange(3, 6);  // primary key 3 4 5 9, ByGrp 5 9 2 1
      EXPECT_EQ(locate(cursor, test.Text, test.Partial, test.CaseInsensitive), test.IDs[order]);
      if (test.Ranged) cursor.CancelSequenceRange();
    }
  }

  // Another session gives row 1 the Note "dup": the next Locate sees it.
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  EXPECT_EQ(locate(cursor, u"dup", 0, false), 2);
  {
    auto other = Open(true);
    other->Cursor->First();
    std::unique_ptr<TKDBCursorRow> row = Current(*other->Cursor);
    other->Cursor->GetCurrentRow(*row, true);
    row->ReadValues().GetValue(ColNote)->WriteAsString(u"dup");
    ASSERT_TRUE(other->Cursor->Update(*row));
  }
  EXPECT_EQ(locate(cursor, u"dup", 0, false), 1);
  EXPECT_EQ(locate(cursor, u"Single", 0, false), 0);
}

// The search values of a Locate on one text column.
std::unique_ptr<TKDBValues> TextSearch(TKDBLocalCursor& Cursor, const std::string& Text) {
  auto values = std::make_unique<TKDBValues>(Cursor.ReadCharacterSet());
  auto* value = new TKDBContainedValue(Cursor.ReadCharacterSet());
  value->WriteDataType(DataTypeCharacter);
  value->WriteLength(30);
  value->WriteAsString(FromUtf8(Text));
  values->Add(value);
  return values;
}

// A Locate by scan on text finds the first row that the walk's own comparison of the row's
// value finds equal: trailing blanks on either side, partial lengths about the values' lengths,
// empty values and both case options, on fixed and varying columns and on one whose collation
// ignores case, in both character sets. The first row differs from a searched value only before
// its last character.
TEST(CursorLocateTextTest, ScanFindsTheRowsTheWalksComparisonFindsEqual) {
  const std::vector<std::string> stored{"xb", "abc", "ab  ", "AB", "ab", "", "a", " ab", "ab c"};
  const std::vector<std::string> searched{"ab", "ab ", "Ab", "abc", "", "a", "abcd", " ab", "ab c "};
  for (int32_t characterSet : {CharacterSetAnsi, CharacterSetUnicode}) {
    SCOPED_TRACE(characterSet == CharacterSetAnsi ? "ANSI" : "Unicode");
    testing_support::TTempFolder folder{"kdblocatetext"};
    TableSession session(
        folder.Folder(),
        [](TableBuilder& Build) {
          Build.Table(u"Texts");
          Build.Column(u"ID", DataTypeInteger);
          Build.Column(u"Fixed", DataTypeCharacter, 6, SubTypeFixed);
          Build.Column(u"Varying", DataTypeCharacter, 6, SubTypeVarying);
          Build.Column(u"Folded", DataTypeCharacter, 6, SubTypeVarying)->WriteCollation(CollationIgnoreCase);
        },
        characterSet);
    std::unique_ptr<TKDBCursor> made = NewCursor(session.Open(u"Texts"), u"Texts", false, false, false);
    TKDBLocalCursor& cursor = static_cast<TKDBLocalCursor&>(*made);
    for (size_t at = 0; at < stored.size(); ++at) {
      std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
      cursor.InitializeRow(*row);
      row->ReadValues().GetValue(1)->WriteAsInteger(static_cast<int32_t>(at) + 1);
      for (int32_t column = 2; column <= 4; ++column)
        row->ReadValues().GetValue(column)->WriteAsString(FromUtf8(stored[at]));
      ASSERT_TRUE(cursor.Insert(*row));
    }
    auto currentID = [&cursor] {
      std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
      cursor.ReadCurrentRow(*row);
      return row->ReadNumber() == 0 ? 0 : row->ReadValues().GetValue(1)->ReadAsInteger();
    };
    for (const char16_t* column : {u"Fixed", u"Varying", u"Folded"}) {
      std::unique_ptr<TKDBMappedCursorColumns> columns = cursor.GetColumnsForNames(KString(column));
      for (const std::string& text : searched) {
        std::unique_ptr<TKDBValues> values = TextSearch(cursor, text);
        for (int32_t partial : {0, 1, 2, 3, 4, 7})
          for (bool caseInsensitive : {false, true}) {
            SCOPED_TRACE(ToUtf8(column) + " '" + text + "' partial " + std::to_string(partial) +
                         (caseInsensitive ? " any case" : ""));
            int32_t expected = 0;
            for (cursor.First(); expected == 0 && !cursor.ReadEoF(); cursor.Next())
              if (cursor.CurrentRowMatches(*columns, *values, partial, caseInsensitive)) expected = currentID();
            cursor.First();
            const bool found = cursor.Locate(*columns, *values, partial, caseInsensitive);
            EXPECT_EQ(found, expected != 0);
            if (found) {
              EXPECT_EQ(currentID(), expected);
            }
          }
      }
    }
    made.reset();
  }
}

}  // namespace
}  // namespace kdb::testing
