// A database's Information schema read through cursors: the 25 tables with their columns and
// indexes, what each shows of a small catalog (type groups and OrdinalPos included), what an
// administrator and a user without privileges see, the rows filled again after a definition
// change and for another user, the session's temporary tables without query results, and no
// schema for a database made without one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbstmtmgr.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_privilege.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_user.h"
#include "engine/local/kdblocal_eval.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace infoschema {

// Takes the manager to run against, so a test can change Pool from a second session as well as
// from the administrator's.
void RunSql(TKDBDatabaseManager& Database, const KString& Text) {
  RunStatement(Database, Text);
}

// A column's type in short: V80 (VARCHAR(80)), C (CLOB), I, B, TS, D2 (DECIMAL scale 2).
std::string ShortType(TKDBColumn* Column) {
  // Only a character column's length and a decimal's scale reach the text, so a changed DECIMAL
  // precision goes unnoticed here. A type without a case prints as "?" and its number, which makes
  // the comparison fail with that type visible: DECIMAL with scale 2 gives "D2", a large object
  // that is no CLOB gives "L".
  switch (Column->ReadDataType()) {
    case DataTypeCharacter:
      return "V" + std::to_string(Column->ReadLength());
    case DataTypeLargeObject:
      return Column->ReadSubType() == SubTypeCLOB ? "C" : "L";
    case DataTypeInteger:
      return "I";
    case DataTypeBoolean:
      return "B";
    case DataTypeTimeStamp:
      return "TS";
    case DataTypeDecimal:
      return "D" + std::to_string(Column->ReadScale());
    default:
      return "?" + std::to_string(Column->ReadDataType());
  }
}

// Fixture of every test here: an administrator's session with the database Pool open, plus the
// user Coach. Tests change the catalog by SQL or by ChangeGrants, then turn an Information table
// into one string with Read and compare it. Since each Read opens the table anew, two reads around
// a change show whether the rows were filled again.
class InformationSchema : public EngineSessionsTest {
 protected:
  // The order matters: AddUser works through Admin, and Pool can be opened only once the database
  // has been added.
  void SetUp() override {
    EngineSessionsTest::SetUp();
    Admin = &OpenFullSession();
    LoginAsAdministrator(*Admin);
    AddDatabase(*Admin, u"Pool", FFolder + u"Pool");
    AddUser(u"Coach");
    Pool = Open(*Admin);
  }
  // Opened shared because several tests hold Pool in two sessions at once. The cast yields null if
  // the session returns another kind of manager, and callers use the result unchecked.
  TKDBLocalDatabaseManager* Open(TKDBLocalSessionManager& Session) {
    return dynamic_cast<TKDBLocalDatabaseManager*>(Session.OpenDatabase(u"Pool", ltShared));
  }
  // A user of the configuration with a password, granted only the Public role.
  void AddUser(KStringView Name) {
    // Users and roles live in the configuration, not in a database's catalog, so this change is
    // bracketed by the configuration manager's update and not by Pool's.
    TKDBConfig& config = *Admin->ReadConfig();
    Admin->ReadConfigManager()->BeginUpdate();
    std::unique_ptr<TKDBUser> user = config.ReadUsers()->GetNewObjectAs<TKDBUser>();
    user->WriteName(Name);
    user->WritePassword(u"lane-four");
    user->WriteLockSlot(config.GetNewUserLockSlot());
    // The list takes ownership here and leaves user empty, so the role is granted through the
    // returned pointer. The grant stays inside the same update, which makes user and role one
    // change.
    TKDBUser* added = config.ReadUsers()->Add(std::move(user));
    added->GrantRole(config.ReadSystemUser(), config.ReadPublicRole());
    Admin->ReadConfigManager()->EndUpdate();
  }
  // Changes the grants of a table, view or routine of Pool, as GRANT and REVOKE would.
  void ChangeGrants(KStringView Object,
                    const std::function<void(TKDBPrivilegedConfigObject&, TKDBConfig&)>& Change) {
    // Tables and views are looked up together first, and this lookup may return null. Only then
    // are the routines tried, so a name present in both lists would resolve to the table or view.
    TKDBSchema* schema = Pool->ReadCatalog()->ReadDefaultSchema();
    TKDBConfigObject* found = schema->ReadVirtualTables()->FindByName(Object, false);
    if (found == nullptr) found = schema->ReadRoutines()->FindByName(Object, true);
    Pool->ReadCatalogManager()->BeginUpdate();
    // The grants belong to Pool's catalog and change within its update, while the users and roles
    // they name come from the configuration. That is why Change receives both.
    Change(*found->ReadPrivilegedRole(), *Admin->ReadConfig());
    Pool->ReadCatalogManager()->EndUpdate();
  }
  // Every object grants the Public role its rights at birth: taken back, a plain user holds none.
  void WithholdFromPublic(KStringView Object) {
    ChangeGrants(Object, [](TKDBPrivilegedConfigObject& Obj, TKDBConfig& Config) {
      Obj.RevokeAllPrivileges(Config.ReadPublicRole());
    });
  }
  void GrantSelect(KStringView Object, KStringView User) {
    // Capturing User by reference holds because ChangeGrants runs the function before it returns.
    // SYSTEM's user is the grantor and Coach, or whoever is named, the receiver.
    ChangeGrants(Object, [&](TKDBPrivilegedConfigObject& Obj, TKDBConfig& Config) {
      Obj.GrantPrivilege(Config.ReadSystemUser(),
                         static_cast<TKDBUser*>(Config.ReadUsers()->FindByName(User, true)), PrivilegeSelect);
    });
  }
  // A session of Coach on Pool.
  TKDBLocalDatabaseManager* CoachPool() {
    // Each call opens a further session, so the administrator's stays logged in and both can be
    // compared in one test. The password must match the one AddUser writes.
    TKDBMixedSessionManager& coach = OpenFullSession();
    coach.Login(u"Coach", u"lane-four");
    return Open(coach);
  }
  // The named columns of every row of the Information table as Database's session reads it
  // now: "v1|v2;" per row, NULL as "-".
  static std::string Read(TKDBLocalDatabaseManager& Database, KStringView Table,
                          const std::vector<KStringView>& Columns) {
    // The cursor is opened for this call alone and released on return, so nothing read earlier is
    // carried into the next Read.
    std::unique_ptr<TKDBCursor> cursor(Database.OpenTable(u"Information", KString(Table), true, false));
    std::vector<int32_t> positions;
    // Positions are resolved once by name and kept in the order asked for, so the text follows
    // Columns and not the table's own column order.
    for (KStringView name : Columns)
      positions.push_back(cursor->ReadColumns().FindByName(KString(name), true)->ReadPosition());
    // One row buffer serves the whole scan; ReadCurrentRow overwrites it for each record, so
    // values must be turned into text before Next.
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    std::string text;
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      cursor->ReadCurrentRow(*row);
      for (size_t index = 0; index < positions.size(); ++index) {
        TKDBRowValue* value = row->ReadValues().GetValue(positions[index]);
        // The bar goes before every value but the first. Name and Published of Divers give
        // "Divers|FALSE;", and a NULL PublishType in between would give "-", which an empty string
        // does not: that leaves nothing between the bars.
        text +=
            (index > 0 ? "|" : "") + (value->ReadNull() ? std::string("-") : ToUtf8(value->ReadAsString()));
      }
      text += ";";
    }
    // A table without rows gives an empty string, which the tests take as "nothing visible".
    return text;
  }
  // Shorthand for reading through the administrator's own session.
  std::string Read(KStringView Table, const std::vector<KStringView>& Columns) {
    return Read(*Pool, Table, Columns);
  }
  // A small catalog: a table with one of each type group, a second table, an index, a trigger,
  // a view over the first table, a procedure and a function.
  void SmallCatalog() {
    // Run in this order because the index, trigger and view need Divers to exist, and because the
    // expected rows follow creation order. The index and the trigger name their columns in
    // opposite orders (Name, Score and Score, Name), so OrdinalPos can be told apart from the
    // column's place in the table.
    for (const char16_t* statement : {
             u"CREATE TABLE \"Divers\" (ID INTEGER NOT NULL, Name VARCHAR(40), Score DECIMAL(6,2), "
             u"Height FLOAT, Notes CLOB, Photo VARBYTE(16), CONSTRAINT \"PK\" PRIMARY KEY (ID))",
             u"CREATE TABLE \"Judges\" (Code INTEGER)",
             u"CREATE INDEX \"ByName\" ON \"Divers\" (Name DESC, Score)",
             u"CREATE TRIGGER \"Stamp\" BEFORE UPDATE OF Score, Name ON \"Divers\" BEGIN END",
             u"CREATE VIEW \"Best\" AS SELECT ID, Name FROM \"Divers\"",
             u"CREATE PROCEDURE \"Rank\" (IN Round INTEGER, OUT Place SMALLINT) BEGIN END",
             u"CREATE FUNCTION \"Twice\" (IN X INTEGER) RETURNS INTEGER BEGIN RETURN X * 2; END",
         })
      RunSql(*Pool, statement);
  }

  // Points at a session that OpenFullSession returned by reference; nothing in this class deletes
  // it. SetUp fills it before any helper uses it.
  TKDBMixedSessionManager* Admin = nullptr;
  TKDBLocalDatabaseManager* Pool = nullptr;  // borrowed from the administrator's session
};

TEST_F(InformationSchema, TwentyFiveTablesAreDeclaredWithTheirColumnsAndIndexes) {
  // Columns holds "name type" pairs as ShortType writes them, joined by commas; Indexes holds the
  // names of the visible indexes. Both are compared as whole strings, so order counts too.
  struct TShape {
    const char16_t* Table;
    const char* Columns;
    const char* Indexes;
  };
  // Entries stand in the order the schema declares its tables, since they are matched by position.
  // The row id column and hidden indexes are left out, as the loop below skips them. A table added
  // to the schema needs its entry at the same place and both counts of 25 raised.
  const TShape shapes[] = {
      {u"SchemaObjects",
       "ParentName V80,ParentType V30,Name V80,Type V30,CreateSQL C,PostCreateSQL C,PreDropSQL C,DropSQL C",
       "ParentName,ParentType,Name,Type"},
      {u"SchemaDifference", "ParentName V80,ParentType V30,Name V80,Type V30,AlterSQL C",
       "ParentName,ParentType,Name,Type"},
      {u"Dependencies",
       "ParentName V80,ParentType V15,Name V80,Type V15,DependentParentName V80,DependentParentType V15,"
       "DependentName V80,DependentType V80",
       "ParentName,ParentType,Name,Type,DependentParentName,DependentParentType,DependentName,DependentType"},
      {u"Tables",
       "Name V80,Description C,Attributes C,Version D2,ReadOnly B,Encrypted B,RowSize I,IndexPageSize I,"
       "BlobBlockSize I,PublishBlockSize I,PublishCompression I,MaxRowBufferSize I,MaxIndexBufferSize I,"
       "MaxBlobBufferSize I,MaxPublishBufferSize I,Published B,PublishedOn TS,PublishID V60,PublishType V15,"
       "DefaultsEnabled B,GeneratedEnabled B,CreateSQL C,DropSQL C",
       "Name"},
      {u"TemporaryTables",
       "Name V80,Description C,Attributes C,Version D2,ReadOnly B,Encrypted B,RowSize I,IndexPageSize I,"
       "BlobBlockSize I,MaxRowBufferSize I,MaxIndexBufferSize I,MaxBlobBufferSize I",
       "Name"},
      {u"TablePrivileges", "Name V80,Privilege V15,GrantedTo V80,GrantedBy V80", "Name,GrantedTo"},
      {u"TableColumns",
       "TableName V80,Name V80,Description C,Type V30,Collation V80,Length I,Precision I,Scale I,"
       "BlobCompression I,Nullable B,ErrorCode I,ErrorMessage C,Generated B,GeneratedWhen V15,GenerateExpr C,"
       "Identity B,IdentitySeed I,IdentityIncrement I,Computed B,ComputeExpr C,DefaultExpr C,OrdinalPos I,"
       "CreateSQL C,DropSQL C",
       "TableName,Name"},
      {u"Constraints",
       "TableName V80,Name V80,Description C,Type V15,EnforcingIndex V80,TargetTable V80,"
       "TargetTableConstraint V80,UpdateAction V15,DeleteAction V15,CheckExpr C,ErrorCode I,ErrorMessage C,"
       "CreateSQL C,DropSQL C",
       "TableName,Name,Type,TargetTable"},
      {u"ConstraintColumns", "TableName V80,ConstraintName V80,ColumnName V80,OrdinalPos I",
       "TableName,ConstraintName,ColumnName"},
      {u"Indexes",
       "TableName V80,Name V80,Description C,Type V15,OwnerConstraint V80,IndexedWordLength I,"
       "FilterTypeColumn V80,WordGenerator V80,CreateSQL C,DropSQL C",
       "TableName,Name,Type"},
      {u"IndexColumns", "TableName V80,IndexName V80,ColumnName V80,Descending B,Collation V80,OrdinalPos I",
       "TableName,IndexName,ColumnName"},
      {u"Triggers",
       "TableName V80,Name V80,Description C,ActionTime V15,ActionType V15,Condition C,Definition C,Enabled "
       "B,"
       "OrdinalPos I,CreateSQL C,DropSQL C",
       "TableName,Name"},
      {u"TriggerColumns", "TableName V80,TriggerName V80,ColumnName V80,OrdinalPos I",
       "TableName,TriggerName,ColumnName"},
      {u"Views",
       "Name V80,Description C,Attributes C,Version D2,Definition C,Updateable B,WithCheck B,CreateSQL C,"
       "DropSQL C",
       "Name"},
      {u"TemporaryViews", "Name V80,Description C,Definition C,Updateable B", "Name"},
      {u"ViewPrivileges", "Name V80,Privilege V15,GrantedTo V80,GrantedBy V80", "Name,GrantedTo"},
      {u"ViewColumns",
       "ViewName V80,Name V80,Origin V240,Type V30,Collation V80,Length I,Precision I,Scale I,OrdinalPos I",
       "ViewName,Name"},
      {u"ViewIndexes", "ViewName V80,Name V80,Description C,Type V15,CreateSQL C,DropSQL C", "ViewName,Name"},
      {u"ViewIndexColumns",
       "ViewName V80,IndexName V80,ColumnName V80,Descending B,Collation V80,OrdinalPos I",
       "ViewName,IndexName,ColumnName"},
      {u"Procedures",
       "Name V80,Description C,Attributes C,Version D2,Implementation V15,Definition C,ModuleName V60,"
       "NumParams I,CreateSQL C,DropSQL C",
       "Name"},
      {u"ProcedurePrivileges", "Name V80,Privilege V15,GrantedTo V80,GrantedBy V80", "Name,GrantedTo"},
      {u"ProcedureParams",
       "ProcedureName V80,Name V80,Description C,Mode V15,Type V30,Collation V80,Length I,Precision I,Scale "
       "I,"
       "OrdinalPos I",
       "ProcedureName,Name"},
      {u"Functions",
       "Name V80,Description C,Attributes C,Version D2,Implementation V15,Definition C,ModuleName V60,"
       "NumParams I,Type V30,Collation V80,Length I,Precision I,Scale I,CreateSQL C,DropSQL C",
       "Name"},
      {u"FunctionPrivileges", "Name V80,Privilege V15,GrantedTo V80,GrantedBy V80", "Name,GrantedTo"},
      {u"FunctionParams",
       "FunctionName V80,Name V80,Description C,Mode V15,Type V30,Collation V80,Length I,Precision I,Scale I,"
       "OrdinalPos I",
       "FunctionName,Name"},
  };
  TKDBSchemaList* tables = Pool->ReadCatalog()->ReadInformationSchema()->ReadTables();
  // Stops the test on a wrong count, because the loop indexes the schema's list and shapes by the
  // same fixed range.
  ASSERT_EQ(tables->ReadCount(), 25);
  for (int32_t position = 0; position < 25; ++position) {
    const TShape& shape = shapes[position];
    // Adds the table's name to any failure in this round, which would otherwise show only a
    // position.
    SCOPED_TRACE(ToUtf8(shape.Table));
    auto* table = static_cast<TKDBBaseTable*>(tables->GetObject(position));
    EXPECT_EQ(table->ReadName(), KString(shape.Table)) << "declared in order";
    EXPECT_TRUE(table->ReadSystemObject() && table->ReadTemporary() && table->ReadReadOnly());
    // Columns and indexes are read only after this call; keep it ahead of them.
    table->CheckDynamicCreation();
    TKDBColumns* columns = table->ReadColumns();
    // Guards the access to column 0 and demands at least one column besides the row id.
    ASSERT_GT(columns->ReadCount(), 1);
    EXPECT_EQ(ToUtf8(columns->GetObject(0)->ReadName()), "__RowID");
    std::string columnText;
    // Starts at 1 because column 0 is the row id, checked just above and absent from the expected
    // text.
    for (int32_t index = 1; index < columns->ReadCount(); ++index) {
      auto* column = static_cast<TKDBColumn*>(columns->GetObject(index));
      columnText += (index > 1 ? "," : "") + ToUtf8(column->ReadName()) + " " + ShortType(column);
      // Every text compares without regard to case, but the CLOBs other than SQL texts.
      bool sqlText =
          column->ReadName().size() > 3 && column->ReadName().substr(column->ReadName().size() - 3) == u"SQL";
      // sqlText is true for names such as CreateSQL or AlterSQL, whose last three letters are
      // "SQL"; the length test comes first so that the subtraction cannot wrap on a short name.
      // Other CLOBs, such as Description, are not checked either way.
      if (column->ReadDataType() == DataTypeCharacter || sqlText) {
        EXPECT_TRUE(column->ReadIgnoreCase()) << ToUtf8(column->ReadName());
      }
    }
    EXPECT_EQ(columnText, shape.Columns);
    std::string indexText;
    TKDBIndexes* indexes = table->ReadIndexes();
    for (int32_t index = 0; index < indexes->ReadCount(); ++index) {
      if (indexes->GetObject(index)->ReadHidden()) continue;
      // The comma depends on the text so far and not on index, because a skipped hidden index may
      // come first and would leave a leading comma.
      indexText += (indexText.empty() ? "" : ",") + ToUtf8(indexes->GetObject(index)->ReadName());
    }
    EXPECT_EQ(indexText, shape.Indexes);
  }
}

TEST_F(InformationSchema, AnEmptyDatabaseHasEmptyTables) {
  // A sample of tables that all have a Name column. Empty results also show that the Information
  // tables do not list themselves.
  for (KStringView table : {u"Tables", u"TableColumns", u"Indexes", u"Dependencies", u"SchemaObjects"})
    EXPECT_EQ(Read(table, {u"Name"}), "") << ToUtf8(KString(table));
}

TEST_F(InformationSchema, EachTableDescribesASmallCatalog) {
  SmallCatalog();
  // Rows is the complete expected result of Read for the listed columns, in reading order.
  struct TCase {
    const char16_t* Table;
    std::vector<KStringView> Columns;
    const char* Rows;
  };
  // OrdinalPos starts at 1 for the columns of tables and views ("Divers|ID" ends in 1, "Best|Name"
  // in 2) but at 0 within constraints, indexes, triggers and parameter lists ("PK|ID|0"). The
  // primary key shows up twice, as a constraint and as the index enforcing it.
  const TCase cases[] = {
      {u"Tables",
       {u"Name", u"Published", u"PublishType", u"DefaultsEnabled"},
       "Divers|FALSE|-|TRUE;Judges|FALSE|-|TRUE;"},
      // The first visible column is 1 (the row id holds 0); a type's group only.
      {u"TableColumns",
       {u"TableName", u"Name", u"Type", u"Collation", u"Length", u"Precision", u"Scale", u"Nullable",
        u"OrdinalPos"},
       "Divers|ID|Integer|-|-|-|0|FALSE|1;Divers|Name|VarChar|UNI|40|-|-|TRUE|2;"
       "Divers|Score|Decimal|-|-|19|2|TRUE|3;Divers|Height|Float|-|-|16|-|TRUE|4;"
       "Divers|Notes|CLOB|UNI|-|-|-|TRUE|5;Divers|Photo|VarByte|-|16|-|-|TRUE|6;"
       "Judges|Code|Integer|-|-|-|0|TRUE|1;"},
      {u"Constraints", {u"TableName", u"Name", u"Type", u"EnforcingIndex"}, "Divers|PK|Primary Key|PK;"},
      {u"ConstraintColumns", {u"ConstraintName", u"ColumnName", u"OrdinalPos"}, "PK|ID|0;"},
      {u"Indexes",
       {u"TableName", u"Name", u"Type", u"OwnerConstraint"},
       "Divers|PK|Primary Key|PK;Divers|ByName|Index|-;"},
      {u"IndexColumns",
       {u"IndexName", u"ColumnName", u"Descending", u"Collation", u"OrdinalPos"},
       "PK|ID|FALSE|-|0;ByName|Name|TRUE|UNI|0;ByName|Score|FALSE|-|1;"},
      {u"Triggers",
       {u"TableName", u"Name", u"ActionTime", u"ActionType", u"Enabled", u"OrdinalPos"},
       "Divers|Stamp|Before|Update|TRUE|0;"},
      {u"TriggerColumns", {u"TriggerName", u"ColumnName", u"OrdinalPos"}, "Stamp|Score|0;Stamp|Name|1;"},
      {u"Views", {u"Name", u"Definition", u"WithCheck"}, "Best|SELECT ID, Name FROM \"Divers\"|FALSE;"},
      {u"ViewColumns",
       {u"ViewName", u"Name", u"Type", u"Length", u"OrdinalPos"},
       "Best|ID|Integer|-|1;Best|Name|VarChar|40|2;"},
      {u"Procedures", {u"Name", u"Implementation", u"NumParams"}, "Rank|SQL|2;"},
      // The first parameter is 0.
      {u"ProcedureParams",
       {u"ProcedureName", u"Name", u"Mode", u"Type", u"Scale", u"OrdinalPos"},
       "Rank|Round|In|Integer|0|0;Rank|Place|Out|SmallInt|0|1;"},
      // An integer result leaves Scale NULL.
      {u"Functions", {u"Name", u"NumParams", u"Type", u"Scale"}, "Twice|1|Integer|-;"},
      {u"FunctionParams", {u"FunctionName", u"Name", u"Mode", u"OrdinalPos"}, "Twice|X|In|0;"},
      {u"Dependencies",
       {u"Name", u"Type", u"DependentName", u"DependentType"},
       "Divers|Table|Best|View;ID|Column|PK|Constraint;Name|Column|ByName|Index;Name|Column|Stamp|Trigger;"
       "Score|Column|ByName|Index;Score|Column|Stamp|Trigger;"},
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(ToUtf8(item.Table));
    // Whole strings are compared, so an extra, missing or reordered row fails as well as a wrong
    // value.
    EXPECT_EQ(Read(item.Table, item.Columns), item.Rows);
  }
  // Here each object is only searched for, so the order of the rows and any further ones do not
  // matter. The closing semicolon in the expected text makes the type match to its end.
  std::string objects = Read(u"SchemaObjects", {u"Name", u"Type"});
  for (const char* expected :
       {"Divers|Table;", "Judges|Table;", "Best|View;", "Rank|Procedure;", "Twice|Function;"})
    EXPECT_NE(objects.find(expected), std::string::npos) << objects;
  // Position 0 means that the first row, Divers, has a text beginning with its CREATE TABLE
  // statement; the rest of the text is not compared.
  EXPECT_EQ(Read(u"Tables", {u"CreateSQL"}).find("CREATE TABLE \"Divers\""), 0u);
}

TEST_F(InformationSchema, AUserWithoutPrivilegesSeesNothingAndAGrantShowsOnlyItsObject) {
  SmallCatalog();
  // Needed for all five objects: Coach holds the Public role and would otherwise see them through
  // it, and the empty reads below would fail.
  for (KStringView object : {u"Divers", u"Judges", u"Best", u"Rank", u"Twice"}) WithholdFromPublic(object);
  // Opened before the grants further down, so the same session must first show nothing and later
  // the granted objects without being opened again.
  TKDBLocalDatabaseManager* coach = CoachPool();
  for (KStringView table : {u"Tables", u"TableColumns", u"TablePrivileges", u"Views", u"Procedures",
                            u"Functions", u"SchemaObjects", u"Dependencies"})
    EXPECT_EQ(Read(*coach, table, {u"Name"}), "") << ToUtf8(KString(table));
  // The counterpart to the empty reads: the grants exist, and only Coach's lack of rights hides
  // them.
  EXPECT_NE(Read(u"TablePrivileges", {u"GrantedTo"}), "") << "the administrator sees every grant";

  GrantSelect(u"Judges", u"Coach");
  GrantSelect(u"Best", u"Coach");
  EXPECT_EQ(Read(*coach, u"Tables", {u"Name"}), "Judges;");
  // Code is the sole column of Judges, so no column of Divers has slipped through.
  EXPECT_EQ(Read(*coach, u"TableColumns", {u"Name"}), "Code;");
  // The grant on the view Best is absent here, as this table covers tables only.
  EXPECT_EQ(Read(*coach, u"TablePrivileges", {u"Name", u"Privilege", u"GrantedTo"}), "Judges|Select|Coach;");
  // The view is his to read, not its texts.
  EXPECT_EQ(Read(*coach, u"Views", {u"Name", u"Definition", u"CreateSQL", u"DropSQL"}), "Best|-|-|-;");
  EXPECT_EQ(Read(u"Views", {u"Name"}), "Best;");
  // A NULL text would read as "-;" for the single view, so any other result shows that the
  // administrator gets the statement.
  EXPECT_NE(Read(u"Views", {u"CreateSQL"}), "-;");
}

TEST_F(InformationSchema, RowsAreFilledAgainAfterAChangeAndForAnotherUser) {
  // This first read matters: it leaves the table filled with no rows, so the next one succeeds
  // only if the rows are filled again.
  EXPECT_EQ(Read(u"Tables", {u"Name"}), "");
  RunSql(*Pool, u"CREATE TABLE \"Lanes\" (ID INTEGER)");
  EXPECT_EQ(Read(u"Tables", {u"Name"}), "Lanes;");
  // Two changes without a read in between; the next read must reflect both the new table and the
  // dropped one.
  RunSql(*Pool, u"CREATE TABLE \"Heats\" (ID INTEGER)");
  RunSql(*Pool, u"DROP TABLE \"Lanes\"");
  EXPECT_EQ(Read(u"Tables", {u"Name"}), "Heats;");

  // Another session's change reaches this one's next read.
  TKDBMixedSessionManager& other = OpenFullSession();
  LoginAsAdministrator(other);
  // Made through a second manager on the same database, while Pool stays open and does nothing
  // itself before its next read.
  RunSql(*Open(other), u"CREATE TABLE \"Boards\" (ID INTEGER)");
  EXPECT_EQ(Read(u"Tables", {u"Name"}), "Heats;Boards;");

  // The same session reading for another user, then for the first again.
  WithholdFromPublic(u"Boards");
  TKDBUser* coach = static_cast<TKDBUser*>(Admin->ReadConfig()->ReadUsers()->FindByName(u"Coach", true));
  // The same table object is kept across the change of user, so its load user name tells for whom
  // it was last filled.
  auto* tables = static_cast<TKDBBaseTable*>(
      Pool->ReadCatalog()->ReadInformationSchema()->ReadTables()->FindByName(u"Tables", true));
  // Push saves the current user, Set replaces it, and Pop below brings the administrator back. The
  // catalog stays unchanged between the next two reads, so only the change of user can cause the
  // refill. Heats keeps its Public grant and stays visible to Coach, while Boards has lost its
  // own.
  Admin->PushCurrentUser();
  Admin->SetCurrentUser(coach);
  EXPECT_EQ(Read(u"Tables", {u"Name"}), "Heats;");
  EXPECT_EQ(ToUtf8(tables->ReadTableLoadUserName()), "Coach");
  Admin->PopCurrentUser();
  EXPECT_EQ(Read(u"Tables", {u"Name"}), "Heats;Boards;");
  EXPECT_EQ(ToUtf8(tables->ReadTableLoadUserName()), "Administrator");
}

TEST_F(InformationSchema, SessionTemporaryTablesAreListedQueryResultsAreNot) {
  RunSql(*Pool, u"CREATE TEMPORARY TABLE \"Scratch\" (ID INTEGER)");
  // Builds a temporary table by direct calls, as opposed to Scratch, which comes from SQL. Its
  // system columns and primary key check are done before the creation is ended. It must then be
  // missing from the list below.
  TKDBBaseTable* result = Pool->BeginCreateTemporaryTable(u"Result", false);
  result->CreateSystemColumns();
  result->CheckForPrimaryKeyConstraint();
  Pool->EndCreateTemporaryTable(result);
  EXPECT_EQ(Read(u"TemporaryTables", {u"Name"}), "Scratch;");
  EXPECT_EQ(Read(u"Tables", {u"Name"}), "") << "a temporary table is not a stored one";
  // Another session has its own.
  TKDBMixedSessionManager& other = OpenFullSession();
  LoginAsAdministrator(other);
  // Scratch still exists in the first session, so an empty result here shows that temporary tables
  // are listed per session.
  EXPECT_EQ(Read(*Open(other), u"TemporaryTables", {u"Name"}), "");
}

TEST_F(InformationSchema, ADatabaseMadeWithoutSchemaInformationHasNoTables) {
  TKDBDatabaseContainer* container = AddDatabase(*Admin, u"Cache", FFolder + u"Cache");
  // Constructed directly instead of through Open, so that the test can pass the closing false
  // itself; this is the setting that leaves the Information schema without tables.
  TKDBLocalDatabaseManager cache(container, Local->Engine.GetFileManagerForDatabase(false, u"Cache"), Admin,
                                 false);
  cache.Open(ltShared);
  // The schema object is still there and can be asked for its tables; only the list is empty.
  EXPECT_EQ(cache.ReadCatalog()->ReadInformationSchema()->ReadTables()->ReadCount(), 0);
  // Closed explicitly while container and the administrator's session, which the manager was
  // given, still exist.
  cache.Close(true);
}

}  // namespace infoschema
}  // namespace kdb::testing
