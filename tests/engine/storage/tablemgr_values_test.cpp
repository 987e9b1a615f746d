// Values the table fills in: identity numbers (a default identity keeps a given value), defaults
// for NULL values, generated columns on insert and when what they use changes; and triggers that
// change the new row or abort the change, with the fake evaluator.
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

// Entries (Seq identity from 100 by 5, Manual default identity, Label VARCHAR(10) default
// 'none', Points, Twice generated as Points * 2).
void BuildEntries(TableBuilder& Build) {
  Build.Table(u"Entries");
  TKDBColumn* seq = Build.Column(u"Seq", DataTypeInteger);
  seq->WriteIdentity(true);
  seq->WriteSeedValue(100);
  seq->WriteIncrementValue(5);
  TKDBColumn* manual = Build.Column(u"Manual", DataTypeInteger);
  manual->WriteIdentity(true);
  manual->WriteDefaultIdentity(true);
  TKDBColumn* label = Build.Column(u"Label", DataTypeCharacter, 10);
  label->WriteDefaulted(true);
  label->ReadDefaultExpr()->WriteExpression(u"'none'");
  Build.Column(u"Points", DataTypeInteger);
  TKDBColumn* twice = Build.Column(u"Twice", DataTypeInteger);
  twice->WriteGenerated(true);
  twice->ReadGenerateExpr()->WriteExpression(u"Points * 2");
  Build.Trigger(u"BeforeInsert", TriggerTimeBefore, TriggerTypeInsert);
}

constexpr int32_t EntSeq = 1, EntManual = 2, EntLabel = 3, EntPoints = 4, EntTwice = 5;

class ValuesTest : public TableManagerTest {
 protected:
  void SetUp() override {
    Session = NewSession(BuildEntries);
    FakeTableManagerServices& services = Session->Services;
    // The fake evaluator: defaults are 'none', generated values Points * 2.
    services.Evaluate = [&services](TKDBRowValues& Row, TKDBValue& Target) {
      if (services.Expressions.back() == tekDefault) {
        Target.WriteAsString(u"none");
      } else {
        TKDBRowValue* points = Row.GetValue(EntPoints);
        if (points->ReadNull())
          Target.WriteNull(true);
        else
          Target.WriteAsInteger(points->ReadAsInteger() * 2);
      }
    };
    Manager = &Session->Open(u"Entries");
  }

  std::string Row(int32_t Number) {
    RowDraft draft(*Manager);
    RowClient(*Manager).Load(Number, draft);
    std::string text;
    for (int32_t position = EntSeq; position <= EntTwice; ++position) {
      TKDBRowValue& value = draft[position];
      text += (position > EntSeq ? "/" : "") +
              (value.ReadNull() ? std::string("-") : ToUtf8(value.ReadAsString()));
    }
    return text;
  }

  std::unique_ptr<TableSession> Session;
  TKDBTableManager* Manager = nullptr;
};

TEST_F(ValuesTest, IdentityDefaultAndGeneratedValuesAreFilledIn) {
  RowClient client(*Manager);
  int32_t first =
      client.Insert([](TKDBRowsetRowValues& Values) { Values.GetValue(EntPoints)->WriteAsInteger(3); });
  int32_t second = client.Insert([](TKDBRowsetRowValues& Values) {
    Values.GetValue(EntManual)->WriteAsInteger(42);
    Values.GetValue(EntLabel)->WriteAsString(u"given");
    Values.GetValue(EntPoints)->WriteAsInteger(4);
  });
  int32_t third = client.Insert([](TKDBRowsetRowValues&) {});
  EXPECT_EQ(Row(first), "105/1/none/3/6");
  EXPECT_EQ(Row(second), "110/42/given/4/8") << "a default identity keeps a given value";
  EXPECT_EQ(Row(third), "115/43/none/-/-") << "numbering goes on above a value given";
  // An update recomputes a generated value when what it uses changed, and fills no defaults.
  client.Update(first, [](TKDBRowsetRowValues& Values) {
    Values.GetValue(EntPoints)->WriteAsInteger(10);
    Values.GetValue(EntLabel)->WriteNull(true);
  });
  EXPECT_EQ(Row(first), "105/1/-/10/20");
  // The last values survive a reopen: numbering goes on where it stopped.
  Session->Close(u"Entries");
  Manager = &Session->Open(u"Entries");
  int32_t fourth = RowClient(*Manager).Insert([](TKDBRowsetRowValues&) {});
  EXPECT_EQ(Row(fourth), "120/44/none/-/-");
}

TEST_F(ValuesTest, ABeforeTriggerChangesTheNewRowOrAbortsTheInsert) {
  bool abort = false;
  Session->Services.Bodies["BeforeInsert"] = [&](const TKDBTriggerRun& Run, TKDBTriggerOutcome& Outcome) {
    if (abort) {
      Outcome.Aborted = true;
      return;
    }
    Run.NewRow->GetValue(EntLabel)->WriteAsString(u"trig");
  };
  RowClient client(*Manager);
  int32_t number =
      client.Insert([](TKDBRowsetRowValues& Values) { Values.GetValue(EntPoints)->WriteAsInteger(1); });
  EXPECT_EQ(Row(number), "105/1/trig/1/2");
  std::vector<ByteVector> before = DiskFiles(u"Entries", false);
  abort = true;
  EXPECT_EQ(client.Insert([](TKDBRowsetRowValues&) {}), 0);
  EXPECT_EQ(Manager->ReadRowCount(), 1);
  EXPECT_EQ(DiskFiles(u"Entries", false), before) << "an aborted insert writes nothing";
}

}  // namespace
}  // namespace kdb::testing
