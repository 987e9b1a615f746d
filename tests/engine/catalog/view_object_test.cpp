// Views: their columns and indexes, updateability, stored form and SQL text.
#include <gtest/gtest.h>

#include "column_fixture.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_view.h"
#include "table_fixture.h"

namespace kdb::testing {
namespace {

// Covers what a view is, how it is stored, the SQL text made from it, and how its indexes are
// carried over to a result table. Tests take a detached view from the default schema, give it a
// query, columns and indexes, then save, compare or apply it. For ALTER text, a second view holds
// the wanted state and the text is read from the first. Index keys are tied to result columns by
// name, so the columns have to be in the result table before its indexes are made.
class ViewTest : public ::testing::Test {
 protected:
  ViewTest() : Config(CharacterSetAnsi), Catalog(&Config) { Catalog.WriteVersion(KDBCatalogVersion); }

  // The view comes from the schema's list but is not added to it, so the test owns it. The list
  // hands out the base type, hence the cast.
  std::unique_ptr<TKDBView> NewView(KStringView Name, KStringView Query) {
    std::unique_ptr<TKDBConfigObject> item =
        Catalog.ReadDefaultSchema()->ReadViews()->GetNewObjectForOwner(nullptr);
    std::unique_ptr<TKDBView> view(dynamic_cast<TKDBView*>(item.release()));
    EXPECT_NE(view, nullptr);
    view->WriteName(Name);
    view->WriteDefinition(Query);
    return view;
  }

  static TKDBColumn* AddColumn(TKDBVirtualTable& Table, KStringView Name, int32_t DataType,
                               int32_t Length = 0) {
    return AddTableColumn(Table, Name, DataType, Length);
  }
  // A descending one-column index.
  static TKDBIndex* AddIndex(TKDBVirtualTable& Table, KStringView Name, KStringView Column,
                             int32_t Collation) {
    // A leading minus in the key text asks for descending order, so Name is passed on as -Name.
    return AddTableIndex(Table, Name, {u"-" + KString(Column)}, Collation);
  }

  // Catalog is given the address of Config, so Config has to be declared first and outlive it.
  SampleConfig Config;
  TKDBCatalog Catalog;
};

TEST_F(ViewTest, IdentityAndUpdateableIndexRefusal) {
  std::unique_ptr<TKDBView> view = NewView(u"Ranking", u"SELECT * FROM ScoreB");
  EXPECT_EQ(view->ReadTypeName(), u"view");
  EXPECT_TRUE(view->ReadIsView());
  EXPECT_FALSE(view->ReadIsBaseTable());
  // A view has no constraint list at all, not an empty one, so callers must test for null.
  EXPECT_EQ(view->ReadConstraints(), nullptr);
  view->CheckIndexable();  // not updateable: indexes allowed
  view->WriteUpdateable(true);
  RaisedError error = ErrorOf([&] { view->CheckIndexable(); });
  EXPECT_EQ(error.Code, 902);
  EXPECT_NE(error.Message.find(
                "An error occurred with the view Ranking (You cannot create an index on an updateable view)"),
            std::string::npos);
  // The temporary flag alone changes the type name that messages and texts can show.
  view->WriteTemporary(true);
  EXPECT_EQ(view->ReadTypeName(), u"derived table");
}

TEST_F(ViewTest, StoredFormRoundTrips) {
  std::unique_ptr<TKDBView> view = NewView(u"Ranking", u"SELECT Name FROM ScoreB");
  AddColumn(*view, u"Name", DataTypeCharacter, 30);
  AddIndex(*view, u"ByName", u"Name", 0);
  view->WriteWithCheck(true);
  view->WriteLockSlot(9);
  TKDBMemoryStream stream(CharacterSetAnsi);
  view->Save(stream, false);
  // Tail: definition, WithCheck, Updateable.
  std::vector<uint8_t> bytes = StreamBytes(stream);
  Bytes tail(CharacterSetAnsi);
  // Only the end of the record is compared, so the fields before the definition are not fixed byte
  // by byte here.
  tail.Str("SELECT Name FROM ScoreB").Bool(true).Bool(false);
  // This has to stop the test when the record is too short, because the iterator arithmetic below
  // would otherwise step before its start.
  ASSERT_GE(bytes.size(), tail.Get().size());
  EXPECT_TRUE(std::equal(tail.Get().begin(), tail.Get().end(),
                         bytes.end() - static_cast<std::ptrdiff_t>(tail.Get().size())));

  std::unique_ptr<TKDBView> loaded = NewView(u"X", u"");
  stream.WritePosition(0);
  loaded->Load(stream);
  EXPECT_EQ(loaded->ReadDefinition(), u"SELECT Name FROM ScoreB");
  EXPECT_TRUE(loaded->ReadWithCheck());
  EXPECT_EQ(loaded->ReadLockSlot(), 9);
  EXPECT_EQ(loaded->ReadColumns()->ReadCount(), 1);
  EXPECT_EQ(loaded->ReadIndexes()->ReadCount(), 1);
  EXPECT_TRUE(loaded->Compare(view.get(), true));

  // Cut short: error 100.
  TKDBMemoryStream shortStream(CharacterSetAnsi);
  // Dropping one byte cuts into Updateable, the last field, so even a record that is complete up
  // to there must be refused.
  shortStream.Write(stream.ReadMemory(), static_cast<int32_t>(stream.ReadSize() - 1));
  shortStream.WritePosition(0);
  std::unique_ptr<TKDBView> broken = NewView(u"Y", u"");
  EXPECT_EQ(ErrorOf([&] { broken->Load(shortStream); }).Code, 100);
}

TEST_F(ViewTest, SqlTextAndAlterRepeatsIndexes) {
  std::unique_ptr<TKDBView> view = NewView(u"Ranking", u"SELECT Name FROM ScoreB\r\n");
  AddColumn(*view, u"Name", DataTypeCharacter, 30);
  view->WriteDescription(u"Top");
  EXPECT_EQ(ToUtf8(view->GetCreateSQL(true, false, false)),
            "CREATE VIEW \"Ranking\" AS\r\nSELECT Name FROM ScoreB\r\nDESCRIPTION 'Top'\r\nVERSION 1.00");
  EXPECT_EQ(ToUtf8(view->GetDropSQL(true, false)), "DROP VIEW \"Ranking\"");

  std::unique_ptr<TKDBView> target = NewView(u"Ranking", u"SELECT Name FROM ScoreB WHERE Score > 0");
  target->Assign(view.get(), true);
  // Assign has just brought over the old query, so the new one must be written again after it.
  target->WriteDefinition(u"SELECT Name FROM ScoreB WHERE Score > 0");
  target->WriteWithCheck(true);
  AddIndex(*target, u"ByName", u"Name", 0);
  view->BuildDifferenceSQL(DifferenceAlter, target.get(), u';');
  std::string text = ToUtf8(view->GetAlterSQL());
  // Searching backwards from position 0 matches only at the start, so this checks how the text
  // begins and leaves the rest of the index statement open. The unchanged description does not
  // appear.
  EXPECT_EQ(text.rfind("ALTER VIEW \"Ranking\" AS\r\nSELECT Name FROM ScoreB WHERE Score > 0\r\nWITH CHECK "
                       "OPTION;\r\n\r\nCREATE INDEX \"ByName\"",
                       0),
            0u)
      << text;

  // Same query: no index statements.
  std::unique_ptr<TKDBView> same = NewView(u"Ranking", u"SELECT Name FROM ScoreB");
  same->Assign(view.get(), true);
  // The index is the only difference here. Without a new query the ALTER text does not mention it.
  AddIndex(*same, u"ByName", u"Name", 0);
  view->BuildDifferenceSQL(DifferenceAlter, same.get(), u';');
  EXPECT_EQ(ToUtf8(view->GetAlterSQL()).find("CREATE INDEX"), std::string::npos);
}

TEST_F(ViewTest, ResultTableIndexesFollowTheViewByName) {
  std::unique_ptr<TKDBView> view = NewView(u"Ranking", u"SELECT Name, City FROM ScoreB");
  AddColumn(*view, u"Name", DataTypeCharacter, 30);
  AddColumn(*view, u"City", DataTypeCharacter, 30);
  AddIndex(*view, u"ByCity", u"City", 0);
  // ByName has a collation of its own, 7, while ByCity has 0, which leaves the choice to the
  // result column.
  AddIndex(*view, u"ByName", u"Name", 7);
  TKDBBaseTable result(&Config, nullptr, &Catalog);
  result.CreateSystemColumns();
  // The result holds the columns in another order, with its own collation on City.
  AddColumn(result, u"City", DataTypeCharacter, 30)->WriteCollation(3);
  AddColumn(result, u"Name", DataTypeCharacter, 30);
  view->CreateResultTableIndexes(result);
  ASSERT_EQ(result.ReadIndexes()->ReadCount(), 2);
  // Fetches the first key column of the result index at the given position.
  auto key = [&](int32_t Index) {
    return static_cast<TKDBIndexColumn*>(
        result.ReadIndexes()->GetIndex(Index)->ReadIndexColumns()->GetObject(0));
  };
  EXPECT_EQ(result.ReadIndexes()->GetIndex(0)->ReadName(), u"ByCity");
  EXPECT_EQ(key(0)->ReadSourceColumn()->ReadName(), u"City");
  // ByCity had collation 0 and takes 3 from the result's City; ByName keeps its 7. Descending
  // order is carried over as well.
  EXPECT_EQ(key(0)->ReadCollation(), 3);
  EXPECT_TRUE(key(0)->ReadDescending());
  EXPECT_EQ(key(1)->ReadSourceColumn()->ReadName(), u"Name");
  EXPECT_EQ(key(1)->ReadCollation(), 7);

  // A view key column missing from the result: the list's not-found error.
  TKDBBaseTable other(&Config, nullptr, &Catalog);
  other.CreateSystemColumns();
  AddColumn(other, u"City", DataTypeCharacter, 30);
  // ByCity is made first and succeeds; ByName then fails for want of a Name column. The index
  // already made stays, so a caller that catches the error has a partly indexed table.
  EXPECT_EQ(ErrorOf([&] { view->CreateResultTableIndexes(other); }).Code, 401);
  EXPECT_EQ(other.ReadIndexes()->ReadCount(), 1);
}

}  // namespace
}  // namespace kdb::testing
