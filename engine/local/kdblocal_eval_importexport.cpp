// IMPORT TABLE and EXPORT TABLE: the clauses read into the database manager's ImportTable or
// ExportTable, with their defaults for clauses not written. A table named with its database
// runs on that database, opened for the statement; the database that was current before the
// statement is current again afterwards, also after a failure.
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbvalue.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval_ddl.h"
#include "engine/local/kdblocal_session.h"

namespace kdb {
namespace ddl {

namespace {

constexpr int32_t FunctionImportTable = 126;
constexpr int32_t FunctionExportTable = 127;

// Argument slots of both statements.
enum : int32_t {
  SlotTable,
  SlotFile,
  SlotStore,
  SlotColumns,
  SlotEncoding,
  SlotDelimiter,
  SlotQuote,
  SlotDateFormat,
  SlotTimeFormat,
  SlotDecimal,
  SlotBooleans,
  SlotHeaders,
  SlotMaxRows
};

// The first character of the clause's text; Empty for an empty text, Default without the clause.
char16_t CharArg(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Statement, int32_t Index,
                 char16_t Default, char16_t Empty) {
  if (Arg(Statement, Index) == nullptr) return Default;
  KString text = TextArg(Evaluator, Statement, Index);
  return text.empty() ? Empty : text.front();
}

KString TextOr(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Statement, int32_t Index,
               KStringView Default) {
  return Arg(Statement, Index) != nullptr ? TextArg(Evaluator, Statement, Index) : KString(Default);
}

// Runs Work with the database the table reference names current (opened for the statement when
// it is not the current one); the former current database comes back on every path.
template <typename TWork>
void OnTableDatabase(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Table, TWork&& Work) {
  TKDBEvaluatorContext& context = *Evaluator.ReadContext();
  TKDBDatabaseManager* former = context.FCurrentDatabaseManager;
  TKDBDatabaseManager* opened = nullptr;
  const KString& name = Table->ReadDatabaseName();
  if (!name.empty() && !EqualsIgnoreCase(name, CurrentDatabase(Evaluator).ReadDatabase()->ReadName())) {
    opened = CurrentSession(Evaluator).OpenDatabase(name, ltShared);
    context.SetCurrentDatabaseManager(opened);
  }
  struct TRestore {
    TKDBEvaluatorContext& Context;
    TKDBDatabaseManager* Former;
    TKDBDatabaseManager* Opened;
    ~TRestore() {
      Context.SetCurrentDatabaseManager(Former);
      if (Opened == nullptr) return;
      try {
        Opened->Close(false);
      } catch (...) {
        // The database was only read or written through one cursor, freed already; a failed
        // close leaves it to the session's own close.
      }
    }
  } restore{context, former, opened};
  Work(CurrentDatabase(Evaluator));
}

// The clauses both statements share, evaluated in the order they are written.
struct TTextFileArgs {
  KString SchemaName, TableName, File, Store;
  TKDBStringsArray Columns;
  int32_t Format = 0, Encoding = -1;
  char16_t Delimiter = u',', Quote = u'"', Decimal = u'.';
  KString DateFormat, TimeFormat, AM, PM, TrueText, FalseText;
  bool Headers = false;
  int32_t MaxRows = -1;
};

TTextFileArgs ReadArgs(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Statement) {
  TTextFileArgs args;
  const TKDBExprToken* table = Arg(Statement, SlotTable);
  args.SchemaName = table->ReadSourceName();
  args.TableName = table->ReadName();
  args.File = NameArg(Statement, SlotFile);
  args.Store = NameArg(Statement, SlotStore);
  if (const TKDBExprToken* columns = Arg(Statement, SlotColumns))
    for (int32_t index = 0; index < columns->ReadNumArguments(); ++index)
      args.Columns.push_back(NameArg(columns, index));
  args.Format = Statement->ReadTokenID();
  if (const TKDBExprToken* encoding = Arg(Statement, SlotEncoding)) args.Encoding = encoding->ReadTokenID();
  args.Delimiter = CharArg(Evaluator, Statement, SlotDelimiter, u',', u'\0');
  args.Quote = CharArg(Evaluator, Statement, SlotQuote, u'"', u'\0');
  args.DateFormat = TextOr(Evaluator, Statement, SlotDateFormat, u"yyyy-mm-dd");
  args.TimeFormat = TextOr(Evaluator, Statement, SlotTimeFormat, u"hh:mm:ss.zzz");
  const TKDBExprToken* timeFormat = Arg(Statement, SlotTimeFormat);
  args.AM = TextOr(Evaluator, timeFormat, 0, u"AM");
  args.PM = TextOr(Evaluator, timeFormat, 1, u"PM");
  // An empty text has no first character: the default full stop stands.
  args.Decimal = CharArg(Evaluator, Statement, SlotDecimal, u'.', u'.');
  const TKDBExprToken* booleans = Arg(Statement, SlotBooleans);
  args.TrueText = TextOr(Evaluator, booleans, 0, u"TRUE");
  args.FalseText = TextOr(Evaluator, booleans, 1, u"FALSE");
  args.Headers = Arg(Statement, SlotHeaders) != nullptr;
  if (Arg(Statement, SlotMaxRows) != nullptr) args.MaxRows = IntegerArg(Evaluator, Statement, SlotMaxRows);
  return args;
}

TKDBExprToken* ExecuteImportTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionImportTable, [&] {
    OnTableDatabase(Evaluator, Arg(Statement, SlotTable), [&](TKDBLocalDatabaseManager& Database) {
      TTextFileArgs args = ReadArgs(Evaluator, Statement);
      Database.ImportTable(args.SchemaName, args.TableName, args.File, args.Store, args.Columns, args.Format,
                           args.Encoding, args.Delimiter, args.Quote, args.DateFormat, args.TimeFormat,
                           args.AM, args.PM, args.Decimal, args.TrueText, args.FalseText, args.Headers,
                           args.MaxRows);
    });
  });
  return nullptr;
}

TKDBExprToken* ExecuteExportTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionExportTable, [&] {
    OnTableDatabase(Evaluator, Arg(Statement, SlotTable), [&](TKDBLocalDatabaseManager& Database) {
      TTextFileArgs args = ReadArgs(Evaluator, Statement);
      Database.ExportTable(args.SchemaName, args.TableName, args.File, args.Store, args.Columns, args.Format,
                           args.Encoding, args.Delimiter, args.Quote, args.DateFormat, args.TimeFormat,
                           args.AM, args.PM, args.Decimal, args.TrueText, args.FalseText, args.Headers,
                           args.MaxRows);
    });
  });
  return nullptr;
}

}  // namespace

void AddImportExportHandlers(TKDBEvaluatorTables& Tables) {
  Tables.SetStatementHandler(toIMPORTTABLE, &ExecuteImportTable);
  Tables.SetStatementHandler(toEXPORTTABLE, &ExecuteExportTable);
}

}  // namespace ddl
}  // namespace kdb
