// Small helpers the local session and database managers share: running every step of a close
// while keeping the first failure, a clean-up that runs on every path, a read bracket and a flag
// set for the length of a call.
#pragma once

#include <exception>
#include <utility>

namespace kdb {

// Runs Cleanup after Work on every path; a failure of Cleanup after a failed Work is dropped, so
// the first failure is the one reported.
template <typename TWork, typename TCleanup>
void WithCleanup(TWork&& Work, TCleanup&& Cleanup) {
  try {
    Work();
  } catch (...) {
    try {
      Cleanup();
    } catch (...) {
    }
    throw;
  }
  Cleanup();
}

// A manager's read bracket (BeginRead now, EndRead on every path); a failed release is dropped,
// as the reading is done and nothing here could repair it.
template <typename TManager>
class TReadBracket {
 public:
  explicit TReadBracket(TManager& Manager) : FManager(Manager) { FManager.BeginRead(); }
  ~TReadBracket() {
    try {
      FManager.EndRead();
    } catch (...) {
    }
  }
  TReadBracket(const TReadBracket&) = delete;
  TReadBracket& operator=(const TReadBracket&) = delete;

 private:
  TManager& FManager;  // the caller's; outlives the bracket
};

// Runs every step; the first failure is raised once all ran.
class TKDBFirstFailure {
 public:
  template <typename Step>
  void Run(Step&& Do) {
    try {
      Do();
    } catch (...) {
      if (!FFailure) FFailure = std::current_exception();
    }
  }
  void Raise() {
    if (FFailure) std::rethrow_exception(FFailure);
  }

 private:
  std::exception_ptr FFailure;
};

// Sets Flag for the life of the guard.
class TKDBFlagGuard {
 public:
  explicit TKDBFlagGuard(bool& Flag) : FFlag(Flag) { FFlag = true; }
  ~TKDBFlagGuard() { FFlag = false; }
  TKDBFlagGuard(const TKDBFlagGuard&) = delete;
  TKDBFlagGuard& operator=(const TKDBFlagGuard&) = delete;

 private:
  bool& FFlag;
};

}  // namespace kdb
