// The memory stream: typed reads and writes in the engine's byte format, block editing,
// copies between streams and the CRC-32 (kdbcommon_crc32) of what a stream holds.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbstring.h"

namespace kdb {

// Moves typed values between callers and one contiguous block of bytes, and builds whole-stream
// operations on a few raw primitives. In the memory stream, typed reads go through TakeBytes,
// which checks what remains and advances, while typed writes go through PrepareWrite or Write,
// which grow the size first and then fill. FMemory, FSize, FCapacity and FPosition are the shared
// state; any growth may move the block, so pointers into it are taken only after growing.
// Length-prefixed values are checked before their data is touched, and a read that fails this
// check puts the position back. Block editing, copies and encryption work on the same block from
// the current position.
static_assert(std::endian::native == std::endian::little,
              "the stream copies numbers and UTF-16 units as they lie in memory");

namespace {

// Stored text has no alignment gaps: its units may start at any byte, so they are copied as
// bytes, never read through a char16_t pointer.
void AssignUnits(KString& Value, const uint8_t* Data, size_t Units) {
  // Resizing comes first so that Data has a destination of exactly Units units; old content of
  // Value is overwritten or cut off.
  Value.resize(Units);
  // Data can be null when there is nothing to copy, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (Units > 0) std::memcpy(Value.data(), Data, Units * sizeof(char16_t));
}

constexpr int32_t MaxWordLength = 65535;
constexpr int32_t CopyChunkSize = 65536;

[[noreturn]] void RaiseRange(const KString& Msg) {
  throw ERangeError(Msg);
}

// Checks a count before anything is written. Count 0 stands for the whole Length, so the word
// limit is tested against what will really go out: with Length 70000, Count 0 is refused for a
// word-sized prefix, but Count 100 passes. A Count above Length is refused, not padded.
void CheckWriteCount(int32_t Count, int64_t Length, bool WordSized) {
  if (Count < 0 || Count > Length)
    RaiseRange(FormatText(u"Cannot write %s of %s units or bytes", {IntToKStr(Count), IntToKStr(Length)}));
  int64_t written = Count == 0 ? Length : Count;
  if (WordSized && written > MaxWordLength)
    RaiseRange(FormatText(u"Cannot write %s units or bytes with a word-sized length", {IntToKStr(written)}));
}

// Cuts or pads at the end: with Count 4, "abcdef" becomes "abcd" and "ab" gets two pad units.
// Count must not be negative, since the cast would turn it into a huge size; the callers return
// early for Count <= 0.
template <typename Text>
Text FitTo(Text Value, int32_t Count, typename Text::value_type Pad) {
  Value.resize(static_cast<size_t>(Count), Pad);
  return Value;
}

}  // namespace

// ---- TKDBStream -------------------------------------------------------------------------------

uint32_t TKDBStream::CalculateCRC32(int32_t Count) {
  // Reads the stream in chunks of at most CopyChunkSize bytes, so a large file does not have to
  // fit in memory. If the stream ends before Count bytes, the CRC covers what was read.
  if (Count < 0) RaiseRange(u"Negative byte count for a CRC");
  int64_t saved = FetchPosition();
  uint32_t crc = 0xFFFFFFFFu;
  try {
    StorePosition(0);
    std::vector<uint8_t> chunk(CopyChunkSize);
    // With Count 0 the limit is out of reach, and the loop ends when Read returns nothing.
    int64_t remaining = Count == 0 ? INT64_MAX : Count;
    while (remaining > 0) {
      int32_t wanted = static_cast<int32_t>(std::min<int64_t>(remaining, CopyChunkSize));
      int32_t got = Read(chunk.data(), wanted);
      if (got <= 0) break;
      crc = UpdateCRC32(crc, chunk.data(), static_cast<size_t>(got));
      remaining -= got;
    }
  } catch (...) {
    // The position is restored on failure too, so a caller that catches the error finds the stream
    // where it left it.
    StorePosition(saved);
    throw;
  }
  StorePosition(saved);
  return crc;
}

// Goes through ReadLongWord and reinterprets the bits, so FF FF FF FF gives -1.
int32_t TKDBStream::ReadInteger(int32_t& Value) {
  uint32_t raw = 0;
  int32_t got = ReadLongWord(raw);
  Value = static_cast<int32_t>(raw);
  return got;
}

int32_t TKDBStream::ReadLongWord(uint32_t& Value) {
  uint8_t bytes[4] = {};
  // The position moves past whatever Read delivered, even when fewer than four bytes came. With
  // three bytes left, the result is 3, Value is 0 and those three bytes are consumed; the memory
  // stream's ReadInteger without arguments would not move.
  int32_t got = Read(bytes, 4);
  // The lowest byte comes first: 01 02 00 00 gives 1 + 2 * 256 = 513. Each byte is widened before
  // the shift, so the top byte cannot shift into a sign bit.
  Value = got == 4 ? static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24
                   : 0;
  return got;
}

int32_t TKDBStream::WriteInteger(int32_t Value) {
  return WriteTKDBLongWord(static_cast<uint32_t>(Value));
}

int32_t TKDBStream::WriteTKDBLongWord(uint32_t Value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8),
                      static_cast<uint8_t>(Value >> 16), static_cast<uint8_t>(Value >> 24)};
  return Write(bytes, 4);
}

// Only Count 0 rewinds Stream; a positive Count starts at its current position. The result adds up
// what Write reported, and the loop ends early when Stream has no more to give.
int64_t TKDBStream::CopyFrom(TKDBStream& Stream, int64_t Count) {
  if (Count < 0) return 0;
  if (Count == 0) {
    Stream.StorePosition(0);
    Count = Stream.FetchSize();
  }
  // Small copies get a small buffer: 100 bytes allocate 100, while anything from 65536 up shares
  // one chunk of that size.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(Count, CopyChunkSize)));
  int64_t total = 0;
  while (Count > 0) {
    int32_t wanted = static_cast<int32_t>(std::min<int64_t>(Count, CopyChunkSize));
    int32_t got = Stream.Read(buffer.data(), wanted);
    if (got <= 0) break;
    total += Write(buffer.data(), got);
    Count -= got;
  }
  return total;
}

// ---- TKDBMemoryStream: memory ------------------------------------------------------------------

TKDBMemoryStream::TKDBMemoryStream(int32_t CharacterSetToUse) : FCharacterSet(CharacterSetToUse) {}

// Defined here and not in the header because the header only forward-declares TKDBBlowfish, and
// unique_ptr needs the complete type to delete it.
TKDBMemoryStream::~TKDBMemoryStream() = default;

// Takes effect at the next change of capacity; the present capacity is not rounded again. Zero or
// less would leave ResizeCapacity without a usable multiple.
void TKDBMemoryStream::WriteBlockSize(int32_t Value) {
  if (Value <= 0) RaiseRange(u"The block size of a memory stream must be positive");
  FBlockSize = Value;
}

// Changes the allocation in steps of FBlockSize: with blocks of 8, a Value of 13 gives a capacity
// of 16. It may lower the size but does not raise it; GrowSize and StoreSize do that afterwards.
void TKDBMemoryStream::ResizeCapacity(int32_t Value) {
  int32_t rounded = Value <= 0 ? 0 : RoundUpToMultiple(Value, FBlockSize);
  if (rounded == FCapacity) {
    if (rounded == 0) FSize = 0;
    return;
  }
  bool shrinking = rounded < FCapacity;
  // A smaller capacity is ignored without an error unless shrinking is allowed. Zero gets past
  // this test, so releasing the whole block works in either mode.
  if (shrinking && rounded > 0 && !FShrinkAllowed) return;
  if (!FOwnsMemory)
    throw EInvalidOperation(u"Cannot reallocate memory stream when stream does not own memory");
  FBuffer.resize(static_cast<size_t>(rounded));  // new bytes are zero
  if (shrinking) FBuffer.shrink_to_fit();
  // Both resize and shrink_to_fit may move the buffer, so the pointer is taken after them.
  FMemory = rounded == 0 ? nullptr : FBuffer.data();
  FCapacity = rounded;
  // Keeps the size within the new block, cutting to Value and not to the rounded capacity: size 20
  // with Value 10 becomes size 10 in a capacity of 16.
  if (rounded == 0 || (shrinking && FSize > Value)) FSize = std::max(Value, 0);
}

void TKDBMemoryStream::GrowSize(int64_t NewSize, int64_t FilledFrom) {
  if (NewSize <= FSize) return;
  if (NewSize > INT32_MAX) RaiseRange(u"A memory stream cannot hold 2 GB or more");
  int32_t target = static_cast<int32_t>(NewSize);
  // Remembered before growing, because bytes below the old capacity can hold leftovers from a time
  // when the size was larger. With size 5, capacity 8 and a new size of 20, only bytes 5 to 7 need
  // zeroing; the rest arrive as zeros.
  const int32_t zeroedFrom = FCapacity;
  if (target > FCapacity) ResizeCapacity(target);
  // Bytes the growth of the capacity added are zero already.
  int64_t zeroEnd = std::min<int64_t>({target, std::max<int64_t>(FilledFrom, FSize), zeroedFrom});
  if (zeroEnd > FSize) std::memset(FMemory + FSize, 0, static_cast<size_t>(zeroEnd - FSize));
  FSize = target;
}

// Sets the exact size, up or down, and pulls the position back if it would end beyond it. A
// borrowed block accepts only its present size.
void TKDBMemoryStream::StoreSize(int64_t Value) {
  if (Value < 0 || Value > INT32_MAX)
    RaiseRange(FormatText(u"Invalid memory stream size %s", {IntToKStr(Value)}));
  int32_t target = static_cast<int32_t>(Value);
  if (target != FSize) {
    if (!FOwnsMemory)
      throw EInvalidOperation(u"Cannot reallocate memory stream when stream does not own memory");
    const int32_t zeroedFrom = FCapacity;
    ResizeCapacity(target);
    // Bytes the growth of the capacity added are zero already.
    const int32_t zeroEnd = std::min(target, zeroedFrom);
    // Lowering the size usually keeps the capacity and the old bytes. Going from 20 to 10 and back
    // to 20 would show the old bytes 10 to 19 again without this.
    if (zeroEnd > FSize) std::memset(FMemory + FSize, 0, static_cast<size_t>(zeroEnd - FSize));
    FSize = target;
  }
  if (FPosition > FSize) FPosition = FSize;
}

// Frees the stream's own buffer before switching to Value. The position keeps its value, and
// nothing sets FOwnsMemory back to true, so the stream stays on borrowed memory.
void TKDBMemoryStream::SetMemory(void* Value, int32_t Length) {
  if (Length < 0 || (Value == nullptr && Length > 0)) RaiseRange(u"Invalid memory block for a memory stream");
  FBuffer.clear();
  FBuffer.shrink_to_fit();
  FMemory = static_cast<uint8_t*>(Value);
  FOwnsMemory = false;
  FCapacity = Length;
  FSize = Length;
}

void TKDBMemoryStream::Clear(int32_t Count) {
  int32_t available = std::max(RemainingSize(), 0);
  if (Count == 0) Count = available;
  if (Count < 0 || Count > available)
    RaiseRange(
        FormatText(u"Cannot clear %s bytes with %s available", {IntToKStr(Count), IntToKStr(available)}));
  if (Count == 0) return;
  std::memset(FMemory + FPosition, 0, static_cast<size_t>(Count));
  FPosition += Count;
}

// Unlike StorePosition, which clamps to the size, this may land beyond the end. An Offset of
// 0xFFFFFFFF counts as -1, so from orEnd with size 100 it gives position 99.
int64_t TKDBMemoryStream::Seek(int64_t Offset, TKDBStreamOrigin Origin) {
  // A memory stream holds less than 2 GB: only the low 32 bits of an offset count.
  int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(Offset));
  int64_t base = Origin == orCurrent ? FPosition : Origin == orEnd ? FSize : 0;
  int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX)
    RaiseRange(FormatText(u"Invalid stream position %s", {IntToKStr(target)}));
  FPosition = static_cast<int32_t>(target);
  return FPosition;
}

// Runs over the block directly, without moving the position, and starts from the same seed as the
// base method so that both agree on equal content. A Count beyond the size raises here, while the
// base method stops at the end.
uint32_t TKDBMemoryStream::CalculateCRC32(int32_t Count) {
  if (Count == 0) Count = FSize;
  if (Count < 0 || Count > FSize)
    RaiseRange(FormatText(u"Cannot compute a CRC over %s of %s bytes", {IntToKStr(Count), IntToKStr(FSize)}));
  return UpdateCRC32(0xFFFFFFFFu, FMemory, static_cast<size_t>(Count));
}

// ---- TKDBMemoryStream: reading -----------------------------------------------------------------

const uint8_t* TKDBMemoryStream::TakeBytes(int32_t Count) {
  if (Count < 0 || RemainingSize() < Count) return nullptr;
  const uint8_t* start = FMemory + FPosition;
  FPosition += Count;
  return start;
}

template <typename T>
T TKDBMemoryStream::ReadValue() {
  T value{};
  // Copied bytewise because a value may start at any offset, where reading through a T pointer
  // could be misaligned.
  if (const uint8_t* bytes = TakeBytes(sizeof(T))) std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Gives as much as remains and reports it, without raising for a short read. A negative Count or a
// position beyond the size gives 0.
int32_t TKDBMemoryStream::Read(void* Buffer, int32_t Count) {
  int32_t taken = std::min(Count, RemainingSize());
  if (taken <= 0) return 0;
  std::memcpy(Buffer, FMemory + FPosition, static_cast<size_t>(taken));
  FPosition += taken;
  return taken;
}

int32_t TKDBMemoryStream::Read(TKDBBytes& Buffer, int32_t Offset, int32_t Count) {
  int32_t taken = std::min(Count, RemainingSize());
  if (taken <= 0) return 0;
  // The check uses the bytes that will really come, not Count: a 10-byte Buffer with Offset 6 and
  // Count 20 is accepted when 4 bytes remain. Buffer is not enlarged.
  CheckBlock(Offset, taken, static_cast<int64_t>(Buffer.size()));
  return Read(Buffer.data() + Offset, taken);
}

uint8_t TKDBMemoryStream::ReadByte() {
  return ReadValue<uint8_t>();
}
bool TKDBMemoryStream::ReadBoolean() {
  // Any byte other than zero counts as true, though WriteBoolean stores only 0 or 1.
  return ReadValue<uint8_t>() != 0;
}
int16_t TKDBMemoryStream::ReadSmallInt() {
  return ReadValue<int16_t>();
}
uint16_t TKDBMemoryStream::ReadWord() {
  return ReadValue<uint16_t>();
}
int32_t TKDBMemoryStream::ReadInteger() {
  return ReadValue<int32_t>();
}
uint32_t TKDBMemoryStream::ReadLongWord() {
  return ReadValue<uint32_t>();
}
int64_t TKDBMemoryStream::ReadLargeInt() {
  return ReadValue<int64_t>();
}
double TKDBMemoryStream::ReadDouble() {
  return ReadValue<double>();
}
Currency TKDBMemoryStream::ReadCurrency() {
  return Currency::FromRaw(ReadValue<int64_t>());
}

char16_t TKDBMemoryStream::ReadChar() {
  // The byte is widened without a code-page conversion, matching WriteChar, which stores the low
  // byte of the unit.
  if (FCharacterSet == 0) return ReadValue<uint8_t>();
  if (FCharacterSet == 1) return ReadValue<char16_t>();
  return 0;
}

int32_t TKDBMemoryStream::ReadPrefix(bool WordSized) {
  // The word is unsigned, so FF FF means 65535; only the four-byte form can give a negative
  // length, which the callers refuse.
  return WordSized ? static_cast<int32_t>(ReadWord()) : ReadInteger();
}

// The prefix counts units in a Unicode stream and bytes in an ANSI one. With neither character
// set, Value and position are left alone.
void TKDBMemoryStream::ReadString(KString& Value, bool WordSized, int32_t CodePage) {
  if (FCharacterSet != 0 && FCharacterSet != 1) return;
  int32_t start = FPosition;
  int64_t length = ReadPrefix(WordSized);
  // Computed in 64 bits because doubling a large 32-bit length would overflow. A prefix of 5 in a
  // Unicode stream needs 10 bytes.
  int64_t bytes = FCharacterSet == 1 ? length * 2 : length;
  if (length < 0 || bytes > std::max(RemainingSize(), 0)) {
    // Goes back to before the prefix, so the error leaves the stream unread. The check precedes
    // any allocation, so a corrupt length cannot ask for a huge string.
    FPosition = start;
    throw EKDBStreamError(
        FormatText(u"Invalid string length %s at stream offset %s", {IntToKStr(length), IntToKStr(start)}));
  }
  const uint8_t* data = TakeBytes(static_cast<int32_t>(bytes));
  if (FCharacterSet == 1) {
    AssignUnits(Value, data, static_cast<size_t>(length));
  } else {
    Value = CodePageToUnicode(
        std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes)), CodePage);
  }
}

// A short stream gives a shorter text instead of an error, and a negative Count reads nothing.
void TKDBMemoryStream::ReadFixedString(KString& Value, int32_t Count, int32_t CodePage) {
  if (FCharacterSet != 0 && FCharacterSet != 1) return;
  int64_t wanted = FCharacterSet == 1 ? static_cast<int64_t>(std::max(Count, 0)) * 2 : std::max(Count, 0);
  int32_t bytes = static_cast<int32_t>(std::min<int64_t>(wanted, std::max(RemainingSize(), 0)));
  const uint8_t* data = TakeBytes(bytes);
  if (FCharacterSet == 1) {
    // An odd last byte is consumed but gives no unit: Count 4 wants 8 bytes, and with 5 left the
    // text has 2 units and the position moves by 5.
    AssignUnits(Value, data, static_cast<size_t>(bytes / 2));
  } else {
    Value = CodePageToUnicode(
        std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes)), CodePage);
  }
}

// An ANSI stream hands over the stored bytes unchanged and ignores CodePage; a Unicode stream
// converts its units to CodePage.
void TKDBMemoryStream::ReadAnsiString(std::string& Value, bool WordSized, int32_t CodePage) {
  if (FCharacterSet == 0) {
    TKDBBytes bytes;
    ReadBytes(bytes, WordSized);
    Value.assign(bytes.begin(), bytes.end());
  } else if (FCharacterSet == 1) {
    KString units;
    ReadString(units, WordSized, CodePage);
    Value = UnicodeToCodePage(units, CodePage);
  }
}

void TKDBMemoryStream::ReadFixedAnsiString(std::string& Value, int32_t Count, int32_t CodePage) {
  if (FCharacterSet == 0) {
    TKDBBytes bytes;
    ReadFixedBytes(bytes, Count);
    Value.assign(bytes.begin(), bytes.end());
  } else if (FCharacterSet == 1) {
    KString units;
    ReadFixedString(units, Count, CodePage);
    Value = UnicodeToCodePage(units, CodePage);
  }
}

// The prefix counts bytes whatever the character set, so byte arrays also work in a stream without
// strings.
void TKDBMemoryStream::ReadBytes(TKDBBytes& Value, bool WordSized) {
  int32_t start = FPosition;
  int32_t length = ReadPrefix(WordSized);
  if (length < 0 || length > std::max(RemainingSize(), 0)) {
    FPosition = start;
    throw EKDBStreamError(FormatText(u"Invalid byte array length %s at stream offset %s",
                                     {IntToKStr(length), IntToKStr(start)}));
  }
  const uint8_t* data = TakeBytes(length);
  Value.assign(data, data + length);
}

void TKDBMemoryStream::ReadFixedBytes(TKDBBytes& Value, int32_t Count) {
  int32_t length = std::clamp(Count, 0, std::max(RemainingSize(), 0));
  const uint8_t* data = TakeBytes(length);
  Value.assign(data, data + length);
}

// ---- TKDBMemoryStream: writing -----------------------------------------------------------------

uint8_t* TKDBMemoryStream::PrepareWrite(int32_t Count) {
  // The caller fills the Count bytes at once: only a gap before them is zeroed.
  GrowSize(static_cast<int64_t>(FPosition) + Count, FPosition);
  // Must follow GrowSize, which may have moved the block.
  return FMemory + FPosition;
}

template <typename T>
void TKDBMemoryStream::WriteValue(T Value) {
  std::memcpy(PrepareWrite(sizeof(T)), &Value, sizeof(T));
  FPosition += sizeof(T);
}

// Buffer must not point into this stream's own memory, because growing can release the block it
// points to before the copy.
int32_t TKDBMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (Buffer == nullptr) {
    // Bytes already inside the size keep their content: with size 10, position 8 and Count 4,
    // bytes 8 and 9 stay and only 10 and 11 are new zeros.
    GrowSize(static_cast<int64_t>(FPosition) + Count);
  } else {
    std::memcpy(PrepareWrite(Count), Buffer, static_cast<size_t>(Count));
  }
  FPosition += Count;
  return Count;
}

int32_t TKDBMemoryStream::Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return 0;
  // An empty array acts like a null Buffer, so Offset is not looked at and Count bytes are passed
  // over.
  if (Buffer.empty()) return Write(nullptr, Count);
  CheckBlock(Offset, Count, static_cast<int64_t>(Buffer.size()));
  return Write(Buffer.data() + Offset, Count);
}

void TKDBMemoryStream::WriteByte(uint8_t Value) {
  WriteValue(Value);
}
void TKDBMemoryStream::WriteBoolean(bool Value) {
  WriteValue<uint8_t>(Value ? 1 : 0);
}
void TKDBMemoryStream::WriteSmallInt(int16_t Value) {
  WriteValue(Value);
}
void TKDBMemoryStream::WriteWord(uint16_t Value) {
  WriteValue(Value);
}
void TKDBMemoryStream::WriteLargeInt(int64_t Value) {
  WriteValue(Value);
}
void TKDBMemoryStream::WriteDouble(double Value) {
  WriteValue(Value);
}
void TKDBMemoryStream::WriteCurrency(Currency Value) {
  WriteValue(Value.Value);
}

void TKDBMemoryStream::WriteChar(char16_t Value) {
  if (FCharacterSet == 0)
    WriteValue(static_cast<uint8_t>(Value));
  else if (FCharacterSet == 1)
    WriteValue(Value);
}

// Narrows without checking, so callers must test the length first; 65536 as a word would be stored
// as 0.
void TKDBMemoryStream::WritePrefix(int64_t Length, bool WordSized) {
  if (WordSized)
    WriteWord(static_cast<uint16_t>(Length));
  else
    WriteInteger(static_cast<int32_t>(Length));
}

// All length checks come before the prefix, so a refused text leaves nothing half-written. The
// prefix counts units: 300 units store the number 300 followed by 600 bytes.
void TKDBMemoryStream::WriteUnits(KStringView Units, int32_t Count, bool WordSized) {
  CheckWriteCount(Count, static_cast<int64_t>(Units.size()), WordSized);
  int64_t length = Count == 0 ? static_cast<int64_t>(Units.size()) : Count;
  if (length * 2 > INT32_MAX) RaiseRange(u"A memory stream cannot hold 2 GB or more");
  WritePrefix(length, WordSized);
  Write(Units.data(), static_cast<int32_t>(length * 2));
}

void TKDBMemoryStream::WriteAnsiBytes(std::string_view Bytes, int32_t Count, bool WordSized) {
  CheckWriteCount(Count, static_cast<int64_t>(Bytes.size()), WordSized);
  int64_t length = Count == 0 ? static_cast<int64_t>(Bytes.size()) : Count;
  if (length > INT32_MAX) RaiseRange(u"A memory stream cannot hold 2 GB or more");
  WritePrefix(length, WordSized);
  Write(Bytes.data(), static_cast<int32_t>(length));
}

void TKDBMemoryStream::WriteString(KStringView Value, int32_t Count, bool WordSized, int32_t CodePage) {
  if (FCharacterSet == 1)
    WriteUnits(Value, Count, WordSized);
  else if (FCharacterSet == 0)
    WriteAnsiBytes(UnicodeToCodePage(Value, CodePage), Count, WordSized);
}

void TKDBMemoryStream::WriteFixedString(KStringView Value, int32_t Count, int32_t CodePage) {
  if (Count <= 0) return;
  if (FCharacterSet == 1) {
    // Cut before copying, so a long text is not duplicated just to keep its first Count units.
    KString units = FitTo(KString(Value.substr(0, static_cast<size_t>(Count))), Count, u' ');
    Write(units.data(), Count * 2);
  } else if (FCharacterSet == 0) {
    // Count means bytes here, so the text is converted first and fitted afterwards; the other
    // order could miss the exact width.
    std::string bytes = FitTo(UnicodeToCodePage(Value, CodePage), Count, ' ');
    Write(bytes.data(), Count);
  }
}

void TKDBMemoryStream::WriteAnsiString(std::string_view Value, int32_t Count, bool WordSized,
                                       int32_t CodePage) {
  if (FCharacterSet == 0)
    WriteAnsiBytes(Value, Count, WordSized);
  else if (FCharacterSet == 1)
    WriteUnits(CodePageToUnicode(Value, CodePage), Count, WordSized);
}

void TKDBMemoryStream::WriteFixedAnsiString(std::string_view Value, int32_t Count, int32_t CodePage) {
  if (Count <= 0) return;
  if (FCharacterSet == 0) {
    std::string bytes = FitTo(std::string(Value.substr(0, static_cast<size_t>(Count))), Count, ' ');
    Write(bytes.data(), Count);
  } else if (FCharacterSet == 1) {
    // Count applies to the units after conversion, not to the bytes of Value.
    WriteFixedString(CodePageToUnicode(Value, CodePage), Count, CodePage);
  }
}

void TKDBMemoryStream::WriteBytes(const TKDBBytes& Value, int32_t Count, bool WordSized) {
  CheckWriteCount(Count, static_cast<int64_t>(Value.size()), WordSized);
  int32_t length = Count == 0 ? static_cast<int32_t>(Value.size()) : Count;
  WritePrefix(length, WordSized);
  Write(Value.data(), length);
}

void TKDBMemoryStream::WriteFixedBytes(const TKDBBytes& Value, int32_t Count) {
  if (Count <= 0) return;
  int32_t copied = std::min(Count, static_cast<int32_t>(std::min<size_t>(Value.size(), INT32_MAX)));
  // PrepareWrite does not zero the range it returns, so every one of the Count bytes must be set
  // below. With 3 bytes in Value and Count 8, 3 are copied and 5 zeroed; otherwise old content
  // could show through.
  uint8_t* target = PrepareWrite(Count);
  if (copied > 0) std::memcpy(target, Value.data(), static_cast<size_t>(copied));
  std::memset(target + copied, 0, static_cast<size_t>(Count - copied));
  FPosition += Count;
}

// ---- TKDBMemoryStream: block editing and copies ------------------------------------------------

void TKDBMemoryStream::CheckBlock(int64_t Offset, int64_t Count, int64_t Limit) const {
  if (Offset < 0 || Count < 0 || Offset + Count > Limit)
    RaiseRange(FormatText(u"Byte range %s..%s lies outside the %s bytes available",
                          {IntToKStr(Offset), IntToKStr(Offset + Count), IntToKStr(Limit)}));
}

// With UsedSize 20, position 8 and Count 4, bytes 8 to 19 move to 12 to 23, so the capacity must
// be at least 24. The gap keeps its old bytes until the caller writes them.
void TKDBMemoryStream::InsertSpace(int32_t Count, int32_t UsedSize) {
  if (Count <= 0) return;
  // Also refuses a position beyond UsedSize, which would make the number of bytes to move
  // negative.
  CheckBlock(FPosition, static_cast<int64_t>(UsedSize) - FPosition, FCapacity);
  CheckBlock(UsedSize, Count, FCapacity);
  std::memmove(FMemory + FPosition + Count, FMemory + FPosition, static_cast<size_t>(UsedSize - FPosition));
}

// The reverse of InsertSpace: with UsedSize 20, position 8 and Count 4, bytes 12 to 19 move down
// to 8 and bytes 16 to 19 become zero.
void TKDBMemoryStream::DeleteSpace(int32_t Count, int32_t UsedSize) {
  if (Count <= 0) return;
  CheckBlock(FPosition, Count, UsedSize);
  CheckBlock(0, UsedSize, FCapacity);
  int32_t moved = UsedSize - FPosition - Count;
  std::memmove(FMemory + FPosition, FMemory + FPosition + Count, static_cast<size_t>(moved));
  std::memset(FMemory + UsedSize - Count, 0, static_cast<size_t>(Count));
}

void TKDBMemoryStream::MoveSpace(int32_t Count, int32_t MovePos) {
  if (Count <= 0) return;
  CheckBlock(FPosition, Count, FCapacity);
  CheckBlock(MovePos, Count, FCapacity);
  // The two ranges may overlap, which memmove allows and memcpy does not.
  std::memmove(FMemory + MovePos, FMemory + FPosition, static_cast<size_t>(Count));
}

// Limits are capacities, not sizes, so an explicit Count may reach past the size. Destination can
// be this same stream, hence memmove. A negative Count does nothing, while CopyToStream raises for
// it.
void TKDBMemoryStream::MoveTo(TKDBMemoryStream& Destination, int32_t Count) {
  if (Count == 0) Count = RemainingSize();
  if (Count <= 0) return;
  CheckBlock(FPosition, Count, FCapacity);
  CheckBlock(Destination.FPosition, Count, Destination.FCapacity);
  std::memmove(Destination.FMemory + Destination.FPosition, FMemory + FPosition, static_cast<size_t>(Count));
}

int32_t TKDBMemoryStream::CopyToStream(TKDBStream& Stream, int32_t Count) {
  if (Count == 0) Count = std::max(RemainingSize(), 0);
  // A position beyond the size raises here even when nothing is left to copy.
  CheckBlock(FPosition, Count, FSize);
  if (Count == 0) return 0;
  int32_t written = Stream.Write(FMemory + FPosition, Count);
  // A negative result from Stream must not move the position backwards.
  FPosition += std::max(written, 0);
  return written;
}

int32_t TKDBMemoryStream::SaveToStream(TKDBStream& Stream, int32_t Count) {
  if (Count == 0) Count = FSize;
  CheckBlock(0, Count, FSize);
  if (Count == 0) return 0;
  return Stream.Write(FMemory, Count);
}

int32_t TKDBMemoryStream::CopyFromStream(TKDBStream& Stream, int32_t Count) {
  int32_t available = std::max(RemainingSize(), 0);
  if (Count == 0) {
    int64_t remainder = std::max<int64_t>(Stream.FetchSize() - Stream.FetchPosition(), 0);
    // Takes the smaller of both sides: with 100 bytes left in Stream and 40 available here, 40 are
    // read.
    Count = static_cast<int32_t>(std::min<int64_t>(remainder, available));
  }
  CheckBlock(FPosition, Count, FSize);
  if (Count == 0) return 0;
  int32_t got = Stream.Read(FMemory + FPosition, Count);
  FPosition += std::max(got, 0);
  return got;
}

int32_t TKDBMemoryStream::LoadFromStream(TKDBStream& Stream, int32_t Count) {
  if (Count == 0) {
    Stream.StorePosition(0);
    int64_t size = Stream.FetchSize();
    if (size > INT32_MAX) RaiseRange(u"A memory stream cannot hold 2 GB or more");
    Count = static_cast<int32_t>(size);
  }
  if (Count < 0) RaiseRange(FormatText(u"Cannot load %s bytes", {IntToKStr(Count)}));
  // Grows only: loading 30 bytes into a stream of size 100 leaves bytes 30 to 99 as they were. It
  // must run before FMemory is passed on, since growing can move the block.
  if (FSize < Count) StoreSize(Count);
  if (Count == 0) return 0;
  return Stream.Read(FMemory, Count);
}

// ---- TKDBMemoryStream: encryption -------------------------------------------------------------

TKDBBlowfish& TKDBMemoryStream::Cipher() {
  // Created on first use: most streams (every typed value has one) never encrypt, and the
  // cipher's boxes would make each of them several kilobytes.
  if (FBlowfish == nullptr) FBlowfish = std::make_unique<TKDBBlowfish>();
  return *FBlowfish;
}

void TKDBMemoryStream::InitEncryption(const TKDBDigest& PasswordDigest) {
  Cipher().Init(PasswordDigest.ReadAsBytes(), 16, {});
}

// Shared loop for both directions. With Count 20, two blocks are processed, the position moves by
// 16 and the last 4 bytes are left as they are.
void TKDBMemoryStream::CipherBlocks(int32_t Count, bool Encrypting) {
  TKDBBlowfish& cipher = Cipher();
  try {
    int32_t available = std::max(RemainingSize(), 0);
    if (Count == 0) Count = available;
    if (Count < 0 || Count > available)
      RaiseRange(
          FormatText(u"Cannot encrypt %s bytes with %s available", {IntToKStr(Count), IntToKStr(available)}));
    for (int32_t block = 0; block < Count / 8; ++block) {
      if (Encrypting)
        cipher.Encrypt(FMemory, FPosition);
      else
        cipher.Decrypt(FMemory, FPosition);
      FPosition += 8;
    }
  } catch (...) {
    // The chaining state is reset on failure as well, so the next call starts a fresh chain and
    // does not continue a broken one.
    cipher.Reset();
    throw;
  }
  cipher.Reset();
}

void TKDBMemoryStream::Encrypt(int32_t Count) {
  CipherBlocks(Count, true);
}
void TKDBMemoryStream::Decrypt(int32_t Count) {
  CipherBlocks(Count, false);
}

}  // namespace kdb
