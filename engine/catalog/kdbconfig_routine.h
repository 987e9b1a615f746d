// Stored routines of a catalog: procedures and functions with their parameters, their SQL or
// external bodies, the functions and procedures their bodies call, their lock slots in the
// database lock file, and the schema lists that hold them (procedures and functions share one
// name space) with the information tables that describe them.
//
// Before changing the stream form: a routine is stored as its privileged-object part, its user
// version (from 2.04), implementation and security types, body text, module name, parameters,
// result parameter, routine version (from 2.04) and lock slot, in that order; every catalog
// file ever written is read through Load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_schema.h"

namespace kdb {

class TKDBParamValues;

class TKDBModule;

enum TKDBRoutineParamType : int32_t { rpUnknown, rpInput, rpOutput, rpInputOutput, rpResult };
enum TKDBRoutineImplementationType : int32_t { riSQL, riExternal };

// The catalog version from which routines store their user and routine versions.
inline constexpr Currency KDBRoutineVersionsVersion = Currency::FromRaw(20400);
// Routine lock slots of a database lock file.
inline constexpr int32_t MaximumRoutineLockSlots = 4096;

// One parameter of a routine, or its result. Setters apply the engine's data-type rules with
// the catalog's character set; Load takes the stored values as they are.
class TKDBRoutineParam : public TKDBCatalogObject {
 public:
  using TKDBCatalogObject::TKDBCatalogObject;

  int32_t ReadParamType() const { return FParamType; }
  void WriteParamType(int32_t Value);
  int32_t ReadDataType() const { return FDataType; }
  // Resets what no longer applies to the new type: subtype, length, size, scale, collation.
  void WriteDataType(int32_t Value);
  int32_t ReadSubType() const { return FSubType; }
  void WriteSubType(int32_t Value);
  int32_t ReadLength() const { return FLength; }
  void WriteLength(int32_t Value);
  int32_t ReadSize() const { return FSize; }
  int32_t ReadScale() const { return FScale; }
  void WriteScale(int32_t Value);
  int32_t ReadCollation() const { return FCollation; }
  void WriteCollation(int32_t Value);
  KString ReadDataTypeName() const;
  TKDBTypeAttributes ReadTypeAttributes() const;
  // Every field of the parameter at once, without the data-type rules (a reset to nothing).
  void Clear();

  int32_t ReadConfigCharacterSet() const override;
  KString ReadTypeName() const override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  // Mode word, quoted name (none for the result), SQL type, collation and description.
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;

 private:
  struct TTypeFields {
    int32_t DataType = 0, SubType = 0, Length = 0, Size = 0, Scale = 0, Collation = 0;
    bool operator==(const TTypeFields&) const = default;
  };
  // Rule changes a copy of the type fields; a changed result is stored and marks the catalog
  // modified.
  void ApplyTypeRule(const std::function<void(TTypeFields&)>& Rule);

  int32_t FParamType = rpUnknown;
  int32_t FDataType = 0;
  int32_t FSubType = 0;
  int32_t FLength = 0;
  int32_t FSize = 0;
  int32_t FScale = 0;
  int32_t FCollation = 0;
};

class TKDBRoutineParams : public TKDBCatalogObjects {
 public:
  using TKDBCatalogObjects::TKDBCatalogObjects;

  // Borrowed; no range check beyond the list's.
  TKDBRoutineParam* GetParam(int32_t Index) const { return GetAs<TKDBRoutineParam>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  KString GetCreateSQLSeparator() override;
};

// The parameter lists as the system tables "ProcedureParams" and "FunctionParams" show them.
class TKDBProcedureParams : public TKDBRoutineParams {
 public:
  using TKDBRoutineParams::TKDBRoutineParams;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

class TKDBFunctionParams : public TKDBRoutineParams {
 public:
  using TKDBRoutineParams::TKDBRoutineParams;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

class TKDBProcedurePrivileges : public TKDBPrivileges {
 public:
  using TKDBPrivileges::TKDBPrivileges;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

class TKDBFunctionPrivileges : public TKDBPrivileges {
 public:
  using TKDBPrivileges::TKDBPrivileges;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

// The functions (procedures) another object calls; Parent is the caller.
class TKDBSelectedFunctions : public TKDBSelectedConfigObjects {
 public:
  using TKDBSelectedConfigObjects::TKDBSelectedConfigObjects;
  TKDBConfigObject* GetFunction(int32_t Index) const { return GetObject(Index); }
};

class TKDBSelectedProcedures : public TKDBSelectedConfigObjects {
 public:
  using TKDBSelectedConfigObjects::TKDBSelectedConfigObjects;
  TKDBConfigObject* GetProcedure(int32_t Index) const { return GetObject(Index); }
};

// A procedure or function.
//
// Invariants:
// 1. The body's Expression is the routine's whole definition text (from its PROCEDURE or
//    FUNCTION word on); its compiled form lists what it calls in ReferencedFunctions and
//    ReferencedProcedures (sorted by id, no repeats), which are empty while it is not compiled.
// 2. ResultParam has type 4 ("Result") for a function with RETURNS, type 0 otherwise.
// 3. Marking the routine modified stamps RoutineVersion with the catalog's version.
class TKDBRoutine : public TKDBPrivilegedCatalogObject,
                    public TKDBCatalogRoutineInfo,
                    public TKDBExprReferenceOwner,
                    public TKDBRoutineTextOwner {
 public:
  ~TKDBRoutine() override;

  TKDBCatalogRoutineInfo* ReadRoutineInfoRole() override { return this; }
  TKDBExprReferenceOwner* ReadExprReferenceOwnerRole() override { return this; }
  const TKDBRoutineTextOwner* ReadRoutineTextOwnerRole() const override { return this; }

  Currency ReadUserVersion() const { return FUserVersion; }
  void WriteUserVersion(Currency Value);
  int32_t ReadImplementationType() const { return FImplementationType; }
  void WriteImplementationType(int32_t Value);
  int32_t ReadSecurityType() const { return FSecurityType; }
  void WriteSecurityType(int32_t Value);
  // Borrowed; lives as long as the routine.
  TKDBUserRoutine* ReadDefinition() const { return FDefinition.get(); }
  const KString& ReadModuleName() const { return FModuleName; }
  // The configuration's module named ModuleName (401 when none); cached until the dependencies
  // are cleared. Borrowed.
  TKDBModule* ReadModule();
  void WriteModule(TKDBModule* Value);
  TKDBRoutineParams* ReadParams() const { return FParams.get(); }
  TKDBRoutineParam* ReadResultParam() const { return FResultParam.get(); }
  Currency ReadRoutineVersion() const override { return FRoutineVersion; }
  bool ReadRoutineIsFunction() const override { return FIsFunction; }
  int32_t ReadLockSlot() const override { return FLockSlot; }
  void WriteLockSlot(int32_t Value);
  TKDBSelectedFunctions* ReadReferencedFunctions() const { return FReferencedFunctions.get(); }
  TKDBSelectedProcedures* ReadReferencedProcedures() const { return FReferencedProcedures.get(); }
  // Parameters of type IN or INOUT (OUT or INOUT).
  int32_t ReadNumInputParams() const;
  int32_t ReadNumOutputParams() const;

  // ---- Builders of CREATE and ALTER (RoutineToken: the parsed routine with its slots) -------
  void BuildParams(TKDBExprToken* RoutineToken);
  void BuildResultParam(TKDBExprToken* RoutineToken);
  void BuildModule(TKDBExprToken* RoutineToken);

  // ---- External routines -----------------------------------------------------------------
  // An external routine holds one library reference and one module instance from OpenModule
  // to CloseModule (or its destruction); both do nothing for SQL routines.
  void OpenModule();
  void CloseModule();
  // The routine's name selects the routine inside the module; the values go in whole and the
  // output, input-output and result values come back.
  void CallExternalRoutine(TKDBParamValues& ParamValues);
  uint32_t ReadModuleHandle() const { return FModuleHandle; }

  // The body from its BEGIN on (the whole trimmed text when it has none).
  KString GetBodyText() const;
  // The type word, quoted name, parameters, result, body or EXTERNAL NAME, and with
  // IncludeAttributes the DESCRIPTION, VERSION and ATTRIBUTES clauses.
  KString BuildDefinitionSQL(bool IncludeAttributes);

  // ---- Name resolution -----------------------------------------------------------------------
  int32_t ReadParamCount() const override;
  TKDBCatalogParam ReadParam(int32_t Index) const override;
  TKDBTypeAttributes ReadResultType() const override;

  // ---- Body references -----------------------------------------------------------------------
  void ExprAfterCompile(TKDBCatalogExpr* Expr) override;
  void ExprAfterDecompile(TKDBCatalogExpr* Expr) override;
  void ExprColumnFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) override;
  void ExprFunctionFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) override;
  void ExprProcedureFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) override;

  // ---- Overrides -----------------------------------------------------------------------------
  void WriteModified(bool Value) override;
  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  KString ReadTypeName() const override;
  void ClearDependencies() override;
  void BuildDependencies() override;
  void AlterDependents(const KString& NewName) override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t StatementTerminator) override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Compile() override;
  void Decompile() override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetAlterSQL() override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;
  // Shared and exclusive locks live in the routine's slot of the database lock file.
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;
  // Routines know one privilege: Execute.
  void GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  void GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;

 protected:
  // IsFunction chooses the body class and the type words.
  TKDBRoutine(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog, bool IsFunction);

 private:
  // The Default schema of the routine's catalog; null without one.
  TKDBSchema* DefaultSchema() const;
  // "PROCEDURE" or "FUNCTION".
  KString TypeWordSQL() const;
  // Compiles the body, leaving the references as they are when it cannot compile.
  void CompileBody();

  bool FIsFunction;
  Currency FUserVersion;
  int32_t FImplementationType = riSQL;
  int32_t FSecurityType = 0;
  std::unique_ptr<TKDBUserRoutine> FDefinition;
  KString FModuleName;
  TKDBModule* FModule = nullptr;  // cache, borrowed
  uint32_t FModuleHandle = 0;     // the open module instance; 0 = closed
  std::unique_ptr<TKDBRoutineParams> FParams;
  std::unique_ptr<TKDBRoutineParam> FResultParam;
  Currency FRoutineVersion;
  int32_t FLockSlot = 0;
  std::unique_ptr<TKDBSelectedFunctions> FReferencedFunctions;
  std::unique_ptr<TKDBSelectedProcedures> FReferencedProcedures;
  KString FAlterSQL;
};

class TKDBProcedure : public TKDBRoutine {
 public:
  TKDBProcedure(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog);
  TKDBProcedure(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
};

class TKDBFunction : public TKDBRoutine {
 public:
  TKDBFunction(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog);
  TKDBFunction(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
};

// A schema's procedures (functions). The two lists share one name space: each checks a new
// or renamed item against the other list of the same schema too.
class TKDBRoutineList : public TKDBSchemaList {
 public:
  void CheckDuplicate(TKDBConfigObject* NewObject) override;
  void CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) override;

 protected:
  TKDBRoutineList(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, bool IsFunction);

 private:
  // The other list of the owning schema; null outside a schema.
  TKDBSchemaList* OtherKind() const;

  bool FIsFunction;
  bool FCheckingDuplicates = false;
};

class TKDBProcedures : public TKDBRoutineList {
 public:
  TKDBProcedures(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  TKDBProcedure* GetProcedure(int32_t Index) const { return GetAs<TKDBProcedure>(Index); }
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

class TKDBFunctions : public TKDBRoutineList {
 public:
  TKDBFunctions(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  TKDBFunction* GetFunction(int32_t Index) const { return GetAs<TKDBFunction>(Index); }
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

// Every function, then every procedure of a schema, as references: routine lock slots are
// handed out from it.
class TKDBRoutines : public TKDBSchemaList {
 public:
  TKDBRoutines(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  TKDBRoutine* GetRoutine(int32_t Index) const { return GetAs<TKDBRoutine>(Index); }
  void SortByLockSlot();
  // The list only mirrors the stored lists: it never marks the catalog modified.
  void WriteModified(bool Value) override;
};

}  // namespace kdb
