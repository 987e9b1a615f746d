// The session component (connecting a local session manager, logging in, names and settings,
// its database components) and the database component (opening an engine database by name
// through its session).
#include "engine/components/kdbcomp_session.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/components/kdbcomp_dbdataset.h"
#include "engine/components/kdbcomp_query.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/local/kdblocal_database.h"
#include "platform/dataset/db.h"
#include "platform/rtl/exceptionhook.h"

namespace kdb {

namespace {

constexpr KStringView OpenSessionMessage = u"Cannot perform this operation on an open session";

}  // namespace

// ---- Session: creation and connection --------------------------------------------------------

TKDBSession::TKDBSession(TComponent* AOwner)
    : TComponent(AOwner),
      FOwnExecution(std::make_unique<TKDBLocalExecutionServices>()),
      FExecution(FOwnExecution.get()),
      FLocal([this] { CheckClosed(); }) {
  // Runs before the session is registered: a constructor that throws gets no destructor call, so a
  // refused session must not be in the engine's list yet.
  CheckAutoSession(AOwner, false, this);
  TKDBEngine* engine = GetDefaultEngine();
  engine->AddSession(this);
  // The session's own settings start out as the engine's. Connect passes them on to the session
  // manager only when the engine's ReadUseLocalSessionEngineSettings is on.
  FLocal.Read().Assign(&engine->ReadSettings());
}

TKDBSession::~TKDBSession() {
  Destroying();
  try {
    Disconnect();
  } catch (...) {
    // A destructor never throws; the session manager is freed by Disconnect whatever failed.
  }
  // Owned temporary databases unregister from this session while it still exists.
  DestroyComponents();
  // FindInstance may answer null, and then there is no registry to leave. The session number goes
  // back first, so that it can be given out again.
  if (TKDBEngineInstance* instance = TKDBEngine::FindInstance()) {
    if (FAutoSessionName) instance->ReleaseSessionNumber(FSessionNumber);
    instance->RemoveSession(this);
  }
  KDBForgetDefaultSession(this);
}

// Null goes back to the session's own services. Other services are held by plain pointer, so they
// must outlive the connection. Connect hands the pointer to the session manager when it creates
// it, which is why a change needs a closed session.
void TKDBSession::WriteExecutionServices(TKDBExecutionServices* Value) {
  CheckClosed();
  FExecution = Value != nullptr ? Value : FOwnExecution.get();
}

void TKDBSession::CheckClosed() const {
  if (ReadConnected()) DatabaseError(OpenSessionMessage);
}

void TKDBSession::CheckConnected() const {
  if (!ReadConnected()) DatabaseError(u"Cannot perform this operation on a closed session");
}

void TKDBSession::WriteConnected(bool Value) {
  // While the component is being loaded the value is only noted, because the session name and the
  // other settings may not have been read yet. Loaded acts on it afterwards.
  if (ReadComponentState().Contains(csLoading)) {
    FStreamedConnected = Value;
    return;
  }
  if (Value == ReadConnected()) return;
  Value ? Connect() : Disconnect();
}

// Connects on demand, so merely reading the handle can open the session. Code that must not do so
// tests ReadConnected first, as TKDBDatabase::DoDisconnect does. The pointer stays owned by the
// session and dies in Disconnect.
TKDBMixedSessionManager* TKDBSession::ReadHandle() {
  if (!ReadConnected()) Connect();
  return FHandle.get();
}

KString TKDBSession::ReadCurrentUser() const {
  return FHandle ? FHandle->ReadCurrentUserName() : KString();
}

// Pushes the four row settings into the live manager, or does nothing when there is none. This
// lets their setters work on an open session, where the other settings call CheckClosed. Connect
// calls it again for the new manager, which picks up values written while closed.
void TKDBSession::ApplyRowSettings() {
  if (!FHandle) return;
  FHandle->WriteRowLockProtocol(FRecordLockProtocol == lpOptimistic ? rpOptimistic : rpPessimistic);
  FHandle->WriteRowLockRetries(FRecordLockRetryCount);
  FHandle->WriteRowLockWait(FRecordLockWaitTime);
  FHandle->WriteDetectRowChanges(FRecordChangeDetection);
}

void TKDBSession::Connect() {
  GetDefaultEngine()->WriteActive(true);
  DoBeforeConnect();
  // Checked outside the try block, so a missing name raises without the Disconnect that undoes a
  // half-made connection.
  if (FSessionName.empty()) DatabaseError(u"Session name is missing");
  // The inner try turns engine failures into component errors. The outer one also covers
  // DoAfterConnect, so a handler that throws there undoes the connection too, and the first error
  // is the one rethrown.
  try {
    try {
      TKDBEngine* engine = GetDefaultEngine();
      FHandle = std::make_unique<TKDBMixedSessionManager>(&engine->ReadHandle(), false, true, FExecution);
      FHandle->WriteManagerFactory(&LocalEngineManagers());
      FHandle->WriteKeepTablesOpen(FKeepTablesOpen);
      ApplyRowSettings();
      FHandle->WriteFlushWrites(FForceBufferFlush);
      FHandle->WriteProgressInterval(static_cast<uint32_t>(FProgressTimeInterval));
      FHandle->WriteStatementCacheSize(FSQLStmtCacheSize);
      FHandle->WriteProcedureCacheSize(FFuncProcCacheSize);
      if (engine->ReadUseLocalSessionEngineSettings()) {
        FHandle->ReadSettings().Assign(&FLocal.Read());
        FHandle->ReadSettings().WriteBufferedFileIOFlushInterval(
            FLocal.Read().ReadBufferedFileIOFlushInterval());
      }
      // The callbacks hold a plain pointer to this session. That works because the session owns
      // the manager and frees it in Disconnect, before the session itself is gone.
      FHandle->WriteOnProgress(
          [this](int32_t PercentDone, bool& Continue) { DoProgress(PercentDone, Continue); });
      FHandle->WriteOnStatusMessage([this](const KString& Msg) { DoStatusMessage(Msg); });
      FHandle->WriteOnLogMessage([this](const KString& Msg) { DoLogMessage(Msg); });
      FHandle->Open(LocalProcessName(), FSessionName, FSessionDescription);
      // Must be set before Login, which may ask for credentials through it. The engine passes
      // Password before Continue, while HandleLogin takes them the other way round.
      FHandle->WriteOnLogin([this](bool& Handled, KString& UserName, KString& Password, bool& Continue) {
        HandleLogin(Handled, UserName, Continue, Password);
      });
      FHandle->Login(FLoginUser, FLoginPassword);
    } catch (...) {
      RaiseComponentError();
    }
    DoAfterConnect();
  } catch (...) {
    try {
      Disconnect();
    } catch (...) {
      // The connect failure is the one to report.
    }
    throw;
  }
}

void TKDBSession::HandleLogin(bool& Handled, KString& UserName, bool& Continue, KString& Password) {
  // There is no login dialog: without OnLogin a login is not handled.
  if (!OnLogin) {
    Handled = false;
    return;
  }
  Handled = true;
  OnLogin(this, UserName, Password, Continue);
}

// Also works without a session manager: databases are still closed and both events still fire.
// Connect relies on this to clean up after failing at an early step, and the destructor calls it
// whatever the state.
void TKDBSession::Disconnect() {
  DoBeforeDisconnect();
  {
    // The mutex has to be recursive: deleting a database below calls RemoveDatabase, which locks
    // it again on the same thread.
    std::lock_guard<std::recursive_mutex> guard(FDatabaseSection);
    // Walks a copy, since a deleted database erases itself from FDatabases. The newest goes first:
    // with A temporary and B not, added in that order, B is closed and then A is deleted. This
    // comes before the logout because closing a database still needs the session manager.
    std::vector<TKDBDatabase*> databases = FDatabases;
    for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
      if ((*it)->ReadTemporary())
        delete *it;
      else
        (*it)->Close();
    }
  }
  if (FHandle) {
    // Moved into a local first, so FHandle is already empty while Logout and Close run. Whether
    // they succeed or fail, the manager is freed and the session no longer refers to it.
    std::unique_ptr<TKDBMixedSessionManager> manager = std::move(FHandle);
    try {
      manager->Logout();
      manager->Close();
    } catch (...) {
      manager.reset();
      RaiseComponentErrorOnRelease();
    }
  }
  DoAfterDisconnect();
}

void TKDBSession::Loaded() {
  TComponent::Loaded();
  try {
    // The name goes to the sibling components before connecting, so that they already refer to
    // this session when it opens.
    if (FAutoSessionName) PropagateSessionName();
    if (FStreamedConnected) Connect();
  } catch (const std::exception& E) {
    FStreamedConnected = false;
    // At design time the failure is shown and loading goes on with a closed session; at run time
    // it reaches the caller.
    if (!ReadComponentState().Contains(csDesigning)) throw;
    HandleException(E);
  }
  FStreamedConnected = false;
}

// ---- Session: events -------------------------------------------------------------------------

void TKDBSession::DoBeforeConnect() {
  if (BeforeConnect) BeforeConnect(this);
}

void TKDBSession::DoAfterConnect() {
  if (AfterConnect) AfterConnect(this);
}

void TKDBSession::DoBeforeDisconnect() {
  if (BeforeDisconnect) BeforeDisconnect(this);
}

void TKDBSession::DoAfterDisconnect() {
  if (AfterDisconnect) AfterDisconnect(this);
}

void TKDBSession::DoProgress(int32_t PercentDone, bool& Continue) {
  if (OnProgress) OnProgress(this, PercentDone, Continue);
}

void TKDBSession::DoStatusMessage(const KString& StatusMessage) {
  if (OnStatusMessage) OnStatusMessage(this, StatusMessage);
}

void TKDBSession::DoLogMessage(const KString& LogMessage) {
  if (OnLogMessage) OnLogMessage(this, LogMessage);
}

// ---- Session: names --------------------------------------------------------------------------

void TKDBSession::CheckAutoSession(TComponent* Owner, bool AutoSession, const TKDBSession* Self) {
  // Without an owner there are no siblings to clash with.
  if (Owner == nullptr) return;
  for (int32_t index = 0; index < Owner->ReadComponentCount(); ++index) {
    auto* other = dynamic_cast<TKDBSession*>(Owner->ReadComponents(index));
    if (other == nullptr || other == Self) continue;
    // With AutoSession set, another session under the same owner is enough to refuse. Without it
    // only an existing auto-session is a clash, so ordinary sessions can share an owner. The
    // constructor asks the second way, WriteAutoSessionName the first.
    if (AutoSession) DatabaseError(u"The open auto-session can be the only open session");
    if (other->FAutoSessionName) DatabaseError(u"This auto-session already exists");
  }
}

void TKDBSession::WriteAutoSessionName(bool Value) {
  if (Value == FAutoSessionName) return;
  if (Value) {
    CheckClosed();
    CheckAutoSession(ReadOwner(), true, this);
    FSessionNumber = GetDefaultEngine()->AcquireSessionNumber();
    FAutoSessionName = true;
    UpdateAutoSessionName();
    return;
  }
  // Switching off needs no closed session: the number is given back, but the session keeps the
  // name it was last given.
  GetDefaultEngine()->ReleaseSessionNumber(FSessionNumber);
  FSessionNumber = -1;
  FAutoSessionName = false;
}

void TKDBSession::UpdateAutoSessionName() {
  // Lets the write below pass WriteSessionName's ban on renaming an auto-session. It has to be
  // cleared on failure as well, or outside callers could then rename the session.
  FUpdatingAutoSessionName = true;
  try {
    // The number is shown counting from one: a component named Main with session number 0 becomes
    // Main_1.
    WriteSessionName(ReadName() + u"_" + IntToStr(FSessionNumber + 1));
  } catch (...) {
    FUpdatingAutoSessionName = false;
    throw;
  }
  FUpdatingAutoSessionName = false;
  PropagateSessionName();
}

void TKDBSession::PropagateSessionName() {
  TComponent* owner = ReadOwner();
  if (owner == nullptr) return;
  for (int32_t index = 0; index < owner->ReadComponentCount(); ++index) {
    TComponent* component = owner->ReadComponents(index);
    if (auto* database = dynamic_cast<TKDBDatabase*>(component)) {
      // Only differing names are written. TKDBDatabase::WriteSessionName refuses a new name on an
      // open database, so one that already has the right name can stay open.
      if (!KDBSameComponentName(database->ReadSessionName(), FSessionName))
        database->WriteSessionName(FSessionName);
    } else if (auto* dataSet = dynamic_cast<TKDBDBDataSet*>(component)) {
      if (!KDBSameComponentName(dataSet->ReadSessionName(), FSessionName))
        dataSet->WriteSessionName(FSessionName);
    }
  }
}

void TKDBSession::WriteSessionName(const KString& Value) {
  if (Value == FSessionName) return;
  if (FAutoSessionName && !FUpdatingAutoSessionName)
    DatabaseError(u"Cannot perform this operation on the open auto-session");
  CheckClosed();
  // The change goes through the engine instance because sessions are looked up there by name, as
  // TKDBDatabase::ResolveSession does.
  TKDBEngine::Instance().StoreSessionName(this, Value, FSessionName);
}

void TKDBSession::SetName(KStringView NewName) {
  TComponent::SetName(NewName);
  // The generated name contains the component name, so it is built again. As the result differs,
  // WriteSessionName demands a closed session.
  if (FAutoSessionName) UpdateAutoSessionName();
}

void TKDBSession::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (!FAutoSessionName || Operation != opInsert) return;
  if (auto* database = dynamic_cast<TKDBDatabase*>(AComponent)) database->SetSessionDirect(this);
}

// ---- Session: settings -----------------------------------------------------------------------

void TKDBSession::WriteSessionDescription(const KString& Value) {
  if (Value == FSessionDescription) return;
  CheckClosed();
  FSessionDescription = Value;
}

void TKDBSession::WriteKeepTablesOpen(bool Value) {
  if (Value == FKeepTablesOpen) return;
  CheckClosed();
  FKeepTablesOpen = Value;
}

void TKDBSession::WriteForceBufferFlush(bool Value) {
  if (Value == FForceBufferFlush) return;
  CheckClosed();
  FForceBufferFlush = Value;
}

void TKDBSession::WriteRecordLockProtocol(TKDBRecordLockProtocol Value) {
  FRecordLockProtocol = Value;
  ApplyRowSettings();
}

void TKDBSession::WriteRecordLockRetryCount(int32_t Value) {
  FRecordLockRetryCount = std::max(Value, 0);
  ApplyRowSettings();
}

void TKDBSession::WriteRecordLockWaitTime(int32_t Value) {
  FRecordLockWaitTime = std::max(Value, 0);
  ApplyRowSettings();
}

void TKDBSession::WriteRecordChangeDetection(bool Value) {
  FRecordChangeDetection = Value;
  ApplyRowSettings();
}

void TKDBSession::WriteProgressTimeInterval(int32_t Value) {
  // Raised to the minimum before the comparison: writing 20 when the interval is 100 counts as no
  // change and is accepted even on an open session.
  Value = std::max(Value, 100);
  if (Value == FProgressTimeInterval) return;
  CheckClosed();
  FProgressTimeInterval = Value;
}

void TKDBSession::WriteLoginUser(const KString& Value) {
  if (Value == FLoginUser) return;
  CheckClosed();
  FLoginUser = Value;
}

void TKDBSession::WriteLoginPassword(const KString& Value) {
  if (Value == FLoginPassword) return;
  CheckClosed();
  FLoginPassword = Value;
}

void TKDBSession::WriteSQLStmtCacheSize(int32_t Value) {
  if (Value == FSQLStmtCacheSize) return;
  CheckClosed();
  FSQLStmtCacheSize = Value;
}

void TKDBSession::WriteFuncProcCacheSize(int32_t Value) {
  if (Value == FFuncProcCacheSize) return;
  CheckClosed();
  FFuncProcCacheSize = Value;
}

void TKDBSession::WriteLocalConfigPath(KStringView Value) {
  FLocal.SetText(&TKDBEngineManagerSettings::ReadConfigPath, &TKDBEngineManagerSettings::WriteConfigPath,
                 Value);
}

void TKDBSession::WriteLocalTempTablesPath(KStringView Value) {
  FLocal.SetText(&TKDBEngineManagerSettings::ReadTempTablesPath,
                 &TKDBEngineManagerSettings::WriteTempTablesPath, Value);
}

// ---- Session: databases ----------------------------------------------------------------------

void TKDBSession::AddDatabase(TKDBDatabase* Database) {
  std::lock_guard<std::recursive_mutex> guard(FDatabaseSection);
  FDatabases.push_back(Database);
}

void TKDBSession::RemoveDatabase(TKDBDatabase* Database) {
  std::lock_guard<std::recursive_mutex> guard(FDatabaseSection);
  std::erase(FDatabases, Database);
}

int32_t TKDBSession::ReadDatabaseCount() {
  std::lock_guard<std::recursive_mutex> guard(FDatabaseSection);
  return static_cast<int32_t>(FDatabases.size());
}

TKDBDatabase* TKDBSession::GetDatabase(int32_t Index) {
  std::lock_guard<std::recursive_mutex> guard(FDatabaseSection);
  if (Index < 0 || static_cast<size_t>(Index) >= FDatabases.size())
    throw EListError(FormatMessage(u"List index out of bounds (%s)", {IntToStr(Index)}));
  return FDatabases[static_cast<size_t>(Index)];
}

TKDBDatabase* TKDBSession::FindDatabase(const KString& DatabaseName) {
  std::lock_guard<std::recursive_mutex> guard(FDatabaseSection);
  for (TKDBDatabase* database : FDatabases)
    if (KDBSameComponentName(database->ReadDatabaseName(), DatabaseName)) return database;
  return nullptr;
}

// Opens or shares a database and counts one use, which the caller gives back through
// CloseDatabase. If Sales is unknown, the first call creates a temporary component with count 1
// and a second call makes it 2. Two CloseDatabase calls bring it to 0 and delete it, unless it
// keeps its connection.
TKDBDatabase* TKDBSession::OpenDatabase(const KString& DatabaseName) {
  WriteConnected(true);
  TKDBDatabase* database = FindDatabase(DatabaseName);
  if (database == nullptr) {
    database = CreateComponent<TKDBDatabase>(this);
    try {
      database->WriteTemporary(true);
      database->WriteDatabaseName(DatabaseName);
      database->WriteDatabase(DatabaseName);
      // Must come before Open: with the count still 0, writing False closes the database, which
      // would undo an open just made.
      database->WriteKeepConnection(FKeepConnections);
      database->Open();
    } catch (...) {
      delete database;
      throw;
    }
  } else {
    database->Open();
  }
  // Counted only once Open has succeeded, so a failed open leaves no use to give back.
  ++database->FRefCount;
  return database;
}

void TKDBSession::CloseDatabase(TKDBDatabase* Database) {
  if (Database == nullptr) return;
  // The count may already be 0, since TKDBDatabase::DoDisconnect resets it while users still have
  // their uses to return. The test keeps it from going negative.
  if (Database->FRefCount > 0) --Database->FRefCount;
  // A database that is closing its datasets is given back by them: closing or freeing it there
  // would pull it from under its own close.
  if (Database->FRefCount > 0 || Database->FKeepConnection || Database->ReadDisconnecting()) return;
  if (!Database->FTemporary)
    Database->Close();
  else if (!Database->FDestroying)
    delete Database;
}

// Frees the temporary databases that nobody uses but that stayed open because they keep their
// connection. The copy is needed because each deletion erases an entry from FDatabases.
void TKDBSession::DropConnections() {
  std::lock_guard<std::recursive_mutex> guard(FDatabaseSection);
  std::vector<TKDBDatabase*> databases = FDatabases;
  for (auto it = databases.rbegin(); it != databases.rend(); ++it)
    if ((*it)->FTemporary && (*it)->FRefCount == 0) delete *it;
}

void TKDBSession::GetDatabaseNames(TStrings& List) {
  TStringList names;
  names.WriteSorted(true);
  {
    std::lock_guard<std::recursive_mutex> guard(FDatabaseSection);
    for (TKDBDatabase* database : FDatabases) names.Add(database->ReadDatabaseName());
  }
  // Assigned after the lock is released, so whatever the caller's list does on a change does not
  // run under the database lock.
  List.Assign(names);
}

namespace {

// Adds the first visible column of every row of each query's live result on Database to
// Names; every statement is freed again.
void AddFirstColumns(TKDBDatabaseManager& Database, std::initializer_list<KStringView> Queries,
                     TStrings& Names) {
  for (KStringView query : Queries) {
    TKDBStatementManager* statement = Database.PrepareStatement(KString(query));
    try {
      statement->WriteWantLiveResult(true);
      // The cursor is owned inside the try block, so it is gone before the statement it came from
      // is freed, on failure too.
      std::unique_ptr<TKDBCursor> rows(statement->Execute());
      if (rows) {
        TKDBCursorTableColumns& columns = rows->ReadColumns();
        // Skips leading hidden columns. If all are hidden, first equals the column count and the
        // row loop below never starts, so no names are added.
        int32_t first = 0;
        while (first < columns.ReadCount() && columns.GetTableColumn(first)->ReadHidden()) ++first;
        std::unique_ptr<TKDBCursorRow> row = rows->CreateRow(true);
        for (rows->First(); first < columns.ReadCount() && !rows->ReadEoF(); rows->Next()) {
          rows->ReadCurrentRow(*row);
          // The row is read by the column's own position, not by its index in the column list.
          // Null values are left out of the names.
          TKDBRowValue* value = row->ReadValues().GetValue(columns.GetTableColumn(first)->ReadPosition());
          if (!value->ReadNull()) Names.Add(value->ReadAsString());
        }
      }
    } catch (...) {
      Database.FreeStatementManager(statement);
      throw;
    }
    Database.FreeStatementManager(statement);
  }
}

}  // namespace

void TKDBSession::GetDatabases(TStrings& List) {
  List.Clear();
  // Declared outside the try block so that names read before a failure survive it; the caller then
  // gets a partial or empty list instead of an exception.
  TStringList names;
  names.WriteSorted(true);
  try {
    WriteConnected(true);
    // Opened directly on the session manager, without a database component, so it does not turn up
    // in FDatabases. It therefore has to be closed by hand on both paths.
    TKDBDatabaseManager* configuration = FHandle->OpenDatabase(KString(ConfigurationDatabaseName), ltShared);
    try {
      AddFirstColumns(*configuration, {u"SELECT * FROM Databases"}, names);
    } catch (...) {
      FHandle->CloseDatabase(configuration);
      throw;
    }
    FHandle->CloseDatabase(configuration);
  } catch (...) {
    // Listing never fails: what was read stands.
  }
  List.Assign(names);
}

// The first column of each query's rows on the database DatabaseName, sorted, into List.
static void NamesOfDatabase(TKDBSession& Session, const KString& DatabaseName,
                            std::initializer_list<KStringView> Queries, TStrings& List) {
  List.Clear();
  TStringList names;
  names.WriteSorted(true);
  try {
    // Shares a database that is already known or creates a temporary one. The matching
    // CloseDatabase runs on both paths, or the use count would stay raised and the database open.
    TKDBDatabase* database = Session.OpenDatabase(DatabaseName);
    try {
      AddFirstColumns(*database->ReadHandle(), Queries, names);
    } catch (...) {
      Session.CloseDatabase(database);
      throw;
    }
    Session.CloseDatabase(database);
  } catch (...) {
    // Listing never fails: what was read stands.
  }
  List.Assign(names);
}

void TKDBSession::GetTableNames(const KString& DatabaseName, TStrings& List) {
  NamesOfDatabase(*this, DatabaseName,
                  {u"SELECT * FROM Information.Tables", u"SELECT * FROM Information.Views"}, List);
}

void TKDBSession::GetStoredProcNames(const KString& DatabaseName, TStrings& List) {
  NamesOfDatabase(*this, DatabaseName,
                  {u"SELECT * FROM Information.Procedures", u"SELECT * FROM Information.Functions"}, List);
}

// Runs against the configuration database, not one of the session's database components, and
// reports through the session's own events.
int32_t TKDBSession::Execute(const KString& SQL, TParams* Params, TKDBQuery* Query) {
  Open();
  return ExecuteWithQuery(FSessionName, KString(ConfigurationDatabaseName), SQL, Params, Query, OnProgress,
                          OnStatusMessage, OnLogMessage);
}

void TKDBSession::FreeCachedSQLStmts(const KString& DatabaseName) {
  // Comes first because the lines below use FHandle, which is null on a closed session.
  CheckConnected();
  TKDBSessionMutexGuard lock(ReadEngineMutex());
  CallEngine([&] { FHandle->FreeCachedStatementManagers(DatabaseName); });
}

void TKDBSession::FreeCachedFuncProcs(const KString& DatabaseName) {
  CheckConnected();
  TKDBSessionMutexGuard lock(ReadEngineMutex());
  CallEngine([&] { FHandle->FreeCachedProcedureManagers(DatabaseName); });
}

// Runs Work under the session's mutex with the engine told to report only what has a handler; log
// messages are off. The progress and status switches are turned off again on both paths, so later
// engine calls do not inherit them.
void TKDBSession::WithTransferEvents(const std::function<void()>& Work) {
  CheckConnected();
  TKDBSessionMutexGuard lock(ReadEngineMutex());
  FHandle->WriteWantProgress(static_cast<bool>(OnProgress));
  FHandle->WriteWantStatusMessages(static_cast<bool>(OnStatusMessage));
  FHandle->WriteWantLogMessages(false);
  try {
    Work();
  } catch (...) {
    FHandle->WriteWantProgress(false);
    FHandle->WriteWantStatusMessages(false);
    RaiseComponentError();
  }
  FHandle->WriteWantProgress(false);
  FHandle->WriteWantStatusMessages(false);
}

void TKDBSession::SaveStoreFileToStream(const KString& StoreName, const KString& FileName,
                                        TStream& DestStream) {
  WithTransferEvents([&] {
    TKDBStreamWrapper wrapper(DestStream);
    FHandle->SaveStoreFileToStream(StoreName, FileName, wrapper);
  });
}

void TKDBSession::SaveStreamToStoreFile(const KString& StoreName, const KString& FileName,
                                        TStream& SourceStream) {
  WithTransferEvents([&] {
    TKDBStreamWrapper wrapper(SourceStream);
    FHandle->SaveStreamToStoreFile(StoreName, FileName, wrapper);
  });
}

uint32_t TKDBSession::CalculateCRC32ForStream(TStream& Stream) {
  // Needs no connection and takes no mutex, since only the caller's stream is involved. The
  // checksum starts from 0.
  return CallEngine([&] {
    TKDBStreamWrapper wrapper(Stream);
    return wrapper.CalculateCRC32(0);
  });
}

// ---- Database component ----------------------------------------------------------------------

TKDBDatabase::TKDBDatabase(TComponent* AOwner) : TCustomConnection(AOwner) {
  // An owner that is itself a session wins, which is how OpenDatabase binds its temporary
  // databases; otherwise the default session is used.
  auto* session = dynamic_cast<TKDBSession*>(AOwner);
  if (session == nullptr) session = GetDefaultSession();
  SetSessionDirect(session);
}

TKDBDatabase::~TKDBDatabase() {
  // Set before closing, so that CloseDatabase does not delete this database a second time and
  // ResolveSession does not bind it to a session again.
  FDestroying = true;
  try {
    Close();
  } catch (...) {
    // A destructor never throws; DoDisconnect let go of the database manager whatever failed.
  }
  SetSessionDirect(nullptr);
}

// Keeps both sides in step: the old session drops this database from its list and the new one adds
// it. The free notification lets Notification clear FSession when the session goes first. With
// null, FSessionName keeps its old text.
void TKDBDatabase::SetSessionDirect(TKDBSession* Session) {
  if (Session == FSession) return;
  if (FSession != nullptr) {
    FSession->RemoveDatabase(this);
    FSession->RemoveFreeNotification(this);
  }
  FSession = Session;
  if (FSession == nullptr) return;
  FSessionName = FSession->ReadSessionName();
  FSession->FreeNotification(this);
  FSession->AddDatabase(this);
}

void TKDBDatabase::CheckClosed() const {
  if (ReadConnected()) DatabaseError(u"Cannot perform this operation on an open database");
}

void TKDBDatabase::CheckDatabaseName() const {
  if (FDatabaseName.empty()) DatabaseError(u"Database name is missing");
}

void TKDBDatabase::ValidateName(const KString& Name) {
  if (Name.empty() || FSession == nullptr) return;
  TKDBDatabase* other = FSession->FindDatabase(Name);
  if (other == nullptr || other == this) return;
  // An unused temporary database gives way to the new name: one kept open under Sales with no
  // users is deleted. One in use, or one that is not temporary, makes the name a duplicate.
  if (other->FTemporary && other->FRefCount == 0) {
    delete other;
    return;
  }
  DatabaseErrorFmt(u"Database name '%s' already exists", {Name});
}

void TKDBDatabase::ResolveSession(bool Required) {
  if (FDestroying) {
    SetSessionDirect(nullptr);
    return;
  }
  TKDBEngineInstance& instance = TKDBEngine::Instance();
  // Without Required an unknown name answers null and the current session stays, so properties can
  // be set in either order. DoConnect passes Required, which also connects the session at the end.
  TKDBSession* wanted =
      Required ? instance.GetSessionByName(FSessionName) : instance.FindSession(FSessionName);
  if (wanted != FSession && wanted != nullptr) {
    // SetSessionDirect overwrites FSessionName with the session's own name; the text that was
    // written is put back.
    KString name = FSessionName;
    SetSessionDirect(wanted);
    FSessionName = name;
  }
  try {
    // The name was unique in the old session but may be taken in the new one. On a clash it is
    // cleared, so two databases never share it there.
    ValidateName(FDatabaseName);
  } catch (...) {
    FDatabaseName.clear();
    throw;
  }
  if (Required) FSession->WriteConnected(true);
}

void TKDBDatabase::WriteDatabaseName(const KString& Value) {
  if (ReadComponentState().Contains(csLoading)) {
    FDatabaseName = Value;
    return;
  }
  if (KDBSameComponentName(Value, FDatabaseName) && Value.size() == FDatabaseName.size()) return;
  CheckClosed();
  ValidateName(Value);
  FDatabaseName = Value;
}

void TKDBDatabase::WriteDatabase(const KString& Value) {
  // A change of case alone is ignored: writing SALES over Sales keeps Sales and is accepted even
  // on an open database.
  if (EqualsIgnoreCase(Value, FDatabase) && Value.size() == FDatabase.size()) return;
  CheckClosed();
  FDatabase = Value;
}

void TKDBDatabase::WriteSessionName(const KString& Value) {
  if (ReadComponentState().Contains(csLoading)) {
    FSessionName = Value;
    return;
  }
  if (Value == FSessionName) return;
  CheckClosed();
  FSessionName = Value;
  ResolveSession(false);
}

void TKDBDatabase::WriteKeepConnection(bool Value) {
  FKeepConnection = Value;
  // OpenDatabase raises the count but a plain Open does not, so this also closes a database that
  // was opened directly.
  if (!Value && FRefCount == 0) Close();
}

void TKDBDatabase::CloseDataSets() {
  // Disconnect, not Close: a prepared query or script holds a statement of the database manager
  // that is about to go, and gives it back (and the database with it) only when it unprepares.
  while (ReadDataSetCount() > 0) {
    int32_t count = ReadDataSetCount();
    TDataSet* dataSet = ReadDataSets(count - 1);
    if (auto* bound = dynamic_cast<TKDBDBDataSet*>(dataSet))
      bound->Disconnect();
    else
      dataSet->Close();
    // If the dataset did not unregister itself, it is removed here. Without this the count would
    // never fall and the loop would not end.
    if (ReadDataSetCount() == count) UnRegisterClient(ReadDataSets(count - 1));
  }
}

void TKDBDatabase::DoConnect() {
  if (FHandle != nullptr) return;
  CheckDatabaseName();
  // Settles which session this is and connects it, so the handle read next belongs to the right
  // one.
  ResolveSession(true);
  TKDBMixedSessionManager* manager = FSession->ReadHandle();
  TKDBSessionMutexGuard lock(&manager->ReadSessionMutex());
  FHandle = CallEngine([&] { return manager->OpenDatabase(FDatabase, ltShared); });
}

void TKDBDatabase::DoDisconnect() {
  if (FHandle == nullptr) return;
  // Done while FHandle is still set, because the datasets give their statements back to that
  // manager.
  CloseDataSets();
  // Cleared before the engine call, so the database counts as disconnected even if closing the
  // manager fails.
  TKDBDatabaseManager* manager = std::exchange(FHandle, nullptr);
  FRefCount = 0;
  FInTransaction = false;
  try {
    // Closing ends a debug run of the database's scripts, which gives the mutex up to let it end.
    TKDBSessionMutexGuard lock(FSession != nullptr ? FSession->ReadEngineMutex() : nullptr);
    // The ReadConnected test matters because ReadHandle would otherwise connect a closed session
    // again just to close a database.
    if (FSession != nullptr && FSession->ReadConnected()) FSession->ReadHandle()->CloseDatabase(manager);
  } catch (...) {
    RaiseComponentErrorOnRelease();
  }
}

void TKDBDatabase::Loaded() {
  TCustomConnection::Loaded();
  // When the connection itself was streamed, resolving is left to DoConnect, which insists on
  // finding the session.
  if (!ReadStreamedConnected()) ResolveSession(false);
}

void TKDBDatabase::Notification(TComponent* AComponent, TOperation Operation) {
  TCustomConnection::Notification(AComponent, Operation);
  if (Operation != opRemove || AComponent == nullptr || AComponent != FSession) return;
  TKDBSession* session = FSession;
  FSession = nullptr;  // it is being freed: no more calls into it
  // A database of the default session, or one being destroyed, stays without a session here. The
  // others close and look for a new session under an empty name. As FSession is already null, that
  // close lets go of the manager without calling the engine.
  if (session == GetDefaultSession() || FDestroying) return;
  try {
    Close();
  } catch (...) {
    // The session is going away; the database manager went with it.
  }
  FSessionName.clear();
  ResolveSession(false);
}

}  // namespace kdb
