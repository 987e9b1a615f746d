// Statement validation on parsed statements: INSERT, UPDATE and DELETE against their target
// table, CREATE and ALTER option values and table definitions, the maintenance statements'
// constants, and the statements that pass as parsed.
#include <gtest/gtest.h>

#include "engine/sql/kdbexpr_validate_internal.h"
#include "tests/engine/sql/validator_helpers.h"

using namespace kdb;
using namespace kdb::testing_validator;

namespace {

// Unlike the helper for routines, this one compares line and column for each row without
// exception, so a text that should pass does not belong in these tables. The kind is fixed to
// Statement, and a new fixture per row keeps the texts independent.
template <size_t N>
void ExpectStatementFailures(const ErrorCase (&Cases)[N]) {
  for (const ErrorCase& c : Cases) {
    ValidatorFixture f;
    Failure failure = f.Compile(c.Text, TParseKind::Statement);
    EXPECT_EQ(failure.Message, c.Message) << ToUtf8(c.Text);
    EXPECT_EQ(failure.Line, c.Line) << ToUtf8(c.Text);
    EXPECT_EQ(failure.Column, c.Column) << ToUtf8(c.Text);
  }
}

// The result is a node of the tree that the fixture holds for its latest Compile, so the tests
// call this again after compiling another text instead of keeping the pointer.
TKDBExprToken* Body(const ValidatorFixture& f) {
  return f.Tree()->ReadArgument(StatementBodySlot);
}

// A parameter has no type of its own and takes that of the column in the same position: the first
// ? stands under B and the second under D. The second row of VALUES has constants only, which is
// why the count stays at two.
TEST(ValidatorInsert, ChecksValuesAgainstTheColumns) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"INSERT INTO T (A, B, D) VALUES (1, ?, ?), (2, 'x', DATE '2024-01-01')",
                      TParseKind::Statement)
                .Message,
            "no error");
  TKDBExprToken* params = Body(f)->ReadArgument(QueryParamsSlot);
  // This has to be an ASSERT, because the reads below index the two arguments and mean nothing if
  // they are missing.
  ASSERT_EQ(params->ReadNumArguments(), 2);
  EXPECT_EQ(params->ReadArgument(0)->ReadTokenOperator(), toINPUTOUTPUT);
  EXPECT_EQ(TypeOf(params->ReadArgument(0)), "1");
  EXPECT_EQ(TypeOf(params->ReadArgument(1)), "10");
  // Without a column list every column of the table is a target.
  ASSERT_EQ(f.Compile(u"INSERT INTO U VALUES (1, 'e', 3)", TParseKind::Statement).Message, "no error");
  EXPECT_EQ(Body(f)->ReadArgument(QuerySelectSlot)->ReadNumArguments(), 3);
  // Query columns are matched to the target columns by position, not by name: K goes to A and W to
  // E.
  ASSERT_EQ(f.Compile(u"INSERT INTO U (A, E) SELECT K, W FROM V", TParseKind::Statement).Message, "no error");
}

// When the number of values is wrong, the message prints the whole row but the position is that of
// its first value: in "INSERT INTO U VALUES (1, 2)" the parenthesis is at column 22 and the report
// says 23. For a source query the first select column is blamed in the same way. The query that
// selects A twice has its second column reported as "A1", although the text says A.
TEST(ValidatorInsert, RefusesValuesThatDoNotFit) {
  const ErrorCase cases[] = {
      {u"INSERT INTO U VALUES (1, 2)",
       "Invalid expression (1, 2) found, the number of INSERT values does not match the number of columns", 1,
       23},
      {u"INSERT INTO T (A) VALUES ('a')",
       "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval "
       "Hour, "
       "Interval Minute, Interval Second, or Interval MSecond expression but instead found 'a'",
       1, 27},
      {u"INSERT INTO T (D) VALUES (TIMESTAMP '2024-01-01 10:00')",
       "Expected NULL or Date expression but instead found TIMESTAMP '2024-01-01 10:00'", 1, 27},
      {u"INSERT INTO U (A, E) SELECT A, A FROM V",
       "Expected NULL, Char, GUID, or VarChar expression but instead found \"A1\"", 1, 32},
      {u"INSERT INTO U (A, E) SELECT A FROM V",
       "Invalid expression \"A\" found, the number of INSERT values does not match the number of columns", 1,
       29},
      {u"INSERT INTO U (Q) VALUES (1)", "The column Q does not exist", 1, 16},
      {u"INSERT INTO NOPE VALUES (1)", "The table NOPE does not exist", 1, 13},
  };
  ExpectStatementFailures(cases);
}

// E is a column of the target U and not of V, so this passes only while the target stays out of
// the name scope of the source query.
TEST(ValidatorInsert, ASourceQueryCannotSeeTheTargetRow) {
  ValidatorFixture f;
  EXPECT_EQ(f.Compile(u"INSERT INTO U (A) SELECT K FROM V WHERE V.A = E", TParseKind::Statement).Message,
            "The column E does not exist");
}

// Parameters are listed in the order of the text across both clauses: A, then D through the row
// value, then the comparison with S. The row value is paired member by member, so 'x' goes to B
// and the ? to D.
TEST(ValidatorUpdate, AssignsAndMovesConditionsToTheTable) {
  ValidatorFixture f;
  ASSERT_EQ(
      f.Compile(u"UPDATE T SET A = ?, (B, D) = ('x', ?) WHERE S > ? AND F", TParseKind::Statement).Message,
      "no error");
  TKDBExprToken* params = Body(f)->ReadArgument(QueryParamsSlot);
  ASSERT_EQ(params->ReadNumArguments(), 3);
  EXPECT_EQ(TypeOf(params->ReadArgument(0)), "6");
  EXPECT_EQ(TypeOf(params->ReadArgument(1)), "10");
  EXPECT_EQ(TypeOf(params->ReadArgument(2)), "5");
  TKDBExprToken* target = Body(f)->ReadArgument(QueryFromSlot)->ReadArgument(0);
  // The entire WHERE clause is expected as one expression on the target table. The bare boolean F
  // is rewritten as a comparison with TRUE on the way.
  EXPECT_EQ(
      ToUtf8(f.Expr.Build(target->ReadArgument(SourceConditionsSlot)->ReadArgument(0), false, false, false)),
      "\"S\" > ? AND \"F\" = TRUE");
  // The condition is moved, not copied. If it stayed in the WHERE slot too, the tree would carry
  // the same filter twice.
  EXPECT_EQ(ArgumentCount(Body(f)->ReadArgument(QueryWhereSlot)), 0);
}

// Assigned values may be NULL, so their messages open with that word, while the operand of + in
// the DELETE row gets a list without it. A WHERE condition must be Boolean, whereas IF in a script
// also takes integers. The row value of three members for two columns is reported at its first
// member, column 24, not at the parenthesis.
TEST(ValidatorUpdate, RefusesBadTargetsAndValues) {
  const ErrorCase cases[] = {
      {u"UPDATE T SET A = 'x'",
       "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval "
       "Hour, "
       "Interval Minute, Interval Second, or Interval MSecond expression but instead found 'x'",
       1, 18},
      {u"UPDATE T SET (A, B) = (1, 2, 3)",
       "Invalid expression (1, 2, 3) found, invalid number of row value members specified", 1, 24},
      {u"UPDATE T SET (A, B) = 1", "Expected row value but instead found 1", 1, 23},
      {u"UPDATE T SET A = 1 WHERE B", "Expected Boolean expression but instead found \"B\"", 1, 26},
      {u"DELETE FROM T WHERE A + 'x' = 1",
       "Expected SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval Hour, "
       "Interval "
       "Minute, Interval Second, or Interval MSecond expression but instead found 'x'",
       1, 25},
  };
  ExpectStatementFailures(cases);
}

// DELETE moves its filter to the target just as UPDATE does. The column written with the alias
// keeps it in the built text, F stays unqualified, and NOT F turns into a comparison with <> TRUE.
TEST(ValidatorDelete, FiltersTheTarget) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"DELETE FROM T X WHERE X.A = 1 AND NOT F", TParseKind::Statement).Message, "no error");
  TKDBExprToken* target = Body(f)->ReadArgument(QueryFromSlot)->ReadArgument(0);
  EXPECT_EQ(
      ToUtf8(f.Expr.Build(target->ReadArgument(SourceConditionsSlot)->ReadArgument(0), false, false, false)),
      "\"X\".\"A\" = 1 AND \"F\" <> TRUE");
}

// Each option is checked against its own kind of constant, and the report falls on the constant.
// Where no constant is at fault, another token is blamed: an identity on a VARCHAR column is
// reported at the column name, and a query with too few columns at its first select column.
// VERSION accepts any numeric type, whereas the page size and the column position must be
// integers.
TEST(ValidatorDefinitions, OptionValuesAreConstantsOfTheirKind) {
  const ErrorCase cases[] = {
      {u"CREATE TABLE Z (A INTEGER NOT NULL ERROR CODE 9999 MESSAGE 'm')",
       "Invalid expression 9999 found, an invalid error code was specified, the error code must be greater "
       "than or "
       "equal to 10000",
       1, 47},
      {u"CREATE TABLE Z (A INTEGER NOT NULL ERROR CODE 10000 MESSAGE 5)",
       "Expected Char, GUID, or VarChar expression but instead found 5", 1, 61},
      {u"CREATE TABLE Z (A VARCHAR(10) GENERATED ALWAYS AS IDENTITY)",
       "Expected SmallInt, Integer, or BigInt expression but instead found \"A\"", 1, 17},
      {u"CREATE TABLE Z (A INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 'x'))",
       "Expected SmallInt, Integer, or BigInt expression but instead found 'x'", 1, 68},
      {u"CREATE TABLE Z (A VARCHAR(0))", "Invalid expression 0 found, an invalid length was specified", 1,
       27},
      {u"CREATE TABLE Z (A INTEGER) DESCRIPTION 12",
       "Expected Char, GUID, or VarChar expression but instead found 12", 1, 40},
      {u"CREATE TABLE Z (A INTEGER) INDEX PAGE SIZE 'big'",
       "Expected SmallInt, Integer, or BigInt expression but instead found 'big'", 1, 44},
      {u"CREATE TABLE Z (A INTEGER, B INTEGER) AS SELECT A FROM T WITH DATA",
       "Invalid expression \"A\" found, the number of query columns does not match the number of defined "
       "columns for "
       "the table",
       1, 49},
      {u"ALTER TABLE T ALTER COLUMN A MOVE TO 'first'",
       "Expected SmallInt, Integer, or BigInt expression but instead found 'first'", 1, 38},
      {u"CREATE USER Bob PASSWORD 12", "Expected Char, GUID, or VarChar expression but instead found 12", 1,
       26},
      {u"CREATE DATABASE Db PATH 7", "Expected Char, GUID, or VarChar expression but instead found 7", 1, 25},
      {u"CREATE VIEW W AS SELECT A FROM T VERSION 'one'",
       "Expected SmallInt, Integer, BigInt, Float, or Decimal expression but instead found 'one'", 1, 42},
      {u"CREATE VIEW W AS SELECT Q FROM T", "The column Q does not exist", 1, 25},
  };
  ExpectStatementFailures(cases);
}

TEST(ValidatorDefinitions, AcceptWellFormedDefinitions) {
  // One fixture serves all the texts, two of which create the same table Z. That works because
  // compiling validates a definition without adding the table, so the second text meets no
  // duplicate.
  ValidatorFixture f;
  for (const char16_t* text :
       {u"CREATE TABLE Z (A INTEGER NOT NULL ERROR CODE 10000 MESSAGE 'needed', B VARCHAR(20) DESCRIPTION "
        u"'b', "
        u"CONSTRAINT K PRIMARY KEY (A) ERROR CODE 20000 MESSAGE 'dup') DESCRIPTION 'z' VERSION 1.5 "
        u"INDEX PAGE SIZE 8192",
        u"CREATE TABLE Z (A INTEGER) AS SELECT K FROM U WITH NO DATA",
        u"ALTER TABLE T ALTER COLUMN A RESTART WITH 5, ALTER COLUMN B DESCRIPTION 'bee'",
        u"CREATE INDEX I ON T (A) DESCRIPTION 'ia'", u"CREATE ROLE R DESCRIPTION 'role'", u"DROP TABLE T",
        u"GRANT SELECT ON TABLE T TO Bob"}) {
    EXPECT_EQ(f.Compile(text, TParseKind::Statement).Message, "no error") << ToUtf8(text);
  }
  // The column takes its declared type; a view sees no temporary tables.
  ASSERT_EQ(f.Compile(u"CREATE TABLE Z (G GUID, N DECIMAL(12, 3))", TParseKind::Statement).Message,
            "no error");
  // Argument 3 of the statement holds the table elements, and argument 0 of each element is the
  // column itself. The description of DECIMAL(12, 3) shows the scale but not the precision, so
  // this test would not notice a lost 12.
  TKDBExprToken* elements = f.Tree()->ReadArgument(3);
  EXPECT_EQ(TypeOf(elements->ReadArgument(0)->ReadArgument(0)), "1/140 len=38");
  EXPECT_EQ(TypeOf(elements->ReadArgument(1)->ReadArgument(0)), "9 scale=3");
  // The earlier texts have left resolve events behind, which would otherwise end up in the list
  // compared below.
  f.Expr.Events.clear();
  ASSERT_EQ(f.Compile(u"CREATE VIEW W AS SELECT A FROM T WHERE A IN (SELECT K FROM (SELECT K FROM U) X)",
                      TParseKind::Statement)
                .Message,
            "no error");
  std::vector<std::string> resolved;
  for (const std::string& event : f.Expr.Events)
    if (event.rfind("resolve", 0) == 0) resolved.push_back(event);
  // The order is part of the expectation: the outer table T comes first, then U inside the derived
  // table, then the derived table under its alias X.
  EXPECT_EQ(resolved, (std::vector<std::string>{"resolve permanent table T", "resolve permanent table U",
                                                "resolve permanent table X"}));
}

// An empty string has the right type for these options, so it takes a check of the value to refuse
// it, with a message for each option. The numeric options here are tested for their type only.
TEST(ValidatorMaintenance, TextOptionsMustNotBeEmpty) {
  const ErrorCase cases[] = {
      {u"IMPORT TABLE T FROM F IN STORE S DELIMITER CHAR ''",
       "Invalid expression '' found, the delimiter character cannot be empty", 1, 49},
      {u"EXPORT TABLE T TO F IN STORE S QUOTE CHAR ''",
       "Invalid expression '' found, the quote character cannot be empty", 1, 43},
      {u"IMPORT TABLE T FROM F IN STORE S DECIMAL CHAR ''",
       "Invalid expression '' found, the decimal character cannot be empty", 1, 47},
      {u"IMPORT TABLE T FROM F IN STORE S MAX ROWS 'x'",
       "Expected SmallInt, Integer, or BigInt expression but instead found 'x'", 1, 43},
      {u"COMPARE DATABASE D1 TO D2 STATEMENT TERM CHAR ''",
       "Invalid expression '' found, the statement termination character cannot be empty", 1, 47},
      {u"BACKUP DATABASE D AS B TO STORE S COMPRESSION 'high'",
       "Expected SmallInt, Integer, or BigInt expression but instead found 'high'", 1, 47},
      {u"DISCONNECT SERVER SESSION 'x'",
       "Expected SmallInt, Integer, or BigInt expression but instead found 'x'", 1, 27},
  };
  ExpectStatementFailures(cases);
  // MAX ROWS -1 passes: a negative constant is still an integer, and validation sets no lower
  // limit for it.
  ValidatorFixture f;
  EXPECT_EQ(
      f.Compile(u"IMPORT TABLE T FROM F IN STORE S DELIMITER CHAR ';' MAX ROWS -1", TParseKind::Statement)
          .Message,
      "no error");
}

}  // namespace
