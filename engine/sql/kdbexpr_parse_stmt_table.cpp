// Table and index definitions: the body of CREATE [TEMPORARY] TABLE (an element list, AS query,
// or FROM published or saved updates), the alterations of ALTER TABLE, the table options both
// share (slots 4 to 17 in a fixed order), and CREATE or ALTER INDEX and TEXT INDEX (slots 0 to
// 7). Each table element and each alteration is a clause holding one column, constraint or LIKE
// table token.
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// The words that begin a table constraint rather than a column.
constexpr std::initializer_list<KStringView> ConstraintWords = {u"CONSTRAINT", u"PRIMARY", u"UNIQUE",
                                                                u"FOREIGN", u"CHECK"};

}  // namespace

// name ON table "(" column [COLLATE c] [ASC|DESC] {"," ...} ")" [DESCRIPTION text] into slots 0
// to 3; a text index has exactly one column and no direction.
void TKDBExprParser::ParseIndexHead(TKDBExprToken* Token, TKDBParseOptions Options, bool TextIndex) {
  AddArgument(Token, ParseObjectName(ttINDEX, u"index name"));
  ExpectKeyword(u"ON");
  AddArgument(Token, ParseTableObjectName(Options - poAllowSchemaQualifier));
  TKDBTokenPtr columns = NewClause();
  ExpectToken(u'(');
  // For a text index the loop test stops before SkipToken, so a comma after the first column stays
  // current and the ")" check below raises.
  do {
    TKDBTokenPtr column = ParseObjectName(ttCOLUMN, u"column name");
    // Slot 0 of the column stays nil, so COLLATE lands in slot 1 and the direction in slot 2. A
    // text index passes no poAllowDirection, so its column ends at slot 1.
    AddNil(column.get());
    ParseCollateAndDirection(column.get(),
                             TextIndex ? TKDBParseOptions{} : TKDBParseOptions{poAllowDirection});
    AddArgument(columns.get(), std::move(column));
  } while (!TextIndex && SkipToken(u','));
  ExpectToken(u')');
  AddArgument(Token, std::move(columns));
  AddArgument(Token, ParseDescriptionClause());
}

// Slots 4 to 6 hold text-index settings, so an ordinary index leaves them nil to keep NO BACKUP
// FILES in slot 7 for both kinds.
void TKDBExprParser::ParseIndexDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  ParseIndexHead(Token, Options, false);
  for (int32_t slot = 4; slot <= 6; ++slot) AddNil(Token);
  AddArgument(Token, ParseNoBackupFiles());
}

// Goes on from the four slots of ParseIndexHead: word length in 4, filter column in 5, word
// generator in 6, NO BACKUP FILES in 7. The clauses are read in that order only.
void TKDBExprParser::ParseTextIndexDefinition(TKDBExprToken* Token, TKDBParseOptions Options) {
  ParseIndexHead(Token, Options, true);
  AddArgument(Token, ParseWordValue({u"INDEXED", u"WORD", u"LENGTH"}));
  if (SkipKeyword(u"FILTER")) {
    ExpectKeyword(u"TYPE");
    ExpectKeyword(u"COLUMN");
    AddArgument(Token, ParseObjectName(ttCOLUMN, u"column name"));
  } else {
    AddNil(Token);
  }
  if (SkipKeyword(u"WORD")) {
    ExpectKeyword(u"GENERATOR");
    AddArgument(Token, ParseObjectName(ttWORDGEN, u"word generator name"));
  } else {
    AddNil(Token);
  }
  AddArgument(Token, ParseNoBackupFiles());
}

// Appends three arguments: the AS clause, the FROM clause and the element list, the last one even
// when empty. They become slots 1 to 3 if the caller has filled slot 0, and ParseTableOptions then
// goes on at 4.
void TKDBExprParser::ParseTableBody(TKDBExprToken* Token, TKDBParseOptions Options) {
  TKDBTokenPtr asClause;
  TKDBTokenPtr fromClause;
  TKDBTokenPtr elements = NewClause();
  const bool hasElements = SkipToken(u'(');
  if (hasElements) {
    do {
      TKDBTokenPtr element = NewClause(toADD);
      // Tested before the column branch, so a plain CHECK or UNIQUE begins a constraint; a column
      // of that name has to be quoted, as IsAnyKeyword matches plain identifiers only.
      if (IsAnyKeyword(ConstraintWords)) {
        TKDBTokenPtr constraint = ParseConstraint(Options + poColumnsRequired - poColumnsNotAllowed);
        AddArgument(constraint.get(), ParseConstraintError());
        AddArgument(constraint.get(), ParseDescriptionClause());
        AddArgument(element.get(), std::move(constraint));
      } else if (SkipKeyword(u"LIKE")) {
        AddArgument(element.get(), ParseLikeTable(Options));
      } else {
        AddArgument(element.get(), ParseColumnDefinition(Options, false));
      }
      AddArgument(elements.get(), std::move(element));
    } while (SkipToken(u','));
    ExpectToken(u')');
  }
  // A defined column list may precede AS: the query then fills those columns.
  if (IsKeyword(u"AS")) {
    asClause = NewClause();
    NextToken();
    const bool parenthesized = SkipToken(u'(');
    TKDBTokenPtr query = ParseQuery(Options + poNoOrderBy + poNoRange - poAllowInto);
    if (parenthesized) {
      query->WriteParentheses(true);
      ExpectToken(u')');
    }
    AddArgument(asClause.get(), std::move(query));
    // WITH DATA or WITH NO DATA is mandatory after the query. Slot 1 of the AS clause tells them
    // apart: a clause for DATA, nil for NO DATA.
    ExpectKeyword(u"WITH");
    if (SkipKeyword(u"NO")) {
      ExpectKeyword(u"DATA");
      AddNil(asClause.get());
    } else {
      // DATA must still be current when ParseFlagClause runs: that routine answers nil for a
      // missing first word, and nil here stands for NO DATA.
      CheckKeyword(u"DATA");
      AddArgument(asClause.get(), ParseFlagClause({u"DATA"}));
    }
  } else if (!hasElements) {
    // The "(" was already found absent, so ExpectToken can only raise here, when neither an
    // element list, AS nor FROM follows.
    if (!IsKeyword(u"FROM")) ExpectToken(u'(');
    fromClause = NewClause();
    NextToken();
    // PUBLISHED UPDATES puts its table list in slot 0 and leaves 1 and 2 nil; UPDATES leaves 0 nil
    // and has ParseStoredName append the updates name and its store.
    if (SkipKeyword(u"PUBLISHED")) {
      ExpectKeyword(u"UPDATES");
      AddArgument(fromClause.get(), ParseTablesList(Options, u""));
      AddNil(fromClause.get());
      AddNil(fromClause.get());
    } else if (SkipKeyword(u"UPDATES")) {
      AddNil(fromClause.get());
      ParseStoredName(fromClause.get(), ttUPDATES, u"updates name", u"IN");
    }
  }
  AddArgument(Token, std::move(asClause));
  AddArgument(Token, std::move(fromClause));
  AddArgument(Token, std::move(elements));
}

// LIKE table [INCLUDING option | EXCLUDING option ...]: a ttTABLE with one slot per option,
// a clause for each one included.
TKDBTokenPtr TKDBExprParser::ParseLikeTable(TKDBParseOptions Options) {
  static constexpr KStringView likeOptions[] = {u"IDENTITY",    u"DEFAULTS", u"GENERATED",
                                                u"CONSTRAINTS", u"INDEXES",  u"TRIGGERS"};
  constexpr int32_t optionCount = static_cast<int32_t>(std::size(likeOptions));
  TKDBTokenPtr table = ParseTableObjectName(Options);
  for (int32_t slot = 0; slot < optionCount; ++slot) AddNil(table.get());
  const auto anyOpen = [&] {
    for (int32_t slot = 0; slot < optionCount; ++slot)
      if (table->ReadArgument(slot) == nullptr) return true;
    return false;
  };
  while (anyOpen() && (IsKeyword(u"INCLUDING") || IsKeyword(u"EXCLUDING"))) {
    const bool including = IsKeyword(u"INCLUDING");
    NextToken();
    int32_t chosen = -1;
    KString open;
    // Only options whose slot is still nil are matched and listed for the error. After INCLUDING
    // IDENTITY, a second INCLUDING IDENTITY finds slot 0 filled, so chosen stays -1 and the error
    // names DEFAULTS to TRIGGERS.
    for (int32_t slot = 0; slot < optionCount; ++slot) {
      if (table->ReadArgument(slot) != nullptr) continue;
      AppendWithComma(open, likeOptions[slot]);
      if (IsKeyword(likeOptions[slot])) chosen = slot;
    }
    if (chosen < 0) ErrorExpected(open);
    // EXCLUDING writes nothing, so an excluded option looks like one not mentioned. The clause is
    // made before NextToken to take the option word's position, and release hands it to the table
    // node.
    if (including) table->SetArgument(chosen, NewClause().release());
    NextToken();
  }
  return table;
}

// The two nils stand where ParseTableBody puts AS and FROM, so the alterations share slot 3 with
// the element list and the table options start at slot 4 for both statements.
void TKDBExprParser::ParseTableAlterations(TKDBExprToken* Token, TKDBParseOptions Options) {
  AddNil(Token);
  AddNil(Token);
  TKDBTokenPtr alterations = NewClause();
  const auto isVerb = [this] { return IsAnyKeyword({u"ADD", u"ALTER", u"RENAME", u"DROP"}); };
  if (isVerb()) {
    for (;;) {
      AddArgument(alterations.get(), ParseTableAlteration(Options));
      if (!SkipToken(u',')) break;
      if (!isVerb()) ErrorExpected(u"ADD, ALTER, RENAME, DROP");
    }
  }
  AddArgument(Token, std::move(alterations));
}

// The caller has to make sure that one of the four verbs is current, because toDROP is the
// fallback for any other word.
TKDBTokenPtr TKDBExprParser::ParseTableAlteration(TKDBParseOptions Options) {
  const TKDBTokenOperator verb = IsKeyword(u"ADD")      ? toADD
                                 : IsKeyword(u"ALTER")  ? toALTER
                                 : IsKeyword(u"RENAME") ? toRENAME
                                                        : toDROP;
  TKDBTokenPtr alteration = NewClause(verb);
  NextToken();
  const auto addNils = [](TKDBExprToken* Target, int32_t Count) {
    for (int32_t index = 0; index < Count; ++index) AddNil(Target);
  };
  if (IsAnyKeyword(ConstraintWords)) {
    const TKDBParseOptions constraintOptions = Options + poColumnsRequired - poColumnsNotAllowed;
    TKDBTokenPtr constraint;
    if (verb == toADD) {
      constraint = ParseConstraint(constraintOptions);
      AddArgument(constraint.get(), ParseConstraintError());
      AddArgument(constraint.get(), ParseDescriptionClause());
    } else {
      // Outside ADD a constraint is addressed by its name, so PRIMARY, UNIQUE, FOREIGN or CHECK in
      // this place raises. DROP keeps just the name and adds no slots.
      ExpectKeyword(u"CONSTRAINT");
      constraint = ParseObjectName(ttCONSTRAINT, u"constraint name");
      if (verb == toALTER) {
        if (SkipKeyword(u"AS")) {
          ParseConstraintBody(constraint.get(), constraintOptions);
          AddArgument(constraint.get(), ParseConstraintError());
          AddArgument(constraint.get(), ParseDescriptionClause());
        } else if (SkipKeyword(u"DESCRIPTION")) {
          constraint->WriteTokenOperator(toSETDESC);
          addNils(constraint.get(), 5);
          AddArgument(constraint.get(), ParsePrimary({}));
        } else {
          ErrorExpected(u"AS, DESCRIPTION");
        }
      } else if (verb == toRENAME) {
        ExpectKeyword(u"TO");
        AddArgument(constraint.get(), ParseObjectName(ttCONSTRAINT, u"constraint name"));
      }
    }
    AddArgument(alteration.get(), std::move(constraint));
    return alteration;
  }

  SkipKeyword(u"COLUMN");
  if (verb == toADD) {
    TKDBTokenPtr column = ParseColumnDefinition(Options, true);
    AddArgument(column.get(), ParseWordValue({u"AT"}));
    AddNil(column.get());
    AddArgument(alteration.get(), std::move(column));
    return alteration;
  }
  TKDBTokenPtr column = ParseObjectName(ttCOLUMN, u"column name");
  TKDBExprToken* target = column.get();
  if (verb == toRENAME) {
    ExpectKeyword(u"TO");
    AddArgument(target, ParseObjectName(ttCOLUMN, u"column name"));
  } else if (verb == toALTER) {
    // Each branch fills eight slots: 0 to 5 as in ParseColumnBody, the position in 6 and the
    // identity restart value in 7. Nils surround the one value being changed, so it sits at the
    // same index whichever form was written. AS redefines the column and keeps the node's
    // operator; the others set their own.
    if (SkipKeyword(u"AS")) {
      ParseColumnBody(target, Options, true);
      addNils(target, 2);
    } else if (SkipKeyword(u"MOVE")) {
      ExpectKeyword(u"TO");
      target->WriteTokenOperator(toMOVECOLUMN);
      addNils(target, 6);
      AddArgument(target, ParsePrimary({}));
      AddNil(target);
    } else if (SkipKeyword(u"SET")) {
      // The new default follows SET directly: SET DEFAULT x reads DEFAULT as the expression.
      target->WriteTokenOperator(toSETDEFAULT);
      addNils(target, 2);
      AddArgument(target, ParseDefaultClause(false));
      addNils(target, 5);
    } else if (SkipKeyword(u"DROP")) {
      ExpectKeyword(u"DEFAULT");
      target->WriteTokenOperator(toDROPDEFAULT);
      addNils(target, 8);
    } else if (SkipKeyword(u"DESCRIPTION")) {
      target->WriteTokenOperator(toSETDESC);
      addNils(target, 5);
      AddArgument(target, ParsePrimary({}));
      addNils(target, 2);
    } else if (SkipKeyword(u"RESTART")) {
      ExpectKeyword(u"WITH");
      target->WriteTokenOperator(toRESTARTIDENTITY);
      addNils(target, 7);
      AddArgument(target, ParseSigned({}));
    } else {
      ErrorExpected(u"SET, DROP, MOVE, DESCRIPTION, RESTART");
    }
  }
  AddArgument(alteration.get(), std::move(column));
  return alteration;
}

// Appends fourteen slots, 4 to 17 in the statement. Apart from the MAX settings the options are
// read in this one order, so a word out of place is left current for the caller.
void TKDBExprParser::ParseTableOptions(TKDBExprToken* Token) {
  // Answers TRUE for the first word, FALSE for the second and nil for neither, so an option left
  // out differs from one set to FALSE.
  const auto flag = [this](KStringView TrueWord, KStringView FalseWord) -> TKDBTokenPtr {
    if (!IsKeyword(TrueWord) && !IsKeyword(FalseWord)) return nullptr;
    TKDBTokenPtr value = NewBooleanConstant(IsKeyword(TrueWord));
    NextToken();
    return value;
  };
  AddArgument(Token, ParseDescriptionClause());
  AddArgument(Token, ParseWordValue({u"VERSION"}));
  AddArgument(Token, flag(u"READONLY", u"READWRITE"));
  AddArgument(Token, flag(u"ENCRYPTED", u"UNENCRYPTED"));
  AddArgument(Token, ParseWordValue({u"INDEX", u"PAGE", u"SIZE"}));
  AddArgument(Token, ParseWordValue({u"BLOB", u"BLOCK", u"SIZE"}));
  // Both PUBLISH options begin with the same word, so it is read once and the next word picks slot
  // 10 or 11. After PUBLISH BLOCK SIZE a second PUBLISH may follow, which must then be
  // COMPRESSION.
  if (SkipKeyword(u"PUBLISH")) {
    if (SkipKeyword(u"BLOCK")) {
      ExpectKeyword(u"SIZE");
      AddArgument(Token, ParsePrimary({}));
      AddArgument(Token, ParseWordValue({u"PUBLISH", u"COMPRESSION"}));
    } else if (SkipKeyword(u"COMPRESSION")) {
      AddNil(Token);
      AddArgument(Token, ParsePrimary({}));
    } else {
      ErrorExpected(u"BLOCK, COMPRESSION");
    }
  } else {
    AddNil(Token);
    AddNil(Token);
  }

  // MAX ... BUFFER SIZE settings in any order, each at most once.
  static constexpr KStringView buffers[] = {u"ROW", u"INDEX", u"BLOB", u"PUBLISH"};
  const int32_t firstBuffer = Token->ReadNumArguments();
  for (size_t index = 0; index < std::size(buffers); ++index) AddNil(Token);
  for (;;) {
    int32_t chosen = -1;
    KString open;
    for (int32_t index = 0; index < static_cast<int32_t>(std::size(buffers)); ++index) {
      if (Token->ReadArgument(firstBuffer + index) != nullptr) continue;
      AppendWithComma(open, buffers[index]);
      // The buffer name comes after MAX, so it is looked up ahead while MAX is still current.
      // Without MAX the match is discarded by the break below.
      if (PeekKeyword(buffers[index])) chosen = index;
    }
    // Ends when all four slots are filled or MAX is absent. A repeated MAX ROW finds its slot
    // taken, so the error offers INDEX, BLOB, PUBLISH.
    if (open.empty() || !SkipKeyword(u"MAX")) break;
    if (chosen < 0) ErrorExpected(open);
    NextToken();
    ExpectKeyword(u"BUFFER");
    ExpectKeyword(u"SIZE");
    // With twelve arguments before the buffers, firstBuffer is 12 and MAX BLOB, index 2, lands in
    // slot 14 wherever it was written among them.
    Token->SetArgument(firstBuffer + chosen, ParsePrimary({}).release());
  }
  AddArgument(Token, ParseWordValue({u"ATTRIBUTES"}));
  AddArgument(Token, ParseNoBackupFiles());
}

}  // namespace kdb
