// The cursor base over a small vector-backed cursor: the columns it shows and their lookup,
// the active index with its bookmark columns, keys and row ids, index choice for columns, the
// client row filter, current-row matching, clones, row locks, its errors, and the stream forms
// of cursor rows and cursor columns.
#include <gtest/gtest.h>

#include <set>

#include "tests/engine/base/row_helpers.h"

using namespace kdb;
using namespace kdb::testing_rows;

namespace {

// Exercises the cursor base through TTestCursor, whose rows sit in Rows and whose BLOB reads and
// writes are counted in Blobs. DefineScores gives a cursor its columns and indexes, AddScore
// appends rows, and MoveTo or First positions the cursor before a test reads keys, matches, locks
// or names. Positions start at 0 but row ids at 1, so the second row added has position 1 and row
// id 2. The constants here are positions in the index list and hold only while DefineScores adds
// the indexes in the same order.
constexpr int32_t kByName = 0;
// Valid only with the primary key defined; without it ByScore moves up to position 1 and the text
// index to 2.
constexpr int32_t kPrimaryKey = 1;
constexpr int32_t kByScore = 2;
[[maybe_unused]] constexpr int32_t kWords = 3;  // the text index, named by the layout above

// __RowID (hidden), Name VARCHAR(20), Score INTEGER, Notes CLOB; indexes ByName (plain, ignoring
// case), PrimaryKey (row id), ByScore (unique, descending) and Words (text index on Notes).
void DefineScores(TTestCursor& Cursor, bool WithPrimaryKey = true) {
  TKDBCursorTableColumns& columns = Cursor.ReadColumns();
  columns.AddColumn(u"__RowID", DataTypeInteger).WriteHidden(true);
  columns.AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20).WriteDescription(u"Diver");
  columns.AddColumn(u"Score", DataTypeInteger).WriteReadOnly(true);
  columns.AddColumn(u"Notes", DataTypeLargeObject, SubTypeCLOB);
  // The cursor columns are built from the table columns, so this has to come after the last
  // AddColumn.
  Cursor.MapDefaultTableColumns();
  TKDBCursorIndexes& indexes = Cursor.ReadIndexes();
  indexes.Add(u"ByName", TKDBCursorIndex::IndexTypeIndex)
      .ReadIndexColumns()
      .Add(columns.GetTableColumn(1), kIgnoreCase);
  if (WithPrimaryKey)
    indexes.Add(u"PrimaryKey", TKDBCursorIndex::IndexTypePrimaryKey)
        .ReadIndexColumns()
        .Add(columns.GetTableColumn(0));
  // The second argument of Add is the collation and the third makes the column descending.
  indexes.Add(u"ByScore", TKDBCursorIndex::IndexTypeUnique)
      .ReadIndexColumns()
      .Add(columns.GetTableColumn(2), 0, true);
  indexes.Add(u"Words", TKDBCursorIndex::IndexTypeText).ReadIndexColumns().Add(columns.GetTableColumn(3));
}

// The callback fills values by table column position: 1 is Name and 2 is Score. The hidden row id
// at 0 and Notes at 3 are left as the cursor prepared them.
void AddScore(TTestCursor& Cursor, const char16_t* Name, int32_t Score) {
  Cursor.AddRow([&](TKDBCursorRowValues& Values) {
    Values.GetValue(1)->WriteAsString(Name);
    Values.GetValue(2)->WriteAsInteger(Score);
  });
}

std::vector<std::string> Names(const TKDBCursorColumns& Columns) {
  std::vector<std::string> names;
  for (int32_t index = 0; index < Columns.ReadCount(); ++index)
    names.push_back(Utf8(Columns.GetCursorColumn(index)->ReadName()));
  return names;
}

std::string CurrentName(TTestCursor& Cursor) {
  // Both flags together mean that there is no current row, either because there are no rows or
  // because the filter refuses them all, so this is checked before reading one.
  if (Cursor.ReadBoF() && Cursor.ReadEoF()) return "none";
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(false);
  Cursor.ReadCurrentRow(*row);
  return Utf8(row->ReadValues().GetValue(1)->ReadAsString());
}

}  // namespace

TEST(Cursor, ShowsEveryVisibleTableColumn) {
  TTestCursor cursor;
  DefineScores(cursor);
  EXPECT_EQ(Names(cursor.ReadCursorColumns()), (std::vector<std::string>{"Name", "Score", "Notes"}));
  const TKDBCursorColumn& name = *cursor.ReadCursorColumns().GetCursorColumn(0);
  EXPECT_EQ(Utf8(name.ReadDescription()), "Diver");
  // The hidden __RowID is left out of the cursor columns, so cursor column 0 stands for table
  // column 1.
  EXPECT_EQ(name.ReadSourceColumn(), cursor.ReadColumns().GetTableColumn(1));
  EXPECT_TRUE(cursor.ReadCursorColumns().GetCursorColumn(1)->ReadReadOnly());
  cursor.MapDefaultTableColumns();
  EXPECT_EQ(cursor.ReadCursorColumns().ReadCount(), 3) << "mapping again replaces, never duplicates";
}

TEST(Cursor, FindsColumnsForNames) {
  TTestCursor cursor;
  DefineScores(cursor);
  EXPECT_EQ(Names(*cursor.GetColumnsForNames(u"Name; Score")), (std::vector<std::string>{"Name", "Score"}));
  // Names are found regardless of case, and the result follows the order of the names given, not
  // that of the cursor's columns.
  EXPECT_EQ(Names(*cursor.GetColumnsForNames(u"score;NAME")), (std::vector<std::string>{"Score", "Name"}));
  // The array form also ignores the space before a name.
  EXPECT_EQ(Names(*cursor.GetColumnsForNames(TKDBStringsArray{u" Notes"})),
            (std::vector<std::string>{"Notes"}));
  EXPECT_EQ(EngineError([&] { cursor.GetColumnsForNames(u"Name;Scor"); }),
            "401: The column Scor does not exist");
  // An empty list of names gives an empty selection, not an error about a missing column.
  EXPECT_EQ(cursor.GetColumnsForNames(u"")->ReadCount(), 0);
}

TEST(Cursor, TheActiveIndexDecidesBookmarkColumns) {
  TTestCursor cursor;
  DefineScores(cursor);
  AddScore(cursor, u"Ann", 30);
  // The filter row is made when a filter first runs.
  cursor.WriteOnFilterRow([](bool& Accept) { Accept = true; });
  cursor.First();
  ASSERT_NE(cursor.ReadFilterRow(), nullptr);

  cursor.WriteActiveIndex(kByScore);
  EXPECT_EQ(cursor.ReadActiveIndex(), kByScore);
  EXPECT_EQ(Utf8(cursor.ReadActiveIndexName()), "ByScore");
  // ByScore is a unique index, yet its bookmarks still carry the row id, unlike those of the
  // primary key below.
  EXPECT_TRUE(cursor.ReadBookmarkRowID());
  ASSERT_EQ(cursor.ReadBookmarkColumns().ReadCount(), 1);
  EXPECT_TRUE(cursor.ReadBookmarkColumns().GetIndexColumn(0)->ReadDescending());
  EXPECT_EQ(cursor.ReadBookmarkColumns().GetIndexColumn(0)->ReadSourceColumn(),
            cursor.ReadColumns().GetTableColumn(2));
  // This compares pointers: the bookmark shares the filter row's own value object for Score
  // instead of holding a copy.
  EXPECT_EQ(cursor.ReadFilterRow()->ReadBookmarkValues().ReadItems(0),
            cursor.ReadFilterRow()->ReadValues().GetValue(2))
      << "the filter row's bookmark follows the index";

  cursor.WriteActiveIndex(kPrimaryKey);
  EXPECT_FALSE(cursor.ReadBookmarkRowID()) << "primary keys are unique without the row id";
  cursor.WriteActiveIndex(9);
  EXPECT_EQ(cursor.ReadActiveIndex(), kPrimaryKey) << "a position outside the list changes nothing";
}

TEST(Cursor, ActiveIndexNameChoosesByNameOrTheDefault) {
  TTestCursor cursor;
  DefineScores(cursor);
  cursor.WriteActiveIndexName(u"byscore");
  EXPECT_EQ(cursor.ReadActiveIndex(), kByScore);
  EXPECT_EQ(EngineError([&] { cursor.WriteActiveIndexName(u"Missing"); }),
            "401: The index Missing does not exist");
  cursor.WriteActiveIndexName(u"");
  EXPECT_EQ(cursor.ReadActiveIndex(), kPrimaryKey) << "an empty name chooses the primary key";

  TTestCursor withoutKey;
  DefineScores(withoutKey, false);
  // Another index is made active first, so that ending at position 0 proves the empty name really
  // changed it.
  withoutKey.WriteActiveIndexName(u"ByScore");
  withoutKey.WriteActiveIndexName(u"");
  EXPECT_EQ(withoutKey.ReadActiveIndex(), 0) << "without a primary key: the first plain index";
}

TEST(Cursor, KeysFollowTheActiveIndex) {
  TTestCursor cursor;
  DefineScores(cursor);
  AddScore(cursor, u"Ann", 30);
  AddScore(cursor, u"Bo", 25);
  // Position 1 is Bo, with score 25 and row id 2, the values the keys below must show.
  cursor.MoveTo(1);
  std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
  cursor.GetCurrentRow(*row, false);

  // A count of -1 asks for all columns of the active index.
  cursor.PopulateKey(*row, -1);
  EXPECT_EQ(row->ReadKeyValues().ReadCount(), 0) << "no active index, no key";

  cursor.WriteActiveIndex(kByScore);
  cursor.PopulateKey(*row, -1);
  ASSERT_EQ(row->ReadKeyValues().ReadCount(), 1);
  EXPECT_EQ(row->ReadKeyValues().ReadItems(0)->ReadAsInteger(), 25);
  EXPECT_TRUE(row->ReadKeyValues().GetColumnDescending(0));
  EXPECT_EQ(row->ReadKeyValues().ReadRowID(), 2) << "unique index keys end with the row id";
  // A count of 0 empties the key that the previous call filled.
  cursor.PopulateKey(*row, 0);
  EXPECT_EQ(row->ReadKeyValues().ReadCount(), 0);

  cursor.WriteActiveIndex(kByName);
  cursor.PopulateKey(*row, 5);
  ASSERT_EQ(row->ReadKeyValues().ReadCount(), 1) << "at most as many as the index has";
  EXPECT_EQ(row->ReadKeyValues().GetColumnCollation(0), kIgnoreCase);
  EXPECT_EQ(row->ReadKeyValues().ReadRowID(), 2);

  cursor.WriteActiveIndex(kPrimaryKey);
  // PopulateKey is not called between the index change and this read, so the row id is worked out
  // from the index active at the moment of reading.
  EXPECT_EQ(row->ReadKeyValues().ReadRowID(), 0) << "with the primary key active the row id is 0";

  // A search key of the active index holds values of its own, typed after the key's columns.
  cursor.WriteActiveIndex(kByName);
  // The index is made active before the key is constructed, because the key takes its columns and
  // collations from it.
  TKDBContainedCursorKeyValues search(cursor);
  ASSERT_EQ(search.ReadCount(), 1);
  EXPECT_EQ(search.ReadItems(0)->ReadDataType(), DataTypeCharacter);
  EXPECT_EQ(search.ReadItems(0)->ReadCollation(), kIgnoreCase);
  EXPECT_TRUE(search.ReadItems(0)->ReadNull());
  search.WriteRowID(17);
  EXPECT_EQ(search.ReadRowID(), 17);
  search.ReadItems(0)->WriteAsString(u"BO");
  // The active index has changed since this key was last filled, so it is filled again before
  // comparing.
  cursor.PopulateKey(*row, -1);
  // "Bo" equals "BO" when case is ignored. The row ids 2 and 17 differ but do not count with these
  // arguments.
  EXPECT_EQ(row->ReadKeyValues().Compare(search, 0, false), 0) << "compared with the index's collation";
}

TEST(Cursor, KeyPartialLengthIsTheTextLengthOfACharacterKey) {
  TTestCursor cursor;
  DefineScores(cursor);
  TKDBContainedCursorKeyValues noIndexKey(cursor);
  EXPECT_EQ(cursor.GetKeyPartialLength(noIndexKey), 0);
  cursor.WriteActiveIndex(kByName);
  TKDBContainedCursorKeyValues nameKey(cursor);
  nameKey.ReadItems(0)->WriteAsString(u"And");
  // The length is that of the text in the key, 3 for "And", not the column's declared 20.
  EXPECT_EQ(cursor.GetKeyPartialLength(nameKey), 3);
  cursor.WriteActiveIndex(kByScore);
  TKDBContainedCursorKeyValues scoreKey(cursor);
  scoreKey.ReadItems(0)->WriteAsInteger(12345);
  // An integer key has no partial length, so 12345 gives 0 and not 5.
  EXPECT_EQ(cursor.GetKeyPartialLength(scoreKey), 0);
}

TEST(Cursor, ChoosesAnIndexForColumns) {
  TTestCursor cursor;
  DefineScores(cursor);
  auto index = [&](const char16_t* Names, bool CaseInsensitive) -> std::string {
    // A null result means that no index fits, so it is turned into "none" before the name is read.
    TKDBCursorIndex* found = cursor.GetIndexForColumns(*cursor.GetColumnsForNames(Names), CaseInsensitive);
    return found != nullptr ? Utf8(found->ReadName()) : "none";
  };
  EXPECT_EQ(index(u"Name", true), "ByName");
  EXPECT_EQ(index(u"Name", false), "none") << "the index ignores case, the search does not";
  EXPECT_EQ(index(u"Score", false), "ByScore");
  EXPECT_EQ(index(u"Score", true), "ByScore") << "case matters only for character columns";
  EXPECT_EQ(index(u"Notes", false), "none") << "text indexes do not serve searches";
  EXPECT_EQ(index(u"Name;Score", true), "none");

  EXPECT_EQ(Names(*cursor.GetColumnsForIndex(kByScore)), (std::vector<std::string>{"Score"}));
  // Finding an index for columns does not activate it, so there is still no active index here.
  EXPECT_EQ(cursor.GetColumnsForActiveIndex()->ReadCount(), 0);
  cursor.WriteActiveIndex(kByName);
  EXPECT_EQ(Names(*cursor.GetColumnsForActiveIndex()), (std::vector<std::string>{"Name"}));
  EXPECT_EQ(cursor.GetColumnsForIndex(kPrimaryKey)->ReadCount(), 0) << "the hidden row id is not shown";
}

TEST(Cursor, ClientRowFilterSkipsToAcceptedRows) {
  TTestCursor cursor;
  DefineScores(cursor);
  for (const char16_t* name : {u"Ann", u"Bo", u"Cy", u"Di"}) AddScore(cursor, name, 1);
  auto acceptNames = [&](std::set<std::string> Accepted) {
    // The accepted names are captured by value because the handler is called long after
    // acceptNames has returned. It looks at the filter row, which holds the row being judged. Each
    // call replaces the earlier handler.
    cursor.WriteOnFilterRow([&cursor, Accepted](bool& Accept) {
      Accept = Accepted.count(Utf8(cursor.ReadFilterRow()->ReadValues().GetValue(1)->ReadAsString())) != 0;
    });
  };

  acceptNames({"Ann", "Bo", "Cy", "Di"});
  cursor.MoveTo(1);
  // Of the four direct calls in this test, this is the only one that starts on an accepted row,
  // and the only one that returns true.
  EXPECT_TRUE(cursor.SkipFilteredRows(NavigateForward));
  EXPECT_EQ(CurrentName(cursor), "Bo") << "an accepted row does not move";

  acceptNames({"Cy"});
  cursor.First();
  EXPECT_EQ(CurrentName(cursor), "Cy");
  EXPECT_TRUE(cursor.ReadBoF()) << "the first row the filter shows";
  cursor.MoveTo(3);
  // Di at position 3 is refused and nothing follows it, so the search turns round and stops at Cy,
  // position 2.
  EXPECT_FALSE(cursor.SkipFilteredRows(NavigateForward)) << "moved back from the end";
  EXPECT_EQ(CurrentName(cursor), "Cy");
  EXPECT_TRUE(cursor.ReadEoF()) << "nothing accepted after it";

  acceptNames({"Ann", "Di"});
  cursor.MoveTo(2);
  // Going back from Cy passes Bo and stops at Ann. The result is false even though Ann lies in the
  // direction asked for, because the cursor had to move.
  EXPECT_FALSE(cursor.SkipFilteredRows(NavigateBackward));
  EXPECT_EQ(CurrentName(cursor), "Ann");

  acceptNames({});
  cursor.MoveTo(1);
  // With nothing accepted in either direction, the cursor looks exactly like an empty one.
  EXPECT_FALSE(cursor.SkipFilteredRows(NavigateForward));
  EXPECT_TRUE(cursor.ReadBoF() && cursor.ReadEoF());

  // A handler that never answers refuses every row.
  cursor.WriteOnFilterRow([](bool&) {});
  cursor.First();
  EXPECT_TRUE(cursor.ReadBoF() && cursor.ReadEoF());
}

TEST(Cursor, CurrentRowMatchesComparesTheListedColumns) {
  TTestCursor cursor;
  DefineScores(cursor);
  AddScore(cursor, u"Anderson", 30);
  cursor.First();
  // The values follow this order, so item 0 is the score and item 1 the name, the reverse of the
  // table's order.
  std::unique_ptr<TKDBMappedCursorColumns> columns = cursor.GetColumnsForNames(u"Score;Name");
  TKDBContainedCursorColumnValues values(*columns);
  ASSERT_EQ(values.ReadCount(), 2);
  EXPECT_EQ(values.ReadItems(1)->ReadDataType(), DataTypeCharacter) << "typed after the source column";
  values.ReadItems(0)->WriteAsInteger(30);
  values.ReadItems(1)->WriteAsString(u"and");
  // A partial length of 0 compares the whole text, and "and" is not "Anderson".
  EXPECT_FALSE(cursor.CurrentRowMatches(*columns, values, 0, true));
  // With length 3 only "And" is compared with "and", which match while case is ignored; the next
  // call respects case and fails. The score 30 matches throughout.
  EXPECT_TRUE(cursor.CurrentRowMatches(*columns, values, 3, true));
  EXPECT_FALSE(cursor.CurrentRowMatches(*columns, values, 3, false));
  TTestCursor empty;
  DefineScores(empty);
  empty.First();
  std::unique_ptr<TKDBMappedCursorColumns> emptyColumns = empty.GetColumnsForNames(u"Score");
  TKDBContainedCursorColumnValues emptyValues(*emptyColumns);
  EXPECT_FALSE(empty.CurrentRowMatches(*emptyColumns, emptyValues, 0, false)) << "no current row";
}

TEST(Cursor, CloneCurrentRowIsReadyToInsert) {
  TTestCursor cursor;
  DefineScores(cursor);
  // AddScore leaves Notes alone, so the row is added directly to give it a BLOB to clone.
  cursor.AddRow([](TKDBCursorRowValues& Values) {
    Values.GetValue(1)->WriteAsString(u"Ann");
    Values.GetValue(3)->WriteAsString(u"long notes");
  });
  cursor.MoveTo(0);
  std::unique_ptr<TKDBCursorRow> clone = cursor.CreateRow(true);
  // A counter other than 0 is set beforehand, so the 0 checked below must come from
  // CloneCurrentRow.
  clone->WriteUpdateCounter(5);
  cursor.CloneCurrentRow(*clone);
  EXPECT_EQ(clone->ReadNumber(), 0);
  EXPECT_EQ(clone->ReadUpdateCounter(), 0);
  EXPECT_EQ(clone->ReadValues().GetValue(0)->ReadAsInteger(), 0);
  // The row id is a real 0, not a null, so the clone carries no trace of the source row's id.
  EXPECT_FALSE(clone->ReadValues().GetValue(0)->ReadNull());
  // The cast is unchecked and relies on this row holding a TKDBStaticRowValue for the CLOB at
  // position 3.
  auto& notes = static_cast<TKDBStaticRowValue&>(*clone->ReadValues().GetValue(3));
  EXPECT_TRUE(notes.ReadBlobStreamLoaded()) << "its BLOBs are its own now";
  for (int32_t index = 0; index < clone->ReadValues().ReadCount(); ++index)
    EXPECT_TRUE(clone->ReadValues().GetValue(index)->ReadModified());
  // Inserting the clone writes its BLOB.
  int32_t writes = cursor.Blobs.Writes;
  cursor.Insert(*clone);
  EXPECT_EQ(cursor.Blobs.Writes, writes + 1);
  cursor.MoveTo(1);
  EXPECT_EQ(CurrentName(cursor), "Ann");
}

TEST(Cursor, RowLocksAreRecordedPerCursor) {
  TTestCursor cursor;
  DefineScores(cursor);
  AddScore(cursor, u"Ann", 1);
  AddScore(cursor, u"Bo", 2);
  cursor.MoveTo(1);
  std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(false);
  // The true argument asks for the row lock, which is then found under row id 2.
  cursor.GetCurrentRow(*row, true);
  EXPECT_TRUE(cursor.ReadRowLocked());
  TKDBRowLock* lock = nullptr;
  // Find hands the lock back through its second argument; the test stops here if it fails, because
  // the pointer is used next.
  ASSERT_TRUE(cursor.ReadRowLocks().Find(2, lock));
  EXPECT_EQ(lock->ReadOwner(), &cursor);
  EXPECT_TRUE(lock->ReadKeepTransaction());
  cursor.MoveTo(0);
  // ReadRowLocked speaks of the current row only. Bo's lock still exists after the move to Ann.
  EXPECT_FALSE(cursor.ReadRowLocked());
  // The row passed in decides which lock is released, so Bo is unlocked while the cursor stands on
  // Ann.
  cursor.UnlockRow(*row);
  EXPECT_EQ(cursor.ReadRowLocks().ReadCount(), 0);
  cursor.GetCurrentRow(*row, true);
  cursor.UnlockAllRows();
  EXPECT_EQ(cursor.ReadRowLocks().ReadCount(), 0);
}

TEST(Cursor, ErrorsNameTheCursor) {
  TTestCursor readOnly(kUnicode, true);
  EXPECT_EQ(
      EngineError([&] { readOnly.CheckReadOnly(); }),
      "1000: An error occurred with the cursor Scores (An attempt was made to update a read-only cursor)");
  TTestCursor writable;
  EXPECT_EQ(EngineError([&] { writable.CheckReadOnly(); }), "no error");
  EXPECT_EQ(EngineError([&] { writable.RaiseFilterError(u"Expected ) but instead found end"); }),
            "1001: A filter error occurred (Expected ) but instead found end)");
}

TEST(CursorRow, StreamFormRoundTripsWithModifiedFlagsAndBlobs) {
  TTestCursor cursor;
  DefineScores(cursor);
  std::unique_ptr<TKDBCursorRow> source = cursor.CreateRow(true);
  source->Initialize();
  source->WriteNumber(4);
  source->WriteStatus(1);
  source->WriteVersion(7);
  source->WriteUpdateCounter(8);
  source->WriteInternalCounter(9);
  source->ReadValues().GetValue(1)->WriteAsString(u"Ann");
  source->ReadValues().GetValue(2)->WriteAsInteger(30);
  // Reset clears the modified flags but keeps the values. Name and Score, set before it, are saved
  // as unmodified, and Notes, set after it, as modified.
  source->ReadValues().Reset();
  source->ReadValues().GetValue(3)->WriteAsString(u"notes");
  TKDBMemoryStream stream(kUnicode);
  source->Save(stream, true, true);
  // The header is 17 bytes with the low byte first: number 4 in four bytes, status 1 in a single
  // byte, then 7, 8 and 9 in four bytes each.
  EXPECT_EQ(Hex(stream, 0, 17), "0400000001070000000800000009000000");

  std::unique_ptr<TKDBCursorRow> target = cursor.CreateRow(true);
  stream.WritePosition(0);
  // Load must be given the same two choices as Save, flags and then BLOBs, since they decide which
  // parts follow in the stream.
  target->Load(stream, true, true);
  EXPECT_TRUE(target->Compare(*source));
  EXPECT_FALSE(target->ReadValues().GetValue(1)->ReadModified());
  EXPECT_TRUE(target->ReadValues().GetValue(3)->ReadModified());
  EXPECT_EQ(Utf8(target->ReadValues().GetValue(3)->ReadAsString()), "notes");
  EXPECT_EQ(cursor.Blobs.Reads, 0) << "the BLOB came with the row";
  EXPECT_EQ(stream.RemainingSize(), 0);

  // The one-argument form has neither flags nor BLOBs.
  TKDBMemoryStream plain(kUnicode);
  source->Save(plain);
  // Without the optional parts, a saved row takes exactly the fixed row size that the columns
  // report.
  EXPECT_EQ(plain.ReadSize(), cursor.ReadColumns().ReadRowsetRowSize());
  // The values still agree, so this shows that a different row number alone makes two rows
  // unequal.
  target->WriteNumber(99);
  EXPECT_FALSE(target->Compare(*source));
  // A copy carries the BLOB changed in the source but not yet stored, still to be saved.
  std::unique_ptr<TKDBCursorRow> copy = cursor.CreateRow(true);
  copy->Assign(*source);
  EXPECT_TRUE(copy->Compare(*source));
  EXPECT_TRUE(copy->ReadValues().GetValue(3)->ReadModified());
  EXPECT_FALSE(copy->ReadValues().GetValue(1)->ReadModified());
}

TEST(CursorRow, BlobSectionIsCheckedWhenRead) {
  TTestCursor cursor;
  cursor.ReadColumns().AddColumn(u"__RowID", DataTypeInteger);
  cursor.ReadColumns().AddColumn(u"Count", DataTypeInteger);
  std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
  row->Initialize();
  TKDBMemoryStream stream(kUnicode);
  row->Save(stream, false, true);
  // The BLOB section opens with a four-byte count, which is 0 here because both columns are
  // integers.
  EXPECT_EQ(Hex(stream, static_cast<int32_t>(stream.ReadSize()) - 4, 4), "00000000") << "no BLOB columns";

  // A section that names a column that is no BLOB column, or runs past the data, is refused.
  stream.WritePosition(stream.ReadSize() - 4);
  stream.WriteInteger(1);
  stream.WriteInteger(1);
  stream.WriteInteger(2);
  stream.WritePosition(0);
  EXPECT_THROW(row->Load(stream, false, true), EKDBStreamError);
  TKDBMemoryStream cut(kUnicode);
  // Ten bytes end inside the 17-byte row header, so loading fails before any column value is
  // reached.
  cut.Write(stream.ReadMemory(), 10);
  cut.WritePosition(0);
  EXPECT_THROW(row->Load(cut, false, false), EKDBStreamError);
}

TEST(CursorColumns, StreamFormsKeepColumnsAndSelections) {
  TTestCursor cursor;
  DefineScores(cursor);
  TKDBMemoryStream stream(kUnicode);
  cursor.ReadCursorColumns().Save(stream, false);
  TTestCursor copy;
  // The copy needs the same table columns first, because the loaded cursor columns find their
  // sources among them by id.
  DefineScores(copy);
  stream.WritePosition(0);
  copy.ReadCursorColumns().Load(stream);
  ASSERT_EQ(copy.ReadCursorColumns().ReadCount(), 3);
  for (int32_t index = 0; index < 3; ++index)
    EXPECT_TRUE(copy.ReadCursorColumns().GetCursorColumn(index)->Compare(
        *cursor.ReadCursorColumns().GetCursorColumn(index), true));
  EXPECT_EQ(copy.ReadCursorColumns().GetCursorColumn(2)->ReadSourceColumn(),
            copy.ReadColumns().GetTableColumn(3))
      << "the source resolves by id in the copy's own columns";

  std::unique_ptr<TKDBMappedCursorColumns> selection = cursor.GetColumnsForNames(u"Notes;Name");
  TKDBMemoryStream positions(kUnicode);
  selection->Save(positions, false);
  // A selection is saved as a count and then cursor column positions: 2 entries, Notes at 2 and
  // Name at 0, each in four bytes with the low byte first.
  EXPECT_EQ(Hex(positions, 0, 12), "020000000200000000000000");
  TKDBMappedCursorColumns loaded(cursor);
  positions.WritePosition(0);
  loaded.Load(positions);
  EXPECT_EQ(Names(loaded), (std::vector<std::string>{"Notes", "Name"}));
  // Offset 4 is the first position after the count. Replacing it with 3 points one past the last
  // cursor column, 2.
  positions.WritePosition(4);
  positions.WriteInteger(3);
  positions.WritePosition(0);
  EXPECT_THROW(loaded.Load(positions), EKDBStreamError);
  // A failed load leaves the selection empty and does not bring back the two columns it held
  // before.
  EXPECT_EQ(loaded.ReadCount(), 0);
}

TEST(CursorColumns, ASourceIdOutsideTheColumnsIsAnError) {
  TTestCursor cursor;
  DefineScores(cursor);
  TKDBCursorColumn& column = *cursor.ReadCursorColumns().GetCursorColumn(0);
  TKDBMemoryStream stream(kUnicode);
  column.Save(stream, false);
  // The source id is the last four bytes of a saved cursor column, so only that is replaced.
  stream.WritePosition(stream.ReadSize() - 4);
  stream.WriteInteger(42);
  stream.WritePosition(0);
  column.Load(stream);
  // Load accepted the id 42 without complaint; the error comes when the source column is first
  // asked for.
  EXPECT_EQ(EngineError([&] { column.ReadSourceColumn(); }), "401: The column 42 does not exist");
}

TEST(CursorTableColumns, ACopyKeepsTheLayoutAndMapsReferencesToItsOwnColumns) {
  TKDBCursorTableColumns source(kAnsi);
  source.AddColumn(u"__RowID", DataTypeInteger).WriteHidden(true);
  source.AddColumn(u"Count", DataTypeInteger);
  source.AddColumn(u"Total", DataTypeInteger).WriteComputed(true, nullptr);
  source.AddColumn(u"Notes", DataTypeLargeObject, SubTypeCLOB).WriteBlobCompression(6);
  // Column 1 records that column 2 refers to it, by position, so a copy has to find its own column
  // 2 again.
  source.GetTableColumn(1)->AddReferencingColumn(2);
  EXPECT_EQ(source.GetTableColumn(2)->ReadRowOffset(), source.GetTableColumn(3)->ReadRowOffset())
      << "a computed column takes no bytes";

  TKDBCursorTableColumns copy(kUnicode);
  copy.Assign(source);
  ASSERT_EQ(copy.ReadCount(), 4);
  EXPECT_EQ(copy.ReadRowsetRowSize(), source.ReadRowsetRowSize());
  for (int32_t index = 0; index < 4; ++index) {
    EXPECT_EQ(copy.GetColumn(index)->ReadRowOffset(), source.GetColumn(index)->ReadRowOffset());
    EXPECT_EQ(copy.GetColumn(index)->ReadID(), source.GetColumn(index)->ReadID());
  }
  EXPECT_TRUE(copy.GetColumn(2)->ReadComputed());
  EXPECT_EQ(copy.GetColumn(3)->ReadBlobCompression(), 6);
  ASSERT_EQ(copy.ReadBlobColumns().ReadCount(), 1);
  // Pointers are compared here and below, so an equal column in the source would not satisfy the
  // check.
  EXPECT_EQ(copy.ReadBlobColumns().GetColumn(0), copy.GetColumn(3));
  const TKDBRowColumns* referencing = copy.GetColumn(1)->ReadReferencingColumns();
  ASSERT_NE(referencing, nullptr);
  EXPECT_EQ(referencing->GetColumn(0), copy.GetColumn(2)) << "the copy's own column, not the source's";
  // A column that nothing refers to has no list at all, rather than an empty one.
  EXPECT_EQ(copy.GetColumn(2)->ReadReferencingColumns(), nullptr);
  // The second argument chooses between raising an error and returning null for an unknown id.
  EXPECT_EQ(EngineError([&] { copy.FindByID(9, true); }), "401: The column 9 does not exist");
  EXPECT_EQ(copy.FindByID(9, false), nullptr);
}

TEST(Cursor, WorkRowsAreMadeAgainAfterTheColumnsChange) {
  TTestCursor cursor;
  DefineScores(cursor);
  AddScore(cursor, u"Ann", 1);
  cursor.WriteOnFilterRow([](bool& Accept) { Accept = true; });
  cursor.First();
  ASSERT_NE(cursor.ReadFilterRow(), nullptr);
  EXPECT_EQ(cursor.ReadFilterRow()->ReadValues().ReadCount(), 4);

  // The filter row was built with four values, so it is dropped before the columns change and made
  // anew when the filter next runs.
  cursor.ReleaseWorkRows();
  EXPECT_EQ(cursor.ReadFilterRow(), nullptr);
  // The stored rows were made for the old columns and would have no value for Extra, so they are
  // discarded as well.
  cursor.Rows.clear();
  cursor.ReadColumns().AddColumn(u"Extra", DataTypeBoolean);
  AddScore(cursor, u"Bo", 2);
  cursor.First();
  ASSERT_NE(cursor.ReadFilterRow(), nullptr);
  EXPECT_EQ(cursor.ReadFilterRow()->ReadValues().ReadCount(), 5);
  EXPECT_EQ(CurrentName(cursor), "Bo");
}
