// A table's part of a database backup: each file of its set in set order as Int32-length
// chunks ending with 0, and the way back into an open table's files. A restore writes past the
// cache into the files it is given; the database manager hands it freshly made files of a
// working copy, so the table's own files are never touched before they are replaced whole.
#include "engine/base/kdberror.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

bool TKDBTableManager::Backup(TKDBStream& TargetFileStream, int64_t TotalBackupSize, int64_t& CurrentSize,
                              int32_t BackupCompression, bool BackupUpdates) {
  for (TKDBTableFileManager* file : FileSet()) {
    // The log's part is the end mark alone when updates stay out of the backup.
    bool writeEmpty = file == FPublishedUpdatesManager.get() && !BackupUpdates;
    if (!file->Backup(TargetFileStream, TotalBackupSize, CurrentSize, BackupCompression, writeEmpty))
      return false;
  }
  return true;
}

bool TKDBTableManager::Restore(TKDBStream& SourceFileStream, int64_t TotalBackupSize, int64_t& CurrentSize,
                               int32_t BackupCompression) {
  for (TKDBTableFileManager* file : FileSet()) {
    if (!file->Restore(SourceFileStream, TotalBackupSize, CurrentSize, BackupCompression)) return false;
    TKDBFileStream* stream = file->ReadFileStream();
    if (file == FPublishedUpdatesManager.get() && stream != nullptr && stream->ReadSize() == 0) {
      // A log left out of the backup comes back empty: its fresh header makes it a valid file.
      file->WriteModified(true);
      continue;
    }
    // The restored bytes are the file now: their header is read (and checked against the
    // table) in place of the one the cache held, so the close writes nothing over them.
    try {
      file->ReadHeader(true);
    } catch (const EKDBException& error) {
      if (error.ErrorCode() == 1301) throw;
      RaiseRestoreError(error.ErrorMsg());
    }
  }
  return true;
}

}  // namespace kdb
