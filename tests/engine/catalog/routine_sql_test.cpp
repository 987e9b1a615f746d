// Routine SQL text: CREATE text rebuilt from the parsed statement parses again into an equal
// routine; bodies compare from BEGIN on without regard to case; ALTER and DROP texts.
#include "tests/engine/catalog/routine_fixture.h"

namespace kdb::testing {
namespace {

class RoutineSql : public RoutineFixture {};

// Each statement goes through the parser twice: the text written from the first routine is itself
// parsed, and the second routine must write that same text again. A quoting or ordering slip that
// the parser happens to tolerate is still caught, because the first text is also compared with a
// literal.
TEST_F(RoutineSql, CreateTextRoundTripsThroughTheParser) {
  struct Case {
    KStringView Statement;
    std::string Expected;
  };
  // The expected texts show what the writer fills in: quotes round every name, IN where the
  // statement gave no mode, empty parentheses for no parameters, and VERSION 1.00 although no
  // statement gives a version. A quote inside a name stays doubled, and the body comes back as it
  // was typed.
  const Case cases[] = {
      {u"CREATE PROCEDURE Tally BEGIN END", "CREATE PROCEDURE \"Tally\" ()\r\nBEGIN END\r\nVERSION 1.00"},
      {u"CREATE FUNCTION \"Add\" (IN A INTEGER, B DECIMAL(19,2) DESCRIPTION 'second') RETURNS INTEGER "
       u"BEGIN RETURN 1; END DESCRIPTION 'sum'",
       "CREATE FUNCTION \"Add\" (IN \"A\" INTEGER, IN \"B\" DECIMAL(19,2) DESCRIPTION 'second')\r\n"
       "RETURNS INTEGER\r\nBEGIN RETURN 1; END\r\nDESCRIPTION 'sum'\r\nVERSION 1.00"},
      {u"CREATE PROCEDURE \"Say \"\"Hi\"\"\" (OUT Msg VARCHAR(20) COLLATE UNI, INOUT N INTEGER) BEGIN SET N "
       u"= N + 1; END",
       "CREATE PROCEDURE \"Say \"\"Hi\"\"\" (OUT \"Msg\" VARCHAR(20) COLLATE \"UNI\", INOUT \"N\" "
       "INTEGER)\r\n"
       "BEGIN SET N = N + 1; END\r\nVERSION 1.00"},
  };
  for (const Case& test : cases) {
    std::unique_ptr<TKDBRoutine> routine = FromStatement(test.Statement);
    const KString created = routine->GetCreateSQL(false, false, false);
    EXPECT_EQ(ToUtf8(created), test.Expected);
    std::unique_ptr<TKDBRoutine> again = FromStatement(created);
    // Text equality alone would miss a property that the writer leaves out, so the two routines
    // are compared as objects as well.
    EXPECT_TRUE(routine->Compare(again.get(), false)) << ToUtf8(created);
    EXPECT_EQ(again->GetCreateSQL(false, false, false), created);
  }
}

TEST_F(RoutineSql, BuildersReadModesTypesAndResult) {
  std::unique_ptr<TKDBRoutine> function = FromStatement(
      u"CREATE FUNCTION F (A VARCHAR(10), OUT B INTEGER, INOUT C DATE) RETURNS DECIMAL(19,3) "
      u"BEGIN RETURN 1; END");
  // This pointer and the one to the result are borrowed from the function and read again after the
  // rebuild below, so the test also relies on both objects staying in place while their contents
  // change.
  TKDBRoutineParams* params = function->ReadParams();
  ASSERT_EQ(params->ReadCount(), 3);
  EXPECT_EQ(params->GetParam(0)->ReadParamType(), rpInput);
  EXPECT_EQ(params->GetParam(0)->ReadDataType(), DataTypeCharacter);
  EXPECT_EQ(params->GetParam(0)->ReadLength(), 10);
  EXPECT_EQ(params->GetParam(0)->ReadSize(), 10 * 2 + 4) << "Unicode characters and a 4-byte length prefix";
  EXPECT_EQ(params->GetParam(1)->ReadParamType(), rpOutput);
  EXPECT_EQ(params->GetParam(2)->ReadParamType(), rpInputOutput);
  // An INOUT parameter counts on both sides: A and C make two inputs, B and C two outputs,
  // although the list holds only three parameters.
  EXPECT_EQ(function->ReadNumInputParams(), 2);
  EXPECT_EQ(function->ReadNumOutputParams(), 2);
  // The result is kept apart from the parameter list, which is why the count above is 3 and not 4.
  // It carries the fixed name Result, as the statement gives it none.
  TKDBRoutineParam* result = function->ReadResultParam();
  EXPECT_EQ(result->ReadParamType(), rpResult);
  EXPECT_EQ(result->ReadName(), u"Result");
  EXPECT_EQ(result->ReadDataType(), DataTypeDecimal);
  EXPECT_EQ(result->ReadScale(), 3);
  EXPECT_EQ(function->ReadResultType().DataType, DataTypeDecimal);
  // The catalog form uses the same zero-based index as the list, but its own mode constants: index
  // 1 is B, with toOUTPUT where the list's parameter has rpOutput.
  TKDBCatalogParam second = function->ReadParam(1);
  EXPECT_EQ(second.Mode, toOUTPUT);
  EXPECT_EQ(second.Name, u"B");

  // Built again from a procedure's statement, the lists are replaced and the result reset.
  std::unique_ptr<TKDBCatalogStatement> procedure = ParseStatement(u"CREATE PROCEDURE P BEGIN END");
  // Both builders read from the root of the new statement's tokens. The statement object must
  // outlive the two calls, as it owns those tokens.
  function->BuildParams(procedure->ReadTokens()->ReadArgument(0));
  function->BuildResultParam(procedure->ReadTokens()->ReadArgument(0));
  EXPECT_EQ(params->ReadCount(), 0);
  EXPECT_EQ(result->ReadParamType(), rpUnknown);
  EXPECT_EQ(result->ReadName(), u"");
  EXPECT_EQ(result->ReadDataType(), 0);
  EXPECT_EQ(result->ReadScale(), 0);
  // Only the parameters and the result were rebuilt, so the name F, the word FUNCTION and the old
  // body are still those of the first statement.
  EXPECT_EQ(ToUtf8(function->BuildDefinitionSQL(false)), "FUNCTION \"F\" ()\r\nBEGIN RETURN 1; END")
      << "no RETURNS line without a result";
}

// In the first text the BEGIN inside the comment is passed over, the lower-case begin starts the
// body, and the line breaks and blanks at the end are dropped. In the second, the quoted name
// Begin is not taken for the keyword. The third has no BEGIN, so all of it stays except the final
// line break.
TEST_F(RoutineSql, BodyTextStartsAtBeginOrKeepsTheWholeText) {
  std::unique_ptr<TKDBRoutine> routine = FromStatement(u"CREATE PROCEDURE P BEGIN END");
  const struct {
    KStringView Text;
    KStringView Body;
  } cases[] = {
      {u"PROCEDURE \"P\" () -- BEGIN in a comment\r\nbegin END\r\n\r\n  ", u"begin END"},
      {u"PROCEDURE \"Begin\" ()\r\nBEGIN END", u"BEGIN END"},
      {u"PROCEDURE \"P\" () EXTERNAL NAME M\r\n", u"PROCEDURE \"P\" () EXTERNAL NAME M"},
  };
  for (const auto& test : cases) {
    // The expression is replaced directly, without parsing a new statement, so the body has to be
    // worked out from the current text on each call and not kept from an earlier one.
    routine->ReadDefinition()->WriteExpression(test.Text);
    EXPECT_EQ(routine->GetBodyText(), test.Body) << ToUtf8(test.Text);
  }
}

TEST_F(RoutineSql, ComparisonIgnoresCaseOfTheBodyButNotOfItsWords) {
  std::unique_ptr<TKDBRoutine> first =
      FromStatement(u"CREATE PROCEDURE P (INOUT A INTEGER) BEGIN SET A = 1; END");
  std::unique_ptr<TKDBRoutine> lower =
      FromStatement(u"CREATE PROCEDURE P (INOUT A INTEGER) begin set a = 1; end");
  std::unique_ptr<TKDBRoutine> other =
      FromStatement(u"CREATE PROCEDURE P (INOUT A INTEGER) BEGIN SET A = 2; END");
  // The body here is the same as in the first routine, so a difference can come only from the
  // parameter's type. The routine before it is the reverse: equal parameters and one changed
  // number in the body.
  std::unique_ptr<TKDBRoutine> typed =
      FromStatement(u"CREATE PROCEDURE P (INOUT A SMALLINT) BEGIN SET A = 1; END");
  EXPECT_TRUE(first->Compare(lower.get(), false));
  EXPECT_FALSE(first->Compare(other.get(), false));
  EXPECT_FALSE(first->Compare(typed.get(), false));
}

TEST_F(RoutineSql, DifferenceTextsCreateAlterAndDrop) {
  std::unique_ptr<TKDBRoutine> before = FromStatement(u"CREATE PROCEDURE \"a\"\"b\" BEGIN END");
  std::unique_ptr<TKDBRoutine> after = FromStatement(u"CREATE PROCEDURE \"a\"\"b\" (X INTEGER) BEGIN END");
  // Currency holds four decimals, so the raw value 12500 is 1.25, which the ALTER text shows as
  // VERSION 1.25.
  after->WriteUserVersion(Currency::FromRaw(12500));
  after->WriteAttributes(u"fast");

  // The receiver is the routine as it stands and the argument is the wanted state. The text
  // repeats the whole new definition, with parameters, body, version and attributes, and not just
  // the parts that differ.
  before->BuildDifferenceSQL(DifferenceAlter, after.get(), u';');
  EXPECT_EQ(
      ToUtf8(before->GetAlterSQL()),
      "ALTER PROCEDURE \"a\"\"b\" (IN \"X\" INTEGER)\r\nBEGIN END\r\nVERSION 1.25\r\nATTRIBUTES 'fast'");
  std::unique_ptr<TKDBRoutine> same = FromStatement(u"CREATE PROCEDURE \"a\"\"b\" BEGIN END");
  // The same object is used for all four differences, so each call must replace the text of the
  // one before. Equal routines leave it empty, which shows that the earlier ALTER text was
  // cleared.
  before->BuildDifferenceSQL(DifferenceAlter, same.get(), u';');
  EXPECT_EQ(before->GetAlterSQL(), u"");
  // Dropping and creating concern only the receiver, so there is no other routine to pass.
  before->BuildDifferenceSQL(DifferenceDrop, nullptr, u';');
  EXPECT_EQ(ToUtf8(before->GetAlterSQL()), "DROP PROCEDURE \"a\"\"b\"");
  before->BuildDifferenceSQL(DifferenceCreate, nullptr, u';');
  EXPECT_EQ(before->GetAlterSQL(), before->GetCreateSQL(false, false, false));

  // The name is x followed by one quote. Quoted, that quote is doubled and then closed, which
  // gives three in a row at the end.
  std::unique_ptr<TKDBRoutine> function =
      FromStatement(u"CREATE FUNCTION \"x\"\"\" () RETURNS INTEGER BEGIN RETURN 1; END");
  EXPECT_EQ(ToUtf8(function->GetDropSQL(false, false)), "DROP FUNCTION \"x\"\"\"");
}

TEST_F(RoutineSql, ExternalRoutinesNameTheirModule) {
  std::unique_ptr<TKDBConfigObject> item = Config.ReadModules()->GetNewObject();
  item->WriteName(u"Tools");
  static_cast<TKDBModule*>(item.get())->WritePath(FromUtf8(KDBTEST_MODULE_ROUTINES_W));
  // The list takes ownership; the borrowed pointer is kept to check identity below and to change
  // the path later. The name and path are set first, because the statements that follow look the
  // module up by name and depend on what it is for.
  auto* module = static_cast<TKDBModule*>(Config.ReadModules()->Add(std::move(item)));

  std::unique_ptr<TKDBRoutine> routine = FromStatement(u"CREATE PROCEDURE P (A INTEGER) EXTERNAL NAME tools");
  EXPECT_EQ(routine->ReadImplementationType(), riExternal);
  // The statement wrote tools in lower case. The module is found regardless, and the routine takes
  // over the spelling of the module's own name, which then appears in the CREATE text.
  EXPECT_EQ(routine->ReadModuleName(), u"Tools");
  EXPECT_EQ(routine->ReadModule(), module);
  EXPECT_EQ(ToUtf8(routine->GetCreateSQL(false, false, false)),
            "CREATE PROCEDURE \"P\" (IN \"A\" INTEGER)\r\nEXTERNAL NAME \"Tools\"\r\nVERSION 1.00");
  std::unique_ptr<TKDBRoutine> again = FromStatement(routine->GetCreateSQL(false, false, false));
  EXPECT_TRUE(routine->Compare(again.get(), false));

  // Altered to an SQL body, it keeps the module's name and still counts among its dependents.
  std::unique_ptr<TKDBCatalogStatement> altered = ParseStatement(u"CREATE PROCEDURE P (A INTEGER) BEGIN END");
  routine->BuildModule(altered->ReadTokens()->ReadArgument(0));
  EXPECT_EQ(routine->ReadImplementationType(), riSQL);
  EXPECT_EQ(routine->ReadModuleName(), u"Tools");
  // Cleared first so that the count of 1 can come only from the collect call on the next line.
  module->ClearDependencies();
  routine->CollectDependency(module);
  ASSERT_EQ(module->ReadDependencies()->ReadCount(), 1);
  EXPECT_EQ(module->ReadDependencies()->GetObject(0), routine.get());

  EKDBException missing = CaughtError([&] { FromStatement(u"CREATE PROCEDURE Q EXTERNAL NAME Nowhere"); });
  EXPECT_EQ(missing.ErrorCode(), 401);

  // A module serving another purpose is refused.
  module->WritePath(FromUtf8(KDBTEST_MODULE_FILTER_W));
  EKDBException filter = CaughtError([&] { FromStatement(u"CREATE PROCEDURE Q EXTERNAL NAME Tools"); });
  EXPECT_EQ(filter.ErrorCode(), 202);
  EXPECT_EQ(ToUtf8(filter.ErrorMsg()),
            "An error occurred with the module Tools (The module is not a External Routines module)");
}

}  // namespace
}  // namespace kdb::testing
