// The configuration and catalog file container: header and body I/O, change detection, the read
// and update brackets under the object's lock-file locks, and the backup copy that protects
// every rewrite. A failed rewrite restores the previous file before the failure reaches the
// caller; nothing is reported as written that did not reach the file; a rewrite cut short by a
// killed process is restored from the backup copy by the next session that reads the file.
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

namespace {

// ConfigObjectSize while the body is rewritten: no reader accepts it.
constexpr int32_t BodyBeingRewritten = -1;

// An error raised for an object whose name was not read yet names nothing ("the table  in the
// schema Default", "the catalog  (...)"): the damaged file stands in the name's place.
KString NameTheFileForAnUnnamedObject(const KString& Text, const KString& FileName) {
  static const KString Prefix = u"There is an error in the metadata for the ";
  if (Text.compare(0, Prefix.size(), Prefix) != 0) return Text;
  size_t gap = Text.find(u"  ", Prefix.size());
  if (gap == KString::npos || Text.find(u'(', Prefix.size()) < gap) return Text;
  KStringView rest = KStringView(Text).substr(gap + 2);
  if (rest.substr(0, 1) != u"(" && rest.substr(0, 7) != u"in the ") return Text;
  return Text.substr(0, gap + 1) + FileName + Text.substr(gap + 1);
}

std::vector<uint8_t> ReadBytes(TKDBFileStream& File, int64_t Offset, int32_t Count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(Count));
  File.Seek(Offset, orBeginning);
  if (Count > 0 && File.Read(bytes.data(), Count) != Count) bytes.clear();
  return bytes;
}

}  // namespace

// The header as read from a file, before it is accepted, or as it is to be written.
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
  // A catalog that was never loaded has no name yet: its file names it.
  KString name = FConfigObject->ReadName();
  if (name.empty()) name = ReadFullFileName();
  throw EKDBException(100, FormatText(u"There is an error in the metadata for the %s %s (%s)",
                                      {FConfigObject->ReadTypeName(), name, Msg}));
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

void TKDBConfigObjectManager::ReadHeaderOf(TKDBFileStream& File, THeaderFields& Fields, bool& BodyFits) {
  bool encryptionRequired = GetEncryptionRequired();
  FHeaderStream.WriteSize(HeaderSize);
  File.Seek(0, orBeginning);
  if (File.Read(FHeaderStream.ReadMemory(), HeaderSize) != HeaderSize) RaiseTruncated();
  FHeaderStream.WritePosition(0);
  if (encryptionRequired) {
    FHeaderStream.Decrypt(HeaderSize);
    FHeaderStream.WritePosition(0);
  }
  Fields.SignatureDigest.Load(FHeaderStream);
  Fields.CharacterSet = FHeaderStream.ReadInteger();
  Fields.Encrypted = FHeaderStream.ReadBoolean();
  Fields.PasswordDigest.Load(FHeaderStream);
  Fields.UpdateCounter = FHeaderStream.ReadInteger();
  Fields.CompressionLevel = FHeaderStream.ReadInteger();
  Fields.ConfigObjectSize = FHeaderStream.ReadInteger();

  if (encryptionRequired) {
    if (!Fields.Encrypted) MetadataError(KString(EncryptionStatusMessage));
    if (!Fields.PasswordDigest.Compare(GetEnginePasswordDigest()))
      MetadataError(KString(EncryptionPasswordMessage));
  } else if (Fields.Encrypted) {
    MetadataError(KString(EncryptionStatusMessage));
  }
  if (Fields.CharacterSet != FConfigObject->ReadConfigCharacterSet())
    MetadataError(KString(CharacterSetMessage));
  if (!ValidateSignature(Fields.SignatureDigest)) MetadataError(KString(SignatureMessage));
  // A body that the file cannot hold, or that is not a whole number of cipher blocks, is not
  // read: a corrupt size must not decide how much memory is taken.
  int64_t bodyRoom = File.ReadSize() - HeaderSize;
  BodyFits =
      Fields.ConfigObjectSize >= 0 && Fields.ConfigObjectSize <= bodyRoom && Fields.ConfigObjectSize % 8 == 0;
}

void TKDBConfigObjectManager::ReadHeader() {
  bool bodyFits = false;
  THeaderFields fields;
  ReadHeaderOf(OpenStream(), fields, bodyFits);
  if (!bodyFits) {
    FBodyDamaged = true;
    FDamagedCounter = fields.UpdateCounter;
    RaiseTruncated();
  }
  AcceptHeaderFields(fields);
}

void TKDBConfigObjectManager::AcceptHeaderFields(const THeaderFields& Fields) {
  FSignatureDigest.Assign(Fields.SignatureDigest);
  FCharacterSet = Fields.CharacterSet;
  FEncrypted = Fields.Encrypted;
  FPasswordDigest.Assign(Fields.PasswordDigest);
  FUpdateCounter = Fields.UpdateCounter;
  FCompressionLevel = Fields.CompressionLevel;
  FConfigObjectSize = Fields.ConfigObjectSize;
}

void TKDBConfigObjectManager::ReadConfigObjectBody(TKDBFileStream& File, int32_t Size) {
  try {
    FConfigObjectStream.WriteSize(Size);
    FConfigObjectStream.WritePosition(0);
    File.Seek(HeaderSize, orBeginning);
    if (Size > 0 && File.Read(FConfigObjectStream.ReadMemory(), Size) != Size) RaiseTruncated();
    if (GetEncryptionRequired()) {
      FConfigObjectStream.Decrypt(Size);
      FConfigObjectStream.WritePosition(0);
    }
    if (FOnLoadConfigObject) FOnLoadConfigObject(FConfigObject);
    try {
      FConfigObject->Load(FConfigObjectStream);
    } catch (const EKDBException& e) {
      KString text = NameTheFileForAnUnnamedObject(e.ErrorMsg(), ReadFullFileName());
      if (text == e.ErrorMsg()) throw;
      throw EKDBException(e.ErrorCode(), text, e.ErrorLine(), e.ErrorColumn());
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

void TKDBConfigObjectManager::WriteCurrentHeader(int32_t UpdateCounter, int32_t BodySize) {
  THeaderFields fields;
  fields.SignatureDigest.Assign(FSignatureDigest);
  fields.CharacterSet = FCharacterSet;
  fields.Encrypted = GetEncryptionRequired();
  fields.PasswordDigest.Assign(FPasswordDigest);
  fields.UpdateCounter = UpdateCounter;
  fields.CompressionLevel = FCompressionLevel;
  fields.ConfigObjectSize = BodySize;
  WriteHeaderFields(fields);
}

void TKDBConfigObjectManager::WriteHeaderFields(const THeaderFields& Fields) {
  // The stream keeps the padding bytes as they were read; the fields are written over them.
  FHeaderStream.WriteSize(HeaderSize);
  FHeaderStream.WritePosition(0);
  Fields.SignatureDigest.Save(FHeaderStream);
  FHeaderStream.WriteInteger(Fields.CharacterSet);
  FHeaderStream.WriteBoolean(Fields.Encrypted);
  Fields.PasswordDigest.Save(FHeaderStream);
  FHeaderStream.WriteInteger(Fields.UpdateCounter);
  FHeaderStream.WriteInteger(Fields.CompressionLevel);
  FHeaderStream.WriteInteger(Fields.ConfigObjectSize);
  if (Fields.Encrypted) {
    FHeaderStream.WritePosition(0);
    FHeaderStream.Encrypt(HeaderSize);
  }
  TKDBFileStream& file = OpenStream();
  file.Seek(0, orBeginning);
  int32_t written = file.Write(FHeaderStream.ReadMemory(), HeaderSize);
  if (Fields.Encrypted) {
    // Keep the plain header in memory, so that the padding is carried over unchanged.
    FHeaderStream.WritePosition(0);
    FHeaderStream.Decrypt(HeaderSize);
  }
  if (written != HeaderSize) RaiseWriteError();
}

void TKDBConfigObjectManager::BeginBodyRewrite() {
  TKDBFileStream& file = OpenStream();
  file.WriteSize(HeaderSize);
  WriteCurrentHeader(FUpdateCounter, BodyBeingRewritten);
  file.Flush();
}

void TKDBConfigObjectManager::WriteHeader(int32_t BodySize) {
  int32_t counter = FUpdateCounter;
  IncrementWithWrap(counter, 1);
  WriteCurrentHeader(counter, BodySize);
  OpenStream().Flush();
  FEncrypted = GetEncryptionRequired();
  FUpdateCounter = counter;
  FConfigObjectSize = BodySize;
}

bool TKDBConfigObjectManager::CheckForChanges() {
  if (ReadObjectTemporary()) return false;
  int32_t previous = FUpdateCounter;
  FBodyDamaged = false;
  try {
    ReadHeader();
    if (previous != 0 && FUpdateCounter == previous) return false;
    FDamagedCounter = FUpdateCounter;
    try {
      ReadConfigObjectBody(OpenStream(), FConfigObjectSize);
    } catch (const EKDBException&) {
      // The header passed its checks: what failed is the body behind it.
      FBodyDamaged = true;
      throw;
    }
  } catch (...) {
    // The object may be half loaded, or the header was refused: the next check loads again.
    FUpdateCounter = 0;
    throw;
  }
  return true;
}

// ---- Recovery of a half-written file ---------------------------------------------------------------

bool TKDBConfigObjectManager::RecoverDamagedFile(bool TransactionHeld) {
  if (!FBodyDamaged || ReadObjectTemporary() || FFileManager->ReadVirtualOnly() ||
      FConfigObject->ReadReadOnly())
    return false;
  // A session that holds the read lock cannot take the write lock over it.
  if (FConfigObject->Locked(ltRead) || !FFileManager->FileExists(ReadFullBackupCopyFileName(), {}))
    return false;
  if (!TransactionHeld) LockObject(ltTransaction);  // counted: always paired with the unlock below
  bool writeTaken = false;
  bool restored = false;
  try {
    writeTaken = LockObject(ltWrite);
    restored = RestoreDamagedFile();
  } catch (...) {
    FUpdateCounter = 0;
    try {
      if (writeTaken) UnlockObject(ltWrite);
    } catch (...) {
    }
    if (!TransactionHeld) UnlockObject(ltTransaction);
    throw;
  }
  if (writeTaken) UnlockObject(ltWrite);
  if (!TransactionHeld) UnlockObject(ltTransaction);
  if (restored) DoFileRecovered();
  return true;
}

bool TKDBConfigObjectManager::RestoreDamagedFile() {
  // Another session may have restored the file while this one waited for the locks.
  FUpdateCounter = 0;
  try {
    CheckForChanges();
    return false;
  } catch (const EKDBException&) {
    if (!FBodyDamaged) throw;
  }
  int32_t damagedCounter = FDamagedCounter;
  KString copyName = ReadFullBackupCopyFileName();
  try {
    std::unique_ptr<TKDBFileStream> copy = FFileManager->OpenFile(copyName, TKDBFileOptions{foExclusive});
    bool bodyFits = false;
    THeaderFields fields;
    ReadHeaderOf(*copy, fields, bodyFits);
    if (!bodyFits) RaiseTruncated();
    // Only a copy of exactly the version that was being rewritten may stand in for it.
    if (fields.UpdateCounter != damagedCounter)
      MetadataError(u"The backup copy holds another version of the file");
    ReadConfigObjectBody(*copy, fields.ConfigObjectSize);
  } catch (const EKDBException& e) {
    MetadataError(
        FormatText(u"The file %s was not completely written and its backup copy %s cannot restore it: %s",
                   {ReadFullFileName(), copyName, e.ErrorMsg()}));
  }
  // The object holds the copy now; the file gets the copy's body with a counter that no
  // session has seen, so that every other session reloads.
  int32_t counter = damagedCounter;
  IncrementWithWrap(counter, 1);
  THeaderFields fields;
  CopyFromBackup(counter, fields);
  AcceptHeaderFields(fields);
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
  // Files in memory do not outlive the process; a file on disk is made under a new name and
  // renamed into place once complete, so that a killed creation leaves no half-made file.
  bool inPlace = FFileManager->ReadVirtualOnly();
  KString fileName = ReadFullFileName();
  FFileStream =
      FFileManager->CreateFile(inPlace ? fileName : NewFileName(fileName), TKDBFileOptions{foLockable});
  bool writeTaken = LockObject(ltWrite);
  try {
    int32_t bodySize = SaveConfigObjectBody();
    WriteConfigObjectBody(bodySize);
    WriteHeader(bodySize);
    if (!inPlace) {
      PutNewFileInPlace(*FFileManager, std::move(FFileStream), fileName, true);
      FFileStream = FFileManager->OpenFile(fileName, TKDBFileOptions{foLockable});
    }
  } catch (...) {
    // A file without a complete header must not be found by the next opener.
    try {
      FFileStream.reset();
      if (inPlace) FFileManager->DeleteFile(fileName);
    } catch (...) {
    }
    if (!inPlace) DropNewFile(*FFileManager, fileName);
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
    for (bool mayRecover = true;; mayRecover = false) {
      bool taken = LockObject(ltRead);
      if (taken || FConfigObjectSize == 0 || FUpdateCounter == 0) {
        try {
          CheckForChanges();
        } catch (...) {
          if (taken) UnlockObject(ltRead);
          // Restored and loaded under the update locks: read again under the read lock.
          if (mayRecover && RecoverDamagedFile(false)) continue;
          throw;
        }
      }
      FReadLockTaken = taken;
      break;
    }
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
    try {
      CheckForChanges();
    } catch (...) {
      if (!RecoverDamagedFile(true)) throw;
    }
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
        BeginBodyRewrite();
        WriteConfigObjectBody(bodySize);
        OpenStream().Flush();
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
  ReadConfigObjectBody(OpenStream(), FConfigObjectSize);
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
  // The copy is what a half-written file is restored from: its name must last as well.
  FlushFolderOf(*FFileManager, copyName);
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

void TKDBConfigObjectManager::CopyFromBackup(int32_t UpdateCounter, THeaderFields& Fields) {
  KString copyName = ReadFullBackupCopyFileName();
  std::unique_ptr<TKDBFileStream> copy = FFileManager->OpenFile(copyName, TKDBFileOptions{foExclusive});
  bool bodyFits = false;
  ReadHeaderOf(*copy, Fields, bodyFits);
  std::vector<uint8_t> header = ReadBytes(*copy, 0, HeaderSize);
  std::vector<uint8_t> body = ReadBytes(*copy, HeaderSize, bodyFits ? Fields.ConfigObjectSize : 0);
  if (!bodyFits || header.empty() || (Fields.ConfigObjectSize > 0 && body.empty())) RaiseTruncated();
  copy->Close();
  // The order of a rewrite, so that a kill in the middle leaves a file that is restored again.
  TKDBFileStream& file = OpenStream();
  file.WriteSize(HeaderSize);
  int32_t bodySize = Fields.ConfigObjectSize;
  Fields.ConfigObjectSize = BodyBeingRewritten;
  WriteHeaderFields(Fields);
  Fields.ConfigObjectSize = bodySize;
  file.Flush();
  file.Seek(HeaderSize, orBeginning);
  if (!body.empty() &&
      file.Write(body.data(), static_cast<int32_t>(body.size())) != static_cast<int32_t>(body.size()))
    RaiseWriteError();
  file.Flush();
  if (UpdateCounter != 0) {
    Fields.UpdateCounter = UpdateCounter;
    WriteHeaderFields(Fields);
  } else {
    file.Seek(0, orBeginning);
    if (file.Write(header.data(), HeaderSize) != HeaderSize) RaiseWriteError();
  }
  file.Flush();
}

void TKDBConfigObjectManager::RestoreBackupCopy() {
  if (FFileManager->ReadVirtualOnly()) return;
  if (!FFileManager->FileExists(ReadFullBackupCopyFileName(), {})) return;
  THeaderFields fields;
  CopyFromBackup(0, fields);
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

void TKDBCatalogManager::DoFileRecovered() {
  FDatabaseManager->LogEvent(
      1, 33, 0,
      FormatText(
          u"The database catalog file %s was not completely written and was restored from its backup copy %s",
          {ReadFullFileName(), ReadFullBackupCopyFileName()}));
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
