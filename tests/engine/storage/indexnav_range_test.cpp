// The navigator's six range hooks as cursors and filters use them: walks, searches and
// positioning that stay inside a key range or on a restricted key, an empty range, and the
// positioning by key, by sequence number and the estimates that work beside them.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/engine/storage/indexfile_helpers.h"

namespace kdb::testing {
namespace {

// A navigator over [Start, End] (either may be absent) and, optionally, one restricted key.
class RangeNavigator : public TKDBIndexNavigator {
 public:
  using TKDBIndexNavigator::TKDBIndexNavigator;
  bool GetRangeInEffect() override { return Start != nullptr || End != nullptr; }
  TKDBValues* GetRangeStartValues() override { return Start; }
  TKDBValues* GetRangeEndValues() override { return End; }
  int32_t CompareRange(TKDBValues& Key) override {
    if (Start != nullptr && Key.Compare(*Start, 0, false) < 0) return -1;
    if (End != nullptr && Key.Compare(*End, 0, false) > 0) return 1;
    return 0;
  }
  bool GetRestrictedKey() override { return Restricted != nullptr; }
  int32_t CompareRestrictedKey(TKDBValues& Key) override {
    int32_t result = Key.Compare(*Restricted, 0, false);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
  }
  TKDBValues* Start = nullptr;  // borrowed
  TKDBValues* End = nullptr;
  TKDBValues* Restricted = nullptr;
};

// ByNum over the numbers 0..49, three rows each (RowIDs 3n+1 .. 3n+3, row numbers the same).
class IndexRange : public IndexFileTest {
 protected:
  void SetUp() override {
    IndexFileTest::SetUp();
    AddIndex(u"ByNum", IndexTypeIndex, {u"Num"});
    UseMinimumPages();
    OpenFile();
    Navigator = std::make_unique<RangeNavigator>(Manager.get(), 0);
    for (int32_t num = 0; num < 50; ++num)
      for (int32_t row = 1; row <= 3; ++row) Navigator->Insert(*NumKey(num, 3 * num + row), 3 * num + row);
  }
  void TearDown() override {
    Navigator.reset();
    IndexFileTest::TearDown();
  }
  std::unique_ptr<TKDBContainedIndexKeyValues> NumKey(int32_t Num, int32_t RowID = 0) {
    return Key(0, {Num}, {}, RowID);
  }
  // The row numbers of a walk from First (Last) to the end.
  std::vector<int32_t> Walk(bool Forward) {
    std::vector<int32_t> rows;
    bool changes = false;
    bool more = Forward ? Navigator->First(changes) : Navigator->Last(changes);
    for (; more; more = Forward ? Navigator->MoveNext(changes) : Navigator->MovePrior(changes))
      rows.push_back(Navigator->ReadRowNumber());
    return rows;
  }
  // This session's changes written, Change made and written by another session over the same
  // file, and nothing left cached here: the next fetch reads the header and finds the change.
  void ChangeAsAnotherSession(const std::function<void(TKDBIndexNavigator& Writer)>& Change) {
    Manager->WriteChanges(false);
    FakeOwner otherOwner(TableView, Files, Settings, Folder);
    TKDBIndexManager other(&otherOwner, TableView.Definition(), &IndexTable);
    otherOwner.Files = {&other};
    other.InitializeHeader();
    other.Open();
    {
      TKDBIndexNavigator writer(&other, 0);
      Change(writer);
    }
    other.WriteChanges(false);
    other.Close();
    Manager->ClearBuffers(false);
  }
  static std::vector<int32_t> RowsOf(int32_t From, int32_t To) {
    std::vector<int32_t> rows;
    for (int32_t row = 3 * From + 1; row <= 3 * To + 3; ++row) rows.push_back(row);
    return rows;
  }

  std::unique_ptr<RangeNavigator> Navigator;
};

TEST_F(IndexRange, WalksAndSearchesStayInsideTheRange) {
  auto start = NumKey(10), end = NumKey(20);
  Navigator->Start = start.get();
  Navigator->End = end.get();
  EXPECT_EQ(Walk(true), RowsOf(10, 20));
  std::vector<int32_t> backward = Walk(false);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, RowsOf(10, 20));
  // Next at the range's end stays on its last entry with EoF.
  bool changes = false;
  Navigator->Last(changes);
  EXPECT_FALSE(Navigator->MoveNext(changes));
  EXPECT_TRUE(Navigator->ReadEoF());
  EXPECT_EQ(Navigator->ReadRowNumber(), 63);

  struct Case {
    int32_t search;
    int32_t result;
    int32_t row;
  };
  for (const Case& c : {Case{5, -1, 31}, Case{15, 0, 46}, Case{25, 1, 63}}) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(Navigator->Search(*NumKey(c.search), 0, false, changes), c.result);
    EXPECT_EQ(Navigator->ReadRowNumber(), c.row);
  }
  bool pastRange = false;
  Navigator->GotoKey(*NumKey(20, 63), changes);
  EXPECT_TRUE(Navigator->IsRowValid(63, NavigateForward, pastRange));
  // A position below the range is past it only for a walk backward.
  Navigator->Start = Navigator->End = nullptr;
  Navigator->GotoKey(*NumKey(15, 46), changes);
  Navigator->Start = end.get();
  EXPECT_FALSE(Navigator->IsRowValid(46, NavigateBackward, pastRange));
  EXPECT_TRUE(pastRange);
  EXPECT_FALSE(Navigator->IsRowValid(46, NavigateForward, pastRange));
  EXPECT_FALSE(pastRange);
}

TEST_F(IndexRange, EmptyRangeAndRestrictedKey) {
  auto start = NumKey(100), end = NumKey(200);
  Navigator->Start = start.get();
  Navigator->End = end.get();
  bool changes = false;
  EXPECT_FALSE(Navigator->First(changes));
  EXPECT_TRUE(Navigator->ReadBoF());
  EXPECT_TRUE(Navigator->ReadEoF());
  EXPECT_TRUE(Walk(false).empty());

  Navigator->Start = Navigator->End = nullptr;
  auto restricted = NumKey(30);
  Navigator->Restricted = restricted.get();
  EXPECT_EQ(Walk(true), RowsOf(30, 30));
  EXPECT_EQ(Walk(false), (std::vector<int32_t>{93, 92, 91}));
}

// A search answers how the entry it settles on compares with the values: where the restricted
// key moves the position away from the entry the descent found, not how that entry compared.
TEST_F(IndexRange, ASearchAnswersForTheEntryItSettlesOn) {
  auto restricted = NumKey(30);
  Navigator->Restricted = restricted.get();
  struct Case {
    int32_t search;
    int32_t result;
  };
  for (const Case& c : {Case{10, 1}, Case{29, 1}, Case{30, 0}, Case{31, -1}, Case{45, -1}}) {
    SCOPED_TRACE(c.search);
    bool changes = false;
    EXPECT_EQ(Navigator->Search(*NumKey(c.search), 0, false, changes), c.result);
    EXPECT_FALSE(changes);
    const int32_t row = Navigator->ReadRowNumber();
    EXPECT_TRUE(row >= 91 && row <= 93) << row;
  }
}

TEST_F(IndexRange, KeysSequenceNumbersBookmarksAndEstimates) {
  bool changes = false;
  EXPECT_EQ(Navigator->GotoKey(*NumKey(7, 23), changes), 0);
  EXPECT_EQ(Navigator->ReadRowNumber(), 23);
  EXPECT_EQ(Navigator->GotoKey(*NumKey(7, 30), changes), 1) << "the next key's first row";
  EXPECT_EQ(Navigator->ReadRowNumber(), 25);
  // A bookmark taken at the first row with BoF keeps it; one in the middle does not.
  Navigator->GotoKey(*NumKey(0, 1), changes);
  Navigator->RestoreBoFEoF(true, false, changes);
  EXPECT_TRUE(Navigator->ReadBoF());
  EXPECT_EQ(Navigator->ReadRowNumber(), 1);
  Navigator->GotoKey(*NumKey(7, 23), changes);
  Navigator->RestoreBoFEoF(true, true, changes);
  EXPECT_FALSE(Navigator->ReadBoF());
  EXPECT_FALSE(Navigator->ReadEoF());
  EXPECT_EQ(Navigator->ReadRowNumber(), 23);

  for (int32_t sequence : {1, 2, 75, 80, 150}) {
    Navigator->GotoSequenceNumber(sequence, changes);
    EXPECT_EQ(Navigator->ReadRowNumber(), sequence) << sequence;
  }
  EXPECT_FALSE(Navigator->GotoNumber(5, NavigateForward, changes));

  EXPECT_EQ(Navigator->GetRowCountEstimate(*NumKey(-5), 0, false, changes), 0);
  int32_t first = Navigator->GetRowCountEstimate(*NumKey(25), 0, false, changes);
  int32_t after = Navigator->GetNextRowCountEstimate(*NumKey(25), 0, false, changes);
  int32_t last = Navigator->GetLastRowCountEstimate(changes);
  EXPECT_LT(first, after);
  EXPECT_LE(after, last + 1);
  EXPECT_GT(last, 0);
  EXPECT_FALSE(changes);
}

TEST_F(IndexRange, AChangeByAnotherSessionEndsTheSearchForTheCallerToStartOver) {
  ChangeAsAnotherSession([this](TKDBIndexNavigator& Writer) {
    for (int32_t row = 1; row <= 3; ++row) Writer.Insert(*NumKey(60, 500 + row), 500 + row);
  });
  bool changes = false;
  Navigator->Search(*NumKey(60), 0, false, changes);
  EXPECT_TRUE(changes);
  EXPECT_EQ(Navigator->Search(*NumKey(60), 0, false, changes), 0);
  EXPECT_FALSE(changes);
  EXPECT_EQ(Navigator->ReadRowNumber(), 501);
  EXPECT_EQ(Navigator->ReadRowCount(), 153);
}

// A move answers the row number of the entry it stopped on, the one ReadRowNumber then reads:
// both ways across leaves, inside a range or on a restricted key (the validation's walk), and
// from a position below the range, where the validation steps on to the range's first entry.
TEST_F(IndexRange, AMoveAnswersTheRowOfTheEntryItStoppedOn) {
  TKDBIndexNavigator plain(Manager.get(), 0);
  auto start = NumKey(10), end = NumKey(20), restricted = NumKey(30);
  struct Case {
    const char* Name;
    TKDBIndexNavigator* Walker;
    TKDBValues* Start;
    TKDBValues* End;
    TKDBValues* Restricted;
    std::vector<int32_t> Rows;
  };
  const Case cases[] = {
      {"no range", &plain, nullptr, nullptr, nullptr, RowsOf(0, 49)},
      {"range", Navigator.get(), start.get(), end.get(), nullptr, RowsOf(10, 20)},
      {"open range", Navigator.get(), start.get(), nullptr, nullptr, RowsOf(10, 49)},
      {"restricted key", Navigator.get(), nullptr, nullptr, restricted.get(), RowsOf(30, 30)},
  };
  for (const Case& c : cases) {
    Navigator->Start = c.Start;
    Navigator->End = c.End;
    Navigator->Restricted = c.Restricted;
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (forward ? " forward" : " backward"));
      bool changes = false;
      std::vector<int32_t> rows;
      bool more = forward ? c.Walker->First(changes) : c.Walker->Last(changes);
      if (more) rows.push_back(c.Walker->ReadRowNumber());
      int32_t number = 0;
      while (forward ? c.Walker->MoveNext(changes, &number) : c.Walker->MovePrior(changes, &number)) {
        EXPECT_EQ(number, c.Walker->ReadRowNumber());
        rows.push_back(number);
      }
      EXPECT_FALSE(changes);
      if (!forward) std::reverse(rows.begin(), rows.end());
      EXPECT_EQ(rows, c.Rows);
    }
  }
  Navigator->Restricted = nullptr;
  Navigator->Start = Navigator->End = nullptr;
  bool changes = false;
  Navigator->GotoKey(*NumKey(5, 16), changes);
  Navigator->Start = start.get();
  Navigator->End = end.get();
  int32_t number = 0;
  ASSERT_TRUE(Navigator->MoveNext(changes, &number));
  EXPECT_EQ(number, 31);
  EXPECT_EQ(Navigator->ReadRowNumber(), 31);
}

// A navigator that also turns rows away, as a cursor's filter does: the validation's walk steps
// over them, and where none is left ahead it settles back on the last row it accepts.
class FilteringNavigator : public RangeNavigator {
 public:
  using RangeNavigator::RangeNavigator;
  bool IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) override {
    if (!RangeNavigator::IsRowValid(RowNumber, Direction, PastRange)) return false;
    return Rejected.count(RowNumber) == 0;
  }
  std::set<int32_t> Rejected;
};

// Whatever way a move settles (on the entry it steps to, after stepping over turned-away rows,
// or back on the last row it accepts when none is left ahead), the row number a move hands back
// is the one ReadRowNumber reads then: every move that answers True hands one back, one that
// answers False may or may not. Rows are turned away at both ends, in runs across leaves and
// alone; the walk then keeps on at the end with the row it stopped on.
TEST_F(IndexRange, AMoveThatHandsBackARowHandsBackTheOneItSettledOn) {
  FilteringNavigator walker(Manager.get(), 0);
  auto start = NumKey(10), end = NumKey(20);
  struct Case {
    const char* Name;
    bool Range;
    std::set<int32_t> Rejected;
  };
  std::set<int32_t> edges;  // the first and last four keys' rows, and a run over several leaves
  for (int32_t row = 1; row <= 12; ++row) edges.insert(row);
  for (int32_t row = 139; row <= 150; ++row) edges.insert(row);
  for (int32_t row = 40; row <= 100; ++row) edges.insert(row);
  std::set<int32_t> scattered;
  for (int32_t row = 2; row <= 150; row += 5) scattered.insert(row);
  const Case cases[] = {
      {"edges", false, edges},
      {"scattered", false, scattered},
      {"range with its ends turned away", true, {31, 32, 33, 34, 61, 62, 63}},
  };
  for (const Case& c : cases) {
    walker.Start = c.Range ? start.get() : nullptr;
    walker.End = c.Range ? end.get() : nullptr;
    walker.Rejected = c.Rejected;
    std::vector<int32_t> expected;
    for (int32_t row = c.Range ? 31 : 1; row <= (c.Range ? 63 : 150); ++row)
      if (c.Rejected.count(row) == 0) expected.push_back(row);
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (forward ? " forward" : " backward"));
      bool changes = false;
      std::vector<int32_t> rows;
      bool more = forward ? walker.First(changes) : walker.Last(changes);
      if (more) rows.push_back(walker.ReadRowNumber());
      for (int32_t moves = 0; moves < 200; ++moves) {
        int32_t number = TKDBNavigator::NoSettledRow;
        more = forward ? walker.MoveNext(changes, &number) : walker.MovePrior(changes, &number);
        ASSERT_FALSE(changes);
        if (more) {
          EXPECT_NE(number, TKDBNavigator::NoSettledRow) << "a move that answers True hands its row back";
          rows.push_back(walker.ReadRowNumber());
        }
        if (number != TKDBNavigator::NoSettledRow) {
          EXPECT_EQ(number, walker.ReadRowNumber());
        }
        if (!more) break;
      }
      EXPECT_TRUE(forward ? walker.ReadEoF() : walker.ReadBoF());
      EXPECT_FALSE(forward ? walker.ReadBoF() : walker.ReadEoF());
      EXPECT_EQ(walker.ReadRowNumber(), forward ? expected.back() : expected.front())
          << "a step past the last accepted row stays on it";
      if (!forward) std::reverse(rows.begin(), rows.end());
      EXPECT_EQ(rows, expected);
    }
  }
  // Every row turned away once the position is taken: the move's validation finds none either
  // way and leaves no row, and whatever it hands back is that: no row (0).
  walker.Start = walker.End = nullptr;
  walker.Rejected.clear();
  bool changes = false;
  ASSERT_TRUE(walker.First(changes));
  int32_t number = TKDBNavigator::NoSettledRow;
  ASSERT_TRUE(walker.MoveNext(changes, &number));
  for (int32_t row = 1; row <= 150; ++row) walker.Rejected.insert(row);
  number = TKDBNavigator::NoSettledRow;
  EXPECT_FALSE(walker.MoveNext(changes, &number));
  EXPECT_FALSE(changes);
  EXPECT_TRUE(walker.ReadBoF() && walker.ReadEoF());
  EXPECT_EQ(walker.ReadRowNumber(), 0);
  if (number != TKDBNavigator::NoSettledRow) {
    EXPECT_EQ(number, 0) << "not the row an earlier move settled on";
  }
}

// Another session deletes the rows after a walk's position and adds rows beside it: each move
// still answers the row of the entry it stopped on, until a move meets the change (False, the
// caller starts over); started over, the walk reads the tree as the other session left it.
TEST_F(IndexRange, AWalkAcrossAnotherSessionsChangeAnswersTheRowsItStopsOn) {
  TKDBIndexNavigator walker(Manager.get(), 0);
  bool changes = false;
  walker.GotoKey(*NumKey(5, 16), changes);
  ASSERT_FALSE(changes);
  ChangeAsAnotherSession([this](TKDBIndexNavigator& Writer) {
    for (int32_t row = 1; row <= 3; ++row) Writer.Delete(*NumKey(6, 18 + row), 18 + row);
    for (int32_t row = 1; row <= 3; ++row) Writer.Insert(*NumKey(5, 500 + row), 500 + row);
  });

  int32_t number = 0;
  int32_t moves = 0;
  while (walker.MoveNext(changes, &number) && moves < 200) {
    EXPECT_EQ(number, walker.ReadRowNumber());
    ++moves;
  }
  EXPECT_TRUE(changes) << "the walk crosses a leaf the other session rewrote";

  std::vector<int32_t> rows;
  for (bool more = walker.First(changes); more; more = walker.MoveNext(changes, &number))
    rows.push_back(walker.ReadRowNumber());
  EXPECT_FALSE(changes);
  std::vector<int32_t> expected = RowsOf(0, 5);
  expected.insert(expected.end(), {501, 502, 503});
  const std::vector<int32_t> rest = RowsOf(7, 49);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace kdb::testing
