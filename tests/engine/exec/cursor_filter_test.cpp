// What the cursors' filters decide: filter texts refused outside a session, rows written
// outside a range, the constraint of a constrained cursor, static cursors and positioning by
// sequence number or row values.
#include <tuple>

#include "tests/engine/exec/cursor_helpers.h"

namespace kdb::testing {
namespace {

TEST_F(CursorTest, AFilterTextIsRefusedVisiblyWhereNoSessionCanEvaluateIt) {
  Seed(2);
  auto session = Open(false);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session->Cursor->CreateFilter(u"Grp = 1", false, false, false); }, &message),
            1001);
  EXPECT_NE(message.find(u"session"), KString::npos) << ToUtf8(message);
  EXPECT_EQ(ErrorCodeOf([&] { session->Cursor->ActivateFilter(77); }), 1001) << "an unknown handle";
  EXPECT_EQ(session->Cursor->ReadRowCount(), 2) << "nothing filtered";
}

TEST_F(CursorTest, RowsWrittenOutsideTheRangeAreStoredButNotShownUnlessConstrained) {
  Seed(3);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  cursor.WriteActiveIndexName(u"ByGrp");
  auto key = KeyOf(cursor, u"1");
  cursor.SetRange(*key, *key);
  ASSERT_EQ(WalkIDs(cursor), (std::vector<int32_t>{1}));

  ASSERT_TRUE(InsertItem(cursor, {10, "Outside", 2, ""}));
  EXPECT_EQ(cursor.ReadRowCount(), 1) << "written, not counted";
  ASSERT_TRUE(InsertItem(cursor, {11, "Inside", 1, ""}));
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{1, 11}));

  cursor.WriteConstrained(true);
  EXPECT_EQ(ErrorCodeOf([&] { InsertItem(cursor, {12, "Refused", 0, ""}); }), 1009);
  cursor.First();
  std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
  cursor.ReadCurrentRow(*row);
  cursor.GetCurrentRow(*row, true);
  row->ReadValues().GetValue(ColGrp)->WriteAsInteger(0);
  EXPECT_EQ(ErrorCodeOf([&] { cursor.Update(*row); }), 1009);
  cursor.Cancel(*row);
  cursor.CancelRange();
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{3, 1, 11, 2, 10}));
}

TEST_F(CursorTest, ARangeFollowsAnotherSessionsWritesAndMayShowNothing) {
  Seed(6);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  SetGroupRange(cursor, u"7", u"8");
  for (int32_t move = 0; move < 4; ++move) {
    SCOPED_TRACE(move);
    if (move == 0) cursor.First();
    if (move == 1) cursor.Last();
    if (move == 2) cursor.Next();
    if (move == 3) cursor.Prior();
    EXPECT_TRUE(cursor.ReadBoF() && cursor.ReadEoF());
    EXPECT_EQ(CurrentID(cursor), 0);
  }
  EXPECT_EQ(cursor.ReadRowCount(), 0);

  SetGroupRange(cursor, u"1", u"1");
  cursor.Last();
  ASSERT_EQ(CurrentID(cursor), 4);
  {
    auto writer = Open(false);
    ASSERT_TRUE(InsertItem(*writer->Cursor, {20, "Joins", 1, ""}));
    ASSERT_TRUE(InsertItem(*writer->Cursor, {21, "Stays out", 2, ""}));
    writer->Cursor->First();
    ASSERT_TRUE(writer->Cursor->Delete(*[&] {
      auto row = writer->Cursor->CreateRow(true);
      writer->Cursor->ReadCurrentRow(*row);
      return row;
    }()));
  }
  cursor.Next();
  EXPECT_EQ(CurrentID(cursor), 20) << "the range was evaluated again before the move";
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{4, 20})) << "row 1 is gone";
  EXPECT_EQ(cursor.ReadRowCount(), 2);
}

// A key range set after the active index went to another index, of other key columns, and
// came back holds its own keys and none of an earlier range's: it shows, counts and checks
// written rows against exactly the keys it was given.
TEST_F(CursorTest, ARangeSetAfterTheActiveIndexChangedHoldsOnlyItsOwnKeys) {
  Seed(12);  // names sort N1, N10, N11, N12, N2, ...; groups id % 3
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  struct Step {
    const char16_t* Index;
    const char16_t* From;
    const char16_t* To;
    std::vector<int32_t> IDs;
  };
  const Step steps[] = {{u"ByGrp", u"1", u"1", {1, 4, 7, 10}},
                        {u"ByName", u"N10", u"N12", {10, 11, 12}},
                        {u"ByGrp", u"2", u"2", {2, 5, 8, 11}},
                        {u"PK_Items", u"5", u"6", {5, 6}},
                        {u"ByName", u"N2", u"N3", {2, 3}},
                        {u"ByGrp", u"0", u"1", {3, 6, 9, 12, 1, 4, 7, 10}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(ToUtf8(KString(step.Index) + u" " + step.From + u".." + step.To));
    cursor.WriteActiveIndexName(step.Index);
    auto start = KeyOf(cursor, step.From);
    auto end = KeyOf(cursor, step.To);
    cursor.SetRange(*start, *end);
    EXPECT_EQ(WalkIDs(cursor), step.IDs);
    EXPECT_EQ(WalkIDs(cursor, true), std::vector<int32_t>(step.IDs.rbegin(), step.IDs.rend()));
    EXPECT_EQ(cursor.ReadRowCount(), static_cast<int32_t>(step.IDs.size()));
  }
  // The last range, ByGrp 0..1, checks rows written through the cursor.
  ASSERT_TRUE(InsertItem(cursor, {20, "Inside", 1, ""}));
  ASSERT_TRUE(InsertItem(cursor, {21, "Outside", 2, ""}));
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{3, 6, 9, 12, 1, 4, 7, 10, 20}));
  cursor.WriteActiveIndexName(u"ByName");
  cursor.WriteActiveIndexName(u"ByGrp");
  cursor.SetSequenceRange(2, 3);
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{6, 9})) << "entries 2 and 3 of ByGrp, the range gone";
}

TEST_F(CursorTest, AStaticCursorWalksEveryRowAndIgnoresItsOwnWrites) {
  Seed(3);
  auto session = Open(false);
  TKDBLocalCursor& cursor = *session->Cursor;
  cursor.SetStatic(true);
  EXPECT_TRUE(cursor.ReadFiltersInEffect());
  EXPECT_EQ(cursor.ReadRowCount(), 3);
  cursor.First();
  ASSERT_TRUE(InsertItem(cursor, {4, "Late", 0, ""}));
  EXPECT_EQ(cursor.ReadRowCount(), 3) << "the statement's own rows stay out of its walk";
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{1, 2, 3}));
  cursor.SetStatic(false);
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{1, 2, 3, 4}));
}

// A row a static cursor's walk meets is one of its set unless its version was handed out after
// the last one when the cursor was made static: told across the versions' wrap past the largest
// integer, and nothing counted as handed out where the last version went back.
TEST_F(CursorTest, AStaticCursorTellsTheRowsAddedSinceByTheirVersionsAcrossTheWrap) {
  Seed(3);
  auto session = Open(false);
  TKDBLocalCursor& cursor = *session->Cursor;
  auto* table = dynamic_cast<TKDBTableManager*>(cursor.ReadTableManager());
  ASSERT_NE(table, nullptr);
  TKDBRowsetManager& rows = *table->GetRowsetManager();
  rows.WriteLastVersion(INT32_MAX - 1);
  cursor.SetStatic(true);
  EXPECT_TRUE(cursor.InStaticSet(INT32_MAX)) << "nothing handed out yet";
  ASSERT_TRUE(InsertItem(cursor, {4, "Late", 0, ""}));
  ASSERT_TRUE(InsertItem(cursor, {5, "Later", 0, ""}));
  ASSERT_EQ(rows.ReadLastVersion(), 1) << "the two versions went round";
  const std::pair<int32_t, bool> versions[] = {
      {INT32_MAX, false}, {1, false}, {INT32_MAX - 1, true}, {2, true}, {1 << 30, true}};
  for (const auto& [version, in] : versions) EXPECT_EQ(cursor.InStaticSet(version), in) << version;
  rows.WriteLastVersion(INT32_MAX - 5);
  EXPECT_TRUE(cursor.InStaticSet(INT32_MAX - 3)) << "a last version gone back";
  cursor.SetStatic(false);
  EXPECT_TRUE(cursor.InStaticSet(INT32_MAX)) << "a cursor no longer static";
}

// A row read by its number passes the cursor's filters, live or static: a number said to come
// from the filter bitmap is taken on trust only inside a walk of writes, so elsewhere a row the
// range leaves out (or one the static cursor's own write added) is refused all the same.
TEST_F(CursorTest, ARowReadByNumberOutsideAWalkIsCheckedAgainstTheFilters) {
  Seed(6);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  SetGroupRange(cursor, u"1", u"1");
  const std::vector<int32_t> shown = WalkIDs(cursor);
  ASSERT_FALSE(shown.empty());
  ASSERT_LT(shown.size(), 6u);
  std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
  for (bool isStatic : {false, true}) {
    cursor.SetStatic(isStatic);
    if (isStatic) {
      ASSERT_TRUE(InsertItem(cursor, {30, "Late", 1, ""}));
    }
    for (bool fromBitmap : {false, true}) {
      SCOPED_TRACE(std::string(isStatic ? "static" : "live") +
                   (fromBitmap ? ", number from the bitmap" : ""));
      std::vector<int32_t> read;
      for (int32_t number = 1; number <= 8; ++number)
        if (cursor.ReadRowAt(number, *row, 0, fromBitmap))
          read.push_back(row->ReadValues().GetValue(ColID)->ReadAsInteger());
      std::sort(read.begin(), read.end());
      std::vector<int32_t> expected = shown;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(read, expected);
    }
  }
  cursor.SetStatic(false);
}

// A row read aside (as a join's seek or hash reads its candidates) is the row ReadRowAt reads,
// refused where ReadRowAt refuses it, read from the files as they are now even when the reader's
// block cache still holds them as they were, and the cursor stays where it stood.
TEST_F(CursorTest, ARowReadAsideIsTheRowReadAtItsNumberAndLeavesTheCursorWhereItStood) {
  enum TChange { chNone, chOtherSession, chOwnUpdate, chStaticOwnInsert };
  const struct {
    const char* Name;
    TChange Change;
  } cases[] = {
      {"as stored", chNone},
      {"another session updated, deleted and inserted rows the reader had read", chOtherSession},
      {"the reader's own update, in its transaction", chOwnUpdate},
      {"a static cursor after its own insert", chStaticOwnInsert},
  };
  // What a read answered: found, then the row's number, status, ID and name.
  using TRead = std::tuple<bool, int32_t, int32_t, int32_t, std::string>;
  for (bool indexed : {false, true}) {
    for (const auto& test : cases) {
      SCOPED_TRACE(std::string(indexed ? "indexed, " : "plain, ") + test.Name);
      testing_support::TTempFolder folder{"kdbaside"};
      auto open = [&](bool Indexed) { return std::make_unique<CursorSession>(folder.Folder(), Indexed); };
      {
        auto seeder = open(false);
        for (int32_t id = 1; id <= 6; ++id)
          ASSERT_TRUE(InsertItem(*seeder->Cursor, {id, "N" + std::to_string(id), id % 3, "note"}));
      }
      auto session = open(indexed);
      TKDBLocalCursor& cursor = *session->Cursor;
      ASSERT_EQ(WalkIDs(cursor).size(), 6u) << "the reader's caches hold every row";
      if (test.Change == chOtherSession) {
        auto writer = open(false);
        ASSERT_TRUE(InsertItem(*writer->Cursor, {7, "Late", 1, ""}));
        MoveToID(*writer->Cursor, 2);
        EditName(*writer->Cursor, "Changed");
        MoveToID(*writer->Cursor, 3);
        ASSERT_TRUE(writer->Cursor->Delete(*Current(*writer->Cursor)));
      }
      if (test.Change == chOwnUpdate) {
        session->Session->StartTransaction();
        MoveToID(cursor, 4);
        EditName(cursor, "Own");
      }
      if (test.Change == chStaticOwnInsert) {
        cursor.SetStatic(true);
        ASSERT_TRUE(InsertItem(cursor, {8, "Unseen", 1, ""}));
      }
      MoveToID(cursor, 5);
      std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
      auto read = [&](bool Aside, int32_t Number) {
        const bool found = Aside ? cursor.ReadRowAside(Number, *row) : cursor.ReadRowAt(Number, *row);
        if (!found) return TRead{false, 0, 0, 0, ""};
        const bool live = row->ReadStatus() == 0;
        TKDBRowValues& values = row->ReadValues();
        return TRead{true, row->ReadNumber(), row->ReadStatus(),
                     live ? values.GetValue(ColID)->ReadAsInteger() : 0,
                     live ? ToUtf8(values.GetValue(ColName)->ReadAsString()) : ""};
      };
      std::vector<TRead> aside, at;
      for (int32_t number = 0; number <= 10; ++number) aside.push_back(read(true, number));
      EXPECT_EQ(CurrentID(cursor), 5) << "reading aside moved the cursor";
      for (int32_t number = 0; number <= 10; ++number) at.push_back(read(false, number));
      EXPECT_EQ(aside, at);
      if (test.Change == chOtherSession) {
        EXPECT_EQ(aside[2], (TRead{true, 2, 0, 2, "Changed"}));
        EXPECT_TRUE(std::get<0>(aside[3]) && std::get<2>(aside[3]) != 0) << "row 3 reads as deleted";
        EXPECT_EQ(aside[7], (TRead{true, 7, 0, 7, "Late"}));
      }
      if (test.Change == chOwnUpdate) {
        EXPECT_EQ(aside[4], (TRead{true, 4, 0, 4, "Own"}));
        session->Session->Rollback();
      }
      if (test.Change == chStaticOwnInsert) {
        EXPECT_FALSE(std::get<0>(aside[7]));
      }
      cursor.SetStatic(false);
    }
  }
}

TEST_F(CursorTest, PositioningBySequenceNumberAndRowValues) {
  Seed(5);
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "plain");
    auto session = Open(indexed);
    TKDBLocalCursor& cursor = *session->Cursor;
    if (indexed) cursor.WriteActiveIndexName(u"ByGrp");  // order 3, 1, 4, 2, 5
    EXPECT_TRUE(cursor.SetToSequenceNumber(2));
    EXPECT_EQ(CurrentID(cursor), indexed ? 1 : 2);
    cursor.Last();
    std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
    cursor.ReadCurrentRow(*row);
    cursor.First();
    EXPECT_TRUE(cursor.SetToRowValues(row->ReadValues()));
    EXPECT_EQ(CurrentID(cursor), 5);
  }
}

TEST_F(CursorTest, EmptyLeavesBothCursorKindsWithoutRows) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "plain");
    Seed(3);
    auto session = Open(indexed);
    TKDBLocalCursor& cursor = *session->Cursor;
    cursor.Last();
    cursor.Empty(true);
    EXPECT_EQ(cursor.ReadRowCount(), 0);
    EXPECT_EQ(WalkIDs(cursor), std::vector<int32_t>{});
    EXPECT_TRUE(cursor.ReadBoF() && cursor.ReadEoF());
    ASSERT_TRUE(InsertItem(cursor, {1, "Again", 0, ""}));
    EXPECT_EQ(WalkIDs(cursor), std::vector<int32_t>{1});
    cursor.Empty(true);
  }
}

TEST_F(CursorTest, ReleasingTwiceReleasesOnce) {
  Seed(1);
  auto session = Open(true);
  session->Cursor->First();
  std::unique_ptr<TKDBCursorRow> row = session->Cursor->CreateRow(true);
  session->Cursor->ReadCurrentRow(*row);
  ASSERT_TRUE(session->Cursor->LockRow(*row, -1, -1));
  session->Cursor->ReleaseAll();
  session->Cursor->ReleaseAll();
  EXPECT_EQ(session->Manager->ReadRowLocks().ReadCount(), 0);
  EXPECT_EQ(session->Manager->ReadUseCount(), 0) << "the cursor's use of the table ended once";
  session->Cursor.reset();
}

}  // namespace
}  // namespace kdb::testing
