// The configuration object: the one node class of the engine's metadata tree (the
// configuration with its users, databases and modules; each database catalog with its schemas
// and tables). Every node has an id unique within its root, a name matched without regard to
// case, flags, an owning list, a cached set of dependents, a versioned stream form, a shorter
// CRC form and hooks for its SQL text. Subclasses only add fields and override operations.
//
// Before changing the stream form: every file the engine has ever written is read through it.
// A field added by a later format version is read only when the root's stored version is at
// least that version, and a root refuses a version newer than the engine's.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbtype.h"

namespace kdb {

class TKDBConfig;
class TKDBConfigObjects;
class TKDBSelectedConfigObjects;
// The seam interfaces an object may play (see the roles below).
class TKDBLockableObject;
class TKDBCatalogTable;
class TKDBCatalogRoutineInfo;
class TKDBExprColumn;
class TKDBExprReferenceOwner;
class TKDBRoutineTextOwner;
class TKDBTableDefinition;
class TKDBConstraintDefinition;
class TKDBWordGeneratorModule;
class TKDBTextFilterModule;
class TKDBPrivilegedConfigObject;

// Format versions, fixed point with four decimals (2.05 is stored as 20500).
inline constexpr Currency KDBConfigVersion = Currency::FromRaw(20500);  // written by this engine
inline constexpr Currency KDBAttributesVersion = Currency::FromRaw(20400);

// Names longer than this are refused, except for temporary objects.
inline constexpr int32_t MaximumObjectNameLength = 80;

// The line break of the SQL texts objects write.
inline const KString CRLF = u"\r\n";
// Name as the SQL texts write an identifier: in double quotes, inner quotes doubled.
KString QuotedIdentifier(KStringView Name);

// Modes of BuildDifferenceSQL.
inline constexpr int32_t DifferenceCreate = 0;
inline constexpr int32_t DifferenceAlter = 1;
inline constexpr int32_t DifferenceDrop = 2;

// Invariants:
// 1. Modified has no storage here: it is the root's flag (the configuration's, or for catalog
//    objects the catalog's). Every setter that changes a stored value marks it through
//    WriteModified, which system, temporary and session-temporary objects and objects without
//    a Parent never pass on.
// 2. FID is unique within the root once the object sits in an owning list; 0 means no id yet.
// 3. The dependency cache is either not computed (FDependenciesSet false) or holds the direct
//    dependents sorted by id without repeats. Reset, Assign, Load and DropDependencies drop it.
// 4. FProcessingDependencies is set only while a dependency operation of this object runs; it
//    breaks cycles between objects that refer to each other.
//
// Not thread-safe: a configuration tree belongs to one session.
class TKDBConfigObject : public TKDBBaseObject {
 public:
  // OwnerConfig is borrowed and outlives the object; null for objects outside a configuration.
  explicit TKDBConfigObject(TKDBConfig* OwnerConfig);
  ~TKDBConfigObject() override;

  TKDBConfig* ReadConfig() const { return FConfig; }
  int32_t ReadPosition() const { return FPosition; }
  void WritePosition(int32_t Value) { FPosition = Value; }
  int32_t ReadNewPosition() const { return FNewPosition; }
  void WriteNewPosition(int32_t Value) { FNewPosition = Value; }
  bool ReadLoaded() const { return FLoaded; }
  void WriteLoaded(bool Value) { FLoaded = Value; }
  bool ReadRemoved() const { return FRemoved; }
  void WriteRemoved(bool Value) { FRemoved = Value; }
  int32_t ReadID() const { return FID; }
  void WriteID(int32_t Value);
  // The owning list, or for a list its owning object; borrowed.
  TKDBConfigObject* ReadParent() const { return FParent; }
  void WriteParent(TKDBConfigObject* Value) { FParent = Value; }
  // Stored without trailing blanks. Names are not checked here: lists check them on Add,
  // Insert and CheckRename.
  void WriteName(KStringView Value);
  const KString& ReadInternalName() const { return FInternalName; }
  void WriteInternalName(KStringView Value) { FInternalName = KString(Value); }
  const KString& ReadDescription() const { return FDescription; }
  void WriteDescription(KStringView Value);
  bool ReadHidden() const { return FHidden; }
  bool ReadReadOnly() const { return FReadOnly; }
  bool ReadSystemObject() const { return FSystemObject; }
  bool ReadTemporary() const { return FTemporary; }
  bool ReadTemporaryForSession() const { return FTemporaryForSession; }
  int32_t ReadDependencyOrder() const { return FDependencyOrder; }
  void WriteDependencyOrder(int32_t Value) { FDependencyOrder = Value; }
  // CRC-32 of the CRC form (Save with CRCOnly): the structure checksum of stored tables.
  uint32_t ReadCRC32();

  // ---- Overridable operations ----------------------------------------------------------------
  // Error 100 "There is an error in the metadata for the %s %s (%s)".
  [[noreturn]] virtual void RaiseMetadataError(const KString& Msg, int32_t Line, int32_t Column) const;
  // 0 ANSI, 1 Unicode; -1 without a configuration.
  virtual int32_t ReadConfigCharacterSet() const;
  // The root's format version; during Load the stored one. 0 without a configuration.
  virtual Currency ReadConfigVersion() const;
  virtual bool ReadModified() const;
  virtual void WriteModified(bool Value);
  virtual void WriteHidden(bool Value);
  virtual void WriteReadOnly(bool Value);
  virtual void WriteSystemObject(bool Value);
  virtual void WriteTemporary(bool Value);
  virtual void WriteTemporaryForSession(bool Value);
  // Error 406 "Invalid %s identifier '%s'".
  [[noreturn]] virtual void RaiseInvalidIdentifier(const KString& Name) const;
  virtual KString ReadName() const;
  // Whether ReadName answers Name, ignoring case: what a search by name asks of every item. A
  // class answering its stored name compares it where it lies, without a copy; a class that
  // answers another name overrides ReadName and leaves this rule alone.
  virtual bool HasName(KStringView Name) const;
  virtual bool ReadNameRequired() const;
  virtual bool ReadNameValidation() const;
  // The lower-case type word used in messages ("schema", "data type").
  virtual KString ReadTypeName() const;
  virtual KString ReadParentName() const;
  virtual KString ReadParentTypeName() const;
  // Error 200: the operation is refused on a system object.
  [[noreturn]] virtual void RaiseSystemObjectError() const;
  virtual void ClearDependencies();
  virtual bool ReadHasDependencies() const;
  virtual bool ReadHasMutualDependencies();
  // Created on first use; owned by the object.
  virtual TKDBSelectedConfigObjects* ReadDependencies();
  // Overrides ask the lists that may refer to this object to add their referring objects.
  virtual void BuildDependencies();
  virtual void AlterDependents(const KString& NewName);
  virtual void ChangeDependentIDs(int32_t NewID);
  virtual void DropDependents();
  // The object that stands for this one in dependency order (an index answers its table).
  virtual TKDBConfigObject* ReadDependencyParentObject();
  // An object that refers to ReferencedObject adds itself to ReferencedObject's dependents.
  virtual void CollectDependency(TKDBConfigObject* ReferencedObject);
  virtual void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID);
  virtual void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName);
  virtual void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject);
  // Error 201: the object cannot be dropped (OperationName) while Referencing refers to it.
  [[noreturn]] virtual void RaiseStillReferencedError(TKDBConfigObject* ReferencingObject,
                                                      const KString& OperationName) const;
  virtual bool MatchesDependency(TKDBConfigObject* Other);
  virtual void AddToSelection(TKDBSelectedConfigObjects* Selection);
  // Prepares what GetAlterSQL answers: create (OtherObject null), alter into OtherObject, drop.
  virtual void BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t StatementTerminator);
  virtual void AssignNewID();
  virtual int64_t ReadMemorySize();
  virtual int64_t ReadMemoryCount();
  virtual bool IsValidIdentifier(const KString& Name) const;
  virtual void ValidateName(const KString& Name) const;
  virtual void Reset();
  virtual void ResetID();
  virtual void Assign(TKDBConfigObject* FromObject, bool CopyReferences);
  virtual bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID);
  virtual bool Same(TKDBConfigObject* ObjectToCompare);
  virtual void Save(TKDBMemoryStream& Stream, bool CRCOnly);
  // A record cut short or holding impossible counts raises error 100.
  virtual void Load(TKDBMemoryStream& Stream);
  virtual void Validate();
  virtual void Compile();
  virtual void Decompile();
  virtual void CheckSystemObject() const;
  virtual void UpdateDependencies();
  virtual void CheckDependencies(const KString& OperationName);
  virtual void AlterDependencies(const KString& NewName);
  virtual void DropDependencies();
  virtual bool DependencyExists(TKDBConfigObject* SourceObject, bool OrderedOnly);
  virtual KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted);
  virtual KString GetPostCreateSQL();
  virtual KString GetAlterSQL();
  virtual KString GetPreDropSQL();
  virtual KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly);

  // ---- Roles ---------------------------------------------------------------------------------
  // The seam interfaces the object plays, null for a role it does not play. A class that
  // implements an interface answers itself here, so lookups never depend on the shape of the
  // class tree. Where a caller needs the role, RequireRole raises error 100 instead of letting
  // a missing role pass as "nothing to do". All borrowed: the object itself.
  virtual TKDBLockableObject* ReadLockableRole() { return nullptr; }
  virtual TKDBCatalogTable* ReadCatalogTableRole() { return nullptr; }
  virtual TKDBCatalogRoutineInfo* ReadRoutineInfoRole() { return nullptr; }
  virtual TKDBExprColumn* ReadExprColumnRole() { return nullptr; }
  virtual TKDBExprReferenceOwner* ReadExprReferenceOwnerRole() { return nullptr; }
  virtual const TKDBRoutineTextOwner* ReadRoutineTextOwnerRole() const { return nullptr; }
  virtual TKDBTableDefinition* ReadTableDefinitionRole() { return nullptr; }
  virtual TKDBConstraintDefinition* ReadConstraintDefinitionRole() { return nullptr; }
  virtual TKDBWordGeneratorModule* ReadWordGeneratorModuleRole() { return nullptr; }
  virtual TKDBTextFilterModule* ReadTextFilterModuleRole() { return nullptr; }
  // Objects with owners and privileges (tables, views, routines...): what name searches check.
  virtual TKDBPrivilegedConfigObject* ReadPrivilegedRole() { return nullptr; }

  // The role Read answers for Object; null for a null Object. Error 100 "The object is not
  // <What>" on Object when it does not play the role.
  template <typename TRole>
  static TRole* RequireRole(TKDBConfigObject* Object, TRole* (TKDBConfigObject::*Read)(), KStringView What) {
    if (Object == nullptr) return nullptr;
    TRole* role = (Object->*Read)();
    if (role == nullptr) Object->RaiseRoleMissing(What);
    return role;
  }
  // The role Read answers for Object, or null for a null Object or one that does not play it.
  template <typename TRole>
  static TRole* RoleOf(TKDBConfigObject* Object, TRole* (TKDBConfigObject::*Read)()) {
    return Object != nullptr ? (Object->*Read)() : nullptr;
  }

  // ---- Fixed operations ----------------------------------------------------------------------
  // Error 100 "The object is not <What>".
  [[noreturn]] void RaiseRoleMissing(KStringView What) const;
  // The Int32 at the stream position; the position is put back.
  static int32_t PeekID(TKDBMemoryStream& Stream);
  // Error 100 when StoredVersion is newer than this engine writes.
  void CheckVersion(Currency StoredVersion) const;
  // Without trailing blanks, then without trailing CR LF pairs.
  static KString TrimSQLText(KStringView Text);

 protected:
  // The id of a root, set by its constructor without marking anything modified.
  void InitializeID(int32_t Value) { FID = Value; }
  // The stored name itself (ReadName may answer the name of what the object stands for).
  const KString& StoredName() const { return FName; }
  // Whether messages name the parent: both its type and its name are known.
  bool HasNamedParent(KString& ParentTypeName, KString& ParentName) const;
  // "\r\n" Keyword " '" Text "'": a text clause at the end of a statement.
  static KString TextClauseSQL(KStringView Keyword, KStringView Text);

  // Reads of stored fields: data cut short raise error 100 instead of reading as zero.
  int32_t LoadInteger(TKDBMemoryStream& Stream) const;
  bool LoadBoolean(TKDBMemoryStream& Stream) const;
  Currency LoadCurrency(TKDBMemoryStream& Stream) const;
  KString LoadString(TKDBMemoryStream& Stream) const;
  [[noreturn]] void RaiseCorruptData() const;

 private:
  TKDBConfig* FConfig;  // borrowed
  int32_t FPosition = -1;
  int32_t FNewPosition = 0;
  bool FLoaded = false;
  bool FRemoved = false;
  int32_t FID = 0;
  TKDBConfigObject* FParent = nullptr;  // borrowed
  KString FName;
  KString FInternalName;
  KString FDescription;
  bool FHidden = false;
  bool FReadOnly = false;
  bool FSystemObject = false;
  bool FTemporary = false;
  bool FTemporaryForSession = false;
  std::unique_ptr<TKDBSelectedConfigObjects> FDependencies;
  bool FProcessingDependencies = false;
  bool FDependenciesSet = false;
  int32_t FDependencyOrder = 0;
};

}  // namespace kdb
