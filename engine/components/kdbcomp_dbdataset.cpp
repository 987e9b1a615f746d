// The database-bound dataset: the names of its database and session, and the reasons for which
// it holds that database open through its session.
#include "engine/components/kdbcomp_dbdataset.h"

#include "engine/base/kdbstring.h"
#include "platform/dataset/db.h"

namespace kdb {

TKDBDBDataSet::TKDBDBDataSet(TComponent* AOwner) : TKDBDataSet(AOwner) {}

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

TKDBSession* TKDBDBDataSet::ReadDBSession() const {
  if (FDatabase != nullptr && FDatabase->ReadSession() != nullptr) return FDatabase->ReadSession();
  if (TKDBEngineInstance* instance = TKDBEngine::FindInstance())
    if (TKDBSession* session = instance->FindSession(FSessionName)) return session;
  return GetDefaultSession();
}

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

TKDBDatabase* TKDBDBDataSet::OpenDatabase() {
  return TKDBEngine::Instance().GetSessionByName(FSessionName)->OpenDatabase(FDatabaseName);
}

void TKDBDBDataSet::CloseDatabase(TKDBDatabase* Database) {
  if (Database != nullptr && Database->ReadSession() != nullptr)
    Database->ReadSession()->CloseDatabase(Database);
}

bool TKDBDBDataSet::SetDatabaseFlag(TKDBDatabaseFlag Flag, bool Value) {
  bool wasSet = FDatabaseFlags.Contains(Flag);
  if (Value) {
    if (wasSet) return true;
    if (FDatabaseFlags.Empty()) {
      TKDBDatabase* database = OpenDatabase();
      database->RegisterClient(this);
      FDatabase = database;
    }
    FDatabaseFlags.Include(Flag);
    return false;
  }
  if (!wasSet) return false;
  FDatabaseFlags.Exclude(Flag);
  if (FDatabaseFlags.Empty()) {
    TKDBDatabase* database = std::exchange(FDatabase, nullptr);
    database->UnRegisterClient(this);
    CloseDatabase(database);
  }
  return true;
}

void TKDBDBDataSet::Disconnect() {
  Close();
}

void TKDBDBDataSet::OpenCursor(bool InfoQuery) {
  SetDatabaseFlag(dbfOpened, true);
  try {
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
  try {
    TKDBDataSet::CloseCursor();
  } catch (...) {
    SetDatabaseFlag(dbfOpened, false);
    throw;
  }
  SetDatabaseFlag(dbfOpened, false);
}

}  // namespace kdb
