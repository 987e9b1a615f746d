// Lists of configuration objects: the checks of Add and Insert, ids and positions, renaming,
// lookups, taking items out, the stored form and the merge-load, the Count setter, unique
// names, copies and SQL text.
#include <gtest/gtest.h>

#include "catalog_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Exercises one owning list, FTables, and sets it against selections, which only point at objects
// others own. Items come from the list's own factory and enter through Add or Insert, which check
// them and give them a parent, a position and, where missing, an id. Load rebuilds the list from
// bytes instead, matching stored items to existing ones by id. Failures are told apart by code:
// 405 for a full list, 400 for a taken name, 406 for a bad one and 401 for an object not found.
class ListFixture : public ::testing::Test {
 protected:
  ListFixture() {
    FConfig.WriteName(u"KDBConfig");
    FConfig.WriteVersion(KDBConfigVersion);
    FTables.WriteParent(&FConfig);
  }
  // A new item of the list, not added; owned by the caller.
  std::unique_ptr<TKDBConfigObject> Item(KStringView Name, int32_t ID = 0) {
    std::unique_ptr<TKDBConfigObject> item = FTables.GetNewObject();
    item->WriteName(Name);
    // An id of 0 means none yet, and Add then hands one out; any other id is kept.
    if (ID != 0) item->WriteID(ID);
    return item;
  }
  // Adds and hands the item over to the list; borrowed.
  TKDBConfigObject* Added(KStringView Name, int32_t ID = 0) {
    std::unique_ptr<TKDBConfigObject> item = Item(Name, ID);
    return FTables.Add(std::move(item));
  }
  std::vector<KString> Names() const {
    std::vector<KString> names;
    for (TKDBConfigObject* item : FTables.Items()) names.push_back(item->ReadName());
    return names;
  }
  // The stored form of one table item.
  static Bytes& StoredItem(Bytes& Stream, int32_t ID, const std::string& Name) {
    // Gives back the stream it was handed, so it can wrap a chained call, as in
    // StoredItem(expected.Int(1), 7, "Orders").
    return Stream.Int(ID).Str(Name).Str("").Bool(false).Bool(false).Str("");
  }

  TKDBConfig FConfig;
  TestTables FTables{&FConfig};
};

}  // namespace

TEST_F(ListFixture, AddChecksTheMaximumThenTheNameThenTheItem) {
  FTables.Maximum = 2;
  Added(u"Orders");
  Added(u"Dives");
  KString message;
  auto third = Item(u"Judges");
  // Passed as a plain pointer, a refused item still belongs to the caller, which is why third can
  // be tried again with Insert.
  EXPECT_EQ(ErrorCodeOf([&] { FTables.Add(third.get()); }, &message), 405);
  EXPECT_EQ(message, u"The maximum number of tables in the configuration KDBConfig has been reached (2)");
  EXPECT_EQ(ErrorCodeOf([&] { FTables.Insert(0, third.get()); }), 405);
  // Handed over, a refused item is freed on the way out (the sanitizer build checks the leak).
  EXPECT_EQ(ErrorCodeOf([&] { FTables.Add(Item(u"Judges")); }), 405);
  EXPECT_EQ(FTables.ReadCount(), 2);
  EXPECT_NO_THROW(FTables.Validate()) << "a list filled up to its maximum through Add is still valid";
  // Lowered below the two items already there: Validate accepts a count equal to the maximum and
  // refuses one above it.
  FTables.Maximum = 1;
  EXPECT_EQ(ErrorCodeOf([&] { FTables.Validate(); }), 405) << "more than the maximum is not";

  // Lifted out of the way, since the maximum is checked before the name.
  FTables.Maximum = INT32_MAX;
  auto duplicate = Item(u"ORDERS ");
  EXPECT_EQ(ErrorCodeOf([&] { FTables.Add(duplicate.get()); }, &message), 400);
  EXPECT_EQ(message, u"The table Orders already exists in the configuration KDBConfig")
      << "names the existing item";

  // The name is free but invalid, and that is found last, after the parent and the id were
  // assigned.
  auto invalid = Item(u"1st");
  EXPECT_EQ(ErrorCodeOf([&] { FTables.Add(invalid.get()); }), 406);
  EXPECT_EQ(invalid->ReadParent(), &FTables) << "a failed item keeps its parent and id";
  EXPECT_NE(invalid->ReadID(), 0);
  EXPECT_EQ(Names(), (std::vector<KString>{u"Orders", u"Dives"}));
}

TEST_F(ListFixture, IdsPositionsAndTheModifiedMark) {
  int32_t changes = FTables.ChangedCount;
  int32_t lastID = FConfig.ReadLastID();
  // Reset, and the counters noted, so that the checks below measure only what the test itself
  // adds.
  FConfig.WriteModified(false);
  TKDBConfigObject* dives = Added(u"Dives");
  TKDBConfigObject* orders = Added(u"Orders", 4000);
  EXPECT_EQ(dives->ReadID(), lastID + 1) << "the root's counter hands out the next id";
  EXPECT_EQ(orders->ReadID(), 4000) << "an item with an id keeps it";
  EXPECT_TRUE(FConfig.ReadModified());

  auto judges = Item(u"Judges");
  // Takes the front position, so the two items already there move from 0 and 1 to 1 and 2.
  FTables.Insert(0, std::move(judges));
  EXPECT_EQ(Names(), (std::vector<KString>{u"Judges", u"Dives", u"Orders"}));
  for (int32_t index = 0; index < FTables.ReadCount(); ++index) {
    EXPECT_EQ(FTables.GetObject(index)->ReadPosition(), index);
    EXPECT_EQ(FTables.GetObject(index)->ReadParent(), &FTables);
  }
  EXPECT_EQ(FTables.ChangedCount, changes + 3);

  auto system = Item(u"Sys", 50);
  system->WriteSystemObject(true);
  FConfig.WriteModified(false);
  FTables.Add(std::move(system));
  EXPECT_FALSE(FConfig.ReadModified()) << "a system item is never stored";
}

TEST_F(ListFixture, TemporaryItemsTakeIdsOfTheirList) {
  int32_t lastID = FConfig.ReadLastID();
  TestTables temporary(&FConfig);
  temporary.WriteParent(&FConfig);
  temporary.WriteTemporary(true);
  std::vector<int32_t> ids;
  // The ids come out as 1, 2 and 3 because a temporary list counts for itself instead of drawing
  // on the root.
  for (KStringView name : {u"A", u"B", u"C"}) {
    std::unique_ptr<TKDBConfigObject> item = temporary.GetNewObject();
    EXPECT_TRUE(item->ReadTemporary()) << "new items carry the list's flags";
    item->WriteName(name);
    ids.push_back(temporary.Add(std::move(item))->ReadID());
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  std::unique_ptr<TKDBConfigObject> kept = temporary.GetNewObject();
  // A hundred characters pass here, while CheckRename on an ordinary list refuses 81: the length
  // limit is not applied to this temporary item.
  kept->WriteName(KString(100, u'x'));
  kept->WriteID(77);
  EXPECT_EQ(temporary.Add(std::move(kept))->ReadID(), 77);
  EXPECT_EQ(FConfig.ReadLastID(), lastID) << "the root's counter is untouched";
}

TEST_F(ListFixture, CheckRename) {
  TKDBConfigObject* orders = Added(u"Orders");
  Added(u"Dives");
  // Matches Orders itself once case is ignored; without the exception for the object, a rename
  // that only changes the case would be refused as a duplicate.
  EXPECT_NO_THROW(FTables.CheckRename(orders, u"ORDERS")) << "the object itself is skipped";
  EXPECT_NO_THROW(FTables.CheckRename(orders, u"")) << "the list requires no name";
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { FTables.CheckRename(orders, u"dives"); }, &message), 400);
  EXPECT_EQ(message, u"The table Dives already exists in the configuration KDBConfig");
  EXPECT_EQ(ErrorCodeOf([&] { FTables.CheckRename(orders, KString(81, u'a')); }, &message), 406);
  EXPECT_EQ(message, u"Invalid table identifier '" + KString(81, u'a') + u"' in the configuration KDBConfig");
  EXPECT_EQ(orders->ReadName(), u"Orders") << "nothing is renamed here";
}

TEST_F(ListFixture, Lookups) {
  TKDBConfigObject* orders = Added(u"Orders");
  orders->WriteInternalName(u"Orders_File");
  EXPECT_EQ(FTables.FindByName(u"orders  ", false), orders) << "case and trailing blanks do not count";
  EXPECT_EQ(FTables.FindByID(orders->ReadID(), false), orders);
  EXPECT_EQ(FTables.FindByInternalName(u"ORDERS_FILE", false), orders);
  EXPECT_EQ(FTables.FindByName(u"Dives", false), nullptr);
  KString message;
  // The second argument decides what a miss does: false gives null, as above, and true raises
  // error 401.
  EXPECT_EQ(ErrorCodeOf([&] { FTables.FindByID(12, true); }, &message), 401);
  EXPECT_EQ(message, u"The table 12 does not exist in the configuration KDBConfig");
  // This list gets no parent, so its message has no place to name and ends after the object.
  TestTables loose(&FConfig);
  EXPECT_EQ(ErrorCodeOf([&] { loose.FindByName(u"Dives", true); }, &message), 401);
  EXPECT_EQ(message, u"The table Dives does not exist");
}

TEST_F(ListFixture, DeleteAndRemoveNeverFree) {
  TKDBConfigObject* orders = Added(u"Orders");
  TKDBConfigObject* dives = Added(u"Dives");
  Added(u"Judges");
  FTables.Delete(0);
  // Taken over only after the list has let go; wrapping the pointer earlier would leave two owners
  // for one object.
  std::unique_ptr<TKDBConfigObject> deleted(orders);  // the caller frees what it deletes
  EXPECT_EQ(deleted->ReadName(), u"Orders");
  EXPECT_FALSE(deleted->ReadRemoved());
  EXPECT_EQ(dives->ReadPosition(), 0) << "positions close up";

  // Unlike Delete, it finds the item by its pointer and marks it as removed.
  FTables.Remove(dives);
  std::unique_ptr<TKDBConfigObject> removed(dives);
  EXPECT_TRUE(removed->ReadRemoved());
  EXPECT_EQ(Names(), (std::vector<KString>{u"Judges"}));
  EXPECT_EQ(FTables.GetObject(0)->ReadPosition(), 0);
  EXPECT_THROW(FTables.Delete(1), ERangeError);

  TKDBSelectedConfigObjects selection(&FConfig);
  TKDBConfigObject* judges = FTables.GetObject(0);
  selection.Add(judges);
  selection.Add(removed.get());
  selection.Add(judges);
  // The entries are Judges, Dives, Judges. Only the third one goes, which leaves Judges at 0 and
  // Dives at 1.
  selection.Remove(judges);
  ASSERT_EQ(selection.ReadCount(), 2);
  EXPECT_EQ(selection.GetObject(0), judges) << "a selection drops the last entry holding the object";
  EXPECT_EQ(judges->ReadPosition(), 0) << "a selection never renumbers what it points at";
}

// Extract is Delete that hands the item over; ExtractObject is Remove that does. A reference
// list owns nothing to hand over and says so instead of giving out what others own.
TEST_F(ListFixture, ExtractHandsTheItemOver) {
  Added(u"Orders");
  TKDBConfigObject* dives = Added(u"Dives");
  Added(u"Judges");
  std::unique_ptr<TKDBConfigObject> orders = FTables.Extract(0);
  EXPECT_EQ(orders->ReadName(), u"Orders");
  EXPECT_FALSE(orders->ReadRemoved());
  EXPECT_EQ(dives->ReadPosition(), 0) << "positions close up";
  EXPECT_THROW(FTables.Extract(2), ERangeError);

  std::unique_ptr<TKDBConfigObject> removed = FTables.ExtractObject(dives);
  ASSERT_EQ(removed.get(), dives);
  EXPECT_TRUE(removed->ReadRemoved());
  EXPECT_EQ(FTables.ExtractObject(orders.get()), nullptr) << "an item the list no longer holds";
  EXPECT_EQ(Names(), (std::vector<KString>{u"Judges"}));

  TKDBSelectedConfigObjects selection(&FConfig);
  selection.Add(FTables.GetObject(0));
  EXPECT_EQ(ErrorCodeOf([&] { selection.Extract(0); }), 100);
  // Accepting the item would leave it without an owner, since a selection owns nothing.
  EXPECT_EQ(ErrorCodeOf([&] { selection.Add(Item(u"Owned")); }), 100);
  EXPECT_EQ(selection.ReadCount(), 1) << "a refused hand-over leaves the list unchanged";
}

TEST_F(ListFixture, StoredFormSkipsSystemItems) {
  auto system = Item(u"Sys");
  system->WriteSystemObject(true);
  FTables.Add(std::move(system));
  Added(u"Orders", 7);
  TKDBMemoryStream stream(CharacterSetUnicode);
  FTables.Save(stream, false);
  Bytes expected;
  // The count is 1 although the list has two items: it must cover only what is written, or a later
  // Load would expect a record that is not there.
  StoredItem(expected.Int(1), 7, "Orders");
  EXPECT_EQ(StreamBytes(stream), expected.Get());

  TKDBMemoryStream crc(CharacterSetUnicode);
  FTables.Save(crc, true);
  // In the CRC form an item is reduced to its name and one flag; the id 7 is left out.
  EXPECT_EQ(StreamBytes(crc), Bytes().Int(1).Str("Orders").Bool(false).Get());

  TKDBSelectedConfigObjects selection(&FConfig);
  FTables.AddToSelection(&selection);
  TKDBMemoryStream nothing(CharacterSetUnicode);
  selection.Save(nothing, false);
  EXPECT_EQ(nothing.ReadSize(), 0) << "a non-owning list writes nothing";
  EXPECT_EQ(selection.ReadCount(), 2);
}

TEST_F(ListFixture, MergeLoadKeepsIdentityAndOrder) {
  auto system = Item(u"Sys");
  system->WriteSystemObject(true);
  TKDBConfigObject* sys = FTables.Add(std::move(system));
  TKDBConfigObject* seven = Added(u"Seven", 7);
  Added(u"Eight", 8);
  TKDBConfigObject* nine = Added(u"Nine", 9);
  std::vector<KString> removed;
  FConfig.WriteOnObjectRemoved([&](TKDBConfigObject* Object) { removed.push_back(Object->ReadName()); });

  Bytes stored;
  // Against the ids 7, 8 and 9 in the list: 9 and 7 are kept as the same objects but take the
  // stored order, 12 is created, and 8 is removed and reported. The system item has no stored
  // record, so it must survive the load and stay at the front.
  stored.Int(3);
  StoredItem(stored, 9, "Nine");
  StoredItem(stored, 12, "Twelve");
  StoredItem(stored, 7, "Seven");
  auto stream = stored.Stream();
  FTables.Load(*stream);

  EXPECT_EQ(stream->ReadPosition(), stream->ReadSize());
  EXPECT_EQ(Names(), (std::vector<KString>{u"Sys", u"Nine", u"Twelve", u"Seven"}));
  EXPECT_EQ(FTables.GetObject(0), sys);
  EXPECT_EQ(FTables.GetObject(1), nine) << "an object whose id is stored again stays the same object";
  EXPECT_EQ(FTables.GetObject(3), seven);
  EXPECT_EQ(FTables.GetObject(2)->ReadID(), 12);
  EXPECT_EQ(FTables.GetObject(2)->ReadParent(), &FTables);
  for (int32_t index = 0; index < FTables.ReadCount(); ++index)
    EXPECT_EQ(FTables.GetObject(index)->ReadPosition(), index);
  EXPECT_EQ(removed, (std::vector<KString>{u"Eight"}));

  auto empty = Bytes().Int(0).Stream();
  FTables.Load(*empty);
  EXPECT_EQ(Names(), (std::vector<KString>{u"Sys"})) << "a stored empty list leaves only the system items";
}

TEST_F(ListFixture, LoadIntoAnEmptyListAndRefusalOfImpossibleCounts) {
  Bytes stored;
  stored.Int(2);
  StoredItem(stored, 5, "Dives");
  StoredItem(stored, 6, "Orders");
  auto stream = stored.Stream();
  FTables.Load(*stream);
  EXPECT_EQ(Names(), (std::vector<KString>{u"Dives", u"Orders"}));
  EXPECT_EQ(FTables.GetObject(1)->ReadPosition(), 1);
  EXPECT_TRUE(FTables.GetObject(1)->ReadLoaded());

  // Negative, or far more than a stream with a single record can hold. The count has to be
  // rejected before the first item is touched, or the list would be left half loaded.
  for (int32_t count : {-1, 1000000, INT32_MAX}) {
    SCOPED_TRACE(count);
    Bytes corrupt;
    StoredItem(corrupt.Int(count), 5, "Dives");
    auto bad = corrupt.Stream();
    EXPECT_EQ(ErrorCodeOf([&] { FTables.Load(*bad); }), 100);
    EXPECT_EQ(Names(), (std::vector<KString>{u"Dives", u"Orders"})) << "nothing is dropped or created";
  }
}

// A position outside 0 .. Count - 1 is refused even where the list has room (capacity 8 here):
// the slots beyond the count hold nothing a caller may reach.
TEST_F(ListFixture, PositionsOutsideTheCountAreRefused) {
  Added(u"Orders");
  Added(u"Dives");
  // The premise of the test: without spare slots, position 2 would not reach into reserved but
  // unused room.
  ASSERT_GT(FTables.ReadCapacity(), FTables.ReadCount());
  EXPECT_EQ(FTables.GetObject(1)->ReadName(), u"Dives");
  // One before the start, the first free slot, the last slot of the capacity of 8 and the first
  // one outside it.
  for (int32_t position : {-1, 2, 7, 8}) {
    SCOPED_TRACE(position);
    try {
      FTables.GetObject(position);
      ADD_FAILURE() << "position " << position << " was not refused";
    } catch (const ERangeError& error) {
      EXPECT_EQ(error.Message(), u"List index out of bounds (" + IntToKStr(position) + u")");
    }
  }
}

TEST_F(ListFixture, CountSetter) {
  // An owning list fills the new positions with objects of its own making, complete with parent
  // and position.
  FTables.WriteCount(3);
  EXPECT_EQ(FTables.ReadCapacity(), 8);
  for (int32_t index = 0; index < 3; ++index) {
    TKDBConfigObject* item = FTables.GetObject(index);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ReadParent(), &FTables);
    EXPECT_EQ(item->ReadPosition(), index);
  }
  // The 3 items fitted into 8 slots; 9 do not, and the capacity goes to 16 rather than to 9.
  FTables.WriteCount(9);
  EXPECT_EQ(FTables.ReadCapacity(), 16);
  FTables.WriteCount(1);
  EXPECT_EQ(FTables.ReadCount(), 1);
  EXPECT_EQ(FTables.ReadCapacity(), 16) << "capacity never shrinks";
  EXPECT_THROW(FTables.WriteCount(-1), ERangeError);

  TKDBSelectedConfigObjects selection(&FConfig);
  selection.WriteCount(2);
  EXPECT_EQ(selection.GetObject(1), nullptr) << "a non-owning list gets empty slots";
}

TEST_F(ListFixture, UniqueNames) {
  Added(u"CHECK_1");
  Added(u"Check_3");
  // CHECK_1 takes the number 1 in spite of its case, so 2 is the first free number; the gap before
  // Check_3 is used.
  EXPECT_EQ(FTables.GetUniqueName(u"Check_"), u"Check_2");
  KString first = FTables.GetUniqueInternalName(u"My Table.");
  // The first name was not added to the list, yet the second must differ from it, so the result
  // cannot rest on a search of the list alone.
  KString second = FTables.GetUniqueInternalName(u"My Table.");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with(u"My Table_")) << ToUtf8(first);
  EXPECT_TRUE(IsValidObjectName(first));
}

TEST_F(ListFixture, AssignAndCompare) {
  Added(u"Orders");
  Added(u"Dives");
  TestTables copy(&FConfig);
  copy.WriteParent(&FConfig);
  copy.Assign(&FTables, false);
  EXPECT_TRUE(copy.Compare(&FTables, true));
  EXPECT_NE(copy.GetObject(0), FTables.GetObject(0)) << "an owning list copies the items";
  copy.GetObject(1)->WriteDescription(u"changed");
  EXPECT_FALSE(copy.Compare(&FTables, false));
  // Cuts off the item changed above. What is left matches the first table, so the false now comes
  // from the differing counts.
  copy.WriteCount(1);
  EXPECT_FALSE(copy.Compare(&FTables, false));

  TKDBSelectedConfigObjects references(&FConfig);
  TKDBSelectedConfigObjects other(&FConfig);
  references.Assign(&FTables, false);
  other.Assign(&references, false);
  EXPECT_EQ(references.GetObject(1), FTables.GetObject(1)) << "a non-owning list copies the references";
  EXPECT_TRUE(other.Compare(&references, true));
}

TEST_F(ListFixture, FlagsReachOwnedItemsOnly) {
  TKDBConfigObject* orders = Added(u"Orders");
  TKDBSelectedConfigObjects references(&FConfig);
  references.Add(orders);
  // Set on the selection alone; passing flags down to objects it merely points at would change
  // items of another list.
  references.WriteSystemObject(true);
  references.WriteTemporary(true);
  EXPECT_FALSE(orders->ReadSystemObject());
  EXPECT_FALSE(orders->ReadTemporary());
  FTables.WriteTemporaryForSession(true);
  EXPECT_TRUE(orders->ReadTemporaryForSession());
}

TEST(ConfigListSQL, CreateAndDropTextsJoinVisibleItems) {
  TKDBConfig config;
  TestViews views(&config);
  views.WriteParent(&config);
  views.AddView(u"Dives");
  // Stands between the two visible views, so a separator written for it would show up as a stray
  // comma in the joined text.
  views.AddView(u"Hidden")->WriteHidden(true);
  views.AddView(u"Ranking");
  EXPECT_EQ(views.GetCreateSQL(false, false, false), u"CREATE VIEW \"Dives\",\r\nCREATE VIEW \"Ranking\"");
  EXPECT_EQ(views.GetDropSQL(false, false), u"DROP VIEW \"Dives\",\r\nDROP VIEW \"Ranking\"");
}
