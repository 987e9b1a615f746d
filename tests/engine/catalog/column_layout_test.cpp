// Column sizes by type and character set, the data-type rules of the setters, and the row
// layout the column list builds: offsets, row size, the column selections, and what rows and
// cursors read through the row interfaces.
#include <gtest/gtest.h>

#include "column_fixture.h"
#include "engine/base/kdbcursor_columns.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Each test starts with T holding just its row-identifier column. That integer takes 5 bytes after
// the 17-byte row header, so the first stored column a test adds begins at offset 22.
class ColumnLayoutTest : public CatalogTest {};

class UnicodeColumnTest : public CatalogTest {
 protected:
  // The character set goes in through the base constructor, so the configuration already has it
  // when the first column is created and sized.
  UnicodeColumnTest() : CatalogTest(CharacterSetUnicode) {}
};

// One data type with the sizes expected of it. A length of 0 leaves the length unset, for types
// whose size does not depend on one.
struct SizeCase {
  const char* name;
  int32_t dataType;
  int32_t subType;
  int32_t length;
  int32_t ansiSize;
  int32_t unicodeSize;
  // One byte more than ansiSize, except for large objects, which take 9 bytes in a row whatever
  // their length: BLOB(100) has size 100 but rowset size 9.
  int32_t rowsetSize;  // ANSI
};

// Varying types add 2 bytes to their data, and Unicode doubles the characters but not those 2
// bytes: VARCHAR(20) is 20 + 2 = 22 in ANSI and 40 + 2 = 42 in Unicode. Byte types keep one size
// in both.
const SizeCase SizeCases[] = {
    {"VARCHAR(20)", DataTypeCharacter, SubTypeVarying, 20, 22, 42, 23},
    {"CHAR(20)", DataTypeCharacter, SubTypeFixed, 20, 20, 40, 21},
    {"GUID", DataTypeCharacter, SubTypeGUID, 0, 38, 76, 39},
    {"VARBYTE(10)", DataTypeBytes, SubTypeVarying, 10, 12, 12, 13},
    {"BYTE(10)", DataTypeBytes, SubTypeFixed, 10, 10, 10, 11},
    {"byte GUID", DataTypeBytes, SubTypeGUID, 0, 16, 16, 17},
    {"BLOB", DataTypeLargeObject, 0, 100, 100, 100, 9},
    {"CLOB", DataTypeLargeObject, SubTypeCLOB, 100, 100, 200, 9},
    {"BOOLEAN", DataTypeBoolean, 0, 0, 1, 1, 2},
    {"SMALLINT", DataTypeSmallInt, 0, 0, 2, 2, 3},
    {"INTEGER", DataTypeInteger, 0, 0, 4, 4, 5},
    {"DATE", DataTypeDate, 0, 0, 4, 4, 5},
    {"TIME", DataTypeTime, 0, 0, 4, 4, 5},
    {"INTERVAL YEAR", DataTypeYearMonthInterval, 4, 0, 4, 4, 5},
    {"BIGINT", DataTypeBigInt, 0, 0, 8, 8, 9},
    {"FLOAT", DataTypeFloat, 0, 0, 8, 8, 9},
    {"DECIMAL", DataTypeDecimal, 0, 0, 8, 8, 9},
    {"TIMESTAMP", DataTypeTimeStamp, 0, 0, 8, 8, 9},
    {"INTERVAL DAY", DataTypeDayTimeInterval, 128, 0, 8, 8, 9},
};

}  // namespace

TEST_F(ColumnLayoutTest, SizesFollowTypeLengthAndAnsiCharacters) {
  for (const SizeCase& c : SizeCases) {
    // The current count makes the names unique, starting at C1 because the row identifier is
    // already in the list.
    TKDBColumn* column =
        Table->AddColumn(FromUtf8(std::string("C") + std::to_string(Table->Columns.ReadCount())), c.dataType,
                         c.subType, c.length);
    EXPECT_EQ(column->ReadSize(), c.ansiSize) << c.name;
    EXPECT_EQ(column->ReadRowsetSize(), c.rowsetSize) << c.name;
    // Large objects follow this rule too, so a BLOB of length 100 gives 101 here although it takes
    // 9 bytes in the row.
    EXPECT_EQ(column->ReadIndexSize(), c.ansiSize + 1) << c.name << ": a key part is Size + 1 for every type";
  }
}

TEST_F(UnicodeColumnTest, CharactersTakeTwoBytes) {
  for (const SizeCase& c : SizeCases) {
    TKDBColumn* column =
        Table->AddColumn(FromUtf8(std::string("C") + std::to_string(Table->Columns.ReadCount())), c.dataType,
                         c.subType, c.length);
    EXPECT_EQ(column->ReadSize(), c.unicodeSize) << c.name;
  }
}

TEST_F(ColumnLayoutTest, SettersApplyTheDataTypeRules) {
  TKDBColumn* column = Table->AddColumn(u"A", DataTypeCharacter, SubTypeVarying, 20);
  // The collation is a single integer that carries the flags as bits beside the collation number,
  // so one write sets both.
  column->WriteCollation(1031 | CollationIgnoreCase);
  EXPECT_EQ(column->ReadCollation(), 1031 | CollationIgnoreCase);
  EXPECT_TRUE(column->ReadIgnoreCase());

  column->WriteSubType(99);
  EXPECT_EQ(column->ReadSubType(), SubTypeVarying) << "a subtype the type does not have is ignored";
  // Changing the subtype does not recompute the size, so the 20 + 2 of the varying type remains
  // until a length is written, even the same length. Code that sets both should write the subtype
  // first.
  column->WriteSubType(SubTypeFixed);
  EXPECT_EQ(column->ReadSize(), 22) << "the size waits for the next length";
  column->WriteLength(20);
  EXPECT_EQ(column->ReadSize(), 20);

  // A new data type resets what belonged to the old one: subtype, length and collation are
  // cleared, and the size becomes that of the new type at once.
  column->WriteDataType(DataTypeInteger);
  EXPECT_EQ(column->ReadSubType(), 0);
  EXPECT_EQ(column->ReadLength(), 0);
  EXPECT_EQ(column->ReadSize(), 4);
  EXPECT_EQ(column->ReadCollation(), 0) << "only character columns and CLOB keep a collation";
  column->WriteCollation(1031);
  EXPECT_EQ(column->ReadCollation(), 0);
  column->WriteIgnoreCase(true);
  EXPECT_EQ(column->ReadCollation(), 0) << "not even a flag";

  column->WriteDataType(DataTypeDecimal);
  column->WriteScale(2);
  // An unsuitable scale is ignored silently, unlike the negative length further down, which raises
  // ERangeError.
  column->WriteScale(5);
  EXPECT_EQ(column->ReadScale(), 2) << "a scale above 4 keeps the old one";
  // The scale of 2 does not survive the change of type, and with the length at 0 a large object
  // has size 0.
  column->WriteDataType(DataTypeLargeObject);
  EXPECT_EQ(column->ReadScale(), 0);
  EXPECT_EQ(column->ReadSize(), 0);
  EXPECT_THROW(column->WriteLength(-1), ERangeError);
  EXPECT_EQ(column->ReadDataTypeName(), u"BLOB");
}

TEST_F(ColumnLayoutTest, CollationFlagSettersMarkTheCatalogModifiedEvenWithoutAChange) {
  TKDBColumn* column = Table->AddColumn(u"A", DataTypeCharacter, SubTypeVarying, 20);
  column->WriteIgnoreAccent(true);
  column->WriteIgnoreKana(true);
  column->WriteIgnoreWidth(true);
  EXPECT_EQ(column->ReadCollation(), CollationIgnoreAccent | CollationIgnoreKana | CollationIgnoreWidth);
  column->WriteIgnoreAccent(false);
  EXPECT_FALSE(column->ReadIgnoreAccent());
  Catalog.WriteModified(false);
  // The flag is already clear, so the collation keeps its value, yet the catalog is marked.
  // Callers cannot take the mark as proof of a change.
  column->WriteIgnoreCase(false);
  EXPECT_TRUE(Catalog.ReadModified());
  Catalog.WriteModified(false);
  column->WriteCollation(column->ReadCollation());
  EXPECT_FALSE(Catalog.ReadModified()) << "the plain setter marks only a change";
}

TEST_F(ColumnLayoutTest, OffsetsFollowTheRowHeaderInListOrder) {
  Table->AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20);
  Table->AddColumn(u"Notes", DataTypeLargeObject, SubTypeCLOB);
  // The layout is a running sum of rowset sizes: the row identifier is at 17, Name at 17 + 5 = 22,
  // Notes at 22 + 23 = 45, and the row ends at 45 + 9 = 54.
  Table->Columns.Validate();
  EXPECT_EQ(Table->Columns.GetColumn(0)->ReadRowOffset(), 17);
  EXPECT_EQ(Table->Columns.GetColumn(1)->ReadRowOffset(), 22);
  EXPECT_EQ(Table->Columns.GetColumn(2)->ReadRowOffset(), 45);
  EXPECT_EQ(Table->Columns.ReadRowsetRowSize(), 54);
}

TEST_F(ColumnLayoutTest, ComputedColumnsTakeNoBytes) {
  // This list lacks even a row identifier, so its row is nothing but the 17-byte header.
  TKDBColumns empty(&Config, &Catalog);
  empty.BuildRowLayout();
  EXPECT_EQ(empty.ReadRowsetRowSize(), 17);

  Table->AddColumn(u"A", DataTypeInteger);
  TKDBColumn* computed = Table->AddColumn(u"B", DataTypeInteger);
  computed->WriteComputed(true);
  Table->AddColumn(u"C", DataTypeSmallInt);
  TKDBColumn* last = Table->AddColumn(u"D", DataTypeInteger);
  last->WriteComputed(true);
  // A fills 22 to 26 and C fills 27 to 29. The computed B and D get the offset reached so far
  // without advancing it.
  Table->Columns.Validate();
  EXPECT_EQ(Table->Columns.GetColumn(1)->ReadRowOffset(), 22);
  EXPECT_EQ(computed->ReadRowOffset(), 27);
  EXPECT_EQ(Table->Columns.GetColumn(3)->ReadRowOffset(), 27) << "shared with the next stored column";
  // The offset of a trailing computed column equals the row size, so it points past the last
  // stored byte. An offset therefore does not show that a column has data in the row.
  EXPECT_EQ(last->ReadRowOffset(), 30);
  EXPECT_EQ(Table->Columns.ReadRowsetRowSize(), 30);
}

TEST_F(ColumnLayoutTest, SelectionsHoldTheColumnsWithEachProperty) {
  TKDBColumn* blob = Table->AddColumn(u"Pic", DataTypeLargeObject);
  TKDBColumn* required = Table->AddColumn(u"Req", DataTypeInteger);
  required->WriteRequired(true);
  TKDBColumn* identity = Table->AddColumn(u"Ident", DataTypeInteger);
  identity->WriteIdentity(true);
  // Selections overlap: Ident is both an identity and a required column, as Comp below is both
  // computed and defaulted. Within a selection, columns keep list order.
  identity->WriteRequired(true);
  TKDBColumn* computed = Table->AddColumn(u"Comp", DataTypeInteger);
  computed->WriteComputed(true);
  computed->WriteDefaulted(true);
  TKDBColumn* generated = Table->AddColumn(u"Gen", DataTypeInteger);
  generated->WriteGenerated(true);
  Table->Columns.Validate();

  auto names = [](const TKDBSelectedColumns& Selection) {
    std::string text;
    for (int32_t index = 0; index < Selection.ReadCount(); ++index)
      text += (text.empty() ? "" : ",") + ToUtf8(Selection.GetColumn(index)->ReadName());
    return text;
  };
  EXPECT_EQ(names(Table->Columns.ReadBlobColumns()), "Pic");
  EXPECT_EQ(names(Table->Columns.ReadRequiredColumns()), "Req,Ident");
  EXPECT_EQ(names(Table->Columns.ReadIdentityColumns()), "Ident");
  EXPECT_EQ(names(Table->Columns.ReadComputedColumns()), "Comp");
  EXPECT_EQ(names(Table->Columns.ReadDefaultColumns()), "Comp");
  EXPECT_EQ(names(Table->Columns.ReadGeneratedColumns()), "Gen");
  EXPECT_TRUE(Table->Columns.ReadHasBlobColumns());

  // A column that leaves the list leaves every selection and the layout at once.
  Table->Columns.Remove(blob);
  // The list no longer owns the column after Remove, so the test takes it over and frees it at the
  // end.
  std::unique_ptr<TKDBConfigObject> removed(blob);
  EXPECT_FALSE(Table->Columns.ReadHasBlobColumns());
  // Req stood at 31 behind the 9 bytes of Pic and moves up to 22, with no call to Validate in
  // between.
  EXPECT_EQ(required->ReadRowOffset(), 22);
  // Req, Ident and Gen add 5 bytes each to the 22, giving 37, and the computed Comp adds none.
  EXPECT_EQ(Table->Columns.ReadRowsetRowSize(), 22 + 5 + 5 + 5);
}

TEST_F(ColumnLayoutTest, CursorsCopyTheLayoutThroughTheRowInterface) {
  TKDBColumn* a = Table->AddColumn(u"A", DataTypeCharacter, SubTypeVarying, 10);
  a->WriteDescription(u"first");
  TKDBColumn* b = Table->AddColumn(u"B", DataTypeLargeObject, SubTypeCLOB);
  b->WriteBlobCompression(6);
  Table->Columns.Validate();

  // The list is read through its base interface here, so the copy is built from what that
  // interface exposes.
  const TKDBRowLayout& layout = Table->Columns;
  TKDBCursorTableColumns copy(CharacterSetAnsi);
  copy.Assign(layout);
  ASSERT_EQ(copy.ReadCount(), 3);
  // The header, the row identifier, VARCHAR(10) as 10 + 2 + 1 = 13 and the CLOB as 9 make 44.
  EXPECT_EQ(copy.ReadRowsetRowSize(), 17 + 5 + 13 + 9);
  EXPECT_EQ(copy.GetTableColumn(1)->ReadName(), u"A");
  EXPECT_EQ(copy.GetTableColumn(1)->ReadDescription(), u"first");
  EXPECT_EQ(copy.GetTableColumn(1)->ReadRowOffset(), 22);
  EXPECT_EQ(copy.GetTableColumn(1)->ReadSize(), 12);
  EXPECT_EQ(copy.GetTableColumn(2)->ReadBlobCompression(), 6);
  EXPECT_TRUE(copy.GetTableColumn(0)->ReadHidden());
  EXPECT_EQ(copy.GetTableColumn(2)->ReadID(), b->ReadID());
  ASSERT_EQ(layout.ReadBlobColumns().ReadCount(), 1);
  // The position is the one in the full column list, although the column is entry 0 of this
  // selection.
  EXPECT_EQ(layout.ReadBlobColumns().GetColumn(0)->ReadPosition(), 2);
}

TEST_F(ColumnLayoutTest, ListAcceptsAtMost2048Columns) {
  EXPECT_EQ(Table->Columns.GetMaximumCount(), 2048);
  EXPECT_EQ(Table->Columns.GetTableName(), u"TableColumns");
  // Receives the table definition from BuildTable and keeps it as strings, so columns and indexes
  // can be compared as text.
  RecordedTable shape(CharacterSetAnsi);
  Table->Columns.BuildTable(shape);
  // Stops the test on a different count, because the checks below index up to entry 23.
  ASSERT_EQ(shape.Columns.size(), 24u);
  EXPECT_EQ(shape.Columns[0], "TableName 1(80) ci");
  EXPECT_EQ(shape.Columns[2], "Description 3/150");
  EXPECT_EQ(shape.Columns[13], "GeneratedWhen 1(15) ci");
  EXPECT_EQ(shape.Columns[23], "DropSQL 3/150 ci");
  EXPECT_EQ(shape.Indexes, (std::vector<std::string>{"TableName@1", "Name@2"}));
}
