// Column expressions: the generate, compute and default texts of a column. Inside a catalog
// they resolve like every catalog expression, with the column's table as the table of
// unqualified names; outside one (columns of cursors and results) they use the column list's
// tools and see only the columns of their own list.
#include "engine/base/kdberror.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// The object Steps Parent links above Object; null when the chain ends first.
TKDBConfigObject* Ancestor(TKDBConfigObject* Object, int32_t Steps) {
  // The null test comes before each step, so a short chain ends the walk instead of being
  // dereferenced. Steps of 0 gives back Object itself.
  for (int32_t step = 0; step < Steps && Object != nullptr; ++step) Object = Object->ReadParent();
  return Object;
}

}  // namespace

TKDBColumnExpr::TKDBColumnExpr(TKDBConfigObject* ParentObject) : TKDBCatalogExpr(ParentObject, true) {}

TKDBColumnExpr::~TKDBColumnExpr() {
  // While this body runs, virtual calls made by Clear still reach this class's overrides; once the
  // base destructor has started they would reach only those of TKDBCatalogExpr. The catch swallows
  // everything because an exception leaving a destructor ends the program.
  try {
    Clear();
  } catch (...) {
  }
}

TKDBExprColumn* TKDBColumnExpr::OwnerColumn() const {
  // The role is looked up again on every call rather than kept, and callers here treat null as "no
  // column".
  return TKDBConfigObject::RoleOf(ReadParent(), &TKDBConfigObject::ReadExprColumnRole);
}

TKDBExprReferenceOwner* TKDBColumnExpr::ReferenceOwner() const {
  return TKDBConfigObject::RoleOf(ReadParent(), &TKDBConfigObject::ReadExprReferenceOwnerRole);
}

KString TKDBColumnExpr::KindWord() const {
  return u"column expression";
}

TKDBParseOptions TKDBColumnExpr::ParseOptions() const {
  // The generated and default kinds replace this set with an empty one, so the ban on UDFs holds
  // only where a kind keeps it.
  return TKDBParseOptions{} + poNoUDFs;
}

KString TKDBColumnExpr::ReadTypeName() const {
  const TKDBConfigObject* owner = ReadParent();
  // A column named Total gives "Total column expression", or "Total computed column expression"
  // where KindWord is overridden. Without a parent the text starts with the blank.
  return (owner != nullptr ? owner->ReadName() : KString()) + u" " + KindWord();
}

bool TKDBColumnExpr::ReadOwnsTokens() const {
  return FOwnsExprTokens;
}

TKDBExprParser* TKDBColumnExpr::ActiveParser() const {
  // The expression's own parser or that of its catalog's configuration comes first. The column
  // list is asked only when there is no current catalog, so a column inside a catalog gets null,
  // not the list's parser, when its configuration has none.
  if (TKDBExprParser* parser = TKDBCatalogExpr::ActiveParser()) return parser;
  TKDBExprColumn* column = ReadCatalog() == nullptr ? OwnerColumn() : nullptr;
  return column != nullptr ? column->ReadListParser() : nullptr;
}

TKDBExprValidater* TKDBColumnExpr::ActiveValidater() const {
  // Same order as for the parser. A null result here makes ValidateRequiring raise an error.
  if (TKDBExprValidater* validater = TKDBCatalogExpr::ActiveValidater()) return validater;
  TKDBExprColumn* column = ReadCatalog() == nullptr ? OwnerColumn() : nullptr;
  return column != nullptr ? column->ReadListValidater() : nullptr;
}

TKDBExprBuilder* TKDBColumnExpr::ActiveBuilder() const {
  // Same order again, but a missing builder is no error: Build then returns an empty text.
  if (TKDBExprBuilder* builder = TKDBCatalogExpr::ActiveBuilder()) return builder;
  TKDBExprColumn* column = ReadCatalog() == nullptr ? OwnerColumn() : nullptr;
  return column != nullptr ? column->ReadListBuilder() : nullptr;
}

TKDBExprToken* TKDBColumnExpr::Parse() {
  // Must come first: the choice of tools and the tests for a null catalog both read the current
  // catalog, which a USE or a later WriteCatalog may have moved away from the original one.
  RestoreCatalog();
  return ParseExpression(ParseOptions());
}

void TKDBColumnExpr::Validate() {
  RestoreCatalog();
  TKDBExprColumn* column = OwnerColumn();
  // The column's own type is what the expression is required to yield. Without a column both
  // values are 0, the same pair TKDBCatalogExpr::Validate passes.
  ValidateRequiring(column != nullptr ? column->ReadDataType() : 0,
                    column != nullptr ? column->ReadSubType() : 0);
}

void TKDBColumnExpr::Unlock() {
  TKDBCatalogExpr::Unlock();
}

KString TKDBColumnExpr::GetDefaultSchemaName(TKDBExprToken* Token) {
  (void)Token;
  // Outside a catalog there is no schema above the column list, so a fixed name stands in and the
  // parents are not walked.
  if (ReadCatalog() == nullptr) return u"Default";
  // Column, column list, table, table list, schema.
  TKDBConfigObject* schema = Ancestor(ReadParent(), 4);
  // Four steps from the column: 1 its list, 2 the table, 3 the table list, 4 the schema. A column
  // that is not yet linked that far up gives an empty name.
  return schema != nullptr ? schema->ReadName() : KString();
}

KString TKDBColumnExpr::GetDefaultTableName(TKDBExprToken* Token) {
  (void)Token;
  if (ReadCatalog() == nullptr) return {};
  TKDBConfigObject* table = GetCurrentTable();
  return table != nullptr ? table->ReadName() : KString();
}

TKDBConfigObject* TKDBColumnExpr::GetCurrentTable() {
  // Two steps from the column: its list, then the table. The inherited resolver receives this
  // object as the current table, and GetDefaultTableName takes its name from it, so both depend on
  // this nesting.
  return Ancestor(ReadParent(), 2);
}

void TKDBColumnExpr::ResolveReference(TKDBExprToken* Token, TKDBTokenType ReferenceType,
                                      bool IncludeTemporary) {
  if (ReadCatalog() != nullptr) {
    TKDBCatalogExpr::ResolveReference(Token, ReferenceType, IncludeTemporary);
    return;
  }
  // Outside a catalog only columns can be resolved; references of other types are left as they
  // are, without an error.
  if (ReferenceType != ttCOLUMNREF) return;
  AsSQLError(Token, [&] {
    // One step up from the column is the list that holds it and its siblings. A parent that is not
    // a collection leaves the token unresolved.
    auto* list = dynamic_cast<TKDBConfigObjects*>(Ancestor(ReadParent(), 1));
    if (list == nullptr) return;
    TKDBConfigObject* found = list->FindByName(Token->ReadName(), true);
    TKDBExprColumn* column = TKDBConfigObject::RequireRole(found, &TKDBConfigObject::ReadExprColumnRole,
                                                           u"a column of a table or view");
    // A nonzero origin position wins over the place in the list: origin 3 at list position 1
    // writes 3, while origin 0 at list position 1 writes 1.
    Token->WritePosition(column->ReadOriginPosition() != 0 ? column->ReadOriginPosition()
                                                           : found->ReadPosition());
    // No catalog resolver runs on this path, so the type details have to be copied to the token
    // here, field by field. A new type attribute of columns needs its own line.
    Token->WriteDataType(column->ReadDataType());
    Token->WriteSubType(column->ReadSubType());
    Token->WriteLength(column->ReadLength());
    Token->WriteScale(column->ReadScale());
    Token->WriteCollation(column->ReadCollation());
  });
}

bool TKDBColumnExpr::TableQualifierAllowed() {
  // Outside a catalog a qualifier is accepted without a check, and ResolveReference then searches
  // by the column name alone.
  return ReadCatalog() == nullptr ? true : TKDBCatalogExpr::TableQualifierAllowed();
}

KString TKDBColumnExpr::Build(TKDBExprToken* Token, bool Plan, bool PlanCosts, bool ShowParameterValues) {
  return TKDBCatalogExpr::Build(Token, Plan, PlanCosts, ShowParameterValues);
}

void TKDBColumnExpr::ReportAfterCompile() {
  // Passes the event to the parent's reference owner, with this expression as the argument so that
  // the owner can tell which of a column's texts it concerns. Without such an owner the event is
  // dropped.
  if (TKDBExprReferenceOwner* owner = ReferenceOwner()) owner->ExprAfterCompile(this);
}

void TKDBColumnExpr::ReportAfterDecompile() {
  if (TKDBExprReferenceOwner* owner = ReferenceOwner()) owner->ExprAfterDecompile(this);
}

void TKDBColumnExpr::ReportColumnFound(TKDBExprToken* Token) {
  if (TKDBExprReferenceOwner* owner = ReferenceOwner()) owner->ExprColumnFound(this, Token);
}

void TKDBColumnExpr::ReportFunctionFound(TKDBExprToken* Token) {
  if (TKDBExprReferenceOwner* owner = ReferenceOwner()) owner->ExprFunctionFound(this, Token);
}

// ---- Generated, computed and default expressions ---------------------------------------------

KString TKDBGeneratedColumnExpr::KindWord() const {
  return u"generated column expression";
}

TKDBParseOptions TKDBGeneratedColumnExpr::ParseOptions() const {
  // Replaces the inherited set, so poNoUDFs is not in force for generated columns.
  return {};
}

void TKDBGeneratedColumnExpr::AfterCompile() {
  ReportAfterCompile();
}

void TKDBGeneratedColumnExpr::AfterDecompile() {
  ReportAfterDecompile();
}

void TKDBGeneratedColumnExpr::ColumnFound(TKDBExprToken* Token) {
  ReportColumnFound(Token);
}

void TKDBGeneratedColumnExpr::FunctionFound(TKDBExprToken* Token) {
  ReportFunctionFound(Token);
}

KString TKDBComputedColumnExpr::KindWord() const {
  return u"computed column expression";
}

TKDBParseOptions TKDBComputedColumnExpr::ParseOptions() const {
  // Equal to the inherited set but built separately: a change to TKDBColumnExpr::ParseOptions does
  // not reach computed columns.
  return TKDBParseOptions{} + poNoUDFs;
}

void TKDBComputedColumnExpr::AfterCompile() {
  ReportAfterCompile();
}

void TKDBComputedColumnExpr::AfterDecompile() {
  ReportAfterDecompile();
}

void TKDBComputedColumnExpr::ColumnFound(TKDBExprToken* Token) {
  ReportColumnFound(Token);
}

void TKDBComputedColumnExpr::FunctionFound(TKDBExprToken* Token) {
  ReportFunctionFound(Token);
}

KString TKDBDefaultColumnExpr::KindWord() const {
  return u"column default expression";
}

TKDBParseOptions TKDBDefaultColumnExpr::ParseOptions() const {
  return {};
}

TKDBExprToken* TKDBDefaultColumnExpr::Parse() {
  // Defaults of columns outside a catalog are applied as text by their owners.
  if (ReadCatalog() == nullptr && ReadOriginalCatalog() == nullptr) return nullptr;
  // Reached when either catalog is set. The original one counts too because the inherited Parse
  // restores from it, so a default whose current catalog is null at the moment is still parsed.
  return TKDBColumnExpr::Parse();
}

void TKDBDefaultColumnExpr::AfterCompile() {
  ReportAfterCompile();
}

void TKDBDefaultColumnExpr::AfterDecompile() {
  ReportAfterDecompile();
}

void TKDBDefaultColumnExpr::ColumnFound(TKDBExprToken* Token) {
  ReportColumnFound(Token);
}

void TKDBDefaultColumnExpr::FunctionFound(TKDBExprToken* Token) {
  ReportFunctionFound(Token);
}

}  // namespace kdb
