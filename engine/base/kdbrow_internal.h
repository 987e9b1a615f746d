// Small helpers shared by the source files of rows, navigators and cursors; not part of their
// interfaces.
#pragma once

namespace kdb {

// Sets a re-entry or mode flag for the life of a scope and clears it on every path.
class TKDBFlagScope {
 public:
  explicit TKDBFlagScope(bool& Flag) : FFlag(Flag) { FFlag = true; }
  ~TKDBFlagScope() { FFlag = false; }
  TKDBFlagScope(const TKDBFlagScope&) = delete;
  TKDBFlagScope& operator=(const TKDBFlagScope&) = delete;

 private:
  bool& FFlag;
};

}  // namespace kdb
