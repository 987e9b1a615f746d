// External modules: a configuration object naming a shared library, and the engine's only way
// into code outside itself. The module counts references to its library, asks it which type
// and character set it serves, resolves the entry points of kdbmodule_api.h and turns every
// call into the flat buffers that cross the library boundary. No size a library reports is
// trusted beyond the buffer the engine gave it, and no exception crosses the boundary.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdbmodule_api.h"
#include "engine/catalog/kdbconfig_list.h"
#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_object.h"
#include "platform/os/ossystem.h"

namespace kdb {

class TKDBParamValues;
class TKDBStringsList;

// The module's stored form: lockable fields, Path, LockSlot (from 2.04). A module keeps ID 0.
//
// States (the library is Environment's, the handle FModuleInstance):
// - unloaded: handle 0, not set up, every entry point empty;
// - loaded: handle set, the six common entry points resolved as far as the library has them;
// - set up: validated for one type and that type's entry points resolved; later loads for
//   other types validate that type only;
// - cached: loaded with no reference left (the configuration caches libraries).
// Invariants:
// 1. FModuleInstanceCount is never below 0, and a failed LoadModule leaves it as it was.
// 2. When the handle is 0 every entry point slot is empty, so nothing of a freed library is
//    ever called again.
// 3. FEntryCharSet is the character set the text-form slots were resolved for; a call under
//    another character set finds them empty.
// Not thread-safe: used on the thread of the engine call that needs it.
class TKDBModule : public TKDBLockableConfigObject {
 public:
  explicit TKDBModule(TKDBConfig* OwnerConfig);
  // Frees the library whatever the reference count, without events.
  ~TKDBModule() override;

  const KString& ReadPath() const { return FPath; }
  // A library loaded (or cached) for the old path is freed: it must not answer for the new one.
  void WritePath(KStringView Value);
  int32_t ReadLockSlot() const { return FLockSlot; }
  void WriteLockSlot(int32_t Value);

  // Path itself when it starts with "/", else below the configuration's folder.
  KString ReadFullPath() const;
  // The loaded library's version and description, each the first there is of: the version
  // block of its file, the library's own answer (GetKDBModuleVersionInfo), and its file's
  // modification time ("year.month.day.hhmm", local time) and name. Versions are cut to the 15
  // characters the Modules table holds. Empty while no library is loaded (a missing file).
  const KString& ReadModuleVersion() const { return FModuleVersion; }
  const KString& ReadModuleDescription() const { return FModuleDescription; }
  // 10 when the library cannot be loaded, 0 when it serves no type, else the lowest of 100,
  // 200, 300, 400 it accepts. Loads the library for the question (one reference, given back).
  int32_t ReadModuleType();
  KString ReadModuleTypeName();
  // 0 or 1 as the library declares; 255 when it cannot be asked.
  int32_t ReadModuleCharSet();
  KString ReadModuleCharSetName();
  // True only after a migrator set-up resolved those entry points.
  bool ReadObjectMigratorModule();
  bool ReadInsertParamsMigratorModule();
  // The last text filter's output.
  const KString& ReadText() const { return FText; }
  int32_t ReadModuleInstanceCount() const { return FModuleInstanceCount; }
  bool ReadModuleLoaded() const { return FModuleInstance != 0; }
  bool ReadModuleSetup() const { return FModuleSetup; }

  // Type and character-set names of the codes; empty for others.
  static KString ModuleTypeName(int32_t TypeOfModule);
  static KString ModuleCharSetName(int32_t CharSetOfModule);

  // ---- References --------------------------------------------------------------------------
  // Takes a reference; loads the library when none is loaded (failures to load or resolve are
  // not raised here: they leave the library or its entry points empty).
  void AddLibraryReference();
  // Gives one reference back; frees the library when none remain and libraries are not cached,
  // or always when ForceUnload.
  void ReleaseLibraryReference(bool ForceUnload);
  // Takes a reference and, the first time, validates and sets the library up for the type
  // (0 only takes the reference, raising when the library cannot be loaded). On failure the
  // reference is given back.
  void LoadModule(int32_t TypeOfModule);
  void UnloadModule() { ReleaseLibraryReference(false); }
  void CheckModuleType(int32_t TypeOfModule);
  void CheckModuleCharSet(int32_t CharSetOfModule);
  void ValidateModule(int32_t TypeOfModule);
  void SetModuleCallbackFunction();

  // ---- Instances and calls (ModuleHandle: the library's handle from OpenModule) -----------
  uint32_t OpenModule();
  // Clears ModuleHandle on every path.
  void CloseModule(uint32_t& ModuleHandle);
  // CloseModule, then gives back the library reference the opening took, also when closing fails.
  void CloseAndUnloadModule(uint32_t& ModuleHandle);
  // The parameters go in whole; the output, input-output and result values come back.
  void CallRoutine(uint32_t ModuleHandle, const KString& RoutineName, TKDBParamValues& ParamValues);
  // The filtered text is then ReadText.
  void CallTextFilter(uint32_t ModuleHandle, int32_t Collation, const KString& FilterType,
                      const KString& TextToFilter);
  // The next word at or after Position; an empty Word means none is left.
  void CallWordGenerator(uint32_t ModuleHandle, int32_t Collation, const KString& Text, int32_t& Position,
                         KString& Word, bool SearchWords);
  void CallGetParams(uint32_t ModuleHandle, TKDBParamValues& ParamValues);
  void CallSetParams(uint32_t ModuleHandle, TKDBParamValues& ParamValues);
  void CallGetObjectNames(uint32_t ModuleHandle, TKDBStringsList& Names);
  void CallGetTableNames(uint32_t ModuleHandle, TKDBStringsList& Names);
  void CallGetViewNames(uint32_t ModuleHandle, TKDBStringsList& Names);
  void CallGetFunctionNames(uint32_t ModuleHandle, TKDBStringsList& Names);
  void CallGetProcedureNames(uint32_t ModuleHandle, TKDBStringsList& Names);
  void CallGetIndexNames(uint32_t ModuleHandle, const KString& TableName, TKDBStringsList& Names);
  void CallGetTriggerNames(uint32_t ModuleHandle, const KString& TableName, TKDBStringsList& Names);
  void CallGetCreateObjectStatement(uint32_t ModuleHandle, const KString& ObjectName,
                                    const KString& ObjectType, bool PostCreate,
                                    KString& CreateObjectStatement);
  void CallGetCreateTableStatement(uint32_t ModuleHandle, const KString& Name, KString& Statement);
  void CallGetCreateViewStatement(uint32_t ModuleHandle, const KString& Name, KString& Statement);
  void CallGetCreateFunctionStatement(uint32_t ModuleHandle, const KString& Name, KString& Statement);
  void CallGetCreateProcedureStatement(uint32_t ModuleHandle, const KString& Name, KString& Statement);
  void CallGetCreateIndexStatement(uint32_t ModuleHandle, const KString& TableName, const KString& Name,
                                   KString& Statement);
  void CallGetCreateTriggerStatement(uint32_t ModuleHandle, const KString& TableName, const KString& Name,
                                     KString& Statement);
  void CallGetRowsToInsert(uint32_t ModuleHandle, const KString& TableName, int32_t& RowsToInsert);
  void CallGetInsertStatement(uint32_t ModuleHandle, const KString& TableName, KString& InsertStatement);
  void CallGetInsertParamStatement(uint32_t ModuleHandle, const KString& TableName, KString& InsertStatement);
  void CallGetInsertParams(uint32_t ModuleHandle, const KString& TableName,
                           TKDBParamValues& InsertParamValues);

  // ---- Errors: 202 "An error occurred with the module <name> (<message>)" ------------------
  [[noreturn]] void RaiseModuleError(const KString& Msg) const;
  [[noreturn]] void RaiseLoadError(const KString& OSError) const;
  [[noreturn]] void RaiseCallError(KStringView EntryPointName, const KString& OSError) const;
  [[noreturn]] void RaiseExecutionError(const KString& ErrorText) const;
  [[noreturn]] void RaiseUnloadError(const KString& Msg) const;

  // ---- Overrides ---------------------------------------------------------------------------
  KString ReadTypeName() const override;
  void BuildDependencies() override;
  void AlterDependents(const KString& NewName) override;
  void DropDependents() override;
  // Modules take no id.
  void AssignNewID() override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  // A reload that changes Path lets go of the old library first.
  void Load(TKDBMemoryStream& Stream) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;

  // The engine's end of the callback a library calls; answers False instead of raising.
  static uint8_t ModuleCallback(void* Module, int32_t ID, intptr_t Data, int32_t* DataSize);

 private:
  // Ask's answer with a library reference held for it, given back on every path.
  template <typename TAsk>
  auto WithLibraryReference(TAsk&& Ask) -> decltype(Ask());
  int32_t ConfigCharSet() const;
  void* Entry(TKDBModuleEntryPoint Point) const { return FEntryPoints[static_cast<size_t>(Point)]; }
  void ResolveEntryPoint(TKDBModuleEntryPoint Point);
  void ResolveEntryPoints(int32_t TypeOfModule);
  void ClearEntryPoints();
  // Frees the library when one is loaded and NewPath differs from Path.
  void LetGoOfLibraryFor(KStringView NewPath);
  // Frees the library now, clearing the set-up, every entry point and its description.
  void FreeLibraryNow();
  // ModuleVersion and ModuleDescription of the library just loaded (or of its file when it did
  // not load); nothing is raised.
  void DescribeLibrary();
  // One item of GetKDBModuleVersionInfo; empty when the library answers False or nothing.
  KString AskVersionInfo(int32_t Item);
  // Asks the validate entry points without raising.
  bool AcceptsType(int32_t TypeOfModule) const;
  bool AcceptsCharSet(int32_t CharSetOfModule) const;
  // After a call answered False: the module's own error text (nothing for handle 0).
  void RaiseModuleCallError(uint32_t ModuleHandle);
  // The text-form entry point, raising the call error when it is missing.
  void* NeedEntry(TKDBModuleEntryPoint Point) const;
  template <typename Fn>
  auto CallInForm(Fn&& Call);
  template <typename C, typename Fn>
  KString TwoCallText(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, Fn&& Call);
  template <typename Fn>
  void TwoCallStream(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, Fn&& Call);
  void GetNames(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, TKDBStringsList& Names);
  void GetTableItemNames(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, const KString& TableName,
                         TKDBStringsList& Names);
  void GetNamedStatement(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, const KString& Name,
                         KString& Statement);
  void GetTableItemStatement(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, const KString& TableName,
                             const KString& Name, KString& Statement);
  // Turns a failure of the library itself (an exception it let out) into 202.
  template <typename Fn>
  auto Guarded(KStringView EntryPointName, Fn&& Call) const;

  int32_t FLockSlot = 0;
  KString FPath;
  os::TOSModuleHandle FModuleInstance = 0;
  int32_t FModuleInstanceCount = 0;
  bool FModuleSetup = false;
  KString FModuleVersion;
  KString FModuleDescription;
  std::array<void*, mepCount> FEntryPoints{};
  int32_t FEntryCharSet = KDBModuleCharSetUnknown;
  std::unique_ptr<TKDBMemoryStream> FParamsStream;
  KString FText;
};

class TKDBModules : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;
  TKDBModule* GetModule(int32_t Index) const { return GetAs<TKDBModule>(Index); }
  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  int32_t GetMaximumCount() const override;
  // "Modules": name, description, file path, version and description, type, character set and
  // the SQL texts.
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;

 protected:
  // Modules have no id: a stored module matches the live one of its name, ignoring case.
  bool MatchesStored(TKDBConfigObject* Item, int32_t StoredID, TKDBMemoryStream& Stream) override;
};

}  // namespace kdb
