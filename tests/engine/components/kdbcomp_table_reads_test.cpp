// How often a table dataset asks the operating system (counted through the OS layer's hook,
// not timed). A walk outside a transaction, over rows that no other session changed, costs
// system calls per batch of rows read from disk, never per row. One small commit (an Edit and
// Post of one row outside a transaction) costs a fixed few:
//   lock calls: the edited row's lock, and the transaction and write locks around the change:
//     6. The edit's refresh finds the row in the cache and every header unmoved, so it takes no
//     read lock; the post's refresh runs under the transaction lock;
//   the journal's batch (the row's before-image copied from the cached block, the header's from
//     memory), the row file's header written once as it stays (the journal, not a Writing flag,
//     marks the write under way), the row, the journal voided: 4.
// The journal is emptied by overwriting its start, never by truncation: a truncation makes
// the next sync write the inode as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/exec/kdbexec_cursor.h"
#include "platform/os/osfile.h"
#include "tests/engine/components/table_components.h"
#include "tests/support/oscalls.h"

namespace kdb::testing {
namespace {

void BuildHeats(TableBuilder& Build) {
  Build.Table(u"Heats");
  Build.Column(u"Heat", DataTypeInteger);
  Build.Column(u"Diver", DataTypeCharacter, 30, SubTypeVarying);
  Build.Key(u"PK_Heats", ConstraintTypePrimaryKey, {u"Heat"});
}

class TableReads : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildHeats);
    TKDBTable* writer = NewTable(u"Heats");
    writer->Open();
    for (int32_t heat = 1; heat <= RowCount; ++heat) writer->InsertRecord({Variant(heat), Variant(u"Diver")});
    writer->Close();
  }
  static constexpr int32_t RowCount = 1000;
};

TEST_F(TableReads, AWalkOfAThousandRowsOutsideATransactionMakesFewerThanFiftySystemCalls) {
  TKDBTable* heats = NewTable(u"Heats");
  heats->Open();
  int32_t rows = 0;
  testing_support::OSCallCount calls;
  for (heats->First(); !heats->ReadEof(); heats->Next()) ++rows;
  int32_t total = calls.Total();
  EXPECT_EQ(rows, RowCount);
  EXPECT_LT(total, 50) << calls.Text();
}

// The same table, written.
class TableWrites : public TableReads {};

TEST_F(TableWrites, APostOfOneRowOutsideATransactionMakesTenSystemCalls) {
  TKDBTable* heats = NewTable(u"Heats");
  heats->Open();
  heats->First();
  // The first Post also opens the journal: every later one is the steady cost.
  heats->Edit();
  heats->FieldByName(u"Diver")->WriteAsString(u"Warm-up");
  heats->Post();
  for (int32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("post " + std::to_string(round));
    heats->Next();
    testing_support::OSCallCount calls;
    heats->Edit();
    heats->FieldByName(u"Diver")->WriteAsString(u"Round " + IntToKStr(round));
    heats->Post();
    EXPECT_LE(calls.Total(), 10) << calls.Text();
    EXPECT_EQ(calls[os::opSetSize], 0) << calls.Text();
    EXPECT_EQ(calls[os::opRead], 0) << "the before-image is in memory already: " << calls.Text();
    EXPECT_LE(calls[os::opWrite], 4) << calls.Text();
    EXPECT_LE(calls[os::opLock] + calls[os::opUnlock], 6) << calls.Text();
  }
  // The posts stand, as another dataset reads them.
  TKDBTable* reader = NewTable(u"Heats");
  reader->Open();
  std::vector<std::string> divers;
  for (reader->First(); !reader->ReadEof(); reader->Next())
    if (reader->FieldByName(u"Heat")->ReadAsInteger() <= 4)
      divers.push_back(ToUtf8(reader->FieldByName(u"Diver")->ReadAsString()));
  EXPECT_EQ(divers, (std::vector<std::string>{"Warm-up", "Round 1", "Round 2", "Round 3"}));
}

// A one-row table, its row never read from the disk (inserted and posted by this dataset, as the
// program keeps its scoreboard record): the journal's before-image of the row comes from the block
// its last write left cached, not from a read.
class OneRowWrites : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildHeats);
  }
};

TEST_F(OneRowWrites, APostOfARowThisDatasetWroteReadsNothing) {
  TKDBTable* heats = NewTable(u"Heats");
  heats->Open();
  heats->InsertRecord({Variant(1), Variant(u"Diver")});
  for (int32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("post " + std::to_string(round));
    testing_support::OSCallCount calls;
    heats->Edit();
    heats->FieldByName(u"Diver")->WriteAsString(u"Round " + IntToKStr(round));
    heats->Post();
    EXPECT_EQ(calls[os::opRead], 0) << calls.Text();
  }
  TKDBTable* reader = NewTable(u"Heats");
  reader->Open();
  reader->First();
  EXPECT_EQ(reader->FieldByName(u"Diver")->ReadAsString(), u"Round 3");
}

}  // namespace
}  // namespace kdb::testing
