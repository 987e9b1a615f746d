// Disk files through the operating-system layer: opening with share modes and the read-only
// fallback, byte-range locks, renames and deletes that turn failures into file-manager errors,
// and the buffered files whose transfers go through their block cache.
#include "engine/base/kdbosfilemgr.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <thread>
#include <typeinfo>

#include "engine/base/kdbdatetime.h"
#include "platform/os/ossystem.h"

namespace kdb {

namespace {

// The system's text for a failure: the error code's text for system errors, else the message.
KString OSMessage(const Exception& Failure) {
  if (const auto* system = dynamic_cast<const EOSError*>(&Failure))
    return os::ErrorMessage(system->ErrorCode());
  return Failure.Message();
}

os::TOSOpenOptions ToOSOptions(TKDBFileOptions Options) {
  os::TOSOpenOptions result;
  if (Options.Contains(foReadOnly)) result.Include(os::ooReadOnly);
  if (Options.Contains(foExclusive)) result.Include(os::ooExclusive);
  if (Options.Contains(foCreate)) result.Include(os::ooCreate);
  return result;
}

int64_t LocalTimeStamp(int64_t UnixTimeMs) {
  return UnixTimeMs == 0 ? 0 : UnixTimeToTimeStamp(UnixTimeMs, false);
}

}  // namespace

// ---- TKDBOSFile ------------------------------------------------------------------------------

TKDBOSFile::TKDBOSFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions)
    : TKDBFile(Owner, AFileName, AOptions) {}

TKDBOSFile::~TKDBOSFile() = default;  // the handle's destructor closes without raising

bool TKDBOSFile::HandleOpen() {
  TKDBSectionGuard guard(FFileSection);
  return FHandle != nullptr;
}

TKDBFileOptions TKDBOSFile::HandleOptions() {
  TKDBFileOptions options = ReadFileOptions();
  if (options.Contains(foLockable) && ReadFileManager()->ReadExclusiveFileAccess())
    options.Include(foExclusive);
  return options;
}

void TKDBOSFile::CloseHandle() {
  // A reader may be inside the view now, without the section: once the view is withdrawn no new
  // reader takes it, and the few inside finish their look of some words before it is unmapped.
  FHeadWatch.store(nullptr);
  while (FHeadReaders.load() != 0) std::this_thread::yield();
  FHeadView.reset();
  FHeadViewRefused = false;
  std::unique_ptr<os::TOSFile> handle = std::move(FHandle);
  if (handle) handle->Close();
}

int64_t TKDBOSFile::StorageSize() {
  if (!FHandle) RaiseLastOSError(EBADF, ReadFileName());
  return FHandle->Size();
}

int32_t TKDBOSFile::StorageRead(int64_t Offset, int32_t Count, void* Buffer) {
  if (!FHandle || Count < 0) return -1;
  return static_cast<int32_t>(FHandle->Read(Offset, Buffer, Count));
}

int32_t TKDBOSFile::StorageWrite(int64_t Offset, int32_t Count, const void* Buffer) {
  if (!FHandle || Count < 0) return -1;
  return static_cast<int32_t>(FHandle->Write(Offset, Buffer, Count));
}

void TKDBOSFile::PrepareCreate() {
  KString name = ReadFileName();
  try {
    if (FHandle)
      FHandle->SetSize(0);  // a handle kept open: creating still means starting empty
    else
      FHandle = os::TOSFile::Open(name, ToOSOptions(HandleOptions() + TKDBFileOptions{foCreate}));
  } catch (const Exception& failure) {
    ReadFileManager()->RaiseCreateFileError(name, OSMessage(failure));
  }
}

void TKDBOSFile::PrepareOpen() {
  if (FHandle) {
    // Kept open in exclusive-access mode: the read-only fallback of its opening still holds.
    if (FHandle->ReadOnly()) WriteFileOptions(ReadFileOptions() + TKDBFileOptions{foReadOnly});
    return;
  }
  if (ReadUseCount() != 0) return;
  KString name = ReadFileName();
  if (os::IsReadOnly(name)) WriteFileOptions(ReadFileOptions() + TKDBFileOptions{foReadOnly});
  TKDBFileOptions options = HandleOptions();
  try {
    FHandle = os::TOSFile::Open(name, ToOSOptions(options));
    return;
  } catch (const Exception& failure) {
    if (options.Contains(foReadOnly)) ReadFileManager()->RaiseOpenFileError(name, OSMessage(failure));
  }
  // Writing is refused: go on reading only, which callers find in the options.
  WriteFileOptions(ReadFileOptions() + TKDBFileOptions{foReadOnly});
  try {
    FHandle = os::TOSFile::Open(name, ToOSOptions(options + TKDBFileOptions{foReadOnly}));
  } catch (const Exception& failure) {
    ReadFileManager()->RaiseOpenFileError(name, OSMessage(failure));
  }
}

int64_t TKDBOSFile::ReadFileSize() {
  TKDBSectionGuard guard(FFileSection);
  return StorageSize();
}

void TKDBOSFile::WriteFileSize(int64_t Value) {
  TKDBSectionGuard guard(FFileSection);
  if (!FHandle) RaiseLastOSError(EBADF, ReadFileName());
  FHandle->SetSize(Value);
}

int64_t TKDBOSFile::ReadFileCreated() {
  TKDBSectionGuard guard(FFileSection);
  if (!FHandle) return 0;
  try {
    return LocalTimeStamp(FHandle->Times().Created);
  } catch (const Exception&) {
    return 0;
  }
}

int64_t TKDBOSFile::ReadFileModified() {
  TKDBSectionGuard guard(FFileSection);
  if (!FHandle) return 0;
  try {
    return LocalTimeStamp(FHandle->Times().Modified);
  } catch (const Exception&) {
    return 0;
  }
}

std::unique_ptr<TKDBFileStream> TKDBOSFile::CreateNew() {
  TKDBSectionGuard guard(FFileSection);
  PrepareCreate();
  return TKDBFile::CreateNew();
}

std::unique_ptr<TKDBFileStream> TKDBOSFile::Open() {
  TKDBSectionGuard guard(FFileSection);
  PrepareOpen();
  return TKDBFile::Open();
}

void TKDBOSFile::Close(bool ForceClose) {
  TKDBSectionGuard guard(FFileSection);
  TKDBFile::Close(ForceClose);
  if (ReadUseCount() != 0 || !FHandle) return;
  if (ForceClose || !ReadFileOptions().Contains(foLockable) || !ReadFileManager()->ReadExclusiveFileAccess())
    CloseHandle();
}

// The move comes first: when it fails the handle is still open and nothing has changed. Once
// it succeeded the file carries the new name, even when closing the handle then fails.
void TKDBOSFile::Rename(KStringView NewFileName) {
  TKDBSectionGuard guard(FFileSection);
  KString name = ReadFileName();
  try {
    os::MoveFile(name, NewFileName);
  } catch (const Exception& failure) {
    ReadFileManager()->RaiseRenameFileError(name, KString(NewFileName), OSMessage(failure));
  }
  TKDBFile::Rename(NewFileName);
  CloseHandle();
}

void TKDBOSFile::Delete() {
  TKDBSectionGuard guard(FFileSection);
  KString name = ReadFileName();
  try {
    os::DeleteFile(name);
  } catch (const Exception& failure) {
    ReadFileManager()->RaiseDeleteFileError(name, OSMessage(failure));
  }
  try {
    CloseHandle();
  } catch (const Exception&) {
    // The file is gone: nothing written through this handle can matter any more.
  }
}

void TKDBOSFile::Flush(bool) {
  TKDBSectionGuard guard(FFileSection);
  if (FHandle) FHandle->Flush();
}

int32_t TKDBOSFile::Read(int64_t Offset, int32_t Count, void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  return StorageRead(Offset, Count, Buffer);
}

int32_t TKDBOSFile::Write(int64_t Offset, int32_t Count, const void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  return StorageWrite(Offset, Count, Buffer);
}

int32_t TKDBOSFile::WriteGather(int64_t Offset, const TKDBWritePiece* Pieces, int32_t PieceCount) {
  if (PieceCount < 0) return -1;
  std::vector<os::TOSFile::TPiece> pieces(static_cast<size_t>(PieceCount));
  int64_t total = 0;
  for (int32_t index = 0; index < PieceCount; ++index) {
    if (Pieces[index].Count < 0) return -1;
    pieces[static_cast<size_t>(index)] = {Pieces[index].Bytes, Pieces[index].Count};
    total += Pieces[index].Count;
  }
  if (total > INT32_MAX) return -1;
  TKDBSectionGuard guard(FFileSection);
  if (!FHandle) return -1;
  return static_cast<int32_t>(FHandle->WriteGather(Offset, pieces.data(), PieceCount));
}

bool TKDBOSFile::PublishHeadView() {
  TKDBSectionGuard guard(FFileSection);
  if (!FHandle) return false;
  if (!FHeadView) {
    if (FHeadViewRefused) return false;
    try {
      FHeadView = FHandle->MapView(MaximumHeadLength);
    } catch (const Exception&) {
      FHeadViewRefused = true;
      return false;
    }
  }
  FHeadWatch.store(FHeadView.get());
  return true;
}

template <typename TLook>
bool TKDBOSFile::LookAtHead(TLook&& Look) {
  // A cursor looks at every operation: the open handle's view is taken without the section. A
  // reader counts itself in before it takes the view and out after its look; CloseHandle
  // withdraws the view before it waits for the count to fall to 0. Both sides' orders are
  // sequentially consistent, so either the closer sees the reader counted or the reader sees
  // no view (then it asks under the section, which the close holds).
  for (;;) {
    FHeadReaders.fetch_add(1);
    if (const os::TOSFileView* view = FHeadWatch.load()) {
      const bool result = Look(*view);
      FHeadReaders.fetch_sub(1);
      return result;
    }
    FHeadReaders.fetch_sub(1);
    if (!PublishHeadView()) return false;
  }
}

bool TKDBOSFile::ReadHead(int32_t Count, void* Buffer) {
  if (Count < 1 || Count > MaximumHeadLength) return false;
  return LookAtHead([&](const os::TOSFileView& View) { return View.Copy(0, Buffer, Count); });
}

bool TKDBOSFile::HeadMatches(int32_t Count, const void* Expected) {
  if (Count < 1 || Count > MaximumHeadLength) return false;
  return LookAtHead([&](const os::TOSFileView& View) { return View.Matches(0, Expected, Count); });
}

bool TKDBOSFile::HeadsMatch(int32_t Count, const void* Expected, TKDBFile& Other, int32_t OtherCount,
                            const void* OtherExpected) {
  if (typeid(Other) != typeid(*this)) return TKDBFile::HeadsMatch(Count, Expected, Other, OtherCount, OtherExpected);
  if (Count < 1 || Count > MaximumHeadLength || OtherCount < 1 || OtherCount > MaximumHeadLength) return false;
  auto& other = static_cast<TKDBOSFile&>(Other);
  // Other's view is made before this file's look: a look holding one view never waits for the
  // other file's section. Other's view withdrawn meanwhile answers False, which sends the caller
  // to read the headers. Each view is counted in for the length of the look (see LookAtHead).
  if (other.FHeadWatch.load() == nullptr && !other.PublishHeadView()) return false;
  return LookAtHead([&](const os::TOSFileView& View) {
    other.FHeadReaders.fetch_add(1);
    const os::TOSFileView* otherView = other.FHeadWatch.load();
    const bool result = otherView != nullptr &&
                        os::TOSFileView::BothMatch(View, Expected, Count, *otherView, OtherExpected, OtherCount);
    other.FHeadReaders.fetch_sub(1);
    return result;
  });
}

bool TKDBOSFile::Lock(int64_t Offset, int64_t LockLength) {
  if (ReadFileManager()->ReadExclusiveFileAccess()) return TKDBFile::Lock(Offset, LockLength);
  if (Offset < 0 || LockLength <= 0 || Offset > INT64_MAX - LockLength) return false;
  TKDBSectionGuard guard(FFileSection);
  return FHandle != nullptr && FHandle->LockRange(Offset, LockLength);
}

bool TKDBOSFile::Unlock(int64_t Offset, int64_t LockLength) {
  if (ReadFileManager()->ReadExclusiveFileAccess()) return TKDBFile::Unlock(Offset, LockLength);
  TKDBSectionGuard guard(FFileSection);
  return FHandle != nullptr && FHandle->UnlockRange(Offset, LockLength);
}

bool TKDBOSFile::Release(int64_t Offset, int64_t LockLength) {
  if (ReadFileManager()->ReadExclusiveFileAccess()) return TKDBFile::Release(Offset, LockLength);
  TKDBSectionGuard guard(FFileSection);
  return FHandle != nullptr && FHandle->ReleaseRange(Offset, LockLength);
}

uint64_t TKDBOSFile::ReadIdentity() {
  TKDBSectionGuard guard(FFileSection);
  return FHandle != nullptr ? FHandle->Identity() : 0;
}

// ---- TKDBOSFileManager -----------------------------------------------------------------------

std::unique_ptr<TKDBFile> TKDBOSFileManager::CreateFileObject(KStringView FileName, TKDBFileOptions Options) {
  return std::make_unique<TKDBOSFile>(this, FileName, Options);
}

void TKDBOSFileManager::GetFileNames(KStringView Mask, bool IncludeExtensions, TKDBStringsList& FileNames) {
  for (const KString& name : os::FindFiles(Mask, IncludeExtensions)) FileNames.Add(name);
}

bool TKDBOSFileManager::FileExists(KStringView FileName, TKDBFileOptions) {
  return os::FileExists(FileName);
}

int64_t TKDBOSFileManager::FileCreation(KStringView FileName, TKDBFileOptions) {
  return LocalTimeStamp(os::FileTimes(FileName).Created);
}

int64_t TKDBOSFileManager::FileModification(KStringView FileName, TKDBFileOptions) {
  return LocalTimeStamp(os::FileTimes(FileName).Modified);
}

int64_t TKDBOSFileManager::FileSize(KStringView FileName, TKDBFileOptions) {
  return os::FileSize(FileName);
}

bool TKDBOSFileManager::PathExists(KStringView Path) {
  return os::DirectoryExists(Path);
}

bool TKDBOSFileManager::CreatePath(KStringView Path) {
  if (Path.empty()) return true;
  KString path = RemoveTrailingBackslash(Path);
  if (path.empty() || os::DirectoryExists(path)) return true;
  KString parent = ExtractDirectory(path);
  if (parent == path) return true;  // a single relative name: nothing to make
  return CreatePath(parent) && os::CreateDirectory(path);
}

bool TKDBOSFileManager::DeletePath(KStringView Path) {
  if (Path.empty()) return true;
  return os::RemoveDirectory(RemoveTrailingBackslash(Path));
}

void TKDBOSFileManager::FlushPath(KStringView Path) {
  os::SyncDirectory(Path.empty() ? KStringView(u".") : Path);
}

uint64_t TKDBOSFileManager::FileIdentity(KStringView FileName) {
  return os::FileIdentity(FileName);
}

uint64_t TKDBOSFileManager::FolderChangeStamp(KStringView Path) {
  return os::FolderChangeStamp(Path);
}

bool TKDBOSFileManager::ExchangeFileNames(KStringView Value, KStringView OtherFileName) {
  try {
    os::ExchangeFiles(Value, OtherFileName);
  } catch (const Exception& failure) {
    RaiseRenameFileError(KString(Value), KString(OtherFileName), OSMessage(failure));
  }
  return true;
}

// ---- TKDBOSFileBufferManager -----------------------------------------------------------------

KString TKDBOSFileBufferManager::GetFileName() {
  return FOSFile->ReadFileName();
}

int64_t TKDBOSFileBufferManager::GetStorageSize() {
  return FOSFile->StorageSize();
}

int32_t TKDBOSFileBufferManager::ReadStorage(int64_t Offset, int32_t Count, void* Buffer) {
  return FOSFile->StorageRead(Offset, Count, Buffer);
}

int32_t TKDBOSFileBufferManager::WriteStorage(int64_t Offset, int32_t Count, const void* Buffer) {
  return FOSFile->StorageWrite(Offset, Count, Buffer);
}

int32_t TKDBOSFileBufferManager::GetBufferSize() {
  return FOSFile->ReadFileManager()->GetFileBufferBlockSize(FOSFile->ReadFileName());
}

int64_t TKDBOSFileBufferManager::GetMaxBufferSize() {
  return FOSFile->ReadFileManager()->GetMaximumFileBufferSize(FOSFile->ReadFileName());
}

int32_t TKDBOSFileBufferManager::GetBufferFlushAge() {
  return FOSFile->ReadFileManager()->GetFileBufferFlushAge(FOSFile->ReadFileName());
}

bool TKDBOSFileBufferManager::GetBufferFlushDisk() {
  return FOSFile->ReadFileManager()->GetFileBufferFlushDisk(FOSFile->ReadFileName());
}

// ---- TKDBBufferedOSFile ----------------------------------------------------------------------

TKDBBufferedOSFile::TKDBBufferedOSFile(TKDBFileManager* Owner, KStringView AFileName,
                                       TKDBFileOptions AOptions)
    : TKDBOSFile(Owner, AFileName, AOptions),
      FBufferManager(std::make_unique<TKDBOSFileBufferManager>(this)) {}

TKDBBufferedOSFile::~TKDBBufferedOSFile() {
  TKDBSectionGuard guard(FFileSection);
  if (FHandle && FBufferManager->ReadInitialized()) {
    try {
      FBufferManager->Flush();
    } catch (...) {
      // Nobody is left to tell; the manager's Reset reports such failures before freeing.
    }
  }
}

void TKDBBufferedOSFile::GetStatistics(TKDBIOStatistics& Statistics) {
  TKDBSectionGuard guard(FFileSection);
  if (FBufferManager->ReadInitialized())
    FBufferManager->GetStatistics(Statistics);
  else
    TKDBOSFile::GetStatistics(Statistics);
}

int64_t TKDBBufferedOSFile::ReadFileSize() {
  TKDBSectionGuard guard(FFileSection);
  if (FBufferManager->ReadInitialized()) return FBufferManager->ReadFileSize();
  return TKDBOSFile::ReadFileSize();
}

void TKDBBufferedOSFile::WriteFileSize(int64_t Value) {
  TKDBSectionGuard guard(FFileSection);
  bool cached = FBufferManager->ReadInitialized();
  if (cached) FBufferManager->Flush();
  TKDBOSFile::WriteFileSize(Value);
  if (cached) FBufferManager->UpdateFileSize();
}

int32_t TKDBBufferedOSFile::ReadFileFlushAge() {
  TKDBSectionGuard guard(FFileSection);
  return FBufferManager->ReadBufferFlushAge();
}

bool TKDBBufferedOSFile::ReadFileFlushDisk() {
  TKDBSectionGuard guard(FFileSection);
  return FBufferManager->ReadBufferFlushDisk();
}

// The cache is set up before the stream exists: a stream must never be freed here, because
// freeing one needs the manager's registry lock that the caller holds.
std::unique_ptr<TKDBFileStream> TKDBBufferedOSFile::CreateNew() {
  TKDBSectionGuard guard(FFileSection);
  PrepareCreate();
  FBufferManager->Reset();  // the file is empty now, whatever was cached
  FBufferManager->Initialize();
  return TKDBFile::CreateNew();
}

std::unique_ptr<TKDBFileStream> TKDBBufferedOSFile::Open() {
  TKDBSectionGuard guard(FFileSection);
  PrepareOpen();
  FBufferManager->Initialize();
  return TKDBFile::Open();
}

void TKDBBufferedOSFile::Close(bool ForceClose) {
  TKDBSectionGuard guard(FFileSection);
  bool lastUser = ForceClose || ReadUseCount() <= 1;
  if (lastUser && FHandle && FBufferManager->ReadInitialized()) {
    try {
      FBufferManager->Flush();
    } catch (...) {
      ReleaseUse(ForceClose);  // the caller's use ends; the handle and the blocks stay
      throw;
    }
  }
  TKDBOSFile::Close(ForceClose);
  if (!FHandle) FBufferManager->Reset();
}

void TKDBBufferedOSFile::Rename(KStringView NewFileName) {
  TKDBSectionGuard guard(FFileSection);
  if (FHandle && FBufferManager->ReadInitialized()) FBufferManager->Flush();
  TKDBOSFile::Rename(NewFileName);
  if (!FHandle) FBufferManager->Reset();
}

void TKDBBufferedOSFile::Delete() {
  TKDBSectionGuard guard(FFileSection);
  TKDBOSFile::Delete();
  FBufferManager->Discard();  // the file is gone, and what was cached with it
}

void TKDBBufferedOSFile::Flush(bool CheckAge) {
  TKDBSectionGuard guard(FFileSection);
  if (!FHandle || !FBufferManager->ReadInitialized()) return;
  int64_t now = CurrentTimeStamp(false);
  if (CheckAge) {
    int64_t elapsed = now - ReadFileFlushed();
    // Whole seconds, rounded; a clock set back never postpones a flush.
    if (elapsed >= 0 && (elapsed + 500) / 1000 < ReadFileFlushAge()) return;
  }
  if (FBufferManager->Flush() && FBufferManager->ReadBufferFlushDisk()) FHandle->Flush();
  SetFileFlushed(now);
}

int32_t TKDBBufferedOSFile::Read(int64_t Offset, int32_t Count, void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  if (!FHandle || !FBufferManager->ReadInitialized()) return -1;
  return FBufferManager->Read(Offset, Count, Buffer);
}

int32_t TKDBBufferedOSFile::Write(int64_t Offset, int32_t Count, const void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  // A file open for reading only refuses at once: cached, the write could never land.
  if (!FHandle || FHandle->ReadOnly() || !FBufferManager->ReadInitialized()) return -1;
  return FBufferManager->Write(Offset, Count, Buffer);
}

int32_t TKDBBufferedOSFile::WriteGather(int64_t Offset, const TKDBWritePiece* Pieces, int32_t PieceCount) {
  // The cache takes the pieces; the base's loop writes each through Write.
  return TKDBFile::WriteGather(Offset, Pieces, PieceCount);
}

// ---- TKDBBufferedOSFileManager ---------------------------------------------------------------

TKDBBufferedOSFileManager::TKDBBufferedOSFileManager() : FFlushTimer(std::make_unique<TKDBThreadTimer>()) {}

TKDBBufferedOSFileManager::~TKDBBufferedOSFileManager() {
  FFlushTimer.reset();  // its thread must not flush files that are being freed
  try {
    FlushFiles(false);
  } catch (...) {
    // Destructors never throw; owners call Reset to see failures.
  }
}

int32_t TKDBBufferedOSFileManager::GetFileBufferBlockSize(KStringView) {
  return 4096;
}

int64_t TKDBBufferedOSFileManager::GetMaximumFileBufferSize(KStringView) {
  return 8388608;
}

std::unique_ptr<TKDBFile> TKDBBufferedOSFileManager::CreateFileObject(KStringView FileName,
                                                                      TKDBFileOptions Options) {
  return std::make_unique<TKDBBufferedOSFile>(this, FileName, Options);
}

void TKDBBufferedOSFileManager::Initialize() {
  TKDBOSFileManager::Initialize();
  FFlushInterval = GetFlushInterval();
  if (!FFlushTimer) return;
  FFlushTimer->WriteEnabled(false);
  FFlushTimer->WriteOnTimer([this](TKDBBaseObject*) { FlushEvent(); });
  int64_t interval = std::clamp<int64_t>(FFlushInterval, 0, UINT32_MAX / 1000);
  FFlushTimer->WriteInterval(static_cast<uint32_t>(interval * 1000));
  FFlushTimer->WriteEnabled(interval > 0);
}

void TKDBBufferedOSFileManager::Reset() {
  if (FFlushTimer) FFlushTimer->WriteEnabled(false);
  std::exception_ptr failure;
  try {
    FlushFiles(false);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    TKDBOSFileManager::Reset();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void TKDBBufferedOSFileManager::FlushEvent() {
  try {
    FlushFiles(true);
  } catch (...) {
    // The file whose write failed keeps its blocks and refuses its next use until they land.
  }
}

}  // namespace kdb
