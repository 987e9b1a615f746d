// A catalog whose Default schema makes real procedures and functions, and helpers that fill a
// routine the way the CREATE handlers do: the statement is parsed, its definition text becomes
// the body and the builders read the routine's slots.
#pragma once

#include <gtest/gtest.h>

#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_validator.h"
#include "tests/engine/catalog/catalog_fakes.h"

namespace kdb::testing {

class RoutineFixture : public ::testing::Test {
 protected:
  RoutineFixture() : Config(nullptr), Catalog(&Config) {
    Config.WriteCharacterSet(CharacterSetUnicode);
    Catalog.WriteVersion(KDBCatalogVersion);
    Config.WriteOnGetInformationCollationName([](int32_t) { return KString(u"UNI"); });
    std::unique_ptr<TKDBConfigObject> collation = Config.ReadCollations()->GetNewObject();
    collation->WriteID(1033);
    collation->WriteName(u"UNI");
    Config.ReadCollations()->Add(std::move(collation));
  }

  TKDBSchema* Schema() { return Catalog.ReadDefaultSchema(); }

  void Bind(TKDBCatalogExpr& Expr) {
    Expr.WriteCatalog(&Catalog);
    Expr.WriteParser(&Parser);
    Expr.WriteValidater(&Validater);
    Expr.WriteBuilder(&Builder);
  }

  // The compiled CREATE or ALTER statement (parsed and validated, as the DDL handlers receive
  // it); its tokens live as long as the returned object.
  std::unique_ptr<TKDBCatalogStatement> ParseStatement(KStringView Text) {
    auto statement = std::make_unique<TKDBCatalogStatement>(nullptr);
    Bind(*statement);
    statement->WriteExpression(Text);
    statement->Compile();
    return statement;
  }

  // A routine not in any list, filled from a CREATE statement as the DDL handler fills it.
  std::unique_ptr<TKDBRoutine> FromStatement(KStringView Text) {
    std::unique_ptr<TKDBCatalogStatement> compiled = ParseStatement(Text);
    TKDBExprToken* statement = compiled->ReadTokens();
    TKDBExprToken* routineToken = statement->ReadArgument(0);
    const bool function = routineToken->ReadTokenType() == ttFUNCTION;
    std::unique_ptr<TKDBRoutine> routine =
        (function ? Schema()->ReadFunctions() : Schema()->ReadProcedures())->GetNewObjectAs<TKDBRoutine>();
    Fill(*routine, *statement);
    return routine;
  }

  void Fill(TKDBRoutine& Routine, TKDBExprToken& Statement) {
    TKDBExprToken* routineToken = Statement.ReadArgument(0);
    Routine.WriteName(routineToken->ReadName());
    Bind(*Routine.ReadDefinition());
    Routine.ReadDefinition()->WriteExpression(Statement.ReadTokenConstant());
    Routine.BuildParams(routineToken);
    Routine.BuildResultParam(routineToken);
    Routine.BuildModule(routineToken);
    if (TKDBExprToken* description = Statement.ReadArgument(1))
      Routine.WriteDescription(description->ReadTokenConstant());
  }

  // A routine of the Default schema made from a CREATE statement; borrowed.
  TKDBRoutine* Add(KStringView Text) {
    std::unique_ptr<TKDBRoutine> routine = FromStatement(Text);
    TKDBSchemaList* list =
        routine->ReadRoutineIsFunction() ? Schema()->ReadFunctions() : Schema()->ReadProcedures();
    return list->Add(std::move(routine));
  }

  TKDBConfig Config;
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
  TKDBExprBuilder Builder;
  TKDBCatalog Catalog;
};

}  // namespace kdb::testing
