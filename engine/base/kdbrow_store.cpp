// A static row value's one-look writes: a number into a value of its own type, or an ANSI text
// into a varying ANSI slot it fits, stored with the not-null flag and both marks as the two raw
// writes (SetRawNull(false) and the type's own) leave them. Kept apart from the row value's
// other code: every row a cursor fills for an insert or an update comes through here.
#include <cstdint>
#include <cstring>

#include "engine/base/kdbrow.h"

namespace kdb {

template <typename T>
bool TKDBStaticRowValue::StoreNotNullNumber(T Value) {
  uint8_t* bytes = SlotBytes();
  // A slot outside its buffer or too small for the number is left to the checked writes.
  if (bytes == nullptr || 1 + static_cast<int64_t>(sizeof(Value)) > FForm.SlotSize) return false;
  bytes[0] = 1;
  if (FBlobStreamLoaded) DropSlotCopy();
  std::memcpy(bytes + 1, &Value, sizeof(Value));
  MarkModifiedTwice();
  return true;
}

void TKDBStaticRowValue::StoreNotNullInteger(int32_t Value) {
  if (!HasSlot() || StoreNotNullNumber(Value)) return;
  // The checked writes, which raise.
  SetRawNull(false);
  SetRawInteger(Value);
}

void TKDBStaticRowValue::SetRawNotNullDouble(double Value) {
  if (!HasSlot() || StoreNotNullNumber(Value)) return;
  SetRawNull(false);
  SetRawDouble(Value);
}

void TKDBStaticRowValue::SetRawNotNullAnsiString(std::string_view Value) {
  // The text's bytes are the slot's units as they stand: no code page to cross.
  uint8_t* bytes = HasSlot() && FForm.DataType == DataTypeCharacter && FForm.IsVarying() &&
                           FForm.CharWidth == 1 && ReadCharacterSet() != CharacterSetUnicode
                       ? SlotBytes()
                       : nullptr;
  if (bytes != nullptr) {
    TKDBSlot slot(bytes, FForm, *this);
    // Within the capacity is within the column's length: nothing to cut, no truncation error.
    if (Value.size() <= static_cast<size_t>(slot.ReadCapacity())) {
      slot.WriteNull(false);
      slot.WriteVaryingUnits(Value.data(), static_cast<int32_t>(Value.size()));
      DropSlotCopy();
      MarkModifiedTwice();
      return;
    }
  }
  SetRawNull(false);
  SetRawAnsiString(Value);
}

}  // namespace kdb
