// Followed-host choice.
#include "bridge/app/hostchoice.h"

namespace tidewell {

// Keeps host names in a list, where callers look one up, append it without a duplicate check and
// select it by index, which also writes the program's followed host.
int32_t THostChoice::IndexOfHost(const KString& Host) const {
  for (size_t i = 0; i < FHosts.size(); ++i)
    if (FHosts[i] == Host) return static_cast<int32_t>(i);
  return -1;
}

int32_t THostChoice::AddHost(const KString& Host) {
  FHosts.push_back(Host);
  return static_cast<int32_t>(FHosts.size()) - 1;
}

void THostChoice::SelectHost(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(FHosts.size()))
    throw kdb::EListError("List index out of bounds (" + std::to_string(Index) + ")");
  FSelected = Index;
  // Entry 0 is stored as an empty name, not as its shown text.
  FState.SelectedHost = Index == 0 ? KString() : FHosts[static_cast<size_t>(Index)];
}

}  // namespace tidewell
