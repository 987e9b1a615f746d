// The followed-host choice as the import sees it: entry 0 is "All" (follow every host), the
// others are hosts; selecting an entry sets the program's followed host. It stands in for
// the hosts window's list until that window exists.
#pragma once

#include <vector>

#include "bridge/core/ProgramState.h"
#include "bridge/core/Update.h"

namespace tidewell {

class THostChoice final : public IHostsView {
 public:
  // state is borrowed for the choice's life; allText is the translated "All".
  THostChoice(TProgramState& state, KString allText) : FState(state), FHosts{std::move(allText)} {}

  int32_t IndexOfHost(const KString& Host) const override;
  int32_t AddHost(const KString& Host) override;
  void SelectHost(int32_t Index) override;

  const std::vector<KString>& Hosts() const { return FHosts; }
  int32_t Selected() const { return FSelected; }

 private:
  TProgramState& FState;
  std::vector<KString> FHosts;
  int32_t FSelected = 0;
};

}  // namespace tidewell
