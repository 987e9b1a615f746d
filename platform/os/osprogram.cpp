// The running program's file from /proc/self/exe, and neutral error texts through strerror_l
// with a "C" locale opened once.
#include "platform/os/osprogram.h"

#include <limits.h>
#include <locale.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace kdb::os {

KString ProgramFileName() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? FromUtf8(std::string_view(path, static_cast<size_t>(length))) : KString();
}

KString NeutralErrorMessage(int errorCode) {
  static const locale_t neutral = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (neutral == static_cast<locale_t>(0)) return FromUtf8("Unknown error " + std::to_string(errorCode));
  return FromUtf8(::strerror_l(errorCode, neutral));
}

}  // namespace kdb::os
