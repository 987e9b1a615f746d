// The header of a database backup file: its size, the engine signature digest, what was backed
// up and by whom, the catalog, and one entry per table saying where its data lies. A backup may
// come from anywhere: the reader checks every size, count and offset against the file before it
// uses one, so a foreign or damaged file is refused, never read past its end.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/kdbcommon_crypto.h"
#include "engine/base/kdbcommon_stream.h"

namespace kdb {

struct TKDBBackupTableEntry {
  KString Name;
  uint32_t CheckSum = 0;  // the table's structure checksum when it was backed up
  int64_t Offset = 0;     // where the table's data begins in the file
  int64_t Size = 0;       // the table's file sizes added up (uncompressed)
};

struct TKDBBackupHeader {
  KString Description;
  KString DatabaseName;
  KString DatabasePath;
  int64_t CreatedOn = 0;
  KString UserName;
  int32_t Compression = 0;
  bool HasCatalog = false;
  std::vector<uint8_t> Catalog;  // the catalog's saved form; empty without one
  std::vector<TKDBBackupTableEntry> Tables;
};

enum TKDBBackupHeaderState : int32_t { bhValid, bhUnreadable, bhForeignSignature };

// Writes Int32 header size, then the header (strings in CharacterSet) at offset 0 of File; False
// when fewer bytes were written than the header holds. Both passes of a backup write headers of
// the same length, as long as only offsets and sizes change.
bool WriteBackupHeader(TKDBStream& File, int32_t CharacterSet, const TKDBDigest& Signature,
                       const TKDBBackupHeader& Header);
// Reads the header at offset 0 of File (FileSize bytes long) into Header; leaves File just past
// the header when valid.
TKDBBackupHeaderState ReadBackupHeader(TKDBStream& File, int64_t FileSize, int32_t CharacterSet,
                                       const TKDBDigest& Expected, TKDBBackupHeader& Header);

}  // namespace kdb
