// Engine text as Qt text. Both are UTF-16, so the conversion copies the units as they are; the
// windows and the grid model show every engine text through it.
#pragma once

#include <QString>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

inline QString Q(kdb::KStringView Text) {
  return QString::fromUtf16(Text.data(), static_cast<qsizetype>(Text.size()));
}

}  // namespace tidewell
