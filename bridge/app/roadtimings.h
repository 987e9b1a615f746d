// The program's timing log (--timings FILE): one line per update that reached the scoreboard,
// saying where its time went. The program's own share runs from the datagram's arrival to the
// moment the update's last page has been written whole to the board's connection, without the
// wait for the update timer's tick; the tick and the whole road are written beside it.
//
// An update moves through: queued (datagram read) -> taken (a tick) -> imported (its pages
// queued, the last one's number known) -> written (that page's bytes all sent) = one line.
// Only one update is followed at a time, as only one transfer runs at a time; an update whose
// import fails, or that sends no page, writes no line. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

class TRoadTimings final {
 public:
  using TTimePoint = std::chrono::steady_clock::time_point;

  TRoadTimings() = default;
  ~TRoadTimings();
  TRoadTimings(const TRoadTimings&) = delete;
  TRoadTimings& operator=(const TRoadTimings&) = delete;

  // Opens (appends to) the log; raises kdb::EOSError when it cannot.
  void Open(const std::string& fileName);
  bool Active() const { return FFile != nullptr; }

  void Queued(const kdb::KString& entry, TTimePoint received);
  void Taken(const kdb::KString& entry);
  // The import of the taken update has queued its pages up to lastPage; nothing to follow when
  // it queued none (lastPage not above firstPage, the number before its first).
  void Imported(uint64_t firstPage, uint64_t lastPage);
  // The import failed: the update is not followed any longer.
  void Abandoned() { FCurrent.reset(); }
  void PageWritten(uint64_t page);

  // The line of one update: own share, tick and whole road in microseconds.
  static std::string Line(int64_t ownMicroseconds, int64_t tickMicroseconds, int64_t roadMicroseconds);

 private:
  struct TUpdate {
    TTimePoint Received;
    TTimePoint Queued;
    TTimePoint Taken;
    uint64_t LastPage = 0;  // 0 until the import has queued its pages
  };
  std::FILE* FFile = nullptr;                                          // owned
  std::map<kdb::KString, std::pair<TTimePoint, TTimePoint>> FWaiting;  // entry -> received, queued
  std::optional<TUpdate> FCurrent;
};

}  // namespace tidewell
