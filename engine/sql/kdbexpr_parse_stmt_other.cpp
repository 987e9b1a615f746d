// The statements that are neither definitions nor data manipulation: backup, restore and
// comparison of databases, migration, table maintenance, import and export, server sessions,
// publishing and the saving and loading of updates, and copying files between stores. Their
// options land in fixed slots, nil when absent; table lists after TABLES carry the statement's
// database name preset in each table token.
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

// Only the first word is optional. When it is not the current token, nothing is consumed and nil
// comes back, which callers pass straight to AddArgument so that the slot stays in place. Once it
// matches, the remaining words are mandatory: STRUCTURE must be followed by ONLY. Words must hold
// at least one entry, because its first element is read unconditionally.
TKDBTokenPtr TKDBExprParser::ParseFlagClause(std::initializer_list<KStringView> Words) {
  if (!IsKeyword(*Words.begin())) return nullptr;
  TKDBTokenPtr clause = NewClause();
  NextToken();
  for (auto word = Words.begin() + 1; word != Words.end(); ++word) ExpectKeyword(*word);
  return clause;
}

// Follows the same protocol as ParseFlagClause, but answers a constant instead of an empty clause:
// a boolean one, or with Boolean false an untyped constant with the text TRUE. Consumers of a slot
// therefore need to know which of the two functions filled it, as the node kinds differ.
TKDBTokenPtr TKDBExprParser::ParseFlagConstant(std::initializer_list<KStringView> Words, bool Boolean) {
  if (!IsKeyword(*Words.begin())) return nullptr;
  TKDBTokenPtr flag = Boolean ? NewBooleanConstant(true) : NewConstant(ttCONST, DataTypeNone, u"TRUE");
  NextToken();
  for (auto word = Words.begin() + 1; word != Words.end(); ++word) ExpectKeyword(*word);
  return flag;
}

// Answers the value that follows the words, not a node for the words themselves. Nil means the
// first word was absent; after it matched, the other words and the value are required.
TKDBTokenPtr TKDBExprParser::ParseWordValue(std::initializer_list<KStringView> Words) {
  if (!SkipKeyword(*Words.begin())) return nullptr;
  for (auto word = Words.begin() + 1; word != Words.end(); ++word) ExpectKeyword(*word);
  return ParsePrimary({});
}

// Adds two slots, the name and then its store. StoreWord is the preposition before STORE, which
// varies by statement: BACKUP reads TO STORE, RESTORE reads IN STORE. The store is not optional
// here, so statements with an optional store have to parse that part themselves.
void TKDBExprParser::ParseStoredName(TKDBExprToken* Token, TKDBTokenType TokenType, KStringView Description,
                                     KStringView StoreWord) {
  AddArgument(Token, ParseObjectName(TokenType, Description));
  ExpectKeyword(StoreWord);
  ExpectKeyword(u"STORE");
  AddArgument(Token, ParseObjectName(ttSTORE, u"store name"));
}

// Nil means that no TABLES clause was given, which callers can tell apart from a list. The loop
// parses a name before it looks for a comma, so a list has at least one table and a comma must be
// followed by another name.
TKDBTokenPtr TKDBExprParser::ParseTablesList(TKDBParseOptions Options, const KString& DatabaseName) {
  if (!IsKeyword(u"TABLES")) return nullptr;
  TKDBTokenPtr tables = NewClause();
  NextToken();
  do {
    // The qualifier options are taken away because the statement has already named the database;
    // each table gets that name through DatabaseName instead.
    AddArgument(tables.get(), ParseTableObjectName(
                                  Options - poAllowSchemaQualifier - poAllowDatabaseQualifier, DatabaseName));
  } while (SkipToken(u','));
  return tables;
}

// DATABASE name as the statement's first slot; answers the name for the table lists.
static KString AddDatabaseName(TKDBExprParser& Parser, TKDBExprToken* Statement) {
  Parser.ExpectKeyword(u"DATABASE");
  TKDBTokenPtr database = Parser.ParseObjectName(ttDATABASE, u"database name");
  // The name is copied out first, since release() on the next line hands the token to the
  // statement and leaves the pointer empty.
  const KString name = database->ReadName();
  Statement->AddArgument(database.release());
  return name;
}

// Slots from 0: database, backup name, store, tables, description, compression, INCLUDE CATALOG,
// ONLY, EXCLUDE PUBLISHED UPDATES. The clauses are tried once each in this order, so the text must
// keep it too; adding a clause in the middle shifts every later slot for the code that reads them.
TKDBTokenPtr TKDBExprParser::ParseBackupStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toBACKUPDB);
  const KString database = AddDatabaseName(*this, statement.get());
  ExpectKeyword(u"AS");
  ParseStoredName(statement.get(), ttBACKUP, u"backup name", u"TO");
  TKDBTokenPtr tables = ParseTablesList(Options, database);
  // Has to be noted before the move below, which leaves the pointer empty even when a list was
  // parsed.
  const bool hasTables = tables != nullptr;
  AddArgument(statement.get(), std::move(tables));
  AddArgument(statement.get(), ParseDescriptionClause());
  AddArgument(statement.get(), ParseWordValue({u"COMPRESSION"}));
  ParseIncludeCatalog(statement.get(), hasTables, false);
  AddArgument(statement.get(), ParseFlagConstant({u"EXCLUDE", u"PUBLISHED", u"UPDATES"}, false));
  return statement;
}

// Slots from 0: database, backup name, store, tables, INCLUDE CATALOG, ONLY, RESET PUBLISHED
// TABLES. The first four match BACKUP; there are no description or compression slots, so the
// catalog flags sit two places earlier.
TKDBTokenPtr TKDBExprParser::ParseRestoreStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toRESTOREDB);
  const KString database = AddDatabaseName(*this, statement.get());
  ExpectKeyword(u"FROM");
  ParseStoredName(statement.get(), ttBACKUP, u"backup name", u"IN");
  TKDBTokenPtr tables = ParseTablesList(Options, database);
  const bool hasTables = tables != nullptr;
  AddArgument(statement.get(), std::move(tables));
  ParseIncludeCatalog(statement.get(), hasTables, true);
  return statement;
}

// Parses first and adds afterwards, so the slots appear in the same order whichever clauses were
// present. ONLY and RESET are looked for only after INCLUDE CATALOG; without it they stay unread.
// WithReset decides whether there are two slots or three, and BACKUP relies on two because its
// EXCLUDE flag comes directly after them.
void TKDBExprParser::ParseIncludeCatalog(TKDBExprToken* Statement, bool HasTables, bool WithReset) {
  TKDBTokenPtr include = ParseFlagConstant({u"INCLUDE", u"CATALOG"}, false);
  TKDBTokenPtr only;
  TKDBTokenPtr reset;
  if (include != nullptr) {
    // The conflict with TABLES is checked here because only this point knows both facts: the list
    // was parsed earlier by the caller and passed on as HasTables.
    if (IsKeyword(u"ONLY")) {
      if (HasTables)
        ErrorInvalidExpression(
            u"the ONLY clause can only be specified when the TABLES clause is not specified");
      only = ParseFlagConstant({u"ONLY"}, false);
    }
    if (WithReset) reset = ParseFlagConstant({u"RESET", u"PUBLISHED", u"TABLES"}, false);
  }
  AddArgument(Statement, std::move(include));
  AddArgument(Statement, std::move(only));
  if (WithReset) AddArgument(Statement, std::move(reset));
}

// Reads DATABASE a TO b: the keyword stands before the first name only. The name answered by
// AddDatabaseName is dropped, as no table list follows that would need it.
TKDBTokenPtr TKDBExprParser::ParseCompareStatement(TKDBParseOptions Options) {
  (void)Options;
  TKDBTokenPtr statement = NewStatement(toCOMPAREDB);
  AddDatabaseName(*this, statement.get());
  ExpectKeyword(u"TO");
  AddArgument(statement.get(), ParseObjectName(ttDATABASE, u"database name"));
  AddArgument(statement.get(), ParseWordValue({u"STATEMENT", u"TERM", u"CHAR"}));
  return statement;
}

// Slots from 0: migrator, parameter assignments, data flag, starting table. The assignments slot
// is never nil; without USING it holds a clause with no arguments.
TKDBTokenPtr TKDBExprParser::ParseMigrateStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toMIGRATEDB);
  ExpectKeyword(u"DATABASE");
  ExpectKeyword(u"FROM");
  AddArgument(statement.get(), ParseObjectName(ttMIGRATOR, u"migrator name"));
  TKDBTokenPtr assignments = NewClause();
  if (SkipKeyword(u"USING")) {
    do {
      // Each assignment is a clause with the parameter name on its left and the value on its
      // right, not an argument pair.
      TKDBTokenPtr assignment = NewClause();
      assignment->WriteLeftToken(ParseObjectName(ttPARAM, u"parameter name").release());
      ExpectToken(u'=');
      assignment->WriteRightToken(ParsePrimary({}).release());
      AddArgument(assignments.get(), std::move(assignment));
    } while (SkipToken(u','));
  }
  AddArgument(statement.get(), std::move(assignments));
  // Stays nil both for WITH NO DATA and when WITH is absent; only WITH DATA fills it.
  TKDBTokenPtr data;
  if (SkipKeyword(u"WITH")) {
    if (SkipKeyword(u"NO")) {
      ExpectKeyword(u"DATA");
    } else {
      // ParseFlagClause answers nil for any other word, so without this check a wrong word after
      // WITH would pass as if no data had been asked for. The check must leave DATA unconsumed for
      // the call below.
      CheckKeyword(u"DATA");
      data = ParseFlagClause({u"DATA"});
    }
  }
  AddArgument(statement.get(), std::move(data));
  if (SkipKeyword(u"START")) {
    ExpectKeyword(u"AT");
    ExpectKeyword(u"TABLE");
    AddArgument(statement.get(), ParseTableObjectName(Options - poAllowSchemaQualifier));
  } else {
    AddNil(statement.get());
  }
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseRepairStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toREPAIRTABLE);
  ExpectKeyword(u"TABLE");
  AddArgument(statement.get(), ParseTableObjectName(Options - poAllowSchemaQualifier));
  // The two flags are independent and may both be given, but STRUCTURE ONLY has to come before
  // STATISTICS.
  AddArgument(statement.get(), ParseFlagClause({u"STRUCTURE", u"ONLY"}));
  AddArgument(statement.get(), ParseFlagClause({u"STATISTICS"}));
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseVerifyStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toVERIFYTABLE);
  ExpectKeyword(u"TABLE");
  AddArgument(statement.get(), ParseTableObjectName(Options - poAllowSchemaQualifier));
  AddArgument(statement.get(), ParseFlagClause({u"STRUCTURE", u"ONLY"}));
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseOptimizeStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toOPTIMIZETABLE);
  ExpectKeyword(u"TABLE");
  AddArgument(statement.get(), ParseTableObjectName(Options - poAllowSchemaQualifier));
  if (SkipKeyword(u"USING"))
    AddArgument(statement.get(), ParseObjectName(ttINDEX, u"index name"));
  else
    AddNil(statement.get());
  AddArgument(statement.get(), ParseNoBackupFiles());
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseImportStatement(TKDBParseOptions Options) {
  return ParseImportOrExport(Options, true);
}

TKDBTokenPtr TKDBExprParser::ParseExportStatement(TKDBParseOptions Options) {
  return ParseImportOrExport(Options, false);
}

// One grammar serves both directions, so the slots line up: table, file, store, columns, encoding,
// delimiter, quote, then whatever ParseCastFormats adds, the headers flag and the row limit. The
// format takes no slot; it is kept in the statement's token ID.
TKDBTokenPtr TKDBExprParser::ParseImportOrExport(TKDBParseOptions Options, bool Importing) {
  TKDBTokenPtr statement = NewStatement(Importing ? toIMPORTTABLE : toEXPORTTABLE);
  ExpectKeyword(u"TABLE");
  AddArgument(statement.get(), ParseTableObjectName(Options));
  ExpectKeyword(Importing ? u"FROM" : u"TO");
  ParseStoredName(statement.get(), ttFILE, u"file name", u"IN");
  AddArgument(statement.get(), ParseColumnNameList({}));
  bool xml = false;
  if (SkipKeyword(u"FORMAT")) {
    if (SkipKeyword(u"XML"))
      xml = true;
    else if (!SkipKeyword(u"DELIMITED"))
      ErrorExpected(u"DELIMITED, XML");
  }
  // DELIMITED and a missing FORMAT clause both give 0, so they cannot be told apart later.
  statement->WriteTokenID(xml ? 1 : 0);
  TKDBTokenPtr encoding = NewClause();
  // The encoding clause is present even without ENCODING. Its token ID is -1 for AUTO or no
  // clause, 0 for ANSI and 1 for UNICODE.
  encoding->WriteTokenID(-1);
  if (SkipKeyword(u"ENCODING")) {
    if (SkipKeyword(u"ANSI"))
      encoding->WriteTokenID(0);
    else if (SkipKeyword(u"UNICODE"))
      encoding->WriteTokenID(1);
    else if (!SkipKeyword(u"AUTO"))
      ErrorExpected(u"AUTO, ANSI, UNICODE");
  }
  AddArgument(statement.get(), std::move(encoding));
  // XML files have no delimiter.
  AddArgument(statement.get(), xml ? nullptr : ParseWordValue({u"DELIMITER", u"CHAR"}));
  AddArgument(statement.get(), ParseWordValue({u"QUOTE", u"CHAR"}));
  ParseCastFormats(statement.get());
  // Importing reads USE HEADERS and exporting INCLUDE HEADERS, yet both fill the same slot. The
  // list types are spelled out because a bare braced list cannot be an operand of the conditional
  // operator.
  AddArgument(statement.get(),
              ParseFlagClause(Importing ? std::initializer_list<KStringView>{u"USE", u"HEADERS"}
                                        : std::initializer_list<KStringView>{u"INCLUDE", u"HEADERS"}));
  if (SkipKeyword(u"MAX")) {
    ExpectKeyword(u"ROWS");
    AddArgument(statement.get(), ParseSigned({}));
  } else {
    AddNil(statement.get());
  }
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseDisconnectStatement(TKDBParseOptions Options) {
  (void)Options;
  return ParseServerSessionStatement(toDISCONNECTSESSION);
}

TKDBTokenPtr TKDBExprParser::ParseRemoveStatement(TKDBParseOptions Options) {
  (void)Options;
  return ParseServerSessionStatement(toREMOVESESSION);
}

// DISCONNECT or REMOVE SERVER SESSION session: accepted as text, though an engine of local
// sessions has no server sessions to act on.
TKDBTokenPtr TKDBExprParser::ParseServerSessionStatement(TKDBTokenOperator Operator) {
  TKDBTokenPtr statement = NewStatement(Operator);
  ExpectKeyword(u"SERVER");
  ExpectKeyword(u"SESSION");
  AddArgument(statement.get(), ParsePrimary({}));
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParsePublishStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toPUBLISH);
  const KString database = AddDatabaseName(*this, statement.get());
  AddArgument(statement.get(), ParseTablesList(Options, database));
  // Nil when BY is absent. BY ROW sets the token ID to 1, while BY COLUMN leaves the new clause's
  // ID untouched.
  if (IsKeyword(u"BY")) {
    TKDBTokenPtr by = NewClause();
    NextToken();
    if (SkipKeyword(u"ROW"))
      by->WriteTokenID(1);
    else if (!SkipKeyword(u"COLUMN"))
      ErrorExpected(u"COLUMN, ROW");
    AddArgument(statement.get(), std::move(by));
  } else {
    AddNil(statement.get());
  }
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseUnpublishStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toUNPUBLISH);
  const KString database = AddDatabaseName(*this, statement.get());
  AddArgument(statement.get(), ParseTablesList(Options, database));
  return statement;
}

// The first six slots have the same layout as in BACKUP, with the updates name in place of the
// backup name; IF NOT EMPTY takes the seventh.
TKDBTokenPtr TKDBExprParser::ParseSaveUpdatesStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toSAVEDBUPDATES);
  ExpectKeyword(u"UPDATES");
  ExpectKeyword(u"FOR");
  const KString database = AddDatabaseName(*this, statement.get());
  ExpectKeyword(u"AS");
  ParseStoredName(statement.get(), ttUPDATES, u"updates name", u"TO");
  AddArgument(statement.get(), ParseTablesList(Options, database));
  AddArgument(statement.get(), ParseDescriptionClause());
  AddArgument(statement.get(), ParseWordValue({u"COMPRESSION"}));
  AddArgument(statement.get(), ParseFlagClause({u"IF", u"NOT", u"EMPTY"}));
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseLoadUpdatesStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toLOADDBUPDATES);
  ExpectKeyword(u"UPDATES");
  ExpectKeyword(u"FOR");
  const KString database = AddDatabaseName(*this, statement.get());
  ExpectKeyword(u"FROM");
  ParseStoredName(statement.get(), ttUPDATES, u"updates name", u"IN");
  AddArgument(statement.get(), ParseTablesList(Options, database));
  AddArgument(statement.get(), ParseFlagClause({u"MERGE", u"DUPLICATE", u"INSERTS"}));
  TKDBTokenPtr ignoreMissing = ParseFlagClause({u"IGNORE", u"MISSING", u"UPDATES"});
  TKDBTokenPtr insertMissing;
  // IGNORE and INSERT MISSING UPDATES exclude each other: the second is tried only when the first
  // is absent. Both slots are added regardless, so at most one is filled and DISABLE TRIGGERS
  // keeps its place at index 7.
  if (ignoreMissing == nullptr) insertMissing = ParseFlagClause({u"INSERT", u"MISSING", u"UPDATES"});
  AddArgument(statement.get(), std::move(ignoreMissing));
  AddArgument(statement.get(), std::move(insertMissing));
  AddArgument(statement.get(), ParseFlagClause({u"DISABLE", u"TRIGGERS"}));
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseCopyFileStatement(TKDBParseOptions Options) {
  (void)Options;
  TKDBTokenPtr statement = NewStatement(toCOPYFILE);
  ExpectKeyword(u"FILE");
  ParseStoredName(statement.get(), ttFILE, u"file name", u"IN");
  ExpectKeyword(u"TO");
  AddArgument(statement.get(), ParseObjectName(ttFILE, u"file name"));
  // The target store is optional, unlike the source store that ParseStoredName demands. Nil in the
  // fourth slot records that none was named; no default is filled in here.
  if (SkipKeyword(u"IN")) {
    ExpectKeyword(u"STORE");
    AddArgument(statement.get(), ParseObjectName(ttSTORE, u"store name"));
  } else {
    AddNil(statement.get());
  }
  return statement;
}

}  // namespace kdb
