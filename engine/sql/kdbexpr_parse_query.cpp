// Query grammar: SELECT (or TABLE name) into a ttQUERY with the fixed slot layout, the FROM
// list with its joins, WHERE, GROUP BY, HAVING, set-operation chains, ORDER BY and the options.
// A query chain leaves ORDER BY to its first member: every later member is parsed with
// poNoOrderBy.
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// Words that end a select item instead of naming its alias.
constexpr KStringView SelectAliasStops[] = {u"INTO", u"FROM", u"UNION", u"INTERSECT", u"EXCEPT"};

// Words that follow a FROM source instead of naming its alias.
constexpr KStringView SourceAliasStops[] = {
    u"SET",
    u"LEFT",
    u"RIGHT",
    u"INNER",
    u"JOIN",
    u"ON",
    u"WHERE",
    u"ORDER",
    u"GROUP",
    u"HAVING",
    u"RANGE",
    u"NOJOINOPTIMIZE",
    u"JOINOPTIMIZECOSTS",
    u"JOININDEXTHRESHHOLD",
    u"UNION",
    u"INTERSECT",
    u"EXCEPT",
    u"DESCRIPTION",
    u"VERSION",
    u"ATTRIBUTES",
    u"WITH",
    u"WITHOUT",
};

// Schema names that stay in SourceName; any other first part of a two-part name is a database.
constexpr KStringView SchemaNames[] = {u"Information", u"Default"};

template <size_t N>
bool IsOneOf(const TKDBExprLexer& Lexer, const KStringView (&Words)[N]) {
  for (KStringView word : Words)
    if (Lexer.IsKeyword(word)) return true;
  return false;
}

bool IsSetOperationWord(const TKDBExprLexer& Lexer) {
  return Lexer.IsKeyword(u"UNION") || Lexer.IsKeyword(u"INTERSECT") || Lexer.IsKeyword(u"EXCEPT");
}

}  // namespace

// Appends arguments strictly in slot order, because a slot is known only by its position: a clause
// that is absent still needs its AddNil, or the later ones shift. A SELECT gives two leading
// clauses, the select list, two slots it does not use, INTO, FROM, WHERE, GROUP BY, HAVING, the
// next chain member and ORDER BY, then whatever options were written.
TKDBTokenPtr TKDBExprParser::ParseQuery(TKDBParseOptions Options) {
  // The guard lives for the whole call, so derived tables and chain members, which recurse into
  // this method, each hold a level of their own.
  const TNestingGuard nesting(*this);
  // Aggregates are taken out for the whole query and put back only by ParseSelectColumn and
  // ParseHavingCondition, so a caller's permission does not leak into FROM, WHERE or a join
  // condition.
  const TKDBParseOptions options = Options - poAllowAggregates;
  const bool table = IsKeyword(u"TABLE");
  if (!table && !IsKeyword(u"SELECT")) ErrorExpected(u"SELECT, TABLE");
  NextToken();
  TKDBTokenPtr query = NewToken(ttQUERY);
  AddArgument(query.get(), NewClause());
  // The leading clauses must exist even outside a chain: ParseSetOperand writes its operator into
  // the one at QuerySetOperationSlot without a null test.
  AddArgument(query.get(), NewClause(toNONE));

  // TABLE t builds by hand the tree of SELECT * FROM t: an ALL select list with one star column.
  // Nothing after the source is read here, so a WHERE, an ORDER BY or a further set operation is
  // left to the caller.
  if (table) {
    TKDBTokenPtr selectList = NewClause(toALL);
    TKDBTokenPtr column = NewToken(ttSELECTCOLUMN);
    column->WriteTokenConstant(u"*");
    TKDBTokenPtr star = NewToken(ttCOLUMNREF);
    star->WriteName(u"*");
    AddNil(star.get());
    AddNil(star.get());
    AddArgument(column.get(), std::move(star));
    AddArgument(selectList.get(), std::move(column));
    AddArgument(query.get(), std::move(selectList));
    for (int32_t slot = QueryValuesSlot; slot < QueryFromSlot; ++slot) AddNil(query.get());
    TKDBTokenPtr from = NewClause();
    TKDBTokenPtr source = ParseFromSource(options);
    AddArgument(source.get(), NewClause());
    AddArgument(source.get(), NewClause());
    AddArgument(from.get(), std::move(source));
    AddArgument(query.get(), std::move(from));
    for (int32_t slot = QueryWhereSlot; slot < QueryOptionsSlot; ++slot) AddNil(query.get());
    return query;
  }

  TKDBTokenPtr selectList = NewClause(IsKeyword(u"DISTINCT") ? toDISTINCT : toALL);
  if (!SkipKeyword(u"DISTINCT")) SkipKeyword(u"ALL");
  do {
    TKDBTokenPtr column = NewToken(ttSELECTCOLUMN);
    ParseSelectColumn(column.get(), options);
    const TKDBExprToken* expr = column->ReadArgument(SelectColumnExprSlot);
    if (expr != nullptr && expr->ReadTokenType() == ttCOLUMNREF && expr->ReadName() == u"*")
      column->WriteTokenConstant(u"*");
    AddArgument(selectList.get(), std::move(column));
  } while (SkipToken(u','));
  AddArgument(query.get(), std::move(selectList));
  AddNil(query.get());
  AddNil(query.get());

  if (IsKeyword(u"INTO")) {
    if (!Options.Contains(poAllowInto)) ErrorInvalidExpression(u"INTO clause not allowed");
    TKDBTokenPtr into = NewClause();
    NextToken();
    do {
      AddArgument(into.get(), ParsePrimary(TKDBParseOptions{poAllowParameters}));
    } while (SkipToken(u','));
    AddArgument(query.get(), std::move(into));
  } else {
    AddNil(query.get());
  }

  // WHERE, GROUP BY and HAVING are looked for only after a FROM. Without one, their slots and the
  // FROM slot are filled with nil in one go.
  const bool hasFrom = IsKeyword(u"FROM");
  if (hasFrom) {
    ParseFromList(query.get(), options);
    if (IsKeyword(u"WHERE")) {
      TKDBTokenPtr where = NewClause();
      NextToken();
      AddArgument(where.get(), ParseWhereCondition(options));
      AddArgument(query.get(), std::move(where));
    } else {
      AddNil(query.get());
    }
    if (SkipKeyword(u"GROUP")) {
      ExpectKeyword(u"BY");
      TKDBTokenPtr groupBy = NewClause();
      do {
        AddArgument(groupBy.get(), ParseGroupByItem());
      } while (SkipToken(u','));
      AddArgument(query.get(), std::move(groupBy));
    } else {
      AddNil(query.get());
    }
    // HAVING stores its condition directly in the slot, whereas WHERE wraps its condition in a
    // clause first; code that walks the slots must treat the two differently.
    if (SkipKeyword(u"HAVING"))
      AddArgument(query.get(), ParseHavingCondition(options));
    else
      AddNil(query.get());
  } else {
    for (int32_t slot = QueryFromSlot; slot < QueryNextQuerySlot; ++slot) AddNil(query.get());
  }

  // In a UNION b UNION c ORDER BY x, the call for the first member sees UNION and passes
  // poNoOrderBy down. The other two inherit it, put nil in their ORDER BY slot and return with
  // ORDER still current, so the first member reads it once the chain is finished.
  TKDBParseOptions memberOptions = IsSetOperationWord(*this) ? options + poNoOrderBy : options;
  AddArgument(query.get(), ParseSetOperation(memberOptions));
  if (!hasFrom) {
    AddNil(query.get());
    return query;
  }

  // poNoOrderBy was added for the later members only. It is dropped again here unless the caller
  // asked for it, in which case this query is itself a later member.
  if (!Options.Contains(poNoOrderBy)) memberOptions = memberOptions - poNoOrderBy;
  if (memberOptions.Contains(poNoOrderBy) || !IsKeyword(u"ORDER")) {
    AddNil(query.get());
  } else {
    NextToken();
    CheckKeyword(u"BY");
    NextToken();
    TKDBTokenPtr orderBy = NewClause();
    do {
      AddArgument(orderBy.get(), ParseOrderByItem());
    } while (SkipToken(u','));
    AddArgument(query.get(), std::move(orderBy));
  }

  // The options come in this fixed order, each at most once, and an absent one leaves no nil. From
  // QueryOptionsSlot on, an entry is therefore known by its clause operator and not by its
  // position.
  if (IsKeyword(u"RANGE")) {
    if (memberOptions.Contains(poNoRange)) ErrorInvalidExpression(u"RANGE clause not allowed");
    AddArgument(query.get(), ParseRangeClause(memberOptions + poAllowParameters));
  }
  if (IsKeyword(u"NOJOINOPTIMIZE")) {
    AddArgument(query.get(), NewClause(toNOJOINOPTIMIZE));
    NextToken();
  }
  if (IsKeyword(u"JOINOPTIMIZECOSTS")) {
    AddArgument(query.get(), NewClause(toJOINOPTIMIZECOSTS));
    NextToken();
  }
  if (IsKeyword(u"JOININDEXTHRESHHOLD")) {
    TKDBTokenPtr threshold = NewClause(toJOININDEXTHRESHHOLD);
    NextToken();
    AddArgument(threshold.get(), ParsePrimary(memberOptions));
    AddArgument(query.get(), std::move(threshold));
  }
  return query;
}

// FROM item {"," item}, each item a source followed by its joins. A comma item is a cross join
// from the first source of the previous item; each join hangs in the join list of the source
// before it.
void TKDBExprParser::ParseFromList(TKDBExprToken* Query, TKDBParseOptions Options) {
  // Comma items and join targets alike lie flat in this clause in text order; the joins only point
  // at them. For FROM a JOIN b ON p LEFT JOIN c ON q, d the clause holds a, b, c, d. The joins of
  // a are an inner join to b and a cross join to d, and b has the left join to c.
  TKDBTokenPtr from = NewClause();
  NextToken();  // FROM
  TKDBExprToken* previousItem = nullptr;
  do {
    TKDBTokenPtr source = ParseFromSource(Options);
    AddArgument(source.get(), NewClause());
    AddArgument(source.get(), NewClause());
    // The raw pointer stays usable after the move because the clause takes over the token itself.
    // Join entries are given such pointers too, so the FROM clause must keep its sources for as
    // long as the joins are read.
    TKDBExprToken* itemSource = source.get();
    AddArgument(from.get(), std::move(source));
    if (previousItem != nullptr) {
      TKDBTokenPtr cross = NewToken(ttJOIN, toCROSSJOIN);
      cross->WriteTargetToken(itemSource);
      AddArgument(previousItem->ReadArgument(SourceJoinsSlot), std::move(cross));
    }
    previousItem = itemSource;
    TKDBExprToken* joins = itemSource->ReadArgument(SourceJoinsSlot);
    for (;;) {
      TKDBTokenOperator joinOperator = toNONE;
      if (IsKeyword(u"FULL")) {
        ErrorInvalidExpression(u"FULL OUTER JOINs not supported");
      } else if (SkipKeyword(u"JOIN")) {
        joinOperator = toINNERJOIN;
      } else if (SkipKeyword(u"INNER")) {
        ExpectKeyword(u"JOIN");
        joinOperator = toINNERJOIN;
      } else if (IsKeyword(u"LEFT") || IsKeyword(u"RIGHT")) {
        joinOperator = IsKeyword(u"LEFT") ? toLEFTOUTERJOIN : toRIGHTOUTERJOIN;
        NextToken();
        SkipKeyword(u"OUTER");
        ExpectKeyword(u"JOIN");
      } else {
        break;
      }
      TKDBTokenPtr join = NewToken(ttJOIN, joinOperator);
      TKDBExprToken* entry = join.get();
      // The entry goes into the list of the preceding source before joins moves on to the target's
      // own list; appended later, it would hang under its own target.
      AddArgument(joins, std::move(join));
      TKDBTokenPtr target = ParseFromSource(Options);
      AddArgument(target.get(), NewClause());
      AddArgument(target.get(), NewClause());
      entry->WriteTargetToken(target.get());
      joins = target->ReadArgument(SourceJoinsSlot);
      AddArgument(from.get(), std::move(target));
      ExpectKeyword(u"ON");
      AddArgument(entry, ParseJoinCondition(Options));
    }
  } while (SkipToken(u','));
  AddArgument(Query, std::move(from));
}

void TKDBExprParser::ParseSelectColumn(TKDBExprToken* Column, TKDBParseOptions Options) {
  // The literal brackets the expression alone: it is popped before AS or an alias is read, so the
  // stored text leaves the alias out.
  PushLiteral();
  AddArgument(Column, ParseOr(Options + poAllowAggregates + poAllowAllColumns + poAllowQueryParameters -
                              poAllowParameters));
  Column->WriteTokenConstant(PopLiteral());
  if (IsKeyword(u"AS")) {
    CheckNotWildcard(Column->ReadArgument(SelectColumnExprSlot));
    NextToken();
    Column->WriteCorrelationName(ExpectName(u"column correlation name"));
  } else if (IsToken(tkQuotedIdentifier) || (IsToken(tkIdentifier) && !IsOneOf(*this, SelectAliasStops))) {
    Column->WriteCorrelationName(TokenText());
    NextToken();
  }
}

// Each dot shifts the names one place up, copying the old value before the next name overwrites
// it. For x.y.z the name goes x, y, z, the source name goes x, y, and the database name ends as x.
TKDBTokenPtr TKDBExprParser::ParseTableName(TKDBParseOptions Options) {
  if (!IsIdentifierToken()) ErrorExpected(u"table name");
  TKDBTokenPtr token = NewToken(ttTABLEREF);
  token->WriteName(TokenText());
  NextToken();
  if (!IsToken(u'.')) return token;
  if (!Options.Contains(poAllowSchemaQualifier)) ErrorInvalidExpression(u"schema qualifier not allowed");
  NextToken();
  token->WriteSourceName(token->ReadName());
  token->WriteName(ExpectName(u"table name"));
  if (IsToken(u'.')) {
    if (!Options.Contains(poAllowDatabaseQualifier))
      ErrorInvalidExpression(u"database qualifier not allowed");
    NextToken();
    token->WriteDatabaseName(token->ReadSourceName());
    token->WriteSourceName(token->ReadName());
    token->WriteName(ExpectName(u"table name"));
    return token;
  }
  // With two parts the first is either a schema or a database. Default.Orders keeps Default as the
  // source name, while Sales.Orders moves Sales to the database name.
  bool schema = false;
  for (KStringView name : SchemaNames) schema = schema || EqualsIgnoreCase(token->ReadSourceName(), name);
  if (!schema) {
    token->WriteDatabaseName(token->ReadSourceName());
    token->WriteSourceName(u"");
  }
  return token;
}

void TKDBExprParser::ParseCorrelationName(TKDBExprToken* Token, bool Required) {
  if (SkipKeyword(u"AS")) {
    Token->WriteCorrelationName(ExpectName(u"table or query correlation name"));
    return;
  }
  if (IsToken(tkQuotedIdentifier) || (IsToken(tkIdentifier) && !IsOneOf(*this, SourceAliasStops))) {
    Token->WriteCorrelationName(TokenText());
    NextToken();
    return;
  }
  if (Required) ErrorExpected(u"table or query correlation name");
}

// Gives the source its first argument, the derived query or nil. The caller must then add two
// clauses, because the join code reads SourceJoinsSlot.
TKDBTokenPtr TKDBExprParser::ParseFromSource(TKDBParseOptions Options) {
  if (!IsToken(u'(')) {
    TKDBTokenPtr source = ParseTableName(Options);
    AddNil(source.get());
    ParseCorrelationName(source.get(), false);
    return source;
  }
  if (!PeekKeyword(u"SELECT")) {
    NextToken();
    ErrorExpected(u"SELECT");
  }
  if (!Options.Contains(poAllowQueries)) ErrorInvalidExpression(u"query expression not allowed");
  TKDBTokenPtr source = NewToken(ttTABLEREF, toDERIVED);
  NextToken();  // (
  PushLiteral();
  // A derived table is a query of its own: it may be sorted even inside a later chain member, but
  // it cannot have an INTO.
  TKDBTokenPtr query = ParseQuery(Options - poNoOrderBy - poAllowInto);
  source->WriteTokenConstant(PopLiteral());
  AddArgument(source.get(), std::move(query));
  source->WriteParentheses(true);
  ExpectToken(u')');
  ParseCorrelationName(source.get(), true);
  source->WriteName(source->ReadCorrelationName());
  return source;
}

// Returns null when no set operation follows. The operators have no precedence here, because each
// member reads the rest of the chain itself: A UNION B INTERSECT C nests C under B and B under A.
TKDBTokenPtr TKDBExprParser::ParseSetOperation(TKDBParseOptions Options) {
  TKDBTokenOperator op = toNONE;
  if (IsKeyword(u"UNION")) {
    NextToken();
    op = SkipKeyword(u"ALL") ? toUNIONALL : toUNION;
  } else if (IsKeyword(u"EXCEPT")) {
    NextToken();
    op = SkipKeyword(u"ALL") ? toEXCEPTALL : toEXCEPT;
  } else if (IsKeyword(u"INTERSECT")) {
    NextToken();
    op = SkipKeyword(u"ALL") ? toINTERSECTALL : toINTERSECT;
  } else {
    return nullptr;
  }
  return ParseSetOperand(Options, op);
}

TKDBTokenPtr TKDBExprParser::ParseSetOperand(TKDBParseOptions Options, TKDBTokenOperator SetOperator) {
  const bool parenthesized = SkipToken(u'(');
  PushLiteral();
  TKDBTokenPtr member = ParseQuery(Options - poAllowInto);
  member->WriteTokenConstant(PopLiteral());
  if (parenthesized) {
    member->WriteParentheses(true);
    ExpectToken(u')');
  }
  // The operator is kept on the right-hand member and says how that member joins the one before
  // it; the first member of a chain keeps toNONE.
  member->ReadArgument(QuerySetOperationSlot)->WriteTokenOperator(SetOperator);
  return member;
}

// RANGE 5 gives the arguments 5 and nil, RANGE 5 TO 9 gives 5 and 9, so there are two in either
// case.
TKDBTokenPtr TKDBExprParser::ParseRangeClause(TKDBParseOptions Options) {
  TKDBTokenPtr range = NewClause(toRANGE);
  NextToken();  // RANGE
  AddArgument(range.get(), ParsePrimary(Options));
  if (SkipKeyword(u"TO"))
    AddArgument(range.get(), ParsePrimary(Options));
  else
    AddNil(range.get());
  return range;
}

// The expression is parsed with a fixed set of options, not the query's, and the collation is left
// to the call after it. An ORDER BY item differs only in that it also allows a direction.
TKDBTokenPtr TKDBExprParser::ParseGroupByItem() {
  TKDBTokenPtr item = NewToken(ttSELECTCOLUMN);
  AddArgument(item.get(), ParseOr({poAllowQueries, poAllowTableQualifier, poNoCollationRef}));
  ParseCollateAndDirection(item.get(), {});
  return item;
}

TKDBTokenPtr TKDBExprParser::ParseOrderByItem() {
  TKDBTokenPtr item = NewToken(ttSELECTCOLUMN);
  AddArgument(item.get(), ParseOr({poAllowQueries, poAllowTableQualifier, poNoCollationRef}));
  ParseCollateAndDirection(item.get(), {poAllowDirection});
  return item;
}

TKDBTokenPtr TKDBExprParser::ParseJoinCondition(TKDBParseOptions Options) {
  return ParseOr(Options + poAllowRowValues);
}

TKDBTokenPtr TKDBExprParser::ParseWhereCondition(TKDBParseOptions Options) {
  return ParseOr(Options + poAllowRowValues + poAllowContains);
}

TKDBTokenPtr TKDBExprParser::ParseHavingCondition(TKDBParseOptions Options) {
  return ParseOr(Options + poAllowRowValues + poAllowAggregates);
}

}  // namespace kdb
