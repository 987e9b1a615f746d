// The table manager's transactions and undo: a rollback leaves every file byte for byte as it
// was; a commit writes what the same changes write outside a transaction (apart from counters
// and time stamps); a table opened inside a transaction joins it; a failure after the row was
// stored leaves the next write as if it never ran, under every write behaviour; a retried
// trigger attempt never stores a second row; a set-wide change's failed row goes with its
// batch, and its looks and changes find and write each row as they do outside one; row locks
// between sessions are retried and refused.
#include <sys/stat.h>

#include <random>

#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

// The bytes of a table's files with what legitimately differs between two runs cleared: every
// file's update counter, and the row file's time stamp of its last write.
std::vector<ByteVector> Comparable(std::vector<ByteVector> Files) {
  for (ByteVector& file : Files)
    if (file.size() >= 45) PutInt(file, 41, 0);
  if (!Files.empty() && Files[0].size() >= 75) {
    PutInt(Files[0], 67, 0);
    PutInt(Files[0], 71, 0);
  }
  return Files;
}

// A fixed mix of inserts (some with photos), updates and deletes on Scores.
void MixedChanges(RowClient& Client, int32_t Seed, int32_t FirstID) {
  std::mt19937 random(static_cast<uint32_t>(Seed));
  std::vector<int32_t> numbers;
  for (int32_t step = 0; step < 80; ++step) {
    int32_t choice = static_cast<int32_t>(random() % 10);
    if (choice < 6 || numbers.empty()) {
      int32_t id = FirstID + step;
      numbers.push_back(
          Client.Insert(ScoresRow(id, "N" + std::to_string(random() % 40), step,
                                  random() % 3 == 0 ? static_cast<int32_t>(random() % 200) : 0)));
    } else {
      size_t at = random() % numbers.size();
      if (choice < 9) {
        std::string name = "U" + std::to_string(random() % 40);
        Client.Update(numbers[at], [&](TKDBRowsetRowValues& Values) {
          Values.GetValue(ColName)->WriteAsString(FromUtf8(name));
        });
      } else {
        Client.Delete(numbers[at]);
        numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }
}

class TransactionTest : public TableManagerTest {
 protected:
  std::unique_ptr<TableSession> SessionIn(const std::string& Sub, int64_t MaximumFileSize = INT64_MAX) {
    std::string folder = FScratch / Sub;
    ::mkdir(folder.c_str(), 0700);
    return std::make_unique<TableSession>(FromUtf8(folder + "/"), BuildScores, CharacterSetAnsi,
                                          MaximumFileSize);
  }
  // Owner's lock of the row at Number as the table stores it now (Keep: kept for the
  // transaction when let go inside it).
  static bool LockOnce(TKDBTableManager& Table, TKDBBaseObject& Owner, int32_t Number, bool Keep) {
    RowDraft row(Table);
    RowClient(Table).Load(Number, row);
    return Table.LockAndRefresh(&Owner, Number, row.Row->ReadVersion(), row.Row->ReadUpdateCounter(),
                                row[0].ReadAsInteger(), false, false, Keep);
  }
  std::vector<ByteVector> FilesIn(const std::string& Sub) {
    KString folder = FromUtf8(FScratch / Sub) + u"/";
    return {ReadDiskFile(folder + u"Scores.KDBTbl"), ReadDiskFile(folder + u"Scores.KDBIdx"),
            ReadDiskFile(folder + u"Scores.KDBBlb")};
  }
};

TEST_F(TransactionTest, RollbackLeavesEveryFileByteForByteAsItWas) {
  auto session = NewSession();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  MixedChanges(client, 1, 1);
  std::vector<ByteVector> before = DiskFiles();
  std::map<int32_t, std::string> rows = StoredRows(manager);
  session->StartTransaction();
  MixedChanges(client, 2, 1000);
  EXPECT_EQ(DiskFiles(), before) << "nothing reaches the disk before the commit";
  EXPECT_NE(StoredRows(manager), rows) << "the session sees its own changes";
  session->Rollback();
  EXPECT_EQ(DiskFiles(), before);
  EXPECT_EQ(StoredRows(manager), rows);
  ExpectRowsAndIndexesAgree(manager);
  EXPECT_EQ(DiskFiles(), before);
}

TEST_F(TransactionTest, CommitWritesWhatTheSameChangesWriteOutsideATransaction) {
  {
    auto direct = SessionIn("direct");
    RowClient client(direct->Open(u"Scores"));
    MixedChanges(client, 3, 1);
  }
  {
    auto transacted = SessionIn("transacted");
    RowClient client(transacted->Open(u"Scores"));
    transacted->StartTransaction();
    MixedChanges(client, 3, 1);
    transacted->Commit();
  }
  EXPECT_EQ(Comparable(FilesIn("transacted")), Comparable(FilesIn("direct")));
}

TEST_F(TransactionTest, ATransactionOutgrowingItsCacheBudgetIsRefusedAndRollsBack) {
  auto session = NewSession();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  client.Insert(ScoresRow(1, "Before", 1));
  std::vector<ByteVector> before = DiskFiles();
  session->Services.TransactionCacheBudget = 64 * 1024;
  session->StartTransaction();
  int32_t stored = 0;
  std::pair<int32_t, TKDBErrorReason> failure{0, erNone};
  for (int32_t id = 2; failure.first == 0 && id < 5000; ++id) {
    try {
      client.Insert(ScoresRow(id, std::string(28, 'x'), id, 100));
      ++stored;
    } catch (const EKDBException& error) {
      failure = {error.ErrorCode(), error.ReadReason()};
    }
  }
  EXPECT_EQ(failure.first, 407);
  EXPECT_EQ(failure.second, erTransactionTooLarge);
  EXPECT_EQ(manager.ReadRowCount(), stored + 1) << "the refused change was undone, the earlier ones stay";
  ExpectRowsAndIndexesAgree(manager);
  session->Rollback();
  EXPECT_EQ(DiskFiles(), before);
  EXPECT_EQ(manager.ReadRowCount(), 1);
}

// A table's files are written only under its write lock, taken by the outermost holder of its
// transaction lock: a lone insert, update or delete writes at once, holding it while it writes
// and not after; the changes of a batch, set-wide or not, write nothing until the batch ends or
// flushes (a set change's rows in between), whose writes hold it too; and once the batch ended
// no count of its transaction lock is left behind.
TEST_F(TransactionTest, FilesAreWrittenOnlyUnderTheTablesWriteLock) {
  auto session = SessionIn("writelock");
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  for (int32_t id = 1; id <= 3; ++id) client.Insert(ScoresRow(id, "N" + std::to_string(id), id));
  auto writeLocked = [&] { return manager.ReadBaseTable()->ReadLockState().Contains(lsWriteLocked); };
  int32_t writes = 0, unlocked = 0;
  os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
    if (Operation == os::opWrite && Path.find(u"Scores.") != KStringView::npos) {
      ++writes;
      if (!writeLocked()) ++unlocked;
    }
    return 0;
  });
  struct TInjectorReset {
    ~TInjectorReset() { os::SetFaultInjector(nullptr); }
  } reset;
  auto rename = [](const char* Name) {
    return [Name](TKDBRowsetRowValues& Values) { Values.GetValue(ColName)->WriteAsString(FromUtf8(Name)); };
  };
  // Batch: the change runs inside a batch, ended after the check that it wrote nothing (unless
  // the change flushes the batch itself).
  struct Step {
    const char* What;
    bool Batch;
    bool SetChange;
    bool Flushes;
    std::function<void()> Change;
  } steps[] = {
      {"insert", false, false, false, [&] { client.Insert(ScoresRow(10, "Ten", 10)); }},
      {"update", false, false, false, [&] { client.Update(1, rename("One")); }},
      {"delete", false, false, false, [&] { client.Delete(2); }},
      {"batch", true, false, false,
       [&] {
         client.Insert(ScoresRow(11, "Eleven", 11));
         client.Update(1, rename("Uno"));
       }},
      {"set change flushed between its rows", true, true, true,
       [&] {
         client.Update(1, rename("Un"));
         client.Update(3, rename("Trois"));
         manager.FlushBatchUpdate();
         client.Update(1, rename("Une"));
       }},
      {"set change", true, true, false,
       [&] {
         client.Update(1, rename("Eins"));
         client.Update(3, rename("Drei"));
         client.Delete(1);
       }},
      {"set change of inserts flushed between its rows", true, true, true,
       [&] {
         client.Insert(ScoresRow(12, "Twelve", 12));
         client.Insert(ScoresRow(13, "Thirteen", 13));
         manager.FlushBatchUpdate();
         client.Insert(ScoresRow(14, "Fourteen", 14));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.What);
    writes = unlocked = 0;
    if (step.Batch) manager.BeginBatchUpdate();
    if (step.SetChange) manager.BeginSetChange();
    step.Change();
    if (step.SetChange) manager.EndSetChange();
    if (step.Batch) {
      if (!step.Flushes) {
        EXPECT_EQ(writes, 0) << "a batch's changes wait for its end";
      }
      manager.EndBatchUpdate();
    }
    EXPECT_GT(writes, 0);
    EXPECT_EQ(unlocked, 0) << "every write holds the write lock";
    EXPECT_FALSE(writeLocked()) << "and gives it back";
    EXPECT_EQ(manager.ReadBaseTable()->ReadTransactionLockCount(), 0) << "no count of the lock stays";
  }
  EXPECT_EQ(StoredRows(manager).size(), 6u);
  ExpectRowsAndIndexesAgree(manager);
}

// A set change's new row goes without a statement of its own only where its batch undoes its
// rows. A table whose changes keep no before-images (a query's result while it fills) gives each
// row's operation a statement instead: a row its key refuses hands back the row id and version
// it was given, and the next row takes them.
TEST_F(TransactionTest, ARowRefusedInASetChangeWithoutStatementUndoHandsBackItsNumbers) {
  auto session = SessionIn("undo-off");
  TKDBTableManager& manager = session->Open(u"Scores");
  TKDBRowsetManager& rows = *manager.GetRowsetManager();
  RowClient client(manager);
  manager.WriteStatementUndo(false);
  manager.BeginBatchUpdate();
  manager.BeginSetChange();
  client.Insert(ScoresRow(1, "One", 1));
  const int32_t rowID = rows.ReadLastRowID(), version = rows.ReadLastVersion();
  EXPECT_NE(ErrorCodeOf([&] { client.Insert(ScoresRow(1, "Again", 2)); }), 0) << "the key refuses it";
  EXPECT_EQ(rows.ReadLastRowID(), rowID);
  EXPECT_EQ(rows.ReadLastVersion(), version);
  client.Insert(ScoresRow(2, "Two", 2));
  manager.EndSetChange();
  manager.EndBatchUpdate();
  manager.WriteStatementUndo(true);
  EXPECT_EQ(rows.ReadLastRowID(), rowID + 1);
  EXPECT_EQ(StoredRows(manager).size(), 2u);
  ExpectRowsAndIndexesAgree(manager);
}

// A set-wide change in its batch writes its rows without a statement each: a row that fails
// once its change is in the cache (every key moved, the row stored; the budget is checked last)
// is taken back by the batch's abort with the rows before it, and the table then changes and
// deletes those rows as stored, its keys in step. Inside a transaction, where no batch opens,
// the failed row alone is undone and the rows before it stay until the rollback.
TEST_F(TransactionTest, ASetChangeFailingAtARowIsTakenBackWholeByItsBatch) {
  constexpr int32_t Rows = 60;
  // Long names split the name index's pages: the cache grows as the rows change.
  auto renamed = [](int32_t ID) { return std::string(24, 'z') + std::to_string(ID); };
  auto rename = [&](TKDBRowsetRowValues& Values) {
    Values.GetValue(ColName)->WriteAsString(FromUtf8(renamed(Values.GetValue(ColID)->ReadAsInteger())));
  };
  auto renamedRow = [&](int32_t ID) {
    return std::to_string(ID) + "/" + renamed(ID) + "/" + std::to_string(ID) + "/0";
  };
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "inside a transaction" : "in a batch");
    auto session = SessionIn(transaction ? "transaction" : "batch");
    TKDBTableManager& manager = session->Open(u"Scores");
    RowClient client(manager);
    for (int32_t id = 1; id <= Rows; ++id) client.Insert(ScoresRow(id, "N" + std::to_string(id), id));
    const std::vector<ByteVector> before = FilesIn(transaction ? "transaction" : "batch");
    const std::map<int32_t, std::string> stored = StoredRows(manager);
    int64_t held = 0;
    for (TKDBTableFileManager* file : std::initializer_list<TKDBTableFileManager*>{
             manager.GetRowsetManager(), manager.GetIndexManager(), manager.GetBlobManager()})
      held += static_cast<int64_t>(file->ReadBufferCount()) * file->ReadBufferSize();
    // Refused at the first row that adds an index page.
    session->Services.TransactionCacheBudget = held + 512;
    if (transaction) session->StartTransaction();
    manager.BeginBatchUpdate();
    manager.BeginSetChange();
    int32_t changed = 0;
    int32_t code = 0;
    for (int32_t number = 1; code == 0 && number <= Rows; ++number) {
      code = ErrorCodeOf([&] { client.Update(number, rename); });
      if (code == 0) ++changed;
    }
    manager.EndSetChange();
    manager.AbortBatchUpdate();
    ASSERT_EQ(code, 407);
    ASSERT_GT(changed, 0) << "rows before the failed one were changed";
    std::map<int32_t, std::string> expected = stored;
    if (transaction) {
      for (int32_t number = 1; number <= changed; ++number) expected[number] = renamedRow(number);
      EXPECT_EQ(StoredRows(manager), expected) << "only the failed row was undone";
      ExpectRowsAndIndexesAgree(manager);
      session->Rollback();
      expected = stored;
    }
    EXPECT_EQ(StoredRows(manager), expected);
    ExpectRowsAndIndexesAgree(manager);
    EXPECT_EQ(FilesIn(transaction ? "transaction" : "batch"), before);

    session->Services.TransactionCacheBudget = DefaultTransactionCacheBudget;
    const int32_t failed = changed + 1;
    EXPECT_TRUE(client.Update(failed, rename));
    EXPECT_TRUE(client.Delete(changed));
    expected[failed] = renamedRow(failed);
    expected.erase(changed);
    EXPECT_EQ(StoredRows(manager), expected);
    ExpectRowsAndIndexesAgree(manager);
  }
}

// Inside a set change a row's look reads its state where the row lies in the cache, the row
// navigator standing on another row; each state is found as the look outside one finds it: the
// row as read, another RowID (1012), another version or a deleted row (1007), a moved update
// counter (1008 when the check is forced, else nothing), a number past the file's end (1007).
TEST_F(TransactionTest, ALookInsideASetChangeFindsEachRowStateAsOutsideOne) {
  struct Case {
    const char* Name;
    int32_t Row;  // 1-based among the six inserted; 0: past the file's end
    int32_t VersionOffset, CounterOffset, RowIDOffset;
    bool Force;
    int32_t Code;  // 0: locked
  };
  const Case cases[] = {
      {"as read", 2, 0, 0, 0, false, 0},
      {"another RowID", 3, 0, 0, 1, false, 1012},
      {"another version", 5, 1, 0, 0, false, 1007},
      {"deleted", 4, 0, 0, 0, false, 1007},
      {"counter moved, forced", 6, 0, -1, 0, true, 1008},
      {"counter moved, not forced", 6, 0, -1, 0, false, 0},
      {"past the end", 0, 0, 0, 0, false, 1007},
  };
  for (bool setChange : {false, true}) {
    SCOPED_TRACE(setChange ? "inside a set change" : "outside");
    auto session = SessionIn(setChange ? "look-set" : "look-plain");
    TKDBTableManager& manager = session->Open(u"Scores");
    RowClient client(manager);
    std::vector<int32_t> numbers;
    for (int32_t id = 1; id <= 6; ++id)
      numbers.push_back(client.Insert(ScoresRow(id, "L" + std::to_string(id), id)));
    ASSERT_TRUE(client.Delete(numbers[3]));
    if (setChange) {
      manager.BeginBatchUpdate();
      manager.BeginSetChange();
    }
    TKDBBaseObject owner;
    for (const Case& each : cases) {
      SCOPED_TRACE(each.Name);
      const int32_t number = each.Row > 0 ? numbers[static_cast<size_t>(each.Row - 1)] : numbers.back() + 3;
      RowDraft row(manager);
      if (each.Row > 0) client.Load(number, row);
      const int32_t version = each.Row > 0 ? row.Row->ReadVersion() : 1;
      const int32_t counter = each.Row > 0 ? row.Row->ReadUpdateCounter() : 1;
      const int32_t rowID = each.Row > 0 ? row[0].ReadAsInteger() : 1;
      manager.GotoRowNumber(numbers[0]);
      const int32_t code = ErrorCodeOf([&] {
        manager.LockAndRefresh(&owner, number, version + each.VersionOffset, counter + each.CounterOffset,
                               rowID + each.RowIDOffset, false, each.Force, false);
      });
      EXPECT_EQ(code, each.Code);
      if (code == 0) manager.Unlock(number);
      EXPECT_EQ(manager.ReadRowLocks().ReadCount(), 0) << "a refused row is let go";
    }
    if (setChange) {
      manager.EndSetChange();
      manager.EndBatchUpdate();
    }
  }
}

// A row a set change's walk has just read is locked as read, without a look, only while nothing
// has written the table since: after the session's own change of that row (or of another) the
// lock looks at the row and finds it as it stands (its update counter moved: 1008 with the check
// forced), and a row other than the walked one is looked at as always.
TEST_F(TransactionTest, AWalkedRowIsLockedAsReadOnlyWhileTheTableIsUnwritten) {
  struct Case {
    const char* Name;
    int32_t Walked;   // the row noted as read, 1-based among the three inserted
    int32_t Changed;  // the row changed after the note; 0: none
    int32_t Locked;   // the row locked with the fields read before the change
    int32_t Code;
  };
  const Case cases[] = {
      {"nothing written since", 1, 0, 1, 0},
      {"the walked row changed since", 2, 2, 2, 1008},
      {"another row changed since", 3, 1, 3, 0},
      {"another row locked", 1, 3, 3, 1008},
  };
  auto session = SessionIn("walked");
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  std::vector<int32_t> numbers;
  for (int32_t id = 1; id <= 4; ++id)
    numbers.push_back(client.Insert(ScoresRow(id, "W" + std::to_string(id), id)));
  manager.BeginBatchUpdate();
  manager.BeginSetChange();
  TKDBBaseObject owner;
  int32_t points = 100;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.Name);
    auto numberOf = [&](int32_t Row) { return numbers[static_cast<size_t>(Row - 1)]; };
    RowDraft walked(manager), locked(manager);
    client.Load(numberOf(each.Walked), walked);
    client.Load(numberOf(each.Locked), locked);
    manager.NoteWalkedRow(numberOf(each.Walked), walked.Row->ReadVersion(), walked.Row->ReadUpdateCounter(),
                          walked[0].ReadAsInteger());
    if (each.Changed > 0) {
      ASSERT_TRUE(client.Update(numberOf(each.Changed), [&](TKDBRowsetRowValues& Values) {
        Values.GetValue(ColPoints)->WriteAsInteger(++points);
      }));
    }
    // The navigator elsewhere: a look in the cache, not a move onto the row.
    manager.GotoRowNumber(numbers.back());
    const int32_t code = ErrorCodeOf([&] {
      manager.LockAndRefresh(&owner, numberOf(each.Locked), locked.Row->ReadVersion(),
                             locked.Row->ReadUpdateCounter(), locked[0].ReadAsInteger(), false, true, false);
    });
    EXPECT_EQ(code, each.Code);
    if (code == 0) manager.Unlock(numberOf(each.Locked));
  }
  manager.EndSetChange();
  manager.EndBatchUpdate();
}

// The same row changes, one after another, outside a set change and inside one, on a table that
// publishes its changes and on one that does not: the rows, every index and the log come out
// alike. Among them a row whose indexed name changes twice running and again after a change of
// another column, and changes whose new value is the stored row's own or another row's (the row
// navigator standing on that other row): the log holds a record exactly for each real change.
TEST_F(TransactionTest, ChangesInsideASetChangeKeepKeysAndLogAsOutsideOne) {
  struct Step {
    int32_t Row;       // 1-based among the five inserted
    int32_t StandOn;   // the row the row navigator is put on first; 0: left where it is
    const char* Name;  // the new Name; nullptr: unchanged
    int32_t Points;    // the new Points; -1: unchanged
    bool Logged;       // a published table logs the change
  };
  const Step steps[] = {
      {2, 0, "B2", -1, true},     {2, 0, "C2", -1, true},     {3, 1, nullptr, 10, true},
      {5, 0, nullptr, 50, false}, {2, 0, nullptr, 21, true},  {2, 0, "D2", -1, true},
      {4, 4, "E4", -1, true},     {4, 2, nullptr, 40, false},
  };
  for (bool published : {false, true}) {
    std::vector<std::map<int32_t, std::string>> results;
    for (bool setChange : {false, true}) {
      SCOPED_TRACE(std::string(published ? "published" : "not published") +
                   (setChange ? ", inside a set change" : ", outside"));
      const std::string folder =
          FScratch / (std::string(published ? "pub-" : "plain-") + (setChange ? "set" : "row"));
      ::mkdir(folder.c_str(), 0700);
      TableSession session(
          FromUtf8(folder + "/"),
          [&](TableBuilder& Build) {
            BuildScores(Build);
            Build.Current()->WriteIsPublished(published);
          },
          CharacterSetAnsi, INT64_MAX);
      TKDBTableManager& manager = session.Open(u"Scores");
      RowClient client(manager);
      std::vector<int32_t> numbers;
      for (int32_t id = 1; id <= 5; ++id)
        numbers.push_back(client.Insert(ScoresRow(id, "N" + std::to_string(id), id * 10)));
      TKDBPublishedUpdatesManager* log = published ? manager.GetPublishedUpdatesManager() : nullptr;
      if (setChange) {
        manager.BeginBatchUpdate();
        manager.BeginSetChange();
      }
      for (const Step& step : steps) {
        SCOPED_TRACE("row " + std::to_string(step.Row) +
                     (step.Name ? std::string(" name ") + step.Name : "") + " points " +
                     std::to_string(step.Points));
        if (step.StandOn > 0) manager.GotoRowNumber(numbers[static_cast<size_t>(step.StandOn - 1)]);
        const int32_t records = log ? log->ReadLastNumber() : 0;
        ASSERT_TRUE(
            client.Update(numbers[static_cast<size_t>(step.Row - 1)], [&](TKDBRowsetRowValues& Values) {
              if (step.Name) Values.GetValue(ColName)->WriteAsString(FromUtf8(step.Name));
              if (step.Points >= 0) Values.GetValue(ColPoints)->WriteAsInteger(step.Points);
            }));
        if (log) {
          EXPECT_EQ(log->ReadLastNumber() > records, step.Logged);
        }
      }
      if (setChange) {
        manager.EndSetChange();
        manager.EndBatchUpdate();
      }
      ExpectRowsAndIndexesAgree(manager);
      results.push_back(StoredRows(manager));
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[0].at(2), "2/D2/21/0");
  }
}

// What an insert may write into its caller's values (the RowID, modified marks), as text.
std::string ValuesState(TKDBRowsetRowValues& Values) {
  std::string state;
  for (int32_t position = 0; position < Values.ReadCount(); ++position) {
    TKDBRowValue* value = Values.GetValue(position);
    state += value->ReadModified() ? "*" : " ";
    if (value->ReadColumn().ReadDataType() == DataTypeLargeObject)
      state += value->ReadNull() ? "-" : "blob";
    else
      state += value->ReadNull() ? std::string("-") : ToUtf8(value->ReadAsString());
    state += "|";
  }
  return state;
}

// An insert refused before its row is stored (a duplicate key) or after its row and keys are
// in the cache (the transaction's budget): the table is as before, the caller's values are as
// given, and the same values inserted again once the cause is gone store one row.
TEST_F(TransactionTest, ARefusedInsertLeavesTheTableAndTheCallersValuesAsTheyWere) {
  struct TCase {
    const char* Name;
    bool Transaction;
    bool Budget;  // refused by the budget, else by the primary key
  };
  const TCase cases[] = {{"duplicate key", false, false},
                         {"duplicate key in a transaction", true, false},
                         {"budget in a transaction", true, true}};
  int32_t folder = 0;
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    auto session = SessionIn("refused" + std::to_string(++folder));
    TKDBTableManager& manager = session->Open(u"Scores");
    RowClient client(manager);
    client.Insert(ScoresRow(1, "First", 1));
    if (test.Transaction) session->StartTransaction();
    std::map<int32_t, std::string> stored = StoredRows(manager);
    RowDraft draft(manager);
    int32_t code = 0;
    int32_t id = test.Budget ? 2 : 1;
    if (test.Budget) session->Services.TransactionCacheBudget = 32 * 1024;
    for (; code == 0 && id < 5000; ++id) {
      draft.Values->Clear();
      ScoresRow(id, std::string(28, static_cast<char>('a' + id % 26)), id, 100)(*draft.Values);
      stored = StoredRows(manager);
      const std::string given = ValuesState(*draft.Values);
      int32_t number = 0, version = 0, counter = 0;
      code = ErrorCodeOf([&] { manager.Insert(*draft.Values, number, version, counter, false); });
      if (code != 0) {
        EXPECT_EQ(ValuesState(*draft.Values), given) << "the caller's values are as given";
      }
    }
    --id;
    ASSERT_EQ(code, test.Budget ? 407 : 1004) << "refused";
    EXPECT_EQ(StoredRows(manager), stored);
    ExpectRowsAndIndexesAgree(manager);

    session->Services.TransactionCacheBudget = DefaultTransactionCacheBudget;
    if (!test.Budget) {
      id = 5000;
      draft.Values->GetValue(ColID)->WriteAsInteger(id);
    }
    int32_t number = 0, version = 0, counter = 0;
    manager.Insert(*draft.Values, number, version, counter, false);
    EXPECT_FALSE(draft.Values->GetValue(0)->ReadNull()) << "the row got its RowID";
    stored[number] = std::to_string(id) + "/" +
                     std::string(28, static_cast<char>('a' + (test.Budget ? id : 1) % 26)) + "/" +
                     std::to_string(test.Budget ? id : 1) + "/100";
    EXPECT_EQ(StoredRows(manager), stored);
    ExpectRowsAndIndexesAgree(manager);
    if (test.Transaction) session->Commit();
    EXPECT_EQ(StoredRows(manager), stored);
  }
}

TEST_F(TransactionTest, ATableOpenedInsideATransactionJoinsIt) {
  auto session = NewSession();
  session->Open(u"Scores");
  session->Close(u"Scores");
  std::vector<ByteVector> before = DiskFiles();
  session->StartTransaction();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  client.Insert(ScoresRow(1, "Late", 1));
  EXPECT_EQ(DiskFiles(), before);
  EXPECT_TRUE(manager.ReadKeepOpen()) << "kept open with its unwritten changes";
  session->Rollback();
  EXPECT_TRUE(StoredRows(manager).empty());
  EXPECT_EQ(DiskFiles(), before);
}

// Inserts rows until the index file cannot grow any more; the refused insert had stored its row
// (and some keys) before the index refused a page. The next change, and the files it writes,
// must be as if the refused insert never ran.
TEST_F(TransactionTest, AFailureAfterTheRowWasStoredIsUndoneUnderEachWriteBehaviour) {
  const int64_t limit = 8192 + 6 * 1024;  // the index file's header and six pages
  for (int32_t behaviour = 0; behaviour < 3; ++behaviour) {
    SCOPED_TRACE("write behaviour " + std::to_string(behaviour));
    std::string failing = "failing" + std::to_string(behaviour), clean = "clean" + std::to_string(behaviour);
    TKDBLockType lock = behaviour == 1 ? ltExclusive : ltShared;
    int32_t stored = 0;
    {
      auto session = SessionIn(failing, limit);
      TKDBTableManager& manager = session->Open(u"Scores", lock);
      EXPECT_EQ(manager.GetIndexManager()->ReadWriteBehavior(), behaviour == 1 ? wbWhenFull : wbNormal);
      if (behaviour == 2) session->StartTransaction();
      RowClient client(manager);
      int32_t code = 0;
      for (int32_t id = 1; code == 0 && id < 1000; ++id) {
        code = ErrorCodeOf(
            [&] { client.Insert(ScoresRow(id, std::string(25, static_cast<char>('a' + id % 26)), id)); });
        if (code == 0) ++stored;
      }
      ASSERT_EQ(code, 407) << "the index file filled up";
      EXPECT_EQ(manager.ReadRowCount(), stored);
      ExpectRowsAndIndexesAgree(manager);
      client.Update(1, [](TKDBRowsetRowValues& Values) { Values.GetValue(ColPoints)->WriteAsInteger(-1); });
      if (behaviour == 2) session->Commit();
    }
    {
      auto session = SessionIn(clean, limit);
      TKDBTableManager& manager = session->Open(u"Scores", lock);
      if (behaviour == 2) session->StartTransaction();
      RowClient client(manager);
      for (int32_t id = 1; id <= stored; ++id)
        client.Insert(ScoresRow(id, std::string(25, static_cast<char>('a' + id % 26)), id));
      client.Update(1, [](TKDBRowsetRowValues& Values) { Values.GetValue(ColPoints)->WriteAsInteger(-1); });
      if (behaviour == 2) session->Commit();
    }
    EXPECT_EQ(Comparable(FilesIn(failing)), Comparable(FilesIn(clean)));
  }
}

void BuildScoresWithTriggers(TableBuilder& Build) {
  BuildScores(Build);
  Build.Trigger(u"AfterInsert", TriggerTimeAfter, TriggerTypeInsert);
  Build.Trigger(u"OnError", TriggerTimeError, TriggerTypeInsert);
}

TEST_F(TransactionTest, ARetriedTriggerAttemptStoresOneRow) {
  auto session = NewSession(BuildScoresWithTriggers);
  int32_t failures = 1;
  session->Services.Bodies["AfterInsert"] = [&](const TKDBTriggerRun&, TKDBTriggerOutcome&) {
    if (failures-- > 0) throw EKDBException(1004, u"refused once");
  };
  session->Services.Bodies["OnError"] = [](const TKDBTriggerRun&, TKDBTriggerOutcome& Outcome) {
    Outcome.Retry = true;
  };
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  EXPECT_GT(client.Insert(ScoresRow(1, "Once", 1, 100)), 0);
  EXPECT_EQ(StoredRows(manager), (std::map<int32_t, std::string>{{1, "1/Once/1/100"}}));
  ExpectRowsAndIndexesAgree(manager);
  // An attempt that keeps failing ends with its own error after RowLockRetries + 1 attempts,
  // with nothing of it stored.
  session->Services.RowLockRetries = 2;
  failures = 100;
  EXPECT_EQ(ErrorCodeOf([&] { client.Insert(ScoresRow(2, "Never", 2, 100)); }), 1004);
  EXPECT_EQ(failures, 97);
  EXPECT_EQ(StoredRows(manager).size(), 1u);
  ExpectRowsAndIndexesAgree(manager);
}

TEST_F(TransactionTest, ARowHeldByAnotherSessionIsTriedRetriesPlusOneTimes) {
  auto first = NewSession();
  auto second = NewSession();
  TKDBTableManager& mine = first->Open(u"Scores");
  int32_t number = RowClient(mine).Insert(ScoresRow(1, "Held", 1));
  RowDraft row(mine);
  RowClient(mine).Load(number, row);
  TKDBBaseObject cursor, other;
  EXPECT_TRUE(mine.LockAndRefresh(&cursor, number, row.Row->ReadVersion(), row.Row->ReadUpdateCounter(),
                                  row[0].ReadAsInteger(), false, false, false));
  EXPECT_FALSE(mine.LockAndRefresh(&cursor, number, row.Row->ReadVersion(), row.Row->ReadUpdateCounter(),
                                   row[0].ReadAsInteger(), false, false, false))
      << "already locked by the same owner";
  EXPECT_EQ(ErrorCodeOf([&] {
              mine.LockAndRefresh(&other, number, row.Row->ReadVersion(), row.Row->ReadUpdateCounter(),
                                  row[0].ReadAsInteger(), false, false, false);
            }),
            1005);
  TKDBTableManager& theirs = second->Open(u"Scores");
  second->Services.RowLockRetries = 3;
  second->Services.RowLockWait = 7;
  KString message;
  EXPECT_EQ(ErrorCodeOf(
                [&] {
                  theirs.LockAndRefresh(&other, number, row.Row->ReadVersion(), row.Row->ReadUpdateCounter(),
                                        row[0].ReadAsInteger(), false, false, false);
                },
                &message),
            1005);
  EXPECT_EQ(message, u"Cannot lock the row in the table Scores");
  EXPECT_EQ(second->Services.Sleeps, (std::vector<int32_t>{7, 7, 7, 7})) << "a wait after every failed try";
  mine.Unlock(number);
  EXPECT_TRUE(theirs.LockAndRefresh(&other, number, row.Row->ReadVersion(), row.Row->ReadUpdateCounter(),
                                    row[0].ReadAsInteger(), false, false, false));
  theirs.UnlockAll(nullptr);
}

TEST_F(TransactionTest, RowsLetGoInsideATransactionStayHeldUntilItEnds) {
  auto first = NewSession();
  auto second = NewSession();
  TKDBTableManager& mine = first->Open(u"Scores");
  std::vector<int32_t> numbers;
  for (int32_t id = 1; id <= 3; ++id) numbers.push_back(RowClient(mine).Insert(ScoresRow(id, "Kept", id)));
  TKDBTableManager& theirs = second->Open(u"Scores");
  second->Services.RowLockRetries = 0;
  auto lockOnce = [](TKDBTableManager& table, TKDBBaseObject& owner, int32_t number) {
    return LockOnce(table, owner, number, true);
  };
  TKDBBaseObject cursor, later, other;
  first->StartTransaction();
  // Out of row order, so that a row is parked both after and before the rows parked already.
  for (size_t at : {size_t{1}, size_t{2}, size_t{0}}) {
    ASSERT_TRUE(lockOnce(mine, cursor, numbers[at]));
    mine.Unlock(numbers[at]);
  }
  EXPECT_EQ(mine.ReadRowLocks().ReadCount(), 0);
  EXPECT_EQ(mine.ReadTransactionRowLocks().ReadCount(), 3);
  // Taken again by another owner of this session and let go again: still parked, still held.
  ASSERT_TRUE(lockOnce(mine, later, numbers[1]));
  mine.Unlock(numbers[1]);
  EXPECT_EQ(mine.ReadTransactionRowLocks().ReadCount(), 3);
  for (int32_t number : numbers) EXPECT_EQ(ErrorCodeOf([&] { lockOnce(theirs, other, number); }), 1005) << number;
  first->Commit();
  EXPECT_EQ(mine.ReadTransactionRowLocks().ReadCount(), 0);
  for (int32_t number : numbers) EXPECT_TRUE(lockOnce(theirs, other, number)) << number;
  theirs.UnlockAll(nullptr);
}

// A change of more rows than the threshold locks the table's rows as one range; the rows it
// lets go inside the transaction are parked without a lock object each, and stay held as the
// others do: taken back by any owner (and kept for the transaction again), refused to another
// session, given back with the range when the transaction ends.
TEST_F(TransactionTest, RowsLetGoInsideAnEscalatedRangeStayHeldUntilItEnds) {
  auto first = NewSession();
  auto second = NewSession();
  TKDBTableManager& mine = first->Open(u"Scores");
  const int32_t rows = RowLockEscalationThreshold + 5;
  std::vector<int32_t> numbers;
  for (int32_t id = 1; id <= rows; ++id) numbers.push_back(RowClient(mine).Insert(ScoresRow(id, "Kept", id)));
  TKDBTableManager& theirs = second->Open(u"Scores");
  second->Services.RowLockRetries = 0;
  auto lockOnce = LockOnce;
  TKDBBaseObject cursor, later, other;
  first->StartTransaction();
  mine.PrepareRowLocks(rows);
  ASSERT_TRUE(mine.ReadRowLocksEscalated());
  // Out of row order, across a word of the parked bits.
  const std::vector<size_t> parked = {size_t{7}, static_cast<size_t>(rows - 1), size_t{0}, size_t{64},
                                      size_t{63}};
  for (size_t at : parked) {
    ASSERT_TRUE(lockOnce(mine, cursor, numbers[at], true));
    mine.Unlock(numbers[at]);
  }
  EXPECT_EQ(mine.ReadRowLocks().ReadCount(), 0);
  EXPECT_EQ(mine.ReadTransactionRowLocks().ReadCount() + mine.ReadParkedEscalatedRowCount(), 5);
  // Taken again without the keep flag and let go: the parked lock brought its flag back.
  ASSERT_TRUE(lockOnce(mine, later, numbers[64], false));
  EXPECT_EQ(mine.ReadTransactionRowLocks().ReadCount() + mine.ReadParkedEscalatedRowCount(), 4);
  mine.Unlock(numbers[64]);
  EXPECT_EQ(mine.ReadTransactionRowLocks().ReadCount() + mine.ReadParkedEscalatedRowCount(), 5);
  for (size_t at : parked)
    EXPECT_EQ(ErrorCodeOf([&] { lockOnce(theirs, other, numbers[at], true); }), 1005) << at;
  first->Commit();
  EXPECT_FALSE(mine.ReadRowLocksEscalated());
  EXPECT_EQ(mine.ReadTransactionRowLocks().ReadCount() + mine.ReadParkedEscalatedRowCount(), 0);
  for (size_t at : parked) EXPECT_TRUE(lockOnce(theirs, other, numbers[at], false)) << at;
  theirs.UnlockAll(nullptr);
  for (size_t at : parked) {
    ASSERT_TRUE(lockOnce(mine, cursor, numbers[at], false)) << "free for this session too";
    mine.Unlock(numbers[at]);
  }
}

// Inside a batch whose rows are locked as one range, an edit's lock inside a set change is
// held without a lock object of its own; every answer stays what the lock object gave outside
// one: the same owner finds the row locked already, another owner of the session and another
// session are refused (1005), the unlock lets it go once (1006 after), a row taken while
// another is held and a row whose look fails (1007) are parked with it, a parked row is taken
// back by any owner, and all of them are held until the batch ends.
TEST_F(TransactionTest, AnEditsLockInsideASetChangeAnswersAsALockObjectDoes) {
  const int32_t rows = RowLockEscalationThreshold + 5;
  for (bool setChange : {false, true}) {
    SCOPED_TRACE(setChange ? "inside a set change" : "outside");
    auto first = SessionIn(setChange ? "edit-set" : "edit-plain");
    auto second = SessionIn(setChange ? "edit-set" : "edit-plain");
    TKDBTableManager& mine = first->Open(u"Scores");
    RowClient client(mine);
    std::vector<int32_t> numbers;
    for (int32_t id = 1; id <= rows; ++id) numbers.push_back(client.Insert(ScoresRow(id, "E", id)));
    TKDBTableManager& theirs = second->Open(u"Scores");
    second->Services.RowLockRetries = 0;
    // Read before the row goes: its look inside the batch must find it deleted.
    RowDraft gone(mine);
    client.Load(numbers[9], gone);
    ASSERT_TRUE(client.Delete(numbers[9]));
    TKDBBaseObject cursor, other, stranger;
    std::vector<int32_t> seen;
    // The answer of one step: 1 or 0 for a lock's result, else the error code (0: none).
    auto lock = [&](TKDBTableManager& Table, TKDBBaseObject& Owner, size_t At, bool Keep) {
      int32_t result = -1;
      const int32_t code = ErrorCodeOf([&] { result = LockOnce(Table, Owner, numbers[At], Keep) ? 1 : 0; });
      seen.push_back(code != 0 ? code : result);
    };
    auto unlock = [&](size_t At) { seen.push_back(ErrorCodeOf([&] { mine.Unlock(numbers[At]); })); };
    auto counts = [&] {
      seen.push_back(mine.ReadRowLocks().ReadCount());
      seen.push_back(mine.ReadTransactionRowLocks().ReadCount() + mine.ReadParkedEscalatedRowCount());
    };
    mine.BeginBatchUpdate();
    mine.PrepareRowLocks(rows);
    ASSERT_TRUE(mine.ReadRowLocksEscalated());
    if (setChange) mine.BeginSetChange();
    lock(mine, cursor, 3, true);
    lock(mine, cursor, 3, true);
    lock(mine, other, 3, true);
    lock(theirs, stranger, 3, true);
    lock(mine, cursor, 70, true);  // while row 3 is held
    unlock(3);
    unlock(3);
    unlock(70);
    counts();
    lock(mine, other, 3, false);  // parked: any owner takes it back, kept for the batch again
    unlock(3);
    seen.push_back(ErrorCodeOf([&] {
      mine.LockAndRefresh(&cursor, numbers[9], gone.Row->ReadVersion(), gone.Row->ReadUpdateCounter(),
                          gone[0].ReadAsInteger(), false, false, true);
    }));
    counts();
    lock(theirs, stranger, 70, true);
    if (setChange) mine.EndSetChange();
    mine.EndBatchUpdate();
    counts();
    lock(theirs, stranger, 3, true);
    lock(theirs, stranger, 70, true);
    theirs.UnlockAll(nullptr);
    const std::vector<int32_t> expected = {// lock, again, other owner, other session, a second row
                                           1, 0, 1005, 1005, 1,
                                           // unlock, again, the second; locks held, parked
                                           0, 1006, 0, 0, 2,
                                           // a parked row taken back and let go; a deleted row
                                           1, 0, 1007, 0, 3,
                                           // refused to another session until the batch ends
                                           1005, 0, 0, 1, 1};
    EXPECT_EQ(seen, expected);
  }
}

// A set change's walk may hand the row it has just read to its lock at once: the row is locked
// there only where LockAndRefresh would have held it for the set change and taken it as read,
// and every answer after it is that lock's (the same owner finds it held, another owner is
// refused, the unlock lets it go once). A row another owner holds, or one the row navigator
// stands on (a look moves the navigator), is only noted, and the lock then answers as always.
TEST_F(TransactionTest, ARowLockedAtItsReadAnswersAsItsLockWouldHave) {
  const int32_t rows = RowLockEscalationThreshold + 5;
  auto session = SessionIn("read-lock");
  TKDBTableManager& mine = session->Open(u"Scores");
  RowClient client(mine);
  std::vector<int32_t> numbers;
  for (int32_t id = 1; id <= rows; ++id) numbers.push_back(client.Insert(ScoresRow(id, "R", id)));
  TKDBBaseObject walk, other;
  std::vector<int32_t> seen;
  // The walk's read of the row at At, the navigator then on the row at StandOn: 1 locked, 0 not.
  auto readLock = [&](size_t At, size_t StandOn) {
    RowDraft row(mine);
    client.Load(numbers[At], row);
    mine.GotoRowNumber(numbers[StandOn]);
    seen.push_back(mine.LockReadRow(&walk, numbers[At], row.Row->ReadVersion(), row.Row->ReadUpdateCounter(),
                                    row[0].ReadAsInteger())
                       ? 1
                       : 0);
  };
  // A lock's answer, 1 or 0, else its error code.
  auto lock = [&](TKDBBaseObject& Owner, size_t At) {
    int32_t result = -1;
    const int32_t code = ErrorCodeOf([&] { result = LockOnce(mine, Owner, numbers[At], true) ? 1 : 0; });
    seen.push_back(code != 0 ? code : result);
  };
  auto unlock = [&](size_t At) { seen.push_back(ErrorCodeOf([&] { mine.Unlock(numbers[At]); })); };
  mine.BeginBatchUpdate();
  mine.PrepareRowLocks(rows);
  ASSERT_TRUE(mine.ReadRowLocksEscalated());
  // Taken before the set change: a lock object of its own.
  lock(other, 70);
  mine.BeginSetChange();
  readLock(3, 0);
  lock(walk, 3);
  lock(other, 3);
  unlock(3);
  unlock(3);
  readLock(70, 0);
  lock(walk, 70);
  unlock(70);
  readLock(5, 5);
  lock(walk, 5);
  unlock(5);
  mine.EndSetChange();
  mine.EndBatchUpdate();
  const std::vector<int32_t> expected = {// another owner's lock, taken before the set change
                                         1,
                                         // locked at its read: held, refused to another, let go once
                                         1, 0, 1005, 0, 1006,
                                         // held by another owner: noted only, then refused as before
                                         0, 1005, 0,
                                         // the navigator on it: noted only, then locked by a look
                                         0, 1, 0};
  EXPECT_EQ(seen, expected);
}

// A set change's rows rest on what the first of them found of the table and the session for
// that change alone: a cache budget lowered between two set changes of one batch refuses the
// second's first row, as it refuses any row change of a transaction over its budget.
TEST_F(TransactionTest, ABudgetLoweredBetweenTwoSetChangesOfABatchHoldsForTheSecond) {
  // Scores without its photo: the row and index files alone take the budget.
  const std::string folder = FScratch / "budget-between";
  ::mkdir(folder.c_str(), 0700);
  TableSession session(
      FromUtf8(folder + "/"),
      [](TableBuilder& Build) {
        Build.Table(u"Scores");
        Build.Column(u"ID", DataTypeInteger);
        Build.Column(u"Name", DataTypeCharacter, 30);
        Build.Column(u"Points", DataTypeInteger);
        Build.Key(u"PK_Scores", ConstraintTypePrimaryKey, {u"ID"});
        Build.Index(u"ByName", IndexTypeIndex, {u"Name"});
      },
      CharacterSetAnsi, INT64_MAX);
  TKDBTableManager& manager = session.Open(u"Scores");
  RowClient client(manager);
  std::vector<int32_t> numbers;
  for (int32_t id = 1; id <= 20; ++id)
    numbers.push_back(client.Insert(ScoresRow(id, "N" + std::to_string(id), id)));
  TKDBBaseObject owner;
  // The row's edit as a set-wide UPDATE makes it: locked and looked at, its points changed.
  auto change = [&](size_t At) {
    return ErrorCodeOf([&] {
      LockOnce(manager, owner, numbers[At], true);
      client.Update(numbers[At], [](TKDBRowsetRowValues& Values) {
        Values.GetValue(ColPoints)->WriteAsInteger(Values.GetValue(ColPoints)->ReadAsInteger() + 1);
      });
      manager.Unlock(numbers[At]);
    });
  };
  manager.BeginBatchUpdate();
  manager.BeginSetChange();
  EXPECT_EQ(change(0), 0);
  EXPECT_EQ(change(1), 0);
  manager.EndSetChange();
  session.Services.TransactionCacheBudget = 512;
  manager.BeginSetChange();
  EXPECT_EQ(change(2), 407);
  manager.EndSetChange();
  manager.AbortBatchUpdate();
  session.Services.TransactionCacheBudget = DefaultTransactionCacheBudget;
}

}  // namespace
}  // namespace kdb::testing
