// The one engine object of a process: its version, its settings, the four file managers every
// session draws its files from (memory databases, memory files, disk files, buffered disk
// files with their flush timer), the registry of live session managers with a lock per
// session, the clock that hands out strictly increasing timestamps, and the list of slow
// statements. It is shared by every session and thread of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdbmemfilemgr.h"
#include "engine/base/kdbsessionmgr.h"

namespace kdb {

class TKDBEngineManager;

// One slow statement as statement logging kept it.
class TKDBLoggedStatement : public TKDBBaseObject {
 public:
  int64_t ReadDateTime() const { return FDateTime; }  // engine timestamp, local time
  const KString& ReadUserName() const { return FUserName; }
  const KString& ReadProcessName() const { return FProcessName; }
  int32_t ReadSessionID() const { return FSessionID; }
  const KString& ReadSessionName() const { return FSessionName; }
  const KString& ReadSessionDescription() const { return FSessionDescription; }
  const KString& ReadDatabaseName() const { return FDatabaseName; }
  const KString& ReadSQL() const { return FSQL; }
  uint32_t ReadExecutionTime() const { return FExecutionTime; }  // milliseconds
  int32_t ReadRowsAffected() const { return FRowsAffected; }

 private:
  friend class TKDBLoggedStatements;
  int64_t FDateTime = 0;
  KString FUserName;
  KString FProcessName;
  int32_t FSessionID = 0;
  KString FSessionName;
  KString FSessionDescription;
  KString FDatabaseName;
  KString FSQL;
  uint32_t FExecutionTime = 0;
  int32_t FRowsAffected = 0;
};

// The slowest statements, slowest first; a new statement always enters, pushing out the
// fastest when the list is full. Every wait on the lock is unlimited.
// Invariant: Count <= MaxCount and the entries are in descending execution time; among equal
// times the newest comes first.
class TKDBLoggedStatements : public TKDBBaseObject {
 public:
  explicit TKDBLoggedStatements(int32_t AMaxCount);

  int32_t ReadMaxCount();
  // Values below 1 keep nothing (Add then does nothing); entries from position Value on go.
  void WriteMaxCount(int32_t Value);
  // Read between BeginRead and EndRead.
  int32_t ReadCount() const { return static_cast<int32_t>(FStatements.size()); }
  // Borrowed; valid until EndRead.
  const TKDBLoggedStatement& ReadStatements(int32_t Index) const {
    return *FStatements.at(static_cast<size_t>(Index));
  }

  void Add(const KString& AUserName, const KString& AProcessName, int32_t ASessionID,
           const KString& ASessionName, const KString& ASessionDescription, const KString& ADatabaseName,
           const KString& ASQL, uint32_t AExecutionTime, int32_t ARowsAffected);
  // 0 frees every entry; otherwise only the statements slower than MinExecutionTime stay.
  void Clear(int32_t MinExecutionTime);
  void BeginRead();
  void EndRead();

 private:
  // The position where a statement of ExecutionTime goes: before every entry that is not slower.
  size_t InsertPosition(int64_t ExecutionTime) const;

  int32_t FMaxCount;                                              // guarded by FLock
  std::vector<std::unique_ptr<TKDBLoggedStatement>> FStatements;  // guarded by FLock
  TKDBReadWriteLock FLock;
};

// The base of every session manager that registers with the engine manager. A session is
// registered by its constructor under the lowest free handle (1 to 4098) and unregistered by
// its destructor. Its registry lock (a writer lock per handle) lets one thread work in it and
// lets walkers inspect it safely.
class TKDBEngineSessionManager : public TKDBSessionManager {
 public:
  // EngineManagerToUse is borrowed and outlives the session (closing the engine frees it).
  // With AcquireLock the session's registry lock is taken at once. A full registry, or a lock
  // that cannot be taken, raises and registers nothing.
  TKDBEngineSessionManager(TKDBEngineManager* EngineManagerToUse, bool AcquireLock);
  ~TKDBEngineSessionManager() override;

  TKDBEngineManager* ReadEngineManager() const { return FEngineManager; }
  bool ReadReleaseLockOnFree() const { return FReleaseLockOnFree; }
  void WriteReleaseLockOnFree(bool Value) { FReleaseLockOnFree = Value; }
  bool ReadInProgressUpdate() const { return FInProgressUpdate.load(); }
  bool ReadProgressAborted() const { return FProgressAborted.load(); }

  // The session's registry lock within WaitTimeout ms; 506 when it cannot be taken.
  void Lock(uint32_t WaitTimeout) override;
  bool TryLock(uint32_t WaitTimeout) override;
  void Unlock() override;
  // Asks the running operation to stop at its next progress report (any thread may ask).
  void CancelProgress() override;
  // A progress report or abort poll answers False (stop) once cancelling was asked for;
  // while one is delivered the session counts as in a progress update.
  bool DoProgress(int32_t PercentDone) override;
  bool DoAbortCheck() override;

  virtual int32_t ReadThreadID() { return 0; }
  // Whether walkers of the registry see the session; False in this class.
  virtual bool IsListed() { return false; }

 private:
  // Runs one report between the two flags.
  bool DeliverProgress(const std::function<bool()>& Report);

  TKDBEngineManager* FEngineManager;  // borrowed
  bool FReleaseLockOnFree = false;
  std::atomic<bool> FInProgressUpdate{false};
  std::atomic<bool> FProgressAborted{false};
};

// The engine manager.
//
// States: closed (after construction and Close) -> Open (initialise the file managers) ->
// opened -> Close (free every session, reset the file managers) -> closed. The settings may be
// changed only while closed. A failed Open resets the file managers and stays closed.
// Guards: FEngineLock guards the registry's structure (readers walk and search, the writer
// registers and unregisters); each session's registry lock guards the session; FTimeStamp is
// guarded by FTimeStampSection; the logged statements lock themselves. The file managers lock
// themselves; they are created once, on first use, by the two factories.
class TKDBEngineManager : public TKDBBaseObject, public TKDBEngineSettingsOwner {
 public:
  static constexpr int32_t MaximumSessionManagers = 4098;

  TKDBEngineManager();
  // Closes without calling overridable operations: subclasses that override the reset call
  // Close in their own destructors.
  ~TKDBEngineManager() override;

  bool ReadOpened() const override { return FOpened.load(); }
  Currency ReadVersion() const { return FVersion; }
  int32_t ReadBuildNumber() const { return FBuildNumber; }
  Currency ReadCatalogVersion() const { return FCatalogVersion; }
  // Borrowed, owned by the engine manager.
  TKDBEngineManagerSettings& ReadSettings() { return *FSettings; }
  TKDBLoggedStatements& ReadLoggedStatements() { return *FLoggedStatements; }
  TKDBMemoryFileManager& ReadMemoryDatabaseFileManager();
  TKDBMemoryFileManager& ReadMemoryFileManager();
  TKDBOSFileManager& ReadOSFileManager();
  TKDBBufferedOSFileManager& ReadBufferedOSFileManager();

  virtual std::unique_ptr<TKDBOSFileManager> CreateOSFileManager();
  virtual std::unique_ptr<TKDBBufferedOSFileManager> CreateBufferedOSFileManager();
  // The memory-database, memory and disk managers; the buffered one (starting its flush timer)
  // only when buffered file input and output is on.
  virtual void InitializeFileManagers();
  // Frees every session, then resets the buffered manager (when on), the disk, memory and
  // memory-database managers; every step runs even when one fails, the first failure is
  // raised afterwards.
  virtual void ResetFileManagers();
  // EKDBException 506 "Cannot lock the session manager (ID: %s)".
  [[noreturn]] virtual void RaiseSessionLockError(int32_t Handle);
  virtual void Open();
  // Closed afterwards even when resetting fails.
  virtual void Close();
  virtual int64_t GetNextTimeStamp();
  // The job operations belong to a server engine: nothing here.
  virtual void EnableJob(const KString& JobName);
  virtual void EnableJobs();
  virtual void DisableJob(const KString& JobName);
  virtual void DisableJobs();
  virtual bool JobEnabled(const KString& JobName);

  // Raises the last timestamp handed out to Value when Value is later.
  void SetTimeStamp(int64_t Value);

  // The memory manager for InMemory, else the buffered manager when buffered file input and
  // output is on, else the disk manager. Borrowed.
  TKDBFileManager* GetConfigFileManager(bool InMemory);
  // An in-memory database: the memory-database manager; the databases "Configuration" and
  // "__Cursor__Cache" (without regard to case): the memory manager; else as the configuration
  // on disk. Borrowed.
  TKDBFileManager* GetFileManagerForDatabase(bool DatabaseInMemory, KStringView DatabaseName);
  // Stores always live on plain disk files. Borrowed.
  TKDBFileManager* GetFileManagerForStore();
  // The buffered manager's statistics when buffered file input and output is on, else the disk
  // manager's (file names with zero counters).
  void GetAllBufferedFileIOStatistics(TKDBIOStatisticsArray& Statistics);
  void GetBufferedFileIOStatistics(KStringView Mask, TKDBIOStatistics& Statistics);

  // Whether the handle is in use, under the engine read lock.
  bool SessionManagerExists(int32_t Handle);
  // Hold the engine read lock around a walk.
  void BeginSessionManagerLoop();
  void EndSessionManagerLoop();
  // The next listed session above Handle (start with 0), in handle order. With AcquireLock
  // every session but CurHandle's is returned locked (the caller unlocks it); a busy session
  // is tried again until WaitTimeout ms have passed since the call began, then 506.
  bool NextSessionManager(int32_t& Handle, TKDBEngineSessionManager*& SessionManager, int32_t CurHandle,
                          bool AcquireLock, uint32_t WaitTimeout);
  // The session of Handle. With AcquireLock it is returned locked and must match the identity
  // given (a unique id, or a process name, session name and thread id; neither matches every
  // session); a mismatch answers False. A busy session is tried again until WaitTimeout ms,
  // then 506; with CancelSessionProgress a busy matching session is asked to cancel first.
  bool FindSessionManager(int32_t Handle, TKDBEngineSessionManager*& SessionManager, bool AcquireLock,
                          uint32_t WaitTimeout, bool CancelSessionProgress, const KString& SessionUniqueID,
                          const KString& SessionProcessName, const KString& SessionName,
                          int32_t SessionThreadID);

  // What the settings ask of their engine.
  void ClearLoggedStatements(int32_t MinExecutionTime) override;
  void WriteLoggedStatementsMaxCount(int32_t Value) override;

 private:
  friend class TKDBEngineSessionManager;
  void RegisterSessionManager(TKDBEngineSessionManager* SessionManager, bool AcquireLock);
  void UnregisterSessionManager(TKDBEngineSessionManager* SessionManager);
  // Creates the file managers through the factories, once.
  void EnsureFileManagers();
  // The reset steps of this class; the first failure is raised after all of them.
  void ResetOwnFileManagers();
  void FreeSessionManagers();
  bool BufferedFileIO() const { return FSettings->ReadBufferedFileIO(); }
  bool WaitedTooLong(uint32_t StartTicks, uint32_t WaitTimeout) const;

  std::atomic<bool> FOpened{false};
  Currency FVersion;
  int32_t FBuildNumber;
  Currency FCatalogVersion;
  // Declared before the file managers, which borrow it, so that it is freed after them.
  std::unique_ptr<TKDBEngineManagerSettings> FSettings;
  std::once_flag FFileManagersCreated;
  std::unique_ptr<TKDBMemoryFileManager> FMemoryDatabaseFileManager;
  std::unique_ptr<TKDBMemoryFileManager> FMemoryFileManager;
  std::unique_ptr<TKDBOSFileManager> FOSFileManager;
  std::unique_ptr<TKDBBufferedOSFileManager> FBufferedOSFileManager;
  std::unique_ptr<TKDBHandleObjects> FSessionManagers;  // structure guarded by FEngineLock
  TKDBReadWriteLock FEngineLock;
  int64_t FTimeStamp;  // guarded by FTimeStampSection
  TKDBCriticalSection FTimeStampSection;
  std::unique_ptr<TKDBLoggedStatements> FLoggedStatements;
};

}  // namespace kdb
