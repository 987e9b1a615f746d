// Comparing text without regard to case, the one way the platform layer does it: ICU's full
// case folding, so that names such as settings keys, field names and located values match the
// same whichever part of the platform compares them.
#pragma once

#include "platform/rtl/rtltypes.h"

namespace kdb {

// True when a and b are equal after case folding; False also when ICU reports a failure.
bool SameTextIgnoreCase(KStringView a, KStringView b);

}  // namespace kdb
