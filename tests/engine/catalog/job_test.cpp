// Scheduled jobs as objects: the due test and the next-run time as tables of (schedule, last
// run, now) under a fixed clock, the failure count that disables a job, the names and the
// CREATE JOB text, the checks of Validate, the stream form's defaults and the run user through
// a rename and a drop of that user.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdbdatetime.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/catalog/kdbconfig_root.h"
#include "tests/engine/catalog/config_root_helpers.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace job_schedule {

// "2026-03-02 10:20" as an engine timestamp; "" is 0 (never).
int64_t Stamp(const std::string& Text) {
  if (Text.empty()) return 0;
  TKDBTimeStampParts parts;
  parts.Year = std::stoi(Text.substr(0, 4));
  parts.Month = std::stoi(Text.substr(5, 2));
  parts.Day = std::stoi(Text.substr(8, 2));
  parts.Hour = std::stoi(Text.substr(11, 2));
  parts.Minute = std::stoi(Text.substr(14, 2));
  // Seconds are optional: "2026-03-02 10:20" has 16 characters, so a longer text must have its
  // seconds at position 17.
  if (Text.size() > 16) parts.Second = std::stoi(Text.substr(17, 2));
  int64_t stamp = 0;
  EXPECT_TRUE(EncodeTimeStamp(parts, stamp, false)) << Text;
  return stamp;
}

// Adds midnight because Stamp reads hour and minute from fixed positions and needs them in the
// text.
int32_t Date(const std::string& Text) {
  return TimeStampToDate(Stamp(Text + " 00:00"));
}

// Milliseconds since midnight: 8:15 is 495 minutes, or 29700000.
int32_t Time(int32_t Hour, int32_t Minute) {
  return (Hour * 60 + Minute) * 60000;
}

// Turns 0 back into the empty text, the reverse of Stamp, so "no next run" can be written as "" in
// the tables.
std::string Text(int64_t TimeStamp) {
  return TimeStamp == 0 ? "" : ToUtf8(DateTimeToSQLText(TimeStamp, true));
}

// Holds one job that is made by the configuration's list but not added to it, so the fixture owns
// it. The constructor opens it through 2026 from 08:15 to 23:59, and a test then sets only what it
// is about. Job is declared after Config and is therefore destroyed before it.
class Jobs : public ::testing::Test {
 public:
  Jobs() : Job(Config.ReadJobs()->GetNewObjectAs<TKDBJob>()) {
    Job->WriteName(u"Nightly");
    Job->WriteStartDate(Date("2026-01-01"));
    Job->WriteEndDate(Date("2026-12-31"));
    Job->WriteStartTime(Time(8, 15));
    Job->WriteEndTime(Time(23, 59));
  }
  // The local clock (UTC here) at Now.
  void SetNow(const std::string& Now) { Clock.Clock.Now = (Stamp(Now) - UnixTimeToTimeStamp(0, true)); }
  // Clears all seven days first, so the list replaces an earlier choice instead of adding to it.
  // Day 1 is Monday and day 7 Sunday.
  void Days(std::initializer_list<int32_t> Selected) {
    for (int32_t day = 1; day <= 7; ++day) Job->SetDays(day, false);
    for (int32_t day : Selected) Job->SetDays(day, true);
  }
  void AllDays() { Days({1, 2, 3, 4, 5, 6, 7}); }
  void AllMonths() {
    for (int32_t month = 1; month <= 12; ++month) Job->SetMonths(month, true);
  }

  ClockScope Clock;
  TKDBConfig Config;
  std::unique_ptr<TKDBJob> Job;
};

// One schedule with its last run, the moment it is asked and the answers.
struct TScheduleCase {
  const char* What;
  // Runs after the loop has set the usual date and time window, so a case can override the window
  // as well as choose the run type.
  std::function<void(Jobs&, TKDBJob&)> Schedule;
  const char* LastRun;  // "" never ran
  const char* Now;
  // The expected answer of RequiresScheduling(false). In each row where it is true, NextRun equals
  // Now.
  bool Due;
  const char* NextRun;  // "" none
};

// 2026-03-02 is a Monday; 2026-02-28 the last day of February.
TEST_F(Jobs, DueTestAndNextRunFollowTheSchedule) {
  // After a run on Monday, March 2, the next one is Friday, March 6, at 08:15, when the window
  // opens.
  auto daily = [](Jobs& T, TKDBJob& J) {
    J.WriteRunType(TKDBJob::RunDaily);
    T.Days({1, 5});
  };
  // Day 31 means the last day in a shorter month: the job is due on February 28 and April 30 but
  // not on April 29.
  auto monthlyDay31 = [](Jobs& T, TKDBJob& J) {
    J.WriteRunType(TKDBJob::RunMonthly);
    J.WriteDayNumber(31);
    T.AllMonths();
  };
  // An ordinal with a weekday takes the place of the day number. March 2 is the first Monday and
  // March 9 the second, so from either day, once March has had its run, the next is April 6.
  auto firstMonday = [](Jobs& T, TKDBJob& J) {
    J.WriteRunType(TKDBJob::RunMonthly);
    J.WriteDayOfMonth(1);
    J.WriteDayOfWeek(1);
    T.AllMonths();
  };
  // The interval is not measured from the exact last run: after 10:20 the job is due at 12:15, not
  // 12:20, because the minute comes from the window's start at 08:15.
  auto everyTwoHours = [](Jobs& T, TKDBJob& J) {
    J.WriteRunType(TKDBJob::RunEveryHours);
    J.WriteInterval(2);
    T.AllDays();
  };
  // Here the last run itself is the base: 10:50 plus 30 minutes gives 11:20, and 11:19 is still
  // too early.
  auto every30Minutes = [](Jobs& T, TKDBJob& J) {
    J.WriteRunType(TKDBJob::RunEveryMinutes);
    J.WriteInterval(30);
    T.AllDays();
  };
  // 1380 minutes are 23 hours. From 10:50 to 08:16 the next day only 1286 minutes pass, yet the
  // row expects the job to be due, so a plain difference of the two times would not satisfy it.
  auto every1380Minutes = [](Jobs& T, TKDBJob& J) {
    J.WriteRunType(TKDBJob::RunEveryMinutes);
    J.WriteInterval(1380);
    T.AllDays();
  };
  // The next run is Now when the job is already due. A run on a later day is expected at 08:15,
  // the start of the window, whatever the time of the last run was.
  const std::vector<TScheduleCase> cases = {
      {"once, never ran", [](Jobs&, TKDBJob& J) { J.WriteRunType(TKDBJob::RunOnce); }, "", "2026-03-02 09:00",
       true, "2026-03-02 09:00"},
      {"once, before the window opens", [](Jobs&, TKDBJob& J) { J.WriteRunType(TKDBJob::RunOnce); }, "",
       "2026-03-02 07:00", false, "2026-03-02 08:15"},
      {"once, ran", [](Jobs&, TKDBJob& J) { J.WriteRunType(TKDBJob::RunOnce); }, "2026-03-01 09:00",
       "2026-03-02 09:00", false, ""},
      {"once, before the date window", [](Jobs&, TKDBJob& J) { J.WriteRunType(TKDBJob::RunOnce); }, "",
       "2025-12-30 09:00", false, "2026-01-01 08:15"},
      {"once, after the date window", [](Jobs&, TKDBJob& J) { J.WriteRunType(TKDBJob::RunOnce); }, "",
       "2027-01-01 09:00", false, ""},
      {"daily on Mon and Fri, a Monday", daily, "2026-02-27 09:00", "2026-03-02 09:00", true,
       "2026-03-02 09:00"},
      {"daily, ran today already", daily, "2026-03-02 08:30", "2026-03-02 09:00", false, "2026-03-06 08:15"},
      {"daily, a Tuesday", daily, "2026-03-02 08:30", "2026-03-03 09:00", false, "2026-03-06 08:15"},
      {"daily without days",
       [](Jobs& T, TKDBJob& J) {
         // An empty list clears all the days, so no date can match: the job is not due and has no
         // next run.
         J.WriteRunType(TKDBJob::RunDaily);
         T.Days({});
       },
       "", "2026-03-02 09:00", false, ""},
      {"monthly day 31 on January 31", monthlyDay31, "2025-12-31 09:00", "2026-01-31 09:00", true,
       "2026-01-31 09:00"},
      {"monthly day 31 on February 28", monthlyDay31, "2026-01-31 09:00", "2026-02-28 09:00", true,
       "2026-02-28 09:00"},
      {"monthly day 31 on April 30", monthlyDay31, "2026-03-31 09:00", "2026-04-30 09:00", true,
       "2026-04-30 09:00"},
      {"monthly day 31 on April 29", monthlyDay31, "2026-03-31 09:00", "2026-04-29 09:00", false,
       "2026-04-30 08:15"},
      {"first Monday on the first Monday", firstMonday, "2026-02-02 09:00", "2026-03-02 09:00", true,
       "2026-03-02 09:00"},
      {"first Monday, already run this month", firstMonday, "2026-03-02 09:00", "2026-03-02 10:00", false,
       "2026-04-06 08:15"},
      {"first Monday on the second Monday", firstMonday, "2026-03-02 09:00", "2026-03-09 09:00", false,
       "2026-04-06 08:15"},
      {"ordinal out of range",
       [](Jobs& T, TKDBJob& J) {
         // Ordinals go from 1 to 5, where 5 means the last. With 6 no day matches, and the answer
         // is "no next run" rather than an error.
         J.WriteRunType(TKDBJob::RunMonthly);
         J.WriteDayOfMonth(6);
         J.WriteDayOfWeek(1);
         T.AllMonths();
       },
       "", "2026-03-02 09:00", false, ""},
      {"weekday out of range",
       [](Jobs& T, TKDBJob& J) {
         // Weekdays end at 7, so 8 matches no day even though the ordinal is valid.
         J.WriteRunType(TKDBJob::RunMonthly);
         J.WriteDayOfMonth(1);
         J.WriteDayOfWeek(8);
         T.AllMonths();
       },
       "", "2026-03-02 09:00", false, ""},
      {"monthly without months",
       [](Jobs&, TKDBJob& J) {
         // Day 2 fits March 2, so the missing months alone keep this job from being due.
         J.WriteRunType(TKDBJob::RunMonthly);
         J.WriteDayNumber(2);
       },
       "", "2026-03-02 09:00", false, ""},
      {"every 3 days, too soon",
       [](Jobs&, TKDBJob& J) {
         // Days are counted by the calendar: a run on March 1 at 09:00 allows the next on March 4
         // at 08:15, before three full days have passed.
         J.WriteRunType(TKDBJob::RunEveryDays);
         J.WriteInterval(3);
       },
       "2026-03-01 09:00", "2026-03-03 09:00", false, "2026-03-04 08:15"},
      {"every 2 weeks on Mon",
       [](Jobs& T, TKDBJob& J) {
         // February 16 and March 2 are both Mondays, exactly 14 days apart.
         J.WriteRunType(TKDBJob::RunEveryWeeks);
         J.WriteInterval(2);
         T.Days({1});
       },
       "2026-02-16 09:00", "2026-03-02 09:00", true, "2026-03-02 09:00"},
      {"every 2 hours, before 12:15", everyTwoHours, "2026-03-02 10:20", "2026-03-02 12:10", false,
       "2026-03-02 12:15"},
      {"every 2 hours at 12:15", everyTwoHours, "2026-03-02 10:20", "2026-03-02 12:15", true,
       "2026-03-02 12:15"},
      {"every 2 hours, next at 12:15", everyTwoHours, "2026-03-02 10:20", "2026-03-02 10:30", false,
       "2026-03-02 12:15"},
      {"every 30 minutes, at 11:20", every30Minutes, "2026-03-02 10:50", "2026-03-02 11:20", true,
       "2026-03-02 11:20"},
      {"every 30 minutes, at 11:19", every30Minutes, "2026-03-02 10:50", "2026-03-02 11:19", false,
       "2026-03-02 11:20"},
      {"every 30 minutes, ran late yesterday", every30Minutes, "2026-03-01 23:50", "2026-03-02 08:16", true,
       "2026-03-02 08:16"},
      // Across midnight only minutes of the hour count: ran at 23:50, 00:05 is 1395 minutes on.
      {"every 30 minutes, just after midnight",
       [](Jobs& T, TKDBJob& J) {
         // The window must open at midnight here, or 00:05 would lie before 08:15 and the interval
         // would not be tested.
         J.WriteRunType(TKDBJob::RunEveryMinutes);
         J.WriteInterval(30);
         J.WriteStartTime(0);
         T.AllDays();
       },
       "2026-03-01 23:50", "2026-03-02 00:05", true, "2026-03-02 00:05"},
      {"every 1380 minutes, the next day's first minutes", every1380Minutes, "2026-03-01 10:50",
       "2026-03-02 08:16", true, "2026-03-02 08:16"},
      {"at server start is never due otherwise",
       [](Jobs&, TKDBJob& J) { J.WriteRunType(TKDBJob::RunAtServerStart); }, "", "2026-03-02 09:00", false,
       ""},
      {"a window that ends before it starts",
       [](Jobs&, TKDBJob& J) {
         // The end at 08:00 lies before the start at 08:15, so no time of day is inside the
         // window.
         J.WriteRunType(TKDBJob::RunOnce);
         J.WriteEndTime(Time(8, 0));
       },
       "", "2026-03-02 09:00", false, ""},
  };
  for (const TScheduleCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Each row needs a new job, because days, months and intervals set by one row would otherwise
    // remain for the next. The window is written again since the constructor set it on the job
    // replaced here.
    Job = Config.ReadJobs()->GetNewObjectAs<TKDBJob>();
    Job->WriteStartDate(Date("2026-01-01"));
    Job->WriteEndDate(Date("2026-12-31"));
    Job->WriteStartTime(Time(8, 15));
    Job->WriteEndTime(Time(23, 59));
    // Must follow the window above, which would otherwise overwrite the times that some rows set
    // themselves.
    c.Schedule(*this, *Job);
    Job->WriteLastRun(Stamp(c.LastRun));
    SetNow(c.Now);
    EXPECT_EQ(Job->RequiresScheduling(false), c.Due);
    EXPECT_EQ(Text(Job->GetNextRun()), c.NextRun);
  }
}

TEST_F(Jobs, OnlyServerStartJobsAreDueAtStartUpAndOnlyThen) {
  // 03:00 lies before the window's start at 08:15, so a start-up job that obeyed the time window
  // would fail the first check.
  SetNow("2026-03-02 03:00");
  Job->WriteRunType(TKDBJob::RunAtServerStart);
  EXPECT_TRUE(Job->RequiresScheduling(true)) << "outside the time window too";
  EXPECT_FALSE(Job->RequiresScheduling(false));
  // The date window still counts at start-up: the job ended the day before.
  Job->WriteEndDate(Date("2026-03-01"));
  EXPECT_FALSE(Job->RequiresScheduling(true));
  Job->WriteRunType(TKDBJob::RunOnce);
  // The end date is valid again, so it cannot be the reason why the RunOnce job is refused at
  // start-up.
  Job->WriteEndDate(Date("2026-12-31"));
  EXPECT_FALSE(Job->RequiresScheduling(true));
}

TEST_F(Jobs, FailuresPastTheLimitDisableTheJobAndClearTheCount) {
  SetNow("2026-03-02 09:00");
  // A limit of 3 lets three failures pass: each raises the count and stamps the time while the job
  // stays enabled.
  for (int32_t failure = 1; failure <= 3; ++failure) {
    Job->SetLastRunError(3);
    EXPECT_EQ(Job->ReadRunRetries(), failure);
    EXPECT_EQ(Job->ReadLastRunError(), Stamp("2026-03-02 09:00"));
    EXPECT_TRUE(Job->ReadEnabled());
  }
  // The fourth failure exceeds the limit. Count and error time go back to 0 as the job is
  // disabled, so nothing of the old failures remains when it is enabled again.
  Job->SetLastRunError(3);
  EXPECT_FALSE(Job->ReadEnabled());
  EXPECT_EQ(Job->ReadRunRetries(), 0);
  EXPECT_EQ(Job->ReadLastRunError(), 0);
}

TEST_F(Jobs, TimesKeepWholeSecondsAndNamesReadAsWritten) {
  // The start is cut down to the whole second and the end is filled up to its last millisecond, so
  // the closing second belongs to the window: 17:00 reads back as 17:00:00.999.
  Job->WriteStartTime(Time(8, 0) + 500);
  Job->WriteEndTime(Time(17, 0));
  EXPECT_EQ(Job->ReadStartTime(), Time(8, 0));
  EXPECT_EQ(Job->ReadEndTime(), Time(17, 0) + 999);
  Days({1, 5});
  Job->SetMonths(1, true);
  Job->SetMonths(7, true);
  EXPECT_EQ(ToUtf8(Job->ReadDayNames()), "Mon, Fri");
  EXPECT_EQ(ToUtf8(Job->ReadMonthNames()), "Jan, Jul");
  // Ordinal 5 reads as Last. If either number is 0 or beyond its range, the whole name is empty
  // rather than half filled.
  const struct {
    int32_t DayOfMonth, DayOfWeek;
    const char* Name;
  } names[] = {{1, 1, "First Mon"}, {5, 7, "Last Sun"}, {0, 1, ""}, {6, 1, ""}, {2, 0, ""}, {2, 8, ""}};
  for (const auto& n : names) {
    Job->WriteDayOfMonth(n.DayOfMonth);
    Job->WriteDayOfWeek(n.DayOfWeek);
    EXPECT_EQ(ToUtf8(Job->ReadDayOfMonthName()), n.Name) << n.DayOfMonth << "/" << n.DayOfWeek;
  }
}

TEST_F(Jobs, CreateTextNamesEveryPartOfTheSchedule) {
  Job->WriteRunType(TKDBJob::RunDaily);
  Days({1, 5});
  // The apostrophe is there to show that it is doubled inside the SQL literal.
  Job->WriteRunCategory(u"Night's");
  // Only the part from BEGIN to END reaches the CREATE text: the JOB heading is replaced by the
  // generated one, and the blank lines at the end are dropped.
  Job->WriteDefinitionText(u"JOB \"Nightly\"\r\nBEGIN\r\n  USE \"Meet\";\r\nEND\r\n\r\n");
  Job->WriteDescription(u"Clean up");
  // No run user was set, so the text names the system user. The end time prints as 23:59:00.999
  // because its last second was filled up, while 08:15 needs no seconds.
  EXPECT_EQ(ToUtf8(Job->GetCreateSQL(true, false, false)),
            "CREATE JOB \"Nightly\"\r\nRUN AS \"System\"\r\nFROM DATE '2026-01-01' TO DATE '2026-12-31'\r\n"
            "DAILY ON MON, FRI\r\nBETWEEN TIME '08:15' AND TIME '23:59:00.999'\r\nCATEGORY 'Night''s'\r\n"
            "BEGIN\r\n  USE \"Meet\";\r\nEND\r\nDESCRIPTION 'Clean up'\r\nVERSION 1.00");
  EXPECT_EQ(ToUtf8(Job->GetDropSQL(true, false)), "DROP JOB \"Nightly\"");
  const struct {
    std::function<void(TKDBJob&)> Set;
    // The line breaks on both sides make the search match a whole line and not a part of a longer
    // one.
    const char* Line;
  } lines[] = {
      {[](TKDBJob& J) { J.WriteRunType(TKDBJob::RunOnce); }, "\r\nONCE\r\n"},
      {[](TKDBJob& J) {
         J.WriteRunType(TKDBJob::RunMonthly);
         J.WriteDayNumber(31);
         J.SetMonths(2, true);
       },
       "\r\nMONTHLY ON DAY 31 OF FEB\r\n"},
      {[](TKDBJob& J) {
         // Day number 31 is still set from the row before, so this also shows that the ordinal
         // form wins over it.
         J.WriteDayOfMonth(5);
         J.WriteDayOfWeek(7);
       },
       "\r\nMONTHLY ON LAST SUN OF FEB\r\n"},
      {[](TKDBJob& J) {
         J.WriteRunType(TKDBJob::RunEveryWeeks);
         J.WriteInterval(2);
       },
       "\r\nEVERY 2 WEEKS ON MON, FRI\r\n"},
      {[](TKDBJob& J) { J.WriteRunType(TKDBJob::RunEveryMinutes); }, "\r\nEVERY 2 MINUTES ON MON, FRI\r\n"},
      {[](TKDBJob& J) { J.WriteRunType(TKDBJob::RunAtServerStart); }, "\r\nAT SERVER START\r\n"},
  };
  // All rows change the same job, so their order matters: the weekday row uses FEB from the row
  // before, EVERY 2 MINUTES uses the interval of the weeks row, and MON, FRI comes from the start
  // of the test.
  for (const auto& l : lines) {
    l.Set(*Job);
    EXPECT_NE(ToUtf8(Job->GetCreateSQL(true, false, false)).find(l.Line), std::string::npos) << l.Line;
  }
}

TEST_F(Jobs, AMonthlyDayOutsideTheMonthIsRefused) {
  Job->WriteRunType(TKDBJob::RunMonthly);
  // 0 and 32 are the nearest values outside the range from 1 to 31.
  for (int32_t day : {0, 32}) {
    Job->WriteDayNumber(day);
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { Job->Validate(); }, &message), 100);
    EXPECT_EQ(ToUtf8(message),
              "There is an error in the metadata for the job Nightly (Day number for month must be between 1 "
              "and 31)");
  }
  Job->WriteDayNumber(31);
  // Needs no assertion, because Validate reports a fault by raising, which would fail the test.
  Job->Validate();
  Job->WriteDayNumber(0);
  Job->WriteDayOfMonth(2);
  Job->Validate();  // the weekday form does not use the day number
}

TEST_F(Jobs, StoredFormKeepsTheScheduleAndFillsTheDaysOfOldDailyJobs) {
  Job->WriteRunType(TKDBJob::RunEveryHours);
  Job->WriteInterval(3);
  Job->WriteDefinitionText(u"JOB \"Nightly\"\r\nBEGIN\r\nEND");
  Job->WriteLastRun(Stamp("2026-03-02 10:20"));
  Job->WriteLockSlot(7);
  Config.WriteVersion(KDBConfigVersion);
  for (int32_t runType :
       {TKDBJob::RunEveryHours, TKDBJob::RunDaily, TKDBJob::RunWeekly, TKDBJob::RunEveryWeeks}) {
    SCOPED_TRACE(runType);
    Job->WriteRunType(runType);
    TKDBMemoryStream stream(CharacterSetUnicode);
    Job->Save(stream, false);
    // Save leaves the position at the end, so it has to go back to the start before Load can read.
    stream.WritePosition(0);
    auto loaded = Config.ReadJobs()->GetNewObjectAs<TKDBJob>();
    loaded->Load(stream);
    EXPECT_EQ(loaded->ReadInterval(), 3);
    EXPECT_EQ(ToUtf8(loaded->ReadDefinitionText()), "JOB \"Nightly\"\r\nBEGIN\r\nEND");
    EXPECT_EQ(loaded->ReadLastRun(), Stamp("2026-03-02 10:20"));
    EXPECT_EQ(loaded->ReadLockSlot(), 7);
    // No day was ever selected on the saved job. Loading fills in all seven for the hourly and
    // daily types, which had none stored, and leaves the two weekly types empty.
    bool filled = runType == TKDBJob::RunEveryHours || runType == TKDBJob::RunDaily;
    EXPECT_EQ(ToUtf8(loaded->ReadDayNames()), filled ? "Mon, Tue, Wed, Thu, Fri, Sat, Sun" : "");
  }
}

TEST_F(Jobs, TheRunUserFollowsARenameAndFallsBackToTheSystemUserWhenDropped) {
  CatalogSession catalogs;  // the walk through users' dependents reads the databases' catalogs
  catalogs.Attach(Config);
  TKDBUser* ann = AddUser(Config, u"Ann", u"pw");
  Job->WriteRunUser(ann);
  // The list owns the job from here on and the fixture's Job is null, so the test goes on with the
  // returned pointer.
  TKDBJob* job = Config.ReadJobs()->Add(std::move(Job));
  EXPECT_EQ(job->ReadRunUser(), ann);
  // Hands the new name to the dependents while the user is still called Ann; the user itself is
  // renamed by WriteName afterwards.
  ann->AlterDependencies(u"Bea");
  EXPECT_EQ(ToUtf8(job->ReadRunUserName()), "Bea");
  ann->WriteName(u"Bea");
  // Clears the name in the job, and a job without a run user name answers with the system user.
  ann->DropDependencies();
  EXPECT_EQ(ToUtf8(job->ReadRunUserName()), "");
  EXPECT_EQ(job->ReadRunUser(), Config.ReadSystemUser());
}

}  // namespace job_schedule
}  // namespace kdb::testing
