// The growth and counter rules, byte-array helpers, the owning list and stack, the handle
// registry and the object cache.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kdbcommon.h"

using namespace kdb;

namespace {

// Records its name in a log when destroyed, so tests can see what was freed and in which order.
class Tracked : public TKDBHandleObject {
 public:
  // The log is borrowed and written again in the destructor, so it must outlive the object; null
  // is allowed.
  Tracked(std::string name, std::vector<std::string>* log) : FName(std::move(name)), FLog(log) {}
  ~Tracked() override {
    // A null log keeps the object silent, which suits objects whose release the test does not
    // check.
    if (FLog) FLog->push_back(FName);
  }
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
  std::vector<std::string>* FLog;
};

// Collects the names from front to back, so one comparison checks both what the list holds and its
// order.
std::vector<std::string> Names(const TKDBObjectList& list) {
  std::vector<std::string> names;
  for (int32_t index = 0; index < list.ReadCount(); ++index)
    names.push_back(list.GetAs<Tracked>(index)->Name());
  return names;
}

// A list that does not own its objects and grows by 4 slots at a time, which lets a test see a
// second growth step after five adds.
class SmallStepList : public TKDBObjectList {
 public:
  SmallStepList() : TKDBObjectList(false) {}

 protected:
  int32_t ExpandCount() const override { return 4; }
};

}  // namespace

TEST(GrowthRules, RoundUpAndWrap) {
  // Exact multiples stay as they are and 0 stays 0; one past a multiple goes a full step up, so
  // 257 with 256 gives 512.
  struct Case {
    int32_t value, multiple, expected;
  } cases[] = {{0, 256, 0}, {1, 256, 256}, {256, 256, 256}, {257, 256, 512}, {9, 8, 16}};
  for (const Case& c : cases) EXPECT_EQ(RoundUpToMultiple(c.value, c.multiple), c.expected) << c.value;
  // The next multiple of 256 would be 2147483648, one more than an int32_t can hold, so the call
  // throws instead of overflowing.
  EXPECT_THROW(RoundUpToMultiple(INT32_MAX, 256), ERangeError);
  EXPECT_THROW(RoundUpToMultiple(1, 0), EInvalidArgument);

  int32_t counter = INT32_MAX;
  // At INT32_MAX the counter restarts at 1, skipping zero and the negative numbers. It is changed
  // in place, so the following call adds 5 to that 1 and gives 6.
  EXPECT_EQ(IncrementWithWrap(counter, 1), 1);
  EXPECT_EQ(IncrementWithWrap(counter, 5), 6);
  EXPECT_EQ(counter, 6);
}

TEST(ByteHelpers, CompareUnsignedThenByLength) {
  // The first differing byte decides, so {2} beats the longer {1, 255}. Length counts only when
  // one array is a prefix of the other. 0x80 beats 0x7F only if bytes are compared unsigned; as
  // signed values it would be -128 against 127.
  struct Case {
    TKDBBytes a, b;
    int32_t expected;
  } cases[] = {
      {{1, 2}, {1, 2, 0}, -1}, {{2}, {1, 255}, 1}, {{}, {}, 0}, {{0x80}, {0x7F}, 1}, {{5, 5}, {5, 5}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareBytes(c.a, c.b), c.expected);
    // Swapping the arguments must flip the sign exactly; equal arrays pass too, since -0 is 0.
    EXPECT_EQ(CompareBytes(c.b, c.a), -c.expected);
    EXPECT_EQ(CompareByteBuffers(c.a.data(), BytesLength(c.a), c.b.data(), BytesLength(c.b)), c.expected);
  }
}

TEST(ByteHelpers, MoveAndZeroCheckTheirRanges) {
  TKDBBytes dest(4, 9);
  // Takes 2 bytes from source index 1, the values 2 and 3, and puts them at destination index 1;
  // the outer nines stay.
  MoveFromBytes(dest, 1, TKDBBytes{1, 2, 3}, 2, 1);
  EXPECT_EQ(dest, (TKDBBytes{9, 2, 3, 9}));
  MoveFromBytes(dest, 0, TKDBBytes{}, 5, 0);  // an empty source copies nothing
  // The destination is too short here: index 3 plus 2 bytes passes its 4 bytes. In the next call
  // the source is, as index 1 plus 2 passes its 2 bytes.
  EXPECT_THROW(MoveFromBytes(dest, 3, TKDBBytes{1, 2}, 2, 0), ERangeError);
  EXPECT_THROW(MoveFromBytes(dest, 0, TKDBBytes{1, 2}, 2, 1), ERangeError);

  ZeroBytes(dest, 1, 2);
  EXPECT_EQ(dest, (TKDBBytes{9, 0, 0, 9}));
  std::vector<uint16_t> words{1, 2, 3};
  ZeroWords(words, 2, 1);
  EXPECT_EQ(words, (std::vector<uint16_t>{1, 2, 0}));
  std::vector<uint32_t> longs{1, 2};
  // A count of zero is valid and changes nothing, while start 1 with count 2 runs past the two
  // elements and throws.
  ZeroLongWords(longs, 0, 0);
  EXPECT_THROW(ZeroLongWords(longs, 1, 2), ERangeError);

  uint32_t items[5] = {1, 2, 3, 4, 5};
  // Items 0 to 2 move onto items 1 to 3. A plain front-to-back copy would overwrite item 1 before
  // reading it and give 1, 1, 1, 1, 5.
  MoveItems(items, 0, items, 1, 3, sizeof(uint32_t));  // overlapping
  EXPECT_EQ(std::vector<uint32_t>(items, items + 5), (std::vector<uint32_t>{1, 1, 2, 3, 5}));
}

TEST(ByteHelpers, ReleaseAndAbort) {
  std::vector<std::string> log;
  auto* object = new Tracked("a", &log);
  // Frees the object and clears the caller's own pointer, so the second release below finds null
  // and the log keeps a single entry.
  FreeAndNilObject(object);
  EXPECT_EQ(object, nullptr);
  FreeAndNilAlways(object);  // nil is fine
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  try {
    RaiseAbort(u"Invalid backup file");
    // Reached only if RaiseAbort returns, which must fail the test.
    FAIL();
  } catch (const EKDBAbortException& abort) {
    EXPECT_EQ(abort.Message(), u"Invalid backup file");
  }
}

TEST(ObjectList, InsertDeleteAndFind) {
  std::vector<std::string> log;
  // The list owns its objects, so a pointer kept by the test dangles once the list has freed the
  // object.
  TKDBObjectList list(true);
  auto* a = new Tracked("A", &log);
  auto* b = new Tracked("B", &log);
  auto* c = new Tracked("C", &log);
  list.Add(a);
  list.Add(b);
  list.Add(c);
  // Frees B at once and closes the gap, which moves C from index 2 to index 1.
  list.Delete(1, true);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(log, (std::vector<std::string>{"B"}));
  list.Insert(0, new Tracked("X", &log));
  list.Insert(3, new Tracked("Z", &log));  // at the end
  EXPECT_EQ(Names(list), (std::vector<std::string>{"X", "A", "C", "Z"}));
  EXPECT_EQ(list.Find(c), 2);
  EXPECT_TRUE(list.Remove(c, false));  // taken out, not freed
  EXPECT_FALSE(list.Remove(c, false));
  EXPECT_EQ(list.Find(c), -1);
  delete c;
  // X, A and Z are left, so index 3 is one past the last valid one. Insert would still accept 3 as
  // the end position, but not 5.
  EXPECT_THROW(list.GetObject(3), ERangeError);
  // The list already holds a. The refused insert must not store it a second time, or Clear would
  // free it twice.
  EXPECT_THROW(list.Insert(5, a), ERangeError);
  EXPECT_THROW(list.Delete(-1, true), ERangeError);
  // Fetched before the slot is overwritten, because afterwards nothing else points to X and it
  // could not be freed.
  TKDBBaseObject* x = list.GetObject(0);
  list.SetObject(0, b = new Tracked("Y", &log));  // overwrites a slot without freeing
  EXPECT_EQ(list.GetObject(0), b);
  delete x;
  // Drops the entries for B, C and X, so the log shows only what Clear frees.
  log.clear();
  list.Clear();  // frees last to first
  EXPECT_EQ(log, (std::vector<std::string>{"Z", "A", "Y"}));
  EXPECT_EQ(list.ReadCount(), 0);
}

TEST(ObjectList, GrowsInStepsAndKeepsItsCapacity) {
  TKDBObjectList list(false);
  // One stack object can fill many slots only because neither list here owns its entries.
  Tracked item("i", nullptr);
  list.Add(&item);
  EXPECT_EQ(list.ReadCapacity(), 256);
  // These adds bring the total to 257, one more than the first 256 slots, so the list grows by one
  // more step.
  for (int index = 0; index < 256; ++index) list.Add(&item);
  EXPECT_EQ(list.ReadCapacity(), 512);
  list.Clear();  // not owning: nothing freed
  EXPECT_EQ(list.ReadCapacity(), 512);

  SmallStepList small;
  for (int index = 0; index < 5; ++index) small.Add(&item);
  EXPECT_EQ(small.ReadCapacity(), 8);
}

TEST(ObjectStack, PushesInOrderAndOwnsWhatIsLeft) {
  // Declared outside the block, so it is still alive when the stack's destructor frees the
  // remaining objects.
  std::vector<std::string> log;
  {
    TKDBObjectStack stack;
    EXPECT_EQ(stack.Pop(), nullptr);
    EXPECT_EQ(stack.Peek(), nullptr);
    stack.Push(new Tracked("a", &log));
    // The objects are pushed in the order written, so the last one, c, ends on top.
    stack.Push({new Tracked("b", &log), new Tracked("c", &log)});
    EXPECT_EQ(static_cast<Tracked*>(stack.Peek())->Name(), "c");
    // Pop hands ownership to the caller, hence the delete; b and a stay with the stack, which
    // frees them from the top down.
    TKDBBaseObject* top = stack.Pop();
    EXPECT_EQ(static_cast<Tracked*>(top)->Name(), "c");
    delete top;
    EXPECT_EQ(stack.ReadCount(), 2);
    EXPECT_EQ(stack.ReadCapacity(), 256);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(HandleRegistry, HandsOutTheLowestFreeHandle) {
  // Must be declared before the registry, whose destructor frees the objects, and they write their
  // names here.
  std::vector<std::string> log;
  TKDBHandleObjects registry(4096, false);
  std::vector<Tracked*> objects;
  for (int index = 1; index <= 4096; ++index) {
    objects.push_back(new Tracked(std::to_string(index), &log));
    registry.AddObject(objects.back(), false);
  }
  EXPECT_EQ(objects.back()->ReadHandle(), 4096);
  // This is the highest slot reached plus one, not the number of objects: handles start at 1, so
  // handle 4096 gives 4097.
  EXPECT_EQ(registry.ReadNumObjects(), 4097);
  Tracked extra("extra", nullptr);
  try {
    registry.AddObject(&extra, false);
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), u"Handle objects container capacity (4096) exceeded");
  }
  // A failed add leaves the object with handle 0, which means it is not registered.
  EXPECT_EQ(extra.ReadHandle(), 0);

  // Handles start at 1, so objects[6] carries handle 7. Removal does not free the object; the test
  // deletes it later.
  EXPECT_TRUE(registry.RemoveObject(objects[6], false));
  EXPECT_EQ(objects[6]->ReadHandle(), 0);
  EXPECT_FALSE(registry.ObjectExists(7));
  EXPECT_EQ(registry.FindObject(7), nullptr);
  registry.AddObject(&extra, false);
  EXPECT_EQ(extra.ReadHandle(), 7);
  EXPECT_EQ(registry.FindObject(7), &extra);
  // extra lives on the stack, so it must be out of the registry before the registry's destructor
  // frees what is left.
  registry.ClearObject(&extra);
  delete objects[6];
  EXPECT_TRUE(log == std::vector<std::string>{"7"});
}

TEST(HandleRegistry, RemovesOnlyTheRegisteredObject) {
  TKDBHandleObjects registry(16, false);
  Tracked a("a", nullptr), impostor("b", nullptr);
  EXPECT_FALSE(registry.RemoveObject(&a, false));
  // 99 lies beyond the 16 handles. The removal is refused, but the stale handle is still reset to
  // 0.
  a.WriteHandle(99);
  EXPECT_FALSE(registry.RemoveObject(&a, false));
  EXPECT_EQ(a.ReadHandle(), 0);

  registry.AddObject(&a, false);
  // The impostor carries a's handle, yet slot 1 holds another pointer. Removal compares the object
  // itself, so a stays registered.
  impostor.WriteHandle(a.ReadHandle());
  EXPECT_FALSE(registry.RemoveObject(&impostor, false));
  EXPECT_EQ(impostor.ReadHandle(), 0);
  EXPECT_EQ(registry.FindObject(1), &a);
  EXPECT_TRUE(registry.RemoveObject(&a, false));
}

TEST(HandleRegistry, WalksHandlesInOrderAndFreesThem) {
  std::vector<std::string> log;
  {
    TKDBHandleObjects registry(64, false);
    int32_t handle = 0;
    Tracked dummy("dummy", nullptr);
    // Starts non-null to show that an unsuccessful search sets it to null.
    TKDBHandleObject* object = &dummy;
    EXPECT_FALSE(registry.NextObject(handle, object));
    EXPECT_EQ(object, nullptr);

    auto* placed = new Tracked("placed", &log);
    placed->WriteHandle(40);
    registry.SetObject(placed);  // under the handle it carries
    EXPECT_EQ(registry.ReadNumObjects(), 41);
    // The new objects fill the lowest free handles 1, 2 and 3, although 40 is already in use.
    for (const char* name : {"one", "two", "three"}) registry.AddObject(new Tracked(name, &log), false);
    Tracked outside("outside", nullptr);
    outside.WriteHandle(65);
    registry.SetObject(&outside);  // out of range: ignored
    EXPECT_FALSE(registry.ObjectExists(65));

    std::vector<int32_t> handles;
    // handle is both cursor and result: the search continues after it, so starting at 0 visits the
    // used handles in rising order and skips the gap from 4 to 39.
    for (handle = 0; registry.NextObject(handle, object);) handles.push_back(handle);
    EXPECT_EQ(handles, (std::vector<int32_t>{1, 2, 3, 40}));
    registry.WriteNumObjects(10);  // only grows
    EXPECT_EQ(registry.ReadNumObjects(), 41);
  }
  // The destructor frees by handle, not by time of registration: placed went in first but is freed
  // last.
  EXPECT_EQ(log, (std::vector<std::string>{"one", "two", "three", "placed"}));
}

TEST(HandleRegistry, LockFailureLeavesNothingRegistered) {
  TKDBHandleObjects registry(16, true);
  Tracked a("a", nullptr), b("b", nullptr);
  registry.AddObject(&a, true);  // holds the write lock of handle 1
  // With 0 as the second argument the attempt fails at once, even on the thread that took the
  // lock, so the lock cannot be taken twice.
  EXPECT_FALSE(registry.LockObject(&a, 0));
  EXPECT_TRUE(registry.RemoveObject(&a, false));  // the lock stays taken
  try {
    // The lock belongs to the handle, not the object. b would get handle 1, whose lock is still
    // held from a, so the add fails and is undone: no handle, empty slot.
    registry.AddObject(&b, true);
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), u"Cannot lock new handle object (1)");
  }
  EXPECT_EQ(b.ReadHandle(), 0);
  EXPECT_FALSE(registry.ObjectExists(1));

  registry.AddObject(&b, false);
  EXPECT_EQ(b.ReadHandle(), 1);
  // Releases the lock left over from a, since b now sits under the same handle.
  EXPECT_TRUE(registry.UnlockObject(&b));
  EXPECT_TRUE(registry.LockObject(&b, 0));
  EXPECT_TRUE(registry.RemoveObject(&b, true));  // releases the lock with it
  registry.AddObject(&a, true);
  EXPECT_TRUE(registry.RemoveObject(&a, true));

  TKDBHandleObjects plain(16, false);
  plain.AddObject(&a, true);  // not lockable: no lock taken
  EXPECT_FALSE(plain.LockObject(&a, 0));
  EXPECT_FALSE(plain.UnlockObject(&a));
  EXPECT_TRUE(plain.RemoveObject(&a, true));
  EXPECT_THROW(TKDBHandleObjects(15, false), ERangeError);
}

TEST(HandleRegistry, PerHandleLocksWorkAcrossThreads) {
  TKDBHandleObjects registry(16, true);
  std::vector<Tracked*> objects;
  for (int index = 0; index < 4; ++index) {
    objects.push_back(new Tracked("t", nullptr));
    registry.AddObject(objects.back(), false);
  }
  int64_t totals[4] = {};  // each guarded by its object's lock
  std::vector<std::thread> threads;
  for (int worker = 0; worker < 4; ++worker)
    threads.emplace_back([&] {
      for (int round = 0; round < 300; ++round)
        for (int index = 0; index < 4; ++index) {
          // In a lambda a failed ASSERT ends only that worker; its missing increments then show up
          // in the totals.
          ASSERT_TRUE(registry.LockObject(objects[index], 10000));
          ++totals[index];
          ASSERT_TRUE(registry.UnlockObject(objects[index]));
        }
    });
  for (std::thread& thread : threads) thread.join();
  // Four workers add 300 each, giving 1200; a lost update would leave a total lower.
  for (int64_t total : totals) EXPECT_EQ(total, 1200);
}

TEST(ObjectCache, ReusesTheLeastRecentlyUsedFreeEntry) {
  std::vector<std::string> log;
  TKDBObjectCache cache(2);
  cache.WriteOnRemove([](TKDBBaseObject* object) { delete object; });  // objects still in use
  auto* a = new Tracked("A", &log);
  // Add leaves the object in use. Until it is Put back it is neither handed out by Get nor
  // evicted.
  cache.Add(1, a);
  cache.Add(2, new Tracked("B", &log));
  EXPECT_EQ(cache.Get(1), nullptr);  // in use since Add
  cache.Put(a);
  // The cache is at its maximum of 2 and A is the only free entry, so A is freed and the pointer a
  // dangles from here on.
  cache.Add(3, new Tracked("C", &log));  // reuses A's entry
  EXPECT_EQ(log, (std::vector<std::string>{"A"}));
  EXPECT_EQ(cache.ReadCount(), 2);
  EXPECT_EQ(cache.Get(1), nullptr);

  // With every entry in use the cache grows past its maximum.
  cache.Add(4, new Tracked("D", &log));
  EXPECT_EQ(cache.ReadCount(), 3);
  // B, C and D are still in use, so they go to the callback, which deletes them.
  cache.Clear(true);
}

TEST(ObjectCache, GetHandsOutEachFreeObjectOnce) {
  std::vector<std::string> log;
  TKDBObjectCache cache(4);
  auto* first = new Tracked("first", &log);
  auto* second = new Tracked("second", &log);
  cache.Add(7, first);
  cache.Add(7, second);  // IDs may repeat
  cache.Put(first);
  cache.Put(second);
  cache.Put(nullptr);
  EXPECT_EQ(cache.Get(7), second);  // the most recently created first
  EXPECT_EQ(cache.Get(7), first);
  EXPECT_EQ(cache.Get(7), nullptr);
  cache.Put(second);
  cache.Put(second);  // never below zero
  // The extra Put did not add up: one Get takes second and the next finds nothing.
  EXPECT_EQ(cache.Get(7), second);
  EXPECT_EQ(cache.Get(7), nullptr);
  cache.Put(first);
  cache.Put(second);

  // second was used last, so first is the least recently used free entry when the cache is
  // full; third and fourth stay in use.
  cache.Add(8, new Tracked("third", &log));
  cache.Add(9, new Tracked("fourth", &log));
  cache.Add(10, new Tracked("fifth", &log));
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
  EXPECT_EQ(cache.ReadCount(), 4);
  EXPECT_EQ(cache.Get(7), second);
  // The four remaining objects are in use by now, so the callback must delete them; with first,
  // evicted earlier, that makes five log entries.
  cache.WriteOnRemove([](TKDBBaseObject* object) { delete object; });
  cache.Clear(true);
  EXPECT_EQ(log.size(), 5u);
}

TEST(ObjectCache, ClearHandsObjectsInUseToOnRemove) {
  std::vector<std::string> log;
  std::vector<TKDBBaseObject*> removed;
  TKDBObjectCache cache(4);
  // Only records the object, so busy stays alive and the test deletes it.
  cache.WriteOnRemove([&](TKDBBaseObject* object) { removed.push_back(object); });
  auto* busy = new Tracked("busy", &log);
  auto* idle = new Tracked("idle", &log);
  cache.Add(1, busy);
  cache.Add(2, idle);
  cache.Put(idle);
  cache.Clear(true);
  EXPECT_EQ(removed, (std::vector<TKDBBaseObject*>{busy}));
  EXPECT_EQ(log, (std::vector<std::string>{"idle"}));
  EXPECT_EQ(cache.ReadCount(), 0);
  delete busy;

  // Without freeing, nothing is freed or handed over.
  auto* kept = new Tracked("kept", &log);
  cache.Add(3, kept);
  // The entries go but kept stays alive, so its owner must delete it.
  cache.Clear(false);
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_EQ(cache.Get(3), nullptr);
  delete kept;
}
