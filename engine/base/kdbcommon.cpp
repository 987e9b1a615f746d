// Growth and counter rules shared by every engine collection and identifier, and the
// byte-array helpers.
#include "engine/base/kdbcommon.h"

#include <climits>
#include <cstring>

namespace kdb {

// Does the arithmetic for capacities and counters, and compares, copies and clears raw memory. The
// vector helpers first return on a count of zero or less, then pass their ranges through
// CheckRange before touching memory. MoveItems works on bare pointers and checks no bounds.
// Nothing here keeps state between calls.
void RaiseAbort(const KString& Msg) {
  throw EKDBAbortException(Msg);
}

int32_t RoundUpToMultiple(int32_t Value, int32_t Multiple) {
  if (Multiple <= 0) throw EInvalidArgument(std::string_view("RoundUpToMultiple needs a positive multiple"));
  int32_t remainder = Value % Multiple;
  if (remainder == 0) return Value;
  // Computed in 64 bits so that the limit can be tested before narrowing: 33 by 8 gives (4 + 1) *
  // 8 = 40, while 2147483647 by 8 gives 2147483648 and raises.
  int64_t rounded = (static_cast<int64_t>(Value / Multiple) + 1) * Multiple;
  if (rounded > INT32_MAX) throw ERangeError(std::string_view("Capacity exceeds the largest integer"));
  return static_cast<int32_t>(rounded);
}

int32_t IncrementWithWrap(int32_t& Counter, int32_t Increment) {
  // With an Increment of 1 the counter goes from 2147483647 to 1, so a counter started above 0
  // does not return to 0.
  if (Counter == INT32_MAX)
    Counter = Increment;
  else
    Counter = static_cast<int32_t>(static_cast<int64_t>(Counter) + Increment);
  return Counter;
}

int32_t BytesLength(const TKDBBytes& Bytes) {
  return static_cast<int32_t>(Bytes.size());
}

int32_t CompareBytes(const TKDBBytes& A, const TKDBBytes& B) {
  return CompareByteBuffers(A.data(), BytesLength(A), B.data(), BytesLength(B));
}

int32_t CompareByteBuffers(const void* Data, int32_t DataLength, const void* Buffer, int32_t Length) {
  if (DataLength < 0) DataLength = 0;
  if (Length < 0) Length = 0;
  int32_t common = DataLength < Length ? DataLength : Length;
  // Skipped when either side is empty, so a null pointer with length 0 never reaches memcmp.
  if (common > 0) {
    int result = std::memcmp(Data, Buffer, static_cast<size_t>(common));
    if (result != 0) return result < 0 ? -1 : 1;
  }
  if (DataLength == Length) return 0;
  return DataLength < Length ? -1 : 1;
}

namespace {

// The 64-bit parameters keep Index + Count from overflowing for 32-bit arguments. With Size 10,
// Index 8 passes with Count 2 and raises with Count 3.
void CheckRange(int64_t Index, int64_t Count, int64_t Size) {
  if (Index < 0 || Index + Count > Size) throw ERangeError(std::string_view("Byte range outside the array"));
}

template <typename T>
void ZeroElements(std::vector<T>& Values, int32_t Index, int32_t Count) {
  if (Count <= 0 || Values.empty()) return;
  CheckRange(Index, Count, static_cast<int64_t>(Values.size()));
  // Index counts elements but memset counts bytes: three 32-bit values from Index 2 clear bytes 8
  // to 19.
  std::memset(Values.data() + Index, 0, static_cast<size_t>(Count) * sizeof(T));
}

}  // namespace

void MoveFromBytes(TKDBBytes& Dest, int32_t DestOffset, const TKDBBytes& Source, int32_t Count,
                   int32_t SourceOffset) {
  if (Count <= 0 || Source.empty()) return;
  // Both ranges are checked before the move, so a failure leaves Dest unchanged.
  CheckRange(SourceOffset, Count, static_cast<int64_t>(Source.size()));
  CheckRange(DestOffset, Count, static_cast<int64_t>(Dest.size()));
  std::memmove(Dest.data() + DestOffset, Source.data() + SourceOffset, static_cast<size_t>(Count));
}

void ZeroBytes(std::vector<uint8_t>& Values, int32_t Index, int32_t Count) {
  ZeroElements(Values, Index, Count);
}
void ZeroWords(std::vector<uint16_t>& Values, int32_t Index, int32_t Count) {
  ZeroElements(Values, Index, Count);
}
void ZeroLongWords(std::vector<uint32_t>& Values, int32_t Index, int32_t Count) {
  ZeroElements(Values, Index, Count);
}

void MoveItems(const void* Source, int32_t SourceIndex, void* Dest, int32_t DestIndex, int32_t Count,
               int32_t ItemSize) {
  if (Count <= 0 || ItemSize <= 0) return;
  // Widened before multiplying, since an index times ItemSize can exceed 32 bits.
  const auto* from = static_cast<const uint8_t*>(Source) + static_cast<int64_t>(SourceIndex) * ItemSize;
  auto* to = static_cast<uint8_t*>(Dest) + static_cast<int64_t>(DestIndex) * ItemSize;
  std::memmove(to, from, static_cast<size_t>(Count) * static_cast<size_t>(ItemSize));
}

}  // namespace kdb
