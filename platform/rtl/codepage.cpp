// ICU converters, one per code page and thread (a UConverter is not thread-safe), opened on
// first use and kept until the thread ends. Text of ASCII characters alone is copied unit for
// byte without ICU when the code page maps every ASCII character to itself, both ways and
// without shift states: most engine text is ASCII, and the copy gives ICU's result. A
// single-byte code page converts other text through tables of ICU's own answers, one per byte
// and one per character asked so far: without state, each unit's answer does not depend on
// its neighbours. Surrogates, and characters ICU writes as more than one byte, go through ICU.
#include "platform/rtl/codepage.h"

#include <unicode/ucnv.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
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

// Per-unit tables of a single-byte code page, filled from the converter's answers.
struct SingleByteTables {
  std::array<char16_t, 256> ToUnicode{};
  // Indexed by UTF-16 unit, allocated by the first text to encode: 0 not asked yet,
  // kMoreThanAByte when ICU writes some other length, else the byte plus 1.
  std::unique_ptr<uint16_t[]> FromUnicode;
  static constexpr uint16_t kMoreThanAByte = 0xFFFF;
};

// States: Tables null and TablesTried false until text other than ASCII first converts; then
// Tables holds the tables of a single-byte code page, or stays null for good.
struct CachedConverter {
  ConverterPtr Converter;
  bool AsciiCopies = false;  // MapsAsciiToItself
  bool TablesTried = false;
  std::unique_ptr<SingleByteTables> Tables;  // owned
};

// The byte tables of converter, or null when it is no stateless single-byte converter or a
// byte reads as other than one UTF-16 unit.
std::unique_ptr<SingleByteTables> TablesFor(UConverter* converter) {
  switch (ucnv_getType(converter)) {
    case UCNV_SBCS:
    case UCNV_LATIN_1:
    case UCNV_US_ASCII:
      break;
    default:
      return nullptr;
  }
  if (ucnv_getMaxCharSize(converter) != 1) return nullptr;
  auto tables = std::make_unique<SingleByteTables>();
  for (int32_t value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    UChar units[4];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter);
    int32_t length = ucnv_toUChars(converter, units, 4, &byte, 1, &status);
    if (U_FAILURE(status) || length != 1) return nullptr;
    tables->ToUnicode[static_cast<size_t>(value)] = units[0];
  }
  ucnv_reset(converter);
  return tables;
}

// Borrowed from cached: its tables, made on first use; null for other code pages.
SingleByteTables* TablesOf(CachedConverter& cached) {
  if (!cached.TablesTried) {
    cached.TablesTried = true;
    cached.Tables = TablesFor(cached.Converter.get());
  }
  return cached.Tables.get();
}

// The table's entry for unit, asking ICU on first use.
uint16_t FromUnicodeEntry(UConverter* converter, SingleByteTables& tables, char16_t unit) {
  if (!tables.FromUnicode) tables.FromUnicode = std::make_unique<uint16_t[]>(0x10000);
  uint16_t& entry = tables.FromUnicode[unit];
  if (entry != 0) return entry;
  char bytes[8];
  const UChar source = unit;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(converter);
  int32_t length = ucnv_fromUChars(converter, bytes, sizeof bytes, &source, 1, &status);
  ucnv_reset(converter);
  entry = U_SUCCESS(status) && length == 1 ? static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) + 1)
                                           : SingleByteTables::kMoreThanAByte;
  return entry;
}

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Text through the tables; false (out unspecified) when a unit needs ICU.
bool EncodeByTable(UConverter* converter, SingleByteTables& tables, KStringView text, std::string& out) {
  out.resize(text.size());
  for (size_t index = 0; index < text.size(); ++index) {
    const char16_t unit = text[index];
    if (IsSurrogate(unit)) return false;
    const uint16_t entry = FromUnicodeEntry(converter, tables, unit);
    if (entry == SingleByteTables::kMoreThanAByte) return false;
    out[index] = static_cast<char>(entry - 1);
  }
  return true;
}

// Borrowed: owned by the thread's cache. Null when the code page is unknown.
CachedConverter* ConverterFor(int32_t codePage) {
  if (codePage == CP_ACP) codePage = GetAnsiCodePage();
  thread_local std::map<int32_t, CachedConverter> cache;
  auto found = cache.find(codePage);
  if (found != cache.end()) {
    ucnv_reset(found->second.Converter.get());
    return &found->second;
  }
  UConverter* converter = OpenForCodePage(codePage);
  if (!converter) return nullptr;
  CachedConverter entry{ConverterPtr(converter), MapsAsciiToItself(converter), false, nullptr};
  return &cache.emplace(codePage, std::move(entry)).first->second;
}

CachedConverter& RequireConverter(int32_t codePage) {
  CachedConverter* converter = ConverterFor(codePage);
  if (!converter)
    throw EConvertError(u"Code page " + FromUtf8(std::to_string(codePage)) + u" is not supported");
  return *converter;
}

// Copies units from index on unit for byte while they are ASCII; false (to partly written) at
// the first other unit.
template <typename TFrom, typename TTo>
bool CopyAsciiRest(const TFrom* from, size_t index, size_t size, TTo* to) {
  using TUnsigned = std::make_unsigned_t<TFrom>;
  for (; index < size; ++index) {
    const TUnsigned unit = static_cast<TUnsigned>(from[index]);
    if (unit >= 0x80) return false;
    to[index] = static_cast<TTo>(unit);
  }
  return true;
}

// The same for whole texts, sixteen units a step where the processor has SSE2: a page or a
// transfer file is thousands of units.
bool CopyAscii(const char16_t* from, size_t size, char* to) {
  size_t index = 0;
#ifdef __SSE2__
  const __m128i high = _mm_set1_epi16(static_cast<int16_t>(0xFF80));
  for (; index + 16 <= size; index += 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + index));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + index + 8));
    const __m128i outside = _mm_and_si128(_mm_or_si128(first, second), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(outside, _mm_setzero_si128())) != 0xFFFF) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + index), _mm_packus_epi16(first, second));
  }
#endif
  return CopyAsciiRest(from, index, size, to);
}

bool CopyAscii(const char* from, size_t size, char16_t* to) {
  size_t index = 0;
#ifdef __SSE2__
  for (; index + 16 <= size; index += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + index));
    if (_mm_movemask_epi8(bytes) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + index), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + index + 8), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
  }
#endif
  return CopyAsciiRest(from, index, size, to);
}

}  // namespace

int32_t GetAnsiCodePage() { return gAnsiCodePage.load(std::memory_order_relaxed); }

void SetAnsiCodePage(int32_t codePage) { gAnsiCodePage.store(codePage, std::memory_order_relaxed); }

bool IsValidCodePage(int32_t codePage) { return ConverterFor(codePage) != nullptr; }

std::string UnicodeToCodePage(KStringView text, int32_t codePage) {
  CachedConverter& cached = RequireConverter(codePage);
  if (text.empty()) return {};
  if (cached.AsciiCopies) {
    std::string out(text.size(), '\0');
    if (CopyAscii(text.data(), text.size(), out.data())) return out;
  }
  UConverter* converter = cached.Converter.get();
  if (SingleByteTables* tables = TablesOf(cached)) {
    std::string out;
    if (EncodeByTable(converter, *tables, text, out)) return out;
  }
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
  CachedConverter& cached = RequireConverter(codePage);
  if (bytes.empty()) return {};
  if (cached.AsciiCopies) {
    KString out(bytes.size(), u'\0');
    if (CopyAscii(bytes.data(), bytes.size(), out.data())) return out;
  }
  if (const SingleByteTables* tables = TablesOf(cached)) {
    KString out(bytes.size(), u'\0');
    for (size_t index = 0; index < bytes.size(); ++index)
      out[index] = tables->ToUnicode[static_cast<uint8_t>(bytes[index])];
    return out;
  }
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
