// Store-file descriptions and their stored form. Counts read back are checked against what
// the stream still holds before anything is allocated for them.
#include "engine/base/kdbstoremgr.h"

#include <string>

#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// Every stored string takes at least its 4-byte count.
constexpr int32_t MinStoredStringSize = 4;
// A stored description takes at least its type and the count of its name.
constexpr int32_t MinStoredFileSize = 4 + MinStoredStringSize;

// Passes when Count items of at least MinItemSize bytes could still fit. Dividing the remaining
// bytes avoids the overflow that multiplying a damaged Count could cause: with 20 bytes left and
// items of 4, 5 passes and 6 throws. Zero always passes. This is a lower bound only, since longer
// items can still run out of stream later.
void CheckStoredCount(int32_t Count, int32_t MinItemSize, const TKDBMemoryStream& Stream, const char* What) {
  if (Count < 0 || Count > std::max(Stream.RemainingSize(), 0) / MinItemSize)
    throw EKDBStreamError(FromUtf8(std::string("The stored number of ") + What + " (" +
                                   std::to_string(Count) + ") does not fit the stream"));
}

}  // namespace

// ---- TKDBStoreFile ----------------------------------------------------------------------------

void TKDBStoreFile::WriteNumTables(int32_t Value) {
  if (Value < 0) throw ERangeError(FromUtf8("Invalid number of tables " + std::to_string(Value)));
  // Names below the new count stay, added entries start empty, and shrinking drops names from the
  // end.
  FTables.resize(static_cast<size_t>(Value));
}

void TKDBStoreFile::CheckTableIndex(int32_t Index) const {
  if (Index < 0 || Index >= ReadNumTables())
    throw ERangeError(FromUtf8("Table index " + std::to_string(Index) + " out of range"));
}

// The reference points into FTables, so it must not be kept across a resize, Load or Assign of
// this object.
const KString& TKDBStoreFile::ReadTables(int32_t Index) const {
  CheckTableIndex(Index);
  return FTables[static_cast<size_t>(Index)];
}

void TKDBStoreFile::WriteTables(int32_t Index, const KString& Value) {
  CheckTableIndex(Index);
  FTables[static_cast<size_t>(Index)] = Value;
}

// Copies the fields whatever the file type, including FDescription, which the stored form leaves
// out. A new field has to be added here by hand.
void TKDBStoreFile::Assign(const TKDBStoreFile& FromFile) {
  FFileType = FromFile.FFileType;
  FName = FromFile.FName;
  FDescription = FromFile.FDescription;
  FDatabaseName = FromFile.FDatabaseName;
  FDatabasePath = FromFile.FDatabasePath;
  FCreatedOn = FromFile.FCreatedOn;
  FCreatedBy = FromFile.FCreatedBy;
  FCompressionLevel = FromFile.FCompressionLevel;
  FSize = FromFile.FSize;
  FModifiedOn = FromFile.FModifiedOn;
  FIncludesCatalog = FromFile.FIncludesCatalog;
  FCatalogVersion = FromFile.FCatalogVersion;
  FTables = FromFile.FTables;
}

// The order of writes is the stored format, and Load repeats it field by field, so both must
// change together. The type goes first because it decides which fields follow.
void TKDBStoreFile::Save(TKDBMemoryStream& Stream) const {
  Stream.WriteInteger(FFileType);
  Stream.WriteString(FName);
  const bool isPlain = FFileType == StoreFileTypePlain;
  const bool isBackup = FFileType == StoreFileTypeBackup;
  const bool isBackupOrUpdate = isBackup || FFileType == StoreFileTypeUpdate;
  // Any other type ends after type and name, which is why MinStoredFileSize counts no more than
  // those two.
  if (!isPlain && !isBackupOrUpdate) return;
  if (isBackupOrUpdate) {
    Stream.WriteString(FDatabaseName);
    Stream.WriteString(FDatabasePath);
  }
  Stream.WriteLargeInt(FCreatedOn);
  if (isBackupOrUpdate) {
    Stream.WriteString(FCreatedBy);
    Stream.WriteInteger(FCompressionLevel);
  }
  Stream.WriteLargeInt(FSize);
  Stream.WriteLargeInt(FModifiedOn);
  if (isBackup) {
    Stream.WriteBoolean(FIncludesCatalog);
    Stream.WriteCurrency(FCatalogVersion);
  }
  if (isBackupOrUpdate) {
    Stream.WriteInteger(ReadNumTables());
    for (const KString& table : FTables) Stream.WriteString(table);
  }
}

// Fields that the stored type lacks keep their earlier values, so load into a fresh object, as the
// list does. A throw midway leaves the fields read so far.
void TKDBStoreFile::Load(TKDBMemoryStream& Stream) {
  FFileType = Stream.ReadInteger();
  Stream.ReadString(FName);
  const bool isPlain = FFileType == StoreFileTypePlain;
  const bool isBackup = FFileType == StoreFileTypeBackup;
  const bool isBackupOrUpdate = isBackup || FFileType == StoreFileTypeUpdate;
  if (!isPlain && !isBackupOrUpdate) return;
  if (isBackupOrUpdate) {
    Stream.ReadString(FDatabaseName);
    Stream.ReadString(FDatabasePath);
  }
  FCreatedOn = Stream.ReadLargeInt();
  if (isBackupOrUpdate) {
    Stream.ReadString(FCreatedBy);
    FCompressionLevel = Stream.ReadInteger();
  }
  FSize = Stream.ReadLargeInt();
  FModifiedOn = Stream.ReadLargeInt();
  if (isBackup) {
    FIncludesCatalog = Stream.ReadBoolean();
    FCatalogVersion = Stream.ReadCurrency();
  }
  if (isBackupOrUpdate) {
    const int32_t numTables = Stream.ReadInteger();
    // Must come before the assign: a negative count cast to size_t would ask for an enormous list.
    CheckStoredCount(numTables, MinStoredStringSize, Stream, "tables");
    FTables.assign(static_cast<size_t>(numTables), KString());
    for (KString& table : FTables) Stream.ReadString(table);
  }
}

// ---- TKDBStoreFilesList -----------------------------------------------------------------------

TKDBStoreFilesList::~TKDBStoreFilesList() {
  Clear();
}

// Borrowed: the list still owns the file. The pointer survives later adds, which move only the
// owning pointers, but not Clear, Load or Assign.
TKDBStoreFile* TKDBStoreFilesList::ReadStoreFiles(int32_t Index) const {
  if (Index < 0 || Index >= ReadNumStoreFiles())
    throw ERangeError(FromUtf8("Store file index " + std::to_string(Index) + " out of range"));
  return FStoreFiles[static_cast<size_t>(Index)].get();
}

void TKDBStoreFilesList::AddStoreFile(std::unique_ptr<TKDBStoreFile> Value) {
  // Adding 1 before rounding matters when the size is already a multiple of the step; otherwise
  // the result would equal the present capacity and reserve nothing.
  if (FStoreFiles.size() == FStoreFiles.capacity())
    FStoreFiles.reserve(static_cast<size_t>(RoundUpToMultiple(ReadNumStoreFiles() + 1, CapacityStep)));
  FStoreFiles.push_back(std::move(Value));
}

// Frees the files from last to first and keeps the reserved capacity for the next fill.
void TKDBStoreFilesList::Clear() {
  while (!FStoreFiles.empty()) FStoreFiles.pop_back();
}

void TKDBStoreFilesList::Assign(const TKDBStoreFilesList& FromFilesList) {
  // Without this test, Clear would destroy the source before it is copied.
  if (&FromFilesList == this) return;
  Clear();
  for (const std::unique_ptr<TKDBStoreFile>& file : FromFilesList.FStoreFiles) {
    auto copy = std::make_unique<TKDBStoreFile>();
    copy->Assign(*file);
    AddStoreFile(std::move(copy));
  }
}

void TKDBStoreFilesList::Save(TKDBMemoryStream& Stream) const {
  Stream.WriteInteger(ReadNumStoreFiles());
  for (const std::unique_ptr<TKDBStoreFile>& file : FStoreFiles) file->Save(Stream);
}

// The old files go first, so a failed load does not bring them back; files read completely before
// the failure stay in the list.
void TKDBStoreFilesList::Load(TKDBMemoryStream& Stream) {
  Clear();
  const int32_t count = Stream.ReadInteger();
  // At 8 bytes minimum each, 80 remaining bytes allow at most 10 files.
  CheckStoredCount(count, MinStoredFileSize, Stream, "store files");
  for (int32_t index = 0; index < count; ++index) {
    auto file = std::make_unique<TKDBStoreFile>();
    file->Load(Stream);
    // Added only once fully read, so a throw in Load discards the partial file.
    AddStoreFile(std::move(file));
  }
}

// ---- TKDBStoreManager -------------------------------------------------------------------------

TKDBStoreManager::TKDBStoreManager() : FFilesList(std::make_unique<TKDBStoreFilesList>()) {}

TKDBStoreManager::~TKDBStoreManager() = default;

// Records only the open state; the lock type has no effect here, and a repeated call changes
// nothing.
void TKDBStoreManager::Open(TKDBLockType /*StoreLockType*/) {
  FOpened = true;
}

void TKDBStoreManager::Close(bool /*ForceClose*/) {
  FOpened = false;
}

}  // namespace kdb
