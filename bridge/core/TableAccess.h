// How the core reaches its working tables through the platform dataset layer: building the
// tables' fields from their column lists and reading values the way the pages need them.
#pragma once

#include <span>

#include "bridge/core/WorkingTables.h"
#include "platform/dataset/db.h"

namespace tidewell {

using kdb::TDataSet;

// Adds a persistent field per column (dataset closed), with the column's display format.
void AddPersistentFields(TDataSet& DataSet, std::span<const TColumnDef> Columns);

// The text of a column as the dataset layer gives it; NULL reads as "".
inline KString FieldText(const TDataSet& DataSet, KStringView Name) {
  return DataSet.FieldByName(Name)->ReadAsString();
}
// NULL reads as 0.
inline double FieldFloat(const TDataSet& DataSet, KStringView Name) {
  return DataSet.FieldByName(Name)->ReadAsFloat();
}
inline int32_t FieldInteger(const TDataSet& DataSet, KStringView Name) {
  return DataSet.FieldByName(Name)->ReadAsInteger();
}
// Past the last row (or empty).
inline bool AtEnd(const TDataSet& DataSet) {
  return DataSet.ReadEof();
}

// The decimal separator of the process's number format.
inline char16_t LocaleDecimalSeparator() {
  return kdb::FormatSettings.DecimalSeparator;
}

}  // namespace tidewell
