// The node of every parsed SQL tree. Expressions, queries, statements, procedural scripts and
// routine bodies all become trees of TKDBExprToken: the parser builds them, the validator
// resolves and types them, the optimizer annotates them, the evaluator computes over them and
// the builder writes them back as SQL text. What a node means is given by two one-byte
// enumerations: its kind (TKDBTokenType) and its operator (TKDBTokenOperator). The ordinals of
// both are shared by every stage's dispatch tables: never reorder or insert members.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbstring_pattern.h"
#include "engine/base/kdbtype.h"

namespace kdb {

class TKDBValue;
class TKDBContainedValue;
class TKDBSparseBitmap;
class TKDBStream;

// The kind of a node (61 kinds, 0..60).
enum TKDBTokenType : uint8_t {
  ttNONE,  // 0
  ttARRAY,
  ttARRAYREF,
  ttARRAYELEMENTREF,
  ttAUTHORIZATION,
  ttBACKUP,
  ttBINARY,
  ttBLOCK,
  ttBLOCKCLAUSE,
  ttCLAUSE,
  ttCOLLATION,  // 10
  ttCOLLATIONREF,
  ttCOLUMN,
  ttCOLUMNREF,
  ttCONST,
  ttCONSTRAINT,
  ttCONTROL,
  ttCURSOR,
  ttCURSORREF,
  ttDATABASE,
  ttDATATYPE,  // 20
  ttDYNPARAM,
  ttDYNPARAMREF,
  ttDYNSTATEMENT,
  ttEXTBINARY,
  ttFILE,
  ttFUNCREF,
  ttFUNCTION,
  ttINDEX,
  ttJOB,
  ttJOIN,  // 30
  ttLINKEDCOLUMNREF,
  ttMIGRATOR,
  ttMODULE,
  ttPARAM,
  ttPARAMREF,
  ttPRIVILEGE,
  ttPROCEDURE,
  ttPROCREF,
  ttQUERY,
  ttROLE,  // 40
  ttROWCOLUMNREF,
  ttROWVALUE,
  ttROWVARIABLE,
  ttSCRIPT,
  ttSELECTCOLUMN,
  ttSELECTCOLUMNREF,
  ttSTATEMENT,
  ttSTATEMENTREF,
  ttSTORE,
  ttTABLE,  // 50
  ttTABLEREF,
  ttTEXTFILTER,
  ttTRIGGER,
  ttUNARY,
  ttUPDATES,
  ttUSER,
  ttVARIABLE,
  ttVARIABLEREF,
  ttVIEW,
  ttWORDGEN,  // 60
};

// The operator, function, clause role or statement of a node (246 operators, 0..245).
enum TKDBTokenOperator : uint8_t {
  toNONE,  // 0
  // 1..16: Operators of ttBINARY and ttUNARY nodes.
  toADD,  // 1
  toAND,
  toDIV,
  toEQ,
  toGE,
  toGT,
  toLE,
  toLT,
  toMOD,
  toMUL,
  toNE,
  toNEGATE,
  toNOT,
  toOR,
  toSUB,
  toSUBINTERVAL,  // 16
  // 17..110: Built-in functions of ttFUNCREF nodes.
  toABORTED,  // 17
  toABS,
  toACOS,
  toASIN,
  toATAN,
  toATAN2,
  toAVG,
  toBOF,
  toCARDINALITY,
  toCASEOPTION,
  toCASERESULT,
  toCAST,
  toCEILING,
  toCOALESCE,
  toCOLCOUNT,
  toCOLNAME,
  toCONCAT,
  toCOS,
  toCOT,
  toCOUNT,
  toCURCOMPUTER,
  toCURDATABASE,
  toCURDATE,
  toCURGUID,
  toCURSESSIONID,
  toCURTIME,
  toCURTIMESTAMP,
  toCURUSER,
  toCURVERSION,
  toDEGREES,
  toEOF,
  toERRORCODE,
  toERRORMSG,
  toEXISTS,
  toEXP,
  toEXTRACT,
  toEXTRACTDAY,
  toEXTRACTDAYOFWEEK,
  toEXTRACTDAYOFYEAR,
  toEXTRACTHOUR,
  toEXTRACTMINUTE,
  toEXTRACTMONTH,
  toEXTRACTMSECOND,
  toEXTRACTSECOND,
  toEXTRACTWEEK,
  toEXTRACTYEAR,
  toFLOOR,
  toICASE,
  toIFNULL,
  toIIF,
  toINTRANS,
  toLASTIDENTITY,
  toLEFT,
  toLENGTH,
  toLIST,
  toLOADINGUPDATES,
  toLOG,
  toLOG10,
  toLOWER,
  toMAX,
  toMIN,
  toNULLIF,
  toOCCURS,
  toOPERATION,
  toPI,
  toPOS,
  toPOWER,
  toQUOTEDSTR,
  toRADIANS,
  toRAND,
  toREPEATSTR,
  toREPLACE,
  toRIGHT,
  toROUND,
  toROWCOUNT,
  toROWSAFFECTED,
  toRUNSUM,
  toSENSITIVE,
  toSIGN,
  toSIN,
  toSQRT,
  toSTDDEV,
  toSTMTRESULT,
  toSUBSTRING,
  toSUM,
  toSUMSQUARE,
  toTAN,
  toTRIM,
  toTRIMBOTH,
  toTRIMLEADING,
  toTRIMTRAILING,
  toTRUNCATE,
  toUDF,
  toUPPER,  // 110
  // 111..122: Predicates of ttEXTBINARY nodes.
  toBETWEEN,  // 111
  toCONTAINS,
  toCONTAINSANY,
  toIN,
  toISNOTNULL,
  toISNULL,
  toLIKE,
  toNOTBETWEEN,
  toNOTCONTAINS,
  toNOTCONTAINSANY,
  toNOTIN,
  toNOTLIKE,  // 122
  // 123..144: Query clause roles and modifiers.
  toALL,  // 123
  toASC,
  toCOLLATE,
  toCORRELATED,
  toCROSSJOIN,
  toDERIVED,
  toDESC,
  toDISTINCT,
  toEXCEPT,
  toEXCEPTALL,
  toINNERJOIN,
  toINTERSECT,
  toINTERSECTALL,
  toJOININDEXTHRESHHOLD,
  toJOINOPTIMIZECOSTS,
  toLEFTOUTERJOIN,
  toNOJOINOPTIMIZE,
  toRANGE,
  toRIGHTOUTERJOIN,
  toUNION,
  toUNIONALL,
  toUNCORRELATED,  // 144
  // 145..173: Definition options.
  toAFTER,  // 145
  toBEFORE,
  toCASCADE,
  toCHECK,
  toCOMPUTED,
  toDEFAULT,
  toDEFAULTIDENTITY,
  toDROPDEFAULT,
  toERROR,
  toFOREIGNKEY,
  toGENERATED,
  toIDENTITY,
  toIFOPTION,
  toIFRESULT,
  toINPUT,
  toINPUTOUTPUT,
  toINSTEADOF,
  toMOVECOLUMN,
  toNAMED,
  toNOBACKUPFILES,
  toOUTPUT,
  toPRIMARYKEY,
  toRESTARTIDENTITY,
  toRESTRICT,
  toRESULT,
  toSETDESC,
  toSETDEFAULT,
  toSETNULL,
  toUNIQUE,  // 173
  // 174..208: Procedural controls of ttCONTROL nodes.
  toABORT,  // 174
  toCALL,
  toCASE,
  toCLOSE,
  toCOMMIT,
  toDECLARE,
  toDELETECURSOR,
  toEXECUTE,
  toEXECUTEIMMEDIATE,
  toFETCH,
  toFOR,
  toIF,
  toINSERTCURSOR,
  toITERATE,
  toLEAVE,
  toLOGEVENT,
  toLOOP,
  toOPEN,
  toPREPARE,
  toRAISE,
  toREFRESH,
  toREPEAT,
  toRETRY,
  toRETURN,
  toROLLBACK,
  toSET,
  toSETCACHE,
  toSETLOGMSG,
  toSETPROGRESS,
  toSETSTATUSMSG,
  toSTARTTRANS,
  toUNPREPARE,
  toUPDATECURSOR,
  toUSEDB,
  toWHILE,  // 208
  // 209..245: Statements of ttDYNSTATEMENT nodes.
  toALTER,  // 209
  toBACKUPDB,
  toCOMPAREDB,
  toCOPYFILE,
  toCREATE,
  toDELETE,
  toDELETEFILE,
  toDISABLE,
  toDISCONNECTSESSION,
  toDROP,
  toEMPTYTABLE,
  toENABLE,
  toEXPORTTABLE,
  toGRANT,
  toGRANTPRIVILEGES,
  toGRANTROLES,
  toIMPORTTABLE,
  toINSERT,
  toLOADDBUPDATES,
  toMIGRATEDB,
  toOPTIMIZETABLE,
  toPUBLISH,
  toREMOVESESSION,
  toRENAME,
  toRENAMEFILE,
  toREPAIRTABLE,
  toRESET,
  toRESTOREDB,
  toREVOKE,
  toREVOKEPRIVILEGES,
  toREVOKEROLES,
  toSAVEDBUPDATES,
  toSELECT,
  toSETDYN,
  toUNPUBLISH,
  toUPDATE,
  toVERIFYTABLE,  // 245
};

constexpr int32_t TokenTypeCount = 61;
constexpr int32_t TokenOperatorCount = 246;
static_assert(ttWORDGEN + 1 == TokenTypeCount);
static_assert(toVERIFYTABLE + 1 == TokenOperatorCount);

// Operator groups. The parser's and the evaluator's dispatch tables hold one entry per member
// of a group, at the operator minus the group's first member.
constexpr TKDBTokenOperator FirstBinaryOperator = toADD;
constexpr TKDBTokenOperator LastBinaryOperator = toSUBINTERVAL;
constexpr TKDBTokenOperator FirstFunctionOperator = toABORTED;
constexpr TKDBTokenOperator LastFunctionOperator = toUPPER;
constexpr TKDBTokenOperator FirstPredicateOperator = toBETWEEN;
constexpr TKDBTokenOperator LastPredicateOperator = toNOTLIKE;
constexpr TKDBTokenOperator FirstClauseOperator = toALL;
constexpr TKDBTokenOperator LastClauseOperator = toUNCORRELATED;
constexpr TKDBTokenOperator FirstOptionOperator = toAFTER;
constexpr TKDBTokenOperator LastOptionOperator = toUNIQUE;
constexpr TKDBTokenOperator FirstControlOperator = toABORT;
constexpr TKDBTokenOperator LastControlOperator = toWHILE;
constexpr TKDBTokenOperator FirstStatementOperator = toALTER;
constexpr TKDBTokenOperator LastStatementOperator = toVERIFYTABLE;
static_assert(FirstFunctionOperator == LastBinaryOperator + 1 &&
              FirstPredicateOperator == LastFunctionOperator + 1 &&
              FirstClauseOperator == LastPredicateOperator + 1 &&
              FirstOptionOperator == LastClauseOperator + 1 &&
              FirstControlOperator == LastOptionOperator + 1 &&
              FirstStatementOperator == LastControlOperator + 1);

// Member names as written in code ("ttBINARY", "toADD"), for diagnostics and tree dumps; empty
// for a byte outside the enumeration.
KString TokenTypeName(TKDBTokenType TokenType);
KString TokenOperatorName(TKDBTokenOperator TokenOperator);

// Classes of operators that several stages test.
// toEQ, toGE, toGT, toLE, toLT, toNE.
bool IsComparisonOperator(TKDBTokenOperator TokenOperator);
// The comparison that holds with the operands swapped (< for >, <= for >=); any other operator
// is its own.
TKDBTokenOperator MirroredComparison(TKDBTokenOperator TokenOperator);
// toAVG, toCOUNT, toLIST, toMAX, toMIN, toRUNSUM, toSTDDEV, toSUM, toSUMSQUARE.
bool IsAggregateOperator(TKDBTokenOperator TokenOperator);
// The text-index predicates: toCONTAINS, toCONTAINSANY, toNOTCONTAINS, toNOTCONTAINSANY.
bool IsContainsOperator(TKDBTokenOperator TokenOperator);

// TokenID of an aggregate function call.
constexpr int32_t AggregateDistinct = 1;
constexpr int32_t AggregateOrdered = 2;
constexpr int32_t AggregateDistinctOrdered = 3;

// OptimizeType of a condition: the access the filter uses for it.
constexpr int32_t OptimizeRowScan = 0;
constexpr int32_t OptimizePartial = 1;
constexpr int32_t OptimizeIndexScan = 2;

// Operands of the expression kinds (what the parser builds and every later stage reads):
//   ttBINARY: LeftToken and RightToken; arithmetic takes the left operand's type, comparisons,
//     AND and OR are BOOLEAN. ttUNARY: LeftToken only, toNOT (BOOLEAN) or toNEGATE.
//   ttFUNCREF: slots per function; toUDF carries the function's name in Name and one slot per
//     argument. ttROWVALUE: one slot per element, DataType 0.
//   ttCONST: TokenConstant and DataType (0 for NULL). ttDYNPARAMREF: a "?"; Value may hold the
//     bound value.
//   ttCOLUMNREF: Name, SourceName, DatabaseName (Name "*" for a wildcard). ttTABLEREF: Name,
//     SourceName, DatabaseName, CorrelationName. ttSELECTCOLUMN: CorrelationName the alias,
//     TokenConstant the expression's source text ("*" for a wildcard).
//   ttJOIN (an entry of a source's join clause): TokenOperator toINNERJOIN, toLEFTOUTERJOIN,
//     toRIGHTOUTERJOIN or toCROSSJOIN; TargetToken the joined source; the slots are the ON
//     conditions (one after parsing, none for a cross join).
//   ttDATATYPE: TokenConstant the type's first keyword as written; slots per data type.
//   ttQUERY used as a sub-query: its own TokenOperator becomes toCORRELATED or toUNCORRELATED
//     during validation; toNONE otherwise.
//
// Argument slots. A slot may be nil: a nil slot is an absent optional part, and every walker
// skips it. "Clause" is a ttCLAUSE node: a plain list whose TokenOperator names its role.
//
// ttQUERY: exactly QueryOptionsSlot slots after parsing, plus one per option clause.
constexpr int32_t QueryParamsSlot = 0;        // clause collecting the statement's dynamic parameters
constexpr int32_t QuerySetOperationSlot = 1;  // clause: toNONE, or the set operation joining this member
constexpr int32_t QuerySelectSlot = 2;        // toDISTINCT or toALL clause of ttSELECTCOLUMN
constexpr int32_t QueryValuesSlot = 3;        // INSERT bodies only: the VALUES list
constexpr int32_t QuerySourceQuerySlot = 4;   // INSERT bodies only: the source query
constexpr int32_t QueryIntoSlot = 5;          // INTO targets, or nil
constexpr int32_t QueryFromSlot = 6;          // clause of ttTABLEREF sources in order, or nil
constexpr int32_t QueryWhereSlot = 7;         // clause holding the WHERE condition, or nil
constexpr int32_t QueryGroupBySlot = 8;       // clause of ttSELECTCOLUMN, or nil
constexpr int32_t QueryHavingSlot = 9;        // the HAVING condition itself, or nil
constexpr int32_t QueryNextQuerySlot = 10;    // next member of a set-operation chain, or nil
constexpr int32_t QueryOrderBySlot = 11;      // clause of ttSELECTCOLUMN, or nil
// From here: option clauses, each at most once, in the order toRANGE, toNOJOINOPTIMIZE,
// toJOINOPTIMIZECOSTS, toJOININDEXTHRESHHOLD.
constexpr int32_t QueryOptionsSlot = 12;
constexpr int32_t OptionValueSlot = 0;  // toJOININDEXTHRESHHOLD: the value
constexpr int32_t RangeStartSlot = 0;   // toRANGE: the start
constexpr int32_t RangeEndSlot = 1;     // toRANGE: the end, or nil
// ttTABLEREF (a FROM source).
constexpr int32_t SourceQuerySlot = 0;       // toDERIVED: the derived table's query; nil for a table
constexpr int32_t SourceConditionsSlot = 1;  // clause of conditions the optimizer moves here
constexpr int32_t SourceJoinsSlot = 2;       // clause of ttJOIN entries
// ttCOLUMNREF.
constexpr int32_t ColumnRefSubscriptSlot = 0;  // array subscript clause (one argument), or nil
constexpr int32_t ColumnRefCollateSlot = 1;    // toCOLLATE clause holding a ttCOLLATIONREF, or nil
constexpr int32_t ColumnRefDirectionSlot = 2;  // toASC or toDESC clause where allowed, or nil
// ttSELECTCOLUMN (collation and direction only in GROUP BY and ORDER BY lists).
constexpr int32_t SelectColumnExprSlot = 0;
constexpr int32_t SelectColumnCollateSlot = 1;
constexpr int32_t SelectColumnDirectionSlot = 2;
// ttEXTBINARY: slot 0 is the tested operand; the rest depends on the predicate.
constexpr int32_t PredicateOperandSlot = 0;
constexpr int32_t PredicateLowSlot = 1;        // BETWEEN
constexpr int32_t PredicateHighSlot = 2;       // BETWEEN
constexpr int32_t PredicatePatternSlot = 1;    // LIKE
constexpr int32_t PredicateEscapeSlot = 2;     // LIKE, when an escape character is given
constexpr int32_t PredicateFirstItemSlot = 1;  // IN: the list items from here (possibly none)
constexpr int32_t PredicateNullSlot = 1;       // IS NULL: a ttCONST "NULL"
constexpr int32_t PredicateSearchSlot = 1;     // CONTAINS family: the search operand
// ttDYNSTATEMENT for SELECT, INSERT, UPDATE and DELETE: the ttQUERY-shaped body.
constexpr int32_t StatementBodySlot = 0;

class TKDBExprToken;

// The constant operand of a comparison node converted once to the type of the operand it is
// compared with, so that each row compares like with like: Value (owned; null when no
// conversion keeps the comparison's results) was made from Source (borrowed, the constant
// node) for an operand of DataType and SubType.
struct TKDBConvertedConstant {
  const TKDBExprToken* Source = nullptr;
  int32_t DataType = 0;
  int32_t SubType = 0;
  std::unique_ptr<TKDBContainedValue> Value;
};

// A count that moves on whenever any tree of the process may have changed what it holds: a
// node linked or unlinked as an operand or argument, a node freed, a value given to a node or
// taken from it. What keeps a list of a tree's nodes or values beside the tree notes the count
// when it makes the list and trusts the list only while the count is unchanged; the count never
// repeats, so an equal count means nothing the list points at can have gone. Changes in other
// threads' trees move it too: such a list is only made again sooner than it had to be.
uint64_t ReadTokenTreeGeneration() noexcept;

// Storage of nodes and of their slot arrays. Every statement compiled makes and frees dozens of
// both; the blocks of the common sizes (a node, an array of 8 or 16 slots) that a thread frees
// are kept in a list of that thread and handed out again before the general allocator is
// asked, up to a bounded number per size. Any other size goes straight to the general
// allocator. A block may be freed on another thread than the one that made it.
void* AllocateTokenBlock(size_t Size);
void FreeTokenBlock(void* Block, size_t Size) noexcept;

template <typename T>
struct TKDBTokenBlockAllocator {
  using value_type = T;
  TKDBTokenBlockAllocator() = default;
  template <typename U>
  TKDBTokenBlockAllocator(const TKDBTokenBlockAllocator<U>&) noexcept {}
  T* allocate(size_t Count) { return static_cast<T*>(AllocateTokenBlock(Count * sizeof(T))); }
  void deallocate(T* Block, size_t Count) noexcept { FreeTokenBlock(Block, Count * sizeof(T)); }
  friend bool operator==(const TKDBTokenBlockAllocator&, const TKDBTokenBlockAllocator&) { return true; }
};

// Argument slots of a node; the array's size is the allocated capacity.
using TKDBExprTokens = std::vector<TKDBExprToken*, TKDBTokenBlockAllocator<TKDBExprToken*>>;

// One node of a parsed SQL tree.
//
// Ownership:
// - A node owns its left and right operands and every non-nil argument slot, but destroying a
//   node frees only what it holds by value (Value, Bitmap, BitmapValue), never its subtrees.
//   A whole tree is released with FreeTokenTree, and a tree has exactly one holder: a TKDBExpr
//   that owns its tokens, or a parse in progress. A node appears at most once in a tree.
// - UpperToken, SourceToken, TargetToken, AssignedToken and FilterObject are borrowed
//   references that the node never frees.
// - The setters of LeftToken and RightToken, AddArgument, InsertArgument and SetArgument make
//   the stored node's UpperToken the storing node (a nil node stores nothing else). None of
//   them frees a previous occupant: whoever replaces a subtree frees the old one.
// - Every link and unlink of an operand or argument, every node freed and every value written
//   or released moves ReadTokenTreeGeneration.
//
// Argument slots: NumArguments are in use; the array grows to the needed count rounded up to a
// multiple of 8, never shrinks, and every slot at or past NumArguments is nil, so reading any
// slot outside the ones in use (even a negative or huge index) yields nil.
//
// Fields (each read as ReadX, written as WriteX):
//   TokenConstant: source text of a constant (without quotes; "NULL", "TRUE"); for queries,
//     sub-queries, select columns and data types the SQL text the node was parsed from.
//   TokenType, TokenOperator: kind and operator. TokenID: a sub-code by kind (aggregates:
//     AggregateDistinct/Ordered/DistinctOrdered).
//   DataType, SubType, Length, Scale, Collation: the node's type. Writing DataType, SubType,
//     Length or Scale with a new value applies the data-type rules (subtype, length, scale and
//     collation are brought in line with the type, as in a typed value); Collation is stored
//     as given. PartialLength: leading characters compared in a prefix match (0: whole value).
//   Level: depth within an AND/OR chain. (The optimiser's choices per node are kept beside
//     the tree, in the table of the expression that optimised it: TKDBOptimizeChoices.)
//   Parentheses: written in parentheses. Line, Col, ExprPos: 1-based line, column and character
//     position of the node's first token. Breakpoint: a debugger breakpoint on this statement.
//   DatabaseName, SourceName, Name: the qualified name; DatabaseOpen: name resolution opened
//     the qualifier's database and must close it. SourceToken: what a reference resolves to
//     (a column's FROM source, a select column, a parameter's declaration). TargetToken: the
//     source a join entry joins. OriginName: base column of a result column. ID: resolved
//     catalog object. CorrelationName: alias. CorrelationDescription: description carried to
//     result columns. Position: ordinal among siblings, -1 at creation. Hidden: a select
//     column added internally, not part of the result or the SQL text.
//   Value (owned): the evaluator's result. FilterObject (borrowed): the executor's run-time
//     filter. AssignedToken: the node this one was last assigned from. Bitmap and BitmapValue
//     (owned): the row set the filter optimizer computed and the value kept with it.
class TKDBExprToken final : public TKDBBaseObject {
 public:
  // Every field zero, empty or nil, except Position -1.
  TKDBExprToken();
  ~TKDBExprToken() override;

  // Nodes made with new come from the token block storage.
  static void* operator new(size_t Size) { return AllocateTokenBlock(Size); }
  static void operator delete(void* Block, size_t Size) noexcept { FreeTokenBlock(Block, Size); }

  const KString& ReadTokenConstant() const { return FTokenConstant; }
  void WriteTokenConstant(KStringView Value) { FTokenConstant = KString(Value); }
  TKDBTokenType ReadTokenType() const { return FTokenType; }
  void WriteTokenType(TKDBTokenType Value) { FTokenType = Value; }
  TKDBTokenOperator ReadTokenOperator() const { return FTokenOperator; }
  void WriteTokenOperator(TKDBTokenOperator Value) { FTokenOperator = Value; }
  int32_t ReadTokenID() const { return FTokenID; }
  void WriteTokenID(int32_t Value) { FTokenID = Value; }

  int32_t ReadDataType() const { return FDataType; }
  void WriteDataType(int32_t Value);
  int32_t ReadSubType() const { return FSubType; }
  void WriteSubType(int32_t Value);
  int32_t ReadLength() const { return FLength; }
  // A negative length of a character, bytes or large-object node raises ERangeError.
  void WriteLength(int32_t Value);
  int32_t ReadScale() const { return FScale; }
  void WriteScale(int32_t Value);
  int32_t ReadCollation() const { return FCollation; }
  void WriteCollation(int32_t Value) { FCollation = Value; }
  int32_t ReadPartialLength() const { return FPartialLength; }
  void WritePartialLength(int32_t Value) { FPartialLength = Value; }

  // The collation's ignore-case, -accent, -kana-type and -width flags.
  bool ReadIgnoreCase() const;
  void WriteIgnoreCase(bool Value);
  bool ReadIgnoreAccent() const;
  void WriteIgnoreAccent(bool Value);
  bool ReadIgnoreKana() const;
  void WriteIgnoreKana(bool Value);
  bool ReadIgnoreWidth() const;
  void WriteIgnoreWidth(bool Value);
  // A ttCONST of a non-character type whose text is "NULL" (any case).
  bool ReadNullConstant() const;

  int32_t ReadLevel() const { return FLevel; }
  void WriteLevel(int32_t Value) { FLevel = Value; }

  bool ReadParentheses() const { return FParentheses; }
  void WriteParentheses(bool Value) { FParentheses = Value; }
  int32_t ReadLine() const { return FLine; }
  void WriteLine(int32_t Value) { FLine = Value; }
  int32_t ReadCol() const { return FCol; }
  void WriteCol(int32_t Value) { FCol = Value; }
  int32_t ReadExprPos() const { return FExprPos; }
  void WriteExprPos(int32_t Value) { FExprPos = Value; }
  bool ReadBreakpoint() const { return FBreakpoint; }
  void WriteBreakpoint(bool Value) { FBreakpoint = Value; }

  const KString& ReadDatabaseName() const { return FDatabaseName; }
  void WriteDatabaseName(KStringView Value) { FDatabaseName = KString(Value); }
  bool ReadDatabaseOpen() const { return FDatabaseOpen; }
  void WriteDatabaseOpen(bool Value) { FDatabaseOpen = Value; }
  const KString& ReadSourceName() const { return FSourceName; }
  void WriteSourceName(KStringView Value) { FSourceName = KString(Value); }
  TKDBExprToken* ReadSourceToken() const { return FSourceToken; }
  void WriteSourceToken(TKDBExprToken* Value) { FSourceToken = Value; }
  TKDBExprToken* ReadTargetToken() const { return FTargetToken; }
  void WriteTargetToken(TKDBExprToken* Value) { FTargetToken = Value; }
  const KString& ReadName() const { return FName; }
  void WriteName(KStringView Value) { FName = KString(Value); }
  const KString& ReadOriginName() const { return FOriginName; }
  void WriteOriginName(KStringView Value) { FOriginName = KString(Value); }
  int32_t ReadID() const { return FID; }
  void WriteID(int32_t Value) { FID = Value; }
  const KString& ReadCorrelationName() const { return FCorrelationName; }
  void WriteCorrelationName(KStringView Value) { FCorrelationName = KString(Value); }
  const KString& ReadCorrelationDescription() const { return FCorrelationDescription; }
  void WriteCorrelationDescription(KStringView Value) { FCorrelationDescription = KString(Value); }
  int32_t ReadPosition() const { return FPosition; }
  void WritePosition(int32_t Value) { FPosition = Value; }
  bool ReadHidden() const { return FHidden; }
  void WriteHidden(bool Value) { FHidden = Value; }

  // Tree links. The operand setters link the stored node to this one.
  TKDBExprToken* ReadUpperToken() const { return FUpperToken; }
  void WriteUpperToken(TKDBExprToken* Value) { FUpperToken = Value; }
  TKDBExprToken* ReadLeftToken() const { return FLeftToken; }
  void WriteLeftToken(TKDBExprToken* Value);
  TKDBExprToken* ReadRightToken() const { return FRightToken; }
  void WriteRightToken(TKDBExprToken* Value);

  int32_t ReadNumArguments() const { return FNumArguments; }
  // Grows the slot array as needed. Lowering the count clears the slots it gives up (their
  // nodes are not freed), so a slot never reappears with a node it no longer holds. A negative
  // count raises ERangeError.
  void WriteNumArguments(int32_t Value);
  const TKDBExprTokens& ReadArgumentTokens() const { return FArgumentTokens; }
  int32_t ReadArgumentTokensCapacity() const { return static_cast<int32_t>(FArgumentTokens.size()); }
  // The node in slot Index; nil for an empty slot and for any index outside the slots in use.
  TKDBExprToken* ReadArgument(int32_t Index) const {
    return Index >= 0 && Index < FNumArguments ? FArgumentTokens[static_cast<size_t>(Index)] : nullptr;
  }
  // Appends a slot (nil allowed).
  void AddArgument(TKDBExprToken* Value);
  // InsertPos 0..NumArguments; later slots move up by one.
  void InsertArgument(int32_t InsertPos, TKDBExprToken* Value);
  // DeletePos 0..NumArguments-1; later slots move down by one and the removed node is not
  // freed.
  void DeleteArgument(int32_t DeletePos);
  // SetPos 0..NumArguments-1; the previous occupant is not freed.
  void SetArgument(int32_t SetPos, TKDBExprToken* Value);
  // Positions outside these ranges raise ERangeError and change nothing.

  // The owned evaluator value; writing takes ownership and frees the previous value.
  // ReleaseValue hands the value to the caller and leaves nil.
  TKDBValue* ReadValue() const { return FValue.get(); }
  void WriteValue(TKDBValue* Value);
  TKDBValue* ReleaseValue();
  TKDBBaseObject* ReadFilterObject() const { return FFilterObject; }
  void WriteFilterObject(TKDBBaseObject* Value) { FFilterObject = Value; }
  TKDBExprToken* ReadAssignedToken() const { return FAssignedToken; }
  TKDBSparseBitmap* ReadBitmap() const { return FBitmap.get(); }
  // The owned bitmap value; writing takes ownership and frees the previous value.
  TKDBContainedValue* ReadBitmapValue() const { return FBitmapValue.get(); }
  void WriteBitmapValue(TKDBContainedValue* Value);
  // The compiled pattern of a LIKE node, made on first use and kept with the node (never
  // copied by Assign): its evaluator compiles it again only when the pattern, the escape or
  // the collation it was compiled for changed. Owned.
  TKDBPatternMatcher& EnsurePatternMatcher();
  // The converted constant of a comparison node, made on first use and kept with the node like
  // the pattern (never copied by Assign). Owned.
  TKDBConvertedConstant& EnsureConvertedConstant();

  // Instance, strings, slot array, owned value and both subtrees, in bytes.
  virtual int64_t ReadMemorySize() const;
  // Copies every field but Value, Bitmap and BitmapValue, including UpperToken; then
  // AssignedToken <- ExprTokenToAssign. With CopyReferences the operands and argument slots are
  // the source's very nodes, relinked to this node (so the caller must make sure only one of
  // the two ends up owning them); without, this node has as many slots as the source, all nil,
  // and nil operands. Previous operands and slots of this node are dropped, not freed.
  virtual void Assign(TKDBExprToken& ExprTokenToAssign, bool CopyReferences);
  // The same kind, operator, TokenID and type (DataType to PartialLength), and the same
  // DatabaseName, SourceName, CorrelationName and Name ignoring case; with IncludeConstant a
  // ttCONST must also have the same TokenConstant ignoring case. Subtrees are not compared.
  virtual bool Compare(const TKDBExprToken& ExprTokenToCompare, bool IncludeConstant) const;

  // Copies DataType, SubType, Length, Scale and Collation as they are; a ttDYNPARAM receiving a
  // varying character or bytes type gets length 0.
  void AssignType(const TKDBExprToken& ExprTokenToAssign);
  // A character node with a fixed or GUID subtype becomes varying.
  void AdjustCharType();
  // Copies Line, Col and ExprPos.
  void AssignPos(const TKDBExprToken& ExprTokenToAssign);

  // Leaves the node without a bitmap (one not built). The tree is kept aside, bits and all, for
  // the next CheckBitmap: a prepared statement's conditions are built again at each execution
  // with the new parameter values, over nodes of like shape.
  void FreeBitmap();
  // Frees the bitmap and the tree kept aside: nothing is built over this node for a while.
  void ReleaseBitmap();
  // Gives the node an empty bitmap (minimal, owning its stored objects, root level 0, bit count
  // 0) and answers True when there was none; False when one exists already. The tree kept
  // aside serves, cleared, when there is one.
  bool CheckBitmap();

 private:
  // This node's own share of ReadMemorySize, without subtrees.
  int64_t OwnMemorySize() const;
  void Link(TKDBExprToken* Value) {
    if (Value != nullptr) Value->FUpperToken = this;
  }

  KString FTokenConstant;
  TKDBTokenType FTokenType = ttNONE;
  TKDBTokenOperator FTokenOperator = toNONE;
  int32_t FTokenID = 0;
  int32_t FDataType = 0;
  int32_t FSubType = 0;
  int32_t FLength = 0;
  int32_t FScale = 0;
  int32_t FCollation = 0;
  int32_t FPartialLength = 0;
  int32_t FLevel = 0;
  bool FParentheses = false;
  int32_t FLine = 0;
  int32_t FCol = 0;
  int32_t FExprPos = 0;
  bool FBreakpoint = false;
  KString FDatabaseName;
  bool FDatabaseOpen = false;
  KString FSourceName;
  TKDBExprToken* FSourceToken = nullptr;  // borrowed
  TKDBExprToken* FTargetToken = nullptr;  // borrowed
  KString FName;
  KString FOriginName;
  int32_t FID = 0;
  KString FCorrelationName;
  KString FCorrelationDescription;
  int32_t FPosition = -1;
  bool FHidden = false;
  TKDBExprToken* FUpperToken = nullptr;  // borrowed: the parent
  TKDBExprToken* FLeftToken = nullptr;   // owned, freed by FreeTokenTree
  TKDBExprToken* FRightToken = nullptr;  // owned, freed by FreeTokenTree
  int32_t FNumArguments = 0;
  TKDBExprTokens FArgumentTokens;  // non-nil slots owned, freed by FreeTokenTree
  std::unique_ptr<TKDBValue> FValue;
  TKDBBaseObject* FFilterObject = nullptr;    // borrowed
  TKDBExprToken* FAssignedToken = nullptr;    // borrowed
  std::unique_ptr<TKDBSparseBitmap> FBitmap;  // owned
  // Owned: the tree FreeBitmap took from FBitmap, its bits stale; null when FBitmap is set.
  std::unique_ptr<TKDBSparseBitmap> FSpareBitmap;
  std::unique_ptr<TKDBContainedValue> FBitmapValue;
  std::unique_ptr<TKDBPatternMatcher> FPatternMatcher;
  std::unique_ptr<TKDBConvertedConstant> FConvertedConstant;
};

// The holder of one token tree; the compiled expression derives from it.
//
// An owning expression (the default) holds a tree of its own: Tokens <- T keeps a deep copy of
// T, and Clear and the destructor free the tree. A non-owning one only points at a tree that
// someone else frees. Ownership is decided once, at construction, and ReadOwnsTokens answers
// it; a descendant that overrides Clear calls Clear in its own destructor, because the base
// destructor can only free the tree by the base rule.
class TKDBExpr : public TKDBBaseObject {
 public:
  explicit TKDBExpr(bool OwnsTokens = true);
  ~TKDBExpr() override;

  // Borrowed; the expression (or, when not owning, its real owner) keeps the tree.
  TKDBExprToken* ReadTokens() const { return FTokens; }

  // The word for this kind of expression in messages: "expression".
  virtual KString ReadTypeName() const;
  virtual bool ReadOwnsTokens() const { return FOwnsTokens; }
  // Reports an error at a line and column; nothing here, descendants raise.
  virtual void RaiseError(const KString& Msg, int32_t Line, int32_t Column);
  // Replaces the tree: an owning expression keeps a copy of Value (taken before the old tree
  // goes, so Value may lie inside it), a non-owning one Value itself.
  virtual void WriteTokens(TKDBExprToken* Value);
  // Instance plus the owned tree.
  virtual int64_t ReadMemorySize() const;
  // Frees an owned tree, or forgets a borrowed one.
  virtual void Clear();
  // With CopyReferences, Tokens <- FromExpr's tree; otherwise nothing.
  virtual void Assign(TKDBExpr& FromExpr, bool CopyReferences);
  // The two trees are equal by CompareTokenTrees.
  virtual bool Compare(TKDBExpr& ExprToCompare);
  // Nothing here: the tree itself is never stored.
  virtual void Save(TKDBStream& Stream);
  virtual void Load(TKDBStream& Stream);

 protected:
  TKDBExprToken* FTokens = nullptr;  // owned when FOwnsTokens

 private:
  void FreeOwnedTokens();

  bool FOwnsTokens;
};

}  // namespace kdb
