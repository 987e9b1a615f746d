// Version strings of a program file: find the block, take the first translation entry, and
// look the key up in the string table that entry names.
#include "platform/version/fileverinf.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/version/versionblock.h"

namespace tidewell {

namespace {
// The order is fixed by the accessors in the header, which pass literal indexes: 3 must stay
// "FileVersion".
constexpr std::array<const char*, 12> kVersionKeys = {
    "Comments",     "CompanyName",    "FileDescription", "FileVersion",
    "InternalName", "LegalCopyright", "LegalTrademarks", "OriginalFilename",
    "ProductName",  "ProductVersion", "PrivateBuild",    "SpecialBuild"};
}  // namespace

KString TFileVersionInfo::ReadVerFileName() const {
  return fVerFileName.empty() ? kdb::FromUtf8(kdb::ProgramFileName()) : fVerFileName;
}

void TFileVersionInfo::WriteVerFileName(const KString& value) {
  if (value != fVerFileName) fVerFileName = value;
}

KString TFileVersionInfo::ErrorText(int32_t errorCode) {
  if (errorCode == 0) return KString();
  return kdb::FromUtf8("Error #" + std::to_string(errorCode) + " - " + kdb::SystemErrorMessage(errorCode));
}

KString TFileVersionInfo::ReadVerString(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(kVersionKeys.size()))
    throw kdb::ERangeError("Version key index " + std::to_string(Index) + " out of range");
  // Cleared before anything can fail, so a failed read does not leave the ids of an earlier file.
  fVerFileCPID = 0;
  fVerFileLangID = 0;
  std::string fileName = kdb::ToUtf8(ReadVerFileName());
  int32_t errorCode = 0;
  // A size of 0 means failure, since a valid block has at least its 8-byte header.
  if (kdb::GetFileVersionInfoSize(fileName, errorCode) == 0) return ErrorText(errorCode);
  kdb::TBytes block;
  if (!kdb::GetFileVersionInfo(fileName, block, errorCode)) return ErrorText(errorCode);
  // The view points into block, which must stay alive and unchanged while it is used.
  std::optional<std::string_view> translation =
      kdb::VerQueryValue(block, "\\VarFileInfo\\Translation", errorCode);
  if (!translation || translation->size() < 4) {
    // An entry that was found but is too short leaves errorCode at 0, which ErrorText would turn
    // into an empty message.
    if (translation) errorCode = EBADMSG;
    throw kdb::Exception(ErrorText(errorCode));
  }
  auto word = [&](size_t at) {
    // Little-endian: bytes 09 04 give 0x0409. The uint8_t casts keep bytes from 0x80 up from being
    // sign-extended.
    return static_cast<uint16_t>(static_cast<uint8_t>((*translation)[at]) |
                                 (static_cast<uint8_t>((*translation)[at + 1]) << 8));
  };
  fVerFileLangID = word(0);
  fVerFileCPID = word(2);
  char path[96];
  // Ids 0x0409 and 0x04E4 with index 3 give \StringFileInfo\040904e4\FileVersion; the lookup
  // ignores ASCII case, so lowercase hex digits match.
  std::snprintf(path, sizeof path, "\\StringFileInfo\\%.4x%.4x\\%s", fVerFileLangID, fVerFileCPID,
                kVersionKeys[static_cast<size_t>(Index)]);
  std::optional<std::string_view> value = kdb::VerQueryValue(block, path, errorCode);
  if (value && !value->empty()) return kdb::FromUtf8(*value);
  // A missing key gives the ENODATA text; a key present with an empty value leaves errorCode 0 and
  // gives "".
  return ErrorText(errorCode);
}

}  // namespace tidewell
