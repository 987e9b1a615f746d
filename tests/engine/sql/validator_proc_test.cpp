// Procedural validation on routine trees shaped as the parser builds them: declarations and
// their scopes, duplicate names, the result cursor, assignment targets (INPUT parameters,
// trigger rows, arrays), labels of ITERATE, LEAVE and RETRY, the controls' operand checks,
// CALL against the stored procedure's parameters, and what Unlock gives back.
#include <gtest/gtest.h>

#include <iterator>

#include "tests/engine/sql/builder_helpers.h"
#include "tests/engine/sql/validator_helpers.h"

using namespace kdb;
using namespace kdb::testing_tokens;
using namespace kdb::testing_validator;

namespace {

// Builds routine trees by hand, validates them through the fixture's CompileTree and checks the
// message or the changes made to the nodes. The small builders put children into fixed slots, with
// null for an absent part, because the validator finds them by position. A tree passes to the
// fixture, which frees it. Tests that look at nodes after validation therefore keep a fixture of
// their own alive, while those that need only the message go through Check.
TKDBExprToken* Type(int32_t DataType, int32_t SubType = 0, std::initializer_list<TKDBExprToken*> Slots = {}) {
  return DataTypeNode(u"", DataType, SubType, Slots);
}

TKDBExprToken* Int(int32_t Value) {
  return Const(IntToKStr(Value));
}

// Every name starts as a plain column reference. Validation rewrites the same node to a variable,
// parameter or array element reference once it has found the declaration, so tests can keep the
// pointer and look at it later.
TKDBExprToken* Ref(KStringView Name) {
  return Col(Name);
}

// DECLARE names type [ARRAY[size]] [DEFAULT value]; Kind is the kind of every name.
TKDBExprToken* Declare(TKDBTokenType Kind, std::initializer_list<const char16_t*> Names,
                       TKDBExprToken* DataType, TKDBExprToken* Size = nullptr,
                       TKDBExprToken* Default = nullptr) {
  // All names go into one clause and share the type, size and default that follow.
  TKDBExprToken* names = Clause(toNONE);
  for (const char16_t* name : Names) names->AddArgument(Named(Kind, name));
  // The slots are names, type, array size and default. Absent ones stay null so that the later
  // ones keep their positions.
  return Node(ttCONTROL, toDECLARE, {names, DataType, Size, Default});
}

// DECLARE name CURSOR [WITH RETURN] FOR statement.
TKDBExprToken* DeclareCursor(KStringView Name, KStringView Statement, bool WithReturn) {
  // A bare statement node in slot 0 marks WITH RETURN, null means without. Slot 1 holds the
  // cursor's statement, which also counts as declared under its own name.
  TKDBExprToken* cursor =
      Named(ttCURSOR, Name, {WithReturn ? Node(ttSTATEMENT) : nullptr, Named(ttSTATEMENT, Statement)});
  return Node(ttCONTROL, toDECLARE, {Clause(toNONE, {cursor})});
}

TKDBExprToken* BlockClause(std::initializer_list<TKDBExprToken*> Entries) {
  return Node(ttBLOCKCLAUSE, toNONE, Entries);
}

// BEGIN declarations statements [RETURN] END, named by Label when given.
TKDBExprToken* Block(std::initializer_list<TKDBExprToken*> Declarations,
                     std::initializer_list<TKDBExprToken*> Statements, TKDBExprToken* Return = nullptr,
                     KStringView Label = u"") {
  // Declarations are in slot 0, statements in slot 1 and the RETURN control in slot 2; the last
  // slot is left empty here.
  TKDBExprToken* block =
      Node(ttBLOCK, toNAMED, {BlockClause(Declarations), BlockClause(Statements), Return, nullptr});
  block->WriteName(Label);
  return block;
}

// The statement list of IF, CASE and the loops.
TKDBExprToken* List(std::initializer_list<TKDBExprToken*> Statements) {
  // The operator toNONE sets such a list apart from a real block, which has toNAMED. A LEAVE
  // inside it finds the loop around the list, not the list itself.
  return Node(ttBLOCK, toNONE, {BlockClause({}), BlockClause(Statements), nullptr, nullptr});
}

// Label serves two purposes: on a loop it is the loop's own label, on ITERATE or LEAVE it is the
// label being looked for.
TKDBExprToken* Control(TKDBTokenOperator Operator, std::initializer_list<TKDBExprToken*> Args = {},
                       KStringView Label = u"") {
  TKDBExprToken* control = Node(ttCONTROL, Operator, Args);
  control->WriteName(Label);
  return control;
}

// An assignment is a clause with the target on its left and the value on its right; SET holds a
// list of them, here with one entry.
TKDBExprToken* Set(TKDBExprToken* Target, TKDBExprToken* Value) {
  TKDBExprToken* pair = Clause(toNONE);
  pair->WriteLeftToken(Target);
  pair->WriteRightToken(Value);
  return Control(toSET, {pair});
}

TKDBExprToken* Param(KStringView Name, TKDBTokenOperator Mode, TKDBExprToken* DataType) {
  TKDBExprToken* param = Named(ttPARAM, Name, {DataType, nullptr});
  param->WriteTokenOperator(Mode);
  return param;
}

TKDBExprToken* Procedure(KStringView Name, std::initializer_list<TKDBExprToken*> Params,
                         TKDBExprToken* Body) {
  // Parameters are in slot 0 and the body in slot 5. Slot 3 starts empty and is where validation
  // puts the result when a cursor is declared WITH RETURN.
  return Named(ttPROCEDURE, Name, {Clause(toNONE, Params), nullptr, nullptr, nullptr, nullptr, Body});
}

TKDBExprToken* Function(KStringView Name, std::initializer_list<TKDBExprToken*> Params, TKDBExprToken* Result,
                        TKDBExprToken* Body) {
  // The return type travels as a parameter in toRESULT mode, inside a clause in slot 2. The body
  // stays in slot 5, as in a procedure.
  TKDBExprToken* returns = Clause(toNONE, {Param(u"Result", toRESULT, Result)});
  return Named(ttFUNCTION, Name, {Clause(toNONE, Params), nullptr, returns, nullptr, nullptr, Body});
}

TKDBExprToken* Trigger(TKDBTokenOperator Timing, int32_t Event, TKDBExprToken* Body) {
  TKDBExprToken* oldRow = Node(ttROWVARIABLE);
  TKDBExprToken* newRow = Node(ttROWVARIABLE);
  // The fixture finds a row by its id in slot 1 of the trigger, 0 for OldRow and 1 for NewRow. The
  // old row keeps the id it was created with.
  newRow->WriteTokenID(1);
  TKDBExprToken* trigger = Named(
      ttTRIGGER, u"Trg", {Clause(toNONE), Clause(toNONE, {oldRow, newRow}), nullptr, nullptr, nullptr, Body});
  // The timing is kept as the trigger's operator and the event as its id; the rule for assigning
  // to row columns depends on both.
  trigger->WriteTokenOperator(Timing);
  trigger->WriteTokenID(Event);
  return trigger;
}

// The fixture and the tree end with this call, so nodes passed in must not be read afterwards.
std::string Check(TKDBExprToken* Tree) {
  ValidatorFixture f;
  return f.CompileTree(Tree).Message;
}

// X and Y share one DECLARE, and the use of Y shows that the type reaches every name, not just the
// first. The length 8 comes from the constant in the type's own slot.
TEST(ValidatorDeclarations, TypeTheirNamesAndCheckDefaults) {
  ValidatorFixture f;
  TKDBExprToken* use = Ref(u"Y");
  ASSERT_EQ(
      f.CompileTree(Procedure(u"P", {},
                              Block({Declare(ttVARIABLE, {u"X", u"Y"}, Type(DataTypeCharacter, 0, {Int(8)}),
                                             nullptr, Const(u"ab", DataTypeCharacter))},
                                    {Set(use, Const(u"cd", DataTypeCharacter))})))
          .Message,
      "no error");
  EXPECT_EQ(use->ReadTokenType(), ttVARIABLEREF);
  EXPECT_EQ(TypeOf(use), "1 len=8");
  EXPECT_EQ(
      Check(Procedure(u"P", {},
                      Block({Declare(ttVARIABLE, {u"X"}, Type(DataTypeInteger), nullptr,
                                     Const(u"ab", DataTypeCharacter))},
                            {}))),
      "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval Hour, "
      "Interval Minute, Interval Second, or Interval MSecond expression but instead found 'ab'");
  // An array's size must be known when the routine is validated, so a name is refused there.
  EXPECT_EQ(
      Check(Procedure(u"P", {}, Block({Declare(ttARRAY, {u"X"}, Type(DataTypeInteger), Ref(u"N"))}, {}))),
      "Expected constant value expression but instead found \"N\"");
  EXPECT_EQ(Check(Procedure(u"P", {},
                            Block({Declare(ttVARIABLE, {u"X"}, Type(DataTypeCharacter, 0, {Int(0)}))}, {}))),
            "Invalid expression 0 found, an invalid length was specified");
}

// Names are compared without regard to case, and the message names the later declaration.
// Variables, arrays and parameters share one set of names.
TEST(ValidatorDeclarations, RefuseDuplicateNames) {
  // Each procedure already has the parameter Q, so declaring a variable Q in its body is a clash
  // too.
  auto duplicate = [](std::initializer_list<TKDBExprToken*> Declarations) {
    return Check(Procedure(u"P", {Param(u"Q", toINPUT, Type(DataTypeInteger))}, Block(Declarations, {})));
  };
  EXPECT_EQ(duplicate({Declare(ttVARIABLE, {u"X", u"x"}, Type(DataTypeInteger))}),
            "Invalid expression x found, duplicate variable declaration x found");
  EXPECT_EQ(duplicate({Declare(ttVARIABLE, {u"X"}, Type(DataTypeInteger)),
                       Declare(ttARRAY, {u"X"}, Type(DataTypeInteger), Int(3))}),
            "Invalid expression X [0] found, duplicate variable declaration X found");
  EXPECT_EQ(duplicate({Declare(ttVARIABLE, {u"Q"}, Type(DataTypeInteger))}),
            "Invalid expression Q found, duplicate variable declaration Q found");
  // The two statements differ, so that only the cursor name can clash.
  EXPECT_EQ(duplicate({DeclareCursor(u"C", u"S1", false), DeclareCursor(u"C", u"S2", false)}),
            "Invalid expression C found, duplicate cursor declaration C found");
  // S1 is never declared on its own before: the cursor's FOR clause brought it in. S2 is new and
  // passes, and the clash is found at the second name of the list.
  EXPECT_EQ(duplicate({DeclareCursor(u"C", u"S1", false), Declare(ttSTATEMENT, {u"S2", u"S1"}, nullptr)}),
            "Invalid expression S1 found, duplicate statement declaration S1 found");
  // Cursor and statement names all differ here; the fault is the second WITH RETURN, as a
  // procedure has one result cursor at most.
  EXPECT_EQ(duplicate({DeclareCursor(u"C1", u"S1", true), DeclareCursor(u"C2", u"S2", true)}),
            "Invalid expression C2 found, duplicate result cursor declaration C2 found");
  // The differing types do not matter, the equal names do.
  EXPECT_EQ(Check(Procedure(
                u"P", {Param(u"Q", toINPUT, Type(DataTypeInteger)), Param(u"q", toINPUT, Type(DataTypeDate))},
                Block({}, {}))),
            "Invalid expression q found, duplicate variable declaration q found");
}

TEST(ValidatorDeclarations, AResultCursorBecomesTheProceduresResult) {
  ValidatorFixture f;
  TKDBExprToken* procedure = Procedure(u"P", {}, Block({DeclareCursor(u"C", u"S", true)}, {}));
  ASSERT_EQ(f.CompileTree(procedure).Message, "no error");
  // The builder left this slot null, so whatever is found here was put in by validation.
  TKDBExprToken* result = f.Tree()->ReadArgument(3);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->ReadTokenType(), ttSTATEMENTREF);
  // The path leads from the body in slot 5 through its declaration clause, the first DECLARE and
  // its name list to the cursor.
  const TKDBExprToken* cursor =
      f.Tree()->ReadArgument(5)->ReadArgument(0)->ReadArgument(0)->ReadArgument(0)->ReadArgument(0);
  // The result refers to the very statement node of the cursor, not to a copy.
  EXPECT_EQ(result->ReadSourceToken(), cursor->ReadArgument(1));
}

TEST(ValidatorScopes, InnerDeclarationsShadowOuterOnes) {
  ValidatorFixture f;
  TKDBExprToken* inner = Ref(u"X");
  TKDBExprToken* outer = Ref(u"X");
  // The inner X is Char(5), the outer one Integer. The outer X is assigned after the inner block
  // has ended, which shows that the inner declaration goes out of scope again.
  TKDBExprToken* body = Block({Declare(ttVARIABLE, {u"X"}, Type(DataTypeInteger))},
                              {Block({Declare(ttVARIABLE, {u"X"}, Type(DataTypeCharacter, 0, {Int(5)}))},
                                     {Set(inner, Const(u"a", DataTypeCharacter))}),
                               Set(outer, Int(1))});
  ASSERT_EQ(f.CompileTree(Procedure(u"P", {}, body)).Message, "no error");
  EXPECT_EQ(TypeOf(inner), "1 len=5");
  EXPECT_EQ(TypeOf(outer), "6");
  // A variable of a later sibling block is not in scope.
  EXPECT_EQ(
      Check(Procedure(u"P", {},
                      Block({}, {Block({}, {Set(Ref(u"Z"), Int(1))}),
                                 Block({Declare(ttVARIABLE, {u"Z"}, Type(DataTypeInteger))}, {})}))),
      "Expected array variable name, array variable element name, or variable name expression but instead "
      "found \"Z\"");
}

TEST(ValidatorScopes, ParametersArrayElementsAndCursors) {
  ValidatorFixture f;
  TKDBExprToken* element = Ref(u"Arr");
  element->WriteNumArguments(2);
  // The subscript N is itself a parameter reference and has to be resolved along with the element.
  element->SetArgument(ColumnRefSubscriptSlot, Clause(toNONE, {Ref(u"N")}));
  TKDBExprToken* param = Ref(u"N");
  TKDBExprToken* body =
      Block({Declare(ttARRAY, {u"Arr"}, Type(DataTypeDate), Int(3)), DeclareCursor(u"C", u"S", false)},
            {Set(element, Const(u"2024-01-01", DataTypeDate)), Set(Ref(u"R"), param),
             Control(toOPEN, {Named(ttCURSORREF, u"C"), Clause(toNONE)})});
  // The Integer N may be assigned to the BigInt R, so the types need not be equal.
  ASSERT_EQ(f.CompileTree(Procedure(u"P",
                                    {Param(u"N", toINPUT, Type(DataTypeInteger)),
                                     Param(u"R", toOUTPUT, Type(DataTypeBigInt))},
                                    body))
                .Message,
            "no error");
  EXPECT_EQ(element->ReadTokenType(), ttARRAYELEMENTREF);
  // An element has the declared type of the array's entries, here Date.
  EXPECT_EQ(TypeOf(element), "10");
  EXPECT_EQ(param->ReadTokenType(), ttPARAMREF);
  // Nothing is declared in these two procedures. Cursors and statements are looked up among the
  // declarations and each has its own message.
  EXPECT_EQ(Check(Procedure(u"P", {}, Block({}, {Control(toCLOSE, {Named(ttCURSORREF, u"C")})}))),
            "Invalid expression C found, the referenced cursor does not exist");
  EXPECT_EQ(Check(Procedure(u"P", {},
                            Block({}, {Control(toEXECUTE, {Named(ttSTATEMENTREF, u"S"), Clause(toNONE)})}))),
            "Invalid expression S found, the referenced statement does not exist");
}

TEST(ValidatorAssignments, RespectWhatTheTargetIs) {
  // Arrays of ten and five elements, a plain variable and one parameter of each direction give
  // every case its target; only the statement changes.
  auto inProcedure = [](TKDBExprToken* Statement) {
    return Check(Procedure(
        u"P", {Param(u"I", toINPUT, Type(DataTypeInteger)), Param(u"O", toOUTPUT, Type(DataTypeInteger))},
        Block({Declare(ttARRAY, {u"Big"}, Type(DataTypeInteger), Int(10)),
               Declare(ttARRAY, {u"Small"}, Type(DataTypeInteger), Int(5)),
               Declare(ttVARIABLE, {u"V"}, Type(DataTypeInteger))},
              {Statement})));
  };
  EXPECT_EQ(inProcedure(Set(Ref(u"O"), Int(1))), "no error");
  EXPECT_EQ(inProcedure(Set(Ref(u"I"), Int(1))),
            "Invalid expression I found, a value cannot be assigned to an INPUT parameter");
  EXPECT_EQ(inProcedure(Set(Ref(u"Big"), Ref(u"Small"))), "no error");
  // The declared sizes decide: five elements fit into ten, but ten do not fit into five. The
  // message names the source, not the target.
  EXPECT_EQ(inProcedure(Set(Ref(u"Small"), Ref(u"Big"))),
            "Invalid expression Big found, maximum array cardinality exceeded");
  // A whole array can be assigned only to another array. Here and in the next check the message
  // names the array, whichever side it is on.
  EXPECT_EQ(inProcedure(Set(Ref(u"V"), Ref(u"Big"))),
            "Invalid expression Big found, invalid array assignment");
  EXPECT_EQ(inProcedure(Set(Ref(u"Big"), Int(1))), "Invalid expression Big found, invalid array assignment");
  EXPECT_EQ(
      inProcedure(Set(Int(1), Int(1))),
      "Expected parameter name, array variable name, array variable element name, variable name, or column "
      "name expression but instead found 1");
}

TEST(ValidatorAssignments, TriggerRowsMayBeSetBeforeTheChange) {
  // The same row may be allowed or refused depending on timing and event: NewRow can be set with
  // toBEFORE and event 1, but not with toAFTER and event 1 or toBEFORE and event 3.
  struct TriggerCase {
    TKDBTokenOperator Timing;
    int32_t Event;
    const char16_t* Row;
    bool Allowed;
  } cases[] = {
      {toBEFORE, 1, u"NewRow", true},     {toAFTER, 1, u"NewRow", false},  {toBEFORE, 3, u"NewRow", false},
      {toERROR, 2, u"NewRow", true},      {toBEFORE, 1, u"OldRow", false}, {toBEFORE, 5, u"OldRow", true},
      {toINSTEADOF, 4, u"NewRow", false},
  };
  for (const TriggerCase& c : cases) {
    // The fixture gives every row column the type Integer, so the value 1 fits and the outcome
    // rests on timing, event and row.
    TKDBExprToken* target = ColRef(c.Row, u"A");
    std::string message = Check(Trigger(c.Timing, c.Event, Block({}, {Set(target, Int(1))})));
    EXPECT_EQ(message, c.Allowed ? "no error"
                                 : "Invalid expression \"" + ToUtf8(c.Row) +
                                       "\".\"A\" found, a value cannot be assigned to this column reference")
        << ToUtf8(c.Row) << " " << c.Timing << " " << c.Event;
  }
  // The fixture recognises only OldRow and NewRow as qualifiers. Any other leaves the node an
  // ordinary column reference, which is not a valid target here.
  EXPECT_EQ(Check(Trigger(toBEFORE, 1, Block({}, {Set(ColRef(u"Other", u"A"), Int(1))}))),
            "Expected column name expression but instead found \"Other\".\"A\"");
}

TEST(ValidatorLabels, FindTheirTargets) {
  ValidatorFixture f;
  // Without a label, LEAVE takes the nearest loop around it, which is the inner one.
  TKDBExprToken* leave = Control(toLEAVE);
  // ITERATE stands beside the inner loop and names the outer one, while the LEAVE below names a
  // plain block, which LEAVE accepts.
  TKDBExprToken* iterate = Control(toITERATE, {}, u"Outer");
  TKDBExprToken* innerLoop = Control(toLOOP, {List({leave})});
  TKDBExprToken* outerLoop =
      Control(toWHILE, {Const(u"TRUE", DataTypeBoolean), List({innerLoop, iterate})}, u"Outer");
  TKDBExprToken* leaveBlock = Control(toLEAVE, {}, u"Named");
  TKDBExprToken* retry = Control(toRETRY);
  TKDBExprToken* body = Block({}, {outerLoop, Block({}, {leaveBlock, retry}, nullptr, u"Named")});
  ASSERT_EQ(f.CompileTree(Procedure(u"P", {}, body)).Message, "no error");
  EXPECT_EQ(leave->ReadSourceToken(), innerLoop);
  EXPECT_EQ(iterate->ReadSourceToken(), outerLoop);
  EXPECT_EQ(leaveBlock->ReadSourceToken()->ReadName(), u"Named");
  // RETRY stands in the block Named but refers to the procedure's body, so it does not simply take
  // the nearest block.
  EXPECT_EQ(retry->ReadSourceToken(), f.Tree()->ReadArgument(5));

  // ITERATE needs a loop, and the only candidate is a plain block. The two spaces in the message
  // belong there, as the text of the found expression is empty.
  EXPECT_EQ(Check(Procedure(u"P", {}, Block({}, {Block({}, {Control(toITERATE)}, nullptr, u"L")}))),
            "Invalid expression  found, ITERATE not allowed in non-looping statement block");
  EXPECT_EQ(
      Check(Procedure(u"P", {}, Block({}, {Control(toLOOP, {List({Control(toLEAVE, {}, u"Nowhere")})})}))),
      "Invalid expression  found, the referenced label does not exist");
  // The procedure's own body does not count as a block to leave, so a LEAVE placed directly in it
  // has no target.
  EXPECT_EQ(Check(Procedure(u"P", {}, Block({}, {Control(toLEAVE)}))),
            "Invalid expression  found, ITERATE or LEAVE not allowed outside of block");
}

TEST(ValidatorControls, CheckTheirOperands) {
  auto inProcedure = [](TKDBExprToken* Statement) {
    return Check(
        Procedure(u"P", {}, Block({Declare(ttVARIABLE, {u"V"}, Type(DataTypeInteger))}, {Statement})));
  };
  // Conditions and statement lists sit in two parallel clauses and match by position. The second
  // list has a null condition.
  EXPECT_EQ(inProcedure(Control(toIF, {Clause(toIFOPTION, {Const(u"x", DataTypeCharacter), nullptr}),
                                       Clause(toIFRESULT, {List({}), List({})})})),
            "Expected Boolean, SmallInt, Integer, or BigInt expression but instead found 'x'");
  // The condition is valid here, and the error comes from the assignment inside the list:
  // validation goes down into the branches.
  EXPECT_EQ(
      inProcedure(
          Control(toIF, {Clause(toIFOPTION, {Ref(u"V")}),
                         Clause(toIFRESULT, {List({Set(Ref(u"V"), Const(u"x", DataTypeCharacter))})})})),
      "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval Hour, "
      "Interval Minute, Interval Second, or Interval MSecond expression but instead found 'x'");
  EXPECT_EQ(inProcedure(Control(toSETLOGMSG, {Int(1)})),
            "Expected Char, GUID, VarChar, CLOB, or BLOB expression but instead found 1");
  EXPECT_EQ(inProcedure(Control(toSETPROGRESS, {Const(u"x", DataTypeCharacter)})),
            "Expected SmallInt, Integer, BigInt, Float, or Decimal expression but instead found 'x'");
  // V is quoted here but bare in the EXECUTE IMMEDIATE message below. The constant check meets the
  // reference before it has been resolved to a variable.
  EXPECT_EQ(inProcedure(Control(toSETCACHE, {Ref(u"V")})),
            "Expected constant value expression but instead found \"V\"");
  EXPECT_EQ(inProcedure(Control(toRAISE, {Const(u"x", DataTypeCharacter), Const(u"m", DataTypeCharacter)})),
            "Expected SmallInt, Integer, or BigInt expression but instead found 'x'");
  EXPECT_EQ(inProcedure(Control(toEXECUTEIMMEDIATE, {Ref(u"V"), Clause(toNONE)})),
            "Expected Char, GUID, or VarChar expression but instead found V");
  // REPEAT keeps its condition after the statement list, whereas WHILE has it in front.
  EXPECT_EQ(inProcedure(Control(toREPEAT, {List({}), Const(u"2024-01-01", DataTypeDate)})),
            "Expected Boolean, SmallInt, Integer, or BigInt expression but instead found DATE '2024-01-01'");
  // The pair has a column on the left but no variable on the right, which is how a missing FETCH
  // target appears.
  TKDBExprToken* pair = Clause(toNONE);
  pair->WriteLeftToken(Const(u"A", DataTypeCharacter));
  EXPECT_EQ(
      Check(Procedure(
          u"P", {},
          Block({DeclareCursor(u"C", u"S", false)},
                {Control(toFETCH, {Clause(toNONE), Named(ttCURSORREF, u"C"), Clause(toNONE, {pair})})}))),
      "Invalid expression 'A' found, the number of FETCH target variables does not match the number of "
      "columns");
}

// The shapes of the controls and procedural functions the other cases leave out, each in a
// procedure declaring the integer V, the array Arr, the cursor C and its statement S. The order
// of the steps shows where two faults meet: RAISE validates its message before it checks its
// code, PREPARE looks its statement up before it asks for the text.
TEST(ValidatorControls, FollowTheirRules) {
  // Builds the column list of a cursor INSERT or UPDATE with one entry; null on either side stands
  // for a missing column or value.
  auto pair = [](TKDBExprToken* Column, TKDBExprToken* Value) {
    TKDBExprToken* clause = Clause(toNONE);
    clause->WriteLeftToken(Column);
    clause->WriteRightToken(Value);
    return Clause(toNONE, {clause});
  };
  // The function is assigned to V so that it is validated as part of an ordinary statement.
  auto function = [](TKDBTokenOperator Operator, std::initializer_list<TKDBExprToken*> Args) {
    return Set(Ref(u"V"), Node(ttFUNCREF, Operator, Args));
  };
  struct Case {
    TKDBExprToken* Statement;
    const char* Message;
  };
  const char* text = "Expected Char, GUID, or VarChar expression but instead found 1";
  // Null arguments and missing ones are different cases: RAISE without arguments is accepted,
  // RAISE with a code and a null message is not. Messages that end in "found " have no expression
  // to show. ROWSAFFECTED accepts S although only the cursor C declares it.
  const Case cases[] = {
      {Control(toSETSTATUSMSG, {Int(1)}),
       "Expected Char, GUID, VarChar, CLOB, or BLOB expression but instead found 1"},
      {Control(toLOGEVENT), "Expected expression but instead found "},
      {Control(toRAISE, {Const(u"x", DataTypeCharacter), Ref(u"Nope")}),
       "Expected array variable name, array variable element name, or variable name expression but instead "
       "found \"Nope\""},
      {Control(toRAISE, {Int(1), nullptr}), "Expected expression but instead found "},
      {Control(toRAISE), "no error"},
      {Control(toSTARTTRANS, {Clause(toNONE, {nullptr, Int(1)})}), text},
      {Control(toWHILE, {nullptr, List({})}), "Expected expression but instead found "},
      {Control(toPREPARE, {Named(ttSTATEMENTREF, u"Nope"), nullptr}),
       "Invalid expression Nope found, the referenced statement does not exist"},
      {Control(toINSERTCURSOR, {Named(ttCURSORREF, u"C"), pair(Const(u"A", DataTypeCharacter), nullptr)}),
       "Invalid expression 'A' found, the number of INSERT values does not match the number of columns"},
      {Control(toINSERTCURSOR, {Named(ttCURSORREF, u"C"), pair(Int(1), Int(2))}), text},
      {Control(toUPDATECURSOR, {Named(ttCURSORREF, u"C"), pair(nullptr, Int(2))}),
       "Expected expression but instead found "},
      {Control(toUPDATECURSOR, {Named(ttCURSORREF, u"C"), pair(Int(1), Int(2))}), text},
      {Control(toUPDATECURSOR, {Named(ttCURSORREF, u"C"), pair(Const(u"A", DataTypeCharacter), Int(2))}),
       "no error"},
      {function(toCOLNAME, {Named(ttCURSORREF, u"C"), Const(u"x", DataTypeCharacter)}),
       "Expected SmallInt, Integer, or BigInt expression but instead found 'x'"},
      {function(toCOLNAME, {Ref(u"V"), Int(1)}), "Expected cursor name expression but instead found V"},
      {function(toCOLNAME, {Named(ttCURSORREF, u"C")}),
       "Expected expression but instead found COLUMNNAME(C)"},
      {function(toCARDINALITY, {Ref(u"V")}), "Expected array variable name expression but instead found V"},
      {function(toCARDINALITY, {Ref(u"Arr")}), "no error"},
      {function(toBOF, {Ref(u"V")}), "Expected cursor name expression but instead found V"},
      {function(toROWSAFFECTED, {Named(ttCURSORREF, u"C")}),
       "Expected statement name expression but instead found C"},
      {function(toROWSAFFECTED, {Named(ttSTATEMENTREF, u"S")}), "no error"},
  };
  // The declarations are built anew for each case, since the tree is freed with its fixture, while
  // each statement in the table is used once. The index is printed because the statements have no
  // source text to show.
  for (size_t index = 0; index < std::size(cases); ++index)
    EXPECT_EQ(Check(Procedure(u"P", {},
                              Block({Declare(ttVARIABLE, {u"V"}, Type(DataTypeInteger)),
                                     Declare(ttARRAY, {u"Arr"}, Type(DataTypeInteger), Int(3)),
                                     DeclareCursor(u"C", u"S", false)},
                                    {cases[index].Statement}))),
              cases[index].Message)
        << "case " << index;
}

TEST(ValidatorCalls, MatchTheStoredProcedure) {
  ValidatorFixture f;
  // The variable takes the value of Bump's output parameter R.
  TKDBExprToken* out = Ref(u"V");
  TKDBExprToken* call = Control(toCALL, {Named(ttPROCREF, u"Bump", {Int(1), out})});
  ASSERT_EQ(
      f.CompileTree(Procedure(u"P", {}, Block({Declare(ttVARIABLE, {u"V"}, Type(DataTypeInteger))}, {call})))
          .Message,
      "no error");
  // The notice is raised through the expression's ProcedureFound, and the fixture records names in
  // upper case.
  EXPECT_NE(std::find(f.Expr.Events.begin(), f.Expr.Events.end(), "procedure BUMP"), f.Expr.Events.end());
  // Bump has two parameters, so the third argument is the one reported.
  EXPECT_EQ(
      Check(Procedure(u"P", {},
                      Block({}, {Control(toCALL, {Named(ttPROCREF, u"Bump", {Int(1), Int(2), Int(3)})})}))),
      "Invalid expression 3 found, invalid number of parameters specified");
  // The call passes one argument where Bump has two parameters, and the error reported is about
  // the type of that argument.
  EXPECT_EQ(
      Check(Procedure(
          u"P", {},
          Block({}, {Control(toCALL, {Named(ttPROCREF, u"Bump", {Const(u"x", DataTypeCharacter)})})}))),
      "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval Hour, "
      "Interval Minute, Interval Second, or Interval MSecond expression but instead found 'x'");
  EXPECT_EQ(Check(Procedure(u"P", {}, Block({}, {Control(toCALL, {Named(ttPROCREF, u"Nope")})}))),
            "The procedure Nope does not exist");
  // A procedure calling itself is checked against its own parameters.
  EXPECT_EQ(Check(Procedure(u"Self", {Param(u"D", toINPUT, Type(DataTypeDate))},
                            Block({}, {Control(toCALL, {Named(ttPROCREF, u"Self", {Int(1)})})}))),
            "Expected NULL or Date expression but instead found 1");
}

TEST(ValidatorFunctions, ReturnValuesAndRecursion) {
  // F is not in the fixture's catalog, so the call can succeed only if it is checked against the
  // function being compiled. Its type is then F's own result type, BigInt.
  TKDBExprToken* recursive = Node(ttFUNCREF, toUDF, {Int(1)});
  recursive->WriteName(u"F");
  ValidatorFixture f;
  ASSERT_EQ(f.CompileTree(Function(u"F", {Param(u"N", toINPUT, Type(DataTypeInteger))}, Type(DataTypeBigInt),
                                   Block({}, {}, Control(toRETURN, {recursive}))))
                .Message,
            "no error");
  EXPECT_EQ(TypeOf(recursive), "7");
  // RETURN is checked like an assignment to the declared result type.
  EXPECT_EQ(Check(Function(u"F", {}, Type(DataTypeDate), Block({}, {}, Control(toRETURN, {Int(1)})))),
            "Expected NULL or Date expression but instead found 1");
  // A function that is not the one being compiled is looked up in the catalog, where Twice has a
  // single parameter.
  TKDBExprToken* stored = Node(ttFUNCREF, toUDF, {Int(1), Int(2)});
  stored->WriteName(u"Twice");
  EXPECT_EQ(Check(Function(u"G", {}, Type(DataTypeInteger), Block({}, {}, Control(toRETURN, {stored})))),
            "Invalid expression 2 found, invalid number of parameters specified");
}

TEST(ValidatorUnlock, GivesBackWhatValidationOpened) {
  ValidatorFixture f;
  TKDBExprToken* use = Control(toUSEDB, {Named(ttDATABASE, u"Other")});
  TKDBExprToken* call = Control(toCALL, {Named(ttPROCREF, u"Bump", {Int(1), Int(2)})});
  // With a database name on the reference, the fixture records an opening and marks the token as
  // open; the mark is what lets the later close be recorded.
  call->ReadArgument(0)->WriteDatabaseName(u"Db2");
  // R is an output parameter in the fixture. Turning it into an input lets the constant 2 stand as
  // its argument.
  f.Expr.Procedures["BUMP"].Params[1].Mode = toINPUT;
  ASSERT_EQ(f.CompileTree(Procedure(u"P", {}, Block({}, {use, Control(toLOOP, {List({call})})}))).Message,
            "no error");
  // Drops what validation itself recorded, so that the list below holds only what Unlock does.
  f.Expr.Events.clear();
  // Unlock works on the expression the validator is attached to, so it has to be attached again
  // first, as the fixture does after a failed validation.
  f.Validater.Initialize(&f.Expr);
  f.Validater.Unlock();
  // The order follows the statements in the body. The CALL lies inside a loop, so Unlock has to go
  // down into nested lists to reach it.
  EXPECT_EQ(f.Expr.Events, (std::vector<std::string>{"end use OTHER", "close DB2"}));
  // Unlock also detaches the validator from the expression.
  EXPECT_EQ(f.Validater.ReadExpr(), nullptr);
}

}  // namespace
