// Scratch files for tests: a fresh folder under the temporary folder ($TMPDIR, default /tmp),
// removed with everything in it afterwards, and reading a file back whole. Every test folder
// takes its scratch folder from here.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/rtl/rtltypes.h"

namespace testing_support {

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class TTempFolder {
 public:
  explicit TTempFolder(const std::string& prefix = "tidewell_test") {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = (base && *base ? std::string(base) : std::string("/tmp"));
    if (pattern.back() != '/') pattern += '/';
    pattern += prefix + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a folder under " + pattern);
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  // The folder's path, without a trailing "/".
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }
  // The folder as engine text, ending with "/", as the engine's folder settings take it.
  kdb::KString Folder() const { return kdb::FromUtf8(FPath + "/"); }

 private:
  std::string FPath;
};

}  // namespace testing_support
