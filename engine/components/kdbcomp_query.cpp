// The query dataset: the SQL text and its named parameters, preparing into a statement manager
// of the held database, running with the caller's wishes (live result, plan, messages), opening
// on a result cursor or leaving the query closed, the master link that feeds parameters, and the
// statement run behind the session and database components' Execute.
#include "engine/components/kdbcomp_query.h"

#include <algorithm>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_chars.h"
#include "platform/dataset/db.h"

namespace kdb {

namespace {

// Raised from two places: CreateResultCursor when the SQL list has no lines, and SetPrepared when
// the parsed text comes out empty.
constexpr KStringView NoSQLStatement = u"No SQL statement specified";

}  // namespace

// ---- TKDBQueryDataLink -------------------------------------------------------------------------

TDataSet* TKDBQueryDataLink::GetDetailDataSet() const {
  return FQuery;
}

// An open query is run again when the master link opens or closes. RefreshParams itself checks
// that the master is active, so a closing master leaves the present rows in place.
void TKDBQueryDataLink::ActiveChanged() {
  if (FQuery->ReadActive()) FQuery->RefreshParams();
}

// A null Field means the record as a whole changed, as when the master scrolls. An edit to a
// single master field does not rerun the query.
void TKDBQueryDataLink::RecordChanged(TField* Field) {
  if (Field == nullptr && FQuery->ReadActive()) FQuery->RefreshParams();
}

void TKDBQueryDataLink::CheckBrowseMode() {
  if (FQuery->ReadActive()) FQuery->CheckBrowseMode();
}

// ---- TKDBQuery ---------------------------------------------------------------------------------

TKDBQuery::TKDBQuery(TComponent* AOwner)
    : TKDBDBDataSet(AOwner),
      FPlan(std::make_unique<TStringList>()),
      FSQL(std::make_unique<TStringList>()),
      FParams(std::make_unique<TParams>()),
      FDataLink(std::make_unique<TKDBQueryDataLink>(this)) {
  // Edits made directly on the line list reach SQLChanged through this handler, so the parsed text
  // and the parameters follow them without a call to WriteSQL.
  FSQL->OnChange = [this](TStringList*) { SQLChanged(); };
}

TKDBQuery::~TKDBQuery() {
  try {
    Disconnect();
  } catch (...) {
    // A destructor never throws; the base gives back a database still held.
  }
  // Tried apart from Disconnect, so that a failure while closing does not keep the statement from
  // being given back.
  try {
    FreeStatement();
  } catch (...) {
  }
  // The handler captures this query, so it is taken off before the members it would use are
  // destroyed.
  FSQL->OnChange = nullptr;
  FDataLink.reset();
}

// ---- Properties --------------------------------------------------------------------------------

void TKDBQuery::WriteSQL(const TStrings& Value) {
  // Text that differs only in blanks or line breaks at its ends counts as unchanged: an open or
  // prepared query stays as it is.
  if (TrimBlanksAndLineBreaks(Value.ReadText()) == TrimBlanksAndLineBreaks(FSQL->ReadText())) return;
  Disconnect();
  // The update bracket holds back the change event until the whole list is assigned. Otherwise
  // SQLChanged could parse a half-filled text and drop parameters whose names come later.
  // EndUpdate runs on the failure path too, or the list would stay silent.
  FSQL->BeginUpdate();
  try {
    FSQL->Assign(Value);
  } catch (...) {
    FSQL->EndUpdate();
    throw;
  }
  FSQL->EndUpdate();
}

void TKDBQuery::WriteSQLText(KStringView Value) {
  TStringList lines;
  lines.WriteText(Value);
  WriteSQL(lines);
}

// Compares with the last text handled, not with the list's previous state, so repeated
// notifications for the same text do nothing. Outside loading, a real change closes and unprepares
// the query before the text is parsed again.
void TKDBQuery::SQLChanged() {
  KString text = FSQL->ReadText();
  if (TrimBlanksAndLineBreaks(text) == TrimBlanksAndLineBreaks(FOldSQL)) return;
  FOldSQL = text;
  TComponentState state = ReadComponentState();
  if (state.Contains(csLoading) || state.Contains(csReading)) {
    // Parameters configured together with the text stay as they were given.
    MakeText(false);
    return;
  }
  // WriteSQL has disconnected already, but a direct edit of the lines arrives here with the query
  // possibly still open or prepared on the old text.
  Disconnect();
  MakeText(FParamCheck || state.Contains(csDesigning));
  DataEvent(dePropertyChange, 0);
}

// Parses the SQL into FText, the form handed to the engine at prepare. With Collect the parameter
// list is rebuilt from the names found; without it the list is left untouched.
void TKDBQuery::MakeText(bool Collect) {
  KString text = FSQL->ReadText();
  TParams found;
  int32_t position = 1;
  KString result;
  ParseSQLText(text, position, &found, result, false, false, u';', false,
               [Collect](const KString& Name, int32_t ParamType, TParams* Params) {
                 if (Collect && Params != nullptr)
                   Params->CreateParam(ftUnknown, Name, EngineParamTypeToParamType(ParamType));
               });
  FText = result;
  if (!Collect) return;
  // Values carry over by name before the old list is cleared. With old parameters A=1 and B=2 and
  // a new text naming B and C, B keeps 2, C starts without a value and A is gone.
  found.AssignValues(*FParams);
  FParams->BeginUpdate();
  FParams->Clear();
  while (found.ReadCount() > 0) FParams->AddParam(found.RemoveParam(found[0]));
  FParams->EndUpdate();
}

void TKDBQuery::WriteRequestPlan(bool Value) {
  if (Value == FRequestPlan) return;
  // The check comes after the comparison, so writing the present value is allowed even on an open
  // query.
  CheckInactive();
  FRequestPlan = Value;
}

void TKDBQuery::WriteRequestSensitive(bool Value) {
  if (Value == FRequestSensitive) return;
  CheckInactive();
  FRequestSensitive = Value;
}

void TKDBQuery::WritePrepared(bool Value) {
  if (Value)
    Prepare();
  else
    UnPrepare();
}

void TKDBQuery::WriteParams(const TParams& Value) {
  // Copies values into the parameters of the same name; the list itself still follows the SQL
  // text. PSSetParams, in contrast, replaces the whole list.
  FParams->AssignValues(Value);
}

void TKDBQuery::WriteDataSource(TDataSource* Value) {
  // A query fed by a source that leads back to itself would refresh without end, so such a link is
  // refused before it is stored.
  if (IsLinkedTo(Value)) DatabaseError(SCircularDataLink);
  FDataLink->WriteDataSource(Value);
}

// Tells what the engine granted, not what RequestSensitive asked for; false while no statement is
// held.
bool TKDBQuery::ReadSensitive() const {
  return FStatementHandle != nullptr && CallEngine([&] { return FStatementHandle->ReadLiveResult(); });
}

TKDBSQLStatementType TKDBQuery::ReadStatementType() const {
  // Worked out from the text alone, so it needs neither a prepared statement nor a database.
  return GetSQLStatementType(FSQL->ReadText());
}

// ---- Events ------------------------------------------------------------------------------------

void TKDBQuery::DoProgress(int32_t PercentDone, bool& Continue) {
  // Without a handler Continue keeps the value the caller passed in.
  if (OnProgress) OnProgress(this, PercentDone, Continue);
}

void TKDBQuery::DoStatusMessage(const KString& StatusMessage) {
  if (OnStatusMessage) OnStatusMessage(this, StatusMessage);
}

void TKDBQuery::DoLogMessage(const KString& LogMessage) {
  if (OnLogMessage) OnLogMessage(this, LogMessage);
}

void TKDBQuery::DoBeforePrepare() {
  if (BeforePrepare) BeforePrepare(this);
}

void TKDBQuery::DoAfterPrepare() {
  if (AfterPrepare) AfterPrepare(this);
}

void TKDBQuery::DoBeforeUnPrepare() {
  if (BeforeUnPrepare) BeforeUnPrepare(this);
}

void TKDBQuery::DoAfterUnPrepare() {
  if (AfterUnPrepare) AfterUnPrepare(this);
}

// ---- Preparing ---------------------------------------------------------------------------------

void TKDBQuery::Prepare() {
  // The flag takes hold of the database first, because SetPrepared needs its handle. If preparing
  // fails, clearing the flag also frees a statement already made, through the SetDatabaseFlag
  // override.
  SetDatabaseFlag(dbfPrepared, true);
  try {
    SetPrepared(true);
  } catch (...) {
    try {
      SetDatabaseFlag(dbfPrepared, false);
    } catch (...) {
      // The prepare's failure is the one to report.
    }
    RaiseComponentError();
  }
}

void TKDBQuery::UnPrepare() {
  CallEngineAbortSwallowed([&] {
    // The statement goes while the database is still held; only then is the flag that holds the
    // database cleared.
    SetPrepared(false);
    SetDatabaseFlag(dbfPrepared, false);
  });
}

void TKDBQuery::SetPrepared(bool Value) {
  // Not CheckInactive: an opening dataset prepares its statement.
  if (ReadActive()) DatabaseError(SDataSetOpen);
  if (Value == FPrepared) return;
  if (!Value) {
    DoBeforeUnPrepare();
    FreeStatement();
    DoAfterUnPrepare();
    // Leaves here because the rest of the method only makes a statement. FreeStatement has already
    // reset FPrepared, so a second unprepare returns at the comparison above and fires no events.
    return;
  }
  if (FText.empty()) DatabaseError(NoSQLStatement);
  DoBeforePrepare();
  TKDBDatabaseManager* database = ReadDBHandle();
  if (database == nullptr) DatabaseError(u"Cannot perform this operation on a closed database");
  FStatementHandle = CallEngine([&] { return database->PrepareStatement(FText); });
  // Set as soon as the statement exists, before the parameters are matched. If the matching fails,
  // the cleanup paths still see a prepared query and free the statement.
  FPrepared = true;
  CallEngine([&] {
    // The engine says which way each parameter goes, and types those the caller left open.
    TKDBParamValues& values = *FStatementHandle->ReadParamValues();
    // Parameters pair by position, and the shorter list sets the limit, so neither list is read
    // past its end.
    int32_t count = std::min(values.ReadCount(), FParams->ReadCount());
    for (int32_t index = 0; index < count; ++index) {
      TParam& param = *(*FParams)[index];
      TKDBParamValue& value = *values.ReadParams(index);
      param.WriteParamType(EngineParamTypeToParamType(value.ReadParamType()));
      if (param.ReadDataType() == ftUnknown) SetParamFieldType(param, value);
    }
  });
  DoAfterPrepare();
}

void TKDBQuery::FreeStatement() {
  // The fields are cleared before the engine is called. If freeing raises, no stale pointer stays
  // behind and a second call does nothing.
  TKDBStatementManager* statement = FStatementHandle;
  FStatementHandle = nullptr;
  FPrepared = false;
  if (statement == nullptr) return;
  TKDBDatabaseManager* database = ReadDBHandle();
  // Without a held database the manager went with its database already.
  if (database != nullptr) CallEngine([&] { database->FreeStatementManager(statement); });
}

bool TKDBQuery::SetDatabaseFlag(TKDBDatabaseFlag Flag, bool Value) {
  TKDBDatabaseFlags others = ReadDatabaseFlags();
  // True only when this call clears a flag that is really set. With dbfPrepared and dbfOpened both
  // set, clearing dbfOpened leaves dbfPrepared and the statement survives. After a plain ExecSQL
  // only dbfOpened is set, so clearing it unprepares the statement as well.
  bool lastGoes = !Value && others.Contains(Flag);
  others.Exclude(Flag);
  if (lastGoes && others.Empty() && FPrepared) {
    // The statement belongs to the database about to be given back: it goes first.
    try {
      SetPrepared(false);
    } catch (...) {
      // An event handler failed: the statement and the database go all the same.
      try {
        FreeStatement();
        TKDBDBDataSet::SetDatabaseFlag(Flag, Value);
      } catch (...) {
        // The first failure is the one to report.
      }
      throw;
    }
  }
  return TKDBDBDataSet::SetDatabaseFlag(Flag, Value);
}

// Closing comes first, since SetPrepared refuses to work on an open dataset.
void TKDBQuery::Disconnect() {
  Close();
  UnPrepare();
}

// ---- Running -----------------------------------------------------------------------------------

TKDBCursor* TKDBQuery::ExecuteStatement() {
  // Needs a prepared statement: the handle is used without a check, and CreateResultCursor
  // prepares just before calling. The caller owns the cursor returned, which is null when the
  // statement yields no rows.
  TKDBStatementManager& manager = *FStatementHandle;
  manager.WriteWantLiveResult(FRequestSensitive);
  manager.WriteWantConstrained(FConstrained);
  manager.WriteWantExecutionPlan(FRequestPlan);
  // Progress and messages are asked for only when a handler is assigned at the time of the run; a
  // handler added later takes effect at the next run.
  manager.WriteWantProgress(static_cast<bool>(OnProgress));
  manager.WriteWantStatusMessages(static_cast<bool>(OnStatusMessage));
  manager.WriteWantLogMessages(static_cast<bool>(OnLogMessage));
  TKDBProgressEvent progress;
  TKDBStatusMessageEvent status;
  TKDBLogMessageEvent log;
  if (OnProgress)
    progress = [this](int32_t PercentDone, bool& Continue) { DoProgress(PercentDone, Continue); };
  if (OnStatusMessage) status = [this](const KString& Text) { DoStatusMessage(Text); };
  if (OnLogMessage) log = [this](const KString& Text) { DoLogMessage(Text); };
  std::unique_ptr<TKDBCursor> cursor;
  // The session's mutex is held from the handler setup until the results are copied out, so other
  // threads of the session cannot come between the run and its figures.
  TKDBSessionMutexGuard lock(ReadHeldSessionMutex());
  WithSessionHandlers(progress, status, log, [&] {
    TKDBParamValues& values = *manager.ReadParamValues();
    CopyParamsToValues(*FParams, values);
    cursor.reset(manager.Execute());
    // Values are copied back after the run so that output parameters reach the caller. The cursor
    // is already owned here, so a failure in this step frees it.
    CopyValuesToParams(*FParams, values);
    FPlan->WriteText(manager.ReadExecutionPlan());
    FRowsAffected = manager.ReadAffectedRowCount();
    // The engine's count is divided by a thousand: 1500 is stored as 1.5.
    FExecutionTime = static_cast<double>(manager.ReadElapsedTime()) / 1000.0;
    FExecutionResult = manager.ReadStmtResult();
  });
  return cursor.release();
}

TKDBCursor* TKDBQuery::CreateResultCursor() {
  if (FSQL->ReadCount() == 0) DatabaseError(NoSQLStatement);
  return CallEngine([&] {
    // Does nothing when the query is prepared already, so repeated runs reuse one statement.
    SetPrepared(true);
    TDataSet* master = FDataLink->ReadDataSet();
    if (master != nullptr) {
      master->ReadFieldDefs().Update();
      for (int32_t index = 0; index < FParams->ReadCount(); ++index) {
        TParam& param = *(*FParams)[index];
        // A parameter the caller has bound keeps its value; the master fills the unbound ones
        // only. FieldByName raises when the master has no field of the parameter's name.
        if (param.ReadBound()) continue;
        // The master's value, taken afresh at every run: the parameter stays unbound.
        param.AssignField(master->FieldByName(param.ReadName()));
        // AssignField marks the parameter as bound. Left so, the next run would skip it and keep
        // showing the detail rows of the earlier master record.
        param.WriteBound(false);
      }
    }
    return ExecuteStatement();
  });
}

TKDBCursor* TKDBQuery::CreateHandle() {
  // ExecSQL has run the statement already and left its cursor here. Opening takes that cursor over
  // instead of running the statement a second time.
  if (FExecCursor) return FExecCursor.release();
  return CreateResultCursor();
}

void TKDBQuery::DestroyHandle(TKDBCursor* Handle) {
  // The result cursor leaves its database's registry as it goes.
  delete Handle;
}

// Runs the statement once, whatever its kind. With a result cursor the dataset ends up open on it;
// without one the query stays closed and lets go of the database, keeping FRowsAffected and the
// other figures.
void TKDBQuery::ExecSQL() {
  CheckInactive();
  SetDatabaseFlag(dbfOpened, true);
  try {
    FExecCursor.reset(CreateResultCursor());
    if (FExecCursor) Open();
  } catch (...) {
    // The cursor belongs to the database, so it is freed before the flag that holds the database
    // is cleared.
    FExecCursor.reset();
    try {
      SetDatabaseFlag(dbfOpened, false);
    } catch (...) {
      // The run's failure is the one to report.
    }
    throw;
  }
  FExecCursor.reset();
  // Without rows nothing holds the database for the dataset any longer.
  if (!ReadActive()) SetDatabaseFlag(dbfOpened, false);
}

void TKDBQuery::RefreshParams() {
  // Controls are held off across the close and reopen, so they do not show the closed state in
  // between. Both ways out enable them again, since the calls are counted.
  DisableControls();
  try {
    TDataSet* master = FDataLink->ReadDataSet();
    // A master in dsSetKey state holds search values being typed in, not a record, so the query is
    // not rerun for it.
    if (master != nullptr && master->ReadActive() && master->ReadState() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

void TKDBQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
  TDataSet* master = FDataLink->ReadDataSet();
  if (master == nullptr) return;
  // Links go by name: a parameter counts as a link when the master has a field of the same name,
  // and others are passed over.
  for (int32_t index = 0; index < FParams->ReadCount(); ++index) {
    const KString& name = (*FParams)[index]->ReadName();
    TField* masterField = master->FindField(name);
    if (masterField == nullptr) continue;
    MasterFields.push_back(masterField);
    if (TField* detailField = FindField(name)) DetailFields.push_back(detailField);
  }
}

// ---- Provider hooks ----------------------------------------------------------------------------

void TKDBQuery::PSSetParams(const TParams& Params) {
  // An empty list leaves the present parameters alone. Closing makes the next open run with the
  // new values.
  if (Params.ReadCount() > 0) FParams->Assign(Params);
  Close();
}

KString TKDBQuery::PSGetTableName() const {
  // The word after the first FROM, INTO or UPDATE outside literals and comments.
  KString text = FSQL->ReadText();
  int32_t position = 1;
  for (KString word = ReadSQLWord(text, position); !word.empty(); word = ReadSQLWord(text, position)) {
    if (EqualsIgnoreCase(word, u"FROM") || EqualsIgnoreCase(word, u"INTO") ||
        EqualsIgnoreCase(word, u"UPDATE"))
      return ReadSQLWord(text, position);
  }
  // Reached when the text holds none of the three keywords; a keyword with nothing after it gives
  // an empty name as well.
  return KString();
}

void TKDBQuery::PSSetCommandText(KStringView CommandText) {
  if (!CommandText.empty()) WriteSQLText(CommandText);
}

namespace {

// A name as the text writes it: quotes taken off, a qualified name's last part.
KString PlainName(KStringView Token) {
  // Doubled quotes inside a quoted name stand for one: "a""b" becomes a"b. An unquoted token
  // passes unchanged.
  if (Token.size() >= 2 && Token.front() == u'"' && Token.back() == u'"')
    return ReplaceText(Token.substr(1, Token.size() - 2), u"\"\"", u"\"", false);
  return KString(Token);
}

// A leading digit rules a token out, so the 2 of ORDER BY 2 is no name, while a quoted "2" is one.
bool IsNameToken(KStringView Token) {
  return !Token.empty() && (Token.front() == u'"' || IsIdentifierChar(Token.front())) &&
         !(Token.front() >= u'0' && Token.front() <= u'9');
}

}  // namespace

std::unique_ptr<TIndexDef> TKDBQuery::PSGetDefaultOrder() {
  // An order the base class can supply wins; the text is searched only without one.
  if (std::unique_ptr<TIndexDef> order = TKDBDBDataSet::PSGetDefaultOrder()) return order;
  // The ORDER BY of the text, outside literals and comments: plain column names only (an
  // ordinal or an expression orders by nothing a field can name).
  const KString text = FSQL->ReadText();
  int32_t position = 1;
  auto next = [&] { return ReadSQLWordQuoted(text, position); };
  KString token = next();
  KString previous;
  // Walks the words in pairs until ORDER is directly followed by BY. Running out of words leaves
  // the token empty and the query without a default order.
  while (!token.empty() && !(EqualsIgnoreCase(previous, u"ORDER") && EqualsIgnoreCase(token, u"BY"))) {
    previous = token;
    token = next();
  }
  if (token.empty()) return nullptr;
  KString fields, descending;
  // For ORDER BY t.a DESC, b the first pass reduces t.a to a and notes it as descending, the comma
  // leads to b, and the result is fields "a;b" with descending "a". A token that is no name ends
  // the loop, keeping the columns gathered so far.
  for (token = next(); IsNameToken(token); token = next()) {
    KString name = PlainName(token);
    for (token = next(); token == u"."; token = next()) {
      KString part = next();
      if (!IsNameToken(part)) return nullptr;
      name = PlainName(part);
    }
    if (!fields.empty()) fields += u';';
    fields += name;
    if (EqualsIgnoreCase(token, u"DESC") || EqualsIgnoreCase(token, u"DESCENDING")) {
      if (!descending.empty()) descending += u';';
      descending += name;
      token = next();
    } else if (EqualsIgnoreCase(token, u"ASC") || EqualsIgnoreCase(token, u"ASCENDING")) {
      token = next();
    }
    if (token != u",") break;
  }
  if (fields.empty()) return nullptr;
  auto order = std::make_unique<TIndexDef>(nullptr, KString(), fields, TIndexOptions{});
  order->WriteDescFields(descending);
  return order;
}

// ---- The components' Execute -------------------------------------------------------------------

int32_t ExecuteWithQuery(const KString& SessionName, const KString& DatabaseName, const KString& SQL,
                         TParams* Params, TKDBQuery* Query, const TKDBComponentProgressEvent& OnProgress,
                         const TKDBComponentMessageEvent& OnStatusMessage,
                         const TKDBComponentMessageEvent& OnLogMessage) {
  // Owns the query only when the caller gave none; it is then freed on return or on failure. A
  // query passed in stays the caller's, keeps its own event handlers and may be left open on the
  // result.
  std::unique_ptr<TKDBQuery> temporary;
  if (Query == nullptr) {
    temporary.reset(CreateComponent<TKDBQuery>(nullptr));
    Query = temporary.get();
    Query->OnProgress = OnProgress;
    Query->OnStatusMessage = OnStatusMessage;
    Query->OnLogMessage = OnLogMessage;
  }
  // Another database or text unprepares anyway; a prepared statement would refuse the names.
  Query->Disconnect();
  Query->WriteSessionName(SessionName);
  Query->WriteDatabaseName(DatabaseName);
  // The text comes before the values, because setting it builds the parameter list that
  // WriteParams then fills by name.
  Query->WriteSQLText(SQL);
  Query->WriteRequestSensitive(true);
  if (Params != nullptr) Query->WriteParams(*Params);
  Query->ExecSQL();
  // Brings output values back into the caller's list, matched by name.
  if (Params != nullptr) Params->AssignValues(Query->ReadParams());
  return Query->ReadRowsAffected();
}

}  // namespace kdb
