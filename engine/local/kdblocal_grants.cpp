// GRANT and REVOKE of privileges: on databases and stores through the session (the grants
// live in the configuration file), on tables, views and routines through the database manager
// (they live in the catalog file). Each is one call inside its file's update bracket, so a
// refused change leaves the file as it was and other sessions see a change at their next read.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"

namespace kdb {

namespace {

constexpr int32_t ErrorInvalidIdentifier = 406;

// Builds the text that tells the permission checks which change was tried: for "Orders" and "Ann"
// it ends in "ON Orders TO Ann" on a grant and "ON Orders FROM Ann" on a revoke. It runs before
// the privilege number has been tested, so for an unknown number the privilege name in it is
// empty.
KString GrantOperation(bool Grant, int32_t Privilege, const KString& ObjectName,
                       const KString& AuthorizationName) {
  return FormatText(Grant ? u"GRANT %s ON %s TO %s" : u"REVOKE %s ON %s FROM %s",
                    {GetPrivilegeName(Privilege), ObjectName, AuthorizationName});
}

// All (11) is the object's full set, never a stored number of its own.
void ApplyPrivilegeChange(bool Grant, TKDBPrivilegedConfigObject& Object, TKDBUser* Grantor,
                          TKDBAuthorization* Grantee, int32_t Privilege) {
  // A grant passes the grantor on to be recorded with the privilege; the revoke calls take the
  // grantee alone.
  if (Grant) {
    if (Privilege == PrivilegeAll)
      Object.GrantAllPrivileges(Grantor, Grantee);
    else
      Object.GrantPrivilege(Grantor, Grantee, Privilege);
  } else {
    if (Privilege == PrivilegeAll)
      Object.RevokeAllPrivileges(Grantee);
    else
      Object.RevokePrivilege(Grantee, Privilege);
  }
}

// Runs Step and swallows its failure: clean-up on a path whose own failure is on its way.
template <typename TStep>
void Quietly(TStep&& Step) noexcept {
  // The function is noexcept, so an exception that left it would end the process; the catch-all
  // has to stay. Because the inner exception is finished here, a later "throw;" in the caller's
  // handler still rethrows the first failure.
  try {
    Step();
  } catch (...) {
  }
}

}  // namespace

void TKDBLocalSessionManager::RaiseInvalidPrivilege(const KString& Text) {
  throw EKDBException(ErrorInvalidIdentifier,
                      FormatText(u"Invalid %s identifier '%s'", {u"privilege", Text}));
}

// The caller must already have opened the update bracket. From here on exactly one way out is
// taken: End after a successful change, or Cancel after a failure of the lookups, the checks, the
// change or End itself.
void TKDBLocalSessionManager::RunPrivilegeChange(bool Grant, int32_t Privilege,
                                                 const KString& AuthorizationName,
                                                 const std::function<TKDBPrivilegedConfigObject*()>& Find,
                                                 const std::function<void()>& End,
                                                 const std::function<void()>& Cancel) {
  const KString privilegeName = GetPrivilegeName(Privilege);
  TKDBPrivilegedConfigObject* object = nullptr;
  // Captures object by reference, because it is still null here and is set by Find before the
  // first message goes out.
  auto message = [&](int32_t Phase) {
    Grant ? GrantPrivilegeStatusMessage(Phase, object, privilegeName)
          : RevokePrivilegeStatusMessage(Phase, object, privilegeName);
  };
  // Set only after the start message has been sent, so a failed lookup, where object may still be
  // null, reports no "not completed" phase.
  bool started = false;
  try {
    auto* grantee =
        static_cast<TKDBAuthorization*>(FConfig->ReadAuthorizations()->FindByName(AuthorizationName, true));
    object = Find();
    message(StatusPhaseStart);
    started = true;
    // System objects are refused here unless IsSystemUser(nullptr) answers true; the test comes
    // before the change, so a refusal leaves nothing to undo in the object.
    if (!IsSystemUser(nullptr)) object->CheckSystemObject();
    ApplyPrivilegeChange(Grant, *object, FCurrentUser, grantee, Privilege);
    // End stays inside the try block so that a failure while closing the bracket also leads to
    // Cancel and the "not completed" message.
    End();
  } catch (...) {
    // The message reads object, so it is sent before Cancel undoes the bracket in which the object
    // was found.
    if (started) Quietly([&] { message(StatusPhaseNotCompleted); });
    Quietly(Cancel);
    throw;
  }
  // Sent outside the try block: the bracket is already closed, and a failure in this message must
  // not lead to Cancel.
  message(StatusPhaseCompleted);
}

// ---- Databases and stores ------------------------------------------------------------------------

void TKDBLocalSessionManager::ChangeConfigPrivilege(bool Grant, const KString& AuthorizationName,
                                                    const KString& ObjectName,
                                                    TKDBPrivilegedConfigObjectType ObjectType,
                                                    int32_t Privilege) {
  // Both checks come before BeginUpdate, so a refusal has no bracket to cancel. The right to
  // change is judged first, then the privilege number.
  CheckConfigChange(GrantOperation(Grant, Privilege, ObjectName, AuthorizationName));
  if (GetPrivilegeName(Privilege).empty()) RaiseInvalidPrivilege(IntToKStr(Privilege));
  FConfigManager->BeginUpdate();
  RunPrivilegeChange(
      Grant, Privilege, AuthorizationName,
      [&] {
        // Every object type other than otStore is looked up among the databases.
        TKDBConfigObjects* list = ObjectType == otStore
                                      ? static_cast<TKDBConfigObjects*>(FConfig->ReadStores())
                                      : FConfig->ReadDatabases();
        return static_cast<TKDBPrivilegedConfigObject*>(list->FindByName(ObjectName, true));
      },
      [&] { FConfigManager->EndUpdate(); }, [&] { FConfigManager->CancelUpdate(); });
}

void TKDBLocalSessionManager::GrantPrivilege(const KString& AuthorizationName, const KString& ObjectName,
                                             TKDBPrivilegedConfigObjectType ObjectType,
                                             int32_t PrivilegeToGrant) {
  ChangeConfigPrivilege(true, AuthorizationName, ObjectName, ObjectType, PrivilegeToGrant);
}

void TKDBLocalSessionManager::RevokePrivilege(const KString& AuthorizationName, const KString& ObjectName,
                                              TKDBPrivilegedConfigObjectType ObjectType,
                                              int32_t PrivilegeToRevoke) {
  ChangeConfigPrivilege(false, AuthorizationName, ObjectName, ObjectType, PrivilegeToRevoke);
}

// ---- Tables, views and routines --------------------------------------------------------------------

namespace {

// Tables are the fallback: otTable breaks out to the last return, as would a value outside the
// enumeration.
TKDBSchemaList* CatalogObjectList(TKDBSchema& Schema, TKDBPrivilegedCatalogObjectType ObjectType) {
  switch (ObjectType) {
    case otView:
      return Schema.ReadViews();
    case otProcedure:
      return Schema.ReadProcedures();
    case otFunction:
      return Schema.ReadFunctions();
    case otTable:
      break;
  }
  return Schema.ReadTables();
}

// Works in nested brackets: the configuration is held for reading on the outside, the catalog is
// held for update on the inside. RunPrivilegeChange closes the inner one in both outcomes before
// the outer read ends.
void ChangeCatalogPrivilege(TKDBLocalDatabaseManager& Database, bool Grant, const KString& AuthorizationName,
                            const KString& ObjectName, TKDBPrivilegedCatalogObjectType ObjectType,
                            int32_t Privilege) {
  const KString operation = GrantOperation(Grant, Privilege, ObjectName, AuthorizationName);
  TKDBLocalSessionManager& session = *Database.ReadSessionManager();
  Database.CheckOpen(operation);
  // Rights are judged on the configuration as the file has it now, and it stays read until
  // the end so that the grantee cannot be dropped meanwhile.
  TKDBConfigManager& config = *session.ReadConfigManager();
  // Stays before the try block, so that EndRead in the handler is called only for a read that did
  // begin.
  config.BeginRead();
  try {
    session.CheckAdministrator(operation);
    Database.CheckReadOnly(operation);
    // An unknown number is refused before the catalog's update begins; the handler below then has
    // only the configuration read to end.
    if (GetPrivilegeName(Privilege).empty())
      TKDBLocalSessionManager::RaiseInvalidPrivilege(IntToKStr(Privilege));
    TKDBCatalogManager& catalog = *Database.ReadCatalogManager();
    catalog.BeginUpdate();
    session.RunPrivilegeChange(
        Grant, Privilege, AuthorizationName,
        [&] {
          // The schema is fetched inside the callback, which runs after catalog.BeginUpdate, and
          // not earlier, because a catalog reload replaces the objects that older pointers refer
          // to.
          TKDBSchema& schema = *Database.ReadCatalog()->ReadDefaultSchema();
          return static_cast<TKDBPrivilegedConfigObject*>(
              CatalogObjectList(schema, ObjectType)->FindByName(ObjectName, true));
        },
        [&] { catalog.EndUpdate(); }, [&] { catalog.CancelUpdate(); });
  } catch (...) {
    Quietly([&] { config.EndRead(); });
    throw;
  }
  // Outside the try block, so a failing EndRead is not followed by a second one from the handler.
  config.EndRead();
}

}  // namespace

void TKDBLocalDatabaseManager::GrantPrivilege(const KString& AuthorizationName, const KString& ObjectName,
                                              TKDBPrivilegedCatalogObjectType ObjectType,
                                              int32_t PrivilegeToGrant) {
  ChangeCatalogPrivilege(*this, true, AuthorizationName, ObjectName, ObjectType, PrivilegeToGrant);
}

void TKDBLocalDatabaseManager::RevokePrivilege(const KString& AuthorizationName, const KString& ObjectName,
                                               TKDBPrivilegedCatalogObjectType ObjectType,
                                               int32_t PrivilegeToRevoke) {
  ChangeCatalogPrivilege(*this, false, AuthorizationName, ObjectName, ObjectType, PrivilegeToRevoke);
}

}  // namespace kdb
