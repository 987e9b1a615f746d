// The engine's one CRC-32 against a plain reference (a bit at a time over the reflected
// polynomial): each way of summing the processor runs, at every length around the folded path's
// edges (64 bytes, whole 16-byte blocks, the 64-byte steps), at every alignment and from any
// register; zlib's form of the same sum; and a memory stream's sum of a long run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon.h"

namespace kdb::testing {
namespace {

uint32_t ReferenceRegister(uint32_t Register, const uint8_t* Data, size_t Count) {
  for (size_t index = 0; index < Count; ++index) {
    Register ^= Data[index];
    for (int bit = 0; bit < 8; ++bit)
      Register = (Register & 1) ? (Register >> 1) ^ 0xEDB88320u : Register >> 1;
  }
  return Register;
}

std::vector<uint8_t> RandomBytes(size_t Count) {
  std::mt19937 random(20240611);
  std::vector<uint8_t> bytes(Count);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

TEST(CRC32, EveryKernelAgreesWithTheReferenceAtEveryLengthAlignmentAndRegister) {
  const std::vector<uint8_t> bytes = RandomBytes(70000 + 16);
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 200; ++length) lengths.push_back(length);
  for (size_t length : {255, 256, 257, 1023, 1024, 1025, 4095, 4096, 4109, 65536 + 33, 70000})
    lengths.push_back(length);
  struct TKernel {
    TKDBCRC32Kernel Kernel;
    const char* Name;
    std::vector<std::string> Wrong;  // the sums that differ from the reference
  };
  std::vector<TKernel> kernels;
  for (auto [kernel, name] : {std::pair{ckByTable, "by table"}, std::pair{ckFolded, "folded"},
                              std::pair{ckFoldedAvx, "folded with AVX"}})
    if (CRC32KernelRuns(kernel)) kernels.push_back({kernel, name, {}});
  ASSERT_FALSE(kernels.empty());
  std::vector<std::string> wrongByDefault;
  for (size_t length : lengths)
    for (size_t offset = 0; offset < 16; ++offset)
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        const uint8_t* data = bytes.data() + offset;
        const uint32_t expected = ReferenceRegister(start, data, length);
        const std::string where =
            std::to_string(length) + " bytes at " + std::to_string(offset) + " from " + std::to_string(start);
        for (TKernel& kernel : kernels)
          if (UpdateCRC32With(kernel.Kernel, start, data, length) != expected) kernel.Wrong.push_back(where);
        if (UpdateCRC32(start, data, length) != expected) wrongByDefault.push_back(where);
      }
  for (const TKernel& kernel : kernels)
    EXPECT_TRUE(kernel.Wrong.empty())
        << kernel.Name << ": " << kernel.Wrong.size() << " sums differ from the reference, the first "
        << kernel.Wrong.front();
  EXPECT_TRUE(wrongByDefault.empty())
      << "UpdateCRC32: " << wrongByDefault.size() << " sums differ from the reference, the first "
      << wrongByDefault.front();
}

// The journal's sums are zlib's crc32: the complement of the register, continued piece by piece.
TEST(CRC32, ZlibsFormIsTheComplementedRegisterContinuedPieceByPiece) {
  const char* check = "123456789";
  EXPECT_EQ(ContinueCRC32(0, check, 9), 0xCBF43926u) << "the standard check value";
  EXPECT_EQ(ContinueCRC32(0, check, 0), 0u);
  const std::vector<uint8_t> bytes = RandomBytes(5000);
  const uint32_t whole = ContinueCRC32(0, bytes.data(), bytes.size());
  EXPECT_EQ(whole, ~ReferenceRegister(0xFFFFFFFFu, bytes.data(), bytes.size()));
  for (size_t cut : {1, 9, 63, 64, 100, 4999}) {
    const uint32_t first = ContinueCRC32(0, bytes.data(), cut);
    EXPECT_EQ(ContinueCRC32(first, bytes.data() + cut, bytes.size() - cut), whole) << "cut at " << cut;
  }
}

TEST(CRC32, AStreamsSumOfALongRunIsTheRegisterFromAllOnes) {
  const std::vector<uint8_t> bytes = RandomBytes(200003);
  TKDBMemoryStream stream(-1);
  stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(stream.CalculateCRC32(0), ReferenceRegister(0xFFFFFFFFu, bytes.data(), bytes.size()));
  EXPECT_EQ(stream.CalculateCRC32(100001), ReferenceRegister(0xFFFFFFFFu, bytes.data(), 100001));
}

}  // namespace
}  // namespace kdb::testing
