// The token node: the two enumerations' ordinals (shared by every dispatch table), the state of
// a new node, argument slots and their links, the data-type rules of the type fields,
// assignment and comparison, owned values and bitmaps, and the tree holder TKDBExpr.
#include <gtest/gtest.h>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring.h"
#include "tests/engine/sql/token_helpers.h"

using namespace kdb;
using namespace kdb::testing_tokens;

namespace {

TEST(TokenEnumerations, KindsKeepTheirOrdinals) {
  // Both enumerations must fit in one byte. With 246 operators the highest ordinal is 245, which
  // leaves room up to 255.
  static_assert(sizeof(TKDBTokenType) == 1 && sizeof(TKDBTokenOperator) == 1);
  // Ordinals start at 0, so the count is the last one, 60 for ttWORDGEN, plus 1.
  EXPECT_EQ(TokenTypeCount, 61);
  struct Case {
    TKDBTokenType Kind;
    int Ordinal;
    const char16_t* Name;
  };
  // The samples are spread over the whole range. A kind inserted or removed anywhere before the
  // last one shifts ttWORDGEN and so fails here.
  for (const Case& c : {Case{ttNONE, 0, u"ttNONE"}, Case{ttBINARY, 6, u"ttBINARY"},
                        Case{ttCONST, 14, u"ttCONST"}, Case{ttDYNSTATEMENT, 23, u"ttDYNSTATEMENT"},
                        Case{ttQUERY, 39, u"ttQUERY"}, Case{ttSELECTCOLUMN, 45, u"ttSELECTCOLUMN"},
                        Case{ttTABLEREF, 51, u"ttTABLEREF"}, Case{ttWORDGEN, 60, u"ttWORDGEN"}}) {
    EXPECT_EQ(static_cast<int>(c.Kind), c.Ordinal) << ToUtf8(c.Name);
    EXPECT_EQ(TokenTypeName(c.Kind), c.Name);
  }
  // 61 is the first ordinal past the end; the name lookup answers with an empty string and does
  // not read beyond its table.
  EXPECT_EQ(TokenTypeName(static_cast<TKDBTokenType>(61)), u"");
}

TEST(TokenEnumerations, OperatorsKeepTheirOrdinalsAndGroups) {
  EXPECT_EQ(TokenOperatorCount, 246);
  struct Case {
    TKDBTokenOperator Operator;
    int Ordinal;
    const char16_t* Name;
  };
  // The samples include neighbours such as 16 and 17, 110 and 111 or 208 and 209, so a shift can
  // be traced to the stretch where it began.
  for (const Case& c : {Case{toNONE, 0, u"toNONE"},
                        Case{toADD, 1, u"toADD"},
                        Case{toEQ, 4, u"toEQ"},
                        Case{toNOT, 13, u"toNOT"},
                        Case{toSUBINTERVAL, 16, u"toSUBINTERVAL"},
                        Case{toABORTED, 17, u"toABORTED"},
                        Case{toCOUNT, 36, u"toCOUNT"},
                        Case{toUDF, 109, u"toUDF"},
                        Case{toUPPER, 110, u"toUPPER"},
                        Case{toBETWEEN, 111, u"toBETWEEN"},
                        Case{toLIKE, 117, u"toLIKE"},
                        Case{toNOTLIKE, 122, u"toNOTLIKE"},
                        Case{toALL, 123, u"toALL"},
                        Case{toCORRELATED, 126, u"toCORRELATED"},
                        Case{toINNERJOIN, 133, u"toINNERJOIN"},
                        Case{toJOININDEXTHRESHHOLD, 136, u"toJOININDEXTHRESHHOLD"},
                        Case{toRANGE, 140, u"toRANGE"},
                        Case{toUNCORRELATED, 144, u"toUNCORRELATED"},
                        Case{toAFTER, 145, u"toAFTER"},
                        Case{toINPUT, 159, u"toINPUT"},
                        Case{toPRIMARYKEY, 166, u"toPRIMARYKEY"},
                        Case{toUNIQUE, 173, u"toUNIQUE"},
                        Case{toABORT, 174, u"toABORT"},
                        Case{toEXECUTEIMMEDIATE, 182, u"toEXECUTEIMMEDIATE"},
                        Case{toWHILE, 208, u"toWHILE"},
                        Case{toALTER, 209, u"toALTER"},
                        Case{toSELECT, 241, u"toSELECT"},
                        Case{toVERIFYTABLE, 245, u"toVERIFYTABLE"}}) {
    EXPECT_EQ(static_cast<int>(c.Operator), c.Ordinal) << ToUtf8(c.Name);
    EXPECT_EQ(TokenOperatorName(c.Operator), c.Name);
  }
  EXPECT_EQ(TokenOperatorName(static_cast<TKDBTokenOperator>(246)), u"");
  // Dispatch tables are sized by their groups.
  EXPECT_EQ(LastFunctionOperator - FirstFunctionOperator + 1, 94);
  EXPECT_EQ(LastControlOperator - FirstControlOperator + 1, 35);
  EXPECT_EQ(LastStatementOperator - FirstStatementOperator + 1, 37);
}

TEST(TokenEnumerations, OperatorClasses) {
  for (TKDBTokenOperator op : {toEQ, toGE, toGT, toLE, toLT, toNE}) EXPECT_TRUE(IsComparisonOperator(op));
  // LIKE yields a truth value as well but is not in the comparison class, so code that branches on
  // this class must handle it separately.
  for (TKDBTokenOperator op : {toAND, toADD, toLIKE, toNOT}) EXPECT_FALSE(IsComparisonOperator(op));
  for (TKDBTokenOperator op : {toAVG, toCOUNT, toLIST, toMAX, toMIN, toRUNSUM, toSTDDEV, toSUM, toSUMSQUARE})
    EXPECT_TRUE(IsAggregateOperator(op));
  EXPECT_FALSE(IsAggregateOperator(toABS));
  // The negated forms belong to the class too.
  EXPECT_TRUE(IsContainsOperator(toNOTCONTAINSANY));
  EXPECT_FALSE(IsContainsOperator(toLIKE));
}

TEST(TokenNode, StartsEmptyWithPositionMinusOne) {
  TKDBExprToken token;
  EXPECT_EQ(token.ReadPosition(), -1);
  EXPECT_EQ(token.ReadTokenType(), ttNONE);
  EXPECT_EQ(token.ReadTokenOperator(), toNONE);
  EXPECT_EQ(token.ReadTokenConstant(), u"");
  EXPECT_EQ(token.ReadDataType(), 0);
  EXPECT_EQ(token.ReadPartialLength(), 0);
  EXPECT_EQ(token.ReadLevel(), 0);
  EXPECT_EQ(token.ReadNumArguments(), 0);
  // No slot array exists until an argument is added, so a leaf costs no slot memory.
  EXPECT_EQ(token.ReadArgumentTokensCapacity(), 0);
  EXPECT_EQ(token.ReadUpperToken(), nullptr);
  EXPECT_EQ(token.ReadLeftToken(), nullptr);
  EXPECT_EQ(token.ReadRightToken(), nullptr);
  EXPECT_EQ(token.ReadSourceToken(), nullptr);
  // A new token has no value object; code that writes through ReadValue must see to one first.
  EXPECT_EQ(token.ReadValue(), nullptr);
  EXPECT_EQ(token.ReadBitmap(), nullptr);
  EXPECT_EQ(token.ReadAssignedToken(), nullptr);
  EXPECT_FALSE(token.ReadHidden());
}

TEST(TokenSlots, GrowInStepsOfEightAndNeverShrink) {
  TreePtr parent(Node(ttFUNCREF));
  // Eight arguments fill the first step, and the ninth makes the array grow to 16.
  for (int index = 0; index < 9; ++index) parent->AddArgument(Const(IntToKStr(index)));
  EXPECT_EQ(parent->ReadNumArguments(), 9);
  EXPECT_EQ(parent->ReadArgumentTokensCapacity(), 16);
  for (int index = 0; index < 9; ++index)
    EXPECT_EQ(parent->ReadArgument(index)->ReadUpperToken(), parent.get());
  // Unused slots, negative and far indexes all read as nil.
  EXPECT_EQ(parent->ReadArgument(9), nullptr);
  EXPECT_EQ(parent->ReadArgument(15), nullptr);
  EXPECT_EQ(parent->ReadArgument(-1), nullptr);
  EXPECT_EQ(parent->ReadArgument(1000), nullptr);

  while (parent->ReadNumArguments() > 0) {
    // DeleteArgument does not free the node, so a holder takes it over before its slot goes. Read
    // afterwards, the slot would no longer give the node.
    TreePtr removed(parent->ReadArgument(parent->ReadNumArguments() - 1));
    // Removing from the end means that no other argument has to move.
    parent->DeleteArgument(parent->ReadNumArguments() - 1);
  }
  EXPECT_EQ(parent->ReadArgumentTokensCapacity(), 16);
  // The given-up slot is set to nil, although its memory is kept for later arguments.
  EXPECT_EQ(parent->ReadArgumentTokens()[0], nullptr);
}

TEST(TokenSlots, DeleteMovesDownAndKeepsTheRemovedNode) {
  TreePtr parent(Node(ttFUNCREF, toCONCAT, {Const(u"a"), Const(u"b"), Const(u"c")}));
  TreePtr removed(parent->ReadArgument(2));
  parent->DeleteArgument(2);
  EXPECT_EQ(parent->ReadNumArguments(), 2);
  // The raw array is read here because ReadArgument gives nil for any index past the count and
  // would hide a pointer left behind.
  EXPECT_EQ(parent->ReadArgumentTokens()[2], nullptr);
  EXPECT_EQ(removed->ReadTokenConstant(), u"c");  // still alive, now the caller's

  TreePtr first(parent->ReadArgument(0));
  // Deleting the first of two moves 'b' from slot 1 to slot 0 and clears slot 1, so that 'b' is
  // not listed twice.
  parent->DeleteArgument(0);
  EXPECT_EQ(parent->ReadArgument(0)->ReadTokenConstant(), u"b");
  EXPECT_EQ(parent->ReadArgument(1), nullptr);
}

TEST(TokenSlots, InsertAndSetLinkTheStoredNode) {
  TreePtr parent(Node(ttROWVALUE, toNONE, {Const(u"a"), Const(u"c")}));
  TKDBExprToken* b = Const(u"b");
  // Inserting at 1 moves 'c' to slot 2 and sets the upper link of the new node, so the caller need
  // not do so.
  parent->InsertArgument(1, b);
  ASSERT_EQ(parent->ReadNumArguments(), 3);
  EXPECT_EQ(parent->ReadArgument(1), b);
  EXPECT_EQ(parent->ReadArgument(2)->ReadTokenConstant(), u"c");
  EXPECT_EQ(b->ReadUpperToken(), parent.get());

  parent->InsertArgument(3, nullptr);  // a nil slot at the end is allowed
  EXPECT_EQ(parent->ReadNumArguments(), 4);
  TKDBExprToken* d = Const(u"d");
  // SetArgument fills a slot that already exists, here the nil one, and links the node just as
  // InsertArgument does.
  parent->SetArgument(3, d);
  EXPECT_EQ(d->ReadUpperToken(), parent.get());

  TKDBExprToken* left = Const(u"l");
  TKDBExprToken* right = Const(u"r");
  // The left and right operands are held outside the argument slots, but they get the same upper
  // link.
  TreePtr binary(Bin(toADD, left, right));
  EXPECT_EQ(left->ReadUpperToken(), binary.get());
  EXPECT_EQ(right->ReadUpperToken(), binary.get());
}

TEST(TokenSlots, PositionsOutsideTheSlotsRaiseAndChangeNothing) {
  TreePtr parent(Node(ttROWVALUE, toNONE, {Const(u"a")}));
  TreePtr stray(Const(u"x"));
  // With one argument SetArgument accepts index 0 only, while InsertArgument also accepts 1, the
  // place just past the end. That is why 1 fails here and 2 fails on the next line.
  EXPECT_THROW(parent->SetArgument(1, stray.get()), ERangeError);
  EXPECT_THROW(parent->InsertArgument(2, stray.get()), ERangeError);
  EXPECT_THROW(parent->InsertArgument(-1, stray.get()), ERangeError);
  EXPECT_THROW(parent->DeleteArgument(1), ERangeError);
  EXPECT_THROW(parent->WriteNumArguments(-1), ERangeError);
  EXPECT_EQ(parent->ReadNumArguments(), 1);
  // The position is checked before the node is linked. After a failed call the node still belongs
  // to its caller and must not point to the parent.
  EXPECT_EQ(stray->ReadUpperToken(), nullptr);
}

TEST(TokenSlots, LoweringTheCountClearsTheSlotsGivenUp) {
  TreePtr parent(Node(ttROWVALUE, toNONE, {Const(u"a"), Const(u"b")}));
  // The holder now owns 'b', so the parent must forget it once the count drops.
  TreePtr second(parent->ReadArgument(1));
  parent->WriteNumArguments(1);
  parent->WriteNumArguments(2);
  // The node handed back must not reappear in the slot (it would be freed twice).
  EXPECT_EQ(parent->ReadArgument(1), nullptr);
}

TEST(TokenTypeFields, FollowTheDataTypeRulesOnlyOnChange) {
  TKDBExprToken token;
  token.WriteDataType(DataTypeCharacter);
  token.WriteSubType(SubTypeFixed);
  token.WriteLength(10);
  token.WriteCollation(CollationIgnoreCase);
  // Writing the same type again must not reset the fields that depend on it, or the subtype and
  // length set above would be lost.
  token.WriteDataType(DataTypeCharacter);  // unchanged: nothing happens
  EXPECT_EQ(token.ReadSubType(), SubTypeFixed);
  EXPECT_EQ(token.ReadLength(), 10);

  // The length of 10 written earlier gives way to 38, so a caller need not set it.
  token.WriteSubType(SubTypeGUID);  // a GUID fixes its length
  EXPECT_EQ(token.ReadSubType(), SubTypeGUID);
  EXPECT_EQ(token.ReadLength(), 38);

  // A real change of type clears the subtype, length and collation, which belonged to the
  // character type. The type therefore has to be written before those fields.
  token.WriteDataType(DataTypeInteger);
  EXPECT_EQ(token.ReadSubType(), 0);
  EXPECT_EQ(token.ReadLength(), 0);
  EXPECT_EQ(token.ReadCollation(), 0);
  // An integer has no scale, so the write is ignored without an error.
  token.WriteScale(2);
  EXPECT_EQ(token.ReadScale(), 0);

  token.WriteDataType(DataTypeDecimal);
  token.WriteScale(4);
  EXPECT_EQ(token.ReadScale(), 4);
  // For a decimal 4 is accepted, but writing 5 leaves the scale at 4 and raises nothing.
  token.WriteScale(5);
  EXPECT_EQ(token.ReadScale(), 4);

  TKDBExprToken text;
  text.WriteDataType(DataTypeCharacter);
  // Unlike an unsuitable scale, a negative length is an error.
  EXPECT_THROW(text.WriteLength(-1), ERangeError);
}

TEST(TokenTypeFields, CollationFlagsAreBitsTwentyToTwentyThree) {
  TKDBExprToken token;
  // 1033 lies well below bit 20, so the flags can be set and cleared without touching the base
  // collation.
  token.WriteCollation(1033);
  token.WriteIgnoreCase(true);
  token.WriteIgnoreWidth(true);
  EXPECT_EQ(token.ReadCollation(), 1033 | (1 << 20) | (1 << 23));
  EXPECT_TRUE(token.ReadIgnoreCase());
  EXPECT_FALSE(token.ReadIgnoreAccent());
  EXPECT_FALSE(token.ReadIgnoreKana());
  // Clearing one flag must leave the others alone. Bit 23 survives in the sum below, which shows
  // that it is the width flag and bit 20 the case flag.
  token.WriteIgnoreCase(false);
  token.WriteIgnoreAccent(true);
  token.WriteIgnoreKana(true);
  EXPECT_EQ(token.ReadCollation(), 1033 | (1 << 21) | (1 << 22) | (1 << 23));
}

TEST(TokenTypeFields, NullConstantIsAnUntypedOrNonCharacterNull) {
  struct Case {
    TKDBTokenType Kind;
    const char16_t* Text;
    int32_t DataType;
    bool Expected;
  };
  // The whole text has to match, in any case, and the token must be a constant. With the character
  // type the same four letters are an ordinary string, and a column named NULL is not a null
  // either.
  for (const Case& c : {Case{ttCONST, u"NULL", 0, true}, Case{ttCONST, u"null", DataTypeInteger, true},
                        Case{ttCONST, u"NULL", DataTypeCharacter, false}, Case{ttCONST, u"NULLS", 0, false},
                        Case{ttCOLUMNREF, u"NULL", 0, false}}) {
    TKDBExprToken token;
    token.WriteTokenType(c.Kind);
    token.WriteTokenConstant(c.Text);
    token.WriteDataType(c.DataType);
    EXPECT_EQ(token.ReadNullConstant(), c.Expected) << ToUtf8(c.Text) << " type " << c.DataType;
  }
}

TEST(TokenTypeFields, AssignTypeCopiesAndFreesParameterLengths) {
  TKDBExprToken column;
  column.WriteDataType(DataTypeCharacter);
  column.WriteLength(40);
  column.WriteCollation(CollationIgnoreCase);
  TKDBExprToken target;
  target.AssignType(column);
  EXPECT_EQ(target.ReadDataType(), DataTypeCharacter);
  EXPECT_EQ(target.ReadLength(), 40);
  EXPECT_EQ(target.ReadCollation(), CollationIgnoreCase);

  TKDBExprToken param;
  param.WriteTokenType(ttDYNPARAM);
  // A varying character parameter takes the type without the length, so the column's 40 becomes 0
  // and does not limit the values bound later.
  param.AssignType(column);
  EXPECT_EQ(param.ReadLength(), 0);
  column.WriteSubType(SubTypeFixed);
  param.AssignType(column);  // fixed keeps its length
  EXPECT_EQ(param.ReadLength(), 40);

  // The fixed subtype becomes varying, but the length of 40 stays, unlike in AssignType.
  param.AdjustCharType();
  EXPECT_EQ(param.ReadSubType(), SubTypeVarying);
  EXPECT_EQ(param.ReadLength(), 40);
}

TEST(TokenAssign, WithoutReferencesGivesEmptySlotsOfTheSameCount) {
  TKDBExprToken* upper = Node(ttCLAUSE);
  // The copy below will point to this node without owning it, so a holder frees it.
  TreePtr upperHolder(upper);
  // The nil in the middle counts as an argument: the copy must report 3, not 2.
  TreePtr source(Node(ttFUNCREF, toSUBSTRING, {Const(u"abc"), nullptr, Const(u"2")}));
  source->WriteLeftToken(Const(u"l"));
  source->WriteName(u"fn");
  source->WriteUpperToken(upper);
  source->WriteLevel(3);
  source->WriteValue(new TKDBContainedValue(CharacterSetUnicode));

  TKDBExprToken copy;
  // With false the copy takes the plain fields, the upper link and the argument count but none of
  // the children. They stay linked to the source, which the copy remembers as its assigned token.
  copy.Assign(*source, false);
  EXPECT_EQ(copy.ReadNumArguments(), 3);
  for (int index = 0; index < 3; ++index) EXPECT_EQ(copy.ReadArgument(index), nullptr);
  EXPECT_EQ(copy.ReadLeftToken(), nullptr);
  EXPECT_EQ(copy.ReadAssignedToken(), source.get());
  EXPECT_EQ(copy.ReadUpperToken(), upper);
  EXPECT_EQ(copy.ReadName(), u"fn");
  EXPECT_EQ(copy.ReadLevel(), 3);
  // The value stays with the source. A token frees its own value, so a shared pointer would be
  // freed twice.
  EXPECT_EQ(copy.ReadValue(), nullptr);
  EXPECT_EQ(source->ReadArgument(0)->ReadUpperToken(), source.get());
}

TEST(TokenAssign, WithReferencesTakesOverTheVeryNodes) {
  // The usual in-place rewrite: a node takes over its child's content and children, and the
  // child is then freed alone.
  TreePtr tree(Bin(toAND, Bin(toEQ, Const(u"1"), Const(u"2")), Const(u"TRUE", DataTypeBoolean)));
  TKDBExprToken* child = tree->ReadLeftToken();
  // Assign overwrites the link to the old right operand, and a token does not free its operands.
  // Without this holder the node would leak.
  TreePtr oldRight(tree->ReadRightToken());
  // Both operands are noted now because the child is deleted before the checks.
  TKDBExprToken* one = child->ReadLeftToken();
  TKDBExprToken* two = child->ReadRightToken();
  tree->Assign(*child, true);
  // Assign also copies the child's upper link, and the child's upper node is this very node.
  // Without the reset the root would be its own parent, and a walk upwards would never end.
  tree->WriteUpperToken(nullptr);
  // This frees the child alone; its operands already belong to the tree and must outlive it.
  delete child;
  EXPECT_EQ(tree->ReadTokenOperator(), toEQ);
  EXPECT_EQ(tree->ReadLeftToken(), one);
  EXPECT_EQ(tree->ReadRightToken(), two);
  // Assign with true also redirects the operands' upper links, which would otherwise point to the
  // deleted child.
  EXPECT_EQ(one->ReadUpperToken(), tree.get());
  EXPECT_EQ(two->ReadUpperToken(), tree.get());
}

TEST(TokenCompare, IgnoresCaseOfNamesAndConstants) {
  TreePtr lower(Const(u"abc", DataTypeCharacter));
  TreePtr upper(Const(u"ABC", DataTypeCharacter));
  EXPECT_TRUE(lower->Compare(*upper, true));
  upper->WriteTokenConstant(u"abd");
  EXPECT_FALSE(lower->Compare(*upper, true));
  // With false the constant's text does not count, so 'abc' and 'abd' pass as equal.
  EXPECT_TRUE(lower->Compare(*upper, false));

  TreePtr a(ColRef(u"t", u"Name"));
  TreePtr b(ColRef(u"T", u"NAME"));
  EXPECT_TRUE(a->Compare(*b, true));
  b->WriteTokenID(1);
  EXPECT_FALSE(a->Compare(*b, true));
  // The ID is set back so that the partial length is the only difference left in the last check.
  b->WriteTokenID(0);
  b->WritePartialLength(3);
  EXPECT_FALSE(a->Compare(*b, true));
}

// A value that reports its destruction, to see who frees it.
class TTrackedValue : public TKDBContainedValue {
 public:
  explicit TTrackedValue(int* Freed) : TKDBContainedValue(CharacterSetUnicode), FFreed(Freed) {}
  ~TTrackedValue() override { ++*FFreed; }

 private:
  // The counter is not owned. It must outlive the token that holds the value, because the
  // destructor writes to it.
  int* FFreed;
};

TEST(TokenOwnership, ValueAndBitmapAreOwnedSubtreesAreNot) {
  int freed = 0;
  auto* token = new TKDBExprToken;
  token->WriteValue(new TTrackedValue(&freed));
  token->WriteValue(new TTrackedValue(&freed));  // replacing frees the previous value
  EXPECT_EQ(freed, 1);
  // ReleaseValue hands the object over without freeing it and leaves the token without a value, so
  // the same object can be stored again.
  TKDBValue* kept = token->ReleaseValue();
  EXPECT_EQ(token->ReadValue(), nullptr);
  token->WriteValue(kept);
  token->WriteBitmapValue(new TTrackedValue(&freed));
  // CheckBitmap returns true only when it had to create the bitmap. The second call finds one and
  // returns false, and after FreeBitmap it creates one again.
  EXPECT_TRUE(token->CheckBitmap());
  EXPECT_FALSE(token->CheckBitmap());
  token->ReadBitmap()->SetBit(5);
  token->FreeBitmap();
  EXPECT_EQ(token->ReadBitmap(), nullptr);
  EXPECT_TRUE(token->CheckBitmap());

  TKDBExprToken* operand = Const(u"1");
  token->WriteLeftToken(operand);
  delete token;  // frees its value, bitmap value and bitmap, not its operand
  // The count of 3 is made up of the value replaced earlier, the value put back after its release
  // and the bitmap value. A count of 4 would mean a double free.
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(operand->ReadTokenConstant(), u"1");
  // The operand was never the token's to free, so the test frees it itself.
  delete operand;
}

TEST(TokenMemorySize, CountsStringsSlotsValuesAndSubtrees) {
  TreePtr leaf(Const(u"12345"));
  int64_t leafSize = leaf->ReadMemorySize();
  // Five characters of two bytes each add 10 to the size of the node; no terminator is counted.
  EXPECT_EQ(leafSize, static_cast<int64_t>(sizeof(TKDBExprToken)) + 10);

  TreePtr tree(Node(ttFUNCREF, toABS, {Const(u"12345")}));
  // One argument already reserves a full step of 8 slots, and all 8 pointers count, not just the
  // one in use. The leaf is then added with its own strings.
  EXPECT_EQ(tree->ReadMemorySize(), static_cast<int64_t>(sizeof(TKDBExprToken)) +
                                        8 * static_cast<int64_t>(sizeof(TKDBExprToken*)) + leafSize);
  tree->WriteValue(new TKDBContainedValue(CharacterSetUnicode));
  EXPECT_GT(tree->ReadMemorySize(), static_cast<int64_t>(sizeof(TKDBExprToken)) + leafSize);
}

TEST(TokenExpr, OwningExpressionKeepsACopy) {
  TKDBExpr expr;
  EXPECT_EQ(expr.ReadTypeName(), u"expression");
  EXPECT_TRUE(expr.ReadOwnsTokens());
  TreePtr tree(Bin(toEQ, ColRef(u"t", u"a"), Const(u"1")));
  // The expression stores a copy, so the tree stays with its holder. Its content is equal, but its
  // root is a different node.
  expr.WriteTokens(tree.get());
  ASSERT_NE(expr.ReadTokens(), nullptr);
  EXPECT_NE(expr.ReadTokens(), tree.get());
  EXPECT_TRUE(CompareTokenTrees(expr.ReadTokens(), tree.get()));
  // The expression counts itself on top of the tree it owns.
  EXPECT_GT(expr.ReadMemorySize(), tree->ReadMemorySize());

  // A part of its own tree may become the whole tree.
  expr.WriteTokens(expr.ReadTokens()->ReadLeftToken());
  // The new tree was part of the old one, so it had to be copied before the old tree was freed.
  EXPECT_EQ(expr.ReadTokens()->ReadTokenType(), ttCOLUMNREF);

  TKDBExpr other;
  // With false the tokens are not taken over, and the target is left without a tree.
  other.Assign(expr, false);
  EXPECT_EQ(other.ReadTokens(), nullptr);
  other.Assign(expr, true);
  EXPECT_TRUE(other.Compare(expr));
  // Clearing the target before copying would destroy the source here, as both are the same object.
  other.Assign(other, true);  // assigning itself keeps its tree
  EXPECT_TRUE(other.Compare(expr));
  other.Clear();
  EXPECT_EQ(other.ReadTokens(), nullptr);
  // An expression without a tree is not equal to one that has a tree, and comparing the two must
  // not fail on the missing root.
  EXPECT_FALSE(other.Compare(expr));
}

TEST(TokenExpr, NonOwningExpressionOnlyPoints) {
  TreePtr tree(Bin(toEQ, ColRef(u"t", u"a"), Const(u"1")));
  {
    TKDBExpr expr(false);
    EXPECT_FALSE(expr.ReadOwnsTokens());
    expr.WriteTokens(tree.get());
    EXPECT_EQ(expr.ReadTokens(), tree.get());
    // A borrowed tree is left out of the size, since it belongs to its holder and would otherwise
    // be counted twice.
    EXPECT_EQ(expr.ReadMemorySize(), static_cast<int64_t>(sizeof(TKDBExpr)));
  }
  EXPECT_EQ(tree->ReadLeftToken()->ReadName(), u"a");  // still alive after the expression went
}

}  // namespace
