// The engine's version text, and the reader of a module file's version information (the
// engine's own module and the external modules the catalog registers). The version text names
// the ICU major version because ICU's collation rules decide the order of stored indexes:
// files written under one ICU version may need their indexes rebuilt under another.
#pragma once

#include <unicode/uvernum.h>

#include <string>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbtype.h"

namespace kdb {

inline constexpr char16_t KDBEngineVersion[] = u"2.38 Build 2";
inline constexpr int32_t KDBICUMajorVersion = U_ICU_VERSION_MAJOR_NUM;

// "2.38 Build 2 (ICU 72)".
inline KString KDBEngineVersionText() {
  return KString(KDBEngineVersion) + u" (ICU " + FromUtf8(std::to_string(KDBICUMajorVersion)) + u")";
}

// The string values of a module file's version information, read once when created from the
// string table named by the file's first translation. A file that is missing, unreadable or
// without version information leaves every value but FileName empty; nothing is raised.
class TKDBVersionInfo : public TKDBBaseObject {
 public:
  explicit TKDBVersionInfo(const KString& ModuleFileName);

  const KString& ReadFileName() const { return FFileName; }
  const KString& ReadFileDescription() const { return FFileDescription; }
  const KString& ReadFileVersion() const { return FFileVersion; }
  const KString& ReadOriginalFilename() const { return FOriginalFilename; }
  const KString& ReadCompanyName() const { return FCompanyName; }
  const KString& ReadProductName() const { return FProductName; }
  const KString& ReadProductVersion() const { return FProductVersion; }
  const KString& ReadInternalName() const { return FInternalName; }
  const KString& ReadLegalCopyright() const { return FLegalCopyright; }

 private:
  void ReadValues();

  KString FFileName;
  KString FFileDescription;
  KString FFileVersion;
  KString FOriginalFilename;
  KString FCompanyName;
  KString FProductName;
  KString FProductVersion;
  KString FInternalName;
  KString FLegalCopyright;
};

// The process-wide version information of the module that holds the engine, read on first
// use and kept until the process ends.
const TKDBVersionInfo& EngineVersionInfo();

}  // namespace kdb
