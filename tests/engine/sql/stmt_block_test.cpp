// Blocks and routine texts: named blocks with declarations, RETURN and their one FINALLY or
// EXCEPTION section, labels, the end-of-routine check, the five entry points, control lines,
// nesting bounds, and the program's own scripts (the TempResult script and the ScoreB script
// file, whose exception handler keeps an existing table), whose EXECUTE IMMEDIATE texts parse
// as the statements they hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/core/TempResultScript.h"
#include "tests/engine/sql/stmt_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_statements;
using tidewell::TempResultScript;

namespace {

// Parses block and routine texts, dumps the resulting tree to a string, and compares it, or the
// message, line and column of a refusal, with a literal. AsBlock binds one option set to the
// named-block entry, so the same kind of text can be tried under different permissions, and its
// result goes to ParseRun for a tree or to Failing for an error. The script tests go one level
// deeper: they walk raw node pointers from a run's tree down to a control, take the SQL text it
// carries and parse that again as a statement of its own. Those pointers belong to the run's tree,
// so the run must stay in scope while they are read.
std::function<TKDBTokenPtr(TKDBExprParser&)> AsBlock(TKDBParseOptions Options) {
  // The options are captured by value because the returned function is called after AsBlock has
  // ended; a captured reference to the parameter would dangle by then.
  return [Options](TKDBExprParser& Parser) { return Parser.ParseNamedBlock(Options); };
}

// The text an EXECUTE IMMEDIATE control runs, parsed as the database would prepare it.
std::string ImmediateStatement(const TKDBExprToken* Control) {
  // An EXPECT, since a fatal ASSERT needs a function that returns void. With another operator the
  // failure is reported and the text is still read from argument 0.
  EXPECT_EQ(Control->ReadTokenOperator(), toEXECUTEIMMEDIATE);
  // Argument 0 is the text literal. Its constant, without the enclosing quotes, is what gets
  // parsed.
  return StatementTree(Control->ReadArgument(0)->ReadTokenConstant());
}

// In the dump a block has four slots: declarations, statements, the final RETURN, and the closing
// section. The first two are always clauses here, even when empty, while an unused third or fourth
// slot is null and prints as "-". So BEGIN END gives two empty BLOCKCLAUSE nodes and two dashes.
// FINALLY and EXCEPTION share the fourth slot, and the #1 on the clause tells an EXCEPTION section
// from a FINALLY one.
TEST(ParseBlock, NamedBlocks) {
  const TKDBParseOptions routine{poCheckEndRoutine};
  const ShapeCase cases[] = {
      {u"BEGIN END", "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE, -, -)"},
      {u"BEGIN DECLARE X INTEGER; SET X = 1; END",
       "BLOCK:NAMED(BLOCKCLAUSE(CONTROL:DECLARE(CLAUSE(VARIABLE X), DATATYPE dt=6, -, -)), "
       "BLOCKCLAUSE(CONTROL:SET(CLAUSE(COLUMNREF X(-, -)))), -, -)"},
      {u"BEGIN ABORT; FINALLY ROLLBACK; END",
       "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:ABORT), -, BLOCKCLAUSE(CONTROL:ROLLBACK))"},
      {u"BEGIN ABORT; EXCEPTION RAISE; END",
       "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:ABORT), -, BLOCKCLAUSE #1(CONTROL:RAISE(-, -)))"},
      {u"BEGIN EXCEPTION BEGIN RAISE; END; END",
       "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE, -, BLOCKCLAUSE #1(BLOCK:NAMED(BLOCKCLAUSE, "
       "BLOCKCLAUSE(CONTROL:RAISE(-, -)), -, -)))"},
      {u"BEGIN Outer: BEGIN DECLARE Y INTEGER; END; END",
       "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE(BLOCK:NAMED Outer(BLOCKCLAUSE(CONTROL:DECLARE(CLAUSE(VARIABLE "
       "Y), "
       "DATATYPE dt=6, -, -)), BLOCKCLAUSE, -, -)), -, -)"},
      {u"BEGIN END -- trailing comment", "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE, -, -)"},
  };
  for (const ShapeCase& c : cases)
    EXPECT_EQ(Dump(ParseRun(c.Text, AsBlock(routine)).Root.get()), c.Tree) << ToUtf8(c.Text);
  // With poRequireLineTerm the semicolon after END is part of what is parsed and leaves no trace
  // in the tree, which equals that of the plain BEGIN END above.
  EXPECT_EQ(Dump(ParseRun(u"BEGIN END;", AsBlock({poRequireLineTerm})).Root.get()),
            "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE, -, -)");
  // A function body may return, also from inside a branch.
  EXPECT_EQ(
      Dump(ParseRun(u"BEGIN IF A THEN RETURN 1; END IF; RETURN 2; END",
                    AsBlock({poCheckEndRoutine, poRequireReturn}))
               .Root.get()),
      "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:IF(CLAUSE:IFOPTION(COLUMNREF A(-, -)), "
      "CLAUSE:IFRESULT(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE, CONTROL:RETURN(1:6), -)))), CONTROL:RETURN(2:6), -)");
}

TEST(ParseBlock, Errors) {
  ExpectErrors(
      {
          {u"BEGIN SET X = 1; DECLARE Y INTEGER; END",
           "Invalid expression DECLARE found, declarations not allowed", 1, 18},
          {u"BEGIN RETURN 1; END", "Invalid expression RETURN found, RETURN statement not allowed", 1, 7},
          {u"BEGIN RAISE; EXCEPTION RAISE; END",
           "Invalid expression RAISE found, exception handling statements and functions not allowed", 1, 7},
          {u"BEGIN FINALLY ABORT; EXCEPTION ABORT; END", "Expected END but instead found EXCEPTION", 1, 22},
          {u"BEGIN Outer: BEGIN END Outer; END", "Expected ; but instead found Outer", 1, 24},
          {u"BEGIN END extra", "Expected end of expression but instead found extra", 1, 11},
          {u"BEGIN ABORT;", "Missing END", 1, 12},
          {u"BEGIN ABORT END", "Expected ; but instead found END", 1, 13},
          {u"DECLARE X INTEGER;", "Expected BEGIN but instead found DECLARE", 1, 1},
          {u"BEGIN\r\n  ABORT\r\nEND", "Expected ; but instead found END", 3, 1},
      },
      Failing(AsBlock({poCheckEndRoutine})));
  // Where a return is required, the RETURN of the outer block closes its statement list, so the
  // SET behind it is refused at column 17. Under the options above, the same RETURN would already
  // fail at column 7.
  ExpectErrors({{u"BEGIN RETURN 1; SET X = 2; END", "Expected END but instead found SET", 1, 17}},
               Failing(AsBlock({poCheckEndRoutine, poRequireReturn})));
  ExpectErrors({{u"BEGIN END", "Missing ;", 1, 9}}, Failing(AsBlock({poRequireLineTerm})));
}

// The depth must end in an ordinary parse error and not in an exhausted stack. 400 levels are over
// the bound; the test does not pin down the bound itself.
TEST(ParseBlock, NestingIsBounded) {
  KString text = u"BEGIN ";
  for (int32_t level = 0; level < 400; ++level) text += u"IF A THEN ";
  // As many END IFs as IFs, so the text is well formed and its depth is the one thing left to
  // refuse.
  for (int32_t level = 0; level < 400; ++level) text += u"END IF; ";
  text += u"END";
  const ParseFailure failure = ErrorOf(text, AsBlock({poCheckEndRoutine}));
  EXPECT_NE(failure.Message.find("nested too deeply"), std::string::npos) << failure.Message;
}

// A routine's tree has six slots, with the parameters first and the body last. An empty parameter
// list still gives a clause, as SCRIPT () shows. The statement inside EXECUTE IMMEDIATE stays a
// string literal in this tree; nothing of it is parsed along with the script.
TEST(ParseRoutines, EntryPoints) {
  EXPECT_EQ(Dump(ParseRun(u"SCRIPT (IN N INTEGER) BEGIN EXECUTE IMMEDIATE 'CREATE TABLE T (A INTEGER)'; END",
                          AsScript())
                     .Root.get()),
            "SCRIPT(CLAUSE(PARAM:INPUT N(DATATYPE dt=6, -)), -, -, -, -, BLOCK:NAMED(BLOCKCLAUSE, "
            "BLOCKCLAUSE(CONTROL:EXECUTEIMMEDIATE('CREATE TABLE T (A INTEGER)', CLAUSE)), -, -))");
  EXPECT_EQ(Dump(ParseRun(u"SCRIPT () BEGIN END", AsScript()).Root.get()),
            "SCRIPT(CLAUSE, -, -, -, -, BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE, -, -))");
  EXPECT_EQ(Dump(ParseRun(u"SCRIPT (OUT R INTEGER) BEGIN SET R = 1; END", AsScript()).Arg(0)),
            "CLAUSE(PARAM:OUTPUT R(DATATYPE dt=6, -))");
  // The trigger text as CREATE TRIGGER keeps it.
  EXPECT_EQ(Dump(ParseRun(u"TRIGGER \"Trg\"\r\nBEGIN END",
                          [](TKDBExprParser& Parser) {
                            // The text names no row variables, yet the second slot of the expected
                            // tree holds OldRow and NewRow: the parser adds them itself. The
                            // parameter slot keeps an empty clause under poNoParameters.
                            return Parser.ParseTriggerRoutine({poNoParameters, poCheckEndRoutine});
                          })
                     .Root.get()),
            "TRIGGER Trg(CLAUSE, CLAUSE(ROWVARIABLE OldRow, ROWVARIABLE NewRow #1), -, -, -, "
            "BLOCK:NAMED(BLOCKCLAUSE, "
            "BLOCKCLAUSE, -, -))");
  // An entry point takes its own keyword and does not pass other routines on. With
  // poCheckEndRoutine even a semicolon after the last END is too much, here at column 37.
  ExpectErrors(
      {
          {u"PROCEDURE P BEGIN END", "Expected FUNCTION but instead found PROCEDURE", 1, 1},
          {u"FUNCTION F RETURNS INTEGER BEGIN END;", "Expected end of expression but instead found ;", 1, 37},
      },
      Failing([](TKDBExprParser& Parser) { return Parser.ParseFunctionRoutine({poCheckEndRoutine}); }));
  // The second text gets past SCRIPT without a parameter list and fails at USE, because the
  // permission for it was taken out of the script options.
  ExpectErrors(
      {{u"BEGIN END", "Expected SCRIPT but instead found BEGIN", 1, 1},
       {u"SCRIPT BEGIN USE D; END", "Invalid expression USE found, database operations not allowed", 1, 14}},
      Failing(AsScript(ScriptOptions - poAllowDatabaseUse)));
  // A job has no parameter list, so the parenthesis after its name is met where BEGIN is due.
  ExpectErrors({{u"JOB J (A INTEGER) BEGIN END", "Expected BEGIN but instead found (", 1, 7}},
               Failing([](TKDBExprParser& Parser) { return Parser.ParseJobRoutine({poCheckEndRoutine}); }));
}

// Checks positions first, then the three statements held as text. The count is asserted fatally
// because the lines below index the arguments 0 to 2.
TEST(ParseRoutines, TheTempResultScript) {
  ParseRun run(TempResultScript, AsScript());
  const TKDBExprToken* statements = run.Arg(RoutineBodySlot)->ReadArgument(BlockStatementsSlot);
  ASSERT_EQ(statements->ReadNumArguments(), 3);
  // Each control reports the line it starts on; its text literal where it stands.
  EXPECT_EQ(statements->ReadArgument(0)->ReadLine(), 3);
  EXPECT_EQ(statements->ReadArgument(1)->ReadLine(), 12);
  EXPECT_EQ(statements->ReadArgument(2)->ReadLine(), 13);
  EXPECT_EQ(statements->ReadArgument(0)->ReadCol(), 3);
  EXPECT_EQ(statements->ReadArgument(0)->ReadArgument(0)->ReadLine(), 3);
  // The control starts at column 3; EXECUTE and IMMEDIATE with a blank after each take 18
  // characters, so the literal starts at 3 + 18 = 21.
  EXPECT_EQ(statements->ReadArgument(0)->ReadArgument(0)->ReadCol(), 21);

  EXPECT_EQ(
      ImmediateStatement(statements->ReadArgument(0)),
      "DYNSTATEMENT:CREATE #10(TABLE TempResult #1, -, -, CLAUSE(CLAUSE:ADD(COLUMN Place(DATATYPE dt=6, -, "
      "-, -, "
      "-, -)), CLAUSE:ADD(COLUMN Score(DATATYPE dt=8, -, -, -, -, -)), CLAUSE:ADD(COLUMN StartOrder(DATATYPE "
      "dt=6, -, -, -, -, -)), CLAUSE:ADD(COLUMN Round(DATATYPE dt=6, -, -, -, -, -)), CLAUSE:ADD(COLUMN "
      "Name(DATATYPE dt=1(80:6, COLLATIONREF UNI), -, -, -, -, -)), CLAUSE:ADD(COLUMN TCode(DATATYPE "
      "dt=1(9:6, "
      "COLLATIONREF UNI), -, -, -, -, -))), -, -, -, -, -, -, -, -, -, -, -, -, -, -)");
  // The dump fixes the order and direction of the key columns: Score descending, then Place and
  // StartOrder ascending. Changing the key in the script means changing this text too.
  EXPECT_EQ(ImmediateStatement(statements->ReadArgument(1)),
            "DYNSTATEMENT:CREATE #4(INDEX PrimaryKey, TABLE TempResult, CLAUSE(COLUMN Score(-, -, "
            "CLAUSE:DESC), COLUMN "
            "Place(-, -, CLAUSE:ASC), COLUMN StartOrder(-, -, CLAUSE:ASC)), -, -, -, -, -)");
  EXPECT_EQ(ImmediateStatement(statements->ReadArgument(2)),
            "DYNSTATEMENT:CREATE #4(INDEX STARTORDER, TABLE TempResult, CLAUSE(COLUMN StartOrder(-, -, "
            "CLAUSE:ASC)), "
            "-, -, -, -, -)");
}

TEST(ParseRoutines, TheScoreBScriptFile) {
  // From the source tree, whatever folder the test runs in.
  const std::filesystem::path file =
      std::filesystem::path(TIDEWELL_SOURCE_DIR) / "bridge/SQL/NewTabScoreB.SQL";
  // Binary mode hands the parser the bytes as stored, with no translation of line endings on
  // platforms that do one.
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::stringstream content;
  content << in.rdbuf();
  ParseRun run(FromUtf8(content.str()), AsScript());
  const TKDBExprToken* block = run.Arg(RoutineBodySlot);
  EXPECT_EQ(Dump(block->ReadArgument(BlockDeclarationsSlot)),
            "BLOCKCLAUSE(CONTROL:DECLARE(CLAUSE(CURSOR Existing #1(-, STATEMENT Lookup))))");
  // The table is looked up, and made with one CREATE TABLE when it is not there; the handler
  // lets "already exists" (400) pass and raises anything else.
  const TKDBExprToken* statements = block->ReadArgument(BlockStatementsSlot);
  ASSERT_EQ(statements->ReadNumArguments(), 4);
  // The cursor declared above refers to the statement by the name Lookup, and this PREPARE gives
  // that name its text. The dump prints inner quotes undoubled, so the last two quotes are the one
  // after SCOREB and the closing one.
  EXPECT_EQ(Dump(statements->ReadArgument(0)),
            "CONTROL:PREPARE(STATEMENTREF Lookup, 'SELECT Name FROM Information.Tables WHERE UPPER(Name) = "
            "'SCOREB'')");
  EXPECT_EQ(Dump(statements->ReadArgument(1)), "CONTROL:OPEN(CURSORREF Existing, CLAUSE)");
  EXPECT_EQ(Dump(statements->ReadArgument(3)), "CONTROL:CLOSE(CURSORREF Existing)");
  const TKDBExprToken* lookedUp = statements->ReadArgument(2);
  EXPECT_EQ(Dump(lookedUp->ReadArgument(0)),
            "CLAUSE:IFOPTION((FUNCREF:ROWCOUNT dt=6(CURSORREF Existing) EQ 0:6))");
  // From the IF down to its statements: argument 1 holds the result blocks, argument 0 of that is
  // the first branch, and a branch block uses the same slot numbers as a named block.
  const TKDBExprToken* made = lookedUp->ReadArgument(1)->ReadArgument(0)->ReadArgument(BlockStatementsSlot);
  ASSERT_EQ(made->ReadNumArguments(), 1);
  // A second run with a tree of its own, for the CREATE TABLE text found inside the script's tree.
  ParseRun create(made->ReadArgument(0)->ReadArgument(0)->ReadTokenConstant(), AsStatement());
  EXPECT_EQ(create.Root->ReadTokenID(), ObjectKindTable);
  EXPECT_EQ(ToUtf8(create.Arg(0)->ReadName()), "ScoreB");
  const TKDBExprToken* columns = create.Arg(3);
  // Fatal, because index 68, the last of the 69 columns, is read below.
  ASSERT_EQ(columns->ReadNumArguments(), 69);
  EXPECT_EQ(Dump(columns->ReadArgument(0)), "CLAUSE:ADD(COLUMN NewEvent(DATATYPE dt=4, -, -, -, -, -))");
  EXPECT_EQ(Dump(columns->ReadArgument(68)), "CLAUSE:ADD(COLUMN TeamEvent(DATATYPE dt=6, -, -, -, -, -))");
  EXPECT_EQ(Dump(block->ReadArgument(BlockSectionSlot)),
            "BLOCKCLAUSE #1(CONTROL:IF(CLAUSE:IFOPTION((FUNCREF:ERRORCODE dt=6 NE 400:6)), "
            "CLAUSE:IFRESULT(BLOCK(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:RAISE(-, -)), -, -))))");
}

}  // namespace
