// The "Files" shape of a store: the files of the session's current files store, listed by the
// session's loader. Stores themselves are declared with the configuration root.
#pragma once

#include "engine/catalog/kdbconfig_privilege.h"

namespace kdb {

// Only shapes its table: it holds no objects.
class TKDBStoreFiles : public TKDBPrivilegedConfigObjects {
 public:
  using TKDBPrivilegedConfigObjects::TKDBPrivilegedConfigObjects;
  // "Files": Name, CreatedOn, ModifiedOn, Size, each but Size indexed.
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

}  // namespace kdb
