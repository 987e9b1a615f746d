// Parameter, variable, array, row and column values of the local evaluator. References keep only
// tokens and look their target up on every access: a prepared statement runs many times, and
// what a column or element reference stands for changes between (and during) executions.
#include "engine/exec/kdbexec_values.h"

#include "engine/exec/kdbexec_cursorvalue.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbtypefunc.h"

namespace kdb {

namespace {

// Data type, subtype, length, scale and collation of Token, in that order: each setter applies
// the type rules given what was set before it.
void TypeFromToken(TKDBValue& Value, const TKDBExprToken& Token) {
  Value.WriteDataType(Token.ReadDataType());
  Value.WriteSubType(Token.ReadSubType());
  Value.WriteLength(Token.ReadLength());
  Value.WriteScale(Token.ReadScale());
  Value.WriteCollation(Token.ReadCollation());
}

// Both parameter classes take their direction from here. An operator outside the four cases is not
// an error: the parameter is then marked ParamTypeUnknown.
int32_t ParamTypeOf(const TKDBExprToken& Token) {
  switch (Token.ReadTokenOperator()) {
    case toINPUT:
      return ParamTypeInput;
    case toOUTPUT:
      return ParamTypeOutput;
    case toINPUTOUTPUT:
      return ParamTypeInputOutput;
    case toRESULT:
      return ParamTypeResult;
    default:
      return ParamTypeUnknown;
  }
}

// The constructors of both parameter classes come through here, so routine and dynamic parameters
// get name, direction and type alike. It is a copy made at that moment: a later change to the
// token does not reach the value.
void SetUpParam(TKDBParamValue& Param, const TKDBExprToken& Token) {
  Param.WriteName(Token.ReadName());
  Param.WriteParamType(ParamTypeOf(Token));
  TypeFromToken(Param, Token);
}

// A null Value passes the cast as null, so a reference whose source has no value yet answers
// ParamTypeUnknown instead of failing.
int32_t ParamTypeOfValue(TKDBValue* Value) {
  auto* param = dynamic_cast<TKDBParamValue*>(Value);
  return param != nullptr ? param->ReadParamType() : ParamTypeUnknown;
}

// The row token of a row value of either evaluator (the base evaluator's own row value, or
// ours); null for any other value.
TKDBExprToken* RowTokenOf(TKDBValue& Value) {
  if (auto* row = dynamic_cast<TKDBRowValueValue*>(&Value)) return row->ReadToken();
  if (auto* row = dynamic_cast<TKDBRowContainedValue*>(&Value)) return row->ReadToken();
  return nullptr;
}

// Null covers two cases the callers treat alike: the row has no such argument, or the argument
// token holds no value yet. RowToken itself must not be null.
TKDBValue* ElementValue(const TKDBExprToken* RowToken, int32_t Index) {
  TKDBExprToken* element = RowToken->ReadArgument(Index);
  return element != nullptr ? element->ReadValue() : nullptr;
}

// The declared size of the array Token names: the size argument of its declaration entry (the
// entry holds the clause of names, which holds the token).
int32_t DeclaredArraySize(TKDBExprToken* Token, int32_t CharacterSet) {
  // Arguments count from 0, so this is the third argument of the declaration entry.
  constexpr int32_t ArraySizeSlot = 2;
  TKDBExprToken* names = Token->ReadUpperToken();
  TKDBExprToken* entry = names != nullptr ? names->ReadUpperToken() : nullptr;
  TKDBExprToken* size = entry != nullptr ? entry->ReadArgument(ArraySizeSlot) : nullptr;
  // A declaration without a size gives Count 0, which the constructor accepts. Each index then
  // raises IndexError until an array with a larger Count is assigned to this one.
  if (size == nullptr) return 0;
  // A value already on the size token wins. Without one, or with a null one, the token's literal
  // text is used below.
  if (size->ReadValue() != nullptr && !size->ReadValue()->ReadNull())
    return size->ReadValue()->ReadAsInteger();
  // A temporary integer value turns the text into a number. Its type is set before the text is
  // written, so that the text is converted as an integer.
  TKDBContainedValue literal(CharacterSet);
  literal.WriteDataType(DataTypeInteger);
  literal.WriteAsString(size->ReadTokenConstant());
  return literal.ReadAsInteger();
}

}  // namespace

// ---- Parameters -----------------------------------------------------------------------------

TKDBRoutineParamValue::TKDBRoutineParamValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBParamValue(CharacterSetToUse), FToken(Token) {
  SetUpParam(*this, *Token);
}

TKDBDynamicParamValue::TKDBDynamicParamValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBParamValue(CharacterSetToUse), FToken(Token) {
  SetUpParam(*this, *Token);
}

// ---- References -----------------------------------------------------------------------------

TKDBTokenReferenceValue::TKDBTokenReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                 int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBReferenceValue(CharacterSetToUse), FEvaluator(EvaluatorToUse), FToken(Token) {}

// The parameter, variable, whole-array, cursor and statement references answer GetReferencedValue
// with this. Two references with the same source token therefore reach one value, and a write
// through either is seen by both.
TKDBValue* TKDBTokenReferenceValue::SourceValue() const {
  TKDBExprToken* source = FToken->ReadSourceToken();
  return source != nullptr ? source->ReadValue() : nullptr;
}

// Unlike TypeFromToken this copies no length: a reference stores no data of its own. Collation is
// passed apart from the type because it may come from another token than the type does.
void TKDBTokenReferenceValue::TakeTypeFrom(const TKDBValue& From, int32_t Collation) {
  WriteDataType(From.ReadDataType());
  WriteSubType(From.ReadSubType());
  WriteScale(From.ReadScale());
  WriteCollation(Collation);
}

void TKDBTokenReferenceValue::TakeTypeFrom(const TKDBExprToken& From, int32_t Collation) {
  WriteDataType(From.ReadDataType());
  WriteSubType(From.ReadSubType());
  WriteScale(From.ReadScale());
  WriteCollation(Collation);
}

// The flag chooses nothing but the collation; the type comes from the source token whenever there
// is one. Without a source both come from this token. Since it reads tokens and not values, it
// also works before the source has a value.
void TKDBTokenReferenceValue::TakeTypeFromSource(bool CollationFromSource) {
  TKDBExprToken* source = FToken->ReadSourceToken();
  const TKDBExprToken& collationToken = CollationFromSource && source != nullptr ? *source : *FToken;
  if (source != nullptr)
    TakeTypeFrom(*source, collationToken.ReadCollation());
  else
    TakeTypeFrom(*FToken, collationToken.ReadCollation());
}

// The parameter's value is preferred because its type may differ from the one its token was given.
// With no value yet, the source token supplies the type, and the collation is still this token's.
void TKDBTokenReferenceValue::TakeTypeFromParam() {
  if (TKDBValue* param = SourceValue())
    TakeTypeFrom(*param, FToken->ReadCollation());
  else
    TakeTypeFromSource(false);
}

// This does not return, so callers go straight on to use the pointer they have just tested for
// null.
void TKDBTokenReferenceValue::RaiseNotSupported() const {
  RaiseStatementNotSupported(FToken);
}

TKDBRoutineParamReferenceValue::TKDBRoutineParamReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                               int32_t CharacterSetToUse,
                                                               TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token) {
  TakeTypeFromParam();
}

// The direction is asked of the current target on each call and not stored, so it follows a source
// token that is given another value.
int32_t TKDBRoutineParamReferenceValue::ReadParamType() {
  return ParamTypeOfValue(GetReferencedValue());
}

TKDBDynamicParamReferenceValue::TKDBDynamicParamReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                               int32_t CharacterSetToUse,
                                                               TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token) {
  TakeTypeFromParam();
}

int32_t TKDBDynamicParamReferenceValue::ReadParamType() {
  return ParamTypeOfValue(GetReferencedValue());
}

// The type copied by the constructor goes stale when a parameter is bound with another one. The
// reference's own collation is written back unchanged, and with no parameter value the old type
// stays.
void TKDBDynamicParamReferenceValue::UpdateTypeInformation() {
  if (TKDBValue* param = GetReferencedValue()) TakeTypeFrom(*param, ReadCollation());
}

TKDBVariableReferenceValue::TKDBVariableReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                       int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token) {
  // False: a variable reference keeps the collation of its own token and takes just the type from
  // the declaration.
  TakeTypeFromSource(false);
}

TKDBCursorReferenceValue::TKDBCursorReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                   int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token) {
  // True: unlike a variable reference, this one takes the collation from the source token as well.
  TakeTypeFromSource(true);
}

TKDBStatementReferenceValue::TKDBStatementReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                         int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token) {
  TakeTypeFromSource(true);
}

// ---- Variables ------------------------------------------------------------------------------

TKDBVariableValue::TKDBVariableValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBContainedValue(CharacterSetToUse, true), FToken(Token) {
  TypeFromToken(*this, *Token);
}

// The three overrides put the token's name into the error. An array element carries the array's
// token, so a failure in element 3 of an array A is reported as variable A, without the index.
void TKDBVariableValue::RaiseTruncationError(const KString& Text, bool IncludeValue) {
  RaiseValueError(u"variable", FToken->ReadName(), TruncationReason(Text, IncludeValue));
}

void TKDBVariableValue::RaiseOutOfRangeError(const KString& Text, bool IncludeValue) {
  RaiseValueError(u"variable", FToken->ReadName(), OutOfRangeReason(Text, IncludeValue));
}

void TKDBVariableValue::RaiseConversionError(const KString& Text, bool IncludeValue) {
  RaiseValueError(u"variable", FToken->ReadName(), ConversionReason(Text, IncludeValue));
}

// ---- Arrays ---------------------------------------------------------------------------------

TKDBArrayValues::TKDBArrayValues(int32_t CharacterSetToUse, TKDBExprToken* Token, int32_t MaximumCardinality)
    : TKDBValues(CharacterSetToUse, true), FToken(Token) {
  // Inside the constructor this virtual call runs this class's own SetCount. It sets up empty
  // positions; the element objects come later, in GetValue.
  SetCount(MaximumCardinality);
}

TKDBValue* TKDBArrayValues::CreateValue(int32_t Index) {
  (void)Index;
  // The index plays no part because all elements share the array token's type. The caller owns the
  // result until it stores it in the list.
  return new TKDBVariableValue(ReadCharacterSet(), FToken);
}

// Capacity is set before the count, so that a growing count finds its slots already reserved.
void TKDBArrayValues::SetCount(int32_t Value) {
  WriteCapacity(Value);
  TKDBValues::SetCount(Value);
}

TKDBArrayValuesValue::TKDBArrayValuesValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBContainedValue(CharacterSetToUse, true), FToken(Token) {
  TypeFromToken(*this, *Token);
  int32_t size = DeclaredArraySize(Token, CharacterSetToUse);
  // Every position of the list is made up front. A negative size would make a list of negative
  // length, and a size beyond what memory can hold would end the process: both are refused as an
  // index out of range.
  if (size < 0 || size > MaximumArrayCardinality) IndexError(size);
  FArrayValues = std::make_unique<TKDBArrayValues>(CharacterSetToUse, Token, size);
}

// Returns the element for a 1-based index, making it if it is missing. With a count of 10, index 1
// is slot 0 and index 10 is slot 9, while 0 and 11 raise.
TKDBValue* TKDBArrayValuesValue::GetValue(int32_t Index) {
  if (Index < 1 || Index > FArrayValues->ReadCount()) IndexError(Index);
  TKDBValue* element = FArrayValues->ReadItems(Index - 1);
  if (element == nullptr) {
    // Even a read creates the element, and that shows in ReadCardinality: reading element 7 of an
    // untouched array makes its cardinality 7. The local pointer owns the new element until
    // release hands it to the list.
    std::unique_ptr<TKDBValue> created(FArrayValues->CreateValue(Index - 1));
    element = created.get();
    FArrayValues->WriteItems(Index - 1, created.release());
  }
  return element;
}

// Searches down from the last position, so gaps below the highest element count too: with elements
// 2 and 5 present the answer is 5. The test is whether the element exists, so one holding a null
// value counts.
int32_t TKDBArrayValuesValue::ReadCardinality() {
  for (int32_t index = FArrayValues->ReadCount(); index > 0; --index)
    if (FArrayValues->ReadItems(index - 1) != nullptr) return index;
  return 0;
}

// The constructor calls this before FArrayValues is made, so it must use nothing but the token and
// the index.
void TKDBArrayValuesValue::IndexError(int32_t Index) {
  RaiseValueError(
      u"array", FToken->ReadName(),
      FormatText(u"The value %s is out of the range of permissible index values", {IntegerToStr(Index)}));
}

// A reference is first unwrapped to the array it names, so assigning an array and assigning a
// reference to it behave the same.
void TKDBArrayValuesValue::Assign(TKDBValue& FromValue) {
  TKDBArrayValuesValue* source = dynamic_cast<TKDBArrayValuesValue*>(&FromValue);
  if (auto* reference = dynamic_cast<TKDBArrayValuesReferenceValue*>(&FromValue))
    source = reference->ReadArray();
  // An array assigned to itself, directly or through a reference, is left as it is.
  if (source == this) return;
  if (source != nullptr) {
    int32_t count = source->FArrayValues->ReadCount();
    // The count follows the source, up or down: an array declared with 5 accepts index 10 after
    // taking one declared with 10. No limit is tested here because the source's count passed the
    // test in the constructor when it was declared.
    FArrayValues->SetCount(count);
    for (int32_t index = 1; index <= count; ++index)
      if (TKDBValue* element = source->FArrayValues->ReadItems(index - 1)) GetValue(index)->Assign(*element);
    return;
  }
  // Filling goes through GetValue, so missing elements are created: assigning 0 to an untouched
  // array of 3 leaves three elements and a cardinality of 3.
  for (int32_t index = 1; index <= FArrayValues->ReadCount(); ++index) GetValue(index)->Assign(FromValue);
}

TKDBArrayValuesReferenceValue::TKDBArrayValuesReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                             int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token) {
  TakeTypeFromSource(false);
}

TKDBArrayValuesValue* TKDBArrayValuesReferenceValue::ReadArray() {
  return dynamic_cast<TKDBArrayValuesValue*>(GetReferencedValue());
}

int32_t TKDBArrayValuesReferenceValue::ReadCardinality() {
  TKDBArrayValuesValue* array = ReadArray();
  if (array == nullptr) RaiseNotSupported();
  return array->ReadCardinality();
}

// Unlike ReadCardinality and Assign, a missing array is answered with null here and not with an
// error, so the caller must test for it.
TKDBValues* TKDBArrayValuesReferenceValue::ReadElements() {
  TKDBArrayValuesValue* array = ReadArray();
  return array != nullptr ? array->ReadElements() : nullptr;
}

void TKDBArrayValuesReferenceValue::Assign(TKDBValue& FromValue) {
  TKDBArrayValuesValue* array = ReadArray();
  if (array == nullptr) RaiseNotSupported();
  array->Assign(FromValue);
}

TKDBArrayElementReferenceValue::TKDBArrayElementReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                               int32_t CharacterSetToUse,
                                                               TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token) {
  // The subscript expression lies two levels down: argument 0 of the token is the subscript, and
  // argument 0 of that is the expression. If either is missing, construction still succeeds and
  // the error comes at the first access.
  TKDBExprToken* subscript = Token->ReadArgument(0);
  FIndexToken = subscript != nullptr ? subscript->ReadArgument(0) : nullptr;
  TakeTypeFromSource(false);
}

TKDBValue* TKDBArrayElementReferenceValue::GetReferencedValue() {
  auto* array = dynamic_cast<TKDBArrayValuesValue*>(SourceValue());
  if (array == nullptr || FIndexToken == nullptr || FEvaluator == nullptr) RaiseNotSupported();
  // One evaluation serves both the null test and the integer read. The expression may have side
  // effects or change between reads, so evaluating it twice could test one index and use another.
  TKDBValue& index = FEvaluator->EvaluateOperand(FIndexToken);
  // A null subscript names no element.
  if (index.ReadNull()) array->IndexError(0);
  return array->GetValue(index.ReadAsInteger());
}

// ---- Rows -----------------------------------------------------------------------------------

TKDBRowVariableValue::TKDBRowVariableValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBReferenceValue(CharacterSetToUse), FToken(Token) {}

TKDBRowValueValue::TKDBRowValueValue(int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBContainedValue(CharacterSetToUse), FToken(Token) {}

// An element without a value counts as null, and a row without arguments has no null.
bool TKDBRowValueValue::ReadAnyNull() {
  for (int32_t index = 0; index < FToken->ReadNumArguments(); ++index) {
    TKDBValue* element = ElementValue(FToken, index);
    if (element == nullptr || element->ReadNull()) return true;
  }
  return false;
}

void TKDBRowValueValue::Clear() {
  TKDBContainedValue::Clear();
  for (int32_t index = 0; index < FToken->ReadNumArguments(); ++index) {
    TKDBExprToken* element = FToken->ReadArgument(index);
    // Constants are skipped because nothing would supply their value again when the prepared
    // statement runs the next time.
    if (element == nullptr || element->ReadTokenType() == ttCONST) continue;
    if (TKDBValue* value = element->ReadValue()) value->Clear();
  }
}

void TKDBRowValueValue::Assign(TKDBValue& FromValue) {
  TKDBExprToken* other = RowTokenOf(FromValue);
  // A value that is not a row, or the same row again, leaves this row untouched.
  if (other == nullptr || other == FToken) return;
  // Stops at the shorter row: a row of 3 elements assigned from one of 2 takes the first two and
  // keeps its third. Elements are written in order, so if one fails to convert, those before it
  // already hold their new values.
  for (int32_t index = 0; index < FToken->ReadNumArguments() && index < other->ReadNumArguments(); ++index) {
    TKDBValue* target = ElementValue(FToken, index);
    TKDBValue* source = ElementValue(other, index);
    if (target != nullptr && source != nullptr) target->Assign(*source);
  }
}

int32_t TKDBRowValueValue::Compare(TKDBValue& ValueToCompare, int32_t PartialLength, bool CaseInsensitive,
                                   int32_t CompareCollation) {
  (void)PartialLength;
  (void)CompareCollation;
  // The caller's partial length and collation are ignored, because a row uses its own token's
  // partial length and each element's collation; the case flag is passed on.
  TKDBExprToken* other = RowTokenOf(ValueToCompare);
  int32_t count = FToken->ReadNumArguments();
  // With nothing to compare the result is -1, so such a pair does not count as equal.
  if (other == nullptr || count == 0) return -1;
  for (int32_t index = 0; index < count; ++index) {
    TKDBValue* value = ElementValue(FToken, index);
    TKDBValue* otherValue = ElementValue(other, index);
    if (value == nullptr || otherValue == nullptr) {
      // An element the other row lacks (or that has no value yet) cannot be equal.
      if (value == otherValue) continue;
      return value == nullptr ? -1 : 1;
    }
    // For (1, 5) against (1, 7) element 0 gives 0 and the loop goes on; element 1 gives a negative
    // result, which is returned. The argument token can be read here because a value was found
    // through it.
    int32_t result = value->Compare(*otherValue, FToken->ReadPartialLength(), CaseInsensitive,
                                    FToken->ReadArgument(index)->ReadCollation());
    if (result != 0) return result;
  }
  // Reached when all of this row's elements matched. Further elements of the other row are not
  // looked at, so (1, 2) against (1, 2, 3) gives 0.
  return 0;
}

// ---- Column references ------------------------------------------------------------------------

TKDBColumnReferenceValue::TKDBColumnReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                   int32_t CharacterSetToUse, TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token),
      FRowColumn(Token->ReadTokenType() == ttROWCOLUMNREF) {
  // Validation typed the column token itself after the column it resolved to.
  TakeTypeFrom(*Token, Token->ReadCollation());
}

// Outside an Assign or a hold nothing is kept and the column is resolved on each call. Inside one,
// the first resolution is stored and answers the later calls.
TKDBValue* TKDBColumnReferenceValue::GetReferencedValue() {
  if (FAssignTarget != nullptr) return FAssignTarget;
  TKDBValue* target = ResolveColumn();
  if (FAssigning) FAssignTarget = target;
  return target;
}

void TKDBColumnReferenceValue::Assign(TKDBValue& FromValue) {
  // Nothing read or written while copying moves the row the column belongs to. Resolved
  // lazily, so the source is still reached first and a failure is the one it always was.
  const bool assigning = FAssigning;
  // The earlier state is saved, not assumed idle, because an Assign can run inside a hold. If that
  // hold has already resolved its column, this Assign writes to the same one.
  TKDBValue* const target = FAssignTarget;
  FAssigning = true;
  try {
    TKDBTokenReferenceValue::Assign(FromValue);
  } catch (...) {
    // A failed copy must restore the state too. Otherwise the reference would stay fixed to this
    // row's column, and later reads would miss the source moving to another row.
    FAssigning = assigning;
    FAssignTarget = target;
    throw;
  }
  FAssigning = assigning;
  FAssignTarget = target;
}

// Order of choice: a row variable's column, then the row the context is evaluating, then the bound
// source. ThroughBoundSource repeats these tests, so a change here must be made there as well.
TKDBValue* TKDBColumnReferenceValue::ResolveColumn() {
  if (FRowColumn) return RowVariableColumn();
  // The row a filter or a computed column is evaluating, for a column that is not linked to
  // another source.
  TKDBEvaluatorContext* context = FEvaluator != nullptr ? FEvaluator->ReadContext() : nullptr;
  if (context != nullptr && context->FCurrentRowValues != nullptr && FToken->ReadTokenType() == ttCOLUMNREF)
    return context->FCurrentRowValues->GetValue(FToken->ReadPosition());
  return BoundSourceColumn();
}

TKDBValue* TKDBColumnReferenceValue::BoundSourceColumn() {
  // A column of a FROM source: the source's active row.
  TKDBExprToken* source = FToken->ReadSourceToken();
  TKDBValue* value = source != nullptr ? source->ReadValue() : nullptr;
  // The cast is repeated just when the token's value has changed. A value that is no cursor value
  // is remembered as well, with FBoundSource null. With no value at first, both pointers are
  // already null and the error below is raised.
  if (value != FBoundValue) {
    FBoundValue = value;
    FBoundSource = dynamic_cast<TKDBCursorValue*>(value);
  }
  // A source that was never opened here (no cursor value) cannot be read.
  if (FBoundSource == nullptr) RaiseNotSupported();
  return FBoundSource->GetColumnValue(FToken->ReadPosition());
}

// A target held by a running Assign or hold also answers false, since GetReferencedValue then does
// not consult the source. FBoundSource must have been bound by an earlier read, or the answer is
// false.
bool TKDBColumnReferenceValue::ThroughBoundSource() const {
  if (FRowColumn || FAssignTarget != nullptr || FBoundSource == nullptr) return false;
  TKDBEvaluatorContext* context = FEvaluator != nullptr ? FEvaluator->ReadContext() : nullptr;
  return context == nullptr || context->FCurrentRowValues == nullptr || FToken->ReadTokenType() != ttCOLUMNREF;
}

TKDBColumnReferenceValue::TResolution TKDBColumnReferenceValue::Resolve() {
  // This call comes first because it binds the source that the next line tests. It also raises the
  // usual errors for a column that cannot be reached.
  TKDBValue* value = GetReferencedValue();
  if (!ThroughBoundSource() || !FBoundSource->ReadOpened()) return {};
  // The row stamp is what tells Reaches that the source has moved to another row, since the source
  // value and the position stay the same when it does.
  return {value, FBoundValue, FToken->ReadPosition(), FBoundSource->ReadRowStamp()};
}

bool TKDBColumnReferenceValue::Reaches(const TResolution& Resolution) const {
  if (Resolution.Value == nullptr || !ThroughBoundSource()) return false;
  // The bound source is the one resolved through while the token holds that value still; its
  // active row's values stay with the row.
  TKDBExprToken* source = FToken->ReadSourceToken();
  // The order of the tests matters: the token must still hold the bound value before FBoundSource
  // is read. If the token has been given another value, the old one may be gone, and the
  // comparison by identity stops before touching it.
  return source != nullptr && source->ReadValue() == Resolution.Source && FBoundValue == Resolution.Source &&
         FToken->ReadPosition() == Resolution.Position && FBoundSource->ReadOpened() &&
         FBoundSource->ReadRowStamp() == Resolution.RowStamp;
}

TKDBValue* TKDBColumnReferenceValue::RowVariableColumn() {
  TKDBExprToken* source = FToken->ReadSourceToken();
  auto* row = source != nullptr ? dynamic_cast<TKDBRowVariableValue*>(source->ReadValue()) : nullptr;
  // Two different failures: a source that is no row variable raises the general unsupported error,
  // while a row variable without a row, such as the old row during an INSERT, raises the error
  // naming the operation.
  if (row == nullptr) RaiseNotSupported();
  if (row->ReadRowValues() == nullptr) RowReferenceError(source->ReadName());
  return row->ReadRowValues()->GetValue(FToken->ReadPosition());
}

void TKDBColumnReferenceValue::RowReferenceError(const KString& SourceName) {
  TKDBEvaluatorContext* context = FEvaluator != nullptr ? FEvaluator->ReadContext() : nullptr;
  // This word stays when there is no context or its operation is none of the three below.
  KString operation = u"All";
  if (context != nullptr) {
    switch (context->FOperationType) {
      case toInsertRow:
        operation = u"INSERT";
        break;
      case toUpdateRow:
        operation = u"UPDATE";
        break;
      case toDeleteRow:
        operation = u"DELETE";
        break;
      default:
        break;
    }
  }
  RaiseValueError(u"row", SourceName,
                  FormatText(u"The row value cannot be referenced in an %s operation", {operation}));
}

TKDBSelectColumnReferenceValue::TKDBSelectColumnReferenceValue(TKDBLocalExprEvaluator* EvaluatorToUse,
                                                               int32_t CharacterSetToUse,
                                                               TKDBExprToken* Token)
    : TKDBTokenReferenceValue(EvaluatorToUse, CharacterSetToUse, Token) {
  TakeTypeFromSource(true);
}

TKDBValue* TKDBSelectColumnReferenceValue::GetReferencedValue() {
  TKDBEvaluatorContext* context = FEvaluator != nullptr ? FEvaluator->ReadContext() : nullptr;
  TKDBExprToken* source = FToken->ReadSourceToken();
  // A result row must be under construction, or there is nothing to read. The position is the
  // source token's, not this token's: a select column at position 2 is read from value 3.
  if (context == nullptr || context->FResultRowValues == nullptr || source == nullptr) RaiseNotSupported();
  // Position 0 of a result row is its RowID.
  return context->FResultRowValues->GetValue(source->ReadPosition() + 1);
}

}  // namespace kdb
