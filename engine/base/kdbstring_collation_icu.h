// The ICU half of collations, for the comparison and case-mapping routines of
// kdbstring_collation.cpp; not for use elsewhere. Collation here is a locale (never 0) plus
// the ignore flags in bits 20-23.
#pragma once

#include <string>
#include <string_view>

#include "engine/base/kdbtype.h"

namespace kdb {

int32_t CompareWithLocale(int32_t Collation, KStringView S1, KStringView S2);
// 8-bit text in the code page of the collation's locale.
int32_t CompareAnsiWithLocale(int32_t Collation, std::string_view S1, std::string_view S2);
// The ICU sort key of the text as CompareWithLocale prepares it: equal texts, equal keys.
std::string SortKeyWithLocale(int32_t Collation, KStringView S);
std::string SortKeyAnsiWithLocale(int32_t Collation, std::string_view S);
// One character for one, with the locale's linguistic casing.
KString MapCaseWithLocale(int32_t Locale, KStringView S, bool Upper);

}  // namespace kdb
