// Power-loss simulation for crash tests: while unsynced writes are to be dropped, every file
// write, size change, creation and rename is remembered with what it replaced until a sync
// makes it durable (a file's Flush for its data, a folder's SyncDirectory for the names in it).
// A simulated crash puts back everything still remembered, newest first, so the disk holds
// what a power loss would have left; from then on the layer refuses its operations until it
// is revived. Files are known by device and inode, so a rename does not lose their history.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/osinternal.h"

namespace kdb::os {

namespace {

struct TIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const TIdentity& Other) const = default;
};

enum TChangeKind { ckWrite, ckSetSize, ckCreate, ckMove };

// One change not yet synced, with what undoes it. Path is the file's name as long as the
// change stands (a later rename moves it along), NewPath the name a move gave.
struct TChange {
  TChangeKind Kind = ckWrite;
  TIdentity File;
  std::string Path;
  std::string NewPath;
  int64_t Offset = 0;             // ckWrite: first byte written; ckSetSize: the new size
  int64_t End = 0;                // ckWrite: the byte after the last one written
  int64_t OldSize = 0;            // the file's size before the change
  std::vector<uint8_t> OldBytes;  // ckWrite: the bytes overwritten; ckSetSize: the bytes cut off
};

std::mutex gJournalSection;
// Changed only under gJournalSection; read without it first, so that a layer that drops
// nothing pays no lock per write.
std::atomic<bool> gDropUnsynced{false};
std::vector<TChange> gChanges;  // guarded by gJournalSection; oldest first
std::vector<std::string> gKeptSuffixes;  // guarded by gJournalSection; UTF-8
std::atomic<bool> gCrashed{false};

bool IdentityOf(int descriptor, TIdentity& Identity, int64_t* Size = nullptr) {
  struct stat info;
  if (::fstat(descriptor, &info) != 0) return false;
  Identity = {info.st_dev, info.st_ino};
  if (Size != nullptr) *Size = info.st_size;
  return true;
}

bool IdentityOf(const std::string& Path, TIdentity& Identity) {
  struct stat info;
  if (::lstat(Path.c_str(), &info) != 0) return false;
  Identity = {info.st_dev, info.st_ino};
  return true;
}

std::string WithoutTrailingSeparators(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

// The folder part of a name, without a trailing separator.
std::string FolderOf(const std::string& Path) {
  std::string name = WithoutTrailingSeparators(Path);
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return WithoutTrailingSeparators(name.substr(0, slash + 1));
}

// Reads what lies in [Offset, Offset + Count) of the file now, up to its end.
std::vector<uint8_t> BytesAt(int descriptor, int64_t Offset, int64_t Count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(Count > 0 ? Count : 0));
  int64_t total = 0;
  while (total < Count) {
    ssize_t moved = ::pread(descriptor, bytes.data() + total, static_cast<size_t>(Count - total),
                            static_cast<off_t>(Offset + total));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    total += moved;
  }
  bytes.resize(static_cast<size_t>(total));
  return bytes;
}

void WriteBack(int descriptor, int64_t Offset, const std::vector<uint8_t>& Bytes) {
  size_t total = 0;
  while (total < Bytes.size()) {
    ssize_t moved = ::pwrite(descriptor, Bytes.data() + total, Bytes.size() - total,
                             static_cast<off_t>(Offset + static_cast<int64_t>(total)));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return;
    total += static_cast<size_t>(moved);
  }
}

// Renames every remembered change of File that carries the name From.
void Rename(TIdentity File, const std::string& From, const std::string& To) {
  for (TChange& change : gChanges)
    if (change.File == File && change.Path == From) change.Path = To;
}

// Undoes one change; the changes after it are undone already. Caller holds gJournalSection.
void Undo(const TChange& Change) {
  switch (Change.Kind) {
    case ckCreate:
      ::unlink(Change.Path.c_str());
      return;
    case ckMove:
      ::rename(Change.NewPath.c_str(), Change.Path.c_str());
      Rename(Change.File, Change.NewPath, Change.Path);
      return;
    case ckWrite:
    case ckSetSize:
      break;
  }
  int descriptor = ::open(Change.Path.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) return;
  // A size change, or a write that grew the file, is undone by the old size first; then the
  // bytes it replaced go back.
  if (Change.Kind == ckSetSize || Change.End > Change.OldSize) {
    if (::ftruncate(descriptor, static_cast<off_t>(Change.OldSize)) != 0) {
      ::close(descriptor);
      return;
    }
  }
  WriteBack(descriptor, Change.Offset, Change.OldBytes);
  ::close(descriptor);
}

}  // namespace

void SetDropUnsyncedWrites(bool Enabled) {
  std::lock_guard guard(gJournalSection);
  gDropUnsynced = Enabled;
  gChanges.clear();
  gKeptSuffixes.clear();
}

void SetUnsyncedWritesKept(std::vector<KString> Suffixes) {
  std::lock_guard guard(gJournalSection);
  gKeptSuffixes.clear();
  for (const KString& suffix : Suffixes) gKeptSuffixes.push_back(ToUtf8(suffix));
}

void SimulateCrash() {
  std::lock_guard guard(gJournalSection);
  gCrashed = true;
  if (!gDropUnsynced) return;
  // The changes of one file undo in turn, newest first; files do not depend on each other, so
  // one file's data may be kept while another's are dropped.
  auto kept = [](const TChange& Change) {
    if (Change.Kind != ckWrite && Change.Kind != ckSetSize) return false;
    return std::any_of(gKeptSuffixes.begin(), gKeptSuffixes.end(),
                       [&](const std::string& Suffix) { return Change.Path.ends_with(Suffix); });
  };
  while (!gChanges.empty()) {
    TChange change = std::move(gChanges.back());
    gChanges.pop_back();
    if (!kept(change)) Undo(change);
  }
}

bool Crashed() {
  return gCrashed;
}

void ReviveAfterCrash() {
  std::lock_guard guard(gJournalSection);
  gChanges.clear();
  gCrashed = false;
}

bool JournalActive() {
  return gDropUnsynced;
}

void JournalBeforeWrite(int descriptor, KStringView path, int64_t offset, int64_t count) {
  if (!gDropUnsynced) return;
  std::lock_guard guard(gJournalSection);
  if (!gDropUnsynced || count <= 0) return;
  TChange change;
  change.Kind = ckWrite;
  if (!IdentityOf(descriptor, change.File, &change.OldSize)) return;
  change.Path = ToUtf8(path);
  change.Offset = offset;
  change.End = offset + count;
  if (offset < change.OldSize)
    change.OldBytes = BytesAt(descriptor, offset, std::min(count, change.OldSize - offset));
  gChanges.push_back(std::move(change));
}

void JournalBeforeSetSize(int descriptor, KStringView path, int64_t size) {
  if (!gDropUnsynced) return;
  std::lock_guard guard(gJournalSection);
  if (!gDropUnsynced) return;
  TChange change;
  change.Kind = ckSetSize;
  if (!IdentityOf(descriptor, change.File, &change.OldSize)) return;
  change.Path = ToUtf8(path);
  change.Offset = size;
  if (size < change.OldSize) change.OldBytes = BytesAt(descriptor, size, change.OldSize - size);
  gChanges.push_back(std::move(change));
}

void JournalCreated(int descriptor, KStringView path) {
  if (!gDropUnsynced) return;
  std::lock_guard guard(gJournalSection);
  if (!gDropUnsynced) return;
  TChange change;
  change.Kind = ckCreate;
  if (!IdentityOf(descriptor, change.File)) return;
  change.Path = ToUtf8(path);
  gChanges.push_back(std::move(change));
}

void JournalSynced(int descriptor) {
  if (!gDropUnsynced) return;
  std::lock_guard guard(gJournalSection);
  if (!gDropUnsynced) return;
  TIdentity file;
  if (!IdentityOf(descriptor, file)) return;
  std::erase_if(gChanges, [&](const TChange& change) {
    return change.File == file && (change.Kind == ckWrite || change.Kind == ckSetSize);
  });
}

void JournalMoved(KStringView path, KStringView newPath) {
  if (!gDropUnsynced) return;
  std::lock_guard guard(gJournalSection);
  if (!gDropUnsynced) return;
  TChange change;
  change.Kind = ckMove;
  change.Path = ToUtf8(path);
  change.NewPath = ToUtf8(newPath);
  if (!IdentityOf(change.NewPath, change.File)) return;
  Rename(change.File, change.Path, change.NewPath);
  gChanges.push_back(std::move(change));
}

void JournalBeforeDelete(KStringView path) {
  if (!gDropUnsynced) return;
  std::lock_guard guard(gJournalSection);
  if (!gDropUnsynced) return;
  TIdentity file;
  if (!IdentityOf(ToUtf8(path), file)) return;
  std::erase_if(gChanges, [&](const TChange& change) { return change.File == file; });
}

void JournalDirectorySynced(KStringView path) {
  if (!gDropUnsynced) return;
  std::lock_guard guard(gJournalSection);
  if (!gDropUnsynced) return;
  std::string folder = WithoutTrailingSeparators(ToUtf8(path));
  std::erase_if(gChanges, [&](const TChange& change) {
    return (change.Kind == ckCreate && FolderOf(change.Path) == folder) ||
           (change.Kind == ckMove && FolderOf(change.NewPath) == folder);
  });
}

}  // namespace kdb::os
