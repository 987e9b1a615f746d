// A stored table's definition and its table manager as the table-file layer sees them, and a
// small file kind (a BLOB-like file of blocks carrying one Integer payload each) that drives the
// layer and its cache. Shared by the storage tests and the table-cache benchmark.
#pragma once

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbcompressmgr.h"
#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/storage/kdbstorage_blob.h"
#include "engine/storage/kdbstorage_rowset.h"
#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb::testing {

// The test session's place: database "ZorvDatabase" in Folder.
inline void FillTestLocation(TKDBTableFileLocation& Location, const KString& Folder) {
  Location.SessionProcessName = u"Tidewell";
  Location.SessionHandle = 1;
  Location.SessionName = u"Main";
  Location.DatabaseName = u"ZorvDatabase";
  Location.DatabasePath = Folder;
}

// The table as its files see it: the snapshot they are made with (Definition, taken from the
// fields when a file object is made) and the state that changes while they are open.
class FakeTable : public TKDBTableFileTable {
 public:
  bool ReadReadOnly() const override { return ReadOnly; }
  void MarkReadOnly() override { ReadOnly = true; }
  TKDBLockState ReadLockState() const override { return LockState; }
  bool ReadInRepair() const override { return InRepair; }
  bool ReadUpdatingCheckSum() const override { return UpdatingCheckSum; }

  TKDBTableFileDefinition Definition() const {
    TKDBTableFileDefinition definition;
    definition.Name = u"Scores";
    definition.InternalName = u"Scores";
    definition.CheckSum = CheckSum;
    definition.Encrypted = Encrypted;
    definition.Temporary = Temporary;
    definition.SuppressCreateWarning = SuppressCreateWarning;
    definition.RowBufferSize = 64;
    definition.IndexPageSize = 1024;
    definition.BlobBlockSize = BlockSize;
    definition.PublishBlockSize = 512;
    definition.RowCacheBytes = 32768;
    definition.IndexCacheBytes = 65536;
    definition.BlobCacheBytes = 32768;
    definition.PublishCacheBytes = 32768;
    return definition;
  }

  uint32_t CheckSum = 0x12345678;
  bool Encrypted = false;
  bool Temporary = false;
  bool ReadOnly = false;
  bool SuppressCreateWarning = false;
  bool InRepair = false;
  bool UpdatingCheckSum = false;
  TKDBLockState LockState;
  int32_t BlockSize = 64;
};

// The table manager's side, recorded. Its change check asks every file it was given.
class FakeOwner : public TKDBTableFileOwner {
 public:
  FakeOwner(FakeTable& Table, TKDBFileManager& Files, TKDBEngineManagerSettings& Settings, KString Folder)
      : FTable(Table), FFiles(Files), FSettings(Settings), FFolder(std::move(Folder)) {}

  TKDBTableFileTable& ReadTable() override { return FTable; }
  TKDBFileManager& ReadFileManager() override { return FFiles; }
  const TKDBEngineManagerSettings& ReadSettings() override { return FSettings; }
  TKDBCompressionManager& ReadCompressionManager() override { return Compression; }
  void GetTableFileLocation(TKDBTableFileLocation& Location) override { FillTestLocation(Location, FFolder); }
  FakeTable& Table() const { return FTable; }
  bool CheckForChanges() override {
    bool changed = false;
    for (TKDBTableFileManager* file : Files) changed = file->CheckForChanges() || changed;
    return changed;
  }
  void LogEvent(int32_t Category, int32_t FunctionCode, int32_t ErrorCode, const KString& Text) override {
    Events.push_back(IntToKStr(Category) + u"/" + IntToKStr(FunctionCode) + u"/" + IntToKStr(ErrorCode) +
                     u" " + Text);
  }
  void LogMessage(const KString& Msg) override { Messages.push_back(Msg); }
  bool CheckProgressInterval(int32_t PercentDone) override {
    Progress.push_back(PercentDone);
    return static_cast<int32_t>(Progress.size()) < StopAfter;
  }
  [[noreturn]] void RaiseBackupError(const KString& Msg) override {
    throw EKDBException(1300,
                        FormatText(u"Error backing up the %s %s (%s)", {u"database", u"ZorvDatabase", Msg}));
  }
  [[noreturn]] void MetadataError(const KString& Msg) override {
    throw EKDBException(
        100, FormatText(u"There is an error in the metadata for the %s %s (%s)", {u"table", u"Scores", Msg}));
  }
  [[noreturn]] void RaiseRestoreError(const KString& Msg) override {
    throw EKDBException(1301,
                        FormatText(u"Error restoring the %s %s (%s)", {u"database", u"ZorvDatabase", Msg}));
  }

  std::vector<TKDBTableFileManager*> Files;  // borrowed
  std::vector<KString> Events;
  std::vector<KString> Messages;
  std::vector<int32_t> Progress;
  int32_t StopAfter = INT32_MAX;
  TKDBCompressionManager Compression;

 private:
  FakeTable& FTable;
  TKDBFileManager& FFiles;
  TKDBEngineManagerSettings& FSettings;
  KString FFolder;
};

// A block: the NextNumber link, then one Integer.
class TestBlock : public TKDBTableFileBuffer {
 public:
  using TKDBTableFileBuffer::TKDBTableFileBuffer;
  int32_t ReadHeaderSize() override { return 8; }
  void Save(TKDBMemoryStream& Stream) override {
    TKDBTableFileBuffer::Save(Stream);
    Stream.WriteInteger(FPayload);
  }
  void Load(TKDBMemoryStream& Stream) override;
  void Initialize() override {
    TKDBTableFileBuffer::Initialize();
    FPayload = 0;
  }
  void Assign(TKDBTableFileBuffer& FromBuffer) override {
    TKDBTableFileBuffer::Assign(FromBuffer);
    if (auto* from = dynamic_cast<TestBlock*>(&FromBuffer)) FPayload = from->FPayload;
  }
  int32_t ReadPayload() const { return FPayload; }
  void WritePayload(int32_t Value) {
    if (Value == FPayload) return;
    FPayload = Value;
    WriteModified(true);
  }
  int32_t Loads = 0;

 private:
  int32_t FPayload = 0;
};

// Made with its table's definition as it stands now.
class TestBlockFile : public TKDBTableFileManager {
 public:
  explicit TestBlockFile(FakeOwner* Owner) : TKDBTableFileManager(Owner, Owner->Table().Definition()) {}

  KString GetDefaultFileExtension() override {
    return ReadTableManager()->ReadSettings().ReadBlobExtension();
  }
  int32_t ReadAvailableHeaderSize() override { return ReadDefinition().SystemTable ? 1024 : 4096; }
  int32_t ReadActualHeaderSize() override { return 56; }
  KString ReadBufferName() override { return u"test block"; }
  std::unique_ptr<TKDBTableFileBuffer> CreateBuffer() override { return std::make_unique<TestBlock>(this); }
  int32_t GetDefaultMaxBufferCount() override { return MaxBuffers; }
  int32_t ReadBlockBufferCount() override { return BlockBuffers; }
  int64_t ReadBlockCacheBytes() override { return BlockCacheBytes; }
  int32_t GetDefaultMaxReadAheadBufferCount() override { return MaxReadAhead; }
  int32_t ReadBufferSize() override { return ReadDefinition().BlobBlockSize; }
  int32_t ReadBufferStreamSize() override { return ReadDefinition().BlobBlockSize; }

  // Fetches block Number (null with FoundChanges when the table changed on disk).
  TestBlock* Block(int32_t Number, int32_t ReadAhead = 0, int32_t Direction = 0) {
    bool changes = false;
    return static_cast<TestBlock*>(GetBuffer(Number, ReadAhead > 0, changes, ReadAhead, Direction));
  }
  // Fetches (or appends) block Number, sets its payload and hands it back.
  void Store(int32_t Number, int32_t Payload) {
    TestBlock* block = Block(Number);
    block->WritePayload(Payload);
    PutBuffer(block);
  }
  int32_t Payload(int32_t Number) {
    TestBlock* block = Block(Number);
    int32_t payload = block->ReadPayload();
    PutBuffer(block);
    return payload;
  }

  int32_t MaxBuffers = 32;
  int32_t MaxReadAhead = 32;
  // Read through a block cache of BlockBuffers buffers a block, BlockCacheBytes in all, when
  // both are set before the file opens; read straight from the file otherwise.
  int32_t BlockBuffers = 0;
  int64_t BlockCacheBytes = 0;
  // A block holding this payload fails its parse (a damaged block).
  int32_t UnreadablePayload = INT32_MIN;
};

inline void TestBlock::Load(TKDBMemoryStream& Stream) {
  TKDBTableFileBuffer::Load(Stream);
  FPayload = Stream.ReadInteger();
  ++Loads;
  if (FPayload == static_cast<TestBlockFile*>(ReadTableFileManager())->UnreadablePayload)
    throw EKDBException(601, u"The test block is damaged");
}

// The large objects of rows kept in one BLOB file under the row's version, as the table manager
// keeps them; for tests that drive the row file without a table manager.
class BlobFileAccess final : public TKDBRowBlobAccess {
 public:
  explicit BlobFileAccess(TKDBBlobManager& Blobs) : FBlobs(Blobs) {}
  void ReadBlobStream(TKDBRowValues& Row, int32_t BlockNumber, TKDBMemoryStream& Stream, bool) override {
    FBlobs.ReadStream(static_cast<TKDBRowsetRowValues&>(Row).ReadRow()->ReadVersion(), BlockNumber, Stream);
  }
  void WriteBlobStream(TKDBRowValues&, int32_t RowVersion, int32_t& BlockNumber, int32_t& Size, int32_t,
                       TKDBMemoryStream& Stream) override {
    Stream.WritePosition(0);
    FBlobs.WriteStream(RowVersion, BlockNumber, Stream);
    Size = static_cast<int32_t>(Stream.ReadSize());
  }

 private:
  TKDBBlobManager& FBlobs;  // borrowed from the test, outlives this
};

}  // namespace kdb::testing
