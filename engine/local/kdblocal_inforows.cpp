// The fill bracket, the privilege rows and the type columns the system information tables share.
#include "engine/local/kdblocal_inforows.h"

#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_privilege.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_user.h"

namespace kdb {

// Asks about the reader and not the user in effect, who during a fill is the system user; judged
// by the latter, the row filters would no longer depend on who is reading.
bool TKDBInformationRows::Administrator() const {
  return Session.ReadConfig()->IsAdministrator(RealUser());
}

void FillInformationTable(TKDBLocalSessionManager& Session, TKDBTableManager& Manager, TKDBBaseTable& Table,
                          const std::function<void(TKDBInformationRows& Rows)>& Loader,
                          TKDBCatalog* Catalog) {
  KString loadUser;
  // Must be read before RunAsSystemUser, since inside it the system user is the one in effect.
  Session.GetEffectiveUserName(loadUser);
  Table.WriteTableLoadUserName(loadUser);
  Session.RunAsSystemUser([&] {
    Manager.BeginBatchUpdate();
    try {
      // The old rows go in the same batch that brings the new ones, so an abort covers both steps.
      Manager.Empty(true);
      TKDBInformationRows rows(Session, Manager, Table, Catalog);
      Loader(rows);
      Manager.EndBatchUpdate();
    } catch (...) {
      Manager.AbortBatchUpdate();
      throw;
    }
    // Reached only when the batch has ended well: a failure leaves through the rethrow above and
    // the flag is not set.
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
      // With no real user nothing counts as his own: grantee is not null here, so it cannot equal
      // a null real, and the role test is guarded. Such a reader, unless an administrator, gets no
      // rows.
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

void TypeGroup(TKDBInformationRows& Rows, int32_t DataType, int32_t SubType, int32_t Length, int32_t Scale,
               int32_t Collation, bool IntegerScale) {
  // The type name is set for every data type, also for those that fall to the default case and
  // have no further columns.
  Rows.Set(u"Type", GetDataTypeName(DataType, SubType));
  switch (DataType) {
    case DataTypeCharacter:
      Rows.Set(u"Collation", Rows.Session.GetCollationName(Collation));
      Rows.Set(u"Length", Length);
      break;
    case DataTypeBytes:
      Rows.Set(u"Length", Length);
      break;
    case DataTypeLargeObject:
      if (SubType == SubTypeCLOB) Rows.Set(u"Collation", Rows.Session.GetCollationName(Collation));
      break;
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      if (IntegerScale) Rows.Set(u"Scale", Scale);
      break;
    case DataTypeFloat:
      Rows.Set(u"Precision", 16);
      break;
    case DataTypeDecimal:
      Rows.Set(u"Precision", 19);
      Rows.Set(u"Scale", Scale);
      break;
    default:
      break;
  }
}

// Maps 1 to "In", 2 to "Out" and 3 to "InOut"; 0 or 4, for instance, give "Unknown" and no error.
KStringView ParamModeName(int32_t Mode) {
  switch (Mode) {
    case 1:
      return u"In";
    case 2:
      return u"Out";
    case 3:
      return u"InOut";
    default:
      return u"Unknown";
  }
}

}  // namespace kdb
