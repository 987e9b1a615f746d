// Fuzz target: a table's journal read at recovery. The first byte chooses what the rest is:
//   bit 0   0 the journal's bytes as they lie; 1 records the target frames and sums under a unit
//           record of its own, so that inputs reach what lies past the sums: each is a kind byte
//           (bit 7 set: its sum is left wrong, as damage or a cut leaves it), a two-byte length
//           and the payload
//   bit 1   a file of the table shows a write under way
//   bit 2   framed: the unit is part of a commit over several tables (it names a record); bit 3
//           the record file lies in the folder
// Recovery runs in a scratch folder beside T.KDBTbl (4 KB), each kind of table file at most
// 64 KB, and then the folder's commit records no journal names are removed. An engine error is
// an answer; a crash, overrun or hang is a fault. The folder is emptied after every input.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/kdbstorage_journal.h"
#include "tests/fuzz/fuzz_scratch.h"

using namespace kdb;

namespace {

using fuzzing::EmptyScratchFolder;
using fuzzing::ScratchFolder;

fuzzing::TFuzzEngine& Engine() {
  static fuzzing::TFuzzEngine engine;
  return engine;
}

constexpr char RecordName[] = "0123456789ABCDEF.KDBCmt";
constexpr uint64_t Nonce = 0x5DEECE66D1234567ULL;

void PutLittleEndian(std::string& Bytes, uint64_t Value, int Count) {
  for (int index = 0; index < Count; ++index) Bytes += static_cast<char>(Value >> (8 * index));
}

// A record as the writer frames it: length, CRC-32 over the nonce, the kind and the payload
// (zlib's, which the journal's agrees with), kind, payload. Wrong: the sum is off by one.
void AppendRecord(std::string& Journal, uint8_t Kind, const std::string& Payload, bool Wrong) {
  std::string summed;
  PutLittleEndian(summed, Nonce, 8);
  summed += static_cast<char>(Kind);
  summed += Payload;
  uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(summed.data()), static_cast<uInt>(summed.size()));
  PutLittleEndian(Journal, Payload.size(), 4);
  PutLittleEndian(Journal, static_cast<uint32_t>(crc) ^ (Wrong ? 1u : 0u), 4);
  Journal += static_cast<char>(Kind);
  Journal += Payload;
}

// The framed journal: the mark, the unit record, then the input's records.
std::string Framed(uint8_t Selector, const uint8_t* Data, size_t Size) {
  std::string journal = "KDBJNL01";
  std::string unit;
  PutLittleEndian(unit, Nonce, 8);
  unit += static_cast<char>(Size > 0 ? Data[0] & 1 : 0);  // a definition change
  PutLittleEndian(unit, 0x1234, 4);                       // the structure the files carry
  const std::string record = (Selector & 4) != 0 ? RecordName : "";
  PutLittleEndian(unit, record.size(), 4);
  unit += record;
  AppendRecord(journal, 1, unit, false);
  for (size_t at = Size > 0 ? 1 : 0; at + 3 <= Size;) {
    const uint8_t kind = Data[at];
    const size_t length = std::min<size_t>(Data[at + 1] | (Data[at + 2] << 8), Size - at - 3);
    AppendRecord(journal, kind & 0x7F, std::string(reinterpret_cast<const char*>(Data + at + 3), length),
                 (kind & 0x80) != 0);
    at += 3 + length;
  }
  return journal;
}

void WriteFile(const std::string& Name, const std::string& Bytes) {
  std::ofstream(ScratchFolder() + Name, std::ios::binary | std::ios::trunc) << Bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t selector = Data[0];
  ++Data;
  --Size;
  std::string table(4096, '\0');
  for (size_t index = 0; index < table.size(); ++index) table[index] = static_cast<char>(index * 31 + 7);
  WriteFile("T.KDBTbl", table);
  WriteFile("T.KDBJnl", (selector & 1) != 0 ? Framed(selector, Data, Size)
                                            : std::string(reinterpret_cast<const char*>(Data), Size));
  if ((selector & 8) != 0) WriteFile(RecordName, "T.KDBJnl\n");
  TKDBJournalChecks checks;
  checks.MaximumSizes = {65536, 65536, 65536, 65536};
  const bool writeUnderWay = (selector & 2) != 0;
  checks.WriteUnderWay = [writeUnderWay] { return writeUnderWay; };
  const KString folder = FromUtf8(ScratchFolder());
  try {
    KString report;
    TKDBTableJournal::Recover(Engine().Files, folder, u"T.KDBJnl", 0x1234, report, checks);
  } catch (const Exception&) {
    // Refused or failed: an engine error.
  }
  try {
    RemoveUnnamedCommitRecords(Engine().Files, folder);
  } catch (const Exception&) {
  }
  EmptyScratchFolder();
  return 0;
}
