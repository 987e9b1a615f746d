// Shared by the constraint and trigger tests: stored tables that own real constraint and
// trigger lists, inside the catalog's Default schema.
#pragma once

#include "column_fixture.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_trigger.h"

namespace kdb::testing {

class KeyedTable : public SampleTable {
 public:
  KeyedTable(TKDBConfig* Config, TKDBCatalog* Catalog, KStringView Name)
      : SampleTable(Config, Catalog, Name), RealConstraints(Config, Catalog), Triggers(Config, Catalog) {
    RealConstraints.WriteParent(this);
    Triggers.WriteParent(this);
    TKDBColumn* rowID = AddColumn(RowIDColumnName, DataTypeInteger);
    rowID->WriteHidden(true);
  }
  TKDBConfigObjects* ReadConstraints() const override {
    return const_cast<TKDBConstraints*>(&RealConstraints);
  }

  // A new constraint of that kind over the named columns, not added; the caller owns it.
  std::unique_ptr<TKDBConstraint> NewConstraint(KStringView Name, int32_t Type,
                                                std::initializer_list<KStringView> ColumnNames = {}) {
    std::unique_ptr<TKDBConstraint> constraint = RealConstraints.GetNewObjectAs<TKDBConstraint>();
    constraint->WriteConstraintType(Type);
    constraint->WriteName(Name);
    for (KStringView columnName : ColumnNames)
      AddPart(constraint->ReadConstraintColumns(), Column(columnName));
    return constraint;
  }
  // The same, added to the table's constraints. Borrowed.
  TKDBConstraint* AddConstraint(KStringView Name, int32_t Type,
                                std::initializer_list<KStringView> ColumnNames = {}) {
    std::unique_ptr<TKDBConstraint> constraint = NewConstraint(Name, Type, ColumnNames);
    return RealConstraints.Add(std::move(constraint));
  }
  TKDBColumn* Column(KStringView Name) { return static_cast<TKDBColumn*>(Columns.FindByName(Name, true)); }

  // Adds a part column for Value to a constraint's column list (validated on the way).
  static void AddPart(TKDBConstraintColumns* List, TKDBColumn* Value) {
    std::unique_ptr<TKDBConstraintColumn> part = List->GetNewObjectAs<TKDBConstraintColumn>();
    part->WriteColumn(Value);
    List->Add(std::move(part));
  }

  TKDBConstraints RealConstraints;
  TKDBTriggers Triggers;
};

// Parent table "P" (ID, Code) and child table "C" (ID, ParentID, Note CLOB), both in the
// Default schema.
class ConstraintTest : public ::testing::Test {
 protected:
  ConstraintTest() : Catalog(&Config) {
    Catalog.WriteVersion(KDBCatalogVersion);
    Parent = Attach(u"P");
    Parent->AddColumn(u"ID", DataTypeInteger);
    Parent->AddColumn(u"Code", DataTypeCharacter, SubTypeVarying, 10);
    Child = Attach(u"C");
    Child->AddColumn(u"ID", DataTypeInteger);
    Child->AddColumn(u"ParentID", DataTypeInteger);
    Child->AddColumn(u"Note", DataTypeLargeObject, SubTypeCLOB);
  }

  KeyedTable* Attach(KStringView Name) {
    auto table = std::make_unique<KeyedTable>(&Config, &Catalog, Name);
    return Catalog.ReadDefaultSchema()->ReadTables()->Add(std::move(table));
  }

  // A foreign key of C (ParentID) to P's key Key (ID), wired as the DDL handlers wire it.
  TKDBConstraint* AddForeignKey(KStringView Name, TKDBConstraint* Key, int32_t UpdateAction,
                                int32_t DeleteAction) {
    std::unique_ptr<TKDBConstraint> foreign =
        Child->NewConstraint(Name, ConstraintTypeForeignKey, {u"ParentID"});
    foreign->WriteTargetTable(Parent);
    KeyedTable::AddPart(foreign->ReadTargetTableColumns(), Parent->Column(u"ID"));
    foreign->WriteTargetTableConstraint(Key);
    foreign->WriteUpdateAction(UpdateAction);
    foreign->WriteDeleteAction(DeleteAction);
    TKDBConstraint* added = Child->RealConstraints.Add(std::move(foreign));
    std::unique_ptr<TKDBSourceConstraint> source =
        Key->ReadSourceConstraints()->GetNewObjectAs<TKDBSourceConstraint>();
    source->WriteSourceTable(Child);
    source->WriteSourceTableConstraint(added);
    Key->ReadSourceConstraints()->Add(std::move(source));
    return added;
  }

  SampleConfig Config;
  TKDBCatalog Catalog;
  KeyedTable* Parent = nullptr;
  KeyedTable* Child = nullptr;
};

}  // namespace kdb::testing
