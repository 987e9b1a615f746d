// Views: named queries of a schema whose columns and indexes describe the query's result. A
// view whose query can be served live over one table is updateable. The same class serves the
// derived tables of queries, kept as temporary views of the session.
//
// Before changing the stream form: a view is stored as its virtual-table part, the query text,
// WithCheck and Updateable, with no version gates.
#pragma once

#include <memory>

#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_table.h"

namespace kdb {

class TKDBView;

// The query of a view. Its compile reports every table and function the query names to the
// view and, once it succeeds, has the view rebuild its columns when the result changed.
class TKDBViewDefinition : public TKDBCatalogExpr {
 public:
  // View is borrowed and owns the definition.
  explicit TKDBViewDefinition(TKDBView* View);

  // The view's name followed by " view".
  KString ReadTypeName() const override;
  TKDBExprToken* Parse() override;
  void TableFound(TKDBExprToken* Token) override;
  void FunctionFound(TKDBExprToken* Token) override;
  void AfterCompile() override;
  void AfterDecompile() override;

 private:
  TKDBView* FView;  // borrowed
};

// Error code of view failures.
inline constexpr int32_t ViewErrorCode = 902;

// How many views deep a view's rows may come from, itself counted: a cursor holds no more, so
// a deeper view could be made but never read. CREATE and ALTER VIEW refuse past it.
inline constexpr int32_t ViewNestingLimit = 6;

// Error 902: the view ViewName lies deeper than ViewNestingLimit.
[[noreturn]] void RaiseViewNestingError(const KString& ViewName);

// Invariant: Columns and Indexes describe the result of Definition as last built; the indexes
// go whenever the columns are rebuilt from a new query.
class TKDBView : public TKDBVirtualTable {
 public:
  TKDBView(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog);

  // The query text.
  const KString& ReadDefinition() const { return FDefinition->ReadExpression(); }
  // A changed text decompiles and marks modified.
  void WriteDefinition(KStringView Value);
  // Borrowed; lives as long as the view.
  TKDBViewDefinition* ReadDefinitionExpr() const { return FDefinition.get(); }
  // What the query names, filled while it compiles. Borrowed.
  TKDBSelectedConfigObjects* ReadReferencedTables() const { return FReferencedTables.get(); }
  TKDBSelectedConfigObjects* ReadReferencedFunctions() const { return FReferencedFunctions.get(); }
  bool ReadWithCheck() const { return FWithCheck; }
  void WriteWithCheck(bool Value);
  // Compiles the query first.
  bool ReadUpdateable() override;
  void WriteUpdateable(bool Value);

  // "VIEW name AS" and the query; with IncludeOptions the option clauses.
  KString GetViewSQL(bool IncludeOptions);
  // The option clauses (each after CRLF) that turn this view's options into Target's.
  KString GetOptionsAlterSQL(TKDBView* Target);
  // Error 902 "An error occurred with the view %s (%s)".
  [[noreturn]] void RaiseViewError(KStringView Msg) const;
  [[noreturn]] void RaiseUpdateableIndexError() const;
  // How many views deep this view's rows come from, itself counted (1 over tables only);
  // anything past ViewNestingLimit, a cycle of views among them, counts ViewNestingLimit + 1.
  // Compiles the queries it walks that are not compiled yet.
  int32_t NestingDepth();
  // Error 902 when this view (Readers False), or also any view of the schema that reads it
  // (Readers True: the view changed under its readers), lies deeper than ViewNestingLimit. A
  // reader whose query does not compile is left to fail when it is read.
  void CheckNesting(bool Readers);
  // Copies every visible index of the view onto ResultTable (keys found by column name).
  void CreateResultTableIndexes(TKDBBaseTable& ResultTable);

  // ---- TKDBTableDefinition and TKDBCatalogTable ----------------------------------------------
  bool ReadIsBaseTable() const override { return false; }
  int32_t ReadIndexPageSize() const override { return 0; }
  TKDBConfigObjects* ReadConstraints() const override { return nullptr; }
  bool ReadIsView() const override { return true; }
  // Compiles the query first; null when it does not compile.
  TKDBExprToken* ReadQueryTokens() override;
  // A derived table's view takes a copy of the derived query's compiled tree.
  void WriteDefinitionTokens(TKDBExprToken* QueryTokens) override;

  // ---- Overrides -----------------------------------------------------------------------------
  KString ReadTypeName() const override;
  void CheckIndexable() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
  void Compile() override;
  void Decompile() override;
  void BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t StatementTerminator) override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  void GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetAlterSQL() override { return FAlterSQL; }
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 private:
  friend class TKDBViewDefinition;

  KString QuotedName() const;
  // After a successful compile: the referenced lists sorted, and the columns rebuilt from the
  // query's result when it changed, without marking the catalog modified.
  void RebuildFromQuery();
  // Whether the result the query now gives differs from the view's columns.
  bool ResultDiffers(TKDBExprToken* Query, bool Live);

  std::unique_ptr<TKDBViewDefinition> FDefinition;
  std::unique_ptr<TKDBSelectedConfigObjects> FReferencedTables;
  std::unique_ptr<TKDBSelectedConfigObjects> FReferencedFunctions;
  bool FWithCheck = false;
  bool FUpdateable = false;
  KString FAlterSQL;
};

std::unique_ptr<TKDBConfigObject> NewView(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog,
                                          TKDBUser* OwnerUser);

}  // namespace kdb
