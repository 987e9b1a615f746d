// The pieces of the program's start-up that need no window: where its folders are, the
// interface language chosen from the user's locale, the language mask, and the SQL texts
// that point the engine's configuration at the program's database and make its user.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini/inifiles.h"
#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

constexpr int32_t kLanguageCount = 18;
constexpr char16_t kDefaultLanguageMask[] = u"100111000011000000";

// Where the program keeps its data: the common application data folder ($XDG_DATA_HOME, or
// $HOME/.local/share when that is unset, empty or not absolute) + "Halvik/Zorvkit/". Empty
// when neither variable gives a folder.
std::string ResolveDataFolder(const std::function<const char*(const char*)>& getEnv);
// The variable the data folder was found by ("XDG_DATA_HOME" or "HOME"); empty when none.
std::string DataFolderVariable(const std::function<const char*(const char*)>& getEnv);
// Why there is no data folder, naming the variables tried (English, for the report).
KString NoDataFolderText();
// The start-up's failure to make or use the data folder: the folder, the variable it comes
// from and the system's reason.
KString DataFolderUnusableText(KStringView dataFolder, KStringView variable, KStringView reason);
// The second program's report: which data folder the first one holds, and the engine's refusal.
KString DataFolderInUseText(KStringView dataFolder, KStringView refusal);

// Folder of the running program file, with a trailing "/".
std::string ExecutableFolder();

// Creates DataFolder and its "Xfer" and "ZorvData" folders when missing; EOSError on failure.
void CreateDataFolders(const std::string& dataFolder);

// The decimal separator of a locale's numbers (ICU form, e.g. "de_DE" gives ","); "." for
// the C locale (""), an unknown locale, or a separator of more than one character.
char16_t DecimalSeparatorOf(const std::string& localeName);

// Interface language 1..18 for a locale (ICU form, e.g. "de_DE"): German 4, Spanish 5,
// Italian 6, Polish 12, Russian 11, anything else English (1).
int32_t InitialiseLanguage(const std::string& localeName);

// The mask padded with "0" to one character per language.
KString PadLanguageMask(KString mask);
// True when the mask holds nothing but "0" and "1".
bool ValidLanguageMask(KStringView mask);

// The longest update timer's interval taken, in milliseconds: an update waits one interval, and
// beyond a few seconds the board would lag the pool.
constexpr int32_t kMaxTimerInterval = 10000;

// The value of one of the program's integer keys in section as the program uses it: the file's,
// when it is a number in the key's range (Language 0..18, Port 1..65535, Half 0..1,
// TimerInterval 1..kMaxTimerInterval); nothing when the key is missing or its value cannot be
// used.
std::optional<int32_t> UsableInteger(const kdb::TIniFile& settings, KStringView section, KStringView key);

// A value of one of the program's own keys in section that cannot be used (not a number, out of
// range, a language mask of other characters or another length): the key, and a text naming
// file, key and value and what is used instead, which the program writes back.
struct TSettingProblem {
  KStringView Key;
  KString Text;
};
// Keys that are missing are no problem.
std::vector<TSettingProblem> SettingsProblems(const kdb::TIniFile& settings, KStringView section);

// Asks the configuration database whether "ZorvDatabase" is known.
KString DatabaseLookupSQL();
// Points "ZorvDatabase" at DataFolder + "ZorvData": ALTER when it is known, CREATE otherwise.
KString DatabasePathSQL(bool databaseKnown, KStringView dataFolder);

// The engine user the program logs in as, and what the Administrator runs to make it: the user
// with its password, then the Administrators role granted to it.
inline constexpr KStringView kProgramUser = u"dive";
inline constexpr KStringView kProgramPassword = u"wombatry";
KString CreateProgramUserSQL();
KString GrantProgramUserSQL();

// The program's stored tables, in the database's spelling. TempResult is not one: it is
// temporary and made anew at every start.
inline constexpr KStringView kStoredTables[] = {u"ScoreB"};
// Repairs, checks or drops one of the working tables (its name is a plain identifier).
KString RepairTableSQL(KStringView tableName);
KString VerifyTableSQL(KStringView tableName);
KString DropTableSQL(KStringView tableName);
// The bug report's line on a table repaired at start-up: the table, what was wrong with it (for
// instance "its open was refused (...)"), and the findings REPAIR logged (each "... - Fixed"),
// all on one line.
KString StartUpRepairText(KStringView tableName, KStringView problem, const std::vector<KString>& findings);
// The bug report's line on a working table that no repair could make usable: what was wrong,
// what was still wrong after the repair (empty: no repair was tried), the copies its files were
// kept as, and that it was made anew (it holds nothing the next update does not bring). One line.
KString StartUpRemadeText(KStringView tableName, KStringView problem, KStringView afterRepair,
                          const std::vector<KString>& keptFiles);

// Whether fileName (without folder) is a file of a session's temporary table of the database
// databaseName on the computer computerName, as the engine names them: the computer's name made
// a valid object name, digits (process, thread and tick count), the database's name, digits
// (a counter), then one of the table file extensions, possibly followed by copyExtension, and
// by ".New" while the engine was making the file.
bool IsSessionTemporaryTableFile(KStringView fileName, KStringView computerName, KStringView databaseName,
                                 const std::vector<KString>& extensions, KStringView copyExtension);

// The name a damaged working table's file is kept under: the table's name, the local date and
// time of now (as "2024-05-01_093000") and the rest of the file's name ("ScoreB.KDBTbl" becomes
// "ScoreB.2024-05-01_093000.KDBTbl").
KString DatedCopyName(KStringView fileName, KStringView tableName, std::time_t now);

// Folders the engine and its session are given before they start.
struct TEngineFolders {
  KString ConfigPath;      // DataFolder
  KString TempTablesPath;  // DataFolder + "ZorvData", without a trailing separator
};
TEngineFolders EngineFolders(KStringView dataFolder);

}  // namespace tidewell
