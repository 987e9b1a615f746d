// General exceptions of the class library.
#include "platform/rtl/sysutils.h"

#include <cstring>

namespace kdb {

Exception::Exception(KString message) : FMessage(std::move(message)), FUtf8(ToUtf8(FMessage)) {}

Exception::Exception(std::string_view utf8Message) : FMessage(FromUtf8(utf8Message)), FUtf8(utf8Message) {}

void Exception::SetMessage(KString message) {
  FMessage = std::move(message);
  FUtf8 = ToUtf8(FMessage);
}

void Abort() { throw EAbort(KString(u"Operation aborted")); }

void RaiseLastOSError(int errorCode, KStringView context) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errorCode, buffer, sizeof buffer);
  KString message = u"System Error.  Code: " + FromUtf8(std::to_string(errorCode)) + u".\n" + FromUtf8(text);
  if (!context.empty()) message += u" (" + KString(context) + u")";
  throw EOSError(std::move(message), errorCode);
}

}  // namespace kdb
