// Query validation: name resolution in FROM lists (qualifiers, correlation, duplicates), the
// select list (names, lengths, hidden columns), aggregates and their partials, GROUP BY,
// HAVING, ORDER BY, conditions moved to their sources, joins put in drivable order,
// set-operation members, INTO and the options, and the order of dynamic parameters.
#include <gtest/gtest.h>

#include "engine/sql/kdbexpr_validate_internal.h"
#include "tests/engine/sql/validator_helpers.h"

using namespace kdb;
using namespace kdb::testing_validator;

namespace {

// The index counts sources as validation left them, not as the text wrote them: after a right
// outer join is turned round, index 0 is the table that stood second. The pointer leads into the
// compiled tree, so tests compare it by identity with what a column reference holds as its source.
TKDBExprToken* Source(const TKDBExprToken* Query, int32_t Index) {
  return Query->ReadArgument(QueryFromSlot)->ReadArgument(Index);
}

// Hidden columns are listed too, with a mark, so one expected string pins the order, the generated
// names and the visibility of a select list together. For example, "COUNT of A, COUNT of A1
// (hidden)" says that validation appended a second column that the query text did not select.
std::string Names(const TKDBExprToken* Query) {
  const TKDBExprToken* select = Query->ReadArgument(QuerySelectSlot);
  std::string names;
  for (int32_t index = 0; index < select->ReadNumArguments(); ++index) {
    const TKDBExprToken* column = select->ReadArgument(index);
    if (!names.empty()) names += ", ";
    names += ToUtf8(column->ReadCorrelationName());
    if (column->ReadHidden()) names += " (hidden)";
  }
  return names;
}

TEST(ValidatorQueryNames, ColumnsResolveToTheirSources) {
  ValidatorFixture f;
  // The three columns take different routes: K is unqualified and could come from U or V, T.A is
  // qualified by the table's own name, and X1.W by the correlation name given to V. E in the WHERE
  // clause belongs to U.
  ASSERT_EQ(f.Compile(u"SELECT K, T.A, X1.W FROM T, U, V X1 WHERE E = 'x'", TParseKind::Query).Message,
            "no error");
  TKDBExprToken* query = f.Tree();
  // An unqualified name found in two sources belongs to the first that has it.
  EXPECT_EQ(f.SelectColumn(0)->ReadArgument(0)->ReadSourceToken(), Source(query, 1));
  EXPECT_EQ(f.SelectColumn(1)->ReadArgument(0)->ReadSourceToken(), Source(query, 0));
  EXPECT_EQ(f.SelectColumn(2)->ReadArgument(0)->ReadSourceToken(), Source(query, 2));
  EXPECT_EQ(TypeOf(f.SelectColumn(2)), "1 len=5");
  // An outermost query keeps the operator toNONE; a sub-query used in an expression is marked
  // toCORRELATED or toUNCORRELATED instead.
  EXPECT_EQ(query->ReadTokenOperator(), toNONE);
  // Every source and column is reported to the owner.
  std::vector<std::string> expected = {"resolve table T", "table T",         "resolve table U",
                                       "table U",         "resolve table V", "table V"};
  // This must stop the test on failure, because the next line builds a range from the first six
  // events and would run past the end of a shorter list.
  ASSERT_GE(f.Expr.Events.size(), expected.size());
  // Table events are compared in exact order, with the resolve step before the table itself and
  // the sources in FROM order. The column event below is merely searched for, so its place among
  // the later events is left open.
  EXPECT_EQ(std::vector<std::string>(f.Expr.Events.begin(), f.Expr.Events.begin() + 6), expected);
  EXPECT_NE(std::find(f.Expr.Events.begin(), f.Expr.Events.end(), "column W"), f.Expr.Events.end());
}

TEST(ValidatorQueryNames, RejectBadQualifiersAndDuplicateSources) {
  // The two numbers are the line and column of the error, counted from one: the Z of the first
  // text is its eighth character. For a repeated correlation name the position is that of the
  // table it follows, so "U X" is reported at U, column 20, and not at X.
  const ErrorCase cases[] = {
      {u"SELECT Z.A FROM T", "Expected column name expression but instead found \"Z\".\"A\"", 1, 8},
      {u"SELECT A FROM T X, U X",
       "Invalid expression \"U\" AS \"X\" found, duplicate table or table correlation name found", 1, 20},
      {u"SELECT A FROM T, T",
       "Invalid expression \"T\" found, duplicate table or table correlation name found", 1, 18},
      {u"SELECT A FROM T \"1x\"", "Invalid expression \"T\" AS \"1x\" found, invalid correlation name", 1,
       15},
      {u"SELECT Q FROM T", "The column Q does not exist", 1, 8},
      {u"SELECT A FROM NOPE", "The table NOPE does not exist", 1, 15},
      {u"SELECT A \"1x\" FROM T", "Invalid expression \"1x\" found, invalid correlation name", 1, 8},
  };
  ExpectQueryFailures(cases, u"");
}

TEST(ValidatorQueryNames, OuterColumnsMakeASubQueryCorrelated) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"SELECT A FROM T WHERE EXISTS (SELECT K FROM U WHERE U.A = T.A) AND "
                      u"A IN (SELECT K FROM U)",
                      TParseKind::Query)
                .Message,
            "no error");
  // The correlated EXISTS stays in WHERE (as EXISTS(...) = TRUE); the IN moves to T.
  TKDBExprToken* exists = f.Tree()->ReadArgument(QueryWhereSlot)->ReadArgument(0);
  // The IN condition uses no outer column but A of T, so it can be tested as soon as a row of T is
  // read. That is why it is looked up in the source's conditions and not in WHERE.
  TKDBExprToken* in = Source(f.Tree(), 0)->ReadArgument(SourceConditionsSlot)->ReadArgument(0);
  ASSERT_NE(exists, nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(exists->ReadTokenOperator(), toEQ);
  ASSERT_EQ(in->ReadTokenOperator(), toIN);
  // The left side of the comparison with TRUE is the EXISTS call, and its first argument is the
  // sub-query. T.A is not found in the sub-query's own FROM list, so it resolves to the outer T,
  // which makes the sub-query depend on the outer row.
  TKDBExprToken* correlated = exists->ReadLeftToken()->ReadArgument(0);
  EXPECT_EQ(correlated->ReadTokenOperator(), toCORRELATED);
  // Argument 0 of IN is the value looked for, here A, and argument 1 is the sub-query. K comes
  // from its own U, so its result does not change from one outer row to the next.
  TKDBExprToken* uncorrelated = in->ReadArgument(1);
  EXPECT_EQ(uncorrelated->ReadTokenOperator(), toUNCORRELATED);
  // A sub-query of IN reads its rows in the order of its columns.
  TKDBExprToken* orderBy = uncorrelated->ReadArgument(QueryOrderBySlot);
  // The query text has no ORDER BY, so this slot is filled by validation; the assertion guards the
  // reads that follow.
  ASSERT_NE(orderBy, nullptr);
  ASSERT_EQ(orderBy->ReadNumArguments(), 1);
  EXPECT_EQ(orderBy->ReadArgument(0)->ReadTokenType(), ttSELECTCOLUMNREF);
  // The added ordering refers back to the select column K itself and does not repeat its
  // expression. The select list is reached here by the plain index 2, so this line depends on the
  // order of a query's slots.
  EXPECT_EQ(orderBy->ReadArgument(0)->ReadArgument(0)->ReadSourceToken(),
            uncorrelated->ReadArgument(2)->ReadArgument(0));
}

// A name already taken gets the lowest free number, and this holds for written aliases as well as
// derived names. Names are compared without regard to case, so expression2 makes the third unnamed
// column skip from Expression1 to Expression3. A trailing space does not make a name different, so
// "A1 " blocks A1. A suffix that merely resembles a number blocks nothing: after A01 the next
// duplicate of A is still A1. The row identifier's name counts as taken from the start, so even
// its first use becomes __RowID1.
TEST(ValidatorSelectList, NamesAreUniqueAndNeverTheRowIdentifier) {
  struct NameCase {
    const char16_t* Text;
    const char* Names;
  } cases[] = {
      {u"SELECT A, A, A FROM T", "A, A1, A2"},
      {u"SELECT A AS __RowID FROM T", "__RowID1"},
      {u"SELECT A + 1, 2 FROM T", "Expression, Expression1"},
      {u"SELECT COUNT(*), MAX(B), SUM(A + 1), LIST(B) FROM T",
       "COUNT of ALL, MAX of B, SUM of Expression, LIST of B"},
      {u"SELECT A AS B, B FROM T", "B, B1"},
      // The first free number, whatever the earlier names block and however they are written.
      {u"SELECT 1, 2, 3, 4, 5, 6 FROM T",
       "Expression, Expression1, Expression2, Expression3, Expression4, "
       "Expression5"},
      {u"SELECT A AS expression2, 1, 2, 3 FROM T", "expression2, Expression, Expression1, Expression3"},
      {u"SELECT A AS \"A1 \", A, A FROM T", "A1 , A, A2"},
      {u"SELECT A AS A01, A AS a0, A, A FROM T", "A01, a0, A, A1"},
      {u"SELECT A AS A99999999999, A AS \"A1x\", A, A FROM T", "A99999999999, A1x, A, A1"},
      {u"SELECT A AS __RowID1, A AS __RowID FROM T", "__RowID1, __RowID2"},
      {u"SELECT * FROM U", "A, E, K"},
      {u"SELECT U.*, T.A FROM T, U", "A, E, K, A1"},
  };
  for (const NameCase& c : cases) {
    // A fresh fixture for each text keeps the cases independent, and the text is added to both
    // messages so that a failure shows which case it belongs to.
    ValidatorFixture f;
    ASSERT_EQ(f.Compile(c.Text, TParseKind::Query).Message, "no error") << ToUtf8(c.Text);
    EXPECT_EQ(Names(f.Tree()), c.Names) << ToUtf8(c.Text);
  }
}

// The empty constant has no characters to take a length from, yet its column gets length 60. The
// casts to 2000 and 1025 come out as type 3 with no length, while B keeps its declared 20.
TEST(ValidatorSelectList, TextColumnsGetAUsableLength) {
  ValidatorFixture f;
  ASSERT_EQ(
      f.Compile(u"SELECT '', CAST(B AS VARCHAR(2000)), CAST(Y AS VARBYTE(1025)), B FROM T", TParseKind::Query)
          .Message,
      "no error");
  EXPECT_EQ(TypeOf(f.SelectColumn(0)), "1 len=60");
  EXPECT_EQ(TypeOf(f.SelectColumn(1)), "3/150");
  EXPECT_EQ(TypeOf(f.SelectColumn(2)), "3");
  EXPECT_EQ(TypeOf(f.SelectColumn(3)), "1 len=20");
  // A query with one column takes its type.
  ASSERT_EQ(f.Compile(u"SELECT C FROM T", TParseKind::Query).Message, "no error");
  // Compiling again on the same fixture replaces the tree, so this reads the type of the second
  // query as a whole, which equals that of its single column C.
  EXPECT_EQ(TypeOf(f.Tree()), "9 scale=2");
}

TEST(ValidatorSelectList, RefusesWhatCannotBeAColumn) {
  // One aggregate in the select list is enough to make a plain column beside it need GROUP BY, and
  // HAVING makes the same demand with no aggregate present. The last position, 99999999999, does
  // not fit in 32 bits; it must be refused with its digits intact and not wrap round to some valid
  // column.
  const ErrorCase cases[] = {
      {u"SELECT NULL FROM T",
       "Invalid expression NULL found, a constant NULL value is not allowed as a SELECT expression", 1, 8},
      {u"SELECT DISTINCT X FROM T", "Invalid expression \"X\" found, BLOB expressions not allowed", 1, 17},
      {u"SELECT *", "Invalid expression \"*\" found, FROM clause required for any column references", 1, 8},
      {u"SELECT A", "Expected column name expression but instead found \"A\"", 1, 8},
      {u"SELECT A, COUNT(*) FROM T",
       "Invalid expression \"A\" found, GROUP BY clause required for any column references", 1, 8},
      {u"SELECT COUNT(*) FROM T ORDER BY A", "Invalid expression \"A\" found, ORDER BY clause not allowed", 1,
       33},
      {u"SELECT SUM(COUNT(A)) FROM T",
       "Invalid expression SUM(COUNT(\"A\")) found, nested aggregate functions not allowed", 1, 8},
      {u"SELECT A FROM T HAVING A > 1",
       "Invalid expression \"A\" > 1 found, GROUP BY clause required for any column references", 1, 24},
      {u"SELECT SUM(A) FROM T GROUP BY B HAVING SUM(A)",
       "Expected Boolean expression but instead found SUM(\"A\")", 1, 40},
      {u"SELECT A FROM T ORDER BY X", "Invalid expression \"X\" found, BLOB expressions not allowed", 1, 26},
      // A position counts the visible columns only, not the hidden one B adds.
      {u"SELECT A FROM T ORDER BY B, 2",
       "Invalid expression 2 found, ORDER BY column position 2 is not in the select list", 1, 29},
      {u"SELECT A FROM T ORDER BY 0",
       "Invalid expression 0 found, ORDER BY column position 0 is not in the select list", 1, 26},
      {u"SELECT A FROM T ORDER BY 99999999999",
       "Invalid expression 99999999999 found, ORDER BY column position 99999999999 is not in the select list",
       1, 26},
  };
  ExpectQueryFailures(cases, u"");
}

TEST(ValidatorAggregates, AverageIsComputedFromHiddenPartials) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"SELECT AVG(A), STDDEV(A) FROM T", TParseKind::Query).Message, "no error");
  // Hidden partials are appended after the visible columns, so the visible positions do not move.
  // AVG adds SUM and COUNT at indexes 2 and 3; STDDEV finds both there and adds just its sum of
  // squares at index 4.
  EXPECT_EQ(Names(f.Tree()),
            "AVG of A, STDDEV of A, SUM of A (hidden), COUNT of A (hidden), SUM SQUARES of A (hidden)");
  TKDBExprToken* avg = f.SelectColumn(0)->ReadArgument(0);
  // The references to the partials start at argument 1, so an AVG has three arguments: its own
  // operand, then the sum and the count.
  ASSERT_EQ(avg->ReadNumArguments(), 3);
  EXPECT_EQ(avg->ReadArgument(1)->ReadTokenType(), ttSELECTCOLUMNREF);
  EXPECT_EQ(avg->ReadArgument(1)->ReadSourceToken(), f.SelectColumn(2));
  EXPECT_EQ(avg->ReadArgument(2)->ReadSourceToken(), f.SelectColumn(3));
  // STDDEV shares the hidden SUM and COUNT and adds its sum of squares.
  TKDBExprToken* stddev = f.SelectColumn(1)->ReadArgument(0);
  // The argument order differs from the order of the hidden columns: sum, sum of squares, count,
  // which is select columns 2, 4, 3. Code that reads these arguments by position depends on the
  // count being last.
  ASSERT_EQ(stddev->ReadNumArguments(), 4);
  EXPECT_EQ(stddev->ReadArgument(1)->ReadSourceToken(), f.SelectColumn(2));
  EXPECT_EQ(stddev->ReadArgument(2)->ReadSourceToken(), f.SelectColumn(4));
  EXPECT_EQ(stddev->ReadArgument(3)->ReadSourceToken(), f.SelectColumn(3));
  // The partials have types of their own: the sum of A is type 7 although A is type 6, and the
  // count is type 6.
  EXPECT_EQ(TypeOf(f.SelectColumn(2)), "7");
  EXPECT_EQ(TypeOf(f.SelectColumn(3)), "6");
}

TEST(ValidatorAggregates, DistinctAndPlainAggregatesStayApart) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"SELECT COUNT(DISTINCT A) FROM T HAVING COUNT(A) > 1", TParseKind::Query).Message,
            "no error");
  // COUNT(A) in HAVING cannot reuse COUNT(DISTINCT A), since repeated values make the two results
  // differ. It therefore gets a hidden column, and as both derive the name "COUNT of A", the
  // second is numbered.
  EXPECT_EQ(Names(f.Tree()), "COUNT of A, COUNT of A1 (hidden)");
  TKDBExprToken* having = f.Tree()->ReadArgument(QueryHavingSlot);
  // The HAVING slot holds the comparison itself, so its left side is read directly, whereas the
  // condition of WHERE is argument 0 of its slot.
  EXPECT_EQ(having->ReadLeftToken()->ReadSourceToken(), f.SelectColumn(1));
}

TEST(ValidatorAggregates, GroupAndOrderUseSelectColumns) {
  ValidatorFixture f;
  // The clauses find their columns in different ways. GROUP BY B matches the select column by its
  // expression although it is renamed, ORDER BY Name matches by the alias, and A + 1 matches
  // nothing and so is added as a hidden column.
  ASSERT_EQ(f.Compile(u"SELECT B AS Name, SUM(S) FROM T GROUP BY B ORDER BY Name, A + 1", TParseKind::Query)
                .Message,
            "no error");
  EXPECT_EQ(Names(f.Tree()), "Name, SUM of S, Expression (hidden)");
  EXPECT_EQ(TypeOf(f.SelectColumn(1)), "6");
  TKDBExprToken* group = f.Tree()->ReadArgument(QueryGroupBySlot)->ReadArgument(0)->ReadArgument(0);
  EXPECT_EQ(group->ReadTokenType(), ttSELECTCOLUMNREF);
  // Grouping points at the select column itself, so the value is computed in one place and shared
  // by the select list, GROUP BY and ORDER BY.
  EXPECT_EQ(group->ReadSourceToken(), f.SelectColumn(0));
  TKDBExprToken* order = f.Tree()->ReadArgument(QueryOrderBySlot);
  EXPECT_EQ(order->ReadArgument(0)->ReadArgument(0)->ReadSourceToken(), f.SelectColumn(0));
  EXPECT_EQ(order->ReadArgument(1)->ReadArgument(0)->ReadSourceToken(), f.SelectColumn(2));
  // The select list now has three columns, but the one added for sorting must not show up in the
  // result.
  EXPECT_EQ(VisibleSelectColumnCount(f.Tree()), 2);
}

TEST(ValidatorAggregates, OrderByPositionNamesAVisibleColumn) {
  ValidatorFixture f;
  // Three forms of position are mixed: 2 names A, the bare 1 names B, and the parenthesised 1 is
  // no position at all.
  ASSERT_EQ(f.Compile(u"SELECT B, A FROM T ORDER BY 2 DESC, (1), 1", TParseKind::Query).Message, "no error");
  TKDBExprToken* order = f.Tree()->ReadArgument(QueryOrderBySlot);
  EXPECT_EQ(order->ReadArgument(0)->ReadArgument(0)->ReadSourceToken(), f.SelectColumn(1));
  // In parentheses the number is an expression, sorted on as a constant.
  EXPECT_EQ(order->ReadArgument(1)->ReadArgument(0)->ReadSourceToken(), f.SelectColumn(2));
  EXPECT_TRUE(f.SelectColumn(2)->ReadHidden());
  // The hidden constant was added before this item was handled, and the bare 1 still leads to the
  // first visible column.
  EXPECT_EQ(order->ReadArgument(2)->ReadArgument(0)->ReadSourceToken(), f.SelectColumn(0));
}

TEST(ValidatorAggregates, ListLimits) {
  KString groups, orders;
  // 257 items are one more than the limit of 256. The list runs from A + 0 to A + 256, so no two
  // items are alike and none could be merged with another to bring the count down.
  for (int32_t index = 0; index < 257; ++index) {
    groups += (index > 0 ? u", A + " : u"A + ") + IntToKStr(index);
  }
  ValidatorFixture f;
  // The error quotes the first item of the list, A + 0, and not the 257th that went over the
  // limit. The same list serves for ORDER BY below, which has its own message and the same limit.
  EXPECT_EQ(f.Compile(u"SELECT COUNT(*) FROM T GROUP BY " + groups, TParseKind::Query).Message,
            "Invalid expression \"A\" + 0 found, the maximum number of GROUP BY columns (256) exceeded");
  EXPECT_EQ(f.Compile(u"SELECT A FROM T ORDER BY " + groups, TParseKind::Query).Message,
            "Invalid expression \"A\" + 0 found, the maximum number of ORDER BY columns (256) exceeded");
}

TEST(ValidatorConditions, MoveToTheSourceTheyFilter) {
  ValidatorFixture f;
  // B belongs to T and E to U. The test on E must wait until after the join: applied to U
  // beforehand, it would turn T rows whose partner fails it into unmatched rows, which an outer
  // join keeps, while WHERE drops them. 1 = 1 uses no source and goes to the driving T.
  ASSERT_EQ(f.Compile(u"SELECT T.A FROM T LEFT OUTER JOIN U ON T.A = U.A AND U.K > 2 "
                      u"WHERE E = 'x' AND B = 'y' AND 1 = 1 AND (B = 'z' OR E = 'z')",
                      TParseKind::Query)
                .Message,
            "no error");
  TKDBExprToken* query = f.Tree();
  // T drives; the condition on the outer-joined U stays in WHERE, as does the OR over both.
  EXPECT_EQ(ToUtf8(f.Expr.Build(Source(query, 0)->ReadArgument(SourceConditionsSlot)->ReadArgument(0), false,
                                false, false)),
            "\"B\" = 'y' AND 1 = 1");
  // The conditions left in WHERE are joined with AND again in their written order, and the OR
  // keeps its parentheses, without which it would bind differently.
  EXPECT_EQ(ToUtf8(f.Expr.Build(query->ReadArgument(QueryWhereSlot)->ReadArgument(0), false, false, false)),
            "\"E\" = 'x' AND (\"B\" = 'z' OR \"E\" = 'z')");
  // ON conditions of an outer join stay with it.
  TKDBExprToken* join = Source(query, 0)->ReadArgument(SourceJoinsSlot)->ReadArgument(0);
  EXPECT_EQ(join->ReadTokenOperator(), toLEFTOUTERJOIN);
  // The single argument is the whole ON condition. U.K > 2 decides which U rows match and must not
  // remove T rows, so it is kept with the join.
  EXPECT_EQ(join->ReadNumArguments(), 1);
}

TEST(ValidatorConditions, InnerJoinConditionsOnOneSourceMoveToIt) {
  ValidatorFixture f;
  // For an inner join, filtering a source before the join gives the same rows as filtering in ON,
  // so the condition can be split at each AND. T.A = U.A needs both sources and remains, U.K > 2
  // goes to U, and the negated test goes to T.
  ASSERT_EQ(
      f.Compile(u"SELECT T.A FROM T JOIN U ON T.A = U.A AND U.K > 2 AND NOT (T.S < 3)", TParseKind::Query)
          .Message,
      "no error");
  TKDBExprToken* query = f.Tree();
  TKDBExprToken* join = Source(query, 0)->ReadArgument(SourceJoinsSlot)->ReadArgument(0);
  ASSERT_EQ(join->ReadNumArguments(), 1);
  EXPECT_EQ(ToUtf8(f.Expr.Build(join->ReadArgument(0), false, false, false)), "\"T\".\"A\" = \"U\".\"A\"");
  EXPECT_EQ(ToUtf8(f.Expr.Build(Source(query, 1)->ReadArgument(SourceConditionsSlot)->ReadArgument(0), false,
                                false, false)),
            "\"U\".\"K\" > 2");
  // NOT was pushed into the comparison.
  EXPECT_EQ(ToUtf8(f.Expr.Build(Source(query, 0)->ReadArgument(SourceConditionsSlot)->ReadArgument(0), false,
                                false, false)),
            "(\"T\".\"S\" >= 3)");
}

// An inner join whose conditions all moved to the sources they filter stays, as a cross join:
// its target is still stepped for each row before it, whatever other joins its source has.
TEST(ValidatorConditions, AnInnerJoinLeftWithoutConditionsBecomesACrossJoin) {
  ValidatorFixture f;
  // T.A > 0 and U.K > 2 each use one source, so both leave the ON clause and nothing links T and
  // U. V comes from the comma and never had a condition.
  ASSERT_EQ(f.Compile(u"SELECT T.A FROM T JOIN U ON T.A > 0 AND U.K > 2, V", TParseKind::Query).Message,
            "no error");
  // Both joins hang under T, the driving source, and keep the order of the text.
  TKDBExprToken* joins = Source(f.Tree(), 0)->ReadArgument(SourceJoinsSlot);
  ASSERT_EQ(joins->ReadNumArguments(), 2);
  for (int32_t index = 0; index < 2; ++index) {
    EXPECT_EQ(joins->ReadArgument(index)->ReadTokenOperator(), toCROSSJOIN) << index;
    EXPECT_EQ(joins->ReadArgument(index)->ReadNumArguments(), 0) << index;
  }
  EXPECT_EQ(ToUtf8(joins->ReadArgument(0)->ReadTargetToken()->ReadName()), "U");
  EXPECT_EQ(ToUtf8(joins->ReadArgument(1)->ReadTargetToken()->ReadName()), "V");
}

TEST(ValidatorJoins, RightOuterJoinsAreDrivenFromTheirPreservedSide) {
  ValidatorFixture f;
  // A right outer join keeps the U rows that have no match, so U has to be the source that is
  // stepped first.
  ASSERT_EQ(f.Compile(u"SELECT T.A FROM T RIGHT OUTER JOIN U ON T.A = U.A", TParseKind::Query).Message,
            "no error");
  TKDBExprToken* query = f.Tree();
  // The sources themselves change places in the FROM list: U is now at index 0 and T, the join's
  // target, at index 1.
  EXPECT_EQ(ToUtf8(Source(query, 0)->ReadName()), "U");
  TKDBExprToken* join = Source(query, 0)->ReadArgument(SourceJoinsSlot)->ReadArgument(0);
  EXPECT_EQ(join->ReadTokenOperator(), toLEFTOUTERJOIN);
  EXPECT_EQ(join->ReadTargetToken(), Source(query, 1));
  // The comparison is turned round along with the join, so the column of the driving source stands
  // on the left.
  EXPECT_EQ(ToUtf8(f.Expr.Build(join->ReadArgument(0), false, false, false)), "\"U\".\"A\" = \"T\".\"A\"");
}

TEST(ValidatorJoins, ConditionsMayOnlyUseSourcesInScope) {
  // In the first text V is joined after the condition that uses it, so its row would not be
  // available yet; the error is placed at the start of that comparison. In the second the position
  // is that of the wrong operand, 'x' at column 41, and not of the whole condition.
  const ErrorCase cases[] = {
      {u"SELECT T.A FROM T JOIN U ON T.A = V.A JOIN V ON U.K = V.K",
       "Invalid expression \"T\".\"A\" = \"V\".\"A\" found, this expression refers to a table or column that "
       "is not "
       "in scope yet",
       1, 29},
      {u"SELECT T.A FROM T JOIN U ON T.A = U.A + 'x'",
       "Expected SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval Hour, "
       "Interval "
       "Minute, Interval Second, or Interval MSecond expression but instead found 'x'",
       1, 41},
      {u"SELECT T.A FROM T JOIN U ON T.B", "Expected Boolean expression but instead found \"T\".\"B\"", 1,
       29},
  };
  ExpectQueryFailures(cases, u"");
}

TEST(ValidatorJoins, AJoinHangsUnderTheLatestSourceItUses) {
  ValidatorFixture f;
  // The second join is written after U but its condition uses T and V, so it can be tested without
  // a row of U.
  ASSERT_EQ(
      f.Compile(u"SELECT T.A FROM T JOIN U ON T.A = U.A JOIN V ON T.A = V.A", TParseKind::Query).Message,
      "no error");
  TKDBExprToken* joins = Source(f.Tree(), 0)->ReadArgument(SourceJoinsSlot);
  // The moved inner join goes before the inner joins it does not use.
  ASSERT_EQ(joins->ReadNumArguments(), 2);
  EXPECT_EQ(ToUtf8(joins->ReadArgument(0)->ReadTargetToken()->ReadName()), "V");
  EXPECT_EQ(ToUtf8(joins->ReadArgument(1)->ReadTargetToken()->ReadName()), "U");
  // Nothing hangs under U: its place in the text just before V does not make it V's parent.
  EXPECT_EQ(Source(f.Tree(), 1)->ReadArgument(SourceJoinsSlot)->ReadNumArguments(), 0);
}

TEST(ValidatorSetOperations, MembersMatchTheLeadQuery) {
  // UNION has to compare rows to remove duplicates, which is why BLOB columns are refused in it;
  // UNION ALL keeps duplicates and accepts them, as the check after these cases shows. Errors are
  // placed at the column of the member, not at that of the lead query.
  const ErrorCase cases[] = {
      {u"SELECT A, B FROM T UNION SELECT K FROM U",
       "Invalid expression \"K\" found, column counts do not match", 1, 33},
      {u"SELECT A FROM T UNION SELECT E FROM U",
       "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval "
       "Hour, "
       "Interval Minute, Interval Second, or Interval MSecond expression but instead found \"E\"",
       1, 30},
      {u"SELECT X FROM T UNION SELECT X FROM T",
       "Invalid expression \"X\" found, BLOB expressions not allowed", 1, 30},
  };
  ExpectQueryFailures(cases, u"");
  ValidatorFixture f;
  EXPECT_EQ(f.Compile(u"SELECT X FROM T UNION ALL SELECT X FROM T", TParseKind::Query).Message, "no error");
  ASSERT_EQ(f.Compile(u"SELECT S, G FROM T UNION SELECT L, B FROM T ORDER BY S", TParseKind::Query).Message,
            "no error");
  // The lead query's columns carry the type that suits both members: S combined with L gives type
  // 7, and G combined with B gives B's length of 20.
  EXPECT_EQ(TypeOf(f.SelectColumn(0)), "7");
  EXPECT_EQ(TypeOf(f.SelectColumn(1)), "1 len=20");
  // Members are chained through this slot of the query before them, so the lead query is the root
  // of the tree.
  TKDBExprToken* member = f.Tree()->ReadArgument(QueryNextQuerySlot);
  EXPECT_EQ(member->ReadTokenOperator(), toNONE);
  // The ORDER BY names the first query's visible column; the member gets no ordering column,
  // which the merge would leave empty.
  TKDBExprToken* order =
      f.Tree()->ReadArgument(QueryOrderBySlot)->ReadArgument(0)->ReadArgument(SelectColumnExprSlot);
  EXPECT_EQ(order->ReadTokenType(), ttSELECTCOLUMNREF);
  EXPECT_EQ(order->ReadSourceToken(), f.SelectColumn(0));
  // Two columns in each query means that neither received a hidden one, and the column counts
  // still match after ORDER BY is resolved.
  EXPECT_EQ(member->ReadArgument(QuerySelectSlot)->ReadNumArguments(), 2);
  EXPECT_EQ(f.Tree()->ReadArgument(QuerySelectSlot)->ReadNumArguments(), 2);
  // The kind of set operation is stored in the member that it brings in, not in the lead query.
  EXPECT_EQ(
      ToUtf8(member->ReadArgument(QuerySetOperationSlot)->ReadTokenOperator() == toUNION ? u"union" : u"?"),
      "union");
}

TEST(ValidatorDynamicParams, FollowTheOrderOfTheText) {
  ValidatorFixture f;
  // Validation handles the joins before the select list, so the numbers follow that order: ON is
  // 1, the sub-query in the select list 2, WHERE 3 and RANGE 4. The list of parameters is then put
  // in text order, so that values supplied by position meet the question marks as written.
  ASSERT_EQ(
      f.Compile(u"SELECT (SELECT K FROM U WHERE K = ?) FROM T JOIN V ON V.A = ? WHERE T.A = ? RANGE ? TO 10",
                TParseKind::Query)
          .Message,
      "no error");
  TKDBExprToken* params = f.Tree()->ReadArgument(QueryParamsSlot);
  std::string names;
  for (int32_t index = 0; index < params->ReadNumArguments(); ++index)
    names += ToUtf8(params->ReadArgument(index)->ReadName()) + " ";
  // The ON parameter is met first and so numbered 1, but the select list's comes first.
  EXPECT_EQ(names, "Parameter2 Parameter1 Parameter3 Parameter4 ");
  // No column stands beside the RANGE parameter to give it a type, so it takes the integer type 6
  // from the option itself.
  EXPECT_EQ(TypeOf(params->ReadArgument(3)), "6");
}

TEST(ValidatorInto, OutputParametersTakeTheColumnTypes) {
  ValidatorFixture f;
  // INTO needs this option, which has to be set before compiling. It stays set on the fixture, so
  // the second query below fails on its parameter count and not on the clause.
  f.Expr.Options = f.Expr.Options + poAllowInto;
  ASSERT_EQ(f.Compile(u"SELECT A, B INTO ?, ? FROM T WHERE A > ?", TParseKind::Query).Message, "no error");
  TKDBExprToken* params = f.Tree()->ReadArgument(QueryParamsSlot);
  ASSERT_EQ(params->ReadNumArguments(), 3);
  EXPECT_EQ(params->ReadArgument(0)->ReadTokenOperator(), toOUTPUT);
  // The type comes from the select column at the same position. The second parameter gets the type
  // of B but not its length: "1" here, against "1 len=20" for the column.
  EXPECT_EQ(TypeOf(params->ReadArgument(0)), "6");
  EXPECT_EQ(TypeOf(params->ReadArgument(1)), "1");
  // After INTO, parameters are input again.
  EXPECT_EQ(params->ReadArgument(2)->ReadTokenOperator(), toINPUT);
  EXPECT_EQ(f.Compile(u"SELECT A, B INTO ? FROM T", TParseKind::Query).Message,
            "Invalid expression ? found, the number of SELECT column must match the number of INTO clause "
            "parameters");
}

TEST(ValidatorOptions, AreIntegerConstants) {
  // Two separate rules are tested: the value must be a constant, which the column A is not, and it
  // must be an integer, which the constants 'x' and 1.5 are not.
  const ErrorCase cases[] = {
      {u"SELECT A FROM T JOININDEXTHRESHHOLD 'x'",
       "Expected SmallInt, Integer, or BigInt expression but instead found 'x'", 1, 37},
      {u"SELECT A FROM T RANGE A TO 5", "Expected constant value expression but instead found \"A\"", 1, 23},
      {u"SELECT A FROM T RANGE 1.5", "Expected SmallInt, Integer, or BigInt expression but instead found 1.5",
       1, 23},
  };
  ExpectQueryFailures(cases, u"");
}

TEST(ValidatorDerivedTables, ExposeTheirColumns) {
  ValidatorFixture f;
  // The outer query sees the derived table through its correlation name and its column names: B is
  // reached as D1.B, and N by the alias given to A + 1 inside.
  ASSERT_EQ(f.Compile(u"SELECT D1.B, N FROM (SELECT B, A + 1 AS N FROM T) D1", TParseKind::Query).Message,
            "no error");
  // Types pass through with their details, so B still has length 20 outside the derived table.
  EXPECT_EQ(TypeOf(f.SelectColumn(0)), "1 len=20");
  EXPECT_EQ(TypeOf(f.SelectColumn(1)), "6");
  TKDBExprToken* derived = Source(f.Tree(), 0)->ReadArgument(SourceQuerySlot);
  // A derived table's query keeps toNONE although it is nested, unlike the sub-queries of EXISTS
  // and IN, which are marked as correlated or uncorrelated.
  EXPECT_EQ(derived->ReadTokenOperator(), toNONE);
}

}  // namespace
