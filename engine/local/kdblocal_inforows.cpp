// The fill bracket and the privilege rows the system information tables share.
#include "engine/local/kdblocal_inforows.h"

#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_privilege.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_user.h"

namespace kdb {

bool TKDBInformationRows::Administrator() const {
  return Session.ReadConfig()->IsAdministrator(RealUser());
}

void FillInformationTable(TKDBLocalSessionManager& Session, TKDBTableManager& Manager, TKDBBaseTable& Table,
                          const std::function<void(TKDBInformationRows& Rows)>& Loader,
                          TKDBCatalog* Catalog) {
  KString loadUser;
  Session.GetEffectiveUserName(loadUser);
  Table.WriteTableLoadUserName(loadUser);
  Session.RunAsSystemUser([&] {
    Manager.BeginBatchUpdate();
    try {
      Manager.Empty(true);
      TKDBInformationRows rows(Session, Manager, Table, Catalog);
      Loader(rows);
      Manager.EndBatchUpdate();
    } catch (...) {
      Manager.AbortBatchUpdate();
      throw;
    }
    Table.WriteTableLoaded(true);
  });
}

void AddPrivilegeRows(TKDBInformationRows& Rows, TKDBPrivilegedConfigObject* Obj) {
  bool administrator = Rows.Administrator();
  TKDBUser* real = Rows.RealUser();
  TKDBPrivileges* privileges = Obj->ReadPrivileges();
  for (int32_t index = 0; index < privileges->ReadCount(); ++index) {
    TKDBPrivilege* privilege = privileges->GetPrivilege(index);
    TKDBAuthorization* grantee = privilege->ReadGrantedTo();
    if (grantee == nullptr) continue;
    if (!administrator) {
      auto* role = dynamic_cast<TKDBRole*>(grantee);
      bool own = grantee == real || (role != nullptr && real != nullptr && real->HasBeenGrantedRole(role));
      if (!own) continue;
    }
    Rows.Begin();
    Rows.Set(u"Name", Obj->ReadName());
    Rows.Set(u"Privilege", GetPrivilegeName(privilege->ReadNumber()));
    Rows.Set(u"GrantedTo", privilege->ReadGrantedToName());
    Rows.Set(u"GrantedBy", privilege->ReadGrantedByName());
    Rows.Insert();
  }
}

}  // namespace kdb
