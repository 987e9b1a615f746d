// Column validation with its limits and error texts, the flags that exclude each other
// (generated and computed) and the system column.
#include <gtest/gtest.h>

#include <functional>

#include "column_fixture.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Puts columns into one state after another and checks how they are refused, mostly down to the
// full message. The table-driven tests go through ValidationOf, which makes a fresh column, lets
// the case's setup shape it and returns the message, so an empty string stands for a column that
// passed. The remaining tests work on columns loaded from bytes or held by Table, where a setter,
// Add or CheckSystemObject does the refusing, or one flag switches off another.
class ColumnValidateTest : public CatalogTest {
 protected:
  // A column C of the table's list (not added), shaped by Setup; the message Validate raises,
  // empty when it passes.
  std::string ValidationOf(const std::function<void(TKDBColumn&)>& Setup) {
    std::unique_ptr<TKDBConfigObject> item = Table->Columns.GetNewObject();
    auto& column = static_cast<TKDBColumn&>(*item);
    column.WriteName(u"C");
    // Runs outside ErrorOf: a setter that raises would fail the test instead of passing for a
    // message of Validate.
    Setup(column);
    RaisedError error = ErrorOf([&] { column.Validate(); });
    if (error.Code == 0) return {};
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(error.Code, 100) << error.Message;
    return error.Message;
  }
};

std::string InColumnC(const std::string& Reason) {
  return "There is an error in the metadata for the column C in the table T (" + Reason + ")";
}

// Makes a setup step that can be called on the spot or passed on; it captures the arguments by
// value, so it may outlive this call. A Length of 0 means leave the length alone, so a case that
// needs a length of 0 has to write it itself.
auto Typed(int32_t DataType, int32_t SubType = 0, int32_t Length = 0) {
  return [=](TKDBColumn& Column) {
    Column.WriteDataType(DataType);
    Column.WriteSubType(SubType);
    if (Length != 0) Column.WriteLength(Length);
  };
}

}  // namespace

TEST_F(ColumnValidateTest, LengthsOfCharacterAndByteColumnsLieIn1To1024) {
  struct Case {
    int32_t dataType;
    int32_t subType;
    int32_t length;
    std::string error;
  };
  // The edges 1 and 1024 pass, 0 and 1025 fail, spread over the fixed and varying subtypes of both
  // types. Large objects take no part in the range: a CLOB of 5000 and a BLOB of 0 pass.
  const Case cases[] = {
      {DataTypeCharacter, SubTypeFixed, 1, ""},
      {DataTypeCharacter, SubTypeVarying, 1024, ""},
      {DataTypeBytes, SubTypeFixed, 1, ""},
      {DataTypeBytes, SubTypeVarying, 1024, ""},
      {DataTypeCharacter, SubTypeFixed, 0, InColumnC("The size is below the minimum of 1")},
      {DataTypeCharacter, SubTypeVarying, 1025, InColumnC("The size is above the maximum of 1024")},
      {DataTypeBytes, SubTypeVarying, 0, InColumnC("The size is below the minimum of 1")},
      {DataTypeBytes, SubTypeFixed, 1025, InColumnC("The size is above the maximum of 1024")},
      {DataTypeLargeObject, SubTypeCLOB, 5000, ""},
      {DataTypeLargeObject, 0, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidationOf([&](TKDBColumn& Column) {
                Typed(c.dataType, c.subType)(Column);
                Column.WriteLength(c.length);
              }),
              c.error)
        << c.dataType << "/" << c.subType << " length " << c.length;
  }
}

TEST_F(ColumnValidateTest, TypesScalesAndCompressions) {
  struct Case {
    const char* what;
    std::function<void(TKDBColumn&)> setup;
    std::string error;
  };
  // A column whose type was not set is reported as Unknown. For large objects a compression of 9
  // still passes while 10 and -1 are refused; on an INTEGER even 1 is refused.
  const Case cases[] = {
      {"no type", [](TKDBColumn&) {}, InColumnC("The data type Unknown is invalid")},
      {"DECIMAL scale 4",
       [](TKDBColumn& Column) {
         Column.WriteDataType(DataTypeDecimal);
         Column.WriteScale(4);
       },
       ""},
      {"BLOB compression 9",
       [](TKDBColumn& Column) {
         Typed(DataTypeLargeObject)(Column);
         Column.WriteBlobCompression(9);
       },
       ""},
      {"BLOB compression 10",
       [](TKDBColumn& Column) {
         Typed(DataTypeLargeObject)(Column);
         Column.WriteBlobCompression(10);
       },
       InColumnC("The compression 10 is invalid")},
      {"CLOB compression -1",
       [](TKDBColumn& Column) {
         Typed(DataTypeLargeObject, SubTypeCLOB)(Column);
         Column.WriteBlobCompression(-1);
       },
       InColumnC("The compression -1 is invalid")},
      {"INTEGER compression 1",
       [](TKDBColumn& Column) {
         Typed(DataTypeInteger)(Column);
         Column.WriteBlobCompression(1);
       },
       InColumnC("The compression 1 is invalid")},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidationOf(c.setup), c.error) << c.what;
}

TEST_F(ColumnValidateTest, IdentityGeneratedAndDefaultCombinations) {
  struct Case {
    const char* what;
    std::function<void(TKDBColumn&)> setup;
    std::string error;
  };
  // These setters let the flags pile up and leave the refusal to Validate, unlike generated and
  // computed, where setting generated clears computed.
  const Case cases[] = {
      {"identity SMALLINT",
       [](TKDBColumn& Column) {
         Typed(DataTypeSmallInt)(Column);
         Column.WriteIdentity(true);
       },
       InColumnC("The data type SmallInt is invalid for an identity column")},
      {"identity INTEGER with a default",
       [](TKDBColumn& Column) {
         Typed(DataTypeInteger)(Column);
         Column.WriteIdentity(true);
         Column.WriteDefaulted(true);
       },
       InColumnC("Default expressions cannot be specified for identity columns")},
      {"generated identity",
       [](TKDBColumn& Column) {
         Typed(DataTypeInteger)(Column);
         Column.WriteIdentity(true);
         Column.WriteGenerated(true);
       },
       InColumnC("Identity columns cannot be also generated columns")},
      {"generated with a default",
       [](TKDBColumn& Column) {
         Typed(DataTypeInteger)(Column);
         Column.WriteGenerated(true);
         Column.WriteDefaulted(true);
       },
       InColumnC("Default expressions cannot be specified for generated columns")},
      {"computed with a default is not refused here",
       [](TKDBColumn& Column) {
         Typed(DataTypeInteger)(Column);
         Column.WriteComputed(true);
         Column.WriteDefaulted(true);
       },
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidationOf(c.setup), c.error) << c.what;
}

TEST_F(ColumnValidateTest, StoredValuesOutsideTheSettersAreRefused) {
  // A scale or type no setter accepts can only arrive from a stored catalog.
  std::unique_ptr<TKDBConfigObject> item = Table->Columns.GetNewObject();
  auto& column = static_cast<TKDBColumn&>(*item);
  Bytes stored(CharacterSetAnsi);
  stored.Int(7).Str("D").Str("").Bool(false).Bool(false);                      // base part
  stored.Int(DataTypeDecimal).Int(0).Int(0).Int(8).Int(5).Int(0).Bool(false);  // type, scale 5
  stored.Int(0).Str("").Bool(false).Bool(false).Bool(false).Int(0).Int(1);     // through identity
  stored.Bool(false).Bool(false).Int(0).Str("").Bool(false).Bool(false);
  // Load takes the scale of 5 as it stands, which the next check confirms; the maximum of 4 is
  // enforced when Validate runs.
  column.Load(*stored.Stream());
  EXPECT_EQ(column.ReadScale(), 5);
  RaisedError error = ErrorOf([&] { column.Validate(); });
  EXPECT_EQ(error.Message,
            "There is an error in the metadata for the column D in the table T (The scale is above the "
            "maximum of 4)");
}

TEST_F(ColumnValidateTest, AFailedAddLeavesTheListAsItWas) {
  // A refused column must leave no trace in either number: a row size that still included it would
  // no longer fit the columns in the list.
  int32_t count = Table->Columns.ReadCount();
  int32_t rowSize = Table->Columns.ReadRowsetRowSize();
  std::unique_ptr<TKDBConfigObject> item = Table->Columns.GetNewObject();
  // The name is fine but no data type is set, so the validation inside Add raises 100. The list
  // gets a plain pointer here, and the refused item stays with the unique_ptr.
  item->WriteName(u"Bad");
  EXPECT_EQ(ErrorCodeOf([&] { Table->Columns.Add(item.get()); }), 100);
  EXPECT_EQ(Table->Columns.ReadCount(), count);
  EXPECT_EQ(Table->Columns.ReadRowsetRowSize(), rowSize);
}

TEST_F(ColumnValidateTest, GeneratedAndComputedExcludeEachOther) {
  TKDBColumn* column = Table->AddColumn(u"A", DataTypeInteger);
  column->WriteComputed(true);
  ASSERT_NE(column->ReadComputeExpr(), nullptr);
  EXPECT_TRUE(column->ReadReadOnly()) << "a computed column is read-only";
  // Setting generated clears computed and swaps the expressions, while the lists of referenced
  // objects are kept because both kinds use them.
  column->WriteGenerated(true);
  EXPECT_FALSE(column->ReadComputed());
  EXPECT_EQ(column->ReadComputeExpr(), nullptr) << "the compute expression is freed";
  ASSERT_NE(column->ReadGenerateExpr(), nullptr);
  EXPECT_NE(column->ReadReferencedColumns(), nullptr) << "the reference lists stay for the generated one";
  EXPECT_TRUE(column->ReadReadOnly());
  // With neither flag left, the expression and the reference lists go as well.
  column->WriteGenerated(false);
  EXPECT_EQ(column->ReadGenerateExpr(), nullptr);
  EXPECT_EQ(column->ReadReferencedColumns(), nullptr);
  EXPECT_TRUE(column->ReadReadOnly()) << "switching off leaves ReadOnly as it is";

  // Defaults keep reference lists of their own, apart from those of generated and computed
  // columns, and they come and go with this flag.
  column->WriteDefaulted(true);
  EXPECT_NE(column->ReadDefaultExpr(), nullptr);
  EXPECT_NE(column->ReadReferencedDefaultColumns(), nullptr);
  column->WriteDefaulted(false);
  EXPECT_EQ(column->ReadDefaultExpr(), nullptr);
  EXPECT_EQ(column->ReadReferencedDefaultFunctions(), nullptr);
}

TEST_F(ColumnValidateTest, RestartingTheSequenceNeedsAnIdentityColumn) {
  TKDBColumn* plain = Table->AddColumn(u"A", DataTypeInteger);
  // The setter itself raises here, without waiting for Validate.
  EXPECT_EQ(
      ErrorOf([&] { plain->WriteAlterRestartIdentity(true); }).Message,
      "There is an error in the metadata for the column A in the table T (Only identity columns can have "
      "their sequence restarted)");
  TKDBColumn* identity = Table->AddColumn(u"B", DataTypeInteger);
  identity->WriteIdentity(true);
  // Cleared after the set-up, so that a mark found below could only come from the restart request.
  Catalog.WriteModified(false);
  identity->WriteAlterRestartIdentity(true);
  EXPECT_TRUE(identity->ReadAlterRestartIdentity());
  EXPECT_FALSE(Catalog.ReadModified()) << "a run-time request, not a definition change";
}

TEST_F(ColumnValidateTest, TheRowIdentifierIsASystemColumn) {
  // The first column of the fixture's table is the row identifier, under the name __RowID.
  TKDBColumn* rowID = Table->Columns.GetColumn(0);
  RaisedError error = ErrorOf([&] { rowID->CheckSystemObject(); });
  EXPECT_EQ(error.Code, 200);
  EXPECT_EQ(
      error.Message,
      "This operation cannot be performed on the system column __RowID in the table T or any privileges "
      "granted to it");
  // Close to the system name, but one character longer: a shared beginning must not make a column
  // a system one.
  TKDBColumn* other = Table->AddColumn(u"__rowid2", DataTypeInteger);
  EXPECT_EQ(ErrorCodeOf([&] { other->CheckSystemObject(); }), 0);
}
