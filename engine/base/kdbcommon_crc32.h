// The engine's one CRC-32: the reflected IEEE polynomial (0xEDB88320), summed a byte at a time
// through a table, and by carry-less multiplies over whole 16-byte blocks where the processor
// has them. Its sums are stored in every engine file in two forms: the streams' (the structure
// checksum of stored tables, the catalog's CRCs) start the register at all ones and do not
// invert it at the end; the journal's are zlib's crc32 (inverted before and after). Change
// nothing here without a new file format version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/rtltypes.h"

namespace kdb {

// The CRC register continued over Count bytes at Data, neither inverted before nor after.
uint32_t UpdateCRC32(uint32_t Register, const void* Data, size_t Count);

// zlib's crc32 continued over Count bytes at Data from a finished sum Crc (0 to start).
inline uint32_t ContinueCRC32(uint32_t Crc, const void* Data, size_t Count) {
  return ~UpdateCRC32(~Crc, Data, Count);
}

// CRC-32 over UTF-16LE units: the register started at all ones and not inverted at the end (the
// complement of the usual CRC-32). 0xFFFFFFFF for the empty string.
uint32_t StringCRC32(KStringView S);

// The ways UpdateCRC32 may sum, for tests that hold each the processor runs to a plain one:
// byte at a time; folded; folded in AVX's three-operand forms. UpdateCRC32 takes the fastest
// the processor has.
enum TKDBCRC32Kernel : int32_t { ckByTable, ckFolded, ckFoldedAvx };
bool CRC32KernelRuns(TKDBCRC32Kernel Kernel);
// UpdateCRC32 through Kernel (one that runs here).
uint32_t UpdateCRC32With(TKDBCRC32Kernel Kernel, uint32_t Register, const void* Data, size_t Count);

}  // namespace kdb
