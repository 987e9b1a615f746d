// The log object of a configuration and the information lists that belong to no configuration
// object: log events, file and session statistics, backups, server sessions and their locks,
// updates and logged statements. The lists only shape their system tables; the session's
// loaders fill the rows. The log's lock space in the configuration lock file is the protocol
// between every process that writes or reads the log file: never change it.
#pragma once

#include <cstdint>

#include "engine/catalog/kdbconfig_list.h"
#include "engine/catalog/kdbconfig_lock.h"

namespace kdb {

// The lockable stand-in for the log file: the session's log manager takes its transaction lock
// around every write and its read or write lock around every access. It belongs to no list
// and is never saved.
class TKDBLog : public TKDBLockableConfigObject {
 public:
  using TKDBLockableConfigObject::TKDBLockableConfigObject;

  KString ReadTypeName() const override;
  // ltTransaction: byte 8193; ltRead and ltWrite: 8194 and the 4096 bytes after it (one read
  // byte per session slot); nothing else.
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;
};

// Each information list answers its table name and shapes its table; nothing else.
#define KDB_INFORMATION_LIST(ClassName)                         \
  class ClassName : public TKDBConfigObjects {                  \
   public:                                                      \
    using TKDBConfigObjects::TKDBConfigObjects;                 \
    KString GetTableName() override;                            \
    void BuildTable(TKDBInformationTable& TableToUse) override; \
  };

KDB_INFORMATION_LIST(TKDBLogEvents)
KDB_INFORMATION_LIST(TKDBFileIOStatistics)
KDB_INFORMATION_LIST(TKDBSessionStatistics)
KDB_INFORMATION_LIST(TKDBBackups)
KDB_INFORMATION_LIST(TKDBServerSessions)
KDB_INFORMATION_LIST(TKDBServerSessionLocks)
KDB_INFORMATION_LIST(TKDBServerStatistics)
KDB_INFORMATION_LIST(TKDBUpdates)
KDB_INFORMATION_LIST(TKDBStatementsLogged)

#undef KDB_INFORMATION_LIST

}  // namespace kdb
