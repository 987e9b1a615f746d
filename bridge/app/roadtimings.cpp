// The timing log of updates.
#include "bridge/app/roadtimings.h"

#include <cerrno>

#include "platform/rtl/sysutils.h"

namespace tidewell {

namespace {

int64_t Microseconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration_cast<std::chrono::microseconds>(span).count();
}

}  // namespace

TRoadTimings::~TRoadTimings() {
  if (FFile) std::fclose(FFile);
}

void TRoadTimings::Open(const std::string& fileName) {
  // The new file is opened before the old one is closed, so a failed open raises and leaves the
  // current log in use.
  std::FILE* file = std::fopen(fileName.c_str(), "a");
  if (file == nullptr) kdb::RaiseLastOSError(errno, kdb::FromUtf8(fileName));
  if (FFile) std::fclose(FFile);
  FFile = file;
}

void TRoadTimings::Queued(const kdb::KString& entry, TTimePoint received) {
  if (!FFile || !entry.starts_with(u"UPDATE")) return;
  // The queue holds at most a few dozen entries; one that is never taken is replaced.
  FWaiting[entry] = {received, std::chrono::steady_clock::now()};
}

void TRoadTimings::Taken(const kdb::KString& entry) {
  // Cleared before the lookup, so taking an entry that was not recorded also ends the previous
  // update, and later pages are not charged to it.
  FCurrent.reset();
  auto found = FWaiting.find(entry);
  if (found == FWaiting.end()) return;
  FCurrent = TUpdate{found->second.first, found->second.second, std::chrono::steady_clock::now(), 0};
  FWaiting.erase(found);
}

void TRoadTimings::Imported(uint64_t firstPage, uint64_t lastPage) {
  if (!FCurrent) return;
  if (lastPage <= firstPage) {
    FCurrent.reset();
    return;
  }
  FCurrent->LastPage = lastPage;
}

void TRoadTimings::PageWritten(uint64_t page) {
  // A page above LastPage also ends the update, because the last page itself may have been dropped
  // from the client's queue and never be reported.
  if (!FCurrent || FCurrent->LastPage == 0 || page < FCurrent->LastPage) return;
  TTimePoint written = std::chrono::steady_clock::now();
  const TUpdate& update = *FCurrent;
  // Received at 0, queued at 200, taken at 50200 and written at 53200 µs give own 200 + 3000 =
  // 3200, tick 50000 and road 53200.
  int64_t own = Microseconds(update.Queued - update.Received) + Microseconds(written - update.Taken);
  std::string line =
      Line(own, Microseconds(update.Taken - update.Queued), Microseconds(written - update.Received));
  // The reference update points into FCurrent, so the reset must follow its last use.
  FCurrent.reset();
  std::fputs(line.c_str(), FFile);
  std::fflush(FFile);
}

std::string TRoadTimings::Line(int64_t ownMicroseconds, int64_t tickMicroseconds, int64_t roadMicroseconds) {
  return "update own_us=" + std::to_string(ownMicroseconds) + " tick_us=" + std::to_string(tickMicroseconds) +
         " road_us=" + std::to_string(roadMicroseconds) + "\n";
}

}  // namespace tidewell
