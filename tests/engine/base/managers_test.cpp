// The abstract database and prepared managers: what their bases do on their own (defaults,
// the parameter list made by the subclass, and closing a database freeing what it handed out).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbdbmgr.h"

using namespace kdb;

namespace {

// Records its own destruction under a name.
class TTracedObject : public TKDBHandleObject {
 public:
  // Keeps a reference, not a copy, so the vector has to outlive each object. The tests declare it
  // before the database for that reason: locals die in reverse order, and names are still pushed
  // while the database is being destroyed.
  TTracedObject(std::vector<std::string>& Freed, std::string Name) : FFreed(Freed), FName(std::move(Name)) {}
  ~TTracedObject() override { FFreed.push_back(FName); }

 private:
  std::vector<std::string>& FFreed;
  std::string FName;
};

class TTestStatement : public TKDBStatementManager {
 public:
  // Counts calls to CreateParamValues, so a test can tell a list that is kept from one that is
  // made anew on each read.
  int32_t ListsMade = 0;
  std::unique_ptr<TKDBParamValues> CreateParamValues() override {
    ++ListsMade;
    return std::make_unique<TKDBParamValues>(1);
  }
  uint32_t ReadElapsedTime() override { return 0; }
  TKDBCursor* Execute() override { return nullptr; }
  bool ReadLiveResult() override { return false; }
  KString ReadExecutionPlan() override { return {}; }
  int32_t ReadAffectedRowCount() override { return 0; }
  bool ReadStmtResult() override { return false; }
};

// Supplies just enough to make the abstract base instantiable: opens and prepares return null and
// the rest do nothing. Objects therefore reach the registries through Register, and the order in
// which they are freed comes from the base alone.
class TTestDatabase : public TKDBDatabaseManager {
 public:
  TKDBCursor* OpenTable(const KString&, const KString&, bool, bool) override { return nullptr; }
  TKDBStatementManager* PrepareStatement(const KString&) override { return nullptr; }
  TKDBProcedureManager* PrepareProcedure(const KString&) override { return nullptr; }
  TKDBScriptManager* PrepareScript(const KString&) override { return nullptr; }
  void FreeStatementManager(TKDBStatementManager*&) override {}
  void FreeProcedureManager(TKDBProcedureManager*&) override {}
  void FreeScriptManager(TKDBScriptManager*&) override {}
  void StartTransaction(const TKDBStringsArray&, int32_t) override {}
  void Commit(bool, bool) override {}
  void Rollback() override {}
};

// The raw pointer is handed over to the registry and nothing here deletes it. A name showing up in
// freed is the proof that the registry's side did.
void Register(TKDBHandleObjects& registry, std::vector<std::string>& freed, const std::string& name) {
  registry.AddObject(new TTracedObject(freed, name), false);
}

}  // namespace

TEST(StatementManager, DefaultsAndTheSubclassParameterList) {
  TTestStatement statement;
  EXPECT_TRUE(statement.ReadWantLiveResult());
  EXPECT_FALSE(statement.ReadWantConstrained());
  EXPECT_FALSE(statement.ReadWantExecutionPlan());
  EXPECT_FALSE(statement.ReadWantProgress());
  EXPECT_FALSE(statement.ReadWantStatusMessages());
  EXPECT_FALSE(statement.ReadWantLogMessages());

  TKDBParamValues* params = statement.ReadParamValues();
  ASSERT_NE(params, nullptr);
  params->CreateNew()->WriteName(u"Host");
  // ReadParamValues makes the list on the first read and must return that same object afterwards.
  // Otherwise the parameter named above would be lost before the read at index 0 below.
  EXPECT_EQ(statement.ReadParamValues(), params) << "one list for the manager's life";
  EXPECT_EQ(statement.ListsMade, 1);
  EXPECT_EQ(statement.ReadParamValues()->ReadParams(0)->ReadName(), u"Host");
}

TEST(ScriptManager, EmptyVariableRecordHasNoType) {
  TKDBVariableData data;
  EXPECT_EQ(data.VariableType, VariableTypeNone);
  EXPECT_TRUE(data.Name.empty());
  EXPECT_EQ(data.Count, 0);
}

TEST(DatabaseManager, CloseFreesWhatItHandedOutInOrder) {
  std::vector<std::string> freed;
  TTestDatabase database;
  EXPECT_FALSE(database.ReadOpened());
  database.Open(static_cast<TKDBLockType>(1));
  EXPECT_TRUE(database.ReadOpened());
  // Registered in the opposite order to the one expected from Close, so freeing in order of
  // registration would fail the comparison.
  Register(database.ReadCursors(), freed, "cursor");
  Register(database.ReadStatementManagers(), freed, "statement");
  Register(database.ReadProcedureManagers(), freed, "procedure");
  Register(database.ReadScriptManagers(), freed, "script");

  database.Close(false);
  EXPECT_FALSE(database.ReadOpened());
  // Comparing the whole vector checks more than order: an object left alive would be missing from
  // it, and one freed again would add a second name.
  EXPECT_EQ(freed, (std::vector<std::string>{"script", "procedure", "statement", "cursor"}));
  EXPECT_FALSE(database.ReadCursors().ObjectExists(1));
}

TEST(DatabaseManager, DestroyFreesWhatIsStillRegistered) {
  std::vector<std::string> freed;
  {
    // The inner scope ends the database before freed is checked. Neither Open nor Close is called,
    // so the destructor alone has to free what is registered, again scripts before cursors.
    TTestDatabase database;
    Register(database.ReadCursors(), freed, "cursor");
    Register(database.ReadScriptManagers(), freed, "script");
  }
  EXPECT_EQ(freed, (std::vector<std::string>{"script", "cursor"}));
}
