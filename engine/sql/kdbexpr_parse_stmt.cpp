// Statement dispatch: ParseStatement chooses the parser by the statement's first word through
// the statement table, then requires the terminator (or reads an optional one) and the end of
// the text. Also the data-manipulation statements, EMPTY TABLE, GRANT and REVOKE. INSERT,
// UPDATE and DELETE carry their target as a query-shaped body so that the query machinery
// resolves the table and its columns.
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// Serves only as the text of the error for an unknown statement. The choice itself is made from
// the table that BindStatementParsers fills, so binding a new parser does not extend this list.
constexpr KStringView StatementWords =
    u"SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, GRANT, REVOKE, BACKUP, RESTORE, COMPARE, "
    u"SET BACKUPS, MIGRATE, REPAIR, VERIFY, OPTIMIZE, IMPORT, EXPORT, DISCONNECT, REMOVE, PUBLISH, "
    u"UNPUBLISH, SAVE, LOAD, SET UPDATES, COPY FILE, RENAME FILE, DELETE FILE";

}  // namespace

// Ties each statement operator to the method that reads it. One binding can cover several forms:
// DELETE FILE arrives at ParseDeleteStatement, and both kinds of GRANT at ParseGrantStatement; the
// operator of the token is then changed to fit the form found.
void TKDBExprParser::BindStatementParsers() {
  BindStatement(toALTER, &TKDBExprParser::ParseAlterStatement);
  BindStatement(toBACKUPDB, &TKDBExprParser::ParseBackupStatement);
  BindStatement(toCOMPAREDB, &TKDBExprParser::ParseCompareStatement);
  BindStatement(toCOPYFILE, &TKDBExprParser::ParseCopyFileStatement);
  BindStatement(toCREATE, &TKDBExprParser::ParseCreateStatement);
  BindStatement(toDELETE, &TKDBExprParser::ParseDeleteStatement);
  BindStatement(toDISABLE, &TKDBExprParser::ParseDisableStatement);
  BindStatement(toDISCONNECTSESSION, &TKDBExprParser::ParseDisconnectStatement);
  BindStatement(toDROP, &TKDBExprParser::ParseDropStatement);
  BindStatement(toEMPTYTABLE, &TKDBExprParser::ParseEmptyStatement);
  BindStatement(toENABLE, &TKDBExprParser::ParseEnableStatement);
  BindStatement(toEXPORTTABLE, &TKDBExprParser::ParseExportStatement);
  BindStatement(toGRANT, &TKDBExprParser::ParseGrantStatement);
  BindStatement(toIMPORTTABLE, &TKDBExprParser::ParseImportStatement);
  BindStatement(toINSERT, &TKDBExprParser::ParseInsertStatement);
  BindStatement(toLOADDBUPDATES, &TKDBExprParser::ParseLoadUpdatesStatement);
  BindStatement(toMIGRATEDB, &TKDBExprParser::ParseMigrateStatement);
  BindStatement(toOPTIMIZETABLE, &TKDBExprParser::ParseOptimizeStatement);
  BindStatement(toPUBLISH, &TKDBExprParser::ParsePublishStatement);
  BindStatement(toREMOVESESSION, &TKDBExprParser::ParseRemoveStatement);
  BindStatement(toRENAME, &TKDBExprParser::ParseRenameStatement);
  BindStatement(toREPAIRTABLE, &TKDBExprParser::ParseRepairStatement);
  BindStatement(toRESET, &TKDBExprParser::ParseResetStatement);
  BindStatement(toRESTOREDB, &TKDBExprParser::ParseRestoreStatement);
  BindStatement(toREVOKE, &TKDBExprParser::ParseRevokeStatement);
  BindStatement(toSAVEDBUPDATES, &TKDBExprParser::ParseSaveUpdatesStatement);
  BindStatement(toSELECT, &TKDBExprParser::ParseSelectStatement);
  BindStatement(toSETDYN, &TKDBExprParser::ParseSetStatement);
  BindStatement(toUNPUBLISH, &TKDBExprParser::ParseUnpublishStatement);
  BindStatement(toUPDATE, &TKDBExprParser::ParseUpdateStatement);
  BindStatement(toVERIFYTABLE, &TKDBExprParser::ParseVerifyStatement);
}

// Accepts exactly one statement. A null from DispatchStatement means that no parser took the first
// word. Text left after the terminator is an error too, so a second statement in the same text is
// refused.
TKDBTokenPtr TKDBExprParser::ParseStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = DispatchStatement(Options);
  if (statement == nullptr) ErrorExpected(StatementWords);
  if (Options.Contains(poRequireLineTerm))
    ExpectToken(GetLineTerm());
  else
    SkipToken(GetLineTerm());
  if (!AtEnd()) ErrorExpected(u"end of expression");
  return statement;
}

// Consumes the statement's first word, so a parser goes on at the word after it and must not skip
// it again. The operator given here may be provisional: DELETE, GRANT and REVOKE can overwrite it
// once more words are known.
TKDBTokenPtr TKDBExprParser::NewStatement(TKDBTokenOperator Operator, int32_t ObjectKind) {
  TKDBTokenPtr statement = NewToken(ttDYNSTATEMENT, Operator);
  statement->WriteTokenID(ObjectKind);
  NextToken();
  return statement;
}

// Returns the bare ttQUERY with no ttDYNSTATEMENT around it, and does not call NewStatement
// because ParseQuery checks and skips SELECT itself.
TKDBTokenPtr TKDBExprParser::ParseSelectStatement(TKDBParseOptions Options) {
  if (!Options.Contains(poAllowQueries)) ErrorInvalidExpression(u"query expression not allowed");
  return ParseQuery(Options);
}

// Supplies the two clauses that ParseQuery also puts first, so that what the caller appends next
// falls on QuerySelectSlot.
TKDBTokenPtr TKDBExprParser::NewStatementBody() {
  TKDBTokenPtr body = NewToken(ttQUERY);
  AddArgument(body.get(), NewClause());
  AddArgument(body.get(), NewClause());
  return body;
}

// Builds a FROM clause with one table in the shape ParseFromList gives a source: nil where a
// derived query would be, then two clauses. The shape has to match even though no join is read
// here, because the body is meant to be handled like a query.
TKDBTokenPtr TKDBExprParser::ParseTargetFrom(TKDBParseOptions Options, bool WithCorrelation) {
  TKDBTokenPtr from = NewClause();
  TKDBTokenPtr table = ParseTableName(Options);
  if (WithCorrelation) ParseCorrelationName(table.get(), false);
  AddNil(table.get());
  AddArgument(table.get(), NewClause());
  AddArgument(table.get(), NewClause());
  AddArgument(from.get(), std::move(table));
  return from;
}

// Gives null without moving on when there is no WHERE; the caller stores that null in the WHERE
// slot.
TKDBTokenPtr TKDBExprParser::ParseWhereClause(TKDBParseOptions Options) {
  if (!IsKeyword(u"WHERE")) return nullptr;
  TKDBTokenPtr where = NewClause();
  NextToken();
  AddArgument(where.get(), ParseWhereCondition(Options));
  return where;
}

// Reading order and slot order differ: the table comes first in the text but FROM is the last slot
// filled, so the parts are held in locals and appended at the end. The body stops at FROM and has
// no WHERE slot, unlike the bodies of UPDATE and DELETE.
TKDBTokenPtr TKDBExprParser::ParseInsertStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toINSERT);
  ExpectKeyword(u"INTO");
  TKDBTokenPtr body = NewStatementBody();
  TKDBTokenPtr from = ParseTargetFrom(Options, false);
  TKDBTokenPtr columns = NewClause();
  // Without a column list the clause is still stored, with no arguments, so a missing list shows
  // as a clause without content and not as nil.
  if (SkipToken(u'(')) {
    do {
      if (!IsIdentifierToken()) ErrorExpected(u"column name");
      AddArgument(columns.get(), ParseColumnRef({poAllowTableQualifier}));
    } while (SkipToken(u','));
    ExpectToken(u')');
  }
  TKDBTokenPtr rows = NewClause();
  TKDBTokenPtr query;
  if (SkipKeyword(u"VALUES")) {
    // Each pass adds one row: VALUES (1, 2), (3, 4) gives two arguments in rows. The query stays
    // null in this form, while in the query forms rows has no arguments.
    do {
      AddArgument(rows.get(),
                  ParsePrimary(Options + poAllowRowValues + poForceRowValues + poAllowParameters));
    } while (SkipToken(u','));
  } else if (IsKeyword(u"SELECT")) {
    query = ParseQuery(Options - poAllowInto);
  } else if (SkipToken(u'(')) {
    query = ParseQuery(Options - poAllowInto);
    query->WriteParentheses(true);
    ExpectToken(u')');
  } else {
    ErrorExpected(u"VALUES, SELECT");
  }
  AddArgument(body.get(), std::move(columns));
  AddArgument(body.get(), std::move(rows));
  AddArgument(body.get(), std::move(query));
  AddNil(body.get());
  AddArgument(body.get(), std::move(from));
  AddArgument(statement.get(), std::move(body));
  return statement;
}

// Targets and values are two parallel lists matched by index: SET x = 1, y = 2 stores x and y in
// the select slot and 1 and 2 in the values slot. Both grow by one in each pass, which keeps them
// the same length.
TKDBTokenPtr TKDBExprParser::ParseUpdateStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toUPDATE);
  TKDBTokenPtr body = NewStatementBody();
  TKDBTokenPtr from = ParseTargetFrom(Options, true);
  ExpectKeyword(u"SET");
  TKDBTokenPtr targets = NewClause();
  TKDBTokenPtr values = NewClause();
  do {
    // The target is read by ParsePrimary and not by ParseOr, as a full expression would take the
    // equals sign for a comparison and leave nothing for ExpectToken.
    AddArgument(targets.get(), ParsePrimary({poAllowRowValues, poAllowTableQualifier}));
    ExpectToken(u'=');
    AddArgument(values.get(), ParseOr(Options + poAllowRowValues + poAllowParameters));
  } while (SkipToken(u','));
  AddArgument(body.get(), std::move(targets));
  AddArgument(body.get(), std::move(values));
  // Two nils, where INSERT has its source query and SELECT its INTO, keep FROM on its slot.
  AddNil(body.get());
  AddNil(body.get());
  AddArgument(body.get(), std::move(from));
  AddArgument(body.get(), ParseWhereClause(Options));
  AddArgument(statement.get(), std::move(body));
  return statement;
}

// The word after DELETE decides: FILE turns the token into toDELETEFILE, which gets no query body,
// and anything else must be FROM.
TKDBTokenPtr TKDBExprParser::ParseDeleteStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toDELETE);
  if (SkipKeyword(u"FILE")) {
    statement->WriteTokenOperator(toDELETEFILE);
    ParseStoredName(statement.get(), ttFILE, u"file name", u"FROM");
    return statement;
  }
  if (!SkipKeyword(u"FROM")) ErrorExpected(u"FROM, FILE");
  TKDBTokenPtr body = NewStatementBody();
  TKDBTokenPtr from = ParseTargetFrom(Options, true);
  // A deletion has no columns, values or source query, so the slots before FROM are all nil.
  for (int32_t slot = QuerySelectSlot; slot < QueryFromSlot; ++slot) AddNil(body.get());
  AddArgument(body.get(), std::move(from));
  AddArgument(body.get(), ParseWhereClause(Options));
  AddArgument(statement.get(), std::move(body));
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseEmptyStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toEMPTYTABLE);
  ExpectKeyword(u"TABLE");
  AddArgument(statement.get(), ParseTableObjectName(Options - poAllowSchemaQualifier));
  AddArgument(statement.get(), ParseFlagClause({u"IGNORE", u"CONSTRAINTS"}));
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseGrantStatement(TKDBParseOptions Options) {
  return ParseGrantOrRevoke(Options, true);
}

TKDBTokenPtr TKDBExprParser::ParseRevokeStatement(TKDBParseOptions Options) {
  return ParseGrantOrRevoke(Options, false);
}

// The first word picks the form. GRANT SELECT ON TABLE Orders TO Clerks is about privileges and
// yields three arguments: privileges, object and grantees. GRANT Clerks TO Operator1 is about
// roles and yields two: roles and users. The operator tells a reader of the tree which layout
// applies.
TKDBTokenPtr TKDBExprParser::ParseGrantOrRevoke(TKDBParseOptions Options, bool Granting) {
  TKDBTokenPtr statement = NewStatement(Granting ? toGRANT : toREVOKE);
  const KStringView towards = Granting ? u"TO" : u"FROM";
  const auto nameList = [this](TKDBTokenType TokenType, KStringView Description) {
    TKDBTokenPtr names = NewClause();
    do {
      AddArgument(names.get(), ParseObjectName(TokenType, Description));
    } while (SkipToken(u','));
    return names;
  };
  if (!IsAnyKeyword({u"ALL", u"SELECT", u"INSERT", u"UPDATE", u"DELETE", u"CREATE", u"ALTER", u"DROP",
                     u"MAINTAIN", u"BACKUP", u"RESTORE", u"EXECUTE"})) {
    statement->WriteTokenOperator(Granting ? toGRANTROLES : toREVOKEROLES);
    AddArgument(statement.get(), nameList(ttROLE, u"role name"));
    ExpectKeyword(towards);
    AddArgument(statement.get(), nameList(ttUSER, u"user name"));
    return statement;
  }
  statement->WriteTokenOperator(Granting ? toGRANTPRIVILEGES : toREVOKEPRIVILEGES);
  TKDBTokenPtr privileges = NewClause();
  // ALL PRIVILEGES stands alone: no comma is looked for after it, so it cannot be mixed with named
  // privileges. It is stored as a ttPRIVILEGE token named ALL.
  if (IsKeyword(u"ALL")) {
    TKDBTokenPtr all = NewToken(ttPRIVILEGE);
    all->WriteName(u"ALL");
    NextToken();
    ExpectKeyword(u"PRIVILEGES");
    AddArgument(privileges.get(), std::move(all));
  } else {
    do {
      AddArgument(privileges.get(), ParsePrivilege());
    } while (SkipToken(u','));
  }
  AddArgument(statement.get(), std::move(privileges));
  ExpectKeyword(u"ON");
  if (SkipKeyword(u"DATABASE"))
    AddArgument(statement.get(), ParseObjectName(ttDATABASE, u"database name"));
  else if (SkipKeyword(u"STORE"))
    AddArgument(statement.get(), ParseObjectName(ttSTORE, u"store name"));
  else if (SkipKeyword(u"TABLE"))
    AddArgument(statement.get(), ParseTableObjectName(Options - poAllowSchemaQualifier));
  else if (SkipKeyword(u"VIEW"))
    AddArgument(statement.get(), ParseObjectName(ttVIEW, u"view name"));
  else if (SkipKeyword(u"PROCEDURE"))
    AddArgument(statement.get(), ParseObjectName(ttPROCEDURE, u"procedure name"));
  else if (SkipKeyword(u"FUNCTION"))
    AddArgument(statement.get(), ParseObjectName(ttFUNCTION, u"function name"));
  else
    ErrorExpected(u"DATABASE, STORE, TABLE, VIEW, PROCEDURE, FUNCTION");
  ExpectKeyword(towards);
  // The syntax does not say whether such a name is a user or a role, hence ttAUTHORIZATION instead
  // of the ttUSER of the role form.
  AddArgument(statement.get(), nameList(ttAUTHORIZATION, u"user or role name"));
  return statement;
}

}  // namespace kdb
