// The table-file layer: buffers, the common header with its open-time checks, the torn-write
// protocol, creation, opening and closing, header verification and repair, backup copies and
// the chunked backup and restore of one file. The buffer cache is in kdbstorage_tablecache.cpp.
#include "engine/storage/kdbstorage_tablefile.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/catalog/kdbconfig_object.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/storage/kdbstorage_internal.h"

namespace kdb {

using namespace storage_internal;

namespace {

constexpr int32_t FileCopyChunkSize = 65536;
constexpr int32_t BackupChunkSize = 65536;
// A compressed chunk of 65536 bytes never grows past this; a larger length is corrupt.
constexpr int32_t MaximumStoredChunkSize = 2 * BackupChunkSize;

KString ExceptionText(const std::exception& Failure) {
  if (const auto* engine = dynamic_cast<const EKDBException*>(&Failure)) return engine->ErrorMsg();
  if (const auto* failure = dynamic_cast<const Exception*>(&Failure)) return failure->Message();
  return FromUtf8(Failure.what());
}

}  // namespace

bool storage_internal::CopyWholeFile(TKDBFileStream& Source, TKDBFileStream& Target) {
  int64_t size = Source.ReadSize();
  std::vector<uint8_t> chunk(static_cast<size_t>(std::clamp<int64_t>(size, 1, FileCopyChunkSize)));
  Source.Seek(0, orBeginning);
  Target.Seek(0, orBeginning);
  for (int64_t offset = 0; offset < size;) {
    int32_t wanted = static_cast<int32_t>(std::min<int64_t>(size - offset, FileCopyChunkSize));
    if (Source.Read(chunk.data(), wanted) != wanted) return false;
    if (Target.Write(chunk.data(), wanted) != wanted) return false;
    offset += wanted;
  }
  return true;
}

KString storage_internal::NewFileName(KStringView FileName) {
  return KString(FileName) + u".New";
}

void storage_internal::PutNewFileInPlace(TKDBFileManager& Files, std::unique_ptr<TKDBFileStream> NewFile,
                                         KStringView FileName, bool Durable) {
  if (Durable) NewFile->Flush();
  NewFile->Close();
  NewFile.reset();
  Files.RenameFile(NewFileName(FileName), FileName);
  if (Durable) FlushFolderOf(Files, FileName);
}

void storage_internal::FlushFolderOf(TKDBFileManager& Files, KStringView FileName) {
  size_t separator = FileName.rfind(u'/');
  Files.FlushPath(separator == KStringView::npos ? KStringView(u".") : FileName.substr(0, separator + 1));
}

void storage_internal::DropNewFile(TKDBFileManager& Files, KStringView FileName) noexcept {
  try {
    KString newName = NewFileName(FileName);
    if (Files.FileExists(newName, {})) Files.DeleteFile(newName);
  } catch (...) {
  }
}

// ---- Owner defaults --------------------------------------------------------------------------------

void TKDBTableFileOwner::RepairRequiredError() {
  KString message = u"A write operation did not complete and a repair is required";
  try {
    MetadataError(message);
  } catch (EKDBException& error) {
    error.WriteReason(erRepairRequired);
    throw;
  }
  EKDBException error(100, message);  // an override that returns still fails
  error.WriteReason(erRepairRequired);
  throw error;
}

void TKDBTableFileOwner::BeforeDiskWrite(TKDBTableFileManager&, int64_t, int64_t, bool) {}

void TKDBTableFileOwner::BeforeDiskWrites(TKDBTableFileManager& File,
                                          std::span<const std::pair<int64_t, int64_t>> Ranges) {
  for (size_t index = 0; index < Ranges.size(); ++index)
    BeforeDiskWrite(File, Ranges[index].first, Ranges[index].second, index + 1 < Ranges.size());
}

bool TKDBTableFileOwner::DiskBytesKept(TKDBTableFileManager&, int64_t, int64_t) {
  return true;
}

bool TKDBTableFileOwner::RecoverInterruptedWrite() {
  return false;
}

bool TKDBTableFileOwner::JournalGuardsWrite() {
  return false;
}

bool TKDBTableFileOwner::UnfinishedWriteInJournal() {
  return false;
}

bool TKDBTableFileOwner::EmptyFileIsDamage(TKDBTableFileManager&) {
  return false;
}

// ---- Definition ----------------------------------------------------------------------------------

TKDBTableFileDefinition TableFileDefinitionOf(const TKDBBaseTable& Table, bool InformationTable) {
  TKDBTableFileDefinition definition;
  definition.TypeName = Table.ReadTypeName();
  definition.Name = Table.ReadName();
  definition.InternalName = Table.ReadInternalName();
  definition.CheckSum = Table.ReadCheckSum();
  definition.Encrypted = Table.ReadEncrypted();
  definition.Temporary = Table.ReadTemporary();
  definition.TemporaryForSession = Table.ReadTemporaryForSession();
  definition.SystemTable = Table.ReadSystemObject();
  definition.InformationTable = InformationTable;
  definition.Maintenance = Table.ReadMaintenance();
  definition.TemporaryMaintenance = Table.ReadTemporaryMaintenance();
  definition.SuppressCreateWarning = Table.ReadSuppressCreateWarning();
  definition.RowBufferSize = Table.ReadRowsetRowSize();
  definition.IndexPageSize = Table.ReadIndexPageSize();
  definition.BlobBlockSize = Table.ReadBlobBlockSize();
  definition.PublishBlockSize = Table.ReadPublishBlockSize();
  definition.RowCacheBytes = Table.ReadMaxRowBufferSize();
  definition.IndexCacheBytes = Table.ReadMaxIndexBufferSize();
  definition.BlobCacheBytes = Table.ReadMaxBlobBufferSize();
  definition.PublishCacheBytes = Table.ReadMaxPublishBufferSize();
  return definition;
}

// ---- Buffers ---------------------------------------------------------------------------------------

TKDBTableFileBuffer::TKDBTableFileBuffer(TKDBTableFileManager* Owner)
    : FTableFileManager(Owner), FBufferStream(Owner->ReadCharacterSet()) {
  FBufferStream.WriteSize(Owner->ReadBufferStreamSize());
}

TKDBTableFileBuffer::TKDBTableFileBuffer(TKDBTableFileManager* Owner, uint8_t* Bytes)
    : FTableFileManager(Owner), FBufferStream(Owner->ReadCharacterSet()) {
  FBufferStream.SetMemory(Bytes, Owner->ReadBufferStreamSize());
}

TKDBTableFileBuffer::~TKDBTableFileBuffer() = default;

void TKDBTableFileBuffer::WriteNextNumber(int32_t Value) {
  if (Value == FNextNumber) return;
  FNextNumber = Value;
  FModified = true;
}

int32_t TKDBTableFileBuffer::ReadHeaderSize() {
  return 4;
}

void TKDBTableFileBuffer::TakeBytes(const uint8_t* Bytes) {
  std::memcpy(FBufferStream.ReadMemory(), Bytes, static_cast<size_t>(FTableFileManager->ReadBufferSize()));
}

void TKDBTableFileBuffer::WriteToStream(TKDBMemoryStream& Stream) {
  Stream.Write(FBufferStream.ReadMemory(), FTableFileManager->ReadBufferSize());
}

void TKDBTableFileBuffer::Assign(TKDBTableFileBuffer& FromBuffer) {
  FModified = FromBuffer.FModified;
  FNumber = FromBuffer.FNumber;
  FNextNumber = FromBuffer.FNextNumber;
  int32_t size = static_cast<int32_t>(std::min<int64_t>(
      {FBufferStream.ReadSize(), FromBuffer.FBufferStream.ReadSize(), FromBuffer.ReadUsedSize()}));
  if (size > 0)
    std::memcpy(FBufferStream.ReadMemory(), FromBuffer.FBufferStream.ReadMemory(), static_cast<size_t>(size));
  FDiskBytes = false;
}

bool TKDBTableFileBuffer::TakeBackEntry(const TKDBEntryPlace&) {
  return false;
}

bool TKDBTableFileBuffer::TakeParsedFields(TKDBTableFileBuffer&) {
  return false;
}

int32_t TKDBTableFileBuffer::ReadUsedSize() {
  return static_cast<int32_t>(FBufferStream.ReadSize());
}

bool TKDBTableFileBuffer::Compare(TKDBTableFileBuffer& BufferToCompare) {
  return FNumber == BufferToCompare.FNumber && FNextNumber == BufferToCompare.FNextNumber;
}

void TKDBTableFileBuffer::Read(TKDBMemoryStream& Stream) {
  const int32_t size = FTableFileManager->ReadBufferSize();
  if (KeepsOwnBytes()) {
    Stream.Seek(size, orCurrent);
    FReadFlag = false;
    return;
  }
  const int64_t position = Stream.ReadPosition();
  if (position + size > Stream.ReadSize())
    FTableFileManager->RaiseCorruptError(u"A buffer does not fit the stream it is read from");
  ReadBytes(Stream.ReadMemory() + position);
  Stream.WritePosition(position + size);
}

void TKDBTableFileBuffer::ReadBytes(const uint8_t* Bytes) {
  if (KeepsOwnBytes()) {
    FReadFlag = false;
    return;
  }
  if (FTableFileManager->ReadBufferSize() > FBufferStream.ReadSize())
    FTableFileManager->RaiseCorruptError(u"A buffer does not fit the stream it is read from");
  TakeBytes(Bytes);
  TookDiskBytes();
}

void TKDBTableFileBuffer::ReadAndLoadBytes(const uint8_t* Bytes) {
  ReadBytes(Bytes);
  CheckLoad();
}

void TKDBTableFileBuffer::Write(TKDBMemoryStream& Stream) {
  FBufferStream.WritePosition(0);
  Save(FBufferStream);
  WriteToStream(Stream);
}

void TKDBTableFileBuffer::WriteInto(uint8_t* Into) {
  FBufferStream.WritePosition(0);
  Save(FBufferStream);
  // A buffer still viewing its block's bytes is already there.
  if (FBufferStream.ReadMemory() != Into)
    std::memcpy(Into, FBufferStream.ReadMemory(), static_cast<size_t>(FTableFileManager->ReadBufferSize()));
}

void TKDBTableFileBuffer::Save(TKDBMemoryStream& Stream) {
  Stream.WriteInteger(FNextNumber);
  FModified = false;
  FDiskBytes = false;  // until the write lands
}

void TKDBTableFileBuffer::SaveLinkInPlace() {
  uint8_t* bytes = FBufferStream.ReadMemory();
  storage_internal::StoreLittleEndian<int32_t>(bytes, FNextNumber);
  FModified = false;
  FDiskBytes = false;  // until the write lands
}

void TKDBTableFileBuffer::Load(TKDBMemoryStream& Stream) {
  FNextNumber = Stream.ReadInteger();
  FModified = false;
}

void TKDBTableFileBuffer::Initialize() {
  FNextNumber = 0;
  FReadFlag = false;
  FLoadFlag = true;
  FModified = false;
  FDiskBytes = false;
}

void TKDBTableFileBuffer::CheckLoad() {
  if (FLoadFlag) return;
  FBufferStream.WritePosition(0);
  Load(FBufferStream);
  FLoadFlag = true;
}

// ---- Manager: construction and properties ------------------------------------------------------

TKDBTableFileManager::TKDBTableFileManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition)
    : FTableManager(Owner),
      FDefinition(std::move(Definition)),
      FFileName(FDefinition.InternalName),
      FHeaderStream(Owner->ReadSettings().ReadCharacterSet()),
      FCharacterSet(Owner->ReadSettings().ReadCharacterSet()),
      FReadStream(Owner->ReadSettings().ReadCharacterSet()),
      FWriteStream(Owner->ReadSettings().ReadCharacterSet()) {}

TKDBTableFileManager::~TKDBTableFileManager() {
  // No overridable call here: the owner closes (and so writes) first. What is left is freed;
  // the pool frees what it made itself.
  try {
    FFileStream.reset();
  } catch (...) {
  }
  if (!FPool.ReadConfigured()) {
    for (TKDBTableFileBuffer* buffer = FRecency.First(); buffer != nullptr;) {
      TKDBTableFileBuffer* next = FRecency.Next(buffer);
      delete buffer;
      buffer = next;
    }
    for (TKDBTableFileBuffer* buffer : FRetiredBuffers) delete buffer;
  }
  FRecency.Forget();
  FRetiredBuffers.clear();
  FBuffers.Clear();
}

void TKDBTableFileManager::WriteFileExtension(KStringView Value) {
  if (FFileStream != nullptr || Value == KStringView(FFileExtension)) return;
  FFileName = ReplaceFileExtension(FFileName, FFileExtension, Value);
  FFileExtension = KString(Value);
}

bool TKDBTableFileManager::TableTemporary() const {
  const TKDBTableFileDefinition& table = FDefinition;
  return table.Temporary || table.TemporaryForSession;
}

bool TKDBTableFileManager::ReadFileExists() {
  if (FDefinition.Temporary) return false;
  return ReadFileManager().FileExists(ReadFullFileName(), {});
}

KString TKDBTableFileManager::ReadPath() {
  const TKDBTableFileDefinition& table = FDefinition;
  TKDBTableFileLocation location;
  FTableManager->GetTableFileLocation(location);
  bool virtualOnly = ReadFileManager().ReadVirtualOnly();
  KString process = AddTrailingBackslash(location.SessionProcessName);
  KString session =
      AddTrailingBackslash(IntToKStr(location.SessionHandle)) + AddTrailingBackslash(location.SessionName);
  KString database = AddTrailingBackslash(location.DatabaseName);
  if (table.InformationTable) return process + session + database + AddTrailingBackslash(u"Information");
  if (PrivateToSession()) {
    if (virtualOnly) return process + database + AddTrailingBackslash(u"Temporary");
    return AddTrailingBackslash(FTableManager->ReadSettings().ReadTempTablesPath());
  }
  if (!virtualOnly) return AddTrailingBackslash(location.DatabasePath);
  if (location.SessionIsolation) return process + session + database;
  return database;
}

KString TKDBTableFileManager::ReadFullBackupCopyFileName() {
  return ReadFullFileName() + FTableManager->ReadSettings().ReadCopyExtension();
}

void TKDBTableFileManager::WriteCheckSum(uint32_t Value) {
  FDefinition.CheckSum = Value;
  FModified = true;
}

void TKDBTableFileManager::WriteNextFreeNumber(int32_t Value) {
  if (Value == FNextFreeNumber) return;
  FNextFreeNumber = Value;
  FModified = true;
}

TKDBFileStream& TKDBTableFileManager::OpenStream() {
  if (FFileStream == nullptr) RaiseCorruptError(FormatText(u"The file %s is not open", {ReadFullFileName()}));
  return *FFileStream;
}

void TKDBTableFileManager::CheckUsableFailed() {
  OpenStream();
  RaiseCorruptError(
      FormatText(u"A write of the file %s did not complete: its cached changes must be discarded before it "
                 u"is used again",
                 {ReadFullFileName()}));
}

void TKDBTableFileManager::FreeFileStream() {
  FParked = false;
  ForgetDiskHeader();
  std::unique_ptr<TKDBFileStream> stream = std::move(FFileStream);
  if (stream != nullptr) stream->Close();
}

// ---- Errors --------------------------------------------------------------------------------------

void TKDBTableFileManager::RaiseCorruptError(const KString& Msg) {
  const TKDBTableFileDefinition& table = FDefinition;
  throw EKDBException(601, FormatText(u"The %s %s is corrupt (%s)", {table.TypeName, table.Name, Msg}));
}

void TKDBTableFileManager::RaiseBackupReadError() {
  KString message = FormatText(u"Error reading the file %s", {ReadFullFileName()});
  FTableManager->RaiseBackupError(message);
  throw EKDBException(1300, message);
}

void TKDBTableFileManager::RaiseBackupWriteError() {
  KString message = FormatText(u"Error writing the file %s to the backup", {ReadFullFileName()});
  FTableManager->RaiseBackupError(message);
  throw EKDBException(1300, message);
}

void TKDBTableFileManager::RaiseBackupUnknownError(const KString& Msg) {
  KString message = FormatText(u"Unknown error occurred with the file %s (%s)", {ReadFullFileName(), Msg});
  FTableManager->RaiseBackupError(message);
  throw EKDBException(1300, message);
}

void TKDBTableFileManager::RaiseRestoreReadError() {
  KString message = FormatText(u"Error reading the file %s from the backup", {ReadFullFileName()});
  FTableManager->RaiseRestoreError(message);
  throw EKDBException(1301, message);
}

void TKDBTableFileManager::RaiseRestoreWriteError() {
  KString message = FormatText(u"Error writing the backup to the file %s", {ReadFullFileName()});
  FTableManager->RaiseRestoreError(message);
  throw EKDBException(1301, message);
}

void TKDBTableFileManager::RaiseRestoreUnknownError(const KString& Msg) {
  KString message = FormatText(u"Unknown error occurred with the file %s (%s)", {ReadFullFileName(), Msg});
  FTableManager->RaiseRestoreError(message);
  throw EKDBException(1301, message);
}

void TKDBTableFileManager::CheckFileSize() {
  int64_t size = static_cast<int64_t>(ReadAvailableHeaderSize()) +
                 static_cast<int64_t>(FNextNumber) * static_cast<int64_t>(ReadBufferSize());
  if (size > ReadFileManager().ReadMaximumFileSize() || FNextNumber == INT32_MAX) {
    const TKDBTableFileDefinition& table = FDefinition;
    throw EKDBException(
        407, FormatText(u"The %s %s is full (%s)", {table.TypeName, table.Name, ReadFullFileName()}));
  }
}

// ---- Header ------------------------------------------------------------------------------------

void TKDBTableFileManager::InitializeHeader() {
  const TKDBTableFileDefinition& table = FDefinition;
  const TKDBEngineManagerSettings& settings = FTableManager->ReadSettings();
  WriteFileExtension(GetDefaultFileExtension());
  FCheckSum = table.CheckSum;
  FSignatureDigest.Assign(settings.ReadSignatureDigest());
  FEncrypted = table.Encrypted;
  FPasswordDigest.Assign(settings.ReadEncryptionPasswordDigest());
  if (FEncrypted) {
    FHeaderStream.InitEncryption(FPasswordDigest);
    FReadStream.InitEncryption(FPasswordDigest);
    FWriteStream.InitEncryption(FPasswordDigest);
  }
  FNextNumber = 1;
  FNextFreeNumber = 0;
  FEmptied = false;
  // The header in memory no longer describes the file: the next look reads it.
  ForgetDiskHeader();
  ResetWriteBehavior();
  ResetCacheLimits();
}

void TKDBTableFileManager::LoadHeader() {
  FCheckSum = FHeaderStream.ReadLongWord();
  FSignatureDigest.Load(FHeaderStream);
  FCharacterSet = FHeaderStream.ReadInteger();
  FEncrypted = FHeaderStream.ReadBoolean();
  FPasswordDigest.Load(FHeaderStream);
  WriteUpdateCounter(FHeaderStream.ReadInteger());
  FNextFreeNumber = FHeaderStream.ReadInteger();
  FNextNumber = FHeaderStream.ReadInteger();
  FWriting = FHeaderStream.ReadBoolean();
}

void TKDBTableFileManager::SaveHeader(bool IncrementUpdateCounter) {
  const TKDBTableFileDefinition& table = FDefinition;
  int32_t size = ReadActualHeaderSize();
  FHeaderStream.WriteSize(size);
  FHeaderStream.WritePosition(0);
  FHeaderStream.Clear(size);
  FHeaderStream.WritePosition(0);
  FCheckSum = table.CheckSum;
  FEncrypted = table.Encrypted;
  if (IncrementUpdateCounter) {
    int32_t counter = FUpdateCounter;
    WriteUpdateCounter(IncrementWithWrap(counter, 1));
  }
  storage_internal::THeaderFields fields(FHeaderStream);
  fields.Integer(FCheckSum);
  fields.Flush();
  FSignatureDigest.Save(FHeaderStream);
  fields.Integer(static_cast<uint32_t>(FCharacterSet));
  fields.Byte(FEncrypted ? 1 : 0);
  fields.Flush();
  FPasswordDigest.Save(FHeaderStream);
  fields.Integer(static_cast<uint32_t>(FUpdateCounter));
  fields.Integer(static_cast<uint32_t>(FNextFreeNumber));
  fields.Integer(static_cast<uint32_t>(FNextNumber));
  fields.Byte(FWriting ? 1 : 0);
  fields.Flush();
}

void TKDBTableFileManager::KeepHeaderFields(std::vector<int64_t>& Fields) {
  Fields.clear();
}

void TKDBTableFileManager::RestoreHeaderFields(const int64_t*, size_t) {}

void TKDBTableFileManager::ReadHeader(bool CheckHeader) {
  const TKDBTableFileDefinition& table = FDefinition;
  for (int32_t attempt = 0;; ++attempt) {
    TKDBFileStream& file = OpenStream();
    int32_t size = ReadActualHeaderSize();
    FHeaderStream.WriteSize(size);
    file.Seek(0, orBeginning);
    ForgetDiskHeader();
    if (file.Read(FHeaderStream.ReadMemory(), size) != size)
      RaiseCorruptError(u"Error reading header from disk");
    FDiskHeader.assign(FHeaderStream.ReadMemory(), FHeaderStream.ReadMemory() + size);
    if (table.Encrypted) {
      FHeaderStream.WritePosition(0);
      FHeaderStream.Decrypt(size);
    }
    FHeaderStream.WritePosition(0);
    int32_t previous = FDiskUpdateCounter;
    LoadHeader();
    // Another writer moved the file on: its size is learnt again when needed, and no block read
    // before tells what the file holds now.
    if (FUpdateCounter != previous) {
      FDiskSize = -1;
      FBlocks.Clear();
      DropDiskImages();
    }
    FDiskUpdateCounter = FUpdateCounter;
    FModified = false;
    if (CheckHeader) this->CheckHeader();
    if (ReadTable().ReadInRepair()) {
      FDiskHeaderClean = !FWriting;
      return;
    }
    if (!FWriting) {
      // A header written once, as it stays, shows no write under way: the owner's journal does.
      // A unit found there is undone (or found finished) and the header read again.
      if (attempt > 0 || !FTableManager->UnfinishedWriteInJournal() || !FTableManager->RecoverInterruptedWrite())
        break;
      continue;
    }
    // A write that did not finish: undone from the owner's journal when it kept one (the
    // header is then read again), else the file asks for a repair.
    if (attempt > 0 || !FTableManager->RecoverInterruptedWrite()) FTableManager->RepairRequiredError();
  }
  // Counts that cannot describe a file would send fetches outside it: only a repair reads them.
  KString name = ReadBufferName();
  if (FNextNumber < 1)
    RaiseCorruptError(FormatText(u"Invalid total %s count (%s)", {name, IntToKStr(FNextNumber - 1LL)}));
  if (FNextFreeNumber < 0 || FNextFreeNumber >= FNextNumber)
    RaiseCorruptError(FormatText(u"Invalid free %s list pointer (%s)", {name, IntToKStr(FNextFreeNumber)}));
  FDiskHeaderClean = true;
}

void TKDBTableFileManager::ForgetDiskHeader() {
  FDiskHeader.clear();
  FDiskHeaderClean = false;
}

bool TKDBTableFileManager::DiskHeadMatches(int32_t Count) {
  return Count == 0 || FFileStream->HeadMatches(Count, FDiskHeader.data());
}

bool TKDBTableFileManager::DiskHeadUnchanged() {
  int32_t count = 0;
  return DiskHeadToCompare(count) && DiskHeadMatches(count);
}

bool TKDBTableFileManager::ReadUnchangedOnDisk() {
  return !FWriteFailed && !FWriteOpen && DiskHeadUnchanged();
}

bool TKDBTableFileManager::ReadUnchangedOnDisk(TKDBTableFileManager& Other) {
  int32_t count = 0;
  int32_t otherCount = 0;
  if (FWriteFailed || FWriteOpen || !DiskHeadToCompare(count)) return false;
  if (Other.FWriteFailed || Other.FWriteOpen || !Other.DiskHeadToCompare(otherCount)) return false;
  // A file only this session reaches has nothing to compare: the other is looked at alone.
  if (count == 0 || otherCount == 0) return DiskHeadMatches(count) && Other.DiskHeadMatches(otherCount);
  return FFileStream->HeadsMatch(count, FDiskHeader.data(), *Other.FFileStream, otherCount, Other.FDiskHeader.data());
}

void TKDBTableFileManager::CheckHeader() {
  const TKDBTableFileDefinition& table = FDefinition;
  const TKDBEngineManagerSettings& settings = FTableManager->ReadSettings();
  if (table.Encrypted) {
    if (!FEncrypted) FTableManager->MetadataError(KString(EncryptionStatusMessage));
    if (!FPasswordDigest.Compare(settings.ReadEncryptionPasswordDigest()))
      FTableManager->MetadataError(KString(EncryptionPasswordMessage));
  }
  if (FCharacterSet != settings.ReadCharacterSet())
    FTableManager->MetadataError(KString(CharacterSetMessage));
  if (!settings.ValidateSignature(FSignatureDigest)) FTableManager->MetadataError(KString(SignatureMessage));
  if (!ReadTable().ReadUpdatingCheckSum() && FCheckSum != table.CheckSum)
    FTableManager->MetadataError(u"The internal structure does not match the structure in the catalog");
}

void TKDBTableFileManager::WriteHeaderToDisk(bool Increment, bool Journaled) {
  TKDBFileStream& file = OpenStream();
  int32_t size = ReadActualHeaderSize();
  if (Journaled && !FCreating) FTableManager->BeforeDiskWrite(*this, 0, size);
  StampHeader();
  SaveHeader(Increment);
  if (FDefinition.Encrypted) {
    FHeaderStream.WritePosition(0);
    FHeaderStream.Encrypt(size);
  }
  file.Seek(0, orBeginning);
  ForgetDiskHeader();
  if (file.Write(FHeaderStream.ReadMemory(), size) != size)
    RaiseCorruptError(u"Error flushing header to disk");
  FDiskHeader.assign(FHeaderStream.ReadMemory(), FHeaderStream.ReadMemory() + size);
  // A header left with the Writing flag set is read again at the next look (a write under way
  // is finished by this manager; one left so asks for recovery or repair).
  FDiskHeaderClean = !FWriting;
  FDiskUpdateCounter = FUpdateCounter;
  NoteDiskWrite(size);
}

void TKDBTableFileManager::NoteDiskWrite(int64_t End) {
  if (FDiskSize >= 0 && End > FDiskSize) FDiskSize = End;
}

int64_t TKDBTableFileManager::ReadDiskSize() {
  if (FDiskSize < 0) FDiskSize = OpenStream().ReadSize();
  return FDiskSize;
}

int32_t TKDBTableFileManager::ReadDiskBytes(int64_t Offset, int32_t Count, uint8_t* Buffer, bool FromBlocks) {
  // The header as this manager last read or wrote it: under the lock a write holds, no one else
  // wrote it since (a writer moves the update counter, and the check before the write reads it).
  if (Offset == 0 && Count > 0 && static_cast<size_t>(Count) <= FDiskHeader.size()) {
    std::memcpy(Buffer, FDiskHeader.data(), static_cast<size_t>(Count));
    return Count;
  }
  if (FromBlocks && CopyFromBlocks(Offset, Count, Buffer)) return Count;
  // A file read in blocks keeps no disk images: only an open statement's before-images (a row
  // change's row) may spare the read then.
  if (FromBlocks && (!FBlocks.ReadEnabled() || FStatementCount > 0))
    return ReadThroughDiskImages(Offset, Count, Buffer);
  TKDBFileStream& file = OpenStream();
  file.Seek(Offset, orBeginning);
  return std::max(file.Read(Buffer, Count), 0);
}

bool TKDBTableFileManager::HeadUnchangedForImages() {
  if (!FInPendingVisit) return DiskHeadUnchanged();
  if (FVisitHeadUnchanged < 0) FVisitHeadUnchanged = DiskHeadUnchanged() ? 1 : 0;
  return FVisitHeadUnchanged == 1;
}

bool TKDBTableFileManager::CopyFromBlocks(int64_t Offset, int32_t Count, uint8_t* Buffer) {
  // The blocks hold the disk's bytes decrypted: an encrypted file's image is read from the disk.
  // The header as last seen, shown unchanged by the shared view, says that no other writer
  // touched the file since the blocks were filled or patched.
  if (!FBlocks.ReadEnabled() || FDefinition.Encrypted || Count <= 0 || !HeadUnchangedForImages())
    return false;
  const int64_t available = ReadAvailableHeaderSize();
  const int64_t bufferSize = ReadBufferSize();
  if (Offset < available || bufferSize <= 0) return false;
  const int64_t end = Offset + Count;
  const int32_t first = static_cast<int32_t>((Offset - available) / bufferSize) + 1;
  const int32_t last = static_cast<int32_t>((end - 1 - available) / bufferSize) + 1;
  if (last >= FNextNumber) return false;
  // One look-up and one copy a block (a row change's region spans many small buffers): a block
  // missing part way leaves what was copied for the disk's read to overwrite.
  for (int32_t number = first; number <= last;) {
    int32_t held = 0;
    const uint8_t* bytes = FBlocks.FindHeld(number, held);
    if (bytes == nullptr) return false;
    const int32_t upTo = std::min(last, number + held - 1);
    const int64_t bufferStart = available + static_cast<int64_t>(number - 1) * bufferSize;
    const int64_t from = std::max(Offset, bufferStart);
    const int64_t to = std::min(end, available + static_cast<int64_t>(upTo) * bufferSize);
    std::memcpy(Buffer + (from - Offset), bytes + (from - bufferStart), static_cast<size_t>(to - from));
    number = upTo + 1;
  }
  return true;
}

bool TKDBTableFileManager::ReadWritePending() const {
  return FModified || FWriteBufferCount > 0 || FEmptied || FCutPending;
}

void TKDBTableFileManager::ForEachPendingRegion(const std::function<void(int64_t Offset, int64_t Length)>& Visit) {
  if (!ReadWritePending() || FFileStream == nullptr) return;
  int64_t available = ReadAvailableHeaderSize();
  int64_t bufferSize = ReadBufferSize();
  if (!TableTemporary()) Visit(0, ReadActualHeaderSize());
  int64_t disk = ReadDiskSize();
  int64_t end = available + static_cast<int64_t>(FNextNumber - 1) * bufferSize;
  if (FEmptied && disk > available) Visit(available, disk - available);
  if (FCutPending && disk > end) Visit(end, disk - end);
  // Queued buffers of consecutive numbers make one region: its before-image is then one read
  // of the disk, not one per buffer (a set-wide change queues whole runs of rows). The gaps a
  // write runs over (storage_internal::BridgesGap) get the disk's own bytes back and need no
  // image: a change scattered over the file keeps only its rows. A gap smaller than an image's
  // own cost is imaged with its neighbours all the same. The queue is put in file order here,
  // once: the write that follows finds it so.
  SortWriteQueue();
  const int64_t joinedGapBuffers = std::max<int64_t>(JournalJoinedGapBytes / std::max<int64_t>(bufferSize, 1), 0);
  auto number = [this](size_t Index) { return FBuffersToWrite[Index]->FNumber; };
  const size_t count = static_cast<size_t>(FWriteBufferCount);
  FInPendingVisit = true;
  FVisitHeadUnchanged = -1;
  struct TVisitEnd {
    TKDBTableFileManager& File;
    ~TVisitEnd() {
      File.FInPendingVisit = false;
      File.FVisitHeadUnchanged = -1;
    }
  } visitEnd{*this};
  for (size_t first = 0; first < count;) {
    size_t last = first;
    while (last + 1 < count &&
           (number(last + 1) == number(last) + 1 ||
            (number(last + 1) - number(last) - 1 <= joinedGapBuffers &&
             storage_internal::BridgesGap(*this, number(last), number(last + 1)))))
      ++last;
    Visit(available + static_cast<int64_t>(number(first) - 1) * bufferSize,
          static_cast<int64_t>(number(last) - number(first) + 1) * bufferSize);
    first = last + 1;
  }
}

void TKDBTableFileManager::ForgetCache() {
  AbandonStatements();
  ClearBuffers(false);
  FWriteOpen = false;
  FModified = false;
  FEmptied = false;
  FCutPending = false;
  FDiskSize = -1;
  ForgetDiskHeader();
}

void TKDBTableFileManager::RewriteHeaderClean(uint32_t CheckSum) {
  FWriting = false;
  WriteCheckSum(CheckSum);
  WriteHeaderOnly();
}

bool TKDBTableFileManager::ReadHeaderStart(TKDBFileStream& File, int32_t Size, TKDBMemoryStream& Header) {
  Header.WriteSize(Size);
  File.Seek(0, orBeginning);
  if (File.Read(Header.ReadMemory(), Size) != Size) return false;
  if (FDefinition.Encrypted) {
    Header.InitEncryption(FTableManager->ReadSettings().ReadEncryptionPasswordDigest());
    Header.WritePosition(0);
    Header.Decrypt(Size);
  }
  return true;
}

int32_t TKDBTableFileManager::PeekUpdateCounter() {
  // The counter lies in the sixth cipher block: decrypt the chain from the start up to it.
  TKDBMemoryStream header(-1);
  if (!ReadHeaderStart(OpenStream(), 48, header)) RaiseCorruptError(u"Error reading header from disk");
  header.WritePosition(41);
  return header.ReadInteger();
}

bool TKDBTableFileManager::DiskShowsWriteUnderWay() {
  // The Writing flag is the common header's last byte, in the seventh cipher block when the
  // header reaches past it (whole blocks only are enciphered). Read through a stream of its own:
  // nothing this file holds moves.
  if (!ReadFileExists()) return false;
  std::unique_ptr<TKDBFileStream> file = ReadFileManager().OpenFile(ReadFullFileName(), {foLockable});
  TKDBMemoryStream header(-1);
  if (!ReadHeaderStart(*file, std::min(ReadActualHeaderSize(), CommonHeaderSize + 2), header)) return false;
  header.WritePosition(CommonHeaderSize - 1);
  return header.ReadBoolean();
}

void TKDBTableFileManager::AssignHeaderFields(TKDBTableFileManager&) {}

void TKDBTableFileManager::IncrementUpdateCounter() {
  if (!FModified && FWriteBufferCount == 0) return;
  int32_t counter = FUpdateCounter;
  WriteUpdateCounter(IncrementWithWrap(counter, 1));
}

void TKDBTableFileManager::IncrementNextNumber() {
  ++FNextNumber;
  FModified = true;
}

void TKDBTableFileManager::FlushFile() {
  OpenStream().Flush();
}

void TKDBTableFileManager::CutFile(int64_t Size) {
  TKDBFileStream& file = OpenStream();
  if (!FCreating) {
    int64_t disk = ReadDiskSize();
    if (Size < disk) FTableManager->BeforeDiskWrite(*this, Size, disk - Size);
  }
  FBlocks.Clear();
  DropDiskImages();
  file.WriteSize(Size);
  FDiskSize = Size;
}

// ---- Writing -------------------------------------------------------------------------------------

template <typename Phase>
void TKDBTableFileManager::RunWritePhase(Phase&& Run) {
  try {
    Run();
  } catch (...) {
    FWriteFailed = true;
    FWriteOpen = false;
    throw;
  }
}

bool TKDBTableFileManager::WriteChanges(bool FlushToDisk) {
  if (!BeginWrite(false)) return false;
  bool written = WriteQueued(false);
  EndWrite(FlushToDisk);
  return written;
}

bool TKDBTableFileManager::BeginWrite(bool Sync) {
  if (FWriteOpen) return true;
  if (!FModified && FWriteBufferCount == 0) return false;
  CheckUsable();
  // A programming error (a buffer still in use) is refused before the disk is touched.
  CheckQueueIdle();
  FHeaderFinal = false;
  RunWritePhase([&] {
    if (TableTemporary()) return;
    // A file being made has nothing for the journal to keep: it goes the flagged way.
    FHeaderFinal = !FCreating && FTableManager->JournalGuardsWrite();
    FWriting = !FHeaderFinal;
    WriteHeaderToDisk(true, true);
    if (Sync) FlushFile();
  });
  FWriteOpen = true;
  return true;
}

bool TKDBTableFileManager::HeaderAsOnDisk() {
  // The header's fields saved as the next write would store them, against the bytes written.
  int32_t size = ReadActualHeaderSize();
  SaveHeader(false);
  if (FDefinition.Encrypted) {
    FHeaderStream.WritePosition(0);
    FHeaderStream.Encrypt(size);
  }
  return FDiskHeader.size() == static_cast<size_t>(size) &&
         std::memcmp(FDiskHeader.data(), FHeaderStream.ReadMemory(), static_cast<size_t>(size)) == 0;
}

bool TKDBTableFileManager::WriteQueued(bool Sync) {
  if (!FWriteOpen) return false;
  CheckUsable();
  bool written = false;
  RunWritePhase([&] {
    written = WriteBuffers();
    if (Sync && !TableTemporary()) FlushFile();
  });
  return written;
}

void TKDBTableFileManager::EndWrite(bool Sync) {
  if (!FWriteOpen) return;
  CheckUsable();
  RunWritePhase([&] {
    // A temporary table's counter advances here: its header was not written at BeginWrite.
    bool temporary = TableTemporary();
    FWriting = false;
    // A header written as it stays is written again only when a field moved during the write.
    if (!FHeaderFinal || !HeaderAsOnDisk()) WriteHeaderToDisk(temporary, !temporary);
    if (Sync && !temporary) FlushFile();
  });
  FHeaderFinal = false;
  FWriteOpen = false;
  FModified = false;
}

void TKDBTableFileManager::MarkInterrupted() {
  OpenStream();
  FWriting = true;
  WriteHeaderToDisk(true);
  FlushFile();
  FModified = false;
}

void TKDBTableFileManager::DiscardChanges() {
  AbandonStatements();
  FWriteOpen = false;
  ClearBuffers(true);
  // What reached the disk of the write given up is not known.
  FBlocks.Clear();
  DropDiskImages();
  ReadHeader(false);
  FWriteFailed = false;
}

// ---- Open, create, close -------------------------------------------------------------------------

void TKDBTableFileManager::CreateAndOpen() {
  const TKDBTableFileDefinition& table = FDefinition;
  bool temporary = table.Temporary;
  bool sessionTemporary = table.TemporaryForSession;
  if (!temporary && ReadFileExists()) {
    Open();
    return;
  }
  if (FFileStream != nullptr) return;
  TKDBFileOptions options{foLockable};
  if (temporary)
    options = TKDBFileOptions{foExclusive, foTemporary, foLockable};
  else if (sessionTemporary)
    options = TKDBFileOptions{foExclusive, foLockable};
  TKDBFileManager& files = ReadFileManager();
  KString fullFileName = ReadFullFileName();
  // A temporary table's file is this session's alone and goes with it; files in memory do not
  // outlive the process. Every other file is made under a new name and renamed into place.
  bool inPlace = temporary || files.ReadVirtualOnly();
  FOpenedThrough = &files;
  FFileStream = files.CreateFile(inPlace ? fullFileName : NewFileName(fullFileName), options);
  try {
    InitializeHeader();
    FModified = true;
    FCreating = true;
    WriteChanges(!temporary && !sessionTemporary);
    FCreating = false;
    // A session-temporary table's file need not outlive a power loss.
    if (!inPlace) PutNewFileInPlace(files, std::move(FFileStream), fullFileName, !sessionTemporary);
  } catch (...) {
    // A file whose header never landed is not left for the next opener to trip over.
    FCreating = false;
    FWriteFailed = false;
    try {
      FFileStream.reset();
      if (inPlace && !temporary) files.DeleteFile(fullFileName);
    } catch (...) {
    }
    if (!inPlace) DropNewFile(files, fullFileName);
    throw;
  }
  if (!inPlace) FFileStream = files.OpenFile(fullFileName, options);
  if (CreateWarningLogged())
    FTableManager->LogEvent(
        1, 123, 0,
        FormatText(u"The table file %s was not present on disk and was automatically created",
                   {fullFileName}));
}

bool TKDBTableFileManager::CreateWarningLogged() {
  return !ReadFileManager().ReadVirtualOnly() && !FDefinition.Temporary && !FDefinition.TemporaryForSession &&
         !FDefinition.SuppressCreateWarning;
}

void TKDBTableFileManager::Open() {
  if (FFileStream != nullptr) return;
  TKDBTableFileTable& table = ReadTable();
  bool readOnly = table.ReadReadOnly();
  TKDBFileManager& files = ReadFileManager();
  FOpenedThrough = &files;
  FFileStream = files.OpenFile(
      ReadFullFileName(), readOnly ? TKDBFileOptions{foReadOnly, foLockable} : TKDBFileOptions{foLockable});
  FDiskSize = -1;
  ForgetDiskHeader();
  try {
    if (!readOnly && FFileStream->ReadOptions().Contains(foReadOnly)) table.MarkReadOnly();
    InitializeHeader();
    if (FFileStream->ReadSize() == 0 && !table.ReadReadOnly()) {
      // Files are made under a new name and renamed into place once their header is written,
      // so an empty file beside data is damage: made anew it would stand empty beside what
      // describes rows (an index, a row file), and only a repair may do that. Beside nothing
      // (every file of the table empty) nothing was ever stored: it is made again in place. The
      // table's read lock keeps every writer out meanwhile.
      if (!table.ReadInRepair() && FTableManager->EmptyFileIsDamage(*this)) {
        FTableManager->LogEvent(2, 123, 0,
                                FormatText(u"The table file %s is empty beside the table's other files, which "
                                           u"hold data: the table needs a repair",
                                           {ReadFullFileName()}));
        FTableManager->RepairRequiredError();
      }
      FModified = true;
      FCreating = true;
      try {
        WriteChanges(true);
      } catch (...) {
        FCreating = false;
        throw;
      }
      FCreating = false;
      if (CreateWarningLogged())
        FTableManager->LogEvent(1, 123, 0,
                                FormatText(u"The table file %s was empty and was automatically created again",
                                           {ReadFullFileName()}));
    } else {
      ReadHeader(true);
    }
  } catch (...) {
    try {
      FFileStream.reset();
    } catch (...) {
    }
    throw;
  }
}

void TKDBTableFileManager::Reopen() {
  CheckForChanges();
  ResetWriteBehavior();
}

bool TKDBTableFileManager::CheckForChanges() {
  CheckUsable();
  // Nobody has written the file since this manager last read or wrote its header: nothing to
  // read, and nothing cached is stale.
  if (DiskHeadUnchanged()) return false;
  if (FModified || FWriteBufferCount > 0) {
    // This session's changes are not on disk yet: the header in memory is newer than the
    // file's and must not be replaced by it.
    if (PeekUpdateCounter() == FDiskUpdateCounter) return false;
    RaiseCorruptError(
        FormatText(u"The file %s was changed by another session while this session held unwritten changes",
                   {ReadFullFileName()}));
  }
  int32_t previous = FDiskUpdateCounter;
  try {
    ReadHeader(false);
  } catch (...) {
    ClearBuffers(false);  // nothing pending: what is cached may no longer match the file
    throw;
  }
  if (FUpdateCounter == previous) return false;
  ClearBuffers(false);
  return true;
}

void TKDBTableFileManager::Close() {
  AbandonStatements();
  if (FFileStream != nullptr && FWriteOpen) {
    // A write left open is finished, or the close fails like any write.
    WriteQueued(false);
    EndWrite(false);
  }
  if (FFileStream != nullptr) {
    if (FWriteBehavior == wbWhenFull && !FWriteFailed) WriteChanges(false);
    FreeFileStream();
  }
  ClearBuffers(false);
  ReleaseWriteStream();
  FSpareBuffers.clear();
  FWriteFailed = false;
}

void TKDBTableFileManager::Park() {
  if (FFileStream == nullptr || FParked) return;
  ReleaseWriteStream();  // an idle file holds no write block, nor spare buffers
  FSpareBuffers.clear();
  FFileStream->Park();
  FParked = true;
}

bool TKDBTableFileManager::Unpark() {
  if (FFileStream == nullptr) return false;
  if (!FParked) return true;
  FParked = false;
  return FFileStream->Unpark();
}

bool TKDBTableFileManager::Resume() {
  return Unpark() && FFileStream->HoldsNamedFile();
}

bool TKDBTableFileManager::Verify(bool& FoundErrors, bool RepairErrors) {
  bool headerErrors = false;
  bool bufferErrors = false;
  bool result = VerifyHeader(headerErrors, RepairErrors);
  if (result) result = VerifyBuffers(bufferErrors, RepairErrors);
  FoundErrors = headerErrors || bufferErrors;
  return result;
}

// ---- Verification --------------------------------------------------------------------------------

void TKDBTableFileManager::LogVerificationError(const KString& Msg, TKDBConfigObject* ConfigObject,
                                                bool Fixed) {
  const TKDBTableFileDefinition& table = FDefinition;
  KString fixedText = Fixed ? u"Fixed" : u"Not Fixed";
  KString text;
  if (ConfigObject != nullptr)
    text = FormatText(u"Verification error for the %s %s in the %s %s file %s (%s) - %s",
                      {ConfigObject->ReadTypeName(), ConfigObject->ReadName(), table.Name, table.TypeName,
                       ReadFullFileName(), Msg, fixedText});
  else
    text = FormatText(u"Verification error for the %s %s file %s (%s) - %s",
                      {table.Name, table.TypeName, ReadFullFileName(), Msg, fixedText});
  FTableManager->LogMessage(text);
}

bool TKDBTableFileManager::VerifyHeader(bool& FoundErrors, bool RepairErrors) {
  FoundErrors = false;
  KString name = ReadBufferName();
  auto report = [&](const KString& Msg) {
    LogVerificationError(Msg, nullptr, RepairErrors);
    FoundErrors = true;
    if (RepairErrors) FModified = true;
  };
  auto totalCount = [&] {
    return FormatText(u"Invalid total %s count (%s)", {name, IntToKStr(FNextNumber - 1LL)});
  };
  auto freePointer = [&] {
    return FormatText(u"Invalid free %s list pointer (%s)", {name, IntToKStr(FNextFreeNumber)});
  };
  if (FWriting) {
    report(u"Write interrupted");
    if (RepairErrors) FWriting = false;
  }
  int64_t fileSize = OpenStream().ReadSize();
  int64_t available = ReadAvailableHeaderSize();
  int64_t bufferSize = std::max(ReadBufferSize(), 1);
  if (fileSize <= available) {
    if (FNextNumber != 1) {
      report(totalCount());
      if (RepairErrors) FNextNumber = 1;
    }
    if (FNextFreeNumber != 0) {
      report(freePointer());
      if (RepairErrors) FNextFreeNumber = 0;
    }
    return true;
  }
  int64_t count = (fileSize - available) / bufferSize;
  if ((fileSize - available) % bufferSize != 0) {
    report(FormatText(u"Invalid %s boundary detected", {name}));
    if (RepairErrors) CutFile(available + count * bufferSize);
  }
  int64_t nextNumber = std::min<int64_t>(count + 1, INT32_MAX);
  if (nextNumber != FNextNumber) {
    report(totalCount());
    if (RepairErrors) FNextNumber = static_cast<int32_t>(nextNumber);
  }
  if (FNextFreeNumber < 0 || FNextFreeNumber > FNextNumber - 1) {
    report(freePointer());
    if (RepairErrors) FNextFreeNumber = 0;
  }
  return true;
}

bool TKDBTableFileManager::VerifyBuffers(bool& FoundErrors, bool) {
  FoundErrors = false;
  return true;
}

// ---- Renames and backup copies -------------------------------------------------------------------

void TKDBTableFileManager::Rename(KStringView NewName) {
  InitializeHeader();
  if (ReadFileExists())
    ReadFileManager().RenameFile(ReadFullFileName(), ReadPath() + KString(NewName) + FFileExtension);
}

void TKDBTableFileManager::CopyOpenFileTo(TKDBFileStream& Other, bool CopyIsTarget) {
  TKDBFileStream& file = OpenStream();
  bool copied = CopyIsTarget ? CopyWholeFile(file, Other) : CopyWholeFile(Other, file);
  if (!copied)
    ReadFileManager().RaiseFileManagerError(FormatText(
        u"Error writing the file %s", {CopyIsTarget ? ReadFullBackupCopyFileName() : ReadFullFileName()}));
}

void TKDBTableFileManager::CreateBackupCopy(bool UseRename) {
  TKDBFileManager& files = ReadFileManager();
  if (UseRename) {
    InitializeHeader();
    KString copyName = ReadFullBackupCopyFileName();
    if (files.FileExists(copyName, {})) files.DeleteFile(copyName);
    if (ReadFileExists()) files.RenameFile(ReadFullFileName(), copyName);
    return;
  }
  KString copyName = ReadFullBackupCopyFileName();
  OpenStream();
  std::unique_ptr<TKDBFileStream> copy = files.CreateFile(copyName, TKDBFileOptions{foExclusive});
  try {
    CopyOpenFileTo(*copy, true);
    copy->Flush();
    copy->Close();
  } catch (...) {
    // A partial copy must never be restored over the file.
    try {
      copy.reset();
      files.DeleteFile(copyName);
    } catch (...) {
    }
    throw;
  }
}

void TKDBTableFileManager::RestoreBackupCopy(bool UseRename) {
  ++FCacheGeneration;
  TKDBFileManager& files = ReadFileManager();
  if (UseRename) {
    InitializeHeader();
    KString fullFileName = ReadFullFileName();
    if (files.FileExists(fullFileName, {})) files.DeleteFile(fullFileName);
    KString copyName = ReadFullBackupCopyFileName();
    if (files.FileExists(copyName, {})) files.RenameFile(copyName, fullFileName);
    return;
  }
  KString copyName = ReadFullBackupCopyFileName();
  if (!files.FileExists(copyName, {})) return;
  TKDBFileStream& file = OpenStream();
  std::unique_ptr<TKDBFileStream> copy = files.OpenFile(copyName, TKDBFileOptions{foExclusive});
  ForgetDiskHeader();
  file.WriteSize(0);
  CopyOpenFileTo(*copy, false);
  file.Flush();
  copy->Close();
  // The file now holds the copy's bytes: nothing cached describes it any more.
  ClearBuffers(false);
  FDiskSize = -1;
  ReadHeader(false);
  FWriteFailed = false;
}

void TKDBTableFileManager::DropBackupCopy() {
  InitializeHeader();
  TKDBFileManager& files = ReadFileManager();
  KString copyName = ReadFullBackupCopyFileName();
  if (files.FileExists(copyName, {})) files.DeleteFile(copyName);
}

std::vector<uint8_t> TKDBTableFileManager::ReadHeaderImage() {
  std::vector<uint8_t> image;
  if (TableTemporary() || !ReadFileExists()) return image;
  TKDBFileStream& file = OpenStream();
  int64_t size = std::min<int64_t>(ReadActualHeaderSize(), file.ReadSize());
  image.resize(static_cast<size_t>(size));
  file.Seek(0, orBeginning);
  if (file.Read(image.data(), static_cast<int32_t>(size)) != size) RaiseCorruptError(u"Error reading header from disk");
  return image;
}

void TKDBTableFileManager::WriteHeaderImage(const std::vector<uint8_t>& Image) {
  if (Image.empty()) return;
  TKDBFileStream& file = OpenStream();
  int32_t size = static_cast<int32_t>(Image.size());
  ForgetDiskHeader();
  file.Seek(0, orBeginning);
  if (file.Write(Image.data(), size) != size) RaiseCorruptError(u"Error flushing header to disk");
  FlushFile();
  FDiskSize = -1;
  DiscardChanges();
}

void TKDBTableFileManager::WriteHeaderOnly() {
  CheckUsable();
  RunWritePhase([&] {
    WriteHeaderToDisk(true);
    FlushFile();
  });
  FModified = false;
}

void TKDBTableFileManager::Drop() {
  InitializeHeader();
  if (ReadFileExists()) ReadFileManager().DeleteFile(ReadFullFileName());
  // What a creation killed before its rename left behind.
  if (!FDefinition.Temporary) DropNewFile(ReadFileManager(), ReadFullFileName());
}

void TKDBTableFileManager::Empty() {
  ++FCacheGeneration;
  AbandonStatements();
  ClearBuffers(false);
  TKDBWriteBehavior behavior = FWriteBehavior;
  InitializeHeader();
  FWriteBehavior = behavior;
  FEmptied = true;
  FModified = true;
  FWriteFailed = false;
}

// ---- Backup and restore of one file --------------------------------------------------------------

int32_t TKDBTableFileManager::ProgressPercent(int64_t CurrentSize, int64_t TotalSize) const {
  if (TotalSize <= 0) return 100;
  return static_cast<int32_t>(std::clamp<int64_t>(CurrentSize * 100 / TotalSize, 0, INT32_MAX));
}

bool TKDBTableFileManager::WriteBackupChunks(TKDBStream& Target, int64_t TotalBackupSize,
                                             int64_t& CurrentSize, int32_t BackupCompression,
                                             bool WriteEmpty) {
  bool result = true;
  if (!WriteEmpty) {
    TKDBFileStream& file = OpenStream();
    int64_t fileSize = file.ReadSize();
    TKDBMemoryStream chunk(-1);
    chunk.WriteBlockSize(BackupChunkSize);
    TKDBMemoryStream compressed(-1);
    compressed.WriteBlockSize(BackupChunkSize);
    int64_t position = 0;
    file.Seek(0, orBeginning);
    do {
      int32_t wanted = static_cast<int32_t>(std::min<int64_t>(fileSize - position, BackupChunkSize));
      chunk.WriteSize(std::max(wanted, 0));
      int32_t got = wanted > 0 ? file.Read(chunk.ReadMemory(), wanted) : 0;
      if (got <= 0) RaiseBackupReadError();
      chunk.WriteSize(got);
      position += got;
      TKDBMemoryStream* stored = &chunk;
      if (BackupCompression > 0) {
        TKDBCompressionManager& compression = FTableManager->ReadCompressionManager();
        compression.WriteCompressionLevel(BackupCompression);
        compressed.Truncate();
        chunk.WritePosition(0);
        compression.Compress(chunk, compressed);
        stored = &compressed;
      }
      int32_t length = static_cast<int32_t>(stored->ReadSize());
      if (Target.WriteInteger(length) != 4 || Target.Write(stored->ReadMemory(), length) != length)
        RaiseBackupWriteError();
      CurrentSize += got;
      result = FTableManager->CheckProgressInterval(ProgressPercent(CurrentSize, TotalBackupSize));
    } while (result && position < fileSize);
  }
  if (Target.WriteInteger(0) != 4) RaiseBackupWriteError();
  return result;
}

bool TKDBTableFileManager::Backup(TKDBStream& TargetFileStream, int64_t TotalBackupSize, int64_t& CurrentSize,
                                  int32_t BackupCompression, bool WriteEmpty) {
  try {
    return WriteBackupChunks(TargetFileStream, TotalBackupSize, CurrentSize, BackupCompression, WriteEmpty);
  } catch (const EKDBException& e) {
    if (e.ErrorCode() == 1300) throw;
    RaiseBackupUnknownError(e.ErrorMsg());
  } catch (const std::exception& e) {
    RaiseBackupUnknownError(ExceptionText(e));
  }
  return false;  // not reached: every failure above raises
}

bool TKDBTableFileManager::ReadBackupChunks(TKDBStream& Source, int64_t TotalBackupSize, int64_t& CurrentSize,
                                            int32_t BackupCompression) {
  TKDBFileStream& file = OpenStream();
  // The file is replaced past the cache: nothing cached describes it from here on.
  ClearBuffers(false);
  FDiskSize = -1;
  ForgetDiskHeader();
  file.WriteSize(0);
  file.Seek(0, orBeginning);
  TKDBMemoryStream chunk(-1);
  chunk.WriteBlockSize(BackupChunkSize);
  TKDBMemoryStream expanded(-1);
  expanded.WriteBlockSize(BackupChunkSize);
  bool result = true;
  int32_t length = 0;
  do {
    // A stream that ends before its end mark is a truncated backup, not an empty chunk.
    if (Source.ReadInteger(length) != 4 || length < 0 || length > MaximumStoredChunkSize)
      RaiseRestoreReadError();
    if (length > 0) {
      chunk.WriteSize(length);
      if (Source.Read(chunk.ReadMemory(), length) != length) RaiseRestoreReadError();
      TKDBMemoryStream* data = &chunk;
      if (BackupCompression > 0) {
        expanded.Truncate();
        chunk.WritePosition(0);
        FTableManager->ReadCompressionManager().Decompress(chunk, expanded);
        if (expanded.ReadSize() > BackupChunkSize) RaiseRestoreReadError();
        data = &expanded;
      }
      int32_t size = static_cast<int32_t>(data->ReadSize());
      int32_t written = size > 0 ? file.Write(data->ReadMemory(), size) : 0;
      if (written != size) RaiseRestoreWriteError();
      CurrentSize += written;
    }
    result = FTableManager->CheckProgressInterval(ProgressPercent(CurrentSize, TotalBackupSize));
  } while (result && length != 0);
  return result;
}

bool TKDBTableFileManager::Restore(TKDBStream& SourceFileStream, int64_t TotalBackupSize,
                                   int64_t& CurrentSize, int32_t BackupCompression) {
  try {
    return ReadBackupChunks(SourceFileStream, TotalBackupSize, CurrentSize, BackupCompression);
  } catch (const EKDBException& e) {
    if (e.ErrorCode() == 1301) throw;
    RaiseRestoreUnknownError(e.ErrorMsg());
  } catch (const std::exception& e) {
    RaiseRestoreUnknownError(ExceptionText(e));
  }
  return false;  // not reached: every failure above raises
}

// ---- Key text ------------------------------------------------------------------------------------

KString KeyValuesToText(TKDBKeyValues& KeyValues) {
  KString text;
  for (int32_t index = 0; index < KeyValues.ReadCount(); ++index) {
    if (index > 0) text += u',';
    TKDBValue* value = KeyValues.ReadItems(index);
    if (value != nullptr) text += value->ReadAsString();
  }
  return text;
}

}  // namespace kdb
