// Procedural validation: routine parameters and results, the declarations of every block
// (types, defaults, duplicate names, a procedure's result cursor), each control through the
// control rule table, the targets of ITERATE, LEAVE and RETRY, and what may be assigned to.
#include <array>
#include <vector>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validate_internal.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

namespace {

// Routine layout.
constexpr int32_t kParametersSlot = 0;
constexpr int32_t kReturnsSlot = 2;
// Written by ValidateDeclarations when it meets a cursor declared WITH RETURN. A filled slot means
// the routine already has its result cursor.
constexpr int32_t kResultCursorSlot = 3;
constexpr int32_t kExternalNameSlot = 4;
constexpr int32_t kBodySlot = 5;
// Block layout.
constexpr int32_t kDeclarationsSlot = 0;
constexpr int32_t kStatementsSlot = 1;
constexpr int32_t kReturnSlot = 2;
constexpr int32_t kHandlersSlot = 3;
// DECLARE layout.
constexpr int32_t kNamesSlot = 0;
constexpr int32_t kDeclaredTypeSlot = 1;
constexpr int32_t kArraySizeSlot = 2;
constexpr int32_t kDefaultSlot = 3;
// A cursor name: WITH RETURN marker, then its statement.
constexpr int32_t kCursorReturnSlot = 0;
constexpr int32_t kCursorStatementSlot = 1;
// FETCH orientations with a position argument.
constexpr int32_t kFetchAbsolute = 5;
constexpr int32_t kFetchRelative = 6;
// Trigger events.
constexpr int32_t kEventInsert = 1;
constexpr int32_t kEventUpdate = 2;
constexpr int32_t kEventAll = 4;
constexpr int32_t kEventLoadUpdate = 5;

bool IsLoop(const TKDBExprToken* Token) {
  if (!IsKind(Token, ttCONTROL)) return false;
  TKDBTokenOperator op = Token->ReadTokenOperator();
  return op == toLOOP || op == toREPEAT || op == toWHILE;
}

// CheckAssignmentTarget applies its trigger rules only where the token above the row declarations
// has one of these operators.
bool IsTriggerTiming(TKDBTokenOperator Operator) {
  return Operator == toAFTER || Operator == toBEFORE || Operator == toERROR || Operator == toINSTEADOF;
}

// The declared ARRAY size of an array name (from its DECLARE entry); False when unknown.
bool DeclaredArraySize(const TKDBExprToken* ArrayName, int64_t& Size) {
  // Climbs from the name to its list and on to the DECLARE entry, because the size is stored once
  // per entry: if A and B are declared together with size 10, both give 10.
  const TKDBExprToken* names = ArrayName != nullptr ? ArrayName->ReadUpperToken() : nullptr;
  const TKDBExprToken* entry = names != nullptr ? names->ReadUpperToken() : nullptr;
  return entry != nullptr && ConstantIntegerValue(entry->ReadArgument(kArraySizeSlot), Size);
}

KString DuplicateMessage(KStringView Template, const TKDBExprToken* Name) {
  return FormatText(Template, {Name->ReadName()});
}

// ---- The control table -----------------------------------------------------------------------
// Most controls differ only in which of their slots hold an expression, a list of expressions,
// a block or a list of blocks, which of those are required and what type an expression must
// have. One table says that per control; ValidateByControlRule takes each step in order
// (refuse it when required and missing, validate it, check it). The work a few controls do
// besides is a hook their rule names.

enum class TStepForm : uint8_t {
  Expression,     // validated, then checked when present
  Expressions,    // each present entry of the list validated, then checked
  Block,          // ValidateBlock
  Blocks,         // ValidateBlock on each entry of the list
  IntegerOption,  // a constant integer read when the control runs
};

struct TControlStep {
  TStepForm Form = TStepForm::Expression;
  int32_t Slot = -1;  // -1: no step
  bool Required = false;
  TValidateCheck Check = TValidateCheck::None;
};

enum class TControlHook : uint8_t {
  None,
  Assignments,    // SET: each target takes its value
  Label,          // the loop or block ITERATE, LEAVE or RETRY goes to
  FetchPosition,  // the position of an ABSOLUTE or RELATIVE fetch
  FetchTargets,   // the INTO pairs of FETCH
  InsertValues,   // the pairs of INSERT INTO CURSOR
  UpdateValues,   // the pairs of UPDATE CURSOR
  UseDatabase,
  Call,
};

// A field left out of a rule keeps its default: an unset step has slot -1 and is passed over, and
// an unset hook does nothing. A control that needs only a hook, such as SET, therefore lists no
// steps.
struct TControlRule {
  std::array<TKDBTokenOperator, 5> Operators;  // the controls the rule serves; toNONE pads
  std::array<TControlStep, 2> Steps = {};
  // Without argument 0 the control checks nothing (RAISE of the error being handled).
  bool OnlyWithFirst = false;
  // Every step is refused when missing, then every one validated, then every one checked,
  // as a function's arguments are (single expressions only).
  bool Phased = false;
  TControlHook Before = TControlHook::None;
  TControlHook After = TControlHook::None;
};

// The expression may be missing; when present it only has to be valid in itself.
constexpr TControlStep Value(int32_t Slot) {
  return {TStepForm::Expression, Slot};
}
constexpr TControlStep RequiredValue(int32_t Slot, TValidateCheck Check) {
  return {TStepForm::Expression, Slot, true, Check};
}
constexpr TControlStep BlockAt(int32_t Slot) {
  return {TStepForm::Block, Slot};
}

// Steps run in the order listed, which decides the error reported first. WHILE has its condition
// checked before its block, REPEAT its block before its condition, and IF and CASE all their
// conditions before any of their blocks.
const TControlRule ControlRules[] = {
    {.Operators = {toSET}, .After = TControlHook::Assignments},
    {{toSETCACHE}, {TControlStep{TStepForm::IntegerOption, 0, true}}},
    {{toSETLOGMSG, toSETSTATUSMSG, toLOGEVENT}, {RequiredValue(0, TValidateCheck::Text)}},
    {{toSETPROGRESS}, {RequiredValue(0, TValidateCheck::Numeric)}},
    {.Operators = {toRAISE},
     .Steps = {TControlStep{TStepForm::Expression, 0, false, TValidateCheck::Integer},
               RequiredValue(1, TValidateCheck::String)},
     .OnlyWithFirst = true,
     .Phased = true},
    {{toIF, toCASE},
     {TControlStep{TStepForm::Expressions, 0, false, TValidateCheck::BooleanOrInteger},
      TControlStep{TStepForm::Blocks, 1}}},
    {{toLOOP}, {BlockAt(0)}},
    {{toREPEAT}, {BlockAt(0), RequiredValue(1, TValidateCheck::BooleanOrInteger)}},
    {{toWHILE}, {RequiredValue(0, TValidateCheck::BooleanOrInteger), BlockAt(1)}},
    {.Operators = {toITERATE, toLEAVE, toRETRY}, .After = TControlHook::Label},
    {{toRETURN, toCLOSE, toREFRESH, toUNPREPARE, toDELETECURSOR}, {Value(0)}},
    {{toOPEN, toEXECUTE}, {Value(0), TControlStep{TStepForm::Expressions, 1}}},
    {{toEXECUTEIMMEDIATE},
     {RequiredValue(0, TValidateCheck::String), TControlStep{TStepForm::Expressions, 1}}},
    {{toPREPARE}, {Value(0), RequiredValue(1, TValidateCheck::String)}},
    {.Operators = {toFETCH},
     .Steps = {Value(1)},
     .Before = TControlHook::FetchPosition,
     .After = TControlHook::FetchTargets},
    {.Operators = {toINSERTCURSOR}, .Steps = {Value(0)}, .After = TControlHook::InsertValues},
    {.Operators = {toUPDATECURSOR}, .Steps = {Value(0)}, .After = TControlHook::UpdateValues},
    {{toSTARTTRANS}, {TControlStep{TStepForm::Expressions, 0, false, TValidateCheck::String}}},
    {.Operators = {toUSEDB}, .After = TControlHook::UseDatabase},
    {.Operators = {toCALL}, .After = TControlHook::Call},
};

// The rule of a control operator; null for the controls accepted as parsed.
const TControlRule* ControlRuleFor(TKDBTokenOperator Operator) {
  // Built on the first call and kept from then on. C++ runs this initialization once, even if
  // several threads arrive together.
  static const TRuleIndex<TControlRule, FirstControlOperator, LastControlOperator> index(ControlRules);
  return index.Find(Operator);
}

}  // namespace

// Routines and blocks.

void TKDBExprValidater::ValidateRoutine(TKDBExprToken* Routine) {
  // The parameters are typed before the body, because references in the body copy their type from
  // them and a recursive CALL is checked against them.
  if (Routine == nullptr) return;
  TKDBExprToken* parameters = Routine->ReadArgument(kParametersSlot);
  for (int32_t index = 0; index < ArgumentCount(parameters); ++index) {
    TKDBExprToken* parameter = parameters->ReadArgument(index);
    if (parameter == nullptr) continue;
    TKDBExprToken* dataType = parameter->ReadArgument(0);
    if (!IsKind(dataType, ttDATATYPE))
      RaiseExpected(dataType != nullptr ? dataType : parameter, u"data type");
    ValidateDataTypeDecl(dataType);
    parameter->AssignType(*dataType);
    // Comparing with the earlier parameters only tests each pair once and reports the later of two
    // equal names.
    for (int32_t earlier = 0; earlier < index; ++earlier) {
      const TKDBExprToken* other = parameters->ReadArgument(earlier);
      if (other != nullptr && EqualsIgnoreCase(other->ReadName(), parameter->ReadName()))
        RaiseInvalid(parameter, DuplicateMessage(u"duplicate variable declaration %s found", parameter));
    }
  }
  if (TKDBExprToken* returns = Routine->ReadArgument(kReturnsSlot)) {
    TKDBExprToken* result = returns->ReadArgument(0);
    TKDBExprToken* dataType = result != nullptr ? result->ReadArgument(0) : nullptr;
    // A missing result and a missing type both end up as a null dataType and raise here, so result
    // can be used below without a test of its own.
    if (!IsKind(dataType, ttDATATYPE)) RaiseExpected(returns, u"data type");
    ValidateDataTypeDecl(dataType);
    result->AssignType(*dataType);
  }
  // With an external name the body slot is not looked at; the parameters and the result are all
  // there is to check.
  if (Routine->ReadArgument(kExternalNameSlot) != nullptr) return;
  ValidateBlock(Routine->ReadArgument(kBodySlot));
}

// The declarations must come first, since the statements, RETURN and the handlers look names up in
// them and copy their types. A nested block comes back here through ValidateBlockEntry or a step
// of the control table, and by then the declarations of the blocks around it are typed.
void TKDBExprValidater::ValidateBlock(TKDBExprToken* Block) {
  if (Block == nullptr) return;
  ValidateDeclarations(Block);
  TKDBExprToken* statements = Block->ReadArgument(kStatementsSlot);
  for (int32_t index = 0; index < ArgumentCount(statements); ++index)
    ValidateBlockEntry(statements->ReadArgument(index));
  if (TKDBExprToken* returnControl = Block->ReadArgument(kReturnSlot)) {
    // Runs the RETURN rule, which validates the expression. CheckAssignable below depends on that,
    // as it compares the value with the declared result.
    ValidateBlockEntry(returnControl);
    // A function's result must take what RETURN gives.
    TKDBExprToken* routine = FindEnclosingRoutine(Block);
    TKDBExprToken* returns = routine != nullptr ? routine->ReadArgument(kReturnsSlot) : nullptr;
    TKDBExprToken* value = returnControl->ReadArgument(0);
    if (returns != nullptr && returns->ReadArgument(0) != nullptr && value != nullptr)
      CheckAssignable(value, returns->ReadArgument(0));
  }
  TKDBExprToken* handlers = Block->ReadArgument(kHandlersSlot);
  for (int32_t index = 0; index < ArgumentCount(handlers); ++index)
    ValidateBlockEntry(handlers->ReadArgument(index));
}

// A nested block recurses, and a control runs the method ControlEntry gives for its operator. A
// control without a method, or an entry of another kind, is accepted as parsed.
void TKDBExprValidater::ValidateBlockEntry(TKDBExprToken* Entry) {
  if (Entry == nullptr) return;
  if (Entry->ReadTokenType() == ttBLOCK) {
    ValidateBlock(Entry);
  } else if (Entry->ReadTokenType() == ttCONTROL) {
    if (TValidateMethod method = ControlEntry(Entry->ReadTokenOperator())) (this->*method)(Entry);
  }
}

// Goes over the entries twice. The first pass types variables and arrays in the order written, so
// a default can refer to a variable declared above it and find its type known. The second checks
// for duplicate names and records the routine's result cursor.
void TKDBExprValidater::ValidateDeclarations(TKDBExprToken* Block) {
  TKDBExprToken* declarations = Block->ReadArgument(kDeclarationsSlot);
  int32_t count = ArgumentCount(declarations);
  // 1. Types and defaults of variables and arrays.
  for (int32_t index = 0; index < count; ++index) {
    TKDBExprToken* entry = declarations->ReadArgument(index);
    TKDBExprToken* names = entry != nullptr ? entry->ReadArgument(kNamesSlot) : nullptr;
    TKDBExprToken* first = names != nullptr ? names->ReadArgument(0) : nullptr;
    // The first name stands for the whole entry: its kind decides how the entry is treated. Cursor
    // and statement entries have no part in this pass.
    if (!IsKind(first, ttARRAY) && !IsKind(first, ttVARIABLE)) continue;
    TKDBExprToken* dataType = entry->ReadArgument(kDeclaredTypeSlot);
    if (!IsKind(dataType, ttDATATYPE)) RaiseExpected(dataType != nullptr ? dataType : entry, u"data type");
    ValidateDataTypeDecl(dataType);
    if (IsKind(first, ttARRAY)) CheckOption(entry->ReadArgument(kArraySizeSlot), TOptionKind::Integer);
    TKDBExprToken* defaultValue = entry->ReadArgument(kDefaultSlot);
    // Validated once for the entry, then checked against each name it declares, after that name
    // has been given its type.
    ValidateToken(defaultValue);
    for (int32_t name = 0; name < names->ReadNumArguments(); ++name) {
      TKDBExprToken* declared = names->ReadArgument(name);
      if (declared == nullptr) continue;
      declared->AssignType(*dataType);
      if (defaultValue != nullptr) CheckAssignable(defaultValue, declared);
    }
  }
  // 2. Names.
  TKDBExprToken* routine = FindEnclosingRoutine(Block);
  TKDBExprToken* parameters = routine != nullptr ? routine->ReadArgument(kParametersSlot) : nullptr;
  // These lists belong to one block, so an inner block may declare a name again that an outer
  // block uses; lookups then meet the inner one first. The three kinds are kept apart, so a cursor
  // C and a variable C can stand in the same block.
  std::vector<const TKDBExprToken*> variables, cursors, statements;
  bool resultCursor = false;
  auto sameAsAny = [](const std::vector<const TKDBExprToken*>& Earlier, const TKDBExprToken* Name) {
    for (const TKDBExprToken* each : Earlier)
      if (EqualsIgnoreCase(each->ReadName(), Name->ReadName())) return true;
    return false;
  };
  for (int32_t index = 0; index < count; ++index) {
    TKDBExprToken* entry = declarations->ReadArgument(index);
    TKDBExprToken* names = entry != nullptr ? entry->ReadArgument(kNamesSlot) : nullptr;
    TKDBExprToken* first = names != nullptr ? names->ReadArgument(0) : nullptr;
    if (first == nullptr) continue;
    switch (first->ReadTokenType()) {
      case ttVARIABLE:
      case ttARRAY:
        for (int32_t name = 0; name < names->ReadNumArguments(); ++name) {
          TKDBExprToken* declared = names->ReadArgument(name);
          if (declared == nullptr) continue;
          bool duplicate = sameAsAny(variables, declared);
          // Unlike a variable of an outer block, a parameter of the routine may not be declared
          // again. Lookups of unqualified names try FindVariable before FindParameter, so a
          // variable of the same name would win over the parameter.
          for (int32_t parameter = 0; parameter < ArgumentCount(parameters) && !duplicate; ++parameter) {
            const TKDBExprToken* each = parameters->ReadArgument(parameter);
            duplicate = each != nullptr && EqualsIgnoreCase(each->ReadName(), declared->ReadName());
          }
          if (duplicate)
            RaiseInvalid(declared, DuplicateMessage(u"duplicate variable declaration %s found", declared));
          variables.push_back(declared);
        }
        break;
      case ttCURSOR: {
        if (sameAsAny(cursors, first))
          RaiseInvalid(first, DuplicateMessage(u"duplicate cursor declaration %s found", first));
        bool withReturn = first->ReadArgument(kCursorReturnSlot) != nullptr;
        // Two tests keep the result cursor single. This flag catches a second one in the same
        // block; the routine's slot, tested below, catches one recorded from another block.
        // Outside a routine only the flag applies.
        if (withReturn && resultCursor)
          RaiseInvalid(first, DuplicateMessage(u"duplicate result cursor declaration %s found", first));
        TKDBExprToken* statement = first->ReadArgument(kCursorStatementSlot);
        if (statement != nullptr) {
          if (sameAsAny(statements, statement))
            RaiseInvalid(statement, DuplicateMessage(u"duplicate statement declaration %s found", statement));
          // The cursor's statement joins the list that also takes separately declared statement
          // names, because FindStatement searches both forms under one name.
          statements.push_back(statement);
        }
        cursors.push_back(first);
        if (withReturn) {
          resultCursor = true;
          if (routine != nullptr) {
            if (routine->ReadArgument(kResultCursorSlot) != nullptr)
              RaiseInvalid(first, DuplicateMessage(u"duplicate result cursor declaration %s found", first));
            // The routine gets a reference that points at the statement, which itself stays with
            // the cursor. The unique_ptr owns the new token until release hands it over, so an
            // exception on the way does not leak it.
            auto reference = std::make_unique<TKDBExprToken>();
            reference->WriteTokenType(ttSTATEMENTREF);
            reference->WriteSourceToken(statement);
            if (statement != nullptr) reference->WriteName(statement->ReadName());
            reference->AssignPos(*first);
            // With three arguments or fewer there is no slot 3 yet, so the argument list is first
            // grown to 4.
            if (routine->ReadNumArguments() <= kResultCursorSlot)
              routine->WriteNumArguments(kResultCursorSlot + 1);
            routine->SetArgument(kResultCursorSlot, reference.release());
          }
        }
        break;
      }
      case ttSTATEMENT:
        for (int32_t name = 0; name < names->ReadNumArguments(); ++name) {
          TKDBExprToken* declared = names->ReadArgument(name);
          if (declared == nullptr) continue;
          if (sameAsAny(statements, declared))
            RaiseInvalid(declared, DuplicateMessage(u"duplicate statement declaration %s found", declared));
          statements.push_back(declared);
        }
        break;
      default:
        break;
    }
  }
}

// Walks outwards block by block and leaves the target in SourceToken. A loop is recognised through
// its body block, whose upper token it is. With a loop B inside a loop A and unlabelled bodies,
// LEAVE A passes the body of B, whose name differs, and stops at A, while LEAVE without a label
// stops at B.
void TKDBExprValidater::ResolveLabel(TKDBExprToken* Control) {
  TKDBTokenOperator op = Control->ReadTokenOperator();
  const KString& label = Control->ReadName();
  TKDBExprToken* target = nullptr;
  if (op == toRETRY) {
    // RETRY starts the outermost block again, whatever label it names.
    for (TKDBExprToken* block = FindEnclosingBlock(Control); block != nullptr;
         block = FindEnclosingBlock(block))
      target = block;
  } else {
    for (TKDBExprToken* block = FindEnclosingBlock(Control); block != nullptr && target == nullptr;
         block = FindEnclosingBlock(block)) {
      bool labelled = block->ReadTokenOperator() == toNAMED && !block->ReadName().empty();
      // True when the block itself cannot be the target: it has no label, or the control names a
      // different one. Only then is the loop above it considered, so a matching label on the block
      // goes before its loop.
      if (!labelled || (!label.empty() && !EqualsIgnoreCase(label, block->ReadName()))) {
        // A block that is not the body of a loop, such as a branch of an IF, has something else
        // above it, and the walk goes on outwards.
        TKDBExprToken* loop = block->ReadUpperToken();
        if (IsLoop(loop) && (label.empty() || EqualsIgnoreCase(loop->ReadName(), label))) target = loop;
      } else if (op == toLEAVE) {
        target = block;
      } else {
        // Only ITERATE arrives here: RETRY took the first branch and LEAVE the one above.
        RaiseInvalid(Control, u"ITERATE not allowed in non-looping statement block");
      }
    }
  }
  // RETRY ends without a target only when no block encloses it, so its message leaves out the
  // label, just as its search does.
  if (target == nullptr)
    RaiseInvalid(Control, label.empty() || op == toRETRY ? u"ITERATE or LEAVE not allowed outside of block"
                                                         : u"the referenced label does not exist");
  Control->WriteSourceToken(target);
}

// Both tokens must be validated already, because the target's kind and SourceToken, set by name
// resolution, decide the outcome. Value may be null, as for a FETCH pair without a column; then
// only the target is examined.
void TKDBExprValidater::CheckAssignmentTarget(TKDBExprToken* Target, TKDBExprToken* Value) {
  CheckTokenKind(Target, {ttPARAMREF, ttARRAYREF, ttARRAYELEMENTREF, ttVARIABLEREF, ttROWCOLUMNREF});
  const TKDBExprToken* declaration = Target->ReadSourceToken();
  if (Target->ReadTokenType() == ttPARAMREF && declaration != nullptr &&
      declaration->ReadTokenOperator() != toOUTPUT && declaration->ReadTokenOperator() != toINPUTOUTPUT)
    RaiseInvalid(Target, u"a value cannot be assigned to an INPUT parameter");
  if (Target->ReadTokenType() == ttROWCOLUMNREF && declaration != nullptr) {
    // The declaration sits in a list, and the token above that list is tested as the trigger. If
    // it has no trigger timing, the rules below do not apply.
    const TKDBExprToken* rows = declaration->ReadUpperToken();
    const TKDBExprToken* trigger = rows != nullptr ? rows->ReadUpperToken() : nullptr;
    if (trigger != nullptr && IsTriggerTiming(trigger->ReadTokenOperator())) {
      TKDBTokenOperator timing = trigger->ReadTokenOperator();
      int32_t event = trigger->ReadTokenID();
      bool before = timing == toBEFORE || timing == toERROR;
      // Timing and event must both fit. With BEFORE and event 1, a declaration with TokenID 0 is
      // refused, since it needs event 5, and one with TokenID 1 is accepted. With AFTER or
      // INSTEADOF both are refused, whatever the event.
      bool allowed = declaration->ReadTokenID() == 0
                         ? before && event == kEventLoadUpdate
                         : before && (event == kEventInsert || event == kEventUpdate || event == kEventAll ||
                                      event == kEventLoadUpdate);
      if (!allowed) RaiseInvalid(Target, u"a value cannot be assigned to this column reference");
    }
  }
  if (Value == nullptr) return;
  // A whole array can only be exchanged with a whole array. An array element has its own kind and
  // counts as a plain value on either side.
  bool targetArray = Target->ReadTokenType() == ttARRAYREF, valueArray = IsKind(Value, ttARRAYREF);
  if (targetArray && !valueArray) RaiseInvalid(Target, u"invalid array assignment");
  if (!targetArray && valueArray) RaiseInvalid(Value, u"invalid array assignment");
  int64_t targetSize = 0, valueSize = 0;
  // Refuses only when both sizes are known. A target of 5 with a value of 10 raises; a target of
  // 10 with a value of 5 passes, and so does a pair where either size cannot be read.
  if (targetArray && DeclaredArraySize(Target->ReadSourceToken(), targetSize) &&
      DeclaredArraySize(Value->ReadSourceToken(), valueSize) && targetSize < valueSize)
    RaiseInvalid(Value, u"maximum array cardinality exceeded");
}

// Controls.

void TKDBExprValidater::RegisterRuledControls() {
  // The table begins at FirstControlOperator, hence the subtraction. Operators without a rule keep
  // whatever entry they have. A new row in ControlRules is enough to have its control entered,
  // provided its operator lies within this range.
  for (int32_t op = FirstControlOperator; op <= LastControlOperator; ++op)
    if (ControlRuleFor(static_cast<TKDBTokenOperator>(op)) != nullptr)
      FControlsTable[op - FirstControlOperator] = &TKDBExprValidater::ValidateByControlRule;
}

// Runs the Before hook, the steps and then the After hook, which can rely on the steps being done.
// FETCH, for example, has its position checked first, then slot 1, then its INTO pairs.
void TKDBExprValidater::ValidateByControlRule(TKDBExprToken* Token) {
  const TControlRule* rule = ControlRuleFor(Token->ReadTokenOperator());
  if (rule == nullptr) return;
  if (rule->OnlyWithFirst && Token->ReadArgument(0) == nullptr) return;
  RunControlHook(Token, static_cast<uint8_t>(rule->Before));
  auto refuseMissing = [&](const TControlStep& Step) {
    // An integer option is left out because CheckOptionAt is given Required and deals with a
    // missing one.
    if (Step.Required && Step.Form != TStepForm::IntegerOption && Token->ReadArgument(Step.Slot) == nullptr)
      RaiseExpected(Token, u"expression");
  };
  auto check = [&](const TControlStep& Step, TKDBExprToken* Value) {
    // Lets a missing optional value pass; a missing required one has already been stopped by
    // refuseMissing.
    if (Value != nullptr) CheckArgument(Value, Step.Check);
  };
  // Validates the step; an expression is checked too unless Checked is false.
  auto validate = [&](const TControlStep& Step, bool Checked) {
    TKDBExprToken* value = Token->ReadArgument(Step.Slot);
    switch (Step.Form) {
      case TStepForm::Expression:
        ValidateToken(value);
        if (Checked) check(Step, value);
        break;
      case TStepForm::Expressions:
        for (int32_t index = 0; index < ArgumentCount(value); ++index) {
          TKDBExprToken* entry = value->ReadArgument(index);
          if (entry == nullptr) continue;
          ValidateToken(entry);
          check(Step, entry);
        }
        break;
      case TStepForm::Block:
        ValidateBlock(value);
        break;
      case TStepForm::Blocks:
        for (int32_t index = 0; index < ArgumentCount(value); ++index)
          ValidateBlock(value->ReadArgument(index));
        break;
      case TStepForm::IntegerOption:
        CheckOptionAt(Token, Step.Slot, TOptionKind::Integer, Step.Required);
        break;
    }
  };
  // RAISE is checked this way. If its second expression is missing, that is reported before the
  // first is validated; in the other branch an error inside the first would come out ahead of it.
  // The type checks wait until both expressions have been validated.
  if (rule->Phased) {
    for (const TControlStep& step : rule->Steps)
      if (step.Slot >= 0) refuseMissing(step);
    for (const TControlStep& step : rule->Steps)
      if (step.Slot >= 0) validate(step, false);
    for (const TControlStep& step : rule->Steps)
      if (step.Slot >= 0) check(step, Token->ReadArgument(step.Slot));
  } else {
    for (const TControlStep& step : rule->Steps) {
      if (step.Slot < 0) continue;
      refuseMissing(step);
      validate(step, true);
    }
  }
  RunControlHook(Token, static_cast<uint8_t>(rule->After));
}

// The hook arrives as a plain byte because TControlHook lives in this file's unnamed namespace,
// where a class declared in a header cannot name it. The cast back loses nothing, as uint8_t is
// the enum's underlying type.
void TKDBExprValidater::RunControlHook(TKDBExprToken* Token, uint8_t Hook) {
  switch (static_cast<TControlHook>(Hook)) {
    case TControlHook::None:
      break;
    case TControlHook::Assignments:
      ValidateAssignments(Token);
      break;
    case TControlHook::Label:
      ResolveLabel(Token);
      break;
    case TControlHook::FetchPosition:
      ValidateFetchPosition(Token);
      break;
    case TControlHook::FetchTargets:
      // The number is the slot holding the pairs: 2 for FETCH, whose slots 0 and 1 are taken by
      // the orientation and the step, and 1 for INSERT and UPDATE.
      ValidateColumnPairs(Token, 2, toFETCH);
      break;
    case TControlHook::InsertValues:
      ValidateColumnPairs(Token, 1, toINSERTCURSOR);
      break;
    case TControlHook::UpdateValues:
      ValidateColumnPairs(Token, 1, toUPDATECURSOR);
      break;
    case TControlHook::UseDatabase:
      FExpr->BeginUseDatabase(Token->ReadArgument(0));
      break;
    case TControlHook::Call:
      ValidateCall(Token);
      break;
  }
}

// Both sides are validated before the two checks, which need them resolved: CheckAssignable
// compares value and target, and CheckAssignmentTarget decides whether the target may be written
// at all. Assignments are finished one at a time, so the first faulty one is reported.
void TKDBExprValidater::ValidateAssignments(TKDBExprToken* Token) {
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index) {
    TKDBExprToken* assignment = Token->ReadArgument(index);
    if (assignment == nullptr) continue;
    TKDBExprToken* target = assignment->ReadLeftToken();
    TKDBExprToken* value = assignment->ReadRightToken();
    if (target == nullptr || value == nullptr) RaiseExpected(assignment, u"expression");
    ValidateToken(target);
    ValidateToken(value);
    CheckAssignable(value, target);
    CheckAssignmentTarget(target, value);
  }
}

// Only orientations 5 and 6 take a position, which must then be present and an integer. A FETCH
// with no orientation, or with another one, has nothing to check here.
void TKDBExprValidater::ValidateFetchPosition(TKDBExprToken* Token) {
  TKDBExprToken* orientation = Token->ReadArgument(0);
  if (orientation == nullptr ||
      (orientation->ReadTokenID() != kFetchAbsolute && orientation->ReadTokenID() != kFetchRelative))
    return;
  TKDBExprToken* position = orientation->ReadArgument(0);
  if (position == nullptr) RaiseExpected(orientation, u"expression");
  ValidateToken(position);
  CheckInteger(position);
}

// One walk serves three controls: the left side of a pair is the column, given as a string
// expression, and the right side is the value, or for FETCH the variable to fill.
void TKDBExprValidater::ValidateColumnPairs(TKDBExprToken* Token, int32_t Slot, TKDBTokenOperator Control) {
  TKDBExprToken* pairs = Token->ReadArgument(Slot);
  for (int32_t index = 0; index < ArgumentCount(pairs); ++index) {
    TKDBExprToken* pair = pairs->ReadArgument(index);
    if (pair == nullptr) continue;
    TKDBExprToken* column = pair->ReadLeftToken();
    TKDBExprToken* value = pair->ReadRightToken();
    // An UPDATE CURSOR pair names its column; FETCH and INSERT may leave it to the position.
    if (Control == toUPDATECURSOR && (column == nullptr || value == nullptr))
      RaiseExpected(pair, u"expression");
    if (column != nullptr) {
      ValidateToken(column);
      CheckString(column);
    }
    // Only FETCH and INSERT can arrive here without a value, as UPDATE was refused above. The
    // error points at the column if there is one, and otherwise at the pair.
    if (value == nullptr)
      RaiseInvalid(column != nullptr ? column : pair,
                   Control == toFETCH
                       ? u"the number of FETCH target variables does not match the number of columns"
                       : u"the number of INSERT values does not match the number of columns");
    ValidateToken(value);
    // In a FETCH the right side is what gets written, so it is passed as the target. With no
    // column the array checks are skipped.
    if (Control == toFETCH) CheckAssignmentTarget(value, column);
  }
}

// A CALL that names the enclosing routine is not resolved as a reference; its arguments are
// checked against that routine's own declaration, whose parameters ValidateRoutine typed before it
// entered the body. For another name the database is opened first and the reference resolved in
// it.
void TKDBExprValidater::ValidateCall(TKDBExprToken* Token) {
  TKDBExprToken* procedure = Token->ReadArgument(0);
  if (procedure == nullptr) RaiseExpected(Token, u"procedure name");
  TKDBExprToken* routine = FindEnclosingRoutine(Token);
  bool recursive = routine != nullptr && EqualsIgnoreCase(routine->ReadName(), procedure->ReadName());
  if (!recursive) {
    FExpr->OpenTokenDatabase(procedure);
    ResolveReferenceChecked(procedure, ttPROCREF, 1);
  }
  // The arguments are validated after the procedure is settled and before CheckRoutineArguments
  // compares them with its parameters.
  for (int32_t index = 0; index < procedure->ReadNumArguments(); ++index)
    ValidateToken(procedure->ReadArgument(index));
  CheckRoutineArguments(procedure, recursive ? routine : nullptr, true);
  FExpr->ProcedureFound(procedure);
}

}  // namespace kdb
