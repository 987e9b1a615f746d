// Shared by the column and index tests: a configuration that names collations and keeps word
// generators and text filters, a catalog, and a stored table (or view) that owns a column list
// and an index list the way the engine's tables do.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog_helpers.h"
#include "engine/base/kdbenv.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_schema.h"

namespace kdb::testing {

// A word generator whose "module" splits a text on blanks, keeping every word.
class SampleGenerator : public TKDBWordGenerator {
 public:
  using TKDBWordGenerator::TKDBWordGenerator;
  KString GetNextTextIndexWord(int32_t, const KString& Text, int32_t& Position, bool) override {
    ++Calls;
    if (Stuck) return u"again";
    int32_t length = static_cast<int32_t>(Text.size());
    while (Position <= length && Text[static_cast<size_t>(Position - 1)] == u' ') ++Position;
    int32_t start = Position;
    while (Position <= length && Text[static_cast<size_t>(Position - 1)] != u' ') ++Position;
    return Text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(Position - start));
  }
  int32_t Calls = 0;
  bool Stuck = false;  // hands out a word without moving on
};

// A text filter whose "module" upper-cases the text.
class SampleFilter : public TKDBTextFilter {
 public:
  using TKDBTextFilter::TKDBTextFilter;
  KString FilterText(int32_t, const KString&, const KString& TextToFilter) override {
    return UpperCaseText(TextToFilter);
  }
};

// A configuration that names collations "C<id>" in SQL text.
class SampleConfig : public TKDBConfig {
 public:
  explicit SampleConfig(int32_t CharacterSet = CharacterSetAnsi) {
    WriteCharacterSet(CharacterSet);
    WriteOnGetInformationCollationName([](int32_t Collation) { return u"C" + IntToKStr(Collation); });
  }

  // Added to the configuration's generators (which own it); borrowed.
  SampleGenerator* AddGenerator(KStringView Name) {
    auto generator = std::make_unique<SampleGenerator>(this);
    generator->WriteName(Name);
    return ReadWordGenerators()->Add(std::move(generator));
  }
  template <typename TFilter>
  TKDBTextFilter* AddFilter(KStringView Name, KStringView FilterType) {
    auto filter = std::make_unique<TFilter>(this);
    filter->WriteName(Name);
    filter->WriteFilterType(FilterType);
    return ReadTextFilters()->Add(std::move(filter));
  }
};

// A constraint of a test table: its kind and columns.
class SampleConstraint : public TKDBConfigObject, public TKDBConstraintDefinition {
 public:
  SampleConstraint(TKDBConfig* Config, int32_t Type, std::vector<int32_t> ColumnIDs)
      : TKDBConfigObject(Config), Type(Type), ColumnIDs(std::move(ColumnIDs)) {}
  KString ReadTypeName() const override { return u"constraint"; }
  TKDBConstraintDefinition* ReadConstraintDefinitionRole() override { return this; }
  int32_t ReadConstraintType() const override { return Type; }
  void WriteAltered(bool Value) override { Altered = Value; }
  bool IncludesColumn(int32_t ColumnID) const override {
    for (int32_t id : ColumnIDs)
      if (id == ColumnID) return true;
    return false;
  }
  void CollectDependency(TKDBConfigObject* ReferencedObject) override {
    if (dynamic_cast<TKDBColumn*>(ReferencedObject) != nullptr && IncludesColumn(ReferencedObject->ReadID()))
      ReferencedObject->ReadDependencies()->Add(this);
  }
  int32_t Type;
  std::vector<int32_t> ColumnIDs;
  bool Altered = false;
};

class SampleConstraints : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;
  KString ReadTypeName() const override { return u"constraint"; }
};

// A stored table (or a view) with its column and index lists, inside Catalog's Default schema
// once Attach is called.
class SampleTable : public TKDBPrivilegedCatalogObject, public TKDBTableDefinition, public TKDBCatalogTable {
 public:
  TKDBTableDefinition* ReadTableDefinitionRole() override { return this; }
  TKDBCatalogTable* ReadCatalogTableRole() override { return this; }
  SampleTable(TKDBConfig* Config, TKDBCatalog* Catalog, KStringView Name)
      : TKDBPrivilegedCatalogObject(Config, Catalog),
        Columns(Config, Catalog),
        Indexes(Config, Catalog),
        Constraints(Config, false) {
    WriteName(Name);
    Columns.WriteParent(this);
    Indexes.WriteParent(this);
    Constraints.WriteParent(this);
  }

  KString ReadTypeName() const override { return IsView ? u"view" : u"table"; }

  // TKDBTableDefinition
  TKDBColumns* ReadColumns() const override { return const_cast<TKDBColumns*>(&Columns); }
  TKDBIndexes* ReadIndexes() const override { return const_cast<TKDBIndexes*>(&Indexes); }
  bool ReadIsBaseTable() const override { return !IsView; }
  int32_t ReadIndexPageSize() const override { return IndexPageSize; }
  bool ReadMaintenance() const override { return Maintenance; }
  TKDBConfigObjects* ReadConstraints() const override {
    return IsView ? nullptr : const_cast<SampleConstraints*>(&Constraints);
  }

  // TKDBCatalogTable
  TKDBPrivilegedCatalogObject* ReadTableObject() override { return this; }
  TKDBCatalogObjects* ReadColumnList() override { return &Columns; }
  bool ReadIsView() const override { return IsView; }
  bool ReadUpdateable() override { return Updateable; }
  TKDBExprToken* ReadQueryTokens() override { return nullptr; }
  int32_t ReadLockSlot() const override { return 1; }
  int32_t ReadIndexCount() const override { return Indexes.ReadCount(); }
  int32_t ReadIndexType(int32_t Index) const override { return Indexes.GetIndex(Index)->ReadIndexType(); }
  std::vector<TKDBCatalogIndexKey> ReadIndexKeys(int32_t) const override { return {}; }
  int32_t GetIndexNumberForToken(TKDBExprToken* Token) override {
    return Indexes.GetIndexNumberForToken(Token);
  }
  int32_t GetTextIndexNumberForToken(TKDBExprToken* Token) override {
    return Indexes.GetTextIndexNumberForToken(Token);
  }
  void WriteDefinitionTokens(TKDBExprToken*) override {}

  // A new column of the list, typed, named and added (validated on the way). Borrowed.
  TKDBColumn* AddColumn(KStringView Name, int32_t DataType, int32_t SubType = 0, int32_t Length = 0,
                        int32_t Scale = 0) {
    std::unique_ptr<TKDBColumn> column = Columns.GetNewObjectAs<TKDBColumn>();
    column->WriteName(Name);
    column->WriteDataType(DataType);
    column->WriteSubType(SubType);
    if (Length != 0) column->WriteLength(Length);
    column->WriteScale(Scale);
    return Columns.Add(std::move(column));
  }

  // A new index over the named columns ("-Name" sorts descending), added. Borrowed.
  TKDBIndex* AddIndex(KStringView Name, int32_t IndexType, std::initializer_list<KStringView> KeyColumns) {
    std::unique_ptr<TKDBIndex> index = NewIndex(Name, IndexType, KeyColumns);
    return Indexes.Add(std::move(index));
  }

  // The same index, not added; the caller owns it.
  std::unique_ptr<TKDBIndex> NewIndex(KStringView Name, int32_t IndexType,
                                      std::initializer_list<KStringView> KeyColumns) {
    std::unique_ptr<TKDBIndex> index = Indexes.GetNewObjectAs<TKDBIndex>();
    index->WriteName(Name);
    index->WriteIndexType(IndexType);
    for (KStringView key : KeyColumns) {
      bool descending = !key.empty() && key[0] == u'-';
      KStringView columnName = descending ? key.substr(1) : key;
      std::unique_ptr<TKDBIndexColumn> keyColumn =
          index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
      keyColumn->WriteSourceColumn(static_cast<TKDBColumn*>(Columns.FindByName(columnName, true)));
      keyColumn->WriteDescending(descending);
      index->ReadIndexColumns()->Add(std::move(keyColumn));
    }
    return index;
  }

  // Dependency messages reach the table's lists as they reach a stored table's.
  void CollectDependency(TKDBConfigObject* ReferencedObject) override {
    Columns.CollectDependency(ReferencedObject);
    Indexes.CollectDependency(ReferencedObject);
    Constraints.CollectDependency(ReferencedObject);
  }
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override {
    Columns.ReferencedObjectRenamed(ReferencedObject, NewName);
    Indexes.ReferencedObjectRenamed(ReferencedObject, NewName);
  }

  // Puts Table into its catalog's Default schema (tables or views list), which owns it from then on.
  // Borrowed.
  static SampleTable* Attach(std::unique_ptr<SampleTable> Table) {
    TKDBSchema* schema = Table->ReadCatalog()->ReadDefaultSchema();
    return (Table->IsView ? schema->ReadViews() : schema->ReadTables())->Add(std::move(Table));
  }

  TKDBColumns Columns;
  TKDBIndexes Indexes;
  SampleConstraints Constraints;
  bool IsView = false;
  bool Updateable = false;
  bool Maintenance = false;
  int32_t IndexPageSize = 4096;
};

// A configuration, its catalog at the current version and a table "T" with the row-identifier
// column at position 0.
class CatalogTest : public ::testing::Test {
 protected:
  explicit CatalogTest(int32_t CharacterSet = CharacterSetAnsi) : Config(CharacterSet), Catalog(&Config) {
    Catalog.WriteVersion(KDBCatalogVersion);
    OwnedTable = std::make_unique<SampleTable>(&Config, &Catalog, u"T");
    Table = OwnedTable.get();
    TKDBColumn* rowID = Table->AddColumn(RowIDColumnName, DataTypeInteger);
    rowID->WriteHidden(true);
  }

  // Puts T into the Default schema, which owns it from then on, so that dependencies between
  // its objects can be found.
  void AttachTable() { SampleTable::Attach(std::move(OwnedTable)); }

  SampleConfig Config;
  TKDBCatalog Catalog;
  std::unique_ptr<SampleTable> OwnedTable;
  SampleTable* Table = nullptr;
};

// The error code and message of Action.
struct RaisedError {
  int32_t Code = 0;
  std::string Message;
};
inline RaisedError ErrorOf(const std::function<void()>& Action) {
  KString message;
  int32_t code = ErrorCodeOf(Action, &message);
  return {code, ToUtf8(message)};
}

}  // namespace kdb::testing
