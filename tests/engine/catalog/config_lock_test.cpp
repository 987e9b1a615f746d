// Lockable configuration objects: attributes in the stored form from version 2.04 on, the lock
// error texts, every lock type between two sessions on their own descriptors of one lock file,
// and the unit's helpers (storage sizes, name tables, lock slots, flag bits).
#include <gtest/gtest.h>

#include "catalog_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// One session's view of the configuration: its own objects, as every session loads its own.
struct Session {
  // Parents are set before the table exists, because the error texts below walk from the table up
  // to its parent and name "the configuration KDBConfig" from there.
  explicit Session(KStringView TableName) {
    Config.WriteName(u"KDBConfig");
    Tables.WriteParent(&Config);
    std::unique_ptr<TKDBConfigObject> table = Tables.GetNewObject();
    table->WriteName(TableName);
    // Add takes over the unique_ptr and hands back the object. The downcast holds because
    // GetNewObject of TestTables makes a TestTable.
    Table = static_cast<TestTable*>(Tables.Add(std::move(table)));
    // Both sessions use the same slot. The two table objects stand for one table, so their locks
    // have to meet in the lock file.
    Table->Slot = 2;
  }
  TKDBConfig Config;
  // Declared after Config, so it is built from a finished configuration and destroyed before it.
  TestTables Tables{&Config};
  TestTable* Table;  // owned by Tables
};

class LockableFixture : public LockFolderTest {
 protected:
  // Both lock managers must be given this same path, or their locks would never meet.
  KString LockFile() const { return Path(u"KDBConfig.KDBLck"); }
};

}  // namespace

TEST(LockableStream, AttributesAreStoredFromVersion204On) {
  Session session(u"Scores");
  TestTable* table = session.Table;
  // The configuration's version decides the form of the record, so it is set before anything is
  // saved.
  session.Config.WriteVersion(KDBConfigVersion);
  table->WriteAttributes(u"Kind=Results");
  TKDBMemoryStream stream(CharacterSetUnicode);
  table->Save(stream, false);
  Bytes full;
  // Attributes come last, after id, name, description and the two flags. An older record is
  // therefore the same bytes with the end cut off.
  full.Int(table->ReadID()).Str("Scores").Str("").Bool(false).Bool(false).Str("Kind=Results");
  EXPECT_EQ(StreamBytes(stream), full.Get());
  TKDBMemoryStream crc(CharacterSetUnicode);
  table->Save(crc, true);
  EXPECT_EQ(StreamBytes(crc), Bytes().Str("Scores").Bool(false).Get())
      << "attributes are no part of the structure";

  struct Case {
    int64_t version;
    bool readsAttributes;
  };
  // Raw values count ten-thousandths: 20400 is 2.04, the first version with attributes, and 20300
  // is 2.03, just below it.
  for (const Case& c : {Case{20300, false}, Case{20400, true}, Case{20500, true}}) {
    SCOPED_TRACE(c.version);
    session.Config.WriteVersion(Currency::FromRaw(c.version));
    TestTable loaded(&session.Config);
    // The one record written above serves all the cases, so each load starts by rewinding it.
    stream.WritePosition(0);
    loaded.Load(stream);
    EXPECT_EQ(loaded.ReadAttributes(), c.readsAttributes ? u"Kind=Results" : u"");
    // The field left unread takes 28 bytes: a count of 4, then the 12 characters of "Kind=Results"
    // at 2 bytes each.
    EXPECT_EQ(stream.ReadPosition(), c.readsAttributes ? stream.ReadSize() : stream.ReadSize() - 28)
        << "an older record has no attributes field to read";
  }
}

TEST(LockableErrors, TextsNameTheObjectItsParentAndTheAccess) {
  Session session(u"Scores");
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.Table->LockError(ltExclusive); }, &message), 300);
  EXPECT_EQ(message, u"Cannot lock the table Scores in the configuration KDBConfig for exclusive access");
  // This table gets the configuration but no WriteParent call, so the text below ends without "in
  // the configuration KDBConfig".
  TestTable loose(&session.Config);
  loose.WriteName(u"Scratch");
  EXPECT_EQ(ErrorCodeOf([&] { loose.UnlockError(ltRead); }, &message), 301);
  EXPECT_EQ(message, u"Cannot unlock the table Scratch for read access");
}

TEST_F(LockableFixture, LockTypesBetweenTwoSessions) {
  RaceTheClock();
  SharedOSFileManager firstFiles, secondFiles;  // a descriptor each
  Session first(u"Scores"), second(u"Scores");
  TestLockManager firstLocks(&first.Config, &firstFiles, LockFile(), ConfigReadWriteLockCount);
  TestLockManager secondLocks(&second.Config, &secondFiles, LockFile(), ConfigReadWriteLockCount);
  firstLocks.Open();
  secondLocks.Open();
  TestTable* mine = first.Table;
  TestTable* theirs = second.Table;

  // Shared and exclusive.
  EXPECT_TRUE(firstLocks.LockObject(mine, ltShared, -1));
  EXPECT_TRUE(secondLocks.LockObject(theirs, ltShared, -1));
  // Once this lock is gone, the first session's shared lock is the only thing that can refuse the
  // exclusive request below.
  secondLocks.UnlockObject(theirs, ltShared);
  KString message;
  // A lock that cannot be had comes back as exception 300, not as a false result.
  EXPECT_EQ(ErrorCodeOf([&] { secondLocks.LockObject(theirs, ltExclusive, -1); }, &message), 300);
  EXPECT_EQ(message, u"Cannot lock the table Scores in the configuration KDBConfig for exclusive access");
  firstLocks.UnlockObject(mine, ltShared);
  EXPECT_TRUE(secondLocks.LockObject(theirs, ltExclusive, -1));
  EXPECT_TRUE(theirs->Locked(ltExclusive));
  EXPECT_EQ(ErrorCodeOf([&] { firstLocks.LockObject(mine, ltShared, -1); }), 300);
  secondLocks.UnlockObject(theirs, ltExclusive);
  // Also covers the refused exclusive request: had it left a trace in the object's state, the
  // state would not be empty now.
  EXPECT_TRUE(theirs->ReadLockState().Empty());

  // A reader keeps a writer out; the writer's transaction lock is only its own business.
  EXPECT_TRUE(firstLocks.LockObject(mine, ltRead, -1));
  EXPECT_TRUE(secondLocks.LockObject(theirs, ltTransaction, -1));
  // Only the first session's read lock refuses this. The same request succeeds below after that
  // lock is released, with the transaction lock still held.
  EXPECT_EQ(ErrorCodeOf([&] { secondLocks.LockObject(theirs, ltWrite, -1); }, &message), 300);
  EXPECT_EQ(message, u"Cannot lock the table Scores in the configuration KDBConfig for write access");
  firstLocks.UnlockObject(mine, ltRead);
  EXPECT_TRUE(secondLocks.LockObject(theirs, ltWrite, -1));
  EXPECT_EQ(ErrorCodeOf([&] { firstLocks.LockObject(mine, ltRead, -1); }), 300)
      << "and a writer keeps readers out";
  // The second session still holds its transaction lock as well as the write lock at this point.
  EXPECT_EQ(ErrorCodeOf([&] { firstLocks.LockObject(mine, ltTransaction, -1); }), 300);
  secondLocks.UnlockObject(theirs, ltWrite);
  secondLocks.UnlockObject(theirs, ltTransaction);
  EXPECT_TRUE(theirs->ReadLockState().Empty());

  // The configuration's own transaction byte.
  EXPECT_TRUE(firstLocks.LockObject(&first.Config, ltTransaction, -1));
  // Asks the lock file itself, not a manager: the configuration's transaction lock is the single
  // byte at offset 4096.
  EXPECT_FALSE(RangeFree(LockFile(), 4096, 1));
  EXPECT_EQ(ErrorCodeOf([&] { secondLocks.LockObject(&second.Config, ltTransaction, -1); }, &message), 300);
  // The configuration is the root, so its text names no parent.
  EXPECT_EQ(message, u"Cannot lock the configuration KDBConfig for transaction access");
  firstLocks.UnlockObject(&first.Config, ltTransaction);
  EXPECT_TRUE(secondLocks.LockObject(&second.Config, ltTransaction, -1));
  secondLocks.UnlockObject(&second.Config, ltTransaction);
}

TEST(ConfigHelpers, StorageSizesByCharacterSet) {
  struct Case {
    // All six helpers have this signature, so one loop can check them through a pointer.
    int32_t (*helper)(int32_t);
    int32_t ansi, unicode;
  };
  const Case cases[] = {
      {GetMinimumIndexPageSize, 1024, 2048}, {GetDefaultIndexPageSize, 4096, 8192},
      {GetMinimumBlobBlockSize, 64, 128},    {GetDefaultBlobBlockSize, 512, 1024},
      {GetMinimumPublishBlockSize, 64, 128}, {GetDefaultPublishBlockSize, 512, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.helper(CharacterSetAnsi), c.ansi);
    // Each Unicode size is twice the ANSI one, as a character takes two bytes instead of one.
    EXPECT_EQ(c.helper(CharacterSetUnicode), c.unicode);
    // Neither 2 nor -1 is a known character set, and the answer is 0 rather than a fallback size.
    EXPECT_EQ(c.helper(2), 0);
    EXPECT_EQ(c.helper(-1), 0);
  }
}

TEST(ConfigHelpers, NameTablesLockSlotsAndBits) {
  // Names are found in lower and upper case alike. An unknown name gives -1, which
  // GetPrivilegeName below turns into an empty text.
  EXPECT_EQ(GetPrivilegeNumber(u"execute"), 10);
  EXPECT_EQ(GetPrivilegeNumber(u"ALL"), 11);
  EXPECT_EQ(GetPrivilegeNumber(u"Grant"), -1);
  EXPECT_EQ(GetPrivilegeName(7), u"Maintain");
  // The highest number is 11, so 12 is the first one past the end.
  EXPECT_EQ(GetPrivilegeName(12), u"");
  EXPECT_EQ(GetPrivilegeName(-1), u"");
  EXPECT_EQ(LongDayNames[0], u"Monday");
  EXPECT_EQ(ShortMonthNames[11], u"Dec");
  EXPECT_EQ(OrdinalNames[4], u"Last");

  const int32_t used[] = {1, 2, 4, 0, -3, 5000};
  // Slots 1, 2 and 4 are taken, which leaves 3 as the lowest free one. 0, -3 and 5000 count for
  // nothing.
  EXPECT_EQ(GetNewLockSlot(used, MaximumObjectLockSlots), 3) << "slots outside the range are ignored";
  std::vector<int32_t> all(MaximumObjectLockSlots);
  for (int32_t slot = 1; slot <= MaximumObjectLockSlots; ++slot) all[static_cast<size_t>(slot - 1)] = slot;
  // Slots start at 1, so 0 is free to mean that none is left.
  EXPECT_EQ(GetNewLockSlot(all, MaximumObjectLockSlots), 0);
  EXPECT_EQ(GetNewLockSlot(all, MaximumModuleLockSlots), 0);
  EXPECT_EQ(GetNewLockSlot({}, MaximumModuleLockSlots), 1);

  int32_t bits = 0;
  IncludeBit(bits, 0);
  IncludeBit(bits, 31);
  IncludeBit(bits, 32);
  // Bits 0 and 31 give 1 + 0x80000000, and index 32 adds nothing. The cast is needed because bit
  // 31 is the sign bit of an int32_t.
  EXPECT_EQ(static_cast<uint32_t>(bits), 0x80000001U);
  EXPECT_TRUE(IsBitSet(bits, 31));
  EXPECT_FALSE(IsBitSet(bits, 1));
  // -1 has all 32 bits set, so only a check of the index can make bit 40 read as clear.
  EXPECT_FALSE(IsBitSet(-1, 40));

  int32_t number = GetNextUniqueNumber();
  EXPECT_GT(number, 0);
  // Holds only while nothing else in the process draws a number between the two calls.
  EXPECT_EQ(GetNextUniqueNumber(), number + 1);
}
