// Reading a module's version information through the platform's version block: the first
// translation entry names the string table the values come from.
#include "engine/base/kdbversion.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/kdbenv.h"
#include "platform/version/versionblock.h"

namespace kdb {

TKDBVersionInfo::TKDBVersionInfo(const KString& ModuleFileName) : FFileName(ModuleFileName) {
  ReadValues();
}

void TKDBVersionInfo::ReadValues() {
  const std::string fileName = ToUtf8(FFileName);
  int32_t errorCode = 0;
  if (GetFileVersionInfoSize(fileName, errorCode) == 0) return;
  TBytes block;
  if (!GetFileVersionInfo(fileName, block, errorCode)) return;
  std::optional<std::string_view> translation = VerQueryValue(block, "\\VarFileInfo\\Translation", errorCode);
  if (!translation || translation->size() < 4) return;

  // The entry is one 32-bit value: the language in its low half, the code page in its high
  // half; the table's name gives the language first.
  uint32_t entry = 0;
  for (int byte = 3; byte >= 0; --byte) entry = entry << 8 | static_cast<uint8_t>((*translation)[byte]);
  char tableName[40];
  std::snprintf(tableName, sizeof tableName, "\\StringFileInfo\\%04X%04X\\", entry & 0xFFFFu, entry >> 16);

  auto value = [&](const char* key) {
    int32_t keyError = 0;
    std::optional<std::string_view> text = VerQueryValue(block, std::string(tableName) + key, keyError);
    if (!text) return KString();
    std::string_view bytes = *text;
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    return FromUtf8(bytes);
  };
  FFileDescription = value("FileDescription");
  FFileVersion = value("FileVersion");
  FOriginalFilename = value("OriginalFileName");
  FCompanyName = value("CompanyName");
  FProductName = value("ProductName");
  FProductVersion = value("ProductVersion");
  FInternalName = value("InternalName");
  FLegalCopyright = value("LegalCopyright");
}

const TKDBVersionInfo& EngineVersionInfo() {
  static const TKDBVersionInfo info(Environment->ReadModuleFileName());
  return info;
}

}  // namespace kdb
