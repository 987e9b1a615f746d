// TFileVersionInfo reads the string values of a program file's version block (see
// versionblock.h); the program reads its own "FileVersion" once at start-up for the main
// window's caption. A value that cannot be read comes back as an error text, never as an
// exception, except for a block without its translation entry.
#pragma once

#include <cstdint>

#include "platform/rtl/sysutils.h"

namespace tidewell {

using kdb::KString;

class TFileVersionInfo final {
 public:
  TFileVersionInfo() = default;
  TFileVersionInfo(const TFileVersionInfo&) = delete;
  TFileVersionInfo& operator=(const TFileVersionInfo&) = delete;

  // The file to read; empty means the running program's own file.
  KString ReadVerFileName() const;
  void WriteVerFileName(const KString& value);

  // The value of version key Index (0..11, in the order of the accessors below). Gives the
  // error text when the file has no version block or the key no value; raises kdb::Exception
  // when the block has no translation entry.
  KString ReadVerString(int32_t Index);

  KString ReadStrVerFileComments() { return ReadVerString(0); }
  KString ReadStrVerFileCompanyName() { return ReadVerString(1); }
  KString ReadStrVerFileDescription() { return ReadVerString(2); }
  KString ReadStrVerFileVersion() { return ReadVerString(3); }
  KString ReadStrVerFileInternalName() { return ReadVerString(4); }
  KString ReadStrVerFileCopyright() { return ReadVerString(5); }
  KString ReadStrVerFileTrademarks() { return ReadVerString(6); }
  KString ReadStrVerFileOriginalFilename() { return ReadVerString(7); }
  KString ReadStrVerFileProductName() { return ReadVerString(8); }
  KString ReadStrVerFileProductVersion() { return ReadVerString(9); }
  KString ReadStrVerFilePrivateBuild() { return ReadVerString(10); }
  KString ReadStrVerFileSpecialBuild() { return ReadVerString(11); }

  // Language and code page of the translation entry found by the last read (0 before).
  uint16_t ReadVerFileLangID() const { return fVerFileLangID; }
  uint16_t ReadVerFileCPID() const { return fVerFileCPID; }

  // "" for 0, otherwise "Error #<code> - <the system's message>".
  static KString ErrorText(int32_t errorCode);

 private:
  KString fVerFileName;
  uint16_t fVerFileCPID = 0;
  uint16_t fVerFileLangID = 0;
};

}  // namespace tidewell
