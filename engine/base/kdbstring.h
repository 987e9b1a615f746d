// Engine text routines: message formatting and the string helpers built on it.
#pragma once

#include <initializer_list>

#include "engine/base/kdbtype.h"

namespace kdb {

// Replaces each "%s" of Format in turn with the next argument; placeholders beyond the
// arguments stay as they are, arguments beyond the placeholders are ignored.
KString FormatText(KStringView Format, std::initializer_list<KString> Args);

// Decimal text of an integer.
KString IntToKStr(int64_t Value);

}  // namespace kdb
