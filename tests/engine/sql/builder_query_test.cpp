// The SQL text of queries and of INSERT, UPDATE and DELETE statements: clause order, joins and
// the FROM list, conditions the optimizer moved into sources, set-operation chains, options,
// and the one-line and multi-line layouts their callers ask for.
#include <gtest/gtest.h>

#include "tests/engine/sql/builder_helpers.h"

using namespace kdb;
using namespace kdb::testing_tokens;

namespace {

TKDBExprToken* Eq(TKDBExprToken* Left, TKDBExprToken* Right) {
  return Bin(toEQ, Left, Right);
}

// SELECT ALL <column> FROM <table>.
TKDBExprToken* SimpleQuery(KStringView Column, KStringView Table, TKDBTokenOperator SetOperation = toNONE) {
  // The operator is kept on the member it introduces, so it links this query to the one before it;
  // the first query of a chain leaves it at toNONE.
  TKDBExprToken* query = Query(SetOperation);
  AddSelectColumn(query, Col(Column));
  AddSource(query, Table);
  return query;
}

TEST(BuilderQuery, ClausesInOrderOnOneLine) {
  TreePtr query(Query());
  // Query() starts out as SELECT ALL, as the other tests show, so DISTINCT has to replace the
  // operator in the select slot.
  query->ReadArgument(QuerySelectSlot)->WriteTokenOperator(toDISTINCT);
  AddAliasedColumn(query.get(), Col(u"a"), u"x");
  AddSelectColumn(query.get(), Bin(toADD, Col(u"b"), Const(u"1")));
  // Placed between two visible columns, so that a comma written for it would show up in the middle
  // of the list.
  AddSelectColumn(query.get(), Col(u"hidden"))->WriteHidden(true);
  AddSelectColumn(query.get(), Func(toSUM, {Col(u"c")}));
  query->SetArgument(QueryIntoSlot,
                     Clause(toNONE, {Named(ttVARIABLEREF, u"v1"), Named(ttVARIABLEREF, u"v2")}));
  AddSource(query.get(), u"t")->WriteCorrelationName(u"alias");
  SetWhere(query.get(), Bin(toOR, Eq(Col(u"a"), Const(u"1")), Ext(toISNULL, {Col(u"b"), Null()})));
  query->SetArgument(QueryGroupBySlot,
                     Clause(toNONE, {Item(Col(u"a"), Collate(u"ANSI_CI")), Item(Col(u"b"))}));
  query->SetArgument(QueryHavingSlot, Bin(toGT, Func(toSUM, {Col(u"c")}), Const(u"10")));
  query->SetArgument(QueryOrderBySlot, Clause(toNONE, {Item(Col(u"a"), nullptr, toDESC),
                                                       Item(Col(u"b"), Collate(u"UNI"), toASC)}));
  // The options differ in shape: RANGE puts TO between its two arguments, the threshold is
  // followed by its single number, and the other two are bare words.
  AddOption(query.get(), toRANGE, {Const(u"1"), Const(u"10")});
  AddOption(query.get(), toNOJOINOPTIMIZE);
  AddOption(query.get(), toJOINOPTIMIZECOSTS);
  AddOption(query.get(), toJOININDEXTHRESHHOLD, {Const(u"50")});
  TextProbe probe;
  EXPECT_EQ(
      probe.Query(query.get(), true),
      "SELECT DISTINCT \"a\" AS \"x\", \"b\" + 1, SUM(\"c\") INTO v1, v2 FROM \"t\" AS \"alias\" "
      "WHERE \"a\" = 1 OR \"b\" IS NULL GROUP BY \"a\" COLLATE \"ANSI_CI\", \"b\" HAVING SUM(\"c\") > 10 "
      "ORDER BY \"a\" DESC, \"b\" COLLATE \"UNI\" ASC RANGE 1 TO 10 NOJOINOPTIMIZE JOINOPTIMIZECOSTS "
      "JOININDEXTHRESHHOLD 50");
}

TEST(BuilderQuery, HiddenColumnsLeaveNoComma) {
  TreePtr query(Query());
  // With the hidden column first, a comma chosen by position in the list would come out before
  // \"a\"; it has to depend on what has already been written.
  AddSelectColumn(query.get(), Col(u"internal"))->WriteHidden(true);
  AddSelectColumn(query.get(), Col(u"a"));
  AddSelectColumn(query.get(), Col(u"b"));
  TextProbe probe;
  EXPECT_EQ(probe.Query(query.get(), true), "SELECT ALL \"a\", \"b\"");
}

// The query manager's plan: no indentation, CR LF line breaks, BuildQuery without NoLineBreaks.
TEST(BuilderQuery, PlanLayoutPutsEachClauseOnItsLine) {
  TreePtr query(Query());
  AddSelectColumn(query.get(), Col(u"a"));
  AddSelectColumn(query.get(), Col(u"b"));
  AddSource(query.get(), u"t");
  SetWhere(query.get(), Eq(Col(u"a"), Const(u"1")));
  query->SetArgument(QueryOrderBySlot, Clause(toNONE, {Item(Col(u"a"), nullptr, toDESC)}));
  TextProbe probe;
  probe.Builder.WriteIncludeLineBreaks(true);
  // A comma stays at the end of its line and each select column gets a line of its own, while the
  // other clauses begin a line and keep their content on it.
  EXPECT_EQ(probe.Query(query.get(), false),
            "SELECT ALL\r\n\"a\",\r\n\"b\"\r\nFROM \"t\"\r\nWHERE \"a\" = 1\r\nORDER BY \"a\" DESC");
  // The NoLineBreaks argument overrides the builder's flag for this call only.
  EXPECT_EQ(probe.Query(query.get(), true),
            "SELECT ALL \"a\", \"b\" FROM \"t\" WHERE \"a\" = 1 ORDER BY \"a\" DESC");
  EXPECT_TRUE(probe.Builder.ReadIncludeLineBreaks()) << "restored after a one-line query";
  // Marking the query as a sub-query forces one line even though the flag is on and the call does
  // not ask for it.
  query->WriteTokenOperator(toUNCORRELATED);
  EXPECT_EQ(probe.Query(query.get(), false),
            "SELECT ALL \"a\", \"b\" FROM \"t\" WHERE \"a\" = 1 ORDER BY \"a\" DESC")
      << "a sub-query is always one line";
}

TEST(BuilderQuery, JoinsFollowTheirSourceAndCrossJoinsStayInTheList) {
  TreePtr query(Query());
  AddSelectColumn(query.get(), Col(u"*"));
  TKDBExprToken* a = AddSource(query.get(), u"A");
  TKDBExprToken* b = AddSource(query.get(), u"B");
  TKDBExprToken* c = AddSource(query.get(), u"C");
  TKDBExprToken* d = AddSource(query.get(), u"D");
  TKDBExprToken* e = AddSource(query.get(), u"E");
  AddJoin(a, toINNERJOIN, b, {Eq(ColRef(u"A", u"x"), ColRef(u"B", u"x"))});
  // The conditions of a join are linked with AND, so the OR among them needs parentheses; without
  // them AND would bind tighter and regroup the terms.
  AddJoin(a, toLEFTOUTERJOIN, c,
          {Eq(ColRef(u"A", u"x"), ColRef(u"C", u"x")), Bin(toOR, Col(u"p"), Col(u"q")), Col(u"flag")});
  AddJoin(a, toCROSSJOIN, d, {});
  // This join hangs on B, not on A. It is written after A's own joins, so the order is B, C, E,
  // and then D, whose cross join becomes a comma with no ON.
  AddJoin(b, toRIGHTOUTERJOIN, e, {Eq(ColRef(u"B", u"y"), ColRef(u"E", u"y"))});
  TextProbe probe;
  EXPECT_EQ(probe.Query(query.get(), true),
            "SELECT ALL \"*\" FROM \"A\" INNER JOIN \"B\" ON \"A\".\"x\" = \"B\".\"x\" LEFT OUTER JOIN \"C\" ON "
            "\"A\".\"x\" = \"C\".\"x\" AND (\"p\" OR \"q\") AND \"flag\" RIGHT OUTER JOIN \"E\" ON "
            "\"B\".\"y\" = \"E\".\"y\", \"D\"");
  // With line breaks on, the first join stays on the line of its source and each later join starts
  // a new one; D still follows its comma directly.
  probe.Builder.WriteIncludeLineBreaks(true);
  EXPECT_EQ(probe.Query(query.get(), false),
            "SELECT ALL\r\n\"*\"\r\nFROM \"A\" INNER JOIN \"B\" ON \"A\".\"x\" = \"B\".\"x\"\r\nLEFT OUTER JOIN "
            "\"C\" ON "
            "\"A\".\"x\" = \"C\".\"x\" AND (\"p\" OR \"q\") AND \"flag\"\r\nRIGHT OUTER JOIN \"E\" ON "
            "\"B\".\"y\" = \"E\".\"y\", \"D\"");
}

TEST(BuilderQuery, SourceAfterOneWithJoinsStartsANewLine) {
  TreePtr query(Query());
  AddSelectColumn(query.get(), Col(u"*"));
  TKDBExprToken* a = AddSource(query.get(), u"A");
  AddSource(query.get(), u"C");
  // B is added last but written inside A's joins, and it must not appear a second time in the
  // comma list. C therefore comes after the whole join, on a new line.
  TKDBExprToken* b = AddSource(query.get(), u"B");
  AddJoin(a, toINNERJOIN, b, {Eq(ColRef(u"A", u"x"), ColRef(u"B", u"x"))});
  TextProbe probe;
  probe.Builder.WriteIncludeLineBreaks(true);
  EXPECT_EQ(probe.Query(query.get(), false),
            "SELECT ALL\r\n\"*\"\r\nFROM \"A\" INNER JOIN \"B\" ON \"A\".\"x\" = \"B\".\"x\",\r\n\"C\"");
}

TEST(BuilderQuery, MovedConditionsComeFirstInTheWhereClause) {
  TreePtr query(Query());
  AddSelectColumn(query.get(), Col(u"*"));
  TKDBExprToken* t = AddSource(query.get(), u"t");
  TKDBExprToken* u = AddSource(query.get(), u"u");
  // Moved conditions sit on their source, outside the query's where slot. The writer collects them
  // in source order, t before u, and then adds the remaining WHERE, putting parentheses around any
  // AND or OR it links.
  t->ReadArgument(SourceConditionsSlot)->AddArgument(Eq(ColRef(u"t", u"a"), Const(u"1")));
  u->ReadArgument(SourceConditionsSlot)->AddArgument(Bin(toOR, ColRef(u"u", u"b"), ColRef(u"u", u"c")));
  SetWhere(query.get(), Bin(toAND, Col(u"x"), Col(u"y")));
  TextProbe probe;
  EXPECT_EQ(probe.Query(query.get(), true),
            "SELECT ALL \"*\" FROM \"t\", \"u\" WHERE \"t\".\"a\" = 1 AND (\"u\".\"b\" OR \"u\".\"c\") AND "
            "(\"x\" AND \"y\")");
}

TEST(BuilderQuery, SetOperationChainsAndParentheses) {
  TreePtr lead(SimpleQuery(u"a", u"t1"));
  TKDBExprToken* second = SimpleQuery(u"b", u"t2", toUNIONALL);
  TKDBExprToken* third = SimpleQuery(u"c", u"t3", toEXCEPT);
  third->WriteParentheses(true);
  // Each query holds the next one in its slot, so the tree hangs together from lead, the only node
  // given to a TreePtr; second and third are plain pointers into it.
  lead->SetArgument(QueryNextQuerySlot, second);
  second->SetArgument(QueryNextQuerySlot, third);
  // ORDER BY is stored on the first query but written after the last, because it sorts the result
  // of the whole chain.
  lead->SetArgument(QueryOrderBySlot, Clause(toNONE, {Item(Col(u"a"))}));
  TextProbe probe;
  EXPECT_EQ(probe.Query(lead.get(), true),
            "SELECT ALL \"a\" FROM \"t1\" UNION ALL SELECT ALL \"b\" FROM \"t2\" EXCEPT (SELECT ALL \"c\" "
            "FROM \"t3\") "
            "ORDER BY \"a\"");
  struct SetCase {
    TKDBTokenOperator Operator;
    const char* Word;
  };
  // The tree is reused and only the operator of its second member changes. Searching up to the
  // following SELECT keeps UNION from matching UNION ALL.
  for (const SetCase& c : {SetCase{toUNION, "UNION"}, SetCase{toEXCEPTALL, "EXCEPT ALL"},
                           SetCase{toINTERSECT, "INTERSECT"}, SetCase{toINTERSECTALL, "INTERSECT ALL"}}) {
    second->ReadArgument(QuerySetOperationSlot)->WriteTokenOperator(c.Operator);
    EXPECT_NE(probe.Query(lead.get(), true).find(std::string("\"t1\" ") + c.Word + " SELECT ALL \"b\""),
              std::string::npos)
        << c.Word;
  }
}

TEST(BuilderQuery, LongSetOperationChain) {
  // Long enough that writing or freeing the chain with one nested call per member would go 50,000
  // levels deep and could exhaust the stack.
  constexpr int kMembers = 50000;
  TreePtr lead(SimpleQuery(u"a", u"t"));
  TKDBExprToken* last = lead.get();
  // Counting starts at 1 because lead is already the first member. Appending at last avoids
  // walking the chain again for each new query.
  for (int i = 1; i < kMembers; ++i) {
    TKDBExprToken* member = SimpleQuery(u"a", u"t", toUNION);
    last->SetArgument(QueryNextQuerySlot, member);
    last = member;
  }
  TextProbe probe;
  std::string text = probe.Query(lead.get(), true);
  const std::string member = " UNION SELECT ALL \"a\" FROM \"t\"";
  // The first query has no leading \" UNION \", which is 7 characters. A member is 30 characters
  // long, so the total is 23 + 49,999 * 30 = 1,499,993.
  EXPECT_EQ(text.size(), member.size() - 7 + (kMembers - 1) * member.size());
}

TEST(BuilderQuery, DerivedTableIsItsQueryInParentheses) {
  TreePtr query(Query());
  AddSelectColumn(query.get(), ColRef(u"d", u"a"));
  TKDBExprToken* derived = SimpleQuery(u"a", u"t");
  SetWhere(derived, Eq(Col(u"a"), Const(u"1")));
  AddSource(query.get(), u"", derived)->WriteCorrelationName(u"d");
  TextProbe probe;
  probe.Builder.WriteIncludeLineBreaks(true);
  // Level 1 gives the six spaces before the outer column and FROM. The inner query stays on one
  // line although line breaks are on.
  probe.Builder.WriteIndentationLevel(1);
  EXPECT_EQ(
      probe.Query(query.get(), false),
      "SELECT ALL\r\n      \"d\".\"a\"\r\n      FROM (SELECT ALL \"a\" FROM \"t\" WHERE \"a\" = 1) AS \"d\"");
  // The level is not put back afterwards, unlike the line break flag after a one-line query, so a
  // builder used again for indented text needs its level set anew.
  EXPECT_EQ(probe.Builder.ReadIndentationLevel(), -1) << "a derived table switches indentation off";
}

TEST(BuilderQuery, TokenTextOfAQueryIsItsFirstColumn) {
  TreePtr query(SimpleQuery(u"a", u"t"));
  TextProbe probe;
  probe.Builder.AppendTokenText(query.get());
  EXPECT_EQ(probe.Take(), "\"a\"");
  // The source text wins over the column's expression and is written as it stands, without quotes.
  // Take emptied the builder before, so the second result stands alone.
  query->ReadArgument(QuerySelectSlot)->ReadArgument(0)->WriteTokenConstant(u"t.a");
  probe.Builder.AppendTokenText(query.get());
  EXPECT_EQ(probe.Take(), "t.a") << "the column's source text when it has one";
}

// INSERT, UPDATE and DELETE bodies as the statement parser shapes them.
TKDBExprToken* StatementBody(KStringView Table, std::initializer_list<TKDBExprToken*> Columns,
                             std::initializer_list<TKDBExprToken*> Values) {
  // A statement body reuses the query tree: target columns in the select slot, new values in the
  // values slot, and the table as the first source.
  TKDBExprToken* body = Query();
  for (TKDBExprToken* column : Columns) body->ReadArgument(QuerySelectSlot)->AddArgument(column);
  body->SetArgument(QueryValuesSlot, Clause(toNONE, Values));
  AddSource(body, Table);
  return body;
}

// The operator on the outer node decides how the body is worded. Body may be null, which
// MalformedBodiesAppendWhatIsThere uses.
TKDBExprToken* Statement(TKDBTokenOperator Operator, TKDBExprToken* Body) {
  return Node(ttDYNSTATEMENT, Operator, {Body});
}

TEST(BuilderStatements, InsertWithValuesOrAQuery) {
  TextProbe probe;
  TreePtr insert(Statement(toINSERT, StatementBody(u"T", {Col(u"A"), Col(u"B")},
                                                   {Node(ttROWVALUE, toNONE, {Const(u"1"), Str(u"a")}),
                                                    Node(ttROWVALUE, toNONE, {Const(u"2"), Str(u"b")})})));
  // The text opens with a separator, a space here and a line break once line breaks are on, so it
  // can follow text already in the builder.
  EXPECT_EQ(probe.Statement(insert.get()), " INSERT INTO \"T\" (\"A\", \"B\") VALUES (1, 'a'), (2, 'b')");

  TreePtr no_columns(Statement(toINSERT, StatementBody(u"T", {}, {Node(ttROWVALUE, toNONE, {Const(u"1")})})));
  EXPECT_EQ(probe.Statement(no_columns.get()), " INSERT INTO \"T\" VALUES (1)")
      << "no empty column list, which would not read back";

  TKDBExprToken* body = StatementBody(u"T", {Col(u"A")}, {});
  TKDBExprToken* source = SimpleQuery(u"x", u"S");
  // The flag asks for the parentheses around the source query. Its body has an empty values
  // clause, and no VALUES word may come from that.
  source->WriteParentheses(true);
  body->SetArgument(QuerySourceQuerySlot, source);
  TreePtr from_query(Statement(toINSERT, body));
  EXPECT_EQ(probe.Statement(from_query.get()), " INSERT INTO \"T\" (\"A\") (SELECT ALL \"x\" FROM \"S\")");
  probe.Builder.WriteIncludeLineBreaks(true);
  // Unlike a derived table, the source query of an INSERT follows the multi-line layout.
  EXPECT_EQ(probe.Statement(from_query.get()),
            "\r\nINSERT INTO \"T\"\r\n(\"A\")\r\n(SELECT ALL\r\n\"x\"\r\nFROM \"S\")");
}

TEST(BuilderStatements, UpdateAndDelete) {
  TKDBExprToken* body = StatementBody(u"T", {Col(u"A"), Col(u"B")},
                                      {Bin(toADD, Col(u"A"), Const(u"1")), Bin(toOR, Col(u"p"), Col(u"q"))});
  // StatementBody keeps the source node to itself, so the alias is set through the from slot,
  // where the table is argument 0.
  body->ReadArgument(QueryFromSlot)->ReadArgument(0)->WriteCorrelationName(u"x");
  SetWhere(body, Bin(toGT, Col(u"A"), Const(u"0")));
  TreePtr update(Statement(toUPDATE, body));
  TextProbe probe;
  // Columns and values are paired by position: A with A + 1, B with the OR. The OR needs no
  // parentheses here, since a comma or the next clause ends each value.
  EXPECT_EQ(probe.Statement(update.get()),
            " UPDATE \"T\" AS \"x\" SET \"A\" = \"A\" + 1, \"B\" = \"p\" OR \"q\" WHERE \"A\" > 0");
  probe.Builder.WriteIncludeLineBreaks(true);
  EXPECT_EQ(
      probe.Statement(update.get()),
      "\r\nUPDATE \"T\" AS \"x\"\r\nSET \"A\" = \"A\" + 1,\r\n\"B\" = \"p\" OR \"q\"\r\nWHERE \"A\" > 0");
  // The flag outlives the calls, and the DELETE texts below are expected on one line.
  probe.Builder.WriteIncludeLineBreaks(false);

  TKDBExprToken* delete_body = StatementBody(u"T", {}, {});
  TreePtr delete_all(Statement(toDELETE, delete_body));
  EXPECT_EQ(probe.Statement(delete_all.get()), " DELETE FROM \"T\"");
  // The body already belongs to delete_all, so this changes the tree that was just written;
  // building leaves it usable for a second pass. The first argument of IN is the tested value and
  // the rest form the list.
  SetWhere(delete_body, Ext(toIN, {Col(u"A"), Const(u"1"), Const(u"2")}));
  EXPECT_EQ(probe.Statement(delete_all.get()), " DELETE FROM \"T\" WHERE \"A\" IN (1, 2)");
}

TEST(BuilderStatements, MalformedBodiesAppendWhatIsThere) {
  TextProbe probe;
  TreePtr no_body(Statement(toUPDATE, nullptr));
  // With a null body not even the leading space is written.
  EXPECT_EQ(probe.Statement(no_body.get()), "");
  // More columns than values: the missing value is left out, nothing crashes.
  TreePtr short_values(Statement(toUPDATE, StatementBody(u"T", {Col(u"A"), Col(u"B")}, {Const(u"1")})));
  // The column and its equals sign are still written for B, so the text ends in a space where the
  // value would stand.
  EXPECT_EQ(probe.Statement(short_values.get()), " UPDATE \"T\" SET \"A\" = 1, \"B\" = ");
  // Unlike Query(), this node has no slots at all, so the writer must check for them and fall back
  // to ALL.
  TreePtr bare(Node(ttQUERY));
  EXPECT_EQ(probe.Query(bare.get(), true), "SELECT ALL");
}

}  // namespace
