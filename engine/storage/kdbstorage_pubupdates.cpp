// The published-updates log: its header field (the last logged time stamp, which also raises the
// engine's clock), the file kind's sizes and cache limits, and records appended and read back as
// block chains in log order.
#include "engine/storage/kdbstorage_pubupdates.h"

#include <algorithm>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// From day 1 to the end of the last valid date.
bool ValidTimeStamp(int64_t Value) {
  // Both ends count as valid. Zero passes too, so the value InitializeHeader sets, and the one
  // VerifyHeader repairs to, are accepted here.
  return Value >= 0 && Value <= DateToTimeStamp(MaxDate, true);
}

}  // namespace

TKDBPublishedUpdatesBlock::TKDBPublishedUpdatesBlock(TKDBPublishedUpdatesManager* Owner)
    : TKDBChainBlock(Owner) {}

TKDBPublishedUpdatesManager* TKDBPublishedUpdatesBlock::ReadBlobManager() const {
  // The cast needs no check because the constructor accepts no other kind of manager as owner.
  return static_cast<TKDBPublishedUpdatesManager*>(ReadTableFileManager());
}

TKDBPublishedUpdatesManager::TKDBPublishedUpdatesManager(TKDBTableFileOwner* Owner,
                                                         TKDBTableFileDefinition Definition,
                                                         TKDBEngineManager* EngineManager)
    : TKDBChainFileKind(Owner, std::move(Definition), TKDBPublishedUpdatesBlock::FirstHeaderSize),
      FEngineManager(EngineManager) {}

void TKDBPublishedUpdatesManager::WriteLastTimeStamp(int64_t Value) {
  // An unchanged value returns early, so it does not mark the header modified.
  if (Value == FLastTimeStamp) return;
  FLastTimeStamp = Value;
  WriteModified(true);
}

KString TKDBPublishedUpdatesManager::GetDefaultFileExtension() {
  return ReadTableManager()->ReadSettings().ReadPublishExtension();
}

int32_t TKDBPublishedUpdatesManager::ReadAvailableHeaderSize() {
  return ReadDefinition().SystemTable ? 1024 : 16384;
}

int32_t TKDBPublishedUpdatesManager::ReadActualHeaderSize() {
  return RoundUpToMultiple(CommonHeaderSize + 8, 8);
}

void TKDBPublishedUpdatesManager::InitializeHeader() {
  TKDBTableFileManager::InitializeHeader();
  FLastTimeStamp = 0;
}

void TKDBPublishedUpdatesManager::LoadHeader() {
  TKDBTableFileManager::LoadHeader();
  // No position is set first: the field is taken from where the base load leaves the header
  // stream, so the base call must come before it. SaveHeader keeps the same order when writing.
  FLastTimeStamp = ReadHeaderStream().ReadLargeInt();
  // An out-of-range value is kept in the field and only withheld from the engine's clock, which
  // leaves it there for VerifyHeader to report.
  if (FEngineManager != nullptr && ValidTimeStamp(FLastTimeStamp))
    FEngineManager->SetTimeStamp(FLastTimeStamp);
}

void TKDBPublishedUpdatesManager::SaveHeader(bool IncrementUpdateCounter) {
  TKDBTableFileManager::SaveHeader(IncrementUpdateCounter);
  ReadHeaderStream().WriteLargeInt(FLastTimeStamp);
}

void TKDBPublishedUpdatesManager::KeepHeaderFields(std::vector<int64_t>& Fields) {
  // The list always holds exactly one entry, which RestoreHeaderFields takes back from index 0.
  Fields.assign(1, FLastTimeStamp);
}

void TKDBPublishedUpdatesManager::RestoreHeaderFields(const int64_t* Fields, size_t Count) {
  // With no kept field, the current time stamp and the engine's clock stay as they are.
  if (Count < 1) return;
  FLastTimeStamp = Fields[0];
  if (FEngineManager != nullptr && ValidTimeStamp(FLastTimeStamp)) FEngineManager->SetTimeStamp(FLastTimeStamp);
}

void TKDBPublishedUpdatesManager::AssignHeaderFields(TKDBTableFileManager& FromManager) {
  TKDBTableFileManager::AssignHeaderFields(FromManager);
  // A source manager of another kind has no time stamp to give, so this log keeps its own.
  if (auto* from = dynamic_cast<TKDBPublishedUpdatesManager*>(&FromManager)) {
    FLastTimeStamp = from->FLastTimeStamp;
    WriteModified(true);
  }
}

KString TKDBPublishedUpdatesManager::ReadBufferName() {
  return u"published updates log block";
}

int32_t TKDBPublishedUpdatesManager::GetDefaultMaxBufferCount() {
  // The inner max prevents a division by zero; the outer one sets a floor. With 4096-byte blocks,
  // a 1048576-byte budget gives 256 buffers, while 65536 bytes would give 16 and is lifted to 128.
  return std::max(ReadDefinition().PublishCacheBytes / std::max(ReadBufferSize(), 1), 128);
}

int32_t TKDBPublishedUpdatesManager::GetDefaultMaxReadAheadBufferCount() {
  return 128;
}

int32_t TKDBPublishedUpdatesManager::ReadBufferSize() {
  return ReadDefinition().PublishBlockSize;
}

int32_t TKDBPublishedUpdatesManager::ReadBufferStreamSize() {
  return ReadDefinition().PublishBlockSize;
}

bool TKDBPublishedUpdatesManager::VerifyHeader(bool& FoundErrors, bool RepairErrors) {
  bool result = TKDBTableFileManager::VerifyHeader(FoundErrors, RepairErrors);
  // A bad time stamp is reported through FoundErrors alone; the returned result stays the base's.
  if (!ValidTimeStamp(FLastTimeStamp)) {
    LogVerificationError(FormatText(u"Invalid last time stamp (%s)", {IntToKStr(FLastTimeStamp)}), nullptr,
                         RepairErrors);
    FoundErrors = true;
    if (RepairErrors) WriteLastTimeStamp(0);
  }
  return result;
}

bool TKDBPublishedUpdatesManager::VerifyBuffers(bool& FoundErrors, bool RepairErrors) {
  // When the base check returns false, the chains are not walked at all.
  if (!TKDBTableFileManager::VerifyBuffers(FoundErrors, RepairErrors)) return false;
  return VerifyChains(FoundErrors, RepairErrors, false);
}

void TKDBPublishedUpdatesManager::WriteStream(TKDBMemoryStream& PublishedUpdatesStream) {
  // Blocks are numbered from 1, so 0 names no existing block. Whatever the variable holds
  // afterwards is not passed on to the caller.
  int32_t startNumber = 0;
  WriteChain(startNumber, PublishedUpdatesStream, 0);
}

void TKDBPublishedUpdatesManager::ReadStream(int32_t& BlockNumber, TKDBMemoryStream& PublishedUpdatesStream) {
  // ReadChain's result is the number of the record's last block. A record of three blocks starting
  // at 5 fills 5, 6 and 7, so BlockNumber becomes 8.
  BlockNumber = ReadChain(BlockNumber, PublishedUpdatesStream, 0) + 1;
}

void TKDBPublishedUpdatesManager::CheckChainStart(int32_t StartNumber) {
  // When the last number is 0, every start is refused. The number ReadStream leaves after the
  // final record is refused as well, so a reading loop must compare it with the last number first.
  if (StartNumber < 1 || StartNumber > ReadLastNumber()) RaiseInvalidBlockType();
}

}  // namespace kdb
