// Indexes under change: the ALTER TABLE steps of a changed index, key-column collations that
// follow their columns, dependencies on columns and word generators, and the owner constraint
// of key indexes.
#include <gtest/gtest.h>

#include "column_fixture.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Checks what a changed index reports and how it reacts when the columns, word generators or
// constraints it refers to change. Each test adds indexes over the four columns made in the
// constructor, changes one thing and reads the effect back from the index or from the other
// object's dependency list. Alter states are compared against a copy taken before the edit, so the
// copy has to come first. The remaining tests notify the index list directly of renames and drops,
// or remove the owner constraint and look it up again.
class IndexAlterTest : public CatalogTest {
 protected:
  IndexAlterTest() {
    Name = Table->AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20);
    Score = Table->AddColumn(u"Score", DataTypeInteger);
    Body = Table->AddColumn(u"Body", DataTypeLargeObject, SubTypeCLOB);
    Kind = Table->AddColumn(u"Kind", DataTypeCharacter, SubTypeFixed, 8);
  }

  // A copy of Index as it stands, not added.
  std::unique_ptr<TKDBIndex> Copy(TKDBIndex* Index) {
    std::unique_ptr<TKDBIndex> copy = Table->Indexes.GetNewObjectAs<TKDBIndex>();
    copy->Assign(Index, false);
    return copy;
  }
  // Clears and rebuilds the list on Object before looking, so the answer reflects the indexes as
  // they are now and not an earlier collection. The dependent is matched by id; a miss gives
  // nullptr and therefore false.
  bool Depends(TKDBConfigObject* Object, TKDBConfigObject* Dependent) {
    Object->ClearDependencies();
    Object->UpdateDependencies();
    return Object->ReadHasDependencies() &&
           Object->ReadDependencies()->FindByID(Dependent->ReadID(), false) != nullptr;
  }

  TKDBColumn* Name = nullptr;
  TKDBColumn* Score = nullptr;
  TKDBColumn* Body = nullptr;
  TKDBColumn* Kind = nullptr;
};

}  // namespace

TEST_F(IndexAlterTest, OnlyKeyAndWordChangesRebuildTheIndex) {
  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name", u"Score"});
  std::unique_ptr<TKDBIndex> old = Copy(plain);
  plain->WriteDescription(u"renamed and described");
  plain->WriteName(u"ByNameNow");
  // A new name and description leave the keys as they are, so the state holds asIndexAltered
  // alone.
  EXPECT_TRUE(plain->GetAlterState(old.get()) == TKDBAlterStates{asIndexAltered});
  EXPECT_TRUE(plain->ReadAltered());
  // Key 1 is Score. Reversing its direction changes the key order, which adds asRebuildIndex to
  // the state already caused by the rename.
  plain->ReadIndexColumns()->GetIndexColumn(1)->WriteDescending(true);
  EXPECT_TRUE(plain->GetAlterState(old.get()) == (TKDBAlterStates{asIndexAltered, asRebuildIndex}));

  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  std::unique_ptr<TKDBIndex> oldText = Copy(text);
  // The text index equals its copy here, yet asIndexAltered is still reported. That state is the
  // starting point of GetAlterState and does not prove a difference; asRebuildIndex is the one
  // that depends on what changed.
  EXPECT_TRUE(text->GetAlterState(oldText.get()) == TKDBAlterStates{asIndexAltered});
  text->WriteTextWordLength(20);
  EXPECT_TRUE(text->GetAlterState(oldText.get()) == (TKDBAlterStates{asIndexAltered, asRebuildIndex}));
  // Goes back to the default length of 30, so the filter type column is the only remaining
  // difference and must cause the rebuild by itself.
  text->WriteTextWordLength(30);
  text->WriteTextFilterTypeColumn(Kind);
  EXPECT_TRUE(text->GetAlterState(oldText.get()) == (TKDBAlterStates{asIndexAltered, asRebuildIndex}));
}

TEST_F(IndexAlterTest, KeyColumnCollationsFollowTheirColumnUntilSetExplicitly) {
  Name->WriteCollation(1031);
  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name", u"Score"});
  TKDBIndexColumn* key = plain->ReadIndexColumns()->GetIndexColumn(0);
  EXPECT_EQ(key->ReadCollation(), 1031);
  EXPECT_TRUE(key->ReadDefaultCollation());
  TKDBIndexColumn* numberKey = plain->ReadIndexColumns()->GetIndexColumn(1);
  // Score is an integer column, so the written 1033 is not kept and reads back as 0.
  numberKey->WriteCollation(1033);
  EXPECT_EQ(numberKey->ReadCollation(), 0) << "keys of other types take no collation";

  Name->WriteCollation(1036);
  // Writing the column's collation does not reach a plain index by itself; ResetCollation carries
  // it over to keys that still have the default flag.
  plain->ResetCollation(Name);
  EXPECT_EQ(key->ReadCollation(), 1036);
  // An explicit write clears the default flag. The next reset therefore leaves 1049 in place
  // although the column has moved to 1031.
  key->WriteCollation(1049);
  EXPECT_FALSE(key->ReadDefaultCollation());
  Name->WriteCollation(1031);
  plain->ResetCollation(Name);
  EXPECT_EQ(key->ReadCollation(), 1049) << "an explicit collation is kept";
  // Once the column is no longer a character column, a reset drops even the explicit 1049. The key
  // returns to 0 with the default flag set, so the earlier choice is not remembered.
  Name->WriteDataType(DataTypeInteger);
  plain->ResetCollation(Name);
  EXPECT_EQ(key->ReadCollation(), 0);
  EXPECT_TRUE(key->ReadDefaultCollation());
}

TEST_F(IndexAlterTest, KeyIndexesOfAStoredTableTakeTheColumnsCollation) {
  // Both indexes have the same single key and exist before the collation changes, so the different
  // outcomes come from the index type alone.
  TKDBIndex* primary = Table->AddIndex(u"PK", IndexTypePrimaryKey, {u"Name"});
  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name"});
  Name->WriteCollation(1031 | CollationIgnoreCase);
  EXPECT_EQ(primary->ReadIndexColumns()->GetIndexColumn(0)->ReadCollation(), 1031 | CollationIgnoreCase);
  EXPECT_EQ(plain->ReadIndexColumns()->GetIndexColumn(0)->ReadCollation(), 0)
      << "plain indexes follow through ALTER TABLE instead";

  // The primary key already took 1031 with the ignore-case bit. After the switch to a view it
  // keeps that value while the column goes on to 1036.
  Table->IsView = true;
  Name->WriteCollation(1036);
  EXPECT_EQ(primary->ReadIndexColumns()->GetIndexColumn(0)->ReadCollation(), 1031 | CollationIgnoreCase)
      << "views have no key indexes to follow";
}

TEST_F(IndexAlterTest, PlainAndTextIndexesDependOnTheirColumns) {
  // Three indexes share the Score key and differ only in the hidden flag or the type, so each
  // result below can be traced to one property.
  TKDBIndex* plain = Table->AddIndex(u"ByScore", IndexTypeIndex, {u"Score"});
  TKDBIndex* hidden = Table->AddIndex(u"Hidden", IndexTypeIndex, {u"Score"});
  hidden->WriteHidden(true);
  TKDBIndex* primary = Table->AddIndex(u"PK", IndexTypePrimaryKey, {u"Score"});
  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  text->WriteTextFilterTypeColumn(Kind);
  AttachTable();
  EXPECT_TRUE(Depends(Score, plain));
  EXPECT_FALSE(Depends(Score, hidden));
  EXPECT_FALSE(Depends(Score, primary)) << "key indexes follow their constraints";
  EXPECT_TRUE(Depends(Body, text));
  EXPECT_TRUE(Depends(Kind, text)) << "the filter type column too";
  EXPECT_EQ(text->ReadDependencyParentObject(), Table);
}

TEST_F(IndexAlterTest, WordGeneratorsRenamedOrDroppedReachTheirTextIndexes) {
  SampleGenerator* generator = Config.AddGenerator(u"Blanks");
  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  text->WriteWordGenerator(generator);
  TKDBIndex* other = Table->AddIndex(u"Others", IndexTypeText, {u"Name"});

  // Collecting goes over the index list and records on the generator the indexes that use it.
  // Others is a text index too but has another generator, hence a count of 1.
  Table->Indexes.CollectDependency(generator);
  ASSERT_TRUE(generator->ReadHasDependencies());
  EXPECT_EQ(generator->ReadDependencies()->ReadCount(), 1);
  EXPECT_EQ(generator->ReadDependencies()->GetConfigObject(0), text);

  // An integer column with the generator's name shows that a rename is matched by the kind of
  // object as well as by name.
  TKDBColumn* sameName = Table->AddColumn(u"Blanks", DataTypeInteger);
  Table->Indexes.ReferencedObjectRenamed(sameName, u"Other");
  EXPECT_EQ(text->ReadWordGeneratorName(), u"Blanks") << "only a word generator renames the generator";
  // The notice is sent while the generator still has its old name, which is what the index is
  // matched by; the new name comes as the argument.
  Table->Indexes.ReferencedObjectRenamed(generator, u"Spaces");
  EXPECT_EQ(text->ReadWordGeneratorName(), u"Spaces");
  // Others was never given a generator, but adding it filled in the default one, so the rename
  // passes it by.
  EXPECT_EQ(other->ReadWordGeneratorName(), u"Default");

  // The generator now really takes the new name, so that the drop below finds the index that
  // refers to Spaces.
  generator->WriteName(u"Spaces");
  Table->Indexes.ReferencedObjectDropped(generator);
  // A drop empties the stored name, and reading the generator then falls back to the
  // configuration's default one.
  EXPECT_EQ(text->ReadWordGeneratorName(), u"");
  EXPECT_EQ(text->ReadWordGenerator(), Config.ReadDefaultWordGenerator());
}

TEST_F(IndexAlterTest, KeyIndexesBelongToTheirConstraint) {
  // The constraint is a local object. Removing it further down also means the table's list holds
  // no pointer to it once the test body ends.
  SampleConstraint constraint(&Config, ConstraintTypePrimaryKey, {Score->ReadID()});
  constraint.WriteID(500);
  Table->Constraints.Add(&constraint);
  TKDBIndex* primary = Table->AddIndex(u"PK", IndexTypePrimaryKey, {u"Score"});
  primary->WriteOwnerConstraint(&constraint);
  // After the clear the owner has to be found again among the table's constraints. It is found
  // here; once the constraint is removed, the same clear and read raise 401.
  primary->ClearDependencies();
  EXPECT_EQ(primary->ReadOwnerConstraint(), &constraint);
  EXPECT_EQ(ErrorCodeOf([&] { primary->CheckSystemObject(); }), 200);

  TKDBSelectedConfigObjects selection(&Config);
  Table->Indexes.AddToSelection(&selection);
  EXPECT_EQ(selection.ReadCount(), 0) << "constraint-owned indexes never appear in differences";

  Table->Constraints.Remove(&constraint);
  primary->ClearDependencies();
  EXPECT_EQ(ErrorCodeOf([&] { primary->ReadOwnerConstraint(); }), 401);
  // With Maintenance set, the lookup that just raised 401 gives nullptr, so code reading the owner
  // of such a copy must expect null.
  Table->Maintenance = true;
  EXPECT_EQ(primary->ReadOwnerConstraint(), nullptr) << "a maintenance copy may be dropping it";

  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name"});
  EXPECT_EQ(plain->ReadOwnerConstraint(), nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { plain->CheckSystemObject(); }), 0);
}

TEST_F(IndexAlterTest, ResultSetIndexesAreHiddenAndNamedForTheirClause) {
  // Neither condition is enough alone: this index has the right name but is not yet hidden, and
  // __Other below is hidden under a name that does not count.
  TKDBIndex* order = Table->AddIndex(u"__OrderBy", IndexTypeIndex, {u"Score"});
  EXPECT_FALSE(order->ReadResultSetIndex());
  order->WriteHidden(true);
  EXPECT_TRUE(order->ReadResultSetIndex());
  TKDBIndex* other = Table->AddIndex(u"__Other", IndexTypeIndex, {u"Score"});
  other->WriteHidden(true);
  EXPECT_FALSE(other->ReadResultSetIndex());
}
