// What the file-reading fuzz targets share: one scratch folder per process (made on first use,
// removed at exit, emptied after every input) and the engine's settings and disk file manager.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/base/kdbenginemgr_settings.h"

namespace kdb::fuzzing {

inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tidewell-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    static std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return pattern + "/";
  }();
  return folder;
}

// Removes every file of the scratch folder: no input leaves one for the next.
inline void EmptyScratchFolder() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

// The engine's settings and disk file manager, shared by every input of a target; a character
// set of -1 keeps the settings' default.
struct TFuzzEngine {
  explicit TFuzzEngine(int32_t CharacterSet = -1) {
    if (CharacterSet >= 0) Settings.WriteCharacterSet(CharacterSet);
    Files.Initialize();
  }
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
};

}  // namespace kdb::fuzzing
