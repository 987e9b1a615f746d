// Components over real tables, as the application holds them: the default engine on a scratch
// folder, one session component "Meet" logged in as Administrator, the database component
// "DiveDB" on the engine database "Pool", and tables made in Pool by the table fixture. Table
// datasets made here are owned by the test's owner component.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/components/kdbcomp_session.h"
#include "engine/components/kdbcomp_table.h"
#include "engine/local/kdblocal_database.h"
#include "tests/engine/components/fake_table_cursor.h"
#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/table_fixture.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {

// The engine column a field of that type and size is read back as.
inline testing_components::TFakeColumn ColumnFor(const KString& Name, TFieldType Type, int32_t Size) {
  switch (Type) {
    case ftSmallint:
      return {Name, DataTypeSmallInt};
    case ftInteger:
      return {Name, DataTypeInteger};
    case ftLargeint:
      return {Name, DataTypeBigInt};
    case ftFloat:
      return {Name, DataTypeFloat};
    case ftBoolean:
      return {Name, DataTypeBoolean};
    case ftDate:
      return {Name, DataTypeDate};
    case ftTime:
      return {Name, DataTypeTime};
    case ftDateTime:
      return {Name, DataTypeTimeStamp};
    case ftBCD:
      return {Name, DataTypeDecimal, 0, 18, Size};
    case ftCurrency:
      return {Name, DataTypeDecimal, 0, 18, 4};
    case ftBytes:
      return {Name, DataTypeBytes, SubTypeFixed, Size};
    case ftVarBytes:
      return {Name, DataTypeBytes, SubTypeVarying, Size};
    case ftGuid:
      return {Name, DataTypeCharacter, SubTypeGUID, 38};
    default:  // the text kinds
      return {Name, DataTypeCharacter, SubTypeVarying, Size};
  }
}

// A table of the current builder with the given columns.
inline void AddColumns(TableBuilder& Build, const std::vector<testing_components::TFakeColumn>& Columns) {
  for (const testing_components::TFakeColumn& column : Columns) {
    TKDBColumn* added = Build.Column(column.Name, column.DataType, column.Length, column.SubType);
    if (column.Scale != 0) added->WriteScale(column.Scale);
  }
}

// A Meet session with DiveDB open; tables are added with Tables.
class TableComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine = GetDefaultEngine();
    Engine->Close();
    Engine->WriteConfigPath(FFolder);
    Engine->WriteTempTablesPath(FFolder + u"temp/");
    Session = CreateComponent<TKDBSession>(Owner.get());
    Session->WriteSessionName(u"Meet");
    Session->WriteLoginUser(u"Administrator");
    Session->WriteLoginPassword(KString(DefaultAdministratorPassword));
    Session->WriteExecutionServices(Execution);
    Session->Open();
    AddFolderDatabase(*Session, u"Pool");
    Database = CreateComponent<TKDBDatabase>(Session);
    Database->WriteDatabaseName(u"DiveDB");
    Database->WriteDatabase(u"Pool");
    Database->Open();
  }
  void TearDown() override {
    Owner.reset();
    Engine->Close();
  }
  void Tables(const std::function<void(TableBuilder&)>& Build) {
    CreateTables(*dynamic_cast<TKDBLocalDatabaseManager*>(Database->ReadHandle()), Build);
  }
  // A closed table dataset of DiveDB on TableName, owned by the test's owner.
  TKDBTable* NewTable(KStringView TableName) {
    auto* table = CreateComponent<TKDBTable>(Owner.get());
    table->WriteSessionName(u"Meet");
    table->WriteDatabaseName(u"DiveDB");
    table->WriteTableName(KString(TableName));
    return table;
  }

  // The execution layer the Meet session runs through (borrowed; a fixture that replaces the
  // engine's own keeps its services until the test ends); null: the engine's own.
  TKDBExecutionServices* Execution = nullptr;
  testing_support::TTempFolder FScratch{"kdbtables"};
  KString FFolder = FScratch.Folder();
  TKDBEngine* Engine = nullptr;
  std::unique_ptr<TComponent> Owner = std::make_unique<TComponent>(nullptr);
  TKDBSession* Session = nullptr;    // owned by Owner
  TKDBDatabase* Database = nullptr;  // owned by Session
};

}  // namespace kdb::testing
