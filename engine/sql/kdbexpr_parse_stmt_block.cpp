// The frame of the procedural dialect: labels, BEGIN ... END blocks with their declarations,
// statements, RETURN and FINALLY or EXCEPTION section, the bare statement lists of IF, CASE and
// the loops, and the entry points that parse a whole routine text (function, procedure,
// script, job, trigger). The options a statement is read with derive from the block's: only a
// named block's own DECLAREs may declare, statements end with the terminator, and an EXCEPTION
// section may handle errors.
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// Words that start a statement of a list, so no label stands before them.
constexpr std::initializer_list<KStringView> StatementStartWords = {
    u"BEGIN", u"END",  u"DECLARE", u"RAISE",    u"RETRY",     u"SET",    u"LOG",    u"ABORT",
    u"IF",    u"ELSE", u"CASE",    u"ITERATE",  u"LEAVE",     u"LOOP",   u"REPEAT", u"WHILE",
    u"FOR",   u"USE",  u"START",   u"ROLLBACK", u"COMMIT",    u"OPEN",   u"CLOSE",  u"REFRESH",
    u"FETCH", u"CALL", u"PREPARE", u"EXECUTE",  u"UNPREPARE", u"INSERT", u"UPDATE", u"DELETE"};

}  // namespace

// Leaves LabelName cleared when the current word starts a statement. Any other word is taken as a
// label, so it must be an identifier, then a colon, then a block or loop word. A mistyped
// statement word thus fails at the colon, and a label before IF is refused.
void TKDBExprParser::ParseLabel(KString& LabelName) {
  LabelName.clear();
  if (IsAnyKeyword(StatementStartWords)) return;
  if (!IsIdentifierToken()) ErrorExpected(u"label name");
  LabelName = TokenText();
  NextToken();
  ExpectToken(u':');
  if (!IsAnyKeyword({u"BEGIN", u"LOOP", u"REPEAT", u"WHILE", u"FOR"}))
    ErrorExpected(u"BEGIN, LOOP, REPEAT, WHILE, FOR");
}

TKDBTokenPtr TKDBExprParser::ParseNamedBlock(TKDBParseOptions Options) {
  return ParseBlock(Options + poRequireNamedBlock, u"");
}

// Statements until a word that closes the list. Every statement reads its own label, the
// first one of a branch or loop body included.
void TKDBExprParser::ParseBlockStatements(TKDBExprToken* Clause, TKDBParseOptions Options, bool NamedBlock,
                                          bool Section) {
  const bool exceptionSection = Section && Clause->ReadTokenID() == BlockSectionException;
  const auto closes = [&] {
    if (IsToken(tkEnd) || IsAnyKeyword({u"END", u"EXCEPTION", u"RETURN"})) return true;
    // An EXCEPTION section reads on past FINALLY, so that a second section fails at END.
    if (!exceptionSection && IsKeyword(u"FINALLY")) return true;
    // ELSEIF, ELSE, WHEN and UNTIL end the unnamed bodies of IF, CASE and the loops. In the main
    // list of a named block they close nothing and are handed on as the start of a statement.
    if (NamedBlock && !Section) return false;
    return IsAnyKeyword({u"ELSEIF", u"ELSE", u"WHEN", u"UNTIL"});
  };
  while (!closes()) {
    KString label;
    ParseLabel(label);
    // A BEGIN inside a list opens a nested named block. It inherits poRequireLineTerm from the
    // list, so its END needs a terminator.
    if (IsKeyword(u"BEGIN"))
      AddArgument(Clause, ParseBlock(Options + poRequireNamedBlock, label));
    else
      AddArgument(Clause, ParseControl(Options, label));
  }
}

// Fills four slots in every case: declarations, statements, RETURN and section, with a bare clause
// or nil for what is absent. Named blocks read their own BEGIN and END; an unnamed body starts at
// its first statement and leaves the closing word, such as ELSE or UNTIL, to the caller.
TKDBTokenPtr TKDBExprParser::ParseBlock(TKDBParseOptions Options, const KString& LabelName) {
  // Every nested control body passes through here, so this bounds the nesting of controls.
  const TNestingGuard nesting(*this);
  const bool named = Options.Contains(poRequireNamedBlock);
  TKDBTokenPtr block = NewToken(ttBLOCK, named ? toNAMED : toNONE);
  if (named) {
    ExpectKeyword(u"BEGIN");
    block->WriteName(LabelName);
  }
  // Nested statements get neither the right to declare nor the demand for BEGIN, but they need a
  // terminator. Inside an unnamed body they lose poRequireReturn as well, while this block's own
  // RETURN is tested against the unreduced Options.
  TKDBParseOptions statementOptions = Options - poAllowDeclarations - poRequireNamedBlock + poRequireLineTerm;
  if (!named) statementOptions = statementOptions - poRequireReturn;

  TKDBTokenPtr declarations = NewToken(ttBLOCKCLAUSE);
  if (named) {
    while (IsKeyword(u"DECLARE"))
      AddArgument(declarations.get(), ParseControl(Options + poAllowDeclarations + poRequireLineTerm, u""));
  }
  AddArgument(block.get(), std::move(declarations));

  TKDBTokenPtr statements = NewToken(ttBLOCKCLAUSE);
  ParseBlockStatements(statements.get(), statementOptions, named, false);
  AddArgument(block.get(), std::move(statements));

  MarkControlLine();
  // RETURN closes the statement list, so it can stand only here, after the statements and before
  // the section. Leaving it out raises no error, even with poRequireReturn; the slot is then nil.
  if (IsKeyword(u"RETURN")) {
    if (!Options.Contains(poRequireReturn)) ErrorInvalidExpression(u"RETURN statement not allowed");
    TKDBTokenPtr control = NewControl(toRETURN);
    AddArgument(control.get(), ParseOr(Options));
    ExpectToken(GetLineTerm());
    AddArgument(block.get(), std::move(control));
  } else {
    AddNil(block.get());
  }

  if (IsKeyword(u"FINALLY") || IsKeyword(u"EXCEPTION")) {
    const bool handler = IsKeyword(u"EXCEPTION");
    TKDBTokenPtr section = NewToken(ttBLOCKCLAUSE);
    // Must be set before the statements are read, because ParseBlockStatements looks at it to
    // decide whether FINALLY ends the list.
    section->WriteTokenID(handler ? BlockSectionException : BlockSectionFinally);
    NextToken();
    ParseBlockStatements(
        section.get(), handler ? statementOptions + poAllowExceptionHandling : statementOptions, named, true);
    AddArgument(block.get(), std::move(section));
  } else {
    AddNil(block.get());
  }

  if (named) {
    ExpectKeyword(u"END");
    // With poRequireLineTerm, as for a nested block, END needs the terminator. With
    // poCheckEndRoutine alone, the text must end right after END. With neither, what follows is
    // left to the caller.
    if (Options.Contains(poRequireLineTerm))
      ExpectToken(GetLineTerm());
    else if (Options.Contains(poCheckEndRoutine) && !AtEnd())
      ErrorExpected(u"end of expression");
  }
  return block;
}

// The common frame of the five routine kinds: it checks the word, makes the token and lets the
// Slots method append the arguments. A script has no name, so its token is made before SCRIPT is
// skipped; the others get theirs from ParseObjectName.
TKDBTokenPtr TKDBExprParser::ParseRoutineText(KStringView Word, TKDBTokenType TokenType,
                                              KStringView Description, TKDBParseOptions Options,
                                              void (TKDBExprParser::*Slots)(TKDBExprToken*,
                                                                            TKDBParseOptions)) {
  CheckKeyword(Word);
  TKDBTokenPtr routine;
  if (TokenType == ttSCRIPT) {
    routine = NewToken(ttSCRIPT);
    NextToken();
  } else {
    NextToken();
    routine = ParseObjectName(TokenType, Description);
  }
  (this->*Slots)(routine.get(), Options);
  return routine;
}

// Lays out parameters, nil, return type and nil, after which ParseRoutineBody adds module and
// body. Adding poRequireReturn is what makes RETURN acceptable in the body; the other Slots
// methods do not add it.
void TKDBExprParser::ParseFunctionSlots(TKDBExprToken* Routine, TKDBParseOptions Options) {
  AddArgument(Routine, ParseParameterList(Options + poAllowOutParameters));
  AddNil(Routine);
  ExpectKeyword(u"RETURNS");
  AddArgument(Routine, ParseReturnsClause({}));
  AddNil(Routine);
  ParseRoutineBody(Routine, Options + poRequireReturn);
}

// Appends two slots, one of them nil: the module for EXTERNAL NAME, or else the block. The caller
// must already have filled the slots before RoutineModuleSlot.
void TKDBExprParser::ParseRoutineBody(TKDBExprToken* Routine, TKDBParseOptions Options) {
  if (SkipKeyword(u"EXTERNAL")) {
    ExpectKeyword(u"NAME");
    AddArgument(Routine, ParseObjectName(ttMODULE, u"module name"));
    AddNil(Routine);
  } else {
    AddNil(Routine);
    AddArgument(Routine, ParseNamedBlock(Options));
  }
}

void TKDBExprParser::ParseProcedureSlots(TKDBExprToken* Routine, TKDBParseOptions Options) {
  AddArgument(Routine, ParseParameterList(Options + poAllowOutParameters));
  for (int32_t slot = 1; slot < RoutineModuleSlot; ++slot) AddNil(Routine);
  ParseRoutineBody(Routine, Options);
}

// Scripts have no EXTERNAL form, so the nil loop runs past the module slot up to RoutineBodySlot.
void TKDBExprParser::ParseScriptSlots(TKDBExprToken* Routine, TKDBParseOptions Options) {
  AddArgument(Routine, ParseParameterList(Options + poAllowOutParameters));
  for (int32_t slot = 1; slot < RoutineBodySlot; ++slot) AddNil(Routine);
  AddArgument(Routine, ParseNamedBlock(Options));
}

// A job reads no parameter list, yet its first slot gets a clause without arguments and not nil.
void TKDBExprParser::ParseJobSlots(TKDBExprToken* Routine, TKDBParseOptions Options) {
  AddArgument(Routine, NewClause());
  for (int32_t slot = 1; slot < RoutineBodySlot; ++slot) AddNil(Routine);
  AddArgument(Routine, ParseNamedBlock(Options));
}

// The second slot holds the two row variables, with token ID 0 for OldRow and 1 for NewRow, so the
// nil loop starts at 2. Both are made for every trigger.
void TKDBExprParser::ParseTriggerSlots(TKDBExprToken* Routine, TKDBParseOptions Options) {
  AddArgument(Routine, NewClause());
  TKDBTokenPtr rows = NewClause();
  static constexpr KStringView rowNames[] = {u"OldRow", u"NewRow"};
  for (int32_t index = 0; index < 2; ++index) {
    TKDBTokenPtr row = NewToken(ttROWVARIABLE);
    row->WriteName(rowNames[index]);
    row->WriteTokenID(index);
    AddArgument(rows.get(), std::move(row));
  }
  AddArgument(Routine, std::move(rows));
  for (int32_t slot = 2; slot < RoutineBodySlot; ++slot) AddNil(Routine);
  AddArgument(Routine, ParseNamedBlock(Options));
}

TKDBTokenPtr TKDBExprParser::ParseFunctionRoutine(TKDBParseOptions Options) {
  return ParseRoutineText(u"FUNCTION", ttFUNCTION, u"function name", Options,
                          &TKDBExprParser::ParseFunctionSlots);
}

TKDBTokenPtr TKDBExprParser::ParseProcedureRoutine(TKDBParseOptions Options) {
  return ParseRoutineText(u"PROCEDURE", ttPROCEDURE, u"procedure name", Options,
                          &TKDBExprParser::ParseProcedureSlots);
}

TKDBTokenPtr TKDBExprParser::ParseScriptRoutine(TKDBParseOptions Options) {
  return ParseRoutineText(u"SCRIPT", ttSCRIPT, u"", Options, &TKDBExprParser::ParseScriptSlots);
}

TKDBTokenPtr TKDBExprParser::ParseJobRoutine(TKDBParseOptions Options) {
  return ParseRoutineText(u"JOB", ttJOB, u"job name", Options, &TKDBExprParser::ParseJobSlots);
}

TKDBTokenPtr TKDBExprParser::ParseTriggerRoutine(TKDBParseOptions Options) {
  return ParseRoutineText(u"TRIGGER", ttTRIGGER, u"trigger name", Options,
                          &TKDBExprParser::ParseTriggerSlots);
}

}  // namespace kdb
