// The session's user: login with its attempts and events, logout, the current-user stack that
// lets internal work run as the system user, the checks every operation runs first, the
// registries of database and store managers, collation names, the lock and statistics
// listings, statement logging, and the log events the session writes.
#include <cmath>
#include <utility>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_session.h"
#include "platform/os/ossystem.h"

namespace kdb {

namespace {

// Errors with this code are never logged by LogException.
constexpr int32_t RowLockErrorCode = 1005;
// Logged for exceptions that carry no engine error code, and raised by GetDatabaseManager when no
// manager can be had.
constexpr int32_t ForeignErrorCode = 9999;
constexpr Currency LogEventVersion = Currency::FromRaw(23800);  // 2.38
constexpr int32_t LogEventBuild = 2;
constexpr KStringView LogProductType = u"KDBLOCAL";

}  // namespace

// Puts the object's name into a template, as in "OPEN STORE %s"; the text serves the error
// messages of the checks below.
KString TKDBLocalSessionManager::OperationText(KStringView Template, const KString& Name) {
  return FormatText(Template, {Name});
}

// ---- Login and logout ------------------------------------------------------------------------

void TKDBLocalSessionManager::Login(const KString& UserName, const KString& Password) {
  // A failed login is logged and then rethrown unchanged. The precondition stands inside the try,
  // so a login on a session that is not open takes the same path, although LogEvent writes nothing
  // while the log is closed.
  try {
    CheckLoggedInPrecondition();
    WithConfigRead([&] { DoLoginAttempts(UserName, Password); });
  } catch (const std::exception& E) {
    LogException(E, FunctionLogin);
    throw;
  }
}

void TKDBLocalSessionManager::CheckLoggedInPrecondition() {
  // Without an open session there is no configuration to find a user in.
  if (!FInitialized || !ReadOpened()) RaiseLoginError(u"The session is not open");
}

// Clears the user, ID and name together, so that a refused login leaves no name behind for a later
// log event.
void TKDBLocalSessionManager::ClearLoginState() {
  FCurrentUser = nullptr;
  FCurrentUserID = 0;
  FCurrentUserName.clear();
}

// Tries the given name and password first if both are filled in; otherwise, and after each
// mismatch, DoLogin is asked for new ones. The parameters are copies because the loop overwrites
// them. The third mismatch raises, so a caller who passed credentials gets at most two more tries.
// If a user is already in effect, the loop is not entered and nothing changes.
void TKDBLocalSessionManager::DoLoginAttempts(KString UserName, KString Password) {
  bool given = !UserName.empty() && !Password.empty();
  bool carryOn = true;
  int32_t failures = 0;
  while (FCurrentUser == nullptr) {
    // DoLogin can end the loop in two ways: returning false is reported as wrong credentials, and
    // clearing carryOn as an aborted login.
    if (!given) given = DoLogin(UserName, Password, carryOn);
    if (!given) {
      ClearLoginState();
      RaiseLoginError(u"The user name or password is incorrect");
    }
    if (!carryOn) {
      ClearLoginState();
      RaiseLoginError(u"Login aborted");
    }
    // The candidate becomes the user in effect only once its password matched and its shared
    // lock is held: a refused or blocked login never reads as logged in.
    auto* candidate = dynamic_cast<TKDBUser*>(FConfig->ReadUsers()->FindByName(UserName, false));
    // An unknown name and a wrong password take the same path, so the outcome does not tell which
    // of the two was wrong.
    if (candidate != nullptr && candidate->Login(Password)) {
      try {
        FLockManager->LockObject(candidate, ltShared, -1);
      } catch (...) {
        ClearLoginState();
        throw;
      }
      // FLockedUser remembers whose shared lock is held. FCurrentUser cannot serve for that,
      // because SetCurrentUser changes it while internal work runs as another user.
      FLockedUser = candidate;
      FCurrentUser = candidate;
      FCurrentUserID = candidate->ReadID();
      FCurrentUserName = candidate->ReadName();
      try {
        LogEvent(lcInformation, FunctionLogin, 0, KString());
      } catch (...) {
        // A login whose event cannot be written is undone completely: lock, locked user and login
        // state go before the error is passed on.
        FLockManager->UnlockObject(candidate, ltShared);
        FLockedUser = nullptr;
        ClearLoginState();
        throw;
      }
      return;
    }
    ClearLoginState();
    // The refused pair is wiped so that DoLogin starts from empty values and the same pair is not
    // tried again.
    UserName.clear();
    Password.clear();
    if (++failures >= 3) RaiseLoginError(u"The maximum number of login attempts has been exceeded");
    given = false;
  }
}

// Releases the lock of the user who logged in, whoever is in effect at the moment. Without a login
// it does nothing, so it may be called twice.
void TKDBLocalSessionManager::Logout() {
  if (FLockedUser == nullptr) return;
  TKDBUser* user = FLockedUser;
  // Both pointers are cleared before the unlock, so the session counts as logged out even if the
  // unlock fails. FCurrentUserName stays as it is, and so the logout event still carries the
  // user's name.
  FLockedUser = nullptr;
  FCurrentUser = nullptr;
  try {
    FLockManager->UnlockObject(user, ltShared);
    LogEvent(lcInformation, FunctionLogout, 0, KString());
  } catch (const std::exception& E) {
    LogException(E, FunctionLogout);
    throw;
  }
}

void TKDBLocalSessionManager::RaiseLoginError(const KString& Msg) {
  throw EKDBException(ErrorLogin, FormatText(u"Login failed (%s)", {Msg}));
}

void TKDBLocalSessionManager::RaiseNotLoggedInError(const KString& OperationText) {
  throw EKDBException(
      ErrorNotLoggedIn,
      FormatText(u"A user must be logged in in order to perform this operation (%s)", {OperationText}));
}

void TKDBLocalSessionManager::RaiseAdministratorError(const KString& OperationText) {
  throw EKDBException(
      ErrorAdministrator,
      FormatText(u"Administrator privileges are required to perform this operation (%s)", {OperationText}));
}

void TKDBLocalSessionManager::RaiseConfigReadOnlyError(const KString& OperationText) {
  throw EKDBException(ErrorReadOnly,
                      FormatText(u"The %s %s is read-only and this operation cannot be performed (%s)",
                                 {u"configuration", FSettings->ReadConfigName(), OperationText}));
}

void TKDBLocalSessionManager::RaisePrivilegeError(const KString& OperationText) {
  throw EKDBException(
      ErrorPrivilege,
      FormatText(u"The current user does not have the proper privileges to perform this operation (%s)",
                 {OperationText}));
}

// ---- The user in effect ----------------------------------------------------------------------

KString TKDBLocalSessionManager::ReadCurrentUserName() {
  // While the stack is in use, its bottom entry is the user who was in effect before the first
  // push. With user A logged in and RunAsSystemUser active, this gives A's name, while
  // GetEffectiveUserName gives the system user's.
  if (FNumCurrentUsers > 0) return FCurrentUsers[0] != nullptr ? FCurrentUsers[0]->ReadName() : KString();
  return FCurrentUser != nullptr ? FCurrentUser->ReadName() : KString();
}

void TKDBLocalSessionManager::GetEffectiveUserName(KString& Name) const {
  Name = FCurrentUser != nullptr ? FCurrentUser->ReadName() : KString();
}

// Saves the user in effect without changing it; SetCurrentUser does the switch. FNumCurrentUsers
// is the depth of the stack, while the vector only grows and keeps its old slots for reuse. At
// depth 2 with two slots, it is resized to three and slot 2 is written.
void TKDBLocalSessionManager::PushCurrentUser() {
  if (static_cast<int32_t>(FCurrentUsers.size()) <= FNumCurrentUsers)
    FCurrentUsers.resize(FNumCurrentUsers + 1);
  FCurrentUsers[static_cast<size_t>(FNumCurrentUsers)] = FCurrentUser;
  ++FNumCurrentUsers;
  FCurrentUserName = ReadCurrentUserName();
}

// Restores the user saved by the matching push; on an empty stack it does nothing. The depth is
// lowered before the name is read, so after the last pop the name comes from FCurrentUser again.
void TKDBLocalSessionManager::PopCurrentUser() {
  if (FNumCurrentUsers <= 0) return;
  --FNumCurrentUsers;
  FCurrentUser = FCurrentUsers[static_cast<size_t>(FNumCurrentUsers)];
  FCurrentUserName = ReadCurrentUserName();
}

// The user saved last, that is, the one the next pop restores; null when the stack is empty.
TKDBUser* TKDBLocalSessionManager::PeekCurrentUser() const {
  return FNumCurrentUsers > 0 ? FCurrentUsers[static_cast<size_t>(FNumCurrentUsers - 1)] : nullptr;
}

// Replaces the user in effect without saving the old one, so push first if it must come back. The
// name is worked out again, but stays that of the bottom entry while the stack is in use.
void TKDBLocalSessionManager::SetCurrentUser(TKDBUser* User) {
  FCurrentUser = User;
  FCurrentUserName = ReadCurrentUserName();
}

// Null stands for the user in effect. With nobody logged in or no configuration the answer is
// false, so callers such as ResetJob then apply their system object check.
bool TKDBLocalSessionManager::IsSystemUser(TKDBUser* User) const {
  TKDBUser* tested = User != nullptr ? User : FCurrentUser;
  return tested != nullptr && FConfig != nullptr && tested == FConfig->ReadSystemUser();
}

bool TKDBLocalSessionManager::IsAdministratorUser(TKDBUser* EffectiveUser) const {
  TKDBUser* tested = EffectiveUser != nullptr ? EffectiveUser : FCurrentUser;
  return tested != nullptr && FConfig != nullptr && FConfig->IsAdministrator(tested);
}

// The user is restored on both paths, and calls may be nested because each has its own stack
// entry. The switch stands inside the try, so the push is undone even if setting the system user
// fails.
void TKDBLocalSessionManager::RunAsSystemUser(const std::function<void()>& Work) {
  PushCurrentUser();
  try {
    SetCurrentUser(FConfig->ReadSystemUser());
    Work();
  } catch (...) {
    PopCurrentUser();
    throw;
  }
  PopCurrentUser();
}

// ---- Checks ----------------------------------------------------------------------------------

void TKDBLocalSessionManager::CheckLoggedIn(const KString& OperationText) {
  if (FCurrentUser == nullptr) RaiseNotLoggedInError(OperationText);
}

void TKDBLocalSessionManager::CheckAdministrator(const KString& OperationText) {
  // A missing configuration counts as a refusal here, whereas CheckConfigReadOnly below lets the
  // operation pass without one.
  if (FConfig == nullptr || !FConfig->IsAdministrator(FCurrentUser)) RaiseAdministratorError(OperationText);
}

void TKDBLocalSessionManager::CheckConfigReadOnly(const KString& OperationText) {
  if (FConfig != nullptr && FConfig->ReadReadOnly()) RaiseConfigReadOnlyError(OperationText);
}

void TKDBLocalSessionManager::CheckPrivilege(TKDBPrivilegedConfigObject* Obj, int32_t PrivilegeToCheck,
                                             const KString& OperationText) {
  // The user in effect is tested, so work inside RunAsSystemUser is judged as the system user and
  // not as the one who logged in.
  if (!Obj->CheckPrivilege(FCurrentUser, PrivilegeToCheck)) RaisePrivilegeError(OperationText);
}

// ---- Registries ------------------------------------------------------------------------------

namespace {

// The manager registered under Object's handle; null when none.
TKDBHandleObject* RegisteredManager(TKDBHandleObjects& Registry, TKDBPrivilegedConfigObject& Object) {
  int32_t handle = Object.ReadManagerHandle();
  // Handle 0 means that the object has no manager, so the registry is not searched for it.
  return handle != 0 ? Registry.FindObject(handle) : nullptr;
}

// Registers a new manager of Object; the registry owns it from then on.
template <typename TManager>
TManager* RegisterManager(TKDBHandleObjects& Registry, TKDBPrivilegedConfigObject& Object,
                          std::unique_ptr<TManager> Manager) {
  // The unique_ptr lets go only after the registry has taken the manager, so a failing AddObject
  // still frees it. The handle then goes into the configuration object, where RegisteredManager
  // finds it on the next call.
  Registry.AddObject(Manager.get(), false);
  TManager* registered = Manager.release();
  Object.WriteManagerHandle(registered->ReadHandle());
  return registered;
}

// Unregisters and frees Object's manager; a reference to it in Watched is cleared first.
template <typename TManager>
void FreeManager(TKDBHandleObjects& Registry, TKDBPrivilegedConfigObject& Object, TManager*& Watched) {
  // The manager is looked up before the handle is zeroed, as the handle is the only way to it.
  // From then on the next open of the object makes a new manager.
  TKDBHandleObject* registered = RegisteredManager(Registry, Object);
  Object.WriteManagerHandle(0);
  if (registered == nullptr) return;
  // Watched is a session field such as FConfigDatabaseManager; left alone, it would point to freed
  // memory after the delete.
  if (registered == Watched) Watched = nullptr;
  Registry.RemoveObject(registered, false);
  delete registered;  // the registry owned it
}

}  // namespace

void TKDBLocalSessionManager::WithConfigRead(const std::function<void()>& Work) {
  // Stands outside the try, so EndRead is called only for a bracket that did begin. It then runs
  // once, whether Work returns or throws.
  FConfigManager->BeginRead();
  try {
    Work();
  } catch (...) {
    FConfigManager->EndRead();
    throw;
  }
  FConfigManager->EndRead();
}

TKDBSessionDatabaseManager* TKDBLocalSessionManager::FindOrMakeDatabaseManager(
    TKDBDatabaseContainer* Database) {
  // One manager serves a database for as long as it stays registered, so repeated opens in this
  // session share it. Null comes back when there is no factory or the factory makes nothing;
  // GetDatabaseManager turns that into an error.
  if (TKDBHandleObject* registered = RegisteredManager(ReadDatabaseManagers(), *Database))
    return static_cast<TKDBSessionDatabaseManager*>(registered);
  if (FManagerFactory == nullptr) return nullptr;
  // The database with this name, in any case, gets false as the factory's last argument; all
  // others get true.
  bool cursorCache = EqualsIgnoreCase(Database->ReadName(), KStringView(u"__Cursor__Cache"));
  std::unique_ptr<TKDBSessionDatabaseManager> manager = FManagerFactory->CreateDatabaseManager(
      *this, *Database,
      ReadEngineManager()->GetFileManagerForDatabase(Database->ReadInMemory(), Database->ReadName()),
      !cursorCache);
  if (!manager) return nullptr;
  return RegisterManager(ReadDatabaseManagers(), *Database, std::move(manager));
}

TKDBSessionDatabaseManager* TKDBLocalSessionManager::GetDatabaseManager(TKDBDatabaseContainer* Database) {
  if (TKDBSessionDatabaseManager* manager = FindOrMakeDatabaseManager(Database)) return manager;
  throw EKDBException(ForeignErrorCode, FormatText(u"The %s %s cannot be opened (%s)",
                                                   {Database->ReadTypeName(), Database->ReadName(),
                                                    u"No database manager is available"}));
}

// Unlike GetDatabaseManager it returns null when no manager can be made, and OpenStore raises the
// error for that.
TKDBStoreManager* TKDBLocalSessionManager::GetStoreManager(TKDBStore* Store) {
  if (TKDBHandleObject* registered = RegisteredManager(ReadStoreManagers(), *Store))
    return static_cast<TKDBStoreManager*>(registered);
  std::unique_ptr<TKDBStoreManager> manager = CreateStoreManager(Store);
  if (!manager) return nullptr;
  return RegisterManager(ReadStoreManagers(), *Store, std::move(manager));
}

// Passing FConfigDatabaseManager has it set to null if it is the manager being freed, and the
// methods here that test it for null then skip their work.
void TKDBLocalSessionManager::RemoveDatabaseManager(TKDBDatabaseContainer* Database) {
  FreeManager(ReadDatabaseManagers(), *Database, FConfigDatabaseManager);
}

void TKDBLocalSessionManager::RemoveStoreManager(TKDBStore* Store) {
  FreeManager(ReadStoreManagers(), *Store, FTemporaryStoreManager);
}

TKDBPrivilegedConfigObject* TKDBLocalSessionManager::FindVisible(TKDBPrivilegedConfigObjects* List,
                                                                 const KString& Name) {
  // The lookup is made for the user in effect, so the result can differ inside RunAsSystemUser.
  return static_cast<TKDBPrivilegedConfigObject*>(List->FindByName(Name, FCurrentUser, true));
}

TKDBDatabaseManager* TKDBLocalSessionManager::OpenDatabase(const KString& DatabaseName,
                                                           TKDBLockType DatabaseLockType) {
  try {
    CheckLoggedIn(OperationText(u"OPEN DATABASE %s", DatabaseName));
    // The bracket covers both finding the database and opening its manager, so the configuration
    // object stays valid until Open is done. The manager belongs to the registry and may be used
    // after the bracket; the caller gives it back through CloseDatabase and must not delete it.
    FConfigManager->BeginRead();
    TKDBDatabaseManager* manager = nullptr;
    try {
      auto* database =
          static_cast<TKDBDatabaseContainer*>(FindVisible(FConfig->ReadDatabases(), DatabaseName));
      manager = GetDatabaseManager(database);
      manager->Open(DatabaseLockType);
    } catch (...) {
      FConfigManager->EndRead();
      throw;
    }
    FConfigManager->EndRead();
    return manager;
  } catch (const std::exception& E) {
    LogException(E, FunctionOpenDatabase);
    throw;
  }
}

TKDBStoreManager* TKDBLocalSessionManager::OpenStore(const KString& StoreName, TKDBLockType StoreLockType,
                                                     bool LocalOnly) {
  try {
    CheckLoggedIn(OperationText(u"OPEN STORE %s", StoreName));
    TKDBStoreManager* manager = nullptr;
    WithConfigRead([&] {
      auto* store = static_cast<TKDBStore*>(FindVisible(FConfig->ReadStores(), StoreName));
      // With LocalOnly, a store of type 2 is refused before a manager is made for it.
      if (LocalOnly && store->ReadStoreType() == 2) RaiseRemoteStoreError(store);
      manager = GetStoreManager(store);
      if (manager == nullptr) RaiseStoreError(store->ReadName(), u"No store manager is available");
      manager->Open(StoreLockType);
    });
    return manager;
  } catch (const std::exception& E) {
    LogException(E, FunctionOpenStore);
    throw;
  }
}

void TKDBLocalSessionManager::CloseDatabase(TKDBDatabaseManager*& DatabaseManagerToClose) {
  // The caller's pointer is null before Close runs, so it cannot be used again even if Close
  // throws; a null pointer is accepted. The manager is closed but stays registered, and the next
  // open finds it again.
  TKDBDatabaseManager* manager = std::exchange(DatabaseManagerToClose, nullptr);
  if (manager != nullptr) manager->Close(false);
}

void TKDBLocalSessionManager::CloseStore(TKDBStoreManager*& StoreManagerToClose) {
  TKDBStoreManager* manager = std::exchange(StoreManagerToClose, nullptr);
  if (manager != nullptr) manager->Close(false);
}

void TKDBLocalSessionManager::FreeCachedStatementManagers(const KString& DatabaseName) {
  CheckLoggedIn(u"FREE CACHED STATEMENTS");
  FreeCachedManagers(DatabaseName);
}

void TKDBLocalSessionManager::FreeCachedProcedureManagers(const KString& DatabaseName) {
  CheckLoggedIn(u"FREE CACHED PROCEDURES");
  FreeCachedManagers(DatabaseName);
}

// An empty name means every database manager of the session. With a name, the database has to be
// found for the user in effect; if it has no manager yet, none is made, because there is no cache
// to clear.
void TKDBLocalSessionManager::FreeCachedManagers(const KString& DatabaseName) {
  // The database managers keep both caches and drop them together.
  auto clear = [](TKDBDatabaseManager& Manager) {
    // A closed manager is passed over, as is one that is not a TKDBCatalogFileOwner.
    if (!Manager.ReadOpened()) return;
    if (auto* owner = dynamic_cast<TKDBCatalogFileOwner*>(&Manager)) owner->ClearCachedManagers(true);
  };
  if (DatabaseName.empty()) {
    ForEachDatabaseManager(clear);
    return;
  }
  auto* database = static_cast<TKDBDatabaseContainer*>(FindVisible(FConfig->ReadDatabases(), DatabaseName));
  if (database->ReadManagerHandle() == 0) return;
  if (TKDBHandleObject* registered = ReadDatabaseManagers().FindObject(database->ReadManagerHandle()))
    clear(*static_cast<TKDBDatabaseManager*>(registered));
}

// ---- Collations ------------------------------------------------------------------------------

KString TKDBLocalSessionManager::GetCollationName(int32_t ID) {
  return Environment->GetCollationName(ID, FSettings->ReadCharacterSet());
}

KString TKDBLocalSessionManager::GetInformationCollationName(int32_t ID) {
  // Without an information collation set, the object's own collation is named. Otherwise the
  // chosen collation replaces it and only the flags are taken over from ID.
  if (FInformationCollation.empty()) return GetCollationName(ID);
  int32_t collation = FInformationCollationID;
  CopyCollationFlags(ID, collation);
  int32_t characterSet = FSettings->ReadCharacterSet();
  // "ANSI" and "UNI" name a character set rather than a collation: they force set 0 or 1, and
  // their stored collation ID is 0. Any other name keeps the session's character set.
  if (EqualsIgnoreCase(FInformationCollation, KStringView(u"ANSI"))) characterSet = 0;
  if (EqualsIgnoreCase(FInformationCollation, KStringView(u"UNI"))) characterSet = 1;
  return Environment->GetCollationName(collation, characterSet);
}

void TKDBLocalSessionManager::SetInformationCollation(const KString& CollationName) {
  WithConfigRead([&] {
    int32_t id = 0;
    // The three names without a configuration entry, empty, "ANSI" and "UNI", skip the lookup and
    // keep ID 0. An unknown name raises here, before either field is changed, so ID and name
    // always belong together.
    if (!CollationName.empty() && !EqualsIgnoreCase(CollationName, KStringView(u"ANSI")) &&
        !EqualsIgnoreCase(CollationName, KStringView(u"UNI")))
      id = FConfig->ReadCollations()->FindByName(CollationName, true)->ReadID();
    FInformationCollationID = id;
    FInformationCollation = CollationName;
  });
  // Open databases refresh their catalogs, so that texts built with the old collation name do not
  // linger.
  DatabaseCatalogsChanged();
  SetStatusMessage(u"information collation");
}

// ---- Lock and statistics listings --------------------------------------------------------------

void TKDBLocalSessionManager::ForEachUserDatabase(
    const std::function<void(TKDBSessionDatabaseManager&)>& Action) {
  ForEachDatabaseManager([&](TKDBSessionDatabaseManager& Manager) {
    // The configuration database is left out, so the lock and statistics listings cover only the
    // other databases.
    if (&Manager != FConfigDatabaseManager) Action(Manager);
  });
}

// Goes through all managers, the configuration database's included, but only open ones are
// refreshed.
void TKDBLocalSessionManager::DatabaseCatalogsChanged() {
  ForEachDatabaseManager([](TKDBSessionDatabaseManager& Manager) {
    if (Manager.ReadOpened()) Manager.RefreshCatalog();
  });
}

void TKDBLocalSessionManager::GetLocks() {
  // Each manager receives the session itself, so that it can report its locks back through it.
  // Nothing is removed from FLocks here.
  ForEachUserDatabase([this](TKDBSessionDatabaseManager& Manager) { Manager.CollectLocks(*this); });
}

void TKDBLocalSessionManager::GetStatistics() {
  ForEachUserDatabase([this](TKDBSessionDatabaseManager& Manager) { Manager.CollectStatistics(*this); });
}

void TKDBLocalSessionManager::ClearStatistics() {
  ForEachUserDatabase([](TKDBSessionDatabaseManager& Manager) { Manager.ClearStatistics(); });
}

// Appends one entry to FLocks. A Number of -1 means that the lock has no number, and the entry
// then keeps its default.
void TKDBLocalSessionManager::AddLock(const KString& DatabaseName, const KString& ObjectName,
                                      const KString& ObjectTypeName, int32_t Number, int32_t LockType) {
  auto entry = std::make_unique<TKDBLock>();
  entry->DatabaseName = DatabaseName;
  entry->ObjectName = ObjectName;
  entry->ObjectType = CapitalizeWords(ObjectTypeName);
  entry->LockType = LockType;
  if (Number != -1) entry->Number = Number;
  FLocks.push_back(std::move(entry));
}

void TKDBLocalSessionManager::AddObjectLocks(const KString& DatabaseName,
                                             const TKDBLockableConfigObject& Obj) {
  constexpr TKDBLockType order[] = {ltShared, ltExclusive, ltRead, ltWrite, ltTransaction};
  // An object held in several ways gives one entry per lock type: one with shared and write locks
  // adds two, shared first. The order of the array is the order in the listing.
  for (TKDBLockType lockType : order)
    if (Obj.Locked(lockType)) AddLock(DatabaseName, Obj.ReadName(), Obj.ReadTypeName(), -1, lockType);
}

// The share of hits as a fraction with two decimals. For 2 hits and 1 miss, 200 / 3 rounds to 67,
// which becomes raw 6700, or 0.67; 1 hit and 7 misses give 12.5, rounded to 13, or 0.13. The
// counts are added as long double, so two large values cannot overflow an int64_t. Without any
// access the result is zero, which also avoids the division by zero.
Currency TKDBLocalSessionManager::HitRatio(int64_t Hits, int64_t Misses) {
  long double total = static_cast<long double>(Hits) + static_cast<long double>(Misses);
  if (total <= 0) return Currency();
  // Hundredths, rounded half away from zero, as Currency's ten-thousandths.
  long double hundredths = std::round(static_cast<long double>(Hits) * 100.0L / total);
  return Currency::FromRaw(static_cast<int64_t>(hundredths) * 100);
}

// ---- Statement logging -----------------------------------------------------------------------

void TKDBLocalSessionManager::EnableStatementLogging(int32_t MinStatementExecutionTime,
                                                     int32_t MaxLoggedStatements) {
  const KString operation = u"ENABLE STATEMENT LOGGING";
  CheckLoggedIn(operation);
  CheckAdministrator(operation);
  // Statement logging is the process's, not the session's.
  TKDBEngineManagerSettings& settings = ReadEngineManager()->ReadSettings();
  settings.WriteStatementLogging(true);
  // For both numbers -1 means leave the present setting alone. The time is stored multiplied by
  // 1000, so 250 becomes 250000. The product is formed in 64 bits because 3000000, for example,
  // would already overflow a signed 32-bit integer.
  if (MinStatementExecutionTime != -1)
    settings.WriteMinStatementExecutionTime(
        static_cast<uint32_t>(static_cast<int64_t>(MinStatementExecutionTime) * 1000));
  if (MaxLoggedStatements != -1) settings.WriteMaxLoggedStatements(MaxLoggedStatements);
}

void TKDBLocalSessionManager::DisableStatementLogging() {
  const KString operation = u"DISABLE STATEMENT LOGGING";
  CheckLoggedIn(operation);
  CheckAdministrator(operation);
  ReadEngineManager()->ReadSettings().WriteStatementLogging(false);
}

void TKDBLocalSessionManager::LoadConfigurationTable(TKDBVirtualTableManager& TableManager) {
  // Without a configuration database manager the table is left as it is.
  if (FConfigDatabaseManager != nullptr) FConfigDatabaseManager->FillConfigurationTable(TableManager);
}

// ---- Log -------------------------------------------------------------------------------------

void TKDBLocalSessionManager::LogException(const std::exception& E, int32_t FunctionCode) {
  // A stop the progress handler asked for is no failure: a statement it stops logs nothing.
  if (dynamic_cast<const EKDBAbortException*>(&E) != nullptr) return;
  // Reporting a failure never replaces it: a log that cannot be written is passed over.
  try {
    if (const auto* engineError = dynamic_cast<const EKDBException*>(&E)) {
      // A row lock error returns before it is logged or marked.
      if (engineError->ErrorCode() == RowLockErrorCode) return;
      // A failure on its way out of nested calls (a routine or trigger calling itself unwinds
      // hundreds of them) is logged where it arose and once more by the outermost statement or
      // call, whose event tells where the work started: not at every call in between, each of
      // which would cost a forced write of the log.
      if (engineError->ReadLogged() && FEvaluator != nullptr && FEvaluator->ReadContext() != nullptr) return;
      // The mark is set only after LogEvent has returned. Callers catch by reference and rethrow
      // with a bare throw, so the same exception object, mark included, reaches the outer calls,
      // where the test above sees it.
      LogEvent(lcError, FunctionCode, engineError->ErrorCode(), engineError->ErrorMsg());
      engineError->MarkLogged();
    } else if (const auto* failure = dynamic_cast<const Exception*>(&E)) {
      // Exceptions from outside the engine's error class have no code of their own and share
      // ForeignErrorCode; a plain standard exception has its text converted from UTF-8.
      LogEvent(lcError, FunctionCode, ForeignErrorCode, failure->Message());
    } else {
      LogEvent(lcError, FunctionCode, ForeignErrorCode, FromUtf8(E.what()));
    }
  } catch (...) {
  }
}

void TKDBLocalSessionManager::LogEvent(int32_t EventCategory, int32_t EventFunctionCode,
                                       int32_t EventErrorCode, const KString& EventDescription) {
  // These two error codes are lowered to warnings before the filter, so whether they are logged
  // depends on the warning setting and not on the error setting.
  if (EventErrorCode == 1008 || EventErrorCode == 1010) EventCategory = lcWarning;
  // The range is tested first, so that only a valid category is cast to the enumeration and looked
  // up in the settings.
  if (EventCategory < lcInformation || EventCategory > lcError ||
      !LogCategoryIncluded(FSettings->ReadLogCategories(), static_cast<TKDBLogCategory>(EventCategory)))
    return;
  // Before the log is open (and after it closed) there is nowhere to write.
  if (FLogManager == nullptr || !FLogManager->ReadOpened()) return;
  // FEvent is one record that the session reuses for every event, so each field has to be written
  // each time; otherwise the value of the previous event would remain.
  FEvent->WriteCategory(EventCategory);
  FEvent->WriteFunctionCode(EventFunctionCode);
  FEvent->WriteErrorCode(EventErrorCode);
  FEvent->WriteDescription(EventDescription);
  FEvent->WriteDateTime(CurrentTimeStamp(false));
  FillLogEventHeader();
  FLogManager->LogEvent(*FEvent);
}

void TKDBLocalSessionManager::FillLogEventHeader() {
  FEvent->WriteVersion(LogEventVersion);
  FEvent->WriteBuild(LogEventBuild);
  FEvent->WriteProductType(LogProductType);
  // This name comes from ReadCurrentUserName, so an event written during RunAsSystemUser still
  // names the user who logged in.
  FEvent->WriteUserName(FCurrentUserName);
  FEvent->WriteProcessName(ReadProcessName());
  FEvent->WriteThreadID(os::ThreadID());
  FEvent->WriteSessionID(ReadHandle());
  FEvent->WriteSessionName(ReadName());
  FEvent->WriteSessionDescription(ReadDescription());
  FEvent->WriteAddress(KString());
  FEvent->WriteEncrypted(false);
}

// Never returns; the message names the module by its type and name, followed by Msg in brackets.
void TKDBLocalSessionManager::ModuleError(TKDBConfigObject* Module, const KString& Msg) {
  throw EKDBException(202, FormatText(u"An error occurred with the %s %s (%s)",
                                      {Module->ReadTypeName(), Module->ReadName(), Msg}));
}

}  // namespace kdb
