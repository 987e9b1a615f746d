// The abstract session: what the dataset components and every engine layer see of a session,
// whatever implements it. It owns the registries of the session's database and store
// managers, cursors and prepared managers, its row-lock settings and its progress object, and
// raises the events through which the application hears of logins, progress, status and log
// messages and the script debugger. It also copies files of a store to and from streams.
// A session is used by one thread at a time; Lock, TryLock and Unlock (the implementing
// session's) serve callers that share one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbdbmgr.h"
#include "engine/base/kdbprogress.h"
#include "engine/base/kdbsessionmutex.h"
#include "engine/base/kdbstoremgr.h"

namespace kdb {

enum TKDBRowLockProtocol : int32_t { rpPessimistic, rpOptimistic };

// Handled: the handler supplied a user name and password; Continue False aborts the login.
using TKDBHandledLoginEvent =
    std::function<void(bool& Handled, KString& UserName, KString& Password, bool& Continue)>;
// Continue False asks the running operation to stop.
using TKDBProgressEvent = std::function<void(int32_t PercentDone, bool& Continue)>;
using TKDBAbortCheckEvent = std::function<void(bool& Continue)>;
using TKDBStatusMessageEvent = std::function<void(const KString& StatusMessage)>;
using TKDBLogMessageEvent = std::function<void(const KString& LogMessage)>;
// ExceptionRaised is borrowed for the call; null when the line raised nothing.
using TKDBDebugNotificationEvent =
    std::function<void(int32_t SourceLine, const Exception* ExceptionRaised, bool PauseOnException)>;
using TKDBDebugCompletionEvent = std::function<void(bool Stopped)>;

// The seven handlers of a session, kept together so that a debug notification can park them.
struct TKDBSessionEvents {
  TKDBHandledLoginEvent OnLogin;
  TKDBProgressEvent OnProgress;
  TKDBAbortCheckEvent OnAbortCheck;
  TKDBStatusMessageEvent OnStatusMessage;
  TKDBLogMessageEvent OnLogMessage;
  TKDBDebugNotificationEvent OnDebugNotification;
  TKDBDebugCompletionEvent OnDebugCompletion;
};

class TKDBSessionManager;

// The session's progress object: reports, abort polls, status and log messages go to the
// session's events.
class TKDBSessionProgress : public TKDBProgress {
 public:
  // SessionManagerToUse is borrowed and outlives the progress object (it owns it).
  explicit TKDBSessionProgress(TKDBSessionManager* SessionManagerToUse);

  bool DoProgress() override;
  bool DoAbortCheck() override;
  void DoStatus(const KString& StatusMsg, bool UserStatus) override;
  void DoLog(const KString& LogMsg) override;

 private:
  TKDBSessionManager* FSessionManager;
};

class TKDBSessionManager : public TKDBHandleObject {
 public:
  // Registries of 4096 handles each.
  static constexpr int32_t MaxRegisteredObjects = 4096;
  // Store files are copied in chunks of this many bytes.
  static constexpr int32_t StoreFileChunkSize = 65536;

  TKDBSessionManager();
  // Frees the registries (script, procedure and statement managers, cursors, store managers,
  // database managers, in that order) with what they hold, then the progress object.
  ~TKDBSessionManager() override;

  // A GUID in braced text form, different for every session.
  const KString& ReadUniqueID() const { return FUniqueID; }
  bool ReadOpened() const { return FOpened; }
  // Borrowed registries, owned by the session; each owns the objects registered in it.
  TKDBHandleObjects& ReadDatabaseManagers() { return *FDatabaseManagers; }
  TKDBHandleObjects& ReadStoreManagers() { return *FStoreManagers; }
  TKDBHandleObjects& ReadCursors() { return *FCursors; }
  TKDBHandleObjects& ReadStatementManagers() { return *FStatementManagers; }
  TKDBHandleObjects& ReadProcedureManagers() { return *FProcedureManagers; }
  TKDBHandleObjects& ReadScriptManagers() { return *FScriptManagers; }
  const KString& ReadName() const { return FName; }
  const KString& ReadDescription() const { return FDescription; }
  const KString& ReadProcessName() const { return FProcessName; }

  // Plain settings read by the implementing session.
  bool ReadKeepTablesOpen() const { return FKeepTablesOpen; }
  void WriteKeepTablesOpen(bool Value) { FKeepTablesOpen = Value; }
  bool ReadFlushWrites() const { return FFlushWrites; }
  void WriteFlushWrites(bool Value) { FFlushWrites = Value; }
  int32_t ReadStatementCacheSize() const { return FStatementCacheSize; }
  void WriteStatementCacheSize(int32_t Value) { FStatementCacheSize = Value; }
  int32_t ReadProcedureCacheSize() const { return FProcedureCacheSize; }
  void WriteProcedureCacheSize(int32_t Value) { FProcedureCacheSize = Value; }
  bool ReadWantProgress() const { return FWantProgress; }
  void WriteWantProgress(bool Value) { FWantProgress = Value; }
  bool ReadWantStatusMessages() const { return FWantStatusMessages; }
  void WriteWantStatusMessages(bool Value) { FWantStatusMessages = Value; }
  bool ReadWantLogMessages() const { return FWantLogMessages; }
  void WriteWantLogMessages(bool Value) { FWantLogMessages = Value; }
  int32_t ReadODBCVersion() const { return FODBCVersion; }
  void WriteODBCVersion(int32_t Value) { FODBCVersion = Value; }
  // Bytes a query of the session keeps in memory (its result rows, groups and sorts) before it
  // moves them to temporary files in the temporary-tables folder; 0 keeps nothing in memory.
  static constexpr int64_t DefaultQueryMemoryBudget = int64_t{16} << 20;
  int64_t ReadQueryMemoryBudget() const { return FQueryMemoryBudget; }
  void WriteQueryMemoryBudget(int64_t Value) { FQueryMemoryBudget = Value < 0 ? 0 : Value; }
  // Whether the session's queries choose how they reach their rows (filters over indexes, join
  // order, live results, COUNT, MIN and MAX from an index, groups and sorts kept in memory). Off,
  // a query scans every source whole and tests every condition on each joined row into a stored
  // result: the plain evaluation against which the chosen ways are checked. Same rows either way.
  bool ReadQueryOptimizer() const { return FQueryOptimizer; }
  void WriteQueryOptimizer(bool Value) { FQueryOptimizer = Value; }

  // Row-lock settings: a setter that changes the value calls SettingsChanged afterwards.
  TKDBRowLockProtocol ReadRowLockProtocol() const { return FRowLockProtocol; }
  void WriteRowLockProtocol(TKDBRowLockProtocol Value);
  int32_t ReadRowLockRetries() const { return FRowLockRetries; }
  void WriteRowLockRetries(int32_t Value);
  int32_t ReadRowLockWait() const { return FRowLockWait; }
  void WriteRowLockWait(int32_t Value);
  bool ReadDetectRowChanges() const { return FDetectRowChanges; }
  void WriteDetectRowChanges(bool Value);

  // Held by whoever works on the session while a script of it runs under the debugger: the
  // debug thread between statement boundaries, the components around their engine calls.
  TKDBSessionMutex& ReadSessionMutex() { return FSessionMutex; }
  // Borrowed, owned by the session.
  TKDBSessionProgress& ReadProgress() { return *FProgress; }
  uint32_t ReadProgressInterval() const { return FProgress->ReadInterval(); }
  void WriteProgressInterval(uint32_t Value) { FProgress->WriteInterval(Value); }
  uint32_t ReadTotalProgressTime() const { return FProgress->ReadTotalTime(); }

  const TKDBHandledLoginEvent& ReadOnLogin() const { return FEvents.OnLogin; }
  void WriteOnLogin(TKDBHandledLoginEvent Value) { FEvents.OnLogin = std::move(Value); }
  const TKDBProgressEvent& ReadOnProgress() const { return FEvents.OnProgress; }
  void WriteOnProgress(TKDBProgressEvent Value) { FEvents.OnProgress = std::move(Value); }
  // Trades the progress, status and log channels for the caller's without copying a handler:
  // a second call with the same three variables puts both sides back.
  void SwapMessageHandlers(TKDBProgressEvent& Progress, TKDBStatusMessageEvent& Status, TKDBLogMessageEvent& Log) {
    FEvents.OnProgress.swap(Progress);
    FEvents.OnStatusMessage.swap(Status);
    FEvents.OnLogMessage.swap(Log);
  }
  const TKDBAbortCheckEvent& ReadOnAbortCheck() const { return FEvents.OnAbortCheck; }
  void WriteOnAbortCheck(TKDBAbortCheckEvent Value) { FEvents.OnAbortCheck = std::move(Value); }
  const TKDBStatusMessageEvent& ReadOnStatusMessage() const { return FEvents.OnStatusMessage; }
  void WriteOnStatusMessage(TKDBStatusMessageEvent Value) { FEvents.OnStatusMessage = std::move(Value); }
  const TKDBLogMessageEvent& ReadOnLogMessage() const { return FEvents.OnLogMessage; }
  void WriteOnLogMessage(TKDBLogMessageEvent Value) { FEvents.OnLogMessage = std::move(Value); }
  const TKDBDebugNotificationEvent& ReadOnDebugNotification() const { return FEvents.OnDebugNotification; }
  void WriteOnDebugNotification(TKDBDebugNotificationEvent Value) {
    FEvents.OnDebugNotification = std::move(Value);
  }
  const TKDBDebugCompletionEvent& ReadOnDebugCompletion() const { return FEvents.OnDebugCompletion; }
  void WriteOnDebugCompletion(TKDBDebugCompletionEvent Value) {
    FEvents.OnDebugCompletion = std::move(Value);
  }

  // Handled False, then OnLogin when assigned; answers Handled.
  virtual bool DoLogin(KString& UserName, KString& Password, bool& Continue);
  // Continue True, then OnProgress; answers Continue (False: stop).
  virtual bool DoProgress(int32_t PercentDone);
  // Continue True, then OnAbortCheck; answers Continue (False: stop).
  virtual bool DoAbortCheck();
  virtual void DoStatusMessage(const KString& Msg, bool UserStatus);
  virtual void DoLogMessage(const KString& Msg);
  // 0 ANSI, 1 Unicode.
  virtual int32_t ReadCharacterSet() = 0;
  virtual KString ReadCurrentUserName() = 0;
  virtual uint32_t GetTickCount() = 0;
  virtual uint32_t CalcElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) = 0;
  // 1306 "Error with the store <StoreName> (<Msg>)".
  [[noreturn]] virtual void RaiseStoreError(const KString& StoreName, const KString& Msg);
  [[noreturn]] virtual void RaiseStoreReadError(const KString& StoreName, const KString& FileName);
  [[noreturn]] virtual void RaiseStoreWriteError(const KString& StoreName, const KString& FileName);
  [[noreturn]] virtual void RaiseStreamReadError(const KString& StoreName, const KString& FileName);
  [[noreturn]] virtual void RaiseStreamWriteError(const KString& StoreName, const KString& FileName);
  // Called after a row-lock setting changed.
  virtual void SettingsChanged() {}
  virtual KString GetCollationName(int32_t ID) = 0;
  virtual void Lock(uint32_t WaitCount) = 0;
  virtual bool TryLock(uint32_t WaitCount) = 0;
  virtual void Unlock() = 0;
  // Marks the session open and keeps the three texts.
  virtual void Open(const KString& SessionProcessName, const KString& SessionName,
                    const KString& SessionDescription);
  virtual void Close();
  virtual void Login(const KString& UserName, const KString& Password) = 0;
  virtual void Logout() = 0;
  // The manager is registered with this session (borrowed by the caller).
  virtual TKDBDatabaseManager* OpenDatabase(const KString& DatabaseName, TKDBLockType DatabaseLockType) = 0;
  // Closes the manager without force.
  virtual void CloseDatabase(TKDBDatabaseManager*& DatabaseManagerToClose);
  // The manager is registered with this session (borrowed by the caller).
  virtual TKDBStoreManager* OpenStore(const KString& StoreName, TKDBLockType StoreLockType,
                                      bool LocalOnly) = 0;
  // Closes the manager without force.
  virtual void CloseStore(TKDBStoreManager*& StoreManagerToClose);
  // The user-visible progress bracket of a long operation; the checks answer False when the
  // application asked to stop.
  virtual void StartProgress();
  virtual bool CheckProgressInterval(int32_t PercentDone);
  virtual bool CheckProgressInterval();
  virtual bool SetProgress(int32_t PercentDone);
  virtual void CancelProgress() {}
  virtual void EndProgress();
  virtual void StatusMessage(const KString& Msg, bool UserStatus);
  virtual void LogMessage(const KString& Msg);
  // The script debugger reached LineNumber: only OnDebugNotification hears of it, every other
  // event stays silent until it returns.
  virtual void DebugNotification(int32_t LineNumber, const Exception* ExceptionRaised, bool PauseOnException);
  virtual void DebugCompletion(bool Stopped);
  // Copy one file of a store to DestStream's position, or the rest of SourceStream into a file
  // of a store, with progress and status messages. A progress handler may stop the copy
  // between chunks (no error); every failure closes the store, ends the progress and reports
  // that the copy did not complete before it reaches the caller.
  virtual void SaveStoreFileToStream(const KString& StoreName, const KString& FileName,
                                     TKDBStream& DestStream);
  virtual void SaveStreamToStoreFile(const KString& StoreName, const KString& FileName,
                                     TKDBStream& SourceStream);
  virtual void FreeCachedStatementManagers(const KString& DatabaseName) = 0;
  virtual void FreeCachedProcedureManagers(const KString& DatabaseName) = 0;

 private:
  // RaiseStoreError, and the same error should an override return.
  [[noreturn]] void RaiseStoreFileError(const KString& StoreName, const KString& Msg);
  // Runs one copy (Reading: store file to stream) between its status messages.
  void CopyStoreFile(const KString& StoreName, const KString& FileName, TKDBStream& Stream, bool Reading);
  // The chunk loop of a copy inside the progress bracket; False when the progress handler
  // stopped it.
  bool CopyChunks(TKDBStoreManager& Store, const KString& StoreName, const KString& FileName,
                  TKDBStream& Stream, bool Reading);

  KString FUniqueID;
  bool FOpened = false;
  std::unique_ptr<TKDBHandleObjects> FDatabaseManagers;
  std::unique_ptr<TKDBHandleObjects> FStoreManagers;
  std::unique_ptr<TKDBHandleObjects> FCursors;
  std::unique_ptr<TKDBHandleObjects> FStatementManagers;
  std::unique_ptr<TKDBHandleObjects> FProcedureManagers;
  std::unique_ptr<TKDBHandleObjects> FScriptManagers;
  KString FName;
  KString FDescription;
  KString FProcessName;
  bool FKeepTablesOpen = false;
  bool FFlushWrites = false;
  TKDBRowLockProtocol FRowLockProtocol = rpPessimistic;
  int32_t FRowLockRetries = 15;
  int32_t FRowLockWait = 100;
  bool FDetectRowChanges = false;
  int32_t FODBCVersion = 3;
  int64_t FQueryMemoryBudget = DefaultQueryMemoryBudget;
  bool FQueryOptimizer = true;
  std::unique_ptr<TKDBSessionProgress> FProgress;
  int32_t FStatementCacheSize = 0;
  int32_t FProcedureCacheSize = 0;
  bool FWantProgress = false;
  bool FWantStatusMessages = false;
  bool FWantLogMessages = false;
  TKDBSessionEvents FEvents;  // written by the debug thread only under FSessionMutex
  TKDBSessionMutex FSessionMutex;
};

}  // namespace kdb
