// The slot codec on damaged slots: a stored count above the column's length or beyond the slot,
// and fields wider than the slot, raise the reporter's corrupt-data error and never touch a byte
// outside the slot (the slot sits between guard bytes; AddressSanitizer watches the rest).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbslot.h"
#include "engine/base/kdbtypefunc.h"
#include "tests/engine/base/lock_helpers.h"

using namespace kdb;
using kdb::testing::ErrorCodeOf;

namespace {

class TTestReporter : public TKDBSlotReporter {
 public:
  [[noreturn]] void RaiseSlotCorrupt(TKDBSlotDamage Damage) const override {
    throw EKDBException(601, Damage == sdBeyondLength ? u"length" : u"slot");
  }
};

struct DamageCase {
  const char* Name;
  TKDBSlotForm Form;
  std::vector<uint8_t> Slot;  // exactly Form.SlotSize bytes
  std::function<void(TKDBSlot&)> Read;
  const char16_t* Damage;
};

TKDBSlotForm Form(int32_t DataType, int32_t SubType, int32_t Length, int32_t CharWidth, int32_t SlotSize) {
  TKDBSlotForm form;
  form.DataType = DataType;
  form.SubType = SubType;
  form.Length = Length;
  form.CharWidth = CharWidth;
  form.SlotSize = SlotSize;
  return form;
}

TEST(SlotCodec, DamagedSlotsRaiseInsteadOfReadingPastThem) {
  auto text = [](TKDBSlot& Slot) {
    KString value;
    Slot.ReadUnicode(value);
  };
  auto bytes = [](TKDBSlot& Slot) {
    TKDBBytes value;
    Slot.ReadBytes(value);
  };
  const DamageCase cases[] = {
      // VARCHAR(3) in UTF-16: slot of 1 + 2 + 6 bytes, count 4.
      {"CountAboveTheLength",
       Form(DataTypeCharacter, SubTypeVarying, 3, 2, 9),
       {1, 4, 0, 'a', 0, 'b', 0, 'c', 0},
       text,
       u"length"},
      // The same count, but a layout whose slot holds fewer units than the column's length.
      {"CountBeyondTheSlot",
       Form(DataTypeCharacter, SubTypeVarying, 10, 2, 7),
       {1, 3, 0, 'a', 0, 'b', 0},
       text,
       u"slot"},
      {"CountOfAFullWord",
       Form(DataTypeBytes, SubTypeVarying, 4, 1, 7),
       {1, 0xFF, 0xFF, 1, 2, 3, 4},
       bytes,
       u"length"},
      {"CountWithoutItsWord", Form(DataTypeBytes, SubTypeVarying, 4, 1, 2), {1, 0}, bytes, u"slot"},
      {"FixedWiderThanTheSlot",
       Form(DataTypeCharacter, SubTypeFixed, 4, 2, 5),
       {1, 'a', 0, 'b', 0},
       text,
       u"slot"},
      {"NumberWiderThanTheSlot",
       Form(DataTypeBigInt, 0, 0, 1, 5),
       {1, 1, 2, 3, 4},
       [](TKDBSlot& Slot) { (void)Slot.ReadNumber<int64_t>(); },
       u"slot"},
      {"FieldBeyondTheSlot",
       Form(DataTypeLargeObject, 0, 0, 1, 9),
       {1, 0, 0, 0, 0, 0, 0, 0, 0},
       [](TKDBSlot& Slot) { (void)Slot.ReadNumber<int32_t>(6); },
       u"slot"},
      {"NoSlotAtAll",
       Form(DataTypeInteger, 0, 0, 1, 0),
       {},
       [](TKDBSlot& Slot) { (void)Slot.ReadNull(); },
       u"slot"},
  };
  TTestReporter reporter;
  for (const DamageCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ASSERT_EQ(static_cast<int32_t>(test.Slot.size()), test.Form.SlotSize);
    // Guard bytes on both sides: a read past the slot would find them.
    std::vector<uint8_t> memory(test.Slot.size() + 16, 0xEE);
    for (size_t index = 0; index < test.Slot.size(); ++index) memory[8 + index] = test.Slot[index];
    TKDBSlot slot(memory.data() + 8, test.Form, reporter);
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { test.Read(slot); }, &message), 601);
    EXPECT_EQ(message, test.Damage);
  }
}

TEST(SlotCodec, WritesCutToWhatTheSlotHoldsAndPadByKind) {
  TTestReporter reporter;
  struct WriteCase {
    const char* Name;
    TKDBSlotForm Form;
    std::vector<uint8_t> Data;
    int32_t Units;
    TKDBSlotPad Pad;
    std::vector<uint8_t> Expected;  // the slot after the write (flag byte left 0)
  };
  const WriteCase cases[] = {
      {"VaryingCutToTheLength",
       Form(DataTypeBytes, SubTypeVarying, 2, 1, 6),
       {7, 8, 9},
       3,
       spZero,
       {0, 2, 0, 7, 8, 0}},
      {"VaryingCutToTheSlot",
       Form(DataTypeCharacter, SubTypeVarying, 5, 2, 7),
       {'a', 0, 'b', 0, 'c', 0},
       3,
       spBlank,
       {0, 2, 0, 'a', 0, 'b', 0}},
      {"FixedTextBlankPadded",
       Form(DataTypeCharacter, SubTypeFixed, 3, 2, 7),
       {'x', 0},
       1,
       spBlank,
       {0, 'x', 0, ' ', 0, ' ', 0}},
      {"FixedBytesZeroPadded", Form(DataTypeBytes, SubTypeFixed, 3, 1, 4), {5}, 1, spZero, {0, 5, 0, 0}},
      {"FixedCut",
       Form(DataTypeCharacter, SubTypeFixed, 2, 1, 3),
       {'a', 'b', 'c'},
       3,
       spBlank,
       {0, 'a', 'b'}},
  };
  for (const WriteCase& test : cases) {
    SCOPED_TRACE(test.Name);
    std::vector<uint8_t> memory(static_cast<size_t>(test.Form.SlotSize) + 8, 0xEE);
    std::fill(memory.begin(), memory.begin() + test.Form.SlotSize, 0);
    TKDBSlot slot(memory.data(), test.Form, reporter);
    slot.WriteUnits(test.Data.data(), test.Units, test.Pad);
    EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + test.Form.SlotSize), test.Expected);
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + test.Form.SlotSize, memory.end()),
              std::vector<uint8_t>(8, 0xEE));
  }
}

}  // namespace
