// The rollback journal of a stored table: its records, the write-ahead of before-images, the
// commit that empties it, and the recovery that undoes what a unit left half done.
//
// Layout: an 8-byte mark, then records, each UInt32 payload length, UInt32 CRC-32 (over the
// unit's nonce, the kind and the payload), a kind byte and the payload, little-endian. The
// first record opens the unit and carries its nonce; a record that does not hold together ends
// the journal when nothing of its unit follows it (a batch cut short: the data it would cover
// was not written yet), and is damage when something does (the header tells the two apart).
// Kinds: 1 unit (nonce, flags, old checksum, commit record name), 2 file (slot, old size, name,
// whole-copy name), 3 image (slot, offset, bytes), 4 structure target (checksum). Texts are a
// UInt32 byte count and UTF-8.
//
// Emptying: a commit overwrites the mark, the first record's header and its nonce with zeros
// (one small write at the start, the file keeps its size), and the next unit is written over
// what is there. Whatever lies beyond a unit's own records is an older unit's, summed with
// another nonce (no nonce is drawn twice, by this process or any other, forked ones included):
// it never holds together with the new first record, so an old unit is never read as a new one.
// Not truncating keeps the file's size, so a synced commit writes no inode.
// A journal that grew past KeptJournalSize (a large transaction) is cut back to nothing.
#include "engine/storage/kdbstorage_journal.h"

#include <algorithm>
#include <cstring>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_list.h"
#include "engine/storage/kdbstorage_internal.h"
#include "platform/os/ossystem.h"

namespace kdb {

namespace {

constexpr uint8_t JournalMark[8] = {'K', 'D', 'B', 'J', 'N', 'L', '0', '1'};
constexpr size_t RecordHeaderSize = 9;
// An image record holds at most this many bytes; a longer region takes several.
constexpr int64_t MaximumImageBytes = 1 << 20;

enum : uint8_t { rkUnit = 1, rkFile = 2, rkImage = 3, rkTarget = 4 };

// The bytes a commit voids: the mark, the first record's header and its nonce. Zeros there
// leave neither a mark nor a first record that a torn later write could pair with old bytes.
constexpr int64_t VoidedPrefixSize = sizeof JournalMark + RecordHeaderSize + 8;
// Room kept free behind the bytes a record appends: the small fields written after them (a
// record's header, slot and offset) never move the buffer.
constexpr size_t SpareRecordRoom = 64;
// A journal at most this long keeps its size when emptied.
constexpr int64_t KeptJournalSize = 1 << 20;

// Nonces are never drawn twice, in this process or another (forked ones included): a unit that
// shared another's nonce would read that unit's records left past its own end as its own.
uint64_t NextNonce() {
  return os::UniqueNumber();
}

template <typename TBytes>
class TWriter {
 public:
  explicit TWriter(TBytes& Bytes) : FBytes(Bytes) {}
  void U8(uint8_t Value) { FBytes.push_back(Value); }
  void U32(uint32_t Value) { Put(Value); }
  void U64(uint64_t Value) { Put(Value); }
  void Text(KStringView Value) {
    // A unit writes a file's name (and an empty copy name) for every file it covers: plain
    // ASCII, whose UTF-8 is its units as bytes, goes without a converted copy.
    if (std::all_of(Value.begin(), Value.end(), [](char16_t Unit) { return Unit < 0x80; })) {
      U32(static_cast<uint32_t>(Value.size()));
      for (char16_t unit : Value) FBytes.push_back(static_cast<uint8_t>(unit));
      return;
    }
    std::string utf8 = ToUtf8(Value);
    U32(static_cast<uint32_t>(utf8.size()));
    FBytes.insert(FBytes.end(), utf8.begin(), utf8.end());
  }

 private:
  template <typename T>
  void Put(T Value) {
    const size_t at = FBytes.size();
    FBytes.resize(at + sizeof(T));
    storage_internal::StoreLittleEndian(FBytes.data() + at, Value);
  }

  TBytes& FBytes;
};

// Reads a record's payload; every read is checked against the payload's end.
class TReader {
 public:
  TReader(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  bool U8(uint8_t& Value) {
    if (FPosition + 1 > FSize) return false;
    Value = FData[FPosition++];
    return true;
  }
  bool U32(uint32_t& Value) { return Take(Value); }
  bool U64(uint64_t& Value) { return Take(Value); }
  bool Text(KString& Value) {
    uint32_t length = 0;
    if (!U32(length) || length > FSize - FPosition) return false;
    Value = FromUtf8(std::string(reinterpret_cast<const char*>(FData + FPosition), length));
    FPosition += length;
    return true;
  }
  size_t Left() const { return FSize - FPosition; }
  const uint8_t* Here() const { return FData + FPosition; }

 private:
  template <typename T>
  bool Take(T& Value) {
    if (FPosition + sizeof(T) > FSize) return false;
    Value = storage_internal::LoadLittleEndian<T>(FData + FPosition);
    FPosition += sizeof(T);
    return true;
  }

  const uint8_t* FData;
  size_t FSize;
  size_t FPosition = 0;
};

// The CRC of the nine bytes every record's sum starts with: the unit's nonce and the kind.
uint32_t HeadCRC(uint64_t Nonce, uint8_t Kind) {
  uint8_t head[9];
  storage_internal::StoreLittleEndian(head, Nonce);
  head[8] = Kind;
  return storage_internal::JournalCRC32(0, head, sizeof head);
}

// A record's CRC over the unit's nonce, its kind and its payload: every image is summed once as
// it is kept.
uint32_t RecordCRC(uint64_t Nonce, uint8_t Kind, const uint8_t* Payload, size_t Size) {
  return storage_internal::JournalCRC32(HeadCRC(Nonce, Kind), Payload, Size);
}

uint32_t ReadU32At(const uint8_t* Data) {
  return storage_internal::LoadLittleEndian<uint32_t>(Data);
}

// A name the journal may act on: a file of its own folder, never a path elsewhere.
bool PlainFileName(const KString& Name) {
  return !Name.empty() && Name.find(u'/') == KString::npos && Name != u"." && Name != u"..";
}

// A commit record's name as a unit gives it: a ".KDBCmt" file, by its name alone or (an earlier
// build's) by its full path; the journal never names another file to delete.
bool CommitRecordName(const KString& Name) {
  constexpr KStringView Extension = u".KDBCmt";
  const KString fileName = ExtractFileName(Name);
  return fileName.size() > Extension.size() && fileName.ends_with(Extension) && PlainFileName(fileName);
}

// The unit's first record, after the mark; Next receives where the records after it start.
// False when the mark or the record does not hold together. Foreign: it holds together but
// names a commit record that is none.
bool ReadFirstRecord(const uint8_t* Data, size_t Size, TKDBTableJournal::TUnit& Unit, size_t& Next,
                     bool& Foreign) {
  Foreign = false;
  if (Size < sizeof JournalMark + RecordHeaderSize || std::memcmp(Data, JournalMark, sizeof JournalMark) != 0)
    return false;
  const uint8_t* head = Data + sizeof JournalMark;
  const uint32_t length = ReadU32At(head);
  if (head[8] != rkUnit || length > Size - sizeof JournalMark - RecordHeaderSize) return false;
  const uint8_t* payload = head + RecordHeaderSize;
  TReader read(payload, length);
  uint64_t nonce = 0;
  uint8_t flags = 0;
  uint32_t oldCheckSum = 0;
  if (!read.U64(nonce) || RecordCRC(nonce, rkUnit, payload, length) != ReadU32At(head + 4) ||
      !read.U8(flags) || !read.U32(oldCheckSum) || !read.Text(Unit.Record))
    return false;
  Foreign = !Unit.Record.empty() && !CommitRecordName(Unit.Record);
  Unit.Nonce = nonce;
  Unit.Structure = (flags & 1) != 0;
  Unit.OldCheckSum = oldCheckSum;
  Next = sizeof JournalMark + RecordHeaderSize + length;
  return true;
}

// Whether Length payload bytes at Payload have the shape the writer gives a record of Kind
// after the first: what a place must show before its sum is worth working out.
bool WriterShaped(uint8_t Kind, const uint8_t* Payload, uint32_t Length) {
  switch (Kind) {
    case rkFile: {
      // Slot, old size, then two texts that fill the payload exactly.
      constexpr uint32_t fixed = 1 + 8 + 4 + 4;
      if (Length < fixed) return false;
      const uint32_t name = ReadU32At(Payload + 9);
      if (name > Length - fixed) return false;
      return ReadU32At(Payload + 13 + name) == Length - fixed - name;
    }
    case rkImage:
      return Length > 9 && Length <= 9 + MaximumImageBytes && Payload[0] < TKDBTableJournal::SlotCount;
    case rkTarget:
      return Length == 4;
    default:
      return false;
  }
}

// Whether a record that sums right under Nonce starts anywhere in [From, Size): no cut write
// leaves one behind a record that fails (see the header). A place is summed only when its header
// and payload have the writer's shape; a tail that would take more summing than a generous
// multiple of its size counts as holding such a record, since only crafted bytes come near that.
bool SoundRecordFollows(const uint8_t* Data, size_t Size, size_t From, uint64_t Nonce) {
  if (From >= Size) return false;
  int64_t budget = 64 * static_cast<int64_t>(Size - From) + (int64_t{16} << 20);
  const uint32_t heads[] = {0, 0, HeadCRC(Nonce, rkFile), HeadCRC(Nonce, rkImage), HeadCRC(Nonce, rkTarget)};
  for (size_t at = From; at + RecordHeaderSize <= Size; ++at) {
    const uint8_t* head = Data + at;
    const uint8_t kind = head[8];
    if (kind < rkFile || kind > rkTarget) continue;
    const uint32_t length = ReadU32At(head);
    if (length > Size - at - RecordHeaderSize || !WriterShaped(kind, head + RecordHeaderSize, length))
      continue;
    budget -= static_cast<int64_t>(length) + static_cast<int64_t>(RecordHeaderSize);
    if (budget < 0) return true;
    if (storage_internal::JournalCRC32(heads[kind], head + RecordHeaderSize, length) == ReadU32At(head + 4))
      return true;
  }
  return false;
}

// What a journal's bytes hold, as recovery reads them.
enum TJournalReading : int32_t {
  jrBrokenStart,  // the mark or the first record does not hold together
  jrUnit,         // a unit, whole or cut short by the end of a write
  jrForeign,      // it names a file outside its folder, or a commit record that is none
  jrDamaged       // what no cut write leaves behind (Why says what)
};

// Reads the unit the journal's bytes hold (see the header for a cut write and damage). Checks
// give the largest size each slot's file can have.
TJournalReading ReadUnit(const std::vector<uint8_t>& Bytes, const TKDBJournalChecks& Checks,
                         TKDBTableJournal::TUnit& Unit, KString& Why) {
  const uint8_t* data = Bytes.data();
  const size_t size = Bytes.size();
  size_t position = 0;
  bool foreign = false;
  if (!ReadFirstRecord(data, size, Unit, position, foreign)) {
    // Behind a mark, the first record's nonce field still tells the unit's later records: one of
    // them summing right means the first record was whole once.
    constexpr size_t nonceAt = sizeof JournalMark + RecordHeaderSize;
    if (size >= nonceAt + 8 && std::memcmp(data, JournalMark, sizeof JournalMark) == 0 &&
        SoundRecordFollows(data, size, sizeof JournalMark + 1,
                           storage_internal::LoadLittleEndian<uint64_t>(data + nonceAt))) {
      Why = u"its first record fails its check, yet a later record of its unit holds";
      return jrDamaged;
    }
    return jrBrokenStart;
  }
  if (foreign) return jrForeign;
  auto damaged = [&](KStringView What) {
    Why = FormatText(u"the record at byte %s %s", {IntToKStr(static_cast<int64_t>(position)), KString(What)});
    return jrDamaged;
  };
  while (position + RecordHeaderSize <= size) {
    const uint8_t* head = data + position;
    const uint32_t length = ReadU32At(head);
    const uint8_t kind = head[8];
    const uint8_t* payload = head + RecordHeaderSize;
    if (length > size - position - RecordHeaderSize ||
        RecordCRC(Unit.Nonce, kind, payload, length) != ReadU32At(head + 4)) {
      // The end of a cut write, unless a record of this unit lies beyond it.
      if (SoundRecordFollows(data, size, position + 1, Unit.Nonce))
        return damaged(u"fails its check, yet a later record of its unit holds");
      break;
    }
    // Summed right: the writer made it whole, and says only what the writer says.
    TReader read(payload, length);
    uint8_t slot = 0;
    if (kind == rkFile) {
      TKDBTableJournal::TFileEntry entry;
      uint64_t oldSize = 0;
      if (!read.U8(slot) || !read.U64(oldSize) || !read.Text(entry.Name) || !read.Text(entry.WholeCopyName) ||
          read.Left() != 0 || slot >= TKDBTableJournal::SlotCount)
        return damaged(u"is a file entry the writer does not make");
      if (!PlainFileName(entry.Name) || (!entry.WholeCopyName.empty() && !PlainFileName(entry.WholeCopyName)))
        return jrForeign;
      if (oldSize > static_cast<uint64_t>(Checks.MaximumSizes[slot]))
        return damaged(FormatText(
            u"gives %s an old size of %s bytes, more than a table file holds",
            {entry.Name, IntToKStr(static_cast<int64_t>(std::min<uint64_t>(oldSize, INT64_MAX)))}));
      entry.Slot = slot;
      entry.OldSize = static_cast<int64_t>(oldSize);
      Unit.Files.push_back(std::move(entry));
    } else if (kind == rkImage) {
      uint64_t offset = 0;
      if (!read.U8(slot) || !read.U64(offset) || slot >= TKDBTableJournal::SlotCount)
        return damaged(u"is an image the writer does not make");
      // An image lies within its file as the file's entry (written before it) gave its size.
      auto entry = std::find_if(Unit.Files.begin(), Unit.Files.end(),
                                [&](const TKDBTableJournal::TFileEntry& File) { return File.Slot == slot; });
      if (entry == Unit.Files.end() || offset > static_cast<uint64_t>(entry->OldSize) ||
          read.Left() > static_cast<size_t>(entry->OldSize - static_cast<int64_t>(offset)))
        return damaged(u"is an image beyond its file's old size");
      TKDBTableJournal::TImage image;
      image.Slot = slot;
      image.Offset = static_cast<int64_t>(offset);
      image.Bytes.assign(read.Here(), read.Here() + read.Left());
      Unit.Images.push_back(std::move(image));
    } else if (kind == rkTarget) {
      if (!read.U32(Unit.TargetCheckSum) || read.Left() != 0)
        return damaged(u"is a structure target the writer does not make");
      Unit.HasTarget = true;
    } else {
      return damaged(FormatText(u"is of a kind the writer does not make (%s)", {IntToKStr(kind)}));
    }
    position += RecordHeaderSize + length;
  }
  return jrUnit;
}

// The unit the bytes of a journal written by this process hold (a rollback in memory): the
// writer's own records, read as recovery reads them. False when they hold none.
bool ParseUnit(const std::vector<uint8_t>& Bytes, TKDBTableJournal::TUnit& Unit) {
  KString why;
  return ReadUnit(Bytes, TKDBJournalChecks(), Unit, why) == jrUnit;
}

[[noreturn]] void RaiseJournalError(KStringView FileName, const KString& Msg) {
  throw EKDBException(601, FormatText(u"The journal %s cannot be applied (%s)", {KString(FileName), Msg}));
}

// The whole of a journal or commit record file; False when it is larger than Limit or cannot be
// read whole.
bool ReadWholeFile(TKDBFileManager& Files, KStringView Name, int64_t Limit, std::vector<uint8_t>& Bytes) {
  std::unique_ptr<TKDBFileStream> stream = Files.OpenFile(Name, {});
  int64_t size = stream->ReadSize();
  if (size < 0 || size > Limit) return false;
  Bytes.resize(static_cast<size_t>(size));
  stream->Seek(0, orBeginning);
  return size == 0 || stream->Read(Bytes.data(), static_cast<int32_t>(size)) == size;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------

TKDBTableJournal::TKDBTableJournal(TKDBFileManager& Files, KString FolderPath, KString FileName)
    : FFiles(Files), FFolderPath(std::move(FolderPath)), FFileName(std::move(FileName)) {}

TKDBTableJournal::~TKDBTableJournal() {
  CloseFile();
}

TKDBFileStream& TKDBTableJournal::OpenJournalFile(bool& Created) {
  Created = false;
  if (FStream != nullptr) return *FStream;
  KString name = ReadFullFileName();
  if (FFiles.FileExists(name, {})) {
    FStream = FFiles.OpenFile(name, {});
    FJournalSize = FStream->ReadSize();
  } else {
    FStream = FFiles.CreateFile(name, {});
    FJournalSize = 0;
    Created = true;
  }
  return *FStream;
}

void TKDBTableJournal::CloseFile() noexcept {
  try {
    if (FStream != nullptr) FStream->Close();
  } catch (...) {
  }
  FStream.reset();
}

void TKDBTableJournal::Park() {
  if (FStream != nullptr) FStream->Park();
}

void TKDBTableJournal::Resume(bool NamesKept) noexcept {
  if (FStream == nullptr) return;
  try {
    if (FStream->Unpark() && (NamesKept || FStream->HoldsNamedFile())) return;
  } catch (...) {
    // Unreadable: given up like a closed one.
  }
  CloseFile();
}

// ---- Writing ------------------------------------------------------------------------------------

uint8_t* TKDBTableJournal::AppendRecordBytes(size_t Count) {
  const size_t size = FRecords.size();
  const size_t needed = size + Count + SpareRecordRoom;
  if (needed > FRecords.capacity()) {
    TRecordBytes grown;
    grown.reserve(std::max(needed, 2 * FRecords.capacity()));
    grown.resize(size);
    if (size > 0) std::memcpy(grown.data(), FRecords.data(), size);
    FRecords.swap(grown);
  }
  FRecords.resize(size + Count);
  return FRecords.data() + size;
}

size_t TKDBTableJournal::OpenRecord(uint8_t Kind) {
  size_t start = FRecords.size();
  AppendRecordBytes(RecordHeaderSize)[8] = Kind;
  return start;
}

void TKDBTableJournal::CloseRecord(size_t Start) {
  size_t length = FRecords.size() - Start - RecordHeaderSize;
  uint8_t* head = FRecords.data() + Start;
  // Every record of a kind starts its sum from the same nine bytes in a unit: summed once.
  const uint8_t kind = head[8];
  if (FHeadSumsNonce != FUnit.Nonce || (FHeadSumsKnown & (1u << kind)) == 0) {
    if (FHeadSumsNonce != FUnit.Nonce) FHeadSumsKnown = 0;
    FHeadSumsNonce = FUnit.Nonce;
    FHeadSums[kind] = HeadCRC(FUnit.Nonce, kind);
    FHeadSumsKnown |= 1u << kind;
  }
  uint32_t crc = storage_internal::JournalCRC32(FHeadSums[kind], head + RecordHeaderSize, length);
  storage_internal::StoreLittleEndian(head, static_cast<uint32_t>(length));
  storage_internal::StoreLittleEndian(head + 4, crc);
}

void TKDBTableJournal::BeginUnit(bool Structure, uint32_t OldCheckSum, const KString& Record) {
  // The file list keeps its room from unit to unit, as the records' buffer does.
  std::vector<TFileEntry> files = std::move(FUnit.Files);
  files.clear();
  FUnit = TUnit{};
  FUnit.Files = std::move(files);
  FUnit.Nonce = NextNonce();
  FUnit.Record = Record;
  FUnit.Structure = Structure;
  FUnit.OldCheckSum = OldCheckSum;
  // The buffer keeps its room from unit to unit: a row change appends its images without a
  // new allocation.
  FRecords.assign(JournalMark, JournalMark + sizeof JournalMark);
  size_t record = OpenRecord(rkUnit);
  TWriter write(FRecords);
  write.U64(FUnit.Nonce);
  write.U8(Structure ? 1 : 0);
  write.U32(OldCheckSum);
  write.Text(Record);
  CloseRecord(record);
  FWrittenSize = 0;
  for (auto& covered : FCovered) covered.clear();
  FOldSizes.fill(-1);
  FUnitOpen = true;
  FStructure = Structure;
}

bool TKDBTableJournal::FileCovered(int32_t Slot) const {
  return FUnitOpen && FOldSizes[static_cast<size_t>(Slot)] >= 0;
}

void TKDBTableJournal::CoverFile(int32_t Slot, KStringView FileName, int64_t DiskSize, KStringView WholeCopyName) {
  TFileEntry entry;
  entry.Slot = Slot;
  entry.Name = KString(FileName);
  entry.OldSize = DiskSize;
  entry.WholeCopyName = KString(WholeCopyName);
  size_t record = OpenRecord(rkFile);
  TWriter write(FRecords);
  write.U8(static_cast<uint8_t>(Slot));
  write.U64(static_cast<uint64_t>(DiskSize));
  write.Text(entry.Name);
  write.Text(entry.WholeCopyName);
  CloseRecord(record);
  FUnit.Files.push_back(std::move(entry));
  FOldSizes[static_cast<size_t>(Slot)] = DiskSize;
  // A whole copy stands for every byte of the file.
  if (!WholeCopyName.empty()) FCovered[static_cast<size_t>(Slot)].push_back({0, INT64_MAX});
}

size_t TKDBTableJournal::FirstReaching(int32_t Slot, int64_t Position) const {
  // The intervals ascend in both ends. A flush covers its regions in ascending order and its
  // write then asks for them in the same order: the interval found last, or the one after it,
  // is most often the one sought; else it is found by halving.
  const std::vector<std::pair<int64_t, int64_t>>& covered = FCovered[static_cast<size_t>(Slot)];
  size_t& hint = FReachHints[static_cast<size_t>(Slot)];
  auto reaches = [&](size_t Index) {
    return covered[Index].second >= Position && (Index == 0 || covered[Index - 1].second < Position);
  };
  if (covered.empty() || covered.back().second < Position) return hint = covered.size();
  if (hint < covered.size() && reaches(hint)) return hint;
  if (hint + 1 < covered.size() && reaches(hint + 1)) return ++hint;
  hint = static_cast<size_t>(
      std::lower_bound(covered.begin(), covered.end(), Position,
                       [](const std::pair<int64_t, int64_t>& Interval, int64_t At) { return Interval.second < At; }) -
      covered.begin());
  return hint;
}

bool TKDBTableJournal::Covers(int32_t Slot, int64_t Offset, int64_t Length) const {
  if (!FileCovered(Slot)) return false;
  const std::vector<std::pair<int64_t, int64_t>>& covered = FCovered[static_cast<size_t>(Slot)];
  const size_t holder = FirstReaching(Slot, Offset + 1);
  return holder < covered.size() && covered[holder].first <= Offset && covered[holder].second >= Offset + Length;
}

bool TKDBTableJournal::CoversAll(int32_t Slot, std::span<const std::pair<int64_t, int64_t>> Ranges) const {
  if (Ranges.empty()) return true;
  if (!FileCovered(Slot)) return false;
  const std::vector<std::pair<int64_t, int64_t>>& covered = FCovered[static_cast<size_t>(Slot)];
  size_t holder = FirstReaching(Slot, Ranges.front().first + 1);
  for (const auto& [offset, length] : Ranges) {
    // The interval that holds a range, when one does, is the first that reaches past its start.
    while (holder < covered.size() && covered[holder].second <= offset) ++holder;
    if (holder == covered.size() || covered[holder].first > offset || covered[holder].second < offset + length)
      return false;
  }
  return true;
}

void TKDBTableJournal::ImageRegion(int32_t Slot, int64_t From, int64_t To, const TDiskReader& Read) {
  // Payload: the slot, the offset, then the bytes. Header, slot and offset take one append with
  // the bytes' room (a change scattered over the file images every row on its own).
  constexpr size_t fieldBytes = 1 + 8;
  for (int64_t position = From; position < To;) {
    const int32_t count = static_cast<int32_t>(std::min(To - position, MaximumImageBytes));
    const size_t record = FRecords.size();
    uint8_t* head = AppendRecordBytes(RecordHeaderSize + fieldBytes + static_cast<size_t>(count));
    head[8] = rkImage;
    head[RecordHeaderSize] = static_cast<uint8_t>(Slot);
    storage_internal::StoreLittleEndian(head + RecordHeaderSize + 1, static_cast<uint64_t>(position));
    const size_t bytesAt = record + RecordHeaderSize + fieldBytes;
    int32_t got = std::max(Read(position, count, head + RecordHeaderSize + fieldBytes), 0);
    // Bytes the file no longer has (it is shorter than its entry said) need no image.
    if (got == 0) {
      FRecords.resize(record);
    } else {
      FRecords.resize(bytesAt + static_cast<size_t>(got));
      CloseRecord(record);
    }
    position += count;
  }
}

void TKDBTableJournal::CoverRegion(int32_t Slot, int64_t Offset, int64_t Length, const TDiskReader& Read) {
  if (Length <= 0) return;
  // Sorted, disjoint [start, end) intervals: a few per file, or one per changed row of a change
  // scattered over the file.
  std::vector<std::pair<int64_t, int64_t>>& covered = FCovered[static_cast<size_t>(Slot)];
  const int64_t end = Offset + Length;
  const int64_t limit = std::min(end, FOldSizes[static_cast<size_t>(Slot)]);
  // A flush covers its regions in file order: each lies past every interval so far, so nothing
  // of it is imaged yet and it merges with the last interval at most (when it touches it).
  if (covered.empty() || covered.back().second <= Offset) {
    if (Offset < limit) ImageRegion(Slot, Offset, limit, Read);
    if (!covered.empty() && covered.back().second == Offset)
      covered.back().second = end;
    else
      covered.emplace_back(Offset, end);
    return;
  }
  if (Covers(Slot, Offset, Length)) return;
  auto reaching = [&](int64_t Position) {
    return covered.begin() + static_cast<std::ptrdiff_t>(FirstReaching(Slot, Position));
  };
  // The gaps of [Offset, limit) between the covered intervals get images.
  int64_t position = Offset;
  for (auto interval = reaching(Offset + 1); interval != covered.end() && position < limit; ++interval) {
    const auto [from, to] = *interval;
    if (from > position) ImageRegion(Slot, position, std::min(from, limit), Read);
    position = std::max(position, to);
  }
  if (position < limit) ImageRegion(Slot, position, limit, Read);
  // [Offset, end) is covered from now on: merged with the intervals it meets.
  int64_t mergedStart = Offset;
  int64_t mergedEnd = end;
  auto first = reaching(Offset);
  auto last = first;
  while (last != covered.end() && last->first <= end) {
    mergedStart = std::min(mergedStart, last->first);
    mergedEnd = std::max(mergedEnd, last->second);
    ++last;
  }
  first = covered.erase(first, last);
  covered.insert(first, {mergedStart, mergedEnd});
}

void TKDBTableJournal::RecordStructureTarget(uint32_t NewCheckSum, bool Sync) {
  if (!FUnitOpen) return;
  size_t record = OpenRecord(rkTarget);
  TWriter write(FRecords);
  write.U32(NewCheckSum);
  CloseRecord(record);
  FUnit.HasTarget = true;
  FUnit.TargetCheckSum = NewCheckSum;
  WritePending(Sync);
}

void TKDBTableJournal::WritePending(bool Sync) {
  if (!ReadPendingRecords()) return;
  bool created = false;
  TKDBFileStream& stream = OpenJournalFile(created);
  if (FJournalSize < 0) FJournalSize = stream.ReadSize();
  // The first batch goes over what an earlier unit left (voided, or recovered at open).
  stream.Seek(FWrittenSize, orBeginning);
  int32_t size = static_cast<int32_t>(FRecords.size() - static_cast<size_t>(FWrittenSize));
  const int64_t before = FJournalSize;
  // A failed write may have left part of the batch: the size is learnt again next time.
  FJournalSize = -1;
  if (stream.Write(FRecords.data() + FWrittenSize, size) != size)
    RaiseJournalError(ReadFullFileName(), u"the journal could not be written");
  FWrittenSize += size;
  FJournalSize = std::max(before, FWrittenSize);
  if (Sync) {
    stream.Flush();
    if (created) storage_internal::FlushFolderOf(FFiles, ReadFullFileName());
  }
}

void TKDBTableJournal::Commit(bool Sync) {
  if (!FUnitOpen) return;
  if (FWrittenSize > 0) {
    bool created = false;
    TKDBFileStream& stream = OpenJournalFile(created);
    EmptyFile(stream);
    if (Sync) stream.Flush();
  }
  Abandon();
}

void TKDBTableJournal::EmptyFile(TKDBFileStream& Stream) {
  if (FJournalSize < 0) FJournalSize = Stream.ReadSize();
  if (FJournalSize < VoidedPrefixSize || FJournalSize > KeptJournalSize) {
    Stream.WriteSize(0);
    FJournalSize = 0;
    return;
  }
  static constexpr uint8_t Zeros[VoidedPrefixSize] = {};
  Stream.Seek(0, orBeginning);
  if (Stream.Write(Zeros, static_cast<int32_t>(VoidedPrefixSize)) != static_cast<int32_t>(VoidedPrefixSize)) {
    // A short write may have left the mark whole: the journal is cut instead, as it was
    // before it was kept at its size; a failure of that stands.
    FJournalSize = -1;
    Stream.WriteSize(0);
    FJournalSize = 0;
  }
}

void TKDBTableJournal::Abandon() {
  FUnitOpen = false;
  FStructure = false;
  // The file list keeps its room for the next unit, as BeginUnit expects.
  std::vector<TFileEntry> files = std::move(FUnit.Files);
  files.clear();
  FUnit = TUnit{};
  FUnit.Files = std::move(files);
  FRecords.clear();
  FWrittenSize = 0;
  for (auto& covered : FCovered) covered.clear();
  FOldSizes.fill(-1);
}

void TKDBTableJournal::RollBack() {
  if (!FUnitOpen) return;
  // Nothing reached the files before its images reached the journal: what was written is what
  // is undone, read back as recovery reads it.
  if (FWrittenSize > 0) {
    std::vector<uint8_t> written(FRecords.begin(), FRecords.begin() + FWrittenSize);
    TUnit unit;
    if (ParseUnit(written, unit)) ApplyUnit(FFiles, FFolderPath, unit);
  }
  Discard();
}

void TKDBTableJournal::Discard() {
  // A batch whose write failed may have left part of itself.
  if (FWrittenSize > 0 || FJournalSize < 0) {
    bool created = false;
    OpenJournalFile(created).WriteSize(0);
    FJournalSize = 0;
  }
  Abandon();
}

// ---- Commits over several tables ------------------------------------------------------------------

KString NewCommitRecordName(KStringView Folder) {
  static const char Digits[] = "0123456789ABCDEF";
  uint64_t nonce = NextNonce();
  KString name(Folder);
  for (int shift = 60; shift >= 0; shift -= 4) name += static_cast<char16_t>(Digits[(nonce >> shift) & 15]);
  return name + u".KDBCmt";
}

void WriteCommitRecord(TKDBFileManager& Files, const KString& RecordName, const std::vector<KString>& Journals,
                       bool Sync) {
  std::string text;
  for (const KString& journal : Journals) text += ToUtf8(journal) + "\n";
  std::unique_ptr<TKDBFileStream> stream = Files.CreateFile(RecordName, {});
  int32_t size = static_cast<int32_t>(text.size());
  if (stream->Write(text.data(), size) != size)
    RaiseJournalError(RecordName, u"the commit record could not be written");
  if (Sync) {
    stream->Flush();
    storage_internal::FlushFolderOf(Files, RecordName);
  }
}

void DeleteCommitRecord(TKDBFileManager& Files, const KString& RecordName, bool Sync) {
  if (Files.FileExists(RecordName, {})) Files.DeleteFile(RecordName);
  if (Sync) storage_internal::FlushFolderOf(Files, RecordName);
}

namespace {

// The file name of the commit record that the journal's unit names ("" when its first record
// does not hold together or names none). Only the journal's start is read.
KString CommitRecordOf(TKDBFileManager& Files, const KString& JournalName) {
  if (!TKDBTableJournal::Pending(Files, JournalName)) return KString();
  std::unique_ptr<TKDBFileStream> stream = Files.OpenFile(JournalName, {});
  // The first record holds the nonce, two small fields and the record's name (an earlier
  // build's full path at most a few thousand bytes).
  std::vector<uint8_t> head(static_cast<size_t>(std::clamp<int64_t>(stream->ReadSize(), 0, 1 << 16)));
  stream->Seek(0, orBeginning);
  if (!head.empty() &&
      stream->Read(head.data(), static_cast<int32_t>(head.size())) != static_cast<int32_t>(head.size()))
    return KString();
  TKDBTableJournal::TUnit unit;
  size_t next = 0;
  bool foreign = false;
  if (!ReadFirstRecord(head.data(), head.size(), unit, next, foreign) || foreign || unit.Record.empty())
    return KString();
  return ExtractFileName(unit.Record);
}

}  // namespace

std::vector<KString> RemoveUnnamedCommitRecords(TKDBFileManager& Files, KStringView Folder) {
  std::vector<KString> removed;
  const KString folder(Folder);
  TKDBStringsList records;
  Files.GetFileNames(folder + u"*.KDBCmt", true, records);
  if (records.ReadCount() == 0) return removed;
  // The journals are listed after the records: a commit writes its journals before its record,
  // so every journal that names a record listed here is listed too.
  TKDBStringsList journals;
  Files.GetFileNames(folder + u"*" + KString(JournalFileExtension), true, journals);
  std::vector<KString> named;
  for (int32_t index = 0; index < journals.ReadCount(); ++index)
    named.push_back(CommitRecordOf(Files, folder + journals.ReadStrings(index)));
  for (int32_t index = 0; index < records.ReadCount(); ++index) {
    const KString& record = records.ReadStrings(index);
    if (std::find(named.begin(), named.end(), record) != named.end()) continue;
    // Gone meanwhile: its commit ended.
    if (!Files.FileExists(folder + record, {})) continue;
    Files.DeleteFile(folder + record);
    removed.push_back(folder + record);
  }
  return removed;
}

void TKDBTableJournal::ReleaseCommitRecord(TKDBFileManager& Files, KStringView FolderPath,
                                           const TUnit& Unit) noexcept {
  // The record goes once no journal it names still holds its commit's unit: every other table
  // of the commit is put back already (or never was written). The journals it names are looked
  // for by their file names in this folder, where the record lies too, whatever folder they
  // were written in.
  try {
    const KString folder(FolderPath);
    const KString recordName = ExtractFileName(Unit.Record);
    std::vector<uint8_t> recordBytes;
    if (!ReadWholeFile(Files, folder + recordName, 1 << 20, recordBytes)) return;
    std::string text(recordBytes.begin(), recordBytes.end());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      KString journal = ExtractFileName(FromUtf8(text.substr(start, end - start)));
      start = end + 1;
      if (journal.empty()) continue;
      if (CommitRecordOf(Files, folder + journal) == recordName) return;
    }
    DeleteCommitRecord(Files, folder + recordName, false);
  } catch (...) {
  }
}

// ---- Recovery ---------------------------------------------------------------------------------------

bool TKDBTableJournal::Pending(TKDBFileManager& Files, KStringView FullFileName) {
  // Empty: cut to nothing, or voided by a commit (zeros where the mark and first record begin).
  // Anything else, a damaged start included, is for recovery to look at.
  int64_t size = Files.FileSize(FullFileName, {});
  if (size <= 0) return false;
  if (size < VoidedPrefixSize) return true;
  std::unique_ptr<TKDBFileStream> stream = Files.OpenFile(FullFileName, {});
  uint8_t prefix[VoidedPrefixSize] = {};
  stream->Seek(0, orBeginning);
  return stream->Read(prefix, static_cast<int32_t>(VoidedPrefixSize)) != static_cast<int32_t>(VoidedPrefixSize) ||
         std::any_of(std::begin(prefix), std::end(prefix), [](uint8_t Byte) { return Byte != 0; });
}

bool TKDBTableJournal::MayHoldUnit(bool& Present) {
  Present = true;
  KString name = ReadFullFileName();
  if (FStream == nullptr) {
    if (!FFiles.FileExists(name, {})) {
      Present = false;
      return false;
    }
    FStream = FFiles.OpenFile(name, {});
    FJournalSize = -1;  // learnt at the first write
  }
  // A valid unit begins with the mark: zeros there hold none, whatever follows. Bytes past the
  // file's end within the view read as zeros.
  uint8_t prefix[VoidedPrefixSize] = {};
  if (FStream->ReadHead(static_cast<int32_t>(VoidedPrefixSize), prefix))
    return std::any_of(std::begin(prefix), std::end(prefix), [](uint8_t Byte) { return Byte != 0; });
  return Pending(FFiles, name);
}

void TKDBTableJournal::Clear(TKDBFileManager& Files, KStringView FullFileName) {
  if (!Files.FileExists(FullFileName, {})) return;
  std::unique_ptr<TKDBFileStream> stream = Files.OpenFile(FullFileName, {});
  stream->WriteSize(0);
}

void TKDBTableJournal::ApplyUnit(TKDBFileManager& Files, KStringView FolderPath, const TUnit& Unit) {
  KString folder(FolderPath);
  std::array<std::unique_ptr<TKDBFileStream>, SlotCount> streams;
  std::array<const TFileEntry*, SlotCount> entries{};
  for (const TFileEntry& entry : Unit.Files) {
    size_t slot = static_cast<size_t>(entry.Slot);
    if (entries[slot] != nullptr) continue;
    entries[slot] = &entry;
    KString name = folder + entry.Name;
    if (!entry.WholeCopyName.empty()) {
      KString copyName = folder + entry.WholeCopyName;
      if (!Files.FileExists(copyName, {}))
        RaiseJournalError(name, FormatText(u"the copy %s is missing", {copyName}));
      std::unique_ptr<TKDBFileStream> copy = Files.OpenFile(copyName, {});
      streams[slot] = Files.FileExists(name, {}) ? Files.OpenFile(name, {foLockable})
                                                  : Files.CreateFile(name, {foLockable});
      streams[slot]->WriteSize(0);
      if (!storage_internal::CopyWholeFile(*copy, *streams[slot]))
        RaiseJournalError(name, FormatText(u"the copy %s could not be read back", {copyName}));
      continue;
    }
    streams[slot] = Files.FileExists(name, {}) ? Files.OpenFile(name, {foLockable})
                                                : Files.CreateFile(name, {foLockable});
  }
  auto put = [&](const TImage& Image) {
    TKDBFileStream* stream = streams[static_cast<size_t>(Image.Slot)].get();
    const TFileEntry* entry = entries[static_cast<size_t>(Image.Slot)];
    if (stream == nullptr || !entry->WholeCopyName.empty()) return;
    int32_t size = static_cast<int32_t>(Image.Bytes.size());
    stream->Seek(Image.Offset, orBeginning);
    if (stream->Write(Image.Bytes.data(), size) != size)
      RaiseJournalError(folder + entry->Name, u"a before-image could not be written back");
  };
  // The headers last: until they are back, a file still says that a write is under way.
  for (const TImage& image : Unit.Images)
    if (image.Offset > 0) put(image);
  for (size_t slot = 0; slot < SlotCount; ++slot) {
    if (streams[slot] == nullptr || !entries[slot]->WholeCopyName.empty()) continue;
    if (streams[slot]->ReadSize() != entries[slot]->OldSize) streams[slot]->WriteSize(entries[slot]->OldSize);
    streams[slot]->Flush();
  }
  for (const TImage& image : Unit.Images)
    if (image.Offset == 0) put(image);
  for (auto& stream : streams)
    if (stream != nullptr) stream->Flush();
}

TKDBJournalOutcome TKDBTableJournal::Recover(TKDBFileManager& Files, KStringView FolderPath,
                                             KStringView FileName, uint32_t CatalogCheckSum, KString& Report,
                                             const TKDBJournalChecks& Checks) {
  const KString folder(FolderPath);
  const KString fullName = folder + KString(FileName);
  if (!Pending(Files, fullName)) return joNone;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(Files, fullName, INT32_MAX, bytes))
    RaiseJournalError(fullName, u"the journal could not be read whole");
  TUnit unit;
  KString why;
  const TJournalReading reading = ReadUnit(bytes, Checks, unit, why);
  auto damaged = [&](const KString& Why) {
    Report = FormatText(u"The journal %s is damaged: %s", {fullName, Why});
    return joDamaged;
  };
  if (reading == jrDamaged) return damaged(why);
  if (reading == jrForeign) {
    // A journal that names a file outside its folder, or a commit record that is none, is not
    // ours to act on.
    Clear(Files, fullName);
    Report = FormatText(u"The journal %s named a file outside its folder and was cleared", {fullName});
    return joRecordsCleared;
  }
  if (reading == jrBrokenStart || unit.Files.empty()) {
    // Cut short before its first batch was whole, so no file of the table was touched yet:
    // unless one shows a write under way.
    if (Checks.WriteUnderWay && Checks.WriteUnderWay())
      return damaged(
          reading == jrBrokenStart
              ? KString(u"its first record does not hold together while a file of the table shows a "
                        u"write under way")
              : KString(u"it names no file while a file of the table shows a write under way"));
    Clear(Files, fullName);
    Report = FormatText(u"The journal %s held no complete change and was cleared", {fullName});
    return joRecordsCleared;
  }
  if (!unit.Record.empty() && !Files.FileExists(folder + ExtractFileName(unit.Record), {})) {
    // Its commit over several tables had reached its commit point (or no table was written yet).
    Clear(Files, fullName);
    Report = FormatText(u"The journal %s held a committed change and was cleared", {fullName});
    return joRecordsCleared;
  }
  if (unit.Structure && unit.HasTarget && unit.TargetCheckSum == CatalogCheckSum) {
    Report = FormatText(u"The definition change recorded in the journal %s is completed", {fullName});
    return joRollForward;
  }
  // A file shorter now than its entry says was cut during the unit, and the part cut off was
  // imaged before the cut: an old size that neither the file nor the images reach is no
  // writer's.
  for (const TFileEntry& entry : unit.Files) {
    if (!entry.WholeCopyName.empty()) continue;
    const KString name = folder + entry.Name;
    int64_t reach = Files.FileExists(name, {}) ? Files.FileSize(name, {}) : 0;
    for (const TImage& image : unit.Images)
      if (image.Slot == entry.Slot)
        reach = std::max(reach, image.Offset + static_cast<int64_t>(image.Bytes.size()));
    if (entry.OldSize > reach)
      return damaged(FormatText(u"it gives %s an old size of %s bytes, beyond the file and its images",
                                {entry.Name, IntToKStr(entry.OldSize)}));
  }
  ApplyUnit(Files, FolderPath, unit);
  Clear(Files, fullName);
  if (!unit.Record.empty()) ReleaseCommitRecord(Files, FolderPath, unit);
  Report = FormatText(u"An interrupted write was rolled back from the journal %s (%s files, %s images)",
                      {fullName, IntToKStr(static_cast<int64_t>(unit.Files.size())),
                       IntToKStr(static_cast<int64_t>(unit.Images.size()))});
  return joRolledBack;
}

}  // namespace kdb
