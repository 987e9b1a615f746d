// The engine's threads and synchronisation objects: atomic counters, spin locks in one
// Integer, a recursive critical section, an auto-reset event, a semaphore, a reader/writer
// lock, engine threads with a message queue, a timer that fires on a worker thread, and
// locked lists and stacks of threads. Timeouts are milliseconds; InfiniteWait waits without
// limit. A wait that times out answers False or 0, never an exception.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

constexpr uint32_t InfiniteWait = 0xFFFFFFFF;

using TKDBNotifyEvent = std::function<void(TKDBBaseObject* Sender)>;

// ---- Atomic counters and spin locks -----------------------------------------------------------
// The Integer passed to these must only ever be touched through them while threads share it.

// One locked compare-and-exchange; returns the previous value.
int32_t LockedCompareExchange(int32_t& Target, int32_t NewValue, int32_t Comparand);
// One locked add of +1 or -1; returns the new value.
int32_t LockedIncrement(int32_t& Value);
int32_t LockedDecrement(int32_t& Value);
// Counter + 1, or WrapValue after 2147483647, exchanged atomically; returns the new value.
int32_t InterlockedIncrementWithWrap(int32_t& Counter, int32_t WrapValue);

// A spin-lock word: 0 free, n > 0 readers inside, -1 one writer inside. The Begin operations
// yield while the lock is held in the other mode and give up after Timeout ms (0 never
// acquires); the End operations answer False when the word is not held in their mode.
bool SpinBeginRead(int32_t& Lock, uint32_t Timeout);
bool SpinEndRead(int32_t& Lock);
bool SpinBeginWrite(int32_t& Lock, uint32_t Timeout);
bool SpinEndWrite(int32_t& Lock);

class TKDBReadWriteSpinLock : public TKDBBaseObject {
 public:
  bool BeginRead() { return SpinBeginRead(FValue, InfiniteWait); }
  bool EndRead() { return SpinEndRead(FValue); }
  bool BeginWrite() { return SpinBeginWrite(FValue, InfiniteWait); }
  bool EndWrite() { return SpinEndWrite(FValue); }

 private:
  int32_t FValue = 0;  // a spin-lock word
};

// ---- Blocking synchronisation -----------------------------------------------------------------

// Recursive for the thread that holds it.
class TKDBCriticalSection : public TKDBBaseObject {
 public:
  void Enter() { FHandle.lock(); }
  void Leave() { FHandle.unlock(); }

 private:
  std::recursive_mutex FHandle;
};

// Holds a critical section for the life of a scope.
class TKDBSectionGuard {
 public:
  explicit TKDBSectionGuard(TKDBCriticalSection& Section) : FSection(Section) { FSection.Enter(); }
  ~TKDBSectionGuard() { FSection.Leave(); }
  TKDBSectionGuard(const TKDBSectionGuard&) = delete;
  TKDBSectionGuard& operator=(const TKDBSectionGuard&) = delete;

 private:
  TKDBCriticalSection& FSection;
};

// An auto-reset event, created not signalled: Signal releases one waiter and resets.
class TKDBEvent : public TKDBBaseObject {
 public:
  void Signal();
  // 1 when the event was signalled within Timeout ms, else 0.
  int32_t WaitFor(uint32_t Timeout);

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSignalled = false;  // guarded by FLock
};

// A counting semaphore; a release beyond the maximum count is ignored.
class TKDBSemaphore : public TKDBBaseObject {
 public:
  TKDBSemaphore(int32_t AInitialCount, int32_t AMaxCount);
  void Release();
  // 1 when a unit was taken within Timeout ms, else 0.
  int32_t WaitFor(uint32_t Timeout);

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int32_t FCount;  // guarded by FLock
  int32_t FMaxCount;
};

// Many readers or one writer. Not recursive: a reader asking for the write lock (or a writer
// for a read lock) waits for itself until its time-out. Readers that keep overlapping keep
// writers out. The write lock may be released by another thread than the one that took it.
class TKDBReadWriteLock : public TKDBBaseObject {
 public:
  TKDBReadWriteLock();
  bool EnterRead(uint32_t WaitTimeout);
  bool LeaveRead();
  bool EnterWrite(uint32_t WaitTimeout);
  bool LeaveWrite();

 private:
  TKDBSemaphore FReadSemaphore;   // guards FReaderCount
  TKDBSemaphore FWriteSemaphore;  // held by one writer or by the group of readers
  int32_t FReaderCount = 0;       // guarded by FReadSemaphore
};

// ---- Threads ----------------------------------------------------------------------------------

class TKDBThread;

struct TKDBThreadMessage {
  TKDBThread* Thread = nullptr;  // borrowed
  int32_t ID = 0;
  KString Name;
  TKDBBaseObject* Data = nullptr;  // borrowed
};

// A queue of message copies, safe for any number of posting threads and one reader. A ring:
// its space is reused, and it grows in steps of ExpandCount only when full.
class TKDBThreadMessageQueue : public TKDBHandleObject {
 public:
  TKDBThreadMessageQueue() = default;
  void Enqueue(const TKDBThreadMessage& Value);
  // Takes the oldest message; False when the queue is empty.
  bool Dequeue(TKDBThreadMessage& Value);
  int32_t Count();

 protected:
  virtual int32_t ExpandCount() const { return 32; }

 private:
  TKDBCriticalSection FLockSection;
  int32_t FPosition = 0;                     // guarded by FLockSection: index of the oldest message
  int32_t FCount = 0;                        // guarded by FLockSection
  std::vector<TKDBThreadMessage> FMessages;  // guarded by FLockSection
};

enum TKDBThreadPriority : int32_t {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

// One operating-system thread running Execute.
//
// States: created (not running) -> Start -> started (running Execute) -> terminated (flag
// set, may still run) -> finished (DoTerminate done). A thread whose Terminate came before
// Execute began never runs Execute but still runs DoTerminate. With FreeOnTerminate the thread
// frees its own object when it finishes; nobody may wait for or touch such an object after
// Start.
//
// A subclass whose Execute uses the subclass's own fields must stop the thread at the start
// of its own destructor (TerminateAndWait), because those fields die before this base.
class TKDBThread : public TKDBHandleObject {
 public:
  explicit TKDBThread(TKDBThreadPriority ThreadPriority);
  ~TKDBThread() override;

  // Starts the operating-system thread; call once the object is fully constructed.
  void Start();
  // Sets the terminated flag and wakes a thread waiting in GetMsg; does not wait.
  virtual void Terminate();
  // Waits for the thread to end and returns its exit code (0 when it never started).
  uint32_t WaitFor();
  // Ignored once terminated.
  void PostMsg(const TKDBThreadMessage& AMessage);
  // Takes the oldest queued message, waiting up to AInterval ms for one; False on time-out or
  // once terminated.
  bool GetMsg(TKDBThreadMessage& AMessage, uint32_t AInterval);

  bool ReadFreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void WriteFreeOnTerminate(bool Value) { FFreeOnTerminate.store(Value); }
  std::thread::native_handle_type ReadThreadHandle() const { return FThreadHandle; }
  TKDBThreadPriority ReadPriority() const { return FPriority; }
  // Applied at once to a started thread.
  void WritePriority(TKDBThreadPriority Value);
  uint32_t ReadThreadID() const { return FThreadID; }
  const TKDBNotifyEvent& ReadOnTerminate() const { return FOnTerminate; }
  void WriteOnTerminate(TKDBNotifyEvent Value) { FOnTerminate = std::move(Value); }
  bool ReadTerminated() const { return FTerminated.load(); }
  bool ReadFinished() const { return FFinished.load(); }
  // True when called on this object's own thread.
  bool IsCurrentThread() const;

 protected:
  // Calls OnTerminate with the thread, on the thread, after Execute.
  virtual void DoTerminate();
  virtual void Execute() = 0;
  void WriteReturnValue(int32_t Value) { FReturnValue = Value; }
  // Sets the terminated flag and signals the message event (what Terminate does, callable
  // from destructors).
  void SetTerminated();
  // SetTerminated, then wait unless called on this very thread.
  void TerminateAndWait();

 private:
  struct TStartGate;
  void ThreadProc(std::shared_ptr<TStartGate> Gate);
  // 0, or the error code of a failed change that was not merely refused for lack of rights.
  int ApplyPriority();

  std::thread FThread;  // touched only by the owning side, never by the thread itself
  std::mutex FWaitLock;
  std::thread::native_handle_type FThreadHandle{};
  uint32_t FThreadID = 0;
  TKDBThreadPriority FPriority;
  int32_t FBaseNice = 0;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  bool FStarted = false;
  std::atomic<bool> FFinished{false};
  int32_t FReturnValue = 0;  // written by Execute; read after the thread ended
  TKDBNotifyEvent FOnTerminate;
  std::unique_ptr<TKDBThreadMessageQueue> FMessageQueue;
  std::unique_ptr<TKDBEvent> FMessageEvent;
};

class TKDBThreadTimer;

// The worker of a TKDBThreadTimer: calls the timer's OnTimer every Interval ms (counted
// again after each call returns) until stopped.
class TKDBTimerThread : public TKDBThread {
 public:
  TKDBTimerThread(TKDBThreadTimer* ATimer, uint32_t IntervalToUse);
  ~TKDBTimerThread() override;

  // Sets the terminated flag and wakes the thread.
  void Stop();
  TKDBThreadTimer* ReadTimer() const { return FTimer; }
  uint32_t ReadInterval() const { return FInterval; }

 protected:
  void Execute() override;

 private:
  TKDBEvent FEvent;
  TKDBThreadTimer* FTimer;  // borrowed: the timer owns this thread
  uint32_t FInterval;
};

// Runs OnTimer on a worker thread at least Interval ms apart. It runs exactly while Interval
// is not 0, Enabled is set and OnTimer is assigned; every change of these restarts it.
// Handlers run on the worker thread and must lock what they touch.
class TKDBThreadTimer : public TKDBBaseObject {
 public:
  TKDBThreadTimer() = default;
  ~TKDBThreadTimer() override;

  bool ReadEnabled() const { return FEnabled; }
  void WriteEnabled(bool Value);
  uint32_t ReadInterval() const { return FInterval; }
  void WriteInterval(uint32_t Value);
  const TKDBNotifyEvent& ReadOnTimer() const { return FOnTimer; }
  void WriteOnTimer(TKDBNotifyEvent Value);
  bool Running() const { return FThread != nullptr; }

 private:
  friend class TKDBTimerThread;
  void UpdateTimer();
  void StopThread();
  void FireTimer();

  uint32_t FInterval = 1000;
  std::unique_ptr<TKDBTimerThread> FThread;
  TKDBNotifyEvent FOnTimer;
  bool FEnabled = false;
};

// An owning list of threads under a critical section. Clear and Remove terminate, wait for
// and free the threads they take out (outside the section, so a thread that needs the list
// while ending cannot deadlock with them).
class TKDBThreadList : public TKDBBaseObject {
 public:
  TKDBThreadList() = default;
  ~TKDBThreadList() override;

  void Lock() { FSection.Enter(); }
  void Unlock() { FSection.Leave(); }
  void Add(TKDBThread* Value);
  void Insert(int32_t Index, TKDBThread* Value);
  bool Remove(TKDBThread* Value);
  // Borrowed; valid while the list holds it.
  TKDBThread* GetThread(int32_t Index);
  int32_t Count();
  void Clear();

 private:
  TKDBCriticalSection FSection;
  TKDBObjectList FList{true};  // guarded by FSection
};

// An owning stack of threads under a critical section.
class TKDBThreadStack : public TKDBBaseObject {
 public:
  TKDBThreadStack() = default;
  ~TKDBThreadStack() override;

  void Push(TKDBThread* Value);
  // Null when empty; ownership passes to the caller.
  TKDBThread* Pop();
  int32_t Count();
  void Clear();

 private:
  TKDBCriticalSection FSection;
  TKDBObjectStack FStack;  // guarded by FSection
};

}  // namespace kdb
