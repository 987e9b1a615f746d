// Handlers of the predicates (ttEXTBINARY): BETWEEN, IN with its sorted list of constants, LIKE
// with an escape character, IS NULL, and the text-index CONTAINS family, which hands the search
// to the evaluator's hooks. Argument 0 is always the tested operand; every predicate is BOOLEAN.
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbeval_internal.h"

namespace kdb::evaluator {

namespace {

// Evaluates the tested operand; when it has a null part the result is null and the answer False.
bool ReadTested(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& tested = Evaluator.EvaluateOperand(RequiredArgument(Token, PredicateOperandSlot));
  if (!tested.ReadAnyNull()) return true;
  ResultOf(Token).WriteNull(true);
  return false;
}

TKDBValue& TestedOf(TKDBExprToken* Token) {
  return ResultOf(Token->ReadArgument(PredicateOperandSlot));
}

int32_t TestedCollation(TKDBExprToken* Token) {
  return Token->ReadArgument(PredicateOperandSlot)->ReadCollation();
}

// ---- BETWEEN ----------------------------------------------------------------------------------

void HandleBetween(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  if (!ReadTested(Evaluator, Token)) return;
  TKDBValue& low = Evaluator.EvaluateOperand(RequiredArgument(Token, PredicateLowSlot));
  TKDBValue& high = Evaluator.EvaluateOperand(RequiredArgument(Token, PredicateHighSlot));
  TKDBValue& result = ResultOf(Token);
  if (low.ReadAnyNull() || high.ReadAnyNull()) {
    result.WriteNull(true);
    return;
  }
  TKDBValue& tested = TestedOf(Token);
  int32_t partial = Token->ReadPartialLength(), collation = TestedCollation(Token);
  bool inside = tested.Compare(low, partial, false, collation) >= 0 &&
                tested.Compare(high, partial, false, collation) <= 0;
  result.WriteAsBoolean(Token->ReadTokenOperator() == toBETWEEN ? inside : !inside);
}

// ---- IN ---------------------------------------------------------------------------------------

bool IsSubQuery(TKDBExprToken* Token) {
  TKDBExprToken* first = Token->ReadArgument(PredicateFirstItemSlot);
  return first != nullptr && first->ReadTokenType() == ttQUERY;
}

// Builds the sorted list on first use (and again when a parameter of it changed), then searches.
bool FindInSortedList(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token, TKDBInContainedValue& List) {
  if (List.ReadNumValues() > 0) {
    for (TKDBExprToken* param : List.ReadParameterTokens()) Evaluator.EvaluateToken(param);
    if (List.ParametersChanged()) List.ClearValues();
  }
  if (List.ReadNumValues() == 0) {
    List.ClearValues();
    for (int32_t index = PredicateFirstItemSlot; index < Token->ReadNumArguments(); ++index) {
      TKDBExprToken* element = RequiredArgument(Token, index);
      TKDBValue& value = Evaluator.EvaluateOperand(element);
      if (element->ReadTokenType() == ttDYNPARAMREF) List.RememberParameter(element);
      if (!value.ReadAnyNull()) List.AddValue(&value);
    }
    List.SortValues();
  }
  return List.FindValue(TestedOf(Token));
}

// Evaluates the list elements in order and answers whether a non-null one equals the tested
// value; with StopAtMatch the scan ends at the first match. Null elements never match.
bool ScanList(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token, bool StopAtMatch, bool& AllNull) {
  TKDBValue& tested = TestedOf(Token);
  int32_t partial = Token->ReadPartialLength(), collation = TestedCollation(Token);
  bool found = false;
  AllNull = true;
  for (int32_t index = PredicateFirstItemSlot; index < Token->ReadNumArguments(); ++index) {
    TKDBValue& element = Evaluator.EvaluateOperand(RequiredArgument(Token, index));
    if (element.ReadAnyNull()) continue;
    AllNull = false;
    if (!found && tested.Compare(element, partial, false, collation) == 0) {
      found = true;
      if (StopAtMatch) break;
    }
  }
  return found;
}

// IN and NOT IN. Null elements never decide: 2 IN (1, NULL) is False, 2 NOT IN (1, NULL) True,
// and NOT IN over only null elements is False.
void HandleIn(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  if (!ReadTested(Evaluator, Token)) return;
  bool negated = Token->ReadTokenOperator() == toNOTIN;
  TKDBValue& result = ResultOf(Token);
  if (Token->ReadNumArguments() < 2) {
    result.WriteAsBoolean(negated);
    return;
  }
  if (IsSubQuery(Token)) {
    TKDBExprToken* query = Token->ReadArgument(PredicateFirstItemSlot);
    Evaluator.EvaluateToken(query);
    Evaluator.EvaluateInQuery(Token->ReadArgument(PredicateOperandSlot), Token->ReadPartialLength(), query,
                              Token);
    if (negated && !result.ReadNull()) result.WriteAsBoolean(!result.ReadAsBoolean());
    return;
  }
  auto* list = dynamic_cast<TKDBInContainedValue*>(&result);
  if (list != nullptr && !negated) {
    result.WriteAsBoolean(FindInSortedList(Evaluator, Token, *list));
    return;
  }
  // IN stops at the first match; NOT IN evaluates every element.
  bool allNull = false;
  bool found = ScanList(Evaluator, Token, !negated, allNull);
  result.WriteAsBoolean(negated ? !allNull && !found : found);
}

// ---- LIKE -------------------------------------------------------------------------------------

// A value's text for a row-by-row test: a character value's text lands in a buffer kept from
// row to row instead of a new string each time; any other type gives its text form. A buffer
// that grew past a long text lets it go at the next read.
struct TTextBuffer {
  static constexpr size_t KeptCapacity = 4096;
  KString Text;
  KStringView Read(TKDBValue& Value) {
    if (Text.capacity() > KeptCapacity) KString().swap(Text);
    if (Value.ReadDataType() == DataTypeCharacter)
      Value.GetRawString(Text);
    else
      Text = Value.ReadAsString();
    return Text;
  }
};

void HandleLike(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& result = ResultOf(Token);
  TKDBValue& tested = Evaluator.EvaluateOperand(RequiredArgument(Token, PredicateOperandSlot));
  if (tested.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  TKDBValue& pattern = Evaluator.EvaluateOperand(RequiredArgument(Token, PredicatePatternSlot));
  char16_t escape = 0;
  if (Token->ReadNumArguments() > PredicateEscapeSlot) {
    TKDBValue& escapeValue = Evaluator.EvaluateOperand(RequiredArgument(Token, PredicateEscapeSlot));
    // Only the first character counts; an empty or null escape text means none.
    KString escapeText = escapeValue.ReadNull() ? KString() : escapeValue.ReadAsString();
    if (!escapeText.empty()) escape = escapeText.front();
  }
  if (pattern.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  // The pattern is compiled once and kept with the node while it stays the same. Every operand
  // is evaluated by now: nothing below evaluates again, so the buffers stay this call's.
  thread_local TTextBuffer patternText, testedText;
  const int32_t collation = TestedCollation(Token);
  TKDBPatternMatcher& matcher = Token->EnsurePatternMatcher();
  if (!matcher.CompiledFor(collation, patternText.Read(pattern), escape, u'_', u'%'))
    matcher.Compile(collation, patternText.Text, escape, u'_', u'%');
  bool matches = matcher.Matches(testedText.Read(tested));
  result.WriteAsBoolean(Token->ReadTokenOperator() == toLIKE ? matches : !matches);
}

// ---- IS NULL ----------------------------------------------------------------------------------

void HandleIsNull(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& tested = Evaluator.EvaluateOperand(RequiredArgument(Token, PredicateOperandSlot));
  if (TKDBExprToken* nullConstant = Token->ReadArgument(PredicateNullSlot))
    Evaluator.EvaluateToken(nullConstant);
  // A row value is null only when all its elements are, and not null only when none is.
  ResultOf(Token).WriteAsBoolean(Token->ReadTokenOperator() == toISNULL ? tested.ReadNull()
                                                                        : !tested.ReadAnyNull());
}

// ---- CONTAINS ---------------------------------------------------------------------------------

void HandleContains(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& result = ResultOf(Token);
  TKDBExprToken* column = RequiredArgument(Token, PredicateOperandSlot);
  const TKDBTokenOperator op = Token->ReadTokenOperator();
  const bool negated = op == toNOTCONTAINS || op == toNOTCONTAINSANY;
  if (Evaluator.EvaluateOperand(column).ReadNull()) {
    // A NULL text holds no word: the negated forms hold, as they do for the rows a text index
    // search leaves out, so one row tested alone agrees with the index.
    if (negated)
      result.WriteAsBoolean(true);
    else
      result.WriteNull(true);
    return;
  }
  TKDBExprToken* search = RequiredArgument(Token, PredicateSearchSlot);
  Evaluator.EvaluateToken(search);
  if (op == toCONTAINS || op == toNOTCONTAINS)
    Evaluator.EvaluateContains(column, search, Token);
  else
    Evaluator.EvaluateContainsAny(column, search, Token);
  if (negated && !result.ReadNull()) result.WriteAsBoolean(!result.ReadAsBoolean());
}

}  // namespace

TKDBEvalHandler PredicateHandler(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toBETWEEN:
    case toNOTBETWEEN:
      return HandleBetween;
    case toCONTAINS:
    case toCONTAINSANY:
    case toNOTCONTAINS:
    case toNOTCONTAINSANY:
      return HandleContains;
    case toIN:
    case toNOTIN:
      return HandleIn;
    case toISNOTNULL:
    case toISNULL:
      return HandleIsNull;
    case toLIKE:
    case toNOTLIKE:
      return HandleLike;
    default:
      return nullptr;
  }
}

}  // namespace kdb::evaluator
