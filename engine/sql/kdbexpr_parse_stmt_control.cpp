// Procedural controls: declarations, assignments, flow of control, transactions, prepared
// statements, cursors and messages. ParseControl marks the control's line, dispatches by the
// control word through the control table and, where the options demand it, reads the
// terminator. SQL statements proper are not controls: scripts run them by EXECUTE IMMEDIATE or
// PREPARE and EXECUTE, which hand the text to ParseStatement when they run.
#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// Shared by ParseRaiseControl and ParseRetryControl, so both refuse with the same text.
constexpr KStringView ExceptionHandlingNotAllowed =
    u"exception handling statements and functions not allowed";
// Offered when dispatch finds no control and the options do not allow exception handling. It is
// error text only: what is accepted depends on the bindings made in BindControlParsers, so a new
// control needs an entry there as well as a word here.
constexpr KStringView ControlWords =
    u"BEGIN, DECLARE, SET, LOG, ABORT, IF, CASE, LOOP, REPEAT, WHILE, ITERATE, LEAVE, USE, START, COMMIT, "
    u"ROLLBACK, PREPARE, EXECUTE, UNPREPARE, OPEN, CLOSE, FETCH, INSERT, UPDATE, DELETE";
// The same words with RAISE added after DECLARE. ParseControl picks this list under
// poAllowExceptionHandling, so a word added to one list normally belongs in both.
constexpr KStringView ControlWordsWithRaise =
    u"BEGIN, DECLARE, RAISE, SET, LOG, ABORT, IF, CASE, LOOP, REPEAT, WHILE, ITERATE, LEAVE, USE, START, "
    u"COMMIT, ROLLBACK, PREPARE, EXECUTE, UNPREPARE, OPEN, CLOSE, FETCH, INSERT, UPDATE, DELETE";

}  // namespace

// The operator bound here is the one a control is dispatched by, which is not always the one its
// finished token carries. ParseSetControl may rewrite toSET to toSETCACHE, toSETLOGMSG,
// toSETSTATUSMSG or toSETPROGRESS, and ParseExecuteControl may rewrite toEXECUTE to
// toEXECUTEIMMEDIATE, so those operators have no entry of their own.
void TKDBExprParser::BindControlParsers() {
  BindControl(toABORT, &TKDBExprParser::ParseAbortControl);
  BindControl(toCALL, &TKDBExprParser::ParseCallControl);
  BindControl(toCASE, &TKDBExprParser::ParseCaseControl);
  BindControl(toCLOSE, &TKDBExprParser::ParseCloseControl);
  BindControl(toCOMMIT, &TKDBExprParser::ParseCommitControl);
  BindControl(toDECLARE, &TKDBExprParser::ParseDeclareControl);
  BindControl(toDELETECURSOR, &TKDBExprParser::ParseCursorDeleteControl);
  BindControl(toEXECUTE, &TKDBExprParser::ParseExecuteControl);
  BindControl(toFETCH, &TKDBExprParser::ParseFetchControl);
  BindControl(toIF, &TKDBExprParser::ParseIfControl);
  BindControl(toINSERTCURSOR, &TKDBExprParser::ParseCursorInsertControl);
  BindControl(toITERATE, &TKDBExprParser::ParseIterateControl);
  BindControl(toLEAVE, &TKDBExprParser::ParseLeaveControl);
  BindControl(toLOGEVENT, &TKDBExprParser::ParseLogControl);
  BindControl(toLOOP, &TKDBExprParser::ParseLoopControl);
  BindControl(toOPEN, &TKDBExprParser::ParseOpenControl);
  BindControl(toPREPARE, &TKDBExprParser::ParsePrepareControl);
  BindControl(toRAISE, &TKDBExprParser::ParseRaiseControl);
  BindControl(toREFRESH, &TKDBExprParser::ParseRefreshControl);
  BindControl(toREPEAT, &TKDBExprParser::ParseRepeatControl);
  BindControl(toRETRY, &TKDBExprParser::ParseRetryControl);
  BindControl(toROLLBACK, &TKDBExprParser::ParseRollbackControl);
  BindControl(toSET, &TKDBExprParser::ParseSetControl);
  BindControl(toSTARTTRANS, &TKDBExprParser::ParseStartTransactionControl);
  BindControl(toUNPREPARE, &TKDBExprParser::ParseUnprepareControl);
  BindControl(toUPDATECURSOR, &TKDBExprParser::ParseCursorUpdateControl);
  BindControl(toUSEDB, &TKDBExprParser::ParseUseControl);
  BindControl(toWHILE, &TKDBExprParser::ParseWhileControl);
}

// The control parsers in this file stop at the token after their control and leave the terminator
// unread; ParseUseControl and ParseLoopEnd only test for it. That lets the terminator be demanded
// in this one place, and only when the options ask for it.
TKDBTokenPtr TKDBExprParser::ParseControl(TKDBParseOptions Options, const KString& LabelName) {
  // Has to come before the dispatch: the control's parser moves past the control word and, with a
  // nested statement list, possibly on to much later lines.
  MarkControlLine();
  TKDBTokenPtr control = DispatchControl(Options, LabelName);
  // A null token means that no parser took the current word. The list offered follows the same
  // option that ParseRaiseControl checks, so RAISE is suggested only where its short form would be
  // accepted.
  if (control == nullptr)
    ErrorExpected(Options.Contains(poAllowExceptionHandling) ? ControlWordsWithRaise : ControlWords);
  // In "IF a THEN ... END IF;" ParseIfControl returns after the second IF, and the closing
  // semicolon is read here.
  if (Options.Contains(poRequireLineTerm)) ExpectToken(GetLineTerm());
  return control;
}

// Starts a control while its word is still the current token and then steps past it. Checks that
// look at the control word or peek at the word after it must therefore run before this call, as in
// ParseRaiseControl.
TKDBTokenPtr TKDBExprParser::NewControl(TKDBTokenOperator Operator) {
  TKDBTokenPtr control = NewToken(ttCONTROL, Operator);
  NextToken();
  return control;
}

// Lets a plain name stand for its own text where a computed name is also accepted. Under
// poConvertDynamic the reference Orders becomes the character constant 'Orders' with length 6,
// while a constant or a larger expression passes through untouched. Takes ownership of Token and
// returns either it or its replacement.
TKDBTokenPtr TKDBExprParser::ConvertDynamicName(TKDBTokenPtr Token, TKDBParseOptions Options) {
  if (!Options.Contains(poConvertDynamic)) return Token;
  const TKDBTokenType type = Token->ReadTokenType();
  // Only a bare column or function reference can be meant as a name; other token types already are
  // expressions that yield one.
  if (type != ttCOLUMNREF && type != ttFUNCREF) return Token;
  // A reference into Token, so it is valid only while Token lives, which is until this function
  // returns.
  const KString& name = Token->ReadName();
  TKDBTokenPtr constant = NewConstant(ttCONST, DataTypeCharacter, name, static_cast<int32_t>(name.size()));
  // Keeps the position of the name as written, so that the constant still points at the place it
  // came from.
  constant->AssignPos(*Token);
  return constant;
}

// Body of a branch or loop, read as a block without a label. poRequireNamedBlock is dropped
// because it applies to an outer block; left in, it would ask for a name on each nested list. The
// other options go on unchanged, so what is allowed outside stays allowed inside.
TKDBTokenPtr TKDBExprParser::ParseStatementList(TKDBParseOptions Options) {
  return ParseBlock(Options - poRequireNamedBlock, u"");
}

// Reads END, the loop word and an optional repeat of the label. For a loop labelled L1, both "END
// LOOP" and "END LOOP L1" are accepted, and the label is compared without regard to case.
void TKDBExprParser::ParseLoopEnd(KStringView Word, const KString& LabelName) {
  ExpectKeyword(u"END");
  ExpectKeyword(Word);
  // No label follows. The terminator stays current for ParseControl to read.
  if (IsToken(GetLineTerm()) || IsToken(tkEnd)) return;
  // Only the loop's own label may be repeated after its end.
  if (LabelName.empty()) ErrorExpectedChar(GetLineTerm());
  // Reached only for a labelled loop, since the test above raises an error for an empty label. A
  // different identifier is refused with the expected label as the hint.
  if (!IsIdentifierToken() || !EqualsIgnoreCase(TokenText(), LabelName)) ErrorExpected(LabelName);
  NextToken();
}

// Reads three forms that share a start: a cursor, a list of statements, or a list of variables or
// arrays. The names come before the word that tells the forms apart, so they are read as
// ttVARIABLE and retyped later. Cursor and statement controls get the names clause as their one
// argument; the variable form gets four: names, data type, array size and default.
TKDBTokenPtr TKDBExprParser::ParseDeclareControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  // Checked before NewControl, while DECLARE is still the current token.
  if (!Options.Contains(poAllowDeclarations)) ErrorInvalidExpression(u"declarations not allowed");
  TKDBTokenPtr control = NewControl(toDECLARE);
  TKDBTokenPtr names = NewClause();
  TKDBTokenPtr first = ParseObjectName(ttVARIABLE, u"variable name");
  // Tested right after the first name and before a comma can be read, so a cursor declaration
  // holds exactly one name.
  if (IsAnyKeyword({u"CURSOR", u"SENSITIVE", u"INSENSITIVE", u"ASENSITIVE"})) {
    first->WriteTokenType(ttCURSOR);
    // TokenID records the sensitivity: 0 for ASENSITIVE, 1 for SENSITIVE and 2 for INSENSITIVE.
    // Writing 1 first makes "DECLARE c CURSOR" equal to "DECLARE c SENSITIVE CURSOR".
    first->WriteTokenID(1);
    if (SkipKeyword(u"INSENSITIVE"))
      first->WriteTokenID(2);
    else if (SkipKeyword(u"ASENSITIVE"))
      first->WriteTokenID(0);
    else
      SkipKeyword(u"SENSITIVE");
    ExpectKeyword(u"CURSOR");
    // Stays null without WITH RETURN. The token made below carries no content; its presence alone
    // is the flag.
    TKDBTokenPtr returned;
    if (IsKeyword(u"WITH")) {
      // Procedure definitions add poAllowCursorReturn for their body, which is how WITH RETURN
      // gets past this check there.
      if (!Options.Contains(poAllowCursorReturn))
        ErrorInvalidExpression(u"result cursor declarations not allowed");
      returned = NewToken(ttSTATEMENT);
      NextToken();
      ExpectKeyword(u"RETURN");
    } else if (SkipKeyword(u"WITHOUT")) {
      // WITHOUT RETURN is accepted and leaves no trace, so it means the same as writing nothing.
      ExpectKeyword(u"RETURN");
    }
    // The cursor token's first argument is the return flag and its second the statement name. The
    // flag is passed even when null, to hold that order.
    AddArgument(first.get(), std::move(returned));
    ExpectKeyword(u"FOR");
    AddArgument(first.get(), ParseObjectName(ttSTATEMENT, u"statement name"));
    AddArgument(names.get(), std::move(first));
    AddArgument(control.get(), std::move(names));
    return control;
  }
  AddArgument(names.get(), std::move(first));
  while (SkipToken(u',')) AddArgument(names.get(), ParseObjectName(ttVARIABLE, u"variable name"));
  // Works on names through a reference, so it must be called before names is moved into the
  // control.
  const auto retypeNames = [&names](TKDBTokenType TokenType) {
    for (int32_t index = 0; index < names->ReadNumArguments(); ++index)
      names->ReadArgument(index)->WriteTokenType(TokenType);
  };
  if (SkipKeyword(u"STATEMENT")) {
    retypeNames(ttSTATEMENT);
    AddArgument(control.get(), std::move(names));
    return control;
  }
  // One data type token serves the whole list: in "DECLARE a, b INTEGER" both names share it, and
  // likewise the array size and the default.
  TKDBTokenPtr dataType = NewToken(ttDATATYPE);
  ParseDataType(dataType.get(), Options, false, false);
  TKDBTokenPtr arraySize;
  if (SkipKeyword(u"ARRAY")) {
    ExpectToken(u'[');
    arraySize = ParsePrimary({});
    ExpectToken(u']');
    // The names turn into arrays only now, because ARRAY comes after the data type.
    retypeNames(ttARRAY);
  }
  AddArgument(control.get(), std::move(names));
  AddArgument(control.get(), std::move(dataType));
  // Null for a plain variable, passed on so that the default keeps the fourth place.
  AddArgument(control.get(), std::move(arraySize));
  AddArgument(control.get(), SkipKeyword(u"DEFAULT") ? ParseOr(Options) : nullptr);
  return control;
}

// Two forms: RAISE ERROR CODE x MESSAGE y with two arguments, and a bare RAISE with two nils. An
// executor can tell them apart by the nil code.
TKDBTokenPtr TKDBExprParser::ParseRaiseControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  // Raising the error being handled again belongs to exception sections; a new error may be
  // raised anywhere.
  if (!PeekKeyword(u"ERROR") && !Options.Contains(poAllowExceptionHandling))
    ErrorInvalidExpression(ExceptionHandlingNotAllowed);
  TKDBTokenPtr control = NewControl(toRAISE);
  if (SkipKeyword(u"ERROR")) {
    // Code and message are read with ParseAdditive, so each may be computed, for example by
    // joining strings.
    ExpectKeyword(u"CODE");
    AddArgument(control.get(), ParseAdditive(Options));
    ExpectKeyword(u"MESSAGE");
    AddArgument(control.get(), ParseAdditive(Options));
  } else {
    AddNil(control.get());
    AddNil(control.get());
  }
  return control;
}

// Handles assignments as well as the cache, log, status and progress settings. The token starts as
// toSET and takes a more specific operator once the next word is known. The setting words are
// tested first, so a leading LOG or STATUS keyword is never taken as an assignment target.
TKDBTokenPtr TKDBExprParser::ParseSetControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toSET);
  // Turns the control into toSETCACHE with the cache kind in TokenID and the size value as its
  // argument. STATEMENT passes 2 and PROCEDURE passes 8.
  const auto cache = [&](int32_t Cache) {
    ExpectKeyword(u"CACHE");
    ExpectKeyword(u"TO");
    control->WriteTokenOperator(toSETCACHE);
    control->WriteTokenID(Cache);
    AddArgument(control.get(), ParsePrimary({}));
  };
  // LOG and STATUS need the word MESSAGE before TO, while PROGRESS goes straight to TO;
  // MessageWord makes that difference.
  const auto message = [&](TKDBTokenOperator Operator, bool MessageWord) {
    if (MessageWord) ExpectKeyword(u"MESSAGE");
    ExpectKeyword(u"TO");
    control->WriteTokenOperator(Operator);
    AddArgument(control.get(), ParseComparison(Options));
  };
  if (SkipKeyword(u"STATEMENT")) {
    cache(2);
  } else if (SkipKeyword(u"PROCEDURE")) {
    cache(8);
  } else if (SkipKeyword(u"LOG")) {
    message(toSETLOGMSG, true);
  } else if (SkipKeyword(u"STATUS")) {
    message(toSETSTATUSMSG, true);
  } else if (SkipKeyword(u"PROGRESS")) {
    message(toSETPROGRESS, false);
  } else {
    do {
      // Each assignment is a clause with the target on the left and the value on the right: "SET x
      // = 1, y = 2" adds two clauses, (x, 1) and (y, 2).
      TKDBTokenPtr assignment = NewClause();
      // ParsePrimary stops after the target, leaving the equals sign for ExpectToken. A parser
      // that takes comparisons would swallow "x = 1" whole.
      assignment->WriteLeftToken(ParsePrimary({poAllowTableQualifier}).release());
      ExpectToken(u'=');
      // release hands the value over to the clause, which holds its left and right tokens as raw
      // pointers from here on.
      assignment->WriteRightToken(ParseOr(Options).release());
      AddArgument(control.get(), std::move(assignment));
    } while (SkipToken(u','));
  }
  return control;
}

// Stores the event kind in TokenID by its place in the list: INFORMATION 0, WARNING 1, ERROR 2.
// Without a kind word nothing is written, and the token keeps the TokenID it was made with.
TKDBTokenPtr TKDBExprParser::ParseLogControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toLOGEVENT);
  static constexpr KStringView kinds[] = {u"INFORMATION", u"WARNING", u"ERROR"};
  for (size_t kind = 0; kind < std::size(kinds); ++kind) {
    if (!SkipKeyword(kinds[kind])) continue;
    // EVENT is demanded only after a kind word; "LOG 'text'" goes straight to the message.
    ExpectKeyword(u"EVENT");
    control->WriteTokenID(static_cast<int32_t>(kind));
    break;
  }
  AddArgument(control.get(), ParseComparison(Options));
  return control;
}

TKDBTokenPtr TKDBExprParser::ParseAbortControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  return NewControl(toABORT);
}

// Builds two parallel clauses, conditions and branches, in which entry n of one belongs to entry n
// of the other. "IF a THEN s ELSEIF b THEN t ELSE u END IF" gives conditions a, b, nil and
// branches s, t, u.
TKDBTokenPtr TKDBExprParser::ParseIfControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toIF);
  TKDBTokenPtr conditions = NewClause(toIFOPTION);
  TKDBTokenPtr branches = NewClause(toIFRESULT);
  do {
    AddArgument(conditions.get(), ParseOr(Options));
    ExpectKeyword(u"THEN");
    AddArgument(branches.get(), ParseStatementList(Options));
  } while (SkipKeyword(u"ELSEIF"));
  if (SkipKeyword(u"ELSE")) {
    // ELSE has no condition, so a nil stands in for it. Without it the branches would outnumber
    // the conditions and the last pair would not line up.
    AddNil(conditions.get());
    AddArgument(branches.get(), ParseStatementList(Options));
  }
  ExpectKeyword(u"END");
  ExpectKeyword(u"IF");
  AddArgument(control.get(), std::move(conditions));
  AddArgument(control.get(), std::move(branches));
  return control;
}

// Gives the same shape as ParseIfControl, so a CASE also runs on paired conditions and branches.
// The simple form is rewritten into the searched form: "CASE x WHEN 1 THEN s" yields the condition
// x = 1, and nothing of the selector remains in the control but its copies.
TKDBTokenPtr TKDBExprParser::ParseCaseControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toCASE);
  // Each WHEN of a simple CASE compares its own copy of the selector; the selector itself is
  // freed on every way out.
  TKDBTokenPtr selector;
  // A WHEN directly after CASE means the searched form, and selector stays null; the loop below
  // uses that to choose between the forms.
  if (!IsKeyword(u"WHEN")) selector = ParseOr(Options);
  // Only checks the word and leaves it for the loop to consume. This guarantees at least one WHEN;
  // otherwise the loop could run zero times and accept an empty CASE.
  CheckKeyword(u"WHEN");
  TKDBTokenPtr conditions = NewClause(toCASEOPTION);
  TKDBTokenPtr branches = NewClause(toCASERESULT);
  while (SkipKeyword(u"WHEN")) {
    if (selector == nullptr) {
      AddArgument(conditions.get(), ParseOr(Options));
    } else {
      // The equality is built by hand, so its boolean data type is also set here.
      TKDBTokenPtr comparison = NewToken(ttBINARY, toEQ);
      comparison->WriteDataType(DataTypeBoolean);
      // Sharing the selector among several comparisons would give one token many owners, hence the
      // copy.
      comparison->WriteLeftToken(CopyTokenTree(selector.get()));
      comparison->WriteRightToken(ParseOr(Options).release());
      AddArgument(conditions.get(), std::move(comparison));
    }
    ExpectKeyword(u"THEN");
    AddArgument(branches.get(), ParseStatementList(Options));
  }
  if (SkipKeyword(u"ELSE")) {
    // As in ParseIfControl, the nil keeps conditions and branches at equal length.
    AddNil(conditions.get());
    AddArgument(branches.get(), ParseStatementList(Options));
  }
  ExpectKeyword(u"END");
  ExpectKeyword(u"CASE");
  AddArgument(control.get(), std::move(conditions));
  AddArgument(control.get(), std::move(branches));
  return control;
}

// The label goes into the token's name, where it is empty for an unlabelled loop. LOOP has the
// body as its only argument; the way out must come from within, for instance by LEAVE.
TKDBTokenPtr TKDBExprParser::ParseLoopControl(TKDBParseOptions Options, const KString& LabelName) {
  TKDBTokenPtr control = NewControl(toLOOP);
  control->WriteName(LabelName);
  AddArgument(control.get(), ParseStatementList(Options));
  ParseLoopEnd(u"LOOP", LabelName);
  return control;
}

// Arguments follow the source order: body first, then the UNTIL condition. WHILE has them the
// other way round, so code that walks both kinds must not assume one layout.
TKDBTokenPtr TKDBExprParser::ParseRepeatControl(TKDBParseOptions Options, const KString& LabelName) {
  TKDBTokenPtr control = NewControl(toREPEAT);
  control->WriteName(LabelName);
  AddArgument(control.get(), ParseStatementList(Options));
  ExpectKeyword(u"UNTIL");
  AddArgument(control.get(), ParseOr(Options));
  ParseLoopEnd(u"REPEAT", LabelName);
  return control;
}

// Condition first and body second, the reverse of REPEAT.
TKDBTokenPtr TKDBExprParser::ParseWhileControl(TKDBParseOptions Options, const KString& LabelName) {
  TKDBTokenPtr control = NewControl(toWHILE);
  control->WriteName(LabelName);
  AddArgument(control.get(), ParseOr(Options));
  ExpectKeyword(u"DO");
  AddArgument(control.get(), ParseStatementList(Options));
  ParseLoopEnd(u"WHILE", LabelName);
  return control;
}

// The name read here is the target loop's label; the LabelName parameter would be a label on
// ITERATE itself and is ignored. The target is stored without a check that a loop of that name
// encloses the control, and without one the name is left unset.
TKDBTokenPtr TKDBExprParser::ParseIterateControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toITERATE);
  if (IsIdentifierToken()) {
    control->WriteName(TokenText());
    NextToken();
  }
  return control;
}

// Same reading as ParseIterateControl: an optional target label kept in the name, not matched here
// against the enclosing loops.
TKDBTokenPtr TKDBExprParser::ParseLeaveControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toLEAVE);
  if (IsIdentifierToken()) {
    control->WriteName(TokenText());
    NextToken();
  }
  return control;
}

// Needs poAllowRetry, an option separate from poAllowExceptionHandling. ParseTriggerDefinition,
// for example, gives an error trigger's body both options but its WHEN clause only the second.
TKDBTokenPtr TKDBExprParser::ParseRetryControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  if (!Options.Contains(poAllowRetry)) ErrorInvalidExpression(ExceptionHandlingNotAllowed);
  return NewControl(toRETRY);
}

TKDBTokenPtr TKDBExprParser::ParseCallControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toCALL);
  // Tested ahead of ParseProcedureCall so that the error asks for a procedure name.
  if (!IsIdentifierToken()) ErrorExpected(u"procedure name");
  AddArgument(control.get(), ParseProcedureCall(Options));
  return control;
}

// Refused unless poAllowDatabaseUse is set, which ParseJobDefinition adds for job bodies. "USE;"
// is valid as well and gives a nil where the database name would be.
TKDBTokenPtr TKDBExprParser::ParseUseControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  if (!Options.Contains(poAllowDatabaseUse)) ErrorInvalidExpression(u"database operations not allowed");
  TKDBTokenPtr control = NewControl(toUSEDB);
  // With nothing after USE, ParseObjectName would fail on the terminator or the end of the text,
  // so both are looked for first.
  if (IsToken(GetLineTerm()) || IsToken(tkEnd))
    AddNil(control.get());
  else
    AddArgument(control.get(), ParseObjectName(ttDATABASE, u"database name"));
  return control;
}

// Two arguments: the table list, null without ON TABLES, and the TIMEOUT value.
TKDBTokenPtr TKDBExprParser::ParseStartTransactionControl(TKDBParseOptions Options,
                                                          const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toSTARTTRANS);
  ExpectKeyword(u"TRANSACTION");
  TKDBTokenPtr tables;
  if (SkipKeyword(u"ON")) {
    ExpectKeyword(u"TABLES");
    tables = NewClause();
    do {
      // Tables are read as expressions and then converted, so under poConvertDynamic a table may
      // be written as a plain name or computed as a string.
      AddArgument(tables.get(), ConvertDynamicName(ParseAdditive(Options), Options));
    } while (SkipToken(u','));
  }
  AddArgument(control.get(), std::move(tables));
  AddArgument(control.get(), ParseWordValue({u"TIMEOUT"}));
  return control;
}

// WORK is optional and leaves nothing in the token. The one argument holds the result for NO
// FLUSH.
TKDBTokenPtr TKDBExprParser::ParseCommitControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toCOMMIT);
  SkipKeyword(u"WORK");
  AddArgument(control.get(), ParseFlagClause({u"NO", u"FLUSH"}));
  return control;
}

TKDBTokenPtr TKDBExprParser::ParseRollbackControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toROLLBACK);
  SkipKeyword(u"WORK");
  return control;
}

// [USING value {"," value}] as a clause, empty without USING.
TKDBTokenPtr TKDBExprParser::ParseUsingValues(TKDBParseOptions Options) {
  TKDBTokenPtr values = NewClause();
  if (SkipKeyword(u"USING")) {
    do {
      AddArgument(values.get(), ParseOr(Options));
    } while (SkipToken(u','));
  }
  return values;
}

// EXECUTE name refers to a prepared statement, EXECUTE IMMEDIATE to an expression that gives the
// text; the operator tells which of the two the first argument is. The second argument is the
// USING clause in both forms.
TKDBTokenPtr TKDBExprParser::ParseExecuteControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toEXECUTE);
  if (SkipKeyword(u"IMMEDIATE")) {
    control->WriteTokenOperator(toEXECUTEIMMEDIATE);
    // Only poAllowTableQualifier is passed here instead of the caller's options, the same set
    // ParsePrepareControl uses for its text.
    AddArgument(control.get(), ParseAdditive({poAllowTableQualifier}));
  } else {
    AddArgument(control.get(), ParseObjectName(ttSTATEMENTREF, u"statement name"));
  }
  AddArgument(control.get(), ParseUsingValues(Options + poAllowTableQualifier));
  return control;
}

// The text after FROM is kept as an expression and is not parsed as SQL here; its value exists
// only when the control runs.
TKDBTokenPtr TKDBExprParser::ParsePrepareControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toPREPARE);
  AddArgument(control.get(), ParseObjectName(ttSTATEMENTREF, u"statement name"));
  ExpectKeyword(u"FROM");
  AddArgument(control.get(), ParseAdditive({poAllowTableQualifier}));
  return control;
}

TKDBTokenPtr TKDBExprParser::ParseUnprepareControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toUNPREPARE);
  AddArgument(control.get(), ParseObjectName(ttSTATEMENTREF, u"statement name"));
  return control;
}

// The USING clause is added even when it is empty, so the second argument is a clause that can be
// walked without a null test.
TKDBTokenPtr TKDBExprParser::ParseOpenControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toOPEN);
  AddArgument(control.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  AddArgument(control.get(), ParseUsingValues(Options));
  return control;
}

TKDBTokenPtr TKDBExprParser::ParseCloseControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toCLOSE);
  AddArgument(control.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  return control;
}

// Takes the cursor name alone, like ParseCloseControl; the operator is what separates the two.
TKDBTokenPtr TKDBExprParser::ParseRefreshControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toREFRESH);
  AddArgument(control.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  return control;
}

// Pairs of a column list and a value list matched by position: the n-th value fills the n-th
// pair; values beyond the listed columns get pairs without a column.
void TKDBExprParser::ParseColumnPairs(TKDBExprToken* Pairs, TKDBParseOptions Options, bool Columns,
                                      TKDBOperandParser Value) {
  // First pass: one pair for each listed column, with its right side still empty. The values are
  // attached by readValues afterwards.
  if (Columns) {
    ExpectToken(u'(');
    do {
      TKDBTokenPtr pair = NewClause();
      pair->WriteLeftToken(ConvertDynamicName(ParseAdditive(Options), Options).release());
      AddArgument(Pairs, std::move(pair));
    } while (SkipToken(u','));
    ExpectToken(u')');
  }
  const auto readValues = [&] {
    int32_t index = 0;
    do {
      // Looks up the pair made for the column at this position. With columns (a, b) and values 1,
      // 2, 3, indexes 0 and 1 find pairs and index 2 finds none, so a pair without a column is
      // added. Without a column list that happens for each value. Surplus columns keep an empty
      // right side, as the counts are not compared here.
      TKDBExprToken* pair = Pairs->ReadArgument(index++);
      if (pair == nullptr) {
        TKDBTokenPtr added = NewClause();
        // The raw pointer is taken before the move; Pairs owns the clause from then on, and pair
        // still points at it.
        pair = added.get();
        AddArgument(Pairs, std::move(added));
      }
      pair->WriteRightToken((this->*Value)(Options).release());
    } while (SkipToken(u','));
  };
  // The value parser also selects the syntax: ParsePrimary means FETCH with targets after INTO and
  // no parentheses, while other parsers mean VALUES with a parenthesised list. Another caller that
  // passes ParsePrimary would get the INTO form.
  if (Value == &TKDBExprParser::ParsePrimary) {
    ExpectKeyword(u"INTO");
    readValues();
  } else {
    ExpectKeyword(u"VALUES");
    ExpectToken(u'(');
    readValues();
    ExpectToken(u')');
  }
}

// Three arguments: direction, cursor name, and the column pairs or nil. "FETCH ABSOLUTE 10 FROM c
// (a, b) INTO x, y" gives direction 5 with argument 10, then c, then the pairs (a, x) and (b, y).
TKDBTokenPtr TKDBExprParser::ParseFetchControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toFETCH);
  TKDBTokenPtr direction = NewClause();
  static constexpr KStringView directions[] = {u"NEXT", u"PRIOR",    u"FIRST",
                                               u"LAST", u"ABSOLUTE", u"RELATIVE"};
  for (size_t index = 0; index < std::size(directions); ++index) {
    if (!SkipKeyword(directions[index])) continue;
    // Numbered from 1, so NEXT is 1 and RELATIVE is 6. Without a direction word the TokenID is not
    // written.
    direction->WriteTokenID(static_cast<int32_t>(index + 1));
    // Indexes 4 and 5 are ABSOLUTE and RELATIVE, the two directions that take a row number.
    // Reordering the list would break this test along with the stored numbers.
    if (index >= 4) AddArgument(direction.get(), ParsePrimary(Options));
    break;
  }
  AddArgument(control.get(), std::move(direction));
  ExpectKeyword(u"FROM");
  AddArgument(control.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  // The pairs may start with a column list or directly with INTO. The parenthesis is tested again
  // below to tell ParseColumnPairs which of the two it is.
  if (IsToken(u'(') || IsKeyword(u"INTO")) {
    TKDBTokenPtr pairs = NewClause();
    ParseColumnPairs(pairs.get(), Options, IsToken(u'('), &TKDBExprParser::ParsePrimary);
    AddArgument(control.get(), std::move(pairs));
  } else {
    AddNil(control.get());
  }
  return control;
}

// Reads "INSERT INTO c (a, b) VALUES (1, 2)" as the cursor name and the pairs (a, 1) and (b, 2).
// The column list may be left out, and the pairs then have values only.
TKDBTokenPtr TKDBExprParser::ParseCursorInsertControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toINSERTCURSOR);
  ExpectKeyword(u"INTO");
  AddArgument(control.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  TKDBTokenPtr pairs = NewClause();
  ParseColumnPairs(pairs.get(), Options, IsToken(u'('), &TKDBExprParser::ParseOr);
  AddArgument(control.get(), std::move(pairs));
  return control;
}

// Columns and values stand side by side in SET, so the pairs are built directly and not through
// ParseColumnPairs. The result has the same shape: column on the left, value on the right.
TKDBTokenPtr TKDBExprParser::ParseCursorUpdateControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toUPDATECURSOR);
  AddArgument(control.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  ExpectKeyword(u"SET");
  TKDBTokenPtr pairs = NewClause();
  do {
    TKDBTokenPtr pair = NewClause();
    // ParseAdditive ends before the equals sign, which the next line needs to find.
    pair->WriteLeftToken(ConvertDynamicName(ParseAdditive(Options), Options).release());
    ExpectToken(u'=');
    pair->WriteRightToken(ParseOr(Options).release());
    AddArgument(pairs.get(), std::move(pair));
  } while (SkipToken(u','));
  AddArgument(control.get(), std::move(pairs));
  return control;
}

// The row is the one the cursor stands on, so there is no condition to read, only the cursor name.
TKDBTokenPtr TKDBExprParser::ParseCursorDeleteControl(TKDBParseOptions Options, const KString& LabelName) {
  (void)Options;
  (void)LabelName;
  TKDBTokenPtr control = NewControl(toDELETECURSOR);
  ExpectKeyword(u"FROM");
  AddArgument(control.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  return control;
}

}  // namespace kdb
