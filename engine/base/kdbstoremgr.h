// Stores as every engine layer sees them: the description of one file of a store (plain,
// backup or update file) with its stored form, the owning list of such descriptions, and the
// abstract store manager that lists, reads, writes, copies, renames and deletes the files of an
// open store. The local engine implements the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon.h"

namespace kdb {

enum TKDBLockType : int32_t;

// Kinds of store files.
constexpr int32_t StoreFileTypePlain = 0;
constexpr int32_t StoreFileTypeBackup = 1;
constexpr int32_t StoreFileTypeUpdate = 2;

class TKDBStoreFile : public TKDBBaseObject {
 public:
  int32_t ReadFileType() const { return FFileType; }
  void WriteFileType(int32_t Value) { FFileType = Value; }
  const KString& ReadName() const { return FName; }
  void WriteName(const KString& Value) { FName = Value; }
  const KString& ReadDescription() const { return FDescription; }
  void WriteDescription(const KString& Value) { FDescription = Value; }
  const KString& ReadDatabaseName() const { return FDatabaseName; }
  void WriteDatabaseName(const KString& Value) { FDatabaseName = Value; }
  const KString& ReadDatabasePath() const { return FDatabasePath; }
  void WriteDatabasePath(const KString& Value) { FDatabasePath = Value; }
  // Timestamps: engine day number x 86,400,000 + milliseconds of the day.
  int64_t ReadCreatedOn() const { return FCreatedOn; }
  void WriteCreatedOn(int64_t Value) { FCreatedOn = Value; }
  const KString& ReadCreatedBy() const { return FCreatedBy; }
  void WriteCreatedBy(const KString& Value) { FCreatedBy = Value; }
  int32_t ReadCompressionLevel() const { return FCompressionLevel; }
  void WriteCompressionLevel(int32_t Value) { FCompressionLevel = Value; }
  int64_t ReadSize() const { return FSize; }
  void WriteSize(int64_t Value) { FSize = Value; }
  int64_t ReadModifiedOn() const { return FModifiedOn; }
  void WriteModifiedOn(int64_t Value) { FModifiedOn = Value; }
  bool ReadIncludesCatalog() const { return FIncludesCatalog; }
  void WriteIncludesCatalog(bool Value) { FIncludesCatalog = Value; }
  Currency ReadCatalogVersion() const { return FCatalogVersion; }
  void WriteCatalogVersion(Currency Value) { FCatalogVersion = Value; }
  int32_t ReadNumTables() const { return static_cast<int32_t>(FTables.size()); }
  // Resizes Tables: new names are empty, names beyond the new count are dropped. A negative
  // count raises ERangeError.
  void WriteNumTables(int32_t Value);
  // Index 0..NumTables-1 (ERangeError otherwise).
  const KString& ReadTables(int32_t Index) const;
  void WriteTables(int32_t Index, const KString& Value);

  // Copies every property, the table names too.
  void Assign(const TKDBStoreFile& FromFile);
  // Type and name always; plain files add their times and size; backup and update files add
  // the database, creator, compression, size, times and table names, and backups whether
  // they hold the catalog and its version. Other types store only type and name. The
  // description is not stored.
  void Save(TKDBMemoryStream& Stream) const;
  // Reads what Save wrote into a description of its own; a table count that cannot fit the
  // stream raises EKDBStreamError.
  void Load(TKDBMemoryStream& Stream);

 private:
  void CheckTableIndex(int32_t Index) const;

  int32_t FFileType = StoreFileTypePlain;
  KString FName;
  KString FDescription;
  KString FDatabaseName;
  KString FDatabasePath;
  int64_t FCreatedOn = 0;
  KString FCreatedBy;
  int32_t FCompressionLevel = 0;
  int64_t FSize = 0;
  int64_t FModifiedOn = 0;
  bool FIncludesCatalog = false;
  Currency FCatalogVersion{};
  std::vector<KString> FTables;
};

// An owning list of store-file descriptions; capacity grows in steps of 64.
class TKDBStoreFilesList : public TKDBBaseObject {
 public:
  static constexpr int32_t CapacityStep = 64;

  TKDBStoreFilesList() = default;
  ~TKDBStoreFilesList() override;

  int32_t ReadNumStoreFiles() const { return static_cast<int32_t>(FStoreFiles.size()); }
  // Borrowed, owned by the list. Index 0..NumStoreFiles-1 (ERangeError otherwise).
  TKDBStoreFile* ReadStoreFiles(int32_t Index) const;

  // Appends Value; the list owns it from now on.
  void AddStoreFile(std::unique_ptr<TKDBStoreFile> Value);
  // Frees every entry, last first.
  void Clear();
  // Clears, then appends a copy of each entry of FromFilesList.
  void Assign(const TKDBStoreFilesList& FromFilesList);
  // An Integer count followed by each entry.
  void Save(TKDBMemoryStream& Stream) const;
  // Clears, then reads the count and that many entries; a count that cannot fit the stream
  // raises EKDBStreamError.
  void Load(TKDBMemoryStream& Stream);

 private:
  std::vector<std::unique_ptr<TKDBStoreFile>> FStoreFiles;
};

class TKDBStoreManager : public TKDBHandleObject {
 public:
  TKDBStoreManager();
  ~TKDBStoreManager() override;

  bool ReadOpened() const { return FOpened; }
  // Borrowed, owned by the manager.
  TKDBStoreFilesList& ReadFilesList() { return *FFilesList; }

  // Marks the store open.
  virtual void Open(TKDBLockType StoreLockType);
  // Marks it closed.
  virtual void Close(bool ForceClose);
  // Refills FilesList with a description of each file whose name matches the pattern.
  virtual void RefreshFiles(const KString& FilesToList) = 0;
  // Starts reading a file of the store; answers its size in bytes.
  virtual int64_t BeginReadFile(const KString& FileToRead) = 0;
  // Reads up to BytesToRead bytes into DestStream at its position; answers the bytes read.
  virtual int32_t ReadFile(TKDBMemoryStream& DestStream, int32_t BytesToRead) = 0;
  virtual void CancelReadFile() = 0;
  virtual void EndReadFile() = 0;
  virtual void BeginWriteFile(const KString& FileToWrite) = 0;
  // Writes up to BytesToWrite bytes from SourceStream's position; answers the bytes written.
  virtual int32_t WriteFile(TKDBMemoryStream& SourceStream, int32_t BytesToWrite) = 0;
  virtual void CancelWriteFile() = 0;
  virtual void EndWriteFile() = 0;
  virtual void CopyFile(const KString& FileToCopy, const KString& NewFileName) = 0;
  virtual void RenameFile(const KString& FileToRename, const KString& NewFileName) = 0;
  virtual void DeleteFile(const KString& FileToDelete) = 0;

 protected:
  bool FOpened = false;
  std::unique_ptr<TKDBStoreFilesList> FFilesList;
};

}  // namespace kdb
