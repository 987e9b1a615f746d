// Translation file reader; texts it lacks come from the built-in English ones.
#include "bridge/app/translations.h"

#include "bridge/app/windowtexts.h"
#include "platform/os/oswholefile.h"
#include "platform/rtl/sysutils.h"

namespace tidewell {

// The order is the numbering: a language's number is its position plus one, as LanguageByName
// returns it and InitialiseLanguage in startup.cpp assumes (German 4, Polish 12). Reordering would
// change the meaning of stored numbers and masks.
const std::array<const char16_t*, 18> kLanguageNames = {
    u"English",  u"Dutch",     u"French",  u"German",    u"Spanish",   u"Italian",
    u"Croatian", u"Turkish",   u"Danish",  u"Swedish",   u"Russian",   u"Polish",
    u"Chinese",  u"Norwegian", u"Catalan", u"Hungarian", u"Ukrainian", u"Farsi"};

namespace {

// The result is a view into the argument, whose characters must outlive it.
KStringView Trim(KStringView text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

// "\n", "\r", "\t" and "\\" stand for line feed, carriage return, tab and the backslash.
bool Unescape(KStringView text, KString& out) {
  // After a failure out holds the part read so far, which the caller must not use.
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\\') {
      out += text[i];
      continue;
    }
    // The step moves on to the letter after the backslash; a backslash that ends the text has none
    // and is refused.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case u'n':
        out += u'\n';
        break;
      case u'r':
        out += u'\r';
        break;
      case u't':
        out += u'\t';
        break;
      case u'\\':
        out += u'\\';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Whether bytes are well-formed UTF-8 (no stray, overlong or surrogate sequences).
bool IsUtf8(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // The lead byte's high bits give the sequence length; 0 marks a continuation byte in lead
    // position or a lead of 0xF8 and above.
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    // This bound is what allows the loop below to read the continuation bytes without checking for
    // the end.
    if (length == 0 || at + length > bytes.size()) return false;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. C3
    // A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t next = 1; next < length; ++next) {
      const auto byte = static_cast<unsigned char>(bytes[at + next]);
      if ((byte & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte & 0x3F);
    }
    // Indexed by length: a code below its entry would have fitted a shorter sequence. C0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    at += length;
  }
  return true;
}

int32_t LanguageByName(KStringView name) {
  for (size_t i = 0; i < kLanguageNames.size(); ++i) {
    KStringView known = kLanguageNames[i];
    // Sizes are compared first because std::equal takes its length from known alone and would run
    // past a shorter name. Only A to Z are folded.
    if (known.size() == name.size() &&
        std::equal(known.begin(), known.end(), name.begin(), [](char16_t a, char16_t b) {
          auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
          return lower(a) == lower(b);
        }))
      return static_cast<int32_t>(i + 1);
  }
  return 0;
}

}  // namespace

std::vector<std::string> TTranslationDispatcher::LoadAllFromFile() {
  // Reading comes before FTexts is cleared, so an exception thrown here leaves the earlier texts
  // in place.
  std::string bytes = kdb::os::ReadWholeFile(kdb::FromUtf8(FFileName));
  std::string_view rest(bytes);
  // Left in place, the byte order mark would stand before the first line's "[" or "#" and hide it.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);

  std::vector<std::string> problems;
  auto problem = [&](int lineNumber, const std::string& text) {
    problems.push_back(FFileName + ":" + std::to_string(lineNumber) + ": " + text);
  };
  FTexts.clear();
  // Raised here and in WriteActiveLanguage, the two places after which Translate may answer
  // differently.
  ++FRevision;
  int32_t language = 0;            // 0: before the first language, or in an unknown one
  bool inUnknownLanguage = false;  // its header was reported; its texts are skipped quietly
  int lineNumber = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    // A last line without a line feed takes all that is left, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    ++lineNumber;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!IsUtf8(raw)) problem(lineNumber, "bytes that are not UTF-8; each is read as U+FFFD");
    KString decoded = kdb::FromUtf8(raw);
    KStringView line = Trim(decoded);
    if (line.empty() || line.front() == u'#' || line.front() == u';') continue;
    if (line.front() == u'[') {
      if (!line.ends_with(u']')) {
        problem(lineNumber, "language header without \"]\"");
        // Without this reset the texts below the broken header would be filed under the language
        // before it.
        language = 0;
      } else {
        language = LanguageByName(Trim(line.substr(1, line.size() - 2)));
        if (language == 0) problem(lineNumber, "unknown language " + kdb::ToUtf8(line));
      }
      inUnknownLanguage = language == 0;
      continue;
    }
    // The first "=" divides the line, so the text itself may contain more of them.
    size_t equals = line.find(u'=');
    KString text;
    // The line's form is checked before its language, so malformed lines are reported even under
    // an unknown language.
    if (equals == KStringView::npos || Trim(line.substr(0, equals)).empty()) {
      problem(lineNumber, "expected identifier=text");
    } else if (!Unescape(Trim(line.substr(equals + 1)), text)) {
      problem(lineNumber, "unknown escape sequence (use \\n, \\r, \\t or \\\\)");
    } else if (language == 0) {
      if (!inUnknownLanguage) problem(lineNumber, "text before the first language header");
    } else {
      // A language whose header comes twice gathers the texts of both sections. emplace does not
      // overwrite, so a repeated identifier's later text does not replace the earlier one.
      FTexts[language].emplace(KString(Trim(line.substr(0, equals))), std::move(text));
    }
  }
  return problems;
}

void TTranslationDispatcher::WriteActiveLanguage(int32_t language) {
  if (language < 1 || language > static_cast<int32_t>(kLanguageNames.size()))
    throw kdb::ERangeError("Language " + std::to_string(language) + " does not exist");
  // Choosing the active language again neither raises the revision nor runs the callback.
  if (language == FActiveLanguage) return;
  FActiveLanguage = language;
  ++FRevision;
  // The callback runs last, so a handler that calls Translate already gets the new language.
  if (OnChangeLanguage) OnChangeLanguage();
}

KString TTranslationDispatcher::Translate(KStringView id) const {
  if (auto language = FTexts.find(FActiveLanguage); language != FTexts.end()) {
    // An entry with an empty text counts as found and is returned empty; the English texts step in
    // only when the identifier is absent.
    if (auto text = language->second.find(id); text != language->second.end()) return text->second;
  }
  if (std::optional<KStringView> window = WindowEnglishText(id)) return KString(*window);
  return EnglishText(id);
}

}  // namespace tidewell
