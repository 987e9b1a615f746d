// Shared by the tests of the configuration root, users and roles, privileges and databases: a
// fixed clock, byte builders for 64-bit fields, and short ways to add users, roles and
// databases to a configuration the way the session layer does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kdbdatetime.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "platform/os/ossystem.h"
#include "tests/engine/catalog/catalog_helpers.h"

namespace kdb::testing {

// Local time is UTC and stands still at Now until moved.
class FixedClock : public os::TOSClock {
 public:
  int64_t UnixTimeMs() override { return Now; }
  int32_t UtcOffsetSeconds(int64_t) override { return 0; }
  int64_t Now = 1700000000000;  // 2023-11-14 22:13:20 UTC
};

// Installs a fixed clock for the life of the scope.
class ClockScope {
 public:
  ClockScope() { os::SetClock(&Clock); }
  ~ClockScope() { os::SetClock(nullptr); }
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;
  FixedClock Clock;
};

inline Bytes& Int64(Bytes& Target, int64_t Value) {
  return Target.Int(static_cast<int32_t>(Value)).Int(static_cast<int32_t>(Value >> 32));
}

// A version as stored: 8 bytes in units of 1/10000.
inline Bytes& Version(Bytes& Target, int64_t Raw) {
  return Int64(Target, Raw);
}

// A new user, added to the configuration's users the way CREATE USER adds one: a lock slot,
// then the Public role granted by the system user. Borrowed.
inline TKDBUser* AddUser(TKDBConfig& Config, KStringView Name, KStringView Password) {
  auto user = std::make_unique<TKDBUser>(&Config);
  user->WriteName(Name);
  user->WritePassword(Password);
  user->WriteLockSlot(Config.GetNewUserLockSlot());
  TKDBUser* added = Config.ReadUsers()->Add(std::move(user));
  added->GrantRole(Config.ReadSystemUser(), Config.ReadPublicRole());
  return added;
}

inline TKDBRole* AddRole(TKDBConfig& Config, KStringView Name) {
  auto role = std::make_unique<TKDBRole>(&Config);
  role->WriteName(Name);
  return Config.ReadRoles()->Add(std::move(role));
}

// A new database owned by Owner (null: the system user) with its default grants. Borrowed.
inline TKDBDatabaseContainer* AddDatabase(TKDBConfig& Config, KStringView Name, KStringView Path,
                                          TKDBUser* Owner = nullptr) {
  std::unique_ptr<TKDBConfigObject> item = Config.ReadDatabases()->GetNewObject(Owner);
  auto* database = static_cast<TKDBDatabaseContainer*>(item.get());
  database->WriteName(Name);
  database->WritePath(Path);
  database->GrantDefaultPrivileges();
  Config.ReadDatabases()->Add(std::move(item));
  return database;
}

// Stands in for the session's catalog handlers: a database's catalog is read (made) when a
// configuration change first walks through it, and stays read. Records every event.
class CatalogSession {
 public:
  void Attach(TKDBConfig& Config) {
    Config.WriteOnBeginReadCatalog([this](TKDBDatabaseContainer* Database) { Begin("read", Database); });
    Config.WriteOnEndReadCatalog([this](TKDBDatabaseContainer* Database) { Record("end read", Database); });
    Config.WriteOnBeginUpdateCatalog([this](TKDBDatabaseContainer* Database) { Begin("update", Database); });
    Config.WriteOnEndUpdateCatalog(
        [this](TKDBDatabaseContainer* Database) { Record("end update", Database); });
    Config.WriteOnCancelUpdateCatalog(
        [this](TKDBDatabaseContainer* Database) { Record("cancel", Database); });
  }
  // The catalog of Database, made and read on first use; borrowed.
  TKDBCatalog* CatalogOf(TKDBDatabaseContainer* Database) {
    if (Database->ReadCatalog() == nullptr) {
      FCatalogs.push_back(std::make_unique<TKDBCatalog>(Database->ReadConfig()));
      FCatalogs.back()->WriteParent(Database);
      Database->WriteCatalog(FCatalogs.back().get());
    }
    return Database->ReadCatalog();
  }
  // Events of one database, in order ("update", "end update", ...).
  std::vector<std::string> EventsOf(KStringView Name) const {
    std::vector<std::string> events;
    for (const auto& [event, database] : FEvents)
      if (EqualsIgnoreCase(database, Name)) events.push_back(event);
    return events;
  }
  // Databases whose catalog stays unread.
  std::vector<KString> Unreadable;

 private:
  void Begin(const std::string& Event, TKDBDatabaseContainer* Database) {
    Record(Event, Database);
    bool unreadable = false;
    for (const KString& name : Unreadable) unreadable |= EqualsIgnoreCase(name, Database->ReadName());
    if (!unreadable) CatalogOf(Database);
  }
  void Record(const std::string& Event, TKDBDatabaseContainer* Database) {
    FEvents.emplace_back(Event, Database->ReadName());
  }

  std::vector<std::unique_ptr<TKDBCatalog>> FCatalogs;
  std::vector<std::pair<std::string, KString>> FEvents;
};

// "Select, Create" ... : the grants an authorization holds on an object, in list order.
inline std::string GrantsOf(TKDBPrivilegedConfigObject& Object, KStringView Grantee) {
  std::string text;
  for (int32_t index = 0; index < Object.ReadPrivileges()->ReadCount(); ++index) {
    TKDBPrivilege* grant = Object.ReadPrivileges()->GetPrivilege(index);
    if (!EqualsIgnoreCase(grant->ReadGrantedToName(), Grantee)) continue;
    if (!text.empty()) text += ", ";
    text += ToUtf8(grant->ReadName());
  }
  return text;
}

}  // namespace kdb::testing
