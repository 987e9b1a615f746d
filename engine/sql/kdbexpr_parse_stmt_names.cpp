// Names and the small pieces that definitions, statements, controls and routine texts share:
// table names, privileges, column definitions with their value clauses, constraints with their
// referential actions, routine parameters and the day and month lists of job schedules.
// DEFAULT, GENERATED ... AS, COMPUTED, CHECK and WHEN keep the expression's source text exactly
// as written (trailing blanks and comments included), which is what the catalog stores.
#include <string>

#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// The words of Privileges joined for the error text of ParsePrivilege. Both hold the same eleven
// words, so a privilege added to one must be added to the other, or the message no longer matches
// what is accepted.
constexpr KStringView PrivilegeWords =
    u"SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, MAINTAIN, BACKUP, RESTORE, EXECUTE";
constexpr KStringView Privileges[] = {u"SELECT", u"INSERT",   u"UPDATE", u"DELETE",  u"CREATE", u"ALTER",
                                      u"DROP",   u"MAINTAIN", u"BACKUP", u"RESTORE", u"EXECUTE"};

// The engine's short day and month names, as a job schedule writes them.
constexpr KStringView DayNames[] = {u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"Sun"};
// Order matters here as in DayNames: the index of a name is the argument slot that ParseNameSlots
// fills, so Jan is slot 0 and Dec is slot 11.
constexpr KStringView MonthNames[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                      u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// Words after a column's NOT NULL clause that end its constraint list: the table options.
constexpr KStringView ColumnEndWords[] = {u"DESCRIPTION", u"VERSION",     u"READONLY",  u"READWRITE",
                                          u"ENCRYPTED",   u"UNENCRYPTED", u"INDEX",     u"BLOB",
                                          u"PUBLISH",     u"MAX",         u"ATTRIBUTES"};

// Tests the current token against each word and gives the index of the first match, or -1. Nothing
// is consumed, so callers can look first and advance later. The index carries meaning for the day
// and month arrays; the other callers test only its sign.
template <size_t N>
int32_t FindWord(const TKDBExprLexer& Lexer, const KStringView (&Words)[N]) {
  for (size_t index = 0; index < N; ++index)
    if (Lexer.IsKeyword(Words[index])) return static_cast<int32_t>(index);
  return -1;
}

}  // namespace

// Like FindWord, this looks at the current token without consuming it; an empty list gives false.
bool TKDBExprParser::IsAnyKeyword(std::initializer_list<KStringView> Words) const {
  for (KStringView word : Words)
    if (IsKeyword(word)) return true;
  return false;
}

TKDBTokenPtr TKDBExprParser::NewBooleanConstant(bool Value) {
  return NewConstant(ttCONST, DataTypeBoolean, Value ? u"TRUE" : u"FALSE");
}

// DatabaseName is only a fallback: a name written with its own database keeps it, and an
// unqualified one takes the preset.
TKDBTokenPtr TKDBExprParser::ParseTableObjectName(TKDBParseOptions Options, KStringView DatabaseName) {
  // The naming rules are those of a FROM source; only the node kind and the preset differ.
  TKDBTokenPtr table = ParseTableName(Options);
  table->WriteTokenType(ttTABLE);
  if (table->ReadDatabaseName().empty()) table->WriteDatabaseName(DatabaseName);
  return table;
}

TKDBTokenPtr TKDBExprParser::ParsePrivilege() {
  // A match alone is not enough, the token must also be of the identifier kind. ErrorExpected does
  // not come back, so the code below can rely on a valid word.
  if (!IsToken(tkIdentifier) || FindWord(*this, Privileges) < 0) ErrorExpected(PrivilegeWords);
  TKDBTokenPtr privilege = NewToken(ttPRIVILEGE);
  privilege->WriteName(TokenText());
  NextToken();
  return privilege;
}

// Returns null without reading anything when columns are not allowed, and that option wins over
// poColumnsRequired if both are set. Without either option the list is optional and its opening
// parenthesis decides. Once entered, the loop demands at least one name, so empty parentheses are
// not accepted.
TKDBTokenPtr TKDBExprParser::ParseColumnNameList(TKDBParseOptions Options) {
  if (Options.Contains(poColumnsNotAllowed)) return nullptr;
  if (!Options.Contains(poColumnsRequired) && !IsToken(u'(')) return nullptr;
  TKDBTokenPtr columns = NewClause();
  ExpectToken(u'(');
  do {
    AddArgument(columns.get(), ParseObjectName(ttCOLUMN, u"column name"));
  } while (SkipToken(u','));
  ExpectToken(u')');
  return columns;
}

TKDBTokenPtr TKDBExprParser::ParseColumnDefinition(TKDBParseOptions Options, bool Altering) {
  TKDBTokenPtr column = ParseObjectName(ttCOLUMN, u"column name");
  ParseColumnBody(column.get(), Options, Altering);
  return column;
}

// Fills a column node that already has its name. The arguments are positional: data type,
// compression, value clause, NOT NULL, constraints, description. A missing clause is still handed
// on as null, so a new clause or a changed order affects whatever reads the node by index.
void TKDBExprParser::ParseColumnBody(TKDBExprToken* Column, TKDBParseOptions Options, bool Altering) {
  TKDBTokenPtr dataType = NewToken(ttDATATYPE);
  ParseDataType(dataType.get(), Options, false, true);
  AddArgument(Column, std::move(dataType));
  AddArgument(Column, ParseCompressionClause());
  // The three value clauses exclude each other and share one argument; the clause's operator tells
  // them apart, for example toCOMPUTED or toDEFAULT.
  if (IsKeyword(u"GENERATED"))
    AddArgument(Column, ParseGeneratedClause());
  else if (IsKeyword(u"COMPUTED"))
    AddArgument(Column, ParseComputedClause());
  else
    AddArgument(Column, ParseDefaultClause(true));
  AddArgument(Column, ParseNotNullClause());

  // Decides where the constraint list stops, without consuming the token. AT and NO end it only
  // while altering, and a closing parenthesis only while not altering, where it closes the
  // surrounding column list. A token that ends nothing here must start a constraint, or
  // ParseConstraint raises an error.
  const auto columnEnds = [&] {
    return FindWord(*this, ColumnEndWords) >= 0 || (Altering && IsAnyKeyword({u"AT", u"NO"})) ||
           IsToken(u',') || (!Altering && IsToken(u')')) || IsToken(GetLineTerm()) || IsToken(tkEnd);
  };
  if (columnEnds()) {
    AddNil(Column);
  } else {
    TKDBTokenPtr constraints = NewClause();
    do {
      // A column constraint applies to its own column, so a column list is switched off. Dropping
      // poColumnsRequired also lets a bare REFERENCES through in ParseConstraintBody.
      TKDBTokenPtr constraint = ParseConstraint(Options + poColumnsNotAllowed - poColumnsRequired);
      // ParseConstraint does not read the ERROR clause, so it is added here, after the five
      // arguments of the constraint body.
      AddArgument(constraint.get(), ParseConstraintError());
      AddArgument(constraints.get(), std::move(constraint));
    } while (!columnEnds());
    AddArgument(Column, std::move(constraints));
  }
  // DESCRIPTION is one of ColumnEndWords, which is why the loop above leaves it for this call.
  AddArgument(Column, ParseDescriptionClause());
}

TKDBTokenPtr TKDBExprParser::ParseCompressionClause() {
  if (!IsKeyword(u"COMPRESSION")) return nullptr;
  TKDBTokenPtr clause = NewClause();
  NextToken();
  AddArgument(clause.get(), ParsePrimary({}));
  return clause;
}

// With RequireKeyword false the current token is already the start of the value, and a clause
// always results; with true, a missing DEFAULT gives null.
TKDBTokenPtr TKDBExprParser::ParseDefaultClause(bool RequireKeyword) {
  if (RequireKeyword && !IsKeyword(u"DEFAULT")) return nullptr;
  TKDBTokenPtr clause = NewClause(toDEFAULT);
  if (RequireKeyword) NextToken();
  PushLiteral();
  // Parsing at the additive level leaves a following NOT NULL to ParseNotNullClause. PushLiteral
  // comes after the keyword is passed and PopLiteral right after the value, so the text holds the
  // expression without DEFAULT.
  TKDBTokenPtr value = ParseAdditive({});
  KString text = PopLiteral();
  // A hexadecimal literal's token starts at its apostrophe, so the captured text lacks the X.
  if (value->ReadTokenType() == ttCONST && value->ReadDataType() == DataTypeBytes) text = u"X" + text;
  // For DEFAULT X'0A' the captured text is '0A' and the stored text is X'0A'.
  clause->WriteTokenConstant(text);
  AddArgument(clause.get(), std::move(value));
  return clause;
}

// Three forms are told apart by operator. ALWAYS AS IDENTITY and BY DEFAULT AS IDENTITY carry two
// arguments, start and step; ALWAYS AS with an expression carries that expression alone, plus its
// source text.
TKDBTokenPtr TKDBExprParser::ParseGeneratedClause() {
  if (!IsKeyword(u"GENERATED")) return nullptr;
  TKDBTokenPtr clause = NewClause();
  NextToken();
  // [(START WITH start [, INCREMENT BY step])]. Seeds and steps may be negative: the catalog
  // writes them back that way.
  const auto parseIdentityOptions = [this](TKDBExprToken* Clause) {
    // Both arguments are added in every case. No parentheses give nil and nil, (START WITH 10)
    // gives 10 and nil, and (START WITH 10, INCREMENT BY 5) gives 10 and 5. A step without a start
    // is rejected.
    if (!SkipToken(u'(')) {
      AddNil(Clause);
      AddNil(Clause);
      return;
    }
    ExpectKeyword(u"START");
    ExpectKeyword(u"WITH");
    AddArgument(Clause, ParseSigned({}));
    if (SkipToken(u',')) {
      ExpectKeyword(u"INCREMENT");
      ExpectKeyword(u"BY");
      AddArgument(Clause, ParseSigned({}));
    } else {
      AddNil(Clause);
    }
    ExpectToken(u')');
  };
  if (SkipKeyword(u"ALWAYS")) {
    ExpectKeyword(u"AS");
    if (SkipKeyword(u"IDENTITY")) {
      clause->WriteTokenOperator(toIDENTITY);
      parseIdentityOptions(clause.get());
    } else {
      clause->WriteTokenOperator(toGENERATED);
      PushLiteral();
      // poCheckForNotNull is passed because a column's NOT NULL clause may directly follow the
      // expression.
      TKDBTokenPtr value = ParseOr({poCheckForNotNull});
      clause->WriteTokenConstant(PopLiteral());
      AddArgument(clause.get(), std::move(value));
    }
  } else if (SkipKeyword(u"BY")) {
    ExpectKeyword(u"DEFAULT");
    ExpectKeyword(u"AS");
    ExpectKeyword(u"IDENTITY");
    clause->WriteTokenOperator(toDEFAULTIDENTITY);
    parseIdentityOptions(clause.get());
  } else {
    ErrorExpected(u"ALWAYS, BY");
  }
  return clause;
}

TKDBTokenPtr TKDBExprParser::ParseComputedClause() {
  if (!IsKeyword(u"COMPUTED")) return nullptr;
  TKDBTokenPtr clause = NewClause(toCOMPUTED);
  NextToken();
  ExpectKeyword(u"ALWAYS");
  ExpectKeyword(u"AS");
  PushLiteral();
  // Unlike the GENERATED expression, this one is also parsed with poNoUDFs.
  TKDBTokenPtr value = ParseOr({poNoUDFs, poCheckForNotNull});
  clause->WriteTokenConstant(PopLiteral());
  AddArgument(clause.get(), std::move(value));
  return clause;
}

// Adds exactly two arguments, code then message. Both are mandatory and in this order once ERROR
// has been read.
void TKDBExprParser::ParseErrorCodeAndMessage(TKDBExprToken* Clause) {
  ExpectKeyword(u"CODE");
  AddArgument(Clause, ParsePrimary({}));
  ExpectKeyword(u"MESSAGE");
  AddArgument(Clause, ParsePrimary({}));
}

// The clause's presence is what marks the column as NOT NULL. Without ERROR it still holds two
// nils, so code and message keep their positions.
TKDBTokenPtr TKDBExprParser::ParseNotNullClause() {
  if (!IsKeyword(u"NOT")) return nullptr;
  TKDBTokenPtr clause = NewClause();
  NextToken();
  ExpectKeyword(u"NULL");
  if (SkipKeyword(u"ERROR")) {
    ParseErrorCodeAndMessage(clause.get());
  } else {
    AddNil(clause.get());
    AddNil(clause.get());
  }
  return clause;
}

// Here a missing ERROR gives null instead of a clause with two nils, unlike ParseNotNullClause.
TKDBTokenPtr TKDBExprParser::ParseConstraintError() {
  if (!IsKeyword(u"ERROR")) return nullptr;
  TKDBTokenPtr clause = NewClause();
  NextToken();
  ParseErrorCodeAndMessage(clause.get());
  return clause;
}

// Returns the parsed value itself, with no clause around it.
TKDBTokenPtr TKDBExprParser::ParseDescriptionClause() {
  if (!SkipKeyword(u"DESCRIPTION")) return nullptr;
  return ParsePrimary({});
}

TKDBTokenPtr TKDBExprParser::ParseConstraint(TKDBParseOptions Options) {
  TKDBTokenPtr constraint = NewToken(ttCONSTRAINT);
  if (SkipKeyword(u"CONSTRAINT")) {
    if (!IsIdentifierToken()) ErrorExpected(u"constraint name");
    constraint->WriteName(TokenText());
    NextToken();
  }
  ParseConstraintBody(constraint.get(), Options);
  return constraint;
}

// Each accepted form adds five arguments: columns or CHECK condition, referenced table, referenced
// columns, update action, delete action. Forms without references pad with four nils, so a reader
// can index without looking at the operator first.
void TKDBExprParser::ParseConstraintBody(TKDBExprToken* Constraint, TKDBParseOptions Options) {
  const auto addNils = [Constraint](int32_t Count) {
    for (int32_t index = 0; index < Count; ++index) AddNil(Constraint);
  };
  const auto parseReferences = [&] {
    ExpectKeyword(u"REFERENCES");
    AddArgument(Constraint, ParseTableObjectName(Options - poAllowSchemaQualifier));
    // poColumnsNotAllowed has to be removed as well as poColumnsRequired added, since
    // ParseColumnNameList tests the former first and would skip the referenced columns of a column
    // constraint.
    AddArgument(Constraint, ParseColumnNameList(Options + poColumnsRequired - poColumnsNotAllowed));
    ParseReferentialActions(Constraint);
  };
  if (SkipKeyword(u"PRIMARY")) {
    ExpectKeyword(u"KEY");
    Constraint->WriteTokenOperator(toPRIMARYKEY);
    AddArgument(Constraint, ParseColumnNameList(Options));
    addNils(4);
  } else if (SkipKeyword(u"UNIQUE")) {
    Constraint->WriteTokenOperator(toUNIQUE);
    AddArgument(Constraint, ParseColumnNameList(Options));
    addNils(4);
  } else if (SkipKeyword(u"FOREIGN")) {
    ExpectKeyword(u"KEY");
    Constraint->WriteTokenOperator(toFOREIGNKEY);
    AddArgument(Constraint, ParseColumnNameList(Options));
    parseReferences();
  } else if (IsKeyword(u"REFERENCES") && !Options.Contains(poColumnsRequired)) {
    // REFERENCES was only looked at, not consumed, because parseReferences expects it itself. The
    // nil stands for the missing column list.
    Constraint->WriteTokenOperator(toFOREIGNKEY);
    AddNil(Constraint);
    parseReferences();
  } else if (SkipKeyword(u"CHECK")) {
    Constraint->WriteTokenOperator(toCHECK);
    PushLiteral();
    TKDBTokenPtr condition = ParseOr(Options - poColumnsRequired - poColumnsNotAllowed);
    Constraint->WriteTokenConstant(PopLiteral());
    AddArgument(Constraint, std::move(condition));
    addNils(4);
  } else {
    ErrorExpected(u"PRIMARY, UNIQUE, FOREIGN, REFERENCES, CHECK");
  }
}

// One referential action; NO ACTION is nil.
static TKDBTokenOperator ReadReferentialAction(TKDBExprParser& Parser) {
  if (Parser.SkipKeyword(u"CASCADE")) return toCASCADE;
  if (Parser.SkipKeyword(u"RESTRICT")) return toRESTRICT;
  if (Parser.SkipKeyword(u"SET")) {
    if (Parser.SkipKeyword(u"NULL")) return toSETNULL;
    if (Parser.SkipKeyword(u"DEFAULT")) return toSETDEFAULT;
    Parser.ErrorExpected(u"NULL, DEFAULT");
  }
  if (Parser.SkipKeyword(u"NO")) {
    Parser.ExpectKeyword(u"ACTION");
    return toNONE;
  }
  Parser.ErrorExpected(u"CASCADE, SET, RESTRICT, NO");
}

// When both actions are written, ON UPDATE comes first. Two arguments are added whatever was read:
// ON DELETE CASCADE gives nil and toCASCADE, and no ON at all gives nil twice.
void TKDBExprParser::ParseReferentialActions(TKDBExprToken* Token) {
  const auto action = [this]() -> TKDBTokenPtr {
    TKDBTokenPtr clause = NewClause();
    const TKDBTokenOperator op = ReadReferentialAction(*this);
    // NO ACTION drops the new clause, so it looks the same as an action that was not written.
    if (op == toNONE) return nullptr;
    clause->WriteTokenOperator(op);
    return clause;
  };
  TKDBTokenPtr onUpdate;
  TKDBTokenPtr onDelete;
  if (SkipKeyword(u"ON")) {
    if (SkipKeyword(u"UPDATE")) {
      onUpdate = action();
      if (SkipKeyword(u"ON")) {
        ExpectKeyword(u"DELETE");
        onDelete = action();
      }
    } else if (SkipKeyword(u"DELETE")) {
      onDelete = action();
    } else {
      ErrorExpected(u"UPDATE, DELETE");
    }
  }
  AddArgument(Token, std::move(onUpdate));
  AddArgument(Token, std::move(onDelete));
}

TKDBTokenPtr TKDBExprParser::ParseWhenClause(TKDBParseOptions Options) {
  if (!IsKeyword(u"WHEN")) return nullptr;
  TKDBTokenPtr clause = NewClause();
  NextToken();
  PushLiteral();
  TKDBTokenPtr condition = ParseOr(Options);
  clause->WriteTokenConstant(PopLiteral());
  AddArgument(clause.get(), std::move(condition));
  return clause;
}

// Never returns null: no list, an empty list and poNoParameters all give a clause without
// arguments. With poNoParameters an opening parenthesis stays unread.
TKDBTokenPtr TKDBExprParser::ParseParameterList(TKDBParseOptions Options) {
  TKDBTokenPtr parameters = NewClause();
  if (Options.Contains(poNoParameters) || !SkipToken(u'(')) return parameters;
  if (SkipToken(u')')) return parameters;
  do {
    TKDBTokenOperator direction = toINPUT;
    if (IsKeyword(u"OUT") || IsKeyword(u"INOUT")) {
      if (!Options.Contains(poAllowOutParameters)) ErrorInvalidExpression(u"output parameters not allowed");
      // The direction is taken before NextToken, while OUT or INOUT is still the current token. IN
      // is optional and changes nothing, as toINPUT is the starting value.
      direction = IsKeyword(u"OUT") ? toOUTPUT : toINPUTOUTPUT;
      NextToken();
    } else {
      SkipKeyword(u"IN");
    }
    TKDBTokenPtr parameter = ParseObjectName(ttPARAM, u"parameter name");
    parameter->WriteTokenOperator(direction);
    TKDBTokenPtr dataType = NewToken(ttDATATYPE);
    ParseDataType(dataType.get(), Options, false, false);
    AddArgument(parameter.get(), std::move(dataType));
    AddArgument(parameter.get(), ParseDescriptionClause());
    AddArgument(parameters.get(), std::move(parameter));
  } while (SkipToken(u','));
  ExpectToken(u')');
  return parameters;
}

// Starts at the data type, so the introducing keyword must already be consumed. The result is
// wrapped as a single parameter named Result, marked by toRESULT.
TKDBTokenPtr TKDBExprParser::ParseReturnsClause(TKDBParseOptions Options) {
  TKDBTokenPtr clause = NewClause();
  TKDBTokenPtr result = NewToken(ttPARAM, toRESULT);
  result->WriteName(u"Result");
  TKDBTokenPtr dataType = NewToken(ttDATATYPE);
  ParseDataType(dataType.get(), Options, false, false);
  AddArgument(result.get(), std::move(dataType));
  AddArgument(clause.get(), std::move(result));
  return clause;
}

// A list of short names separated by ",", each filling the slot of its position once.
template <size_t N>
static TKDBTokenPtr ParseNameSlots(TKDBExprParser& Parser, TKDBTokenPtr Clause, const KStringView (&Names)[N],
                                   KStringView Duplicate, KStringView Missing) {
  // All N slots exist as nil before the first name is read, so SetArgument can fill them in any
  // order. "Wed, Mon" fills slots 2 and 0; the written order is lost.
  for (size_t index = 0; index < N; ++index) Clause->AddArgument(nullptr);
  do {
    const int32_t index = FindWord(Parser, Names);
    // Raised for an unknown word or a trailing comma too, not only for an empty list.
    if (index < 0) Parser.ErrorInvalidExpression(Missing);
    if (Clause->ReadArgument(index) != nullptr) Parser.ErrorInvalidExpression(Duplicate);
    TKDBTokenPtr name = Parser.NewToken(ttCONST);
    name->WriteTokenConstant(Names[index]);
    name->WriteDataType(DataTypeCharacter);
    name->WriteLength(static_cast<int32_t>(Names[index].size()));
    // release() hands ownership of the node to the clause.
    Clause->SetArgument(index, name.release());
    Parser.NextToken();
  } while (Parser.SkipToken(u','));
  return Clause;
}

TKDBTokenPtr TKDBExprParser::ParseDayList() {
  return ParseNameSlots(*this, NewClause(), DayNames, u"duplicate day specified",
                        u"at least one day must be specified");
}

TKDBTokenPtr TKDBExprParser::ParseMonthList() {
  return ParseNameSlots(*this, NewClause(), MonthNames, u"duplicate month specified",
                        u"at least one month must be specified");
}

// Yields a number counted from 1, unlike the slots of ParseDayList: Mon becomes 1, Wed 3 and Sun
// 7.
TKDBTokenPtr TKDBExprParser::ParseDayOfWeek() {
  const int32_t index = FindWord(*this, DayNames);
  if (index < 0) ErrorInvalidExpression(u"a day must be specified");
  const std::string number = std::to_string(index + 1);
  TKDBTokenPtr day = NewConstant(ttCONST, DataTypeInteger, KString(number.begin(), number.end()));
  NextToken();
  return day;
}

// The result is true or null, never a false constant. Once NO is seen, BACKUP FILES must follow.
TKDBTokenPtr TKDBExprParser::ParseNoBackupFiles() {
  if (!IsKeyword(u"NO")) return nullptr;
  TKDBTokenPtr flag = NewBooleanConstant(true);
  NextToken();
  ExpectKeyword(u"BACKUP");
  ExpectKeyword(u"FILES");
  return flag;
}

}  // namespace kdb
