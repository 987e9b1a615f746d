// Roles of catalog objects: every class that implements a seam interface answers it through its
// role accessor, and where the catalog needs a role, an object that does not play it raises
// error 100 naming the missing role instead of being skipped.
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
  // Denies the role although the class derives from FakeRoutine, so a caller that asks through the
  // accessor gets null and has to decide what to do with it.
  TKDBCatalogRoutineInfo* ReadRoutineInfoRole() override { return nullptr; }
};

class ForgetfulTable : public FakeTable {
 public:
  using FakeTable::FakeTable;
  // Both accessors are silenced because a table plays two roles here: the catalog table role and
  // the lockable role. Leaving one of them intact could let a caller that asks for that one
  // succeed.
  TKDBCatalogTable* ReadCatalogTableRole() override { return nullptr; }
  TKDBLockableObject* ReadLockableRole() override { return nullptr; }
};

class Roles : public CatalogFixture {
 protected:
  // Swaps the item factories of the Default schema's function, procedure and table lists. It has
  // to run before a test adds its objects, since an object made earlier would keep the class it
  // was made with.
  void UseForgetfulObjects() {
    TKDBSchema* schema = Catalog.ReadDefaultSchema();
    // One lambda serves both routine lists. It captures the fixture, so each object it makes is
    // tied to the fixture's Config and Catalog, and the factories must not be called after the
    // fixture is gone.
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

// Uses a catalog of its own, whose lists make objects with the factories they start out with. The
// objects are made but not added to a list, so the unique_ptrs own them until the test ends.
TEST_F(Roles, TheCatalogsOwnClassesAnswerTheRolesTheyPlay) {
  TKDBCatalog catalog(&Config);
  catalog.WriteVersion(KDBCatalogVersion);
  TKDBSchema* schema = catalog.ReadDefaultSchema();
  std::unique_ptr<TKDBConfigObject> table = schema->ReadTables()->GetNewObjectForOwner(nullptr);
  std::unique_ptr<TKDBConfigObject> view = schema->ReadViews()->GetNewObjectForOwner(nullptr);
  std::unique_ptr<TKDBConfigObject> function = schema->ReadFunctions()->GetNewObjectForOwner(nullptr);
  // The cast is unchecked: it relies on the table list's factory making a TKDBBaseTable, which is
  // what gives access to the column, constraint and trigger lists.
  auto* base = static_cast<TKDBBaseTable*>(table.get());
  std::unique_ptr<TKDBConfigObject> column = base->ReadColumns()->GetNewObject();
  std::unique_ptr<TKDBConfigObject> constraint = base->ReadConstraintList()->GetNewObject();
  std::unique_ptr<TKDBConfigObject> trigger = base->ReadTriggers()->GetNewObject();

  // Tables and views share these three roles. The type name in the message tells which of the two
  // failed, since both run through the same lines.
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
  // The system user belongs to the configuration and not to the catalog, but users hold lock slots
  // too and so answer the lockable role.
  EXPECT_NE(Config.ReadSystemUser()->ReadLockableRole(), nullptr);
  // Roles a class does not play stay null: a column is no table, a table no column.
  EXPECT_EQ(column->ReadCatalogTableRole(), nullptr);
  EXPECT_EQ(table->ReadExprColumnRole(), nullptr);
  EXPECT_EQ(constraint->ReadLockableRole(), nullptr);
}

// Fills the lists with forgetful objects, then runs each catalog service that needs a role. Two
// tables are added because sorting a single one might compare nothing and so not ask for the role.
TEST_F(Roles, AMissingRequiredRoleRaisesInsteadOfBeingSkipped) {
  UseForgetfulObjects();
  AddRoutine(u"Scores", true);
  AddRoutine(u"Publish", false);
  AddObject(u"Dives", Catalog.ReadDefaultSchema()->ReadTables());
  AddObject(u"Judges", Catalog.ReadDefaultSchema()->ReadTables());
  TKDBSchema* schema = Catalog.ReadDefaultSchema();
  struct RoleCase {
    const char* What;
    std::function<void()> Action;
    const char* Role;
  };
  // The token calls hand over ownership, so delete frees a token should one come back. When the
  // call raises as expected, delete is not reached.
  const RoleCase cases[] = {
      {"a routine lock slot", [&] { Catalog.GetNewRoutineLockSlot(); }, "a procedure or function"},
      {"a function parameter", [&] { delete Catalog.GetFunctionParamToken(u"Scores", 0); }, "a function"},
      {"a routine parameter", [&] { delete Catalog.GetRoutineParamToken(u"Publish", 0); },
       "a procedure or function"},
      {"a table lock slot", [&] { Catalog.GetNewVirtualTableLockSlot(); }, "a table or view"},
      {"tables in lock order", [&] { SortByLockSlot(*schema->ReadTables()); }, "a table or view"},
  };
  for (const RoleCase& c : cases) {
    EKDBException error = CaughtError(c.Action);
    EXPECT_EQ(error.ErrorCode(), 100) << c.What;
    // Looks for the text inside the message instead of comparing the whole, so wording around it
    // does not matter. For the table lock slot it must contain "The object is not a table or
    // view".
    EXPECT_NE(ToUtf8(error.ErrorMsg()).find(std::string("The object is not ") + c.Role), std::string::npos)
        << c.What << ": " << ToUtf8(error.ErrorMsg());
  }
}

}  // namespace
}  // namespace kdb::testing
