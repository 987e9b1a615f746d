// The local session's life: creation with its own settings, initialisation of the objects an
// open session owns, opening and closing of the configuration files, the configuration
// callbacks, the data type and collation lists, and the managers of the three configuration
// files. Every open step that ran is undone when a later one fails.
#include "engine/local/kdblocal_session.h"

#include <cstring>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_types.h"
#include "engine/local/kdblocal_cachedupdates.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_services.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_validator.h"
#include "platform/os/ossystem.h"
#include "platform/rtl/formatnum.h"

namespace kdb {

namespace {

// One row of the built-in type list. DataType alone does not tell rows apart: Char and VarChar are
// both 1 and differ by SubType, 130 against 0, so code that looks a type up needs the pair.
struct TDataTypeEntry {
  KStringView Name;
  KStringView Description;
  int32_t DataType;
  int32_t SubType;
};

// FillDataTypes adds the rows in this order. The SubType of an interval is the sum of the units it
// spans. With Day 128, Hour 64, Minute 32, Second 16 and MSecond 8, Day To Second is 128 + 64 + 32
// + 16 = 240. Year 4 and Month 2 add up to 6 for Year To Month. A new interval row has to keep to
// these sums.
constexpr TDataTypeEntry DataTypeEntries[] = {
    {u"Char", u"Fixed-length character type", 1, 130},
    {u"VarChar", u"Variable-length character type", 1, 0},
    {u"GUID", u"GUID type", 1, 140},
    {u"Byte", u"Fixed-length binary type", 2, 130},
    {u"VarByte", u"Variable-length binary type", 2, 0},
    {u"BLOB", u"Large variable-length binary object type", 3, 0},
    {u"CLOB", u"Large variable-length character object type", 3, 150},
    {u"Boolean", u"Boolean type", 4, 0},
    {u"SmallInt", u"Signed 16-bit integer type", 5, 0},
    {u"Integer", u"Signed 32-bit integer type", 6, 0},
    {u"BigInt", u"Signed 64-bit integer type", 7, 0},
    {u"Float", u"Double-precision floating point type", 8, 0},
    {u"Decimal", u"Fixed-point numeric type with a maximum scale of 4", 9, 0},
    {u"Date", u"Date type", 10, 0},
    {u"Time", u"Time type", 11, 0},
    {u"Timestamp", u"Date and time type", 12, 0},
    {u"Interval Year", u"Interval between two dates in years", 13, 4},
    {u"Interval Year To Month", u"Interval between two dates in years and months", 13, 6},
    {u"Interval Month", u"Interval between two dates in months", 13, 2},
    {u"Interval Day", u"Interval between two dates in days", 14, 128},
    {u"Interval Day To Hour", u"Interval between two dates in days and hours", 14, 192},
    {u"Interval Day To Minute", u"Interval between two dates in days, hours, and minutes", 14, 224},
    {u"Interval Day To Second", u"Interval between two dates in days, hours, minutes, and seconds", 14, 240},
    {u"Interval Day To MSecond",
     u"Interval between two dates in days, hours, minutes, seconds, and milliseconds", 14, 248},
    {u"Interval Hour", u"Interval between two dates and/or times in hours", 14, 64},
    {u"Interval Hour To Minute", u"Interval between two dates and/or times in hours and minutes", 14, 96},
    {u"Interval Hour To Second", u"Interval between two dates and/or times in hours, minutes, and seconds",
     14, 112},
    {u"Interval Hour To MSecond",
     u"Interval between two dates and/or times in hours, minutes, seconds, and milliseconds", 14, 120},
    {u"Interval Minute", u"Interval between two dates and/or times in minutes", 14, 32},
    {u"Interval Minute To Second", u"Interval between two dates and/or times in minutes and seconds", 14, 48},
    {u"Interval Minute To MSecond",
     u"Interval between two dates and/or times in minutes, seconds, and milliseconds", 14, 56},
    {u"Interval Second", u"Interval between two dates and/or times in seconds", 14, 16},
    {u"Interval Second To MSecond", u"Interval between two dates and/or times in seconds and milliseconds",
     14, 24},
    {u"Interval MSecond", u"Interval between two dates and/or times in milliseconds", 14, 8},
};

}  // namespace

// Joins the computer name, cut to its first 15 characters, and the process number with a colon. A
// 20-character name in process 4120 gives its first 15 characters followed by ":4120"; a name of
// 15 or fewer is left as it is.
KString LocalProcessName() {
  KString computer = os::ComputerName();
  if (computer.size() > 15) computer.resize(15);
  return computer + u":" + IntToStr(os::ProcessID());
}

// ---- Settings and the configuration file managers -------------------------------------------

TKDBLocalSessionEngineManagerSettings::TKDBLocalSessionEngineManagerSettings(
    TKDBEngineManager* EngineManager, TKDBLocalSessionManager* SessionManager)
    : TKDBEngineManagerSettings(nullptr), FSessionManager(SessionManager) {
  (void)EngineManager;  // the session's copy answers to its session, not to the engine
}

// "Closed" is judged by the session here, not by the engine: the settings count as in use from the
// moment the session is open. Without a session nothing is checked.
void TKDBLocalSessionEngineManagerSettings::CheckEngineClosed(const KString& Operation) {
  if (FSessionManager != nullptr && FSessionManager->ReadOpened()) RaiseEngineOpenError(Operation);
}

TKDBConfigLockManager::TKDBConfigLockManager(TKDBLockableObject* ConfigObjectToManage,
                                             TKDBFileManager* FileManagerToUse,
                                             TKDBLocalSessionManager* SessionManagerToUse)
    : TKDBLockManager(ConfigObjectToManage, FileManagerToUse), FSessionManager(SessionManagerToUse) {}

// The manager keeps the bare file name and the session works out the full one at each call, so
// disk, shared memory and isolated memory configurations need no difference here. The
// configuration and log managers do the same.
KString TKDBConfigLockManager::ReadFullFileName() {
  return FSessionManager->FullConfigFileName(ReadFileName());
}

TKDBConfigManager::TKDBConfigManager(TKDBConfig* ConfigObjectToManage, TKDBLockManager* LockManagerToUse,
                                     TKDBFileManager* FileManagerToUse,
                                     TKDBLocalSessionManager* SessionManagerToUse)
    : TKDBConfigObjectManager(ConfigObjectToManage, LockManagerToUse, FileManagerToUse),
      FSessionManager(SessionManagerToUse) {}

KString TKDBConfigManager::ReadFullFileName() {
  return FSessionManager->FullConfigFileName(ReadFileName());
}

KString TKDBConfigManager::ReadFullBackupCopyFileName() {
  return FSessionManager->FullConfigFileName(ReadBackupCopyFileName());
}

void TKDBConfigManager::DoFileRecovered() {
  FSessionManager->ConfigFileRecovered();
}

// This digest, the signature check and the password digest below are read from the session's own
// settings, which its constructor filled from the engine's.
const TKDBDigest& TKDBConfigManager::GetEngineSignatureDigest() {
  return FSessionManager->ReadSettings().ReadSignatureDigest();
}

bool TKDBConfigManager::ValidateSignature(const TKDBDigest& DigestToValidate) {
  return FSessionManager->ReadSettings().ValidateSignature(DigestToValidate);
}

const TKDBDigest& TKDBConfigManager::GetEnginePasswordDigest() {
  return FSessionManager->ReadSettings().ReadEncryptionPasswordDigest();
}

TKDBLocalLogManager::TKDBLocalLogManager(TKDBLog* LogToManage, TKDBLockManager* LockManagerToUse,
                                         TKDBFileManager* FileManagerToUse,
                                         TKDBLocalSessionManager* SessionManagerToUse)
    : TKDBLogManager(LogToManage, LockManagerToUse, FileManagerToUse), FSessionManager(SessionManagerToUse) {}

KString TKDBLocalLogManager::ReadFullFileName() {
  return FSessionManager->FullConfigFileName(ReadFileName());
}

// ---- Creation --------------------------------------------------------------------------------

TKDBLocalSessionManager::TKDBLocalSessionManager(TKDBEngineManager* EngineManagerToUse, bool AcquireLock,
                                                 bool CreateConfigInformation,
                                                 TKDBExecutionServices* ExecutionServicesToUse)
    : TKDBEngineSessionManager(EngineManagerToUse, AcquireLock),
      FSettings(std::make_unique<TKDBLocalSessionEngineManagerSettings>(EngineManagerToUse, this)),
      FCreateConfigInformation(CreateConfigInformation),
      FOwnExecution(ExecutionServicesToUse == nullptr ? std::make_unique<TKDBNoExecutionServices>()
                                                      : nullptr),
      FExecution(ExecutionServicesToUse != nullptr ? ExecutionServicesToUse : FOwnExecution.get()),
      FTableServices(std::make_unique<TKDBLocalTableServices>(this)) {
  // From here on the session reads FSettings for its own work. In the initialiser list above,
  // FExecution may take its value from FOwnExecution.get(), so FOwnExecution must stay declared
  // before FExecution in the class: members are initialised in order of declaration.
  FSettings->Assign(&EngineManagerToUse->ReadSettings());
}

TKDBLocalSessionManager::~TKDBLocalSessionManager() {
  try {
    // The qualified name says which Close runs: a derived class's part is already destroyed at
    // this point. After a TKDBMixedSessionManager has closed itself in its own destructor, this
    // call finds the session closed and returns at once.
    TKDBLocalSessionManager::Close();
  } catch (...) {
    // A destructor never throws; the objects are freed whatever closing met.
  }
}

TKDBMixedSessionManager::~TKDBMixedSessionManager() {
  try {
    Close();
  } catch (...) {
    // As above: closing while the whole object still exists.
  }
}

std::unique_ptr<TKDBStoreManager> TKDBMixedSessionManager::CreateStoreManager(TKDBStore* Store) {
  // Remote stores need a bridge to another engine, which this system does not have.
  if (Store->ReadStoreType() == 2) RaiseStoreError(Store->ReadName(), u"A remote store is not available");
  return TKDBLocalSessionManager::CreateStoreManager(Store);
}

std::unique_ptr<TKDBStoreManager> TKDBLocalSessionManager::CreateStoreManager(TKDBStore* Store) {
  // No factory means no store managers, and null is the answer rather than an exception.
  // OpenTemporaryStore accepts a null manager and leaves the temporary store unopened.
  if (FManagerFactory == nullptr) return nullptr;
  return FManagerFactory->CreateLocalStoreManager(*this, *Store,
                                                  ReadEngineManager()->GetFileManagerForStore());
}

// ---- File names ------------------------------------------------------------------------------

KString TKDBLocalSessionManager::FullConfigFileName(const KString& FileName) {
  // On disk a file lies in the configuration's folder. The path comes from FConfig once that
  // exists and from the settings before then. The separator is added if missing, so a folder
  // "C:\data" and a file "a.b" give "C:\data\a.b".
  if (!FSettings->ReadConfigMemory()) {
    KString folder = FConfig ? FConfig->ReadPath() : FSettings->ReadConfigPath();
    return AddTrailingBackslash(folder) + FileName;
  }
  // An isolated memory configuration gets a prefix of its own per session. Process "PC1:4120",
  // handle 7 and session "Main" turn "a.b" into "PC1:4120\7\Main\a.b". OpenFiles builds the path
  // of the configuration database from the same three parts.
  if (FSettings->ReadConfigMemorySessionIsolation())
    return AddTrailingBackslash(ReadProcessName()) + AddTrailingBackslash(IntToStr(ReadHandle())) +
           AddTrailingBackslash(ReadName()) + FileName;
  // Without isolation the bare name is the whole name, so sessions on the same memory file manager
  // meet in the same files. This is why CloseFiles drops files only for isolated configurations.
  return FileName;
}

// ---- Initialisation --------------------------------------------------------------------------

void TKDBLocalSessionManager::CheckConfigPath() {
  // A path of nothing but spaces counts as empty. A configuration in memory needs no path and
  // passes.
  if (!FSettings->ReadConfigMemory() && TrimChar(FSettings->ReadConfigPath(), u' ').empty())
    RaiseConfigPathError(u"The configuration path is empty");
}

void TKDBLocalSessionManager::RaiseConfigPathError(const KString& Msg) {
  throw EKDBException(ErrorConfigPath, Msg);
}

void TKDBLocalSessionManager::Initialize() {
  // Open calls this every time, so a second call must do nothing. FinalizeObjects clears the flag,
  // and the next Open then builds a fresh set of objects.
  if (FInitialized) return;
  CheckConfigPath();
  // Objects are made in the order in which they need each other. Whatever fails in between,
  // FinalizeObjects frees the part already made and the caller gets the original exception. The
  // path check stands before the try because nothing exists yet that would have to be freed.
  try {
    const TKDBEngineManagerSettings& settings = *FSettings;
    FEvaluator = std::make_unique<TKDBLocalExprEvaluator>(settings.ReadCharacterSet(), *FExecution);
    FEvaluator->WriteBuilderSession(this);
    FContext = std::make_unique<TKDBEvaluatorContext>();
    // The context's callbacks hold a bare pointer to this session. That is sound because the
    // session owns the context and frees it in FinalizeObjects.
    FContext->FOnProgress = [this](int32_t PercentDone, bool& Continue) {
      Continue = SetProgress(PercentDone);
    };
    FContext->FOnStatusMessage = [this](const KString& Msg, bool UserStatus) {
      StatusMessage(Msg, UserStatus);
    };
    FContext->FOnLogMessage = [this](const KString& Msg) { LogMessage(Msg); };

    FCompressionManager = std::make_unique<TKDBCompressionManager>();
    FParser = std::make_unique<TKDBExprParser>();
    // A long text is parsed under the session's progress, as a long scan runs under it.
    FParser->WriteOnProgress([this] { return CheckProgressInterval(); });
    FValidater = std::make_unique<TKDBExprValidater>();
    FBuilder = std::make_unique<TKDBExprBuilder>();

    FConfig = std::make_unique<TKDBConfig>();
    FConfig->WriteName(settings.ReadConfigName());
    FConfig->WriteCharacterSet(settings.ReadCharacterSet());
    FConfig->WritePath(settings.ReadConfigPath());
    FConfig->WriteCacheModuleLibraries(settings.ReadCacheModuleLibraries());
    // The configuration borrows the parser, validater and builder as plain pointers.
    // FinalizeObjects therefore frees the configuration before these three.
    FConfig->WriteParser(FParser.get());
    FConfig->WriteValidater(FValidater.get());
    FConfig->WriteBuilder(FBuilder.get());
    WireConfigCallbacks();

    // The file manager belongs to the engine and is chosen by whether the configuration lives in
    // memory. The session borrows it, so FinalizeObjects merely forgets the pointer.
    FConfigFileManager = ReadEngineManager()->GetConfigFileManager(settings.ReadConfigMemory());
    FillDataTypes();
    FillCollations();
    // The built-in types and collations were put in by the session itself. Clearing the flag keeps
    // them from counting as a change to the configuration.
    FConfig->WriteModified(false);

    FLockManager = std::make_unique<TKDBConfigLockManager>(FConfig.get(), FConfigFileManager, this);
    FLockManager->WriteFileName(settings.ReadConfigName() + settings.ReadLockExtension());

    FConfigManager =
        std::make_unique<TKDBConfigManager>(FConfig.get(), FLockManager.get(), FConfigFileManager, this);
    FConfigManager->Initialize();
    FConfigManager->WriteFileName(settings.ReadConfigName() + settings.ReadConfigExtension());
    // Built from the file name set one line above, so the two lines cannot change places. A
    // configuration name "cfg" with extension ".x" and copy extension ".y" gives the file "cfg.x"
    // and the backup "cfg.x.y".
    FConfigManager->WriteBackupCopyFileName(FConfigManager->ReadFileName() + settings.ReadCopyExtension());
    // This can fire while the files are still being opened, before OpenConfigDatabase has set
    // FConfigDatabaseManager, hence the null check. The argument is false for a change to the
    // configuration and true in the log's callback further down.
    FConfigManager->WriteConfigObjectChanged([this](TKDBLockableConfigObject*) {
      if (ReadLoggedIn() && FConfigDatabaseManager != nullptr)
        FConfigDatabaseManager->ConfigurationTablesChanged(false);
    });
    FConfigManager->WriteOnSaveConfigObject([this](TKDBLockableConfigObject*) {
      // The engine's catalog version is put on the configuration at each save, so the file carries
      // the version of the engine that wrote it last. Unlike the change callback above, this one
      // does not ask whether a user is logged in.
      FConfig->WriteVersion(ReadEngineManager()->ReadCatalogVersion());
      // This session's own change shows at its next read like anyone else's.
      if (FConfigDatabaseManager != nullptr) FConfigDatabaseManager->ConfigurationTablesChanged(false);
    });

    FLog = std::make_unique<TKDBLog>(FConfig.get());
    FLogManager =
        std::make_unique<TKDBLocalLogManager>(FLog.get(), FLockManager.get(), FConfigFileManager, this);
    FLogManager->WriteFileName(settings.ReadConfigName() + settings.ReadLogExtension());
    FLogManager->WriteMaximumFileSize(settings.ReadMaximumLogFileSize());
    FLogManager->WriteLogEventsChanged([this](TKDBLockableObject*) {
      if (ReadLoggedIn() && FConfigDatabaseManager != nullptr)
        FConfigDatabaseManager->ConfigurationTablesChanged(true);
    });
    FEvent = std::make_unique<TKDBLogEvent>(FLogManager.get());

    // FinalizeObjects leaves these fields alone, so a session that is opened again would otherwise
    // start with values from its last run. FInitialized is set last, once everything before it has
    // succeeded.
    FBackupsStore.clear();
    FFilesStore.clear();
    FUpdatesStore.clear();
    FMigrator.clear();
    FInformationCollation.clear();
    FInformationCollationID = 0;
    FConfigRecovered = false;
    FInitialized = true;
  } catch (...) {
    FinalizeObjects();
    throw;
  }
}

// Frees in roughly the reverse order of creation, so that each object goes before the ones it
// borrows: the event before the log manager, the managers before the log, the configuration and
// the lock manager they were given. Each line also works on a null pointer, which lets a half-done
// Initialize call this. The user pointers are cleared before the configuration is freed.
void TKDBLocalSessionManager::FinalizeObjects() {
  FEvent.reset();
  FLogManager.reset();
  FLog.reset();
  FConfigManager.reset();
  FLockManager.reset();
  FCurrentUser = nullptr;
  FLockedUser = nullptr;
  FCurrentUsers.clear();
  FNumCurrentUsers = 0;
  FConfig.reset();
  FBuilder.reset();
  FValidater.reset();
  FParser.reset();
  FCompressionManager.reset();
  FContext.reset();
  FEvaluator.reset();
  FConfigFileManager = nullptr;
  FInitialized = false;
}

void TKDBLocalSessionManager::FillDataTypes() {
  TKDBDataTypes* list = FConfig->ReadDataTypes();
  for (const TDataTypeEntry& entry : DataTypeEntries) {
    auto dataType = list->GetNewObjectAs<TKDBDataType>();
    dataType->WriteName(entry.Name);
    dataType->WriteDescription(entry.Description);
    dataType->WriteDataType(entry.DataType);
    dataType->WriteSubType(entry.SubType);
    list->Add(std::move(dataType));
  }
}

// The binary collation with ID 0 goes in first and is there even without an Environment. Its name,
// "UNI" or "ANSI", follows the character set, so FConfig must have its character set before this
// runs. Since it is first, a locale whose short name equals it is left out by the duplicate check
// below.
void TKDBLocalSessionManager::FillCollations() {
  TKDBCollations* list = FConfig->ReadCollations();
  bool unicode = FConfig->ReadCharacterSet() == CharacterSetUnicode;
  auto binary = list->GetNewObjectAs<TKDBCollation>();
  binary->WriteID(0);
  binary->WriteName(unicode ? u"UNI" : u"ANSI");
  binary->WriteDescription(unicode ? u"Unicode (Binary)" : u"ANSI (Binary)");
  list->Add(std::move(binary));
  if (Environment == nullptr) return;
  for (int32_t index = 0; index < Environment->ReadNumLocales(); ++index) {
    const TKDBLocale* locale = Environment->ReadLocales(index);
    // The first locale with a short name wins; later ones of the same name are left out.
    if (list->FindByName(locale->ReadShortName(), false) != nullptr) continue;
    auto collation = list->GetNewObjectAs<TKDBCollation>();
    collation->WriteID(locale->ReadID());
    collation->WriteName(locale->ReadShortName());
    collation->WriteDescription(locale->ReadName());
    list->Add(std::move(collation));
  }
}

void TKDBLocalSessionManager::WireConfigCallbacks() {
  TKDBConfig& config = *FConfig;
  // The first matching type decides. A removed database or store loses its own manager; for a
  // privileged schema object every registered database manager is told, not just the one whose
  // database held it.
  config.WriteOnObjectRemoved([this](TKDBConfigObject* Obj) {
    if (auto* database = dynamic_cast<TKDBDatabaseContainer*>(Obj)) {
      RemoveDatabaseManager(database);
    } else if (auto* store = dynamic_cast<TKDBStore*>(Obj)) {
      RemoveStoreManager(store);
    } else if (auto* schemaObject = dynamic_cast<TKDBPrivilegedSchemaObject*>(Obj)) {
      ForEachDatabaseManager([schemaObject](TKDBSessionDatabaseManager& Manager) {
        Manager.SchemaObjectRemoved(*schemaObject);
      });
    }
  });
  WireCatalogCallbacks();
  config.WriteOnModuleLoad([this](TKDBModule* Module) {
    // A session that already holds the module exclusively takes no shared lock on top. Unloading
    // and a failed load test the same two conditions, so they give back a shared lock only where
    // one is held without an exclusive one.
    if (!Module->Locked(ltExclusive)) FLockManager->LockObject(Module, ltShared, -1);
  });
  config.WriteOnModuleUnload([this](TKDBModule* Module) {
    if (!Module->Locked(ltExclusive) && Module->Locked(ltShared))
      FLockManager->UnlockObject(Module, ltShared);
  });
  config.WriteOnModuleLoadError([this](TKDBModule* Module, const Exception& LoadException) {
    if (!Module->Locked(ltExclusive) && Module->Locked(ltShared))
      FLockManager->UnlockObject(Module, ltShared);
    LogException(LoadException, 1);
  });
  // One entry serves several requests, told apart by Kind. Data is a buffer address, a text
  // address or a plain number, and Size carries the room in the buffer or the answer.
  config.WriteOnModuleCallback([this](TKDBModule*, int32_t Kind, intptr_t Data, int32_t& Size) {
    bool unicode = FConfig->ReadCharacterSet() == CharacterSetUnicode;
    auto answerText = [&](const KString& Text) {
      // Lengths are in bytes and count no terminating null. A caller asks twice: with Data 0 it
      // learns the length in Size, then it passes a buffer of that size. A 12-character text needs
      // 24 bytes in Unicode; in ANSI the length is that of the converted text. If Size is too
      // small, nothing is copied.
      std::string ansi = unicode ? std::string() : Environment->MapStringToAnsi(Text, 0);
      int32_t length = unicode ? static_cast<int32_t>(Text.size() * 2) : static_cast<int32_t>(ansi.size());
      if (Data == 0) {
        Size = length;
      } else if (Size >= length) {
        std::memcpy(reinterpret_cast<void*>(Data),
                    unicode ? static_cast<const void*>(Text.data()) : ansi.data(),
                    static_cast<size_t>(length));
      }
    };
    auto readText = [&]() -> KString {
      // A zero address reads as an empty text. Otherwise the text must end with a null and be in
      // the configuration's character set, because its length is not passed.
      if (Data == 0) return KString();
      if (unicode) return KString(reinterpret_cast<const char16_t*>(Data));
      return Environment->MapStringToUnicode(reinterpret_cast<const char*>(Data), 0);
    };
    switch (Kind) {
      case 1:
        answerText(FSettings->ReadConfigPath());
        break;
      case 2:
        answerText(FSettings->ReadTempTablesPath());
        break;
      case 3:
        // Here Data is the percentage itself, not an address, and Size returns whether to go on: 1
        // for yes, 0 for no.
        Size = SetProgress(static_cast<int32_t>(Data)) ? 1 : 0;
        break;
      case 4:
        StatusMessage(readText(), true);
        break;
      case 5:
        LogMessage(readText());
        break;
      default:
        break;
    }
  });
  config.WriteOnGetCollationName([this](int32_t ID) { return GetCollationName(ID); });
  config.WriteOnGetInformationCollationName([this](int32_t ID) { return GetInformationCollationName(ID); });
}

void TKDBLocalSessionManager::WireCatalogCallbacks() {
  // Without a factory the catalog callbacks are left unset, as no database manager could serve
  // them.
  if (FManagerFactory == nullptr) return;
  TKDBConfig& config = *FConfig;
  // A database without a catalog file (or without a manager) has no bracket to run.
  auto catalogOf = [this](TKDBDatabaseContainer* Database) -> TKDBSessionDatabaseManager* {
    TKDBSessionDatabaseManager* manager = FindOrMakeDatabaseManager(Database);
    return manager != nullptr && manager->ReadCatalogManager() != nullptr ? manager : nullptr;
  };
  // Begin: the database opens shared, then its catalog bracket begins; a failed begin closes it.
  auto begin = [catalogOf](TKDBDatabaseContainer* Database, void (TKDBConfigObjectManager::*Step)()) {
    TKDBSessionDatabaseManager* manager = catalogOf(Database);
    if (manager == nullptr) return;
    // Opening stands outside the try: if it fails there is nothing to close. Each successful begin
    // leaves the database open once, and the matching end closes it. Begin and end must therefore
    // stay paired, and both do nothing for a database without a catalog manager.
    manager->Open(ltShared);
    try {
      (manager->ReadCatalogManager()->*Step)();
    } catch (...) {
      manager->Close(false);
      throw;
    }
  };
  // End: the bracket ends, then the database is closed again, also when ending failed.
  auto end = [catalogOf](TKDBDatabaseContainer* Database, void (TKDBConfigObjectManager::*Step)()) {
    TKDBSessionDatabaseManager* manager = catalogOf(Database);
    if (manager == nullptr) return;
    try {
      (manager->ReadCatalogManager()->*Step)();
    } catch (...) {
      manager->Close(false);
      throw;
    }
    manager->Close(false);
  };
  config.WriteOnBeginReadCatalog(
      [begin](TKDBDatabaseContainer* Database) { begin(Database, &TKDBConfigObjectManager::BeginRead); });
  config.WriteOnBeginUpdateCatalog(
      [begin](TKDBDatabaseContainer* Database) { begin(Database, &TKDBConfigObjectManager::BeginUpdate); });
  config.WriteOnEndReadCatalog(
      [end](TKDBDatabaseContainer* Database) { end(Database, &TKDBConfigObjectManager::EndRead); });
  config.WriteOnCancelUpdateCatalog(
      [end](TKDBDatabaseContainer* Database) { end(Database, &TKDBConfigObjectManager::CancelUpdate); });
  config.WriteOnEndUpdateCatalog(
      [end](TKDBDatabaseContainer* Database) { end(Database, &TKDBConfigObjectManager::EndUpdate); });
}

void TKDBLocalSessionManager::SetSystemPath(TKDBConfigObject* Obj, const KString& Path) {
  // The paths of the configuration database and the temporary store belong to this session, not to
  // the stored configuration. The modified flag is put back to what it was, so setting them
  // neither marks the configuration as changed nor hides a change already there.
  bool modified = FConfig->ReadModified();
  if (auto* database = dynamic_cast<TKDBDatabaseContainer*>(Obj)) database->WritePath(Path);
  if (auto* store = dynamic_cast<TKDBStore*>(Obj)) store->WritePath(Path);
  FConfig->WriteModified(modified);
}

// ---- Opening and closing ---------------------------------------------------------------------

void TKDBLocalSessionManager::Open(const KString& SessionProcessName, const KString& SessionName,
                                   const KString& SessionDescription) {
  // Opening an open session does nothing, and the new names are ignored.
  if (ReadOpened()) return;
  Initialize();
  TKDBEngineSessionManager::Open(SessionProcessName, SessionName, SessionDescription);
  try {
    OpenFiles();
  } catch (...) {
    // The cleanup steps run one by one even if one of them fails. Their failures are not raised:
    // the caller gets the exception that stopped the opening.
    TKDBFirstFailure cleanup;
    cleanup.Run([this] { CloseFiles(); });
    cleanup.Run([this] { TKDBEngineSessionManager::Close(); });
    FinalizeObjects();
    throw;
  }
}

void TKDBLocalSessionManager::OpenFiles() {
  // The lock manager opens first because the configuration and log managers were both built on it.
  // CloseFiles closes it last for the same reason.
  FLockManager->Open();
  FConfigManager->Open();
  FLogManager->Open();
  // The configuration file is opened before the log, so a recovery met there cannot be logged on
  // the spot. The flag carries it to this point, and clearing it first keeps the warning to one.
  if (FConfigRecovered) {
    FConfigRecovered = false;
    LogEvent(lcWarning, 0, 0,
             FormatText(u"The configuration file %s was damaged and was restored from its backup copy",
                        {FConfigManager->ReadFullFileName()}));
  }
  SetSystemPath(FConfig->ReadConfigDatabase(),
                AddTrailingBackslash(ReadProcessName()) + AddTrailingBackslash(IntToStr(ReadHandle())) +
                    AddTrailingBackslash(ReadName()) + FConfig->ReadConfigDatabase()->ReadName());
  SetSystemPath(FConfig->ReadTemporaryStore(), FSettings->ReadTempTablesPath());
  OpenConfigDatabase();
  if (FCreateConfigInformation && FConfigDatabaseManager != nullptr)
    FConfigDatabaseManager->CreateConfigurationTables();
  OpenTemporaryStore();
}

void TKDBLocalSessionManager::OpenConfigDatabase() {
  TKDBSessionDatabaseManager* manager = FindOrMakeDatabaseManager(FConfig->ReadConfigDatabase());
  if (manager == nullptr) return;
  // Set before opening, so that if Open fails CloseFiles still finds the manager and can drop the
  // configuration database. Until this line the field is null, and the callbacks set in Initialize
  // check for that.
  FConfigDatabaseManager = manager;
  FConfigDatabaseManager->Open(ltShared);
}

void TKDBLocalSessionManager::OpenTemporaryStore() {
  TKDBStoreManager* manager = GetStoreManager(FConfig->ReadTemporaryStore());
  if (manager == nullptr) return;
  FTemporaryStoreManager = manager;
  FTemporaryStoreManager->Open(ltShared);
}

void TKDBLocalSessionManager::Close() {
  if (!ReadOpened()) return;
  // Logout comes first, while the files are still open. A failing step does not keep the later
  // ones from running, and the objects are freed before the first failure is raised, so the
  // session ends closed either way.
  TKDBFirstFailure steps;
  steps.Run([this] { Logout(); });
  steps.Run([this] { CloseFiles(); });
  steps.Run([this] { TKDBEngineSessionManager::Close(); });
  FinalizeObjects();
  steps.Raise();
}

void TKDBLocalSessionManager::ForEachDatabaseManager(
    const std::function<void(TKDBSessionDatabaseManager&)>& Action) {
  // Handle 0 starts the walk; NextObject moves the handle and the object on together until it
  // returns false.
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  // The registry holds only what FindOrMakeDatabaseManager registered.
  while (ReadDatabaseManagers().NextObject(handle, object))
    Action(*static_cast<TKDBSessionDatabaseManager*>(object));
}

void TKDBLocalSessionManager::CloseFiles() {
  // Runs for a normal Close and after an opening that broke off midway, so each part checks for
  // what may not exist. The order goes from users to what they use: statements, cursors,
  // databases, stores, modules, then the files.
  TKDBFirstFailure steps;
  // Prepared managers go before cursors everywhere: a statement of one database may hold a
  // cursor of another.
  for (auto reset :
       {&TKDBSessionDatabaseManager::ResetPreparedManagers, &TKDBSessionDatabaseManager::ResetCursors})
    steps.Run([this, reset] {
      // With databases A and B, one round resets the prepared managers of A and B and the next
      // round their cursors. Resetting both kinds per database would free A's cursors while a
      // statement of B might still use one.
      ForEachDatabaseManager([reset](TKDBSessionDatabaseManager& Manager) { (Manager.*reset)(); });
    });
  // The cursors owned the cache cursors: the cache session can go now.
  steps.Run([this] { CloseCachedUpdatesManager(); });
  steps.Run([this] {
    ForEachDatabaseManager([](TKDBSessionDatabaseManager& Manager) {
      if (Manager.ReadOpened()) Manager.Close(true);
    });
  });
  steps.Run([this] {
    int32_t handle = 0;
    TKDBHandleObject* object = nullptr;
    while (ReadStoreManagers().NextObject(handle, object)) {
      auto* store = static_cast<TKDBStoreManager*>(object);
      if (store->ReadOpened()) store->Close(true);
    }
  });
  if (FConfigDatabaseManager != nullptr)
    steps.Run([this] { FConfigDatabaseManager->DropConfigurationDatabase(); });
  // Text indexes opened their filters' and generators' modules on first use; the libraries'
  // references go before the configuration does.
  if (FConfig) {
    steps.Run([this] { FConfig->ReadTextFilters()->CloseModules(); });
    steps.Run([this] { FConfig->ReadWordGenerators()->CloseModules(); });
  }
  // The pointer is cleared before the objects are freed, because change callbacks reach the
  // manager through it and test it for null.
  steps.Run([this] {
    // Nothing reaches the Configuration database's manager once it is freed.
    FConfigDatabaseManager = nullptr;
    ReadDatabaseManagers().FreeObjects();
  });
  steps.Run([this] { ReadStoreManagers().FreeObjects(); });
  // Libraries go while the lock manager can still give their shared locks back.
  if (FConfig) steps.Run([this] { FConfig->UnloadAllModules(); });
  FTemporaryStoreManager = nullptr;
  if (FConfig) {
    // The catalog objects live on until FinalizeObjects, but their managers are gone. Handle 0
    // keeps a database or store from pointing at a freed manager.
    for (int32_t index = 0; index < FConfig->ReadDatabases()->ReadCount(); ++index)
      static_cast<TKDBDatabaseContainer*>(FConfig->ReadDatabases()->GetObject(index))->WriteManagerHandle(0);
    for (int32_t index = 0; index < FConfig->ReadStores()->ReadCount(); ++index)
      static_cast<TKDBStore*>(FConfig->ReadStores()->GetObject(index))->WriteManagerHandle(0);
  }
  // Nobody else can reach the files of an isolated memory configuration: they go with it.
  bool dropFiles = FSettings->ReadConfigMemory() && FSettings->ReadConfigMemorySessionIsolation();
  // The configuration and the log go before the lock manager they work through. Dropping happens
  // only when both settings hold; a shared memory configuration is closed and its files stay for
  // other sessions.
  if (FConfigManager)
    steps.Run([this, dropFiles] { dropFiles ? FConfigManager->Drop() : FConfigManager->Close(); });
  if (FLogManager) steps.Run([this, dropFiles] { dropFiles ? FLogManager->Drop() : FLogManager->Close(); });
  if (FLockManager)
    steps.Run([this, dropFiles] { dropFiles ? FLockManager->Drop() : FLockManager->Close(); });
  steps.Raise();
}

// ---- Base operations -------------------------------------------------------------------------

uint32_t TKDBLocalSessionManager::GetTickCount() {
  return Environment->ReadTickCount();
}

uint32_t TKDBLocalSessionManager::CalcElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) {
  return Environment->CalcElapsedTime(BeginTicks, EndTicks);
}

int32_t TKDBLocalSessionManager::ReadThreadID() {
  return os::ThreadID();
}

}  // namespace kdb
