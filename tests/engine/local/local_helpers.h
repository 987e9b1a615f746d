// Sessions of the local engine on real files in a scratch folder: an open engine whose
// configuration lives in the folder, and sessions made on it (freed before the engine).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/local/kdblocal_session.h"
#include "platform/os/osfile.h"
#include "tests/engine/base/lock_helpers.h"
#include "tests/support/kdb_errorcode.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {

// An engine on one configuration folder; the engine is opened by Start.
struct LocalEngine {
  explicit LocalEngine(const KString& Folder) {
    Engine.ReadSettings().WriteConfigPath(Folder);
    Engine.ReadSettings().WriteTempTablesPath(Folder + u"temp/");
    Engine.Open();
  }
  // A new session, created as the session component creates one; owned by the caller and to be
  // freed before the engine.
  std::unique_ptr<TKDBMixedSessionManager> NewSession() {
    return std::make_unique<TKDBMixedSessionManager>(&Engine, false, true);
  }
  TKDBEngineManager Engine;
};

inline void OpenSession(TKDBLocalSessionManager& Session, const KString& Name = u"Main") {
  Session.Open(LocalProcessName(), Name, u"A test session");
}

inline void LoginAsAdministrator(TKDBLocalSessionManager& Session) {
  Session.Login(u"Administrator", KString(DefaultAdministratorPassword));
}

// Every event of the session's log as "Category/Function/Error User Description".
inline std::vector<std::string> ReadLog(TKDBLocalSessionManager& Session) {
  std::vector<std::string> events;
  TKDBLogManager& log = *Session.ReadLogManager();
  TKDBLogEvent event(&log);
  log.BeginRead();
  for (bool found = log.First(event); found; found = log.Next(event))
    events.push_back(ToUtf8(event.ReadCategoryName() + u"/" + IntToKStr(event.ReadFunctionCode()) + u"/" +
                            IntToKStr(event.ReadErrorCode()) + u" " + event.ReadUserName() + u" " +
                            event.ReadDescription()));
  log.EndRead();
  return events;
}

// Adds a database on Path to the configuration file through Session's configuration, visible
// to every user; borrowed from the configuration.
inline TKDBDatabaseContainer* AddDatabase(TKDBLocalSessionManager& Session, KStringView Name,
                                          KStringView Path) {
  Session.ReadConfigManager()->BeginUpdate();
  std::unique_ptr<TKDBConfigObject> item = Session.ReadConfig()->ReadDatabases()->GetNewObject(nullptr);
  item->WriteName(Name);
  auto* database = static_cast<TKDBDatabaseContainer*>(item.get());
  database->WritePath(Path);
  database->GrantDefaultPrivileges();
  Session.ReadConfig()->ReadDatabases()->Add(std::move(item));
  Session.ReadConfigManager()->EndUpdate();
  return database;
}

}  // namespace kdb::testing
