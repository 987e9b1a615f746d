// The table manager's index changes: a new index is built over the stored rows, and a build
// stopped through the progress check leaves the index file byte for byte as before; dropping
// an index renumbers the navigators after it and leaves the others in step. Indexes deferred
// while a table fills are built from the sorted keys into the same order inserts one by one give;
// a query's private result stores its rows without the per-row brackets, as InsertRow would.
#include <limits>

#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

class IndexChangeTest : public TableManagerTest {
 protected:
  void SetUp() override {
    Session = NewSession();
    Manager = &Session->Open(u"Scores", ltExclusive);
    RowClient client(*Manager);
    for (int32_t id = 1; id <= 80; ++id) client.Insert(ScoresRow(id, "N" + std::to_string(id % 13), id % 7));
    Manager->Flush();
  }
  // The catalog's side of CREATE INDEX: the index over Points, last in the list.
  int32_t AddPointsIndex() {
    TableBuilder build(Session->Catalog, FLockSlots);
    build.Use(Session->Table(u"Scores"));
    build.Index(u"ByPoints", IndexTypeIndex, {u"-Points"});
    Session->Table(u"Scores")->SetCheckSum();
    return Manager->ReadIndexes()->ReadCount() - 1;
  }
  void RemoveIndex(int32_t Number) {
    TKDBIndexes* indexes = Manager->ReadIndexes();
    indexes->Extract(Number);
    Session->Table(u"Scores")->SetCheckSum();
  }

  std::unique_ptr<TableSession> Session;
  TKDBTableManager* Manager = nullptr;
  int32_t FLockSlots = 100;
};

TEST_F(IndexChangeTest, ABuildStoppedByTheProgressCheckLeavesTheIndexFileAsItWas) {
  ByteVector before = ReadDiskFile(FilePath(u"Scores.KDBIdx"));
  int32_t number = AddPointsIndex();
  Session->Services.ContinueProgress = false;
  EXPECT_FALSE(Manager->CreateIndex(number, false));
  EXPECT_EQ(ReadDiskFile(FilePath(u"Scores.KDBIdx")), before);
  RemoveIndex(number);
  ExpectRowsAndIndexesAgree(*Manager);
}

TEST_F(IndexChangeTest, ANewIndexIsBuiltOverTheStoredRowsAndSurvivesAReopen) {
  int32_t number = AddPointsIndex();
  ASSERT_TRUE(Manager->CreateIndex(number, false));
  Manager->DropIndexBackupCopy();
  ExpectRowsAndIndexesAgree(*Manager);
  // Descending points: the walk meets 6 first.
  TKDBIndexNavigator& navigator = *Manager->ReadIndexNavigator(number);
  bool changes = false;
  ASSERT_TRUE(navigator.First(changes));
  RowDraft draft(*Manager);
  RowClient(*Manager).Load(navigator.ReadRowNumber(), draft);
  EXPECT_EQ(draft[ColPoints].ReadAsInteger(), 6);
  Session->Close(u"Scores");
  Manager = &Session->Open(u"Scores");
  ExpectRowsAndIndexesAgree(*Manager);
}

TEST_F(IndexChangeTest, DroppingAnIndexRenumbersTheNavigatorsAfterIt) {
  int32_t number = AddPointsIndex();
  ASSERT_TRUE(Manager->CreateIndex(number, false));
  Manager->DropIndexBackupCopy();
  int32_t byName = number - 1;
  ASSERT_TRUE(Manager->DropIndex(byName, true));
  // The catalog's side: the index leaves the table, whose new checksum the files take.
  RemoveIndex(byName);
  Manager->SetFilesModified();
  Manager->DropIndexBackupCopy();
  EXPECT_EQ(Manager->ReadIndexNavigator(byName)->ReadIndexNumber(), byName);
  EXPECT_EQ(Manager->ReadIndexNavigator(byName + 1), nullptr);
  RowClient(*Manager).Insert(ScoresRow(500, "After", 3));
  ExpectRowsAndIndexesAgree(*Manager);
  Session->Close(u"Scores");
  Manager = &Session->Open(u"Scores");
  ExpectRowsAndIndexesAgree(*Manager);
}

// Two tables of one shape (ID, Name, Points; plain indexes on Points descending with ID, whose
// keys are kept as numbers, and on Name, kept as values; small pages, so that a few thousand rows
// make three levels): one filled row by row, the other with its indexes deferred and built at the
// end.
void BuildTwins(TableBuilder& Build) {
  for (KStringView name : {u"Stepwise", u"Built"}) {
    TKDBBaseTable* table = Build.Table(name);
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"Name", DataTypeCharacter, 30);
    Build.Column(u"Points", DataTypeInteger);
    Build.Index(u"ByPoints", IndexTypeIndex, {u"-Points", u"ID"});
    Build.Index(u"ByName", IndexTypeIndex, {u"Name"});
    table->WriteIndexPageSize(1024);
  }
}

// Ties everywhere (13 names, 5 point values) and NULL points.
RowClient::TFill TwinRow(int32_t ID) {
  return [=](TKDBRowsetRowValues& Values) {
    Values.GetValue(1)->WriteAsInteger(ID);
    Values.GetValue(2)->WriteAsString(FromUtf8("N" + std::to_string(ID * 7 % 13)));
    if (ID % 11 == 0)
      Values.GetValue(3)->WriteNull(true);
    else
      Values.GetValue(3)->WriteAsInteger(ID % 5);
  };
}

// The row numbers of index Number's walk from first to last.
std::vector<int32_t> IndexWalk(TKDBTableManager& Manager, int32_t Number) {
  std::vector<int32_t> rows;
  TKDBIndexNavigator& navigator = *Manager.ReadIndexNavigator(Number);
  bool changes = false;
  if (navigator.First(changes) && !navigator.ReadEoF()) {
    do rows.push_back(navigator.ReadRowNumber());
    while (navigator.MoveNext(changes));
  }
  return rows;
}

TEST_F(TableManagerTest, DeferredIndexesBuiltAtOnceOrderRowsAsInsertsOneByOne) {
  // How the rows' keys of ByPoints (Points descending, then ID) arrive.
  enum TArrival { aScattered, aInOrder, aLastFirst };
  struct TCase {
    int32_t Rows;
    int64_t Budget;
    const char* What;
    TArrival Arrival = aScattered;
  };
  const TCase cases[] = {
      {0, 1 << 24, "no rows"},
      {1, 1 << 24, "one row: a root leaf"},
      {40, 1 << 24, "a root over a few leaves"},
      {3000, 1 << 24, "three levels"},
      {3000, 20000, "the budget ends the deferral part-way; the rest go in one by one"},
      {3000, 1 << 24, "keys already in order, ties among them", aInOrder},
      {3000, 1 << 24, "keys in order but for the last row, which leads", aLastFirst},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    std::unique_ptr<TableSession> session = NewSession(BuildTwins);
    for (KStringView name : {u"Stepwise", u"Built"}) {
      // As a query's result table: no hidden primary key, every index a plain one.
      TKDBBaseTable* table = session->Table(name);
      table->ReadIndexes()->Extract(table->ReadIndexes()->ReadCount() - 1);
      table->ReadConstraintList()->Extract(0);
      table->SetCheckSum();
    }
    TKDBTableManager& stepwise = session->Open(u"Stepwise", ltExclusive);
    TKDBTableManager& built = session->Open(u"Built", ltExclusive);
    // The files stay in the folder from one case to the next.
    ASSERT_TRUE(stepwise.Empty(true));
    ASSERT_TRUE(built.Empty(true));
    built.WriteStatementUndo(false);
    ASSERT_TRUE(built.BeginDeferredIndexes(test.Budget));
    for (int32_t id = 1; id <= test.Rows; ++id) {
      RowClient::TFill fill = TwinRow(id);
      if (test.Arrival != aScattered) {
        const int32_t points = test.Arrival == aLastFirst && id == test.Rows ? test.Rows : (test.Rows - id) / 7;
        fill = [=](TKDBRowsetRowValues& Values) {
          TwinRow(id)(Values);
          Values.GetValue(3)->WriteAsInteger(points);
        };
      }
      RowClient(stepwise).Insert(fill);
      RowClient(built).Insert(fill);
    }
    if (test.Rows == 40) {
      // A reader that reaches the indexes itself, as a cursor's navigator does, finds them whole.
      TKDBIndexNavigator navigator(built.GetIndexManager(), 1);
      EXPECT_FALSE(built.ReadDeferringIndexes());
      int32_t walked = 0;
      bool changes = false;
      if (navigator.First(changes) && !navigator.ReadEoF()) {
        do ++walked;
        while (navigator.MoveNext(changes));
      }
      EXPECT_EQ(walked, test.Rows);
    }
    built.EndDeferredIndexes();
    built.WriteStatementUndo(true);
    EXPECT_FALSE(built.ReadDeferringIndexes());
    ExpectRowsAndIndexesAgree(built);
    for (int32_t number = 0; number < 2; ++number)
      EXPECT_EQ(IndexWalk(built, number), IndexWalk(stepwise, number)) << "index " << number;
    // The built tree takes later changes as any other.
    if (test.Rows >= 40) {
      RowClient(built).Delete(7);
      RowClient(built).Update(12,
                              [](TKDBRowsetRowValues& Values) { Values.GetValue(3)->WriteAsInteger(99); });
      RowClient(built).Insert(TwinRow(test.Rows + 1));
      ExpectRowsAndIndexesAgree(built);
    }
    // Refused: a table with rows, or whose changes must be undoable.
    EXPECT_EQ(built.BeginDeferredIndexes(test.Budget), false) << "statement undo is on";
    built.WriteStatementUndo(false);
    EXPECT_EQ(built.BeginDeferredIndexes(test.Budget), test.Rows == 0);
    built.EndDeferredIndexes();
    built.WriteStatementUndo(true);
  }
  // An index that checks its keys on insert (here the primary key) keeps them checked.
  std::unique_ptr<TableSession> session = NewSession();
  TKDBTableManager& scores = session->Open(u"Scores", ltExclusive);
  scores.WriteStatementUndo(false);
  EXPECT_FALSE(scores.BeginDeferredIndexes(1 << 24));
  scores.WriteStatementUndo(true);
}

// Each table emptied and in a batch update without statement undo, as a query's build holds
// its result while it fills it.
void BeginResultFill(std::initializer_list<TKDBTableManager*> Managers) {
  for (TKDBTableManager* manager : Managers) {
    ASSERT_TRUE(manager->Empty(true));
    manager->WriteStatementUndo(false);
    manager->BeginBatchUpdate();
  }
}

void EndResultFill(std::initializer_list<TKDBTableManager*> Managers) {
  for (TKDBTableManager* manager : Managers) {
    manager->EndBatchUpdate();
    manager->WriteStatementUndo(true);
  }
}

// The twins made into query results: no hidden primary key, every index a plain one.
void MakeResultTables(TableSession& Session) {
  for (KStringView name : {u"Stepwise", u"Built"}) {
    TKDBBaseTable* table = Session.Table(name);
    table->ReadIndexes()->Extract(table->ReadIndexes()->ReadCount() - 1);
    table->ReadConstraintList()->Extract(0);
    table->SetCheckSum();
  }
}

// Twins whose deferred keys are all numbers: floats (NaN of either sign, both zeros, the
// infinities, NULL), large integers up to both ends of their range, small integers, flags and
// decimals, ascending and descending, under one to five key columns.
void BuildNumberTwins(TableBuilder& Build) {
  for (KStringView name : {u"Stepwise", u"Built"}) {
    TKDBBaseTable* table = Build.Table(name);
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"Real", DataTypeFloat);
    Build.Column(u"Big", DataTypeBigInt);
    Build.Column(u"Small", DataTypeSmallInt);
    Build.Column(u"Flag", DataTypeBoolean);
    Build.Column(u"Money", DataTypeDecimal)->WriteScale(2);
    Build.Index(u"ByReal", IndexTypeIndex, {u"Real"});
    Build.Index(u"ByRealDown", IndexTypeIndex, {u"-Real", u"Small"});
    Build.Index(u"ByBigDown", IndexTypeIndex, {u"-Big", u"Flag", u"Real"});
    Build.Index(u"ByAll", IndexTypeIndex, {u"Flag", u"-Small", u"Big", u"Real", u"ID"});
    Build.Index(u"ByMoney", IndexTypeIndex, {u"-Money", u"Small"});
    table->WriteIndexPageSize(1024);
  }
}

TEST_F(TableManagerTest, DeferredNumberKeysOrderAsInsertsOneByOne) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct TCase {
    int64_t Least;  // the lowest large integer among the rows
    const char* What;
  };
  const TCase cases[] = {
      {-(int64_t{1} << 40), "every large integer above the least"},
      {std::numeric_limits<int64_t>::min(), "the least large integer among them"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    const double reals[] = {nan,  -nan, -infinity, -1.5, -0.0, 0.0, std::numeric_limits<double>::denorm_min(),
                            -1e-300, 2.5, infinity, 1e300};
    const int64_t bigs[] = {test.Least, std::numeric_limits<int64_t>::max(), -1, 0, 1, int64_t{1} << 40};
    auto fill = [&](int32_t ID) {
      return [&, ID](TKDBRowsetRowValues& Values) {
        Values.GetValue(1)->WriteAsInteger(ID);
        if (ID % 12 == 0)
          Values.GetValue(2)->WriteNull(true);
        else
          Values.GetValue(2)->WriteAsDouble(reals[ID * 7 % 11]);
        if (ID % 7 == 0)
          Values.GetValue(3)->WriteNull(true);
        else
          Values.GetValue(3)->WriteAsLargeInt(bigs[ID * 5 % 6]);
        if (ID % 13 == 0)
          Values.GetValue(4)->WriteNull(true);
        else
          Values.GetValue(4)->WriteAsSmallInt(static_cast<int16_t>(ID % 9 - 4));
        if (ID % 3 == 0)
          Values.GetValue(5)->WriteNull(true);
        else
          Values.GetValue(5)->WriteAsBoolean(ID % 2 == 0);
        if (ID % 10 == 0)
          Values.GetValue(6)->WriteNull(true);
        else
          Values.GetValue(6)->WriteAsCurrency(Currency{int64_t{ID % 17 - 8} * 12345});
      };
    };
    std::unique_ptr<TableSession> session = NewSession(BuildNumberTwins);
    MakeResultTables(*session);
    TKDBTableManager& stepwise = session->Open(u"Stepwise", ltExclusive);
    TKDBTableManager& built = session->Open(u"Built", ltExclusive);
    ASSERT_TRUE(stepwise.Empty(true));
    ASSERT_TRUE(built.Empty(true));
    built.WriteStatementUndo(false);
    ASSERT_TRUE(built.BeginDeferredIndexes(1 << 24));
    for (int32_t id = 1; id <= 2000; ++id) {
      RowClient(stepwise).Insert(fill(id));
      RowClient(built).Insert(fill(id));
    }
    built.EndDeferredIndexes();
    built.WriteStatementUndo(true);
    ExpectRowsAndIndexesAgree(built);
    for (int32_t number = 0; number < 5; ++number)
      EXPECT_EQ(IndexWalk(built, number), IndexWalk(stepwise, number)) << "index " << number;
  }
}

// The bytes of stored row Number.
ByteVector RowBytes(TKDBTableManager& Manager, int32_t Number) {
  std::unique_ptr<TKDBRowsetRow> row = Manager.CreateNewRow();
  if (!Manager.ReadRowByNumber(Number, *row)) return {};
  const uint8_t* bytes = row->ReadBufferStream().ReadMemory();
  return ByteVector(bytes, bytes + row->ReadBufferStream().ReadSize());
}

// A private result's rows, filled inside a batch update without statement undo (with deferred
// indexes or without, flushed part-way or not), come out byte for byte, number for number and
// key for key as InsertRow stores them, the update counters moved alike.
TEST_F(TableManagerTest, APrivateResultStoresItsRowsAsInsertRowDoes) {
  struct TCase {
    int32_t Rows;
    bool Deferred;
    int32_t FlushAt;  // 0: no flush before the end of the batch
    const char* What;
  };
  const TCase cases[] = {
      {1, false, 0, "one row"},
      {3000, false, 1200, "keys one by one, a flush part-way"},
      {3000, true, 0, "deferred keys"},
      {3000, true, 700, "deferred keys, a flush part-way"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    std::unique_ptr<TableSession> session = NewSession(BuildTwins);
    MakeResultTables(*session);
    TKDBTableManager& stepwise = session->Open(u"Stepwise", ltExclusive);
    TKDBTableManager& built = session->Open(u"Built", ltExclusive);
    ASSERT_TRUE(stepwise.Empty(true));
    ASSERT_TRUE(built.Empty(true));
    ASSERT_TRUE(built.AcceptsPrivateRows());
    for (TKDBTableManager* manager : {&stepwise, &built}) {
      manager->WriteStatementUndo(false);
      manager->BeginBatchUpdate();
      if (test.Deferred) {
        ASSERT_TRUE(manager->BeginDeferredIndexes(1 << 24));
      }
    }
    for (int32_t id = 1; id <= test.Rows; ++id) {
      RowDraft one(stepwise), other(built);
      TwinRow(id)(*one.Values);
      TwinRow(id)(*other.Values);
      int32_t number = 0, version = 0, counter = 0;
      stepwise.InsertRow(*one.Values, number, version, counter, false);
      ASSERT_EQ(built.InsertPrivateRow(*other.Values), number) << "row " << id;
      EXPECT_FALSE(other.Values->ReadModified()) << "row " << id;
      if (id == test.FlushAt) {
        stepwise.FlushBatchUpdate();
        built.FlushBatchUpdate();
      }
    }
    for (TKDBTableManager* manager : {&stepwise, &built}) {
      manager->EndDeferredIndexes();
      manager->EndBatchUpdate();
      manager->WriteStatementUndo(true);
    }
    EXPECT_EQ(built.ReadRowCount(), test.Rows);
    EXPECT_EQ(built.ReadUpdateCounter(), stepwise.ReadUpdateCounter());
    for (int32_t number = 1; number <= test.Rows; ++number)
      ASSERT_EQ(RowBytes(built, number), RowBytes(stepwise, number)) << "row " << number;
    ExpectRowsAndIndexesAgree(built);
    for (int32_t number = 0; number < 2; ++number)
      EXPECT_EQ(IndexWalk(built, number), IndexWalk(stepwise, number)) << "index " << number;
    // Outside a batch update, with statement undo on, the row goes in as InsertRow's.
    RowDraft one(stepwise), other(built);
    TwinRow(test.Rows + 1)(*one.Values);
    TwinRow(test.Rows + 1)(*other.Values);
    int32_t number = 0, version = 0, counter = 0;
    stepwise.InsertRow(*one.Values, number, version, counter, false);
    EXPECT_EQ(built.InsertPrivateRow(*other.Values), number);
    EXPECT_EQ(RowBytes(built, number), RowBytes(stepwise, number));
    EXPECT_EQ(built.ReadUpdateCounter(), stepwise.ReadUpdateCounter());
    ExpectRowsAndIndexesAgree(built);
  }
}

// A private result written to its file part-way through the fill and read back after a reopen
// holds each value it was given, in the bytes InsertRow's twin has: names of every length up to
// the column's, empty and NULL among them, so a slot copied short or from the wrong place shows.
TEST_F(TableManagerTest, APrivateResultWrittenOutPartWayReadsBackAsItWasGiven) {
  constexpr int32_t Rows = 3000;
  auto nameOf = [](int32_t ID) { return std::string(static_cast<size_t>(ID % 31), static_cast<char>('a' + ID % 26)); };
  auto fill = [&](int32_t ID, TKDBRowsetRowValues& Values) {
    Values.GetValue(1)->WriteAsInteger(ID);
    if (ID % 17 == 0)
      Values.GetValue(2)->WriteNull(true);
    else
      Values.GetValue(2)->WriteAsString(FromUtf8(nameOf(ID)));
    Values.GetValue(3)->WriteAsInteger(-ID);
  };
  std::unique_ptr<TableSession> session = NewSession(BuildTwins);
  MakeResultTables(*session);
  TKDBTableManager& stepwise = session->Open(u"Stepwise", ltExclusive);
  TKDBTableManager& built = session->Open(u"Built", ltExclusive);
  BeginResultFill({&stepwise, &built});
  std::vector<int32_t> rowIDs(1);
  for (int32_t id = 1; id <= Rows; ++id) {
    RowDraft one(stepwise), other(built);
    fill(id, *one.Values);
    fill(id, *other.Values);
    int32_t number = 0, version = 0, counter = 0;
    stepwise.InsertRow(*one.Values, number, version, counter, false);
    ASSERT_EQ(built.InsertPrivateRow(*other.Values), number) << "row " << id;
    rowIDs.push_back(other.Values->GetValue(0)->ReadAsInteger());
    if (id % 700 == 0) {
      stepwise.FlushBatchUpdate();
      built.FlushBatchUpdate();
    }
  }
  EndResultFill({&stepwise, &built});
  session->Close(u"Stepwise");
  session->Close(u"Built");
  TKDBTableManager& stepwiseAgain = session->Open(u"Stepwise");
  TKDBTableManager& builtAgain = session->Open(u"Built");
  ASSERT_EQ(builtAgain.ReadRowCount(), Rows);
  RowDraft draft(builtAgain);
  for (int32_t number = 1; number <= Rows; ++number) {
    ASSERT_EQ(RowBytes(builtAgain, number), RowBytes(stepwiseAgain, number)) << "row " << number;
    RowClient(builtAgain).Load(number, draft);
    EXPECT_EQ(draft.Values->GetValue(0)->ReadAsInteger(), rowIDs[static_cast<size_t>(number)]) << "row " << number;
    EXPECT_EQ(draft.Values->GetValue(1)->ReadAsInteger(), number) << "row " << number;
    if (number % 17 == 0)
      EXPECT_TRUE(draft.Values->GetValue(2)->ReadNull()) << "row " << number;
    else
      EXPECT_EQ(ToUtf8(draft.Values->GetValue(2)->ReadAsString()), nameOf(number)) << "row " << number;
    EXPECT_EQ(draft.Values->GetValue(3)->ReadAsInteger(), -number) << "row " << number;
  }
  ExpectRowsAndIndexesAgree(builtAgain);
}

// A private row takes the next RowID whatever its RowID value held before: NULL or a stale
// number left by the row before it in a reused draft.
TEST_F(TableManagerTest, APrivateRowTakesItsRowIDOverWhatTheDraftHeld) {
  std::unique_ptr<TableSession> session = NewSession(BuildTwins);
  MakeResultTables(*session);
  TKDBTableManager& stepwise = session->Open(u"Stepwise", ltExclusive);
  TKDBTableManager& built = session->Open(u"Built", ltExclusive);
  BeginResultFill({&stepwise, &built});
  RowDraft other(built);
  for (int32_t id = 1; id <= 6; ++id) {
    RowDraft one(stepwise);
    TwinRow(id)(*one.Values);
    TwinRow(id)(*other.Values);
    if (id % 2 == 0) other.Values->GetValue(0)->WriteNull(true);
    int32_t number = 0, version = 0, counter = 0;
    stepwise.InsertRow(*one.Values, number, version, counter, false);
    ASSERT_EQ(built.InsertPrivateRow(*other.Values), number) << "row " << id;
    EXPECT_FALSE(other.Values->GetValue(0)->ReadNull()) << "row " << id;
    EXPECT_EQ(other.Values->GetValue(0)->ReadAsInteger(), one.Values->GetValue(0)->ReadAsInteger()) << "row " << id;
    EXPECT_EQ(RowBytes(built, number), RowBytes(stepwise, number)) << "row " << id;
  }
  EndResultFill({&stepwise, &built});
}

// A private row is refused past the transaction budget (407) exactly when the caches hold more
// than the budget after it, as InsertRow's check refuses: with the budget set before the fill,
// lowered part-way to what is held (after rows that found room under the old one, the next row
// then past it), and with deferred keys whose build adds index pages part-way.
TEST_F(TableManagerTest, APrivateRowIsRefusedExactlyPastTheBudget) {
  struct TCase {
    const char* What;
    int32_t LowerAt;        // the row before which the budget goes to what is held plus Margin
    int64_t Margin;         // bytes; with LowerAt 0 the budget from the start
    int64_t DeferralBytes;  // 0: keys one by one
  };
  const TCase cases[] = {
      {"a budget from the start", 0, 48 * 1024, 0},
      {"the budget lowered part-way to what is held, keys deferred", 300, 0, 1 << 24},
      {"deferred keys built part-way", 0, 96 * 1024, 20000},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    std::unique_ptr<TableSession> session = NewSession(BuildTwins);
    MakeResultTables(*session);
    TKDBTableManager& built = session->Open(u"Built", ltExclusive);
    BeginResultFill({&built});
    if (test.DeferralBytes > 0) {
      ASSERT_TRUE(built.BeginDeferredIndexes(test.DeferralBytes));
    }
    auto held = [&] {
      int64_t bytes = 0;
      for (TKDBTableFileManager* file :
           std::initializer_list<TKDBTableFileManager*>{built.GetRowsetManager(), built.GetIndexManager()})
        bytes += static_cast<int64_t>(file->ReadBufferCount()) * file->ReadBufferSize();
      return bytes;
    };
    int64_t& budget = session->Services.TransactionCacheBudget;
    if (test.LowerAt == 0) budget = test.Margin;
    int32_t refused = 0;
    for (int32_t id = 1; id <= 5000 && refused == 0; ++id) {
      if (id == test.LowerAt) budget = held() + test.Margin;
      RowDraft draft(built);
      TwinRow(id)(*draft.Values);
      if (ErrorCodeOf([&] { built.InsertPrivateRow(*draft.Values); }) == 407) {
        refused = id;
        EXPECT_GT(held(), budget) << "refused within the budget at row " << id;
      } else {
        ASSERT_LE(held(), budget) << "taken past the budget at row " << id;
      }
    }
    budget = DefaultTransactionCacheBudget;
    EXPECT_GE(refused, std::max(test.LowerAt, 2)) << "rows went in before the refusal";
    built.AbortBatchUpdate();
    built.WriteStatementUndo(true);
  }
}

// A set change's row inside a transaction is taken only while the caches hold no more than the
// budget after it, and refused (407) once they would: rows read from disk grow the row cache one
// by one, with the budget set before the first row and lowered part-way (after rows that found
// room under the old one). The refused row's undo gives back what it took.
TEST_F(TableManagerTest, ARowChangeInATransactionIsRefusedPastTheBudget) {
  constexpr int32_t Rows = 300;
  for (const int32_t lowerAt : {1, 100}) {
    SCOPED_TRACE("budget lowered before row " + std::to_string(lowerAt));
    std::unique_ptr<TableSession> session = NewSession(BuildTwins);
    {
      TKDBTableManager& filled = session->Open(u"Built");
      for (int32_t id = 1; id <= Rows; ++id) RowClient(filled).Insert(TwinRow(id));
      session->Close(u"Built");
    }
    // Opened afresh: no row in its cache until the change reads it.
    TKDBTableManager& built = session->Open(u"Built");
    RowClient client(built);
    auto held = [&] {
      int64_t bytes = 0;
      for (TKDBTableFileManager* file :
           std::initializer_list<TKDBTableFileManager*>{built.GetRowsetManager(), built.GetIndexManager()})
        bytes += static_cast<int64_t>(file->ReadBufferCount()) * file->ReadBufferSize();
      return bytes;
    };
    int64_t& budget = session->Services.TransactionCacheBudget;
    session->StartTransaction();
    built.BeginBatchUpdate();
    built.BeginSetChange();
    int32_t refused = 0;
    for (int32_t number = 1; number <= Rows && refused == 0; ++number) {
      if (number == lowerAt) budget = held() + 8 * built.GetRowsetManager()->ReadBufferSize();
      const int32_t code = ErrorCodeOf([&] {
        client.Update(number, [](TKDBRowsetRowValues& Values) { Values.GetValue(2)->WriteAsString(u"Changed"); });
      });
      if (code == 407) {
        refused = number;
      } else {
        ASSERT_EQ(code, 0) << "row " << number;
        ASSERT_LE(held(), budget) << "taken past the budget at row " << number;
      }
    }
    budget = DefaultTransactionCacheBudget;
    EXPECT_GT(refused, lowerAt) << "rows changed before the refusal";
    built.EndSetChange();
    built.AbortBatchUpdate();
    session->Rollback();
  }
}

// A table that fills in or checks anything of a new row keeps every row on InsertRow's way.
TEST_F(TableManagerTest, OnlyATableWithNothingToFillOrCheckTakesPrivateRows) {
  struct TCase {
    const char* What;
    std::function<void(TKDBBaseTable&)> Change;
    bool Accepts;
  };
  const TCase cases[] = {
      {"a plain result", [](TKDBBaseTable&) {}, true},
      {"a required column", [](TKDBBaseTable& Table) { Table.ReadColumns()->GetColumn(2)->WriteRequired(true); }, false},
      {"an identity column", [](TKDBBaseTable& Table) { Table.ReadColumns()->GetColumn(1)->WriteIdentity(true); }, false},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    std::unique_ptr<TableSession> session = NewSession(BuildTwins);
    MakeResultTables(*session);
    test.Change(*session->Table(u"Built"));
    EXPECT_EQ(session->Open(u"Built", ltExclusive).AcceptsPrivateRows(), test.Accepts);
  }
  // A key constraint.
  std::unique_ptr<TableSession> session = NewSession();
  EXPECT_FALSE(session->Open(u"Scores", ltExclusive).AcceptsPrivateRows());
}

}  // namespace
}  // namespace kdb::testing
