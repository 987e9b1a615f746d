// The byte form of one value slot, written once for every record that lays typed values side by
// side: rows (row file and cursors), index keys, and the BLOB and log records that carry rows. A
// slot is a not-null byte (1 = has a value) followed by the value field: varying characters or
// bytes as a Word count and the units, fixed ones as exactly Length units, numbers in their
// little-endian native form. Two copies of this form would let keys built from rows drift from
// the rows they index, so every reader and writer of a slot goes through TKDBSlot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbtypefunc.h"

namespace kdb {

// What fills the rest of a fixed slot after a shorter value: blanks (text, in either character
// width) or zero bytes.
enum TKDBSlotPad : int32_t { spBlank, spZero };

// How a slot was found damaged: a field or a stored count reaching past the slot, or a stored
// count above the column's length.
enum TKDBSlotDamage : int32_t { sdBeyondSlot, sdBeyondLength };

// Who answers for a damaged slot: a row names its column, an index key its table file. The
// answer is the engine's corrupt-data error (601); it never returns.
class TKDBSlotReporter {
 public:
  [[noreturn]] virtual void RaiseSlotCorrupt(TKDBSlotDamage Damage) const = 0;

 protected:
  ~TKDBSlotReporter() = default;
};

// The shape of one slot, fixed by its column.
struct TKDBSlotForm {
  int32_t DataType = 0;
  int32_t SubType = 0;
  int32_t Length = 0;     // characters or bytes the column holds
  int32_t CharWidth = 1;  // bytes per stored unit: 2 for UTF-16 text, else 1
  int32_t SlotSize = 0;   // bytes of the slot, the not-null byte included

  // Varying characters or bytes: Word count, then the units.
  bool IsVarying() const {
    return (DataType == DataTypeCharacter || DataType == DataTypeBytes) && SubType == SubTypeVarying;
  }
  // Fixed or GUID characters or bytes: exactly Length units.
  bool IsFixed() const {
    return (DataType == DataTypeCharacter || DataType == DataTypeBytes) &&
           (SubType == SubTypeFixed || SubType == SubTypeGUID);
  }
};

// Reads and writes one slot in place.
//
// The caller hands over the slot's first byte after checking that SlotSize bytes lie there (the
// row against its buffer, the key against its page). From there on every access is checked
// against SlotSize and every count read is checked against the column's length: a stored count
// or a field that does not fit raises the reporter's corrupt-data error, so a damaged record is
// never read or written past its slot. Reads copy bytes out (memcpy); nothing casts the slot to
// wider characters or numbers, since slots start at any byte offset.
class TKDBSlot {
 public:
  // Data and Reporter are borrowed for the life of this view (one access).
  TKDBSlot(uint8_t* Data, const TKDBSlotForm& Form, const TKDBSlotReporter& Reporter)
      : FData(Data), FForm(Form), FReporter(Reporter) {}

  bool ReadNull() const { return *Flag() == 0; }
  // Writes the not-null byte only.
  void WriteNull(bool Value) { *Flag() = Value ? 0 : 1; }

  // The Word count in front of varying characters and bytes.
  static constexpr int32_t CountSize = 2;
  static constexpr int32_t MaxVaryingCount = 65535;

  // Units (characters or bytes) of the stored value: Length for a fixed slot, the stored count
  // for a varying one (checked), 0 for other types. Inline, as ReadUnits: every read of a key's
  // or a row's text takes them.
  int32_t ReadUnitCount() const {
    if (FForm.IsFixed()) return FForm.Length > 0 ? FForm.Length : 0;
    if (!FForm.IsVarying()) return 0;
    return ReadVaryingCount();
  }
  // The stored units as bytes (UnitCount units of CharWidth bytes each), checked against the
  // slot; null when there are none. The bytes are not aligned for anything wider.
  [[gnu::always_inline]] const uint8_t* ReadUnits(int32_t& UnitCount) const {
    if (FForm.IsVarying()) {
      // The count was checked to leave its units inside the slot.
      UnitCount = ReadVaryingCount();
      return UnitCount == 0 ? nullptr : FData + 1 + CountSize;
    }
    UnitCount = ReadUnitCount();
    if (UnitCount == 0) return nullptr;
    return Field(0, UnitCount * FForm.CharWidth);
  }
  // The stored UTF-16 units copied out.
  void ReadUnicode(KString& Value) const;
  // The stored units' bytes copied out.
  void ReadBytes(TKDBBytes& Value) const;
  // Units a write keeps: Length for a fixed slot; for a varying one the Length, the Word count
  // and the slot, whichever allows fewer. Always inline: a text field's write asks it every
  // time, and a call would cost about what the write's one look saves.
  [[gnu::always_inline]] int32_t ReadCapacity() const {
    const int32_t width = std::max(FForm.CharWidth, 1);
    if (FForm.IsFixed()) return std::max(FForm.Length, 0);
    if (!FForm.IsVarying()) return 0;
    const int32_t bySlot = (FForm.SlotSize - 1 - CountSize) / width;
    return std::clamp(std::min(FForm.Length, bySlot), 0, MaxVaryingCount);
  }
  // Stores UnitCount units of Data, cut to the capacity, with the count of a varying slot or the
  // padding of a fixed one. Leaves the not-null byte alone.
  void WriteUnits(const void* Data, int32_t UnitCount, TKDBSlotPad Pad);
  // WriteUnits of a varying slot for a UnitCount from 0 to ReadCapacity, which the caller
  // checked: the count and the units written straight, for a write that looked at them first.
  void WriteVaryingUnits(const void* Data, int32_t UnitCount) {
    const uint16_t count = static_cast<uint16_t>(UnitCount);
    std::memcpy(FData + 1, &count, CountSize);
    if (UnitCount > 0) std::memcpy(FData + 1 + CountSize, Data, static_cast<size_t>(UnitCount) * FForm.CharWidth);
  }

  // A number in the value field, FieldOffset bytes in (large objects keep two: block number and
  // size).
  template <typename T>
  T ReadNumber(int32_t FieldOffset = 0) const {
    T value;
    std::memcpy(&value, Field(FieldOffset, static_cast<int32_t>(sizeof(T))), sizeof(T));
    return value;
  }
  template <typename T>
  void WriteNumber(T Value, int32_t FieldOffset = 0) {
    std::memcpy(Field(FieldOffset, static_cast<int32_t>(sizeof(T))), &Value, sizeof(T));
  }

 private:
  // Address of Count bytes FieldOffset bytes into the value field, after checking that they
  // lie inside the slot.
  // Inline: every compare of a stored key or row value goes through these.
  uint8_t* Field(int32_t FieldOffset, int32_t Count) const {
    if (FieldOffset < 0 || Count < 0 || 1 + static_cast<int64_t>(FieldOffset) + Count > FForm.SlotSize)
      RaiseBeyondSlot();
    return FData + 1 + FieldOffset;
  }
  // A varying slot's Word count, checked against the column's length and the slot.
  int32_t ReadVaryingCount() const {
    const int32_t count = ReadNumber<uint16_t>();
    // One test on the sound path keeps the read small enough to inline.
    if (count > FForm.Length || CountSize + static_cast<int64_t>(count) * FForm.CharWidth > FForm.SlotSize - 1)
      RaiseCountDamage(count);
    return count;
  }
  // The damage of a stored Count that ReadVaryingCount refused: above the length first.
  [[noreturn, gnu::cold, gnu::noinline]] void RaiseCountDamage(int32_t Count) const;
  uint8_t* Flag() const {
    if (FForm.SlotSize < 1) RaiseBeyondSlot();
    return FData;
  }
  [[noreturn]] void RaiseBeyondSlot() const;

  uint8_t* FData;  // borrowed: the not-null byte
  TKDBSlotForm FForm;
  const TKDBSlotReporter& FReporter;
};

}  // namespace kdb
