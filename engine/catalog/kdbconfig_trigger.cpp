// Triggers: UPDATE OF columns, condition and body, validation, SQL text, stream form and the
// per-event firing lists.
#include "engine/catalog/kdbconfig_trigger.h"

#include "engine/base/kdbcursor_columns.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// Catalogs from this version store the version each trigger body was written under; older
// bodies convert their dynamic statements while they parse.
constexpr Currency VersionWithRoutineVersion = Currency::FromRaw(20400);

// The two action columns take up to 15 characters, enough for the names that ReadActionTimeName
// and ReadActionTypeName return, the longest being "Load Update" with 11. TableName stands next to
// Name because the trigger lists belong to tables.
constexpr TKDBInformationColumn TriggersColumns[] = {
    {u"TableName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"ActionTime", DataTypeCharacter, SubTypeVarying, 15, true, false},
    {u"ActionType", DataTypeCharacter, SubTypeVarying, 15, true, false},
    {u"Condition", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Definition", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Enabled", DataTypeBoolean, 0, 0, false, false},
    {u"OrdinalPos", DataTypeInteger, 0, 0, false, false},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

// Describes the UPDATE OF columns, with table, trigger and column name in each row and OrdinalPos
// for the place in the list.
constexpr TKDBInformationColumn TriggerColumnsColumns[] = {
    {u"TableName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"TriggerName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"ColumnName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"OrdinalPos", DataTypeInteger, 0, 0, false, false},
};

bool IsColumnObject(const TKDBConfigObject* Object) {
  return dynamic_cast<const TKDBColumn*>(Object) != nullptr;
}

// Looks one level up, from a column list to the trigger that holds it. Null, or a parent of
// another class, gives null.
TKDBTrigger* TriggerOf(const TKDBConfigObject* Object) {
  return Object != nullptr ? dynamic_cast<TKDBTrigger*>(Object->ReadParent()) : nullptr;
}

// A trigger that is not in a table gives an empty name, so the SQL text can still be produced.
KString TableNameOf(const TKDBTrigger* Trigger) {
  TKDBConfigObject* table = Trigger != nullptr ? Trigger->ReadOwnerTable() : nullptr;
  return table != nullptr ? table->ReadName() : KString();
}

// The stored body without its first line: the keyword TRIGGER and the name, which the
// definition text writes in a header of its own.
KString BodyWithoutHeader(const KString& Body) {
  // A body of "TRIGGER T", a line break and "BEGIN END" gives "BEGIN END"; the 2 skips the
  // carriage return and line feed. A body without a line break counts as header only and gives an
  // empty text.
  size_t lineEnd = Body.find(u"\r\n");
  return lineEnd == KString::npos ? KString() : Body.substr(lineEnd + 2);
}

}  // namespace

// ---- TKDBTriggerColumn -----------------------------------------------------------------------

TKDBTriggerColumn::TKDBTriggerColumn(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBColumnPart(OwnerConfig, OwnerCatalog, false) {}

TKDBTrigger* TKDBTriggerColumn::OwnerTrigger() const {
  // Two steps up: the column's parent is the list, and the list's parent is the trigger.
  return TriggerOf(ReadParent());
}

TKDBConfigObject* TKDBTriggerColumn::ReadPartOwner() const {
  return OwnerTrigger();
}

TKDBColumns* TKDBTriggerColumn::ReadPartColumns() const {
  // A trigger column refers to a column of the table that owns the trigger. While the trigger is
  // detached, or its owner has no table definition, there are no columns to refer to and the
  // result is null.
  TKDBTrigger* trigger = OwnerTrigger();
  TKDBTableDefinition* table =
      trigger != nullptr ? RoleOf(trigger->ReadOwnerTable(), &TKDBConfigObject::ReadTableDefinitionRole)
                         : nullptr;
  return table != nullptr ? table->ReadColumns() : nullptr;
}

KString TKDBTriggerColumn::ReadTypeName() const {
  return u"trigger column";
}

void TKDBTriggerColumn::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBTriggerColumn*>(FromObject);
  // Another class has no column reference to copy, and assigning an object to itself must leave it
  // alone.
  if (from == nullptr || from == this) return;
  AssignColumnReference(*from);
}

bool TKDBTriggerColumn::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  auto* other = dynamic_cast<TKDBTriggerColumn*>(ObjectToCompare);
  // Only the column reference is compared; the base comparison is not called.
  return other != nullptr && SameColumnReference(*other, CompareID);
}

KString TKDBTriggerColumn::GetCreateSQL(bool, bool, bool) {
  // Gives just the quoted column name. The list puts its separator between these, which makes the
  // text that follows OF in the trigger's definition.
  return QuotedIdentifier(ReadColumn()->ReadName());
}

TKDBTriggerColumns::TKDBTriggerColumns(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, true) {}

KString TKDBTriggerColumns::ReadTypeName() const {
  return u"trigger column";
}

std::unique_ptr<TKDBConfigObject> TKDBTriggerColumns::CreateObject() {
  return std::make_unique<TKDBTriggerColumn>(ReadConfig(), ReadCatalog());
}

// Entries are references to columns and are not told apart by a name of their own, so no pair is
// reported as having the same name.
bool TKDBTriggerColumns::SameName(TKDBConfigObject*, TKDBConfigObject*) {
  return false;
}

KString TKDBTriggerColumns::GetCreateSQLSeparator() {
  return u", ";
}

KString TKDBTriggerColumns::GetTableName() {
  return u"TriggerColumns";
}

void TKDBTriggerColumns::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, TriggerColumnsColumns);
}

// ---- Condition and body ----------------------------------------------------------------------

KString TKDBTriggerExpr::ReadTypeName() const {
  TKDBConfigObject* trigger = ReadParent();
  return (trigger != nullptr ? trigger->ReadName() : KString()) + u" trigger condition";
}

void TKDBTriggerExpr::Validate() {
  // The WHEN condition decides whether the trigger fires, so its result is required to be Boolean.
  ValidateRequiring(DataTypeBoolean, 0);
}

KString TKDBTriggerExpr::GetDefaultTableName(TKDBExprToken* Token) {
  // A column without a qualifier is taken to belong to the trigger's table; only a detached
  // expression falls back to the base rule.
  TKDBConfigObject* table = GetCurrentTable();
  return table != nullptr ? table->ReadName() : TKDBCatalogExpr::GetDefaultTableName(Token);
}

TKDBConfigObject* TKDBTriggerExpr::GetCurrentTable() {
  auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent());
  return trigger != nullptr ? trigger->ReadOwnerTable() : nullptr;
}

void TKDBTriggerExpr::ResolveRowColumn(TKDBExprToken* Token) {
  auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent());
  // The trigger gets the first look, because OldRow and NewRow are not tables; any other qualifier
  // makes it return false and goes to the base class.
  if (trigger == nullptr || !trigger->ResolveRowColumn(Token)) TKDBCatalogExpr::ResolveRowColumn(Token);
}

void TKDBTriggerRoutine::ResolveRowColumn(TKDBExprToken* Token) {
  auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent());
  if (trigger == nullptr || !trigger->ResolveRowColumn(Token)) TKDBCatalogRoutine::ResolveRowColumn(Token);
}

void TKDBTriggerExpr::ColumnFound(TKDBExprToken* Token) {
  TKDBCatalogExpr::ColumnFound(Token);
  // Condition and body report to the same two lists of the trigger, so a column used only in the
  // WHEN clause is recorded as well.
  if (auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent())) trigger->AddRowColumn(Token);
}

void TKDBTriggerRoutine::ColumnFound(TKDBExprToken* Token) {
  TKDBCatalogRoutine::ColumnFound(Token);
  if (auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent())) trigger->AddRowColumn(Token);
}

void TKDBTriggerRoutine::AfterCompile() {
  TKDBCatalogRoutine::AfterCompile();
  auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent());
  if (trigger == nullptr) return;
  for (TKDBSelectedColumns* columns :
       {trigger->ReadReferencedOldRowColumns(), trigger->ReadReferencedNewRowColumns()}) {
    // A list may be missing or empty, and then there is nothing to put in order.
    if (columns == nullptr || columns->ReadCount() == 0) continue;
    // Each reference adds an entry, so a column used twice is listed twice. Sorting first brings
    // equal IDs together: 3, 1, 3 becomes 1, 3, 3 and then 1, 3.
    columns->SortByID();
    columns->RemoveDuplicates();
  }
}

void TKDBTriggerRoutine::AfterDecompile() {
  TKDBCatalogRoutine::AfterDecompile();
  auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent());
  if (trigger == nullptr) return;
  // The lists are a product of compiling. If they were kept, the next compile would add to them,
  // and columns the body no longer uses would still count as referenced.
  for (TKDBSelectedColumns* columns :
       {trigger->ReadReferencedOldRowColumns(), trigger->ReadReferencedNewRowColumns()})
    if (columns != nullptr) columns->Clear();
}

KString TKDBTriggerRoutine::ReadTypeName() const {
  TKDBConfigObject* trigger = ReadParent();
  return (trigger != nullptr ? trigger->ReadName() : KString()) + u" trigger";
}

TKDBExprToken* TKDBTriggerRoutine::Parse() {
  TKDBParseOptions options = TKDBParseOptions{} + poNoParameters + poAllowSchemaQualifier +
                             poAllowTableQualifier + poCheckEndRoutine;
  auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent());
  // Exception handling and retry are accepted only in the body of an error trigger.
  if (trigger != nullptr && trigger->ReadActionTime() == TriggerTimeError)
    options = options + poAllowExceptionHandling + poAllowRetry;
  // A body stored under an older catalog version has its dynamic statements converted during this
  // parse, which is why FRoutineVersion has to be kept correct.
  if (OwnerNeedsDynamicConversion()) options = options + poConvertDynamic;
  // The parser's result is released from its smart pointer, so the caller takes over the token
  // tree and must free it.
  return BoundParser().ParseTriggerRoutine(options).release();
}

KString TKDBTriggerRoutine::GetDefaultTableName(TKDBExprToken* Token) {
  TKDBConfigObject* table = GetCurrentTable();
  return table != nullptr ? table->ReadName() : TKDBCatalogRoutine::GetDefaultTableName(Token);
}

TKDBConfigObject* TKDBTriggerRoutine::GetCurrentTable() {
  auto* trigger = dynamic_cast<TKDBTrigger*>(ReadParent());
  return trigger != nullptr ? trigger->ReadOwnerTable() : nullptr;
}

// ---- TKDBTrigger -----------------------------------------------------------------------------

TKDBTrigger::TKDBTrigger(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObject(OwnerConfig, OwnerCatalog),
      FTriggerColumns(std::make_unique<TKDBTriggerColumns>(OwnerConfig, OwnerCatalog)),
      FReferencedOldRowColumns(std::make_unique<TKDBSelectedColumns>(OwnerConfig)),
      FReferencedNewRowColumns(std::make_unique<TKDBSelectedColumns>(OwnerConfig)),
      FConditionExpr(std::make_unique<TKDBTriggerExpr>(this)),
      FDefinition(std::make_unique<TKDBTriggerRoutine>(this)),
      FRoutineVersion(OwnerCatalog != nullptr ? OwnerCatalog->ReadVersion() : Currency()) {
  // The parent link is what TriggerOf follows from a trigger column back to this trigger; without
  // it the columns would find neither trigger nor table.
  FTriggerColumns->WriteParent(this);
  // Condition and body are built without a catalog and get it here; a trigger made without one
  // leaves them as they are.
  if (OwnerCatalog != nullptr) {
    FConditionExpr->WriteCatalog(OwnerCatalog);
    FDefinition->WriteCatalog(OwnerCatalog);
  }
}

TKDBTrigger::~TKDBTrigger() = default;

TKDBConfigObject* TKDBTrigger::ReadOwnerTable() const {
  // The trigger's parent is its list and the list's parent is the table, so a trigger outside a
  // list has no table.
  TKDBConfigObject* list = ReadParent();
  return list != nullptr ? list->ReadParent() : nullptr;
}

Currency TKDBTrigger::StoredVersion() const {
  // Inside a list the version of the list's catalog counts; otherwise the configuration's version
  // does. Load uses the result to decide how much the stream holds.
  if (auto* list = dynamic_cast<TKDBCatalogObjects*>(ReadParent())) return list->ReadCatalogVersion();
  return ReadConfigVersion();
}

// Writing the same value changes nothing. That matters because WriteModified also renews the
// routine version. The range is not tested here but in Validate.
void TKDBTrigger::WriteActionTime(int32_t Value) {
  if (Value == FActionTime) return;
  FActionTime = Value;
  WriteModified(true);
}

void TKDBTrigger::WriteActionType(int32_t Value) {
  if (Value == FActionType) return;
  FActionType = Value;
  WriteModified(true);
}

// GetDefinitionSQL turns these names into upper case for the SQL text, so "Instead Of" becomes
// INSTEAD OF and the words must remain valid keywords. An unknown value gives an empty text.
KString TKDBTrigger::ReadActionTimeName() const {
  switch (FActionTime) {
    case TriggerTimeBefore:
      return u"Before";
    case TriggerTimeAfter:
      return u"After";
    case TriggerTimeError:
      return u"Error";
    case TriggerTimeInsteadOf:
      return u"Instead Of";
    default:
      return {};
  }
}

// As with the action time, the names also serve as SQL keywords, so "Load Update" is written as
// LOAD UPDATE.
KString TKDBTrigger::ReadActionTypeName() const {
  switch (FActionType) {
    case TriggerTypeInsert:
      return u"Insert";
    case TriggerTypeUpdate:
      return u"Update";
    case TriggerTypeDelete:
      return u"Delete";
    case TriggerTypeAll:
      return u"All";
    case TriggerTypeLoadUpdate:
      return u"Load Update";
    default:
      return {};
  }
}

void TKDBTrigger::RaiseInvalidActionTime() const {
  RaiseMetadataErrorOn(*this, u"The trigger action time is invalid");
}

void TKDBTrigger::RaiseInvalidActionType() const {
  RaiseMetadataErrorOn(*this, u"The trigger action type is invalid");
}

// The result tells whether the qualifier is one of the two row names, not whether a row was found:
// true means that the caller must not try its own lookup.
bool TKDBTrigger::ResolveRowColumn(TKDBExprToken* Token) {
  if (Token == nullptr) return false;
  const KString& qualifier = Token->ReadSourceName();
  const bool oldRow = EqualsIgnoreCase(qualifier, u"OldRow");
  const bool newRow = EqualsIgnoreCase(qualifier, u"NewRow");
  if (!oldRow && !newRow) return false;
  Token->WriteTokenType(ttROWCOLUMNREF);
  // An insert has only a new row and a delete only an old one; update, all and load update have
  // both.
  const bool hasNew = FActionType == TriggerTypeInsert || FActionType == TriggerTypeUpdate ||
                      FActionType == TriggerTypeAll || FActionType == TriggerTypeLoadUpdate;
  const bool hasOld = FActionType == TriggerTypeDelete || FActionType == TriggerTypeUpdate ||
                      FActionType == TriggerTypeAll || FActionType == TriggerTypeLoadUpdate;
  // A row the event does not have, such as OldRow in an insert trigger, is still claimed but gets
  // no source token. AddRowColumn ignores such a token.
  if ((oldRow && !hasOld) || (newRow && !hasNew)) return true;
  // The row variables are the second slot of the compiled body: OldRow (0), then NewRow (1).
  TKDBExprToken* body = FDefinition->ReadTokens();
  // Without a compiled body, or with one that lacks a second slot, rows is null, the loop does not
  // run and the reference stays unbound.
  TKDBExprToken* rows = body != nullptr && body->ReadNumArguments() > 1 ? body->ReadArgument(1) : nullptr;
  const int32_t kind = newRow ? 1 : 0;
  for (int32_t index = 0; rows != nullptr && index < rows->ReadNumArguments(); ++index) {
    TKDBExprToken* row = rows->ReadArgument(index);
    // The token ID must match as well as the type, or a NewRow reference would be bound to the
    // OldRow variable that comes before it.
    if (row != nullptr && row->ReadTokenType() == ttROWVARIABLE && row->ReadTokenID() == kind) {
      Token->WriteSourceToken(row);
      break;
    }
  }
  return true;
}

void TKDBTrigger::AddRowColumn(TKDBExprToken* Token) {
  // Only row references that ResolveRowColumn has bound are recorded; the source token is needed
  // below to tell the old row from the new one.
  if (Token == nullptr || Token->ReadTokenType() != ttROWCOLUMNREF || Token->ReadSourceToken() == nullptr)
    return;
  TKDBTableDefinition* table = RoleOf(ReadOwnerTable(), &TKDBConfigObject::ReadTableDefinitionRole);
  TKDBColumns* columns = table != nullptr ? table->ReadColumns() : nullptr;
  int32_t position = Token->ReadPosition();
  // The position is an index into the table's columns, from 0 to the count minus 1. A column not
  // found, or a detached trigger, adds nothing.
  if (columns == nullptr || position < 0 || position >= columns->ReadCount()) return;
  int32_t kind = Token->ReadSourceToken()->ReadTokenID();
  // ID 0 is the old row, the same numbering that ResolveRowColumn uses.
  TKDBSelectedColumns* target = kind == 0 ? FReferencedOldRowColumns.get() : FReferencedNewRowColumns.get();
  target->Add(columns->GetColumn(position));
}

KString TKDBTrigger::GetDefinitionSQL(bool IncludeDescription) {
  // CREATE and ALTER both start from this text. An After Update trigger T on table C that lists
  // column A begins with TRIGGER T AFTER UPDATE OF A ON C, with the names quoted.
  KString text = u"TRIGGER " + QuotedIdentifier(ReadName()) + u" " + UpperCaseText(ReadActionTimeName()) +
                 u" " + UpperCaseText(ReadActionTypeName());
  // Columns belong only to the Update type. An empty list leaves out the OF clause altogether,
  // since OF without a name would not parse.
  if (FActionType == TriggerTypeUpdate) {
    KString columns = FTriggerColumns->GetCreateSQL(false, false, false);
    if (!columns.empty()) text += u" OF " + columns;
  }
  text += u" ON " + QuotedIdentifier(TableNameOf(this));
  if (!FConditionExpr->ReadExpression().empty())
    text += u"\r\nWHEN " + TrimSQLText(FConditionExpr->ReadExpression());
  // The stored body opens with its own TRIGGER line; without cutting it off, the header would
  // appear twice.
  text += u"\r\n" + TrimSQLText(BodyWithoutHeader(FDefinition->ReadExpression()));
  // An ALTER passes false here, because BuildDifferenceSQL adds the description itself, and only
  // when it changed.
  if (IncludeDescription && !ReadDescription().empty())
    text += u"\r\nDESCRIPTION " + QuoteText(TrimSQLText(ReadDescription()), u'\'');
  return text;
}

KString TKDBTrigger::GetCreateSQL(bool, bool, bool) {
  return u"CREATE " + GetDefinitionSQL(true);
}

KString TKDBTrigger::GetAlterSQL() {
  // Returns what the last BuildDifferenceSQL left, which is empty when the two triggers were
  // equal.
  return FAlterSQL;
}

KString TKDBTrigger::GetDropSQL(bool, bool) {
  return u"DROP TRIGGER " + QuotedIdentifier(ReadName()) + u" FROM " + QuotedIdentifier(TableNameOf(this));
}

void TKDBTrigger::BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t) {
  // Emptied first, so that a return without a difference does not leave the statement of an
  // earlier comparison.
  FAlterSQL.clear();
  if (Mode == DifferenceCreate) {
    FAlterSQL = GetCreateSQL(false, false, false);
  } else if (Mode == DifferenceAlter) {
    auto* other = dynamic_cast<TKDBTrigger*>(OtherObject);
    // Compared without IDs, because the same trigger may have another ID in the other catalog.
    if (other == nullptr || Compare(other, false)) return;
    // The statement carries the other trigger's definition: running it turns this trigger into the
    // other one.
    FAlterSQL = u"ALTER " + other->GetDefinitionSQL(false);
    // A description removed on the other side still gives a clause, with an empty text, so that
    // the old one is replaced.
    if (ReadDescription() != other->ReadDescription())
      FAlterSQL += u"\r\nDESCRIPTION " + QuoteText(TrimSQLText(other->ReadDescription()), u'\'');
  } else if (Mode == DifferenceDrop) {
    FAlterSQL = GetDropSQL(false, false);
  }
}

void TKDBTrigger::WriteModified(bool Value) {
  TKDBCatalogObject::WriteModified(Value);
  // A change makes the definition count as written under the current catalog version. Clearing the
  // flag, for instance after saving, must not touch the version.
  if (Value && ReadCatalog() != nullptr) FRoutineVersion = ReadCatalog()->ReadVersion();
}

void TKDBTrigger::WriteSystemObject(bool Value) {
  TKDBCatalogObject::WriteSystemObject(Value);
  // The UPDATE OF columns must carry the same state as their trigger, so this setter and the two
  // for temporary objects pass the value on to them.
  FTriggerColumns->WriteSystemObject(Value);
}

void TKDBTrigger::WriteTemporary(bool Value) {
  TKDBCatalogObject::WriteTemporary(Value);
  FTriggerColumns->WriteTemporary(Value);
}

void TKDBTrigger::WriteTemporaryForSession(bool Value) {
  TKDBCatalogObject::WriteTemporaryForSession(Value);
  FTriggerColumns->WriteTemporaryForSession(Value);
}

KString TKDBTrigger::ReadTypeName() const {
  return u"trigger";
}

TKDBConfigObject* TKDBTrigger::ReadDependencyParentObject() {
  TKDBConfigObject* table = ReadOwnerTable();
  // Dependencies are credited to the owning table; a trigger without a table stands for itself.
  return table != nullptr ? table : this;
}

void TKDBTrigger::CollectDependency(TKDBConfigObject* ReferencedObject) {
  // The UPDATE OF columns register their own dependencies, whatever kind of object is asked about.
  FTriggerColumns->CollectDependency(ReferencedObject);
  if (!IsColumnObject(ReferencedObject)) return;
  TKDBTableDefinition* table = RoleOf(ReadOwnerTable(), &TKDBConfigObject::ReadTableDefinitionRole);
  // Columns of other tables end here. The test compares the column lists by address, which is
  // cheap and avoids a needless compile.
  if (table == nullptr || table->ReadColumns() != ReferencedObject->ReadParent()) return;
  // The lists of referenced row columns are filled while compiling, so without this call a column
  // used only through OldRow or NewRow would seem unused.
  Compile();
  if (FReferencedOldRowColumns->ContainsID(ReferencedObject->ReadID()) ||
      FReferencedNewRowColumns->ContainsID(ReferencedObject->ReadID()))
    ReferencedObject->ReadDependencies()->Add(this);
}

void TKDBTrigger::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  // Only the UPDATE OF columns need the new ID; condition and body are stored as text.
  FTriggerColumns->ReferencedIDChanged(ReferencedObject, NewID);
}

int64_t TKDBTrigger::ReadMemorySize() {
  // The base sum already contains the size of TKDBCatalogObject, so only the difference between
  // the two sizes is added.
  return TKDBCatalogObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBTrigger)) -
         static_cast<int64_t>(sizeof(TKDBCatalogObject)) + FTriggerColumns->ReadMemorySize() +
         StrMemorySize(FConditionExpr->ReadExpression()) + StrMemorySize(FDefinition->ReadExpression()) +
         StrMemorySize(FAlterSQL);
}

int64_t TKDBTrigger::ReadMemoryCount() {
  return TKDBCatalogObject::ReadMemoryCount() + FTriggerColumns->ReadMemoryCount();
}

void TKDBTrigger::Reset() {
  TKDBCatalogObject::Reset();
  FTriggerColumns->Reset();
}

void TKDBTrigger::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBTrigger*>(FromObject);
  if (from == nullptr || from == this) return;
  FActionTime = from->FActionTime;
  FActionType = from->FActionType;
  FTriggerColumns->Assign(from->FTriggerColumns.get(), CopyReferences);
  FConditionExpr->Assign(*from->FConditionExpr, CopyReferences);
  // The compiled state and FAlterSQL are not among the members copied here.
  FDefinition->Assign(*from->FDefinition, CopyReferences);
  // Copied last, over any value set by the steps above, so that a body from an older catalog keeps
  // its version and is still converted when parsed.
  FRoutineVersion = from->FRoutineVersion;
}

bool TKDBTrigger::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBCatalogObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBTrigger*>(ObjectToCompare);
  if (other == nullptr) return true;
  // The routine version is left out, so two triggers with the same text are equal even if they
  // were written under different catalog versions.
  return FActionTime == other->FActionTime && FActionType == other->FActionType &&
         FTriggerColumns->Compare(other->FTriggerColumns.get(), CompareID) &&
         FConditionExpr->Compare(*other->FConditionExpr) && FDefinition->Compare(*other->FDefinition);
}

void TKDBTrigger::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBCatalogObject::Save(Stream, CRCOnly);
  Stream.WriteInteger(FActionTime);
  Stream.WriteInteger(FActionType);
  // The columns are written only for the Update type. Load makes the same test on the type it has
  // just read, so both must change together or the rest of the stream shifts.
  if (FActionType == TriggerTypeUpdate) FTriggerColumns->Save(Stream, CRCOnly);
  Stream.WriteString(FConditionExpr->ReadExpression());
  Stream.WriteString(FDefinition->ReadExpression());
  Stream.WriteCurrency(FRoutineVersion);
}

void TKDBTrigger::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObject::Load(Stream);
  FActionTime = LoadInteger(Stream);
  FActionType = LoadInteger(Stream);
  // For other types the stream holds no columns, and the list is cleared so that those of an
  // earlier load do not remain.
  if (FActionType == TriggerTypeUpdate)
    FTriggerColumns->Load(Stream);
  else
    FTriggerColumns->Clear();
  FConditionExpr->WriteExpression(LoadString(Stream));
  FDefinition->WriteExpression(LoadString(Stream));
  Currency version = StoredVersion();
  // Older streams end with the body, and reading a version there would take bytes of whatever
  // follows. At a raw version of 20300 nothing is read and the catalog's own version is used; at
  // 20400 the stored value is read.
  FRoutineVersion = version >= VersionWithRoutineVersion ? LoadCurrency(Stream) : version;
}

void TKDBTrigger::Validate() {
  TKDBCatalogObject::Validate();
  // Relies on the action times being numbered without gaps from Before to Instead Of; a new value
  // outside that range would be refused until this test is changed. The type test below works in
  // the same way.
  if (FActionTime < TriggerTimeBefore || FActionTime > TriggerTimeInsteadOf) RaiseInvalidActionTime();
  if (FActionType < TriggerTypeInsert || FActionType > TriggerTypeLoadUpdate) RaiseInvalidActionType();
}

void TKDBTrigger::Compile() {
  // The body has to come first: OldRow and NewRow in the condition are bound to the row variables
  // found in the body's tokens.
  FDefinition->Compile();
  // An empty condition means there is none, so there is nothing to compile.
  if (!FConditionExpr->ReadExpression().empty()) FConditionExpr->Compile();
}

void TKDBTrigger::Decompile() {
  FDefinition->Decompile();
  if (!FConditionExpr->ReadExpression().empty()) FConditionExpr->Decompile();
}

// ---- Trigger lists ---------------------------------------------------------------------------

TKDBReferencedTriggers::TKDBReferencedTriggers(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, false) {}

// Event lists are derived from the trigger list, so filling one is not a change to the catalog and
// must not mark anything modified.
void TKDBReferencedTriggers::WriteModified(bool) {}

// Does nothing on purpose: the parent of an event list is the TKDBTriggers that fills it, and the
// Changed of that class rebuilds all event lists.
void TKDBReferencedTriggers::Changed() {}

TKDBTriggers::TKDBTriggers(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, true) {}

TKDBTriggers::~TKDBTriggers() = default;

// Creates an event list when its first trigger arrives. A reader must therefore expect null for an
// event that never had a trigger, and an empty list for one whose triggers are gone.
TKDBReferencedTriggers* TKDBTriggers::EventList(std::unique_ptr<TKDBReferencedTriggers>& List) {
  if (!List) {
    List = std::make_unique<TKDBReferencedTriggers>(ReadConfig(), ReadCatalog());
    List->WriteParent(this);
  }
  return List.get();
}

void TKDBTriggers::SetupTriggerInformation() {
  // All twelve lists are emptied before any is filled; otherwise each rebuild would add the same
  // triggers again. Lists not yet created are left null.
  for (auto* list :
       {&FBeforeInsertTriggers, &FAfterInsertTriggers, &FErrorInsertTriggers, &FBeforeUpdateTriggers,
        &FAfterUpdateTriggers, &FErrorUpdateTriggers, &FBeforeDeleteTriggers, &FAfterDeleteTriggers,
        &FErrorDeleteTriggers, &FBeforeLoadTriggers, &FAfterLoadTriggers, &FErrorLoadTriggers})
    if (*list) (*list)->Clear();
  // Triggers are added by position, so each event list keeps the order of the main list.
  for (int32_t position = 0; position < ReadCount(); ++position) {
    TKDBTrigger* trigger = GetTrigger(position);
    // Holds the addresses of the list members, not the lists, so that EventList can create one
    // when it is needed. The index is the event, and the switch on the action time fills all four
    // before any is used.
    std::unique_ptr<TKDBReferencedTriggers>* lists[4];  // insert, update, delete, load
    switch (trigger->ReadActionTime()) {
      case TriggerTimeBefore:
        lists[0] = &FBeforeInsertTriggers, lists[1] = &FBeforeUpdateTriggers,
        lists[2] = &FBeforeDeleteTriggers, lists[3] = &FBeforeLoadTriggers;
        break;
      case TriggerTimeAfter:
        lists[0] = &FAfterInsertTriggers, lists[1] = &FAfterUpdateTriggers, lists[2] = &FAfterDeleteTriggers,
        lists[3] = &FAfterLoadTriggers;
        break;
      case TriggerTimeError:
        lists[0] = &FErrorInsertTriggers, lists[1] = &FErrorUpdateTriggers, lists[2] = &FErrorDeleteTriggers,
        lists[3] = &FErrorLoadTriggers;
        break;
      default:
        continue;  // instead-of triggers are kept but never run from a list
    }
    switch (trigger->ReadActionType()) {
      case TriggerTypeInsert:
        EventList(*lists[0])->Add(trigger);
        break;
      case TriggerTypeUpdate:
        EventList(*lists[1])->Add(trigger);
        break;
      case TriggerTypeDelete:
        EventList(*lists[2])->Add(trigger);
        break;
      case TriggerTypeLoadUpdate:
        EventList(*lists[3])->Add(trigger);
        break;
      case TriggerTypeAll:
        // An All trigger goes into four lists, load included: After with All joins the after lists
        // of insert, update, delete and load. Before with Insert joins just one.
        for (auto* list : lists) EventList(*list)->Add(trigger);
        break;
      default:
        // An unknown type lands in no list and so would not run; Validate is where it raises an
        // error.
        break;
    }
  }
}

KString TKDBTriggers::ReadTypeName() const {
  return u"trigger";
}

int64_t TKDBTriggers::ReadMemorySize() {
  return TKDBCatalogObjects::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBTriggers)) -
         static_cast<int64_t>(sizeof(TKDBCatalogObjects));
}

std::unique_ptr<TKDBConfigObject> TKDBTriggers::CreateObject() {
  return std::make_unique<TKDBTrigger>(ReadConfig(), ReadCatalog());
}

void TKDBTriggers::Changed() {
  TKDBCatalogObjects::Changed();
  // Rebuilds the event lists after each change, so they do not keep pointing at a trigger that has
  // left the main list.
  SetupTriggerInformation();
}

KString TKDBTriggers::GetTableName() {
  return u"Triggers";
}

void TKDBTriggers::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, TriggersColumns);
}

}  // namespace kdb
