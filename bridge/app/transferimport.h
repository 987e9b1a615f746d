// One import of a transfer file, kept off the window's thread where it can be: a large file is
// checked on a worker thread (a large or hostile file never holds the window), a small one at
// once (handing it to the worker would cost more than checking it), then imported into the
// working tables in slices, each a few milliseconds long, so that notifications are answered
// and a termination signal is heard between them.
//
// States: idle -> reading (the worker) -> importing (slices) -> idle. The completion runs once
// on the way back to idle. A small file's first slice runs inside Start, as Start is called
// from the event loop already: a small import, which that slice takes whole, completes before
// Start returns, with no turn of the loop between the file and its pages. A large file's
// slices and completion come from the event loop. Abandon returns to idle at once without the
// completion: the worker is told to stop and waited for (it looks at the flag between rows, so
// it stops within milliseconds), the slices stop. Main thread only, but for the worker, which
// lives from the first large file to the object's end and checks one file at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/core/Update.h"

class QObject;
class QTimer;

namespace tidewell {

class TTransferImport final {
 public:
  using TDone = std::function<void(std::exception_ptr failure)>;
  // How long a slice may hold the event loop; rows go a few dozen at a time within it.
  static constexpr std::chrono::milliseconds kSliceTime{8};
  static constexpr int32_t kSliceRows = 32;
  // A file up to this size is checked on the window's thread: well under a millisecond.
  static constexpr size_t kCheckedAtOnceBytes = 16 * 1024;

  // updater is borrowed for the object's life.
  explicit TTransferImport(TUpdater& updater);
  ~TTransferImport();
  TTransferImport(const TTransferImport&) = delete;
  TTransferImport& operator=(const TTransferImport&) = delete;

  // Checks bytes, the content of file (scores with decimalSeparator for "."), imports it and
  // runs done with the failure, or null once the page has been sent; done may run before Start
  // returns (a small file). An import under way is abandoned first.
  void Start(const std::filesystem::path& file, kdb::TBytes bytes, char16_t decimalSeparator, TDone done);
  bool Busy() const { return FState != stIdle; }
  // Ends the import under way without its completion; false when there is none.
  bool Abandon();

 private:
  enum TState : int32_t { stIdle, stReading, stImporting };
  struct TRead;
  struct TJob {
    kdb::KString FileName;
    kdb::TBytes Bytes;
    char16_t DecimalSeparator;
    uint64_t Generation;
  };

  // The worker's loop: one job at a time until FStop.
  void Work();
  // Checks the job's bytes.
  static std::shared_ptr<TRead> Read(const TJob& job, const std::atomic<bool>* cancel);
  void Received(uint64_t generation, std::shared_ptr<TRead> read);
  void Slice();
  void Finish(std::exception_ptr failure);
  // Stops the read under way, if any, and waits until the worker is done with it.
  void StopReading();

  TUpdater& FUpdater;
  TState FState = stIdle;
  TDone FDone;
  uint64_t FGeneration = 0;  // tells a result of an abandoned read to do nothing
  std::atomic<bool> FCancel{false};
  std::mutex FMutex;
  std::condition_variable FChanged;  // a job came, a job ended, or the worker is to stop
  std::optional<TJob> FJob;          // guarded by FMutex: the job waiting for the worker
  bool FWorking = false;             // guarded by FMutex: the worker reads a job
  bool FStop = false;                // guarded by FMutex
  std::thread FWorker;
  std::unique_ptr<QObject> FContext;  // where the worker's result is delivered, on this thread
  std::unique_ptr<QTimer> FSliceTimer;
};

}  // namespace tidewell
