// Case-insensitive text equality through ICU's u_strCaseCompare with default folding.
#include "platform/rtl/textcase.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace kdb {

bool SameTextIgnoreCase(KStringView a, KStringView b) {
  UErrorCode status = U_ZERO_ERROR;
  return u_strCaseCompare(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                          U_FOLD_CASE_DEFAULT, &status) == 0 &&
         U_SUCCESS(status);
}

}  // namespace kdb
