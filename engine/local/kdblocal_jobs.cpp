// Jobs on the session: their definition changes (CREATE, ALTER, DROP, RENAME, RESET JOB) and
// the run-time interface through which a job scheduler finds, starts, runs and stops jobs. A
// running job holds its exclusive lock in the configuration lock file from StartJob to
// StopJob, which keeps every other session and process from changing it meanwhile.
#include "engine/base/kdbdatetime.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_session.h"
#include "engine/local/kdblocal_steps.h"

namespace kdb {

namespace {

// Function code under which ExecuteJob logs the start of a job's run.
constexpr int32_t FunctionExecuteJob = 94;

// With RaiseException false an unknown name gives null, which JobEnabled relies on. The other
// callers pass true and use the result without a null test. The pointer belongs to the
// configuration, so look it up inside a read or update bracket.
TKDBJob* FindJob(TKDBConfig& Config, const KString& Name, bool RaiseException) {
  return static_cast<TKDBJob*>(Config.ReadJobs()->FindByName(Name, RaiseException));
}

}  // namespace

// ---- Definition changes ----------------------------------------------------------------------

TKDBJob* TKDBLocalSessionManager::BeginCreateJob(const KString& NewJobName) {
  return static_cast<TKDBJob*>(
      BeginCreateObject(u"CREATE JOB %s", NewJobName, FConfig->ReadJobs(), [this](TKDBConfigObject& Obj) {
        // The new job gets its lock slot from the configuration here, and EndCreateJob passes that
        // same slot on to EndCreateObject.
        static_cast<TKDBJob&>(Obj).WriteLockSlot(FConfig->GetNewJobLockSlot());
      }));
}

// Ends what BeginCreateJob started. A job that is not to be kept goes to CancelCreateJob instead.
void TKDBLocalSessionManager::EndCreateJob(TKDBJob* NewJob) {
  EndCreateObject(NewJob, FConfig->ReadJobs(), NewJob->ReadLockSlot());
}

void TKDBLocalSessionManager::CancelCreateJob(TKDBJob* NewJob) {
  CancelCreateObject(NewJob);
}

// Opens an alteration that the caller closes with exactly one of EndAlterJob and CancelAlterJob.
// If EndAlterJob throws from Validate, EndAlterObject has not run yet.
TKDBJob* TKDBLocalSessionManager::BeginAlterJob(const KString& ExistingJobName) {
  return static_cast<TKDBJob*>(
      BeginAlterObject(u"ALTER JOB %s", ExistingJobName, FConfig->ReadJobs(), true, false, true));
}

void TKDBLocalSessionManager::EndAlterJob(TKDBJob* ExistingJob) {
  // A schedule the creation would refuse is refused here too, before anything is written.
  ExistingJob->Validate();
  EndAlterObject(ExistingJob);
}

void TKDBLocalSessionManager::CancelAlterJob(TKDBJob* ExistingJob) {
  CancelAlterObject(ExistingJob);
}

// Besides the lock on the job, the drop asks for a dependency check, which the rename below does
// not.
void TKDBLocalSessionManager::DropJob(const KString& JobName) {
  DropObject(u"DROP JOB %s", JobName, FConfig->ReadJobs(),
             {.SystemCheckAlways = false, .Lock = true, .CheckDependencies = true});
}

void TKDBLocalSessionManager::RenameJob(const KString& ExistingJobName, const KString& NewJobName) {
  // The stored text starts with the job's name: it follows the rename.
  RenameObject(u"RENAME JOB %s TO %s", ExistingJobName, NewJobName, FConfig->ReadJobs(),
               {.SystemCheckAlways = false, .Lock = true, .Steps = [&](TKDBConfigObject& Obj) {
                  // Runs as an extra step of RenameObject, so the name inside the definition
                  // changes within the same operation as the object's own name.
                  static_cast<TKDBJob&>(Obj).ReadDefinition()->Rename(NewJobName);
                }});
}

// Sets the job's last run back to zero in one configuration update, under the job's exclusive
// lock. A job that another session is running is locked from StartJob to StopJob, so its last run
// cannot be reset meanwhile.
void TKDBLocalSessionManager::ResetJob(const KString& JobName) {
  CheckConfigChange(OperationText(u"RESET JOB %s", JobName));
  // Stands before the try: if the update cannot begin, there is none to cancel.
  FConfigManager->BeginUpdate();
  TKDBJob* job = nullptr;
  try {
    job = FindJob(*FConfig, JobName, true);
    // Only the system user gets past this check; for anyone else CheckSystemObject decides whether
    // the job may be changed.
    if (!IsSystemUser(nullptr)) job->CheckSystemObject();
    WithExclusiveLock(job, true, [&] {
      job->WriteLastRun(0);
      // The update ends while the lock is still held, so no other session can take the job between
      // the change and its saving.
      FConfigManager->EndUpdate();
    });
  } catch (...) {
    try {
      FConfigManager->CancelUpdate();
    } catch (...) {
      // The configuration is re-read at the next bracket; the first failure is the one to report.
    }
    throw;
  }
  ResetStatusMessage(job);
}

// Does nothing when the session has no configuration database manager, since there is then no Jobs
// table to mark as changed.
void TKDBLocalSessionManager::ResetJobsTable() {
  if (FConfigDatabaseManager != nullptr) FConfigDatabaseManager->ConfigurationTableChanged(u"Jobs");
}

// ---- Run-time interface ----------------------------------------------------------------------

void TKDBLocalSessionManager::WithJobRead(const KString& JobName, const std::function<void(TKDBJob&)>& Work) {
  // An unknown name raises before Work is called, so Work can rely on a real job. The reference is
  // good only inside the bracket; Work must copy out what the caller needs later, as GetJobDetails
  // does.
  WithConfigRead([&] { Work(*FindJob(*FConfig, JobName, true)); });
}

// Shared body of the four enable and disable methods; a null JobName means all jobs. The login
// check comes before the administrator check, so a session without a user is told to log in rather
// than that it lacks privileges. The flag is written in a read bracket, without the update bracket
// that ResetJob uses.
void TKDBLocalSessionManager::SwitchJobs(const KString* JobName, bool Enable) {
  KString operation = JobName != nullptr
                          ? OperationText(Enable ? u"ENABLE JOB %s" : u"DISABLE JOB %s", *JobName)
                          : KString(Enable ? u"ENABLE JOBS" : u"DISABLE JOBS");
  CheckLoggedIn(operation);
  CheckAdministrator(operation);
  auto switchOne = [&](TKDBJob& Job) {
    if (!IsSystemUser(nullptr)) Job.CheckSystemObject();
    Job.WriteEnabled(Enable);
    Enable ? EnableStatusMessage(&Job) : DisableStatusMessage(&Job);
  };
  if (JobName != nullptr) {
    WithJobRead(*JobName, switchOne);
    return;
  }
  // Jobs before one that refuses stay switched.
  WithConfigRead([&] {
    for (TKDBConfigObject* job : FConfig->ReadJobs()->Items()) switchOne(*static_cast<TKDBJob*>(job));
  });
}

void TKDBLocalSessionManager::EnableJob(const KString& JobName) {
  SwitchJobs(&JobName, true);
}

void TKDBLocalSessionManager::DisableJob(const KString& JobName) {
  SwitchJobs(&JobName, false);
}

void TKDBLocalSessionManager::EnableJobs() {
  SwitchJobs(nullptr, true);
}

void TKDBLocalSessionManager::DisableJobs() {
  SwitchJobs(nullptr, false);
}

// An unknown job reads as disabled instead of raising, so a scheduler can ask about a job that has
// been dropped.
bool TKDBLocalSessionManager::JobEnabled(const KString& JobName) {
  bool enabled = false;
  WithConfigRead([&] {
    TKDBJob* job = FindJob(*FConfig, JobName, false);
    enabled = job != nullptr && job->ReadEnabled();
  });
  return enabled;
}

// Replaces the content of JobNames. An empty JobCategory takes jobs of every category; otherwise
// case is ignored, so "nightly" matches a job whose category is "NIGHTLY". The job itself decides
// last, in RequiresScheduling, whether it is due.
void TKDBLocalSessionManager::GetJobsToExecute(TKDBStringsList& JobNames, const KString& JobCategory,
                                               bool IsStartup) {
  JobNames.Clear();
  WithConfigRead([&] {
    for (TKDBConfigObject* item : FConfig->ReadJobs()->Items()) {
      auto* job = static_cast<TKDBJob*>(item);
      // A job in progress is left out, so that it is not offered for a second start before StopJob
      // has cleared the flag.
      if (!job->ReadEnabled() || job->ReadInProgress()) continue;
      if (!JobCategory.empty() && !EqualsIgnoreCase(job->ReadRunCategory(), JobCategory)) continue;
      if (job->RequiresScheduling(IsStartup)) JobNames.Add(job->ReadName());
    }
  });
}

void TKDBLocalSessionManager::GetJobDetails(const KString& JobName, KString& JobDescription,
                                            KString& JobUserName) {
  WithJobRead(JobName, [&](TKDBJob& Job) {
    JobDescription = Job.ReadDescription();
    TKDBUser* user = Job.ReadRunUser();
    // A job without a run user gives an empty name, not an error.
    JobUserName = user != nullptr ? user->ReadName() : KString();
  });
}

void TKDBLocalSessionManager::StartJob(const KString& JobName) {
  WithJobRead(JobName, [&](TKDBJob& Job) {
    // The lock comes first: if it cannot be had, the exception leaves the job unmarked. The lock
    // outlives this call and the read bracket, so each successful StartJob needs a StopJob to
    // release it.
    FLockManager->LockObject(Job.ReadLockableRole(), ltExclusive, -1);
    Job.WriteInProgress(true);
  });
}

// Works in two phases. Inside a read bracket the job is found, compiled and initialized; the body
// then runs after the bracket has ended, so a long job does not hold the configuration. StartJob
// and StopJob are not called here: the caller puts them around this call.
void TKDBLocalSessionManager::ExecuteJob(const KString& JobName) {
  CheckLoggedIn(OperationText(u"EXECUTE JOB %s", JobName));
  TKDBJob* job = nullptr;
  bool compiled = false;
  TKDBFirstFailure prepare;
  FConfigManager->BeginRead();
  prepare.Run([&] {
    job = FindJob(*FConfig, JobName, true);
    // The definition gets the configuration database's catalog before Compile; without such a
    // manager it is compiled with the catalog it has.
    if (TKDBCatalog* catalog =
            FConfigDatabaseManager != nullptr ? FConfigDatabaseManager->ReadCatalog() : nullptr)
      job->ReadDefinition()->WriteCatalog(catalog);
    job->Compile();
    compiled = true;
    TKDBContextScope scope(*FEvaluator, *FContext);
    TKDBEvaluatorContext* installed = FEvaluator->ReadContext();
    installed->SetDatabaseManager(FConfigDatabaseManager);
    try {
      FEvaluator->Initialize(job->ReadDefinition()->ReadTokens());
    } catch (...) {
      try {
        installed->RestoreDatabaseManager();
      } catch (...) {
      }
      throw;
    }
    // A USE at the top of the body opened its database on the installed copy of the context,
    // which goes with the scope: the run opens it again.
    installed->RestoreDatabaseManager();
  });
  // Releases the definition only when Compile succeeded. This and EndRead run even if initializing
  // failed, and Raise comes after both, so the failure is reported only once the brackets are
  // closed.
  if (compiled) prepare.Run([&] { job->ReadDefinition()->Unlock(); });
  prepare.Run([&] { FConfigManager->EndRead(); });
  prepare.Raise();
  LogEvent(0, FunctionExecuteJob, 0,
           FormatText(u"Job: %s Description: %s", {job->ReadName(), job->ReadDescription()}));
  TKDBExprToken* body = job->ReadDefinition()->ReadTokens();
  // The scope of the first phase is gone, so the run installs the context anew and sets its
  // database manager again.
  TKDBContextScope scope(*FEvaluator, *FContext);
  FEvaluator->ReadContext()->SetDatabaseManager(FConfigDatabaseManager);
  TKDBFirstFailure run;
  run.Run([&] { FEvaluator->ExecuteRoutineBody(body); });
  // The body is reset whether or not it succeeded, which leaves its tokens ready for another run;
  // Raise then reports the failure of the run.
  run.Run([&] { FEvaluator->Reset(body); });
  run.Raise();
}

// Counterpart of StartJob: clears the in-progress flag and gives up the exclusive lock on both
// paths. A failed run records its error with the retry count and leaves the last run time alone. A
// successful run stores the current time as last run, for which it needs an update bracket.
void TKDBLocalSessionManager::StopJob(const KString& JobName, bool JobSuccess, int32_t JobRetries) {
  if (!JobSuccess) {
    WithJobRead(JobName, [&](TKDBJob& Job) {
      Job.WriteInProgress(false);
      Job.SetLastRunError(JobRetries);
      FLockManager->UnlockObject(Job.ReadLockableRole(), ltExclusive);
    });
    return;
  }
  FConfigManager->BeginUpdate();
  try {
    TKDBJob* job = FindJob(*FConfig, JobName, true);
    job->WriteInProgress(false);
    job->WriteLastRun(CurrentTimeStamp(false));
    FLockManager->UnlockObject(job->ReadLockableRole(), ltExclusive);
    FConfigManager->EndUpdate();
  } catch (...) {
    try {
      FConfigManager->CancelUpdate();
    } catch (...) {
      // The configuration is re-read at the next bracket; the first failure is the one to report.
    }
    throw;
  }
}

}  // namespace kdb
