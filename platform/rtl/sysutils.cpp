// General exceptions of the class library.
#include "platform/rtl/sysutils.h"

namespace kdb {

// FMessage is declared before FUtf8, so the moved text is already in place when ToUtf8 reads it;
// reordering the members would break this.
Exception::Exception(KString message) : FMessage(std::move(message)), FUtf8(ToUtf8(FMessage)) {}

Exception::Exception(std::string_view utf8Message) : FMessage(FromUtf8(utf8Message)), FUtf8(utf8Message) {}

void Exception::SetMessage(KString message) {
  FMessage = std::move(message);
  FUtf8 = ToUtf8(FMessage);
}

void Abort() { throw EAbort(KString(u"Operation aborted")); }

}  // namespace kdb
