// The order stored integers take: least significant byte first on every host, at any
// alignment, and a header's gathered fields byte for byte what the stream's typed writes give.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/kdbcommon_stream.h"
#include "engine/storage/kdbstorage_internal.h"

namespace kdb::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Value stored by both the host's path and the byte-by-byte one (the path of a big-endian host)
// at every offset from 0 to 7 of a guarded buffer: the bytes are Expected, nothing around them
// changes, and both loads give Value back.
template <typename T>
void ExpectStoredAs(T Value, const Bytes& Expected) {
  SCOPED_TRACE(std::to_string(sizeof(T)) + "-byte " + std::to_string(Value));
  ASSERT_EQ(Expected.size(), sizeof(T));
  for (size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE("at offset " + std::to_string(offset));
    for (bool byBytes : {false, true}) {
      SCOPED_TRACE(byBytes ? "byte by byte" : "host path");
      Bytes buffer(offset + sizeof(T) + 8, 0xA5);
      if (byBytes)
        storage_internal::StoreLittleEndianByBytes(buffer.data() + offset, Value);
      else
        storage_internal::StoreLittleEndian(buffer.data() + offset, Value);
      Bytes expected(offset, 0xA5);
      expected.insert(expected.end(), Expected.begin(), Expected.end());
      expected.resize(buffer.size(), 0xA5);
      EXPECT_EQ(buffer, expected);
      EXPECT_EQ(storage_internal::LoadLittleEndian<T>(buffer.data() + offset), Value);
      EXPECT_EQ(storage_internal::LoadLittleEndianByBytes<T>(buffer.data() + offset), Value);
    }
  }
}

TEST(StoredIntegers, AreLeastSignificantByteFirstOnEveryPath) {
  ExpectStoredAs<uint16_t>(0x1234, {0x34, 0x12});
  ExpectStoredAs<uint16_t>(0xFF00, {0x00, 0xFF});
  ExpectStoredAs<int32_t>(0, {0, 0, 0, 0});
  ExpectStoredAs<int32_t>(-2, {0xFE, 0xFF, 0xFF, 0xFF});
  ExpectStoredAs<int32_t>(INT32_MIN, {0x00, 0x00, 0x00, 0x80});
  ExpectStoredAs<int32_t>(0x7F01FE80, {0x80, 0xFE, 0x01, 0x7F});
  ExpectStoredAs<uint32_t>(0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE});
  ExpectStoredAs<uint64_t>(0x0102030405060708ULL, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
  ExpectStoredAs<uint64_t>(0x8000000000000001ULL, {0x01, 0, 0, 0, 0, 0, 0, 0x80});
  ExpectStoredAs<int64_t>(-3, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

// A header's fields gathered and put with few writes give the bytes the stream's own typed writes
// give, in order and without loss, also where a field does not fit in the room left and the room
// is put first (several hundred fields of mixed widths cross it at every alignment).
TEST(HeaderFields, GiveTheStreamsOwnBytesAcrossFlushes) {
  TKDBMemoryStream gathered(-1);
  TKDBMemoryStream typed(-1);
  {
    storage_internal::THeaderFields fields(gathered);
    for (uint32_t step = 0; step < 300; ++step) {
      const uint32_t value = step * 0x01020305u + 0x80u;
      switch (step % 3) {
        case 0:
          fields.Byte(static_cast<uint8_t>(value));
          typed.WriteByte(static_cast<uint8_t>(value));
          break;
        case 1:
          fields.Integer(value);
          typed.WriteInteger(static_cast<int32_t>(value));
          break;
        default:
          fields.LargeInt((static_cast<uint64_t>(value) << 32) | ~value);
          typed.WriteLargeInt(static_cast<int64_t>((static_cast<uint64_t>(value) << 32) | ~value));
          break;
      }
    }
    fields.Flush();
  }
  ASSERT_EQ(gathered.ReadSize(), typed.ReadSize());
  const Bytes gatheredBytes(gathered.ReadMemory(), gathered.ReadMemory() + gathered.ReadSize());
  const Bytes typedBytes(typed.ReadMemory(), typed.ReadMemory() + typed.ReadSize());
  EXPECT_EQ(gatheredBytes, typedBytes);
}

}  // namespace
}  // namespace kdb::testing
