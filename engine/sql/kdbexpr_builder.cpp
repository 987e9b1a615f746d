// The SQL text writer of token trees. Every writer expands its node into the steps of its text
// (fixed text, operand nodes, line breaks, option changes) on a work list instead of recursing,
// so long AND chains, set-operation chains and deeply nested expressions are written without
// growing the call stack. Options a writer changes for a part of the text are restored by a
// state step at the point where that part ends. Plan-mode layouts are in kdbexpr_plan.cpp.
#include "engine/sql/kdbexpr_builder.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/base/kdbvalue.h"

namespace kdb {

namespace {

// The word for a node's operator, used both for whole expressions and for the bare token text of a
// ttBINARY node. Interval subtraction shares "-" with plain subtraction; what sets it apart in the
// text is the qualifier that ExpandBinary adds. An operator without a word gives an empty string,
// not null, so callers can append the result unchecked.
const char16_t* BinaryOperatorWord(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toADD:
      return u"+";
    case toAND:
      return u"AND";
    case toDIV:
      return u"/";
    case toEQ:
      return u"=";
    case toGE:
      return u">=";
    case toGT:
      return u">";
    case toLE:
      return u"<=";
    case toLT:
      return u"<";
    case toMOD:
      return u"MOD";
    case toMUL:
      return u"*";
    case toNE:
      return u"<>";
    case toOR:
      return u"OR";
    case toSUB:
    case toSUBINTERVAL:
      return u"-";
    default:
      return u"";
  }
}

// The words between a predicate's first operand and the rest. The negated CONTAINS forms are whole
// phrases of their own, so a negation cannot be built here by putting NOT before the positive
// words. ExpandPredicate writes what follows the words.
const char16_t* PredicateWords(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toBETWEEN:
      return u"BETWEEN";
    case toCONTAINS:
      return u"CONTAINS";
    case toCONTAINSANY:
      return u"CONTAINS ANY";
    case toIN:
      return u"IN";
    case toISNOTNULL:
      return u"IS NOT NULL";
    case toISNULL:
      return u"IS NULL";
    case toLIKE:
      return u"LIKE";
    case toNOTBETWEEN:
      return u"NOT BETWEEN";
    case toNOTCONTAINS:
      return u"DOES NOT CONTAIN";
    case toNOTCONTAINSANY:
      return u"DOES NOT CONTAIN ANY";
    case toNOTIN:
      return u"NOT IN";
    case toNOTLIKE:
      return u"NOT LIKE";
    default:
      return u"";
  }
}

// This is a range test on the enumeration: it holds only while the EXTRACT operators stay together
// with toEXTRACTDAY first and toEXTRACTYEAR last. An operator inserted between them is written as
// EXTRACT too.
bool IsExtractOperator(TKDBTokenOperator Operator) {
  return Operator >= toEXTRACTDAY && Operator <= toEXTRACTYEAR;
}

bool IsTrimOperator(TKDBTokenOperator Operator) {
  return Operator == toTRIMBOTH || Operator == toTRIMLEADING || Operator == toTRIMTRAILING;
}

// The word of a function call: the operator's name without its "to", except where SQL spells
// the function differently.
KString FunctionWord(const TKDBExprToken* Token) {
  TKDBTokenOperator op = Token->ReadTokenOperator();
  if (IsExtractOperator(op)) return u"EXTRACT";
  if (IsTrimOperator(op)) return u"TRIM";
  switch (op) {
    case toCOLCOUNT:
      return u"COLUMNCOUNT";
    case toCOLNAME:
      return u"COLUMNNAME";
    case toCURCOMPUTER:
      return u"CURRENT_COMPUTER";
    case toCURDATABASE:
      return u"CURRENT_DATABASE";
    case toCURDATE:
      return u"CURRENT_DATE";
    case toCURGUID:
      return u"CURRENT_GUID";
    case toCURSESSIONID:
      return u"CURRENT_SESSIONID";
    case toCURTIME:
      return u"CURRENT_TIME";
    case toCURTIMESTAMP:
      return u"CURRENT_TIMESTAMP";
    case toCURUSER:
      return u"CURRENT_USER";
    case toCURVERSION:
      return u"CURRENT_VERSION";
    case toICASE:
      return u"CASE";
    case toIIF:
      return u"IF";
    case toINTRANS:
      return u"INTRANSACTION";
    case toREPEATSTR:
      return u"REPEAT";
    case toUDF:
      return Token->ReadName();
    // These operators have no function word of their own. They are listed so that the default
    // below does not turn their enumerator names into text such as "CASEOPTION".
    case toCASEOPTION:
    case toCASERESULT:
    case toEXTRACT:
    case toTRIM:
      return KString();
    default: {
      // The first two characters are dropped, so toROUND gives "ROUND". A name of two characters
      // or fewer gives an empty word. Because of this default, renaming an enumerator changes the
      // SQL that is written.
      KString name = TokenOperatorName(op);
      return name.size() > 2 ? name.substr(2) : KString();
    }
  }
}

const char16_t* ExtractFieldWord(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toEXTRACTDAY:
      return u"DAY";
    case toEXTRACTDAYOFWEEK:
      return u"DAYOFWEEK";
    case toEXTRACTDAYOFYEAR:
      return u"DAYOFYEAR";
    case toEXTRACTHOUR:
      return u"HOUR";
    case toEXTRACTMINUTE:
      return u"MINUTE";
    case toEXTRACTMONTH:
      return u"MONTH";
    case toEXTRACTMSECOND:
      return u"MSECOND";
    case toEXTRACTSECOND:
      return u"SECOND";
    case toEXTRACTWEEK:
      return u"WEEK";
    // This answers for toEXTRACTYEAR. ExpandFunction calls here only after IsExtractOperator, so a
    // new operator inside that range also needs a case here, or it is written as YEAR.
    default:
      return u"YEAR";
  }
}

// Each prefix carries its own trailing space, so ExpandFunction can put it straight between the
// opening parenthesis and the argument. Any other token id adds nothing: a plain SUM stays
// "SUM(x)".
const char16_t* AggregatePrefix(int32_t TokenID) {
  switch (TokenID) {
    case AggregateDistinct:
      return u"DISTINCT ";
    case AggregateOrdered:
      return u"ORDERED ";
    case AggregateDistinctOrdered:
      return u"DISTINCT ORDERED ";
    default:
      return u"";
  }
}

// Null means that the operator joins no queries. ExpandQuery uses that as its test, passing toNONE
// when a query has no marker, so the default must stay null and not become an empty string.
const char16_t* SetOperationWord(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toUNION:
      return u"UNION";
    case toUNIONALL:
      return u"UNION ALL";
    case toEXCEPT:
      return u"EXCEPT";
    case toEXCEPTALL:
      return u"EXCEPT ALL";
    case toINTERSECT:
      return u"INTERSECT";
    case toINTERSECTALL:
      return u"INTERSECT ALL";
    default:
      return nullptr;
  }
}

// Null doubles as the answer to "is this join written as a join". HasWrittenJoins,
// IsWrittenWithJoin and EmitFrom all ask it through this function; if they disagreed about an
// operator, a source could be written twice or left out.
const char16_t* JoinWord(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toINNERJOIN:
      return u"INNER JOIN";
    case toLEFTOUTERJOIN:
      return u"LEFT OUTER JOIN";
    case toRIGHTOUTERJOIN:
      return u"RIGHT OUTER JOIN";
    default:
      return nullptr;  // cross joins are written as a list of sources
  }
}

// A name in double quotes. Embedded double quotes are doubled, so the name reads back as it is.
KString QuotedName(KStringView Name) {
  return QuoteText(Name, u'"');
}

// Database, source and name, the present ones quoted and joined by ".". The wildcard column is
// quoted like every other name part ("*", "t"."*"): stored definitions keep this text, and the
// parser reads the quoted wildcard back into the same tree as the bare one.
KString QualifiedName(const TKDBExprToken* Token) {
  KString text;
  if (!Token->ReadDatabaseName().empty()) text += QuotedName(Token->ReadDatabaseName()) + u".";
  if (!Token->ReadSourceName().empty()) text += QuotedName(Token->ReadSourceName()) + u".";
  text += QuotedName(Token->ReadName());
  return text;
}

// A null node counts as a node without arguments, so loops over an optional clause need no check
// of their own. Argument gives the same tolerance for reading one slot.
int32_t ArgumentCount(const TKDBExprToken* Token) {
  return Token != nullptr ? Token->ReadNumArguments() : 0;
}

TKDBExprToken* Argument(const TKDBExprToken* Token, int32_t Index) {
  return Token != nullptr ? Token->ReadArgument(Index) : nullptr;
}

bool HasWrittenJoins(const TKDBExprToken* Source) {
  TKDBExprToken* joins = Source->ReadArgument(SourceJoinsSlot);
  for (int32_t i = 0; i < ArgumentCount(joins); ++i) {
    TKDBExprToken* join = joins->ReadArgument(i);
    if (join != nullptr && JoinWord(join->ReadTokenOperator()) != nullptr) return true;
  }
  return false;
}

// Source is the target of an INNER, LEFT OUTER or RIGHT OUTER join entry, so it is written with
// that entry instead of in the list of sources.
bool IsWrittenWithJoin(const TKDBExprToken* From, const TKDBExprToken* Source) {
  // The whole FROM list is searched, since a join entry may hang on any source. Targets are
  // compared by node, not by name, so two references to the same table stay apart.
  for (int32_t i = 0; i < ArgumentCount(From); ++i) {
    TKDBExprToken* joins = Argument(From->ReadArgument(i), SourceJoinsSlot);
    for (int32_t k = 0; k < ArgumentCount(joins); ++k) {
      TKDBExprToken* join = joins->ReadArgument(k);
      if (join != nullptr && join->ReadTargetToken() == Source &&
          JoinWord(join->ReadTokenOperator()) != nullptr)
        return true;
    }
  }
  return false;
}

// A length or scale held in a slot of a ttDATATYPE node before validation copies it into the
// node; 0 when the slot holds no such number.
int32_t SlotNumber(const TKDBExprToken* Slot) {
  // Only a constant from 0 to INT32_MAX counts. The text "20" gives 20; "-5", "3000000000" and
  // "abc" all give 0, as does a slot holding a collation instead of a number.
  int64_t value = 0;
  if (Slot == nullptr || Slot->ReadTokenType() != ttCONST ||
      !TryStrToLargeInt(Slot->ReadTokenConstant(), value) || value < 0 || value > INT32_MAX)
    return 0;
  return static_cast<int32_t>(value);
}

// The expression of a subscript slot: a clause holding it, or the expression itself.
TKDBExprToken* ClauseContent(TKDBExprToken* Slot) {
  if (Slot != nullptr && Slot->ReadTokenType() == ttCLAUSE) return Slot->ReadArgument(0);
  return Slot;
}

}  // namespace

// --- Options and entry points ---

TKDBExprBuilder::TKDBExprBuilder() : FStringBuilder(std::make_unique<TKDBStringBuilder>()) {}

TKDBExprBuilder::~TKDBExprBuilder() = default;

// The Build and Append methods add to the text already held; none of them starts a new one. A
// caller that wants a separate text calls ClearExpr first.
void TKDBExprBuilder::BuildExpr(TKDBExprToken* Token) {
  Run(bsExpr, Token);
}

void TKDBExprBuilder::BuildQuery(TKDBExprToken* Token, bool NoLineBreaks) {
  Run(bsQuery, Token, NoLineBreaks);
}

// Only ttDYNSTATEMENT nodes have a statement layout. Any other node is written as an expression,
// and a statement node with an operator other than DELETE, INSERT or UPDATE writes nothing.
void TKDBExprBuilder::BuildStatement(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  if (Token->ReadTokenType() != ttDYNSTATEMENT) {
    BuildExpr(Token);
    return;
  }
  switch (Token->ReadTokenOperator()) {
    case toDELETE:
      BuildDelete(Token);
      break;
    case toINSERT:
      BuildInsert(Token);
      break;
    case toUPDATE:
      BuildUpdate(Token);
      break;
    default:
      break;
  }
}

void TKDBExprBuilder::BuildInsert(TKDBExprToken* Token) {
  Run(bsInsert, Token);
}
void TKDBExprBuilder::BuildUpdate(TKDBExprToken* Token) {
  Run(bsUpdate, Token);
}
void TKDBExprBuilder::BuildDelete(TKDBExprToken* Token) {
  Run(bsDelete, Token);
}

// Only the text is dropped. The options and the indentation level keep their values for the next
// build.
void TKDBExprBuilder::ClearExpr() {
  FStringBuilder->ResizeLength(0);
}

void TKDBExprBuilder::AppendTokenText(TKDBExprToken* Token) {
  Run(bsTokenText, Token);
}

void TKDBExprBuilder::AppendLiteral(KStringView Text, int32_t DataType, int32_t SubType) {
  FStringBuilder->Append(LiteralText(Text, DataType, SubType));
}

void TKDBExprBuilder::AppendDataType(TKDBExprToken* Token) {
  Run(bsDataType, Token);
}

// Unlike the methods that go through Run, this one and AppendLiteral write to the text at once.
// Called while a Run is under way, they would land ahead of the steps still waiting on the list.
void TKDBExprBuilder::AppendIntervalQualifier(TKDBExprToken* Token) {
  if (Token != nullptr)
    FStringBuilder->Append(GetIntervalQualifierSQL(Token->ReadDataType(), Token->ReadSubType()));
}

void TKDBExprBuilder::NewLine() {
  FStringBuilder->Append(FIncludeLineBreaks ? KStringView(u"\r\n") : KStringView(u" "));
  // The loop runs once more than the level: -1 gives no indentation, 0 gives three spaces and 1
  // gives six. The spaces are added with line breaks off as well, after the single space that
  // stands for the break.
  for (int32_t level = 0; level <= FIndentationLevel; ++level) FStringBuilder->Append(u"   ");
}

KString TKDBExprBuilder::LiteralText(KStringView Text, int32_t DataType, int32_t SubType) {
  // Every quoted form doubles apostrophes, so no text can end the literal early.
  auto typed = [&](const char16_t* Keyword) { return KString(Keyword) + u" " + QuoteText(Text, u'\''); };
  switch (DataType) {
    case DataTypeCharacter:
      return QuoteText(Text, u'\'');
    case DataTypeLargeObject:
      // A large object depends on its sub type: CLOB text is quoted like a string, sub type 0
      // becomes an X'...' literal, and any other sub type is written as its bare text.
      if (SubType == SubTypeCLOB) return QuoteText(Text, u'\'');
      if (SubType == 0) return u"X" + QuoteText(Text, u'\'');
      return KString(Text);
    case DataTypeBytes:
      return u"X" + QuoteText(Text, u'\'');
    case DataTypeDate:
      return typed(u"DATE");
    case DataTypeTime:
      return typed(u"TIME");
    case DataTypeTimeStamp:
      return typed(u"TIMESTAMP");
    case DataTypeYearMonthInterval:
    case DataTypeDayTimeInterval: {
      // The qualifier follows the quoted text, as in INTERVAL '5' DAY. When the type has no
      // qualifier, the space before it is left out as well.
      KString text = typed(u"INTERVAL");
      KString qualifier = GetIntervalQualifierSQL(DataType, SubType);
      if (!qualifier.empty()) text += u" " + qualifier;
      return text;
    }
    // Remaining types are written without quotes, as they stand. For a number this means that a
    // minus sign is part of the text, which Binding has to take into account.
    default:
      return KString(Text);
  }
}

// --- Operand binding ---

int32_t TKDBExprBuilder::Binding(const TKDBExprToken* Token, bool Delimited) {
  // A select-column reference is written as the expression it refers to.
  for (int32_t hops = 0; Token != nullptr && Token->ReadTokenType() == ttSELECTCOLUMNREF &&
                         !Token->ReadParentheses() && Token->ReadSourceToken() != nullptr && hops < 16;
       ++hops)
    Token = Token->ReadSourceToken()->ReadArgument(SelectColumnExprSlot);
  // A node with its own parentheses can stand wherever a primary can. For a query this also
  // matters because ExpandQuery writes that pair itself, and a lower binding would make ExpandExpr
  // put a second pair around it. References are followed for at most 16 hops, so a circular chain
  // ends; a reference still left after that binds as a primary.
  if (Token == nullptr || Token->ReadParentheses()) return bdPrimary;
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      switch (Token->ReadTokenOperator()) {
        case toOR:
          return bdOr;
        case toAND:
          return bdAnd;
        case toMUL:
        case toDIV:
        case toMOD:
          return bdMultiplicative;
        case toSUBINTERVAL:
          return bdPrimary;  // always written in parentheses
        default:
          // What remains is either a comparison, as toEQ, or an additive operator, as toADD and
          // toSUB.
          return IsComparisonOperator(Token->ReadTokenOperator()) ? bdComparison : bdAdditive;
      }
    case ttUNARY:
      // NOT and the sign are both unary but far apart: NOT stands below the comparisons, so a NOT
      // used as an operand of "=" gets parentheses, while a signed value may stand in a product
      // without them.
      return Token->ReadTokenOperator() == toNOT ? bdNot : bdSigned;
    case ttEXTBINARY:
      // Predicates rank with the comparisons: "a IS NULL" stands bare under AND, OR and NOT, but
      // is put in parentheses as an operand of "=" or "+".
      return bdComparison;
    case ttQUERY:
      // A bare sub-query runs on until something that cannot continue it.
      return Delimited ? bdPrimary : bdAny;
    case ttCONST: {
      // A negative number carries its sign in its text: it reads back only where a signed
      // operand may stand.
      int32_t data_type = Token->ReadDataType();
      const KString& text = Token->ReadTokenConstant();
      bool number = data_type >= DataTypeSmallInt && data_type <= DataTypeDecimal;
      // With the constant -5, "a * -5" stays bare, because the right side of a product accepts
      // bdSigned. Under a sign, which asks for bdPrimary, the same constant becomes "- (-5)". The
      // type test above relies on the number types lying together between DataTypeSmallInt and
      // DataTypeDecimal.
      return number && !text.empty() && text[0] == u'-' ? bdSigned : bdPrimary;
    }
    default:
      return bdPrimary;
  }
}

// Sets the lowest binding each side may have without parentheses. The right side asks for one
// level more than the left, so that the text reads back into the same tree. For (a - b) - c the
// left operand is additive and bdAdditive is enough, giving "a - b - c". For a - (b - c) the right
// side asks for bdMultiplicative, the additive operand falls short, and the parentheses are
// written.
void TKDBExprBuilder::OperandBindings(TKDBTokenOperator Operator, int32_t& Left, int32_t& Right) {
  // Binary levels are left-associative; a comparison takes additive operands on both sides.
  switch (Operator) {
    case toOR:
      Left = bdOr;
      Right = bdAnd;
      break;
    case toAND:
      Left = bdAnd;
      Right = bdNot;
      break;
    case toMUL:
    case toDIV:
    case toMOD:
      Left = bdMultiplicative;
      Right = bdSigned;
      break;
    default:
      Left = bdAdditive;
      Right = IsComparisonOperator(Operator) ? bdAdditive : bdMultiplicative;
      break;
  }
}

// How loose an argument may be before it needs parentheses, by function and slot. Functions listed
// under bdAny take whole conditions such as "a = 1 OR b = 2" bare; under the default an argument
// like that is enclosed, while sums and products are not.
int32_t TKDBExprBuilder::FunctionArgumentBinding(TKDBTokenOperator Operator, int32_t Slot) {
  switch (Operator) {
    case toIIF:
    case toIFNULL:
    case toNULLIF:
    case toCOALESCE:
    case toUDF:
      return bdAny;
    case toCARDINALITY:
      return bdComparison;
    case toROUND:
    case toTRUNCATE:
      // Slot 1, the second argument, must be a primary. A constant 2 gives "ROUND(x, 2)", but -2
      // binds as bdSigned and is written "ROUND(x, (-2))".
      return Slot == 1 ? bdPrimary : bdAdditive;
    case toEXISTS:
      return bdPrimary;
    default:
      return bdAdditive;
  }
}

// --- The work list ---

void TKDBExprBuilder::Run(TBuildStepKind Kind, TKDBExprToken* Token, bool Flag) {
  // Steps below base belong to a Run that is already under way, so a nested call handles its own
  // steps and leaves the others waiting. FExpansion has no such border: each step clears it, so an
  // expanding method that has already emitted steps must not start another Run before it returns.
  size_t base = FSteps.size();
  bool include_plan = FIncludePlan;
  bool line_breaks = FIncludeLineBreaks;
  FSteps.push_back(TBuildStep{Kind, Token, Flag, KString()});
  try {
    while (FSteps.size() > base) {
      // The step is moved out and popped before it runs. It cannot be used in place, because a
      // nested Run may grow FSteps, and the steps it expands into have to take its position on top
      // of the list.
      TBuildStep step = std::move(FSteps.back());
      FSteps.pop_back();
      // Execute collects the steps of one node here in reading order, and they are then pushed in
      // reverse. For a + b the list receives b, " + ", a; a is on top and is fully written,
      // however deep it is, before " + " has its turn.
      FExpansion.clear();
      Execute(step);
      // The expansion's steps run next, first step first.
      for (auto it = FExpansion.rbegin(); it != FExpansion.rend(); ++it) FSteps.push_back(std::move(*it));
      FExpansion.clear();
    }
  } catch (...) {
    // The steps that would have restored the options never run.
    FSteps.resize(base);
    FExpansion.clear();
    // The two options go back to their values at entry. Text appended before the exception stays
    // in the builder, so a caller that catches it and goes on with the same builder has to clear
    // the partial text.
    FIncludePlan = include_plan;
    FIncludeLineBreaks = line_breaks;
    throw;
  }
}

// Runs one step. Text, line break, plan text and option steps act at once; the other kinds only
// collect further steps in FExpansion, which Run then puts on the list.
void TKDBExprBuilder::Execute(const TBuildStep& Step) {
  switch (Step.Kind) {
    case bsText:
      FStringBuilder->Append(Step.Text);
      break;
    case bsNewLine:
      NewLine();
      break;
    case bsExpr:
      ExpandExpr(Step.Token, Step.Flag);
      break;
    case bsTokenText:
      ExpandTokenText(Step.Token);
      break;
    case bsQuery:
      ExpandQuery(Step.Token, Step.Flag);
      break;
    case bsInsert:
      ExpandInsert(Step.Token);
      break;
    case bsUpdate:
      ExpandUpdate(Step.Token);
      break;
    case bsDelete:
      ExpandDelete(Step.Token);
      break;
    case bsDataType:
      ExpandDataType(Step.Token);
      break;
    case bsPlanText:
      AppendPlanText(Step.Token);
      break;
    // Option steps take effect when their turn comes, so they cover exactly the text between two
    // of them, including everything the nodes in that part expand into.
    case bsLineBreaks:
      FIncludeLineBreaks = Step.Flag;
      break;
    case bsIncludePlan:
      FIncludePlan = Step.Flag;
      break;
  }
}

// From here on the Emit methods only note steps for later; nothing reaches the text until Run
// executes them. Their order of calls within one expansion is the order of the text.
void TKDBExprBuilder::EmitText(KString Text) {
  FExpansion.push_back(TBuildStep{bsText, nullptr, false, std::move(Text)});
}

void TKDBExprBuilder::EmitNewLine() {
  FExpansion.push_back(TBuildStep{bsNewLine, nullptr, false, KString()});
}

// The decision on parentheses is made here, where the surroundings are known, and travels in the
// step's flag. A sum under a product has bdAdditive against the required bdMultiplicative, so it
// is enclosed. A null operand writes nothing, but separators the caller emitted around it remain;
// callers that must avoid them test for null first.
void TKDBExprBuilder::EmitExpr(TKDBExprToken* Token, int32_t MinBinding, bool Delimited) {
  if (Token == nullptr) return;
  bool parenthesize = Binding(Token, Delimited) < MinBinding;
  FExpansion.push_back(TBuildStep{bsExpr, Token, parenthesize, KString()});
}

// The words depend on the operand: with a null slot both are left out, which lets ExpandFunction
// list optional parts without testing each one.
void TKDBExprBuilder::EmitKeywordOperand(const char16_t* Words, TKDBExprToken* Operand) {
  if (Operand == nullptr) return;
  EmitText(Words);
  EmitExpr(Operand, bdPrimary);
}

void TKDBExprBuilder::EmitTokenText(TKDBExprToken* Token) {
  if (Token != nullptr) FExpansion.push_back(TBuildStep{bsTokenText, Token, false, KString()});
}

void TKDBExprBuilder::EmitQuery(TKDBExprToken* Token, bool NoLineBreaks) {
  if (Token != nullptr) FExpansion.push_back(TBuildStep{bsQuery, Token, NoLineBreaks, KString()});
}

void TKDBExprBuilder::EmitDataType(TKDBExprToken* Token) {
  if (Token != nullptr) FExpansion.push_back(TBuildStep{bsDataType, Token, false, KString()});
}

void TKDBExprBuilder::EmitPlanText(TKDBExprToken* Token) {
  if (Token != nullptr) FExpansion.push_back(TBuildStep{bsPlanText, Token, false, KString()});
}

// Kind must be bsLineBreaks or bsIncludePlan, the two steps whose flag Execute stores as an
// option. The caller emits a second step with the old value where the part ends.
void TKDBExprBuilder::EmitState(TBuildStepKind Kind, bool Value) {
  FExpansion.push_back(TBuildStep{Kind, nullptr, Value, KString()});
}

// --- Expressions ---

void TKDBExprBuilder::ExpandExpr(TKDBExprToken* Token, bool ForceParentheses) {
  if (Token == nullptr) return;
  TKDBTokenType type = Token->ReadTokenType();
  // ForceParentheses comes from the surroundings, the other half from the node itself. Either one
  // gives a single pair, not two. A query's own flag is left out here since ExpandQuery acts on
  // it.
  bool parenthesize = ForceParentheses || (Token->ReadParentheses() && type != ttQUERY);
  switch (type) {
    case ttBINARY:
      // The interval qualifier of a subtraction only reads back after a closing parenthesis.
      if (Token->ReadTokenOperator() == toSUBINTERVAL) parenthesize = true;
      // With the plan option on, the plan layouts take over for binary nodes and predicates. The
      // option is read when the node's turn comes, so a bsIncludePlan step earlier in the list
      // decides it.
      if (FIncludePlan)
        ExpandPlanBinary(Token, parenthesize);
      else
        ExpandBinary(Token, parenthesize);
      return;
    case ttEXTBINARY:
      if (FIncludePlan)
        ExpandPlanPredicate(Token, parenthesize);
      else
        ExpandPredicate(Token, parenthesize);
      return;
    case ttFUNCREF:
      ExpandFunction(Token, parenthesize);
      return;
    case ttQUERY:
      // A query writes its own parentheses; only a bare one that must be enclosed gets them here.
      FIndentationLevel = -1;
      if (parenthesize) EmitText(u"(");
      // A query inside an expression is kept on one line, whatever the line break option says for
      // the text around it.
      EmitQuery(Token, true);
      if (parenthesize) EmitText(u")");
      return;
    default:
      break;
  }
  if (parenthesize) EmitText(u"(");
  if (type == ttROWVALUE) {
    // This pair belongs to the row value itself and is written even when parenthesize is set, so a
    // forced pair comes on top of it. Commas follow the elements really written, so an empty slot
    // leaves no gap.
    EmitText(u"(");
    bool first = true;
    for (int32_t i = 0; i < Token->ReadNumArguments(); ++i) {
      TKDBExprToken* element = Token->ReadArgument(i);
      if (element == nullptr) continue;
      if (!first) EmitText(u", ");
      EmitExpr(element, bdAny, true);
      first = false;
    }
    EmitText(u")");
  } else if (type == ttUNARY) {
    // NOT asks for bdComparison, so NOT over a = b stays bare while NOT over an AND, or over
    // another NOT, is enclosed. The sign asks for bdPrimary: over a + b it gives "- (a + b)".
    bool negate = Token->ReadTokenOperator() == toNEGATE;
    EmitText(negate ? u"- " : u"NOT ");
    // A sign stands before a primary; NOT before one comparison.
    EmitExpr(Token->ReadLeftToken(), negate ? bdPrimary : bdComparison);
  } else {
    EmitTokenText(Token);
  }
  if (parenthesize) EmitText(u")");
}

void TKDBExprBuilder::ExpandBinary(TKDBExprToken* Token, bool Parenthesize) {
  int32_t left_binding = bdAny;
  int32_t right_binding = bdAny;
  // Operator and operands are read through the helper functions, and the bindings are looked up
  // for that same operator, so the word and the parentheses agree. With a product whose left
  // operand is a + b, bdAdditive is below bdMultiplicative and the text is "(a + b) * c".
  const TKDBTokenOperator op = BinaryOperator(Token);
  OperandBindings(op, left_binding, right_binding);
  if (Parenthesize) EmitText(u"(");
  EmitExpr(LeftOperand(Token), left_binding);
  EmitText(KString(u" ") + BinaryOperatorWord(op) + u" ");
  EmitExpr(RightOperand(Token), right_binding);
  if (Parenthesize) EmitText(u")");
  // The qualifier comes after the closing parenthesis, as in "(a - b) DAY". ExpandExpr sets
  // Parenthesize for this operator in every case, so that parenthesis is there.
  if (Token->ReadTokenOperator() == toSUBINTERVAL) {
    KString qualifier = GetIntervalQualifierSQL(Token->ReadDataType(), Token->ReadSubType());
    if (!qualifier.empty()) EmitText(u" " + qualifier);
  }
}

void TKDBExprBuilder::ExpandPredicate(TKDBExprToken* Token, bool Parenthesize) {
  TKDBTokenOperator op = Token->ReadTokenOperator();
  if (Parenthesize) EmitText(u"(");
  EmitExpr(Token->ReadArgument(PredicateOperandSlot), bdAdditive);
  EmitText(KString(u" ") + PredicateWords(op));
  switch (op) {
    case toBETWEEN:
    case toNOTBETWEEN:
      EmitText(u" ");
      // The bounds are limited to additive expressions because BETWEEN has an AND of its own. A
      // bound that is itself a condition is enclosed, so its AND cannot be taken for the one
      // between the bounds.
      EmitExpr(Token->ReadArgument(PredicateLowSlot), bdAdditive);
      for (int32_t i = PredicateHighSlot; i < Token->ReadNumArguments(); ++i) {
        EmitText(u" AND ");
        EmitExpr(Token->ReadArgument(i), bdAdditive);
      }
      break;
    case toIN:
    case toNOTIN: {
      EmitText(u" (");
      bool first = true;
      for (int32_t i = PredicateFirstItemSlot; i < Token->ReadNumArguments(); ++i) {
        TKDBExprToken* item = Token->ReadArgument(i);
        if (item == nullptr) continue;
        if (!first) EmitText(u", ");
        // An item is delimited, so a sub-query gets no second pair inside the list: the result is
        // "x IN (SELECT ...)", not "x IN ((SELECT ...))".
        EmitExpr(item, bdAdditive, true);
        first = false;
      }
      EmitText(u")");
      break;
    }
    case toLIKE:
    case toNOTLIKE:
      EmitText(u" ");
      EmitExpr(Token->ReadArgument(PredicatePatternSlot), bdAdditive);
      // ESCAPE is optional and is written only when its slot is filled; its operand has to be a
      // primary, while the pattern may be additive.
      if (Token->ReadArgument(PredicateEscapeSlot) != nullptr) {
        EmitText(u" ESCAPE ");
        EmitExpr(Token->ReadArgument(PredicateEscapeSlot), bdPrimary);
      }
      break;
    case toCONTAINS:
    case toCONTAINSANY:
    case toNOTCONTAINS:
    case toNOTCONTAINSANY:
      EmitText(u" ");
      EmitExpr(Token->ReadArgument(PredicateSearchSlot), bdPrimary);
      break;
    default:  // IS NULL, IS NOT NULL
      break;
  }
  if (Parenthesize) EmitText(u")");
}

void TKDBExprBuilder::ExpandFunction(TKDBExprToken* Token, bool Parenthesize) {
  TKDBTokenOperator op = Token->ReadTokenOperator();
  int32_t count = Token->ReadNumArguments();
  if (Parenthesize) EmitText(u"(");
  KString word = FunctionWord(Token);
  // The space separates EXISTS from its parenthesis. CASE takes no parenthesis at all and is
  // followed by a line break, which NewLine turns into one more space when breaks are off.
  if (op == toEXISTS || op == toICASE) word += u" ";
  // INTRANSACTION takes its parentheses only around an argument.
  bool call_parentheses = op != toICASE && !(op == toINTRANS && count == 0);
  if (call_parentheses) word += u"(";
  EmitText(std::move(word));
  if (IsAggregateOperator(op)) {
    EmitText(AggregatePrefix(Token->ReadTokenID()));
    EmitExpr(Token->ReadArgument(0), bdAdditive, true);
    // Among the aggregates only LIST writes a second argument, its separator. The DISTINCT or
    // ORDERED prefix stands before the first argument and covers the call as a whole.
    if (op == toLIST && Token->ReadArgument(1) != nullptr) {
      EmitText(u", ");
      EmitExpr(Token->ReadArgument(1), bdAdditive, true);
    }
  } else if (op == toCAST) {
    // CAST keeps its parts in fixed slots: the value, the type, the date format, the time format,
    // the decimal character and the boolean literals. The formats are optional, and the order of
    // the calls here is the order in which their words appear.
    EmitExpr(Token->ReadArgument(0), bdAny, true);
    EmitText(u", ");
    EmitDataType(Token->ReadArgument(1));
    EmitKeywordOperand(u" DATE FORMAT ", Token->ReadArgument(2));
    // The AM and PM literals are arguments of the time format node, so they can be written only
    // together with a time format. The TRUE and FALSE literals hang on the boolean node in the
    // same way.
    if (TKDBExprToken* time_format = Token->ReadArgument(3)) {
      EmitKeywordOperand(u" TIME FORMAT ", time_format);
      EmitKeywordOperand(u" AM LITERAL ", time_format->ReadArgument(0));
      EmitKeywordOperand(u" PM LITERAL ", time_format->ReadArgument(1));
    }
    EmitKeywordOperand(u" DECIMAL CHAR ", Token->ReadArgument(4));
    if (TKDBExprToken* booleans = Token->ReadArgument(5)) {
      EmitText(u" BOOLEAN");
      EmitKeywordOperand(u" TRUE LITERAL ", booleans->ReadArgument(0));
      EmitKeywordOperand(u" FALSE LITERAL ", booleans->ReadArgument(1));
    }
  } else if (IsExtractOperator(op)) {
    // The field is part of the operator, not an argument, so slot 0 is the value: toEXTRACTMONTH
    // over d gives "EXTRACT(MONTH, d)".
    EmitText(KString(ExtractFieldWord(op)) + u", ");
    EmitExpr(Token->ReadArgument(0), bdAdditive, true);
  } else if (op == toICASE) {
    // Simple CASE forms were turned into conditions by the parser: always written searched.
    TKDBExprToken* conditions = Token->ReadArgument(0);
    // Conditions and results are parallel lists: entry i of one belongs to entry i of the other.
    // Adding or removing an entry in one alone pairs the wrong values.
    TKDBExprToken* results = Token->ReadArgument(1);
    EmitNewLine();
    for (int32_t i = 0; i < ArgumentCount(conditions); ++i) {
      TKDBExprToken* condition = conditions->ReadArgument(i);
      // The ELSE branch is an ordinary entry whose condition has the operator toDEFAULT. It is
      // written at its own position in the list, so it has to be the last entry to end up as the
      // last branch.
      if (condition != nullptr && condition->ReadTokenOperator() == toDEFAULT) {
        EmitText(u"ELSE");
      } else {
        EmitText(u"WHEN ");
        // bdOr lets every expression stand bare except an undelimited sub-query, the one case in
        // which Binding returns bdAny. The other places that ask for bdOr rely on the same effect.
        EmitExpr(condition, bdOr);
        EmitText(u" THEN");
      }
      EmitText(u" ");
      EmitExpr(Argument(results, i), bdOr);
      EmitNewLine();
    }
    EmitText(u"END");
  } else if (IsTrimOperator(op)) {
    EmitText(op == toTRIMBOTH ? u"BOTH " : op == toTRIMLEADING ? u"LEADING " : u"TRAILING ");
    // Slot 0 is the text to trim away and slot 1 the text it is taken from, as in "TRIM(LEADING
    // '0', code)". Nothing separates the first from the keyword but a space, so it must be a
    // primary.
    EmitExpr(Token->ReadArgument(0), bdPrimary);
    EmitText(u", ");
    EmitExpr(Token->ReadArgument(1), bdAdditive, true);
  } else {
    bool first = true;
    for (int32_t i = 0; i < count; ++i) {
      TKDBExprToken* argument = Token->ReadArgument(i);
      // An empty slot is skipped together with its comma, but the binding still goes by the real
      // slot number, so the rule for slot 1 of ROUND does not shift.
      if (argument == nullptr) continue;
      if (!first) EmitText(u", ");
      EmitExpr(argument, FunctionArgumentBinding(op, i), true);
      first = false;
    }
  }
  if (call_parentheses) EmitText(u")");
  if (Parenthesize) EmitText(u")");
}

// Writes a node on its own: names, literals and references in full, but for binary nodes,
// predicates and functions only the operator's word, without operands. ExpandExpr sends just the
// leaf-like kinds here.
void TKDBExprBuilder::ExpandTokenText(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  switch (Token->ReadTokenType()) {
    case ttTABLEREF:
      if (Token->ReadTokenOperator() == toDERIVED) {
        // At -1 NewLine adds no indentation. Together with the line breaks switched off by the
        // query's NoLineBreaks flag, each break inside the derived table becomes a single space.
        FIndentationLevel = -1;
        EmitText(u"(");
        EmitQuery(Token->ReadArgument(SourceQuerySlot), true);
        EmitText(u")");
      } else {
        EmitText(QualifiedName(Token));
      }
      // The alias follows either form, a derived table as well as a named one, so it has to come
      // after the branch.
      if (!Token->ReadCorrelationName().empty()) EmitText(u" AS " + QuotedName(Token->ReadCorrelationName()));
      return;
    case ttCOLUMNREF:
      EmitText(QualifiedName(Token));
      if (TKDBExprToken* subscript = Token->ReadArgument(ColumnRefSubscriptSlot)) {
        EmitText(u" [");
        EmitExpr(ClauseContent(subscript), bdAdditive, true);
        EmitText(u"]");
      }
      EmitCollation(Token->ReadArgument(ColumnRefCollateSlot));
      return;
    case ttLINKEDCOLUMNREF:
    case ttROWCOLUMNREF:
    case ttNONE:
      EmitText(QualifiedName(Token));
      return;
    case ttARRAY:
      // The number in brackets is the count of the node's arguments, so an array with three of
      // them is written "name [3]".
      EmitText(Token->ReadName() + u" [" + IntegerToStr(Token->ReadNumArguments()) + u"]");
      return;
    case ttARRAYREF:
    case ttPARAMREF:
    case ttVARIABLEREF:
      EmitText(Token->ReadName());
      // These names are written without quotes, and slot 1 holds the optional collation. Slot 0 is
      // the subscript only for an element reference, handled in the next case.
      EmitCollation(Token->ReadArgument(1));
      return;
    case ttARRAYELEMENTREF:
      EmitText(Token->ReadName() + u" [");
      EmitExpr(ClauseContent(Token->ReadArgument(0)), bdAdditive, true);
      EmitText(u"]");
      EmitCollation(Token->ReadArgument(1));
      return;
    case ttBINARY:
      EmitText(BinaryOperatorWord(Token->ReadTokenOperator()));
      return;
    case ttCONST:
      EmitText(LiteralText(Token->ReadTokenConstant(), Token->ReadDataType(), Token->ReadSubType()));
      return;
    case ttCURSOR:
    case ttCURSORREF:
    case ttPROCREF:
    case ttSTATEMENT:
    case ttSTATEMENTREF:
    case ttPARAM:
    case ttVARIABLE:
      EmitText(Token->ReadName());
      return;
    case ttDATATYPE:
      EmitText(Token->ReadTokenConstant());
      return;
    case ttDYNPARAMREF: {
      TKDBValue* value = Token->ReadValue();
      // A placeholder is written unless values are asked for and one is present. With the option
      // on, a character value "O'Neil" is written as 'O''Neil' in place of the question mark. A
      // value whose type lies outside the range from DataTypeCharacter to DataTypeDayTimeInterval
      // is written as NULL as well.
      if (!FIncludeParameterValues || value == nullptr) {
        EmitText(u"?");
      } else if (value->ReadNull() || value->ReadDataType() < DataTypeCharacter ||
                 value->ReadDataType() > DataTypeDayTimeInterval) {
        // A null value's text would be its zero form; NULL is what it means.
        EmitText(u"NULL");
      } else {
        EmitText(LiteralText(value->ReadAsString(), value->ReadDataType(), value->ReadSubType()));
      }
      return;
    }
    case ttEXTBINARY:
      EmitText(PredicateWords(Token->ReadTokenOperator()));
      return;
    case ttFUNCREF:
      EmitText(FunctionWord(Token));
      return;
    case ttQUERY: {
      // A query asked for its own token text is represented by its first select column: that
      // column's stored text when it has one, otherwise its expression. A query without columns
      // writes nothing.
      TKDBExprToken* first_column = Argument(Token->ReadArgument(QuerySelectSlot), 0);
      if (first_column == nullptr) return;
      if (!first_column->ReadTokenConstant().empty())
        EmitText(first_column->ReadTokenConstant());
      else
        EmitExpr(first_column->ReadArgument(SelectColumnExprSlot));
      return;
    }
    case ttSELECTCOLUMN:
      // Without an alias the column is known by its expression; an empty quoted name would not
      // read back.
      if (!Token->ReadCorrelationName().empty())
        EmitText(QuotedName(Token->ReadCorrelationName()));
      else
        EmitExpr(Token->ReadArgument(SelectColumnExprSlot));
      return;
    case ttSELECTCOLUMNREF:
      EmitExpr(Argument(Token->ReadSourceToken(), SelectColumnExprSlot));
      return;
    case ttUNARY:
      EmitText(Token->ReadTokenOperator() == toNEGATE ? u"-" : u"NOT");
      return;
    case ttBLOCK:
    case ttBLOCKCLAUSE:
    case ttCLAUSE:
    case ttCONTROL:
    case ttDYNPARAM:
    case ttDYNSTATEMENT:
    case ttFILE:
    case ttJOIN:
    case ttPRIVILEGE:
    case ttROWVALUE:
    case ttROWVARIABLE:
    case ttSCRIPT:
    case ttSTORE:
    case ttTRIGGER:
    case ttUPDATES:
    case ttVIEW:
      // These kinds are containers or declarations with no short text, so they leave the text
      // unchanged. They are listed so that the default does not write them as a quoted name.
      return;
    default:  // catalog objects and collation references
      EmitText(QuotedName(Token->ReadName()));
      return;
  }
}

// The slot may hold the reference directly or inside a clause; ClauseContent evens that out. A
// missing slot or an empty clause writes nothing, so callers pass the slot unchecked.
void TKDBExprBuilder::EmitCollation(TKDBExprToken* Collation) {
  TKDBExprToken* reference = ClauseContent(Collation);
  if (reference == nullptr) return;
  EmitText(u" COLLATE ");
  EmitTokenText(reference);
}

void TKDBExprBuilder::ExpandDataType(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  int32_t data_type = Token->ReadDataType();
  int32_t sub_type = Token->ReadSubType();
  int32_t length = Token->ReadLength();
  int32_t scale = Token->ReadScale();
  // Before validation the length and scale are still in the slots.
  if ((data_type == DataTypeCharacter || data_type == DataTypeBytes) && length == 0)
    length = SlotNumber(Token->ReadArgument(0));
  // Slot 1 has two meanings: the scale for a decimal type, the collation for character and CLOB
  // types. The type tests here and below keep the two apart. A scale already set in the node wins
  // over the slot.
  if (data_type == DataTypeDecimal && scale == 0) scale = SlotNumber(Token->ReadArgument(1));
  EmitText(GetDataTypeSQL(data_type, sub_type, length, scale));
  bool collated =
      data_type == DataTypeCharacter || (data_type == DataTypeLargeObject && sub_type == SubTypeCLOB);
  if (collated) EmitCollation(Token->ReadArgument(1));
}

// --- Queries ---

void TKDBExprBuilder::ExpandQuery(TKDBExprToken* Token, bool NoLineBreaks) {
  if (Token == nullptr) return;
  // The set operation is stored in the member that follows it, not in the one before. For A UNION
  // B, A emits B as its next member, and B writes "UNION" and a line break before its own SELECT.
  // The word comes ahead of B's opening parenthesis for the same reason.
  TKDBExprToken* marker = Token->ReadArgument(QuerySetOperationSlot);
  if (const char16_t* set_operation =
          SetOperationWord(marker != nullptr ? marker->ReadTokenOperator() : toNONE)) {
    EmitText(set_operation);
    EmitNewLine();
  }
  if (Token->ReadParentheses()) EmitText(u"(");
  TKDBTokenOperator correlation = Token->ReadTokenOperator();
  bool single_line = NoLineBreaks || correlation == toCORRELATED || correlation == toUNCORRELATED;
  // The value is taken when this query's turn comes, so it already reflects an enclosing
  // single-line query. A nested query therefore puts back "off", and the rest of the outer query
  // stays on one line.
  bool line_breaks = FIncludeLineBreaks;
  // A direct assignment would not work here: the steps below run after this method has returned,
  // and by then the option would have been set back already.
  if (single_line) EmitState(bsLineBreaks, false);
  TKDBExprToken* select_list = Token->ReadArgument(QuerySelectSlot);
  bool distinct = select_list != nullptr && select_list->ReadTokenOperator() == toDISTINCT;
  EmitText(distinct ? u"SELECT DISTINCT" : u"SELECT ALL");
  EmitSelectList(select_list);
  EmitInto(Token->ReadArgument(QueryIntoSlot));
  TKDBExprToken* from = Token->ReadArgument(QueryFromSlot);
  EmitFrom(from);
  EmitWhere(Token, from, Token->ReadArgument(QueryWhereSlot));
  TKDBExprToken* group_by = Token->ReadArgument(QueryGroupBySlot);
  if (ArgumentCount(group_by) > 0) {
    EmitNewLine();
    EmitText(u"GROUP BY ");
    EmitOrderingItems(group_by);
  }
  if (TKDBExprToken* having = Token->ReadArgument(QueryHavingSlot)) {
    EmitNewLine();
    EmitText(u"HAVING ");
    EmitExpr(having, bdOr);
  }
  // The following members come before this query's ORDER BY, so the ordering of the first member
  // ends up after the last one and applies to the whole set operation.
  if (TKDBExprToken* next_member = Token->ReadArgument(QueryNextQuerySlot)) {
    EmitNewLine();
    EmitQuery(next_member, false);
  }
  TKDBExprToken* order_by = Token->ReadArgument(QueryOrderBySlot);
  // The test looks for an item that will really be written, not for a filled list. An ORDER BY
  // made up only of references without text would otherwise leave the bare keyword behind.
  if (WritesOrderingItem(order_by)) {
    EmitNewLine();
    EmitText(u"ORDER BY ");
    EmitOrderingItems(order_by);
  }
  EmitQueryOptions(Token);
  if (Token->ReadParentheses()) EmitText(u")");
  if (single_line) EmitState(bsLineBreaks, line_breaks);
}

void TKDBExprBuilder::EmitSelectList(TKDBExprToken* SelectList) {
  // Columns added internally are not part of the text; the comma goes between written ones.
  bool first = true;
  for (int32_t i = 0; i < ArgumentCount(SelectList); ++i) {
    TKDBExprToken* column = SelectList->ReadArgument(i);
    if (column == nullptr || column->ReadHidden()) continue;
    if (!first) EmitText(u",");
    EmitNewLine();
    TKDBExprToken* expression = column->ReadArgument(SelectColumnExprSlot);
    EmitExpr(expression, bdOr);
    // A wildcard takes an alias only without AS: "* AS x" does not read back.
    const bool wildcard =
        expression != nullptr && expression->ReadTokenType() == ttCOLUMNREF && expression->ReadName() == u"*";
    if (!column->ReadCorrelationName().empty())
      EmitText((wildcard ? u" " : u" AS ") + QuotedName(column->ReadCorrelationName()));
    first = false;
  }
}

void TKDBExprBuilder::EmitInto(TKDBExprToken* Into) {
  if (Into == nullptr) return;
  EmitNewLine();
  EmitText(u"INTO");
  bool first = true;
  for (int32_t i = 0; i < Into->ReadNumArguments(); ++i) {
    TKDBExprToken* target = Into->ReadArgument(i);
    if (target == nullptr) continue;
    // The separator is chosen by what has been written so far, not by the slot number, so an empty
    // first slot does not put a comma directly after INTO.
    EmitText(first ? u" " : u", ");
    EmitTokenText(target);
    first = false;
  }
}

void TKDBExprBuilder::EmitFrom(TKDBExprToken* From) {
  if (From == nullptr) return;
  EmitNewLine();
  EmitText(u"FROM");
  bool any_written = false;
  bool previous_had_joins = false;
  for (int32_t i = 0; i < From->ReadNumArguments(); ++i) {
    TKDBExprToken* source = From->ReadArgument(i);
    if (source == nullptr) continue;
    // A source is written either in the list or behind its join words, but its own joins are
    // written in both cases. With a joined to b and b joined to c, a gives "a INNER JOIN b ON
    // ...", b itself is skipped, and its join to c continues on the next line. The order of the
    // sources must therefore follow the joins.
    bool in_place = !IsWrittenWithJoin(From, source);
    bool has_joins = HasWrittenJoins(source);
    if (in_place) {
      if (!any_written) {
        EmitText(u" ");
      } else {
        EmitText(u",");
        // After a source with joins the comma is followed by a line break, otherwise by a space.
        // Only the entry directly before counts, including one that was itself written as a join
        // target.
        if (previous_had_joins)
          EmitNewLine();
        else
          EmitText(u" ");
      }
      EmitTokenText(source);
      any_written = true;
    }
    if (has_joins) {
      if (in_place)
        EmitText(u" ");
      else
        EmitNewLine();
      TKDBExprToken* joins = source->ReadArgument(SourceJoinsSlot);
      bool first_join = true;
      for (int32_t k = 0; k < joins->ReadNumArguments(); ++k) {
        TKDBExprToken* join = joins->ReadArgument(k);
        if (join == nullptr || JoinWord(join->ReadTokenOperator()) == nullptr) continue;
        if (!first_join) EmitNewLine();
        EmitText(KString(JoinWord(join->ReadTokenOperator())) + u" ");
        EmitTokenText(join->ReadTargetToken());
        // A join node keeps its conditions as separate arguments. They are gathered without the
        // empty slots first, because EmitConditions chooses the parentheses by how many there are.
        std::vector<TKDBExprToken*> conditions;
        for (int32_t c = 0; c < join->ReadNumArguments(); ++c)
          if (TKDBExprToken* condition = join->ReadArgument(c)) conditions.push_back(condition);
        EmitText(u" ON");
        EmitConditions(conditions);
        first_join = false;
      }
    }
    previous_had_joins = has_joins;
  }
}

void TKDBExprBuilder::EmitConditions(const std::vector<TKDBExprToken*>& Conditions) {
  // One condition stands alone; several are joined by AND, which must not regroup them.
  for (size_t i = 0; i < Conditions.size(); ++i) {
    if (i > 0) EmitText(u" AND");
    EmitText(u" ");
    // With a OR b as the only condition the text is "a OR b"; with c beside it, "(a OR b) AND c".
    // The first takes bdAnd and later ones bdNot, the same bindings OperandBindings gives for AND,
    // so a later condition that is itself an AND keeps its parentheses.
    int32_t binding = Conditions.size() == 1 ? bdOr : i == 0 ? bdAnd : bdNot;
    EmitExpr(Conditions[i], binding);
  }
}

void TKDBExprBuilder::EmitWhere(const TKDBExprToken* Query, TKDBExprToken* From, TKDBExprToken* Where) {
  // The conditions the optimizer moved into the sources come first, then the WHERE clause's.
  const std::vector<TKDBExprToken*>* after =
      Query != nullptr && FConditionsAfterWhere ? FConditionsAfterWhere(Query) : nullptr;
  std::vector<TKDBExprToken*> conditions;
  // Conditions on the after list are held back from the source pass and appended at the end, so
  // they are not written twice. With source conditions s1 and s2, a WHERE condition w and s2 on
  // that list, the result is "s1 AND w AND s2". They are matched by node, not by content.
  auto afterWhere = [after](const TKDBExprToken* Condition) {
    return after != nullptr && std::find(after->begin(), after->end(), Condition) != after->end();
  };
  for (int32_t i = 0; i < ArgumentCount(From); ++i) {
    TKDBExprToken* source_conditions = Argument(From->ReadArgument(i), SourceConditionsSlot);
    for (int32_t k = 0; k < ArgumentCount(source_conditions); ++k)
      if (TKDBExprToken* condition = source_conditions->ReadArgument(k); condition != nullptr && !afterWhere(condition))
        conditions.push_back(condition);
  }
  for (int32_t i = 0; i < ArgumentCount(Where); ++i)
    if (TKDBExprToken* condition = Where->ReadArgument(i)) conditions.push_back(condition);
  if (after != nullptr) conditions.insert(conditions.end(), after->begin(), after->end());
  // The check comes after all the groups are gathered, so a query without a WHERE clause still
  // gets the keyword when its sources carry conditions.
  if (conditions.empty()) return;
  EmitNewLine();
  EmitText(u"WHERE");
  EmitConditions(conditions);
}

bool TKDBExprBuilder::WritesText(const TKDBExprToken* Item) {
  // A reference to a select column the validator added (the order an IN sub-query is read in)
  // names no column of the text: it writes nothing.
  return Item != nullptr && (Item->ReadTokenType() != ttSELECTCOLUMNREF ||
                             Argument(Item->ReadSourceToken(), SelectColumnExprSlot) != nullptr);
}

bool TKDBExprBuilder::WritesOrderingItem(const TKDBExprToken* List) {
  for (int32_t i = 0; i < ArgumentCount(List); ++i)
    if (WritesText(List->ReadArgument(i))) return true;
  return false;
}

void TKDBExprBuilder::EmitOrderingItems(TKDBExprToken* List) {
  bool first = true;
  for (int32_t i = 0; i < List->ReadNumArguments(); ++i) {
    TKDBExprToken* item = List->ReadArgument(i);
    // Skipping comes before the comma, so an item without text leaves no trace. WritesOrderingItem
    // uses the same test, which keeps the ORDER BY keyword and its items in step.
    if (!WritesText(item)) continue;
    if (!first) EmitText(u", ");
    first = false;
    // GROUP BY and ORDER BY share this writer. An item may be a plain expression or a select
    // column node; only the latter has slots for a collation and a direction.
    if (item->ReadTokenType() != ttSELECTCOLUMN) {
      EmitExpr(item, bdOr);
      continue;
    }
    EmitExpr(item->ReadArgument(SelectColumnExprSlot), bdOr);
    EmitCollation(item->ReadArgument(SelectColumnCollateSlot));
    if (TKDBExprToken* direction = item->ReadArgument(SelectColumnDirectionSlot)) {
      // A direction node with any other operator, like a missing one, writes no word, so the text
      // does not spell out an ordering the tree leaves open.
      if (direction->ReadTokenOperator() == toASC)
        EmitText(u" ASC");
      else if (direction->ReadTokenOperator() == toDESC)
        EmitText(u" DESC");
    }
  }
}

void TKDBExprBuilder::EmitQueryOptions(TKDBExprToken* Query) {
  // Everything from QueryOptionsSlot to the end is an option, so a query may carry any number of
  // them, and a new fixed slot has to be placed before it. Options are written in the order of
  // their slots, and unknown ones are passed over.
  for (int32_t i = QueryOptionsSlot; i < Query->ReadNumArguments(); ++i) {
    TKDBExprToken* option = Query->ReadArgument(i);
    if (option == nullptr) continue;
    switch (option->ReadTokenOperator()) {
      case toJOININDEXTHRESHHOLD:
        EmitNewLine();
        EmitText(u"JOININDEXTHRESHHOLD ");
        EmitExpr(option->ReadArgument(OptionValueSlot), bdAdditive);
        break;
      case toJOINOPTIMIZECOSTS:
        EmitNewLine();
        EmitText(u"JOINOPTIMIZECOSTS");
        break;
      case toNOJOINOPTIMIZE:
        EmitNewLine();
        EmitText(u"NOJOINOPTIMIZE");
        break;
      case toRANGE:
        EmitNewLine();
        EmitText(u"RANGE ");
        EmitExpr(option->ReadArgument(RangeStartSlot), bdAdditive);
        // The end of the range is optional: start 11 and end 20 give "RANGE 11 TO 20", start 11
        // alone gives "RANGE 11".
        if (TKDBExprToken* range_end = option->ReadArgument(RangeEndSlot)) {
          EmitText(u" TO ");
          EmitExpr(range_end, bdAdditive);
        }
        break;
      default:
        break;
    }
  }
}

// --- INSERT, UPDATE, DELETE ---

namespace {

// The target table of a statement body: the first source of its FROM clause.
TKDBExprToken* StatementTable(const TKDBExprToken* Body) {
  // A statement body uses the same slots as a query, which is why the FROM slot is read here and
  // why UPDATE and DELETE can pass their slots to EmitWhere.
  return Argument(Body->ReadArgument(QueryFromSlot), 0);
}

}  // namespace

void TKDBExprBuilder::ExpandInsert(TKDBExprToken* Token) {
  TKDBExprToken* body = Argument(Token, StatementBodySlot);
  if (body == nullptr) return;
  EmitNewLine();
  EmitText(u"INSERT INTO ");
  EmitTokenText(StatementTable(body));
  // Without target columns the list is left out: "()" would not read back.
  TKDBExprToken* columns = body->ReadArgument(QuerySelectSlot);
  // The columns are gathered first because the opening parenthesis depends on whether there is at
  // least one; the count of slots alone would include empty ones.
  std::vector<TKDBExprToken*> written_columns;
  for (int32_t i = 0; i < ArgumentCount(columns); ++i)
    if (TKDBExprToken* column = columns->ReadArgument(i)) written_columns.push_back(column);
  if (!written_columns.empty()) {
    EmitNewLine();
    EmitText(u"(");
    for (size_t i = 0; i < written_columns.size(); ++i) {
      if (i > 0) EmitText(u", ");
      EmitExpr(written_columns[i], bdAny, true);
    }
    EmitText(u")");
  }
  // A source query takes the place of VALUES: when one is present, the rows are not looked at. It
  // is written with NoLineBreaks off, so it follows the builder's line break option.
  if (TKDBExprToken* source_query = body->ReadArgument(QuerySourceQuerySlot)) {
    EmitNewLine();
    EmitQuery(source_query, false);
    return;
  }
  EmitNewLine();
  EmitText(u"VALUES ");
  TKDBExprToken* rows = body->ReadArgument(QueryValuesSlot);
  bool first = true;
  for (int32_t i = 0; i < ArgumentCount(rows); ++i) {
    TKDBExprToken* row = rows->ReadArgument(i);
    if (row == nullptr) continue;
    if (!first) EmitText(u", ");
    // The row writes its own parentheses as a ttROWVALUE, so two rows come out as "VALUES (1, 2),
    // (3, 4)" with only the comma added here.
    EmitExpr(row, bdAny, true);
    first = false;
  }
}

void TKDBExprBuilder::ExpandUpdate(TKDBExprToken* Token) {
  TKDBExprToken* body = Argument(Token, StatementBodySlot);
  if (body == nullptr) return;
  EmitNewLine();
  EmitText(u"UPDATE ");
  EmitTokenText(StatementTable(body));
  EmitNewLine();
  EmitText(u"SET ");
  TKDBExprToken* columns = body->ReadArgument(QuerySelectSlot);
  TKDBExprToken* values = body->ReadArgument(QueryValuesSlot);
  // Columns and values are matched by position: value i is assigned to column i. The select slot
  // holds the targets here, not expressions to read.
  for (int32_t i = 0; i < ArgumentCount(columns); ++i) {
    if (i > 0) {
      EmitText(u",");
      EmitNewLine();
    }
    EmitExpr(columns->ReadArgument(i), bdAny, true);
    EmitText(u" = ");
    EmitExpr(Argument(values, i), bdOr);
  }
  // Without a query node EmitWhere does not ask FConditionsAfterWhere, so an UPDATE or DELETE
  // writes its source conditions first and then those of its WHERE clause.
  EmitWhere(nullptr, body->ReadArgument(QueryFromSlot), body->ReadArgument(QueryWhereSlot));
}

void TKDBExprBuilder::ExpandDelete(TKDBExprToken* Token) {
  TKDBExprToken* body = Argument(Token, StatementBodySlot);
  if (body == nullptr) return;
  EmitNewLine();
  EmitText(u"DELETE FROM ");
  EmitTokenText(StatementTable(body));
  EmitWhere(nullptr, body->ReadArgument(QueryFromSlot), body->ReadArgument(QueryWhereSlot));
}

}  // namespace kdb
