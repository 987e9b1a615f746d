// File objects and file streams: the use count, the in-process byte-range locks, the
// exclusive-access reader/writer locks, row locks and session count, the streams that callers
// hold, the statistics ratios and the path routines.
#include <algorithm>
#include <climits>
#include <iterator>

#include "engine/base/kdbfilemgr.h"

namespace kdb {

namespace {

// The path routines here split at this character alone, so a backslash is an ordinary name
// character to them, and AddTrailingBackslash appends a slash.
constexpr char16_t PathSeparator = u'/';

// Numerator / Denominator rounded half away from zero to 2 decimals.
Currency RoundedRatio(int64_t Numerator, int64_t Denominator) {
  // A file without traffic has a zero count, which gives the default amount instead of a division
  // by zero.
  if (Denominator == 0) return Currency{};
  // Twice the hundredths are formed so that adding one divisor and dividing by two rounds at the
  // half: 1/8 gives (200 + 8) / 16 = 13, that is 0.13. The product needs 128 bits, as 200 times a
  // large byte count can overflow 64.
  __int128 scaled = static_cast<__int128>(Numerator) * 200;
  __int128 divisor = Denominator;
  // The sign is set aside and put back at the end because integer division truncates toward zero;
  // working on magnitudes makes -1/8 come out as -0.13, the mirror of 1/8.
  bool negative = (scaled < 0) != (divisor < 0);
  if (scaled < 0) scaled = -scaled;
  if (divisor < 0) divisor = -divisor;
  __int128 hundredths = (scaled + divisor) / (2 * divisor);
  int64_t raw = static_cast<int64_t>(hundredths) * (Currency::Scale / 100);
  return Currency::FromRaw(negative ? -raw : raw);
}

size_t LastSeparator(KStringView Path) {
  return Path.rfind(PathSeparator);
}

// Position of the extension's dot, or npos when the name has none.
size_t ExtensionDot(KStringView FileName) {
  size_t dot = FileName.rfind(u'.');
  if (dot == KStringView::npos) return dot;
  size_t separator = LastSeparator(FileName);
  // A dot left of the last separator belongs to a folder: in "a.b/c" the dot is at 1 and the
  // separator at 3, so the name has no extension.
  if (separator != KStringView::npos && dot < separator) return KStringView::npos;
  return dot;
}

// Blanks, carriage returns and line feeds off both ends, in any mix.
KString TrimPath(KStringView Path) {
  auto trimmed = [](char16_t unit) { return unit == u' ' || unit == u'\r' || unit == u'\n'; };
  size_t first = 0;
  size_t last = Path.size();
  while (first < last && trimmed(Path[first])) ++first;
  while (last > first && trimmed(Path[last - 1])) --last;
  return KString(Path.substr(first, last - first));
}

}  // namespace

// The result is a fraction, not a percentage: 3 hits and 1 miss give 0.75.
Currency CalculateHitRatio(int64_t Hits, int64_t Misses) {
  return RoundedRatio(Hits, Hits + Misses);
}

Currency CalculateAverage(int64_t Bytes, int64_t Count) {
  return RoundedRatio(Bytes, Count);
}

// ---- Paths -----------------------------------------------------------------------------------

bool IsRelativePath(KStringView Path) {
  // An empty path counts as relative; only a leading separator makes a path absolute.
  return Path.empty() || Path.front() != PathSeparator;
}

// The separator itself is dropped, so "/a" gives an empty string; a path without any separator
// comes back whole.
KString ExtractDirectory(KStringView Path) {
  size_t separator = LastSeparator(Path);
  return KString(separator == KStringView::npos ? Path : Path.substr(0, separator));
}

KString ExtractFileName(KStringView Path) {
  size_t separator = LastSeparator(Path);
  return KString(separator == KStringView::npos ? Path : Path.substr(separator + 1));
}

// Extension includes its dot and is compared without regard to case: "a.dat" loses ".DAT" but is
// returned whole for ".idx". An empty Extension strips whatever extension there is, which is how
// GetFileNames uses it.
KString RemoveFileExtension(KStringView FileName, KStringView Extension) {
  size_t dot = ExtensionDot(FileName);
  if (dot == KStringView::npos) return KString(FileName);
  if (!Extension.empty() && !EqualsIgnoreCase(FileName.substr(dot), Extension)) return KString(FileName);
  return KString(FileName.substr(0, dot));
}

KString ExtractFileExtension(KStringView FileName) {
  size_t dot = ExtensionDot(FileName);
  return dot == KStringView::npos ? KString() : KString(FileName.substr(dot));
}

// NewExtension must bring its own dot. A name without an extension simply gets it appended, so "a"
// and "a.dat" both become "a.bak" for ".bak".
KString ChangeFileExtension(KStringView FileName, KStringView NewExtension) {
  size_t dot = ExtensionDot(FileName);
  return KString(dot == KStringView::npos ? FileName : FileName.substr(0, dot)) + KString(NewExtension);
}

// Only a matching OldExtension is replaced; otherwise the new one is added behind the old. With
// ".idx" and ".bak", "a.idx" becomes "a.bak" but "a.dat" becomes "a.dat.bak".
KString ReplaceFileExtension(KStringView FileName, KStringView OldExtension, KStringView NewExtension) {
  KString trimmed = TrimPath(FileName);
  if (!OldExtension.empty() && EqualsIgnoreCase(ExtractFileExtension(trimmed), OldExtension))
    return ChangeFileExtension(trimmed, NewExtension);
  return trimmed + KString(NewExtension);
}

KString AddTrailingBackslash(KStringView Path) {
  KString trimmed = TrimPath(Path);
  // An empty path stays empty, since adding a separator would turn it into the root.
  if (!trimmed.empty() && trimmed.back() != PathSeparator) trimmed += PathSeparator;
  return trimmed;
}

KString RemoveTrailingBackslash(KStringView Path) {
  KString trimmed = TrimPath(Path);
  // At most one separator goes, so "/" becomes an empty string.
  if (!trimmed.empty() && trimmed.back() == PathSeparator) trimmed.pop_back();
  return trimmed;
}

// ---- TKDBFile --------------------------------------------------------------------------------

TKDBFile::TKDBFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions)
    : FFileManager(Owner),
      FFileOptions(AOptions),
      FFileName(AFileName),
      FRowLocks(std::make_unique<TKDBSparseBitmap>(true, false, 0)) {}

// Streams are owned by their callers and can outlive the file. Clearing their pointers makes a
// later Close return at once and calls through File() throw, instead of reaching a destroyed
// object.
TKDBFile::~TKDBFile() {
  DetachStreams();
}

TKDBFileOptions TKDBFile::ReadFileOptions() {
  TKDBSectionGuard guard(FFileSection);
  return FFileOptions;
}

void TKDBFile::WriteFileOptions(TKDBFileOptions Value) {
  TKDBSectionGuard guard(FFileSection);
  FFileOptions = Value;
}

KString TKDBFile::ReadFileName() {
  TKDBSectionGuard guard(FFileSection);
  return FFileName;
}

int32_t TKDBFile::ReadUseCount() {
  TKDBSectionGuard guard(FFileSection);
  return FUseCount;
}

void TKDBFile::GetStatistics(TKDBIOStatistics& Statistics) {
  Statistics = TKDBIOStatistics{};
  Statistics.FileName = ReadFileName();
}

int64_t TKDBFile::ReadFileFlushed() {
  TKDBSectionGuard guard(FFileSection);
  return FFlushed;
}

void TKDBFile::SetFileFlushed(int64_t Value) {
  TKDBSectionGuard guard(FFileSection);
  FFlushed = Value;
}

int32_t TKDBFile::ReadFileFlushAge() {
  return 120;
}

bool TKDBFile::ReadFileFlushDisk() {
  return false;
}

std::unique_ptr<TKDBFileStream> TKDBFile::CreateNew() {
  TKDBSectionGuard guard(FFileSection);
  // The stream's constructor calls AttachStream, which enters FFileSection again on this thread,
  // so the section must allow re-entry. The use is counted only once the stream exists, so a
  // failed creation leaves the count unchanged.
  std::unique_ptr<TKDBFileStream> stream = FFileManager->CreateFileStream(this);
  ++FUseCount;
  return stream;
}

std::unique_ptr<TKDBFileStream> TKDBFile::Open() {
  // The qualified call runs this class's CreateNew even when a derived file has its own.
  return TKDBFile::CreateNew();
}

// The caller holds FFileSection, as Close does; FLockSection is taken inside it. Code that needs
// both must keep that order or two threads can block each other.
void TKDBFile::ReleaseUse(bool ForceClose) {
  // A forced close drops all uses at once, and an extra close stays at 0 instead of going
  // negative.
  FUseCount = ForceClose ? 0 : std::max(FUseCount - 1, 0);
  if (FUseCount != 0) return;
  TKDBSectionGuard guard(FLockSection);
  if (FFileManager->ReadExclusiveFileAccess()) {
    // Locks belong to the file, not to a stream, so they go only with the last use.
    // ReadWriteLockOf hands out plain pointers to these objects, so no thread may still be waiting
    // on one here. Emptying the list also lets the next ExclusiveSetReadWriteLockCount choose a
    // new size.
    FReadWriteLocks.clear();
    FRowLocks->ClearBits();
  }
  FLocks.clear();
}

void TKDBFile::Close(bool ForceClose) {
  TKDBSectionGuard guard(FFileSection);
  ReleaseUse(ForceClose);
}

// The registry is sorted by this name and FindFile reads it without FFileSection. A registered
// file may therefore be renamed only under the registry's write lock, and its entry must then be
// moved, as RenameFile does.
void TKDBFile::Rename(KStringView NewFileName) {
  TKDBSectionGuard guard(FFileSection);
  FFileName = KString(NewFileName);
}

void TKDBFile::Delete() {}

void TKDBFile::Flush(bool) {}

// The sum is taken in 64 bits so that two large int32_t values cannot wrap. For a buffer of 10
// bytes, offset 6 with count 4 fits and count 5 throws. A count of zero or less passes, leaving
// its meaning to the pointer overloads.
void CheckTransferRange(size_t BufferLength, int32_t BufferOffset, int32_t Count) {
  if (Count <= 0) return;
  if (BufferOffset < 0 || static_cast<uint64_t>(BufferOffset) + static_cast<uint64_t>(Count) > BufferLength)
    throw ERangeError(std::string_view("A file transfer does not fit its buffer"));
}

int32_t TKDBFile::Read(int64_t Offset, int32_t Count, TKDBBytes& Buffer, int32_t BufferOffset) {
  CheckTransferRange(Buffer.size(), BufferOffset, Count);
  return Read(Offset, Count, Count > 0 ? Buffer.data() + BufferOffset : nullptr);
}

int32_t TKDBFile::Write(int64_t Offset, int32_t Count, const TKDBBytes& Buffer, int32_t BufferOffset) {
  CheckTransferRange(Buffer.size(), BufferOffset, Count);
  return Write(Offset, Count, Count > 0 ? Buffer.data() + BufferOffset : nullptr);
}

// The pieces go out as consecutive writes, not as one atomic step: when a later piece fails, the
// result is -1 although earlier pieces are already in the file.
int32_t TKDBFile::WriteGather(int64_t Offset, const TKDBWritePiece* Pieces, int32_t PieceCount) {
  int64_t total = 0;
  for (int32_t index = 0; index < PieceCount; ++index) {
    const int32_t count = Pieces[index].Count;
    // The running total must fit the int32_t result, so the limit is checked before each piece is
    // written.
    if (count < 0 || total + count > INT32_MAX) return -1;
    if (count == 0) continue;
    const int32_t moved = Write(Offset + total, count, Pieces[index].Bytes);
    if (moved < 0) return -1;
    total += moved;
    // After a short write the next piece would land too early, directly behind the bytes that did
    // arrive. Pieces of 100 and 50 bytes, with 20 of the second moved, return 120.
    if (moved != count) break;
  }
  return static_cast<int32_t>(total);
}

bool TKDBFile::ReadHead(int32_t, void*) {
  return false;
}

bool TKDBFile::HeadMatches(int32_t, const void*) {
  return false;
}

bool TKDBFile::HeadsMatch(int32_t Count, const void* Expected, TKDBFile& Other, int32_t OtherCount,
                          const void* OtherExpected) {
  return HeadMatches(Count, Expected) && Other.HeadMatches(OtherCount, OtherExpected);
}

bool TKDBFile::Lock(int64_t Offset, int64_t LockLength) {
  return LockInProcess(Offset, LockLength);
}

// FLocks is kept sorted by first byte and free of overlaps, so only the two neighbours of the
// insertion point can collide. A conflict returns false at once; nothing waits here.
bool TKDBFile::LockInProcess(int64_t Offset, int64_t LockLength) {
  // The last test keeps the end offset below from overflowing.
  if (Offset < 0 || LockLength <= 0 || Offset > INT64_MAX - LockLength) return false;
  // Ends are inclusive: offset 100 with length 10 covers 100 to 109. A lock at 110 is then
  // accepted and stays a separate entry, while one at 105 is refused through its left neighbour.
  int64_t end = Offset + LockLength - 1;
  TKDBSectionGuard guard(FLockSection);
  auto position =
      std::lower_bound(FLocks.begin(), FLocks.end(), Offset,
                       [](const TKDBFileLock& held, int64_t at) { return held.FBeginOffset < at; });
  if (position != FLocks.end() && position->FBeginOffset <= end) return false;  // begins inside
  if (position != FLocks.begin() && std::prev(position)->FEndOffset >= Offset) return false;
  FLocks.insert(position, TKDBFileLock{Offset, end, LockLength});
  return true;
}

// Only the exact first byte of a held lock matches, and the whole lock goes whatever length is
// passed. To give up part of a lock, use Release.
bool TKDBFile::Unlock(int64_t Offset, int64_t) {
  TKDBSectionGuard guard(FLockSection);
  auto position =
      std::lower_bound(FLocks.begin(), FLocks.end(), Offset,
                       [](const TKDBFileLock& held, int64_t at) { return held.FBeginOffset < at; });
  if (position == FLocks.end() || position->FBeginOffset != Offset) return false;
  FLocks.erase(position);
  return true;
}

bool TKDBFile::Release(int64_t Offset, int64_t LockLength) {
  return ReleaseInProcess(Offset, LockLength);
}

// Releases any range that held locks cover completely, cutting or spanning them as needed. With
// 100 to 109 and 110 to 119 held, releasing 105 with length 10 leaves 100 to 104 and 115 to 119.
bool TKDBFile::ReleaseInProcess(int64_t Offset, int64_t LockLength) {
  if (Offset < 0 || LockLength <= 0 || Offset > INT64_MAX - LockLength) return false;
  const int64_t end = Offset + LockLength - 1;
  TKDBSectionGuard guard(FLockSection);
  // The held lock that holds the first byte, then locks that follow on without a gap.
  auto first = std::upper_bound(FLocks.begin(), FLocks.end(), Offset,
                                [](int64_t at, const TKDBFileLock& held) { return at < held.FBeginOffset; });
  // The search found the first lock that begins after Offset, so only the one before it can hold
  // that byte.
  if (first == FLocks.begin() || std::prev(first)->FEndOffset < Offset) return false;
  --first;
  auto last = first;
  // The whole cover is checked before anything is erased, so a gap returns false with all locks as
  // they were.
  while (last->FEndOffset < end) {
    auto next = std::next(last);
    if (next == FLocks.end() || next->FBeginOffset != last->FEndOffset + 1) return false;
    last = next;
  }
  // Both outer bounds are copied first because the erase invalidates the iterators they come from.
  const int64_t headBegin = first->FBeginOffset;
  const int64_t tailEnd = last->FEndOffset;
  auto position = FLocks.erase(first, std::next(last));
  // The tail goes in first and position then points at it, so inserting the head at the same place
  // puts it in front and keeps the order.
  if (tailEnd > end) position = FLocks.insert(position, TKDBFileLock{end + 1, tailEnd, tailEnd - end});
  if (headBegin < Offset) FLocks.insert(position, TKDBFileLock{headBegin, Offset - 1, Offset - headBegin});
  return true;
}

// Zero means that no identity is known; RetireReplacedFile then leaves the file registered and
// HoldsNamedFile answers false.
uint64_t TKDBFile::ReadIdentity() {
  return 0;
}

int32_t TKDBFile::ReadNumLocks() {
  TKDBSectionGuard guard(FLockSection);
  return static_cast<int32_t>(FLocks.size());
}

int32_t TKDBFile::ExclusiveIncSessionCount() {
  TKDBSectionGuard guard(FSessionSection);
  return ++FSessionCount;
}

void TKDBFile::ExclusiveDecSessionCount() {
  TKDBSectionGuard guard(FSessionSection);
  // A surplus decrement is ignored, so the count never drops below zero.
  if (FSessionCount > 0) --FSessionCount;
}

// The first positive count stands until ReleaseUse empties the list; later calls change nothing.
// The slots start empty and get their lock object on first use.
void TKDBFile::ExclusiveSetReadWriteLockCount(int32_t Count) {
  TKDBSectionGuard guard(FLockSection);
  if (!FReadWriteLocks.empty() || Count <= 0) return;
  FReadWriteLocks.resize(static_cast<size_t>(Count));
}

// The returned pointer stays usable after the section is left, because each lock is its own heap
// object and the list is not resized until ReleaseUse clears it. Unlocking passes Create as false:
// a slot that was never locked gives null, and the unlock reports false.
TKDBReadWriteLock* TKDBFile::ReadWriteLockOf(int32_t LockIndex, bool Create) {
  TKDBSectionGuard guard(FLockSection);
  if (LockIndex < 0 || static_cast<size_t>(LockIndex) >= FReadWriteLocks.size()) return nullptr;
  std::unique_ptr<TKDBReadWriteLock>& entry = FReadWriteLocks[static_cast<size_t>(LockIndex)];
  if (!entry && Create) entry = std::make_unique<TKDBReadWriteLock>();
  return entry.get();
}

// The waits happen outside the lock section: a waiting reader must not keep the writer that
// it waits for from releasing.
bool TKDBFile::ExclusiveReadLock(int32_t LockIndex, uint32_t WaitTimeout) {
  TKDBReadWriteLock* lock = ReadWriteLockOf(LockIndex, true);
  return lock != nullptr && lock->EnterRead(WaitTimeout);
}

bool TKDBFile::ExclusiveReadUnlock(int32_t LockIndex) {
  TKDBReadWriteLock* lock = ReadWriteLockOf(LockIndex, false);
  return lock != nullptr && lock->LeaveRead();
}

bool TKDBFile::ExclusiveWriteLock(int32_t LockIndex, uint32_t WaitTimeout) {
  TKDBReadWriteLock* lock = ReadWriteLockOf(LockIndex, true);
  return lock != nullptr && lock->EnterWrite(WaitTimeout);
}

bool TKDBFile::ExclusiveWriteUnlock(int32_t LockIndex) {
  TKDBReadWriteLock* lock = ReadWriteLockOf(LockIndex, false);
  return lock != nullptr && lock->LeaveWrite();
}

// Rows count from 1. The call never waits, and since a bit records no owner, a second request for
// the row is refused even when it comes from the holder.
bool TKDBFile::ExclusiveLockRow(int32_t RowNumber) {
  if (RowNumber <= 0) return false;
  TKDBSectionGuard guard(FLockSection);
  if (FRowLocks->BitSet(RowNumber)) return false;
  FRowLocks->SetBit(RowNumber);
  return true;
}

bool TKDBFile::ExclusiveUnlockRow(int32_t RowNumber) {
  if (RowNumber <= 0) return false;
  TKDBSectionGuard guard(FLockSection);
  if (!FRowLocks->BitSet(RowNumber)) return false;
  FRowLocks->ClearBit(RowNumber, false);
  return true;
}

// The list does not own its streams, so each must be detached before it is destroyed.
void TKDBFile::AttachStream(TKDBFileStream* Stream) {
  TKDBSectionGuard guard(FFileSection);
  FStreams.push_back(Stream);
}

void TKDBFile::DetachStream(TKDBFileStream* Stream) {
  TKDBSectionGuard guard(FFileSection);
  auto found = std::find(FStreams.begin(), FStreams.end(), Stream);
  if (found != FStreams.end()) FStreams.erase(found);
}

// Cuts every stream loose without lowering the use count; Reset follows it with a forced Close for
// that reason.
void TKDBFile::DetachStreams() {
  TKDBSectionGuard guard(FFileSection);
  for (TKDBFileStream* stream : FStreams) stream->FFileObject.store(nullptr);
  FStreams.clear();
}

// ---- TKDBFileStream --------------------------------------------------------------------------

TKDBFileStream::TKDBFileStream(TKDBFile* FileToUse)
    : FFileManager(FileToUse->ReadFileManager()), FFileObject(FileToUse) {
  // From here DetachStreams can reach the stream. The use itself is counted by CreateNew, not by
  // this constructor.
  FileToUse->AttachStream(this);
}

TKDBFileStream::~TKDBFileStream() {
  try {
    Close();
  } catch (...) {
    // Destructors never throw; callers that must see a failed close call Close themselves.
  }
}

void TKDBFileStream::Close() {
  // This makes a repeated Close harmless and spares it the registry lock. CloseStream exchanges
  // the pointer again under that lock, which settles a race with the manager detaching the stream
  // meanwhile.
  if (FFileObject.load() == nullptr) return;
  FFileManager->CloseStream(*this);
}

// While parked, the stream may be closed by the manager when someone creates, renames, deletes or
// exclusively opens the name, so the holder must not use it before Unpark succeeds.
void TKDBFileStream::Park() {
  FFileManager->ParkStream(*this, true);
}

// The flag is cleared under the registry lock before the state is read, so a true result cannot be
// undone by a parked close afterwards. On false the holder has to open the name afresh.
bool TKDBFileStream::Unpark() {
  FFileManager->ParkStream(*this, false);
  return !ReadClosed();
}

TKDBFile& TKDBFileStream::File() const {
  TKDBFile* file = FFileObject.load();
  if (file == nullptr) throw EInvalidOperation(std::string_view("The file stream is closed"));
  return *file;
}

bool TKDBFileStream::HoldsNamedFile() {
  const uint64_t identity = ReadIdentity();
  // Compares the file held open with the one the name refers to now. The zero test comes first
  // because ReadFileName throws on a closed stream, whose identity is 0.
  return identity != 0 && identity == FFileManager->FileIdentity(ReadFileName());
}

uint64_t TKDBFileStream::ReadIdentity() {
  TKDBFile* file = FFileObject.load();
  return file == nullptr ? 0 : file->ReadIdentity();
}

KString TKDBFileStream::ReadFileName() {
  return File().ReadFileName();
}

TKDBFileOptions TKDBFileStream::ReadOptions() {
  return File().ReadFileOptions();
}

int64_t TKDBFileStream::ReadCreated() {
  return File().ReadFileCreated();
}

int64_t TKDBFileStream::ReadModified() {
  return File().ReadFileModified();
}

void TKDBFileStream::StorePosition(int64_t Value) {
  Seek(Value, orBeginning);
}

int64_t TKDBFileStream::FetchSize() {
  return File().ReadFileSize();
}

void TKDBFileStream::StoreSize(int64_t Value) {
  File().WriteFileSize(Value);
  // Shrinking pulls the position back to the new end: at 500, a size of 300 leaves it at 300.
  // Growing does not move it.
  if (FPosition > Value) FPosition = Value;
}

// The position is not checked, so it can end up negative or past the end. From orEnd the offset is
// added, so -20 on a 100 byte file gives 80; only that case asks the file and throws on a closed
// stream.
int64_t TKDBFileStream::Seek(int64_t Offset, TKDBStreamOrigin Origin) {
  switch (Origin) {
    case orBeginning:
      FPosition = Offset;
      break;
    case orCurrent:
      FPosition += Offset;
      break;
    case orEnd:
      FPosition = File().ReadFileSize() + Offset;
      break;
  }
  return FPosition;
}

int32_t TKDBFileStream::Read(TKDBBytes& Buffer, int32_t Offset, int32_t Count) {
  int32_t moved = File().Read(FPosition, Count, Buffer, Offset);
  // The position advances by what was moved, not by Count, so after a short transfer the next call
  // continues at the right byte; zero or a negative result leaves it alone.
  if (moved > 0) FPosition += moved;
  return moved;
}

int32_t TKDBFileStream::Read(void* Buffer, int32_t Count) {
  int32_t moved = File().Read(FPosition, Count, Buffer);
  if (moved > 0) FPosition += moved;
  return moved;
}

int32_t TKDBFileStream::Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) {
  int32_t moved = File().Write(FPosition, Count, Buffer, Offset);
  if (moved > 0) FPosition += moved;
  return moved;
}

int32_t TKDBFileStream::Write(const void* Buffer, int32_t Count) {
  int32_t moved = File().Write(FPosition, Count, Buffer);
  if (moved > 0) FPosition += moved;
  return moved;
}

int32_t TKDBFileStream::WriteGather(const TKDBWritePiece* Pieces, int32_t PieceCount) {
  int32_t moved = File().WriteGather(FPosition, Pieces, PieceCount);
  // On -1 the position stays put even if earlier pieces were written, so a retry starts again from
  // the first piece.
  if (moved > 0) FPosition += moved;
  return moved;
}

// The argument is what FlushFiles calls CheckAge; false asks for a flush regardless of age.
void TKDBFileStream::Flush() {
  File().Flush(false);
}

bool TKDBFileStream::ReadHead(int32_t Count, void* Buffer) {
  // Uses the pointer directly rather than File(), so a closed stream answers false instead of
  // throwing; HeadMatches does the same.
  TKDBFile* file = FFileObject.load();
  return file != nullptr && file->ReadHead(Count, Buffer);
}

bool TKDBFileStream::HeadMatches(int32_t Count, const void* Expected) {
  TKDBFile* file = FFileObject.load();
  return file != nullptr && file->HeadMatches(Count, Expected);
}

bool TKDBFileStream::LockRegion(int64_t Offset, int64_t LockLength) {
  return File().Lock(Offset, LockLength);
}

bool TKDBFileStream::UnlockRegion(int64_t Offset, int64_t LockLength) {
  return File().Unlock(Offset, LockLength);
}

bool TKDBFileStream::ReleaseRegion(int64_t Offset, int64_t LockLength) {
  return File().Release(Offset, LockLength);
}

// The lock is kept by the file object, so it also excludes other streams on that file and outlives
// this stream while the file has other users.
bool TKDBFileStream::LockRegionInProcess(int64_t Offset, int64_t LockLength) {
  return File().LockInProcess(Offset, LockLength);
}

bool TKDBFileStream::ReleaseRegionInProcess(int64_t Offset, int64_t LockLength) {
  return File().ReleaseInProcess(Offset, LockLength);
}

// All streams of the file share one count, and closing a stream does not lower it, so each
// increment needs its own decrement.
int32_t TKDBFileStream::ExclusiveIncSessionCount() {
  return File().ExclusiveIncSessionCount();
}

void TKDBFileStream::ExclusiveDecSessionCount() {
  File().ExclusiveDecSessionCount();
}

// Must come before the first exclusive read or write lock: until the count is set, every index is
// out of range and those calls return false.
void TKDBFileStream::ExclusiveSetReadWriteLockCount(int32_t Count) {
  File().ExclusiveSetReadWriteLockCount(Count);
}

// False covers both a wait that failed and an index out of range; a closed stream throws instead.
bool TKDBFileStream::ExclusiveReadLock(int32_t LockIndex, uint32_t WaitTimeout) {
  return File().ExclusiveReadLock(LockIndex, WaitTimeout);
}

bool TKDBFileStream::ExclusiveReadUnlock(int32_t LockIndex) {
  return File().ExclusiveReadUnlock(LockIndex);
}

bool TKDBFileStream::ExclusiveWriteLock(int32_t LockIndex, uint32_t WaitTimeout) {
  return File().ExclusiveWriteLock(LockIndex, WaitTimeout);
}

bool TKDBFileStream::ExclusiveWriteUnlock(int32_t LockIndex) {
  return File().ExclusiveWriteUnlock(LockIndex);
}

// The row stays locked after this stream closes if the file has other users, so the holder should
// unlock it first.
bool TKDBFileStream::ExclusiveLockRow(int32_t RowNumber) {
  return File().ExclusiveLockRow(RowNumber);
}

bool TKDBFileStream::ExclusiveUnlockRow(int32_t RowNumber) {
  return File().ExclusiveUnlockRow(RowNumber);
}

}  // namespace kdb
