// Filters of a table dataset over a stored table: the setters' rules, refused texts, a filter no
// row passes, case-insensitive and partial matching, finding with and without Filtered, and the
// filter's rows while another process writes to the table.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/components/table_components.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

void BuildDivers(TableBuilder& Build) {
  Build.Table(u"Divers");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30, SubTypeVarying);
  Build.Column(u"Points", DataTypeInteger);
  Build.Column(u"Team", DataTypeCharacter, 20, SubTypeVarying);
  Build.Key(u"PK_Divers", ConstraintTypePrimaryKey, {u"ID"});
  // Name and Points have an index of their own while Team has none, so the filters below cover
  // indexed and unindexed columns.
  Build.Index(u"ByName", IndexTypeIndex, {u"Name"});
  Build.Index(u"ByPoints", IndexTypeIndex, {u"-Points"});
}

// The test's own picture of a row. An empty optional stands for NULL, which lets the rules written
// in C++ treat missing values the way the filter does.
struct Diver {
  int32_t ID;
  std::optional<KString> Name;
  std::optional<int32_t> Points;
  KString Team;
};

// The rows are listed by rising ID, which is also the order the dataset shows them in. Row 4 has
// no name and row 5 no points, for the NULL cases; rows 1 and 8 differ in letter case alone.
std::vector<Diver> SeedDivers() {
  return {{1, KString(u"anna"), 9, u"Oslo"},
          {2, KString(u"Anders"), 4, u"Bergen"},
          {3, KString(u"bert"), 7, u"Oslo"},
          {4, std::nullopt, 5, u"Bergen"},
          {5, KString(u"annika"), std::nullopt, u"Oslo"},
          {6, KString(u"carl"), 8, u"Tromso"},
          {7, KString(u"dora"), 2, u"Oslo"},
          {8, KString(u"ANNA"), 6, u"Tromso"}};
}

// Keeps the same rows twice, in the stored table and in Rows. A test compares the IDs the filtered
// dataset shows with a written list or with what a C++ rule selects from Rows.
class DataSetFilters : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildDivers);
    Rows = SeedDivers();
    TKDBTable* table = NewTable(u"Divers");
    table->Open();
    for (const Diver& row : Rows) Insert(*table, row);
    table->Close();
    // Left closed, because the first test needs to set a filter before opening. The other tests
    // open it themselves.
    Divers = NewTable(u"Divers");
  }
  static void Insert(TDataSet& Table, const Diver& Row) {
    Table.InsertRecord({Variant(Row.ID), Row.Name ? Variant(*Row.Name) : Variant::Null(),
                        Row.Points ? Variant(*Row.Points) : Variant::Null(), Variant(Row.Team)});
  }
  // The IDs the dataset shows, first to last.
  static std::vector<int32_t> IDs(TDataSet& Table) {
    // The walk ends at the end of the dataset, and the first test relies on finding it there at
    // its next step.
    std::vector<int32_t> ids;
    for (Table.First(); !Table.ReadEof(); Table.Next())
      ids.push_back(Table.FieldByName(u"ID")->ReadAsInteger());
    return ids;
  }
  // The result comes in the order of Rows, so Rows must stay sorted by ID to compare equal with
  // the dataset.
  std::vector<int32_t> Expected(const std::function<bool(const Diver&)>& Rule) const {
    std::vector<int32_t> ids;
    for (const Diver& row : Rows)
      if (Rule(row)) ids.push_back(row.ID);
    return ids;
  }
  static int32_t CurrentID(TDataSet& Table) { return Table.FieldByName(u"ID")->ReadAsInteger(); }

  std::vector<Diver> Rows;
  TKDBTable* Divers = nullptr;  // owned by the test's owner; in primary-key order
};

TEST_F(DataSetFilters, TheSettersStoreAlwaysAndActOnlyOnAnOpenFilteredDataSet) {
  const std::vector<int32_t> all = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Step {
    const char* What;
    std::function<void(TKDBTable&)> Action;
    // Not looked at for steps that leave the dataset closed.
    std::vector<int32_t> Shown;
    bool Moves = true;  // to the first record
  };
  // Worked from the seed: Points > 5 keeps 9, 7, 8 and 6, which are IDs 1, 3, 6 and 8, and drops
  // row 5 because its Points is NULL. Points < 5 keeps rows 2 and 7. The last filter takes anna
  // and annika but neither Anders nor ANNA, since LIKE minds the case here.
  const std::vector<Step> steps = {
      {"Filter while closed is only stored", [](TKDBTable& T) { T.WriteFilter(u"Points > 5"); }, {}},
      {"Filtered while closed is only stored", [](TKDBTable& T) { T.WriteFiltered(true); }, {}},
      {"opening applies the stored filter", [](TKDBTable& T) { T.Open(); }, {1, 3, 6, 8}},
      {"Filter while filtered acts at once",
       [](TKDBTable& T) { T.WriteFilter(u"Team = 'Oslo'"); },
       {1, 3, 5, 7}},
      {"Filtered False shows every row", [](TKDBTable& T) { T.WriteFiltered(false); }, all},
      {"Filter while not filtered is only stored", [](TKDBTable& T) { T.WriteFilter(u"Points < 5"); }, all,
       false},
      {"Filtered True takes the stored text", [](TKDBTable& T) { T.WriteFiltered(true); }, {2, 7}},
      {"an empty Filter shows every row", [](TKDBTable& T) { T.WriteFilter(u""); }, all},
      {"a new Filter again",
       [](TKDBTable& T) { T.WriteFilter(u"Name LIKE 'a%' OR Points IS NULL"); },
       {1, 5}},
  };
  // The steps build on each other, each starting from the filter, the Filtered state and the
  // position the one before left. They can't be reordered or run alone.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.What);
    step.Action(*Divers);
    if (!Divers->ReadActive()) continue;
    if (step.Moves) {
      // Read before the walk below, so it is the setter itself that must have moved to the first
      // record.
      EXPECT_EQ(CurrentID(*Divers), step.Shown.front()) << "on the first record";
    } else {
      EXPECT_TRUE(Divers->ReadEof()) << "where the last walk left it";
    }
    EXPECT_EQ(IDs(*Divers), step.Shown);
  }
  // Setting Filtered to the value it has still moves to the first record.
  Divers->Last();
  Divers->WriteFiltered(true);
  EXPECT_EQ(CurrentID(*Divers), 1);
  EXPECT_EQ(Divers->ReadFilter(), u"Name LIKE 'a%' OR Points IS NULL");
  EXPECT_GE(Divers->ReadFilterExecutionTime(), 0.0);
  // Together with OnFilterRecord: a row must pass both.
  Divers->WriteOnFilterRecord([](TDataSet* DataSet, bool& Accept) {
    // The text filter passes rows 1 and 5, and this handler turns down row 1. Rows 3 and 7 would
    // please the handler but fail the text, so 5 alone remains.
    Accept = DataSet->FieldByName(u"Team")->ReadAsString() == u"Oslo" &&
             DataSet->FieldByName(u"ID")->ReadAsInteger() != 1;
  });
  EXPECT_EQ(IDs(*Divers), (std::vector<int32_t>{5}));
}

TEST_F(DataSetFilters, ARefusedTextCarriesTheParsersMessageAndChangesNothing) {
  Divers->Open();
  Divers->WriteFilter(u"Points > 5");
  Divers->WriteFiltered(true);
  // An unfinished comparison, an unknown column, and an expression that yields text instead of a
  // condition.
  for (const char16_t* text : {u"Points >", u"Nobody = 1", u"Team || 'x'"}) {
    SCOPED_TRACE(ToUtf8(text));
    try {
      Divers->WriteFilter(text);
      ADD_FAILURE() << "accepted";
    } catch (const EKDBError& E) {
      EXPECT_EQ(E.ErrorCode(), CursorFilterErrorCode);
      EXPECT_NE(ToUtf8(E.Message()).find("filter expression"), std::string::npos) << ToUtf8(E.Message());
    }
    EXPECT_EQ(Divers->ReadFilter(), u"Points > 5");
    EXPECT_EQ(IDs(*Divers), (std::vector<int32_t>{1, 3, 6, 8})) << "the former filter still acts";
  }
  Divers->WriteFiltered(false);
  // With Filtered off the broken text is stored without complaint. The error comes when Filtered
  // is switched on, and the switch must then stay off with the eight rows still showing.
  Divers->WriteFilter(u"Points >");
  EXPECT_EQ(ComponentErrorOf([&] { Divers->WriteFiltered(true); }), CursorFilterErrorCode);
  EXPECT_FALSE(Divers->ReadFiltered());
  EXPECT_EQ(IDs(*Divers).size(), Rows.size());
}

TEST_F(DataSetFilters, AFilterNoRowPassesLeavesAnEmptyDataSetAtBothEnds) {
  Divers->Open();
  // The highest Points in the seed is 9, so no row can pass.
  Divers->WriteFilter(u"Points > 1000");
  Divers->WriteFiltered(true);
  EXPECT_TRUE(Divers->ReadBof() && Divers->ReadEof());
  Divers->Last();
  EXPECT_TRUE(Divers->ReadBof() && Divers->ReadEof());
  Divers->First();
  EXPECT_TRUE(Divers->ReadBof() && Divers->ReadEof());
  // The record count follows the filter: 0 here and 8 again once Filtered is off.
  EXPECT_EQ(Divers->ReadRecordCount(), 0);
  Divers->WriteFiltered(false);
  EXPECT_EQ(Divers->ReadRecordCount(), static_cast<int32_t>(Rows.size()));
}

TEST_F(DataSetFilters, OptionsDecideCaseAndPartialMatching) {
  Divers->Open();
  struct OptionCase {
    const char16_t* Text;
    TFilterOptions Options;
    std::vector<int32_t> Shown;
  };
  // A star at the end compares the beginning: 'an*' finds anna and annika, and without regard to
  // case Anders and ANNA too. With foNoPartialCompare the star is an ordinary character and no
  // name matches. A lone star passes any name but not NULL, so row 4 is missing.
  const std::vector<OptionCase> cases = {
      {u"Name = 'anna'", {}, {1}},
      {u"Name = 'anna'", {foCaseInsensitive}, {1, 8}},
      {u"Name = 'an*'", {}, {1, 5}},
      {u"Name = 'an*'", {foCaseInsensitive}, {1, 2, 5, 8}},
      {u"Name = 'an*'", {foNoPartialCompare}, {}},
      {u"Name = '*'", {}, {1, 2, 3, 5, 6, 7, 8}},
  };
  Divers->WriteFiltered(true);
  for (const OptionCase& item : cases) {
    SCOPED_TRACE(ToUtf8(item.Text));
    Divers->WriteFilterOptions(item.Options);
    Divers->WriteFilter(item.Text);
    EXPECT_EQ(IDs(*Divers), item.Shown);
    // Cleared so that the options of the next case are set with no text in force, and the old text
    // is not run under them.
    Divers->WriteFilter(u"");
  }
}

TEST_F(DataSetFilters, FindingUsesTheFilterForOneMoveWhenNotFiltered) {
  Divers->Open();
  // Passes rows 1, 3 and 6, with 9, 7 and 8 points. Filtered stays off, so the ordinary Next below
  // still reaches row 4 with its 5 points.
  Divers->WriteFilter(u"Points >= 7");
  EXPECT_TRUE(Divers->FindFirst());
  EXPECT_EQ(CurrentID(*Divers), 1);
  EXPECT_TRUE(Divers->FindNext());
  EXPECT_EQ(CurrentID(*Divers), 3);
  Divers->Next();
  EXPECT_EQ(CurrentID(*Divers), 4) << "the filter was on for the find only";
  EXPECT_TRUE(Divers->FindLast());
  EXPECT_EQ(CurrentID(*Divers), 6);
  // Goes back from 6 to 3, passing over rows 5 and 4, which do not match.
  EXPECT_TRUE(Divers->FindPrior());
  EXPECT_EQ(CurrentID(*Divers), 3);
  Divers->WriteFilter(u"Points > 1000");
  EXPECT_FALSE(Divers->FindFirst());
  EXPECT_FALSE(Divers->ReadFound());
  Divers->WriteFilter(u"Team = 'Tromso'");
  Divers->WriteFiltered(true);
  EXPECT_TRUE(Divers->FindFirst());
  EXPECT_EQ(CurrentID(*Divers), 6);
  EXPECT_TRUE(Divers->FindNext());
  EXPECT_EQ(CurrentID(*Divers), 8);
  // Rows 6 and 8 are the only ones in Tromso, so a third find has nowhere to go and must say so.
  EXPECT_FALSE(Divers->FindNext());
}

// The child's side: its own engine and session on the folder, writing Divers on request.
[[noreturn]] void RunWriter(const KString& Folder, int ToParent, int FromParent) {
  try {
    LocalEngine engine(Folder);
    TKDBLocalExecutionServices execution;  // borrowed by the session, which goes first
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession(&execution);
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"Writer");
    LoginAsAdministrator(*session);
    std::unique_ptr<TKDBCursor> cursor(
        session->OpenDatabase(u"Pool", ltShared)->OpenTable(u"", u"Divers", false, false));
    for (int32_t batch = 0;; ++batch) {
      char command = 0;
      // A closed pipe ends the loop just like 'q', so the child does not wait on a parent that is
      // gone. Any other byte asks for one batch.
      if (::read(FromParent, &command, 1) != 1 || command == 'q') break;
      // Two new rows, then the lowest ID goes.
      for (int32_t added = 0; added < 2; ++added) {
        std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
        cursor->InitializeRow(*row);
        // Batch 0 gives 100 and 101, batch 1 gives 102 and 103. The parent computes the same
        // numbers for its own list, so the two formulas must change together.
        int32_t id = 100 + batch * 2 + added;
        // Values are addressed from 1 in the order of the table's columns: ID, Name, Points, Team.
        row->ReadValues().GetValue(1)->WriteAsInteger(id);
        row->ReadValues().GetValue(2)->WriteAsString(added == 0 ? u"anton" : u"zoe");
        if (added == 0)
          row->ReadValues().GetValue(3)->WriteNull(true);
        else
          row->ReadValues().GetValue(3)->WriteAsInteger(id % 10);
        row->ReadValues().GetValue(4)->WriteAsString(u"Oslo");
        if (!cursor->Insert(*row)) ::_exit(5);
      }
      cursor->First();
      std::unique_ptr<TKDBCursorRow> first = cursor->CreateRow(true);
      cursor->ReadCurrentRow(*first);
      if (!cursor->Delete(*first)) ::_exit(6);
      // Sent after both inserts and the delete, so the parent does not compare against half a
      // batch.
      if (!Send(ToParent, 'd')) ::_exit(2);
    }
    // _exit runs no destructors, so the cursor is released by hand.
    cursor.reset();
    ::_exit(0);
  } catch (...) {
    ::_exit(3);
  }
}

TEST_F(DataSetFilters, EveryKindOfFilterFollowsAnotherProcessWritingTheTable) {
  struct KindCase {
    const char16_t* Text;
    std::function<bool(const Diver&)> Rule;
  };
  // Each rule restates its filter text in C++. A NULL must not pass a comparison: the range rules
  // test for a value first, and comparing an empty optional with a number is simply false.
  const std::vector<KindCase> cases = {
      {u"Points > 5", [](auto& D) { return D.Points && *D.Points > 5; }},
      {u"Points BETWEEN 2 AND 6", [](auto& D) { return D.Points && *D.Points >= 2 && *D.Points <= 6; }},
      {u"Points IN (1, 3, 9)", [](auto& D) { return D.Points == 1 || D.Points == 3 || D.Points == 9; }},
      {u"Points IS NULL", [](auto& D) { return !D.Points; }},
      {u"Name LIKE 'an%'", [](auto& D) { return D.Name && D.Name->rfind(u"an", 0) == 0; }},
      {u"Team = 'Oslo' AND (Points < 4 OR Name = 'zoe')",
       [](auto& D) {
         return D.Team == u"Oslo" && ((D.Points && *D.Points < 4) || D.Name == KString(u"zoe"));
       }},
  };
  TForkedChild child;
  const KString folder = FFolder;
  ASSERT_TRUE(
      ForkChild(child, [&folder](int ToParent, int FromParent) { RunWriter(folder, ToParent, FromParent); }));
  // Opened after the fork, so the child does not start with a copy of an open dataset.
  Divers->Open();
  Divers->WriteFiltered(true);
  for (size_t batch = 0; batch < cases.size(); ++batch) {
    const KindCase& item = cases[batch];
    SCOPED_TRACE(ToUtf8(item.Text));
    // The filter is in force before the child writes. Rows that come and go afterwards must still
    // be judged by it.
    Divers->WriteFilter(item.Text);
    Divers->First();
    ASSERT_TRUE(Send(child.ToChild, 'w'));
    // Waits for the child's answer, so the batch is complete before the rows are compared.
    ASSERT_TRUE(Receive(child.FromChild, 'd'));
    for (int32_t added = 0; added < 2; ++added) {
      int32_t id = 100 + static_cast<int32_t>(batch) * 2 + added;
      Rows.push_back({id, KString(added == 0 ? u"anton" : u"zoe"),
                      added == 0 ? std::nullopt : std::optional<int32_t>(id % 10), u"Oslo"});
    }
    // The child removes the lowest ID, which is the front of this sorted list. The new IDs from
    // 100 upwards go to the back and keep it sorted.
    Rows.erase(Rows.begin());
    // Moves on from a record that may be gone: in the first batch the dataset stands on row 1,
    // which the child has just deleted.
    Divers->Next();
    // In the first batch, rows 100 with no points and 101 with 1 point fail Points > 5 and row 1
    // is gone, which leaves 3, 6 and 8.
    EXPECT_EQ(IDs(*Divers), Expected(item.Rule));
  }
  ASSERT_TRUE(Send(child.ToChild, 'q'));
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  // A zero status also confirms that no insert, delete or reply failed on the child's side.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kdb::testing
