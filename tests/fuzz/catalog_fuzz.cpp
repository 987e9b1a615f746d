// Fuzz target: the stored bodies of the configuration file and of a catalog file, loaded into a
// fresh configuration or catalog. The first byte chooses the body (bit 0: 0 configuration,
// 1 catalog) and the character set (bit 1: 0 ANSI, 1 Unicode); the rest is the body. A body
// either loads or is refused with an engine error; one that loads is saved in this engine's
// version and must load again and save the same bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "platform/os/ossystem.h"

using namespace kdb;

namespace {

// Time stands still: what a load or save stamps does not depend on when the input runs.
class TStillClock final : public os::TOSClock {
 public:
  int64_t UnixTimeMs() override { return 1700000000000; }
  int32_t UtcOffsetSeconds(int64_t) override { return 0; }
  uint64_t MonotonicMs() override { return 1000; }
};

std::vector<uint8_t> BytesOf(TKDBMemoryStream& Stream) {
  return std::vector<uint8_t>(Stream.ReadMemory(), Stream.ReadMemory() + Stream.ReadSize());
}

// Saves Loaded as this engine writes it, loads that into Fresh and saves again.
template <typename T>
void ExpectStableForm(int32_t CharacterSet, T& Loaded, T& Fresh, Currency Version) {
  Loaded.WriteVersion(Version);
  TKDBMemoryStream first(CharacterSet);
  Loaded.Save(first, false);
  first.WritePosition(0);
  Fresh.Load(first);
  Fresh.WriteVersion(Version);
  TKDBMemoryStream second(CharacterSet);
  Fresh.Save(second, false);
  if (BytesOf(first) != BytesOf(second)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  static TStillClock clock;
  os::SetClock(&clock);
  const bool catalogBody = (Data[0] & 1) != 0;
  const int32_t characterSet = (Data[0] >> 1) & 1;
  TKDBMemoryStream body(characterSet);
  if (Size > 1) body.Write(Data + 1, static_cast<int32_t>(Size - 1));
  body.WritePosition(0);

  TKDBConfig config;
  config.WriteCharacterSet(characterSet);
  if (!catalogBody) {
    try {
      config.Load(body);
    } catch (const Exception&) {
      return 0;  // refused
    }
    TKDBConfig again;
    again.WriteCharacterSet(characterSet);
    ExpectStableForm(characterSet, config, again, KDBConfigVersion);
    return 0;
  }
  TKDBCatalog catalog(&config);
  try {
    catalog.Load(body);
  } catch (const Exception&) {
    return 0;
  }
  TKDBCatalog again(&config);
  ExpectStableForm(characterSet, catalog, again, KDBCatalogVersion);
  return 0;
}
