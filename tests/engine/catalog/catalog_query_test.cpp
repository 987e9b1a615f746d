// Query shaping: what a compiled query's tree says about its result, whether it can be served
// directly over its source table (and through which index) or by one index look-up, and the
// columns and indexes of its result table; also routine and collation references.
#include "tests/engine/catalog/catalog_fakes.h"

namespace kdb::testing {
namespace {

// Fixture whose expected values all hang on the Scores table built below: column positions 1 to 4
// in the order added, and index positions 0 to 3 likewise. Reordering or inserting a column or
// index shifts the numbers in the tests' tables.
class QueryShapes : public CatalogFixture {
 protected:
  QueryShapes() {
    Scores = AddTable(u"Scores");
    Scores->AddColumn(u"Name", DataTypeCharacter, 20)->WriteDescription(u"Diver's name");
    Scores->AddColumn(u"Points", DataTypeInteger);
    Scores->AddColumn(u"Dive", DataTypeInteger);
    // Judge is in none of the indexes, so it serves as the negative case for ordering and for MAX.
    Scores->AddColumn(u"Judge", DataTypeInteger);
    // Index 0 has Points ascending. It can serve ORDER BY Points but not ORDER BY Points DESC; no
    // index is read backwards.
    Scores->AddIndex(0, {{u"Points", 0, false}});
    // Index 1, on Name then Dive, is the primary key in the expectations below. It is what a query
    // without ORDER BY is served by.
    Scores->AddIndex(1, {{u"Name", 0, false}, {u"Dive", 0, false}});
    // Index 2 has Dive descending, so ORDER BY Dive DESC finds it and plain ORDER BY Dive finds
    // nothing.
    Scores->AddIndex(0, {{u"Dive", 0, true}});
    Scores->AddIndex(4, {{u"Name", 0, false}});
  }

  // A compiled query; it lives as long as the fixture.
  TKDBExprToken* Compiled(KStringView Text) {
    // Bind must come before the text is compiled, since compiling resolves the table and column
    // names.
    auto query = std::make_unique<FakeViewQuery>(nullptr);
    Bind(*query);
    query->WriteExpression(Text);
    query->Compile();
    // Queries takes ownership here and leaves the local pointer null, so the tokens are read
    // through back(). Growing the vector moves the owning pointers, not the queries, so trees
    // returned earlier stay valid.
    Queries.push_back(std::move(query));
    return Queries.back()->ReadTokens();
  }

  FakeTable* Scores = nullptr;
  std::vector<std::unique_ptr<FakeViewQuery>> Queries;
};

TEST_F(QueryShapes, ShapeTestsReadTheClausesOfTheQuery) {
  struct Case {
    const char16_t* Text;
    // One flag per shape test, in the same order as the expectations in the loop. MergedInput is
    // false in each row because the rows are tested on their leading query; the member after it is
    // checked separately.
    bool NoTable, Grouped, Ordered, Merged, MergedInput, Distinct, SingleRow, Ranged;
  };
  // Pairs of rows differ in one clause. UNION counts as distinct and UNION ALL does not; COUNT(*)
  // with MAX is a single row, but COUNT(*) under GROUP BY is grouped and no longer a single row.
  const Case cases[] = {
      {u"SELECT 1", true, false, false, false, false, false, false, false},
      {u"SELECT Name FROM Scores", false, false, false, false, false, false, false, false},
      {u"SELECT Dive, COUNT(*) FROM Scores GROUP BY Dive", false, true, false, false, false, false, false,
       false},
      {u"SELECT Name FROM Scores ORDER BY Name", false, false, true, false, false, false, false, false},
      {u"SELECT DISTINCT Name FROM Scores", false, false, false, false, false, true, false, false},
      {u"SELECT Name FROM Scores UNION SELECT Name FROM Scores", false, false, false, true, false, true,
       false, false},
      {u"SELECT Name FROM Scores UNION ALL SELECT Name FROM Scores", false, false, false, true, false, false,
       false, false},
      {u"SELECT COUNT(*), MAX(Points) FROM Scores", false, false, false, false, false, false, true, false},
      {u"SELECT COUNT(*), Name FROM Scores GROUP BY Name", false, true, false, false, false, false, false,
       false},
      {u"SELECT Name FROM Scores RANGE 1 TO 10", false, false, false, false, false, false, false, true},
  };
  for (const Case& test : cases) {
    TKDBExprToken* query = Compiled(test.Text);
    SCOPED_TRACE(ToUtf8(test.Text));
    EXPECT_EQ(TKDBCatalog::ReturnsNoTableResult(query), test.NoTable);
    EXPECT_EQ(TKDBCatalog::ReturnsGroupedResult(query), test.Grouped);
    EXPECT_EQ(TKDBCatalog::ReturnsOrderedResult(query), test.Ordered);
    EXPECT_EQ(TKDBCatalog::ReturnsMergedResult(query), test.Merged);
    EXPECT_EQ(TKDBCatalog::ReturnsMergedInputResult(query), test.MergedInput);
    EXPECT_EQ(TKDBCatalog::ReturnsDistinctResult(query), test.Distinct);
    EXPECT_EQ(TKDBCatalog::ReturnsSingleRowResult(query), test.SingleRow);
    EXPECT_EQ(TKDBCatalog::ReturnsRangedResult(query), test.Ranged);
    EXPECT_FALSE(TKDBCatalog::ReturnsParamsResult(query));
  }
  // The member of a set operation carries its operator.
  TKDBExprToken* merged = Compiled(u"SELECT Name FROM Scores EXCEPT SELECT Name FROM Scores");
  // The leading query holds the next member in QueryNextQuerySlot, and it is that member, not the
  // leader, that reports being merged input.
  EXPECT_TRUE(TKDBCatalog::ReturnsMergedInputResult(merged->ReadArgument(QueryNextQuerySlot)));

  // Along a chain: which query merges the members after it, and which result is distinct. A
  // parenthesised member leads the chain inside its parentheses.
  struct ChainCase {
    const char16_t* Text;
    const char* Merges;    // per query of the chain, in text order
    const char* Distinct;  // the same
  };
  // A query that leads a chain is distinct by the operator of the member after it, any other
  // member by the operator it carries itself, and SELECT DISTINCT makes either distinct. In the
  // second row the first query leads with EXCEPT ALL (0), the second leads inside the parentheses
  // with UNION (1), and the third carries that UNION (1), giving 011.
  const ChainCase chains[] = {
      {u"SELECT Name FROM Scores UNION ALL SELECT Name FROM Scores EXCEPT SELECT Name FROM Scores "
       u"INTERSECT ALL SELECT Name FROM Scores",
       "1000", "0010"},
      {u"SELECT Name FROM Scores EXCEPT ALL (SELECT Name FROM Scores UNION SELECT Name FROM Scores)", "110",
       "011"},
      {u"SELECT Name FROM Scores UNION (SELECT Name FROM Scores EXCEPT ALL SELECT Name FROM Scores)", "110",
       "100"},
      {u"SELECT DISTINCT Name FROM Scores UNION ALL SELECT DISTINCT Name FROM Scores", "10", "11"},
  };
  for (const ChainCase& chain : chains) {
    std::string merges, distinct;
    // The text is compiled once, in the initialiser; each step then follows the same tree to the
    // next member, also into parentheses, until the slot is null. The string length therefore
    // checks the number of members too.
    for (TKDBExprToken* query = Compiled(chain.Text); query != nullptr;
         query = query->ReadArgument(QueryNextQuerySlot)) {
      merges += TKDBCatalog::MergesSetOperationChain(query) ? "1" : "0";
      distinct += TKDBCatalog::ReturnsDistinctResult(query) ? "1" : "0";
    }
    EXPECT_EQ(merges, chain.Merges) << ToUtf8(chain.Text);
    EXPECT_EQ(distinct, chain.Distinct) << ToUtf8(chain.Text);
  }
}

TEST_F(QueryShapes, LiveResultsNeedAnIndexServingTheOrder) {
  struct Case {
    const char16_t* Text;
    bool Live;
    int32_t Index;
  };
  // An index has to match both direction and leading column. ORDER BY Name takes index 1 although
  // index 3 also starts with Name. DISTINCT needs the selected columns to be the whole key in key
  // order: Name, Dive passes, while Dive, Name and Name alone fail. With ORDER BY the ordering
  // index is used instead, but the ordered column must be selected: Dive DESC gives index 2,
  // whereas Points fails despite index 0.
  const Case cases[] = {
      {u"SELECT * FROM Scores ORDER BY Points", true, 0},
      {u"SELECT * FROM Scores ORDER BY Points DESC", false, -1},
      {u"SELECT * FROM Scores ORDER BY Dive DESC", true, 2},
      {u"SELECT * FROM Scores ORDER BY Dive", false, -1},
      {u"SELECT * FROM Scores ORDER BY Name", true, 1},
      {u"SELECT * FROM Scores ORDER BY Judge", false, -1},
      {u"SELECT Name, Points FROM Scores WHERE Points > 3", true, 1},
      {u"SELECT DISTINCT Name, Dive FROM Scores", true, 1},
      {u"SELECT DISTINCT Dive, Name FROM Scores", false, -1},
      {u"SELECT DISTINCT Name FROM Scores", false, -1},
      {u"SELECT DISTINCT Name, Dive FROM Scores ORDER BY Dive DESC", true, 2},
      {u"SELECT DISTINCT Name, Dive FROM Scores ORDER BY Points", false, -1},
      {u"SELECT COUNT(*) FROM Scores", false, -1},
      {u"SELECT Dive FROM Scores GROUP BY Dive", false, -1},
      {u"SELECT Name FROM Scores UNION SELECT Name FROM Scores", false, -1},
      {u"SELECT 1", false, -1},
  };
  for (const Case& test : cases) {
    // 99 matches none of the expected indexes, so a live result that leaves the output unset
    // fails. The index is compared for live results alone.
    int32_t index = 99;
    EXPECT_EQ(Catalog.ReturnsLiveResult(Compiled(test.Text), index), test.Live) << ToUtf8(test.Text);
    if (test.Live) {
      EXPECT_EQ(index, test.Index) << ToUtf8(test.Text);
    }
  }
}

TEST_F(QueryShapes, LiveResultWithoutPrimaryKeyUsesTheFirstIndex) {
  FakeTable* plain = AddTable(u"Plain");
  plain->AddColumn(u"A", DataTypeInteger);
  int32_t index = 99;
  // Plain is given no index at all, yet the result is still live and the index is reported as 0,
  // not as -1 or an error.
  EXPECT_TRUE(Catalog.ReturnsLiveResult(Compiled(u"SELECT A FROM Plain"), index));
  EXPECT_EQ(index, 0);
}

TEST_F(QueryShapes, FunctionResultsAreCountOfAllOrMinAndMaxOfAnIndexedColumn) {
  struct Case {
    const char16_t* Text;
    bool Function;
  };
  // The argument decides, not the filter: MIN(Dive) stays a function result with a WHERE clause,
  // and a descending index serves it as well. COUNT of a named column fails even though Points is
  // indexed, and so does a second aggregate beside MAX(Points).
  const Case cases[] = {
      {u"SELECT COUNT(*) FROM Scores", true},
      {u"SELECT COUNT(Points) FROM Scores", false},
      {u"SELECT MAX(Points) FROM Scores", true},
      {u"SELECT MIN(Dive) FROM Scores WHERE Points > 1", true},
      {u"SELECT MAX(Name) FROM Scores", true},
      {u"SELECT MAX(Judge) FROM Scores", false},
      {u"SELECT MAX(Points), COUNT(*) FROM Scores", false},
      {u"SELECT SUM(Points) FROM Scores", false},
  };
  for (const Case& test : cases)
    EXPECT_EQ(Catalog.ReturnsFunctionResult(Compiled(test.Text)), test.Function) << ToUtf8(test.Text);
}

TEST_F(QueryShapes, ResultTableHasTheItemsWithOriginsAndTheIndexesTheQueryNeeds) {
  RecordedResultTable table;
  Catalog.BuildResultTable(Compiled(u"SELECT Name, Points + 1 AS Next FROM Scores"), table, true, true);
  // Each entry reads name, type and length, then description and origin. The plain column inherits
  // both from Scores; the computed Next has neither. __RowID takes position 0, so selected items
  // count from 1 in the index texts.
  EXPECT_EQ(table.Columns,
            (std::vector<std::string>{"__RowID", "Name 1(20) 'Diver's name' <Scores.Name>", "Next 6"}));
  // The primary key is on Name and Dive, but Dive is not selected, so the default order keeps just
  // Name at position 1.
  EXPECT_EQ(table.Indexes, std::vector<std::string>{"__OrderBy: 1"}) << "the primary key's selected column";
  EXPECT_EQ(table.Steps, (std::vector<std::string>{"primary key", "validate"}));

  struct Case {
    const char16_t* Text;
    std::vector<std::string> Indexes;
  };
  // Without ORDER BY, the default order uses the selected primary key columns in select-list
  // order, so Dive, Name gives 1 2. When none is selected it falls back to position 0, the row id.
  // Grouping drops this default order, leaving __GroupBy unless ORDER BY is written. EXCEPT ALL
  // gets a __Distinct index although it keeps duplicates, while UNION ALL gets none.
  const std::vector<Case> cases = {
      {u"SELECT Dive, COUNT(*) AS N FROM Scores GROUP BY Dive", {"__GroupBy: 1"}},
      {u"SELECT Dive, COUNT(*) AS N FROM Scores GROUP BY Dive ORDER BY N DESC",
       {"__GroupBy: 1", "__OrderBy: 2 desc"}},
      {u"SELECT Points FROM Scores", {"__OrderBy: 0"}},
      {u"SELECT Dive, Name FROM Scores", {"__OrderBy: 1 2"}},
      {u"SELECT DISTINCT Points, Dive FROM Scores", {"__Distinct: 1 2", "__OrderBy: 2"}},
      {u"SELECT Points FROM Scores UNION ALL SELECT Dive FROM Scores", {"__OrderBy: 0"}},
      {u"SELECT Points FROM Scores UNION SELECT Dive FROM Scores", {"__Distinct: 1", "__OrderBy: 0"}},
      {u"SELECT Points FROM Scores EXCEPT ALL SELECT Dive FROM Scores", {"__Distinct: 1", "__OrderBy: 0"}},
      {u"SELECT Points FROM Scores ORDER BY Points DESC", {"__OrderBy: 1 desc"}},
  };
  for (const Case& test : cases) {
    RecordedResultTable shaped;
    // Set before the build because the builder asks the table about itself; the primary key step
    // then has to be absent.
    shaped.BaseTable = false;
    Catalog.BuildResultTable(Compiled(test.Text), shaped, true, false);
    EXPECT_EQ(shaped.Indexes, test.Indexes) << ToUtf8(test.Text);
    EXPECT_EQ(shaped.Steps, std::vector<std::string>{"validate"})
        << "no primary key for a table that is not stored";
  }
}

TEST_F(QueryShapes, LiveResultTableNamesItsColumnsAfterTheSource) {
  RecordedResultTable table;
  Catalog.BuildLiveResultTable(Compiled(u"SELECT Name AS Diver, Points * 2 AS Twice FROM Scores"), table);
  // The alias replaces the column's name, while its description and origin still come from
  // Scores.Name.
  EXPECT_EQ(table.Columns,
            (std::vector<std::string>{"__RowID", "Diver 1(20) 'Diver's name' <Scores.Name>", "Twice 6"}));
  // Validation is the sole step: unlike a stored result table, a live one is given no primary key.
  EXPECT_EQ(table.Steps, std::vector<std::string>{"validate"});
}

TEST_F(QueryShapes, PublishedUpdatesTableHasItsFixedShape) {
  RecordedResultTable table;
  Catalog.BuildUpdatesTable(table);
  // No query is passed in, so names, types and order are fixed by the builder. Readers of
  // published updates may depend on them, and the index positions below count __RowID as 0.
  EXPECT_EQ(table.Columns, (std::vector<std::string>{"__RowID", "TableName 1(80) ci", "UpdateType 1(15) ci",
                                                     "UpdateTimeStamp 12", "Manifest 3/150 ci",
                                                     "KeyData 3/150 ci", "RowData 3/150 ci"}));
  EXPECT_EQ(table.Indexes, (std::vector<std::string>{"TableName@1", "UpdateType@2", "UpdateTimeStamp@3"}));
  EXPECT_EQ(table.Steps, std::vector<std::string>{"system constraint"});
}

TEST_F(QueryShapes, FunctionsAndProceduresResolveThroughTheDefaultSchema) {
  FakeRoutine* bonus = AddRoutine(u"Bonus", true);
  bonus->Params.push_back({u"Base", toINPUT, {DataTypeInteger}});
  bonus->Result = {DataTypeFloat};
  TKDBExprToken* query = Compiled(u"SELECT Bonus(Points) AS B FROM Scores");
  // Walks from the select list to its first item and then to that item's expression, which is the
  // call to Bonus.
  TKDBExprToken* call =
      query->ReadArgument(QuerySelectSlot)->ReadArgument(0)->ReadArgument(SelectColumnExprSlot);
  // The type is the routine's declared result, not the integer type of the Points argument.
  EXPECT_EQ(call->ReadDataType(), DataTypeFloat);
  EXPECT_EQ(call->ReadPosition(), 0);

  // The caller owns the returned token, hence the unique_ptr. The name matches regardless of case,
  // and parameters count from 0.
  std::unique_ptr<TKDBExprToken> param(Catalog.GetFunctionParamToken(u"bonus", 0));
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->ReadName(), u"Base");
  EXPECT_EQ(param->ReadDataType(), DataTypeInteger);
  // Bonus has one parameter, so 1 and -1 are both out of range. These and an unknown function
  // return null rather than raising an error.
  EXPECT_EQ(Catalog.GetFunctionParamToken(u"Bonus", 1), nullptr);
  EXPECT_EQ(Catalog.GetFunctionParamToken(u"Bonus", -1), nullptr);
  EXPECT_EQ(Catalog.GetFunctionParamToken(u"Malus", 0), nullptr);

  FakeRoutine* reset = AddRoutine(u"Reset", false);
  reset->Params.push_back({u"Round", toINPUT, {DataTypeInteger}});
  // The routine look-up finds procedures as well, whereas the function look-up refuses the same
  // name below.
  std::unique_ptr<TKDBExprToken> procedureParam(Catalog.GetRoutineParamToken(u"Reset", 0));
  ASSERT_NE(procedureParam, nullptr);
  EXPECT_EQ(procedureParam->ReadName(), u"Round");
  EXPECT_EQ(Catalog.GetFunctionParamToken(u"Reset", 0), nullptr) << "procedures are not functions";

  auto wrong = std::make_unique<FakeViewQuery>(nullptr);
  Bind(*wrong);
  wrong->WriteExpression(u"SELECT Malus(Points) FROM Scores");
  // Inside a query an unknown function is an error, not a null. Column 8 is where Malus starts,
  // after the seven characters of "SELECT ".
  EKDBException error = CaughtError([&] { wrong->Compile(); });
  EXPECT_EQ(ToUtf8(error.ErrorMsg()),
            "An error was found in the view at line 1 and column 8 (The function Malus does not exist in the "
            "schema "
            "Default)");
}

TEST_F(QueryShapes, CollationNamesResolveWithTheirIgnoreFlags) {
  std::unique_ptr<TKDBConfigObject> collation = Config.ReadCollations()->GetNewObject();
  // Only the base name ENU is registered. The id and name are written before Add, which takes the
  // object over.
  collation->WriteID(1033);
  collation->WriteName(u"ENU");
  Config.ReadCollations()->Add(std::move(collation));
  TKDBExprToken token;
  token.WriteName(u"ENU_CI_AI");
  Catalog.ResolveToken(&token, ttCOLLATIONREF, false, nullptr, nullptr, u"", u"");
  // The suffixes _CI and _AI are split off as flags, so the comparison masks the value to its low
  // 20 bits and expects the registered id there. Kana stays off because no suffix asks for it.
  EXPECT_EQ(token.ReadCollation() & 0xFFFFF, 1033);
  EXPECT_TRUE(token.ReadIgnoreCase());
  EXPECT_TRUE(token.ReadIgnoreAccent());
  EXPECT_FALSE(token.ReadIgnoreKana());
  token.WriteName(u"XYZ");
  // An unknown base name raises error 401 instead of leaving the token with the collation it had
  // from the earlier call.
  EXPECT_EQ(CaughtError([&] {
              Catalog.ResolveToken(&token, ttCOLLATIONREF, false, nullptr, nullptr, u"", u"");
            }).ErrorCode(),
            401);
}

TEST_F(QueryShapes, ColumnsOfTablesAreKnownByNameToThePlainColumnTest) {
  TKDBExprToken table;
  table.WriteTokenType(ttTABLEREF);
  table.WriteName(u"Scores");
  TKDBExprToken column;
  column.WriteTokenType(ttCOLUMNREF);
  column.WriteName(u"points");
  // The tokens are built by hand and never compiled, so the match rests on the names alone; points
  // finds Points regardless of case.
  EXPECT_TRUE(Catalog.IsColumnOfTable(&table, &column, nullptr));
  column.WriteName(u"Rank");
  EXPECT_FALSE(Catalog.IsColumnOfTable(&table, &column, nullptr));
  table.WriteName(u"Nope");
  // An unknown table gives false, not an error.
  EXPECT_FALSE(Catalog.IsColumnOfTable(&table, &column, nullptr));
}

TEST_F(QueryShapes, TextIndexesAreFoundThroughUpdateableViews) {
  auto query = std::make_unique<FakeViewQuery>(nullptr);
  Bind(*query);
  // CONTAINS on Name must compile against the base table first, before the same column is reached
  // through a view.
  query->WriteExpression(u"SELECT Points FROM Scores WHERE Name CONTAINS 'Lee'");
  query->Compile();
  EXPECT_TRUE(query->ReadCompiled());

  FakeTable* view = AddView(u"Divers", u"SELECT Name AS Diver FROM Scores", true);
  view->Compile();
  // Links the view's Diver to Scores.Name, so the search can follow the renamed column to the
  // table that has the index. It is set after Compile, once the view's columns exist.
  view->Columns.Column(1)->Base = Scores->Columns.Column(1);
  TKDBExprToken diver;
  diver.WriteTokenType(ttCOLUMNREF);
  diver.WriteName(u"Diver");
  EXPECT_TRUE(Catalog.HasTextIndexForToken(&diver, nullptr, view, u"", u""));
  // The link to Scores.Name remains, so the changed answer comes from Updateable alone.
  view->Updateable = false;
  EXPECT_FALSE(Catalog.HasTextIndexForToken(&diver, nullptr, view, u"", u""));
}

}  // namespace
}  // namespace kdb::testing
