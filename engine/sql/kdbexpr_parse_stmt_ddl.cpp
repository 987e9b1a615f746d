// Definition statements: CREATE, ALTER, DROP and RENAME of every object kind, ENABLE, DISABLE,
// SET and RESET. Each is one ttDYNSTATEMENT whose operator is the statement and whose TokenID is
// the object kind; argument positions are the contract with the validator, builder and
// executor. Stored routines (functions, procedures, triggers, jobs) keep their text in the
// statement's TokenConstant, in the form the routine entry points read back.
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// An object kind named by one or two words and read by ParseObjectName.
struct TNamedKind {
  // Compared with the current token by FindNamedKind, so no two entries may start with the same
  // word.
  KStringView Word;
  // Read after Word has been consumed; a missing second word is an error, not another kind.
  KStringView SecondWord;  // empty for one-word kinds
  // Becomes the statement's TokenID and picks the case in the switches below.
  int32_t Kind;
  // Type given to the name token in DROP and RENAME, which read the name straight from this entry.
  TKDBTokenType TokenType;
  // What the error message says is expected when the name is missing.
  KStringView Description;
};

// TABLE is absent because its name is read by ParseTableObjectName, and TEXT INDEX because it
// shares its first word with TEXT FILTER; both are handled before this table is searched. A new
// row also needs a case in ParseCreateOrAlter, whose default branch reads a store.
constexpr TNamedKind NamedKinds[] = {
    {u"DATABASE", u"", ObjectKindDatabase, ttDATABASE, u"database name"},
    {u"USER", u"", ObjectKindUser, ttUSER, u"user name"},
    {u"ROLE", u"", ObjectKindRole, ttROLE, u"role name"},
    {u"MODULE", u"", ObjectKindModule, ttMODULE, u"module name"},
    {u"TEXT", u"FILTER", ObjectKindTextFilter, ttTEXTFILTER, u"text filter name"},
    {u"WORD", u"GENERATOR", ObjectKindWordGenerator, ttWORDGEN, u"word generator name"},
    {u"MIGRATOR", u"", ObjectKindMigrator, ttMIGRATOR, u"migrator name"},
    {u"JOB", u"", ObjectKindJob, ttJOB, u"job name"},
    {u"VIEW", u"", ObjectKindView, ttVIEW, u"view name"},
    {u"INDEX", u"", ObjectKindIndex, ttINDEX, u"index name"},
    {u"TRIGGER", u"", ObjectKindTrigger, ttTRIGGER, u"trigger name"},
    {u"FUNCTION", u"", ObjectKindFunction, ttFUNCTION, u"function name"},
    {u"PROCEDURE", u"", ObjectKindProcedure, ttPROCEDURE, u"procedure name"},
    {u"STORE", u"", ObjectKindStore, ttSTORE, u"store name"},
};

// These three lists are error text only; which kinds are accepted is decided by the parsing code,
// so they must be kept in step by hand.
constexpr KStringView CreateKinds =
    u"DATABASE, USER, ROLE, MODULE, TEXT FILTER, WORD GENERATOR, MIGRATOR, JOB, TABLE, TEMPORARY TABLE, "
    u"VIEW, "
    u"INDEX, TEXT INDEX, TRIGGER, FUNCTION, PROCEDURE, STORE";
// Differs from CreateKinds in having no TEMPORARY TABLE, since TEMPORARY is read only when
// creating.
constexpr KStringView AlterKinds =
    u"DATABASE, USER, ROLE, MODULE, TEXT FILTER, WORD GENERATOR, MIGRATOR, JOB, TABLE, VIEW, INDEX, TEXT "
    u"INDEX, "
    u"TRIGGER, FUNCTION, PROCEDURE, STORE";
// ParseRenameStatement uses this list too, with FILE added to it.
constexpr KStringView DropKinds =
    u"DATABASE, USER, ROLE, MODULE, TEXT FILTER, WORD GENERATOR, JOB, TABLE, VIEW, INDEX, TRIGGER, FUNCTION, "
    u"PROCEDURE, STORE";

// The kind whose first word is current, or nil (nothing read).
const TNamedKind* FindNamedKind(const TKDBExprLexer& Lexer) {
  // Only tests the current token. The caller consumes the first word and then the second, if there
  // is one.
  for (const TNamedKind& kind : NamedKinds)
    if (Lexer.IsKeyword(kind.Word)) return &kind;
  return nullptr;
}

// The name as the routine entry points read it back: in double quotes, embedded ones doubled.
KString QuotedName(const KString& Name) {
  KString text = u"\"";
  for (char16_t ch : Name) {
    text += ch;
    if (ch == u'"') text += ch;
  }
  return text + u"\"";
}

}  // namespace

TKDBTokenPtr TKDBExprParser::ParseCreateStatement(TKDBParseOptions Options) {
  return ParseCreateOrAlter(Options, true);
}

TKDBTokenPtr TKDBExprParser::ParseAlterStatement(TKDBParseOptions Options) {
  return ParseCreateOrAlter(Options, false);
}

// The two statements share one parser and one slot layout. Where ALTER cannot change a part, a nil
// is added in its place, so later arguments keep the same positions in both.
TKDBTokenPtr TKDBExprParser::ParseCreateOrAlter(TKDBParseOptions Options, bool Creating) {
  TKDBTokenPtr statement = NewStatement(Creating ? toCREATE : toALTER);
  TKDBExprToken* token = statement.get();
  // Never read for ALTER, where TEMPORARY falls through to the list of expected kinds.
  const bool temporary = Creating && SkipKeyword(u"TEMPORARY");
  // Makes sure that TABLE follows without consuming it, so the next test enters the table branch
  // and the flag cannot get lost.
  if (temporary) CheckKeyword(u"TABLE");
  if (SkipKeyword(u"TABLE")) {
    token->WriteTokenID(ObjectKindTable);
    // The schema qualifier is switched off for the table's own name here, as in the other
    // definition statements.
    TKDBTokenPtr table = ParseTableObjectName(Options - poAllowSchemaQualifier);
    // On the table token, TokenID 1 marks a temporary table; the statement's own TokenID stays
    // ObjectKindTable.
    if (temporary) table->WriteTokenID(1);
    AddArgument(token, std::move(table));
    if (Creating)
      ParseTableBody(token, Options);
    else
      ParseTableAlterations(token, Options);
    ParseTableOptions(token);
    return statement;
  }
  // Needs a look at two words, as TEXT also begins TEXT FILTER. Both are consumed only when the
  // pair is certain; otherwise TEXT is still current for FindNamedKind.
  if (IsKeyword(u"TEXT") && PeekKeyword(u"INDEX")) {
    NextToken();
    NextToken();
    token->WriteTokenID(ObjectKindTextIndex);
    ParseTextIndexDefinition(token, Options);
    return statement;
  }
  const TNamedKind* kind = FindNamedKind(*this);
  if (kind == nullptr) ErrorExpected(Creating ? CreateKinds : AlterKinds);
  NextToken();
  // TEXT matched the filter entry, but the writer may have meant an index. Raised before
  // ExpectKeyword, this error names both choices.
  if (kind->Word == u"TEXT" && !IsKeyword(u"FILTER")) ErrorExpected(u"FILTER, INDEX");
  if (!kind->SecondWord.empty()) ExpectKeyword(kind->SecondWord);
  token->WriteTokenID(kind->Kind);
  switch (kind->Kind) {
    case ObjectKindDatabase:
      ParseDatabaseDefinition(token, Options);
      break;
    case ObjectKindUser:
      ParseUserDefinition(token, Options);
      break;
    case ObjectKindRole:
      ParseRoleDefinition(token, Options);
      break;
    case ObjectKindModule:
      ParseModuleDefinition(token, Options);
      break;
    case ObjectKindTextFilter:
      ParseTextFilterDefinition(token, Options, Creating);
      break;
    // Both kinds have just a name, a module and a description, so they share one parser and differ
    // in token type and error text.
    case ObjectKindWordGenerator:
    case ObjectKindMigrator:
      ParseModuleUserDefinition(token, kind->TokenType, kind->Description, Creating);
      break;
    case ObjectKindJob:
      ParseJobDefinition(token, Options);
      break;
    case ObjectKindView:
      ParseViewDefinition(token, Options);
      break;
    case ObjectKindIndex:
      ParseIndexDefinition(token, Options);
      break;
    case ObjectKindTrigger:
      ParseTriggerDefinition(token, Options);
      break;
    case ObjectKindFunction:
      ParseFunctionDefinition(token, Options);
      break;
    case ObjectKindProcedure:
      ParseProcedureDefinition(token, Options);
      break;
    // ObjectKindStore is the one entry of NamedKinds without a case of its own, so it ends up
    // here.
    default:
      ParseStoreDefinition(token, Options);
      break;
  }
  return statement;
}

// Slots: 0 name, 1 path or nil for IN MEMORY, 2 catalog encryption, 3 description, 4 attributes.
// One of PATH and IN MEMORY has to be given.
void TKDBExprParser::ParseDatabaseDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  (void)Options;
  AddArgument(Token, ParseObjectName(ttDATABASE, u"database name"));
  if (SkipKeyword(u"PATH")) {
    AddArgument(Token, ParsePrimary({}));
  } else if (SkipKeyword(u"IN")) {
    ExpectKeyword(u"MEMORY");
    AddNil(Token);
  } else {
    ErrorExpected(u"PATH, IN MEMORY");
  }
  // Three states: true for ENCRYPTED, false for UNENCRYPTED, null when neither is written, so that
  // a missing choice can be told from an explicit one.
  TKDBTokenPtr encrypted;
  if (IsKeyword(u"ENCRYPTED") || IsKeyword(u"UNENCRYPTED")) {
    // The word is tested again for the value, so the constant must be made before NextToken moves
    // on.
    encrypted = NewBooleanConstant(IsKeyword(u"ENCRYPTED"));
    NextToken();
    ExpectKeyword(u"CATALOG");
  }
  AddArgument(Token, std::move(encrypted));
  AddArgument(Token, ParseDescriptionClause());
  AddArgument(Token, ParseWordValue({u"ATTRIBUTES"}));
}

// Slots: 0 name, 1 password, 2 description, 3 attributes. PASSWORD is required in ALTER USER as
// well, since both statements come through here.
void TKDBExprParser::ParseUserDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  (void)Options;
  AddArgument(Token, ParseObjectName(ttUSER, u"user name"));
  ExpectKeyword(u"PASSWORD");
  AddArgument(Token, ParsePrimary({}));
  AddArgument(Token, ParseDescriptionClause());
  AddArgument(Token, ParseWordValue({u"ATTRIBUTES"}));
}

void TKDBExprParser::ParseRoleDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  (void)Options;
  AddArgument(Token, ParseObjectName(ttROLE, u"role name"));
  AddArgument(Token, ParseDescriptionClause());
  AddArgument(Token, ParseWordValue({u"ATTRIBUTES"}));
}

// Slots: 0 name, 1 path, 2 description. Unlike users and roles, modules take no ATTRIBUTES.
void TKDBExprParser::ParseModuleDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  (void)Options;
  AddArgument(Token, ParseObjectName(ttMODULE, u"module name"));
  ExpectKeyword(u"PATH");
  AddArgument(Token, ParsePrimary({}));
  AddArgument(Token, ParseDescriptionClause());
}

// Slots: 0 name, 1 type, 2 module, 3 description. ALTER leaves 1 and 2 nil, so only the
// description can be given there.
void TKDBExprParser::ParseTextFilterDefinition(TKDBExprToken* Token, TKDBParseOptions Options,
                                               bool Creating) {
  (void)Options;
  AddArgument(Token, ParseObjectName(ttTEXTFILTER, u"text filter name"));
  if (Creating) {
    ExpectKeyword(u"TYPE");
    AddArgument(Token, ParsePrimary({}));
  } else {
    AddNil(Token);
  }
  ParseModuleAndDescription(Token, Creating);
}

void TKDBExprParser::ParseModuleUserDefinition(TKDBExprToken* Token, TKDBTokenType TokenType,
                                               KStringView Description, bool Creating) {
  AddArgument(Token, ParseObjectName(TokenType, Description));
  ParseModuleAndDescription(Token, Creating);
}

// MODULE name (CREATE only; nil in ALTER), then [DESCRIPTION text].
void TKDBExprParser::ParseModuleAndDescription(TKDBExprToken* Token, bool Creating) {
  if (Creating) {
    ExpectKeyword(u"MODULE");
    AddArgument(Token, ParseObjectName(ttMODULE, u"module name"));
  } else {
    AddNil(Token);
  }
  AddArgument(Token, ParseDescriptionClause());
}

// Closes a definition with description, version and attributes. With WithVersion false the version
// slot is left out altogether, not filled with nil, so attributes then move up by one.
void TKDBExprParser::ParseVersionedOptions(TKDBExprToken* Token, bool WithVersion) {
  AddArgument(Token, ParseDescriptionClause());
  if (WithVersion) AddArgument(Token, ParseWordValue({u"VERSION"}));
  AddArgument(Token, ParseWordValue({u"ATTRIBUTES"}));
}

// Slots: 0 name, 1 query, 2 check option, 3 description, 4 version, 5 attributes. The query is
// kept twice, as a parsed tree in slot 1 and as text in the statement's constant.
void TKDBExprParser::ParseViewDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  AddArgument(Token, ParseObjectName(ttVIEW, u"view name"));
  ExpectKeyword(u"AS");
  // Starts collecting source text after AS, and PopLiteral below ends it once the query is parsed.
  // It has to be popped before the check option is read, or that clause would end up in the stored
  // query.
  PushLiteral();
  // Database qualifiers and parameters are switched off for the query of a view.
  TKDBTokenPtr query = ParseQuery(Options - poAllowDatabaseQualifier - poAllowParameters);
  Token->WriteTokenConstant(PopLiteral());
  AddArgument(Token, std::move(query));
  // True for WITH, false for WITHOUT, null when the clause is absent.
  TKDBTokenPtr checkOption;
  if (IsKeyword(u"WITH") || IsKeyword(u"WITHOUT")) {
    checkOption = NewBooleanConstant(IsKeyword(u"WITH"));
    NextToken();
    ExpectKeyword(u"CHECK");
    ExpectKeyword(u"OPTION");
  }
  AddArgument(Token, std::move(checkOption));
  ParseVersionedOptions(Token, true);
}

// The routine bodies of CREATE and ALTER end at END: the terminator, if any, ends the statement.
void TKDBExprParser::ParseFunctionDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  TKDBTokenPtr function = ParseObjectName(ttFUNCTION, u"function name");
  // Collecting begins after the name, so the stored text does not depend on how the name was
  // written. The header is put together again from the parsed name: FUNCTION "Total" followed by
  // the collected rest.
  PushLiteral();
  ParseFunctionSlots(function.get(), Options - poRequireLineTerm);
  // Must run before the move below, which leaves function empty. It also ends the collecting
  // before the description, version and attributes, which have slots of their own.
  Token->WriteTokenConstant(u"FUNCTION " + QuotedName(function->ReadName()) + u" " + PopLiteral());
  AddArgument(Token, std::move(function));
  ParseVersionedOptions(Token, true);
}

void TKDBExprParser::ParseProcedureDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  TKDBTokenPtr procedure = ParseObjectName(ttPROCEDURE, u"procedure name");
  PushLiteral();
  // poAllowCursorReturn lets ParseDeclareControl accept cursors declared WITH RETURN inside a
  // procedure; the function parser above does not add it.
  ParseProcedureSlots(procedure.get(), Options - poRequireLineTerm + poAllowCursorReturn);
  Token->WriteTokenConstant(u"PROCEDURE " + QuotedName(procedure->ReadName()) + u" " + PopLiteral());
  AddArgument(Token, std::move(procedure));
  ParseVersionedOptions(Token, true);
}

// Slots: 0 trigger, 1 columns, 2 table, 3 position, 4 WHEN condition, 5 description. The trigger
// token itself carries the timing as its operator and the event as its TokenID. DROP, RENAME,
// ENABLE and DISABLE also put a trigger's table in slot 2.
void TKDBExprParser::ParseTriggerDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  TKDBTokenPtr trigger = ParseObjectName(ttTRIGGER, u"trigger name");
  if (SkipKeyword(u"BEFORE")) {
    trigger->WriteTokenOperator(toBEFORE);
  } else if (SkipKeyword(u"AFTER")) {
    trigger->WriteTokenOperator(toAFTER);
  } else if (SkipKeyword(u"ERROR")) {
    trigger->WriteTokenOperator(toERROR);
  } else if (SkipKeyword(u"INSTEAD")) {
    ExpectKeyword(u"OF");
    trigger->WriteTokenOperator(toINSTEADOF);
  } else {
    ErrorExpected(u"BEFORE, AFTER, ERROR, INSTEAD OF");
  }
  if (SkipKeyword(u"ALL")) {
    trigger->WriteTokenID(TriggerEventAll);
  } else if (SkipKeyword(u"INSERT")) {
    trigger->WriteTokenID(TriggerEventInsert);
  } else if (SkipKeyword(u"UPDATE")) {
    trigger->WriteTokenID(TriggerEventUpdate);
  } else if (SkipKeyword(u"DELETE")) {
    trigger->WriteTokenID(TriggerEventDelete);
  } else if (SkipKeyword(u"LOAD")) {
    ExpectKeyword(u"UPDATE");
    trigger->WriteTokenID(TriggerEventLoadUpdate);
  } else {
    ErrorExpected(u"ALL, INSERT, UPDATE, DELETE, LOAD UPDATE");
  }
  const bool errorTrigger = trigger->ReadTokenOperator() == toERROR;
  const int32_t event = trigger->ReadTokenID();
  TKDBTokenPtr columns;
  // A column list makes sense only where an update can fire the trigger, so it is read for UPDATE
  // and ALL. For other events, and for error triggers, an OF is left unread and fails at
  // ExpectKeyword for ON.
  if (!errorTrigger && (event == TriggerEventUpdate || event == TriggerEventAll) && SkipKeyword(u"OF")) {
    columns = NewClause();
    do {
      AddArgument(columns.get(), ParseObjectName(ttCOLUMN, u"column name"));
    } while (SkipToken(u','));
  }
  ExpectKeyword(u"ON");
  TKDBTokenPtr table = ParseTableObjectName(Options - poAllowSchemaQualifier);
  TKDBTokenPtr position = ParseWordValue({u"AT"});
  // An error trigger handles an exception, so its body may also raise it again and RETRY. The WHEN
  // condition below gets exception handling without RETRY.
  const TKDBParseOptions routineOptions =
      errorTrigger ? Options + poAllowExceptionHandling + poAllowRetry : Options;
  TKDBTokenPtr when = ParseWhenClause(errorTrigger ? Options + poAllowExceptionHandling : Options);
  // Placed after the WHEN clause, so the stored text holds the name and the body; event, table,
  // position and condition are found only in the slots.
  PushLiteral();
  ParseTriggerSlots(trigger.get(), routineOptions - poRequireLineTerm);
  Token->WriteTokenConstant(u"TRIGGER " + QuotedName(trigger->ReadName()) + u"\r\n" + PopLiteral());
  AddArgument(Token, std::move(trigger));
  AddArgument(Token, std::move(columns));
  AddArgument(Token, std::move(table));
  AddArgument(Token, std::move(position));
  AddArgument(Token, std::move(when));
  AddArgument(Token, ParseDescriptionClause());
}

// Slots: 0 job, 1 user, 2 and 3 the FROM and TO values, 4 to 9 the schedule, 10 and 11 the BETWEEN
// bounds, 12 category, 13 description, 14 version, 15 attributes.
void TKDBExprParser::ParseJobDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  TKDBTokenPtr jobName = ParseObjectName(ttJOB, u"job name");
  // jobName is moved into the statement at once, so this pointer is kept to fill the job's slots
  // later. The statement owns the token.
  TKDBExprToken* job = jobName.get();
  AddArgument(Token, std::move(jobName));
  ExpectKeyword(u"RUN");
  ExpectKeyword(u"AS");
  AddArgument(Token, ParseObjectName(ttUSER, u"user name"));
  ExpectKeyword(u"FROM");
  AddArgument(Token, ParsePrimary({}));
  ExpectKeyword(u"TO");
  AddArgument(Token, ParsePrimary({}));
  ParseJobSchedule(Token);
  ExpectKeyword(u"BETWEEN");
  AddArgument(Token, ParsePrimary({}));
  ExpectKeyword(u"AND");
  AddArgument(Token, ParsePrimary({}));
  AddArgument(Token, ParseWordValue({u"CATEGORY"}));
  PushLiteral();
  // poAllowDatabaseUse permits USE inside the job, which ParseUseControl otherwise refuses.
  ParseJobSlots(job, Options - poRequireLineTerm + poAllowDatabaseUse);
  Token->WriteTokenConstant(u"JOB " + QuotedName(job->ReadName()) + u"\r\n" + PopLiteral());
  ParseVersionedOptions(Token, true);
}

// The schedule clause (slot 4, TokenID the schedule kind) and its details in slots 5 to 9:
// interval count, day list, day of the month, ordinal week with its day, month list.
void TKDBExprParser::ParseJobSchedule(TKDBExprToken* Token) {
  TKDBTokenPtr schedule = NewClause();
  // These stay null unless the chosen schedule sets them. They are added together at the end, so
  // the six slots are filled in the same order for each kind of schedule.
  TKDBTokenPtr count;
  TKDBTokenPtr days;
  TKDBTokenPtr dayOfMonth;
  TKDBTokenPtr ordinal;
  TKDBTokenPtr months;
  // For schedules that may be limited to certain days; without ON the day list stays null.
  const auto optionalDays = [&] {
    if (SkipKeyword(u"ON")) days = ParseDayList();
  };
  // Weekly schedules have no meaning without days, so ON is demanded.
  const auto requiredDays = [&] {
    ExpectKeyword(u"ON");
    days = ParseDayList();
  };
  if (SkipKeyword(u"ONCE")) {
    schedule->WriteTokenID(ScheduleOnce);
  } else if (SkipKeyword(u"HOURLY")) {
    schedule->WriteTokenID(ScheduleHourly);
    optionalDays();
  } else if (SkipKeyword(u"DAILY")) {
    schedule->WriteTokenID(ScheduleDaily);
    optionalDays();
  } else if (SkipKeyword(u"WEEKLY")) {
    schedule->WriteTokenID(ScheduleWeekly);
    requiredDays();
  } else if (SkipKeyword(u"MONTHLY")) {
    schedule->WriteTokenID(ScheduleMonthly);
    ExpectKeyword(u"ON");
    // Two ways to name the day: ON DAY n fills slot 7, and an ordinal with a day of the week fills
    // slot 8. The other slot stays null.
    if (SkipKeyword(u"DAY")) {
      dayOfMonth = ParsePrimary({});
    } else {
      static constexpr KStringView ordinals[] = {u"FIRST", u"SECOND", u"THIRD", u"FOURTH", u"LAST"};
      KString number;
      for (size_t index = 0; index < std::size(ordinals); ++index) {
        if (!IsKeyword(ordinals[index])) continue;
        // The ordinal is stored as a digit: FIRST has index 0 and gives "1", SECOND gives "2", and
        // LAST has index 4 and gives "5".
        number = KString(1, static_cast<char16_t>(u'1' + index));
        NextToken();
        break;
      }
      ordinal = NewConstant(ttCONST, DataTypeInteger, number);
      // The day of the week hangs below the ordinal constant, so SECOND with its day takes one
      // slot, not two.
      AddArgument(ordinal.get(), ParseDayOfWeek());
    }
    ExpectKeyword(u"OF");
    months = ParseMonthList();
  } else if (SkipKeyword(u"EVERY")) {
    // The count comes before the unit in the text, so it is read before the kind is known. "EVERY
    // 15 MINUTES" gives count 15 and kind ScheduleEveryMinutes.
    count = ParsePrimary({});
    if (SkipKeyword(u"MINUTES")) {
      schedule->WriteTokenID(ScheduleEveryMinutes);
      optionalDays();
    } else if (SkipKeyword(u"HOURS")) {
      schedule->WriteTokenID(ScheduleEveryHours);
      optionalDays();
    } else if (SkipKeyword(u"DAYS")) {
      // The one EVERY form that takes no day list.
      schedule->WriteTokenID(ScheduleEveryDays);
    } else if (SkipKeyword(u"WEEKS")) {
      schedule->WriteTokenID(ScheduleEveryWeeks);
      requiredDays();
    } else {
      ErrorExpected(u"DAYS, WEEKS");
    }
  } else if (SkipKeyword(u"AT")) {
    ExpectKeyword(u"SERVER");
    ExpectKeyword(u"START");
    schedule->WriteTokenID(ScheduleAtServerStart);
  } else {
    ErrorExpected(u"ONCE, HOURLY, DAILY, WEEKLY, MONTHLY, EVERY, AT SERVER START");
  }
  AddArgument(Token, std::move(schedule));
  AddArgument(Token, std::move(count));
  AddArgument(Token, std::move(days));
  AddArgument(Token, std::move(dayOfMonth));
  AddArgument(Token, std::move(ordinal));
  AddArgument(Token, std::move(months));
}

// Local and remote stores fill the same 17 slots: 0 name, 1 local path, 2 to 14 the remote
// settings, 15 description, 16 attributes. The half that does not apply is nil.
void TKDBExprParser::ParseStoreDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  (void)Options;
  AddArgument(Token, ParseObjectName(ttSTORE, u"store name"));
  ExpectKeyword(u"AS");
  if (SkipKeyword(u"LOCAL")) {
    ExpectKeyword(u"PATH");
    AddArgument(Token, ParsePrimary({}));
    // Thirteen nils for address, host, port, service, user, password, store, signature, encryption
    // flag, encryption password, compression, timeout and ping. A new remote setting must raise
    // this bound as well, or description and attributes would sit in different slots for the two
    // forms.
    for (int32_t slot = 2; slot <= 14; ++slot) AddNil(Token);
  } else if (SkipKeyword(u"REMOTE")) {
    AddNil(Token);
    // Two alternatives filling one of two slots each.
    const auto either = [this, Token](KStringView First, KStringView Second, KStringView Expected) {
      // The position tells which word was used: ADDRESS fills slot 2 and leaves 3 nil, while HOST
      // leaves 2 nil and fills 3. PORT and SERVICE do the same with 4 and 5.
      const bool first = SkipKeyword(First);
      if (!first && !SkipKeyword(Second)) ErrorExpected(Expected);
      TKDBTokenPtr value = ParsePrimary({});
      if (!first) AddNil(Token);
      AddArgument(Token, std::move(value));
      if (first) AddNil(Token);
    };
    either(u"ADDRESS", u"HOST", u"ADDRESS, HOST");
    either(u"PORT", u"SERVICE", u"PORT, SERVICE");
    ExpectKeyword(u"USER");
    AddArgument(Token, ParseObjectName(ttUSER, u"user name"));
    ExpectKeyword(u"PASSWORD");
    AddArgument(Token, ParsePrimary({}));
    ExpectKeyword(u"STORE");
    AddArgument(Token, ParseObjectName(ttSTORE, u"store name"));
    AddArgument(Token, ParseWordValue({u"SIGNATURE"}));
    TKDBTokenPtr encrypted = ParseFlagClause({u"ENCRYPTED"});
    TKDBTokenPtr password;
    // WITH PASSWORD is accepted only straight after ENCRYPTED. Failing that, ENCRYPTION PASSWORD
    // is tried, with or without the flag. Both spellings end up in slot 11.
    if (encrypted != nullptr) password = ParseWordValue({u"WITH", u"PASSWORD"});
    if (password == nullptr) password = ParseWordValue({u"ENCRYPTION", u"PASSWORD"});
    AddArgument(Token, std::move(encrypted));
    AddArgument(Token, std::move(password));
    AddArgument(Token, ParseWordValue({u"COMPRESSION"}));
    AddArgument(Token, ParseWordValue({u"TIMEOUT"}));
    AddArgument(Token, ParseWordValue({u"PING"}));
  } else {
    ErrorExpected(u"LOCAL, REMOTE");
  }
  AddArgument(Token, ParseDescriptionClause());
  AddArgument(Token, ParseWordValue({u"ATTRIBUTES"}));
}

// Slot 0 is the object's name. Extra slots are placed where the CREATE form of the same kind has
// them, padded with nils where needed.
TKDBTokenPtr TKDBExprParser::ParseDropStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toDROP);
  TKDBExprToken* token = statement.get();
  if (SkipKeyword(u"TABLE")) {
    token->WriteTokenID(ObjectKindTable);
    AddArgument(token, ParseTableObjectName(Options - poAllowSchemaQualifier));
    return statement;
  }
  const TNamedKind* kind = FindNamedKind(*this);
  if (kind == nullptr) ErrorExpected(DropKinds);
  NextToken();
  if (!kind->SecondWord.empty()) ExpectKeyword(kind->SecondWord);
  token->WriteTokenID(kind->Kind);
  AddArgument(token, ParseObjectName(kind->TokenType, kind->Description));
  switch (kind->Kind) {
    case ObjectKindDatabase:
    case ObjectKindStore:
      // Only databases and stores accept KEEP CONTENTS; for them slot 1 holds the flag.
      AddArgument(token, ParseFlagClause({u"KEEP", u"CONTENTS"}));
      break;
    case ObjectKindIndex:
      ExpectKeyword(u"FROM");
      AddArgument(token, ParseTableObjectName(Options - poAllowSchemaQualifier));
      // Name and table take slots 0 and 1, so these five nils bring the backup option to slot 7.
      for (int32_t slot = 2; slot <= 6; ++slot) AddNil(token);
      AddArgument(token, ParseNoBackupFiles());
      break;
    case ObjectKindTrigger:
      ExpectKeyword(u"FROM");
      // Skips slot 1, the column list of CREATE TRIGGER, so the table lands in slot 2.
      AddNil(token);
      AddArgument(token, ParseTableObjectName(Options - poAllowSchemaQualifier));
      break;
    default:
      break;
  }
  return statement;
}

// The new name is the last argument, but its slot depends on the kind: 1 for most kinds, 2 for an
// index and 3 for a trigger, whose table comes in between. The old and new names are read by the
// same rules.
TKDBTokenPtr TKDBExprParser::ParseRenameStatement(TKDBParseOptions Options) {
  TKDBTokenPtr statement = NewStatement(toRENAME);
  TKDBExprToken* token = statement.get();
  const TKDBParseOptions tableOptions = Options - poAllowSchemaQualifier;
  if (SkipKeyword(u"FILE")) {
    // Files have an operator of their own and no object kind, so TokenID is not written here.
    token->WriteTokenOperator(toRENAMEFILE);
    ParseStoredName(token, ttFILE, u"file name", u"IN");
    ExpectKeyword(u"TO");
    AddArgument(token, ParseObjectName(ttFILE, u"file name"));
    return statement;
  }
  if (SkipKeyword(u"TABLE")) {
    token->WriteTokenID(ObjectKindTable);
    AddArgument(token, ParseTableObjectName(tableOptions));
    ExpectKeyword(u"TO");
    AddArgument(token, ParseTableObjectName(tableOptions));
    return statement;
  }
  const TNamedKind* kind = FindNamedKind(*this);
  if (kind == nullptr) ErrorExpected(KString(DropKinds) + u", FILE");
  NextToken();
  if (!kind->SecondWord.empty()) ExpectKeyword(kind->SecondWord);
  token->WriteTokenID(kind->Kind);
  AddArgument(token, ParseObjectName(kind->TokenType, kind->Description));
  if (kind->Kind == ObjectKindIndex || kind->Kind == ObjectKindTrigger) {
    ExpectKeyword(u"ON");
    // Keeps a trigger's table in slot 2, while an index has it in slot 1.
    if (kind->Kind == ObjectKindTrigger) AddNil(token);
    AddArgument(token, ParseTableObjectName(tableOptions));
  }
  ExpectKeyword(u"TO");
  AddArgument(token, ParseObjectName(kind->TokenType, kind->Description));
  return statement;
}

TKDBTokenPtr TKDBExprParser::ParseEnableStatement(TKDBParseOptions Options) {
  return ParseEnableOrDisable(Options, true);
}

TKDBTokenPtr TKDBExprParser::ParseDisableStatement(TKDBParseOptions Options) {
  return ParseEnableOrDisable(Options, false);
}

// Both statements build the same token and differ in the operator. The plural forms put nil where
// the singular ones have a name, so a nil in slot 0 stands for not naming a single trigger or job.
TKDBTokenPtr TKDBExprParser::ParseEnableOrDisable(TKDBParseOptions Options, bool Enabling) {
  TKDBTokenPtr statement = NewStatement(Enabling ? toENABLE : toDISABLE);
  TKDBExprToken* token = statement.get();
  const auto onTable = [&] {
    ExpectKeyword(u"ON");
    AddArgument(token, ParseTableObjectName(Options - poAllowSchemaQualifier));
  };
  if (SkipKeyword(u"TRIGGER")) {
    token->WriteTokenID(ObjectKindTrigger);
    AddArgument(token, ParseObjectName(ttTRIGGER, u"trigger name"));
    // Slot 1 is the column list in CREATE TRIGGER and is unused here; the nil puts the table in
    // slot 2.
    AddNil(token);
    onTable();
  } else if (SkipKeyword(u"TRIGGERS")) {
    token->WriteTokenID(ObjectKindTrigger);
    AddNil(token);
    AddNil(token);
    onTable();
  } else if (SkipKeyword(u"JOB")) {
    token->WriteTokenID(ObjectKindJob);
    AddArgument(token, ParseObjectName(ttJOB, u"job name"));
  } else if (SkipKeyword(u"JOBS")) {
    token->WriteTokenID(ObjectKindJob);
    AddNil(token);
  } else if (SkipKeyword(u"DEFAULTS")) {
    token->WriteTokenID(ObjectKindDefaults);
    // DEFAULTS and GENERATED belong to the table itself, so with no name before it the table is in
    // slot 0.
    onTable();
  } else if (SkipKeyword(u"GENERATED")) {
    token->WriteTokenID(ObjectKindGenerated);
    onTable();
  } else if (SkipKeyword(u"STATEMENT")) {
    ExpectKeyword(u"LOGGING");
    token->WriteTokenID(ObjectKindStatementLogging);
    // The two limits can be given only when switching logging on; DISABLE STATEMENT LOGGING has no
    // arguments.
    if (Enabling) {
      AddArgument(token, ParseWordValue({u"MINIMUM", u"EXECUTION"}));
      AddArgument(token, ParseWordValue({u"MAXIMUM", u"LOGGED"}));
    }
  } else {
    ErrorExpected(u"TRIGGER, TRIGGERS, JOB, JOBS, DEFAULTS, GENERATED, STATEMENT");
  }
  return statement;
}

// The dynamic statement SET, with operator toSETDYN, apart from the control SET that
// ParseSetControl reads as toSET. TokenID says what is set, and slot 0 holds the new value.
TKDBTokenPtr TKDBExprParser::ParseSetStatement(TKDBParseOptions Options) {
  (void)Options;
  TKDBTokenPtr statement = NewStatement(toSETDYN);
  TKDBExprToken* token = statement.get();
  struct TStoreSetting {
    KStringView Word;
    int32_t Kind;
  };
  static constexpr TStoreSetting stores[] = {{u"BACKUPS", ObjectKindBackupsStore},
                                             {u"FILES", ObjectKindFilesStore},
                                             {u"UPDATES", ObjectKindUpdatesStore}};
  // The three store settings share one syntax, WORD STORE TO name, and differ only in the kind, so
  // they are driven by the table above.
  for (const TStoreSetting& store : stores) {
    if (!SkipKeyword(store.Word)) continue;
    token->WriteTokenID(store.Kind);
    ExpectKeyword(u"STORE");
    ExpectKeyword(u"TO");
    AddArgument(token, ParseObjectName(ttSTORE, u"store name"));
    return statement;
  }
  if (SkipKeyword(u"INFORMATION")) {
    token->WriteTokenID(ObjectKindInformationCollate);
    ExpectKeyword(u"COLLATE");
    ExpectKeyword(u"TO");
    // With no identifier after TO, slot 0 is passed as null and this parser raises no error.
    AddArgument(token, IsIdentifierToken() ? ParseCollationName() : nullptr);
  } else if (SkipKeyword(u"MIGRATOR")) {
    token->WriteTokenID(ObjectKindMigrator);
    ExpectKeyword(u"TO");
    AddArgument(token, ParseObjectName(ttMIGRATOR, u"migrator name"));
  } else {
    ErrorExpected(u"BACKUPS, FILES, UPDATES, INFORMATION, MIGRATOR");
  }
  return statement;
}

// Resets either one job, by name, or the statistics of a session, given by a value in slot 0.
TKDBTokenPtr TKDBExprParser::ParseResetStatement(TKDBParseOptions Options) {
  (void)Options;
  TKDBTokenPtr statement = NewStatement(toRESET);
  TKDBExprToken* token = statement.get();
  if (SkipKeyword(u"JOB")) {
    token->WriteTokenID(ObjectKindJob);
    AddArgument(token, ParseObjectName(ttJOB, u"job name"));
    return statement;
  }
  if (SkipKeyword(u"SERVER")) {
    // SERVER is optional: SERVER SESSION STATISTICS and SESSION STATISTICS give the same token.
    // The test in the other branch also consumes SESSION when it is there.
    ExpectKeyword(u"SESSION");
  } else if (!SkipKeyword(u"SESSION")) {
    ErrorExpected(u"SERVER SESSION STATISTICS, JOB");
  }
  ExpectKeyword(u"STATISTICS");
  token->WriteTokenID(ObjectKindSessionStatistics);
  AddArgument(token, ParsePrimary({}));
  return statement;
}

}  // namespace kdb
