// Name resolution of the catalog: lookups of schemas, tables, views and routines, the binding of
// references in SQL trees to catalog objects, derived tables turned into temporary views, star
// expansion, and lock-slot allocation. Unknown names raise the lists' 401; the catalog
// expressions turn that into error 700 at the token.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/sql/kdbexpr_lexer.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// Views that name views are followed this deep at most: a damaged catalog whose views name each
// other must give an error, not exhaust the stack.
constexpr int32_t MaximumViewNesting = 64;

// Each live guard holds one level of a count kept per thread. GetQuerySourceTable and
// SetViewOriginPositions both create one before they recurse into the next view, so the two walks
// draw on the same 64 levels.
class TViewNestingGuard {
 public:
  explicit TViewNestingGuard(const TKDBConfigObject* View) {
    if (++Depth() > MaximumViewNesting) {
      // A constructor that throws gets no destructor call, so the level has to be given back here.
      // Otherwise the failed attempt would stay counted on this thread and later lookups would
      // reach the limit early. With 64 guards alive, the 65th raises and leaves the count at 64.
      --Depth();
      View->RaiseMetadataError(u"The views refer to each other too deeply", 0, 0);
    }
  }
  ~TViewNestingGuard() { --Depth(); }
  // A copy would give back a level it never took, so copying is ruled out.
  TViewNestingGuard(const TViewNestingGuard&) = delete;
  TViewNestingGuard& operator=(const TViewNestingGuard&) = delete;

 private:
  // The count is thread_local so that threads resolving names at the same time do not add up each
  // other's nesting.
  static int32_t& Depth() {
    thread_local int32_t depth = 0;
    return depth;
  }
};

// These two qualifiers stand for the row a trigger works on, not for a table, so FindColumnTable
// must not search for a table of that name.
bool IsQualifierOfTriggerRow(const KString& Qualifier) {
  return EqualsIgnoreCase(Qualifier, u"OldRow") || EqualsIgnoreCase(Qualifier, u"NewRow");
}

TKDBExprColumn* AsExprColumn(TKDBConfigObject* Column) {
  return TKDBConfigObject::RequireRole(Column, &TKDBConfigObject::ReadExprColumnRole,
                                       u"a column of a table or view");
}

// Copies the five type attributes and nothing else. Callers write the token's position themselves,
// since it depends on how the name was found.
void CopyType(TKDBExprToken* Token, const TKDBExprColumn& Column) {
  Token->WriteDataType(Column.ReadDataType());
  Token->WriteSubType(Column.ReadSubType());
  Token->WriteLength(Column.ReadLength());
  Token->WriteScale(Column.ReadScale());
  Token->WriteCollation(Column.ReadCollation());
}

void CopyType(TKDBExprToken* Token, const TKDBTypeAttributes& Type) {
  Token->WriteDataType(Type.DataType);
  Token->WriteSubType(Type.SubType);
  Token->WriteLength(Type.Length);
  Token->WriteScale(Type.Scale);
  Token->WriteCollation(Type.Collation);
}

// The catalog a table or view object belongs to; Fallback when it names none.
TKDBCatalog* CatalogOf(TKDBConfigObject* Table, TKDBCatalog* Fallback) {
  // The cast of a null Table gives null, so a missing table also answers Fallback.
  auto* object = dynamic_cast<TKDBPrivilegedCatalogObject*>(Table);
  return object != nullptr && object->ReadCatalog() != nullptr ? object->ReadCatalog() : Fallback;
}

}  // namespace

// ---- Databases -------------------------------------------------------------------------------

TKDBDatabaseContainer* TKDBCatalog::ReadDatabase() const {
  return dynamic_cast<TKDBDatabaseContainer*>(ReadParent());
}

KString TKDBCatalog::ReadDatabaseName() const {
  return ReadParent() != nullptr ? ReadParent()->ReadName() : KString();
}

TKDBDatabaseContainer* TKDBCatalog::FindDatabase(KStringView DatabaseName) {
  // Without a configuration there is no database list to search. The error raised here has the
  // code of a failed list search, so callers meet one kind of failure.
  TKDBConfig* config = ReadConfig();
  if (config == nullptr)
    throw EKDBException(401, FormatText(u"The database %s does not exist", {KString(DatabaseName)}));
  return static_cast<TKDBDatabaseContainer*>(config->ReadDatabases()->FindByName(DatabaseName, true));
}

TKDBCatalog* TKDBCatalog::GetDatabaseCatalog(KStringView DatabaseName) {
  // An empty name and the catalog's own name, in upper or lower case, are answered before the
  // configuration is touched. Unqualified names therefore resolve even in a catalog without a
  // configuration.
  if (DatabaseName.empty() || EqualsIgnoreCase(DatabaseName, ReadDatabaseName())) return this;
  TKDBDatabaseContainer* database = FindDatabase(DatabaseName);
  // Callers such as GetQuerySourceTable use the result without a null test, so a database that has
  // no catalog object must not get past this line.
  if (database->ReadCatalog() == nullptr) database->RaiseCatalogNotRead();
  return database->ReadCatalog();
}

// ---- Lock slots ------------------------------------------------------------------------------

int32_t TKDBCatalog::GetNewVirtualTableLockSlot() {
  // The used slots are gathered afresh from the default schema's list and nothing is reserved. A
  // slot counts as taken only once an object in that list holds it, so store the result in a
  // listed object before asking for another.
  std::vector<int32_t> used;
  for (TKDBConfigObject* item : FDefaultSchema->ReadVirtualTables()->Items())
    if (TKDBCatalogTable* table = AsCatalogTable(item)) used.push_back(table->ReadLockSlot());
  return GetNewLockSlot(used, MaximumObjectLockSlots);
}

int32_t TKDBCatalog::GetNewRoutineLockSlot() {
  std::vector<int32_t> used;
  for (TKDBConfigObject* item : FDefaultSchema->ReadRoutines()->Items())
    used.push_back(RequireRole(item, &TKDBConfigObject::ReadRoutineInfoRole, u"a procedure or function")
                       ->ReadLockSlot());
  return GetNewLockSlot(used, MaximumObjectLockSlots);
}

// ---- Lookups ---------------------------------------------------------------------------------

TKDBConfigObject* TKDBCatalog::FindVirtualTable(TKDBSchema* Schema, KStringView TableName,
                                                TKDBUser* EffectiveUser, bool RaiseException,
                                                bool IncludeTemporary) {
  if (Schema == nullptr) Schema = FDefaultSchema;
  // Temporary objects come first: a temporary table hides a temporary view of the same name, and
  // both hide a stored object. EffectiveUser plays no part in these two searches; it is passed
  // only to the search of the stored list.
  if (IncludeTemporary) {
    if (TKDBConfigObject* table = Schema->ReadTemporaryTables()->FindByName(TableName, false)) return table;
    if (TKDBConfigObject* view = Schema->ReadTemporaryViews()->FindByName(TableName, false)) return view;
  }
  return Schema->ReadVirtualTables()->FindByNameFor(TableName, EffectiveUser, RaiseException);
}

TKDBConfigObject* TKDBCatalog::FindTable(TKDBSchema* Schema, KStringView TableName, TKDBUser* EffectiveUser,
                                         bool RaiseException, bool IncludeTemporary) {
  if (Schema == nullptr) Schema = FDefaultSchema;
  // Unlike FindVirtualTable, this does not look among the temporary views, so the name of a
  // derived table is not found there.
  if (IncludeTemporary)
    if (TKDBConfigObject* table = Schema->ReadTemporaryTables()->FindByName(TableName, false)) return table;
  return Schema->ReadTables()->FindByNameFor(TableName, EffectiveUser, RaiseException);
}

TKDBCatalogTable* TKDBCatalog::AsCatalogTable(TKDBConfigObject* TableObject) {
  return RequireRole(TableObject, &TKDBConfigObject::ReadCatalogTableRole, u"a table or view");
}

TKDBSchema* TKDBCatalog::GetTokenSchema(TKDBExprToken* Token, bool RaiseException) {
  // For table and routine tokens the source name is read as a schema name. With RaiseException
  // false an unknown schema gives null, which is not the same as the default schema returned for a
  // token without a qualifier.
  if (Token == nullptr || Token->ReadSourceName().empty()) return FDefaultSchema;
  return static_cast<TKDBSchema*>(FSchemas->FindByNameFor(Token->ReadSourceName(), nullptr, RaiseException));
}

// Looks only at the first FROM entry of the query. If view V2 selects from updateable view V1,
// which selects from table T, the query of V2 gives V1 without FollowViews and T with it.
TKDBConfigObject* TKDBCatalog::GetQuerySourceTable(TKDBExprToken* QueryToken, bool FollowViews) {
  TKDBExprToken* from = QueryToken != nullptr ? QueryToken->ReadArgument(QueryFromSlot) : nullptr;
  TKDBExprToken* entry = from != nullptr ? from->ReadArgument(0) : nullptr;
  if (entry == nullptr) return nullptr;
  // The entry may name another database. From here on the schema and the table are looked up in
  // that database's catalog, not in this one.
  TKDBCatalog* catalog = GetDatabaseCatalog(entry->ReadDatabaseName());
  TKDBSchema* schema = catalog->GetTokenSchema(entry, true);
  TKDBConfigObject* table = catalog->FindVirtualTable(schema, entry->ReadName(), nullptr, true, true);
  if (!FollowViews) return table;
  TKDBCatalogTable* source = AsCatalogTable(table);
  // The walk ends at a base table or at a view that cannot be updated; such a view is itself the
  // source.
  if (!source->ReadIsView() || !source->ReadUpdateable()) return table;
  TKDBExprToken* viewQuery = source->ReadQueryTokens();
  if (viewQuery == nullptr) return table;
  TViewNestingGuard guard(table);
  // The names inside the view's query are relative to the catalog the view lives in, so the
  // recursion continues there. If the inner query has no FROM entry the result is null, and the
  // view reached so far is returned instead.
  TKDBConfigObject* ultimate = CatalogOf(table, catalog)->GetQuerySourceTable(viewQuery, true);
  return ultimate != nullptr ? ultimate : table;
}

namespace {

// The caller owns the returned token. An index outside the parameter list gives null: with two
// parameters, 0 and 1 give tokens, while -1 and 2 give null. Callers can thus walk the parameters
// upwards until null.
TKDBExprToken* NewParamToken(const TKDBCatalogRoutineInfo& Routine, int32_t Index) {
  if (Index < 0 || Index >= Routine.ReadParamCount()) return nullptr;
  const TKDBCatalogParam param = Routine.ReadParam(Index);
  auto token = std::make_unique<TKDBExprToken>();
  token->WriteTokenType(ttPARAM);
  // The parameter's mode travels in the token's operator field.
  token->WriteTokenOperator(param.Mode);
  token->WriteName(param.Name);
  token->WritePosition(Index);
  CopyType(token.get(), param.Type);
  return token.release();
}

}  // namespace

// Searches only the default schema, without regard to privileges. Null can mean an unknown
// function or an index past its last parameter; the caller cannot tell which from the result.
TKDBExprToken* TKDBCatalog::GetFunctionParamToken(KStringView Name, int32_t Index) {
  TKDBCatalogRoutineInfo* function = RequireRole(FDefaultSchema->ReadFunctions()->FindByName(Name, false),
                                                 &TKDBConfigObject::ReadRoutineInfoRole, u"a function");
  return function != nullptr ? NewParamToken(*function, Index) : nullptr;
}

TKDBExprToken* TKDBCatalog::GetRoutineParamToken(KStringView Name, int32_t Index) {
  TKDBConfigObject* routine = FDefaultSchema->ReadFunctions()->FindByName(Name, false);
  // Procedures are asked only when no function has the name, so a function hides a procedure of
  // the same name.
  if (routine == nullptr) routine = FDefaultSchema->ReadProcedures()->FindByName(Name, false);
  TKDBCatalogRoutineInfo* info =
      RequireRole(routine, &TKDBConfigObject::ReadRoutineInfoRole, u"a procedure or function");
  return info != nullptr ? NewParamToken(*info, Index) : nullptr;
}

bool TKDBCatalog::IsColumnOfTable(TKDBExprToken* TableToken, TKDBExprToken* ColumnToken,
                                  TKDBUser* EffectiveUser) {
  TKDBCatalogTable* table = nullptr;
  TKDBConfigObject* column = nullptr;
  return FindColumnOfTable(TableToken, ColumnToken, EffectiveUser, table, column);
}

bool TKDBCatalog::FindColumnOfTable(TKDBExprToken* TableToken, TKDBExprToken* ColumnToken,
                                    TKDBUser* EffectiveUser, TKDBCatalogTable*& Table,
                                    TKDBConfigObject*& Column) {
  // Both outputs are cleared at the start and set together just before True is returned. After
  // False they are both null, never half filled.
  Table = nullptr;
  Column = nullptr;
  if (TableToken == nullptr || ColumnToken == nullptr || ColumnToken->ReadTokenType() != ttCOLUMNREF)
    return false;
  TKDBSchema* schema = GetTokenSchema(TableToken, false);
  // This test cannot be left to FindVirtualTable, which takes a null schema for the default one. A
  // table qualified with an unknown schema would then match a table of that name in the default
  // schema.
  if (schema == nullptr) return false;
  TKDBConfigObject* tableObject =
      FindVirtualTable(schema, TableToken->ReadName(), EffectiveUser, false, true);
  if (tableObject == nullptr) return false;
  TKDBCatalogTable* table = AsCatalogTable(tableObject);
  TKDBConfigObject* column = table->ReadColumnList()->FindByName(ColumnToken->ReadName(), false);
  if (column == nullptr) return false;
  Table = table;
  Column = column;
  return true;
}

bool TKDBCatalog::HasTextIndexForToken(TKDBExprToken* Token, TKDBUser* EffectiveUser,
                                       TKDBConfigObject* CurrentTable, const KString& SchemaName,
                                       const KString& DefaultTableName) {
  TKDBConfigObject* tableObject =
      FindColumnTable(Token, EffectiveUser, CurrentTable, SchemaName, DefaultTableName, true);
  TKDBCatalogTable* table = AsCatalogTable(tableObject);
  if (table == nullptr) return false;
  // A base table answers for itself. Index number 0 counts as found; only a negative number means
  // that there is no text index.
  if (!table->ReadIsView()) return table->GetTextIndexNumberForToken(Token) >= 0;
  if (!table->ReadUpdateable()) return false;
  // The view's column stands for a column of its base table: ask that table, by that name.
  TKDBExprColumn* column = AsExprColumn(table->ReadColumnList()->FindByName(Token->ReadName(), true));
  // The path goes from the view's column to its base column, then up through the column's list to
  // the table that owns the list. A break anywhere on this path means no text index, not an error.
  TKDBExprColumn* base = column->ReadBaseExprColumn();
  TKDBConfigObject* baseObject = base != nullptr ? base->ReadColumnObject() : nullptr;
  TKDBConfigObject* baseList = baseObject != nullptr ? baseObject->ReadParent() : nullptr;
  TKDBCatalogTable* baseTable =
      baseList != nullptr ? RoleOf(baseList->ReadParent(), &TKDBConfigObject::ReadCatalogTableRole) : nullptr;
  if (baseTable == nullptr) return false;
  // A local copy is asked so that the caller's token keeps the view's column name. If view column
  // Heading stands for base column Title, the base table is asked about Title while Token still
  // says Heading.
  TKDBExprToken baseToken;
  baseToken.AssignType(*Token);
  baseToken.WriteTokenType(Token->ReadTokenType());
  baseToken.WriteName(baseObject->ReadName());
  return baseTable->GetTextIndexNumberForToken(&baseToken) >= 0;
}

// ---- Name resolution -------------------------------------------------------------------------

void TKDBCatalog::ResolveToken(TKDBExprToken* Token, TKDBTokenType TokenType, bool IncludeTemporary,
                               TKDBUser* EffectiveUser, TKDBConfigObject* CurrentTable,
                               const KString& SchemaName, const KString& DefaultTableName) {
  if (Token == nullptr) return;
  switch (TokenType) {
    case ttCOLLATIONREF:
      ResolveCollation(Token);
      break;
    case ttCOLUMNREF:
      ResolveColumn(Token, EffectiveUser, CurrentTable, SchemaName, DefaultTableName);
      break;
    case ttFUNCREF:
    case ttPROCREF:
      ResolveRoutine(Token, TokenType, EffectiveUser);
      break;
    case ttROWCOLUMNREF:
      ResolveRowColumn(Token, EffectiveUser, CurrentTable, SchemaName, DefaultTableName);
      break;
    case ttTABLEREF: {
      TKDBSchema* schema = GetTokenSchema(Token, true);
      // An ID of 0 marks a derived table that has no view yet. CreateDerivedView writes the view's
      // ID and unique name into the token, so resolving the same token again takes the other
      // branch and finds that view, provided IncludeTemporary is set. The lookup's result is
      // dropped: it is made only to raise an error for an unknown table.
      if (Token->ReadTokenOperator() == toDERIVED && Token->ReadID() == 0)
        CreateDerivedView(Token, schema, EffectiveUser);
      else
        FindVirtualTable(schema, Token->ReadName(), EffectiveUser, true, IncludeTemporary);
      break;
    }
    default:
      break;
  }
}

void TKDBCatalog::ResolveCollation(TKDBExprToken* Token) {
  KString localeName;
  bool ignoreCase = false;
  bool ignoreAccent = false;
  bool ignoreKana = false;
  bool ignoreWidth = false;
  SplitCollationName(Token->ReadName(), localeName, ignoreCase, ignoreAccent, ignoreKana, ignoreWidth);
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) RaiseMetadataError(u"The catalog belongs to no configuration", 0, 0);
  // Only the locale part of the name is searched; the four ignore flags go to the token
  // separately. The search runs before the first write, so an unknown locale leaves the token
  // unchanged.
  Token->WriteCollation(config->ReadCollations()->FindByName(localeName, true)->ReadID());
  Token->WriteIgnoreCase(ignoreCase);
  Token->WriteIgnoreAccent(ignoreAccent);
  Token->WriteIgnoreKana(ignoreKana);
  Token->WriteIgnoreWidth(ignoreWidth);
}

TKDBConfigObject* TKDBCatalog::FindColumnTable(TKDBExprToken* Token, TKDBUser* EffectiveUser,
                                               TKDBConfigObject* CurrentTable, const KString& SchemaName,
                                               const KString& DefaultTableName, bool IncludeTemporary) {
  // A reference bound to a FROM entry belongs to that entry's table. (Row columns are bound to a
  // trigger's row variable instead: they are found through the qualifier below.)
  TKDBExprToken* source = Token->ReadSourceToken();
  // The binding to a FROM entry wins over the qualifier and over CurrentTable. The schema then
  // comes from the entry, and SchemaName and DefaultTableName are not used.
  if (source != nullptr && source->ReadTokenType() == ttTABLEREF)
    return FindVirtualTable(GetTokenSchema(source, true), source->ReadName(), EffectiveUser, true,
                            IncludeTemporary);
  const KString& qualifier = Token->ReadSourceName();
  // An unqualified column of a known table needs no search. A qualified one goes on: with
  // CurrentTable Customers and the qualifier Orders, the table Orders is looked up.
  if (qualifier.empty() && CurrentTable != nullptr) return CurrentTable;
  // A column's source name is a table name, so GetTokenSchema, which would read it as a schema,
  // cannot be used here. The schema comes from SchemaName.
  TKDBSchema* schema = SchemaName.empty()
                           ? FDefaultSchema
                           : static_cast<TKDBSchema*>(FSchemas->FindByNameFor(SchemaName, nullptr, true));
  // For OldRow.Price with the default table Orders, the table looked up is Orders. An ordinary
  // qualifier is taken as the table's name.
  const KString& tableName =
      qualifier.empty() || IsQualifierOfTriggerRow(qualifier) ? DefaultTableName : qualifier;
  return FindVirtualTable(schema, tableName, EffectiveUser, true, IncludeTemporary);
}

void TKDBCatalog::ResolveColumn(TKDBExprToken* Token, TKDBUser* EffectiveUser, TKDBConfigObject* CurrentTable,
                                const KString& SchemaName, const KString& DefaultTableName) {
  TKDBCatalogTable* table =
      AsCatalogTable(FindColumnTable(Token, EffectiveUser, CurrentTable, SchemaName, DefaultTableName, true));
  // This search raises for an unknown column, so ResolveColumnOf is not handed a null column from
  // here.
  ResolveColumnOf(Token, table, table->ReadColumnList()->FindByName(Token->ReadName(), true));
}

void TKDBCatalog::ResolveColumnOf(TKDBExprToken* Token, TKDBCatalogTable* Table,
                                  TKDBConfigObject* ColumnObject) {
  TKDBCatalogTable* table = Table;
  TKDBConfigObject* columnObject = ColumnObject;
  TKDBExprColumn* column = AsExprColumn(columnObject);
  if (table->ReadIsView() && table->ReadUpdateable()) {
    // Updateable views pass their columns through: the reference is to the base column.
    column = column->ReadBaseExprColumn();
    // The error gives the name written in the text, since that is the one the user can look for.
    if (column == nullptr) table->ReadColumnList()->RaiseNotFoundByName(Token->ReadName());
    columnObject = column->ReadColumnObject();
    // The token's own name stays that of the view's column; the base column's name is kept beside
    // it as the origin name.
    Token->WriteOriginName(columnObject->ReadName());
  }
  // An origin position, where there is one, replaces the column's place in its table: origin 7 and
  // position 2 give 7. SetViewOriginPositions assigns such positions to the computed columns of
  // updateable views.
  Token->WritePosition(column->ReadOriginPosition() != 0 ? column->ReadOriginPosition()
                                                         : columnObject->ReadPosition());
  Token->WriteCorrelationDescription(columnObject->ReadDescription());
  CopyType(Token, *column);
}

void TKDBCatalog::ResolveRowColumn(TKDBExprToken* Token, TKDBUser* EffectiveUser,
                                   TKDBConfigObject* CurrentTable, const KString& SchemaName,
                                   const KString& DefaultTableName) {
  // FindVirtualTable prefers temporary tables. For a current table that is not temporary for the
  // session they are left out, so that a temporary table of the same name cannot take its place.
  const bool includeTemporary = CurrentTable == nullptr || CurrentTable->ReadTemporaryForSession();
  TKDBCatalogTable* table = AsCatalogTable(
      FindColumnTable(Token, EffectiveUser, CurrentTable, SchemaName, DefaultTableName, includeTemporary));
  TKDBConfigObject* columnObject = table->ReadColumnList()->FindByName(Token->ReadName(), true);
  TKDBExprColumn* column = AsExprColumn(columnObject);
  // The position is the column's own in the table found. Unlike ResolveColumnOf, there is no step
  // to a base column and no use of an origin position.
  Token->WritePosition(columnObject->ReadPosition());
  CopyType(Token, *column);
}

void TKDBCatalog::ResolveRoutine(TKDBExprToken* Token, TKDBTokenType TokenType, TKDBUser* EffectiveUser) {
  TKDBSchema* schema = GetTokenSchema(Token, true);
  // Functions are searched first for both token types, but a missing one raises only for
  // ttFUNCREF. A null result is therefore reached only with ttPROCREF, where the name may still be
  // a procedure's.
  TKDBConfigObject* function =
      schema->ReadFunctions()->FindByNameFor(Token->ReadName(), EffectiveUser, TokenType == ttFUNCREF);
  if (function == nullptr) {
    // A procedure call: it must exist, and gives the call no type.
    schema->ReadProcedures()->FindByNameFor(Token->ReadName(), EffectiveUser, true);
    return;
  }
  CopyType(Token,
           RequireRole(function, &TKDBConfigObject::ReadRoutineInfoRole, u"a function")->ReadResultType());
  Token->WritePosition(function->ReadPosition());
}

TKDBConfigObject* TKDBCatalog::CreateDerivedView(TKDBExprToken* Token, TKDBSchema* Schema,
                                                 TKDBUser* EffectiveUser) {
  TKDBSchemaList* views = Schema->ReadTemporaryViews();
  std::unique_ptr<TKDBConfigObject> view = views->GetNewObjectForOwner(EffectiveUser);
  TKDBConfigObject* added = nullptr;
  try {
    TKDBCatalogTable* table = AsCatalogTable(view.get());
    // Set before the writes below: a temporary object does not pass its changes on to the
    // catalog's Modified flag, so running a query with a derived table does not mark the catalog
    // as changed.
    view->WriteTemporary(true);
    const KString alias =
        Token->ReadCorrelationName().empty() ? Token->ReadName() : Token->ReadCorrelationName();
    // Several queries may use the same alias at once, so the list name is made unique. The alias
    // as written stays in the internal name.
    view->WriteName(views->GetUniqueName(alias));
    view->WriteInternalName(alias);
    view->WriteParent(views);
    if (auto* privileged = dynamic_cast<TKDBPrivilegedConfigObject*>(view.get()))
      privileged->GrantOwnerPrivileges();
    table->WriteDefinitionTokens(Token->ReadArgument(SourceQuerySlot));
    // Compiled before it is added: if the inner query fails, the view is still owned by the local
    // pointer and is freed with it, while the list and the token are untouched.
    view->Compile();
    added = views->Add(std::move(view));
    Token->WriteID(added->ReadID());
    // The token takes the unique name because later lookups and ReleaseDerivedTable find the view
    // by the token's name, not by the alias.
    Token->WriteName(added->ReadName());
    // Called last, when the view is listed and the token refers to it. An exception from the
    // handler reaches the catch block, which takes the view out again.
    if (FOnAddTemporaryView) FOnAddTemporaryView(added);
    return added;
  } catch (...) {
    if (added != nullptr) {
      views->ExtractObject(added);  // freed on the way out
      Token->WriteID(0);
    }
    throw;
  }
}

void TKDBCatalog::ReleaseDerivedTable(TKDBExprToken* Token, TKDBUser* EffectiveUser) {
  if (Token == nullptr || Token->ReadTokenType() != ttTABLEREF || Token->ReadTokenOperator() != toDERIVED ||
      Token->ReadID() == 0)
    return;
  TKDBSchema* schema = GetTokenSchema(Token, false);
  // Cleared before the view is searched, so a second release of the same token stops at the test
  // above, and resolving the token again makes a new view.
  Token->WriteID(0);
  if (schema == nullptr) return;
  TKDBSchemaList* views = schema->ReadTemporaryViews();
  TKDBConfigObject* view = views->FindByNameFor(Token->ReadName(), EffectiveUser, false);
  if (view == nullptr) return;
  // With a handler set, the removal is left to it and the list is not touched here.
  if (FOnRemoveTemporaryView) {
    FOnRemoveTemporaryView(view);
    return;
  }
  // Nobody else keeps the view: it goes with the reference that made it.
  views->ExtractObject(view);
}

// ---- Star expansion --------------------------------------------------------------------------

void TKDBCatalog::ExpandSelectColumns(TKDBConfigObject* Table, int32_t& Position, TKDBExprToken* SelectItem,
                                      TKDBExprToken* TableToken) {
  TKDBCatalogTable* table = AsCatalogTable(Table);
  // The target is the select list of the query around TableToken; SelectItem serves only as the
  // pattern that is copied.
  TKDBExprToken* query = FindEnclosingQuery(TableToken);
  TKDBExprToken* select = query != nullptr ? query->ReadArgument(QuerySelectSlot) : nullptr;
  if (table == nullptr || select == nullptr) return;
  // The correlation name goes first, because in a query that gives the table an alias, that alias
  // is its qualifier.
  const KString sourceName =
      TableToken->ReadCorrelationName().empty() ? TableToken->ReadName() : TableToken->ReadCorrelationName();
  for (TKDBConfigObject* column : table->ReadColumnList()->Items()) {
    if (column == nullptr || column->ReadHidden()) continue;
    // One copy of the star item is made for each visible column. The smart pointer holds it until
    // the insert, so a failure while resolving frees the copy.
    TKDBTokenPtr item(CopyTokenTree(SelectItem));
    item->WritePosition(Position);
    TKDBExprToken* expr = item->ReadArgument(SelectColumnExprSlot);
    if (expr == nullptr) {
      expr = new TKDBExprToken;
      expr->WriteTokenType(ttCOLUMNREF);
      item->AddArgument(expr);
    }
    expr->WriteName(column->ReadName());
    expr->WriteSourceName(sourceName);
    // The binding makes FindColumnTable go straight to this FROM entry. With two entries for the
    // same table, each set of columns stays tied to its own entry.
    expr->WriteSourceToken(TableToken);
    item->WriteTokenConstant(column->ReadName());
    ResolveToken(expr, ttCOLUMNREF, true, nullptr, Table, KString(), KString());
    // Position moves on with each insert and is handed back to the caller. Three visible columns
    // starting at position 2 go to 2, 3 and 4, and Position ends as 5, where the columns of a next
    // table can follow.
    select->InsertArgument(Position, item.release());
    ++Position;
  }
}

void TKDBCatalog::ExpandTableColumns(TKDBConfigObject* Table, TKDBExprToken* TableToken,
                                     TKDBExprToken* TargetToken) {
  TKDBCatalogTable* table = AsCatalogTable(Table);
  if (table == nullptr || TargetToken == nullptr) return;
  for (TKDBConfigObject* column : table->ReadColumnList()->Items()) {
    if (column == nullptr || column->ReadHidden()) continue;
    TKDBTokenPtr ref(new TKDBExprToken);
    ref->WriteTokenType(ttCOLUMNREF);
    ref->WriteName(column->ReadName());
    // TableToken may be null. The reference then has neither binding nor qualifier, and
    // FindColumnTable answers Table, which is passed as the current table below.
    ref->WriteSourceToken(TableToken);
    ref->AddArgument(nullptr);
    ref->AddArgument(nullptr);
    if (TableToken != nullptr) {
      // These columns do not appear in the text, so they borrow the place of the table name; an
      // error about one of them then points there.
      ref->WriteLine(TableToken->ReadLine());
      ref->WriteCol(TableToken->ReadCol());
    }
    ResolveToken(ref.get(), ttCOLUMNREF, true, nullptr, Table, KString(), KString());
    TargetToken->AddArgument(ref.release());
  }
}

// Numbers the computed columns of an updateable view with positions behind the columns of its
// source. Position is an output: on return it is the next free number, from which an enclosing
// view continues.
void TKDBCatalog::SetViewOriginPositions(TKDBConfigObject* View, int32_t& Position) {
  TKDBCatalogTable* view = AsCatalogTable(View);
  if (view == nullptr || !view->ReadIsView() || !view->ReadUpdateable()) return;
  TKDBExprToken* query = view->ReadQueryTokens();
  if (query == nullptr) return;
  TViewNestingGuard guard(View);
  TKDBCatalog* catalog = CatalogOf(View, this);
  // Only one step is taken here, without following views, because a source that is itself an
  // updateable view has to number its own columns first.
  TKDBConfigObject* sourceObject = catalog->GetQuerySourceTable(query, false);
  TKDBCatalogTable* source = AsCatalogTable(sourceObject);
  if (source == nullptr) return;
  // The innermost source sets the start. If its column list counts 5, the inner view's one
  // computed column gets 5, and the outer view's first computed column gets 6.
  if (source->ReadIsView() && source->ReadUpdateable())
    CatalogOf(sourceObject, catalog)->SetViewOriginPositions(sourceObject, Position);
  else
    Position = source->ReadColumnList()->ReadCount();
  TKDBExprToken* select = query->ReadArgument(QuerySelectSlot);
  TKDBCatalogObjects* columns = view->ReadColumnList();
  for (int32_t index = 0; select != nullptr && index < select->ReadNumArguments(); ++index) {
    TKDBExprToken* item = select->ReadArgument(index);
    if (item == nullptr || item->ReadHidden()) continue;
    TKDBExprToken* expr = item->ReadArgument(SelectColumnExprSlot);
    // Plain column references need no number of their own; ResolveColumnOf leads them to the base
    // column.
    if (expr != nullptr && expr->ReadTokenType() == ttCOLUMNREF) continue;
    // The view's column list runs one ahead of the select list: the item at position 0 belongs to
    // the column at index 1.
    const int32_t columnIndex = item->ReadPosition() + 1;
    // An item without a matching column is passed over and uses up no position.
    if (columnIndex < 0 || columnIndex >= columns->ReadCount()) continue;
    AsExprColumn(columns->GetObject(columnIndex))->WriteOriginPosition(Position);
    ++Position;
  }
}

}  // namespace kdb
