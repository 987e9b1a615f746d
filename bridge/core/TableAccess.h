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

// A field of a dataset by name, looked up at its first use and again only when the dataset or
// its field list changed since (the list's change count moves whenever a field joins, leaves
// or is renamed): every update reads the same fields, and a lookup by name costs far more than
// the read. The field is borrowed from the dataset's list.
class TFieldRef {
 public:
  explicit constexpr TFieldRef(KStringView Name) : FName(Name) {}
  // Raises as FieldByName does when the dataset has no such field.
  kdb::TField* Of(const TDataSet& DataSet) {
    kdb::TField* field = Find(DataSet);
    return field != nullptr ? field : DataSet.FieldByName(FName);
  }
  // Null when the dataset has no such field.
  kdb::TField* Find(const TDataSet& DataSet) {
    const kdb::TFields& fields = DataSet.ReadFields();
    if (FField == nullptr || FDataSet != &DataSet || FChangeCount != fields.ReadChangeCount()) {
      FField = nullptr;
      kdb::TField* field = DataSet.FindField(FName);
      FDataSet = &DataSet;
      FChangeCount = fields.ReadChangeCount();
      FField = field;
    }
    return FField;
  }

 private:
  KStringView FName;                   // a literal: outlives every use
  kdb::TField* FField = nullptr;       // borrowed from FDataSet's fields; null until looked up
  const TDataSet* FDataSet = nullptr;  // borrowed; only compared
  uint64_t FChangeCount = 0;           // of FDataSet's fields when FField was found
};

// The text of a column as the dataset layer gives it; NULL reads as "".
inline KString FieldText(const TDataSet& DataSet, KStringView Name) {
  return DataSet.FieldByName(Name)->ReadAsString();
}
inline KString FieldText(const TDataSet& DataSet, TFieldRef& Field) {
  return Field.Of(DataSet)->ReadAsString();
}
// NULL reads as 0.
inline double FieldFloat(const TDataSet& DataSet, KStringView Name) {
  return DataSet.FieldByName(Name)->ReadAsFloat();
}
inline int32_t FieldInteger(const TDataSet& DataSet, KStringView Name) {
  return DataSet.FieldByName(Name)->ReadAsInteger();
}
inline int32_t FieldInteger(const TDataSet& DataSet, TFieldRef& Field) {
  return Field.Of(DataSet)->ReadAsInteger();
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
