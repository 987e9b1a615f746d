// The engine's one exception: a literal code at each raising site, an English message built
// by the site, the line and column of an error found in SQL text, and a typed reason where a
// caller must tell errors of one code apart (never by searching the message).
#pragma once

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

 private:
  int32_t FErrorCode;
  KString FErrorMsg;
  int32_t FErrorLine = 0;
  int32_t FErrorColumn = 0;
  TKDBErrorReason FReason = erNone;
};

}  // namespace kdb
