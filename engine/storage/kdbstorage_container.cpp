// The configuration and catalog file container: header and body I/O, change detection, the read
// and update brackets under the object's lock-file locks, and the backup copy that protects
// every rewrite. A failed rewrite restores the previous file before the failure reaches the
// caller; nothing is reported as written that did not reach the file.
#include "engine/storage/kdbstorage_container.h"

#include <algorithm>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/storage/kdbstorage_internal.h"

namespace kdb {

using namespace storage_internal;

// The header as read from a file, before it is accepted.
struct TKDBConfigObjectManager::THeaderFields {
  TKDBDigest SignatureDigest;
  int32_t CharacterSet = 0;
  bool Encrypted = false;
  TKDBDigest PasswordDigest;
  int32_t UpdateCounter = 0;
  int32_t CompressionLevel = 0;
  int32_t ConfigObjectSize = 0;
};

TKDBConfigObjectManager::TKDBConfigObjectManager(TKDBLockableConfigObject* ConfigObjectToManage,
                                                 TKDBLockManager* LockManagerToUse,
                                                 TKDBFileManager* FileManagerToUse)
    : FConfigObject(ConfigObjectToManage),
      FLockManager(LockManagerToUse),
      FFileManager(FileManagerToUse),
      FHeaderStream(ConfigObjectToManage->ReadConfigCharacterSet()),
      FConfigObjectStream(ConfigObjectToManage->ReadConfigCharacterSet()) {
  FConfigObjectStream.WriteBlockSize(BodyBlockSize);
}

TKDBConfigObjectManager::~TKDBConfigObjectManager() {
  try {
    FFileStream.reset();
  } catch (...) {
  }
}

// ---- Overridable operations --------------------------------------------------------------------

KString TKDBConfigObjectManager::ReadFullFileName() {
  return FFileName;
}

KString TKDBConfigObjectManager::ReadFullBackupCopyFileName() {
  return FBackupCopyFileName;
}

void TKDBConfigObjectManager::MetadataError(const KString& Msg) {
  throw EKDBException(100, FormatText(u"There is an error in the metadata for the %s %s (%s)",
                                      {FConfigObject->ReadTypeName(), FConfigObject->ReadName(), Msg}));
}

void TKDBConfigObjectManager::ReadOnlyError() {
  throw EKDBException(
      101, FormatText(u"There was an error updating the %s %s (%s)",
                      {FConfigObject->ReadTypeName(), FConfigObject->ReadName(), u"The file is read-only"}));
}

void TKDBConfigObjectManager::CloseFile() {
  std::unique_ptr<TKDBFileStream> stream = std::move(FFileStream);
  if (stream != nullptr) stream->Close();
}

void TKDBConfigObjectManager::RaiseWriteError() {
  KString message = FormatText(u"Error writing the file %s", {ReadFullFileName()});
  FFileManager->RaiseFileManagerError(message);
  throw EKDBException(600, message);  // an override that returns still fails
}

TKDBFileStream& TKDBConfigObjectManager::OpenStream() {
  if (FFileStream == nullptr)
    FFileManager->RaiseFileManagerError(FormatText(u"The file %s is not open", {ReadFullFileName()}));
  return *FFileStream;
}

void TKDBConfigObjectManager::RaiseTruncated() {
  KString message = u"The file is truncated or its header is corrupt";
  MetadataError(message);
  throw EKDBException(100, message);  // an override that returns still fails
}

// ---- Locks ---------------------------------------------------------------------------------------

bool TKDBConfigObjectManager::LockObject(TKDBLockType LockType) {
  return FLockManager->LockObject(FConfigObject, LockType, -1);
}

void TKDBConfigObjectManager::UnlockObject(TKDBLockType LockType) {
  FLockManager->UnlockObject(FConfigObject, LockType);
}

// ---- Header and body -----------------------------------------------------------------------------

void TKDBConfigObjectManager::Initialize() {
  FSignatureDigest.Assign(GetEngineSignatureDigest());
  FCharacterSet = FConfigObject->ReadConfigCharacterSet();
  FPasswordDigest.Assign(GetEnginePasswordDigest());
  FEncrypted = GetEncryptionRequired();
  FHeaderStream.WriteSize(HeaderSize);
  if (FEncrypted) {
    FHeaderStream.InitEncryption(FPasswordDigest);
    FConfigObjectStream.InitEncryption(FPasswordDigest);
  }
}

void TKDBConfigObjectManager::ReadHeader() {
  bool encryptionRequired = GetEncryptionRequired();
  TKDBFileStream& file = OpenStream();
  FHeaderStream.WriteSize(HeaderSize);
  file.Seek(0, orBeginning);
  if (file.Read(FHeaderStream.ReadMemory(), HeaderSize) != HeaderSize) RaiseTruncated();
  FHeaderStream.WritePosition(0);
  if (encryptionRequired) {
    FHeaderStream.Decrypt(HeaderSize);
    FHeaderStream.WritePosition(0);
  }
  THeaderFields fields;
  fields.SignatureDigest.Load(FHeaderStream);
  fields.CharacterSet = FHeaderStream.ReadInteger();
  fields.Encrypted = FHeaderStream.ReadBoolean();
  fields.PasswordDigest.Load(FHeaderStream);
  fields.UpdateCounter = FHeaderStream.ReadInteger();
  fields.CompressionLevel = FHeaderStream.ReadInteger();
  fields.ConfigObjectSize = FHeaderStream.ReadInteger();

  if (encryptionRequired) {
    if (!fields.Encrypted) MetadataError(KString(EncryptionStatusMessage));
    if (!fields.PasswordDigest.Compare(GetEnginePasswordDigest()))
      MetadataError(KString(EncryptionPasswordMessage));
  } else if (fields.Encrypted) {
    MetadataError(KString(EncryptionStatusMessage));
  }
  if (fields.CharacterSet != FConfigObject->ReadConfigCharacterSet())
    MetadataError(KString(CharacterSetMessage));
  if (!ValidateSignature(fields.SignatureDigest)) MetadataError(KString(SignatureMessage));
  // A body that the file cannot hold, or that is not a whole number of cipher blocks, is not
  // read: a corrupt size must not decide how much memory is taken.
  int64_t bodyRoom = file.ReadSize() - HeaderSize;
  if (fields.ConfigObjectSize < 0 || fields.ConfigObjectSize > bodyRoom || fields.ConfigObjectSize % 8 != 0)
    RaiseTruncated();

  FSignatureDigest.Assign(fields.SignatureDigest);
  FCharacterSet = fields.CharacterSet;
  FEncrypted = fields.Encrypted;
  FPasswordDigest.Assign(fields.PasswordDigest);
  FUpdateCounter = fields.UpdateCounter;
  FCompressionLevel = fields.CompressionLevel;
  FConfigObjectSize = fields.ConfigObjectSize;
}

void TKDBConfigObjectManager::ReadConfigObjectBody() {
  try {
    TKDBFileStream& file = OpenStream();
    FConfigObjectStream.WriteSize(FConfigObjectSize);
    FConfigObjectStream.WritePosition(0);
    file.Seek(HeaderSize, orBeginning);
    if (FConfigObjectSize > 0 &&
        file.Read(FConfigObjectStream.ReadMemory(), FConfigObjectSize) != FConfigObjectSize)
      RaiseTruncated();
    if (GetEncryptionRequired()) {
      FConfigObjectStream.Decrypt(FConfigObjectSize);
      FConfigObjectStream.WritePosition(0);
    }
    if (FOnLoadConfigObject) FOnLoadConfigObject(FConfigObject);
    try {
      FConfigObject->Load(FConfigObjectStream);
    } catch (const EKDBException&) {
      throw;
    } catch (const Exception& e) {
      // The stream's own range checks: the body does not hold what its counts say.
      MetadataError(e.Message());
    }
    FConfigObject->Validate();
    FConfigObject->WriteLoaded(true);
    if (FConfigObjectChanged) FConfigObjectChanged(FConfigObject);
  } catch (...) {
    FConfigObjectStream.Truncate();
    throw;
  }
  FConfigObjectStream.Truncate();
}

int32_t TKDBConfigObjectManager::SaveConfigObjectBody() {
  FConfigObjectStream.Truncate();
  FConfigObjectStream.WriteCapacity(FConfigObjectSize);
  if (FOnSaveConfigObject) FOnSaveConfigObject(FConfigObject);
  FConfigObject->Save(FConfigObjectStream, false);
  if (FConfigObjectChanged) FConfigObjectChanged(FConfigObject);
  int32_t bodySize = RoundUpToMultiple(static_cast<int32_t>(FConfigObjectStream.ReadSize()), 8);
  FConfigObjectStream.WriteSize(bodySize);
  return bodySize;
}

void TKDBConfigObjectManager::WriteConfigObjectBody(int32_t BodySize) {
  try {
    TKDBFileStream& file = OpenStream();
    if (GetEncryptionRequired()) {
      FConfigObjectStream.WritePosition(0);
      FConfigObjectStream.Encrypt(BodySize);
    }
    file.WriteSize(HeaderSize);
    file.Seek(HeaderSize, orBeginning);
    if (BodySize > 0 && file.Write(FConfigObjectStream.ReadMemory(), BodySize) != BodySize) RaiseWriteError();
  } catch (...) {
    FConfigObjectStream.Truncate();
    throw;
  }
  FConfigObjectStream.Truncate();
}

void TKDBConfigObjectManager::WriteHeader(int32_t BodySize) {
  bool encrypted = GetEncryptionRequired();
  int32_t counter = FUpdateCounter;
  IncrementWithWrap(counter, 1);
  // The stream keeps the padding bytes as they were read; the fields are written over them.
  FHeaderStream.WriteSize(HeaderSize);
  FHeaderStream.WritePosition(0);
  FSignatureDigest.Save(FHeaderStream);
  FHeaderStream.WriteInteger(FCharacterSet);
  FHeaderStream.WriteBoolean(encrypted);
  FPasswordDigest.Save(FHeaderStream);
  FHeaderStream.WriteInteger(counter);
  FHeaderStream.WriteInteger(FCompressionLevel);
  FHeaderStream.WriteInteger(BodySize);
  if (encrypted) {
    FHeaderStream.WritePosition(0);
    FHeaderStream.Encrypt(HeaderSize);
  }
  TKDBFileStream& file = OpenStream();
  file.Seek(0, orBeginning);
  int32_t written = file.Write(FHeaderStream.ReadMemory(), HeaderSize);
  if (encrypted) {
    // Keep the plain header in memory, so that the padding is carried over unchanged.
    FHeaderStream.WritePosition(0);
    FHeaderStream.Decrypt(HeaderSize);
  }
  if (written != HeaderSize) RaiseWriteError();
  file.Flush();
  FEncrypted = encrypted;
  FUpdateCounter = counter;
  FConfigObjectSize = BodySize;
}

bool TKDBConfigObjectManager::CheckForChanges() {
  if (ReadObjectTemporary()) return false;
  int32_t previous = FUpdateCounter;
  try {
    ReadHeader();
    if (previous != 0 && FUpdateCounter == previous) return false;
    ReadConfigObjectBody();
  } catch (...) {
    // The object may be half loaded, or the header was refused: the next check loads again.
    FUpdateCounter = 0;
    throw;
  }
  return true;
}

// ---- Open and close ------------------------------------------------------------------------------

void TKDBConfigObjectManager::OpenExistingFile() {
  FFileStream = FFileManager->OpenFile(ReadFullFileName(), TKDBFileOptions{foLockable});
  if (!FConfigObject->ReadReadOnly() && FFileStream->ReadOptions().Contains(foReadOnly))
    FConfigObject->WriteReadOnly(true);
  BeginRead();
  EndRead();
}

void TKDBConfigObjectManager::CreateNewFile() {
  FFileStream = FFileManager->CreateFile(ReadFullFileName(), TKDBFileOptions{foLockable});
  bool writeTaken = LockObject(ltWrite);
  try {
    int32_t bodySize = SaveConfigObjectBody();
    WriteConfigObjectBody(bodySize);
    WriteHeader(bodySize);
  } catch (...) {
    // A file without a complete header must not be found by the next opener.
    try {
      FFileStream.reset();
      FFileManager->DeleteFile(ReadFullFileName());
    } catch (...) {
    }
    if (writeTaken) UnlockObject(ltWrite);
    throw;
  }
  if (writeTaken) UnlockObject(ltWrite);
}

void TKDBConfigObjectManager::OpenFile() {
  if (ReadObjectTemporary()) return;
  try {
    if (FFileManager->FileExists(ReadFullFileName(), {})) {
      OpenExistingFile();
      return;
    }
    LockObject(ltTransaction);
    bool created = false;
    try {
      // Another process may have created the file while this one waited for the lock.
      if (FFileManager->FileExists(ReadFullFileName(), {})) {
        OpenExistingFile();
      } else {
        CreateNewFile();
        created = true;
      }
    } catch (...) {
      UnlockObject(ltTransaction);
      throw;
    }
    UnlockObject(ltTransaction);
    if (created) DoFileCreated();
  } catch (...) {
    try {
      FFileStream.reset();
    } catch (...) {
    }
    FUpdateCounter = 0;
    throw;
  }
}

void TKDBConfigObjectManager::Open() {
  if (FOpened) {
    BeginRead();
    EndRead();
    return;
  }
  OpenFile();
  FOpened = true;
}

void TKDBConfigObjectManager::Close() {
  if (!FOpened) return;
  FOpened = false;
  // Brackets left open end here, so that no lock this container took outlives the file.
  bool readLockTaken = FReadLockTaken;
  bool updating = FUpdating;
  FReadLockCounter = 0;
  FReadLockTaken = false;
  FUpdating = false;
  FUpdateCounter = 0;
  try {
    if (readLockTaken) UnlockObject(ltRead);
    if (updating) UnlockObject(ltTransaction);
  } catch (...) {
    CloseFile();
    throw;
  }
  CloseFile();
}

// ---- Brackets ------------------------------------------------------------------------------------

void TKDBConfigObjectManager::BeginRead() {
  if (FUpdating) return;
  if (FReadLockCounter == 0) {
    bool taken = LockObject(ltRead);
    if (taken || FConfigObjectSize == 0 || FUpdateCounter == 0) {
      try {
        CheckForChanges();
      } catch (...) {
        if (taken) UnlockObject(ltRead);
        throw;
      }
    }
    FReadLockTaken = taken;
  }
  ++FReadLockCounter;
  FConfigObject->WriteModified(false);
}

void TKDBConfigObjectManager::EndRead() {
  if (FUpdating || FReadLockCounter == 0) return;
  --FReadLockCounter;
  if (FReadLockCounter == 0 && FReadLockTaken) {
    FReadLockTaken = false;
    UnlockObject(ltRead);
  }
}

void TKDBConfigObjectManager::BeginUpdate() {
  if (FConfigObject->ReadReadOnly()) ReadOnlyError();
  if (FUpdating) return;
  LockObject(ltTransaction);
  try {
    CheckForChanges();
    FConfigObject->WriteModified(false);
    FUpdating = true;
    DoBeginUpdate();
  } catch (...) {
    FUpdating = false;
    UnlockObject(ltTransaction);
    throw;
  }
}

void TKDBConfigObjectManager::EndUpdate() {
  if (!FUpdating) return;
  if (FConfigObject->ReadModified() && !ReadObjectTemporary()) {
    bool writeTaken = LockObject(ltWrite);
    try {
      CreateBackupCopy();
      try {
        int32_t bodySize = SaveConfigObjectBody();
        WriteConfigObjectBody(bodySize);
        WriteHeader(bodySize);
      } catch (...) {
        // Saving cleared the object's Modified flag, but its changes are not on disk: keep the
        // flag, so that CancelUpdate reads the file back.
        FConfigObject->WriteModified(true);
        // The copy is dropped only once the previous file is back: until then it is the only
        // complete copy of the data.
        bool restored = false;
        try {
          RestoreBackupCopy();
          restored = true;
        } catch (...) {
        }
        if (restored) {
          try {
            DropBackupCopy();
          } catch (...) {
          }
        }
        throw;
      }
    } catch (...) {
      if (writeTaken) UnlockObject(ltWrite);
      throw;
    }
    if (writeTaken) UnlockObject(ltWrite);
  }
  FConfigObject->Reset();
  FUpdating = false;
  UnlockObject(ltTransaction);
}

void TKDBConfigObjectManager::ReadBackObject() {
  ReadHeader();
  ReadConfigObjectBody();
}

void TKDBConfigObjectManager::CancelUpdate() {
  if (!FUpdating) return;
  try {
    if (!FConfigObject->ReadModified() || ReadObjectTemporary()) {
      FConfigObject->Reset();
    } else {
      try {
        ReadBackObject();
      } catch (...) {
        FUpdateCounter = 0;  // the object in memory keeps changes the file does not have
        throw;
      }
    }
  } catch (...) {
    FUpdating = false;
    UnlockObject(ltTransaction);
    throw;
  }
  FUpdating = false;
  UnlockObject(ltTransaction);
}

// ---- Backup copies -------------------------------------------------------------------------------

void TKDBConfigObjectManager::CopyToBackup() {
  std::unique_ptr<TKDBFileStream> temporarySource;
  TKDBFileStream* source = FFileStream.get();
  if (source == nullptr) {
    temporarySource = FFileManager->OpenFile(ReadFullFileName(), TKDBFileOptions{foReadOnly});
    source = temporarySource.get();
  }
  KString copyName = ReadFullBackupCopyFileName();
  std::unique_ptr<TKDBFileStream> copy = FFileManager->CreateFile(copyName, TKDBFileOptions{foExclusive});
  if (!CopyWholeFile(*source, *copy))
    FFileManager->RaiseFileManagerError(FormatText(u"Error writing the file %s", {copyName}));
  copy->Flush();
  copy->Close();
}

void TKDBConfigObjectManager::CreateBackupCopy() {
  if (FFileManager->ReadVirtualOnly()) return;
  try {
    CopyToBackup();
  } catch (...) {
    // A partial copy must never be taken for the previous file.
    try {
      FFileManager->DeleteFile(ReadFullBackupCopyFileName());
    } catch (...) {
    }
    throw;
  }
}

void TKDBConfigObjectManager::CopyFromBackup() {
  KString copyName = ReadFullBackupCopyFileName();
  std::unique_ptr<TKDBFileStream> copy = FFileManager->OpenFile(copyName, TKDBFileOptions{foExclusive});
  TKDBFileStream& file = OpenStream();
  file.WriteSize(0);
  if (!CopyWholeFile(*copy, file)) RaiseWriteError();
  file.Flush();
  copy->Close();
}

void TKDBConfigObjectManager::RestoreBackupCopy() {
  if (FFileManager->ReadVirtualOnly()) return;
  if (!FFileManager->FileExists(ReadFullBackupCopyFileName(), {})) return;
  CopyFromBackup();
}

void TKDBConfigObjectManager::DropBackupCopy() {
  if (FFileManager->ReadVirtualOnly()) return;
  KString copyName = ReadFullBackupCopyFileName();
  if (FFileManager->FileExists(copyName, {})) FFileManager->DeleteFile(copyName);
}

void TKDBConfigObjectManager::Drop() {
  if (ReadObjectTemporary()) return;
  try {
    CreateBackupCopy();
  } catch (...) {
  }
  try {
    Close();
  } catch (...) {
  }
  try {
    FFileStream.reset();
    FFileManager->DeleteFile(ReadFullFileName());
  } catch (...) {
  }
}

// ---- Catalog and database lock files -------------------------------------------------------------

KString MemoryDatabaseFolder(TKDBCatalogFileOwner& Owner) {
  TKDBDatabaseContainer* database = Owner.ReadDatabase();
  KString databaseName = database->ReadName();
  if (!database->ReadSessionIsolation()) return AddTrailingBackslash(databaseName);
  return AddTrailingBackslash(Owner.ReadSessionProcessName()) +
         AddTrailingBackslash(IntToKStr(Owner.ReadSessionHandle())) +
         AddTrailingBackslash(Owner.ReadSessionName()) + AddTrailingBackslash(databaseName);
}

namespace {

KString DatabaseFileName(TKDBCatalogFileOwner& Owner, TKDBFileManager& Files, const KString& FileName) {
  if (Files.ReadVirtualOnly()) return MemoryDatabaseFolder(Owner) + FileName;
  return AddTrailingBackslash(Owner.GetDatabasePath()) + FileName;
}

}  // namespace

TKDBCatalogManager::TKDBCatalogManager(TKDBCatalog* ConfigObjectToManage, TKDBLockManager* LockManagerToUse,
                                       TKDBFileManager* FileManagerToUse,
                                       TKDBCatalogFileOwner* DatabaseManagerToUse)
    : TKDBConfigObjectManager(ConfigObjectToManage, LockManagerToUse, FileManagerToUse),
      FDatabaseManager(DatabaseManagerToUse),
      FCatalog(ConfigObjectToManage) {}

KString TKDBCatalogManager::ReadFullFileName() {
  return DatabaseFileName(*FDatabaseManager, *ReadFileManager(), ReadFileName());
}

KString TKDBCatalogManager::ReadFullBackupCopyFileName() {
  return AddTrailingBackslash(FDatabaseManager->GetDatabasePath()) + ReadBackupCopyFileName();
}

void TKDBCatalogManager::DoFileCreated() {
  TKDBDatabaseContainer* database = FDatabaseManager->ReadDatabase();
  if (database->ReadInMemory() || database->ReadSystemObject() || database->ReadTemporary()) return;
  FDatabaseManager->LogEvent(
      1, 33, 0,
      FormatText(u"The database catalog file %s was not present on disk and was automatically created",
                 {ReadFullFileName()}));
}

void TKDBCatalogManager::DoBeginUpdate() {
  FDatabaseManager->ClearCachedManagers(true);
}

const TKDBDigest& TKDBCatalogManager::GetEngineSignatureDigest() {
  return FDatabaseManager->ReadSessionSettings().ReadSignatureDigest();
}

bool TKDBCatalogManager::ValidateSignature(const TKDBDigest& DigestToValidate) {
  return FDatabaseManager->ReadSessionSettings().ValidateSignature(DigestToValidate);
}

bool TKDBCatalogManager::GetEncryptionRequired() {
  return FDatabaseManager->ReadDatabase()->ReadEncryptedCatalog();
}

const TKDBDigest& TKDBCatalogManager::GetEnginePasswordDigest() {
  return FDatabaseManager->ReadSessionSettings().ReadEncryptionPasswordDigest();
}

TKDBDatabaseLockManager::TKDBDatabaseLockManager(TKDBLockableObject* ConfigObjectToManage,
                                                 TKDBFileManager* FileManagerToUse,
                                                 TKDBCatalogFileOwner* DatabaseManagerToUse)
    : TKDBLockManager(ConfigObjectToManage, FileManagerToUse), FDatabaseManager(DatabaseManagerToUse) {}

KString TKDBDatabaseLockManager::ReadFullFileName() {
  return DatabaseFileName(*FDatabaseManager, *ReadFileManager(), ReadFileName());
}

}  // namespace kdb
