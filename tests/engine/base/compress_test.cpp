// Compression wrapper: round trips at every level, the zlib framing it writes (header bytes,
// Adler-32 trailer), streams from other zlib writers, and the errors for damaged input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "engine/base/kdbcompressmgr.h"
#include "engine/base/kdberror.h"

using namespace kdb;

namespace {

// Copies the characters only, without a terminating zero.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Replaces whatever the stream held and leaves it at position 0, so the next reader starts at the
// first byte.
void Fill(TKDBMemoryStream& stream, const std::vector<uint8_t>& bytes) {
  stream.Truncate();
  stream.WritePosition(0);
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream.WritePosition(0);
}

// Takes the whole stream from the start of its memory, whatever its position; a stream without
// memory gives an empty vector.
std::vector<uint8_t> Contents(TKDBMemoryStream& stream) {
  const uint8_t* memory = stream.ReadMemory();
  return memory == nullptr ? std::vector<uint8_t>()
                           : std::vector<uint8_t>(memory, memory + stream.ReadSize());
}

// Uses a new manager and new streams for the call, so no state carries over from one compression
// to the next.
std::vector<uint8_t> CompressBytes(const std::vector<uint8_t>& data, int32_t level) {
  TKDBCompressionManager manager;
  manager.WriteCompressionLevel(level);
  TKDBMemoryStream in(-1), out(-1);
  Fill(in, data);
  manager.Compress(in, out);
  return Contents(out);
}

std::vector<uint8_t> DecompressBytes(const std::vector<uint8_t>& data) {
  TKDBCompressionManager manager;
  TKDBMemoryStream in(-1), out(-1);
  Fill(in, data);
  manager.Decompress(in, out);
  return Contents(out);
}

// Varied, partly repetitive data: compressible but not trivially so.
std::vector<uint8_t> SampleData(size_t size) {
  std::vector<uint8_t> data(size);
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Every seventh byte is the top byte of the generator's state; the others cycle through the
    // letters a to m. Index 0 is pseudo-random, index 1 is b and index 15 is c.
    data[i] = (i % 7 == 0) ? static_cast<uint8_t>(seed >> 24) : static_cast<uint8_t>('a' + i % 13);
  }
  return data;
}

// Runs the decompression and answers the 1201 inner message, or "" when it succeeded.
std::string DecompressFailure(const std::vector<uint8_t>& data) {
  try {
    DecompressBytes(data);
  } catch (const EKDBException& error) {
    EXPECT_EQ(error.ErrorCode(), 1201);
    const std::string message = ToUtf8(error.ErrorMsg());
    const std::string prefix = "An error occurred while uncompressing data (";
    // rfind with position 0 matches only at the start of the message. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // Cuts off the prefix and, with the final minus 1, the closing parenthesis, leaving only the
    // inner message.
    return message.substr(prefix.size(), message.size() - prefix.size() - 1);
  }
  return "";
}

}  // namespace

TEST(CompressionLevel, DefaultsToSixAndRefusesValuesOutsideZeroToNine) {
  TKDBCompressionManager manager;
  EXPECT_EQ(manager.ReadCompressionLevel(), 6);
  // Both ends of the range are accepted. 9 is set last, so it is the level that must survive the
  // refusals below.
  manager.WriteCompressionLevel(0);
  manager.WriteCompressionLevel(9);
  for (int32_t bad : {10, -1}) {
    try {
      manager.WriteCompressionLevel(bad);
      FAIL() << "level " << bad << " was accepted";
    } catch (const EKDBException& error) {
      EXPECT_EQ(error.ErrorCode(), 1200);
      EXPECT_EQ(error.ErrorMsg(), u"An error occurred while compressing data (Invalid compression level)");
    }
    EXPECT_EQ(manager.ReadCompressionLevel(), 9) << "a refused level must keep the old one";
  }
}

TEST(CompressionFormat, AbcAtLevelSixIsAStandardZlibStream) {
  std::vector<uint8_t> compressed = CompressBytes(Bytes("abc"), 6);
  // Two header bytes and four trailer bytes are the least there can be; stopping here keeps the
  // reads below inside the vector.
  ASSERT_GE(compressed.size(), 6u);
  EXPECT_EQ(compressed[0], 0x78);
  EXPECT_EQ(compressed[1], 0x9C);
  std::vector<uint8_t> trailer(compressed.end() - 4, compressed.end());
  // The low sum is 1 + 97 + 98 + 99 = 295, or 0x0127. The high sum adds up the running values 98 +
  // 196 + 295 = 589, or 0x024D, and is stored first.
  EXPECT_EQ(trailer, (std::vector<uint8_t>{0x02, 0x4D, 0x01, 0x27})) << "Adler-32 of abc, big-endian";

  // zlib itself reads it back.
  std::vector<uint8_t> plain(16);
  // Goes in as the room in the buffer, 16 bytes, and comes back as the length written, 3.
  uLongf plainSize = plain.size();
  ASSERT_EQ(uncompress(plain.data(), &plainSize, compressed.data(), compressed.size()), Z_OK);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(plainSize)), "abc");
}

TEST(CompressionFormat, HeaderCarriesTheLevelClass) {
  // Second header byte by level 0..9: level class (level - 1) div 2, 3 for levels 0 and 9.
  const uint8_t expected[10] = {0xDA, 0x01, 0x01, 0x5E, 0x5E, 0x9C, 0x9C, 0xDA, 0xDA, 0xDA};
  const std::vector<uint8_t> data = SampleData(5000);
  for (int32_t level = 0; level <= 9; ++level) {
    std::vector<uint8_t> compressed = CompressBytes(data, level);
    EXPECT_EQ(compressed[0], 0x78) << "level " << level;
    EXPECT_EQ(compressed[1], expected[level]) << "level " << level;
    // For level 6 the header is 0x789C = 30876, which is 31 times 996.
    EXPECT_EQ((compressed[0] * 256 + compressed[1]) % 31, 0) << "level " << level;
    EXPECT_EQ(DecompressBytes(compressed), data) << "level " << level;
  }
}

TEST(CompressionRoundTrip, KeepsEveryByteAndBothPositions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"zeros across chunks", std::vector<uint8_t>(200000, 0)},
      {"varied across chunks", SampleData(300000)},
  };
  for (const Case& c : cases) {
    TKDBCompressionManager manager;
    TKDBMemoryStream in(-1), packed(-1), out(-1);
    // Leading bytes that are not part of the input, and output after existing bytes.
    std::vector<uint8_t> prefixed = {1, 2, 3};
    prefixed.insert(prefixed.end(), c.data.begin(), c.data.end());
    Fill(in, prefixed);
    // Compression must start at the current position; if it began at 0, the bytes 1, 2, 3 would
    // turn up in the result.
    in.WritePosition(3);
    // Occupies the first output byte, so the compressed stream has to be written after it.
    packed.WriteByte(0xEE);
    manager.Compress(in, packed);
    EXPECT_EQ(in.ReadPosition(), in.ReadSize()) << c.name;
    EXPECT_EQ(packed.ReadPosition(), packed.ReadSize()) << c.name;

    packed.WriteByte(0x55);  // a byte after the stream stays unread
    // Skips the 0xEE byte, so that decompression starts on the zlib header.
    packed.WritePosition(1);
    out.WriteByte(0x11);
    manager.Decompress(packed, out);
    // Reading must stop right after the checksum even if the input was fetched in larger pieces,
    // so that a caller can go on with what follows the stream.
    EXPECT_EQ(packed.ReadPosition(), packed.ReadSize() - 1) << c.name;
    std::vector<uint8_t> expected = {0x11};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(Contents(out), expected) << c.name;
  }
}

TEST(CompressionRoundTrip, EmptyInputGivesAStreamZlibAccepts) {
  std::vector<uint8_t> compressed = CompressBytes({}, 6);
  std::vector<uint8_t> plain(4);
  // In goes the buffer size 4, out comes the length of the data, which must be 0.
  uLongf plainSize = plain.size();
  EXPECT_EQ(uncompress(plain.data(), &plainSize, compressed.data(), compressed.size()), Z_OK);
  EXPECT_EQ(plainSize, 0u);
}

TEST(CompressionRoundTrip, ReadsStreamsOfOtherWriters) {
  const std::vector<uint8_t> data = SampleData(70000);
  // zlib's own framing, and a smaller window: every valid stream with a window up to 32 KiB.
  for (int windowBits : {15, 9}) {
    z_stream stream{};
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the largest possible output size, so the single deflate call with
    // Z_FINISH below can reach the end of the stream.
    std::vector<uint8_t> compressed(deflateBound(&stream, data.size()));
    // zlib declares its input pointer without const by default; deflate only reads through it.
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = compressed.data();
    stream.avail_out = static_cast<uInt>(compressed.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Drops the unused end of the buffer, so that only the stream itself is decompressed.
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    EXPECT_EQ(DecompressBytes(compressed), data) << "window bits " << windowBits;
  }
  // Empty data framed without any deflate block, as earlier writers stored it.
  EXPECT_TRUE(DecompressBytes({0x78, 0x9C, 0x00, 0x00, 0x00, 0x01}).empty());
}

TEST(CompressionErrors, DamagedStreamsGiveTheirMessages) {
  std::vector<uint8_t> good = CompressBytes(SampleData(1000), 6);

  std::vector<uint8_t> badTrailer = good;
  // Flips the last checksum byte only: the data still unpacks completely and the error comes from
  // the final comparison.
  badTrailer.back() ^= 0xFF;
  std::vector<uint8_t> badBlockType = good;
  // Index 2 is the first byte after the two header bytes, where the first deflate block begins.
  badBlockType[2] = 0x07;  // a final block of the reserved type 3

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string message;
  };
  // The order of the header checks matters. 0x779C leaves 23 modulo 31, yet the method is what
  // gets reported, so it is judged before the header check. 0x881C and 0x78BB are multiples of 31
  // (1124 and 997 times), so they pass that check and fail on the window size and the dictionary
  // bit.
  const Case cases[] = {
      {"changed checksum", badTrailer, "Incorrect data check"},
      {"header not a multiple of 31", {0x78, 0x00, 0x03, 0x00}, "Incorrect header check"},
      {"method 7", {0x77, 0x9C, 0x03, 0x00}, "Unknown compression method"},
      {"64 KiB window", {0x88, 0x1C, 0x03, 0x00}, "Invalid window size"},
      {"preset dictionary", {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01}, "Missing dictionary"},
      {"reserved block type", badBlockType, "invalid block type"},
      {"one byte", {0x78}, "Unexpected end of compressed data"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecompressFailure(c.data), c.message) << c.name;
}

TEST(CompressionErrors, EveryTruncationIsReportedNeverSilent) {
  std::vector<uint8_t> good = CompressBytes(SampleData(3000), 6);
  // Runs from empty input up to one byte short of the full stream. Some error with code 1201 is
  // required, but not a particular message.
  for (size_t length = 0; length < good.size(); ++length) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(length));
    EXPECT_NE(DecompressFailure(cut), "") << "cut to " << length << " of " << good.size() << " bytes";
  }
}

TEST(CompressionErrors, RandomDamageNeverCrashes) {
  const std::vector<uint8_t> good = CompressBytes(SampleData(4000), 6);
  uint32_t seed = 7;
  for (int round = 0; round < 500; ++round) {
    // Starts from the intact stream in each round, so damage does not pile up.
    std::vector<uint8_t> damaged = good;
    for (int flips = 0; flips < 3; ++flips) {
      seed = seed * 1664525u + 1013904223u;
      // The remainder picks the byte and the top three bits of the seed pick one of its eight
      // bits.
      damaged[seed % damaged.size()] ^= static_cast<uint8_t>(1u << (seed >> 29));
    }
    try {
      // Succeeding is allowed, since flips can cancel each other out. An exception of another type
      // is not caught here and fails the test.
      DecompressBytes(damaged);
    } catch (const EKDBException& error) {
      EXPECT_EQ(error.ErrorCode(), 1201);
    }
  }
}

TEST(CompressionLog, DoLogReachesTheHandler) {
  TKDBCompressionManager manager;
  manager.DoLog(u"unheard");  // no handler: nothing happens
  KString heard;
  // Once a handler is set, it receives the message text unchanged.
  manager.WriteOnLog([&](const KString& msg) { heard = msg; });
  manager.DoLog(u"packed");
  EXPECT_EQ(heard, u"packed");
}
