// The slot codec: the one reader and writer of the not-null byte, counted and fixed units and
// native numbers that rows, index keys and the records carrying rows share. Every address it
// hands out has been checked against the slot first.
#include "engine/base/kdbslot.h"

#include <algorithm>

#include "engine/base/kdberror.h"
#include "engine/base/kdbtypefunc.h"

namespace kdb {

namespace {
constexpr int32_t kCountSize = TKDBSlot::CountSize;
}  // namespace

void TKDBSlot::RaiseBeyondSlot() const {
  FReporter.RaiseSlotCorrupt(sdBeyondSlot);
  // Reporters never return; this keeps the promise should one ever do.
  throw EKDBException(601, u"A stored value exceeds its slot");
}

void TKDBSlot::RaiseCountDamage(int32_t Count) const {
  if (Count > FForm.Length) FReporter.RaiseSlotCorrupt(sdBeyondLength);
  RaiseBeyondSlot();
}

void TKDBSlot::ReadUnicode(KString& Value) const {
  int32_t count = 0;
  const uint8_t* data = ReadUnits(count);
  Value.resize(static_cast<size_t>(count * FForm.CharWidth / 2));
  if (!Value.empty()) std::memcpy(Value.data(), data, Value.size() * 2);
}

void TKDBSlot::ReadBytes(TKDBBytes& Value) const {
  int32_t count = 0;
  const uint8_t* data = ReadUnits(count);
  if (data == nullptr)
    Value.clear();
  else
    Value.assign(data, data + static_cast<size_t>(count) * FForm.CharWidth);
}

void TKDBSlot::WriteUnits(const void* Data, int32_t UnitCount, TKDBSlotPad Pad) {
  int32_t width = FForm.CharWidth;
  int32_t keep = std::clamp(UnitCount, 0, ReadCapacity());
  if (FForm.IsFixed()) {
    int32_t capacity = ReadCapacity();
    uint8_t* field = Field(0, capacity * width);
    if (keep > 0) std::memcpy(field, Data, static_cast<size_t>(keep) * width);
    if (Pad == spZero) {
      std::memset(field + static_cast<size_t>(keep) * width, 0, static_cast<size_t>(capacity - keep) * width);
      return;
    }
    // A blank in either width: 0x20, or 0x20 0x00 as a UTF-16LE unit.
    for (int32_t unit = keep; unit < capacity; ++unit) {
      field[static_cast<size_t>(unit) * width] = ' ';
      if (width == 2) field[static_cast<size_t>(unit) * width + 1] = 0;
    }
    return;
  }
  if (!FForm.IsVarying()) return;
  uint8_t* field = Field(0, kCountSize + keep * width);
  uint16_t count = static_cast<uint16_t>(keep);
  std::memcpy(field, &count, kCountSize);
  if (keep > 0) std::memcpy(field + kCountSize, Data, static_cast<size_t>(keep) * width);
}

}  // namespace kdb
