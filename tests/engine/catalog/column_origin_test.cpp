// The origin of view and result columns: the walk through updateable views to the stored
// column a value comes from, and the key and unique flags that column's constraints give.
#include <gtest/gtest.h>

#include "column_fixture.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// T offers the three cases the flag tests need: ID in a primary key, Name in a unique constraint
// and Other in neither. Views are then added on top of it.
class ColumnOriginTest : public CatalogTest {
 protected:
  ColumnOriginTest() {
    ID = Table->AddColumn(u"ID", DataTypeInteger);
    Name = Table->AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20);
    Table->AddColumn(u"Other", DataTypeInteger);
    // A constraint refers to its columns by id, so the columns must already be in the list when it
    // is built.
    Keys.push_back(std::make_unique<SampleConstraint>(&Config, ConstraintTypeUnique,
                                                      std::vector<int32_t>{Name->ReadID()}));
    Keys.push_back(std::make_unique<SampleConstraint>(&Config, ConstraintTypePrimaryKey,
                                                      std::vector<int32_t>{ID->ReadID()}));
    // The constraint list receives plain pointers, while Keys keeps ownership.
    for (auto& key : Keys) Table->Constraints.Add(key.get());
    // Origins are looked up by table name, so T has to be in the Default schema before a view's
    // origin is followed.
    AttachTable();
  }

  // A view attached to the Default schema, with columns of the given origins; borrowed.
  SampleTable* AddView(KStringView ViewName, bool Updateable,
                       std::initializer_list<std::pair<KStringView, KStringView>> Columns) {
    auto view = std::make_unique<SampleTable>(&Config, &Catalog, ViewName);
    // Must be set before Attach, which uses it to choose between the schema's views and its
    // tables.
    view->IsView = true;
    view->Updateable = Updateable;
    view->AddColumn(RowIDColumnName, DataTypeInteger);
    // An origin is stored as text and not looked up here, so it may name a table that does not
    // exist or a view added later.
    for (const auto& [columnName, origin] : Columns)
      view->AddColumn(columnName, DataTypeInteger)->WriteOrigin(origin);
    return SampleTable::Attach(std::move(view));
  }
  static TKDBColumn* ColumnOf(SampleTable* Owner, KStringView ColumnName) {
    return static_cast<TKDBColumn*>(Owner->Columns.FindByName(ColumnName, true));
  }

  TKDBColumn* ID = nullptr;
  TKDBColumn* Name = nullptr;
  std::vector<std::unique_ptr<SampleConstraint>> Keys;
};

}  // namespace

TEST_F(ColumnOriginTest, TheWalkEndsAtAStoredColumnOrAViewThatCannotBeUpdated) {
  SampleTable* live =
      AddView(u"Live", true, {{u"LID", u"T.ID"}, {u"LName", u"Default.T.Name"}, {u"Calc", u""}});
  // Two steps lead to the stored column: OnLive.OName to Live.LName, then Default.T.Name.
  SampleTable* onLive = AddView(u"OnLive", true, {{u"OName", u"Live.LName"}});
  SampleTable* grouped = AddView(u"Grouped", false, {{u"GName", u"T.Name"}});
  // OnGrouped can be updated but Grouped cannot, so the walk enters Grouped and stops at GName,
  // even though GName has an origin of its own.
  SampleTable* onGrouped = AddView(u"OnGrouped", true, {{u"GGName", u"Grouped.GName"}});

  EXPECT_EQ(ColumnOf(live, u"LID")->ReadBaseColumn(), ID);
  EXPECT_EQ(ColumnOf(live, u"LName")->ReadBaseColumn(), Name) << "a schema may be named";
  EXPECT_EQ(ColumnOf(onLive, u"OName")->ReadBaseColumn(), Name) << "through an updateable view";
  EXPECT_EQ(ColumnOf(onGrouped, u"GGName")->ReadBaseColumn(), ColumnOf(grouped, u"GName"));
  TKDBColumn* calc = ColumnOf(live, u"Calc");
  EXPECT_EQ(calc->ReadBaseColumn(), calc) << "a column without origin stands for itself";
  // The expression interface must give the same column. Both sides are cast to that base type so
  // that like pointers are compared.
  EXPECT_EQ(static_cast<TKDBExprColumn*>(ColumnOf(live, u"LID"))->ReadBaseExprColumn(),
            static_cast<TKDBExprColumn*>(ID));
}

TEST_F(ColumnOriginTest, MissingPartsOfAnOriginAreReported) {
  SampleTable* view =
      AddView(u"Broken", true,
              {{u"NoTable", u"Nowhere.ID"}, {u"NoColumn", u"T.Nothing"}, {u"NoSchema", u"Elsewhere.T.ID"}});
  // Adding the view raised nothing; the error comes when the origin is followed. The code is the
  // same whether the table, the column or the schema is missing.
  EXPECT_EQ(ErrorCodeOf([&] { ColumnOf(view, u"NoTable")->ReadBaseColumn(); }), 401);
  EXPECT_EQ(ErrorCodeOf([&] { ColumnOf(view, u"NoColumn")->ReadBaseColumn(); }), 401);
  EXPECT_EQ(ErrorCodeOf([&] { ColumnOf(view, u"NoSchema")->ReadBaseColumn(); }), 401);
}

TEST_F(ColumnOriginTest, OriginsThatLeadInACircleAreRefused) {
  // The walk goes from First.A to Second.B and back to First.A. Without a check for columns
  // already visited it would not end.
  SampleTable* first = AddView(u"First", true, {{u"A", u"Second.B"}});
  AddView(u"Second", true, {{u"B", u"First.A"}});
  RaisedError error = ErrorOf([&] { ColumnOf(first, u"A")->ReadBaseColumn(); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("leads back"), std::string::npos) << error.Message;
}

TEST_F(ColumnOriginTest, KeyAndUniqueFlagsComeFromTheStoredTablesConstraints) {
  SampleTable* live =
      AddView(u"Live", true, {{u"LID", u"T.ID"}, {u"LName", u"T.Name"}, {u"LOther", u"T.Other"}});
  SampleTable* onLive = AddView(u"OnLive", true, {{u"OID", u"Live.LID"}});
  TKDBColumn* lid = ColumnOf(live, u"LID");
  // The flags are filled in by this call, which takes the view that owns the column, and the
  // checks read them afterwards.
  lid->SetOriginConstraintInfo(live);
  EXPECT_TRUE(lid->ReadOriginKey());
  // The two flags are separate: a primary key column is not reported as unique as well.
  EXPECT_FALSE(lid->ReadOriginUnique());
  TKDBColumn* lname = ColumnOf(live, u"LName");
  lname->SetOriginConstraintInfo(live);
  EXPECT_TRUE(lname->ReadOriginUnique());
  EXPECT_FALSE(lname->ReadOriginKey());
  TKDBColumn* other = ColumnOf(live, u"LOther");
  // Having a stored origin is not enough, since no constraint of T includes Other.
  other->SetOriginConstraintInfo(live);
  EXPECT_FALSE(other->ReadOriginUnique() || other->ReadOriginKey());
  TKDBColumn* oid = ColumnOf(onLive, u"OID");
  // OID leads to Live.LID and on to T.ID, so the flag comes from T's primary key although neither
  // view was given a constraint.
  oid->SetOriginConstraintInfo(onLive);
  EXPECT_TRUE(oid->ReadOriginKey()) << "the walk goes on to the stored table";
}
