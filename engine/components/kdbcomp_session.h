// The session and database components. A session component starts the engine when needed,
// opens one local session manager on the configuration folder, logs in, and keeps the database
// components of the session, among them temporary ones it makes for datasets. A database
// component opens one engine database by name through its session and holds its database
// manager. Engine failures reach the application as EKDBError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/components/kdbcomp_engine.h"
#include "engine/local/kdblocal_execution.h"
#include "engine/local/kdblocal_session.h"
#include "platform/dataset/dbcomponents.h"

namespace kdb {

class TKDBDatabase;
class TKDBQuery;
class TKDBScript;

enum TKDBSessionType : int32_t { stLocal, stRemote };
enum TKDBRecordLockProtocol : int32_t { lpPessimistic, lpOptimistic };

using TKDBSessionLoginEvent =
    std::function<void(TComponent* Sender, KString& UserName, KString& Password, bool& Continue)>;
using TKDBComponentProgressEvent =
    std::function<void(TComponent* Sender, int32_t PercentDone, bool& Continue)>;
using TKDBComponentMessageEvent = std::function<void(TComponent* Sender, const KString& Text)>;

// States: disconnected (no manager) -> Connect -> connected (manager open, logged in) ->
// Disconnect -> disconnected. A failed connect ends disconnected.
// Invariants: Connected exactly when FHandle is set; the database list holds every database
// component naming this session (guarded by FDatabaseSection).
// A session and what it owns serve one thread at a time.
class TKDBSession : public TComponent {
 public:
  explicit TKDBSession(TComponent* AOwner);
  ~TKDBSession() override;

  // ---- Connection ----------------------------------------------------------------------------
  bool ReadConnected() const { return FHandle != nullptr; }
  void WriteConnected(bool Value);
  void Open() { WriteConnected(true); }
  void Close() { WriteConnected(false); }
  // Connects when needed; borrowed.
  TKDBMixedSessionManager* ReadHandle();
  // Borrowed: the session manager's mutex while connected, else null (never connects). Engine
  // calls made on the session hold it, so they come between the statements of a script the
  // session runs under the debugger.
  TKDBSessionMutex* ReadEngineMutex() const { return FHandle ? &FHandle->ReadSessionMutex() : nullptr; }
  // What the session manager runs queries, data changes, statements and cursors through: the
  // engine's own, made with the component, unless another was handed (borrowed; it outlives
  // every connection made with it). Null hands the engine's own back; changed only while
  // disconnected.
  TKDBExecutionServices& ReadExecutionServices() const { return *FExecution; }
  void WriteExecutionServices(TKDBExecutionServices* Value);
  KString ReadCurrentUser() const;
  KString ReadEngineVersion() const { return KString(KDBEngineVersionText); }

  // ---- Names -----------------------------------------------------------------------------------
  bool ReadAutoSessionName() const { return FAutoSessionName; }
  void WriteAutoSessionName(bool Value);
  const KString& ReadSessionName() const { return FSessionName; }
  void WriteSessionName(const KString& Value);
  const KString& ReadSessionDescription() const { return FSessionDescription; }
  void WriteSessionDescription(const KString& Value);
  int32_t ReadSessionNumber() const { return FSessionNumber; }
  TKDBSessionType ReadSessionType() const { return stLocal; }

  // ---- Settings given to the session manager -----------------------------------------------------
  bool FKeepConnections = true;
  bool ReadKeepTablesOpen() const { return FKeepTablesOpen; }
  void WriteKeepTablesOpen(bool Value);
  bool ReadForceBufferFlush() const { return FForceBufferFlush; }
  void WriteForceBufferFlush(bool Value);
  TKDBRecordLockProtocol ReadRecordLockProtocol() const { return FRecordLockProtocol; }
  void WriteRecordLockProtocol(TKDBRecordLockProtocol Value);
  int32_t ReadRecordLockRetryCount() const { return FRecordLockRetryCount; }
  void WriteRecordLockRetryCount(int32_t Value);
  int32_t ReadRecordLockWaitTime() const { return FRecordLockWaitTime; }
  void WriteRecordLockWaitTime(int32_t Value);
  bool ReadRecordChangeDetection() const { return FRecordChangeDetection; }
  void WriteRecordChangeDetection(bool Value);
  int32_t ReadProgressTimeInterval() const { return FProgressTimeInterval; }
  void WriteProgressTimeInterval(int32_t Value);
  const KString& ReadLoginUser() const { return FLoginUser; }
  void WriteLoginUser(const KString& Value);
  const KString& ReadLoginPassword() const { return FLoginPassword; }
  void WriteLoginPassword(const KString& Value);
  int32_t ReadSQLStmtCacheSize() const { return FSQLStmtCacheSize; }
  void WriteSQLStmtCacheSize(int32_t Value);
  int32_t ReadFuncProcCacheSize() const { return FFuncProcCacheSize; }
  void WriteFuncProcCacheSize(int32_t Value);
  // The Local settings, applied at connect when the engine's UseLocalSessionEngineSettings is
  // on; taken from the engine at construction.
  const TKDBEngineManagerSettings& ReadLocalSettings() const { return FLocal.Read(); }
  TKDBComponentSettings& LocalSettings() { return FLocal; }
  const KString& ReadLocalConfigPath() const { return FLocal.Read().ReadConfigPath(); }
  void WriteLocalConfigPath(KStringView Value);
  const KString& ReadLocalTempTablesPath() const { return FLocal.Read().ReadTempTablesPath(); }
  void WriteLocalTempTablesPath(KStringView Value);

  // ---- Events ----------------------------------------------------------------------------------
  TKDBSessionLoginEvent OnLogin;
  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  TKDBComponentProgressEvent OnProgress;
  TKDBComponentMessageEvent OnStatusMessage, OnLogMessage;
  virtual void DoBeforeConnect();
  virtual void DoAfterConnect();
  virtual void DoBeforeDisconnect();
  virtual void DoAfterDisconnect();
  virtual void DoProgress(int32_t PercentDone, bool& Continue);
  virtual void DoStatusMessage(const KString& StatusMessage);
  virtual void DoLogMessage(const KString& LogMessage);

  // ---- Databases -------------------------------------------------------------------------------
  // The registered component of that name, or a temporary one made and opened now; one more
  // reference. Borrowed.
  TKDBDatabase* OpenDatabase(const KString& DatabaseName);
  void CloseDatabase(TKDBDatabase* Database);
  TKDBDatabase* FindDatabase(const KString& DatabaseName);
  TKDBDatabase* GetDatabase(int32_t Index);
  int32_t ReadDatabaseCount();
  // Frees every temporary database without users.
  void DropConnections();
  void GetDatabaseNames(TStrings& List);
  // Names read through SQL, sorted: the databases of the configuration; the tables and views,
  // or the procedures and functions, of DatabaseName's Information schema. Never raise: a
  // failure leaves List empty or holding what was read before it.
  void GetDatabases(TStrings& List);
  void GetTableNames(const KString& DatabaseName, TStrings& List);
  void GetStoredProcNames(const KString& DatabaseName, TStrings& List);
  void AddDatabase(TKDBDatabase* Database);
  void RemoveDatabase(TKDBDatabase* Database);
  void FreeCachedSQLStmts(const KString& DatabaseName);
  // One file of a store copied to the stream's position, or the rest of the stream into a file
  // of a store; the session's OnProgress and OnStatusMessage hear of it while it runs.
  void SaveStoreFileToStream(const KString& StoreName, const KString& FileName, TStream& DestStream);
  void SaveStreamToStoreFile(const KString& StoreName, const KString& FileName, TStream& SourceStream);
  // The CRC-32 of the whole stream from its start; its position is kept.
  static uint32_t CalculateCRC32ForStream(TStream& Stream);
  void FreeCachedFuncProcs(const KString& DatabaseName);

  // Runs SQL as a script on the Configuration database through Script (a temporary one, with
  // this session's events, when null); Params, when given, go in and come back out.
  void ExecuteScript(const KString& SQL, TParams* Params = nullptr, TKDBScript* Script = nullptr);
  // Runs SQL on the Configuration database through Query (closed first and set up for it; a
  // temporary query hearing this session's events when null) with Params' values (both
  // borrowed, may be null); Params take the parameters back. Answers the affected rows.
  int32_t Execute(const KString& SQL, TParams* Params = nullptr, TKDBQuery* Query = nullptr);

  // Raises the automatic-session errors for the other sessions owned by Owner.
  static void CheckAutoSession(TComponent* Owner, bool AutoSession, const TKDBSession* Self);

 protected:
  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void SetName(KStringView NewName) override;

 private:
  void Connect();
  void Disconnect();
  // "Cannot perform this operation on an open session" while connected.
  void CheckClosed() const;
  void CheckConnected() const;
  void UpdateAutoSessionName();
  void PropagateSessionName();
  void HandleLogin(bool& Handled, KString& UserName, bool& Continue, KString& Password);
  void ApplyRowSettings();
  // Work with the progress and status events on for as long as it runs.
  void WithTransferEvents(const std::function<void()>& Work);

  // Made with the component and freed after the last session manager that borrowed it.
  std::unique_ptr<TKDBExecutionServices> FOwnExecution;
  TKDBExecutionServices* FExecution;  // never null: FOwnExecution or the one handed
  std::unique_ptr<TKDBMixedSessionManager> FHandle;
  std::recursive_mutex FDatabaseSection;
  std::vector<TKDBDatabase*> FDatabases;  // guarded by FDatabaseSection; borrowed
  bool FStreamedConnected = false;
  bool FKeepTablesOpen = false;
  bool FAutoSessionName = false;
  bool FUpdatingAutoSessionName = false;
  KString FSessionName;
  KString FSessionDescription;
  int32_t FSessionNumber = -1;
  int32_t FProgressTimeInterval = 1000;
  bool FForceBufferFlush = false;
  TKDBRecordLockProtocol FRecordLockProtocol = lpPessimistic;
  int32_t FRecordLockRetryCount = 15;
  int32_t FRecordLockWaitTime = 100;
  bool FRecordChangeDetection = false;
  KString FLoginUser;
  KString FLoginPassword;
  int32_t FSQLStmtCacheSize = 0;
  int32_t FFuncProcCacheSize = 0;
  TKDBComponentSettings FLocal;
};

// One open engine database of a session, named for datasets by DatabaseName.
// States: closed (no manager) and open (FHandle set, one use of the engine database).
class TKDBDatabase : public TCustomConnection {
 public:
  explicit TKDBDatabase(TComponent* AOwner);
  ~TKDBDatabase() override;

  // Borrowed from the session's registry; null while closed.
  TKDBDatabaseManager* ReadHandle() const { return FHandle; }
  TKDBSession* ReadSession() const { return FSession; }
  const KString& ReadDatabaseName() const { return FDatabaseName; }
  void WriteDatabaseName(const KString& Value);
  const KString& ReadDatabase() const { return FDatabase; }
  void WriteDatabase(const KString& Value);
  const KString& ReadSessionName() const { return FSessionName; }
  void WriteSessionName(const KString& Value);
  bool ReadKeepConnection() const { return FKeepConnection; }
  void WriteKeepConnection(bool Value);
  bool ReadTemporary() const { return FTemporary; }
  void WriteTemporary(bool Value) { FTemporary = Value; }
  int32_t ReadRefCount() const { return FRefCount; }
  bool ReadInTransaction() const { return FInTransaction; }
  KString ReadEngineVersion() const { return KString(KDBEngineVersionText); }

  // Nothing for an empty name or without a session; a namesake temporary database without
  // users is freed; any other namesake raises "Database name '%s' already exists".
  void ValidateName(const KString& Name);
  // Closes the registered datasets, last first.
  void CloseDataSets();

  // ---- Transactions (kdbcomp_database.cpp) -------------------------------------------------------
  // Tables empty: every table. Timeout in ms, -1 the lock's default. Refused while closed or
  // while a transaction is active; engine failures as EKDBError. The names are kept.
  virtual void StartTransaction(const TKDBStringsArray& Tables, int32_t Timeout);
  // The same with any values: each must be text, else "Invalid table name passed to
  // StartTransaction in position %s" (0-based); a text ends at its first zero character.
  virtual void StartTransaction(const TVariantArray& Tables, int32_t Timeout);
  virtual void Commit(bool ForceFlush);
  virtual void Rollback();
  // Runs SQL as a script on this database through Script (a temporary one, with this
  // component's events, when null); Params, when given, go in and come back out.
  void ExecuteScript(const KString& SQL, TParams* Params = nullptr, TKDBScript* Script = nullptr);
  // Whether the active transaction covers the table: the kept names (any case, trailing blanks
  // ignored), or with all tables the database's Information.Tables (False when it cannot be
  // read).
  bool TableInTransaction(const KString& TableName);
  const TKDBStringsArray& ReadTransactionTables() const { return FTransactionTables; }

  // Opens, then runs SQL on this database as the session's Execute does on Configuration.
  int32_t Execute(const KString& SQL, TParams* Params = nullptr, TKDBQuery* Query = nullptr);

  TKDBComponentProgressEvent OnProgress;
  TKDBComponentMessageEvent OnStatusMessage, OnLogMessage;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() const override { return FHandle != nullptr; }
  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class TKDBSession;
  // "Cannot perform this operation on a closed database" while closed.
  void CheckOpen() const;
  // Ends the active transaction ("Database '%s' has no active transaction" without one); a
  // failure leaves it active.
  void EndTransaction(bool Commit, bool ForceFlush);
  void CheckClosed() const;
  void CheckDatabaseName() const;
  void ResolveSession(bool Required);
  // Called by the session: the session component is gone or is this database's new one.
  void SetSessionDirect(TKDBSession* Session);

  bool FKeepConnection = true;
  bool FTemporary = false;
  bool FDestroying = false;
  int32_t FRefCount = 0;
  TKDBDatabaseManager* FHandle = nullptr;  // borrowed from the session manager's registry
  bool FInTransaction = false;
  TKDBStringsArray FTransactionTables;
  TKDBSession* FSession = nullptr;  // borrowed; the session it is registered with
  KString FSessionName;
  KString FDatabaseName;
  KString FDatabase;
};

}  // namespace kdb
