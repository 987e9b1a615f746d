// Fuzz target: the stream loaders of the engine's foundation, which every stored object uses.
// The first byte chooses the loader and the stream's character set:
//   bits 0-1  0 string list, 1 dense bitmap, 2 sparse bitmap, 3 value list
//   bit 2     character set (0 ANSI, 1 Unicode)
//   bits 3-5  the sparse bitmap's initial level (0..3) and whether it is minimal
// A value list then reads a count byte and two bytes per value (type, and subtype, length and
// scale packed) before its stream. What loads must save, load again and save the same bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbstring_list.h"
#include "engine/base/kdbvalue.h"

using namespace kdb;

namespace {

struct TValueShape {
  int32_t DataType;
  int32_t SubType;
  int32_t Length;
  int32_t Scale;
};

TValueShape ShapeOf(uint8_t Type, uint8_t Packed) {
  static constexpr int32_t SubTypes[] = {SubTypeVarying, SubTypeFixed, SubTypeGUID, SubTypeCLOB};
  TValueShape shape{Type % 15, 0, 0, 0};
  if (shape.DataType == DataTypeCharacter || shape.DataType == DataTypeBytes ||
      shape.DataType == DataTypeLargeObject)
    shape.SubType = SubTypes[Packed & 3];
  if (shape.DataType == DataTypeYearMonthInterval || shape.DataType == DataTypeDayTimeInterval)
    shape.SubType = (Packed & 7) * 16;
  shape.Length = (Packed >> 2) & 0x1F;
  if (shape.DataType == DataTypeDecimal) shape.Scale = Packed >> 6;
  return shape;
}

// An owning list whose Load creates the values of the given shapes, position by position.
class TShapedValues final : public TKDBValues {
 public:
  TShapedValues(int32_t CharacterSet, std::vector<TValueShape> Shapes)
      : TKDBValues(CharacterSet), FShapes(std::move(Shapes)) {}
  TKDBValue* CreateValue(int32_t Index) override {
    const TValueShape& shape = FShapes[static_cast<size_t>(Index) % FShapes.size()];
    auto value = std::make_unique<TKDBContainedValue>(ReadCharacterSet());
    value->WriteDataType(shape.DataType);
    value->WriteSubType(shape.SubType);
    if (shape.Length != 0) value->WriteLength(shape.Length);
    value->WriteScale(shape.Scale);
    return value.release();
  }

 private:
  std::vector<TValueShape> FShapes;
};

std::unique_ptr<TKDBMemoryStream> StreamOf(int32_t CharacterSet, const uint8_t* Data, size_t Size) {
  auto stream = std::make_unique<TKDBMemoryStream>(CharacterSet);
  if (Size > 0) stream->Write(Data, static_cast<int32_t>(Size));
  stream->WritePosition(0);
  return stream;
}

std::vector<uint8_t> BytesOf(TKDBMemoryStream& Stream) {
  return std::vector<uint8_t>(Stream.ReadMemory(), Stream.ReadMemory() + Stream.ReadSize());
}

// Saves Loaded, loads the bytes into Fresh and saves that: a stored form must read back as
// itself.
template <typename T>
void ExpectStableForm(int32_t CharacterSet, T& Loaded, T& Fresh) {
  TKDBMemoryStream first(CharacterSet);
  Loaded.Save(first);
  first.WritePosition(0);
  Fresh.Load(first);
  TKDBMemoryStream second(CharacterSet);
  Fresh.Save(second);
  if (BytesOf(first) != BytesOf(second)) __builtin_trap();
}

void StringList(int32_t CharacterSet, const uint8_t* Data, size_t Size) {
  auto stream = StreamOf(CharacterSet, Data, Size);
  TKDBStringsList list, again;
  list.Load(*stream);
  for (int32_t index = 0; index < list.ReadCount(); ++index) (void)list.GetValueFromIndex(index);
  (void)list.ReadCommaText();
  ExpectStableForm(CharacterSet, list, again);
}

void Bitmap(int32_t CharacterSet, const uint8_t* Data, size_t Size) {
  auto stream = StreamOf(CharacterSet, Data, Size);
  TKDBBitmap bitmap, again;
  bitmap.Load(*stream);
  int32_t set = 0, bit = 0;
  while (bitmap.NextBitSet(bit)) ++set;
  if (set != bitmap.TotalBitsSet()) __builtin_trap();
  ExpectStableForm(CharacterSet, bitmap, again);
}

void SparseBitmap(int32_t CharacterSet, uint8_t Selector, const uint8_t* Data, size_t Size) {
  const int32_t level = (Selector >> 3) & 3;
  const bool minimal = (Selector & 0x20) != 0;
  auto stream = StreamOf(CharacterSet, Data, Size);
  TKDBSparseBitmap bitmap(minimal, false, level), again(minimal, false, level);
  bitmap.Load(*stream);
  int32_t set = 0, bit = 0;
  // Searched only below BitCount, so the walk ends; the count bounds it besides.
  while (set <= bitmap.TotalBitsSet() && bitmap.NextBitSet(bit)) ++set;
  (void)bitmap.Dump();
  ExpectStableForm(CharacterSet, bitmap, again);
}

void ValueList(int32_t CharacterSet, const uint8_t* Data, size_t Size) {
  if (Size < 1) return;
  size_t count = Data[0] % 9;
  ++Data;
  --Size;
  if (count == 0 || Size < 2 * count) return;
  std::vector<TValueShape> shapes;
  for (size_t position = 0; position < count; ++position)
    shapes.push_back(ShapeOf(Data[2 * position], Data[2 * position + 1]));
  Data += 2 * count;
  Size -= 2 * count;
  auto stream = StreamOf(CharacterSet, Data, Size);
  TShapedValues values(CharacterSet, shapes), again(CharacterSet, shapes);
  values.Load(*stream);
  for (int32_t index = 0; index < values.ReadCount(); ++index) {
    try {
      (void)values.ReadItems(index)->ReadAsString();
    } catch (const Exception&) {
      // A loaded value whose text form cannot be made (a date out of range, for one) says so.
    }
  }
  ExpectStableForm(CharacterSet, values, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t selector = Data[0];
  const int32_t characterSet = (selector >> 2) & 1;
  try {
    switch (selector & 3) {
      case 0:
        StringList(characterSet, Data + 1, Size - 1);
        break;
      case 1:
        Bitmap(characterSet, Data + 1, Size - 1);
        break;
      case 2:
        SparseBitmap(characterSet, selector, Data + 1, Size - 1);
        break;
      default:
        ValueList(characterSet, Data + 1, Size - 1);
        break;
    }
  } catch (const Exception&) {
    // Stream and range errors: the damaged form is refused.
  }
  return 0;
}
