// Constraints: validation and its messages, the one-primary-key rule, foreign-key wiring, SQL
// text, ALTER TABLE states and the stored form by kind and catalog version.
#include <gtest/gtest.h>

#include "constraint_fixture.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_validator.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Writes the full record, the form chosen by passing false to Save, and returns its raw bytes. The
// stream is ANSI, so the expected bytes must be built with the same character set before the two
// are compared.
std::vector<uint8_t> Saved(TKDBConfigObject& Object) {
  TKDBMemoryStream stream(CharacterSetAnsi);
  Object.Save(stream, false);
  return StreamBytes(stream);
}

}  // namespace

TEST_F(ConstraintTest, InvalidKindsAndActionsFailValidationWithTheirTexts) {
  // The type setter takes any number without complaint. Just Validate is wrapped in ErrorOf, so
  // the test passes only if the bad kind is noticed there and not when it is written.
  for (int32_t kind : {0, -1, 5}) {
    std::unique_ptr<TKDBConstraint> constraint = Child->NewConstraint(u"Bad", ConstraintTypeCheck);
    constraint->WriteConstraintType(kind);
    RaisedError error = ErrorOf([&] { constraint->Validate(); });
    EXPECT_EQ(error.Code, 100) << "kind " << kind;
    EXPECT_EQ(
        error.Message,
        "There is an error in the metadata for the constraint Bad in the table C (The constraint type is "
        "invalid)")
        << "kind " << kind;
  }

  // The target must be a proper key, so that the actions are the one thing left for Validate to
  // object to in the cases below.
  TKDBConstraint* key = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  // RESTRICT and NO ACTION pass in either position, and one unsupported side is enough to fail.
  // NoAction/Cascade fails through its delete action, SetNull/NoAction through its update action.
  struct Case {
    int32_t Update, Delete;
    bool Valid;
  } cases[] = {{ConstraintActionRestrict, ConstraintActionNoAction, true},
               {ConstraintActionNoAction, ConstraintActionRestrict, true},
               {ConstraintActionNoAction, ConstraintActionCascade, false},
               {ConstraintActionSetNull, ConstraintActionNoAction, false},
               {ConstraintActionNoAction, ConstraintActionSetDefault, false}};
  for (const Case& c : cases) {
    // Each case builds its own foreign key and never adds it to the table's list, so the name FK
    // can be used five times without a clash.
    std::unique_ptr<TKDBConstraint> foreign =
        Child->NewConstraint(u"FK", ConstraintTypeForeignKey, {u"ParentID"});
    foreign->WriteTargetTable(Parent);
    foreign->WriteTargetTableConstraint(key);
    foreign->WriteUpdateAction(c.Update);
    foreign->WriteDeleteAction(c.Delete);
    RaisedError error = ErrorOf([&] { foreign->Validate(); });
    // A code of 0 means that nothing was raised. The message is printed so that an unexpected
    // refusal explains itself.
    if (c.Valid) {
      EXPECT_EQ(error.Code, 0) << c.Update << "/" << c.Delete << ": " << error.Message;
    } else {
      EXPECT_EQ(error.Code, 100) << c.Update << "/" << c.Delete;
      // The full message also names the constraint and the table. Searching for the bracketed
      // reason keeps this check to the part that depends on the actions.
      EXPECT_NE(error.Message.find("(The constraint update or delete action is invalid or not supported)"),
                std::string::npos)
          << error.Message;
    }
  }
}

TEST_F(ConstraintTest, OnePrimaryKeyPerTableAndNoLargeObjectColumns) {
  Child->AddConstraint(u"PrimaryKey", ConstraintTypePrimaryKey, {u"ID"});
  std::unique_ptr<TKDBConstraint> second =
      Child->NewConstraint(u"Other", ConstraintTypePrimaryKey, {u"ParentID"});
  // The names PrimaryKey and Other differ, so error 400 here comes from the kind and not from a
  // name clash. The unique_ptr still owns the refused constraint.
  EXPECT_EQ(ErrorCodeOf([&] { Child->RealConstraints.Add(second.get()); }), 400)
      << "a second primary key clashes whatever its name";
  Child->AddConstraint(u"U1", ConstraintTypeUnique, {u"ParentID"});
  EXPECT_NO_THROW(Child->AddConstraint(u"U2", ConstraintTypeUnique, {u"ParentID"}))
      << "unique keys over the same columns may coexist";

  // The refusal comes while the column is being added to the constraint, before any Validate call,
  // and its text speaks of the constraint column and not of the constraint.
  std::unique_ptr<TKDBConstraint> unique = Child->NewConstraint(u"U3", ConstraintTypeUnique);
  RaisedError error =
      ErrorOf([&] { KeyedTable::AddPart(unique->ReadConstraintColumns(), Child->Column(u"Note")); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_EQ(
      error.Message,
      "There is an error in the metadata for the constraint column Note in the table C (The BLOB column Note "
      "cannot be used in a constraint)");
  // Raising is not enough: a part left in the list after the error would make the constraint refer
  // to a BLOB column after all.
  EXPECT_EQ(unique->ReadConstraintColumns()->ReadCount(), 0) << "the refused column is not kept";
}

TEST_F(ConstraintTest, KindNamesAndTypeAlterCheck) {
  TKDBConstraint* key = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  // One kind has two spellings: a lower-case phrase ending in "constraint", and a capitalised
  // name. The SQL text uses neither as it stands, since it writes PRIMARY KEY in capitals.
  EXPECT_EQ(key->ReadConstraintTypeName(), u"primary key constraint");
  EXPECT_EQ(key->GetCreateConstraintTypeName(), u"Primary Key");
  EXPECT_EQ(TKDBConstraint::GetCreateActionName(ConstraintActionSetDefault), u"Set Default");
  // An action number outside the known ones gives an empty name and raises nothing, so a caller
  // can't rely on an error to detect it.
  EXPECT_EQ(TKDBConstraint::GetCreateActionName(7), u"");
  // Passing the present kind is accepted, which lets an ALTER restate it. Moving from primary key
  // to unique is refused, although both are keys.
  EXPECT_NO_THROW(key->CheckConstraintTypeAlter(ConstraintTypePrimaryKey));
  RaisedError error = ErrorOf([&] { key->CheckConstraintTypeAlter(ConstraintTypeUnique); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("(You cannot alter the constraint type)"), std::string::npos);
  // The lookup goes by the column's ID, not by its name or position. Code exists in the same table
  // but is no part of this key.
  EXPECT_TRUE(key->IncludesColumn(Parent->Column(u"ID")->ReadID()));
  EXPECT_FALSE(key->IncludesColumn(Parent->Column(u"Code")->ReadID()));
}

// The first two flags of GetCreateSQL pick the pass. With both false, keys give their text and
// foreign keys give none. The first flag makes a foreign key appear as a clause, the second as an
// ADD CONSTRAINT for a later ALTER TABLE.
TEST_F(ConstraintTest, SQLTextByKind) {
  TKDBConstraint* key = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID", u"Code"});
  // The two trailing blanks are there to be trimmed: the DESCRIPTION clause ends in 'the key' with
  // none left.
  key->WriteDescription(u"the key  ");
  EXPECT_EQ(key->GetCreateSQL(false, false, false),
            u"CONSTRAINT \"PK\" PRIMARY KEY (\"ID\", \"Code\")\r\nDESCRIPTION 'the key'");
  EXPECT_EQ(key->GetDropSQL(false, false), u"DROP CONSTRAINT \"PK\"");
  EXPECT_EQ(key->GetCreateSQL(false, true, false), u"") << "keys are not a later pass's";

  // The key spans ID and Code, yet the definition below names just ID, because the text lists the
  // foreign key's own target columns and not those of the key.
  TKDBConstraint* foreign = AddForeignKey(u"FK", key, ConstraintActionRestrict, ConstraintActionNoAction);
  const KString definition =
      u"FOREIGN KEY (\"ParentID\") REFERENCES \"P\" (\"ID\")\r\n   ON UPDATE RESTRICT ON DELETE NO ACTION";
  EXPECT_EQ(foreign->GetDefinitionSQL(false), definition);
  EXPECT_EQ(foreign->GetCreateSQL(false, false, false), u"") << "left for the pass after all tables exist";
  EXPECT_EQ(foreign->GetCreateSQL(true, false, false), u"CONSTRAINT \"FK\" " + definition);
  EXPECT_EQ(foreign->GetCreateSQL(false, true, false), u"ADD CONSTRAINT \"FK\" " + definition);
  // Dropping mirrors creating: a foreign key stays silent in the ordinary pass and gives its DROP
  // text when the second flag is set, while the primary key above answers in the ordinary pass.
  EXPECT_EQ(foreign->GetDropSQL(false, false), u"");
  EXPECT_EQ(foreign->GetDropSQL(false, true), u"DROP CONSTRAINT \"FK\"");

  std::unique_ptr<TKDBConstraint> check = Child->NewConstraint(u"Positive", ConstraintTypeCheck);
  check->ReadCheckExpr()->WriteExpression(u"ID > 0");
  check->WriteErrorCode(1001);
  // Covers two treatments at once: the apostrophe is doubled inside the quoted text and the
  // trailing blanks go, so "It's negative  " becomes 'It''s negative'.
  check->WriteErrorMessage(u"It's negative  ");
  EXPECT_EQ(check->GetDefinitionSQL(true), u"CHECK ID > 0\r\nERROR CODE 1001 MESSAGE 'It''s negative'");
}

TEST_F(ConstraintTest, DifferenceTexts) {
  TKDBConstraint* key = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  // The object called is the existing definition and the second argument the wanted one. Creating
  // and dropping have no counterpart, hence nullptr. The result is kept in the object and read
  // back through GetAlterSQL.
  key->BuildDifferenceSQL(DifferenceCreate, nullptr, u';');
  EXPECT_EQ(key->GetAlterSQL(), u"ADD CONSTRAINT \"PK\" PRIMARY KEY (\"ID\")");

  // The names differ in letter case alone, which counts as no change. The empty result also shows
  // that each build replaces the text of the one before, here the ADD CONSTRAINT.
  std::unique_ptr<TKDBConstraint> same = Parent->NewConstraint(u"pk", ConstraintTypePrimaryKey, {u"ID"});
  key->BuildDifferenceSQL(DifferenceAlter, same.get(), u';');
  EXPECT_EQ(key->GetAlterSQL(), u"");

  // Name, column and description all change. RENAME has to come first, because the ALTER that
  // follows already addresses the constraint as Key2; a comma and a line break join the two
  // clauses.
  std::unique_ptr<TKDBConstraint> renamed =
      Parent->NewConstraint(u"Key2", ConstraintTypePrimaryKey, {u"Code"});
  renamed->WriteDescription(u"new");
  key->BuildDifferenceSQL(DifferenceAlter, renamed.get(), u';');
  EXPECT_EQ(
      key->GetAlterSQL(),
      u"RENAME CONSTRAINT \"PK\" TO \"Key2\",\r\nALTER CONSTRAINT \"Key2\" AS PRIMARY KEY (\"Code\")\r\n"
      u"DESCRIPTION 'new'");

  TKDBConstraint* unique = Parent->AddConstraint(u"U", ConstraintTypeUnique, {u"ID"});
  // With the name unchanged there is no RENAME. The ALTER restates the whole column list, ID and
  // Code, and not just the added column.
  std::unique_ptr<TKDBConstraint> wider = Parent->NewConstraint(u"U", ConstraintTypeUnique, {u"ID", u"Code"});
  unique->BuildDifferenceSQL(DifferenceAlter, wider.get(), u';');
  EXPECT_EQ(unique->GetAlterSQL(), u"ALTER CONSTRAINT \"U\" AS UNIQUE (\"ID\", \"Code\")");
  unique->BuildDifferenceSQL(DifferenceDrop, nullptr, u';');
  EXPECT_EQ(unique->GetAlterSQL(), u"DROP CONSTRAINT \"U\"");
}

// GetAlterState is called on the new definition with the old one as argument, the reverse of
// BuildDifferenceSQL. The set it returns tells how much work the change costs.
TEST_F(ConstraintTest, AlterStates) {
  TKDBConstraint* key = Parent->AddConstraint(u"U", ConstraintTypeUnique, {u"ID"});
  std::unique_ptr<TKDBConstraint> described = Parent->NewConstraint(u"U", ConstraintTypeUnique, {u"ID"});
  // Texts don't touch the rows or the index, so the set has no rebuild state. Besides returning
  // it, the call marks the new definition as altered.
  described->WriteDescription(u"changed");
  described->WriteErrorMessage(u"changed too");
  EXPECT_EQ(described->GetAlterState(key), TKDBAlterStates({asConstraintsAltered}));
  EXPECT_TRUE(described->ReadAltered());

  // Another key column invalidates what the index holds, so both rebuild states join the set,
  // along with the mark for a changed key.
  std::unique_ptr<TKDBConstraint> recolumned = Parent->NewConstraint(u"U", ConstraintTypeUnique, {u"Code"});
  EXPECT_EQ(recolumned->GetAlterState(key),
            TKDBAlterStates({asRebuild, asRebuildIndexes, asConstraintsAltered, asKeyConstraintAltered}));

  TKDBConstraint* primary = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  TKDBConstraint* foreign = AddForeignKey(u"FK", primary, ConstraintActionNoAction, ConstraintActionNoAction);
  std::unique_ptr<TKDBConfigObject> copyItem = Child->RealConstraints.GetNewObject();
  auto& copy = static_cast<TKDBConstraint&>(*copyItem);
  // Nothing is changed after the copy, yet asConstraintsAltered is already expected. For a foreign
  // key that state alone is therefore no sign of a difference; asKeyConstraintAltered is what the
  // changed action adds.
  copy.Assign(foreign, true);
  EXPECT_EQ(copy.GetAlterState(foreign), TKDBAlterStates({asConstraintsAltered}));
  copy.WriteUpdateAction(ConstraintActionRestrict);
  EXPECT_EQ(copy.GetAlterState(foreign), TKDBAlterStates({asConstraintsAltered, asKeyConstraintAltered}));

  std::unique_ptr<TKDBConstraint> checkOld = Child->NewConstraint(u"Ck", ConstraintTypeCheck);
  checkOld->ReadCheckExpr()->WriteExpression(u"ID > 0");
  std::unique_ptr<TKDBConstraint> checkNew = Child->NewConstraint(u"Ck", ConstraintTypeCheck);
  // A new condition gets its own state, asCheckConstraintAltered, and needs no rebuild of rows or
  // indexes.
  checkNew->ReadCheckExpr()->WriteExpression(u"ID > 1");
  EXPECT_EQ(checkNew->GetAlterState(checkOld.get()),
            TKDBAlterStates({asConstraintsAltered, asCheckConstraintAltered}));
}

TEST_F(ConstraintTest, ForeignKeyWiringResolvesAndStaleSourcesGo) {
  TKDBConstraint* key = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  TKDBConstraint* foreign = AddForeignKey(u"FK", key, ConstraintActionNoAction, ConstraintActionNoAction);
  // Clearing the dependencies must not lose the links. Target table, key and target column are
  // read afterwards and have to lead to the same objects.
  foreign->ClearDependencies();
  EXPECT_EQ(foreign->ReadTargetTable(), Parent);
  EXPECT_EQ(foreign->ReadTargetTableConstraint(), key);
  EXPECT_EQ(foreign->ReadTargetTableColumns()->GetTargetTableColumn(0)->ReadTargetColumn(),
            Parent->Column(u"ID"));
  // The link is kept on both sides: the foreign key points to the key, and the key lists the
  // foreign key among its source constraints. The rest of this test is about keeping that list in
  // step.
  EXPECT_EQ(key->ReadSourceConstraints()->GetSourceConstraint(0)->ReadSourceTableConstraint(), foreign);

  key->ReadSourceConstraints()->Validate();
  EXPECT_EQ(key->ReadSourceConstraints()->ReadCount(), 1) << "a live reference stays";

  // The foreign key now points elsewhere: the key's entry for it is stale.
  foreign->WriteTargetTableConstraint(nullptr);
  // Reset after the target was changed, so that the flag read below reflects what Validate does
  // and not the setter before it.
  Catalog.WriteModified(false);
  key->ReadSourceConstraints()->Validate();
  EXPECT_EQ(key->ReadSourceConstraints()->ReadCount(), 0);
  EXPECT_FALSE(Catalog.ReadModified()) << "the clean-up alone needs no rewrite of the catalog";

  AddForeignKey(u"FK3", key, ConstraintActionNoAction, ConstraintActionNoAction);
  // Pointing FK back at the key does not put it back in the key's list. That is why the count
  // below falls to 0 and not to 1 once the entry for FK3 has gone.
  foreign->WriteTargetTableConstraint(key);
  TKDBConstraint* stale = static_cast<TKDBConstraint*>(Child->RealConstraints.FindByName(u"FK3", true));
  stale->WriteTargetTableConstraint(nullptr);
  // The opposite starting point to the check above. Validate must leave the flag as it found it;
  // simply setting it to false after removing entries would lose this pending change.
  Catalog.WriteModified(true);
  key->ReadSourceConstraints()->Validate();
  EXPECT_EQ(key->ReadSourceConstraints()->ReadCount(), 0);
  EXPECT_TRUE(Catalog.ReadModified())
      << "a change that was pending before the clean-up must still be written";

  TKDBConstraint* other = AddForeignKey(u"FK2", key, ConstraintActionNoAction, ConstraintActionNoAction);
  // Removing an entry that isn't in the list raises 401 and is not passed over silently, so
  // callers must know that the reference is listed.
  EXPECT_EQ(ErrorCodeOf([&] { key->RemoveSourceConstraint(foreign); }), 401) << "FK is no longer listed";
  key->RemoveSourceConstraint(other);
  EXPECT_EQ(key->ReadSourceConstraints()->ReadCount(), 0);
}

TEST_F(ConstraintTest, SessionTemporaryTablesCannotReferenceStoredOnes) {
  TKDBConstraint* key = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  (void)key;
  // The temporary table shares configuration and catalog with Parent, so the session flag is what
  // sets the two apart.
  auto temporary = std::make_unique<KeyedTable>(&Config, &Catalog, u"Tmp");
  temporary->WriteTemporaryForSession(true);
  temporary->AddColumn(u"ParentID", DataTypeInteger);
  std::unique_ptr<TKDBConstraint> foreign =
      temporary->NewConstraint(u"FK", ConstraintTypeForeignKey, {u"ParentID"});
  // The rule is enforced by the setter itself, before any validation, so a forbidden link is never
  // made in the first place.
  RaisedError error = ErrorOf([&] { foreign->WriteTargetTable(Parent); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find(
                "Foreign keys cannot be established between temporary tables and non-temporary tables"),
            std::string::npos);
  // The same foreign key is used again after its failed call, so the Maintenance flag is the one
  // thing that differs between refusal and success.
  temporary->Maintenance = true;
  EXPECT_NO_THROW(foreign->WriteTargetTable(Parent)) << "a working copy of ALTER TABLE is exempt";
}

TEST_F(ConstraintTest, StoredFormByKind) {
  TKDBConstraint* key = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  TKDBConstraint* foreign = AddForeignKey(u"FK", key, ConstraintActionRestrict, ConstraintActionNoAction);
  foreign->WriteErrorCode(7);
  foreign->WriteErrorMessage(u"no");
  // Each constraint column has an ID of its own next to the ID of the table column it stands for.
  // Both are stored, so the expected bytes need these objects.
  TKDBConstraintColumn* part = foreign->ReadConstraintColumns()->GetConstraintColumn(0);
  TKDBConstraintColumn* target = foreign->ReadTargetTableColumns()->GetConstraintColumn(0);
  Bytes expected(CharacterSetAnsi);
  // The head is the same for the three kinds tested: ID, name, description, two flags, then the
  // kind. The kind decides how the bytes after it are laid out.
  expected.Int(foreign->ReadID()).Str("FK").Str("").Bool(false).Bool(false).Int(ConstraintTypeForeignKey);
  expected.Int(1).Int(part->ReadID()).Bool(false).Bool(false).Int(Child->Column(u"ParentID")->ReadID());
  expected.Int(0);  // no enforcing index yet
  // A foreign key goes on with the target table, the target columns in the same layout as its own,
  // the target key and the two actions. Error code and message close the record.
  expected.Int(Parent->ReadID());
  expected.Int(1).Int(target->ReadID()).Bool(false).Bool(false).Int(Parent->Column(u"ID")->ReadID());
  expected.Int(key->ReadID()).Int(ConstraintActionRestrict).Int(ConstraintActionNoAction);
  expected.Int(7).Str("no");
  EXPECT_EQ(Saved(*foreign), expected.Get());

  TKDBConstraintColumn* keyPart = key->ReadConstraintColumns()->GetConstraintColumn(0);
  TKDBSourceConstraint* source = key->ReadSourceConstraints()->GetSourceConstraint(0);
  Bytes keyBytes(CharacterSetAnsi);
  keyBytes.Int(key->ReadID()).Str("PK").Str("").Bool(false).Bool(false).Int(ConstraintTypePrimaryKey);
  // The final 0 on this line is the enforcing index, as in the foreign key's record. In place of a
  // target, a key then stores the list of foreign keys that refer to it.
  keyBytes.Int(1).Int(keyPart->ReadID()).Bool(false).Bool(false).Int(Parent->Column(u"ID")->ReadID()).Int(0);
  keyBytes.Int(1).Int(source->ReadID()).Bool(false).Bool(false).Int(Child->ReadID()).Int(foreign->ReadID());
  keyBytes.Int(0).Str("");
  EXPECT_EQ(Saved(*key), keyBytes.Get());

  std::unique_ptr<TKDBConstraint> check = Child->NewConstraint(u"Ck", ConstraintTypeCheck);
  check->ReadCheckExpr()->WriteExpression(u"ID > 0");
  Bytes checkBytes(CharacterSetAnsi);
  // The ID is 0 because this constraint was never added to a list. A check has neither columns nor
  // an index in its record; the condition follows the kind directly.
  checkBytes.Int(0)
      .Str("Ck")
      .Str("")
      .Bool(false)
      .Bool(false)
      .Int(ConstraintTypeCheck)
      .Str("ID > 0")
      .Int(0)
      .Str("");
  EXPECT_EQ(Saved(*check), checkBytes.Get());
}

TEST_F(ConstraintTest, LoadRoundTripOlderVersionsAndDamage) {
  TKDBConstraint* key = Parent->AddConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  TKDBConstraint* foreign = AddForeignKey(u"FK", key, ConstraintActionRestrict, ConstraintActionRestrict);
  foreign->WriteErrorCode(9);
  TKDBMemoryStream stream(CharacterSetAnsi);
  foreign->Save(stream, false);
  // Saving leaves the position at the end, so the stream has to be rewound before it can be read.
  stream.WritePosition(0);
  std::unique_ptr<TKDBConfigObject> item = Child->RealConstraints.GetNewObject();
  auto& loaded = static_cast<TKDBConstraint&>(*item);
  // Makes the object a check first, so that it holds a condition which Load must get rid of when
  // the record turns out to be a foreign key.
  loaded.WriteConstraintType(ConstraintTypeCheck);
  loaded.Load(stream);
  EXPECT_TRUE(loaded.Compare(foreign, true));
  EXPECT_EQ(loaded.ReadCheckExpr(), nullptr) << "parts of another kind are freed";
  EXPECT_EQ(loaded.ReadErrorCode(), 9);

  // A 2.03 catalog ends the record before the error fields.
  Bytes older(CharacterSetAnsi);
  older.Int(50).Str("Ck").Str("").Bool(false).Bool(false).Int(ConstraintTypeCheck).Str("ID > 0");
  // The raw value carries four decimals: 20300 is 2.03. Load picks the fields by the catalog's
  // version, so it has to be set before reading.
  Catalog.WriteVersion(Currency::FromRaw(20300));
  std::unique_ptr<TKDBMemoryStream> olderStream = older.Stream();
  loaded.Load(*olderStream);
  EXPECT_EQ(loaded.ReadCheckExpr()->ReadExpression(), u"ID > 0");
  // The object still held 9 from the load before. A field missing from the old record must fall
  // back to its default and not keep the earlier value.
  EXPECT_EQ(loaded.ReadErrorCode(), 0);
  EXPECT_EQ(olderStream->ReadPosition(), olderStream->ReadSize());
  // The damage checks below read records in the current form, so the version must be put back
  // first.
  Catalog.WriteVersion(KDBCatalogVersion);

  Bytes badKind(CharacterSetAnsi);
  badKind.Int(51).Str("X").Str("").Bool(false).Bool(false).Int(5);
  EXPECT_EQ(ErrorCodeOf([&] { loaded.Load(*badKind.Stream()); }), 100) << "an unknown kind cannot be read on";
  std::vector<uint8_t> full = StreamBytes(stream);
  // One cut loses just the last byte, the other half of the record. Both must raise 100 instead of
  // leaving fields quietly unread.
  for (size_t cutAt : {full.size() - 1, full.size() / 2}) {
    TKDBMemoryStream cut(CharacterSetAnsi);
    cut.Write(full.data(), static_cast<int32_t>(cutAt));
    cut.WritePosition(0);
    EXPECT_EQ(ErrorCodeOf([&] { loaded.Load(cut); }), 100) << "cut at " << cutAt;
  }
}

TEST_F(ConstraintTest, InformationTableShapes) {
  RecordedTable constraints(CharacterSetAnsi);
  Child->RealConstraints.BuildTable(constraints);
  EXPECT_EQ(Child->RealConstraints.GetTableName(), u"Constraints");
  EXPECT_EQ(constraints.Columns,
            (std::vector<std::string>{"TableName 1(80) ci", "Name 1(80) ci", "Description 3/150",
                                      "Type 1(15) ci", "EnforcingIndex 1(80) ci", "TargetTable 1(80) ci",
                                      "TargetTableConstraint 1(80) ci", "UpdateAction 1(15) ci",
                                      "DeleteAction 1(15) ci", "CheckExpr 3/150", "ErrorCode 6",
                                      "ErrorMessage 3/150", "CreateSQL 3/150 ci", "DropSQL 3/150 ci"}));
  // The number after @ is the column's position counted from one: Type is the fourth column above
  // and TargetTable the sixth. Inserting a column shifts the numbers after it.
  EXPECT_EQ(constraints.Indexes,
            (std::vector<std::string>{"TableName@1", "Name@2", "Type@4", "TargetTable@6"}));
  std::unique_ptr<TKDBConstraint> key = Child->NewConstraint(u"PK", ConstraintTypePrimaryKey, {u"ID"});
  RecordedTable columns(CharacterSetAnsi);
  key->ReadConstraintColumns()->BuildTable(columns);
  EXPECT_EQ(key->ReadConstraintColumns()->GetTableName(), u"ConstraintColumns");
  EXPECT_EQ(columns.Columns, (std::vector<std::string>{"TableName 1(80) ci", "ConstraintName 1(80) ci",
                                                       "ColumnName 1(80) ci", "OrdinalPos 6"}));
  EXPECT_EQ(columns.Indexes, (std::vector<std::string>{"TableName@1", "ConstraintName@2", "ColumnName@3"}));
}

TEST_F(ConstraintTest, RenamingACheckedColumnRewritesTheCondition) {
  TKDBExprParser parser;
  TKDBExprValidater validater;
  // The configuration gets pointers to locals of this test and outlives them, as it belongs to the
  // fixture. Both are set back to nullptr at the end for that reason.
  Config.WriteParser(&parser);
  Config.WriteValidater(&validater);
  TKDBConstraint* check = Child->AddConstraint(u"Positive", ConstraintTypeCheck);
  check->ReadCheckExpr()->WriteExpression(u"ID > 0 AND ParentID <> ID");
  // Compiling fills the list of referenced columns. ID occurs twice in the condition but is listed
  // once, and the order is that of first use.
  check->Compile();
  TKDBSelectedColumns* used = check->ReadReferencedCheckColumns();
  ASSERT_EQ(used->ReadCount(), 2) << "each column once";
  EXPECT_EQ(used->GetColumn(0), Child->Column(u"ID"));
  EXPECT_EQ(used->GetColumn(1), Child->Column(u"ParentID"));
  // Emptied first, so that the single dependent counted below can only come from
  // CollectDependency.
  Child->Column(u"ParentID")->ClearDependencies();
  check->CollectDependency(Child->Column(u"ParentID"));
  check->CollectDependency(Child->Column(u"Note"));
  EXPECT_EQ(Child->Column(u"ParentID")->ReadDependencies()->ReadCount(), 1);
  EXPECT_EQ(Child->Column(u"ParentID")->ReadDependencies()->GetObject(0), check);
  Catalog.WriteModified(false);
  check->ReferencedObjectRenamed(Child->Column(u"Note"), u"Remark");
  EXPECT_EQ(check->ReadCheckExpr()->ReadExpression(), u"ID > 0 AND ParentID <> ID");
  EXPECT_FALSE(Catalog.ReadModified()) << "a column the condition does not use changes nothing";
  // Both uses of ID change while ParentID, which contains the same letters, stays. The renaming
  // works on column references and is no plain text replacement.
  check->ReferencedObjectRenamed(Child->Column(u"ID"), u"Ident");
  EXPECT_EQ(check->ReadCheckExpr()->ReadExpression(), u"Ident > 0 AND ParentID <> Ident");
  EXPECT_TRUE(Catalog.ReadModified());
  Config.WriteParser(nullptr);
  Config.WriteValidater(nullptr);
}
