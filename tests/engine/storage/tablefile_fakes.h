// A stored table's definition and its table manager as the table-file layer sees them, and a
// small file kind (a BLOB-like file of blocks carrying one Integer payload each) that drives the
// layer and its cache. Shared by the storage tests and the table-cache benchmark.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbcompressmgr.h"
#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb::testing {

class FakeTable : public TKDBTableFileTable {
 public:
  KString ReadTypeName() const override { return u"table"; }
  KString ReadName() const override { return u"Scores"; }
  KString ReadInternalName() const override { return u"Scores"; }
  uint32_t ReadCheckSum() const override { return CheckSum; }
  bool ReadEncrypted() const override { return Encrypted; }
  bool ReadTemporary() const override { return Temporary; }
  bool ReadTemporaryForSession() const override { return false; }
  bool ReadSystemObject() const override { return false; }
  bool ReadReadOnly() const override { return ReadOnly; }
  void WriteReadOnly(bool Value) override { ReadOnly = Value; }
  bool ReadInformationTable() const override { return false; }
  bool ReadMaintenance() const override { return false; }
  bool ReadTemporaryMaintenance() const override { return false; }
  bool ReadSuppressCreateWarning() const override { return SuppressCreateWarning; }
  bool ReadInRepair() const override { return InRepair; }
  bool ReadUpdatingCheckSum() const override { return UpdatingCheckSum; }
  TKDBLockState ReadLockState() const override { return LockState; }
  int32_t ReadRowsetRowSize() const override { return 64; }
  int32_t ReadIndexPageSize() const override { return 1024; }
  int32_t ReadBlobBlockSize() const override { return BlockSize; }
  int32_t ReadPublishBlockSize() const override { return 512; }
  int32_t ReadMaxRowBufferSize() const override { return 32768; }
  int32_t ReadMaxIndexBufferSize() const override { return 65536; }
  int32_t ReadMaxBlobBufferSize() const override { return 32768; }
  int32_t ReadMaxPublishBufferSize() const override { return 32768; }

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

// A block: the NextNumber link, then one Integer.
class TestBlock : public TKDBTableFileBuffer {
 public:
  using TKDBTableFileBuffer::TKDBTableFileBuffer;
  int32_t ReadHeaderSize() override { return 8; }
  void Save(TKDBMemoryStream& Stream) override {
    TKDBTableFileBuffer::Save(Stream);
    Stream.WriteInteger(FPayload);
  }
  void Load(TKDBMemoryStream& Stream) override {
    TKDBTableFileBuffer::Load(Stream);
    FPayload = Stream.ReadInteger();
    ++Loads;
  }
  void Initialize() override {
    TKDBTableFileBuffer::Initialize();
    FPayload = 0;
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

class TestBlockFile : public TKDBTableFileManager {
 public:
  using TKDBTableFileManager::TKDBTableFileManager;

  KString GetDefaultFileExtension() override {
    return ReadTableManager()->ReadSettings().ReadBlobExtension();
  }
  int32_t ReadAvailableHeaderSize() override { return ReadTable().ReadSystemObject() ? 1024 : 4096; }
  int32_t ReadActualHeaderSize() override { return 56; }
  KString ReadBufferName() override { return u"test block"; }
  std::unique_ptr<TKDBTableFileBuffer> CreateBuffer() override { return std::make_unique<TestBlock>(this); }
  int32_t GetDefaultMaxBufferCount() override { return MaxBuffers; }
  int32_t GetDefaultMaxReadAheadBufferCount() override { return MaxReadAhead; }
  int32_t ReadBufferSize() override { return ReadTable().ReadBlobBlockSize(); }
  int32_t ReadBufferStreamSize() override { return ReadTable().ReadBlobBlockSize(); }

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
  void GetTableFileLocation(TKDBTableFileLocation& Location) override {
    Location.SessionProcessName = u"Tidewell";
    Location.SessionHandle = 1;
    Location.SessionName = u"Main";
    Location.DatabaseName = u"ZorvDatabase";
    Location.DatabasePath = FFolder;
  }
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

}  // namespace kdb::testing
