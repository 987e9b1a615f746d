// ICU converters, one per code page and thread (a UConverter is not thread-safe), opened on
// first use and kept until the thread ends. Text of ASCII characters alone is copied unit for
// byte without ICU when the code page maps every ASCII character to itself, both ways and
// without shift states: most engine text is ASCII, and the copy gives ICU's result.
#include "platform/rtl/codepage.h"

#include <unicode/ucnv.h>

#include <atomic>
#include <map>
#include <memory>
#include <string_view>
#include <type_traits>

#include "platform/rtl/sysutils.h"

namespace kdb {

namespace {

std::atomic<int32_t> gAnsiCodePage{1252};

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

UConverter* TryOpen(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

UConverter* OpenForCodePage(int32_t codePage) {
  std::string number = std::to_string(codePage);
  UConverter* converter = nullptr;
  switch (codePage) {
    case CP_UTF8: converter = TryOpen("UTF-8"); break;
    case 1200: converter = TryOpen("UTF-16LE"); break;
    case 1201: converter = TryOpen("UTF-16BE"); break;
    case 20127: converter = TryOpen("US-ASCII"); break;
    default:
      if (codePage >= 28591 && codePage <= 28605) converter = TryOpen("ISO-8859-" + std::to_string(codePage - 28590));
      if (!converter) converter = TryOpen("windows-" + number);
      if (!converter) converter = TryOpen("cp" + number);
      if (!converter) converter = TryOpen("ibm-" + number);
  }
  if (!converter) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setSubstChars(converter, "?", 1, &status);
  // Unmappable characters are replaced, never an error: Windows does the same.
  status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  return converter;
}

// Whether converter maps each of the 128 ASCII characters to the same byte and back, one byte
// each, as a converter without shift states: then ASCII text converts as a plain copy. Tried
// character by character, which also rules out code pages where a character such as "+" or
// "~" opens an escape (UTF-7, HZ) and the EBCDIC families.
bool MapsAsciiToItself(UConverter* converter) {
  switch (ucnv_getType(converter)) {
    case UCNV_SBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_UTF8:
    case UCNV_US_ASCII:
      break;
    default:
      return false;
  }
  if (ucnv_getMinCharSize(converter) != 1) return false;
  for (int32_t character = 0; character < 0x80; ++character) {
    const UChar unit = static_cast<UChar>(character);
    const char byte = static_cast<char>(character);
    char bytes[8];
    UChar units[4];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter);
    int32_t length = ucnv_fromUChars(converter, bytes, sizeof bytes, &unit, 1, &status);
    if (U_FAILURE(status) || length != 1 || bytes[0] != byte) return false;
    status = U_ZERO_ERROR;
    ucnv_reset(converter);
    length = ucnv_toUChars(converter, units, 4, &byte, 1, &status);
    if (U_FAILURE(status) || length != 1 || units[0] != unit) return false;
  }
  ucnv_reset(converter);
  return true;
}

struct CachedConverter {
  ConverterPtr Converter;
  bool AsciiCopies = false;  // MapsAsciiToItself
};

// Borrowed: owned by the thread's cache. Null when the code page is unknown.
const CachedConverter* ConverterFor(int32_t codePage) {
  if (codePage == CP_ACP) codePage = GetAnsiCodePage();
  thread_local std::map<int32_t, CachedConverter> cache;
  auto found = cache.find(codePage);
  if (found != cache.end()) {
    ucnv_reset(found->second.Converter.get());
    return &found->second;
  }
  UConverter* converter = OpenForCodePage(codePage);
  if (!converter) return nullptr;
  CachedConverter entry{ConverterPtr(converter), MapsAsciiToItself(converter)};
  return &cache.emplace(codePage, std::move(entry)).first->second;
}

const CachedConverter& RequireConverter(int32_t codePage) {
  const CachedConverter* converter = ConverterFor(codePage);
  if (!converter)
    throw EConvertError(u"Code page " + FromUtf8(std::to_string(codePage)) + u" is not supported");
  return *converter;
}

template <typename TUnit>
bool AllAscii(std::basic_string_view<TUnit> text) {
  for (TUnit unit : text)
    if (static_cast<std::make_unsigned_t<TUnit>>(unit) >= 0x80) return false;
  return true;
}

}  // namespace

int32_t GetAnsiCodePage() { return gAnsiCodePage.load(std::memory_order_relaxed); }

void SetAnsiCodePage(int32_t codePage) { gAnsiCodePage.store(codePage, std::memory_order_relaxed); }

bool IsValidCodePage(int32_t codePage) { return ConverterFor(codePage) != nullptr; }

std::string UnicodeToCodePage(KStringView text, int32_t codePage) {
  const CachedConverter& cached = RequireConverter(codePage);
  if (text.empty()) return {};
  if (cached.AsciiCopies && AllAscii(text)) return std::string(text.begin(), text.end());
  UConverter* converter = cached.Converter.get();
  std::string out(static_cast<size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(text.size(), ucnv_getMaxCharSize(converter))),
                  '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_fromUChars(converter, out.data(), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                                   &status);
  if (U_FAILURE(status)) throw EConvertError(u"Text cannot be converted to code page " + FromUtf8(std::to_string(codePage)));
  out.resize(static_cast<size_t>(length));
  return out;
}

KString CodePageToUnicode(std::string_view bytes, int32_t codePage) {
  const CachedConverter& cached = RequireConverter(codePage);
  if (bytes.empty()) return {};
  if (cached.AsciiCopies && AllAscii(bytes)) return KString(bytes.begin(), bytes.end());
  UConverter* converter = cached.Converter.get();
  KString out(bytes.size() * 2 + 2, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) throw EConvertError(u"Text cannot be converted from code page " + FromUtf8(std::to_string(codePage)));
  out.resize(static_cast<size_t>(length));
  return out;
}

bool CanEncode(KStringView text, int32_t codePage) {
  return CodePageToUnicode(UnicodeToCodePage(text, codePage), codePage) == text;
}

}  // namespace kdb
