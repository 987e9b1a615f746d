// Fields of the working tables over the platform dataset layer.
#include "bridge/core/TableAccess.h"

namespace tidewell {

// Fields join the dataset in the order of Columns. A kind without a case here adds no field and
// raises nothing, so a new kind needs its own.
void AddPersistentFields(TDataSet& DataSet, std::span<const TColumnDef> Columns) {
  for (const TColumnDef& column : Columns) {
    KString name(column.Name);
    switch (column.Kind) {
      case ckBoolean:
        DataSet.AddField<kdb::TBooleanField>(name);
        break;
      case ckInteger:
        DataSet.AddField<kdb::TIntegerField>(name);
        break;
      case ckFloat:
        // DisplayFormat is read for float columns only, Size for text columns only.
        DataSet.AddField<kdb::TFloatField>(name)->WriteDisplayFormat(KString(column.DisplayFormat));
        break;
      case ckText:
        DataSet.AddField<kdb::TWideStringField>(name, column.Size);
        break;
    }
  }
}

}  // namespace tidewell
