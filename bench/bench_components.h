// The Kelvra side of a benchmark that runs the components as the program does: the default
// engine configured in a scratch folder, a session component "Bench" logged in as the
// administrator, and a database component "BenchDB" open on database "Bench" made there.
#pragma once

#include <memory>

#include "engine/base/kdbtypefunc.h"
#include "engine/components/kdbcomp_session.h"
#include "engine/local/kdblocal_database.h"

namespace bench {

class KelvraComponents {
 public:
  // Folder holds the configuration, the temporary tables and the database's files.
  explicit KelvraComponents(const kdb::KString& Folder) {
    kdb::TKDBEngine* engine = kdb::GetDefaultEngine();
    engine->Close();
    engine->WriteConfigPath(Folder);
    engine->WriteTempTablesPath(Folder + u"temp/");
    FOwner = std::make_unique<kdb::TComponent>(nullptr);
    FSession = kdb::CreateComponent<kdb::TKDBSession>(FOwner.get());
    FSession->WriteSessionName(u"Bench");
    FSession->WriteLoginUser(u"Administrator");
    FSession->WriteLoginPassword(kdb::KString(kdb::DefaultAdministratorPassword));
    FSession->Open();
    kdb::TKDBMixedSessionManager& manager = *FSession->ReadHandle();
    manager.ReadConfigManager()->BeginUpdate();
    std::unique_ptr<kdb::TKDBConfigObject> item =
        manager.ReadConfig()->ReadDatabases()->GetNewObject(nullptr);
    item->WriteName(u"Bench");
    static_cast<kdb::TKDBDatabaseContainer*>(item.get())->WritePath(u"Bench");
    static_cast<kdb::TKDBDatabaseContainer*>(item.get())->GrantDefaultPrivileges();
    manager.ReadConfig()->ReadDatabases()->Add(std::move(item));
    manager.ReadConfigManager()->EndUpdate();
    FDatabase = kdb::CreateComponent<kdb::TKDBDatabase>(FSession);
    FDatabase->WriteDatabaseName(u"BenchDB");
    FDatabase->WriteDatabase(u"Bench");
    FDatabase->Open();
  }
  ~KelvraComponents() {
    FOwner.reset();
    kdb::GetDefaultEngine()->Close();
  }
  KelvraComponents(const KelvraComponents&) = delete;
  KelvraComponents& operator=(const KelvraComponents&) = delete;

  kdb::TKDBDatabase& Database() { return *FDatabase; }
  // The open database's manager, for building tables.
  kdb::TKDBLocalDatabaseManager& Handle() {
    return *dynamic_cast<kdb::TKDBLocalDatabaseManager*>(FDatabase->ReadHandle());
  }
  // Owns the components made for the benchmark.
  kdb::TComponent* Owner() { return FOwner.get(); }

 private:
  std::unique_ptr<kdb::TComponent> FOwner;
  kdb::TKDBSession* FSession = nullptr;    // owned by FOwner
  kdb::TKDBDatabase* FDatabase = nullptr;  // owned by FSession
};

}  // namespace bench
