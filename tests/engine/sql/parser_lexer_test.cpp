// The SQL lexer: token codes and texts, line and column counting, comments, literal capture,
// look-ahead, keyword tables, and the lexical errors with their positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/kdbconsts.h"
#include "tests/engine/sql/parser_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_parser;

namespace {

// "code:text@line:column" for each token up to the end.
std::vector<std::string> Lex(KStringView Text) {
  // Initialize already reads the first token, so the loop looks at the current token before it
  // advances. For an empty text tkEnd is current at once and the list stays empty.
  TTestExpr expr(Text);
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  std::vector<std::string> tokens;
  while (!lexer.IsToken(tkEnd)) {
    // TokenText is the decoded text: delimiters are gone and doubled quotes are single.
    // ReadTokenLine gives the line where the token starts, so a string running over two lines is
    // still listed under its first.
    tokens.push_back(std::to_string(lexer.ReadToken()) + ":" + ToUtf8(lexer.TokenText()) + "@" +
                     std::to_string(lexer.ReadTokenLine()) + ":" + std::to_string(lexer.ReadColumn()));
    lexer.NextToken();
  }
  return tokens;
}

// Lex is run for the error it raises, and its list is dropped.
ParseFailure LexError(KStringView Text) {
  return CatchParseError([&] { Lex(Text); });
}

// Tokens holds the strings that Lex builds, in order. An empty list means that the text has
// nothing but blanks and comments, or nothing at all.
struct LexCase {
  const char16_t* Text;
  std::vector<std::string> Tokens;
};

// The code of a symbol is its character code, so + is 43 and < is 60. The small codes are kinds of
// token, for example 1 for a plain identifier, 3 for a string, 4 for a quoted identifier and 6 for
// an integer.
TEST(Lexer, CutsTextIntoTokens) {
  const LexCase cases[] = {
      {u"", {}},
      {u"  -- only a comment\r\n /* and another */ ", {}},
      {u"a -- note\n+ b", {"1:a@1:1", "43:+@2:1", "1:b@2:3"}},
      {u"a\r\nb", {"1:a@1:1", "1:b@2:1"}},
      {u"a\rb\n\nc", {"1:a@1:1", "1:b@2:1", "1:c@4:1"}},
      {u"'it''s'", {"3:it's@1:1"}},
      {u"''", {"3:@1:1"}},
      {u"'two\nlines' x", {"3:two\nlines@1:1", "1:x@2:8"}},
      {u"\"Order \"\"Id\"\"\"", {"4:Order \"Id\"@1:1"}},
      {u"1e+5", {"7:1e+5@1:1"}},
      {u"1-5", {"6:1@1:1", "45:-@1:2", "6:5@1:3"}},
      {u".5", {"7:.5@1:1"}},
      {u".", {"46:.@1:1"}},
      {u"1.2.3", {"7:1.2.3@1:1"}},
      {u".5.5", {"7:.5@1:1", "7:.5@1:3"}},
      {u"12abc", {"6:12@1:1", "1:abc@1:3"}},
      {u"X'0A' Xy x'ff'", {"8:0A@1:2", "1:Xy@1:7", "8:ff@1:11"}},
      {u"#65 #", {"5:#65@1:1", "5:#@1:5"}},
      {u"a<=b", {"1:a@1:1", "60:<@1:2", "61:=@1:3", "1:b@1:4"}},
      {u"_x1 \u00e9t\u00e9", {"1:_x1@1:1", "1:\u00e9t\u00e9@1:5"}},
      {u"a/*x\ny*/b", {"1:a@1:1", "1:b@2:4"}},
  };
  for (const LexCase& c : cases) EXPECT_EQ(Lex(c.Text), c.Tokens) << ToUtf8(c.Text);
}

// TokenText would give a'b for the first token. RawTokenText returns the source characters
// unchanged, which is the form that can be put back into SQL text.
TEST(Lexer, RawTextKeepsDelimitersAndDoubling) {
  TTestExpr expr(u"'a''b' \"q\"\"\"");
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  EXPECT_EQ(ToUtf8(lexer.RawTokenText()), "'a''b'");
  lexer.NextToken();
  EXPECT_EQ(ToUtf8(lexer.RawTokenText()), "\"q\"\"\"");
  // A quoted name counts as an identifier here although its token code differs from tkIdentifier.
  // Code that compares the code alone misses quoted names.
  EXPECT_TRUE(lexer.IsIdentifierToken());
  lexer.NextToken();
  EXPECT_TRUE(lexer.AtEnd());
  EXPECT_EQ(ToUtf8(lexer.RawTokenText()), "");
}

// At the end there is no token to point at, so errors there use the last character of the text.
TEST(Lexer, ColumnPastTheEndIsTheLastCharacterOfTheLastLine) {
  struct Case {
    const char16_t* Text;
    int32_t Line;
    int32_t Column;
  };
  const Case cases[] = {{u"", 1, 1}, {u"   ", 1, 3}, {u"a +", 1, 3}, {u"a\n", 2, 1}, {u"a\nbc  ", 2, 4}};
  for (const Case& c : cases) {
    TTestExpr expr(c.Text);
    TKDBExprLexer lexer;
    lexer.Initialize(&expr);
    while (!lexer.IsToken(tkEnd)) lexer.NextToken();
    EXPECT_EQ(lexer.ReadLine(), c.Line) << ToUtf8(c.Text);
    EXPECT_EQ(lexer.ReadColumn(), c.Column) << ToUtf8(c.Text);
  }
}

// An unclosed comment, string or quoted name is found while the lexer reads the token, so the
// error comes from the lexer before a parser sees anything.
TEST(Lexer, LexicalErrorsNameWhatIsMissing) {
  struct Case {
    const char16_t* Text;
    std::string Message;
    int32_t Line;
    int32_t Column;
  };
  const Case cases[] = {
      {u"a /* open", "Missing /", 1, 9},
      {u"a\n/* open\nstill", "Missing /", 3, 5},
      {u"'open", "Missing '", 1, 5},
      {u"x 'open\nmore", "Missing '", 2, 4},
      {u"X'0A", "Missing '", 1, 4},
      {u"\"open", "Missing \"", 1, 5},
      {u"\"open\nname\"", "Missing \"", 1, 6},
  };
  for (const Case& c : cases) {
    const ParseFailure failure = LexError(c.Text);
    EXPECT_EQ(failure.Message, c.Message) << ToUtf8(c.Text);
    EXPECT_EQ(failure.Line, c.Line) << ToUtf8(c.Text);
    EXPECT_EQ(failure.Column, c.Column) << ToUtf8(c.Text);
  }
}

// The steps share one lexer and depend on their order. A failed Expect call leaves the current
// token in place, so the next check still finds a.
TEST(Lexer, ExpectedErrorsQuoteTheTokenFound) {
  TTestExpr expr(u"a b");
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  EXPECT_EQ(CatchParseError([&] { lexer.ExpectToken(u'('); }).Message, "Expected ( but instead found a");
  EXPECT_EQ(CatchParseError([&] { lexer.ExpectKeyword(u"FROM"); }).Message,
            "Expected FROM but instead found a");
  // Keywords match in either case, and a successful skip moves on to b, the token that the next
  // error must name.
  EXPECT_TRUE(lexer.SkipKeyword(u"A"));
  const ParseFailure invalid = CatchParseError([&] { lexer.ErrorInvalidExpression(u"not here"); });
  EXPECT_EQ(invalid.Message, "Invalid expression b found, not here");
  EXPECT_EQ(invalid.Column, 3);
  // This moves past b to the end, where the same two Expect calls now report "Missing".
  lexer.NextToken();
  EXPECT_EQ(CatchParseError([&] { lexer.ExpectKeyword(u"FROM"); }).Message, "Missing FROM");
  EXPECT_EQ(CatchParseError([&] { lexer.ExpectToken(u')'); }).Message, "Missing )");
}

// For SQL embedded in a larger text, the expression can carry a position of its own, which errors
// then report.
TEST(Lexer, StartPositionReplacesTheReportedOne) {
  TTestExpr expr(u"a b");
  expr.WriteStartLine(12);
  expr.WriteStartColumn(3);
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  lexer.NextToken();
  const ParseFailure failure = CatchParseError([&] { lexer.ErrorExpected(u"x"); });
  EXPECT_EQ(failure.Line, 12);
  EXPECT_EQ(failure.Column, 3);
}

TEST(Lexer, ErrorTextNamesTheExpressionKind) {
  TTestExpr expr(u"");
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  // FAIL covers the case that no error is raised; without it the test would pass silently.
  try {
    lexer.ErrorExpected(u"expression");
    FAIL() << "no error";
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorCode(), 700);
    EXPECT_EQ(ToUtf8(e.ErrorMsg()),
              "An error was found in the expression at line 1 and column 1 (Missing expression)");
  }
}

// The same word is given plain, as a quoted name and as a string. Quoting must switch off its
// keyword meaning, or a column named "select" could not be used.
TEST(Lexer, KeywordsMatchPlainIdentifiersOnly) {
  TTestExpr expr(u"select \"select\" 'select'");
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  EXPECT_TRUE(lexer.IsKeyword(u"SELECT"));
  EXPECT_EQ(lexer.LookupStatement(), toSELECT);
  lexer.NextToken();
  EXPECT_FALSE(lexer.IsKeyword(u"SELECT"));
  EXPECT_EQ(lexer.LookupStatement(), toNONE);
  lexer.NextToken();
  EXPECT_FALSE(lexer.IsKeyword(u"SELECT"));
}

// Peeking reads the next token and then puts the lexer back, including its line and column.
TEST(Lexer, LookAheadRestoresTheState) {
  TTestExpr expr(u"f (\n x)");
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  EXPECT_TRUE(lexer.PeekToken(u'('));
  // Look-ahead goes one token far: the next token is the parenthesis, and x behind it is not seen.
  EXPECT_FALSE(lexer.PeekKeyword(u"x"));
  EXPECT_EQ(ToUtf8(lexer.TokenText()), "f");
  EXPECT_TRUE(lexer.SkipToken(tkIdentifier));
  EXPECT_TRUE(lexer.SkipToken(u'('));
  EXPECT_TRUE(lexer.PeekToken(u')'));
  EXPECT_EQ(lexer.ReadLine(), 2);
  EXPECT_EQ(lexer.ReadColumn(), 2);
}

// PushLiteral marks the start of the current token and PopLiteral returns the source from there up
// to the start of the token that is current by then. Comments and blanks before that token are
// thus part of the result. Marks form a stack, so the inner capture ends first.
TEST(Lexer, LiteralCaptureNestsAndKeepsTrailingBlanks) {
  TTestExpr expr(u"a + (b /* c */ ) , d");
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  lexer.PushLiteral();
  lexer.NextToken();  // +
  lexer.NextToken();  // (
  lexer.NextToken();  // b
  lexer.PushLiteral();
  lexer.NextToken();  // )
  EXPECT_EQ(ToUtf8(lexer.PopLiteral()), "b /* c */ ");
  lexer.NextToken();  // ,
  EXPECT_EQ(ToUtf8(lexer.PopLiteral()), "a + (b /* c */ ) ");
  lexer.NextToken();
  lexer.NextToken();
  // At the end of the text there is nothing between mark and current token, so the result is
  // empty.
  lexer.PushLiteral();
  EXPECT_EQ(ToUtf8(lexer.PopLiteral()), "");
}

TEST(Lexer, NewTokensArePositionedAtTheCurrentToken) {
  TTestExpr expr(u"a\n  bb");
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  lexer.MarkControlLine();
  lexer.NextToken();
  TKDBTokenPtr token = lexer.NewToken(ttCOLUMNREF);
  EXPECT_EQ(token->ReadLine(), 2);
  EXPECT_EQ(token->ReadCol(), 3);
  // The position counts characters from 1 through the whole text, line break included: a, the
  // break and two blanks come first, so bb is at 5.
  EXPECT_EQ(token->ReadExprPos(), 5);
  TKDBTokenPtr control = lexer.NewToken(ttCONTROL, toSET);
  EXPECT_EQ(control->ReadLine(), 1);
  EXPECT_EQ(control->ReadTokenOperator(), toSET);
}

// Every function keyword maps to the operator of its own name unless it is an alias.
TEST(KeywordTables, FunctionNamesGiveTheirOperators) {
  // Lists the words whose operator does not follow from their spelling. The three BIT words are in
  // the function table but have no operator, so toNONE is their expected answer and not a sign of
  // a missing entry.
  const std::pair<const char16_t*, TKDBTokenOperator> aliases[] = {
      {u"ALLTRIM", toTRIMBOTH},
      {u"BITCLEAR", toNONE},
      {u"BITSET", toNONE},
      {u"BITTEST", toNONE},
      {u"CASE", toICASE},
      {u"CEIL", toCEILING},
      {u"CHARACTER_LENGTH", toLENGTH},
      {u"CHAR_LENGTH", toLENGTH},
      {u"COLUMNCOUNT", toCOLCOUNT},
      {u"COLUMNNAME", toCOLNAME},
      {u"CURRENT_COMPUTER", toCURCOMPUTER},
      {u"CURRENT_DATABASE", toCURDATABASE},
      {u"CURRENT_DATE", toCURDATE},
      {u"CURRENT_GUID", toCURGUID},
      {u"CURRENT_SESSIONID", toCURSESSIONID},
      {u"CURRENT_TIME", toCURTIME},
      {u"CURRENT_TIMESTAMP", toCURTIMESTAMP},
      {u"CURRENT_USER", toCURUSER},
      {u"CURRENT_VERSION", toCURVERSION},
      {u"IF", toIIF},
      {u"INTRANSACTION", toINTRANS},
      {u"LCASE", toLOWER},
      {u"LN", toLOG},
      {u"LTRIM", toTRIMLEADING},
      {u"POSITION", toPOS},
      {u"REPEAT", toREPEATSTR},
      {u"RTRIM", toTRIMTRAILING},
      {u"SUBSTR", toSUBSTRING},
      {u"TRUNC", toTRUNCATE},
      {u"UCASE", toUPPER},
  };
  for (KStringView word : FunctionKeywords) {
    TTestExpr expr(word);
    TKDBExprLexer lexer;
    lexer.Initialize(&expr);
    TKDBTokenOperator expected = toNONE;
    // A separate flag is needed because toNONE is a valid expected value and cannot also mean "no
    // alias found".
    bool aliased = false;
    for (const auto& [name, op] : aliases)
      if (word == name) {
        expected = op;
        aliased = true;
      }
    // A word added to FunctionKeywords is tested here without further work: it must give the
    // operator named "to" plus the word, or be entered in the alias list.
    const TKDBTokenOperator found = lexer.LookupFunction();
    if (aliased)
      EXPECT_EQ(found, expected) << ToUtf8(word);
    else
      EXPECT_EQ(ToUtf8(TokenOperatorName(found)), "to" + ToUtf8(word));
  }
}

// The three lookups are independent, and the parser's context decides which one it asks.
TEST(KeywordTables, LookupsIgnoreCaseAndFindStatementsAndControls) {
  struct Case {
    const char16_t* Word;
    TKDBTokenOperator Function;
    TKDBTokenOperator Statement;
    TKDBTokenOperator Control;
  };
  // One word may appear in more than one table with different meanings: delete is toDELETE as a
  // statement but toDELETECURSOR as a control word, and repeat is both a function and a loop. Some
  // statement operators do not follow the word, as Table gives toSELECT.
  const Case cases[] = {
      {u"abs", toABS, toNONE, toNONE},
      {u"Table", toNONE, toSELECT, toNONE},
      {u"delete", toNONE, toDELETE, toDELETECURSOR},
      {u"SET", toNONE, toSETDYN, toSET},
      {u"Case", toICASE, toNONE, toCASE},
      {u"if", toIIF, toNONE, toIF},
      {u"abc", toNONE, toNONE, toNONE},
      {u"UPPER", toUPPER, toNONE, toNONE},
      {u"verify", toNONE, toVERIFYTABLE, toNONE},
      {u"while", toNONE, toNONE, toWHILE},
      {u"repeat", toREPEATSTR, toNONE, toREPEAT},
      {u"ALTER", toNONE, toALTER, toNONE},
  };
  for (const Case& c : cases) {
    TTestExpr expr(c.Word);
    TKDBExprLexer lexer;
    lexer.Initialize(&expr);
    EXPECT_EQ(lexer.LookupFunction(), c.Function) << ToUtf8(c.Word);
    EXPECT_EQ(lexer.LookupStatement(), c.Statement) << ToUtf8(c.Word);
    EXPECT_EQ(lexer.LookupControl(), c.Control) << ToUtf8(c.Word);
  }
}

// The position of the word equal to Text ignoring case, or -1: the reference for the lexer's
// upper-case search (the tables hold no two words that are equal ignoring case).
template <size_t N>
int32_t FindIgnoringCase(const std::array<KStringView, N>& Words, KStringView Text) {
  // A comparison result of 0 means equal. The plain scan does not depend on the order of the
  // table, so it can check a search that does.
  for (size_t at = 0; at < N; ++at)
    if (CompareWithCollation(0, Words[at], Text, 0, true) == 0) return static_cast<int32_t>(at);
  return -1;
}

template <size_t N>
void ExpectUpperCaseAsciiInCodeUnitOrder(const std::array<KStringView, N>& Words) {
  for (size_t at = 0; at < N; ++at) {
    // The token is folded to upper case before it is looked up, so a table word with a lower-case
    // letter could not be found.
    for (char16_t unit : Words[at]) {
      EXPECT_TRUE((unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') || unit == u'_')
          << ToUtf8(Words[at]);
    }
    if (at > 0) {
      // Strictly less also rules out duplicates. Order is by code unit, where the underscore comes
      // after the capital letters, so CHARACTER_LENGTH must stand before CHAR_LENGTH.
      EXPECT_LT(Words[at - 1], Words[at]);
    }
  }
}

TEST(KeywordTables, HoldUpperCaseAsciiWordsInCodeUnitOrder) {
  ExpectUpperCaseAsciiInCodeUnitOrder(FunctionKeywords);
  ExpectUpperCaseAsciiInCodeUnitOrder(StatementKeywords);
  ExpectUpperCaseAsciiInCodeUnitOrder(ControlKeywords);
}

// Keyword tests and lookups fold the token once; whatever the identifier, they answer what the
// collation's comparison ignoring case answers.
TEST(KeywordTables, FoldedLookupsAgreeWithComparisonsIgnoringCase) {
  // Gathers the words of all three tables, so that each identifier below is compared with each
  // keyword and not just with its likely match.
  std::vector<KString> words(FunctionKeywords.begin(), FunctionKeywords.end());
  words.insert(words.end(), StatementKeywords.begin(), StatementKeywords.end());
  words.insert(words.end(), ControlKeywords.begin(), ControlKeywords.end());
  // Words a caller might pass: mixed case, a trailing blank, Latin-1 letters.
  for (KStringView extra : {u"OldRow", u"NULL ", u"\u00c9T\u00c9", u"\u00e9t\u00e9", u"SELECT\u00FF"})
    words.emplace_back(extra);
  const KStringView identifiers[] = {
      u"select",
      u"SeLeCt",
      u"sel",
      u"selects",
      u"char_length",
      u"CHARACTER_length",
      u"log10",
      u"atan2",
      u"_",
      u"\u00e9t\u00e9",
      u"\u00c9t\u00e9",
      u"S\u00e9lect",
      u"select\u00ff",
      u"SELECT\u009f",
      u"oldrow",
      u"null",
      u"x",
      u"Zz",
      u"\u00ff",
  };
  for (KStringView identifier : identifiers) {
    TTestExpr expr(identifier);
    TKDBExprLexer lexer;
    lexer.Initialize(&expr);
    // The comparison makes sense only if the lexer takes the whole text as one plain identifier,
    // so the test stops here otherwise.
    ASSERT_EQ(lexer.ReadToken(), tkIdentifier) << ToUtf8(identifier);
    ASSERT_EQ(lexer.TokenText(), identifier);
    for (const KString& word : words)
      EXPECT_EQ(lexer.IsKeyword(word), CompareWithCollation(0, identifier, word, 0, true) == 0)
          << ToUtf8(identifier) << " as " << ToUtf8(word);
    // Found ignoring case, a table word gives the operator it gives as written in the table.
    const auto expectLookup = [&](const auto& table, TKDBTokenOperator (TKDBExprLexer::*lookup)() const) {
      const int32_t at = FindIgnoringCase(table, identifier);
      TKDBTokenOperator expected = toNONE;
      // The expected operator comes from lexing the word as the table spells it, so no second list
      // of operators has to be kept here. An identifier that is not in the table must give toNONE.
      if (at >= 0) {
        TTestExpr wordExpr(table[static_cast<size_t>(at)]);
        TKDBExprLexer wordLexer;
        wordLexer.Initialize(&wordExpr);
        expected = (wordLexer.*lookup)();
      }
      EXPECT_EQ((lexer.*lookup)(), expected) << ToUtf8(identifier);
    };
    // The member pointer lets the same check run over each table with its own lookup.
    expectLookup(FunctionKeywords, &TKDBExprLexer::LookupFunction);
    expectLookup(StatementKeywords, &TKDBExprLexer::LookupStatement);
    expectLookup(ControlKeywords, &TKDBExprLexer::LookupControl);
  }
}

// The folded form of a word must follow the current token. If a peek left the folded form of the
// next word behind, the checks after it would answer for Abs instead of select.
TEST(KeywordTables, LookAheadLeavesTheCurrentWordFolded) {
  TTestExpr expr(u"select Abs , x");
  TKDBExprLexer lexer;
  lexer.Initialize(&expr);
  EXPECT_TRUE(lexer.PeekKeyword(u"ABS"));
  EXPECT_TRUE(lexer.IsKeyword(u"SELECT"));
  EXPECT_FALSE(lexer.IsKeyword(u"ABS"));
  EXPECT_EQ(lexer.LookupStatement(), toSELECT);
  EXPECT_EQ(lexer.LookupFunction(), toNONE);
  lexer.NextToken();
  EXPECT_EQ(lexer.LookupFunction(), toABS);
  // Peeks at a token that is no word; the folded Abs must survive that as well.
  EXPECT_TRUE(lexer.PeekToken(u','));
  EXPECT_EQ(lexer.LookupFunction(), toABS);
  lexer.NextToken();
  // A symbol is never a keyword, even when the text asked for is the same, and the folded form of
  // Abs must not linger once the comma is current.
  EXPECT_FALSE(lexer.IsKeyword(u","));
  EXPECT_EQ(lexer.LookupFunction(), toNONE);
}

}  // namespace
