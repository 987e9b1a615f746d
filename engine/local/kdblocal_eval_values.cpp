// What the local evaluator gives a prepared tree: each token's run-time value, the preparation
// of routine calls, sub-queries and USE at Initialize, the copies of USING and CALL arguments
// into and out of parameters, the refresh of a filter's cached bitmaps, and the table of a
// column reference.
#include "engine/base/kdberror.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/sql/kdbexpr_compiled.h"

namespace kdb {

// ---- Values and preparation ------------------------------------------------------------------

void TKDBLocalExprEvaluator::EnsureValue(TKDBExprToken* Token) {
  if (Token->ReadValue() != nullptr) return;
  const int32_t kind = Token->ReadTokenType();
  const int32_t op = Token->ReadTokenOperator();
  TKDBTokenValueFactory factory = nullptr;
  if (kind == ttFUNCREF && op < TokenOperatorCount)
    factory = FTables->FunctionValues[static_cast<size_t>(op)];
  else if (kind != ttFUNCREF && kind < TokenTypeCount)
    factory = FTables->Values[static_cast<size_t>(kind)];
  std::unique_ptr<TKDBValue> value = factory != nullptr ? factory(*this, Token) : nullptr;
  if (value == nullptr) {
    TKDBExprEvaluator::EnsureValue(Token);
    return;
  }
  Token->WriteValue(value.release());
}

namespace {

void PrepareOwnValue(TKDBExprToken* Token) {
  if (auto* prepared = dynamic_cast<TKDBPreparedTokenValue*>(Token->ReadValue()))
    prepared->PrepareTokenValue(Token);
}

}  // namespace

void TKDBLocalExprEvaluator::PrepareToken(TKDBExprToken* Token) {
  switch (Token->ReadTokenType()) {
    case ttCONTROL:
      // A USE switches the current database while the tree is initialized, before anything runs.
      if (Token->ReadTokenOperator() == toUSEDB) RunStatementHandler(Token);
      break;
    case ttDYNPARAMREF:
      EnsureValue(Token);
      break;
    case ttFUNCREF:
      if (Token->ReadTokenOperator() != toUDF) break;
      EnsureValue(Token);
      PrepareOwnValue(Token);
      break;
    case ttPROCREF:
      EnsureValue(Token);
      PrepareOwnValue(Token);
      break;
    case ttQUERY: {
      TKDBExprToken* upper = Token->ReadUpperToken();
      if (upper != nullptr && upper->ReadTokenType() == ttTABLEREF) break;
      EnsureValue(Token);
      PrepareOwnValue(Token);
      break;
    }
    default:
      break;
  }
}

// ---- Parameters ------------------------------------------------------------------------------

namespace {

// The value of an argument token, bound first when it has none yet (a constant gets its literal).
TKDBValue& ArgumentValue(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Argument) {
  if (Argument->ReadValue() == nullptr) Evaluator.EnsureValue(Argument);
  return *Argument->ReadValue();
}

}  // namespace

void TKDBLocalExprEvaluator::AssignInputParams(TKDBExprToken* ParamsToken, TKDBParamValues& Params) {
  const int32_t arguments = ParamsToken != nullptr ? ParamsToken->ReadNumArguments() : 0;
  for (int32_t index = 0; index < Params.ReadCount(); ++index) {
    TKDBValue* item = Params.ReadItems(index);
    if (item == nullptr) continue;
    if (index >= arguments) {
      item->WriteNull(true);
      continue;
    }
    auto* param = dynamic_cast<TKDBParamValue*>(item);
    const int32_t direction = param != nullptr ? param->ReadParamType() : ParamTypeUnknown;
    if (direction != ParamTypeInput && direction != ParamTypeInputOutput) continue;
    TKDBExprToken* argument = ParamsToken->ReadArgument(index);
    if (argument == nullptr) {
      item->WriteNull(true);
      continue;
    }
    if (item->ReadDataType() == 0) {
      item->WriteDataType(argument->ReadDataType());
      item->WriteSubType(argument->ReadSubType());
      item->WriteLength(argument->ReadLength());
      item->WriteScale(argument->ReadScale());
      item->WriteCollation(argument->ReadCollation());
    }
    item->Assign(ArgumentValue(*this, argument));
  }
}

void TKDBLocalExprEvaluator::AssignOutputParams(TKDBExprToken* ParamsToken, TKDBParamValues& Params) {
  const int32_t arguments = ParamsToken != nullptr ? ParamsToken->ReadNumArguments() : 0;
  for (int32_t index = 0; index < Params.ReadCount() && index < arguments; ++index) {
    auto* param = dynamic_cast<TKDBParamValue*>(Params.ReadItems(index));
    if (param == nullptr) continue;
    const int32_t direction = param->ReadParamType();
    if (direction != ParamTypeOutput && direction != ParamTypeInputOutput && direction != ParamTypeResult)
      continue;
    TKDBExprToken* argument = ParamsToken->ReadArgument(index);
    if (argument == nullptr) continue;
    TKDBValue& target = ArgumentValue(*this, argument);
    if (target.ReadDataType() == 0) {
      target.WriteDataType(param->ReadDataType());
      target.WriteSubType(param->ReadSubType());
      target.WriteLength(param->ReadLength());
      target.WriteScale(param->ReadScale());
      target.WriteCollation(param->ReadCollation());
    }
    target.Assign(*param);
  }
}

void TKDBLocalExprEvaluator::EvaluateArguments(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    if (TKDBExprToken* argument = Token->ReadArgument(index)) EvaluateToken(argument);
}

// ---- Filter bitmaps --------------------------------------------------------------------------

namespace {

// Whether a value a bitmap was built for is still the same value: texts must be the same text,
// not merely equal under their own collation, since the condition may compare them under
// another (a case-blind column's value against a case-sensitive one) or as a LIKE pattern,
// where case and trailing blanks count.
bool SameValue(TKDBValue& Remembered, TKDBValue& Current) {
  if (Remembered.ReadNull() || Current.ReadNull()) return Remembered.ReadNull() && Current.ReadNull();
  if (Remembered.IsTextType() || Current.IsTextType())
    return Remembered.IsTextType() && Current.IsTextType() &&
           Remembered.ReadAsString() == Current.ReadAsString();
  return Remembered.Compare(Current, 0, false, 0) == 0;
}

// Whether Remembered was made (by ReferenceChanged) in the form of Current, a large object
// aside (its assignment shares a stream rather than copying a value).
bool SameForm(TKDBContainedValue& Remembered, TKDBValue& Current, int32_t CharacterSet) {
  return Remembered.ReadCharacterSet() == CharacterSet &&
         Remembered.ReadDataType() == Current.ReadDataType() &&
         Current.ReadDataType() != DataTypeLargeObject && Remembered.ReadSubType() == Current.ReadSubType() &&
         Remembered.ReadLength() == Current.ReadLength() && Remembered.ReadScale() == Current.ReadScale() &&
         Remembered.ReadCollation() == Current.ReadCollation();
}

}  // namespace

bool TKDBLocalExprEvaluator::ReferenceChanged(TKDBExprToken* Token, bool ForceUpdate) {
  TKDBValue* current = Token->ReadValue();
  if (current == nullptr) {
    Token->WriteBitmapValue(nullptr);
    return true;
  }
  TKDBContainedValue* remembered = Token->ReadBitmapValue();
  if (!ForceUpdate && remembered != nullptr && SameValue(*remembered, *current)) return false;
  // Changed or forced (a parameter given a new value at each execution, a filter taken over by
  // the next cursor): the copy of the last value takes the current one when made in its form,
  // as a copy made afresh would hold it.
  if (remembered != nullptr && SameForm(*remembered, *current, ReadCharacterSet())) {
    try {
      remembered->Assign(*current);
    } catch (...) {
      // Half assigned, it could pass for a value the bitmaps were built for.
      Token->WriteBitmapValue(nullptr);
      throw;
    }
    return true;
  }
  auto copy = std::make_unique<TKDBContainedValue>(ReadCharacterSet());
  copy->WriteRaiseTruncationErrors(false);
  copy->WriteDataType(current->ReadDataType());
  copy->WriteSubType(current->ReadSubType());
  copy->WriteLength(current->ReadLength());
  copy->WriteScale(current->ReadScale());
  copy->WriteCollation(current->ReadCollation());
  copy->Assign(*current);
  Token->WriteBitmapValue(copy.release());
  return true;
}

bool TKDBLocalExprEvaluator::RefreshTokenBitmaps(TKDBExprToken* Token, bool ForceUpdate) {
  bool changed = false;
  switch (Token->ReadTokenType()) {
    case ttBINARY: {
      // In the order the condition is evaluated in: a change on the left forces the right.
      const TKDBCompiledExpr* arranged = ReadArrangedBy();
      TKDBExprToken* left = arranged != nullptr ? arranged->ReadArrangedLeft(Token) : Token->ReadLeftToken();
      TKDBExprToken* right =
          arranged != nullptr ? arranged->ReadArrangedRight(Token) : Token->ReadRightToken();
      if (left != nullptr) changed = RefreshTokenBitmaps(left, ForceUpdate);
      if (right != nullptr) changed = RefreshTokenBitmaps(right, ForceUpdate || changed) || changed;
      break;
    }
    case ttUNARY:
      if (TKDBExprToken* left = Token->ReadLeftToken()) changed = RefreshTokenBitmaps(left, ForceUpdate);
      break;
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttROWVALUE:
      for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
        if (TKDBExprToken* argument = Token->ReadArgument(index))
          changed = RefreshTokenBitmaps(argument, ForceUpdate) || changed;
      break;
    case ttDYNPARAMREF:
    case ttLINKEDCOLUMNREF:
      changed = ReferenceChanged(Token, ForceUpdate);
      break;
    default:
      break;
  }
  if (ForceUpdate || changed) Token->FreeBitmap();
  return changed;
}

void TKDBLocalExprEvaluator::RefreshFilterBitmaps(TKDBExprToken* Token, bool ForceUpdate) {
  if (Token != nullptr) RefreshTokenBitmaps(Token, ForceUpdate);
}

// ---- Column tables ---------------------------------------------------------------------------

TKDBVirtualTable* TKDBLocalExprEvaluator::FindColumnTable(TKDBExprToken* ColumnToken) {
  TKDBEvaluatorContext* context = FContext.get();
  TKDBExprToken* source = ColumnToken != nullptr ? ColumnToken->ReadSourceToken() : nullptr;
  if (source == nullptr && context != nullptr && context->FCurrentTable != nullptr)
    return context->FCurrentTable;
  // A reference bound to no source outside a table's own expressions has no table to name.
  auto* database = context != nullptr
                       ? dynamic_cast<TKDBLocalDatabaseManager*>(context->FCurrentDatabaseManager)
                       : nullptr;
  if (source == nullptr || database == nullptr) RaiseStatementNotSupported(ColumnToken);
  TKDBCatalog* catalog = database->ReadCatalog();
  TKDBSchema* schema = catalog->GetTokenSchema(source, true);
  TKDBConfigObject* table = catalog->FindVirtualTable(schema, source->ReadName(), nullptr, true, true);
  auto* result = dynamic_cast<TKDBVirtualTable*>(table);
  if (result == nullptr) RaiseStatementNotSupported(ColumnToken);
  return result;
}

}  // namespace kdb
