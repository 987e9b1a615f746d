// The script dataset: its text and the change rule, preparing through the held database,
// running with the session's events wired to the dataset's and opening on a result cursor,
// parameters to and from the engine, the conversion of a statement list into a script, and the
// debugging calls, which run beside the engine's debug thread under the session's mutex.
#include "engine/components/kdbcomp_script.h"

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_scanner.h"
#include "platform/dataset/db.h"

namespace kdb {

namespace {

constexpr KStringView NoScriptText = u"No SQL script specified";
constexpr KStringView NotPreparedText = u"Script has not been prepared";
constexpr KStringView NotDebuggingText = u"Script is not currently being debugged";

// Only these four characters are trimmed; any other space character, such as a no-break space,
// counts as script text.
bool IsLayout(char16_t Character) {
  return Character == u' ' || Character == u'\t' || Character == u'\r' || Character == u'\n';
}

// Text without leading and trailing blanks and line breaks.
KString TrimLayout(KStringView Text) {
  // first and last bound a half-open range. For " a\n" they end at 1 and 2, which gives "a"; for
  // text made only of layout they meet, which gives an empty string.
  size_t first = 0;
  size_t last = Text.size();
  while (first < last && IsLayout(Text[first])) ++first;
  while (last > first && IsLayout(Text[last - 1])) --last;
  return KString(Text.substr(first, last - first));
}

// The session manager the held database belongs to.
TKDBSessionManager* SessionOf(TKDBDBDataSet& DataSet) {
  TKDBSession* session = DataSet.ReadDBSession();
  return session != nullptr ? session->ReadHandle() : nullptr;
}

}  // namespace

TKDBScript::TKDBScript(TComponent* AOwner)
    : TKDBDBDataSet(AOwner), FSQL(std::make_unique<TStringList>()), FParams(std::make_unique<TParams>()) {
  // Edits to the list reach SQLChanged through this handler, so PSSetCommandText, ConvertSQL and
  // callers of ReadSQL need no call of their own.
  FSQL->OnChange = [this](TStringList*) { SQLChanged(); };
}

TKDBScript::~TKDBScript() {
  try {
    Disconnect();
  } catch (...) {
    // A destructor never throws; the cursor and the database were given back on the way.
  }
  // Disconnect ended a debug run of this script, so no callback is running through the link.
  FDebugLink.reset();
  // The handler captures this, so it is taken off before the members are destroyed.
  FSQL->OnChange = nullptr;
}

// ---- Text and parameters -------------------------------------------------------------------------

void TKDBScript::SQLChanged() {
  KString text = FSQL->ReadText();
  // Adding a line break at the end of the text therefore keeps the script prepared and its
  // parameters intact.
  if (TrimLayout(text) == TrimLayout(FOldSQL)) return;
  FOldSQL = text;
  // While the component is being loaded the text is only remembered: nothing is disconnected and
  // the parameters stay as they are.
  if (ReadComponentState().Contains(csReading)) return;
  Disconnect();
  // The old parameters belong to the old text. The next SetPrepared(true) fills the list again
  // from the engine's parameter values.
  FParams->Clear();
}

// Parameters become known by preparing. When there are none and the script is unprepared, it is
// prepared just for the copy and unprepared again, also when the copy fails.
void TKDBScript::CopyParams(TParams& Value) {
  if (FPrepared || FParams->ReadCount() > 0) {
    Value.Assign(*FParams);
    return;
  }
  WritePrepared(true);
  try {
    Value.Assign(*FParams);
  } catch (...) {
    // A failure to unprepare is dropped here so that the throw below still reports the failed
    // copy.
    try {
      WritePrepared(false);
    } catch (...) {
    }
    throw;
  }
  WritePrepared(false);
}

void TKDBScript::PSSetParams(const TParams& Params) {
  // An empty list leaves the present parameters alone, but the dataset closes in both cases.
  if (Params.ReadCount() > 0) FParams->Assign(Params);
  Close();
}

void TKDBScript::PSSetCommandText(KStringView CommandText) {
  if (!CommandText.empty()) FSQL->WriteText(CommandText);
}

// Wraps each statement of the list in an EXECUTE IMMEDIATE with its text as a quoted string. With
// TabSize 2, "DELETE FROM a; ; DELETE FROM b" becomes SCRIPT (), BEGIN, two lines indented by two
// blanks, and END. A negative TabSize counts as 0.
void TKDBScript::ConvertSQL(int32_t TabSize) {
  const KString text = FSQL->ReadText();
  const KString indent(static_cast<size_t>(TabSize > 0 ? TabSize : 0), u' ');
  // The text was copied above because Clear empties the list. The update bracket holds back change
  // notifications, so SQLChanged meets the finished script and not a half-built one; both exits
  // must end it.
  FSQL->BeginUpdate();
  try {
    FSQL->Clear();
    FSQL->Add(u"SCRIPT ()");
    FSQL->Add(u"BEGIN");
    // The whole text is read: an empty statement (";;" or blanks between two ";") gives no line
    // and does not end the reading.
    const int32_t length = static_cast<int32_t>(text.size());
    // Positions count from 1, hence the loop runs up to and including length. ReadSQLStatement
    // moves position on past what it read.
    int32_t position = 1;
    while (position <= length) {
      const int32_t before = position;
      KString statement = TrimLayout(ReadSQLStatement(text, position, u';'));
      if (!statement.empty())
        FSQL->Add(indent + u"EXECUTE IMMEDIATE " + TKDBEngine::QuotedSQLStr(statement) + u";");
      // Stops the loop if a call did not advance, which would otherwise repeat forever.
      if (position <= before) break;
    }
    FSQL->Add(u"END");
  } catch (...) {
    FSQL->EndUpdate();
    throw;
  }
  FSQL->EndUpdate();
}

// ---- Preparing -----------------------------------------------------------------------------------

void TKDBScript::CheckScriptText() const {
  if (TrimLayout(FSQL->ReadText()).empty()) DatabaseError(NoScriptText);
}

// Refuses while the dataset is open, and does nothing when the state already matches, so RunScript
// can call it before each run. A database flag must be held beforehand: Prepare sets dbfPrepared
// and OpenOnResult sets dbfOpened.
void TKDBScript::SetPrepared(bool Value) {
  CheckInactive();
  if (Value == FPrepared) return;
  if (Value) {
    CheckScriptText();
    DoBeforePrepare();
    TKDBDatabaseManager* database = ReadDBHandle();
    if (database == nullptr) DatabaseError(u"Cannot perform this operation on a closed database");
    const KString text = FSQL->ReadText();
    // The guard lives to the end of this block, so the AfterPrepare handler still runs under the
    // session's mutex.
    TKDBSessionMutexGuard lock(ReadHeldSessionMutex());
    FScriptHandle = database->PrepareScript(text);
    try {
      UpdateParamsFromValues(*FParams, *FScriptHandle->ReadParamValues());
    } catch (...) {
      // The new manager is given back when the parameters cannot be read, because FPrepared is
      // still false and FreeScript would not be reached for it later.
      database->FreeScriptManager(FScriptHandle);
      throw;
    }
    FPrepared = true;
    DoAfterPrepare();
    return;
  }
  FreeScript();
}

// Has no check for an open dataset, since SetDatabaseFlag calls it while the database is being
// given back. BeforeUnPrepare handlers still find the statement manager in place.
void TKDBScript::FreeScript() {
  DoBeforeUnPrepare();
  if (FScriptHandle != nullptr) {
    TKDBDatabaseManager* database = ReadDBHandle();
    // Freeing ends a debug run; the manager gives the mutex up while it waits for the thread.
    TKDBSessionMutexGuard lock(ReadHeldSessionMutex());
    if (database != nullptr)
      database->FreeScriptManager(FScriptHandle);
    else
      FScriptHandle = nullptr;
  }
  // The mutex is released by now, so the AfterUnPrepare handler runs without it and sees the
  // script as unprepared.
  FPrepared = false;
  DoAfterUnPrepare();
}

void TKDBScript::WritePrepared(bool Value) {
  if (Value)
    Prepare();
  else
    UnPrepare();
}

void TKDBScript::Prepare() {
  // The flag comes first because SetPrepared needs the database handle. If preparing fails the
  // flag is returned, and an error from that is dropped so that the first one is raised.
  SetDatabaseFlag(dbfPrepared, true);
  try {
    SetPrepared(true);
  } catch (...) {
    try {
      SetDatabaseFlag(dbfPrepared, false);
    } catch (...) {
    }
    RaiseComponentError();
  }
}

void TKDBScript::UnPrepare() {
  try {
    // Freeing comes before the flag is released. FPrepared is then false, so SetDatabaseFlag does
    // not free the script a second time.
    SetPrepared(false);
    SetDatabaseFlag(dbfPrepared, false);
  } catch (...) {
    RaiseComponentErrorOnRelease();
  }
}

bool TKDBScript::SetDatabaseFlag(TKDBDatabaseFlag Flag, bool Value) {
  // With dbfPrepared and dbfOpened both held, releasing dbfOpened leaves one flag and the script
  // stays prepared. With dbfOpened alone nothing is left, so the script is freed before the base
  // class releases the database.
  if (!Value && FPrepared && ReadDatabaseFlags().Contains(Flag)) {
    TKDBDatabaseFlags rest = ReadDatabaseFlags();
    rest.Exclude(Flag);
    // The manager belongs to the database the last flag gives back.
    if (rest.Empty()) FreeScript();
  }
  return TKDBDBDataSet::SetDatabaseFlag(Flag, Value);
}

void TKDBScript::Disconnect() {
  // Closing must come first, as SetPrepared refuses to unprepare an open dataset.
  Close();
  UnPrepare();
}

// ---- Running -------------------------------------------------------------------------------------

void TKDBScript::WireEvents(TKDBSessionManager& Session) {
  // Tells the engine which messages are wanted, then points the session's callbacks at this
  // script. An event without a handler gets an empty callback, which also replaces one set
  // earlier. Callers hold the session's mutex, as the callbacks belong to the session and not to
  // the script.
  FScriptHandle->WriteWantProgress(static_cast<bool>(OnProgress));
  FScriptHandle->WriteWantStatusMessages(static_cast<bool>(OnStatusMessage));
  FScriptHandle->WriteWantLogMessages(static_cast<bool>(OnLogMessage));
  Session.WriteOnProgress(OnProgress ? TKDBProgressEvent([this](int32_t PercentDone, bool& Continue) {
    DoProgress(PercentDone, Continue);
  })
                                     : TKDBProgressEvent());
  Session.WriteOnStatusMessage(
      OnStatusMessage ? TKDBStatusMessageEvent([this](const KString& Text) { DoStatusMessage(Text); })
                      : TKDBStatusMessageEvent());
  Session.WriteOnLogMessage(OnLogMessage
                                ? TKDBLogMessageEvent([this](const KString& Text) { DoLogMessage(Text); })
                                : TKDBLogMessageEvent());
}

void TKDBScript::WireDebugEvents(TKDBSessionManager& Session) {
  WireEvents(Session);
  FScriptHandle->WriteWantDebug(true);
  FScriptHandle->WriteWantDebugExceptions(FPauseOnExceptions.load());
  // The debug callbacks hold a weak link instead of this. Once the destructor resets FDebugLink,
  // lock fails and a late callback does nothing.
  const std::weak_ptr<TKDBScript*> link = FDebugLink;
  Session.WriteOnDebugNotification(
      OnDebugNotification ? TKDBDebugNotificationEvent(
                                [link](int32_t SourceLine, const Exception* Raised, bool PauseOnException) {
                                  if (std::shared_ptr<TKDBScript*> script = link.lock())
                                    (*script)->DoDebugNotification(SourceLine, Raised, PauseOnException);
                                })
                          : TKDBDebugNotificationEvent());
  Session.WriteOnDebugCompletion(OnDebugCompletion ? TKDBDebugCompletionEvent([link](bool Stopped) {
    if (std::shared_ptr<TKDBScript*> script = link.lock()) (*script)->DoDebugCompletion(Stopped);
  })
                                                   : TKDBDebugCompletionEvent());
}

TKDBSessionManager* TKDBScript::HeldSession() {
  // Null when there is no database or session, or when the session is not connected; callers must
  // test for it.
  TKDBSession* session = ReadDatabase() != nullptr ? ReadDatabase()->ReadSession() : nullptr;
  return session != nullptr && session->ReadConnected() ? session->ReadHandle() : nullptr;
}

// Leaves the debug callbacks in place; StartDebugScript puts the earlier ones back itself when a
// start fails.
void TKDBScript::UnwireEvents(TKDBSessionManager& Session) {
  Session.WriteOnProgress(nullptr);
  Session.WriteOnStatusMessage(nullptr);
  Session.WriteOnLogMessage(nullptr);
}

// Returns the result cursor, or null when the script gives none. Wiring, parameter copies and
// execution share one hold of the mutex, so the callbacks are removed before another run can take
// the session.
TKDBCursor* TKDBScript::RunScript() {
  CheckScriptText();
  try {
    SetPrepared(true);
    TKDBSessionManager* session = SessionOf(*this);
    if (session == nullptr) DatabaseError(u"Cannot perform this operation on a closed database");
    TKDBCursor* cursor = nullptr;
    TKDBSessionMutexGuard lock(&session->ReadSessionMutex());
    WireEvents(*session);
    try {
      TKDBParamValues& values = *FScriptHandle->ReadParamValues();
      CopyParamsToValues(*FParams, values);
      cursor = FScriptHandle->Execute();
      // Copied back after the run so that values the script assigned to its parameters reach
      // FParams.
      CopyValuesToParams(*FParams, values);
      // An elapsed time of 1500 is stored as 1.5.
      FExecutionTime = FScriptHandle->ReadElapsedTime() / 1000.0;
    } catch (...) {
      UnwireEvents(*session);
      throw;
    }
    UnwireEvents(*session);
    return cursor;
  } catch (...) {
    RaiseComponentError();
  }
}

void TKDBScript::OpenOnResult(const std::function<TKDBCursor*()>& Run) {
  // Holds the database during the run even if Prepare was never called. It stays set when the
  // dataset opens on a cursor.
  SetDatabaseFlag(dbfOpened, true);
  try {
    TKDBCursor* cursor = Run();
    if (cursor != nullptr) {
      // Open calls CreateHandle, which takes the cursor from here instead of running the script
      // again.
      FPendingCursor = cursor;
      Open();
      return;
    }
  } catch (...) {
    FPendingCursor = nullptr;
    try {
      SetDatabaseFlag(dbfOpened, false);
    } catch (...) {
      // The run's failure is the one to report.
    }
    throw;
  }
  // No result: the dataset stays closed, and the script goes unless Prepare holds it.
  SetDatabaseFlag(dbfOpened, false);
}

void TKDBScript::ExecScript() {
  CheckInactive();
  OpenOnResult([this] { return RunScript(); });
}

TKDBCursor* TKDBScript::CreateHandle() {
  // The exchange empties the slot, so a cursor is handed out once and a later Open runs the script
  // anew.
  TKDBCursor* pending = std::exchange(FPendingCursor, nullptr);
  if (pending != nullptr) return pending;
  return RunScript();
}

void TKDBScript::DestroyHandle(TKDBCursor* Handle) {
  // The cursor leaves its database's registry as it goes.
  delete Handle;
}

// ---- Debugging -----------------------------------------------------------------------------------

void TKDBScript::CheckScriptPrepared() const {
  if (!FPrepared) DatabaseError(NotPreparedText);
}

void TKDBScript::CheckScriptDebugging() const {
  if (!FDebugging) DatabaseError(NotDebuggingText);
}

void TKDBScript::StartDebugScript() {
  CheckInactive();
  CheckScriptText();
  // The run needs the database until EndDebugScript collects its result.
  if (!FPrepared) Prepare();
  TKDBSessionManager* session = HeldSession();
  TKDBSessionMutexGuard lock(ReadHeldSessionMutex());
  // A run refused because another script of the session is being debugged must leave that
  // run's callbacks in place.
  TKDBDebugNotificationEvent notification;
  TKDBDebugCompletionEvent completion;
  try {
    // The flags are set before Debug is called, because DoDebugCompletion changes them from the
    // run; setting them afterwards could overwrite its result.
    FPaused = false;
    FStopped = false;
    FDebugging = true;
    DoDebugStart();
    if (session == nullptr) DatabaseError(u"Cannot perform this operation on a closed database");
    notification = session->ReadOnDebugNotification();
    completion = session->ReadOnDebugCompletion();
    WireDebugEvents(*session);
    CopyParamsToValues(*FParams, *FScriptHandle->ReadParamValues());
    FScriptHandle->Debug();
  } catch (...) {
    // No run started, so none is being debugged.
    FDebugging = false;
    if (session != nullptr) {
      UnwireEvents(*session);
      session->WriteOnDebugNotification(std::move(notification));
      session->WriteOnDebugCompletion(std::move(completion));
    }
    RaiseComponentError();
  }
}

bool TKDBScript::EndDebugScript() {
  CheckScriptPrepared();
  CheckInactive();
  // A run ended by Stop has no result to collect, so the dataset stays closed and the answer is
  // False.
  if (FStopped) return false;
  OpenOnResult([this] {
    TKDBSessionManager* session = HeldSession();
    TKDBSessionMutexGuard lock(ReadHeldSessionMutex());
    const auto unwire = [&] {
      if (session == nullptr) return;
      UnwireEvents(*session);
      session->WriteOnDebugNotification(nullptr);
    };
    try {
      TKDBCursor* cursor = CallEngine([&] { return FScriptHandle->GetDebugCursor(); });
      CopyValuesToParams(*FParams, *FScriptHandle->ReadParamValues());
      FExecutionTime = FScriptHandle->ReadElapsedTime() / 1000.0;
      unwire();
      return cursor;
    } catch (...) {
      unwire();
      throw;
    }
  });
  return true;
}

// Needs a prepared script but no debug run. StartDebugScript keeps an existing preparation, so
// breakpoints set beforehand are on the manager that runs.
bool TKDBScript::SetBreakpoint(int32_t LineNumber) {
  CheckScriptPrepared();
  return CallEngine([&] { return FScriptHandle->SetBreakpoint(LineNumber); });
}

bool TKDBScript::BreakpointSet(int32_t LineNumber) {
  CheckScriptPrepared();
  return CallEngine([&] { return FScriptHandle->BreakpointSet(LineNumber); });
}

bool TKDBScript::RemoveBreakpoint(int32_t LineNumber) {
  CheckScriptPrepared();
  return CallEngine([&] { return FScriptHandle->RemoveBreakpoint(LineNumber); });
}

// Pause, StepOver, Resume and Stop only set the debugger's flags and signal it: they reach it
// without the session's mutex, which a running statement holds.
void TKDBScript::Pause() {
  CheckScriptDebugging();
  kdb::CallEngineAbortSwallowed([&] { FScriptHandle->Pause(); });
  // Set as soon as the request returns, without waiting for the notification from the debug
  // thread.
  FPaused = true;
}

void TKDBScript::StepOver() {
  CheckScriptDebugging();
  // Wires again, since handlers may have changed and another script's run clears the session's
  // message callbacks. The mutex is released before the debugger is signalled. FPaused is left as
  // it is, because the next notification sets it.
  if (TKDBSessionManager* session = HeldSession()) {
    TKDBSessionMutexGuard lock(&session->ReadSessionMutex());
    WireDebugEvents(*session);
  }
  kdb::CallEngineAbortSwallowed([&] { FScriptHandle->StepOver(); });
}

void TKDBScript::Resume() {
  CheckScriptDebugging();
  if (TKDBSessionManager* session = HeldSession()) {
    TKDBSessionMutexGuard lock(&session->ReadSessionMutex());
    WireDebugEvents(*session);
  }
  // Cleared before the signal: the run may reach a breakpoint at once, and clearing it afterwards
  // would wipe out the pause that DoDebugNotification recorded.
  FPaused = false;
  kdb::CallEngineAbortSwallowed([&] { FScriptHandle->Resume(); });
}

void TKDBScript::Stop() {
  CheckScriptDebugging();
  // FDebugging and FStopped do not change here; DoDebugCompletion sets them when the run reports
  // its end.
  kdb::CallEngineAbortSwallowed([&] { FScriptHandle->Stop(); });
}

void TKDBScript::GetDebugVariableNames(TStrings& List) {
  CheckScriptDebugging();
  List.Clear();
  TKDBStringsList names;
  CallEngineAbortSwallowed([&] { FScriptHandle->GetVariableNames(names); });
  for (int32_t index = 0; index < names.ReadCount(); ++index) List.Add(names.ReadStrings(index));
}

TKDBDebugVariable TKDBScript::GetDebugVariable(const KString& Name) {
  CheckScriptDebugging();
  TKDBVariableData data;
  try {
    TKDBSessionMutexGuard lock(ReadHeldSessionMutex());
    data = FScriptHandle->GetVariableData(Name);
  } catch (const EKDBAbortException&) {
    // An abort gives an empty variable of the simple type instead of an error.
    data = TKDBVariableData();
    data.VariableType = VariableTypeSimple;
  } catch (...) {
    RaiseComponentError();
  }
  TKDBDebugVariable result;
  result.Name = data.Name;
  // The component's enumeration lies one above the engine's numbering, leaving room for vtNone: an
  // engine type n in range becomes n + 1, and a value outside the range becomes vtNone.
  result.VariableType = data.VariableType >= VariableTypeSimple && data.VariableType <= VariableTypeStatement
                            ? static_cast<TKDBDebugVariableType>(data.VariableType + 1)
                            : vtNone;
  result.Line = data.Line;
  result.Column = data.Column;
  result.DataType = data.DataType;
  result.Count = data.Count;
  result.Value = data.Value;
  return result;
}

// ---- Events --------------------------------------------------------------------------------------

void TKDBScript::DoProgress(int32_t PercentDone, bool& Continue) {
  if (OnProgress) OnProgress(this, PercentDone, Continue);
}

void TKDBScript::DoStatusMessage(const KString& StatusMessage) {
  if (OnStatusMessage) OnStatusMessage(this, StatusMessage);
}

void TKDBScript::DoLogMessage(const KString& LogMessage) {
  if (OnLogMessage) OnLogMessage(this, LogMessage);
}

void TKDBScript::DoBeforePrepare() {
  if (BeforePrepare) BeforePrepare(this);
}

void TKDBScript::DoAfterPrepare() {
  if (AfterPrepare) AfterPrepare(this);
}

void TKDBScript::DoBeforeUnPrepare() {
  if (BeforeUnPrepare) BeforeUnPrepare(this);
}

void TKDBScript::DoAfterUnPrepare() {
  if (AfterUnPrepare) AfterUnPrepare(this);
}

void TKDBScript::DoDebugStart() {
  if (OnDebugStart) OnDebugStart(this);
}

void TKDBScript::DoDebugNotification(int32_t SourceLine, const Exception* ExceptionRaised,
                                     bool PauseOnException) {
  (void)PauseOnException;
  // A stop without an exception is a pause; one with an exception is a pause only when
  // FPauseOnExceptions is set. The handler below receives its own copy of the exception.
  FPaused = ExceptionRaised == nullptr ? true : FPauseOnExceptions.load();
  if (OnDebugNotification)
    OnDebugNotification(this, SourceLine,
                        ExceptionRaised != nullptr ? std::make_unique<EKDBError>(*ExceptionRaised) : nullptr);
}

void TKDBScript::DoDebugCompletion(bool Stopped) {
  // The flags change before the event, so a handler already sees the run as ended, and FStopped
  // then decides what EndDebugScript answers.
  FDebugging = false;
  FPaused = false;
  FStopped = Stopped;
  if (OnDebugCompletion) OnDebugCompletion(this);
}

// ---- Scripts run by the session and database components ------------------------------------------

namespace {

// Runs SQL through Script, or through a temporary script with the given events; Names sets the
// script's session and database names.
template <typename TOwner>
void RunScriptText(TOwner& Owner, const KString& SessionName, const KString& DatabaseName, const KString& SQL,
                   TParams* Params, TKDBScript* Script) {
  // Owns the script made when the caller gives none, and frees it on return or on an exception. A
  // script passed in keeps its own event handlers.
  std::unique_ptr<TKDBScript> temporary;
  if (Script == nullptr) {
    temporary.reset(CreateComponent<TKDBScript>(nullptr));
    Script = temporary.get();
    Script->OnProgress = Owner.OnProgress;
    Script->OnStatusMessage = Owner.OnStatusMessage;
    Script->OnLogMessage = Owner.OnLogMessage;
  }
  Script->Close();
  Script->WriteSessionName(SessionName);
  Script->WriteDatabaseName(DatabaseName);
  Script->ReadSQL().WriteText(SQL);
  // Must follow the text, because a changed text makes SQLChanged clear the parameters.
  if (Params != nullptr) Script->ReadParams().Assign(*Params);
  Script->ExecScript();
  if (Params != nullptr) Params->Assign(Script->ReadParams());
}

}  // namespace

void TKDBSession::ExecuteScript(const KString& SQL, TParams* Params, TKDBScript* Script) {
  Open();
  RunScriptText(*this, ReadSessionName(), u"Configuration", SQL, Params, Script);
}

void TKDBDatabase::ExecuteScript(const KString& SQL, TParams* Params, TKDBScript* Script) {
  Open();
  // The name comes from the session object the database is attached to, and from the database's
  // own property only when there is none.
  const KString session = ReadSession() != nullptr ? ReadSession()->ReadSessionName() : ReadSessionName();
  RunScriptText(*this, session, ReadDatabaseName(), SQL, Params, Script);
}

}  // namespace kdb
