// The engine manager's life (file managers opened and reset, sessions freed at close), its
// timestamps, and the registry of session managers with its walks and searches, which never
// wait for a busy session while holding the engine lock.
#include "engine/base/kdbenginemgr.h"

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenginemgr_guard.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

// ---- TKDBEngineSessionManager ----------------------------------------------------------------

TKDBEngineSessionManager::TKDBEngineSessionManager(TKDBEngineManager* EngineManagerToUse, bool AcquireLock)
    : FEngineManager(EngineManagerToUse) {
  FEngineManager->RegisterSessionManager(this, AcquireLock);
}

// Runs for every session, including those FreeSessionManagers has already taken out of the
// registry, so the removal may find the session gone. It needs a living registry, which is why the
// engine manager frees its sessions before it drops FSessionManagers.
TKDBEngineSessionManager::~TKDBEngineSessionManager() {
  FEngineManager->UnregisterSessionManager(this);
}

// TryLock with the refusal turned into error 506, for callers that cannot go on without the
// session. Each success needs one Unlock.
void TKDBEngineSessionManager::Lock(uint32_t WaitTimeout) {
  if (!TryLock(WaitTimeout)) FEngineManager->RaiseSessionLockError(ReadHandle());
}

// Waits on the registry's lock for this object and does not take FEngineLock here, so a long wait
// for one session does not hold up registrations.
bool TKDBEngineSessionManager::TryLock(uint32_t WaitTimeout) {
  return FEngineManager->FSessionManagers->LockObject(this, WaitTimeout);
}

void TKDBEngineSessionManager::Unlock() {
  FEngineManager->FSessionManagers->UnlockObject(this);
}

// Only leaves a request behind. It takes effect when DeliverProgress next finishes a report, so a
// session that reports nothing does not notice it.
void TKDBEngineSessionManager::CancelProgress() {
  FProgressAborted = true;
}

// Wraps one report to the caller. FInProgressUpdate is True while Report runs, and
// FindSessionManager does not hand out the session during that time. The answer is False when
// either Report says stop or a cancel is pending.
bool TKDBEngineSessionManager::DeliverProgress(const std::function<bool()>& Report) {
  FInProgressUpdate = true;
  bool proceed = false;
  try {
    proceed = Report();
  } catch (...) {
    // Both flags are cleared before the exception leaves. A flag left True would make
    // FindSessionManager retry until its timeout, and a leftover cancel would stop the next,
    // unrelated operation.
    FInProgressUpdate = false;
    FProgressAborted = false;
    throw;
  }
  // Reads and clears the request in one step, so a cancel cannot slip in between and be lost. One
  // set before the report began counts too; one set after this line waits for the next report.
  if (FProgressAborted.exchange(false)) proceed = false;
  FInProgressUpdate = false;
  return proceed;
}

bool TKDBEngineSessionManager::DoProgress(int32_t PercentDone) {
  return DeliverProgress([&] { return TKDBSessionManager::DoProgress(PercentDone); });
}

bool TKDBEngineSessionManager::DoAbortCheck() {
  return DeliverProgress([&] { return TKDBSessionManager::DoAbortCheck(); });
}

// ---- TKDBEngineManager: life -----------------------------------------------------------------

TKDBEngineManager::TKDBEngineManager()
    : FVersion(Currency::FromRaw(23800)),
      FBuildNumber(2),
      FCatalogVersion(Currency::FromRaw(20500)),
      FSettings(std::make_unique<TKDBEngineManagerSettings>(this)),
      FSessionManagers(std::make_unique<TKDBHandleObjects>(MaximumSessionManagers, true)),
      FTimeStamp(CurrentTimeStamp(false)),
      FLoggedStatements(std::make_unique<TKDBLoggedStatements>(128)) {}

// The order matters: the sessions unregister themselves through FSessionManagers, and the OS file
// managers were created with a pointer to FSettings, so the registry outlives the sessions and the
// settings go last.
TKDBEngineManager::~TKDBEngineManager() {
  if (FOpened.exchange(false)) {
    try {
      ResetOwnFileManagers();
    } catch (...) {
      // Destructors never throw; Close reports failures.
    }
  }
  FreeSessionManagers();  // sessions made while closed go too
  FLoggedStatements.reset();
  FSessionManagers.reset();
  FBufferedOSFileManager.reset();
  FOSFileManager.reset();
  FMemoryFileManager.reset();
  FMemoryDatabaseFileManager.reset();
  FSettings.reset();
}

std::unique_ptr<TKDBOSFileManager> TKDBEngineManager::CreateOSFileManager() {
  return std::make_unique<TKDBEngineOSFileManager>(FSettings.get());
}

std::unique_ptr<TKDBBufferedOSFileManager> TKDBEngineManager::CreateBufferedOSFileManager() {
  return std::make_unique<TKDBEngineBufferedOSFileManager>(FSettings.get());
}

// Creates all four managers on first use, so the accessors work before Open. Concurrent first
// callers wait for the one that creates. If a creation throws, call_once does not count it as done
// and the next call starts again.
void TKDBEngineManager::EnsureFileManagers() {
  std::call_once(FFileManagersCreated, [this] {
    FMemoryDatabaseFileManager = std::make_unique<TKDBMemoryFileManager>();
    FMemoryFileManager = std::make_unique<TKDBMemoryFileManager>();
    FOSFileManager = CreateOSFileManager();
    FBufferedOSFileManager = CreateBufferedOSFileManager();
  });
}

TKDBMemoryFileManager& TKDBEngineManager::ReadMemoryDatabaseFileManager() {
  EnsureFileManagers();
  return *FMemoryDatabaseFileManager;
}

TKDBMemoryFileManager& TKDBEngineManager::ReadMemoryFileManager() {
  EnsureFileManagers();
  return *FMemoryFileManager;
}

TKDBOSFileManager& TKDBEngineManager::ReadOSFileManager() {
  EnsureFileManagers();
  return *FOSFileManager;
}

TKDBBufferedOSFileManager& TKDBEngineManager::ReadBufferedOSFileManager() {
  EnsureFileManagers();
  return *FBufferedOSFileManager;
}

// Also the first half of Open. A throw part way leaves some managers initialized, which Open
// undoes with ResetFileManagers.
void TKDBEngineManager::InitializeFileManagers() {
  EnsureFileManagers();
  FMemoryDatabaseFileManager->Initialize();
  FMemoryFileManager->Initialize();
  FOSFileManager->Initialize();
  if (BufferedFileIO()) FBufferedOSFileManager->Initialize();  // starts the flush timer
}

void TKDBEngineManager::ResetFileManagers() {
  ResetOwnFileManagers();
}

void TKDBEngineManager::FreeSessionManagers() {
  // Taken out of the registry under the engine lock, freed outside it: a session's destructor
  // takes the lock itself.
  std::vector<TKDBEngineSessionManager*> sessions;
  {
    TKDBEngineWriteGuard guard(FEngineLock);
    int32_t handle = 0;
    TKDBHandleObject* object = nullptr;
    // NextObject resumes from the handle it last stored, starting at 0, so removing the object
    // just found does not disturb the walk.
    while (FSessionManagers->NextObject(handle, object)) {
      auto* session = static_cast<TKDBEngineSessionManager*>(object);
      FSessionManagers->RemoveObject(session, session->ReadReleaseLockOnFree());
      sessions.push_back(session);
    }
  }
  for (TKDBEngineSessionManager* session : sessions) delete session;
}

void TKDBEngineManager::ResetOwnFileManagers() {
  // Every step runs; the first failure is raised once all have run.
  std::exception_ptr failure;
  auto step = [&failure](auto&& Do) {
    try {
      Do();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  // Sessions go first, so that none is still there to use a file manager while it is being reset.
  step([this] { FreeSessionManagers(); });
  // The resets below dereference the managers, and after an Open that failed while creating them
  // they may not exist yet.
  EnsureFileManagers();
  if (BufferedFileIO()) step([this] { FBufferedOSFileManager->Reset(); });
  step([this] { FOSFileManager->Reset(); });
  step([this] { FMemoryFileManager->Reset(); });
  step([this] { FMemoryDatabaseFileManager->Reset(); });
  if (failure) std::rethrow_exception(failure);
}

// Does nothing when already open. FOpened is set only after every manager is initialized, so a
// failed Open can simply be repeated.
void TKDBEngineManager::Open() {
  if (FOpened) return;
  try {
    InitializeFileManagers();
  } catch (...) {
    try {
      ResetFileManagers();
    } catch (...) {
      // The failure to open is the one to report.
    }
    // The inner handler has ended by now, so this rethrows the exception from
    // InitializeFileManagers and not one from the cleanup.
    throw;
  }
  FOpened = true;
}

// The manager counts as closed even when a reset fails: the error is passed on, but a second Close
// or the destructor does not repeat the resets.
void TKDBEngineManager::Close() {
  if (!FOpened) return;
  try {
    ResetFileManagers();
  } catch (...) {
    FOpened = false;
    throw;
  }
  FOpened = false;
}

void TKDBEngineManager::RaiseSessionLockError(int32_t Handle) {
  throw EKDBException(506, FormatText(u"Cannot lock the session manager (ID: %s)", {IntToKStr(Handle)}));
}

void TKDBEngineManager::EnableJob(const KString&) {}
void TKDBEngineManager::EnableJobs() {}
void TKDBEngineManager::DisableJob(const KString&) {}
void TKDBEngineManager::DisableJobs() {}

bool TKDBEngineManager::JobEnabled(const KString&) {
  return false;
}

// ---- Timestamps ------------------------------------------------------------------------------

int64_t TKDBEngineManager::GetNextTimeStamp() {
  TKDBSectionGuard guard(FTimeStampSection);
  int64_t now = CurrentTimeStamp(false);
  // Keeps the results strictly increasing even when the local clock stands still or is set back.
  // With 1000 as the last value, a clock at 1000 gives 1001, a clock at 990 then gives 1002, and a
  // clock at 1500 gives 1500.
  FTimeStamp = now > FTimeStamp ? now : FTimeStamp + 1;
  return FTimeStamp;
}

// Moves the mark forward only; a lower value is ignored. After SetTimeStamp(2000) the next stamp
// is at least 2001, whatever the clock says.
void TKDBEngineManager::SetTimeStamp(int64_t Value) {
  TKDBSectionGuard guard(FTimeStampSection);
  if (Value > FTimeStamp) FTimeStamp = Value;
}

// ---- File managers ---------------------------------------------------------------------------

TKDBFileManager* TKDBEngineManager::GetConfigFileManager(bool InMemory) {
  EnsureFileManagers();
  if (InMemory) return FMemoryFileManager.get();
  // The setting is read on each call, so the choice follows BufferedFileIO at that moment.
  if (BufferedFileIO()) return FBufferedOSFileManager.get();
  return FOSFileManager.get();
}

TKDBFileManager* TKDBEngineManager::GetFileManagerForDatabase(bool DatabaseInMemory,
                                                              KStringView DatabaseName) {
  EnsureFileManagers();
  if (DatabaseInMemory) return FMemoryDatabaseFileManager.get();
  // These two names, in any case, live in memory even for a database on disk, and in a different
  // manager from the one in-memory databases use.
  if (EqualsIgnoreCase(DatabaseName, u"Configuration") || EqualsIgnoreCase(DatabaseName, u"__Cursor__Cache"))
    return FMemoryFileManager.get();
  return GetConfigFileManager(false);
}

// Stores go straight to the OS file manager, even when buffered file I/O is on.
TKDBFileManager* TKDBEngineManager::GetFileManagerForStore() {
  EnsureFileManagers();
  return FOSFileManager.get();
}

// With buffering off the figures come from the plain OS file manager, since the configuration
// choice decides the source.
void TKDBEngineManager::GetAllBufferedFileIOStatistics(TKDBIOStatisticsArray& Statistics) {
  GetConfigFileManager(false)->GetAllFileIOStatistics(Statistics);
}

void TKDBEngineManager::GetBufferedFileIOStatistics(KStringView Mask, TKDBIOStatistics& Statistics) {
  GetConfigFileManager(false)->GetFileIOStatistics(Mask, Statistics);
}

void TKDBEngineManager::ClearLoggedStatements(int32_t MinExecutionTime) {
  FLoggedStatements->Clear(MinExecutionTime);
}

void TKDBEngineManager::WriteLoggedStatementsMaxCount(int32_t Value) {
  FLoggedStatements->WriteMaxCount(Value);
}

// ---- Session registry ------------------------------------------------------------------------

void TKDBEngineManager::RegisterSessionManager(TKDBEngineSessionManager* SessionManager, bool AcquireLock) {
  TKDBEngineWriteGuard guard(FEngineLock);
  FSessionManagers->AddObject(SessionManager, AcquireLock);
}

void TKDBEngineManager::UnregisterSessionManager(TKDBEngineSessionManager* SessionManager) {
  TKDBEngineWriteGuard guard(FEngineLock);
  FSessionManagers->RemoveObject(SessionManager, SessionManager->ReadReleaseLockOnFree());
}

bool TKDBEngineManager::SessionManagerExists(int32_t Handle) {
  TKDBEngineReadGuard guard(FEngineLock);
  return FSessionManagers->ObjectExists(Handle);
}

// Holds the engine lock shared until EndSessionManagerLoop, so no session enters or leaves the
// registry during a walk. Each call needs its End, on error paths too, or registrations stay
// blocked.
void TKDBEngineManager::BeginSessionManagerLoop() {
  FEngineLock.EnterRead(InfiniteWait);
}

void TKDBEngineManager::EndSessionManagerLoop() {
  FEngineLock.LeaveRead();
}

// The comparison includes equality, so a timeout of 0 allows exactly one attempt before the caller
// raises.
bool TKDBEngineManager::WaitedTooLong(uint32_t StartTicks, uint32_t WaitTimeout) const {
  return Environment->CalcElapsedTime(StartTicks, Environment->ReadTickCount()) >= WaitTimeout;
}

// Finds the first listed session after Handle and stores its handle there for the next call. At
// the end it returns False with Handle unchanged and SessionManager null. With AcquireLock the
// caller must unlock the result, unless it is the session of CurHandle, which is returned without
// locking.
bool TKDBEngineManager::NextSessionManager(int32_t& Handle, TKDBEngineSessionManager*& SessionManager,
                                           int32_t CurHandle, bool AcquireLock, uint32_t WaitTimeout) {
  SessionManager = nullptr;
  uint32_t start = Environment->ReadTickCount();
  int32_t searchFrom = Handle;
  for (;;) {
    int32_t handle = searchFrom;
    bool refused = false;
    {
      TKDBEngineReadGuard guard(FEngineLock);
      TKDBHandleObject* object = nullptr;
      if (!FSessionManagers->NextObject(handle, object)) return false;
      auto* session = static_cast<TKDBEngineSessionManager*>(object);
      if (!session->IsListed()) {
        // Only skipped sessions move the starting point. A refused one does not, so the next round
        // tries it again, or finds its successor if it has been freed meanwhile.
        searchFrom = handle;  // skipped
        continue;
      }
      // The caller's own session is never locked; others are tried without waiting, so that
      // the engine lock is never held while a busy session is awaited.
      if (AcquireLock && handle != CurHandle && !FSessionManagers->LockObject(session, 0)) {
        refused = true;
      } else {
        Handle = handle;
        SessionManager = session;
        return true;
      }
    }
    if (refused) {
      // Reached after the guard's scope has ended, so the engine lock is free during the yield.
      // The timeout covers the whole call, not each session tried.
      if (WaitedTooLong(start, WaitTimeout)) RaiseSessionLockError(handle);
      Environment->YieldThread();
    }
  }
}

namespace {

// A unique ID decides alone. Otherwise a process name requires process, session name and thread ID
// to agree. With neither given, every session matches, and a session name or thread ID passed
// without a process name is not compared.
bool MatchesIdentity(TKDBEngineSessionManager& Session, const KString& SessionUniqueID,
                     const KString& SessionProcessName, const KString& SessionName, int32_t SessionThreadID) {
  if (!SessionUniqueID.empty()) return EqualsIgnoreCase(Session.ReadUniqueID(), SessionUniqueID);
  if (!SessionProcessName.empty())
    return EqualsIgnoreCase(Session.ReadProcessName(), SessionProcessName) &&
           EqualsIgnoreCase(Session.ReadName(), SessionName) && Session.ReadThreadID() == SessionThreadID;
  return true;
}

}  // namespace

// Looks the handle up afresh in each round, so a session freed during the wait ends the search
// with False. Without AcquireLock the session is returned at once and its identity is not checked.
bool TKDBEngineManager::FindSessionManager(int32_t Handle, TKDBEngineSessionManager*& SessionManager,
                                           bool AcquireLock, uint32_t WaitTimeout, bool CancelSessionProgress,
                                           const KString& SessionUniqueID, const KString& SessionProcessName,
                                           const KString& SessionName, int32_t SessionThreadID) {
  SessionManager = nullptr;
  uint32_t start = Environment->ReadTickCount();
  for (;;) {
    {
      TKDBEngineReadGuard guard(FEngineLock);
      auto* session = static_cast<TKDBEngineSessionManager*>(FSessionManagers->FindObject(Handle));
      if (session == nullptr) return false;
      if (!AcquireLock) {
        SessionManager = session;
        return true;
      }
      if (FSessionManagers->LockObject(session, 0)) {
        if (!session->ReadInProgressUpdate()) {
          if (!MatchesIdentity(*session, SessionUniqueID, SessionProcessName, SessionName, SessionThreadID)) {
            // Unlocked before returning, so False never leaves the caller with a lock to release.
            FSessionManagers->UnlockObject(session);
            return false;
          }
          SessionManager = session;
          return true;
        }
        FSessionManagers->UnlockObject(session);  // busy reporting progress: try again
      } else if (CancelSessionProgress && MatchesIdentity(*session, SessionUniqueID, SessionProcessName,
                                                          SessionName, SessionThreadID)) {
        // Asks the holder of the lock to stop at its next report, so that the lock may come free
        // within the timeout. The identity is checked first, so that another session's work is not
        // cancelled, and the request is repeated in each round.
        session->CancelProgress();
      }
    }
    if (WaitedTooLong(start, WaitTimeout)) RaiseSessionLockError(Handle);
    Environment->YieldThread();
  }
}

}  // namespace kdb
