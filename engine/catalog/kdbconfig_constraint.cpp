// Constraints: parts by kind, foreign-key wiring, validation, ALTER TABLE steps, SQL text and
// stream forms.
#include "engine/catalog/kdbconfig_constraint.h"

#include "engine/base/kdbcursor_columns.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"

namespace kdb {

namespace {

// Layout of the Constraints information table, which TKDBConstraints::BuildTable hands to
// BuildInformationTable. One table serves all the kinds, so the foreign key fields, the check
// expression and the enforcing index stand side by side in a row.
constexpr TKDBInformationColumn ConstraintsColumns[] = {
    {u"TableName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Type", DataTypeCharacter, SubTypeVarying, 15, true, true},
    {u"EnforcingIndex", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"TargetTable", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"TargetTableConstraint", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"UpdateAction", DataTypeCharacter, SubTypeVarying, 15, true, false},
    {u"DeleteAction", DataTypeCharacter, SubTypeVarying, 15, true, false},
    {u"CheckExpr", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"ErrorCode", DataTypeInteger, 0, 0, false, false},
    {u"ErrorMessage", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

// Layout for TKDBConstraintColumns::BuildTable. A row carries the table name as well as the
// constraint name, because constraints are held in a list per table.
constexpr TKDBInformationColumn ConstraintColumnsColumns[] = {
    {u"TableName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"ConstraintName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"ColumnName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"OrdinalPos", DataTypeInteger, 0, 0, false, false},
};

bool IsColumn(const TKDBConfigObject* Object) {
  return dynamic_cast<const TKDBColumn*>(Object) != nullptr;
}

// The constraint that owns a part list item: the item's list's parent.
TKDBConstraint* ConstraintOfPart(const TKDBConfigObject* Part) {
  TKDBConfigObject* list = Part->ReadParent();
  // Null while the part is in no list, or in a list that no constraint holds. The methods below
  // that use the result test for this.
  return list != nullptr ? dynamic_cast<TKDBConstraint*>(list->ReadParent()) : nullptr;
}

TKDBColumns* ColumnsOf(TKDBConfigObject* Table) {
  // Asks for the table definition role rather than casting to one table class, so whatever object
  // offers that role can be used here.
  TKDBTableDefinition* definition =
      TKDBConfigObject::RequireRole(Table, &TKDBConfigObject::ReadTableDefinitionRole, u"a table");
  return definition != nullptr ? definition->ReadColumns() : nullptr;
}

TKDBConfigObjects* ConstraintsOf(TKDBConfigObject* Table) {
  TKDBTableDefinition* definition =
      TKDBConfigObject::RequireRole(Table, &TKDBConfigObject::ReadTableDefinitionRole, u"a table");
  return definition != nullptr ? definition->ReadConstraints() : nullptr;
}

// Tells the temporary copy made for an alteration from a lasting table; null gives false. Callers
// use the answer to decide whether a pointer may be cached.
bool IsWorkingCopy(TKDBConfigObject* Table) {
  const TKDBTableDefinition* definition = Table != nullptr ? Table->ReadTableDefinitionRole() : nullptr;
  return definition != nullptr && definition->ReadMaintenance();
}

// The base table with ID in Schema's tables; null when none (error 401 with RaiseException).
// While that table is being altered its working copy (the temporary table with the same id)
// stands for it: the alteration's constraints, its own foreign keys among them, live there.
TKDBConfigObject* FindSchemaTable(TKDBSchema* Schema, int32_t ID, bool RaiseException) {
  if (Schema == nullptr) {
    if (RaiseException) RaiseObjectNotFound(u"table", IntToKStr(ID));
    return nullptr;
  }
  TKDBConfigObject* table = Schema->ReadTables()->FindByID(ID, false);
  // Session tables are kept in the temporary list, so an id missing from the ordinary tables is
  // tried there next.
  if (table == nullptr) table = Schema->ReadTemporaryTables()->FindByID(ID, false);
  if (table == nullptr) {
    // Both lists have failed by now. The search is repeated for the error it raises, which then
    // comes from the table list itself.
    if (RaiseException) Schema->ReadTables()->FindByID(ID, true);
    return nullptr;
  }
  // Two different flags are in play: ReadMaintaining is set on the table being altered, while
  // IsWorkingCopy tests the maintenance flag on the copy's definition. A table that is not a base
  // table, or is not being altered, is returned as found.
  auto* base = dynamic_cast<TKDBBaseTable*>(table);
  if (base == nullptr || !base->ReadMaintaining()) return table;
  // A session table and its copy share the temporary list and the id: the copy is the one in
  // maintenance.
  for (TKDBConfigObject* item : Schema->ReadTemporaryTables()->Items())
    if (item != nullptr && item->ReadID() == ID && IsWorkingCopy(item)) return item;
  // The table is under alteration but no copy with its id is listed, so the table itself is the
  // best answer.
  return table;
}

}  // namespace

// ---- TKDBConstraintColumn --------------------------------------------------------------------

TKDBConstraintColumn::TKDBConstraintColumn(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBColumnPart(OwnerConfig, OwnerCatalog, true) {}

TKDBConstraint* TKDBConstraintColumn::OwnerConstraint() const {
  return ConstraintOfPart(this);
}

TKDBConfigObject* TKDBConstraintColumn::ReadPartOwner() const {
  return OwnerConstraint();
}

// Tells the column part where to look its column up: in the table that owns the constraint.
// TKDBTargetTableColumn answers with the target table instead, which is how both sides of a
// foreign key share the rest of the code.
TKDBColumns* TKDBConstraintColumn::ReadPartColumns() const {
  TKDBConstraint* constraint = OwnerConstraint();
  return constraint != nullptr ? ColumnsOf(constraint->ReadOwnerTable()) : nullptr;
}

void TKDBConstraintColumn::RaiseBlobColumn() const {
  RaiseMetadataErrorOn(*this, FormatText(u"The BLOB column %s cannot be used in a constraint", {ReadName()}));
}

KString TKDBConstraintColumn::ReadTypeName() const {
  return u"constraint column";
}

// The base fields are copied even when the source is of another class; the column reference
// follows only from another constraint column, and assigning an object to itself stops before that
// step.
void TKDBConstraintColumn::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBConstraintColumn*>(FromObject);
  if (from == nullptr || from == this) return;
  AssignColumnReference(*from);
}

// Leaves out the base class comparison: two parts are equal when they refer to the same column.
// CompareID is passed on to choose how that is judged.
bool TKDBConstraintColumn::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  auto* other = dynamic_cast<TKDBConstraintColumn*>(ObjectToCompare);
  return other != nullptr && SameColumnReference(*other, CompareID);
}

void TKDBConstraintColumn::Validate() {
  TKDBCatalogObject::Validate();
  // A column that cannot be found passes this check without an error. Only one that resolves to a
  // large object is refused.
  TKDBColumn* column = FindColumn();
  if (column != nullptr && column->ReadDataType() == DataTypeLargeObject) RaiseBlobColumn();
}

// Gives just the quoted column name, read from the column itself so that it is the current one.
// The list puts ", " between entries, and GetDefinitionSQL adds the parentheses around them.
KString TKDBConstraintColumn::GetCreateSQL(bool, bool, bool) {
  return QuotedIdentifier(ReadColumn()->ReadName());
}

// ---- TKDBTargetTableColumn -------------------------------------------------------------------

TKDBColumns* TKDBTargetTableColumn::ReadPartColumns() const {
  TKDBConstraint* constraint = OwnerConstraint();
  // A target id of 0 means that the foreign key is not tied to a table yet, so there is nothing to
  // search.
  if (constraint == nullptr || constraint->ReadTargetTableID() == 0) return nullptr;
  return ColumnsOf(FindSchemaTable(constraint->ReadTargetSchema(), constraint->ReadTargetTableID(), false));
}

// Calls the catalog object's version directly, so the BLOB check in TKDBConstraintColumn::Validate
// is not run for the target side and no target column is looked up here.
void TKDBTargetTableColumn::Validate() {
  TKDBCatalogObject::Validate();
}

// ---- Column lists ----------------------------------------------------------------------------

TKDBConstraintColumns::TKDBConstraintColumns(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, true) {}

KString TKDBConstraintColumns::ReadTypeName() const {
  return u"constraint column";
}

std::unique_ptr<TKDBConfigObject> TKDBConstraintColumns::CreateObject() {
  return std::make_unique<TKDBConstraintColumn>(ReadConfig(), ReadCatalog());
}

// Never reports a clash, so a duplicate test that relies on this method finds none among the
// columns.
bool TKDBConstraintColumns::SameName(TKDBConfigObject*, TKDBConfigObject*) {
  return false;
}

KString TKDBConstraintColumns::GetCreateSQLSeparator() {
  return u", ";
}

KString TKDBConstraintColumns::GetTableName() {
  return u"ConstraintColumns";
}

void TKDBConstraintColumns::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, ConstraintColumnsColumns);
}

// Entries of this list must be target columns: they resolve against the referenced table, where a
// plain constraint column would search the foreign key's own table.
std::unique_ptr<TKDBConfigObject> TKDBTargetTableColumns::CreateObject() {
  return std::make_unique<TKDBTargetTableColumn>(ReadConfig(), ReadCatalog());
}

KString TKDBTargetTableColumns::GetTableName() {
  return {};
}

// ---- TKDBSourceConstraint --------------------------------------------------------------------

TKDBSourceConstraint::TKDBSourceConstraint(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObject(OwnerConfig, OwnerCatalog) {}

TKDBConstraint* TKDBSourceConstraint::OwnerConstraint() const {
  return ConstraintOfPart(this);
}

// A source constraint sits in a key's list and stands for one foreign key that points at that key.
// The foreign key's table is searched by id in the key's own schema, and null is returned when it
// is not there. The pointer found is kept until ClearDependencies, Assign, Load or a new value
// drops it.
TKDBConfigObject* TKDBSourceConstraint::FindSourceTable() const {
  if (FSourceTable != nullptr) return FSourceTable;
  TKDBConstraint* key = OwnerConstraint();
  if (key == nullptr) return nullptr;
  TKDBConfigObject* table = FindSchemaTable(key->ReadTargetSchema(), FSourceTableID, false);
  // A working copy is freed with its alteration: it is looked up again rather than kept.
  if (!IsWorkingCopy(table)) FSourceTable = table;
  return table;
}

// The raising partner of FindSourceTable: it returns a table or does not return at all.
TKDBConfigObject* TKDBSourceConstraint::ReadSourceTable() const {
  if (TKDBConfigObject* table = FindSourceTable()) return table;
  TKDBConstraint* key = OwnerConstraint();
  // Repeats the failed lookup with errors turned on, so that the message comes from the table
  // list. The raise after it closes the path on which this call comes back, since the function has
  // no value to return there.
  FindSchemaTable(key != nullptr ? key->ReadTargetSchema() : nullptr, FSourceTableID, true);
  RaiseObjectNotFound(u"table", IntToKStr(FSourceTableID));
}

void TKDBSourceConstraint::WriteSourceTable(TKDBConfigObject* Value) {
  // The pointer is replaced even when the id stays the same, because a table and its working copy
  // share an id. The entry is marked modified only for a new id, since ids are what Save writes:
  // going from a copy with id 7 to the table with id 7 needs no rewrite.
  FSourceTable = Value;
  int32_t id = Value != nullptr ? Value->ReadID() : 0;
  if (id == FSourceTableID) return;
  FSourceTableID = id;
  WriteModified(true);
}

// Works in two steps, first the table and then the constraint inside that table's list, because a
// constraint id is looked up within one table. Null comes back if either step fails.
TKDBConstraint* TKDBSourceConstraint::FindSourceTableConstraint() const {
  if (FSourceTableConstraint != nullptr) return FSourceTableConstraint;
  TKDBConfigObject* table = FindSourceTable();
  TKDBConfigObjects* constraints = ConstraintsOf(table);
  if (constraints == nullptr) return nullptr;
  auto* found = dynamic_cast<TKDBConstraint*>(constraints->FindByID(FSourceTableConstraintID, false));
  // Follows the same rule as FindSourceTable: a constraint of a working copy goes away with the
  // copy and is not kept. A failed search stores null, so the next call simply searches again.
  if (!IsWorkingCopy(table)) FSourceTableConstraint = found;
  return found;
}

TKDBConstraint* TKDBSourceConstraint::ReadSourceTableConstraint() const {
  if (TKDBConstraint* constraint = FindSourceTableConstraint()) return constraint;
  // ReadSourceTable raises first if the table itself is missing, so the error names the part that
  // could not be found.
  TKDBConfigObjects* constraints = ConstraintsOf(ReadSourceTable());
  if (constraints != nullptr) constraints->FindByID(FSourceTableConstraintID, true);
  RaiseObjectNotFound(u"constraint", IntToKStr(FSourceTableConstraintID));
}

void TKDBSourceConstraint::WriteSourceTableConstraint(TKDBConstraint* Value) {
  FSourceTableConstraint = Value;
  int32_t id = Value != nullptr ? Value->ReadID() : 0;
  if (id == FSourceTableConstraintID) return;
  FSourceTableConstraintID = id;
  WriteModified(true);
}

// Fills in the id of a table that had none when the foreign key was made. It works once: with 0
// stored, a call with 12 stores 12, and a later call with 15 changes nothing.
void TKDBSourceConstraint::AssignSourceTableID(int32_t ID) {
  if (FSourceTableID != 0) return;
  FSourceTableID = ID;
  WriteModified(true);
}

// An entry is identified by its table and constraint ids, so it may go without a name.
bool TKDBSourceConstraint::ReadNameRequired() const {
  return false;
}

KString TKDBSourceConstraint::ReadTypeName() const {
  return u"source constraint";
}

// Drops the cached pointers and keeps the ids, so that the next Find call resolves them afresh.
// This has to run before the objects they point to are freed.
void TKDBSourceConstraint::ClearDependencies() {
  TKDBCatalogObject::ClearDependencies();
  FSourceTable = nullptr;
  FSourceTableConstraint = nullptr;
}

// Passes the question up to the key, which answers with its table. An entry on its own would mean
// little to someone reading a dependency.
TKDBConfigObject* TKDBSourceConstraint::ReadDependencyParentObject() {
  TKDBConstraint* key = OwnerConstraint();
  return key != nullptr ? key->ReadDependencyParentObject() : this;
}

// Adds the key, not this entry, to the referenced table's dependencies. The role test comes before
// the id test because objects of other kinds may carry the same number.
void TKDBSourceConstraint::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBConstraint* key = OwnerConstraint();
  if (key != nullptr && ReferencedObject->ReadTableDefinitionRole() != nullptr &&
      ReferencedObject->ReadID() == FSourceTableID)
    ReferencedObject->ReadDependencies()->Add(key);
}

// Must be called while the object still has its old id, since that is what the stored one is
// compared with. For a table going from 5 to 9, ReadID still gives 5 here and the stored 5 becomes
// 9.
void TKDBSourceConstraint::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  if (ReferencedObject->ReadTableDefinitionRole() != nullptr && ReferencedObject->ReadID() == FSourceTableID)
    FSourceTableID = NewID;
}

void TKDBSourceConstraint::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBSourceConstraint*>(FromObject);
  if (from == nullptr || from == this) return;
  FSourceTableID = from->FSourceTableID;
  FSourceTableConstraintID = from->FSourceTableConstraintID;
  // The cached pointers belong to the ids that were just overwritten. Clearing them makes the next
  // lookup follow the copied ids.
  FSourceTable = nullptr;
  FSourceTableConstraint = nullptr;
}

// With CompareID the two stored ids decide. Without it the names decide, so that entries from
// catalogs with different numbering can match: table Orders with id 3 equals ORDERS with id 8 if
// the constraint names agree too. If any of the four lookups fails the result is false, even when
// both sides are unresolved in the same way.
bool TKDBSourceConstraint::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  auto* other = dynamic_cast<TKDBSourceConstraint*>(ObjectToCompare);
  if (other == nullptr) return false;
  if (CompareID)
    return FSourceTableID == other->FSourceTableID &&
           FSourceTableConstraintID == other->FSourceTableConstraintID;
  TKDBConfigObject* mine = FindSourceTable();
  TKDBConfigObject* theirs = other->FindSourceTable();
  TKDBConstraint* myKey = FindSourceTableConstraint();
  TKDBConstraint* theirKey = other->FindSourceTableConstraint();
  return mine != nullptr && theirs != nullptr && myKey != nullptr && theirKey != nullptr &&
         EqualsIgnoreCase(mine->ReadName(), theirs->ReadName()) &&
         EqualsIgnoreCase(myKey->ReadName(), theirKey->ReadName());
}

// Load reads the two ids in this same order after the base fields, so a change to one method needs
// the same change in the other.
void TKDBSourceConstraint::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBCatalogObject::Save(Stream, CRCOnly);
  Stream.WriteInteger(FSourceTableID);
  Stream.WriteInteger(FSourceTableConstraintID);
}

void TKDBSourceConstraint::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObject::Load(Stream);
  FSourceTableID = LoadInteger(Stream);
  FSourceTableConstraintID = LoadInteger(Stream);
  FSourceTable = nullptr;
  FSourceTableConstraint = nullptr;
}

TKDBSourceConstraints::TKDBSourceConstraints(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, true) {}

KString TKDBSourceConstraints::ReadTypeName() const {
  return u"source constraint";
}

std::unique_ptr<TKDBConfigObject> TKDBSourceConstraints::CreateObject() {
  return std::make_unique<TKDBSourceConstraint>(ReadConfig(), ReadCatalog());
}

bool TKDBSourceConstraints::SameName(TKDBConfigObject*, TKDBConfigObject*) {
  return false;
}

// Drops entries whose foreign key no longer exists or no longer points at this key. The check runs
// both ways: the entry must lead to a constraint, and that constraint must name this key as its
// target.
void TKDBSourceConstraints::Validate() {
  TKDBCatalogObjects::Validate();
  // While the list reports itself loaded, nothing is pruned.
  if (ReadLoaded()) return;
  auto* key = dynamic_cast<TKDBConstraint*>(ReadParent());
  const bool wasModified = ReadModified();
  // Runs from the end because Extract closes the gap. With three entries, taking out position 1
  // moves the last one from 2 to 1, and that one has already been checked.
  for (int32_t position = ReadCount() - 1; position >= 0; --position) {
    TKDBSourceConstraint* entry = GetSourceConstraint(position);
    // A foreign key of a table still being created has no table id to be found by yet; the
    // table fills it in once it is listed, so the entry waits rather than counting as stale.
    if (entry->ReadSourceTableID() == 0) continue;
    // A cached pointer could still lead to a constraint that has since been dropped. Clearing it
    // forces a lookup by id in the current lists.
    entry->ClearDependencies();
    TKDBConstraint* foreignKey = entry->FindSourceTableConstraint();
    if (foreignKey != nullptr && key != nullptr && foreignKey->ReadTargetTableConstraintID() == key->ReadID())
      continue;
    Extract(position);  // freed on the way out
    // Dropping a stale entry repairs memory only and needs no rewrite of its own; a change
    // that was already pending must still be written, so the flag goes back to what it was.
    WriteModified(wasModified);
  }
}

// ---- TKDBCheckExpr ---------------------------------------------------------------------------

TKDBConstraint* TKDBCheckExpr::OwnerConstraint() const {
  // The expression hangs directly under its constraint, with no list between them, so one step up
  // is enough here.
  return dynamic_cast<TKDBConstraint*>(ReadParent());
}

KString TKDBCheckExpr::ReadTypeName() const {
  TKDBConstraint* constraint = OwnerConstraint();
  return (constraint != nullptr ? constraint->ReadName() : KString()) + u" check constraint expression";
}

// A name without a schema in the condition is taken from the schema that holds the constrained
// table. When the constraint is not yet placed in a schema, the base class decides.
KString TKDBCheckExpr::GetDefaultSchemaName(TKDBExprToken* Token) {
  TKDBConstraint* constraint = OwnerConstraint();
  TKDBSchema* schema = constraint != nullptr ? constraint->ReadTargetSchema() : nullptr;
  return schema != nullptr ? schema->ReadName() : TKDBCatalogExpr::GetDefaultSchemaName(Token);
}

// A column written without a table name belongs to the constrained table. The base class decides
// while there is no owner table.
KString TKDBCheckExpr::GetDefaultTableName(TKDBExprToken* Token) {
  TKDBConfigObject* table = GetCurrentTable();
  return table != nullptr ? table->ReadName() : TKDBCatalogExpr::GetDefaultTableName(Token);
}

TKDBConfigObject* TKDBCheckExpr::GetCurrentTable() {
  TKDBConstraint* constraint = OwnerConstraint();
  return constraint != nullptr ? constraint->ReadOwnerTable() : nullptr;
}

// ColumnFound and FunctionFound add an entry for each mention during the compile, so the lists are
// tidied once it is done. Sorting by id brings equal entries together before the duplicates go: a
// condition such as A > 0 AND A < B collects A, A, B and ends with A, B.
void TKDBCheckExpr::AfterCompile() {
  TKDBCatalogExpr::AfterCompile();
  TKDBConstraint* constraint = OwnerConstraint();
  if (constraint == nullptr) return;
  for (TKDBSelectedConfigObjects* selection :
       {static_cast<TKDBSelectedConfigObjects*>(constraint->ReadReferencedCheckColumns()),
        static_cast<TKDBSelectedConfigObjects*>(constraint->ReadReferencedCheckFunctions())}) {
    if (selection == nullptr || selection->ReadCount() == 0) continue;
    selection->SortByID();
    selection->RemoveDuplicates();
  }
}

// Empties both lists, because the next compile adds to them and would otherwise keep columns or
// functions that the condition no longer mentions.
void TKDBCheckExpr::AfterDecompile() {
  TKDBCatalogExpr::AfterDecompile();
  TKDBConstraint* constraint = OwnerConstraint();
  if (constraint == nullptr) return;
  if (constraint->ReadReferencedCheckColumns() != nullptr) constraint->ReadReferencedCheckColumns()->Clear();
  if (constraint->ReadReferencedCheckFunctions() != nullptr)
    constraint->ReadReferencedCheckFunctions()->Clear();
}

void TKDBCheckExpr::ColumnFound(TKDBExprToken* Token) {
  TKDBCatalogExpr::ColumnFound(Token);
  // A column of another source (a subquery's table) is not one of the constrained table.
  TKDBConstraint* constraint = OwnerConstraint();
  if (constraint == nullptr || Token == nullptr || Token->ReadSourceToken() != nullptr) return;
  TKDBColumns* columns = ColumnsOf(constraint->ReadOwnerTable());
  TKDBSelectedColumns* found = constraint->ReadReferencedCheckColumns();
  // The token carries an index into the table's column list, not a column id. It is checked
  // against both ends of the list before use, and a position outside it is ignored.
  int32_t position = Token->ReadPosition();
  if (columns == nullptr || found == nullptr || position < 0 || position >= columns->ReadCount()) return;
  found->Add(columns->GetColumn(position));
}

void TKDBCheckExpr::FunctionFound(TKDBExprToken* Token) {
  TKDBCatalogExpr::FunctionFound(Token);
  // Only user functions: the built-in ones belong to no schema.
  TKDBConstraint* constraint = OwnerConstraint();
  if (constraint == nullptr || Token == nullptr || Token->ReadTokenOperator() != toUDF) return;
  TKDBSelectedFunctions* found = constraint->ReadReferencedCheckFunctions();
  TKDBCatalog* catalog = constraint->ReadCatalog();
  TKDBSchema* schema = catalog != nullptr ? catalog->ReadDefaultSchema() : nullptr;
  if (found == nullptr || schema == nullptr) return;
  TKDBSchemaList* functions = schema->ReadFunctions();
  // Here the position is an index into the function list of the default schema, so the lookup has
  // to use that same list.
  int32_t position = Token->ReadPosition();
  if (position < 0 || position >= functions->ReadCount()) return;
  found->Add(functions->GetObject(position));
}

// ---- TKDBConstraint: parts and properties ----------------------------------------------------

TKDBConstraint::TKDBConstraint(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObject(OwnerConfig, OwnerCatalog) {}

TKDBConstraint::~TKDBConstraint() = default;

// Makes a part list that is owned by this constraint and carries its flags. The parent link is
// what lets a column or source entry find its way back through ConstraintOfPart. Later flag
// changes are handed down by WriteSystemObject, WriteTemporary and WriteTemporaryForSession.
template <typename TList>
std::unique_ptr<TList> TKDBConstraint::NewPart() {
  auto part = std::make_unique<TList>(ReadConfig(), ReadCatalog());
  part->WriteParent(this);
  part->WriteSystemObject(ReadSystemObject());
  part->WriteTemporary(ReadTemporary());
  part->WriteTemporaryForSession(ReadTemporaryForSession());
  return part;
}

// Makes the parts match the kind. A key has columns and source constraints, a foreign key has
// columns and target columns, and a check has its expression and two lists of what it refers to.
// Parts that already exist and still fit are kept with their content. Other methods use these
// pointers untested once the kind is known, so this must run whenever the kind is set.
void TKDBConstraint::ShapeParts(bool FreeOthers) {
  bool key = IsKey();
  bool foreign = FConstraintType == ConstraintTypeForeignKey;
  bool check = FConstraintType == ConstraintTypeCheck;
  // Assign and Load ask for the unused parts to be freed; WriteConstraintType leaves them in
  // place.
  if (FreeOthers) {
    if (!key && !foreign) FConstraintColumns.reset();
    if (!key) FSourceConstraints.reset();
    if (!foreign) FTargetTableColumns.reset();
    if (!check) {
      FCheckExpr.reset();
      FReferencedCheckColumns.reset();
      FReferencedCheckFunctions.reset();
    }
  }
  if ((key || foreign) && !FConstraintColumns) FConstraintColumns = NewPart<TKDBConstraintColumns>();
  if (key && !FSourceConstraints) FSourceConstraints = NewPart<TKDBSourceConstraints>();
  if (foreign && !FTargetTableColumns) FTargetTableColumns = NewPart<TKDBTargetTableColumns>();
  // The two lists are made before the expression, whose compile callbacks fill them.
  if (check && !FReferencedCheckColumns)
    FReferencedCheckColumns = std::make_unique<TKDBSelectedColumns>(ReadConfig());
  if (check && !FReferencedCheckFunctions) {
    FReferencedCheckFunctions = std::make_unique<TKDBSelectedFunctions>(ReadConfig());
    FReferencedCheckFunctions->WriteParent(this);
  }
  if (check && !FCheckExpr) {
    FCheckExpr = std::make_unique<TKDBCheckExpr>(this);
    if (ReadCatalog() != nullptr) FCheckExpr->WriteCatalog(ReadCatalog());
  }
}

// Adds the parts that the new kind needs but keeps those of the former kind. A part being present
// therefore does not prove the kind, which is why other methods test both.
void TKDBConstraint::WriteConstraintType(int32_t Value) {
  if (Value == FConstraintType) return;
  FConstraintType = Value;
  ShapeParts(false);
  WriteModified(true);
}

KString TKDBConstraint::ReadConstraintTypeName() const {
  switch (FConstraintType) {
    case ConstraintTypePrimaryKey:
      return u"primary key constraint";
    case ConstraintTypeForeignKey:
      return u"foreign key constraint";
    case ConstraintTypeUnique:
      return u"unique constraint";
    case ConstraintTypeCheck:
      return u"check constraint";
    default:
      return {};
  }
}

// The parent is the table's constraint list, and the list's parent is the table. Null until the
// constraint has been placed in such a list.
TKDBConfigObject* TKDBConstraint::ReadOwnerTable() const {
  TKDBConfigObject* list = ReadParent();
  return list != nullptr ? list->ReadParent() : nullptr;
}

TKDBTableDefinition* TKDBConstraint::OwnerTableDefinition() const {
  return RequireRole(ReadOwnerTable(), &TKDBConfigObject::ReadTableDefinitionRole, u"a table");
}

// Climbs from the constraint's table through the table list to the schema. Foreign keys look for
// their target there, and source entries look for their table, so both ends of a foreign key are
// sought in one schema. Null while the table is not part of a schema.
TKDBSchema* TKDBConstraint::ReadTargetSchema() const {
  TKDBConfigObject* table = ReadOwnerTable();
  TKDBConfigObject* tableList = table != nullptr ? table->ReadParent() : nullptr;
  return tableList != nullptr ? dynamic_cast<TKDBSchema*>(tableList->ReadParent()) : nullptr;
}

// Load uses this to tell which fields the stream holds. The version of the containing list comes
// first, and the object's own version serves when there is no such list.
Currency TKDBConstraint::StoredVersion() const {
  if (auto* list = dynamic_cast<TKDBCatalogObjects*>(ReadParent())) return list->ReadCatalogVersion();
  return ReadConfigVersion();
}

// Finds the index by id in the owner table on first use and keeps the pointer. It raises rather
// than returning null, so a caller needs no test of its own.
TKDBIndex* TKDBConstraint::ReadEnforcingIndex() {
  if (FEnforcingIndex != nullptr) return FEnforcingIndex;
  TKDBTableDefinition* table = OwnerTableDefinition();
  if (table == nullptr || table->ReadIndexes() == nullptr)
    RaiseObjectNotFound(u"index", IntToKStr(FEnforcingIndexID));
  // The cast is unchecked and relies on the table's index list holding nothing but TKDBIndex
  // objects.
  FEnforcingIndex = static_cast<TKDBIndex*>(table->ReadIndexes()->FindByID(FEnforcingIndexID, true));
  return FEnforcingIndex;
}

void TKDBConstraint::WriteEnforcingIndex(TKDBIndex* Value) {
  FEnforcingIndex = Value;
  int32_t id = Value != nullptr ? Value->ReadID() : 0;
  if (id == FEnforcingIndexID) return;
  FEnforcingIndexID = id;
  WriteModified(true);
}

TKDBConfigObject* TKDBConstraint::ReadTargetTable() {
  if (FTargetTable != nullptr) return FTargetTable;
  // Raises when the table is missing, so the lines below can count on having one.
  TKDBConfigObject* table = FindSchemaTable(ReadTargetSchema(), FTargetTableID, true);
  // A working copy is freed with its alteration: it is looked up again rather than kept.
  if (!IsWorkingCopy(table)) FTargetTable = table;
  return table;
}

// Wires the foreign key to its target after checking that a session table and a lasting table are
// not mixed. As elsewhere, the pointer is always replaced, while only a changed id marks the
// constraint modified.
void TKDBConstraint::WriteTargetTable(TKDBConfigObject* Value) {
  TKDBConfigObject* owner = ReadOwnerTable();
  if (Value != nullptr && owner != nullptr &&
      Value->ReadTemporaryForSession() != owner->ReadTemporaryForSession()) {
    // Exactly one of the two tables is a session table at this point. The pair is allowed if that
    // one is a working copy: it stands in for the table being altered, and refusing it would block
    // an alteration of any table with a foreign key to a lasting one.
    TKDBConfigObject* sessionTable = Value->ReadTemporaryForSession() ? Value : owner;
    TKDBTableDefinition* definition = sessionTable->ReadTableDefinitionRole();
    if (definition == nullptr || !definition->ReadMaintenance()) RaiseTemporaryForeignKey();
  }
  FTargetTable = Value;
  int32_t id = Value != nullptr ? Value->ReadID() : 0;
  if (id == FTargetTableID) return;
  FTargetTableID = id;
  WriteModified(true);
}

// Used once the target table has received its id. An id that is already set is left alone, so a
// repeated call does no harm to an existing link.
void TKDBConstraint::AssignTargetTableID(int32_t ID) {
  if (FTargetTableID != 0) return;
  FTargetTableID = ID;
  WriteModified(true);
}

// Resolves the key on the other side: first the target table, then the constraint with the stored
// id inside it. It raises at whichever step fails, and the result is never null.
TKDBConstraint* TKDBConstraint::ReadTargetTableConstraint() {
  if (FTargetTableConstraint != nullptr) return FTargetTableConstraint;
  TKDBConfigObject* table = ReadTargetTable();
  TKDBConfigObjects* constraints = ConstraintsOf(table);
  if (constraints == nullptr) RaiseObjectNotFound(u"constraint", IntToKStr(FTargetTableConstraintID));
  auto* found = dynamic_cast<TKDBConstraint*>(constraints->FindByID(FTargetTableConstraintID, true));
  // Guards against an id that leads to something other than a constraint.
  if (found == nullptr) RaiseObjectNotFound(u"constraint", IntToKStr(FTargetTableConstraintID));
  if (!IsWorkingCopy(table)) FTargetTableConstraint = found;
  return found;
}

void TKDBConstraint::WriteTargetTableConstraint(TKDBConstraint* Value) {
  FTargetTableConstraint = Value;
  int32_t id = Value != nullptr ? Value->ReadID() : 0;
  if (id == FTargetTableConstraintID) return;
  FTargetTableConstraintID = id;
  WriteModified(true);
}

// Takes the value as given. Whether the action is permitted is decided later, in Validate.
void TKDBConstraint::WriteUpdateAction(int32_t Value) {
  if (Value == FUpdateAction) return;
  FUpdateAction = Value;
  WriteModified(true);
}

void TKDBConstraint::WriteDeleteAction(int32_t Value) {
  if (Value == FDeleteAction) return;
  FDeleteAction = Value;
  WriteModified(true);
}

void TKDBConstraint::WriteErrorCode(int32_t Value) {
  if (Value == FErrorCode) return;
  FErrorCode = Value;
  WriteModified(true);
}

void TKDBConstraint::WriteErrorMessage(KStringView Value) {
  // This test is exact, so a change of letter case is stored and marks the constraint modified,
  // although Compare treats two such messages as equal.
  if (Value == FErrorMessage) return;
  FErrorMessage = KString(Value);
  WriteModified(true);
}

void TKDBConstraint::RemoveSourceConstraint(TKDBConstraint* Value) {
  int32_t id = Value != nullptr ? Value->ReadID() : 0;
  if (FSourceConstraints) {
    for (int32_t position = 0; position < FSourceConstraints->ReadCount(); ++position) {
      TKDBSourceConstraint* entry = FSourceConstraints->GetSourceConstraint(position);
      if (entry->ReadSourceTableConstraintID() != id) continue;
      FSourceConstraints->Extract(position);  // freed on the way out
      return;
    }
    // A key that has no matching entry raises from its list. A constraint without a source list
    // falls through to the general error below.
    FSourceConstraints->RaiseNotFoundByID(id);
  }
  RaiseObjectNotFound(u"source constraint", IntToKStr(id));
}

// An alteration may change a constraint's content but not its kind, because the kind decides which
// parts it has. To get another kind, the constraint is dropped and a new one is added.
void TKDBConstraint::CheckConstraintTypeAlter(int32_t NewConstraintType) const {
  if (NewConstraintType != FConstraintType)
    RaiseMetadataErrorOn(*this, u"You cannot alter the constraint type");
}

// The wording for SQL text, without the word "constraint" that ReadConstraintTypeName adds.
// GetDefinitionSQL turns it into upper case.
KString TKDBConstraint::GetCreateConstraintTypeName() const {
  switch (FConstraintType) {
    case ConstraintTypePrimaryKey:
      return u"Primary Key";
    case ConstraintTypeForeignKey:
      return u"Foreign Key";
    case ConstraintTypeUnique:
      return u"Unique";
    case ConstraintTypeCheck:
      return u"Check";
    default:
      return {};
  }
}

// Names all five actions, including those that Validate refuses for a foreign key. An unknown
// value gives an empty text, not an error.
KString TKDBConstraint::GetCreateActionName(int32_t Action) {
  switch (Action) {
    case ConstraintActionNoAction:
      return u"No Action";
    case ConstraintActionCascade:
      return u"Cascade";
    case ConstraintActionSetNull:
      return u"Set Null";
    case ConstraintActionSetDefault:
      return u"Set Default";
    case ConstraintActionRestrict:
      return u"Restrict";
    default:
      return {};
  }
}

bool TKDBConstraint::IncludesColumn(int32_t ColumnID) const {
  // A constraint without a column list includes no column. For a check this says nothing about the
  // columns named in its condition.
  if (!FConstraintColumns) return false;
  for (int32_t position = 0; position < FConstraintColumns->ReadCount(); ++position)
    if (FConstraintColumns->GetConstraintColumn(position)->ReadColumnID() == ColumnID) return true;
  return false;
}

// Works out how much work an ALTER TABLE step causes, and marks this constraint as altered on the
// way. Without an old constraint to compare with, it reports just that the constraints changed.
// Changed columns of a key or foreign key call for a rebuild of the table and its indexes.
TKDBAlterStates TKDBConstraint::GetAlterState(TKDBConstraint* OldConstraint) {
  FAltered = true;
  TKDBAlterStates result{asConstraintsAltered};
  if (OldConstraint == nullptr) return result;
  const TKDBAlterStates keyRebuild{asRebuild, asRebuildIndexes, asConstraintsAltered, asKeyConstraintAltered};
  // Compares by id, order included in the list's own comparison, since both constraints describe
  // the same table. A missing list on either side counts as different and so leads to the heavier
  // path.
  auto sameColumns = [&] {
    return FConstraintColumns && OldConstraint->FConstraintColumns &&
           FConstraintColumns->Compare(OldConstraint->FConstraintColumns.get(), true);
  };
  if (IsKey()) return sameColumns() ? result : keyRebuild;
  if (FConstraintType == ConstraintTypeForeignKey) {
    if (!sameColumns()) return keyRebuild;
    bool sameTargetColumns = FTargetTableColumns && OldConstraint->FTargetTableColumns &&
                             FTargetTableColumns->Compare(OldConstraint->FTargetTableColumns.get(), true);
    // The foreign key's own columns are unchanged here. A new target, target column, target key or
    // action alters the link but not the rows or indexes of this table, so no rebuild is asked
    // for.
    if (FTargetTableID != OldConstraint->FTargetTableID || !sameTargetColumns ||
        FTargetTableConstraintID != OldConstraint->FTargetTableConstraintID ||
        FUpdateAction != OldConstraint->FUpdateAction || FDeleteAction != OldConstraint->FDeleteAction)
      result.Include(asKeyConstraintAltered);
    return result;
  }
  // A changed condition gets its own flag, with no rebuild. Changes to the error code or message
  // leave the result at its starting value.
  if (FConstraintType == ConstraintTypeCheck && FCheckExpr && OldConstraint->FCheckExpr &&
      !FCheckExpr->Compare(*OldConstraint->FCheckExpr))
    result.Include(asCheckConstraintAltered);
  return result;
}

void TKDBConstraint::RaiseInvalidConstraintType() const {
  RaiseMetadataErrorOn(*this, u"The constraint type is invalid");
}

void TKDBConstraint::RaiseInvalidAction() const {
  RaiseMetadataErrorOn(*this, u"The constraint update or delete action is invalid or not supported");
}

void TKDBConstraint::RaiseTemporaryForeignKey() const {
  RaiseMetadataErrorOn(
      *this, u"Foreign keys cannot be established between temporary tables and non-temporary tables");
}

// ---- SQL text --------------------------------------------------------------------------------

KString TKDBConstraint::DescriptionClause(KStringView Description) const {
  // Begins with a line break so that it can be appended straight to a definition.
  return u"\r\nDESCRIPTION " + QuoteText(TrimSQLText(Description), u'\'');
}

// Builds the text that follows the constraint's name and is shared by the create and alter forms.
// For a foreign key it reads like FOREIGN KEY (CustID) REFERENCES Customer (ID) ON UPDATE NO
// ACTION ON DELETE RESTRICT, with the names quoted and a line break before ON UPDATE. The target
// table must be resolvable, otherwise ReadTargetTable raises.
KString TKDBConstraint::GetDefinitionSQL(bool IncludeDescription) {
  KString text = UpperCaseText(GetCreateConstraintTypeName());
  if (HasColumns()) text += u" (" + FConstraintColumns->GetCreateSQL(false, false, false) + u")";
  if (FConstraintType == ConstraintTypeForeignKey) {
    text += u" REFERENCES " + QuotedIdentifier(ReadTargetTable()->ReadName()) + u" (" +
            FTargetTableColumns->GetCreateSQL(false, false, false) + u")\r\n   ON UPDATE " +
            UpperCaseText(GetCreateActionName(FUpdateAction)) + u" ON DELETE " +
            UpperCaseText(GetCreateActionName(FDeleteAction));
  }
  if (FConstraintType == ConstraintTypeCheck) text += u" " + FCheckExpr->ReadExpression();
  // Code 0 means that no custom error is set. The message is then left out too, even if it holds
  // text.
  if (FErrorCode != 0)
    text += u"\r\nERROR CODE " + IntToKStr(FErrorCode) + u" MESSAGE " +
            QuoteText(TrimSQLText(FErrorMessage), u'\'');
  // The alter path passes false and appends a description itself, so that it can also write one
  // that has become empty.
  if (IncludeDescription && !ReadDescription().empty()) text += DescriptionClause(ReadDescription());
  return text;
}

// Foreign keys are kept apart because they name another table, which may not have been created
// yet. A plain call leaves them out, a call with DependentObjectsOnly returns just them in the ADD
// CONSTRAINT form, and IncludeDependentObjects puts them in line with the rest. An empty result
// means there is nothing to write in that pass.
KString TKDBConstraint::GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool) {
  bool foreign = FConstraintType == ConstraintTypeForeignKey;
  if (DependentObjectsOnly)
    return foreign ? u"ADD CONSTRAINT " + QuotedIdentifier(ReadName()) + u" " + GetDefinitionSQL(true)
                   : KString();
  if (foreign && !IncludeDependentObjects) return {};
  return u"CONSTRAINT " + QuotedIdentifier(ReadName()) + u" " + GetDefinitionSQL(true);
}

KString TKDBConstraint::GetAlterSQL() {
  // Holds the text of the last BuildDifferenceSQL call, which has to run first.
  return FAlterSQL;
}

// Splits foreign keys from the rest in the same way as GetCreateSQL, so that the links between
// tables can be removed in a pass of their own.
KString TKDBConstraint::GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) {
  bool foreign = FConstraintType == ConstraintTypeForeignKey;
  if (DependentObjectsOnly) return foreign ? u"DROP CONSTRAINT " + QuotedIdentifier(ReadName()) : KString();
  if (foreign && !IncludeDependentObjects) return {};
  return u"DROP CONSTRAINT " + QuotedIdentifier(ReadName());
}

// Leaves the step that turns one version of a constraint into another in FAlterSQL. For an alter,
// this object is the present state and OtherObject the wanted one: the old name comes from here,
// the new definition from the other. The text is cleared first, so equal constraints end with an
// empty one.
void TKDBConstraint::BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t) {
  FAlterSQL.clear();
  if (Mode == DifferenceCreate) {
    FAlterSQL = u"ADD " + GetCreateSQL(true, false, false);
  } else if (Mode == DifferenceAlter) {
    auto* other = dynamic_cast<TKDBConstraint*>(OtherObject);
    // Compares by name, because the two sides may come from catalogs that number their objects
    // differently.
    if (other == nullptr || Compare(other, false)) return;
    // Written only when the descriptions differ. If the wanted one is empty the clause still
    // appears, with an empty text, so that the old description is replaced.
    KString description = ReadDescription() != other->ReadDescription()
                              ? DescriptionClause(other->ReadDescription())
                              : KString();
    // Same pairs primary keys whatever they are called, so a pair can differ in name. The rename
    // comes first and the alter step then uses the new name: for PK_A and PK_B the text is RENAME
    // CONSTRAINT PK_A TO PK_B, then ALTER CONSTRAINT PK_B AS and the definition.
    if (FConstraintType == ConstraintTypePrimaryKey && !EqualsIgnoreCase(ReadName(), other->ReadName())) {
      FAlterSQL = u"RENAME CONSTRAINT " + QuotedIdentifier(ReadName()) + u" TO " +
                  QuotedIdentifier(other->ReadName()) + u",\r\n" + u"ALTER CONSTRAINT " +
                  QuotedIdentifier(other->ReadName()) + u" AS " + other->GetDefinitionSQL(false) +
                  description;
    } else {
      FAlterSQL = u"ALTER CONSTRAINT " + QuotedIdentifier(ReadName()) + u" AS " +
                  other->GetDefinitionSQL(false) + description;
    }
  } else if (Mode == DifferenceDrop) {
    // Asks for dependent objects to be included, since GetDropSQL would otherwise return nothing
    // for a foreign key.
    FAlterSQL = GetDropSQL(true, false);
  }
}

// ---- TKDBConstraint: overrides ---------------------------------------------------------------

void TKDBConstraint::WriteHidden(bool Value) {
  if (Value == ReadHidden()) return;
  TKDBCatalogObject::WriteHidden(Value);
  WriteModified(true);
}

// Hands the flag down to the parts so that they agree with the constraint. The kind is tested
// along with the pointer because a part of a former kind may still be there after
// WriteConstraintType. The two setters below work the same way.
void TKDBConstraint::WriteSystemObject(bool Value) {
  TKDBCatalogObject::WriteSystemObject(Value);
  if (FConstraintColumns) FConstraintColumns->WriteSystemObject(Value);
  if (IsKey() && FSourceConstraints) FSourceConstraints->WriteSystemObject(Value);
  if (FConstraintType == ConstraintTypeForeignKey && FTargetTableColumns)
    FTargetTableColumns->WriteSystemObject(Value);
}

void TKDBConstraint::WriteTemporary(bool Value) {
  TKDBCatalogObject::WriteTemporary(Value);
  if (FConstraintColumns) FConstraintColumns->WriteTemporary(Value);
  if (IsKey() && FSourceConstraints) FSourceConstraints->WriteTemporary(Value);
  if (FConstraintType == ConstraintTypeForeignKey && FTargetTableColumns)
    FTargetTableColumns->WriteTemporary(Value);
}

void TKDBConstraint::WriteTemporaryForSession(bool Value) {
  TKDBCatalogObject::WriteTemporaryForSession(Value);
  if (FConstraintColumns) FConstraintColumns->WriteTemporaryForSession(Value);
  if (IsKey() && FSourceConstraints) FSourceConstraints->WriteTemporaryForSession(Value);
  if (FConstraintType == ConstraintTypeForeignKey && FTargetTableColumns)
    FTargetTableColumns->WriteTemporaryForSession(Value);
}

KString TKDBConstraint::ReadTypeName() const {
  return u"constraint";
}

// Forgets the resolved objects but not their ids, so the next read looks them up again. It is also
// needed after Assign and Load, which replace the ids.
void TKDBConstraint::ClearDependencies() {
  TKDBCatalogObject::ClearDependencies();
  FEnforcingIndex = nullptr;
  FTargetTable = nullptr;
  FTargetTableConstraint = nullptr;
}

// Turns the question round: the virtual tables of the default schema are asked whether they refer
// to this constraint. Without a catalog or a default schema there is nobody to ask.
void TKDBConstraint::BuildDependencies() {
  if (ReadCatalog() == nullptr || ReadCatalog()->ReadDefaultSchema() == nullptr) return;
  ReadCatalog()->ReadDefaultSchema()->ReadVirtualTables()->CollectDependency(this);
}

// Reports the table as the object that depends on something, since a constraint exists only as
// part of one. The constraint itself is the answer while it has no table.
TKDBConfigObject* TKDBConstraint::ReadDependencyParentObject() {
  TKDBConfigObject* table = ReadOwnerTable();
  return table != nullptr ? table : this;
}

// Adds this constraint to the object's dependencies if it refers to that object. Keys and foreign
// keys compare ids, while a check has to be compiled first to learn what its condition mentions.
void TKDBConstraint::CollectDependency(TKDBConfigObject* ReferencedObject) {
  if (HasColumns()) {
    // The class is tested before the id because an index, a table and a constraint may share a
    // number. An enforcing index id of 0 stands for none and must not match.
    bool refers = dynamic_cast<TKDBIndex*>(ReferencedObject) != nullptr && FEnforcingIndexID != 0 &&
                  ReferencedObject->ReadID() == FEnforcingIndexID;
    if (FConstraintType == ConstraintTypeForeignKey) {
      refers = refers ||
               (ReferencedObject->ReadTableDefinitionRole() != nullptr &&
                ReferencedObject->ReadID() == FTargetTableID) ||
               (dynamic_cast<TKDBConstraint*>(ReferencedObject) != nullptr &&
                ReferencedObject->ReadID() == FTargetTableConstraintID);
    }
    if (refers) ReferencedObject->ReadDependencies()->Add(this);
    // The columns are asked separately, as the tests above do not cover them.
    FConstraintColumns->CollectDependency(ReferencedObject);
  } else if (FConstraintType == ConstraintTypeCheck && IsColumn(ReferencedObject)) {
    // The list of referenced columns is filled during compilation and is empty before it.
    Compile();
    // An id match is not enough: a column with id 2 can exist in many tables. The column's parent
    // must also be this table's own column list.
    if (FReferencedCheckColumns->ContainsID(ReferencedObject->ReadID()) &&
        ColumnsOf(ReadOwnerTable()) == ReferencedObject->ReadParent())
      ReferencedObject->ReadDependencies()->Add(this);
  } else if (FConstraintType == ConstraintTypeCheck && IsCheckFunction(ReferencedObject)) {
    Compile();
    FReferencedCheckFunctions->CollectDependency(ReferencedObject);
  }
}

// Replaces stored ids when an object is renumbered. It has to be called before the object takes
// its new id, because ReadID supplies the old one to search for: with an enforcing index going
// from 4 to 11, the stored 4 is matched and becomes 11. The part lists then do the same for the
// ids they hold.
void TKDBConstraint::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  int32_t oldID = ReferencedObject->ReadID();
  if (IsKey()) {
    if (dynamic_cast<TKDBIndex*>(ReferencedObject) != nullptr && oldID == FEnforcingIndexID)
      FEnforcingIndexID = NewID;
    FConstraintColumns->ReferencedIDChanged(ReferencedObject, NewID);
    FSourceConstraints->ReferencedIDChanged(ReferencedObject, NewID);
  } else if (FConstraintType == ConstraintTypeForeignKey) {
    if (dynamic_cast<TKDBIndex*>(ReferencedObject) != nullptr && oldID == FEnforcingIndexID)
      FEnforcingIndexID = NewID;
    else if (ReferencedObject->ReadTableDefinitionRole() != nullptr && oldID == FTargetTableID)
      FTargetTableID = NewID;
    else if (dynamic_cast<TKDBConstraint*>(ReferencedObject) != nullptr && oldID == FTargetTableConstraintID)
      FTargetTableConstraintID = NewID;
    FConstraintColumns->ReferencedIDChanged(ReferencedObject, NewID);
    FTargetTableColumns->ReferencedIDChanged(ReferencedObject, NewID);
  }
}

// Only a check keeps names in its text; the other kinds refer to objects by id and need no change
// here. The object must still have its old name, which RenameSymbols searches for.
void TKDBConstraint::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  if (FConstraintType != ConstraintTypeCheck || !FCheckExpr || FCheckExpr->ReadExpression().empty()) return;
  TKDBTokenType symbols;
  if (IsColumn(ReferencedObject)) {
    TKDBTableDefinition* table = OwnerTableDefinition();
    // Compares the object found with the one passed in, so a column of another table with the same
    // id is not mistaken for this table's.
    if (table == nullptr ||
        table->ReadColumns()->FindByID(ReferencedObject->ReadID(), false) != ReferencedObject)
      return;
    symbols = ttCOLUMNREF;
  } else if (IsCheckFunction(ReferencedObject)) {
    // Compiling fills the list of functions that the condition calls, which the search below
    // depends on.
    Compile();
    bool referenced = false;
    for (TKDBConfigObject* function : FReferencedCheckFunctions->Items())
      referenced = referenced || (function != nullptr && function->ReadID() == ReferencedObject->ReadID());
    if (!referenced) return;
    symbols = ttFUNCREF;
  } else {
    return;
  }
  KString before = FCheckExpr->ReadExpression();
  // The rename works on the compiled expression, so this comes first. It is needed on the column
  // path, which has not compiled anything yet.
  FCheckExpr->Compile();
  FCheckExpr->RenameSymbols(symbols, ReferencedObject->ReadName(), NewName);
  // Goes by the resulting text, so a condition that never mentions the object does not mark the
  // constraint for saving.
  if (FCheckExpr->ReadExpression() != before) WriteModified(true);
}

bool TKDBConstraint::IsCheckFunction(TKDBConfigObject* Object) const {
  // A function of this catalog's default schema: the only ones a condition resolves.
  TKDBSchema* schema = ReadCatalog() != nullptr ? ReadCatalog()->ReadDefaultSchema() : nullptr;
  // Compares the parent list by address, which settles both that the object is a function and that
  // it is in the right schema.
  return schema != nullptr && Object != nullptr && Object->ReadParent() == schema->ReadFunctions();
}

int64_t TKDBConstraint::ReadMemorySize() {
  // The base class has already counted its own size, so only the difference is added. If the base
  // took 200 bytes and this class 360, 160 would be added here, plus the strings and the parts.
  int64_t size = TKDBCatalogObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBConstraint)) -
                 static_cast<int64_t>(sizeof(TKDBCatalogObject)) + StrMemorySize(FErrorMessage) +
                 StrMemorySize(FAlterSQL);
  if (FConstraintColumns) size += FConstraintColumns->ReadMemorySize();
  if (FTargetTableColumns) size += FTargetTableColumns->ReadMemorySize();
  if (FSourceConstraints) size += FSourceConstraints->ReadMemorySize();
  if (FCheckExpr) size += StrMemorySize(FCheckExpr->ReadExpression());
  return size;
}

int64_t TKDBConstraint::ReadMemoryCount() {
  int64_t count = TKDBCatalogObject::ReadMemoryCount() + 1;
  if (FConstraintColumns) count += FConstraintColumns->ReadMemoryCount();
  if (FTargetTableColumns) count += FTargetTableColumns->ReadMemoryCount();
  if (FSourceConstraints) count += FSourceConstraints->ReadMemoryCount();
  return count;
}

void TKDBConstraint::Reset() {
  TKDBCatalogObject::Reset();
  if (FConstraintColumns) FConstraintColumns->Reset();
  if (FTargetTableColumns) FTargetTableColumns->Reset();
  if (FSourceConstraints) FSourceConstraints->Reset();
}

// Copies the definition from another constraint. The kind is set first and the parts are shaped to
// it, because the copying below uses them without a test; the source must likewise have the parts
// of its own kind. Ids are copied and pointers are resolved later.
void TKDBConstraint::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBConstraint*>(FromObject);
  if (from == nullptr || from == this) return;
  FConstraintType = from->FConstraintType;
  ShapeParts(true);
  ClearDependencies();
  if (HasColumns()) {
    FConstraintColumns->Assign(from->FConstraintColumns.get(), CopyReferences);
    FEnforcingIndexID = from->FEnforcingIndexID;
  }
  if (IsKey()) FSourceConstraints->Assign(from->FSourceConstraints.get(), CopyReferences);
  if (FConstraintType == ConstraintTypeForeignKey) {
    FTargetTableID = from->FTargetTableID;
    FTargetTableColumns->Assign(from->FTargetTableColumns.get(), CopyReferences);
    FTargetTableConstraintID = from->FTargetTableConstraintID;
    FUpdateAction = from->FUpdateAction;
    FDeleteAction = from->FDeleteAction;
  }
  if (FConstraintType == ConstraintTypeCheck) FCheckExpr->Assign(*from->FCheckExpr, CopyReferences);
  FErrorCode = from->FErrorCode;
  FErrorMessage = from->FErrorMessage;
}

bool TKDBConstraint::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBCatalogObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBConstraint*>(ObjectToCompare);
  if (other == nullptr) return true;
  // Letter case in the error message is ignored, so a change of case alone does not count as a
  // difference between two constraints.
  if (FConstraintType != other->FConstraintType || FErrorCode != other->FErrorCode ||
      !EqualsIgnoreCase(FErrorMessage, other->FErrorMessage))
    return false;
  if (HasColumns()) {
    if (!FConstraintColumns->Compare(other->FConstraintColumns.get(), CompareID)) return false;
    // The index id is an internal number, so it matters only when ids are being compared.
    if (CompareID && FEnforcingIndexID != other->FEnforcingIndexID) return false;
  }
  if (FConstraintType == ConstraintTypeForeignKey) {
    if (CompareID) {
      // The target is judged by its ids or, when numbering may differ, by the table's name. The
      // name path resolves both target tables and raises if one is missing.
      if (FTargetTableID != other->FTargetTableID ||
          FTargetTableConstraintID != other->FTargetTableConstraintID)
        return false;
    } else if (!EqualsIgnoreCase(ReadTargetTable()->ReadName(), other->ReadTargetTable()->ReadName())) {
      return false;
    }
    if (!FTargetTableColumns->Compare(other->FTargetTableColumns.get(), CompareID)) return false;
    if (FUpdateAction != other->FUpdateAction || FDeleteAction != other->FDeleteAction) return false;
  }
  if (FConstraintType == ConstraintTypeCheck && !FCheckExpr->Compare(*other->FCheckExpr)) return false;
  return true;
}

// Decides whether two constraints are versions of the same one. A table has a single primary key,
// so two of them always pair up, even under different names, and BuildDifferenceSQL then writes a
// rename. Other kinds must agree in kind and pass the base class test.
bool TKDBConstraint::Same(TKDBConfigObject* ObjectToCompare) {
  auto* other = dynamic_cast<TKDBConstraint*>(ObjectToCompare);
  if (other == nullptr || other->FConstraintType != FConstraintType) return false;
  if (FConstraintType == ConstraintTypePrimaryKey) return true;
  return TKDBCatalogObject::Same(ObjectToCompare);
}

// Writes the kind ahead of everything that depends on it, since Load needs it to know which fields
// come next. The order of the writes is the stream format, and Load has to read in exactly the
// same order.
void TKDBConstraint::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBCatalogObject::Save(Stream, CRCOnly);
  Stream.WriteInteger(FConstraintType);
  if (HasColumns()) {
    FConstraintColumns->Save(Stream, CRCOnly);
    Stream.WriteInteger(FEnforcingIndexID);
  }
  if (IsKey()) FSourceConstraints->Save(Stream, CRCOnly);
  if (FConstraintType == ConstraintTypeForeignKey) {
    Stream.WriteInteger(FTargetTableID);
    FTargetTableColumns->Save(Stream, CRCOnly);
    Stream.WriteInteger(FTargetTableConstraintID);
    Stream.WriteInteger(FUpdateAction);
    Stream.WriteInteger(FDeleteAction);
  }
  // A condition is stored as its source text and not in compiled form, so it is compiled again
  // after loading.
  if (FConstraintType == ConstraintTypeCheck) Stream.WriteString(FCheckExpr->ReadExpression());
  Stream.WriteInteger(FErrorCode);
  Stream.WriteString(FErrorMessage);
}

void TKDBConstraint::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObject::Load(Stream);
  int32_t type = LoadInteger(Stream);
  // The fields after the kind depend on it; an unknown kind cannot be read on.
  if (type < ConstraintTypePrimaryKey || type > ConstraintTypeCheck) RaiseCorruptData();
  FConstraintType = type;
  // The parts must exist before their content can be read, and those left from an earlier kind
  // have to go.
  ShapeParts(true);
  ClearDependencies();
  if (HasColumns()) {
    FConstraintColumns->Load(Stream);
    FEnforcingIndexID = LoadInteger(Stream);
  }
  if (IsKey()) FSourceConstraints->Load(Stream);
  if (FConstraintType == ConstraintTypeForeignKey) {
    FTargetTableID = LoadInteger(Stream);
    FTargetTableColumns->Load(Stream);
    FTargetTableConstraintID = LoadInteger(Stream);
    FUpdateAction = LoadInteger(Stream);
    FDeleteAction = LoadInteger(Stream);
  }
  if (FConstraintType == ConstraintTypeCheck) FCheckExpr->WriteExpression(LoadString(Stream));
  // Streams of an earlier version end before the error fields. Reading them anyway would take
  // bytes that belong to whatever follows.
  if (StoredVersion() >= KDBErrorMessageVersion) {
    FErrorCode = LoadInteger(Stream);
    FErrorMessage = LoadString(Stream);
  } else {
    // The object may have held other values before this load, so the missing fields are set to "no
    // custom error".
    FErrorCode = 0;
    FErrorMessage.clear();
  }
}

void TKDBConstraint::Validate() {
  TKDBCatalogObject::Validate();
  // A range test, which relies on the kinds being numbered without gaps from primary key to check.
  // A new kind outside that range would be refused both here and in Load.
  if (FConstraintType < ConstraintTypePrimaryKey || FConstraintType > ConstraintTypeCheck)
    RaiseInvalidConstraintType();
  // This call also repairs: it drops source entries whose foreign key is gone.
  if (IsKey()) FSourceConstraints->Validate();
  if (FConstraintType == ConstraintTypeForeignKey) {
    // Cascade, Set Null and Set Default can be stored and written as SQL, but validation accepts
    // only No Action and Restrict, for updates and deletes alike.
    if (FUpdateAction != ConstraintActionNoAction && FUpdateAction != ConstraintActionRestrict)
      RaiseInvalidAction();
    if (FDeleteAction != ConstraintActionNoAction && FDeleteAction != ConstraintActionRestrict)
      RaiseInvalidAction();
  }
}

// Does nothing for kinds other than check, so callers need not test the kind first. A compile also
// fills the lists of referenced columns and functions through the expression's callbacks.
void TKDBConstraint::Compile() {
  if (FConstraintType == ConstraintTypeCheck && FCheckExpr) FCheckExpr->Compile();
}

void TKDBConstraint::Decompile() {
  if (FConstraintType == ConstraintTypeCheck && FCheckExpr) FCheckExpr->Decompile();
}

// ---- TKDBConstraints -------------------------------------------------------------------------

TKDBConstraints::TKDBConstraints(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, true) {}

KString TKDBConstraints::ReadTypeName() const {
  return u"constraint";
}

std::unique_ptr<TKDBConfigObject> TKDBConstraints::CreateObject() {
  return std::make_unique<TKDBConstraint>(ReadConfig(), ReadCatalog());
}

// Extends the name test so that a second primary key clashes with the first whatever it is called:
// PK_A and PK_B count as the same name. Together with Same, this keeps a table to one primary key.
bool TKDBConstraints::SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) {
  if (TKDBCatalogObjects::SameName(Item, NewObject)) return true;
  auto* existing = dynamic_cast<TKDBConstraint*>(Item);
  auto* added = dynamic_cast<TKDBConstraint*>(NewObject);
  return existing != nullptr && added != nullptr &&
         existing->ReadConstraintType() == ConstraintTypePrimaryKey &&
         added->ReadConstraintType() == ConstraintTypePrimaryKey;
}

KString TKDBConstraints::GetTableName() {
  return u"Constraints";
}

void TKDBConstraints::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, ConstraintsColumns);
}

}  // namespace kdb
