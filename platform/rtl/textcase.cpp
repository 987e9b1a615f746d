// Case-insensitive text equality and case folding: ICU's default full folding, with ASCII text
// folded by the ASCII table (the same result) without a call into ICU.
#include "platform/rtl/textcase.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace kdb {

namespace {

bool IsAscii(KStringView text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

char16_t AsciiFold(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

}  // namespace

bool SameTextIgnoreCase(KStringView a, KStringView b) {
  if (IsAscii(a) && IsAscii(b))
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
             return AsciiFold(x) == AsciiFold(y);
           });
  UErrorCode status = U_ZERO_ERROR;
  return u_strCaseCompare(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                          U_FOLD_CASE_DEFAULT, &status) == 0 &&
         U_SUCCESS(status);
}

KString FoldCase(KStringView text) {
  KString folded(text);
  if (IsAscii(text)) {
    for (char16_t& c : folded) c = AsciiFold(c);
    return folded;
  }
  // Full folding may lengthen the text (ß becomes ss): a second call gets the room it needs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), text.data(),
                                   static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      folded.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return KString(text);
    folded.resize(static_cast<size_t>(length));
    return folded;
  }
  return KString(text);
}

}  // namespace kdb
