// Rows of the system information tables of a session: the Configuration database's and every
// database's Information schema. A table is filled in one batch as the configuration's system
// user; the rows are chosen for the user whose read started the fill.
#pragma once

#include <functional>
#include <memory>

#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_session.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

class TKDBCatalog;
class TKDBPrivilegedConfigObject;

// Rows written into the table being filled: one draft per row, columns by name, the others NULL.
class TKDBInformationRows {
 public:
  // All borrowed for the fill.
  TKDBInformationRows(TKDBLocalSessionManager& Session, TKDBTableManager& Manager, TKDBBaseTable& Table,
                      TKDBCatalog* Catalog = nullptr)
      : Session(Session), Catalog(Catalog), FManager(Manager), FTable(Table) {}

  TKDBLocalSessionManager& Session;
  // The catalog an Information schema table describes; null for the Configuration database's.
  TKDBCatalog* Catalog;

  void Begin() { FValues = FManager.CreateRowValues(FRow); }
  void Set(KStringView Column, KStringView Value) { Value_(Column).WriteAsString(Value); }
  void SetIfAny(KStringView Column, KStringView Value) {
    if (!Value.empty()) Set(Column, Value);
  }
  void Set(KStringView Column, bool Value) { Value_(Column).WriteAsBoolean(Value); }
  void Set(KStringView Column, int32_t Value) { Value_(Column).WriteAsInteger(Value); }
  void SetLarge(KStringView Column, int64_t Value) { Value_(Column).WriteAsLargeInt(Value); }
  void SetStamp(KStringView Column, int64_t Value) { Value_(Column).WriteAsTimeStamp(Value); }
  void SetDate(KStringView Column, int32_t Value) { Value_(Column).WriteAsDate(Value); }
  void SetTime(KStringView Column, int32_t Value) { Value_(Column).WriteAsTime(Value); }
  void Set(KStringView Column, Currency Value) { Value_(Column).WriteAsCurrency(Value); }
  void Set(KStringView Column, double Value) { Value_(Column).WriteAsDouble(Value); }
  void Insert() {
    int32_t number = 0, version = 0, counter = 0;
    FManager.Insert(*FValues, number, version, counter, false);
    FValues.reset();
    FRow.reset();
  }

  // The user whose read started the fill (in effect before the switch to the system user).
  TKDBUser* RealUser() const { return Session.PeekCurrentUser(); }
  // Whether that user administers the configuration: he then sees every object.
  bool Administrator() const;

 private:
  TKDBValue& Value_(KStringView Column) {
    TKDBConfigObject* column = FTable.ReadColumns()->FindByName(Column, true);
    return *FValues->GetValue(column->ReadPosition());
  }

  TKDBTableManager& FManager;
  TKDBBaseTable& FTable;
  std::unique_ptr<TKDBRowsetRow> FRow;
  std::unique_ptr<TKDBRowsetRowValues> FValues;
};

// Fills Table through Manager: TableLoadUserName := the user in effect, then, as the system
// user, the rows emptied and Loader's rows written in one batch; TableLoaded := True. A
// failure aborts the batch (the table keeps no rows of this fill) and stays not loaded.
void FillInformationTable(TKDBLocalSessionManager& Session, TKDBTableManager& Manager, TKDBBaseTable& Table,
                          const std::function<void(TKDBInformationRows& Rows)>& Loader,
                          TKDBCatalog* Catalog = nullptr);

// One row (Name, Privilege, GrantedTo, GrantedBy) per privilege of Obj that has a grantee; a
// user who is not an administrator sees only those granted to him or to a role he holds.
void AddPrivilegeRows(TKDBInformationRows& Rows, TKDBPrivilegedConfigObject* Obj);

// Type and its group: collation and length for characters, length for bytes, collation for
// CLOBs, scale for integers (unless IntegerScale is off), precision 16 for FLOAT, precision 19
// and scale for DECIMAL. The other columns of the group stay NULL.
void TypeGroup(TKDBInformationRows& Rows, int32_t DataType, int32_t SubType, int32_t Length, int32_t Scale,
               int32_t Collation, bool IntegerScale = true);
// A parameter's direction as the tables show it: "Unknown", "In", "Out" or "InOut".
KStringView ParamModeName(int32_t Mode);

}  // namespace kdb
