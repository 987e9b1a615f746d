// Progress objects the executors use only for their clock: they report nothing, and what they
// answer to the interval and abort checks is the subclass's.
#pragma once

#include "engine/base/kdbprogress.h"

namespace kdb {

// Status and log lines go nowhere; the session's own progress shows the user what happens.
class TKDBQuietProgress : public TKDBProgress {
 public:
  void DoStatus(const KString& StatusMsg, bool UserStatus) override {
    (void)StatusMsg;
    (void)UserStatus;
  }
  void DoLog(const KString& LogMsg) override { (void)LogMsg; }
};

}  // namespace kdb
