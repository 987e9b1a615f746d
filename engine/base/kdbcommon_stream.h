// The engine's streams and its one serialisation format. Every stored object writes itself
// field by field through TKDBMemoryStream, so the byte layout here is the layout of every
// engine file: little-endian numbers, no type tags, no alignment gaps; strings carry a count
// (Word or Integer) followed by UTF-16LE units (Unicode stream) or code-page bytes (ANSI
// stream). Change nothing here without a new file format version.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbcommon_crc32.h"

namespace kdb {

class TKDBBlowfish;
class TKDBDigest;

enum TKDBStreamOrigin : int32_t { orBeginning, orCurrent, orEnd };

// A count or length stored in a stream does not fit what the stream holds: the record is
// corrupt or truncated.
class EKDBStreamError : public ERangeError {
 public:
  using ERangeError::ERangeError;
};

// The engine's abstract stream (memory stream, file stream, wrappers of outside streams).
class TKDBStream : public TKDBBaseObject {
 public:
  int64_t ReadPosition() { return FetchPosition(); }
  void WritePosition(int64_t Value) { StorePosition(Value); }
  int64_t ReadSize() { return FetchSize(); }
  void WriteSize(int64_t Value) { StoreSize(Value); }

  virtual int64_t FetchPosition() = 0;
  virtual void StorePosition(int64_t Value) = 0;
  virtual int64_t FetchSize() = 0;
  virtual void StoreSize(int64_t Value) = 0;
  // CRC of the first Count bytes (0 = the whole stream) from offset 0; the position is kept.
  virtual uint32_t CalculateCRC32(int32_t Count);
  virtual int64_t Seek(int64_t Offset, TKDBStreamOrigin Origin) = 0;
  virtual int32_t Read(TKDBBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  // Value is 0 unless all four bytes came; returns the bytes read.
  virtual int32_t ReadInteger(int32_t& Value);
  virtual int32_t ReadLongWord(uint32_t& Value);
  virtual int32_t Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  virtual int32_t WriteInteger(int32_t Value);
  virtual int32_t WriteTKDBLongWord(uint32_t Value);
  // Copies Count bytes (0 = the whole of Stream from its start) from Stream's position to here.
  virtual int64_t CopyFrom(TKDBStream& Stream, int64_t Count);
};

// A growable block of memory with a position and the engine's typed reads and writes.
//
// Invariants: 0 <= Size <= Capacity; Capacity is a multiple of BlockSize (or the length of a
// borrowed block); every byte between the old and the new size that growing exposes is zero.
// The position may lie beyond the size (after Seek); reads there give nothing and a write
// there first grows the size, zero-filling the gap. Short typed reads answer 0 without moving;
// counts and lengths read from the stream that do not fit what remains raise EKDBStreamError.
// Character set: 0 ANSI (strings in a code page), 1 Unicode (UTF-16LE), -1 no strings.
class TKDBMemoryStream : public TKDBStream {
 public:
  explicit TKDBMemoryStream(int32_t CharacterSetToUse);
  ~TKDBMemoryStream() override;

  int32_t ReadCharacterSet() const { return FCharacterSet; }
  // Borrowed: valid until the next change of the capacity.
  uint8_t* ReadMemory() const { return FMemory; }
  int32_t ReadBlockSize() const { return FBlockSize; }
  void WriteBlockSize(int32_t Value);
  int32_t ReadCapacity() const { return FCapacity; }
  void WriteCapacity(int32_t Value) { ResizeCapacity(Value); }
  bool ReadShrinkAllowed() const { return FShrinkAllowed; }
  void WriteShrinkAllowed(bool Value) { FShrinkAllowed = Value; }
  // Size - Position (the Available property); negative when the position lies beyond the size.
  int32_t RemainingSize() const { return FSize - FPosition; }

  // The memory's own size and position, read without the virtual call: row slots are checked
  // against the size on every field read. Final, so these agree with the base's accessors.
  int64_t ReadPosition() const { return FPosition; }
  int64_t ReadSize() const { return FSize; }

  int64_t FetchPosition() final { return FPosition; }
  // Final and inline: a row read from a buffer's bytes moves its position several times, and a
  // write of the position through this class then takes no virtual call.
  void StorePosition(int64_t Value) final {
    FPosition = static_cast<int32_t>(std::clamp<int64_t>(Value, 0, FSize));
  }
  int64_t FetchSize() final { return FSize; }
  void StoreSize(int64_t Value) override;

  // Works on the caller's block of Length bytes from now on without owning it: Size and
  // Capacity become Length and can no longer change. The block must outlive the stream's use.
  void SetMemory(void* Value, int32_t Length);
  void Truncate() { StoreSize(0); }
  // Zero-fills Count bytes (0 = up to the size) at the position and moves past them.
  void Clear(int32_t Count);

  uint32_t CalculateCRC32(int32_t Count) override;
  int64_t Seek(int64_t Offset, TKDBStreamOrigin Origin) override;

  using TKDBStream::ReadInteger;
  using TKDBStream::ReadLongWord;
  int32_t Read(TKDBBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(void* Buffer, int32_t Count) override;
  uint8_t ReadByte();
  bool ReadBoolean();
  int16_t ReadSmallInt();
  uint16_t ReadWord();
  virtual int32_t ReadInteger();
  virtual uint32_t ReadLongWord();
  int64_t ReadLargeInt();
  double ReadDouble();
  Currency ReadCurrency();
  char16_t ReadChar();
  void ReadString(KString& Value, bool WordSized = false, int32_t CodePage = 0);
  void ReadUnicodeString(KString& Value, bool WordSized = false, int32_t CodePage = 0) {
    ReadString(Value, WordSized, CodePage);
  }
  // Count units (Unicode) or bytes (ANSI), bounded by what remains; blanks are kept.
  void ReadFixedString(KString& Value, int32_t Count, int32_t CodePage = 0);
  void ReadFixedUnicodeString(KString& Value, int32_t Count, int32_t CodePage = 0) {
    ReadFixedString(Value, Count, CodePage);
  }
  void ReadAnsiString(std::string& Value, bool WordSized = false, int32_t CodePage = 0);
  void ReadFixedAnsiString(std::string& Value, int32_t Count, int32_t CodePage = 0);
  void ReadBytes(TKDBBytes& Value, bool WordSized = false);
  void ReadFixedBytes(TKDBBytes& Value, int32_t Count);

  // A null Buffer copies nothing, but size and position still advance (over zero bytes).
  int32_t Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  void WriteByte(uint8_t Value);
  void WriteBoolean(bool Value);
  void WriteSmallInt(int16_t Value);
  void WriteWord(uint16_t Value);
  void WriteLargeInt(int64_t Value);
  void WriteDouble(double Value);
  void WriteCurrency(Currency Value);
  void WriteChar(char16_t Value);
  // Count 0 writes the whole text, else the first Count units (Unicode) or bytes of the
  // converted text (ANSI). A word-sized text beyond 65,535 units or bytes is refused.
  void WriteString(KStringView Value, int32_t Count = 0, bool WordSized = false, int32_t CodePage = 0);
  void WriteUnicodeString(KStringView Value, int32_t Count = 0, bool WordSized = false,
                          int32_t CodePage = 0) {
    WriteString(Value, Count, WordSized, CodePage);
  }
  // Exactly Count units or bytes, cut or padded with blanks; nothing when Count <= 0.
  void WriteFixedString(KStringView Value, int32_t Count, int32_t CodePage = 0);
  void WriteFixedUnicodeString(KStringView Value, int32_t Count, int32_t CodePage = 0) {
    WriteFixedString(Value, Count, CodePage);
  }
  void WriteAnsiString(std::string_view Value, int32_t Count = 0, bool WordSized = false,
                       int32_t CodePage = 0);
  void WriteFixedAnsiString(std::string_view Value, int32_t Count, int32_t CodePage = 0);
  void WriteBytes(const TKDBBytes& Value, int32_t Count = 0, bool WordSized = false);
  // Exactly Count bytes, cut or padded with zeros; nothing when Count <= 0.
  void WriteFixedBytes(const TKDBBytes& Value, int32_t Count);

  // Block editing inside the allocated block; sizes and positions do not change. Ranges
  // outside the capacity raise ERangeError.
  // Opens a gap of Count bytes at the position by moving the bytes up to UsedSize up.
  void InsertSpace(int32_t Count, int32_t UsedSize);
  // Closes Count bytes at the position, moving the rest of UsedSize down; zero-fills the end.
  void DeleteSpace(int32_t Count, int32_t UsedSize);
  // Copies Count bytes from the position to offset MovePos.
  void MoveSpace(int32_t Count, int32_t MovePos);
  // Copies Count bytes (0 = Available) to Destination's memory at its position; neither
  // position moves and Destination does not grow.
  void MoveTo(TKDBMemoryStream& Destination, int32_t Count);

  // Writes Count bytes (0 = the rest) from the position to Stream; advances by what it took.
  int32_t CopyToStream(TKDBStream& Stream, int32_t Count);
  // Writes the first Count bytes (0 = the size) to Stream; the position stays.
  int32_t SaveToStream(TKDBStream& Stream, int32_t Count);
  // Reads Count bytes (0 = as many as both allow) from Stream into memory at the position
  // without growing; advances by what was read.
  int32_t CopyFromStream(TKDBStream& Stream, int32_t Count);
  // Reads Count bytes (0 = the whole of Stream from its start) into memory from offset 0,
  // growing the size to Count when smaller; the position stays.
  int32_t LoadFromStream(TKDBStream& Stream, int32_t Count);

  // Keys the stream's cipher with the 16 digest bytes and an all-zero initial block.
  void InitEncryption(const TKDBDigest& PasswordDigest);
  // Blowfish-CBC over the whole 8-byte blocks of Count bytes (0 = Available) at the position,
  // in place; the position moves past them and a shorter tail stays plain. Every call starts
  // a new chain, so a range must be decrypted in the same calls it was encrypted in.
  void Encrypt(int32_t Count);
  void Decrypt(int32_t Count);

 private:
  TKDBBlowfish& Cipher();
  void CipherBlocks(int32_t Count, bool Encrypting);
  void ResizeCapacity(int32_t Value);
  // Grows the size to NewSize when larger, zero-filling what it exposes before FilledFrom (the
  // bytes from there on are the caller's to fill at once).
  void GrowSize(int64_t NewSize, int64_t FilledFrom = INT64_MAX);
  // Reserves Count bytes at the position for a write and returns where they start.
  uint8_t* PrepareWrite(int32_t Count);
  // Returns the next Count bytes and advances, or null (not moving) when fewer remain.
  const uint8_t* TakeBytes(int32_t Count);
  // Reads a length prefix; a short prefix reads as 0 without moving.
  int32_t ReadPrefix(bool WordSized);
  void WritePrefix(int64_t Length, bool WordSized);
  void WriteUnits(KStringView Units, int32_t Count, bool WordSized);
  void WriteAnsiBytes(std::string_view Bytes, int32_t Count, bool WordSized);
  void CheckBlock(int64_t Offset, int64_t Count, int64_t Limit) const;

  template <typename T>
  T ReadValue();
  template <typename T>
  void WriteValue(T Value);

  int32_t FCharacterSet;
  uint8_t* FMemory = nullptr;  // FBuffer.data() when owned, else the caller's block
  std::vector<uint8_t> FBuffer;
  bool FOwnsMemory = true;
  int32_t FBlockSize = 8;
  int32_t FSize = 0;
  int32_t FPosition = 0;
  int32_t FCapacity = 0;
  bool FShrinkAllowed = false;
  std::unique_ptr<TKDBBlowfish> FBlowfish;  // created by Cipher on first use
};

}  // namespace kdb
