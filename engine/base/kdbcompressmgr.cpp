// zlib streams around raw deflate data: the header and the Adler-32 trailer are written and
// checked here, so that the header's level class and the order of the header checks stay the
// engine's own whatever zlib version builds the deflate data.
#include "engine/base/kdbcompressmgr.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

constexpr int32_t ChunkSize = 65536;
constexpr int WindowBits = 15;
constexpr int MemoryLevel = 8;
constexpr uint8_t DeflateMethod = 8;
constexpr uint8_t HeaderCMF = (WindowBits - 8) << 4 | DeflateMethod;  // 0x78
constexpr uint8_t PresetDictionaryFlag = 0x20;
constexpr int32_t HeaderSize = 2;
constexpr int32_t TrailerSize = 4;

// The level class in the top two bits of the second header byte: (level - 1) div 2 for
// levels 1 to 8, 3 for 0 and 9; then the check bits that make the header a multiple of 31.
uint8_t HeaderFLG(int32_t Level) {
  uint32_t levelClass = (Level >= 1 && Level <= 8) ? static_cast<uint32_t>(Level - 1) / 2 : 3;
  uint32_t flg = levelClass << 6;
  uint32_t remainder = (HeaderCMF * 256u + flg) % 31u;
  if (remainder != 0) flg += 31u - remainder;
  return static_cast<uint8_t>(flg);
}

uint32_t ReadBigEndian32(const uint8_t* Bytes) {
  return static_cast<uint32_t>(Bytes[0]) << 24 | static_cast<uint32_t>(Bytes[1]) << 16 |
         static_cast<uint32_t>(Bytes[2]) << 8 | Bytes[3];
}

KString ZlibMessage(const z_stream& Stream, const char* Fallback) {
  return FromUtf8(Stream.msg != nullptr ? Stream.msg : Fallback);
}

// Ends the deflate or inflate state on every way out.
class TZlibState {
 public:
  TZlibState(z_stream& Stream, int (*EndState)(z_streamp)) : FStream(Stream), FEndState(EndState) {}
  ~TZlibState() { FEndState(&FStream); }
  TZlibState(const TZlibState&) = delete;
  TZlibState& operator=(const TZlibState&) = delete;

 private:
  z_stream& FStream;
  int (*FEndState)(z_streamp);
};

EKDBException CompressError(const KString& Msg) {
  return EKDBException(1200, FormatText(u"An error occurred while compressing data (%s)", {Msg}));
}

EKDBException DecompressError(const KString& Msg) {
  return EKDBException(1201, FormatText(u"An error occurred while uncompressing data (%s)", {Msg}));
}

const KString TruncatedStreamMessage = u"Unexpected end of compressed data";

}  // namespace

void TKDBCompressionManager::WriteCompressionLevel(int32_t Value) {
  if (Value < 0 || Value > 9) CompressFailed(u"Invalid compression level");
  FCompressionLevel = Value;
}

void TKDBCompressionManager::RaiseCompressError(const KString& Msg) {
  throw CompressError(Msg);
}

void TKDBCompressionManager::RaiseDecompressError(const KString& Msg) {
  throw DecompressError(Msg);
}

// The raisers may be overridden; an override that returns must still stop the operation.
void TKDBCompressionManager::CompressFailed(const KString& Msg) {
  RaiseCompressError(Msg);
  throw CompressError(Msg);
}

void TKDBCompressionManager::DecompressFailed(const KString& Msg) {
  RaiseDecompressError(Msg);
  throw DecompressError(Msg);
}

void TKDBCompressionManager::DoLog(const KString& Msg) {
  if (FOnLog) FOnLog(Msg);
}

void TKDBCompressionManager::Compress(TKDBMemoryStream& InStream, TKDBMemoryStream& OutStream) {
  const int32_t inPosition = static_cast<int32_t>(InStream.ReadPosition());
  const int32_t inCount = std::max(InStream.RemainingSize(), 0);
  const uint8_t* input = inCount > 0 ? InStream.ReadMemory() + inPosition : nullptr;

  z_stream stream{};
  // Negative window bits: raw deflate data, the framing is written here.
  if (deflateInit2(&stream, FCompressionLevel, Z_DEFLATED, -WindowBits, MemoryLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    CompressFailed(ZlibMessage(stream, "Cannot start compressing"));
  TZlibState state(stream, deflateEnd);

  OutStream.WriteByte(HeaderCMF);
  OutStream.WriteByte(HeaderFLG(FCompressionLevel));

  std::vector<uint8_t> chunk(ChunkSize);
  stream.next_in = const_cast<Bytef*>(input);
  stream.avail_in = static_cast<uInt>(inCount);
  int result;
  do {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    result = deflate(&stream, Z_FINISH);
    const int32_t produced = ChunkSize - static_cast<int32_t>(stream.avail_out);
    if (result == Z_STREAM_ERROR || (result == Z_BUF_ERROR && produced == 0))
      CompressFailed(ZlibMessage(stream, "Compression failed"));
    OutStream.Write(chunk.data(), produced);
  } while (result != Z_STREAM_END);

  const uint32_t checksum = static_cast<uint32_t>(adler32(1, input, static_cast<uInt>(inCount)));
  const uint8_t trailer[TrailerSize] = {static_cast<uint8_t>(checksum >> 24),
                                        static_cast<uint8_t>(checksum >> 16),
                                        static_cast<uint8_t>(checksum >> 8), static_cast<uint8_t>(checksum)};
  OutStream.Write(trailer, TrailerSize);
  InStream.WritePosition(inPosition + inCount);
}

void TKDBCompressionManager::Decompress(TKDBMemoryStream& InStream, TKDBMemoryStream& OutStream) {
  const int32_t inPosition = static_cast<int32_t>(InStream.ReadPosition());
  const int32_t inCount = std::max(InStream.RemainingSize(), 0);
  if (inCount < HeaderSize) DecompressFailed(TruncatedStreamMessage);
  const uint8_t* input = InStream.ReadMemory() + inPosition;

  const uint8_t cmf = input[0];
  const uint8_t flg = input[1];
  if ((cmf & 0x0F) != DeflateMethod) DecompressFailed(u"Unknown compression method");
  if ((cmf >> 4) + 8 > WindowBits) DecompressFailed(u"Invalid window size");
  if ((cmf * 256u + flg) % 31u != 0) DecompressFailed(u"Incorrect header check");
  if ((flg & PresetDictionaryFlag) != 0) DecompressFailed(u"Missing dictionary");

  // Earlier writers framed empty data as the header and the trailer alone, with no deflate
  // block between; no valid deflate data starts with these four bytes.
  static constexpr uint8_t EmptyAdler[TrailerSize] = {0, 0, 0, 1};
  if (inCount >= HeaderSize + TrailerSize &&
      std::equal(EmptyAdler, EmptyAdler + TrailerSize, input + HeaderSize)) {
    InStream.WritePosition(inPosition + HeaderSize + TrailerSize);
    return;
  }

  z_stream stream{};
  if (inflateInit2(&stream, -WindowBits) != Z_OK)
    DecompressFailed(ZlibMessage(stream, "Cannot start uncompressing"));
  TZlibState state(stream, inflateEnd);

  std::vector<uint8_t> chunk(ChunkSize);
  stream.next_in = const_cast<Bytef*>(input + HeaderSize);
  stream.avail_in = static_cast<uInt>(inCount - HeaderSize);
  uint32_t checksum = static_cast<uint32_t>(adler32(0, nullptr, 0));
  int result;
  do {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&stream, Z_NO_FLUSH);
    const int32_t produced = ChunkSize - static_cast<int32_t>(stream.avail_out);
    if (result == Z_DATA_ERROR || result == Z_MEM_ERROR || result == Z_STREAM_ERROR || result == Z_NEED_DICT)
      DecompressFailed(ZlibMessage(stream, "Invalid compressed data"));
    OutStream.Write(chunk.data(), produced);
    checksum = static_cast<uint32_t>(adler32(checksum, chunk.data(), static_cast<uInt>(produced)));
    // Input used up before the last block: the stream was cut short.
    if (result == Z_BUF_ERROR || (result != Z_STREAM_END && stream.avail_in == 0 && stream.avail_out != 0))
      DecompressFailed(TruncatedStreamMessage);
  } while (result != Z_STREAM_END);

  if (stream.avail_in < TrailerSize) DecompressFailed(TruncatedStreamMessage);
  if (ReadBigEndian32(stream.next_in) != checksum) DecompressFailed(u"Incorrect data check");
  const int32_t used = inCount - static_cast<int32_t>(stream.avail_in) + TrailerSize;
  InStream.WritePosition(inPosition + used);
}

}  // namespace kdb
