// Conversion between UTF-16 text and Windows code pages, through ICU converters. Every code
// page conversion of the engine and the bridge goes through here. Characters a code page
// cannot hold become "?"; code page 0 means the process's ANSI code page (default 1252).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/rtltypes.h"

namespace kdb {

constexpr int32_t CP_ACP = 0;
constexpr int32_t CP_UTF8 = 65001;

// The process's ANSI code page: what code page 0 stands for.
int32_t GetAnsiCodePage();
void SetAnsiCodePage(int32_t codePage);

// True when a converter for the code page exists.
bool IsValidCodePage(int32_t codePage);

// Raises EConvertError for an unknown code page.
std::string UnicodeToCodePage(KStringView text, int32_t codePage);
KString CodePageToUnicode(std::string_view bytes, int32_t codePage);

// True when every character of text survives a round trip through the code page.
bool CanEncode(KStringView text, int32_t codePage);

}  // namespace kdb
