// TKDBDBDataSet: a dataset bound by name to a database component and a session component. It
// holds its database open for as long as any reason to (a TKDBDatabaseFlag) is set; the table,
// query and script datasets derive from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/components/kdbcomp_dataset.h"
#include "engine/components/kdbcomp_session.h"

namespace kdb {

// Why a dataset holds its database open.
enum TKDBDatabaseFlag : int32_t {
  dbfOpened,     // the dataset is open (or a statement or script runs)
  dbfPrepared,   // a query or script is prepared
  dbfTable,      // set by no operation
  dbfFieldList,  // field definitions are read from a temporary cursor
  dbfIndexList,  // index definitions are read
  dbfProvider    // a provider call runs a statement or holds a transaction
};
using TKDBDatabaseFlags = TSet<TKDBDatabaseFlag, 8>;

// States: no flag (no database held, FDatabase null) and holding (at least one flag; FDatabase
// opened through its session and counted once, this dataset registered as its client).
class TKDBDBDataSet : public TKDBDataSet {
 public:
  explicit TKDBDBDataSet(TComponent* AOwner = nullptr);
  ~TKDBDBDataSet() override;

  const KString& ReadDatabaseName() const { return FDatabaseName; }
  // Any case of the current name is no change; refused while open ("Cannot perform this
  // operation on an open dataset") or while a database is held ("... on an open database").
  void WriteDatabaseName(const KString& Value);
  const KString& ReadSessionName() const { return FSessionName; }
  // Exact comparison; refused while open.
  void WriteSessionName(const KString& Value);
  // Borrowed; null while no flag is set.
  TKDBDatabase* ReadDatabase() const { return FDatabase; }
  // Borrowed: the held database's manager, or null.
  TKDBDatabaseManager* ReadDBHandle() const;
  // Borrowed: the held database's session, else the session named SessionName, else the
  // default session.
  TKDBSession* ReadDBSession() const;
  TKDBDatabaseFlags ReadDatabaseFlags() const { return FDatabaseFlags; }
  // Borrowed: the mutex of the held database's session, or null while none is held. Engine
  // calls on that session hold it, so they run between two statements of a script the session
  // is debugging on its own thread.
  TKDBSessionMutex* ReadHeldSessionMutex() const;

  // Closes the dataset.
  virtual void Disconnect();
  // Adds or removes one reason to hold the database; answers whether Flag was set before. The
  // first flag opens the database through the session named SessionName, the last gives it back.
  virtual bool SetDatabaseFlag(TKDBDatabaseFlag Flag, bool Value);

  // ---- Provider hooks --------------------------------------------------------------------------
  // Runs SQL on this dataset's database with Params (null or empty: none; parameters of unknown
  // direction become inputs) and answers the affected rows. With ResultSet, a new query
  // without owner (the caller's) is made first, runs the statement and is handed back.
  int32_t PSExecuteStatement(const KString& SQL, TParams* Params,
                             std::unique_ptr<TDataSet>* ResultSet = nullptr) override;
  char16_t PSGetQuoteChar() const override { return u'"'; }
  bool PSIsSQLBased() const override { return false; }
  // The active transaction of the database component named DatabaseName in the session named
  // SessionName; False when either is missing.
  bool PSInTransaction() const override;
  // Every table; the database stays held until PSEndTransaction.
  void PSStartTransaction() override;
  void PSEndTransaction(bool Commit) override;

 protected:
  TKDBSessionMutex* ReadEngineMutex() const override { return ReadHeldSessionMutex(); }
  void OpenCursor(bool InfoQuery) override;
  void CloseCursor() override;
  // Runs Work with the held database's session manager calling these handlers (an empty one
  // silences that channel); the session's own handlers come back afterwards, also on failure.
  void WithSessionHandlers(TKDBProgressEvent Progress, TKDBStatusMessageEvent Status, TKDBLogMessageEvent Log,
                           const std::function<void()>& Work);

 private:
  TKDBDatabase* OpenDatabase();
  void CloseDatabase(TKDBDatabase* Database);

  TKDBDatabaseFlags FDatabaseFlags;
  TKDBDatabase* FDatabase = nullptr;  // borrowed from its session while a flag is set
  KString FDatabaseName;
  KString FSessionName;
};

}  // namespace kdb
