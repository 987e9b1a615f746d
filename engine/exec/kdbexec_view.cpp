// Views at run time: the view manager, its query manager and the execution services' view
// managers and view cursors, through which a database opens views as cursors.
#include "engine/exec/kdbexec_view.h"

#include <algorithm>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_exprfilter.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

std::unique_ptr<TKDBSchemaObjectManager> TKDBLocalExecutionServices::CreateViewManager(
    TKDBSchemaObjectOwner* Owner, TKDBPrivilegedSchemaObject* View) {
  return std::make_unique<TKDBViewManager>(Owner, View);
}

std::unique_ptr<TKDBCursor> TKDBLocalExecutionServices::CreateViewCursor(TKDBSchemaObjectManager& Manager,
                                                                         const KString& CursorName,
                                                                         bool ReadOnly, bool Exclusive,
                                                                         bool Indexed) {
  (void)Exclusive;  // the view's lock already says how it was opened
  auto* view = dynamic_cast<TKDBViewManager*>(&Manager);
  if (view == nullptr)
    throw EKDBException(
        902, FormatText(u"An error occurred with the view %s (%s)",
                        {Manager.ReadSchemaObject()->ReadName(), KString(u"The view has no query manager")}));
  return view->CreateCursor(CursorName, ReadOnly || Manager.ReadSchemaObject()->ReadReadOnly(), Indexed);
}

// ---- The view's query ------------------------------------------------------------------------------

TKDBViewQueryManager::TKDBViewQueryManager(TKDBViewManager* OwnerViewManager,
                                           TKDBLocalExprEvaluator* EvaluatorToUse, TKDBExprToken* TokensToUse)
    : TKDBQueryManager(EvaluatorToUse, TokensToUse), FViewManager(OwnerViewManager) {}

void TKDBViewQueryManager::CreateResultIndexes(TKDBBaseTable* ResultTable) {
  FViewManager->ReadView()->CreateResultTableIndexes(*ResultTable);
}

TKDBLocalCursor* TKDBViewQueryManager::CreateResultCursor(const KString& CursorName, bool ReadOnly,
                                                          bool Indexed) {
  if (ReadResultTableManager() == nullptr) return nullptr;
  if (ReadLiveResult()) return TKDBQueryManager::CreateResultCursor(CursorName, ReadOnly, Indexed);
  // Rows of a result table are copies: writing them would change nothing the view shows.
  return TKDBQueryManager::CreateResultCursor(FViewManager->ReadView()->ReadName(), true, Indexed);
}

void TKDBViewQueryManager::StartBuild() {
  InitializeExecutionTokenValues(ReadTokens());
}

bool TKDBViewQueryManager::ReadOverUpdateableView() {
  TKDBCatalog* catalog = ReadCatalog();
  if (catalog == nullptr || !FViewManager->ReadView()->ReadUpdateable()) return false;
  TKDBCatalogTable* direct = TKDBCatalog::AsCatalogTable(catalog->GetQuerySourceTable(ReadTokens(), false));
  return direct != nullptr && direct->ReadIsView();
}

void TKDBViewQueryManager::NarrowInnerCursor(TKDBLocalCursor& Cursor) {
  TKDBExprToken* source = Source(0);
  TKDBExprToken* list = source->ReadArgument(SourceConditionsSlot);
  if (TKDBExprToken* condition = list != nullptr ? list->ReadArgument(0) : nullptr) {
    // The condition stays in this manager's tree, which lives as long as the cursor holds the view.
    TKDBQueryFilter* filter =
        Cursor.CreateQueryFilter(ReadContext(), condition, false, true, true, 2.0, 0, source, true);
    if (!Cursor.ActivateQueryFilter(filter->ReadHandle(), false))
      FViewManager->ReadView()->RaiseViewError(
          u"The view's query was stopped before its result was complete");
  }
  Cursor.WriteConstrained(Cursor.ReadConstrained() || ReadWantConstrained());
  MapLiveResultColumns(Cursor);
  // The filter holds the parameter values read now: the cursor serves until they change.
  KeepParamValues();
}

// ---- The view manager ------------------------------------------------------------------------------

TKDBViewManager::~TKDBViewManager() {
  FreeQuery();
}

TKDBView* TKDBViewManager::ReadView() const {
  return static_cast<TKDBView*>(ReadSchemaObject());
}

void TKDBViewManager::DoOpen() {
  TKDBSchemaObjectManager::DoOpen();
  TKDBView* view = ReadView();
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(ReadDatabaseManager());
  TKDBExprToken* compiled = view->ReadQueryTokens();
  if (database == nullptr || compiled == nullptr) view->RaiseViewError(u"The view's query cannot be run");
  FNestingLevel = view->NestingDepth();
  // The catalog may compile the view again while it is open: the manager runs its own copy.
  FTokens = CopyTokenTree(compiled);
  try {
    FQueryManager = std::make_unique<TKDBViewQueryManager>(
        this, database->ReadSessionManager()->ReadEvaluator(), FTokens);
    FQueryManager->ReadContext().SetDatabaseManager(database);
    FQueryManager->WriteWantConstrained(view->ReadWithCheck());
    FQueryManager->Prepare();
  } catch (...) {
    FreeQuery();
    throw;
  }
}

void TKDBViewManager::DoClose() {
  FreeQuery();
  TKDBSchemaObjectManager::DoClose();
}

void TKDBViewManager::FreeQuery() noexcept {
  if (FQueryManager != nullptr) {
    try {
      FQueryManager->Reset();
      ResetExecutionTokenValues(FTokens);
    } catch (...) {
      // The manager goes anyway; its destructor frees what the reset left.
    }
    FQueryManager.reset();
  }
  FreeTokenTree(FTokens);
}

std::unique_ptr<TKDBLocalCursor> TKDBViewManager::CreateCursor(const KString& CursorName, bool ReadOnly,
                                                               bool Indexed) {
  if (FQueryManager == nullptr) ReadView()->RaiseViewError(u"The view is not open");
  if (FNestingLevel > TKDBLocalCursor::MaximumViewNesting)
    TKDBLocalCursor::ViewNestingError(ReadView()->ReadName());
  if (FQueryManager->ReadOverUpdateableView()) return CreateNestedCursor(CursorName, ReadOnly, Indexed);
  TKDBLocalCursor* cursor = nullptr;
  bool foundChanges = false;
  bool completed = FQueryManager->Execute(true, CursorName, ReadOnly, Indexed, cursor, foundChanges, false);
  if (cursor == nullptr || !completed) {
    if (cursor != nullptr) {
      FQueryManager->RemoveResultCursorReference(cursor);
      delete cursor;
    }
    ReadView()->RaiseViewError(u"The view's query was stopped before its result was complete");
  }
  // The caller owns the cursor now, and the cursor the caller's use of this manager.
  FQueryManager->RemoveResultCursorReference(cursor);
  std::unique_ptr<TKDBLocalCursor> owned(cursor);
  owned->AddViewManager(this);
  return owned;
}

std::unique_ptr<TKDBLocalCursor> TKDBViewManager::CreateNestedCursor(const KString& CursorName, bool ReadOnly,
                                                                     bool Indexed) {
  auto* database = static_cast<TKDBLocalDatabaseManager*>(ReadDatabaseManager());
  TKDBExprToken* source = FQueryManager->ReadInnerSource();
  TKDBSchemaObjectManager* opened =
      database->OpenTableManager(source->ReadSourceName(), source->ReadName(), false);
  auto* inner = dynamic_cast<TKDBViewManager*>(opened);
  std::unique_ptr<TKDBLocalCursor> cursor;
  try {
    if (inner == nullptr) ReadView()->RaiseViewError(u"The view's source is not a view");
    cursor = inner->CreateCursor(CursorName, ReadOnly, Indexed);
  } catch (...) {
    opened->Close(false, true, true);
    throw;
  }
  // From here the cursor holds the inner view; freeing it on a failure gives that use back.
  FQueryManager->NarrowInnerCursor(*cursor);
  cursor->AddViewManager(this);
  return cursor;
}

}  // namespace kdb
