// TKDBStringBuilder: the growable UTF-16 buffer behind nearly all text the engine builds.
// Positions count from 0 here (the free text routines count from 1).
//
// Invariants: Length <= Capacity; characters the buffer gains when it grows are zero. Growth is
// in steps of max(32, Length div 32) characters, so appending one character at a time costs
// amortised constant time while small builders stay small.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

class TKDBStringBuilder : public TKDBBaseObject {
 public:
  TKDBStringBuilder() = default;
  explicit TKDBStringBuilder(KStringView Value) { Append(Value); }

  void Append(KStringView Value);
  void Append(char16_t Value);
  // Position 0..Length; the tail from Position moves right.
  void Insert(int32_t Position, KStringView Value);
  void Insert(int32_t Position, char16_t Value);
  // Nothing when Count <= 0; Position + Count must not pass Length.
  void Remove(int32_t Position, int32_t Count);

  // Index 0..Length-1.
  char16_t GetChar(int32_t Index) const;
  void SetChar(int32_t Index, char16_t Value);

  int32_t ReadCapacity() const { return FCapacity; }
  // Value <= 0 releases the buffer and empties the builder; a smaller capacity only takes effect
  // when ShrinkAllowed.
  void ResizeCapacity(int32_t Value);
  bool ReadShrinkAllowed() const { return FShrinkAllowed; }
  void WriteShrinkAllowed(bool Value) { FShrinkAllowed = Value; }
  int32_t ReadLength() const { return FLength; }
  // Characters gained by a longer length are zero.
  void ResizeLength(int32_t Value);

  KString ToString() const { return KString(FMemory.data(), static_cast<size_t>(FLength)); }
  // The characters in use, without a copy; valid until the next change.
  KStringView View() const { return KStringView(FMemory.data(), static_cast<size_t>(FLength)); }

 private:
  // Makes room for Extra more characters and returns the old length.
  int32_t Grow(size_t Extra);
  void SetLength(int32_t Value);

  std::vector<char16_t> FMemory;
  int32_t FCapacity = 0;
  bool FShrinkAllowed = false;
  int32_t FLength = 0;
};

}  // namespace kdb
