// The SQL text scanner (parameters, literals, comments, terminators), its word and statement
// readers, and the statement classifier over every statement kind.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "engine/base/kdbstring.h"

using namespace kdb;

namespace {

// Feeds SQL text to the parameter converter, to the statement, word and token readers and to the
// classifier, and compares what comes back with expected values. Convert gathers one run of
// ParseSQLText in a TConversion: the rewritten text goes straight into Text, while the handler
// appends names to Params in the order they are met. The scanning functions take a 1-based
// position by reference and move it past what they read, so a further call with the same variable
// continues the scan, and size + 1 stands for the end. GetSQLStatementType is called with the text
// alone.
struct TConversion {
  KString Text;
  std::vector<KString> Params;
};

// Full conversion, as the query component runs it; the handler records what it is told.
TConversion Convert(KStringView SQL) {
  TConversion out;
  int32_t position = 1;
  // The object behind this address is a TConversion, so nothing may read through the pointer as a
  // TParams; it serves as a recognisable non-null value that the handler can compare with what it
  // receives.
  TParams* const collection = reinterpret_cast<TParams*>(&out);  // any address; only passed on
  // One call converts the whole text: in the row ending with "c=:c1;" the semicolon is copied to
  // the result and does not stop the scan, unlike in ReadSQLStatement. The handler gets the bare
  // name, without the colon or the quotes, so :"my b" arrives as my b.
  ParseSQLText(SQL, position, collection, out.Text, false, false, u';', false,
               [&](const KString& Name, int32_t ParamType, TParams* Params) {
                 EXPECT_EQ(ParamType, 1);
                 EXPECT_EQ(Params, collection);
                 out.Params.push_back(Name);
               });
  // This catches a scan that stops early even when the text so far looks right: "a:b:c" has 5
  // units and must leave 6, the empty text must leave 1.
  EXPECT_EQ(position, static_cast<int32_t>(SQL.size()) + 1);
  return out;
}

}  // namespace

TEST(SQLScanner, FullConversionReplacesParametersOutsideLiteralsAndComments) {
  struct Case {
    KString sql;
    KString text;
    std::vector<KString> params;
  } cases[] = {
      {u"SELECT * FROM t WHERE a=:a AND b=:\"my b\" -- :c",
       u"SELECT * FROM t WHERE a=? AND b=? -- :c",
       {u"a", u"my b"}},
      {u"SELECT '10:30', \"x:y\" FROM t WHERE c=:c1;", u"SELECT '10:30', \"x:y\" FROM t WHERE c=?;", {u"c1"}},
      {u"/* :x\r\n:y */ :z", u"/* :x\r\n:y */ ?", {u"z"}},
      {u"--:x\r\n:y", u"--:x\r\n?", {u"y"}},
      {u"SELECT 'it''s :no' || :yes", u"SELECT 'it''s :no' || ?", {u"yes"}},
      {u"a : b", u"a : b", {}},  // an empty name stays as written
      {u"x = :", u"x = :", {}},  // also at the very end
      {u"'open :literal", u"'open :literal", {}},
      {u"/* open :comment", u"/* open :comment", {}},
      {u":\"open name", u"?", {u"open name"}},
      {u"a:b:c", u"a??", {u"b", u"c"}},
      {u"", u"", {}},
  };
  for (const Case& c : cases) {
    TConversion result = Convert(c.sql);
    EXPECT_EQ(result.Text, c.text) << ToUtf8(c.sql);
    EXPECT_EQ(result.Params, c.params) << ToUtf8(c.sql);
  }
}

// Both the handler and the collection may be null; the replacement must not depend on anyone
// receiving the name.
TEST(SQLScanner, ConversionWithoutHandlerStillReplaces) {
  int32_t position = 1;
  KString result;
  ParseSQLText(u"WHERE a=:a", position, nullptr, result, false, false, u';', false, nullptr);
  EXPECT_EQ(result, u"WHERE a=?");
}

TEST(SQLScanner, ReadStatementsUpToTheTerminator) {
  const KString sql = u"INSERT INTO t VALUES (1);  SELECT 2;";
  int32_t position = 1;
  // The terminator is left out of the result but position moves past it: the statement fills
  // places 1 to 24, the semicolon is 25, so position becomes 26. In the zero-based string that is
  // index 25, the first blank of the next statement.
  EXPECT_EQ(ReadSQLStatement(sql, position, u';'), u"INSERT INTO t VALUES (1)");
  EXPECT_EQ(position, 26);
  EXPECT_EQ(sql[position - 1], u' ');
  // Blanks before a statement are returned with it, so a caller that wants them gone has to trim.
  EXPECT_EQ(ReadSQLStatement(sql, position, u';'), u"  SELECT 2");
  EXPECT_EQ(position, static_cast<int32_t>(sql.size()) + 1);
  // Reading again at the end gives an empty text, not an error.
  EXPECT_EQ(ReadSQLStatement(sql, position, u';'), u"");

  // Terminators inside literals and comments do not count; parameters stay as written.
  const KString script = u"INSERT INTO t VALUES (';', :p, :\"q r\") -- ;\r\n; /* ; */ DELETE FROM t";
  // Position still holds 37 from the end of the other string and would start this scan in the
  // middle of the script.
  position = 1;
  EXPECT_EQ(ReadSQLStatement(script, position, u';'), u"INSERT INTO t VALUES (';', :p, :\"q r\") -- ;\r\n");
  // The last statement has no terminator; the end of the text closes it.
  EXPECT_EQ(ReadSQLStatement(script, position, u';'), u" /* ; */ DELETE FROM t");

  position = 0;  // positions before the text start at its first character
  EXPECT_EQ(ReadSQLStatement(u"a|b", position, u'|'), u"a");
}

// Words here consist of letters, digits and underscores. Quoted text, comments, punctuation and
// parameters together with their names are passed over, and a semicolon does not end the reading:
// the third row gives a_1 and then b from behind it.
TEST(SQLScanner, ReadWords) {
  struct Case {
    KString sql;
    std::vector<KString> words;
  } cases[] = {
      {u"/* x */ select 1", {u"select", u"1"}},
      {u"  CREATE\r\n\tTEXT -- c\r\nINDEX", {u"CREATE", u"TEXT", u"INDEX"}},
      {u"'quoted' \"name\" (a_1);b", {u"a_1", u"b"}},
      {u"x :param y", {u"x", u"y"}},
  };
  for (const Case& c : cases) {
    int32_t position = 1;
    std::vector<KString> words;
    // An empty word is the signal that nothing is left, so the reader may return one only at the
    // end of the text, or this loop would lose the words behind it.
    for (KString word = ReadSQLWord(c.sql, position); !word.empty(); word = ReadSQLWord(c.sql, position))
      words.push_back(word);
    EXPECT_EQ(words, c.words) << ToUtf8(c.sql);
    EXPECT_EQ(position, static_cast<int32_t>(c.sql.size()) + 1);
  }
}

// Unlike ReadSQLWord, this reader returns quoted text and punctuation too. Quotes stay exactly as
// written, doubled ones included: 'a''b' comes back as one token of six units, and removing the
// quotes is left to the caller.
TEST(SQLScanner, ReadTokensWithQuotes) {
  struct Case {
    KString sql;
    std::vector<KString> tokens;
  } cases[] = {
      {u"   \"My Proc\"(x)", {u"\"My Proc\"", u"(", u"x", u")"}},
      {u" (x)", {u"(", u"x", u")"}},
      {u"'a''b' -- c\r\n,", {u"'a''b'", u","}},
      {u"a;b", {u"a", u"b"}},  // the terminator is passed over
  };
  for (const Case& c : cases) {
    int32_t position = 1;
    std::vector<KString> tokens;
    for (KString token = ReadSQLWordQuoted(c.sql, position); !token.empty();
         token = ReadSQLWordQuoted(c.sql, position))
      tokens.push_back(token);
    EXPECT_EQ(tokens, c.tokens) << ToUtf8(c.sql);
  }
}

// One word is not always enough to tell the kind: DELETE FROM and DELETE FILE, or the SET forms,
// part at the second word, and CREATE TEXT FILTER and CREATE TEXT INDEX at the third.
TEST(SQLStatementClassifier, EveryStatementKind) {
  const std::pair<const char16_t*, TKDBSQLStatementType> cases[] = {
      {u"SELECT 1", stSelect},
      {u"insert into t values (1)", stInsert},
      {u"UPDATE t SET a=1", stUpdate},
      {u"DELETE FROM t", stDelete},
      {u"CREATE DATABASE d PATH 'x'", stCreateDatabase},
      {u"CREATE USER u", stCreateUser},
      {u"CREATE ROLE r", stCreateRole},
      {u"CREATE JOB j", stCreateJob},
      {u"CREATE STORE s", stCreateStore},
      {u"CREATE MODULE m", stCreateModule},
      {u"CREATE TEXT FILTER f", stCreateTextFilter},
      {u"CREATE WORD GENERATOR g", stCreateWordGenerator},
      {u"CREATE MIGRATOR m", stCreateMigrator},
      {u"CREATE TABLE t (a INT)", stCreateTable},
      {u"CREATE VIEW v AS SELECT 1", stCreateView},
      {u"CREATE INDEX i ON t (a)", stCreateIndex},
      {u"CREATE TRIGGER tr", stCreateTrigger},
      {u"CREATE TEXT INDEX i", stCreateTextIndex},
      {u"CREATE FUNCTION f()", stCreateFunction},
      {u"CREATE PROCEDURE p()", stCreateProcedure},
      {u"DROP DATABASE d", stDropDatabase},
      {u"DROP USER u", stDropUser},
      {u"DROP ROLE r", stDropRole},
      {u"DROP JOB j", stDropJob},
      {u"DROP STORE s", stDropStore},
      {u"DROP MODULE m", stDropModule},
      {u"DROP TEXT FILTER f", stDropTextFilter},
      {u"DROP WORD GENERATOR g", stDropWordGenerator},
      {u"DROP MIGRATOR m", stDropMigrator},
      {u"DROP TABLE t", stDropTable},
      {u"DROP VIEW v", stDropView},
      {u"DROP INDEX i", stDropIndex},
      {u"DROP TRIGGER tr", stDropTrigger},
      {u"DROP FUNCTION f", stDropFunction},
      {u"DROP PROCEDURE p", stDropProcedure},
      {u"ALTER DATABASE d", stAlterDatabase},
      {u"ALTER USER u", stAlterUser},
      {u"ALTER ROLE r", stAlterRole},
      {u"ALTER JOB j", stAlterJob},
      {u"ALTER STORE s", stAlterStore},
      {u"ALTER MODULE m", stAlterModule},
      {u"ALTER TEXT FILTER f", stAlterTextFilter},
      {u"ALTER WORD GENERATOR g", stAlterWordGenerator},
      {u"ALTER MIGRATOR m", stAlterMigrator},
      {u"ALTER TABLE t", stAlterTable},
      {u"ALTER VIEW v", stAlterView},
      {u"ALTER INDEX i", stAlterIndex},
      {u"ALTER TRIGGER tr", stAlterTrigger},
      {u"ALTER FUNCTION f", stAlterFunction},
      {u"ALTER PROCEDURE p", stAlterProcedure},
      {u"RENAME DATABASE a TO b", stRenameDatabase},
      {u"RENAME USER a TO b", stRenameUser},
      {u"RENAME ROLE a TO b", stRenameRole},
      {u"RENAME JOB a TO b", stRenameJob},
      {u"RENAME STORE a TO b", stRenameStore},
      {u"RENAME MODULE a TO b", stRenameModule},
      {u"RENAME TEXT FILTER a TO b", stRenameTextFilter},
      {u"RENAME WORD GENERATOR a TO b", stRenameWordGenerator},
      {u"RENAME MIGRATOR a TO b", stRenameMigrator},
      {u"RENAME TABLE a TO b", stRenameTable},
      {u"RENAME VIEW a TO b", stRenameView},
      {u"RENAME INDEX a TO b", stRenameIndex},
      {u"RENAME TRIGGER a TO b", stRenameTrigger},
      {u"RENAME FUNCTION a TO b", stRenameFunction},
      {u"RENAME PROCEDURE a TO b", stRenameProcedure},
      {u"GRANT SELECT ON t TO u", stGrant},
      {u"REVOKE SELECT ON t FROM u", stRevoke},
      {u"REPAIR TABLE t", stRepairTable},
      {u"VERIFY TABLE t", stVerifyTable},
      {u"OPTIMIZE TABLE t", stOptimizeTable},
      {u"EMPTY TABLE t", stEmptyTable},
      {u"EXPORT TABLE t TO 'f'", stExportTable},
      {u"IMPORT TABLE t FROM 'f'", stImportTable},
      {u"SET BACKUPS STORE TO s", stSetBackupsStore},
      {u"BACKUP DATABASE d", stBackupDatabase},
      {u"RESTORE DATABASE d", stRestoreDatabase},
      {u"SET UPDATES STORE TO s", stSetUpdatesStore},
      {u"SAVE UPDATES FOR DATABASE d", stSaveDatabaseUpdates},
      {u"LOAD UPDATES FOR DATABASE d", stLoadDatabaseUpdates},
      {u"PUBLISH DATABASE d", stPublishDatabase},
      {u"UNPUBLISH DATABASE d", stUnpublishDatabase},
      {u"SET MIGRATOR m", stSetMigrator},
      {u"MIGRATE DATABASE d", stMigrateDatabase},
      {u"DISCONNECT SERVER SESSION 1", stDisconnectServerSession},
      {u"REMOVE SERVER SESSION 1", stRemoveServerSession},
      {u"SET FILES STORE TO s", stSetFilesStore},
      {u"COPY FILE a TO b", stCopyFile},
      {u"RENAME FILE a TO b", stRenameFile},
      {u"DELETE FILE x", stDeleteFile},
      {u"SET INFORMATION COLLATE 'ANSI'", stSetInformationCollate},
      {u"COMPARE DATABASE a WITH b", stCompareDatabase},
      {u"ENABLE JOB j", stEnableJob},
      {u"ENABLE JOBS", stEnableJobs},
      {u"ENABLE TRIGGER tr", stEnableTrigger},
      {u"ENABLE TRIGGERS", stEnableTiggers},
      {u"ENABLE DEFAULTS", stEnableDefaults},
      {u"ENABLE GENERATED", stEnableGenerated},
      {u"DISABLE JOB j", stDisableJob},
      {u"DISABLE JOBS", stDisableJobs},
      {u"DISABLE TRIGGER tr", stDisableTrigger},
      {u"DISABLE TRIGGERS", stDisableTriggers},
      {u"DISABLE DEFAULTS", stDisableDefaults},
      {u"DISABLE GENERATED", stDisableGenerated},
      {u"SET STATEMENT CACHE TO 10", stSetStatementCache},
      {u"SET PROCEDURE CACHE TO 10", stSetProcedureCache},
  };
  // Holds the numeric values of the kinds in the table, so that the loop below can look for gaps.
  std::set<int32_t> seen;
  for (const auto& [sql, kind] : cases) {
    EXPECT_EQ(GetSQLStatementType(sql), kind) << ToUtf8(sql);
    seen.insert(kind);
  }
  // Every kind but the two that no text yields (and stUnknown) is reachable.
  for (int32_t kind = stSelect; kind <= stSetProcedureCache; ++kind) {
    // The next test has rows for both texts and expects stUnknown for them.
    if (kind == stEnableStatementLogging || kind == stDisableStatementLogging) continue;
    EXPECT_TRUE(seen.count(kind)) << "no case for kind " << kind;
  }
}

// Keywords are compared as whole words and in either case, so SELECTED is not SELECT. Comments,
// quoted text and an opening parenthesis before the first keyword are passed over, as is TEMPORARY
// between CREATE and TABLE. A keyword that needs a second or third word gives stUnknown when that
// word is absent or unfamiliar, whereas DELETE alone is already stDelete.
TEST(SQLStatementClassifier, WordsAnywhereCaseAndUnknownTexts) {
  const std::pair<const char16_t*, TKDBSQLStatementType> cases[] = {
      {u"create temporary table x (a int)", stCreateTable},
      {u"/* x */ select 1", stSelect},
      {u"-- note\r\n  (SELECT 1)", stSelect},
      {u"'text' \"name\" Delete From t", stDelete},
      {u"DELETE", stDelete},
      {u"", stUnknown},
      {u"  -- only a comment", stUnknown},
      {u"ENABLE STATEMENT LOGGING", stUnknown},
      {u"DISABLE STATEMENT LOGGING", stUnknown},
      {u"SCRIPT() BEGIN END", stUnknown},
      {u"CALL p()", stUnknown},
      {u"CREATE TEXT t", stUnknown},
      {u"CREATE", stUnknown},
      {u"CREATE SEQUENCE s", stUnknown},
      {u"DROP", stUnknown},
      {u"REPAIR INDEX i", stUnknown},
      {u"DISCONNECT SERVER x", stUnknown},
      {u"REMOVE SESSION", stUnknown},
      {u"SET x = 1", stUnknown},
      {u"SELECTED", stUnknown},
      {u"EXECUTE IMMEDIATE 'x'", stUnknown},
  };
  for (const auto& [sql, kind] : cases) EXPECT_EQ(GetSQLStatementType(sql), kind) << ToUtf8(sql);
}
