// The evaluator's object builders over parsed statements: a table built from CREATE TABLE gets
// its columns, automatic constraint names and enforcing indexes; ALTER TABLE clauses record
// what the rebuild must do and make no index; a failing step frees what it made; the
// configuration builders copy paths, flags and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/local/kdblocal_eval.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/sql/validator_helpers.h"

namespace kdb::testing {
namespace {

using testing_validator::TParseKind;
using testing_validator::ValidatorFixture;

// A session's configuration with a catalog of its own, and the session's evaluator.
class Builders : public LocalSessionsTest {
 protected:
  void SetUp() override {
    LocalSessionsTest::SetUp();
    // Borrowed: the base fixture opened this session and its TearDown ends it, so nothing here
    // deletes the pointer.
    Session = &OpenFullSession();
    LoginAsAdministrator(*Session);
    // The catalog is built over the session's configuration, so the session has to be open and
    // logged in before this line.
    Catalog = std::make_unique<TKDBCatalog>(Session->ReadConfig());
    Catalog->WriteVersion(KDBCatalogVersion);
  }
  void TearDown() override {
    // The catalog goes first because it was made from the configuration of a session that the base
    // TearDown ends.
    Catalog.reset();
    Prepared.clear();
    LocalSessionsTest::TearDown();
  }
  TKDBLocalExprEvaluator& Evaluator() { return *Session->ReadEvaluator(); }
  // Text parsed and validated as a statement is prepared; the tree lives with the fixture.
  TKDBExprToken* Prepare(KStringView Text) {
    // Each text gets a fixture of its own, so an earlier tree stays usable when another statement
    // is prepared. Holding the fixtures by pointer also keeps them in place when the vector grows.
    Prepared.push_back(std::make_unique<ValidatorFixture>());
    // A text that does not validate is reported against the test but does not stop it, because an
    // ASSERT cannot be used in a function that returns a value.
    std::string failure = Prepared.back()->Compile(Text, TParseKind::Statement).Message;
    EXPECT_EQ(failure, "no error") << ToUtf8(KString(Text));
    return Prepared.back()->Tree();
  }

  // CREATE TABLE as its handler builds it: a new table of the Default schema, every column
  // and table constraint added in order. Borrowed from the schema.
  TKDBBaseTable* CreateTable(KStringView Text) {
    TKDBExprToken* statement = Prepare(Text);
    TKDBSchemaList* tables = Catalog->ReadDefaultSchema()->ReadTables();
    // Owned by the user in effect, as CREATE TABLE makes it, so that the user sees it.
    std::unique_ptr<TKDBBaseTable> table(
        static_cast<TKDBBaseTable*>(tables->GetNewObject(Session->ReadCurrentUser()).release()));
    // Argument 0 of the statement names the table and argument 3 holds the list of clauses; ALTER
    // TABLE has its clauses in the same place, which is why both helpers can share ApplyClauses.
    table->WriteName(statement->ReadArgument(0)->ReadName());
    table->GrantDefaultPrivileges();
    TKDBBaseTable* added = tables->Add(std::move(table));
    // The clauses work on the pointer that Add returned, since the unique_ptr has been moved from.
    // The table is already in the schema by then, so an error in a clause leaves a partly built
    // table there.
    ApplyClauses(added, statement->ReadArgument(3), false);
    return added;
  }
  // The ADD, ALTER, RENAME and DROP clauses of an ALTER TABLE on Table.
  void AlterTable(TKDBBaseTable* Table, KStringView Text) {
    ApplyClauses(Table, Prepare(Text)->ReadArgument(3), true);
  }
  // Two things pick the evaluator call: the operator of the clause gives the verb, and the token
  // type of its argument 0 tells a column from a constraint. Altering reaches only the two Add
  // calls, where it separates a new table, whose indexes are made at once, from an existing one,
  // whose indexes are left to the rebuild.
  void ApplyClauses(TKDBBaseTable* Table, TKDBExprToken* Clauses, bool Altering) {
    TKDBLocalExprEvaluator& evaluator = Evaluator();
    for (int32_t index = 0; index < Clauses->ReadNumArguments(); ++index) {
      TKDBExprToken* clause = Clauses->ReadArgument(index);
      TKDBExprToken* item = clause->ReadArgument(0);
      bool column = item->ReadTokenType() == ttCOLUMN;
      // A LIKE source is a table token. It must be handled before the switch, where anything that
      // is not a column is taken for a constraint.
      if (item->ReadTokenType() == ttTABLE) {
        evaluator.CopyLikeColumns(Table, item);
        continue;
      }
      switch (clause->ReadTokenOperator()) {
        case toADD:
          column ? evaluator.AddColumn(Table, item, Altering)
                 : evaluator.AddConstraint(Table, item, Altering);
          break;
        case toALTER:
          if (column)
            evaluator.AlterColumn(
                Table, static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(item->ReadName(), true)),
                item);
          else
            evaluator.AlterConstraint(
                Table,
                static_cast<TKDBConstraint*>(Table->ReadConstraints()->FindByName(item->ReadName(), true)),
                item);
          break;
        case toRENAME:
          column ? evaluator.RenameColumn(Table, item) : evaluator.RenameConstraint(Table, item);
          break;
        // DROP has no case of its own: every operator other than ADD, ALTER and RENAME ends up
        // here.
        default:
          column ? evaluator.DropColumn(Table, item) : evaluator.DropConstraint(Table, item);
          break;
      }
    }
  }

  // Joins the names in list order, so a comparison with the result checks the order of the objects
  // as well as their presence.
  static std::string Names(TKDBConfigObjects* List) {
    std::string names;
    for (TKDBConfigObject* item : List->Items())
      names += (names.empty() ? "" : " ") + ToUtf8(item->ReadName());
    return names;
  }
  // Each key constraint with the name of the index that enforces it: "Name>Index".
  static std::string Keys(TKDBBaseTable* Table) {
    // A constraint without an enforcing index is listed by its bare name. That is normal for a
    // CHECK, and for a key it shows that no index has been made yet.
    std::string keys;
    for (TKDBConfigObject* item : Table->ReadConstraints()->Items()) {
      auto* constraint = static_cast<TKDBConstraint*>(item);
      keys += (keys.empty() ? "" : " ") + ToUtf8(constraint->ReadName());
      if (constraint->ReadEnforcingIndexSet())
        keys += ">" + ToUtf8(constraint->ReadEnforcingIndex()->ReadName());
    }
    return keys;
  }

  TKDBMixedSessionManager* Session = nullptr;
  // Owned by the test and separate from the session's own state; the tables, views and functions
  // of the tests come from its Default schema.
  std::unique_ptr<TKDBCatalog> Catalog;
  std::vector<std::unique_ptr<ValidatorFixture>> Prepared;
};

TEST_F(Builders, CreateTableNamesItsConstraintsAndMakesTheirIndexes) {
  TKDBBaseTable* parent = CreateTable(u"CREATE TABLE P (ID INTEGER PRIMARY KEY, Code VARCHAR(10))");
  TKDBBaseTable* table = CreateTable(
      u"CREATE TABLE T (A INTEGER NOT NULL, B VARCHAR(10) COLLATE \"DEU_CI\" DEFAULT 'x' UNIQUE, "
      u"C INTEGER CHECK (C > 0) REFERENCES P (ID), UNIQUE (A, B), UNIQUE (B), CHECK (A > 1), "
      u"CONSTRAINT Named FOREIGN KEY (C) REFERENCES P (ID) ON DELETE CASCADE)");
  EXPECT_EQ(Names(table->ReadColumns()), "A B C");
  auto* b = static_cast<TKDBColumn*>(table->ReadColumns()->FindByName(u"B", true));
  EXPECT_TRUE(b->ReadDefaulted());
  // The default is kept as expression text with its quotes, not as a value. Outer blanks are
  // trimmed so that the comparison does not depend on spacing.
  EXPECT_EQ(ToUtf8(TrimChar(b->ReadDefaultExpr()->ReadExpression(), u' ')), "'x'");
  EXPECT_NE(b->ReadCollation(), 0);
  EXPECT_TRUE(b->ReadIgnoreCase());
  EXPECT_TRUE(static_cast<TKDBColumn*>(table->ReadColumns()->FindByName(u"A", true))->ReadRequired());
  // Unnamed constraints written in a column take the column's name, and unnamed table constraints
  // take a number counted per kind: UNIQUE (A, B) is UniqueKey_1, UNIQUE (B) is UniqueKey_2, and
  // the CHECK starts again at Check_1. The column constraints come first in the list. B is unique
  // twice and both keys stay, each with its own index, while NOT NULL on A adds no constraint.
  EXPECT_EQ(Keys(table),
            "UniqueKey_B>UniqueKey_B Check_C ForeignKey_C>ForeignKey_C UniqueKey_1>UniqueKey_1 "
            "UniqueKey_2>UniqueKey_2 Check_1 Named>Named");
  EXPECT_EQ(Keys(parent), "PrimaryKey>PrimaryKey");
  auto* named = static_cast<TKDBConstraint*>(table->ReadConstraints()->FindByName(u"Named", true));
  EXPECT_EQ(named->ReadTargetTable(), parent);
  // CASCADE is stored as 1; the update action, which the statement leaves out, reads as 0.
  EXPECT_EQ(named->ReadDeleteAction(), 1);
  EXPECT_EQ(named->ReadUpdateAction(), 0);
  auto* key = static_cast<TKDBConstraint*>(parent->ReadConstraints()->FindByName(u"PrimaryKey", true));
  // The link runs both ways: the foreign key finds the parent key that covers ID, and that key
  // lists the foreign keys that depend on it.
  EXPECT_EQ(named->ReadTargetTableConstraint(), key);
  EXPECT_EQ(key->ReadSourceConstraints()->ReadCount(), 2);  // ForeignKey_C and Named
  auto* check = static_cast<TKDBConstraint*>(table->ReadConstraints()->FindByName(u"Check_1", true));
  EXPECT_EQ(ToUtf8(check->ReadCheckExpr()->ReadExpression()), "(A > 1)");
}

TEST_F(Builders, ATableConstraintNamedLikeAnIndexGetsAFreeIndexName) {
  TKDBBaseTable* table = CreateTable(u"CREATE TABLE T (A INTEGER UNIQUE, B INTEGER)");
  // This statement is only parsed, never applied. The chain goes from the clause list to its first
  // clause and then to the constraint token, which supplies column B for the index.
  TKDBExprToken* constraint = Prepare(u"ALTER TABLE T ADD CONSTRAINT UniqueKey_A2 UNIQUE (B)")
                                  ->ReadArgument(3)
                                  ->ReadArgument(0)
                                  ->ReadArgument(0);
  std::unique_ptr<TKDBIndex> index = table->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
  auto* existing = static_cast<TKDBConstraint*>(table->ReadConstraints()->FindByName(u"UniqueKey_A", true));
  std::unique_ptr<TKDBConstraint> other =
      static_cast<TKDBConstraints*>(table->ReadConstraints())->GetNewObjectAs<TKDBConstraint>();
  // The constraint object takes the name that the table's first key and its index already have,
  // which forces the clash. It is never added to the table.
  other->WriteName(u"UniqueKey_A");
  other->WriteConstraintType(ConstraintTypeUnique);
  Evaluator().BuildConstraintIndex(table, other.get(), constraint, index.get());
  // The index name starts from the constraint object, not from UniqueKey_A2 in the token.
  // UniqueKey_A is taken by the index made in CREATE TABLE, so a 1 is appended.
  EXPECT_EQ(ToUtf8(index->ReadName()), "UniqueKey_A1");
  EXPECT_EQ(index->ReadIndexColumns()->ReadCount(), 1);
  EXPECT_NE(existing, nullptr);
}

TEST_F(Builders, AlterTableRecordsTheRebuildAndLeavesTheIndexesToIt) {
  TKDBBaseTable* table = CreateTable(u"CREATE TABLE T (A INTEGER, B INTEGER, C INTEGER CHECK (C > 0))");
  // Taken before any ALTER, as the baseline for the check that none of the steps adds an index.
  int32_t indexes = table->ReadIndexes()->ReadCount();
  struct Step {
    const char16_t* Text;
    TKDBAlterStates Expected;
  };
  // The steps build on each other and cannot be reordered freely: K needs column E, which exists
  // only after the rename. The columns go from A B C to D A B C, then D A E C, then D E C.
  // Renaming a column or changing a CHECK asks for no rebuild, a new key on existing columns
  // rebuilds the indexes, and adding or dropping a column rebuilds the rows too.
  const std::vector<Step> steps = {
      {u"ALTER TABLE T ADD COLUMN D INTEGER UNIQUE AT 1",
       {asRebuild, asRebuildRows, asColumnsAltered, asColumnAdded, asConstraintsAltered,
        asKeyConstraintAdded}},
      {u"ALTER TABLE T RENAME COLUMN B TO E", {asColumnsAltered, asColumnAltered}},
      {u"ALTER TABLE T DROP COLUMN A", {asRebuild, asRebuildRows, asColumnsAltered, asColumnDropped}},
      {u"ALTER TABLE T ADD CONSTRAINT Q CHECK (C > 1)", {asConstraintsAltered, asCheckConstraintAdded}},
      {u"ALTER TABLE T ADD CONSTRAINT K UNIQUE (E)",
       {asRebuild, asRebuildIndexes, asConstraintsAltered, asKeyConstraintAdded}},
      {u"ALTER TABLE T DROP CONSTRAINT Check_C", {asConstraintsAltered, asCheckConstraintDropped}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(ToUtf8(step.Text));
    // Cleared each time because the comparison below is for the exact set; a state left from the
    // step before would make it fail.
    table->WriteAlterState({});
    AlterTable(table, step.Text);
    EXPECT_TRUE(table->ReadAlterState() == step.Expected);
  }
  // AT counts from one, so AT 1 put D in front of the columns that were there.
  EXPECT_EQ(Names(table->ReadColumns()), "D E C");
  EXPECT_EQ(table->ReadIndexes()->ReadCount(), indexes) << "an ALTER made an index the rebuild makes";
  // Neither new key shows an index after its name, as the rebuild has still to make it. Check_C is
  // gone and the others keep the order in which they were added.
  EXPECT_EQ(Keys(table), "UniqueKey_D Q K");
}

TEST_F(Builders, AFailingStepFreesWhatItMadeAndChangesNoList) {
  TKDBBaseTable* table = CreateTable(u"CREATE TABLE T (A INTEGER, Z INTEGER)");
  struct Refusal {
    const char16_t* Text;
    int32_t Code;
  };
  // Code 400 answers a name that is already in use and 401 a name that is not found. Renaming A to
  // z is refused because names are compared without regard to case and the table has a Z. Prepare
  // expects all four texts to validate, so the refusals come from the builders.
  for (const Refusal& refusal : std::vector<Refusal>{
           {u"ALTER TABLE T ADD COLUMN A INTEGER", 400},
           {u"ALTER TABLE T ADD CONSTRAINT K UNIQUE (Missing)", 401},
           {u"ALTER TABLE T RENAME COLUMN A TO z", 400},
           {u"ALTER TABLE T DROP COLUMN Missing", 401},
       }) {
    SCOPED_TRACE(ToUtf8(refusal.Text));
    // Both lists are recorded before the step, so a column or constraint that was added and then
    // refused would show up as a difference.
    std::string columns = Names(table->ReadColumns());
    std::string constraints = Names(table->ReadConstraints());
    EXPECT_EQ(ErrorCodeOf([&] { AlterTable(table, refusal.Text); }), refusal.Code);
    EXPECT_EQ(Names(table->ReadColumns()), columns);
    EXPECT_EQ(Names(table->ReadConstraints()), constraints);
  }
}

TEST_F(Builders, AlteredKeysKeepTheirIndexAndTheForeignKeysOnThem) {
  TKDBBaseTable* parent =
      CreateTable(u"CREATE TABLE P (ID INTEGER, Code VARCHAR(10), CONSTRAINT K UNIQUE (ID))");
  CreateTable(u"CREATE TABLE C (X INTEGER REFERENCES P (ID))");
  auto* key = static_cast<TKDBConstraint*>(parent->ReadConstraints()->FindByName(u"K", true));
  // Kept so that the check after the ALTER can compare pointers: the key must still have this same
  // index object, not a new one of the same name.
  TKDBIndex* index = key->ReadEnforcingIndex();
  // The key grows from (ID) to (ID, Code) while table C refers to it. The index has to follow with
  // two columns, and the foreign key has to stay attached.
  AlterTable(parent, u"ALTER TABLE P ALTER CONSTRAINT K AS UNIQUE (ID, Code)");
  EXPECT_EQ(key->ReadConstraintColumns()->ReadCount(), 2);
  EXPECT_EQ(key->ReadEnforcingIndex(), index);
  EXPECT_EQ(index->ReadIndexColumns()->ReadCount(), 2);
  EXPECT_EQ(key->ReadSourceConstraints()->ReadCount(), 1);
  KString message;
  EXPECT_NE(ErrorCodeOf([&] { AlterTable(parent, u"ALTER TABLE P ALTER CONSTRAINT K AS CHECK (ID > 0)"); },
                        &message),
            0);
  // The code alone would let any error pass, so the text is checked to show that the change from
  // UNIQUE to CHECK is what was refused.
  EXPECT_NE(ToUtf8(message).find("You cannot alter the constraint type"), std::string::npos)
      << ToUtf8(message);

  AlterTable(parent, u"ALTER TABLE P ALTER COLUMN Code AS VARCHAR(20) NOT NULL");
  auto* code = static_cast<TKDBColumn*>(parent->ReadColumns()->FindByName(u"Code", true));
  EXPECT_EQ(code->ReadLength(), 20);
  EXPECT_TRUE(code->ReadRequired());
  // Contains is used instead of equality because the state is not cleared in this test, and the
  // earlier ALTER statements on P may have left theirs in it.
  EXPECT_TRUE(parent->ReadAlterState().Contains(asColumnsAltered));
}

TEST_F(Builders, ColumnPartsIndexKeysAndLikeCopies) {
  TKDBBaseTable* table = CreateTable(
      u"CREATE TABLE S (A INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 5, INCREMENT BY 2), "
      u"B VARCHAR(5) DEFAULT 'x', C INTEGER CHECK C > 0 ERROR CODE 10001 MESSAGE 'positive')");
  auto* a = static_cast<TKDBColumn*>(table->ReadColumns()->FindByName(u"A", true));
  EXPECT_TRUE(a->ReadIdentity());
  // GENERATED ALWAYS makes the identity column read-only as well, so both flags are expected.
  EXPECT_TRUE(a->ReadReadOnly());
  EXPECT_EQ(a->ReadSeedValue(), 5);
  EXPECT_EQ(a->ReadIncrementValue(), 2);
  auto* check = static_cast<TKDBConstraint*>(table->ReadConstraints()->FindByName(u"Check_C", true));
  EXPECT_EQ(check->ReadErrorCode(), 10001);
  EXPECT_EQ(ToUtf8(check->ReadErrorMessage()), "positive");

  // The index stays outside the table's list: BuildIndex fills the object it is given and the test
  // keeps ownership.
  std::unique_ptr<TKDBIndex> index = table->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
  Evaluator().BuildIndex(table, index.get(),
                         Prepare(u"CREATE INDEX I ON S (A DESC, B COLLATE \"DEU_CI\") DESCRIPTION 'i'"));
  ASSERT_EQ(index->ReadIndexColumns()->ReadCount(), 2);
  EXPECT_TRUE(index->ReadIndexColumns()->GetIndexColumn(0)->ReadDescending());
  // DESC belongs to A alone; B has no direction and is ascending. The collation is likewise set on
  // the index column, although column B was declared without one.
  EXPECT_FALSE(index->ReadIndexColumns()->GetIndexColumn(1)->ReadDescending());
  EXPECT_NE(index->ReadIndexColumns()->GetIndexColumn(1)->ReadCollation(), 0);
  EXPECT_EQ(ToUtf8(index->ReadDescription()), "i");

  // A bare LIKE copies the columns but neither the identity, whose seed falls back to 0, nor the
  // defaults. The next table asks for each with its own INCLUDING option and gets the seed 5 and
  // the default back.
  TKDBBaseTable* plain = CreateTable(u"CREATE TABLE L (LIKE S)");
  EXPECT_EQ(Names(plain->ReadColumns()), "A B C");
  auto* copied = static_cast<TKDBColumn*>(plain->ReadColumns()->FindByName(u"A", true));
  EXPECT_FALSE(copied->ReadIdentity());
  EXPECT_EQ(copied->ReadSeedValue(), 0);
  EXPECT_FALSE(static_cast<TKDBColumn*>(plain->ReadColumns()->FindByName(u"B", true))->ReadDefaulted());
  TKDBBaseTable* full = CreateTable(u"CREATE TABLE F (LIKE S INCLUDING IDENTITY INCLUDING DEFAULTS)");
  EXPECT_EQ(static_cast<TKDBColumn*>(full->ReadColumns()->FindByName(u"A", true))->ReadSeedValue(), 5);
  EXPECT_TRUE(static_cast<TKDBColumn*>(full->ReadColumns()->FindByName(u"B", true))->ReadDefaulted());
}

TEST_F(Builders, TriggersAndRoutinesTakeTheirPartsAndText) {
  TKDBBaseTable* table = CreateTable(u"CREATE TABLE T (A INTEGER, B VARCHAR(20))");
  std::unique_ptr<TKDBTrigger> trigger = table->ReadTriggers()->GetNewObjectAs<TKDBTrigger>();
  // Given a position beforehand so that the AT clause counts as a move, with 4 as the old position
  // to be remembered.
  trigger->WritePosition(4);
  Evaluator().BuildTrigger(
      table, trigger.get(),
      Prepare(u"CREATE TRIGGER Trg BEFORE UPDATE OF A, B ON T AT 2 WHEN 1 = 1 BEGIN END"));
  // BEFORE is stored as 1 and UPDATE as 2.
  EXPECT_EQ(trigger->ReadActionTime(), 1);
  EXPECT_EQ(trigger->ReadActionType(), 2);
  EXPECT_EQ(trigger->ReadTriggerColumns()->ReadCount(), 2);
  EXPECT_TRUE(trigger->ReadPositionChanged());
  EXPECT_EQ(trigger->ReadOldPosition(), 4);
  // The statement counts positions from one and the trigger holds them from zero, so AT 2 becomes
  // 1.
  EXPECT_EQ(trigger->ReadPosition(), 1);
  EXPECT_NE(ToUtf8(trigger->ReadConditionExpr()->ReadExpression()).find("1 = 1"), std::string::npos);
  EXPECT_NE(ToUtf8(trigger->ReadDefinition()->ReadExpression()).find("BEGIN"), std::string::npos);

  std::unique_ptr<TKDBRoutine> function(static_cast<TKDBRoutine*>(
      Catalog->ReadDefaultSchema()->ReadFunctions()->GetNewObject(Session->ReadCurrentUser()).release()));
  Evaluator().BuildFunction(
      function.get(), Prepare(u"CREATE FUNCTION Twice (IN N INTEGER) RETURNS INTEGER BEGIN RETURN N * 2; END "
                              u"DESCRIPTION 'doubles'"));
  // Only N is counted; the RETURNS type does not appear among the parameters.
  EXPECT_EQ(function->ReadParams()->ReadCount(), 1);
  EXPECT_EQ(ToUtf8(function->ReadDescription()), "doubles");
  EXPECT_NE(ToUtf8(function->ReadDefinition()->ReadExpression()).find("RETURN N * 2"), std::string::npos);
}

TEST_F(Builders, TextIndexesAndUnchangedViews) {
  TKDBBaseTable* table = CreateTable(u"CREATE TABLE T (A INTEGER, B VARCHAR(20), Kind VARCHAR(10))");
  std::unique_ptr<TKDBIndex> index = table->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
  Evaluator().BuildTextIndex(
      table, index.get(),
      Prepare(u"CREATE TEXT INDEX X ON T (B) INDEXED WORD LENGTH 20 FILTER TYPE COLUMN Kind "
              u"WORD GENERATOR \"Default\""));
  EXPECT_EQ(index->ReadIndexType(), IndexTypeText);
  EXPECT_EQ(index->ReadTextWordLength(), 20);
  // The builder resolves the name to the table's own column object, so the pointers must be equal.
  // The word generator below is likewise looked up in the configuration.
  EXPECT_EQ(index->ReadTextFilterTypeColumn(), table->ReadColumns()->FindByName(u"Kind", true));
  EXPECT_EQ(index->ReadWordGenerator(), Session->ReadConfig()->ReadDefaultWordGenerator());

  // A view whose definition text is unchanged keeps the columns built from it.
  TKDBExprToken* statement =
      Prepare(u"ALTER VIEW V AS SELECT A FROM T WITH CHECK OPTION VERSION 1.5 ATTRIBUTES 'v'");
  std::unique_ptr<TKDBView> view(static_cast<TKDBView*>(
      Catalog->ReadDefaultSchema()->ReadViews()->GetNewObject(Session->ReadCurrentUser()).release()));
  // The view is given the statement's own definition text in advance, so BuildView finds no change
  // in it.
  view->WriteDefinition(statement->ReadTokenConstant());
  // This column is put in by hand and no query is run for it. If it is still there after
  // BuildView, the column list was left alone, while the check option and the attributes were
  // still taken from the statement.
  std::unique_ptr<TKDBColumn> column = view->ReadColumns()->GetNewObjectAs<TKDBColumn>();
  column->WriteName(u"A");
  column->WriteDataType(DataTypeInteger);
  view->ReadColumns()->Add(std::move(column));
  Evaluator().BuildView(view.get(), statement);
  EXPECT_EQ(Names(view->ReadColumns()), "A");
  EXPECT_TRUE(view->ReadWithCheck());
  EXPECT_EQ(ToUtf8(view->ReadAttributes()), "v");
}

TEST_F(Builders, JobsTakeTheirSchedule) {
  // One schedule clause and what the job must hold for it. Days and Months are strings of 0 and 1,
  // so a failure shows at once which day or month is wrong.
  struct Case {
    const char16_t* Schedule;
    int32_t RunType;
    const char* Days;    // Monday first
    const char* Months;  // January first
    // DayNumber is the plain date, as in DAY 15. DayOfMonth and DayOfWeek serve the form with a
    // weekday: LAST is kept as 5, and Fri is 5 because Monday counts as 1.
    int32_t Interval, DayNumber, DayOfMonth, DayOfWeek;
  };
  // Fields that a schedule does not use stay at zero. DAILY marks all seven days, whereas EVERY 3
  // DAYS marks none and relies on the interval.
  const Case cases[] = {
      {u"DAILY", 1, "1111111", "000000000000", 0, 0, 0, 0},
      {u"WEEKLY ON Wed", 2, "0010000", "000000000000", 0, 0, 0, 0},
      {u"MONTHLY ON DAY 15 OF Jan, Jul", 3, "0000000", "100000100000", 0, 15, 0, 0},
      {u"MONTHLY ON LAST Fri OF Dec", 3, "0000000", "000000000001", 0, 0, 5, 5},
      {u"EVERY 2 WEEKS ON Mon", 5, "1000000", "000000000000", 2, 0, 0, 0},
      {u"EVERY 3 DAYS", 4, "0000000", "000000000000", 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Schedule));
    std::unique_ptr<TKDBJob> job = Session->ReadConfig()->ReadJobs()->GetNewObjectAs<TKDBJob>();
    // The schedule is placed in the middle of an otherwise fixed statement, so the dates, times,
    // user and texts checked below are the same for each case.
    Evaluator().BuildJob(job.get(),
                         Prepare(u"CREATE JOB J RUN AS Administrator FROM DATE '2024-01-01' TO DATE "
                                 u"'2024-12-31' " +
                                 KString(c.Schedule) +
                                 u" BETWEEN TIME '08:00' AND TIME '17:00' CATEGORY 'c' BEGIN END "
                                 u"DESCRIPTION 'j'"));
    std::string days;
    // GetDays and GetMonths take numbers from one, so the first character is Monday and, below,
    // January.
    for (int32_t day = 1; day <= 7; ++day) days += job->GetDays(day) ? "1" : "0";
    std::string months;
    for (int32_t month = 1; month <= 12; ++month) months += job->GetMonths(month) ? "1" : "0";
    EXPECT_EQ(job->ReadRunType(), c.RunType);
    EXPECT_EQ(days, c.Days);
    EXPECT_EQ(months, c.Months);
    EXPECT_EQ(job->ReadInterval(), c.Interval);
    EXPECT_EQ(job->ReadDayNumber(), c.DayNumber);
    EXPECT_EQ(job->ReadDayOfMonth(), c.DayOfMonth);
    EXPECT_EQ(job->ReadDayOfWeek(), c.DayOfWeek);
    EXPECT_EQ(job->ReadStartTime(), 8 * 3600000);
    // Times are milliseconds since midnight. The end covers its whole last second: 17:00 is
    // 61200000, and 999 more gives 61200999.
    EXPECT_EQ(job->ReadEndTime(), 17 * 3600000 + 999);
    EXPECT_LT(job->ReadStartDate(), job->ReadEndDate());
    EXPECT_EQ(ToUtf8(job->ReadRunUserName()), "Administrator");
    EXPECT_EQ(ToUtf8(job->ReadRunCategory()), "c");
    EXPECT_EQ(ToUtf8(job->ReadDescription()), "j");
  }
  std::unique_ptr<TKDBJob> job = Session->ReadConfig()->ReadJobs()->GetNewObjectAs<TKDBJob>();
  // The statement validates even though no user is called Nobody. The name is looked up when the
  // job is built, which fails with 401, the code also given for a missing column.
  EXPECT_EQ(ErrorCodeOf([&] {
              Evaluator().BuildJob(job.get(),
                                   Prepare(u"CREATE JOB J RUN AS Nobody FROM DATE '2024-01-01' TO DATE "
                                           u"'2024-12-31' ONCE BETWEEN TIME '08:00' AND TIME '17:00' "
                                           u"CATEGORY 'c' BEGIN END"));
            }),
            401);
}

TEST_F(Builders, ConfigurationObjectsTakeWhatTheStatementSays) {
  TKDBExprToken* onDisk =
      Prepare(u"CREATE DATABASE D PATH 'sales' ENCRYPTED CATALOG DESCRIPTION 'Sales' ATTRIBUTES 'a=1'");
  std::unique_ptr<TKDBDatabaseContainer> database =
      Session->ReadConfig()->ReadDatabases()->GetNewObjectAs<TKDBDatabaseContainer>();
  Evaluator().BuildDatabase(database.get(), onDisk);
  EXPECT_FALSE(database->ReadInMemory());
  EXPECT_EQ(ToUtf8(database->ReadPath()), "sales");
  EXPECT_TRUE(database->ReadEncryptedCatalog());
  EXPECT_EQ(ToUtf8(database->ReadDescription()), "Sales");
  EXPECT_EQ(ToUtf8(database->ReadAttributes()), "a=1");
  // Applied to the same object, so this shows what an ALTER leaves alone: IN MEMORY empties the
  // path, but the description, which the statement does not mention, stays as it was.
  Evaluator().BuildDatabase(database.get(), Prepare(u"ALTER DATABASE D IN MEMORY"));
  EXPECT_TRUE(database->ReadInMemory());
  EXPECT_EQ(ToUtf8(database->ReadPath()), "");
  EXPECT_EQ(ToUtf8(database->ReadDescription()), "Sales");

  std::unique_ptr<TKDBUser> newUser = Session->ReadConfig()->ReadUsers()->GetNewObjectAs<TKDBUser>();
  Evaluator().BuildUser(newUser.get(), Prepare(u"CREATE USER U PASSWORD 'wombatry' DESCRIPTION 'diver'"));
  // The password is checked by logging in with it, not by reading it back from the user.
  EXPECT_TRUE(newUser->Login(u"wombatry"));
  EXPECT_EQ(ToUtf8(newUser->ReadDescription()), "diver");
}

}  // namespace
}  // namespace kdb::testing
