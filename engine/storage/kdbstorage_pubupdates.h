// The published-updates log (".KDBPbl") of a published table: each logged insert, update or
// delete is one record stored as a chain of blocks appended at the end of the file, so records
// lie one after another in the order they were logged and are read back from block 1 on. The
// header keeps the last engine time stamp handed to a record, so time stamps keep rising after
// the engine restarts.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/kdbstorage_chain.h"

namespace kdb {

class TKDBEngineManager;
class TKDBPublishedUpdatesManager;

// One log block. First block (BlockType 1): NextNumber, BlockType, TotalSize, Size, data from
// byte 13; other blocks: NextNumber, BlockType, Size, data from byte 9.
class TKDBPublishedUpdatesBlock : public TKDBChainBlock {
 public:
  static constexpr int32_t FirstHeaderSize = 13;

  // Owner is borrowed and outlives the block.
  explicit TKDBPublishedUpdatesBlock(TKDBPublishedUpdatesManager* Owner);

  // The owning log (borrowed).
  TKDBPublishedUpdatesManager* ReadBlobManager() const;
};

// The log file of one published table. Header: the common 54 bytes, LastTimeStamp (Int64) and
// two bytes of padding (64 bytes). Blocks are the table's PublishBlockSize. Records are only
// ever appended (or the whole file emptied), so a record of k blocks takes k consecutive
// numbers and the next record starts right after it. The typed block operations come from
// TKDBChainFileKind; there is no SetNextFreeBlock, since no log block is ever freed.
class TKDBPublishedUpdatesManager
    : public TKDBChainFileKind<TKDBPublishedUpdatesManager, TKDBPublishedUpdatesBlock> {
 public:
  // Owner is borrowed and outlives the manager. EngineManager is borrowed too (null: no engine
  // clock is raised when the header is read).
  TKDBPublishedUpdatesManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition,
                              TKDBEngineManager* EngineManager);

  int64_t ReadLastTimeStamp() const { return FLastTimeStamp; }
  // Stores a changed value and marks the header modified.
  void WriteLastTimeStamp(int64_t Value);

  KString GetDefaultFileExtension() override;
  int32_t ReadAvailableHeaderSize() override;
  int32_t ReadActualHeaderSize() override;
  // The base, then LastTimeStamp := 0.
  void InitializeHeader() override;
  // The base, then LastTimeStamp; the engine's time stamp is raised to it when that is later
  // (a value that is no time stamp never reaches the engine's clock).
  void LoadHeader() override;
  void SaveHeader(bool IncrementUpdateCounter) override;
  // LastTimeStamp; put back as LoadHeader reads it.
  void KeepHeaderFields(std::vector<int64_t>& Fields) override;
  void RestoreHeaderFields(const int64_t* Fields, size_t Count) override;
  // A rebuilt table keeps its time stamp.
  void AssignHeaderFields(TKDBTableFileManager& FromManager) override;
  KString ReadBufferName() override;
  int32_t GetDefaultMaxBufferCount() override;
  int32_t GetDefaultMaxReadAheadBufferCount() override;
  int32_t ReadBufferSize() override;
  int32_t ReadBufferStreamSize() override;
  // The base checks, and a LastTimeStamp that is no time stamp (repaired to 0).
  bool VerifyHeader(bool& FoundErrors, bool RepairErrors) override;
  // Every chain's links, types and sizes (a record's total size is not compared).
  bool VerifyBuffers(bool& FoundErrors, bool RepairErrors) override;

  // Appends the whole stream as one record.
  void WriteStream(TKDBMemoryStream& PublishedUpdatesStream);
  // Reads the record whose chain starts at BlockNumber and moves BlockNumber to where the next
  // record starts. A start outside 1 .. LastNumber or damage raises 601; the stream is empty
  // after a failure. Read all records from BlockNumber 1 while BlockNumber <= LastNumber.
  void ReadStream(int32_t& BlockNumber, TKDBMemoryStream& PublishedUpdatesStream);

 protected:
  void CheckChainStart(int32_t StartNumber) override;

 private:
  TKDBEngineManager* FEngineManager;  // borrowed, may be null
  int64_t FLastTimeStamp = 0;
};

}  // namespace kdb
