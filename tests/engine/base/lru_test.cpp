// The LRU list and the sorted write-run walk shared by the object, block and table caches:
// list order after every kind of move, and which runs a write queue goes out in, what stays
// queued, and what a refused run leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/kdbcommon_lru.h"

using namespace kdb;

namespace {

struct Item {
  int32_t Number = 0;
  bool Held = false;
  int64_t Bytes = 10;
  TKDBLRULinks<Item> Links;
};

using ItemList = TKDBLRUList<Item, &Item::Links>;

// The numbers from First to Last, checked against the walk from Last to First.
std::string Order(const ItemList& List) {
  std::string forward, backward;
  for (Item* item = List.First(); item != nullptr; item = ItemList::Next(item))
    forward += std::to_string(item->Number);
  for (Item* item = List.Last(); item != nullptr; item = ItemList::Prev(item))
    backward.insert(0, std::to_string(item->Number));
  EXPECT_EQ(forward, backward) << "the two directions disagree";
  return forward;
}

TEST(LRUList, KeepsRecencyOrderThroughEveryMove) {
  Item items[5];
  for (int32_t index = 0; index < 5; ++index) items[index].Number = index;
  ItemList list;
  EXPECT_EQ(Order(list), "");
  for (Item& item : items) list.LinkFirst(&item);
  EXPECT_EQ(Order(list), "43210");
  struct Step {
    char Action;  // M move first, U unlink, L link first
    int32_t Number;
    const char* Expected;
  } steps[] = {
      {'M', 0, "04321"},  // the last one
      {'M', 0, "04321"},  // already first
      {'M', 2, "20431"},  // from the middle
      {'U', 2, "0431"},   // the first one
      {'U', 1, "043"},    // the last one
      {'U', 4, "03"},     // from the middle
      {'L', 2, "203"},   {'U', 0, "23"}, {'U', 3, "2"}, {'U', 2, ""}, {'L', 1, "1"},
  };
  for (const Step& step : steps) {
    Item* item = &items[step.Number];
    if (step.Action == 'M') list.MoveFirst(item);
    if (step.Action == 'U') list.Unlink(item);
    if (step.Action == 'L') list.LinkFirst(item);
    ASSERT_EQ(Order(list), step.Expected) << step.Action << step.Number;
  }
  list.Unlink(&items[1]);
  EXPECT_EQ(items[1].Links.Next, nullptr);
  EXPECT_EQ(items[1].Links.Prev, nullptr);
  list.LinkFirst(&items[1]);
  list.Forget();
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
}

TEST(WriteSortedRuns, SortsSplitsAndKeepsWhatIsHeld) {
  struct Case {
    const char* Name;
    std::vector<int32_t> Numbers;  // queue order before the walk
    std::vector<int32_t> Held;
    int64_t MaxRunBytes;
    int32_t FailingRun;             // -1: every run lands
    std::vector<std::string> Runs;  // runs attempted, in order
    std::vector<int32_t> Queued;    // what stays queued, in order
  } cases[] = {
      {"empty queue", {}, {}, 100, -1, {}, {}},
      {"one item", {7}, {}, 100, -1, {"7"}, {}},
      {"consecutive numbers make one run", {3, 1, 2}, {}, 100, -1, {"1 2 3"}, {}},
      {"gaps split runs", {5, 1, 2, 9, 6}, {}, 100, -1, {"1 2", "5 6", "9"}, {}},
      {"a held item splits a run and stays", {1, 2, 3, 4}, {2}, 100, -1, {"1", "3 4"}, {2}},
      {"held items keep their sorted order", {4, 3, 2, 1}, {3, 1}, 100, -1, {"2", "4"}, {1, 3}},
      {"everything held", {2, 1}, {1, 2}, 100, -1, {}, {1, 2}},
      // 10 bytes each: a run takes another item while it holds at most 20 bytes.
      {"a run reaches the limit plus one item",
       {1, 2, 3, 4, 5, 6, 7},
       {},
       20,
       -1,
       {"1 2 3", "4 5 6", "7"},
       {}},
      {"a refused run stays queued with everything after it",
       {1, 2, 4, 5, 7},
       {},
       100,
       1,
       {"1 2", "4 5"},
       {4, 5, 7}},
      {"a refused run follows the held items", {1, 2, 3, 5}, {2}, 100, 1, {"1", "3"}, {2, 3, 5}},
      {"the first run refused keeps all", {1, 2, 4}, {}, 100, 0, {"1 2"}, {1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Item> items(c.Numbers.size());
    std::vector<Item*> queue;
    for (size_t index = 0; index < c.Numbers.size(); ++index) {
      items[index].Number = c.Numbers[index];
      items[index].Held = std::count(c.Held.begin(), c.Held.end(), c.Numbers[index]) > 0;
      queue.push_back(&items[index]);
    }
    queue.push_back(nullptr);  // an entry past Count is never touched
    size_t count = c.Numbers.size();
    std::vector<std::string> runs;
    bool raised = false;
    bool written = false;
    try {
      written = WriteSortedRuns(
          queue, count, c.MaxRunBytes, [](const Item* item) { return item->Number; },
          [](const Item* item) { return item->Held; }, [](const Item* item) { return item->Bytes; },
          [&](size_t First, size_t Last, int64_t Bytes) {
            std::string run;
            for (size_t index = First; index <= Last; ++index)
              run += (run.empty() ? "" : " ") + std::to_string(queue[index]->Number);
            EXPECT_EQ(Bytes, static_cast<int64_t>(Last - First + 1) * 10) << run;
            runs.push_back(run);
            if (static_cast<int32_t>(runs.size()) - 1 == c.FailingRun) throw std::runtime_error("refused");
          });
    } catch (const std::runtime_error&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.FailingRun >= 0);
    if (!raised) {
      EXPECT_EQ(written, !c.Runs.empty());
    }
    EXPECT_EQ(runs, c.Runs);
    std::vector<int32_t> queued;
    for (size_t index = 0; index < count; ++index) queued.push_back(queue[index]->Number);
    EXPECT_EQ(queued, c.Queued);
    EXPECT_EQ(queue.back(), nullptr);
  }
}

TEST(WriteSortedRuns, SortingDoesNotDependOnTheStartingOrder) {
  std::vector<Item> items(500);
  for (size_t index = 0; index < items.size(); ++index) items[index].Number = static_cast<int32_t>(index) + 1;
  std::mt19937 shuffler(7);
  for (int32_t round = 0; round < 6; ++round) {
    std::vector<Item*> queue;
    for (Item& item : items) queue.push_back(&item);
    if (round == 1) std::reverse(queue.begin(), queue.end());
    if (round == 5) std::swap(queue[queue.size() - 2], queue.back());  // in order but for the last
    if (round > 1 && round < 5) std::shuffle(queue.begin(), queue.end(), shuffler);
    SortByNumber(queue, queue.size(), [](const Item* item) { return item->Number; });
    for (size_t index = 0; index < queue.size(); ++index)
      ASSERT_EQ(queue[index]->Number, static_cast<int32_t>(index) + 1) << "round " << round;
  }
}

}  // namespace
