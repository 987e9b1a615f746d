// Field reads of a table dataset reach the value of their own column, computed ones included,
// whichever cursor the dataset stands on: the one it opened, one opened later on another table,
// the cache cursor while caching updates, and the cursor again after an index switch.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/components/kdbcomp_query.h"
#include "tests/engine/components/table_components.h"

namespace kdb::testing {
namespace {

class FieldReads : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    // The computed column sits between stored ones; the other table has more columns, in
    // another order.
    for (const char16_t* statement :
         {u"CREATE TABLE Scores (ID INTEGER, Bonus INTEGER COMPUTED ALWAYS AS (Points + 100), Points INTEGER, "
          u"Diver VARCHAR(20), PRIMARY KEY (ID))",
          u"CREATE INDEX ByDiver ON Scores (Diver)", u"CREATE TABLE Divers (Diver VARCHAR(20), ID INTEGER, Team VARCHAR(10), Lane INTEGER, Age INTEGER)",
          u"INSERT INTO Scores (ID, Points, Diver) VALUES (1, 5, 'Ana')",
          u"INSERT INTO Divers VALUES ('Ben', 2, 'Kelp', 4, 19)"}) {
      auto* query = CreateComponent<TKDBQuery>(Owner.get());
      query->WriteSessionName(u"Meet");
      query->WriteDatabaseName(u"DiveDB");
      query->WriteSQLText(statement);
      query->ExecSQL();
    }
  }

  // Each field's name and text, in field order; NULL as "null".
  static std::vector<std::string> FieldTexts(TKDBTable& Table) {
    std::vector<std::string> texts;
    for (int32_t index = 0; index < Table.ReadFieldCount(); ++index) {
      TField* field = Table.ReadFields()[index];
      texts.push_back(ToUtf8(field->ReadFieldName()) + "=" +
                      (field->ReadIsNull() ? std::string("null") : ToUtf8(field->ReadAsString())));
    }
    return texts;
  }
};

TEST_F(FieldReads, EachFieldReadsItsOwnColumnOnWhateverCursorTheDatasetStandsOn) {
  const std::vector<std::string> scores{"ID=1", "Bonus=105", "Points=5", "Diver=Ana"};
  struct TCase {
    const char* Name;
    std::function<void(TKDBTable&)> Change;  // after the fields were read once
    std::vector<std::string> Expected;
  };
  const std::vector<TCase> cases{
      {"reopened on another table",
       [](TKDBTable& Table) {
         Table.Close();
         Table.WriteTableName(u"Divers");
         Table.Open();
       },
       {"Diver=Ben", "ID=2", "Team=Kelp", "Lane=4", "Age=19"}},
      {"caching updates", [](TKDBTable& Table) { Table.BeginCachedUpdates(); }, scores},
      {"caching given up",
       [&scores](TKDBTable& Table) {
         Table.BeginCachedUpdates();
         EXPECT_EQ(FieldTexts(Table), scores);
         Table.CancelCachedUpdates();
       },
       scores},
      {"index switched", [](TKDBTable& Table) { Table.WriteIndexName(u"ByDiver"); }, scores},
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.Name);
    TKDBTable* table = NewTable(u"Scores");
    table->Open();
    ASSERT_EQ(FieldTexts(*table), scores);
    each.Change(*table);
    EXPECT_EQ(FieldTexts(*table), each.Expected);
    table->Close();
  }
}

// Field writes reach their own column as well, in an edited record and in an inserted one, on
// a table whose computed column stands between stored ones; the computed value follows.
TEST_F(FieldReads, EachFieldWritesItsOwnColumnInEditedAndInsertedRecords) {
  TKDBTable* table = NewTable(u"Scores");
  table->Open();
  ASSERT_EQ(FieldTexts(*table)[1], "Bonus=105");
  table->Edit();
  table->FieldByName(u"Points")->WriteAsInteger(7);
  table->FieldByName(u"Diver")->WriteAsString(u"Cy");
  EXPECT_EQ(table->FieldByName(u"Points")->ReadAsInteger(), 7);
  EXPECT_EQ(table->FieldByName(u"Diver")->ReadAsString(), u"Cy");
  table->Post();
  // The posted record as the table holds it, the computed value of its new points included.
  EXPECT_EQ(FieldTexts(*table), (std::vector<std::string>{"ID=1", "Bonus=107", "Points=7", "Diver=Cy"}));
  table->Append();
  table->FieldByName(u"Diver")->WriteAsString(u"Di");
  table->FieldByName(u"ID")->WriteAsInteger(2);
  table->FieldByName(u"Points")->WriteAsInteger(9);
  table->Post();
  table->Edit();
  table->FieldByName(u"Diver")->Clear();
  table->Post();
  table->Close();
  TKDBTable* reader = NewTable(u"Scores");
  reader->Open();
  EXPECT_EQ(FieldTexts(*reader), (std::vector<std::string>{"ID=1", "Bonus=107", "Points=7", "Diver=Cy"}));
  reader->Next();
  EXPECT_EQ(FieldTexts(*reader), (std::vector<std::string>{"ID=2", "Bonus=109", "Points=9", "Diver=null"}));
  reader->Close();
}

// The null flags told in one look agree with each field's own null test, in every state the
// record is read in; a computed column is left to its own test, as a write of another column
// may change it.
TEST_F(FieldReads, NullsToldInOneLookAgreeWithEachFieldAndLeaveComputedValuesToTheirOwnTest) {
  TKDBTable* table = NewTable(u"Scores");
  table->Open();
  std::vector<TField*> fields;
  for (int32_t index = 0; index < table->ReadFieldCount(); ++index)
    fields.push_back(table->ReadFields()[index]);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<TDataSet::TFieldNull> nulls;
    table->GetFieldNulls(fields, nulls);
    ASSERT_EQ(nulls.size(), fields.size());
    for (size_t index = 0; index < fields.size(); ++index) {
      const std::string name = ToUtf8(fields[index]->ReadFieldName());
      // With a record, the computed column is left to its own test.
      if (name == "Bonus" && !table->ReadIsEmpty()) {
        EXPECT_EQ(nulls[index], TDataSet::fnAsk);
        continue;
      }
      ASSERT_NE(nulls[index], TDataSet::fnAsk) << name;
      EXPECT_EQ(nulls[index] == TDataSet::fnNull, fields[index]->ReadIsNull()) << name;
    }
  };
  check("browsing");
  table->Edit();
  table->FieldByName(u"Diver")->Clear();
  check("edited, a field cleared");
  table->Cancel();
  table->Append();
  check("a blank record inserted");
  table->FieldByName(u"ID")->WriteAsInteger(2);
  table->FieldByName(u"Points")->WriteAsInteger(3);
  check("the inserted record filled");
  table->Cancel();
  table->Delete();
  EXPECT_TRUE(table->ReadIsEmpty());
  check("no record");
  // Fields of another dataset are left to their own test.
  TKDBTable* other = NewTable(u"Scores");
  other->Open();
  std::vector<TDataSet::TFieldNull> nulls;
  table->GetFieldNulls(std::vector<TField*>{other->ReadFields()[0]}, nulls);
  EXPECT_EQ(nulls, std::vector<TDataSet::TFieldNull>{TDataSet::fnAsk});
  table->Close();
  other->Close();
}

}  // namespace
}  // namespace kdb::testing
