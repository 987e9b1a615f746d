// What the filter navigators select, compared with predicates written here: index walks of each
// condition on an ascending and a descending index and as row scans, whole-index and text scans,
// MIN and MAX, estimates that read no rows, stopping through progress, and a forked writer that
// is never shut out of a long row scan while the scan's result still ends up right.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/catalog/kdbconfig_index.h"
#include "engine/exec/kdbexec_walkwork.h"
#include "tests/engine/exec/cursor_helpers.h"
#include "tests/engine/exec/manual_clock.h"

namespace kdb::testing {
namespace {

// Runs the navigators of a filter against tables small enough to check by hand, and compares the
// bitmap of row numbers they build with a list worked out in plain C++. A test fills a scratch
// folder through one session, opens another on the same files, reads the live rows back as Score
// values and applies a predicate to them for the expected numbers. The same condition then goes to
// a navigator, with operands that stay owned by the test. Both sides must list row numbers in
// ascending order, since they are compared element by element.
constexpr int32_t ScoreID = 1, ScoreName = 2, ScoreGrp = 3, ScoreNote = 4;

// The columns are added in the order of the constants ScoreID to ScoreNote, which are their
// numbers 1 to 4, so a column put between them shifts the constants too. A minus sign before a
// column name makes the index descend on it. The primary key comes first and is index 0, the
// number two tests use directly without looking it up by name.
void BuildScores(TableBuilder& Build) {
  Build.Table(u"Scores");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30, SubTypeVarying);
  Build.Column(u"Grp", DataTypeInteger);
  Build.Column(u"Note", DataTypeCharacter, 60, SubTypeVarying);
  Build.Key(u"PK_Scores", ConstraintTypePrimaryKey, {u"ID"});
  Build.Index(u"ByGrp", IndexTypeIndex, {u"Grp"});
  Build.Index(u"ByGrpDesc", IndexTypeIndex, {u"-Grp"});
  Build.Index(u"ByName", IndexTypeIndex, {u"Name"});
  Build.Index(u"ByNameDesc", IndexTypeIndex, {u"-Name"});
  Build.Index(u"ByNote", IndexTypeText, {u"Note"});
}

// One stored row as the reference predicates see it.
struct Score {
  int32_t Number = 0;
  int32_t ID = 0;
  std::optional<KString> Name;
  std::optional<int32_t> Grp;
  std::optional<KString> Note;
};

// The row number has to be passed in because it is not among the row's values. Nullable columns
// are asked for NULL before they are read, so a NULL stays an empty optional and is not mistaken
// for 0 or an empty string. ID is the primary key and is read without that question.
Score ScoreOf(int32_t Number, TKDBRowValues& Row) {
  Score score;
  score.Number = Number;
  score.ID = Row.GetValue(ScoreID)->ReadAsInteger();
  if (!Row.GetValue(ScoreName)->ReadNull()) score.Name = Row.GetValue(ScoreName)->ReadAsString();
  if (!Row.GetValue(ScoreGrp)->ReadNull()) score.Grp = Row.GetValue(ScoreGrp)->ReadAsInteger();
  if (!Row.GetValue(ScoreNote)->ReadNull()) score.Note = Row.GetValue(ScoreNote)->ReadAsString();
  return score;
}

// LIKE as the SQL standard defines it, code point by code point.
bool Like(KStringView Value, KStringView Pattern, char16_t Escape) {
  // The end of the pattern is a match only if the value is used up too. So 'alpha' without a
  // wildcard needs the whole value, and an empty pattern accepts just the empty name.
  if (Pattern.empty()) return Value.empty();
  char16_t head = Pattern.front();
  // The escape is tested before the wildcards, so the character after it is compared literally.
  // With pattern b\%% on 'b%ta', b matches b, the escaped percent matches the percent, and the
  // last one takes 'ta'. An escape that ends the pattern matches nothing.
  if (Escape != 0 && head == Escape)
    return Pattern.size() > 1 && !Value.empty() && Value.front() == Pattern[1] &&
           Like(Value.substr(1), Pattern.substr(2), Escape);
  if (head == u'%') {
    // Tries the rest of the pattern at each possible start. The limit includes the full length, so
    // that the percent sign can also swallow everything and 'al%' still accepts a value that ends
    // right after 'al'.
    for (size_t skip = 0; skip <= Value.size(); ++skip)
      if (Like(Value.substr(skip), Pattern.substr(1), Escape)) return true;
    return false;
  }
  // The underscore needs exactly one character, so it fails on an empty rest. 'b_ta' therefore
  // accepts 'beta', 'b%ta' and 'b_ta' alike.
  if (head == u'_') return !Value.empty() && Like(Value.substr(1), Pattern.substr(1), Escape);
  return !Value.empty() && Value.front() == head && Like(Value.substr(1), Pattern.substr(1), Escape);
}

// A filter that only lends the navigators its cursor and bitmap; its progress check is the test's.
class ProbeFilter : public TKDBLocalFilter {
 public:
  using TKDBLocalFilter::TKDBLocalFilter;
  // This and CheckRow accept without looking, because the tests call the navigators directly and
  // hand them their own conditions.
  bool Evaluate(int32_t, int32_t, bool, bool) override { return true; }
  bool CheckRow(TKDBRowValues&) override { return true; }
  // The count goes up before the callback runs, so OnCheck sees the number of the call it is
  // answering. Returning false asks the running scan to stop.
  bool CheckProgressInterval() override {
    ++Checks;
    return OnCheck ? OnCheck() : true;
  }
  // Left empty, it lets every scan run to its end. It is called in the middle of a scan, so
  // whatever it captures has to live until the scan returns.
  std::function<bool()> OnCheck;
  int32_t Checks = 0;
};

// One session with a cursor over Scores (or another table Build makes) and a probe filter of
// that cursor.
struct ScoreSession {
  explicit ScoreSession(const KString& Folder, KStringView Table = u"Scores",
                        const TableSession::TBuild& Build = BuildScores) {
    Session = std::make_unique<TableSession>(Folder, Build);
    Session->Services.RowLockRetries = 0;
    Manager = &Session->Open(Table);
    std::unique_ptr<TKDBCursor> made = NewCursor(*Manager, KString(Table), false, false, false);
    // NewCursor hands back its base type, while the filter needs a local cursor. Ownership moves
    // over with release and is taken up again at once; the cast is unchecked and relies on the
    // table opened above giving a local cursor.
    Cursor.reset(static_cast<TKDBLocalCursor*>(made.release()));
    Filter = std::make_unique<ProbeFilter>(*Cursor);
  }
  // The filter was built on the cursor, and the cursor on a manager borrowed from the session, so
  // they are let go in that order while the session still exists.
  ~ScoreSession() {
    Filter.reset();
    Cursor.reset();
  }

  // Finds the position of an index by its name. An unknown name marks the test as failed but
  // returns 0, so the caller carries on with the first index, and later mismatches may only be
  // consequences of that failure.
  int32_t IndexNumber(KStringView Name) const {
    for (int32_t number = 0; number < Manager->ReadIndexes()->ReadCount(); ++number)
      if (Cursor->GetTableIndex(number)->ReadName() == Name) return number;
    ADD_FAILURE() << "no index " << ToUtf8(KString(Name));
    return 0;
  }
  // Deleted rows stay in the row file and keep their numbers, so this is the upper limit of the
  // numbers and not a count of rows. After Seed(40) there are 37 live rows among the numbers up to
  // 40.
  int32_t LastNumber() const { return Manager->GetRowsetManager()->ReadLastNumber(); }
  // Every live row, read through the table manager.
  std::vector<Score> Rows() {
    std::vector<Score> rows;
    // Comes before the first look at LastNumber, so that the limit of the loop is read after the
    // check and takes in rows that another session has added. The read lock is given up only once
    // the last row has been copied.
    Manager->CheckForChanges(false);
    RowClient client(*Manager);
    // Row numbers begin at 1. Going up through them makes the returned list ascending, which
    // Expected passes on and the comparisons with SetBits depend on.
    for (int32_t number = 1; number <= LastNumber(); ++number) {
      RowDraft draft(*Manager);
      client.Load(number, draft);
      if (draft.Row->ReadStatus() != rsDeleted) rows.push_back(ScoreOf(number, *draft.Values));
    }
    Manager->UnlockObject(ltRead);
    return rows;
  }
  // A bitmap over the table's rows.
  std::unique_ptr<TKDBSparseBitmap> NewBitmap() {
    auto bitmap = std::make_unique<TKDBSparseBitmap>(true, false, 0);
    // The size is fixed at the moment of the call. A bitmap made before an insert has no place for
    // the new row, so the foreign writer test makes a fresh one for each build.
    bitmap->WriteBitCount(LastNumber());
    return bitmap;
  }

  std::unique_ptr<TableSession> Session;
  TKDBTableManager* Manager = nullptr;  // borrowed from the session
  std::unique_ptr<TKDBLocalCursor> Cursor;
  std::unique_ptr<ProbeFilter> Filter;
};

// NextBitSet moves the number it is given on to the next set bit, so starting at 0 finds row 1
// first. The comparison with the bit count keeps out positions beyond the table's rows. The result
// is ascending.
std::vector<int32_t> SetBits(const TKDBSparseBitmap& Bitmap) {
  std::vector<int32_t> numbers;
  int32_t number = 0;
  while (Bitmap.NextBitSet(number) && number <= Bitmap.ReadBitCount()) numbers.push_back(number);
  return numbers;
}

// Keeps the order of Rows, so the numbers are ascending when the rows come from
// ScoreSession::Rows. Deleted rows are missing there already and need no test in the predicate.
template <typename Predicate>
std::vector<int32_t> Expected(const std::vector<Score>& Rows, Predicate Accept) {
  std::vector<int32_t> numbers;
  for (const Score& row : Rows)
    if (Accept(row)) numbers.push_back(row.Number);
  return numbers;
}

// Chosen to tell near cases apart: names that hold a real percent sign or underscore for the
// escapes, an empty name beside a NULL one, and 'Alpha' beside 'alpha' for exact case. Seed picks
// by id % 9, so the length and that divisor change together. Row 9 gets 'alpha', row 1 'alpine'
// and row 7 NULL.
const char16_t* const Names[] = {u"alpha", u"alpine", u"beta", u"b%ta", u"b_ta",
                                 u"",      u"gamma",  nullptr, u"Alpha"};
// Picked by id % 5, so the length is tied to that divisor. Words are shared between notes, which
// lets a search for two words differ from a search for one: 'red' is in two notes, but 'red' with
// 'apple' in just the first.
const char16_t* const Notes[] = {u"red apple pie", u"green apple", u"red wine", u"blue sky pie", nullptr};

class FilterNavigatorTest : public ::testing::Test {
 protected:
  // Rows 1..Count: Grp NULL every tenth row, else ID % 7; names and notes cycling with NULLs;
  // rows 5, 17 and 23 deleted afterwards (they stay in the row file).
  void Seed(int32_t Count = 40) {
    // The writing session is local, so it has closed its table by the time Seed returns. What a
    // test opens afterwards therefore comes from the files and not from the writer's objects.
    ScoreSession writer(FScratch.Folder());
    RowClient client(*writer.Manager);
    for (int32_t id = 1; id <= Count; ++id) {
      // Rows go into an empty table in order of ID, so a row's number equals its ID. The tests
      // rely on this when they name rows by number.
      client.Insert([id](TKDBRowsetRowValues& Values) {
        Values.GetValue(ScoreID)->WriteAsInteger(id);
        const char16_t* name = Names[id % 9];
        const char16_t* note = Notes[id % 5];
        name ? Values.GetValue(ScoreName)->WriteAsString(name) : Values.GetValue(ScoreName)->WriteNull(true);
        note ? Values.GetValue(ScoreNote)->WriteAsString(note) : Values.GetValue(ScoreNote)->WriteNull(true);
        // Row 10 would fall into group 3 by its remainder but is NULL, as are rows 20, 30 and 40.
        // The groups that remain run from 0 to 6; row 12 is in group 5 and row 13 in group 6.
        id % 10 == 0 ? Values.GetValue(ScoreGrp)->WriteNull(true)
                     : Values.GetValue(ScoreGrp)->WriteAsInteger(id % 7);
      });
    }
    // The comparison with Count lets short tables use the same list. Seed(12) loses only row 5 and
    // keeps 11 live rows, and Seed(0) deletes nothing.
    for (int32_t deleted : {5, 17, 23})
      if (deleted <= Count) {
        ASSERT_TRUE(client.Delete(deleted));
      }
  }
  std::unique_ptr<ScoreSession> Open() { return std::make_unique<ScoreSession>(FScratch.Folder()); }

  testing_support::TTempFolder FScratch{"kdbfilternav"};
};

// Search values typed like the index's key column; std::nullopt is NULL.
struct Operands {
  Operands(ScoreSession& Session, int32_t IndexNumber) : FSession(Session), FIndex(IndexNumber) {}
  // Returns the whole list, the form in which a condition takes its comparison operands, while
  // Text returns the single value a pattern needs. Both pointers are borrowed and last as long as
  // this object.
  TKDBValues* Integer(std::optional<int32_t> Value) {
    TKDBValue& value = Make();
    Value ? value.WriteAsInteger(*Value) : value.WriteNull(true);
    return FLists.back().get();
  }
  // A null pointer becomes a NULL value and an empty string stays an empty string, two cases that
  // LIKE has to tell apart.
  TKDBValue* Text(const char16_t* Value) {
    TKDBValue& value = Make();
    Value != nullptr ? value.WriteAsString(Value) : value.WriteNull(true);
    return &value;
  }

 private:
  // Makes a new list for each operand from the definition of the index, so that its first item has
  // the type of the first key column. The lists are held by pointer, so growing the vector leaves
  // the addresses handed out earlier valid.
  TKDBValue& Make() {
    FLists.push_back(std::make_unique<TKDBContainedIndexKeyValues>(FSession.Cursor->ReadCharacterSet(),
                                                                   FSession.Cursor->GetTableIndex(FIndex)));
    return *FLists.back()->ReadItems(0);
  }
  ScoreSession& FSession;
  int32_t FIndex;
  std::vector<std::unique_ptr<TKDBContainedIndexKeyValues>> FLists;
};

using TGrpRule = std::function<bool(std::optional<int32_t> Grp)>;

// Values holds the operands in the order they are written in the condition, and is empty for IS
// NULL and IS NOT NULL. The rule receives the optional itself, because IS NULL has to select on
// the missing value. Text is more than a label: the estimate test recognises one case by its exact
// wording.
struct GrpCase {
  const char* Text;
  TKDBTokenOperator Operator;
  std::vector<std::optional<int32_t>> Values;
  TGrpRule Rule;
};

// Gives the rules SQL's treatment of NULL, where a comparison with a missing value does not select
// the row. That is why NOT BETWEEN and <> also leave out the rows with a NULL group.
bool Has(std::optional<int32_t> Value, const std::function<bool(int32_t)>& Test) {
  return Value.has_value() && Test(*Value);
}

// The bounds are chosen around the stored groups 0 to 6: inside them, on the lowest one, wholly
// above them, and in reversed order. The list is shared by the bitmap test and the estimate test,
// so a case added here has to hold for both.
const std::vector<GrpCase>& GrpCases() {
  static const std::vector<GrpCase> cases = {
      {"Grp = 3", toEQ, {3}, [](auto G) { return Has(G, [](int32_t V) { return V == 3; }); }},
      {"Grp <> 3", toNE, {3}, [](auto G) { return Has(G, [](int32_t V) { return V != 3; }); }},
      {"Grp < 3", toLT, {3}, [](auto G) { return Has(G, [](int32_t V) { return V < 3; }); }},
      {"Grp <= 3", toLE, {3}, [](auto G) { return Has(G, [](int32_t V) { return V <= 3; }); }},
      {"Grp > 3", toGT, {3}, [](auto G) { return Has(G, [](int32_t V) { return V > 3; }); }},
      {"Grp >= 3", toGE, {3}, [](auto G) { return Has(G, [](int32_t V) { return V >= 3; }); }},
      {"Grp >= 0 (every non-NULL)", toGE, {0}, [](auto G) { return G.has_value(); }},
      {"Grp < 0 (nothing)", toLT, {0}, [](auto) { return false; }},
      {"Grp = NULL", toEQ, {std::nullopt}, [](auto) { return false; }},
      {"Grp > NULL", toGT, {std::nullopt}, [](auto) { return false; }},
      {"Grp BETWEEN 2 AND 4",
       toBETWEEN,
       {2, 4},
       [](auto G) { return Has(G, [](int32_t V) { return V >= 2 && V <= 4; }); }},
      {"Grp BETWEEN 4 AND 4",
       toBETWEEN,
       {4, 4},
       [](auto G) { return Has(G, [](int32_t V) { return V == 4; }); }},
      {"Grp BETWEEN 5 AND 2 (nothing)", toBETWEEN, {5, 2}, [](auto) { return false; }},
      {"Grp BETWEEN 7 AND 9 (past the end)", toBETWEEN, {7, 9}, [](auto) { return false; }},
      {"Grp BETWEEN NULL AND 4", toBETWEEN, {std::nullopt, 4}, [](auto) { return false; }},
      {"Grp NOT BETWEEN 2 AND 4",
       toNOTBETWEEN,
       {2, 4},
       [](auto G) { return Has(G, [](int32_t V) { return V < 2 || V > 4; }); }},
      {"Grp IN (1, 5, NULL)",
       toIN,
       {1, 5, std::nullopt},
       [](auto G) { return Has(G, [](int32_t V) { return V == 1 || V == 5; }); }},
      {"Grp IN (NULL)", toIN, {std::nullopt}, [](auto) { return false; }},
      {"Grp IS NULL", toISNULL, {}, [](auto G) { return !G.has_value(); }},
      {"Grp IS NOT NULL", toISNOTNULL, {}, [](auto G) { return G.has_value(); }},
  };
  return cases;
}

// The condition stores the pointers and owns none of the values, so the Operands object has to
// outlive the navigator call that uses the condition.
TKDBFilterIndexCondition GrpCondition(const GrpCase& Case, Operands& Values) {
  TKDBFilterIndexCondition condition;
  condition.Operator = Case.Operator;
  for (std::optional<int32_t> value : Case.Values) condition.Operands.push_back(Values.Integer(value));
  return condition;
}

// Runs each condition three ways against one expected list, so a difference between the two index
// directions or the row scan shows up. For Grp = 3 that list is 3, 24, 31 and 38: row 10 has a
// NULL group and row 17 is deleted.
TEST_F(FilterNavigatorTest, IndexWalksAndRowScansSelectWhatTheComparisonSelects) {
  Seed();
  auto session = Open();
  std::vector<Score> rows = session->Rows();
  for (const GrpCase& item : GrpCases()) {
    SCOPED_TRACE(item.Text);
    std::vector<int32_t> expected = Expected(rows, [&](const Score& Row) { return item.Rule(Row.Grp); });
    for (KStringView indexName : {u"ByGrp", u"ByGrpDesc"}) {
      SCOPED_TRACE(ToUtf8(KString(indexName)));
      int32_t number = session->IndexNumber(indexName);
      Operands values(*session, number);
      auto bitmap = session->NewBitmap();
      ASSERT_TRUE(session->Filter->GetIndexNavigator(number).BuildOptimizedBitmap(
          *bitmap, GrpCondition(item, values), false));
      EXPECT_EQ(SetBits(*bitmap), expected);
    }
    auto scanned = session->NewBitmap();
    scanned->SetBits();  // a full scan starts from nothing, whatever the bitmap held
    ASSERT_TRUE(session->Filter->ReadRowsetNavigator().BuildUnoptimizedBitmap(
        *scanned, toNONE,
        [&](TKDBRowValues& Row) {
          TKDBValue* grp = Row.GetValue(ScoreGrp);
          // The value is wrapped in an optional so that the scan applies the very same rule as the
          // expected list, including the cases that select NULL.
          return item.Rule(grp->ReadNull() ? std::nullopt : std::optional<int32_t>(grp->ReadAsInteger()));
        },
        false));
    EXPECT_EQ(SetBits(*scanned), expected) << "row scan";
  }
}

// An Escape of 0 means that the pattern has no escape character, both for the navigator and for
// Like. Direct decides which of the two build calls the case goes through.
struct NameCase {
  const char* Text;
  TKDBTokenOperator Operator;
  const char16_t* Pattern;  // null: NULL
  char16_t Escape;
  bool Direct;  // a prefix walk; otherwise the whole index is scanned
};

TEST_F(FilterNavigatorTest, PatternsWalkAPrefixOrScanTheWholeIndex) {
  Seed();
  auto session = Open();
  std::vector<Score> rows = session->Rows();
  // Direct cases have literal text with at most one percent sign at its end, or no pattern at all.
  // LIKE 'al%' expects nine rows, the ones with 'alpha' or 'alpine'; 'Alpha' is not among them
  // because the comparison respects case.
  const NameCase cases[] = {
      {"LIKE 'al%'", toLIKE, u"al%", 0, true},
      {"LIKE 'alpha' (no wildcard)", toLIKE, u"alpha", 0, true},
      {"LIKE '' (only empty names)", toLIKE, u"", 0, true},
      {"LIKE '%' (every non-NULL name)", toLIKE, u"%", 0, true},
      {"LIKE 'b\\%%' escaped", toLIKE, u"b\\%%", u'\\', true},
      {"LIKE NULL", toLIKE, nullptr, 0, true},
      {"NOT LIKE 'al%'", toNOTLIKE, u"al%", 0, true},
      {"NOT LIKE ''", toNOTLIKE, u"", 0, true},
      {"LIKE '%ta' (suffix)", toLIKE, u"%ta", 0, false},
      {"LIKE '%lp%' (infix)", toLIKE, u"%lp%", 0, false},
      {"LIKE 'b_ta' (one of any)", toLIKE, u"b_ta", 0, false},
      {"LIKE 'b!_%' escaped", toLIKE, u"b!_%", u'!', false},
      {"NOT LIKE '%a'", toNOTLIKE, u"%a", 0, false},
      {"NOT LIKE NULL", toNOTLIKE, nullptr, 0, false},
  };
  for (const NameCase& item : cases) {
    SCOPED_TRACE(item.Text);
    std::vector<int32_t> expected = Expected(rows, [&](const Score& Row) {
      // A NULL on either side selects nothing, for NOT LIKE as well, so this cannot be left to the
      // comparison below, which would turn a false into a match. It also keeps the empty optional
      // and the null pointer from being read.
      if (!Row.Name || item.Pattern == nullptr) return false;
      // Comparing the match with the operator turns the answer round for NOT LIKE: a name that
      // does not match gives false == false, which selects the row.
      return Like(*Row.Name, item.Pattern, item.Escape) == (item.Operator == toLIKE);
    });
    for (KStringView indexName : {u"ByName", u"ByNameDesc"}) {
      SCOPED_TRACE(ToUtf8(KString(indexName)));
      int32_t number = session->IndexNumber(indexName);
      Operands values(*session, number);
      TKDBFilterIndexCondition condition;
      condition.Operator = item.Operator;
      condition.Pattern = values.Text(item.Pattern);
      condition.EscapeChar = item.Escape;
      TKDBFilterIndexNavigator& navigator = session->Filter->GetIndexNavigator(number);
      auto bitmap = session->NewBitmap();
      ASSERT_TRUE(item.Direct ? navigator.BuildOptimizedBitmap(*bitmap, condition, false)
                              : navigator.BuildUnoptimizedBitmap(*bitmap, toNONE, condition, false));
      EXPECT_EQ(SetBits(*bitmap), expected);
    }
  }
}

TEST_F(FilterNavigatorTest, NotInScansTheIndexAndNullItemsNeverDecide) {
  Seed();
  auto session = Open();
  std::vector<Score> rows = session->Rows();
  struct Case {
    const char* Text;
    std::vector<std::optional<int32_t>> Items;
    std::function<bool(int32_t)> Rule;
  };
  // A NULL item next to 1 leaves the result of the list with 1 alone, while a list of nothing but
  // NULL selects no row. Rows with a NULL group are left out in all three cases, since Has refuses
  // them before the rule is asked.
  const Case cases[] = {
      {"NOT IN (1, 5)", {1, 5}, [](int32_t V) { return V != 1 && V != 5; }},
      {"NOT IN (1, NULL)", {1, std::nullopt}, [](int32_t V) { return V != 1; }},
      {"NOT IN (NULL)", {std::nullopt}, [](int32_t) { return false; }},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.Text);
    for (KStringView indexName : {u"ByGrp", u"ByGrpDesc"}) {
      int32_t number = session->IndexNumber(indexName);
      Operands values(*session, number);
      TKDBFilterIndexCondition condition;
      condition.Operator = toNOTIN;
      for (std::optional<int32_t> value : item.Items) condition.Operands.push_back(values.Integer(value));
      auto bitmap = session->NewBitmap();
      ASSERT_TRUE(session->Filter->GetIndexNavigator(number).BuildUnoptimizedBitmap(*bitmap, toNONE,
                                                                                    condition, false));
      EXPECT_EQ(SetBits(*bitmap), Expected(rows, [&](const Score& Row) { return Has(Row.Grp, item.Rule); }))
          << ToUtf8(KString(indexName));
    }
  }
}

TEST_F(FilterNavigatorTest, MinAndMaxSelectTheRowOfTheLowestOrHighestNonNullKey) {
  Seed();
  auto session = Open();
  std::vector<Score> rows = session->Rows();
  // Several rows share the lowest and the highest group, and which of them is chosen is left open.
  // The test therefore looks up the group of the chosen row and does not expect a certain row
  // number.
  std::map<int32_t, std::optional<int32_t>> grpOf;
  for (const Score& row : rows) grpOf[row.Number] = row.Grp;
  // Among rows 10, 20 and 30 (NULL groups) and 12, 13 (groups 5 and 6).
  std::vector<int32_t> some = {10, 12, 13, 20, 30};
  for (KStringView indexName : {u"ByGrp", u"ByGrpDesc"}) {
    SCOPED_TRACE(ToUtf8(KString(indexName)));
    TKDBFilterIndexNavigator& navigator = session->Filter->GetIndexNavigator(session->IndexNumber(indexName));
    for (TKDBTokenOperator op : {toMIN, toMAX}) {
      TKDBFilterIndexCondition condition;
      condition.Operator = op;
      auto bitmap = session->NewBitmap();
      ASSERT_TRUE(navigator.BuildUnoptimizedBitmap(*bitmap, toNONE, condition, false));
      std::vector<int32_t> chosen = SetBits(*bitmap);
      // One row is selected even where the key has ties, such as rows 7, 14, 21, 28 and 35 for
      // group 0. The check has to stop the test here, because the next line reads the first
      // element.
      ASSERT_EQ(chosen.size(), 1u);
      EXPECT_EQ(grpOf[chosen[0]], op == toMIN ? 0 : 6);

      auto among = session->NewBitmap();
      for (int32_t number : some) among->SetBit(number);
      // With toAND only rows whose bits are already set are candidates, so the navigator has to
      // pass keys of rows outside the set, such as row 7 with group 0, before it settles on row
      // 12.
      ASSERT_TRUE(navigator.BuildUnoptimizedBitmap(*among, toAND, condition, false));
      EXPECT_EQ(SetBits(*among), std::vector<int32_t>{op == toMIN ? 12 : 13});

      auto onlyNulls = session->NewBitmap();
      for (int32_t number : {10, 20}) onlyNulls->SetBit(number);
      ASSERT_TRUE(navigator.BuildUnoptimizedBitmap(*onlyNulls, toAND, condition, false));
      EXPECT_EQ(SetBits(*onlyNulls), (std::vector<int32_t>{10, 20})) << "no non-NULL key: left as it was";
    }
  }
}

TEST_F(FilterNavigatorTest, TextIndexSearchesAndScansCombineTheirWords) {
  Seed();
  auto session = Open();
  std::vector<Score> rows = session->Rows();
  int32_t number = session->IndexNumber(u"ByNote");
  TKDBIndex* index = session->Cursor->GetTableIndex(number);
  TKDBFilterIndexNavigator& navigator = session->Filter->GetIndexNavigator(number);
  // Plain reference for a word search. A pattern that ends in an asterisk is compared without it
  // against the same number of leading characters, so 'app*' accepts 'apple' and 'wi*' accepts
  // 'wine'. Case counts here, which is why the rule for the search 'APPLE' is given in lower case.
  auto hasWord = [](const Score& Row, KStringView Pattern) {
    if (!Row.Note) return false;
    // The added space gives the last word an end like the others. Without it the loop would stop
    // before 'pie' in 'red apple pie'.
    KString note = *Row.Note + u" ";
    for (size_t start = 0, end; (end = note.find(u' ', start)) != KString::npos; start = end + 1) {
      KStringView word = KStringView(note).substr(start, end - start);
      bool prefix = !Pattern.empty() && Pattern.back() == u'*';
      if (prefix ? word.substr(0, Pattern.size() - 1) == Pattern.substr(0, Pattern.size() - 1)
                 : word == Pattern)
        return true;
    }
    return false;
  };
  struct Case {
    const char* Text;
    TKDBTokenOperator Operator;
    KString Search;
    bool Direct;
    std::function<bool(const Score&)> Rule;
  };
  // CONTAINS needs all of its words in the note and CONTAINS ANY just one. 'red apple' therefore
  // selects only rows with the first note, seven of them since row 5 is deleted, while ANY 'wine
  // sky' takes two notes and 14 rows, without the deleted 17 and 23.
  const Case cases[] = {
      {"CONTAINS 'apple'", toCONTAINS, u"apple", true, [&](const Score& R) { return hasWord(R, u"apple"); }},
      {"CONTAINS 'red apple'", toCONTAINS, u"red apple", true,
       [&](const Score& R) { return hasWord(R, u"red") && hasWord(R, u"apple"); }},
      {"CONTAINS ANY 'wine sky'", toCONTAINSANY, u"wine sky", true,
       [&](const Score& R) { return hasWord(R, u"wine") || hasWord(R, u"sky"); }},
      {"CONTAINS 'app*'", toCONTAINS, u"app*", true, [&](const Score& R) { return hasWord(R, u"app*"); }},
      {"CONTAINS 'APPLE' (the text index ignores case)", toCONTAINS, u"APPLE", true,
       [&](const Score& R) { return hasWord(R, u"apple"); }},
      {"CONTAINS 'apple' scanned", toCONTAINS, u"apple", false,
       [&](const Score& R) { return hasWord(R, u"apple"); }},
      {"CONTAINS ANY 'wi* pie' scanned", toCONTAINSANY, u"wi* pie", false,
       [&](const Score& R) { return hasWord(R, u"wi*") || hasWord(R, u"pie"); }},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.Text);
    // The index itself splits the search text, so the words get the treatment that belongs to this
    // index. The list stays owned here and serves both the build and the estimate after it.
    std::unique_ptr<TKDBWordList> words = index->BuildWordList(item.Search, true);
    auto bitmap = session->NewBitmap();
    ASSERT_TRUE(item.Direct
                    ? navigator.BuildOptimizedContainsBitmap(*bitmap, item.Operator, *words, false)
                    : navigator.BuildUnoptimizedContainsBitmap(*bitmap, item.Operator, *words, false));
    EXPECT_EQ(SetBits(*bitmap), Expected(rows, item.Rule));
    if (item.Direct) {
      int32_t estimate = navigator.CountOptimizedContains(*words);
      // A loose bound: the estimate must be at least one when rows were selected, and otherwise
      // merely not negative. The number itself is not compared.
      EXPECT_GE(estimate, static_cast<int32_t>(SetBits(*bitmap).size() > 0 ? 1 : 0));
    }
  }
}

TEST_F(FilterNavigatorTest, EstimatesCountFromTheIndexTreeAloneAndGiveTheLockBack) {
  Seed();
  auto session = Open();
  std::vector<Score> rows = session->Rows();
  TKDBRowsetManager& rowFile = *session->Manager->GetRowsetManager();
  TKDBBaseTable* table = session->Session->Table(u"Scores");
  for (const GrpCase& item : GrpCases()) {
    SCOPED_TRACE(item.Text);
    auto expected =
        static_cast<int32_t>(Expected(rows, [&](const Score& Row) { return item.Rule(Row.Grp); }).size());
    for (KStringView indexName : {u"ByGrp", u"ByGrpDesc"}) {
      SCOPED_TRACE(ToUtf8(KString(indexName)));
      int32_t number = session->IndexNumber(indexName);
      Operands values(*session, number);
      // Reading the expected rows has already used the row file, so its counters are cleared just
      // before the estimate. The sum of hits, misses and reads then belongs to that one call.
      rowFile.ClearStatistics();
      int32_t estimate =
          session->Filter->GetIndexNavigator(number).CountOptimized(GrpCondition(item, values));
      EXPECT_EQ(rowFile.ReadHits() + rowFile.ReadMisses() + rowFile.ReadReads(), 0) << "no row was read";
      EXPECT_FALSE(table->Locked(ltRead));
      // The index positions are exact on one small leaf. Ranges counted from an end of the index
      // also count the NULL keys there and miss the rows of the last key (the last position is
      // that of its first row): never more than those eight apart.
      bool byNull = item.Values.size() == 1 && !item.Values[0].has_value();
      // Only a range that selects rows is held to an exact estimate. The reversed range and the
      // one above all groups reach none of the branches that compare numbers, and neither does Grp
      // < 0.
      bool between = item.Operator == toBETWEEN && expected > 0;
      if (byNull || item.Text == std::string("Grp BETWEEN NULL AND 4")) {
        EXPECT_EQ(estimate, 0) << "a NULL search value";
      } else if (item.Operator == toEQ || item.Operator == toIN || item.Operator == toISNULL || between) {
        EXPECT_EQ(estimate, expected);
      } else if (expected > 0) {
        // Four live rows have a NULL group (10, 20, 30 and 40) and four have group 6 (6, 13, 27
        // and 34), which together make the eight allowed here.
        EXPECT_NEAR(estimate, expected, 8);
      }
    }
  }
  int32_t number = session->IndexNumber(u"ByName");
  Operands values(*session, number);
  TKDBFilterIndexCondition like;
  like.Operator = toLIKE;
  like.Pattern = values.Text(u"al%");
  EXPECT_EQ(session->Filter->GetIndexNavigator(number).CountOptimized(like),
            static_cast<int32_t>(
                Expected(rows, [](const Score& R) { return R.Name && Like(*R.Name, u"al%", 0); }).size()));
  // The condition is reused with another pattern. The earlier value remains in the operand list,
  // so replacing the pointer does not disturb anything.
  like.Pattern = values.Text(nullptr);
  EXPECT_EQ(session->Filter->GetIndexNavigator(number).CountOptimized(like), 0);
  // A scan of the whole index has one key for each live row, rows with a NULL name included, so
  // the estimate is 37 here.
  EXPECT_EQ(session->Filter->GetIndexNavigator(number).CountUnoptimized(), static_cast<int32_t>(rows.size()));
}

TEST_F(FilterNavigatorTest, RowScansOverSetBitsDropDeletedAndRefusedRows) {
  Seed(12);
  auto session = Open();
  TKDBFilterRowsetNavigator& rows = session->Filter->ReadRowsetNavigator();
  auto bitmap = session->NewBitmap();
  // Row 5 is set although it is deleted. It must lose its bit without the predicate being called
  // for it, while row 9 is read and then refused, so the two ways of dropping a row can be told
  // apart.
  for (int32_t number : {2, 3, 4, 5, 6, 9, 11}) bitmap->SetBit(number);
  std::vector<int32_t> visited;
  ASSERT_TRUE(rows.BuildUnoptimizedBitmap(
      *bitmap, toAND,
      [&](TKDBRowValues& Row) {
        visited.push_back(Row.GetValue(ScoreID)->ReadAsInteger());
        return Row.GetValue(ScoreID)->ReadAsInteger() != 9;
      },
      false));
  EXPECT_EQ(visited, (std::vector<int32_t>{2, 3, 4, 6, 9, 11})) << "only set rows, the deleted one unread";
  EXPECT_EQ(SetBits(*bitmap), (std::vector<int32_t>{2, 3, 4, 6, 11}));

  auto live = session->NewBitmap();
  for (int32_t number = 1; number <= 12; ++number) live->SetBit(number);
  ASSERT_TRUE(rows.BuildNonDeletedBitmap(*live, toAND, false));
  EXPECT_EQ(SetBits(*live).size(), 11u);
  // The same answer from another source: the primary key has no entry for the deleted row 5, so
  // its keys alone give the 11 live rows.
  auto fromIndex = session->NewBitmap();
  ASSERT_TRUE(session->Filter->GetIndexNavigator(0).BuildNonDeletedBitmap(*fromIndex, false));
  EXPECT_EQ(SetBits(*fromIndex), SetBits(*live)) << "the primary key's entries are the live rows";

  // The lowest and highest group over rows 2, 3, 4 and 6 (groups 2, 3, 4 and 6).
  int32_t byGrp = session->IndexNumber(u"ByGrp");
  // These two lists start without values and are filled by the range call with the lowest and
  // highest key found. They are made from the definition of the index, so that they have its key
  // columns.
  TKDBContainedIndexKeyValues start(session->Cursor->ReadCharacterSet(),
                                    session->Cursor->GetTableIndex(byGrp));
  TKDBContainedIndexKeyValues end(session->Cursor->ReadCharacterSet(), session->Cursor->GetTableIndex(byGrp));
  auto range = session->NewBitmap();
  for (int32_t number : {3, 5, 6, 2, 4}) range->SetBit(number);
  ASSERT_TRUE(rows.BuildUnoptimizedRangeBitmap(*range, byGrp, start, end, false));
  EXPECT_EQ(start.ReadItems(0)->ReadAsInteger(), 2);
  EXPECT_EQ(end.ReadItems(0)->ReadAsInteger(), 6);
  EXPECT_EQ(SetBits(*range), (std::vector<int32_t>{2, 3, 4, 5, 6})) << "the bitmap itself is not changed";
}

// The progress checks are switched on by the last argument, yet their count must stay at 0:
// without a row or a key there is no step after which to ask.
TEST_F(FilterNavigatorTest, AnEmptyTableGivesEmptyBitmaps) {
  Seed(0);
  auto session = Open();
  auto bitmap = session->NewBitmap();
  EXPECT_TRUE(session->Filter->ReadRowsetNavigator().BuildUnoptimizedBitmap(
      *bitmap, toNONE, [](TKDBRowValues&) { return true; }, true));
  EXPECT_TRUE(session->Filter->GetIndexNavigator(session->IndexNumber(u"ByGrp"))
                  .BuildNonDeletedBitmap(*bitmap, true));
  EXPECT_EQ(SetBits(*bitmap), std::vector<int32_t>{});
  EXPECT_EQ(session->Filter->Checks, 0);
}

// The index file of 40 rows beside the row file of the first 30: the keys of IDs 31..40 point
// beyond the row file. A walk that steps onto one of them reports the damage, whether the key
// lies on the leaf the walk started on or is the one it starts from, and so does a seek that
// lists the rows of one of them.
TEST_F(FilterNavigatorTest, AWalkOrSeekOntoAKeyBeyondTheRowFileReportsTheDamagedIndex) {
  Seed(40);
  const std::string indexFile = ToUtf8(FScratch.Folder() + u"Scores.KDBIdx");
  std::string index;
  {
    std::ifstream in(indexFile, std::ios::binary);
    ASSERT_TRUE(in) << indexFile;
    // The bytes are kept in memory because the file they come from is removed next. The block
    // around the reading closes the stream first.
    index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // All three files go, so that Seed builds the tables again from nothing. Rows added to the old
  // files would have continued after row 40.
  for (const char* name : {"Scores.KDBTbl", "Scores.KDBIdx", "Scores.KDBBlb"})
    std::remove(ToUtf8(FScratch.Folder() + FromUtf8(name)).c_str());
  Seed(30);
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
  // session opens the file. Binary mode keeps the bytes as they were read.
  std::ofstream(indexFile, std::ios::binary | std::ios::trunc)
      .write(index.data(), static_cast<std::streamsize>(index.size()));

  struct Case {
    const char* Text;
    TKDBTokenOperator Operator;
  };
  for (const Case& item : {Case{"ID < 100 (from the lowest key up)", toLT},
                            Case{"ID >= 1 (from the highest key down)", toGE}, Case{"ID = 35 (a seek)", toEQ}}) {
    SCOPED_TRACE(item.Text);
    // Opened anew for each case, so that a navigator which failed in one case has no part in the
    // next.
    auto session = Open();
    const int32_t number = session->IndexNumber(u"PK_Scores");
    Operands values(*session, number);
    TKDBFilterIndexCondition condition;
    condition.Operator = item.Operator;
    // The bound 100 lies above all keys, so the walk goes up from ID 1 until it reaches 31. With
    // the bound 1 the walk starts at 40, which is already beyond the row file, and 35 is looked up
    // directly.
    condition.Operands.push_back(values.Integer(item.Operator == toLT ? 100 : item.Operator == toEQ ? 35 : 1));
    auto bitmap = session->NewBitmap();
    std::vector<int32_t> rows;
    try {
      TKDBFilterIndexNavigator& navigator = session->Filter->GetIndexNavigator(number);
      if (item.Operator == toEQ)
        navigator.ListEqualRows(rows, condition);
      else
        navigator.BuildOptimizedBitmap(*bitmap, condition, false);
      // Reached only when no exception was thrown. The message is checked below as well, so that
      // some other failure does not pass for the expected one.
      ADD_FAILURE() << "the walk read the damaged index without a word";
    } catch (const Exception& error) {
      EXPECT_NE(std::string(error.what()).find("key row pointer"), std::string::npos) << error.what();
    }
  }
}

// Tables of one integer primary key, ascending and descending: their leaves hold one row per
// key, whose number the walks read off the leaf's entries.
void BuildRanks(TableBuilder& Build) {
  for (KStringView name : {u"Ranks", u"RanksDown"}) {
    Build.Table(name);
    Build.Column(u"ID", DataTypeInteger);
    const KString keyName = u"PK_" + KString(name);
    Build.Key(keyName, ConstraintTypePrimaryKey, {u"ID"});
    // The direction is set on the index that Key has just made, so this has to follow that call
    // and happen while the table is still the current one.
    if (name == u"RanksDown")
      static_cast<TKDBIndex*>(Build.Current()->ReadIndexes()->FindByName(keyName, true))
          ->ReadIndexColumns()
          ->GetIndexColumn(0)
          ->WriteDescending(true);
  }
}

// A comparison walk of a primary key takes the keys of each leaf in one pass over its entries,
// from the key it stepped onto to the one the comparison stops at or the leaf's end. Every
// comparison from either end of an ascending and a descending key, with bounds on both sides
// of each leaf's first and last key and past both ends, selects the rows a test of each ID
// selects, and visits the keys it selects and the one it stops at.
TEST_F(FilterNavigatorTest, KeyWalksOverManyLeavesSelectWhatTheComparisonSelects) {
  // IDs scattered over the row numbers, some rows deleted: a number read off the wrong entry
  // shows.
  constexpr int32_t Count = 2500;
  // Spreads the IDs over the row numbers without repeating one, because 7919 and 2500 have no
  // common factor. Rows 1, 2 and 3 get the IDs 1, 420 and 839. The largest product, 2499 * 7919,
  // is below 20 million and fits into 32 bits.
  auto idOf = [](int32_t Number) { return (Number - 1) * 7919 % Count + 1; };
  for (KStringView table : {u"Ranks", u"RanksDown"}) {
    SCOPED_TRACE(ToUtf8(KString(table)));
    ScoreSession session(FScratch.Folder(), table, BuildRanks);
    // Maps the ID of a live row to its row number. It is the reference for the whole test, so a
    // deleted row must be taken out here as well.
    std::map<int32_t, int32_t> numberOfID;
    {
      RowClient client(*session.Manager);
      for (int32_t number = 1; number <= Count; ++number) {
        const int32_t id = idOf(number);
        // The map is only right if the table numbers its rows one after another from 1, so a
        // different number ends the test at once.
        ASSERT_EQ(
            client.Insert([id](TKDBRowsetRowValues& Values) { Values.GetValue(1)->WriteAsInteger(id); }),
            number);
        numberOfID[id] = number;
      }
      for (int32_t deleted : {3, 700, 701, 1999}) {
        ASSERT_TRUE(client.Delete(deleted));
        numberOfID.erase(idOf(deleted));
      }
    }
    const int32_t number = session.IndexNumber(u"PK_" + KString(table));
    // The first and last ID of every leaf, read by stepping through the index.
    std::set<int32_t> bounds{0, Count + 1};
    {
      session.Manager->CheckForChanges(false);
      bool changes = false;
      int32_t leaves = 0, prior = 0;
      {
        TKDBIndexNavigator walk(session.Manager->GetIndexManager(), number);
        for (bool on = walk.First(changes); on && !changes; on = walk.MoveNext(changes)) {
          const int32_t id = walk.ReadKey().ReadItems(0)->ReadAsInteger();
          // Key index 0 marks the first key of a leaf, and the key seen just before it was the
          // last one of the leaf before. Both go in with their neighbours, so that bounds fall
          // just before, on and just after each edge. For the first leaf the prior key is still 0,
          // which adds -1, 0 and 1.
          if (walk.ReadKey().ReadKeyIndex() == 0) {
            ++leaves;
            bounds.insert({prior - 1, prior, prior + 1, id - 1, id, id + 1});
          }
          prior = id;
        }
      }
      // The last leaf has no successor to record its final key, so that is done after the loop.
      // The navigator is gone by then, and the read lock is given up next.
      bounds.insert({prior - 1, prior, prior + 1});
      session.Manager->UnlockObject(ltRead);
      ASSERT_FALSE(changes);
      ASSERT_GE(leaves, 3) << "the keys must span several leaves";
    }
    struct Case {
      const char* Text;
      TKDBTokenOperator Operator;
      std::function<bool(int32_t ID, int32_t Bound)> Rule;
      bool OneSided;  // one walk from an end of the index, stopped by one key
    };
    const Case cases[] = {
        {"ID < b", toLT, [](int32_t ID, int32_t B) { return ID < B; }, true},
        {"ID <= b", toLE, [](int32_t ID, int32_t B) { return ID <= B; }, true},
        {"ID > b", toGT, [](int32_t ID, int32_t B) { return ID > B; }, true},
        {"ID >= b", toGE, [](int32_t ID, int32_t B) { return ID >= B; }, true},
        {"ID <> b", toNE, [](int32_t ID, int32_t B) { return ID != B; }, false},
        {"ID BETWEEN b AND b + 900", toBETWEEN,
         [](int32_t ID, int32_t B) { return ID >= B && ID <= B + 900; }, false},
        {"ID NOT BETWEEN b AND b + 900", toNOTBETWEEN,
         [](int32_t ID, int32_t B) { return ID < B || ID > B + 900; }, false},
    };
    for (const Case& item : cases) {
      SCOPED_TRACE(item.Text);
      for (int32_t bound : bounds) {
        SCOPED_TRACE("b = " + std::to_string(bound));
        Operands values(session, number);
        TKDBFilterIndexCondition condition;
        condition.Operator = item.Operator;
        condition.Operands.push_back(values.Integer(bound));
        // The second bound is 900 above the first, and for high values of b it lies beyond the
        // last ID. Such ranges have to end at the end of the index and not at a key.
        if (item.Operator == toBETWEEN || item.Operator == toNOTBETWEEN)
          condition.Operands.push_back(values.Integer(bound + 900));
        std::vector<int32_t> expected;
        int32_t selected = 0;
        for (const auto& [id, row] : numberOfID)
          if (item.Rule(id, bound)) {
            expected.push_back(row);
            ++selected;
          }
        // The map was read in order of ID, but SetBits lists row numbers in ascending order, so
        // the expected numbers are sorted before they are compared.
        std::sort(expected.begin(), expected.end());
        auto bitmap = session.NewBitmap();
        TKDBWalkWork work;
        {
          // Work is counted while this object lives. The block ends it right after the build, so
          // reading the bitmap and the comparisons that follow add nothing to the count.
          TKDBWalkWorkCount count(work);
          ASSERT_TRUE(
              session.Filter->GetIndexNavigator(number).BuildOptimizedBitmap(*bitmap, condition, false));
        }
        const int64_t visited = work.FilterKeys;
        ASSERT_EQ(SetBits(*bitmap), expected);
        // A walk that selects all keys runs off the end of the index and meets no key to stop at.
        // Of the 2496 live IDs, ID < 2501 selects and visits 2496, whereas ID < 1 selects none and
        // still visits the one key that ends it.
        const bool stopped = selected < static_cast<int32_t>(numberOfID.size());
        if (item.OneSided) {
          EXPECT_EQ(visited, selected + (stopped ? 1 : 0)) << "keys visited";
        }
      }
    }
  }
}

TEST_F(FilterNavigatorTest, AStoppedOrFailedScanLeavesTheNavigatorReadyForTheNext) {
  Seed(12);
  auto session = Open();
  ProbeFilter& filter = *session->Filter;
  TKDBFilterRowsetNavigator& rows = filter.ReadRowsetNavigator();
  auto all = [](TKDBRowValues&) { return true; };
  auto bitmap = session->NewBitmap();
  // The third check answers false, and three rows are in the bitmap by then, so the check comes
  // after a row has been taken and not before.
  filter.OnCheck = [&filter] { return filter.Checks < 3; };
  EXPECT_FALSE(rows.BuildUnoptimizedBitmap(*bitmap, toNONE, all, true));
  EXPECT_EQ(SetBits(*bitmap), (std::vector<int32_t>{1, 2, 3})) << "what was built before the stop stays";
  // A stopped scan has to hand back its use of the lock progress too. The same is asked after the
  // exception below, where the scan is left by another way.
  EXPECT_EQ(rows.ReadLockProgress().ReadUseCount(), 0);

  // The counter still stands at 3 from the row scan. Without the reset the very first check would
  // stop this scan.
  filter.Checks = 0;
  EXPECT_FALSE(filter.GetIndexNavigator(0).BuildNonDeletedBitmap(*bitmap, true));
  EXPECT_EQ(SetBits(*bitmap), (std::vector<int32_t>{1, 2, 3})) << "the primary key, one key at a time";
  // The next two scans are to run without being stopped: one has to reach the row whose predicate
  // throws, the other the end of the table.
  filter.OnCheck = nullptr;

  EXPECT_THROW(rows.BuildUnoptimizedBitmap(
                   *bitmap, toNONE,
                   [](TKDBRowValues& Row) -> bool {
                     if (Row.GetValue(ScoreID)->ReadAsInteger() == 4)
                       throw EKDBException(1011, u"Row 4 fails");
                     return true;
                   },
                   true),
               EKDBException);
  EXPECT_EQ(rows.ReadLockProgress().ReadUseCount(), 0);
  // The same navigator and the same bitmap are used again after a stop and an exception. Getting
  // all 11 live rows shows that nothing of the broken runs is carried over.
  EXPECT_TRUE(rows.BuildUnoptimizedBitmap(*bitmap, toNONE, all, true));
  EXPECT_EQ(SetBits(*bitmap).size(), 11u);
}

// The child's writes, one per request, each reported back: 'D' done, 'F' refused.
constexpr int32_t ForeignWrites = 6;

// Performs one numbered write and says whether it was done. The steps change rows into and out of
// the result: group 3 starts as row 3 alone, since row 10 is NULL and then deleted, and rows 2, 4,
// 11 and the inserted one join it.
bool ForeignWrite(ScoreSession& Writer, int32_t Step) {
  RowClient client(*Writer.Manager);
  auto setGrp = [&](int32_t Number, int32_t Grp) {
    return client.Update(
        Number, [Grp](TKDBRowsetRowValues& Values) { Values.GetValue(ScoreGrp)->WriteAsInteger(Grp); });
  };
  switch (Step) {
    case 0:
      return setGrp(4, 3);  // a row the scan has passed already
    case 1:
      return setGrp(11, 3);  // a row still ahead
    case 2:
      return client.Delete(10);
    case 3:
      return client.Insert([](TKDBRowsetRowValues& Values) {
        Values.GetValue(ScoreID)->WriteAsInteger(100);
        Values.GetValue(ScoreGrp)->WriteAsInteger(3);
      }) > 0;
    case 4:
      return setGrp(1, 0);
    default:
      return setGrp(2, 3);
  }
}

TEST_F(FilterNavigatorTest, AForeignWriterGetsInDuringALongRowScanAndTheRebuiltResultIsRight) {
  Seed(12);
  // The pipes have to exist before the fork, so that both processes hold them. The parent opens
  // its session only after the fork, and the child makes its own, so no open table is shared
  // through copied memory.
  Pipe toChild, toParent;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    try {
      ScoreSession writer(FScratch.Folder());
      // A request is 'W' followed by the digit of the step; any other character, such as the final
      // 'Q', ends the loop. The answer is sent after each write, which keeps the two processes in
      // step.
      for (char request = toChild.Receive(); request == 'W'; request = toChild.Receive()) {
        bool written = false;
        int32_t step = toChild.Receive() - '0';
        // A write that throws is caught here and still answered, with 'F'. Otherwise the parent
        // would wait in its progress check for a reply that does not come.
        try {
          written = ForeignWrite(writer, step);
        } catch (const std::exception& E) {
          std::fprintf(stderr, "write %d: %s\n", step, E.what());
        }
        toParent.Send(written ? 'D' : 'F');
      }
    } catch (...) {
      // Failures outside a write, such as opening the table, end the child with status 3, which
      // the parent sees when it collects the exit status.
      status = 3;
    }
    ::_exit(status);
  }
  auto session = Open();
  ManualClock clock;
  clock.StepPerRead = 250;  // every look at the clock, once or twice a row, is a quarter of a second later
  ProbeFilter& filter = *session->Filter;
  TKDBBaseTable* table = session->Session->Table(u"Scores");
  int32_t writes = 0;
  int32_t refused = 0;
  int32_t lockedChecks = 0;
  // Between rows, while the scan has given up the read lock, the child writes once.
  filter.OnCheck = [&] {
    if (table->Locked(ltRead)) {
      ++lockedChecks;
    } else if (writes < ForeignWrites) {
      toChild.Send('W');
      // The digit is the value before the increment, so the steps go out as 0 to 5, and after the
      // sixth the condition above ends the requests.
      toChild.Send(static_cast<char>('0' + writes++));
      if (toParent.Receive() != 'D') ++refused;
    }
    return true;
  };
  auto inGroup3 = [](TKDBRowValues& Row) {
    return !Row.GetValue(ScoreGrp)->ReadNull() && Row.GetValue(ScoreGrp)->ReadAsInteger() == 3;
  };
  // What the cursor does: build, look at the table, build again while it changed meanwhile.
  std::unique_ptr<TKDBSparseBitmap> bitmap;
  int32_t builds = 0;
  // The scan may mix rows from before and after a write, so its result counts only if the update
  // counter is the same on both sides of the build. The limit of 10 ends the loop even if the
  // counter never settles.
  for (bool changed = true; changed && builds < 10; ++builds) {
    session->Manager->CheckForChanges(false);
    int32_t counter = session->Manager->ReadUpdateCounter();
    bitmap = session->NewBitmap();
    ASSERT_TRUE(filter.ReadRowsetNavigator().BuildUnoptimizedBitmap(*bitmap, toNONE, inGroup3, true));
    session->Manager->CheckForChanges(false);
    changed = session->Manager->ReadUpdateCounter() != counter;
    session->Manager->UnlockObject(ltRead);
  }
  // Ends the child's loop. It has to be sent before the exit status is collected, since the child
  // would otherwise go on waiting for a request.
  toChild.Send('Q');
  EXPECT_EQ(ChildStatus(child), 0);
  EXPECT_EQ(writes, ForeignWrites);
  EXPECT_EQ(lockedChecks, 0) << "a row went by without the read lock given up";
  EXPECT_EQ(refused, 0) << "the writer was shut out of the table";
  EXPECT_GT(builds, 1) << "the writes landed during the first build";
  // Read after the last write, so the expected numbers describe the final table. The count of five
  // checked afterwards shows that the writes really changed the result and that two stale lists
  // were not simply equal.
  std::vector<Score> rows = session->Rows();
  EXPECT_EQ(SetBits(*bitmap), Expected(rows, [](const Score& Row) { return Row.Grp == 3; }));
  EXPECT_EQ(Expected(rows, [](const Score& Row) { return Row.Grp == 3; }).size(), 5u)
      << "rows 2, 3, 4, 11 and the new row";
}

}  // namespace
}  // namespace kdb::testing
