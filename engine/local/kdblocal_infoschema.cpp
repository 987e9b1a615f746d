// The Information schema: its 25 table declarations with their shapes, the fill of one table,
// and one loader per table. Every loader reads the Default schema only and lists what the
// reading user may see: an administrator sees every object, any other user the tables, views
// and routines he may select or execute, and their parts through them.
#include "engine/local/kdblocal_infoschema.h"

#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/catalog/kdbconfig_types.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/local/kdblocal_inforows.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

using TRows = TKDBInformationRows;

// ---- Shared column values ------------------------------------------------------------------------

void Describe(TRows& Rows, TKDBConfigObject* Obj) {
  // An empty description leaves the column NULL and does not store an empty string.
  Rows.SetIfAny(u"Description", Obj->ReadDescription());
}

void DescribeWithAttributes(TRows& Rows, TKDBPrivilegedConfigObject* Obj) {
  Describe(Rows, Obj);
  Rows.SetIfAny(u"Attributes", Obj->ReadAttributes());
}

void SQLTexts(TRows& Rows, TKDBConfigObject* Obj) {
  Rows.Set(u"CreateSQL", Obj->GetCreateSQL(true, false, false));
  Rows.Set(u"DropSQL", Obj->GetDropSQL(true, false));
}

// The type word of an object kind as the tables show it ("Table", "Column", "Index").
KString KindName(const KString& TypeName) {
  return CapitalizeWords(TypeName);
}

// Works for any class with these six accessors; here it serves the parameters of routines and the
// result of a function.
template <typename Param>
void ParamTypeGroup(TRows& Rows, Param* P, bool IntegerScale = true) {
  TypeGroup(Rows, P->ReadDataType(), P->ReadSubType(), P->ReadLength(), P->ReadScale(), P->ReadCollation(),
            IntegerScale);
}

// Definition texts (and the CREATE and DROP texts that repeat them) of views and routines are
// for administrators and the object's owner only.
bool MaySeeDefinition(TRows& Rows, TKDBPrivilegedConfigObject* Obj) {
  // The null test matters: without it an object with no owner would compare equal to a missing
  // user, and its definition would be shown.
  return Rows.Administrator() || (Rows.RealUser() != nullptr && Obj->ReadOwner() == Rows.RealUser());
}

// ---- Walking the Default schema --------------------------------------------------------------------

// The objects of List the reading user may see, made whole (dynamic creation) before use.
template <typename Each>
void ForEachVisible(TRows& Rows, TKDBConfigObjects* List, Each&& Do) {
  // Both answers are taken once before the loop, since the reader does not change during the walk.
  bool administrator = Rows.Administrator();
  TKDBUser* real = Rows.RealUser();
  for (int32_t index = 0; index < List->ReadCount(); ++index) {
    auto* obj = static_cast<TKDBPrivilegedConfigObject*>(List->GetObject(index));
    // Tested before CheckDynamicCreation, so objects the reader may not see are not created for
    // his sake.
    if (!administrator && !obj->ObjectVisible(real)) continue;
    obj->CheckDynamicCreation();
    Do(obj);
  }
}

// The parts of an object (columns, indexes, parameters ...), the hidden ones left out when
// SkipHidden. List may be null (a kind without parts).
template <typename Each>
void ForEachPart(TKDBConfigObjects* List, bool SkipHidden, Each&& Do) {
  if (List == nullptr) return;
  for (int32_t index = 0; index < List->ReadCount(); ++index) {
    TKDBConfigObject* part = List->GetObject(index);
    if (SkipHidden && part->ReadHidden()) continue;
    Do(part);
  }
}

// The loaders use the result without a null test, so they need rows that were built with a
// catalog, as LoadInformationTable does by passing the manager's own.
TKDBCatalog* CatalogOf(TRows& Rows) {
  return Rows.Catalog;
}

// The cast to TKDBBaseTable relies on the list walked here being the schema's table list;
// ForEachView makes the same assumption about the view list.
template <typename Each>
void ForEachTable(TRows& Rows, Each&& Do) {
  ForEachVisible(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadTables(),
                 [&](TKDBPrivilegedConfigObject* Obj) { Do(static_cast<TKDBBaseTable*>(Obj)); });
}

template <typename Each>
void ForEachView(TRows& Rows, Each&& Do) {
  ForEachVisible(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadViews(),
                 [&](TKDBPrivilegedConfigObject* Obj) { Do(static_cast<TKDBView*>(Obj)); });
}

// The caller picks the list: procedures, functions, or the schema's routines as LoadDependencies
// does. The elements must be TKDBRoutine objects, since the cast is not checked.
template <typename Each>
void ForEachRoutine(TRows& Rows, TKDBSchemaList* List, Each&& Do) {
  ForEachVisible(Rows, List, [&](TKDBPrivilegedConfigObject* Obj) { Do(static_cast<TKDBRoutine*>(Obj)); });
}

// ---- Loaders --------------------------------------------------------------------------------------

// Where the object of a row sits: ParentName, ParentType, Name and Type.
void Placement(TRows& Rows, TKDBConfigObject* Obj) {
  // Writes into the row that is already begun; the caller adds its own columns and inserts it. An
  // object whose parent name or type is empty keeps that column NULL.
  Rows.SetIfAny(u"ParentName", Obj->ReadParentName());
  Rows.SetIfAny(u"ParentType", KindName(Obj->ReadParentTypeName()));
  Rows.Set(u"Name", Obj->ReadName());
  Rows.Set(u"Type", KindName(Obj->ReadTypeName()));
}

// An object of a selection the reading user may see (parts of objects always).
bool SelectedVisible(TRows& Rows, TKDBConfigObject* Obj) {
  // An object without a privileged role, such as a part of another object, passes at once. For the
  // others creation comes before the visibility test, the reverse of the order in ForEachVisible.
  TKDBPrivilegedConfigObject* privileged = Obj->ReadPrivilegedRole();
  if (privileged == nullptr) return true;
  privileged->CheckDynamicCreation();
  return Rows.Administrator() || privileged->ObjectVisible(Rows.RealUser());
}

// The texts of a view or routine only its owner and administrators may read.
bool TextsWithheld(TRows& Rows, TKDBConfigObject* Obj) {
  // Three conditions must meet: the object carries privileges, is not a base table, and the reader
  // is neither administrator nor owner. So a user who may select from another user's view still
  // gets its row in SchemaObjects, but with the four SQL columns left NULL; a table's texts are
  // not withheld.
  TKDBPrivilegedConfigObject* privileged = Obj->ReadPrivilegedRole();
  return privileged != nullptr && dynamic_cast<TKDBBaseTable*>(Obj) == nullptr &&
         !MaySeeDefinition(Rows, privileged);
}

void LoadSchemaObjects(TRows& Rows) {
  // Built afresh: the selection holds pointers into the catalog, which a reload replaces.
  TKDBSchemaObjects* objects = CatalogOf(Rows)->ReadDefaultSchema()->ReadSchemaObjects();
  objects->Clear();
  objects->Build();
  for (int32_t index = 0; index < objects->ReadCount(); ++index) {
    TKDBConfigObject* obj = objects->GetObject(index);
    // Skipping comes before Begin, so no half-filled draft is left behind for a hidden object.
    if (!SelectedVisible(Rows, obj)) continue;
    Rows.Begin();
    Placement(Rows, obj);
    if (!TextsWithheld(Rows, obj)) {
      // The first argument is false just for an object with mutual dependencies; SQLTexts, by
      // contrast, passes true for every object.
      Rows.Set(u"CreateSQL", obj->GetCreateSQL(!obj->ReadHasMutualDependencies(), false, false));
      Rows.SetIfAny(u"PostCreateSQL", obj->GetPostCreateSQL());
      Rows.SetIfAny(u"PreDropSQL", obj->GetPreDropSQL());
      Rows.Set(u"DropSQL", obj->GetDropSQL(true, false));
    }
    Rows.Insert();
  }
}

void LoadSchemaDifference(TRows& Rows) {
  // Unlike LoadSchemaObjects, this neither clears nor builds the list: it shows the difference as
  // it stands at the time of the fill, and no rows when the count is zero.
  TKDBSchemaDifference* difference = CatalogOf(Rows)->ReadDefaultSchema()->ReadSchemaDifference();
  for (int32_t index = 0; index < difference->ReadCount(); ++index) {
    TKDBConfigObject* obj = difference->GetObject(index);
    if (!SelectedVisible(Rows, obj)) continue;
    Rows.Begin();
    Placement(Rows, obj);
    // NULL when the object has no ALTER text; the row itself is still written, so the object is
    // listed either way.
    Rows.SetIfAny(u"AlterSQL", obj->GetAlterSQL());
    Rows.Insert();
  }
}

// One row per dependent of Obj.
void DependencyRows(TRows& Rows, TKDBConfigObject* Obj) {
  // The dependents are brought up to date first, because the list read next is the one this call
  // refreshes.
  Obj->UpdateDependencies();
  TKDBSelectedConfigObjects* dependents = Obj->ReadDependencies();
  for (int32_t index = 0; index < dependents->ReadCount(); ++index) {
    TKDBConfigObject* dependent = dependents->GetObject(index);
    // Only the dependent is tested here; Obj was already chosen by the caller's walk. An object
    // with three dependents, one of them not visible to the reader, gives two rows, and an object
    // with none gives no row.
    if (!SelectedVisible(Rows, dependent)) continue;
    Rows.Begin();
    // Repeats the four columns of Placement for Obj; the same four for the dependent follow under
    // the "Dependent" names.
    Rows.SetIfAny(u"ParentName", Obj->ReadParentName());
    Rows.SetIfAny(u"ParentType", KindName(Obj->ReadParentTypeName()));
    Rows.Set(u"Name", Obj->ReadName());
    Rows.Set(u"Type", KindName(Obj->ReadTypeName()));
    Rows.SetIfAny(u"DependentParentName", dependent->ReadParentName());
    Rows.SetIfAny(u"DependentParentType", KindName(dependent->ReadParentTypeName()));
    Rows.Set(u"DependentName", dependent->ReadName());
    Rows.Set(u"DependentType", KindName(dependent->ReadTypeName()));
    Rows.Insert();
  }
}

// A virtual table and its columns but the first (the row id), then what Indexes passes.
void VirtualTableDependencies(TRows& Rows, TKDBVirtualTable* Table, bool (*Indexed)(TKDBIndex*)) {
  // Indexed is a plain function pointer, so the lambdas passed in must not capture anything.
  DependencyRows(Rows, Table);
  TKDBColumns* columns = Table->ReadColumns();
  // With four columns in the list the loop visits positions 1, 2 and 3; position 0 is the row id
  // and gets no rows.
  for (int32_t index = 1; index < columns->ReadCount(); ++index)
    DependencyRows(Rows, columns->GetObject(index));
  TKDBIndexes* indexes = Table->ReadIndexes();
  for (int32_t index = 0; index < indexes->ReadCount(); ++index) {
    auto* item = static_cast<TKDBIndex*>(indexes->GetObject(index));
    if (Indexed(item)) DependencyRows(Rows, item);
  }
}

// Writes the dependents of tables with their columns, indexes and constraints, then of views with
// their columns and indexes, then of routines. Each walk starts from the objects the reader may
// see, and DependencyRows filters the other end.
void LoadDependencies(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) {
    // Only ordinary and text indexes are taken from a table. Those of primary, foreign and unique
    // keys are passed over, and the constraints are walked in their own right below.
    VirtualTableDependencies(Rows, Table, [](TKDBIndex* Index) {
      return Index->ReadIndexType() == IndexTypeIndex || Index->ReadIndexType() == IndexTypeText;
    });
    // Hidden constraints are included here, whereas LoadConstraints leaves them out, so a
    // constraint can appear in Dependencies without a row in Constraints.
    ForEachPart(Table->ReadConstraints(), false,
                [&](TKDBConfigObject* Constraint) { DependencyRows(Rows, Constraint); });
  });
  // A view's indexes all pass the filter; no constraints are walked for views.
  ForEachView(Rows,
              [&](TKDBView* View) { VirtualTableDependencies(Rows, View, [](TKDBIndex*) { return true; }); });
  ForEachRoutine(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadRoutines(),
                 [&](TKDBRoutine* Routine) { DependencyRows(Rows, Routine); });
}

// The columns Tables and TemporaryTables share.
void TableRow(TRows& Rows, TKDBBaseTable* Table) {
  // Fills columns of a row the caller has begun and will insert, so the caller can add more
  // columns in between, as LoadTables does.
  Rows.Set(u"Name", Table->ReadName());
  DescribeWithAttributes(Rows, Table);
  Rows.Set(u"Version", Table->ReadUserVersion());
  Rows.Set(u"ReadOnly", Table->ReadReadOnly());
  Rows.Set(u"Encrypted", Table->ReadEncrypted());
  Rows.Set(u"RowSize", Table->ReadRowsetRowSize());
  Rows.Set(u"IndexPageSize", Table->ReadIndexPageSize());
  Rows.Set(u"BlobBlockSize", Table->ReadBlobBlockSize());
  Rows.Set(u"MaxRowBufferSize", Table->ReadMaxRowBufferSize());
  Rows.Set(u"MaxIndexBufferSize", Table->ReadMaxIndexBufferSize());
  Rows.Set(u"MaxBlobBufferSize", Table->ReadMaxBlobBufferSize());
}

// After the shared columns come the publishing settings, the two enabling flags and the SQL texts,
// none of which TemporaryTables fills.
void LoadTables(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) {
    Rows.Begin();
    TableRow(Rows, Table);
    Rows.Set(u"PublishBlockSize", Table->ReadPublishBlockSize());
    Rows.Set(u"PublishCompression", Table->ReadPublishCompression());
    Rows.Set(u"MaxPublishBufferSize", Table->ReadMaxPublishBufferSize());
    Rows.Set(u"Published", Table->ReadIsPublished());
    // For a table that is not published the date, the id and the type stay NULL, so Published =
    // False is not accompanied by left-over values.
    if (Table->ReadIsPublished()) {
      Rows.SetStamp(u"PublishedOn", Table->ReadPublishedOn());
      Rows.Set(u"PublishID", Table->ReadPublishID());
      // The KStringView wrapper is needed: a bare literal is a pointer, and overload resolution
      // would prefer its built-in conversion to bool, storing True in place of the text. Type 0
      // gives "By Column" and every other number "By Row".
      Rows.Set(u"PublishType", KStringView(Table->ReadPublishType() == 0 ? u"By Column" : u"By Row"));
    }
    Rows.Set(u"DefaultsEnabled", Table->ReadDefaultsEnabled());
    Rows.Set(u"GeneratedEnabled", Table->ReadGeneratedEnabled());
    SQLTexts(Rows, Table);
    Rows.Insert();
  });
}

// The session's own temporary tables; result tables of queries and maintenance copies are not
// the user's tables.
void LoadTemporaryTables(TRows& Rows) {
  ForEachVisible(
      Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadTemporaryTables(),
      [&](TKDBPrivilegedConfigObject* Obj) {
        auto* table = static_cast<TKDBBaseTable*>(Obj);
        // The return leaves only the callback for this one table; the walk goes on with the next.
        if (!table->ReadTemporaryForSession() || table->ReadMaintenance() || table->ReadResultSet()) return;
        Rows.Begin();
        TableRow(Rows, table);
        Rows.Insert();
      });
}

// Two filters act in turn: the table must be visible, then AddPrivilegeRows keeps only the grants
// that concern the reader. A user who sees a table through a role gets that role's grants, not
// those made to other users.
void LoadTablePrivileges(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) { AddPrivilegeRows(Rows, Table); });
}

void LoadTableColumns(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) {
    // Hidden columns are left out, so the list can be shorter than the table's own column count.
    ForEachPart(Table->ReadColumns(), true, [&](TKDBConfigObject* Obj) {
      auto* column = static_cast<TKDBColumn*>(Obj);
      Rows.Begin();
      Rows.Set(u"TableName", Table->ReadName());
      Rows.Set(u"Name", column->ReadName());
      Describe(Rows, column);
      TypeGroup(Rows, column->ReadDataType(), column->ReadSubType(), column->ReadLength(),
                column->ReadScale(), column->ReadCollation());
      // For other data types the column stays NULL, which sets "not a large object" apart from a
      // compression of 0.
      if (column->ReadDataType() == DataTypeLargeObject)
        Rows.Set(u"BlobCompression", column->ReadBlobCompression());
      // The catalog keeps the opposite flag: Required = True is shown as Nullable = False.
      Rows.Set(u"Nullable", !column->ReadRequired());
      // Both error columns stay NULL for a sound column; a reader can find the broken ones by
      // ErrorCode being set.
      if (column->ReadErrorCode() != 0) {
        Rows.Set(u"ErrorCode", column->ReadErrorCode());
        Rows.SetIfAny(u"ErrorMessage", column->ReadErrorMessage());
      }
      // The kinds exclude one another and the first match wins: generated, then identity, then
      // computed, then defaulted. An identity column that also had a default expression would show
      // its seed and increment while DefaultExpr stayed NULL. The flags of the branches not taken
      // are NULL, not False.
      if (column->ReadGenerated()) {
        Rows.Set(u"Generated", true);
        Rows.Set(u"GeneratedWhen", KStringView(u"Always"));
        if (column->ReadGenerateExpr() != nullptr)
          Rows.Set(u"GenerateExpr", column->ReadGenerateExpr()->ReadExpression());
      } else if (column->ReadIdentity()) {
        Rows.Set(u"Generated", true);
        // An identity column counts as generated too. It reads "By Default" when its default flag
        // is set and "Always" otherwise; a generated expression above is shown as "Always" in each
        // case.
        Rows.Set(u"GeneratedWhen", KStringView(column->ReadDefaultIdentity() ? u"By Default" : u"Always"));
        Rows.Set(u"Identity", true);
        Rows.Set(u"IdentitySeed", column->ReadSeedValue());
        Rows.Set(u"IdentityIncrement", column->ReadIncrementValue());
      } else if (column->ReadComputed()) {
        Rows.Set(u"Computed", true);
        if (column->ReadComputeExpr() != nullptr)
          Rows.Set(u"ComputeExpr", column->ReadComputeExpr()->ReadExpression());
      } else if (column->ReadDefaulted() && column->ReadDefaultExpr() != nullptr) {
        // Reached only when a default expression is present, and an empty one still leaves the
        // column NULL.
        Rows.SetIfAny(u"DefaultExpr", column->ReadDefaultExpr()->ReadExpression());
      }
      Rows.Set(u"OrdinalPos", column->ReadPosition());
      SQLTexts(Rows, column);
      Rows.Insert();
    });
  });
}

// One row per constraint that is not hidden, with columns filled by kind: the enforcing index for
// all but check constraints, target and actions for foreign keys, and the expression for checks.
// What does not apply stays NULL.
void LoadConstraints(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) {
    ForEachPart(Table->ReadConstraints(), true, [&](TKDBConfigObject* Obj) {
      auto* constraint = static_cast<TKDBConstraint*>(Obj);
      int32_t type = constraint->ReadConstraintType();
      Rows.Begin();
      Rows.Set(u"TableName", Table->ReadName());
      Rows.Set(u"Name", constraint->ReadName());
      Describe(Rows, constraint);
      Rows.SetIfAny(u"Type", constraint->GetCreateConstraintTypeName());
      // ReadEnforcingIndexSet is asked first because ReadEnforcingIndex is dereferenced at once; a
      // constraint whose index is not set leaves the column NULL.
      if (type != ConstraintTypeCheck && constraint->ReadEnforcingIndexSet())
        Rows.Set(u"EnforcingIndex", constraint->ReadEnforcingIndex()->ReadName());
      if (type == ConstraintTypeForeignKey) {
        Rows.Set(u"TargetTable", constraint->ReadTargetTable()->ReadName());
        // A foreign key with no target constraint leaves the column NULL, and the row still names
        // the target table and the actions.
        if (TKDBConstraint* target = constraint->ReadTargetTableConstraint())
          Rows.Set(u"TargetTableConstraint", target->ReadName());
        Rows.Set(u"UpdateAction", TKDBConstraint::GetCreateActionName(constraint->ReadUpdateAction()));
        Rows.Set(u"DeleteAction", TKDBConstraint::GetCreateActionName(constraint->ReadDeleteAction()));
      }
      if (type == ConstraintTypeCheck && constraint->ReadCheckExpr() != nullptr)
        Rows.SetIfAny(u"CheckExpr", constraint->ReadCheckExpr()->ReadExpression());
      if (constraint->ReadErrorCode() != 0) {
        Rows.Set(u"ErrorCode", constraint->ReadErrorCode());
        Rows.SetIfAny(u"ErrorMessage", constraint->ReadErrorMessage());
      }
      SQLTexts(Rows, constraint);
      Rows.Insert();
    });
  });
}

void LoadConstraintColumns(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) {
    ForEachPart(Table->ReadConstraints(), true, [&](TKDBConfigObject* Obj) {
      auto* constraint = static_cast<TKDBConstraint*>(Obj);
      // A check constraint has an expression and no column rows here; the return skips this
      // constraint only.
      if (constraint->ReadConstraintType() == ConstraintTypeCheck) return;
      // Hidden columns are kept, so a constraint's column list and its ordinal positions are shown
      // without gaps from filtering.
      ForEachPart(constraint->ReadConstraintColumns(), false, [&](TKDBConfigObject* Column) {
        Rows.Begin();
        Rows.Set(u"TableName", Table->ReadName());
        Rows.Set(u"ConstraintName", constraint->ReadName());
        Rows.Set(u"ColumnName", Column->ReadName());
        Rows.Set(u"OrdinalPos", Column->ReadPosition());
        Rows.Insert();
      });
    });
  });
}

// The four special kinds have names of their own; IndexTypeIndex and any number not listed fall to
// "Index".
KStringView IndexTypeName(int32_t IndexType) {
  switch (IndexType) {
    case IndexTypePrimaryKey:
      return u"Primary Key";
    case IndexTypeForeignKey:
      return u"Foreign Key";
    case IndexTypeUnique:
      return u"Unique";
    case IndexTypeText:
      return u"Text Index";
    default:
      return u"Index";
  }
}

// OwnerColumn decides whether the owner's name goes to "TableName" or "ViewName", so that one
// helper serves both index tables.
void IndexRow(TRows& Rows, KStringView OwnerColumn, TKDBVirtualTable* Table, TKDBIndex* Index) {
  Rows.Set(OwnerColumn, Table->ReadName());
  Rows.Set(u"Name", Index->ReadName());
  Describe(Rows, Index);
}

void LoadIndexes(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) {
    ForEachPart(Table->ReadIndexes(), true, [&](TKDBConfigObject* Obj) {
      auto* index = static_cast<TKDBIndex*>(Obj);
      int32_t type = index->ReadIndexType();
      Rows.Begin();
      IndexRow(Rows, u"TableName", Table, index);
      Rows.Set(u"Type", IndexTypeName(type));
      // Only the three key kinds look for an owning constraint, and a missing one leaves
      // OwnerConstraint NULL. The text index settings in the other branch stay NULL for them; an
      // ordinary index takes neither branch.
      if (type == IndexTypePrimaryKey || type == IndexTypeForeignKey || type == IndexTypeUnique) {
        if (TKDBConfigObject* owner = index->ReadOwnerConstraint())
          Rows.Set(u"OwnerConstraint", owner->ReadName());
      } else if (type == IndexTypeText) {
        Rows.Set(u"IndexedWordLength", index->ReadTextWordLength());
        // The filter column and the word generator may each be absent on a text index, hence the
        // two null tests.
        if (TKDBColumn* filterType = index->ReadTextFilterTypeColumn())
          Rows.Set(u"FilterTypeColumn", filterType->ReadName());
        if (TKDBWordGenerator* generator = index->ReadWordGenerator())
          Rows.Set(u"WordGenerator", generator->ReadName());
      }
      SQLTexts(Rows, index);
      Rows.Insert();
    });
  });
}

// The key columns of the visible indexes of Table.
void IndexColumnRows(TRows& Rows, KStringView OwnerColumn, TKDBVirtualTable* Table) {
  // The outer walk leaves hidden indexes out; the inner one keeps every key column of an index
  // that is shown. An index with three key columns therefore gives three rows with the same
  // IndexName.
  ForEachPart(Table->ReadIndexes(), true, [&](TKDBConfigObject* Obj) {
    auto* index = static_cast<TKDBIndex*>(Obj);
    ForEachPart(index->ReadIndexColumns(), false, [&](TKDBConfigObject* Part) {
      auto* key = static_cast<TKDBIndexColumn*>(Part);
      TKDBColumn* source = key->ReadSourceColumn();
      Rows.Begin();
      Rows.Set(OwnerColumn, Table->ReadName());
      Rows.Set(u"IndexName", index->ReadName());
      Rows.Set(u"ColumnName", key->ReadName());
      Rows.Set(u"Descending", key->ReadDescending());
      // The source column only decides whether a collation applies; the value written is the key's
      // own, which need not be the column's. A key on an integer column, or one without a source
      // column, leaves Collation NULL.
      if (source != nullptr &&
          (source->ReadDataType() == DataTypeCharacter ||
           (source->ReadDataType() == DataTypeLargeObject && source->ReadSubType() == SubTypeCLOB)))
        Rows.Set(u"Collation", Rows.Session.GetCollationName(key->ReadCollation()));
      Rows.Set(u"OrdinalPos", key->ReadPosition());
      Rows.Insert();
    });
  });
}

void LoadIndexColumns(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) { IndexColumnRows(Rows, u"TableName", Table); });
}

void LoadTriggers(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) {
    // Triggers are walked without the hidden filter, as they are in LoadTriggerColumns, so both
    // tables list the same triggers.
    ForEachPart(Table->ReadTriggers(), false, [&](TKDBConfigObject* Obj) {
      auto* trigger = static_cast<TKDBTrigger*>(Obj);
      Rows.Begin();
      Rows.Set(u"TableName", Table->ReadName());
      Rows.Set(u"Name", trigger->ReadName());
      Describe(Rows, trigger);
      Rows.SetIfAny(u"ActionTime", trigger->ReadActionTimeName());
      Rows.SetIfAny(u"ActionType", trigger->ReadActionTypeName());
      // A trigger without a condition or definition is still listed, with that column NULL.
      if (trigger->ReadConditionExpr() != nullptr)
        Rows.SetIfAny(u"Condition", trigger->ReadConditionExpr()->ReadExpression());
      if (trigger->ReadDefinition() != nullptr)
        Rows.SetIfAny(u"Definition", trigger->ReadDefinition()->ReadExpression());
      Rows.Set(u"Enabled", trigger->ReadEnabled());
      Rows.Set(u"OrdinalPos", trigger->ReadPosition());
      SQLTexts(Rows, trigger);
      Rows.Insert();
    });
  });
}

void LoadTriggerColumns(TRows& Rows) {
  ForEachTable(Rows, [&](TKDBBaseTable* Table) {
    ForEachPart(Table->ReadTriggers(), false, [&](TKDBConfigObject* Obj) {
      auto* trigger = static_cast<TKDBTrigger*>(Obj);
      // A trigger with no columns of its own, whether the list is null or empty, gives no rows
      // here and is found only in Triggers.
      ForEachPart(trigger->ReadTriggerColumns(), false, [&](TKDBConfigObject* Column) {
        Rows.Begin();
        Rows.Set(u"TableName", Table->ReadName());
        Rows.Set(u"TriggerName", trigger->ReadName());
        Rows.Set(u"ColumnName", Column->ReadName());
        Rows.Set(u"OrdinalPos", Column->ReadPosition());
        Rows.Insert();
      });
    });
  });
}

// Whether the view's query gives rows that can be changed; a query that no longer compiles
// answers nothing, so one broken view does not hide every other one.
void SetUpdateable(TRows& Rows, TKDBView* View) {
  // When ReadUpdateable throws, Set has not been called, so the column stays NULL and the caller
  // goes on to insert the row. Only EKDBException is caught; another kind of exception still
  // aborts the whole fill.
  try {
    Rows.Set(u"Updateable", View->ReadUpdateable());
  } catch (const EKDBException&) {
  }
}

void LoadViews(TRows& Rows) {
  ForEachView(Rows, [&](TKDBView* View) {
    Rows.Begin();
    Rows.Set(u"Name", View->ReadName());
    DescribeWithAttributes(Rows, View);
    Rows.Set(u"Version", View->ReadUserVersion());
    // Decided once per view and used for both the definition and the SQL texts, which contain the
    // definition; the two must be shown or withheld together.
    bool texts = MaySeeDefinition(Rows, View);
    if (texts) Rows.SetIfAny(u"Definition", View->ReadDefinition());
    SetUpdateable(Rows, View);
    Rows.Set(u"WithCheck", View->ReadWithCheck());
    if (texts) SQLTexts(Rows, View);
    Rows.Insert();
  });
}

void LoadTemporaryViews(TRows& Rows) {
  ForEachVisible(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadTemporaryViews(),
                 [&](TKDBPrivilegedConfigObject* Obj) {
                   auto* view = static_cast<TKDBView*>(Obj);
                   Rows.Begin();
                   // Temporary views are listed by their internal name, unlike the views of
                   // LoadViews.
                   Rows.Set(u"Name", view->ReadInternalName());
                   Describe(Rows, view);
                   if (MaySeeDefinition(Rows, view)) Rows.SetIfAny(u"Definition", view->ReadDefinition());
                   SetUpdateable(Rows, view);
                   Rows.Insert();
                 });
}

// As with table privileges, the view must be visible before its grants are filtered by grantee.
void LoadViewPrivileges(TRows& Rows) {
  ForEachView(Rows, [&](TKDBView* View) { AddPrivilegeRows(Rows, View); });
}

void LoadViewColumns(TRows& Rows) {
  ForEachView(Rows, [&](TKDBView* View) {
    ForEachPart(View->ReadColumns(), true, [&](TKDBConfigObject* Obj) {
      auto* column = static_cast<TKDBColumn*>(Obj);
      Rows.Begin();
      Rows.Set(u"ViewName", View->ReadName());
      Rows.Set(u"Name", column->ReadName());
      // NULL for a column without an origin, so it can be told apart from one taken over from
      // elsewhere.
      Rows.SetIfAny(u"Origin", column->ReadOrigin());
      TypeGroup(Rows, column->ReadDataType(), column->ReadSubType(), column->ReadLength(),
                column->ReadScale(), column->ReadCollation());
      // The position is the column's own and is not renumbered when hidden columns are left out of
      // the walk.
      Rows.Set(u"OrdinalPos", column->ReadPosition());
      Rows.Insert();
    });
  });
}

void LoadViewIndexes(TRows& Rows) {
  ForEachView(Rows, [&](TKDBView* View) {
    ForEachPart(View->ReadIndexes(), true, [&](TKDBConfigObject* Obj) {
      auto* index = static_cast<TKDBIndex*>(Obj);
      Rows.Begin();
      IndexRow(Rows, u"ViewName", View, index);
      // A view's indexes all carry the same fixed word, with no look at the index type. The
      // wrapper again keeps the literal away from the bool overload.
      Rows.Set(u"Type", KStringView(u"Index"));
      SQLTexts(Rows, index);
      Rows.Insert();
    });
  });
}

void LoadViewIndexColumns(TRows& Rows) {
  ForEachView(Rows, [&](TKDBView* View) { IndexColumnRows(Rows, u"ViewName", View); });
}

// The columns Procedures and Functions share.
void RoutineRow(TRows& Rows, TKDBRoutine* Routine) {
  // Shared part of a routine's row; the caller begins it, may add columns, as LoadFunctions does
  // for the result, and inserts it.
  Rows.Set(u"Name", Routine->ReadName());
  DescribeWithAttributes(Rows, Routine);
  Rows.Set(u"Version", Routine->ReadUserVersion());
  // Only the number 1 means an external implementation; all others are shown as "SQL".
  bool external = Routine->ReadImplementationType() == 1;
  Rows.Set(u"Implementation", KStringView(external ? u"External" : u"SQL"));
  bool texts = MaySeeDefinition(Rows, Routine);
  if (texts && Routine->ReadDefinition() != nullptr)
    Rows.SetIfAny(u"Definition", Routine->ReadDefinition()->ReadExpression());
  if (external) Rows.SetIfAny(u"ModuleName", Routine->ReadModuleName());
  // Counts the whole parameter list, the same list that LoadRoutineParams walks without leaving
  // out hidden ones, so the number matches the rows there.
  Rows.Set(u"NumParams", Routine->ReadParams()->ReadCount());
  if (texts) SQLTexts(Rows, Routine);
}

void LoadProcedures(TRows& Rows) {
  ForEachRoutine(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadProcedures(), [&](TKDBRoutine* Routine) {
    Rows.Begin();
    RoutineRow(Rows, Routine);
    Rows.Insert();
  });
}

void LoadFunctions(TRows& Rows) {
  ForEachRoutine(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadFunctions(), [&](TKDBRoutine* Routine) {
    Rows.Begin();
    RoutineRow(Rows, Routine);
    // A function without a result parameter, or whose result has data type 0, keeps the type
    // columns NULL. The last argument turns IntegerScale off, so an integer result shows no Scale,
    // while an integer parameter in LoadRoutineParams does.
    if (TKDBRoutineParam* result = Routine->ReadResultParam();
        result != nullptr && result->ReadDataType() != 0)
      ParamTypeGroup(Rows, result, false);
    Rows.Insert();
  });
}

// Serves procedures and functions alike; the declarations below bind it to one of the two lists.
void LoadRoutinePrivileges(TRows& Rows, TKDBSchemaList* List) {
  ForEachRoutine(Rows, List, [&](TKDBRoutine* Routine) { AddPrivilegeRows(Rows, Routine); });
}

void LoadRoutineParams(TRows& Rows, TKDBSchemaList* List, KStringView OwnerColumn) {
  ForEachRoutine(Rows, List, [&](TKDBRoutine* Routine) {
    ForEachPart(Routine->ReadParams(), false, [&](TKDBConfigObject* Obj) {
      auto* param = static_cast<TKDBRoutineParam*>(Obj);
      Rows.Begin();
      Rows.Set(OwnerColumn, Routine->ReadName());
      Rows.Set(u"Name", param->ReadName());
      Describe(Rows, param);
      // A parameter type of 3, for example, is shown as "InOut".
      Rows.Set(u"Mode", ParamModeName(param->ReadParamType()));
      ParamTypeGroup(Rows, param);
      Rows.Set(u"OrdinalPos", param->ReadPosition());
      Rows.Insert();
    });
  });
}

// ---- Declarations ---------------------------------------------------------------------------------

using TShape = void (*)(TKDBCatalog& Catalog, TKDBInformationTable& Table);
using TLoader = void (*)(TRows& Rows);

// Ties a table's name to the function that builds its columns and the one that writes its rows.
// The two must agree: each column name a loader sets has to exist in the shape, because the row
// writer looks columns up by name.
struct TDeclaration {
  KStringView Name;
  TShape Shape;
  TLoader Loader;
};

// The shape of a catalog list class (one made for the purpose, holding nothing).
template <typename List>
void CatalogListShape(TKDBCatalog& Catalog, TKDBInformationTable& Table) {
  // The list lives only for this call and is used to describe its columns; it is gone when the
  // function returns, so Table must not be expected to hold on to it.
  List list(Catalog.ReadConfig(), &Catalog);
  list.BuildTable(Table);
}

template <typename List>
void ConfigListShape(TKDBCatalog& Catalog, TKDBInformationTable& Table) {
  // For list classes whose constructor takes the configuration alone, where CatalogListShape also
  // passes the catalog.
  List list(Catalog.ReadConfig());
  list.BuildTable(Table);
}

void SchemaObjectsShape(TKDBCatalog& Catalog, TKDBInformationTable& Table) {
  // Has its own function because this list is constructed from a schema, which neither template
  // supplies.
  TKDBSchemaObjects list(Catalog.ReadConfig(), Catalog.ReadDefaultSchema());
  list.BuildTable(Table);
}

// Build is a template argument, so each builder yields a separate function with the TShape
// signature, and its address can stand in the table of declarations. The catalog is not needed and
// stays unnamed.
template <void (*Build)(TKDBInformationTable&)>
void BuiltShape(TKDBCatalog&, TKDBInformationTable& Table) {
  Build(Table);
}

const std::vector<TDeclaration>& Declarations() {
  // Built on the first call and unchanged afterwards, so pointers to its elements, as
  // FindDeclaration returns them, stay valid. The order here is also the order in which
  // BuildInformationSchema adds the tables. A new table needs its entry here and nothing in the
  // functions that create or fill them.
  static const std::vector<TDeclaration> declarations = {
      {u"SchemaObjects", SchemaObjectsShape, LoadSchemaObjects},
      {u"SchemaDifference", ConfigListShape<TKDBSchemaDifference>, LoadSchemaDifference},
      {u"Dependencies", ConfigListShape<TKDBDependencies>, LoadDependencies},
      {u"Tables", BuiltShape<BuildTablesInformationTable>, LoadTables},
      {u"TemporaryTables", BuiltShape<BuildTemporaryTablesInformationTable>, LoadTemporaryTables},
      {u"TablePrivileges", BuiltShape<BuildTablePrivilegesInformationTable>, LoadTablePrivileges},
      {u"TableColumns", CatalogListShape<TKDBColumns>, LoadTableColumns},
      {u"Constraints", CatalogListShape<TKDBConstraints>, LoadConstraints},
      {u"ConstraintColumns", CatalogListShape<TKDBConstraintColumns>, LoadConstraintColumns},
      {u"Indexes", CatalogListShape<TKDBIndexes>, LoadIndexes},
      {u"IndexColumns", CatalogListShape<TKDBIndexColumns>, LoadIndexColumns},
      {u"Triggers", CatalogListShape<TKDBTriggers>, LoadTriggers},
      {u"TriggerColumns", CatalogListShape<TKDBTriggerColumns>, LoadTriggerColumns},
      {u"Views", BuiltShape<BuildViewsInformationTable>, LoadViews},
      {u"TemporaryViews", BuiltShape<BuildTemporaryViewsInformationTable>, LoadTemporaryViews},
      {u"ViewPrivileges", BuiltShape<BuildViewPrivilegesInformationTable>, LoadViewPrivileges},
      {u"ViewColumns", BuiltShape<BuildViewColumnsInformationTable>, LoadViewColumns},
      {u"ViewIndexes", BuiltShape<BuildViewIndexesInformationTable>, LoadViewIndexes},
      {u"ViewIndexColumns", BuiltShape<BuildViewIndexColumnsInformationTable>, LoadViewIndexColumns},
      {u"Procedures", CatalogListShape<TKDBProcedures>, LoadProcedures},
      {u"ProcedurePrivileges", ConfigListShape<TKDBProcedurePrivileges>,
       [](TRows& Rows) {
         // The lambda captures nothing and so converts to a TLoader; it looks the list up at each
         // fill and does not keep a pointer that a catalog reload would invalidate.
         LoadRoutinePrivileges(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadProcedures());
       }},
      {u"ProcedureParams", CatalogListShape<TKDBProcedureParams>,
       [](TRows& Rows) {
         // The owner column name must match the shape on the line above: "ProcedureName" here,
         // "FunctionName" for functions.
         LoadRoutineParams(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadProcedures(), u"ProcedureName");
       }},
      {u"Functions", CatalogListShape<TKDBFunctions>, LoadFunctions},
      {u"FunctionPrivileges", ConfigListShape<TKDBFunctionPrivileges>,
       [](TRows& Rows) {
         LoadRoutinePrivileges(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadFunctions());
       }},
      {u"FunctionParams", CatalogListShape<TKDBFunctionParams>,
       [](TRows& Rows) {
         LoadRoutineParams(Rows, CatalogOf(Rows)->ReadDefaultSchema()->ReadFunctions(), u"FunctionName");
       }},
  };
  return declarations;
}

const TDeclaration* FindDeclaration(KStringView Name) {
  // Letter case is ignored, so "tablecolumns" finds "TableColumns". The search is linear, which is
  // enough for a list this short.
  for (const TDeclaration& declaration : Declarations())
    if (EqualsIgnoreCase(declaration.Name, Name)) return &declaration;
  return nullptr;
}

}  // namespace

// Declares the tables without filling them: each gets a name, its flags and a callback for its
// columns, while rows come later through LoadInformationTable.
void BuildInformationSchema(TKDBLocalDatabaseManager& Manager) {
  if (!Manager.ReadCreateSchemaInformation()) return;
  TKDBCatalog* catalog = Manager.ReadCatalog();
  TKDBSchema* information = catalog->ReadInformationSchema();
  // A schema that already has tables is left alone, so a repeated call does not add them twice.
  if (information == nullptr || information->ReadTables()->ReadCount() > 0) return;
  TKDBConfig* config = catalog->ReadConfig();
  TKDBSchemaList* tables = information->ReadTables();
  for (const TDeclaration& declaration : Declarations()) {
    std::unique_ptr<TKDBConfigObject> item =
        tables->GetNewObjectForOwner(config != nullptr ? config->ReadSystemUser() : nullptr);
    // Ownership moves from the general pointer to the typed one; release is needed because a
    // unique_ptr to the base class does not convert to one of a derived class.
    std::unique_ptr<TKDBBaseTable> table(static_cast<TKDBBaseTable*>(item.release()));
    table->WriteDynamicCreation(true);
    table->WriteSystemObject(true);
    table->WriteTemporary(true);
    table->WriteReadOnly(true);
    table->WriteName(declaration.Name);
    table->WriteInternalName(declaration.Name);
    table->WriteAlwaysLoadTable(false);
    table->WriteNonCatalogTableLoad(false);
    TShape shape = declaration.Shape;
    // Hands over the shape as a callback. It holds the catalog as a bare pointer, so the catalog
    // must outlive every call of it; shape is a function pointer copied by value.
    table->WriteTableLoadBuilder([catalog, shape](TKDBInformationTable& Table) { shape(*catalog, Table); });
    tables->Add(std::move(table));
  }
  // Called once, after the loop, when the table list is complete.
  information->RefreshVirtualTables();
  // Everyone may name the schema; what each sees in it is chosen per row.
  information->GrantDefaultPrivileges();
}

// Only clears the loaded flags; the old rows are not touched here but are removed by
// FillInformationTable at the start of the next fill.
void InvalidateInformationTables(TKDBLocalDatabaseManager& Manager) {
  TKDBSchema* information = Manager.ReadCatalog()->ReadInformationSchema();
  if (information == nullptr) return;
  TKDBSchemaList* tables = information->ReadTables();
  for (int32_t index = 0; index < tables->ReadCount(); ++index)
    static_cast<TKDBBaseTable*>(tables->GetObject(index))->WriteTableLoaded(false);
}

void LoadInformationTable(TKDBLocalDatabaseManager& Manager, TKDBVirtualTableManager& TableManager) {
  // Both casts are checked, and a manager or table of another kind is passed over without an
  // error. The same holds below for a table whose name has no declaration.
  auto* manager = dynamic_cast<TKDBTableManager*>(&TableManager);
  auto* table = dynamic_cast<TKDBBaseTable*>(TableManager.ReadVirtualTable());
  if (manager == nullptr || table == nullptr) return;
  const TDeclaration* declaration = FindDeclaration(table->ReadName());
  if (declaration == nullptr) return;
  // The rows live in the manager's memory files: they stay between reads.
  try {
    // The loader comes from the declaration and the catalog from the manager at this moment, so
    // the rows describe the catalog as it is now and not as it was when the tables were declared.
    FillInformationTable(*Manager.ReadSessionManager(), *manager, *table, declaration->Loader,
                         Manager.ReadCatalog());
  } catch (...) {
    // The files are kept open after a failure too, so the manager is left in the same state on
    // both paths; the table itself stays marked as not loaded.
    manager->WriteKeepOpen(true);
    throw;
  }
  manager->WriteKeepOpen(true);
}

}  // namespace kdb
