// The database component's statements and its explicit transaction: SQL run through a query,
// transactions started on all or named tables of its engine database, committed or rolled back,
// and asked whether they cover a table.
#include <memory>

#include "engine/base/kdbstring.h"
#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_session.h"
#include "platform/dataset/db.h"

namespace kdb {

namespace {

// Names compare as the engine's do: any case, trailing blanks ignored.
bool SameTableName(const KString& Name1, const KString& Name2) {
  return EqualsIgnoreCase(TrimRightChar(Name1, u' '), TrimRightChar(Name2, u' '));
}

}  // namespace

void TKDBDatabase::CheckOpen() const {
  if (!ReadConnected()) DatabaseError(u"Cannot perform this operation on a closed database");
}

int32_t TKDBDatabase::Execute(const KString& SQL, TParams* Params, TKDBQuery* Query) {
  Open();
  return ExecuteWithQuery(FSessionName, FDatabaseName, SQL, Params, Query, OnProgress, OnStatusMessage,
                          OnLogMessage);
}

void TKDBDatabase::StartTransaction(const TKDBStringsArray& Tables, int32_t Timeout) {
  CheckOpen();
  if (FInTransaction) DatabaseErrorFmt(u"Database '%s' already has an active transaction", {FDatabaseName});
  TKDBSessionMutexGuard lock(FSession != nullptr ? FSession->ReadEngineMutex() : nullptr);
  CallEngine([&] { FHandle->StartTransaction(Tables, Timeout); });
  FTransactionTables = Tables;
  FInTransaction = true;
}

void TKDBDatabase::StartTransaction(const TVariantArray& Tables, int32_t Timeout) {
  TKDBStringsArray names;
  for (size_t position = 0; position < Tables.size(); ++position) {
    if (Tables[position].Kind() != vkString)
      DatabaseErrorFmt(u"Invalid table name passed to StartTransaction in position %s",
                       {IntToKStr(static_cast<int32_t>(position))});
    KString name = Tables[position].ToString();
    if (size_t end = name.find(u'\0'); end != KString::npos) name.resize(end);
    names.push_back(std::move(name));
  }
  StartTransaction(names, Timeout);
}

void TKDBDatabase::Commit(bool ForceFlush) {
  CheckOpen();
  EndTransaction(true, ForceFlush);
}

void TKDBDatabase::Rollback() {
  CheckOpen();
  EndTransaction(false, false);
}

void TKDBDatabase::EndTransaction(bool Commit, bool ForceFlush) {
  if (!FInTransaction) DatabaseErrorFmt(u"Database '%s' has no active transaction", {FDatabaseName});
  TKDBSessionMutexGuard lock(FSession != nullptr ? FSession->ReadEngineMutex() : nullptr);
  try {
    if (Commit)
      FHandle->Commit(ForceFlush, false);
    else
      FHandle->Rollback();
  } catch (...) {
    // An abort ends the call quietly and, like any failure, leaves the transaction active.
    RaiseComponentErrorOnRelease();
    return;
  }
  FInTransaction = false;
}

bool TKDBDatabase::TableInTransaction(const KString& TableName) {
  CheckOpen();
  if (!FInTransaction) return false;
  if (!FTransactionTables.empty()) {
    for (const KString& name : FTransactionTables)
      if (SameTableName(name, TableName)) return true;
    return false;
  }
  bool found = false;
  TKDBSessionMutexGuard lock(FSession != nullptr ? FSession->ReadEngineMutex() : nullptr);
  TKDBStatementManager* statement = nullptr;
  try {
    statement = FHandle->PrepareStatement(u"SELECT * FROM Information.Tables");
    statement->WriteWantLiveResult(true);
    std::unique_ptr<TKDBCursor> tables(statement->Execute());
    if (tables) {
      TKDBCursorTableColumn* column = tables->ReadColumns().FindByName(u"Name", true);
      std::unique_ptr<TKDBCursorRow> row = tables->CreateRow(true);
      for (tables->First(); !found && !tables->ReadEoF(); tables->Next()) {
        tables->ReadCurrentRow(*row);
        TKDBRowValue* value = row->ReadValues().GetValue(column->ReadPosition());
        found = !value->ReadNull() && SameTableName(value->ReadAsString(), TableName);
      }
    }
  } catch (...) {
    // The answer is what was found before the query failed.
  }
  if (statement != nullptr) {
    try {
      FHandle->FreeStatementManager(statement);
    } catch (...) {
    }
  }
  return found;
}

}  // namespace kdb
