// The B+-tree against a model: random inserts and deletes on four indexes sharing one index file
// with minimum-size pages (both page formats, collated text, descending columns, NULLs), so that
// splits, merges, root splits and root collapses happen all the time. After every batch both
// walk directions equal the model, ExternalKeys is its size, searches land where the model
// says, and the structural verification finds nothing; the file is reopened from disk now and
// then, and emptied again at the end. An insert prepared by its duplicate check follows the
// check's descent only while the tree is as the check found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "tests/engine/storage/indexfile_helpers.h"

namespace kdb::testing {
namespace {

struct Row {
  int32_t RowID;
  int32_t Number;
  std::optional<int32_t> Num;
  std::optional<std::string> Code;
};

std::string Folded(const std::string& Text) {
  std::string folded = Text;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

// One index's order: its columns (Num or Code, ascending or descending), NULL first, text
// without regard to case; in the non-unique format the RowID settles equal keys.
struct IndexModel {
  struct Column {
    bool Code;
    bool Descending;
  };
  std::vector<Column> Columns;
  bool Unique;

  int32_t CompareKeys(const Row& A, const Row& B) const {
    for (const Column& column : Columns) {
      int32_t result;
      if (column.Code) {
        if (A.Code.has_value() != B.Code.has_value())
          result = A.Code.has_value() ? 1 : -1;
        else
          result = A.Code ? Folded(*A.Code).compare(Folded(*B.Code)) : 0;
      } else {
        if (A.Num.has_value() != B.Num.has_value())
          result = A.Num.has_value() ? 1 : -1;
        else
          result = A.Num ? (*A.Num < *B.Num ? -1 : (*A.Num > *B.Num ? 1 : 0)) : 0;
      }
      result = result < 0 ? -1 : (result > 0 ? 1 : 0);
      if (result != 0) return column.Descending ? -result : result;
    }
    return 0;
  }
  bool operator()(const Row& A, const Row& B) const {
    int32_t result = CompareKeys(A, B);
    if (result != 0) return result < 0;
    return !Unique && A.RowID < B.RowID;
  }
};

class IndexDifferential : public IndexFileTest {
 protected:
  explicit IndexDifferential(int32_t CharacterSet = CharacterSetAnsi) : IndexFileTest(CharacterSet) {}

  void SetUp() override {
    IndexFileTest::SetUp();
    AddIndex(u"PK", IndexTypePrimaryKey, {u"Num"});
    AddIndex(u"ByNumDesc", IndexTypeIndex, {u"-Num"});
    AddIndex(u"ByCodeNum", IndexTypeIndex, {u"Code", u"-Num"});
    AddIndex(u"CodeKey", IndexTypePrimaryKey, {u"Code", u"Num"});
    Models = {IndexModel{{{false, false}}, true}, IndexModel{{{false, true}}, false},
              IndexModel{{{true, false}, {false, true}}, false},
              IndexModel{{{true, false}, {false, false}}, true}};
    for (const IndexModel& model : Models) Entries.emplace_back(model);
    UseMinimumPages();
    OpenFile();
  }

  std::unique_ptr<TKDBContainedIndexKeyValues> KeyOf(int32_t Index, const Row& R) {
    std::vector<std::optional<int32_t>> ints;
    std::vector<std::optional<std::string>> texts;
    for (const IndexModel::Column& column : Models[static_cast<size_t>(Index)].Columns) {
      if (column.Code)
        texts.push_back(R.Code);
      else
        ints.push_back(R.Num);
    }
    return Key(Index, ints, texts, R.RowID);
  }

  Row RandomRow() {
    Row row;
    row.RowID = ++LastRowID;
    row.Number = 700000 - row.RowID;
    // Half the numbers crowd into a few keys whose rows span several pages.
    if (Random() % 10 != 0)
      row.Num = Random() % 2 == 0 ? static_cast<int32_t>(Random() % 10)
                                  : static_cast<int32_t>(Random() % 1000) - 500;
    if (Random() % 10 != 0) {
      static const char Letters[] = "abABc";
      std::string code;
      for (uint32_t length = Random() % 4; length > 0; --length) code += Letters[Random() % 5];
      row.Code = code;
    }
    return row;
  }

  void InsertRow(int32_t Index, Row R) {
    auto& entries = Entries[static_cast<size_t>(Index)];
    // A primary key holds each key once: a taken key is drawn again.
    for (int32_t attempt = 0; entries.count(R) != 0; ++attempt) {
      if (attempt == 10) return;
      R = RandomRow();
    }
    Navigators[static_cast<size_t>(Index)]->Insert(*KeyOf(Index, R), R.Number);
    entries.insert(R);
  }

  void DeleteRandom(int32_t Index) {
    auto& entries = Entries[static_cast<size_t>(Index)];
    if (entries.empty()) return;
    auto it = entries.begin();
    std::advance(it, static_cast<long>(Random() % entries.size()));
    Navigators[static_cast<size_t>(Index)]->Delete(*KeyOf(Index, *it), it->Number);
    entries.erase(it);
  }

  // The entry under the navigator as a row (Number, RowID, values).
  Row Current(int32_t Index) {
    TKDBIndexNavigator& navigator = *Navigators[static_cast<size_t>(Index)];
    TKDBIndexKey& key = navigator.ReadKey();
    Row row{key.ReadRowID(), navigator.ReadRowNumber(), std::nullopt, std::nullopt};
    size_t position = 0;
    for (const IndexModel::Column& column : Models[static_cast<size_t>(Index)].Columns) {
      TKDBValue* value = key.ReadItems(static_cast<int32_t>(position++));
      if (value->ReadNull()) continue;
      if (column.Code)
        row.Code = ToUtf8(value->ReadAsString());
      else
        row.Num = value->ReadAsInteger();
    }
    return row;
  }

  void ExpectSame(int32_t Index, const Row& Expected, const Row& Actual) {
    const IndexModel& model = Models[static_cast<size_t>(Index)];
    EXPECT_EQ(Actual.Number, Expected.Number);
    if (!model.Unique) {
      EXPECT_EQ(Actual.RowID, Expected.RowID);
    }
    EXPECT_EQ(model.CompareKeys(Actual, Expected), 0) << "row " << Expected.RowID;
  }

  void CheckIndex(int32_t Index) {
    SCOPED_TRACE("index " + std::to_string(Index));
    TKDBIndexNavigator& navigator = *Navigators[static_cast<size_t>(Index)];
    const auto& entries = Entries[static_cast<size_t>(Index)];
    EXPECT_EQ(navigator.ReadRowCount(), static_cast<int32_t>(entries.size()));
    bool changes = false;
    std::vector<Row> forward;
    for (bool more = navigator.First(changes); more; more = navigator.MoveNext(changes))
      forward.push_back(Current(Index));
    ASSERT_EQ(forward.size(), entries.size());
    auto expected = entries.begin();
    for (const Row& row : forward) ExpectSame(Index, *expected++, row);
    std::vector<Row> backward;
    for (bool more = navigator.Last(changes); more; more = navigator.MovePrior(changes))
      backward.push_back(Current(Index));
    ASSERT_EQ(backward.size(), entries.size());
    auto reverse = entries.rbegin();
    for (const Row& row : backward) ExpectSame(Index, *reverse++, row);
    EXPECT_FALSE(changes);
    if (entries.empty()) {
      Manager->WriteIndexNumber(Index);
      EXPECT_EQ(Manager->ReadRootNumber(), 0);
      return;
    }
    // Searches by whole key land on the first entry at or above the probe.
    for (int32_t probe = 0; probe < 5; ++probe) {
      Row wanted = RandomRow();
      --LastRowID;
      auto found = std::find_if(entries.begin(), entries.end(), [&](const Row& R) {
        return Models[static_cast<size_t>(Index)].CompareKeys(R, wanted) >= 0;
      });
      int32_t result = navigator.Search(*KeyOf(Index, wanted), 0, false, changes);
      if (found == entries.end()) {
        EXPECT_EQ(result, -1);
        continue;
      }
      EXPECT_EQ(result, Models[static_cast<size_t>(Index)].CompareKeys(*found, wanted));
      EXPECT_EQ(navigator.ReadRowNumber(), found->Number);
    }
  }

  void RunRandomChanges();

  // One change of a planned walk: an entry of one index.
  struct Step {
    int32_t index;
    Row row;
  };
  // Every tree page by page, then the file's last and next free page numbers.
  std::vector<KString> TreeDumps() {
    std::vector<KString> dumps;
    for (int32_t index = 0; index < static_cast<int32_t>(Models.size()); ++index)
      dumps.push_back(Manager->DumpIndex(index, true));
    dumps.push_back(IntToKStr(Manager->ReadLastNumber()) + u" " + IntToKStr(Manager->ReadNextFreeNumber()));
    return dumps;
  }
  // Run(Fresh) once with a fresh navigator for every change (each descends), undone, and once
  // with the kept ones: both answer the same.
  void ExpectFreshAndKeptAlike(const std::function<std::vector<KString>(bool Fresh)>& Run) {
    Manager->BeginStatement();
    const std::vector<KString> descending = Run(true);
    Manager->UndoStatement();
    Manager->BeginStatement();
    EXPECT_EQ(Run(false), descending);
    Manager->EndStatement();
  }
  // Navigator, or with Fresh a new navigator of Index held by Own.
  TKDBIndexNavigator* ChangingNavigator(int32_t Index, bool Fresh, TKDBIndexNavigator* Navigator,
                                        std::unique_ptr<TKDBIndexNavigator>& Own) {
    if (!Fresh) return Navigator;
    Own = std::make_unique<TKDBIndexNavigator>(Manager.get(), Index);
    return Own.get();
  }

  void CheckAll() {
    for (int32_t index = 0; index < static_cast<int32_t>(Models.size()); ++index) {
      CheckIndex(index);
      Manager->WriteIndexNumber(index);
      int32_t& deepest = Deepest[static_cast<size_t>(index)];
      deepest = std::max(deepest, Manager->ReadInternalPages());
    }
    EXPECT_EQ(Verification(), std::vector<KString>{});
  }

  std::mt19937 Random{20261212};
  int32_t LastRowID = 0;
  std::vector<IndexModel> Models;
  std::vector<std::set<Row, IndexModel>> Entries;
  std::vector<int32_t> Deepest = std::vector<int32_t>(4, 0);  // most internal non-root pages seen
};

void IndexDifferential::RunRandomChanges() {
  const int32_t indexes = static_cast<int32_t>(Models.size());
  for (int32_t batch = 0; batch < 30; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    // Early batches mostly grow the trees, later ones mostly shrink them.
    uint32_t insertShare = batch < 20 ? 75 : 30;
    for (int32_t step = 0; step < 200; ++step) {
      int32_t index = static_cast<int32_t>(Random() % static_cast<uint32_t>(indexes));
      if (Random() % 100 < insertShare)
        InsertRow(index, RandomRow());
      else
        DeleteRandom(index);
    }
    CheckAll();
    if (HasFatalFailure()) return;
    if (batch % 6 == 5) Reopen();
  }
  // Every tree grew below an internal root at some point.
  for (int32_t index = 0; index < indexes; ++index)
    EXPECT_GT(Deepest[static_cast<size_t>(index)], 0) << index;
  for (int32_t index = 0; index < indexes; ++index)
    while (!Entries[static_cast<size_t>(index)].empty()) DeleteRandom(index);
  Reopen();
  CheckAll();
  // Every page went back to the shared free list and serves the next tree.
  int32_t pages = Manager->ReadLastNumber();
  for (int32_t step = 0; step < 40; ++step) InsertRow(1, RandomRow());
  EXPECT_EQ(Manager->ReadLastNumber(), pages);
  CheckAll();
}

TEST_F(IndexDifferential, RandomChangesKeepEveryTreeEqualToTheModel) {
  RunRandomChanges();
}

// The rows of one key spanning several leaves make that key one of several rows on the pages
// above them. Values below every key there (in either direction of the column) descend along its
// first row, down to the tree's first leaf, and values above it along its last row.
TEST_F(IndexDifferential, ValuesBesideAKeyOfManyRowsDescendAlongItsFirstOrLastRow) {
  for (int32_t index : {1, 2}) {
    SCOPED_TRACE("index " + std::to_string(index));
    auto rowOf = [&](std::optional<int32_t> Num, std::optional<std::string> Code) {
      Row row = RandomRow();
      row.Num = Num;
      row.Code = Code;
      return row;
    };
    for (int32_t count = 0; count < 300; ++count) InsertRow(index, rowOf(5, "b"));
    Manager->WriteIndexNumber(index);
    ASSERT_GT(Manager->ReadInternalPages(), 0);
    // Index 1 orders Num descending (NULL last), index 2 Code ascending (NULL first) then Num.
    for (int32_t count = 0; count < 3; ++count) {
      InsertRow(index, rowOf(9, "a"));
      InsertRow(index, rowOf(std::nullopt, std::nullopt));
      InsertRow(index, rowOf(1, "c"));
    }
    CheckIndex(index);
  }
  EXPECT_EQ(Verification(), std::vector<KString>{});
}

// An insert's descent images only the pages it changes: a statement whose inserts split leaves
// and changed their parents, undone, leaves every tree as it was and usable.
// The levels of a descent share one reading of the searched values: one key list per index,
// rewritten for every insert, delete and search, still meets each entry where the model says.
TEST_F(IndexDifferential, OneKeyListRewrittenForEveryChangeAndSearchMeetsTheModel) {
  std::vector<std::unique_ptr<TKDBContainedIndexKeyValues>> lists;
  for (int32_t index = 0; index < 4; ++index) lists.push_back(KeyOf(index, RandomRow()));
  bool changes = false;
  for (int32_t step = 0; step < 4000; ++step) {
    const int32_t index = static_cast<int32_t>(Random() % 4);
    TKDBContainedIndexKeyValues& list = *lists[static_cast<size_t>(index)];
    TKDBIndexNavigator& navigator = *Navigators[static_cast<size_t>(index)];
    auto& entries = Entries[static_cast<size_t>(index)];
    if (step % 4 == 3 && !entries.empty()) {
      auto it = entries.begin();
      std::advance(it, static_cast<long>(Random() % entries.size()));
      list.Assign(*KeyOf(index, *it));
      navigator.Delete(list, it->Number);
      entries.erase(it);
    } else if (const Row row = RandomRow(); entries.count(row) == 0) {
      list.Assign(*KeyOf(index, row));
      navigator.Insert(list, row.Number);
      entries.insert(row);
    }
    if (step % 50 != 49 || entries.empty()) continue;
    Row wanted = RandomRow();
    auto found = std::find_if(entries.begin(), entries.end(), [&](const Row& R) {
      return Models[static_cast<size_t>(index)].CompareKeys(R, wanted) >= 0;
    });
    list.Assign(*KeyOf(index, wanted));
    const int32_t result = navigator.Search(list, 0, false, changes);
    if (found == entries.end()) {
      EXPECT_EQ(result, -1);
    } else {
      EXPECT_EQ(result, Models[static_cast<size_t>(index)].CompareKeys(*found, wanted));
      EXPECT_EQ(navigator.ReadRowNumber(), found->Number);
    }
  }
  CheckAll();
  for (int32_t index = 0; index < 4; ++index) EXPECT_GT(Deepest[static_cast<size_t>(index)], 0) << index;
}

TEST_F(IndexDifferential, AnUndoneStatementOfInsertsLeavesEveryTreeAsBefore) {
  const int32_t indexes = static_cast<int32_t>(Models.size());
  for (int32_t step = 0; step < 400; ++step) InsertRow(step % indexes, RandomRow());
  CheckAll();
  std::vector<std::set<Row, IndexModel>> before = Entries;
  std::vector<int32_t> internalPages;
  for (int32_t index = 0; index < indexes; ++index) {
    Manager->WriteIndexNumber(index);
    internalPages.push_back(Manager->ReadInternalPages());
  }
  Manager->BeginStatement();
  for (int32_t step = 0; step < 800; ++step) InsertRow(step % indexes, RandomRow());
  bool grew = false;
  for (int32_t index = 0; index < indexes; ++index) {
    Manager->WriteIndexNumber(index);
    grew = grew || Manager->ReadInternalPages() > internalPages[static_cast<size_t>(index)];
  }
  EXPECT_TRUE(grew) << "the statement split internal pages";
  Manager->UndoStatement();
  Entries = before;
  CheckAll();
  for (int32_t step = 0; step < 200; ++step) InsertRow(step % indexes, RandomRow());
  CheckAll();
  Reopen();
  CheckAll();
}

// Inside a transaction an insert that changes its leaf alone is taken back by taking its entry
// out again: statements of one to four inserts (two of them into one tree, mostly one leaf, some
// splitting it), every other one undone, leave every tree page for page as before the undone
// ones, in both page formats and with rows joining a key; a transaction whose statements were
// all undone queues nothing and leaves the file byte for byte as it was.
TEST_F(IndexDifferential, StatementsUndoneInsideATransactionLeaveEveryPageAsBefore) {
  const uint32_t indexes = static_cast<uint32_t>(Models.size());
  for (int32_t step = 0; step < 300; ++step) InsertRow(step % static_cast<int32_t>(indexes), RandomRow());
  CheckAll();
  auto statements = [&](int32_t Count, bool UndoAll) {
    for (int32_t statement = 0; statement < Count; ++statement) {
      SCOPED_TRACE("statement " + std::to_string(statement));
      const bool undo = UndoAll || statement % 2 == 0;
      const std::vector<KString> before = undo ? TreeDumps() : std::vector<KString>{};
      const std::vector<std::set<Row, IndexModel>> entries = undo ? Entries : decltype(Entries){};
      Manager->BeginStatement();
      const int32_t index = static_cast<int32_t>(Random() % indexes);
      // The third insert goes next to the first (the same key values, or the next number where
      // the tree holds each key once): mostly into the same leaf.
      const Row first = RandomRow();
      for (uint32_t insert = 0, count = 1 + Random() % 4; insert < count; ++insert) {
        Row row = insert == 0 ? first : RandomRow();
        if (insert == 2) {
          row.Code = first.Code;
          row.Num = first.Num && Models[static_cast<size_t>(index)].Unique ? *first.Num + 1 : first.Num;
        }
        InsertRow(insert % 2 == 0 ? index : static_cast<int32_t>(Random() % indexes), row);
      }
      if (!undo) {
        Manager->EndStatement();
        continue;
      }
      Manager->UndoStatement();
      Entries = entries;
      ASSERT_EQ(TreeDumps(), before);
      ASSERT_FALSE(Manager->ReadWriteFailed());
    }
  };
  Manager->StartTransaction();
  statements(600, false);
  for (int32_t index = 0; index < static_cast<int32_t>(indexes); ++index) CheckIndex(index);
  Manager->Commit(false, false);
  CheckAll();
  Reopen();
  CheckAll();

  const ByteVector file = ReadDiskFile(FilePath());
  Manager->StartTransaction();
  statements(100, true);
  EXPECT_EQ(Manager->ReadWriteBufferCount(), 0) << "nothing left queued";
  Manager->Commit(false, false);
  EXPECT_EQ(ReadDiskFile(FilePath()), file);
  CheckAll();
}

// The duplicate check of an insert: ProbeInsert answers whether the model holds the key values
// (whatever the RowID, also when they begin the leaf after the one the descent ends on), and
// the Insert of the probed entry lands where a descent of its own would put it, also when this
// tree or another of the file changed in between.
TEST_F(IndexDifferential, AProbedInsertFollowsItsDescentOnlyWhileTheTreeIsUnchanged) {
  const int32_t indexes = static_cast<int32_t>(Models.size());
  for (int32_t step = 0; step < 600; ++step) InsertRow(step % indexes, RandomRow());
  std::vector<std::unique_ptr<TKDBIndexNavigator>> other;
  for (int32_t index = 0; index < indexes; ++index)
    other.push_back(std::make_unique<TKDBIndexNavigator>(Manager.get(), index));
  auto taken = [&](int32_t Index, const Row& R) {
    const IndexModel& model = Models[static_cast<size_t>(Index)];
    const auto& entries = Entries[static_cast<size_t>(Index)];
    if (!model.Unique) return entries.count(R) != 0;
    return std::any_of(entries.begin(), entries.end(), [&](const Row& E) { return model.CompareKeys(E, R) == 0; });
  };
  for (int32_t step = 0; step < 1600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int32_t index = step % indexes;
    const IndexModel& model = Models[static_cast<size_t>(index)];
    auto& entries = Entries[static_cast<size_t>(index)];
    Row row = RandomRow();
    // Now and then a RowID below those stored, so that equal key values may follow the leaf
    // where the new entry goes.
    if (!model.Unique && Random() % 3 == 0) {
      row.RowID = 1 + static_cast<int32_t>(Random() % 600);
      row.Number = 800000 + step;  // a row of its own all the same
    }
    std::unique_ptr<TKDBContainedIndexKeyValues> key = KeyOf(index, row);
    const bool held = std::any_of(entries.begin(), entries.end(),
                                  [&](const Row& E) { return model.CompareKeys(E, row) == 0; });
    EXPECT_EQ(Navigators[static_cast<size_t>(index)]->ProbeInsert(*key), held);
    switch (Random() % 5) {
      case 0:
        InsertRow(index, RandomRow());
        break;
      case 1:
        DeleteRandom(index);
        break;
      case 2:
        InsertRow((index + 1) % indexes, RandomRow());
        break;
      case 3: {
        // Another navigator of the same tree reshapes it: pages merge, go free and are taken
        // again elsewhere.
        std::swap(Navigators[static_cast<size_t>(index)], other[static_cast<size_t>(index)]);
        for (int32_t change = 0; change < 30; ++change) DeleteRandom(index);
        for (int32_t change = 0; change < 30; ++change) InsertRow(index, RandomRow());
        std::swap(Navigators[static_cast<size_t>(index)], other[static_cast<size_t>(index)]);
        break;
      }
      default:
        break;
    }
    if (taken(index, row)) continue;
    Navigators[static_cast<size_t>(index)]->Insert(*key, row.Number);
    entries.insert(row);
    if (step % 400 == 399) CheckAll();
    if (HasFatalFailure()) return;
  }
  CheckAll();
}

// A delete may take its entry from the leaf the delete before it changed instead of descending
// from the root. The same deletes in key order, run once by fresh navigators (each descends) and
// once by the kept ones, leave every tree page by page the same: across leaf boundaries, runs
// of equal keys spanning leaves, leaves merged or freed during the walk, and the tree changed
// between two deletes by an insert where the walk is, by another navigator, or by an undone
// statement.
TEST_F(IndexDifferential, DeletesInKeyOrderLeaveTheTreesAsDescendingDeletesDo) {
  enum TBetween { bNothing, bInsertHere, bOtherNavigator, bUndoneStatement };
  struct Walk {
    const char* what;
    bool backward;
    int32_t stride;  // every stride-th entry: with gaps, leaves underflow and merge on the way
    TBetween between;
  };
  const Walk walks[] = {
      {"Forward", false, 1, bNothing},
      {"Backward", true, 1, bNothing},
      {"EveryThird", false, 3, bNothing},
      {"InsertHere", false, 1, bInsertHere},
      {"OtherNavigator", true, 1, bOtherNavigator},
      {"UndoneStatement", false, 2, bUndoneStatement},
  };
  const int32_t indexes = static_cast<int32_t>(Models.size());
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.what);
    for (int32_t step = 0; step < 600; ++step) InsertRow(step % indexes, RandomRow());
    std::vector<Step> plan;
    for (int32_t index = 0; index < indexes; ++index) {
      std::vector<Row> ordered(Entries[static_cast<size_t>(index)].begin(),
                               Entries[static_cast<size_t>(index)].end());
      if (walk.backward) std::reverse(ordered.begin(), ordered.end());
      for (size_t position = 0; position < ordered.size(); position += static_cast<size_t>(walk.stride))
        plan.push_back({index, ordered[position]});
    }
    std::vector<Step> inserted;
    auto run = [&](bool Fresh) {
      inserted.clear();
      auto remove = [&](const Step& S, TKDBIndexNavigator* Navigator) {
        std::unique_ptr<TKDBIndexNavigator> own;
        ChangingNavigator(S.index, Fresh, Navigator, own)->Delete(*KeyOf(S.index, S.row), S.row.Number);
      };
      TKDBIndexNavigator other(Manager.get(), 0);
      for (size_t position = 0; position < plan.size(); ++position) {
        const Step& step = plan[position];
        TKDBIndexNavigator* kept = Navigators[static_cast<size_t>(step.index)].get();
        const bool now = position % 7 == 3;
        if (now && walk.between == bOtherNavigator) {
          other.WriteIndexNumber(step.index);
          remove(step, &other);
          continue;
        }
        remove(step, kept);
        if (!now) continue;
        if (walk.between == bInsertHere) {
          // The key just freed, under another row: the entry lands where the walk is.
          Row again = step.row;
          again.RowID = again.Number = 900000 + static_cast<int32_t>(position);
          kept->Insert(*KeyOf(step.index, again), again.Number);
          inserted.push_back({step.index, again});
        } else if (walk.between == bUndoneStatement) {
          Manager->BeginStatement();
          for (size_t next = position + 1; next < std::min(plan.size(), position + 4); ++next)
            remove(plan[next], Navigators[static_cast<size_t>(plan[next].index)].get());
          Manager->UndoStatement();
        }
      }
      return TreeDumps();
    };
    ExpectFreshAndKeptAlike(run);
    for (const Step& step : plan) Entries[static_cast<size_t>(step.index)].erase(step.row);
    for (const Step& step : inserted) Entries[static_cast<size_t>(step.index)].insert(step.row);
    CheckAll();
    if (HasFatalFailure()) return;
  }
}

// A delete images for undo only the pages it changes: statements of up to five deletes in key
// order from a random entry (leaves' first entries among them, whose separators are rewritten
// up the way, and leaves that merge or go free), every other one undone, leave every tree page
// for page as before the undone ones, alone and inside a transaction; a transaction whose
// statements were all undone leaves the file byte for byte as it was.
TEST_F(IndexDifferential, UndoneStatementsOfDeletesLeaveEveryPageAsBefore) {
  const uint32_t indexes = static_cast<uint32_t>(Models.size());
  auto statement = [&](bool Undo) {
    const int32_t index = static_cast<int32_t>(Random() % indexes);
    auto& tree = Entries[static_cast<size_t>(index)];
    if (tree.empty()) return;
    const std::vector<KString> before = Undo ? TreeDumps() : std::vector<KString>{};
    const std::vector<std::set<Row, IndexModel>> entries = Undo ? Entries : decltype(Entries){};
    auto it = tree.begin();
    std::advance(it, static_cast<long>(Random() % tree.size()));
    Manager->BeginStatement();
    for (uint32_t count = 1 + Random() % 5; count > 0 && it != tree.end(); --count) {
      Navigators[static_cast<size_t>(index)]->Delete(*KeyOf(index, *it), it->Number);
      it = tree.erase(it);
    }
    if (!Undo) {
      Manager->EndStatement();
      return;
    }
    Manager->UndoStatement();
    Entries = entries;
    ASSERT_EQ(TreeDumps(), before);
  };
  for (const bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "alone");
    for (int32_t step = 0; step < 900; ++step)
      InsertRow(step % static_cast<int32_t>(indexes), RandomRow());
    if (transaction) Manager->StartTransaction();
    for (int32_t count = 0; count < 400; ++count) {
      SCOPED_TRACE("statement " + std::to_string(count));
      statement(count % 2 == 0);
      if (HasFatalFailure()) return;
    }
    if (transaction) Manager->Commit(false, false);
    CheckAll();
    Reopen();
    CheckAll();
  }
  const ByteVector file = ReadDiskFile(FilePath());
  Manager->StartTransaction();
  for (int32_t count = 0; count < 100; ++count) {
    statement(true);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(Manager->ReadWriteBufferCount(), 0) << "nothing left queued";
  Manager->Commit(false, false);
  EXPECT_EQ(ReadDiskFile(FilePath()), file);
  CheckAll();
}

// An insert may put its entry on the leaf the inserts before it changed instead of descending
// from the root, and its duplicate check may look there too. The same probes and inserts, run
// once by fresh navigators (each descends) and once by the kept ones, answer the same and leave
// every tree page by page the same: keys ascending (leaves filled up to their splits, at the
// tree's end and inside it), descending, at random, and runs of equal keys spanning leaves, with
// the tree changed between two inserts by another navigator (an insert and deletes that merge
// and free pages) or by an undone statement.
TEST_F(IndexDifferential, InsertsInKeyOrderLeaveTheTreesAsDescendingInsertsDo) {
  enum TOrder { oAscending, oDescending, oRandom, oEqualKeys };
  enum TBetween { bNothing, bOtherNavigator, bUndoneStatement };
  struct Walk {
    const char* what;
    TOrder order;
    TBetween between;
  };
  const Walk walks[] = {
      {"Ascending", oAscending, bNothing},          {"Descending", oDescending, bNothing},
      {"Random", oRandom, bNothing},                {"EqualKeys", oEqualKeys, bNothing},
      {"OtherNavigator", oAscending, bOtherNavigator}, {"UndoneStatement", oEqualKeys, bUndoneStatement},
  };
  const int32_t indexes = static_cast<int32_t>(Models.size());
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.what);
    // A tree to insert into: the new keys land at its end and between its entries.
    for (int32_t step = 0; step < 200; ++step) InsertRow(step % indexes, RandomRow());
    std::vector<Step> plan;
    for (int32_t index = 0; index < indexes; ++index) {
      const IndexModel& model = Models[static_cast<size_t>(index)];
      std::set<Row, IndexModel> added(model);
      for (int32_t count = 0; count < 150; ++count) {
        Row row = RandomRow();
        if (walk.order == oEqualKeys) {
          row.Num = static_cast<int32_t>(Random() % 3);
          row.Code = std::string(1, "aB"[Random() % 2]);
        }
        if (Entries[static_cast<size_t>(index)].count(row) == 0) added.insert(row);
      }
      std::vector<Row> ordered(added.begin(), added.end());
      if (walk.order == oDescending) std::reverse(ordered.begin(), ordered.end());
      if (walk.order == oRandom) std::shuffle(ordered.begin(), ordered.end(), Random);
      for (const Row& row : ordered) plan.push_back({index, row});
    }
    // What another navigator deletes now and then: pages merge, go free and are taken again.
    std::vector<std::vector<Row>> victims;
    for (int32_t index = 0; index < indexes; ++index) {
      const auto& entries = Entries[static_cast<size_t>(index)];
      victims.emplace_back(entries.begin(), entries.end());
      std::shuffle(victims.back().begin(), victims.back().end(), Random);
    }
    auto run = [&](bool Fresh) {
      std::vector<bool> probes;
      std::vector<size_t> deleted(victims.size(), 0);
      auto insert = [&](const Step& S, TKDBIndexNavigator* Navigator) {
        std::unique_ptr<TKDBIndexNavigator> own;
        Navigator = ChangingNavigator(S.index, Fresh, Navigator, own);
        std::unique_ptr<TKDBContainedIndexKeyValues> key = KeyOf(S.index, S.row);
        probes.push_back(Navigator->ProbeInsert(*key));
        Navigator->Insert(*key, S.row.Number);
      };
      TKDBIndexNavigator other(Manager.get(), 0);
      for (size_t position = 0; position < plan.size(); ++position) {
        const Step& step = plan[position];
        TKDBIndexNavigator* kept = Navigators[static_cast<size_t>(step.index)].get();
        const bool now = position % 7 == 3;
        if (now && walk.between == bOtherNavigator) {
          other.WriteIndexNumber(step.index);
          insert(step, &other);
          const std::vector<Row>& pool = victims[static_cast<size_t>(step.index)];
          size_t& taken = deleted[static_cast<size_t>(step.index)];
          for (int32_t count = 0; count < 3 && taken < pool.size(); ++count, ++taken)
            other.Delete(*KeyOf(step.index, pool[taken]), pool[taken].Number);
          continue;
        }
        insert(step, kept);
        if (now && walk.between == bUndoneStatement) {
          Manager->BeginStatement();
          for (size_t next = position + 1; next < std::min(plan.size(), position + 4); ++next)
            insert(plan[next], Navigators[static_cast<size_t>(plan[next].index)].get());
          Manager->UndoStatement();
        }
      }
      std::vector<KString> dumps = TreeDumps();
      for (bool held : probes) dumps.push_back(held ? u"held" : u"free");
      for (size_t index = 0; index < deleted.size(); ++index) victims[index].resize(deleted[index]);
      return dumps;
    };
    ExpectFreshAndKeptAlike(run);
    for (const Step& step : plan) Entries[static_cast<size_t>(step.index)].insert(step.row);
    for (size_t index = 0; index < victims.size(); ++index)
      for (const Row& row : victims[index]) Entries[index].erase(row);
    CheckAll();
    if (HasFatalFailure()) return;
  }
}

// A changed key: ChangeKey may put the new entry on the leaf it takes the old one from, with the
// one descent of the delete. The same changes, run once as a delete and an insert by fresh
// navigators (each descends) and once by the kept navigators' ChangeKey, leave every tree page
// by page the same: keys moved a step (mostly within their leaf, now and then splitting it on
// full leaves), anywhere (across leaves), to
// before the first and past the last entry, among runs of equal keys spanning leaves, on a tree
// that is one root leaf, and with an undone statement of changes now and then.
TEST_F(IndexDifferential, ChangedKeysLeaveTheTreesAsADeleteAndAnInsertDo) {
  enum TTarget { tStep, tAnywhere, tFirst, tLast, tEqualKeys };
  struct Walk {
    const char* what;
    TTarget target;
    bool undone;
    int32_t rows;     // inserted first: a few keep each tree on its root leaf, many fill leaves
    size_t changes;  // at most, per index
  };
  const Walk walks[] = {
      {"RootLeaf", tAnywhere, false, 8, 60},      {"Step", tStep, false, 1500, 400},
      {"Anywhere", tAnywhere, false, 400, 60},    {"ToFirst", tFirst, false, 400, 60},
      {"ToLast", tLast, false, 400, 60},          {"EqualKeys", tEqualKeys, false, 400, 60},
      {"UndoneStatement", tStep, true, 400, 60},
  };
  const int32_t indexes = static_cast<int32_t>(Models.size());
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.what);
    for (int32_t step = 0; step < walk.rows; ++step) InsertRow(step % indexes, RandomRow());
    // Per index, entries in random order get new key values (same row and RowID); a change to
    // a key the index holds by then is left out.
    std::vector<std::pair<Step, Row>> plan;
    std::vector<std::set<Row, IndexModel>> after = Entries;
    for (int32_t index = 0; index < indexes; ++index) {
      const IndexModel& model = Models[static_cast<size_t>(index)];
      auto& entries = after[static_cast<size_t>(index)];
      std::vector<Row> chosen(entries.begin(), entries.end());
      std::shuffle(chosen.begin(), chosen.end(), Random);
      chosen.resize(std::min(chosen.size(), walk.changes));
      int32_t far = 0;
      for (const Row& old : chosen) {
        Row moved = old;
        switch (walk.target) {
          case tStep:
            moved.Num = old.Num.value_or(0) + (Random() % 2 == 0 ? 1 : -1);
            break;
          case tAnywhere: {
            const Row drawn = RandomRow();
            moved.Num = drawn.Num;
            moved.Code = drawn.Code;
            break;
          }
          case tFirst:
          case tLast: {
            // Beyond every key drawn, at the end of the order that each column's direction makes.
            ++far;
            moved.Code = walk.target == tFirst ? std::nullopt : std::optional<std::string>("cccc");
            moved.Num = 100000 + far;
            if (model(moved, *entries.begin()) != (walk.target == tFirst)) moved.Num = -100000 - far;
            break;
          }
          case tEqualKeys:
            moved.Num = static_cast<int32_t>(Random() % 3);
            moved.Code = std::string(1, "aB"[Random() % 2]);
            break;
        }
        if (entries.count(moved) != 0) continue;
        entries.erase(old);
        entries.insert(moved);
        plan.push_back({{index, old}, moved});
      }
    }
    auto run = [&](bool Fresh) {
      auto change = [&](const std::pair<Step, Row>& C, bool FreshOnes) {
        const int32_t index = C.first.index;
        std::unique_ptr<TKDBContainedIndexKeyValues> old = KeyOf(index, C.first.row);
        std::unique_ptr<TKDBContainedIndexKeyValues> moved = KeyOf(index, C.second);
        if (!FreshOnes) {
          Navigators[static_cast<size_t>(index)]->ChangeKey(*old, *moved, C.second.Number);
          return;
        }
        TKDBIndexNavigator(Manager.get(), index).Delete(*old, C.first.row.Number);
        TKDBIndexNavigator(Manager.get(), index).Insert(*moved, C.second.Number);
      };
      for (size_t position = 0; position < plan.size(); ++position) {
        change(plan[position], Fresh);
        if (!walk.undone || position % 7 != 3) continue;
        Manager->BeginStatement();
        for (size_t next = position + 1; next < std::min(plan.size(), position + 4); ++next)
          change(plan[next], false);
        Manager->UndoStatement();
      }
      return TreeDumps();
    };
    ExpectFreshAndKeptAlike(run);
    Entries = after;
    CheckAll();
    if (HasFatalFailure()) return;
  }
}

// Two bytes a character: wider text slots, fewer entries a page.
class UnicodeIndexDifferential : public IndexDifferential {
 protected:
  UnicodeIndexDifferential() : IndexDifferential(CharacterSetUnicode) {}
};

TEST_F(UnicodeIndexDifferential, RandomChangesKeepEveryTreeEqualToTheModel) {
  RunRandomChanges();
}

TEST_F(IndexDifferential, DeleteRequiresTheEntryOfThatRow) {
  Row first = RandomRow();
  first.Num = 5;
  InsertRow(0, first);
  InsertRow(1, first);
  struct Case {
    const char* what;
    int32_t index;
    int32_t num;
    int32_t rowID;
    int32_t number;
  };
  const Case cases[] = {
      {"PrimaryKeyOtherRow", 0, 5, first.RowID, first.Number + 1},
      {"PrimaryKeyMissing", 0, 6, first.RowID, first.Number},
      {"IndexOtherRowID", 1, 5, first.RowID + 1, first.Number},
      {"IndexOtherRow", 1, 5, first.RowID, first.Number + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Row probe = first;
    probe.Num = c.num;
    probe.RowID = c.rowID;
    RaisedError error =
        ErrorOf([&] { Navigators[static_cast<size_t>(c.index)]->Delete(*KeyOf(c.index, probe), c.number); });
    EXPECT_EQ(error.Code, 601);
    EXPECT_NE(error.Message.find(c.index == 0 ? "The index PK is missing a required key"
                                              : "The index ByNumDesc is missing a required key"),
              std::string::npos)
        << error.Message;
  }
  CheckAll();
}

}  // namespace
}  // namespace kdb::testing
