// Definition statements: the slots of CREATE, ALTER, DROP and RENAME for every object kind, of
// ENABLE, DISABLE, SET and RESET, the object-kind numbers, the kept texts of stored routines and
// that they parse back through the routine entry points, job schedules, and the syntax errors.
#include <gtest/gtest.h>

#include "tests/engine/sql/stmt_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_statements;

namespace {

// What the catalog compiles stored routines with.
const TKDBParseOptions FunctionRoutineOptions{poCheckEndRoutine};
// Triggers and jobs are parsed with poNoParameters: their kept text goes from the quoted name
// straight to the body, as in TRIGGER "Trg", a line break and BEGIN, so there is no parameter list
// to read. Schema and table qualifiers are switched on here but not in FunctionRoutineOptions.
const TKDBParseOptions TriggerRoutineOptions{poNoParameters, poAllowSchemaQualifier, poAllowTableQualifier,
                                             poCheckEndRoutine};
// Differs from the trigger set by poAllowDatabaseUse. The job row in
// RoutinesKeepTextsThatParseBack has USE Sales in its body and is parsed back with these options.
const TKDBParseOptions JobRoutineOptions{poNoParameters, poAllowDatabaseUse, poAllowSchemaQualifier,
                                         poAllowTableQualifier, poCheckEndRoutine};

// Compares the dump of the whole tree as one string, so a slot that moves, appears or vanishes
// fails even when its value is right. EXPECT lets the remaining rows run after a mismatch, and the
// streamed statement text identifies the row, because the loop reports the same source line for
// all of them.
void ExpectStatementShapes(std::initializer_list<ShapeCase> Cases) {
  for (const ShapeCase& c : Cases) EXPECT_EQ(StatementTree(c.Text), c.Tree) << ToUtf8(c.Text);
}

// In the expected trees the number after # on the statement is the object kind, a dash is an empty
// slot, and a typed constant is followed by its data type number, so PORT 12010 reads 12010:6.
// Slots are positional: an omitted clause leaves its dash and later clauses keep their index.
// Renumbering a kind or inserting a slot therefore changes these strings.
TEST(ParseDefinitions, ServerObjects) {
  // ENCRYPTED CATALOG gives TRUE:4, UNENCRYPTED CATALOG gives FALSE:4 and silence gives a dash, so
  // the three stay distinct. A store has 17 slots, local or remote: the path is slot 1, address or
  // host slots 2 and 3, port or service slots 4 and 5. ENCRYPTED WITH PASSWORD 'ep' sets a marker
  // in slot 10 and the password in slot 11, whereas ENCRYPTION PASSWORD 'e' fills slot 11 alone.
  ExpectStatementShapes({
      {u"CREATE DATABASE \"ZorvDatabase\" PATH '/x/ZorvData'",
       "DYNSTATEMENT:CREATE #1(DATABASE ZorvDatabase, '/x/ZorvData', -, -, -)"},
      {u"ALTER DATABASE \"ZorvDatabase\" PATH '/x/ZorvData' DESCRIPTION 'Sprindle Utilities database'",
       "DYNSTATEMENT:ALTER #1(DATABASE ZorvDatabase, '/x/ZorvData', -, 'Sprindle Utilities database', -)"},
      {u"CREATE DATABASE D IN MEMORY ENCRYPTED CATALOG DESCRIPTION 'd' ATTRIBUTES 'a'",
       "DYNSTATEMENT:CREATE #1(DATABASE D, -, TRUE:4, 'd', 'a')"},
      {u"ALTER DATABASE D PATH 'p' UNENCRYPTED CATALOG",
       "DYNSTATEMENT:ALTER #1(DATABASE D, 'p', FALSE:4, -, -)"},
      {u"CREATE USER Bob PASSWORD 'pw' DESCRIPTION 'b'", "DYNSTATEMENT:CREATE #14(USER Bob, 'pw', 'b', -)"},
      {u"CREATE ROLE Admins ATTRIBUTES 'x'", "DYNSTATEMENT:CREATE #9(ROLE Admins, -, 'x')"},
      {u"CREATE MODULE M PATH 'libm.so' DESCRIPTION 'm'",
       "DYNSTATEMENT:CREATE #17(MODULE M, 'libm.so', 'm')"},
      {u"CREATE TEXT FILTER F TYPE 'text/html' MODULE M",
       "DYNSTATEMENT:CREATE #11(TEXTFILTER F, 'text/html', MODULE M, -)"},
      {u"ALTER TEXT FILTER F DESCRIPTION 'f'", "DYNSTATEMENT:ALTER #11(TEXTFILTER F, -, -, 'f')"},
      {u"CREATE WORD GENERATOR W MODULE M", "DYNSTATEMENT:CREATE #16(WORDGEN W, MODULE M, -)"},
      {u"CREATE MIGRATOR G MODULE M DESCRIPTION 'g'", "DYNSTATEMENT:CREATE #7(MIGRATOR G, MODULE M, 'g')"},
      {u"ALTER MIGRATOR G DESCRIPTION 'g'", "DYNSTATEMENT:ALTER #7(MIGRATOR G, -, 'g')"},
      {u"CREATE STORE S AS LOCAL PATH '/backups' DESCRIPTION 's'",
       "DYNSTATEMENT:CREATE #6(STORE S, '/backups', -, -, -, -, -, -, -, -, -, -, -, -, -, 's', -)"},
      {u"ALTER STORE R AS REMOTE HOST 'h' SERVICE 'svc' USER U PASSWORD 'p' STORE Remote SIGNATURE 'sig' "
       u"ENCRYPTED WITH PASSWORD 'ep' COMPRESSION 6 TIMEOUT 10 PING 5",
       "DYNSTATEMENT:ALTER #6(STORE R, -, -, 'h', -, 'svc', USER U, 'p', STORE Remote, 'sig', CLAUSE, 'ep', "
       "6:6, "
       "10:6, 5:6, -, -)"},
      {u"CREATE STORE R AS REMOTE ADDRESS '10.0.0.1' PORT 12010 USER U PASSWORD 'p' STORE X ENCRYPTION "
       u"PASSWORD "
       u"'e'",
       "DYNSTATEMENT:CREATE #6(STORE R, -, '10.0.0.1', -, 12010:6, -, USER U, 'p', STORE X, -, -, 'e', -, -, "
       "-, -, "
       "-)"},
  });
}

// A statement that only names an object still keeps that kind's slot positions. DROP TRIGGER
// leaves slot 1 empty and puts the table in slot 2, where CREATE TRIGGER has it, and DROP INDEX
// skips slots 2 to 6 to reach slot 7 for NO BACKUP FILES. RENAME puts the new name behind the
// identifying slots: slot 1 for a table, 2 for an index, 3 for a trigger.
TEST(ParseDefinitions, DropRenameEnableSetReset) {
  // Some rows differ from a neighbour in one detail. ENABLE STATEMENT LOGGING without limits keeps
  // two empty slots, while DISABLE STATEMENT LOGGING has no arguments. The plural TRIGGERS and
  // JOBS leave the name slot empty. SET INFORMATION COLLATE TO may end without a name, and SERVER
  // is optional before SESSION STATISTICS. RENAME FILE has an operator of its own, RENAMEFILE, and
  // prints no kind number.
  ExpectStatementShapes({
      {u"DROP DATABASE D KEEP CONTENTS", "DYNSTATEMENT:DROP #1(DATABASE D, CLAUSE)"},
      {u"DROP STORE S", "DYNSTATEMENT:DROP #6(STORE S, -)"},
      {u"DROP USER Bob", "DYNSTATEMENT:DROP #14(USER Bob)"},
      {u"DROP TEXT FILTER F", "DYNSTATEMENT:DROP #11(TEXTFILTER F)"},
      {u"DROP WORD GENERATOR W", "DYNSTATEMENT:DROP #16(WORDGEN W)"},
      {u"DROP MIGRATOR G", "DYNSTATEMENT:DROP #7(MIGRATOR G)"},
      {u"DROP TABLE \"TempResult\"", "DYNSTATEMENT:DROP #10(TABLE TempResult)"},
      {u"DROP INDEX I FROM T NO BACKUP FILES",
       "DYNSTATEMENT:DROP #4(INDEX I, TABLE T, -, -, -, -, -, TRUE:4)"},
      {u"DROP TRIGGER G FROM T", "DYNSTATEMENT:DROP #13(TRIGGER G, -, TABLE T)"},
      {u"DROP FUNCTION F", "DYNSTATEMENT:DROP #3(FUNCTION F)"},
      {u"RENAME TABLE A TO B", "DYNSTATEMENT:RENAME #10(TABLE A, TABLE B)"},
      {u"RENAME WORD GENERATOR W TO X", "DYNSTATEMENT:RENAME #16(WORDGEN W, WORDGEN X)"},
      {u"RENAME INDEX I ON T TO J", "DYNSTATEMENT:RENAME #4(INDEX I, TABLE T, INDEX J)"},
      {u"RENAME TRIGGER G ON T TO H", "DYNSTATEMENT:RENAME #13(TRIGGER G, -, TABLE T, TRIGGER H)"},
      {u"RENAME FILE \"a.txt\" IN STORE S TO \"b.txt\"",
       "DYNSTATEMENT:RENAMEFILE(FILE a.txt, STORE S, FILE b.txt)"},
      {u"ENABLE TRIGGER G ON T", "DYNSTATEMENT:ENABLE #13(TRIGGER G, -, TABLE T)"},
      {u"DISABLE TRIGGERS ON T", "DYNSTATEMENT:DISABLE #13(-, -, TABLE T)"},
      {u"ENABLE JOB J", "DYNSTATEMENT:ENABLE #5(JOB J)"},
      {u"DISABLE JOBS", "DYNSTATEMENT:DISABLE #5(-)"},
      {u"ENABLE DEFAULTS ON T", "DYNSTATEMENT:ENABLE #19(TABLE T)"},
      {u"DISABLE GENERATED ON T", "DYNSTATEMENT:DISABLE #20(TABLE T)"},
      {u"ENABLE STATEMENT LOGGING MINIMUM EXECUTION 100 MAXIMUM LOGGED 5000",
       "DYNSTATEMENT:ENABLE #25(100:6, 5000:6)"},
      {u"ENABLE STATEMENT LOGGING", "DYNSTATEMENT:ENABLE #25(-, -)"},
      {u"DISABLE STATEMENT LOGGING", "DYNSTATEMENT:DISABLE #25"},
      {u"SET BACKUPS STORE TO S", "DYNSTATEMENT:SETDYN #21(STORE S)"},
      {u"SET FILES STORE TO S", "DYNSTATEMENT:SETDYN #22(STORE S)"},
      {u"SET UPDATES STORE TO S", "DYNSTATEMENT:SETDYN #23(STORE S)"},
      {u"SET INFORMATION COLLATE TO \"DEU\"", "DYNSTATEMENT:SETDYN #24(COLLATIONREF DEU)"},
      {u"SET INFORMATION COLLATE TO", "DYNSTATEMENT:SETDYN #24(-)"},
      {u"SET MIGRATOR TO G", "DYNSTATEMENT:SETDYN #7(MIGRATOR G)"},
      {u"RESET SERVER SESSION STATISTICS 5", "DYNSTATEMENT:RESET #18(5:6)"},
      {u"RESET SESSION STATISTICS 5", "DYNSTATEMENT:RESET #18(5:6)"},
      {u"RESET JOB J", "DYNSTATEMENT:RESET #5(JOB J)"},
  });
}

// The query ends up in two places that must agree: as a parsed tree in slot 1 and as source text
// on the root token. The other slots are the check option in 2, the description in 3 (empty here),
// the version in 4 with type 8, and the attributes in 5.
TEST(ParseDefinitions, ViewsKeepTheirQueryText) {
  ParseRun run(u"CREATE VIEW V AS SELECT A FROM T WITH CHECK OPTION VERSION 1.5 ATTRIBUTES 'v'",
               AsStatement());
  EXPECT_EQ(Dump(run.Root.get()),
            "DYNSTATEMENT:CREATE #15(VIEW V, QUERY(CLAUSE, CLAUSE, CLAUSE:ALL(SELECTCOLUMN(COLUMNREF A(-, "
            "-))), -, -, "
            "-, CLAUSE(TABLEREF T(-, CLAUSE, CLAUSE)), -, -, -, -, -), TRUE:4, -, 1.5:8, 'v')");
  // The kept text runs from SELECT up to the word that ends the query, here WITH. The space before
  // WITH therefore belongs to it, while the check option, version and attributes do not.
  EXPECT_EQ(ToUtf8(run.Root->ReadTokenConstant()), "SELECT A FROM T ");
  // WITHOUT CHECK OPTION fills slot 2 with FALSE:4 and does not leave it empty. The temporary
  // ParseRun lives until the end of the full expression, so the token that Arg returns can still
  // be read when Dump runs.
  EXPECT_EQ(Dump(ParseRun(u"ALTER VIEW V AS SELECT A FROM T WITHOUT CHECK OPTION", AsStatement()).Arg(2)),
            "FALSE:4");
}

// Each row makes a round trip. The CREATE statement is parsed, its routine token and kept text are
// compared with the row, and the kept text is then parsed through the routine entry point, which
// must give the same routine tree. A change to how the text is kept, or to the routine grammar,
// that is not matched on the other side fails in the last step.
TEST(ParseDefinitions, RoutinesKeepTextsThatParseBack) {
  // ParseBack is stored per row because functions, procedures, triggers and jobs have separate
  // parser methods, each called with its own options.
  struct Case {
    const char16_t* Statement;
    const char* Routine;  // the routine token (argument 0)
    const char* Text;     // what the catalog keeps
    std::function<TKDBTokenPtr(TKDBExprParser&)> ParseBack;
  };
  const auto function = [](TKDBExprParser& Parser) {
    return Parser.ParseFunctionRoutine(FunctionRoutineOptions);
  };
  // Procedures add poAllowCursorReturn to the function options; the first procedure row declares
  // its cursor WITH RETURN. FunctionRoutineOptions is const, so the addition leaves the set used
  // for functions unchanged.
  const auto procedure = [](TKDBExprParser& Parser) {
    return Parser.ParseProcedureRoutine(FunctionRoutineOptions + poAllowCursorReturn);
  };
  const auto trigger = [](TKDBExprParser& Parser) {
    return Parser.ParseTriggerRoutine(TriggerRoutineOptions);
  };
  const auto job = [](TKDBExprParser& Parser) { return Parser.ParseJobRoutine(JobRoutineOptions); };
  // The kept text has its name in quotes even where the statement had none, so P becomes "P", and
  // a quote inside a name stays doubled, as in "a""b". Clauses behind the routine are cut but the
  // space before them remains, which is why the text for EXTERNAL NAME M VERSION 2.00 ends in "M
  // ". Triggers and jobs keep only name, line break and body. The dump of SET lists its targets
  // alone, so the value in SET R = 1 is compared through the text and not through the tree.
  const Case cases[] = {
      {u"CREATE FUNCTION \"Add\" (IN A INTEGER, B INTEGER) RETURNS INTEGER BEGIN RETURN A + B; END "
       u"DESCRIPTION "
       u"'sum'",
       "FUNCTION Add(CLAUSE(PARAM:INPUT A(DATATYPE dt=6, -), PARAM:INPUT B(DATATYPE dt=6, -)), -, "
       "CLAUSE(PARAM:RESULT Result(DATATYPE dt=6)), -, -, BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE, "
       "CONTROL:RETURN((COLUMNREF A(-, -) ADD COLUMNREF B(-, -))), -))",
       "FUNCTION \"Add\" (IN A INTEGER, B INTEGER) RETURNS INTEGER BEGIN RETURN A + B; END ", function},
      {u"CREATE FUNCTION \"a\"\"b\" () RETURNS INTEGER EXTERNAL NAME M",
       "FUNCTION a\"b(CLAUSE, -, CLAUSE(PARAM:RESULT Result(DATATYPE dt=6)), -, MODULE M, -)",
       "FUNCTION \"a\"\"b\" () RETURNS INTEGER EXTERNAL NAME M", function},
      {u"CREATE PROCEDURE P (OUT R INTEGER) BEGIN DECLARE C CURSOR WITH RETURN FOR S; SET R = 1; END",
       "PROCEDURE P(CLAUSE(PARAM:OUTPUT R(DATATYPE dt=6, -)), -, -, -, -, "
       "BLOCK:NAMED(BLOCKCLAUSE(CONTROL:DECLARE(CLAUSE(CURSOR C #1(STATEMENT, STATEMENT S)))), "
       "BLOCKCLAUSE(CONTROL:SET(CLAUSE(COLUMNREF R(-, -)))), -, -))",
       "PROCEDURE \"P\" (OUT R INTEGER) BEGIN DECLARE C CURSOR WITH RETURN FOR S; SET R = 1; END", procedure},
      {u"CREATE PROCEDURE P EXTERNAL NAME M VERSION 2.00", "PROCEDURE P(CLAUSE, -, -, -, MODULE M, -)",
       "PROCEDURE \"P\" EXTERNAL NAME M ", procedure},
      {u"CREATE TRIGGER Trg BEFORE UPDATE OF A, B ON T AT 2 WHEN NewRow.A > 0 BEGIN SET NewRow.B = 1; END",
       "TRIGGER:BEFORE Trg #2(CLAUSE, CLAUSE(ROWVARIABLE OldRow, ROWVARIABLE NewRow #1), -, -, -, "
       "BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:SET(CLAUSE(COLUMNREF NewRow.B(-, -)))), -, -))",
       "TRIGGER \"Trg\"\r\nBEGIN SET NewRow.B = 1; END", trigger},
      {u"CREATE JOB J RUN AS System FROM DATE '2024-01-01' TO DATE '2024-12-31' ONCE BETWEEN TIME '08:00' "
       u"AND "
       u"TIME '17:00' BEGIN USE Sales; END",
       "JOB J(CLAUSE, -, -, -, -, BLOCK:NAMED(BLOCKCLAUSE, BLOCKCLAUSE(CONTROL:USEDB(DATABASE Sales)), -, "
       "-))",
       "JOB \"J\"\r\nBEGIN USE Sales; END", job},
  };
  for (const Case& c : cases) {
    ParseRun run(c.Statement, AsStatement());
    EXPECT_EQ(Dump(run.Arg(0)), c.Routine) << ToUtf8(c.Statement);
    // The text sits on the statement root, not on the routine token in argument 0. It is used
    // twice: compared with the row, trailing space included, and then fed to the second parse.
    const KString text = run.Root->ReadTokenConstant();
    EXPECT_EQ(ToUtf8(text), c.Text) << ToUtf8(c.Statement);
    // The kept text has no timing or event: those live in the catalog's trigger object.
    KString routine = FromUtf8(c.Routine);
    // Removes timing and event from the expected tree. The prefix TRIGGER:BEFORE Trg #2 is 21
    // characters long, so substr(21) starts at the opening parenthesis and the result begins
    // TRIGGER Trg(CLAUSE. Prefix, length and trigger row have to change together; the other rows
    // do not start this way and are compared as they stand.
    if (routine.starts_with(u"TRIGGER:BEFORE Trg #2")) routine = u"TRIGGER Trg" + routine.substr(21);
    // The failure message prints the kept text instead of the statement, since that text is the
    // input of this second parse.
    EXPECT_EQ(Dump(ParseRun(text, c.ParseBack).Root.get()), ToUtf8(routine)) << ToUtf8(text);
  }
}

// The slots after the routine are the OF columns in 1, the table in 2, the AT position in 3, the
// WHEN condition in 4 and the description in 5. Timing and event have no slot: they are the
// operator and the ID of the routine token in argument 0, which the loop further down reads.
TEST(ParseDefinitions, TriggerSlots) {
  ParseRun run(u"CREATE TRIGGER Trg AFTER ALL OF A ON T AT 2 WHEN NewRow.A > 0 BEGIN END DESCRIPTION 't'",
               AsStatement());
  // On the root the token ID is the object kind, while on argument 0 the same accessor returns the
  // event, so the level at which it is read matters.
  EXPECT_EQ(run.Root->ReadTokenID(), ObjectKindTrigger);
  EXPECT_EQ(Dump(run.Arg(1)), "CLAUSE(COLUMN A)");
  EXPECT_EQ(Dump(run.Arg(2)), "TABLE T");
  EXPECT_EQ(Dump(run.Arg(3)), "2:6");
  EXPECT_EQ(Dump(run.Arg(4)), "CLAUSE((COLUMNREF NewRow.A(-, -) GT 0:6))");
  // The condition carries its own source text beside its tree, up to and including the space
  // before BEGIN. It has to be kept here because the routine text of a trigger goes from the name
  // directly to the body.
  EXPECT_EQ(ToUtf8(run.Arg(4)->ReadTokenConstant()), "NewRow.A > 0 ");
  EXPECT_EQ(Dump(run.Arg(5)), "'t'");
  struct Case {
    const char16_t* Header;
    TKDBTokenOperator Timing;
    int32_t Event;
  };
  // Together the rows use the four timings and the five events that the messages in the Errors
  // test list, though not every pairing. INSTEAD OF and LOAD UPDATE are two words each and must
  // still come out as a single operator and a single event.
  const Case cases[] = {
      {u"BEFORE INSERT", toBEFORE, TriggerEventInsert},        {u"AFTER DELETE", toAFTER, TriggerEventDelete},
      {u"INSTEAD OF UPDATE", toINSTEADOF, TriggerEventUpdate}, {u"ERROR ALL", toERROR, TriggerEventAll},
      {u"AFTER LOAD UPDATE", toAFTER, TriggerEventLoadUpdate},
  };
  for (const Case& c : cases) {
    ParseRun each(u"CREATE TRIGGER G " + KString(c.Header) + u" ON T BEGIN END", AsStatement());
    EXPECT_EQ(each.Arg(0)->ReadTokenOperator(), c.Timing) << ToUtf8(c.Header);
    EXPECT_EQ(each.Arg(0)->ReadTokenID(), c.Event) << ToUtf8(c.Header);
    // Without OF the column slot is null, not an empty clause, so code that reads it has to test
    // for null before asking for columns.
    EXPECT_EQ(each.Arg(1), nullptr) << ToUtf8(c.Header);
  }
  // Only error triggers may handle errors and retry.
  EXPECT_EQ(Dump(ParseRun(u"CREATE TRIGGER E ERROR INSERT ON T WHEN ERRORCODE() = 100 BEGIN RETRY; END",
                          AsStatement())
                     .Arg(4)),
            "CLAUSE((FUNCREF:ERRORCODE dt=6 EQ 100:6))");
}

// Slot 4 holds the kind of schedule, 5 the count after EVERY, 6 the weekdays, 7 the day of the
// month, 8 a weekday within the month and 9 the months. Weekday clauses have seven places starting
// at Mon and month clauses twelve starting at Jan, so position identifies the entry: Wed fills the
// third of seven places, Jul the seventh of twelve.
TEST(ParseDefinitions, JobSchedules) {
  struct Case {
    const char16_t* Schedule;
    const char* Slots;  // arguments 4 to 9
  };
  // In slot 8 the outer value is the occurrence and its child the weekday counted from Mon as 1.
  // LAST Fri thus gives 5:6(5:6), the first 5 for LAST and the second for Fri, while Tue without
  // an occurrence gives :6(2:6) with the outer value empty.
  const Case cases[] = {
      {u"ONCE", "CLAUSE, -, -, -, -, -"},
      {u"HOURLY", "CLAUSE #6, -, -, -, -, -"},
      {u"DAILY ON Sat, Sun", "CLAUSE #1, -, CLAUSE(-, -, -, -, -, 'Sat', 'Sun'), -, -, -"},
      {u"WEEKLY ON Wed", "CLAUSE #2, -, CLAUSE(-, -, 'Wed', -, -, -, -), -, -, -"},
      {u"MONTHLY ON DAY 15 OF Jan, Jul",
       "CLAUSE #3, -, -, 15:6, -, CLAUSE('Jan', -, -, -, -, -, 'Jul', -, -, -, -, -)"},
      {u"MONTHLY ON LAST Fri OF Dec",
       "CLAUSE #3, -, -, -, 5:6(5:6), CLAUSE(-, -, -, -, -, -, -, -, -, -, -, 'Dec')"},
      {u"MONTHLY ON Tue OF Mar",
       "CLAUSE #3, -, -, -, :6(2:6), CLAUSE(-, -, 'Mar', -, -, -, -, -, -, -, -, -)"},
      {u"EVERY 15 MINUTES ON Mon", "CLAUSE #8, 15:6, CLAUSE('Mon', -, -, -, -, -, -), -, -, -"},
      {u"EVERY 2 HOURS", "CLAUSE #7, 2:6, -, -, -, -"},
      {u"EVERY 3 DAYS", "CLAUSE #4, 3:6, -, -, -, -"},
      {u"EVERY 2 WEEKS ON Mon", "CLAUSE #5, 2:6, CLAUSE('Mon', -, -, -, -, -, -), -, -, -"},
      {u"AT SERVER START", "CLAUSE #9, -, -, -, -, -"},
  };
  for (const Case& c : cases) {
    // The surrounding clauses are the same for each row, so a difference in the slots can only
    // come from the schedule.
    ParseRun run(u"CREATE JOB J RUN AS U FROM DATE '2024-01-01' TO DATE '2024-12-31' " + KString(c.Schedule) +
                     u" BETWEEN TIME '08:00' AND TIME '17:00' CATEGORY 'c' BEGIN END DESCRIPTION 'j'",
                 AsStatement());
    std::string slots;
    // Joins the six dumps in the form used by the table. Empty slots take part as dashes, so a
    // value that lands one slot too far is noticed.
    for (int32_t slot = 4; slot <= 9; ++slot) slots += (slot > 4 ? ", " : "") + Dump(run.Arg(slot));
    EXPECT_EQ(slots, c.Slots) << ToUtf8(c.Schedule);
    // These jobs have no VERSION or ATTRIBUTES and still report 16 arguments: unused slots are
    // present but empty, and slot numbers up to 15 stay valid for each schedule in the table.
    EXPECT_EQ(run.Root->ReadNumArguments(), 16) << ToUtf8(c.Schedule);
  }
  // A second job adds VERSION and ATTRIBUTES to check the slots on both sides of the schedule.
  // Slots 1 to 3 are the user and the date range, 10 and 11 the time window, 12 the category, and
  // 13 to 15 description, version and attributes. DATE constants carry type 10 and TIME constants
  // type 11.
  ParseRun run(
      u"CREATE JOB J RUN AS U FROM DATE '2024-01-01' TO DATE '2024-12-31' ONCE BETWEEN TIME '08:00' AND "
      u"TIME '17:00' CATEGORY 'c' BEGIN END DESCRIPTION 'j' VERSION 1.0 ATTRIBUTES 'a'",
      AsStatement());
  EXPECT_EQ(Dump(run.Arg(1)) + " " + Dump(run.Arg(2)) + " " + Dump(run.Arg(3)),
            "USER U 2024-01-01:10 2024-12-31:10");
  EXPECT_EQ(Dump(run.Arg(10)) + " " + Dump(run.Arg(11)) + " " + Dump(run.Arg(12)), "08:00:11 17:00:11 'c'");
  EXPECT_EQ(Dump(run.Arg(13)) + " " + Dump(run.Arg(14)) + " " + Dump(run.Arg(15)), "'j' 1.0:8 'a'");
}

TEST(ParseDefinitions, Errors) {
  // This prefix is 66 characters long, so the schedule starts at column 67, where YEARLY is
  // reported. EVERY 5 moves SECONDS to column 75, and the repeated Mon falls on 87. Editing the
  // prefix shifts all three expected columns.
  const KString job = u"CREATE JOB J RUN AS U FROM DATE '2024-01-01' TO DATE '2024-12-31' ";
  const KString everySeconds = job + u"EVERY 5 SECONDS BETWEEN TIME '00:00' AND TIME '23:59' BEGIN END";
  const KString yearly = job + u"YEARLY BETWEEN TIME '00:00' AND TIME '23:59' BEGIN END";
  // Wed stands between the two Mon entries, so a check of neighbouring days alone would not be
  // enough. The reported position is that of the second Mon.
  const KString duplicateDay =
      job + u"WEEKLY ON Mon, Wed, Mon BETWEEN TIME '00:00' AND TIME '23:59' BEGIN END";
  // Each row ends with line and column, both counted from 1. "Expected" points at the unexpected
  // word, "Missing" at the last character when the text stops early (CREATE USER U is 13
  // characters long and reports column 13), and "Invalid expression" at a construct that is
  // recognised but not allowed in that place. The three job rows pass c_str() pointers into the
  // strings above, which stay alive and unchanged during the call.
  ExpectErrors(
      {
          {u"CREATE TEMPORARY VIEW V AS SELECT 1", "Expected TABLE but instead found VIEW", 1, 18},
          {u"CREATE SEQUENCE S",
           "Expected DATABASE, USER, ROLE, MODULE, TEXT FILTER, WORD GENERATOR, MIGRATOR, JOB, TABLE, "
           "TEMPORARY "
           "TABLE, VIEW, INDEX, TEXT INDEX, TRIGGER, FUNCTION, PROCEDURE, STORE but instead found SEQUENCE",
           1, 8},
          {u"ALTER SEQUENCE S",
           "Expected DATABASE, USER, ROLE, MODULE, TEXT FILTER, WORD GENERATOR, MIGRATOR, JOB, TABLE, VIEW, "
           "INDEX, "
           "TEXT INDEX, TRIGGER, FUNCTION, PROCEDURE, STORE but instead found SEQUENCE",
           1, 7},
          {u"CREATE TEXT SEARCH X", "Expected FILTER, INDEX but instead found SEARCH", 1, 13},
          {u"CREATE DATABASE D", "Missing PATH, IN MEMORY", 1, 17},
          {u"CREATE DATABASE D IN DISK", "Expected MEMORY but instead found DISK", 1, 22},
          {u"CREATE DATABASE D PATH 'p' ENCRYPTED", "Missing CATALOG", 1, 36},
          {u"CREATE USER U", "Missing PASSWORD", 1, 13},
          {u"CREATE TRIGGER Trg AFTER INSERT OF C ON T BEGIN END", "Expected ON but instead found OF", 1, 33},
          {u"CREATE TRIGGER Trg ERROR UPDATE OF C ON T BEGIN END", "Expected ON but instead found OF", 1, 33},
          {u"CREATE TRIGGER Trg DURING INSERT ON T BEGIN END",
           "Expected BEFORE, AFTER, ERROR, INSTEAD OF but instead found DURING", 1, 20},
          {u"CREATE TRIGGER Trg AFTER MERGE ON T BEGIN END",
           "Expected ALL, INSERT, UPDATE, DELETE, LOAD UPDATE but instead found MERGE", 1, 26},
          {u"CREATE TRIGGER Trg AFTER INSERT ON T BEGIN RETRY; END",
           "Invalid expression RETRY found, exception handling statements and functions not allowed", 1, 44},
          {u"CREATE TRIGGER Trg AFTER INSERT ON T WHEN ERRORCODE() = 1 BEGIN END",
           "Invalid expression ERRORCODE found, exception handling statements and functions not allowed", 1,
           43},
          {everySeconds.c_str(), "Expected DAYS, WEEKS but instead found SECONDS", 1, 75},
          {yearly.c_str(),
           "Expected ONCE, HOURLY, DAILY, WEEKLY, MONTHLY, EVERY, AT SERVER START but instead found YEARLY",
           1, 67},
          {duplicateDay.c_str(), "Invalid expression Mon found, duplicate day specified", 1, 87},
          {u"CREATE STORE S AS CLOUD", "Expected LOCAL, REMOTE but instead found CLOUD", 1, 19},
          {u"CREATE STORE S AS REMOTE PORT 1", "Expected ADDRESS, HOST but instead found PORT", 1, 26},
          {u"CREATE STORE S AS REMOTE HOST 'h' USER U", "Expected PORT, SERVICE but instead found USER", 1,
           35},
          {u"CREATE FUNCTION F () BEGIN RETURN 1; END", "Expected RETURNS but instead found BEGIN", 1, 22},
          {u"CREATE PROCEDURE P () BEGIN RETURN 1; END",
           "Invalid expression RETURN found, RETURN statement not allowed", 1, 29},
          {u"CREATE VIEW V AS SELECT A FROM T WHERE A = ?",
           "Invalid expression ? found, dynamic parameter references not allowed", 1, 44},
          {u"CREATE VIEW V AS SELECT A FROM T WITH OPTION", "Expected CHECK but instead found OPTION", 1, 39},
          {u"DROP SEQUENCE S",
           "Expected DATABASE, USER, ROLE, MODULE, TEXT FILTER, WORD GENERATOR, JOB, TABLE, VIEW, INDEX, "
           "TRIGGER, "
           "FUNCTION, PROCEDURE, STORE but instead found SEQUENCE",
           1, 6},
          {u"DROP TEXT INDEX I", "Expected FILTER but instead found INDEX", 1, 11},
          {u"DROP INDEX I ON T", "Expected FROM but instead found ON", 1, 14},
          {u"RENAME SEQUENCE S TO T",
           "Expected DATABASE, USER, ROLE, MODULE, TEXT FILTER, WORD GENERATOR, JOB, TABLE, VIEW, INDEX, "
           "TRIGGER, "
           "FUNCTION, PROCEDURE, STORE, FILE but instead found SEQUENCE",
           1, 8},
          {u"RENAME INDEX I FROM T TO J", "Expected ON but instead found FROM", 1, 16},
          {u"ENABLE EVERYTHING",
           "Expected TRIGGER, TRIGGERS, JOB, JOBS, DEFAULTS, GENERATED, STATEMENT but instead found "
           "EVERYTHING",
           1, 8},
          {u"SET NOTHING TO 1",
           "Expected BACKUPS, FILES, UPDATES, INFORMATION, MIGRATOR but instead found NOTHING", 1, 5},
          {u"RESET ALL", "Expected SERVER SESSION STATISTICS, JOB but instead found ALL", 1, 7},
      },
      Failing(AsStatement()));
}

}  // namespace
