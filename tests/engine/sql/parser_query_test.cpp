// Query grammar: the fixed slot layout, select items and aliases, FROM sources with qualifiers,
// joins and derived tables, WHERE, GROUP BY, HAVING, set-operation chains, ORDER BY, options,
// captured source text, and the errors of bad queries.
#include <gtest/gtest.h>

#include "tests/engine/sql/parser_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_parser;

namespace {

// Checks the trees that ParseQuery builds from query texts and the errors it raises for bad ones.
// ParsedQuery parses a text, expects the parser to have consumed it to the end and gives access to
// the root's slots; the tests then compare Dump strings or walk the nodes. QueryError runs the
// same parse for texts that must fail and returns the message and position. Both default to the
// options below, which leave out poAllowDatabaseQualifier and poAllowInto, so a test that needs
// these passes its own set. Tests where the parser has to stop early use ParseFixture directly,
// because ParsedQuery would report the remaining text.
const TKDBParseOptions StatementOptions{poAllowQueries, poAllowSchemaQualifier, poAllowTableQualifier,
                                        poAllowParameters};

// A parsed query that must use the whole text.
struct ParsedQuery {
  // Declared before Query, so it is built first and destroyed last: the tree is released while the
  // expression and parser it came from still exist.
  ParseFixture Fixture;
  TKDBTokenPtr Query;

  explicit ParsedQuery(KStringView Text, TKDBParseOptions Options = StatementOptions) : Fixture(Text) {
    Query = Fixture.Parser.ParseQuery(Options);
    // A non-fatal check, because gtest's fatal assertions return from the enclosing function and
    // cannot be used in a constructor. A parse error is not caught here; it leaves the constructor
    // as an exception and fails the test.
    EXPECT_TRUE(Fixture.Parser.AtEnd()) << "text left after the query: " << ToUtf8(Text);
  }
  // Returns a borrowed pointer that is good only while this object holds Query. A clause the text
  // doesn't have gives nullptr, which SlotDump shows as "-".
  TKDBExprToken* Slot(int32_t Index) const { return Query->ReadArgument(Index); }
  std::string SlotDump(int32_t Index) const { return Dump(Slot(Index)); }
  // Sources are numbered in text order, whether a comma or a JOIN introduced them. The query must
  // have a FROM clause, as the slot is null without one and is dereferenced here.
  TKDBExprToken* Source(int32_t Index) const { return Slot(QueryFromSlot)->ReadArgument(Index); }
};

ParseFailure QueryError(KStringView Text, TKDBParseOptions Options = StatementOptions) {
  return CatchParseError([&] {
    ParseFixture f(Text);
    f.Parser.ParseQuery(Options);
    // ParseQuery returns normally when it stops before a token it can't use, so the leftover is
    // turned into an error here. Without this, a text with a valid beginning would yield "no
    // error".
    if (!f.Parser.AtEnd()) f.Parser.ErrorExpected(u"end of expression");
  });
}

TEST(ParseQuery, SelectStarAndTableGiveTheSameShape) {
  // Twelve entries, where "-" marks a clause that is absent but keeps its place, so slot indexes
  // don't shift. The select list shows ALL although neither text writes it.
  const std::string expected =
      "QUERY(CLAUSE, CLAUSE, CLAUSE:ALL(SELECTCOLUMN(COLUMNREF *(-, -))), -, -, -, "
      "CLAUSE(TABLEREF t(-, CLAUSE, CLAUSE)), -, -, -, -, -)";
  ParsedQuery select(u"SELECT * FROM t");
  ParsedQuery table(u"TABLE t");
  EXPECT_EQ(Dump(select.Query.get()), expected);
  EXPECT_EQ(Dump(table.Query.get()), expected);
  for (const ParsedQuery* q : {&select, &table}) {
    EXPECT_EQ(q->Query->ReadNumArguments(), 12);
    // For "TABLE t" the "*" can't be a piece of the source text, so the parser has to supply it.
    EXPECT_EQ(ToUtf8(q->Slot(QuerySelectSlot)->ReadArgument(0)->ReadTokenConstant()), "*");
  }
  // The captured text of a qualified wildcard is just "*", without the "t." before it.
  ParsedQuery qualified(u"SELECT t.* FROM t", StatementOptions);
  EXPECT_EQ(ToUtf8(qualified.Slot(QuerySelectSlot)->ReadArgument(0)->ReadTokenConstant()), "*");
}

TEST(ParseQuery, SelectItemsKeepTheirTextAndAliases) {
  ParsedQuery q(u"SELECT DISTINCT a b, a + 1 /* n */ , c AS \"d e\", f \"FROM\", COUNT(*) FROM t");
  const TKDBExprToken* list = q.Slot(QuerySelectSlot);
  EXPECT_EQ(list->ReadTokenOperator(), toDISTINCT);
  ASSERT_EQ(list->ReadNumArguments(), 5);
  EXPECT_EQ(Dump(list->ReadArgument(0)), "SELECTCOLUMN AS b(COLUMNREF a(-, -))");
  // An item's text runs up to its alias or the next comma, so the blank before "b" stays in, as do
  // the comment and blank after "a + 1".
  EXPECT_EQ(ToUtf8(list->ReadArgument(0)->ReadTokenConstant()), "a ");
  EXPECT_EQ(ToUtf8(list->ReadArgument(1)->ReadTokenConstant()), "a + 1 /* n */ ");
  EXPECT_EQ(ToUtf8(list->ReadArgument(2)->ReadCorrelationName()), "d e");
  // Quoting lets a keyword serve as an alias; the quotes themselves are not part of the name.
  EXPECT_EQ(ToUtf8(list->ReadArgument(3)->ReadCorrelationName()), "FROM");
  EXPECT_EQ(Dump(list->ReadArgument(4)), "SELECTCOLUMN(FUNCREF:COUNT(COLUMNREF *(-, -)))");
  ParsedQuery all(u"SELECT ALL a FROM t");
  EXPECT_EQ(all.SlotDump(QuerySelectSlot), "CLAUSE:ALL(SELECTCOLUMN(COLUMNREF a(-, -)))");
}

TEST(ParseQuery, ParametersOnlyInsideSubQueriesOfSelectItems) {
  EXPECT_EQ(QueryError(u"SELECT ? FROM t").Message,
            "Invalid expression ? found, dynamic parameter references not allowed");
  // A select item of the sub-query is a select item again, so "?" is refused there too.
  EXPECT_EQ(QueryError(u"SELECT (SELECT ? FROM u) FROM t").Message,
            "Invalid expression ? found, dynamic parameter references not allowed");
  // poAllowParameters is missing on purpose: the "?" is accepted in the sub-query's WHERE even so,
  // while the cases above refuse it in a select item although their options include it.
  ParsedQuery q(u"SELECT (SELECT b FROM u WHERE c = ?) FROM t", {poAllowQueries});
  // The first step reaches the select item, the second its expression, which is the sub-query's
  // own node.
  const TKDBExprToken* subQuery = q.Slot(QuerySelectSlot)->ReadArgument(0)->ReadArgument(0);
  EXPECT_EQ(Dump(subQuery->ReadArgument(QueryWhereSlot)), "CLAUSE((COLUMNREF c(-, -) EQ DYNPARAMREF))");
  EXPECT_EQ(ToUtf8(subQuery->ReadTokenConstant()), "SELECT b FROM u WHERE c = ?");
}

TEST(ParseQuery, JoinsHangFromTheSourceBeforeThem) {
  ParsedQuery q(u"SELECT * FROM a, b JOIN c ON x = y, d");
  const TKDBExprToken* from = q.Slot(QueryFromSlot);
  ASSERT_EQ(from->ReadNumArguments(), 4);
  TKDBExprToken* a = q.Source(0);
  TKDBExprToken* b = q.Source(1);
  TKDBExprToken* c = q.Source(2);
  TKDBExprToken* d = q.Source(3);
  const TKDBExprToken* aJoins = a->ReadArgument(SourceJoinsSlot);
  const TKDBExprToken* bJoins = b->ReadArgument(SourceJoinsSlot);
  // A comma counts as a cross join and hangs from an earlier source: a leads to b. It carries no
  // condition, hence no arguments.
  ASSERT_EQ(aJoins->ReadNumArguments(), 1);
  EXPECT_EQ(aJoins->ReadArgument(0)->ReadTokenOperator(), toCROSSJOIN);
  EXPECT_EQ(aJoins->ReadArgument(0)->ReadTargetToken(), b);
  EXPECT_EQ(aJoins->ReadArgument(0)->ReadNumArguments(), 0);
  // Both the JOIN to c and the comma before d hang from b, so c's own list stays empty. Targets
  // are compared by address: a join points at the very node in the FROM list, not at a copy.
  ASSERT_EQ(bJoins->ReadNumArguments(), 2);
  EXPECT_EQ(Dump(bJoins->ReadArgument(0)), "JOIN:INNERJOIN((COLUMNREF x(-, -) EQ COLUMNREF y(-, -)))");
  EXPECT_EQ(bJoins->ReadArgument(0)->ReadTargetToken(), c);
  EXPECT_EQ(bJoins->ReadArgument(1)->ReadTokenOperator(), toCROSSJOIN);
  EXPECT_EQ(bJoins->ReadArgument(1)->ReadTargetToken(), d);
  EXPECT_EQ(c->ReadArgument(SourceJoinsSlot)->ReadNumArguments(), 0);
}

TEST(ParseQuery, JoinKinds) {
  struct Case {
    const char16_t* Text;
    TKDBTokenOperator Join;
  };
  // Each text has its join first in the list of the first source, the only place the loop looks.
  // The aliased cases make sure that the alias ends at "d" and the join keyword after it is still
  // seen, across upper and lower case, a line break, quoted names and a derived table.
  const Case cases[] = {
      {u"SELECT * FROM a JOIN b ON 1 = 1", toINNERJOIN},
      {u"SELECT * FROM a INNER JOIN b ON 1 = 1", toINNERJOIN},
      {u"SELECT * FROM a LEFT JOIN b ON 1 = 1", toLEFTOUTERJOIN},
      {u"SELECT * FROM a x LEFT OUTER JOIN b y ON x.k = y.k", toLEFTOUTERJOIN},
      {u"SELECT * FROM a RIGHT OUTER JOIN b ON 1 = 1", toRIGHTOUTERJOIN},
      // An alias without AS right before the join's keyword.
      {u"SELECT * FROM Divers d INNER JOIN Teams t ON d.Team = t.ID", toINNERJOIN},
      {u"SELECT * FROM Divers d JOIN Teams t ON d.Team = t.ID", toINNERJOIN},
      {u"SELECT * FROM Divers d RIGHT JOIN Teams t ON d.Team = t.ID", toRIGHTOUTERJOIN},
      {u"select * from Divers d inner join Teams t on d.Team = t.ID", toINNERJOIN},
      {u"SELECT * FROM Divers d\r\nINNER JOIN Teams t ON d.Team = t.ID", toINNERJOIN},
      {u"SELECT * FROM Divers d left outer join Teams t ON d.Team = t.ID", toLEFTOUTERJOIN},
      {u"SELECT * FROM \"Divers\" d INNER JOIN \"Teams\" t ON d.Team = t.ID", toINNERJOIN},
      {u"SELECT * FROM (SELECT * FROM Divers) d INNER JOIN Teams t ON d.Team = t.ID", toINNERJOIN},
  };
  for (const Case& c : cases) {
    ParsedQuery q(c.Text);
    EXPECT_EQ(q.Source(0)->ReadArgument(SourceJoinsSlot)->ReadArgument(0)->ReadTokenOperator(), c.Join)
        << ToUtf8(c.Text);
  }
  // In a run of JOINs each one hangs from the source just before it, so c is reached from b and
  // not from a.
  ParsedQuery chain(u"SELECT * FROM a JOIN b ON p JOIN c ON q");
  EXPECT_EQ(chain.Source(1)->ReadArgument(SourceJoinsSlot)->ReadArgument(0)->ReadTargetToken(),
            chain.Source(2));
  // The first 9 characters are enough: the opening parenthesis shows that the condition is a
  // binary node, and ROWVALUE that its left operand is a row.
  ParsedQuery rows(u"SELECT * FROM a JOIN b ON (a.x, a.y) = (b.x, b.y)");
  EXPECT_EQ(
      Dump(rows.Source(0)->ReadArgument(SourceJoinsSlot)->ReadArgument(0)->ReadArgument(0)).substr(0, 9),
      "(ROWVALUE");
}

TEST(ParseQuery, FullIsAnAliasUnlessAJoinIsExpected) {
  // With no alias yet, FULL is taken as the alias of a and the parser stops at OUTER. In the
  // second text x already fills that place, so FULL is read as a join and refused at its own
  // column, 19.
  ParseFixture f(u"SELECT * FROM a FULL OUTER JOIN b");
  TKDBTokenPtr query = f.Parser.ParseQuery(StatementOptions);
  EXPECT_EQ(ToUtf8(query->ReadArgument(QueryFromSlot)->ReadArgument(0)->ReadCorrelationName()), "FULL");
  EXPECT_TRUE(f.Parser.IsKeyword(u"OUTER"));
  const ParseFailure failure = QueryError(u"SELECT * FROM a x FULL OUTER JOIN b");
  EXPECT_EQ(failure.Message, "Invalid expression FULL found, FULL OUTER JOINs not supported");
  EXPECT_EQ(failure.Column, 19);
}

TEST(ParseQuery, TableQualifiers) {
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"SELECT * FROM db1.t", "TABLEREF db1.t(-, CLAUSE, CLAUSE)"},
      {u"SELECT * FROM Default.t", "TABLEREF Default.t(-, CLAUSE, CLAUSE)"},
      {u"SELECT * FROM information.t", "TABLEREF information.t(-, CLAUSE, CLAUSE)"},
      {u"SELECT * FROM db.Default.t x", "TABLEREF db.Default.t AS x(-, CLAUSE, CLAUSE)"},
  };
  // Dump joins the qualifiers with dots and can't tell whether a single one was stored as database
  // or schema; the checks after the loop read the two fields separately.
  for (const auto& [text, tree] : cases) {
    ParsedQuery q(text, StatementOptions + poAllowDatabaseQualifier);
    EXPECT_EQ(Dump(q.Source(0)), tree) << ToUtf8(text);
  }
  // A lone qualifier is sorted by its name: "db1" lands in the database name and "Default" in the
  // source name. This form works without poAllowDatabaseQualifier, which the three-part name
  // further down does need.
  ParsedQuery database(u"SELECT * FROM db1.t");
  EXPECT_EQ(ToUtf8(database.Source(0)->ReadDatabaseName()), "db1");
  EXPECT_EQ(ToUtf8(database.Source(0)->ReadSourceName()), "");
  ParsedQuery schema(u"SELECT * FROM Default.t");
  EXPECT_EQ(ToUtf8(schema.Source(0)->ReadSourceName()), "Default");
  EXPECT_EQ(ToUtf8(schema.Source(0)->ReadDatabaseName()), "");
  EXPECT_EQ(QueryError(u"SELECT * FROM db.t", {poAllowQueries}).Message,
            "Invalid expression . found, schema qualifier not allowed");
  EXPECT_EQ(QueryError(u"SELECT * FROM db.s.t").Message,
            "Invalid expression . found, database qualifier not allowed");
}

TEST(ParseQuery, DerivedTablesNeedAnAliasAndKeepTheirText) {
  ParsedQuery q(u"SELECT * FROM (SELECT a FROM t ORDER BY a) AS d");
  TKDBExprToken* derived = q.Source(0);
  EXPECT_EQ(derived->ReadTokenOperator(), toDERIVED);
  // The alias is stored both as the name and as the correlation name. The captured text is what
  // stands between the parentheses, ORDER BY included.
  EXPECT_EQ(ToUtf8(derived->ReadName()), "d");
  EXPECT_EQ(ToUtf8(derived->ReadCorrelationName()), "d");
  EXPECT_EQ(ToUtf8(derived->ReadTokenConstant()), "SELECT a FROM t ORDER BY a");
  EXPECT_TRUE(derived->ReadParentheses());
  EXPECT_NE(derived->ReadArgument(SourceQuerySlot)->ReadArgument(QueryOrderBySlot), nullptr);
  // At the end of the text the message is "Missing ...", while an unsuitable token gives "Expected
  // ... but instead found ...".
  EXPECT_EQ(QueryError(u"SELECT * FROM (SELECT a FROM t)").Message,
            "Missing table or query correlation name");
  EXPECT_EQ(QueryError(u"SELECT * FROM (SELECT a FROM t) WHERE").Message,
            "Expected table or query correlation name but instead found WHERE");
  EXPECT_EQ(QueryError(u"SELECT * FROM (a)").Message, "Expected SELECT but instead found a");
  // With no options the outer SELECT still parses; it is the nested query that needs
  // poAllowQueries.
  EXPECT_EQ(QueryError(u"SELECT * FROM (SELECT a FROM t) d", {}).Message,
            "Invalid expression ( found, query expression not allowed");
}

TEST(ParseQuery, WhereGroupByHavingAndOrderBy) {
  ParsedQuery q(
      u"SELECT a, SUM(b) FROM t WHERE a > 1 AND c CONTAINS 'x' GROUP BY a COLLATE ANSI HAVING SUM(b) > 2 "
      u"ORDER BY 2 DESC, a COLLATE UNI ASCENDING, t.c");
  EXPECT_EQ(q.SlotDump(QueryWhereSlot),
            "CLAUSE(((COLUMNREF a(-, -) GT 1:6) AND EXTBINARY:CONTAINS(COLUMNREF c(-, -), 'x')))");
  EXPECT_EQ(q.SlotDump(QueryGroupBySlot),
            "CLAUSE(SELECTCOLUMN(COLUMNREF a(-, -), CLAUSE:COLLATE(COLLATIONREF ANSI)))");
  // The HAVING slot holds the condition itself, whereas WHERE wraps it in a CLAUSE node.
  EXPECT_EQ(q.SlotDump(QueryHavingSlot), "(FUNCREF:SUM(COLUMNREF b(-, -)) GT 2:6)");
  // Each ORDER BY entry has three arguments: expression, collation, direction. A direction left
  // out stays "-" and is not filled in as ASC; GROUP BY entries have only the first two.
  EXPECT_EQ(q.SlotDump(QueryOrderBySlot),
            "CLAUSE(SELECTCOLUMN(2:6, -, CLAUSE:DESC), "
            "SELECTCOLUMN(COLUMNREF a(-, -), CLAUSE:COLLATE(COLLATIONREF UNI), CLAUSE:ASC), "
            "SELECTCOLUMN(COLUMNREF t.c(-, -), -, -))");
}

TEST(ParseQuery, SetOperationChains) {
  ParsedQuery q(u"SELECT a FROM t UNION SELECT a FROM u EXCEPT ALL (SELECT a FROM v) ORDER BY 1");
  // The chain is linked through the next-query slot, and each operation is stored on the query to
  // its right: UNION on the second, EXCEPT ALL on the third, toNONE on the first. The closing
  // ORDER BY belongs to the first query, so the second has none.
  const TKDBExprToken* second = q.Slot(QueryNextQuerySlot);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->ReadArgument(QuerySetOperationSlot)->ReadTokenOperator(), toUNION);
  EXPECT_EQ(second->ReadArgument(QueryOrderBySlot), nullptr);
  const TKDBExprToken* third = second->ReadArgument(QueryNextQuerySlot);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->ReadArgument(QuerySetOperationSlot)->ReadTokenOperator(), toEXCEPTALL);
  EXPECT_TRUE(third->ReadParentheses());
  EXPECT_EQ(ToUtf8(third->ReadTokenConstant()), "SELECT a FROM v");
  // A member's text runs to the end of the chain it leads, without the ORDER BY of the first.
  EXPECT_EQ(ToUtf8(second->ReadTokenConstant()), "SELECT a FROM u EXCEPT ALL (SELECT a FROM v) ");
  EXPECT_EQ(q.SlotDump(QueryOrderBySlot), "CLAUSE(SELECTCOLUMN(1:6, -, -))");
  EXPECT_EQ(q.Slot(QuerySetOperationSlot)->ReadTokenOperator(), toNONE);

  // Without FROM the slot is null, yet the query keeps its 12 arguments and can still lead a
  // chain.
  ParsedQuery withoutFrom(u"SELECT 1 INTERSECT SELECT 2");
  EXPECT_EQ(withoutFrom.Slot(QueryFromSlot), nullptr);
  EXPECT_EQ(withoutFrom.Slot(QueryNextQuerySlot)->ReadArgument(QuerySetOperationSlot)->ReadTokenOperator(),
            toINTERSECT);
  EXPECT_EQ(withoutFrom.Query->ReadNumArguments(), 12);
}

TEST(ParseQuery, WithoutFromOrderIsAnAlias) {
  // Right after a select item ORDER is read as its alias, so parsing ends at BY. Text is left
  // over, which is why ParsedQuery isn't used.
  ParseFixture f(u"SELECT 1 ORDER BY 1");
  TKDBTokenPtr query = f.Parser.ParseQuery(StatementOptions);
  EXPECT_EQ(ToUtf8(query->ReadArgument(QuerySelectSlot)->ReadArgument(0)->ReadCorrelationName()), "ORDER");
  EXPECT_TRUE(f.Parser.IsKeyword(u"BY"));
}

TEST(ParseQuery, OptionsFollowTheFixedSlots) {
  ParsedQuery q(u"SELECT a FROM t RANGE 1 TO ? NOJOINOPTIMIZE JOINOPTIMIZECOSTS JOININDEXTHRESHHOLD 50",
                {poAllowQueries});
  // The 12 fixed slots plus one argument for each of the four options, in text order from index
  // 12. The "?" in RANGE is accepted without poAllowParameters.
  ASSERT_EQ(q.Query->ReadNumArguments(), 16);
  EXPECT_EQ(q.SlotDump(12), "CLAUSE:RANGE(1:6, DYNPARAMREF)");
  EXPECT_EQ(q.SlotDump(13), "CLAUSE:NOJOINOPTIMIZE");
  EXPECT_EQ(q.SlotDump(14), "CLAUSE:JOINOPTIMIZECOSTS");
  EXPECT_EQ(q.SlotDump(15), "CLAUSE:JOININDEXTHRESHHOLD(50:6)");
  ParsedQuery range(u"SELECT a FROM t RANGE 5");
  EXPECT_EQ(range.SlotDump(12), "CLAUSE:RANGE(5:6, -)");
  EXPECT_EQ(QueryError(u"SELECT a FROM t RANGE 1 TO 10", StatementOptions + poNoRange).Message,
            "Invalid expression RANGE found, RANGE clause not allowed");
  // RANGE has to come before the join options. Here parsing ends after NOJOINOPTIMIZE, and
  // QueryError reports the rest.
  EXPECT_EQ(QueryError(u"SELECT a FROM t NOJOINOPTIMIZE RANGE 1").Message,
            "Expected end of expression but instead found RANGE");
}

TEST(ParseQuery, IntoTargetsOnlyWhereAllowed) {
  ParsedQuery q(u"SELECT a, b INTO x, ? FROM t", {poAllowQueries, poAllowInto});
  EXPECT_EQ(q.SlotDump(QueryIntoSlot), "CLAUSE(COLUMNREF x(-, -), DYNPARAMREF)");
  EXPECT_EQ(QueryError(u"SELECT a INTO x FROM t").Message,
            "Invalid expression INTO found, INTO clause not allowed");
}

TEST(ParseQuery, QueryNodeIsPositionedAfterSelect) {
  ParsedQuery q(u"SELECT\n  a FROM t");
  EXPECT_EQ(q.Query->ReadLine(), 2);
  EXPECT_EQ(q.Query->ReadCol(), 3);
}

TEST(ParseQuery, SyntaxErrors) {
  // For "Missing ..." the column is that of the text's last character, such as 13 for the 13
  // characters of "SELECT a FROM"; otherwise it is where the offending token starts. The lambda at
  // the end is needed because QueryError takes a second parameter, and its default is lost when
  // the function is passed as a value.
  ExpectErrors(
      {
          {u"SELEC a", "Expected SELECT, TABLE but instead found SELEC", 1, 1},
          {u"SELECT a FROM", "Missing table name", 1, 13},
          {u"SELECT a FROM 5", "Expected table name but instead found 5", 1, 15},
          {u"SELECT a AS 5 FROM t", "Expected column correlation name but instead found 5", 1, 13},
          {u"SELECT * AS x FROM t", "Invalid expression AS found, columns wildcard (*) not allowed", 1, 10},
          {u"SELECT a FROM t AS", "Missing table or query correlation name", 1, 18},
          {u"SELECT a FROM t GROUP a", "Expected BY but instead found a", 1, 23},
          {u"SELECT a FROM t ORDER a", "Expected BY but instead found a", 1, 23},
          {u"SELECT a FROM t JOIN u", "Missing ON", 1, 22},
          {u"SELECT a FROM t INNER u", "Expected JOIN but instead found u", 1, 23},
          {u"SELECT a FROM t LEFT OUTER u", "Expected JOIN but instead found u", 1, 28},
          {u"SELECT a FROM t ORDER BY SUM(x)",
           "Invalid expression SUM found, aggregate functions not allowed", 1, 26},
          {u"SELECT a FROM t WHERE SUM(x) > 1",
           "Invalid expression SUM found, aggregate functions not allowed", 1, 23},
          {u"SELECT a FROM t ORDER BY ?",
           "Invalid expression ? found, dynamic parameter references not allowed", 1, 26},
          {u"SELECT a FROM t UNION (SELECT b FROM u", "Missing )", 1, 38},
          {u"SELECT a FROM t WHERE a IN (SELECT b FROM u", "Missing )", 1, 43},
      },
      [](KStringView Text) { return QueryError(Text); });
}

}  // namespace
