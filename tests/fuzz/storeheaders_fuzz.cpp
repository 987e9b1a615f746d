// Fuzz target: foreign and damaged backup and update files in a store folder. The first byte
// chooses what the rest is:
//   bit 0  0 a backup file, 1 an update file
//   bit 1  the session's character set: 0 ANSI, 1 Unicode
//   bit 2  the header carries another engine's signature
// The rest is the file without its signature: four bytes of HeaderSize as stored, then the
// header after the signature and whatever follows it; the target puts the session's (or the
// other) signature digest in at offset 4, so inputs reach past the signature check. The store
// lists the folder; every entry must read back as a backup, update or plain file, never a crash.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/local/kdblocal_store.h"
#include "tests/fuzz/fuzz_scratch.h"

using namespace kdb;

namespace {

using fuzzing::EmptyScratchFolder;
using fuzzing::ScratchFolder;

// Listing touches neither locks, progress nor messages: anything else is a fault of the target.
class ListingSession : public TKDBStoreSessionServices {
 public:
  explicit ListingSession(TKDBEngineManagerSettings& Settings) : FSettings(Settings) {}
  const TKDBEngineManagerSettings& ReadStoreSettings() override { return FSettings; }
  TKDBLockManager& ReadConfigLockManager() override { std::abort(); }
  void LogException(const std::exception&, int32_t) override {}
  void CopyFileStatusMessage(int32_t, TKDBStore*, const KString&) override {}
  void StartProgress() override {}
  bool CheckProgressInterval(int32_t) override { return true; }
  void EndProgress() override {}
  void RaiseStoreObjectReadError(TKDBStore*, const KString&) override { std::abort(); }
  void RaiseStoreObjectWriteError(TKDBStore*, const KString&) override { std::abort(); }

 private:
  TKDBEngineManagerSettings& FSettings;
};

struct TStoreTarget {
  explicit TStoreTarget(int32_t CharacterSet) : Engine(CharacterSet), Session(Engine.Settings) {
    Other.WriteSignature(u"another engine");
    Store.WriteName(u"Fuzz");
    Store.WriteStoreType(1);
    Store.WritePath(FromUtf8(ScratchFolder()));
  }
  fuzzing::TFuzzEngine Engine;
  TKDBEngineManagerSettings Other{nullptr};
  ListingSession Session;
  TKDBConfig Config;
  TKDBStore Store{&Config, nullptr};
  TKDBLocalStoreManager Manager{&Store, &Engine.Files, &Session};
};

TStoreTarget& Target(int32_t CharacterSet) {
  static TStoreTarget ansi(0);
  static TStoreTarget unicode(1);
  return CharacterSet == 1 ? unicode : ansi;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t selector = Data[0];
  TStoreTarget& target = Target((selector >> 1) & 1);
  const TKDBEngineManagerSettings& signer = (selector & 4) ? target.Other : target.Engine.Settings;
  const std::string name = (selector & 1) ? "input.KDBUpd" : "input.KDBBkp";
  {
    std::ofstream out(ScratchFolder() + name, std::ios::binary | std::ios::trunc);
    const size_t sizeBytes = std::min<size_t>(Size - 1, 4);
    out.write(reinterpret_cast<const char*>(Data + 1), static_cast<std::streamsize>(sizeBytes));
    if (Size - 1 > 4) {
      uint8_t digest[16];
      signer.ReadSignatureDigest().Write(digest);
      out.write(reinterpret_cast<const char*>(digest), sizeof digest);
      out.write(reinterpret_cast<const char*>(Data + 5), static_cast<std::streamsize>(Size - 5));
    }
  }
  target.Manager.RefreshFiles(u"*.*");
  TKDBStoreFilesList& list = target.Manager.ReadFilesList();
  if (list.ReadNumStoreFiles() != 1) std::abort();
  TKDBStoreFile& entry = *list.ReadStoreFiles(0);
  if (entry.ReadFileType() < StoreFileTypePlain || entry.ReadFileType() > StoreFileTypeUpdate) std::abort();
  if (entry.ReadNumTables() < 0 || entry.ReadNumTables() > TKDBLocalStoreManager::MaximumHeaderTables)
    std::abort();
  size_t text =
      entry.ReadDescription().size() + entry.ReadDatabaseName().size() + entry.ReadCreatedBy().size();
  for (int32_t index = 0; index < entry.ReadNumTables(); ++index) text += entry.ReadTables(index).size();
  if (text > Size * 2 + 64) std::abort();  // nothing longer than the file could hold
  EmptyScratchFolder();
  return 0;
}
