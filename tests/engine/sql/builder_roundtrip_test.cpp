// Round trips through the parser: a text parses into a tree whose canonical text is the
// expected one, and the canonical text parses back into the same tree and the same text.
#include <gtest/gtest.h>

#include "engine/sql/kdbexpr_builder.h"
#include "tests/engine/sql/builder_helpers.h"
#include "tests/engine/sql/parser_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_parser;
using namespace kdb::testing_tokens;

namespace {

// These options serve the bare expression tests. Aggregates are on so that COUNT(*) and SUM(b) can
// stand outside a query, and row values are on for (1, 'a') = (b, c). The refused wildcards and
// the rewritten trees are parsed with the same set, so a change here reaches those tests too.
const TKDBParseOptions ExprOptions{poAllowQueries,    poAllowTableQualifier, poAllowParameters,
                                   poAllowAggregates, poAllowContains,       poAllowRowValues};
// The schema qualifier is needed for sources such as db.t. CONTAINS and row values are left out of
// this set, so cases that use them belong with the expression tests.
const TKDBParseOptions QueryOptions{poAllowQueries, poAllowSchemaQualifier, poAllowTableQualifier,
                                    poAllowParameters, poAllowAggregates};

// The input is UTF-16 because the parser reads that, while the expected text is narrow because it
// is compared with the builder's output after ToUtf8.
struct RoundTripCase {
  const char16_t* Text;
  const char* Canonical;
};

using TParse = TKDBTokenPtr (*)(TKDBExprParser&);

// TParse is a plain function pointer without room for options, so each wrapper fixes its own set
// and the round trip code can stay the same for expressions, queries and statements.
TKDBTokenPtr ParseWholeExpr(TKDBExprParser& Parser) {
  return Parser.ParseExpr(ExprOptions);
}

// The explicit end check matters because the query parser can return with text left over. Without
// it a tail that was not understood would simply be missing from the tree, and the case would fail
// later with a puzzling text difference.
TKDBTokenPtr ParseWholeQuery(TKDBExprParser& Parser) {
  TKDBTokenPtr query = Parser.ParseQuery(QueryOptions);
  if (!Parser.AtEnd()) Parser.ErrorExpected(u"end of expression");
  return query;
}

// Aggregates and schema qualifiers are not in this set, so statement cases have to do without
// them.
TKDBTokenPtr ParseWholeStatement(TKDBExprParser& Parser) {
  return Parser.ParseStatement({poAllowParameters, poAllowQueries, poAllowTableQualifier});
}

// Parses Text and writes its tree back, one line, no indentation; also gives the tree's dump.
std::string Canonical(KStringView Text, TParse Parse, std::string* TreeDump = nullptr) {
  ParseFixture f(Text, true);
  TKDBTokenPtr tree = Parse(f.Parser);
  // The dump is taken before the builder touches the tree, so it shows what the parser produced.
  if (TreeDump != nullptr) *TreeDump = Dump(tree.get());
  TKDBExprBuilder builder;
  // The level has to be set before anything is built. It also turns line breaks off, which is why
  // the expected texts below are single lines.
  builder.WriteIndentationLevel(-1);
  // The root's type picks the entry point. Only a query goes to BuildQuery; a bare expression such
  // as a + 1 > b takes the BuildStatement path together with INSERT, UPDATE and DELETE.
  if (tree->ReadTokenType() == ttQUERY)
    builder.BuildQuery(tree.get(), true);
  else
    builder.BuildStatement(tree.get());
  return ToUtf8(builder.ReadExpressionLiteral());
}

// Each case runs twice: first from the hand-written text, then from the text the first run
// produced. The checks are EXPECT ones, so one bad case does not hide those after it.
void ExpectRoundTrips(std::initializer_list<RoundTripCase> Cases, TParse Parse) {
  for (const RoundTripCase& c : Cases) {
    std::string first_dump;
    std::string second_dump;
    // A parse that raises leaves this placeholder in place. The second pass then reads the
    // placeholder itself as input, so when a case reports several failures, the first one is the
    // one to look at.
    std::string first = "(raised)";
    std::string second = "(raised)";
    // CatchParseError hands back a failure whose message is "no error" when nothing was raised, so
    // success is checked by comparing that text.
    ParseFailure failure = CatchParseError([&] { first = Canonical(c.Text, Parse, &first_dump); });
    EXPECT_EQ(failure.Message, "no error") << ToUtf8(c.Text);
    EXPECT_EQ(first, c.Canonical) << ToUtf8(c.Text);
    // The second pass reads the actual output, not the expected text of the case. Stability is
    // therefore still tested when the canonical form differs from what the case expects.
    failure = CatchParseError([&] { second = Canonical(FromUtf8(first), Parse, &second_dump); });
    EXPECT_EQ(failure.Message, "no error") << "canonical text does not parse: " << first;
    EXPECT_EQ(second, first) << "canonical text is not stable: " << first;
    // Equal texts are not enough. If a - (b - c) lost its parentheses, a - b - c would be stable
    // from then on but would group as (a - b) - c; only the dumps show that.
    EXPECT_EQ(second_dump, first_dump) << "canonical text parses into another tree: " << first;
  }
}

// The expected texts fix the canonical spelling: names are quoted, keywords become upper case, ||
// becomes +, and quotes inside names or strings stay doubled. Parentheses from the source are kept
// even where they change nothing, as in (a + 1) * (b).
TEST(BuilderRoundTrip, Expressions) {
  // A minus before a number is folded into the constant, so - 5 is written -5, while a minus
  // before a column stays an operator with a blank, as in - "a". The two forms have to stay apart
  // or the second dump would differ.
  ExpectRoundTrips(
      {
          {u"a+1>b", "\"a\" + 1 > \"b\""},
          {u"NOT a = 1 OR b", "NOT \"a\" = 1 OR \"b\""},
          {u"(a OR b) AND NOT (c AND d)", "(\"a\" OR \"b\") AND NOT (\"c\" AND \"d\")"},
          {u"a - (b - c) * -d MOD 2", "\"a\" - (\"b\" - \"c\") * - \"d\" MOD 2"},
          {u"x || 'it''s' || y", "\"x\" + 'it''s' + \"y\""},
          {u"- 5 + -a", "-5 + - \"a\""},
          {u"t.a = \"Odd \"\"Name\"\"\"", "\"t\".\"a\" = \"Odd \"\"Name\"\"\""},
          {u"x BETWEEN 1 AND 2 AND y", "\"x\" BETWEEN 1 AND 2 AND \"y\""},
          {u"x NOT BETWEEN a+1 AND 10", "\"x\" NOT BETWEEN \"a\" + 1 AND 10"},
          {u"x IN ()", "\"x\" IN ()"},
          {u"x not in (1, 'a', ?)", "\"x\" NOT IN (1, 'a', ?)"},
          {u"x IS NOT NULL AND y is null", "\"x\" IS NOT NULL AND \"y\" IS NULL"},
          {u"n NOT LIKE 'a!%%' ESCAPE '!'", "\"n\" NOT LIKE 'a!%%' ESCAPE '!'"},
          {u"d CONTAINS 'w' OR d DOES NOT CONTAIN ANY 'v'",
           "\"d\" CONTAINS 'w' OR \"d\" DOES NOT CONTAIN ANY 'v'"},
          {u"x'0a' = b AND d = date '2024-01-31'", "X'0a' = \"b\" AND \"d\" = DATE '2024-01-31'"},
          {u"t = TIME '10:30' OR ts = TIMESTAMP '2024-01-31 10:30'",
           "\"t\" = TIME '10:30' OR \"ts\" = TIMESTAMP '2024-01-31 10:30'"},
          {u"i = INTERVAL '1-6' YEAR TO MONTH OR j = interval '5' day",
           "\"i\" = INTERVAL '1-6' YEAR TO MONTH OR \"j\" = INTERVAL '5' DAY"},
          {u"(d1 - d2) DAY TO SECOND > INTERVAL '1' SECOND",
           "(\"d1\" - \"d2\") DAY TO SECOND > INTERVAL '1' SECOND"},
          {u"b = TRUE AND c <> NULL", "\"b\" = TRUE AND \"c\" <> NULL"},
          {u"a[i + 1] COLLATE ANSI_CI = 'x'", "\"a\" [\"i\" + 1] COLLATE \"ANSI_CI\" = 'x'"},
          {u"(1, 'a') = (b, c)", "(1, 'a') = (\"b\", \"c\")"},
          {u"(a + 1) * (b)", "(\"a\" + 1) * (\"b\")"},
          {u"a + 1.5e3 + 2147483648", "\"a\" + 1.5e3 + 2147483648"},
      },
      ParseWholeExpr);
}

// Keyword forms of arguments come back as comma lists, so SUBSTRING(s FROM 2 FOR 3) becomes
// SUBSTRING("s", 2, 3), and synonyms collapse into one name: LCASE into LOWER, POSITION into POS,
// TRUNC into TRUNCATE, RTRIM(t) into TRIM(TRAILING ' ', "t"). The parser must accept both forms,
// since the second pass reads the rewritten one.
TEST(BuilderRoundTrip, Functions) {
  // CASE x WHEN 1 becomes a searched CASE with "x" = 1 in its branch, and a missing ELSE is
  // written as ELSE NULL. The two blanks after CASE are part of the expected text. CHAR without a
  // length gets 1, and a name that is no built-in function, such as MyFunc, keeps its case and
  // gets no quotes.
  ExpectRoundTrips(
      {
          {u"SUBSTRING(s FROM 2 FOR 3)", "SUBSTRING(\"s\", 2, 3)"},
          {u"UPPER(s) + LCASE(t) + TRIM(LEADING ' ' FROM s) + RTRIM(t)",
           "UPPER(\"s\") + LOWER(\"t\") + TRIM(LEADING ' ', \"s\") + TRIM(TRAILING ' ', \"t\")"},
          {u"EXTRACT(YEAR FROM d) + POSITION('a' IN s)", "EXTRACT(YEAR, \"d\") + POS('a', \"s\")"},
          {u"COUNT(*) + COUNT(DISTINCT a) + SUM(b)", "COUNT(\"*\") + COUNT(DISTINCT \"a\") + SUM(\"b\")"},
          {u"LIST(DISTINCT ORDERED name, '; ')", "LIST(DISTINCT ORDERED \"name\", '; ')"},
          {u"CAST(a AS VARCHAR(20))", "CAST(\"a\", VARCHAR(20))"},
          {u"CAST(a AS CHAR COLLATE UNI)", "CAST(\"a\", CHAR(1) COLLATE \"UNI\")"},
          {u"CAST(a AS DECIMAL(19,2)) + CAST(b AS INTERVAL HOUR TO MINUTE)",
           "CAST(\"a\", DECIMAL(19,2)) + CAST(\"b\", INTERVAL HOUR TO MINUTE)"},
          {u"CAST(s AS DATE DATE FORMAT 'yyyy' TIME FORMAT 'hh' AM LITERAL 'a' PM LITERAL 'p' "
           u"DECIMAL CHAR ',' BOOLEAN TRUE LITERAL 'Y' FALSE LITERAL 'N')",
           "CAST(\"s\", DATE DATE FORMAT 'yyyy' TIME FORMAT 'hh' AM LITERAL 'a' PM LITERAL 'p' DECIMAL CHAR "
           "',' "
           "BOOLEAN TRUE LITERAL 'Y' FALSE LITERAL 'N')"},
          {u"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END",
           "CASE  WHEN \"x\" = 1 THEN 'a' WHEN \"x\" = 2 THEN 'b' ELSE NULL END"},
          {u"CASE WHEN a > 1 OR b THEN 1 ELSE 2 END", "CASE  WHEN \"a\" > 1 OR \"b\" THEN 1 ELSE 2 END"},
          {u"IF(a > 1 THEN 'x' ELSE 'y') + IFNULL(a, 0, 1)", "IF(\"a\" > 1, 'x', 'y') + IFNULL(\"a\", 0, 1)"},
          {u"COALESCE(a, b, 0) = NULLIF(c, d)", "COALESCE(\"a\", \"b\", 0) = NULLIF(\"c\", \"d\")"},
          {u"CURRENT_DATE = CURRENT_DATE(UTC) AND CURRENT_GUID() <> ''",
           "CURRENT_DATE() = CURRENT_DATE(UTC) AND CURRENT_GUID() <> ''"},
          {u"INTRANSACTION AND INTRANSACTION(x)", "INTRANSACTION AND INTRANSACTION(\"x\")"},
          {u"ROUND(a TO 2) + TRUNC(b) + RAND() + PI", "ROUND(\"a\", 2) + TRUNCATE(\"b\") + RAND() + PI()"},
          {u"ABS((a > b)) + CARDINALITY(x)", "ABS((\"a\" > \"b\")) + CARDINALITY(\"x\")"},
          {u"MyFunc(a, b OR c)", "MyFunc(\"a\", \"b\" OR \"c\")"},
      },
      ParseWholeExpr);
}

// These enter the query parser from inside an expression, as an IN list, an EXISTS argument and a
// scalar operand. The trailing AND y in the last one shows that the expression goes on after the
// closing parenthesis.
TEST(BuilderRoundTrip, SubQueries) {
  ExpectRoundTrips(
      {
          {u"x IN (SELECT a FROM t WHERE b = 1)", "\"x\" IN (SELECT ALL \"a\" FROM \"t\" WHERE \"b\" = 1)"},
          {u"EXISTS (SELECT * FROM t)", "EXISTS (SELECT ALL \"*\" FROM \"t\")"},
          {u"x = (SELECT MAX(a) FROM t) AND y", "\"x\" = (SELECT ALL MAX(\"a\") FROM \"t\") AND \"y\""},
      },
      ParseWholeExpr);
}

// Defaults are spelled out: a plain SELECT gains ALL, JOIN becomes INNER JOIN, RIGHT JOIN gains
// OUTER, and TABLE t turns into the same text as SELECT * FROM t. A sort direction is the
// exception: it is written only when the source gave one, so ORDER BY 1 stays bare while ASCENDING
// becomes ASC.
TEST(BuilderRoundTrip, Queries) {
  // Aliases of columns and sources are written with AS, but the alias of a wildcard is not: * x
  // gives "*" "x". In the set operation case the parentheses around the last SELECT must survive,
  // because they mark where that operand ends and the ORDER BY of the whole begins.
  ExpectRoundTrips(
      {
          {u"SELECT * FROM t", "SELECT ALL \"*\" FROM \"t\""},
          {u"TABLE t", "SELECT ALL \"*\" FROM \"t\""},
          {u"select distinct a b, a + 1, c AS \"d e\", t.* from db.t",
           "SELECT DISTINCT \"a\" AS \"b\", \"a\" + 1, \"c\" AS \"d e\", \"t\".\"*\" FROM \"db\".\"t\""},
          {u"SELECT * x, t.* \"y z\" FROM t", "SELECT ALL \"*\" \"x\", \"t\".\"*\" \"y z\" FROM \"t\""},
          {u"SELECT a FROM t x, u WHERE x.a = u.a",
           "SELECT ALL \"a\" FROM \"t\" AS \"x\", \"u\" WHERE \"x\".\"a\" = \"u\".\"a\""},
          {u"SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN c ON a.y = c.y AND c.z > 1 RIGHT JOIN d ON "
           u"1 = 1",
           "SELECT ALL \"*\" FROM \"a\" INNER JOIN \"b\" ON \"a\".\"x\" = \"b\".\"x\" LEFT OUTER JOIN \"c\" "
           "ON "
           "\"a\".\"y\" = \"c\".\"y\" AND \"c\".\"z\" > 1 RIGHT OUTER JOIN \"d\" ON 1 = 1"},
          {u"SELECT * FROM (SELECT a FROM t ORDER BY a) AS d",
           "SELECT ALL \"*\" FROM (SELECT ALL \"a\" FROM \"t\" ORDER BY \"a\") AS \"d\""},
          {u"SELECT a, SUM(b) FROM t WHERE a > 1 GROUP BY a COLLATE ANSI HAVING SUM(b) > 2 "
           u"ORDER BY 2 DESC, a COLLATE UNI ASCENDING",
           "SELECT ALL \"a\", SUM(\"b\") FROM \"t\" WHERE \"a\" > 1 GROUP BY \"a\" COLLATE \"ANSI\" HAVING "
           "SUM(\"b\") > 2 ORDER BY 2 DESC, \"a\" COLLATE \"UNI\" ASC"},
          {u"SELECT a FROM t UNION SELECT a FROM u EXCEPT ALL (SELECT a FROM v) ORDER BY 1",
           "SELECT ALL \"a\" FROM \"t\" UNION SELECT ALL \"a\" FROM \"u\" EXCEPT ALL (SELECT ALL \"a\" FROM "
           "\"v\") "
           "ORDER BY 1"},
          {u"SELECT a FROM t RANGE 1 TO ? NOJOINOPTIMIZE JOINOPTIMIZECOSTS JOININDEXTHRESHHOLD 50",
           "SELECT ALL \"a\" FROM \"t\" RANGE 1 TO ? NOJOINOPTIMIZE JOINOPTIMIZECOSTS JOININDEXTHRESHHOLD "
           "50"},
      },
      ParseWholeQuery);
}

// The statements start with a line break, one blank when line breaks are off.
// Stored definitions hold the quoted wildcard; texts written before hold the bare one. Both
// must read into one tree, and the quoted one is refused wherever the bare one is.
TEST(BuilderRoundTrip, QuotedWildcardReadsAsTheBareOne) {
  // Each pair carries its own parse function because the last one is an expression and the others
  // are queries.
  struct WildcardPair {
    const char16_t* Bare;
    const char16_t* Quoted;
    TParse Parse;
  };
  const WildcardPair pairs[] = {
      {u"SELECT * FROM t", u"SELECT \"*\" FROM t", ParseWholeQuery},
      {u"SELECT t.*, * x FROM t", u"SELECT \"t\".\"*\", \"*\" x FROM t", ParseWholeQuery},
      {u"SELECT COUNT(*) FROM t", u"SELECT COUNT(\"*\") FROM t", ParseWholeQuery},
      {u"EXISTS (SELECT * FROM t) AND COUNT(*) > 1", u"EXISTS (SELECT \"*\" FROM t) AND COUNT(\"*\") > 1",
       ParseWholeExpr},
  };
  for (const WildcardPair& pair : pairs) {
    std::string bareDump;
    std::string quotedDump;
    // Canonical is called without CatchParseError here, so a pair that does not parse ends the
    // test with the exception instead of moving on to the next pair.
    const std::string bare = Canonical(pair.Bare, pair.Parse, &bareDump);
    const std::string quoted = Canonical(pair.Quoted, pair.Parse, &quotedDump);
    // Comparing dumps as well as texts catches a tree that remembers how the wildcard was quoted,
    // which the text alone would not show because both forms are written quoted.
    EXPECT_EQ(quotedDump, bareDump) << ToUtf8(pair.Quoted);
    EXPECT_EQ(quoted, bare) << ToUtf8(pair.Quoted);
  }
  // The wildcard is accepted in a select list and in COUNT. An operand of +, the argument of SUM
  // and a qualified side of a comparison are outside those places, so quoting must not smuggle it
  // in as an ordinary column name.
  for (const char16_t* text : {u"a + \"*\"", u"SUM(\"*\")", u"t.\"*\" = 1"}) {
    const ParseFailure failure = ExprError(text, ExprOptions, true);
    // The message is searched for the phrase, not compared whole, so text around it may change
    // without breaking the test.
    EXPECT_NE(failure.Message.find("columns wildcard (*) not allowed"), std::string::npos)
        << ToUtf8(text) << ": " << failure.Message;
  }
}

// The leading blank in the expected texts is read again by the second pass and must not disturb
// it. An INSERT without a column list gets none added, and a source query keeps its parentheses
// only if it had them: both forms are listed.
TEST(BuilderRoundTrip, InsertUpdateDelete) {
  ExpectRoundTrips(
      {
          {u"INSERT INTO T (A, B) VALUES (1, 'a'), (2, 'b')",
           " INSERT INTO \"T\" (\"A\", \"B\") VALUES (1, 'a'), (2, 'b')"},
          {u"insert into T values (?)", " INSERT INTO \"T\" VALUES (?)"},
          {u"INSERT INTO T (A) (SELECT x FROM S)",
           " INSERT INTO \"T\" (\"A\") (SELECT ALL \"x\" FROM \"S\")"},
          {u"INSERT INTO T (A) SELECT x FROM S WHERE y = 1",
           " INSERT INTO \"T\" (\"A\") SELECT ALL \"x\" FROM \"S\" WHERE \"y\" = 1"},
          {u"UPDATE T x SET A = A + 1, B = ? WHERE A > 0 OR B IS NULL",
           " UPDATE \"T\" AS \"x\" SET \"A\" = \"A\" + 1, \"B\" = ? WHERE \"A\" > 0 OR \"B\" IS NULL"},
          {u"DELETE FROM T WHERE A IN (1, 2)", " DELETE FROM \"T\" WHERE \"A\" IN (1, 2)"},
          {u"DELETE FROM T", " DELETE FROM \"T\""},
      },
      ParseWholeStatement);
}

// Trees rewritten after parsing carry no Parentheses flags: their text must still read back as
// the very same tree.
TEST(BuilderRoundTrip, RewrittenTreesReadBackAsThemselves) {
  // The cases are functions so that each tree is built when its turn comes and has one owner. The
  // shapes are those where precedence alone would regroup: a - (b - c) without parentheses reads
  // back as (a - b) - c. AND nested to the right is listed too, since the tree has to match and
  // not just the value.
  const std::vector<std::function<TKDBExprToken*()>> trees = {
      [] { return Bin(toAND, Bin(toEQ, Col(u"x"), Const(u"1")), Bin(toOR, Col(u"a"), Col(u"b"))); },
      [] { return Bin(toOR, Bin(toAND, Col(u"a"), Col(u"b")), Col(u"c")); },
      [] { return Bin(toAND, Col(u"a"), Bin(toAND, Col(u"b"), Col(u"c"))); },
      [] { return Not(Bin(toAND, Col(u"a"), Col(u"b"))); },
      [] { return Not(Not(Col(u"a"))); },
      [] { return Bin(toSUB, Col(u"a"), Bin(toSUB, Col(u"b"), Col(u"c"))); },
      [] { return Bin(toDIV, Col(u"a"), Bin(toMUL, Col(u"b"), Bin(toMOD, Col(u"c"), Const(u"2")))); },
      [] { return Bin(toMUL, Bin(toADD, Col(u"a"), Col(u"b")), Const(u"-2")); },
      [] { return Neg(Bin(toADD, Col(u"a"), Col(u"b"))); },
      [] { return Neg(Neg(Col(u"a"))); },
      [] { return Neg(Const(u"-5")); },
      [] { return Bin(toSUB, Col(u"a"), Const(u"-5")); },
      [] { return Bin(toEQ, Bin(toEQ, Col(u"a"), Col(u"b")), Bin(toLT, Col(u"c"), Col(u"d"))); },
      [] {
        // The operand needs grouping, because in a OR b IS NULL the test would apply to b alone.
        return Ext(toISNULL, {Bin(toOR, Col(u"a"), Col(u"b")), Null()});
      },
      [] {
        // Here the sum is the tested value and an OR is one list element, so x + 1 must remain the
        // whole left side and a OR b must not spill over the comma.
        return Ext(toIN, {Bin(toADD, Col(u"x"), Const(u"1")), Bin(toOR, Col(u"a"), Col(u"b")), Const(u"2")});
      },
      [] {
        // The lower bound holds an AND itself. Written bare, x BETWEEN a AND b AND c IS NULL would
        // take b as the upper bound and leave c IS NULL as a separate condition.
        return Ext(toBETWEEN,
                   {Col(u"x"), Bin(toAND, Col(u"a"), Col(u"b")), Ext(toISNULL, {Col(u"c"), Null()})});
      },
      [] {
        // The third operand is the escape; both it and the pattern are sums, so neither may end at
        // its first term.
        return Ext(toLIKE, {Col(u"x"), Bin(toADD, Str(u"a"), Col(u"y")), Bin(toADD, Col(u"b"), Col(u"c"))});
      },
      [] { return Func(toABS, {Bin(toGT, Col(u"a"), Col(u"b"))}); },
      [] {
        // Function arguments are delimited by commas and parentheses, and the parsed arguments
        // must still be these two sums.
        return Func(toROUND, {Bin(toADD, Col(u"a"), Col(u"b")), Bin(toADD, Const(u"1"), Const(u"1"))});
      },
      [] {
        return Func(toCOALESCE, {Bin(toOR, Col(u"a"), Col(u"b")), Col(u"c")});
      },
      [] {
        // This operator is written as a difference in parentheses followed by an interval
        // qualifier, as in (d1 - d2) DAY TO SECOND. The qualifier depends on the node's type and
        // subtype, so both are set by hand here, where no parser has done it.
        TKDBExprToken* node = Bin(toSUBINTERVAL, Col(u"d1"), Col(u"d2"));
        node->WriteDataType(DataTypeDayTimeInterval);
        node->WriteSubType(240);
        return Bin(toGT, node, Const(u"0"));
      },
      [] {
        // A query used as a scalar operand has to be enclosed when written, or its FROM clause
        // would run into the = 1 that follows.
        TKDBExprToken* sub = Query();
        AddSelectColumn(sub, Col(u"a"));
        AddSource(sub, u"t");
        return Bin(toAND, Bin(toEQ, sub, Const(u"1")), Col(u"b"));
      },
  };
  for (const auto& make : trees) {
    // The builders return a bare pointer, and TreePtr takes ownership so the tree is released at
    // the end of each turn.
    TreePtr tree(make());
    TextProbe probe;
    const std::string text = probe.Expr(tree.get());
    std::string parsed = "(raised)";
    ParseFailure failure = CatchParseError([&] {
      // The fixture is created inside the lambda, so an error raised while it is set up is
      // reported with the text like any other parse error.
      ParseFixture f(FromUtf8(text), true);
      parsed = Dump(f.Parser.ParseExpr(ExprOptions).get());
    });
    EXPECT_EQ(failure.Message, "no error") << text;
    // The parsed text may contain parentheses that the hand-built tree knows nothing about, so the
    // comparison is about operators, operands and nesting.
    EXPECT_EQ(parsed, Dump(tree.get())) << text;
  }
}

}  // namespace
