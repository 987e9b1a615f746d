// Table and index definitions: the three bodies of CREATE TABLE, mixed element lists with LIKE
// and its options, the table options in their fixed slots, every ALTER TABLE alteration, CREATE
// and ALTER INDEX and TEXT INDEX, and their syntax errors.
#include <gtest/gtest.h>

#include "tests/engine/sql/stmt_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_statements;

namespace {

// Arguments First to Last of the statement token, dumped and joined.
std::string Slots(const ParseRun& Run, int32_t First, int32_t Last) {
  // Missing slots stay visible: they dump as "-", so a value that lands one slot too far to the
  // left or right changes the string.
  std::string result;
  for (int32_t slot = First; slot <= Last; ++slot) result += (slot > First ? ", " : "") + Dump(Run.Arg(slot));
  return result;
}

// The three bodies fill different slots: a query goes to argument 1, published updates to argument
// 2 and the element list to argument 3. Argument 3 is an empty CLAUSE rather than nil when no
// elements are written.
TEST(ParseTables, Bodies) {
  // TEMPORARY shows up as the token ID of argument 0, which is 1 here and 0 for the plain CREATE
  // TABLE below.
  ParseRun temporary(u"CREATE TEMPORARY TABLE Rank (Place INTEGER)", AsStatement());
  EXPECT_EQ(temporary.Root->ReadTokenID(), ObjectKindTable);
  EXPECT_EQ(temporary.Arg(0)->ReadTokenID(), 1);
  // The slots 0 to 17 exist even for this short statement, so code may index the option slots
  // without checking the count first.
  EXPECT_EQ(temporary.Root->ReadNumArguments(), 18);
  EXPECT_EQ(ParseRun(u"CREATE TABLE Rank (Place INTEGER)", AsStatement()).Arg(0)->ReadTokenID(), 0);

  // WITH DATA puts an empty CLAUSE after the query and WITH NO DATA leaves that place nil, hence
  // "CLAUSE(Q, CLAUSE)" against "CLAUSE(Q, -)".
  struct Case {
    const char16_t* Text;
    const char* Slots;  // arguments 1 to 3
  };
  // The dump of SELECT A FROM T, which the query cases share. It must match the dump character for
  // character, since the loop finds it by plain text search and shortens it to Q.
  const char* query =
      "QUERY(CLAUSE, CLAUSE, CLAUSE:ALL(SELECTCOLUMN(COLUMNREF A(-, -))), -, -, -, CLAUSE(TABLEREF T(-, "
      "CLAUSE, CLAUSE)), -, -, -, -, -)";
  const Case cases[] = {
      {u"CREATE TABLE C AS SELECT A FROM T WITH NO DATA", "CLAUSE(Q, -), -, CLAUSE"},
      {u"CREATE TABLE C AS (SELECT A FROM T) WITH DATA", "CLAUSE(Q, CLAUSE), -, CLAUSE"},
      {u"CREATE TABLE C (X INTEGER) AS SELECT A FROM T WITH DATA",
       "CLAUSE(Q, CLAUSE), -, CLAUSE(CLAUSE:ADD(COLUMN X(DATATYPE dt=6, -, -, -, -, -)))"},
      {u"CREATE TABLE U FROM PUBLISHED UPDATES TABLES T1, T2",
       "-, CLAUSE(CLAUSE(TABLE T1, TABLE T2), -, -), CLAUSE"},
      {u"CREATE TABLE U FROM PUBLISHED UPDATES", "-, CLAUSE(-, -, -), CLAUSE"},
      {u"CREATE TABLE U FROM UPDATES U1 IN STORE S", "-, CLAUSE(-, UPDATES U1, STORE S), CLAUSE"},
      {u"CREATE TABLE U FROM DESCRIPTION 'x'", "-, CLAUSE, CLAUSE"},
  };
  for (const Case& c : cases) {
    ParseRun run(c.Text, AsStatement());
    std::string slots = Slots(run, 1, 3);
    // Cases without a query are left as they are. If the query's tree ever changes, nothing is
    // replaced and the comparison fails with the whole dump in its message.
    if (const size_t at = slots.find(query); at != std::string::npos)
      slots.replace(at, std::string(query).size(), "Q");
    EXPECT_EQ(slots, c.Slots) << ToUtf8(c.Text);
  }
  // The dump is the same with and without the parentheses around the query, so the flag on the
  // query token has to be read directly. The temporary ParseRun lives to the end of the full
  // expression, which keeps the tree valid for the whole chain.
  EXPECT_TRUE(ParseRun(u"CREATE TABLE C AS (SELECT A FROM T) WITH DATA", AsStatement())
                  .Arg(1)
                  ->ReadArgument(0)
                  ->ReadParentheses());
}

// Elements keep their written order, each in its own ADD clause, whatever mix of columns,
// constraints and LIKE the list holds.
TEST(ParseTables, ElementListsMixColumnsConstraintsAndLike) {
  ParseRun run(
      u"CREATE TABLE T (A INTEGER, PRIMARY KEY (A) DESCRIPTION 'pk', LIKE Sales.Other INCLUDING INDEXES "
      u"EXCLUDING DEFAULTS INCLUDING IDENTITY, CONSTRAINT U1 UNIQUE (A) ERROR CODE 10002 MESSAGE 'dup', "
      u"CHECK A > 0)",
      AsStatement());
  // LIKE options go to fixed places, not in written order: INDEXES comes first in the text but
  // fills place 4, and IDENTITY fills place 0. EXCLUDING DEFAULTS leaves place 1 nil, just as if
  // it had not been written. In a constraint, place 5 holds the error clause and place 6 the
  // description.
  EXPECT_EQ(Dump(run.Arg(3)),
            "CLAUSE(CLAUSE:ADD(COLUMN A(DATATYPE dt=6, -, -, -, -, -)), "
            "CLAUSE:ADD(CONSTRAINT:PRIMARYKEY(CLAUSE(COLUMN "
            "A), -, -, -, -, -, 'pk')), CLAUSE:ADD(TABLE Sales.Other(CLAUSE, -, -, -, CLAUSE, -)), "
            "CLAUSE:ADD(CONSTRAINT:UNIQUE U1(CLAUSE(COLUMN A), -, -, -, -, CLAUSE(10002:6, 'dup'), -)), "
            "CLAUSE:ADD(CONSTRAINT:CHECK((COLUMNREF A(-, -) GT 0:6), -, -, -, -, -, -)))");
  // LIKE follows the statement's own qualifier options: Sales is a database.
  EXPECT_EQ(ToUtf8(run.Arg(3)->ReadArgument(2)->ReadArgument(0)->ReadDatabaseName()), "Sales");
  // EXCLUDING fills no place, so repeating it is accepted. INCLUDING the same thing twice is
  // refused, as the Errors test shows.
  EXPECT_EQ(
      Dump(ParseRun(u"CREATE TABLE T (LIKE O EXCLUDING IDENTITY EXCLUDING IDENTITY)", AsStatement()).Arg(3)),
      "CLAUSE(CLAUSE:ADD(TABLE O(-, -, -, -, -, -)))");
}

TEST(ParseTables, TableOptions) {
  // The four MAX sizes are numbered by slot, not by text position: the text gives 4, 1, 3, 2 and
  // slots 12 to 15 must read 1, 2, 3, 4. Swapping two of these slots in the parser would therefore
  // show.
  ParseRun all(
      u"CREATE TABLE T (A INTEGER) DESCRIPTION 'd' VERSION 1.5 READONLY ENCRYPTED INDEX PAGE SIZE 8192 "
      u"BLOB BLOCK SIZE 1024 PUBLISH BLOCK SIZE 512 PUBLISH COMPRESSION 6 MAX PUBLISH BUFFER SIZE 4 MAX ROW "
      u"BUFFER SIZE 1 MAX BLOB BUFFER SIZE 3 MAX INDEX BUFFER SIZE 2 ATTRIBUTES 'a' NO BACKUP FILES",
      AsStatement());
  EXPECT_EQ(Slots(all, 4, 17),
            "'d', 1.5:8, TRUE:4, TRUE:4, 8192:6, 1024:6, 512:6, 6:6, 1:6, 2:6, 3:6, 4:6, 'a', TRUE:4");
  ParseRun some(
      u"ALTER TABLE T READWRITE UNENCRYPTED PUBLISH COMPRESSION 3 MAX INDEX BUFFER SIZE 4096 MAX ROW BUFFER "
      u"SIZE 8192",
      AsStatement());
  // READWRITE and UNENCRYPTED are stored as an explicit FALSE. That differs from "-", which means
  // that the ALTER did not mention the option.
  EXPECT_EQ(Slots(some, 4, 17), "-, -, FALSE:4, FALSE:4, -, -, -, 3:6, 8192:6, 4096:6, -, -, -, -");
  // With options alone the alteration list in argument 3 is an empty CLAUSE, so it can be read
  // without a nil check.
  ParseRun description(u"ALTER TABLE T DESCRIPTION 'x'", AsStatement());
  EXPECT_EQ(Slots(description, 0, 5), "TABLE T, -, -, CLAUSE, 'x', -");
}

TEST(ParseTables, Alterations) {
  // Columns have eight places here against six in CREATE TABLE. The two extra ones hold the
  // position (AT 2 and MOVE TO 1 give place 6) and the restart value (RESTART WITH 100 gives place
  // 7). An ALTER that changes one property is told apart by its operator, such as SETDEFAULT, and
  // fills only the place it needs.
  const ShapeCase cases[] = {
      {u"ADD COLUMN C INTEGER NOT NULL AT 2",
       "CLAUSE:ADD(COLUMN C(DATATYPE dt=6, -, -, CLAUSE(-, -), -, -, 2:6, -))"},
      {u"ADD C VARCHAR(5) UNIQUE NO BACKUP FILES",
       "CLAUSE:ADD(COLUMN C(DATATYPE dt=1(5:6, -), -, -, -, CLAUSE(CONSTRAINT:UNIQUE(-, -, -, -, -, -)), -, "
       "-, -))"},
      {u"ALTER COLUMN C AS INTEGER DEFAULT 0 DESCRIPTION ''",
       "CLAUSE:ALTER(COLUMN C(DATATYPE dt=6, -, CLAUSE:DEFAULT(0:6), -, -, '', -, -))"},
      {u"ALTER C MOVE TO 1", "CLAUSE:ALTER(COLUMN:MOVECOLUMN C(-, -, -, -, -, -, 1:6, -))"},
      {u"ALTER COLUMN C SET 0",
       "CLAUSE:ALTER(COLUMN:SETDEFAULT C(-, -, CLAUSE:DEFAULT(0:6), -, -, -, -, -))"},
      {u"ALTER COLUMN C DROP DEFAULT", "CLAUSE:ALTER(COLUMN:DROPDEFAULT C(-, -, -, -, -, -, -, -))"},
      {u"ALTER COLUMN C DESCRIPTION 'c'", "CLAUSE:ALTER(COLUMN:SETDESC C(-, -, -, -, -, 'c', -, -))"},
      {u"ALTER COLUMN C RESTART WITH 100",
       "CLAUSE:ALTER(COLUMN:RESTARTIDENTITY C(-, -, -, -, -, -, -, 100:6))"},
      {u"RENAME COLUMN C TO D", "CLAUSE:RENAME(COLUMN C(COLUMN D))"},
      {u"DROP COLUMN C", "CLAUSE:DROP(COLUMN C)"},
      {u"DROP C", "CLAUSE:DROP(COLUMN C)"},
      {u"ADD CONSTRAINT PK PRIMARY KEY (ID) DESCRIPTION 'k'",
       "CLAUSE:ADD(CONSTRAINT:PRIMARYKEY PK(CLAUSE(COLUMN ID), -, -, -, -, -, 'k'))"},
      {u"ADD FOREIGN KEY (A) REFERENCES U (B)",
       "CLAUSE:ADD(CONSTRAINT:FOREIGNKEY(CLAUSE(COLUMN A), TABLE U, CLAUSE(COLUMN B), -, -, -, -))"},
      {u"ALTER CONSTRAINT PK AS PRIMARY KEY (ID, N) ERROR CODE 10003 MESSAGE 'x'",
       "CLAUSE:ALTER(CONSTRAINT:PRIMARYKEY PK(CLAUSE(COLUMN ID, COLUMN N), -, -, -, -, CLAUSE(10003:6, 'x'), "
       "-))"},
      {u"ALTER CONSTRAINT PK DESCRIPTION 'k'", "CLAUSE:ALTER(CONSTRAINT:SETDESC PK(-, -, -, -, -, 'k'))"},
      {u"RENAME CONSTRAINT PK TO Key", "CLAUSE:RENAME(CONSTRAINT PK(CONSTRAINT Key))"},
      {u"DROP CONSTRAINT PK", "CLAUSE:DROP(CONSTRAINT PK)"},
  };
  for (const ShapeCase& c : cases) {
    ParseRun run(u"ALTER TABLE T " + KString(c.Text), AsStatement());
    // ASSERT rather than EXPECT, because the next line reads argument 0 and needs it to exist. A
    // wrong count ends the test at that case.
    ASSERT_EQ(run.Arg(3)->ReadNumArguments(), 1) << ToUtf8(c.Text);
    EXPECT_EQ(Dump(run.Arg(3)->ReadArgument(0)), c.Tree) << ToUtf8(c.Text);
  }
  // Alterations separated by commas may be of different kinds. The word COLUMN is optional in each
  // of them, and the written order is kept.
  EXPECT_EQ(Dump(ParseRun(u"ALTER TABLE T ADD A INTEGER, DROP B, RENAME C TO D", AsStatement()).Arg(3)),
            "CLAUSE(CLAUSE:ADD(COLUMN A(DATATYPE dt=6, -, -, -, -, -, -, -)), CLAUSE:DROP(COLUMN B), "
            "CLAUSE:RENAME(COLUMN C(COLUMN D)))");
}

TEST(ParseIndexes, Definitions) {
  // Both kinds of index share eight places. Places 4 to 6 hold the word length, the filter type
  // column and the word generator, and stay nil for a plain index. Place 7 is NO BACKUP FILES. A
  // plain index column has a third place for its direction, which a text index column lacks.
  const ShapeCase cases[] = {
      {u"CREATE INDEX I ON T (A COLLATE \"ANSI_CI\" DESCENDING, B) DESCRIPTION 'i' NO BACKUP FILES",
       "DYNSTATEMENT:CREATE #4(INDEX I, TABLE T, CLAUSE(COLUMN A(-, CLAUSE:COLLATE(COLLATIONREF ANSI_CI), "
       "CLAUSE:DESC), COLUMN B(-, -, -)), 'i', -, -, -, TRUE:4)"},
      {u"ALTER INDEX I ON T (A ASCENDING)",
       "DYNSTATEMENT:ALTER #4(INDEX I, TABLE T, CLAUSE(COLUMN A(-, -, CLAUSE:ASC)), -, -, -, -, -)"},
      {u"CREATE TEXT INDEX X ON T (Body COLLATE UNI) INDEXED WORD LENGTH 30 FILTER TYPE COLUMN Kind WORD "
       u"GENERATOR W",
       "DYNSTATEMENT:CREATE #12(INDEX X, TABLE T, CLAUSE(COLUMN Body(-, CLAUSE:COLLATE(COLLATIONREF UNI))), "
       "-, 30:6, "
       "COLUMN Kind, WORDGEN W, -)"},
      {u"ALTER TEXT INDEX X ON T (Body) DESCRIPTION 'x' NO BACKUP FILES",
       "DYNSTATEMENT:ALTER #12(INDEX X, TABLE T, CLAUSE(COLUMN Body(-, -)), 'x', -, -, -, TRUE:4)"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(StatementTree(c.Text), c.Tree) << ToUtf8(c.Text);
}

TEST(ParseTables, Errors) {
  // The last two numbers are line and column, counted from 1. A word missing at the end is
  // reported at the last character: the first text is 33 characters long, so the column is 33. An
  // option that was already given drops out of the expected list, as INDEX does after the first
  // MAX INDEX. SET takes an expression directly, so DEFAULT is consumed as one and the 0 at column
  // 42 is left over.
  ExpectErrors(
      {
          {u"CREATE TABLE C AS SELECT A FROM T", "Missing WITH", 1, 33},
          {u"CREATE TABLE C AS SELECT A FROM T RANGE 1 TO 2 WITH DATA",
           "Invalid expression RANGE found, RANGE clause not allowed", 1, 35},
          {u"CREATE TABLE C AS (SELECT A FROM T ORDER BY A) WITH DATA", "Expected ) but instead found ORDER",
           1, 36},
          {u"CREATE TABLE C AS SELECT A FROM T WITH NO", "Missing DATA", 1, 41},
          {u"CREATE TABLE U FROM SOMEWHERE", "Expected end of expression but instead found SOMEWHERE", 1, 21},
          {u"CREATE TABLE T DESCRIPTION 'x'", "Expected ( but instead found DESCRIPTION", 1, 16},
          {u"CREATE TABLE T (LIKE O INCLUDING IDENTITY INCLUDING IDENTITY)",
           "Expected DEFAULTS, GENERATED, CONSTRAINTS, INDEXES, TRIGGERS but instead found IDENTITY", 1, 53},
          {u"CREATE TABLE T (LIKE O INCLUDING EVERYTHING)",
           "Expected IDENTITY, DEFAULTS, GENERATED, CONSTRAINTS, INDEXES, TRIGGERS but instead found "
           "EVERYTHING",
           1, 34},
          {u"CREATE TABLE T (A INTEGER,)", "Expected column name but instead found )", 1, 27},
          {u"ALTER TABLE T MAX INDEX BUFFER SIZE 1 MAX INDEX BUFFER SIZE 2",
           "Expected ROW, BLOB, PUBLISH but instead found INDEX", 1, 43},
          {u"ALTER TABLE T PUBLISH SIZE 5", "Expected BLOCK, COMPRESSION but instead found SIZE", 1, 23},
          {u"ALTER TABLE T ADD A INTEGER, DESCRIPTION 'x'",
           "Expected ADD, ALTER, RENAME, DROP but instead found DESCRIPTION", 1, 30},
          {u"ALTER TABLE T ALTER COLUMN C TYPE INTEGER",
           "Expected SET, DROP, MOVE, DESCRIPTION, RESTART but instead found TYPE", 1, 30},
          {u"ALTER TABLE T ALTER COLUMN C SET DEFAULT 0", "Expected end of expression but instead found 0", 1,
           42},
          {u"ALTER TABLE T ALTER COLUMN C AS INTEGER AT 2", "Expected end of expression but instead found AT",
           1, 41},
          {u"ALTER TABLE T DROP PRIMARY KEY", "Expected CONSTRAINT but instead found PRIMARY", 1, 20},
          {u"ALTER TABLE T ALTER CONSTRAINT PK TO X", "Expected AS, DESCRIPTION but instead found TO", 1, 35},
          {u"CREATE TEXT INDEX X ON T (A, B)", "Expected ) but instead found ,", 1, 28},
          {u"CREATE TEXT INDEX X ON T (A DESC)", "Expected ) but instead found DESC", 1, 29},
          {u"CREATE INDEX I ON T A", "Expected ( but instead found A", 1, 21},
          {u"CREATE INDEX I T (A)", "Expected ON but instead found T", 1, 16},
          {u"CREATE INDEX I ON Sales.T (A)", "Invalid expression . found, schema qualifier not allowed", 1,
           24},
      },
      Failing(AsStatement()));
}

}  // namespace
