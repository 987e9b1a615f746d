// How often a table dataset asks the operating system while it reads: a walk outside a
// transaction, over rows that no other session changed, costs system calls per batch of rows
// read from disk, never per row (counted through the OS layer's hook, not timed).
#include <gtest/gtest.h>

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
    RegisterLocalCursors();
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

}  // namespace
}  // namespace kdb::testing
