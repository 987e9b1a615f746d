// Threads and synchronisation over the C++ standard library, with the OS layer's monotonic
// wait clock for every time-out; priorities, thread ids and error texts come from the OS
// layer as well.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbstring.h"
#include "platform/os/ossystem.h"
#include "platform/os/osthread.h"

namespace kdb {

namespace {

// Whole milliseconds since Start, a reading of the wait clock.
uint64_t ElapsedMs(uint64_t Start) {
  return (os::WaitClockNs() - Start) / 1000000;
}

// Milliseconds left of Timeout since Start; InfiniteWait stays infinite.
uint32_t RemainingMs(uint64_t Start, uint32_t Timeout) {
  if (Timeout == InfiniteWait) return InfiniteWait;
  uint64_t elapsed = ElapsedMs(Start);
  return elapsed >= Timeout ? 0 : static_cast<uint32_t>(Timeout - elapsed);
}

bool TimedOut(uint64_t Start, uint32_t Timeout) {
  return Timeout != InfiniteWait && ElapsedMs(Start) >= Timeout;
}

// Waits on Changed until Ready holds or Timeout ms have passed; answers Ready().
template <typename Predicate>
bool WaitUntil(std::condition_variable& Changed, std::unique_lock<std::mutex>& Lock, uint32_t Timeout,
               Predicate Ready) {
  if (Timeout == InfiniteWait) {
    Changed.wait(Lock, Ready);
    return true;
  }
  return Changed.wait_for(Lock, std::chrono::milliseconds(Timeout), Ready);
}

[[noreturn]] void RaiseThreadError(int Code) {
  throw EThreadError(FormatText(u"Thread error: %s (%s)", {os::ErrorMessage(Code), IntToKStr(Code)}));
}

}  // namespace

// ---- Atomic counters and spin locks -----------------------------------------------------------

int32_t LockedCompareExchange(int32_t& Target, int32_t NewValue, int32_t Comparand) {
  std::atomic_ref<int32_t>(Target).compare_exchange_strong(Comparand, NewValue);
  return Comparand;  // the previous value, whether or not it was exchanged
}

int32_t LockedIncrement(int32_t& Value) {
  return std::atomic_ref<int32_t>(Value).fetch_add(1) + 1;
}

int32_t LockedDecrement(int32_t& Value) {
  return std::atomic_ref<int32_t>(Value).fetch_sub(1) - 1;
}

int32_t InterlockedIncrementWithWrap(int32_t& Counter, int32_t WrapValue) {
  std::atomic_ref<int32_t> counter(Counter);
  int32_t current = counter.load();
  for (;;) {
    int32_t next = current == INT32_MAX ? WrapValue : current + 1;
    if (counter.compare_exchange_weak(current, next)) return next;
    os::YieldThread();
  }
}

bool SpinBeginRead(int32_t& Lock, uint32_t Timeout) {
  std::atomic_ref<int32_t> word(Lock);
  const uint64_t start = os::WaitClockNs();
  while (!TimedOut(start, Timeout)) {
    int32_t current = word.load();
    if (current < 0) {
      os::YieldThread();  // a writer is inside
      continue;
    }
    if (word.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

bool SpinEndRead(int32_t& Lock) {
  std::atomic_ref<int32_t> word(Lock);
  for (int32_t current = word.load(); current > 0;)
    if (word.compare_exchange_weak(current, current - 1)) return true;
  return false;
}

bool SpinBeginWrite(int32_t& Lock, uint32_t Timeout) {
  std::atomic_ref<int32_t> word(Lock);
  const uint64_t start = os::WaitClockNs();
  while (!TimedOut(start, Timeout)) {
    int32_t expected = 0;
    if (word.compare_exchange_weak(expected, -1)) return true;
    if (expected != 0) os::YieldThread();
  }
  return false;
}

bool SpinEndWrite(int32_t& Lock) {
  int32_t expected = -1;
  return std::atomic_ref<int32_t>(Lock).compare_exchange_strong(expected, 0);
}

// ---- Events, semaphores and reader/writer locks -----------------------------------------------

void TKDBEvent::Signal() {
  std::lock_guard<std::mutex> lock(FLock);
  FSignalled = true;
  FChanged.notify_one();
}

int32_t TKDBEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> lock(FLock);
  if (!WaitUntil(FChanged, lock, Timeout, [this] { return FSignalled; })) return 0;
  FSignalled = false;
  return 1;
}

TKDBSemaphore::TKDBSemaphore(int32_t AInitialCount, int32_t AMaxCount)
    : FCount(std::clamp(AInitialCount, 0, std::max(AMaxCount, 0))), FMaxCount(AMaxCount) {}

void TKDBSemaphore::Release() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FCount >= FMaxCount) return;  // the excess is ignored
  ++FCount;
  FChanged.notify_one();
}

int32_t TKDBSemaphore::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> lock(FLock);
  if (!WaitUntil(FChanged, lock, Timeout, [this] { return FCount > 0; })) return 0;
  --FCount;
  return 1;
}

TKDBReadWriteLock::TKDBReadWriteLock() : FReadSemaphore(1, 1), FWriteSemaphore(1, 1) {}

bool TKDBReadWriteLock::EnterRead(uint32_t WaitTimeout) {
  if (FReadSemaphore.WaitFor(WaitTimeout) == 0) return false;
  bool entered = true;
  if (++FReaderCount == 1 && FWriteSemaphore.WaitFor(WaitTimeout) == 0) {
    --FReaderCount;  // the first reader could not claim the lock for the group
    entered = false;
  }
  FReadSemaphore.Release();
  return entered;
}

bool TKDBReadWriteLock::LeaveRead() {
  FReadSemaphore.WaitFor(InfiniteWait);
  if (--FReaderCount == 0) FWriteSemaphore.Release();
  FReadSemaphore.Release();
  return true;
}

bool TKDBReadWriteLock::EnterWrite(uint32_t WaitTimeout) {
  return FWriteSemaphore.WaitFor(WaitTimeout) != 0;
}

bool TKDBReadWriteLock::LeaveWrite() {
  FWriteSemaphore.Release();
  return true;
}

// ---- Message queue ----------------------------------------------------------------------------

void TKDBThreadMessageQueue::Enqueue(const TKDBThreadMessage& Value) {
  TKDBSectionGuard guard(FLockSection);
  int32_t capacity = static_cast<int32_t>(FMessages.size());
  if (FCount == capacity) {
    std::vector<TKDBThreadMessage> grown(static_cast<size_t>(RoundUpToMultiple(FCount + 1, ExpandCount())));
    for (int32_t index = 0; index < FCount; ++index)
      grown[static_cast<size_t>(index)] =
          std::move(FMessages[static_cast<size_t>((FPosition + index) % capacity)]);
    FMessages.swap(grown);
    FPosition = 0;
    capacity = static_cast<int32_t>(FMessages.size());
  }
  FMessages[static_cast<size_t>((FPosition + FCount) % capacity)] = Value;
  ++FCount;
}

bool TKDBThreadMessageQueue::Dequeue(TKDBThreadMessage& Value) {
  TKDBSectionGuard guard(FLockSection);
  if (FCount == 0) return false;
  TKDBThreadMessage& oldest = FMessages[static_cast<size_t>(FPosition)];
  Value = std::move(oldest);
  oldest = TKDBThreadMessage();
  FPosition = (FPosition + 1) % static_cast<int32_t>(FMessages.size());
  if (--FCount == 0) FPosition = 0;
  return true;
}

int32_t TKDBThreadMessageQueue::Count() {
  TKDBSectionGuard guard(FLockSection);
  return FCount;
}

// ---- TKDBThread -------------------------------------------------------------------------------

// Holds a new thread until its creator has stored the thread object and applied the priority:
// the thread may free its own object, so the hand-over must not live in that object.
struct TKDBThread::TStartGate {
  std::mutex Lock;
  std::condition_variable Changed;
  uint32_t ThreadID = 0;  // guarded by Lock
  bool Open = false;      // guarded by Lock
};

TKDBThread::TKDBThread(TKDBThreadPriority ThreadPriority)
    : FPriority(ThreadPriority),
      FMessageQueue(std::make_unique<TKDBThreadMessageQueue>()),
      FMessageEvent(std::make_unique<TKDBEvent>()) {}

TKDBThread::~TKDBThread() {
  if (!FThread.joinable()) return;
  if (IsCurrentThread()) {
    FThread.detach();  // a thread that frees itself never waits for itself
    return;
  }
  SetTerminated();
  std::lock_guard<std::mutex> lock(FWaitLock);
  if (FThread.joinable()) FThread.join();
}

bool TKDBThread::IsCurrentThread() const {
  return FThread.get_id() == std::this_thread::get_id();
}

void TKDBThread::Start() {
  if (FStarted) throw EInvalidOperation(std::string_view("The thread has already started"));
  auto gate = std::make_shared<TStartGate>();
  int nice = 0;
  FBaseNice = os::ReadProcessNice(nice) == 0 ? nice : 0;
  try {
    FThread = std::thread(&TKDBThread::ThreadProc, this, gate);
  } catch (const std::system_error& error) {
    RaiseThreadError(error.code().value() != 0 ? error.code().value() : EAGAIN);
  }
  FStarted = true;
  FThreadHandle = FThread.native_handle();
  {
    std::unique_lock<std::mutex> lock(gate->Lock);
    gate->Changed.wait(lock, [&] { return gate->ThreadID != 0; });
    FThreadID = gate->ThreadID;
  }
  int error = ApplyPriority();
  if (error != 0) {
    FFreeOnTerminate = false;
    FTerminated = true;  // the thread ends without running Execute
  }
  {
    std::lock_guard<std::mutex> lock(gate->Lock);
    gate->Open = true;
  }
  gate->Changed.notify_all();
  // From here on the thread may already have freed this object (FreeOnTerminate).
  if (error != 0) {
    WaitFor();
    RaiseThreadError(error);
  }
}

void TKDBThread::ThreadProc(std::shared_ptr<TStartGate> Gate) {
  {
    std::unique_lock<std::mutex> lock(Gate->Lock);
    Gate->ThreadID = static_cast<uint32_t>(os::ThreadID());
    Gate->Changed.notify_all();
    Gate->Changed.wait(lock, [&] { return Gate->Open; });
  }
  Gate.reset();
  if (!FTerminated) {
    try {
      Execute();
    } catch (...) {
      // A thread body never lets an exception end the process.
    }
  }
  bool freeOnTerminate = FFreeOnTerminate;
  try {
    DoTerminate();
  } catch (...) {
  }
  FFinished = true;
  if (freeOnTerminate) delete this;
}

int TKDBThread::ApplyPriority() {
  // Nice offsets that mirror the priority steps: lower priorities run nicer.
  static constexpr int Offsets[] = {15, 2, 1, 0, -1, -2, -15};
  int nice = std::clamp(FBaseNice + Offsets[FPriority], -20, 19);
  const int error = os::WriteThreadNice(static_cast<int32_t>(FThreadID), nice);
  // Raising a priority needs rights the process rarely has; the priority is only a hint.
  return error == EACCES || error == EPERM ? 0 : error;
}

void TKDBThread::WritePriority(TKDBThreadPriority Value) {
  FPriority = Value;
  if (FStarted && !FFinished) {
    int error = ApplyPriority();
    if (error != 0) RaiseThreadError(error);
  }
}

void TKDBThread::SetTerminated() {
  FTerminated = true;
  FMessageEvent->Signal();
}

void TKDBThread::Terminate() {
  SetTerminated();
}

void TKDBThread::TerminateAndWait() {
  SetTerminated();
  if (!IsCurrentThread()) WaitFor();
}

uint32_t TKDBThread::WaitFor() {
  if (!FStarted) return 0;
  if (IsCurrentThread()) RaiseThreadError(EDEADLK);
  std::lock_guard<std::mutex> lock(FWaitLock);
  if (FThread.joinable()) FThread.join();
  return static_cast<uint32_t>(FReturnValue);
}

void TKDBThread::DoTerminate() {
  if (FOnTerminate) FOnTerminate(this);
}

void TKDBThread::PostMsg(const TKDBThreadMessage& AMessage) {
  if (FTerminated) return;
  FMessageQueue->Enqueue(AMessage);
  FMessageEvent->Signal();
}

bool TKDBThread::GetMsg(TKDBThreadMessage& AMessage, uint32_t AInterval) {
  AMessage.Thread = nullptr;
  AMessage.ID = 0;
  AMessage.Data = nullptr;
  if (FTerminated) return false;
  const uint64_t start = os::WaitClockNs();
  for (;;) {
    // A message already queued is taken at once: its signal may have been consumed by an
    // earlier wake-up.
    if (FMessageQueue->Dequeue(AMessage)) return true;
    if (FMessageEvent->WaitFor(RemainingMs(start, AInterval)) == 0) return false;
    if (FTerminated) return false;
  }
}

// ---- Timer ------------------------------------------------------------------------------------

TKDBTimerThread::TKDBTimerThread(TKDBThreadTimer* ATimer, uint32_t IntervalToUse)
    : TKDBThread(tpLower), FTimer(ATimer), FInterval(IntervalToUse) {}

TKDBTimerThread::~TKDBTimerThread() {
  FEvent.Signal();
  TerminateAndWait();
}

void TKDBTimerThread::Stop() {
  SetTerminated();
  FEvent.Signal();
}

void TKDBTimerThread::Execute() {
  while (!ReadTerminated()) {
    int32_t signalled = FEvent.WaitFor(FInterval);
    if (ReadTerminated() || signalled != 0) break;
    FTimer->FireTimer();
  }
}

TKDBThreadTimer::~TKDBThreadTimer() {
  FEnabled = false;
  StopThread();
}

void TKDBThreadTimer::WriteEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  UpdateTimer();
}

void TKDBThreadTimer::WriteInterval(uint32_t Value) {
  if (Value == FInterval) return;
  FInterval = Value;
  UpdateTimer();
}

void TKDBThreadTimer::WriteOnTimer(TKDBNotifyEvent Value) {
  StopThread();  // the worker must not be reading the handler while it changes
  FOnTimer = std::move(Value);
  UpdateTimer();
}

void TKDBThreadTimer::UpdateTimer() {
  StopThread();
  if (FInterval == 0 || !FEnabled || !FOnTimer) return;
  // Stored before it starts: its first OnTimer may already look at the timer.
  FThread = std::make_unique<TKDBTimerThread>(this, FInterval);
  try {
    FThread->Start();
  } catch (...) {
    FThread.reset();
    throw;
  }
}

void TKDBThreadTimer::StopThread() {
  if (!FThread) return;
  if (FThread->IsCurrentThread()) {
    // Changed from inside its own handler: the worker ends after the handler returns and
    // frees itself.
    TKDBTimerThread* own = FThread.release();
    own->Stop();
    own->WriteFreeOnTerminate(true);
    return;
  }
  FThread->Stop();
  FThread->WaitFor();
  FThread.reset();
}

void TKDBThreadTimer::FireTimer() {
  // A copy: the handler may reassign OnTimer while it runs.
  TKDBNotifyEvent handler = FOnTimer;
  if (handler) handler(this);
}

// ---- Thread lists and stacks ------------------------------------------------------------------

namespace {

// Ends a thread taken out of a list or stack and frees it, even when waiting failed.
void EndAndFree(TKDBThread* Thread) {
  Thread->WriteFreeOnTerminate(false);
  Thread->Terminate();
  try {
    Thread->WaitFor();
  } catch (const Exception&) {
  }
  delete Thread;
}

}  // namespace

TKDBThreadList::~TKDBThreadList() {
  Clear();
}

void TKDBThreadList::Add(TKDBThread* Value) {
  TKDBSectionGuard guard(FSection);
  FList.Add(Value);
}

void TKDBThreadList::Insert(int32_t Index, TKDBThread* Value) {
  TKDBSectionGuard guard(FSection);
  FList.Insert(Index, Value);
}

bool TKDBThreadList::Remove(TKDBThread* Value) {
  {
    TKDBSectionGuard guard(FSection);
    int32_t index = FList.Find(Value);
    if (index < 0) return false;
    FList.Delete(index, false);
  }
  EndAndFree(Value);
  return true;
}

TKDBThread* TKDBThreadList::GetThread(int32_t Index) {
  TKDBSectionGuard guard(FSection);
  return FList.GetAs<TKDBThread>(Index);
}

int32_t TKDBThreadList::Count() {
  TKDBSectionGuard guard(FSection);
  return FList.ReadCount();
}

void TKDBThreadList::Clear() {
  for (;;) {
    TKDBThread* thread;
    {
      TKDBSectionGuard guard(FSection);
      int32_t last = FList.ReadCount() - 1;
      if (last < 0) return;
      thread = FList.GetAs<TKDBThread>(last);
      FList.Delete(last, false);
    }
    EndAndFree(thread);
  }
}

TKDBThreadStack::~TKDBThreadStack() {
  Clear();
}

void TKDBThreadStack::Push(TKDBThread* Value) {
  TKDBSectionGuard guard(FSection);
  FStack.Push(Value);
}

TKDBThread* TKDBThreadStack::Pop() {
  TKDBSectionGuard guard(FSection);
  return static_cast<TKDBThread*>(FStack.Pop());
}

int32_t TKDBThreadStack::Count() {
  TKDBSectionGuard guard(FSection);
  return FStack.ReadCount();
}

void TKDBThreadStack::Clear() {
  while (TKDBThread* thread = Pop()) EndAndFree(thread);
}

}  // namespace kdb
