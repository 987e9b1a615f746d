// Statement dispatch and the statements that are not definitions: the terminator and end-of-text
// rules, the words that start no statement, the query-shaped bodies of INSERT, UPDATE and
// DELETE, GRANT and REVOKE, backup and restore, migration, table maintenance, import and export,
// server sessions, publishing, saved updates and store files, with their errors.
#include <gtest/gtest.h>

#include "tests/engine/sql/stmt_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_statements;

namespace {

// The terminator is optional by default and mandatory with poRequireLineTerm. In either mode it
// leaves no trace in the tree, which is why the accepted forms are compared with the tree of the
// bare statement.
TEST(ParseStatement, TerminatorAndEndOfText) {
  EXPECT_EQ(StatementTree(u"DELETE FROM T;"), StatementTree(u"DELETE FROM T"));
  // Space before the terminator and a comment after it do not count as further text, so the
  // end-of-text check still passes.
  EXPECT_EQ(StatementTree(u"DELETE FROM T ; -- done", StatementOptions + poRequireLineTerm),
            StatementTree(u"DELETE FROM T"));
  // With nothing left to point at, the error takes the position of the last character: DELETE FROM
  // T is 13 characters long.
  ExpectErrors({{u"DELETE FROM T", "Missing ;", 1, 13}},
               Failing(AsStatement(StatementOptions + poRequireLineTerm)));
  ExpectErrors(
      {
          {u"DELETE FROM T; DELETE FROM U", "Expected end of expression but instead found DELETE", 1, 16},
          {u"DELETE FROM T;;", "Expected end of expression but instead found ;", 1, 15},
          {u"GRANTED x",
           "Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, GRANT, REVOKE, BACKUP, RESTORE, "
           "COMPARE, SET "
           "BACKUPS, MIGRATE, REPAIR, VERIFY, OPTIMIZE, IMPORT, EXPORT, DISCONNECT, REMOVE, PUBLISH, "
           "UNPUBLISH, SAVE, "
           "LOAD, SET UPDATES, COPY FILE, RENAME FILE, DELETE FILE but instead found GRANTED",
           1, 1},
          {u"\"SELECT\" 1",
           "Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, GRANT, REVOKE, BACKUP, RESTORE, "
           "COMPARE, SET "
           "BACKUPS, MIGRATE, REPAIR, VERIFY, OPTIMIZE, IMPORT, EXPORT, DISCONNECT, REMOVE, PUBLISH, "
           "UNPUBLISH, SAVE, "
           "LOAD, SET UPDATES, COPY FILE, RENAME FILE, DELETE FILE but instead found \"SELECT\"",
           1, 1},
          {u"",
           "Missing SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, GRANT, REVOKE, BACKUP, RESTORE, "
           "COMPARE, "
           "SET BACKUPS, MIGRATE, REPAIR, VERIFY, OPTIMIZE, IMPORT, EXPORT, DISCONNECT, REMOVE, PUBLISH, "
           "UNPUBLISH, SAVE, LOAD, SET UPDATES, COPY FILE, RENAME FILE, DELETE FILE",
           1, 1},
      },
      Failing(AsStatement()));

  // The owner's terminator replaces ";".
  TTestExpr expr(u"DELETE FROM T!");
  // The terminator belongs to the expression object and not to the parse options, so it is set on
  // expr before the parser is initialised with it. The parser is given the address of expr; expr
  // is declared first and is therefore destroyed after the parser.
  expr.WriteLineTerm(u'!');
  TKDBExprParser parser;
  parser.Initialize(&expr);
  EXPECT_EQ(Dump(parser.ParseStatement(StatementOptions + poRequireLineTerm).get()),
            StatementTree(u"DELETE FROM T"));
}

// A query is its own root: the tree starts with QUERY and has no DYNSTATEMENT around it, unlike
// the data changes and commands tested below.
TEST(ParseStatement, Queries) {
  EXPECT_EQ(StatementTree(u"SELECT * FROM Databases WHERE Name='ZorvDatabase'"),
            "QUERY(CLAUSE, CLAUSE, CLAUSE:ALL(SELECTCOLUMN(COLUMNREF *(-, -))), -, -, -, CLAUSE(TABLEREF "
            "Databases(-, CLAUSE, CLAUSE)), CLAUSE((COLUMNREF Name(-, -) EQ 'ZorvDatabase')), -, -, -, -)");
  // TABLE name is shorthand that must build exactly the tree of SELECT * FROM name, so code that
  // works on the tree needs no separate case for it.
  EXPECT_EQ(StatementTree(u"TABLE Databases"), StatementTree(u"SELECT * FROM Databases"));
  // Without poAllowQueries the word SELECT is still recognised, which gives "Invalid expression"
  // at the word itself and not the long list of expected statements.
  ExpectErrors({{u"SELECT 1", "Invalid expression SELECT found, query expression not allowed", 1, 1}},
               Failing(AsStatement(StatementOptions - poAllowQueries)));
}

// INSERT, UPDATE and DELETE wrap their work in a QUERY token in StatementBodySlot. Counted from
// QuerySelectSlot, the parts are the columns, the values, the source query, a slot that stays
// empty in these rows, the target table and, for UPDATE and DELETE, the condition. INSERT bodies
// end at the target.
TEST(ParseStatement, DataManipulationBodies) {
  // The dump of table T as target is the same in each row, so the comparison below shortens it to
  // TARGET. A row with another target table would keep its full dump.
  const char* target = "CLAUSE(TABLEREF T(-, CLAUSE, CLAUSE))";
  // Columns and values run in parallel. SET A = 1, (B, C) = (?, A + 1) gives two entries on each
  // side: A pairs with 1:6, and the row value of B and C pairs with the row value of the parameter
  // and A ADD 1. INSERT without a column list has an empty CLAUSE there, while DELETE has a dash.
  const ShapeCase cases[] = {
      {u"INSERT INTO T VALUES (1, 'a'), (2, 'b')",
       "CLAUSE, CLAUSE(ROWVALUE(1:6, 'a'), ROWVALUE(2:6, 'b')), -, -, TARGET"},
      {u"INSERT INTO T (A, B) VALUES (?, 1)",
       "CLAUSE(COLUMNREF A(-, -), COLUMNREF B(-, -)), CLAUSE(ROWVALUE(DYNPARAMREF, 1:6)), -, -, TARGET"},
      {u"INSERT INTO T VALUES (5)", "CLAUSE, CLAUSE(ROWVALUE(5:6)), -, -, TARGET"},
      {u"INSERT INTO T SELECT X FROM U",
       "CLAUSE, CLAUSE, QUERY(CLAUSE, CLAUSE, CLAUSE:ALL(SELECTCOLUMN(COLUMNREF X(-, -))), -, -, -, "
       "CLAUSE(TABLEREF U(-, CLAUSE, CLAUSE)), -, -, -, -, -), -, TARGET"},
      {u"UPDATE T SET A = 1, (B, C) = (?, A + 1) WHERE A > 2",
       "CLAUSE(COLUMNREF A(-, -), ROWVALUE(COLUMNREF B(-, -), COLUMNREF C(-, -))), CLAUSE(1:6, "
       "ROWVALUE(DYNPARAMREF, (COLUMNREF A(-, -) ADD 1:6))), -, -, TARGET, CLAUSE((COLUMNREF A(-, -) GT "
       "2:6))"},
      {u"DELETE FROM T", "-, -, -, -, TARGET, -"},
      {u"DELETE FROM T WHERE A CONTAINS 'x'",
       "-, -, -, -, TARGET, CLAUSE(EXTBINARY:CONTAINS(COLUMNREF A(-, -), 'x'))"},
  };
  for (const ShapeCase& c : cases) {
    ParseRun run(c.Text, AsStatement());
    const TKDBExprToken* body = run.Arg(StatementBodySlot);
    // ASSERT leaves the whole test here, because the slot reads that follow only make sense on a
    // query token.
    ASSERT_EQ(body->ReadTokenType(), ttQUERY) << ToUtf8(c.Text);
    // Parameters and set operation are present but empty in each of these bodies. They are checked
    // here once so that the strings in the table can begin at QuerySelectSlot.
    EXPECT_EQ(Dump(body->ReadArgument(QueryParamsSlot)) + Dump(body->ReadArgument(QuerySetOperationSlot)),
              "CLAUSECLAUSE")
        << ToUtf8(c.Text);
    std::string slots;
    // The upper bound comes from the token itself because the bodies differ in length: five parts
    // are listed for INSERT and six for UPDATE and DELETE. A missing or surplus slot changes the
    // joined string.
    for (int32_t slot = QuerySelectSlot; slot < body->ReadNumArguments(); ++slot) {
      std::string dump = Dump(body->ReadArgument(slot));
      if (dump == target) dump = "TARGET";
      slots += (slot > QuerySelectSlot ? ", " : "") + dump;
    }
    EXPECT_EQ(slots, c.Tree) << ToUtf8(c.Text);
  }
  // The alias is kept on the table reference, and the column in SET keeps the alias as its
  // qualifier, so o.Qty is not rewritten to Orders.Qty.
  ParseRun aliased(u"UPDATE \"Orders\" AS o SET o.Qty = 0", AsStatement());
  EXPECT_EQ(Dump(aliased.Arg(0)->ReadArgument(QueryFromSlot)),
            "CLAUSE(TABLEREF Orders AS o(-, CLAUSE, CLAUSE))");
  EXPECT_EQ(Dump(aliased.Arg(0)->ReadArgument(QuerySelectSlot)), "CLAUSE(COLUMNREF o.Qty(-, -))");
  // A source query in parentheses needs the column list in front of it, and the query token
  // remembers its parentheses. Without that list the first parenthesis opens the column names, as
  // the INSERT INTO T (SELECT A FROM U) row in the Errors test shows.
  ParseRun nested(u"INSERT INTO T (A, B) (SELECT X, Y FROM U)", AsStatement());
  EXPECT_TRUE(nested.Arg(0)->ReadArgument(QuerySourceQuerySlot)->ReadParentheses());
}

// A plain CLAUSE or TRUE in a slot records only that an optional phrase was written, and a dash
// that it was not. Related phrases have separate slots: INCLUDE CATALOG ONLY fills both the
// catalog and the ONLY slot, and IGNORE MISSING UPDATES and INSERT MISSING UPDATES fill
// neighbouring ones.
TEST(ParseStatement, OtherStatements) {
  // Names after TABLES are qualified with the database of the statement, so T1 in a backup of D
  // becomes D.T1. MIGRATE gives the same tree with WITH NO DATA as without any WITH clause. For
  // IMPORT and EXPORT the ID on the encoding clause tells the cases apart: none printed for ANSI,
  // 1 for UNICODE and -1 when the clause is left out. Privilege names keep the case they were
  // typed in, as execute shows.
  const ShapeCase cases[] = {
      {u"DELETE FILE \"x.bak\" FROM STORE S", "DYNSTATEMENT:DELETEFILE(FILE x.bak, STORE S)"},
      {u"EMPTY TABLE T IGNORE CONSTRAINTS", "DYNSTATEMENT:EMPTYTABLE(TABLE T, CLAUSE)"},
      {u"GRANT Admins, Staff TO Bob",
       "DYNSTATEMENT:GRANTROLES(CLAUSE(ROLE Admins, ROLE Staff), CLAUSE(USER Bob))"},
      {u"GRANT SELECT, UPDATE ON TABLE Orders TO Bob, Admins",
       "DYNSTATEMENT:GRANTPRIVILEGES(CLAUSE(PRIVILEGE SELECT, PRIVILEGE UPDATE), TABLE Orders, "
       "CLAUSE(AUTHORIZATION "
       "Bob, AUTHORIZATION Admins))"},
      {u"GRANT ALL PRIVILEGES ON VIEW V TO Bob",
       "DYNSTATEMENT:GRANTPRIVILEGES(CLAUSE(PRIVILEGE ALL), VIEW V, CLAUSE(AUTHORIZATION Bob))"},
      {u"REVOKE Admins FROM Bob", "DYNSTATEMENT:REVOKEROLES(CLAUSE(ROLE Admins), CLAUSE(USER Bob))"},
      {u"REVOKE execute ON PROCEDURE P FROM Bob",
       "DYNSTATEMENT:REVOKEPRIVILEGES(CLAUSE(PRIVILEGE execute), PROCEDURE P, CLAUSE(AUTHORIZATION Bob))"},
      {u"GRANT BACKUP, RESTORE ON DATABASE D TO Op",
       "DYNSTATEMENT:GRANTPRIVILEGES(CLAUSE(PRIVILEGE BACKUP, PRIVILEGE RESTORE), DATABASE D, "
       "CLAUSE(AUTHORIZATION "
       "Op))"},
      {u"BACKUP DATABASE D AS B1 TO STORE S INCLUDE CATALOG ONLY EXCLUDE PUBLISHED UPDATES",
       "DYNSTATEMENT:BACKUPDB(DATABASE D, BACKUP B1, STORE S, -, -, -, TRUE, TRUE, TRUE)"},
      {u"BACKUP DATABASE D AS B1 TO STORE S TABLES T1 DESCRIPTION 'd' COMPRESSION 6 INCLUDE CATALOG",
       "DYNSTATEMENT:BACKUPDB(DATABASE D, BACKUP B1, STORE S, CLAUSE(TABLE D.T1), 'd', 6:6, TRUE, -, -)"},
      {u"RESTORE DATABASE D FROM B1 IN STORE S INCLUDE CATALOG ONLY RESET PUBLISHED TABLES",
       "DYNSTATEMENT:RESTOREDB(DATABASE D, BACKUP B1, STORE S, -, TRUE, TRUE, TRUE)"},
      {u"RESTORE DATABASE D FROM B1 IN STORE S TABLES T1",
       "DYNSTATEMENT:RESTOREDB(DATABASE D, BACKUP B1, STORE S, CLAUSE(TABLE D.T1), -, -, -)"},
      {u"COMPARE DATABASE A TO B STATEMENT TERM CHAR '!'",
       "DYNSTATEMENT:COMPAREDB(DATABASE A, DATABASE B, '!')"},
      {u"MIGRATE DATABASE FROM M WITH NO DATA", "DYNSTATEMENT:MIGRATEDB(MIGRATOR M, CLAUSE, -, -)"},
      {u"MIGRATE DATABASE FROM M", "DYNSTATEMENT:MIGRATEDB(MIGRATOR M, CLAUSE, -, -)"},
      {u"REPAIR TABLE T STRUCTURE ONLY STATISTICS", "DYNSTATEMENT:REPAIRTABLE(TABLE T, CLAUSE, CLAUSE)"},
      {u"VERIFY TABLE T", "DYNSTATEMENT:VERIFYTABLE(TABLE T, -)"},
      {u"OPTIMIZE TABLE T USING I NO BACKUP FILES", "DYNSTATEMENT:OPTIMIZETABLE(TABLE T, INDEX I, TRUE:4)"},
      {u"IMPORT TABLE T FROM \"t.csv\" IN STORE S (A, B) FORMAT DELIMITED ENCODING ANSI DELIMITER CHAR ';' "
       u"QUOTE "
       u"CHAR '\"' DATE FORMAT 'yyyy-mm-dd' TIME FORMAT 'hh:mm' AM LITERAL 'am' PM LITERAL 'pm' DECIMAL CHAR "
       u"',' "
       u"BOOLEAN TRUE LITERAL 'yes' FALSE LITERAL 'no' USE HEADERS MAX ROWS 100",
       "DYNSTATEMENT:IMPORTTABLE(TABLE T, FILE t.csv, STORE S, CLAUSE(COLUMN A, COLUMN B), CLAUSE, ';', "
       "'\"', "
       "'yyyy-mm-dd', 'hh:mm'('am', 'pm'), ',', CLAUSE('yes', 'no'), CLAUSE, 100:6)"},
      {u"IMPORT TABLE T FROM f IN STORE S MAX ROWS -1",
       "DYNSTATEMENT:IMPORTTABLE(TABLE T, FILE f, STORE S, -, CLAUSE #-1, -, -, -, -, -, -, -, -1:6)"},
      {u"EXPORT TABLE T TO \"t.xml\" IN STORE S FORMAT XML ENCODING UNICODE QUOTE CHAR '''' INCLUDE HEADERS",
       "DYNSTATEMENT:EXPORTTABLE #1(TABLE T, FILE t.xml, STORE S, -, CLAUSE #1, -, ''', -, -, -, -, CLAUSE, "
       "-)"},
      {u"DISCONNECT SERVER SESSION 12", "DYNSTATEMENT:DISCONNECTSESSION(12:6)"},
      {u"REMOVE SERVER SESSION 3", "DYNSTATEMENT:REMOVESESSION(3:6)"},
      {u"PUBLISH DATABASE D TABLES T1, T2 BY ROW",
       "DYNSTATEMENT:PUBLISH(DATABASE D, CLAUSE(TABLE D.T1, TABLE D.T2), CLAUSE #1)"},
      {u"PUBLISH DATABASE D BY COLUMN", "DYNSTATEMENT:PUBLISH(DATABASE D, -, CLAUSE)"},
      {u"UNPUBLISH DATABASE D", "DYNSTATEMENT:UNPUBLISH(DATABASE D, -)"},
      {u"SAVE UPDATES FOR DATABASE D AS U1 TO STORE S TABLES T1 DESCRIPTION 'd' COMPRESSION 3 IF NOT EMPTY",
       "DYNSTATEMENT:SAVEDBUPDATES(DATABASE D, UPDATES U1, STORE S, CLAUSE(TABLE D.T1), 'd', 3:6, CLAUSE)"},
      {u"LOAD UPDATES FOR DATABASE D FROM U1 IN STORE S MERGE DUPLICATE INSERTS INSERT MISSING UPDATES "
       u"DISABLE "
       u"TRIGGERS",
       "DYNSTATEMENT:LOADDBUPDATES(DATABASE D, UPDATES U1, STORE S, -, CLAUSE, -, CLAUSE, CLAUSE)"},
      {u"LOAD UPDATES FOR DATABASE D FROM U1 IN STORE S IGNORE MISSING UPDATES",
       "DYNSTATEMENT:LOADDBUPDATES(DATABASE D, UPDATES U1, STORE S, -, -, CLAUSE, -, -)"},
      {u"COPY FILE a IN STORE S TO b IN STORE R", "DYNSTATEMENT:COPYFILE(FILE a, STORE S, FILE b, STORE R)"},
      {u"COPY FILE a IN STORE S TO b", "DYNSTATEMENT:COPYFILE(FILE a, STORE S, FILE b, -)"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(StatementTree(c.Text), c.Tree) << ToUtf8(c.Text);

  // USING turns into a clause with one entry per setting, WITH DATA into a marker in slot 2, and
  // START AT TABLE into slot 3.
  ParseRun migrate(u"MIGRATE DATABASE FROM M USING Host = 'h', Port = 5 WITH DATA START AT TABLE T",
                   AsStatement());
  EXPECT_EQ(
      Dump(migrate.Root.get()),
      "DYNSTATEMENT:MIGRATEDB(MIGRATOR M, CLAUSE(CLAUSE(PARAM Host), CLAUSE(PARAM Port)), CLAUSE, TABLE T)");
  // The tree dump names only the parameters, so the assigned values are checked through Pairs.
  // Without this line a lost or swapped value would go unnoticed.
  EXPECT_EQ(Pairs(migrate.Arg(1)), "PARAM Host := 'h'; PARAM Port := 5:6");
  // Only Boolean TRUE constants carry the BOOLEAN type; the others mark presence.
  ParseRun backup(u"BACKUP DATABASE D AS B TO STORE S INCLUDE CATALOG", AsStatement());
  // A type of 0 is why this slot dumps as plain TRUE, while NO BACKUP FILES in the OPTIMIZE row
  // above dumps as TRUE:4.
  EXPECT_EQ(backup.Arg(6)->ReadDataType(), 0);
}

TEST(ParseStatement, Errors) {
  // Some positions follow from how the words before them were read. In UPDATE T A = 1 the A is
  // taken as an alias, so the error falls on the equals sign at column 12. After FORMAT XML a
  // DELIMITER clause is no longer part of the statement and is reported as text after its end.
  // DELETE T lists FILE beside FROM because DELETE FILE begins with the same word. ONLY is refused
  // together with TABLES in both BACKUP and RESTORE, and the error points at ONLY.
  ExpectErrors(
      {
          {u"BACKUP DATABASE D AS B1 TO STORE S TABLES T1 INCLUDE CATALOG ONLY",
           "Invalid expression ONLY found, the ONLY clause can only be specified when the TABLES clause is "
           "not "
           "specified",
           1, 62},
          {u"RESTORE DATABASE D FROM B IN STORE S TABLES T INCLUDE CATALOG ONLY",
           "Invalid expression ONLY found, the ONLY clause can only be specified when the TABLES clause is "
           "not "
           "specified",
           1, 63},
          {u"IMPORT TABLE T FROM f IN STORE S FORMAT XML DELIMITER CHAR ';'",
           "Expected end of expression but instead found DELIMITER", 1, 45},
          {u"IMPORT TABLE T FROM f IN STORE S FORMAT JSON", "Expected DELIMITED, XML but instead found JSON",
           1, 41},
          {u"IMPORT TABLE T FROM f IN STORE S ENCODING EBCDIC",
           "Expected AUTO, ANSI, UNICODE but instead found EBCDIC", 1, 43},
          {u"INSERT INTO T (SELECT A FROM U)", "Expected ) but instead found A", 1, 23},
          {u"INSERT INTO T (1)", "Expected column name but instead found 1", 1, 16},
          {u"INSERT INTO T SET A = 1", "Expected VALUES, SELECT but instead found SET", 1, 15},
          {u"INSERT T VALUES (1)", "Expected INTO but instead found T", 1, 8},
          {u"DELETE T", "Expected FROM, FILE but instead found T", 1, 8},
          {u"UPDATE T A = 1", "Expected SET but instead found =", 1, 12},
          {u"GRANT SELECT ON SEQUENCE S TO U",
           "Expected DATABASE, STORE, TABLE, VIEW, PROCEDURE, FUNCTION but instead found SEQUENCE", 1, 17},
          {u"GRANT ALL ON TABLE T TO U", "Expected PRIVILEGES but instead found ON", 1, 11},
          {u"GRANT Admins FROM Bob", "Expected TO but instead found FROM", 1, 14},
          {u"REVOKE Admins TO Bob", "Expected FROM but instead found TO", 1, 15},
          {u"PUBLISH DATABASE D BY CELL", "Expected COLUMN, ROW but instead found CELL", 1, 23},
          {u"MIGRATE DATABASE FROM M WITH EVERYTHING", "Expected DATA but instead found EVERYTHING", 1, 30},
          {u"MIGRATE DATABASE FROM M USING Port 5", "Expected = but instead found 5", 1, 36},
          {u"EMPTY T", "Expected TABLE but instead found T", 1, 7},
          {u"DISCONNECT SESSION 1", "Expected SERVER but instead found SESSION", 1, 12},
          {u"SAVE UPDATES FOR DATABASE D AS U TO S", "Expected STORE but instead found S", 1, 37},
          {u"COPY FILE a TO b", "Expected IN but instead found TO", 1, 13},
          {u"EMPTY TABLE Sales.Orders", "Invalid expression . found, schema qualifier not allowed", 1, 18},
      },
      Failing(AsStatement()));
}

}  // namespace
