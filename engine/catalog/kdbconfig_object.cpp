// The configuration object: identity, names and flags, the modified mark on the root, error
// texts, the dependency protocol with its re-entrance guard, and the stream and CRC forms.
// The stream form here is the head of every stored metadata object: change it only together
// with a new format version.
#include "engine/catalog/kdbconfig_object.h"

#include <typeinfo>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

namespace {

// Sets a guard flag for the length of a scope, and clears it on every way out.
class TGuardFlag {
 public:
  // The destructor writes false instead of restoring an earlier value, so a second guard on the
  // same flag would clear it while the first still needs it. That is why each operation below
  // tests the flag before it builds a guard. The flag is held by reference and must outlive the
  // guard.
  explicit TGuardFlag(bool& Flag) : FFlag(Flag) { FFlag = true; }
  ~TGuardFlag() { FFlag = false; }
  TGuardFlag(const TGuardFlag&) = delete;
  TGuardFlag& operator=(const TGuardFlag&) = delete;

 private:
  bool& FFlag;
};

}  // namespace

TKDBConfigObject::TKDBConfigObject(TKDBConfig* OwnerConfig) : FConfig(OwnerConfig) {}

// Defined here and not in the header because FDependencies is a unique_ptr to a class the header
// only declares. Deleting it needs the complete type.
TKDBConfigObject::~TKDBConfigObject() = default;

// ---- Properties ------------------------------------------------------------------------------

void TKDBConfigObject::WriteID(int32_t Value) {
  // Writing the same id again must not mark the root modified.
  if (Value == FID) return;
  FID = Value;
  WriteModified(true);
}

void TKDBConfigObject::WriteName(KStringView Value) {
  // Unlike HasName, this test does not ignore case, so a rename that changes only the case is
  // still stored and marks the root.
  if (Value == FName) return;
  FName = TrimRightChar(Value, u' ');
  WriteModified(true);
}

void TKDBConfigObject::WriteDescription(KStringView Value) {
  if (Value == FDescription) return;
  FDescription = KString(Value);
  WriteModified(true);
}

// Writes the CRC form to a scratch stream in the configuration's character set and sums the bytes.
// Save is virtual, so the fields a subclass writes to its CRC form count too, and a change to that
// form changes the checksum.
uint32_t TKDBConfigObject::ReadCRC32() {
  TKDBMemoryStream stream(ReadConfigCharacterSet());
  stream.WriteBlockSize(16384);
  Save(stream, true);
  return stream.CalculateCRC32(0);
}

int32_t TKDBConfigObject::ReadConfigCharacterSet() const {
  return FConfig != nullptr ? FConfig->ReadConfigCharacterSet() : -1;
}

Currency TKDBConfigObject::ReadConfigVersion() const {
  return FConfig != nullptr ? FConfig->ReadConfigVersion() : Currency{};
}

bool TKDBConfigObject::ReadModified() const {
  return FConfig != nullptr && FConfig->ReadModified();
}

void TKDBConfigObject::WriteModified(bool Value) {
  // Objects that are never stored (system, temporary, not yet in a list) leave the root alone.
  if (FConfig == nullptr || FParent == nullptr || FSystemObject || FTemporary || FTemporaryForSession) return;
  // The conditions are read at the moment of the call. An object flagged temporary before its name
  // is written leaves the root unmarked; flagged afterwards, the mark has already been passed on.
  FConfig->WriteModified(Value);
}

void TKDBConfigObject::WriteHidden(bool Value) {
  FHidden = Value;
}

void TKDBConfigObject::WriteReadOnly(bool Value) {
  FReadOnly = Value;
}

void TKDBConfigObject::WriteSystemObject(bool Value) {
  FSystemObject = Value;
}

void TKDBConfigObject::WriteTemporary(bool Value) {
  FTemporary = Value;
}

void TKDBConfigObject::WriteTemporaryForSession(bool Value) {
  FTemporaryForSession = Value;
}

KString TKDBConfigObject::ReadName() const {
  return FName;
}

// Goes through the virtual ReadName and not FName, so an override of ReadName changes what a
// search finds.
bool TKDBConfigObject::HasName(KStringView Name) const {
  return EqualsIgnoreCase(ReadName(), Name);
}

bool TKDBConfigObject::ReadNameRequired() const {
  return true;
}

bool TKDBConfigObject::ReadNameValidation() const {
  return true;
}

KString TKDBConfigObject::ReadTypeName() const {
  return u"object";
}

// Lists are stepped over: a list passes the question on to its own parent. For a table in a list
// owned by schema S the answer is S, not the name of the list.
KString TKDBConfigObject::ReadParentName() const {
  if (FParent == nullptr) return {};
  if (dynamic_cast<const TKDBConfigObjects*>(FParent) != nullptr) return FParent->ReadParentName();
  return FParent->ReadName();
}

KString TKDBConfigObject::ReadParentTypeName() const {
  if (FParent == nullptr) return {};
  if (dynamic_cast<const TKDBConfigObjects*>(FParent) != nullptr) return FParent->ReadParentTypeName();
  return FParent->ReadTypeName();
}

// ---- Errors ----------------------------------------------------------------------------------

bool TKDBConfigObject::HasNamedParent(KString& ParentTypeName, KString& ParentName) const {
  // Both outputs are filled even when the answer is false, so one of them may hold text while the
  // other is empty. Callers use them only after a true answer.
  ParentTypeName = ReadParentTypeName();
  ParentName = ReadParentName();
  return !ParentTypeName.empty() && !ParentName.empty();
}

void TKDBConfigObject::RaiseMetadataError(const KString& Msg, int32_t Line, int32_t Column) const {
  KString parentType;
  KString parentName;
  if (HasNamedParent(parentType, parentName)) {
    throw EKDBException(100,
                        FormatText(u"There is an error in the metadata for the %s %s in the %s %s (%s)",
                                   {ReadTypeName(), FName, parentType, parentName, Msg}),
                        Line, Column);
  }
  throw EKDBException(
      100, FormatText(u"There is an error in the metadata for the %s %s (%s)", {ReadTypeName(), FName, Msg}),
      Line, Column);
}

void TKDBConfigObject::RaiseInvalidIdentifier(const KString& Name) const {
  KString parentType;
  KString parentName;
  if (HasNamedParent(parentType, parentName)) {
    throw EKDBException(406, FormatText(u"Invalid %s identifier '%s' in the %s %s",
                                        {ReadTypeName(), Name, parentType, parentName}));
  }
  throw EKDBException(406, FormatText(u"Invalid %s identifier '%s'", {ReadTypeName(), Name}));
}

void TKDBConfigObject::RaiseSystemObjectError() const {
  KString parentType;
  KString parentName;
  if (HasNamedParent(parentType, parentName)) {
    throw EKDBException(200,
                        FormatText(u"This operation cannot be performed on the system %s %s in the %s %s or "
                                   u"any privileges granted to it",
                                   {ReadTypeName(), FName, parentType, parentName}));
  }
  throw EKDBException(
      200,
      FormatText(u"This operation cannot be performed on the system %s %s or any privileges granted to it",
                 {ReadTypeName(), FName}));
}

void TKDBConfigObject::RaiseStillReferencedError(TKDBConfigObject* ReferencingObject,
                                                 const KString& OperationName) const {
  KString parentType;
  KString parentName;
  KString refParentType;
  KString refParentName;
  // Each side is checked on its own, which gives the four texts below. The arguments must stay in
  // the order of the %s marks of their own text. ReferencingObject is dereferenced at once, so it
  // must not be null.
  bool named = HasNamedParent(parentType, parentName);
  bool refNamed = ReferencingObject->HasNamedParent(refParentType, refParentName);
  KString refType = ReferencingObject->ReadTypeName();
  KString refName = ReferencingObject->ReadName();
  KString text;
  if (named && refNamed) {
    text = FormatText(
        u"The %s %s in the %s %s cannot be %s because it is still referenced by the %s %s in the %s %s",
        {ReadTypeName(), FName, parentType, parentName, OperationName, refType, refName, refParentType,
         refParentName});
  } else if (refNamed) {
    text = FormatText(u"The %s %s cannot be %s because it is still referenced by the %s %s in the %s %s",
                      {ReadTypeName(), FName, OperationName, refType, refName, refParentType, refParentName});
  } else if (named) {
    text = FormatText(u"The %s %s in the %s %s cannot be %s because it is still referenced by the %s %s",
                      {ReadTypeName(), FName, parentType, parentName, OperationName, refType, refName});
  } else {
    text = FormatText(u"The %s %s cannot be %s because it is still referenced by the %s %s",
                      {ReadTypeName(), FName, OperationName, refType, refName});
  }
  throw EKDBException(201, text);
}

void TKDBConfigObject::RaiseCorruptData() const {
  const KString message = u"The stored data is truncated or corrupt";
  // The message carries whatever FName holds now. While Load has not yet reached the name, that is
  // the value from before the load.
  RaiseMetadataError(message, 0, 0);
  throw EKDBException(100, message);  // only reached through an override that returns
}

void TKDBConfigObject::CheckVersion(Currency StoredVersion) const {
  // An equal or older version passes: with the engine at raw 20500, a stored 20500 is accepted and
  // 20501 raises the error.
  if (StoredVersion <= KDBConfigVersion) return;
  const KString message = u"The object has been updated by a newer version of the engine";
  RaiseMetadataError(message, 0, 0);
  throw EKDBException(100, message);  // only reached through an override that returns
}

// ---- Dependencies ----------------------------------------------------------------------------

void TKDBConfigObject::ClearDependencies() {
  // The list is emptied but not destroyed, so a pointer handed out by ReadDependencies stays
  // valid. Clearing the flag makes the next UpdateDependencies build it again.
  if (FDependencies) FDependencies->Clear();
  FDependenciesSet = false;
}

bool TKDBConfigObject::ReadHasDependencies() const {
  // Looks at the cache as it stands and computes nothing. Before UpdateDependencies has run, false
  // does not mean that nothing refers to the object.
  return FDependencies && FDependencies->ReadCount() > 0;
}

// Looks for a cycle of two: if B is among the dependents of A, and A is among the dependents of B
// or of the object standing in for B, the answer for A is true.
bool TKDBConfigObject::ReadHasMutualDependencies() {
  UpdateDependencies();
  if (!ReadHasDependencies()) return false;
  for (int32_t index = 0; index < FDependencies->ReadCount(); ++index) {
    TKDBConfigObject* dependent = FDependencies->GetConfigObject(index);
    if (dependent == nullptr) continue;
    TKDBConfigObject* standIn = dependent->ReadDependencyParentObject();
    if (standIn != nullptr && standIn->DependencyExists(this, false)) return true;
  }
  return false;
}

TKDBSelectedConfigObjects* TKDBConfigObject::ReadDependencies() {
  if (!FDependencies) FDependencies = std::make_unique<TKDBSelectedConfigObjects>(FConfig);
  return FDependencies.get();
}

void TKDBConfigObject::BuildDependencies() {}

void TKDBConfigObject::AlterDependents(const KString&) {}

void TKDBConfigObject::ChangeDependentIDs(int32_t) {}

void TKDBConfigObject::DropDependents() {}

TKDBConfigObject* TKDBConfigObject::ReadDependencyParentObject() {
  return this;
}

void TKDBConfigObject::CollectDependency(TKDBConfigObject*) {}

void TKDBConfigObject::ReferencedIDChanged(TKDBConfigObject*, int32_t) {}

void TKDBConfigObject::ReferencedObjectRenamed(TKDBConfigObject*, const KString&) {}

void TKDBConfigObject::ReferencedObjectDropped(TKDBConfigObject*) {}

bool TKDBConfigObject::MatchesDependency(TKDBConfigObject* Other) {
  if (Other == this) return true;
  TKDBConfigObject* standIn = ReadDependencyParentObject();
  return standIn != this && standIn == Other;
}

void TKDBConfigObject::AddToSelection(TKDBSelectedConfigObjects* Selection) {
  if (FHidden) return;
  // Order 0 is the value DependencyExists still counts when OrderedOnly is set, so an order left
  // from an earlier run must not survive into a new selection.
  FDependencyOrder = 0;
  Selection->Add(this);
}

void TKDBConfigObject::BuildDifferenceSQL(int32_t, TKDBConfigObject*, char16_t) {}

void TKDBConfigObject::UpdateDependencies() {
  // The second test ends a cycle: when building leads back to this object, the inner call returns
  // and the outer one finishes the list. The inner caller may therefore see a list that is still
  // being filled.
  if (FDependenciesSet || FProcessingDependencies) return;
  TGuardFlag guard(FProcessingDependencies);
  BuildDependencies();
  if (ReadHasDependencies()) {
    FDependencies->SortByID();
    FDependencies->RemoveDuplicates();
  }
  // Set last, after sorting and removing repeats. If BuildDependencies throws, the flag stays
  // false and the cache does not pass for a finished one.
  FDependenciesSet = true;
}

void TKDBConfigObject::CheckDependencies(const KString& OperationName) {
  UpdateDependencies();
  if (!ReadHasDependencies()) return;
  for (int32_t index = 0; index < FDependencies->ReadCount(); ++index) {
    TKDBConfigObject* dependent = FDependencies->GetConfigObject(index);
    // This call does not return, so the error names just the first dependent found, even when
    // several exist.
    if (dependent != nullptr) RaiseStillReferencedError(dependent, OperationName);
  }
}

void TKDBConfigObject::AlterDependencies(const KString& NewName) {
  if (FProcessingDependencies) return;
  // While this guard is held, UpdateDependencies on this object returns without building. An
  // override of AlterDependents that calls it gets the cache as it was before.
  TGuardFlag guard(FProcessingDependencies);
  AlterDependents(NewName);
}

void TKDBConfigObject::DropDependencies() {
  if (FProcessingDependencies) return;
  TGuardFlag guard(FProcessingDependencies);
  // The dependents change whether or not every one of them could be told.
  FDependenciesSet = false;
  DropDependents();
  FDependenciesSet = false;
}

bool TKDBConfigObject::DependencyExists(TKDBConfigObject* SourceObject, bool OrderedOnly) {
  // Must come before the guard below is taken, because UpdateDependencies does nothing while the
  // flag is set.
  UpdateDependencies();
  // A question that comes back round a cycle gets false, which ends the recursion; the outer call
  // goes on with its remaining dependents. Here only direct dependents are compared, so going
  // deeper is up to an override of MatchesDependency.
  if (FProcessingDependencies) return false;
  if (!ReadHasDependencies()) return false;
  TGuardFlag guard(FProcessingDependencies);
  for (int32_t index = 0; index < FDependencies->ReadCount(); ++index) {
    TKDBConfigObject* dependent = FDependencies->GetConfigObject(index);
    if (dependent == nullptr) continue;
    if (OrderedOnly && dependent->ReadDependencyOrder() != 0) continue;
    if (dependent->MatchesDependency(SourceObject)) return true;
  }
  return false;
}

// ---- Identity and names ----------------------------------------------------------------------

void TKDBConfigObject::AssignNewID() {
  // An id already given is kept. Without a configuration there is no source of numbers and the id
  // stays 0.
  if (FID == 0 && FConfig != nullptr) WriteID(FConfig->GetNextID());
}

void TKDBConfigObject::ResetID() {
  int32_t oldID = FID;
  // AssignNewID acts only on id 0, hence this step. With old id 7 and next id 42, FID goes 7, 0,
  // 42, back to 7 while ChangeDependentIDs(42) runs, then 42 for good. Without a configuration the
  // new id is 0.
  WriteID(0);
  AssignNewID();
  int32_t newID = FID;
  // The referring objects still see the old id while they are told about the new one.
  FID = oldID;
  try {
    ChangeDependentIDs(newID);
  } catch (...) {
    // The new id is kept even on failure, since some of the referring objects may already have
    // switched to it.
    FID = newID;
    throw;
  }
  FID = newID;
}

int64_t TKDBConfigObject::ReadMemorySize() {
  // sizeof counts this class and not the derived one, so a subclass has to add its own fields to
  // this sum.
  int64_t size = static_cast<int64_t>(sizeof(TKDBConfigObject)) + StrMemorySize(FName) +
                 StrMemorySize(FInternalName) + StrMemorySize(FDescription);
  if (FDependencies) size += FDependencies->ReadMemorySize();
  return size;
}

int64_t TKDBConfigObject::ReadMemoryCount() {
  return 1;
}

bool TKDBConfigObject::IsValidIdentifier(const KString& Name) const {
  return IsValidObjectName(Name);
}

void TKDBConfigObject::ValidateName(const KString& Name) const {
  if (Name.empty()) {
    // An empty name is an error only where a name is required; otherwise it passes without the
    // checks below.
    if (ReadNameRequired()) RaiseInvalidIdentifier(Name);
    return;
  }
  if (!ReadNameValidation()) return;
  // A name of 80 characters passes and one of 81 is refused, unless FTemporary is set.
  // FTemporaryForSession alone does not lift the limit.
  if (!IsValidIdentifier(Name) ||
      (!FTemporary && static_cast<int64_t>(Name.size()) > MaximumObjectNameLength))
    RaiseInvalidIdentifier(Name);
}

// ---- Life cycle ------------------------------------------------------------------------------

void TKDBConfigObject::Reset() {
  ClearDependencies();
}

// Copies the id as well, so the target takes over the source's identity. Owner, parent, internal
// name and the system and temporary flags stay the target's own, and these decide whether
// WriteModified reaches the root.
void TKDBConfigObject::Assign(TKDBConfigObject* FromObject, bool) {
  if (FromObject == nullptr) return;
  FPosition = FromObject->FPosition;
  FID = FromObject->FID;
  FName = FromObject->FName;
  FDescription = FromObject->FDescription;
  FHidden = FromObject->FHidden;
  FReadOnly = FromObject->FReadOnly;
  WriteModified(true);
  ClearDependencies();
}

// Names are compared without regard to case but descriptions exactly. The hidden and read-only
// flags are not compared.
bool TKDBConfigObject::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (ObjectToCompare == nullptr) return false;
  if (CompareID && FID != ObjectToCompare->FID) return false;
  return EqualsIgnoreCase(ReadName(), ObjectToCompare->ReadName()) &&
         FDescription == ObjectToCompare->FDescription;
}

bool TKDBConfigObject::Same(TKDBConfigObject* ObjectToCompare) {
  if (ObjectToCompare == nullptr) return false;
  // Asks for the same exact class and name only: "Orders" and "ORDERS" of one class are the same
  // here even if their descriptions differ, where Compare answers false.
  return typeid(*this) == typeid(*ObjectToCompare) &&
         EqualsIgnoreCase(ReadName(), ObjectToCompare->ReadName());
}

void TKDBConfigObject::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  bool named = ReadNameRequired();
  // The CRC form leaves out the id, the description and the read-only flag, so changing them does
  // not alter the part of the checksum written here.
  if (CRCOnly) {
    if (named) Stream.WriteString(FName);
    Stream.WriteBoolean(FHidden);
    return;
  }
  // The id leads the record, which lets PeekID read it before the object is loaded. Load must read
  // the fields in exactly this order.
  Stream.WriteInteger(FID);
  if (named) {
    Stream.WriteString(FName);
    Stream.WriteString(FDescription);
  }
  Stream.WriteBoolean(FHidden);
  Stream.WriteBoolean(FReadOnly);
}

void TKDBConfigObject::Load(TKDBMemoryStream& Stream) {
  // Fields are set directly and not through the Write methods, so reading an object does not mark
  // its root modified.
  FID = LoadInteger(Stream);
  // Must answer as it did when the record was saved. A different answer would shift each field
  // that follows.
  if (ReadNameRequired()) {
    FName = LoadString(Stream);
    // The internal name is not in the stream. WriteName leaves it alone, so after a rename it
    // still holds the loaded name until WriteInternalName changes it.
    FInternalName = FName;
    FDescription = LoadString(Stream);
  }
  FHidden = LoadBoolean(Stream);
  FReadOnly = LoadBoolean(Stream);
  ClearDependencies();
  // Reached only when the reads above succeeded; a record cut short throws first and leaves the
  // flag as it was.
  FLoaded = true;
}

void TKDBConfigObject::Validate() {
  ValidateName(ReadName());
}

void TKDBConfigObject::Compile() {}

void TKDBConfigObject::Decompile() {}

void TKDBConfigObject::CheckSystemObject() const {
  if (FSystemObject) RaiseSystemObjectError();
}

// ---- SQL text --------------------------------------------------------------------------------

KString TKDBConfigObject::GetCreateSQL(bool, bool, bool) {
  return {};
}

KString TKDBConfigObject::GetPostCreateSQL() {
  return {};
}

KString TKDBConfigObject::GetAlterSQL() {
  return {};
}

KString TKDBConfigObject::GetPreDropSQL() {
  return {};
}

KString TKDBConfigObject::GetDropSQL(bool, bool) {
  return {};
}

KString QuotedIdentifier(KStringView Name) {
  return QuoteText(Name, u'"');
}

KString TKDBConfigObject::TrimSQLText(KStringView Text) {
  // The order matters: blanks go first, then line ends. "abc\r\n  " becomes "abc", but "abc \r\n"
  // keeps its blank, because the blanks are not trimmed a second time.
  return TrimRightStr(TrimRightChar(Text, u' '), u"\r\n");
}

KString TKDBConfigObject::TextClauseSQL(KStringView Keyword, KStringView Text) {
  // The clause brings its own leading line break, so it can be appended directly to a statement.
  return KString(u"\r\n") + KString(Keyword) + u" " + QuoteText(TrimSQLText(Text), u'\'');
}

// ---- Stream reads ----------------------------------------------------------------------------

void TKDBConfigObject::RaiseRoleMissing(KStringView What) const {
  const KString message = u"The object is not " + KString(What);
  RaiseMetadataError(message, 0, 0);
  throw EKDBException(100, message);  // only reached through an override that returns
}

int32_t TKDBConfigObject::PeekID(TKDBMemoryStream& Stream) {
  int64_t position = Stream.ReadPosition();
  int32_t value = Stream.ReadInteger();
  // Putting the position back lets a following Load read the same id again.
  Stream.WritePosition(position);
  return value;
}

int32_t TKDBConfigObject::LoadInteger(TKDBMemoryStream& Stream) const {
  // The size is tested before the read so that a short record raises an error naming this object.
  if (Stream.RemainingSize() < 4) RaiseCorruptData();
  return Stream.ReadInteger();
}

bool TKDBConfigObject::LoadBoolean(TKDBMemoryStream& Stream) const {
  if (Stream.RemainingSize() < 1) RaiseCorruptData();
  return Stream.ReadBoolean();
}

Currency TKDBConfigObject::LoadCurrency(TKDBMemoryStream& Stream) const {
  if (Stream.RemainingSize() < 8) RaiseCorruptData();
  return Stream.ReadCurrency();
}

KString TKDBConfigObject::LoadString(TKDBMemoryStream& Stream) const {
  if (Stream.RemainingSize() < 4) RaiseCorruptData();
  KString value;
  try {
    Stream.ReadString(value);
  } catch (const EKDBStreamError&) {
    // A string that breaks off after its first four bytes is noticed only by the stream. Its error
    // is turned into error 100 here, so callers see one kind of failure for corrupt data.
    RaiseCorruptData();
  }
  return value;
}

}  // namespace kdb
