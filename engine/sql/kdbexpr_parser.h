// The recursive-descent SQL parser: expressions, queries, data types and built-in functions,
// with keyword dispatch to the statement and procedural-control parsers. Every routine starts
// on its first token, builds nodes with NewToken (positioned at the current token), returns the
// subtree it owns in a TKDBTokenPtr and leaves the lexer on the first token after what it read.
// Errors raise at once through the bound compiled expression (error 700); the partial subtree
// is freed on the way out. One parser per session, borrowed by each compiled expression.
//
// Extending it: statement and control parsers are member functions bound into the statement
// and control tables by BindStatementParsers and BindControlParsers (defined with the statement
// parsers); the routines here are the building blocks they use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "engine/sql/kdbexpr_lexer.h"

namespace kdb {

class TKDBExprParser;

// Deepest nesting of primaries (parentheses, arguments, sub-queries) and queries that a text may
// have: a recursive-descent parse must refuse deeper texts before the call stack runs out.
constexpr int32_t MaxParseNesting = 256;

// Parsing routine of a built-in function; Operator is the one the keyword table gave.
using TKDBFunctionParser = TKDBTokenPtr (TKDBExprParser::*)(TKDBTokenOperator Operator,
                                                            TKDBParseOptions Options);
// Parsing routine of a statement (the statement word still current).
using TKDBStatementParser = TKDBTokenPtr (TKDBExprParser::*)(TKDBParseOptions Options);
// Parsing routine of a procedural control (the control word still current); LabelName is the
// label read before it.
using TKDBControlParser = TKDBTokenPtr (TKDBExprParser::*)(TKDBParseOptions Options,
                                                           const KString& LabelName);

class TKDBExprParser : public TKDBExprLexer {
 public:
  // Binds the function, statement and control parsing routines.
  TKDBExprParser();

  // Entry points (after Initialize). The caller owns the result.
  //
  // One expression; the text must end after it ("end of expression" otherwise).
  TKDBTokenPtr ParseExpr(TKDBParseOptions Options);
  // SELECT ... or TABLE name into a ttQUERY with the fixed slots of kdbexpr_token.h.
  TKDBTokenPtr ParseQuery(TKDBParseOptions Options);

  // Expression levels, lowest precedence first.
  TKDBTokenPtr ParseOr(TKDBParseOptions Options);
  TKDBTokenPtr ParseAnd(TKDBParseOptions Options);
  TKDBTokenPtr ParseNot(TKDBParseOptions Options);
  // One comparison or predicate; not associative.
  TKDBTokenPtr ParseComparison(TKDBParseOptions Options);
  TKDBTokenPtr ParseAdditive(TKDBParseOptions Options);
  TKDBTokenPtr ParseMultiplicative(TKDBParseOptions Options);
  TKDBTokenPtr ParseSigned(TKDBParseOptions Options);
  TKDBTokenPtr ParsePrimary(TKDBParseOptions Options);
  // name "(" arguments ")" as a user-defined function call, or a column reference.
  TKDBTokenPtr ParseFunctionOrColumn(TKDBParseOptions Options);
  // name [. name|*] [ "[" subscript "]" ] [COLLATE name] [ASC|DESC].
  TKDBTokenPtr ParseColumnRef(TKDBParseOptions Options);
  // The procedure reference of CALL: name [ "(" arguments ")" ].
  TKDBTokenPtr ParseProcedureCall(TKDBParseOptions Options);
  // Raises "columns wildcard (*) not allowed" when Token is a "*" column reference.
  void CheckNotWildcard(const TKDBExprToken* Token);
  // Reads an interval qualifier (YEAR [TO MONTH], DAY TO SECOND, ...) into the data type and
  // subtype; False, reading nothing, when the current word starts none.
  bool ParseIntervalQualifier(int32_t& DataType, int32_t& SubType);

  // Query clauses.
  void ParseSelectColumn(TKDBExprToken* Column, TKDBParseOptions Options);
  TKDBTokenPtr ParseTableName(TKDBParseOptions Options);
  void ParseCorrelationName(TKDBExprToken* Token, bool Required);
  TKDBTokenPtr ParseFromSource(TKDBParseOptions Options);
  // Nil when no UNION, EXCEPT or INTERSECT is current.
  TKDBTokenPtr ParseSetOperation(TKDBParseOptions Options);
  TKDBTokenPtr ParseSetOperand(TKDBParseOptions Options, TKDBTokenOperator SetOperator);
  // RANGE (current) start [TO end] as a toRANGE clause.
  TKDBTokenPtr ParseRangeClause(TKDBParseOptions Options);
  TKDBTokenPtr ParseGroupByItem();
  TKDBTokenPtr ParseOrderByItem();
  TKDBTokenPtr ParseJoinCondition(TKDBParseOptions Options);
  TKDBTokenPtr ParseWhereCondition(TKDBParseOptions Options);
  TKDBTokenPtr ParseHavingCondition(TKDBParseOptions Options);

  // Data types. Fills the ttDATATYPE node Token (type, subtype, and slots for length,
  // precision, scale and collation); LengthRequired makes a varying type without "(" an error.
  // A missing type raises "data type" unless Optional, which answers False instead.
  bool ParseDataType(TKDBExprToken* Token, TKDBParseOptions Options, bool Optional, bool LengthRequired);
  // A ttCOLLATIONREF named by an identifier.
  TKDBTokenPtr ParseCollationName();
  // Appends four slots, each nil when absent: DATE FORMAT, TIME FORMAT [AM/PM literals],
  // DECIMAL CHAR, BOOLEAN TRUE/FALSE LITERAL.
  void ParseCastFormats(TKDBExprToken* Token);

  // Shared small pieces.
  //
  // One identifier, plain or quoted, as a node of TokenType named by it; ErrorExpected
  // (Description) otherwise.
  TKDBTokenPtr ParseObjectName(TKDBTokenType TokenType, KStringView Description);
  // Appends to Token a toCOLLATE clause (nil under poNoCollationRef or without COLLATE) and,
  // under poAllowDirection only, a toASC/toDESC clause or nil.
  void ParseCollateAndDirection(TKDBExprToken* Token, TKDBParseOptions Options);

  // Keyword dispatch: the routine bound to the operator the current word gives in the
  // statement (control) table; nil when the word is in no table or nothing is bound.
  TKDBTokenPtr DispatchStatement(TKDBParseOptions Options);
  TKDBTokenPtr DispatchControl(TKDBParseOptions Options, const KString& LabelName);

 protected:
  // Nesting: every routine that can recurse into itself through the grammar holds a guard for
  // its duration; the guard past MaxParseNesting levels raises "expression nested too deeply".
  class TNestingGuard {
   public:
    explicit TNestingGuard(TKDBExprParser& Parser);
    ~TNestingGuard() { --FParser.FNestingDepth; }
    TNestingGuard(const TNestingGuard&) = delete;
    TNestingGuard& operator=(const TNestingGuard&) = delete;

   private:
    TKDBExprParser& FParser;
  };

  // Node building.
  //
  // Appends Child (nil allowed) to Parent, which takes it over.
  static void AddArgument(TKDBExprToken* Parent, TKDBTokenPtr Child);
  static void AddNil(TKDBExprToken* Parent) { Parent->AddArgument(nullptr); }
  // A ttCLAUSE with the operator, positioned at the current token.
  TKDBTokenPtr NewClause(TKDBTokenOperator Operator = toNONE) { return NewToken(ttCLAUSE, Operator); }
  // A ttCONST of the data type with its text; Length is set for character and bytes types
  // when not negative.
  TKDBTokenPtr NewConstant(TKDBTokenType TokenType, int32_t DataType, KStringView Text, int32_t Length = -1);

  // Token reading.
  //
  // The text of the current identifier or quoted identifier, read past; ErrorExpected(What)
  // otherwise.
  KString ExpectName(KStringView What);
  // Reads past Keyword or ","; ErrorExpected("<Keyword> or ,") when neither is current.
  void ExpectKeywordOrComma(KStringView Keyword);
  // Reads past "(" then ")" when "(" is current: the optional empty parentheses of niladic
  // functions.
  void SkipEmptyParentheses();

  // Dispatch tables, indexed by operator minus the first operator of the group.
  void BindFunctionParsers();
  // Bound by the statement and procedural parsers.
  void BindStatementParsers();
  void BindControlParsers();
  void BindStatement(TKDBTokenOperator Operator, TKDBStatementParser Parser);
  void BindControl(TKDBTokenOperator Operator, TKDBControlParser Parser);

 private:
  using TKDBOperandParser = TKDBTokenPtr (TKDBExprParser::*)(TKDBParseOptions Options);
  // Answers the operator at the parser's current token, or toNONE. A plain function: every
  // operand of an expression passes through each level, which must cost no wrapper per call.
  using TKDBOperatorReader = TKDBTokenOperator (*)(TKDBExprParser& Parser);
  // One left-associative level: operands by Operand; ReadOperator answers the operator at the
  // current token (toNONE ends the level), which is then read past.
  TKDBTokenPtr ParseBinaryLevel(TKDBParseOptions Options, TKDBOperandParser Operand,
                                TKDBOperatorReader ReadOperator);
  // Full expressions separated by "," up to ")" (read past), the "(" already read; none when
  // ")" comes at once.
  void ParseCallArguments(TKDBExprToken* Token, TKDBParseOptions Options);
  TKDBTokenPtr ParseSubQuery(TKDBParseOptions Options);
  TKDBTokenPtr ParseParenthesized(TKDBParseOptions Options);
  TKDBTokenPtr ParseIntervalConstant();
  TKDBTokenPtr ParseNumber();
  TKDBTokenPtr ParsePredicate(TKDBTokenPtr Operand, TKDBParseOptions Options);
  void ParseTypeLength(TKDBExprToken* Token, bool Fixed, bool LengthRequired);
  void ParsePrecisionAndScale(TKDBExprToken* Token, bool NilsWithout);
  void ParseOptionalCollation(TKDBExprToken* Token);
  void ParseFromList(TKDBExprToken* Query, TKDBParseOptions Options);

  // Built-in function routines (the function table binds each operator to one of these).
  TKDBTokenPtr ParseAggregateFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCountFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseListFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseUnaryFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseBinaryFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseSubstringFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseReplaceFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseNiladicFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCurrentDateFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCardinalityFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCastFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseTrimFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseBlankTrimFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseExtractFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseRoundFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseRandFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseQuotedStrFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseInTransactionFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseIfFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseNullIfFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCoalesceFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseExistsFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCaseFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCursorFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseColumnNameFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseStatementFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  // "(" additive {separator additive} [optional-separator additive] ")": Separators[i] is the
  // word that may stand for the "," before argument i + 1 (empty: "," only); the optional
  // argument comes after OptionalSeparator or ",". ParseArgumentsInside starts after the "(".
  void ParseArguments(TKDBExprToken* Node, TKDBParseOptions Options,
                      std::initializer_list<KStringView> Separators, KStringView OptionalSeparator = u"");
  void ParseArgumentsInside(TKDBExprToken* Node, TKDBParseOptions Options,
                            std::initializer_list<KStringView> Separators,
                            KStringView OptionalSeparator = u"");
  // The function node positioned at the keyword, with the data type the parser gives it; the
  // keyword is read past.
  TKDBTokenPtr NewFunction(TKDBTokenOperator Operator);

  int32_t FNestingDepth = 0;
  std::array<TKDBFunctionParser, LastFunctionOperator - FirstFunctionOperator + 1> FFunctionsTable{};
  std::array<TKDBStatementParser, LastStatementOperator - FirstStatementOperator + 1> FStatementsTable{};
  std::array<TKDBControlParser, LastControlOperator - FirstControlOperator + 1> FControlsTable{};

  // ---- Statements, procedural controls, blocks and routines --------------------------------
  // (kdbexpr_parse_stmt*.cpp). Every routine starts on its first word and reads it itself; a
  // routine whose result may be nil reads nothing when its first word is absent.
 public:
  // One SQL statement: dispatched by its first word; then the terminator (required under
  // poRequireLineTerm, else optional) and the end of the text.
  TKDBTokenPtr ParseStatement(TKDBParseOptions Options);
  // One procedural control (a ttCONTROL); LabelName is the label read before it. Under
  // poRequireLineTerm the terminator must follow and is read.
  TKDBTokenPtr ParseControl(TKDBParseOptions Options, const KString& LabelName);
  // Whole routine texts: FUNCTION, PROCEDURE, SCRIPT, JOB or TRIGGER first, then the routine
  // token with its six slots (parameters, row variables, result, -, external module, body).
  TKDBTokenPtr ParseFunctionRoutine(TKDBParseOptions Options);
  TKDBTokenPtr ParseProcedureRoutine(TKDBParseOptions Options);
  TKDBTokenPtr ParseScriptRoutine(TKDBParseOptions Options);
  TKDBTokenPtr ParseJobRoutine(TKDBParseOptions Options);
  TKDBTokenPtr ParseTriggerRoutine(TKDBParseOptions Options);

  // Blocks: under poRequireNamedBlock a BEGIN ... END block named LabelName, otherwise a bare
  // statement list that leaves its closing words to the control around it.
  TKDBTokenPtr ParseBlock(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseNamedBlock(TKDBParseOptions Options);
  // "label:" before a statement; empty when the current word starts a statement itself.
  void ParseLabel(KString& LabelName);

  // Names and the pieces of definitions.
  //
  // [database.][schema.]name as a ttTABLE whose DatabaseName starts as DatabaseName.
  TKDBTokenPtr ParseTableObjectName(TKDBParseOptions Options, KStringView DatabaseName = u"");
  TKDBTokenPtr ParsePrivilege();
  // "(" column {"," column} ")" as a clause of ttCOLUMN, or nil (see poColumnsRequired and
  // poColumnsNotAllowed).
  TKDBTokenPtr ParseColumnNameList(TKDBParseOptions Options);
  // A column definition: the name, then ParseColumnBody. Altering: inside ALTER TABLE, where
  // AT and NO also end the constraint list and ")" does not.
  TKDBTokenPtr ParseColumnDefinition(TKDBParseOptions Options, bool Altering);
  // Slots 0 to 5 of a column: data type, COMPRESSION, the value clause, NOT NULL, the
  // constraint list and DESCRIPTION.
  void ParseColumnBody(TKDBExprToken* Column, TKDBParseOptions Options, bool Altering);
  TKDBTokenPtr ParseCompressionClause();
  TKDBTokenPtr ParseDefaultClause(bool RequireKeyword);
  TKDBTokenPtr ParseGeneratedClause();
  TKDBTokenPtr ParseComputedClause();
  TKDBTokenPtr ParseNotNullClause();
  TKDBTokenPtr ParseDescriptionClause();
  // [CONSTRAINT name] body: a ttCONSTRAINT with five slots.
  TKDBTokenPtr ParseConstraint(TKDBParseOptions Options);
  // The body of a constraint into Constraint's first five slots.
  void ParseConstraintBody(TKDBExprToken* Constraint, TKDBParseOptions Options);
  TKDBTokenPtr ParseConstraintError();
  // Appends the ON UPDATE and ON DELETE actions (each nil when absent).
  void ParseReferentialActions(TKDBExprToken* Token);
  TKDBTokenPtr ParseWhenClause(TKDBParseOptions Options);
  TKDBTokenPtr ParseParameterList(TKDBParseOptions Options);
  TKDBTokenPtr ParseReturnsClause(TKDBParseOptions Options);
  TKDBTokenPtr ParseDayList();
  TKDBTokenPtr ParseMonthList();
  TKDBTokenPtr ParseDayOfWeek();
  // NO BACKUP FILES as a Boolean TRUE constant, else nil.
  TKDBTokenPtr ParseNoBackupFiles();

  // Tables and indexes: slots 1 to 17 (or 0 to 7) of a CREATE or ALTER statement token.
  void ParseTableBody(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseTableAlterations(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseTableOptions(TKDBExprToken* Token);
  void ParseIndexDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseTextIndexDefinition(TKDBExprToken* Token, TKDBParseOptions Options);

 private:
  // Definition statements (the statement word current).
  TKDBTokenPtr ParseCreateStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseAlterStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseCreateOrAlter(TKDBParseOptions Options, bool Creating);
  TKDBTokenPtr ParseDropStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseRenameStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseEnableStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseDisableStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseEnableOrDisable(TKDBParseOptions Options, bool Enabling);
  TKDBTokenPtr ParseSetStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseResetStatement(TKDBParseOptions Options);
  // The object definitions after the kind word, into the statement token.
  void ParseDatabaseDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseUserDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseRoleDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseModuleDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseTextFilterDefinition(TKDBExprToken* Token, TKDBParseOptions Options, bool Creating);
  void ParseModuleUserDefinition(TKDBExprToken* Token, TKDBTokenType TokenType, KStringView Description,
                                 bool Creating);
  void ParseJobDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseJobSchedule(TKDBExprToken* Token);
  void ParseTriggerDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseViewDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseFunctionDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseProcedureDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  void ParseStoreDefinition(TKDBExprToken* Token, TKDBParseOptions Options);
  // DESCRIPTION, VERSION and ATTRIBUTES of routines and views, each nil when absent.
  void ParseVersionedOptions(TKDBExprToken* Token, bool WithVersion);
  // The routine slots shared by the routine texts and the CREATE statements.
  void ParseFunctionSlots(TKDBExprToken* Routine, TKDBParseOptions Options);
  void ParseProcedureSlots(TKDBExprToken* Routine, TKDBParseOptions Options);
  void ParseTriggerSlots(TKDBExprToken* Routine, TKDBParseOptions Options);
  void ParseJobSlots(TKDBExprToken* Routine, TKDBParseOptions Options);
  void ParseScriptSlots(TKDBExprToken* Routine, TKDBParseOptions Options);
  // EXTERNAL NAME module or a named block: slots 4 and 5 of a function or procedure.
  void ParseRoutineBody(TKDBExprToken* Routine, TKDBParseOptions Options);
  void ParseModuleAndDescription(TKDBExprToken* Token, bool Creating);
  TKDBTokenPtr ParseRoutineText(KStringView Word, TKDBTokenType TokenType, KStringView Description,
                                TKDBParseOptions Options,
                                void (TKDBExprParser::*Slots)(TKDBExprToken*, TKDBParseOptions));

  void ParseIndexHead(TKDBExprToken* Token, TKDBParseOptions Options, bool TextIndex);
  // One alteration of ALTER TABLE and the LIKE element of CREATE TABLE.
  TKDBTokenPtr ParseTableAlteration(TKDBParseOptions Options);
  TKDBTokenPtr ParseLikeTable(TKDBParseOptions Options);

  // Other statements.
  TKDBTokenPtr ParseSelectStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseInsertStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseUpdateStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseDeleteStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseEmptyStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseGrantStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseRevokeStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseGrantOrRevoke(TKDBParseOptions Options, bool Granting);
  TKDBTokenPtr ParseBackupStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseRestoreStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseCompareStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseMigrateStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseRepairStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseVerifyStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseOptimizeStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseImportStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseExportStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseImportOrExport(TKDBParseOptions Options, bool Importing);
  TKDBTokenPtr ParseDisconnectStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseRemoveStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseServerSessionStatement(TKDBTokenOperator Operator);
  TKDBTokenPtr ParsePublishStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseUnpublishStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseSaveUpdatesStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseLoadUpdatesStatement(TKDBParseOptions Options);
  TKDBTokenPtr ParseCopyFileStatement(TKDBParseOptions Options);
  // A new statement token positioned at the statement word, which is read past.
  TKDBTokenPtr NewStatement(TKDBTokenOperator Operator, int32_t ObjectKind = 0);
  // INSERT, UPDATE and DELETE carry their target in a query-shaped body: a ttQUERY with its two
  // leading clauses, and a FROM clause holding the table as a FROM source.
  TKDBTokenPtr NewStatementBody();
  TKDBTokenPtr ParseTargetFrom(TKDBParseOptions Options, bool WithCorrelation);
  // WHERE condition as a clause holding it, or nil.
  TKDBTokenPtr ParseWhereClause(TKDBParseOptions Options);
  // [INCLUDE CATALOG [ONLY] [RESET PUBLISHED TABLES]] of BACKUP and RESTORE: two (three with
  // WithReset) slots; ONLY is refused after a TABLES list.
  void ParseIncludeCatalog(TKDBExprToken* Statement, bool HasTables, bool WithReset);
  // name StoreWord STORE store: a name of TokenType and a ttSTORE, appended to Token.
  void ParseStoredName(TKDBExprToken* Token, TKDBTokenType TokenType, KStringView Description,
                       KStringView StoreWord);
  // [TABLES table {"," table}] with DatabaseName preset, or nil.
  TKDBTokenPtr ParseTablesList(TKDBParseOptions Options, const KString& DatabaseName);
  // A clause (or a TRUE constant) when the words follow in order, else nil; only the first word
  // decides, the rest are required.
  TKDBTokenPtr ParseFlagClause(std::initializer_list<KStringView> Words);
  TKDBTokenPtr ParseFlagConstant(std::initializer_list<KStringView> Words, bool Boolean);
  // Word then a primary, or nil without Word; further words between them are required.
  TKDBTokenPtr ParseWordValue(std::initializer_list<KStringView> Words);
  TKDBTokenPtr NewBooleanConstant(bool Value);
  // The current token is a plain identifier equal to one of Words.
  bool IsAnyKeyword(std::initializer_list<KStringView> Words) const;
  // CODE code MESSAGE message (after ERROR) as two slots of Clause.
  void ParseErrorCodeAndMessage(TKDBExprToken* Clause);

  // Procedural controls (the control word current).
  TKDBTokenPtr ParseDeclareControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseRaiseControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseSetControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseLogControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseAbortControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseIfControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseCaseControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseLoopControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseRepeatControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseWhileControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseIterateControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseLeaveControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseRetryControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseCallControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseUseControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseStartTransactionControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseCommitControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseRollbackControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseExecuteControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParsePrepareControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseUnprepareControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseOpenControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseCloseControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseFetchControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseRefreshControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseCursorInsertControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseCursorUpdateControl(TKDBParseOptions Options, const KString& LabelName);
  TKDBTokenPtr ParseCursorDeleteControl(TKDBParseOptions Options, const KString& LabelName);
  // [USING value {"," value}] as a clause, empty without USING.
  TKDBTokenPtr ParseUsingValues(TKDBParseOptions Options);
  // The pairs of FETCH (values read by ParsePrimary after INTO) and of the cursor INSERT (by
  // ParseOr inside VALUES (...)): an optional column list, then values matched by position.
  void ParseColumnPairs(TKDBExprToken* Pairs, TKDBParseOptions Options, bool Columns,
                        TKDBOperandParser Value);
  // A new control token positioned at the control word, which is read past.
  TKDBTokenPtr NewControl(TKDBTokenOperator Operator);
  // The bare statement list of a branch or loop body.
  TKDBTokenPtr ParseStatementList(TKDBParseOptions Options);
  // END <Word> of a loop, then the optional repeated label.
  void ParseLoopEnd(KStringView Word, const KString& LabelName);
  // Under poConvertDynamic, a name read as a column or function reference becomes a character
  // constant holding the name.
  TKDBTokenPtr ConvertDynamicName(TKDBTokenPtr Token, TKDBParseOptions Options);
  // Statements of a named block or a section until one of the closing words.
  void ParseBlockStatements(TKDBExprToken* Clause, TKDBParseOptions Options, bool NamedBlock, bool Section);
};

// Object kinds of definition statements: the TokenID of a ttDYNSTATEMENT. Parser, validator,
// builder and executor share these numbers.
constexpr int32_t ObjectKindDatabase = 1;
constexpr int32_t ObjectKindFunction = 3;
constexpr int32_t ObjectKindIndex = 4;
constexpr int32_t ObjectKindJob = 5;
constexpr int32_t ObjectKindStore = 6;
constexpr int32_t ObjectKindMigrator = 7;
constexpr int32_t ObjectKindProcedure = 8;
constexpr int32_t ObjectKindRole = 9;
constexpr int32_t ObjectKindTable = 10;
constexpr int32_t ObjectKindTextFilter = 11;
constexpr int32_t ObjectKindTextIndex = 12;
constexpr int32_t ObjectKindTrigger = 13;
constexpr int32_t ObjectKindUser = 14;
constexpr int32_t ObjectKindView = 15;
constexpr int32_t ObjectKindWordGenerator = 16;
constexpr int32_t ObjectKindModule = 17;
constexpr int32_t ObjectKindSessionStatistics = 18;
constexpr int32_t ObjectKindDefaults = 19;
constexpr int32_t ObjectKindGenerated = 20;
constexpr int32_t ObjectKindBackupsStore = 21;
constexpr int32_t ObjectKindFilesStore = 22;
constexpr int32_t ObjectKindUpdatesStore = 23;
constexpr int32_t ObjectKindInformationCollate = 24;
constexpr int32_t ObjectKindStatementLogging = 25;

// TokenID of the schedule clause of a job.
constexpr int32_t ScheduleOnce = 0;
constexpr int32_t ScheduleDaily = 1;
constexpr int32_t ScheduleWeekly = 2;
constexpr int32_t ScheduleMonthly = 3;
constexpr int32_t ScheduleEveryDays = 4;
constexpr int32_t ScheduleEveryWeeks = 5;
constexpr int32_t ScheduleHourly = 6;
constexpr int32_t ScheduleEveryHours = 7;
constexpr int32_t ScheduleEveryMinutes = 8;
constexpr int32_t ScheduleAtServerStart = 9;

// TokenID of a ttTRIGGER: the event it fires on.
constexpr int32_t TriggerEventInsert = 1;
constexpr int32_t TriggerEventUpdate = 2;
constexpr int32_t TriggerEventDelete = 3;
constexpr int32_t TriggerEventAll = 4;
constexpr int32_t TriggerEventLoadUpdate = 5;

// Slots of a routine token (ttFUNCTION, ttPROCEDURE, ttSCRIPT, ttJOB, ttTRIGGER).
constexpr int32_t RoutineParamsSlot = 0;
constexpr int32_t RoutineRowVariablesSlot = 1;
constexpr int32_t RoutineResultSlot = 2;
constexpr int32_t RoutineModuleSlot = 4;
constexpr int32_t RoutineBodySlot = 5;
// Slots of a ttBLOCK.
constexpr int32_t BlockDeclarationsSlot = 0;
constexpr int32_t BlockStatementsSlot = 1;
constexpr int32_t BlockReturnSlot = 2;
constexpr int32_t BlockSectionSlot = 3;
// TokenID of a block's section clause.
constexpr int32_t BlockSectionFinally = 0;
constexpr int32_t BlockSectionException = 1;

}  // namespace kdb
