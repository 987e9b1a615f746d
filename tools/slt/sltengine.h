// What the runner needs of an engine: a fresh database per file, statements and queries run
// with an abort callback, and results as typed values. An adapter per engine implements it;
// the runner never sees the engine's own classes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/slt/sltformat.h"

namespace kdb::slt {

// Asked by the engine while it works: True means stop now (the record's time is up).
using TSltAbortCheck = std::function<bool()>;

enum TSltOutcomeKind : int32_t { okSucceeded, okFailed, okAborted };

// How a file's start, a statement or a query ended; a failure carries the engine's error code
// and message.
struct TSltOutcome {
  TSltOutcomeKind Kind = okSucceeded;
  int32_t Code = 0;
  std::string Message;

  static TSltOutcome Succeeded() { return {}; }
  static TSltOutcome Failed(int32_t Code, std::string Message) {
    return {okFailed, Code, std::move(Message)};
  }
  static TSltOutcome Aborted() { return {okAborted, 0, {}}; }
};

// A query's result: ColumnCount values per row, rows one after the other.
struct TSltResult {
  size_t ColumnCount = 0;
  std::vector<TSltValue> Values;
};

class TSltEngine {
 public:
  virtual ~TSltEngine() = default;
  // The name skipif and onlyif lines compare with.
  virtual std::string Name() const = 0;
  // A fresh, empty database for the file about to run.
  virtual TSltOutcome StartFile() = 0;
  // The file's database is dropped with everything in it; never raises.
  virtual void EndFile() = 0;
  // Runs one statement; Abort is called now and then while it runs.
  virtual TSltOutcome ExecuteStatement(const std::string& Sql, const TSltAbortCheck& Abort) = 0;
  // Runs Statements in order as one unit: when one fails or is stopped, none of them takes
  // effect, and the outcome is that statement's.
  virtual TSltOutcome ExecuteStatements(const std::vector<std::string>& Statements,
                                        const TSltAbortCheck& Abort) = 0;
  // Runs one query and fills Result (cleared first).
  virtual TSltOutcome ExecuteQuery(const std::string& Sql, const TSltAbortCheck& Abort,
                                   TSltResult& Result) = 0;
};

}  // namespace kdb::slt
