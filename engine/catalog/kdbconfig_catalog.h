// The catalog of one database: the root of its schemas, the source of every id inside it, the
// keeper of its format version and Modified flag, and what the catalog file stores. It is also
// the SQL layer's name-resolution service (collations, columns, functions, procedures, row
// columns and tables, derived tables turned into temporary views) and shapes the result tables
// of queries.
//
// Tables, views and routines reach the catalog through the small interfaces below, which their
// classes implement beside their object classes; the catalog finds them on the objects of a
// schema's lists. Before changing the stream form: every catalog file ever written is read
// through Load, field by field as its stored version says.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/catalog/kdbconfig_catobj.h"

namespace kdb {

class TKDBDatabaseContainer;
class TKDBSchema;
class TKDBSchemas;

// The catalog format version this engine writes; a catalog stored by a newer engine is refused.
inline constexpr Currency KDBCatalogVersion = Currency::FromRaw(20500);
// Catalogs from this version store a constraint's error code and message.
inline constexpr Currency KDBErrorMessageVersion = Currency::FromRaw(20400);

// The type of a column, parameter or result item.
struct TKDBTypeAttributes {
  int32_t DataType = 0;
  int32_t SubType = 0;
  int32_t Length = 0;
  int32_t Scale = 0;
  int32_t Collation = 0;
};

// One key column of an index as query shaping sees it.
struct TKDBCatalogIndexKey {
  KString ColumnName;  // the table column the key is built on
  int32_t Collation = 0;
  bool Descending = false;
};

// A table or view as name resolution and query shaping see it. Stored tables and views
// implement it.
class TKDBCatalogTable {
 public:
  // The object itself; borrowed.
  virtual TKDBPrivilegedCatalogObject* ReadTableObject() = 0;
  // Columns in position order (column 0 "__RowID" on stored tables); items implement
  // TKDBExprColumn. Borrowed.
  virtual TKDBCatalogObjects* ReadColumnList() = 0;
  virtual bool ReadIsView() const = 0;
  // A view whose compiled definition can be updated (the definition is compiled first); False
  // for stored tables.
  virtual bool ReadUpdateable() = 0;
  // The compiled query of a view (compiled first); null for stored tables. Borrowed.
  virtual TKDBExprToken* ReadQueryTokens() = 0;
  virtual int32_t ReadLockSlot() const = 0;
  // Indexes in list order.
  virtual int32_t ReadIndexCount() const = 0;
  // 0 index, 1 primary key, 2 foreign key, 3 unique, 4 text index.
  virtual int32_t ReadIndexType(int32_t Index) const = 0;
  virtual std::vector<TKDBCatalogIndexKey> ReadIndexKeys(int32_t Index) const = 0;
  // The number of a usable non-text index, or text index, for the column of Token; -1 when none.
  virtual int32_t GetIndexNumberForToken(TKDBExprToken* Token) = 0;
  virtual int32_t GetTextIndexNumberForToken(TKDBExprToken* Token) = 0;
  // A temporary view made of a derived table takes a copy of the derived query's tree as its
  // definition; the catalog compiles it afterwards.
  virtual void WriteDefinitionTokens(TKDBExprToken* QueryTokens) = 0;

 protected:
  ~TKDBCatalogTable() = default;
};

// One parameter of a procedure or function.
struct TKDBCatalogParam {
  KString Name;
  TKDBTokenOperator Mode = toINPUT;  // toINPUT, toINPUTOUTPUT or toOUTPUT
  TKDBTypeAttributes Type;
};

// A procedure or function as name resolution sees it. Routines implement it.
class TKDBCatalogRoutineInfo {
 public:
  virtual int32_t ReadParamCount() const = 0;
  // The parameter at Index (0..ParamCount-1).
  virtual TKDBCatalogParam ReadParam(int32_t Index) const = 0;
  // The type a function returns (zero for procedures).
  virtual TKDBTypeAttributes ReadResultType() const = 0;
  virtual int32_t ReadLockSlot() const = 0;

 protected:
  ~TKDBCatalogRoutineInfo() = default;
};

// One column of a query result table.
struct TKDBResultColumn {
  KString Name;
  KString Description;
  TKDBTypeAttributes Type;
  bool Hidden = false;
  // Qualified name of the base column the value comes from; empty for computed items. A column
  // with an origin takes its key and unique flags from the origin's constraints.
  KString Origin;
};

// One key column of a result index: the result column at Position (0 is the row id).
struct TKDBResultKey {
  int32_t Position = 0;
  bool HasCollation = false;  // an explicit COLLATE
  int32_t Collation = 0;
  bool Descending = false;
};

// The table a query result is shaped into (a base table of the engine implements it). It
// arrives without columns.
class TKDBResultTable {
 public:
  // The hidden row-id column "__RowID" at position 0.
  virtual void CreateSystemColumns() = 0;
  virtual void AddResultColumn(const TKDBResultColumn& Column) = 0;
  // A hidden plain index (type 0); a stored table raises its index page size to fit it.
  virtual void AddResultIndex(KStringView Name, const std::vector<TKDBResultKey>& Keys) = 0;
  // A one-column plain index, not hidden (the published-updates table).
  virtual void AddColumnIndex(KStringView Name, int32_t ColumnPosition) = 0;
  virtual bool ReadIsBaseTable() const = 0;
  // Adds the system primary key when the table has none.
  virtual void CheckForPrimaryKeyConstraint() = 0;
  virtual void CreateSystemConstraint(bool Hidden) = 0;
  virtual void ValidateTable() = 0;

 protected:
  ~TKDBResultTable() = default;
};

// Told when name resolution turns a derived table into a temporary view, and when it lets it
// go (the view is then the handler's to free or keep).
using TKDBAddTemporaryViewEvent = std::function<void(TKDBConfigObject* ViewToAdd)>;
using TKDBRemoveTemporaryViewEvent = std::function<void(TKDBConfigObject*& ViewToRemove)>;

// Invariants:
// 1. ID is 1 and LastID the last id handed out to an object of the catalog (2 when created,
//    4 once the two built-in schemas are in).
// 2. Schemas holds "Information" (a system schema, never stored) first and "Default" second;
//    both live as long as the catalog.
// 3. Modified is the one flag of the whole catalog: every stored catalog object reads and
//    writes it. Save and Load clear it.
// 4. During and after Load, Version is the stored version, so every object below reads the
//    fields of that version.
// Not thread-safe: a catalog belongs to the session that read it.
class TKDBCatalog : public TKDBLockableConfigObject {
 public:
  // OwnerConfig is borrowed; the catalog's Parent is its database.
  explicit TKDBCatalog(TKDBConfig* OwnerConfig);
  ~TKDBCatalog() override;

  Currency ReadVersion() const { return FVersion; }
  // Stores a changed value and marks the catalog modified.
  void WriteVersion(Currency Value);
  int32_t ReadLastID() const { return FLastID; }
  // Borrowed; live as long as the catalog.
  TKDBSchemas* ReadSchemas() const { return FSchemas.get(); }
  TKDBSchema* ReadInformationSchema() const { return FInformationSchema; }
  TKDBSchema* ReadDefaultSchema() const { return FDefaultSchema; }
  // The database the catalog belongs to (its Parent); borrowed, may be null.
  TKDBConfigObject* ReadDatabaseObject() const { return ReadParent(); }
  TKDBDatabaseContainer* ReadDatabase() const;
  const TKDBAddTemporaryViewEvent& ReadOnAddTemporaryView() const { return FOnAddTemporaryView; }
  void WriteOnAddTemporaryView(TKDBAddTemporaryViewEvent Value) { FOnAddTemporaryView = std::move(Value); }
  const TKDBRemoveTemporaryViewEvent& ReadOnRemoveTemporaryView() const { return FOnRemoveTemporaryView; }
  void WriteOnRemoveTemporaryView(TKDBRemoveTemporaryViewEvent Value) {
    FOnRemoveTemporaryView = std::move(Value);
  }

  // ---- Identity and lock slots ---------------------------------------------------------------
  // The next id (after 2147483647 comes 1); marks the catalog modified.
  int32_t GetNextID();
  // The lowest lock slot 1..4096 that no table or view (routine) of the Default schema holds;
  // 0 when all are taken.
  int32_t GetNewVirtualTableLockSlot();
  int32_t GetNewRoutineLockSlot();

  // ---- Lookups -------------------------------------------------------------------------------
  // The catalog of the database named DatabaseName: this one for its own database's name;
  // another database's catalog once it has been read (error 100 "The catalog was not read
  // properly" before); error 401 when no database has that name. Borrowed.
  TKDBCatalog* GetDatabaseCatalog(KStringView DatabaseName);
  // The configuration's database of that name (401 when none). Borrowed.
  TKDBDatabaseContainer* FindDatabase(KStringView DatabaseName);
  // The name of the database the catalog belongs to; empty without one.
  KString ReadDatabaseName() const;
  // The table or view named TableName in Schema (borrowed; implements TKDBCatalogTable). With
  // IncludeTemporary the schema's temporary tables, then temporary views, come first (no
  // privilege test, never raising). Then its tables and views: with RaiseException error 401
  // when missing, or invisible to EffectiveUser.
  TKDBConfigObject* FindVirtualTable(TKDBSchema* Schema, KStringView TableName, TKDBUser* EffectiveUser,
                                     bool RaiseException, bool IncludeTemporary);
  // The same over temporary tables and the schema's stored tables only.
  TKDBConfigObject* FindTable(TKDBSchema* Schema, KStringView TableName, TKDBUser* EffectiveUser,
                              bool RaiseException, bool IncludeTemporary);
  // The catalog interface of a table or view object; error 100 when it has none.
  static TKDBCatalogTable* AsCatalogTable(TKDBConfigObject* TableObject);
  // The Default schema for a token without schema qualifier (SourceName), else the schema of
  // that name (401 when missing and RaiseException, else null). Borrowed.
  TKDBSchema* GetTokenSchema(TKDBExprToken* Token, bool RaiseException);
  // The table or view of the query's first FROM entry (null without FROM); with FollowViews,
  // through updateable views to the ultimate source. Borrowed.
  TKDBConfigObject* GetQuerySourceTable(TKDBExprToken* QueryToken, bool FollowViews);
  // A new token (the caller owns it) typed as parameter Index of the Default schema's function
  // Name (GetRoutineParamToken: function, else procedure); null when there is none.
  TKDBExprToken* GetFunctionParamToken(KStringView Name, int32_t Index);
  TKDBExprToken* GetRoutineParamToken(KStringView Name, int32_t Index);
  bool IsColumnOfTable(TKDBExprToken* TableToken, TKDBExprToken* ColumnToken, TKDBUser* EffectiveUser);
  // IsColumnOfTable, answering also the table and the column found (both nil when it is not).
  bool FindColumnOfTable(TKDBExprToken* TableToken, TKDBExprToken* ColumnToken, TKDBUser* EffectiveUser,
                         TKDBCatalogTable*& Table, TKDBConfigObject*& Column);
  // The binding of a column reference whose table and column are already found: what name
  // resolution does once it has looked both up.
  void ResolveColumnOf(TKDBExprToken* Token, TKDBCatalogTable* Table, TKDBConfigObject* ColumnObject);
  bool HasTextIndexForToken(TKDBExprToken* Token, TKDBUser* EffectiveUser, TKDBConfigObject* CurrentTable,
                            const KString& SchemaName, const KString& DefaultTableName);

  // ---- Name resolution -----------------------------------------------------------------------
  // Binds a reference of TokenType to the catalog object it names and copies its type into
  // Token; unknown names raise 401 (the catalog expression turns that into error 700).
  void ResolveToken(TKDBExprToken* Token, TKDBTokenType TokenType, bool IncludeTemporary,
                    TKDBUser* EffectiveUser, TKDBConfigObject* CurrentTable, const KString& SchemaName,
                    const KString& DefaultTableName);
  // The table a column reference belongs to: its bound FROM entry, else CurrentTable for an
  // unqualified name, else the qualifier (or DefaultTableName for none, "OldRow" and "NewRow")
  // in SchemaName or the Default schema. Borrowed.
  TKDBConfigObject* FindColumnTable(TKDBExprToken* Token, TKDBUser* EffectiveUser,
                                    TKDBConfigObject* CurrentTable, const KString& SchemaName,
                                    const KString& DefaultTableName, bool IncludeTemporary);
  // Hands the temporary view of a derived-table reference to OnRemoveTemporaryView.
  void ReleaseDerivedTable(TKDBExprToken* Token, TKDBUser* EffectiveUser);
  // Inserts a select item per visible column of Table at Position (advanced), copied from
  // SelectItem and bound to TableToken.
  void ExpandSelectColumns(TKDBConfigObject* Table, int32_t& Position, TKDBExprToken* SelectItem,
                           TKDBExprToken* TableToken);
  // Appends a column reference per visible column of Table to TargetToken.
  void ExpandTableColumns(TKDBConfigObject* Table, TKDBExprToken* TableToken, TKDBExprToken* TargetToken);
  // Numbers the computed columns of an updateable view after its ultimate base table's columns.
  void SetViewOriginPositions(TKDBConfigObject* View, int32_t& Position);
  // Whether Index serves the items of ListToken (a select list or ORDER BY list) in order.
  bool IndexMatchesColumnList(TKDBExprToken* QueryToken, TKDBCatalogObjects* Columns,
                              TKDBExprToken* ListToken, const std::vector<TKDBCatalogIndexKey>& IndexKeys);

  // ---- Query shape ---------------------------------------------------------------------------
  static bool ReturnsNoTableResult(TKDBExprToken* QueryToken);
  static bool ReturnsParamsResult(TKDBExprToken* QueryToken);
  static bool ReturnsGroupedResult(TKDBExprToken* QueryToken);
  static bool ReturnsOrderedResult(TKDBExprToken* QueryToken);
  static bool ReturnsMergedResult(TKDBExprToken* QueryToken);
  static bool ReturnsMergedInputResult(TKDBExprToken* QueryToken);
  static bool ReturnsDistinctResult(TKDBExprToken* QueryToken);
  // The first query of a set-operation chain and a parenthesised member merge the members that
  // follow them; any other member is merged by the query that merges its predecessor.
  static bool MergesSetOperationChain(TKDBExprToken* QueryToken);
  static bool ReturnsSingleRowResult(TKDBExprToken* QueryToken);
  static bool ReturnsRangedResult(TKDBExprToken* QueryToken);
  // Whether the query is COUNT(*), or MIN or MAX of an indexed column, over one table.
  bool ReturnsFunctionResult(TKDBExprToken* QueryToken);
  // Whether the query can be served directly over its source table, and through which index.
  bool ReturnsLiveResult(TKDBExprToken* QueryToken, int32_t& LiveIndex);

  // ---- Result tables -------------------------------------------------------------------------
  void BuildResultTable(TKDBExprToken* QueryToken, TKDBResultTable& TableToUse, bool IncludePrimaryKey,
                        bool IncludeColumnOrigins);
  void BuildLiveResultTable(TKDBExprToken* QueryToken, TKDBResultTable& TableToUse);
  void BuildUpdatesTable(TKDBResultTable& TableToUse);
  // The keys of a result index over the items of TokensToUse (at most MaxColumns).
  static std::vector<TKDBResultKey> BuildResultIndex(TKDBExprToken* TokensToUse, int32_t MaxColumns);
  // The keys of the default order: the source's primary-key columns that the query selects, or
  // the row id.
  std::vector<TKDBResultKey> BuildDefaultResultIndex(TKDBExprToken* QueryToken);

  // ---- Overrides -----------------------------------------------------------------------------
  Currency ReadConfigVersion() const override;
  bool ReadModified() const override;
  void WriteModified(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  bool ReadNameRequired() const override;
  KString ReadTypeName() const override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  // Version, LastID, then the schemas without "Information"; clears Modified.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  // Refuses a version newer than this engine's (error 100) and merge-loads the schemas.
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  void Compile() override;
  void Decompile() override;
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;

 private:
  void CreateInformationSchema();
  void CreateDefaultSchema();
  TKDBConfigObject* CreateDerivedView(TKDBExprToken* Token, TKDBSchema* Schema, TKDBUser* EffectiveUser);
  void ResolveColumn(TKDBExprToken* Token, TKDBUser* EffectiveUser, TKDBConfigObject* CurrentTable,
                     const KString& SchemaName, const KString& DefaultTableName);
  void ResolveRowColumn(TKDBExprToken* Token, TKDBUser* EffectiveUser, TKDBConfigObject* CurrentTable,
                        const KString& SchemaName, const KString& DefaultTableName);
  void ResolveRoutine(TKDBExprToken* Token, TKDBTokenType TokenType, TKDBUser* EffectiveUser);
  void ResolveCollation(TKDBExprToken* Token);
  void AddResultIndexes(TKDBExprToken* QueryToken, TKDBResultTable& TableToUse);

  int32_t FLastID = 2;
  Currency FVersion;
  bool FModified = false;
  std::unique_ptr<TKDBSchemas> FSchemas;
  TKDBSchema* FInformationSchema = nullptr;  // owned by FSchemas
  TKDBSchema* FDefaultSchema = nullptr;      // owned by FSchemas
  TKDBAddTemporaryViewEvent FOnAddTemporaryView;
  TKDBRemoveTemporaryViewEvent FOnRemoveTemporaryView;
};

}  // namespace kdb
