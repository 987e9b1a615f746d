// The engine's version text. It names the ICU major version because ICU's collation rules
// decide the order of stored indexes: files written under one ICU version may need their
// indexes rebuilt under another.
#pragma once

#include <unicode/uvernum.h>

#include <string>

#include "engine/base/kdbtype.h"

namespace kdb {

inline constexpr char16_t KDBEngineVersion[] = u"2.38 Build 2";
inline constexpr int32_t KDBICUMajorVersion = U_ICU_VERSION_MAJOR_NUM;

// "2.38 Build 2 (ICU 72)".
inline KString KDBEngineVersionText() {
  return KString(KDBEngineVersion) + u" (ICU " + FromUtf8(std::to_string(KDBICUMajorVersion)) + u")";
}

}  // namespace kdb
