// Catalog expressions: the compiled texts of catalog objects. Their hooks bind the session's
// parser, validator and builder, switch catalogs for USE and database-qualified names, and
// hand every name to the catalog's resolver; a failure there leaves as error 700 at the token.
#include <utility>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbstring_scanner.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

namespace {

// Texts of a routine written before this version convert their dynamic statements on parsing.
constexpr Currency DynamicConversionVersion = Currency::FromRaw(20400);

// The row variable of a trigger statement's row clause with that kind (0 old, 1 new).
TKDBExprToken* RowVariable(TKDBExprToken* Trigger, int32_t Kind) {
  // The row clause is argument 1 of the trigger token. A null trigger and a missing clause both
  // leave rows null, which the loop condition turns into a null result.
  TKDBExprToken* rows = Trigger != nullptr ? Trigger->ReadArgument(1) : nullptr;
  for (int32_t index = 0; rows != nullptr && index < rows->ReadNumArguments(); ++index) {
    TKDBExprToken* row = rows->ReadArgument(index);
    if (row != nullptr && row->ReadTokenType() == ttROWVARIABLE && row->ReadTokenID() == Kind) return row;
  }
  return nullptr;
}

// The text of Tree in one line (or its plan, annotated from Choices), as an expression or a
// statement; the builder is left empty and without the choices. Nothing without a builder or a
// tree.
KString BuildText(TKDBExprBuilder* Builder, TKDBExprToken* Tree, bool Plan, bool PlanCosts,
                  bool ShowParameterValues, bool Statement, const TKDBOptimizeChoices& Choices) {
  if (Builder == nullptr || Tree == nullptr) return {};
  // Takes the choices away from the builder on every way out, also when building throws. The
  // builder can be the session's and outlive this call, while Choices belongs to the caller, so a
  // pointer left behind could dangle.
  struct TChoicesLent {
    TKDBExprBuilder& Builder;
    ~TChoicesLent() { Builder.WriteChoices(nullptr); }
  } lent{*Builder};
  Builder->WriteChoices(&Choices);
  // Clears what an earlier use may have left, for instance a build that threw before reaching its
  // own final clear.
  Builder->ClearExpr();
  // All output settings are written on every call because a shared builder may still carry those
  // of its previous user.
  Builder->WriteIndentationLevel(-1);
  Builder->WriteIncludeLineBreaks(false);
  Builder->WriteIncludePlan(Plan);
  Builder->WriteIncludePlanCosts(PlanCosts);
  Builder->WriteIncludeParameterValues(ShowParameterValues);
  if (Statement)
    Builder->BuildStatement(Tree);
  else
    Builder->BuildExpr(Tree);
  // The text is held in a variable of its own before the builder is cleared, so the clear cannot
  // take it away.
  KString text = Builder->ReadExpressionLiteral();
  Builder->ClearExpr();
  return text;
}

}  // namespace

// ---- TKDBCatalogExpr -------------------------------------------------------------------------

TKDBCatalogExpr::TKDBCatalogExpr(TKDBConfigObject* ParentObject, bool OwnsTokens)
    : TKDBCompiledExpr(OwnsTokens), FParent(ParentObject) {}

TKDBCatalogExpr::~TKDBCatalogExpr() {
  // ReleaseToken is overridden: the tree must go while this class's hooks still run. A view
  // that cannot be released is left to its list; a destructor never throws.
  try {
    Clear();
  } catch (...) {
  }
}

void TKDBCatalogExpr::WriteCatalog(TKDBCatalog* Value) {
  // The first catalog that is not null also becomes the original and stays so. Writing A and then
  // B leaves B current and A original, and RestoreCatalog goes back to A.
  FCatalog = Value;
  if (FOriginalCatalog == nullptr) FOriginalCatalog = Value;
}

void TKDBCatalogExpr::RestoreCatalog() {
  // Undoes every switch made since the first WriteCatalog. If no catalog was ever written, the
  // current one becomes null.
  FCatalog = FOriginalCatalog;
}

TKDBConfig* TKDBCatalogExpr::CatalogConfig() const {
  // Follows the current catalog, not the original one, so callers that need the original's
  // configuration must call RestoreCatalog first.
  return FCatalog != nullptr ? FCatalog->ReadConfig() : nullptr;
}

TKDBExprParser* TKDBCatalogExpr::ActiveParser() const {
  // A parser set on the expression itself takes precedence; the configuration's shared one is the
  // fallback. Null means neither exists, and BoundParser turns that into an error.
  if (TKDBExprParser* parser = ReadParser()) return parser;
  TKDBConfig* config = CatalogConfig();
  return config != nullptr ? config->ReadParser() : nullptr;
}

TKDBExprValidater* TKDBCatalogExpr::ActiveValidater() const {
  if (TKDBExprValidater* validater = ReadValidater()) return validater;
  TKDBConfig* config = CatalogConfig();
  return config != nullptr ? config->ReadValidater() : nullptr;
}

TKDBExprBuilder* TKDBCatalogExpr::ActiveBuilder() const {
  if (TKDBExprBuilder* builder = ReadBuilder()) return builder;
  TKDBConfig* config = CatalogConfig();
  return config != nullptr ? config->ReadBuilder() : nullptr;
}

TKDBCatalog* TKDBCatalogExpr::GetTokenCatalog(TKDBExprToken* Token) {
  // The token's own qualifier, else its source's, else the default: names that live in the
  // tree are read where they are; only the default is made.
  KString defaultName;
  KStringView databaseName;
  // Without a token the name stays empty and the current catalog is returned.
  if (Token != nullptr) {
    databaseName = Token->ReadDatabaseName();
    if (databaseName.empty()) {
      // A source token without a database name also ends at the current catalog: once there is a
      // source, the default database name is not asked for.
      if (TKDBExprToken* source = Token->ReadSourceToken()) {
        databaseName = source->ReadDatabaseName();
      } else {
        // The view refers to defaultName, which is declared outside these blocks so that it is
        // still alive when the catalog is looked up at the end.
        defaultName = GetDefaultDatabaseName(Token);
        databaseName = defaultName;
      }
    }
  }
  if (databaseName.empty() || FCatalog == nullptr) return FCatalog;
  return FCatalog->GetDatabaseCatalog(databaseName);
}

TKDBConfigObject* TKDBCatalogExpr::GetCurrentTable() {
  // A plain catalog expression belongs to no table. Column expressions override this with the
  // table that holds them, and name resolution then receives that one.
  return nullptr;
}

void TKDBCatalogExpr::RaiseAtException(TKDBExprToken* Token, const Exception& Error) {
  // RaiseAtToken does not return, so the call below is reached only by exceptions that are not
  // engine errors. Those offer only their general message.
  if (const auto* engineError = dynamic_cast<const EKDBException*>(&Error))
    RaiseAtToken(Token, engineError->ErrorMsg());
  RaiseAtToken(Token, Error.Message());
}

void TKDBCatalogExpr::RaiseAtToken(TKDBExprToken* Token, const KString& Msg) {
  RaiseError(Msg, Token != nullptr ? Token->ReadLine() : 0, Token != nullptr ? Token->ReadCol() : 0);
  // RaiseError always throws; a subclass that overrides it without throwing still ends here.
  throw EKDBException(SQLErrorCode, Msg);
}

KString TKDBCatalogExpr::ReadTypeName() const {
  return u"expression";
}

TKDBExprParser& TKDBCatalogExpr::BoundParser() {
  TKDBExprParser* parser = ActiveParser();
  // Does not return, so the parser below is never null.
  if (parser == nullptr) RaiseError(u"No SQL parser is available", 0, 0);
  // The configuration's parser serves many expressions, so it is bound to this one before every
  // use; without this it could still call the hooks of the expression it parsed last.
  parser->Initialize(this);
  return *parser;
}

TKDBExprToken* TKDBCatalogExpr::ParseExpression(TKDBParseOptions Options) {
  // release passes ownership of the tree on as a raw pointer; from here on the caller must see
  // that it is freed.
  return BoundParser().ParseExpr(Options).release();
}

TKDBExprToken* TKDBCatalogExpr::Parse() {
  // An earlier run may have ended in another database's catalog, and both the parser and later
  // name lookups are taken from the current one.
  RestoreCatalog();
  return ParseExpression(TKDBParseOptions{} + poAllowSchemaQualifier + poAllowTableQualifier);
}

void TKDBCatalogExpr::ValidateRequiring(int32_t RequiredDataType, int32_t RequiredSubType,
                                        bool TransformBooleans) {
  TKDBExprValidater* validater = ActiveValidater();
  if (validater == nullptr) RaiseError(u"No SQL validator is available", 0, 0);
  validater->Initialize(this);
  // The requirements are written for each run, zeros included, because a shared validator may
  // still hold those of the expression before.
  validater->WriteRequiredDataType(RequiredDataType);
  validater->WriteRequiredSubType(RequiredSubType);
  validater->WriteTransformBooleans(TransformBooleans);
  // The match holds plain pointers into the tree and the catalog. It is emptied before the run,
  // after it and on failure, so that none is used once those objects may be gone.
  FColumnMatch = {};
  try {
    validater->Validate();
  } catch (...) {
    // The failure path does its own clearing because the rethrow skips the line at the end. Should
    // Unlock throw as well, its error replaces the first one.
    FColumnMatch = {};
    // Give back what the failed validation opened (other databases' catalogs).
    validater->Initialize(this);
    validater->Unlock();
    throw;
  }
  FColumnMatch = {};
}

void TKDBCatalogExpr::Validate() {
  RestoreCatalog();
  ValidateRequiring(0, 0);
}

void TKDBCatalogExpr::Unlock() {
  // Comes before the validator is chosen, so that it is the original catalog's validator that
  // unlocks.
  RestoreCatalog();
  TKDBExprValidater* validater = ActiveValidater();
  // Unlike validation, unlocking without a validator is no error and does nothing.
  if (validater == nullptr) return;
  validater->Initialize(this);
  validater->Unlock();
}

void TKDBCatalogExpr::BeginUseDatabase(TKDBExprToken* Token) {
  // A null token means leaving USE altogether: the original catalog becomes current again.
  if (Token == nullptr) {
    RestoreCatalog();
    return;
  }
  if (FCatalog == nullptr) return;
  AsSQLError(Token, [&] {
    TKDBDatabaseContainer* database = FCatalog->FindDatabase(Token->ReadName());
    // Reading begins only when the database's catalog is not already the current one, so a USE of
    // the current database opens nothing. The configuration still comes from the old catalog, as
    // FCatalog is switched only further down.
    if (database->ReadCatalog() != FCatalog) CatalogConfig()->DoBeginReadCatalog(database);
    // The database may have no catalog even now. Raising here keeps FCatalog from becoming null,
    // which other methods take as having no catalog at all.
    if (database->ReadCatalog() == nullptr) database->RaiseCatalogNotRead();
    FCatalog = database->ReadCatalog();
    Token->WriteDatabaseOpen(true);
  });
}

void TKDBCatalogExpr::EndUseDatabase(TKDBExprToken* Token) {
  if (Token == nullptr) {
    RestoreCatalog();
    return;
  }
  if (FCatalog == nullptr) return;
  AsSQLError(Token, [&] {
    TKDBDatabaseContainer* database = FCatalog->FindDatabase(Token->ReadName());
    // Reading is ended only for a token marked open whose catalog is not the current one, so the
    // catalog in use is not closed under the expression.
    if (Token->ReadDatabaseOpen() && database->ReadCatalog() != FCatalog)
      CatalogConfig()->DoEndReadCatalog(database);
    // Read afresh, since the call above may have changed it. A database left without a catalog
    // does not replace the current one.
    if (database->ReadCatalog() != nullptr) FCatalog = database->ReadCatalog();
    Token->WriteDatabaseOpen(false);
  });
}

void TKDBCatalogExpr::OpenTokenDatabase(TKDBExprToken* Token) {
  if (Token == nullptr || Token->ReadDatabaseName().empty() || FCatalog == nullptr) return;
  AsSQLError(Token, [&] {
    TKDBDatabaseContainer* database = FCatalog->FindDatabase(Token->ReadDatabaseName());
    // The current database needs no opening. The token's open flag is not set on this path either,
    // so this visit gives CloseTokenDatabase nothing to end.
    if (database == FCatalog->ReadDatabase()) return;
    CatalogConfig()->DoBeginReadCatalog(database);
    // Set only after reading has begun without an error, so a failed open is not matched by an end
    // later.
    Token->WriteDatabaseOpen(true);
  });
}

void TKDBCatalogExpr::CloseTokenDatabase(TKDBExprToken* Token) {
  if (Token == nullptr || Token->ReadDatabaseName().empty()) return;
  if (Token->ReadDatabaseOpen() && FCatalog != nullptr) {
    // Lowered before the call that ends reading: if that call throws, a second close finds the
    // flag down and does not end the same reading twice.
    Token->WriteDatabaseOpen(false);
    AsSQLError(Token,
               [&] { CatalogConfig()->DoEndReadCatalog(FCatalog->FindDatabase(Token->ReadDatabaseName())); });
  }
  // Also covers a token marked open when there is no current catalog: nothing can be ended then,
  // but the flag must still go down.
  Token->WriteDatabaseOpen(false);
}

void TKDBCatalogExpr::ExpandAllColumns(TKDBExprToken* QueryToken, TKDBExprToken* SourceToken,
                                       int32_t& Position, TKDBExprToken* SelectColumn) {
  TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
  // The star item leaves the select list here and is freed whatever happens below.
  TKDBTokenPtr star(SelectColumn);
  // The slot is deleted only if it holds this very item; a stale or out-of-range Position would
  // otherwise remove another column or read past the list.
  if (select != nullptr && Position >= 0 && Position < select->ReadNumArguments() &&
      select->ReadArgument(Position) == SelectColumn)
    select->DeleteArgument(Position);
  // Errors point at the expression inside the star item where it has one, otherwise at the item
  // itself.
  TKDBExprToken* at = SelectColumn->ReadArgument(SelectColumnExprSlot);
  AsSQLError(at != nullptr ? at : SelectColumn, [&] {
    // Each source is looked up in the catalog its own database name selects, so sources from
    // different databases can stand in one FROM list.
    auto expand = [&](TKDBExprToken* Source) {
      TKDBCatalog* catalog = GetTokenCatalog(Source);
      if (catalog == nullptr) return;
      TKDBSchema* schema = catalog->GetTokenSchema(Source, true);
      TKDBConfigObject* table = catalog->FindVirtualTable(schema, Source->ReadName(), nullptr, true, true);
      catalog->ExpandSelectColumns(table, Position, SelectColumn, Source);
    };
    // A star bound to one source expands that source alone.
    if (SourceToken != nullptr) {
      expand(SourceToken);
      return;
    }
    // A bare star goes through the FROM list in order. For "select a, * from T1, T2" Position is
    // 1: T1 is expanded at 1, and T2 starts from whatever Position holds afterwards, since all
    // calls share the one variable.
    TKDBExprToken* from = QueryToken->ReadArgument(QueryFromSlot);
    for (int32_t index = 0; from != nullptr && index < from->ReadNumArguments(); ++index)
      if (TKDBExprToken* source = from->ReadArgument(index)) expand(source);
  });
}

void TKDBCatalogExpr::ExpandInsertColumns(TKDBExprToken* TableToken, TKDBExprToken* ColumnList) {
  // Errors are placed at the table, the token whose lookup can fail here. Without a catalog the
  // column list is left as it was.
  AsSQLError(TableToken, [&] {
    TKDBCatalog* catalog = GetTokenCatalog(TableToken);
    if (catalog == nullptr) return;
    TKDBSchema* schema = catalog->GetTokenSchema(TableToken, true);
    TKDBConfigObject* table = catalog->FindVirtualTable(schema, TableToken->ReadName(), nullptr, true, true);
    catalog->ExpandTableColumns(table, TableToken, ColumnList);
  });
}

TKDBExprToken* TKDBCatalogExpr::FindFunction(const KString& Name, int32_t Index) {
  // Asks the current catalog directly, so a preceding USE decides where the function is looked
  // for. Null is returned when there is no catalog.
  return FCatalog != nullptr ? FCatalog->GetFunctionParamToken(Name, Index) : nullptr;
}

TKDBExprToken* TKDBCatalogExpr::FindProcedure(const KString& Name, int32_t Index) {
  return FCatalog != nullptr ? FCatalog->GetRoutineParamToken(Name, Index) : nullptr;
}

bool TKDBCatalogExpr::CheckAccess(TKDBExprToken* SourceToken, TKDBExprToken* ColumnToken) {
  bool result = false;
  // Emptied before the search, so that a failed or throwing check cannot leave the match of an
  // earlier column behind.
  FColumnMatch = {};
  AsSQLError(ColumnToken, [&] {
    // The source's catalog decides, not the column's: the column is searched in the table that the
    // source names.
    TKDBCatalog* catalog = GetTokenCatalog(SourceToken);
    TKDBCatalogTable* table = nullptr;
    TKDBConfigObject* column = nullptr;
    result = catalog != nullptr &&
             catalog->FindColumnOfTable(SourceToken, ColumnToken, FEffectiveUser, table, column);
    // Keeps what the search found so that ResolveReference, when it is called next for the same
    // token, need not search again.
    if (result) FColumnMatch = {SourceToken, ColumnToken, catalog, table, column};
  });
  return result;
}

void TKDBCatalogExpr::ResolveReference(TKDBExprToken* Token, TKDBTokenType ReferenceType,
                                       bool IncludeTemporary) {
  // Takes the match and empties the member in one step. A match thus serves one call at most, and
  // a call for a different token discards it too.
  const TColumnMatch match = std::exchange(FColumnMatch, TColumnMatch{});
  AsSQLError(Token, [&] {
    // The reference the last access check matched, bound to that FROM source: its table and
    // column are the ones found there. Only without an effective user: a search for a user also
    // tests visibility, which the access check leaves out.
    if (match.Column == Token && ReferenceType == ttCOLUMNREF && IncludeTemporary &&
        FEffectiveUser == nullptr && Token->ReadSourceToken() == match.Source &&
        match.Source->ReadTokenType() == ttTABLEREF && GetTokenCatalog(Token) == match.Catalog) {
      // Skips the search by name and binds the table and column already found. If one condition
      // above fails, for example because an effective user is set, the full resolver below runs
      // instead.
      match.Catalog->ResolveColumnOf(Token, match.Table, match.ColumnObject);
      return;
    }
    // These three are overridable: a column expression supplies its own table and schema here, a
    // trigger statement the name of the trigger's table. The resolver uses them for names without
    // a qualifier.
    TKDBConfigObject* currentTable = GetCurrentTable();
    KString schemaName = GetDefaultSchemaName(Token);
    KString tableName = GetDefaultTableName(Token);
    TKDBCatalog* catalog = GetTokenCatalog(Token);
    // Without a catalog the token stays unresolved and no error is raised here.
    if (catalog == nullptr) return;
    catalog->ResolveToken(Token, ReferenceType, IncludeTemporary, FEffectiveUser, currentTable, schemaName,
                          tableName);
  });
}

void TKDBCatalogExpr::ReleaseToken(TKDBExprToken* Token) {
  // Only derived tables, meaning table references with the toDERIVED operator, are released
  // through the catalog; other tokens need nothing here. Clear depends on this hook, so the
  // catalog must still exist when the tree is freed.
  if (Token == nullptr || FCatalog == nullptr || Token->ReadTokenType() != ttTABLEREF ||
      Token->ReadTokenOperator() != toDERIVED)
    return;
  AsSQLError(Token, [&] {
    if (TKDBCatalog* catalog = GetTokenCatalog(Token)) catalog->ReleaseDerivedTable(Token, FEffectiveUser);
  });
}

bool TKDBCatalogExpr::ColumnHasTextIndex(TKDBExprToken* Token) {
  bool result = false;
  AsSQLError(Token, [&] {
    TKDBCatalog* catalog = GetTokenCatalog(Token);
    // Gets the same context as ResolveToken: user, current table and default names. A missing
    // catalog counts as having no text index.
    result = catalog != nullptr &&
             catalog->HasTextIndexForToken(Token, FEffectiveUser, GetCurrentTable(),
                                           GetDefaultSchemaName(Token), GetDefaultTableName(Token));
  });
  return result;
}

void TKDBCatalogExpr::ExpressionChanged() {
  TKDBCompiledExpr::ExpressionChanged();
  // A changed text is a change of the object that holds it, so the parent is marked as modified.
  // Expressions without a parent skip this.
  if (FParent != nullptr) FParent->WriteModified(true);
}

KString TKDBCatalogExpr::Build(TKDBExprToken* Token, bool Plan, bool PlanCosts, bool ShowParameterValues) {
  // A null token stands for the whole compiled tree; any other token builds just that part.
  return BuildText(ActiveBuilder(), Token != nullptr ? Token : ReadTokens(), Plan, PlanCosts,
                   ShowParameterValues, false, ReadChoices());
}

// ---- TKDBCatalogStatement --------------------------------------------------------------------

KString TKDBCatalogStatement::ReadTypeName() const {
  return u"statement";
}

TKDBExprToken* TKDBCatalogStatement::Parse() {
  // The catalog is not reset first: a statement runs in the catalog its caller chose.
  return BoundParser()
      .ParseStatement(TKDBParseOptions{} + poAllowQueries + poAllowSchemaQualifier + poAllowTableQualifier)
      .release();
}

TKDBExprToken* TKDBCatalogStatement::TriggerStatement() const {
  // Gives the tree only if it is a CREATE or ALTER of a trigger and null for everything else,
  // including a statement not parsed yet. The methods below use null as the sign to fall back to
  // the inherited behaviour.
  TKDBExprToken* statement = ReadTokens();
  if (statement == nullptr || statement->ReadTokenType() != ttDYNSTATEMENT) return nullptr;
  if (statement->ReadTokenOperator() != toCREATE && statement->ReadTokenOperator() != toALTER) return nullptr;
  if (statement->ReadTokenID() != ObjectKindTrigger) return nullptr;
  return statement;
}

KString TKDBCatalogStatement::GetDefaultTableName(TKDBExprToken* Token) {
  if (TKDBExprToken* statement = TriggerStatement()) {
    // Argument 2 names the trigger's table. In a statement creating a trigger on Orders, a column
    // without a qualifier is therefore looked for in Orders.
    TKDBExprToken* table = statement->ReadArgument(2);
    return table != nullptr ? table->ReadName() : KString();
  }
  return TKDBCatalogExpr::GetDefaultTableName(Token);
}

void TKDBCatalogStatement::ResolveRowColumn(TKDBExprToken* Token) {
  TKDBExprToken* statement = TriggerStatement();
  if (statement == nullptr || Token == nullptr) {
    TKDBCatalogExpr::ResolveRowColumn(Token);
    return;
  }
  const KString& qualifier = Token->ReadSourceName();
  // The comparison ignores case, so OLDROW.Price and OldRow.Price are treated alike.
  const bool oldRow = EqualsIgnoreCase(qualifier, u"OldRow");
  const bool newRow = EqualsIgnoreCase(qualifier, u"NewRow");
  if (!oldRow && !newRow) {
    TKDBCatalogExpr::ResolveRowColumn(Token);
    return;
  }
  // The type is changed before the event is looked at, so the token becomes a row column even if
  // the event has no such row. Only its source is then not set here.
  Token->WriteTokenType(ttROWCOLUMNREF);
  TKDBExprToken* trigger = statement->ReadArgument(0);
  const int32_t event = trigger != nullptr ? trigger->ReadTokenID() : 0;
  // Insert has only a new row and delete only an old one; update, all and load-update have both.
  // So NewRow.Price in a delete trigger gets no source token, while OldRow.Price is bound to the
  // old row variable.
  const bool hasNew = event == TriggerEventInsert || event == TriggerEventUpdate ||
                      event == TriggerEventAll || event == TriggerEventLoadUpdate;
  const bool hasOld = event == TriggerEventUpdate || event == TriggerEventDelete ||
                      event == TriggerEventAll || event == TriggerEventLoadUpdate;
  // Kind 1 selects the new row and kind 0 the old one. If the trigger declares no row variable of
  // that kind, null is written as the source.
  if (newRow && hasNew) Token->WriteSourceToken(RowVariable(trigger, 1));
  if (oldRow && hasOld) Token->WriteSourceToken(RowVariable(trigger, 0));
}

KString TKDBCatalogStatement::Build(TKDBExprToken* Token, bool Plan, bool PlanCosts,
                                    bool ShowParameterValues) {
  // Differs from the expression form only in the true flag, which sends the tree to
  // BuildStatement.
  return BuildText(ActiveBuilder(), Token != nullptr ? Token : ReadTokens(), Plan, PlanCosts,
                   ShowParameterValues, true, ReadChoices());
}

// ---- Routines --------------------------------------------------------------------------------

KString TKDBCatalogRoutine::ReadTypeName() const {
  return u"routine";
}

bool TKDBCatalogRoutine::OwnerIsFunction() const {
  const TKDBRoutineTextOwner* owner =
      ReadParent() != nullptr ? ReadParent()->ReadRoutineTextOwnerRole() : nullptr;
  // A parent that is missing or has no routine role counts as a procedure, which decides the
  // grammar Parse uses.
  return owner != nullptr && owner->ReadRoutineIsFunction();
}

bool TKDBCatalogRoutine::OwnerNeedsDynamicConversion() const {
  const TKDBRoutineTextOwner* owner =
      ReadParent() != nullptr ? ReadParent()->ReadRoutineTextOwnerRole() : nullptr;
  // The limit itself is excluded: a version with raw value 20399 is converted, one with 20400 is
  // not. Without an owner nothing is converted.
  return owner != nullptr && owner->ReadRoutineVersion() < DynamicConversionVersion;
}

TKDBExprToken* TKDBCatalogRoutine::Parse() {
  TKDBExprParser* parser = &BoundParser();
  TKDBParseOptions options = TKDBParseOptions{} + poCheckEndRoutine;
  // Added before the branch so that it holds for functions and procedures alike.
  if (OwnerNeedsDynamicConversion()) options = options + poConvertDynamic;
  // Only procedures may return a cursor, so that option is added on their path alone.
  if (OwnerIsFunction()) return parser->ParseFunctionRoutine(options).release();
  return parser->ParseProcedureRoutine(options + poAllowCursorReturn).release();
}

void TKDBCatalogRoutine::Rename(KStringView NewName) {
  const KString text = ReadExpression();
  // Positions are counted from 1 and each read moves past one word. PROCEDURE "Old" (A INTEGER),
  // renamed to New, becomes PROCEDURE "New" (A INTEGER): the keyword and the rest are kept, and
  // only the name between them is replaced.
  int32_t position = 1;
  KString keyword = ReadSQLWordQuoted(text, position);
  KString oldName = ReadSQLWordQuoted(text, position);
  // The new name is quoted exactly when the old one was. The length test keeps a single quote
  // character from counting as both the opening and the closing one.
  const bool quoted = oldName.size() >= 2 && oldName.front() == u'"' && oldName.back() == u'"';
  KString name = quoted ? u"\"" + KString(NewName) + u"\"" : KString(NewName);
  // Turns the position into an index counted from 0 and limits it to the length, because substr
  // throws for a start beyond the end. A text that ends with the name gives an empty rest.
  const size_t restStart =
      static_cast<size_t>(position - 1) <= text.size() ? static_cast<size_t>(position - 1) : text.size();
  KString rest = text.substr(restStart);
  // The rest keeps its own leading blank, if any: one blank separates the name from it.
  if (!rest.empty() && rest.front() == u' ') rest.erase(0, 1);
  // The blank after the name is always written, so a rest that began directly with a parenthesis
  // is now set apart from the name.
  WriteExpression(keyword + u" " + name + u" " + rest);
}

TKDBExprReferenceOwner* TKDBUserRoutine::ReferenceOwner() const {
  // Looked up through the parent on each call. If the parent has no such role, the four hooks
  // below do nothing.
  return TKDBConfigObject::RoleOf(ReadParent(), &TKDBConfigObject::ReadExprReferenceOwnerRole);
}

void TKDBUserRoutine::AfterCompile() {
  if (TKDBExprReferenceOwner* owner = ReferenceOwner()) owner->ExprAfterCompile(this);
}

void TKDBUserRoutine::AfterDecompile() {
  if (TKDBExprReferenceOwner* owner = ReferenceOwner()) owner->ExprAfterDecompile(this);
}

void TKDBUserRoutine::FunctionFound(TKDBExprToken* Token) {
  // The owner receives both the routine and the token, so it can record which routine refers to
  // which function.
  if (TKDBExprReferenceOwner* owner = ReferenceOwner()) owner->ExprFunctionFound(this, Token);
}

void TKDBUserRoutine::ProcedureFound(TKDBExprToken* Token) {
  if (TKDBExprReferenceOwner* owner = ReferenceOwner()) owner->ExprProcedureFound(this, Token);
}

namespace {

KString OwnerWord(const TKDBConfigObject* Owner, KStringView Word) {
  // An owner named Audit with the word "procedure" gives "Audit procedure". Without an owner only
  // the blank and the word remain.
  return (Owner != nullptr ? Owner->ReadName() : KString()) + u" " + KString(Word);
}

}  // namespace

KString TKDBProcedureRoutine::ReadTypeName() const {
  return OwnerWord(ReadParent(), u"procedure");
}

KString TKDBFunctionRoutine::ReadTypeName() const {
  return OwnerWord(ReadParent(), u"function");
}

bool TKDBFunctionRoutine::OwnerIsFunction() const {
  // Fixed, without asking the owner, so the inherited Parse takes the function grammar even when
  // the parent has no routine role.
  return true;
}

TKDBParseOptions TKDBConfigRoutine::ConfigRoutineOptions() const {
  // Jobs and scripts share this set: no parameters, but USE of other databases is allowed, unlike
  // in the options of TKDBCatalogRoutine::Parse. A change here affects both.
  TKDBParseOptions options = TKDBParseOptions{} + poNoParameters + poAllowDatabaseUse +
                             poAllowSchemaQualifier + poAllowTableQualifier + poCheckEndRoutine;
  if (OwnerNeedsDynamicConversion()) options = options + poConvertDynamic;
  return options;
}

TKDBExprToken* TKDBConfigRoutine::Parse() {
  // Replaces the choice between function and procedure grammar made by the inherited Parse; the
  // owner's role matters only for the dynamic conversion.
  return BoundParser().ParseJobRoutine(ConfigRoutineOptions()).release();
}

TKDBExprToken* TKDBScriptRoutine::Parse() {
  // Differs from a job only in the parser's entry point.
  return BoundParser().ParseScriptRoutine(ConfigRoutineOptions()).release();
}

KString TKDBJobRoutine::ReadTypeName() const {
  return OwnerWord(ReadParent(), u"job");
}

KString TKDBScriptRoutine::ReadTypeName() const {
  // A script is named by this word alone, without its owner's name.
  return u"script";
}

}  // namespace kdb
