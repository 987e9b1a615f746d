// The file manager: the sorted registry of one storage kind's files, the create, open, close,
// rename and delete protocol that keeps one file object per name, file queries, statistics and
// the engine errors of the file layer (code 600).
#include <algorithm>
#include <exception>

#include "engine/base/kdberror.h"
#include "engine/base/kdbfilemgr.h"

namespace kdb {

namespace {

// Holds the registry lock for a scope: the writer's side when Writing, else a reader's.
template <bool Writing>
class TRegistryGuard {
 public:
  explicit TRegistryGuard(TKDBReadWriteLock& Lock) : FLock(Lock) {
    if (Writing)
      FLock.EnterWrite(InfiniteWait);
    else
      FLock.EnterRead(InfiniteWait);
  }
  ~TRegistryGuard() {
    if (Writing)
      FLock.LeaveWrite();
    else
      FLock.LeaveRead();
  }
  TRegistryGuard(const TRegistryGuard&) = delete;
  TRegistryGuard& operator=(const TRegistryGuard&) = delete;

 private:
  TKDBReadWriteLock& FLock;
};
using TRegistryReadGuard = TRegistryGuard<false>;
using TRegistryWriteGuard = TRegistryGuard<true>;

// Keeps the first failure of a series of steps that must all run.
class TFirstFailure {
 public:
  template <typename Step>
  void Run(Step&& Do) {
    try {
      Do();
    } catch (...) {
      if (!FFailure) FFailure = std::current_exception();
    }
  }
  bool Failed() const { return static_cast<bool>(FFailure); }
  void Raise() {
    if (FFailure) std::rethrow_exception(FFailure);
  }

 private:
  std::exception_ptr FFailure;
};

}  // namespace

TKDBFileManager::TKDBFileManager() = default;

TKDBFileManager::~TKDBFileManager() {
  for (auto* files : {&FFiles, &FRetiredFiles}) {
    for (std::unique_ptr<TKDBFile>& file : *files) file->DetachStreams();
    files->clear();
  }
}

int32_t TKDBFileManager::ReadNumFiles() {
  TRegistryReadGuard guard(FFilesLock);
  return static_cast<int32_t>(FFiles.size());
}

TKDBFile* TKDBFileManager::ReadFiles(int32_t Index) {
  TRegistryReadGuard guard(FFilesLock);
  if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size())
    throw ERangeError(std::string_view("File index out of range"));
  return FFiles[static_cast<size_t>(Index)].get();
}

bool TKDBFileManager::GetExclusiveFileAccess() {
  return true;
}
bool TKDBFileManager::GetVirtualOnly() {
  return true;
}
bool TKDBFileManager::GetCaseInsensitive() {
  return true;
}
int64_t TKDBFileManager::GetMaximumLockedFileSize() {
  return 2000000000;
}
int64_t TKDBFileManager::GetMaximumFileSize() {
  return 2000000000;
}
int32_t TKDBFileManager::GetFileBufferBlockSize(KStringView) {
  return 4096;
}
int64_t TKDBFileManager::GetMaximumFileBufferSize(KStringView) {
  return 8388608;
}
int32_t TKDBFileManager::GetFileBufferFlushAge(KStringView) {
  return 120;
}
bool TKDBFileManager::GetFileBufferFlushDisk(KStringView) {
  return false;
}

std::unique_ptr<TKDBFileStream> TKDBFileManager::CreateFileStream(TKDBFile* FileToUse) {
  return std::make_unique<TKDBFileStream>(FileToUse);
}

namespace {

[[noreturn]] void ThrowFileManagerError(const KString& Msg) {
  throw EKDBException(600, FormatText(u"File manager error (%s)", {Msg}));
}

}  // namespace

void TKDBFileManager::RaiseFileManagerError(const KString& Msg) {
  ThrowFileManagerError(Msg);
}

// Each of these raises through RaiseFileManagerError; an override of it that returns still
// gets the error raised.

void TKDBFileManager::RaiseCreateFileError(const KString& FileName, const KString& OSMessage) {
  KString message = FormatText(u"Cannot create file %s (OS Error: %s)", {FileName, OSMessage});
  RaiseFileManagerError(message);
  ThrowFileManagerError(message);
}

void TKDBFileManager::RaiseOpenFileError(const KString& FileName, const KString& OSMessage) {
  KString message = FormatText(u"Cannot open file %s (OS Error: %s)", {FileName, OSMessage});
  RaiseFileManagerError(message);
  ThrowFileManagerError(message);
}

void TKDBFileManager::RaiseAccessDeniedError(const KString& FileName) {
  KString message = FormatText(u"Access denied to the file %s", {FileName});
  RaiseFileManagerError(message);
  ThrowFileManagerError(message);
}

void TKDBFileManager::RaiseFileNotFoundError(const KString& FileName) {
  KString message = FormatText(u"File %s not found", {FileName});
  RaiseFileManagerError(message);
  ThrowFileManagerError(message);
}

void TKDBFileManager::RaiseRenameFileError(const KString& FileName, const KString& NewFileName,
                                           const KString& OSMessage) {
  KString message =
      FormatText(u"Cannot rename the file %s to %s (OS Error: %s)", {FileName, NewFileName, OSMessage});
  RaiseFileManagerError(message);
  ThrowFileManagerError(message);
}

void TKDBFileManager::RaiseDeleteFileError(const KString& FileName, const KString& OSMessage) {
  KString message = FormatText(u"Cannot delete the file %s (OS Error: %s)", {FileName, OSMessage});
  RaiseFileManagerError(message);
  ThrowFileManagerError(message);
}

void TKDBFileManager::Initialize() {
  FExclusiveFileAccess = GetExclusiveFileAccess();
  FVirtualOnly = GetVirtualOnly();
  FCaseInsensitive = GetCaseInsensitive();
  FMaximumLockedFileSize = GetMaximumLockedFileSize();
  FMaximumFileSize = GetMaximumFileSize();
}

void TKDBFileManager::Reset() {
  TFirstFailure failure;
  {
    TRegistryWriteGuard guard(FFilesLock);
    std::vector<std::unique_ptr<TKDBFile>> files = std::move(FFiles);
    FFiles.clear();
    for (std::unique_ptr<TKDBFile>& file : files) {
      file->DetachStreams();
      failure.Run([&] { file->Close(true); });
      // A temporary file ends with its last user, and this is the end of every user.
      if (file->ReadFileOptions().Contains(foTemporary)) failure.Run([&] { file->Delete(); });
      file.reset();
    }
    // Retired files are closed only: their names hold other files now.
    std::vector<std::unique_ptr<TKDBFile>> retired = std::move(FRetiredFiles);
    FRetiredFiles.clear();
    for (std::unique_ptr<TKDBFile>& file : retired) {
      file->DetachStreams();
      failure.Run([&] { file->Close(true); });
      file.reset();
    }
  }
  failure.Raise();
}

bool TKDBFileManager::NameMatches(KStringView FileName, KStringView Mask) const {
  return MatchesMask(FileName, Mask, 0, !FCaseInsensitive);
}

void TKDBFileManager::GetFileNames(KStringView Mask, bool IncludeExtensions, TKDBStringsList& FileNames) {
  TRegistryReadGuard guard(FFilesLock);
  for (const std::unique_ptr<TKDBFile>& file : FFiles) {
    const KString& name = file->FFileName;
    if (!NameMatches(name, Mask)) continue;
    KString shortName = ExtractFileName(name);
    FileNames.Add(IncludeExtensions ? shortName : RemoveFileExtension(shortName, u""));
  }
}

void TKDBFileManager::GetAllFileIOStatistics(TKDBIOStatisticsArray& Statistics) {
  TRegistryReadGuard guard(FFilesLock);
  Statistics.clear();
  Statistics.resize(FFiles.size());
  for (size_t index = 0; index < FFiles.size(); ++index) FFiles[index]->GetStatistics(Statistics[index]);
}

void TKDBFileManager::GetFileIOStatistics(KStringView Mask, TKDBIOStatistics& Statistics) {
  Statistics = TKDBIOStatistics{};
  Statistics.FileName = KString(Mask);
  TRegistryReadGuard guard(FFilesLock);
  for (const std::unique_ptr<TKDBFile>& file : FFiles) {
    if (!NameMatches(file->FFileName, Mask)) continue;
    TKDBIOStatistics one;
    file->GetStatistics(one);
    Statistics.MaxBuffers += one.MaxBuffers;
    Statistics.Hits += one.Hits;
    Statistics.Misses += one.Misses;
    Statistics.Reads += one.Reads;
    Statistics.BytesRead += one.BytesRead;
    Statistics.Writes += one.Writes;
    Statistics.BytesWritten += one.BytesWritten;
    Statistics.AllocatedBuffers += one.AllocatedBuffers;
    Statistics.DirtyBuffers += one.DirtyBuffers;
    Statistics.Flushes += one.Flushes;
  }
  Statistics.HitRatio = CalculateHitRatio(Statistics.Hits, Statistics.Misses);
  Statistics.AvgRead = CalculateAverage(Statistics.BytesRead, Statistics.Reads);
  Statistics.AvgWrite = CalculateAverage(Statistics.BytesWritten, Statistics.Writes);
}

bool TKDBFileManager::FileExists(KStringView FileName, TKDBFileOptions) {
  TRegistryReadGuard guard(FFilesLock);
  int32_t position;
  return FindFile(FileName, position);
}

int64_t TKDBFileManager::FileCreation(KStringView FileName, TKDBFileOptions) {
  TRegistryReadGuard guard(FFilesLock);
  int32_t position;
  return FindFile(FileName, position) ? FFiles[static_cast<size_t>(position)]->ReadFileCreated() : 0;
}

int64_t TKDBFileManager::FileModification(KStringView FileName, TKDBFileOptions) {
  TRegistryReadGuard guard(FFilesLock);
  int32_t position;
  return FindFile(FileName, position) ? FFiles[static_cast<size_t>(position)]->ReadFileModified() : 0;
}

int64_t TKDBFileManager::FileSize(KStringView FileName, TKDBFileOptions) {
  TRegistryReadGuard guard(FFilesLock);
  int32_t position;
  return FindFile(FileName, position) ? FFiles[static_cast<size_t>(position)]->ReadFileSize() : 0;
}

bool TKDBFileManager::PathExists(KStringView) {
  return true;
}
bool TKDBFileManager::CreatePath(KStringView) {
  return true;
}
bool TKDBFileManager::DeletePath(KStringView) {
  return true;
}
void TKDBFileManager::FlushPath(KStringView) {}

// File names change only under the registry's write lock, so the caller's registry lock is
// enough to read them here.
bool TKDBFileManager::FindFile(KStringView Value, int32_t& IndexPos) {
  int32_t low = 0;
  int32_t high = static_cast<int32_t>(FFiles.size()) - 1;
  while (low <= high) {
    int32_t middle = low + (high - low) / 2;
    const KString& name = FFiles[static_cast<size_t>(middle)]->FFileName;
    int32_t order = FCaseInsensitive ? CompareIgnoreCase(name, Value) : CompareCaseSensitive(name, Value);
    if (order == 0) {
      IndexPos = middle;
      return true;
    }
    if (order < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  IndexPos = low;
  return false;
}

int32_t TKDBFileManager::IndexOfFile(const TKDBFile* File) const {
  for (size_t index = 0; index < FFiles.size(); ++index)
    if (FFiles[index].get() == File) return static_cast<int32_t>(index);
  return -1;
}

void TKDBFileManager::RemoveAt(int32_t Index) {
  std::unique_ptr<TKDBFile> file = std::move(FFiles[static_cast<size_t>(Index)]);
  FFiles.erase(FFiles.begin() + Index);
  file->DetachStreams();
}

// Streams made here must not be freed while the write lock is held (freeing one takes it), so
// the registry makes room before the new file runs and nothing after that can fail.
std::unique_ptr<TKDBFileStream> TKDBFileManager::CreateFile(KStringView Value, TKDBFileOptions AOptions) {
  TRegistryWriteGuard guard(FFilesLock);
  RetireReplacedFile(Value);
  CloseParkedStreams(Value);
  int32_t position;
  if (FindFile(Value, position)) {
    TKDBFile* file = FFiles[static_cast<size_t>(position)].get();
    if (file->ReadUseCount() > 0) RaiseAccessDeniedError(KString(Value));
    file->WriteFileOptions(AOptions);
    return file->CreateNew();
  }
  std::unique_ptr<TKDBFile> file = CreateFileObject(Value, AOptions);
  FFiles.reserve(FFiles.size() + 1);
  std::unique_ptr<TKDBFileStream> stream = file->CreateNew();
  FFiles.insert(FFiles.begin() + position, std::move(file));
  return stream;
}

std::unique_ptr<TKDBFileStream> TKDBFileManager::OpenFile(KStringView Value, TKDBFileOptions AOptions) {
  TRegistryWriteGuard guard(FFilesLock);
  // A new user attaches to the file the name holds now, never to one that was replaced.
  RetireReplacedFile(Value);
  if (AOptions.Contains(foExclusive)) CloseParkedStreams(Value);
  int32_t position;
  if (FindFile(Value, position)) {
    TKDBFile* file = FFiles[static_cast<size_t>(position)].get();
    if (file->ReadUseCount() <= 0) {
      file->WriteFileOptions(AOptions);
    } else if (file->ReadFileOptions().Contains(foExclusive) || AOptions.Contains(foExclusive)) {
      RaiseAccessDeniedError(KString(Value));
    }
    return file->Open();
  }
  if (FVirtualOnly) RaiseFileNotFoundError(KString(Value));
  std::unique_ptr<TKDBFile> file = CreateFileObject(Value, AOptions);
  FFiles.reserve(FFiles.size() + 1);
  std::unique_ptr<TKDBFileStream> stream = file->Open();
  FFiles.insert(FFiles.begin() + position, std::move(file));
  return stream;
}

void TKDBFileManager::CloseStream(TKDBFileStream& Stream) {
  TRegistryWriteGuard guard(FFilesLock);
  TKDBFile* file = Stream.FFileObject.exchange(nullptr);
  if (file == nullptr) return;  // the manager freed the file meanwhile
  file->DetachStream(&Stream);
  CloseFile(file);
}

void TKDBFileManager::ParkStream(TKDBFileStream& Stream, bool Parked) {
  TRegistryWriteGuard guard(FFilesLock);
  Stream.FParked = Parked && Stream.FFileObject.load() != nullptr;
}

bool TKDBFileManager::DetachParkedStream(TKDBFile* File) {
  TKDBFileStream* parked = nullptr;
  {
    TKDBSectionGuard section(File->FFileSection);
    for (TKDBFileStream* stream : File->FStreams)
      if (stream->FParked) parked = stream;
  }
  if (parked == nullptr) return false;
  // The holder does not touch a parked stream, so it can be cut loose from here.
  parked->FParked = false;
  parked->FFileObject.store(nullptr);
  File->DetachStream(parked);
  return true;
}

void TKDBFileManager::CloseParkedStreams(KStringView Value) {
  int32_t position;
  while (FindFile(Value, position)) {
    TKDBFile* file = FFiles[static_cast<size_t>(position)].get();
    if (!DetachParkedStream(file)) return;
    // A failed close (buffered blocks that could not be written) keeps the file's use.
    try {
      CloseFile(file);
    } catch (...) {
      return;
    }
  }
}

void TKDBFileManager::RetireReplacedFile(KStringView Value) {
  int32_t position;
  if (!FindFile(Value, position)) return;
  TKDBFile* file = FFiles[static_cast<size_t>(position)].get();
  const uint64_t held = file->ReadIdentity();
  if (held == 0 || held == FileIdentity(file->ReadFileName())) return;
  FRetiredFiles.push_back(std::move(FFiles[static_cast<size_t>(position)]));
  FFiles.erase(FFiles.begin() + position);
  // Parked streams end here (their holders open the name afresh); a file no one uses any more
  // (kept open by exclusive access) goes at once.
  try {
    while (DetachParkedStream(file))
      if (CloseRetiredFile(file, false)) return;
    if (file->ReadUseCount() == 0) CloseRetiredFile(file, true);
  } catch (...) {
    // Kept retired, for Reset to close again; the name is free for the caller either way.
  }
}

bool TKDBFileManager::CloseRetiredFile(TKDBFile* File, bool ForceClose) {
  auto found =
      std::find_if(FRetiredFiles.begin(), FRetiredFiles.end(),
                   [File](const std::unique_ptr<TKDBFile>& Retired) { return Retired.get() == File; });
  if (found == FRetiredFiles.end()) return false;
  File->Close(ForceClose || File->ReadUseCount() <= 1);
  if (File->ReadUseCount() != 0) return false;
  FRetiredFiles.erase(found);
  return true;
}

// A file whose close failed (a buffered file that could not write its blocks) stays
// registered, so that later flushes and Reset try again and report, instead of its data
// being dropped here.
void TKDBFileManager::CloseFile(TKDBFile* File) {
  int32_t index = IndexOfFile(File);
  if (index < 0) {
    if (File->ReadUseCount() > 0) CloseRetiredFile(File, false);
    return;
  }
  if (File->ReadUseCount() <= 0) return;
  TFirstFailure failure;
  failure.Run([&] { File->Close(false); });
  if (File->ReadUseCount() != 0) {
    failure.Raise();
    return;
  }
  if (File->ReadFileOptions().Contains(foTemporary)) {
    // Its contents go with it: a failed flush of them is no loss.
    TFirstFailure deletion;
    deletion.Run([&] { File->Delete(); });
    RemoveAt(index);
    deletion.Raise();
    return;
  }
  if (!failure.Failed() && !FVirtualOnly && !FExclusiveFileAccess) RemoveAt(index);
  failure.Raise();
}

void TKDBFileManager::RenameFile(KStringView Value, KStringView NewFileName) {
  TRegistryWriteGuard guard(FFilesLock);
  for (KStringView name : {Value, NewFileName}) {
    RetireReplacedFile(name);
    CloseParkedStreams(name);
  }
  int32_t position;
  int32_t newPosition;
  if (FindFile(NewFileName, newPosition)) RaiseAccessDeniedError(KString(NewFileName));
  if (FindFile(Value, position)) {
    TKDBFile* file = FFiles[static_cast<size_t>(position)].get();
    if (file->ReadUseCount() != 0) RaiseAccessDeniedError(KString(Value));
    // The entry moves to the new name's place whenever the file took the name, even when the
    // rename then reports a failure (of closing its handle).
    auto resort = [&] {
      if (file->FFileName == KStringView(Value)) return;
      std::unique_ptr<TKDBFile> moved = std::move(FFiles[static_cast<size_t>(position)]);
      FFiles.erase(FFiles.begin() + position);
      FindFile(NewFileName, newPosition);
      FFiles.insert(FFiles.begin() + newPosition, std::move(moved));
    };
    try {
      file->Rename(NewFileName);
    } catch (...) {
      resort();
      throw;
    }
    resort();
    return;
  }
  if (FVirtualOnly) RaiseFileNotFoundError(KString(Value));
  CreateFileObject(Value, TKDBFileOptions{})->Rename(NewFileName);
}

void TKDBFileManager::ExchangeFiles(KStringView Value, KStringView OtherFileName) {
  {
    TRegistryWriteGuard guard(FFilesLock);
    for (KStringView name : {Value, OtherFileName}) {
      RetireReplacedFile(name);
      CloseParkedStreams(name);
    }
    bool registered = false;
    for (KStringView name : {Value, OtherFileName}) {
      int32_t position;
      if (!FindFile(name, position)) continue;
      if (FFiles[static_cast<size_t>(position)]->ReadUseCount() != 0) RaiseAccessDeniedError(KString(name));
      registered = true;
    }
    if (!registered && ExchangeFileNames(Value, OtherFileName)) return;
  }
  // Files the registry keeps (memory storage) move with their entries.
  KString spare = KString(Value) + u".Exchanging";
  RenameFile(Value, spare);
  RenameFile(OtherFileName, Value);
  RenameFile(spare, OtherFileName);
}

bool TKDBFileManager::ExchangeFileNames(KStringView, KStringView) {
  return false;
}

uint64_t TKDBFileManager::FileIdentity(KStringView) {
  return 0;
}

uint64_t TKDBFileManager::FolderChangeStamp(KStringView) {
  return 0;
}

void TKDBFileManager::DeleteFile(KStringView Value) {
  TRegistryWriteGuard guard(FFilesLock);
  RetireReplacedFile(Value);
  CloseParkedStreams(Value);
  int32_t position;
  if (FindFile(Value, position)) {
    TKDBFile* file = FFiles[static_cast<size_t>(position)].get();
    if (file->ReadUseCount() != 0) RaiseAccessDeniedError(KString(Value));
    file->Delete();
    RemoveAt(position);
    return;
  }
  if (FVirtualOnly) RaiseFileNotFoundError(KString(Value));
  CreateFileObject(Value, TKDBFileOptions{})->Delete();
}

void TKDBFileManager::FlushFiles(bool CheckAge) {
  TFirstFailure failure;
  ForEachFile([&](TKDBFile& file) { failure.Run([&] { file.Flush(CheckAge); }); });
  failure.Raise();
}

}  // namespace kdb
