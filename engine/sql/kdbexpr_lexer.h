// The SQL lexer under the parser: it cuts the text of a compiled expression into tokens one at
// a time, keeps the line and column of each, offers one level of look-ahead, captures source
// text of parsed items, builds positioned nodes, looks up keywords and raises the three forms
// of SQL syntax error. Multi-character operators are not tokens: "<" then "=" is combined by
// the grammar, so blanks may stand between them. Positions are 1-based character positions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbtype.h"
#include "engine/sql/kdbexpr_options.h"
#include "engine/sql/kdbexpr_token.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

class TKDBCompiledExpr;

// Token codes of NextToken. Any other code is a single character, the code being the
// character itself ("(" 40, "," 44, ";" 59, ...). Code 2 is never produced.
constexpr char16_t tkEnd = 0;
constexpr char16_t tkIdentifier = 1;        // also every keyword
constexpr char16_t tkString = 3;            // between apostrophes
constexpr char16_t tkQuotedIdentifier = 4;  // between double quotes
constexpr char16_t tkCharCode = 5;          // "#" and digits
constexpr char16_t tkInteger = 6;
constexpr char16_t tkFloat = 7;  // digits with ".", an exponent or both
constexpr char16_t tkHex = 8;    // X'...'

// Frees a whole tree; parse routines hold what they build in a TKDBTokenPtr, so a syntax error
// releases the partial tree on its way out.
struct TKDBTokenTreeDeleter {
  void operator()(TKDBExprToken* Token) const { FreeTokenTree(Token); }
};
using TKDBTokenPtr = std::unique_ptr<TKDBExprToken, TKDBTokenTreeDeleter>;

// Most memory the nodes of one parse may take: a text that would build more (a flat expression
// of millions of terms, say) is refused with "The text is too long ..." once its nodes reach it,
// before the tree, and the validation after it, take gigabytes. AND and OR chains of any length
// a user writes are served (one of 200,000 conditions builds some 800,000 nodes, 360 MB).
inline constexpr int64_t MaxParseMemory = int64_t{512} << 20;

// Nodes between two questions to the progress event of a long parse.
inline constexpr int32_t ParseProgressStride = 1024;

// Lexer state: Token is the code of the current token, which starts at TokenPos on line
// TokenLine (whose first character is at TokenLinePos); Pos is the next character to read, on
// line Line (first character at LinePos). Initialize reads the first token, so a token is
// always current. One saved copy of the state serves look-ahead. A parse raises on the first
// error and forgets everything on the next Initialize; one parse at a time, no locking.
class TKDBExprLexer : public TKDBBaseObject {
 public:
  TKDBExprLexer() = default;
  TKDBExprLexer(const TKDBExprLexer&) = delete;
  TKDBExprLexer& operator=(const TKDBExprLexer&) = delete;

  // Binds the expression (borrowed for the parse) and reads its first token.
  void Initialize(TKDBCompiledExpr* ExprToParse);

  TKDBCompiledExpr* ReadExpr() const { return FExpr; }
  char16_t ReadToken() const { return FToken; }
  int32_t ReadLine() const { return FLine; }
  // Column of the current token on its line; past the end of the text the column of the last
  // character of the last line (1 on an empty last line).
  int32_t ReadColumn() const;
  int32_t ReadTokenPos() const { return FTokenPos; }
  int32_t ReadTokenLine() const { return FTokenLine; }

  // Reads the next token, makes it current and returns its code.
  virtual char16_t NextToken();

  // The current token as written.
  KString RawTokenText() const;
  // Without delimiters for strings, quoted identifiers and hexadecimal literals; doubled
  // apostrophes (and, outside strings, doubled double quotes) reduced to one.
  KString TokenText() const;
  // The current token starts past the end of the text.
  bool AtEnd() const { return FTokenPos > FLength; }

  bool IsToken(char16_t Code) const { return FToken == Code; }
  bool IsIdentifierToken() const { return FToken == tkIdentifier || FToken == tkQuotedIdentifier; }
  bool IsStringToken() const { return FToken == tkString; }
  // A plain identifier equal to Word ignoring case; a quoted identifier never is a keyword.
  // The parser tries many words at each token: most differ in length, which is told here.
  bool IsKeyword(KStringView Word) const {
    return FToken == tkIdentifier &&
           (Word.size() == FUpperText.size() || (Word.size() > FUpperText.size() && Word.back() == u' ')) &&
           IsFoldedKeyword(Word);
  }

  // Look-ahead.
  void SaveState();
  void RestoreState();
  bool PeekToken(char16_t Code);
  bool PeekKeyword(KStringView Word);

  // Consuming. Skip* read past a matching token and answer whether it matched; Check* raise the
  // expected-error when it does not match; Expect* check, then read past it.
  bool SkipToken(char16_t Code);
  bool SkipKeyword(KStringView Word);
  void CheckToken(char16_t Code);
  void CheckKeyword(KStringView Word);
  void ExpectToken(char16_t Code);
  void ExpectKeyword(KStringView Word);

  // Source-text capture, nestable: PopLiteral gives the text from the current token at the
  // matching PushLiteral up to the start of the current token (trailing blanks and comments
  // included).
  void PushLiteral();
  KString PopLiteral();

  // The statement terminator of the bound expression (";" without one).
  char16_t GetLineTerm() const;

  // The line the procedural statement being parsed started on (ttCONTROL nodes take it).
  void MarkControlLine() { FControlLine = FLine; }

  // A new node positioned at the current token. The caller owns it. The nodes of one parse are
  // counted: past the memory limit the text is refused, and every ParseProgressStride nodes the
  // progress event is asked whether to go on (False: the engine's abort).
  TKDBTokenPtr NewToken(TKDBTokenType TokenType, TKDBTokenOperator Operator = toNONE);

  // Asked now and then while a long text is parsed (see NewToken); none: never asked. The
  // session that owns the parser answers with its progress.
  void WriteOnProgress(std::function<bool()> Value) { FOnProgress = std::move(Value); }
  // The budget of one parse's nodes in bytes, MaxParseMemory unless lowered.
  int64_t ReadMemoryLimit() const { return FMemoryLimit; }
  void WriteMemoryLimit(int64_t Value) { FMemoryLimit = Value; }

  // The operator a keyword table gives the current identifier, or toNONE.
  TKDBTokenOperator LookupFunction() const;
  TKDBTokenOperator LookupStatement() const;
  TKDBTokenOperator LookupControl() const;

  // Errors, all raised through the bound expression's RaiseError at the scanning line and the
  // current token's column:
  //   ErrorExpectedChar: "Expected <Ch> but instead found <token>" when the current token starts
  //     within the text and not on a line break, else "Missing <Ch>";
  //   ErrorExpected: "Missing <What>" past the end of the text, else "Expected <What> but
  //     instead found <token>";
  //   ErrorInvalidExpression: "Invalid expression <token> found, <Reason>".
  [[noreturn]] void ErrorExpectedChar(char16_t Ch);
  [[noreturn]] void ErrorExpected(KStringView What);
  [[noreturn]] void ErrorInvalidExpression(KStringView Reason);
  [[noreturn]] void RaiseParseError(const KString& Msg, int32_t Line, int32_t Column);
  // List <- Item when empty, else List + ", " + Item.
  static void AppendWithComma(KString& List, KStringView Item);

 private:
  // The text of the current token when it is a plain identifier.
  KStringView IdentifierText() const;
  // IsKeyword for the current identifier, by its upper-case form.
  bool IsFoldedKeyword(KStringView Word) const;
  // Keeps FUpperText equal to the upper case of the current identifier (empty for any other
  // token); called wherever the current token changes.
  void FoldIdentifier();
  char16_t CharAt(int32_t Position) const {
    return Position >= 1 && Position <= FLength ? FText[Position - 1] : u'\0';
  }
  void AdvanceChar();
  void MarkTokenStart();
  void SkipWhiteSpaceAndComments();
  void ScanNumber();
  void ScanFraction();
  void ScanString();
  void ScanQuotedIdentifier();
  void ScanHex();

  TKDBCompiledExpr* FExpr = nullptr;  // borrowed for the parse
  KString FText;                      // the text being parsed
  int32_t FLength = 0;
  char16_t FToken = tkEnd;
  int32_t FPos = 1;
  int32_t FTokenPos = 1;
  int32_t FTokenLinePos = 1;
  int32_t FTokenLine = 1;
  int32_t FLiteralTokenPos = 1;
  int32_t FControlLine = 1;
  int32_t FLine = 1;
  int32_t FLinePos = 1;
  char16_t FSaveToken = tkEnd;
  int32_t FSavePos = 1;
  int32_t FSaveTokenPos = 1;
  int32_t FSaveTokenLinePos = 1;
  int32_t FSaveTokenLine = 1;
  int32_t FSaveLine = 1;
  int32_t FSaveLinePos = 1;
  std::vector<int32_t> FLiteralStack;
  int32_t FLiteralStackIndex = 0;
  int64_t FNodeCount = 0;  // nodes made since Initialize
  int64_t FMemoryLimit = MaxParseMemory;
  std::function<bool()> FOnProgress;
  // The current identifier through the built-in upper-case table, so that keyword tests and
  // keyword-table searches compare code units without folding the token again each time. The
  // buffer keeps its capacity from token to token.
  KString FUpperText;
};

}  // namespace kdb
