// Comparing text without regard to case, the one way the platform layer does it: ICU's full
// case folding, so that names such as settings keys, field names and located values match the
// same whichever part of the platform compares them. Text that is all ASCII folds by the ASCII
// table, which is what full case folding does to it, without a call into ICU.
#pragma once

#include "platform/rtl/rtltypes.h"

namespace kdb {

// True when a and b are equal after case folding; False also when ICU reports a failure.
bool SameTextIgnoreCase(KStringView a, KStringView b);

// The full case folding of text: two texts are SameTextIgnoreCase exactly when their foldings
// are equal, so a folding serves as a key.
KString FoldCase(KStringView text);

}  // namespace kdb
