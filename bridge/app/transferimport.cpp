// The transfer file read on a worker thread and imported in slices on the event loop.
#include "bridge/app/transferimport.h"

#include <QObject>
#include <QTimer>

namespace tidewell {

// What the worker hands back: the file's content, or why there is none.
struct TTransferImport::TRead {
  std::optional<TTransferContent> Content;
  std::exception_ptr Failure;
};

TTransferImport::TTransferImport(TUpdater& updater)
    : FUpdater(updater), FContext(std::make_unique<QObject>()), FSliceTimer(std::make_unique<QTimer>()) {
  FSliceTimer->setSingleShot(true);
  QObject::connect(FSliceTimer.get(), &QTimer::timeout, FContext.get(), [this] { Slice(); });
}

TTransferImport::~TTransferImport() {
  Abandon();
  {
    std::lock_guard lock(FMutex);
    FStop = true;
  }
  FChanged.notify_all();
  if (FWorker.joinable()) FWorker.join();
}

void TTransferImport::Start(const std::filesystem::path& file, kdb::TBytes bytes, char16_t decimalSeparator,
                            TDone done) {
  Abandon();
  ++FGeneration;
  FCancel = false;
  FDone = std::move(done);
  FState = stReading;
  TJob job{kdb::FromUtf8(file.string()), std::move(bytes), decimalSeparator, FGeneration};
  if (job.Bytes.size() <= kCheckedAtOnceBytes) {
    std::shared_ptr<TRead> read;
    try {
      read = Read(job, &FCancel);
    } catch (...) {
      // Not even read (no memory): the caller hears of it, as of a failure to start.
      FDone = nullptr;
      FState = stIdle;
      throw;
    }
    Received(FGeneration, std::move(read));
    return;
  }
  {
    std::lock_guard lock(FMutex);
    FJob = std::move(job);
  }
  FChanged.notify_all();
  if (!FWorker.joinable()) FWorker = std::thread([this] { Work(); });
}

void TTransferImport::Work() {
  std::unique_lock lock(FMutex);
  for (;;) {
    FChanged.wait(lock, [this] { return FStop || FJob.has_value(); });
    if (FStop) return;
    TJob job = std::move(*FJob);
    FJob.reset();
    FWorking = true;
    lock.unlock();
    try {
      std::shared_ptr<TRead> read = Read(job, &FCancel);
      // Dropped unread when the context goes first.
      QMetaObject::invokeMethod(
          FContext.get(), [this, generation = job.Generation, read] { Received(generation, read); },
          Qt::QueuedConnection);
    } catch (...) {
      // Read hands every failure over; only a lack of memory for the result gets here.
    }
    lock.lock();
    FWorking = false;
    FChanged.notify_all();
  }
}

std::shared_ptr<TTransferImport::TRead> TTransferImport::Read(const TJob& job,
                                                              const std::atomic<bool>* cancel) {
  auto read = std::make_shared<TRead>();
  try {
    read->Content = ParseTransferContent(
        std::string_view(reinterpret_cast<const char*>(job.Bytes.data()), job.Bytes.size()), job.FileName,
        job.DecimalSeparator, cancel);
  } catch (...) {
    read->Failure = std::current_exception();
  }
  return read;
}

void TTransferImport::StopReading() {
  FCancel = true;
  std::unique_lock lock(FMutex);
  FJob.reset();
  FChanged.wait(lock, [this] { return !FWorking; });
}

void TTransferImport::Received(uint64_t generation, std::shared_ptr<TRead> read) {
  if (generation != FGeneration || FState != stReading) return;
  if (read->Failure) {
    Finish(read->Failure);
    return;
  }
  try {
    FUpdater.BeginImport(std::move(read->Content));
  } catch (...) {
    Finish(std::current_exception());
    return;
  }
  FState = stImporting;
  // From the event loop, or from Start whose caller runs from it: the first slice needs no turn
  // of its own.
  Slice();
}

void TTransferImport::Slice() {
  if (FState != stImporting) return;
  const auto deadline = std::chrono::steady_clock::now() + kSliceTime;
  try {
    while (!FUpdater.ImportSlice(kSliceRows)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        FSliceTimer->start(0);  // the event loop's turn first
        return;
      }
    }
  } catch (...) {
    Finish(std::current_exception());
    return;
  }
  Finish(nullptr);
}

void TTransferImport::Finish(std::exception_ptr failure) {
  FState = stIdle;
  TDone done = std::exchange(FDone, nullptr);
  if (done) done(std::move(failure));
}

bool TTransferImport::Abandon() {
  if (FState == stIdle) return false;
  StopReading();
  FSliceTimer->stop();
  FUpdater.AbandonImport();
  ++FGeneration;
  FDone = nullptr;
  FState = stIdle;
  return true;
}

}  // namespace tidewell
