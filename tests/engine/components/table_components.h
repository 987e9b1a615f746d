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
#include "engine/local/kdblocal_database.h"
#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/table_fixture.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {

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
  testing_support::TTempFolder FScratch{"kdbtables"};
  KString FFolder = FScratch.Folder();
  TKDBEngine* Engine = nullptr;
  std::unique_ptr<TComponent> Owner = std::make_unique<TComponent>(nullptr);
  TKDBSession* Session = nullptr;    // owned by Owner
  TKDBDatabase* Database = nullptr;  // owned by Session
};

}  // namespace kdb::testing
