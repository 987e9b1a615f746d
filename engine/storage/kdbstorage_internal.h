// Shared by the storage units only: the texts of the header checks that every engine file with
// a signature and password digest runs when it opens, the checked whole-file copy behind
// backup copies, the creation of a file under a new name that is renamed into place, which
// gaps a write of a table file's queue runs over, and the gathering of a header's fields into
// few writes. Not part of the storage interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/base/kdbfilemgr.h"

namespace kdb {
class TKDBTableFileManager;
}

namespace kdb::storage_internal {

inline constexpr KStringView EncryptionStatusMessage =
    u"The encryption status does not match the encryption status in the configuration or catalog";
inline constexpr KStringView EncryptionPasswordMessage =
    u"The encryption password does not match the default or current engine encryption password, which "
    u"may be caused by the character set not matching the character set in use by the engine";
inline constexpr KStringView CharacterSetMessage =
    u"The character set does not match the character set in use by the engine";
inline constexpr KStringView SignatureMessage =
    u"The signature does not match the default or current engine signature";

// Copies the whole of Source (from offset 0) over Target from offset 0, in chunks; False on
// any short read or write, so that a copy is never taken for complete when it is not.
bool CopyWholeFile(TKDBFileStream& Source, TKDBFileStream& Target);

// A new engine file is made under NewFileName (its name + ".New") and renamed into place only
// once its contents are written and flushed: a process killed while creating it never leaves a
// half-made file under the real name, and no other process can hold a file that does not exist
// yet. A leftover new file is emptied by the next creation.
KString NewFileName(KStringView FileName);
// Closes NewFile (made as NewFileName (FileName)) and renames it to FileName; when Durable,
// flushes the file first and its folder after, so that both survive a power loss too. Raises
// on failure (the new file may then be left; DropNewFile removes it).
void PutNewFileInPlace(TKDBFileManager& Files, std::unique_ptr<TKDBFileStream> NewFile, KStringView FileName,
                       bool Durable);
// Flushes the folder that holds FileName, so that the names in it survive a power loss.
void FlushFolderOf(TKDBFileManager& Files, KStringView FileName);
// Deletes NewFileName (FileName) when it exists; never raises.
void DropNewFile(TKDBFileManager& Files, KStringView FileName) noexcept;

// Whether one write of File's queued buffers may run on from buffer Last to buffer Next over the
// buffers between them, which are not queued: their bytes as the disk holds them are in the
// file's cached blocks (written again unchanged), and the gap is small enough that the bytes cost
// less than the write call they save. The write and the journal's images of it ask the same.
bool BridgesGap(TKDBTableFileManager& File, int32_t Last, int32_t Next);

// zlib's CRC-32 of Size bytes at Data, continuing Crc (0 to start): the same sums as zlib's
// crc32, so journals summed by either read alike; long runs go through carry-less multiplies
// where the processor has them.
uint32_t JournalCRC32(uint32_t Crc, const uint8_t* Data, size_t Size);

// A header's fixed-width fields, gathered in the stored byte order (least significant byte
// first, as the stream's typed writes store them) and put into Target with one write per
// Flush: a header is saved on every write of a file, and one call beats one per field. Filled
// beyond its room, it puts what it holds first. Flush must be called before Target is written
// by anything else, and at the end; nothing is written on destruction.
class THeaderFields {
 public:
  explicit THeaderFields(TKDBStream& Target) : FTarget(Target) {}
  THeaderFields(const THeaderFields&) = delete;
  THeaderFields& operator=(const THeaderFields&) = delete;

  void Byte(uint8_t Value) {
    if (FCount == Room) Flush();
    FBytes[FCount++] = Value;
  }
  void Integer(uint32_t Value) { Bytes(Value, 4); }
  void LargeInt(uint64_t Value) { Bytes(Value, 8); }
  void Flush() {
    if (FCount > 0) FTarget.Write(FBytes, FCount);
    FCount = 0;
  }

 private:
  static constexpr int32_t Room = 256;
  void Bytes(uint64_t Value, int32_t Count) {
    if (FCount > Room - Count) Flush();
    for (int32_t place = 0; place < Count; ++place) FBytes[FCount++] = static_cast<uint8_t>(Value >> (8 * place));
  }

  TKDBStream& FTarget;  // borrowed: the stream the header is saved into
  uint8_t FBytes[Room];
  int32_t FCount = 0;
};

}  // namespace kdb::storage_internal
