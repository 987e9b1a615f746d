// The engine's one exception: a literal code at each raising site, an English message built
// by the site, the line and column of an error found in SQL text, and a typed reason where a
// caller must tell errors of one code apart (never by searching the message).
#pragma once

#include <memory>
#include <vector>

#include "engine/base/kdbtype.h"

namespace kdb {

// Why an error was raised, where one code covers several causes. erNone for all others.
enum TKDBErrorReason : int32_t {
  erNone,
  erRepairRequired,      // a file of a table was left mid-write: only a repair opens it
  erRequiredColumn,      // NOT NULL
  erPrimaryKeyViolated,  // NULL in, or duplicate of, a primary key
  erUniqueViolated,      // duplicate of a unique key
  erForeignKeyViolated,  // no matching key, or a key still referred to
  erCheckViolated,       // a check condition evaluated to False
  erRowLocked,           // a row (or a key row of a foreign key) could not be locked
  erTransactionTooLarge  // a transaction's changes outgrew the cache budget
};

// The calls a failure left on its way out, for its message (see NestedError).
struct TKDBErrorNesting {
  std::vector<KString> Frames;  // outermost first: the outermost calls kept, then the innermost
  int32_t LeftOut = 0;          // calls between the two ends the message only counts
  KString Innermost;            // the failure's own message
};

// A message names at most this many calls at each end of a nesting.
inline constexpr int32_t NestedErrorEnds = 4;

class EKDBException : public Exception {
 public:
  // Codes 1..9999 prefix the display text with "Kelvra Error #<code> "; ErrorMsg never has it.
  EKDBException(int32_t Code, const KString& Msg);
  EKDBException(int32_t Code, const KString& Msg, int32_t Line, int32_t Column);

  int32_t ErrorCode() const { return FErrorCode; }
  const KString& ErrorMsg() const { return FErrorMsg; }
  int32_t ErrorLine() const { return FErrorLine; }
  int32_t ErrorColumn() const { return FErrorColumn; }
  TKDBErrorReason ReadReason() const { return FReason; }
  void WriteReason(TKDBErrorReason Value) { FReason = Value; }
  // Whether a log event tells of this failure already: one failure passing out of nested calls
  // is logged where it arose, not again at every call (the session decides, see LogException).
  // Marked on the exception in flight, hence through a const reference.
  bool ReadLogged() const { return FLogged; }
  void MarkLogged() const { FLogged = true; }

 private:
  friend EKDBException NestedError(int32_t Code, const KString& Frame, const KString& InnerMsg,
                                   const EKDBException* Inner, int32_t Line, int32_t Column);

  int32_t FErrorCode;
  KString FErrorMsg;
  int32_t FErrorLine = 0;
  int32_t FErrorColumn = 0;
  TKDBErrorReason FReason = erNone;
  mutable bool FLogged = false;
  std::shared_ptr<const TKDBErrorNesting> FNesting;  // null unless made by NestedError
};

// The failure Inner, whose message is InnerMsg (Inner null: a failure of another kind), as the
// call at Frame saw it: Code, Line and Column, and the message Frame + " (" + InnerMsg + ")".
// A failure that passed out of more than 2 * NestedErrorEnds calls keeps only the outermost and
// innermost NestedErrorEnds of them in its message, with a count of the calls between
// ("... (N levels left out (..."): recursion that stops at its depth limit tells where it
// started and where it failed without a message that grows with the depth. Whether Inner was
// logged carries over.
EKDBException NestedError(int32_t Code, const KString& Frame, const KString& InnerMsg,
                          const EKDBException* Inner, int32_t Line, int32_t Column);

}  // namespace kdb
