// Start-up helpers: folders, language choice and the database SQL texts.
#include "bridge/app/startup.h"

#include <unicode/uloc.h>
#include <unicode/unum.h>

#include <algorithm>
#include <climits>

#include "engine/base/kdbstring_chars.h"
#include "engine/components/kdbcomp_engine.h"
#include "platform/os/oswholefile.h"
#include "platform/rtl/sysutils.h"
#include "platform/version/versionblock.h"

namespace tidewell {

namespace {

// The null test runs before the first character is read, since an environment lookup gives null
// for an unset variable. An empty value fails on its terminator, so unset, empty and relative
// values all count as no folder.
bool IsAbsolute(const char* value) {
  return value != nullptr && value[0] == '/';
}

}  // namespace

// XDG_DATA_HOME wins when both variables are usable. The name is returned rather than the value,
// so ResolveDataFolder looks the variable up again.
std::string DataFolderVariable(const std::function<const char*(const char*)>& getEnv) {
  if (IsAbsolute(getEnv("XDG_DATA_HOME"))) return "XDG_DATA_HOME";
  if (IsAbsolute(getEnv("HOME"))) return "HOME";
  return std::string();
}

std::string ResolveDataFolder(const std::function<const char*(const char*)>& getEnv) {
  std::string variable = DataFolderVariable(getEnv);
  if (variable.empty()) return std::string();
  // A std::string must not be built from null; this holds because DataFolderVariable has just seen
  // an absolute path under this name, provided getEnv answers the same twice.
  std::string base = getEnv(variable.c_str());
  // "/home/user" becomes "/home/user/.local/share", and a HOME of "/" becomes "/.local/share"
  // without a doubled slash.
  if (variable == "HOME") base += std::string(base.ends_with('/') ? "" : "/") + ".local/share";
  if (!base.ends_with('/')) base += '/';
  // The closing "/" is part of the contract: CreateDataFolders, DatabasePathSQL and EngineFolders
  // append folder names to the result with no separator of their own.
  return base + "Halvik/Zorvkit/";
}

KString NoDataFolderText() {
  return u"Neither XDG_DATA_HOME nor HOME names a folder (an absolute path): the data folder, "
         u"$XDG_DATA_HOME/Halvik/Zorvkit/ or $HOME/.local/share/Halvik/Zorvkit/, has no place.";
}

KString DataFolderUnusableText(KStringView dataFolder, KStringView variable, KStringView reason) {
  return u"The data folder " + KString(dataFolder) + u" (from " + KString(variable) +
         u") cannot be made or used: " + KString(reason);
}

KString DataFolderInUseText(KStringView dataFolder, KStringView refusal) {
  return u"Tidewell ends: another Tidewell is using the data folder " + KString(dataFolder) + u" (" +
         KString(refusal) + u")";
}

std::string ExecutableFolder() {
  std::string program = kdb::ProgramFileName();
  // Without a "/" in the name, rfind gives npos, npos + 1 wraps to 0 and the folder is empty.
  return program.substr(0, program.rfind('/') + 1);
}

void CreateDataFolders(const std::string& dataFolder) {
  // The empty name comes first and stands for the data folder itself.
  for (const char* sub : {"", "Xfer", "ZorvData"}) kdb::os::ForceDirectories(kdb::FromUtf8(dataFolder + sub));
}

namespace {

// The program's integer keys: the range of a usable value, and what is used instead.
struct TIntegerKey {
  KStringView Key;
  int32_t Low, High;
  KStringView Why;
  KStringView Instead;
};
// UsableInteger and SettingsProblems both read this table, so a value is refused and reported by
// the same range. The texts spell out 18 and 10000 in digits and must be changed together with
// kLanguageCount and kMaxTimerInterval.
const TIntegerKey kIntegerKeys[] = {
    {u"Language", 0, kLanguageCount, u"a language number 0 to 18",
     u"the language follows the locale and is written back"},
    {u"Port", 1, 65535, u"a TCP port 1 to 65535", u"the default 51327 is used and written back"},
    {u"Half", 0, 1, u"0 for the sign, 1 for the decimal form",
     u"the language's choice is used and written back"},
    {u"TimerInterval", 1, kMaxTimerInterval, u"milliseconds, 1 to 10000",
     u"the default 70 is used and written back"},
};

}  // namespace

std::optional<int32_t> UsableInteger(const kdb::TIniFile& settings, KStringView section, KStringView key) {
  const TIntegerKey* rule = std::find_if(std::begin(kIntegerKeys), std::end(kIntegerKeys),
                                         [&](const TIntegerKey& k) { return k.Key == key; });
  int32_t value = 0;
  // The order of the tests matters: the first keeps rule from being dereferenced for a key outside
  // the table, the second fills value before the range is compared.
  if (rule == std::end(kIntegerKeys) ||
      !kdb::IniTextToInteger(settings.ReadString(section, key, u""), value) || value < rule->Low ||
      value > rule->High)
    return std::nullopt;
  return value;
}

std::vector<TSettingProblem> SettingsProblems(const kdb::TIniFile& settings, KStringView section) {
  std::vector<TSettingProblem> problems;
  // TSettingProblem keeps the key as a view, so only string literals or keys from kIntegerKeys may
  // be passed here; a view of a local string would dangle once the list is returned.
  auto problem = [&](KStringView key, const KString& value, KStringView why, KStringView instead) {
    problems.push_back({key, u"Settings file " + kdb::FromUtf8(settings.FileName()) + u": " + KString(key) +
                                 u"=" + value + u" cannot be used (" + KString(why) + u"); " +
                                 KString(instead)});
  };
  for (const TIntegerKey& key : kIntegerKeys) {
    // A key that is present with an empty value is not skipped: it goes through the same checks as
    // any other.
    if (!settings.ValueExists(section, key.Key)) continue;
    KString text = settings.ReadString(section, key.Key, u"");
    int32_t value = 0;
    if (!kdb::IniTextToInteger(text, value)) {
      problem(key.Key, text, u"not a number; expected " + KString(key.Why), key.Instead);
    } else if (value < key.Low || value > key.High) {
      // Port=70000, for example, parses but exceeds 65535, so it is reported here and not as text
      // that is no number.
      problem(key.Key, text, u"out of range; expected " + KString(key.Why), key.Instead);
    }
  }
  if (settings.ValueExists(section, u"Languages")) {
    KString mask = settings.ReadString(section, u"Languages", u"");
    // Characters are checked before the length, so a mask with both faults is reported once, with
    // the default mask as its replacement.
    if (!ValidLanguageMask(mask)) {
      problem(u"Languages", mask, u"only \"0\" and \"1\" may appear",
              u"the default mask is used and written back");
    } else if (mask.size() != static_cast<size_t>(kLanguageCount)) {
      // 17 characters are reported as padded, 19 as cut after the 18th. An empty mask also ends
      // here, as ValidLanguageMask accepts it.
      problem(u"Languages", mask, u"wrong length; expected 18 characters",
              mask.size() < static_cast<size_t>(kLanguageCount) ? u"it is padded with \"0\" and written back"
                                                                : u"characters beyond the 18th are ignored");
    }
  }
  return problems;
}

bool ValidLanguageMask(KStringView mask) {
  return mask.find_first_not_of(u"01") == KStringView::npos;
}

char16_t DecimalSeparatorOf(const std::string& localeName) {
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* format = unum_open(UNUM_DECIMAL, nullptr, 0, localeName.c_str(), nullptr, &status);
  // ICU reports a fallback to a more general locale as a warning, which U_FAILURE does not count,
  // so such a locale still gets a separator from ICU.
  if (U_FAILURE(status) || format == nullptr) return u'.';
  UChar symbol[8] = {};
  int32_t length = unum_getSymbol(format, UNUM_DECIMAL_SEPARATOR_SYMBOL, symbol, 8, &status);
  unum_close(format);
  // The length counts UTF-16 units. A symbol too long for the buffer sets a failing status, so
  // symbol[0] is used only when it is the whole separator.
  return U_SUCCESS(status) && length == 1 ? static_cast<char16_t>(symbol[0]) : u'.';
}

int32_t InitialiseLanguage(const std::string& localeName) {
  uint32_t lcid = localeName.empty() ? 0 : uloc_getLCID(localeName.c_str());
  // The low ten bits drop the region: de_DE is 0x0407 and de_AT 0x0C07, and both leave 7, German.
  // The results are the 1-based positions in kLanguageNames. An empty locale name gives 0 and so
  // English.
  switch (lcid & 0x3FF) {  // the primary language identifier
    case 7:
      return 4;
    case 10:
      return 5;
    case 16:
      return 6;
    case 21:
      return 12;
    case 25:
      return 11;
    default:
      return 1;
  }
}

KString PadLanguageMask(KString mask) {
  // Zeros go on the right, so the languages already in the mask keep their positions; a longer
  // mask is returned uncut.
  if (mask.size() < static_cast<size_t>(kLanguageCount)) mask.resize(kLanguageCount, u'0');
  return mask;
}

KString DatabaseLookupSQL() {
  return u"SELECT * FROM Databases WHERE Name=" + kdb::TKDBEngine::QuotedSQLStr(u"ZorvDatabase");
}

KString DatabasePathSQL(bool databaseKnown, KStringView dataFolder) {
  KString path = kdb::TKDBEngine::QuotedSQLStr(KString(dataFolder) + u"ZorvData");
  // Only the path differs in origin from the fixed text: it is a quoted string literal, while the
  // database name is an identifier in double quotes.
  if (databaseKnown)
    return u"ALTER DATABASE \"ZorvDatabase\" PATH " + path + u" DESCRIPTION 'Sprindle Utilities database'";
  return u"CREATE DATABASE \"ZorvDatabase\" PATH " + path;
}

KString CreateProgramUserSQL() {
  // The user name goes between double quotes unescaped, so kProgramUser must not contain one; the
  // password passes through QuotedSQLStr.
  return u"CREATE USER \"" + KString(kProgramUser) + u"\" PASSWORD " +
         kdb::TKDBEngine::QuotedSQLStr(kProgramPassword);
}

KString GrantProgramUserSQL() {
  return u"GRANT \"Administrators\" TO \"" + KString(kProgramUser) + u"\"";
}

KString RepairTableSQL(KStringView tableName) {
  return u"REPAIR TABLE \"" + KString(tableName) + u"\"";
}

KString VerifyTableSQL(KStringView tableName) {
  return u"VERIFY TABLE \"" + KString(tableName) + u"\"";
}

KString DropTableSQL(KStringView tableName) {
  return u"DROP TABLE \"" + KString(tableName) + u"\"";
}

namespace {

// One line in the report, whatever the engine's texts hold.
KString OneLine(KString text) {
  // Each character is replaced singly, so a CR LF pair becomes two spaces and the length stays the
  // same.
  for (char16_t& c : text)
    if (c == u'\r' || c == u'\n') c = u' ';
  return text;
}

}  // namespace

KString StartUpRemadeText(KStringView tableName, KStringView problem, KStringView afterRepair,
                          const std::vector<KString>& keptFiles) {
  KString text =
      u"The table " + KString(tableName) + u" could not be repaired at start-up: " + KString(problem);
  if (!afterRepair.empty()) text += u"; after REPAIR TABLE " + KString(afterRepair);
  text += u". ";
  if (keptFiles.empty()) {
    text += u"It had no files to keep";
  } else {
    text += u"Its files were kept as ";
    for (size_t file = 0; file < keptFiles.size(); ++file) {
      if (file > 0) text += u", ";
      text += keptFiles[file];
    }
  }
  // The closing clause starts with its own semicolon and so fits both branches above. OneLine runs
  // over the finished text because any of the inserted parts may bring line breaks.
  return OneLine(text + u"; it was made anew from its script, and the next update fills it");
}

bool IsSessionTemporaryTableFile(KStringView fileName, KStringView computerName, KStringView databaseName,
                                 const std::vector<KString>& extensions, KStringView copyExtension) {
  // The name is taken apart from its right end, then its left. With computer "PC", database "Pool"
  // and extension ".KDBTbl", "PC123Pool7.KDBTbl.New" shrinks to "PC123Pool7", "PC123Pool", "PC123"
  // and last "123", which must be all digits.
  KStringView name = fileName;
  // A file the engine was still making when the run was killed carries ".New" after its name.
  constexpr KStringView kBeingMade = u".New";
  // ".New" is the outermost suffix, so it has to go before the copy extension and the table
  // extension can be seen at the end.
  if (name.ends_with(kBeingMade)) name.remove_suffix(kBeingMade.size());
  if (!copyExtension.empty() && name.ends_with(copyExtension)) name.remove_suffix(copyExtension.size());
  bool extensionFound = false;
  for (const KString& extension : extensions) {
    // An empty extension would match every name and let files without a table extension through.
    // The loop stops at the first match, so one extension at most is removed.
    if (!extension.empty() && name.ends_with(extension)) {
      name.remove_suffix(extension.size());
      extensionFound = true;
      break;
    }
  }
  if (!extensionFound) return false;
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  // <computer><digits><database><digits>, the whole made a valid object name.
  size_t counter = name.size();
  while (counter > 0 && isDigit(name[counter - 1])) --counter;
  // No digits at the end means no counter, so the file is not a session's temporary table.
  if (counter == name.size()) return false;
  name = name.substr(0, counter);
  const KString database = kdb::MakeValidObjectName(databaseName);
  if (!name.ends_with(database)) return false;
  name.remove_suffix(database.size());
  // Without a computer name the first digit was made "_" (a name starts with a letter or "_").
  const KString computer = computerName.empty() ? KString(u"_") : kdb::MakeValidObjectName(computerName);
  if (!name.starts_with(computer)) return false;
  name.remove_prefix(computer.size());
  // Here "_" has replaced the first digit, so a number of one digit leaves nothing behind it. With
  // a computer name, at least one digit must remain.
  if (name.empty() && computerName.empty()) return true;
  return !name.empty() && std::all_of(name.begin(), name.end(), isDigit);
}

KString DatedCopyName(KStringView fileName, KStringView tableName, std::time_t now) {
  std::tm local{};
  // localtime_r fills the caller's own structure instead of one shared by the whole process.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
  // A file name that does not begin with the table's name is kept whole after the stamp, so no
  // part of it is lost.
  KStringView rest = fileName.starts_with(tableName) ? fileName.substr(tableName.size()) : fileName;
  return KString(tableName) + u"." + kdb::FromUtf8(stamp) + KString(rest);
}

KString StartUpRepairText(KStringView tableName, KStringView problem, const std::vector<KString>& findings) {
  KString text = u"The table " + KString(tableName) + u" was repaired at start-up: " + KString(problem) +
                 u"; REPAIR TABLE ";
  // With no findings the loop below adds nothing and this phrase ends the sentence.
  text += findings.empty() ? u"found nothing to fix" : u"found and fixed: ";
  for (size_t finding = 0; finding < findings.size(); ++finding) {
    if (finding > 0) text += u"; ";
    text += findings[finding];
  }
  return OneLine(text);
}

TEngineFolders EngineFolders(KStringView dataFolder) {
  // Temporary tables go to the same folder that DatabasePathSQL gives the database.
  return TEngineFolders{KString(dataFolder), KString(dataFolder) + u"ZorvData"};
}

}  // namespace tidewell
