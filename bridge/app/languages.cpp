// The language menu's table and what each choice sets.
#include "bridge/app/languages.h"

namespace tidewell {

// Row order is the language number: the main window tags its menu items with index + 1, so moving
// a row changes which language a number selects. The window also fills its own array of 18 items
// by this index.
const std::array<TLanguageItem, 18> kLanguageItems = {{
    {u"English", u"Tidewell_Help", 0, false, 0, false},
    {u"Nederland", u"TidewellNL_Help", 0, false, 0, false},
    {u"Fran\u00E7ais", u"TidewellFR_Help", 0, false, 0, false},
    {u"Deutsch", u"TidewellDE_Help", 0, false, 0, false},
    {u"Espa\u00F1ol", u"TidewellES_Help", 0, false, 0, false},
    {u"Italiano", u"TidewellIT_Help", 0, false, 0, false},
    {u"Hrvatski", u"TidewellHR_Help", 0, false, 1250, true},
    {u"T\u00FCrk\u00E7e", u"TidewellTR_Help", 1254, false, 1254, false},
    {u"Dansk", u"TidewellDK_Help", 0, false, 0, false},
    {u"Svenska", u"TidewellSE_Help", 0, false, 1250, true},
    {u"\u0420\u0443\u0441\u0441\u043A\u0438\u0439", u"TidewellRU_Help", 1251, true, 1251, true},
    {u"Polski", u"TidewellPL_Help", 1257, false, 1257, false},
    {u"\u4E2D\u6587\uFF08\u7B80\u4F53\uFF0C\u4E2D\u56FD\uFF09", u"TidewellZH_Help", 1257, false, 0, false},
    {u"Norsk", u"TidewellNO_Help", 1250, false, 1250, false},
    {u"catal\u00E0", u"TidewellCA_Help", 0, false, 0, false},
    {u"Magyar", u"TidewellHU_Help", 0, false, 0, false},
    {u"\u0423\u043A\u0440\u0430\u0457\u043D\u0441\u044C\u043A\u0430 ", u"TidewellUA_Help", 0, false, 0,
     false},
    {u"\u0641\u0627\u0631\u0633\u06CC", u"TidewellIR_Help", 1256, false, 0, false},
}};

// Starts from the reset and overrides only what the language's row asks for. Language 7 keeps code
// page 1252 and half entry 0 at start-up, but chosen in the menu it gives 1250 and entry 1.
TLanguageSettings LanguageSettings(int32_t language, bool fromMenu, const KString& exeFolder,
                                   const std::function<bool(const KString& path)>& fileExists) {
  TLanguageSettings settings;
  settings.HelpFile = exeFolder + kDefaultHelpProgram;
  // Must come before the lookup: language 0 would turn into a huge index after the subtraction and
  // cast.
  if (language < 1 || language > static_cast<int32_t>(kLanguageItems.size())) return settings;
  const TLanguageItem& item = kLanguageItems[static_cast<size_t>(language - 1)];
  KString ownHelp = exeFolder + KString(item.HelpProgram);
  // Only the language's own program is checked; the default path is returned even if no such file
  // exists.
  if (fileExists(ownHelp)) settings.HelpFile = ownHelp;
  int32_t codePage = fromMenu ? item.MenuCodePage : item.StartCodePage;
  if (codePage != 0) settings.CodePage = codePage;
  if (fromMenu ? item.MenuDecimal : item.StartDecimal) settings.HalfEntry = 1;
  return settings;
}

// The position in the list is the entry number, so 1256 gives 5 and 1255, which is not listed,
// gives -1.
int32_t CodePageEntry(int32_t codePage) {
  for (size_t entry = 0; entry < kCodePageEntries.size(); ++entry)
    if (kCodePageEntries[entry] == codePage) return static_cast<int32_t>(entry);
  return -1;
}

}  // namespace tidewell
