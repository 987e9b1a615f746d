// Helpers shared by the sources of the operating-system layer; not for use outside it.
#pragma once

#include <sys/stat.h>

#include "platform/os/osfile.h"

namespace kdb::os {

// The errno the test hook asks for before operation on path; 0 to go ahead.
int InjectedFault(TOSOperation operation, KStringView path);

// What tells one file from another across renames: device and inode, mixed so that two files
// of one folder never meet.
inline uint64_t IdentityOf(const struct stat& info) {
  return (static_cast<uint64_t>(info.st_dev) << 40) ^ static_cast<uint64_t>(info.st_ino);
}

// Creation and modification times from a statx result.
TOSFileTimes TimesFromStatx(const struct statx& info);

// The journal of changes not yet synced, kept while unsynced writes are to be dropped at a
// simulated crash; every call does nothing while that is off. Descriptors are open; paths are
// the names the caller gave.
bool JournalActive();
void JournalBeforeWrite(int descriptor, KStringView path, int64_t offset, int64_t count);
void JournalBeforeSetSize(int descriptor, KStringView path, int64_t size);
void JournalCreated(int descriptor, KStringView path);
// The file's data reached the disk.
void JournalSynced(int descriptor);
// After path was moved to newPath.
void JournalMoved(KStringView path, KStringView newPath);
// Before path is deleted: what was remembered of it is forgotten.
void JournalBeforeDelete(KStringView path);
// The names in the folder reached the disk.
void JournalDirectorySynced(KStringView path);

}  // namespace kdb::os
