// Lists of values and index keys: growth, ownership, assignment, comparison position by position,
// binary search and sorting, and the stream form.
#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/base/value_helpers.h"

using namespace kdb;
using namespace kdb::testing_values;

namespace {
// Bit 20 set over collation 0. It travels in the collation argument, apart from the boolean
// argument of Compare that also ignores case.
constexpr int32_t kIgnoreCase = 1 << 20;

// An owning list that creates INTEGER values when it loads.
class TIntegerValues : public TKDBValues {
 public:
  TIntegerValues() : TKDBValues(kUnicode) {}
  // Load needs this factory to build each value it reads. release() gives up the pointer because
  // the list becomes the owner.
  TKDBValue* CreateValue(int32_t Index) override {
    (void)Index;
    return MakeValue(DataTypeInteger).release();
  }
};

// A key over borrowed values with fixed column collations and directions.
class TTestKey : public TKDBKeyValues {
 public:
  // Both vectors are indexed by column position without a bounds check, so they need an entry for
  // each column a comparison looks up.
  TTestKey(std::vector<int32_t> Collations, std::vector<bool> Descending)
      : TKDBKeyValues(kUnicode), FCollations(std::move(Collations)), FDescending(std::move(Descending)) {}
  int32_t GetColumnCollation(int32_t Index) override { return FCollations[static_cast<size_t>(Index)]; }
  bool GetColumnDescending(int32_t Index) override { return FDescending[static_cast<size_t>(Index)]; }
  // The base class has no other way to reach FRowID, so its Save, Load and Assign depend on this
  // pair of accessors.
  int32_t ReadRowID() override { return FRowID; }
  void WriteRowID(int32_t Value) override { FRowID = Value; }

 private:
  std::vector<int32_t> FCollations;
  std::vector<bool> FDescending;
  int32_t FRowID = 0;
};

// Use this with owning lists alone: release() leaves nobody else to free the values.
void AddIntegers(TKDBValues& List, std::initializer_list<int32_t> Numbers) {
  for (int32_t number : Numbers) List.Add(Integer(number).release());
}

// Dereferences each slot up to the count, so a list holding a null pointer must not be passed in.
std::vector<int32_t> Integers(TKDBValues& List) {
  std::vector<int32_t> numbers;
  for (int32_t index = 0; index < List.ReadCount(); ++index)
    numbers.push_back(List.ReadItems(index)->ReadAsInteger());
  return numbers;
}
}  // namespace

TEST(ValueList, CapacityGrowsInStepsOfEight) {
  TKDBValues list(kUnicode);
  EXPECT_TRUE(list.ReadOwnsValues());
  list.WriteCapacity(1);
  EXPECT_EQ(list.ReadCapacity(), 8);
  AddIntegers(list, {1, 2, 3, 4, 5, 6, 7, 8});
  // Eight values fill the first step exactly; only the ninth forces the next step, to 16.
  EXPECT_EQ(list.ReadCapacity(), 8);
  AddIntegers(list, {9});
  EXPECT_EQ(list.ReadCapacity(), 16);
  // Index 9 lies past the nine values but within the capacity of 16, so it reads as a null pointer
  // instead of raising.
  EXPECT_EQ(list.ReadItems(9), nullptr);
  list.WriteCapacity(3);  // frees the items beyond the new capacity
  // The requested 3 rounds up to 8, so one value is dropped and the count goes from 9 to 8, not to
  // 3.
  EXPECT_EQ(list.ReadCount(), 8);
  EXPECT_EQ(list.ReadCapacity(), 8);
}

TEST(ValueList, InsertDeleteAndClear) {
  TKDBValues list(kUnicode);
  AddIntegers(list, {1, 3});
  list.Insert(1, Integer(2).release());
  EXPECT_EQ(Integers(list), (std::vector<int32_t>{1, 2, 3}));
  // The pointer must be taken before Delete; afterwards index 0 is the value 2 and the removed one
  // could not be reached.
  std::unique_ptr<TKDBValue> removed(list.ReadItems(0));
  list.Delete(0);  // the list forgets it; the caller frees it
  EXPECT_EQ(Integers(list), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(removed->ReadAsInteger(), 1);
  // With two values left, position 5 is out of range. Passing nullptr means no value leaks when
  // the call raises.
  EXPECT_THROW(list.Insert(5, nullptr), EListError);
  list.Clear();
  // Clear keeps the positions and their value objects and sets the values to null, so the count
  // stays 2.
  EXPECT_EQ(list.ReadCount(), 2);
  EXPECT_TRUE(list.ReadItems(0)->ReadNull());
}

TEST(ValueList, AssignCopiesValuesOrReferencesByOwnership) {
  TKDBValues source(kUnicode), target(kUnicode);
  AddIntegers(source, {7, 8, 9});
  AddIntegers(target, {0, 0});
  target.Assign(source);
  // Assign fills the positions the target already has: two slots take 7 and 8, and the 9 is left
  // out.
  EXPECT_EQ(Integers(target), (std::vector<int32_t>{7, 8}));
  EXPECT_NE(target.ReadItems(0), source.ReadItems(0));

  TTestKey key({0, 0}, {false, false});
  // Empty slots are enough here, because assigning to a key replaces the pointers and does not
  // write through them. The source must then outlive the key's use of them.
  key.Add(nullptr);
  key.Add(nullptr);
  key.Assign(source);
  EXPECT_EQ(key.ReadItems(0), source.ReadItems(0));
  EXPECT_EQ(key.ReadCount(), 2);
}

TEST(ValueList, ComparesPositionByPosition) {
  TKDBValues left(kUnicode), right(kUnicode);
  AddIntegers(left, {1, 2, 3});
  AddIntegers(right, {1, 2});
  // Only the positions both lists have are compared, so {1, 2, 3} equals {1, 2}. Once 4 is added,
  // 3 against 4 decides.
  EXPECT_EQ(left.Compare(right, 0, false), 0) << "equal prefixes";
  right.Add(Integer(4).release());
  EXPECT_EQ(left.Compare(right, 0, false), -1);

  TKDBValues names(kUnicode), probe(kUnicode);
  names.Add(Text("Smithers").release());
  probe.Add(Text("smi").release());
  // A length of 3 cuts Smithers to Smi, which matches smi when case is ignored. With case, S
  // orders before s, giving -1.
  EXPECT_EQ(names.Compare(probe, 3, true), 0) << "partial and case-insensitive at the last position";
  EXPECT_EQ(names.Compare(probe, 3, false), -1);
}

TEST(ValueList, FindsTheMatchOrTheInsertPosition) {
  TKDBValues list(kUnicode);
  int32_t index = -1;
  // An empty list answers 1 with position 0. The index starts at -1 to show that the call sets it.
  EXPECT_EQ(list.FindValue(*Integer(1), 0, index), 1);
  EXPECT_EQ(index, 0);
  AddIntegers(list, {1, 3, 7});
  struct Case {
    int32_t Sought, Result, Index;
  } cases[] = {{5, 1, 2}, {0, 1, 0}, {9, -1, 3}, {3, 0, 1}, {1, 0, 0}, {7, 0, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(list.FindValue(*Integer(c.Sought), 0, index), c.Result) << c.Sought;
    EXPECT_EQ(index, c.Index) << c.Sought;
  }
}

TEST(ValueList, SortsAscendingUnderACollation) {
  TKDBValues numbers(kUnicode);
  AddIntegers(numbers, {5, -3, 9, 0, 5, 2, 8, -7, 1, 4, 6, 3});
  numbers.Sort(0);
  EXPECT_EQ(Integers(numbers), (std::vector<int32_t>{-7, -3, 0, 1, 2, 3, 4, 5, 5, 6, 8, 9}));

  TKDBValues words(kUnicode);
  for (const char* word : {"b", "C", "a", "B"}) words.Add(Text(word).release());
  words.Sort(kIgnoreCase);
  int32_t index = 0;
  // The search must use the collation of the sort. The order is a, then b and B in either order,
  // then C, so c is found at index 3.
  EXPECT_EQ(words.FindValue(*Text("c"), kIgnoreCase, index), 0);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(Utf8(words.ReadItems(0)->ReadAsString()), "a");
}

TEST(ValueList, SavesAndLoadsWithItsFactory) {
  TIntegerValues source;
  AddIntegers(source, {4, 5});
  source.ReadItems(1)->WriteNull(true);
  TKDBMemoryStream stream(kUnicode);
  source.Save(stream);

  TIntegerValues loaded;
  // Loading replaces the earlier contents, so three values shrink to the two in the stream.
  AddIntegers(loaded, {1, 2, 3});
  stream.WritePosition(0);
  loaded.Load(stream);
  EXPECT_EQ(loaded.ReadCount(), 2);
  EXPECT_EQ(loaded.ReadItems(0)->ReadAsInteger(), 4);
  EXPECT_TRUE(loaded.ReadItems(1)->ReadNull());

  TKDBValues noFactory(kUnicode);
  stream.WritePosition(0);
  EXPECT_THROW(noFactory.Load(stream), EListError);

  TKDBMemoryStream damaged(kUnicode);
  // A count of a million with no values behind it must be refused.
  damaged.WriteInteger(1000000);
  damaged.WritePosition(0);
  EXPECT_THROW(loaded.Load(damaged), EKDBStreamError);
}

TEST(KeyValues, CompareColumnByColumnWithCollationAndDirection) {
  auto one = Integer(1), two = Integer(2), upper = Text("ABC"), lower = Text("abc");
  TTestKey left({0, kIgnoreCase}, {true, false}), right({0, kIgnoreCase}, {true, false}), empty({}, {});
  left.Add(two.get());
  right.Add(one.get());
  // 2 against 1 gives 1, and the descending first column turns that into -1.
  EXPECT_EQ(left.Compare(right, 0, false), -1) << "a descending column negates";
  // An empty key on either side gives -1, so swapping the operands does not flip the sign. The
  // empty key has no column entries to ask for.
  EXPECT_EQ(left.Compare(empty, 0, false), -1);
  EXPECT_EQ(empty.Compare(left, 0, false), -1);

  // Both keys now borrow the same value, so the first column ties and the second decides.
  right.WriteItems(0, two.get());
  left.Add(upper.get());
  right.Add(lower.get());
  EXPECT_EQ(left.Compare(right, 0, false), 0) << "the column's own collation ignores case";
}

TEST(KeyValues, CarryTheirRowIdThroughStreamsAndAssignment) {
  auto first = Integer(11), second = Integer(0);
  TTestKey source({0}, {false}), target({0}, {false});
  source.Add(first.get());
  source.WriteRowID(42);
  TKDBMemoryStream stream(kUnicode);
  source.Save(stream);
  // Four bytes of count, five for the integer (null flag and four data bytes), and four of row ID.
  EXPECT_EQ(stream.ReadSize(), 4 + 5 + 4);

  target.Add(second.get());
  stream.WritePosition(0);
  target.Load(stream);
  // Load writes into the borrowed value and keeps the pointer, so a key needs real values in its
  // slots before loading.
  EXPECT_EQ(second->ReadAsInteger(), 11);
  EXPECT_EQ(target.ReadRowID(), 42);

  TTestKey copy({0}, {false});
  copy.Add(nullptr);
  copy.Assign(source);
  EXPECT_EQ(copy.ReadRowID(), 42);
  EXPECT_EQ(copy.ReadItems(0), first.get());
}
