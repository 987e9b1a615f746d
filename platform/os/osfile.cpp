// Open files: whole-count reads and writes, sizes, flushing, times and byte-range locks.
// An open takes a flock on the descriptor (exclusive for an exclusive open, shared otherwise)
// so that an exclusive opener and every other opener keep each other out, as the engine's
// share modes require. Byte-range locks are OFD locks, which belong to the descriptor and
// survive other descriptors of the file being closed; the in-process list adds what the
// system does not give: overlaps through one file object are refused, unlocks are exact.
#include "platform/os/osfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>

#include "platform/os/osinternal.h"

namespace kdb::os {

namespace {

// At most this much per system call: Linux moves at most about 2 GB at once anyway.
constexpr int64_t kMaxTransfer = int64_t{1} << 30;

[[noreturn]] void RaiseFor(int errorCode, KStringView path) {
  RaiseLastOSError(errorCode, path);
}

// A write call's answer: 1 when bytes moved (added to total), 0 to call again (interrupted), -1
// to give up with errno set (the call failed, or made no progress and would loop for ever).
int TakeWritten(ssize_t moved, int64_t& total) {
  if (moved > 0) {
    total += moved;
    return 1;
  }
  if (moved < 0) return errno == EINTR ? 0 : -1;
  errno = EIO;
  return -1;
}

bool ValidTransfer(int64_t offset, const void* buffer, int64_t count) {
  if (offset < 0 || count < 0 || (count > 0 && buffer == nullptr) || offset > INT64_MAX - count) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// Takes or drops an OFD write lock on the range without waiting; 0 or the errno.
int SetRangeLock(int descriptor, short type, int64_t offset, int64_t length) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  int result;
  do {
    result = ::fcntl(descriptor, F_OFD_SETLK, &request);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int64_t TimeMs(const struct statx_timestamp& stamp) {
  return stamp.tv_sec * 1000 + stamp.tv_nsec / 1000000;
}

}  // namespace

TOSFileTimes TimesFromStatx(const struct statx& info) {
  TOSFileTimes times;
  times.Modified = TimeMs(info.stx_mtime);
  if (info.stx_mask & STATX_BTIME) {
    times.Created = TimeMs(info.stx_btime);
  } else {
    // No birth time on this file system: the earliest time the system keeps.
    int64_t changed = TimeMs(info.stx_ctime);
    times.Created = changed < times.Modified ? changed : times.Modified;
  }
  return times;
}

std::unique_ptr<TOSFile> TOSFile::Open(KStringView path, TOSOpenOptions options) {
  bool readOnly = options.Contains(ooReadOnly);
  bool create = options.Contains(ooCreate);
  if (readOnly && create) throw EInvalidArgument(std::string_view("A file cannot be created read-only"));
  if (int injected = InjectedFault(opOpen, path)) RaiseFor(injected, path);

  std::string name = ToUtf8(path);
  // A name made here is remembered for a simulated power loss until its folder is synced.
  struct stat existing;
  bool newName = create && JournalActive() && ::lstat(name.c_str(), &existing) != 0;
  int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | (create ? O_CREAT : 0);
  int descriptor = -1;
  // A file this open makes is empty already and is not cut: cutting even an empty file makes
  // the file system write out what is written next as soon as the file closes, and deleting
  // the file later then frees those blocks again (a discard on a disk mounted with it).
  bool made = false;
  if (create) {
    do {
      descriptor = ::open(name.c_str(), flags | O_EXCL, 0666);
    } while (descriptor < 0 && errno == EINTR);
    made = descriptor >= 0;
    if (!made && errno != EEXIST) RaiseFor(errno, path);
  }
  while (descriptor < 0) {
    descriptor = ::open(name.c_str(), flags, 0666);
    if (descriptor < 0 && errno != EINTR) RaiseFor(errno, path);
  }

  auto fail = [&](int errorCode) {
    ::close(descriptor);
    RaiseFor(errorCode, path);
  };
  int share = options.Contains(ooExclusive) ? LOCK_EX : LOCK_SH;
  int locked;
  do {
    locked = ::flock(descriptor, share | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  const int lockError = locked != 0 ? errno : 0;
  // Looked at under the lock, so that the size below is the one the lock protects.
  struct stat info;
  if (::fstat(descriptor, &info) != 0) fail(errno);
  if (S_ISDIR(info.st_mode)) fail(EISDIR);
  if (locked != 0) fail(lockError == EWOULDBLOCK ? EBUSY : lockError);
  if (newName) JournalCreated(descriptor, path);
  // Emptied only once the share lock is held: another process's exclusive file is never cut.
  // What another process wrote into a file made here before the lock was held is cut too.
  if (create && (!made || info.st_size != 0)) {
    JournalBeforeSetSize(descriptor, path, 0);
    if (::ftruncate(descriptor, 0) != 0) fail(errno);
  }
  auto file = std::unique_ptr<TOSFile>(new TOSFile(KString(path), descriptor, readOnly));
  file->FIdentity = IdentityOf(info);
  return file;
}

TOSFile::TOSFile(KString path, int descriptor, bool readOnly)
    : FPath(std::move(path)), FDescriptor(descriptor), FReadOnly(readOnly) {}

TOSFile::~TOSFile() {
  if (FDescriptor >= 0) ::close(FDescriptor);
}

void TOSFile::CheckOpen() const {
  if (FDescriptor < 0) RaiseFor(EBADF, FPath);
}

int64_t TOSFile::Read(int64_t offset, void* buffer, int64_t count) {
  if (FDescriptor < 0) {
    errno = EBADF;
    return -1;
  }
  if (!ValidTransfer(offset, buffer, count)) return -1;
  if (int injected = InjectedFault(opRead, FPath)) {
    errno = injected;
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  int64_t total = 0;
  while (total < count) {
    ssize_t moved =
        ::pread(FDescriptor, bytes + total, static_cast<size_t>(std::min(count - total, kMaxTransfer)),
                static_cast<off_t>(offset + total));
    if (moved < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (moved == 0) break;  // end of file
    total += moved;
  }
  return total;
}

int64_t TOSFile::StartWrite(int64_t offset, const TPiece* pieces, int32_t pieceCount) {
  if (FDescriptor < 0) {
    errno = EBADF;
    return -1;
  }
  if (pieceCount < 0 || (pieceCount > 0 && pieces == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  int64_t count = 0;
  for (int32_t index = 0; index < pieceCount; ++index) {
    if (!ValidTransfer(offset, pieces[index].Bytes, pieces[index].Count) ||
        pieces[index].Count > INT64_MAX - offset - count) {
      errno = EINVAL;
      return -1;
    }
    count += pieces[index].Count;
  }
  if (int injected = InjectedFault(opWrite, FPath)) {
    errno = injected;
    return -1;
  }
  JournalBeforeWrite(FDescriptor, FPath, offset, count);
  return count;
}

int64_t TOSFile::Write(int64_t offset, const void* buffer, int64_t count) {
  const TPiece piece{buffer, count};
  if (StartWrite(offset, &piece, 1) < 0) return -1;
  // One piece, nearly every write: straight to pwrite, without the gather's bookkeeping (about
  // 50 instructions a write, 1% of a stream of single-row statements).
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  int64_t total = 0;
  while (total < count) {
    ssize_t moved =
        ::pwrite(FDescriptor, bytes + total, static_cast<size_t>(std::min(count - total, kMaxTransfer)),
                 static_cast<off_t>(offset + total));
    if (TakeWritten(moved, total) < 0) return -1;
  }
  return total;
}

int64_t TOSFile::WriteGather(int64_t offset, const TPiece* pieces, int32_t pieceCount) {
  const int64_t count = StartWrite(offset, pieces, pieceCount);
  if (count < 0) return -1;
  // A call takes at most kVectorLength pieces and kMaxTransfer bytes; a short write goes on from
  // the first byte it did not take.
  constexpr int kVectorLength = std::min(64, IOV_MAX);
  iovec vector[kVectorLength];
  int32_t piece = 0;
  int64_t within = 0;  // bytes of pieces[piece] already written
  int64_t total = 0;
  while (total < count) {
    int used = 0;
    int64_t asked = 0;
    for (int32_t index = piece; index < pieceCount && used < kVectorLength && asked < kMaxTransfer; ++index) {
      const int64_t skip = index == piece ? within : 0;
      const int64_t length = std::min(pieces[index].Count - skip, kMaxTransfer - asked);
      if (length <= 0) continue;
      vector[used++] = {const_cast<uint8_t*>(static_cast<const uint8_t*>(pieces[index].Bytes)) + skip,
                        static_cast<size_t>(length)};
      asked += length;
    }
    ssize_t moved = ::pwritev(FDescriptor, vector, used, static_cast<off_t>(offset + total));
    if (TakeWritten(moved, total) < 0) return -1;
    // Past the pieces the call finished.
    for (int64_t left = moved; left > 0 && piece < pieceCount;) {
      const int64_t rest = pieces[piece].Count - within;
      if (left < rest) {
        within += left;
        break;
      }
      left -= rest;
      ++piece;
      within = 0;
    }
  }
  return total;
}

int64_t TOSFile::Size() {
  CheckOpen();
  if (int injected = InjectedFault(opSize, FPath)) RaiseFor(injected, FPath);
  struct stat info;
  if (::fstat(FDescriptor, &info) != 0) RaiseFor(errno, FPath);
  return info.st_size;
}

void TOSFile::SetSize(int64_t size) {
  CheckOpen();
  if (size < 0) RaiseFor(EINVAL, FPath);
  if (int injected = InjectedFault(opSetSize, FPath)) RaiseFor(injected, FPath);
  JournalBeforeSetSize(FDescriptor, FPath, size);
  int result;
  do {
    result = ::ftruncate(FDescriptor, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result != 0) RaiseFor(errno, FPath);
}

void TOSFile::Flush() {
  CheckOpen();
  if (int injected = InjectedFault(opFlush, FPath)) RaiseFor(injected, FPath);
  if (::fdatasync(FDescriptor) != 0) RaiseFor(errno, FPath);
  JournalSynced(FDescriptor);
}

TOSFileTimes TOSFile::Times() {
  CheckOpen();
  struct statx info;
  if (::statx(FDescriptor, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME | STATX_CTIME, &info) != 0)
    RaiseFor(errno, FPath);
  return TimesFromStatx(info);
}

bool TOSFile::LockRange(int64_t offset, int64_t length) {
  if (offset < 0 || length <= 0 || offset > INT64_MAX - length)
    throw EInvalidArgument(
        std::string_view("A locked range must be non-empty and lie within the file's range"));
  CheckOpen();
  std::lock_guard guard(FLockSection);
  // Held ranges never overlap, so only the last one starting before the end of this range can
  // reach into it.
  auto after = FLocks.lower_bound(offset + length);
  if (after != FLocks.begin() && std::prev(after)->first + std::prev(after)->second > offset) return false;
  if (int injected = InjectedFault(opLock, FPath)) {
    if (injected == EAGAIN || injected == EACCES) return false;
    RaiseFor(injected, FPath);
  }
  if (int failure = SetRangeLock(FDescriptor, F_WRLCK, offset, length)) {
    if (failure == EAGAIN || failure == EACCES) return false;
    RaiseFor(failure, FPath);
  }
  AddHeld(offset, length);
  return true;
}

void TOSFile::AddHeld(int64_t offset, int64_t length) {
  if (FSpareCount == 0) {
    FLocks.emplace(offset, length);
    return;
  }
  std::map<int64_t, int64_t>::node_type& spare = FSpareLocks[static_cast<size_t>(--FSpareCount)];
  spare.key() = offset;
  spare.mapped() = length;
  FLocks.insert(std::move(spare));
}

void TOSFile::RemoveHeld(std::map<int64_t, int64_t>::iterator held) {
  if (FSpareCount == MaximumSpareLocks) {
    FLocks.erase(held);
    return;
  }
  FSpareLocks[static_cast<size_t>(FSpareCount++)] = FLocks.extract(held);
}

bool TOSFile::UnlockRange(int64_t offset, int64_t length) {
  CheckOpen();
  std::lock_guard guard(FLockSection);
  auto held = FLocks.find(offset);
  if (held == FLocks.end() || held->second != length) return false;
  if (int injected = InjectedFault(opUnlock, FPath)) RaiseFor(injected, FPath);
  if (int failure = SetRangeLock(FDescriptor, F_UNLCK, offset, length)) RaiseFor(failure, FPath);
  RemoveHeld(held);
  return true;
}

bool TOSFile::ReleaseRange(int64_t offset, int64_t length) {
  if (offset < 0 || length <= 0 || offset > INT64_MAX - length) return false;
  CheckOpen();
  std::lock_guard guard(FLockSection);
  const int64_t end = offset + length;
  // The held range that reaches the first byte, then ranges that follow on without a gap.
  auto first = FLocks.upper_bound(offset);
  if (first == FLocks.begin()) return false;
  --first;
  if (first->first + first->second <= offset) return false;
  auto last = first;
  while (last->first + last->second < end) {
    auto next = std::next(last);
    if (next == FLocks.end() || next->first != last->first + last->second) return false;
    last = next;
  }
  if (int injected = InjectedFault(opUnlock, FPath)) RaiseFor(injected, FPath);
  if (int failure = SetRangeLock(FDescriptor, F_UNLCK, offset, length)) RaiseFor(failure, FPath);
  const int64_t headStart = first->first;
  const int64_t tailEnd = last->first + last->second;
  if (first == last && headStart == offset && tailEnd == end) {
    // Exactly one held range (a row's byte): its node is kept for the next lock.
    RemoveHeld(first);
    return true;
  }
  FLocks.erase(first, std::next(last));
  if (headStart < offset) AddHeld(headStart, offset - headStart);
  if (tailEnd > end) AddHeld(end, tailEnd - end);
  return true;
}

void TOSFile::Close() {
  if (FDescriptor < 0) return;
  int descriptor = FDescriptor;
  FDescriptor = -1;
  {
    std::lock_guard guard(FLockSection);
    FLocks.clear();  // the system drops them with the descriptor
  }
  // Not retried on EINTR: Linux has closed the descriptor already.
  if (::close(descriptor) != 0 && errno != EINTR) RaiseFor(errno, FPath);
}

}  // namespace kdb::os
