// The abstract script manager: a prepared procedural script with its parameters, and the
// debugger's controls (breakpoints, stepping, variables). The local engine implements it.
#pragma once

#include <cstdint>

#include "engine/base/kdbstmtmgr.h"
#include "engine/base/kdbstring_list.h"

namespace kdb {

// Kinds of a debugged script's variable.
constexpr int32_t VariableTypeNone = -1;
constexpr int32_t VariableTypeSimple = 0;  // a simple variable or a parameter
constexpr int32_t VariableTypeArray = 1;
constexpr int32_t VariableTypeRow = 2;
constexpr int32_t VariableTypeCursor = 3;
constexpr int32_t VariableTypeStatement = 4;

// What the debugger shows of one variable; the empty record has VariableType -1.
struct TKDBVariableData {
  KString Name;
  int32_t VariableType = VariableTypeNone;
  int32_t Line = 0;
  int32_t Column = 0;
  KString DataType;
  int32_t Count = 0;
  KString Value;
};

class TKDBScriptManager : public TKDBPreparedManager {
 public:
  bool ReadWantDebug() const { return FWantDebug; }
  void WriteWantDebug(bool Value) { FWantDebug = Value; }
  bool ReadWantDebugExceptions() const { return FWantDebugExceptions; }
  void WriteWantDebugExceptions(bool Value) { FWantDebugExceptions = Value; }

  virtual bool SetBreakpoint(int32_t LineNumber) = 0;
  virtual bool BreakpointSet(int32_t LineNumber) = 0;
  virtual bool RemoveBreakpoint(int32_t LineNumber) = 0;
  // Starts a debug run and returns; the session hears of its lines and its end.
  virtual void Debug() = 0;
  // The result cursor of the finished debug run (null when none), registered as Execute's.
  virtual TKDBCursor* GetDebugCursor() = 0;
  virtual void Pause() = 0;
  virtual void StepOver() = 0;
  virtual void StepInto() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
  // Fills VariableNames with the names visible at the paused line.
  virtual void GetVariableNames(TKDBStringsList& VariableNames) = 0;
  virtual TKDBVariableData GetVariableData(const KString& VariableName) = 0;

 private:
  bool FWantDebug = false;
  bool FWantDebugExceptions = false;
};

}  // namespace kdb
