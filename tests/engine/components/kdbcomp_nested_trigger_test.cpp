// A trigger whose body changes other rows of its own table runs a statement inside the row
// change that fired it: the outer change keeps its row lock and its batch through the inner
// statements, and a failure after an inner statement ended takes both back (the inner
// statement's row values are gone by then).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/components/kdbcomp_query.h"
#include "tests/engine/components/table_components.h"

namespace kdb::testing {
namespace {

constexpr int32_t kLanes = 8;

class NestedTriggers : public TableComponents {
 public:
  void SetUp() override {
    TableComponents::SetUp();
    Tables([](TableBuilder& Build) {
      Build.Table(u"Lanes");
      Build.Column(u"Lane", DataTypeInteger);
      Build.Column(u"Diver", DataTypeCharacter, 30, SubTypeVarying);
      Build.Column(u"Score", DataTypeInteger);
      Build.Key(u"PK_Lanes", ConstraintTypePrimaryKey, {u"Lane"});
    });
    for (int32_t lane = 1; lane <= kLanes; ++lane)
      Exec(u"INSERT INTO Lanes VALUES (" + IntToStr(lane) + u", 'Diver " + IntToStr(lane) + u"', " +
           IntToStr(lane * 10) + u")");
  }
  void Exec(const KString& Sql) {
    auto* query = CreateComponent<TKDBQuery>(Owner.get());
    query->WriteSessionName(u"Meet");
    query->WriteDatabaseName(u"DiveDB");
    query->WriteSQLText(Sql);
    query->ExecSQL();
  }
  // Each lane's change renames the next lane, which renames the one after it, to the last.
  void MakeChainTrigger() {
    Exec(u"CREATE TRIGGER Chain AFTER UPDATE ON Lanes WHEN NewRow.Lane > 1 BEGIN "
         u"EXECUTE IMMEDIATE 'UPDATE Lanes SET Diver = ''Chained'' WHERE Lane = ?' USING NewRow.Lane + 1; END");
  }
  std::vector<std::string> Contents() {
    TKDBTable* table = NewTable(u"Lanes");
    table->Open();
    std::vector<std::string> rows;
    for (table->First(); !table->ReadEof(); table->Next())
      rows.push_back(ToUtf8(table->FieldByName(u"Lane")->ReadAsString() + u" " +
                            table->FieldByName(u"Diver")->ReadAsString() + u" " +
                            table->FieldByName(u"Score")->ReadAsString()));
    table->Close();
    return rows;
  }
  std::vector<std::string> Expected(int32_t ChangedLane, int32_t Score, int32_t ChainedFrom) {
    std::vector<std::string> rows;
    for (int32_t lane = 1; lane <= kLanes; ++lane)
      rows.push_back(std::to_string(lane) + " " +
                     (ChainedFrom > 0 && lane >= ChainedFrom ? std::string("Chained")
                                                             : "Diver " + std::to_string(lane)) +
                     " " + std::to_string(lane == ChangedLane ? Score : lane * 10));
    return rows;
  }
};

TEST_F(NestedTriggers, APostKeepsItsRowLockWhileItsTriggerUpdatesOtherRows) {
  MakeChainTrigger();
  TKDBTable* lanes = NewTable(u"Lanes");
  lanes->Open();
  ASSERT_TRUE(lanes->Locate(u"Lane", Variant(3)));
  for (int32_t score : {35, 36}) {
    lanes->Edit();
    lanes->FieldByName(u"Score")->WriteAsInteger(score);
    lanes->Post();
    EXPECT_EQ(Contents(), Expected(3, score, 4));
  }
  // The posted row's lock was given back: another dataset of the session edits it.
  TKDBTable* other = NewTable(u"Lanes");
  other->Open();
  ASSERT_TRUE(other->Locate(u"Lane", Variant(3)));
  other->Edit();
  other->FieldByName(u"Score")->WriteAsInteger(37);
  other->Post();
  EXPECT_EQ(Contents(), Expected(3, 37, 4));
}

TEST_F(NestedTriggers, ASetWideUpdateRunsItsTriggersStatementsInsideItsBatch) {
  MakeChainTrigger();
  Exec(u"UPDATE Lanes SET Score = Score + 1 WHERE Lane IN (2, 5)");
  std::vector<std::string> expected = Expected(2, 21, 3);
  expected[4] = "5 Chained 51";
  EXPECT_EQ(Contents(), expected);
}

// The trigger renames the next lane, then fails on a duplicate key: the rename ended before the
// failure, and the attempt's undo takes it back with the fired row's change.
TEST_F(NestedTriggers, AFailureAfterAnInnerStatementTakesBothChangesBack) {
  Exec(u"CREATE TRIGGER RenameThenFail AFTER UPDATE ON Lanes WHEN NewRow.Lane = 2 BEGIN "
       u"EXECUTE IMMEDIATE 'UPDATE Lanes SET Diver = ''Renamed'' WHERE Lane = 3'; "
       u"EXECUTE IMMEDIATE 'INSERT INTO Lanes VALUES (1, ''Twice'', 0)'; END");
  EXPECT_ANY_THROW(Exec(u"UPDATE Lanes SET Score = 99 WHERE Lane = 2"));
  EXPECT_EQ(Contents(), Expected(0, 0, 0));

  TKDBTable* lanes = NewTable(u"Lanes");
  lanes->Open();
  ASSERT_TRUE(lanes->Locate(u"Lane", Variant(2)));
  lanes->Edit();
  lanes->FieldByName(u"Score")->WriteAsInteger(98);
  EXPECT_ANY_THROW(lanes->Post());
  lanes->Cancel();
  EXPECT_EQ(Contents(), Expected(0, 0, 0));

  lanes->Close();
  Exec(u"DROP TRIGGER RenameThenFail FROM Lanes");
  lanes->Open();
  ASSERT_TRUE(lanes->Locate(u"Lane", Variant(2)));
  lanes->Edit();
  lanes->FieldByName(u"Score")->WriteAsInteger(97);
  lanes->Post();
  EXPECT_EQ(Contents(), Expected(2, 97, 0));
}

}  // namespace
}  // namespace kdb::testing
