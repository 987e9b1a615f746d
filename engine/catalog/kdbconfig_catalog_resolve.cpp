// Name resolution and query shaping of the catalog.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

TKDBCatalog* TKDBCatalog::GetDatabaseCatalog(KStringView DatabaseName) {
  (void)DatabaseName;
  return this;
}

KString TKDBCatalog::ReadDatabaseName() const {
  return ReadParent() != nullptr ? ReadParent()->ReadName() : KString();
}

int32_t TKDBCatalog::GetNewVirtualTableLockSlot() {
  return 0;
}
int32_t TKDBCatalog::GetNewRoutineLockSlot() {
  return 0;
}
TKDBConfigObject* TKDBCatalog::FindVirtualTable(TKDBSchema*, KStringView, TKDBUser*, bool, bool) {
  return nullptr;
}
TKDBConfigObject* TKDBCatalog::FindTable(TKDBSchema*, KStringView, TKDBUser*, bool, bool) {
  return nullptr;
}
TKDBCatalogTable* TKDBCatalog::AsCatalogTable(TKDBConfigObject*) {
  return nullptr;
}
TKDBSchema* TKDBCatalog::GetTokenSchema(TKDBExprToken*, bool) {
  return FDefaultSchema;
}
TKDBConfigObject* TKDBCatalog::GetQuerySourceTable(TKDBExprToken*, bool) {
  return nullptr;
}
TKDBExprToken* TKDBCatalog::GetFunctionParamToken(KStringView, int32_t) {
  return nullptr;
}
TKDBExprToken* TKDBCatalog::GetRoutineParamToken(KStringView, int32_t) {
  return nullptr;
}
bool TKDBCatalog::IsColumnOfTable(TKDBExprToken*, TKDBExprToken*, TKDBUser*) {
  return false;
}
bool TKDBCatalog::HasTextIndexForToken(TKDBExprToken*, TKDBUser*, TKDBConfigObject*, const KString&,
                                       const KString&) {
  return false;
}
void TKDBCatalog::ResolveToken(TKDBExprToken*, TKDBTokenType, bool, TKDBUser*, TKDBConfigObject*,
                               const KString&, const KString&) {}
TKDBConfigObject* TKDBCatalog::FindColumnTable(TKDBExprToken*, TKDBUser*, TKDBConfigObject*, const KString&,
                                               const KString&, bool) {
  return nullptr;
}
void TKDBCatalog::ReleaseDerivedTable(TKDBExprToken*, TKDBUser*) {}
void TKDBCatalog::ExpandSelectColumns(TKDBConfigObject*, int32_t&, TKDBExprToken*, TKDBExprToken*) {}
void TKDBCatalog::ExpandTableColumns(TKDBConfigObject*, TKDBExprToken*, TKDBExprToken*) {}
void TKDBCatalog::SetViewOriginPositions(TKDBConfigObject*, int32_t&) {}
bool TKDBCatalog::IndexMatchesColumnList(TKDBExprToken*, TKDBCatalogObjects*, TKDBExprToken*,
                                         const std::vector<TKDBCatalogIndexKey>&) {
  return false;
}
bool TKDBCatalog::ReturnsNoTableResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsParamsResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsGroupedResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsOrderedResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsMergedResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsMergedInputResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsDistinctResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsSingleRowResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsRangedResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsFunctionResult(TKDBExprToken*) {
  return false;
}
bool TKDBCatalog::ReturnsLiveResult(TKDBExprToken*, int32_t& LiveIndex) {
  LiveIndex = -1;
  return false;
}
void TKDBCatalog::BuildResultTable(TKDBExprToken*, TKDBResultTable&, bool, bool) {}
void TKDBCatalog::BuildLiveResultTable(TKDBExprToken*, TKDBResultTable&) {}
void TKDBCatalog::BuildUpdatesTable(TKDBResultTable&) {}
std::vector<TKDBResultKey> TKDBCatalog::BuildResultIndex(TKDBExprToken*, int32_t) {
  return {};
}
std::vector<TKDBResultKey> TKDBCatalog::BuildDefaultResultIndex(TKDBExprToken*) {
  return {};
}

}  // namespace kdb
