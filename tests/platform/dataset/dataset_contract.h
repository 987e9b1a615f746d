// The dataset contract: what the bridge relies on from any dataset of the platform layer
// (open, navigation, editing, InsertRecord, Locate, field text conversions, change
// notifications). Every concrete dataset runs it through a factory that creates an open, empty
// dataset with the given columns:
//
//   INSTANTIATE_TEST_SUITE_P(Engine, DataSetContract,
//                            ::testing::Values(DataSetContractParam{"Engine", MakeEngineTable}),
//                            DataSetContractName);
//
// Include this header in exactly one source file of a test binary.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/db.h"

namespace kdb::contract {

// The meaning of size depends on the type: characters for wide text, bytes for ftString and the
// byte kinds, decimal places for ftBCD. It stays 0 for kinds that need none, such as integers and
// dates.
struct FieldSpec {
  KString name;
  TFieldType type;
  int32_t size = 0;
  bool required = false;
};

// Creates an open, empty dataset with these columns in this order.
using DataSetFactory = std::function<std::unique_ptr<TDataSet>(const std::vector<FieldSpec>& fields)>;

struct DataSetContractParam {
  std::string name;
  DataSetFactory create;
};

// Test output names the dataset kind instead of dumping the factory's bytes.
inline void PrintTo(const DataSetContractParam& param, std::ostream* os) {
  *os << param.name;
}

// The name becomes part of the test's name, so googletest requires it to be unique within the
// suite and made of letters, digits and underscores.
inline std::string DataSetContractName(const ::testing::TestParamInfo<DataSetContractParam>& info) {
  return info.param.name;
}

// Records what a data-aware control hears.
class RecordingLink : public TDataLink {
 public:
  std::vector<std::string> events;

 protected:
  // The state is read when the notification arrives, so the log shows what a control would find at
  // that moment.
  void ActiveChanged() override { events.push_back(ReadActive() ? "active" : "inactive"); }
  void EditingChanged() override { events.push_back(ReadEditing() ? "editing" : "browsing"); }
  void DataSetChanged() override { events.push_back("changed"); }
  void DataSetScrolled(int32_t distance) override {
    events.push_back("scrolled " + std::to_string(distance));
  }
  // A null field means the record as a whole changed, and is logged without a name.
  void RecordChanged(TField* field) override {
    events.push_back(field ? "record " + ToUtf8(field->ReadFieldName()) : "record");
  }
};

class DataSetContract : public ::testing::TestWithParam<DataSetContractParam> {
 protected:
  // FormatSettings is global. Resetting it here keeps a changed decimal separator from reaching
  // the next test, even when a check ended the test early.
  void TearDown() override { FormatSettings = TFormatSettings(); }

  // The open state is checked with EXPECT because a fatal googletest assertion cannot be used in a
  // function that returns a value.
  std::unique_ptr<TDataSet> Create(const std::vector<FieldSpec>& fields) {
    std::unique_ptr<TDataSet> dataSet = GetParam().create(fields);
    EXPECT_TRUE(dataSet->ReadActive());
    return dataSet;
  }

  // Id Integer, Name text 20, Score Float, Flag Boolean.
  std::unique_ptr<TDataSet> CreateRows() {
    return Create(
        {{u"Id", ftInteger}, {u"Name", ftWideString, 20}, {u"Score", ftFloat}, {u"Flag", ftBoolean}});
  }

  // Rows Id 1..count named "n<Id>".
  std::unique_ptr<TDataSet> CreateFilled(int32_t count) {
    std::unique_ptr<TDataSet> dataSet = CreateRows();
    // Score is 1.5 times the id and Flag is true for even ids, which the filter and Locate tests
    // rely on. The last row inserted stays current, so tests that start at the top call First.
    for (int32_t id = 1; id <= count; ++id)
      dataSet->InsertRecord(
          {Variant(id), Variant(u"n" + IntToStr(id)), Variant(id * 1.5), Variant(id % 2 == 0)});
    return dataSet;
  }

  static int32_t Id(const TDataSet& dataSet) { return dataSet.FieldByName(u"Id")->ReadAsInteger(); }

  // What read() gives for each row of a grid link's window, first to last; the window's
  // active record is left as it was.
  template <class Read>
  static auto WindowRows(TDataLink& grid, Read read) {
    std::vector<decltype(read())> rows;
    int32_t active = grid.ReadActiveRecord();
    for (int32_t row = 0; row < grid.ReadRecordCount(); ++row) {
      // Selects the window's row that field reads are served from. The dataset's current record
      // does not move, which is why read() may simply use the dataset's fields.
      grid.WriteActiveRecord(row);
      rows.push_back(read());
    }
    // Without this, later field reads would come from the last row of the window instead of the
    // current one.
    grid.WriteActiveRecord(active);
    return rows;
  }

  // Ids from first to last.
  static std::vector<int32_t> Ids(TDataSet& dataSet) {
    std::vector<int32_t> ids;
    dataSet.First();
    // Eof turns true when Next fails to move, not on reaching the last row, so the last id is
    // still collected. Afterwards the dataset stands on its last row; callers that need another
    // position must move again.
    while (!dataSet.ReadEof()) {
      ids.push_back(Id(dataSet));
      dataSet.Next();
    }
    return ids;
  }

  // Runs the action and gives the message of an exception of type E. Another kind of exception
  // passes through and fails the test, and the text returned when nothing is thrown matches none
  // of the expected messages.
  template <class E>
  static std::string MessageOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const E& error) {
      return error.what();
    }
    return "<no exception>";
  }
};

// --- opening and fields

TEST_P(DataSetContract, OpensEmptyWithFieldsByPositionAndName) {
  auto ds = CreateRows();
  EXPECT_EQ(ds->ReadState(), dsBrowse);
  EXPECT_EQ(ds->ReadRecordCount(), 0);
  EXPECT_TRUE(ds->ReadBof());
  EXPECT_TRUE(ds->ReadEof());
  EXPECT_TRUE(ds->IsEmpty());
  ASSERT_EQ(ds->ReadFields().ReadCount(), 4);
  const char16_t* names[] = {u"Id", u"Name", u"Score", u"Flag"};
  TFieldType types[] = {ftInteger, ftWideString, ftFloat, ftBoolean};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ds->ReadFields()[i]->ReadFieldName(), names[i]);
    EXPECT_EQ(ds->ReadFields()[i]->ReadDataType(), types[i]);
    EXPECT_EQ(ds->ReadFields()[i]->ReadIndex(), i);
  }
  EXPECT_EQ(ds->FieldByName(u"score"), ds->ReadFields()[2]);  // names ignore case
  // FindField answers null for an unknown name where FieldByName throws, so a caller can probe for
  // a column.
  EXPECT_EQ(ds->FindField(u"Missing"), nullptr);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->FieldByName(u"Missing"); }), "Field 'Missing' not found");
  EXPECT_THROW(ds->ReadFields()[4], EListError);
  // An empty dataset reads every field as NULL.
  EXPECT_TRUE(ds->FieldByName(u"Id")->ReadIsNull());
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"");
}

TEST_P(DataSetContract, ClosedDatasetRefusesOperations) {
  auto ds = CreateFilled(2);
  ds->Close();
  EXPECT_FALSE(ds->ReadActive());
  const std::string closed = "Cannot perform this operation on a closed dataset";
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->First(); }), closed);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->Next(); }), closed);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->Edit(); }), closed);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->Delete(); }), closed);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->ReadRecordCount(); }), closed);
  // Reopening starts on the first row, wherever the dataset stood when it was closed.
  ds->Open();
  EXPECT_EQ(ds->ReadRecordCount(), 2);  // rows outlive closing
  EXPECT_EQ(Id(*ds), 1);
}

// --- navigation

TEST_P(DataSetContract, NavigatesBothWaysWithBofAndEof) {
  // More rows than any record window, so windows slide both ways.
  auto ds = CreateFilled(25);
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= 25; ++id) expected.push_back(id);
  EXPECT_EQ(Ids(*ds), expected);
  EXPECT_TRUE(ds->ReadEof());
  EXPECT_EQ(Id(*ds), 25);  // moving past the end stays on the last row

  std::vector<int32_t> backwards;
  ds->Last();
  EXPECT_TRUE(ds->ReadEof());
  EXPECT_FALSE(ds->ReadBof());
  // Bof behaves like Eof: it turns true when Prior fails to move. Row 1 is therefore collected
  // before the loop ends, and it remains current.
  while (!ds->ReadBof()) {
    backwards.push_back(Id(*ds));
    ds->Prior();
  }
  EXPECT_EQ(backwards, std::vector<int32_t>(expected.rbegin(), expected.rend()));
  EXPECT_EQ(Id(*ds), 1);

  ds->First();
  EXPECT_TRUE(ds->ReadBof());
  EXPECT_FALSE(ds->ReadEof());
  ds->Next();
  EXPECT_FALSE(ds->ReadBof());
  // MoveBy returns the distance really moved. From row 2 there are 23 rows left to the end at 25,
  // so asking for 30 gives 23, and going back 12 from there ends on 13.
  EXPECT_EQ(ds->MoveBy(30), 23);
  EXPECT_EQ(Id(*ds), 25);
  EXPECT_EQ(ds->MoveBy(-12), -12);
  EXPECT_EQ(Id(*ds), 13);
}

TEST_P(DataSetContract, EmptyDatasetNavigationStaysAtBothEnds) {
  auto ds = CreateRows();
  // The four moves share one signature, so they can be run through member pointers. On an empty
  // dataset none of them may throw or clear either end flag.
  for (auto move : {&TDataSet::First, &TDataSet::Last, &TDataSet::Next, &TDataSet::Prior}) {
    (ds.get()->*move)();
    EXPECT_TRUE(ds->ReadBof());
    EXPECT_TRUE(ds->ReadEof());
  }
  EXPECT_TRUE(Ids(*ds).empty());
}

// --- editing

TEST_P(DataSetContract, EditOnEmptyInsertsThenEditsTheOneRow) {
  auto ds = CreateRows();
  // With no row to edit, the first Edit turns into an insert. Later rounds find the row made
  // before and change it, so the count stays 1.
  for (int32_t round = 1; round <= 3; ++round) {
    ds->Edit();
    EXPECT_EQ(ds->ReadState(), round == 1 ? dsInsert : dsEdit);
    ds->FieldByName(u"Id")->WriteAsInteger(round);
    ds->Post();
    // Reads the row again, so the checks below see what was stored and not just what the edit left
    // in the buffer.
    ds->Refresh();
    EXPECT_EQ(ds->ReadState(), dsBrowse);
    EXPECT_EQ(ds->ReadRecordCount(), 1);
    EXPECT_EQ(Id(*ds), round);
  }
}

TEST_P(DataSetContract, PostedInsertsKeepInsertionOrder) {
  auto ds = CreateFilled(3);
  ds->First();
  ds->Next();  // on row 2
  // Insert is called on row 2, but the position is just where the new record shows while it is
  // being edited. Once posted it takes its place after row 3, in order of insertion.
  ds->Insert();
  ds->FieldByName(u"Id")->WriteAsInteger(10);
  ds->Post();
  EXPECT_EQ(Id(*ds), 10);  // the posted row is current
  ds->Append();
  ds->FieldByName(u"Id")->WriteAsInteger(11);
  ds->Post();
  EXPECT_EQ(Id(*ds), 11);
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{1, 2, 3, 10, 11}));
}

TEST_P(DataSetContract, CancelRestoresEditAndDropsInsert) {
  auto ds = CreateFilled(3);
  ds->First();
  ds->Next();
  ds->Edit();
  ds->FieldByName(u"Name")->WriteAsString(u"changed");
  ds->Cancel();
  EXPECT_EQ(ds->ReadState(), dsBrowse);
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"n2");

  ds->Insert();
  ds->FieldByName(u"Id")->WriteAsInteger(99);
  ds->Cancel();
  // Contrast this with Append below, which moves to the end first: cancelling that leaves the last
  // row current, not the one it was called from.
  EXPECT_EQ(Id(*ds), 2);  // back on the row the insert started from
  EXPECT_EQ(ds->ReadRecordCount(), 3);

  ds->Append();
  ds->Cancel();
  EXPECT_EQ(Id(*ds), 3);
  EXPECT_EQ(ds->ReadRecordCount(), 3);
}

TEST_P(DataSetContract, FailedPostKeepsTheEditState) {
  // The required flag on Id is what makes Post fail. The expected message names the column that
  // has no value.
  auto ds = Create({{u"Id", ftInteger, 0, true}, {u"Name", ftWideString, 10}});
  ds->Insert();
  ds->FieldByName(u"Name")->WriteAsString(u"x");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->Post(); }), "Field 'Id' must have a value");
  // Both the state and the typed text survive the failure, so the user can fill in what is missing
  // and post again.
  EXPECT_EQ(ds->ReadState(), dsInsert);
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"x");
  ds->FieldByName(u"Id")->WriteAsInteger(1);
  ds->Post();
  EXPECT_EQ(ds->ReadRecordCount(), 1);
}

TEST_P(DataSetContract, MovingPostsAModifiedRecordAndCancelsAnUnmodifiedOne) {
  auto ds = CreateFilled(3);
  ds->First();
  ds->Edit();
  ds->FieldByName(u"Name")->WriteAsString(u"kept");
  ds->Next();
  EXPECT_EQ(ds->ReadState(), dsBrowse);
  // Entering edit state without writing to a field does not count as a modification, so the move
  // cancels the edit.
  ds->Edit();
  ds->Next();
  EXPECT_EQ(ds->ReadState(), dsBrowse);
  // Coming back to row 1 shows that the first move posted the change and did not merely leave edit
  // state.
  ds->First();
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"kept");
  ds->Insert();  // unmodified insert: dropped by the move
  ds->Last();
  EXPECT_EQ(ds->ReadRecordCount(), 3);
}

TEST_P(DataSetContract, CloseDropsAPendingEdit) {
  auto ds = CreateFilled(1);
  ds->Edit();
  // The edit is modified, so a move would have posted it. Closing discards it, and the old name is
  // read back after reopening.
  ds->FieldByName(u"Name")->WriteAsString(u"lost");
  ds->Close();
  ds->Open();
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"n1");
}

TEST_P(DataSetContract, FieldsAreWritableOnlyWhileEditing) {
  auto ds = CreateFilled(1);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->FieldByName(u"Id")->WriteAsInteger(5); }),
            "Dataset not in edit or insert mode");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->Post(); }), "Dataset not in edit or insert mode");
  // A read-only field refuses writes even in edit state, and says so with a message of its own.
  ds->FieldByName(u"Name")->WriteReadOnly(true);
  ds->Edit();
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->FieldByName(u"Name")->WriteAsString(u"x"); }),
            "Field 'Name' cannot be modified");
  ds->Cancel();
}

TEST_P(DataSetContract, InsertInTheMiddleOfALongDatasetCancelsAndPostsCleanly) {
  auto ds = CreateFilled(25);
  // Row 10 of 25 has neighbours on both sides, so making room for the new record must not disturb
  // the rows around it. Next going to 11 after the cancel confirms that.
  ASSERT_TRUE(ds->Locate(u"Id", Variant(10)));
  ds->Insert();
  EXPECT_TRUE(ds->FieldByName(u"Id")->ReadIsNull());  // the new record starts empty
  ds->Cancel();
  EXPECT_EQ(Id(*ds), 10);
  ds->Next();
  EXPECT_EQ(Id(*ds), 11);
  ds->Last();
  // Inserting on the last row and posting puts the new row after 25, which is why Prior then leads
  // back to 25.
  ds->Insert();
  ds->FieldByName(u"Id")->WriteAsInteger(30);
  ds->Post();
  EXPECT_EQ(Id(*ds), 30);
  ds->Prior();
  EXPECT_EQ(Id(*ds), 25);
  EXPECT_EQ(ds->ReadRecordCount(), 26);
}

TEST_P(DataSetContract, EventsRunInOrderAndPostErrorsMayRetry) {
  auto ds = CreateFilled(2);
  std::vector<std::string> calls;
  // The returned handler copies the pointer to the name and refers to calls, so it must not run
  // after calls has gone.
  auto note = [&](const char* name) { return [&calls, name](TDataSet*) { calls.push_back(name); }; };
  ds->BeforeEdit = note("BeforeEdit");
  ds->AfterEdit = note("AfterEdit");
  ds->BeforePost = note("BeforePost");
  ds->AfterPost = note("AfterPost");
  ds->BeforeDelete = note("BeforeDelete");
  ds->AfterDelete = note("AfterDelete");
  ds->BeforeScroll = note("BeforeScroll");
  ds->AfterScroll = note("AfterScroll");
  // Runs when a new record starts, with the dataset already in insert state, so defaults can be
  // written to the fields.
  ds->OnNewRecord = [](TDataSet* dataSet) { dataSet->FieldByName(u"Score")->WriteAsFloat(1); };
  ds->First();
  ds->Edit();
  ds->FieldByName(u"Name")->WriteAsString(u"e");
  ds->Post();
  ds->Delete();
  // The fill left row 2 current, so First really moves and logs the scroll pair. Delete also
  // changes the current row, and its scroll events interleave with the delete events: BeforeScroll
  // comes before AfterDelete, AfterScroll follows it.
  EXPECT_EQ(calls, (std::vector<std::string>{"BeforeScroll", "AfterScroll", "BeforeEdit", "AfterEdit",
                                             "BeforePost", "AfterPost", "BeforeDelete", "BeforeScroll",
                                             "AfterDelete", "AfterScroll"}));

  ds->Insert();
  EXPECT_EQ(ds->FieldByName(u"Score")->ReadAsFloat(), 1);  // OnNewRecord filled it
  ds->Cancel();

  int retries = 0;
  ds->Insert();
  ds->OnPostError = [&](TDataSet*, EDatabaseError&, TDataAction& action) { action = daAbort; };
  auto* id = ds->FieldByName(u"Id");
  // Id is NULL in the new record, so requiring it gives Post a reason to fail and call
  // OnPostError.
  id->WriteRequired(true);
  EXPECT_THROW(ds->Post(), EAbort);  // aborted silently, still inserting
  EXPECT_EQ(ds->ReadState(), dsInsert);
  // This handler removes the cause before asking for a retry. Post then tries again with Id 6 and
  // succeeds, so the handler runs once.
  ds->OnPostError = [&](TDataSet* dataSet, EDatabaseError&, TDataAction& action) {
    ++retries;
    action = daRetry;
    dataSet->FieldByName(u"Id")->WriteAsInteger(6);
  };
  ds->Post();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(Id(*ds), 6);
  // The field belongs to the dataset and outlives this record, so the flag is put back.
  id->WriteRequired(false);
}

// --- deleting

TEST_P(DataSetContract, DeleteMakesTheNextRowCurrent) {
  auto ds = CreateFilled(4);
  ASSERT_TRUE(ds->Locate(u"Id", Variant(2)));
  ds->Delete();
  EXPECT_EQ(Id(*ds), 3);
  ds->Last();
  ds->Delete();
  // Rows 1, 3 and 4 were left. Deleting 4 leaves no next row to take over, so the one before it
  // becomes current.
  EXPECT_EQ(Id(*ds), 3);  // at the end the new last row
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(ds->ReadRecordCount(), 2);
}

TEST_P(DataSetContract, DeletingEveryRowFromTheEndEmptiesTheDataset) {
  auto ds = CreateFilled(12);
  ds->Last();
  while (ds->ReadRecordCount() > 0) ds->Delete();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_TRUE(ds->ReadEof());
  EXPECT_TRUE(ds->FieldByName(u"Id")->ReadIsNull());
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds->Delete(); }),
            "Cannot perform this operation on an empty dataset");
  // The emptied dataset takes rows again, and values may be given for just the first fields.
  ds->InsertRecord({Variant(7)});
  EXPECT_EQ(Ids(*ds), std::vector<int32_t>{7});
}

TEST_P(DataSetContract, DeleteInInsertStateCancelsTheNewRecord) {
  auto ds = CreateFilled(2);
  ds->First();
  ds->Insert();
  // The record being inserted is what gets dropped. No stored row is touched, and the row the
  // insert started from is current again.
  ds->Delete();
  EXPECT_EQ(ds->ReadRecordCount(), 2);
  EXPECT_EQ(Id(*ds), 1);
}

// --- InsertRecord

TEST_P(DataSetContract, InsertRecordFillsFieldsInOrderWithNulls) {
  auto ds = CreateRows();
  // Three values for four fields: those left over, here Flag, stay NULL.
  ds->InsertRecord({Variant(1), Variant::Null(), Variant(2.5)});
  // An unassigned Variant() has the same effect as Variant::Null(), so a field in the middle can
  // be skipped either way.
  ds->InsertRecord({Variant::Null(), Variant(u"b"), Variant(), Variant(true)});
  EXPECT_EQ(ds->ReadState(), dsBrowse);
  EXPECT_EQ(ds->ReadRecordCount(), 2);
  ds->First();
  EXPECT_EQ(Id(*ds), 1);
  EXPECT_TRUE(ds->FieldByName(u"Name")->ReadIsNull());
  EXPECT_EQ(ds->FieldByName(u"Score")->ReadAsFloat(), 2.5);
  EXPECT_TRUE(ds->FieldByName(u"Flag")->ReadIsNull());
  ds->Next();
  EXPECT_TRUE(ds->FieldByName(u"Id")->ReadIsNull());
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"b");
  EXPECT_TRUE(ds->FieldByName(u"Score")->ReadIsNull());
  EXPECT_TRUE(ds->FieldByName(u"Flag")->ReadAsBoolean());
}

TEST_P(DataSetContract, FailedInsertRecordLeavesNoRecordBehind) {
  auto ds = CreateFilled(1);
  // The third value fails after two fields have been filled. InsertRecord has to cancel the
  // started record itself, because the caller gets the exception and not a chance to clean up.
  EXPECT_THROW(ds->InsertRecord({Variant(2), Variant(u"x"), Variant(u"not a number")}), EConvertError);
  EXPECT_EQ(ds->ReadState(), dsBrowse);
  ds->First();  // would post a half-filled record left in insert state
  EXPECT_EQ(ds->ReadRecordCount(), 1);
  // Five values for four fields are refused and add no row.
  EXPECT_THROW(ds->InsertRecord({Variant(1), Variant(), Variant(), Variant(), Variant(5)}), EDatabaseError);
  EXPECT_EQ(ds->ReadRecordCount(), 1);
}

// --- Locate and FieldValues

TEST_P(DataSetContract, LocateMakesTheFirstMatchCurrent) {
  auto ds = CreateFilled(25);
  ds->InsertRecord({Variant(40), Variant(u"Smith John")});
  ds->InsertRecord({Variant(41)});  // Name NULL
  ds->First();
  EXPECT_TRUE(ds->Locate(u"Id", Variant(17)));
  EXPECT_EQ(Id(*ds), 17);
  EXPECT_FALSE(ds->ReadEof());
  ds->Next();
  EXPECT_EQ(Id(*ds), 18);  // navigation continues from the found row

  EXPECT_FALSE(ds->Locate(u"Id", Variant(99)));
  EXPECT_EQ(Id(*ds), 18);  // no match: the position stays

  EXPECT_TRUE(ds->Locate(u"Id", Variant(u"3")));  // key values convert to the field's type
  EXPECT_EQ(Id(*ds), 3);
  // A NULL key is an ordinary value to search for. Row 41 is the one row whose Name was left out.
  EXPECT_TRUE(ds->Locate(u"Name", Variant::Null()));
  EXPECT_EQ(Id(*ds), 41);
  // Without options the whole text must match, case included. With both options "smith" matches
  // the start of "Smith John".
  EXPECT_FALSE(ds->Locate(u"Name", Variant(u"smith")));
  EXPECT_TRUE(ds->Locate(u"Name", Variant(u"smith"), {loCaseInsensitive, loPartialKey}));
  EXPECT_EQ(Id(*ds), 40);
  // Several fields are separated by semicolons and need an array with a value for each. Row 6 has
  // an even id and therefore Flag true, so the same id with false finds nothing.
  EXPECT_TRUE(ds->Locate(u"Id;Flag", VarArrayOf({Variant(6), Variant(true)})));
  EXPECT_EQ(Id(*ds), 6);
  EXPECT_FALSE(ds->Locate(u"Id;Flag", VarArrayOf({Variant(6), Variant(false)})));
  EXPECT_THROW(ds->Locate(u"Nope", Variant(1)), EDatabaseError);
  // Two fields with a single value are an error, not a search that fails.
  EXPECT_THROW(ds->Locate(u"Id;Flag", Variant(1)), EDatabaseError);
}

TEST_P(DataSetContract, LocatePostsAPendingEditFirst) {
  auto ds = CreateFilled(3);
  ds->First();
  ds->Edit();
  ds->FieldByName(u"Name")->WriteAsString(u"posted");
  // The new name can be found only if the edit is stored before the search starts. The found row
  // is the edited one, now back in browse state.
  EXPECT_TRUE(ds->Locate(u"Name", Variant(u"posted")));
  EXPECT_EQ(Id(*ds), 1);
  EXPECT_EQ(ds->ReadState(), dsBrowse);
}

TEST_P(DataSetContract, FieldValuesReadAndWriteVariants) {
  auto ds = CreateFilled(2);
  ds->First();
  EXPECT_EQ(ds->ReadFieldValues(u"Id"), Variant(1));
  EXPECT_EQ(ds->ReadFieldValues(u"Name"), Variant(u"n1"));
  // Several names give an array in the order they were asked for, the same form that Locate takes
  // as its key.
  EXPECT_EQ(ds->ReadFieldValues(u"Id;Flag"), VarArrayOf({Variant(1), Variant(false)}));
  ds->Edit();
  ds->WriteFieldValues(u"Name", Variant::Null());
  // Values convert to the field's type: the text is read with the default decimal point, and the
  // 64-bit 8 below goes into a 32-bit field because it fits.
  ds->WriteFieldValues(u"Score", Variant(u"4.25"));
  ds->WriteFieldValues(u"Id", Variant(int64_t{8}));
  ds->Post();
  EXPECT_TRUE(VarIsNull(ds->ReadFieldValues(u"Name")));
  EXPECT_EQ(ds->ReadFieldValues(u"Score"), Variant(4.25));
  EXPECT_EQ(ds->ReadFieldValues(u"Id"), Variant(8));
}

TEST_P(DataSetContract, RefreshKeepsTheCurrentRow) {
  auto ds = CreateFilled(15);
  ASSERT_TRUE(ds->Locate(u"Id", Variant(12)));
  ds->Refresh();
  EXPECT_EQ(Id(*ds), 12);
  ds->Edit();
  ds->FieldByName(u"Name")->WriteAsString(u"after");
  ds->Refresh();  // posts first
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"after");
}

TEST_P(DataSetContract, BookmarksReturnToARow) {
  auto ds = CreateFilled(20);
  ASSERT_TRUE(ds->Locate(u"Id", Variant(4)));
  TBookmark four = ds->GetBookmark();
  ds->Last();
  TBookmark twenty = ds->GetBookmark();
  // Bookmarks compare by the order of their rows, so row 4 comes out below row 20.
  EXPECT_LT(ds->CompareBookmarks(four, twenty), 0);
  ds->GotoBookmark(four);
  EXPECT_EQ(Id(*ds), 4);
  ds->Delete();
  // The bookmark stands for the row, not for a position. Another row has moved up to that place,
  // but the bookmark must not lead there.
  EXPECT_FALSE(ds->BookmarkValid(four));
  EXPECT_THROW(ds->GotoBookmark(four), EDatabaseError);
}

// --- text conversions of the field kinds

TEST_P(DataSetContract, BooleanTextAcceptsLeadingPartsOfTrueAndFalse) {
  auto ds = CreateRows();
  ds->Insert();
  TField* flag = ds->FieldByName(u"Flag");
  struct Case {
    const char16_t* text;
    int expected;  // 1 true, 0 false, -1 NULL
  } cases[] = {{u"True", 1}, {u"t", 1},   {u"tRU", 1},   {u"TRUE", 1}, {u"False", 0},
               {u"f", 0},    {u"fAl", 0}, {u"FALSE", 0}, {u"", -1}};
  for (const Case& c : cases) {
    flag->WriteAsString(c.text);
    if (c.expected < 0) {
      EXPECT_TRUE(flag->ReadIsNull()) << ToUtf8(c.text);
      EXPECT_EQ(flag->ReadAsString(), u"");
    } else {
      EXPECT_EQ(flag->ReadAsBoolean(), c.expected == 1) << ToUtf8(c.text);
      EXPECT_EQ(flag->ReadAsString(), c.expected == 1 ? u"True" : u"False");
    }
  }
  // Refused are a word that runs past "True", a digit, and a leading blank, since the text is not
  // trimmed.
  for (const char16_t* bad : {u"yes", u"Truer", u"0", u" t"}) {
    // True is stored first, so a refused text that cleared the field or set it to false would
    // show.
    flag->WriteAsBoolean(true);
    EXPECT_EQ(MessageOf<EDatabaseError>([&] { flag->WriteAsString(bad); }),
              "'" + ToUtf8(bad) + "' is not a valid boolean value for field 'Flag'");
    EXPECT_TRUE(flag->ReadAsBoolean());  // a refused text stores nothing
  }
}

TEST_P(DataSetContract, IntegerTextIsDecimalAndEmptyIsNull) {
  auto ds = CreateRows();
  ds->Insert();
  TField* id = ds->FieldByName(u"Id");
  id->WriteAsString(u"42");
  EXPECT_EQ(id->ReadAsInteger(), 42);
  id->WriteAsString(u"-7");
  EXPECT_EQ(id->ReadAsString(), u"-7");
  EXPECT_EQ(id->ReadText(), u"-7");
  id->WriteAsString(u"");
  EXPECT_TRUE(id->ReadIsNull());
  EXPECT_EQ(id->ReadAsString(), u"");
  // A fraction is refused rather than rounded, trailing letters are not ignored, and a sign needs
  // digits after it.
  for (const char16_t* bad : {u"2.8", u"abc", u"12a", u"-"}) {
    EXPECT_EQ(MessageOf<EConvertError>([&] { id->WriteAsString(bad); }),
              "'" + ToUtf8(bad) + "' is not a valid integer value");
  }
  EXPECT_THROW(id->WriteAsString(u"3000000000"), Exception);  // beyond 32 bits
  // Still NULL from the empty text above: neither the malformed texts nor the one out of range
  // stored anything.
  EXPECT_TRUE(id->ReadIsNull());
}

TEST_P(DataSetContract, FloatTextFollowsTheDecimalSeparator) {
  auto ds = CreateRows();
  ds->Insert();
  TField* score = ds->FieldByName(u"Score");
  score->WriteAsString(u"2.8");
  EXPECT_DOUBLE_EQ(score->ReadAsFloat(), 2.8);
  EXPECT_EQ(score->ReadAsString(), u"2.8");
  score->WriteAsString(u"");
  EXPECT_TRUE(score->ReadIsNull());
  EXPECT_EQ(MessageOf<EConvertError>([&] { score->WriteAsString(u"x1"); }),
            "'x1' is not a valid floating point value");

  // The separator applies in both directions. With a comma set, "2.8" no longer parses, and 2.8 is
  // written out as "2,8".
  FormatSettings.DecimalSeparator = u',';
  EXPECT_THROW(score->WriteAsString(u"2.8"), EConvertError);  // the import retries with ","
  score->WriteAsString(u"2,8");
  EXPECT_DOUBLE_EQ(score->ReadAsFloat(), 2.8);
  EXPECT_EQ(score->ReadAsString(), u"2,8");
}

TEST_P(DataSetContract, FloatTextHasFifteenSignificantDigits) {
  auto ds = CreateRows();
  ds->Insert();
  TField* score = ds->FieldByName(u"Score");
  // Fifteen digits hide the rounding noise of binary fractions: 0.1 + 0.2 is slightly above 0.3
  // but reads as 0.3. Very large and very small values switch to an exponent, so 0.00001 is still
  // written plainly while a tenth of it becomes 1E-6.
  struct Case {
    double value;
    const char16_t* text;
  } cases[] = {{1.0 / 3, u"0.333333333333333"},
               {100, u"100"},
               {56.7, u"56.7"},
               {-0.5, u"-0.5"},
               {0, u"0"},
               {1e20, u"1E20"},
               {0.1 + 0.2, u"0.3"},
               {123456789012345678.0, u"1.23456789012346E17"},
               {0.00001, u"0.00001"},
               {0.000001, u"1E-6"}};
  for (const Case& c : cases) {
    score->WriteAsFloat(c.value);
    EXPECT_EQ(score->ReadAsString(), c.text) << c.value;
  }
}

TEST_P(DataSetContract, TextFieldsStoreUpToTheirSize) {
  auto ds = Create({{u"Code", ftWideString, 4}});
  ds->Insert();
  TField* code = ds->FieldByName(u"Code");
  // Four letters, three of them outside ASCII, fill the field exactly: the size counts characters,
  // not encoded bytes.
  code->WriteAsString(u"\u0141\u00F3d\u017A");
  EXPECT_EQ(code->ReadAsString(), u"\u0141\u00F3d\u017A");
  // Text that is too long is cut without an error, unlike the byte fields tested further down.
  code->WriteAsString(u"ABCDEFG");
  EXPECT_EQ(code->ReadAsString(), u"ABCD");
  code->WriteAsString(u"");
  EXPECT_TRUE(code->ReadIsNull());
  ds->Post();
  EXPECT_TRUE(ds->FieldByName(u"Code")->ReadIsNull());
}

TEST_P(DataSetContract, ValuesSurvivePostAndReread) {
  auto ds = CreateRows();
  ds->Insert();
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would not give
  // an int either.
  ds->FieldByName(u"Id")->WriteAsInteger(-2147483647 - 1);
  // The last character takes two UTF-16 units, so both halves have to be kept together.
  ds->FieldByName(u"Name")->WriteAsString(u"Zo\u00EB \U0001F600");
  ds->FieldByName(u"Score")->WriteAsFloat(-1.25e-7);
  ds->FieldByName(u"Flag")->WriteAsBoolean(false);
  ds->Post();
  // Closing and reopening makes the reads below come from the stored row instead of the edit
  // buffer.
  ds->Close();
  ds->Open();
  EXPECT_EQ(Id(*ds), -2147483647 - 1);
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"Zo\u00EB \U0001F600");
  EXPECT_EQ(ds->FieldByName(u"Score")->ReadAsFloat(), -1.25e-7);
  // False must come back as a value of its own and not as NULL.
  EXPECT_FALSE(ds->FieldByName(u"Flag")->ReadIsNull());
  EXPECT_FALSE(ds->FieldByName(u"Flag")->ReadAsBoolean());
}

TEST_P(DataSetContract, EveryFieldKindSurvivesPostAndReread) {
  // The 38 for the GUID is the length of its text form: 32 digits, four hyphens and two braces.
  auto ds = Create({{u"Day", ftDate},
                    {u"At", ftTime},
                    {u"Stamp", ftDateTime},
                    {u"Amount", ftBCD, 2},
                    {u"Fee", ftCurrency},
                    {u"Code", ftString, 6},
                    {u"Raw", ftVarBytes, 4},
                    {u"Key", ftBytes, 3},
                    {u"Id", ftGuid, 38}});
  ds->Insert();
  ds->FieldByName(u"Day")->WriteAsString(u"2024-02-29");
  ds->FieldByName(u"At")->WriteAsString(u"13:05:09.250");
  // Day 0 is 1899-12-30, so this is day -1 at a quarter of a day. The fraction is counted away
  // from zero in the same direction as the day, which gives -1.25 and not -0.75.
  ds->FieldByName(u"Stamp")->WriteAsString(u"1899-12-29 06:00");
  ds->FieldByName(u"Amount")->WriteAsString(u"-12345678901.235");  // rounds to two places
  ds->FieldByName(u"Fee")->WriteAsFloat(2.5);
  ds->FieldByName(u"Code")->WriteAsString(u"Été trop long");
  // Starts with a zero byte, which must not be taken for the end of the value.
  ds->FieldByName(u"Raw")->WriteAsVariant(Variant(TBytes{0, 255, 7}));
  // Byte fields take hexadecimal text, two digits to a byte in either case. These are two bytes
  // for a size of three, so a zero byte is added.
  ds->FieldByName(u"Key")->WriteAsString(u"0A0b");
  ds->FieldByName(u"Id")->WriteAsString(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  ds->Post();
  ds->Close();
  ds->Open();
  EXPECT_EQ(ds->FieldByName(u"Day")->ReadAsString(), u"2024-02-29");
  // Days since 1899-12-30: 1 January 2024 is 45292, and 29 February comes 59 days later.
  EXPECT_EQ(ds->FieldByName(u"Day")->ReadAsDateTime().Value, 45351.0);
  EXPECT_EQ(ds->FieldByName(u"At")->ReadAsString(), u"13:05:09.250");
  EXPECT_EQ(ds->FieldByName(u"Stamp")->ReadAsDateTime().Value, -1.25)
      << "before day 0 the time stays positive";
  // Currency holds ten-thousandths, so -12345678901.24 is stored as -123456789012400. The half in
  // the third decimal was rounded away from zero.
  EXPECT_EQ(ds->FieldByName(u"Amount")->ReadAsCurrency().Value, -123456789012400);
  EXPECT_EQ(ds->FieldByName(u"Amount")->ReadAsString(), u"-12345678901.24");
  EXPECT_EQ(ds->FieldByName(u"Fee")->ReadAsFloat(), 2.5);
  EXPECT_EQ(ds->FieldByName(u"Code")->ReadAsString(), u"Été tr");  // cut to six bytes
  EXPECT_EQ(ds->FieldByName(u"Raw")->ReadAsBytes(), (TBytes{0, 255, 7}));
  EXPECT_EQ(ds->FieldByName(u"Key")->ReadAsString(), u"0A0B00");  // padded to its size
  EXPECT_EQ(ds->FieldByName(u"Id")->ReadAsString(), u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
}

// GUIDs are left out: an engine table in the Unicode character set serves a GUID column as
// plain wide text, so only the in-memory dataset's own tests check their form.
TEST_P(DataSetContract, BadValuesOfTheNewKindsAreRefusedAndStoreNothing) {
  auto ds = Create({{u"Day", ftDate}, {u"Amount", ftBCD, 2}, {u"Raw", ftVarBytes, 2}});
  ds->Insert();
  struct Case {
    const char16_t* field;
    const char16_t* text;
  } cases[] = {{u"Day", u"2023-02-29"}, {u"Day", u"2023-13-01"}, {u"Day", u"yesterday"},
               {u"Amount", u"1.2.3"},   {u"Amount", u"12a"},     {u"Raw", u"ABC"},
               {u"Raw", u"010203"}};
  for (const Case& c : cases) {
    TField* field = ds->FieldByName(c.field);
    EXPECT_THROW(field->WriteAsString(c.text), Exception) << ToUtf8(c.text);
    // The cases share one record, so a value stored by mistake would show here and in later cases
    // for the same field.
    EXPECT_TRUE(field->ReadIsNull()) << ToUtf8(c.text);
  }
  ds->Cancel();
}

// --- filters and finding

TEST_P(DataSetContract, OnFilterRecordHidesRecordsWhileFiltered) {
  auto ds = CreateFilled(7);
  // The handler sees the record under test through the dataset's own fields. Flag is true for even
  // ids, so 2, 4 and 6 pass.
  ds->WriteOnFilterRecord(
      [](TDataSet* dataSet, bool& accept) { accept = dataSet->FieldByName(u"Flag")->ReadAsBoolean(); });
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7})) << "not filtered yet";
  // Starts from row 7, which the filter hides, so staying where it was is not an option when the
  // filter goes on.
  ds->Last();
  ds->WriteFiltered(true);
  EXPECT_EQ(Id(*ds), 2) << "switching the filter on moves to the first record";
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{2, 4, 6}));
  ds->Last();
  EXPECT_EQ(Id(*ds), 6);
  ds->Prior();
  EXPECT_EQ(Id(*ds), 4);
  EXPECT_FALSE(ds->Locate(u"Id", Variant(3))) << "a hidden record is not found";
  ds->WriteFiltered(false);
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_P(DataSetContract, FindUsesTheFilterForOneMoveWhenNotFiltered) {
  auto ds = CreateFilled(10);
  ds->WriteOnFilterRecord([](TDataSet* dataSet, bool& accept) {
    accept = dataSet->FieldByName(u"Id")->ReadAsInteger() % 3 == 0;
  });
  // The filter is applied although Filtered is false, and for this move alone. The multiples of
  // three up to 10 are 3, 6 and 9.
  EXPECT_TRUE(ds->FindFirst());
  EXPECT_EQ(Id(*ds), 3);
  EXPECT_TRUE(ds->ReadFound());
  EXPECT_TRUE(ds->FindNext());
  EXPECT_EQ(Id(*ds), 6);
  ds->Next();
  EXPECT_EQ(Id(*ds), 7) << "plain moves still see every record";
  EXPECT_TRUE(ds->FindPrior());
  EXPECT_EQ(Id(*ds), 6);
  EXPECT_TRUE(ds->FindLast());
  EXPECT_EQ(Id(*ds), 9);
  // The next match after 9 would be 12, past the last row, so nothing is found and Found turns
  // false.
  EXPECT_FALSE(ds->FindNext());
  EXPECT_FALSE(ds->ReadFound());
  EXPECT_EQ(Id(*ds), 9) << "nothing found: the position stays";
  ds->WriteFiltered(true);
  EXPECT_EQ(Ids(*ds), (std::vector<int32_t>{3, 6, 9}));
}

// --- data-aware controls

TEST_P(DataSetContract, LinksHearStateRecordAndDatasetChanges) {
  auto ds = CreateFilled(3);
  TDataSource source;
  RecordingLink link;
  link.WriteDataSource(&source);
  source.WriteDataSet(ds.get());
  // Joining a source that has no dataset yet reports nothing. The link hears one event, when an
  // open dataset arrives.
  EXPECT_EQ(link.events, std::vector<std::string>{"active"});

  link.events.clear();
  ds->First();
  ds->Next();
  ds->Edit();
  ds->FieldByName(u"Name")->WriteAsString(u"x");
  ds->Post();
  ds->Close();
  // First gives "changed" and Next "scrolled 1". Edit reports the new state and then the record as
  // a whole, and the write names its field. Post returns to browsing and refreshes, and Close ends
  // with "inactive".
  EXPECT_EQ(link.events, (std::vector<std::string>{"changed", "scrolled 1", "editing", "record",
                                                   "record Name", "browsing", "changed", "inactive"}));
}

TEST_P(DataSetContract, AGridLinkReadsTheRowsOfItsWindow) {
  auto ds = CreateFilled(25);
  TDataSource source;
  source.WriteDataSet(ds.get());
  RecordingLink grid;
  grid.WriteBufferCount(8);
  grid.WriteDataSource(&source);
  // The dataset must hold at least as many buffers as the link asks for, or the grid could not
  // show its eight rows.
  ASSERT_GE(ds->ReadBufferCount(), 8);

  auto visibleIds = [&] { return WindowRows(grid, [&] { return Id(*ds); }); };
  ds->First();
  EXPECT_EQ(visibleIds(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(grid.ReadActiveRecord(), 0);
  ds->MoveBy(10);
  EXPECT_EQ(Id(*ds), 11);
  std::vector<int32_t> ids = visibleIds();
  ASSERT_EQ(ids.size(), 8u);
  // Where row 11 sits in the window is left open. What has to hold is that the active record
  // points at it and that the window covers eight neighbouring rows, so last minus first is 7.
  EXPECT_EQ(ids[grid.ReadActiveRecord()], 11);
  EXPECT_EQ(ids.back() - ids.front(), 7);
  ds->Last();
  EXPECT_EQ(visibleIds(), (std::vector<int32_t>{18, 19, 20, 21, 22, 23, 24, 25}));
  EXPECT_EQ(grid.ReadActiveRecord(), 7);
  EXPECT_EQ(Id(*ds), 25);  // reading the window left the current row alone

  // Disabling the source makes the link inactive with no rows, though the dataset itself stays
  // open. Enabling it brings the link back without reopening anything.
  source.WriteEnabled(false);
  EXPECT_FALSE(grid.ReadActive());
  EXPECT_EQ(grid.ReadRecordCount(), 0);
  source.WriteEnabled(true);
  EXPECT_TRUE(grid.ReadActive());
}

TEST_P(DataSetContract, AWindowTakenBackAfterItShrankShowsTheRowsAsTheyAreNow) {
  // A grid lets go of its window while the rows change and takes it back after: the buffers
  // it gets back once held other rows, and must show none of them.
  auto ds = CreateFilled(30);
  TDataSource source;
  source.WriteDataSet(ds.get());
  RecordingLink grid;
  // Larger than the default, so shrinking the link really gives buffers up. It must not exceed 28
  // either, because two of the 30 rows are deleted and the window has to be full in the second
  // round too.
  const int32_t window = TDataSet::DefaultBufferCount + 15;
  grid.WriteBufferCount(window);
  grid.WriteDataSource(&source);
  auto visible = [&] {
    return WindowRows(grid, [&] {
      return std::to_string(Id(*ds)) + ":" + ToUtf8(ds->FieldByName(u"Name")->ReadAsString());
    });
  };
  ds->First();
  ASSERT_EQ(visible().size(), static_cast<size_t>(window));

  for (int round = 0; round < 2; ++round) {
    grid.WriteBufferCount(1);
    // Confirms that the dataset let the extra buffers go. Otherwise the window would not be taken
    // back below and the test would prove nothing.
    ASSERT_EQ(ds->ReadBufferCount(), TDataSet::DefaultBufferCount);
    ds->First();
    ds->Next();
    ds->Edit();
    ds->FieldByName(u"Name")->WriteAsString(u"changed" + IntToStr(round));
    ds->Post();
    ds->First();
    ds->Delete();  // rows 2.. first, then 3..: the window shows other rows each time
    grid.WriteBufferCount(window);
    std::vector<std::string> expected;
    // In round 0 row 2 is renamed and row 1 deleted, so the window starts with 2:changed0, 3:n3.
    // In round 1 row 3 is renamed and row 2 deleted, which gives 3:changed1, 4:n4.
    for (int32_t id = round + 2; id < round + 2 + window; ++id)
      expected.push_back(std::to_string(id) + ":" +
                         (id == round + 2 ? "changed" + std::to_string(round) : "n" + std::to_string(id)));
    EXPECT_EQ(visible(), expected) << "round " << round;
    EXPECT_EQ(Id(*ds), round + 2);
  }
}

TEST_P(DataSetContract, DisabledControlsHearOneChangeAfterTheLastEnable) {
  auto ds = CreateFilled(3);
  TDataSource source;
  source.WriteDataSet(ds.get());
  RecordingLink link;
  link.WriteDataSource(&source);
  link.events.clear();

  ds->DisableControls();
  // Disabling is counted, so it takes two calls to EnableControls before the links hear anything
  // again.
  ds->DisableControls();
  EXPECT_TRUE(ds->ControlsDisabled());
  ds->Last();
  ds->Edit();
  ds->FieldByName(u"Name")->WriteAsString(u"y");
  ds->Post();
  ds->EnableControls();
  EXPECT_TRUE(ds->ControlsDisabled());
  EXPECT_TRUE(link.events.empty());
  ds->EnableControls();
  EXPECT_FALSE(ds->ControlsDisabled());
  // The move, the edit and the post are folded into one "changed". The work itself was not held
  // back, so the dataset already stands on row 3.
  EXPECT_EQ(link.events, std::vector<std::string>{"changed"});
  EXPECT_EQ(Id(*ds), 3);
}

}  // namespace kdb::contract
