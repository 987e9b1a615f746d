// The interface languages as the main window's language menu offers them: each item's
// caption, its help program, and the code page and half-point display that choosing it sets,
// which differ between the choice taken at start-up and a choice made in the menu. Also the
// mapping between code pages and the entries of the code-page control.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

// The help program beside the executable when a language has none of its own.
inline constexpr char16_t kDefaultHelpProgram[] = u"Tidewell_Help";

struct TLanguageItem {
  KStringView Caption;      // the menu caption, in the language itself
  KStringView HelpProgram;  // file name in the program's folder
  // What choosing the language sets besides the reset (code page 1252, the half-point sign):
  // a code page (0 = keep 1252) and the decimal half point, at start-up and from the menu.
  int32_t StartCodePage;
  bool StartDecimal;
  int32_t MenuCodePage;
  bool MenuDecimal;
};

// Language n (1..18) is entry n - 1.
extern const std::array<TLanguageItem, 18> kLanguageItems;

// What a language choice sets.
struct TLanguageSettings {
  KString HelpFile;  // full path of the help program
  int32_t CodePage = 1252;
  int32_t HalfEntry = 0;  // entry of the half-point control: 0 the sign, 1 decimal
};

// The settings of language 1..18 chosen at start-up (fromMenu false) or in the menu. The
// language's own help program is taken only when fileExists finds it in exeFolder (which
// ends with a separator); otherwise the default one. Languages outside 1..18 give the reset.
TLanguageSettings LanguageSettings(int32_t language, bool fromMenu, const KString& exeFolder,
                                   const std::function<bool(const KString& path)>& fileExists);

// Code pages of the code-page control's entries 0..6.
inline constexpr std::array<int32_t, 7> kCodePageEntries = {1250, 1251, 1252, 1253, 1254, 1256, 1257};
// The entry of a code page, -1 when the control has none for it.
int32_t CodePageEntry(int32_t codePage);

}  // namespace tidewell
