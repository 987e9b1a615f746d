// What expression filters show, compared with predicates written here: every kind of condition
// on a table without secondary indexes, with ascending and with descending ones; walks both
// ways across runs and gaps of wanted rows; the text-index conditions; the access the optimiser
// chooses; layer order and the filters built on others; a very selective filter on an indexed
// cursor; the cursor's own writes and another process's writes against active filters;
// another cursor's writes met at a filter drop; refusals that leave the cursor as it was.
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine/exec/kdbexec_plan.h"
#include "tests/engine/exec/exprfilter_helpers.h"

namespace kdb::testing {
namespace {

using TRule = std::function<bool(const ScoreRow&)>;

bool HasGrp(const ScoreRow& Row, const std::function<bool(int32_t)>& Test) {
  return Row.Grp.has_value() && Test(*Row.Grp);
}

bool HasName(const ScoreRow& Row, const std::function<bool(const KString&)>& Test) {
  return Row.Name.has_value() && Test(*Row.Name);
}

bool StartsWith(const KString& Text, KStringView Prefix) {
  return Text.size() >= Prefix.size() && KStringView(Text).substr(0, Prefix.size()) == Prefix;
}

bool EndsWith(const KString& Text, KStringView Suffix) {
  return Text.size() >= Suffix.size() && KStringView(Text).substr(Text.size() - Suffix.size()) == Suffix;
}

// The words of a note, split at blanks.
std::set<KString> Words(const KString& Text) {
  std::set<KString> words;
  size_t start = 0;
  while (start < Text.size()) {
    size_t blank = Text.find(u' ', start);
    if (blank == KString::npos) blank = Text.size();
    if (blank > start) words.insert(Text.substr(start, blank - start));
    start = blank + 1;
  }
  return words;
}

struct ConditionCase {
  const char16_t* Text;
  TRule Rule;
};

const std::vector<ConditionCase>& Conditions() {
  static const std::vector<ConditionCase> cases = {
      {u"Grp = 3", [](auto& R) { return HasGrp(R, [](int32_t G) { return G == 3; }); }},
      {u"Grp <> 3", [](auto& R) { return HasGrp(R, [](int32_t G) { return G != 3; }); }},
      {u"Grp < 3", [](auto& R) { return HasGrp(R, [](int32_t G) { return G < 3; }); }},
      {u"Grp <= 3", [](auto& R) { return HasGrp(R, [](int32_t G) { return G <= 3; }); }},
      {u"Grp > 3", [](auto& R) { return HasGrp(R, [](int32_t G) { return G > 3; }); }},
      {u"Grp >= 3", [](auto& R) { return HasGrp(R, [](int32_t G) { return G >= 3; }); }},
      {u"3 > Grp", [](auto& R) { return HasGrp(R, [](int32_t G) { return G < 3; }); }},
      {u"Grp BETWEEN 2 AND 4", [](auto& R) { return HasGrp(R, [](int32_t G) { return G >= 2 && G <= 4; }); }},
      {u"Grp NOT BETWEEN 2 AND 4",
       [](auto& R) { return HasGrp(R, [](int32_t G) { return G < 2 || G > 4; }); }},
      {u"Grp IN (1, 5)", [](auto& R) { return HasGrp(R, [](int32_t G) { return G == 1 || G == 5; }); }},
      {u"Grp NOT IN (1, 5)", [](auto& R) { return HasGrp(R, [](int32_t G) { return G != 1 && G != 5; }); }},
      {u"Grp IN (1, CAST(NULL AS INTEGER))", [](auto& R) { return R.Grp == 1; }},
      // A NULL item or bound counts as the evaluator has it: NOT IN passes over a NULL item, a
      // NULL bound selects nothing.
      {u"Grp NOT IN (1, CAST(NULL AS INTEGER))",
       [](auto& R) { return HasGrp(R, [](int32_t G) { return G != 1; }); }},
      {u"Grp NOT BETWEEN CAST(NULL AS INTEGER) AND 2", [](auto&) { return false; }},
      {u"Grp IS NULL", [](auto& R) { return !R.Grp.has_value(); }},
      {u"Grp IS NOT NULL", [](auto& R) { return R.Grp.has_value(); }},
      {u"Grp = CAST(NULL AS INTEGER)", [](auto&) { return false; }},
      {u"Grp > CAST(NULL AS INTEGER)", [](auto&) { return false; }},
      {u"Name = 'bob'", [](auto& R) { return HasName(R, [](auto& N) { return N == u"bob"; }); }},
      {u"Name LIKE 'al%'", [](auto& R) { return HasName(R, [](auto& N) { return StartsWith(N, u"al"); }); }},
      {u"Name LIKE 'al'", [](auto& R) { return HasName(R, [](auto& N) { return N == u"al"; }); }},
      {u"Name LIKE '%ce'", [](auto& R) { return HasName(R, [](auto& N) { return EndsWith(N, u"ce"); }); }},
      {u"Name LIKE '%l%'",
       [](auto& R) { return HasName(R, [](auto& N) { return N.find(u'l') != KString::npos; }); }},
      {u"Name LIKE 'a_b'",
       [](auto& R) {
         return HasName(R, [](auto& N) { return N.size() == 3 && N[0] == u'a' && N[2] == u'b'; });
       }},
      {u"Name LIKE 'a!%%' ESCAPE '!'",
       [](auto& R) { return HasName(R, [](auto& N) { return StartsWith(N, u"a%"); }); }},
      {u"Name LIKE 'a!_b' ESCAPE '!'",
       [](auto& R) { return HasName(R, [](auto& N) { return N == u"a_b"; }); }},
      {u"Name NOT LIKE 'al%'",
       [](auto& R) { return HasName(R, [](auto& N) { return !StartsWith(N, u"al"); }); }},
      {u"Name NOT LIKE '%b'", [](auto& R) { return HasName(R, [](auto& N) { return !EndsWith(N, u"b"); }); }},
      {u"Grp = 1 AND Name LIKE 'b%'",
       [](auto& R) { return R.Grp == 1 && HasName(R, [](auto& N) { return StartsWith(N, u"b"); }); }},
      {u"Grp = 1 OR Name = 'carl'", [](auto& R) { return R.Grp == 1 || R.Name == KString(u"carl"); }},
      {u"(Grp < 2 OR Grp > 5) AND ID > 60",
       [](auto& R) { return R.ID > 60 && HasGrp(R, [](int32_t G) { return G < 2 || G > 5; }); }},
      {u"Grp = 2 AND Note = 'red'", [](auto& R) { return R.Grp == 2 && R.Note == KString(u"red"); }},
      {u"Note = 'red' OR Grp = 6", [](auto& R) { return R.Note == KString(u"red") || R.Grp == 6; }},
      {u"NOT (Grp = 3 OR Name IS NULL)",
       [](auto& R) { return HasGrp(R, [](int32_t G) { return G != 3; }) && R.Name; }},
      // AND chains whose conditions on one index make one range of keys, with the rest tested
      // on its rows; on the descending index the range's ends change places.
      {u"Grp >= 2 AND Grp < 5", [](auto& R) { return HasGrp(R, [](int32_t G) { return G >= 2 && G < 5; }); }},
      {u"Grp > 1 AND Grp <= 4 AND Grp <> 3",
       [](auto& R) { return HasGrp(R, [](int32_t G) { return G > 1 && G <= 4 && G != 3; }); }},
      {u"Grp BETWEEN 1 AND 5 AND Grp > 4",
       [](auto& R) { return HasGrp(R, [](int32_t G) { return G == 5; }); }},
      {u"Grp IN (1, 3, 5, 6) AND Grp >= 3 AND ID < 60",
       [](auto& R) { return R.ID < 60 && HasGrp(R, [](int32_t G) { return G == 3 || G == 5 || G == 6; }); }},
      {u"Grp = 3 AND Grp = 4", [](auto&) { return false; }},
      {u"Grp > 5 AND Grp < 2", [](auto&) { return false; }},
      {u"Grp >= 3 AND Grp <= CAST(NULL AS INTEGER)", [](auto&) { return false; }},
      {u"Name >= 'b' AND Name < 'c'",
       [](auto& R) { return HasName(R, [](auto& N) { return N >= KString(u"b") && N < KString(u"c"); }); }},
      {u"Name LIKE 'al%' AND Name > 'alan'",
       [](auto& R) {
         return HasName(R, [](auto& N) { return StartsWith(N, u"al") && N > KString(u"alan"); });
       }},
      {u"Name LIKE 'a%c' AND Grp < 5",
       [](auto& R) {
         return HasGrp(R, [](int32_t G) { return G < 5; }) &&
                HasName(R, [](auto& N) { return StartsWith(N, u"a") && EndsWith(N, u"c"); });
       }},
      {u"Name LIKE 'a!%%' ESCAPE '!' AND Grp >= 0",
       [](auto& R) { return R.Grp.has_value() && HasName(R, [](auto& N) { return StartsWith(N, u"a%"); }); }},
      // An escaped character in a pattern without wildcards is the character itself.
      {u"Name LIKE 'bo!b' ESCAPE '!'", [](auto& R) { return R.Name == KString(u"bob"); }},
      {u"ID > 100 AND Grp < 3 AND Name LIKE 'a%'",
       [](auto& R) {
         return R.ID > 100 && HasGrp(R, [](int32_t G) { return G < 3; }) &&
                HasName(R, [](auto& N) { return StartsWith(N, u"a"); });
       }},
      {u"1 = 1", [](auto&) { return true; }},
      {u"1 = 0", [](auto&) { return false; }},
      {u"Grp > 2 AND 1 = 0", [](auto&) { return false; }},
      {u"Grp > 4 OR 1 = 1", [](auto&) { return true; }},
  };
  return cases;
}

// Creates and activates Text on the cursor; the handle.
int32_t Apply(TKDBLocalCursor& Cursor, const KString& Text) {
  int32_t handle = Cursor.CreateFilter(Text, false, true, true);
  Cursor.ActivateFilter(handle);
  return handle;
}

TEST_F(ExprFilterTest, EveryConditionShowsTheRowsItsReferenceAcceptsWithAndWithoutIndexes) {
  for (KStringView table : {u"Plain", u"Asc", u"Desc"}) {
    for (bool indexed : {false, true}) {
      auto cursor = Pool->Cursor(table, indexed);
      for (const ConditionCase& item : Conditions()) {
        SCOPED_TRACE(ToUtf8(KString(table)) + (indexed ? " indexed: " : ": ") + ToUtf8(item.Text));
        int32_t handle = Apply(*cursor, item.Text);
        std::set<int32_t> expected = Expected(item.Rule);
        EXPECT_EQ(ShownSet(*cursor), expected);
        EXPECT_EQ(cursor->ReadRowCount(), static_cast<int32_t>(expected.size()));
        cursor->DropFilter(handle);
      }
      EXPECT_EQ(cursor->ReadRowCount(), static_cast<int32_t>(Rows.size())) << "every filter dropped";
    }
  }
}

TEST_F(ExprFilterTest, WalksEitherWayShowTheWantedRowsAcrossRunsAndWideGaps) {
  // Wanted rows in short runs, in runs crossing a read's reach, and beyond gaps wider than one
  // read: a row read ahead is never shown unless the filter wants it, in either direction.
  const std::pair<const char16_t*, TRule> cases[] = {
      {u"Grp <> 3", [](auto& R) { return HasGrp(R, [](int32_t G) { return G != 3; }); }},
      {u"ID < 5 OR ID > 110", [](auto& R) { return R.ID < 5 || R.ID > 110; }},
      {u"ID = 1 OR ID = 120", [](auto& R) { return R.ID == 1 || R.ID == 120; }},
      {u"ID > 60", [](auto& R) { return R.ID > 60; }},
  };
  for (bool indexed : {false, true}) {
    auto cursor = Pool->Cursor(u"Plain", indexed);
    for (const auto& [text, rule] : cases) {
      SCOPED_TRACE(ToUtf8(KString(text)) + (indexed ? " indexed" : ""));
      int32_t handle = Apply(*cursor, text);
      std::set<int32_t> wanted = Expected(rule);
      std::vector<int32_t> forward(wanted.begin(), wanted.end());
      EXPECT_EQ(ShownIDs(*cursor), forward);
      std::vector<int32_t> backward;
      for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backward.push_back(CurrentScoreID(*cursor));
      EXPECT_EQ(backward, std::vector<int32_t>(wanted.rbegin(), wanted.rend()));
      cursor->DropFilter(handle);
    }
  }
}

TEST_F(ExprFilterTest, RowsPastTheFilterBitmapsCountPassNothingWhateverBitsItKeepsThere) {
  // A lowered bit count leaves the bits above it in the bitmap: the count decides, inside the
  // word it ends in and past it, for a row asked alone as for a walk's word of rows.
  auto cursor = Pool->Cursor(u"Plain", true);
  int32_t handle = Apply(*cursor, u"ID > 60");
  TKDBSparseBitmap& bitmap = cursor->ReadFilterBitmap();
  const int32_t count = bitmap.ReadBitCount();
  ASSERT_NE(count % 32, 0) << "the table's rows should end inside a word of the bitmap";
  std::vector<bool> within;
  for (int32_t row = 1; row <= count; ++row) within.push_back(bitmap.BitSet(row));
  for (int32_t row = count + 1; row <= count + 70; ++row) bitmap.SetBit(row);
  for (int32_t row = 1; row <= count; ++row) EXPECT_EQ(cursor->CheckFilterBitmap(row), within[row - 1]) << row;
  for (int32_t row = count + 1; row <= count + 70; ++row) EXPECT_FALSE(cursor->CheckFilterBitmap(row)) << row;
  const std::set<int32_t> wanted = Expected([](auto& R) { return R.ID > 60; });
  EXPECT_EQ(ShownIDs(*cursor), std::vector<int32_t>(wanted.begin(), wanted.end()));
  cursor->DropFilter(handle);
}

TEST_F(ExprFilterTest, WalksOverManyLeavesGoFromWantedRowToWantedRowInEveryIndexOrder) {
  // Enough rows for each index to span many leaves: gaps between wanted rows cover whole leaves
  // and end on leaf boundaries, in orders with and without duplicate keys, ascending and not.
  std::map<int32_t, ScoreRow> byID;
  for (const ScoreRow& row : Rows) byID[row.ID] = row;
  for (int32_t id = 121; id <= 3000; ++id) {
    ScoreRow row;
    row.ID = id;
    row.Name = KString(u"n") + IntToKStr(id);
    row.Grp = id % 7;
    byID[id] = row;
  }
  for (KStringView table : {u"Asc", u"Desc"}) {
    auto writer = Pool->Cursor(table, false);
    for (const auto& [id, row] : byID) {
      if (id <= 120) continue;  // seeded already
      ASSERT_TRUE(InsertScore(*writer, row));
    }
  }
  auto contains = [](KStringView Part) {
    return [Part](const ScoreRow& R) {
      return HasName(R, [&](auto& N) { return N.find(Part) != KString::npos; });
    };
  };
  const std::pair<const char16_t*, TRule> cases[] = {
      {u"Name LIKE '%17%'", contains(u"17")},
      {u"Name LIKE '%999%'", contains(u"999")},
      {u"Grp <> 3", [](auto& R) { return HasGrp(R, [](int32_t G) { return G != 3; }); }},
  };
  const std::pair<KStringView, KStringView> orders[] = {
      {u"Asc", u""}, {u"Asc", u"ByGrpAsc"}, {u"Asc", u"ByNameAsc"}, {u"Desc", u"ByGrpDesc"}, {u"Desc", u"ByNameDesc"}};
  for (const auto& [table, index] : orders) {
    auto cursor = Pool->Cursor(table, true);
    if (!index.empty()) cursor->WriteActiveIndexName(KString(index));
    const std::vector<int32_t> all = ShownIDs(*cursor);
    ASSERT_EQ(all.size(), byID.size());
    for (const auto& [text, rule] : cases) {
      SCOPED_TRACE(ToUtf8(KString(table)) + " " + ToUtf8(KString(index)) + ": " + ToUtf8(KString(text)));
      std::vector<int32_t> wanted;
      for (int32_t id : all)
        if (rule(byID[id])) wanted.push_back(id);
      int32_t handle = Apply(*cursor, text);
      EXPECT_EQ(cursor->ReadRowCount(), static_cast<int32_t>(wanted.size()));
      EXPECT_EQ(ShownIDs(*cursor), wanted);
      std::vector<int32_t> backward;
      for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backward.push_back(CurrentScoreID(*cursor));
      EXPECT_EQ(backward, std::vector<int32_t>(wanted.rbegin(), wanted.rend()));
      // Back and forth from each row: the neighbours, never a row between them.
      cursor->First();
      for (size_t at = 1; at < wanted.size(); ++at) {
        cursor->Next();
        cursor->Prior();
        ASSERT_EQ(CurrentScoreID(*cursor), wanted[at - 1]);
        cursor->Next();
        ASSERT_EQ(CurrentScoreID(*cursor), wanted[at]);
      }
      cursor->Next();
      EXPECT_TRUE(cursor->ReadEoF());
      EXPECT_EQ(CurrentScoreID(*cursor), wanted.back()) << "past the end the cursor stays on the last row";
      if (index.find(u"ByName") == 0) {
        // A key the filter leaves out: the nearest wanted row after it in the index's order.
        auto from = std::find(all.begin(), all.end(), 1500);
        const auto& passes = rule;  // a structured binding is not captured by every compiler
        auto next = std::find_if(from, all.end(), [&](int32_t Id) { return passes(byID[Id]); });
        TKDBContainedCursorKeyValues key(*cursor);
        key.ReadItems(0)->WriteAsString(u"n1500");
        cursor->Find(key, true, false);
        EXPECT_EQ(CurrentScoreID(*cursor), next == all.end() ? wanted.back() : *next);
      }
      cursor->DropFilter(handle);
    }
  }
}

TEST_F(ExprFilterTest, AFilterOnAnEmptyTableShowsNothingUntilRowsArrive) {
  auto cursor = Pool->Cursor(u"Empty", true);
  int32_t handle = Apply(*cursor, u"Grp = 2 OR Note CONTAINS 'red'");
  cursor->First();
  EXPECT_TRUE(cursor->ReadBoF() && cursor->ReadEoF());
  EXPECT_EQ(cursor->ReadRowCount(), 0);
  ASSERT_TRUE(InsertScore(*cursor, {1, KString(u"x"), 2, std::nullopt}));
  ASSERT_TRUE(InsertScore(*cursor, {2, KString(u"y"), 3, KString(u"blue")}));
  ASSERT_TRUE(InsertScore(*cursor, {3, KString(u"z"), 4, KString(u"red")}));
  EXPECT_EQ(ShownIDs(*cursor), (std::vector<int32_t>{1, 3}))
      << "the cursor's own rows, text condition included";
  cursor->DeactivateFilter(handle);
  cursor->ActivateFilter(handle);
  EXPECT_EQ(ShownIDs(*cursor), (std::vector<int32_t>{1, 3}));
}

TEST_F(ExprFilterTest, TextConditionsSearchTheTextIndexAndNeverShowDeletedRows) {
  struct TextCase {
    const char16_t* Text;
    TRule Rule;
  };
  auto has = [](const ScoreRow& R, std::initializer_list<const char16_t*> All) {
    if (!R.Note) return false;
    std::set<KString> words = Words(*R.Note);
    for (const char16_t* word : All)
      if (!words.count(word)) return false;
    return true;
  };
  auto any = [](const ScoreRow& R, std::initializer_list<const char16_t*> Some) {
    if (!R.Note) return false;
    std::set<KString> words = Words(*R.Note);
    for (const char16_t* word : Some)
      if (words.count(word)) return true;
    return false;
  };
  auto prefixed = [](const ScoreRow& R, KStringView Prefix) {
    if (!R.Note) return false;
    for (const KString& word : Words(*R.Note))
      if (StartsWith(word, Prefix)) return true;
    return false;
  };
  const std::vector<TextCase> cases = {
      {u"Note CONTAINS 'red'", [&](auto& R) { return has(R, {u"red"}); }},
      {u"Note CONTAINS 'red blue'",
       [&](auto& R) {
         return has(R, {u"red", u"blue"});
       }},
      {u"Note CONTAINS ANY 'red dark'",
       [&](auto& R) {
         return any(R, {u"red", u"dark"});
       }},
      {u"Note CONTAINS 'gr*'", [&](auto& R) { return prefixed(R, u"gr"); }},
      {u"Note DOES NOT CONTAIN 'red'", [&](auto& R) { return !has(R, {u"red"}); }},
      {u"Note DOES NOT CONTAIN ANY 'red green'",
       [&](auto& R) {
         return !any(R, {u"red", u"green"});
       }},
      {u"Note CONTAINS 'blue' AND Grp = 3", [&](auto& R) { return has(R, {u"blue"}) && R.Grp == 3; }},
  };
  auto cursor = Pool->Cursor(u"Asc", false);
  // Deleted rows must not come back through a complemented bitmap.
  for (int32_t deleted : {4, 9, 10}) {
    ASSERT_TRUE(cursor->SetToSequenceNumber(deleted));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    cursor->ReadCurrentRow(*row);
    ASSERT_TRUE(cursor->Delete(*row));
    Rows.erase(std::remove_if(Rows.begin(), Rows.end(), [&](const ScoreRow& R) { return R.ID == deleted; }),
               Rows.end());
  }
  for (const TextCase& item : cases) {
    SCOPED_TRACE(ToUtf8(item.Text));
    int32_t handle = Apply(*cursor, item.Text);
    EXPECT_EQ(ShownSet(*cursor), Expected(item.Rule));
    cursor->DropFilter(handle);
  }
}

// A filter built as CreateFilter builds it, for looking at its tree.
std::unique_ptr<TKDBExprFilter> Compiled(TKDBLocalCursor& Cursor, const KString& Text,
                                         bool CaseInsensitive = false) {
  TKDBEvaluatorContext context;
  context.FCurrentTable = Cursor.ReadTableManager()->ReadVirtualTable();
  auto filter = std::make_unique<TKDBExprFilter>(Cursor, context);
  filter->ReadExpr().WriteExpression(Text);
  filter->ReadExpr().Compile();
  filter->ReadExpr().WriteCostOptimization(true);
  filter->ReadExpr().Normalize(CaseInsensitive, true);
  filter->PrepareFilter(-1);
  filter->OptimizeFilter();
  return filter;
}

TEST_F(ExprFilterTest, TheOptimiserWalksAnIndexOnlyWhereOneServesTheCondition) {
  struct AccessCase {
    const char16_t* Table;
    const char16_t* Text;
    int32_t Type;          // the root's optimize type (and the filter's)
    const char16_t* Name;  // the plan name of the root
    int32_t Direct;        // LIKE and text conditions: 1 searches directly, 0 scans the index; -1 not checked
  };
  const std::vector<AccessCase> cases = {
      {u"Asc", u"Grp = 3", OptimizeIndexScan, u"Asc.ByGrpAsc", -1},
      {u"Desc", u"Grp < 3", OptimizeIndexScan, u"Desc.ByGrpDesc", -1},
      {u"Plain", u"Grp = 3", OptimizeRowScan, u"Plain", -1},
      {u"Asc", u"ID BETWEEN 3 AND 9", OptimizeIndexScan, u"Asc.PK_Asc", -1},
      {u"Asc", u"Name LIKE 'al%'", OptimizeIndexScan, u"Asc.ByNameAsc", 1},
      {u"Asc", u"Name LIKE 'alice'", OptimizeIndexScan, u"Asc.ByNameAsc", 1},
      {u"Asc", u"Name LIKE '%ce'", OptimizeIndexScan, u"Asc.ByNameAsc", 0},
      {u"Asc", u"Name LIKE 'a_b'", OptimizeIndexScan, u"Asc.ByNameAsc", 0},
      {u"Asc", u"Word LIKE 'al%'", OptimizeIndexScan, u"Asc.ByWordAsc", 0},
      {u"Asc", u"Note CONTAINS 'red'", OptimizeIndexScan, u"Asc.ByNoteAsc", 1},
      {u"Asc", u"Note CONTAINS 'gr*'", OptimizeIndexScan, u"Asc.ByNoteAsc", 1},
      {u"Asc", u"Note CONTAINS 'g*n'", OptimizeIndexScan, u"Asc.ByNoteAsc", 0},
      {u"Asc", u"Grp = 1 AND Note = 'red'", OptimizePartial, u"", -1},
      {u"Asc", u"Grp = 1 OR Name = 'bob'", OptimizeIndexScan, u"", -1},
      {u"Asc", u"Grp = 1 OR Note = 'red'", OptimizeRowScan, u"", -1},
      {u"Asc", u"Note = 'red'", OptimizeRowScan, u"Asc", -1},
  };
  // A case-insensitive comparison cannot walk a case-sensitive index: equal values need not
  // lie together there.
  {
    auto asc = Pool->Cursor(u"Asc", false);
    auto filter = Compiled(*asc, u"Name = 'anna'", true);
    EXPECT_EQ(filter->ReadChoice(filter->ReadExpr().ReadTokens()).OptimizeType, OptimizeRowScan);
  }
  // A condition no index serves names its column as a hint.
  {
    auto plain = Pool->Cursor(u"Plain", false);
    auto filter = Compiled(*plain, u"Grp = 3");
    EXPECT_NE(filter->ReadChoice(filter->ReadExpr().ReadTokens()).OptimizeHintName.find(u"Grp"),
              KString::npos);
  }
  std::map<KString, std::unique_ptr<TKDBLocalCursor>> cursors;
  for (const AccessCase& item : cases) {
    SCOPED_TRACE(ToUtf8(KString(item.Table)) + ": " + ToUtf8(item.Text));
    auto& cursor = cursors[item.Table];
    if (!cursor) cursor = Pool->Cursor(item.Table, false);
    auto filter = Compiled(*cursor, item.Text);
    TKDBExprToken* root = filter->ReadExpr().ReadTokens();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(filter->ReadChoice(root).OptimizeType, item.Type);
    EXPECT_EQ(filter->ReadOptimizeType(), item.Type);
    EXPECT_EQ(filter->ReadChoice(root).OptimizeName, KString(item.Name));
    if (item.Direct >= 0) {
      EXPECT_EQ(filter->ReadChoice(root).Direct, item.Direct == 1);
    }
  }
  // Estimates: NULL selects nothing, a constant FALSE under an AND costs nothing.
  auto cursor = Pool->Cursor(u"Asc", false);
  auto nullFilter = Compiled(*cursor, u"Grp = CAST(NULL AS INTEGER)");
  EXPECT_EQ(nullFilter->ReadChoice(nullFilter->ReadExpr().ReadTokens()).OptimizeCount, 0);
  auto exact = Compiled(*cursor, u"Grp = 3");
  EXPECT_EQ(exact->ReadChoice(exact->ReadExpr().ReadTokens()).OptimizeCount,
            static_cast<int32_t>(Expected([](auto& R) { return R.Grp == 3; }).size()));
  auto constant = Compiled(*cursor, u"Grp > 2 AND 1 = 0");
  TKDBExprToken* root = constant->ReadExpr().ReadTokens();
  TKDBExprToken* falseSide =
      TokenContainsColumnRef(root->ReadLeftToken()) ? root->ReadRightToken() : root->ReadLeftToken();
  EXPECT_EQ(constant->ReadChoice(falseSide).OptimizeCost, 0);
  EXPECT_EQ(constant->ReadChoice(falseSide).OptimizeCount, 0);
}

// A filter of a layer that only records how it was asked to build.
class LayerProbe : public TKDBLocalFilter {
 public:
  LayerProbe(TKDBLocalCursor& Cursor, int32_t ExecutionType, int32_t OptimizeType, int32_t Tag)
      : TKDBLocalFilter(Cursor, ExecutionType, OptimizeType), FTag(Tag) {}
  int32_t ReadTag() const { return FTag; }
  bool Evaluate(int32_t, int32_t, bool, bool) override { return true; }
  bool CheckRow(TKDBRowValues&) override { return true; }
  bool Update(TKDBTokenOperator UpperOperator, int32_t, bool, bool) override {
    Upper = UpperOperator;
    UpperRows.clear();
    for (int32_t bit = 0; ReadBitmap().NextBitSet(bit);) UpperRows.push_back(bit);
    return true;
  }
  TKDBTokenOperator Upper = toNONE;
  std::vector<int32_t> UpperRows;

 private:
  int32_t FTag;
};

TEST_F(ExprFilterTest, ALayerOrdersItsFiltersAndBuildsRowScansOnTheFiltersBeforeThem) {
  auto cursor = Pool->Cursor(u"Asc", false);
  struct Entry {
    int32_t ExecutionType;
    int32_t OptimizeType;
  };
  const std::vector<Entry> added = {
      {ExecutionTypeExpr, OptimizeRowScan},   {ExecutionTypeSeqRange, OptimizeIndexScan},
      {ExecutionTypeExpr, OptimizeIndexScan}, {ExecutionTypeRange, OptimizeIndexScan},
      {ExecutionTypeExpr, OptimizePartial},   {ExecutionTypeExprRange, OptimizeRowScan},
      {ExecutionTypeExpr, OptimizeIndexScan}};
  for (bool optimizationOrder : {true, false}) {
    SCOPED_TRACE(optimizationOrder);
    TKDBLocalFilters layer;
    std::vector<LayerProbe*> probes;
    for (size_t tag = 0; tag < added.size(); ++tag)
      probes.push_back(static_cast<LayerProbe*>(
          layer.Add(std::make_unique<LayerProbe>(*cursor, added[tag].ExecutionType, added[tag].OptimizeType,
                                                 static_cast<int32_t>(tag)),
                    optimizationOrder)));
    std::vector<int32_t> order;
    for (int32_t index = 0; index < layer.ReadCount(); ++index)
      order.push_back(static_cast<LayerProbe*>(layer.GetFilter(index))->ReadTag());
    EXPECT_EQ(order, optimizationOrder ? (std::vector<int32_t>{3, 2, 6, 4, 0, 5, 1})
                                       : (std::vector<int32_t>{3, 0, 2, 4, 6, 5, 1}));
    for (size_t tag = 0; tag < probes.size(); ++tag)
      EXPECT_EQ(probes[tag]->ReadHandle(), static_cast<int32_t>(tag) + 1);
    if (!optimizationOrder) continue;

    // Index scan 2 (rows 1..3) and partial filter 4 active; the row scan 0 builds on both.
    LayerProbe& index = *probes[2];
    LayerProbe& partial = *probes[4];
    LayerProbe& scan = *probes[0];
    for (LayerProbe* probe : {&index, &partial, &scan}) probe->WriteActive(true);
    layer.EvaluateFrom(0, 10, -1, false, false);
    EXPECT_EQ(index.Upper, toNONE) << "an index scan starts from nothing";
    for (int32_t row : {1, 2, 3}) index.ReadBitmap().SetBit(row);
    partial.ReadBitmap().Assign(index.ReadBitmap());
    partial.ReadBitmap().ClearBit(2, false);
    layer.Evaluate(scan, 10, -1, false, false);
    EXPECT_EQ(scan.Upper, toAND);
    EXPECT_EQ(scan.UpperRows, (std::vector<int32_t>{1, 3})) << "the rows every filter before it left";
    EXPECT_TRUE(layer.Validate(index.ReadHandle())->ReadHasDependants());
    EXPECT_EQ(index.ReadPosition(), 1);
    EXPECT_FALSE(layer.Validate(scan.ReadHandle())->ReadHasDependants()) << "nothing after it is active";
    scan.WriteActive(false);
    partial.WriteActive(false);
    EXPECT_FALSE(layer.Validate(index.ReadHandle())->ReadHasDependants());
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { layer.Validate(99); }, &message), CursorFilterErrorCode);
    EXPECT_NE(message.find(u"Filter not found"), KString::npos) << ToUtf8(message);
  }
}

TEST_F(ExprFilterTest, HandlesWrapAfterTheLargestAndSkipHandlesStillInUse) {
  auto cursor = Pool->Cursor(u"Asc", false);
  TKDBLocalFilters layer;
  auto add = [&] {
    return layer.Add(std::make_unique<LayerProbe>(*cursor, ExecutionTypeExpr, OptimizeRowScan, 0), true);
  };
  TKDBLocalFilter* first = add();
  TKDBLocalFilter* second = add();
  ASSERT_EQ(second->ReadHandle(), 2);
  layer.WriteLastHandle(2147483646);
  EXPECT_EQ(add()->ReadHandle(), 2147483647);
  EXPECT_EQ(add()->ReadHandle(), 3) << "1 and 2 are still in use";
  layer.Remove(first);
  layer.WriteLastHandle(2147483647);
  EXPECT_EQ(add()->ReadHandle(), 1) << "given up, so free again";
  EXPECT_EQ(layer.Validate(2), second);
}

TEST_F(ExprFilterTest, AStoppedActivationLeavesAUsableCursorAndTheNextOneBuildsEverything) {
  auto cursor = Pool->Cursor(u"Asc", true);
  auto statement = Compiled(*cursor, u"Note = 'red' OR Name LIKE '%e'");
  TKDBEvaluatorContext context;
  TKDBQueryFilter* filter = cursor->CreateQueryFilter(context, statement->ReadExpr().ReadTokens(), false,
                                                      true, true, 2.0, 0, nullptr, true);
  TKDBMixedSessionManager& session = *Pool->Session;
  session.WriteWantProgress(true);
  session.WriteProgressInterval(0);
  int32_t asked = 0;
  session.WriteOnProgress([&](int32_t, bool& Continue) { Continue = ++asked < 20; });
  session.StartProgress();
  EXPECT_FALSE(cursor->ActivateQueryFilter(filter->ReadHandle(), true));
  session.EndProgress();
  EXPECT_GE(asked, 20) << "the row scan asked the session's progress";
  EXPECT_FALSE(filter->ReadActive());
  EXPECT_EQ(ShownIDs(*cursor).size(), Rows.size()) << "nothing filtered, every row reachable";
  session.WriteOnProgress(nullptr);
  EXPECT_TRUE(cursor->ActivateQueryFilter(filter->ReadHandle(), true));
  EXPECT_EQ(ShownSet(*cursor), Expected([](auto& R) {
              return R.Note == KString(u"red") || (R.Name && EndsWith(*R.Name, u"e"));
            }));
  cursor->DropQueryFilter(filter->ReadHandle());
}

TEST_F(ExprFilterTest, AMinOrMaxConditionSelectsTheRowOfTheLowestOrHighestKey) {
  for (KStringView table : {u"Asc", u"Desc"}) {
    SCOPED_TRACE(ToUtf8(KString(table)));
    auto cursor = Pool->Cursor(table, false);
    auto filter = Compiled(*cursor, u"Grp = 1");
    // The one condition a MIN or MAX query hands its filter: the function over the column.
    TKDBExprToken* column = filter->ReadExpr().ReadTokens()->ReadLeftToken();
    for (TKDBTokenOperator op : {toMIN, toMAX}) {
      TKDBExprToken function;
      function.WriteTokenType(ttFUNCREF);
      function.WriteTokenOperator(op);
      function.AddArgument(column);
      filter->ReadBitmap().WriteBitCount(cursor->ReadTableManager()->ReadPhysicalRowCount());
      bool changed = false;
      ASSERT_TRUE(filter->BuildTokenBitmap(&function, nullptr, false, changed));
      EXPECT_TRUE(changed);
      ASSERT_NE(function.ReadBitmap(), nullptr);
      ASSERT_EQ(function.ReadBitmap()->TotalBitsSet(), 1);
      int32_t row = 0;
      function.ReadBitmap()->NextBitSet(row);
      EXPECT_EQ(Rows[static_cast<size_t>(row - 1)].Grp, op == toMIN ? 0 : 6);
      // Among upper rows 1..5 (groups 1..5) only.
      TKDBSparseBitmap upper(true, false, 0);
      upper.WriteBitCount(filter->ReadBitmap().ReadBitCount());
      for (int32_t number = 1; number <= 5; ++number) upper.SetBit(number);
      ASSERT_TRUE(filter->BuildTokenBitmap(&function, &upper, false, changed));
      row = 0;
      function.ReadBitmap()->NextBitSet(row);
      EXPECT_EQ(row, op == toMIN ? 1 : 5);
      function.DeleteArgument(0);
    }
  }
}

TEST_F(ExprFilterTest, DroppingOrDeactivatingAFilterRebuildsTheFiltersBuiltOnIt) {
  auto cursor = Pool->Cursor(u"Asc", true);
  int32_t byGroup = Apply(*cursor, u"Grp = 1");
  int32_t byNote = Apply(*cursor, u"Note = 'red'");
  EXPECT_EQ(ShownSet(*cursor), Expected([](auto& R) { return R.Grp == 1 && R.Note == KString(u"red"); }));
  cursor->DeactivateFilter(byGroup);
  EXPECT_EQ(ShownSet(*cursor), Expected([](auto& R) { return R.Note == KString(u"red"); }));
  cursor->ActivateFilter(byGroup);
  EXPECT_EQ(ShownSet(*cursor), Expected([](auto& R) { return R.Grp == 1 && R.Note == KString(u"red"); }));
  cursor->DropFilter(byGroup);
  EXPECT_EQ(ShownSet(*cursor), Expected([](auto& R) { return R.Note == KString(u"red"); }));
  EXPECT_EQ(ErrorCodeOf([&] { cursor->ActivateFilter(byGroup); }), CursorFilterErrorCode)
      << "a dropped handle";
  cursor->DropFilter(byNote);
  EXPECT_EQ(cursor->ReadRowCount(), static_cast<int32_t>(Rows.size()));
}

// A Locate by a scan in file order, which ends at the first match it meets, passes over the
// rows the filter hides, also where they lie cached from a scan before the filter: it finds the
// first shown row whose Note is the one searched for.
TEST_F(ExprFilterTest, ALocateByScanFindsTheFirstMatchTheFilterShows) {
  auto cursor = Pool->Cursor(u"Plain", false);
  std::unique_ptr<TKDBMappedCursorColumns> columns = cursor->GetColumnsForNames(u"Note");
  bool unfiltered = true;  // the first scan, which reads every row into the row cache
  for (const char16_t* note : {u"purple", u"green", u"dark", u"purple"}) {
    SCOPED_TRACE(ToUtf8(note));
    TKDBValues values(cursor->ReadCharacterSet());
    auto* value = new TKDBContainedValue(cursor->ReadCharacterSet());
    value->WriteDataType(DataTypeCharacter);
    value->WriteLength(60);
    value->WriteAsString(note);
    values.Add(value);
    std::set<int32_t> matches =
        Expected([&](auto& R) { return (unfiltered || R.ID > 50) && R.Note == KString(note); });
    cursor->First();
    EXPECT_EQ(cursor->Locate(*columns, values, 0, false), !matches.empty());
    // The rows lie in the file in ID order.
    if (!matches.empty()) {
      EXPECT_EQ(CurrentScoreID(*cursor), *matches.begin());
    }
    if (unfiltered) Apply(*cursor, u"ID > 50");
    unfiltered = false;
  }
}

TEST_F(ExprFilterTest, AVerySelectiveFilterBecomesAKeyRangeAndKeepsTheIndexOrder) {
  auto cursor = Pool->Cursor(u"Asc", true);
  cursor->WriteActiveIndexName(u"ByNameAsc");
  // IDs 30 ("a%c") and 7 ("axb"): under 2 % of the rows, in name order.
  int32_t handle = Apply(*cursor, u"ID IN (7, 30)");
  EXPECT_TRUE(cursor->ReadRangeInEffect()) << "navigation is bounded by the rows' keys";
  EXPECT_EQ(ShownIDs(*cursor), (std::vector<int32_t>{30, 7}));
  cursor->Last();
  EXPECT_EQ(CurrentScoreID(*cursor), 7);
  cursor->Prior();
  EXPECT_EQ(CurrentScoreID(*cursor), 30);
  cursor->Prior();
  EXPECT_TRUE(cursor->ReadBoF());
  cursor->DropFilter(handle);
  EXPECT_FALSE(cursor->ReadRangeInEffect());

  handle = Apply(*cursor, u"ID = 77");
  EXPECT_EQ(ShownIDs(*cursor), (std::vector<int32_t>{77}));
  cursor->DropFilter(handle);

  // With a key range set: the rows' keys widen the range the walk is bounded by, but only rows
  // inside the set range show (12 is in group 5).
  cursor->WriteActiveIndexName(u"ByGrpAsc");
  TKDBContainedCursorKeyValues start(*cursor);
  TKDBContainedCursorKeyValues end(*cursor);
  start.ReadItems(0)->WriteAsInteger(1);
  end.ReadItems(0)->WriteAsInteger(2);
  cursor->SetRange(start, end);
  handle = Apply(*cursor, u"ID IN (8, 12)");
  EXPECT_EQ(ShownIDs(*cursor), (std::vector<int32_t>{8}));
  cursor->DropFilter(handle);
  cursor->CancelRange();
  cursor->WriteActiveIndexName(u"ByNameAsc");
  handle = Apply(*cursor, u"Grp = 2");
  EXPECT_FALSE(cursor->ReadRangeInEffect()) << "a filter that keeps many rows stays a bitmap";
  std::vector<int32_t> shown = ShownIDs(*cursor);
  std::vector<KString> names;
  for (int32_t id : shown) names.push_back(Rows[static_cast<size_t>(id - 1)].Name.value_or(KString()));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "index order";
}

// Moves the cursor onto the row with ID among the rows it shows and rewrites one column.
void Rewrite(TKDBLocalCursor& Cursor, int32_t ID, int32_t Column,
             const std::function<void(TKDBValue&)>& Write) {
  Cursor.First();
  while (!Cursor.ReadEoF() && CurrentScoreID(Cursor) != ID) Cursor.Next();
  ASSERT_EQ(CurrentScoreID(Cursor), ID);
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.ReadCurrentRow(*row);
  Cursor.GetCurrentRow(*row, true);
  ASSERT_EQ(row->ReadValues().GetValue(ScoreColID)->ReadAsInteger(), ID);
  Write(*row->ReadValues().GetValue(Column));
  ASSERT_TRUE(Cursor.Update(*row));
}

void SetGroup(TKDBLocalCursor& Cursor, int32_t ID, std::optional<int32_t> Grp) {
  Rewrite(Cursor, ID, ScoreColGrp,
          [&](TKDBValue& Value) { Grp ? Value.WriteAsInteger(*Grp) : Value.WriteNull(true); });
}

// Equal keys lie in an index by their rows' RowIDs, which a reused row slot puts out of the
// rows' order: a very selective filter shows such rows in the index's own order, both ways.
TEST_F(ExprFilterTest, AVerySelectiveFilterKeepsTheIndexOrderOfEqualKeysInAReusedRow) {
  auto cursor = Pool->Cursor(u"Asc", true);
  cursor->WriteActiveIndexName(u"ByGrpAsc");
  // The row number the cursor stands on, moved onto ID first.
  auto moveTo = [&](int32_t ID) {
    cursor->First();
    while (!cursor->ReadEoF() && CurrentScoreID(*cursor) != ID) cursor->Next();
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    cursor->ReadCurrentRow(*row);
    return row;
  };
  // ID 7 (group 0) goes and ID 121 of group 0 takes its row: before ID 14's row, after its RowID.
  std::unique_ptr<TKDBCursorRow> deleted = moveTo(7);
  const int32_t reusedRow = deleted->ReadNumber();
  cursor->GetCurrentRow(*deleted, true);
  ASSERT_TRUE(cursor->Delete(*deleted));
  ASSERT_TRUE(InsertScore(*cursor, {121, KString(u"bob"), 0, std::nullopt}));
  ASSERT_EQ(moveTo(121)->ReadNumber(), reusedRow) << "the insert took the deleted row";
  ASSERT_LT(reusedRow, moveTo(14)->ReadNumber());
  std::vector<int32_t> indexOrder;
  for (int32_t id : ShownIDs(*cursor))
    if (id == 14 || id == 121) indexOrder.push_back(id);
  ASSERT_EQ(indexOrder, (std::vector<int32_t>{14, 121}));

  Apply(*cursor, u"ID IN (14, 121)");
  EXPECT_TRUE(cursor->ReadRangeInEffect()) << "a sparse result";
  EXPECT_EQ(ShownIDs(*cursor), indexOrder);
  std::vector<int32_t> backward;
  for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backward.push_back(CurrentScoreID(*cursor));
  EXPECT_EQ(backward, (std::vector<int32_t>{121, 14}));
}

TEST_F(ExprFilterTest, AVerySelectiveFilterOnADescendingIndexWalksItsKeysBothWays) {
  auto cursor = Pool->Cursor(u"Desc", true);
  cursor->WriteActiveIndexName(u"ByGrpDesc");
  // IDs 6 (group 6) and 11 (no group) lie far apart in the index; a descending index shows the
  // NULL last, and each move goes from one row's key to the other's.
  int32_t handle = Apply(*cursor, u"ID = 11 OR ID = 6");
  EXPECT_EQ(cursor->ReadRowCount(), 2);
  EXPECT_EQ(ShownIDs(*cursor), (std::vector<int32_t>{6, 11}));
  std::vector<int32_t> backward;
  for (cursor->Last(); !cursor->ReadBoF(); cursor->Prior()) backward.push_back(CurrentScoreID(*cursor));
  EXPECT_EQ(backward, (std::vector<int32_t>{11, 6}));
  cursor->First();
  cursor->Next();
  cursor->Next();
  EXPECT_TRUE(cursor->ReadEoF());
  EXPECT_EQ(CurrentScoreID(*cursor), 11) << "past the end the cursor stays on the last row";
  cursor->DropFilter(handle);
  EXPECT_EQ(cursor->ReadRowCount(), static_cast<int32_t>(Rows.size()));
}

TEST_F(ExprFilterTest, TheCursorsOwnWritesFollowTheActiveFilters) {
  auto cursor = Pool->Cursor(u"Asc", false);
  int32_t handle = Apply(*cursor, u"Grp = 2 AND Name LIKE 'a%'");
  auto rule = [](const ScoreRow& R) { return R.Grp == 2 && R.Name && StartsWith(*R.Name, u"a"); };
  ASSERT_EQ(ShownSet(*cursor), Expected(rule));
  ScoreRow passes{500, KString(u"anna"), 2, std::nullopt};
  ScoreRow fails{501, KString(u"anna"), 3, std::nullopt};
  ASSERT_TRUE(InsertScore(*cursor, passes));
  ASSERT_TRUE(InsertScore(*cursor, fails));
  Rows.push_back(passes);
  Rows.push_back(fails);
  EXPECT_EQ(ShownSet(*cursor), Expected(rule));
  // Row 72 ("alice", group 2) leaves the group, row 37 ("alan", group 2) is rewritten and stays.
  SetGroup(*cursor, 72, 5);
  Rows[71].Grp = 5;
  EXPECT_EQ(ShownSet(*cursor), Expected(rule));
  SetGroup(*cursor, 37, 2);
  EXPECT_EQ(ShownSet(*cursor), Expected(rule));
  cursor->DeactivateFilter(handle);
  cursor->ActivateFilter(handle);
  EXPECT_EQ(ShownSet(*cursor), Expected(rule)) << "built again, not from the conditions' old bitmaps";
  // A constrained cursor refuses rows its filters would hide.
  cursor->WriteConstrained(true);
  EXPECT_EQ(ErrorCodeOf([&] { InsertScore(*cursor, {502, KString(u"bob"), 2, std::nullopt}); }), 1009);
  EXPECT_TRUE(InsertScore(*cursor, {503, KString(u"ada"), 2, std::nullopt}));
}

// A set of inserts (rows written one after another, the cursor left standing) shows what the
// filter admits, whether the filter was active while the rows went in or activated after them,
// and the cursor ends on the last row written either way.
TEST_F(ExprFilterTest, ASetOfInsertsFollowsTheFilterActiveDuringOrAfterIt) {
  auto rule = [](const ScoreRow& R) { return R.Grp == 2 && R.Name && StartsWith(*R.Name, u"a"); };
  for (bool activeDuring : {true, false}) {
    SCOPED_TRACE(activeDuring ? "filter active during the set" : "filter activated after the set");
    auto cursor = Pool->Cursor(u"Asc", false);
    int32_t handle = Apply(*cursor, u"Grp = 2 AND Name LIKE 'a%'");
    if (!activeDuring) cursor->DeactivateFilter(handle);
    const int32_t first = activeDuring ? 600 : 700;
    const std::vector<ScoreRow> set = {{first, KString(u"anna"), 2, std::nullopt},
                                       {first + 1, KString(u"anna"), 3, std::nullopt},
                                       {first + 2, KString(u"abe"), 2, KString(u"red")}};
    {
      TKDBLocalCursor::TSetInserts inserts(*cursor);
      for (const ScoreRow& row : set) ASSERT_TRUE(InsertScore(*cursor, row));
      inserts.Finish();
    }
    Rows.insert(Rows.end(), set.begin(), set.end());
    EXPECT_EQ(CurrentScoreID(*cursor), first + 2);
    if (!activeDuring) cursor->ActivateFilter(handle);
    EXPECT_EQ(ShownSet(*cursor), Expected(rule));
    EXPECT_EQ(cursor->ReadRowCount(), static_cast<int32_t>(Expected(rule).size()));
  }
}

// Another cursor's writes reach a cursor at its next filter drop: the filter that stays shows the
// table as it is now, and the drop of the last one shows every row there is now.
TEST_F(ExprFilterTest, AFilterDropAfterAnotherCursorsWritesShowsTheTableAsItIsNow) {
  auto cursor = Pool->Cursor(u"Asc", false);
  int32_t byGroup = Apply(*cursor, u"Grp = 2");
  int32_t byName = Apply(*cursor, u"Name LIKE 'a%'");
  auto inGroup = [](const ScoreRow& R) { return R.Grp == 2; };
  ASSERT_FALSE(Expected(inGroup).empty());
  ASSERT_FALSE(ShownSet(*cursor).empty());
  {
    auto writer = Pool->Cursor(u"Asc", false);
    // Row 72 leaves group 2, row 4 (group 4) joins it.
    SetGroup(*writer, 72, 5);
    Rows[71].Grp = 5;
    SetGroup(*writer, 4, 2);
    Rows[3].Grp = 2;
  }
  cursor->DropFilter(byName);
  EXPECT_EQ(ShownSet(*cursor), Expected(inGroup));
  {
    auto writer = Pool->Cursor(u"Asc", false);
    ScoreRow added{600, KString(u"nina"), 1, std::nullopt};
    ASSERT_TRUE(InsertScore(*writer, added));
    Rows.push_back(added);
  }
  cursor->DropFilter(byGroup);
  EXPECT_EQ(ShownSet(*cursor), Expected([](const ScoreRow&) { return true; }));
}

// A written row is tested by its own words, as the text index would find it: an edited row leaves
// or joins the filter at once, and a constrained cursor takes exactly the rows the condition
// accepts.
TEST_F(ExprFilterTest, ATextConditionChecksEachWrittenRowByItsWords) {
  struct TextCase {
    const char16_t* Text;
    std::function<bool(const std::set<KString>& Words)> Accepts;
  };
  auto any = [](const std::set<KString>& Words, const std::function<bool(const KString&)>& Test) {
    return std::any_of(Words.begin(), Words.end(), Test);
  };
  const std::vector<TextCase> cases = {
      {u"Note CONTAINS 'red'", [](auto& W) { return W.count(u"red") > 0; }},
      {u"Note CONTAINS 'red blue'", [](auto& W) { return W.count(u"red") > 0 && W.count(u"blue") > 0; }},
      {u"Note CONTAINS ANY 'dark gr*'",
       [&](auto& W) { return W.count(u"dark") > 0 || any(W, [](auto& S) { return StartsWith(S, u"gr"); }); }},
      {u"Note CONTAINS 'gr*'", [&](auto& W) { return any(W, [](auto& S) { return StartsWith(S, u"gr"); }); }},
      {u"Note CONTAINS 'g*n'",
       [&](auto& W) { return any(W, [](auto& S) { return StartsWith(S, u"g") && EndsWith(S, u"n"); }); }},
      {u"Note CONTAINS ANY 'g*n dark'",
       [&](auto& W) {
         return W.count(u"dark") > 0 ||
                any(W, [](auto& S) { return StartsWith(S, u"g") && EndsWith(S, u"n"); });
       }},
      {u"Note DOES NOT CONTAIN 'blue'", [](auto& W) { return W.count(u"blue") == 0; }},
  };
  // Each written note is a row of its own; "reddish" is no "red", "gown" is a "g*n", and a NULL
  // note holds no word.
  const std::vector<std::optional<KString>> notes = {KString(u"reddish gown"), KString(u"blue red"),
                                                     KString(u"grey"),         KString(u"dark calm"),
                                                     KString(u"green"),        std::nullopt};
  auto words = [](const std::optional<KString>& Note) { return Note ? Words(*Note) : std::set<KString>(); };
  int32_t nextID = 600;
  for (const TextCase& item : cases) {
    SCOPED_TRACE(ToUtf8(item.Text));
    auto cursor = Pool->Cursor(u"Asc", false);
    int32_t handle = Apply(*cursor, item.Text);
    auto rule = [&](const ScoreRow& R) { return item.Accepts(words(R.Note)); };
    ASSERT_EQ(ShownSet(*cursor), Expected(rule));
    for (const std::optional<KString>& note : notes) {
      ScoreRow row{nextID++, KString(u"x"), 1, note};
      ASSERT_TRUE(InsertScore(*cursor, row));
      Rows.push_back(row);
    }
    EXPECT_EQ(ShownSet(*cursor), Expected(rule)) << "inserted rows";
    // The first row shown gets a note of words no case asks for, and leaves (or stays, for NOT).
    int32_t first = *ShownSet(*cursor).begin();
    Rewrite(*cursor, first, ScoreColNote, [](TKDBValue& Value) { Value.WriteAsString(u"calm tone"); });
    std::find_if(Rows.begin(), Rows.end(), [&](const ScoreRow& R) { return R.ID == first; })->Note =
        u"calm tone";
    EXPECT_EQ(ShownSet(*cursor), Expected(rule)) << "an edited row";
    cursor->WriteConstrained(true);
    for (const std::optional<KString>& note : notes) {
      ScoreRow row{nextID++, KString(u"y"), 1, note};
      const bool accepted = item.Accepts(words(note));
      int32_t code = ErrorCodeOf([&] { EXPECT_TRUE(InsertScore(*cursor, row)); });
      EXPECT_EQ(code, accepted ? 0 : 1009) << ToUtf8(note.value_or(u"NULL"));
      if (code == 0) Rows.push_back(row);
    }
    EXPECT_EQ(ShownSet(*cursor), Expected(rule)) << "rows of a constrained cursor";
    cursor->DropFilter(handle);
  }
}

TEST_F(ExprFilterTest, AFailedActivationKeepsTheFormerFiltersAndPosition) {
  auto cursor = Pool->Cursor(u"Asc", true);
  Apply(*cursor, u"Grp = 4");
  auto before = ShownSet(*cursor);
  cursor->First();
  cursor->Next();
  int32_t position = CurrentScoreID(*cursor);
  for (const char16_t* text : {u"Grp = = 4", u"Nope = 4", u"Name || 'x'", u""}) {
    SCOPED_TRACE(ToUtf8(text));
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { cursor->CreateFilter(text, false, false, true); }, &message),
              CursorFilterErrorCode);
    if (KStringView(text) == u"Grp = = 4") {
      EXPECT_NE(message.find(u"filter expression"), KString::npos) << ToUtf8(message);
    }
  }
  int32_t failing = cursor->CreateFilter(u"Grp = 1 AND CAST(Note AS INTEGER) = 1", false, false, true);
  EXPECT_EQ(ErrorCodeOf([&] { cursor->ActivateFilter(failing); }), CursorFilterErrorCode);
  EXPECT_EQ(CurrentScoreID(*cursor), position);
  EXPECT_EQ(ShownSet(*cursor), before);
  cursor->DropFilter(failing);
  EXPECT_EQ(ShownSet(*cursor), before);
}

TEST_F(ExprFilterTest, AnotherProcessWritingBetweenRowsIsNeitherShutOutNorMissed) {
  auto cursor = Pool->Cursor(u"Asc", true);
  auto rule = [](const ScoreRow& R) { return R.Grp == 2 || (R.Name && StartsWith(*R.Name, u"al")); };
  Apply(*cursor, u"Grp = 2 OR Name LIKE 'al%'");
  // A failed activation leaves no read lock behind, or the child could not write.
  int32_t failing = cursor->CreateFilter(u"CAST(Note AS INTEGER) = 1", false, false, true);
  EXPECT_EQ(ErrorCodeOf([&] { cursor->ActivateFilter(failing); }), CursorFilterErrorCode);
  cursor->First();
  cursor->Next();
  const KString folder = FFolder;
  TForkedChild child;
  ASSERT_TRUE(ForkChild(child, [&folder](int ToParent, int FromParent) {
    (void)FromParent;
    try {
      PoolSession writer(folder);
      writer.Open();
      auto table = writer.Cursor(u"Asc", false);
      for (int32_t id = 200; id < 210; ++id)
        if (!InsertScore(*table, {id, KString(u"alx"), id % 3, std::nullopt})) ::_exit(5);
      table->SetToSequenceNumber(2);  // group 2, "Albert": passes and goes
      std::unique_ptr<TKDBCursorRow> row = table->CreateRow(true);
      table->ReadCurrentRow(*row);
      if (!table->Delete(*row)) ::_exit(6);
      table.reset();
      Send(ToParent, 'd');
      ::_exit(0);
    } catch (...) {
      ::_exit(3);
    }
  }));
  ASSERT_TRUE(Receive(child.FromChild, 'd'));
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int32_t id = 200; id < 210; ++id) Rows.push_back({id, KString(u"alx"), id % 3, std::nullopt});
  Rows.erase(Rows.begin() + 1);
  cursor->Next();
  EXPECT_NE(CurrentScoreID(*cursor), 0);
  EXPECT_EQ(ShownSet(*cursor), Expected(rule)) << "the same as a fresh evaluation";
  auto fresh = Pool->Cursor(u"Asc", true);
  Apply(*fresh, u"Grp = 2 OR Name LIKE 'al%'");
  EXPECT_EQ(ShownIDs(*cursor), ShownIDs(*fresh));
}

TEST_F(ExprFilterTest, AQueryFilterRunsAStatementsConditionWithoutTakingItsTree) {
  auto cursor = Pool->Cursor(u"Asc", true);
  auto statement = Compiled(*cursor, u"Grp = 4 AND Name LIKE 'b%'");
  TKDBEvaluatorContext context;
  context.FCurrentTable = cursor->ReadTableManager()->ReadVirtualTable();
  TKDBQueryFilter* filter = cursor->CreateQueryFilter(context, statement->ReadExpr().ReadTokens(), false,
                                                      true, true, 2.0, 0, nullptr, true);
  EXPECT_FALSE(filter->ReadActive());
  EXPECT_TRUE(cursor->ActivateQueryFilter(filter->ReadHandle(), true));
  EXPECT_EQ(ShownSet(*cursor),
            Expected([](auto& R) { return R.Grp == 4 && R.Name && StartsWith(*R.Name, u"b"); }));
  EXPECT_EQ(filter->ReadQueryExpr().ReadTokens(), statement->ReadExpr().ReadTokens());
  cursor->DropQueryFilter(filter->ReadHandle());
  EXPECT_EQ(cursor->ReadRowCount(), static_cast<int32_t>(Rows.size()));
  EXPECT_NE(statement->ReadExpr().ReadTokens(), nullptr) << "the statement still owns its tree";
}

// A plan keeps the choices over a condition that no value can change: the next filter over the
// same nodes reads the kept table itself instead of choosing again, and finds the same rows
// through the same index.
TEST_F(ExprFilterTest, AConditionsKeptChoicesServeTheNextFilterOverItsTree) {
  auto cursor = Pool->Cursor(u"Asc", true);
  auto statement = Compiled(*cursor, u"Grp = 4");
  TKDBEvaluatorContext context;
  context.FCurrentTable = cursor->ReadTableManager()->ReadVirtualTable();
  TKDBQueryPlan plan({cursor->ReadTableManager()});
  TKDBExprToken* condition = statement->ReadExpr().ReadTokens();
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "chosen");
    TKDBQueryFilter* filter =
        cursor->CreateQueryFilter(context, condition, false, true, true, 2.0, 0, nullptr, true, &plan);
    TKDBConditionChoices* choices = plan.Choices(condition, cursor->ReadTableManager(), true, 2.0);
    ASSERT_NE(choices, nullptr);
    EXPECT_EQ(&filter->ReadExpr().ReadChoices() == choices->Apply(condition).get(), kept);
    EXPECT_EQ(filter->ReadChoice(condition).OptimizeType, OptimizeIndexScan);
    EXPECT_EQ(filter->ReadChoice(condition).OptimizeName, KString(u"Asc.ByGrpAsc"));
    EXPECT_EQ(filter->ReadOptimizeType(), OptimizeIndexScan);
    EXPECT_TRUE(cursor->ActivateQueryFilter(filter->ReadHandle(), true));
    EXPECT_EQ(ShownSet(*cursor), Expected([](auto& R) { return R.Grp == 4; }));
    cursor->DropQueryFilter(filter->ReadHandle());
  }
}

}  // namespace
}  // namespace kdb::testing
