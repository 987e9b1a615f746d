// Procedural validation on parsed routine texts: scripts, procedures, functions and triggers
// as the catalog and the script manager compile them, from declarations through every control.
#include <gtest/gtest.h>

#include "tests/engine/sql/validator_helpers.h"

using namespace kdb;
using namespace kdb::testing_validator;

namespace {

struct RoutineCase {
  TParseKind Kind;
  const char16_t* Text;
  const char* Message;
  int32_t Line;
  int32_t Column;
};

// Taking the table by reference to an array lets N be deduced, so a table needs no row count or
// end marker. A mismatch is reported with EXPECT, so the loop goes on and the remaining rows still
// run.
template <size_t N>
void ExpectRoutineResults(const RoutineCase (&Cases)[N]) {
  for (const RoutineCase& c : Cases) {
    // Each row gets its own fixture, so declared names and recorded events cannot leak from one
    // text into the next.
    ValidatorFixture f;
    Failure failure = f.Compile(c.Text, c.Kind);
    EXPECT_EQ(failure.Message, c.Message) << ToUtf8(c.Text);
    // Rows that expect "no error" have no position to compare.
    if (c.Line != 0) {
      EXPECT_EQ(failure.Line, c.Line) << ToUtf8(c.Text);
      EXPECT_EQ(failure.Column, c.Column) << ToUtf8(c.Text);
    }
  }
}

// The texts combine controls whose order and scope matter: the cursor is declared on S before S is
// prepared, the procedure assigns its OUT parameter and the function calls itself inside RETURN.
// The trigger assigns through NewRow.A, while a bare A in a trigger is refused in the next test.
TEST(ValidatorRoutines, WellFormedRoutinesPass) {
  const RoutineCase cases[] = {
      {TParseKind::Script,
       u"SCRIPT (IN N INTEGER)\r\n"
       u"BEGIN\r\n"
       u"  DECLARE Total, I INTEGER DEFAULT 0;\r\n"
       u"  DECLARE Names VARCHAR(20) ARRAY[10];\r\n"
       u"  DECLARE C CURSOR FOR S;\r\n"
       u"  PREPARE S FROM 'SELECT * FROM T';\r\n"
       u"  OPEN C;\r\n"
       u"  FETCH FIRST FROM C ('A') INTO Total;\r\n"
       u"  WHILE I < N DO\r\n"
       u"    SET I = I + 1;\r\n"
       u"    SET Names[I] = 'x';\r\n"
       u"    IF I > 5 THEN LEAVE; END IF;\r\n"
       u"  END WHILE;\r\n"
       u"  CASE I WHEN 1 THEN SET Total = 1; ELSE SET Total = 2; END CASE;\r\n"
       u"  SET LOG MESSAGE TO 'done ' + CAST(Total AS VARCHAR(10));\r\n"
       u"  CLOSE C;\r\n"
       u"  EXECUTE IMMEDIATE 'DELETE FROM T';\r\n"
       u"END",
       "no error", 0, 0},
      {TParseKind::Procedure,
       u"PROCEDURE \"P\" (IN A INTEGER, OUT B INTEGER)\r\n"
       u"BEGIN\r\n"
       u"  DECLARE C CURSOR WITH RETURN FOR S;\r\n"
       u"  SET B = A * 2;\r\n"
       u"  CALL Bump(A, B);\r\n"
       u"END",
       "no error", 0, 0},
      {TParseKind::Function,
       u"FUNCTION \"F\" (N INTEGER) RETURNS BIGINT\r\n"
       u"BEGIN\r\n"
       u"  RETURN IF(N > 1 THEN N * F(N - 1) ELSE 1);\r\n"
       u"END",
       "no error", 0, 0},
      {TParseKind::Trigger,
       u"TRIGGER \"Trg\"\r\n"
       u"BEGIN\r\n"
       u"  SET NewRow.A = 1;\r\n"
       u"END",
       "no error", 0, 0},
  };
  ExpectRoutineResults(cases);
}

// The position belongs to the offending token, not to the start of the statement. In "  SET Small
// = Big;" on the fifth line, Small starts at column 7 and Big at 15, and the report is 5, 15
// because the source array of 10 elements exceeds the target's 5. LEAVE and ITERATE are the
// exception: they are reported at the keyword, with an empty expression in the message, hence its
// two spaces.
TEST(ValidatorRoutines, ErrorsPointIntoTheRoutineText) {
  // Two rows also pin an order. In the IF row Y is never declared, yet the condition is what gets
  // reported, so the condition must be checked before the branch. In the CALL row the report falls
  // on the third argument, the first one too many.
  const RoutineCase cases[] = {
      {TParseKind::Procedure, u"PROCEDURE \"P\" (IN A INTEGER)\r\nBEGIN\r\n  SET A = 1;\r\nEND",
       "Invalid expression A found, a value cannot be assigned to an INPUT parameter", 3, 7},
      {TParseKind::Procedure, u"PROCEDURE \"P\" (IN A INTEGER)\r\nBEGIN\r\n  DECLARE A INTEGER;\r\nEND",
       "Invalid expression A found, duplicate variable declaration A found", 3, 11},
      {TParseKind::Procedure,
       u"PROCEDURE \"P\" ()\r\nBEGIN\r\n  DECLARE C1 CURSOR WITH RETURN FOR S1;\r\n"
       u"  DECLARE C2 CURSOR WITH RETURN FOR S2;\r\nEND",
       "Invalid expression C2 found, duplicate result cursor declaration C2 found", 4, 11},
      {TParseKind::Script, u"SCRIPT ()\r\nBEGIN\r\n  DECLARE X INTEGER;\r\n  SET X = 'text';\r\nEND",
       "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval "
       "Hour, "
       "Interval Minute, Interval Second, or Interval MSecond expression but instead found 'text'",
       4, 11},
      {TParseKind::Script, u"SCRIPT ()\r\nBEGIN\r\n  LOOP\r\n    LEAVE Missing;\r\n  END LOOP;\r\nEND",
       "Invalid expression  found, the referenced label does not exist", 4, 5},
      {TParseKind::Script, u"SCRIPT ()\r\nBEGIN\r\n  Outer: BEGIN\r\n    ITERATE;\r\n  END;\r\nEND",
       "Invalid expression  found, ITERATE not allowed in non-looping statement block", 4, 5},
      {TParseKind::Script,
       u"SCRIPT ()\r\nBEGIN\r\n  DECLARE Big INTEGER ARRAY[10];\r\n  DECLARE Small INTEGER ARRAY[5];\r\n"
       u"  SET Small = Big;\r\nEND",
       "Invalid expression Big found, maximum array cardinality exceeded", 5, 15},
      {TParseKind::Script, u"SCRIPT ()\r\nBEGIN\r\n  OPEN Nowhere;\r\nEND",
       "Invalid expression Nowhere found, the referenced cursor does not exist", 3, 8},
      {TParseKind::Script, u"SCRIPT ()\r\nBEGIN\r\n  IF 'yes' THEN SET Y = 1; END IF;\r\nEND",
       "Expected Boolean, SmallInt, Integer, or BigInt expression but instead found 'yes'", 3, 6},
      {TParseKind::Script, u"SCRIPT ()\r\nBEGIN\r\n  CALL Bump(1, 2, 3);\r\nEND",
       "Invalid expression 3 found, invalid number of parameters specified", 3, 19},
      {TParseKind::Function, u"FUNCTION \"F\" () RETURNS DATE\r\nBEGIN\r\n  RETURN 5;\r\nEND",
       "Expected NULL or Date expression but instead found 5", 3, 10},
      {TParseKind::Trigger, u"TRIGGER \"Trg\"\r\nBEGIN\r\n  SET A = 1;\r\nEND",
       "Expected array variable name, array variable element name, or variable name expression but instead "
       "found "
       "\"A\"",
       3, 7},
  };
  ExpectRoutineResults(cases);
}

// The second USE names no database, so the exact count of one proves that it is not recorded as
// another use of OTHER. The name is recorded in upper case although the script writes Other.
TEST(ValidatorRoutines, UseOfADatabaseIsUndoneByUnlock) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"SCRIPT ()\r\nBEGIN\r\n  USE Other;\r\n  USE;\r\nEND", TParseKind::Script).Message,
            "no error");
  EXPECT_EQ(std::count(f.Expr.Events.begin(), f.Expr.Events.end(), "use OTHER"), 1);
  // Clearing here leaves just the events of the next two calls for the comparison. It is exact, so
  // an additional event or a changed order fails the test: OTHER has to be released before own.
  f.Expr.Events.clear();
  f.Validater.Initialize(&f.Expr);
  f.Validater.Unlock();
  EXPECT_EQ(f.Expr.Events, (std::vector<std::string>{"end use OTHER", "end use own"}));
}

}  // namespace
