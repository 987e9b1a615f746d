// Locale comparison through ICU collators, opened once per collation id and cached for the
// life of the process (a collator is safe to share between threads for comparing). Each
// ignore flag drops exactly its own kind of difference: where ICU's strength levels would
// drop several kinds at once (secondary strength drops case, width and kana together), the
// text is folded before a comparison at full strength instead: width by compatibility
// mapping of the full-width and half-width forms, kana by mapping katakana to hiragana,
// accents by removing non-spacing marks after canonical decomposition, case by the locale's
// lower-casing. With the alternate handling left non-ignorable, the fourth level adds only
// the kana type.
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbstring_collation_icu.h"

namespace kdb {

namespace {

struct TCollatorCloser {
  void operator()(UCollator* collator) const { ucol_close(collator); }
};

// A cached collator with what must be folded before it compares. Immutable once cached.
struct TCollatorEntry {
  std::unique_ptr<UCollator, TCollatorCloser> Collator;
  std::string ICULocale;
  int32_t CodePage = 0;  // the locale's ANSI code page; 0 = the process's
  bool FoldWidth = false;
  bool FoldKana = false;
  bool FoldAccent = false;
  bool FoldCase = false;
  // Width differences decide between texts the collator finds equal: some tailorings
  // (Japanese) give full-width and half-width forms the same weights at every level.
  bool KeepWidth = false;
};

const UChar* AsUChar(const char16_t* text) {
  return reinterpret_cast<const UChar*>(text);
}
UChar* AsUChar(char16_t* text) {
  return reinterpret_cast<UChar*>(text);
}

std::string ICULocaleFor(int32_t Locale) {
  if (const TKDBLocaleInfo* row = FindLocaleInfo(Locale)) return row->ICULocale;
  char name[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLocaleForLCID(static_cast<uint32_t>(Locale), name, sizeof name, &status);
  // An identifier ICU does not know compares by the root collation rather than failing.
  return U_SUCCESS(status) ? std::string(name) : std::string();
}

void SetAttribute(UCollator* collator, UColAttribute attribute, UColAttributeValue value) {
  UErrorCode status = U_ZERO_ERROR;
  ucol_setAttribute(collator, attribute, value, &status);
}

std::unique_ptr<TCollatorEntry> OpenCollator(int32_t Collation) {
  auto entry = std::make_unique<TCollatorEntry>();
  int32_t locale = Collation;
  ClearCollationFlags(locale);
  entry->ICULocale = ICULocaleFor(locale);
  const TKDBLocaleInfo* row = FindLocaleInfo(locale);
  entry->CodePage = row ? row->CodePage : 0;

  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(entry->ICULocale.c_str(), &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collator = ucol_open("", &status);
  }
  if (U_FAILURE(status) || !collator)
    throw EConvertError(u"No collation rules are available for locale " + FromUtf8(entry->ICULocale));
  entry->Collator.reset(collator);
  SetAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON);

  bool ignoreCase = IsFlagBitSet(Collation, CollationIgnoreCaseBit);
  bool ignoreAccent = IsFlagBitSet(Collation, CollationIgnoreAccentBit);
  bool ignoreKana = IsFlagBitSet(Collation, CollationIgnoreKanaBit);
  bool ignoreWidth = IsFlagBitSet(Collation, CollationIgnoreWidthBit);
  if (ignoreCase && ignoreAccent && ignoreKana && ignoreWidth) {
    SetAttribute(collator, UCOL_STRENGTH, UCOL_PRIMARY);
  } else if (ignoreCase && ignoreKana && ignoreWidth) {
    SetAttribute(collator, UCOL_STRENGTH, UCOL_SECONDARY);
  } else if (ignoreAccent && ignoreKana && ignoreWidth) {
    SetAttribute(collator, UCOL_STRENGTH, UCOL_PRIMARY);
    SetAttribute(collator, UCOL_CASE_LEVEL, UCOL_ON);
  } else {
    // Japanese keeps hiragana and katakana apart only at the fourth level.
    SetAttribute(collator, UCOL_STRENGTH, UCOL_QUATERNARY);
    entry->FoldWidth = ignoreWidth;
    entry->FoldKana = ignoreKana;
    entry->FoldAccent = ignoreAccent;
    entry->FoldCase = ignoreCase;
    entry->KeepWidth = !ignoreWidth;
  }
  return entry;
}

// Borrowed: cached until the process ends.
const TCollatorEntry& CollatorFor(int32_t Collation) {
  static std::shared_mutex section;
  static std::unordered_map<int32_t, std::unique_ptr<TCollatorEntry>> cache;  // guarded by section
  {
    std::shared_lock reading(section);
    auto found = cache.find(Collation);
    if (found != cache.end()) return *found->second;
  }
  std::unique_ptr<TCollatorEntry> opened = OpenCollator(Collation);
  std::unique_lock writing(section);
  auto [slot, inserted] = cache.try_emplace(Collation, std::move(opened));
  return *slot->second;
}

const UNormalizer2* Normalizer(bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer =
      compatibility ? unorm2_getNFKCInstance(&status) : unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) throw EConvertError(std::string_view("Unicode normalization data is not available"));
  return normalizer;
}

KString Normalized(const UNormalizer2* normalizer, KStringView text) {
  KString result(text.size() * 4 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = unorm2_normalize(normalizer, AsUChar(text.data()), static_cast<int32_t>(text.size()),
                                    AsUChar(result.data()), static_cast<int32_t>(result.size()), &status);
  if (U_FAILURE(status)) return KString(text);
  result.resize(static_cast<size_t>(length));
  return result;
}

bool IsWidthForm(char16_t unit) {
  return unit == 0x3000 || (unit >= 0xFF00 && unit <= 0xFFEF);
}

// Full-width and half-width forms (and the ideographic space) to their ordinary forms.
KString FoldWidth(KStringView text) {
  const UNormalizer2* compatibility = Normalizer(true);
  KString result;
  result.reserve(text.size());
  for (char16_t unit : text) {
    if (IsWidthForm(unit))
      result += Normalized(compatibility, KStringView(&unit, 1));
    else
      result += unit;
  }
  return result;
}

// Katakana to the matching hiragana.
KString FoldKana(KStringView text) {
  KString result(text);
  for (char16_t& unit : result)
    if ((unit >= 0x30A1 && unit <= 0x30F6) || unit == 0x30FD || unit == 0x30FE)
      unit = static_cast<char16_t>(unit - 0x60);
  return result;
}

// Canonical decomposition without the non-spacing marks: accents, vowel points, voicing marks.
KString FoldAccents(KStringView text) {
  KString decomposed = Normalized(Normalizer(false), text);
  KString result;
  result.reserve(decomposed.size());
  int32_t at = 0, length = static_cast<int32_t>(decomposed.size());
  while (at < length) {
    int32_t start = at;
    UChar32 codePoint;
    U16_NEXT(decomposed.data(), at, length, codePoint);
    if (u_charType(codePoint) != U_NON_SPACING_MARK)
      result.append(decomposed, static_cast<size_t>(start), static_cast<size_t>(at - start));
  }
  return result;
}

KString FoldCase(KStringView text, const std::string& locale) {
  KString result(text.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        u_strToLower(AsUChar(result.data()), static_cast<int32_t>(result.size()), AsUChar(text.data()),
                     static_cast<int32_t>(text.size()), locale.c_str(), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.assign(static_cast<size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return KString(text);
    result.resize(static_cast<size_t>(length));
    return result;
  }
  return KString(text);
}

KString Prepared(const TCollatorEntry& entry, KStringView text) {
  KString result(text);
  if (entry.FoldWidth) result = FoldWidth(result);
  if (entry.FoldKana) result = FoldKana(result);
  if (entry.FoldAccent) result = FoldAccents(result);
  if (entry.FoldCase) result = FoldCase(result, entry.ICULocale);
  return result;
}

// Orders texts by the width forms they hold, in turn; breaks the ties of a collator that
// ignores width, so the order stays consistent: first the collator, then this. Texts without
// width forms tie here, so canonically equivalent texts stay equal.
int32_t CompareWidthForms(KStringView S1, KStringView S2) {
  auto nextWide = [](KStringView text, size_t& at) {
    while (at < text.size() && !IsWidthForm(text[at])) ++at;
    return at < text.size();
  };
  size_t at1 = 0, at2 = 0;
  for (;; ++at1, ++at2) {
    bool more1 = nextWide(S1, at1), more2 = nextWide(S2, at2);
    if (!more1 || !more2) return more1 == more2 ? 0 : (more1 ? 1 : -1);
    if (S1[at1] != S2[at2]) return S1[at1] < S2[at2] ? -1 : 1;
  }
}

int32_t Collate(const TCollatorEntry& entry, KStringView S1, KStringView S2) {
  UCollationResult order =
      ucol_strcoll(entry.Collator.get(), AsUChar(S1.data()), static_cast<int32_t>(S1.size()),
                   AsUChar(S2.data()), static_cast<int32_t>(S2.size()));
  if (order == UCOL_EQUAL && entry.KeepWidth) return CompareWidthForms(S1, S2);
  return order == UCOL_LESS ? -1 : (order == UCOL_GREATER ? 1 : 0);
}

// Turkish and Latin-script Azerbaijani pair dotted I with dotted i and dotless I with dotless i.
bool HasTurkicCasing(const std::string& locale) {
  return locale.rfind("tr", 0) == 0 ||
         (locale.rfind("az", 0) == 0 && locale.find("Cyrl") == std::string::npos);
}

}  // namespace

int32_t CompareWithLocale(int32_t Collation, KStringView S1, KStringView S2) {
  const TCollatorEntry& entry = CollatorFor(Collation);
  if (!(entry.FoldWidth || entry.FoldKana || entry.FoldAccent || entry.FoldCase))
    return Collate(entry, S1, S2);
  return Collate(entry, Prepared(entry, S1), Prepared(entry, S2));
}

int32_t CompareAnsiWithLocale(int32_t Collation, std::string_view S1, std::string_view S2) {
  const TCollatorEntry& entry = CollatorFor(Collation);
  return CompareWithLocale(Collation, CodePageToUnicode(S1, entry.CodePage),
                           CodePageToUnicode(S2, entry.CodePage));
}

std::string SortKeyWithLocale(int32_t Collation, KStringView S) {
  const TCollatorEntry& entry = CollatorFor(Collation);
  const KString prepared = entry.FoldWidth || entry.FoldKana || entry.FoldAccent || entry.FoldCase
                               ? Prepared(entry, S)
                               : KString(S);
  std::string key(64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The length answered counts the terminating zero byte.
    const int32_t length =
        ucol_getSortKey(entry.Collator.get(), AsUChar(prepared.data()), static_cast<int32_t>(prepared.size()),
                        reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    if (length <= static_cast<int32_t>(key.size())) {
      key.resize(static_cast<size_t>(std::max(length, 0)));
      return key;
    }
    key.assign(static_cast<size_t>(length), '\0');
  }
  return key;
}

std::string SortKeyAnsiWithLocale(int32_t Collation, std::string_view S) {
  return SortKeyWithLocale(Collation, CodePageToUnicode(S, CollatorFor(Collation).CodePage));
}

KString MapCaseWithLocale(int32_t Locale, KStringView S, bool Upper) {
  int32_t locale = Locale;
  ClearCollationFlags(locale);
  bool turkic = HasTurkicCasing(ICULocaleFor(locale));
  KString result(S);
  int32_t at = 0, length = static_cast<int32_t>(result.size());
  while (at < length) {
    int32_t start = at;
    UChar32 codePoint;
    U16_NEXT(result.data(), at, length, codePoint);
    UChar32 mapped = Upper ? u_toupper(codePoint) : u_tolower(codePoint);
    if (turkic && Upper && codePoint == u'i') mapped = 0x0130;
    if (turkic && !Upper && codePoint == u'I') mapped = 0x0131;
    // One character for one: a mapping that would change the length is not applied.
    if (U16_LENGTH(mapped) != at - start) continue;
    int32_t write = start;
    U16_APPEND_UNSAFE(AsUChar(result.data()), write, mapped);
  }
  return result;
}

int32_t CollationICUMajorVersion() {
  UVersionInfo version;
  u_getVersion(version);
  return version[0];
}

}  // namespace kdb
