// Scoreboard connection.
#include "bridge/app/scoreboardclient.h"

namespace tidewell {

void TScoreboardClient::WritePort(int32_t Port) {
  if (Port < 1 || Port > 65535) throw kdb::ERangeError("Port " + std::to_string(Port) + " is no TCP port");
  FClient.WritePort(static_cast<uint16_t>(Port));
}

}  // namespace tidewell
