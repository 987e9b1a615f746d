// The base of every piece of SQL text the engine compiles (column expressions, checks,
// triggers, views, routines, filters, prepared statements, scripts): the text, the tree compiled
// from it, and the overridable hooks through which the session's parser, validator and builder
// work in the context the subclass stands in (a catalog, a table, a running statement).
// Every syntax or semantic error of the text leaves through RaiseError as engine error 700.
// The class parses nothing itself: Parse and Validate are hooks, nil and nothing here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbtype.h"
#include "engine/sql/kdbexpr_choices.h"
#include "engine/sql/kdbexpr_token.h"

namespace kdb {

class TKDBExprParser;
class TKDBExprValidater;
class TKDBExprBuilder;

// Error code of every SQL syntax and semantic error.
constexpr int32_t SQLErrorCode = 700;

// States: not compiled (no tree, or a tree installed by WriteTokens marks it compiled) and
// compiled. WriteCompiled(True) runs Parse, Validate and AfterCompile; on any failure the tree
// is cleared and Compiled stays False. WriteCompiled(False) clears the tree and runs
// AfterDecompile. A changed text (WriteExpression, Load, ExpressionChanged) decompiles.
// Compiling is not re-entrant: writing Compiled from a hook while a compile runs does nothing.
//
// A subclass that overrides ReleaseToken calls Clear in its own destructor: by the time the base
// destructor runs, only the base hooks are left.
//
// Parser, Validater and Builder are borrowed from the owner (the session or configuration);
// the expression never frees them. Subclasses use them in their Parse, Validate and Build
// overrides.
class TKDBCompiledExpr : public TKDBExpr {
 public:
  explicit TKDBCompiledExpr(bool OwnsTokens = true);
  ~TKDBCompiledExpr() override;
  TKDBCompiledExpr(const TKDBCompiledExpr&) = delete;
  TKDBCompiledExpr& operator=(const TKDBCompiledExpr&) = delete;

  const KString& ReadExpression() const { return FExpression; }
  // A text that differs (case-sensitive) is stored and ExpressionChanged runs; an equal text
  // keeps the compiled tree.
  void WriteExpression(KStringView Value);
  int32_t ReadExpressionLength() const { return FExpressionLength; }
  bool ReadCompiled() const { return FCompiled; }
  // True from the start of a compile or decompile to its end (AfterCompile runs inside).
  bool ReadCompiling() const { return FCompiling; }
  void WriteCompiled(bool Value);
  void Compile() { WriteCompiled(true); }
  void Decompile() { WriteCompiled(false); }

  bool ReadCostOptimization() const { return FCostOptimization; }
  void WriteCostOptimization(bool Value) { FCostOptimization = Value; }
  double ReadNoIndexThreshhold() const { return FNoIndexThreshhold; }
  void WriteNoIndexThreshhold(double Value) { FNoIndexThreshhold = Value; }
  // The terminator the statement, control and block parsers expect; ";" at creation.
  char16_t ReadLineTerm() const { return FLineTerm; }
  void WriteLineTerm(char16_t Value) { FLineTerm = Value; }
  // When non-zero, reported for every error instead of the position found in the text (texts
  // run by EXECUTE IMMEDIATE point at the statement that ran them).
  int32_t ReadStartLine() const { return FStartLine; }
  void WriteStartLine(int32_t Value) { FStartLine = Value; }
  int32_t ReadStartColumn() const { return FStartColumn; }
  void WriteStartColumn(int32_t Value) { FStartColumn = Value; }

  // Borrowed from the owner, which outlives the expression.
  TKDBExprParser* ReadParser() const { return FParser; }
  void WriteParser(TKDBExprParser* Value) { FParser = Value; }
  TKDBExprValidater* ReadValidater() const { return FValidater; }
  void WriteValidater(TKDBExprValidater* Value) { FValidater = Value; }
  TKDBExprBuilder* ReadBuilder() const { return FBuilder; }
  void WriteBuilder(TKDBExprBuilder* Value) { FBuilder = Value; }

  // The plan text of the whole tree: Build(Tokens, True, CostOptimization, True).
  KString ReadPlan();

  // Overrides of TKDBExpr.
  //
  // Raises EKDBException 700 "An error was found in the <type name> at line <l> and column <c>
  // (<Msg>)"; StartLine and StartColumn, when set, replace Line and Column.
  [[noreturn]] void RaiseError(const KString& Msg, int32_t Line, int32_t Column) override;
  // The base rule, then: a tree marks the expression compiled without parsing, and the text
  // becomes the TokenConstant of the tree's upper token (empty without one); nil empties the
  // text and decompiles.
  void WriteTokens(TKDBExprToken* Value) override;
  // TKDBExpr's size plus 2 bytes per character of the text.
  int64_t ReadMemorySize() const override;
  // ReleaseToken for every node of an owned tree, children first, then the base rule.
  void Clear() override;
  // The base rule; from another compiled expression also the text, and Compiled as the other's
  // with CopyReferences, else False.
  void Assign(TKDBExpr& FromExpr, bool CopyReferences) override;
  // The two texts equal ignoring case, after trailing blanks and then trailing CR LF pairs are
  // removed from each.
  bool Compare(TKDBExpr& ExprToCompare) override;
  // The text alone, as one stream string; the tree is never stored. Load of a different text
  // stores it and decompiles.
  void Save(TKDBStream& Stream) override;
  void Load(TKDBStream& Stream) override;

  // Renames every node of SymbolType named OldName (ignoring case) to NewName, and patches the
  // name written at each node's place: the last part of the dotted name there, quoted if it was
  // quoted or if NewName needs quotes; qualifiers stay as written. Compiles first.
  void RenameSymbols(TKDBTokenType SymbolType, KStringView OldName, KStringView NewName);

  // Condition preparation of filters and query conditions; each does nothing unless compiled.
  //
  // Comparisons get the column on the left (one whose other side reads columns of other
  // tables, as a join's does, is only read turned round through the choices; the tree keeps it
  // as written); character comparisons with a constant take the
  // case-insensitive flag, and a constant ending in "*" becomes a prefix match (or, for "*"
  // alone, IS NOT NULL under = and IS NULL under <>) unless NoPartialMatch; then NOT is pushed
  // down. Reversed: the condition is a join's driven the other way round than written, every
  // comparison read reversed (as ReverseComparisons would turn it) before the rules above.
  void Normalize(bool CaseInsensitiveMatch, bool NoPartialMatch, bool Reversed = false);
  // Column references bound to another source than TargetTableToken become linked column
  // references, and back.
  void SetupLinkedColumns(TKDBExprToken* TargetTableToken);
  // Frees the filter bitmap of every condition node.
  void ResetBitmaps();
  // Annotates every condition with its access (row scan, partial, index), orders AND chains
  // best first and demotes index accesses that cost more than scanning. All of it goes into the
  // choices, the order of the chains too: the tree stays as it was written, so a statement's tree
  // held for another run starts each choice from the same text prepared afresh would.
  virtual void Optimize();

  // The optimiser's choices over the tree: those the last Optimize made, or the kept ones
  // UseKeptChoices gave since. Nothing is chosen over a tree not optimised: every node reads as
  // the defaults. The choices go with the tree they were made over (a new tree, a normalisation,
  // Clear, the next Optimize drop them).
  const TKDBOptimizeChoices& ReadChoices() const {
    return FKeptChoices != nullptr ? *FKeptChoices : FChoices;
  }
  const TKDBNodeChoice& ReadChoice(const TKDBExprToken* Token) const { return ReadChoices().Read(Token); }
  // The operands an AND node of the condition is evaluated in, first the left one: the order the
  // optimiser chose, else the tree's own. Every walk in evaluation order reads them here.
  TKDBExprToken* ReadArrangedLeft(const TKDBExprToken* Token) const { return ReadChoices().LeftOf(Token); }
  TKDBExprToken* ReadArrangedRight(const TKDBExprToken* Token) const { return ReadChoices().RightOf(Token); }
  // The operator a node is evaluated with: a comparison the normalisation turned round reads
  // mirrored (with its operands from ReadArrangedLeft and ReadArrangedRight), else the node's own.
  TKDBTokenOperator ReadArrangedOperator(const TKDBExprToken* Token) const { return ReadChoices().OperatorOf(Token); }
  // The node's choice to write, for the optimiser and its OptimizeCondition hook.
  TKDBNodeChoice& WriteChoice(const TKDBExprToken* Token) { return FChoices.Write(Token); }
  // The optimiser's order for the AND node whose choice (from WriteChoice) is Choice: Left
  // evaluated first, then Right (nodes of the tree).
  void ArrangeOperands(TKDBNodeChoice& Choice, TKDBExprToken* Left, TKDBExprToken* Right) {
    FChoices.Arrange(Choice, Left, Right);
  }
  // Choices made over this very tree before, which no value can change, stand for the
  // optimiser's until the tree or the choices are dropped. Shared with their keeper (a plan),
  // which may be made again while this expression still reads them.
  void UseKeptChoices(std::shared_ptr<const TKDBOptimizeChoices> Kept) { FKeptChoices = std::move(Kept); }
  // Whether Kept turns the very comparisons the last Normalize turned: the same tree linked to
  // another table turns others, and kept choices stand only for the same turns.
  bool TurnsAsKept(const TKDBOptimizeChoices& Kept) const;

  // Hooks. The base behaviour is given at each; subclasses override what their context needs.
  //
  // A new tree for the text, handed to the expression; nil here.
  virtual TKDBExprToken* Parse();
  // Validates Tokens; nothing here.
  virtual void Validate();
  // For a ttCOLUMNREF inside a query: the DatabaseName of the enclosing query's first FROM
  // source; otherwise empty.
  virtual KString GetDefaultDatabaseName(TKDBExprToken* Token);
  // The SourceName of the first FROM source of the enclosing query; otherwise empty.
  virtual KString GetDefaultSchemaName(TKDBExprToken* Token);
  // The Name of the first FROM source of the enclosing query; otherwise empty.
  virtual KString GetDefaultTableName(TKDBExprToken* Token);
  // Makes the database of a USE token current for name resolution (nil: back to the
  // expression's own), and undoes it; nothing here.
  virtual void BeginUseDatabase(TKDBExprToken* Token);
  virtual void EndUseDatabase(TKDBExprToken* Token);
  // Replaces the star select column at Position by column references of SourceToken's table
  // (every FROM source when nil), freeing SelectColumn and advancing Position; nothing here.
  virtual void ExpandAllColumns(TKDBExprToken* QueryToken, TKDBExprToken* SourceToken, int32_t& Position,
                                TKDBExprToken* SelectColumn);
  // Adds a column reference for every column of the table to ColumnList; nothing here.
  virtual void ExpandInsertColumns(TKDBExprToken* TableToken, TKDBExprToken* ColumnList);
  // Opens the database a token's DatabaseName names (setting DatabaseOpen), and closes it;
  // nothing here.
  virtual void OpenTokenDatabase(TKDBExprToken* Token);
  virtual void CloseTokenDatabase(TKDBExprToken* Token);
  // A new token (the caller frees it) describing parameter Index (from 0) of the stored
  // function or procedure Name; nil when there is none. Nil here.
  virtual TKDBExprToken* FindFunction(const KString& Name, int32_t Index);
  virtual TKDBExprToken* FindProcedure(const KString& Name, int32_t Index);
  // Whether the table of a FROM source has a column named like the unqualified column
  // reference; False here.
  virtual bool CheckAccess(TKDBExprToken* SourceToken, TKDBExprToken* ColumnToken);
  // Resolves a reference of the given kind and copies what it refers to (position and type)
  // into Token; IncludeTemporary lets temporary tables and views count. Nothing here.
  virtual void ResolveReference(TKDBExprToken* Token, TKDBTokenType ReferenceType, bool IncludeTemporary);
  // Called for each node when the tree is cleared; nothing here.
  virtual void ReleaseToken(TKDBExprToken* Token);
  // Whether the referenced column has a text index, as CONTAINS needs; False here.
  virtual bool ColumnHasTextIndex(TKDBExprToken* Token);
  // Resolves a row-identifier column reference; here the token's operator becomes toNONE.
  virtual void ResolveRowColumn(TKDBExprToken* Token);
  // The validator found a reference of that kind; nothing here.
  virtual void TableFound(TKDBExprToken* Token);
  virtual void ColumnFound(TKDBExprToken* Token);
  virtual void FunctionFound(TKDBExprToken* Token);
  virtual void ProcedureFound(TKDBExprToken* Token);
  // Row size and row count of the scanned table, the optimizer's costs; 0 here.
  virtual int32_t GetRowSize();
  virtual int32_t GetRowCount();
  // The table name a row scan shows in the plan; empty here.
  virtual KString GetPlanTableName();
  // Chooses the access of one condition; here a row scan without counts, costs or names.
  virtual void OptimizeCondition(TKDBExprToken* Token);
  // The text changed: decompiles.
  virtual void ExpressionChanged();
  virtual void AfterCompile();
  virtual void AfterDecompile();
  // Whether a column qualifier may be read (and dropped) when the parse options do not keep
  // qualifiers; False here, so such a qualifier is an error.
  virtual bool TableQualifierAllowed();
  // SQL text (Plan False) or plan text of Token, the whole tree when nil; empty here.
  virtual KString Build(TKDBExprToken* Token, bool Plan, bool PlanCosts, bool ShowParameterValues);
  // Releases what validation locked; nothing here.
  virtual void Unlock();

 private:
  void ReleaseTokens();
  void InstallTokens(TKDBExprToken* Tree);
  // The choices start afresh from the normalisation's turns alone.
  void ChooseTurns();
  // The tree may change: every choice goes, the normalisation's turns too.
  void DropChoices() noexcept {
    FChoices.Clear();
    FKeptChoices.reset();
    FTurned.clear();
  }

  // Keyed by nodes of FTokens: made by Optimize (the turns by Normalize, and again by each
  // Optimize), dropped whenever the tree may change.
  TKDBOptimizeChoices FChoices;
  // The comparisons the last Normalize turned round (nodes of FTokens, borrowed): each Optimize
  // starts its choices from them.
  std::vector<const TKDBExprToken*> FTurned;
  // Shared with a plan; null unless UseKeptChoices gave some since the last drop.
  std::shared_ptr<const TKDBOptimizeChoices> FKeptChoices;

  KString FExpression;
  int32_t FExpressionLength = 0;
  bool FCompiled = false;
  bool FCompiling = false;
  bool FCostOptimization = false;
  double FNoIndexThreshhold = 0;
  char16_t FLineTerm = u';';
  int32_t FStartLine = 0;
  int32_t FStartColumn = 0;
  TKDBExprParser* FParser = nullptr;        // borrowed
  TKDBExprValidater* FValidater = nullptr;  // borrowed
  TKDBExprBuilder* FBuilder = nullptr;      // borrowed
};

}  // namespace kdb
