// Triggers: the per-event firing lists and their order, validation texts, SQL text, the
// stored form by catalog version and the in-memory Enabled flag.
#include <gtest/gtest.h>

#include "constraint_fixture.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_validator.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Checks how triggers are sorted into firing lists, what Validate and Compile refuse, and how a
// trigger becomes SQL text or bytes and is read back. The fixture makes triggers through the list
// of the child table C; some tests add them to that list, others keep a detached trigger they own.
// A second fixture lends the configuration a parser and a validator for the tests that call
// Compile. The catalog version is shared state: Load reads by it and a changed trigger is stamped
// with it, so tests set it before the call that depends on it.
class TriggerTest : public ConstraintTest {
 protected:
  TKDBTriggers& Triggers() { return Child->Triggers; }

  // The list makes the trigger but does not hold it yet, so the caller owns it until it is moved
  // into Add. Time and Type are written without a check, which lets a test pass 0 or 5 and leave
  // the refusal to Validate.
  std::unique_ptr<TKDBTrigger> NewTrigger(KStringView Name, int32_t Time, int32_t Type) {
    std::unique_ptr<TKDBTrigger> trigger = Triggers().GetNewObjectAs<TKDBTrigger>();
    trigger->WriteName(Name);
    trigger->WriteActionTime(Time);
    trigger->WriteActionType(Type);
    // The definition starts with its own TRIGGER line. GetCreateSQL leaves that line out and
    // writes a header built from the trigger's fields, as SQLText shows.
    trigger->ReadDefinition()->WriteExpression(u"TRIGGER \"" + KString(Name) + u"\"\r\nBEGIN\r\nEND");
    return trigger;
  }
  // Add takes ownership, so the returned pointer is borrowed and good only while the trigger lives
  // in the list.
  TKDBTrigger* AddTrigger(KStringView Name, int32_t Time, int32_t Type) {
    std::unique_ptr<TKDBTrigger> trigger = NewTrigger(Name, Time, Type);
    return Triggers().Add(std::move(trigger));
  }
  // Copying the names into plain strings lets one comparison cover membership and order together.
  static std::vector<std::string> Names(TKDBReferencedTriggers* List) {
    std::vector<std::string> names;
    for (int32_t index = 0; index < List->ReadCount(); ++index)
      names.push_back(ToUtf8(List->GetTrigger(index)->ReadName()));
    return names;
  }
  // The part refers to an existing column of the table. The order of calls becomes the order of
  // the UPDATE OF list in the SQL text.
  static void AddColumn(TKDBTrigger* Trigger, TKDBColumn* Column) {
    std::unique_ptr<TKDBTriggerColumn> part =
        Trigger->ReadTriggerColumns()->GetNewObjectAs<TKDBTriggerColumn>();
    part->WriteColumn(Column);
    Trigger->ReadTriggerColumns()->Add(std::move(part));
  }
};

using NameList = std::vector<std::string>;

}  // namespace

TEST_F(TriggerTest, FiringListsFollowTimeTypeAndListOrder) {
  // TriggerTypeAll puts T1 into the insert, update, delete and load lists of its time. T5 shows
  // that a load-update trigger counts as a load trigger: it enters the error-load list and not the
  // error-update list.
  AddTrigger(u"T1", TriggerTimeBefore, TriggerTypeAll);
  TKDBTrigger* t2 = AddTrigger(u"T2", TriggerTimeBefore, TriggerTypeInsert);
  AddTrigger(u"T3", TriggerTimeAfter, TriggerTypeUpdate);
  AddTrigger(u"T4", TriggerTimeInsteadOf, TriggerTypeInsert);
  AddTrigger(u"T5", TriggerTimeError, TriggerTypeLoadUpdate);
  AddTrigger(u"T6", TriggerTimeAfter, TriggerTypeDelete);

  EXPECT_EQ(Names(Triggers().ReadBeforeInsertTriggers()), (NameList{"T1", "T2"}));
  EXPECT_EQ(Names(Triggers().ReadBeforeUpdateTriggers()), (NameList{"T1"}));
  EXPECT_EQ(Names(Triggers().ReadBeforeDeleteTriggers()), (NameList{"T1"}));
  EXPECT_EQ(Names(Triggers().ReadBeforeLoadTriggers()), (NameList{"T1"}));
  EXPECT_EQ(Names(Triggers().ReadAfterUpdateTriggers()), (NameList{"T3"}));
  EXPECT_EQ(Names(Triggers().ReadAfterDeleteTriggers()), (NameList{"T6"}));
  EXPECT_EQ(Names(Triggers().ReadErrorLoadTriggers()), (NameList{"T5"}));
  for (TKDBReferencedTriggers* empty :
       {Triggers().ReadAfterInsertTriggers(), Triggers().ReadErrorInsertTriggers(),
        Triggers().ReadErrorUpdateTriggers(), Triggers().ReadErrorDeleteTriggers(),
        Triggers().ReadAfterLoadTriggers()})
    EXPECT_EQ(empty->ReadCount(), 0) << "an instead-of trigger enters no list";

  // ALTER TRIGGER ... POSITION 1 on T2.
  t2->WritePositionChanged(true);
  // The old position has to be noted before the move, because Extract finds the trigger by it. T2
  // sits at index 1 behind T1; taking it out and inserting it at 0 turns T1, T2 into T2, T1.
  t2->WriteOldPosition(t2->ReadPosition());
  Triggers().Insert(0, Triggers().Extract(t2->ReadOldPosition()));
  EXPECT_EQ(Names(Triggers().ReadBeforeInsertTriggers()), (NameList{"T2", "T1"}));

  t2->WriteEnabled(false);
  // The flag is already off when this runs, so the unchanged answer shows that Enabled plays no
  // part in membership. Code that walks a list and wants to skip disabled triggers must look at
  // the flag itself.
  Triggers().SetupTriggerInformation();
  EXPECT_EQ(Names(Triggers().ReadBeforeInsertTriggers()), (NameList{"T2", "T1"}))
      << "disabled triggers stay listed";

  // Index 0 is T2 after the move above, which leaves T1 as the one before-insert trigger.
  Triggers().Extract(0);
  EXPECT_EQ(Names(Triggers().ReadBeforeInsertTriggers()), (NameList{"T1"}))
      << "a dropped trigger leaves every list";
}

TEST_F(TriggerTest, InvalidTimesAndTypesFailValidation) {
  // Times 0 and 5 lie just outside the accepted values, as do types 0 and 6, while time 4 with
  // type 5 passes. No row is wrong in both fields, so the order of the two checks is not fixed
  // here.
  struct Case {
    int32_t Time, Type;
    const char* Message;
  } cases[] = {{0, 1, "The trigger action time is invalid"},
               {5, 1, "The trigger action time is invalid"},
               {1, 0, "The trigger action type is invalid"},
               {2, 6, "The trigger action type is invalid"},
               {4, 5, nullptr}};
  for (const Case& c : cases) {
    // The trigger is never added, yet the message names table C: a trigger made by the list
    // already knows its table.
    std::unique_ptr<TKDBTrigger> trigger = NewTrigger(u"Tr", c.Time, c.Type);
    RaisedError error = ErrorOf([&] { trigger->Validate(); });
    if (c.Message == nullptr) {
      EXPECT_EQ(error.Code, 0) << error.Message;
      continue;
    }
    EXPECT_EQ(error.Code, 100) << c.Time << "/" << c.Type;
    EXPECT_EQ(error.Message,
              std::string("There is an error in the metadata for the trigger Tr in the table C (") +
                  c.Message + ")");
  }
}

TEST_F(TriggerTest, SQLText) {
  TKDBTrigger* trigger = AddTrigger(u"Audit", TriggerTimeAfter, TriggerTypeUpdate);
  AddColumn(trigger, Child->Column(u"ID"));
  AddColumn(trigger, Child->Column(u"ParentID"));
  // The two trailing blanks must not reach the WHEN line, and the line break that ends the
  // definition below must not leave an empty line before DESCRIPTION.
  trigger->ReadConditionExpr()->WriteExpression(u"NewRow.ID > 0  ");
  trigger->ReadDefinition()->WriteExpression(u"TRIGGER \"Audit\"\r\nBEGIN\r\n  SET X = 1;\r\nEND\r\n");
  trigger->WriteDescription(u"keeps track");
  EXPECT_EQ(
      trigger->GetCreateSQL(false, false, false),
      u"CREATE TRIGGER \"Audit\" AFTER UPDATE OF \"ID\", \"ParentID\" ON \"C\"\r\nWHEN NewRow.ID > 0\r\n"
      u"BEGIN\r\n  SET X = 1;\r\nEND\r\nDESCRIPTION 'keeps track'");
  EXPECT_EQ(trigger->GetDropSQL(false, false), u"DROP TRIGGER \"Audit\" FROM \"C\"");

  // This is the target state, with no columns and no condition. ALTER TRIGGER restates the whole
  // trigger, so the OF list and the WHEN line vanish from the text instead of being removed by a
  // clause of their own.
  std::unique_ptr<TKDBTrigger> changed = NewTrigger(u"Audit", TriggerTimeBefore, TriggerTypeLoadUpdate);
  changed->WriteDescription(u"other");
  trigger->BuildDifferenceSQL(DifferenceAlter, changed.get(), u';');
  EXPECT_EQ(trigger->GetAlterSQL(),
            u"ALTER TRIGGER \"Audit\" BEFORE LOAD UPDATE ON \"C\"\r\nBEGIN\r\nEND\r\nDESCRIPTION 'other'");
  // The name x and the zeros are overwritten by Assign. With nothing left to differ, the next
  // BuildDifferenceSQL must also clear the ALTER text kept from the call before.
  std::unique_ptr<TKDBTrigger> copy = NewTrigger(u"x", 0, 0);
  copy->Assign(trigger, true);
  trigger->BuildDifferenceSQL(DifferenceAlter, copy.get(), u';');
  EXPECT_EQ(trigger->GetAlterSQL(), u"");
}

TEST_F(TriggerTest, StoredFormAndVersions) {
  TKDBTrigger* trigger = AddTrigger(u"Tr", TriggerTimeBefore, TriggerTypeUpdate);
  AddColumn(trigger, Child->Column(u"ID"));
  TKDBTriggerColumn* part = trigger->ReadTriggerColumns()->GetTriggerColumn(0);
  Bytes expected(CharacterSetAnsi);
  // The action time and type are stored as plain integers, 1 for before and 2 for update, so
  // renumbering those constants would change the meaning of existing catalogs.
  expected.Int(trigger->ReadID()).Str("Tr").Str("").Bool(false).Bool(false).Int(1).Int(2);
  // One trigger column follows its count. It has an id of its own and refers to the table column
  // by id, not by name.
  expected.Int(1).Int(part->ReadID()).Bool(false).Bool(false).Int(Child->Column(u"ID")->ReadID());
  expected.Str("").Str("TRIGGER \"Tr\"\r\nBEGIN\r\nEND");
  // The copy is made before the version bytes are appended, so expected stays usable below as the
  // older form.
  Bytes version = expected;
  int64_t raw = KDBCatalogVersion.Value;
  // The version goes out as eight bytes, lowest first: shift 0 gives bits 0 to 7, and shift 56
  // gives the top byte.
  for (int shift = 0; shift < 64; shift += 8) version.Raw({static_cast<uint8_t>(raw >> shift)});
  TKDBMemoryStream stream(CharacterSetAnsi);
  trigger->Save(stream, false);
  EXPECT_EQ(StreamBytes(stream), version.Get());

  // The stream was written while the trigger was enabled. Both triggers are switched off before
  // the comparison, so a difference in Enabled cannot decide it.
  trigger->WriteEnabled(false);
  stream.WritePosition(0);
  std::unique_ptr<TKDBTrigger> loaded = NewTrigger(u"x", 0, 0);
  loaded->WriteEnabled(false);
  loaded->Load(stream);
  EXPECT_TRUE(loaded->Compare(trigger, true));
  EXPECT_EQ(loaded->ReadRoutineVersion(), KDBCatalogVersion);

  // A 2.03 catalog stores no routine version: the body keeps the catalog's.
  Catalog.WriteVersion(Currency::FromRaw(20300));
  // These bytes end with the definition. The catalog version set above tells Load not to expect
  // the eight version bytes; the position check below proves that it stops exactly at the end.
  std::unique_ptr<TKDBMemoryStream> older = expected.Stream();
  loaded->Load(*older);
  EXPECT_EQ(loaded->ReadRoutineVersion(), Currency::FromRaw(20300));
  EXPECT_EQ(older->ReadPosition(), older->ReadSize());

  std::vector<uint8_t> full = StreamBytes(stream);
  TKDBMemoryStream cut(CharacterSetAnsi);
  cut.Write(full.data(), static_cast<int32_t>(full.size() / 2));
  cut.WritePosition(0);
  // The current version must be back before this load, or the half record would be read by the
  // rules of the older form.
  Catalog.WriteVersion(KDBCatalogVersion);
  EXPECT_EQ(ErrorCodeOf([&] { loaded->Load(cut); }), 100);
}

TEST_F(TriggerTest, ChangesStampTheRoutineVersionAndEnabledIsSavedAndRestored) {
  // The version is lowered before the trigger is made, so the writes inside NewTrigger run under
  // 2.03 as well.
  Catalog.WriteVersion(Currency::FromRaw(20300));
  std::unique_ptr<TKDBTrigger> trigger = NewTrigger(u"Tr", TriggerTimeBefore, TriggerTypeInsert);
  EXPECT_EQ(trigger->ReadRoutineVersion(), Currency::FromRaw(20300));
  Catalog.WriteVersion(KDBCatalogVersion);
  // Raising the catalog's version does not count as a change to the trigger; this write, from
  // insert to delete, is what moves its stamp.
  trigger->WriteActionType(TriggerTypeDelete);
  EXPECT_EQ(trigger->ReadRoutineVersion(), KDBCatalogVersion)
      << "a changed trigger is written under today's version";

  EXPECT_TRUE(trigger->ReadEnabled());
  // The saved value is separate from the live one: true is saved, the flag goes to false, and
  // RestoreEnabled brings true back.
  trigger->SaveEnabled();
  trigger->WriteEnabled(false);
  EXPECT_FALSE(trigger->ReadEnabled());
  trigger->RestoreEnabled();
  EXPECT_TRUE(trigger->ReadEnabled());
  EXPECT_EQ(trigger->ReadActionTimeName(), u"Before");
  EXPECT_EQ(trigger->ReadActionTypeName(), u"Delete");
}

namespace {

// Triggers whose bodies compile with the configuration's parser and validator.
class TriggerCompileTest : public TriggerTest {
 protected:
  TriggerCompileTest() {
    Config.WriteParser(&Parser);
    Config.WriteValidater(&Validater);
  }
  // Parser and Validater are destroyed before the inherited Config. Clearing both pointers here
  // keeps Config from holding addresses of dead objects during its own teardown.
  ~TriggerCompileTest() override {
    Config.WriteParser(nullptr);
    Config.WriteValidater(nullptr);
  }
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
};

}  // namespace

// An insert has no old row and a delete has no new row, while an update has both. A refused body
// is recognised by its message, not by its code.
TEST_F(TriggerCompileTest, RowReferencesFollowTheActionType) {
  struct Case {
    int32_t Type;
    const char* Row;
    bool Allowed;
  } cases[] = {{TriggerTypeInsert, "NewRow", true}, {TriggerTypeInsert, "OldRow", false},
               {TriggerTypeDelete, "OldRow", true}, {TriggerTypeDelete, "NewRow", false},
               {TriggerTypeUpdate, "OldRow", true}, {TriggerTypeUpdate, "NewRow", true},
               {TriggerTypeAll, "OldRow", true},    {TriggerTypeLoadUpdate, "NewRow", true}};
  for (const Case& c : cases) {
    std::unique_ptr<TKDBTrigger> trigger = NewTrigger(u"Tr", TriggerTimeBefore, c.Type);
    trigger->ReadDefinition()->WriteExpression(
        u"TRIGGER \"Tr\"\r\nBEGIN\r\n  DECLARE X INTEGER;\r\n  SET X = " + FromUtf8(c.Row) + u".ID;\r\nEND");
    TKDBTrigger* added = Triggers().Add(std::move(trigger));
    RaisedError error = ErrorOf([&] { added->Compile(); });
    if (c.Allowed)
      EXPECT_EQ(error.Code, 0) << c.Type << " " << c.Row << ": " << error.Message;
    else
      EXPECT_NE(error.Message.find("row identifier"), std::string::npos)
          << c.Type << " " << c.Row << " must be refused: " << error.Message;
    // Taking the trigger out again lets the next case add its own Tr to a list without leftovers.
    Triggers().Extract(added->ReadPosition());
  }
}

TEST_F(TriggerCompileTest, RowColumnsReadAreListedAndMakeTheTriggerADependent) {
  TKDBTrigger* trigger = AddTrigger(u"Tr", TriggerTimeAfter, TriggerTypeUpdate);
  // The body reads NewRow.ParentID twice and before NewRow.ID. The new-row list must still come
  // out as ID, ParentID, and the old-row list as ID alone.
  trigger->ReadDefinition()->WriteExpression(
      u"TRIGGER \"Tr\"\r\nBEGIN\r\n  DECLARE X INTEGER;\r\n  SET X = NewRow.ParentID + OldRow.ID + NewRow.ID "
      u"+ "
      u"NewRow.ParentID;\r\nEND");
  trigger->Compile();
  TKDBSelectedColumns* oldColumns = trigger->ReadReferencedOldRowColumns();
  TKDBSelectedColumns* newColumns = trigger->ReadReferencedNewRowColumns();
  ASSERT_EQ(oldColumns->ReadCount(), 1);
  EXPECT_EQ(oldColumns->GetColumn(0), Child->Column(u"ID"));
  ASSERT_EQ(newColumns->ReadCount(), 2) << "sorted by id, without repeats";
  EXPECT_EQ(newColumns->GetColumn(0), Child->Column(u"ID"));
  EXPECT_EQ(newColumns->GetColumn(1), Child->Column(u"ParentID"));

  TKDBColumn* parentID = Child->Column(u"ParentID");
  // Clearing first makes the count below cover this trigger alone. The trigger has no UPDATE OF
  // columns, so the dependency can come only from the compiled body.
  parentID->ClearDependencies();
  trigger->CollectDependency(parentID);
  // The body never reads Note, and this call must not add a second entry to the list of ParentID.
  trigger->CollectDependency(Child->Column(u"Note"));
  ASSERT_EQ(parentID->ReadDependencies()->ReadCount(), 1);
  EXPECT_EQ(parentID->ReadDependencies()->GetObject(0), trigger);
}

TEST_F(TriggerTest, InformationTableShapes) {
  // RecordedTable keeps each column as a text with its name, type and length, so a reordered or
  // resized column fails the comparison. No trigger has to exist for the shape to be built.
  RecordedTable triggers(CharacterSetAnsi);
  Triggers().BuildTable(triggers);
  EXPECT_EQ(Triggers().GetTableName(), u"Triggers");
  EXPECT_EQ(triggers.Columns,
            (std::vector<std::string>{"TableName 1(80) ci", "Name 1(80) ci", "Description 3/150",
                                      "ActionTime 1(15) ci", "ActionType 1(15) ci", "Condition 3/150",
                                      "Definition 3/150", "Enabled 4", "OrdinalPos 6", "CreateSQL 3/150 ci",
                                      "DropSQL 3/150 ci"}));
  EXPECT_EQ(triggers.Indexes, (std::vector<std::string>{"TableName@1", "Name@2"}));
  std::unique_ptr<TKDBTrigger> trigger = NewTrigger(u"Tr", TriggerTimeBefore, TriggerTypeUpdate);
  RecordedTable columns(CharacterSetAnsi);
  trigger->ReadTriggerColumns()->BuildTable(columns);
  EXPECT_EQ(trigger->ReadTriggerColumns()->GetTableName(), u"TriggerColumns");
  EXPECT_EQ(columns.Columns, (std::vector<std::string>{"TableName 1(80) ci", "TriggerName 1(80) ci",
                                                       "ColumnName 1(80) ci", "OrdinalPos 6"}));
  EXPECT_EQ(columns.Indexes, (std::vector<std::string>{"TableName@1", "TriggerName@2", "ColumnName@3"}));
}
