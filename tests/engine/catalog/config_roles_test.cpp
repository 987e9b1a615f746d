// Roles of catalog objects: every class that implements a seam interface answers it through its
// role accessor.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/catalog/kdbconfig_view.h"
#include "tests/engine/catalog/catalog_fakes.h"

namespace kdb::testing {
namespace {

// Stand-ins that implement an interface but forget to announce it: exactly the mistake the
// role accessors turn from a silent skip into an error.
class ForgetfulRoutine : public FakeRoutine {
 public:
  using FakeRoutine::FakeRoutine;
  TKDBCatalogRoutineInfo* ReadRoutineInfoRole() override { return nullptr; }
};

class ForgetfulTable : public FakeTable {
 public:
  using FakeTable::FakeTable;
  TKDBCatalogTable* ReadCatalogTableRole() override { return nullptr; }
  TKDBLockableObject* ReadLockableRole() override { return nullptr; }
};

class Roles : public CatalogFixture {
 protected:
  void UseForgetfulObjects() {
    TKDBSchema* schema = Catalog.ReadDefaultSchema();
    auto routines = [this](TKDBUser* Owner) -> std::unique_ptr<TKDBConfigObject> {
      return std::make_unique<ForgetfulRoutine>(&Config, Owner, &Catalog);
    };
    schema->ReadFunctions()->WriteItemFactory(routines);
    schema->ReadProcedures()->WriteItemFactory(routines);
    schema->ReadTables()->WriteItemFactory([this](TKDBUser* Owner) -> std::unique_ptr<TKDBConfigObject> {
      return std::make_unique<ForgetfulTable>(&Config, Owner, &Catalog);
    });
  }
};

TEST_F(Roles, TheCatalogsOwnClassesAnswerTheRolesTheyPlay) {
  TKDBCatalog catalog(&Config);
  catalog.WriteVersion(KDBCatalogVersion);
  TKDBSchema* schema = catalog.ReadDefaultSchema();
  std::unique_ptr<TKDBConfigObject> table = schema->ReadTables()->GetNewObjectForOwner(nullptr);
  std::unique_ptr<TKDBConfigObject> view = schema->ReadViews()->GetNewObjectForOwner(nullptr);
  std::unique_ptr<TKDBConfigObject> function = schema->ReadFunctions()->GetNewObjectForOwner(nullptr);
  auto* base = static_cast<TKDBBaseTable*>(table.get());
  std::unique_ptr<TKDBConfigObject> column = base->ReadColumns()->GetNewObject();
  std::unique_ptr<TKDBConfigObject> constraint = base->ReadConstraintList()->GetNewObject();
  std::unique_ptr<TKDBConfigObject> trigger = base->ReadTriggers()->GetNewObject();

  for (TKDBConfigObject* object : {table.get(), view.get()}) {
    EXPECT_NE(object->ReadCatalogTableRole(), nullptr) << ToUtf8(object->ReadTypeName());
    EXPECT_NE(object->ReadTableDefinitionRole(), nullptr) << ToUtf8(object->ReadTypeName());
    EXPECT_NE(object->ReadLockableRole(), nullptr) << ToUtf8(object->ReadTypeName());
  }
  EXPECT_NE(function->ReadRoutineInfoRole(), nullptr);
  EXPECT_NE(function->ReadExprReferenceOwnerRole(), nullptr);
  EXPECT_NE(function->ReadRoutineTextOwnerRole(), nullptr);
  EXPECT_NE(column->ReadExprColumnRole(), nullptr);
  EXPECT_NE(column->ReadExprReferenceOwnerRole(), nullptr);
  EXPECT_NE(constraint->ReadConstraintDefinitionRole(), nullptr);
  EXPECT_NE(trigger->ReadRoutineTextOwnerRole(), nullptr);
  EXPECT_NE(Config.ReadSystemUser()->ReadLockableRole(), nullptr);
  // Roles a class does not play stay null: a column is no table, a table no column.
  EXPECT_EQ(column->ReadCatalogTableRole(), nullptr);
  EXPECT_EQ(table->ReadExprColumnRole(), nullptr);
  EXPECT_EQ(constraint->ReadLockableRole(), nullptr);
}

}  // namespace
}  // namespace kdb::testing
