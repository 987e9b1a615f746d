// The local store manager: store lock and folder, the file list with backup and update
// headers, one transfer at a time, and copies, renames and deletes inside the folder.
#include "engine/local/kdblocal_store.h"

#include <algorithm>
#include <vector>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_chars.h"
#include "engine/base/kdbstring_collation.h"

namespace kdb {

namespace {

// A header that does not hold together: the file is listed as a plain file.
class EForeignHeader : public Exception {
 public:
  using Exception::Exception;
};

constexpr int32_t DigestSize = 16;

}  // namespace

TKDBLocalStoreManager::TKDBLocalStoreManager(TKDBStore* StoreToManage, TKDBFileManager* FileManagerToUse,
                                             TKDBStoreSessionServices* SessionManagerToUse)
    : FSessionManager(SessionManagerToUse), FStore(StoreToManage), FFileManager(FileManagerToUse) {}

TKDBLocalStoreManager::~TKDBLocalStoreManager() {
  if (!FOpened) return;
  try {
    Close(true);
  } catch (...) {
    // Already logged by Close; a destructor cannot report it.
  }
}

KString TKDBLocalStoreManager::GetStorePath() {
  KString path = TrimBlanksAndLineBreaks(FStore->ReadPath());
  if (IsRelativePath(path))
    path = AddTrailingBackslash(FSessionManager->ReadStoreSettings().ReadConfigPath()) + path;
  return RemoveTrailingBackslash(path);
}

KString TKDBLocalStoreManager::FilePath(const KString& FileName) {
  CheckFileName(FileName);
  return AddTrailingBackslash(GetStorePath()) + FileName;
}

void TKDBLocalStoreManager::CheckFileName(const KString& FileName) {
  // A store is one flat folder: a name that climbs out of it or into a sub-folder would let a
  // statement read, overwrite or delete files the store does not hold.
  if (FileName.empty() || FileName == u"." || FileName == u".." || FileName.find(u'/') != KString::npos)
    throw EKDBException(
        1306, FormatText(u"Error with the %s %s (%s)",
                         {u"store", FStore->ReadName(), u"The file name " + FileName + u" is not valid"}));
}

// ---- Locks, open and close -------------------------------------------------------------------

bool TKDBLocalStoreManager::LockStore(TKDBLockType StoreLockType) {
  if (StoreLockType == ltNone) return false;
  return FSessionManager->ReadConfigLockManager().LockObject(FStore, StoreLockType, -1);
}

void TKDBLocalStoreManager::UnlockStore(TKDBLockType StoreLockType) {
  if (StoreLockType == ltNone) return;
  FSessionManager->ReadConfigLockManager().UnlockObject(FStore, StoreLockType);
}

void TKDBLocalStoreManager::Open(TKDBLockType StoreLockType) {
  // A store altered into a remote one keeps the manager its session made while it was local:
  // it must not go on serving the old folder.
  if (FStore->ReadStoreType() == 2)
    throw EKDBException(1306, FormatText(u"Error with the %s %s (%s)",
                                         {u"store", FStore->ReadName(), u"A remote store is not available"}));
  bool locked = LockStore(StoreLockType);
  if (!FOpened) {
    try {
      CreateStorePath();
      TKDBStoreManager::Open(StoreLockType);
    } catch (...) {
      if (locked) {
        try {
          UnlockStore(StoreLockType);
        } catch (...) {
          // The open's own failure is the one the caller hears of.
        }
      }
      throw;
    }
  }
  ++FUseCount;
}

void TKDBLocalStoreManager::Close(bool ForceClose) {
  if (FClosing || !FOpened) return;
  FClosing = true;
  try {
    if (FUseCount > 0) --FUseCount;
    if (ForceClose || FUseCount == 0) {
      FUseCount = 0;
      // The store is closed and unlocked even when cancelling a transfer fails: a store left
      // locked could not be opened exclusively again until the session ends.
      std::exception_ptr failure;
      try {
        CancelFileTransfers();
      } catch (...) {
        failure = std::current_exception();
      }
      TKDBStoreManager::Close(ForceClose);
      try {
        UnlockStore(FStore->Locked(ltExclusive) ? ltExclusive : ltShared);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      if (failure) std::rethrow_exception(failure);
    }
  } catch (const std::exception& E) {
    FClosing = false;
    FSessionManager->LogException(E, CloseStoreFunctionCode);
    throw;
  } catch (...) {
    FClosing = false;
    throw;
  }
  FClosing = false;
}

// ---- Errors and folder -----------------------------------------------------------------------

void TKDBLocalStoreManager::RaiseNotOpenError(const KString& OperationText) {
  throw EKDBException(402, FormatText(u"The %s %s must be open in order to perform this operation (%s)",
                                      {u"store", FStore->ReadName(), OperationText}));
}

void TKDBLocalStoreManager::RaiseReadOnlyError(const KString& OperationText) {
  throw EKDBException(403, FormatText(u"The %s %s is read-only and this operation cannot be performed (%s)",
                                      {u"store", FStore->ReadName(), OperationText}));
}

void TKDBLocalStoreManager::RaisePathError(const KString& Path) {
  throw EKDBException(401, FormatText(u"The path specified for the %s %s does not exist (%s)",
                                      {u"store", FStore->ReadName(), Path}));
}

void TKDBLocalStoreManager::CreateStorePath() {
  KString path = GetStorePath();
  if (FFileManager->PathExists(path)) return;
  // Another session or process may make the folder at the same moment: only a folder that is
  // still missing afterwards is an error.
  if (!FFileManager->CreatePath(path) && !FFileManager->PathExists(path)) RaisePathError(path);
}

// ---- Drop and rename -------------------------------------------------------------------------

void TKDBLocalStoreManager::UnderExclusiveLock(const std::function<void()>& Action) {
  bool locked = LockStore(ltExclusive);
  try {
    Action();
  } catch (...) {
    if (locked) {
      try {
        UnlockStore(ltExclusive);
      } catch (...) {
        // The action's failure is the one the caller hears of.
      }
    }
    throw;
  }
  if (locked) UnlockStore(ltExclusive);
}

void TKDBLocalStoreManager::Drop(bool KeepContents) {
  UnderExclusiveLock([&] {
    KString path = GetStorePath();
    if (FStore->ReadStoreType() != 1 || KeepContents || !FFileManager->PathExists(path)) return;
    // A store on the configuration folder itself shares it with the configuration, lock and
    // log files, and the temporary store's folder is the system's temporary folder, shared
    // with every other program: dropping such a store never takes their files.
    if (FStore->ReadTemporary() || TrimBlanksAndLineBreaks(FStore->ReadPath()).empty() ||
        path == RemoveTrailingBackslash(FSessionManager->ReadStoreSettings().ReadConfigPath()))
      return;
    // Only the files of the folder go, whether their headers can be read or not; a folder that
    // still holds anything else (a sub-folder) stays.
    TKDBStringsList names;
    FFileManager->GetFileNames(AddTrailingBackslash(path) + u"*.*", true, names);
    for (int32_t index = 0; index < names.ReadCount(); ++index)
      FFileManager->DeleteFile(AddTrailingBackslash(path) + names.ReadStrings(index));
    FFilesList->Clear();
    FFileManager->DeletePath(path);
  });
}

void TKDBLocalStoreManager::Rename(const KString& NewName) {
  UnderExclusiveLock([&] { FStore->WriteName(NewName); });
}

// ---- Listing ---------------------------------------------------------------------------------

void TKDBLocalStoreManager::RefreshFiles(const KString& FilesToList) {
  FFilesList->Clear();
  if (FilesToList.empty()) return;  // no mask, no files
  TKDBStringsList names;
  FFileManager->GetFileNames(FilePath(FilesToList), true, names);
  for (int32_t index = 0; index < names.ReadCount(); ++index) {
    auto entry = std::make_unique<TKDBStoreFile>();
    entry->WriteName(names.ReadStrings(index));
    try {
      ReadFileDescription(*entry);
    } catch (const Exception&) {
      continue;  // cannot be opened or read: not listed
    }
    FFilesList->AddStoreFile(std::move(entry));
  }
}

void TKDBLocalStoreManager::ReadFileDescription(TKDBStoreFile& StoreFile) {
  const TKDBEngineManagerSettings& settings = FSessionManager->ReadStoreSettings();
  KString extension = ExtractFileExtension(StoreFile.ReadName());
  bool backup = EqualsIgnoreCase(extension, settings.ReadBackupExtension());
  bool update = !backup && EqualsIgnoreCase(extension, settings.ReadUpdateExtension());
  std::unique_ptr<TKDBFileStream> file = FFileManager->OpenFile(FilePath(StoreFile.ReadName()), {foReadOnly});
  bool plain = !backup && !update;
  if (!plain) {
    try {
      ReadFileHeader(*file, StoreFile, backup);
    } catch (const Exception&) {
      plain = true;  // what was read stays; the entry is a plain file
    }
  }
  if (plain) {
    StoreFile.WriteFileType(StoreFileTypePlain);
    StoreFile.WriteCreatedOn(file->ReadCreated());
    StoreFile.WriteModifiedOn(file->ReadModified());
    StoreFile.WriteSize(file->FetchSize());
  }
  file->Close();
}

void TKDBLocalStoreManager::ReadFileHeader(TKDBFileStream& File, TKDBStoreFile& StoreFile, bool Backup) {
  const TKDBEngineManagerSettings& settings = FSessionManager->ReadStoreSettings();
  KString invalid = Backup ? u"Invalid backup file" : u"Invalid update file";
  auto check = [&](bool Holds) {
    if (!Holds) throw EForeignHeader(invalid);
  };
  // Every count and size comes from a file that may be anyone's: each is checked against the
  // bytes that are really there before anything is allocated or skipped.
  const int64_t fileSize = File.FetchSize();
  File.WritePosition(0);
  int32_t headerSize = 0;
  check(File.ReadInteger(headerSize) == 4);
  check(headerSize >= DigestSize && headerSize <= fileSize - 4);
  // The signature first: a header of another engine is not read any further.
  TKDBBytes digestBytes(DigestSize);
  check(File.Read(digestBytes, 0, DigestSize) == DigestSize);
  TKDBDigest digest;
  digest.Read(digestBytes.data());
  check(digest.Compare(settings.ReadSignatureDigest()));

  TKDBMemoryStream header(settings.ReadCharacterSet());
  const int32_t rest = headerSize - DigestSize;
  header.WriteSize(rest);
  header.WritePosition(0);
  check(rest == 0 || File.Read(header.ReadMemory(), rest) == rest);
  auto need = [&](int32_t Bytes) { check(header.RemainingSize() >= Bytes); };
  auto readString = [&](KString& Value) {
    need(4);
    header.ReadString(Value);
  };

  StoreFile.WriteFileType(Backup ? StoreFileTypeBackup : StoreFileTypeUpdate);
  StoreFile.WriteSize(fileSize);
  StoreFile.WriteModifiedOn(File.ReadModified());
  KString text;
  readString(text);
  StoreFile.WriteDescription(text);
  readString(text);
  StoreFile.WriteDatabaseName(text);
  readString(text);
  StoreFile.WriteDatabasePath(text);
  need(8);
  StoreFile.WriteCreatedOn(header.ReadLargeInt());
  readString(text);
  StoreFile.WriteCreatedBy(text);
  need(4);
  StoreFile.WriteCompressionLevel(header.ReadInteger());
  if (Backup) {
    need(1 + 4);
    StoreFile.WriteIncludesCatalog(header.ReadBoolean());
    // Wide: a stored size near the bottom of the range must not wrap when the version is taken off.
    int64_t catalogSize = header.ReadInteger();
    if (StoreFile.ReadIncludesCatalog()) {
      need(8);
      StoreFile.WriteCatalogVersion(header.ReadCurrency());
      catalogSize -= 8;
    }
    check(catalogSize >= 0 && catalogSize <= header.RemainingSize());
    header.Seek(catalogSize, orCurrent);
  }
  need(4);
  int32_t numTables = header.ReadInteger();
  // A table entry takes at least its name's count and two (backup: three) numbers.
  const int64_t entrySize = 4 + (Backup ? 4 : 0) + 8 + 8;
  if (numTables < 0 || numTables > MaximumHeaderTables || numTables * entrySize > header.RemainingSize()) {
    StoreFile.WriteNumTables(0);
    check(false);
  }
  StoreFile.WriteNumTables(numTables);
  for (int32_t index = 0; index < numTables; ++index) {
    KString name;
    readString(name);
    need(static_cast<int32_t>(entrySize - 4));
    if (Backup) header.ReadInteger();  // the table's structure checksum
    header.ReadLargeInt();             // where its data starts
    int64_t size = header.ReadLargeInt();
    StoreFile.WriteTables(index, name + u"\t" + IntToKStr(size));
  }
}

// ---- Transfers -------------------------------------------------------------------------------

void TKDBLocalStoreManager::FreeFileStream() {
  std::unique_ptr<TKDBFileStream> stream = std::move(FFileStream);
  if (stream) stream->Close();
}

void TKDBLocalStoreManager::CancelFileTransfers() {
  if (FReading)
    CancelReadFile();
  else if (FWriting)
    CancelWriteFile();
}

int64_t TKDBLocalStoreManager::BeginReadFile(const KString& FileToRead) {
  CancelFileTransfers();
  FFileStream = FFileManager->OpenFile(FilePath(FileToRead), {foReadOnly});
  FReading = true;
  return FFileStream->FetchSize();
}

int32_t TKDBLocalStoreManager::ReadFile(TKDBMemoryStream& DestStream, int32_t BytesToRead) {
  if (!FReading || !FFileStream || BytesToRead <= 0) return 0;
  int64_t left = std::max<int64_t>(FFileStream->FetchSize() - FFileStream->FetchPosition(), 0);
  int32_t count = static_cast<int32_t>(std::min<int64_t>(BytesToRead, left));
  if (count == 0) return 0;
  TKDBBytes buffer(static_cast<size_t>(count));
  int32_t read = FFileStream->Read(buffer, 0, count);
  if (read <= 0) return 0;
  return DestStream.Write(buffer, 0, read);
}

void TKDBLocalStoreManager::CancelReadFile() {
  FReading = false;
  FreeFileStream();
}

void TKDBLocalStoreManager::EndReadFile() {
  FReading = false;
  FreeFileStream();
}

void TKDBLocalStoreManager::BeginWriteFile(const KString& FileToWrite) {
  CancelFileTransfers();
  KString target = FilePath(FileToWrite);
  FFileStream = CreatePart();
  FWriteTarget = target;
  FWriting = true;
}

int32_t TKDBLocalStoreManager::WriteFile(TKDBMemoryStream& SourceStream, int32_t BytesToWrite) {
  if (!FWriting || !FFileStream || BytesToWrite <= 0) return 0;
  int32_t count = std::min(BytesToWrite, std::max(SourceStream.RemainingSize(), 0));
  if (count == 0) return 0;
  TKDBBytes buffer(static_cast<size_t>(count));
  count = SourceStream.Read(buffer, 0, count);
  int32_t written = FFileStream->Write(buffer, 0, count);
  return std::max(written, 0);
}

void TKDBLocalStoreManager::EndWriteFile() {
  if (!FFileStream) {
    FWriting = false;
    return;
  }
  KString part;
  try {
    FFileStream->Flush();
    part = FFileStream->ReadFileName();
    FFileStream->Close();
    FFileStream.reset();
    PutPartInPlace(part, FWriteTarget);
  } catch (...) {
    // The file was not written: what is left of it goes, the target stays as it was. Once
    // closed the part is no longer the stream's: it goes by its name.
    CancelWriteFile();
    if (!part.empty()) DeletePart(part);
    throw;
  }
  FWriting = false;
}

void TKDBLocalStoreManager::CancelWriteFile() {
  FWriting = false;
  if (!FFileStream) return;
  DiscardPart(FFileStream);
}

// ---- Part files --------------------------------------------------------------------------------

KString TKDBLocalStoreManager::NewPartPath(const KString& Prefix) {
  const KString extension(PartExtension);
  return FilePath(GetUniqueFileRoot(Prefix, extension) + extension);
}

std::unique_ptr<TKDBFileStream> TKDBLocalStoreManager::CreatePart() {
  return FFileManager->CreateFile(NewPartPath(u"Part"), {foExclusive});
}

void TKDBLocalStoreManager::DiscardPart(std::unique_ptr<TKDBFileStream>& Part) {
  KString name = Part->ReadFileName();
  try {
    Part->Close();
  } catch (...) {
    // Being thrown away: a failed close changes nothing.
  }
  Part.reset();
  DeletePart(name);
}

void TKDBLocalStoreManager::DeletePart(const KString& PartPath) noexcept {
  try {
    if (FFileManager->FileExists(PartPath, {})) FFileManager->DeleteFile(PartPath);
  } catch (...) {
    // A part file left over is harmless: it never carries a target's name.
  }
}

void TKDBLocalStoreManager::PutPartInPlace(const KString& PartPath, const KString& TargetPath) {
  // An existing target swaps names with the new file in one step, so the name holds the old
  // file or the new one at every moment, also across a crash; the old one then goes under the
  // part name. A target moved aside first would leave no file under the name for a moment.
  if (FFileManager->FileExists(TargetPath, {})) {
    FFileManager->ExchangeFiles(PartPath, TargetPath);
    FFileManager->FlushPath(GetStorePath());
    DeletePart(PartPath);
    return;
  }
  FFileManager->RenameFile(PartPath, TargetPath);
  FFileManager->FlushPath(GetStorePath());
}

// ---- Files inside the folder -----------------------------------------------------------------

void TKDBLocalStoreManager::CopyFile(const KString& FileToCopy, const KString& NewFileName) {
  const KString sourcePath = FilePath(FileToCopy);
  const KString targetPath = FilePath(NewFileName);
  // Onto itself the copy would replace the file by what it is still reading.
  if (EqualsIgnoreCase(sourcePath, targetPath))
    FSessionManager->RaiseStoreObjectWriteError(FStore, NewFileName);
  std::unique_ptr<TKDBFileStream> source = FFileManager->OpenFile(sourcePath, {foReadOnly});
  // The copy grows in a part file and takes the target's name only when it is whole and on
  // disk: a stopped, failed or killed copy never leaves a part under the target's name, and an
  // existing target stays as it was until then.
  std::unique_ptr<TKDBFileStream> part = CreatePart();
  bool continueCopy = true;
  try {
    FSessionManager->CopyFileStatusMessage(0, FStore, NewFileName);
    FSessionManager->StartProgress();
    try {
      std::vector<uint8_t> buffer(CopyBufferSize);
      const int64_t total = source->FetchSize();
      int64_t copied = 0;
      while (continueCopy && copied < total) {
        int32_t wanted = static_cast<int32_t>(std::min<int64_t>(CopyBufferSize, total - copied));
        int32_t read = source->Read(buffer.data(), wanted);
        if (read <= 0) FSessionManager->RaiseStoreObjectReadError(FStore, FileToCopy);
        copied += read;
        continueCopy = FSessionManager->CheckProgressInterval(static_cast<int32_t>(copied * 100 / total));
        if (part->Write(buffer.data(), read) != read)
          FSessionManager->RaiseStoreObjectWriteError(FStore, NewFileName);
      }
      if (continueCopy) {
        part->Flush();
        KString partPath = part->ReadFileName();
        part->Close();
        part.reset();
        PutPartInPlace(partPath, targetPath);
      }
    } catch (...) {
      FSessionManager->EndProgress();
      throw;
    }
    FSessionManager->EndProgress();
  } catch (...) {
    if (part) DiscardPart(part);
    source.reset();
    try {
      FSessionManager->CopyFileStatusMessage(1, FStore, FileToCopy);
    } catch (...) {
      // The copy's own failure is the one the caller hears of.
    }
    throw;
  }
  source->Close();
  if (part) DiscardPart(part);  // stopped through the progress event
  FSessionManager->CopyFileStatusMessage(continueCopy ? 2 : 1, FStore, FileToCopy);
}

void TKDBLocalStoreManager::RenameFile(const KString& FileToRename, const KString& NewFileName) {
  FFileManager->RenameFile(FilePath(FileToRename), FilePath(NewFileName));
}

void TKDBLocalStoreManager::DeleteFile(const KString& FileToDelete) {
  KString path = FilePath(FileToDelete);
  if (FFileManager->FileExists(path, {})) FFileManager->DeleteFile(path);
}

KString TKDBLocalStoreManager::GetUniqueFileRoot(const KString& Prefix, const KString& FileExt) {
  KString root = Environment->ReadComputerName() + IntToKStr(Environment->ReadProcessID()) +
                 IntToKStr(Environment->ReadThreadID()) + IntToKStr(Environment->ReadTickCount());
  for (int64_t counter = 1;; ++counter) {
    KString result = MakeValidObjectName(root + Prefix + IntToKStr(counter));
    if (!FFileManager->FileExists(FilePath(result + FileExt), {})) return result;
  }
}

}  // namespace kdb
