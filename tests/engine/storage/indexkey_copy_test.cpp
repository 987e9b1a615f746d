// Copies between held keys: a key copied from another key of its own index takes the stored
// bytes whole, and must then read exactly as a copy value by value through the general
// assignment reads, whatever the target held before (longer text, NULL, other numbers) and
// whatever the source holds; a key of another index is copied value by value.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "tests/engine/storage/indexpage_helpers.h"

namespace kdb::testing {
namespace {

class HeldKeyCopy : public IndexPageTest {
 protected:
  HeldKeyCopy() {
    Table->AddColumn(u"Big", DataTypeBigInt);
    Table->AddColumn(u"Real", DataTypeFloat);
    Table->AddColumn(u"Money", DataTypeDecimal, 0, 0, 4);
    Table->AddColumn(u"Flag", DataTypeBoolean);
    Table->AddColumn(u"Fix", DataTypeCharacter, SubTypeFixed, 4);
    Table->AddColumn(u"Raw", DataTypeBytes, SubTypeVarying, 6);
  }

  // Sample Which of a column's type: 0 NULL; texts of several lengths, numbers of both signs,
  // written as text and converted to the column's type.
  static void WriteSample(TKDBValue& Value, int32_t DataType, int32_t Which) {
    static const std::map<int32_t, std::array<const char*, 4>> samples = {
        {DataTypeCharacter, {"abcdef", "ab", "", "B  "}},
        {DataTypeBigInt, {"-2199023255552", "0", "1099511627776", "5"}},
        {DataTypeFloat, {"-1.25", "0", "2.5", "-3.75"}},
        {DataTypeDecimal, {"-1.2345", "0", "1.2345", "2.469"}},
        {DataTypeBoolean, {"TRUE", "FALSE", "TRUE", "FALSE"}},
        {DataTypeInteger, {"-14", "0", "7", "123456"}},
    };
    if (Which == 0) {
      Value.WriteNull(true);
      return;
    }
    if (DataType == DataTypeBytes) {
      const std::string bytes(static_cast<size_t>(6 - Which), 'x');
      Value.WriteAsBytes(TKDBBytes(bytes.begin(), bytes.end()));
      return;
    }
    Value.WriteAsAnsiString(samples.at(DataType)[static_cast<size_t>(Which - 1)]);
  }

  std::unique_ptr<TKDBContainedIndexKeyValues> Key(TKDBIndex* Index, int32_t Which, int32_t RowID) {
    auto key = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetAnsi, Index);
    for (int32_t position = 0; position < key->ReadCount(); ++position)
      WriteSample(*key->ReadItems(position), TypeOf(Index, position), Which);
    key->WriteRowID(RowID);
    return key;
  }

  static int32_t TypeOf(TKDBIndex* Index, int32_t Position) {
    return Index->ReadIndexColumns()->GetIndexColumn(Position)->FindSourceColumn()->ReadDataType();
  }

  static constexpr int32_t SampleCount = 5;
};

TEST_F(HeldKeyCopy, ReadsAsTheValueByValueCopyWhateverEitherSideHeld) {
  TKDBIndex* index =
      Table->AddIndex(u"Every", IndexTypeIndex, {u"Num", u"Code", u"Big", u"Real", u"Money", u"Flag", u"Fix", u"Raw"});
  TKDBIndex* other = Table->AddIndex(u"Other", IndexTypeIndex, {u"Num", u"Code", u"Big"});
  for (int32_t before = 0; before < SampleCount; ++before)
    for (int32_t after = 0; after < SampleCount; ++after)
      for (TKDBIndex* sourceIndex : {index, other}) {
        const std::string what = "sample " + std::to_string(before) + " then " + std::to_string(after) +
                                 (sourceIndex == other ? " from another index" : "");
        auto source = Key(sourceIndex, after, 40 + after);
        auto copied = Key(index, before, 1);
        auto expected = Key(index, before, 1);
        copied->Assign(*source);
        TKDBValues& expectedList = *expected;
        expectedList.SetCount(source->ReadCount());
        for (int32_t position = 0; position < source->ReadCount(); ++position)
          expected->ReadItems(position)->TKDBValue::Assign(*source->ReadItems(position));
        ASSERT_EQ(copied->ReadCount(), source->ReadCount()) << what;
        EXPECT_EQ(copied->ReadRowID(), 40 + after) << what;
        for (int32_t position = 0; position < copied->ReadCount(); ++position) {
          TKDBValue& got = *copied->ReadItems(position);
          TKDBValue& want = *expected->ReadItems(position);
          EXPECT_EQ(got.ReadNull(), want.ReadNull()) << what << ", position " << position;
          EXPECT_EQ(got.ReadEmpty(), want.ReadEmpty()) << what << ", position " << position;
          if (!want.ReadNull()) {
            EXPECT_EQ(got.ReadAsString(), want.ReadAsString()) << what << ", position " << position;
          }
        }
        EXPECT_EQ(copied->Compare(*expected, 0, false), 0) << what;
      }
}

}  // namespace
}  // namespace kdb::testing
