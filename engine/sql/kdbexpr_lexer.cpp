// The SQL lexer: tokens, positions, look-ahead, literal capture, keyword lookup and the syntax
// error forms. Keyword tables are the engine's constant word lists, binary-searched ignoring
// case; the operator each word gives is fixed here, position by position.
#include "engine/sql/kdbexpr_lexer.h"

#include "engine/base/kdbconsts.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbexpr_compiled.h"

namespace kdb {

namespace {

// Cuts SQL text into tokens on demand, keeping one current token that the parser tests, consumes
// or peeks past. Initialize has to run first, since it loads the text, resets the positions and
// reads the first token. From then on NextToken skips blanks and comments, marks the start, lets a
// scanner move FPos past the token and folds identifiers into FUpperText, which the keyword tests
// and table searches compare against. Look-ahead rewinds through a single saved copy of the
// position fields, so it cannot be nested. Syntax errors end in RaiseParseError, which does not
// return.
constexpr char16_t Apostrophe = u'\'';
constexpr char16_t DoubleQuote = u'"';
constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';

// Operators of FunctionKeywords, position by position. toNONE marks names parsed as ordinary
// identifiers (user-defined functions or columns).
constexpr std::array<TKDBTokenOperator, 92> FunctionOperators = {
    toABORTED,
    toABS,
    toACOS,
    toTRIMBOTH,
    toASIN,
    toATAN,
    toATAN2,
    toAVG,
    toNONE,
    toNONE,
    toNONE,
    toBOF,
    toCARDINALITY,
    toICASE,
    toCAST,
    toCEILING,
    toCEILING,
    toLENGTH,
    toLENGTH,
    toCOALESCE,
    toCOLCOUNT,
    toCOLNAME,
    toCONCAT,
    toCOS,
    toCOT,
    toCOUNT,
    toCURCOMPUTER,
    toCURDATABASE,
    toCURDATE,
    toCURGUID,
    toCURSESSIONID,
    toCURTIME,
    toCURTIMESTAMP,
    toCURUSER,
    toCURVERSION,
    toDEGREES,
    toEOF,
    toERRORCODE,
    toERRORMSG,
    toEXISTS,
    toEXP,
    toEXTRACT,
    toFLOOR,
    toIIF,
    toIFNULL,
    toINTRANS,
    toLASTIDENTITY,
    toLOWER,
    toLEFT,
    toLENGTH,
    toLIST,
    toLOG,
    toLOADINGUPDATES,
    toLOG,
    toLOG10,
    toLOWER,
    toTRIMLEADING,
    toMAX,
    toMIN,
    toNULLIF,
    toOCCURS,
    toOPERATION,
    toPI,
    toPOS,
    toPOS,
    toPOWER,
    toQUOTEDSTR,
    toRADIANS,
    toRAND,
    toREPEATSTR,
    toREPLACE,
    toRIGHT,
    toROUND,
    toROWCOUNT,
    toROWSAFFECTED,
    toTRIMTRAILING,
    toRUNSUM,
    toSENSITIVE,
    toSIGN,
    toSIN,
    toSQRT,
    toSTDDEV,
    toSTMTRESULT,
    toSUBSTRING,
    toSUBSTRING,
    toSUM,
    toTAN,
    toTRIM,
    toTRUNCATE,
    toTRUNCATE,
    toUPPER,
    toUPPER,
};

// Operators of StatementKeywords (TABLE starts a query, as SELECT does).
constexpr std::array<TKDBTokenOperator, 32> StatementOperators = {
    toALTER,   toBACKUPDB,          toCOMPAREDB, toCOPYFILE,      toCREATE,    toDELETE,
    toDISABLE, toDISCONNECTSESSION, toDROP,      toEMPTYTABLE,    toENABLE,    toEXPORTTABLE,
    toGRANT,   toIMPORTTABLE,       toINSERT,    toLOADDBUPDATES, toMIGRATEDB, toOPTIMIZETABLE,
    toPUBLISH, toREMOVESESSION,     toRENAME,    toREPAIRTABLE,   toRESET,     toRESTOREDB,
    toREVOKE,  toSAVEDBUPDATES,     toSELECT,    toSETDYN,        toSELECT,    toUNPUBLISH,
    toUPDATE,  toVERIFYTABLE,
};

// Operators of ControlKeywords.
constexpr std::array<TKDBTokenOperator, 28> ControlOperators = {
    toABORT,    toCALL,  toCASE,       toCLOSE,        toCOMMIT,       toDECLARE, toDELETECURSOR,
    toEXECUTE,  toFETCH, toIF,         toINSERTCURSOR, toITERATE,      toLEAVE,   toLOGEVENT,
    toLOOP,     toOPEN,  toPREPARE,    toRAISE,        toREFRESH,      toREPEAT,  toRETRY,
    toROLLBACK, toSET,   toSTARTTRANS, toUNPREPARE,    toUPDATECURSOR, toUSEDB,   toWHILE,
};

// The keyword tables hold upper-case ASCII words in code-unit order, so searching them with the
// token's upper-case form by code units finds what a search ignoring case finds: a folded unit
// equals a table unit only when the rules fold it to exactly that letter, digit or "_".
template <size_t N>
TKDBTokenOperator LookupKeyword(const std::array<KStringView, N>& Words,
                                const std::array<TKDBTokenOperator, N>& Operators, KStringView UpperText) {
  // The bounds are signed because high reaches -1 when the text sorts before the first word. With
  // 28 words the search starts at index 13 and halves the range until a word matches or low passes
  // high, which gives toNONE.
  int32_t low = 0;
  int32_t high = static_cast<int32_t>(N) - 1;
  while (low <= high) {
    const int32_t mid = (low + high) / 2;
    const int32_t order = Words[mid].compare(UpperText);
    if (order < 0)
      low = mid + 1;
    else if (order > 0)
      high = mid - 1;
    else
      return Operators[mid];
  }
  return toNONE;
}

KString CharText(char16_t Ch) {
  return KString(1, Ch);
}

}  // namespace

// A null expression is accepted and parsed as empty text, so the first token is then tkEnd. The
// memory limit and the progress callback keep their values from one parse to the next.
void TKDBExprLexer::Initialize(TKDBCompiledExpr* ExprToParse) {
  FExpr = ExprToParse;
  FText = ExprToParse != nullptr ? ExprToParse->ReadExpression() : KString();
  FLength = static_cast<int32_t>(FText.size());
  FToken = tkEnd;
  FPos = FTokenPos = FTokenLinePos = FTokenLine = FLine = FLinePos = 1;
  FLiteralTokenPos = 1;
  FControlLine = 1;
  FLiteralStack.assign(16, 0);
  FLiteralStackIndex = 0;
  FNodeCount = 0;
  FUpperText.clear();
  // This comes last because scanning reads FText, FLength and the positions set above. NextToken
  // is virtual, so an override also runs here and finds the base state ready.
  NextToken();
}

// Past the end the column is clamped to the last character: for "ab" the end token starts at 3 and
// the column is 2 - 1 + 1 = 2. If the text ends in a line break, the last line starts beyond
// FLength and the answer is 1.
int32_t TKDBExprLexer::ReadColumn() const {
  if (FTokenPos <= FLength) return FTokenPos - FTokenLinePos + 1;
  if (FLength < FTokenLinePos) return 1;
  return FLength - FTokenLinePos + 1;
}

// Moves over one character and keeps the line count right. CR, LF and CR LF each count as one
// break: in "a", CR, LF, "b" the step from position 2 goes straight to 4, and FLinePos becomes 4.
// Scanners that can cross a line break have to move through here, or later lines and columns would
// be off.
void TKDBExprLexer::AdvanceChar() {
  const char16_t ch = CharAt(FPos);
  ++FPos;
  if (ch == CR) {
    if (CharAt(FPos) == LF) ++FPos;
  } else if (ch != LF) {
    return;
  }
  ++FLine;
  FLinePos = FPos;
}

// Besides starting a token, this is called just before an error is raised, so that the reported
// column is where scanning stopped and not where the unfinished token began.
void TKDBExprLexer::MarkTokenStart() {
  FTokenPos = FPos;
  FTokenLinePos = FLinePos;
  FTokenLine = FLine;
}

void TKDBExprLexer::SkipWhiteSpaceAndComments() {
  for (;;) {
    // The end test has to come before the blank test: past the end CharAt gives 0, which would
    // pass as a blank and keep the loop going.
    if (FPos > FLength) return;
    const char16_t ch = CharAt(FPos);
    if (ch <= 32) {
      AdvanceChar();
    } else if (ch == u'-' && CharAt(FPos + 1) == u'-') {
      // The line break that ends the comment is left in place, so the next round passes it through
      // AdvanceChar and counts the line.
      FPos += 2;
      while (FPos <= FLength && CharAt(FPos) != CR && CharAt(FPos) != LF) ++FPos;
    } else if (ch == u'/' && CharAt(FPos + 1) == u'*') {
      FPos += 2;
      for (;;) {
        if (FPos > FLength) {
          MarkTokenStart();
          ErrorExpectedChar(u'/');
        }
        if (CharAt(FPos) == u'*' && CharAt(FPos + 1) == u'/') {
          FPos += 2;
          break;
        }
        AdvanceChar();
      }
    } else {
      return;
    }
  }
}

char16_t TKDBExprLexer::NextToken() {
  SkipWhiteSpaceAndComments();
  MarkTokenStart();
  if (FPos > FLength) {
    FToken = tkEnd;
    // This path returns before FoldIdentifier, so the folded text of the previous identifier is
    // cleared here.
    FUpperText.clear();
    return FToken;
  }
  const char16_t ch = CharAt(FPos);
  if (IsIdentifierStartChar(ch)) {
    // The apostrophe must follow the X directly; with a blank between them, X is an identifier and
    // a string follows. The start is marked again at the apostrophe so that the token has the same
    // shape as a string. For X'0AFF' at position 1, FTokenPos is 2 and FPos ends at 8, and
    // TokenText takes 8 - 2 - 2 = 4 characters.
    if ((ch == u'X' || ch == u'x') && CharAt(FPos + 1) == Apostrophe) {
      ++FPos;
      MarkTokenStart();
      ScanHex();
      FToken = tkHex;
    } else {
      ++FPos;
      while (FPos <= FLength && IsIdentifierChar(CharAt(FPos))) ++FPos;
      FToken = tkIdentifier;
    }
  } else if (ch == u'#') {
    // A "#" without digits still becomes a tkCharCode token; the text is checked later, when
    // ParsePrimary turns it into a constant.
    ++FPos;
    while (FPos <= FLength && IsDigitChar(CharAt(FPos))) ++FPos;
    FToken = tkCharCode;
  } else if (ch == Apostrophe) {
    ScanString();
    FToken = tkString;
  } else if (ch == DoubleQuote) {
    ScanQuotedIdentifier();
    FToken = tkQuotedIdentifier;
  } else if (IsDigitChar(ch)) {
    // ScanNumber and ScanFraction set FToken themselves, because the choice between integer and
    // float is made while scanning.
    ScanNumber();
  } else if (ch == u'.' && IsDigitChar(CharAt(FPos + 1))) {
    ScanFraction();
  } else {
    // The character is its own code. It cannot collide with the tk codes 0 to 8, because
    // characters up to 32 were skipped as blanks.
    ++FPos;
    FToken = ch;
  }
  FoldIdentifier();
  return FToken;
}

// Must run after FToken, FTokenPos and FPos are set, since it reads the identifier through them.
// Folding goes unit by unit and keeps the length, which lets IsKeyword reject most words by size
// alone.
void TKDBExprLexer::FoldIdentifier() {
  if (FToken != tkIdentifier) {
    FUpperText.clear();
    return;
  }
  const KStringView text = IdentifierText();
  FUpperText.resize(text.size());
  // ASCII letters fold here; every other unit by the engine's case table.
  for (size_t at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at];
    FUpperText[at] = unit < 128 ? UpperCaseAsciiUnit(unit) : UpperCaseWideChar(unit);
  }
}

// Scans loosely and leaves the verdict to ParseNumber: "1.2.3" and "1e" each come out as one
// tkFloat token. A run of digits alone stays tkInteger.
void TKDBExprLexer::ScanNumber() {
  FToken = tkInteger;
  while (FPos <= FLength && IsDigitChar(CharAt(FPos))) ++FPos;
  for (;;) {
    const char16_t ch = CharAt(FPos);
    if (!(IsDigitChar(ch) || ch == u'.' || ch == u'E' || ch == u'e' || ch == u'+' || ch == u'-')) break;
    // A sign belongs to the number directly after E or e and nowhere else: "1e-3" is one token,
    // while "1-2" stops at the minus and gives the integer 1.
    if ((ch == u'+' || ch == u'-') && !(CharAt(FPos - 1) == u'E' || CharAt(FPos - 1) == u'e')) break;
    ++FPos;
    FToken = tkFloat;
  }
}

// Starts at the point of a number such as ".5". Unlike ScanNumber it does not accept another
// point, so ".5.2" gives the two tokens ".5" and ".2".
void TKDBExprLexer::ScanFraction() {
  FToken = tkFloat;
  ++FPos;
  for (;;) {
    const char16_t ch = CharAt(FPos);
    if (!(IsDigitChar(ch) || ch == u'E' || ch == u'e' || ch == u'+' || ch == u'-')) break;
    if ((ch == u'+' || ch == u'-') && !(CharAt(FPos - 1) == u'E' || CharAt(FPos - 1) == u'e')) break;
    ++FPos;
  }
}

void TKDBExprLexer::ScanString() {
  AdvanceChar();  // the opening apostrophe
  for (;;) {
    if (FPos > FLength) {
      // The error points at the end of the text, where the closing apostrophe is missing.
      MarkTokenStart();
      ErrorExpectedChar(Apostrophe);
    }
    // An apostrophe followed by another is content and both are passed at once. In '''' the pair
    // at 2 and 3 is content and the apostrophe at 4 closes the string.
    if (CharAt(FPos) == Apostrophe) {
      if (CharAt(FPos + 1) != Apostrophe) {
        ++FPos;
        return;
      }
      FPos += 2;
    } else {
      AdvanceChar();
    }
  }
}

void TKDBExprLexer::ScanQuotedIdentifier() {
  ++FPos;
  for (;;) {
    const char16_t ch = CharAt(FPos);
    // A quoted identifier has to close on its own line. Stopping at the break is also why plain
    // increments of FPos are enough here, with no line counting.
    if (FPos > FLength || ch == CR || ch == LF) {
      MarkTokenStart();
      ErrorExpectedChar(DoubleQuote);
    }
    if (ch == DoubleQuote) {
      if (CharAt(FPos + 1) != DoubleQuote) {
        ++FPos;
        return;
      }
      FPos += 2;
    } else {
      ++FPos;
    }
  }
}

// The content is not checked for hexadecimal digits, and a doubled apostrophe has no special
// meaning: the first one after the opening ends the literal.
void TKDBExprLexer::ScanHex() {
  AdvanceChar();  // the opening apostrophe
  for (;;) {
    if (FPos > FLength) {
      MarkTokenStart();
      ErrorExpectedChar(Apostrophe);
    }
    if (CharAt(FPos) == Apostrophe) {
      ++FPos;
      return;
    }
    AdvanceChar();
  }
}

// Converts 1-based positions to a 0-based offset. Strings and quoted identifiers keep their
// delimiters, a hexadecimal literal comes without its X, and the end token gives an empty text.
KString TKDBExprLexer::RawTokenText() const {
  if (FTokenPos > FLength || FPos <= FTokenPos) return KString();
  return FText.substr(FTokenPos - 1, FPos - FTokenPos);
}

KString TKDBExprLexer::TokenText() const {
  // Most tokens hold no quote character at all: their text is taken as it stands, in one copy.
  const bool delimited = FToken == tkString || FToken == tkQuotedIdentifier || FToken == tkHex;
  KStringView text;
  if (delimited) {
    // Using the 1-based start as a 0-based offset steps over the opening delimiter. For 'ab' at
    // position 1, FPos is 5, so 5 - 1 - 2 = 2 characters are taken from offset 1. An empty literal
    // gives 0 and leaves the view empty.
    if (FPos - FTokenPos - 2 > 0) text = KStringView(FText).substr(FTokenPos, FPos - FTokenPos - 2);
  } else if (FTokenPos <= FLength && FPos > FTokenPos) {
    text = KStringView(FText).substr(FTokenPos - 1, FPos - FTokenPos);
  }
  const char16_t quotes[] = {Apostrophe, DoubleQuote};
  if (text.find_first_of(KStringView(quotes, 2)) == KStringView::npos) return KString(text);
  if (delimited) {
    const int32_t count = FPos - FTokenPos - 2;
    const KString inner = count > 0 ? FText.substr(FTokenPos, count) : KString();
    if (FToken == tkString) return UndoubleChar(Apostrophe, inner);
    return UndoubleChar(DoubleQuote, UndoubleChar(Apostrophe, inner));
  }
  return UndoubleChar(DoubleQuote, UndoubleChar(Apostrophe, RawTokenText()));
}

KStringView TKDBExprLexer::IdentifierText() const {
  // An identifier holds no quote characters, so its text is its raw text.
  return KStringView(FText).substr(FTokenPos - 1, FPos - FTokenPos);
}

bool TKDBExprLexer::IsFoldedKeyword(KStringView Word) const {
  // An identifier has no blanks, so only the word's trailing blanks can be ignored.
  const size_t length = Word.empty() || Word.back() != u' '
                            ? Word.size()
                            : static_cast<size_t>(LengthWithoutTrailingBlanks(Word));
  // IsKeyword lets longer words with a trailing blank through, so lengths can still differ once
  // the blanks are gone. Equal lengths also keep the index into FUpperText within bounds below.
  if (length != FUpperText.size()) return false;
  for (size_t at = 0; at < length; ++at) {
    const char16_t unit = Word[at];
    // The callers' words are ASCII; any other word goes to the rule itself.
    if (unit >= 128) return EqualsIgnoreCase(IdentifierText(), Word);
    if (UpperCaseAsciiUnit(unit) != FUpperText[at]) return false;
  }
  return true;
}

// There is one saved copy, so a second save overwrites the first. FUpperText is left out because
// RestoreState rebuilds it from the token and its positions.
void TKDBExprLexer::SaveState() {
  FSaveToken = FToken;
  FSavePos = FPos;
  FSaveTokenPos = FTokenPos;
  FSaveTokenLinePos = FTokenLinePos;
  FSaveTokenLine = FTokenLine;
  FSaveLine = FLine;
  FSaveLinePos = FLinePos;
}

void TKDBExprLexer::RestoreState() {
  FToken = FSaveToken;
  FPos = FSavePos;
  FTokenPos = FSaveTokenPos;
  FTokenLinePos = FSaveTokenLinePos;
  FTokenLine = FSaveTokenLine;
  FLine = FSaveLine;
  FLinePos = FSaveLinePos;
  FoldIdentifier();
}

// Uses the saved copy itself, so it must not be called between a caller's own SaveState and
// RestoreState. The same holds for PeekKeyword.
bool TKDBExprLexer::PeekToken(char16_t Code) {
  SaveState();
  NextToken();
  const bool found = FToken == Code;
  RestoreState();
  return found;
}

bool TKDBExprLexer::PeekKeyword(KStringView Word) {
  SaveState();
  NextToken();
  const bool found = IsKeyword(Word);
  RestoreState();
  return found;
}

bool TKDBExprLexer::SkipToken(char16_t Code) {
  if (FToken != Code) return false;
  NextToken();
  return true;
}

bool TKDBExprLexer::SkipKeyword(KStringView Word) {
  if (!IsKeyword(Word)) return false;
  NextToken();
  return true;
}

void TKDBExprLexer::CheckToken(char16_t Code) {
  if (FToken != Code) ErrorExpectedChar(Code);
}

void TKDBExprLexer::CheckKeyword(KStringView Word) {
  if (!IsKeyword(Word)) ErrorExpected(Word);
}

void TKDBExprLexer::ExpectToken(char16_t Code) {
  CheckToken(Code);
  NextToken();
}

void TKDBExprLexer::ExpectKeyword(KStringView Word) {
  CheckKeyword(Word);
  NextToken();
}

void TKDBExprLexer::PushLiteral() {
  // The stack grows in blocks of 16: at index 16 the new size is (16 / 16 + 1) * 16 = 32.
  if (FLiteralStackIndex >= static_cast<int32_t>(FLiteralStack.size()))
    FLiteralStack.resize((FLiteralStackIndex / 16 + 1) * 16, 0);
  FLiteralStack[FLiteralStackIndex++] = FLiteralTokenPos;
  FLiteralTokenPos = FTokenPos;
}

// For "(SELECT a)" pushed at SELECT, position 2, and popped at ")", position 10, the text is the 8
// characters "SELECT a". The start of the enclosing capture then becomes current again, so pushes
// and pops have to pair up.
KString TKDBExprLexer::PopLiteral() {
  KString text;
  const int32_t start = FLiteralTokenPos;
  const int32_t stop = std::min(FTokenPos, FLength + 1);
  if (start >= 1 && stop > start) text = FText.substr(start - 1, stop - start);
  if (FLiteralStackIndex > 0) FLiteralTokenPos = FLiteralStack[--FLiteralStackIndex];
  return text;
}

// The node takes the position of the token current at the call, so it matters whether a caller
// creates it before or after NextToken. The count is not lowered when nodes are freed.
TKDBTokenPtr TKDBExprLexer::NewToken(TKDBTokenType TokenType, TKDBTokenOperator Operator) {
  if (++FNodeCount % ParseProgressStride == 0) {
    if (FNodeCount * static_cast<int64_t>(sizeof(TKDBExprToken)) > FMemoryLimit)
      RaiseParseError(FormatText(u"The text is too long: parsing it would take more than %s MB",
                                 {IntToKStr(FMemoryLimit >> 20)}),
                      FTokenLine, ReadColumn());
    if (FOnProgress && !FOnProgress()) RaiseAbort(u"The compilation was aborted");
  }
  TKDBTokenPtr token(new TKDBExprToken);
  token->WriteTokenType(TokenType);
  token->WriteTokenOperator(Operator);
  token->WriteLine(TokenType == ttCONTROL ? FControlLine : FTokenLine);
  token->WriteCol(ReadColumn());
  token->WriteExprPos(FTokenPos);
  return token;
}

// A quoted identifier gives toNONE even when it spells a function word, so it is read as a name. A
// table entry of toNONE looks the same to the caller as a word that is not in the table.
TKDBTokenOperator TKDBExprLexer::LookupFunction() const {
  if (FToken != tkIdentifier) return toNONE;
  return LookupKeyword(FunctionKeywords, FunctionOperators, FUpperText);
}

TKDBTokenOperator TKDBExprLexer::LookupStatement() const {
  if (FToken != tkIdentifier) return toNONE;
  return LookupKeyword(StatementKeywords, StatementOperators, FUpperText);
}

TKDBTokenOperator TKDBExprLexer::LookupControl() const {
  if (FToken != tkIdentifier) return toNONE;
  return LookupKeyword(ControlKeywords, ControlOperators, FUpperText);
}

// The line is where scanning stands, while the column belongs to the token; for a token that spans
// lines, the line reported is the one it ends on.
void TKDBExprLexer::ErrorExpectedChar(char16_t Ch) {
  const char16_t first = CharAt(FTokenPos);
  if (FTokenPos <= FLength && first != CR && first != LF)
    RaiseParseError(FormatText(u"Expected %s but instead found %s", {CharText(Ch), RawTokenText()}), FLine,
                    ReadColumn());
  RaiseParseError(FormatText(u"Missing %s", {CharText(Ch)}), FLine, ReadColumn());
}

void TKDBExprLexer::ErrorExpected(KStringView What) {
  if (AtEnd()) RaiseParseError(FormatText(u"Missing %s", {KString(What)}), FLine, ReadColumn());
  RaiseParseError(FormatText(u"Expected %s but instead found %s", {KString(What), RawTokenText()}), FLine,
                  ReadColumn());
}

void TKDBExprLexer::ErrorInvalidExpression(KStringView Reason) {
  RaiseParseError(FormatText(u"Invalid expression %s found, %s", {RawTokenText(), KString(Reason)}), FLine,
                  ReadColumn());
}

void TKDBExprLexer::RaiseParseError(const KString& Msg, int32_t Line, int32_t Column) {
  if (FExpr != nullptr) FExpr->RaiseError(Msg, Line, Column);
  // Without an expression to report through, the error still leaves as an SQL error.
  throw EKDBException(SQLErrorCode, Msg, Line, Column);
}

char16_t TKDBExprLexer::GetLineTerm() const {
  return FExpr != nullptr ? FExpr->ReadLineTerm() : u';';
}

void TKDBExprLexer::AppendWithComma(KString& List, KStringView Item) {
  if (List.empty())
    List = KString(Item);
  else
    List += u", " + KString(Item);
}

}  // namespace kdb
