// The evaluator's text search over one row and its engine and session functions. CONTAINS and
// CONTAINS ANY split the row's value with the very text index a filter would search, so a row
// tested alone (a filter's check after a write, a join or a trigger) gets the answer the index
// gives for it. The session functions read the evaluation's context: its current database, that
// database's session, and the row operation a trigger or constraint runs for.
#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring_words.h"
#include "engine/base/kdbversion.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_session.h"

namespace kdb {

namespace {

// ---- Text search --------------------------------------------------------------------------------

// The text index that splits the words of the column ColumnToken names: the stored table's first
// text index serving the reference, or, for a view's column, the first text index over the stored
// column it stands for. Null when there is none. Borrowed from the catalog.
TKDBIndex* TextIndexOfColumn(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* ColumnToken) {
  TKDBVirtualTable* table = Evaluator.FindColumnTable(ColumnToken);
  auto* column = static_cast<TKDBColumn*>(table->ReadColumns()->FindByName(ColumnToken->ReadName(), true));
  TKDBColumn* base = column->ReadBaseColumn();
  if (base == column) {
    if (dynamic_cast<TKDBBaseTable*>(table) == nullptr) return nullptr;
    int32_t number = table->GetTextIndexNumberForToken(ColumnToken);
    return number < 0 ? nullptr : table->ReadIndexes()->GetIndex(number);
  }
  TKDBConfigObject* columns = base->ReadParent();
  auto* baseTable = dynamic_cast<TKDBBaseTable*>(columns != nullptr ? columns->ReadParent() : nullptr);
  if (baseTable == nullptr) return nullptr;
  TKDBIndexes* indexes = baseTable->ReadIndexes();
  for (int32_t position = 0; position < indexes->ReadCount(); ++position) {
    TKDBIndex* index = indexes->GetIndex(position);
    if (index->ReadIndexType() != IndexTypeText || index->ReadIndexColumns()->ReadCount() == 0) continue;
    if (index->ReadIndexColumns()->GetIndexColumn(0)->FindSourceColumn() == base) return index;
  }
  return nullptr;
}

// Whether one search word occurs among the row's words. As a pattern ('*' inside a search word
// of the text) it must match a row word under the index's collation; otherwise it is looked up,
// a trailing '*' asking only for the characters before it.
bool WordOccurs(const TKDBWord& SearchWord, const TKDBWordList& RowWords, bool AsPattern) {
  if (AsPattern) {
    for (int32_t index = 0; index < RowWords.ReadNumWords(); ++index)
      if (MatchesPattern(RowWords.ReadCollation(), RowWords.ReadWords(index)->ReadValue(),
                         SearchWord.ReadValue(), 0, 0, u'*'))
        return true;
    return false;
  }
  KString prefix = SearchWord.ReadValue();
  const int32_t partial = ExtractPatternPrefix(prefix, u'*', 0);
  // Nothing but wildcards: any word of the row.
  if (prefix.empty() && SearchWord.ReadContainsEndingWildCard()) return RowWords.ReadNumWords() > 0;
  return RowWords.Search(prefix, partial);
}

// CONTAINS (All) or CONTAINS ANY over the column's current value; the caller has evaluated the
// column (not NULL) and the search text. False without a text index or without a search word.
void SearchRowWords(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* ColumnToken, TKDBExprToken* SearchToken,
                    TKDBExprToken* ContainsToken, bool All) {
  TKDBValue* result = ContainsToken->ReadValue();
  if (result == nullptr) return;
  result->WriteAsBoolean(false);
  TKDBIndex* index = TextIndexOfColumn(Evaluator, ColumnToken);
  if (index == nullptr) return;
  TKDBValue* search = SearchToken->ReadValue();
  std::unique_ptr<TKDBWordList> searchWords = index->BuildWordList(
      search != nullptr && !search->ReadNull() ? search->ReadAsString() : KString(), true);
  if (searchWords->ReadNumWords() == 0) return;
  Evaluator.EnsureValue(ColumnToken);
  TKDBValue* column = ColumnToken->ReadValue();
  std::unique_ptr<TKDBWordList> rowWords = index->BuildWordList(
      column != nullptr && !column->ReadNull() ? column->ReadAsString() : KString(), false);
  const bool asPattern = searchWords->ContainsWildcardWords();
  for (int32_t word = 0; word < searchWords->ReadNumWords(); ++word) {
    const bool occurs = WordOccurs(*searchWords->ReadWords(word), *rowWords, asPattern);
    if (All && !occurs) return;
    if (!All && occurs) {
      result->WriteAsBoolean(true);
      return;
    }
  }
  result->WriteAsBoolean(All);
}

// ---- Session functions ----------------------------------------------------------------------------

// The stored table named by the text of NameToken in the current database's Default schema, as
// the session's user in effect sees it; a missing or hidden one raises the catalog's 401.
TKDBBaseTable& NamedTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token, TKDBExprToken* NameToken) {
  TKDBLocalDatabaseManager& database = CurrentLocalDatabase(Evaluator, Token);
  const KString name = Evaluator.EvaluateOperand(NameToken).ReadAsString();
  TKDBUser* user = database.ReadSessionManager()->ReadCurrentUser();
  TKDBSchemaList* tables = database.ReadCatalog()->ReadDefaultSchema()->ReadTables();
  return *static_cast<TKDBBaseTable*>(user != nullptr ? tables->FindByName(name, user, true)
                                                      : tables->FindByName(name, true));
}

}  // namespace

void TKDBLocalExprEvaluator::EvaluateContains(TKDBExprToken* ColumnToken, TKDBExprToken* SearchToken,
                                              TKDBExprToken* Token) {
  SearchRowWords(*this, ColumnToken, SearchToken, Token, true);
}

void TKDBLocalExprEvaluator::EvaluateContainsAny(TKDBExprToken* ColumnToken, TKDBExprToken* SearchToken,
                                                 TKDBExprToken* Token) {
  SearchRowWords(*this, ColumnToken, SearchToken, Token, false);
}

void TKDBLocalExprEvaluator::EvaluateCardinality(TKDBExprToken* Token) {
  TKDBExprToken* reference = Token->ReadArgument(0);
  if (reference == nullptr) RaiseStatementNotSupported(Token);
  EvaluateToken(reference);
  auto* array = dynamic_cast<TKDBCardinalityValue*>(reference->ReadValue());
  if (array == nullptr) RaiseStatementNotSupported(Token);
  Token->ReadValue()->WriteAsInteger(array->ReadCardinality());
}

void TKDBLocalExprEvaluator::EvaluateCurrentComputer(TKDBExprToken* Token) {
  Token->ReadValue()->WriteAsString(Environment->ReadComputerName());
}

void TKDBLocalExprEvaluator::EvaluateCurrentDatabase(TKDBExprToken* Token) {
  Token->ReadValue()->WriteAsString(CurrentLocalDatabase(*this, Token).ReadDatabase()->ReadName());
}

void TKDBLocalExprEvaluator::EvaluateCurrentSessionID(TKDBExprToken* Token) {
  Token->ReadValue()->WriteAsInteger(CurrentLocalDatabase(*this, Token).ReadSessionManager()->ReadHandle());
}

void TKDBLocalExprEvaluator::EvaluateCurrentUser(TKDBExprToken* Token) {
  Token->ReadValue()->WriteAsString(
      CurrentLocalDatabase(*this, Token).ReadSessionManager()->ReadCurrentUserName());
}

void TKDBLocalExprEvaluator::EvaluateCurrentVersion(TKDBExprToken* Token) {
  // The version number without its build: "2.38" of "2.38 Build 2".
  const KString version(KDBEngineVersion);
  Token->ReadValue()->WriteAsString(version.substr(0, version.find(u' ')));
}

void TKDBLocalExprEvaluator::EvaluateInTransaction(TKDBExprToken* Token) {
  TKDBExprToken* name = Token->ReadNumArguments() > 0 ? Token->ReadArgument(0) : nullptr;
  const TKDBObjectStates state = name != nullptr
                                     ? NamedTable(*this, Token, name).ReadObjectState()
                                     : CurrentLocalDatabase(*this, Token).ReadDatabase()->ReadObjectState();
  Token->ReadValue()->WriteAsBoolean(state.Contains(osInTransaction));
}

void TKDBLocalExprEvaluator::EvaluateLastIdentity(TKDBExprToken* Token) {
  TKDBExprToken* tableName = Token->ReadArgument(0);
  TKDBExprToken* columnName = Token->ReadNumArguments() > 1 ? Token->ReadArgument(1) : nullptr;
  if (tableName == nullptr || columnName == nullptr) RaiseStatementNotSupported(Token);
  TKDBBaseTable& table = NamedTable(*this, Token, tableName);
  const KString name = EvaluateOperand(columnName).ReadAsString();
  auto* column = static_cast<TKDBColumn*>(table.ReadColumns()->FindByName(name, true));
  Token->ReadValue()->WriteAsInteger(column->ReadLastValue());
}

void TKDBLocalExprEvaluator::EvaluateLoadingUpdates(TKDBExprToken* Token) {
  TKDBEvaluatorContext* context = ReadContext();
  Token->ReadValue()->WriteAsBoolean(context != nullptr && context->FLoadingUpdates);
}

void TKDBLocalExprEvaluator::EvaluateOperation(TKDBExprToken* Token) {
  TKDBEvaluatorContext* context = ReadContext();
  if (context == nullptr) return;
  switch (context->FOperationType) {
    case toInsertRow:
      Token->ReadValue()->WriteAsString(u"Insert");
      break;
    case toUpdateRow:
      Token->ReadValue()->WriteAsString(u"Update");
      break;
    case toDeleteRow:
      Token->ReadValue()->WriteAsString(u"Delete");
      break;
    case toLoadRow:
    case toVerifyRow:
      // Loading and verifying rows are no operation a trigger tells apart: the value stays.
      break;
  }
}

}  // namespace kdb
