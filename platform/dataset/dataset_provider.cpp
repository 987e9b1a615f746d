// The provider hooks of TDataSet as a dataset without SQL, tables or transactions behind it
// answers them: key fields from the fields' provider flags, index definitions from IndexDefs,
// update failures wrapped as update errors, and refusals for statements. The engine's datasets
// override what their source can do better.
#include "platform/dataset/db.h"
#include "platform/dataset/dbcomponents.h"

namespace kdb {

int32_t TDataSet::PSExecuteStatement(const KString& sql, TParams* params,
                                     std::unique_ptr<TDataSet>* resultSet) {
  (void)sql;
  (void)params;
  (void)resultSet;
  DatabaseError(SProviderSQLNotSupported);
}

KString TDataSet::PSGetKeyFields() {
  KString names;
  for (int32_t index = 0; index < FFields.ReadCount(); ++index) {
    const TField* field = FFields[index];
    if (!field->ReadProviderFlags().Contains(pfInKey)) continue;
    if (!names.empty()) names += u';';
    names += field->ReadFieldName();
  }
  return names;
}

std::unique_ptr<TIndexDefs> TDataSet::PSGetIndexDefs(TIndexOptions indexTypes) {
  auto selected = std::make_unique<TIndexDefs>(nullptr);
  for (int32_t index = 0; index < FIndexDefs.ReadCount(); ++index) {
    const TIndexDef& def = *FIndexDefs[index];
    if (!indexTypes.Empty() && (indexTypes * def.ReadOptions()).Empty()) continue;
    selected->Add(KString(), KString())->Assign(def);
  }
  return selected;
}

void TDataSet::PSExecute() {
  DatabaseError(SProviderExecuteNotSupported);
}

bool TDataSet::PSUpdateRecord(TUpdateKind updateKind, TDataSet* delta) {
  (void)updateKind;
  (void)delta;
  return false;
}

std::unique_ptr<EUpdateError> TDataSet::PSGetUpdateException(const std::exception& error,
                                                             const EUpdateError* previous) {
  const auto* ours = dynamic_cast<const Exception*>(&error);
  if (ours == nullptr) return nullptr;
  const auto* update = dynamic_cast<const EUpdateError*>(&error);
  return std::make_unique<EUpdateError>(ours->Message(), KString(),
                                        update != nullptr ? update->ReadErrorCode() : 0,
                                        previous != nullptr ? previous->ReadErrorCode() : 0);
}

}  // namespace kdb
