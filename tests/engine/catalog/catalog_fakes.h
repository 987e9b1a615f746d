// Shared by the catalog root, catalog expression and schema tests: small stand-ins for the
// catalog's tables, views, columns and routines (implementing the interfaces through which the
// catalog reaches them), a recorder of result-table shapes, and a fixture holding one
// configuration and catalog with the session's parser, validator and builder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validator.h"
#include "tests/engine/catalog/catalog_helpers.h"

namespace kdb::testing {

class FakeTable;

// A column of a fake table: typed, with an optional origin position and base column.
class FakeColumn : public TKDBCatalogObject, public TKDBExprColumn, public TKDBExprReferenceOwner {
 public:
  using TKDBCatalogObject::TKDBCatalogObject;
  TKDBExprColumn* ReadExprColumnRole() override { return this; }
  TKDBExprReferenceOwner* ReadExprReferenceOwnerRole() override { return this; }

  int32_t ReadDataType() const override { return DataType; }
  int32_t ReadSubType() const override { return SubType; }
  int32_t ReadLength() const override { return Length; }
  int32_t ReadScale() const override { return Scale; }
  int32_t ReadCollation() const override { return Collation; }
  int32_t ReadOriginPosition() const override { return OriginPosition; }
  void WriteOriginPosition(int32_t Value) override { OriginPosition = Value; }
  TKDBExprColumn* ReadBaseExprColumn() override { return Base != nullptr ? Base : this; }
  TKDBConfigObject* ReadColumnObject() override { return this; }
  TKDBExprParser* ReadListParser() const override { return ListParser; }
  TKDBExprValidater* ReadListValidater() const override { return ListValidater; }
  TKDBExprBuilder* ReadListBuilder() const override { return ListBuilder; }
  KString ReadTypeName() const override { return u"column"; }

  // What the column's expressions reported, in order.
  void ExprAfterCompile(TKDBCatalogExpr*) override { Reports.push_back("compiled"); }
  void ExprAfterDecompile(TKDBCatalogExpr*) override { Reports.push_back("decompiled"); }
  void ExprColumnFound(TKDBCatalogExpr*, TKDBExprToken* Token) override {
    Reports.push_back("column " + ToUtf8(Token->ReadName()));
  }
  void ExprFunctionFound(TKDBCatalogExpr*, TKDBExprToken* Token) override {
    Reports.push_back("function " + ToUtf8(Token->ReadName()));
  }
  void ExprProcedureFound(TKDBCatalogExpr*, TKDBExprToken* Token) override {
    Reports.push_back("procedure " + ToUtf8(Token->ReadName()));
  }

  int32_t DataType = DataTypeInteger;
  int32_t SubType = 0;
  int32_t Length = 0;
  int32_t Scale = 0;
  int32_t Collation = 0;
  int32_t OriginPosition = 0;
  FakeColumn* Base = nullptr;
  TKDBExprParser* ListParser = nullptr;
  TKDBExprValidater* ListValidater = nullptr;
  TKDBExprBuilder* ListBuilder = nullptr;
  std::vector<std::string> Reports;
};

class FakeColumns : public TKDBCatalogObjects {
 public:
  using TKDBCatalogObjects::TKDBCatalogObjects;
  KString ReadTypeName() const override { return u"column"; }
  std::unique_ptr<TKDBConfigObject> CreateObject() override {
    return std::make_unique<FakeColumn>(ReadConfig(), ReadCatalog());
  }
  // Creates, names, types and adds a column; borrowed.
  FakeColumn* AddColumn(KStringView Name, int32_t DataType, int32_t Length = 0) {
    std::unique_ptr<FakeColumn> column = GetNewObjectAs<FakeColumn>();
    column->WriteName(Name);
    column->DataType = DataType;
    column->Length = Length;
    return Add(std::move(column));
  }
  FakeColumn* Column(int32_t Index) const { return GetAs<FakeColumn>(Index); }
};

// The text of a view: a query resolved through the catalog.
class FakeViewQuery : public TKDBCatalogExpr {
 public:
  using TKDBCatalogExpr::TKDBCatalogExpr;
  KString ReadTypeName() const override { return u"view"; }
  TKDBExprToken* Parse() override {
    RestoreCatalog();
    ActiveParser()->Initialize(this);
    return ActiveParser()
        ->ParseQuery(TKDBParseOptions{} + poAllowQueries + poAllowSchemaQualifier + poAllowTableQualifier)
        .release();
  }
};

// One index of a fake table.
struct FakeIndex {
  int32_t Type = 0;
  std::vector<TKDBCatalogIndexKey> Keys;
};

// A table or view of a schema. Tables made by the fixture get the hidden row id as column 0,
// like every stored table.
class FakeTable : public TKDBPrivilegedCatalogObject, public TKDBCatalogTable {
 public:
  TKDBCatalogTable* ReadCatalogTableRole() override { return this; }
  FakeTable(TKDBConfig* Config, TKDBUser* Owner, TKDBCatalog* Catalog)
      : TKDBPrivilegedCatalogObject(Config, Owner, Catalog), Columns(Config, Catalog), Query(this) {
    Columns.WriteParent(this);
  }

  TKDBPrivilegedCatalogObject* ReadTableObject() override { return this; }
  TKDBCatalogObjects* ReadColumnList() override { return &Columns; }
  bool ReadIsView() const override { return IsView; }
  bool ReadUpdateable() override { return IsView && Updateable; }
  TKDBExprToken* ReadQueryTokens() override {
    if (!IsView) return nullptr;
    Query.Compile();
    return Query.ReadTokens();
  }
  int32_t ReadLockSlot() const override { return LockSlot; }
  int32_t ReadIndexCount() const override { return static_cast<int32_t>(Indexes.size()); }
  int32_t ReadIndexType(int32_t Index) const override { return Indexes[static_cast<size_t>(Index)].Type; }
  std::vector<TKDBCatalogIndexKey> ReadIndexKeys(int32_t Index) const override {
    return Indexes[static_cast<size_t>(Index)].Keys;
  }
  int32_t GetIndexNumberForToken(TKDBExprToken* Token) override { return FirstKeyIndex(Token, false); }
  int32_t GetTextIndexNumberForToken(TKDBExprToken* Token) override { return FirstKeyIndex(Token, true); }
  void WriteDefinitionTokens(TKDBExprToken* QueryTokens) override {
    IsView = true;
    Query.WriteCatalog(ReadCatalog());
    Query.WriteParser(DefinitionParser);
    Query.WriteValidater(DefinitionValidater);
    // The derived table's reference holds the query's text.
    TKDBExprToken* source = QueryTokens != nullptr ? QueryTokens->ReadUpperToken() : nullptr;
    Query.WriteExpression(source != nullptr ? source->ReadTokenConstant() : KString());
  }
  // A view takes its columns from its compiled query, as views do.
  void Compile() override {
    if (FailCompile) throw EKDBException(902, u"The view cannot be compiled");
    if (!IsView) return;
    Query.Compile();
    TKDBExprToken* select = Query.ReadTokens()->ReadArgument(QuerySelectSlot);
    if (Columns.ReadCount() > 0 || select == nullptr) return;
    AddColumn(u"__RowID", DataTypeInteger)->WriteHidden(true);
    for (int32_t index = 0; index < select->ReadNumArguments(); ++index) {
      TKDBExprToken* item = select->ReadArgument(index);
      FakeColumn* column = AddColumn(item->ReadCorrelationName(), item->ReadDataType(), item->ReadLength());
      column->SubType = item->ReadSubType();
      column->Scale = item->ReadScale();
      column->Collation = item->ReadCollation();
    }
  }
  void Decompile() override { Query.Decompile(); }
  KString ReadTypeName() const override { return IsView ? u"view" : u"table"; }
  // The flags reach the columns, as they do on every table.
  void WriteSystemObject(bool Value) override {
    TKDBPrivilegedCatalogObject::WriteSystemObject(Value);
    Columns.WriteSystemObject(Value);
  }
  void WriteTemporary(bool Value) override {
    TKDBPrivilegedCatalogObject::WriteTemporary(Value);
    Columns.WriteTemporary(Value);
  }
  void WriteTemporaryForSession(bool Value) override {
    TKDBPrivilegedCatalogObject::WriteTemporaryForSession(Value);
    Columns.WriteTemporaryForSession(Value);
  }

  FakeColumn* AddColumn(KStringView Name, int32_t DataType, int32_t Length = 0) {
    return Columns.AddColumn(Name, DataType, Length);
  }
  void AddIndex(int32_t Type, std::vector<TKDBCatalogIndexKey> Keys) {
    Indexes.push_back({Type, std::move(Keys)});
  }

  FakeColumns Columns;
  FakeViewQuery Query;
  std::vector<FakeIndex> Indexes;
  bool IsView = false;
  bool Updateable = false;
  bool FailCompile = false;
  int32_t LockSlot = 0;
  TKDBExprParser* DefinitionParser = nullptr;
  TKDBExprValidater* DefinitionValidater = nullptr;

 private:
  // The first index (text indexes or the others) whose first key is the token's column.
  int32_t FirstKeyIndex(TKDBExprToken* Token, bool Text) const {
    for (size_t index = 0; index < Indexes.size(); ++index)
      if ((Indexes[index].Type == 4) == Text && !Indexes[index].Keys.empty() &&
          EqualsIgnoreCase(Indexes[index].Keys[0].ColumnName, Token->ReadName()))
        return static_cast<int32_t>(index);
    return -1;
  }
};

// A procedure or function with typed parameters.
class FakeRoutine : public TKDBPrivilegedCatalogObject, public TKDBCatalogRoutineInfo {
 public:
  using TKDBPrivilegedCatalogObject::TKDBPrivilegedCatalogObject;
  TKDBCatalogRoutineInfo* ReadRoutineInfoRole() override { return this; }
  int32_t ReadParamCount() const override { return static_cast<int32_t>(Params.size()); }
  TKDBCatalogParam ReadParam(int32_t Index) const override { return Params[static_cast<size_t>(Index)]; }
  TKDBTypeAttributes ReadResultType() const override { return Result; }
  int32_t ReadLockSlot() const override { return LockSlot; }
  KString ReadTypeName() const override { return u"routine"; }

  std::vector<TKDBCatalogParam> Params;
  TKDBTypeAttributes Result;
  int32_t LockSlot = 0;
};

// Records what the catalog asks of a result table, as short texts.
class RecordedResultTable : public TKDBResultTable {
 public:
  void CreateSystemColumns() override { Columns.push_back("__RowID"); }
  void AddResultColumn(const TKDBResultColumn& Column) override {
    std::string text = ToUtf8(Column.Name) + " " + std::to_string(Column.Type.DataType);
    if (Column.Type.Length != 0) text += "(" + std::to_string(Column.Type.Length) + ")";
    if (Column.Type.SubType != 0) text += "/" + std::to_string(Column.Type.SubType);
    if ((Column.Type.Collation & CollationIgnoreCase) != 0) text += " ci";
    if (Column.Hidden) text += " hidden";
    if (!Column.Description.empty()) text += " '" + ToUtf8(Column.Description) + "'";
    if (!Column.Origin.empty()) text += " <" + ToUtf8(Column.Origin) + ">";
    Columns.push_back(text);
  }
  void AddResultIndex(KStringView Name, const std::vector<TKDBResultKey>& Keys) override {
    std::string text = ToUtf8(Name) + ":";
    for (const TKDBResultKey& key : Keys) {
      text += " " + std::to_string(key.Position);
      if (key.Descending) text += " desc";
      if (key.HasCollation) text += " collate " + std::to_string(key.Collation);
    }
    Indexes.push_back(text);
  }
  void AddColumnIndex(KStringView Name, int32_t ColumnPosition) override {
    Indexes.push_back(ToUtf8(Name) + "@" + std::to_string(ColumnPosition));
  }
  bool ReadIsBaseTable() const override { return BaseTable; }
  void CheckForPrimaryKeyConstraint() override { Steps.push_back("primary key"); }
  void CreateSystemConstraint(bool Hidden) override {
    Steps.push_back(std::string("system constraint") + (Hidden ? " hidden" : ""));
  }
  void ValidateTable() override { Steps.push_back("validate"); }

  bool BaseTable = true;
  std::vector<std::string> Columns;
  std::vector<std::string> Indexes;
  std::vector<std::string> Steps;
};

// One configuration with one catalog, the session's parser, validator and builder, and item
// factories on the Default schema's lists that make fake tables, views and routines.
class CatalogFixture : public ::testing::Test {
 protected:
  CatalogFixture() : Config(nullptr), Catalog(&Config) {
    Config.WriteCharacterSet(CharacterSetUnicode);
    // As the database manager does before it writes a catalog.
    Catalog.WriteVersion(KDBCatalogVersion);
    InstallFactories(Catalog.ReadDefaultSchema());
  }

  void InstallFactories(TKDBSchema* Schema) {
    auto tables = [this](TKDBUser* Owner) -> std::unique_ptr<TKDBConfigObject> {
      auto table = std::make_unique<FakeTable>(&Config, Owner, &Catalog);
      table->DefinitionParser = &Parser;
      table->DefinitionValidater = &Validater;
      return table;
    };
    auto routines = [this](TKDBUser* Owner) -> std::unique_ptr<TKDBConfigObject> {
      return std::make_unique<FakeRoutine>(&Config, Owner, &Catalog);
    };
    for (TKDBSchemaList* list : {Schema->ReadTables(), Schema->ReadViews(), Schema->ReadTemporaryTables(),
                                 Schema->ReadTemporaryViews()})
      list->WriteItemFactory(tables);
    Schema->ReadFunctions()->WriteItemFactory(routines);
    Schema->ReadProcedures()->WriteItemFactory(routines);
  }

  // A new table (or view) of the Default schema, added; borrowed.
  FakeTable* AddTable(KStringView Name, TKDBSchemaList* List = nullptr) {
    FakeTable* table = AddObject(Name, List != nullptr ? List : Catalog.ReadDefaultSchema()->ReadTables());
    table->AddColumn(u"__RowID", DataTypeInteger)->WriteHidden(true);
    return table;
  }
  FakeTable* AddObject(KStringView Name, TKDBSchemaList* List) {
    std::unique_ptr<TKDBConfigObject> item = List->GetNewObject();
    item->WriteName(Name);
    return static_cast<FakeTable*>(List->Add(std::move(item)));
  }
  // A view whose columns come from its query once it is compiled.
  FakeTable* AddView(KStringView Name, KStringView QueryText, bool Updateable) {
    FakeTable* view = AddObject(Name, Catalog.ReadDefaultSchema()->ReadViews());
    view->IsView = true;
    view->Updateable = Updateable;
    Bind(view->Query);
    view->Query.WriteExpression(QueryText);
    return view;
  }
  FakeRoutine* AddRoutine(KStringView Name, bool Function) {
    TKDBSchema* schema = Catalog.ReadDefaultSchema();
    TKDBSchemaList* list = Function ? schema->ReadFunctions() : schema->ReadProcedures();
    std::unique_ptr<TKDBConfigObject> item = list->GetNewObject();
    item->WriteName(Name);
    return static_cast<FakeRoutine*>(list->Add(std::move(item)));
  }

  // Gives an expression the catalog and the session's tools.
  void Bind(TKDBCatalogExpr& Expr) {
    Expr.WriteCatalog(&Catalog);
    Expr.WriteParser(&Parser);
    Expr.WriteValidater(&Validater);
    Expr.WriteBuilder(&Builder);
  }

  // The tools outlive the catalog, whose texts may still use them while it goes.
  TKDBConfig Config;
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
  TKDBExprBuilder Builder;
  TKDBCatalog Catalog;
};

// The engine error a call raises; fails the test when it raises none.
template <typename TAction>
EKDBException CaughtError(TAction&& Action) {
  try {
    Action();
  } catch (const EKDBException& error) {
    return error;
  }
  ADD_FAILURE() << "no engine error was raised";
  return EKDBException(0, u"");
}

}  // namespace kdb::testing
