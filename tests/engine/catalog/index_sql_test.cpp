// SQL text of indexes and their key columns, the ALTER texts of differences, and the stored
// and CRC forms of indexes by kind and catalog version.
#include <gtest/gtest.h>

#include "column_fixture.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Compares the SQL texts and stored bytes of indexes with expected values written out in full. The
// tests build an index, then either ask for its CREATE, DROP or ALTER text or save it to a memory
// stream and compare the bytes field by field. Two byte forms are covered: the stored one, which
// refers to columns by id and can be loaded again, and the CRC one, which uses names and leaves
// out details that must not count. The layout also depends on the kind of index and on the catalog
// version.
class IndexSQLTest : public CatalogTest {
 protected:
  IndexSQLTest() {
    Table->AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20)->WriteCollation(1031);
    Table->AddColumn(u"Score", DataTypeInteger);
    Table->AddColumn(u"Body", DataTypeLargeObject, SubTypeCLOB);
    Table->AddColumn(u"Kind", DataTypeCharacter, SubTypeFixed, 8);
  }

  std::vector<uint8_t> Saved(TKDBIndex& Index, bool CRCOnly) {
    TKDBMemoryStream stream(CharacterSetAnsi);
    Index.Save(stream, CRCOnly);
    return StreamBytes(stream);
  }

  // The base part of a stored index and its key columns as the test indexes have them.
  static void KeyColumn(Bytes& Into, int32_t KeyID, int32_t ColumnID, int32_t Collation, bool Descending) {
    Into.Int(KeyID).Bool(false).Bool(false).Int(ColumnID).Int(Collation).Bool(true).Bool(Descending);
  }
  TKDBColumn* Column(KStringView Name) {
    return static_cast<TKDBColumn*>(Table->Columns.FindByName(Name, true));
  }
  // Key column ids are read from the index, so the expected bytes do not depend on how ids are
  // handed out.
  static int32_t KeyID(TKDBIndex* Index, int32_t Position) {
    return Index->ReadIndexColumns()->GetIndexColumn(Position)->ReadID();
  }
};

}  // namespace

TEST_F(IndexSQLTest, CreateAndDropTexts) {
  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name", u"-Score"});
  // The two trailing blanks are missing from the DESCRIPTION clause expected below.
  plain->WriteDescription(u"Names first  ");
  EXPECT_EQ(plain->GetCreateSQL(false, false, false),
            u"CREATE INDEX \"ByName\" ON \"T\" (\"Name\" COLLATE \"C1031\", \"Score\" DESC)\r\n"
            u"DESCRIPTION 'Names first'");
  EXPECT_EQ(plain->GetDropSQL(false, false), u"DROP INDEX \"ByName\" FROM \"T\"");

  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  // Body has no collation of its own, so the C1048576 in the text is the bare ignore-case bit that
  // a text index adds.
  text->WriteTextFilterTypeColumn(Column(u"Kind"));
  EXPECT_EQ(text->GetCreateSQL(false, false, false),
            u"CREATE TEXT INDEX \"Words\" ON \"T\" (\"Body\" COLLATE \"C1048576\")\r\n"
            u"INDEXED WORD LENGTH 30\r\nFILTER TYPE COLUMN \"Kind\"\r\nWORD GENERATOR \"Default\"");
  // The definition text stops after the key columns: no CREATE, word length, filter column or
  // generator.
  EXPECT_EQ(text->GetDefinitionSQL(false), u"TEXT INDEX \"Words\" ON \"T\" (\"Body\" COLLATE \"C1048576\")");

  TKDBIndex* primary = Table->AddIndex(u"PK", IndexTypePrimaryKey, {u"Score"});
  EXPECT_EQ(primary->GetCreateSQL(false, false, false), u"")
      << "key indexes are created by their constraints";
}

TEST_F(IndexSQLTest, DifferenceTexts) {
  TKDBIndex* mine = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  std::unique_ptr<TKDBIndex> target = Table->NewIndex(u"Words", IndexTypeText, {u"Body"});
  target->Validate();  // takes the default generator, as the added index did
  // The ALTER text leads from this index to the target, so two equal indexes must give an empty
  // text.
  mine->BuildDifferenceSQL(DifferenceAlter, target.get(), u';');
  EXPECT_EQ(mine->GetAlterSQL(), u"");

  // All four options now differ. The statement takes its values from the target and lists them in
  // its own order, not in the order they were written here.
  target->WriteTextWordLength(12);
  target->WriteDescription(u"new");
  target->WriteTextFilterTypeColumn(Column(u"Kind"));
  target->WriteWordGenerator(Config.AddGenerator(u"Blanks"));
  mine->BuildDifferenceSQL(DifferenceAlter, target.get(), u';');
  EXPECT_EQ(mine->GetAlterSQL(),
            u"ALTER TEXT INDEX \"Words\" ON \"T\" (\"Body\" COLLATE \"C1048576\")\r\nDESCRIPTION 'new'\r\n"
            u"INDEXED WORD LENGTH 12\r\nFILTER TYPE COLUMN \"Kind\"\r\nWORD GENERATOR \"Blanks\"");

  // Now this index has a filter column and the target has none, which the text expresses as an
  // empty column name. Word length and description are equal on both sides again, so their clauses
  // disappear, while the generator still differs.
  mine->WriteTextFilterTypeColumn(Column(u"Kind"));
  target->WriteTextFilterTypeColumn(nullptr);
  target->WriteTextWordLength(30);
  target->WriteDescription(u"");
  mine->BuildDifferenceSQL(DifferenceAlter, target.get(), u';');
  EXPECT_EQ(mine->GetAlterSQL(),
            u"ALTER TEXT INDEX \"Words\" ON \"T\" (\"Body\" COLLATE \"C1048576\")\r\n"
            u"FILTER TYPE COLUMN \"\"\r\nWORD GENERATOR \"Blanks\"");

  // Dropping and creating need no target. Each call replaces the earlier text, so nothing of the
  // ALTER statement is left.
  mine->BuildDifferenceSQL(DifferenceDrop, nullptr, u';');
  EXPECT_EQ(mine->GetAlterSQL(), u"DROP INDEX \"Words\" FROM \"T\"");
  mine->BuildDifferenceSQL(DifferenceCreate, nullptr, u';');
  EXPECT_EQ(mine->GetAlterSQL(), mine->GetCreateSQL(false, false, false));
}

TEST_F(IndexSQLTest, StoredFormsByKind) {
  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name", u"-Score"});
  Bytes expected(CharacterSetAnsi);
  // Fields common to the kinds of index: id, name, description, two flags, type and the number of
  // key columns, followed by the keys themselves.
  expected.Int(plain->ReadID()).Str("ByName").Str("").Bool(false).Bool(false).Int(IndexTypeIndex).Int(2);
  KeyColumn(expected, KeyID(plain, 0), Column(u"Name")->ReadID(), 1031, false);
  KeyColumn(expected, KeyID(plain, 1), Column(u"Score")->ReadID(), 0, true);
  EXPECT_EQ(Saved(*plain, false), expected.Get()) << "a plain index ends after its key columns";

  TKDBIndex* unique = Table->AddIndex(u"UQ", IndexTypeUnique, {u"Score"});
  std::vector<uint8_t> uniqueBytes = Saved(*unique, false);
  Bytes ownerTail(CharacterSetAnsi);
  // No owner constraint was set for this index, so the id in its last four bytes is 0.
  ownerTail.Int(0);
  EXPECT_TRUE(std::equal(ownerTail.Get().begin(), ownerTail.Get().end(), uniqueBytes.end() - 4))
      << "a key index stores its owner constraint's id last";

  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  text->WriteTextFilterTypeColumn(Column(u"Kind"));
  text->Validate();
  Bytes textBytes(CharacterSetAnsi);
  textBytes.Int(text->ReadID()).Str("Words").Str("").Bool(false).Bool(false).Int(IndexTypeText).Int(1);
  KeyColumn(textBytes, KeyID(text, 0), Column(u"Body")->ReadID(), CollationIgnoreCase, false);
  // A text index adds three fields after its keys: word length, the filter column's id and the
  // generator's name.
  textBytes.Int(30).Int(Column(u"Kind")->ReadID()).Str("Default");
  EXPECT_EQ(Saved(*text, false), textBytes.Get());

  // The raw value has four implied decimals, so 20200 is 2.02, just below the version at which the
  // generator's name is stored.
  Catalog.WriteVersion(Currency::FromRaw(20200));
  std::vector<uint8_t> older = Saved(*text, false);
  Bytes olderTail(CharacterSetAnsi);
  // Three integers make up the last 12 bytes. The default generator is written as id 0 in place of
  // its name.
  olderTail.Int(30).Int(Column(u"Kind")->ReadID()).Int(0);
  EXPECT_TRUE(std::equal(olderTail.Get().begin(), olderTail.Get().end(), older.end() - 12))
      << "before 2.03 the generator is stored by id";
}

TEST_F(IndexSQLTest, RoundTripAndDamagedRecords) {
  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  text->WriteTextWordLength(12);
  text->WriteDescription(u"about");
  TKDBMemoryStream stream(CharacterSetAnsi);
  text->Save(stream, false);
  // Saving leaves the position at the end, so the stream is rewound before it is read.
  stream.WritePosition(0);
  // The new object comes from the index list but is not added to it; the unique_ptr keeps it.
  std::unique_ptr<TKDBConfigObject> item = Table->Indexes.GetNewObject();
  auto& loaded = static_cast<TKDBIndex&>(*item);
  loaded.Load(stream);
  EXPECT_TRUE(loaded.Compare(text, true));
  EXPECT_EQ(loaded.ReadTextWordLength(), 12);
  // Only the column's id is stored. The loaded key finds Body again through the table it belongs
  // to.
  EXPECT_EQ(loaded.ReadIndexColumns()->GetIndexColumn(0)->ReadSourceColumn(), Column(u"Body"));

  Bytes badKind(CharacterSetAnsi);
  // The record is well formed up to the type, but 9 is no known kind, so the loader cannot tell
  // which fields follow and raises 100.
  badKind.Int(40).Str("X").Str("").Bool(false).Bool(false).Int(9).Int(0);
  EXPECT_EQ(ErrorCodeOf([&] { loaded.Load(*badKind.Stream()); }), 100) << "a kind whose fields are unknown";
  std::vector<uint8_t> full = StreamBytes(stream);
  TKDBMemoryStream cut(CharacterSetAnsi);
  // The last field of this record is the generator's name, so dropping two bytes cuts into it. A
  // record that ends early has to raise an error instead of loading in part.
  cut.Write(full.data(), static_cast<int32_t>(full.size() - 2));
  cut.WritePosition(0);
  EXPECT_EQ(ErrorCodeOf([&] { loaded.Load(cut); }), 100);
}

TEST_F(IndexSQLTest, CRCFormHoldsTheKeyStructureOnly) {
  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name", u"-Score"});
  // Columns appear by name, and no id, description or direction is written. Two indexes of the
  // same structure therefore give the same bytes even if their ids differ.
  Bytes expected(CharacterSetAnsi);
  expected.Str("ByName").Bool(false).Int(IndexTypeIndex).Int(2);
  expected.Bool(false).Str("Name").Int(1031).Bool(false).Str("Score").Int(0);
  EXPECT_EQ(Saved(*plain, true), expected.Get());

  uint32_t crc = plain->ReadCRC32();
  plain->ReadIndexColumns()->GetIndexColumn(1)->WriteDescending(false);
  plain->WriteDescription(u"ignored");
  EXPECT_EQ(plain->ReadCRC32(), crc) << "direction and description do not count";
  // The collation is part of the CRC form, so unlike the two changes above this one has to alter
  // the checksum.
  plain->ReadIndexColumns()->GetIndexColumn(0)->WriteCollation(1033);
  EXPECT_NE(plain->ReadCRC32(), crc);

  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  std::vector<uint8_t> textCRC = Saved(*text, true);
  Bytes tail(CharacterSetAnsi);
  // In the CRC form the word length comes last; the filter column and generator that follow it in
  // the stored form do not follow here.
  tail.Int(30);
  EXPECT_TRUE(std::equal(tail.Get().begin(), tail.Get().end(), textCRC.end() - 4));
}

TEST_F(IndexSQLTest, InformationTableShapes) {
  // Records the columns and indexes that BuildTable defines, so their order and types can be
  // compared as text.
  RecordedTable indexes(CharacterSetAnsi);
  Table->Indexes.BuildTable(indexes);
  EXPECT_EQ(Table->Indexes.GetTableName(), u"Indexes");
  EXPECT_EQ(indexes.Columns,
            (std::vector<std::string>{"TableName 1(80) ci", "Name 1(80) ci", "Description 3/150",
                                      "Type 1(15) ci", "OwnerConstraint 1(80) ci", "IndexedWordLength 6",
                                      "FilterTypeColumn 1(80) ci", "WordGenerator 1(80) ci",
                                      "CreateSQL 3/150 ci", "DropSQL 3/150 ci"}));
  // The number after each name is the column's position counted from 1: Type is the fourth column
  // in the list above.
  EXPECT_EQ(indexes.Indexes, (std::vector<std::string>{"TableName@1", "Name@2", "Type@4"}));
  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name"});
  RecordedTable keys(CharacterSetAnsi);
  // Key columns have an information table of their own, built from the list of a single index.
  plain->ReadIndexColumns()->BuildTable(keys);
  EXPECT_EQ(plain->ReadIndexColumns()->GetTableName(), u"IndexColumns");
  EXPECT_EQ(keys.Columns,
            (std::vector<std::string>{"TableName 1(80) ci", "IndexName 1(80) ci", "ColumnName 1(80) ci",
                                      "Descending 4", "Collation 1(80) ci", "OrdinalPos 6"}));
  EXPECT_EQ(keys.Indexes, (std::vector<std::string>{"TableName@1", "IndexName@2", "ColumnName@3"}));
}
