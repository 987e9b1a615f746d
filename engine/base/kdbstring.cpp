// Message formatting: the one formatter behind every engine error text.
#include "engine/base/kdbstring.h"

#include <string>

namespace kdb {

namespace {
template <typename TArgs>
KString FormatWith(KStringView Template, const TArgs& Args) {
  KString result;
  result.reserve(Template.size() + 32);
  auto next = Args.begin();
  size_t pos = 0;
  while (pos < Template.size()) {
    if (Template[pos] == u'%' && pos + 1 < Template.size() &&
        FormatSpecifierChars.CharInSet(Template[pos + 1])) {
      // A placeholder without an argument stays as it is.
      if (next != Args.end())
        result += *next++;
      else
        result += Template.substr(pos, 2);
      pos += 2;
    } else {
      result += Template[pos++];
    }
  }
  return result;
}
}  // namespace

KString FormatText(KStringView Template, std::initializer_list<KString> Args) {
  return FormatWith(Template, Args);
}

KString FormatText(KStringView Template, const std::vector<KString>& Args) {
  return FormatWith(Template, Args);
}

KString IntToKStr(int64_t Value) {
  return FromUtf8(std::to_string(Value));
}

}  // namespace kdb
