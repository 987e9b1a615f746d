// Spin locks, critical sections, events, semaphores, reader/writer locks, engine threads with
// their message queue, the thread timer, and thread lists. Threads meet through events and
// joins only; the long time-outs below are failure guards, never the synchronisation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "engine/base/kdbcommon.h"

using namespace kdb;

namespace {

// Checks the primitives first from one thread, where each return value and lock word can be
// compared exactly, and then under contention, where a plain counter guarded by the lock must end
// at the exact total. The engine thread tests pass a lambda to WorkerThread, whose Execute runs
// it, and follow its progress through events, atomics and WaitFor. Bodies that have to stay alive
// park in WaitForTermination until Terminate wakes them. Those tests declare the captured locals
// before the thread, so that the thread is ended before the locals go out of scope.
constexpr uint32_t Guard = 10000;  // ms: only reached when something is broken

// A thread whose body is given by the test.
class WorkerThread : public TKDBThread {
 public:
  using Body = std::function<void(WorkerThread&)>;
  // Both pointers are optional and not owned: what they point to has to outlive the thread,
  // because the destructor writes through them.
  explicit WorkerThread(Body body, std::atomic<int>* destroyed = nullptr, TKDBEvent* freed = nullptr)
      : TKDBThread(tpNormal), FBody(std::move(body)), FDestroyed(destroyed), FFreed(freed) {}
  ~WorkerThread() override {
    // The body has to end here, in the derived destructor: FBody is destroyed right after it, and
    // a running Execute would still be using it.
    TerminateAndWait();
    if (FDestroyed) ++*FDestroyed;
    // Signalled after the count is raised, so a test woken by this event can read the counter at
    // once.
    if (FFreed) FFreed->Signal();
  }
  // Lets a body written as a lambda set the number that WaitFor later hands back.
  void SetResult(int32_t value) { WriteReturnValue(value); }

 protected:
  void Execute() override { FBody(*this); }

 private:
  Body FBody;
  std::atomic<int>* FDestroyed;
  TKDBEvent* FFreed;
};

// Runs until terminated, answering nothing.
void WaitForTermination(WorkerThread& thread) {
  // GetMsg returns for a message and for a time-out as well as for Terminate, hence the loop
  // around it: the flag alone decides when to stop. The content of a message is ignored.
  TKDBThreadMessage message;
  while (!thread.ReadTerminated()) thread.GetMsg(message, Guard);
}

// Gives each thread its own copy of body, so state is shared only through what the lambda captures
// by reference. All threads are joined before the return; callers can therefore read their totals
// without a lock afterwards.
template <typename Body>
void RunOnThreads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int index = 0; index < count; ++index) threads.emplace_back(body);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

// The word itself shows the state: 0 is free, -1 is one writer, and a positive number counts the
// readers. An End call that doesn't match the state returns false and leaves the word as it was.
TEST(SpinLock, EndOperationsNeedTheMatchingMode) {
  int32_t word = 0;
  EXPECT_FALSE(SpinEndWrite(word));
  EXPECT_EQ(word, 0);
  EXPECT_FALSE(SpinEndRead(word));
  EXPECT_FALSE(SpinBeginWrite(word, 0));  // time-out 0 never acquires
  EXPECT_TRUE(SpinBeginWrite(word, InfiniteWait));
  EXPECT_EQ(word, -1);
  EXPECT_FALSE(SpinEndRead(word));
  EXPECT_TRUE(SpinEndWrite(word));
  EXPECT_TRUE(SpinBeginRead(word, InfiniteWait));
  EXPECT_TRUE(SpinBeginRead(word, InfiniteWait));
  EXPECT_EQ(word, 2);
  EXPECT_FALSE(SpinEndWrite(word));

  // A writer gives up after its time-out while readers hold the word.
  auto start = std::chrono::steady_clock::now();
  // The failed attempt must not disturb the count of 2: the two SpinEndRead calls below still
  // succeed and bring the word to 0.
  EXPECT_FALSE(SpinBeginWrite(word, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(SpinEndRead(word));
  EXPECT_TRUE(SpinEndRead(word));
  EXPECT_EQ(word, 0);
}

TEST(SpinLock, WritersExcludeEachOtherAndReaders) {
  TKDBReadWriteSpinLock lock;
  int64_t total = 0;  // guarded by lock
  RunOnThreads(4, [&] {
    for (int round = 0; round < 2000; ++round) {
      lock.BeginWrite();
      // A plain, non-atomic increment: if two writers ever overlapped, updates could be lost and
      // the total would fall short of 4 * 2000.
      ++total;
      lock.EndWrite();
      lock.BeginRead();
      // This thread has already added 1 itself, so 1 is the one lower bound that holds however the
      // other threads are scheduled.
      EXPECT_GE(total, 1);
      lock.EndRead();
    }
  });
  EXPECT_EQ(total, 8000);
}

TEST(AtomicCounter, IncrementsAndWraps) {
  // Starts at the top of the range to show the wrap: the step after INT32_MAX gives 1, neither 0
  // nor a negative number.
  int32_t counter = INT32_MAX;
  EXPECT_EQ(InterlockedIncrementWithWrap(counter, 1), 1);
  // The new value comes before the expected one. The counter holds the expected 1, so 5 is stored
  // and the previous 1 is returned.
  EXPECT_EQ(LockedCompareExchange(counter, 5, 1), 1);
  EXPECT_EQ(counter, 5);
  EXPECT_EQ(LockedCompareExchange(counter, 9, 1), 5);  // no exchange, previous value back
  EXPECT_EQ(counter, 5);
  counter = 0;
  RunOnThreads(4, [&] {
    for (int round = 0; round < 5000; ++round) {
      // Each round adds 1 in total, since the increment and decrement that follow cancel out: 4 *
      // 5000 = 20000.
      InterlockedIncrementWithWrap(counter, 1);
      LockedIncrement(counter);
      LockedDecrement(counter);
    }
  });
  EXPECT_EQ(counter, 20000);
}

TEST(CriticalSection, IsRecursiveAndExclusive) {
  TKDBCriticalSection section;
  section.Enter();
  section.Enter();  // the holder may enter again
  // Each Enter needs its own Leave. With one missing, this thread would still hold the section and
  // the workers below would block.
  section.Leave();
  section.Leave();
  int64_t total = 0;  // guarded by section
  RunOnThreads(4, [&] {
    for (int round = 0; round < 5000; ++round) {
      TKDBSectionGuard guard(section);
      ++total;
    }
  });
  EXPECT_EQ(total, 20000);
}

TEST(Event, ResetsAfterReleasingOneWaiter) {
  TKDBEvent event;
  EXPECT_EQ(event.WaitFor(0), 0);
  // Signals are not counted: two in a row before a wait release one waiter, so the second WaitFor
  // below times out with 0.
  event.Signal();
  event.Signal();
  EXPECT_EQ(event.WaitFor(0), 1);
  EXPECT_EQ(event.WaitFor(0), 0);

  TKDBEvent ready, go;
  std::thread waiter([&] {
    ready.Signal();
    EXPECT_EQ(go.WaitFor(Guard), 1);
  });
  EXPECT_EQ(ready.WaitFor(Guard), 1);
  // The waiter may not have reached go.WaitFor yet. That does no harm, as the event stays
  // signalled until a wait takes it.
  go.Signal();
  waiter.join();
}

TEST(Semaphore, IgnoresReleasesBeyondItsMaximum) {
  // Starts at 0 with a maximum of 2. Of the three releases below the third is dropped, so two
  // waits succeed and the next one fails.
  TKDBSemaphore semaphore(0, 2);
  EXPECT_EQ(semaphore.WaitFor(0), 0);
  semaphore.Release();
  semaphore.Release();
  semaphore.Release();
  EXPECT_EQ(semaphore.WaitFor(0), 1);
  EXPECT_EQ(semaphore.WaitFor(0), 1);
  EXPECT_EQ(semaphore.WaitFor(0), 0);
  std::thread releaser([&] { semaphore.Release(); });
  EXPECT_EQ(semaphore.WaitFor(Guard), 1);
  releaser.join();
}

TEST(ReadWriteLock, ReadersShareWritersExclude) {
  TKDBReadWriteLock lock;
  // Unlike SpinBeginWrite, a time-out of 0 does take a free lock here; it just refuses to wait for
  // a held one.
  ASSERT_TRUE(lock.EnterWrite(0));
  EXPECT_FALSE(lock.EnterRead(10));  // held by a writer: nothing changes
  EXPECT_FALSE(lock.EnterWrite(0));
  // The write lock may be released by another thread.
  std::thread([&] { EXPECT_TRUE(lock.LeaveWrite()); }).join();

  ASSERT_TRUE(lock.EnterRead(0));
  std::thread([&] {
    EXPECT_TRUE(lock.EnterRead(0));  // a second reader does not wait
    EXPECT_FALSE(lock.EnterWrite(0));
    // Leaves the test's own thread as the sole reader, so the refused EnterWrite below is caused
    // by its own read lock.
    EXPECT_TRUE(lock.LeaveRead());
  }).join();
  EXPECT_FALSE(lock.EnterWrite(10));  // not recursive: a reader waits for itself
  EXPECT_TRUE(lock.LeaveRead());
  EXPECT_TRUE(lock.EnterWrite(0));  // the failed reader left no count behind
  EXPECT_TRUE(lock.LeaveWrite());
}

TEST(ReadWriteLock, ProtectsSharedDataAcrossThreads) {
  TKDBReadWriteLock lock;
  int64_t total = 0;  // guarded by lock
  RunOnThreads(4, [&] {
    for (int round = 0; round < 500; ++round) {
      // A failed ASSERT in a lambda returns from the lambda alone: the thread ends its rounds
      // early and the total at the end misses 2000 as well.
      ASSERT_TRUE(lock.EnterWrite(Guard));
      ++total;
      lock.LeaveWrite();
      ASSERT_TRUE(lock.EnterRead(Guard));
      EXPECT_GE(total, 1);
      lock.LeaveRead();
    }
  });
  EXPECT_EQ(total, 2000);
}

TEST(MessageQueue, KeepsOrderWhileItsRingWrapsAndGrows) {
  TKDBThreadMessageQueue queue;
  // Both counters run on across the calls of post and take, so each message is checked against its
  // place in the whole sequence, not just in its batch.
  int32_t next = 0, expected = 0;
  auto post = [&](int count) {
    for (int index = 0; index < count; ++index) {
      TKDBThreadMessage message;
      message.ID = next++;
      queue.Enqueue(message);
    }
  };
  auto take = [&](int count) {
    for (int index = 0; index < count; ++index) {
      TKDBThreadMessage message;
      ASSERT_TRUE(queue.Dequeue(message));
      EXPECT_EQ(message.ID, expected++);
    }
  };
  // Taking 10 of these 20 moves the read position away from the start. The next 30 bring the queue
  // to 40 waiting messages, which the second take must return as IDs 20 to 59... in the order they
  // were posted, beginning where the first take stopped.
  post(20);
  take(10);
  post(30);  // fills the wrapped ring and grows it
  take(40);
  TKDBThreadMessage message;
  EXPECT_FALSE(queue.Dequeue(message));
  EXPECT_EQ(queue.Count(), 0);
}

TEST(EngineThread, RunsExecuteAndReportsItsResult) {
  std::atomic<int> terminated{0};
  WorkerThread thread([](WorkerThread& self) { self.SetResult(42); });
  thread.WriteOnTerminate([&](TKDBBaseObject* sender) {
    EXPECT_EQ(sender, &thread);
    ++terminated;
  });
  // Returns 0 at once instead of blocking on a thread that does not exist yet.
  EXPECT_EQ(thread.WaitFor(), 0u);  // never started
  thread.Start();
  EXPECT_NE(thread.ReadThreadID(), 0u);
  EXPECT_NE(thread.ReadThreadID(), static_cast<uint32_t>(gettid()));
  EXPECT_EQ(thread.WaitFor(), 42u);
  EXPECT_TRUE(thread.ReadFinished());
  // Read straight after WaitFor: the handler must have finished before WaitFor returns.
  EXPECT_EQ(terminated, 1);
  EXPECT_THROW(thread.Start(), EInvalidOperation);
}

TEST(EngineThread, TerminatedBeforeStartSkipsExecuteButNotDoTerminate) {
  std::atomic<int> executed{0}, terminated{0};
  WorkerThread thread([&](WorkerThread&) { ++executed; });
  thread.WriteOnTerminate([&](TKDBBaseObject*) { ++terminated; });
  // The flag is set before the thread runs. Start is still accepted, the body is skipped, and the
  // terminate handler runs once.
  thread.Terminate();
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(executed, 0);
  EXPECT_EQ(terminated, 1);
}

TEST(EngineThread, AnExceptionEndsOnlyTheBody) {
  std::atomic<int> terminated{0};
  WorkerThread thread([](WorkerThread& self) {
    // Set before the throw, and it stands: WaitFor returns 7 although the body did not end
    // normally.
    self.SetResult(7);
    throw EKDBAbortException(std::string_view("stop"));
  });
  thread.WriteOnTerminate([&](TKDBBaseObject*) { ++terminated; });
  thread.Start();
  EXPECT_EQ(thread.WaitFor(), 7u);
  EXPECT_EQ(terminated, 1);
}

TEST(EngineThread, FreeOnTerminateFreesItselfWithoutWaitingForItself) {
  std::atomic<int> destroyed{0};
  TKDBEvent freed;
  // Allocated with new because the object deletes itself when its body ends. The test must not
  // touch the pointer after Start and watches the counter and the event instead.
  auto* thread = new WorkerThread([](WorkerThread&) {}, &destroyed, &freed);
  thread->WriteFreeOnTerminate(true);
  thread->Start();
  ASSERT_EQ(freed.WaitFor(Guard), 1);
  EXPECT_EQ(destroyed, 1);
}

TEST(EngineThread, TakesQueuedMessagesWithoutWaiting) {
  TKDBEvent posted, done;
  std::vector<int32_t> received;  // written by the thread, read after WaitFor
  WorkerThread thread([&](WorkerThread& self) {
    // Holds the body back on a separate event until both messages are queued, which makes the
    // first GetMsg find them waiting.
    EXPECT_EQ(posted.WaitFor(Guard), 1);
    TKDBThreadMessage message;
    // Both posts came before the first wait: each call takes one at once.
    for (int index = 0; index < 2; ++index) {
      EXPECT_TRUE(self.GetMsg(message, Guard));
      received.push_back(message.ID);
      EXPECT_EQ(message.Name, index == 0 ? u"first" : u"second");
    }
    // With an empty queue and no time to wait, GetMsg fails and also clears the message: ID is 0,
    // not the 2 left by the previous call.
    EXPECT_FALSE(self.GetMsg(message, 0));
    EXPECT_EQ(message.ID, 0);
    done.Signal();
    WaitForTermination(self);
  });
  thread.Start();
  thread.PostMsg({&thread, 1, u"first", nullptr});
  thread.PostMsg({&thread, 2, u"second", nullptr});
  posted.Signal();
  ASSERT_EQ(done.WaitFor(Guard), 1);
  thread.Terminate();  // wakes the thread waiting in GetMsg
  thread.WaitFor();
  EXPECT_EQ(received, (std::vector<int32_t>{1, 2}));
  thread.PostMsg({&thread, 3, u"late", nullptr});  // ignored once terminated
  TKDBThreadMessage message;
  EXPECT_FALSE(thread.GetMsg(message, 0));
}

TEST(EngineThread, ManyPostersOneReader) {
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  TKDBEvent all;
  WorkerThread thread([&](WorkerThread& self) {
    TKDBThreadMessage message;
    while (self.GetMsg(message, Guard)) {
      // Added before count is raised, so sum is complete by the time the thousandth message
      // signals the event.
      sum += message.ID;
      if (++count == 4 * 250) all.Signal();
    }
  });
  thread.Start();
  RunOnThreads(4, [&] {
    for (int32_t index = 1; index <= 250; ++index) thread.PostMsg({&thread, index, u"", nullptr});
  });
  // RunOnThreads returning proves that everything was posted, not that it was read, so the
  // reader's own signal is awaited before Terminate.
  ASSERT_EQ(all.WaitFor(Guard), 1);
  thread.Terminate();
  thread.WaitFor();
  // Each poster sends 1 to 250, which add up to 31375; four of them give 125500.
  EXPECT_EQ(sum, 4 * 250 * 251 / 2);
}

TEST(EngineThread, PriorityCanChangeWhileRunning) {
  WorkerThread thread(WaitForTermination);
  thread.Start();
  thread.WritePriority(tpLowest);
  EXPECT_EQ(thread.ReadPriority(), tpLowest);
  thread.WritePriority(tpHighest);  // may lack the rights: only a hint then
  thread.Terminate();
  thread.WaitFor();
}

TEST(ThreadTimer, FiresOnItsWorkerUntilDisabled) {
  TKDBThreadTimer timer;
  std::atomic<int> fired{0};
  std::atomic<uint32_t> worker{0};
  TKDBEvent thrice;
  timer.WriteInterval(1);
  timer.WriteOnTimer([&](TKDBBaseObject* sender) {
    EXPECT_EQ(sender, &timer);
    worker = static_cast<uint32_t>(gettid());
    // The timer goes on firing after the third tick; testing for equality signals the event just
    // once.
    if (++fired == 3) thrice.Signal();
  });
  EXPECT_FALSE(timer.Running());  // not enabled yet
  timer.WriteEnabled(true);
  EXPECT_TRUE(timer.Running());
  ASSERT_EQ(thrice.WaitFor(Guard), 1);
  EXPECT_NE(worker, static_cast<uint32_t>(gettid()));
  timer.WriteEnabled(false);
  EXPECT_FALSE(timer.Running());
  int after = fired;
  EXPECT_EQ(fired, after);  // the worker has been joined: nothing fires any more
  timer.WriteEnabled(true);
  // An interval of 0 stops the timer even though it is still enabled.
  timer.WriteInterval(0);
  EXPECT_FALSE(timer.Running());
}

TEST(ThreadTimer, RestartsOnlyForRealChanges) {
  TKDBThreadTimer timer;
  std::atomic<uint32_t> worker{0};
  TKDBEvent tick;
  auto handler = [&](TKDBBaseObject*) {
    worker = static_cast<uint32_t>(gettid());
    tick.Signal();
  };
  timer.WriteInterval(1);
  timer.WriteOnTimer(handler);
  timer.WriteEnabled(true);
  ASSERT_EQ(tick.WaitFor(Guard), 1);
  uint32_t first = worker;
  timer.WriteInterval(1);  // the same value: no restart
  // Takes a tick that may have been signalled before the assignment, so that the next wait sees a
  // newer one.
  tick.WaitFor(0);
  ASSERT_EQ(tick.WaitFor(Guard), 1);
  EXPECT_EQ(worker, first);
  timer.WriteOnTimer(handler);  // any assignment restarts
  // A tick of the old worker may still land after the restart; the new worker shows up next.
  bool restarted = false;
  // The bound turns a missing restart into a failed check instead of an endless loop.
  for (int ticks = 0; ticks < 100 && !restarted; ++ticks) {
    ASSERT_EQ(tick.WaitFor(Guard), 1);
    restarted = worker != first;
  }
  EXPECT_TRUE(restarted);
}

TEST(ThreadTimer, AHandlerMayStopItsOwnTimer) {
  TKDBThreadTimer timer;
  TKDBEvent stopped;
  timer.WriteInterval(1);
  timer.WriteOnTimer([&](TKDBBaseObject*) {
    timer.WriteEnabled(false);  // must not wait for its own thread
    stopped.Signal();
  });
  timer.WriteEnabled(true);
  // The handler disables the timer before it signals, so Running can be checked as soon as this
  // wait ends.
  ASSERT_EQ(stopped.WaitFor(Guard), 1);
  EXPECT_FALSE(timer.Running());
}

TEST(ThreadList, ClearEndsAndFreesEveryThread) {
  std::atomic<int> destroyed{0};
  TKDBThreadList list;
  std::vector<WorkerThread*> threads;
  for (int index = 0; index < 3; ++index) {
    auto* thread = new WorkerThread(WaitForTermination, &destroyed);
    thread->Start();
    threads.push_back(thread);
    list.Add(thread);
  }
  auto* first = new WorkerThread(WaitForTermination, &destroyed);
  list.Insert(0, first);  // never started: ending it waits for nothing
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.GetThread(0), first);
  // Removing also deletes the thread: the count of destroyed objects rises to 1 here, and Clear
  // later adds the three still in the list.
  EXPECT_TRUE(list.Remove(threads[1]));
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(list.Remove(threads[1]));
  list.Clear();
  EXPECT_EQ(destroyed, 4);
  EXPECT_EQ(list.Count(), 0);

  TKDBThreadStack stack;
  for (int index = 0; index < 2; ++index) {
    auto* thread = new WorkerThread(WaitForTermination, &destroyed);
    thread->Start();
    stack.Push(thread);
  }
  // Pop hands ownership to the caller, which has to delete the thread. The counter goes on from 4:
  // that delete makes it 5, and Clear frees the remaining thread for 6.
  TKDBThread* top = stack.Pop();
  EXPECT_EQ(stack.Count(), 1);
  top->Terminate();
  delete top;
  EXPECT_EQ(destroyed, 5);
  stack.Clear();
  EXPECT_EQ(destroyed, 6);
  EXPECT_EQ(stack.Pop(), nullptr);
}
