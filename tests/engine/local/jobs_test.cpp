// Jobs driven as a scheduler drives them: a round that finds due jobs, starts, runs and stops
// them, where failures past the retry limit disable a job and a success stores its last run;
// and a job held by another process, which refuses every change of its definition until that
// process lets it go, whose last run this process then reads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/kdbstmtmgr.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_list.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/local/kdblocal_eval.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace job_runs {

using testing_support::ReadFileBytes;

void RunSql(TKDBLocalSessionManager& Session, const KString& Text) {
  RunConfigSql(Session, Text);
}

// A job due at every check of any day, running Body.
KString CreateJobSql(const KString& Name, const KString& Schedule, const KString& Body) {
  return u"CREATE JOB \"" + Name +
         u"\" RUN AS \"Administrator\" FROM DATE '2000-01-01' TO DATE '2999-12-31' " + Schedule +
         u" BETWEEN TIME '00:00' AND TIME '23:59:59' " + Body;
}

// The holder: a second process, forked before any engine starts, that starts the job "Nightly"
// on 's', stops it with success on 'x' and answers each with the same byte once done.
[[noreturn]] void RunHolder(const KString& Folder, int ToParent, int FromParent) {
  int code = 0;
  try {
    if (!Receive(FromParent, 'g')) ::_exit(2);
    LocalEngine engine(Folder);
    TKDBLocalExecutionServices execution;  // borrowed by the session, which goes first
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession(&execution);
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"Scheduler");
    LoginAsAdministrator(*session);
    if (!Receive(FromParent, 's')) ::_exit(0);  // not needed by this test
    session->StartJob(u"Nightly");
    if (!Send(ToParent, 's') || !Receive(FromParent, 'x')) ::_exit(2);
    session->StopJob(u"Nightly", true, 0);
    if (!Send(ToParent, 'x')) ::_exit(2);
    char end = 0;
    (void)::read(FromParent, &end, 1);  // until the parent lets go
  } catch (const std::exception& E) {
    std::fprintf(stderr, "the holder stopped: %s\n", E.what());
    code = 3;
  } catch (...) {
    code = 3;
  }
  ::_exit(code);
}

class JobRuns : public LockFolderTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        ForkChild(Holder, [&](int ToParent, int FromParent) { RunHolder(FFolder, ToParent, FromParent); }));
    RaceTheClock();
    Local = std::make_unique<LocalEngine>(FFolder);
    Admin = Local->NewSession(&Execution);
    Admin->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Admin, u"Admin");
    LoginAsAdministrator(*Admin);
    ASSERT_TRUE(Send(Holder.ToChild, 'g'));
  }
  void TearDown() override {
    ::close(Holder.ToChild);
    Holder.ToChild = -1;
    int status = 0;
    ::waitpid(Holder.Pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder failed";
    Admin.reset();
    Local.reset();
    LockFolderTest::TearDown();
  }
  std::string ConfigBytes() {
    return ReadFileBytes(ToUtf8(Admin->ReadConfigManager()->ReadFullFileName())).value_or("<missing>");
  }
  // The job as the configuration file has it now. Borrowed until the next bracket.
  TKDBJob* Job(const KString& Name) {
    Admin->ReadConfigManager()->BeginRead();
    auto* job = static_cast<TKDBJob*>(Admin->ReadConfig()->ReadJobs()->FindByName(Name, false));
    Admin->ReadConfigManager()->EndRead();
    return job;
  }
  std::vector<std::string> Due() {
    TKDBStringsList names;
    Admin->GetJobsToExecute(names, u"", false);
    std::vector<std::string> due;
    for (int32_t index = 0; index < names.ReadCount(); ++index)
      due.push_back(ToUtf8(names.ReadStrings(index)));
    return due;
  }

  TForkedChild Holder;
  std::unique_ptr<LocalEngine> Local;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Admin;
};

TEST_F(JobRuns, FailedRunsPastTheLimitDisableAJobAndASuccessStoresItsLastRun) {
  RunSql(*Admin, CreateJobSql(u"Broken", u"EVERY 1 MINUTES",
                              u"BEGIN\r\n  RAISE ERROR CODE 10000 MESSAGE 'boom';\r\nEND"));
  RunSql(*Admin, CreateJobSql(u"Tidy", u"ONCE", u"BEGIN\r\nEND") + u" DESCRIPTION 'Sweep'");
  RunSql(*Admin, CreateJobSql(u"Weekend", u"ONCE", u"CATEGORY 'Late' BEGIN\r\nEND"));
  EXPECT_EQ(Due(), (std::vector<std::string>{"Broken", "Tidy", "Weekend"}));
  TKDBStringsList late;
  Admin->GetJobsToExecute(late, u"LATE", false);
  EXPECT_EQ(late.ReadCount(), 1);
  // Two failures are allowed; the third disables the job and clears its count.
  for (int32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Due().front(), "Broken");
    Admin->StartJob(u"Broken");
    EXPECT_EQ(Due(), (std::vector<std::string>{"Tidy", "Weekend"})) << "a running job is not due";
    KString failure;
    EXPECT_EQ(ErrorCodeOf([&] { Admin->ExecuteJob(u"Broken"); }, &failure), 10000) << ToUtf8(failure);
    Admin->StopJob(u"Broken", false, 2);
    EXPECT_EQ(Job(u"Broken")->ReadRunRetries(), round < 3 ? round : 0);
  }
  EXPECT_FALSE(Admin->JobEnabled(u"Broken"));
  EXPECT_FALSE(Admin->JobEnabled(u"Nobody"));
  EXPECT_EQ(Due(), (std::vector<std::string>{"Tidy", "Weekend"}));
  Admin->EnableJob(u"Broken");
  EXPECT_TRUE(Admin->JobEnabled(u"Broken"));

  KString description, user;
  Admin->GetJobDetails(u"Tidy", description, user);
  EXPECT_EQ(ToUtf8(description), "Sweep");
  EXPECT_EQ(ToUtf8(user), "Administrator");
  Admin->StartJob(u"Tidy");
  Admin->ExecuteJob(u"Tidy");
  std::string before = ConfigBytes();
  Admin->StopJob(u"Tidy", true, 2);
  EXPECT_FALSE(ConfigBytes() == before) << "the last run is written";
  EXPECT_NE(Job(u"Tidy")->ReadLastRun(), 0);
  EXPECT_EQ(Due(), (std::vector<std::string>{"Broken", "Weekend"})) << "a job run once is done";
  RunSql(*Admin, u"RESET JOB \"Tidy\"");
  EXPECT_EQ(Job(u"Tidy")->ReadLastRun(), 0);
  EXPECT_EQ(Due(), (std::vector<std::string>{"Broken", "Tidy", "Weekend"}));
}

TEST_F(JobRuns, AJobAnotherProcessRunsCannotBeChangedUntilItStops) {
  RunSql(*Admin, CreateJobSql(u"Nightly", u"ONCE", u"BEGIN\r\nEND"));
  ASSERT_TRUE(Send(Holder.ToChild, 's') && Receive(Holder.FromChild, 's'));
  const std::string before = ConfigBytes();
  for (const KString& statement :
       {CreateJobSql(u"Nightly", u"DAILY", u"BEGIN\r\nEND").replace(0, 6, u"ALTER"),
        KString(u"DROP JOB \"Nightly\""), KString(u"RENAME JOB \"Nightly\" TO \"Daily\""),
        KString(u"RESET JOB \"Nightly\"")}) {
    SCOPED_TRACE(ToUtf8(statement));
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { RunSql(*Admin, statement); }, &message), 300);
    EXPECT_EQ(ToUtf8(message),
              "Cannot lock the job Nightly in the configuration KDBConfig for exclusive access");
    EXPECT_TRUE(ConfigBytes() == before) << "a refused change rewrote the configuration";
  }
  EXPECT_EQ(ErrorCodeOf([&] { Admin->StartJob(u"Nightly"); }), 300);
  EXPECT_EQ(Job(u"Nightly")->ReadLastRun(), 0);
  ASSERT_TRUE(Send(Holder.ToChild, 'x') && Receive(Holder.FromChild, 'x'));
  EXPECT_NE(Job(u"Nightly")->ReadLastRun(), 0) << "the other process's run is read here";
  // Nothing of the refusals is held: the job changes now.
  RunSql(*Admin, u"RENAME JOB \"Nightly\" TO \"Daily\"");
  RunSql(*Admin, u"DROP JOB \"Daily\"");
  EXPECT_EQ(Job(u"Daily"), nullptr);
}

}  // namespace job_runs
}  // namespace kdb::testing
