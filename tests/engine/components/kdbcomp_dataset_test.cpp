// The engine dataset over a fake table cursor: the dataset contract, then what only the engine
// dataset does (field definitions from cursor columns, rows deleted under the cursor, row locks
// of other sessions, failed writes, bookmarks, Locate's key values, BLOB fields and streams).
#include <gtest/gtest.h>

#include <functional>

#include "engine/components/kdbcomp_blobstream.h"
#include "tests/engine/components/fake_table_cursor.h"
#include "tests/engine/components/table_components.h"
#include "tests/platform/dataset/dataset_contract.h"

using namespace kdb;
using namespace kdb::testing_components;

namespace kdb::contract {
namespace {

// Definitions made from cursor columns are never required: the factory marks the fields.
std::unique_ptr<TDataSet> MakeEngineDataSet(const std::vector<FieldSpec>& Fields) {
  // Each contract field becomes one column of the fake cursor, so the definitions that Open
  // derives from the columns match what the contract asked for.
  std::vector<TFakeColumn> columns;
  for (const FieldSpec& spec : Fields) columns.push_back(testing::ColumnFor(spec.name, spec.type, spec.size));
  auto dataSet = std::make_unique<TFakeTableDataSet>(std::make_unique<TFakeTableCursor>(columns));
  dataSet->Open();
  // The marks go on after Open because FieldByName needs the field objects Open makes from the
  // definitions. Closing and reopening makes default fields anew, without these marks.
  for (const FieldSpec& spec : Fields)
    if (spec.required) dataSet->FieldByName(spec.name)->WriteRequired(true);
  return dataSet;
}

// Runs the whole shared contract against the fake cursor. The contract knows the dataset only
// through the factory function in the parameter.
INSTANTIATE_TEST_SUITE_P(EngineFake, DataSetContract,
                         ::testing::Values(DataSetContractParam{"EngineFake", MakeEngineDataSet}),
                         DataSetContractName);

// The engine's tables: one session with one database for the run (made again when another test
// stopped the engine), a fresh table for every dataset.
class TableContractTables : public ::testing::Environment {
 public:
  // The constructor sets the instance when the environment is registered during static
  // initialization, before any test body runs, so the factories can dereference it without a
  // check.
  static TableContractTables& Get() { return *FInstance; }
  TableContractTables() { FInstance = this; }

  // Makes the table through the catalog, or through Create when given.
  using TCreate = std::function<void(TKDBDatabase&, const KString&, const std::vector<FieldSpec>&)>;
  // Connects if needed, makes a new table by one of two routes, then opens it by session, database
  // and table name. The caller owns the result; it is not a child of FOwner, so a later Connect
  // does not free it.
  std::unique_ptr<TDataSet> Make(const std::vector<FieldSpec>& Fields, const TCreate& Create = nullptr) {
    Connect();
    // The counter is raised before use and is not reset when Connect builds a new session, so
    // names run Contract1, Contract2 and so on without repeating in a folder that is kept for the
    // whole run.
    KString name = u"Contract" + IntToStr(++FTables);
    if (Create) {
      // This route gets only the database component and the name. It must leave a table of exactly
      // that name behind, since the code below opens it by name.
      Create(*FDatabase, name, Fields);
    } else {
      std::vector<testing_components::TFakeColumn> columns;
      for (const FieldSpec& spec : Fields)
        columns.push_back(testing::ColumnFor(spec.name, spec.type, spec.size));
      // The catalog route needs the local database manager behind the component's handle. The cast
      // result is dereferenced at once, so this route is for local databases only.
      testing::CreateTables(*dynamic_cast<TKDBLocalDatabaseManager*>(FDatabase->ReadHandle()),
                            [&](testing::TableBuilder& Build) {
                              Build.Table(name);
                              testing::AddColumns(Build, columns);
                            });
    }
    // The table has no pointer to the session or database. It finds both through the names Connect
    // gave them, so these strings must stay equal to the ones there.
    auto table = std::make_unique<TKDBTable>();
    table->WriteSessionName(u"Contract");
    table->WriteDatabaseName(u"ContractDB");
    table->WriteTableName(name);
    table->Open();
    for (const FieldSpec& spec : Fields)
      if (spec.required) table->FieldByName(spec.name)->WriteRequired(true);
    return table;
  }

  // The order matters: the components go while the engine is still there, then the engine closes,
  // and the folder that holds its files goes last.
  void TearDown() override {
    FOwner.reset();
    GetDefaultEngine()->Close();
    FScratch.reset();
  }

 private:
  // Makes the session and database ready, reusing them when nothing has disturbed them. Other
  // tests in the same program share the default engine and may have closed it or pointed it at
  // another folder, so every part is checked.
  void Connect() {
    TKDBEngine* engine = GetDefaultEngine();
    // FOwner is tested first because FSession and FDatabase are not cleared when it is reset. The
    // short circuit keeps the old pointers from being followed.
    if (FOwner && engine->ReadActive() && FSession->ReadConnected() && FDatabase->ReadConnected() &&
        engine->ReadConfigPath() == FScratch->Folder())
      return;
    // Whatever is left of the old connection is torn down before the engine closes, and the engine
    // closes before it is given its folder again.
    FOwner.reset();
    engine->Close();
    // The folder is made once and kept over reconnects, so a rebuilt session works in the same
    // place as the one before it.
    if (!FScratch) FScratch = std::make_unique<testing_support::TTempFolder>("kdbcontract");
    testing::UseFolder(FScratch->Folder());
    FOwner = std::make_unique<TComponent>(nullptr);
    FSession = CreateComponent<TKDBSession>(FOwner.get());
    FSession->WriteSessionName(u"Contract");
    FSession->WriteLoginUser(u"Administrator");
    FSession->WriteLoginPassword(KString(DefaultAdministratorPassword));
    FSession->Open();
    TKDBMixedSessionManager& manager = *FSession->ReadHandle();
    // After a reconnect the database may already be configured from the earlier session in this
    // folder, so it is added only when the lookup finds nothing.
    if (manager.ReadConfig()->ReadDatabases()->FindByName(u"Tables", false) == nullptr)
      testing::AddFolderDatabase(*FSession, u"Tables");
    FDatabase = CreateComponent<TKDBDatabase>(FSession);
    FDatabase->WriteDatabaseName(u"ContractDB");
    FDatabase->WriteDatabase(u"Tables");
    FDatabase->Open();
  }

  static inline TableContractTables* FInstance = nullptr;
  // Declared before FOwner, so that even without TearDown the members are destroyed with the
  // components first and the folder after them.
  std::unique_ptr<testing_support::TTempFolder> FScratch;
  std::unique_ptr<TComponent> FOwner;
  TKDBSession* FSession = nullptr;    // owned by FOwner
  TKDBDatabase* FDatabase = nullptr;  // owned by FSession
  int32_t FTables = 0;
};

::testing::Environment* const TableContractRegistration =
    ::testing::AddGlobalTestEnvironment(new TableContractTables());

// Required columns are marked on the field objects: definitions made from cursor columns are
// never required.
std::unique_ptr<TDataSet> MakeEngineTable(const std::vector<FieldSpec>& Fields) {
  return TableContractTables::Get().Make(Fields);
}

// The same contract as for the fake cursor, now over real tables made through the catalog. A
// failure here but not under EngineFake points at the engine's table side.
INSTANTIATE_TEST_SUITE_P(EngineTable, DataSetContract,
                         ::testing::Values(DataSetContractParam{"EngineTable", MakeEngineTable}),
                         DataSetContractName);

// The column type of a contract field as CREATE TABLE spells it.
KString SQLType(const FieldSpec& Spec) {
  // For ftBCD the field size is the number of decimals, so size 2 gives DECIMAL(18,2), while
  // ftCurrency is fixed at four. For the byte and text types the size is the length. A type
  // without a case of its own falls through to VARCHAR.
  switch (Spec.type) {
    case ftSmallint: return u"SMALLINT";
    case ftInteger: return u"INTEGER";
    case ftLargeint: return u"BIGINT";
    case ftFloat: return u"FLOAT";
    case ftBoolean: return u"BOOLEAN";
    case ftDate: return u"DATE";
    case ftTime: return u"TIME";
    case ftDateTime: return u"TIMESTAMP";
    case ftBCD: return u"DECIMAL(18," + IntToStr(Spec.size) + u")";
    case ftCurrency: return u"DECIMAL(18,4)";
    case ftBytes: return u"BYTE(" + IntToStr(Spec.size) + u")";
    case ftVarBytes: return u"VARBYTE(" + IntToStr(Spec.size) + u")";
    case ftGuid: return u"GUID";
    default: return u"VARCHAR(" + IntToStr(Spec.size) + u") COLLATE \"UNI\"";
  }
}

// The same tables made the way the program makes its own: CREATE TABLE run by a script through
// the database component, then opened by name.
std::unique_ptr<TDataSet> MakeScriptedEngineTable(const std::vector<FieldSpec>& Fields) {
  // Only the creation step differs from MakeEngineTable: the lambda replaces the catalog builder,
  // while connecting, naming, opening and marking required fields stay in Make.
  return TableContractTables::Get().Make(Fields, [](TKDBDatabase& Database, const KString& Name,
                                                    const std::vector<FieldSpec>& Specs) {
    KString columns;
    // Builds a list such as "Name" VARCHAR(20) COLLATE "UNI", "Score" INTEGER. The separator is
    // put before every column but the first. The parentheses around the name make that part a
    // KString first; without them two plain literals would be added, which does not compile.
    for (const FieldSpec& spec : Specs)
      columns += (columns.empty() ? u"" : u", ") + (u"\"" + spec.name + u"\" ") + SQLType(spec);
    // CREATE TABLE stands inside a single-quoted string of the script. The identifiers and the
    // collation use double quotes, so nothing in the statement has to be doubled.
    Database.ExecuteScript(u"SCRIPT ()\r\nBEGIN\r\n  EXECUTE IMMEDIATE 'CREATE TABLE \"" + Name + u"\" (" +
                           columns + u")';\r\nEND");
  });
}

// Third run of the contract, which checks that columns declared in SQL behave like those built
// through the catalog.
INSTANTIATE_TEST_SUITE_P(EngineScriptedTable, DataSetContract,
                         ::testing::Values(DataSetContractParam{"EngineScriptedTable", MakeScriptedEngineTable}),
                         DataSetContractName);

}  // namespace
}  // namespace kdb::contract

namespace {

// Returns a closed dataset, so a test can still add fields or set properties that must be in place
// before Open. The character set decides whether the text columns become wide or ANSI fields.
std::unique_ptr<TFakeTableDataSet> MakeScores(int32_t CharacterSet = testing_rows::kUnicode) {
  auto cursor = std::make_unique<TFakeTableCursor>(
      std::vector<TFakeColumn>{{u"Name", DataTypeCharacter, SubTypeVarying, 20},
                               {u"Score", DataTypeInteger},
                               {u"Notes", DataTypeLargeObject, SubTypeCLOB},
                               {u"Photo", DataTypeLargeObject}},
      CharacterSet);
  return std::make_unique<TFakeTableDataSet>(std::move(cursor));
}

// Appends n1/1, n2/2 up to Count and leaves the last one current. Only the first two columns get
// values, so Notes and Photo stay null. Numbering starts at 1 on every call, so a second call
// repeats scores.
void AddScores(TDataSet& DataSet, int32_t Count) {
  for (int32_t score = 1; score <= Count; ++score)
    DataSet.InsertRecord({Variant(u"n" + IntToStr(score)), Variant(score)});
}

int32_t Score(const TDataSet& DataSet) {
  return DataSet.FieldByName(u"Score")->ReadAsInteger();
}

// Returns 0 when the action raises nothing, so comparing with a nonzero code also proves that an
// error came. Exceptions other than EKDBError pass through and fail the test.
int32_t ErrorCodeOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EKDBError& error) {
    return error.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(KDBDataSet, FieldDefinitionsFollowTheCursorColumnsInBothCharacterSets) {
  struct Case {
    int32_t characterSet;
    TFieldType name, notes, photo;
  } cases[] = {{testing_rows::kUnicode, ftWideString, ftWideMemo, ftBlob},
               {testing_rows::kAnsi, ftString, ftMemo, ftBlob}};
  // Only the text columns depend on the character set: Name and Notes change between wide and ANSI
  // types, while Score and Photo keep theirs.
  for (const Case& c : cases) {
    auto ds = MakeScores(c.characterSet);
    ds->Open();
    const TFieldDefs& defs = ds->ReadFieldDefs();
    ASSERT_EQ(defs.ReadCount(), 4) << "the hidden row id is no field";
    EXPECT_EQ(defs[0]->ReadDataType(), c.name);
    EXPECT_EQ(defs[0]->ReadSize(), 20);
    EXPECT_EQ(defs[1]->ReadDataType(), ftInteger);
    EXPECT_EQ(defs[2]->ReadDataType(), c.notes);
    EXPECT_EQ(defs[3]->ReadDataType(), c.photo);
    EXPECT_FALSE(defs[0]->ReadRequired());
    EXPECT_TRUE(ds->ReadIsEmpty());
    EXPECT_EQ(ds->ReadRecordCount(), 0);
  }
}

TEST(KDBDataSet, ReadsOneAndManyRowsAndRecordNumbersStayUnknown) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 1);
  // Reopening drops the buffers filled while inserting, so the single row has to be fetched from
  // the cursor.
  ds->Close();
  ds->Open();
  EXPECT_EQ(Score(*ds), 1);
  ds->Next();
  EXPECT_TRUE(ds->ReadEof()) << "a single row: the next read answers EOF";
  EXPECT_EQ(Score(*ds), 1);
  // The table now holds the scores 1, 1, 2, 3, 4: the row from before and the four new ones. This
  // is what the backward walk and the record numbers below rely on.
  AddScores(*ds, 4);
  std::vector<int32_t> seen;
  for (ds->Last(); !ds->ReadBof(); ds->Prior()) seen.push_back(Score(*ds));
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 3, 2, 1, 1}));
  EXPECT_EQ(ds->ReadRecNo(), -1) << "fetched records carry no sequence number";
  ds->Insert();
  EXPECT_EQ(ds->ReadRecNo(), 0);
  ds->Cancel();
  // Without a sequence field the number is taken as a position counted from the first row,
  // although ReadRecNo cannot answer one.
  ds->WriteRecNo(3);
  EXPECT_EQ(Score(*ds), 2) << "the third row is the second posted score 2";
  ds->WriteRecNo(99);
  EXPECT_EQ(Score(*ds), 2) << "a record number beyond the rows moves nothing";
}

TEST(KDBDataSet, ASequenceFieldGivesTheRecordNumberAndItsHandlerMovesToOne) {
  auto ds = MakeScores();
  EXPECT_EQ(kdb::testing::MessageOf<EDatabaseError>([&] { ds->SetSequenceField(u"Score"); }),
            "Cannot perform this operation on a closed dataset");
  ds->Open();
  AddScores(*ds, 5);
  EXPECT_EQ(kdb::testing::MessageOf<EDatabaseError>([&] { ds->SetSequenceField(u"Name"); }),
            "A sequence field must have an Integer field type");
  EXPECT_EQ(kdb::testing::MessageOf<EDatabaseError>([&] { ds->SetSequenceField(u"Lane"); }),
            "Field 'Lane' not found");
  // The scores were posted 1 to 5: each row's score is its number.
  std::vector<int32_t> asked;
  // The dataset only passes the wanted number on; the handler does the actual move on the cursor.
  // Recording the values shows how often it was called.
  ds->OnSetSequence = [&](TKDBDataSet* Sender, int32_t Value) {
    asked.push_back(Value);
    static_cast<TFakeTableDataSet*>(Sender)->Cursor().SetToSequenceNumber(Value);
  };
  ds->SetSequenceField(u"score");
  ASSERT_NE(ds->ReadSequenceField(), nullptr);
  ds->SetSequenceField(u"SCORE");  // the same field in another case changes nothing
  ds->Last();
  // With a sequence field set, the record number is that field's value in the current row, here
  // score 5.
  EXPECT_EQ(ds->ReadRecNo(), 5);
  ds->WriteRecNo(2);
  EXPECT_EQ(Score(*ds), 2);
  EXPECT_EQ(ds->ReadRecNo(), 2);
  // If the handler were called for the number already current, the list would hold 2 twice.
  ds->WriteRecNo(2);  // the current number: nothing asked
  EXPECT_EQ(asked, (std::vector<int32_t>{2}));
  ds->Close();
  ds->Open();
  EXPECT_EQ(ds->ReadSequenceField(), nullptr) << "closing forgets the field";
  EXPECT_EQ(ds->ReadRecNo(), -1);
}

TEST(KDBDataSet, ARowDeletedUnderTheCursorIsNeverShown) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 3);
  ds->First();
  ds->Next();
  // Removes score 2 from the middle of 1, 2, 3, so there is a neighbour on both sides to move to.
  ds->Delete();
  EXPECT_EQ(Score(*ds), 3) << "the next row becomes current";
  EXPECT_EQ(ds->ReadRecordCount(), 2);
  ds->Prior();
  EXPECT_EQ(Score(*ds), 1) << "back over the deleted row";
  std::vector<int32_t> seen;
  for (ds->First(); !ds->ReadEof(); ds->Next()) seen.push_back(Score(*ds));
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 3}));
}

TEST(KDBDataSet, EditOfARowAnotherSessionLockedFailsBeforeAnyChange) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 2);
  ds->First();
  // The entry stands for the first row, the one made current just above, as if another session
  // held its lock.
  ds->Cursor().ForeignLocks.insert(1);
  EXPECT_EQ(ErrorCodeOf([&] { ds->Edit(); }), 1005);
  // The lock is taken before the state changes, so a refused lock leaves the dataset browsing with
  // nothing to undo.
  EXPECT_EQ(ds->ReadState(), dsBrowse);
  ds->Cursor().ForeignLocks.clear();
  ds->Edit();
  EXPECT_TRUE(ds->RecordIsLocked());
  ds->Cancel();
  EXPECT_FALSE(ds->RecordIsLocked()) << "Cancel gives the edit lock back";
  // A lock taken by hand belongs to no edit, so it is released by an explicit unlock and not by
  // Cancel.
  ds->LockCurrentRecord();
  EXPECT_TRUE(ds->RecordIsLocked());
  ds->UnlockAllRecords();
  EXPECT_FALSE(ds->RecordIsLocked());
}

TEST(KDBDataSet, AFailedWriteKeepsTheStateTheValuesAndTheTable) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 2);
  ds->Insert();
  ds->FieldByName(u"Name")->WriteAsString(u"dup");
  ds->FieldByName(u"Score")->WriteAsInteger(7);
  // The fake fails one write and then works again. That lets the same Post be repeated below
  // without entering the values anew.
  ds->Cursor().FailNextWrite = true;
  EXPECT_EQ(ErrorCodeOf([&] { ds->Post(); }), 1003);
  EXPECT_EQ(ds->ReadState(), dsInsert);
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"dup");
  // The cursor's own rows are counted, not the dataset's, to show that the failed insert left
  // nothing in the table.
  EXPECT_EQ(ds->Cursor().Rows.size(), 2u);
  ds->Post();
  EXPECT_EQ(ds->ReadRecordCount(), 3);

  ds->First();
  // The update case differs from the insert: the row already exists and is locked, so a failed
  // Post must keep both the typed value and the lock until Cancel.
  ds->Edit();
  ds->FieldByName(u"Score")->WriteAsInteger(100);
  ds->Cursor().FailNextWrite = true;
  EXPECT_EQ(ErrorCodeOf([&] { ds->Post(); }), 1003);
  EXPECT_EQ(ds->ReadState(), dsEdit);
  EXPECT_EQ(Score(*ds), 100);
  EXPECT_TRUE(ds->Cursor().ReadRowLocks().ReadCount() > 0) << "the failed update keeps the edit lock";
  ds->Cancel();
  EXPECT_EQ(Score(*ds), 1) << "the table kept the row as it was";
  EXPECT_FALSE(ds->RecordIsLocked());
}

TEST(KDBDataSet, BookmarksOrderByKeyAndSurviveOtherRowsDeleted) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 4);
  ds->First();
  TBookmark first = ds->GetBookmark();
  ds->Next();
  ds->Next();
  TBookmark third = ds->GetBookmark();
  EXPECT_EQ(static_cast<int32_t>(third.size()), ds->ReadBookmarkSize());
  EXPECT_LT(ds->CompareBookmarks(first, third), 0);
  EXPECT_GT(ds->CompareBookmarks(third, first), 0);
  // A second bookmark of the same row compares equal, so the comparison goes by the row and not by
  // the bookmark object.
  EXPECT_EQ(ds->CompareBookmarks(third, ds->GetBookmark()), 0);
  EXPECT_EQ(ds->CompareBookmarks(third, TBookmark()), -1) << "an empty bookmark sorts last";
  ds->First();
  ds->Delete();
  EXPECT_FALSE(ds->BookmarkValid(first));
  // The third row has moved up one place after the delete, yet its bookmark still finds score 3: a
  // bookmark holds the row's key, not its position.
  ds->GotoBookmark(third);
  EXPECT_EQ(Score(*ds), 3);
  EXPECT_THROW(ds->GotoBookmark(first), EDatabaseError);
}

TEST(KDBDataSet, LocateAndLookupNeedAValuePerKeyField) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 5);
  // Gives the partial search below a name that continues after the searched text and has another
  // case.
  ds->InsertRecord({Variant(u"Smith John"), Variant(40)});
  ds->First();
  EXPECT_TRUE(ds->Locate(u"Name;Score", VarArrayOf({Variant(u"n3"), Variant(3), Variant(99)})))
      << "extra values are ignored";
  EXPECT_EQ(Score(*ds), 3);
  // Two key fields need an array with at least two values. A single value or an array of one is
  // refused with an exception instead of being answered as not found.
  EXPECT_THROW(ds->Locate(u"Name;Score", Variant(u"n3")), EDatabaseError);
  EXPECT_THROW(ds->Lookup(u"Name;Score", VarArrayOf({Variant(u"n3")}), u"Score"), EDatabaseError);
  EXPECT_THROW(ds->Locate(u"  ", Variant(1)), EDatabaseError);
  // Both options are needed to match: the case differs, and the text covers only the start of
  // Smith John.
  EXPECT_TRUE(ds->Locate(u"Name", Variant(u"smith"), {loCaseInsensitive, loPartialKey}));
  EXPECT_EQ(Score(*ds), 40);
  ds->First();
  EXPECT_EQ(ds->Lookup(u"Score", Variant(4), u"Name").ToString(), u"n4");
  EXPECT_EQ(Score(*ds), 1) << "Lookup leaves the current record";
  EXPECT_TRUE(VarIsNull(ds->Lookup(u"Score", Variant(77), u"Name")));
  // An unknown field name raises the engine's own error with its code, unlike the value count
  // mistakes above, which raise EDatabaseError.
  EXPECT_EQ(ErrorCodeOf([&] { ds->Locate(u"Nope", Variant(1)); }), 401);
}

TEST(KDBDataSet, FiltersGoThroughTheCursor) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 6);
  // The handler reads through the dataset's fields, so during filtering the fields must show the
  // row being tested and not the current record. Of the scores 1 to 6 it lets 1, 3 and 5 through.
  ds->WriteOnFilterRecord([](TDataSet* dataSet, bool& accept) {
    accept = dataSet->FieldByName(u"Score")->ReadAsInteger() % 2 == 1;
  });
  ds->WriteFiltered(true);
  std::vector<int32_t> seen;
  for (ds->First(); !ds->ReadEof(); ds->Next()) seen.push_back(Score(*ds));
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 3, 5}));
  int32_t scrolls = 0;
  // Set only after the walk above, so the count covers just the move caused by changing the
  // handler.
  ds->AfterScroll = [&](TDataSet*) { ++scrolls; };
  ds->WriteOnFilterRecord([](TDataSet* dataSet, bool& accept) {
    accept = dataSet->FieldByName(u"Score")->ReadAsInteger() % 2 == 0;
  });
  EXPECT_EQ(scrolls, 1) << "a new handler moves to the first record once";
  EXPECT_EQ(Score(*ds), 2);
  // The handler holds a reference to the local counter, and the moves that follow are not meant to
  // be counted.
  ds->AfterScroll = nullptr;
  ds->WriteFiltered(false);
  // Setting the text while filtering is off is accepted. The expression reaches the cursor only
  // when the filter is switched on, so the error shows up there and the filter stays off.
  ds->WriteFilter(u"Score > 2");
  EXPECT_EQ(ErrorCodeOf([&] { ds->WriteFiltered(true); }), CursorFilterErrorCode)
      << "an expression the cursor cannot run fails visibly";
  EXPECT_FALSE(ds->ReadFiltered());
  // The expression must go, or the find calls below would run into the same cursor error.
  ds->WriteFilter(u"");
  // The find methods apply the filter for their own move even though Filtered is false. Of 1 to 6
  // the even rows give 6 and then 4, and the plain Next after that reaches 5.
  EXPECT_TRUE(ds->FindLast());  // the even handler is still set
  EXPECT_EQ(Score(*ds), 6);
  EXPECT_TRUE(ds->FindPrior());
  EXPECT_EQ(Score(*ds), 4);
  ds->Next();
  EXPECT_EQ(Score(*ds), 5) << "finding left the filter off";
}

TEST(KDBDataSet, BlobAndMemoFieldsWritePostCancelAndReadBack) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 1);
  auto* notes = static_cast<TBlobField*>(ds->FieldByName(u"Notes"));
  auto* photo = static_cast<TBlobField*>(ds->FieldByName(u"Photo"));
  EXPECT_TRUE(notes->ReadIsNull());
  EXPECT_THROW(notes->WriteAsString(u"x"), EDatabaseError) << "browsing";
  ds->Edit();
  notes->WriteAsString(u"Dive \u00E9 2");
  // The zero in the middle checks that binary content is kept by length and not cut at a zero
  // byte.
  photo->WriteAsBytes(TBytes{1, 2, 0, 3});
  EXPECT_EQ(notes->ReadAsString(), u"Dive \u00E9 2");
  ds->Post();
  ds->Close();
  ds->Open();  // default fields are made anew
  // The pointers from before Close belong to field objects that no longer exist, so both are
  // looked up again before use.
  notes = static_cast<TBlobField*>(ds->FieldByName(u"Notes"));
  photo = static_cast<TBlobField*>(ds->FieldByName(u"Photo"));
  EXPECT_EQ(notes->ReadAsString(), u"Dive \u00E9 2");
  EXPECT_EQ(photo->ReadAsBytes(), (TBytes{1, 2, 0, 3}));
  EXPECT_EQ(photo->ReadBlobSize(), 4);
  ds->Edit();
  notes->WriteAsString(u"changed");
  ds->Cancel();
  EXPECT_EQ(notes->ReadAsString(), u"Dive \u00E9 2") << "Cancel drops the BLOB change";
  {
    // A stream opened for reading while browsing gives the stored size but refuses writes, since
    // the dataset is not in an edit state.
    std::unique_ptr<TStream> stream = ds->CreateBlobStream(photo, bmRead);
    EXPECT_EQ(stream->Seek(0, soEnd), 4);
    uint8_t byte = 9;
    EXPECT_THROW(stream->Write(&byte, 1), EDatabaseError);
  }
  ds->Edit();
  {
    // Nothing is written, so the field ends up null when the stream goes out of scope. The block
    // makes that happen before the field is read and posted.
    std::unique_ptr<TStream> stream = ds->CreateBlobStream(photo, bmWrite);
    EXPECT_EQ(stream->ReadSize(), 0) << "a write stream starts empty";
  }
  EXPECT_TRUE(photo->ReadIsNull());
  ds->Post();
  EXPECT_TRUE(photo->ReadIsNull());
}

TEST(KDBDataSet, AReadOnlyCursorRefusesChanges) {
  auto cursor = std::make_unique<TFakeTableCursor>(std::vector<TFakeColumn>{{u"Score", DataTypeInteger}},
                                                   testing_rows::kUnicode);
  // The row is put in straight through the cursor because a read-only dataset cannot insert it.
  // Values are counted from 1, so this one is Score.
  cursor->AddRow([](TKDBCursorRowValues& values) { values.GetValue(1)->WriteAsInteger(1); });
  TFakeTableDataSet ds(std::move(cursor));
  // Must come before Open, because the property cannot be changed on an open dataset, as the last
  // throw below shows.
  ds.WriteReadOnly(true);
  ds.Open();
  EXPECT_FALSE(ds.ReadCanModify());
  EXPECT_THROW(ds.Edit(), EDatabaseError);
  EXPECT_THROW(ds.WriteReadOnly(false), EDatabaseError) << "only while closed";
  EXPECT_EQ(ds.FieldByName(u"Score")->ReadAsInteger(), 1);
}

TEST(KDBDataSet, OldValuesAreTheRowAsEditBeganAndCannotBeWritten) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 2);
  ds->First();
  TField* score = ds->FieldByName(u"Score");
  ds->Edit();
  score->WriteAsInteger(50);
  // The old value comes from the row as it was when Edit began, so it still reads 1 while the
  // field itself already reads 50.
  EXPECT_EQ(score->ReadOldValue().ToInt32(), 1);
  EXPECT_EQ(score->ReadAsInteger(), 50);
  // The helper writes through the old-value state directly, a path that ordinary field assignments
  // do not take.
  EXPECT_THROW(ds->SetStateFieldValueForTest(dsOldValue, score, Variant(3)), EDatabaseError);
  ds->Post();
  EXPECT_EQ(score->ReadAsInteger(), 50);
}

TEST(KDBDataSet, CalculatedFieldsLiveInTheRecordBufferOnly) {
  auto ds = MakeScores();
  // Fields added before Open take the place of the default ones. Notes and Photo therefore have no
  // field object here, though their definitions are still made from the columns.
  ds->AddField<TWideStringField>(u"Name", 20);
  auto* score = ds->AddField<TIntegerField>(u"Score");
  auto* doubled = ds->AddField<TIntegerField>(u"Doubled");
  doubled->WriteFieldKind(fkCalculated);
  ds->OnCalcFields = [&](TDataSet*) {
    // The handler can run for a record whose Score has no value yet, such as a new one. Doubled is
    // then left unset.
    if (!score->ReadIsNull()) doubled->WriteAsInteger(score->ReadAsInteger() * 2);
  };
  ds->Open();
  AddScores(*ds, 3);
  std::vector<int32_t> seen;
  for (ds->First(); !ds->ReadEof(); ds->Next()) seen.push_back(doubled->ReadAsInteger());
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 4, 6}));
  ds->Edit();
  score->WriteAsInteger(10);
  // The calculation ran again on the assignment to Score, before Post: 10 gives 20.
  EXPECT_EQ(doubled->ReadAsInteger(), 20);
  ds->Post();
  EXPECT_EQ(doubled->ReadAsInteger(), 20);
  EXPECT_EQ(ds->ReadFieldDefs().ReadCount(), 4) << "the calculated field is no column";
}

TEST(KDBDataSet, BlobStreamsOnAnEmptyDatasetServeNothingAndResizingMarksAChange) {
  auto ds = MakeScores();
  ds->Open();
  auto* photo = static_cast<TBlobField*>(ds->FieldByName(u"Photo"));
  {
    // There is no current record to take the BLOB from, so the stream is made but empty, instead
    // of the call failing.
    std::unique_ptr<TStream> stream = ds->CreateBlobStream(photo, bmRead);
    uint8_t byte = 0;
    EXPECT_EQ(stream->Read(&byte, 1), 0);
    EXPECT_EQ(stream->ReadSize(), 0);
  }
  AddScores(*ds, 1);
  ds->Edit();
  photo->WriteAsBytes(TBytes{1, 2, 3, 4});
  ds->Post();
  ds->Edit();
  {
    // A stream opened with bmRead may still change the BLOB when the dataset is editing. Cutting
    // 1, 2, 3, 4 to two bytes has to mark the field as modified, or Post would not store the
    // shorter value.
    std::unique_ptr<TStream> stream = ds->CreateBlobStream(photo, bmRead);
    stream->WriteSize(2);
  }
  EXPECT_TRUE(photo->ReadModified());
  EXPECT_EQ(photo->ReadAsBytes(), (TBytes{1, 2}));
  ds->Post();
  EXPECT_EQ(photo->ReadAsBytes(), (TBytes{1, 2}));
  EXPECT_FALSE(photo->ReadModified()) << "a posted change no longer counts";
}

namespace {

// A dataset with a key buffer, as the table dataset keeps one for its key searches.
class TKeyedDataSet : public TFakeTableDataSet {
 public:
  using TFakeTableDataSet::TFakeTableDataSet;
  // Close is called here because it reaches HandleClosing, which frees the key buffer. In the base
  // destructor the override would no longer be called. The catch keeps an exception from leaving
  // the destructor, which would end the program.
  ~TKeyedDataSet() override {
    try {
      Close();
    } catch (...) {
    }
  }
  void EditKey() { SetKeyState(true); }
  // Records how each key edit ended, in order, so the test can tell a kept key from a dropped one.
  std::vector<std::string> KeyEnds;

 protected:
  // The key buffer has the layout of a record buffer, so the same field objects can work on
  // either. It lives from opening to closing.
  void HandleOpened() override { FKey = AllocRecordBuffer(); }
  void HandleClosing() override { FreeRecordBuffer(FKey); }
  // This is the switch that sends field reads and writes to the key buffer. In any other state the
  // usual record buffer answers, so the current record is untouched by a key edit.
  TRecordBuffer GetActiveRecBuf() const override {
    return ReadState() == dsSetKey ? FKey : TFakeTableDataSet::GetActiveRecBuf();
  }
  void PostKeyBuffer(bool Commit) override { KeyEnds.push_back(Commit ? "kept" : "dropped"); }

 private:
  TRecordBuffer FKey = nullptr;  // owned through AllocRecordBuffer while open
};

}  // namespace

TEST(KDBDataSet, KeyValuesGoToTheKeyBufferAndEndWithPostCancelMovesOrClose) {
  TKeyedDataSet ds(std::make_unique<TFakeTableCursor>(std::vector<TFakeColumn>{{u"Score", DataTypeInteger}}));
  ds.Open();
  ds.InsertRecord({Variant(1)});
  TField* score = ds.FieldByName(u"Score");
  ds.EditKey();
  EXPECT_EQ(ds.ReadState(), dsSetKey);
  score->WriteAsInteger(5);
  EXPECT_EQ(score->ReadAsInteger(), 5);
  // In the key state Post writes no row: it ends the key edit through PostKeyBuffer and returns to
  // browsing.
  ds.Post();
  EXPECT_EQ(ds.ReadState(), dsBrowse);
  EXPECT_EQ(score->ReadAsInteger(), 1) << "the record itself never changed";
  ds.EditKey();
  ds.Cancel();
  ds.EditKey();
  ds.First();  // moving ends the key edit the way Post does
  EXPECT_EQ(ds.ReadState(), dsBrowse);
  ds.EditKey();
  ds.Close();
  // The four entries come from Post, Cancel, First and Close in that order. Moving keeps the key,
  // closing drops it.
  EXPECT_EQ(ds.KeyEnds, (std::vector<std::string>{"kept", "dropped", "kept", "dropped"}));
}

TEST(KDBDataSet, AnsiTextAndMemosKeepWhatTheCodePageHolds) {
  auto ds = MakeScores(testing_rows::kAnsi);
  ds->Open();
  ds->Insert();
  // The reads below come after a reopen, so they show what was stored. É and é exist in code page
  // 1252; the third letter does not and becomes a question mark.
  ds->FieldByName(u"Name")->WriteAsString(u"\u00C9t\u00E9 \u0141");
  // The euro sign is part of code page 1252 and survives in the memo, while the Chinese character
  // is replaced.
  ds->FieldByName(u"Notes")->WriteAsString(u"Caf\u00E9 \u20AC \u4E2D");
  ds->Post();
  ds->Close();
  ds->Open();
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"\u00C9t\u00E9 ?") << "L with stroke is not in 1252";
  EXPECT_EQ(ds->FieldByName(u"Notes")->ReadAsString(), u"Caf\u00E9 \u20AC ?");
}

TEST(KDBDataSet, RefreshShowsAChangeMadeElsewhereAndKeepsTheRecord) {
  auto ds = MakeScores();
  ds->Open();
  AddScores(*ds, 3);
  ds->First();
  ds->Next();
  // Another writer changes row 2 behind the dataset's buffers.
  TFakeTableCursor& table = ds->Cursor();
  // The change is made on a separate row object: the stored bytes of the second row are copied in,
  // Score is overwritten, and the bytes are copied back. The dataset is not told, so its buffers
  // still hold the old value.
  std::unique_ptr<TKDBCursorRow> row = table.CreateRow(false);
  TKDBBytes& stored = table.Rows[1];
  std::copy(stored.begin(), stored.end(), row->ReadBufferStream().ReadMemory());
  row->ReadValues().Reset();
  // Values are counted from 1, so the second one is Score; Name keeps its bytes and is checked at
  // the end.
  row->ReadValues().GetValue(2)->WriteAsInteger(20);
  stored.assign(row->ReadBufferStream().ReadMemory(),
                row->ReadBufferStream().ReadMemory() + row->ReadBufferStream().ReadSize());
  EXPECT_EQ(Score(*ds), 2) << "buffers are not reread by themselves";
  ds->Refresh();
  // One refresh of the dataset must reach the cursor exactly once, and record 2 stays current with
  // its new value.
  EXPECT_EQ(table.Refreshes, 1);
  EXPECT_EQ(Score(*ds), 20);
  EXPECT_EQ(ds->FieldByName(u"Name")->ReadAsString(), u"n2");
}

TEST(KDBDataSet, FieldInformationComesFromTheSourceColumns) {
  auto cursor = std::make_unique<TFakeTableCursor>(
      std::vector<TFakeColumn>{{u"Name", DataTypeCharacter, SubTypeVarying, 10},
                               {u"Span", DataTypeYearMonthInterval, 6},
                               {u"Lap", DataTypeDayTimeInterval, 56},
                               {u"Hold", DataTypeDayTimeInterval, 248}});
  TFakeTableDataSet ds(std::move(cursor));
  EXPECT_EQ(ds.GetYearMonthIntervalTypeForField(u"Span"), ymUnknown) << "closed: no columns";
  ds.Open();
  // The lookup ignores case. A field of the other interval kind or a name that does not exist
  // answers unknown instead of raising an error.
  EXPECT_EQ(ds.GetYearMonthIntervalTypeForField(u"span"), ymYearMonth);
  EXPECT_EQ(ds.GetYearMonthIntervalTypeForField(u"Lap"), ymUnknown);
  EXPECT_EQ(ds.GetDayTimeIntervalTypeForField(u"LAP"), dtMinuteMSecond);
  EXPECT_EQ(ds.GetDayTimeIntervalTypeForField(u"Hold"), dtDayMSecond);
  EXPECT_EQ(ds.GetDayTimeIntervalTypeForField(u"Nope"), dtUnknown);
  EXPECT_EQ(ds.GetCollationForField(u"Name"), u"UNI");
  // Only a text column has a collation to report; an interval column answers with an empty string.
  EXPECT_EQ(ds.GetCollationForField(u"Span"), u"");
}

TEST(KDBDataSet, TheCursorReadsAWindowAheadWhileBuffersFill) {
  auto ds = MakeScores();
  // The size has to stay 2 after the rejected zero, which the last check of this test relies on.
  ds->WriteRemoteReadSize(2);
  ds->WriteRemoteReadSize(0);  // ignored
  ds->Open();
  AddScores(*ds, 12);
  // Cleared after the inserts, so that only the reads caused by Last are measured.
  ds->Cursor().MostRowsToReadSeen = 0;
  ds->Last();
  // While the buffers fill, the cursor is asked for at least as many rows as there are buffers,
  // although the configured size is 2. Without putting it back, later single reads would keep
  // fetching the larger window.
  EXPECT_GE(ds->Cursor().MostRowsToReadSeen, ds->ReadBufferCount());
  EXPECT_EQ(ds->Cursor().ReadRowsToRead(), 2) << "restored after the fill";
}
