// The evaluator's frame: the values it creates for tokens, the dispatch of EvaluateToken through
// the three handler tables, the walks of Initialize and Reset, the hooks the base leaves empty,
// and the helpers the handler files share. The handlers themselves live in kdbeval_operators,
// kdbeval_predicates, kdbeval_functions and kdbeval_conditional.
#include <array>
#include <cmath>
#include <string_view>

#include "engine/base/kdbstring.h"
#include "engine/sql/kdbeval.h"
#include "engine/sql/kdbeval_internal.h"

namespace kdb {

using namespace evaluator;

// ---- TKDBInContainedValue ---------------------------------------------------------------------

TKDBInContainedValue::TKDBInContainedValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBContainedValue(CharacterSetToUse),
      FToken(Token),
      FValues(std::make_unique<TKDBInValues>(CharacterSetToUse)) {
  // The tested operand takes one argument slot, so an IN with four arguments reserves room for
  // three values. A null token or an empty list reserves nothing.
  int32_t elements = Token != nullptr ? Token->ReadNumArguments() - 1 : 0;
  if (elements > 0) FValues->WriteCapacity(elements);
}

TKDBInContainedValue::~TKDBInContainedValue() = default;

// SortValues and FindValue both take the collation from here, so the list is searched under the
// one it was sorted by. It is the tested operand's collation, or 0 when there is no operand.
int32_t TKDBInContainedValue::ListCollation() const {
  TKDBExprToken* tested = FToken != nullptr ? FToken->ReadArgument(PredicateOperandSlot) : nullptr;
  return tested != nullptr ? tested->ReadCollation() : 0;
}

void TKDBInContainedValue::AddValue(TKDBValue* ValueToAdd) {
  FValues->Add(ValueToAdd);
}

void TKDBInContainedValue::SortValues() {
  FValues->Sort(ListCollation());
}

bool TKDBInContainedValue::FindValue(TKDBValue& Value) {
  int32_t index = 0;
  return FValues->FindValue(Value, ListCollation(), index) == 0;
}

// The three parameter vectors run in parallel by index, and ParametersChanged relies on that, so
// they are emptied together with the list.
void TKDBInContainedValue::ClearValues() {
  FValues->DeleteAll();
  FParamTokens.clear();
  FParamValues.clear();
  FParamCopies.clear();
}

// Takes a snapshot for ParametersChanged: the parameter's token, the address of its value object
// and a copy of the content. A parameter without a value still gets an entry in each vector, which
// keeps the indexes aligned.
void TKDBInContainedValue::RememberParameter(TKDBExprToken* ParamToken) {
  TKDBValue* current = ParamToken->ReadValue();
  auto copy = std::make_unique<TKDBContainedValue>(ReadCharacterSet());
  if (current != nullptr) {
    copy->WriteDataType(current->ReadDataType());
    copy->WriteSubType(current->ReadSubType());
    copy->WriteLength(current->ReadLength());
    copy->WriteScale(current->ReadScale());
    copy->WriteCollation(current->ReadCollation());
    // Switched off before Assign, so that cutting the copy to the length set above raises no
    // error.
    copy->WriteRaiseTruncationErrors(false);
    copy->Assign(*current);
  }
  FParamTokens.push_back(ParamToken);
  FParamValues.push_back(current);
  FParamCopies.push_back(std::move(copy));
}

// Compares each remembered parameter with its snapshot, cheapest test first: another value object,
// another null state, then other content. A parameter that went from 5 to 7 in the same object is
// caught by the last test. With no parameters remembered the answer is false.
bool TKDBInContainedValue::ParametersChanged() {
  for (size_t index = 0; index < FParamTokens.size(); ++index) {
    TKDBValue* current = FParamTokens[index]->ReadValue();
    if (current != FParamValues[index]) return true;
    // Both pointers are null here, so the parameter had no value then and has none now.
    if (current == nullptr) continue;
    TKDBContainedValue& copy = *FParamCopies[index];
    if (current->ReadNull() != copy.ReadNull()) return true;
    if (!current->ReadNull() && copy.Compare(*current, 0, false, 0) != 0) return true;
  }
  return false;
}

// ---- TKDBRowContainedValue --------------------------------------------------------------------

TKDBRowContainedValue::TKDBRowContainedValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBContainedValue(CharacterSetToUse), FToken(Token) {}

// A row such as (1, NULL) is not null itself, because EvaluateRowValue marks only an all-null row,
// yet it answers true here. Nested rows are searched through their own ReadAnyNull, and an element
// without a value counts as null.
bool TKDBRowContainedValue::ReadAnyNull() {
  if (ReadNull()) return true;
  for (int32_t index = 0; index < FToken->ReadNumArguments(); ++index) {
    TKDBExprToken* element = FToken->ReadArgument(index);
    TKDBValue* value = element != nullptr ? element->ReadValue() : nullptr;
    if (value == nullptr || value->ReadAnyNull()) return true;
  }
  return false;
}

// Orders rows element by element; the first difference decides. For (1, 5) against (1, 7) the
// first pair gives 0 and the second gives the answer. Each pair uses the collation of this row's
// element; CompareCollation matters only when the comparison goes to the base class.
int32_t TKDBRowContainedValue::Compare(TKDBValue& ValueToCompare, int32_t PartialLength, bool CaseInsensitive,
                                       int32_t CompareCollation) {
  auto* other = dynamic_cast<TKDBRowContainedValue*>(&ValueToCompare);
  // A row compared with something that is not a row, or with either side null as a whole, has no
  // elements to pair up and is left to the base comparison.
  if (other == nullptr || ReadNull() || other->ReadNull())
    return TKDBContainedValue::Compare(ValueToCompare, PartialLength, CaseInsensitive, CompareCollation);
  int32_t count = FToken->ReadNumArguments(), otherCount = other->FToken->ReadNumArguments();
  for (int32_t index = 0; index < count && index < otherCount; ++index) {
    TKDBExprToken* element = FToken->ReadArgument(index);
    TKDBExprToken* otherElement = other->FToken->ReadArgument(index);
    TKDBValue* value = element != nullptr ? element->ReadValue() : nullptr;
    TKDBValue* otherValue = otherElement != nullptr ? otherElement->ReadValue() : nullptr;
    // An element without a value sorts before one that has a value; two such elements are equal
    // and the walk goes on.
    if (value == nullptr || otherValue == nullptr) {
      if (value != otherValue) return value == nullptr ? -1 : 1;
      continue;
    }
    int32_t result = value->Compare(*otherValue, PartialLength, CaseInsensitive, element->ReadCollation());
    if (result != 0) return result;
  }
  // All shared positions were equal, so the shorter row comes first: (1, 2) before (1, 2, 3).
  return count < otherCount ? -1 : (count > otherCount ? 1 : 0);
}

// ---- Shared helpers ---------------------------------------------------------------------------

namespace evaluator {

// Always throws, and accepts a null token so that callers can report a missing node. An operator
// without a name is shown by its number.
void RaiseInvalidNode(const TKDBExprToken* Token, const char* Problem) {
  KString kind = Token != nullptr ? TokenTypeName(Token->ReadTokenType()) : KString(u"nil");
  KString op = Token != nullptr ? TokenOperatorName(Token->ReadTokenOperator()) : KString();
  if (op.empty() && Token != nullptr) op = IntToKStr(Token->ReadTokenOperator());
  throw EInvalidOperation(FormatText(u"The expression evaluator cannot compute the %s node %s: %s",
                                     {kind, op, FromUtf8(Problem)}));
}

// Handlers use this for their own node, whose value EvaluateNode has already ensured, and
// EvaluateOperand uses it for operands. A missing value becomes an error instead of a null
// dereference.
TKDBValue& ResultOf(TKDBExprToken* Token) {
  TKDBValue* value = Token->ReadValue();
  if (value == nullptr) RaiseInvalidNode(Token, "the node has no value");
  return *value;
}

TKDBExprToken* RequiredArgument(TKDBExprToken* Token, int32_t Index) {
  TKDBExprToken* argument = Token->ReadArgument(Index);
  if (argument == nullptr) RaiseInvalidNode(Token, "a required argument is missing");
  return argument;
}

// A null condition counts as not true. The null test comes first, so a null value is never read as
// a boolean.
bool IsTrue(TKDBValue& Value) {
  return !Value.ReadNull() && Value.ReadAsBoolean();
}

void RaiseResultOutOfRange(TKDBExprToken* Token, const KString& Text) {
  ResultOf(Token).RaiseOutOfRangeError(Text, true);
  // The value's error operations never return; this only keeps the promise if one did.
  RaiseInvalidNode(Token, "result out of range");
}

// NaN is tested before narrowing and infinity after it, because a long double that is finite can
// still exceed the range of a double. Where long double is wider, 1e400 passes the first test and
// is caught by the second.
double CheckedFloat(long double Value) {
  if (std::isnan(Value)) throw EInvalidOp(std::string_view("Invalid floating point operation"));
  auto result = static_cast<double>(Value);
  if (std::isinf(result)) throw EOverflow(std::string_view("Floating point overflow"));
  return result;
}

// Den must not be 0. For 7 / 2 the quotient is 3 and the remainder 1; twice 1 reaches 2, so the
// result is 4. For -7 / 2 they are -3 and -1, and the second test gives -4.
TKDBWideUnits RoundedDivide(TKDBWideUnits Num, TKDBWideUnits Den) {
  // Moves the sign to the numerator, since both rounding tests below assume a positive divisor.
  if (Den < 0) {
    Num = -Num;
    Den = -Den;
  }
  TKDBWideUnits quotient = Num / Den, remainder = Num % Den;
  // Halves away from zero: twice the remainder reaches the divisor.
  if (remainder * 2 >= Den) ++quotient;
  if (remainder * 2 <= -Den) --quotient;
  return quotient;
}

namespace {
// Decimal text of a 128-bit integer; with Places, the last Places digits are decimals (trailing
// zeros dropped). For range messages.
KString WideText(TKDBWideUnits Value, size_t Places) {
  bool negative = Value < 0;
  // Negated as an unsigned number, because the lowest 128-bit value has no positive counterpart in
  // the signed type.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(Value) : Value;
  std::u16string digits;
  // The body runs at least once, so 0 gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  // Zeros are trimmed only when there are decimals; otherwise 100 would shrink to 1. The padding
  // guarantees a digit before the point: with four places, 5 becomes 00005 and then 0.0005.
  if (Places > 0) {
    while (digits.size() < Places + 1) digits.insert(digits.begin(), u'0');
    digits.insert(digits.end() - static_cast<std::ptrdiff_t>(Places), u'.');
    while (digits.back() == u'0') digits.pop_back();
    // With four places 20000 becomes 2.0000, is trimmed to "2." and loses the point here.
    if (digits.back() == u'.') digits.pop_back();
  }
  return negative ? u"-" + digits : digits;
}

KString UnitsText(TKDBWideUnits Units) {
  return WideText(Units, 4);
}
}  // namespace

// Takes 128-bit units so that callers can compute without overflow; the range is tested before the
// value is narrowed to the 64 bits of a Currency. The error shows the units with four decimals,
// 12500 as 1.25.
void StoreUnits(TKDBExprToken* Token, TKDBWideUnits Units) {
  if (Units < INT64_MIN || Units > INT64_MAX) RaiseResultOutOfRange(Token, UnitsText(Units));
  ResultOf(Token).WriteAsCurrency(Currency{static_cast<int64_t>(Units)});
}

// Value arrives in 64 bits so that a result just outside the range is still exact: negating
// -2147483648 gives 2147483648, which is refused. The narrowing cast below relies on the raise not
// returning.
void StoreChecked32(TKDBValue& Result, int64_t Value) {
  if (Value < INT32_MIN || Value > INT32_MAX) Result.RaiseOutOfRangeError(WideText(Value, 0), true);
  Result.WriteAsInteger(static_cast<int32_t>(Value));
}

// The same check one size up: 128 bits in, 64 bits stored.
void StoreChecked64(TKDBValue& Result, TKDBWideUnits Value) {
  if (Value < INT64_MIN || Value > INT64_MAX) Result.RaiseOutOfRangeError(WideText(Value, 0), true);
  Result.WriteAsLargeInt(static_cast<int64_t>(Value));
}

// Integers are read as 64-bit integers and not as doubles, so a large one does not lose digits on
// the way to long double. Intervals give their plain stored count. The value's null state is not
// looked at, so callers must test it.
long double NumberOf(TKDBValue& Value) {
  switch (Value.ReadDataType()) {
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      return static_cast<long double>(Value.ReadAsLargeInt());
    case DataTypeDecimal:
      return static_cast<long double>(Value.ReadAsCurrency().Value) / Currency::Scale;
    case DataTypeYearMonthInterval:
      return Value.ReadAsYearMonthInterval();
    case DataTypeDayTimeInterval:
      return static_cast<long double>(Value.ReadAsDayTimeInterval());
    default:
      return Value.ReadAsDouble();
  }
}

// Asks the scalar functions first and the conditional ones second. When both return null the table
// entry stays empty, and Dispatch reports it if such a node is evaluated.
TKDBEvalHandler FunctionHandler(TKDBTokenOperator Operator) {
  TKDBEvalHandler handler = ScalarFunctionHandler(Operator);
  return handler != nullptr ? handler : ConditionalFunctionHandler(Operator);
}

}  // namespace evaluator

// ---- Dispatch tables --------------------------------------------------------------------------

namespace {

// Both ends belong to the range, hence the + 1. Each table is indexed by the operator minus its
// first operator, so every operator of a kind must lie between its First and Last constants.
constexpr size_t kOperatorCount = LastBinaryOperator - FirstBinaryOperator + 1;
constexpr size_t kPredicateCount = LastPredicateOperator - FirstPredicateOperator + 1;
constexpr size_t kFunctionCount = LastFunctionOperator - FirstFunctionOperator + 1;

// Kept out of line: inlined, its loop's registers were saved at every lookup of a built table.
template <size_t Count>
[[gnu::noinline]] std::array<TKDBEvalHandler, Count> BuildTable(
    TKDBTokenOperator First, TKDBEvalHandler (*Lookup)(TKDBTokenOperator)) {
  // Lookup is asked once per operator of the range; a null answer is stored as it is and marks an
  // operator without a handler.
  std::array<TKDBEvalHandler, Count> table{};
  for (size_t index = 0; index < Count; ++index)
    table[index] = Lookup(static_cast<TKDBTokenOperator>(First + index));
  return table;
}

// The tables hold plain handlers; entries that belong to a virtual operation call it on the
// evaluator they are given, so a descendant's override is what runs.
const std::array<TKDBEvalHandler, kOperatorCount>& OperatorsTable() {
  // A local static is built once, at the first call, and the language makes that safe across
  // threads. Afterwards the table is only read.
  static const auto table = BuildTable<kOperatorCount>(FirstBinaryOperator, OperatorHandler);
  return table;
}
const std::array<TKDBEvalHandler, kPredicateCount>& ExtOperatorsTable() {
  static const auto table = BuildTable<kPredicateCount>(FirstPredicateOperator, PredicateHandler);
  return table;
}
const std::array<TKDBEvalHandler, kFunctionCount>& FunctionsTable() {
  static const auto table = BuildTable<kFunctionCount>(FirstFunctionOperator, FunctionHandler);
  return table;
}

template <size_t Count>
void Dispatch(const std::array<TKDBEvalHandler, Count>& Table, TKDBTokenOperator First,
              TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The subtraction is signed, so an operator below First gives a negative index, which the range
  // test below rejects before the table is touched.
  int32_t index = static_cast<int32_t>(Token->ReadTokenOperator()) - First;
  if (index < 0 || index >= static_cast<int32_t>(Count) || Table[static_cast<size_t>(index)] == nullptr)
    RaiseInvalidNode(Token, "no handler for this operator");
  Table[static_cast<size_t>(index)](Evaluator, Token);
}

}  // namespace

// ---- TKDBExprEvaluator ------------------------------------------------------------------------

TKDBExprEvaluator::TKDBExprEvaluator(int32_t CharacterSetToUse) : FCharacterSet(CharacterSetToUse) {
  // Building the tables here makes the first evaluation pay nothing for them.
  OperatorsTable();
  ExtOperatorsTable();
  FunctionsTable();
}

// A null expression is accepted and ignored here, as in Evaluate and Reset; the walks and
// EvaluateToken dereference their token without a test.
void TKDBExprEvaluator::Initialize(TKDBExprToken* Token) {
  if (Token != nullptr) InitializeToken(Token);
}

void TKDBExprEvaluator::Evaluate(TKDBExprToken* Token) {
  if (Token != nullptr) EvaluateToken(Token);
}

void TKDBExprEvaluator::Reset(TKDBExprToken* Token) {
  if (Token != nullptr) ResetToken(Token);
}

namespace {
// A node of an operator chain that the evaluator unwinds: every binary operator except AND and
// OR (whose handler walks its own chains) evaluates its left operand first, unconditionally.
bool IsChainNode(const TKDBExprToken* Token) {
  // Accepts null, so callers can pass a left operand without checking it.
  return Token != nullptr && Token->ReadTokenType() == ttBINARY && Token->ReadTokenOperator() != toAND &&
         Token->ReadTokenOperator() != toOR;
}
}  // namespace

namespace {
// A kind of token EvaluateNode computes beyond giving it a value; every other kind (a constant, a
// reference bound by the executor) is evaluated by EnsureValue alone.
bool IsComputedKind(TKDBTokenType Kind) {
  // These kinds must match the cases of EvaluateNode. A kind added there but not here would get a
  // value from EvaluateToken and never be computed.
  switch (Kind) {
    case ttBINARY:
    case ttUNARY:
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttQUERY:
    case ttROWVALUE:
    case ttTABLEREF:
      return true;
    default:
      return false;
  }
}
}  // namespace

void TKDBExprEvaluator::EvaluateToken(TKDBExprToken* Token) {
  // A leaf that has its value has nothing left to do: EnsureValue acts only on a token without.
  if (!IsComputedKind(Token->ReadTokenType())) {
    if (Token->ReadValue() == nullptr) EnsureValue(Token);
    return;
  }
  // A chain needs two nested nodes; a single binary operator goes straight to EvaluateNode and is
  // spared the vector.
  if (IsChainNode(Token) && IsChainNode(Token->ReadLeftToken()))
    EvaluateChain(Token);
  else
    EvaluateNode(Token);
}

// Evaluates a left-nested chain bottom up in a loop, so a long a + b + c + ... does not deepen the
// call stack. For a + b + c + d the vector holds the whole sum, then a + b + c, then a + b, and is
// worked from the back.
void TKDBExprEvaluator::EvaluateChain(TKDBExprToken* Token) {
  std::vector<TKDBExprToken*> chain{Token};
  while (IsChainNode(chain.back()->ReadLeftToken())) chain.push_back(chain.back()->ReadLeftToken());
  EvaluateNode(chain.back());
  // Each handler evaluates its left operand first, and finds it evaluated already.
  struct TForget {
    // Clears the marker even when a handler throws. A stale marker would make a later
    // EvaluateOperand return that node's old result without computing it.
    TKDBExprToken*& Marker;
    ~TForget() { Marker = nullptr; }
  } forget{FEvaluatedOperand};
  // Starts at the second deepest node, as the deepest is done: with three nodes the index runs 1,
  // 0.
  for (size_t index = chain.size() - 1; index-- > 0;) {
    FEvaluatedOperand = chain[index + 1];
    EvaluateNode(chain[index]);
  }
}

// The value is created once and overwritten by later evaluations, until Reset frees it. Unary
// operators share the table of the binary ones.
void TKDBExprEvaluator::EvaluateNode(TKDBExprToken* Token) {
  if (Token->ReadValue() == nullptr) EnsureValue(Token);
  switch (Token->ReadTokenType()) {
    case ttBINARY:
    case ttUNARY:
      Dispatch(OperatorsTable(), FirstBinaryOperator, *this, Token);
      break;
    case ttEXTBINARY:
      Dispatch(ExtOperatorsTable(), FirstPredicateOperator, *this, Token);
      break;
    case ttFUNCREF:
      Dispatch(FunctionsTable(), FirstFunctionOperator, *this, Token);
      break;
    case ttQUERY:
      EvaluateQuery(Token);
      break;
    case ttROWVALUE:
      EvaluateRowValue(Token);
      break;
    case ttTABLEREF:
      EvaluateTableRef(Token);
      break;
    default:
      // Constants got their value in EnsureValue; references are bound by the executor.
      break;
  }
}

TKDBValue& TKDBExprEvaluator::EvaluateOperand(TKDBExprToken* Operand) {
  if (Operand == nullptr) RaiseInvalidNode(nullptr, "an operand is missing");
  // The marker is used up at the first match. It must be gone before the right operand is
  // evaluated, which may run a chain of its own, and a second request for the same operand
  // computes it again.
  if (Operand == FEvaluatedOperand) {
    FEvaluatedOperand = nullptr;
    return ResultOf(Operand);
  }
  EvaluateToken(Operand);
  return ResultOf(Operand);
}

std::unique_ptr<TKDBValue> TKDBExprEvaluator::CreateContainedValue(TKDBExprToken* Token) {
  std::unique_ptr<TKDBContainedValue> value;
  TKDBTokenType kind = Token->ReadTokenType();
  TKDBTokenOperator op = Token->ReadTokenOperator();
  // Only a CAST with a defined length gets the special value; with length 0 it falls through to
  // the plain one.
  if (kind == ttFUNCREF && op == toCAST && Token->ReadLength() > 0) {
    value = std::make_unique<TKDBCastContainedValue>(FCharacterSet);
  } else if (kind == ttEXTBINARY && op == toIN) {
    // The list value is used only if each item is a constant or a parameter: x IN (1, 2) gets it,
    // x IN (1, y) with a column y gets a plain value. A missing item also rules it out.
    bool listOfConstants = true;
    for (int32_t index = PredicateFirstItemSlot; index < Token->ReadNumArguments(); ++index) {
      TKDBExprToken* element = Token->ReadArgument(index);
      if (element == nullptr ||
          (element->ReadTokenType() != ttCONST && element->ReadTokenType() != ttDYNPARAMREF)) {
        listOfConstants = false;
        break;
      }
    }
    if (listOfConstants)
      value = std::make_unique<TKDBInContainedValue>(FCharacterSet, Token);
    else
      value = std::make_unique<TKDBContainedValue>(FCharacterSet);
  } else if (kind == ttROWVALUE) {
    value = std::make_unique<TKDBRowContainedValue>(FCharacterSet, Token);
  } else {
    value = std::make_unique<TKDBContainedValue>(FCharacterSet);
  }
  // Evaluator results are cut to their defined length silently.
  value->WriteRaiseTruncationErrors(false);
  return value;
}

void TKDBExprEvaluator::EnsureValue(TKDBExprToken* Token) {
  if (Token->ReadValue() != nullptr) return;
  std::unique_ptr<TKDBValue> created = CreateContainedValue(Token);
  TKDBValue* value = created.get();
  // Ownership passes to the token here; the raw pointer taken before the release serves the writes
  // below.
  Token->WriteValue(created.release());
  value->WriteDataType(Token->ReadDataType());
  value->WriteSubType(Token->ReadSubType());
  value->WriteLength(Token->ReadLength());
  value->WriteScale(Token->ReadScale());
  value->WriteCollation(Token->ReadCollation());
  // Anything but a non-null constant starts out cleared. A constant's text is written last, once
  // the type, length, scale and collation are in place.
  if (Token->ReadTokenType() != ttCONST || Token->ReadNullConstant()) {
    value->Clear();
    return;
  }
  value->WriteAsString(Token->ReadTokenConstant());
}

// Evaluates each element without stopping early, because the row's Compare and ReadAnyNull read
// the elements' values later. The row is null only if no element has a non-null value: (NULL,
// NULL) is, (1, NULL) is not.
void TKDBExprEvaluator::EvaluateRowValue(TKDBExprToken* Token) {
  bool allNull = true;
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index) {
    TKDBExprToken* element = Token->ReadArgument(index);
    if (element == nullptr) continue;
    if (!EvaluateOperand(element).ReadNull()) allNull = false;
  }
  ResultOf(Token).SetRawNull(allNull);
}

// The empty hooks leave the result as they find it, which for a new node is the cleared value from
// EnsureValue.
void TKDBExprEvaluator::EvaluateQuery(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateTableRef(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateUDF(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateCount(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateList(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateMax(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateMin(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateSum(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateSumSquare(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateInQuery(TKDBExprToken*, int32_t, TKDBExprToken*, TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateExists(TKDBExprToken*, TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateContains(TKDBExprToken*, TKDBExprToken*, TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateContainsAny(TKDBExprToken*, TKDBExprToken*, TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateErrorFunction(TKDBExprToken*) {}

// Unlike the empty hooks around it, this one stores a definite false.
void TKDBExprEvaluator::EvaluateAborted(TKDBExprToken* Token) {
  ResultOf(Token).WriteAsBoolean(false);
}

void TKDBExprEvaluator::EvaluateCursorFunction(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateStatementFunction(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateCardinality(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateCurrentComputer(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateCurrentDatabase(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateCurrentSessionID(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateCurrentUser(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateCurrentVersion(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateInTransaction(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateLastIdentity(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateLoadingUpdates(TKDBExprToken*) {}
void TKDBExprEvaluator::EvaluateOperation(TKDBExprToken*) {}

// Passes through EvaluateStatementFunction, so an override of that also serves this function.
void TKDBExprEvaluator::EvaluateStatementResult(TKDBExprToken* Token) {
  EvaluateStatementFunction(Token);
}

void TKDBExprEvaluator::PrepareToken(TKDBExprToken*) {}

namespace {
// Post-order walk (left, right, arguments in order, then the node) with an explicit stack.
template <typename Visit>
void WalkChildrenFirst(TKDBExprToken* Root, Visit visit) {
  // A node on the stack with the position of its next child, so the walk can resume there after a
  // subtree is finished.
  struct TFrame {
    TKDBExprToken* Token;
    int32_t Next;  // -2 left operand, -1 right operand, 0.. arguments
  };
  std::vector<TFrame> stack{{Root, -2}};
  while (!stack.empty()) {
    TFrame& frame = stack.back();
    TKDBExprToken* child = nullptr;
    // Next starts at -2, so both operands are tried even when the node has no arguments. Null
    // children are skipped.
    while (child == nullptr && frame.Next < frame.Token->ReadNumArguments()) {
      int32_t next = frame.Next++;
      child = next == -2   ? frame.Token->ReadLeftToken()
              : next == -1 ? frame.Token->ReadRightToken()
                           : frame.Token->ReadArgument(next);
    }
    if (child != nullptr) {
      // The push may move the stack's storage and leave frame dangling, so the loop starts over
      // and fetches it again.
      stack.push_back({child, -2});
      continue;
    }
    // Copied out first, since the pop destroys the frame.
    TKDBExprToken* done = frame.Token;
    stack.pop_back();
    visit(done);
  }
}
}  // namespace

void TKDBExprEvaluator::InitializeToken(TKDBExprToken* Token) {
  WalkChildrenFirst(Token, [this](TKDBExprToken* node) { PrepareToken(node); });
}

void TKDBExprEvaluator::ResetToken(TKDBExprToken* Token) {
  WalkChildrenFirst(Token, [this](TKDBExprToken* node) { FreeTokenValue(node); });
}

// The next evaluation finds no value and lets EnsureValue create one from the token's definition
// at that time.
void TKDBExprEvaluator::FreeTokenValue(TKDBExprToken* Token) {
  Token->WriteValue(nullptr);
}

}  // namespace kdb
