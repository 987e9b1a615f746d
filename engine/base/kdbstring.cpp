// Message formatting.
#include "engine/base/kdbstring.h"

namespace kdb {

KString FormatText(KStringView Format, std::initializer_list<KString> Args) {
  KString result;
  result.reserve(Format.size() + 32);
  auto next = Args.begin();
  size_t i = 0;
  while (i < Format.size()) {
    if (Format[i] == u'%' && i + 1 < Format.size() && Format[i + 1] == u's' && next != Args.end()) {
      result += *next++;
      i += 2;
    } else {
      result += Format[i++];
    }
  }
  return result;
}

KString IntToKStr(int64_t Value) { return FromUtf8(std::to_string(Value)); }

}  // namespace kdb
