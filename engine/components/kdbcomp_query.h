// TKDBQuery: one SQL statement of a database as a dataset. Its text may name parameters
// (":Name"), which the engine sees as "?"; it is prepared into a statement manager of the held
// database and run there. A statement that gives rows opens the query on its result cursor;
// any other runs through ExecSQL and leaves the query closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbstmtmgr.h"
#include "engine/base/kdbstring_scanner.h"
#include "engine/components/kdbcomp_dbdataset.h"

namespace kdb {

class TKDBQuery;

// The link through which a query follows a master dataset (its DataSource): the parameters take
// the master's fields of the same names, and the query opens again when the master moves.
class TKDBQueryDataLink final : public TDetailDataLink {
 public:
  // Query is borrowed and owns the link.
  explicit TKDBQueryDataLink(TKDBQuery* Query) : FQuery(Query) {}
  TDataSet* GetDetailDataSet() const override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* Field) override;
  void CheckBrowseMode() override;

 private:
  TKDBQuery* FQuery;  // borrowed: the owner
};

// States:
//   unprepared and closed: no statement manager; SQL and parameters may be edited;
//   prepared: FStatementHandle set; held by dbfPrepared after Prepare, otherwise only for the
//     length of an ExecSQL or while open (the last database flag released unprepares);
//   open on a result cursor (Open, or ExecSQL of a statement that gives rows); Close returns
//     to prepared or unprepared.
// Changing SQL, DatabaseName or SessionName closes and unprepares.
// Invariant: FStatementHandle is set exactly when FPrepared, and then a database is held.
class TKDBQuery : public TKDBDBDataSet {
 public:
  explicit TKDBQuery(TComponent* AOwner = nullptr);
  // Closes and unprepares; failures are swallowed.
  ~TKDBQuery() override;

  // ---- Properties ------------------------------------------------------------------------------
  KString ReadEngineVersion() const { return KString(KDBEngineVersionText); }
  // Borrowed from the held database; null while not prepared.
  TKDBStatementManager* ReadStatementHandle() const { return FStatementHandle; }
  // The plan text of the last run, as lines (empty unless RequestPlan).
  const TStrings& ReadPlan() const { return *FPlan; }
  // Changes made to the list run the SQL-changed step.
  TStringList& ReadSQL() { return *FSQL; }
  // Text that differs from the current only in surrounding blanks and line breaks is no change.
  void WriteSQL(const TStrings& Value);
  void WriteSQLText(KStringView Value);
  // The text the engine sees: each named parameter replaced by "?".
  const KString& ReadText() const { return FText; }
  bool ReadRequestPlan() const { return FRequestPlan; }
  // Refused while open.
  void WriteRequestPlan(bool Value);
  bool ReadRequestSensitive() const { return FRequestSensitive; }
  // Refused while open.
  void WriteRequestSensitive(bool Value);
  bool ReadConstrained() const { return FConstrained; }
  void WriteConstrained(bool Value) { FConstrained = Value; }
  bool ReadParamCheck() const { return FParamCheck; }
  void WriteParamCheck(bool Value) { FParamCheck = Value; }
  bool ReadPrepared() const { return FPrepared; }
  // True prepares, False unprepares.
  void WritePrepared(bool Value);
  TParams& ReadParams() { return *FParams; }
  // The parameters of the same names take Value's.
  void WriteParams(const TParams& Value);
  int32_t ReadParamCount() const { return FParams->ReadCount(); }
  TDataSource* ReadDataSource() const { return FDataLink->ReadDataSource(); }
  // "Circular datalinks are not allowed" when Value's dataset follows this query.
  void WriteDataSource(TDataSource* Value);
  TKDBDataSetUpdateObject* ReadUpdateObject() const { return FUpdateObject; }
  // Borrowed.
  void WriteUpdateObject(TKDBDataSetUpdateObject* Value) { FUpdateObject = Value; }
  int32_t ReadRowsAffected() const { return FRowsAffected; }
  // Seconds.
  double ReadExecutionTime() const { return FExecutionTime; }
  bool ReadExecutionResult() const { return FExecutionResult; }
  // Whether the prepared statement gave a live result; False while not prepared.
  bool ReadSensitive() const;
  TKDBSQLStatementType ReadStatementType() const;

  // ---- Events ----------------------------------------------------------------------------------
  TKDBComponentProgressEvent OnProgress;
  TKDBComponentMessageEvent OnStatusMessage, OnLogMessage;
  TNotifyEvent BeforePrepare, AfterPrepare, BeforeUnPrepare, AfterUnPrepare;
  virtual void DoProgress(int32_t PercentDone, bool& Continue);
  virtual void DoStatusMessage(const KString& StatusMessage);
  virtual void DoLogMessage(const KString& LogMessage);
  virtual void DoBeforePrepare();
  virtual void DoAfterPrepare();
  virtual void DoBeforeUnPrepare();
  virtual void DoAfterUnPrepare();

  // ---- Operations ------------------------------------------------------------------------------
  // Runs the statement; one that gives rows leaves the query open on them. Refused while open.
  void ExecSQL();
  // Prepares and holds the database until UnPrepare.
  void Prepare();
  // Aborts are swallowed.
  void UnPrepare();
  // Borrowed; "Parameter '%s' not found" when none has that name.
  TParam* ParamByName(KStringView Value) const { return FParams->ParamByName(Value); }
  // The master's fields named by the parameters, and this query's fields of those names.
  void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields);
  // Closes and unprepares.
  void Disconnect() override;
  // Releasing the last flag unprepares first, so the statement goes before the database.
  bool SetDatabaseFlag(TKDBDatabaseFlag Flag, bool Value) override;

  TDataSource* GetDataSource() const override { return ReadDataSource(); }

  // ---- Provider hooks --------------------------------------------------------------------------
  TParams* PSGetParams() override { return FParams.get(); }
  // Params with items replace the parameters; the query closes either way.
  void PSSetParams(const TParams& Params) override;
  void PSExecute() override { ExecSQL(); }
  // The first table the text reads or changes; empty when none is named.
  KString PSGetTableName() const override;
  // An empty text changes nothing.
  void PSSetCommandText(KStringView CommandText) override;
  // The platform's order, else the ORDER BY of the text: its columns (";"-separated, in
  // order) with the descending ones among DescFields; null without one.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;

 protected:
  void RunWithMessages(const std::function<void()>& Work) override;
  TKDBCursor* CreateHandle() override;
  void DestroyHandle(TKDBCursor* Handle) override;

 private:
  friend class TKDBQueryDataLink;

  void SQLChanged();
  // Text from the SQL lines; with Collect, the parameters named in it replace Params (values of
  // namesakes kept).
  void MakeText(bool Collect);
  // The checks (closed; text for True), then prepare or unprepare.
  void SetPrepared(bool Value);
  // Frees the statement manager without the checks: the database is being given back.
  void FreeStatement();
  // Prepares when needed, takes master values, runs; the result cursor is the caller's.
  TKDBCursor* CreateResultCursor();
  TKDBCursor* ExecuteStatement();
  void RefreshParams();

  TKDBStatementManager* FStatementHandle = nullptr;  // borrowed from the held database's manager
  std::unique_ptr<TStringList> FPlan;
  std::unique_ptr<TStringList> FSQL;
  KString FOldSQL;
  bool FRequestPlan = false;
  bool FPrepared = false;
  std::unique_ptr<TParams> FParams;
  KString FText;
  std::unique_ptr<TKDBQueryDataLink> FDataLink;
  bool FRequestSensitive = false;
  bool FConstrained = false;
  int32_t FRowsAffected = 0;
  double FExecutionTime = 0;
  bool FExecutionResult = false;
  bool FParamCheck = true;
  TKDBDataSetUpdateObject* FUpdateObject = nullptr;  // borrowed
  // The cursor ExecSQL produced, owned here until the dataset opening on it takes it.
  std::unique_ptr<TKDBCursor> FExecCursor;
};

// The session's in-memory database of the engine's configuration.
inline constexpr KStringView ConfigurationDatabaseName = u"Configuration";

// The statement run of the session and database components' Execute: Query (borrowed; null for
// a temporary query hearing the three events) is closed and set to run SQL on DatabaseName of
// SessionName with a live result; Params (borrowed, may be null) give their values before and
// take the parameters back after. Answers the affected rows.
int32_t ExecuteWithQuery(const KString& SessionName, const KString& DatabaseName, const KString& SQL,
                         TParams* Params, TKDBQuery* Query, const TKDBComponentProgressEvent& OnProgress,
                         const TKDBComponentMessageEvent& OnStatusMessage,
                         const TKDBComponentMessageEvent& OnLogMessage);

}  // namespace kdb
