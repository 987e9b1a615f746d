// Index keys: key and page sizes, the page-size check of stored tables, validation of key
// columns and text-index options with their error texts.
#include <gtest/gtest.h>

#include "column_fixture.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Checks the sizes an index computes for its keys and pages, and the errors Validate raises for
// keys or options that do not suit the index. The fixture offers one column for each case: an
// integer, a VARCHAR, a CLOB, a BLOB and a CHAR. AddIndex puts the index into the table, so it
// must be valid at that point; NewIndex leaves it outside, so a test can make it invalid and call
// Validate itself. Size checks depend on the table's page size and on whether it is a view.
class IndexSizeTest : public CatalogTest {
 protected:
  IndexSizeTest() {
    Table->AddColumn(u"Num", DataTypeInteger);
    Table->AddColumn(u"Code", DataTypeCharacter, SubTypeVarying, 10);
    Table->AddColumn(u"Body", DataTypeLargeObject, SubTypeCLOB);
    Table->AddColumn(u"Pic", DataTypeLargeObject);
    Table->AddColumn(u"Kind", DataTypeCharacter, SubTypeFixed, 8);
  }
};

// The base constructor has already added the columns under the former character set. The length is
// therefore written again after the switch, so that the column's size is worked out anew.
class UnicodeIndexSizeTest : public IndexSizeTest {
 protected:
  UnicodeIndexSizeTest() {
    Config.WriteCharacterSet(CharacterSetUnicode);
    Table->Columns.GetColumn(2)->WriteLength(10);  // sizes follow the character set
  }
};

// Builds the full message around the part that varies. Object names either the index or one of its
// key columns, depending on where validation failed.
std::string InIndex(const std::string& Object, const std::string& Reason) {
  return "There is an error in the metadata for the " + Object + " in the table T (" + Reason + ")";
}

}  // namespace

TEST_F(IndexSizeTest, KeySizesAndTheSmallestPages) {
  struct Case {
    const char* what;
    int32_t indexType;
    std::initializer_list<KStringView> keys;
    int32_t keySize;
    int32_t pageSize;
  };
  // Key sizes add up: 5 for the integer, 10 + 3 for the VARCHAR and 30 + 3 for a text key of
  // default word length. The page sizes fit four keys plus 51 bytes, rounded up to a multiple of
  // 8. For a key of 18 that is 72 + 51 = 123, so 128; for 33 it is 183, so 184.
  const Case cases[] = {
      {"PrimaryKeyOnInteger", IndexTypePrimaryKey, {u"Num"}, 5, 72},
      {"IntegerAndVarChar10", IndexTypeIndex, {u"Num", u"Code"}, 5 + 13, 128},
      {"SameColumnTwice", IndexTypeUnique, {u"Code", u"Code"}, 26, 160},
      {"TextDefaultWordLength", IndexTypeText, {u"Body"}, 33, 184},
  };
  for (const Case& c : cases) {
    TKDBIndex* index = Table->AddIndex(FromUtf8(c.what), c.indexType, c.keys);
    EXPECT_EQ(index->ReadKeySize(), c.keySize) << c.what;
    EXPECT_EQ(index->ReadRequiredPageSize(), c.pageSize) << c.what;
  }
  // Four times this key size would not fit in 32 bits, so the result stops at INT32_MAX.
  EXPECT_EQ(GetRequiredIndexPageSize(INT32_MAX), INT32_MAX) << "no overflow for absurd keys";
}

TEST_F(UnicodeIndexSizeTest, TextKeysTakeTwoBytesACharacter) {
  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  // Thirty characters of two bytes plus 3 give 63, and 4 * 63 + 51 = 303 rounds up to 304.
  EXPECT_EQ(text->ReadKeySize(), 63);
  EXPECT_EQ(text->ReadRequiredPageSize(), 304);
  TKDBIndex* plain = Table->AddIndex(u"ByCode", IndexTypeIndex, {u"Code"});
  EXPECT_EQ(plain->ReadKeySize(), 23);
}

TEST_F(IndexSizeTest, KeySizeFollowsTheKeyColumnsAndOptions) {
  TKDBIndex* index = Table->AddIndex(u"I", IndexTypeIndex, {u"Num", u"Code"});
  TKDBConfigObject* second = index->ReadIndexColumns()->GetObject(1);
  // Remove only takes the key column out of the list, so the test has to delete it. The key size
  // then falls from 18 to 5.
  index->ReadIndexColumns()->Remove(second);
  delete second;
  EXPECT_EQ(index->ReadKeySize(), 5);
  // As a text index the size comes from the word length, 10 + 3, and no longer from the integer
  // key that is still in the list.
  index->WriteIndexType(IndexTypeText);
  index->WriteTextWordLength(10);
  EXPECT_EQ(index->ReadKeySize(), 13);
  // A size written to the key column list replaces the computed one: 4 * 100 + 51 = 451, rounded
  // up by 5 to 456.
  index->ReadIndexColumns()->WriteKeySize(100);
  EXPECT_EQ(index->ReadRequiredPageSize(), 451 + 5);
}

TEST_F(IndexSizeTest, StoredTablesNeedPagesForFourKeys) {
  // The limit is met exactly. 240 characters make a key of 243 and 4 * 243 + 51 = 1023, which
  // rounds to 1024; one character more gives 1027 and so 1032.
  Table->IndexPageSize = 1024;
  Table->AddColumn(u"Wide", DataTypeCharacter, SubTypeVarying, 240);
  TKDBIndex* fits = Table->AddIndex(u"Fits", IndexTypeIndex, {u"Wide"});
  EXPECT_EQ(fits->ReadRequiredPageSize(), 1024);
  Table->AddColumn(u"Wider", DataTypeCharacter, SubTypeVarying, 241);
  // The index is made outside the table so that Add is the call that raises. The unique_ptr still
  // owns it after the failure, and it is validated again below.
  std::unique_ptr<TKDBIndex> tooWide = Table->NewIndex(u"TooWide", IndexTypeIndex, {u"Wider"});
  RaisedError error = ErrorOf([&] { Table->Indexes.Add(tooWide.get()); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_EQ(error.Message, InIndex("index TooWide", "The index page size is below the required of 1032"));
  Table->IsView = true;
  EXPECT_EQ(ErrorCodeOf([&] { tooWide->Validate(); }), 0) << "views keep no index pages";
}

TEST_F(IndexSizeTest, OnlyThePrimaryKeyHoldsOneRowPerKey) {
  TKDBIndex* primary = Table->AddIndex(u"PK", IndexTypePrimaryKey, {u"Num"});
  TKDBIndex* unique = Table->AddIndex(u"UQ", IndexTypeUnique, {u"Code"});
  EXPECT_TRUE(primary->ReadUniqueKeys());
  // Being of type IndexTypeUnique is not enough; a unique index answers false here.
  EXPECT_FALSE(unique->ReadUniqueKeys());
}

TEST_F(IndexSizeTest, KeyColumnsMustSuitTheKindOfIndex) {
  // Key columns are validated as they are added, so the kind changes afterwards.
  auto made = [&](KStringView Name, int32_t IndexType, KStringView Column) {
    // The index starts as the opposite kind, which accepts the column: Num goes into a plain index
    // and Body into a text index. Only the later change of type creates the mismatch that Validate
    // has to find.
    std::unique_ptr<TKDBIndex> index =
        Table->NewIndex(Name, IndexType == IndexTypeText ? IndexTypeIndex : IndexTypeText, {Column});
    index->WriteIndexType(IndexType);
    return index;
  };
  std::unique_ptr<TKDBIndex> textOnNumber = made(u"T1", IndexTypeText, u"Num");
  EXPECT_EQ(ErrorOf([&] { textOnNumber->Validate(); }).Message,
            InIndex("index column Num",
                    "Columns that are not CHAR, VARCHAR, or CLOB columns cannot be included in "
                    "a text index"));
  std::unique_ptr<TKDBIndex> plainOnClob = made(u"P1", IndexTypeIndex, u"Body");
  EXPECT_EQ(ErrorOf([&] { plainOnClob->Validate(); }).Message,
            InIndex("index column Body", "BLOB columns cannot be included in a non-text index"));
  std::unique_ptr<TKDBIndex> textOnChar = Table->NewIndex(u"T3", IndexTypeText, {u"Kind"});
  EXPECT_EQ(ErrorCodeOf([&] { textOnChar->Validate(); }), 0);
}

TEST_F(IndexSizeTest, TextIndexOptionsAreChecked) {
  // Pages must be large enough that the word length is the only thing at fault. A length of 1024
  // gives a key of 1027 and needs 4160 bytes.
  Table->IndexPageSize = 8192;
  std::unique_ptr<TKDBIndex> index = Table->NewIndex(u"W", IndexTypeText, {u"Body"});
  for (int32_t length : {1, 1024}) {
    index->WriteTextWordLength(length);
    EXPECT_EQ(ErrorCodeOf([&] { index->Validate(); }), 0) << length;
  }
  index->WriteTextWordLength(0);
  EXPECT_EQ(ErrorOf([&] { index->Validate(); }).Message,
            InIndex("index W", "The word size is below the minimum of 1"));
  index->WriteTextWordLength(1025);
  EXPECT_EQ(ErrorOf([&] { index->Validate(); }).Message,
            InIndex("index W", "The word size is above the maximum of 1024"));
  // Back to a valid length, so the next error can only come from the filter type column.
  index->WriteTextWordLength(30);
  index->WriteTextFilterTypeColumn(Table->Columns.GetColumn(1));
  EXPECT_EQ(ErrorOf([&] { index->Validate(); }).Message,
            InIndex("index W", "The text filter type column must be a CHAR column"));
  index->WriteTextFilterTypeColumn(static_cast<TKDBColumn*>(Table->Columns.FindByName(u"Kind", true)));
  EXPECT_EQ(ErrorCodeOf([&] { index->Validate(); }), 0);
}

TEST_F(IndexSizeTest, ATextIndexWithoutGeneratorTakesTheDefaultOne) {
  std::unique_ptr<TKDBIndex> index = Table->NewIndex(u"W", IndexTypeText, {u"Body"});
  EXPECT_EQ(index->ReadWordGeneratorName(), u"");
  // Validate does more than check: it writes the default generator's name into an index that has
  // none, and the SQL text below relies on that.
  index->Validate();
  EXPECT_EQ(index->ReadWordGeneratorName(), u"Default");
  EXPECT_EQ(index->ReadWordGenerator(), Config.ReadDefaultWordGenerator());
  EXPECT_NE(index->GetCreateSQL(false, false, false).find(u"WORD GENERATOR \"Default\""), KString::npos);
}

TEST_F(IndexSizeTest, MissingSourceColumnsAreReported) {
  std::unique_ptr<TKDBIndex> index = Table->NewIndex(u"I", IndexTypeIndex, {u"Num"});
  TKDBConfigObject* num = Table->Columns.FindByName(u"Num", true);
  Table->Columns.Remove(num);
  // Remove leaves the column to the caller, so it is held here and freed when the test ends.
  std::unique_ptr<TKDBConfigObject> removed(num);
  // Both the index and its key column are cleared, so neither can answer from a source column it
  // found before the removal.
  index->ClearDependencies();
  index->ReadIndexColumns()->GetIndexColumn(0)->ClearDependencies();
  RaisedError error = ErrorOf([&] { index->Validate(); });
  EXPECT_EQ(error.Code, 401);
  // FindSourceColumn reports the missing column as nullptr, whereas Validate raises 401 for it.
  EXPECT_EQ(index->ReadIndexColumns()->GetIndexColumn(0)->FindSourceColumn(), nullptr);
}
