// The runner's adapter for Kelvra: each file gets a fresh configuration and database in a
// temporary folder, made and used through the engine's components (engine, session, database);
// the session's progress event carries the record's abort callback into the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/slt/sltengine.h"

namespace kdb {
class TKDBSession;
class TKDBDatabase;
}  // namespace kdb

namespace kdb::slt {

// States: idle (no folder, no session) -> StartFile -> ready (folder, session logged in,
// database open) -> EndFile -> idle. A failed StartFile ends idle. FAbort is set only while a
// statement or query runs.
class TSltKelvraEngine final : public TSltEngine {
 public:
  TSltKelvraEngine();
  ~TSltKelvraEngine() override;
  TSltKelvraEngine(const TSltKelvraEngine&) = delete;
  TSltKelvraEngine& operator=(const TSltKelvraEngine&) = delete;

  std::string Name() const override { return "kelvra"; }
  TSltOutcome StartFile() override;
  void EndFile() override;
  TSltOutcome ExecuteStatement(const std::string& Sql, const TSltAbortCheck& Abort) override;
  // In one transaction of the database, rolled back when a statement fails or is stopped.
  TSltOutcome ExecuteStatements(const std::vector<std::string>& Statements,
                                const TSltAbortCheck& Abort) override;
  TSltOutcome ExecuteQuery(const std::string& Sql, const TSltAbortCheck& Abort, TSltResult& Result) override;

  // The temporary folder of the running file; empty when idle.
  const std::string& ReadFolder() const { return FFolder; }

 private:
  // Runs Sql; Result is null for a statement.
  TSltOutcome Run(const std::string& Sql, const TSltAbortCheck& Abort, TSltResult* Result);

  std::string FFolder;
  std::unique_ptr<TKDBSession> FSession;
  TKDBDatabase* FDatabase = nullptr;       // borrowed: owned by FSession
  const TSltAbortCheck* FAbort = nullptr;  // borrowed while a statement runs
  bool FAborted = false;
};

}  // namespace kdb::slt
