// The engine's CRC-32 against zlib's crc32 on the runs the engine sums: a journal record's head
// (9 bytes), a small record (40), a row's image (300), an index page (4096) and a stream's read
// chunk (65536). Both sides compute the same sums (zlib's form); compare the bytes per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/base/kdbcommon_crc32.h"

namespace {

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937 random(1);
    std::vector<uint8_t> filled(65536 + 64);
    for (uint8_t& byte : filled) byte = static_cast<uint8_t>(random());
    return filled;
  }();
  return bytes;
}

// One odd offset, as a record's payload lies in its buffer.
constexpr size_t Offset = 3;

void Kelvra(benchmark::State& State) {
  const size_t size = static_cast<size_t>(State.range(0));
  const uint8_t* data = Bytes().data() + Offset;
  uint32_t crc = 0;
  for (auto _ : State) {
    crc = kdb::ContinueCRC32(crc, data, size);
    benchmark::DoNotOptimize(crc);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(size));
}

void Zlib(benchmark::State& State) {
  const size_t size = static_cast<size_t>(State.range(0));
  const uint8_t* data = Bytes().data() + Offset;
  uLong crc = 0;
  for (auto _ : State) {
    crc = ::crc32(crc, data, static_cast<uInt>(size));
    benchmark::DoNotOptimize(crc);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(Kelvra)->Arg(9)->Arg(40)->Arg(300)->Arg(4096)->Arg(65536);
BENCHMARK(Zlib)->Arg(9)->Arg(40)->Arg(300)->Arg(4096)->Arg(65536);

}  // namespace
