// MD5 against its published test vectors, Blowfish against the standard vectors, and the
// memory stream's Blowfish-CBC over a range.
#include <gtest/gtest.h>

#include <string>

#include "engine/base/kdbcommon.h"

using namespace kdb;

namespace {

// Checks the digest, the Blowfish cipher and the memory stream's encryption against fixed
// hexadecimal vectors and against each other. Hex turns vector text into bytes, and the ToHex
// overloads turn results back into uppercase text for comparison. The cipher tests key a
// TKDBBlowfish, work on the buffer in place at byte offsets, and call Reset between encrypting and
// decrypting because the object carries its chain from block to block. The stream tests join the
// parts: a digest supplies the key, and a separately driven cipher produces the bytes the stream
// should hold.
TKDBBytes Hex(std::string_view text) {
  TKDBBytes bytes;
  // The bound index + 1 < size drops an unpaired last digit, so "ABC" gives the single byte AB,
  // and empty text gives no bytes.
  for (size_t index = 0; index + 1 < text.size(); index += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(index, 2)), nullptr, 16)));
  return bytes;
}

std::string ToHex(const uint8_t* bytes, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t index = 0; index < count; ++index) {
    // The high half goes first, so 0x4E becomes "4" and then "E", the order in which Hex reads it.
    text += digits[bytes[index] >> 4];
    text += digits[bytes[index] & 0xF];
  }
  return text;
}

std::string ToHex(const TKDBBytes& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

}  // namespace

TEST(Digest, MatchesThePublishedMd5Vectors) {
  struct Case {
    std::string input;
    const char16_t* digest;
  } cases[] = {
      {"", u"D41D8CD98F00B204E9800998ECF8427E"},
      {"a", u"0CC175B9C0F1B6A831C399E269772661"},
      {"abc", u"900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", u"F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", u"C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", u"D174AB98D277D9F5A5611C2C9F419D9F"},
      {std::string(80, '0').replace(0, 80,
                                    "1234567890123456789012345678901234567890123456789012345678901234567890"
                                    "1234567890"),
       u"57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  // One digest object serves all the cases, so each write has to replace the earlier result rather
  // than extend it.
  TKDBDigest digest;
  for (const Case& c : cases) {
    digest.WriteAsAnsiString(c.input);
    EXPECT_EQ(digest.ReadAsString(), c.digest) << c.input;
    EXPECT_EQ(digest.ReadAsAnsiString(), ToUtf8(c.digest));
    // The same characters passed as raw bytes must give the same digest as the ANSI text form.
    digest.WriteAsBytes(TKDBBytes(c.input.begin(), c.input.end()));
    EXPECT_EQ(digest.ReadAsUnicodeString(), c.digest) << c.input;
  }
}

TEST(Digest, TextIsDigestedAsUtf16) {
  TKDBDigest digest;
  // A digest that was never written reads as 32 zeros, which differs from the digest of empty text
  // checked next.
  EXPECT_EQ(digest.ReadAsString(), KString(32, u'0'));
  digest.WriteAsString(u"");
  EXPECT_EQ(digest.ReadAsString(), u"D41D8CD98F00B204E9800998ECF8427E");
  digest.WriteAsString(u"abc");  // 61 00 62 00 63 00
  EXPECT_EQ(digest.ReadAsString(), u"CE1473CF80C6B3FDA8E3DFC006ADC315");
  TKDBDigest ansi;
  ansi.WriteAsAnsiString("abc");
  // Both were given "abc", but one digested six bytes and the other three, so they must not
  // compare equal.
  EXPECT_FALSE(digest.Compare(ansi));
  digest.WriteAsUnicodeString(u"qzv_hallmarks");
  EXPECT_EQ(digest.ReadAsString(), u"76E0D1C0D9D5AB0D32CE96EABA801BC1");
}

TEST(Digest, SavesSixteenRawBytes) {
  TKDBDigest digest, copy, assigned;
  digest.WriteAsAnsiString("abc");
  TKDBMemoryStream stream(1);
  digest.Save(stream);
  EXPECT_EQ(stream.ReadSize(), 16);
  EXPECT_EQ(ToHex(stream.ReadMemory(), 16), "900150983CD24FB0D6963F7D28E17F72");
  // Saving left the position behind the sixteen bytes, and Load reads from the current position,
  // so the stream is rewound first.
  stream.WritePosition(0);
  copy.Load(stream);
  EXPECT_TRUE(copy.Compare(digest));
  assigned.Assign(digest);
  EXPECT_TRUE(assigned.Compare(digest));

  // A short read keeps the bytes it did not get.
  TKDBMemoryStream shortStream(1);
  shortStream.WriteFixedBytes(TKDBBytes(4, 0xAA), 4);
  shortStream.WritePosition(0);
  // The copy still holds the digest of "abc", so only its first four bytes, 90015098, turn into
  // AAAAAAAA.
  copy.Load(shortStream);
  EXPECT_EQ(ToHex(copy.ReadAsBytes()), "AAAAAAAA3CD24FB0D6963F7D28E17F72");

  // Write and Read take no length, so the buffer must have room for all sixteen bytes.
  uint8_t raw[16];
  digest.Write(raw);
  TKDBDigest fromRaw;
  fromRaw.Read(raw);
  EXPECT_TRUE(fromRaw.Compare(digest));
}

TEST(Blowfish, MatchesTheStandardVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
  };
  for (const Case& c : cases) {
    // With an all-zero initial block the first CBC block is the plain block cipher.
    TKDBBlowfish cipher;
    cipher.Init(Hex(c.key), 8, {});
    TKDBBytes block = Hex(c.plain);
    cipher.Encrypt(block, 0);
    EXPECT_EQ(ToHex(block), c.cipher) << c.key;
    // Encrypting left the ciphertext as the chain value. Without going back to the initial block,
    // Decrypt would combine the block with the wrong value.
    cipher.Reset();
    cipher.Decrypt(block, 0);
    EXPECT_EQ(ToHex(block), c.plain) << c.key;
  }
}

TEST(Blowfish, ChainsBlocksWithTheInitialBlock) {
  // Sixteen-byte key with an initial block, over four blocks.
  TKDBBlowfish cipher;
  cipher.Init(Hex("0123456789ABCDEFF0E1D2C3B4A59687"), 16, Hex("FEDCBA9876543210"));
  std::string text("7654321 Now is the time for ");
  TKDBBytes data(text.begin(), text.end());
  // The text has 28 characters; four zero bytes fill it up to 32, which is four whole blocks of
  // eight.
  data.resize(32, 0);
  // Offsets must rise in steps of one block, since each block is mixed with the ciphertext of the
  // one before. This loop uses the pointer overload, the decrypting loop the TKDBBytes one.
  for (int32_t offset = 0; offset < 32; offset += 8) cipher.Encrypt(data.data(), offset);
  EXPECT_EQ(ToHex(data), "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
  cipher.Reset();
  for (int32_t offset = 0; offset < 32; offset += 8) cipher.Decrypt(data, offset);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 28), text);
}

TEST(Blowfish, IdenticalBlocksDifferInOneChain) {
  TKDBBlowfish cipher;
  cipher.Init(Hex("00112233445566778899AABBCCDDEEFF"), 16, {});
  TKDBBytes data(16, 0x5A);
  cipher.Encrypt(data, 0);
  cipher.Encrypt(data, 8);
  EXPECT_NE(ToHex(data.data(), 8), ToHex(data.data() + 8, 8));
  // After the reset the chain starts over, so the same plain block gives the first ciphertext
  // block again.
  cipher.Reset();
  TKDBBytes again(8, 0x5A);
  cipher.Encrypt(again, 0);
  EXPECT_EQ(ToHex(again), ToHex(data.data(), 8));
  // From offset 1 only seven of the eight bytes remain, less than one block.
  EXPECT_THROW(cipher.Encrypt(again, 1), ERangeError);
  TKDBBlowfish unkeyed;
  EXPECT_THROW(unkeyed.Encrypt(again, 0), EInvalidOperation);
}

TEST(StreamEncryption, EncryptsWholeBlocksOfTheRange) {
  TKDBDigest password;
  password.WriteAsString(u"secret");
  TKDBMemoryStream stream(1);
  stream.InitEncryption(password);
  TKDBBytes plain;
  for (int index = 0; index < 24; ++index) plain.push_back(static_cast<uint8_t>(index));
  stream.WriteFixedBytes(plain, 24);

  stream.WritePosition(2);
  stream.Encrypt(20);  // 16 bytes encrypted, 4 stay plain
  EXPECT_EQ(stream.ReadPosition(), 18);
  TKDBBytes expected = plain;
  TKDBBlowfish cipher;
  cipher.Init(password.ReadAsBytes(), 16, {});
  // Blocks are counted from the stream position, not from the start of the data: they cover bytes
  // 2 to 9 and 10 to 17, and bytes 18 to 23 stay plain.
  cipher.Encrypt(expected, 2);
  cipher.Encrypt(expected, 10);
  TKDBBytes actual(stream.ReadMemory(), stream.ReadMemory() + 24);
  EXPECT_EQ(ToHex(actual), ToHex(expected));

  // Every call starts a new chain: one call decrypts what one call encrypted.
  stream.WritePosition(2);
  stream.Decrypt(20);
  EXPECT_EQ(ToHex(TKDBBytes(stream.ReadMemory(), stream.ReadMemory() + 24)), ToHex(plain));

  // Split calls restart the chain, so they give other bytes than one call.
  stream.WritePosition(0);
  stream.Encrypt(8);
  stream.Encrypt(8);
  TKDBBytes split(stream.ReadMemory(), stream.ReadMemory() + 16);
  stream.WritePosition(0);
  stream.Decrypt(8);
  stream.Decrypt(8);
  EXPECT_EQ(ToHex(TKDBBytes(stream.ReadMemory(), stream.ReadMemory() + 24)), ToHex(plain));
  stream.WritePosition(0);
  stream.Encrypt(16);
  TKDBBytes whole(stream.ReadMemory(), stream.ReadMemory() + 16);
  // Both chains begin with the same initial block, so the first eight bytes agree. The second
  // block differs because only the single call mixes in the first block's ciphertext.
  EXPECT_EQ(ToHex(split.data(), 8), ToHex(whole.data(), 8));
  EXPECT_NE(ToHex(split.data() + 8, 8), ToHex(whole.data() + 8, 8));

  // A short range leaves everything plain and moves nothing; ranges beyond the data fail.
  stream.WritePosition(20);
  stream.Encrypt(4);
  EXPECT_EQ(stream.ReadPosition(), 20);
  // Position 20 plus 5 is 25, one past the 24 bytes held; the 4 bytes asked for before just fit.
  EXPECT_THROW(stream.Encrypt(5), ERangeError);
}

TEST(StreamEncryption, AnotherKeyDoesNotRestoreTheData) {
  TKDBDigest right, wrong;
  right.WriteAsString(u"secret");
  // The passwords differ only in the case of one letter, which is enough to give another key.
  wrong.WriteAsString(u"Secret");
  TKDBMemoryStream writer(1), reader(1);
  writer.InitEncryption(right);
  reader.InitEncryption(wrong);
  writer.WriteString(u"confidential");
  writer.WritePosition(0);
  writer.Encrypt(0);
  writer.WritePosition(0);
  reader.LoadFromStream(writer, 0);
  reader.Decrypt(0);
  reader.WritePosition(0);
  // "confidential" has 12 characters, so reading 12 as the leading count would mean that the wrong
  // key had restored the data.
  EXPECT_NE(reader.ReadInteger(), 12);
}
