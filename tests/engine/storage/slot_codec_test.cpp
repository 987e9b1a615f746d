// Rows and index keys share one slot form: every key-able type written through a row value and
// through a key value gives the same slot bytes, and the bytes of either read back the same
// value through the other, in both character sets. Keys are built from rows; a byte that
// differs here would corrupt an index silently.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <typeinfo>
#include <memory>
#include <vector>

#include "engine/base/kdbrow.h"
#include "tests/engine/storage/indexpage_helpers.h"
#include "tests/engine/storage/services_fake.h"

namespace kdb::testing {
namespace {

struct SlotCase {
  const char* Name;
  int32_t DataType;
  int32_t SubType;
  int32_t Length;
  int32_t Scale;
  std::function<void(TKDBValue&)> Write;
};

const std::vector<SlotCase>& Cases() {
  static const std::vector<SlotCase> cases = {
      {"Varying", DataTypeCharacter, SubTypeVarying, 10, 0,
       [](TKDBValue& v) { v.WriteAsString(u"Ann\u00e9"); }},
      {"VaryingCut", DataTypeCharacter, SubTypeVarying, 4, 0,
       [](TKDBValue& v) { v.WriteAsString(u"abcdefg"); }},
      {"VaryingEmpty", DataTypeCharacter, SubTypeVarying, 4, 0, [](TKDBValue& v) { v.WriteAsString(u""); }},
      {"Fixed", DataTypeCharacter, SubTypeFixed, 4, 0, [](TKDBValue& v) { v.WriteAsString(u"AB"); }},
      {"Guid", DataTypeCharacter, SubTypeGUID, 38, 0,
       [](TKDBValue& v) { v.WriteAsString(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"); }},
      {"VaryingBytes", DataTypeBytes, SubTypeVarying, 4, 0,
       [](TKDBValue& v) {
         v.WriteAsBytes({1, 0, 2});
       }},
      {"FixedBytes", DataTypeBytes, SubTypeFixed, 3, 0, [](TKDBValue& v) { v.WriteAsBytes({9}); }},
      {"Boolean", DataTypeBoolean, 0, 0, 0, [](TKDBValue& v) { v.WriteAsBoolean(true); }},
      {"SmallInt", DataTypeSmallInt, 0, 0, 0, [](TKDBValue& v) { v.WriteAsSmallInt(-2); }},
      {"Integer", DataTypeInteger, 0, 0, 0, [](TKDBValue& v) { v.WriteAsInteger(0x01020304); }},
      {"BigInt", DataTypeBigInt, 0, 0, 0, [](TKDBValue& v) { v.WriteAsLargeInt(-5000000000LL); }},
      {"Float", DataTypeFloat, 0, 0, 0, [](TKDBValue& v) { v.WriteAsDouble(1.5); }},
      {"Decimal", DataTypeDecimal, 0, 0, 2, [](TKDBValue& v) { v.WriteAsString(u"12.34"); }},
      {"Date", DataTypeDate, 0, 0, 0, [](TKDBValue& v) { v.WriteAsDate(739000); }},
      {"Time", DataTypeTime, 0, 0, 0, [](TKDBValue& v) { v.WriteAsTime(3723000); }},
      {"TimeStamp", DataTypeTimeStamp, 0, 0, 0, [](TKDBValue& v) { v.WriteAsTimeStamp(86400001); }},
      {"Null", DataTypeInteger, 0, 0, 0, [](TKDBValue& v) { v.WriteNull(true); }},
  };
  return cases;
}

class SlotCodec : public IndexPageTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  SlotCodec() : IndexPageTest(GetParam()) {}
};

TEST_P(SlotCodec, RowsAndKeysShareEveryTypesSlotBytes) {
  int32_t characterSet = GetParam();
  std::vector<TKDBColumn*> columns;
  std::vector<TKDBIndex*> indexes;
  for (const SlotCase& test : Cases()) {
    KString name = FromUtf8(test.Name);
    columns.push_back(Table->AddColumn(name, test.DataType, test.SubType, test.Length, test.Scale));
    indexes.push_back(Table->AddIndex(u"By" + name, IndexTypeIndex, {name}));
  }
  // Rows as the table manager will bind them: the session's evaluator, no BLOB columns here.
  FakeTableManagerServices services;
  TKDBMemoryStream buffer(characterSet);
  buffer.WriteSize(Table->ReadColumns()->ReadRowsetRowSize());
  TKDBRowValues row(characterSet, *Table->ReadColumns(), false);
  row.Bind(&buffer, nullptr, &services.ReadComputedColumnEvaluator());
  row.WriteRaiseTruncationErrors(false);  // keys cut long values silently; so must the row here
  row.Clear();

  for (size_t index = 0; index < Cases().size(); ++index) {
    const SlotCase& test = Cases()[index];
    SCOPED_TRACE(std::string(test.Name) + " in character set " + std::to_string(characterSet));
    TKDBColumn& column = *columns[index];
    int32_t slotSize = column.ReadIndexSize();
    ASSERT_EQ(slotSize, column.ReadSize() + 1);
    Use(indexes[index]);
    auto page = NewPage();
    TKDBIndexKey key(characterSet, indexes[index]);
    key.WriteIndexPage(page.get());
    key.First();

    TKDBRowValue& rowValue = *row.GetValue(column.ReadPosition());
    TKDBValue& keyValue = *key.ReadItems(0);
    rowValue.WriteNull(false);
    keyValue.WriteNull(false);
    test.Write(rowValue);
    test.Write(keyValue);
    uint8_t* rowSlot = buffer.ReadMemory() + column.ReadRowOffset();
    uint8_t* keySlot = page->ReadBufferStream().ReadMemory() + key.ReadPageOffset();
    EXPECT_EQ(std::vector<uint8_t>(rowSlot, rowSlot + slotSize),
              std::vector<uint8_t>(keySlot, keySlot + slotSize));

    // Each side reads what the other wrote.
    KString written = rowValue.ReadAsString();
    std::vector<uint8_t> rowBytes(rowSlot, rowSlot + slotSize);
    std::copy(keySlot, keySlot + slotSize, rowSlot);
    std::copy(rowBytes.begin(), rowBytes.end(), keySlot);
    row.Reset();
    EXPECT_EQ(rowValue.ReadAsString(), written);
    EXPECT_EQ(keyValue.ReadAsString(), written);
    EXPECT_EQ(rowValue.ReadNull(), keyValue.ReadNull());
    EXPECT_EQ(rowValue.Compare(keyValue, 0, false, 0), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(CharacterSets, SlotCodec, ::testing::Values(CharacterSetAnsi, CharacterSetUnicode),
                         [](const ::testing::TestParamInfo<int32_t>& Info) {
                           return Info.param == CharacterSetAnsi ? std::string("Ansi")
                                                                 : std::string("Unicode");
                         });

// A key of one integer column built from a row's value is written straight from the row's slot;
// the page must hold byte for byte what the value-by-value copy of the same numbers writes, for
// each width, both signs, the limits and NULL, in unique and non-unique pages.
TEST_F(IndexPageTest, KeysFromRowIntegersFillThePageAsTheGeneralCopyDoes) {
  struct WidthCase {
    const char* Name;
    int32_t DataType;
    int64_t Low, High;
  };
  const WidthCase widths[] = {
      {"SmallInt", DataTypeSmallInt, INT16_MIN, INT16_MAX},
      {"Integer", DataTypeInteger, INT32_MIN, INT32_MAX},
      {"BigInt", DataTypeBigInt, INT64_MIN, INT64_MAX},
  };
  for (const WidthCase& width : widths) {
    Table->AddColumn(FromUtf8(width.Name), width.DataType);
    for (int32_t type : {IndexTypeIndex, IndexTypeUnique}) {
      const KString column = FromUtf8(width.Name);
      TKDBIndex* index = Use(Table->AddIndex(column + (type == IndexTypeUnique ? u"U" : u"N"), type, {column}));
      SCOPED_TRACE(std::string(width.Name) + (type == IndexTypeUnique ? " unique" : " non-unique"));
      TKDBMemoryStream buffer(CharacterSetAnsi);
      buffer.WriteSize(Table->ReadColumns()->ReadRowsetRowSize());
      TKDBRowValues row(CharacterSetAnsi, *Table->ReadColumns(), false);
      row.Bind(&buffer, nullptr, nullptr);
      TKDBRowValue& rowValue =
          *row.GetValue(static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(column, true))->ReadPosition());
      ASSERT_EQ(typeid(rowValue), typeid(TKDBStaticRowValue));
      TKDBIndexKeyValues fromRow(CharacterSetAnsi, index);
      fromRow.Add(&rowValue);
      TKDBContainedIndexKeyValues copied(CharacterSetAnsi, index);

      auto direct = NewPage();
      auto general = NewPage();
      // Out of order, so that entries also open room between others; nullopt is NULL.
      const std::optional<int64_t> numbers[] = {0, std::nullopt, width.High, -1, width.Low, 1, width.High - 1};
      int32_t rowID = 0;
      for (const std::optional<int64_t>& number : numbers) {
        ++rowID;
        row.Clear();
        copied.Clear();
        if (number) {
          rowValue.WriteAsLargeInt(*number);
          copied.ReadItems(0)->WriteAsLargeInt(*number);
        }
        fromRow.WriteRowID(rowID);
        static_cast<TKDBKeyValues&>(copied).WriteRowID(rowID);
        direct->InsertKey(fromRow, 100 + rowID, *KeyOn(*direct));
        general->InsertKey(copied, 100 + rowID, *KeyOn(*general));
      }
      EXPECT_EQ(direct->ReadKeyCount(), static_cast<int32_t>(std::size(numbers)));
      EXPECT_EQ(PageBytes(*direct), PageBytes(*general));
    }
  }
}

TEST_F(IndexPageTest, ADamagedRowSlotRaisesTheCorruptDataErrorInsteadOfReadingPastIt) {
  auto* code = static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(u"Code", true));
  TKDBMemoryStream buffer(CharacterSetAnsi);
  buffer.WriteSize(Table->ReadColumns()->ReadRowsetRowSize());
  TKDBRowValues row(CharacterSetAnsi, *Table->ReadColumns(), false);
  row.Bind(&buffer, nullptr, nullptr);
  row.Clear();
  uint8_t* slot = buffer.ReadMemory() + code->ReadRowOffset();
  slot[0] = 1;
  slot[1] = 11;  // a Word count above VARCHAR(10)
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { row.GetValue(code->ReadPosition())->ReadAsString(); }, &message), 601);
  EXPECT_EQ(message, u"The column Code is corrupt (The stored value is longer than the column)");
  // A large object needs the BLOB access its row was not given: refused, not dereferenced.
  TKDBColumn* body = static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(u"Body", true));
  TKDBRowValue& notes = *row.GetValue(body->ReadPosition());
  notes.WriteBlobBlockNumber(3);
  notes.WriteBlobSize(2);
  notes.WriteNull(false);
  row.Reset();
  EXPECT_THROW(notes.ReadAsString(), EInvalidOperation);
}

}  // namespace
}  // namespace kdb::testing
