// The interface's translations: eighteen languages, texts looked up by identifier, loaded
// from the translation file "Tidewell.sib" (format in the README). Texts missing from the
// file, or the whole file, fall back to the English texts built into the program.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bridge/core/Texts.h"
#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

// English names of the languages; language n (1..18) is entry n - 1.
extern const std::array<const char16_t*, 18> kLanguageNames;

class TTranslationDispatcher final : public ITextLookup {
 public:
  TTranslationDispatcher() = default;
  TTranslationDispatcher(const TTranslationDispatcher&) = delete;
  TTranslationDispatcher& operator=(const TTranslationDispatcher&) = delete;

  const std::string& ReadFileName() const { return FFileName; }
  void WriteFileName(std::string fileName) { FFileName = std::move(fileName); }

  // Loads every language of the file (replacing what was loaded before). Returns one line of
  // text per problem found (unknown language, line without "=", ...); those lines are
  // skipped, the rest is used. A line with bytes that are not UTF-8 is used with U+FFFD in
  // their place, and reported too. Raises kdb::EOSError when the file cannot be read.
  std::vector<std::string> LoadAllFromFile();

  // Active language 1..18 (English, 1, at first). Changing it calls OnChangeLanguage;
  // setting the active language again does not. Values outside 1..18 raise ERangeError.
  int32_t ReadActiveLanguage() const { return FActiveLanguage; }
  void WriteActiveLanguage(int32_t language);

  // The active language's text for id, else the built-in English text (window texts, then
  // the core's), else id itself.
  KString Translate(KStringView id) const;
  KString Text(KStringView Id) const override { return Translate(Id); }
  uint64_t ReadRevision() const override { return FRevision; }

  std::function<void()> OnChangeLanguage;

 private:
  std::string FFileName;
  int32_t FActiveLanguage = 1;
  std::map<int32_t, std::map<KString, KString, std::less<>>> FTexts;  // language -> id -> text
  uint64_t FRevision = 0;  // one more at each change of FActiveLanguage or FTexts
};

}  // namespace tidewell
