// Fuzz target: the transfer-file import. The first byte sets the program state the import
// meets (style, last page mode, synchronised event, a followed host, decimal half points); the
// rest is the transfer file, written to one scratch file of a folder this process made and
// removes at exit, and imported twice (the first import inserts ScoreB's row, the second edits
// it) into in-memory tables.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/core/TransferFile.h"
#include "tests/fuzz/bridge_fakes.h"

namespace {

using namespace tidewell;

// The scratch folder of this process, removed when the process ends normally.
const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path file = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tidewell-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    static std::filesystem::path folder = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return folder / "Update.txt";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t flags = Data[0];
  {
    std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Data + 1), static_cast<std::streamsize>(Size - 1));
  }
  fuzzing::TBridge bridge;
  TProgramState& state = bridge.DM.State;
  state.ScoreboardStyle = flags % 3;
  state.CurrentSBMode = (flags >> 2) & 3;
  state.Synch = (flags & 0x10) != 0;
  if (flags & 0x20) state.SelectedHost = u"POOLSIDE";
  if (flags & 0x40) bridge.DM.SetHalfPoint(1);
  for (int32_t import = 0; import < 2; ++import) {
    try {
      bridge.Updater.DoUpdate(ScratchFile());
    } catch (const kdb::Exception&) {
      // A refused file, a value that does not fit or a failed send: an error, as it should be.
    }
  }
  return 0;
}
