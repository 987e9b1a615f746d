// Objects that live inside one database catalog, and the SQL texts they keep. A catalog object
// takes its id, its Modified flag and its format version from its catalog, not from the
// configuration: a catalog is stored in a file of its own at a version of its own. A catalog
// expression is a compiled text (view query, check, trigger, routine body, column expression,
// job or script body) that parses and validates with the configuration's parser and validator,
// resolves every name through its catalog and reports every failure as SQL error 700.
//
// Before changing a hook here: errors inside name resolution must leave as error 700 at the
// token, never as the lists' own 401, or the user loses the line and column of the mistake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_list.h"
#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_privilege.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_options.h"

namespace kdb {

class TKDBCatalog;
class TKDBCatalogExpr;
class TKDBUser;
class TKDBExprParser;
class TKDBExprValidater;
class TKDBExprBuilder;

// ---- Catalog objects -------------------------------------------------------------------------

// An object of a catalog that has no owner or privileges of its own (columns, indexes,
// constraints, triggers and their sub-lists). Without a catalog (column lists of cursors and
// query results) it has version 0, is never modified and keeps the id it is given.
class TKDBCatalogObject : public TKDBConfigObject {
 public:
  // Both borrowed; they outlive the object. Either may be null.
  TKDBCatalogObject(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  TKDBCatalog* ReadCatalog() const { return FCatalog; }
  void WriteCatalog(TKDBCatalog* Value) { FCatalog = Value; }

  // The catalog's format version (during Load the stored one); 0 without a catalog.
  Currency ReadConfigVersion() const override;
  // The catalog's flag; False without a catalog.
  bool ReadModified() const override;
  // Passed to the catalog only by a stored object: one with a catalog and a Parent that is
  // neither a system, temporary nor session-temporary object.
  void WriteModified(bool Value) override;
  // An object without an id draws the catalog's next one.
  void AssignNewID() override;

 private:
  TKDBCatalog* FCatalog;  // borrowed
};

// A list of catalog objects. A list made outside a catalog answers the version and character
// set it was given (CatalogVersion, CatalogCharacterSet) instead of the catalog's.
class TKDBCatalogObjects : public TKDBConfigObjects {
 public:
  TKDBCatalogObjects(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, bool OwnsObjects = true);

  TKDBCatalog* ReadCatalog() const { return FCatalog; }
  void WriteCatalog(TKDBCatalog* Value) { FCatalog = Value; }
  // The catalog's Version, else the stored field.
  Currency ReadCatalogVersion() const;
  void WriteCatalogVersion(Currency Value) { FCatalogVersion = Value; }
  // The catalog's character set, else the stored field.
  int32_t ReadCatalogCharacterSet() const;
  void WriteCatalogCharacterSet(int32_t Value) { FCatalogCharacterSet = Value; }

  int32_t ReadConfigCharacterSet() const override;
  bool ReadModified() const override;
  void WriteModified(bool Value) override;

 private:
  TKDBCatalog* FCatalog;  // borrowed
  Currency FCatalogVersion;
  int32_t FCatalogCharacterSet = CharacterSetAnsi;
};

// A catalog object with an owner and privileges: schemas, tables, views, procedures and
// functions. Ids, Modified and the version come from the catalog as for TKDBCatalogObject;
// so do the ids of its grants.
class TKDBPrivilegedCatalogObject : public TKDBPrivilegedConfigObject {
 public:
  // OwnerUser (borrowed, may be null) owns the object; null means the configuration's system user.
  TKDBPrivilegedCatalogObject(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog);
  TKDBPrivilegedCatalogObject(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  TKDBCatalog* ReadCatalog() const { return FCatalog; }
  void WriteCatalog(TKDBCatalog* Value) { FCatalog = Value; }
  // Borrowed: the owner (Owner).
  TKDBUser* ReadOwnerUser() { return ReadOwner(); }

  Currency ReadConfigVersion() const override;
  bool ReadModified() const override;
  void WriteModified(bool Value) override;
  void AssignNewID() override;
  bool ReadUseAttributes() const override;
  int32_t DrawGrantID() override;

 private:
  TKDBCatalog* FCatalog;  // borrowed
};

// A list of privileged catalog objects.
class TKDBPrivilegedCatalogObjects : public TKDBPrivilegedConfigObjects {
 public:
  TKDBPrivilegedCatalogObjects(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, bool OwnsObjects = true);

  TKDBCatalog* ReadCatalog() const { return FCatalog; }
  void WriteCatalog(TKDBCatalog* Value) { FCatalog = Value; }

  // A new item made for OwnerUser, with the list as Parent and the list's flags; not added.
  std::unique_ptr<TKDBConfigObject> GetNewObjectForOwner(TKDBUser* OwnerUser);
  // The item of that name; with RaiseException error 401 when missing or when EffectiveUser
  // may not see it. Borrowed.
  TKDBConfigObject* FindByNameFor(KStringView SearchName, TKDBUser* EffectiveUser, bool RaiseException);

  bool ReadModified() const override;
  void WriteModified(bool Value) override;

 private:
  TKDBCatalog* FCatalog;  // borrowed
};

// ---- What catalog expressions ask of their owners ---------------------------------------------

// The owner of a text that keeps lists of what the text refers to (columns with generate,
// compute or default expressions; routines with bodies). While the text compiles, the
// expression reports the start (AfterDecompile empties the lists), every reference found, and
// the successful end (AfterCompile sorts them). Expr tells owners with several texts apart.
class TKDBExprReferenceOwner {
 public:
  virtual void ExprAfterCompile(TKDBCatalogExpr* Expr) = 0;
  virtual void ExprAfterDecompile(TKDBCatalogExpr* Expr) = 0;
  virtual void ExprColumnFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) = 0;
  virtual void ExprFunctionFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) = 0;
  virtual void ExprProcedureFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) = 0;

 protected:
  ~TKDBExprReferenceOwner() = default;
};

// The owner of a routine body (procedures, functions, triggers, jobs): which version wrote the
// text (older texts convert their dynamic statements while parsing) and which grammar it uses.
class TKDBRoutineTextOwner {
 public:
  virtual Currency ReadRoutineVersion() const = 0;
  // Bodies of functions parse as function routines, every other body as a procedure routine.
  virtual bool ReadRoutineIsFunction() const = 0;

 protected:
  ~TKDBRoutineTextOwner() = default;
};

// A column as its own expressions and the catalog's name resolution see it. Catalog columns
// implement it (the names match the row interface, so one override serves both).
class TKDBExprColumn {
 public:
  virtual int32_t ReadDataType() const = 0;
  virtual int32_t ReadSubType() const = 0;
  virtual int32_t ReadLength() const = 0;
  virtual int32_t ReadScale() const = 0;
  virtual int32_t ReadCollation() const = 0;
  // When not 0, the position at which name resolution finds the column's value.
  virtual int32_t ReadOriginPosition() const = 0;
  virtual void WriteOriginPosition(int32_t Value) = 0;
  // The column of a base table (or of a view that cannot be updated) that this column of an
  // updateable view stands for; the column itself when it has no origin. Borrowed.
  virtual TKDBExprColumn* ReadBaseExprColumn() = 0;
  // The column as a configuration object (name, position, description, hidden). Borrowed.
  virtual TKDBConfigObject* ReadColumnObject() = 0;
  // The parser, validator and builder of the column's list: expressions of columns outside a
  // catalog use them. Borrowed; null when the list has none.
  virtual TKDBExprParser* ReadListParser() const = 0;
  virtual TKDBExprValidater* ReadListValidater() const = 0;
  virtual TKDBExprBuilder* ReadListBuilder() const = 0;

 protected:
  ~TKDBExprColumn() = default;
};

// ---- Catalog expressions ---------------------------------------------------------------------

// Invariants:
// 1. OriginalCatalog is the first catalog ever set; Catalog differs from it only after a USE in
//    the text. Parse, Validate and Unlock start by going back to it, so a USE never carries
//    over into the next compile.
// 2. The parser, validator and builder are the expression's own when set, else those of the
//    catalog's configuration; the expression never frees them.
// 3. Changing the text decompiles it and marks Parent modified.
class TKDBCatalogExpr : public TKDBCompiledExpr {
 public:
  // ParentObject (borrowed, may be null) owns the text; it outlives the expression.
  explicit TKDBCatalogExpr(TKDBConfigObject* ParentObject, bool OwnsTokens = true);
  ~TKDBCatalogExpr() override;

  TKDBCatalog* ReadCatalog() const { return FCatalog; }
  // Borrowed; the catalog outlives the expression, whose destructor still releases derived-table
  // views through it. The first catalog ever set is kept as OriginalCatalog as well.
  void WriteCatalog(TKDBCatalog* Value);
  TKDBCatalog* ReadOriginalCatalog() const { return FOriginalCatalog; }
  TKDBConfigObject* ReadParent() const { return FParent; }
  // The user whose privileges decide what the text may see; borrowed, may be null.
  TKDBUser* ReadEffectiveUser() const { return FEffectiveUser; }
  void WriteEffectiveUser(TKDBUser* Value) { FEffectiveUser = Value; }

  // Catalog := OriginalCatalog.
  void RestoreCatalog();
  // The catalog in which Token's names resolve: its own database name, else its bound
  // source's, else the default database of its query, else the current catalog. A named
  // database that does not exist raises 401. Borrowed; null when no catalog is known.
  TKDBCatalog* GetTokenCatalog(TKDBExprToken* Token);
  // The table that unqualified columns belong to; null here (column expressions answer their
  // table). Borrowed.
  virtual TKDBConfigObject* GetCurrentTable();

  // The parser, validator and builder this text uses (see invariant 2). Borrowed.
  virtual TKDBExprParser* ActiveParser() const;
  virtual TKDBExprValidater* ActiveValidater() const;
  virtual TKDBExprBuilder* ActiveBuilder() const;

  KString ReadTypeName() const override;
  TKDBExprToken* Parse() override;
  void Validate() override;
  void BeginUseDatabase(TKDBExprToken* Token) override;
  void EndUseDatabase(TKDBExprToken* Token) override;
  void ExpandAllColumns(TKDBExprToken* QueryToken, TKDBExprToken* SourceToken, int32_t& Position,
                        TKDBExprToken* SelectColumn) override;
  void ExpandInsertColumns(TKDBExprToken* TableToken, TKDBExprToken* ColumnList) override;
  void OpenTokenDatabase(TKDBExprToken* Token) override;
  void CloseTokenDatabase(TKDBExprToken* Token) override;
  TKDBExprToken* FindFunction(const KString& Name, int32_t Index) override;
  TKDBExprToken* FindProcedure(const KString& Name, int32_t Index) override;
  bool CheckAccess(TKDBExprToken* SourceToken, TKDBExprToken* ColumnToken) override;
  void ResolveReference(TKDBExprToken* Token, TKDBTokenType ReferenceType, bool IncludeTemporary) override;
  void ReleaseToken(TKDBExprToken* Token) override;
  bool ColumnHasTextIndex(TKDBExprToken* Token) override;
  void ExpressionChanged() override;
  KString Build(TKDBExprToken* Token, bool Plan, bool PlanCosts, bool ShowParameterValues) override;
  void Unlock() override;

 protected:
  // Runs Action; an exception leaving it becomes error 700 at Token's line and column with the
  // exception's message. A template: name resolution runs it for every reference, so the action
  // is called directly, not through a wrapper made per call.
  template <typename TAction>
  void AsSQLError(TKDBExprToken* Token, TAction&& Action) {
    try {
      Action();
    } catch (const Exception& error) {
      RaiseAtException(Token, error);
    }
  }
  // Error 700 at Token with the message of Error (an engine error's own text without its code).
  [[noreturn]] void RaiseAtException(TKDBExprToken* Token, const Exception& Error);
  // Validates with the active validator requiring the given result type (0: any);
  // TransformBooleans lets a Boolean operand stand for a condition (filter texts).
  void ValidateRequiring(int32_t RequiredDataType, int32_t RequiredSubType, bool TransformBooleans = false);
  // The active parser, bound to this text; error 700 without one.
  TKDBExprParser& BoundParser();
  // The parse of an expression with these options, through the active parser.
  TKDBExprToken* ParseExpression(TKDBParseOptions Options);
  [[noreturn]] void RaiseAtToken(TKDBExprToken* Token, const KString& Msg);
  // The configuration of the current catalog; null without one.
  TKDBConfig* CatalogConfig() const;

 private:
  TKDBCatalog* FCatalog = nullptr;          // borrowed
  TKDBCatalog* FOriginalCatalog = nullptr;  // borrowed
  TKDBConfigObject* FParent;                // borrowed
  TKDBUser* FEffectiveUser = nullptr;       // borrowed
  // What the last CheckAccess that answered True found. The validator asks it of a column
  // reference's candidate sources and resolves the reference at once after a match; that
  // ResolveReference takes the two objects instead of looking both up again. Any
  // ResolveReference forgets the match, and so do the start and the end of each validation,
  // so the borrowed pointers never outlive the validation that found them.
  struct TColumnMatch {
    TKDBExprToken* Source = nullptr;
    TKDBExprToken* Column = nullptr;
    TKDBCatalog* Catalog = nullptr;
    TKDBCatalogTable* Table = nullptr;
    TKDBConfigObject* ColumnObject = nullptr;
  };
  TColumnMatch FColumnMatch;
};

// One SQL statement: the texts of procedures' dynamic SQL and of trigger definitions. A CREATE
// or ALTER TRIGGER statement resolves unqualified columns against the trigger's table and binds
// OldRow and NewRow to the trigger's row variables.
class TKDBCatalogStatement : public TKDBCatalogExpr {
 public:
  using TKDBCatalogExpr::TKDBCatalogExpr;

  KString ReadTypeName() const override;
  TKDBExprToken* Parse() override;
  KString GetDefaultTableName(TKDBExprToken* Token) override;
  void ResolveRowColumn(TKDBExprToken* Token) override;
  KString Build(TKDBExprToken* Token, bool Plan, bool PlanCosts, bool ShowParameterValues) override;

 protected:
  // The compiled statement when it creates or alters a trigger; null otherwise. Borrowed.
  TKDBExprToken* TriggerStatement() const;
};

// The body of a procedure or function (and of a trigger, which parses as a procedure).
class TKDBCatalogRoutine : public TKDBCatalogStatement {
 public:
  using TKDBCatalogStatement::TKDBCatalogStatement;

  KString ReadTypeName() const override;
  TKDBExprToken* Parse() override;
  // The text with its second word (the routine's name) replaced by NewName, quoted when the
  // old name was; marks the text changed.
  void Rename(KStringView NewName);

 protected:
  // Whether Parent is a function (its body parses as a function routine).
  virtual bool OwnerIsFunction() const;
  // Whether Parent's text was written by a version older than 2.04 (dynamic statements are then
  // converted while parsing). Both ask Parent as a TKDBRoutineTextOwner; False without one.
  virtual bool OwnerNeedsDynamicConversion() const;
};

// A routine body whose owner lists the functions and procedures it calls.
class TKDBUserRoutine : public TKDBCatalogRoutine {
 public:
  using TKDBCatalogRoutine::TKDBCatalogRoutine;

  void AfterCompile() override;
  void AfterDecompile() override;
  void FunctionFound(TKDBExprToken* Token) override;
  void ProcedureFound(TKDBExprToken* Token) override;

 protected:
  TKDBExprReferenceOwner* ReferenceOwner() const;
};

class TKDBProcedureRoutine : public TKDBUserRoutine {
 public:
  using TKDBUserRoutine::TKDBUserRoutine;
  // The owner's name, a blank and "procedure".
  KString ReadTypeName() const override;
};

class TKDBFunctionRoutine : public TKDBUserRoutine {
 public:
  using TKDBUserRoutine::TKDBUserRoutine;
  // The owner's name, a blank and "function".
  KString ReadTypeName() const override;

 protected:
  bool OwnerIsFunction() const override;
};

// The body of a job or script: a routine that may USE other databases.
class TKDBConfigRoutine : public TKDBCatalogRoutine {
 public:
  using TKDBCatalogRoutine::TKDBCatalogRoutine;

  TKDBExprToken* Parse() override;

 protected:
  TKDBParseOptions ConfigRoutineOptions() const;
};

class TKDBJobRoutine : public TKDBConfigRoutine {
 public:
  using TKDBConfigRoutine::TKDBConfigRoutine;
  // The owner's name, a blank and "job".
  KString ReadTypeName() const override;
};

// A script's text begins with SCRIPT, so it parses with the script grammar under the options of
// a configuration routine.
class TKDBScriptRoutine : public TKDBConfigRoutine {
 public:
  using TKDBConfigRoutine::TKDBConfigRoutine;
  KString ReadTypeName() const override;
  TKDBExprToken* Parse() override;
};

// The expression of a column (Parent), which implements TKDBExprColumn. Outside a catalog
// (columns of cursors and query results) it parses, validates and builds with the column
// list's tools and resolves only the columns of its own list.
class TKDBColumnExpr : public TKDBCatalogExpr {
 public:
  explicit TKDBColumnExpr(TKDBConfigObject* ParentObject);
  ~TKDBColumnExpr() override;

  bool ReadOwnsExprTokens() const { return FOwnsExprTokens; }
  void WriteOwnsExprTokens(bool Value) { FOwnsExprTokens = Value; }

  // The owner's name, a blank and "column expression".
  KString ReadTypeName() const override;
  bool ReadOwnsTokens() const override;
  TKDBExprToken* Parse() override;
  void Validate() override;
  KString GetDefaultSchemaName(TKDBExprToken* Token) override;
  KString GetDefaultTableName(TKDBExprToken* Token) override;
  void ResolveReference(TKDBExprToken* Token, TKDBTokenType ReferenceType, bool IncludeTemporary) override;
  bool TableQualifierAllowed() override;
  KString Build(TKDBExprToken* Token, bool Plan, bool PlanCosts, bool ShowParameterValues) override;
  void Unlock() override;
  // The column's table: the Parent of the column's list.
  TKDBConfigObject* GetCurrentTable() override;
  // Outside a catalog, the column list's.
  TKDBExprParser* ActiveParser() const override;
  TKDBExprValidater* ActiveValidater() const override;
  TKDBExprBuilder* ActiveBuilder() const override;

 protected:
  // Parent as a column; null when Parent is none.
  TKDBExprColumn* OwnerColumn() const;
  TKDBExprReferenceOwner* ReferenceOwner() const;
  // The word after the owner's name in messages.
  virtual KString KindWord() const;
  virtual TKDBParseOptions ParseOptions() const;
  // What the four reference hooks of generated, computed and default expressions do: report to
  // the owning column.
  void ReportAfterCompile();
  void ReportAfterDecompile();
  void ReportColumnFound(TKDBExprToken* Token);
  void ReportFunctionFound(TKDBExprToken* Token);

 private:
  bool FOwnsExprTokens = true;
};

// GENERATED ALWAYS AS: the column lists the columns and functions the expression uses.
class TKDBGeneratedColumnExpr : public TKDBColumnExpr {
 public:
  using TKDBColumnExpr::TKDBColumnExpr;

  void AfterCompile() override;
  void AfterDecompile() override;
  void ColumnFound(TKDBExprToken* Token) override;
  void FunctionFound(TKDBExprToken* Token) override;

 protected:
  KString KindWord() const override;
  TKDBParseOptions ParseOptions() const override;
};

// COMPUTED ALWAYS AS: reported like a generated expression, parsed without user-defined
// functions.
class TKDBComputedColumnExpr : public TKDBColumnExpr {
 public:
  using TKDBColumnExpr::TKDBColumnExpr;

  void AfterCompile() override;
  void AfterDecompile() override;
  void ColumnFound(TKDBExprToken* Token) override;
  void FunctionFound(TKDBExprToken* Token) override;

 protected:
  KString KindWord() const override;
  TKDBParseOptions ParseOptions() const override;
};

// DEFAULT: reported to the column's default lists; outside a catalog nothing is parsed.
class TKDBDefaultColumnExpr : public TKDBColumnExpr {
 public:
  using TKDBColumnExpr::TKDBColumnExpr;

  TKDBExprToken* Parse() override;
  void AfterCompile() override;
  void AfterDecompile() override;
  void ColumnFound(TKDBExprToken* Token) override;
  void FunctionFound(TKDBExprToken* Token) override;

 protected:
  KString KindWord() const override;
  TKDBParseOptions ParseOptions() const override;
};

}  // namespace kdb
