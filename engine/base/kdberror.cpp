// Display text of engine errors.
#include "engine/base/kdberror.h"

#include "engine/base/kdbstring.h"

namespace kdb {

namespace {
KString DisplayText(int32_t Code, const KString& Msg) {
  if (Code >= 1 && Code <= 9999) return FormatText(u"Kelvra Error #%s ", {IntToKStr(Code)}) + Msg;
  return Msg;
}
}  // namespace

EKDBException::EKDBException(int32_t Code, const KString& Msg)
    : Exception(DisplayText(Code, Msg)), FErrorCode(Code), FErrorMsg(Msg) {}

EKDBException::EKDBException(int32_t Code, const KString& Msg, int32_t Line, int32_t Column)
    : Exception(DisplayText(Code, Msg)),
      FErrorCode(Code),
      FErrorMsg(Msg),
      FErrorLine(Line),
      FErrorColumn(Column) {}

}  // namespace kdb
