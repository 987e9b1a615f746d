// Names of the token enumerations, the operator classes, and the node's own operations: field
// access with the data-type rules, argument slots, assignment, comparison and memory size.
#include "engine/sql/kdbexpr_token.h"

#include <atomic>
#include <cstddef>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdbkeptblocks.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// E is one of the token enumerations, so a single table layout and a single order check serve both
// name tables below.
template <typename E>
struct NameEntry {
  E Member;
  const char16_t* Name;
};

// Each entry carries its member as well as its name, so the tables below are checked against
// the enumerations at compile time.
// clang-format off
#define KDB_NAME(member) {member, u"" #member}
// The position of an entry is its lookup index, so entries must stand in the order of the
// enumeration. A member added to the enumeration needs its entry here at the same place, or the
// build stops at the checks below.
constexpr NameEntry<TKDBTokenType> TokenTypeNames[] = {
    KDB_NAME(ttNONE), KDB_NAME(ttARRAY), KDB_NAME(ttARRAYREF), KDB_NAME(ttARRAYELEMENTREF),
    KDB_NAME(ttAUTHORIZATION), KDB_NAME(ttBACKUP), KDB_NAME(ttBINARY), KDB_NAME(ttBLOCK),
    KDB_NAME(ttBLOCKCLAUSE), KDB_NAME(ttCLAUSE), KDB_NAME(ttCOLLATION), KDB_NAME(ttCOLLATIONREF),
    KDB_NAME(ttCOLUMN), KDB_NAME(ttCOLUMNREF), KDB_NAME(ttCONST), KDB_NAME(ttCONSTRAINT),
    KDB_NAME(ttCONTROL), KDB_NAME(ttCURSOR), KDB_NAME(ttCURSORREF), KDB_NAME(ttDATABASE),
    KDB_NAME(ttDATATYPE), KDB_NAME(ttDYNPARAM), KDB_NAME(ttDYNPARAMREF), KDB_NAME(ttDYNSTATEMENT),
    KDB_NAME(ttEXTBINARY), KDB_NAME(ttFILE), KDB_NAME(ttFUNCREF), KDB_NAME(ttFUNCTION),
    KDB_NAME(ttINDEX), KDB_NAME(ttJOB), KDB_NAME(ttJOIN), KDB_NAME(ttLINKEDCOLUMNREF),
    KDB_NAME(ttMIGRATOR), KDB_NAME(ttMODULE), KDB_NAME(ttPARAM), KDB_NAME(ttPARAMREF),
    KDB_NAME(ttPRIVILEGE), KDB_NAME(ttPROCEDURE), KDB_NAME(ttPROCREF), KDB_NAME(ttQUERY),
    KDB_NAME(ttROLE), KDB_NAME(ttROWCOLUMNREF), KDB_NAME(ttROWVALUE), KDB_NAME(ttROWVARIABLE),
    KDB_NAME(ttSCRIPT), KDB_NAME(ttSELECTCOLUMN), KDB_NAME(ttSELECTCOLUMNREF), KDB_NAME(ttSTATEMENT),
    KDB_NAME(ttSTATEMENTREF), KDB_NAME(ttSTORE), KDB_NAME(ttTABLE), KDB_NAME(ttTABLEREF),
    KDB_NAME(ttTEXTFILTER), KDB_NAME(ttTRIGGER), KDB_NAME(ttUNARY), KDB_NAME(ttUPDATES),
    KDB_NAME(ttUSER), KDB_NAME(ttVARIABLE), KDB_NAME(ttVARIABLEREF), KDB_NAME(ttVIEW),
    KDB_NAME(ttWORDGEN),
};

constexpr NameEntry<TKDBTokenOperator> TokenOperatorNames[] = {
    KDB_NAME(toNONE), KDB_NAME(toADD), KDB_NAME(toAND), KDB_NAME(toDIV),
    KDB_NAME(toEQ), KDB_NAME(toGE), KDB_NAME(toGT), KDB_NAME(toLE),
    KDB_NAME(toLT), KDB_NAME(toMOD), KDB_NAME(toMUL), KDB_NAME(toNE),
    KDB_NAME(toNEGATE), KDB_NAME(toNOT), KDB_NAME(toOR), KDB_NAME(toSUB),
    KDB_NAME(toSUBINTERVAL), KDB_NAME(toABORTED), KDB_NAME(toABS), KDB_NAME(toACOS),
    KDB_NAME(toASIN), KDB_NAME(toATAN), KDB_NAME(toATAN2), KDB_NAME(toAVG),
    KDB_NAME(toBOF), KDB_NAME(toCARDINALITY), KDB_NAME(toCASEOPTION), KDB_NAME(toCASERESULT),
    KDB_NAME(toCAST), KDB_NAME(toCEILING), KDB_NAME(toCOALESCE), KDB_NAME(toCOLCOUNT),
    KDB_NAME(toCOLNAME), KDB_NAME(toCONCAT), KDB_NAME(toCOS), KDB_NAME(toCOT),
    KDB_NAME(toCOUNT), KDB_NAME(toCURCOMPUTER), KDB_NAME(toCURDATABASE), KDB_NAME(toCURDATE),
    KDB_NAME(toCURGUID), KDB_NAME(toCURSESSIONID), KDB_NAME(toCURTIME), KDB_NAME(toCURTIMESTAMP),
    KDB_NAME(toCURUSER), KDB_NAME(toCURVERSION), KDB_NAME(toDEGREES), KDB_NAME(toEOF),
    KDB_NAME(toERRORCODE), KDB_NAME(toERRORMSG), KDB_NAME(toEXISTS), KDB_NAME(toEXP),
    KDB_NAME(toEXTRACT), KDB_NAME(toEXTRACTDAY), KDB_NAME(toEXTRACTDAYOFWEEK), KDB_NAME(toEXTRACTDAYOFYEAR),
    KDB_NAME(toEXTRACTHOUR), KDB_NAME(toEXTRACTMINUTE), KDB_NAME(toEXTRACTMONTH), KDB_NAME(toEXTRACTMSECOND),
    KDB_NAME(toEXTRACTSECOND), KDB_NAME(toEXTRACTWEEK), KDB_NAME(toEXTRACTYEAR), KDB_NAME(toFLOOR),
    KDB_NAME(toICASE), KDB_NAME(toIFNULL), KDB_NAME(toIIF), KDB_NAME(toINTRANS),
    KDB_NAME(toLASTIDENTITY), KDB_NAME(toLEFT), KDB_NAME(toLENGTH), KDB_NAME(toLIST),
    KDB_NAME(toLOADINGUPDATES), KDB_NAME(toLOG), KDB_NAME(toLOG10), KDB_NAME(toLOWER),
    KDB_NAME(toMAX), KDB_NAME(toMIN), KDB_NAME(toNULLIF), KDB_NAME(toOCCURS),
    KDB_NAME(toOPERATION), KDB_NAME(toPI), KDB_NAME(toPOS), KDB_NAME(toPOWER),
    KDB_NAME(toQUOTEDSTR), KDB_NAME(toRADIANS), KDB_NAME(toRAND), KDB_NAME(toREPEATSTR),
    KDB_NAME(toREPLACE), KDB_NAME(toRIGHT), KDB_NAME(toROUND), KDB_NAME(toROWCOUNT),
    KDB_NAME(toROWSAFFECTED), KDB_NAME(toRUNSUM), KDB_NAME(toSENSITIVE), KDB_NAME(toSIGN),
    KDB_NAME(toSIN), KDB_NAME(toSQRT), KDB_NAME(toSTDDEV), KDB_NAME(toSTMTRESULT),
    KDB_NAME(toSUBSTRING), KDB_NAME(toSUM), KDB_NAME(toSUMSQUARE), KDB_NAME(toTAN),
    KDB_NAME(toTRIM), KDB_NAME(toTRIMBOTH), KDB_NAME(toTRIMLEADING), KDB_NAME(toTRIMTRAILING),
    KDB_NAME(toTRUNCATE), KDB_NAME(toUDF), KDB_NAME(toUPPER), KDB_NAME(toBETWEEN),
    KDB_NAME(toCONTAINS), KDB_NAME(toCONTAINSANY), KDB_NAME(toIN), KDB_NAME(toISNOTNULL),
    KDB_NAME(toISNULL), KDB_NAME(toLIKE), KDB_NAME(toNOTBETWEEN), KDB_NAME(toNOTCONTAINS),
    KDB_NAME(toNOTCONTAINSANY), KDB_NAME(toNOTIN), KDB_NAME(toNOTLIKE), KDB_NAME(toALL),
    KDB_NAME(toASC), KDB_NAME(toCOLLATE), KDB_NAME(toCORRELATED), KDB_NAME(toCROSSJOIN),
    KDB_NAME(toDERIVED), KDB_NAME(toDESC), KDB_NAME(toDISTINCT), KDB_NAME(toEXCEPT),
    KDB_NAME(toEXCEPTALL), KDB_NAME(toINNERJOIN), KDB_NAME(toINTERSECT), KDB_NAME(toINTERSECTALL),
    KDB_NAME(toJOININDEXTHRESHHOLD), KDB_NAME(toJOINOPTIMIZECOSTS), KDB_NAME(toLEFTOUTERJOIN), KDB_NAME(toNOJOINOPTIMIZE),
    KDB_NAME(toRANGE), KDB_NAME(toRIGHTOUTERJOIN), KDB_NAME(toUNION), KDB_NAME(toUNIONALL),
    KDB_NAME(toUNCORRELATED), KDB_NAME(toAFTER), KDB_NAME(toBEFORE), KDB_NAME(toCASCADE),
    KDB_NAME(toCHECK), KDB_NAME(toCOMPUTED), KDB_NAME(toDEFAULT), KDB_NAME(toDEFAULTIDENTITY),
    KDB_NAME(toDROPDEFAULT), KDB_NAME(toERROR), KDB_NAME(toFOREIGNKEY), KDB_NAME(toGENERATED),
    KDB_NAME(toIDENTITY), KDB_NAME(toIFOPTION), KDB_NAME(toIFRESULT), KDB_NAME(toINPUT),
    KDB_NAME(toINPUTOUTPUT), KDB_NAME(toINSTEADOF), KDB_NAME(toMOVECOLUMN), KDB_NAME(toNAMED),
    KDB_NAME(toNOBACKUPFILES), KDB_NAME(toOUTPUT), KDB_NAME(toPRIMARYKEY), KDB_NAME(toRESTARTIDENTITY),
    KDB_NAME(toRESTRICT), KDB_NAME(toRESULT), KDB_NAME(toSETDESC), KDB_NAME(toSETDEFAULT),
    KDB_NAME(toSETNULL), KDB_NAME(toUNIQUE), KDB_NAME(toABORT), KDB_NAME(toCALL),
    KDB_NAME(toCASE), KDB_NAME(toCLOSE), KDB_NAME(toCOMMIT), KDB_NAME(toDECLARE),
    KDB_NAME(toDELETECURSOR), KDB_NAME(toEXECUTE), KDB_NAME(toEXECUTEIMMEDIATE), KDB_NAME(toFETCH),
    KDB_NAME(toFOR), KDB_NAME(toIF), KDB_NAME(toINSERTCURSOR), KDB_NAME(toITERATE),
    KDB_NAME(toLEAVE), KDB_NAME(toLOGEVENT), KDB_NAME(toLOOP), KDB_NAME(toOPEN),
    KDB_NAME(toPREPARE), KDB_NAME(toRAISE), KDB_NAME(toREFRESH), KDB_NAME(toREPEAT),
    KDB_NAME(toRETRY), KDB_NAME(toRETURN), KDB_NAME(toROLLBACK), KDB_NAME(toSET),
    KDB_NAME(toSETCACHE), KDB_NAME(toSETLOGMSG), KDB_NAME(toSETPROGRESS), KDB_NAME(toSETSTATUSMSG),
    KDB_NAME(toSTARTTRANS), KDB_NAME(toUNPREPARE), KDB_NAME(toUPDATECURSOR), KDB_NAME(toUSEDB),
    KDB_NAME(toWHILE), KDB_NAME(toALTER), KDB_NAME(toBACKUPDB), KDB_NAME(toCOMPAREDB),
    KDB_NAME(toCOPYFILE), KDB_NAME(toCREATE), KDB_NAME(toDELETE), KDB_NAME(toDELETEFILE),
    KDB_NAME(toDISABLE), KDB_NAME(toDISCONNECTSESSION), KDB_NAME(toDROP), KDB_NAME(toEMPTYTABLE),
    KDB_NAME(toENABLE), KDB_NAME(toEXPORTTABLE), KDB_NAME(toGRANT), KDB_NAME(toGRANTPRIVILEGES),
    KDB_NAME(toGRANTROLES), KDB_NAME(toIMPORTTABLE), KDB_NAME(toINSERT), KDB_NAME(toLOADDBUPDATES),
    KDB_NAME(toMIGRATEDB), KDB_NAME(toOPTIMIZETABLE), KDB_NAME(toPUBLISH), KDB_NAME(toREMOVESESSION),
    KDB_NAME(toRENAME), KDB_NAME(toRENAMEFILE), KDB_NAME(toREPAIRTABLE), KDB_NAME(toRESET),
    KDB_NAME(toRESTOREDB), KDB_NAME(toREVOKE), KDB_NAME(toREVOKEPRIVILEGES), KDB_NAME(toREVOKEROLES),
    KDB_NAME(toSAVEDBUPDATES), KDB_NAME(toSELECT), KDB_NAME(toSETDYN), KDB_NAME(toUNPUBLISH),
    KDB_NAME(toUPDATE), KDB_NAME(toVERIFYTABLE),
};
// clang-format on
#undef KDB_NAME

// Compares the numeric value of each entry's member with the entry's position, during compilation.
// toAND stands third in the operator table, for example, so its value must be 2; a swapped or
// repeated entry breaks the match and gives false.
template <typename E, size_t N>
constexpr bool InMemberOrder(const NameEntry<E> (&Table)[N]) {
  for (size_t index = 0; index < N; ++index)
    if (static_cast<size_t>(Table[index].Member) != index) return false;
  return true;
}
// Both halves are needed. The order check alone would accept a table whose last entries are
// missing, and the count alone would accept entries in the wrong order.
static_assert(std::size(TokenTypeNames) == TokenTypeCount && InMemberOrder(TokenTypeNames));
static_assert(std::size(TokenOperatorNames) == TokenOperatorCount && InMemberOrder(TokenOperatorNames));

}  // namespace

// Looks the name up by direct indexing, which is correct only because the checks above tie
// position to value. A value beyond the table gives an empty string instead of reading past the
// end.
KString TokenTypeName(TKDBTokenType TokenType) {
  size_t index = TokenType;
  return index < std::size(TokenTypeNames) ? KString(TokenTypeNames[index].Name) : KString();
}

KString TokenOperatorName(TKDBTokenOperator TokenOperator) {
  size_t index = TokenOperator;
  return index < std::size(TokenOperatorNames) ? KString(TokenOperatorNames[index].Name) : KString();
}

// Gives the operator that keeps a comparison true to its meaning when its operands change sides: a
// < b becomes b > a. This is not negation, so toGE turns into toLE and not toLT. toEQ and toNE
// read the same both ways and come back unchanged, as does any operator that is not an ordering.
TKDBTokenOperator MirroredComparison(TKDBTokenOperator TokenOperator) {
  switch (TokenOperator) {
    case toGE:
      return toLE;
    case toGT:
      return toLT;
    case toLE:
      return toGE;
    case toLT:
      return toGT;
    default:
      return TokenOperator;
  }
}

// Covers the six plain comparisons only. toLIKE, toBETWEEN, toIN and the null tests give false,
// and ExpandPlanBinary relies on this answer to decide whether a binary condition gets its own
// plan annotation.
bool IsComparisonOperator(TKDBTokenOperator TokenOperator) {
  switch (TokenOperator) {
    case toEQ:
    case toGE:
    case toGT:
    case toLE:
    case toLT:
    case toNE:
      return true;
    default:
      return false;
  }
}

// toLIST and toRUNSUM count as aggregates along with the usual ones, while toROWCOUNT and
// toCOLCOUNT do not, in spite of their names. An aggregate added to the enumeration must be added
// here too, since the default answer is false.
bool IsAggregateOperator(TKDBTokenOperator TokenOperator) {
  switch (TokenOperator) {
    case toAVG:
    case toCOUNT:
    case toLIST:
    case toMAX:
    case toMIN:
    case toRUNSUM:
    case toSTDDEV:
    case toSUM:
    case toSUMSQUARE:
      return true;
    default:
      return false;
  }
}

// The negated forms are included, so a true answer does not tell whether the condition is
// positive; a caller that cares must look at the operator itself.
bool IsContainsOperator(TKDBTokenOperator TokenOperator) {
  switch (TokenOperator) {
    case toCONTAINS:
    case toCONTAINSANY:
    case toNOTCONTAINS:
    case toNOTCONTAINSANY:
      return true;
    default:
      return false;
  }
}

// ---- Token block storage ---------------------------------------------------------------------

namespace {

// The sizes kept: a node, and slot arrays of one and two steps of 8; at most 1024 of each stay
// with a thread.
using TTokenBlocks = TKDBKeptBlocks<TKDBExprToken, 1024, sizeof(TKDBExprToken), 8 * sizeof(TKDBExprToken*),
                                    16 * sizeof(TKDBExprToken*)>;

}  // namespace

// Pairs with FreeTokenBlock, which is told the size again. A block obtained here belongs back
// there, with the same size, because both go through TTokenBlocks. The slot array sizes kept match
// the growth steps of WriteNumArguments: up to 8 arguments take the smaller one, 9 to 16 the
// larger.
void* AllocateTokenBlock(size_t Size) {
  return TTokenBlocks::Allocate(Size);
}

void FreeTokenBlock(void* Block, size_t Size) noexcept {
  TTokenBlocks::Free(Block, Size);
}

// ---- TKDBExprToken ---------------------------------------------------------------------------

namespace {

// Relaxed: a tree is changed and used by one thread at a time, and whatever hands a tree to
// another thread orders the counts with it.
std::atomic<uint64_t> TokenTreeGeneration{0};

// One counter serves all trees in the process, so a change to one tree also moves the number seen
// by users of another. Changes to links, argument slots and the held value are counted; plain
// fields such as the data type, the collation or the position are written without it.
void TreeChanged() noexcept {
  TokenTreeGeneration.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The number has meaning only when compared with an earlier reading. A different number says that
// some tree changed, not which one.
uint64_t ReadTokenTreeGeneration() noexcept {
  return TokenTreeGeneration.load(std::memory_order_relaxed);
}

TKDBExprToken::TKDBExprToken() = default;

// Destruction counts as a change because a later node may be allocated at the same address, and a
// remembered pointer would then look unchanged. The operands and arguments are plain pointers and
// are not freed here, whereas the held value and the bitmaps go with the node.
TKDBExprToken::~TKDBExprToken() {
  TreeChanged();
}

// The dependent fields are handed to ApplyDataType together with the new type, since the type
// rules may adjust them. Someone setting several of these should therefore go from type to subtype
// and then to length and scale, as each later rule is given the earlier fields. Writing the type
// already held returns at once and leaves the dependent fields alone.
void TKDBExprToken::WriteDataType(int32_t Value) {
  if (Value == FDataType) return;
  int32_t size = 0;  // storage size: a node has none
  ApplyDataType(CharacterSetUnicode, Value, FDataType, FSubType, FLength, size, FScale, FCollation);
}

void TKDBExprToken::WriteSubType(int32_t Value) {
  if (Value == FSubType) return;
  int32_t size = 0;
  ApplySubType(CharacterSetUnicode, FDataType, Value, FSubType, FLength, size, FScale, FCollation);
}

void TKDBExprToken::WriteLength(int32_t Value) {
  if (Value == FLength) return;
  int32_t size = 0;
  ApplyLength(CharacterSetUnicode, FDataType, FSubType, Value, FLength, size, false);
}

void TKDBExprToken::WriteScale(int32_t Value) {
  if (Value == FScale) return;
  ApplyScale(FDataType, FSubType, Value, FScale);
}

namespace {

// Touches only the bits of Flag, so the rest of the collation value survives. If a flag were 4, a
// collation of 9 would become 13 when it is switched on and 9 again when it is switched off.
void WriteCollationFlag(int32_t& Collation, int32_t Flag, bool Value) {
  Collation = Value ? (Collation | Flag) : (Collation & ~Flag);
}

}  // namespace

bool TKDBExprToken::ReadIgnoreCase() const {
  return (FCollation & CollationIgnoreCase) != 0;
}
void TKDBExprToken::WriteIgnoreCase(bool Value) {
  WriteCollationFlag(FCollation, CollationIgnoreCase, Value);
}
bool TKDBExprToken::ReadIgnoreAccent() const {
  return (FCollation & CollationIgnoreAccent) != 0;
}
void TKDBExprToken::WriteIgnoreAccent(bool Value) {
  WriteCollationFlag(FCollation, CollationIgnoreAccent, Value);
}
bool TKDBExprToken::ReadIgnoreKana() const {
  return (FCollation & CollationIgnoreKana) != 0;
}
void TKDBExprToken::WriteIgnoreKana(bool Value) {
  WriteCollationFlag(FCollation, CollationIgnoreKana, Value);
}
bool TKDBExprToken::ReadIgnoreWidth() const {
  return (FCollation & CollationIgnoreWidth) != 0;
}
void TKDBExprToken::WriteIgnoreWidth(bool Value) {
  WriteCollationFlag(FCollation, CollationIgnoreWidth, Value);
}

// The data type test tells the keyword NULL from a character literal that happens to contain the
// text NULL; the constant text alone cannot separate them.
bool TKDBExprToken::ReadNullConstant() const {
  return FTokenType == ttCONST && FDataType != DataTypeCharacter && EqualsIgnoreCase(FTokenConstant, u"NULL");
}

// The previous operand is only unhooked, not freed, so whoever replaces it must still have a way
// to reach it. Null is a normal argument: Assign uses it to clear the link, and Link is then
// called with null as well.
void TKDBExprToken::WriteLeftToken(TKDBExprToken* Value) {
  TreeChanged();
  FLeftToken = Value;
  Link(Value);
}

void TKDBExprToken::WriteRightToken(TKDBExprToken* Value) {
  TreeChanged();
  FRightToken = Value;
  Link(Value);
}

namespace {

[[noreturn]] void RaiseSlotError(int32_t Index, int32_t Count) {
  throw ERangeError(FormatText(u"Argument slot %s out of bounds (%s)", {IntToKStr(Index), IntToKStr(Count)}));
}

}  // namespace

// Capacity grows in steps and does not shrink here: 9 arguments give (9 + 7) / 8 * 8 = 16 slots,
// and going back to 3 keeps all 16. Growing brings only nil slots into use, so only a lower count
// is reported as a tree change. A negative count throws before anything is altered.
void TKDBExprToken::WriteNumArguments(int32_t Value) {
  if (Value < 0) RaiseSlotError(Value, FNumArguments);
  if (Value > ReadArgumentTokensCapacity()) {
    // Capacity in whole steps of 8, computed wide so that a count near the limit cannot wrap.
    int64_t capacity = (static_cast<int64_t>(Value) + 7) / 8 * 8;
    FArgumentTokens.resize(static_cast<size_t>(capacity));  // the new slots are value-initialised: nil
  }
  if (Value < FNumArguments) TreeChanged();
  // Keeps the rule that every slot between the count and the capacity is nil. AddArgument and
  // later growth within the capacity depend on it, and a stale pointer left here would come back
  // as an argument. The dropped nodes themselves are not freed.
  for (int32_t index = Value; index < FNumArguments; ++index) FArgumentTokens[index] = nullptr;
  FNumArguments = Value;
}

// With 7 arguments in 8 slots the count simply becomes 8; with all 8 in use, WriteNumArguments(9)
// enlarges the array to 16. The array may move at that point, so its storage is indexed only
// afterwards.
void TKDBExprToken::AddArgument(TKDBExprToken* Value) {
  // Within the capacity the next slot is nil already: it only comes into use.
  if (FNumArguments < ReadArgumentTokensCapacity())
    ++FNumArguments;
  else
    WriteNumArguments(FNumArguments + 1);
  FArgumentTokens[FNumArguments - 1] = Value;
  TreeChanged();
  Link(Value);
}

// A position equal to the count is allowed and appends. The check comes before the growth, so a
// rejected position leaves the node as it was.
void TKDBExprToken::InsertArgument(int32_t InsertPos, TKDBExprToken* Value) {
  if (InsertPos < 0 || InsertPos > FNumArguments) RaiseSlotError(InsertPos, FNumArguments);
  WriteNumArguments(FNumArguments + 1);
  // Runs from the end downwards so that each slot is copied before it is overwritten. Inserting at
  // 1 into a, b, c moves c to slot 3, then b to slot 2, and leaves slot 1 for the new node;
  // running upwards would spread b over the rest.
  for (int32_t index = FNumArguments - 1; index > InsertPos; --index)
    FArgumentTokens[index] = FArgumentTokens[index - 1];
  FArgumentTokens[InsertPos] = Value;
  TreeChanged();
  Link(Value);
}

// Closes the gap by moving later arguments down one place, so their indexes change and a loop that
// deletes while counting up must allow for that. The removed node is not freed; a caller that
// still needs it must fetch its pointer first.
void TKDBExprToken::DeleteArgument(int32_t DeletePos) {
  if (DeletePos < 0 || DeletePos >= FNumArguments) RaiseSlotError(DeletePos, FNumArguments);
  for (int32_t index = DeletePos; index < FNumArguments - 1; ++index)
    FArgumentTokens[index] = FArgumentTokens[index + 1];
  // After the shift the last slot still repeats its neighbour. It must be nil before the count
  // drops, to keep the unused slots empty.
  FArgumentTokens[FNumArguments - 1] = nullptr;
  --FNumArguments;
  TreeChanged();
}

// Replaces an argument in use and never extends the list, so the count must be set beforehand. The
// node replaced is not freed.
void TKDBExprToken::SetArgument(int32_t SetPos, TKDBExprToken* Value) {
  if (SetPos < 0 || SetPos >= FNumArguments) RaiseSlotError(SetPos, FNumArguments);
  FArgumentTokens[SetPos] = Value;
  TreeChanged();
  Link(Value);
}

// The node takes ownership of Value and destroys the one it held. The early return is essential:
// resetting the owning pointer to the object it already holds would delete that object and keep a
// dangling pointer.
void TKDBExprToken::WriteValue(TKDBValue* Value) {
  if (Value == FValue.get()) return;
  TreeChanged();
  FValue.reset(Value);
}

// Ownership passes to the caller and the node is left without a value. Nothing is counted as a
// change if there was no value to give away.
TKDBValue* TKDBExprToken::ReleaseValue() {
  if (FValue != nullptr) TreeChanged();
  return FValue.release();
}

// Takes ownership in the same way as WriteValue, with the same guard against the pointer already
// held, but does not count as a tree change.
void TKDBExprToken::WriteBitmapValue(TKDBContainedValue* Value) {
  if (Value != FBitmapValue.get()) FBitmapValue.reset(Value);
}

// Measures this node without its operands. Slots are counted by capacity, not by arguments in use,
// because the spare ones occupy memory too. A held value adds to the size only when it is a
// TKDBContainedValue; a missing value fails the cast and adds nothing.
int64_t TKDBExprToken::OwnMemorySize() const {
  int64_t size = sizeof(TKDBExprToken);
  for (const KString* text : {&FTokenConstant, &FDatabaseName, &FSourceName, &FName, &FOriginName,
                              &FCorrelationName, &FCorrelationDescription})
    size += StrMemorySize(*text);
  size += static_cast<int64_t>(sizeof(TKDBExprToken*)) * ReadArgumentTokensCapacity();
  if (auto* contained = dynamic_cast<TKDBContainedValue*>(FValue.get())) size += contained->ReadMemorySize();
  return size;
}

int64_t TKDBExprToken::ReadMemorySize() const {
  // Walked with an explicit stack: a long chain of operators must not exhaust the call stack.
  int64_t size = 0;
  // Visited nodes are not recorded, so the links followed must form a tree: a node reachable by
  // two paths would be counted twice, and a cycle would never end. The upper, source and target
  // links are not followed for that reason.
  std::vector<const TKDBExprToken*> pending{this};
  while (!pending.empty()) {
    const TKDBExprToken* token = pending.back();
    pending.pop_back();
    size += token->OwnMemorySize();
    if (token->FLeftToken != nullptr) pending.push_back(token->FLeftToken);
    if (token->FRightToken != nullptr) pending.push_back(token->FRightToken);
    for (int32_t index = 0; index < token->FNumArguments; ++index)
      if (token->FArgumentTokens[index] != nullptr) pending.push_back(token->FArgumentTokens[index]);
  }
  return size;
}

// Copies one node, not a tree. With CopyReferences the operands and arguments are the source's own
// nodes, now shared; without it the links are nil and only the number of argument slots is kept,
// ready to be filled. The upper, source and target links are copied in both cases, and the held
// value and bitmaps in neither. Fields are written directly so that the type rules do not adjust
// an already consistent set.
void TKDBExprToken::Assign(TKDBExprToken& ExprTokenToAssign, bool CopyReferences) {
  if (&ExprTokenToAssign == this) {
    FAssignedToken = this;
    return;
  }
  const TKDBExprToken& from = ExprTokenToAssign;
  FTokenConstant = from.FTokenConstant;
  FTokenType = from.FTokenType;
  FTokenOperator = from.FTokenOperator;
  FTokenID = from.FTokenID;
  FDataType = from.FDataType;
  FSubType = from.FSubType;
  FLength = from.FLength;
  FScale = from.FScale;
  FCollation = from.FCollation;
  FPartialLength = from.FPartialLength;
  FLevel = from.FLevel;
  FParentheses = from.FParentheses;
  FLine = from.FLine;
  FCol = from.FCol;
  FExprPos = from.FExprPos;
  FBreakpoint = from.FBreakpoint;
  FDatabaseName = from.FDatabaseName;
  FDatabaseOpen = from.FDatabaseOpen;
  FSourceName = from.FSourceName;
  FName = from.FName;
  FOriginName = from.FOriginName;
  FCorrelationName = from.FCorrelationName;
  FCorrelationDescription = from.FCorrelationDescription;
  FID = from.FID;
  FPosition = from.FPosition;
  FHidden = from.FHidden;
  FUpperToken = from.FUpperToken;
  WriteLeftToken(CopyReferences ? from.FLeftToken : nullptr);
  WriteRightToken(CopyReferences ? from.FRightToken : nullptr);
  FSourceToken = from.FSourceToken;
  FTargetToken = from.FTargetToken;
  if (!CopyReferences) {
    const int32_t count = from.FNumArguments;
    // Going through zero empties the slots. Setting the count directly from 3 to 3 would change
    // nothing and leave the old arguments in place.
    WriteNumArguments(0);
    WriteNumArguments(count);
  } else {
    // Read the source's slots before touching ours: this node may be one of them.
    TKDBExprTokens slots(from.FArgumentTokens.begin(), from.FArgumentTokens.begin() + from.FNumArguments);
    WriteNumArguments(0);
    WriteNumArguments(static_cast<int32_t>(slots.size()));
    for (int32_t index = 0; index < FNumArguments; ++index) SetArgument(index, slots[index]);
  }
  FFilterObject = from.FFilterObject;
  FAssignedToken = &ExprTokenToAssign;
}

// Compares two nodes by themselves; operands, arguments and source positions play no part, so
// whole trees need CompareTokenTrees. Without IncludeConstant, two constants such as 5 and 7 are
// equal if their type fields agree, which lets a caller match the shape of an expression
// regardless of its literals.
bool TKDBExprToken::Compare(const TKDBExprToken& ExprTokenToCompare, bool IncludeConstant) const {
  const TKDBExprToken& other = ExprTokenToCompare;
  if (FTokenType != other.FTokenType || FTokenOperator != other.FTokenOperator ||
      FTokenID != other.FTokenID || FDataType != other.FDataType || FSubType != other.FSubType ||
      FLength != other.FLength || FScale != other.FScale || FCollation != other.FCollation ||
      FPartialLength != other.FPartialLength)
    return false;
  if (!EqualsIgnoreCase(FDatabaseName, other.FDatabaseName) ||
      !EqualsIgnoreCase(FSourceName, other.FSourceName) ||
      !EqualsIgnoreCase(FCorrelationName, other.FCorrelationName) || !EqualsIgnoreCase(FName, other.FName))
    return false;
  if (IncludeConstant && FTokenType == ttCONST) return EqualsIgnoreCase(FTokenConstant, other.FTokenConstant);
  return true;
}

// For a varying character type of length 20, a ttDYNPARAM node ends up with length 0 while any
// other node gets 20. A type that is not varying keeps its length even on a parameter.
void TKDBExprToken::AssignType(const TKDBExprToken& ExprTokenToAssign) {
  FDataType = ExprTokenToAssign.FDataType;
  FSubType = ExprTokenToAssign.FSubType;
  FLength = ExprTokenToAssign.FLength;
  FScale = ExprTokenToAssign.FScale;
  FCollation = ExprTokenToAssign.FCollation;
  // A parameter takes a varying type without its length: any length of value may be bound.
  if (FTokenType == ttDYNPARAM && (FDataType == DataTypeCharacter || FDataType == DataTypeBytes) &&
      FSubType == SubTypeVarying)
    FLength = 0;
}

// Sets the field directly, so length, scale and collation stay as they are; WriteSubType would
// pass them through ApplySubType.
void TKDBExprToken::AdjustCharType() {
  if (FDataType == DataTypeCharacter && FSubType != SubTypeVarying) FSubType = SubTypeVarying;
}

void TKDBExprToken::AssignPos(const TKDBExprToken& ExprTokenToAssign) {
  FLine = ExprTokenToAssign.FLine;
  FCol = ExprTokenToAssign.FCol;
  FExprPos = ExprTokenToAssign.FExprPos;
}

// Despite the name the bitmap is set aside for CheckBitmap to reuse, and FBitmap becomes null. If
// there is no current bitmap, an existing spare is left alone.
void TKDBExprToken::FreeBitmap() {
  if (FBitmap) FSpareBitmap = std::move(FBitmap);
}

// Unlike FreeBitmap this gives up the spare as well, so the memory is really returned and the next
// CheckBitmap has to allocate.
void TKDBExprToken::ReleaseBitmap() {
  FreeAndNilObject(FBitmap);
  FreeAndNilObject(FSpareBitmap);
}

// Created on first use, so nodes that never match a pattern carry only a null pointer. Later calls
// return the same object with whatever state it has gathered.
TKDBPatternMatcher& TKDBExprToken::EnsurePatternMatcher() {
  if (!FPatternMatcher) FPatternMatcher = std::make_unique<TKDBPatternMatcher>();
  return *FPatternMatcher;
}

TKDBConvertedConstant& TKDBExprToken::EnsureConvertedConstant() {
  if (!FConvertedConstant) FConvertedConstant = std::make_unique<TKDBConvertedConstant>();
  return *FConvertedConstant;
}

// True means an empty bitmap has just been put in place and the caller has to fill it; false means
// one was already there and its contents were not touched.
bool TKDBExprToken::CheckBitmap() {
  if (FBitmap != nullptr) return false;
  if (!FSpareBitmap) {
    FBitmap = std::make_unique<TKDBSparseBitmap>(true, true, 0);
    return true;
  }
  // The spare still holds the bits of its last use, so it has to be emptied before it becomes the
  // current bitmap, or old rows would show up in the new result.
  FSpareBitmap->ClearBits();
  FSpareBitmap->WriteBitCount(0);
  FBitmap = std::move(FSpareBitmap);
  return true;
}

// TKDBExpr

TKDBExpr::TKDBExpr(bool OwnsTokens) : FOwnsTokens(OwnsTokens) {}

TKDBExpr::~TKDBExpr() {
  FreeOwnedTokens();
}

// An expression that does not own its tree only forgets the pointer, because the nodes belong to
// someone else.
void TKDBExpr::FreeOwnedTokens() {
  if (FOwnsTokens)
    FreeTokenTree(FTokens);
  else
    FTokens = nullptr;
}

KString TKDBExpr::ReadTypeName() const {
  return u"expression";
}

void TKDBExpr::RaiseError(const KString& Msg, int32_t Line, int32_t Column) {
  (void)Msg;
  (void)Line;
  (void)Column;
}

// The copy is made before Clear, so Value may be the present tree or a part of it, and a failed
// copy leaves the expression unchanged. If Clear throws, the copy has no other owner and is freed
// here. An expression that does not own its tokens stores Value itself, which must then outlive
// its use here.
void TKDBExpr::WriteTokens(TKDBExprToken* Value) {
  TKDBExprToken* tree = ReadOwnsTokens() ? CopyTokenTree(Value) : Value;
  try {
    Clear();
  } catch (...) {
    if (ReadOwnsTokens()) FreeTokenTree(tree);
    throw;
  }
  FTokens = tree;
}

// A tree that is not owned is left out, so that it is not charged to each expression that refers
// to it.
int64_t TKDBExpr::ReadMemorySize() const {
  int64_t size = sizeof(TKDBExpr);
  if (ReadOwnsTokens() && FTokens != nullptr) size += FTokens->ReadMemorySize();
  return size;
}

void TKDBExpr::Clear() {
  FreeOwnedTokens();
}

// Without CopyReferences nothing happens, and the present tree stays. Otherwise WriteTokens
// decides by this expression's ownership, not that of FromExpr, whether the tree is copied or
// shared.
void TKDBExpr::Assign(TKDBExpr& FromExpr, bool CopyReferences) {
  if (CopyReferences && &FromExpr != this) WriteTokens(FromExpr.ReadTokens());
}

bool TKDBExpr::Compare(TKDBExpr& ExprToCompare) {
  return CompareTokenTrees(FTokens, ExprToCompare.FTokens);
}

void TKDBExpr::Save(TKDBStream& Stream) {
  (void)Stream;
}

void TKDBExpr::Load(TKDBStream& Stream) {
  (void)Stream;
}

}  // namespace kdb
