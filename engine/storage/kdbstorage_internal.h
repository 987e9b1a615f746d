// Shared by the storage units only: the texts of the header checks that every engine file with
// a signature and password digest runs when it opens, the checked whole-file copy behind
// backup copies, the creation of a file under a new name that is renamed into place, which
// gaps a write of a table file's queue runs over, and the gathering of a header's fields into
// few writes, and the little-endian order every stored integer takes. Not part of the storage
// interface.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "engine/base/kdbcommon_crc32.h"
#include "engine/base/kdbfilemgr.h"

namespace kdb {
class TKDBTableFileManager;
}

namespace kdb::storage_internal {

// Integers are stored least significant byte first, whatever the host. On a little-endian host
// that is the value's own bytes, one copy the compiler turns into a single load or store; on
// any other the bytes are taken one by one (the ...ByBytes pair, named so that a test runs it on
// every host). Data need not be aligned.
template <typename T>
inline void StoreLittleEndianByBytes(uint8_t* Data, T Value) {
  static_assert(std::is_integral_v<T>);
  const auto bits = static_cast<std::make_unsigned_t<T>>(Value);
  for (size_t place = 0; place < sizeof(T); ++place) Data[place] = static_cast<uint8_t>(bits >> (8 * place));
}

template <typename T>
inline T LoadLittleEndianByBytes(const uint8_t* Data) {
  static_assert(std::is_integral_v<T>);
  std::make_unsigned_t<T> bits = 0;
  for (size_t place = sizeof(T); place-- > 0;)
    bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | Data[place]);
  return static_cast<T>(bits);
}

template <typename T>
inline void StoreLittleEndian(uint8_t* Data, T Value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(Data, &Value, sizeof(T));
  else
    StoreLittleEndianByBytes(Data, Value);
}

template <typename T>
inline T LoadLittleEndian(const uint8_t* Data) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    T value;
    std::memcpy(&value, Data, sizeof(T));
    return value;
  } else {
    return LoadLittleEndianByBytes<T>(Data);
  }
}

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
// crc32, so journals summed by either read alike.
inline uint32_t JournalCRC32(uint32_t Crc, const uint8_t* Data, size_t Size) {
  return ContinueCRC32(Crc, Data, Size);
}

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
  void Integer(uint32_t Value) { Put(Value); }
  void LargeInt(uint64_t Value) { Put(Value); }
  void Flush() {
    if (FCount > 0) FTarget.Write(FBytes, FCount);
    FCount = 0;
  }

 private:
  static constexpr int32_t Room = 256;
  template <typename T>
  void Put(T Value) {
    if (FCount > Room - static_cast<int32_t>(sizeof(T))) Flush();
    StoreLittleEndian(FBytes + FCount, Value);
    FCount += static_cast<int32_t>(sizeof(T));
  }

  TKDBStream& FTarget;  // borrowed: the stream the header is saved into
  uint8_t FBytes[Room];
  int32_t FCount = 0;
};

}  // namespace kdb::storage_internal
