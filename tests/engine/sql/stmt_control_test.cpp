// Procedural controls: the slots of every control, CASE with its selector copies, labelled loop
// endings, cursor pairs, dynamic names of old routines, the permissions the options carry, and
// the syntax errors with their positions.
#include <gtest/gtest.h>

#include "tests/engine/sql/stmt_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_statements;

namespace {

// A statement of a script's block.
const TKDBParseOptions StatementInBlock = ScriptOptions + poRequireLineTerm;
// Inside an EXCEPTION section of an error trigger.
const TKDBParseOptions InHandler = StatementInBlock + poAllowExceptionHandling + poAllowRetry;

// Declarations are allowed by default so that DECLARE can stand alone as the text. Options passed
// in replace the whole default set, that permission included. The temporary run lives until the
// end of the full expression, long enough for Dump to read its tree.
std::string ControlTree(KStringView Text, TKDBParseOptions Options = StatementInBlock + poAllowDeclarations) {
  return Dump(ParseRun(Text, AsControl(Options)).Root.get());
}

// A DECLARE of variables has four slots: names, type, array length, default. For VARCHAR(20) ARRAY
// [10] the 20 belongs to the type and the 10 fills the third slot. Statements and cursors have the
// name clause alone. The number on a cursor is its sensitivity: none for ASENSITIVE, #1 for
// SENSITIVE and for no word at all, #2 for INSENSITIVE. WITH RETURN shows as an unnamed STATEMENT
// in the cursor's first slot, which stays null otherwise.
TEST(ParseControl, Declarations) {
  const ShapeCase cases[] = {
      {u"DECLARE A, B INTEGER DEFAULT 0;",
       "CONTROL:DECLARE(CLAUSE(VARIABLE A, VARIABLE B), DATATYPE dt=6, -, 0:6)"},
      {u"DECLARE S, T STATEMENT;", "CONTROL:DECLARE(CLAUSE(STATEMENT S, STATEMENT T))"},
      {u"DECLARE C CURSOR FOR S;", "CONTROL:DECLARE(CLAUSE(CURSOR C #1(-, STATEMENT S)))"},
      {u"DECLARE C SENSITIVE CURSOR FOR S;", "CONTROL:DECLARE(CLAUSE(CURSOR C #1(-, STATEMENT S)))"},
      {u"DECLARE C ASENSITIVE CURSOR WITHOUT RETURN FOR S;",
       "CONTROL:DECLARE(CLAUSE(CURSOR C(-, STATEMENT S)))"},
      {u"DECLARE C INSENSITIVE CURSOR WITH RETURN FOR S;",
       "CONTROL:DECLARE(CLAUSE(CURSOR C #2(STATEMENT, STATEMENT S)))"},
      {u"DECLARE L, M VARCHAR(20) ARRAY [10];",
       "CONTROL:DECLARE(CLAUSE(ARRAY L, ARRAY M), DATATYPE dt=1(20:6, -), 10:6, -)"},
      {u"DECLARE V VARCHAR DEFAULT UPPER('a');",
       "CONTROL:DECLARE(CLAUSE(VARIABLE V), DATATYPE dt=1(-, -), -, FUNCREF:UPPER dt=1('a'))"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(ControlTree(c.Text), c.Tree) << ToUtf8(c.Text);
}

// Several controls tell "left out" from "empty", and code reading the tree has to respect which is
// which. COMMIT has a null argument, while NO FLUSH turns it into an empty clause. EXECUTE without
// USING still has its clause, but START TRANSACTION without tables has null there, and USE without
// a name has a null database. LOG with a bare message gives the same tree as LOG INFORMATION
// EVENT.
TEST(ParseControl, AssignmentsMessagesAndTransactions) {
  const ShapeCase cases[] = {
      {u"SET STATEMENT CACHE TO 10;", "CONTROL:SETCACHE #2(10:6)"},
      {u"SET PROCEDURE CACHE TO 20;", "CONTROL:SETCACHE #8(20:6)"},
      {u"SET LOG MESSAGE TO 'a' + 'b';", "CONTROL:SETLOGMSG(('a' ADD 'b'))"},
      {u"SET STATUS MESSAGE TO 'x';", "CONTROL:SETSTATUSMSG('x')"},
      {u"SET PROGRESS TO 50;", "CONTROL:SETPROGRESS(50:6)"},
      {u"LOG 'Started';", "CONTROL:LOGEVENT('Started')"},
      {u"LOG INFORMATION EVENT 'i';", "CONTROL:LOGEVENT('i')"},
      {u"LOG WARNING EVENT 'w';", "CONTROL:LOGEVENT #1('w')"},
      {u"LOG ERROR EVENT 'Disk full';", "CONTROL:LOGEVENT #2('Disk full')"},
      {u"ABORT;", "CONTROL:ABORT"},
      {u"RAISE ERROR CODE 10001 MESSAGE 'bad ' + X;",
       "CONTROL:RAISE(10001:6, ('bad ' ADD COLUMNREF X(-, -)))"},
      {u"CALL P(1, 'a');", "CONTROL:CALL(PROCREF P(1:6, 'a'))"},
      {u"CALL P;", "CONTROL:CALL(PROCREF P)"},
      {u"USE;", "CONTROL:USEDB(-)"},
      {u"USE Sales;", "CONTROL:USEDB(DATABASE Sales)"},
      {u"START TRANSACTION ON TABLES T1, 'T2' TIMEOUT 5;",
       "CONTROL:STARTTRANS(CLAUSE(COLUMNREF T1(-, -), 'T2'), 5:6)"},
      {u"START TRANSACTION;", "CONTROL:STARTTRANS(-, -)"},
      {u"COMMIT WORK NO FLUSH;", "CONTROL:COMMIT(CLAUSE)"},
      {u"COMMIT;", "CONTROL:COMMIT(-)"},
      {u"ROLLBACK WORK;", "CONTROL:ROLLBACK"},
      {u"EXECUTE IMMEDIATE 'DELETE FROM ' + T USING 1, X;",
       "CONTROL:EXECUTEIMMEDIATE(('DELETE FROM ' ADD COLUMNREF T(-, -)), CLAUSE(1:6, COLUMNREF X(-, -)))"},
      {u"EXECUTE S USING 5;", "CONTROL:EXECUTE(STATEMENTREF S, CLAUSE(5:6))"},
      {u"EXECUTE S;", "CONTROL:EXECUTE(STATEMENTREF S, CLAUSE)"},
      {u"PREPARE S FROM 'SELECT * FROM T';", "CONTROL:PREPARE(STATEMENTREF S, 'SELECT * FROM T')"},
      {u"UNPREPARE S;", "CONTROL:UNPREPARE(STATEMENTREF S)"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(ControlTree(c.Text), c.Tree) << ToUtf8(c.Text);

  // Dump shows just the targets of a SET, so a wrong value would go unnoticed there. Pairs prints
  // both sides. The index of A[2] sits in a clause under the column reference, and the later
  // assignment Y = X + 1 keeps its whole expression.
  ParseRun set(u"SET X = 1, Y = X + 1, A[2] = NewRow.B;", AsControl());
  EXPECT_EQ(set.Root->ReadTokenOperator(), toSET);
  EXPECT_EQ(Pairs(set.Root.get()),
            "COLUMNREF X(-, -) := 1:6; COLUMNREF Y(-, -) := (COLUMNREF X(-, -) ADD 1:6); COLUMNREF "
            "A(CLAUSE(2:6), -) := "
            "COLUMNREF NewRow.B(-, -)");
  // Re-raising and retrying belong to exception handlers.
  EXPECT_EQ(ControlTree(u"RAISE;", InHandler), "CONTROL:RAISE(-, -)");
  // RAISE without a code and RETRY need the handler options; the default set of ControlTree
  // refuses both.
  EXPECT_EQ(ControlTree(u"RETRY;", InHandler), "CONTROL:RETRY");
}

// IF and CASE keep two parallel lists, conditions and blocks, where entry n of one belongs to
// entry n of the other. ELSE is a null condition at the end: A = 1, A = 2 and null stand beside
// the blocks with ABORT, LOG and ROLLBACK. A code path that walks the conditions must therefore
// expect null in the last one. WHILE stores its condition before the block and REPEAT after it, in
// the order they are written. The label after END LOOP may be left out, and a LEAVE without a
// label carries no name.
TEST(ParseControl, FlowOfControl) {
  const ShapeCase cases[] = {
      {u"IF A = 1 THEN ABORT; ELSEIF A = 2 THEN LOG 'x'; ELSE ROLLBACK; END IF;",
       "CONTROL:IF(CLAUSE:IFOPTION((COLUMNREF A(-, -) EQ 1:6), (COLUMNREF A(-, -) EQ 2:6), -), "
       "CLAUSE:IFRESULT(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:ABORT), -, -), BLOCK(BLOCKCLAUSE, "
       "BLOCKCLAUSE(CONTROL:LOGEVENT('x')), -, -), BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:ROLLBACK), -, "
       "-)))"},
      {u"IF A THEN END IF;",
       "CONTROL:IF(CLAUSE:IFOPTION(COLUMNREF A(-, -)), CLAUSE:IFRESULT(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE, -, "
       "-)))"},
      {u"CASE WHEN A > 1 THEN ABORT; ELSE ROLLBACK; END CASE;",
       "CONTROL:CASE(CLAUSE:CASEOPTION((COLUMNREF A(-, -) GT 1:6), -), CLAUSE:CASERESULT(BLOCK(BLOCKCLAUSE, "
       "BLOCKCLAUSE(CONTROL:ABORT), -, -), BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:ROLLBACK), -, -)))"},
      {u"L1: LOOP LEAVE L1; END LOOP L1;",
       "CONTROL:LOOP L1(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:LEAVE L1), -, -))"},
      {u"L1: LOOP LEAVE; END LOOP;", "CONTROL:LOOP L1(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:LEAVE), -, -))"},
      {u"LOOP ITERATE; END LOOP;", "CONTROL:LOOP(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:ITERATE), -, -))"},
      {u"W: WHILE A < 3 DO SET A = A + 1; END WHILE W;",
       "CONTROL:WHILE W((COLUMNREF A(-, -) LT 3:6), BLOCK(BLOCKCLAUSE, "
       "BLOCKCLAUSE(CONTROL:SET(CLAUSE(COLUMNREF A(-, "
       "-)))), -, -))"},
      {u"REPEAT SET A = A - 1; UNTIL A = 0 END REPEAT;",
       "CONTROL:REPEAT(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:SET(CLAUSE(COLUMNREF A(-, -)))), -, -), "
       "(COLUMNREF "
       "A(-, -) EQ 0:6))"},
      // A label before the first statement of a branch reaches that statement.
      {u"IF A = 1 THEN L1: LOOP LEAVE L1; END LOOP L1; END IF;",
       "CONTROL:IF(CLAUSE:IFOPTION((COLUMNREF A(-, -) EQ 1:6)), CLAUSE:IFRESULT(BLOCK(BLOCKCLAUSE, "
       "BLOCKCLAUSE(CONTROL:LOOP L1(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:LEAVE L1), -, -))), -, -)))"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(ControlTree(c.Text), c.Tree) << ToUtf8(c.Text);

  // Each WHEN compares its own copy of the selector.
  ParseRun simple(u"CASE X + 1 WHEN 1 THEN ABORT; WHEN 2 THEN ROLLBACK; END CASE;", AsControl());
  // The selector X + 1 is written once but appears in both comparisons, X + 1 = 1 and X + 1 = 2,
  // so a simple CASE has the same form as a searched one.
  const TKDBExprToken* conditions = simple.Arg(0);
  EXPECT_EQ(Dump(conditions),
            "CLAUSE:CASEOPTION(((COLUMNREF X(-, -) ADD 1:6) EQ 1:6), ((COLUMNREF X(-, -) ADD 1:6) EQ 2:6))");
  // A shared node and two equal ones dump alike, so the pointers are compared to prove that the
  // selector was copied.
  EXPECT_NE(conditions->ReadArgument(0)->ReadLeftToken(), conditions->ReadArgument(1)->ReadLeftToken());
}

// Column and value lists are paired by position, and the parser accepts lists of different length.
// The missing side is null: FETCH with (X, Y) INTO V leaves Y without a target, and INSERT with
// (A) VALUES (1, 2) leaves the 2 without a column. Comparing the counts is not part of parsing.
TEST(ParseControl, Cursors) {
  struct Case {
    const char16_t* Text;
    const char* Tree;
    // The root's argument that holds the pairs, 2 for FETCH and 1 for INSERT and UPDATE, or -1
    // where there are none to compare.
    int32_t PairSlot;
    const char* Pairs;
  };
  // The direction of a FETCH is the number on its first clause, and the row expression of ABSOLUTE
  // and RELATIVE is that clause's argument. The minus of RELATIVE -1 is folded into the constant,
  // so no negation node appears. A FETCH without a direction has a clause without a number.
  const Case cases[] = {
      {u"OPEN C USING 1;", "CONTROL:OPEN(CURSORREF C, CLAUSE(1:6))", -1, ""},
      {u"OPEN C;", "CONTROL:OPEN(CURSORREF C, CLAUSE)", -1, ""},
      {u"CLOSE C;", "CONTROL:CLOSE(CURSORREF C)", -1, ""},
      {u"REFRESH C;", "CONTROL:REFRESH(CURSORREF C)", -1, ""},
      {u"DELETE FROM C;", "CONTROL:DELETECURSOR(CURSORREF C)", -1, ""},
      {u"FETCH LAST FROM C;", "CONTROL:FETCH(CLAUSE #4, CURSORREF C, -)", -1, ""},
      {u"FETCH FROM C INTO V1, V2;", "CONTROL:FETCH(CLAUSE, CURSORREF C, CLAUSE(CLAUSE, CLAUSE))", 2,
       "- := COLUMNREF V1(-, -); - := COLUMNREF V2(-, -)"},
      {u"FETCH ABSOLUTE 3 FROM C (X, Y) INTO V;",
       "CONTROL:FETCH(CLAUSE #5(3:6), CURSORREF C, CLAUSE(CLAUSE(COLUMNREF X(-, -)), CLAUSE(COLUMNREF Y(-, "
       "-))))",
       2, "COLUMNREF X(-, -) := COLUMNREF V(-, -); COLUMNREF Y(-, -) := -"},
      {u"FETCH RELATIVE -1 FROM C;", "CONTROL:FETCH(CLAUSE #6(-1:6), CURSORREF C, -)", -1, ""},
      {u"INSERT INTO C (A) VALUES (1, 2);",
       "CONTROL:INSERTCURSOR(CURSORREF C, CLAUSE(CLAUSE(COLUMNREF A(-, -)), CLAUSE))", 1,
       "COLUMNREF A(-, -) := 1:6; - := 2:6"},
      {u"UPDATE C SET A = 1, B = 'x';",
       "CONTROL:UPDATECURSOR(CURSORREF C, CLAUSE(CLAUSE(COLUMNREF A(-, -)), CLAUSE(COLUMNREF B(-, -))))", 1,
       "COLUMNREF A(-, -) := 1:6; COLUMNREF B(-, -) := 'x'"},
  };
  for (const Case& c : cases) {
    // A named run, as both the dump and the pairs are read from the same tree.
    ParseRun run(c.Text, AsControl());
    EXPECT_EQ(Dump(run.Root.get()), c.Tree) << ToUtf8(c.Text);
    // The dump of a pair shows its column side alone, so the values are checked separately where
    // the case has any.
    if (c.PairSlot >= 0) {
      EXPECT_EQ(Pairs(run.Arg(c.PairSlot)), c.Pairs) << ToUtf8(c.Text);
    }
  }
  // FETCH FIRST, PRIOR and NEXT differ only in the direction code.
  EXPECT_EQ(ParseRun(u"FETCH PRIOR FROM C;", AsControl()).Arg(0)->ReadTokenID(), 2);
}

// With poConvertDynamic a name in a column or table position becomes a string constant, as if it
// had been quoted. A name already quoted stays as it is.
TEST(ParseControl, DynamicNamesOfOldRoutines) {
  const TKDBParseOptions old = StatementInBlock + poConvertDynamic;
  ParseRun update(u"UPDATE C SET A = 1, 'B' = 2;", AsControl(old));
  EXPECT_EQ(Pairs(update.Arg(1)), "'A' := 1:6; 'B' := 2:6");
  // F(1) in the column list is reduced to its name, and the argument is dropped. The INTO side is
  // not converted: V and W stay references.
  ParseRun fetch(u"FETCH FROM C (A, F(1)) INTO V, W;", AsControl(old));
  EXPECT_EQ(Pairs(fetch.Arg(2)), "'A' := COLUMNREF V(-, -); 'F' := COLUMNREF W(-, -)");
  // Without the option, the same T1 parses to a column reference while 'T2' is a constant; here
  // both come out as constants.
  EXPECT_EQ(ControlTree(u"START TRANSACTION ON TABLES T1, 'T2';", old),
            "CONTROL:STARTTRANS(CLAUSE('T1', 'T2'), -)");
  // The conversion is limited to the column list: A becomes a constant, but X among the values is
  // still a reference to be evaluated.
  ParseRun insert(u"INSERT INTO C (A) VALUES (X);", AsControl(old));
  EXPECT_EQ(Pairs(insert.Arg(1)), "'A' := COLUMNREF X(-, -)");
}

// The first two groups hold correct syntax refused for want of a permission; the larger group
// after them holds wrong syntax. The INSENSITIVE cursor text parses in the declaration test, and
// here it fails at WITH, column 30, because poAllowCursorReturn is taken away. Messages and
// positions are compared exactly, so rewording a parser message or reordering one of its keyword
// lists shows up here.
TEST(ParseControl, Errors) {
  ExpectErrors(
      {
          {u"DECLARE C INSENSITIVE CURSOR WITH RETURN FOR S;",
           "Invalid expression WITH found, result cursor declarations not allowed", 1, 30},
          {u"RAISE;",
           "Invalid expression RAISE found, exception handling statements and functions not allowed", 1, 1},
          {u"RETRY;",
           "Invalid expression RETRY found, exception handling statements and functions not allowed", 1, 1},
          {u"USE Sales;", "Invalid expression USE found, database operations not allowed", 1, 1},
          {u"SET X = ERRORMSG();",
           "Invalid expression ERRORMSG found, exception handling statements and functions not allowed", 1,
           9},
      },
      Failing(AsControl(StatementInBlock + poAllowDeclarations - poAllowCursorReturn - poAllowDatabaseUse)));
  // After the first statement of a block, or outside one.
  ExpectErrors({{u"DECLARE X INTEGER;", "Invalid expression DECLARE found, declarations not allowed", 1, 1}},
               Failing(AsControl(StatementInBlock)));
  // The label after END LOOP is checked against the opening one: a labelled loop expects L1,
  // whereas an unlabelled loop expects no label at all and asks for the semicolon. A statement
  // that starts with a plain name is read as a label, which is why X = 1 is refused at the equals
  // sign in column 3 and not at X. A second ELSE finds the IF already waiting for END.
  ExpectErrors(
      {
          {u"L1: LOOP ABORT; END LOOP L2;", "Expected L1 but instead found L2", 1, 26},
          {u"LOOP ABORT; END LOOP L2;", "Expected ; but instead found L2", 1, 22},
          {u"ABORT", "Missing ;", 1, 5},
          {u"IF A THEN ABORT; END;", "Expected IF but instead found ;", 1, 21},
          {u"IF A THEN ABORT; ELSE ROLLBACK; ELSE ABORT; END IF;", "Expected END but instead found ELSE", 1,
           33},
          {u"CASE X WHEN 1 THEN ABORT; END IF;", "Expected CASE but instead found IF", 1, 31},
          {u"CASE X ABORT;", "Expected WHEN but instead found ABORT", 1, 8},
          {u"WHILE A ABORT; END WHILE;", "Expected DO but instead found ABORT", 1, 9},
          {u"REPEAT ABORT; END REPEAT;", "Expected UNTIL but instead found END", 1, 15},
          {u"SET PROGRESS 5;", "Expected TO but instead found 5", 1, 14},
          {u"SET X := 5;", "Expected = but instead found :", 1, 7},
          {u"FETCH NEXT C;", "Expected FROM but instead found C", 1, 12},
          {u"FETCH FROM C (A);", "Expected INTO but instead found ;", 1, 17},
          {u"INSERT INTO C (A) (1);", "Expected VALUES but instead found (", 1, 19},
          {u"START TRANSACTION ON T;", "Expected TABLES but instead found T", 1, 22},
          {u"LOG INFORMATION 'x';", "Expected EVENT but instead found 'x'", 1, 17},
          {u"CALL 5;", "Expected procedure name but instead found 5", 1, 6},
          {u"OPEN 'C';", "Expected cursor name but instead found 'C'", 1, 6},
          {u"L: SET X = 1;", "Expected BEGIN, LOOP, REPEAT, WHILE, FOR but instead found SET", 1, 4},
          {u"X = 1;", "Expected : but instead found =", 1, 3},
          {u"L: FOR X;",
           "Expected BEGIN, DECLARE, SET, LOG, ABORT, IF, CASE, LOOP, REPEAT, WHILE, ITERATE, LEAVE, USE, "
           "START, "
           "COMMIT, ROLLBACK, PREPARE, EXECUTE, UNPREPARE, OPEN, CLOSE, FETCH, INSERT, UPDATE, DELETE but "
           "instead "
           "found FOR",
           1, 4},
          {u"; ", "Expected label name but instead found ;", 1, 1},
      },
      Failing(AsControl()));
  // Where errors may be handled, the list names RAISE as well.
  ExpectErrors({{u"GO;",
                 "Expected BEGIN, DECLARE, RAISE, SET, LOG, ABORT, IF, CASE, LOOP, REPEAT, WHILE, ITERATE, "
                 "LEAVE, USE, "
                 "START, COMMIT, ROLLBACK, PREPARE, EXECUTE, UNPREPARE, OPEN, CLOSE, FETCH, INSERT, UPDATE, "
                 "DELETE but "
                 "instead found GO",
                 1, 1}},
               Failing([](TKDBExprParser& Parser) { return Parser.ParseControl(InHandler, u""); }));
}

}  // namespace
