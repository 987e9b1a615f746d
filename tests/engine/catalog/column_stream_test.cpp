// The stored forms of columns: the full form field by field and by catalog version, the CRC
// form that enters the table's structure checksum, copies and comparisons.
#include <gtest/gtest.h>

#include "column_fixture.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Saves one known column and compares the bytes with a hand-written record, then feeds such
// records back to Load. NewColumn sets the values through the setters and FullForm spells out the
// same values as stored, so a change to one needs the matching change in the other. The layout
// follows the version of Catalog, which has to be set before a save or load. The CRC form, Assign
// and Compare are tested on the same kind of column.
class ColumnStreamTest : public CatalogTest {
 protected:
  // A column Name of the table's list, not added: VARCHAR(20), NOT NULL with its own error,
  // a default, compressed nothing, with an origin.
  std::unique_ptr<TKDBColumn> NewColumn(KStringView Name) {
    std::unique_ptr<TKDBColumn> column = Table->Columns.GetNewObjectAs<TKDBColumn>();
    column->WriteID(9);
    column->WriteName(Name);
    column->WriteDataType(DataTypeCharacter);
    column->WriteLength(20);
    column->WriteCollation(3);
    column->WriteRequired(true);
    column->WriteErrorCode(55);
    column->WriteErrorMessage(u"E");
    // The flag has to go on first: it brings the default expression into being, and
    // ReadDefaultExpr gives null while the flag is off.
    column->WriteDefaulted(true);
    column->ReadDefaultExpr()->WriteExpression(u"'x'");
    column->WriteOrigin(u"S.T.C");
    return column;
  }

  std::vector<uint8_t> Saved(TKDBColumn& Column, bool CRCOnly) {
    TKDBMemoryStream stream(CharacterSetAnsi);
    Column.Save(stream, CRCOnly);
    return StreamBytes(stream);
  }

  // The full form of NewColumn("N") as a catalog of Version stores it.
  static Bytes FullForm(Currency Version) {
    Bytes bytes(CharacterSetAnsi);
    bytes.Int(9).Str("N").Str("").Bool(false).Bool(false);
    // Type, subtype, length, size, scale, collation and NOT NULL. NewColumn does not set the size
    // of 22: the column derives it from the length of 20.
    bytes.Int(DataTypeCharacter).Int(0).Int(20).Int(22).Int(0).Int(3).Bool(true);
    if (Version >= Currency::FromRaw(20400)) bytes.Int(55).Str("E");
    // The generated flag. The bound is exclusive, so 10100 stores it and 10000 does not.
    if (Version > Currency::FromRaw(10000)) bytes.Bool(false);
    bytes.Bool(false).Bool(false).Int(0).Int(1);
    bytes.Bool(false).Bool(true).Str("'x'").Int(0).Str("S.T.C");
    if (Version >= Currency::FromRaw(10700)) bytes.Bool(false).Bool(false);
    return bytes;
  }
};

}  // namespace

TEST_F(ColumnStreamTest, FullFormFieldByFieldByVersion) {
  std::unique_ptr<TKDBColumn> column = NewColumn(u"N");
  // Both sides of each bound in FullForm: 20400 and 20300 for the error fields, 10700 and 10600
  // for the closing flags, 10100 and 10000 for the generated flag.
  for (int64_t raw : {20500, 20400, 20300, 10700, 10600, 10100, 10000}) {
    Catalog.WriteVersion(Currency::FromRaw(raw));
    EXPECT_EQ(Saved(*column, false), FullForm(Currency::FromRaw(raw)).Get()) << "version " << raw;
  }
}

TEST_F(ColumnStreamTest, OlderCatalogsLoadWithoutTheLaterFields) {
  std::unique_ptr<TKDBColumn> column = NewColumn(u"Other");
  // The stored record is not generated, so Load has to clear this flag and drop the expression
  // with it.
  column->WriteGenerated(true);
  column->ReadGenerateExpr()->WriteExpression(u"1");

  Catalog.WriteVersion(Currency::FromRaw(20300));
  // The record has no field for this value, so 77 survives only if Load skips it; reading one
  // anyway would also shift the fields that follow.
  column->WriteErrorCode(77);
  column->Load(*FullForm(Currency::FromRaw(20300)).Stream());
  EXPECT_EQ(column->ReadErrorCode(), 77) << "a 2.03 catalog stores no error code";
  EXPECT_FALSE(column->ReadGenerated());
  EXPECT_EQ(column->ReadGenerateExpr(), nullptr);

  Catalog.WriteVersion(Currency::FromRaw(10000));
  std::unique_ptr<TKDBColumn> fresh = NewColumn(u"Fresh");
  fresh->Load(*FullForm(Currency::FromRaw(10000)).Stream());
  EXPECT_FALSE(fresh->ReadGenerated()) << "1.00 has no generated flag";
  EXPECT_EQ(fresh->ReadName(), u"N");
  EXPECT_EQ(fresh->ReadSize(), 22);
  EXPECT_TRUE(fresh->ReadDefaulted());
  EXPECT_EQ(fresh->ReadDefaultExpr()->ReadExpression(), u"'x'");
  EXPECT_EQ(fresh->ReadOrigin(), u"S.T.C");
}

TEST_F(ColumnStreamTest, RoundTripKeepsEveryStoredField) {
  std::unique_ptr<TKDBColumn> column = NewColumn(u"N");
  column->WriteDefaulted(false);
  column->WriteComputed(true);
  column->ReadComputeExpr()->WriteExpression(u"A || B");
  column->WriteIdentity(true);
  column->WriteDefaultIdentity(true);
  column->WriteSeedValue(7);
  column->WriteIncrementValue(3);
  column->WriteDescription(u"about N");
  TKDBMemoryStream stream(CharacterSetAnsi);
  column->Save(stream, false);
  // Save leaves the position behind the last byte written, and Load reads from the current
  // position.
  stream.WritePosition(0);

  std::unique_ptr<TKDBConfigObject> item = Table->Columns.GetNewObject();
  auto& loaded = static_cast<TKDBColumn&>(*item);
  loaded.Load(stream);
  EXPECT_TRUE(loaded.Compare(column.get(), true));
  EXPECT_EQ(loaded.ReadComputeExpr()->ReadExpression(), u"A || B");
  EXPECT_EQ(loaded.ReadDefaultExpr(), nullptr);
  EXPECT_EQ(loaded.ReadDescription(), u"about N");
  EXPECT_EQ(loaded.ReadCollation(), 3);
  // Load must use up exactly what Save wrote. In a list the records follow one another, so a byte
  // too few or too many would misplace the next column.
  EXPECT_EQ(stream.RemainingSize(), 0);
}

TEST_F(ColumnStreamTest, DamagedRecordsAreRefused) {
  std::unique_ptr<TKDBColumn> column = NewColumn(u"N");
  std::vector<uint8_t> full = FullForm(KDBCatalogVersion).Get();
  // Near the start, further in, and one byte short of a whole record: even a single missing byte
  // has to raise error 100.
  for (size_t cut : {size_t{5}, size_t{30}, full.size() - 1}) {
    TKDBMemoryStream stream(CharacterSetAnsi);
    stream.Write(full.data(), static_cast<int32_t>(cut));
    stream.WritePosition(0);
    EXPECT_EQ(ErrorCodeOf([&] { column->Load(stream); }), 100) << "cut at " << cut;
  }
  Bytes negative(CharacterSetAnsi);
  negative.Int(9).Str("N").Str("").Bool(false).Bool(false).Int(DataTypeCharacter).Int(0).Int(20).Int(-4);
  RaisedError error = ErrorOf([&] { column->Load(*negative.Stream()); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("truncated or corrupt"), std::string::npos) << error.Message;
}

TEST_F(ColumnStreamTest, CRCFormHoldsOnlyTheStructure) {
  std::unique_ptr<TKDBColumn> column = NewColumn(u"N");
  // Name, type, subtype, length, size and scale with a few flags. NOT NULL and the default are
  // both on in NewColumn, so a true among the expected flags would mean that one of them had
  // slipped into the checksum.
  Bytes expected(CharacterSetAnsi);
  expected.Str("N")
      .Bool(false)
      .Int(DataTypeCharacter)
      .Int(0)
      .Int(20)
      .Int(22)
      .Int(0)
      .Bool(false)
      .Bool(false)
      .Int(0);
  EXPECT_EQ(Saved(*column, true), expected.Get());

  // The five setters that follow touch only fields outside the CRC form, so the checksum must
  // hold. The length is inside it, and 21 in place of 20 must change it.
  uint32_t crc = column->ReadCRC32();
  column->WriteCollation(7);
  column->WriteRequired(false);
  column->WriteDefaulted(false);
  column->WriteDescription(u"changed");
  column->WriteOrigin(u"");
  EXPECT_EQ(column->ReadCRC32(), crc) << "collation, NOT NULL, defaults, description and origin do not count";
  column->WriteLength(21);
  EXPECT_NE(column->ReadCRC32(), crc);
}

TEST_F(ColumnStreamTest, AssignCopiesTheDefinitionButNotTheRunTimeState) {
  std::unique_ptr<TKDBColumn> source = NewColumn(u"N");
  // Non-zero, so that the zeros read from the copy below show that Assign left these three behind.
  source->WriteOriginPosition(4);
  source->WriteOldPosition(2);
  source->WriteLastValue(99);
  std::unique_ptr<TKDBConfigObject> item = Table->Columns.GetNewObject();
  auto& copy = static_cast<TKDBColumn&>(*item);
  // Gives the target a compute expression and reference lists of its own, which Assign has to
  // remove because the source is not computed.
  copy.WriteComputed(true);
  copy.Assign(source.get(), false);
  EXPECT_TRUE(copy.Compare(source.get(), true));
  EXPECT_FALSE(copy.ReadComputed());
  EXPECT_EQ(copy.ReadComputeExpr(), nullptr);
  EXPECT_EQ(copy.ReadReferencedColumns(), nullptr);
  EXPECT_EQ(copy.ReadDefaultExpr()->ReadExpression(), u"'x'");
  EXPECT_EQ(copy.ReadOrigin(), u"S.T.C");
  EXPECT_EQ(copy.ReadOriginPosition(), 0);
  EXPECT_EQ(copy.ReadOldPosition(), 0);
  EXPECT_EQ(copy.ReadLastValue(), 0);

  copy.WriteOrigin(u"Elsewhere");
  EXPECT_TRUE(copy.Compare(source.get(), true)) << "the origin is not compared";
  // Differs from 'x' in case and trailing blanks only; the case is ignored even inside the quoted
  // literal.
  copy.ReadDefaultExpr()->WriteExpression(u"'X'  ");
  EXPECT_TRUE(copy.Compare(source.get(), true)) << "expressions compare without case and trailing blanks";
  copy.WriteErrorMessage(u"e");
  EXPECT_FALSE(copy.Compare(source.get(), true)) << "the error message compares exactly";
}

TEST_F(ColumnStreamTest, AStoredListWhoseRowCannotExistIsRefused) {
  // Writes one INTEGER column in the layout with the error fields and closing flags, taking the
  // size as given.
  auto record = [](Bytes& Into, int32_t ID, const std::string& Name, int32_t Size) {
    Into.Int(ID).Str(Name).Str("").Bool(false).Bool(false);
    Into.Int(DataTypeInteger).Int(0).Int(0).Int(Size).Int(0).Int(0).Bool(false).Int(0).Str("");
    Into.Bool(false)
        .Bool(false)
        .Bool(false)
        .Int(0)
        .Int(1)
        .Bool(false)
        .Bool(false)
        .Int(0)
        .Str("")
        .Bool(false)
        .Bool(false);
  };
  Bytes stored(CharacterSetAnsi);
  stored.Int(2);
  // Each size alone is under the limit of 2147483646. Together they make 4000000000, which does
  // not even fit a signed 32-bit integer, so a sum that wrapped around could miss the excess.
  record(stored, 20, "Huge1", 2000000000);
  record(stored, 21, "Huge2", 2000000000);
  TKDBColumns columns(&Config, &Catalog);
  RaisedError error = ErrorOf([&] { columns.Load(*stored.Stream()); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("The row size is above the maximum of 2147483646"), std::string::npos)
      << error.Message;
}
