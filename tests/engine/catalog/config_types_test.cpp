// Data types and collations lists of the configuration, and the shapes of the system
// information tables the lists describe.
#include <gtest/gtest.h>

#include "catalog_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// The local pointer owns the type until Add takes it over, so nothing leaks when one of the calls
// raises, as the test of a repeated name makes happen. The returned pointer is borrowed from the
// list.
TKDBDataType* AddDataType(TKDBConfig& Config, KStringView Name, int32_t DataType, int32_t SubType) {
  std::unique_ptr<TKDBDataType> type = Config.ReadDataTypes()->GetNewObjectAs<TKDBDataType>();
  type->WriteName(Name);
  type->WriteDataType(DataType);
  type->WriteSubType(SubType);
  return Config.ReadDataTypes()->Add(std::move(type));
}

// The id is written by hand because a collation's id is its own identifier, such as 1031, and not
// a number drawn from the configuration. Add returns the general object type here, hence the cast
// back.
TKDBCollation* AddCollation(TKDBConfig& Config, int32_t ID, KStringView Name, KStringView Description) {
  std::unique_ptr<TKDBConfigObject> item = Config.ReadCollations()->GetNewObject();
  item->WriteID(ID);
  item->WriteName(Name);
  item->WriteDescription(Description);
  return static_cast<TKDBCollation*>(Config.ReadCollations()->Add(std::move(item)));
}

}  // namespace

TEST(ConfigDataTypes, KeepIdZeroAndReportTheirBinarySize) {
  TKDBConfig config;
  // Taken before the types are added, so that the check below can show that adding three of them
  // did not move the counter.
  int32_t lastID = config.ReadLastID();
  TKDBDataType* varchar = AddDataType(config, u"VARCHAR", DataTypeCharacter, SubTypeVarying);
  TKDBDataType* timestamp = AddDataType(config, u"TIMESTAMP", DataTypeTimeStamp, 0);
  TKDBDataType* boolean = AddDataType(config, u"BOOLEAN", DataTypeBoolean, 0);
  EXPECT_EQ(varchar->ReadID(), 0) << "no id is drawn from the configuration";
  EXPECT_EQ(config.ReadLastID(), lastID);
  // A varying character type reports 0, while the timestamp and boolean types report their fixed
  // sizes of 8 and 1 bytes.
  EXPECT_EQ(varchar->ReadBinarySize(), 0);
  EXPECT_EQ(timestamp->ReadBinarySize(), 8);
  EXPECT_EQ(boolean->ReadBinarySize(), 1);
  EXPECT_EQ(config.ReadDataTypes()->GetDataType(1), timestamp);
  KString message;
  // The name clashes although it differs in case and the sub type is another one. The message
  // shows the spelling VARCHAR, not the varchar passed in here.
  EXPECT_EQ(ErrorCodeOf([&] { AddDataType(config, u"varchar", DataTypeCharacter, SubTypeFixed); }, &message),
            400);
  EXPECT_EQ(message, u"The data type VARCHAR already exists");
}

TEST(ConfigCollations, KeepTheirIdentifierAndAllowRepeatedNames) {
  TKDBConfig config;
  // An id of 0 is accepted like the others.
  AddCollation(config, 0, u"UNI", u"Code points");
  TKDBCollation* german = AddCollation(config, 1031, u"DEU", u"German");
  // Shares its name with the collation above but has another id. Unlike data types, collations
  // accept this, so a name alone does not identify one.
  AddCollation(config, 2055, u"DEU", u"German (Switzerland)");
  EXPECT_EQ(config.ReadCollations()->ReadCount(), 3);
  EXPECT_EQ(config.ReadCollations()->GetCollation(1)->ReadID(), 1031);
  // The search ignores case and returns the entry added first, 1031 and not 2055.
  EXPECT_EQ(config.ReadCollations()->FindByName(u"deu", true), german) << "the first of equal names";
  KString message;
  // Passing true asks for an error when the name is missing, here code 401.
  EXPECT_EQ(ErrorCodeOf([&] { config.ReadCollations()->FindByName(u"XYZ", true); }, &message), 401);
  EXPECT_EQ(message, u"The collation XYZ does not exist");
}

TEST(InformationTables, ShapesOfTheListsTables) {
  TKDBConfig config;
  // These three lists are made directly on the configuration. They stay empty, since BuildTable is
  // asked for the shape of the table and needs no items for that.
  TKDBSelectedConfigObjects selection(&config);
  TKDBConfigObjectsDifference difference(&config);
  TKDBDependencies dependencies(&config);
  // The list pointers are borrowed, so the lists above must outlive the cases.
  struct Case {
    TKDBConfigObjects* list;
    const char16_t* table;
    std::vector<std::string> columns;
    std::vector<std::string> indexes;
  };
  const Case cases[] = {
      {config.ReadDataTypes(),
       u"DataTypes",
       {"Name 1(80) ci", "Description 3/150", "BinarySize 6"},
       {"Name@1"}},
      {config.ReadCollations(), u"Collations", {"Name 1(80) ci", "Description 3/150"}, {"Name@1"}},
      {&selection,
       u"ConfigObjects",
       {"ParentName 1(80) ci", "ParentType 1(30) ci", "Name 1(80) ci", "Type 1(30) ci", "CreateSQL 3/150 ci",
        "PostCreateSQL 3/150 ci", "PreDropSQL 3/150 ci", "DropSQL 3/150 ci"},
       {"ParentName@1", "ParentType@2", "Name@3", "Type@4"}},
      {&difference,
       u"ConfigDifference",
       {"ParentName 1(80) ci", "ParentType 1(30) ci", "Name 1(80) ci", "Type 1(30) ci", "AlterSQL 3/150 ci"},
       {"ParentName@1", "ParentType@2", "Name@3", "Type@4"}},
      {&dependencies,
       u"Dependencies",
       {"ParentName 1(80) ci", "ParentType 1(15) ci", "Name 1(80) ci", "Type 1(15) ci",
        "DependentParentName 1(80) ci", "DependentParentType 1(15) ci", "DependentName 1(80) ci",
        "DependentType 1(80) ci"},
       {"ParentName@1", "ParentType@2", "Name@3", "Type@4", "DependentParentName@5", "DependentParentType@6",
        "DependentName@7", "DependentType@8"}},
  };
  // Each list must give the same columns and indexes in both character sets. The trace adds the
  // table name to failures, because all five lists run through the same checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.table));
    EXPECT_EQ(c.list->GetTableName(), c.table);
    for (int32_t characterSet : {CharacterSetAnsi, CharacterSetUnicode}) {
      // A new recorder for each build keeps the columns and indexes of one build out of the next.
      RecordedTable table(characterSet);
      c.list->BuildTable(table);
      // The blob block size is the one value that depends on the character set: it doubles from 64
      // for Ansi to 128 for Unicode, while the row, index and blob buffers keep their sizes.
      EXPECT_EQ(table.BlobBlockSize, characterSet == CharacterSetAnsi ? 64 : 128);
      EXPECT_EQ(table.RowBuffer, 4096);
      EXPECT_EQ(table.IndexBuffer, 8192);
      EXPECT_EQ(table.BlobBuffer, 4096);
      EXPECT_EQ(table.Columns, c.columns);
      EXPECT_EQ(table.Indexes, c.indexes);
    }
  }
}
