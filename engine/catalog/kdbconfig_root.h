// The configuration root: one per local session manager. It owns every configuration list
// (users, roles, databases, jobs, stores, modules, text filters, word generators, migrators,
// and the reference lists of data types, collations and authorizations), the system objects
// every configuration has, the id counter, the one Modified flag of the tree and the stored
// format version. Its Save is the body of the configuration file.
//
// Before changing the constructor: system objects are never saved, so a loaded configuration
// gets them, with their ids, from the constructor alone, and stored role grants name roles by
// id. The order in which the constructor draws ids is part of the stored format.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_module.h"
#include "engine/catalog/kdbconfig_privilege.h"
#include "engine/catalog/kdbconfig_textmodule.h"
#include "engine/catalog/kdbconfig_types.h"
#include "engine/catalog/kdbconfig_user.h"
#include "platform/rtl/sysutils.h"

namespace kdb {

class TKDBExprParser;
class TKDBExprValidater;
class TKDBExprBuilder;
class TKDBModule;
class TKDBParamValues;
class TKDBStringsList;

// Versions at which lists joined the configuration body.
inline constexpr Currency KDBMigratorsVersion = Currency::FromRaw(10200);  // read when newer
inline constexpr Currency KDBStoresVersion = Currency::FromRaw(20000);
inline constexpr Currency KDBModulesVersion = Currency::FromRaw(20400);
inline constexpr int32_t MaximumModuleCount = 1024;

// The built-in password of the "Administrator" user of a new configuration.
inline constexpr KStringView DefaultAdministratorPassword = u"kelvraroot";

// Told about each object that a merge-load drops, before the object is freed.
using TKDBObjectRemovedEvent = std::function<void(TKDBConfigObject* ConfigObject)>;
// Around every walk through or change of a database's catalog that a configuration change
// causes: the session's handlers read the catalog into Database->Catalog and write it back.
using TKDBCatalogEvent = std::function<void(TKDBDatabaseContainer* Database)>;
using TKDBModuleLoadEvent = std::function<void(TKDBModule* Module)>;
using TKDBModuleUnloadEvent = std::function<void(TKDBModule* Module)>;
using TKDBModuleLoadErrorEvent = std::function<void(TKDBModule* Module, const Exception& LoadException)>;
using TKDBModuleCallbackEvent =
    std::function<void(TKDBModule* Module, int32_t ID, intptr_t Data, int32_t& DataSize)>;
using TKDBGetCollationNameEvent = std::function<KString(int32_t Collation)>;

// ---- Configuration lists kept here by their stored form only ---------------------------------
// Jobs, stores, text filters, word generators and migrators are read and written with the
// configuration, so their stored fields, type words, maximum counts and lock spaces live here;
// what they do (schedules, module calls, SQL text) belongs to their owners. External modules
// live in kdbconfig_module.h.

// Puts an external module to work: names the module and keeps its own handle on it. Stored
// form: base fields, then ModuleName.
//
// States: closed (FModuleHandle 0, no library reference held) until OpenModule; open (a handle
// and one library reference of the module) until CloseModule, the list's CloseModules or the
// destructor. FModule caches the module found by name; ClearDependencies forgets it, so a
// changed ModuleName is looked up again.
class TKDBModuleUser : public TKDBConfigObject {
 public:
  // ModuleType: the module type opened (200 text filter, 300 word generator, 400 migrator).
  TKDBModuleUser(TKDBConfig* OwnerConfig, int32_t ModuleType);
  // Closes the module; failures are dropped.
  ~TKDBModuleUser() override;

  const KString& ReadModuleName() const { return FModuleName; }
  void WriteModuleName(KStringView Value);
  // The module named ModuleName, cached on first use; error 401 when there is none. Borrowed
  // from the configuration's modules.
  TKDBModule* ReadModule();
  // Caches Value (borrowed) and takes its name when that differs exactly.
  void WriteModule(TKDBModule* Value);
  uint32_t ReadModuleHandle() const { return FModuleHandle; }

  // Loads the module for this object's type and opens a handle, unless one is open; a failed
  // open releases the library reference again.
  void OpenModule();
  // Closes the handle (when open) and releases the library reference, also when closing fails.
  void CloseModule();
  // Work between OpenModule and CloseModule; the module is closed on every path, and a failure
  // of Work is the one passed on.
  void WithOpenModule(const std::function<void()>& Work);

  void ClearDependencies() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;

 protected:
  // "CREATE <Kind> "name"" and the lines after it: Clauses, then MODULE and DESCRIPTION.
  KString ModuleCreateSQL(KStringView Kind, KStringView Clauses);
  // Whether Obj is this object's module: a module of the same name, ignoring case.
  bool NamesModule(TKDBConfigObject* Obj) const;
  void SetModuleNameField(KString Value) { FModuleName = std::move(Value); }

 private:
  // Module while it is still one of the configuration's modules, else null.
  TKDBModule* LiveModule(TKDBModule* Module) const;

  KString FModuleName;
  int32_t FModuleType;
  TKDBModule* FModule = nullptr;      // borrowed from the configuration's modules; null: not looked up
  TKDBModule* FOpenModule = nullptr;  // borrowed: the module FModuleHandle belongs to; null: closed
  uint32_t FModuleHandle = 0;         // 0: not open
};

// Turns documents of one type (FilterType) into plain text before a text index splits them.
// Stored form: base fields, FilterType, ModuleName.
class TKDBTextFilter : public TKDBModuleUser, public TKDBTextFilterModule {
 public:
  explicit TKDBTextFilter(TKDBConfig* OwnerConfig);

  const KString& ReadFilterType() const { return FFilterType; }
  // A change of letter case alone is not stored.
  void WriteFilterType(KStringView Value);

  // The module's plain text of TextToFilter.
  KString FilterText(int32_t Collation, const KString& FilterType, const KString& TextToFilter) override;
  TKDBTextFilterModule* ReadTextFilterModuleRole() override { return this; }

  KString ReadTypeName() const override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 private:
  KString FFilterType;
};

// Splits text into the words a text index stores or searches for. The system generator (empty
// ModuleName) stands for the built-in splitter and never calls a module.
class TKDBWordGenerator : public TKDBModuleUser, public TKDBWordGeneratorModule {
 public:
  explicit TKDBWordGenerator(TKDBConfig* OwnerConfig);

  // The module's next word from Position, which it advances. A word longer than the 1024-unit
  // buffer, or a word handed out without moving on in the text, is refused with 202.
  KString GetNextTextIndexWord(int32_t Collation, const KString& Text, int32_t& Position,
                               bool SearchWords) override;
  TKDBWordGeneratorModule* ReadWordGeneratorModuleRole() override { return this; }

  KString ReadTypeName() const override;
  void BuildDependencies() override;
  void AlterDependents(const KString& NewName) override;
  void DropDependents() override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;
};

// Imports another database's objects and rows through its module. Every request forwards to
// the module with this object's handle: the caller opens the module first.
class TKDBMigrator : public TKDBModuleUser {
 public:
  explicit TKDBMigrator(TKDBConfig* OwnerConfig);
  ~TKDBMigrator() override;

  // The module's parameters with their current values; never stored. Owned.
  TKDBParamValues* ReadParamValues() const { return FParamValues.get(); }

  void GetParams();
  void SetParams();
  void GetObjectNames(TKDBStringsList& ObjectNames);
  void GetCreateObjectStatement(const KString& ObjectName, const KString& ObjectType, bool PostCreate,
                                KString& CreateObjectStatement);
  void GetTableNames(TKDBStringsList& TableNames);
  void GetCreateTableStatement(const KString& TableName, KString& CreateTableStatement);
  void GetIndexNames(const KString& TableName, TKDBStringsList& IndexNames);
  void GetCreateIndexStatement(const KString& TableName, const KString& IndexName,
                               KString& CreateIndexStatement);
  void GetTriggerNames(const KString& TableName, TKDBStringsList& TriggerNames);
  void GetCreateTriggerStatement(const KString& TableName, const KString& TriggerName,
                                 KString& CreateTriggerStatement);
  void GetViewNames(TKDBStringsList& ViewNames);
  void GetCreateViewStatement(const KString& ViewName, KString& CreateViewStatement);
  void GetFunctionNames(TKDBStringsList& FunctionNames);
  void GetCreateFunctionStatement(const KString& FunctionName, KString& CreateFunctionStatement);
  void GetProcedureNames(TKDBStringsList& ProcedureNames);
  void GetCreateProcedureStatement(const KString& ProcedureName, KString& CreateProcedureStatement);
  void GetRowsToInsert(const KString& TableName, int32_t& RowsToInsert);
  void GetInsertStatement(const KString& TableName, KString& InsertStatement);
  void GetInsertParamStatement(const KString& TableName, KString& InsertStatement);
  void GetInsertParams(const KString& TableName, TKDBParamValues& InsertParamValues);

  KString ReadTypeName() const override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 private:
  std::unique_ptr<TKDBParamValues> FParamValues;
};

class TKDBTextFilters : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;
  TKDBTextFilter* GetTextFilter(int32_t Index) const { return GetAs<TKDBTextFilter>(Index); }
  // The first filter in list order whose type equals SearchType, ignoring case; null when none.
  // Borrowed.
  TKDBTextFilter* FindByType(KStringView SearchType) const;
  // Closes every filter's module, in list order.
  void CloseModules();
  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
};

class TKDBWordGenerators : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;
  TKDBWordGenerator* GetWordGenerator(int32_t Index) const { return GetAs<TKDBWordGenerator>(Index); }
  void CloseModules();
  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
};

class TKDBMigrators : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;
  TKDBMigrator* GetMigrator(int32_t Index) const { return GetAs<TKDBMigrator>(Index); }
  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
};

// A scheduled SQL routine; stored form after the lockable fields: UserVersion (from 2.04),
// RunUserName, RunCategory, RunType, StartDate, EndDate, StartTime, EndTime, Interval, seven
// day flags, DayNumber, DayOfMonth, DayOfWeek, twelve month flags, the routine text, LastRun,
// RoutineVersion (from 2.04), LockSlot.
//
// Run state (never stored, each session's own): Enabled, InProgress, and the failures counted
// since the last success (RunRetries, LastRunError). The schedule tests read only the fields
// and the OS layer's clock (local time).
class TKDBJob : public TKDBLockableConfigObject, public TKDBRoutineTextOwner {
 public:
  // Run types: what the schedule clause of CREATE JOB selects.
  enum : int32_t {
    RunOnce = 0,
    RunDaily = 1,
    RunWeekly = 2,
    RunMonthly = 3,
    RunEveryDays = 4,
    RunEveryWeeks = 5,
    RunHourly = 6,
    RunEveryHours = 7,
    RunEveryMinutes = 8,
    RunAtServerStart = 9
  };

  explicit TKDBJob(TKDBConfig* OwnerConfig);
  ~TKDBJob() override;

  const KString& ReadRunUserName() const { return FRunUserName; }
  void WriteRunUserName(KStringView Value);
  // The user the job runs as: the one named RunUserName, else the system user. Borrowed.
  TKDBUser* ReadRunUser();
  void WriteRunUser(TKDBUser* Value);
  int32_t ReadRunType() const { return FRunType; }
  void WriteRunType(int32_t Value);
  // The routine (owned); its text starts with JOB and the job's name.
  TKDBJobRoutine* ReadDefinition() const { return FDefinition.get(); }
  const KString& ReadDefinitionText() const;
  void WriteDefinitionText(KStringView Value);
  int32_t ReadLockSlot() const { return FLockSlot; }
  void WriteLockSlot(int32_t Value);
  bool ReadEnabled() const { return FEnabled; }
  void WriteEnabled(bool Value) { FEnabled = Value; }
  bool ReadInProgress() const { return FInProgress; }
  void WriteInProgress(bool Value) { FInProgress = Value; }
  // Timestamp of the last successful run; 0: never ran.
  int64_t ReadLastRun() const { return FLastRun; }
  void WriteLastRun(int64_t Value);
  int64_t ReadLastRunError() const { return FLastRunError; }
  int32_t ReadRunRetries() const { return FRunRetries; }
  // The schedule; each setter stores a changed value and marks the job modified.
  Currency ReadUserVersion() const { return FUserVersion; }
  void WriteUserVersion(Currency Value);
  const KString& ReadRunCategory() const { return FRunCategory; }
  // A change of letter case alone is not stored.
  void WriteRunCategory(KStringView Value);
  int32_t ReadStartDate() const { return FStartDate; }
  void WriteStartDate(int32_t Value);
  int32_t ReadEndDate() const { return FEndDate; }
  void WriteEndDate(int32_t Value);
  // Milliseconds since midnight; the window starts at the first millisecond of StartTime's
  // second and ends at the last of EndTime's.
  int32_t ReadStartTime() const { return FStartTime; }
  void WriteStartTime(int32_t Value);
  int32_t ReadEndTime() const { return FEndTime; }
  void WriteEndTime(int32_t Value);
  int32_t ReadInterval() const { return FInterval; }
  void WriteInterval(int32_t Value);
  // Day 1 is Monday .. 7 Sunday; month 1 January .. 12 December.
  bool GetDays(int32_t Day) const { return FDays.at(static_cast<size_t>(Day - 1)); }
  void SetDays(int32_t Day, bool Value);
  bool GetMonths(int32_t Month) const { return FMonths.at(static_cast<size_t>(Month - 1)); }
  void SetMonths(int32_t Month, bool Value);
  int32_t ReadDayNumber() const { return FDayNumber; }
  void WriteDayNumber(int32_t Value);
  // 0: DayNumber decides; 1..4 the first to fourth DayOfWeek of the month, 5 the last. Values
  // outside those ranges name nothing and are never due.
  int32_t ReadDayOfMonth() const { return FDayOfMonth; }
  void WriteDayOfMonth(int32_t Value);
  int32_t ReadDayOfWeek() const { return FDayOfWeek; }
  void WriteDayOfWeek(int32_t Value);
  Currency ReadRoutineVersion() const override { return FRoutineVersion; }
  bool ReadRoutineIsFunction() const override { return false; }

  // "Mon, Fri", "Jan, Jul" of the selected days and months; "First Mon" of DayOfMonth and
  // DayOfWeek (empty when either is out of range).
  KString ReadDayNames() const;
  KString ReadMonthNames() const;
  KString ReadDayOfMonthName() const;

  // Whether the job must run now; at start-up only AT SERVER START jobs are due.
  bool RequiresScheduling(bool IsStartup) const;
  // The next time the job would run, for display; 0 when none.
  int64_t GetNextRun() const;
  // Counts a failed run; past MaxRetries failures the job is disabled and the count cleared.
  void SetLastRunError(int32_t MaxRetries);

  KString ReadTypeName() const override;
  bool ReadUseAttributes() const override;
  void WriteModified(bool Value) override;
  void ClearDependencies() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  // Compiles the routine in the catalog of the configuration database.
  void Compile() override;
  void Decompile() override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;
  // Error 100: a MONTHLY ON DAY job with a day outside 1..31.
  void RaiseDayNumberError() const;

 private:
  // Whether Date is the day of the month a MONTHLY job runs on.
  bool MonthlyDayMatches(int32_t Date) const;
  bool WeekdaySelected(int32_t Date) const;
  bool MonthSelected(int32_t Month) const;

  bool FEnabled = true;
  Currency FUserVersion = Currency::FromRaw(10000);
  TKDBUser* FRunUser = nullptr;  // borrowed cache; cleared with the dependencies
  KString FRunUserName;
  KString FRunCategory;
  int32_t FRunType = 0;
  int32_t FStartDate = 0;
  int32_t FEndDate = 0;
  int32_t FStartTime = 0;
  int32_t FEndTime = 0;
  int32_t FInterval = 0;
  std::array<bool, 7> FDays{};
  int32_t FDayNumber = 0;
  int32_t FDayOfMonth = 0;
  int32_t FDayOfWeek = 0;
  std::array<bool, 12> FMonths{};
  std::unique_ptr<TKDBJobRoutine> FDefinition;
  int64_t FLastRun = 0;
  Currency FRoutineVersion;
  bool FInProgress = false;
  int64_t FLastRunError = 0;
  int32_t FRunRetries = 0;
  int32_t FLockSlot = 0;
};

class TKDBJobs : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;
  TKDBJob* GetJob(int32_t Index) const { return GetAs<TKDBJob>(Index); }
  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  int32_t GetMaximumCount() const override;
};

// A named place for files outside any database: a local folder (StoreType 1) or a store on
// another engine (2). Stored form after the privileged fields: StoreType, Path, InMemory,
// Address, HostName, Port, Service, Signature, Encrypted, EncryptionPassword, Compression,
// Timeout, Ping, PingInterval, UserName, Password, RemoteStore, LockSlot.
class TKDBStore : public TKDBPrivilegedConfigObject {
 public:
  TKDBStore(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser);

  int32_t ReadStoreType() const { return FType; }
  void WriteStoreType(int32_t Value);
  const KString& ReadPath() const { return FPath; }
  // Compared exactly: a change of letter case alone is stored.
  void WritePath(KStringView Value);
  bool ReadInMemory() const { return FInMemory; }
  void WriteInMemory(bool Value);
  bool ReadSessionIsolation() const { return FSessionIsolation; }
  void WriteSessionIsolation(bool Value) { FSessionIsolation = Value; }
  int32_t ReadLockSlot() const { return FLockSlot; }
  void WriteLockSlot(int32_t Value);

  // The remote connection's settings: kept, shown and written as text only, since this engine
  // opens local stores alone. Address, HostName, Service, UserName and RemoteStore compare
  // ignoring case; Signature, EncryptionPassword and Password exactly, so that a credential
  // changed in letter case alone is stored.
  const KString& ReadAddress() const { return FAddress; }
  void WriteAddress(KStringView Value);
  const KString& ReadHostName() const { return FHostName; }
  void WriteHostName(KStringView Value);
  int32_t ReadPort() const { return FPort; }
  void WritePort(int32_t Value);
  const KString& ReadService() const { return FService; }
  void WriteService(KStringView Value);
  const KString& ReadSignature() const { return FSignature; }
  void WriteSignature(KStringView Value);
  bool ReadEncrypted() const { return FEncrypted; }
  void WriteEncrypted(bool Value);
  const KString& ReadEncryptionPassword() const { return FEncryptionPassword; }
  void WriteEncryptionPassword(KStringView Value);
  int32_t ReadCompression() const { return FCompression; }
  void WriteCompression(int32_t Value);
  int32_t ReadTimeout() const { return FTimeout; }
  void WriteTimeout(int32_t Value);
  bool ReadPing() const { return FPing; }
  void WritePing(bool Value);
  int32_t ReadPingInterval() const { return FPingInterval; }
  void WritePingInterval(int32_t Value);
  const KString& ReadUserName() const { return FUserName; }
  void WriteUserName(KStringView Value);
  const KString& ReadPassword() const { return FPassword; }
  void WritePassword(KStringView Value);
  const KString& ReadRemoteStore() const { return FRemoteStore; }
  void WriteRemoteStore(KStringView Value);

  KString ReadTypeName() const override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  // CREATE STORE text; Restricted blanks every location and credential (empty texts, port 0)
  // and keeps the shape of the text.
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;
  // Select, Create, Alter, Drop; restricted: Select, and nothing for a system store.
  void GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  void GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;

 private:
  int32_t FType = 0;
  KString FPath;
  bool FInMemory = false;
  bool FSessionIsolation = false;
  KString FAddress;
  KString FHostName;
  int32_t FPort = 12010;
  KString FService;
  KString FSignature;
  bool FEncrypted = false;
  KString FEncryptionPassword;
  int32_t FCompression = 6;
  int32_t FTimeout = 180;
  bool FPing = true;
  int32_t FPingInterval = 30;
  KString FUserName;
  KString FPassword;
  KString FRemoteStore;
  int32_t FLockSlot = 0;
};

class TKDBStores : public TKDBPrivilegedConfigObjects {
 public:
  using TKDBPrivilegedConfigObjects::TKDBPrivilegedConfigObjects;
  TKDBStore* GetStore(int32_t Index) const { return GetAs<TKDBStore>(Index); }
  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  std::unique_ptr<TKDBConfigObject> CreateObjectForOwner(TKDBUser* OwnerUser) override;
  int32_t GetMaximumCount() const override;
  // The "Stores" table.
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

// ---- The root --------------------------------------------------------------------------------

// Invariants:
// 1. ID is 1; LastID is the last id handed out; every list is owned by the root and has it as
//    Parent; system objects stand in front of their lists.
// 2. Authorizations holds every user, then every role, after every change of either list.
// 3. Modified is the one modified flag of the tree; Save and Load clear it.
// 4. During Load, Version is the stored version, so every object below reads its version
//    gates against it.
// Not thread-safe: one session's object.
class TKDBConfig : public TKDBLockableConfigObject {
 public:
  // OwnerConfig is null for the root. Creates the lists and the system objects.
  explicit TKDBConfig(TKDBConfig* OwnerConfig = nullptr);
  ~TKDBConfig() override;

  Currency ReadVersion() const { return FVersion; }
  // Stores a changed value and marks the configuration modified.
  void WriteVersion(Currency Value);
  int32_t ReadCharacterSet() const { return FCharacterSet; }
  void WriteCharacterSet(int32_t Value) { FCharacterSet = Value; }
  const KString& ReadPath() const { return FPath; }
  void WritePath(KStringView Value) { FPath = KString(Value); }
  int32_t ReadLastID() const { return FLastID; }
  bool ReadFixModuleLockSlot() const { return FFixModuleLockSlot; }
  void WriteFixModuleLockSlot(bool Value) { FFixModuleLockSlot = Value; }
  bool ReadCacheModuleLibraries() const { return FCacheModuleLibraries; }
  void WriteCacheModuleLibraries(bool Value) { FCacheModuleLibraries = Value; }

  // Borrowed; live as long as the configuration. AdminUser may be null: that user is an
  // ordinary saved user and stops being referenced here once it is dropped or a merge-load
  // removes it.
  TKDBWordGenerator* ReadDefaultWordGenerator() const { return FDefaultWordGenerator; }
  TKDBUser* ReadSystemUser() const { return FSystemUser; }
  TKDBUser* ReadAdminUser() const;
  TKDBRole* ReadAdminRole() const { return FAdminRole; }
  TKDBRole* ReadPublicRole() const { return FPublicRole; }
  TKDBDatabaseContainer* ReadConfigDatabase() const { return FConfigDatabase; }
  TKDBDatabaseContainer* ReadCacheDatabase() const { return FCacheDatabase; }
  TKDBStore* ReadTemporaryStore() const { return FTemporaryStore; }
  TKDBUsers* ReadUsers() const { return FUsers.get(); }
  TKDBRoles* ReadRoles() const { return FRoles.get(); }
  TKDBDataTypes* ReadDataTypes() const { return FDataTypes.get(); }
  TKDBCollations* ReadCollations() const { return FCollations.get(); }
  TKDBModules* ReadModules() const { return FModules.get(); }
  TKDBTextFilters* ReadTextFilters() const { return FTextFilters.get(); }
  TKDBWordGenerators* ReadWordGenerators() const { return FWordGenerators.get(); }
  TKDBMigrators* ReadMigrators() const { return FMigrators.get(); }
  TKDBAuthorizations* ReadAuthorizations() const { return FAuthorizations.get(); }
  TKDBDatabaseContainers* ReadDatabases() const { return FDatabases.get(); }
  TKDBJobs* ReadJobs() const { return FJobs.get(); }
  TKDBStores* ReadStores() const { return FStores.get(); }

  // The owning session's SQL objects; borrowed, set by the session.
  TKDBExprParser* ReadParser() const { return FParser; }
  void WriteParser(TKDBExprParser* Value) { FParser = Value; }
  TKDBExprValidater* ReadValidater() const { return FValidater; }
  void WriteValidater(TKDBExprValidater* Value) { FValidater = Value; }
  TKDBExprBuilder* ReadBuilder() const { return FBuilder; }
  void WriteBuilder(TKDBExprBuilder* Value) { FBuilder = Value; }

  // Events; each is called only when set.
  void WriteOnObjectRemoved(TKDBObjectRemovedEvent Value) { FOnObjectRemoved = std::move(Value); }
  const TKDBObjectRemovedEvent& ReadOnObjectRemoved() const { return FOnObjectRemoved; }
  void WriteOnBeginReadCatalog(TKDBCatalogEvent Value) { FOnBeginReadCatalog = std::move(Value); }
  void WriteOnEndReadCatalog(TKDBCatalogEvent Value) { FOnEndReadCatalog = std::move(Value); }
  void WriteOnBeginUpdateCatalog(TKDBCatalogEvent Value) { FOnBeginUpdateCatalog = std::move(Value); }
  void WriteOnCancelUpdateCatalog(TKDBCatalogEvent Value) { FOnCancelUpdateCatalog = std::move(Value); }
  void WriteOnEndUpdateCatalog(TKDBCatalogEvent Value) { FOnEndUpdateCatalog = std::move(Value); }
  void WriteOnModuleLoad(TKDBModuleLoadEvent Value) { FOnModuleLoad = std::move(Value); }
  void WriteOnModuleUnload(TKDBModuleUnloadEvent Value) { FOnModuleUnload = std::move(Value); }
  void WriteOnModuleLoadError(TKDBModuleLoadErrorEvent Value) { FOnModuleLoadError = std::move(Value); }
  void WriteOnModuleCallback(TKDBModuleCallbackEvent Value) { FOnModuleCallback = std::move(Value); }
  const TKDBGetCollationNameEvent& ReadOnGetCollationName() const { return FOnGetCollationName; }
  void WriteOnGetCollationName(TKDBGetCollationNameEvent Value) { FOnGetCollationName = std::move(Value); }
  void WriteOnGetInformationCollationName(TKDBGetCollationNameEvent Value) {
    FOnGetInformationCollationName = std::move(Value);
  }

  // The next id (after 2147483647 comes 1); marks the configuration modified.
  int32_t GetNextID();
  // The lowest slot that no user (job, store: 1..4096; module: 1..1024) holds; 0 when none.
  int32_t GetNewUserLockSlot() const;
  int32_t GetNewJobLockSlot() const;
  int32_t GetNewStoreLockSlot() const;
  int32_t GetNewModuleLockSlot() const;
  // Frees every module's library whatever its reference count.
  void UnloadAllModules();
  // The system user, or a user granted the administrators role.
  bool IsAdministrator(TKDBUser* EffectiveUser) const;
  // Every user in list order, then every role.
  void RefreshAuthorizations();
  // Raised whenever users, roles or granted roles change: cached effective privileges taken
  // under another stamp are stale.
  int64_t ReadAuthorizationStamp() const { return FAuthorizationStamp; }
  void AuthorizationsChanged() { ++FAuthorizationStamp; }
  // Empty without a handler.
  KString GetInformationCollationName(int32_t Collation) const;

  void DoObjectRemoved(TKDBConfigObject* ConfigObject);
  void DoBeginReadCatalog(TKDBDatabaseContainer* Database);
  void DoEndReadCatalog(TKDBDatabaseContainer* Database);
  void DoBeginUpdateCatalog(TKDBDatabaseContainer* Database);
  void DoEndUpdateCatalog(TKDBDatabaseContainer* Database);
  void DoCancelUpdateCatalog(TKDBDatabaseContainer* Database);
  void DoModuleLoad(TKDBModule* Module);
  void DoModuleLoadError(TKDBModule* Module, const Exception& LoadException);
  void DoModuleCallback(TKDBModule* Module, int32_t ID, intptr_t Data, int32_t& DataSize);
  void DoModuleUnload(TKDBModule* Module);

  int32_t ReadConfigCharacterSet() const override;
  Currency ReadConfigVersion() const override;
  bool ReadModified() const override;
  void WriteModified(bool Value) override;
  bool ReadNameRequired() const override;
  bool ReadNameValidation() const override;
  KString ReadTypeName() const override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  // The configuration body: Version, LastID, then the stored lists. No inherited field.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  // Error 100 for a version newer than this engine writes, before anything else is read.
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;

 private:
  void CreateDefaultWordGenerator();
  void CreateSystemUser();
  void CreateAdminRole();
  void CreatePublicRole();
  void CreateAdminUser();
  void CreateConfigDatabase();
  void CreateCacheDatabase();
  void CreateTemporaryStore();
  // A system database owned by the system user with its default grants, added last.
  TKDBDatabaseContainer* CreateSystemDatabase(KStringView Name, KStringView Description, bool ReadOnly,
                                              bool PublicGetsAll);
  void RaiseEvent(const TKDBCatalogEvent& Event, TKDBDatabaseContainer* Database);

  int32_t FLastID = 2;
  Currency FVersion;
  bool FFixModuleLockSlot = false;
  int32_t FCharacterSet = CharacterSetAnsi;
  KString FPath;
  bool FCacheModuleLibraries = false;
  int64_t FAuthorizationStamp = 0;
  // System objects, owned by their lists.
  TKDBWordGenerator* FDefaultWordGenerator = nullptr;
  TKDBUser* FSystemUser = nullptr;
  int32_t FAdminUserID = 0;  // looked up: the user may be dropped
  TKDBRole* FAdminRole = nullptr;
  TKDBRole* FPublicRole = nullptr;
  TKDBDatabaseContainer* FConfigDatabase = nullptr;
  TKDBDatabaseContainer* FCacheDatabase = nullptr;
  TKDBStore* FTemporaryStore = nullptr;
  std::unique_ptr<TKDBDataTypes> FDataTypes;
  std::unique_ptr<TKDBCollations> FCollations;
  std::unique_ptr<TKDBModules> FModules;
  std::unique_ptr<TKDBTextFilters> FTextFilters;
  std::unique_ptr<TKDBWordGenerators> FWordGenerators;
  std::unique_ptr<TKDBMigrators> FMigrators;
  std::unique_ptr<TKDBAuthorizations> FAuthorizations;
  std::unique_ptr<TKDBUsers> FUsers;
  std::unique_ptr<TKDBRoles> FRoles;
  std::unique_ptr<TKDBDatabaseContainers> FDatabases;
  std::unique_ptr<TKDBJobs> FJobs;
  std::unique_ptr<TKDBStores> FStores;
  TKDBExprParser* FParser = nullptr;        // borrowed
  TKDBExprValidater* FValidater = nullptr;  // borrowed
  TKDBExprBuilder* FBuilder = nullptr;      // borrowed
  TKDBObjectRemovedEvent FOnObjectRemoved;
  TKDBCatalogEvent FOnBeginReadCatalog;
  TKDBCatalogEvent FOnEndReadCatalog;
  TKDBCatalogEvent FOnBeginUpdateCatalog;
  TKDBCatalogEvent FOnCancelUpdateCatalog;
  TKDBCatalogEvent FOnEndUpdateCatalog;
  TKDBModuleLoadEvent FOnModuleLoad;
  TKDBModuleUnloadEvent FOnModuleUnload;
  TKDBModuleLoadErrorEvent FOnModuleLoadError;
  TKDBModuleCallbackEvent FOnModuleCallback;
  TKDBGetCollationNameEvent FOnGetCollationName;
  TKDBGetCollationNameEvent FOnGetInformationCollationName;
  bool FModified = false;
};

}  // namespace kdb
