// The two reference lists of the configuration that are never saved: the SQL data types the
// engine knows and the collations available on the machine. The session fills both when it
// sets the configuration up; collation names in SQL text are resolved through the collation
// list, and both lists shape a system information table.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/catalog/kdbconfig_list.h"

namespace kdb {

// Keeps the id it is given (normally 0): data types take no id from the configuration.
class TKDBDataType : public TKDBConfigObject {
 public:
  using TKDBConfigObject::TKDBConfigObject;

  int32_t ReadDataType() const { return FDataType; }
  void WriteDataType(int32_t Value);
  int32_t ReadSubType() const { return FSubType; }
  void WriteSubType(int32_t Value);
  // Stored size of a value of the type at length 0 (0 for character, byte and large-object
  // types).
  int32_t ReadBinarySize() const;

  KString ReadTypeName() const override;
  void AssignNewID() override;

 private:
  int32_t FDataType = 0;
  int32_t FSubType = 0;
};

class TKDBDataTypes : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;

  // Borrowed; ERangeError outside the list.
  TKDBDataType* GetDataType(int32_t Index) const { return GetAs<TKDBDataType>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

// Its ID is the collation identifier (0 for the binary collation), its Name the name used in
// SQL, its Description the locale's display name.
class TKDBCollation : public TKDBConfigObject {
 public:
  using TKDBConfigObject::TKDBConfigObject;

  KString ReadTypeName() const override;
  void AssignNewID() override;
};

// Names are not checked for duplicates: the filler skips names already present itself, and
// FindByName answers the first of equal names.
class TKDBCollations : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;

  TKDBCollation* GetCollation(int32_t Index) const { return GetAs<TKDBCollation>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  void CheckDuplicate(TKDBConfigObject* NewObject) override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

}  // namespace kdb
