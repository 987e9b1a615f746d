// The SQL text of expression trees: literals of every type, names, operators with their
// parentheses (kept from the text and added where a rewritten tree needs them), predicates,
// built-in functions, data types, parameters, line breaks and trees of any depth.
#include <gtest/gtest.h>

#include <functional>

#include "engine/base/kdbvalue.h"
#include "tests/engine/sql/builder_helpers.h"

using namespace kdb;
using namespace kdb::testing_tokens;

namespace {

struct TextCase {
  const char* Name;
  std::function<TKDBExprToken*()> Make;
  const char* Expected;
};

void ExpectTexts(const std::vector<TextCase>& Cases) {
  TextProbe probe;
  for (const TextCase& c : Cases) {
    TreePtr tree(c.Make());
    EXPECT_EQ(probe.Expr(tree.get()), c.Expected) << "case: " << c.Name;
  }
}

TEST(BuilderLiterals, EachTypeHasItsCanonicalForm) {
  ExpectTexts({
      {"integer", [] { return Const(u"42"); }, "42"},
      {"negative float", [] { return Const(u"-1.5", DataTypeFloat); }, "-1.5"},
      {"boolean", [] { return Const(u"TRUE", DataTypeBoolean); }, "TRUE"},
      {"null", [] { return Null(); }, "NULL"},
      {"string", [] { return Str(u"abc"); }, "'abc'"},
      {"apostrophes doubled", [] { return Str(u"it's 'x'"); }, "'it''s ''x'''"},
      {"character text NULL stays a string", [] { return Str(u"NULL"); }, "'NULL'"},
      {"bytes", [] { return Const(u"0A", DataTypeBytes); }, "X'0A'"},
      {"binary large object", [] { return Typed(u"FF00", DataTypeLargeObject, 0); }, "X'FF00'"},
      {"character large object", [] { return Typed(u"a'b", DataTypeLargeObject, SubTypeCLOB); }, "'a''b'"},
      {"date", [] { return Const(u"2024-01-31", DataTypeDate); }, "DATE '2024-01-31'"},
      {"time", [] { return Const(u"10:30", DataTypeTime); }, "TIME '10:30'"},
      {"timestamp", [] { return Const(u"2024-01-31 10:30", DataTypeTimeStamp); },
       "TIMESTAMP '2024-01-31 10:30'"},
      {"year to month", [] { return Typed(u"1-6", DataTypeYearMonthInterval, 6); },
       "INTERVAL '1-6' YEAR TO MONTH"},
      {"month", [] { return Typed(u"7", DataTypeYearMonthInterval, 2); }, "INTERVAL '7' MONTH"},
      {"day to second", [] { return Typed(u"1 2:3:4", DataTypeDayTimeInterval, 240); },
       "INTERVAL '1 2:3:4' DAY TO SECOND"},
      {"msecond", [] { return Typed(u"5", DataTypeDayTimeInterval, 8); }, "INTERVAL '5' MSECOND"},
      {"minute to msecond", [] { return Typed(u"1:2.3", DataTypeDayTimeInterval, 56); },
       "INTERVAL '1:2.3' MINUTE TO MSECOND"},
  });
  TextProbe probe;
  probe.Builder.AppendLiteral(u"3", DataTypeDayTimeInterval, 7);  // no such qualifier
  EXPECT_EQ(probe.Take(), "INTERVAL '3'");
}

TEST(BuilderNames, QualifiedNamesAreQuoted) {
  ExpectTexts({
      {"column", [] { return Col(u"a"); }, "\"a\""},
      {"table qualifier", [] { return ColRef(u"t", u"a"); }, "\"t\".\"a\""},
      {"database and table",
       [] {
         TKDBExprToken* node = ColRef(u"t", u"a");
         node->WriteDatabaseName(u"db");
         return node;
       },
       "\"db\".\"t\".\"a\""},
      {"database alone",
       [] {
         TKDBExprToken* node = Col(u"a");
         node->WriteDatabaseName(u"db");
         return node;
       },
       "\"db\".\"a\""},
      {"embedded quote doubled", [] { return Col(u"say \"hi\""); }, "\"say \"\"hi\"\"\""},
      {"wildcard", [] { return Col(u"*"); }, "\"*\""},
      {"qualified wildcard", [] { return ColRef(u"t", u"*"); }, "\"t\".\"*\""},
      {"subscript and collation",
       [] {
         TKDBExprToken* node = ColRef(u"", u"a");
         node->AddArgument(Clause(toNONE, {Bin(toADD, Col(u"i"), Const(u"1"))}));
         node->AddArgument(Collate(u"ANSI_CI"));
         return node;
       },
       "\"a\" [\"i\" + 1] COLLATE \"ANSI_CI\""},
      {"catalog object", [] { return Named(ttTABLE, u"Orders"); }, "\"Orders\""},
      {"variable", [] { return Named(ttVARIABLEREF, u"Total"); }, "Total"},
      {"variable with collation",
       [] {
         return Named(ttVARIABLEREF, u"Total", {nullptr, Collate(u"UNI")});
       },
       "Total COLLATE \"UNI\""},
      {"array",
       [] {
         return Named(ttARRAY, u"Arr", {Const(u"1"), Const(u"2"), Const(u"3")});
       },
       "Arr [3]"},
      {"array element", [] { return Named(ttARRAYELEMENTREF, u"Arr", {Const(u"2")}); }, "Arr [2]"},
      {"nothing for a clause", [] { return Clause(toNONE, {Col(u"a")}); }, ""},
  });
}

TEST(BuilderOperators, OneBlankAroundEachOperator) {
  ExpectTexts({
      {"a+1>b", [] { return Bin(toGT, Bin(toADD, Col(u"a"), Const(u"1")), Col(u"b")); }, "\"a\" + 1 > \"b\""},
      {"all arithmetic",
       [] {
         return Bin(toSUB,
                    Bin(toADD, Col(u"a"),
                        Bin(toMOD, Bin(toDIV, Bin(toMUL, Col(u"b"), Col(u"c")), Col(u"d")), Const(u"2"))),
                    Const(u"1"));
       },
       "\"a\" + \"b\" * \"c\" / \"d\" MOD 2 - 1"},
      {"comparisons",
       [] {
         return Bin(toOR, Bin(toAND, Bin(toNE, Col(u"a"), Const(u"1")), Bin(toLE, Col(u"b"), Const(u"2"))),
                    Bin(toGE, Col(u"c"), Bin(toLT, Col(u"d"), Const(u"3"))));
       },
       "\"a\" <> 1 AND \"b\" <= 2 OR \"c\" >= (\"d\" < 3)"},
      {"negate and not", [] { return Not(Bin(toEQ, Neg(Col(u"a")), Const(u"1"))); }, "NOT - \"a\" = 1"},
      {"written parentheses kept",
       [] { return Bin(toMUL, Paren(Bin(toADD, Col(u"a"), Const(u"1"))), Paren(Col(u"b"))); },
       "(\"a\" + 1) * (\"b\")"},
      {"row value",
       [] {
         return Paren(Node(ttROWVALUE, toNONE, {Const(u"1"), Str(u"a")}));
       },
       "((1, 'a'))"},
      {"interval subtraction",
       [] {
         TKDBExprToken* node = Paren(Bin(toSUBINTERVAL, Col(u"d1"), Col(u"d2")));
         node->WriteDataType(DataTypeDayTimeInterval);
         node->WriteSubType(128);
         return node;
       },
       "(\"d1\" - \"d2\") DAY"},
  });
}

// Trees rewritten after parsing carry no Parentheses flags; the text must still mean the tree.
TEST(BuilderOperators, RewrittenTreesGetTheParenthesesTheyNeed) {
  ExpectTexts({
      {"OR under AND",
       [] {
         return Bin(toAND, Bin(toEQ, Col(u"x"), Const(u"1")),
                    Bin(toOR, Bin(toEQ, Col(u"a"), Const(u"1")), Bin(toEQ, Col(u"b"), Const(u"2"))));
       },
       "\"x\" = 1 AND (\"a\" = 1 OR \"b\" = 2)"},
      {"AND on the right of AND", [] { return Bin(toAND, Col(u"a"), Bin(toAND, Col(u"b"), Col(u"c"))); },
       "\"a\" AND (\"b\" AND \"c\")"},
      {"left-deep chain needs none", [] { return Bin(toAND, Bin(toAND, Col(u"a"), Col(u"b")), Col(u"c")); },
       "\"a\" AND \"b\" AND \"c\""},
      {"NOT over AND", [] { return Not(Bin(toAND, Col(u"a"), Col(u"b"))); }, "NOT (\"a\" AND \"b\")"},
      {"NOT over NOT", [] { return Not(Not(Col(u"a"))); }, "NOT (NOT \"a\")"},
      {"subtraction on the right", [] { return Bin(toSUB, Col(u"a"), Bin(toSUB, Col(u"b"), Col(u"c"))); },
       "\"a\" - (\"b\" - \"c\")"},
      {"sum under product", [] { return Bin(toMUL, Bin(toADD, Col(u"a"), Col(u"b")), Col(u"c")); },
       "(\"a\" + \"b\") * \"c\""},
      {"sign over a sum", [] { return Neg(Bin(toADD, Col(u"a"), Col(u"b"))); }, "- (\"a\" + \"b\")"},
      {"sign over a negative number", [] { return Neg(Const(u"-5")); }, "- (-5)"},
      {"negative number after minus", [] { return Bin(toSUB, Col(u"a"), Const(u"-5")); }, "\"a\" - -5"},
      {"comparison of a comparison", [] { return Bin(toEQ, Bin(toEQ, Col(u"a"), Col(u"b")), Col(u"c")); },
       "(\"a\" = \"b\") = \"c\""},
      {"predicate operand",
       [] {
         return Ext(toISNULL, {Bin(toOR, Col(u"a"), Col(u"b")), Null()});
       },
       "(\"a\" OR \"b\") IS NULL"},
      {"function argument", [] { return Func(toABS, {Bin(toGT, Col(u"a"), Col(u"b"))}); },
       "ABS((\"a\" > \"b\"))"},
      {"interval subtraction without its flag",
       [] {
         TKDBExprToken* node = Bin(toSUBINTERVAL, Col(u"d1"), Col(u"d2"));
         node->WriteDataType(DataTypeDayTimeInterval);
         node->WriteSubType(240);
         return node;
       },
       "(\"d1\" - \"d2\") DAY TO SECOND"},
      {"bare sub-query as operand",
       [] {
         TKDBExprToken* sub = Query();
         AddSelectColumn(sub, Col(u"a"));
         AddSource(sub, u"t");
         return Bin(toEQ, sub, Const(u"1"));
       },
       "(SELECT ALL \"a\" FROM \"t\") = 1"},
  });
}

TEST(BuilderPredicates, WordsAndOperands) {
  ExpectTexts({
      {"between",
       [] {
         return Ext(toBETWEEN, {Col(u"x"), Const(u"1"), Const(u"2")});
       },
       "\"x\" BETWEEN 1 AND 2"},
      {"not between",
       [] {
         return Ext(toNOTBETWEEN, {Col(u"x"), Const(u"1"), Const(u"2")});
       },
       "\"x\" NOT BETWEEN 1 AND 2"},
      {"in",
       [] {
         return Ext(toIN, {Col(u"x"), Const(u"1"), Str(u"a")});
       },
       "\"x\" IN (1, 'a')"},
      {"empty in", [] { return Ext(toIN, {Col(u"x")}); }, "\"x\" IN ()"},
      {"not in",
       [] {
         return Ext(toNOTIN, {Col(u"x"), Const(u"1")});
       },
       "\"x\" NOT IN (1)"},
      {"in a sub-query",
       [] {
         TKDBExprToken* sub = Query();
         AddSelectColumn(sub, Col(u"a"));
         AddSource(sub, u"t");
         return Ext(toIN, {Col(u"x"), sub});
       },
       "\"x\" IN (SELECT ALL \"a\" FROM \"t\")"},
      {"is null",
       [] {
         return Ext(toISNULL, {Col(u"x"), Null()});
       },
       "\"x\" IS NULL"},
      {"is not null",
       [] {
         return Ext(toISNOTNULL, {Col(u"x"), Null()});
       },
       "\"x\" IS NOT NULL"},
      {"like",
       [] {
         return Ext(toLIKE, {Col(u"x"), Str(u"a%")});
       },
       "\"x\" LIKE 'a%'"},
      {"not like with escape",
       [] {
         return Ext(toNOTLIKE, {Col(u"x"), Str(u"a\\%%"), Str(u"\\")});
       },
       "\"x\" NOT LIKE 'a\\%%' ESCAPE '\\'"},
      {"parenthesised",
       [] {
         return Paren(Ext(toISNULL, {Col(u"x"), Null()}));
       },
       "(\"x\" IS NULL)"},
  });
}

TEST(BuilderPredicates, TextSearchWords) {
  struct SearchCase {
    TKDBTokenOperator Operator;
    const char* Expected;
  };
  TextProbe probe;
  for (const SearchCase& c :
       {SearchCase{toCONTAINS, "\"x\" CONTAINS 'w'"}, SearchCase{toCONTAINSANY, "\"x\" CONTAINS ANY 'w'"},
        SearchCase{toNOTCONTAINS, "\"x\" DOES NOT CONTAIN 'w'"},
        SearchCase{toNOTCONTAINSANY, "\"x\" DOES NOT CONTAIN ANY 'w'"}}) {
    TreePtr tree(Ext(c.Operator, {Col(u"x"), Str(u"w")}));
    EXPECT_EQ(probe.Expr(tree.get()), c.Expected);
  }
}

TKDBExprToken* SimpleCase() {
  // CASE x WHEN 1 THEN 'a' END, as the parser turns it into conditions.
  TKDBExprToken* otherwise = Const(u"TRUE", DataTypeBoolean);
  otherwise->WriteTokenOperator(toDEFAULT);
  return Func(toICASE, {Func(toCASEOPTION, {Bin(toEQ, Col(u"x"), Const(u"1")), otherwise}),
                        Func(toCASERESULT, {Str(u"a"), Null()})});
}

TKDBExprToken* FullCast() {
  TKDBExprToken* time_format = Str(u"hh:mm");
  time_format->AddArgument(Str(u"am"));
  time_format->AddArgument(Str(u"pm"));
  return Func(toCAST, {Col(u"x"), DataTypeNode(u"VARCHAR", DataTypeCharacter, 0, {Const(u"20")}),
                       Str(u"yyyy-mm-dd"), time_format, Str(u","), Clause(toNONE, {Str(u"Y"), Str(u"N")})});
}

TEST(BuilderFunctions, WordsAndArgumentForms) {
  ExpectTexts({
      {"plain",
       [] {
         return Func(toSUBSTRING, {Col(u"s"), Const(u"2"), Const(u"3")});
       },
       "SUBSTRING(\"s\", 2, 3)"},
      {"no arguments", [] { return Func(toCURDATE, {}); }, "CURRENT_DATE()"},
      {"UTC", [] { return Func(toCURTIMESTAMP, {Const(u"UTC", DataTypeNone)}); }, "CURRENT_TIMESTAMP(UTC)"},
      {"renamed words",
       [] {
         return Bin(toADD,
                    Bin(toADD, Func(toCOLCOUNT, {Named(ttCURSORREF, u"c")}),
                        Func(toREPEATSTR, {Str(u"-"), Const(u"3")})),
                    Func(toIIF, {Col(u"b"), Const(u"1"), Const(u"2")}));
       },
       "COLUMNCOUNT(c) + REPEAT('-', 3) + IF(\"b\", 1, 2)"},
      {"cardinality", [] { return Func(toCARDINALITY, {Col(u"x")}); }, "CARDINALITY(\"x\")"},
      {"count distinct",
       [] {
         TKDBExprToken* node = Func(toCOUNT, {Col(u"x")});
         node->WriteTokenID(AggregateDistinct);
         return node;
       },
       "COUNT(DISTINCT \"x\")"},
      {"count all columns", [] { return Func(toCOUNT, {Col(u"*")}); }, "COUNT(\"*\")"},
      {"list ordered with separator",
       [] {
         TKDBExprToken* node = Func(toLIST, {Col(u"n"), Str(u"; ")});
         node->WriteTokenID(AggregateDistinctOrdered);
         return node;
       },
       "LIST(DISTINCT ORDERED \"n\", '; ')"},
      {"sum ordered",
       [] {
         TKDBExprToken* node = Func(toSUM, {Col(u"n")});
         node->WriteTokenID(AggregateOrdered);
         return node;
       },
       "SUM(ORDERED \"n\")"},
      {"extract", [] { return Func(toEXTRACTDAYOFWEEK, {Col(u"d")}); }, "EXTRACT(DAYOFWEEK, \"d\")"},
      {"trim",
       [] {
         return Func(toTRIMLEADING, {Str(u" "), Col(u"s")});
       },
       "TRIM(LEADING ' ', \"s\")"},
      {"trim both",
       [] {
         return Func(toTRIMBOTH, {Str(u"x"), Col(u"s")});
       },
       "TRIM(BOTH 'x', \"s\")"},
      {"user-defined",
       [] {
         TKDBExprToken* node = Func(toUDF, {Col(u"a"), Bin(toOR, Col(u"b"), Col(u"c"))});
         node->WriteName(u"MyFunc");
         return node;
       },
       "MyFunc(\"a\", \"b\" OR \"c\")"},
      {"intransaction without argument", [] { return Func(toINTRANS, {}); }, "INTRANSACTION"},
      {"exists",
       [] {
         TKDBExprToken* sub = Query();
         AddSelectColumn(sub, Col(u"*"));
         AddSource(sub, u"t");
         return Func(toEXISTS, {sub});
       },
       "EXISTS (SELECT ALL \"*\" FROM \"t\")"},
      {"simple case written searched", SimpleCase, "CASE  WHEN \"x\" = 1 THEN 'a' ELSE NULL END"},
      {"cast with every format", FullCast,
       "CAST(\"x\", VARCHAR(20) DATE FORMAT 'yyyy-mm-dd' TIME FORMAT 'hh:mm' AM LITERAL 'am' PM LITERAL 'pm' "
       "DECIMAL CHAR ',' BOOLEAN TRUE LITERAL 'Y' FALSE LITERAL 'N')"},
      {"parenthesised call", [] { return Paren(Func(toUPPER, {Col(u"s")})); }, "(UPPER(\"s\"))"},
  });
}

TEST(BuilderFunctions, CaseGoesOnLinesOfItsOwn) {
  TextProbe probe;
  probe.Builder.WriteIncludeLineBreaks(true);
  probe.Builder.WriteIndentationLevel(0);
  TreePtr tree(SimpleCase());
  EXPECT_EQ(probe.Expr(tree.get()), "CASE \r\n   WHEN \"x\" = 1 THEN 'a'\r\n   ELSE NULL\r\n   END");
}

TEST(BuilderDataTypes, TypeTextWithLengthScaleAndCollation) {
  ExpectTexts({
      {"length from its slot before validation",
       [] {
         return Func(toCAST,
                     {Col(u"x"), DataTypeNode(u"CHAR", DataTypeCharacter, SubTypeFixed, {Const(u"5")})});
       },
       "CAST(\"x\", CHAR(5))"},
      {"validated length",
       [] {
         TKDBExprToken* type = DataTypeNode(u"VARCHAR", DataTypeCharacter, 0, {nullptr});
         type->WriteLength(40);
         return Func(toCAST, {Col(u"x"), type});
       },
       "CAST(\"x\", VARCHAR(40))"},
      {"no length",
       [] {
         return Func(toCAST, {Col(u"x"), DataTypeNode(u"VARCHAR", DataTypeCharacter, 0, {nullptr})});
       },
       "CAST(\"x\", VARCHAR)"},
      {"decimal scale",
       [] {
         return Func(toCAST,
                     {Col(u"x"), DataTypeNode(u"NUMERIC", DataTypeDecimal, 0, {Const(u"10"), Const(u"2")})});
       },
       "CAST(\"x\", DECIMAL(19,2))"},
      {"collation",
       [] {
         return Func(toCAST, {Col(u"x"), DataTypeNode(u"VARCHAR", DataTypeCharacter, 0,
                                                      {Const(u"8"), Named(ttCOLLATIONREF, u"ANSI")})});
       },
       "CAST(\"x\", VARCHAR(8) COLLATE \"ANSI\")"},
      {"clob collation",
       [] {
         return Func(toCAST, {Col(u"x"), DataTypeNode(u"CLOB", DataTypeLargeObject, SubTypeCLOB,
                                                      {nullptr, Named(ttCOLLATIONREF, u"UNI")})});
       },
       "CAST(\"x\", CLOB COLLATE \"UNI\")"},
      {"guid",
       [] {
         return Func(toCAST, {Col(u"x"), DataTypeNode(u"GUID", DataTypeCharacter, SubTypeGUID, {nullptr})});
       },
       "CAST(\"x\", GUID)"},
      {"interval",
       [] {
         return Func(toCAST, {Col(u"x"), DataTypeNode(u"INTERVAL", DataTypeDayTimeInterval, 224)});
       },
       "CAST(\"x\", INTERVAL DAY TO MINUTE)"},
      {"the node alone is its keyword", [] { return DataTypeNode(u"char", DataTypeCharacter, SubTypeFixed); },
       "char"},
  });
}

TEST(BuilderParameters, QuestionMarkUnlessValuesAreAsked) {
  TreePtr tree(Bin(toEQ, Col(u"a"), Node(ttDYNPARAMREF)));
  TextProbe probe;
  EXPECT_EQ(probe.Expr(tree.get()), "\"a\" = ?");
  probe.Builder.WriteIncludeParameterValues(true);
  EXPECT_EQ(probe.Expr(tree.get()), "\"a\" = ?") << "no value bound";

  struct ValueCase {
    int32_t DataType;
    const char16_t* Text;
    const char* Expected;
  };
  for (const ValueCase& c :
       std::initializer_list<ValueCase>{{DataTypeCharacter, u"O'Neil", "\"a\" = 'O''Neil'"},
                                        {DataTypeInteger, u"7", "\"a\" = 7"},
                                        {DataTypeDate, u"2024-02-29", "\"a\" = DATE '2024-02-29'"}}) {
    auto* value = new TKDBContainedValue(1);
    value->WriteDataType(c.DataType);
    value->WriteAsString(c.Text);
    tree->ReadRightToken()->WriteValue(value);
    EXPECT_EQ(probe.Expr(tree.get()), c.Expected);
  }

  auto* null_value = new TKDBContainedValue(1);
  null_value->WriteDataType(DataTypeCharacter);
  tree->ReadRightToken()->WriteValue(null_value);
  EXPECT_EQ(probe.Expr(tree.get()), "\"a\" = NULL") << "a null value is NULL, not its empty text";
}

TEST(BuilderLayout, NewLineIsABlankOrCrLfWithIndentation) {
  TKDBExprBuilder builder;
  EXPECT_FALSE(builder.ReadIncludeLineBreaks());
  EXPECT_EQ(builder.ReadIndentationLevel(), 0);
  builder.NewLine();
  EXPECT_EQ(ToUtf8(builder.ReadExpressionLiteral()), "    ") << "one blank, then one level of three";
  builder.ClearExpr();
  builder.WriteIncludeLineBreaks(true);
  builder.WriteIndentationLevel(1);
  builder.NewLine();
  EXPECT_EQ(ToUtf8(builder.ReadExpressionLiteral()), "\r\n      ");
  builder.ClearExpr();
  builder.WriteIndentationLevel(-1);
  builder.NewLine();
  EXPECT_EQ(ToUtf8(builder.ReadExpressionLiteral()), "\r\n");
}

TEST(BuilderLayout, SubQueryLeavesIndentationOffAndItsOwnLineBreaks) {
  TKDBExprBuilder builder;
  builder.WriteIndentationLevel(2);
  builder.WriteIncludeLineBreaks(true);
  TKDBExprToken* sub = Query();
  AddSelectColumn(sub, Col(u"a"));
  AddSource(sub, u"t");
  TreePtr tree(Ext(toIN, {Col(u"x"), sub}));
  builder.BuildExpr(tree.get());
  EXPECT_EQ(ToUtf8(builder.ReadExpressionLiteral()), "\"x\" IN (SELECT ALL \"a\" FROM \"t\")");
  EXPECT_EQ(builder.ReadIndentationLevel(), -1);
  EXPECT_TRUE(builder.ReadIncludeLineBreaks()) << "restored after the sub-query";
}

TEST(BuilderEntryPoints, NilAndUnwrittenStatementsAppendNothing) {
  TextProbe probe;
  EXPECT_EQ(probe.Expr(nullptr), "");
  EXPECT_EQ(probe.Statement(nullptr), "");
  TreePtr create(Node(ttDYNSTATEMENT, toCREATE, {Named(ttTABLE, u"T")}));
  EXPECT_EQ(probe.Statement(create.get()), "");
  TreePtr expression(Bin(toADD, Const(u"1"), Const(u"2")));
  EXPECT_EQ(probe.Statement(expression.get()), "1 + 2") << "other nodes are expressions";
  probe.Builder.BuildExpr(expression.get());
  probe.Builder.BuildExpr(expression.get());
  EXPECT_EQ(probe.Take(), "1 + 21 + 2") << "text accumulates until ClearExpr";
}

// Chains of ten thousand times deeper than any parser recursion produce no stack growth.
TEST(BuilderDepth, LongChainsOfEitherShape) {
  constexpr int kTerms = 100000;
  TKDBExprToken* left_deep = Bin(toEQ, Col(u"c"), Const(u"0"));
  TKDBExprToken* right_deep = Bin(toEQ, Col(u"c"), Const(u"0"));
  for (int i = 1; i < kTerms; ++i) {
    left_deep = Bin(toAND, left_deep, Bin(toEQ, Col(u"c"), Const(u"1")));
    right_deep = Bin(toOR, Bin(toEQ, Col(u"c"), Const(u"1")), right_deep);
  }
  TreePtr left_tree(left_deep);
  TreePtr right_tree(right_deep);
  TextProbe probe;
  std::string left_text = probe.Expr(left_tree.get());
  EXPECT_EQ(left_text.rfind("\"c\" = 0 AND \"c\" = 1 AND", 0), 0u);
  EXPECT_EQ(left_text.size(),
            std::string("\"c\" = 0").size() + (kTerms - 1) * std::string(" AND \"c\" = 1").size());
  std::string right_text = probe.Expr(right_tree.get());
  EXPECT_EQ(right_text.rfind("\"c\" = 1 OR (\"c\" = 1 OR (", 0), 0u);
  size_t tail = right_text.find_last_not_of(')') + 1;
  EXPECT_EQ(right_text.size() - tail, static_cast<size_t>(kTerms - 2))
      << "one closing parenthesis per nested OR";
  EXPECT_EQ(right_text.substr(tail - 7, 7), "\"c\" = 0");
}

}  // namespace
