// Fuzz target: the transfer-file import. The first byte sets the program state the import
// meets (style, last page mode, synchronised event, a followed host, decimal half points) and
// how the list is worked off (bit 7: a row per slice, as a long import goes between the event
// loop's turns; otherwise whole); the rest is the transfer file, checked and imported twice as
// the program hands it over (the first import inserts ScoreB's row, the second edits it) into
// in-memory tables. Nothing touches the disk: the bytes are the file.
#include <cstdint>
#include <string_view>

#include "bridge/core/TransferFile.h"
#include "tests/fuzz/bridge_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tidewell;
  if (Size == 0) return 0;
  const uint8_t flags = Data[0];
  const std::string_view file(reinterpret_cast<const char*>(Data + 1), Size - 1);
  fuzzing::TBridge bridge;
  TProgramState& state = bridge.DM.State;
  state.ScoreboardStyle = flags % 3;
  state.CurrentSBMode = (flags >> 2) & 3;
  state.Synch = (flags & 0x10) != 0;
  if (flags & 0x20) state.SelectedHost = u"POOLSIDE";
  if (flags & 0x40) bridge.DM.SetHalfPoint(1);
  const int32_t sliceRows = (flags & 0x80) != 0 ? 1 : 1 << 30;
  for (int32_t import = 0; import < 2; ++import) {
    try {
      bridge.Updater.BeginImport(ParseTransferContent(file, u"Update.txt", bridge.DM.DecimalSeparator()));
      while (!bridge.Updater.ImportSlice(sliceRows)) {
      }
    } catch (const kdb::Exception&) {
      // A refused file, a value that does not fit or a failed send: an error, as it should be.
    }
  }
  return 0;
}
