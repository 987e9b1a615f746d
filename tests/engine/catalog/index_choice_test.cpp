// The index list's choice of an index for a column reference or a row value, and of a text
// index for CONTAINS.
#include <gtest/gtest.h>

#include "column_fixture.h"
#include "engine/sql/kdbexpr_tree.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// A column reference as name resolution leaves it: name, origin and collation.
TKDBExprToken* ColumnRef(KStringView Name, int32_t Collation = 0, KStringView Origin = u"") {
  // The token is allocated here and the receiver takes it over: Choice and TextChoice put it
  // straight into a Tree, while RowValue hangs it below a row token that a Tree then holds.
  auto* token = new TKDBExprToken();
  token->WriteTokenType(ttCOLUMNREF);
  token->WriteName(Name);
  token->WriteOriginName(Origin);
  token->WriteCollation(Collation);
  return token;
}

// Owns a parsed-looking tree for the length of a test.
struct Tree {
  explicit Tree(TKDBExprToken* Root) : Root(Root) {}
  ~Tree() { FreeTokenTree(Root); }
  TKDBExprToken* Root;
};

// The elements get collation 0 and no origin, which suits the integer columns used with it. An
// empty list gives a row value without arguments, a case tested below.
Tree RowValue(std::initializer_list<KStringView> Names) {
  auto* row = new TKDBExprToken();
  row->WriteTokenType(ttROWVALUE);
  for (KStringView name : Names) row->AddArgument(ColumnRef(name));
  return Tree(row);
}

// Columns for the choice tests. The expected numbers are positions in the index list, counted from
// 0 in the order of adding, with -1 for no match. Name and Body both carry 1031, so a reference to
// them has to bring a fitting collation to be matched.
class IndexChoiceTest : public CatalogTest {
 protected:
  IndexChoiceTest() {
    Table->AddColumn(u"A", DataTypeInteger);
    Table->AddColumn(u"B", DataTypeInteger);
    Table->AddColumn(u"C", DataTypeInteger);
    TKDBColumn* name = Table->AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20);
    name->WriteCollation(1031);
    Table->AddColumn(u"Body", DataTypeLargeObject, SubTypeCLOB)->WriteCollation(1031);
  }
  // The tree lives only for this call; the result is a plain number, so nothing refers to the
  // token after it is freed.
  int32_t Choice(KStringView Name, int32_t Collation = 0, KStringView Origin = u"") {
    Tree tree(ColumnRef(Name, Collation, Origin));
    return Table->Indexes.GetIndexNumberForToken(tree.Root);
  }
  int32_t TextChoice(KStringView Name, int32_t Collation, KStringView Origin = u"") {
    Tree tree(ColumnRef(Name, Collation, Origin));
    return Table->Indexes.GetTextIndexNumberForToken(tree.Root);
  }
};

}  // namespace

TEST_F(IndexChoiceTest, TheSmallestKeyWinsAndTiesKeepTheEarlierIndex) {
  // For A, the indexes at 0, 1 and 2 lead with the right column. Two integer keys take 10 bytes
  // against 5 for one, so 0 loses, and of the equal 1 and 2 the earlier wins. For B only 3 fits,
  // because in ByAB it is the second key. The lower-case "a" shows that names match without regard
  // to case.
  Table->AddIndex(u"ByAB", IndexTypeIndex, {u"A", u"B"});
  Table->AddIndex(u"ByA", IndexTypeIndex, {u"A"});
  Table->AddIndex(u"ByAToo", IndexTypeIndex, {u"A"});
  Table->AddIndex(u"ByB", IndexTypeIndex, {u"B"});
  EXPECT_EQ(Choice(u"a"), 1);
  EXPECT_EQ(Choice(u"B"), 3);
  EXPECT_EQ(Choice(u"C"), -1);
  EXPECT_EQ(Choice(u"X", 0, u"A"), 1) << "a result column is looked up by its origin";
  EXPECT_EQ(Table->Indexes.GetIndexNumberForToken(nullptr), -1);
}

TEST_F(IndexChoiceTest, RowValuesNeedEveryElementInOrderAndOneDirection) {
  // A leading minus makes a key descending. For (A, B), Mixed has the smallest key but two
  // directions, and Swapped has the wrong order. Three and Descending both start with A, B in one
  // direction and are equally large, so position 2 wins.
  Table->AddIndex(u"Mixed", IndexTypeIndex, {u"-A", u"B"});
  Table->AddIndex(u"Swapped", IndexTypeIndex, {u"B", u"A"});
  Table->AddIndex(u"Three", IndexTypeIndex, {u"A", u"B", u"C"});
  Table->AddIndex(u"Descending", IndexTypeIndex, {u"-A", u"-B", u"-C"});
  Tree ab = RowValue({u"A", u"B"});
  EXPECT_EQ(Table->Indexes.GetIndexNumberForToken(ab.Root), 2);
  Tree ba = RowValue({u"B", u"A"});
  EXPECT_EQ(Table->Indexes.GetIndexNumberForToken(ba.Root), 1);
  Tree abc = RowValue({u"A", u"B", u"C"});
  EXPECT_EQ(Table->Indexes.GetIndexNumberForToken(abc.Root), 2)
      << "equal keys: the earlier of Three and Descending";
  // A and C are both keys of Three, but B lies between them. The elements must be the leading keys
  // without a gap.
  Tree ac = RowValue({u"A", u"C"});
  EXPECT_EQ(Table->Indexes.GetIndexNumberForToken(ac.Root), -1);
  Tree empty = RowValue({});
  EXPECT_EQ(Table->Indexes.GetIndexNumberForToken(empty.Root), -1);
}

TEST_F(IndexChoiceTest, ACollationDifferenceDisqualifiesOnlyCharacterKeys) {
  Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name"});
  Table->AddIndex(u"ByA", IndexTypeIndex, {u"A"});
  EXPECT_EQ(Choice(u"Name", 1031), 0);
  EXPECT_EQ(Choice(u"Name", 1031 | CollationIgnoreCase), -1);
  // The key of ByA is an integer, so the 1033 on the reference is not compared.
  EXPECT_EQ(Choice(u"A", 1033), 1);
}

TEST_F(IndexChoiceTest, TextIndexesServeContainsOnly) {
  Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  TKDBIndex* explicitWords = Table->AddIndex(u"ExplicitWords", IndexTypeText, {u"Name"});
  // This write replaces the collation the key took from Name and makes it explicit, so the
  // ignore-case bit now has to be matched as well.
  explicitWords->ReadIndexColumns()->GetIndexColumn(0)->WriteCollation(1033 | CollationIgnoreCase);
  EXPECT_EQ(Choice(u"Body", 1031), -1) << "no plain index over a text index";
  EXPECT_EQ(TextChoice(u"Body", 1031), 0) << "the ignore-case bit a text index adds does not count";
  EXPECT_EQ(TextChoice(u"Body", 1031 | CollationIgnoreCase), 0);
  EXPECT_EQ(TextChoice(u"Body", 0), -1);
  EXPECT_EQ(TextChoice(u"Name", 1033), -1) << "an explicit collation must match as it is";
  EXPECT_EQ(TextChoice(u"Name", 1033 | CollationIgnoreCase), 1);
  EXPECT_EQ(TextChoice(u"X", 1031, u"Body"), -1) << "text indexes match the name, not the origin";

  // A row value of one element is served by the text index like the bare column reference.
  Tree row(new TKDBExprToken());
  row.Root->WriteTokenType(ttROWVALUE);
  row.Root->AddArgument(ColumnRef(u"Body", 1031));
  EXPECT_EQ(Table->Indexes.GetTextIndexNumberForToken(row.Root), 0);
}

TEST_F(IndexChoiceTest, IndexesOfAKind) {
  Table->AddIndex(u"ByA", IndexTypeIndex, {u"A"});
  Table->AddIndex(u"PK", IndexTypePrimaryKey, {u"B"});
  EXPECT_EQ(Table->Indexes.GetIndexNumberForType(IndexTypePrimaryKey), 1);
  EXPECT_EQ(Table->Indexes.GetIndexNumberForType(IndexTypeText), -1);
}
