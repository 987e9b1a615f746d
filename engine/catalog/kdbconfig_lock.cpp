// Lockable configuration objects (attributes, the lock errors) and the configuration unit's
// helpers: storage sizes by character set, the name tables, lock-slot allocation and the
// process-wide unique number.
#include "engine/catalog/kdbconfig_lock.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// ANSI value, Unicode value, 0 for any other character set.
int32_t BySet(int32_t CharacterSet, int32_t Ansi, int32_t Unicode) {
  if (CharacterSet == CharacterSetAnsi) return Ansi;
  if (CharacterSet == CharacterSetUnicode) return Unicode;
  return 0;
}

int32_t UniqueNumberCounter = 0;  // only through InterlockedIncrementWithWrap

}  // namespace

// ---- TKDBLockableConfigObject ----------------------------------------------------------------

TKDBLockableConfigObject::TKDBLockableConfigObject(TKDBConfig* OwnerConfig) : TKDBConfigObject(OwnerConfig) {}

void TKDBLockableConfigObject::WriteAttributes(KStringView Value) {
  // The comparison is exact, while Compare ignores case: changing "abc" to "ABC" marks the object
  // modified although Compare still calls the two equal.
  if (Value == FAttributes) return;
  FAttributes = KString(Value);
  WriteModified(true);
}

bool TKDBLockableConfigObject::ReadUseAttributes() const {
  // Save and Load both ask this, so a derived class must give both the same answer, or the fields
  // stored behind Attributes are misread.
  return false;
}

KString TKDBLockableConfigObject::ReadTypeName() const {
  return TKDBConfigObject::ReadTypeName();
}

KString TKDBLockableConfigObject::ReadName() const {
  return TKDBConfigObject::ReadName();
}

void TKDBLockableConfigObject::WriteReadOnly(bool Value) {
  TKDBConfigObject::WriteReadOnly(Value);
}

int32_t TKDBLockableConfigObject::ReadConfigCharacterSet() const {
  return TKDBConfigObject::ReadConfigCharacterSet();
}

bool TKDBLockableConfigObject::ReadLockParent(KString& ParentTypeName, KString& ParentName) const {
  return HasNamedParent(ParentTypeName, ParentName);
}

void TKDBLockableConfigObject::RaiseLockFailure(int32_t Code, KStringView Verb, TKDBLockType LockType) const {
  // The verb is joined into the template before FormatText runs, so it must not hold a percent
  // sign. "lock" gives "Cannot lock the %s %s for %s access"; a named parent adds two
  // placeholders, and the arguments must keep the placeholders' order.
  KString parentType;
  KString parentName;
  KString verb(Verb);
  if (HasNamedParent(parentType, parentName)) {
    throw EKDBException(
        Code, FormatText(u"Cannot " + verb + u" the %s %s in the %s %s for %s access",
                         {ReadTypeName(), StoredName(), parentType, parentName, LockTypeName(LockType)}));
  }
  throw EKDBException(Code, FormatText(u"Cannot " + verb + u" the %s %s for %s access",
                                       {ReadTypeName(), StoredName(), LockTypeName(LockType)}));
}

void TKDBLockableConfigObject::LockError(TKDBLockType LockType) const {
  RaiseLockFailure(300, u"lock", LockType);
}

void TKDBLockableConfigObject::UnlockError(TKDBLockType LockType) const {
  RaiseLockFailure(301, u"unlock", LockType);
}

int64_t TKDBLockableConfigObject::ReadMemorySize() {
  // Replaces the base class's size with this one's and adds the text. TKDBModule repeats the step
  // for itself, so this class's size cancels out there and is not counted twice.
  return TKDBConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBLockableConfigObject)) -
         static_cast<int64_t>(sizeof(TKDBConfigObject)) + StrMemorySize(FAttributes);
}

void TKDBLockableConfigObject::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBConfigObject::Assign(FromObject, CopyReferences);
  // A source that is not lockable leaves the attributes as they were. The field is set directly,
  // so this step does not mark the object modified.
  if (auto* from = dynamic_cast<TKDBLockableConfigObject*>(FromObject)) FAttributes = from->FAttributes;
}

bool TKDBLockableConfigObject::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBConfigObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBLockableConfigObject*>(ObjectToCompare);
  return other == nullptr || EqualsIgnoreCase(FAttributes, other->FAttributes);
}

void TKDBLockableConfigObject::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBConfigObject::Save(Stream, CRCOnly);
  // The CRC form leaves the attributes out, so a change to them alone does not alter the bytes
  // written here for a checksum.
  if (!CRCOnly && ReadUseAttributes()) Stream.WriteString(FAttributes);
}

void TKDBLockableConfigObject::Load(TKDBMemoryStream& Stream) {
  TKDBConfigObject::Load(Stream);
  // Must mirror the condition in Save. An older stored form has no text here, and reading one
  // would swallow the next field; FAttributes then keeps its present value.
  if (ReadUseAttributes() && ReadConfigVersion() >= KDBAttributesVersion) FAttributes = LoadString(Stream);
}

// ---- Storage sizes ---------------------------------------------------------------------------

int32_t GetMinimumIndexPageSize(int32_t CharacterSet) {
  // In all six size functions the Unicode figure is twice the ANSI one, here 2048 against 1024. A
  // result of 0 marks an unknown character set and is no size.
  return BySet(CharacterSet, 1024, 2048);
}

int32_t GetDefaultIndexPageSize(int32_t CharacterSet) {
  return BySet(CharacterSet, 4096, 8192);
}

int32_t GetMinimumBlobBlockSize(int32_t CharacterSet) {
  return BySet(CharacterSet, 64, 128);
}

int32_t GetDefaultBlobBlockSize(int32_t CharacterSet) {
  return BySet(CharacterSet, 512, 1024);
}

int32_t GetMinimumPublishBlockSize(int32_t CharacterSet) {
  return BySet(CharacterSet, 64, 128);
}

int32_t GetDefaultPublishBlockSize(int32_t CharacterSet) {
  return BySet(CharacterSet, 512, 1024);
}

// ---- Name tables -----------------------------------------------------------------------------

const std::array<KStringView, 12> PrivilegeNames = {u"Select", u"Insert",  u"Update",  u"Delete",
                                                    u"Create", u"Alter",   u"Drop",    u"Maintain",
                                                    u"Backup", u"Restore", u"Execute", u"All"};
// Index 0 is Monday and 6 is Sunday, unlike the C library's tm_wday, where 0 is Sunday.
const std::array<KStringView, 7> ShortDayNames = {u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"Sun"};
const std::array<KStringView, 7> LongDayNames = {u"Monday", u"Tuesday",  u"Wednesday", u"Thursday",
                                                 u"Friday", u"Saturday", u"Sunday"};
// Index 0 is January, so a month number 1..12 needs 1 taken off.
const std::array<KStringView, 12> ShortMonthNames = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                     u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
const std::array<KStringView, 12> LongMonthNames = {u"January",   u"February", u"March",    u"April",
                                                    u"May",       u"June",     u"July",     u"August",
                                                    u"September", u"October",  u"November", u"December"};
// Index 4 stands for the last one, not the fifth.
const std::array<KStringView, 5> OrdinalNames = {u"First", u"Second", u"Third", u"Fourth", u"Last"};

KString GetPrivilegeName(int32_t Number) {
  if (Number < 0 || Number >= static_cast<int32_t>(PrivilegeNames.size())) return {};
  return KString(PrivilegeNames[static_cast<size_t>(Number)]);
}

int32_t GetPrivilegeNumber(KStringView Name) {
  for (size_t number = 0; number < PrivilegeNames.size(); ++number)
    if (EqualsIgnoreCase(PrivilegeNames[number], Name)) return static_cast<int32_t>(number);
  return -1;
}

// ---- Other helpers ---------------------------------------------------------------------------

int32_t GetNewLockSlot(std::span<const int32_t> UsedSlots, int32_t SlotCount) {
  if (SlotCount <= 0) return 0;
  TKDBBitmap used;
  // Bits are numbered from 1 like the slots. A slot listed twice just sets the same bit again.
  used.WriteBitCount(SlotCount);
  for (int32_t slot : UsedSlots)
    if (slot >= 1 && slot <= SlotCount) used.SetBit(slot);
  // The search begins at the bit after free, so 0 makes it start at 1. With slots 1, 2 and 4 used
  // out of 5, it stops at 3.
  int32_t free = 0;
  return used.NextBitClear(free) ? free : 0;
}

int32_t GetNextUniqueNumber() {
  return InterlockedIncrementWithWrap(UniqueNumberCounter, 1);
}

bool IsBitSet(int32_t Bits, uint8_t Bit) {
  // Bit is tested first because shifting a 32-bit value by 32 or more is undefined. For Bits 5,
  // bits 0 and 2 are set.
  return Bit < 32 && ((static_cast<uint32_t>(Bits) >> Bit) & 1U) != 0;
}

void IncludeBit(int32_t& Bits, uint8_t Bit) {
  // Works on unsigned values so that bit 31 needs no signed shift. Bit 3 added to 5 gives 13.
  if (Bit < 32) Bits = static_cast<int32_t>(static_cast<uint32_t>(Bits) | (1U << Bit));
}

}  // namespace kdb
