// What a data provider asks of the engine's datasets, through the dataset layer's provider
// hooks: a table's key fields, order, index definitions, name and range parameters, a query's
// order from its text, a script's parameters, text and run, and the base's update handler,
// update errors and reset. Also where the fields of a table and of a query come from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_script.h"
#include "platform/dataset/dbcomponents.h"
#include "tests/engine/components/table_components.h"

namespace kdb::testing {
namespace provider {

// Lanes: Lane the primary key, Diver unique, ByHeat and ByPoints (descending) plain indexes.
void BuildLanes(TableBuilder& Build) {
  Build.Table(u"Lanes");
  Build.Column(u"Lane", DataTypeInteger);
  Build.Column(u"Heat", DataTypeInteger);
  Build.Column(u"Diver", DataTypeCharacter, 30, SubTypeVarying);
  Build.Column(u"Points", DataTypeFloat);
  Build.Key(u"PK_Lanes", ConstraintTypePrimaryKey, {u"Lane"});
  Build.Key(u"UK_Diver", ConstraintTypeUnique, {u"Diver"});
  Build.Index(u"ByHeat", IndexTypeIndex, {u"Heat"});
  // The leading minus makes the column descending. It is not part of the field name: the order
  // read back from this index is "ByPoints|Points|Points", the field listed once as a key and once
  // as descending.
  Build.Index(u"ByPoints", IndexTypeIndex, {u"-Points"});
}

// Fills Lanes with four rows, two in each heat, so a range on Heat gives half the table. Lane
// order, Diver order and Points order all differ, which lets a wrong index show up in the rows
// read.
class ProviderHooks : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildLanes);
    TKDBTable* lanes = NewTable(u"Lanes");
    lanes->Open();
    const struct {
      int32_t Lane, Heat;
      const char16_t* Diver;
      double Points;
    } rows[] = {{1, 1, u"Mira", 310.5}, {2, 1, u"Ada", 298.0}, {3, 2, u"Kai", 301.0}, {4, 2, u"Bo", 280.0}};
    for (const auto& row : rows)
      lanes->InsertRecord({Variant(row.Lane), Variant(row.Heat), Variant(row.Diver), Variant(row.Points)});
    lanes->Close();
  }
  TKDBQuery* NewQuery(KStringView SQL) {
    auto* query = CreateComponent<TKDBQuery>(Owner.get());
    query->WriteSessionName(u"Meet");
    query->WriteDatabaseName(u"DiveDB");
    query->WriteSQLText(SQL);
    return query;
  }
  // Reads in the dataset's current order and within its current range, so the result shows both.
  // The dataset is left at its end, not on the record it stood on before.
  static std::vector<std::string> Column(TDataSet& DataSet, KStringView Name) {
    std::vector<std::string> values;
    for (DataSet.First(); !DataSet.ReadEof(); DataSet.Next())
      values.push_back(ToUtf8(DataSet.FieldByName(Name)->ReadAsString()));
    return values;
  }
  // "name|fields|descending fields", or "none".
  static std::string OrderOf(const std::unique_ptr<TIndexDef>& Def) {
    // A missing definition must stay distinct from one without a name: a query's order has an
    // empty name and gives text such as "|Heat;Lane|".
    if (Def == nullptr) return "none";
    return ToUtf8(Def->ReadName() + u"|" + Def->ReadFields() + u"|" + Def->ReadDescFields());
  }
};

TEST_F(ProviderHooks, ATableNamesItsKeyItsOrderAndItsIndexes) {
  TKDBTable* table = NewTable(u"Lanes");
  // The hooks are called through the base class, the way a provider reaches them, so each call
  // depends on the table's override being in effect.
  TDataSet& provided = *table;
  EXPECT_EQ(ToUtf8(provided.PSGetTableName()), "Lanes");
  // A provider reads an open dataset: key and order name the fields it has.
  EXPECT_EQ(ToUtf8(provided.PSGetKeyFields()), "") << "closed: no fields to name";
  table->Open();
  // No field is flagged as key: the first key definition (the primary one here).
  EXPECT_EQ(ToUtf8(provided.PSGetKeyFields()), "Lane");
  EXPECT_EQ(OrderOf(provided.PSGetDefaultOrder()), "PK_Lanes|Lane|");
  table->WriteIndexName(u"ByPoints");
  EXPECT_EQ(OrderOf(provided.PSGetDefaultOrder()), "ByPoints|Points|Points");
  // Choosing an order by fields takes over from the index name set before. The field Diver alone
  // leads to the unique key on it, so the order carries that key's name, UK_Diver.
  table->WriteIndexFieldNames(u"Diver");
  EXPECT_EQ(OrderOf(provided.PSGetDefaultOrder()), "UK_Diver|Diver|");

  // The primary key is not selected by ixUnique, although its values are unique too; only UK_Diver
  // matches. The four definitions counted below are the two keys and the two plain indexes.
  std::unique_ptr<TIndexDefs> unique = provided.PSGetIndexDefs({ixUnique});
  ASSERT_EQ(unique->ReadCount(), 1);
  EXPECT_EQ(ToUtf8((*unique)[0]->ReadName()), "UK_Diver");
  EXPECT_EQ(provided.PSGetIndexDefs({})->ReadCount(), 4) << "an empty set selects every definition";

  // The flags belong to the field object, so they are written while the table is open and has
  // fields.
  table->FieldByName(u"Diver")->WriteProviderFlags({pfInUpdate, pfInWhere, pfInKey});
  EXPECT_EQ(ToUtf8(provided.PSGetKeyFields()), "Diver") << "fields flagged as key come first";
  table->Close();

  provided.PSSetCommandText(u"");
  EXPECT_EQ(ToUtf8(table->ReadTableName()), "Lanes") << "an empty text changes nothing";
  // No table Heats is created here, so only the name is checked and the dataset stays closed
  // afterwards.
  provided.PSSetCommandText(u"Heats");
  EXPECT_EQ(ToUtf8(table->ReadTableName()), "Heats");
}

TEST_F(ProviderHooks, TableParametersBecomeItsRange) {
  TKDBTable* table = NewTable(u"Lanes");
  table->WriteIndexName(u"ByHeat");
  TDataSet& provided = *table;
  TParams byPosition;
  // A parameter without a name is matched by position to the fields of the current index. With
  // ByHeat the value 2 becomes the range Heat = 2, which holds lanes 3 and 4.
  byPosition.CreateParam(ftInteger, u"", ptInput)->WriteAsInteger(2);
  provided.PSSetParams(byPosition);
  EXPECT_TRUE(table->ReadActive()) << "parameters open the table";
  EXPECT_EQ(Column(*table, u"Diver"), (std::vector<std::string>{"Kai", "Bo"}));
  TParams byName;
  byName.CreateParam(ftInteger, u"Heat", ptInput)->WriteAsInteger(1);
  // The table is still open under the range Heat = 2. The new parameters must replace that range,
  // not narrow it, or no row would be left.
  provided.PSSetParams(byName);
  EXPECT_EQ(Column(*table, u"Diver"), (std::vector<std::string>{"Mira", "Ada"}));
  provided.PSSetParams(TParams());
  EXPECT_EQ(Column(*table, u"Diver").size(), 4u) << "no parameters: no range";
}

TEST_F(ProviderHooks, UpdatesGoThroughTheHandlerAndFailuresKeepTheEngineCode) {
  TKDBTable* table = NewTable(u"Lanes");
  TDataSet& provided = *table;
  EXPECT_TRUE(provided.PSIsSQLSupported());
  EXPECT_FALSE(provided.PSIsSQLBased());

  EXPECT_FALSE(provided.PSUpdateRecord(ukModify, table)) << "no handler: the provider applies it";
  std::vector<TUpdateKind> kinds;
  // Captured by reference, so changing it between calls changes what the handler answers. The
  // first call leaves uaFail and returns false, just as without a handler; the recorded kinds
  // prove that the handler ran.
  TUpdateAction answer = uaFail;
  table->OnUpdateRecord = [&](TDataSet* Delta, TUpdateKind Kind, TUpdateAction& Action) {
    EXPECT_EQ(Delta, table);
    EXPECT_EQ(Action, uaFail) << "every update starts failed";
    kinds.push_back(Kind);
    Action = answer;
  };
  EXPECT_FALSE(provided.PSUpdateRecord(ukInsert, table));
  answer = uaApplied;
  EXPECT_TRUE(provided.PSUpdateRecord(ukDelete, table));
  EXPECT_EQ(kinds, (std::vector<TUpdateKind>{ukInsert, ukDelete}));

  // Its error code, 300, is what each new update error must report as the previous error; its own
  // previous error, 0, must not be passed on.
  const EUpdateError previous(u"earlier", KString(), 300, 0);
  // Three ways a failure arrives: the engine's exception itself, the same kind turned into a
  // component error, and a dataset error that has no engine code and so reports 0.
  const struct {
    std::function<void()> Raise;
    int32_t Code;
    int32_t Previous;
  } failures[] = {
      {[] { throw EKDBException(1005, u"Cannot lock the row"); }, 1005, 300},
      {[] {
         try {
           throw EKDBException(1009, u"constrained");
         } catch (...) {
           // Takes no argument and works on the exception being handled, so it has to be called
           // inside the catch block. The code 1009 must survive the conversion.
           RaiseComponentError();
         }
       },
       1009, 300},
      {[] { DatabaseError(u"plain"); }, 0, 300},
  };
  for (const auto& failure : failures) {
    try {
      failure.Raise();
      ADD_FAILURE() << "nothing was raised";
    } catch (const std::exception& E) {
      std::unique_ptr<EUpdateError> update = provided.PSGetUpdateException(E, &previous);
      ASSERT_NE(update, nullptr);
      EXPECT_EQ(update->ReadErrorCode(), failure.Code);
      EXPECT_EQ(update->ReadPreviousError(), failure.Previous);
      EXPECT_EQ(ToUtf8(update->Message()), E.what());
    }
  }
  // An exception of a foreign type gives no update error at all, and a null previous error is
  // accepted.
  EXPECT_EQ(provided.PSGetUpdateException(std::runtime_error("not ours"), nullptr), nullptr);
}

TEST_F(ProviderHooks, ResetMakesACopiedResultReadItsSourceAgain) {
  TKDBQuery* query = NewQuery(u"SELECT Diver FROM Lanes");
  TDataSet& provided = *query;
  provided.PSReset();  // closed: nothing to read again
  query->Open();
  // The rest of the test needs a copied result: a live one would show the inserted row at once,
  // and the reset would prove nothing.
  ASSERT_FALSE(query->ReadSensitive());
  EXPECT_EQ(query->ReadRecordCount(), 4);
  TKDBTable* lanes = NewTable(u"Lanes");
  lanes->Open();
  lanes->InsertRecord({Variant(5), Variant(3), Variant(u"Lu"), Variant(275.5)});
  EXPECT_EQ(query->ReadRecordCount(), 4) << "a copied result keeps its rows until asked";
  provided.PSReset();
  EXPECT_EQ(query->ReadRecordCount(), 5);
}

TEST_F(ProviderHooks, AQueryTakesItsDefaultOrderFromItsText) {
  // Quotes and table prefixes are dropped from the names, and only DESC fields enter the third
  // part: "Points" DESC, Lanes.Diver gives the fields Points;Diver with Points descending. A
  // column number names no field, and ORDER BY inside a string or a comment does not count.
  const struct {
    const char16_t* SQL;
    std::string Order;
  } cases[] = {
      {u"SELECT Diver, Points FROM Lanes ORDER BY \"Points\" DESC, Lanes.Diver", "|Points;Diver|Points"},
      {u"SELECT * FROM Lanes WHERE Heat = 1\r\nORDER BY Heat ASC, Lane", "|Heat;Lane|"},
      {u"SELECT * FROM Lanes", "none"},
      {u"SELECT * FROM Lanes ORDER BY 2", "none"},
      {u"SELECT 'ORDER BY Heat' FROM Lanes /* ORDER BY Lane */", "none"},
  };
  for (const auto& each : cases) {
    TKDBQuery* query = NewQuery(each.SQL);
    // The query is never opened, so the order can come only from its text.
    EXPECT_EQ(OrderOf(static_cast<TDataSet&>(*query).PSGetDefaultOrder()), each.Order) << ToUtf8(each.SQL);
  }
}

TEST_F(ProviderHooks, AScriptTakesItsParametersItsTextAndItsRun) {
  auto* script = CreateComponent<TKDBScript>(Owner.get());
  script->WriteSessionName(u"Meet");
  script->WriteDatabaseName(u"DiveDB");
  TDataSet& provided = *script;
  provided.PSSetCommandText(u"SCRIPT (IN N INTEGER, OUT R INTEGER)\r\nBEGIN\r\n  SET R = N * 2;\r\nEND");
  EXPECT_EQ(ToUtf8(script->ReadSQL()[0]), "SCRIPT (IN N INTEGER, OUT R INTEGER)");
  // Compares addresses: the provider gets the script's own parameter list, not a copy.
  EXPECT_EQ(provided.PSGetParams(), &script->ReadParams());
  EXPECT_TRUE(provided.PSGetTableName().empty()) << "a script reads no one table";
  TParams given;
  given.CreateParam(ftInteger, u"N", ptInput)->WriteAsInteger(21);
  // The output parameter is passed without a value; the run fills it with 21 * 2 = 42.
  given.CreateParam(ftInteger, u"R", ptOutput);
  provided.PSSetParams(given);
  // The given parameters take the place of those the script already has; adding them to the list
  // could give four.
  ASSERT_EQ(script->ReadParamCount(), 2);
  provided.PSExecute();
  EXPECT_EQ(script->ParamByName(u"R")->ReadAsInteger(), 42);
  EXPECT_FALSE(script->ReadActive()) << "a script without a result cursor leaves the dataset closed";
}

TEST_F(ProviderHooks, FieldsNameTheTableAndColumnTheyComeFrom) {
  for (bool sensitive : {true, false}) {
    SCOPED_TRACE(sensitive ? "live" : "copied");
    TKDBQuery* query = NewQuery(u"SELECT Lane, Diver AS Name, Points * 2 AS Twice FROM Lanes WHERE Heat = 1");
    // Has to be set before Open, which decides between a live and a copied result. The check after
    // Open makes sure that both kinds are really covered, since this is only a request.
    query->WriteRequestSensitive(sensitive);
    query->Open();
    EXPECT_EQ(query->ReadSensitive(), sensitive);
    EXPECT_EQ(ToUtf8(query->FieldByName(u"Lane")->ReadOrigin()), "Lanes.Lane");
    // The origin keeps the stored column's name behind the alias, so an update can be aimed at
    // Diver although the field is called Name.
    EXPECT_EQ(ToUtf8(query->FieldByName(u"Name")->ReadOrigin()), "Lanes.Diver");
    EXPECT_EQ(ToUtf8(query->FieldByName(u"Twice")->ReadOrigin()), "") << "an expression comes from no column";
    query->Close();
  }
  TKDBTable* table = NewTable(u"Lanes");
  table->Open();
  EXPECT_EQ(ToUtf8(table->FieldByName(u"Diver")->ReadOrigin()), "") << "a stored table's own columns";
}

}  // namespace provider
}  // namespace kdb::testing
