// The engine's one exception: a literal code at each raising site, an English message built
// by the site, and the line and column of an error found in SQL text.
#pragma once

#include "engine/base/kdbtype.h"

namespace kdb {

class EKDBException : public Exception {
 public:
  // Codes 1..9999 prefix the display text with "Kelvra Error #<code> "; ErrorMsg never has it.
  EKDBException(int32_t Code, const KString& Msg);
  EKDBException(int32_t Code, const KString& Msg, int32_t Line, int32_t Column);

  int32_t ErrorCode() const { return FErrorCode; }
  const KString& ErrorMsg() const { return FErrorMsg; }
  int32_t ErrorLine() const { return FErrorLine; }
  int32_t ErrorColumn() const { return FErrorColumn; }

 private:
  int32_t FErrorCode;
  KString FErrorMsg;
  int32_t FErrorLine = 0;
  int32_t FErrorColumn = 0;
};

}  // namespace kdb
