// The BLOB file (".KDBBlb"): every BLOB and CLOB value of a table as one chain of fixed-size
// blocks. The row keeps the number of the chain's first block, and that block carries the
// version of the row that owns it, so a row deleted and reused never reads another row's value.
// A chain is rewritten in place and never freed: a reused row takes over the chains of the row
// it replaces.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/kdbstorage_chain.h"

namespace kdb {

class TKDBBlobManager;

// One BLOB block. First block (BlockType 1): NextNumber, BlockType, Version, TotalSize, Size,
// data from byte 17; other blocks: NextNumber, BlockType, Size, data from byte 9.
class TKDBBlobBlock : public TKDBChainBlock {
 public:
  static constexpr int32_t FirstHeaderSize = 17;

  // Owner is borrowed and outlives the block.
  explicit TKDBBlobBlock(TKDBBlobManager* Owner);

  // The owning BLOB file (borrowed).
  TKDBBlobManager* ReadBlobManager() const;
  // The owning row's version (first blocks only); the setter sets Modified on a change.
  int32_t ReadVersion() const { return FVersion; }
  void WriteVersion(int32_t Value);

  void Assign(TKDBTableFileBuffer& FromBuffer) override;
  bool Compare(TKDBTableFileBuffer& BufferToCompare) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Initialize() override;

 protected:
  void SaveFirstBlockFields(TKDBMemoryStream& Stream) override;
  void LoadFirstBlockFields(TKDBMemoryStream& Stream) override;

 private:
  int32_t FVersion = 0;
};

// The BLOB file of one table. Its header is the common one (56 bytes with padding); blocks are
// the table's BlobBlockSize. The table manager reads and writes whole values under the table's
// read or write lock; compression happens there, before and after. The typed block operations
// (CreateNewBlock, GetBlock, GetNextFreeBlock, PutBlock) come from TKDBChainFileKind; there is
// no SetNextFreeBlock, since no BLOB block is ever freed.
class TKDBBlobManager : public TKDBChainFileKind<TKDBBlobManager, TKDBBlobBlock> {
 public:
  // Owner is borrowed and outlives the manager.
  TKDBBlobManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition);

  KString GetDefaultFileExtension() override;
  int32_t ReadAvailableHeaderSize() override;
  int32_t ReadActualHeaderSize() override;
  KString ReadBufferName() override;
  int32_t GetDefaultMaxBufferCount() override;
  int32_t GetDefaultMaxReadAheadBufferCount() override;
  int32_t ReadBufferSize() override;
  int32_t ReadBufferStreamSize() override;
  // Every chain's links, types, sizes and total sizes.
  bool VerifyBuffers(bool& FoundErrors, bool RepairErrors) override;

  // Fills BlobStream with the value whose chain starts at BlockNumber: its size becomes the
  // value's, its position the end. A start beyond the file or another row version raises the
  // row-deleted error 1007; a start below 1 or damage raises 601. BlobStream is empty after a
  // failure.
  void ReadStream(int32_t RowVersion, int32_t BlockNumber, TKDBMemoryStream& BlobStream);
  // Stores the whole of BlobStream under RowVersion: BlockNumber < 1 starts a new chain and
  // receives its first block; otherwise that chain is rewritten in place (a shorter value
  // leaves the rest of the chain linked for a later, longer one).
  void WriteStream(int32_t RowVersion, int32_t& BlockNumber, TKDBMemoryStream& BlobStream);

  // Error 1007 "The row has been deleted since last cached for the %s %s".
  [[noreturn]] virtual void RaiseRowDeletedError();

 protected:
  void CheckChainStart(int32_t StartNumber) override;
  void CheckFirstBlock(TKDBChainBlock& Block, int32_t RowVersion) override;
  void StampFirstBlock(TKDBChainBlock& Block, int32_t RowVersion) override;
};

}  // namespace kdb
