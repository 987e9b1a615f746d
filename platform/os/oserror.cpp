// The class library's OS failure: an EOSError carrying the errno and the system's text for it.
// It lives in the OS layer because only this layer asks the system for error texts.
#include "platform/os/ossystem.h"
#include "platform/rtl/sysutils.h"

namespace kdb {

void RaiseLastOSError(int errorCode, KStringView context) {
  KString message =
      u"System Error.  Code: " + FromUtf8(std::to_string(errorCode)) + u".\n" + os::ErrorMessage(errorCode);
  if (!context.empty()) message += u" (" + KString(context) + u")";
  throw EOSError(std::move(message), errorCode);
}

}  // namespace kdb
