// Procedures and functions: parameters, bodies and what they call, stored form, SQL text, the
// shared name space of the two schema lists and the routines' information tables.
#include "engine/catalog/kdbconfig_routine.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbstring_scanner.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

constexpr int32_t ExecutePrivilege = 10;
// Shared and exclusive routine locks: one range of 4096 bytes per slot from this offset.
constexpr int64_t RoutineLockSpaceStart = 33570817;
constexpr int32_t RoutineLockSpaceRange = 4096;
constexpr int32_t RoutineLockIndexBase = 12290;

bool HasCollation(int32_t DataType, int32_t SubType) {
  return DataType == DataTypeCharacter || (DataType == DataTypeLargeObject && SubType == SubTypeCLOB);
}

TKDBExprToken* Slot(TKDBExprToken* Token, int32_t Index) {
  return Token != nullptr && Index < Token->ReadNumArguments() ? Token->ReadArgument(Index) : nullptr;
}

// The type of a parameter token: its data-type child when the parser gave it one.
TKDBExprToken* TypeToken(TKDBExprToken* Param) {
  TKDBExprToken* dataType = Slot(Param, 0);
  return dataType != nullptr && dataType->ReadTokenType() == ttDATATYPE ? dataType : Param;
}

void ApplyTokenType(TKDBRoutineParam& Param, TKDBExprToken* Token) {
  TKDBExprToken* type = TypeToken(Token);
  Param.WriteDataType(type->ReadDataType());
  Param.WriteSubType(type->ReadSubType());
  Param.WriteLength(type->ReadLength());
  Param.WriteScale(type->ReadScale());
  Param.WriteCollation(type->ReadCollation());
}

TKDBRoutine* AsRoutine(TKDBConfigObject* Object) {
  return dynamic_cast<TKDBRoutine*>(Object);
}

bool HoldsID(TKDBSelectedConfigObjects* Selection, int32_t ID) {
  for (TKDBConfigObject* entry : Selection->Items())
    if (entry != nullptr && entry->ReadID() == ID) return true;
  return false;
}

}  // namespace

// ---- TKDBRoutineParam ------------------------------------------------------------------------

void TKDBRoutineParam::WriteParamType(int32_t Value) {
  if (Value == FParamType) return;
  FParamType = Value;
  WriteModified(true);
}

void TKDBRoutineParam::ApplyTypeRule(const std::function<void(TTypeFields&)>& Rule) {
  TTypeFields fields{FDataType, FSubType, FLength, FSize, FScale, FCollation};
  const TTypeFields before = fields;
  Rule(fields);
  if (fields == before) return;
  FDataType = fields.DataType;
  FSubType = fields.SubType;
  FLength = fields.Length;
  FSize = fields.Size;
  FScale = fields.Scale;
  FCollation = fields.Collation;
  WriteModified(true);
}

void TKDBRoutineParam::WriteDataType(int32_t Value) {
  ApplyTypeRule([&](TTypeFields& F) {
    ApplyDataType(ReadConfigCharacterSet(), Value, F.DataType, F.SubType, F.Length, F.Size, F.Scale,
                  F.Collation);
  });
}

void TKDBRoutineParam::WriteSubType(int32_t Value) {
  ApplyTypeRule([&](TTypeFields& F) {
    ApplySubType(ReadConfigCharacterSet(), F.DataType, Value, F.SubType, F.Length, F.Size, F.Scale,
                 F.Collation);
  });
}

void TKDBRoutineParam::WriteLength(int32_t Value) {
  ApplyTypeRule([&](TTypeFields& F) {
    ApplyLength(ReadConfigCharacterSet(), F.DataType, F.SubType, Value, F.Length, F.Size, false);
  });
}

void TKDBRoutineParam::WriteScale(int32_t Value) {
  ApplyTypeRule([&](TTypeFields& F) { ApplyScale(F.DataType, F.SubType, Value, F.Scale); });
}

void TKDBRoutineParam::WriteCollation(int32_t Value) {
  ApplyTypeRule([&](TTypeFields& F) { ApplyCollation(F.DataType, F.SubType, Value, F.Collation); });
}

KString TKDBRoutineParam::ReadDataTypeName() const {
  return GetDataTypeName(FDataType, FSubType);
}

TKDBTypeAttributes TKDBRoutineParam::ReadTypeAttributes() const {
  return {FDataType, FSubType, FLength, FScale, FCollation};
}

void TKDBRoutineParam::Clear() {
  WriteParamType(rpUnknown);
  WriteName(u"");
  ApplyTypeRule([](TTypeFields& F) { F = TTypeFields{}; });
}

int32_t TKDBRoutineParam::ReadConfigCharacterSet() const {
  if (ReadCatalog() != nullptr) return ReadCatalog()->ReadConfigCharacterSet();
  return TKDBCatalogObject::ReadConfigCharacterSet();
}

KString TKDBRoutineParam::ReadTypeName() const {
  return u"routine parameter";
}

void TKDBRoutineParam::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* other = dynamic_cast<TKDBRoutineParam*>(FromObject);
  if (other == nullptr) return;
  FParamType = other->FParamType;
  FDataType = other->FDataType;
  FSubType = other->FSubType;
  FLength = other->FLength;
  FSize = other->FSize;
  FScale = other->FScale;
  FCollation = other->FCollation;
}

bool TKDBRoutineParam::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBCatalogObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBRoutineParam*>(ObjectToCompare);
  if (other == nullptr) return false;
  return FParamType == other->FParamType && FDataType == other->FDataType && FSubType == other->FSubType &&
         FLength == other->FLength && FSize == other->FSize && FScale == other->FScale &&
         FCollation == other->FCollation;
}

void TKDBRoutineParam::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBCatalogObject::Save(Stream, CRCOnly);
  for (int32_t value : {FParamType, FDataType, FSubType, FLength, FSize, FScale, FCollation})
    Stream.WriteInteger(value);
}

void TKDBRoutineParam::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObject::Load(Stream);
  for (int32_t* field : {&FParamType, &FDataType, &FSubType, &FLength, &FSize, &FScale, &FCollation})
    *field = LoadInteger(Stream);
}

KString TKDBRoutineParam::GetCreateSQL(bool, bool, bool) {
  static constexpr KStringView modeWords[] = {u"", u"IN", u"OUT", u"INOUT", u"RETURNS"};
  KString text = FParamType >= rpInput && FParamType <= rpResult ? KString(modeWords[FParamType]) : KString();
  const KString typeText = GetDataTypeSQL(FDataType, FSubType, FLength, FScale);
  if (FParamType == rpResult) {
    text += u" " + typeText;
  } else {
    if (!text.empty()) text += u" ";
    text += QuotedIdentifier(ReadName()) + u" " + typeText;
  }
  if (HasCollation(FDataType, FSubType)) {
    KString collationName =
        ReadConfig() != nullptr ? ReadConfig()->GetInformationCollationName(FCollation) : KString();
    text += u" COLLATE " + QuotedIdentifier(collationName);
  }
  if (!ReadDescription().empty()) text += u" DESCRIPTION " + QuoteText(TrimSQLText(ReadDescription()), u'\'');
  return text;
}

// ---- Parameter lists -------------------------------------------------------------------------

KString TKDBRoutineParams::ReadTypeName() const {
  return u"routine parameter";
}

std::unique_ptr<TKDBConfigObject> TKDBRoutineParams::CreateObject() {
  return std::make_unique<TKDBRoutineParam>(ReadConfig(), ReadCatalog());
}

KString TKDBRoutineParams::GetCreateSQLSeparator() {
  return u", ";
}

namespace {

constexpr TKDBInformationColumn VarCharColumn(KStringView Name, int32_t Length, bool Indexed = false) {
  return {Name, DataTypeCharacter, 0, Length, true, Indexed};
}
constexpr TKDBInformationColumn ClobColumn(KStringView Name, bool IgnoreCase = false) {
  return {Name, DataTypeLargeObject, SubTypeCLOB, 0, IgnoreCase, false};
}
constexpr TKDBInformationColumn IntegerColumn(KStringView Name) {
  return {Name, DataTypeInteger, 0, 0, false, false};
}

// The columns of "ProcedureParams" and "FunctionParams" after the routine's name.
#define KDB_ROUTINE_PARAM_COLUMNS                                                              \
  VarCharColumn(u"Name", MaximumObjectNameLength, true), ClobColumn(u"Description"),           \
      VarCharColumn(u"Mode", 15), VarCharColumn(u"Type", 30), VarCharColumn(u"Collation", 80), \
      IntegerColumn(u"Length"), IntegerColumn(u"Precision"), IntegerColumn(u"Scale"),          \
      IntegerColumn(u"OrdinalPos")

constexpr TKDBInformationColumn ProcedureParamsColumns[] = {
    VarCharColumn(u"ProcedureName", MaximumObjectNameLength, true), KDB_ROUTINE_PARAM_COLUMNS};
constexpr TKDBInformationColumn FunctionParamsColumns[] = {
    VarCharColumn(u"FunctionName", MaximumObjectNameLength, true), KDB_ROUTINE_PARAM_COLUMNS};
#undef KDB_ROUTINE_PARAM_COLUMNS

// "Procedures" and "Functions" start alike; functions add the result's type before the SQL.
#define KDB_ROUTINE_COLUMNS                                                                                 \
  VarCharColumn(u"Name", MaximumObjectNameLength, true), ClobColumn(u"Description"),                        \
      ClobColumn(u"Attributes"), TKDBInformationColumn{u"Version", DataTypeDecimal, 0, 0, false, false, 2}, \
      VarCharColumn(u"Implementation", 15), ClobColumn(u"Definition"), VarCharColumn(u"ModuleName", 60),    \
      IntegerColumn(u"NumParams")

constexpr TKDBInformationColumn ProceduresColumns[] = {KDB_ROUTINE_COLUMNS, ClobColumn(u"CreateSQL", true),
                                                       ClobColumn(u"DropSQL", true)};
constexpr TKDBInformationColumn FunctionsColumns[] = {KDB_ROUTINE_COLUMNS,
                                                      VarCharColumn(u"Type", 30),
                                                      VarCharColumn(u"Collation", 80),
                                                      IntegerColumn(u"Length"),
                                                      IntegerColumn(u"Precision"),
                                                      IntegerColumn(u"Scale"),
                                                      ClobColumn(u"CreateSQL", true),
                                                      ClobColumn(u"DropSQL", true)};
#undef KDB_ROUTINE_COLUMNS

constexpr TKDBInformationColumn RoutinePrivilegesColumns[] = {
    VarCharColumn(u"Name", MaximumObjectNameLength, true), VarCharColumn(u"Privilege", 15),
    VarCharColumn(u"GrantedTo", MaximumObjectNameLength, true),
    VarCharColumn(u"GrantedBy", MaximumObjectNameLength)};

}  // namespace

KString TKDBProcedureParams::GetTableName() {
  return u"ProcedureParams";
}

void TKDBProcedureParams::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, ProcedureParamsColumns);
}

KString TKDBFunctionParams::GetTableName() {
  return u"FunctionParams";
}

void TKDBFunctionParams::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, FunctionParamsColumns);
}

KString TKDBProcedurePrivileges::GetTableName() {
  return u"ProcedurePrivileges";
}

void TKDBProcedurePrivileges::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, RoutinePrivilegesColumns);
}

KString TKDBFunctionPrivileges::GetTableName() {
  return u"FunctionPrivileges";
}

void TKDBFunctionPrivileges::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, RoutinePrivilegesColumns);
}

// ---- TKDBRoutine: construction and fields ---------------------------------------------------

TKDBRoutine::TKDBRoutine(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog,
                         bool IsFunction)
    : TKDBPrivilegedCatalogObject(OwnerConfig, OwnerUser, OwnerCatalog),
      FIsFunction(IsFunction),
      FUserVersion(Currency::FromRaw(10000)) {
  if (IsFunction) {
    FDefinition = std::make_unique<TKDBFunctionRoutine>(this);
    FParams = std::make_unique<TKDBFunctionParams>(OwnerConfig, OwnerCatalog);
  } else {
    FDefinition = std::make_unique<TKDBProcedureRoutine>(this);
    FParams = std::make_unique<TKDBProcedureParams>(OwnerConfig, OwnerCatalog);
  }
  if (OwnerCatalog != nullptr) FDefinition->WriteCatalog(OwnerCatalog);
  FParams->WriteParent(this);
  FResultParam = std::make_unique<TKDBRoutineParam>(OwnerConfig, OwnerCatalog);
  FResultParam->WriteParent(this);
  FReferencedFunctions = std::make_unique<TKDBSelectedFunctions>(OwnerConfig);
  FReferencedFunctions->WriteParent(this);
  FReferencedProcedures = std::make_unique<TKDBSelectedProcedures>(OwnerConfig);
  FReferencedProcedures->WriteParent(this);
  if (OwnerCatalog != nullptr) FRoutineVersion = OwnerCatalog->ReadVersion();
}

TKDBRoutine::~TKDBRoutine() {
  try {
    CloseModule();
  } catch (...) {
    // A destructor never throws; the library reference is given back either way.
  }
  // The body goes last but one: its destructor may still ask the catalog about released views,
  // never about the routine's own lists.
  FReferencedProcedures.reset();
  FReferencedFunctions.reset();
  FResultParam.reset();
  FParams.reset();
  FDefinition.reset();
}

void TKDBRoutine::WriteUserVersion(Currency Value) {
  if (Value == FUserVersion) return;
  FUserVersion = Value;
  WriteModified(true);
}

void TKDBRoutine::WriteImplementationType(int32_t Value) {
  if (Value == FImplementationType) return;
  FImplementationType = Value;
  WriteModified(true);
}

void TKDBRoutine::WriteSecurityType(int32_t Value) {
  if (Value == FSecurityType) return;
  FSecurityType = Value;
  WriteModified(true);
}

TKDBModule* TKDBRoutine::ReadModule() {
  if (FModule != nullptr) return FModule;
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) RaiseMetadataError(u"The routine belongs to no configuration", 0, 0);
  FModule = static_cast<TKDBModule*>(config->ReadModules()->FindByName(FModuleName, true));
  return FModule;
}

void TKDBRoutine::WriteModule(TKDBModule* Value) {
  FModule = Value;
  if (Value == nullptr || Value->ReadName() == FModuleName) return;
  FModuleName = Value->ReadName();
  WriteModified(true);
}

void TKDBRoutine::WriteLockSlot(int32_t Value) {
  if (Value == FLockSlot) return;
  FLockSlot = Value;
  WriteModified(true);
}

int32_t TKDBRoutine::ReadNumInputParams() const {
  int32_t count = 0;
  for (int32_t index = 0; index < FParams->ReadCount(); ++index) {
    int32_t type = FParams->GetParam(index)->ReadParamType();
    if (type == rpInput || type == rpInputOutput) ++count;
  }
  return count;
}

int32_t TKDBRoutine::ReadNumOutputParams() const {
  int32_t count = 0;
  for (int32_t index = 0; index < FParams->ReadCount(); ++index) {
    int32_t type = FParams->GetParam(index)->ReadParamType();
    if (type == rpOutput || type == rpInputOutput) ++count;
  }
  return count;
}

TKDBSchema* TKDBRoutine::DefaultSchema() const {
  return ReadCatalog() != nullptr ? ReadCatalog()->ReadDefaultSchema() : nullptr;
}

KString TKDBRoutine::TypeWordSQL() const {
  return FIsFunction ? u"FUNCTION" : u"PROCEDURE";
}

// ---- Builders --------------------------------------------------------------------------------

void TKDBRoutine::BuildParams(TKDBExprToken* RoutineToken) {
  FParams->Clear();
  TKDBExprToken* list = Slot(RoutineToken, RoutineParamsSlot);
  if (list == nullptr) return;
  for (int32_t index = 0; index < list->ReadNumArguments(); ++index) {
    TKDBExprToken* token = list->ReadArgument(index);
    if (token == nullptr) continue;
    std::unique_ptr<TKDBRoutineParam> param = FParams->GetNewObjectAs<TKDBRoutineParam>();
    switch (token->ReadTokenOperator()) {
      case toINPUT:
        param->WriteParamType(rpInput);
        break;
      case toINPUTOUTPUT:
        param->WriteParamType(rpInputOutput);
        break;
      case toOUTPUT:
        param->WriteParamType(rpOutput);
        break;
      default:
        break;
    }
    param->WriteName(token->ReadName());
    ApplyTokenType(*param, token);
    TKDBExprToken* description = Slot(token, 1);
    if (description != nullptr) param->WriteDescription(description->ReadTokenConstant());
    FParams->Add(std::move(param));
  }
}

void TKDBRoutine::BuildResultParam(TKDBExprToken* RoutineToken) {
  TKDBExprToken* returns = Slot(RoutineToken, RoutineResultSlot);
  TKDBExprToken* result = Slot(returns, 0);
  if (result == nullptr) {
    FResultParam->Clear();
    return;
  }
  FResultParam->WriteParamType(rpResult);
  FResultParam->WriteName(u"Result");
  ApplyTokenType(*FResultParam, result);
}

void TKDBRoutine::BuildModule(TKDBExprToken* RoutineToken) {
  TKDBExprToken* module = Slot(RoutineToken, RoutineModuleSlot);
  if (module == nullptr) {
    WriteImplementationType(riSQL);
    return;
  }
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) RaiseMetadataError(u"The routine belongs to no configuration", 0, 0);
  auto* found = static_cast<TKDBModule*>(config->ReadModules()->FindByName(module->ReadName(), true));
  WriteImplementationType(riExternal);
  WriteModule(found);
  found->CheckModuleType(KDBModuleTypeRoutines);
}

// ---- External routines ------------------------------------------------------------------------

void TKDBRoutine::OpenModule() {
  if (FImplementationType != riExternal || FModuleHandle != 0) return;
  // Looked up afresh: a configuration re-read since the last use may have replaced the object.
  FModule = nullptr;
  TKDBModule* module = ReadModule();
  module->LoadModule(KDBModuleTypeRoutines);
  try {
    FModuleHandle = module->OpenModule();
  } catch (...) {
    module->UnloadModule();
    throw;
  }
}

void TKDBRoutine::CloseModule() {
  if (FImplementationType != riExternal || FModuleHandle == 0) return;
  // The module is looked up again: a cached one may have left the configuration meanwhile,
  // and with it the library the handle belonged to.
  TKDBConfig* config = ReadConfig();
  auto* module = config != nullptr
                     ? static_cast<TKDBModule*>(config->ReadModules()->FindByName(FModuleName, false))
                     : nullptr;
  if (module == nullptr) {
    FModuleHandle = 0;
    return;
  }
  module->CloseAndUnloadModule(FModuleHandle);
}

void TKDBRoutine::CallExternalRoutine(TKDBParamValues& ParamValues) {
  ReadModule()->CallRoutine(FModuleHandle, ReadName(), ParamValues);
}

// ---- SQL text --------------------------------------------------------------------------------

KString TKDBRoutine::GetBodyText() const {
  const KString text = TrimSQLText(FDefinition->ReadExpression());
  int32_t position = 1;
  for (;;) {
    KString word = ReadSQLWord(text, position);
    if (word.empty()) return text;
    if (EqualsIgnoreCase(word, u"BEGIN")) {
      const size_t end = static_cast<size_t>(position - 1);
      return end >= word.size() && end <= text.size() ? text.substr(end - word.size()) : text;
    }
  }
}

KString TKDBRoutine::BuildDefinitionSQL(bool IncludeAttributes) {
  KString text = TypeWordSQL() + u" " + QuotedIdentifier(ReadName()) + u" (" +
                 FParams->GetCreateSQL(false, false, false) + u")" + CRLF;
  if (FResultParam->ReadParamType() != rpUnknown)
    text += FResultParam->GetCreateSQL(false, false, false) + CRLF;
  if (FImplementationType == riExternal)
    text += u"EXTERNAL NAME " + QuotedIdentifier(FModuleName);
  else
    text += GetBodyText();
  if (IncludeAttributes) {
    if (!ReadDescription().empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
    text += CRLF + u"VERSION " + CurrToSQLText(FUserVersion, 2);
    if (!ReadAttributes().empty()) text += TextClauseSQL(u"ATTRIBUTES", ReadAttributes());
  }
  return text;
}

KString TKDBRoutine::GetCreateSQL(bool, bool, bool) {
  return u"CREATE " + BuildDefinitionSQL(true);
}

KString TKDBRoutine::GetAlterSQL() {
  return FAlterSQL;
}

KString TKDBRoutine::GetDropSQL(bool, bool) {
  return u"DROP " + TypeWordSQL() + u" " + QuotedIdentifier(ReadName());
}

void TKDBRoutine::BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t) {
  FAlterSQL.clear();
  if (Mode == DifferenceCreate) {
    FAlterSQL = GetCreateSQL(false, false, false);
  } else if (Mode == DifferenceAlter) {
    TKDBRoutine* other = AsRoutine(OtherObject);
    if (other == nullptr || Compare(other, false)) return;
    FAlterSQL = u"ALTER " + other->BuildDefinitionSQL(false);
    if (ReadDescription() != other->ReadDescription())
      FAlterSQL += TextClauseSQL(u"DESCRIPTION", other->ReadDescription());
    if (FUserVersion != other->FUserVersion)
      FAlterSQL += CRLF + u"VERSION " + CurrToSQLText(other->FUserVersion, 2);
    if (ReadAttributes() != other->ReadAttributes())
      FAlterSQL += TextClauseSQL(u"ATTRIBUTES", other->ReadAttributes());
  } else if (Mode == DifferenceDrop) {
    FAlterSQL = GetDropSQL(false, false);
  }
}

// ---- Name resolution -------------------------------------------------------------------------

int32_t TKDBRoutine::ReadParamCount() const {
  return FParams->ReadCount();
}

TKDBCatalogParam TKDBRoutine::ReadParam(int32_t Index) const {
  TKDBRoutineParam* param = FParams->GetParam(Index);
  TKDBCatalogParam result;
  result.Name = param->ReadName();
  if (param->ReadParamType() == rpOutput)
    result.Mode = toOUTPUT;
  else if (param->ReadParamType() == rpInputOutput)
    result.Mode = toINPUTOUTPUT;
  result.Type = param->ReadTypeAttributes();
  return result;
}

TKDBTypeAttributes TKDBRoutine::ReadResultType() const {
  if (FResultParam->ReadParamType() != rpResult) return {};
  return FResultParam->ReadTypeAttributes();
}

// ---- Body references -------------------------------------------------------------------------

void TKDBRoutine::ExprAfterCompile(TKDBCatalogExpr*) {
  for (TKDBSelectedConfigObjects* selection :
       {static_cast<TKDBSelectedConfigObjects*>(FReferencedFunctions.get()),
        static_cast<TKDBSelectedConfigObjects*>(FReferencedProcedures.get())}) {
    selection->SortByID();
    selection->RemoveDuplicates();
  }
}

void TKDBRoutine::ExprAfterDecompile(TKDBCatalogExpr*) {
  FReferencedFunctions->Clear();
  FReferencedProcedures->Clear();
}

void TKDBRoutine::ExprColumnFound(TKDBCatalogExpr*, TKDBExprToken*) {}

void TKDBRoutine::ExprFunctionFound(TKDBCatalogExpr*, TKDBExprToken* Token) {
  if (Token == nullptr || Token->ReadTokenOperator() != toUDF) return;
  TKDBSchema* schema = DefaultSchema();
  if (schema == nullptr) return;
  TKDBConfigObject* function = schema->ReadFunctions()->FindByName(Token->ReadName(), true);
  if (function != this) FReferencedFunctions->Add(function);
}

void TKDBRoutine::ExprProcedureFound(TKDBCatalogExpr*, TKDBExprToken* Token) {
  if (Token == nullptr) return;
  TKDBSchema* schema = DefaultSchema();
  if (schema == nullptr) return;
  TKDBConfigObject* procedure = schema->ReadProcedures()->FindByName(Token->ReadName(), true);
  if (procedure != this) FReferencedProcedures->Add(procedure);
}

// ---- Overrides -------------------------------------------------------------------------------

void TKDBRoutine::WriteModified(bool Value) {
  TKDBPrivilegedCatalogObject::WriteModified(Value);
  if (Value && ReadCatalog() != nullptr) FRoutineVersion = ReadCatalog()->ReadVersion();
}

void TKDBRoutine::WriteSystemObject(bool Value) {
  TKDBPrivilegedCatalogObject::WriteSystemObject(Value);
  FParams->WriteSystemObject(Value);
  FResultParam->WriteSystemObject(Value);
}

void TKDBRoutine::WriteTemporary(bool Value) {
  TKDBPrivilegedCatalogObject::WriteTemporary(Value);
  FParams->WriteTemporary(Value);
  FResultParam->WriteTemporary(Value);
}

void TKDBRoutine::WriteTemporaryForSession(bool Value) {
  TKDBPrivilegedCatalogObject::WriteTemporaryForSession(Value);
  FParams->WriteTemporaryForSession(Value);
  FResultParam->WriteTemporaryForSession(Value);
}

KString TKDBRoutine::ReadTypeName() const {
  return FIsFunction ? u"function" : u"procedure";
}

void TKDBRoutine::ClearDependencies() {
  TKDBPrivilegedCatalogObject::ClearDependencies();
  FModule = nullptr;
}

void TKDBRoutine::BuildDependencies() {
  TKDBSchema* schema = DefaultSchema();
  if (schema == nullptr) return;
  schema->ReadVirtualTables()->CollectDependency(this);
  schema->ReadRoutines()->CollectDependency(this);
}

void TKDBRoutine::AlterDependents(const KString& NewName) {
  TKDBSchema* schema = DefaultSchema();
  if (schema == nullptr) return;
  schema->ReadVirtualTables()->ReferencedObjectRenamed(this, NewName);
  schema->ReadRoutines()->ReferencedObjectRenamed(this, NewName);
}

void TKDBRoutine::CompileBody() {
  FDefinition->Compile();
}

void TKDBRoutine::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBPrivilegedCatalogObject::CollectDependency(ReferencedObject);
  CompileBody();
  if (AsRoutine(ReferencedObject) != nullptr) {
    FReferencedFunctions->CollectDependency(ReferencedObject);
    FReferencedProcedures->CollectDependency(ReferencedObject);
  } else if (dynamic_cast<TKDBModule*>(ReferencedObject) != nullptr &&
             EqualsIgnoreCase(ReferencedObject->ReadName(), FModuleName)) {
    ReferencedObject->ReadDependencies()->Add(this);
  }
}

void TKDBRoutine::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  TKDBPrivilegedCatalogObject::ReferencedObjectRenamed(ReferencedObject, NewName);
  CompileBody();
  if (TKDBRoutine* routine = AsRoutine(ReferencedObject)) {
    const bool isFunction = routine->FIsFunction;
    TKDBSelectedConfigObjects* calls =
        isFunction ? static_cast<TKDBSelectedConfigObjects*>(FReferencedFunctions.get())
                   : FReferencedProcedures.get();
    if (routine == this || HoldsID(calls, routine->ReadID())) {
      FDefinition->RenameSymbols(isFunction ? ttFUNCREF : ttPROCREF, routine->ReadName(), NewName);
      WriteModified(true);
    }
  } else if (dynamic_cast<TKDBModule*>(ReferencedObject) != nullptr &&
             EqualsIgnoreCase(ReferencedObject->ReadName(), FModuleName)) {
    FModuleName = NewName;
    WriteModified(true);
  }
}

int64_t TKDBRoutine::ReadMemorySize() {
  return TKDBPrivilegedCatalogObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBRoutine)) -
         static_cast<int64_t>(sizeof(TKDBPrivilegedCatalogObject)) +
         StrMemorySize(FDefinition->ReadExpression()) + StrMemorySize(FModuleName) +
         StrMemorySize(FAlterSQL) + FParams->ReadMemorySize() + FResultParam->ReadMemorySize() +
         FReferencedFunctions->ReadMemorySize() + FReferencedProcedures->ReadMemorySize();
}

int64_t TKDBRoutine::ReadMemoryCount() {
  return TKDBPrivilegedCatalogObject::ReadMemoryCount() + FParams->ReadMemoryCount();
}

void TKDBRoutine::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBPrivilegedCatalogObject::Assign(FromObject, CopyReferences);
  TKDBRoutine* other = AsRoutine(FromObject);
  if (other == nullptr) return;
  FUserVersion = other->FUserVersion;
  FImplementationType = other->FImplementationType;
  FSecurityType = other->FSecurityType;
  FDefinition->WriteExpression(other->FDefinition->ReadExpression());
  FModuleName = other->FModuleName;
  FModule = nullptr;
  FParams->Assign(other->FParams.get(), CopyReferences);
  FResultParam->Assign(other->FResultParam.get(), CopyReferences);
  FRoutineVersion = other->FRoutineVersion;
}

bool TKDBRoutine::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBPrivilegedCatalogObject::Compare(ObjectToCompare, CompareID)) return false;
  TKDBRoutine* other = AsRoutine(ObjectToCompare);
  if (other == nullptr) return true;
  if (FUserVersion != other->FUserVersion || FImplementationType != other->FImplementationType ||
      FSecurityType != other->FSecurityType)
    return false;
  if (!FParams->Compare(other->FParams.get(), CompareID) ||
      !FResultParam->Compare(other->FResultParam.get(), CompareID))
    return false;
  if (FImplementationType == riSQL) return EqualsIgnoreCase(GetBodyText(), other->GetBodyText());
  if (FImplementationType == riExternal) return EqualsIgnoreCase(FModuleName, other->FModuleName);
  return true;
}

void TKDBRoutine::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBPrivilegedCatalogObject::Save(Stream, CRCOnly);
  Stream.WriteCurrency(FUserVersion);
  Stream.WriteInteger(FImplementationType);
  Stream.WriteInteger(FSecurityType);
  Stream.WriteString(FDefinition->ReadExpression());
  Stream.WriteString(FModuleName);
  FParams->Save(Stream, CRCOnly);
  FResultParam->Save(Stream, CRCOnly);
  Stream.WriteCurrency(FRoutineVersion);
  Stream.WriteInteger(FLockSlot);
}

void TKDBRoutine::Load(TKDBMemoryStream& Stream) {
  TKDBPrivilegedCatalogObject::Load(Stream);
  const bool versioned = ReadConfigVersion() >= KDBRoutineVersionsVersion;
  FUserVersion = versioned ? LoadCurrency(Stream) : Currency::FromRaw(10000);
  FImplementationType = LoadInteger(Stream);
  FSecurityType = LoadInteger(Stream);
  FDefinition->WriteExpression(LoadString(Stream));
  FModuleName = LoadString(Stream);
  FModule = nullptr;
  FParams->Load(Stream);
  FResultParam->Load(Stream);
  // An older text keeps the stored version as its own: its dynamic statements convert on parse.
  FRoutineVersion = versioned ? LoadCurrency(Stream) : ReadConfigVersion();
  FLockSlot = LoadInteger(Stream);
}

void TKDBRoutine::Compile() {
  TKDBPrivilegedCatalogObject::Compile();
  CompileBody();
}

void TKDBRoutine::Decompile() {
  TKDBPrivilegedCatalogObject::Decompile();
  FDefinition->Decompile();
}

namespace {

bool InRoutineLockSpace(TKDBLockType LockType, int32_t LockSlot) {
  return (LockType == ltShared || LockType == ltExclusive) && LockSlot >= 1 &&
         LockSlot <= MaximumRoutineLockSlots;
}

}  // namespace

int32_t TKDBRoutine::GetLockSpaceOffset(TKDBLockType LockType) const {
  if (!InRoutineLockSpace(LockType, FLockSlot)) return 0;
  return static_cast<int32_t>((static_cast<int64_t>(FLockSlot) - 1) * RoutineLockSpaceRange +
                              RoutineLockSpaceStart);
}

int32_t TKDBRoutine::GetLockSpaceRange(TKDBLockType LockType) const {
  return InRoutineLockSpace(LockType, FLockSlot) ? RoutineLockSpaceRange : 0;
}

int32_t TKDBRoutine::GetLockIndex(TKDBLockType LockType) const {
  return InRoutineLockSpace(LockType, FLockSlot) ? FLockSlot + RoutineLockIndexBase : -1;
}

void TKDBRoutine::GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  GrantPrivileges(EffectiveUser, GrantTo, {ExecutePrivilege});
}

void TKDBRoutine::GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  GrantPrivileges(EffectiveUser, GrantTo, {ExecutePrivilege});
}

// ---- Procedures and functions ----------------------------------------------------------------

TKDBProcedure::TKDBProcedure(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog)
    : TKDBRoutine(OwnerConfig, OwnerUser, OwnerCatalog, false) {}

TKDBProcedure::TKDBProcedure(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBRoutine(OwnerConfig, nullptr, OwnerCatalog, false) {}

TKDBFunction::TKDBFunction(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog)
    : TKDBRoutine(OwnerConfig, OwnerUser, OwnerCatalog, true) {}

TKDBFunction::TKDBFunction(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBRoutine(OwnerConfig, nullptr, OwnerCatalog, true) {}

// ---- Lists -----------------------------------------------------------------------------------

TKDBRoutineList::TKDBRoutineList(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, bool IsFunction)
    : TKDBSchemaList(OwnerConfig, OwnerCatalog, IsFunction ? u"function" : u"procedure", true),
      FIsFunction(IsFunction) {
  WriteItemFactory([this](TKDBUser* OwnerUser) -> std::unique_ptr<TKDBConfigObject> {
    if (FIsFunction) return std::make_unique<TKDBFunction>(ReadConfig(), OwnerUser, ReadCatalog());
    return std::make_unique<TKDBProcedure>(ReadConfig(), OwnerUser, ReadCatalog());
  });
}

TKDBSchemaList* TKDBRoutineList::OtherKind() const {
  auto* schema = dynamic_cast<TKDBSchema*>(ReadParent());
  if (schema == nullptr) return nullptr;
  return FIsFunction ? schema->ReadProcedures() : schema->ReadFunctions();
}

void TKDBRoutineList::CheckDuplicate(TKDBConfigObject* NewObject) {
  // The other list asks this one back: the flag ends that round.
  if (FCheckingDuplicates) return;
  FCheckingDuplicates = true;
  try {
    TKDBSchemaList::CheckDuplicate(NewObject);
    if (TKDBSchemaList* other = OtherKind()) {
      other->CheckDuplicate(NewObject);
      // Refused before the item enters: the combined list is rebuilt only after the add, too
      // late to leave the caller owning a routine it could not place.
      auto* schema = static_cast<TKDBSchema*>(ReadParent());
      if (ReadCount() + other->ReadCount() >= MaximumRoutineLockSlots)
        schema->ReadRoutines()->RaiseMaximumReached();
    }
  } catch (...) {
    FCheckingDuplicates = false;
    throw;
  }
  FCheckingDuplicates = false;
}

void TKDBRoutineList::CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) {
  TKDBSchemaList::CheckRename(ObjectToRename, NewName);
  // A renamed routine may no more take a name of the other kind than a new one.
  if (TKDBSchemaList* other = OtherKind())
    for (TKDBConfigObject* item : other->Items())
      if (item != nullptr && item != ObjectToRename && EqualsIgnoreCase(item->ReadName(), NewName))
        other->RaiseAlreadyExists(item);
}

TKDBProcedures::TKDBProcedures(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBRoutineList(OwnerConfig, OwnerCatalog, false) {}

KString TKDBProcedures::GetTableName() {
  return u"Procedures";
}

void TKDBProcedures::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, ProceduresColumns);
}

TKDBFunctions::TKDBFunctions(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBRoutineList(OwnerConfig, OwnerCatalog, true) {}

KString TKDBFunctions::GetTableName() {
  return u"Functions";
}

void TKDBFunctions::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, FunctionsColumns);
}

TKDBRoutines::TKDBRoutines(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBSchemaList(OwnerConfig, OwnerCatalog, u"routine", false, MaximumRoutineLockSlots) {}

void TKDBRoutines::SortByLockSlot() {
  Sort([](TKDBConfigObject* Item1, TKDBConfigObject* Item2) {
    int32_t slot1 = AsRoutine(Item1) != nullptr ? AsRoutine(Item1)->ReadLockSlot() : 0;
    int32_t slot2 = AsRoutine(Item2) != nullptr ? AsRoutine(Item2)->ReadLockSlot() : 0;
    return slot1 < slot2 ? -1 : (slot1 > slot2 ? 1 : 0);
  });
}

void TKDBRoutines::WriteModified(bool) {}

}  // namespace kdb
