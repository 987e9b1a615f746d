// Fuzz target: notification datagrams through the UDP read handler of the notification road,
// then the update timer until the queue is empty. Bytes 0x1E split the input into datagrams.
// The transfer client refuses every connection, so an "UPDATE" entry fails before any file or
// socket is touched; a "DRCONFIG" entry reaches the real updater on in-memory tables.
#include <cstdint>
#include <span>
#include <utility>

#include "bridge/net/notificationroad.h"
#include "tests/fuzz/bridge_fakes.h"

namespace {

using namespace tidewell;

class TRoadOwner final : public INotificationRoadOwner {
 public:
  explicit TRoadOwner(fuzzing::TBridge& Bridge) : FBridge(Bridge) {}
  KString ReadSelectedHost() const override { return FBridge.DM.State.SelectedHost; }
  int32_t ReadScoreboardStyle() const override { return FBridge.DM.State.ScoreboardStyle; }
  void SendDatagram(const TPeerAddress&, const TBytes& Bytes) override { Sent += Bytes.size(); }
  bool ReadUpdateTimerEnabled() const override { return FTimerEnabled; }
  void WriteUpdateTimerEnabled(bool Enabled) override { FTimerEnabled = Enabled; }
  void DoUpdate(TBytes, TImportDone) override { __builtin_trap(); }  // the client never delivers a file
  void DoConfiguration(const KString& Msg) override { FBridge.Updater.DoConfiguration(Msg); }
  void ReportFailure(std::exception_ptr) override {}
  void ReportDropped(const KString&) override {}

  size_t Sent = 0;

 private:
  fuzzing::TBridge& FBridge;
  bool FTimerEnabled = false;
};

// Keeps the fetch the road starts and refuses it when the fuzzer drains it, as the event loop
// would deliver a refused connection: later, never inside Fetch.
class TRefusingClient final : public ITransferClient {
 public:
  void Fetch(const KString&, std::chrono::milliseconds, std::chrono::milliseconds, TFetchDone done) override {
    FDone = std::move(done);
  }
  bool Abort() override { return std::exchange(FDone, nullptr) != nullptr; }
  // Delivers the refusal of the fetch under way; false when there is none.
  bool Refuse() {
    if (!FDone) return false;
    kdb::TTCPResult result;
    result.Failure = std::make_exception_ptr(kdb::ESocketError(std::string_view("Connection refused")));
    std::exchange(FDone, nullptr)(std::move(result));
    return true;
  }

 private:
  TFetchDone FDone;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzzing::TBridge bridge;
  TRoadOwner owner(bridge);
  TRefusingClient client;
  bool transferIdle = true;
  // An empty transfer file name: the road's unlink of it touches nothing.
  TNotificationRoad road(owner, client, std::string(), transferIdle, "en_US");
  const TPeerAddress peer{"127.0.0.1", 58091};
  std::span<const uint8_t> rest(Data, Size);
  while (true) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != 0x1E) ++end;
    road.UDPServerUDPRead(TBytes(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(end)), peer);
    if (end == rest.size()) break;
    rest = rest.subspan(end + 1);
  }
  // One entry per tick, as the timer takes them; every entry leaves the queue even on failure.
  for (int32_t ticks = 0; !road.UpdateQueue().Empty() || !road.ReadTransferIdle(); ++ticks) {
    if (ticks > 100000) __builtin_trap();
    try {
      if (!client.Refuse()) road.UpdateTimerTimer();
    } catch (const kdb::Exception&) {
    }
  }
  return 0;
}
