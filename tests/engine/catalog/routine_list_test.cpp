// Procedures and functions of a schema: one name space, the combined list and its lock slots,
// what bodies call and how renames reach them, and the information tables.
#include "tests/engine/catalog/routine_fixture.h"

namespace kdb::testing {
namespace {

// Checks how the procedures and functions of one schema live side by side and how a change to one
// reaches the others. Add and FromStatement turn CREATE statements into routines, which the tests
// then view through the schema's two lists, the combined list and the catalog's slot counter.
// Calls are followed in both directions: compiling a body lists the routines it calls, and a
// rename is carried into the bodies that call the renamed routine. Lock slots are written by the
// tests themselves, since adding a routine assigns none.
class RoutineLists : public RoutineFixture {};

TEST_F(RoutineLists, ProceduresAndFunctionsShareOneNameSpace) {
  Add(u"CREATE PROCEDURE Tally BEGIN END");
  TKDBRoutine* score = Add(u"CREATE FUNCTION Score () RETURNS INTEGER BEGIN RETURN 1; END");

  std::unique_ptr<TKDBRoutine> clash =
      FromStatement(u"CREATE FUNCTION TALLY () RETURNS INTEGER BEGIN RETURN 1; END");
  // Add gets the raw pointer, so clash stays with the test after the refusal and can be renamed
  // and added below. Its name differs from Tally only in letter case and still counts as taken.
  EKDBException error = CaughtError([&] { Schema()->ReadFunctions()->Add(clash.get()); });
  EXPECT_EQ(error.ErrorCode(), 400);
  // The message names the procedure that holds the name, although the refusal comes from the
  // function list.
  EXPECT_NE(error.ErrorMsg().find(u"procedure Tally"), KString::npos) << ToUtf8(error.ErrorMsg());
  EXPECT_EQ(Schema()->ReadFunctions()->ReadCount(), 1);

  std::unique_ptr<TKDBRoutine> again = FromStatement(u"CREATE PROCEDURE score BEGIN END");
  EXPECT_EQ(CaughtError([&] { Schema()->ReadProcedures()->Add(again.get()); }).ErrorCode(), 400);
  EXPECT_EQ(CaughtError([&] { Schema()->ReadFunctions()->CheckRename(score, u"tally"); }).ErrorCode(), 400);

  // The guard is cleared after a refusal: a free name still passes both lists.
  clash->WriteName(u"Other");
  Schema()->ReadFunctions()->Add(std::move(clash));
  EXPECT_EQ(Schema()->ReadFunctions()->ReadCount(), 2);
}

TEST_F(RoutineLists, CombinedListHoldsFunctionsThenProceduresAndHandsOutSlots) {
  TKDBRoutine* p1 = Add(u"CREATE PROCEDURE P1 BEGIN END");
  TKDBRoutine* f1 = Add(u"CREATE FUNCTION F1 () RETURNS INTEGER BEGIN RETURN 1; END");
  TKDBRoutine* p2 = Add(u"CREATE PROCEDURE P2 BEGIN END");
  auto* routines = static_cast<TKDBRoutines*>(Schema()->ReadRoutines());
  auto names = [&] {
    std::vector<std::string> result;
    for (TKDBConfigObject* item : routines->Items()) result.push_back(ToUtf8(item->ReadName()));
    return result;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"F1", "P1", "P2"}));

  p1->WriteLockSlot(2);
  f1->WriteLockSlot(1);
  // Slots 1 and 2 are taken, so 3 is next. Asking does not reserve a slot: the next line asks
  // again and gets 3 as well, and only writing it to a routine marks it as used.
  EXPECT_EQ(Catalog.GetNewRoutineLockSlot(), 3);
  p2->WriteLockSlot(Catalog.GetNewRoutineLockSlot());
  routines->SortByLockSlot();
  EXPECT_EQ(names(), (std::vector<std::string>{"F1", "P1", "P2"}));

  Schema()->ReadProcedures()->Remove(p1);
  // Remove takes the routine out of the list without freeing it, so the deletion falls to the
  // caller.
  delete p1;
  EXPECT_EQ(names(), (std::vector<std::string>{"F1", "P2"}));
  // F1 holds slot 1 and P2 slot 3, so the gap left by P1 is handed out again, not the highest slot
  // plus one.
  EXPECT_EQ(Catalog.GetNewRoutineLockSlot(), 2);

  // Shared and exclusive locks lie in the slot's range of the database lock file.
  EXPECT_EQ(p2->GetLockSpaceOffset(ltShared), 2 * 4096 + 33570817);
  EXPECT_EQ(p2->GetLockSpaceRange(ltExclusive), 4096);
  EXPECT_EQ(p2->GetLockIndex(ltShared), 3 + 12290);
  EXPECT_EQ(p2->GetLockSpaceRange(ltWrite), 0);
  EXPECT_EQ(p2->GetLockIndex(ltWrite), -1);
}

TEST_F(RoutineLists, OneRoutinePerLockSlotAtMost) {
  TKDBSchemaList* procedures = Schema()->ReadProcedures();
  TKDBSchemaList* functions = Schema()->ReadFunctions();
  for (int32_t index = 0; index < MaximumRoutineLockSlots; ++index) {
    // Even numbers become procedures and odd ones functions, so neither list reaches the limit
    // alone and the refusal with 405 comes from the count over both.
    TKDBSchemaList* list = index % 2 == 0 ? procedures : functions;
    std::unique_ptr<TKDBConfigObject> item = list->GetNewObject();
    item->WriteName(u"R" + IntToKStr(index));
    list->Add(std::move(item));
  }
  EXPECT_EQ(Schema()->ReadRoutines()->ReadCount(), MaximumRoutineLockSlots);
  std::unique_ptr<TKDBConfigObject> extra = functions->GetNewObject();
  extra->WriteName(u"Extra");
  EXPECT_EQ(CaughtError([&] { functions->Add(extra.get()); }).ErrorCode(), 405);
  EXPECT_EQ(functions->ReadCount(), MaximumRoutineLockSlots / 2) << "the refused routine stays the caller's";
  EXPECT_EQ(Catalog.GetNewRoutineLockSlot(), 1) << "no slots handed out yet";
}

TEST_F(RoutineLists, BodiesListWhatTheyCallAndRenamesRewriteTheCalls) {
  TKDBRoutine* bonus = Add(u"CREATE FUNCTION Bonus (X INTEGER) RETURNS INTEGER BEGIN RETURN X * 2; END");
  TKDBRoutine* total = Add(
      u"CREATE FUNCTION Total (X INTEGER) RETURNS INTEGER BEGIN RETURN Bonus(X) + Bonus(1) + ABS(X); END");
  total->Compile();
  ASSERT_EQ(total->ReadReferencedFunctions()->ReadCount(), 1) << "one entry per function called";
  EXPECT_EQ(total->ReadReferencedFunctions()->GetFunction(0), bonus);
  total->Decompile();
  EXPECT_EQ(total->ReadReferencedFunctions()->ReadCount(), 0);

  bonus->UpdateDependencies();
  EXPECT_EQ(bonus->ReadDependencies()->ReadCount(), 1);
  EXPECT_EQ(bonus->ReadDependencies()->GetObject(0), total);

  Catalog.WriteModified(false);
  total->ReferencedObjectRenamed(bonus, u"Extra");
  EXPECT_NE(total->ReadDefinition()->ReadExpression().find(u"Extra(X) + Extra(1)"), KString::npos)
      << ToUtf8(total->ReadDefinition()->ReadExpression());
  EXPECT_TRUE(Catalog.ReadModified());
}

TEST_F(RoutineLists, ProcedureCallsAreListedAndRenamed) {
  TKDBRoutine* inner = Add(u"CREATE PROCEDURE Inner (INOUT N INTEGER) BEGIN SET N = N + 1; END");
  TKDBRoutine* outer = Add(u"CREATE PROCEDURE Outer () BEGIN DECLARE X INTEGER; CALL Inner(X); END");
  outer->Compile();
  // Procedure calls and function calls are kept in separate lists, so Inner shows up in one while
  // the other stays empty.
  ASSERT_EQ(outer->ReadReferencedProcedures()->ReadCount(), 1);
  EXPECT_EQ(outer->ReadReferencedProcedures()->GetProcedure(0), inner);
  EXPECT_EQ(outer->ReadReferencedFunctions()->ReadCount(), 0);
  outer->ReferencedObjectRenamed(inner, u"Step");
  EXPECT_NE(outer->ReadDefinition()->ReadExpression().find(u"CALL Step(X)"), KString::npos)
      << ToUtf8(outer->ReadDefinition()->ReadExpression());
}

TEST_F(RoutineLists, RenamingARoutineRewritesItsOwnRecursiveCalls) {
  TKDBRoutine* fact = Add(
      u"CREATE FUNCTION Fact (N INTEGER) RETURNS INTEGER BEGIN IF N > 1 THEN RETURN N * Fact(N - 1); END IF; "
      u"RETURN 1; END");
  // The routine is passed as its own renamed object, because its body calls itself and would
  // otherwise go on calling the old name.
  fact->ReferencedObjectRenamed(fact, u"Factorial");
  EXPECT_NE(fact->ReadDefinition()->ReadExpression().find(u"N * Factorial(N - 1)"), KString::npos)
      << ToUtf8(fact->ReadDefinition()->ReadExpression());
}

TEST_F(RoutineLists, InformationTablesHaveTheirShapes) {
  struct Case {
    TKDBConfigObjects* List;
    std::string Name;
    std::vector<std::string> Columns;
    std::vector<std::string> Indexes;
  };
  TKDBProcedureParams procedureParams(&Config, &Catalog);
  TKDBFunctionParams functionParams(&Config, &Catalog);
  TKDBProcedurePrivileges procedurePrivileges(&Config);
  TKDBFunctionPrivileges functionPrivileges(&Config);
  const std::vector<std::string> routineHead = {
      "Name 1(80) ci",           "Description 3/150", "Attributes 3/150",    "Version 9",
      "Implementation 1(15) ci", "Definition 3/150",  "ModuleName 1(60) ci", "NumParams 6"};
  auto join = [](std::vector<std::string> Head, std::vector<std::string> Tail) {
    Head.insert(Head.end(), Tail.begin(), Tail.end());
    return Head;
  };
  // The name of the owning routine comes before these columns and puts Name in second place, hence
  // the indexes on columns 1 and 2.
  const std::vector<std::string> paramTail = {
      "Name 1(80) ci", "Description 3/150", "Mode 1(15) ci", "Type 1(30) ci", "Collation 1(80) ci",
      "Length 6",      "Precision 6",       "Scale 6",       "OrdinalPos 6"};
  const std::vector<std::string> grants = {"Name 1(80) ci", "Privilege 1(15) ci", "GrantedTo 1(80) ci",
                                           "GrantedBy 1(80) ci"};
  // Functions insert five columns for their result between the shared routine columns and the two
  // SQL columns; procedures have nothing there.
  const Case cases[] = {
      {Schema()->ReadProcedures(),
       "Procedures",
       join(routineHead, {"CreateSQL 3/150 ci", "DropSQL 3/150 ci"}),
       {"Name@1"}},
      {Schema()->ReadFunctions(),
       "Functions",
       join(routineHead, {"Type 1(30) ci", "Collation 1(80) ci", "Length 6", "Precision 6", "Scale 6",
                          "CreateSQL 3/150 ci", "DropSQL 3/150 ci"}),
       {"Name@1"}},
      {&procedureParams,
       "ProcedureParams",
       join({"ProcedureName 1(80) ci"}, paramTail),
       {"ProcedureName@1", "Name@2"}},
      {&functionParams,
       "FunctionParams",
       join({"FunctionName 1(80) ci"}, paramTail),
       {"FunctionName@1", "Name@2"}},
      {&procedurePrivileges, "ProcedurePrivileges", grants, {"Name@1", "GrantedTo@3"}},
      {&functionPrivileges, "FunctionPrivileges", grants, {"Name@1", "GrantedTo@3"}},
  };
  for (const Case& test : cases) {
    RecordedTable table(CharacterSetUnicode);
    test.List->BuildTable(table);
    EXPECT_EQ(ToUtf8(test.List->GetTableName()), test.Name);
    EXPECT_EQ(table.Columns, test.Columns) << test.Name;
    EXPECT_EQ(table.Indexes, test.Indexes) << test.Name;
    EXPECT_EQ(table.BlobBlockSize, 128) << test.Name;
  }
}

}  // namespace
}  // namespace kdb::testing
