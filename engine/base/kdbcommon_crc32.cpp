// CRC-32 a byte at a time through a table, and by folding whole 16-byte blocks with carry-less
// multiplies: a run of 16 bytes and more (a journal record, a row's image, a stream) goes
// several times faster folded, the bytes short of whole blocks through the table first.
#include "engine/base/kdbcommon_crc32.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>

namespace kdb {

namespace {

constexpr std::array<uint32_t, 256> MakeCRC32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t entry = 0; entry < 256; ++entry) {
    uint32_t value = entry;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[entry] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> CRC32Table = MakeCRC32Table();

uint32_t UpdateByTable(uint32_t Register, const uint8_t* Data, size_t Count) {
  for (const uint8_t* end = Data + Count; Data != end; ++Data)
    Register = CRC32Table[(Register ^ *Data) & 0xFF] ^ (Register >> 8);
  return Register;
}

// Folding takes whole blocks: the bytes short of them go by the table first.
constexpr size_t FoldedMinimum = 16;

#if defined(__x86_64__)
// The register over whole 16-byte blocks (Size at least 16, a multiple of 16) by folding: from
// 64 bytes on four lanes of 128 bits run over 64 bytes a step and are folded into one, the
// blocks left are folded into it one by one, and its 128 bits are reduced to the 32 of the
// register. The constants are powers of x modulo the CRC-32 polynomial (bit reflected), as the
// folding distances of 512, 128, 64 and 32 bits need them.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i FoldInto(__m128i Lane, __m128i Powers,
                                                                                __m128i Next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(Lane, Powers, 0x00), _mm_clmulepi64_si128(Lane, Powers, 0x11)),
      Next);
}

// Written once, compiled into each entry below with the instructions its processor has.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline uint32_t FoldBlocks(uint32_t Register,
                                                                                   const uint8_t* Data,
                                                                                   size_t Size) {
  const __m128i by512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i by32 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  auto load = [](const uint8_t* At) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At)); };
  __m128i sum = _mm_xor_si128(load(Data), _mm_cvtsi32_si128(static_cast<int>(Register)));
  if (Size >= 64) {
    __m128i lane1 = sum;
    __m128i lane2 = load(Data + 16);
    __m128i lane3 = load(Data + 32);
    __m128i lane4 = load(Data + 48);
    for (Data += 64, Size -= 64; Size >= 64; Data += 64, Size -= 64) {
      lane1 = FoldInto(lane1, by512, load(Data));
      lane2 = FoldInto(lane2, by512, load(Data + 16));
      lane3 = FoldInto(lane3, by512, load(Data + 32));
      lane4 = FoldInto(lane4, by512, load(Data + 48));
    }
    sum = FoldInto(FoldInto(FoldInto(lane1, by128, lane2), by128, lane3), by128, lane4);
  } else {
    Data += 16;
    Size -= 16;
  }
  for (; Size >= 16; Data += 16, Size -= 16) sum = FoldInto(sum, by128, load(Data));
  sum = _mm_xor_si128(_mm_srli_si128(sum, 8), _mm_clmulepi64_si128(by128, sum, 0x01));
  sum = _mm_xor_si128(_mm_srli_si128(sum, 4), _mm_clmulepi64_si128(_mm_and_si128(sum, low32), by32, 0x00));
  __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(sum, low32), barrett, 0x10);
  sum = _mm_xor_si128(sum, _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), barrett, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(sum, 1));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t FoldedCRC32(uint32_t Register, const uint8_t* Data,
                                                              size_t Size) {
  return FoldBlocks(Register, Data, Size);
}

// The same steps in their three-operand forms, each block's bytes taken by the instruction that
// uses them: about two fifths fewer instructions a block than without AVX.
__attribute__((target("pclmul,sse4.1,avx"))) uint32_t FoldedCRC32Avx(uint32_t Register, const uint8_t* Data,
                                                                     size_t Size) {
  return FoldBlocks(Register, Data, Size);
}

// Read before any sum this process takes after its static objects are made (one taken earlier
// goes by the table, which sums alike).
const bool CanFold = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
const bool CanFoldAvx = CanFold && __builtin_cpu_supports("avx");
#endif

// Count bytes through a folding kernel: the bytes short of whole blocks by the table first.
template <typename TFold>
uint32_t UpdateFolded(TFold Fold, uint32_t Register, const uint8_t* Data, size_t Count) {
  if (Count < FoldedMinimum) return UpdateByTable(Register, Data, Count);
  const size_t head = Count & 15;
  Register = UpdateByTable(Register, Data, head);
  return Fold(Register, Data + head, Count - head);
}

}  // namespace

uint32_t UpdateCRC32(uint32_t Register, const void* Data, size_t Count) {
  const auto* bytes = static_cast<const uint8_t*>(Data);
#if defined(__x86_64__)
  if (CanFold && Count >= FoldedMinimum)
    return CanFoldAvx ? UpdateFolded(FoldedCRC32Avx, Register, bytes, Count)
                      : UpdateFolded(FoldedCRC32, Register, bytes, Count);
#endif
  return UpdateByTable(Register, bytes, Count);
}

uint32_t StringCRC32(KStringView S) {
  return UpdateCRC32(0xFFFFFFFFu, S.data(), S.size() * sizeof(char16_t));
}

bool CRC32KernelRuns(TKDBCRC32Kernel Kernel) {
  switch (Kernel) {
    case ckByTable:
      return true;
#if defined(__x86_64__)
    case ckFolded:
      return CanFold;
    case ckFoldedAvx:
      return CanFoldAvx;
#endif
    default:
      return false;
  }
}

uint32_t UpdateCRC32With(TKDBCRC32Kernel Kernel, uint32_t Register, const void* Data, size_t Count) {
  const auto* bytes = static_cast<const uint8_t*>(Data);
#if defined(__x86_64__)
  if (Kernel == ckFolded && CanFold) return UpdateFolded(FoldedCRC32, Register, bytes, Count);
  if (Kernel == ckFoldedAvx && CanFoldAvx) return UpdateFolded(FoldedCRC32Avx, Register, bytes, Count);
#endif
  return UpdateByTable(Register, bytes, Count);
}

}  // namespace kdb
