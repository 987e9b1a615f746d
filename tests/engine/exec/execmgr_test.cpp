// The executors' base: how plan lines wrap, blank and first lines, and the closing section with
// its seconds written with "." whatever the process's decimal separator.
#include <gtest/gtest.h>

#include "engine/base/kdbstring.h"
#include "engine/exec/kdbexec_execmgr.h"
#include "platform/rtl/formatnum.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/exec/manual_clock.h"

namespace kdb::testing {
namespace {

KString Letters(char16_t Letter, int32_t Count) {
  return KString(static_cast<size_t>(Count), Letter);
}

// The manager holds the evaluator's address, so the evaluator is declared first and destroyed
// last. A new fixture for each case starts with an empty plan.
struct PlanFixture {
  TEngineEvaluator Evaluator{CharacterSetUnicode};
  TKDBExecutionManager Manager{&Evaluator, nullptr};
};

TEST(ExecutionPlan, LinesWrapAtTheLastBlankOrCommaUpToTheEightyFirstCharacter) {
  struct Case {
    const char* Name;
    KString Value;
    bool Wrap;
    KString Expected;
  };
  const KString crlf = u"\r\n";
  // The break replaces the blank or comma it falls on. In the first case the blank is the 81st
  // character and still counts. In the third the comma is the 76th and the next blank the 87th,
  // too late to use. In the fourth the blank after the x's is the 79th, and the one after "three"
  // the 85th. The case with a line break has its blank at position 81 counted from the second
  // line.
  const Case cases[] = {
      {"80 letters, a blank, 10 letters", Letters(u'a', 80) + u" " + Letters(u'b', 10), true,
       Letters(u'a', 80) + crlf + Letters(u'b', 10)},
      {"no blank or comma stays whole", Letters(u'a', 120), true, Letters(u'a', 120)},
      {"the comma before the limit is replaced", Letters(u'a', 75) + u"," + Letters(u'b', 10) + u" ccccc",
       true, Letters(u'a', 75) + crlf + Letters(u'b', 10) + u" ccccc"},
      {"the last of several blanks", u"one two " + Letters(u'x', 70) + u" three four", true,
       u"one two " + Letters(u'x', 70) + crlf + u"three four"},
      {"a line of 79 stays", Letters(u'a', 40) + u" " + Letters(u'b', 38), true,
       Letters(u'a', 40) + u" " + Letters(u'b', 38)},
      {"counting restarts after a line break in the value", u"SELECT *\r\n" + Letters(u'a', 80) + u" z", true,
       u"SELECT *\r\n" + Letters(u'a', 80) + crlf + u"z"},
      {"unwrapped lines stay long", Letters(u'a', 80) + u" " + Letters(u'b', 10), false,
       Letters(u'a', 80) + u" " + Letters(u'b', 10)},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.Name);
    PlanFixture plan;
    plan.Manager.AddExecutionPlanLine(item.Value, item.Wrap);
    EXPECT_EQ(plan.Manager.GetExecutionPlan(), item.Expected);
  }
}

TEST(ExecutionPlan, ABlankLineIsDroppedOnlyAtTheVeryStart) {
  PlanFixture plan;
  TKDBExecutionManager& manager = plan.Manager;
  manager.AddExecutionPlanBlank();
  EXPECT_EQ(manager.GetExecutionPlan(), u"") << "the first line never starts with a line break";
  manager.AddExecutionPlanLine(u"Source Tables", true);
  manager.AddExecutionPlanRule(u'-', 13);
  manager.AddExecutionPlanBlank();
  manager.AddExecutionPlanBlank();
  manager.AddExecutionPlanLine(u"Items: 3 rows", true);
  // A line break goes in front of each line after the first, not behind it. Two blank lines and
  // the items line therefore give three breaks in a row, and the plan ends without one.
  EXPECT_EQ(manager.GetExecutionPlan(), u"Source Tables\r\n-------------\r\n\r\n\r\nItems: 3 rows");
  manager.ClearExecutionPlan();
  manager.AddExecutionPlanBlank();
  manager.AddExecutionPlanLine(u"Again", true);
  EXPECT_EQ(manager.GetExecutionPlan(), u"Again");
  // Text set from outside counts as a first line, so the next line starts with a break.
  manager.SetExecutionPlan(u"Copied");
  manager.AddExecutionPlanLine(u"More", false);
  EXPECT_EQ(manager.GetExecutionPlan(), u"Copied\r\nMore");
}

TEST(ExecutionPlan, TheClosingSectionCountsRowsAndSecondsWithAFullStop) {
  // The separator is shared by the whole process. Restoring it in a destructor covers each way out
  // of the test, so later tests do not inherit the comma.
  struct Restore {
    char16_t Separator = FormatSettings.DecimalSeparator;
    ~Restore() { FormatSettings.DecimalSeparator = Separator; }
  } restore;
  FormatSettings.DecimalSeparator = u',';
  ManualClock clock;
  const KString rule = Letters(u'=', 80);
  struct Case {
    uint64_t Milliseconds;
    bool Aborted;
    const char16_t* Line;
  };
  // Milliseconds are divided by 1000 and written without trailing zeros: 1500 gives 1.5, 2000
  // gives 2 with no point, 250 gives 0.25.
  const Case cases[] = {
      {1500, false, u"3 row(s) returned in 1.5 secs"},
      {2000, false, u"3 row(s) returned in 2 secs"},
      {250, true, u"The execution was aborted, 3 row(s) returned in 0.25 secs"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(ToUtf8(item.Line));
    PlanFixture plan;
    TKDBExecutionManager& manager = plan.Manager;
    // A leftover count of 9 shows that Execute() itself resets it; the base version also reports
    // false.
    manager.WriteAffectedRowCount(9);
    EXPECT_FALSE(manager.Execute());
    EXPECT_EQ(manager.ReadAffectedRowCount(), 0) << "an execution starts from zero";
    manager.StartExecution();
    // Time moves only here, between start and finish, so the elapsed time is exact.
    clock.Now += item.Milliseconds;
    manager.WriteAffectedRowCount(3);
    manager.FinishExecution();
    EXPECT_EQ(manager.ReadElapsedTime(), item.Milliseconds);
    manager.AddExecutionPlanClosing(item.Aborted);
    // The final line break is part of the closing section, unlike the plans above, which end with
    // their last line.
    EXPECT_EQ(manager.GetExecutionPlan(), rule + u"\r\n" + item.Line + u"\r\n" + rule + u"\r\n");
  }
}

TEST(ExecutionPlan, AManagerOutsideAnEvaluationHasNoDatabase) {
  PlanFixture plan;
  EXPECT_EQ(plan.Manager.ReadCatalog(), nullptr);
  // No context scope is open on this evaluator, yet the manager still gives a context that can be
  // read, with no database manager in it.
  EXPECT_EQ(plan.Manager.ReadContext().FDatabaseManager, nullptr);
  EXPECT_FALSE(plan.Manager.HasParams());
}

}  // namespace
}  // namespace kdb::testing
