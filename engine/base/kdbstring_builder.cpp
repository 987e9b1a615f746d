// Growth and editing of the string builder.
#include "engine/base/kdbstring_builder.h"

#include <algorithm>
#include <climits>
#include <string>

namespace kdb {

namespace {
// Edits text held in one vector of UTF-16 units, of which the first FLength are in use. Append and
// Insert go through Grow, which makes room at the end and tells where the old text stopped; Remove
// closes the gap first and then cuts the length. These edits reach ResizeCapacity through
// SetLength, so the vector may move and iterators must be taken after that call.
[[noreturn]] void RaiseIndexError(const char* What, int64_t Index, int32_t Length) {
  throw ERangeError("String builder " + std::string(What) + " " + std::to_string(Index) +
                    " is outside the text of length " + std::to_string(Length));
}
}  // namespace

void TKDBStringBuilder::ResizeCapacity(int32_t Value) {
  if (Value < 0) throw ERangeError(std::string_view("String builder capacity cannot be negative"));
  // The step follows the length before the change: 32 up to 1,055 characters, 100 at 3,200, where
  // a request for 3,201 gives 3,300.
  int32_t step = std::max(32, FLength / 32);
  int32_t target = RoundUpToMultiple(Value, step);
  // A Value of 0 lands here whatever FShrinkAllowed says, so removing the last character also
  // frees the buffer.
  if (target <= 0) {
    FMemory.clear();
    FMemory.shrink_to_fit();
    FCapacity = Value;
    FLength = Value;
  } else if (target > FCapacity) {
    FMemory.resize(static_cast<size_t>(target), u'\0');
    FCapacity = target;
  } else if (FShrinkAllowed && target < FCapacity) {
    FMemory.resize(static_cast<size_t>(target));
    FMemory.shrink_to_fit();
    FCapacity = target;
    if (FLength > Value) FLength = Value;
  }
}

void TKDBStringBuilder::SetLength(int32_t Value) {
  if (Value == FLength) return;
  // Capacity goes first: its step needs the old length, and a failed allocation then leaves
  // FLength as it was.
  ResizeCapacity(Value);
  FLength = Value;
}

void TKDBStringBuilder::ResizeLength(int32_t Value) {
  int32_t oldLength = FLength;
  SetLength(Value);
  // A length that drops and grows again must not bring back old text.
  if (FLength > oldLength) std::fill(FMemory.begin() + oldLength, FMemory.begin() + FLength, u'\0');
}

int32_t TKDBStringBuilder::Grow(size_t Extra) {
  int32_t oldLength = FLength;
  // Subtracting from INT32_MAX cannot overflow, and passing the test makes the narrowing cast
  // below lossless.
  if (Extra > static_cast<size_t>(INT32_MAX - oldLength))
    throw ERangeError(std::string_view("String builder text exceeds the largest length"));
  SetLength(oldLength + static_cast<int32_t>(Extra));
  return oldLength;
}

void TKDBStringBuilder::Append(KStringView Value) {
  if (Value.empty()) return;
  int32_t at = Grow(Value.size());
  std::copy(Value.begin(), Value.end(), FMemory.begin() + at);
}

void TKDBStringBuilder::Append(char16_t Value) {
  int32_t at = Grow(1);
  FMemory[static_cast<size_t>(at)] = Value;
}

void TKDBStringBuilder::Insert(int32_t Position, KStringView Value) {
  if (Position < 0 || Position > FLength) RaiseIndexError("insert position", Position, FLength);
  if (Value.empty()) return;
  int32_t oldLength = Grow(Value.size());
  auto at = FMemory.begin() + Position;
  // The tail may overlap its new place, so it is copied from its end: inserting 'X' at 2 in 'abef'
  // moves 'ef' from 2..3 to 3..4.
  std::copy_backward(at, FMemory.begin() + oldLength, FMemory.begin() + FLength);
  std::copy(Value.begin(), Value.end(), at);
}

void TKDBStringBuilder::Insert(int32_t Position, char16_t Value) {
  Insert(Position, KStringView(&Value, 1));
}

void TKDBStringBuilder::Remove(int32_t Position, int32_t Count) {
  if (Count <= 0) return;
  // Count is compared with what follows Position because Position + Count could overflow.
  if (Position < 0 || Position > FLength || Count > FLength - Position)
    RaiseIndexError("removal at", Position, FLength);
  std::copy(FMemory.begin() + Position + Count, FMemory.begin() + FLength, FMemory.begin() + Position);
  SetLength(FLength - Count);
}

char16_t TKDBStringBuilder::GetChar(int32_t Index) const {
  if (Index < 0 || Index >= FLength) RaiseIndexError("index", Index, FLength);
  return FMemory[static_cast<size_t>(Index)];
}

void TKDBStringBuilder::SetChar(int32_t Index, char16_t Value) {
  if (Index < 0 || Index >= FLength) RaiseIndexError("index", Index, FLength);
  FMemory[static_cast<size_t>(Index)] = Value;
}

}  // namespace kdb
