// The database-bound dataset: the names of its database and session, and the reasons for which
// it holds that database open through its session.
#include "engine/components/kdbcomp_dbdataset.h"

#include "engine/base/kdbstring.h"
#include "engine/components/kdbcomp_query.h"
#include "platform/dataset/db.h"

namespace kdb {

TKDBDBDataSet::TKDBDBDataSet(TComponent* AOwner) : TKDBDataSet(AOwner) {}

// The last resort for a database still held at this point. All flags go at once, and the rest
// follows the order SetDatabaseFlag uses for its last flag: empty the field, unregister as a
// client, then hand the database back to its session.
TKDBDBDataSet::~TKDBDBDataSet() {
  // A subclass closed itself already; a flag still set (a read that failed half-way) goes here.
  try {
    if (FDatabase != nullptr) {
      FDatabaseFlags.Clear();
      TKDBDatabase* database = std::exchange(FDatabase, nullptr);
      database->UnRegisterClient(this);
      CloseDatabase(database);
    }
  } catch (...) {
    // A destructor never throws.
  }
}

TKDBDatabaseManager* TKDBDBDataSet::ReadDBHandle() const {
  return FDatabase != nullptr ? FDatabase->ReadHandle() : nullptr;
}

// The mutex hangs off the held database, so a caller that wants the lock must have set a flag
// first. OpenCursor relies on this order.
TKDBSessionMutex* TKDBDBDataSet::ReadHeldSessionMutex() const {
  return FDatabase != nullptr && FDatabase->ReadSession() != nullptr
             ? FDatabase->ReadSession()->ReadEngineMutex()
             : nullptr;
}

// Looks the engine instance up with FindInstance, so a missing engine raises nothing here. The
// last fallback makes the default engine and session on first use, so even this read can create
// components.
TKDBSession* TKDBDBDataSet::ReadDBSession() const {
  if (FDatabase != nullptr && FDatabase->ReadSession() != nullptr) return FDatabase->ReadSession();
  if (TKDBEngineInstance* instance = TKDBEngine::FindInstance())
    if (TKDBSession* session = instance->FindSession(FSessionName)) return session;
  return GetDefaultSession();
}

// While the component is being loaded the name is stored without checks or events. Afterwards two
// checks are needed: CheckInactive covers an open cursor, while FDatabase is also set for a closed
// dataset that is merely prepared or inside a provider transaction.
void TKDBDBDataSet::WriteDatabaseName(const KString& Value) {
  if (ReadComponentState().Contains(csLoading)) {
    FDatabaseName = Value;
    return;
  }
  if (EqualsIgnoreCase(Value, FDatabaseName)) return;
  CheckInactive();
  if (FDatabase != nullptr) DatabaseError(u"Cannot perform this operation on an open database");
  FDatabaseName = Value;
  DataEvent(dePropertyChange, 0);
}

void TKDBDBDataSet::WriteSessionName(const KString& Value) {
  if (Value == FSessionName) return;
  CheckInactive();
  FSessionName = Value;
  DataEvent(dePropertyChange, 0);
}

// Both lookups raise instead of answering null: Instance when no engine component exists,
// GetSessionByName when the name is unknown. An empty session name leads to the default session.
TKDBDatabase* TKDBDBDataSet::OpenDatabase() {
  return TKDBEngine::Instance().GetSessionByName(FSessionName)->OpenDatabase(FDatabaseName);
}

void TKDBDBDataSet::CloseDatabase(TKDBDatabase* Database) {
  if (Database != nullptr && Database->ReadSession() != nullptr)
    Database->ReadSession()->CloseDatabase(Database);
}

// Flags act as a count of reasons. Setting dbfOpened and then dbfProvider opens the database once;
// removing dbfOpened keeps it, and removing dbfProvider gives it back.
bool TKDBDBDataSet::SetDatabaseFlag(TKDBDatabaseFlag Flag, bool Value) {
  bool wasSet = FDatabaseFlags.Contains(Flag);
  if (Value) {
    if (wasSet) return true;
    if (FDatabaseFlags.Empty()) {
      TKDBDatabase* database = OpenDatabase();
      database->RegisterClient(this);
      FDatabase = database;
    }
    // Included only after the opening worked, so a failing OpenDatabase leaves the set empty and
    // FDatabase null.
    FDatabaseFlags.Include(Flag);
    return false;
  }
  if (!wasSet) return false;
  FDatabaseFlags.Exclude(Flag);
  if (FDatabaseFlags.Empty()) {
    // The field is emptied before the calls that may raise, so it agrees with the empty flag set
    // even when closing fails.
    TKDBDatabase* database = std::exchange(FDatabase, nullptr);
    database->UnRegisterClient(this);
    CloseDatabase(database);
  }
  return true;
}

void TKDBDBDataSet::Disconnect() {
  Close();
}

// The flag comes first because the mutex to lock belongs to the session of the database it opens.
void TKDBDBDataSet::OpenCursor(bool InfoQuery) {
  SetDatabaseFlag(dbfOpened, true);
  try {
    TKDBSessionMutexGuard lock(ReadHeldSessionMutex());
    TKDBDataSet::OpenCursor(InfoQuery);
  } catch (...) {
    try {
      SetDatabaseFlag(dbfOpened, false);
    } catch (...) {
      // The open's failure is the one to report.
    }
    throw;
  }
}

void TKDBDBDataSet::CloseCursor() {
  // The guard lives inside the try block, so the session's mutex is released before the flag is
  // dropped, which may hand the database back. The flag goes on both paths.
  try {
    TKDBSessionMutexGuard lock(ReadHeldSessionMutex());
    TKDBDataSet::CloseCursor();
  } catch (...) {
    SetDatabaseFlag(dbfOpened, false);
    throw;
  }
  SetDatabaseFlag(dbfOpened, false);
}

void TKDBDBDataSet::WithSessionHandlers(TKDBProgressEvent Progress, TKDBStatusMessageEvent Status,
                                        TKDBLogMessageEvent Log, const std::function<void()>& Work) {
  TKDBSession* session = FDatabase != nullptr ? FDatabase->ReadSession() : nullptr;
  TKDBMixedSessionManager* manager =
      session != nullptr && session->ReadConnected() ? session->ReadHandle() : nullptr;
  // Without a connected session there is no channel to borrow, so Work runs with no handlers
  // installed.
  if (manager == nullptr) {
    Work();
    return;
  }
  // The dataset only borrows the channels: the handlers trade places with the session's, and
  // trade back afterwards, so whatever the session had returns without a copy being made.
  manager->SwapMessageHandlers(Progress, Status, Log);
  try {
    Work();
  } catch (...) {
    // The three parameters hold the session's own handlers since the first swap, so the same call
    // puts them back.
    manager->SwapMessageHandlers(Progress, Status, Log);
    throw;
  }
  manager->SwapMessageHandlers(Progress, Status, Log);
}

// ---- Provider hooks ----------------------------------------------------------------------------

int32_t TKDBDBDataSet::PSExecuteStatement(const KString& SQL, TParams* Params,
                                          std::unique_ptr<TDataSet>* ResultSet) {
  // A flag this dataset held already stays held afterwards.
  bool held = SetDatabaseFlag(dbfProvider, true);
  int32_t rows = 0;
  try {
    if (Params != nullptr) DefaultParamTypesToInput(*Params);
    // An empty parameter list is passed on as null, the same as no list.
    TParams* given = Params != nullptr && Params->ReadCount() > 0 ? Params : nullptr;
    TKDBQuery* query = nullptr;
    if (ResultSet != nullptr) {
      // The raw pointer stays valid after ownership moves to the caller. Because the move comes
      // before Execute, the caller also owns the query when the statement fails.
      std::unique_ptr<TKDBQuery> made(CreateComponent<TKDBQuery>(nullptr));
      query = made.get();
      *ResultSet = std::move(made);
    }
    rows = FDatabase->Execute(SQL, given, query);
  } catch (...) {
    try {
      SetDatabaseFlag(dbfProvider, held);
    } catch (...) {
      // The statement's failure is the one to report.
    }
    throw;
  }
  // With held false this removes the flag again. Inside a provider transaction held is true and
  // the call changes nothing, so the database stays until PSEndTransaction.
  SetDatabaseFlag(dbfProvider, held);
  return rows;
}

// Goes by the names and not by FDatabase, so it also answers for a dataset that holds nothing, and
// it does not open the database to find out.
bool TKDBDBDataSet::PSInTransaction() const {
  TKDBEngineInstance* instance = TKDBEngine::FindInstance();
  TKDBSession* session = instance != nullptr ? instance->FindSession(FSessionName) : nullptr;
  TKDBDatabase* database = session != nullptr ? session->FindDatabase(FDatabaseName) : nullptr;
  return database != nullptr && database->ReadInTransaction();
}

void TKDBDBDataSet::PSStartTransaction() {
  // FDatabase is null until a flag is set, so this must come before the start. On success the flag
  // stays set after the method returns.
  SetDatabaseFlag(dbfProvider, true);
  try {
    FDatabase->StartTransaction(TKDBStringsArray(), -1);
  } catch (...) {
    try {
      SetDatabaseFlag(dbfProvider, false);
    } catch (...) {
      // The start's failure is the one to report.
    }
    throw;
  }
}

// Ends the hold taken by PSStartTransaction whether or not the commit or rollback succeeds. With
// no database held there is nothing to end.
void TKDBDBDataSet::PSEndTransaction(bool Commit) {
  try {
    if (FDatabase != nullptr) {
      if (Commit)
        FDatabase->Commit(true);
      else
        FDatabase->Rollback();
    }
  } catch (...) {
    SetDatabaseFlag(dbfProvider, false);
    throw;
  }
  SetDatabaseFlag(dbfProvider, false);
}

}  // namespace kdb
