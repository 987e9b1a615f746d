// Directories, path queries, finding files by mask, moving and deleting files, syncing a
// folder's names, and the fault-injection hook of the layer. A move never replaces its target: renameat2 with
// RENAME_NOREPLACE, or link and unlink where the file system lacks that flag.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/os/osinternal.h"

namespace kdb::os {

namespace {

std::mutex gFaultSection;
TOSFaultInjector gFaultInjector;  // guarded by gFaultSection
// Whether gFaultInjector holds a hook; written under gFaultSection. Every file and lock call asks
// the hook, and without one (everywhere but in tests) it answers without taking the section.
std::atomic<bool> gFaultInjectorSet{false};

std::string SystemPath(KStringView path) {
  return ToUtf8(path);
}

char16_t FoldCase(char16_t unit) {
  return static_cast<char16_t>(u_foldCase(unit, U_FOLD_CASE_DEFAULT));
}

// Windows-style wildcard match without regard to case: * is any run, ? one character.
bool MatchesMask(KStringView name, KStringView pattern) {
  size_t nameAt = 0, patternAt = 0;
  size_t starAt = KStringView::npos, resumeAt = 0;
  while (nameAt < name.size()) {
    if (patternAt < pattern.size() && pattern[patternAt] == u'*') {
      starAt = patternAt++;
      resumeAt = nameAt;
    } else if (patternAt < pattern.size() &&
               (pattern[patternAt] == u'?' || FoldCase(pattern[patternAt]) == FoldCase(name[nameAt]))) {
      ++nameAt;
      ++patternAt;
    } else if (starAt != KStringView::npos) {
      patternAt = starAt + 1;
      nameAt = ++resumeAt;
    } else {
      return false;
    }
  }
  while (patternAt < pattern.size() && pattern[patternAt] == u'*') ++patternAt;
  return patternAt == pattern.size();
}

bool StatPath(KStringView path, struct stat& info) {
  return ::stat(SystemPath(path).c_str(), &info) == 0;
}

}  // namespace

void SetFaultInjector(TOSFaultInjector injector) {
  std::lock_guard guard(gFaultSection);
  gFaultInjector = std::move(injector);
  gFaultInjectorSet.store(static_cast<bool>(gFaultInjector), std::memory_order_release);
}

int InjectedFault(TOSOperation operation, KStringView path) {
  // A crashed machine reaches no file; its locks are gone with it, so releasing them works.
  if (Crashed()) return operation == opUnlock ? 0 : EIO;
  if (!gFaultInjectorSet.load(std::memory_order_acquire)) return 0;
  int result;
  {
    std::lock_guard guard(gFaultSection);
    result = gFaultInjector ? gFaultInjector(operation, path) : 0;
  }
  if (result != SimulatedCrash) return result;
  SimulateCrash();
  return EIO;
}

bool CreateDirectory(KStringView path) {
  if (int injected = InjectedFault(opCreateDirectory, path)) {
    errno = injected;
    return false;
  }
  return ::mkdir(SystemPath(path).c_str(), 0777) == 0;
}

bool RemoveDirectory(KStringView path) {
  if (int injected = InjectedFault(opRemoveDirectory, path)) {
    errno = injected;
    return false;
  }
  return ::rmdir(SystemPath(path).c_str()) == 0;
}

bool DirectoryExists(KStringView path) {
  struct stat info;
  return StatPath(path, info) && S_ISDIR(info.st_mode);
}

bool FileExists(KStringView path) {
  struct stat info;
  return StatPath(path, info);
}

bool IsReadOnly(KStringView path) {
  std::string name = SystemPath(path);
  if (::access(name.c_str(), F_OK) != 0) return false;
  return ::access(name.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
}

int64_t FileSize(KStringView path) {
  struct stat info;
  if (!StatPath(path, info) || S_ISDIR(info.st_mode)) return 0;
  return info.st_size;
}

TOSFileTimes FileTimes(KStringView path) {
  struct statx info;
  if (::statx(AT_FDCWD, SystemPath(path).c_str(), 0, STATX_TYPE | STATX_BTIME | STATX_MTIME | STATX_CTIME,
              &info) != 0 ||
      S_ISDIR(info.stx_mode))
    return {};
  return TimesFromStatx(info);
}

uint64_t FolderChangeStamp(KStringView path) {
  struct statx info;
  if (::statx(AT_FDCWD, SystemPath(path).c_str(), 0, STATX_CTIME, &info) != 0) return 0;
  return static_cast<uint64_t>(info.stx_ctime.tv_sec) * 1000000000u + info.stx_ctime.tv_nsec;
}

std::vector<KString> FindFiles(KStringView mask, bool includeExtensions) {
  size_t slash = mask.rfind(u'/');
  KString folder = slash == KStringView::npos ? KString(u".") : KString(mask.substr(0, slash + 1));
  KStringView pattern = slash == KStringView::npos ? mask : mask.substr(slash + 1);
  if (pattern == u"*.*") pattern = u"*";  // Windows: every name, with or without a dot

  std::vector<KString> names;
  DIR* directory = ::opendir(SystemPath(folder).c_str());
  if (!directory) return names;
  while (const struct dirent* entry = ::readdir(directory)) {
    KString name = FromUtf8(entry->d_name);
    if (name == u"." || name == u".." || !MatchesMask(name, pattern)) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat info;
      isDirectory = ::fstatat(::dirfd(directory), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    if (isDirectory) continue;
    if (!includeExtensions) {
      size_t dot = name.rfind(u'.');
      if (dot != KString::npos) name.erase(dot);
    }
    names.push_back(std::move(name));
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

void MoveFile(KStringView path, KStringView newPath) {
  if (int injected = InjectedFault(opRename, path)) RaiseLastOSError(injected, path);
  std::string from = SystemPath(path), to = SystemPath(newPath);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    JournalMoved(path, newPath);
    return;
  }
  if (errno != EINVAL && errno != ENOSYS) RaiseLastOSError(errno, path);
  // The file system does not know the flag. A hard link fails on an existing target, so
  // link-then-unlink keeps the no-overwrite promise for files.
  struct stat info;
  if (::lstat(from.c_str(), &info) != 0) RaiseLastOSError(errno, path);
  if (S_ISDIR(info.st_mode)) {
    if (::access(to.c_str(), F_OK) == 0) RaiseLastOSError(EEXIST, newPath);
    if (::rename(from.c_str(), to.c_str()) != 0) RaiseLastOSError(errno, path);
    return;
  }
  if (::link(from.c_str(), to.c_str()) != 0) RaiseLastOSError(errno, path);
  if (::unlink(from.c_str()) != 0) {
    int unlinkError = errno;
    ::unlink(to.c_str());
    RaiseLastOSError(unlinkError, path);
  }
  JournalMoved(path, newPath);
}

void ExchangeFiles(KStringView path, KStringView otherPath) {
  if (int injected = InjectedFault(opExchange, path)) RaiseLastOSError(injected, path);
  std::string first = SystemPath(path), second = SystemPath(otherPath);
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0)
    RaiseLastOSError(errno, path);
}

uint64_t FileIdentity(KStringView path) {
  struct stat info;
  if (::stat(SystemPath(path).c_str(), &info) != 0) return 0;
  return IdentityOf(info);
}

void DeleteFile(KStringView path) {
  if (int injected = InjectedFault(opDelete, path)) RaiseLastOSError(injected, path);
  JournalBeforeDelete(path);
  if (::unlink(SystemPath(path).c_str()) != 0) RaiseLastOSError(errno, path);
}

bool DeleteFileIfExists(KStringView path) {
  // Under a fault hook the look comes first, so the hook is asked about the deletions that
  // FileExists and DeleteFile would make and about no other.
  if (gFaultInjectorSet.load(std::memory_order_acquire)) {
    if (!FileExists(path)) return false;
    DeleteFile(path);
    return true;
  }
  const std::string name = SystemPath(path);
  JournalBeforeDelete(path);
  if (::unlink(name.c_str()) == 0) return true;
  const int errorCode = errno;
  // The entry is looked at only once the deletion failed: a name that stat cannot reach either
  // (none, a missing or closed folder) is one FileExists would not have found.
  struct stat info;
  if (::stat(name.c_str(), &info) != 0) return false;
  RaiseLastOSError(errorCode, path);
}

void SyncDirectory(KStringView path) {
  if (int injected = InjectedFault(opSyncDirectory, path)) RaiseLastOSError(injected, path);
  int descriptor;
  do {
    descriptor = ::open(SystemPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) RaiseLastOSError(errno, path);
  int result = ::fsync(descriptor);
  int syncError = errno;
  ::close(descriptor);
  // Some file systems keep names durable without being asked and refuse the call.
  if (result != 0 && syncError != EINVAL && syncError != ENOTSUP) RaiseLastOSError(syncError, path);
  JournalDirectorySynced(path);
}

}  // namespace kdb::os
