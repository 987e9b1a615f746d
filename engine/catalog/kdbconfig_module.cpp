// External modules: library references, type and character-set questions, set-up, the calls
// with their two-call transfers and parameter streams, the callback, the 202 raisers, the
// stored form and SQL text. Every size a library reports is checked against the buffer the
// engine handed it before anything is read, and every library call is fenced so that neither a
// library's exception nor ours crosses the boundary.
#include "engine/catalog/kdbconfig_module.h"

#include <new>
#include <string>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbparam.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_list.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbversion.h"
#include "engine/catalog/kdbconfig_infocolumns.h"
#include "engine/catalog/kdbconfig_root.h"
#include "platform/os/osfile.h"

namespace kdb {

namespace {

// The characters of a version the Modules table holds (its FileVersion column).
constexpr size_t MaximumModuleVersionLength = 15;

// The most a library may hand over in one transfer. A larger announcement is treated as one
// that cannot be allocated, so a wild size never drives the process out of memory.
constexpr int64_t MaximumModuleTransfer = int64_t{1} << 30;

// ReadModuleType asks in this order and stops at the first type the library accepts, so one that
// accepts both routines and migrator is reported as routines.
constexpr int32_t ModuleTypes[] = {KDBModuleTypeRoutines, KDBModuleTypeTextFilter, KDBModuleTypeWordGenerator,
                                   KDBModuleTypeMigrator};

KString EntryName(TKDBModuleEntryPoint Point) {
  // The enumerator is the index into the name table, so the two must list the entry points in the
  // same order.
  return FromUtf8(KDBModuleEntryPointNames[static_cast<size_t>(Point)]);
}

// The entry points that exist in an ANSI and a wide form under one name.
bool IsTextForm(TKDBModuleEntryPoint Point) {
  // The listed entry points pass only numbers, pointers or binary streams. Any other one, also an
  // enumerator added later, counts as text and is then handed out only when FEntryCharSet equals
  // the configuration's character set.
  switch (Point) {
    case mepValidate:
    case mepValidateCharSet:
    case mepSetCallback:
    case mepOpen:
    case mepClose:
    case mepGetOutputParams:
    case mepGetParams:
    case mepSetParams:
      return false;
    default:
      return true;
  }
}

template <typename C>
std::basic_string<C> ToForm(KStringView Value, int32_t CodePage) {
  // The wide form is a plain copy and ignores the code page. Callers keep the result in a local,
  // because the library gets its c_str() and that pointer must live through the call.
  if constexpr (std::is_same_v<C, char16_t>) {
    (void)CodePage;
    return KString(Value);
  } else {
    return Environment->MapStringToAnsi(Value, CodePage);
  }
}

template <typename C>
KString FromForm(const C* Text, size_t Length, int32_t CodePage) {
  // Takes the length from the caller and looks for no terminator, so a library need not write one.
  if constexpr (std::is_same_v<C, char16_t>) {
    (void)CodePage;
    return KString(Text, Length);
  } else {
    return Environment->MapStringToUnicode(std::string_view(Text, Length), CodePage);
  }
}

}  // namespace

// ---- Construction and the stored form ------------------------------------------------------

TKDBModule::TKDBModule(TKDBConfig* OwnerConfig)
    : TKDBLockableConfigObject(OwnerConfig),
      FParamsStream(std::make_unique<TKDBMemoryStream>(
          OwnerConfig != nullptr ? OwnerConfig->ReadCharacterSet() : CharacterSetAnsi)) {}

TKDBModule::~TKDBModule() {
  // No event fires here: the configuration that would hear it may be half gone. The session
  // unloads every module (with its events) before it lets the configuration go.
  FreeLibraryNow();
}

// Must run while FPath still holds the old path, which it compares with the new one and which the
// unload event can still read. An unchanged path or a library that is not loaded ends it at once.
// FModuleInstanceCount is left alone, so holders still owe their releases.
void TKDBModule::LetGoOfLibraryFor(KStringView NewPath) {
  if (NewPath == FPath || FModuleInstance == 0) return;
  FreeLibraryNow();
  if (ReadConfig() != nullptr) ReadConfig()->DoModuleUnload(this);
}

void TKDBModule::WritePath(KStringView Value) {
  if (FPath == Value) return;
  LetGoOfLibraryFor(Value);
  FPath = KString(Value);
  WriteModified(true);
}

void TKDBModule::WriteLockSlot(int32_t Value) {
  // The slot picks the module's byte ranges in the lock file, and they are worked out anew at each
  // request. It must therefore not change while a lock on this module is held, or the unlock would
  // name other bytes.
  if (FLockSlot == Value) return;
  FLockSlot = Value;
  WriteModified(true);
}

KString TKDBModule::ReadTypeName() const {
  return u"module";
}

// Does nothing, so a module gets no number here; MatchesStored recognises one stored with ID 0 by
// its name.
void TKDBModule::AssignNewID() {}

int64_t TKDBModule::ReadMemorySize() {
  return TKDBLockableConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBModule)) -
         static_cast<int64_t>(sizeof(TKDBLockableConfigObject)) + StrMemorySize(FPath);
}

void TKDBModule::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBLockableConfigObject::Assign(FromObject, CopyReferences);
  // Only the path is copied at this level. The lock slot, the loaded library and its reference
  // count belong to this object, and sharing a slot would make two modules lock the same bytes.
  if (auto* from = dynamic_cast<TKDBModule*>(FromObject)) {
    LetGoOfLibraryFor(from->FPath);
    FPath = from->FPath;
  }
}

void TKDBModule::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBConfig* config = ReadConfig();
  // Saving can change the object: with FixModuleLockSlot on, a module whose slot is 0 gets a new
  // one before any field is written, so that the stored form already carries it.
  if (FLockSlot == 0 && config != nullptr && config->ReadFixModuleLockSlot())
    FLockSlot = config->GetNewModuleLockSlot();
  TKDBLockableConfigObject::Save(Stream, CRCOnly);
  // The order is inherited fields, path, slot, and Load reads them back the same way. Path and
  // slot are written for the CRC form too, so a new slot changes the checksum.
  Stream.WriteString(FPath);
  Stream.WriteInteger(FLockSlot);
}

void TKDBModule::Load(TKDBMemoryStream& Stream) {
  TKDBLockableConfigObject::Load(Stream);
  // Read into a local first, because LetGoOfLibraryFor has to compare it with the path the loaded
  // library came from.
  KString path = LoadString(Stream);
  // Another process may have dropped this module and made one of the same name on another file.
  LetGoOfLibraryFor(path);
  FPath = std::move(path);
  // A form older than this version has no slot behind the path, and FLockSlot then keeps the value
  // it had.
  if (ReadConfigVersion() >= KDBModulesVersion) {
    // The slot is always stored from 2.04 on; skipping it would misread all that follows. With
    // FixModuleLockSlot the stored one is dropped so that Save hands out a fresh one.
    int32_t slot = LoadInteger(Stream);
    TKDBConfig* config = ReadConfig();
    FLockSlot = config != nullptr && config->ReadFixModuleLockSlot() ? 0 : slot;
  }
}

int32_t TKDBModule::GetLockSpaceOffset(TKDBLockType LockType) const {
  return ModuleLockSpace(FLockSlot, LockType).Offset;
}

int32_t TKDBModule::GetLockSpaceRange(TKDBLockType LockType) const {
  return ModuleLockSpace(FLockSlot, LockType).Range;
}

int32_t TKDBModule::GetLockIndex(TKDBLockType LockType) const {
  return ModuleLockSpace(FLockSlot, LockType).Index;
}

// ---- Dependencies and SQL text --------------------------------------------------------------

void TKDBModule::BuildDependencies() {
  // The same four lists are visited here, in AlterDependents and in DropDependents; a new kind of
  // object that refers to modules has to be added to all three, or a rename or drop would leave
  // its references behind. The casts give the list elements one common type, which the loop needs.
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return;
  for (TKDBConfigObjects* list : {static_cast<TKDBConfigObjects*>(config->ReadDatabases()),
                                  static_cast<TKDBConfigObjects*>(config->ReadTextFilters()),
                                  static_cast<TKDBConfigObjects*>(config->ReadWordGenerators()),
                                  static_cast<TKDBConfigObjects*>(config->ReadMigrators())})
    list->CollectDependency(this);
}

void TKDBModule::AlterDependents(const KString& NewName) {
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return;
  for (TKDBConfigObjects* list : {static_cast<TKDBConfigObjects*>(config->ReadDatabases()),
                                  static_cast<TKDBConfigObjects*>(config->ReadTextFilters()),
                                  static_cast<TKDBConfigObjects*>(config->ReadWordGenerators()),
                                  static_cast<TKDBConfigObjects*>(config->ReadMigrators())})
    list->ReferencedObjectRenamed(this, NewName);
}

void TKDBModule::DropDependents() {
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return;
  for (TKDBConfigObjects* list : {static_cast<TKDBConfigObjects*>(config->ReadDatabases()),
                                  static_cast<TKDBConfigObjects*>(config->ReadTextFilters()),
                                  static_cast<TKDBConfigObjects*>(config->ReadWordGenerators()),
                                  static_cast<TKDBConfigObjects*>(config->ReadMigrators())})
    list->ReferencedObjectDropped(this);
}

KString TKDBModule::GetCreateSQL(bool, bool, bool Restricted) {
  // Restricted keeps the library's location out of the text and writes an empty path in its place;
  // the two unnamed flags have no effect. The KStringView casts give both sides of the choice one
  // type.
  KString text = u"CREATE MODULE " + QuotedIdentifier(ReadName()) + u"\r\nPATH " +
                 QuoteText(Restricted ? KStringView() : KStringView(FPath), u'\'');
  // A description of blanks only is left out, but any other is passed on untrimmed.
  if (!TrimSQLText(ReadDescription()).empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  return text;
}

KString TKDBModule::GetDropSQL(bool, bool) {
  return u"DROP MODULE " + QuotedIdentifier(ReadName());
}

// ---- Names and questions --------------------------------------------------------------------

KString TKDBModule::ReadFullPath() const {
  // A path that starts with a slash is used as it is. Otherwise the configuration's folder goes in
  // front with one slash between: "/var/kdb" and "ext/m.so" give "/var/kdb/ext/m.so", and so does
  // "/var/kdb/". Without a configuration or folder the path stays relative.
  if (!FPath.empty() && FPath.front() == u'/') return FPath;
  KString folder = ReadConfig() != nullptr ? ReadConfig()->ReadPath() : KString();
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder + FPath;
}

KString TKDBModule::ModuleTypeName(int32_t TypeOfModule) {
  switch (TypeOfModule) {
    case KDBModuleTypeRoutines:
      return u"External Routines";
    case KDBModuleTypeTextFilter:
      return u"Text Filter";
    case KDBModuleTypeWordGenerator:
      return u"Word Generator";
    case KDBModuleTypeMigrator:
      return u"Migrator";
    default:
      return KString();
  }
}

KString TKDBModule::ModuleCharSetName(int32_t CharSetOfModule) {
  switch (CharSetOfModule) {
    case KDBModuleCharSetAnsi:
      return u"ANSI";
    case KDBModuleCharSetUnicode:
      return u"Unicode";
    default:
      return KString();
  }
}

int32_t TKDBModule::ConfigCharSet() const {
  // The configuration's character set number is compared directly with the KDBModuleCharSet
  // constants, so both sets of constants must have the same values for ANSI and Unicode.
  return ReadConfigCharacterSet();
}

template <typename Fn>
auto TKDBModule::Guarded(KStringView EntryPointName, Fn&& Call) const {
  // Only the library call itself belongs in Call: whatever is thrown there turns into error 202
  // with a fixed text, and the original message is lost. RaiseCallError does not return, so the
  // catch needs no result.
  try {
    return Call();
  } catch (...) {
    RaiseCallError(EntryPointName, u"the module raised an exception");
  }
}

bool TKDBModule::AcceptsType(int32_t TypeOfModule) const {
  auto* validate = reinterpret_cast<TKDBModuleEntryPoints<0>::ValidateKDBModule>(Entry(mepValidate));
  // Without ValidateKDBModule a library accepts no type, so ReadModuleType calls it invalid and
  // LoadModule refuses it for every type but 0.
  if (validate == nullptr) return false;
  return Guarded(u"ValidateKDBModule", [&] { return validate(TypeOfModule); }) != 0;
}

bool TKDBModule::AcceptsCharSet(int32_t CharSetOfModule) const {
  auto* validate =
      reinterpret_cast<TKDBModuleEntryPoints<0>::ValidateKDBModuleCharacterSet>(Entry(mepValidateCharSet));
  // Callers test for this entry point themselves, because false here cannot tell a missing
  // function from a refusal.
  if (validate == nullptr) return false;
  return Guarded(u"ValidateKDBModuleCharacterSet", [&] { return validate(CharSetOfModule); }) != 0;
}

template <typename TAsk>
auto TKDBModule::WithLibraryReference(TAsk&& Ask) -> decltype(Ask()) {
  // Stands outside the try, because a load that throws has counted no reference and must not
  // release one. If nobody else holds the library and the configuration does not cache it, each
  // question loads and frees it again, so the answer is taken before the release.
  AddLibraryReference();
  try {
    auto result = Ask();
    ReleaseLibraryReference(false);
    return result;
  } catch (...) {
    ReleaseLibraryReference(false);
    throw;
  }
}

int32_t TKDBModule::ReadModuleType() {
  return WithLibraryReference([&] {
    // A library that cannot be loaded is an answer here and not an error. KDBModuleTypeInvalid
    // means that it did load but accepted none of the four types.
    if (FModuleInstance == 0) return KDBModuleTypeNotLoaded;
    for (int32_t type : ModuleTypes)
      if (AcceptsType(type)) return type;
    return KDBModuleTypeInvalid;
  });
}

KString TKDBModule::ReadModuleTypeName() {
  return ModuleTypeName(ReadModuleType());
}

int32_t TKDBModule::ReadModuleCharSet() {
  return WithLibraryReference([&] {
    // A library without the character set question is unknown here, and CheckModuleCharSet rejects
    // it for ANSI and Unicode, yet ValidateModule lets it through. One that accepts both sets is
    // reported as ANSI, since that is asked first.
    if (FModuleInstance == 0 || Entry(mepValidateCharSet) == nullptr) return KDBModuleCharSetUnknown;
    if (AcceptsCharSet(KDBModuleCharSetAnsi)) return KDBModuleCharSetAnsi;
    if (AcceptsCharSet(KDBModuleCharSetUnicode)) return KDBModuleCharSetUnicode;
    return KDBModuleCharSetUnknown;
  });
}

KString TKDBModule::ReadModuleCharSetName() {
  return ModuleCharSetName(ReadModuleCharSet());
}

bool TKDBModule::ReadObjectMigratorModule() {
  return WithLibraryReference([&] {
    // AddLibraryReference does not resolve this entry point, so the question is meant for a
    // library that LoadModule has already set up as a migrator.
    return FModuleInstance != 0 && FEntryCharSet == ConfigCharSet() && Entry(mepGetObjectNames) != nullptr;
  });
}

bool TKDBModule::ReadInsertParamsMigratorModule() {
  return WithLibraryReference([&] {
    // Both halves are needed: the statement with its parameters and the values that fill them.
    return FModuleInstance != 0 && FEntryCharSet == ConfigCharSet() &&
           Entry(mepGetInsertParameterStatement) != nullptr && Entry(mepGetInsertParameters) != nullptr;
  });
}

// ---- References and set-up ------------------------------------------------------------------

void TKDBModule::ResolveEntryPoint(TKDBModuleEntryPoint Point) {
  // The pointer is cleared before the lookup, so a failing one leaves no address of an earlier
  // library. The ANSI and wide forms share one exported name, so the lookup cannot tell them
  // apart; FEntryCharSet records which one the callers must assume.
  void*& slot = FEntryPoints[static_cast<size_t>(Point)];
  slot = nullptr;
  if (IsTextForm(Point) && FEntryCharSet != KDBModuleCharSetAnsi && FEntryCharSet != KDBModuleCharSetUnicode)
    return;
  slot = Environment->GetFunctionPtr(FModuleInstance, EntryName(Point));
}

void TKDBModule::ClearEntryPoints() {
  FEntryPoints.fill(nullptr);
}

void TKDBModule::ResolveEntryPoints(int32_t TypeOfModule) {
  auto resolve = [&](TKDBModuleEntryPoint First, TKDBModuleEntryPoint Last) {
    // Walks the enumerators from First to Last, so those of one module type must stay next to each
    // other in the enumeration. One inserted between them is looked up as well.
    for (int32_t point = First; point <= Last; ++point)
      ResolveEntryPoint(static_cast<TKDBModuleEntryPoint>(point));
  };
  switch (TypeOfModule) {
    case KDBModuleTypeRoutines:
      resolve(mepCallRoutine, mepGetOutputParams);
      break;
    case KDBModuleTypeTextFilter:
      resolve(mepCallTextFilter, mepGetOutputText);
      break;
    case KDBModuleTypeWordGenerator:
      resolve(mepCallWordGenerator, mepCallWordGenerator);
      break;
    case KDBModuleTypeMigrator:
      resolve(mepGetParams, mepGetInsertParameters);
      break;
    default:
      break;
  }
}

void TKDBModule::FreeLibraryNow() {
  // The set-up flag and the pointers go before the library does, so no call can reach code that is
  // no longer mapped. The reference count is neither checked nor changed, and no event is raised;
  // both are left to the caller.
  FModuleSetup = false;
  ClearEntryPoints();
  // What described the library goes with it: another file may take its path.
  FModuleVersion.clear();
  FModuleDescription.clear();
  if (FModuleInstance != 0) Environment->FreeLibrary(FModuleInstance);
}

void TKDBModule::DescribeLibrary() {
  // Three sources are tried in turn, and each fills only what is still empty: the version block of
  // the file, the library itself, then the file's time and name. A file with a version but no
  // description keeps its version and is asked for the description alone.
  const KString path = ReadFullPath();
  TKDBVersionInfo block(path);
  FModuleVersion = block.ReadFileVersion();
  FModuleDescription = block.ReadFileDescription();
  if (FModuleInstance != 0 && (FModuleVersion.empty() || FModuleDescription.empty())) {
    try {
      // Text crosses in the configuration's form: a library built for the other one is not
      // asked, or it would write characters of the wrong width into the buffer.
      if (Entry(mepValidateCharSet) == nullptr || AcceptsCharSet(ConfigCharSet())) {
        ResolveEntryPoint(mepVersionInfo);
        if (Entry(mepVersionInfo) != nullptr) {
          if (FModuleVersion.empty()) FModuleVersion = AskVersionInfo(KDBModuleVersionItem);
          if (FModuleDescription.empty()) FModuleDescription = AskVersionInfo(KDBModuleDescriptionItem);
        }
      }
    } catch (const Exception&) {
      // A library that fails to describe itself is described by its file.
    }
  }
  // Modified is 0 for a missing file or a folder: then nothing describes it.
  const int64_t modified = os::FileTimes(path).Modified;
  if (modified != 0) {
    // The last part is the hour times 100 plus the minute, so 14:07 becomes 1407 and 00:05 becomes
    // 5. At its longest, with 4, 2, 2 and 4 digits and three dots, the text has just the 15
    // characters that are kept.
    if (FModuleVersion.empty()) {
      TKDBTimeStampParts parts;
      DecodeTimeStamp(UnixTimeToTimeStamp(modified, false), parts);
      FModuleVersion = FormatText(
          u"%s.%s.%s.%s", {IntegerToStr(parts.Year), IntegerToStr(parts.Month), IntegerToStr(parts.Day),
                           IntegerToStr(parts.Hour * 100 + parts.Minute)});
    }
    // Without a slash find_last_of gives npos, and adding 1 wraps it to 0, so the whole path is
    // kept.
    if (FModuleDescription.empty()) FModuleDescription = path.substr(path.find_last_of(u'/') + 1);
  }
  // A version that the file or the library reports may be longer than the FileVersion column.
  if (FModuleVersion.size() > MaximumModuleVersionLength) FModuleVersion.resize(MaximumModuleVersionLength);
}

void TKDBModule::AddLibraryReference() {
  TKDBConfig* config = ReadConfig();
  // The instance, not the count, decides whether to load. The count can be above 0 without a
  // library, after a load that failed; the load is then tried again, but without a second load
  // event.
  if (FModuleInstance == 0) {
    // The load event may refuse (the module is locked elsewhere); nothing is counted then.
    if (FModuleInstanceCount == 0 && config != nullptr) config->DoModuleLoad(this);
    FModuleVersion.clear();
    FModuleDescription.clear();
    FModuleSetup = false;
    ClearEntryPoints();
    FModuleInstance = Environment->LoadLibrary(ReadFullPath());
    if (FModuleInstance != 0) {
      try {
        // Must be set before the loop, because ResolveEntryPoint reads it for the text forms. It
        // keeps this value if the configuration's character set changes later, and NeedEntry then
        // refuses the text entry points.
        FEntryCharSet = ConfigCharSet();
        for (TKDBModuleEntryPoint point :
             {mepValidate, mepValidateCharSet, mepSetCallback, mepOpen, mepErrorMsg, mepClose})
          ResolveEntryPoint(point);
      } catch (const Exception& E) {
        // The error goes to the configuration's event and is not rethrown here. The library stays
        // loaded but has no entry points, so it accepts no type.
        ClearEntryPoints();
        if (config != nullptr) config->DoModuleLoadError(this, E);
      }
    }
    // Runs even when the load failed, since the file alone can still give a version and a
    // description.
    DescribeLibrary();
  }
  // Also counted when LoadLibrary gave 0, so a normal return from this method needs one
  // ReleaseLibraryReference in any case.
  ++FModuleInstanceCount;
}

void TKDBModule::ReleaseLibraryReference(bool ForceUnload) {
  TKDBConfig* config = ReadConfig();
  if (FModuleInstanceCount > 0) --FModuleInstanceCount;
  if (!ForceUnload &&
      (FModuleInstanceCount > 0 || (config != nullptr && config->ReadCacheModuleLibraries()))) {
    // A count of 0 leads here only through the caching test, which has already found config not
    // null. The library stays in memory, but the configuration is told that its last user is gone.
    if (FModuleInstanceCount == 0) config->DoModuleUnload(this);
    return;
  }
  // Reached by the last release without caching, or by ForceUnload, which frees the library even
  // while references are still counted.
  try {
    FreeLibraryNow();
    if (config != nullptr) config->DoModuleUnload(this);
  } catch (const Exception& E) {
    RaiseUnloadError(E.Message());
  }
}

void TKDBModule::LoadModule(int32_t TypeOfModule) {
  AddLibraryReference();
  try {
    // Set-up happens once for a loaded library. Type 0 only loads it and leaves FModuleSetup
    // false, so the next call with a real type still does the whole set-up.
    if (!FModuleSetup) {
      if (FModuleInstance == 0) RaiseLoadError(Environment->ReadLastLoadError());
      if (TypeOfModule != 0) {
        // The type is checked before the library gets a callback or is asked for further
        // functions. FModuleSetup turns true last, so a failure on the way leaves the set-up to be
        // done again.
        ValidateModule(TypeOfModule);
        SetModuleCallbackFunction();
        ResolveEntryPoints(TypeOfModule);
        FModuleSetup = true;
      }
    } else if (TypeOfModule != 0) {
      // The library is already set up: this only checks that it accepts the given type too. Entry
      // points of a second type are not resolved here, and NeedEntry reports them as not set up
      // for this module's type.
      ValidateModule(TypeOfModule);
    }
  } catch (...) {
    // Gives back the reference taken above, so a failed LoadModule must not be followed by a
    // release from the caller.
    try {
      ReleaseLibraryReference(false);
    } catch (...) {
      // The set-up's failure is the one to report.
    }
    throw;
  }
}

void TKDBModule::ValidateModule(int32_t TypeOfModule) {
  if (!AcceptsType(TypeOfModule))
    RaiseModuleError(FormatText(u"The module is not a %s module", {ModuleTypeName(TypeOfModule)}));
  if (Entry(mepValidateCharSet) != nullptr && !AcceptsCharSet(ConfigCharSet()))
    RaiseModuleError(FormatText(u"The module is not compiled to use the %s character set",
                                {ModuleCharSetName(ConfigCharSet())}));
}

void TKDBModule::CheckModuleType(int32_t TypeOfModule) {
  // Goes through ReadModuleType, so it loads the library itself when needed and compares with the
  // first type accepted. A library that accepts routines and migrator passes ValidateModule for
  // both, but this check only for routines.
  if (ReadModuleType() != TypeOfModule)
    RaiseModuleError(FormatText(u"The module is not a %s module", {ModuleTypeName(TypeOfModule)}));
}

void TKDBModule::CheckModuleCharSet(int32_t CharSetOfModule) {
  if (ReadModuleCharSet() != CharSetOfModule)
    RaiseModuleError(FormatText(u"The module is not compiled to use the %s character set",
                                {ModuleCharSetName(CharSetOfModule)}));
}

uint8_t TKDBModule::ModuleCallback(void* Module, int32_t ID, intptr_t Data, int32_t* DataSize) {
  try {
    // Module is the pointer SetModuleCallbackFunction handed over as a TKDBModule, and it has to
    // be cast back to just that type: with two base classes a pointer to one of them could hold
    // another address.
    auto* module = static_cast<TKDBModule*>(Module);
    if (module == nullptr) return 0;
    // Takes the place of a size the library did not pass, so that the event gets a variable to use
    // in either case.
    int32_t unused = 0;
    int32_t& size = DataSize != nullptr ? *DataSize : unused;
    if (module->ReadConfig() != nullptr) module->ReadConfig()->DoModuleCallback(module, ID, Data, size);
    return 1;
  } catch (...) {
    return 0;
  }
}

void TKDBModule::SetModuleCallbackFunction() {
  auto* set = reinterpret_cast<TKDBModuleEntryPoints<0>::SetKDBModuleCallbackFunction>(Entry(mepSetCallback));
  // The callback is optional: a library that does not export this entry point is set up without
  // it. One that does is given this object's address, so the object must outlive the loaded
  // library.
  if (set == nullptr) return;
  if (Guarded(u"SetKDBModuleCallbackFunction", [&] { return set(this, &TKDBModule::ModuleCallback); }) == 0)
    RaiseCallError(u"SetKDBModuleCallbackFunction", Environment->ReadLastLoadError());
}

// ---- Errors -------------------------------------------------------------------------------

void TKDBModule::RaiseModuleError(const KString& Msg) const {
  // The other raisers end here, so their texts nest: for a module named Words a refused open reads
  // "An error occurred with the module Words (An error occurred with the module call OpenKDBModule
  // (OS Error: the module refused to open))". The OS Error place thus also carries the engine's
  // own wording.
  throw EKDBException(202,
                      FormatText(u"An error occurred with the %s %s (%s)", {u"module", ReadName(), Msg}));
}

void TKDBModule::RaiseLoadError(const KString& OSError) const {
  RaiseModuleError(FormatText(u"The module could not be loaded (OS Error: %s)", {OSError}));
}

void TKDBModule::RaiseCallError(KStringView EntryPointName, const KString& OSError) const {
  RaiseModuleError(FormatText(u"An error occurred with the module call %s (OS Error: %s)",
                              {KString(EntryPointName), OSError}));
}

void TKDBModule::RaiseExecutionError(const KString& ErrorText) const {
  RaiseModuleError(FormatText(u"Module execution error: %s", {ErrorText}));
}

void TKDBModule::RaiseUnloadError(const KString& Msg) const {
  RaiseModuleError(FormatText(u"Error unloading the module: %s", {Msg}));
}

void* TKDBModule::NeedEntry(TKDBModuleEntryPoint Point) const {
  void* entry = Entry(Point);
  // A text entry point is given out only if it was resolved under the configuration's present
  // character set; otherwise the caller would pass characters of the wrong width. The rest of the
  // method only finds the reason for the error.
  if (entry != nullptr && (!IsTextForm(Point) || FEntryCharSet == ConfigCharSet())) return entry;
  KString osError;
  if (FModuleInstance == 0) {
    osError = u"the module library is not loaded";
  } else if (Environment->GetFunctionPtr(FModuleInstance, EntryName(Point)) == nullptr) {
    // Read directly after the failed lookup, which is repeated above to obtain the system's
    // message for this very entry point.
    osError = Environment->ReadLastLoadError();
  } else {
    osError = u"the entry point is not set up for this module's type";
  }
  RaiseCallError(EntryName(Point), osError);
}

// ---- Transfers ------------------------------------------------------------------------------

template <typename Fn>
auto TKDBModule::CallInForm(Fn&& Call) {
  // The character type is a template argument of the caller's lambda, which has no ordinary
  // argument to deduce it from; hence the explicit operator() call. Anything but Unicode takes the
  // narrow form.
  if (ConfigCharSet() == KDBModuleCharSetUnicode) return Call.template operator()<char16_t>();
  return Call.template operator()<char>();
}

// Call(Buffer, &Size) makes one call of the entry point. A False answer raises the module's own
// error, except for the error-message entry point itself.
template <typename C, typename Fn>
KString TKDBModule::TwoCallText(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, Fn&& Call) {
  const KString name = EntryName(Point);
  // The error-message entry point must not ask for its own error message, as that would lead back
  // into this method. With ModuleHandle 0 RaiseModuleCallError returns, which is why each use of
  // failed is followed by an empty result.
  auto failed = [&] {
    if (Point == mepErrorMsg) RaiseCallError(name, u"the module did not give its error message");
    RaiseModuleCallError(ModuleHandle);
  };
  int32_t size = 0;
  if (Guarded(name, [&] { return Call(static_cast<C*>(nullptr), &size); }) == 0) {
    failed();
    return KString();
  }
  if (size <= 0) return KString();
  const int32_t announced = size;
  std::basic_string<C> buffer;
  try {
    // The limit counts bytes, so the character size matters: 600000000 announced characters pass
    // as ANSI but are 1200000000 bytes when wide, above the limit of 1073741824. The product is
    // formed in 64 bits and cannot overflow.
    if (static_cast<int64_t>(announced) * static_cast<int64_t>(sizeof(C)) > MaximumModuleTransfer)
      throw std::bad_alloc();
    buffer.resize(static_cast<size_t>(announced));
  } catch (const std::exception&) {
    RaiseExecutionError(
        FormatText(u"The module announced %s characters, more than can be held", {IntegerToStr(announced)}));
  }
  // size still holds the announced count, which tells the library how much room it has.
  if (Guarded(name, [&] { return Call(buffer.data(), &size); }) == 0) {
    failed();
    return KString();
  }
  if (size > announced) RaiseExecutionError(u"The module returned more data than it announced");
  // A shorter answer is cut to its length and a negative one counts as 0: of 10 announced and 7
  // returned characters, 7 are kept.
  buffer.resize(static_cast<size_t>(size < 0 ? 0 : size));
  return FromForm<C>(buffer.data(), buffer.size(), 0);
}

// Fills FParamsStream (position 0) through two calls; an announced size below 1 leaves it empty.
template <typename Fn>
void TKDBModule::TwoCallStream(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, Fn&& Call) {
  const KString name = EntryName(Point);
  // FParamsStream serves the parameter calls of this module in both directions. Whatever it held
  // is gone from here on, so a caller has to load one result before it makes the next call.
  FParamsStream->Truncate();
  FParamsStream->WritePosition(0);
  int32_t size = 0;
  if (Guarded(name, [&] { return Call(static_cast<void*>(nullptr), &size); }) == 0) {
    RaiseModuleCallError(ModuleHandle);
    return;
  }
  if (size <= 0) return;
  const int32_t announced = size;
  try {
    if (announced > MaximumModuleTransfer) throw std::bad_alloc();
    // The stream must have its full size before ReadMemory is called below, because the library
    // writes straight into that memory.
    FParamsStream->StoreSize(announced);
  } catch (const std::exception&) {
    RaiseExecutionError(
        FormatText(u"The module announced %s bytes, more than can be held", {IntegerToStr(announced)}));
  }
  if (Guarded(name, [&] { return Call(static_cast<void*>(FParamsStream->ReadMemory()), &size); }) == 0) {
    RaiseModuleCallError(ModuleHandle);
    return;
  }
  if (size > announced) RaiseExecutionError(u"The module returned more data than it announced");
  // The stream shrinks to what the library says it wrote and then goes back to position 0, where
  // the callers' Load begins.
  FParamsStream->StoreSize(size < 0 ? 0 : size);
  FParamsStream->WritePosition(0);
}

KString TKDBModule::AskVersionInfo(int32_t Item) {
  return CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBModuleVersionInfo;
    auto* get = reinterpret_cast<F>(NeedEntry(mepVersionInfo));
    // No instance is open yet: a False answer raises nothing and gives an empty text.
    return TwoCallText<C>(0, mepVersionInfo,
                          [&](C* Buffer, int32_t* Size) { return get(Item, Buffer, Size); });
  });
}

void TKDBModule::RaiseModuleCallError(uint32_t ModuleHandle) {
  // Without an open instance there is nobody to ask, and the method returns instead of throwing.
  // Callers that may pass 0 need a result of their own after it.
  if (ModuleHandle == 0) return;
  KString text = CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBModuleErrorMsg;
    auto* get = reinterpret_cast<F>(NeedEntry(mepErrorMsg));
    return TwoCallText<C>(ModuleHandle, mepErrorMsg,
                          [&](C* Buffer, int32_t* Size) { return get(ModuleHandle, Buffer, Size); });
  });
  // Raises even when the library's message is empty, so with a handle this method does not return.
  RaiseExecutionError(text);
}

// ---- Instances ------------------------------------------------------------------------------

uint32_t TKDBModule::OpenModule() {
  auto* open = reinterpret_cast<TKDBModuleEntryPoints<0>::OpenKDBModule>(Entry(mepOpen));
  if (open == nullptr) RaiseCallError(u"OpenKDBModule", Environment->ReadLastLoadError());
  // 0 is the value for no instance: CloseModule skips it, and RaiseModuleCallError asks for no
  // message with it. A refused open therefore raises a fixed text.
  uint32_t handle = 0;
  if (Guarded(u"OpenKDBModule", [&] { return open(&handle); }) == 0)
    RaiseCallError(u"OpenKDBModule", u"the module refused to open");
  return handle;
}

void TKDBModule::CloseModule(uint32_t& ModuleHandle) {
  if (ModuleHandle == 0) return;
  const uint32_t handle = ModuleHandle;
  // Cleared before the library is called, so the instance counts as closed even if the call fails,
  // and a second CloseModule does nothing.
  ModuleHandle = 0;
  auto* close = reinterpret_cast<TKDBModuleEntryPoints<0>::CloseKDBModule>(Entry(mepClose));
  if (close == nullptr) RaiseCallError(u"CloseKDBModule", Environment->ReadLastLoadError());
  uint8_t closed = 0;
  // Guarded is not used here, so that the text of a standard exception is kept in the error.
  try {
    closed = close(handle);
  } catch (const std::exception& E) {
    RaiseModuleError(FromUtf8(E.what()));
  } catch (...) {
    RaiseModuleError(u"the module raised an exception");
  }
  if (closed == 0) RaiseCallError(u"CloseKDBModule", u"the module refused to close");
}

void TKDBModule::CloseAndUnloadModule(uint32_t& ModuleHandle) {
  // The library reference is given back even when closing fails; the close error is then passed
  // on.
  try {
    CloseModule(ModuleHandle);
  } catch (...) {
    UnloadModule();
    throw;
  }
  UnloadModule();
}

// ---- Calls ----------------------------------------------------------------------------------

void TKDBModule::CallRoutine(uint32_t ModuleHandle, const KString& RoutineName,
                             TKDBParamValues& ParamValues) {
  FParamsStream->Truncate();
  FParamsStream->WritePosition(0);
  // The values travel through the same stream that later takes the output parameters, so the input
  // memory may be used only until the library's call returns.
  ParamValues.Save(*FParamsStream);
  CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::CallKDBRoutine;
    auto* call = reinterpret_cast<F>(NeedEntry(mepCallRoutine));
    std::basic_string<C> name = ToForm<C>(RoutineName, 0);
    const int32_t size = static_cast<int32_t>(FParamsStream->FetchSize());
    // Having no parameters is passed on as a null buffer with size 0.
    const void* buffer = size > 0 ? FParamsStream->ReadMemory() : nullptr;
    if (Guarded(u"CallKDBRoutine", [&] { return call(ModuleHandle, name.c_str(), buffer, size); }) == 0)
      RaiseModuleCallError(ModuleHandle);
  });
  // This entry point has no text argument, so it needs no CallInForm. It must get the handle the
  // routine was called with.
  auto* get = reinterpret_cast<TKDBModuleEntryPoints<0>::GetKDBOutputParams>(NeedEntry(mepGetOutputParams));
  TwoCallStream(ModuleHandle, mepGetOutputParams,
                [&](void* Buffer, int32_t* Size) { return get(ModuleHandle, Buffer, Size); });
  // With no output the caller's values stay as they were, unlike in CallGetParams, which empties
  // them.
  if (FParamsStream->FetchSize() > 0) ParamValues.LoadOutputParams(*FParamsStream);
}

void TKDBModule::CallTextFilter(uint32_t ModuleHandle, int32_t Collation, const KString& FilterType,
                                const KString& TextToFilter) {
  // Works on a copy, because ClearCollationFlags changes its argument and the code page is looked
  // up for the bare locale.
  int32_t locale = Collation;
  ClearCollationFlags(locale);
  const int32_t codePage = Environment->LocaleToCodePage(locale);
  // FText changes only after both library calls succeed; an error leaves the earlier text in
  // place.
  FText = CallInForm([&]<typename C>() {
    constexpr int32_t form = std::is_same_v<C, char16_t> ? 1 : 0;
    auto* call = reinterpret_cast<typename TKDBModuleEntryPoints<form>::CallKDBTextFilter>(
        NeedEntry(mepCallTextFilter));
    std::basic_string<C> filterType = ToForm<C>(FilterType, 0);
    std::basic_string<C> text = ToForm<C>(TextToFilter, codePage);
    if (Guarded(u"CallKDBTextFilter", [&] {
          // The length is that of the converted text and not of TextToFilter, since a multi-byte
          // code page can need more than one byte for a character.
          return call(ModuleHandle, filterType.c_str(), text.c_str(), static_cast<int32_t>(text.size()));
        }) == 0)
      RaiseModuleCallError(ModuleHandle);
    auto* get =
        reinterpret_cast<typename TKDBModuleEntryPoints<form>::GetKDBOutputText>(NeedEntry(mepGetOutputText));
    return TwoCallText<C>(ModuleHandle, mepGetOutputText,
                          [&](C* Buffer, int32_t* Size) { return get(ModuleHandle, Buffer, Size); });
  });
}

void TKDBModule::CallWordGenerator(uint32_t ModuleHandle, int32_t Collation, const KString& Text,
                                   int32_t& Position, KString& Word, bool SearchWords) {
  // The code page comes from the collation without its flags, but the library is given Collation
  // unchanged.
  int32_t locale = Collation;
  ClearCollationFlags(locale);
  const int32_t codePage = Environment->LocaleToCodePage(locale);
  Word = CallInForm([&]<typename C>() {
    constexpr int32_t form = std::is_same_v<C, char16_t> ? 1 : 0;
    auto* call = reinterpret_cast<typename TKDBModuleEntryPoints<form>::CallKDBWordGenerator>(
        NeedEntry(mepCallWordGenerator));
    std::basic_string<C> text = ToForm<C>(Text, codePage);
    // The library fills this buffer in a single call, so no size is announced first; the fixed
    // size is the limit, counted in characters of the chosen form.
    std::basic_string<C> word(static_cast<size_t>(KDBModuleWordBufferSize), C(0));
    int32_t wordLength = 0;
    // Kept because the library moves Position itself. After a start at 10, a word that comes back
    // with Position still at 10 raises an error, while 15 is accepted. An empty word may leave
    // Position unchanged.
    const int32_t start = Position;
    if (Guarded(u"CallKDBWordGenerator", [&] {
          return call(ModuleHandle, Collation, text.c_str(), static_cast<int32_t>(text.size()), word.data(),
                      KDBModuleWordBufferSize, &wordLength, &Position, SearchWords ? 1 : 0);
        }) == 0)
      RaiseModuleCallError(ModuleHandle);
    if (wordLength > KDBModuleWordBufferSize)
      RaiseExecutionError(u"The module returned more data than it announced");
    if (wordLength < 0) wordLength = 0;
    // A word that leaves Position where it was would be handed out forever.
    if (wordLength > 0 && Position <= start)
      RaiseExecutionError(u"The module returned a word without moving past it");
    // Position may already have moved when one of the checks above raises, but Word is assigned
    // only on success.
    word.resize(static_cast<size_t>(wordLength));
    return FromForm<C>(word.data(), word.size(), codePage);
  });
}

void TKDBModule::CallGetParams(uint32_t ModuleHandle, TKDBParamValues& ParamValues) {
  auto* get = reinterpret_cast<TKDBModuleEntryPoints<0>::GetKDBParams>(NeedEntry(mepGetParams));
  TwoCallStream(ModuleHandle, mepGetParams,
                [&](void* Buffer, int32_t* Size) { return get(ModuleHandle, Buffer, Size); });
  // No data means no parameters, so values left from before are removed and not kept.
  if (FParamsStream->FetchSize() <= 0) {
    ParamValues.RemoveAll();
    return;
  }
  ParamValues.Load(*FParamsStream);
}

void TKDBModule::CallSetParams(uint32_t ModuleHandle, TKDBParamValues& ParamValues) {
  // Asked for first, so a missing entry point is reported before the parameters are written to the
  // stream.
  auto* set = reinterpret_cast<TKDBModuleEntryPoints<0>::SetKDBParams>(NeedEntry(mepSetParams));
  FParamsStream->Truncate();
  FParamsStream->WritePosition(0);
  ParamValues.Save(*FParamsStream);
  const int32_t size = static_cast<int32_t>(FParamsStream->FetchSize());
  const void* buffer = size > 0 ? FParamsStream->ReadMemory() : nullptr;
  if (Guarded(u"SetKDBParams", [&] { return set(ModuleHandle, buffer, size); }) == 0)
    RaiseModuleCallError(ModuleHandle);
}

void TKDBModule::GetNames(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, TKDBStringsList& Names) {
  KString text = CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBNames;
    auto* get = reinterpret_cast<F>(NeedEntry(Point));
    return TwoCallText<C>(ModuleHandle, Point,
                          [&](C* Buffer, int32_t* Size) { return get(ModuleHandle, Buffer, Size); });
  });
  // Names is touched only once the whole text has arrived, so a failed call leaves it unchanged.
  Names.LoadCommaText(text);
}

void TKDBModule::GetTableItemNames(uint32_t ModuleHandle, TKDBModuleEntryPoint Point,
                                   const KString& TableName, TKDBStringsList& Names) {
  KString text = CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBTableItemNames;
    auto* get = reinterpret_cast<F>(NeedEntry(Point));
    // Converted once and held outside the inner lambda, because both calls made by TwoCallText use
    // this string and it must outlive them.
    std::basic_string<C> table = ToForm<C>(TableName, 0);
    return TwoCallText<C>(ModuleHandle, Point, [&](C* Buffer, int32_t* Size) {
      return get(ModuleHandle, table.c_str(), Buffer, Size);
    });
  });
  Names.LoadCommaText(text);
}

void TKDBModule::GetNamedStatement(uint32_t ModuleHandle, TKDBModuleEntryPoint Point, const KString& Name,
                                   KString& Statement) {
  // Statement is assigned only when the text is complete; an error leaves the old one.
  Statement = CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBNamedStatement;
    auto* get = reinterpret_cast<F>(NeedEntry(Point));
    std::basic_string<C> name = ToForm<C>(Name, 0);
    return TwoCallText<C>(ModuleHandle, Point, [&](C* Buffer, int32_t* Size) {
      return get(ModuleHandle, name.c_str(), Buffer, Size);
    });
  });
}

void TKDBModule::GetTableItemStatement(uint32_t ModuleHandle, TKDBModuleEntryPoint Point,
                                       const KString& TableName, const KString& Name, KString& Statement) {
  Statement = CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBTableItemStatement;
    auto* get = reinterpret_cast<F>(NeedEntry(Point));
    std::basic_string<C> table = ToForm<C>(TableName, 0);
    std::basic_string<C> name = ToForm<C>(Name, 0);
    return TwoCallText<C>(ModuleHandle, Point, [&](C* Buffer, int32_t* Size) {
      // Table first, then item name: both are texts of one type, so swapped arguments would still
      // compile.
      return get(ModuleHandle, table.c_str(), name.c_str(), Buffer, Size);
    });
  });
}

void TKDBModule::CallGetObjectNames(uint32_t ModuleHandle, TKDBStringsList& Names) {
  // The enumerator alone chooses the library function. The five name lists share one signature, so
  // a wrong enumerator would compile and fetch another list.
  GetNames(ModuleHandle, mepGetObjectNames, Names);
}

void TKDBModule::CallGetTableNames(uint32_t ModuleHandle, TKDBStringsList& Names) {
  GetNames(ModuleHandle, mepGetTableNames, Names);
}

void TKDBModule::CallGetViewNames(uint32_t ModuleHandle, TKDBStringsList& Names) {
  GetNames(ModuleHandle, mepGetViewNames, Names);
}

void TKDBModule::CallGetFunctionNames(uint32_t ModuleHandle, TKDBStringsList& Names) {
  GetNames(ModuleHandle, mepGetFunctionNames, Names);
}

void TKDBModule::CallGetProcedureNames(uint32_t ModuleHandle, TKDBStringsList& Names) {
  GetNames(ModuleHandle, mepGetProcedureNames, Names);
}

void TKDBModule::CallGetIndexNames(uint32_t ModuleHandle, const KString& TableName, TKDBStringsList& Names) {
  GetTableItemNames(ModuleHandle, mepGetIndexNames, TableName, Names);
}

void TKDBModule::CallGetTriggerNames(uint32_t ModuleHandle, const KString& TableName,
                                     TKDBStringsList& Names) {
  GetTableItemNames(ModuleHandle, mepGetTriggerNames, TableName, Names);
}

void TKDBModule::CallGetCreateObjectStatement(uint32_t ModuleHandle, const KString& ObjectName,
                                              const KString& ObjectType, bool PostCreate,
                                              KString& CreateObjectStatement) {
  // GetNamedStatement does not fit here, because this entry point takes an object type and a flag
  // besides the name. PostCreate crosses the boundary as 1 or 0.
  CreateObjectStatement = CallInForm([&]<typename C>() {
    using F =
        typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBCreateObjectStatement;
    auto* get = reinterpret_cast<F>(NeedEntry(mepGetCreateObjectStatement));
    std::basic_string<C> name = ToForm<C>(ObjectName, 0);
    std::basic_string<C> type = ToForm<C>(ObjectType, 0);
    return TwoCallText<C>(ModuleHandle, mepGetCreateObjectStatement, [&](C* Buffer, int32_t* Size) {
      return get(ModuleHandle, name.c_str(), type.c_str(), PostCreate ? 1 : 0, Buffer, Size);
    });
  });
}

void TKDBModule::CallGetCreateTableStatement(uint32_t ModuleHandle, const KString& Name, KString& Statement) {
  GetNamedStatement(ModuleHandle, mepGetCreateTableStatement, Name, Statement);
}

void TKDBModule::CallGetCreateViewStatement(uint32_t ModuleHandle, const KString& Name, KString& Statement) {
  GetNamedStatement(ModuleHandle, mepGetCreateViewStatement, Name, Statement);
}

void TKDBModule::CallGetCreateFunctionStatement(uint32_t ModuleHandle, const KString& Name,
                                                KString& Statement) {
  GetNamedStatement(ModuleHandle, mepGetCreateFunctionStatement, Name, Statement);
}

void TKDBModule::CallGetCreateProcedureStatement(uint32_t ModuleHandle, const KString& Name,
                                                 KString& Statement) {
  GetNamedStatement(ModuleHandle, mepGetCreateProcedureStatement, Name, Statement);
}

void TKDBModule::CallGetCreateIndexStatement(uint32_t ModuleHandle, const KString& TableName,
                                             const KString& Name, KString& Statement) {
  GetTableItemStatement(ModuleHandle, mepGetCreateIndexStatement, TableName, Name, Statement);
}

void TKDBModule::CallGetCreateTriggerStatement(uint32_t ModuleHandle, const KString& TableName,
                                               const KString& Name, KString& Statement) {
  GetTableItemStatement(ModuleHandle, mepGetCreateTriggerStatement, TableName, Name, Statement);
}

void TKDBModule::CallGetRowsToInsert(uint32_t ModuleHandle, const KString& TableName, int32_t& RowsToInsert) {
  CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBRowsToInsert;
    auto* get = reinterpret_cast<F>(NeedEntry(mepGetRowsToInsert));
    std::basic_string<C> table = ToForm<C>(TableName, 0);
    // The library writes the count straight into the caller's variable, so after an error its
    // value has no meaning.
    if (Guarded(u"GetKDBRowsToInsert", [&] { return get(ModuleHandle, table.c_str(), &RowsToInsert); }) == 0)
      RaiseModuleCallError(ModuleHandle);
  });
}

void TKDBModule::CallGetInsertStatement(uint32_t ModuleHandle, const KString& TableName,
                                        KString& InsertStatement) {
  // The table name goes in the place of the object name, as this entry point is called with the
  // same signature as the create statements.
  GetNamedStatement(ModuleHandle, mepGetInsertStatement, TableName, InsertStatement);
}

void TKDBModule::CallGetInsertParamStatement(uint32_t ModuleHandle, const KString& TableName,
                                             KString& InsertStatement) {
  GetNamedStatement(ModuleHandle, mepGetInsertParameterStatement, TableName, InsertStatement);
}

void TKDBModule::CallGetInsertParams(uint32_t ModuleHandle, const KString& TableName,
                                     TKDBParamValues& InsertParamValues) {
  CallInForm([&]<typename C>() {
    using F = typename TKDBModuleEntryPoints<std::is_same_v<C, char16_t> ? 1 : 0>::GetKDBInsertParameters;
    auto* get = reinterpret_cast<F>(NeedEntry(mepGetInsertParameters));
    std::basic_string<C> table = ToForm<C>(TableName, 0);
    // The table name needs the character form but the answer is a binary stream, so the stream
    // transfer runs inside the lambda that knows the form.
    TwoCallStream(ModuleHandle, mepGetInsertParameters, [&](void* Buffer, int32_t* Size) {
      return get(ModuleHandle, table.c_str(), Buffer, Size);
    });
  });
  // An empty answer empties the list, so values of an earlier call are not taken for new ones.
  if (FParamsStream->FetchSize() <= 0) {
    InsertParamValues.RemoveAll();
    return;
  }
  InsertParamValues.Load(*FParamsStream);
}

// ---- TKDBModules ----------------------------------------------------------------------------

KString TKDBModules::ReadTypeName() const {
  return u"module";
}

std::unique_ptr<TKDBConfigObject> TKDBModules::CreateObject() {
  // The list's configuration becomes the module's, and its character set is the one the module's
  // parameter stream is created with.
  return std::make_unique<TKDBModule>(ReadConfig());
}

int32_t TKDBModules::GetMaximumCount() const {
  return MaximumModuleCount;
}

KString TKDBModules::GetTableName() {
  return u"Modules";
}

void TKDBModules::BuildTable(TKDBInformationTable& TableToUse) {
  using namespace infocolumns;
  // FileVersion is as wide as MaximumModuleVersionLength; the two have to change together, or
  // versions are cut too early or do not fit.
  static constexpr TKDBInformationColumn columns[] = {
      Text(u"Name", 80, true),   Clob(u"Description"),     Text(u"FilePath", 255),
      Text(u"FileVersion", 15),  Clob(u"FileDescription"), Text(u"Type", 30),
      Text(u"CharacterSet", 30), Clob(u"CreateSQL", true), Clob(u"DropSQL", true)};
  BuildInformationTable(TableToUse, columns);
}

bool TKDBModules::MatchesStored(TKDBConfigObject* Item, int32_t StoredID, TKDBMemoryStream& Stream) {
  if (StoredID != 0) return TKDBConfigObjects::MatchesStored(Item, StoredID, Stream);
  // The stored ID and name are read only to compare. The position is put back afterwards, so that
  // whoever reads the object next starts at its beginning.
  const int64_t start = Stream.ReadPosition();
  KString name;
  Stream.ReadInteger();
  Stream.ReadString(name);
  Stream.WritePosition(start);
  // Only a module whose own ID is 0 can match by name here, and the case of the name does not
  // matter.
  return Item->ReadID() == 0 && EqualsIgnoreCase(Item->ReadName(), name);
}

}  // namespace kdb
