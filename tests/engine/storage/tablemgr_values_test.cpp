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
  virtual TableSession::TBuild Build() const { return BuildEntries; }

  void SetUp() override {
    Session = NewSession(Build());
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

// Entries with an AFTER INSERT trigger, which may refuse the row it follows.
void BuildEntriesCheckedAfterInsert(TableBuilder& Build) {
  BuildEntries(Build);
  Build.Trigger(u"AfterInsert", TriggerTimeAfter, TriggerTypeInsert);
}

class RefusedValuesTest : public ValuesTest {
 protected:
  TableSession::TBuild Build() const override { return BuildEntriesCheckedAfterInsert; }
};

// A row refused after it was stored with its identity numbers takes the numbering back with it:
// the next row gets the numbers the refused one had, in and outside a transaction.
TEST_F(RefusedValuesTest, ARefusedRowGivesBackItsIdentityNumbers) {
  bool refuse = false;
  Session->Services.Bodies["AfterInsert"] = [&](const TKDBTriggerRun&, TKDBTriggerOutcome&) {
    if (refuse) throw EKDBException(1004, u"refused after the row was stored");
  };
  auto withPoints = [](int32_t Points) {
    return [Points](TKDBRowsetRowValues& Values) { Values.GetValue(EntPoints)->WriteAsInteger(Points); };
  };
  struct TCase {
    const char* Name;
    bool Transaction;
    const char* Kept;  // the row before the refused one
    const char* Next;  // the row after it
  };
  const TCase cases[] = {{"outside a transaction", false, "105/1/none/1/2", "110/2/none/3/6"},
                         {"in a transaction", true, "115/3/none/1/2", "120/4/none/3/6"}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    if (test.Transaction) Session->StartTransaction();
    RowClient client(*Manager);
    const int32_t kept = client.Insert(withPoints(1));
    const int32_t rows = Manager->ReadRowCount();
    refuse = true;
    EXPECT_EQ(ErrorCodeOf([&] { client.Insert(withPoints(2)); }), 1004);
    refuse = false;
    EXPECT_EQ(Manager->ReadRowCount(), rows) << "the refused row is gone";
    const int32_t next = client.Insert(withPoints(3));
    if (test.Transaction) Session->Commit();
    EXPECT_EQ(Row(kept), test.Kept);
    EXPECT_EQ(Row(next), test.Next) << "the refused row's numbers are given again";
  }
}

}  // namespace
}  // namespace kdb::testing
