// Sessions through the components, as an application makes them: the default engine on one
// configuration folder, session components without owner that log in as Administrator, and
// database components opening engine databases by name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/catalog/kdbconfig_database.h"
#include "engine/components/kdbcomp_session.h"
#include "engine/local/kdblocal_database.h"

namespace kdb::testing {

// Points the default engine at Folder; it must be stopped.
inline void UseFolder(const KString& Folder) {
  TKDBEngine* engine = GetDefaultEngine();
  engine->WriteConfigPath(Folder);
  engine->WriteTempTablesPath(Folder + u"temp/");
}

// A session component without owner, named Name, logging in as Administrator; owned by the
// caller.
inline std::unique_ptr<TKDBSession> AdministratorSession(KStringView Name) {
  std::unique_ptr<TKDBSession> session(CreateComponent<TKDBSession>(nullptr));
  session->WriteSessionName(KString(Name));
  session->WriteLoginUser(u"Administrator");
  session->WriteLoginPassword(KString(DefaultAdministratorPassword));
  return session;
}

// A database component of Session for the engine database Name (not opened); owned by the
// session.
inline TKDBDatabase* DatabaseComponent(TKDBSession& Session, KStringView Name) {
  auto* database = CreateComponent<TKDBDatabase>(&Session);
  database->WriteDatabaseName(KString(Name) + u"Alias");
  database->WriteDatabase(KString(Name));
  return database;
}

// Adds the engine database Name on the configuration folder's sub-folder of that name.
inline void AddFolderDatabase(TKDBSession& Session, KStringView Name) {
  TKDBMixedSessionManager& manager = *Session.ReadHandle();
  manager.ReadConfigManager()->BeginUpdate();
  std::unique_ptr<TKDBConfigObject> item = manager.ReadConfig()->ReadDatabases()->GetNewObject(nullptr);
  item->WriteName(Name);
  auto* database = static_cast<TKDBDatabaseContainer*>(item.get());
  database->WritePath(KString(Name));
  database->GrantDefaultPrivileges();
  manager.ReadConfig()->ReadDatabases()->Add(std::move(item));
  manager.ReadConfigManager()->EndUpdate();
}

// The engine database Name held exclusively by Session's manager (the components open shared).
inline TKDBDatabaseManager* HoldExclusively(TKDBSession& Session, KStringView Name) {
  return Session.ReadHandle()->OpenDatabase(KString(Name), ltExclusive);
}

// The message of what Action raises as TError; empty when it raises nothing.
template <typename TError>
std::string MessageOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const TError& E) {
    return ToUtf8(E.Message());
  }
  return std::string();
}

// The engine error code of an EKDBError Action raises; 0 when none.
inline int32_t ComponentErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EKDBError& E) {
    return E.ErrorCode();
  }
  return 0;
}

}  // namespace kdb::testing
