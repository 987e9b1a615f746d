// A stand-in for the query executor that a test's execution layer can make instead of the real
// one: a query "SELECT ... FROM T [WHERE column = value AND ...]" answers an in-memory cursor holding the
// rows of T that match (the values may be parameters). It decides live or copied at its first run, as the
// real one does, and only reports it. It counts how many were built, so tests see when a statement manager
// replaced one. INSERT, UPDATE and DELETE are refused (null executor).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_statement.h"
#include "tests/engine/components/fake_table_cursor.h"

namespace kdb::testing_components {

class TFakeQueryExecutor final : public TKDBStatementExecutor {
 public:
  static inline int32_t Built = 0;

  // Both borrowed: the statement manager owns this executor and the tree.
  TFakeQueryExecutor(TKDBLocalStatementManager& Manager, TKDBExprToken* Root)
      : FManager(Manager), FRoot(Root) {
    ++Built;
  }

  bool Execute(TKDBCursor*& ResultCursor) override {
    if (!FDecided) {
      FLive = ReadWants().LiveResult;
      FDecided = true;
    }
    TKDBExprToken* from = FRoot->ReadArgument(QueryFromSlot)->ReadArgument(0);
    std::unique_ptr<TKDBCursor> source(
        FManager.ReadDatabaseManager()->OpenQueryTable(KString(), from->ReadName(), true));
    // The validator moves WHERE conditions onto their source; what stays is the query's.
    std::vector<std::pair<int32_t, KString>> equalities;  // column position, value
    FPlan.clear();
    for (TKDBExprToken* list :
         {FRoot->ReadArgument(QueryWhereSlot), from->ReadArgument(SourceConditionsSlot)}) {
      for (int32_t index = 0; list != nullptr && index < list->ReadNumArguments(); ++index) {
        TKDBExprToken* condition = list->ReadArgument(index);
        TKDBExprToken* column = condition->ReadLeftToken();
        TKDBExprToken* value = condition->ReadRightToken();
        if (condition->ReadTokenType() != ttBINARY || condition->ReadTokenOperator() != toEQ ||
            column == nullptr || column->ReadTokenType() != ttCOLUMNREF || value == nullptr)
          throw EKDBException(900, u"The fake executor only compares a column with a value");
        FManager.ReadEvaluator()->EvaluateToken(value);
        KString text = value->ReadValue()->ReadAsString();
        equalities.emplace_back(source->ReadColumns().FindByName(column->ReadName(), true)->ReadPosition(),
                                text);
        if (ReadWants().ExecutionPlan) FPlan += column->ReadName() + u" = " + text + u"\r\n";
      }
    }
    // The matching rows copied into an in-memory cursor of the same visible columns.
    std::vector<TFakeColumn> shown;
    std::vector<int32_t> positions;
    TKDBCursorTableColumns& columns = source->ReadColumns();
    for (int32_t index = 0; index < columns.ReadCount(); ++index) {
      TKDBCursorTableColumn& column = *columns.GetTableColumn(index);
      if (column.ReadHidden()) continue;
      shown.push_back({column.ReadName(), column.ReadDataType(), column.ReadSubType(), column.ReadLength(),
                       column.ReadScale()});
      positions.push_back(column.ReadPosition());
    }
    auto result = std::make_unique<TFakeTableCursor>(shown, source->ReadCharacterSet());
    std::unique_ptr<TKDBCursorRow> row = source->CreateRow(true);
    for (source->First(); !source->ReadEoF(); source->Next()) {
      source->ReadCurrentRow(*row);
      bool matches = true;
      for (const auto& [position, text] : equalities)
        matches = matches && row->ReadValues().GetValue(position)->ReadAsString() == text;
      if (!matches) continue;
      result->AddRow([&](TKDBCursorRowValues& Values) {
        for (size_t index = 0; index < positions.size(); ++index)
          Values.GetValue(static_cast<int32_t>(index) + 1)
              ->Assign(*row->ReadValues().GetValue(positions[index]));
      });
    }
    result->First();
    FRows = result->ReadRowCount();
    ResultCursor = result.release();
    return true;
  }
  void Reset() override {}
  bool ReadLiveResult() override { return FLive; }
  KString ReadExecutionPlan() override { return FPlan; }
  int32_t ReadAffectedRowCount() override { return FRows; }
  uint32_t ReadElapsedTime() override { return 1500; }

  // The fake for a query; data changes get none (refused with 900).
  static std::unique_ptr<TKDBStatementExecutor> Make(TKDBExecutedStatement Kind,
                                                     TKDBLocalStatementManager& Manager,
                                                     TKDBExprToken* Root) {
    if (Kind != TKDBExecutedStatement::Query) return nullptr;
    return std::make_unique<TFakeQueryExecutor>(Manager, Root);
  }

 private:
  TKDBLocalStatementManager& FManager;
  TKDBExprToken* FRoot;
  bool FDecided = false;
  bool FLive = false;
  int32_t FRows = 0;
  KString FPlan;
};

}  // namespace kdb::testing_components
