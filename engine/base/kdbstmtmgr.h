// Prepared work as every engine layer sees it, whatever implements it: the shared base of
// statement, procedure and script managers (their parameters and what the caller wants to
// hear while they run), and the abstract statement manager. The local engine implements them.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbparam.h"

namespace kdb {

class TKDBCursor;

// Parameters and report wishes of a prepared statement, procedure or script.
class TKDBPreparedManager : public TKDBHandleObject {
 public:
  // Borrowed, owned by the manager; made by CreateParamValues on first use, so a subclass
  // decides the list's kind and character set once it is fully constructed.
  TKDBParamValues* ReadParamValues();

  bool ReadWantProgress() const { return FWantProgress; }
  void WriteWantProgress(bool Value) { FWantProgress = Value; }
  bool ReadWantStatusMessages() const { return FWantStatusMessages; }
  void WriteWantStatusMessages(bool Value) { FWantStatusMessages = Value; }
  bool ReadWantLogMessages() const { return FWantLogMessages; }
  void WriteWantLogMessages(bool Value) { FWantLogMessages = Value; }

  // The parameter list of this manager; it owns the result.
  virtual std::unique_ptr<TKDBParamValues> CreateParamValues() = 0;
  // Milliseconds the last run took.
  virtual uint32_t ReadElapsedTime() = 0;
  // Runs the prepared work. The result cursor (null when there is none) is registered with
  // the database manager that prepared this manager, which frees it.
  virtual TKDBCursor* Execute() = 0;

 private:
  std::unique_ptr<TKDBParamValues> FParamValues;
  bool FWantProgress = false;
  bool FWantStatusMessages = false;
  bool FWantLogMessages = false;
};

class TKDBStatementManager : public TKDBPreparedManager {
 public:
  bool ReadWantLiveResult() const { return FWantLiveResult; }
  void WriteWantLiveResult(bool Value) { FWantLiveResult = Value; }
  bool ReadWantConstrained() const { return FWantConstrained; }
  void WriteWantConstrained(bool Value) { FWantConstrained = Value; }
  bool ReadWantExecutionPlan() const { return FWantExecutionPlan; }
  void WriteWantExecutionPlan(bool Value) { FWantExecutionPlan = Value; }

  // Whether the last run gave a live (updatable) result rather than a copy.
  virtual bool ReadLiveResult() = 0;
  virtual KString ReadExecutionPlan() = 0;
  virtual int32_t ReadAffectedRowCount() = 0;
  // The result of the last statement that answers one (for instance whether a row was found).
  virtual bool ReadStmtResult() = 0;

 private:
  bool FWantLiveResult = true;
  bool FWantConstrained = false;
  bool FWantExecutionPlan = false;
};

}  // namespace kdb
