// Built-in function calls and data types in SQL text: slot order and preliminary data type of
// every argument shape, keyword and comma alternatives, aggregates, CASE, CAST with its types
// and format clauses, and the errors of bad calls and bad types.
#include <gtest/gtest.h>

#include "tests/engine/sql/parser_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_parser;

namespace {

// The set holds what the calls in these tests need, such as aggregates and queries, but leaves out
// poAllowAllColumns. That is why SUM(*) and LOWER(*) are refused below while COUNT(*) still
// parses. Tests that check a refusal pass a smaller set, often {}, in its place.
const TKDBParseOptions Everything{poAllowAggregates, poAllowParameters, poAllowQueries, poAllowTableQualifier,
                                  poAllowExceptionHandling};

// Tests pass Options only to withhold a permission or to grant one that Everything lacks. The
// result carries the message together with the line and column of the error.
ParseFailure ParseError(KStringView Text, TKDBParseOptions Options = Everything) {
  return ExprError(Text, Options);
}

// Fixes the options for every shape test here. The qualified name in the body reaches the
// two-argument helper that shares this function's name.
void ExpectShapes(std::initializer_list<ShapeCase> Cases) {
  testing_parser::ExpectShapes(Cases, Everything);
}

// A dump gives the operator after FUNCREF:, then dt= with the preliminary data type, then the
// arguments in slot order. A dash is an empty slot, and 2:6 is the literal 2 with data type 6, the
// number that CAST gives for INTEGER.
TEST(ParseFunctions, StringFunctions) {
  // Keyword and comma forms must give one and the same tree, so later stages need not know which
  // was written. Aliases collapse too: SUBSTR becomes SUBSTRING and LCASE becomes LOWER. ALLTRIM,
  // LTRIM and RTRIM take one argument, and the parser puts a ' ' literal in front of it, so
  // LTRIM(s) equals TRIM(LEADING ' ' FROM s). An omitted optional argument, as in SUBSTRING(s, 2),
  // adds no slot.
  ExpectShapes({
      {u"SUBSTRING(s FROM 2 FOR 3)", "FUNCREF:SUBSTRING dt=1(COLUMNREF s(-, -), 2:6, 3:6)"},
      {u"SUBSTR(s, 2, 3)", "FUNCREF:SUBSTRING dt=1(COLUMNREF s(-, -), 2:6, 3:6)"},
      {u"SUBSTRING(s, 2)", "FUNCREF:SUBSTRING dt=1(COLUMNREF s(-, -), 2:6)"},
      {u"LOWER(a)", "FUNCREF:LOWER dt=1(COLUMNREF a(-, -))"},
      {u"LCASE(a)", "FUNCREF:LOWER dt=1(COLUMNREF a(-, -))"},
      {u"UCASE(a)", "FUNCREF:UPPER dt=1(COLUMNREF a(-, -))"},
      {u"LEFT(a FOR 2)", "FUNCREF:LEFT dt=1(COLUMNREF a(-, -), 2:6)"},
      {u"RIGHT(a, 2)", "FUNCREF:RIGHT dt=1(COLUMNREF a(-, -), 2:6)"},
      {u"REPEAT('-' FOR 3)", "FUNCREF:REPEATSTR dt=1('-', 3:6)"},
      {u"CONCAT(a WITH b)", "FUNCREF:CONCAT dt=1(COLUMNREF a(-, -), COLUMNREF b(-, -))"},
      {u"REPLACE('a' WITH 'b' IN s)", "FUNCREF:REPLACE dt=1('a', 'b', COLUMNREF s(-, -))"},
      {u"REPLACE('a', 'b', s)", "FUNCREF:REPLACE dt=1('a', 'b', COLUMNREF s(-, -))"},
      {u"POSITION('a' IN s)", "FUNCREF:POS dt=6('a', COLUMNREF s(-, -))"},
      {u"OCCURS('a', s)", "FUNCREF:OCCURS dt=6('a', COLUMNREF s(-, -))"},
      {u"CHAR_LENGTH(s)", "FUNCREF:LENGTH dt=6(COLUMNREF s(-, -))"},
      {u"TRIM(LEADING ' ' FROM s)", "FUNCREF:TRIMLEADING dt=1(' ', COLUMNREF s(-, -))"},
      {u"TRIM(TRAILING 'x', s)", "FUNCREF:TRIMTRAILING dt=1('x', COLUMNREF s(-, -))"},
      {u"TRIM(BOTH ' ' FROM s)", "FUNCREF:TRIMBOTH dt=1(' ', COLUMNREF s(-, -))"},
      {u"ALLTRIM(s)", "FUNCREF:TRIMBOTH dt=1(' ', COLUMNREF s(-, -))"},
      {u"LTRIM(s)", "FUNCREF:TRIMLEADING dt=1(' ', COLUMNREF s(-, -))"},
      {u"RTRIM(s)", "FUNCREF:TRIMTRAILING dt=1(' ', COLUMNREF s(-, -))"},
      {u"QUOTEDSTR(s USING '\"')", "FUNCREF:QUOTEDSTR dt=1(COLUMNREF s(-, -), '\"')"},
      {u"QUOTEDSTR(s)", "FUNCREF:QUOTEDSTR dt=1(COLUMNREF s(-, -))"},
  });
}

// ABS, ROUND and TRUNCATE print no dt, so parsing leaves their type open, while CEILING and FLOOR
// get 7 (BIGINT in the CAST cases) and LOG, ATAN2 and POWER get 8 (FLOAT).
TEST(ParseFunctions, NumericFunctions) {
  // PI and RAND parse alike bare and with empty parentheses, and RAND also takes a range with or
  // without the word RANGE. EXTRACT folds its field into the operator, so EXTRACT(YEAR FROM d) is
  // EXTRACTYEAR with the single argument d. ABS takes a comparison only inside its own
  // parentheses: ABS((a > b)) parses, while ABS(a > b) is an error in the call error test.
  ExpectShapes({
      {u"ABS(a)", "FUNCREF:ABS(COLUMNREF a(-, -))"},
      {u"ABS((a > b))", "FUNCREF:ABS((COLUMNREF a(-, -) GT COLUMNREF b(-, -)))"},
      {u"ROUND(a TO 2)", "FUNCREF:ROUND(COLUMNREF a(-, -), 2:6)"},
      {u"TRUNC(a)", "FUNCREF:TRUNCATE(COLUMNREF a(-, -))"},
      {u"TRUNCATE(a, 1)", "FUNCREF:TRUNCATE(COLUMNREF a(-, -), 1:6)"},
      {u"CEIL(a)", "FUNCREF:CEILING dt=7(COLUMNREF a(-, -))"},
      {u"FLOOR(a)", "FUNCREF:FLOOR dt=7(COLUMNREF a(-, -))"},
      {u"LN(a)", "FUNCREF:LOG dt=8(COLUMNREF a(-, -))"},
      {u"ATAN2(a, b)", "FUNCREF:ATAN2 dt=8(COLUMNREF a(-, -), COLUMNREF b(-, -))"},
      {u"POWER(a TO 2)", "FUNCREF:POWER dt=8(COLUMNREF a(-, -), 2:6)"},
      {u"SIGN(a)", "FUNCREF:SIGN dt=6(COLUMNREF a(-, -))"},
      {u"PI", "FUNCREF:PI dt=8"},
      {u"PI()", "FUNCREF:PI dt=8"},
      {u"RAND", "FUNCREF:RAND dt=8"},
      {u"RAND()", "FUNCREF:RAND dt=8"},
      {u"RAND(RANGE 10)", "FUNCREF:RAND dt=8(10:6)"},
      {u"RAND(10)", "FUNCREF:RAND dt=8(10:6)"},
      {u"LASTIDENTITY('t', 'c')", "FUNCREF:LASTIDENTITY dt=6('t', 'c')"},
      {u"EXTRACT(YEAR FROM d)", "FUNCREF:EXTRACTYEAR dt=6(COLUMNREF d(-, -))"},
      {u"EXTRACT(DAYOFWEEK, d)", "FUNCREF:EXTRACTDAYOFWEEK dt=6(COLUMNREF d(-, -))"},
      {u"EXTRACT(MSECOND FROM d)", "FUNCREF:EXTRACTMSECOND dt=6(COLUMNREF d(-, -))"},
  });
}

// The number after # is a sum of flags: 1 for DISTINCT and 2 for ORDERED, so LIST(DISTINCT ORDERED
// name, '; ') prints #3. A call with neither word prints no # part.
TEST(ParseFunctions, AggregatesRecordDistinctAndOrdered) {
  // LIST without a delimiter keeps one argument; no default separator is added to the tree. The
  // wildcard in COUNT(*) is an ordinary COLUMNREF whose name is *.
  ExpectShapes({
      {u"SUM(DISTINCT a)", "FUNCREF:SUM #1(COLUMNREF a(-, -))"},
      {u"AVG(a + 1)", "FUNCREF:AVG((COLUMNREF a(-, -) ADD 1:6))"},
      {u"RUNSUM(a)", "FUNCREF:RUNSUM(COLUMNREF a(-, -))"},
      {u"STDDEV(DISTINCT a)", "FUNCREF:STDDEV #1(COLUMNREF a(-, -))"},
      {u"MIN(a)", "FUNCREF:MIN(COLUMNREF a(-, -))"},
      {u"MAX(a)", "FUNCREF:MAX(COLUMNREF a(-, -))"},
      {u"COUNT(*)", "FUNCREF:COUNT(COLUMNREF *(-, -))"},
      {u"COUNT(DISTINCT a)", "FUNCREF:COUNT #1(COLUMNREF a(-, -))"},
      {u"LIST(DISTINCT ORDERED name, '; ')", "FUNCREF:LIST #3(COLUMNREF name(-, -), '; ')"},
      {u"LIST(ORDERED name USING ',')", "FUNCREF:LIST #2(COLUMNREF name(-, -), ',')"},
      {u"LIST(DISTINCT name)", "FUNCREF:LIST #1(COLUMNREF name(-, -))"},
      {u"LIST(name)", "FUNCREF:LIST(COLUMNREF name(-, -))"},
  });
  // "Invalid expression " is 19 characters long, so the first 20 also take in the first letter of
  // the function. SUM(a) must therefore start with "Invalid expression S", which shows that the
  // error names the function and not its argument.
  for (const char16_t* text : {u"SUM(a)", u"COUNT(*)", u"LIST(a)", u"MIN(a)"})
    EXPECT_EQ(ParseError(text, {}).Message.substr(0, 20), "Invalid expression " + ToUtf8(text).substr(0, 1))
        << ToUtf8(text);
  // The check also applies to an aggregate deeper in the expression, here the right operand of an
  // addition.
  EXPECT_EQ(ParseError(u"a + MAX(b)", {}).Message,
            "Invalid expression MAX found, aggregate functions not allowed");
  // Everything lacks poAllowAllColumns, so the star in COUNT(*) is a right of COUNT itself and SUM
  // does not share it.
  EXPECT_EQ(ParseError(u"SUM(*)").Message, "Invalid expression * found, columns wildcard (*) not allowed");
  // MIN does not know DISTINCT as a modifier. The word is read as the argument, a column name, and
  // the a after it is then the unexpected token.
  EXPECT_EQ(ParseError(u"MIN(DISTINCT a)").Message, "Expected ) but instead found a");
}

// IF, IFNULL, NULLIF and COALESCE print no dt: their type is not settled by parsing. EXISTS and
// INTRANSACTION get 4, the BOOLEAN number, at once.
TEST(ParseFunctions, ConditionalFunctions) {
  // EXISTS holds a whole QUERY token in its one slot, with a dash for each clause that was not
  // written. INTRANSACTION may stand bare or name a database, but empty parentheses after it are
  // an error, unlike PI().
  ExpectShapes({
      {u"IF(a > 1 THEN 'x' ELSE 'y')", "FUNCREF:IIF((COLUMNREF a(-, -) GT 1:6), 'x', 'y')"},
      {u"IF(a, b, c)", "FUNCREF:IIF(COLUMNREF a(-, -), COLUMNREF b(-, -), COLUMNREF c(-, -))"},
      {u"IFNULL(a THEN b ELSE c)", "FUNCREF:IFNULL(COLUMNREF a(-, -), COLUMNREF b(-, -), COLUMNREF c(-, -))"},
      {u"NULLIF(a, 0)", "FUNCREF:NULLIF(COLUMNREF a(-, -), 0:6)"},
      {u"COALESCE(a, b, 'z')", "FUNCREF:COALESCE(COLUMNREF a(-, -), COLUMNREF b(-, -), 'z')"},
      {u"EXISTS(SELECT 1 FROM t)",
       "FUNCREF:EXISTS dt=4(QUERY(CLAUSE, CLAUSE, CLAUSE:ALL(SELECTCOLUMN(1:6)), -, -, -, "
       "CLAUSE(TABLEREF t(-, CLAUSE, CLAUSE)), -, -, -, -, -))"},
      {u"CARDINALITY(a)", "FUNCREF:CARDINALITY(COLUMNREF a(-, -))"},
      {u"INTRANSACTION", "FUNCREF:INTRANS dt=4"},
      {u"INTRANSACTION('db')", "FUNCREF:INTRANS dt=4('db')"},
  });
}

// CASE becomes an ICASE with two parallel lists, CASEOPTION for the conditions and CASERESULT for
// the results, where equal positions belong together. Both must keep the same length.
TEST(ParseFunctions, CaseBuildsConditionsAndResults) {
  // The parser closes the conditions with a TRUE entry paired with the ELSE result, or with NULL
  // if there is no ELSE. So CASE x WHEN 1 THEN 'a' END gives the conditions (x EQ 1, TRUE) and the
  // results ('a', NULL). The form with an operand is rewritten into EQ comparisons, so both forms
  // of CASE end in the same kind of tree.
  ExpectShapes({
      {u"CASE x WHEN 1 THEN 'a' END",
       "FUNCREF:ICASE(FUNCREF:CASEOPTION((COLUMNREF x(-, -) EQ 1:6), TRUE:4), FUNCREF:CASERESULT('a', "
       "NULL))"},
      {u"CASE WHEN a > 1 THEN 'a' WHEN b THEN 'b' ELSE 'c' END",
       "FUNCREF:ICASE(FUNCREF:CASEOPTION((COLUMNREF a(-, -) GT 1:6), COLUMNREF b(-, -), TRUE:4), "
       "FUNCREF:CASERESULT('a', 'b', 'c'))"},
  });
  // The operand is a compound expression here, so the test can tell a copied subtree from a shared
  // one.
  ParseFixture f(u"CASE x + 1 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END");
  TKDBTokenPtr node = f.Parser.ParseExpr({});
  const TKDBExprToken* conditions = node->ReadArgument(0);
  // The left side of each generated EQ comparison is the operand. Pointers are compared, since the
  // two subtrees have equal dumps either way.
  const TKDBExprToken* first = conditions->ReadArgument(0)->ReadLeftToken();
  const TKDBExprToken* second = conditions->ReadArgument(1)->ReadLeftToken();
  EXPECT_NE(first, second);  // each condition owns its own copy of the operand
  EXPECT_EQ(Dump(second), "(COLUMNREF x(-, -) ADD 1:6)");
  // Two WHEN branches fill positions 0 and 1, so the closing entry is at 2. The dump shows it as a
  // plain TRUE:4; its operator toDEFAULT is what tells it from a TRUE written by the user.
  EXPECT_EQ(conditions->ReadArgument(2)->ReadTokenOperator(), toDEFAULT);
  // A comparison has data type 0 after parsing, which agrees with the missing dt in the shapes
  // above.
  EXPECT_EQ(conditions->ReadArgument(0)->ReadDataType(), 0);
  // After the operand x a WHEN is required, since a CASE needs at least one branch.
  EXPECT_EQ(ParseError(u"CASE x THEN 1 END").Message, "Expected WHEN but instead found THEN");
  EXPECT_EQ(ParseError(u"CASE WHEN a 1 END").Message, "Expected THEN but instead found 1");
  // At the end of the text there is no token to quote, so the message changes from "Expected ...
  // but instead found ..." to "Missing ...".
  EXPECT_EQ(ParseError(u"CASE WHEN a THEN 1").Message, "Missing END");
}

// These functions take no ordinary expression as their first argument: they stand bare, accept
// empty parentheses or UTC, or name a cursor or a statement.
TEST(ParseFunctions, SessionAndCursorFunctions) {
  // Cursor and statement names become CURSORREF and STATEMENTREF instead of COLUMNREF, so they are
  // not mistaken for columns. A quoted name keeps its case, as Cur does. UTC is recognized in
  // either case and printed in capitals. CURRENT_GUID has the pair 1/140, the same as CAST(a AS
  // GUID).
  ExpectShapes({
      {u"CURRENT_DATE", "FUNCREF:CURDATE dt=10"},
      {u"CURRENT_DATE()", "FUNCREF:CURDATE dt=10"},
      {u"CURRENT_TIMESTAMP(UTC)", "FUNCREF:CURTIMESTAMP dt=12(UTC)"},
      {u"CURRENT_TIME(utc)", "FUNCREF:CURTIME dt=11(UTC)"},
      {u"CURRENT_GUID", "FUNCREF:CURGUID dt=1/140"},
      {u"CURRENT_VERSION", "FUNCREF:CURVERSION dt=9"},
      {u"CURRENT_USER()", "FUNCREF:CURUSER dt=1"},
      {u"CURRENT_SESSIONID", "FUNCREF:CURSESSIONID dt=6"},
      {u"ERRORCODE()", "FUNCREF:ERRORCODE dt=6"},
      {u"ERRORMSG", "FUNCREF:ERRORMSG dt=1"},
      {u"ABORTED()", "FUNCREF:ABORTED dt=4"},
      {u"OPERATION", "FUNCREF:OPERATION dt=1"},
      {u"EOF(c)", "FUNCREF:EOF dt=4(CURSORREF c)"},
      {u"ROWCOUNT(\"Cur\")", "FUNCREF:ROWCOUNT dt=6(CURSORREF Cur)"},
      {u"COLUMNCOUNT(c)", "FUNCREF:COLCOUNT dt=6(CURSORREF c)"},
      {u"COLUMNNAME(c, 1)", "FUNCREF:COLNAME dt=1(CURSORREF c, 1:6)"},
      {u"ROWSAFFECTED(s)", "FUNCREF:ROWSAFFECTED dt=6(STATEMENTREF s)"},
      {u"STMTRESULT(s)", "FUNCREF:STMTRESULT dt=4(STATEMENTREF s)"},
  });
  // The scale does not appear in the dump, so it is read from the token. It accompanies type 9,
  // the DECIMAL number.
  ParseFixture f(u"CURRENT_VERSION");
  EXPECT_EQ(f.Parser.ParseExpr({})->ReadScale(), 2);
  // Without poAllowExceptionHandling the function is still recognized, but refused with its own
  // message and not treated as an unknown name.
  EXPECT_EQ(ParseError(u"ERRORCODE()", {}).Message,
            "Invalid expression ERRORCODE found, exception handling statements and functions not allowed");
  // A cursor name must be an identifier, so a number is refused, as is a string where a statement
  // name belongs. The message quotes the string with its delimiters, as it stands in the text.
  EXPECT_EQ(ParseError(u"EOF(1)").Message, "Expected cursor name but instead found 1");
  EXPECT_EQ(ParseError(u"ROWSAFFECTED('s')").Message, "Expected statement name but instead found 's'");
  // UTC is optional inside these parentheses. Another word is not consumed, so the parser goes on
  // to ask for the closing one.
  EXPECT_EQ(ParseError(u"CURRENT_DATE(LOCAL)").Message, "Expected ) but instead found LOCAL");
  EXPECT_EQ(ParseError(u"PI(1)").Message, "Expected ) but instead found 1");
}

// Where an argument may be introduced by a keyword or a comma, the message must offer both,
// keyword first. ATAN2 has no keyword form and therefore asks for the comma alone.
TEST(ParseFunctions, CallErrorsNameTheAlternatives) {
  // The two numbers are the line and column of the offending token, counted from 1: in SUBSTRING(s
  // 2) the s is at column 11 and the 2 at 13. TRIM insists on LEADING, TRAILING or BOTH, so
  // TRIM(s) fails where LTRIM(s) would pass. The lambda at the end is needed because a default
  // argument is lost when a function is passed by name, and ParseError has two parameters.
  ExpectErrors(
      {
          {u"SUBSTRING(s 2)", "Expected FROM or , but instead found 2", 1, 13},
          {u"LEFT(s 2)", "Expected FOR or , but instead found 2", 1, 8},
          {u"CONCAT(a b)", "Expected WITH or , but instead found b", 1, 10},
          {u"REPLACE(a, b c)", "Expected IN or , but instead found c", 1, 14},
          {u"POWER(a b)", "Expected TO or , but instead found b", 1, 9},
          {u"ATAN2(a b)", "Expected , but instead found b", 1, 9},
          {u"CAST(a INTEGER)", "Expected AS or , but instead found INTEGER", 1, 8},
          {u"IF(a b)", "Expected THEN or , but instead found b", 1, 6},
          {u"IFNULL(a, b c)", "Expected ELSE or , but instead found c", 1, 13},
          {u"TRIM(s)", "Expected LEADING, TRAILING, BOTH but instead found s", 1, 6},
          {u"EXTRACT(QUARTER FROM d)",
           "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, MSECOND but instead "
           "found "
           "QUARTER",
           1, 9},
          {u"ABS(a > b)", "Expected ) but instead found >", 1, 7},
          {u"ABS a", "Expected ( but instead found a", 1, 5},
          {u"INTRANSACTION()", "Expected expression but instead found )", 1, 15},
          {u"LOWER(*)", "Invalid expression * found, columns wildcard (*) not allowed", 1, 7},
      },
      [](KStringView Text) { return ParseError(Text); });
}

// Options given to the parser do not reach the arguments of every function. IF hands
// poAllowAllColumns on to its branches; IFNULL withholds it from the same position.
TEST(ParseFunctions, IfPassesTheWildcardOptionOn) {
  // Only the wildcard option is granted, so nothing else can be the reason that the star is
  // accepted.
  ParseFixture f(u"IF(a THEN * ELSE b)");
  EXPECT_EQ(Dump(f.Parser.ParseExpr({poAllowAllColumns}).get()),
            "FUNCREF:IIF(COLUMNREF a(-, -), COLUMNREF *(-, -), COLUMNREF b(-, -))");
  EXPECT_EQ(ParseError(u"IFNULL(a THEN * ELSE b)", {poAllowAllColumns}).Message,
            "Invalid expression * found, columns wildcard (*) not allowed");
}

// CAST has six slots in a fixed order: value, type, date format, time format, decimal character
// and Boolean literals. Slots without a clause stay in place as dashes, so the later ones keep
// their positions.
TEST(ParseDataTypes, CastTypes) {
  // The number after dt= is the type and the one after the slash its subtype: CHAR is 1/130 but
  // VARCHAR plain 1. Character types hold a length and a collation slot, byte types a length
  // alone. CHAR without a length gets the literal 1, while VARCHAR leaves the slot empty. DECIMAL
  // without parentheses prints two empty slots, but DECIMAL(10) a single one, so code that reads
  // the scale must allow for its absence. Spellings of one type, such as CHARACTER VARYING and
  // VARCHAR, give the same result.
  ExpectShapes({
      {u"CAST(a AS INTEGER)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=6, -, -, -, -)"},
      {u"CAST(a, INT)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=6, -, -, -, -)"},
      {u"CAST(a AS CHAR)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=1/130(1:6, -), -, -, -, -)"},
      {u"CAST(a AS VARCHAR)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=1(-, -), -, -, -, -)"},
      {u"CAST(a AS CHARACTER VARYING(20) COLLATE ANSI)",
       "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=1(20:6, COLLATIONREF ANSI), -, -, -, -)"},
      {u"CAST(a AS CHAR VARYING(5))", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=1(5:6, -), -, -, -, -)"},
      {u"CAST(a AS CHARACTER LARGE OBJECT COLLATE UNI)",
       "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=3/150(-, COLLATIONREF UNI), -, -, -, -)"},
      {u"CAST(a AS GUID)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=1/140(-, -), -, -, -, -)"},
      {u"CAST(a AS BYTE(16) )", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=2/130(16:6), -, -, -, -)"},
      {u"CAST(a AS VARBYTE)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=2(-), -, -, -, -)"},
      {u"CAST(a AS BYTE VARYING(4))", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=2(4:6), -, -, -, -)"},
      {u"CAST(a AS BINARY LARGE OBJECT)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=3, -, -, -, -)"},
      {u"CAST(a AS BLOB)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=3, -, -, -, -)"},
      {u"CAST(a AS CLOB)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=3/150(-, -), -, -, -, -)"},
      {u"CAST(a AS DECIMAL)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=9(-, -), -, -, -, -)"},
      {u"CAST(a AS DECIMAL(10))", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=9(10:6), -, -, -, -)"},
      {u"CAST(a AS NUMERIC(10,2))", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=9(10:6, 2:6), -, -, -, -)"},
      {u"CAST(a AS FLOAT)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=8, -, -, -, -)"},
      {u"CAST(a AS FLOAT(8))", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=8(8:6), -, -, -, -)"},
      {u"CAST(a AS DOUBLE PRECISION)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=8, -, -, -, -)"},
      {u"CAST(a AS BOOL)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=4, -, -, -, -)"},
      {u"CAST(a AS SMALLINT)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=5, -, -, -, -)"},
      {u"CAST(a AS BIGINT)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=7, -, -, -, -)"},
      {u"CAST(a AS TIMESTAMP)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=12, -, -, -, -)"},
      {u"CAST(a AS INTERVAL DAY TO SECOND)",
       "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=14/240, -, -, -, -)"},
      {u"CAST(a AS INTERVAL YEAR)", "FUNCREF:CAST(COLUMNREF a(-, -), DATATYPE dt=13/4, -, -, -, -)"},
  });
  // Checks what the dump leaves out: the type word as the user typed it, the parentheses flag and
  // the position.
  ParseFixture f(u"CAST(a AS varchar(10))");
  TKDBTokenPtr cast = f.Parser.ParseExpr({});
  const TKDBExprToken* type = cast->ReadArgument(1);
  EXPECT_EQ(ToUtf8(type->ReadTokenConstant()), "varchar");
  EXPECT_TRUE(type->ReadParentheses());
  // The column is that of the type word, not of CAST: "CAST(a AS " is 10 characters, so varchar
  // starts at 11.
  EXPECT_EQ(type->ReadCol(), 11);
}

// A format clause starts by repeating the type word. In DATE DATE FORMAT the first DATE is the
// type and the second opens the clause, so a parser change must not consume both as the type.
TEST(ParseDataTypes, CastFormats) {
  // Each clause fills its own slot after the type. The AM and PM literals hang below the time
  // format literal, which prints two empty slots when they are not given. The Boolean literals
  // share one CLAUSE, TRUE first and FALSE second.
  ExpectShapes({
      {u"CAST(s AS DATE DATE FORMAT 'yyyy-mm-dd')",
       "FUNCREF:CAST(COLUMNREF s(-, -), DATATYPE dt=10, 'yyyy-mm-dd', -, -, -)"},
      {u"CAST(s AS TIME TIME FORMAT 'hh:mm')",
       "FUNCREF:CAST(COLUMNREF s(-, -), DATATYPE dt=11, -, 'hh:mm'(-, -), -, -)"},
      {u"CAST(s AS TIME TIME FORMAT 'hh:mm ampm' AM LITERAL 'a' PM LITERAL 'p')",
       "FUNCREF:CAST(COLUMNREF s(-, -), DATATYPE dt=11, -, 'hh:mm ampm'('a', 'p'), -, -)"},
      {u"CAST(s AS DECIMAL(5,2) DECIMAL CHAR ',')",
       "FUNCREF:CAST(COLUMNREF s(-, -), DATATYPE dt=9(5:6, 2:6), -, -, ',', -)"},
      {u"CAST(s AS BOOLEAN BOOLEAN TRUE LITERAL 'Y' FALSE LITERAL 'N')",
       "FUNCREF:CAST(COLUMNREF s(-, -), DATATYPE dt=4, -, -, -, CLAUSE('Y', 'N'))"},
  });
  // The two Boolean literals have a fixed order, so FALSE cannot come first.
  EXPECT_EQ(ParseError(u"CAST(s AS BOOLEAN BOOLEAN FALSE LITERAL 'N')").Message,
            "Expected TRUE but instead found FALSE");
  // Once the type word has been repeated, the words of its clause are mandatory. The literal alone
  // is not enough.
  EXPECT_EQ(ParseError(u"CAST(s AS DATE DATE 'x')").Message, "Expected FORMAT but instead found 'x'");
  EXPECT_EQ(ParseError(u"CAST(s AS TIME TIME FORMAT 'h' AM 'a')").Message,
            "Expected LITERAL but instead found 'a'");
  EXPECT_EQ(ParseError(u"CAST(s AS DECIMAL DECIMAL ',')").Message, "Expected CHAR but instead found ','");
}

// Covers type names made of several words, where a first word commits the parser to the rest, and
// words that are no type at all.
TEST(ParseDataTypes, TypeErrors) {
  struct Case {
    const char16_t* Text;
    std::string Message;
  };
  // DOUBLE needs PRECISION, though FLOAT stands alone. BYTE takes no collation, so after BYTE(16)
  // the parser wants the parenthesis that closes CAST. In CAST(a AS CHAR(10) the one closing
  // parenthesis belongs to the length, so the one for CAST is missing at the end of the text. A
  // comma inside DECIMAL(10,) makes the scale mandatory.
  const Case cases[] = {
      {u"CAST(a AS DOUBLE)", "Expected PRECISION but instead found )"},
      {u"CAST(a AS WEIRD)", "Expected data type but instead found WEIRD"},
      {u"CAST(a AS 5)", "Expected data type but instead found 5"},
      {u"CAST(a AS)", "Expected data type but instead found )"},
      {u"CAST(a AS BYTE(16) COLLATE x)", "Expected ) but instead found COLLATE"},
      {u"CAST(a AS BINARY OBJECT)", "Expected LARGE but instead found OBJECT"},
      {u"CAST(a AS CHARACTER LARGE)", "Expected OBJECT but instead found )"},
      {u"CAST(a AS INTERVAL WEEK)",
       "Expected YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, MSECOND but instead found WEEK"},
      {u"CAST(a AS CHAR(10)", "Missing )"},
      {u"CAST(a AS DECIMAL(10,)", "Expected expression but instead found )"},
      {u"CAST(a AS VARCHAR COLLATE 1)", "Expected collation name but instead found 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.Text).Message, c.Message) << ToUtf8(c.Text);
}

// Calls ParseDataType directly, since its last two arguments cannot be varied through CAST. The
// fourth makes the length of a varying type mandatory; the third lets the type be absent.
TEST(ParseDataTypes, TableColumnsRequireAVaryingLength) {
  ParseFixture f(u"VARCHAR COLLATE x");
  // The caller creates the DATATYPE token and keeps it; ParseDataType fills it in and reports
  // through its result whether a type was found.
  TKDBTokenPtr type = f.Parser.NewToken(ttDATATYPE);
  const ParseFailure failure = CatchParseError([&] { f.Parser.ParseDataType(type.get(), {}, false, true); });
  EXPECT_EQ(failure.Message, "Expected ( but instead found COLLATE");
  // The same demand at the end of the text, where the message takes the "Missing" form.
  ParseFixture g(u"VARCHAR");
  TKDBTokenPtr atEnd = g.Parser.NewToken(ttDATATYPE);
  EXPECT_EQ(CatchParseError([&] { g.Parser.ParseDataType(atEnd.get(), {}, false, true); }).Message,
            "Missing (");
  // A fixed CHAR passes even when a length is mandatory, because it falls back to length 1.
  ParseFixture h(u"CHAR");
  TKDBTokenPtr fixed = h.Parser.NewToken(ttDATATYPE);
  EXPECT_TRUE(h.Parser.ParseDataType(fixed.get(), {}, false, true));
  EXPECT_EQ(Dump(fixed.get()), "DATATYPE dt=1/130(1:6, -)");
  // With the third argument true, a word that is no type gives false instead of an error.
  ParseFixture o(u"x");
  TKDBTokenPtr optional = o.Parser.NewToken(ttDATATYPE);
  EXPECT_FALSE(o.Parser.ParseDataType(optional.get(), {}, true, false));
  // The word must still be the current token after that, so the caller can go on parsing from it.
  EXPECT_TRUE(o.Parser.IsKeyword(u"x"));
}

}  // namespace
