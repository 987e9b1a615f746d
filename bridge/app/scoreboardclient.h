// The scoreboard controller's connection: the core's link interface over the platform's TCP
// client, with a bounded connect and write so a silent controller never holds the program.
#pragma once

#include "bridge/core/ScoreboardLink.h"
#include "platform/net/sockets.h"

namespace tidewell {

constexpr int32_t kScoreboardConnectTimeout = 3000;  // milliseconds
constexpr int32_t kScoreboardWriteTimeout = 5000;

class TScoreboardClient final : public IScoreboardLink {
 public:
  TScoreboardClient() {
    FClient.WriteConnectTimeout(kScoreboardConnectTimeout);
    FClient.WriteWriteTimeout(kScoreboardWriteTimeout);
  }

  kdb::KString ReadHost() const override { return FClient.ReadHost(); }
  void WriteHost(const kdb::KString& Host) override { FClient.WriteHost(Host); }
  int32_t ReadPort() const override { return FClient.ReadPort(); }
  // Ports outside 1..65535 raise kdb::ERangeError.
  void WritePort(int32_t Port) override;
  bool Connected() const override { return FClient.Connected(); }
  void Connect() override { FClient.Connect(); }
  void Write(const std::string& Bytes) override {
    FClient.Write(std::span(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size()));
  }
  void Disconnect() override { FClient.Disconnect(); }

 private:
  kdb::TTCPClient FClient;
};

}  // namespace tidewell
