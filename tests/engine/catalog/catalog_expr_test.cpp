// Catalog expressions: texts of catalog objects compile with the session's parser and validator,
// resolve their names through the catalog, and report every failure as SQL error 700 with the
// text's own type word, line and column.
#include "engine/catalog/kdbconfig_database.h"
#include "tests/engine/catalog/catalog_fakes.h"

namespace kdb::testing {
namespace {

class CatalogExpressions : public CatalogFixture {
 protected:
  // The order of these calls fixes the positions that the tests check: the hidden row id takes 0,
  // then Name is 1, Points 2, Dive 3 and Total 4.
  CatalogExpressions() {
    Scores = AddTable(u"Scores");
    Scores->AddColumn(u"Name", DataTypeCharacter, 20)->WriteDescription(u"Diver's name");
    Scores->AddColumn(u"Points", DataTypeInteger);
    Scores->AddColumn(u"Dive", DataTypeInteger);
    Total = Scores->AddColumn(u"Total", DataTypeInteger);
  }

  // A compiled expression of Total's kind, bound to the catalog.
  template <typename TExpr>
  std::unique_ptr<TExpr> ColumnText(KStringView Text, FakeColumn* Column = nullptr) {
    // Without a Column the text belongs to Total, so errors carry that name and a computed
    // expression has to yield an integer. Compile is left to the caller.
    auto expr = std::make_unique<TExpr>(Column != nullptr ? Column : Total);
    Bind(*expr);
    expr->WriteExpression(Text);
    return expr;
  }

  std::unique_ptr<FakeViewQuery> QueryText(KStringView Text) {
    auto query = std::make_unique<FakeViewQuery>(nullptr);
    Bind(*query);
    query->WriteExpression(Text);
    return query;
  }

  // A database of the configuration (its catalog not read); borrowed.
  TKDBDatabaseContainer* AddDatabase(KStringView Name) {
    std::unique_ptr<TKDBConfigObject> item = Config.ReadDatabases()->GetNewObject(nullptr);
    item->WriteName(Name);
    return static_cast<TKDBDatabaseContainer*>(Config.ReadDatabases()->Add(std::move(item)));
  }

  // Both pointers are borrowed; the table list of the Default schema owns the table, and its
  // columns live inside it.
  FakeTable* Scores = nullptr;
  FakeColumn* Total = nullptr;
};

TEST_F(CatalogExpressions, ColumnExpressionResolvesColumnsOfItsTableAndReportsThem) {
  auto expr = ColumnText<TKDBComputedColumnExpr>(u"Points + Dive");
  expr->Compile();
  ASSERT_TRUE(expr->ReadCompiled());
  TKDBExprToken* tree = expr->ReadTokens();
  EXPECT_EQ(tree->ReadDataType(), DataTypeInteger);
  EXPECT_EQ(tree->ReadLeftToken()->ReadPosition(), 2) << "position of Points in its table";
  EXPECT_EQ(tree->ReadRightToken()->ReadPosition(), 3);
  // Names are reported in the order they stand in the text, and "compiled" comes last, once the
  // whole text has been resolved.
  EXPECT_EQ(Total->Reports, (std::vector<std::string>{"column Points", "column Dive", "compiled"}));
  expr->Decompile();
  EXPECT_EQ(Total->Reports.back(), "decompiled");
  EXPECT_EQ(expr->GetDefaultSchemaName(nullptr), u"Default");
  EXPECT_EQ(expr->GetDefaultTableName(nullptr), u"Scores");
  EXPECT_EQ(expr->GetCurrentTable(), Scores);
}

TEST_F(CatalogExpressions, ErrorsNameTheTextAndItsPlace) {
  struct Case {
    std::function<std::unique_ptr<TKDBCatalogExpr>()> Make;
    std::string Expected;
  };
  const Case cases[] = {
      {[&] { return ColumnText<TKDBComputedColumnExpr>(u"Pointz + 1"); },
       "An error was found in the Total computed column expression at line 1 and column 1 (The column Pointz "
       "does "
       "not exist in the table Scores)"},
      {[&] { return ColumnText<TKDBGeneratedColumnExpr>(u"1 +\r\n   Dives"); },
       "An error was found in the Total generated column expression at line 2 and column 4 (The column Dives "
       "does "
       "not exist in the table Scores)"},
      {[&] { return ColumnText<TKDBDefaultColumnExpr>(u"Nope"); },
       "An error was found in the Total column default expression at line 1 and column 1 (The column Nope "
       "does not "
       "exist in the table Scores)"},
      {[&] { return QueryText(u"SELECT Name\r\nFROM Results"); },
       "An error was found in the view at line 2 and column 6 (The table or view Results does not exist in "
       "the "
       "schema Default)"},
      {[&] { return QueryText(u"SELECT Name FROM Information.Scores"); },
       "An error was found in the view at line 1 and column 18 (The table or view Scores does not exist in "
       "the "
       "schema Information)"},
      {[&] { return QueryText(u"SELECT Name FROM Elsewhere.Scores"); },
       "An error was found in the view at line 1 and column 18 (The database Elsewhere does not exist)"},
  };
  for (const Case& test : cases) {
    std::unique_ptr<TKDBCatalogExpr> expr = test.Make();
    EKDBException error = CaughtError([&] { expr->Compile(); });
    EXPECT_EQ(error.ErrorCode(), SQLErrorCode);
    EXPECT_EQ(ToUtf8(error.ErrorMsg()), test.Expected);
    EXPECT_FALSE(expr->ReadCompiled());
  }
}

TEST_F(CatalogExpressions, ColumnExpressionMustYieldTheColumnsType) {
  // Name resolves, but it is text while Total is an integer, so the failure comes from the type
  // check and not from the lookup.
  auto expr = ColumnText<TKDBComputedColumnExpr>(u"Name");
  EKDBException error = CaughtError([&] { expr->Compile(); });
  EXPECT_EQ(error.ErrorCode(), SQLErrorCode);
  // Searching backwards from index 0 can match only at the start, so this is a test for the
  // prefix; the reason in brackets is left open.
  EXPECT_EQ(error.ErrorMsg().rfind(u"An error was found in the Total computed column expression", 0), 0u)
      << ToUtf8(error.ErrorMsg());
}

TEST_F(CatalogExpressions, QueryResolvesColumnsWithPositionsDescriptionsAndStarExpansion) {
  auto query = QueryText(u"SELECT * FROM Scores WHERE Points > 10");
  query->Compile();
  TKDBExprToken* select = query->ReadTokens()->ReadArgument(QuerySelectSlot);
  ASSERT_EQ(select->ReadNumArguments(), 4) << "every visible column, the row id left out";
  std::vector<std::string> names;
  for (int32_t index = 0; index < select->ReadNumArguments(); ++index)
    names.push_back(ToUtf8(select->ReadArgument(index)->ReadCorrelationName()));
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Points", "Dive", "Total"}));
  TKDBExprToken* name = select->ReadArgument(0)->ReadArgument(SelectColumnExprSlot);
  EXPECT_EQ(name->ReadPosition(), 1);
  EXPECT_EQ(name->ReadLength(), 20);
  EXPECT_EQ(name->ReadCorrelationDescription(), u"Diver's name");
}

TEST_F(CatalogExpressions, UpdateableViewsPassColumnsThroughToTheirBaseTable) {
  FakeTable* view = AddView(u"Board", u"SELECT Name, Points FROM Scores", true);
  // The view takes its columns from its compiled query, so they exist only after this call; index
  // 0 is the row id, and 1 and 2 are Name and Points.
  view->Compile();
  // The fake view does not link its columns by itself; without the links a column would count as
  // its own base.
  view->Columns.Column(1)->Base = Scores->Columns.Column(1);
  view->Columns.Column(2)->Base = Scores->Columns.Column(2);
  auto query = QueryText(u"SELECT Points FROM Board");
  query->Compile();
  TKDBExprToken* points =
      query->ReadTokens()->ReadArgument(QuerySelectSlot)->ReadArgument(0)->ReadArgument(SelectColumnExprSlot);
  EXPECT_EQ(points->ReadOriginName(), u"Points");
  EXPECT_EQ(points->ReadPosition(), 2) << "the base table's position";
  // True follows an updateable view down to the table beneath it; false stops at the source named
  // in the query.
  EXPECT_EQ(Catalog.GetQuerySourceTable(query->ReadTokens(), true), Scores);
  EXPECT_EQ(Catalog.GetQuerySourceTable(query->ReadTokens(), false), view);
}

TEST_F(CatalogExpressions, DerivedTablesBecomeTemporaryViewsWithUniqueNamesUntilDecompiled) {
  std::vector<std::string> added;
  Catalog.WriteOnAddTemporaryView([&](TKDBConfigObject* View) { added.push_back(ToUtf8(View->ReadName())); });
  // Both texts use the alias d. A number is added to make the view names unique, giving d1 and d2,
  // while the internal name keeps the alias.
  auto first = QueryText(u"SELECT d.Points FROM (SELECT Points FROM Scores) d");
  auto second = QueryText(u"SELECT d.Points FROM (SELECT Points FROM Scores WHERE Dive = 1) d");
  first->Compile();
  second->Compile();
  EXPECT_EQ(added, (std::vector<std::string>{"d1", "d2"}));
  TKDBSchemaList* views = Catalog.ReadDefaultSchema()->ReadTemporaryViews();
  ASSERT_EQ(views->ReadCount(), 2);
  EXPECT_EQ(views->GetObject(0)->ReadInternalName(), u"d");
  EXPECT_TRUE(views->GetObject(0)->ReadTemporary());
  TKDBExprToken* source = first->ReadTokens()->ReadArgument(QueryFromSlot)->ReadArgument(0);
  EXPECT_EQ(source->ReadID(), views->GetObject(0)->ReadID());
  EXPECT_EQ(source->ReadName(), u"d1");

  first->Decompile();
  EXPECT_EQ(views->ReadCount(), 1) << "released with the text that made it";
  EXPECT_EQ(views->GetObject(0)->ReadName(), u"d2");
  second.reset();
  EXPECT_EQ(views->ReadCount(), 0);
}

TEST_F(CatalogExpressions, RemovedTemporaryViewsGoToTheHandler) {
  std::vector<std::string> removed;
  // With a handler set, taking the view out of its list and freeing it is the handler's work. View
  // comes by reference so that the caller's pointer is cleared too, and the name is read first
  // because the object is gone afterwards.
  Catalog.WriteOnRemoveTemporaryView([&](TKDBConfigObject*& View) {
    removed.push_back(ToUtf8(View->ReadName()));
    Catalog.ReadDefaultSchema()->ReadTemporaryViews()->Remove(View);
    FreeAndNilObject(View);
  });
  auto query = QueryText(u"SELECT x.Points FROM (SELECT Points FROM Scores) x");
  query->Compile();
  query->Decompile();
  EXPECT_EQ(removed, std::vector<std::string>{"x1"});
}

TEST_F(CatalogExpressions, FailedDerivedTableLeavesNoView) {
  auto query = QueryText(u"SELECT d.Points FROM (SELECT Pointz FROM Scores) d");
  EKDBException error = CaughtError([&] { query->Compile(); });
  EXPECT_EQ(error.ErrorCode(), SQLErrorCode);
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadTemporaryViews()->ReadCount(), 0);

  // A failure of the outer query after the view was made releases it with the tree.
  auto outer = QueryText(u"SELECT d.Nope FROM (SELECT Points FROM Scores) d");
  EXPECT_EQ(CaughtError([&] { outer->Compile(); }).ErrorCode(), SQLErrorCode);
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadTemporaryViews()->ReadCount(), 0);

  // An error thrown by the handler ends the compile; its text shows up in brackets as the reason,
  // and the view that was being announced does not stay in the list.
  Catalog.WriteOnAddTemporaryView([&](TKDBConfigObject*) { throw EKDBException(999, u"refused"); });
  auto refused = QueryText(u"SELECT d.Points FROM (SELECT Points FROM Scores) d");
  error = CaughtError([&] { refused->Compile(); });
  EXPECT_NE(error.ErrorMsg().find(u"(refused)"), KString::npos) << ToUtf8(error.ErrorMsg());
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadTemporaryViews()->ReadCount(), 0);
}

TEST_F(CatalogExpressions, TriggerStatementsBindRowColumnsByTheTriggersEvent) {
  struct Case {
    const char16_t* Text;
    bool Compiles;
  };
  // An update or ALL trigger has both rows, an insert has NewRow alone and a delete OldRow alone;
  // that gives the two cases that must fail.
  const Case cases[] = {
      {u"CREATE TRIGGER \"T\" BEFORE UPDATE ON \"Scores\" WHEN NewRow.Points > OldRow.Points BEGIN END",
       true},
      {u"CREATE TRIGGER \"T\" BEFORE INSERT ON \"Scores\" WHEN NewRow.Points > 0 BEGIN END", true},
      {u"CREATE TRIGGER \"T\" BEFORE INSERT ON \"Scores\" WHEN OldRow.Points > 0 BEGIN END", false},
      {u"CREATE TRIGGER \"T\" AFTER DELETE ON \"Scores\" WHEN NewRow.Points > 0 BEGIN END", false},
      {u"CREATE TRIGGER \"T\" AFTER DELETE ON \"Scores\" WHEN OldRow.Points > 0 BEGIN END", true},
      {u"CREATE TRIGGER \"T\" AFTER ALL ON \"Scores\" WHEN OldRow.Dive = NewRow.Dive BEGIN END", true},
  };
  for (const Case& test : cases) {
    TKDBCatalogStatement statement(Scores);
    Bind(statement);
    statement.WriteExpression(test.Text);
    if (test.Compiles) {
      statement.Compile();
      EXPECT_TRUE(statement.ReadCompiled()) << ToUtf8(test.Text);
      EXPECT_EQ(statement.GetDefaultTableName(nullptr), u"Scores");
    } else {
      EKDBException error = CaughtError([&] { statement.Compile(); });
      // A row name the event does not offer is reported as a missing row identifier, not as an
      // unknown column.
      EXPECT_NE(error.ErrorMsg().find(u"the column reference must be prefaced with a row identifier"),
                KString::npos)
          << ToUtf8(test.Text) << ": " << ToUtf8(error.ErrorMsg());
    }
  }
}

TEST_F(CatalogExpressions, RoutineErrorsCarryTheRoutinesNameAndKind) {
  FakeRoutine* tally = AddRoutine(u"Tally", false);
  TKDBProcedureRoutine body(tally);
  Bind(body);
  body.WriteExpression(
      u"PROCEDURE \"Tally\" ()\r\nBEGIN\r\n  DECLARE X INTEGER;\r\n  SET X = Nothing;\r\nEND");
  EKDBException error = CaughtError([&] { body.Compile(); });
  EXPECT_EQ(error.ErrorCode(), SQLErrorCode);
  EXPECT_EQ(error.ErrorMsg().rfind(u"An error was found in the Tally procedure at line 4", 0), 0u)
      << ToUtf8(error.ErrorMsg());

  FakeRoutine* score = AddRoutine(u"Score", true);
  TKDBFunctionRoutine function(score);
  Bind(function);
  function.WriteExpression(u"FUNCTION \"Score\" () RETURNS INTEGER\r\nBEGIN\r\n  RETURN 1;\r\nEND");
  function.Compile();
  // The type name joins the owner's name with the kind given by the routine class; the fake owner
  // itself would say just "routine".
  EXPECT_EQ(function.ReadTypeName(), u"Score function");
}

TEST_F(CatalogExpressions, RenamingARoutineKeepsHowItsNameWasWritten) {
  struct Case {
    const char16_t* Before;
    const char16_t* After;
  };
  // Quotes stay if they were there and are not added if they were not, even for a name with a
  // blank in it. In the last case a blank is put before the parenthesis that followed the old name
  // directly.
  const Case cases[] = {
      {u"PROCEDURE \"Tally\" (IN \"X\" INTEGER) BEGIN END",
       u"PROCEDURE \"Count Up\" (IN \"X\" INTEGER) BEGIN END"},
      {u"PROCEDURE Tally (IN \"X\" INTEGER) BEGIN END", u"PROCEDURE Count Up (IN \"X\" INTEGER) BEGIN END"},
      {u"FUNCTION \"Tally\"() RETURNS INTEGER BEGIN RETURN 1; END",
       u"FUNCTION \"Count Up\" () RETURNS INTEGER BEGIN RETURN 1; END"},
  };
  FakeRoutine* owner = AddRoutine(u"Tally", false);
  for (const Case& test : cases) {
    TKDBCatalogRoutine body(owner);
    body.WriteExpression(test.Before);
    // Cleared in each pass, or the mark from an earlier rename would satisfy the check.
    Catalog.WriteModified(false);
    body.Rename(u"Count Up");
    EXPECT_EQ(body.ReadExpression(), test.After);
    EXPECT_TRUE(Catalog.ReadModified()) << "a changed text marks its owner modified";
  }
}

TEST_F(CatalogExpressions, BuildWritesTheCompiledTextInOneLine) {
  auto expr = ColumnText<TKDBComputedColumnExpr>(u"Points\r\n  +   Dive");
  // Build writes from the compiled tokens rather than copying the text, so the compile comes
  // first; line breaks and extra blanks are lost and names come out quoted.
  expr->Compile();
  EXPECT_EQ(expr->Build(nullptr, false, false, false), u"\"Points\" + \"Dive\"");
}

TEST_F(CatalogExpressions, ColumnExpressionOutsideACatalogSeesOnlyItsOwnList) {
  // A list without a catalog, and without a row id, so A has position 0 and B position 1.
  FakeColumns columns(&Config, nullptr);
  FakeColumn* a = columns.AddColumn(u"A", DataTypeInteger);
  FakeColumn* b = columns.AddColumn(u"B", DataTypeInteger);
  for (FakeColumn* column : {a, b}) {
    // Bind is not called for these expressions; the parser, validator and builder are found
    // through the column's list instead.
    column->ListParser = &Parser;
    column->ListValidater = &Validater;
    column->ListBuilder = &Builder;
  }
  TKDBComputedColumnExpr expr(b);
  expr.WriteExpression(u"A * 2");
  expr.Compile();
  EXPECT_EQ(expr.ReadTokens()->ReadLeftToken()->ReadPosition(), 0);
  EXPECT_EQ(expr.GetDefaultSchemaName(nullptr), u"Default");
  EXPECT_EQ(expr.GetDefaultTableName(nullptr), u"");
  EXPECT_EQ(expr.Build(nullptr, false, false, false), u"\"A\" * 2");

  TKDBComputedColumnExpr other(b);
  // Points exists in the fixture's Scores table but is out of reach here, and the message names no
  // table because the column belongs to none.
  other.WriteExpression(u"Points * 2");
  EKDBException error = CaughtError([&] { other.Compile(); });
  EXPECT_EQ(
      ToUtf8(error.ErrorMsg()),
      "An error was found in the B computed column expression at line 1 and column 1 (The column Points does "
      "not exist)");

  TKDBDefaultColumnExpr defaulted(b);
  defaulted.WriteExpression(u"A + 1");
  defaulted.Compile();
  EXPECT_EQ(defaulted.ReadTokens(), nullptr) << "defaults outside a catalog are not parsed";
}

TEST_F(CatalogExpressions, UseInsideAJobLastsOneCompile) {
  TKDBDatabaseContainer* main = AddDatabase(u"Main");
  TKDBDatabaseContainer* other = AddDatabase(u"Other");
  Catalog.WriteParent(main);
  main->WriteCatalog(&Catalog);
  TKDBCatalog otherCatalog(&Config);
  otherCatalog.WriteParent(other);
  // The handlers write into events, so it is declared before the jobs, which may still call them
  // while being destroyed.
  std::vector<std::string> events;
  Config.WriteOnBeginReadCatalog([&](TKDBDatabaseContainer* Database) {
    events.push_back("begin " + ToUtf8(Database->ReadName()));
    Database->WriteCatalog(&otherCatalog);
  });
  Config.WriteOnEndReadCatalog(
      [&](TKDBDatabaseContainer* Database) { events.push_back("end " + ToUtf8(Database->ReadName())); });

  TKDBConfigObject owner(&Config);
  owner.WriteName(u"Nightly");
  TKDBJobRoutine job(&owner);
  Bind(job);
  job.WriteExpression(u"JOB \"Nightly\"\r\nBEGIN\r\n  USE \"Other\";\r\nEND");
  job.Compile();
  EXPECT_EQ(events, std::vector<std::string>{"begin Other"});
  EXPECT_EQ(job.ReadCatalog(), &otherCatalog) << "the USE holds until the text is unlocked or compiled again";
  EXPECT_EQ(job.ReadOriginalCatalog(), &Catalog);
  // Unlock closes what USE opened: the end event comes here and not at the end of Compile.
  job.Unlock();
  EXPECT_EQ(events, (std::vector<std::string>{"begin Other", "end Other"}));
  // The next compile starts in the original catalog, so it opens the other database again.
  job.Decompile();
  job.Compile();
  EXPECT_EQ(events, (std::vector<std::string>{"begin Other", "end Other", "begin Other"}));

  TKDBJobRoutine missing(&owner);
  Bind(missing);
  missing.WriteExpression(u"JOB \"Nightly\"\r\nBEGIN\r\n  USE \"Elsewhere\";\r\nEND");
  EKDBException error = CaughtError([&] { missing.Compile(); });
  EXPECT_EQ(
      ToUtf8(error.ErrorMsg()),
      "An error was found in the Nightly job at line 3 and column 7 (The database Elsewhere does not exist)");
  Catalog.WriteParent(nullptr);
}

TEST_F(CatalogExpressions, InsertWithoutColumnListTakesTheVisibleColumns) {
  TKDBCatalogStatement insert(nullptr);
  Bind(insert);
  insert.WriteExpression(u"INSERT INTO Scores VALUES ('Lee', 10, 1, 11)");
  insert.Compile();
  // The column list the text lacks is written into the tree, under the statement's body, with each
  // column's position in the table.
  TKDBExprToken* columns =
      insert.ReadTokens()->ReadArgument(StatementBodySlot)->ReadArgument(QuerySelectSlot);
  ASSERT_EQ(columns->ReadNumArguments(), 4);
  EXPECT_EQ(columns->ReadArgument(0)->ReadName(), u"Name");
  EXPECT_EQ(columns->ReadArgument(3)->ReadName(), u"Total");
  EXPECT_EQ(columns->ReadArgument(3)->ReadPosition(), 4);

  insert.WriteExpression(u"INSERT INTO Scores VALUES ('Lee', 10)");
  EXPECT_EQ(CaughtError([&] { insert.Compile(); }).ErrorCode(), SQLErrorCode);
}

TEST_F(CatalogExpressions, UnqualifiedColumnsBindToTheSourceThatHasThem) {
  FakeTable* judges = AddTable(u"Judges");
  judges->AddColumn(u"Judge", DataTypeCharacter, 30);
  auto query = QueryText(u"SELECT Name, Judge FROM Scores, Judges");
  query->Compile();
  TKDBExprToken* select = query->ReadTokens()->ReadArgument(QuerySelectSlot);
  TKDBExprToken* from = query->ReadTokens()->ReadArgument(QueryFromSlot);
  // Each select item has to point at the very token of its table in the FROM list, not just at an
  // equal name.
  EXPECT_EQ(select->ReadArgument(0)->ReadArgument(SelectColumnExprSlot)->ReadSourceToken(),
            from->ReadArgument(0));
  EXPECT_EQ(select->ReadArgument(1)->ReadArgument(SelectColumnExprSlot)->ReadSourceToken(),
            from->ReadArgument(1));
  EXPECT_EQ(select->ReadArgument(1)->ReadLength(), 30);
}

TEST_F(CatalogExpressions, ComputedColumnsOfUpdateableViewsAreNumberedAfterTheBaseTable) {
  FakeTable* view =
      AddView(u"Board", u"SELECT Name, Points * 2 AS Twice, Dive, Dive + 1 AS Next FROM Scores", true);
  // Board has no columns until it is compiled, and Top's query looks up Twice and Dive among them,
  // so the inner view goes first.
  view->Compile();
  FakeTable* outer = AddView(u"Top", u"SELECT Twice, Dive + 0 AS Again FROM Board", true);
  outer->Compile();
  int32_t position = 0;
  // The counter is passed by reference and ends as the next free number. The views are numbered
  // from the innermost out: Twice and Next of Board get 5 and 6, Again of Top gets 7, which leaves
  // 8. Name is passed through from Scores and keeps 0.
  Catalog.SetViewOriginPositions(outer, position);
  // Scores has five columns (row id included); Board's computed columns follow them, then Top's.
  EXPECT_EQ(view->Columns.Column(2)->OriginPosition, 5);
  EXPECT_EQ(view->Columns.Column(4)->OriginPosition, 6);
  EXPECT_EQ(view->Columns.Column(1)->OriginPosition, 0);
  EXPECT_EQ(outer->Columns.Column(2)->OriginPosition, 7);
  EXPECT_EQ(position, 8);

  FakeTable* fixed = AddView(u"Fixed", u"SELECT Points * 3 AS Thrice FROM Scores", false);
  fixed->Compile();
  position = 0;
  Catalog.SetViewOriginPositions(fixed, position);
  EXPECT_EQ(position, 0) << "only updateable views are numbered";
}

TEST_F(CatalogExpressions, ViewsNamingEachOtherEndInAnErrorNotAStackOverflow) {
  FakeTable* first = AddView(u"First", u"SELECT X FROM Second", true);
  FakeTable* second = AddView(u"Second", u"SELECT X FROM First", true);
  // Each view would need the other's column X to compile, so the columns are put in by hand.
  first->AddColumn(u"X", DataTypeInteger);
  second->AddColumn(u"X", DataTypeInteger);
  auto query = QueryText(u"SELECT X FROM First");
  // The compile itself has to succeed, as X is found among First's columns; the circle is met when
  // the base table is searched.
  query->Compile();
  EKDBException error = CaughtError([&] { Catalog.GetQuerySourceTable(query->ReadTokens(), true); });
  EXPECT_EQ(error.ErrorCode(), 100);
}

TEST_F(CatalogExpressions, NamesOfOtherDatabasesResolveInTheirCatalogOnceRead) {
  TKDBDatabaseContainer* main = AddDatabase(u"Main");
  TKDBDatabaseContainer* archive = AddDatabase(u"Archive");
  Catalog.WriteParent(main);
  main->WriteCatalog(&Catalog);
  TKDBCatalog archiveCatalog(&Config);
  archiveCatalog.WriteParent(archive);
  // The archive's lists need factories of their own, so that GetNewObject makes a FakeTable for
  // the cast below.
  InstallFactories(archiveCatalog.ReadDefaultSchema());
  std::unique_ptr<TKDBConfigObject> item = archiveCatalog.ReadDefaultSchema()->ReadTables()->GetNewObject();
  item->WriteName(u"Scores");
  auto* old = static_cast<FakeTable*>(archiveCatalog.ReadDefaultSchema()->ReadTables()->Add(std::move(item)));
  old->AddColumn(u"Season", DataTypeInteger);

  // Not read yet: the database says so.
  auto early = QueryText(u"SELECT Season FROM Archive.Scores");
  EKDBException error = CaughtError([&] { early->Compile(); });
  EXPECT_NE(error.ErrorMsg().find(u"The catalog was not read properly"), KString::npos)
      << ToUtf8(error.ErrorMsg());

  std::vector<std::string> events;
  Config.WriteOnBeginReadCatalog([&](TKDBDatabaseContainer* Database) {
    events.push_back("begin " + ToUtf8(Database->ReadName()));
    Database->WriteCatalog(&archiveCatalog);
  });
  Config.WriteOnEndReadCatalog(
      [&](TKDBDatabaseContainer* Database) { events.push_back("end " + ToUtf8(Database->ReadName())); });
  auto query = QueryText(u"SELECT Season FROM Archive.Scores");
  query->Compile();
  EXPECT_EQ(events.front(), "begin Archive");
  // Both catalogs have a table named Scores; the pointer shows that the one in Archive was chosen.
  EXPECT_EQ(Catalog.GetQuerySourceTable(query->ReadTokens(), false), old);
  Catalog.WriteParent(nullptr);
}

TEST_F(CatalogExpressions, ScriptsParseWithTheScriptGrammar) {
  TKDBScriptRoutine script(nullptr);
  Bind(script);
  script.WriteExpression(u"SCRIPT\r\nBEGIN\r\n  DECLARE X INTEGER;\r\n  SET X = 1;\r\nEND");
  script.Compile();
  EXPECT_TRUE(script.ReadCompiled());
  script.WriteExpression(u"SCRIPT\r\nBEGIN\r\n  SET Y = 1;\r\nEND");
  EKDBException error = CaughtError([&] { script.Compile(); });
  EXPECT_EQ(error.ErrorMsg().rfind(u"An error was found in the script at line 3", 0), 0u)
      << ToUtf8(error.ErrorMsg());
}

}  // namespace
}  // namespace kdb::testing
