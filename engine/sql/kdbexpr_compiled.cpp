// The compiled expression: text, compile state and the base behaviour of every hook.
#include "engine/sql/kdbexpr_compiled.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbexpr_lexer.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_walkstack.h"

namespace kdb {

namespace {

// One token of a text: where it starts (1-based), how many characters it has, its lexer code.
struct TTextToken {
  int32_t Pos;
  int32_t Length;
  char16_t Code;
};

// The tokens of a text that compiled, in order.
std::vector<TTextToken> LexText(const KString& Text) {
  TKDBCompiledExpr holder;
  holder.WriteExpression(Text);
  TKDBExprLexer lexer;
  lexer.Initialize(&holder);
  std::vector<TTextToken> tokens;
  for (; !lexer.AtEnd(); lexer.NextToken())
    tokens.push_back(
        {lexer.ReadTokenPos(), static_cast<int32_t>(lexer.RawTokenText().size()), lexer.ReadToken()});
  return tokens;
}

bool IsNameToken(const TTextToken& Token) {
  return Token.Code == tkIdentifier || Token.Code == tkQuotedIdentifier;
}

// A name that can be written without double quotes.
bool IsPlainIdentifier(KStringView Name) {
  if (Name.empty() || !IsIdentifierStartChar(Name.front())) return false;
  return std::all_of(Name.begin(), Name.end(), [](char16_t Ch) { return IsIdentifierChar(Ch); });
}

// The text without trailing blanks, then without trailing CR LF pairs.
KStringView TrimmedForCompare(KStringView Text) {
  while (!Text.empty() && Text.back() == u' ') Text.remove_suffix(1);
  while (Text.size() >= 2 && Text.substr(Text.size() - 2) == u"\r\n") Text.remove_suffix(2);
  return Text;
}

// The first FROM source of the query that encloses Token, or nil.
TKDBExprToken* FirstEnclosingSource(TKDBExprToken* Token) {
  TKDBExprToken* query = FindEnclosingQuery(Token);
  if (query == nullptr) return nullptr;
  return query->ReadArgument(QueryFromSlot) != nullptr ? query->ReadArgument(QueryFromSlot)->ReadArgument(0)
                                                       : nullptr;
}

// Strings travel only through the engine's memory stream, which knows their character set.
TKDBMemoryStream& MemoryStreamOf(TKDBStream& Stream) {
  auto* memory = dynamic_cast<TKDBMemoryStream*>(&Stream);
  if (memory == nullptr) throw EInvalidArgument(u"An expression is stored only in a memory stream");
  return *memory;
}

}  // namespace

TKDBCompiledExpr::TKDBCompiledExpr(bool OwnsTokens) : TKDBExpr(OwnsTokens) {}

TKDBCompiledExpr::~TKDBCompiledExpr() {
  // The base release hook does nothing, so the tree is simply freed; a subclass whose
  // ReleaseToken matters clears in its own destructor.
  TKDBExpr::Clear();
}

void TKDBCompiledExpr::WriteExpression(KStringView Value) {
  if (FExpression == Value) return;
  FExpression = KString(Value);
  FExpressionLength = static_cast<int32_t>(FExpression.size());
  ExpressionChanged();
}

void TKDBCompiledExpr::InstallTokens(TKDBExprToken* Tree) {
  DropChoices();
  // The parsed tree is handed over as it is: copying it would lose nothing but time.
  FTokens = Tree;
}

void TKDBCompiledExpr::WriteCompiled(bool Value) {
  if (FCompiling) return;
  FCompiling = true;
  struct TGuard {
    bool& Flag;
    ~TGuard() { Flag = false; }
  } guard{FCompiling};
  if (Value == FCompiled) return;
  Clear();
  if (Value) {
    InstallTokens(Parse());
    if (FTokens != nullptr) {
      try {
        Validate();
        AfterCompile();
      } catch (...) {
        Clear();
        // What the validation found so far (the tables and routines it names) is no reference
        // of an expression that stays uncompiled: its owner forgets it, as after a decompile.
        try {
          AfterDecompile();
        } catch (...) {
          // The compile's own failure is the one to report.
        }
        throw;
      }
    }
  } else {
    AfterDecompile();
  }
  FCompiled = Value;
}

KString TKDBCompiledExpr::ReadPlan() {
  return Build(FTokens, true, FCostOptimization, true);
}

void TKDBCompiledExpr::RaiseError(const KString& Msg, int32_t Line, int32_t Column) {
  const int32_t line = FStartLine != 0 ? FStartLine : Line;
  const int32_t column = FStartColumn != 0 ? FStartColumn : Column;
  throw EKDBException(SQLErrorCode,
                      FormatText(u"An error was found in the %s at line %s and column %s (%s)",
                                 {ReadTypeName(), IntToKStr(line), IntToKStr(column), Msg}),
                      line, column);
}

void TKDBCompiledExpr::WriteTokens(TKDBExprToken* Value) {
  DropChoices();
  // The text is read before the base lets go of the tree in hand: Value may be that very tree,
  // which an expression owning its tokens copies and then frees.
  KString expression;
  if (Value != nullptr) {
    const TKDBExprToken* upper = Value->ReadUpperToken();
    if (upper != nullptr) expression = upper->ReadTokenConstant();
  }
  TKDBExpr::WriteTokens(Value);
  if (Value != nullptr) {
    FExpression = std::move(expression);
    FExpressionLength = static_cast<int32_t>(FExpression.size());
    FCompiled = true;
  } else {
    FExpression.clear();
    FExpressionLength = 0;
    FCompiled = false;
  }
}

int64_t TKDBCompiledExpr::ReadMemorySize() const {
  return TKDBExpr::ReadMemorySize() + StrMemorySize(FExpression);
}

void TKDBCompiledExpr::ReleaseTokens() {
  if (!ReadOwnsTokens() || FTokens == nullptr) return;
  // Children first, as the hook expects; collecting the nodes once and reading them backwards
  // gives that order without resuming a frame per child.
  TKDBWalkStack<TKDBExprToken*, 256> nodes;
  CollectTokensParentFirst(FTokens, nodes);
  for (size_t index = nodes.size(); index-- > 0;) ReleaseToken(nodes[index]);
}

void TKDBCompiledExpr::Clear() {
  DropChoices();
  try {
    ReleaseTokens();
  } catch (...) {
    TKDBExpr::Clear();
    throw;
  }
  TKDBExpr::Clear();
}

void TKDBCompiledExpr::Assign(TKDBExpr& FromExpr, bool CopyReferences) {
  if (&FromExpr == this) return;
  TKDBExpr::Assign(FromExpr, CopyReferences);
  auto* from = dynamic_cast<TKDBCompiledExpr*>(&FromExpr);
  if (from == nullptr) return;
  FCompiled = CopyReferences ? from->FCompiled : false;
  FExpression = from->FExpression;
  FExpressionLength = from->FExpressionLength;
}

bool TKDBCompiledExpr::Compare(TKDBExpr& ExprToCompare) {
  auto* other = dynamic_cast<TKDBCompiledExpr*>(&ExprToCompare);
  if (other == nullptr) return false;
  return EqualsIgnoreCase(TrimmedForCompare(FExpression), TrimmedForCompare(other->FExpression));
}

void TKDBCompiledExpr::Save(TKDBStream& Stream) {
  MemoryStreamOf(Stream).WriteString(FExpression);
}

void TKDBCompiledExpr::Load(TKDBStream& Stream) {
  KString text;
  MemoryStreamOf(Stream).ReadString(text);
  if (text == FExpression) return;
  FExpression = std::move(text);
  FExpressionLength = static_cast<int32_t>(FExpression.size());
  WriteCompiled(false);
}

void TKDBCompiledExpr::RenameSymbols(TKDBTokenType SymbolType, KStringView OldName, KStringView NewName) {
  Compile();
  std::vector<TKDBExprToken*> symbols;
  VisitTokensChildrenFirst(FTokens, [&](TKDBExprToken* Token) {
    if (Token->ReadTokenType() == SymbolType && EqualsIgnoreCase(Token->ReadName(), OldName))
      symbols.push_back(Token);
  });
  if (symbols.empty()) return;
  // Each node starts at its first token (a qualifier, when one is written); its name is the last
  // part of the dotted name there, however it is quoted or spaced. The text is lexed once and
  // patched from its end, so no patch moves another one's place.
  const std::vector<TTextToken> tokens = LexText(FExpression);
  std::vector<std::pair<TTextToken, KString>> patches;
  for (TKDBExprToken* token : symbols) {
    token->WriteName(NewName);
    auto found = std::lower_bound(tokens.begin(), tokens.end(), token->ReadExprPos(),
                                  [](const TTextToken& Text, int32_t Pos) { return Text.Pos < Pos; });
    if (found == tokens.end() || found->Pos != token->ReadExprPos() || !IsNameToken(*found)) continue;
    while (found + 2 < tokens.end() && (found + 1)->Code == u'.' && IsNameToken(*(found + 2))) found += 2;
    const bool quoted = found->Code == tkQuotedIdentifier || !IsPlainIdentifier(NewName);
    patches.emplace_back(*found, quoted ? QuoteText(NewName, u'"') : KString(NewName));
  }
  std::sort(patches.begin(), patches.end(),
            [](const auto& A, const auto& B) { return A.first.Pos > B.first.Pos; });
  for (const auto& [place, text] : patches)
    FExpression =
        FExpression.substr(0, place.Pos - 1) + text + FExpression.substr(place.Pos - 1 + place.Length);
  FExpressionLength = static_cast<int32_t>(FExpression.size());
  // The tree's positions belong to the old text: the next use compiles the new one.
  ExpressionChanged();
}

// Hooks: base behaviour.

TKDBExprToken* TKDBCompiledExpr::Parse() {
  return nullptr;
}

void TKDBCompiledExpr::Validate() {}

KString TKDBCompiledExpr::GetDefaultDatabaseName(TKDBExprToken* Token) {
  if (Token == nullptr || Token->ReadTokenType() != ttCOLUMNREF) return KString();
  TKDBExprToken* source = FirstEnclosingSource(Token);
  return source != nullptr ? source->ReadDatabaseName() : KString();
}

KString TKDBCompiledExpr::GetDefaultSchemaName(TKDBExprToken* Token) {
  TKDBExprToken* source = FirstEnclosingSource(Token);
  return source != nullptr ? source->ReadSourceName() : KString();
}

KString TKDBCompiledExpr::GetDefaultTableName(TKDBExprToken* Token) {
  TKDBExprToken* source = FirstEnclosingSource(Token);
  return source != nullptr ? source->ReadName() : KString();
}

void TKDBCompiledExpr::BeginUseDatabase(TKDBExprToken* Token) {
  (void)Token;
}

void TKDBCompiledExpr::EndUseDatabase(TKDBExprToken* Token) {
  (void)Token;
}

void TKDBCompiledExpr::ExpandAllColumns(TKDBExprToken* QueryToken, TKDBExprToken* SourceToken,
                                        int32_t& Position, TKDBExprToken* SelectColumn) {
  (void)QueryToken;
  (void)SourceToken;
  (void)Position;
  (void)SelectColumn;
}

void TKDBCompiledExpr::ExpandInsertColumns(TKDBExprToken* TableToken, TKDBExprToken* ColumnList) {
  (void)TableToken;
  (void)ColumnList;
}

void TKDBCompiledExpr::OpenTokenDatabase(TKDBExprToken* Token) {
  (void)Token;
}

void TKDBCompiledExpr::CloseTokenDatabase(TKDBExprToken* Token) {
  (void)Token;
}

TKDBExprToken* TKDBCompiledExpr::FindFunction(const KString& Name, int32_t Index) {
  (void)Name;
  (void)Index;
  return nullptr;
}

TKDBExprToken* TKDBCompiledExpr::FindProcedure(const KString& Name, int32_t Index) {
  (void)Name;
  (void)Index;
  return nullptr;
}

bool TKDBCompiledExpr::CheckAccess(TKDBExprToken* SourceToken, TKDBExprToken* ColumnToken) {
  (void)SourceToken;
  (void)ColumnToken;
  return false;
}

void TKDBCompiledExpr::ResolveReference(TKDBExprToken* Token, TKDBTokenType ReferenceType,
                                        bool IncludeTemporary) {
  (void)Token;
  (void)ReferenceType;
  (void)IncludeTemporary;
}

void TKDBCompiledExpr::ReleaseToken(TKDBExprToken* Token) {
  (void)Token;
}

bool TKDBCompiledExpr::ColumnHasTextIndex(TKDBExprToken* Token) {
  (void)Token;
  return false;
}

void TKDBCompiledExpr::ResolveRowColumn(TKDBExprToken* Token) {
  if (Token != nullptr) Token->WriteTokenOperator(toNONE);
}

void TKDBCompiledExpr::TableFound(TKDBExprToken* Token) {
  (void)Token;
}

void TKDBCompiledExpr::ColumnFound(TKDBExprToken* Token) {
  (void)Token;
}

void TKDBCompiledExpr::FunctionFound(TKDBExprToken* Token) {
  (void)Token;
}

void TKDBCompiledExpr::ProcedureFound(TKDBExprToken* Token) {
  (void)Token;
}

int32_t TKDBCompiledExpr::GetRowSize() {
  return 0;
}

int32_t TKDBCompiledExpr::GetRowCount() {
  return 0;
}

KString TKDBCompiledExpr::GetPlanTableName() {
  return KString();
}

void TKDBCompiledExpr::OptimizeCondition(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  TKDBNodeChoice& choice = WriteChoice(Token);
  choice.OptimizeType = OptimizeRowScan;
  choice.OptimizeCount = 0;
  choice.OptimizeCost = 0;
  choice.OptimizeName.clear();
  choice.OptimizeHintName.clear();
}

void TKDBCompiledExpr::ExpressionChanged() {
  WriteCompiled(false);
}

void TKDBCompiledExpr::AfterCompile() {}

void TKDBCompiledExpr::AfterDecompile() {}

bool TKDBCompiledExpr::TableQualifierAllowed() {
  return false;
}

KString TKDBCompiledExpr::Build(TKDBExprToken* Token, bool Plan, bool PlanCosts, bool ShowParameterValues) {
  (void)Token;
  (void)Plan;
  (void)PlanCosts;
  (void)ShowParameterValues;
  return KString();
}

void TKDBCompiledExpr::Unlock() {}

}  // namespace kdb
