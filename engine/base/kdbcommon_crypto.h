// MD5 digests and the Blowfish cipher, written from their published definitions. The engine
// keeps digests in place of secrets (signatures, passwords) and stores their 16 raw bytes in
// its files; Blowfish in CBC mode, keyed by a password digest, encrypts ranges of engine
// files. Neither object may be used by two threads at once: both hold running state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

class TKDBStream;

// An MD5 digest. Each setter digests its input from the initial state and keeps the 16
// result bytes; a new digest holds 16 zero bytes.
class TKDBDigest : public TKDBBaseObject {
 public:
  TKDBDigest();

  // The 16 result bytes as 32 upper-case hexadecimal digits.
  KString ReadAsString() const;
  // Digests the text's UTF-16LE bytes.
  void WriteAsString(KStringView Value);
  KString ReadAsUnicodeString() const { return ReadAsString(); }
  void WriteAsUnicodeString(KStringView Value) { WriteAsString(Value); }
  std::string ReadAsAnsiString() const;
  // Digests the bytes as they are.
  void WriteAsAnsiString(std::string_view Value);
  const TKDBBytes& ReadAsBytes() const { return FData; }
  void WriteAsBytes(const TKDBBytes& Value);

  void Assign(const TKDBDigest& FromObject);
  bool Compare(const TKDBDigest& ObjectToCompare) const;
  // The 16 result bytes, no prefix. A short Load keeps the bytes it did not get.
  void Save(TKDBStream& Stream) const;
  void Load(TKDBStream& Stream);
  // The result becomes (Read) or is copied to (Write) 16 bytes at Buffer.
  void Read(const void* Buffer);
  void Write(void* Buffer) const;

 private:
  void Start();
  void Update(const uint8_t* Data, size_t Count);
  void Finish();
  void Transform(const uint8_t* Block);
  void Digest(const void* Data, size_t Count);

  TKDBBytes FData;
  uint32_t FState[4] = {};
  uint32_t FCount[2] = {};  // message length in bits, low word first
  uint8_t FBuffer[64] = {};
};

// Blowfish (16 rounds) in CBC mode over 8-byte blocks. Init must run before the first block.
class TKDBBlowfish : public TKDBBaseObject {
 public:
  TKDBBlowfish() = default;

  // Keys the cipher with the first Len bytes of Key (1..Key's length) and sets both chaining
  // blocks to the first 8 bytes of IV (zeros where IV has none).
  void Init(const TKDBBytes& Key, int32_t Len, const TKDBBytes& IV);
  // CBC-encrypt or -decrypt the 8 bytes at Offset in place.
  void Encrypt(TKDBBytes& Block, int32_t Offset);
  void Encrypt(uint8_t* Block, int32_t Offset);
  void Decrypt(TKDBBytes& Block, int32_t Offset);
  void Decrypt(uint8_t* Block, int32_t Offset);
  // The chaining block returns to the initial block.
  void Reset();

 private:
  uint32_t F(uint32_t Value) const;
  void EncryptHalves(uint32_t& Left, uint32_t& Right) const;
  void DecryptHalves(uint32_t& Left, uint32_t& Right) const;
  void CheckInitialized() const;

  uint8_t FInitBlock[8] = {};
  uint8_t FLastBlock[8] = {};
  uint32_t FPBox[18] = {};
  uint32_t FSBox[4][256] = {};
  bool FInitialized = false;
};

}  // namespace kdb
