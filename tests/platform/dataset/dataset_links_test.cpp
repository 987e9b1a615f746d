// What the dataset layer offers beyond the shared contract and that engine datasets build on:
// calculated fields, filter handlers that fail, index definitions, master and detail links and
// values of the old-value state.
#include <gtest/gtest.h>

#include "platform/dataset/memdataset.h"
#include "platform/rtl/exceptionhook.h"

using namespace kdb;

namespace {

// Hands back a closed dataset that holds just the definitions, so a test can still add persistent
// fields before opening it or let Open work from the definitions alone.
std::unique_ptr<TMemoryDataSet> MakeScores() {
  auto ds = std::make_unique<TMemoryDataSet>();
  ds->ReadFieldDefs().Add(u"Id", ftInteger);
  ds->ReadFieldDefs().Add(u"Score", ftFloat);
  return ds;
}

}  // namespace

TEST(CalculatedFields, FollowEveryReadAndEveryChangeOfADataField) {
  auto ds = MakeScores();
  ds->AddField<TIntegerField>(u"Id");
  ds->AddField<TFloatField>(u"Score");
  auto* doubled = ds->AddField<TFloatField>(u"Doubled");
  // Doubled has no definition, so its kind must be set before Open: a data field without a
  // matching definition makes Open fail with a "not found" error.
  doubled->WriteFieldKind(fkCalculated);
  int32_t runs = 0;
  // The handler writes Doubled while the dataset is in the dsCalcFields state. The null check
  // leaves Doubled unwritten for a record that has no score yet.
  ds->OnCalcFields = [&](TDataSet* dataSet) {
    ++runs;
    EXPECT_EQ(dataSet->ReadState(), dsCalcFields);
    TField* score = dataSet->FieldByName(u"Score");
    if (!score->ReadIsNull()) dataSet->FieldByName(u"Doubled")->WriteAsFloat(score->ReadAsFloat() * 2);
  };
  ds->Open();
  EXPECT_GT(ds->ReadCalcFieldsSize(), 0);
  ds->InsertRecord({Variant(1), Variant(1.5)});
  ds->InsertRecord({Variant(2), Variant(4.0)});
  ds->First();
  EXPECT_EQ(doubled->ReadAsFloat(), 3.0);
  ds->Next();
  EXPECT_EQ(doubled->ReadAsFloat(), 8.0);
  ds->Edit();
  ds->FieldByName(u"Score")->WriteAsFloat(10);
  EXPECT_EQ(doubled->ReadAsFloat(), 20.0) << "a data field's change recomputes at once";
  ds->Cancel();
  // Cancel drops the 10 and brings back the stored 4.0, and the calculated value follows it to 8.
  EXPECT_EQ(doubled->ReadAsFloat(), 8.0);
  // The handler makes this same write successfully because the state is dsCalcFields there; here
  // the dataset is merely browsing.
  EXPECT_THROW(doubled->WriteAsFloat(1), EDatabaseError) << "only the calculation writes it";
  // The count is taken ahead of Edit, so the later comparison covers both entering the edit state
  // and writing Score.
  int32_t before = runs;
  ds->WriteAutoCalcFields(false);
  ds->Edit();
  ds->FieldByName(u"Score")->WriteAsFloat(11);
  EXPECT_EQ(runs, before);
  ds->Post();
  EXPECT_EQ(doubled->ReadAsFloat(), 22.0) << "rereading after post calculates again";
}

TEST(Filters, AFailingHandlerReachesTheApplicationAndKeepsItsAnswer) {
  auto ds = MakeScores();
  ds->Open();
  for (int32_t id = 1; id <= 4; ++id) ds->InsertRecord({Variant(id), Variant(id * 1.0)});
  std::vector<std::string> reported;
  // HandleException is a global hook and this lambda refers to the local vector, so
  // ResetHandleException has to run before the test returns.
  HandleException = [&](const std::exception& error) { reported.push_back(error.what()); };
  ds->WriteOnFilterRecord([](TDataSet* dataSet, bool& accept) {
    int32_t id = dataSet->FieldByName(u"Id")->ReadAsInteger();
    // The answer is set before the throw on purpose. Id 2 is rejected without an error, while 3
    // and 4 throw after accepting and must stay visible, which gives 1, 3, 4.
    accept = id != 2;
    if (id >= 3) throw EDatabaseError(u"handler broke");
  });
  ds->WriteFiltered(true);
  std::vector<int32_t> ids;
  for (ds->First(); !ds->ReadEof(); ds->Next()) ids.push_back(ds->FieldByName(u"Id")->ReadAsInteger());
  // The count covers accepted records, three of the four inserted, and is read while the hook is
  // still in place because it may call the handler again.
  EXPECT_EQ(ds->ReadRecordCount(), 3);
  ResetHandleException();
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3, 4}));
  EXPECT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), "handler broke");
}

TEST(Filters, ExpressionsAreRefusedByTheMemoryDatasetInsteadOfIgnored) {
  auto ds = MakeScores();
  ds->Open();
  ds->WriteFilter(u"Id > 1");  // stored while not filtered
  EXPECT_THROW(ds->WriteFiltered(true), EDatabaseError);
  // The refused switch must leave the property off, or the dataset would claim to filter while
  // showing all rows.
  EXPECT_FALSE(ds->ReadFiltered());
  EXPECT_THROW(ds->FindFirst(), EDatabaseError) << "finding would apply the text for one move";
  ds->WriteFilter(u"");
  // With filtering on, the refusal moves to the moment the text is written, and the refused text
  // must not replace the previous one.
  ds->WriteFiltered(true);
  EXPECT_THROW(ds->WriteFilter(u"Id > 1"), EDatabaseError);
  EXPECT_EQ(ds->ReadFilter(), u"");
}

TEST(IndexDefs, FindIndexForFieldsPrefersAnExactMatchThenALeadingOne) {
  TMemoryDataSet ds;
  TIndexDefs& defs = ds.ReadIndexDefs();
  // Added first although it also starts with Name: a search that took the first leading match
  // would return it for "name" instead of the exact ByName.
  defs.Add(u"ByNameAndDate", u"Name;Date");
  defs.Add(u"PK", u"Id", {ixPrimary, ixUnique});
  defs.Add(u"ByName", u"NAME");
  defs.Add(u"ByNameCi", u"Name", {ixCaseInsensitive});
  // Blanks around a name and its case are ignored, so " name " equals the definition's "NAME".
  EXPECT_EQ(defs.FindIndexForFields(u" name ")->ReadName(), u"ByName");
  EXPECT_EQ(defs.FindIndexForFields(u"Name; Date")->ReadName(), u"ByNameAndDate");
  EXPECT_EQ(defs.FindIndexForFields(u"id")->ReadName(), u"PK");
  // Passing true asks for a case-insensitive index, so ByName is passed over although it covers
  // the same field and was added earlier.
  EXPECT_EQ(defs.GetIndexForFields(u"Name", true)->ReadName(), u"ByNameCi");
  // Date is only the second field of ByNameAndDate, and an index serves a search by its leading
  // fields. GetIndexForFields answers null here, where FindIndexForFields below throws.
  EXPECT_EQ(defs.GetIndexForFields(u"Date", false), nullptr);
  try {
    defs.FindIndexForFields(u"Date");
    ADD_FAILURE() << "no index serves Date";
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "No index for fields 'Date'");
  }
  EXPECT_EQ(defs.FindIndex(u"pk")->ReadFields(), u"Id");
}

TEST(MasterDetail, CirclesAreRefusedAtEveryLength) {
  auto a = MakeScores();
  auto b = MakeScores();
  auto c = MakeScores();
  TDataSource sourceA, sourceB, sourceC;
  sourceA.WriteDataSet(a.get());
  sourceB.WriteDataSet(b.get());
  sourceC.WriteDataSet(c.get());
  // A link is built on the detail dataset and then given the master's source. The links are
  // declared last, so they are destroyed before the sources and datasets they refer to.
  TMasterDataLink bFollowsA(b.get()), cFollowsB(c.get()), aFollows(a.get());
  EXPECT_THROW(aFollows.WriteDataSource(&sourceA), EDatabaseError) << "a dataset cannot follow itself";
  bFollowsA.WriteDataSource(&sourceA);
  cFollowsB.WriteDataSource(&sourceB);
  // No two datasets follow each other directly here; the circle shows only when the masters are
  // walked from c through b back to a.
  try {
    aFollows.WriteDataSource(&sourceC);
    ADD_FAILURE() << "a -> b -> c -> a is a circle";
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Circular datalinks are not allowed");
  }
  // The refused write leaves the link without a source, so the chain from a to c stays as it was.
  EXPECT_EQ(aFollows.ReadDataSource(), nullptr);
  std::vector<TDataSet*> details;
  a->GetDetailDataSets(details);
  // Only direct details are listed: c follows b and is therefore missing.
  EXPECT_EQ(details, std::vector<TDataSet*>{b.get()});
}

TEST(MasterDetail, TheDetailHearsMovesAndChangesOfTheLinkingFieldsOnly) {
  auto master = MakeScores();
  master->Open();
  master->InsertRecord({Variant(1), Variant(1.0)});
  master->InsertRecord({Variant(2), Variant(2.0)});
  auto detail = MakeScores();
  TDataSource source;
  source.WriteDataSet(master.get());
  TMasterDataLink link(detail.get());
  link.WriteFieldNames(u"Id");
  std::vector<int32_t> heard;
  int32_t disabled = 0;
  // The handler reads the first linking field, so the link must have resolved its field names
  // before it announces a change.
  link.OnMasterChange = [&] { heard.push_back(link.ReadFields().at(0)->ReadAsInteger()); };
  link.OnMasterDisable = [&] { ++disabled; };
  // Connected after the handlers are set, because this call already reports: the last insert left
  // the master on Id 2, which becomes the first entry in heard.
  link.WriteDataSource(&source);
  master->First();
  master->Next();
  master->Edit();
  master->FieldByName(u"Score")->WriteAsFloat(5);
  master->FieldByName(u"Id")->WriteAsInteger(20);
  master->Post();
  // Becoming active, First, Next, Edit, the Id change, the reread after Post; not the Score.
  EXPECT_EQ(heard, (std::vector<int32_t>{2, 1, 2, 2, 20, 20}));
  master->Close();
  EXPECT_EQ(disabled, 1);
  // Closing the master also empties the resolved field list, so the link keeps no fields of a
  // closed dataset.
  EXPECT_TRUE(link.ReadFields().empty());
}

TEST(StateValues, OldAndNewValuesComeFromTheDatasetsStateBuffers) {
  auto ds = MakeScores();
  ds->Open();
  ds->InsertRecord({Variant(1), Variant(1.0)});
  TField* score = ds->FieldByName(u"Score");
  // The memory dataset keeps no old-value buffer: the state has none and reads NULL.
  EXPECT_TRUE(VarIsNull(score->ReadOldValue()));
  ds->Edit();
  // The new value goes into the record being edited, which is why Edit comes first. It reads back
  // at once as 7.5 without a Post, and Cancel returns the field to 1.0.
  score->WriteNewValue(Variant(7.5));
  EXPECT_EQ(score->ReadAsFloat(), 7.5);
  EXPECT_EQ(score->ReadNewValue().ToDouble(), 7.5);
  EXPECT_EQ(ds->ReadState(), dsEdit);
  ds->Cancel();
  EXPECT_EQ(score->ReadAsFloat(), 1.0);
}
