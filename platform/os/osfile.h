// Files, byte-range locks, directories and file times of the operating system. The engine
// expects Windows file behaviour, kept here in one place: an exclusive open keeps every other
// opener out (flock), byte-range locks belong to the open file and refuse overlaps even
// through the same file (OFD locks plus an in-process list), a rename never overwrites, and
// reads and writes move whole counts (pread/pwrite loops). Paths are engine text (UTF-16),
// passed to the system as UTF-8. A file's first bytes can also be watched through a shared
// read-only mapping (TOSFileView), which sees every writer's changes without a system call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rtl/rtltypes.h"
#include "platform/rtl/sysutils.h"

namespace kdb::os {

enum TOSOpenOption : int32_t {
  ooReadOnly,   // read access only; without it read and write
  ooExclusive,  // no other opener, in this process or another, may share the file
  ooCreate      // create the file, or empty an existing one
};
using TOSOpenOptions = TSet<TOSOpenOption, 8>;

// Operations a test can make fail (see SetFaultInjector).
enum TOSOperation : int32_t {
  opOpen,
  opRead,
  opWrite,
  opSize,
  opSetSize,
  opFlush,
  opLock,
  opUnlock,
  opRename,
  opDelete,
  opCreateDirectory,
  opRemoveDirectory,
  opSyncDirectory,
  opExchange,
  opMap,     // a file view is mapped (TOSFile::MapView)
  opEntropy  // the system's entropy is read (UniqueNumber's seed; the path is empty)
};

// A test hook consulted before each listed operation: a non-zero result is taken as the
// errno of a failure of that call, which is then not made. Empty by default.
using TOSFaultInjector = std::function<int(TOSOperation operation, KStringView path)>;
void SetFaultInjector(TOSFaultInjector injector);

// Power-loss simulation for crash tests. An injector that answers SimulatedCrash stops the
// machine before that operation (SimulateCrash). From then on every listed operation but
// opUnlock fails with EIO, as the files of a dead machine can no longer be reached, until
// ReviveAfterCrash.
constexpr int SimulatedCrash = -1;
// With Enabled the layer remembers what each file write, size change, creation and rename
// replaced, until it is synced: a file's data by its Flush, a name by a SyncDirectory of the
// folder that holds it. A crash then puts all of that back, newest first, so the disk holds
// exactly what a power loss would have left. Deleting a file counts as synced at once. Off by
// default; switching it either way forgets what was remembered.
void SetDropUnsyncedWrites(bool Enabled);
// Between two syncs a disk writes in an order of its own: with Suffixes, a crash keeps the
// unsynced writes and size changes of every file whose name ends with one of them and drops
// the rest's, as a disk that wrote those files first would. Names follow their folder's sync
// as always. Empty (every unsynced change dropped) by default and after SetDropUnsyncedWrites.
void SetUnsyncedWritesKept(std::vector<KString> Suffixes);
// Crashes now: drops what is not synced (when dropping is on) and fails every later operation.
void SimulateCrash();
bool Crashed();
// The machine is up again: operations go through; nothing remembered is kept.
void ReviveAfterCrash();

// Times are milliseconds since 1970-01-01 UTC; 0 when unknown.
struct TOSFileTimes {
  int64_t Created = 0;
  int64_t Modified = 0;
};

class TOSFileView;

// One open file. Invariants: the descriptor is open from Open until Close or destruction;
// FLocks lists exactly the ranges this object holds with the system; a range is in it at most
// once and no two of its ranges overlap.
class TOSFile {
 public:
  // Raises EOSError when the file cannot be opened; EBUSY when another opener's exclusive or
  // shared use conflicts with the one asked for.
  static std::unique_ptr<TOSFile> Open(KStringView path, TOSOpenOptions options);

  TOSFile(const TOSFile&) = delete;
  TOSFile& operator=(const TOSFile&) = delete;
  ~TOSFile();  // closes; never throws

  const KString& Path() const { return FPath; }
  bool ReadOnly() const { return FReadOnly; }

  // Bytes moved: fewer than count only at the end of the file (read); -1 on failure, with
  // the error in LastError.
  int64_t Read(int64_t offset, void* buffer, int64_t count);
  int64_t Write(int64_t offset, const void* buffer, int64_t count);
  // One piece of a gather write: Count bytes at Bytes (borrowed for the call).
  struct TPiece {
    const void* Bytes = nullptr;
    int64_t Count = 0;
  };
  // Writes the pieces one after another from offset, as one Write of their bytes laid end to
  // end would (the same checks, fault hook and crash journal), without gathering them first.
  int64_t WriteGather(int64_t offset, const TPiece* pieces, int32_t pieceCount);

  // The identity of the open file (as FileIdentity tells it of a name), whatever its name is
  // now; taken when the file was opened.
  uint64_t Identity() const { return FIdentity; }

  // These raise EOSError on failure.
  int64_t Size();
  void SetSize(int64_t size);
  void Flush();
  TOSFileTimes Times();

  // False when another file object (here or in another process) holds part of the range, or
  // when this object already holds a range that overlaps it. Raises EOSError for other
  // failures (a read-only file cannot take these locks) and EInvalidArgument for an empty or
  // negative range.
  bool LockRange(int64_t offset, int64_t length);
  // False unless exactly this range is held by this object.
  bool UnlockRange(int64_t offset, int64_t length);
  // Gives back every byte of the range in one call: the range may span several held ranges and
  // parts of them (what lies outside it stays held, as ranges of their own). False, touching
  // nothing, unless every byte of it is held by this object.
  bool ReleaseRange(int64_t offset, int64_t length);

  // A view of the file's first length bytes (1 .. TOSFileView::MaximumLength), owned by the
  // caller. It stays valid after the file is closed, but the caller drops it with the file: a
  // view of a closed file still shows the bytes of the file it was made on. Raises EOSError
  // when the system refuses the mapping (or the fault hook fails opMap) and EInvalidArgument
  // for a length outside that range.
  std::unique_ptr<TOSFileView> MapView(int64_t length);

  // Closes now; raises EOSError when the system reports a failure (the file is closed anyway).
  void Close();

 private:
  TOSFile(KString path, int descriptor, bool readOnly);
  void CheckOpen() const;
  // What every write passes before its bytes go out: the checks of the pieces, the fault hook
  // and the crash journal. The bytes in all, or -1 with errno set.
  int64_t StartWrite(int64_t offset, const TPiece* pieces, int32_t pieceCount);

  KString FPath;
  int FDescriptor;
  bool FReadOnly;
  uint64_t FIdentity = 0;
  std::mutex FLockSection;
  // Held ranges by offset to their length: a session holding many row locks (a long transaction)
  // checks and releases each in logarithmic time.
  std::map<int64_t, int64_t> FLocks;  // guarded by FLockSection
  // Nodes of the last ranges given back, kept for the next ranges taken: locks and their
  // releases (a table's nested locks around every row change) then allocate nothing. The first
  // FSpareCount hold a node that is in no map; the others are empty.
  static constexpr int32_t MaximumSpareLocks = 4;
  std::array<std::map<int64_t, int64_t>::node_type, MaximumSpareLocks> FSpareLocks;  // guarded by FLockSection
  int32_t FSpareCount = 0;                                                          // guarded by FLockSection
  // Records a held range, in a spare node when there is one.
  void AddHeld(int64_t offset, int64_t length);
  // Forgets a held range, keeping its node while there is room.
  void RemoveHeld(std::map<int64_t, int64_t>::iterator held);
};

// A read-only window on the first bytes of a file, mapped shared: what any process writes there,
// through any descriptor, shows in it at once, without a system call. Made for watching a
// header that other writers change. A file cut shorter than the window does not bring the
// process down: Copy answers False where a plain read of the mapping would fault.
// Invariant: FBase maps FMappedLength bytes from offset 0 of the file until destruction.
class TOSFileView {
 public:
  static constexpr int64_t MaximumLength = 65536;

  TOSFileView(const TOSFileView&) = delete;
  TOSFileView& operator=(const TOSFileView&) = delete;
  ~TOSFileView();  // unmaps; never throws

  int64_t Length() const { return FLength; }
  // Copies count bytes from offset as the file holds them now. False when the range is not
  // within the view, when the file no longer reaches that far, or once the machine has
  // (simulated) crashed; buffer is then unspecified.
  bool Copy(int64_t offset, void* buffer, int64_t count) const;
  // Whether the count bytes from offset hold expected now, compared where they lie (no copy):
  // what a header check asks at every cursor move. False when they differ and wherever Copy
  // would answer False.
  bool Matches(int64_t offset, const void* expected, int64_t count) const;
  // Matches(0, ...) of both views, anded, under one guard: a cursor step looks at two headers.
  static bool BothMatch(const TOSFileView& first, const void* firstExpected, int64_t firstCount,
                        const TOSFileView& second, const void* secondExpected, int64_t secondCount);

 private:
  friend class TOSFile;
  TOSFileView(const uint8_t* base, int64_t length, int64_t mappedLength);
  // Whether the range lies within the view and the machine is alive.
  bool Readable(int64_t offset, int64_t count) const;

  const uint8_t* FBase;
  int64_t FLength;
  int64_t FMappedLength;
};

// Directory and path operations. Names are full paths.
bool CreateDirectory(KStringView path);  // False when it fails (LastError tells why)
bool RemoveDirectory(KStringView path);  // only an empty directory
bool DirectoryExists(KStringView path);
bool FileExists(KStringView path);         // any entry, a directory too
bool IsReadOnly(KStringView path);         // the caller may not write the file
int64_t FileSize(KStringView path);        // 0 for a directory or a missing file
TOSFileTimes FileTimes(KStringView path);  // zeros for a directory or a missing file

// Names of the files (not directories) matching mask, a folder followed by a pattern with *
// and ? matched without regard to case ("*.*" is every file). With includeExtensions false
// each name loses its extension. Sorted, so results do not depend on the directory's order.
std::vector<KString> FindFiles(KStringView mask, bool includeExtensions);

// These raise EOSError on failure. MoveFile never replaces an existing target.
void MoveFile(KStringView path, KStringView newPath);
void DeleteFile(KStringView path);
// FileExists followed by DeleteFile, in one call where it can: false when there is no entry of
// that name, EOSError for one that cannot be deleted (a folder too).
bool DeleteFileIfExists(KStringView path);
// Swaps the names of two existing files in one atomic step (renameat2 with RENAME_EXCHANGE):
// at every moment each name holds one of the two whole files. Raises EOSError on failure (also
// where the file system cannot exchange names); nothing has changed then.
void ExchangeFiles(KStringView path, KStringView otherPath);
// What tells one file from another across renames (device and inode); 0 when it cannot be
// read (no such file).
uint64_t FileIdentity(KStringView path);
// A mark that moves whenever a name in the folder is made, removed or renamed (its change time
// in nanoseconds); 0 when it cannot be read.
uint64_t FolderChangeStamp(KStringView path);
// Makes the names in the folder durable (fsync of the directory): a file created or renamed
// into it survives a power loss only once this returned. Raises EOSError on failure; nothing
// on a file system that cannot sync folders.
void SyncDirectory(KStringView path);

}  // namespace kdb::os
