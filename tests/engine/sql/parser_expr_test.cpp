// Expression grammar: precedence, predicates, literals and typed literals, column references,
// parameters, parenthesised expressions and row values, sub-queries, user-defined calls, node
// positions, and the syntax errors with their texts and positions.
#include <gtest/gtest.h>

#include "tests/engine/sql/parser_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_parser;

namespace {

// Default option set for both helpers below. It leaves out poAllowAllColumns, poAllowDirection and
// poAllowQueryParameters, so tests of the wildcard, of sort direction or of parameters inside
// sub-queries have to pass their own set.
const TKDBParseOptions Permissive{poAllowParameters, poAllowQueries, poAllowTableQualifier, poAllowRowValues,
                                  poAllowContains};

// Options replaces Permissive as a whole and adds nothing to it: passing {poAllowDirection} also
// turns off parameters, queries, qualifiers, row values and CONTAINS for that call.
std::string ParseDump(KStringView Text, TKDBParseOptions Options = Permissive) {
  return ExprDump(Text, Options);
}

// Counterpart of ParseDump for text that must fail. The result carries the message and position,
// so a test can check where the parser stopped as well as why.
ParseFailure ParseError(KStringView Text, TKDBParseOptions Options = Permissive) {
  return ExprError(Text, Options);
}

// Binary nodes are dumped as (left OP right), so the brackets in the expected text show the tree
// and not the source. A dash is an empty child slot, and the number after a literal's colon is its
// data type.
TEST(ParseExpr, OperatorPrecedenceAndAssociativity) {
  // A minus before a numeric or interval literal is folded into it, giving -5:6, while one before
  // a column, a string or the bracketed -5 stays a UNARY:NEGATE node. Unary plus leaves no node.
  // In x BETWEEN 1 AND 2 AND y the first AND belongs to BETWEEN and only the second is logical.
  // DIV and MOD share one level and group from the left.
  ExpectShapes(
      {
          {u"a + b * c", "(COLUMNREF a(-, -) ADD (COLUMNREF b(-, -) MUL COLUMNREF c(-, -)))"},
          {u"a - b - c", "((COLUMNREF a(-, -) SUB COLUMNREF b(-, -)) SUB COLUMNREF c(-, -))"},
          {u"1 / 2 MOD 3", "((1:6 DIV 2:6) MOD 3:6)"},
          {u"NOT a = 1 OR b", "(UNARY:NOT((COLUMNREF a(-, -) EQ 1:6)) OR COLUMNREF b(-, -))"},
          {u"a OR b AND c", "(COLUMNREF a(-, -) OR (COLUMNREF b(-, -) AND COLUMNREF c(-, -)))"},
          {u"x BETWEEN 1 AND 2 AND y",
           "(EXTBINARY:BETWEEN(COLUMNREF x(-, -), 1:6, 2:6) AND COLUMNREF y(-, -))"},
          {u"a || 'x'", "(COLUMNREF a(-, -) ADD 'x')"},
          {u"a <> 1", "(COLUMNREF a(-, -) NE 1:6)"},
          {u"a >< 1", "(COLUMNREF a(-, -) NE 1:6)"},
          {u"a < = 1", "(COLUMNREF a(-, -) LE 1:6)"},
          {u"a >= 1", "(COLUMNREF a(-, -) GE 1:6)"},
          {u"a < 1", "(COLUMNREF a(-, -) LT 1:6)"},
          {u"a > 1", "(COLUMNREF a(-, -) GT 1:6)"},
          {u"- 5", "-5:6"},
          {u"-1.5", "-1.5:8"},
          {u"- a", "UNARY:NEGATE(COLUMNREF a(-, -))"},
          {u"+a", "COLUMNREF a(-, -)"},
          {u"-'abc'", "UNARY:NEGATE('abc')"},
      {u"-(-5)", "UNARY:NEGATE(-5:6)"},
          {u"-INTERVAL '2' DAY", "-2:14/128"},
          {u"(a + 1) * 2", "((COLUMNREF a(-, -) ADD 1:6) MUL 2:6)"},
      },
      Permissive);
}

// A negated predicate is an operator of its own, such as NOTLIKE or NOTIN, and not a UNARY:NOT
// wrapped round the positive form. Code that handles one form must therefore handle the other as
// well.
TEST(ParseExpr, Predicates) {
  // The tested value is the first child and the remaining operands follow in source order. ESCAPE
  // adds a third child, an empty IN list leaves the tested value alone, and IS NULL still gets a
  // NULL operand.
  ExpectShapes(
      {
          {u"a LIKE 'x%'", "EXTBINARY:LIKE(COLUMNREF a(-, -), 'x%')"},
          {u"a NOT LIKE 'x!%' ESCAPE '!'", "EXTBINARY:NOTLIKE(COLUMNREF a(-, -), 'x!%', '!')"},
          {u"a NOT BETWEEN 1 AND 2", "EXTBINARY:NOTBETWEEN(COLUMNREF a(-, -), 1:6, 2:6)"},
          {u"x IN ()", "EXTBINARY:IN(COLUMNREF x(-, -))"},
          {u"x IN (1, 2 + 3)", "EXTBINARY:IN(COLUMNREF x(-, -), 1:6, (2:6 ADD 3:6))"},
          {u"x NOT IN (SELECT a FROM t)",
           "EXTBINARY:NOTIN(COLUMNREF x(-, -), QUERY(CLAUSE, CLAUSE, CLAUSE:ALL(SELECTCOLUMN(COLUMNREF a(-, "
           "-))), -, "
           "-, -, CLAUSE(TABLEREF t(-, CLAUSE, CLAUSE)), -, -, -, -, -))"},
          {u"a IS NULL", "EXTBINARY:ISNULL(COLUMNREF a(-, -), NULL)"},
          {u"a IS NOT NULL", "EXTBINARY:ISNOTNULL(COLUMNREF a(-, -), NULL)"},
          {u"a CONTAINS 'w'", "EXTBINARY:CONTAINS(COLUMNREF a(-, -), 'w')"},
          {u"a CONTAINS ANY 'w v'", "EXTBINARY:CONTAINSANY(COLUMNREF a(-, -), 'w v')"},
          {u"a DOES NOT CONTAIN 'w'", "EXTBINARY:NOTCONTAINS(COLUMNREF a(-, -), 'w')"},
          {u"a DOES NOT CONTAIN ANY 'w'", "EXTBINARY:NOTCONTAINSANY(COLUMNREF a(-, -), 'w')"},
      },
      Permissive);
}

// Numeric type follows size as well as spelling: 2147483647 gets type 6, one more gets 7, and a
// number too large for 64 bits gets 8, the same as 1.5. Literals keep their source text, so false
// stays in lower case.
TEST(ParseExpr, LiteralsAndTheirTypes) {
  // The number after the slash is the interval subtype, the sum of one bit for each field covered.
  // DAY is 128 and DAY TO HOUR is 192, so HOUR adds 64; DAY TO MSECOND is 128 + 64 + 32 + 16 + 8 =
  // 248. A qualifier after a bracketed difference turns SUB into SUBINTERVAL, and without it the
  // node stays SUB.
  ExpectShapes(
      {
          {u"2147483647", "2147483647:6"},
          {u"2147483648", "2147483648:7"},
          {u"99999999999999999999", "99999999999999999999:8"},
          {u"1.5", "1.5:8"},
          {u"1e+5", "1e+5:8"},
          {u"'it''s'", "'it's'"},
          {u"TRUE", "TRUE:4"},
          {u"false", "false:4"},
          {u"null", "null"},
          {u"NaN", "NaN:8"},
          {u"DATE '2024-03-05'", "2024-03-05:10"},
          {u"TIME '10:30'", "10:30:11"},
          {u"TIMESTAMP '2024-03-05 10:30'", "2024-03-05 10:30:12"},
          {u"INTERVAL '3' YEAR", "3:13/4"},
          {u"INTERVAL '1-2' YEAR TO MONTH", "1-2:13/6"},
          {u"INTERVAL '2' MONTH", "2:13/2"},
          {u"INTERVAL '1 2' DAY TO HOUR", "1 2:14/192"},
          {u"INTERVAL '1' DAY TO MSECOND", "1:14/248"},
          {u"INTERVAL '1' HOUR TO SECOND", "1:14/112"},
          {u"INTERVAL '1' MINUTE TO MSECOND", "1:14/56"},
          {u"INTERVAL '1' SECOND TO MSECOND", "1:14/24"},
          {u"INTERVAL '1' MSECOND", "1:14/8"},
          {u"X'0AFF'", "0AFF:2"},
          {u"#65", "'A'"},
          {u"?", "DYNPARAMREF"},
          {u"(d1 - d2) DAY TO SECOND", "(COLUMNREF d1(-, -) SUBINTERVAL COLUMNREF d2(-, -))"},
          {u"(d1 - d2)", "(COLUMNREF d1(-, -) SUB COLUMNREF d2(-, -))"},
      },
      Permissive);
}

// Checks node attributes that the dumped shapes leave out, so a change in them would pass the
// shape tests unnoticed.
TEST(ParseExpr, LiteralAttributes) {
  ParseFixture f(u"(d1 - d2) DAY TO SECOND");
  TKDBTokenPtr interval = f.Parser.ParseExpr({});
  EXPECT_EQ(interval->ReadDataType(), 14);
  // DAY TO SECOND covers four fields: 128 + 64 + 32 + 16 = 240.
  EXPECT_EQ(interval->ReadSubType(), 240);
  EXPECT_TRUE(interval->ReadParentheses());

  ParseFixture s(u"'abcd'");
  TKDBTokenPtr text = s.Parser.ParseExpr({});
  // The length counts the characters between the quotes, not the quotes themselves.
  EXPECT_EQ(text->ReadLength(), 4);

  ParseFixture h(u"x'0AF'");
  TKDBTokenPtr bytes = h.Parser.ParseExpr({});
  // Length is in bytes at two hex digits each, so the three digits 0AF count as 1. The column
  // below is that of the opening quote, not of the x prefix.
  EXPECT_EQ(bytes->ReadLength(), 1);
  EXPECT_EQ(bytes->ReadCol(), 2);

  ParseFixture a(u"a * 2.5");
  TKDBTokenPtr product = a.Parser.ParseExpr({});
  // An arithmetic node has the type of its left operand. The column a has no type yet, so a * 2.5
  // gives 0, while 2.5 * a gives 8.
  EXPECT_EQ(product->ReadDataType(), 0);
  ParseFixture b(u"2.5 * a");
  EXPECT_EQ(b.Parser.ParseExpr({})->ReadDataType(), 8);
  ParseFixture c(u"a = 1 AND NOT b");
  TKDBTokenPtr condition = c.Parser.ParseExpr({});
  // Comparisons, NOT and AND all yield type 4, the type of TRUE, even where an operand such as b
  // is still untyped.
  EXPECT_EQ(condition->ReadDataType(), 4);
  EXPECT_EQ(condition->ReadLeftToken()->ReadDataType(), 4);
  EXPECT_EQ(condition->ReadRightToken()->ReadDataType(), 4);
}

// BITSET is a call only when a bracket follows and is otherwise a plain column name. A doubled
// quote inside a quoted name stands for one quote, and extra brackets round a row value add no
// second ROWVALUE.
TEST(ParseExpr, ColumnReferencesAndCalls) {
  ExpectShapes(
      {
          {u"t.a", "COLUMNREF t.a(-, -)"},
          {u"\"my table\".\"a\"\"b\"", "COLUMNREF my table.a\"b(-, -)"},
          {u"a[i + 1]", "COLUMNREF a(CLAUSE((COLUMNREF i(-, -) ADD 1:6)), -)"},
          {u"a COLLATE ANSI_CI", "COLUMNREF a(-, CLAUSE:COLLATE(COLLATIONREF ANSI_CI))"},
          {u"BITSET(a, 3)", "FUNCREF:UDF BITSET(COLUMNREF a(-, -), 3:6)"},
          {u"BITSET", "COLUMNREF BITSET(-, -)"},
          {u"MyFunc()", "FUNCREF:UDF MyFunc"},
          {u"MyFunc(a = 1, b)", "FUNCREF:UDF MyFunc((COLUMNREF a(-, -) EQ 1:6), COLUMNREF b(-, -))"},
          {u"(1, 'a')", "ROWVALUE(1:6, 'a')"},
          {u"((1, 2))", "ROWVALUE(1:6, 2:6)"},
      },
      Permissive);
  // With poAllowDirection a column reference gains a third child slot. It is present even when no
  // direction is written, as the next check shows with a dash.
  EXPECT_EQ(ParseDump(u"a DESC", {poAllowDirection}), "COLUMNREF a(-, -, CLAUSE:DESC)");
  EXPECT_EQ(ParseDump(u"a", {poAllowDirection}), "COLUMNREF a(-, -, -)");
  // The option leaves COLLATE unread, so the error comes from the end-of-expression check and not
  // from the collation name.
  EXPECT_EQ(ParseError(u"a COLLATE x", {poNoCollationRef}).Message,
            "Expected end of expression but instead found COLLATE");
  // Without poForceRowValues a single bracketed value is mere grouping and no ROWVALUE is built.
  EXPECT_EQ(ParseDump(u"(1)", {poAllowRowValues, poForceRowValues}), "ROWVALUE(1:6)");
  EXPECT_EQ(ParseDump(u"*", {poAllowAllColumns}), "COLUMNREF *(-, -)");
  EXPECT_EQ(ParseDump(u"t.*", {poAllowAllColumns, poAllowTableQualifier}), "COLUMNREF t.*(-, -)");
}

TEST(ParseExpr, QualifierWithoutTheOptionIsDroppedOnlyWhenTheExpressionAllows) {
  // Passing true to the fixture makes the parser skip the qualifier and keep the column. Without
  // it the same text fails at the dot, in column 2.
  ParseFixture f(u"t.a", true);
  EXPECT_EQ(Dump(f.Parser.ParseExpr({}).get()), "COLUMNREF a(-, -)");
  const ParseFailure failure = ParseError(u"t.a", {});
  EXPECT_EQ(failure.Message, "Invalid expression . found, table qualifier not allowed");
  EXPECT_EQ(failure.Column, 2);
}

// Brackets leave no node behind, only a flag on the node they enclose. A sub-query also keeps its
// source text, without the brackets.
TEST(ParseExpr, ParenthesesAndSourceTextAreKept) {
  ParseFixture f(u"(a) + (SELECT b FROM t)");
  TKDBTokenPtr sum = f.Parser.ParseExpr({poAllowQueries});
  EXPECT_TRUE(sum->ReadLeftToken()->ReadParentheses());
  EXPECT_FALSE(sum->ReadParentheses());
  const TKDBExprToken* query = sum->ReadRightToken();
  EXPECT_EQ(query->ReadTokenType(), ttQUERY);
  EXPECT_TRUE(query->ReadParentheses());
  EXPECT_EQ(ToUtf8(query->ReadTokenConstant()), "SELECT b FROM t");
}

TEST(ParseExpr, NodesArePositionedAfterTheirOperator) {
  ParseFixture f(u"a\n  + b * c");
  TKDBTokenPtr sum = f.Parser.ParseExpr({});
  EXPECT_EQ(sum->ReadLine(), 2);
  EXPECT_EQ(sum->ReadCol(), 5);
  EXPECT_EQ(sum->ReadLeftToken()->ReadLine(), 1);
  EXPECT_EQ(sum->ReadRightToken()->ReadCol(), 9);
  EXPECT_EQ(sum->ReadRightToken()->ReadExprPos(), 11);
}

// An unexpected token is reported at its own position with "Expected ... but instead found". When
// the text simply ends, the message is "Missing ..." and the column is that of the last character
// read, so a + reports column 3 and TIME column 4.
TEST(ParseExpr, SyntaxErrors) {
  // Comparisons do not chain, so the second = in a = b = c is left over. After TO, only interval
  // fields finer than the first are listed. ABS demands its bracket, but quoted "abs" is an
  // ordinary name and the bracket after it is surplus. The value in #70000 does not fit a 16-bit
  // character, whose top is 65535. The lambda is there because a default argument is lost when a
  // function is passed as a value.
  ExpectErrors(
      {
          {u"a = b = c", "Expected end of expression but instead found =", 1, 7},
          {u"a b", "Expected end of expression but instead found b", 1, 3},
          {u"", "Missing expression", 1, 1},
          {u"a +", "Missing expression", 1, 3},
          {u"a + )", "Expected expression but instead found )", 1, 5},
          {u"a | b", "Expected | but instead found b", 1, 5},
          {u"a NOT x", "Expected BETWEEN, LIKE, IN but instead found x", 1, 7},
          {u"a IS TRUE", "Expected NULL, NOT but instead found TRUE", 1, 6},
          {u"x IS NOT TRUE", "Expected NULL but instead found TRUE", 1, 10},
          {u"a BETWEEN 1 OR 2", "Expected AND but instead found OR", 1, 13},
          {u"a IN 1", "Expected ( but instead found 1", 1, 6},
          {u"a IN (1", "Missing )", 1, 7},
          {u"DATE 5", "Expected date constant but instead found 5", 1, 6},
          {u"TIME", "Missing time constant", 1, 4},
          {u"TIMESTAMP x", "Expected timestamp constant but instead found x", 1, 11},
          {u"INTERVAL 5 DAY", "Expected interval constant but instead found 5", 1, 10},
          {u"INTERVAL '1' WEEK",
           "Expected YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, MSECOND but instead found WEEK", 1, 14},
          {u"INTERVAL '1' DAY TO DAY", "Expected HOUR, MINUTE, SECOND, MSECOND but instead found DAY", 1, 21},
          {u"INTERVAL '1' HOUR TO HOUR", "Expected MINUTE, SECOND, MSECOND but instead found HOUR", 1, 22},
          {u"INTERVAL '1' MINUTE TO X", "Expected SECOND, MSECOND but instead found X", 1, 24},
          {u"INTERVAL '1' SECOND TO X", "Expected MSECOND but instead found X", 1, 24},
          {u"INTERVAL '1' YEAR TO DAY", "Expected MONTH but instead found DAY", 1, 22},
          {u"1E", "Expected numeric constant but instead found 1E", 1, 1},
          {u"1.2.3", "Expected numeric constant but instead found 1.2.3", 1, 1},
          {u"#", "Expected character constant but instead found #", 1, 1},
          {u"#70000", "Expected character constant but instead found #70000", 1, 1},
          {u"ABS", "Missing (", 1, 3},
          {u"\"abs\"(1)", "Expected end of expression but instead found (", 1, 6},
          {u"t.+", "Expected column name but instead found +", 1, 3},
          {u"a[1", "Missing ]", 1, 3},
          {u"a COLLATE 5", "Expected collation name but instead found 5", 1, 11},
          {u"(1, 2", "Missing )", 1, 5},
          {u"f(1 2)", "Expected ) but instead found 2", 1, 5},
          {u"a\n  = \n 'x", "Missing '", 3, 3},
      },
      [](KStringView Text) { return ParseError(Text); });
}

// A refused construct is reported at the token that gives it away. In (1, 2) that is the comma in
// column 3, since up to there the text could still be plain grouping.
TEST(ParseExpr, ErrorsOfWhatTheOptionsRefuse) {
  ExpectErrors(
      {
          {u"*", "Invalid expression * found, columns wildcard (*) not allowed", 1, 1},
          {u"?", "Invalid expression ? found, dynamic parameter references not allowed", 1, 1},
          {u"(1, 2)", "Invalid expression , found, row values not allowed", 1, 3},
          {u"1 + (SELECT a FROM t)", "Invalid expression SELECT found, query expression not allowed", 1, 6},
          {u"a CONTAINS 'x'",
           "Invalid expression CONTAINS found, CONTAINS and DOES NOT CONTAIN operators not allowed", 1, 3},
          {u"t.a", "Invalid expression . found, table qualifier not allowed", 1, 2},
      },
      [](KStringView Text) { return ParseError(Text, {}); });
  // This option works the other way round: user-defined calls are accepted unless it is set.
  EXPECT_EQ(ParseError(u"f(1)", {poNoUDFs}).Message,
            "Invalid expression f found, user-defined function references not allowed");
  // Even when allowed, the wildcard must be the whole expression. If it comes first, the operator
  // after it is reported; if it comes second, the wildcard itself is.
  EXPECT_EQ(ParseError(u"* + 1", {poAllowAllColumns}).Message,
            "Invalid expression + found, columns wildcard (*) not allowed");
  EXPECT_EQ(ParseError(u"1 + *", {poAllowAllColumns}).Message,
            "Invalid expression * found, columns wildcard (*) not allowed");
  EXPECT_EQ(ParseError(u"t.*[1]", {poAllowAllColumns, poAllowTableQualifier}).Message,
            "Invalid expression * found, columns wildcard (*) not allowed");
  // Allowing a table qualifier does not allow the wildcard behind it; t.* needs both options.
  EXPECT_EQ(ParseError(u"t.*", {poAllowTableQualifier}).Message,
            "Invalid expression * found, columns wildcard (*) not allowed");
  // DOES NOT CONTAIN does not ask for the option.
  EXPECT_EQ(ParseDump(u"a DOES NOT CONTAIN 'x'", {}), "EXTBINARY:NOTCONTAINS(COLUMNREF a(-, -), 'x')");
}

// With poCheckForNotNull the parser looks past NOT and, on finding NULL, ends the expression
// without consuming either word. The caller must then read NOT NULL itself.
TEST(ParseExpr, NotNullIsLeftToTheCallerWhenAsked) {
  ParseFixture f(u"a + 1 NOT NULL");
  TKDBTokenPtr expr = f.Parser.ParseOr({poCheckForNotNull});
  EXPECT_EQ(Dump(expr.get()), "(COLUMNREF a(-, -) ADD 1:6)");
  EXPECT_TRUE(f.Parser.IsKeyword(u"NOT"));
  // Without the option NOT is taken as the start of a negated predicate, so NULL is refused.
  EXPECT_EQ(ParseError(u"a NOT NULL", {}).Message, "Expected BETWEEN, LIKE, IN but instead found NULL");
}

// Parameters inside a sub-query have an option of their own, and poAllowQueries does not imply it.
// The second check passes without poAllowParameters and tests only that the text is accepted, not
// its tree.
TEST(ParseExpr, SubQueriesTakeParametersOnlyWhenAsked) {
  EXPECT_EQ(ParseError(u"a IN (SELECT ? FROM t)", {poAllowQueries}).Message,
            "Invalid expression ? found, dynamic parameter references not allowed");
  EXPECT_NO_THROW(ParseDump(u"a = (SELECT b FROM t WHERE c = ?)", {poAllowQueries, poAllowQueryParameters}));
}

// Arguments are full expressions. The brackets are optional and an empty pair gives the same tree
// as none.
TEST(ParseProcedureCall, ReadsNameAndArguments) {
  ParseFixture f(u"Proc(1, a + 2)");
  EXPECT_EQ(Dump(f.Parser.ParseProcedureCall({}).get()), "PROCREF Proc(1:6, (COLUMNREF a(-, -) ADD 2:6))");
  ParseFixture g(u"Proc");
  EXPECT_EQ(Dump(g.Parser.ParseProcedureCall({}).get()), "PROCREF Proc");
  ParseFixture h(u"Proc()");
  EXPECT_EQ(Dump(h.Parser.ParseProcedureCall({}).get()), "PROCREF Proc");
  // Shows that the empty brackets were consumed, which the dump alone cannot tell apart from their
  // being left unread.
  EXPECT_TRUE(h.Parser.AtEnd());
}

}  // namespace

namespace {

// The parser recurses once or more per nesting level, so without a limit deep input would overflow
// the stack and kill the test process instead of failing a check.
TEST(ParseExpr, NestingIsBoundedBeforeTheStackIs) {
  // Repeats Open and Close Depth times round Inner: a depth of 2 with brackets and 1 gives ((1)).
  const auto nested = [](int32_t Depth, KStringView Open, KStringView Inner, KStringView Close) {
    KString text;
    for (int32_t level = 0; level < Depth; ++level) text += Open;
    text += Inner;
    for (int32_t level = 0; level < Depth; ++level) text += Close;
    return text;
  };
  // The innermost expression counts as a level too, so MaxParseNesting - 1 brackets just fit and
  // one more fails on reaching the 1.
  EXPECT_EQ(ExprDump(nested(MaxParseNesting - 1, u"(", u"1", u")"), {}), "1:6");
  EXPECT_EQ(ExprError(nested(MaxParseNesting, u"(", u"1", u")"), {}).Message,
            "Invalid expression 1 found, expression nested too deeply");
  // The error names an ABS and not the inner 1, which shows that parsing stops at the limit
  // instead of descending through all 100000 calls.
  EXPECT_EQ(ExprError(nested(100000, u"ABS(", u"1", u")"), {}).Message,
            "Invalid expression ABS found, expression nested too deeply");
  // Queries nested through FROM count towards the same limit. It is hit at the * because the
  // select list is parsed before the next FROM is entered.
  EXPECT_EQ(ExprError(nested(100000, u"SELECT * FROM (", u"SELECT 1", u") x"), {poAllowQueries}).Message,
            "Invalid expression * found, expression nested too deeply");
}

}  // namespace
