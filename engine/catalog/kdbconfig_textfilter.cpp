// Text filters, word generators and migrators: the configuration objects that put an external
// module to work. Each keeps its own module handle, opened on first use and closed by the
// session's CloseFiles or the destructor; the module object does the calls and raises 202 for
// every failure.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <typeinfo>

#include "engine/base/kdberror.h"
#include "engine/base/kdbparam.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_list.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

namespace {

// Connects configuration objects to external modules through the shared base TKDBModuleUser, which
// keeps a module name, a cached module pointer and an open handle. OpenModule resolves the name,
// loads the module under the object's type number and opens a handle; the derived classes pass
// that handle with their calls, and CloseModule gives it back. Text filters and word generators
// open their module themselves, while the migrator calls expect it to be open already. Module
// objects can be replaced by a reload, so a kept pointer is checked against the configuration's
// list before use. The lists at the end create the objects and close filter and generator modules
// in bulk.
constexpr int32_t TextFilterModuleType = 200;
constexpr int32_t WordGeneratorModuleType = 300;
constexpr int32_t MigratorModuleType = 400;

// Object names go into the SQL text in double quotes, while values such as the filter type get
// single quotes.
KString QuotedObjectName(KStringView Name) {
  return QuoteText(Name, u'"');
}

}  // namespace

// ---- TKDBModuleUser ----------------------------------------------------------------------------

TKDBModuleUser::TKDBModuleUser(TKDBConfig* OwnerConfig, int32_t ModuleType)
    : TKDBConfigObject(OwnerConfig), FModuleType(ModuleType) {}

// Closing can raise, and an exception that leaves a destructor ends the program, so it is
// swallowed here.
TKDBModuleUser::~TKDBModuleUser() {
  try {
    CloseModule();
  } catch (...) {
  }
}

void TKDBModuleUser::WriteModuleName(KStringView Value) {
  // The comparison is exact, so a change of case alone counts as a modification, although Compare
  // ignores case.
  if (FModuleName == Value) return;
  FModuleName = KString(Value);
  WriteModified(true);
}

// Returns the pointer only while it is still in the configuration's module list, and null
// otherwise, so callers may pass one that has gone stale. Each call walks the list.
TKDBModule* TKDBModuleUser::LiveModule(TKDBModule* Module) const {
  TKDBConfig* config = ReadConfig();
  if (Module == nullptr || config == nullptr) return nullptr;
  // A reload may have freed the module meanwhile: compare pointers only.
  for (TKDBConfigObject* item : config->ReadModules()->Items())
    if (item == Module) return Module;
  return nullptr;
}

// The cached module is used while it is still listed; after a reload the name is looked up again
// and the result kept for the next call.
TKDBModule* TKDBModuleUser::ReadModule() {
  if (TKDBModule* cached = LiveModule(FModule)) return cached;
  // Cleared before the lookup, so that a lookup that raises does not leave the dead pointer
  // behind.
  FModule = nullptr;
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return nullptr;
  FModule = static_cast<TKDBModule*>(config->ReadModules()->FindByName(FModuleName, true));
  return FModule;
}

// Keeps pointer and name in step. Null drops only the pointer: the name stays, and the next
// ReadModule resolves it again.
void TKDBModuleUser::WriteModule(TKDBModule* Value) {
  FModule = Value;
  if (Value != nullptr && Value->ReadName() != FModuleName) {
    FModuleName = Value->ReadName();
    WriteModified(true);
  }
}

void TKDBModuleUser::OpenModule() {
  // Handle 0 means not open, so repeated calls while a handle is held do nothing and the callers
  // need no test of their own.
  if (FModuleHandle != 0) return;
  TKDBModule* module = ReadModule();
  module->LoadModule(FModuleType);
  try {
    FModuleHandle = module->OpenModule();
  } catch (...) {
    // Loading succeeded before opening failed, so the load has to be undone here; CloseModule
    // would not do it, as FOpenModule is not set yet.
    module->UnloadModule();
    throw;
  }
  // Remembers the module the handle came from, separately from FModule, which may be cleared or
  // pointed elsewhere while the handle is open.
  FOpenModule = module;
}

void TKDBModuleUser::CloseModule() {
  if (FOpenModule == nullptr) return;
  TKDBModule* module = FOpenModule;
  // Cleared before the close call, so that a close that raises is not tried a second time, for
  // example by the destructor.
  FOpenModule = nullptr;
  // The handle belongs to the module it was opened on; one freed meanwhile took it along.
  if (LiveModule(module) == nullptr) {
    // The module object is gone, so nothing may be called on it; zeroing the handle lets the next
    // OpenModule open a new one.
    FModuleHandle = 0;
    return;
  }
  module->CloseAndUnloadModule(FModuleHandle);
}

// Runs Work between opening and closing the module. A handle that was already open is reused, and
// it too is closed at the end.
void TKDBModuleUser::WithOpenModule(const std::function<void()>& Work) {
  OpenModule();
  try {
    Work();
  } catch (...) {
    // An error from closing is dropped here so that the exception raised by Work is the one that
    // reaches the caller.
    try {
      CloseModule();
    } catch (...) {
    }
    throw;
  }
  // After successful work an error from closing does reach the caller.
  CloseModule();
}

// The reference is held as a name, so it matches on type and name, ignoring case. A migrator that
// happens to have the module's name does not match.
bool TKDBModuleUser::NamesModule(TKDBConfigObject* Obj) const {
  return Obj != nullptr && dynamic_cast<TKDBModule*>(Obj) != nullptr &&
         EqualsIgnoreCase(Obj->ReadName(), FModuleName);
}

void TKDBModuleUser::ClearDependencies() {
  TKDBConfigObject::ClearDependencies();
  // Only the cached pointer goes; the name remains for a new lookup, and FOpenModule remains so
  // that an open handle can still be closed.
  FModule = nullptr;
}

void TKDBModuleUser::CollectDependency(TKDBConfigObject* ReferencedObject) {
  // The entry goes into the module's dependency list and names this object as the dependent.
  if (NamesModule(ReferencedObject)) ReferencedObject->ReadDependencies()->Add(this);
}

void TKDBModuleUser::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  // NamesModule compares the object's present name with the stored one, so this must be called
  // while the module still has its old name.
  if (!NamesModule(ReferencedObject)) return;
  FModuleName = NewName;
  WriteModified(true);
}

int64_t TKDBModuleUser::ReadMemorySize() {
  return TKDBConfigObject::ReadMemorySize() + StrMemorySize(FModuleName);
}

void TKDBModuleUser::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBConfigObject::Assign(FromObject, CopyReferences);
  ClearDependencies();
  // The classes must be exactly equal, or a migrator's module name could be copied into a text
  // filter through the common base. The null test has to come first, because typeid on a
  // dereferenced null pointer throws. The open handle is not copied.
  if (FromObject != nullptr && typeid(*FromObject) == typeid(*this))
    FModuleName = static_cast<TKDBModuleUser*>(FromObject)->FModuleName;
}

bool TKDBModuleUser::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBConfigObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBModuleUser*>(ObjectToCompare);
  return other != nullptr && EqualsIgnoreCase(FModuleName, other->FModuleName);
}

void TKDBModuleUser::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBConfigObject::Save(Stream, CRCOnly);
  Stream.WriteString(FModuleName);
}

void TKDBModuleUser::Load(TKDBMemoryStream& Stream) {
  TKDBConfigObject::Load(Stream);
  // The cached pointer belongs to the name held before loading; if it stayed, ReadModule would go
  // on returning the old module.
  ClearDependencies();
  FModuleName = LoadString(Stream);
}

KString TKDBModuleUser::ModuleCreateSQL(KStringView Kind, KStringView Clauses) {
  // The module's own spelling of its name when it is there; the stored name otherwise, so the
  // text of an object whose module went missing still reads.
  TKDBModule* module = LiveModule(FModule);
  // The module found here is not stored in FModule, so producing SQL text leaves the cached
  // reference as it was. The result may be null, which the MODULE clause below handles.
  if (module == nullptr && ReadConfig() != nullptr)
    module = static_cast<TKDBModule*>(ReadConfig()->ReadModules()->FindByName(FModuleName, false));
  KString text = u"CREATE " + KString(Kind) + u" " + QuotedObjectName(ReadName()) + KString(Clauses);
  text += u"\r\nMODULE " + QuotedObjectName(module != nullptr ? module->ReadName() : FModuleName);
  // A description that trims to nothing adds no clause.
  if (!TrimSQLText(ReadDescription()).empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  return text;
}

// ---- TKDBTextFilter ----------------------------------------------------------------------------

TKDBTextFilter::TKDBTextFilter(TKDBConfig* OwnerConfig) : TKDBModuleUser(OwnerConfig, TextFilterModuleType) {}

void TKDBTextFilter::WriteFilterType(KStringView Value) {
  // Case is ignored, so writing "PDF" over "pdf" keeps the old spelling and does not mark the
  // object modified.
  if (EqualsIgnoreCase(Value, FFilterType)) return;
  FFilterType = KString(Value);
  WriteModified(true);
}

KString TKDBTextFilter::FilterText(int32_t Collation, const KString& FilterType,
                                   const KString& TextToFilter) {
  // The module stays open after the call, so a run of documents pays for the opening once;
  // CloseModules or the destructor ends it.
  OpenModule();
  TKDBModule* module = ReadModule();
  module->CallTextFilter(ReadModuleHandle(), Collation, FilterType, TextToFilter);
  // The result is held by the module object, which other filters may share, so it is read straight
  // after the call.
  return module->ReadText();
}

KString TKDBTextFilter::ReadTypeName() const {
  return u"text filter";
}

int64_t TKDBTextFilter::ReadMemorySize() {
  return TKDBModuleUser::ReadMemorySize() + StrMemorySize(FFilterType);
}

void TKDBTextFilter::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBModuleUser::Assign(FromObject, CopyReferences);
  // The cast gives null for another class and for a null source, and the filter type then keeps
  // its value.
  if (auto* from = dynamic_cast<TKDBTextFilter*>(FromObject)) FFilterType = from->FFilterType;
}

bool TKDBTextFilter::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  auto* other = dynamic_cast<TKDBTextFilter*>(ObjectToCompare);
  // The filter type is compared exactly here, so two filters that differ only in its case are
  // unequal, even though WriteFilterType treats such values as the same.
  return other != nullptr && TKDBModuleUser::Compare(ObjectToCompare, CompareID) &&
         FFilterType == other->FFilterType;
}

// The filter type comes before the module name in the stored form.
void TKDBTextFilter::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  // Calls TKDBConfigObject directly and passes over TKDBModuleUser, whose Save would write the
  // module name ahead of the filter type.
  TKDBConfigObject::Save(Stream, CRCOnly);
  Stream.WriteString(FFilterType);
  Stream.WriteString(ReadModuleName());
}

void TKDBTextFilter::Load(TKDBMemoryStream& Stream) {
  TKDBConfigObject::Load(Stream);
  // TKDBModuleUser's Load is passed over too, so its clearing of the cached module has to be
  // repeated here.
  ClearDependencies();
  FFilterType = LoadString(Stream);
  SetModuleNameField(LoadString(Stream));
}

KString TKDBTextFilter::GetCreateSQL(bool, bool, bool) {
  return ModuleCreateSQL(u"TEXT FILTER", u"\r\nTYPE " + QuoteText(FFilterType, u'\''));
}

KString TKDBTextFilter::GetDropSQL(bool, bool) {
  return u"DROP TEXT FILTER " + QuotedObjectName(ReadName());
}

// ---- TKDBWordGenerator -------------------------------------------------------------------------

TKDBWordGenerator::TKDBWordGenerator(TKDBConfig* OwnerConfig)
    : TKDBModuleUser(OwnerConfig, WordGeneratorModuleType) {}

KString TKDBWordGenerator::GetNextTextIndexWord(int32_t Collation, const KString& Text, int32_t& Position,
                                                bool SearchWords) {
  // Opens on first use and stays open, because an index asks for one word per call.
  OpenModule();
  TKDBModule* module = ReadModule();
  // Text indexes count positions from 1, a module library from 0 (the library interface).
  int32_t libraryPosition = Position - 1;
  KString word;
  // The module call refuses a word longer than its buffer and one that leaves the position
  // where it was; a word handed out when nothing of the text was left is refused here, or a
  // module moving the position on and on past the end would never let the index finish.
  module->CallWordGenerator(ReadModuleHandle(), Collation, Text, libraryPosition, word, SearchWords);
  // Position still holds the start of this call, as it is only updated below. With a text of 5
  // units, a word returned for start 7 raises, since 7 is greater than 5 + 1. The 64-bit casts
  // keep signed and unsigned values from mixing.
  if (!word.empty() && static_cast<int64_t>(Position) > static_cast<int64_t>(Text.size()) + 1)
    module->RaiseExecutionError(u"The module returned a word past the end of the text");
  // Goes back to counting from 1: library position 5 becomes 6. The sum is made in 64 bits, so a
  // library position of 2147483647 stays at that value instead of overflowing.
  Position = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(libraryPosition) + 1, INT32_MAX));
  return word;
}

KString TKDBWordGenerator::ReadTypeName() const {
  return u"word generator";
}

void TKDBWordGenerator::BuildDependencies() {
  // The objects that use a generator are reached through the databases, so the search for them
  // starts there; without a configuration there is nothing to search.
  if (ReadConfig() != nullptr) ReadConfig()->ReadDatabases()->CollectDependency(this);
}

void TKDBWordGenerator::AlterDependents(const KString& NewName) {
  // Hands the new name down to the databases, so that references held as names can follow.
  if (ReadConfig() != nullptr) ReadConfig()->ReadDatabases()->ReferencedObjectRenamed(this, NewName);
}

void TKDBWordGenerator::DropDependents() {
  if (ReadConfig() != nullptr) ReadConfig()->ReadDatabases()->ReferencedObjectDropped(this);
}

KString TKDBWordGenerator::GetCreateSQL(bool, bool, bool) {
  // The system generator is the built-in splitter: nothing to create.
  if (ReadModuleName().empty()) return {};
  return ModuleCreateSQL(u"WORD GENERATOR", u"");
}

KString TKDBWordGenerator::GetDropSQL(bool, bool) {
  return u"DROP WORD GENERATOR " + QuotedObjectName(ReadName());
}

// ---- TKDBMigrator ------------------------------------------------------------------------------

TKDBMigrator::TKDBMigrator(TKDBConfig* OwnerConfig)
    : TKDBModuleUser(OwnerConfig, MigratorModuleType),
      FParamValues(std::make_unique<TKDBParamValues>(
          OwnerConfig != nullptr ? OwnerConfig->ReadConfigCharacterSet() : CharacterSetUnicode)) {}

TKDBMigrator::~TKDBMigrator() = default;

// Like the other migrator calls, this does not open the module; the caller does so first, for
// instance by making its calls inside WithOpenModule, where they share one handle.
void TKDBMigrator::GetParams() {
  // Emptied first, so that parameters from an earlier call do not remain. SetParams later sends
  // this same collection back to the module.
  FParamValues->RemoveAll();
  ReadModule()->CallGetParams(ReadModuleHandle(), *FParamValues);
}

void TKDBMigrator::SetParams() {
  ReadModule()->CallSetParams(ReadModuleHandle(), *FParamValues);
}

void TKDBMigrator::GetObjectNames(TKDBStringsList& ObjectNames) {
  // The caller's list is emptied first, so after the call it holds no names from an earlier use.
  ObjectNames.Clear();
  ReadModule()->CallGetObjectNames(ReadModuleHandle(), ObjectNames);
}

void TKDBMigrator::GetCreateObjectStatement(const KString& ObjectName, const KString& ObjectType,
                                            bool PostCreate, KString& CreateObjectStatement) {
  ReadModule()->CallGetCreateObjectStatement(ReadModuleHandle(), ObjectName, ObjectType, PostCreate,
                                             CreateObjectStatement);
}

void TKDBMigrator::GetTableNames(TKDBStringsList& TableNames) {
  TableNames.Clear();
  ReadModule()->CallGetTableNames(ReadModuleHandle(), TableNames);
}

void TKDBMigrator::GetCreateTableStatement(const KString& TableName, KString& CreateTableStatement) {
  ReadModule()->CallGetCreateTableStatement(ReadModuleHandle(), TableName, CreateTableStatement);
}

void TKDBMigrator::GetIndexNames(const KString& TableName, TKDBStringsList& IndexNames) {
  // Unlike GetTableNames, this passes the caller's list on as it stands, and so does
  // GetTriggerNames.
  ReadModule()->CallGetIndexNames(ReadModuleHandle(), TableName, IndexNames);
}

void TKDBMigrator::GetCreateIndexStatement(const KString& TableName, const KString& IndexName,
                                           KString& CreateIndexStatement) {
  ReadModule()->CallGetCreateIndexStatement(ReadModuleHandle(), TableName, IndexName, CreateIndexStatement);
}

void TKDBMigrator::GetTriggerNames(const KString& TableName, TKDBStringsList& TriggerNames) {
  ReadModule()->CallGetTriggerNames(ReadModuleHandle(), TableName, TriggerNames);
}

void TKDBMigrator::GetCreateTriggerStatement(const KString& TableName, const KString& TriggerName,
                                             KString& CreateTriggerStatement) {
  ReadModule()->CallGetCreateTriggerStatement(ReadModuleHandle(), TableName, TriggerName,
                                              CreateTriggerStatement);
}

void TKDBMigrator::GetViewNames(TKDBStringsList& ViewNames) {
  ViewNames.Clear();
  ReadModule()->CallGetViewNames(ReadModuleHandle(), ViewNames);
}

void TKDBMigrator::GetCreateViewStatement(const KString& ViewName, KString& CreateViewStatement) {
  ReadModule()->CallGetCreateViewStatement(ReadModuleHandle(), ViewName, CreateViewStatement);
}

void TKDBMigrator::GetFunctionNames(TKDBStringsList& FunctionNames) {
  FunctionNames.Clear();
  ReadModule()->CallGetFunctionNames(ReadModuleHandle(), FunctionNames);
}

void TKDBMigrator::GetCreateFunctionStatement(const KString& FunctionName, KString& CreateFunctionStatement) {
  ReadModule()->CallGetCreateFunctionStatement(ReadModuleHandle(), FunctionName, CreateFunctionStatement);
}

void TKDBMigrator::GetProcedureNames(TKDBStringsList& ProcedureNames) {
  ProcedureNames.Clear();
  ReadModule()->CallGetProcedureNames(ReadModuleHandle(), ProcedureNames);
}

void TKDBMigrator::GetCreateProcedureStatement(const KString& ProcedureName,
                                               KString& CreateProcedureStatement) {
  ReadModule()->CallGetCreateProcedureStatement(ReadModuleHandle(), ProcedureName, CreateProcedureStatement);
}

void TKDBMigrator::GetRowsToInsert(const KString& TableName, int32_t& RowsToInsert) {
  ReadModule()->CallGetRowsToInsert(ReadModuleHandle(), TableName, RowsToInsert);
}

void TKDBMigrator::GetInsertStatement(const KString& TableName, KString& InsertStatement) {
  ReadModule()->CallGetInsertStatement(ReadModuleHandle(), TableName, InsertStatement);
}

void TKDBMigrator::GetInsertParamStatement(const KString& TableName, KString& InsertStatement) {
  ReadModule()->CallGetInsertParamStatement(ReadModuleHandle(), TableName, InsertStatement);
}

void TKDBMigrator::GetInsertParams(const KString& TableName, TKDBParamValues& InsertParamValues) {
  // Works on the caller's collection; the migrator's own FParamValues is not touched.
  ReadModule()->CallGetInsertParams(ReadModuleHandle(), TableName, InsertParamValues);
}

KString TKDBMigrator::ReadTypeName() const {
  return u"migrator";
}

KString TKDBMigrator::GetCreateSQL(bool, bool, bool) {
  return ModuleCreateSQL(u"MIGRATOR", u"");
}

KString TKDBMigrator::GetDropSQL(bool, bool) {
  return u"DROP MIGRATOR " + QuotedObjectName(ReadName());
}

// ---- Lists -------------------------------------------------------------------------------------

TKDBTextFilter* TKDBTextFilters::FindByType(KStringView SearchType) const {
  // Case is ignored and the first match in list order wins, so with two filters of one type the
  // later one is not found here. No match gives null.
  for (int32_t index = 0; index < ReadCount(); ++index)
    if (EqualsIgnoreCase(GetTextFilter(index)->ReadFilterType(), SearchType)) return GetTextFilter(index);
  return nullptr;
}

void TKDBTextFilters::CloseModules() {
  // CloseModule returns at once for a filter whose module is not open, so this may be called at
  // any time and more than once.
  for (int32_t index = 0; index < ReadCount(); ++index) GetTextFilter(index)->CloseModule();
}

KString TKDBTextFilters::ReadTypeName() const {
  return u"text filter";
}

std::unique_ptr<TKDBConfigObject> TKDBTextFilters::CreateObject() {
  return std::make_unique<TKDBTextFilter>(ReadConfig());
}

void TKDBWordGenerators::CloseModules() {
  for (int32_t index = 0; index < ReadCount(); ++index) GetWordGenerator(index)->CloseModule();
}

KString TKDBWordGenerators::ReadTypeName() const {
  return u"word generator";
}

std::unique_ptr<TKDBConfigObject> TKDBWordGenerators::CreateObject() {
  return std::make_unique<TKDBWordGenerator>(ReadConfig());
}

KString TKDBMigrators::ReadTypeName() const {
  return u"migrator";
}

std::unique_ptr<TKDBConfigObject> TKDBMigrators::CreateObject() {
  return std::make_unique<TKDBMigrator>(ReadConfig());
}

}  // namespace kdb
