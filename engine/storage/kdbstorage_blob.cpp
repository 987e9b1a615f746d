// The BLOB file: block fields with the owning row's version, the file kind's sizes and cache
// limits, and whole values read and written as chains under the row version that owns them.
#include "engine/storage/kdbstorage_blob.h"

#include <algorithm>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

// ---- Blocks --------------------------------------------------------------------------------------

TKDBBlobBlock::TKDBBlobBlock(TKDBBlobManager* Owner) : TKDBChainBlock(Owner) {}

// The downcast holds because the constructor accepts only a TKDBBlobManager as owner.
TKDBBlobManager* TKDBBlobBlock::ReadBlobManager() const {
  return static_cast<TKDBBlobManager*>(ReadTableFileManager());
}

// Stamping the version already held returns early, so it does not by itself mark the block
// modified.
void TKDBBlobBlock::WriteVersion(int32_t Value) {
  if (Value == FVersion) return;
  FVersion = Value;
  WriteModified(true);
}

// A source that is not a BLOB block leaves FVersion as it was.
void TKDBBlobBlock::Assign(TKDBTableFileBuffer& FromBuffer) {
  TKDBChainBlock::Assign(FromBuffer);
  if (auto* from = dynamic_cast<TKDBBlobBlock*>(&FromBuffer)) FVersion = from->FVersion;
}

bool TKDBBlobBlock::Compare(TKDBTableFileBuffer& BufferToCompare) {
  if (!TKDBChainBlock::Compare(BufferToCompare)) return false;
  auto* other = dynamic_cast<TKDBBlobBlock*>(&BufferToCompare);
  return other == nullptr || FVersion == other->FVersion;
}

// FVersion must be zeroed before the base load: clearing it afterwards would wipe out the version
// LoadFirstBlockFields had read.
void TKDBBlobBlock::Load(TKDBMemoryStream& Stream) {
  FVersion = 0;  // continuation blocks carry none
  TKDBChainBlock::Load(Stream);
}

void TKDBBlobBlock::Initialize() {
  TKDBChainBlock::Initialize();
  FVersion = 0;
}

// Must write the same field, at the same width, that LoadFirstBlockFields reads. Version and
// TotalSize, four bytes each, are why data starts at byte 17 in a first block and at byte 9 in the
// others.
void TKDBBlobBlock::SaveFirstBlockFields(TKDBMemoryStream& Stream) {
  Stream.WriteInteger(FVersion);
}

void TKDBBlobBlock::LoadFirstBlockFields(TKDBMemoryStream& Stream) {
  FVersion = Stream.ReadInteger();
}

// ---- Manager -------------------------------------------------------------------------------------

TKDBBlobManager::TKDBBlobManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition)
    : TKDBChainFileKind(Owner, std::move(Definition), TKDBBlobBlock::FirstHeaderSize) {}

KString TKDBBlobManager::GetDefaultFileExtension() {
  return ReadTableManager()->ReadSettings().ReadBlobExtension();
}

int32_t TKDBBlobManager::ReadAvailableHeaderSize() {
  return ReadDefinition().SystemTable ? 1024 : 4096;
}

int32_t TKDBBlobManager::ReadActualHeaderSize() {
  return RoundUpToMultiple(CommonHeaderSize, 8);
}

KString TKDBBlobManager::ReadBufferName() {
  return u"BLOB block";
}

// The cache budget in whole blocks, with a floor of 32: 1048576 bytes of 4096-byte blocks give
// 256, while 65536 bytes give 16, raised to 32. The inner max keeps a block size of 0 from
// dividing by zero.
int32_t TKDBBlobManager::GetDefaultMaxBufferCount() {
  return std::max(ReadDefinition().BlobCacheBytes / std::max(ReadBufferSize(), 1), 32);
}

int32_t TKDBBlobManager::GetDefaultMaxReadAheadBufferCount() {
  return 32;
}

int32_t TKDBBlobManager::ReadBufferSize() {
  return ReadDefinition().BlobBlockSize;
}

int32_t TKDBBlobManager::ReadBufferStreamSize() {
  return ReadDefinition().BlobBlockSize;
}

// Chains are checked only when the base pass returns true; both passes report through the same
// FoundErrors.
bool TKDBBlobManager::VerifyBuffers(bool& FoundErrors, bool RepairErrors) {
  if (!TKDBTableFileManager::VerifyBuffers(FoundErrors, RepairErrors)) return false;
  return VerifyChains(FoundErrors, RepairErrors, true);
}

void TKDBBlobManager::ReadStream(int32_t RowVersion, int32_t BlockNumber, TKDBMemoryStream& BlobStream) {
  ReadChain(BlockNumber, BlobStream, RowVersion);
}

// BlockNumber is input and output: after a new chain is started, the caller must keep the number
// received, as the row is what leads to the chain.
void TKDBBlobManager::WriteStream(int32_t RowVersion, int32_t& BlockNumber, TKDBMemoryStream& BlobStream) {
  WriteChain(BlockNumber, BlobStream, RowVersion);
}

void TKDBBlobManager::RaiseRowDeletedError() {
  const TKDBTableFileDefinition& table = ReadDefinition();
  throw EKDBException(1007, FormatText(u"The row has been deleted since last cached for the %s %s",
                                       {table.TypeName, table.Name}));
}

// With 40 as the last block number, a start of 0 raises the corruption error, 41 the row-deleted
// error, and 40 passes.
void TKDBBlobManager::CheckChainStart(int32_t StartNumber) {
  if (StartNumber < 1)
    RaiseCorruptError(
        FormatText(u"Invalid %s number specified for retrieval from cache", {ReadBufferName()}));
  // A chain beyond the file belongs to a row that was deleted after the reader cached it.
  if (StartNumber > ReadLastNumber()) RaiseRowDeletedError();
}

// Tests for equality, not order: a reader holding version 7 fails on a chain now stamped 8, and
// the reverse fails too.
void TKDBBlobManager::CheckFirstBlock(TKDBChainBlock& Block, int32_t RowVersion) {
  if (static_cast<TKDBBlobBlock&>(Block).ReadVersion() != RowVersion) RaiseRowDeletedError();
}

// When a reused row takes over a chain, this new stamp is what makes CheckFirstBlock turn away
// readers still holding the old version.
void TKDBBlobManager::StampFirstBlock(TKDBChainBlock& Block, int32_t RowVersion) {
  static_cast<TKDBBlobBlock&>(Block).WriteVersion(RowVersion);
}

}  // namespace kdb
