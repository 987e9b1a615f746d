// Built-in function calls: one routine per argument shape, bound to every function operator a
// keyword can produce. Each routine starts on the function keyword, builds a ttFUNCREF whose
// slots hold the arguments in a fixed order and sets the preliminary data type the validator
// starts from. Arguments are additive expressions unless a function says otherwise, so a
// comparison inside an argument needs parentheses.
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// Shared by the three aggregate routines, which raise it when the caller's options lack
// poAllowAggregates.
constexpr KStringView AggregatesNotAllowed = u"aggregate functions not allowed";
constexpr KStringView ExceptionHandlingNotAllowed =
    u"exception handling statements and functions not allowed";

// Preliminary type of a function node. Members left out of a braced initializer keep their
// defaults, so {DataTypeCharacter} means subtype 0 and scale 0, while DataTypeNone tells
// NewFunction to write no type at all.
struct TFunctionType {
  int32_t DataType = DataTypeNone;
  int32_t SubType = 0;
  int32_t Scale = 0;
};

// The data type the parser gives each function node; none where the validator decides alone.
TFunctionType FunctionType(TKDBTokenOperator Operator) {
  // The lookup uses the operator the node is created with. EXTRACT and TRIM swap in a more
  // specific operator afterwards, and the type written for toEXTRACT or toTRIM stays on the node.
  switch (Operator) {
    case toLOWER:
    case toUPPER:
    case toLEFT:
    case toRIGHT:
    case toREPEATSTR:
    case toCONCAT:
    case toSUBSTRING:
    case toREPLACE:
    case toOPERATION:
    case toTRIM:
    case toTRIMBOTH:
    case toTRIMLEADING:
    case toTRIMTRAILING:
    case toQUOTEDSTR:
    case toCOLNAME:
    case toERRORMSG:
    case toCURCOMPUTER:
    case toCURDATABASE:
    case toCURUSER:
      return {DataTypeCharacter};
    case toCURGUID:
      return {DataTypeCharacter, SubTypeGUID};
    case toLASTIDENTITY:
    case toLENGTH:
    case toPOS:
    case toOCCURS:
    case toSIGN:
    case toEXTRACT:
    case toCOLCOUNT:
    case toERRORCODE:
    case toROWCOUNT:
    case toROWSAFFECTED:
    case toCURSESSIONID:
      return {DataTypeInteger};
    case toCEILING:
    case toFLOOR:
      return {DataTypeBigInt};
    case toACOS:
    case toASIN:
    case toATAN:
    case toATAN2:
    case toCOS:
    case toCOT:
    case toDEGREES:
    case toRADIANS:
    case toEXP:
    case toLOG:
    case toLOG10:
    case toSIN:
    case toSQRT:
    case toTAN:
    case toPI:
    case toPOWER:
    case toRAND:
      return {DataTypeFloat};
    case toINTRANS:
    case toEXISTS:
    case toABORTED:
    case toLOADINGUPDATES:
    case toBOF:
    case toEOF:
    case toSENSITIVE:
    case toSTMTRESULT:
      return {DataTypeBoolean};
    case toCURDATE:
      return {DataTypeDate};
    case toCURTIME:
      return {DataTypeTime};
    case toCURTIMESTAMP:
      return {DataTypeTimeStamp};
    // The initializer is positional, so the 0 for the subtype has to be there for 2 to land in
    // Scale.
    case toCURVERSION:
      return {DataTypeDecimal, 0, 2};
    // Reached by functions such as SUM, COUNT, ABS, ROUND, CAST, IIF and COALESCE, whose nodes
    // leave the parser with no data type written.
    default:
      return {};
  }
}

// The word or "," that may separate the two arguments of a two-argument function; empty where
// only "," may.
KStringView BinarySeparator(TKDBTokenOperator Operator) {
  // Used by ParseBinaryFunction only. A word returned here is an alternative to the comma, so LEFT
  // accepts both (s FOR 3) and (s, 3). The empty result reached by toATAN2 and toLASTIDENTITY
  // makes the comma mandatory.
  switch (Operator) {
    case toLEFT:
    case toRIGHT:
    case toREPEATSTR:
      return u"FOR";
    case toCONCAT:
      return u"WITH";
    case toPOS:
    case toOCCURS:
      return u"IN";
    case toPOWER:
      return u"TO";
    default:
      return u"";
  }
}

// Pairs a field word of EXTRACT with the operator that replaces toEXTRACT on the node.
struct TExtractField {
  KStringView Word;
  TKDBTokenOperator Operator;
};
// ParseExtractFunction repeats these words in its error text, so a field added here has to be
// added there too.
constexpr TExtractField ExtractFields[] = {
    {u"YEAR", toEXTRACTYEAR},       {u"MONTH", toEXTRACTMONTH},         {u"WEEK", toEXTRACTWEEK},
    {u"DAY", toEXTRACTDAY},         {u"DAYOFWEEK", toEXTRACTDAYOFWEEK}, {u"DAYOFYEAR", toEXTRACTDAYOFYEAR},
    {u"HOUR", toEXTRACTHOUR},       {u"MINUTE", toEXTRACTMINUTE},       {u"SECOND", toEXTRACTSECOND},
    {u"MSECOND", toEXTRACTMSECOND},
};

}  // namespace

// Fills the table that maps a function operator to its parsing routine. An operator belongs in
// exactly one list, because a later bind would overwrite an earlier one, and an operator left out
// keeps whatever its entry held before.
void TKDBExprParser::BindFunctionParsers() {
  const auto bind = [this](std::initializer_list<TKDBTokenOperator> Operators, TKDBFunctionParser Parser) {
    // The table is indexed by distance from FirstFunctionOperator, so a bound operator must not
    // come before that one in the enumeration.
    for (TKDBTokenOperator op : Operators) FFunctionsTable[op - FirstFunctionOperator] = Parser;
  };
  bind({toSUM, toRUNSUM, toAVG, toSTDDEV, toMIN, toMAX}, &TKDBExprParser::ParseAggregateFunction);
  bind({toCOUNT}, &TKDBExprParser::ParseCountFunction);
  bind({toLIST}, &TKDBExprParser::ParseListFunction);
  bind({toLOWER, toUPPER,   toLENGTH,  toABS, toACOS, toASIN,  toATAN, toCEILING, toFLOOR, toCOS,
        toCOT,   toDEGREES, toRADIANS, toEXP, toLOG,  toLOG10, toSIN,  toSQRT,    toTAN,   toSIGN},
       &TKDBExprParser::ParseUnaryFunction);
  bind({toLEFT, toRIGHT, toREPEATSTR, toCONCAT, toLASTIDENTITY, toPOS, toOCCURS, toPOWER, toATAN2},
       &TKDBExprParser::ParseBinaryFunction);
  bind({toSUBSTRING}, &TKDBExprParser::ParseSubstringFunction);
  bind({toREPLACE}, &TKDBExprParser::ParseReplaceFunction);
  bind({toOPERATION, toPI, toERRORCODE, toERRORMSG, toABORTED, toLOADINGUPDATES, toCURCOMPUTER, toCURDATABASE,
        toCURGUID, toCURSESSIONID, toCURUSER, toCURVERSION},
       &TKDBExprParser::ParseNiladicFunction);
  bind({toCURDATE, toCURTIME, toCURTIMESTAMP}, &TKDBExprParser::ParseCurrentDateFunction);
  bind({toCARDINALITY}, &TKDBExprParser::ParseCardinalityFunction);
  bind({toCAST}, &TKDBExprParser::ParseCastFunction);
  bind({toTRIM}, &TKDBExprParser::ParseTrimFunction);
  // These operators arrive here only when a keyword produces them directly. TRIM with an explicit
  // direction goes through ParseTrimFunction, which sets the same operators itself.
  bind({toTRIMBOTH, toTRIMLEADING, toTRIMTRAILING}, &TKDBExprParser::ParseBlankTrimFunction);
  bind({toEXTRACT}, &TKDBExprParser::ParseExtractFunction);
  bind({toROUND, toTRUNCATE}, &TKDBExprParser::ParseRoundFunction);
  bind({toRAND}, &TKDBExprParser::ParseRandFunction);
  bind({toQUOTEDSTR}, &TKDBExprParser::ParseQuotedStrFunction);
  bind({toINTRANS}, &TKDBExprParser::ParseInTransactionFunction);
  bind({toIIF, toIFNULL}, &TKDBExprParser::ParseIfFunction);
  bind({toNULLIF}, &TKDBExprParser::ParseNullIfFunction);
  bind({toCOALESCE}, &TKDBExprParser::ParseCoalesceFunction);
  bind({toEXISTS}, &TKDBExprParser::ParseExistsFunction);
  bind({toICASE}, &TKDBExprParser::ParseCaseFunction);
  bind({toBOF, toEOF, toROWCOUNT, toSENSITIVE, toCOLCOUNT}, &TKDBExprParser::ParseCursorFunction);
  bind({toCOLNAME}, &TKDBExprParser::ParseColumnNameFunction);
  bind({toROWSAFFECTED, toSTMTRESULT}, &TKDBExprParser::ParseStatementFunction);
}

// Parses a whole parenthesized list. Routines that must read a word such as DISTINCT just after
// the parenthesis consume "(" themselves and call ParseArgumentsInside instead.
void TKDBExprParser::ParseArguments(TKDBExprToken* Node, TKDBParseOptions Options,
                                    std::initializer_list<KStringView> Separators,
                                    KStringView OptionalSeparator) {
  ExpectToken(u'(');
  ParseArgumentsInside(Node, Options, Separators, OptionalSeparator);
}

// Parses one argument, then one more for each entry in Separators, then possibly a last one after
// OptionalSeparator, and finally ")". With {FROM} and FOR, (s FROM 2 FOR 3) fills slots 0 to 2
// with s, 2 and 3, while (s FROM 2) leaves two slots. The first argument is mandatory, so "()"
// does not fit any function parsed this way.
void TKDBExprParser::ParseArgumentsInside(TKDBExprToken* Node, TKDBParseOptions Options,
                                          std::initializer_list<KStringView> Separators,
                                          KStringView OptionalSeparator) {
  // The wildcard permission is dropped so that it does not leak from an enclosing call, such as
  // COUNT, into the arguments of a nested function.
  const TKDBParseOptions argumentOptions = Options - poAllowAllColumns;
  AddArgument(Node, ParseAdditive(argumentOptions));
  for (KStringView separator : Separators) {
    // An empty entry stands for a plain comma, and a non-empty one accepts its word or a comma.
    if (separator.empty())
      ExpectToken(u',');
    else
      ExpectKeywordOrComma(separator);
    AddArgument(Node, ParseAdditive(argumentOptions));
  }
  // The empty test comes first so that a function without an optional argument never consumes a
  // comma here. An extra argument, as in LOWER(a, b), then runs into the check for ")".
  if (!OptionalSeparator.empty() && (SkipKeyword(OptionalSeparator) || SkipToken(u',')))
    AddArgument(Node, ParseAdditive(argumentOptions));
  ExpectToken(u')');
}

// Creates the node while the function keyword is still the current token and then steps past it.
// Callers therefore continue at the token after the keyword, usually "(", and checks on the
// options come before this call.
TKDBTokenPtr TKDBExprParser::NewFunction(TKDBTokenOperator Operator) {
  TKDBTokenPtr node = NewToken(ttFUNCREF, Operator);
  const TFunctionType type = FunctionType(Operator);
  // Without a known type nothing is written, which leaves the node as NewToken made it for the
  // validator to complete.
  if (type.DataType != DataTypeNone) {
    node->WriteDataType(type.DataType);
    node->WriteSubType(type.SubType);
    node->WriteScale(type.Scale);
  }
  NextToken();
  return node;
}

// Parses the one-argument aggregates. The permission is tested before NewFunction moves on, so the
// error is raised with the function keyword still current.
TKDBTokenPtr TKDBExprParser::ParseAggregateFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  if (!Options.Contains(poAllowAggregates)) ErrorInvalidExpression(AggregatesNotAllowed);
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  // For MIN and MAX the operator tests fail first and SkipKeyword is not called, so a DISTINCT
  // there stays in the input and is read as the start of the argument.
  if (Operator != toMIN && Operator != toMAX && SkipKeyword(u"DISTINCT"))
    node->WriteTokenID(AggregateDistinct);
  ParseArgumentsInside(node.get(), Options, {});
  return node;
}

// COUNT cannot use ParseArgumentsInside because that routine removes poAllowAllColumns, which
// COUNT needs for its wildcard form.
TKDBTokenPtr TKDBExprParser::ParseCountFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  if (!Options.Contains(poAllowAggregates)) ErrorInvalidExpression(AggregatesNotAllowed);
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  if (SkipKeyword(u"DISTINCT")) {
    node->WriteTokenID(AggregateDistinct);
    AddArgument(node.get(), ParseAdditive(Options));
  } else {
    // Only the form without DISTINCT adds the wildcard permission by itself.
    AddArgument(node.get(), ParseAdditive(Options + poAllowAllColumns));
  }
  ExpectToken(u')');
  return node;
}

// Takes the value and, after USING or a comma, an optional second argument. The token ID carries
// the DISTINCT and ORDERED choices, since they take no argument slot.
TKDBTokenPtr TKDBExprParser::ParseListFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  if (!Options.Contains(poAllowAggregates)) ErrorInvalidExpression(AggregatesNotAllowed);
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  // DISTINCT has to come before ORDERED: DISTINCT ORDERED gives AggregateDistinctOrdered, whereas
  // after a leading ORDERED the next word is already read as part of the argument.
  if (SkipKeyword(u"DISTINCT"))
    node->WriteTokenID(SkipKeyword(u"ORDERED") ? AggregateDistinctOrdered : AggregateDistinct);
  else if (SkipKeyword(u"ORDERED"))
    node->WriteTokenID(AggregateOrdered);
  ParseArgumentsInside(node.get(), Options, {}, u"USING");
  return node;
}

// The empty separator list asks for exactly one argument.
TKDBTokenPtr TKDBExprParser::ParseUnaryFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ParseArguments(node.get(), Options, {});
  return node;
}

// The single separator passed on makes two arguments mandatory, stored in the order written.
TKDBTokenPtr TKDBExprParser::ParseBinaryFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ParseArguments(node.get(), Options, {BinarySeparator(Operator)});
  return node;
}

// The start position after FROM is required and the length after FOR is optional, so the number of
// slots, two or three, tells the forms apart.
TKDBTokenPtr TKDBExprParser::ParseSubstringFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ParseArguments(node.get(), Options, {u"FROM"}, u"FOR");
  return node;
}

// All three arguments are required and keep their written order: (a WITH b IN c) stores a, b and c
// in slots 0 to 2.
TKDBTokenPtr TKDBExprParser::ParseReplaceFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ParseArguments(node.get(), Options, {u"WITH", u"IN"});
  return node;
}

// Handles functions without arguments. Only the two error functions depend on an option, and they
// are refused outside contexts that set poAllowExceptionHandling.
TKDBTokenPtr TKDBExprParser::ParseNiladicFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  if ((Operator == toERRORCODE || Operator == toERRORMSG) && !Options.Contains(poAllowExceptionHandling))
    ErrorInvalidExpression(ExceptionHandlingNotAllowed);
  TKDBTokenPtr node = NewFunction(Operator);
  SkipEmptyParentheses();
  return node;
}

// Accepts the bare keyword, "()" and "(UTC)". Only the last form adds an argument, so an empty
// node means UTC was not asked for.
TKDBTokenPtr TKDBExprParser::ParseCurrentDateFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  (void)Options;
  TKDBTokenPtr node = NewFunction(Operator);
  if (SkipToken(u'(')) {
    // IsKeyword only looks at the token, so NextToken has to consume UTC before the closing
    // parenthesis is checked.
    if (IsKeyword(u"UTC")) {
      AddArgument(node.get(), NewConstant(ttCONST, DataTypeNone, u"UTC"));
      NextToken();
    }
    ExpectToken(u')');
  }
  return node;
}

// The argument is parsed at comparison level rather than as an additive expression.
TKDBTokenPtr TKDBExprParser::ParseCardinalityFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParseComparison(Options - poAllowAllColumns));
  ExpectToken(u')');
  return node;
}

// Slot 0 holds the value, parsed from the OR level so that a whole condition needs no extra
// parentheses, and slot 1 holds a ttDATATYPE node. That node comes from the type parser, not the
// expression parser.
TKDBTokenPtr TKDBExprParser::ParseCastFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParseOr(Options - poAllowAllColumns));
  ExpectKeywordOrComma(u"AS");
  TKDBTokenPtr type = NewToken(ttDATATYPE);
  ParseDataType(type.get(), Options, false, false);
  AddArgument(node.get(), std::move(type));
  // Formats are read after the type has been stored and before ")", so the value and the type keep
  // slots 0 and 1.
  ParseCastFormats(node.get());
  ExpectToken(u')');
  return node;
}

// Slot 0 receives the text to trim and slot 1 the string it is trimmed from, matching the order in
// the source. The direction word is mandatory here and replaces toTRIM on the node.
TKDBTokenPtr TKDBExprParser::ParseTrimFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  const TKDBParseOptions argumentOptions = Options - poAllowAllColumns;
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  if (SkipKeyword(u"LEADING"))
    node->WriteTokenOperator(toTRIMLEADING);
  else if (SkipKeyword(u"TRAILING"))
    node->WriteTokenOperator(toTRIMTRAILING);
  else if (SkipKeyword(u"BOTH"))
    node->WriteTokenOperator(toTRIMBOTH);
  else
    ErrorExpected(u"LEADING, TRAILING, BOTH");
  // Parsed as a primary, so a compound expression for the text to trim needs parentheses, unlike
  // the additive expression after FROM.
  AddArgument(node.get(), ParsePrimary(argumentOptions));
  ExpectKeywordOrComma(u"FROM");
  AddArgument(node.get(), ParseAdditive(argumentOptions));
  ExpectToken(u')');
  return node;
}

// Takes just the string, and supplies a one-character blank as slot 0 so that the node has the
// same layout as one built by ParseTrimFunction.
TKDBTokenPtr TKDBExprParser::ParseBlankTrimFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  // This must be added before the arguments are parsed, or the string would take slot 0.
  AddArgument(node.get(), NewConstant(ttCONST, DataTypeCharacter, u" ", 1));
  ParseArguments(node.get(), Options, {});
  return node;
}

// The field does not become an argument: it is encoded in the node's operator, and slot 0 holds
// the value after FROM. EXTRACT(YEAR FROM d) yields a toEXTRACTYEAR node with d alone.
TKDBTokenPtr TKDBExprParser::ParseExtractFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  TKDBTokenOperator field = toNONE;
  for (const TExtractField& candidate : ExtractFields)
    if (IsKeyword(candidate.Word)) field = candidate.Operator;
  if (field == toNONE)
    ErrorExpected(u"YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, MSECOND");
  // The Integer type was already set by NewFunction for toEXTRACT. The field operators have no
  // entry of their own in FunctionType, so creating the node with one of them would lose it.
  node->WriteTokenOperator(field);
  NextToken();
  ExpectKeywordOrComma(u"FROM");
  AddArgument(node.get(), ParseAdditive(Options - poAllowAllColumns));
  ExpectToken(u')');
  return node;
}

// Serves both ROUND and TRUNCATE, which differ only in the node's operator. The second argument
// may be absent, leaving one slot.
TKDBTokenPtr TKDBExprParser::ParseRoundFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  const TKDBParseOptions argumentOptions = Options - poAllowAllColumns;
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParseAdditive(argumentOptions));
  // The second argument is a primary, so a sum there has to be parenthesized.
  if (SkipKeyword(u"TO") || SkipToken(u',')) AddArgument(node.get(), ParsePrimary(argumentOptions));
  ExpectToken(u')');
  return node;
}

// Accepts the bare keyword, "()", (10) and (RANGE 10), where the last two build the same single
// argument.
TKDBTokenPtr TKDBExprParser::ParseRandFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  if (SkipToken(u'(')) {
    // Once RANGE has been consumed the test for ")" is skipped, so an argument must follow it,
    // while "()" without RANGE is allowed.
    if (SkipKeyword(u"RANGE") || !IsToken(u')'))
      AddArgument(node.get(), ParseAdditive(Options - poAllowAllColumns));
    ExpectToken(u')');
  }
  return node;
}

// The second argument, after USING or a comma, is optional, so the node has one or two slots.
TKDBTokenPtr TKDBExprParser::ParseQuotedStrFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ParseArguments(node.get(), Options, {}, u"USING");
  return node;
}

// The parentheses may be left out altogether, but once opened they must hold an argument.
TKDBTokenPtr TKDBExprParser::ParseInTransactionFunction(TKDBTokenOperator Operator,
                                                        TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  if (SkipToken(u'(')) {
    AddArgument(node.get(), ParseAdditive(Options - poAllowAllColumns));
    ExpectToken(u')');
  }
  return node;
}

// IIF and IFNULL share one shape with three required arguments: (c THEN a ELSE b) and (c, a, b)
// both store c, a and b in slots 0 to 2. Each is parsed from the OR level, so comparisons need no
// parentheses.
TKDBTokenPtr TKDBExprParser::ParseIfFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  // IF hands its options on unchanged; IFNULL clears the wildcard like every other function.
  const TKDBParseOptions argumentOptions = Operator == toIIF ? Options : Options - poAllowAllColumns;
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParseOr(argumentOptions));
  ExpectKeywordOrComma(u"THEN");
  AddArgument(node.get(), ParseOr(argumentOptions));
  ExpectKeywordOrComma(u"ELSE");
  AddArgument(node.get(), ParseOr(argumentOptions));
  ExpectToken(u')');
  return node;
}

// Only a comma separates the two arguments, and both are full conditions parsed from the OR level.
TKDBTokenPtr TKDBExprParser::ParseNullIfFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  const TKDBParseOptions argumentOptions = Options - poAllowAllColumns;
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParseOr(argumentOptions));
  ExpectToken(u',');
  AddArgument(node.get(), ParseOr(argumentOptions));
  ExpectToken(u')');
  return node;
}

// Takes one or more arguments, one slot each, in the order written. The loop parses before it
// looks for a comma, so an empty list is not accepted but a single argument is.
TKDBTokenPtr TKDBExprParser::ParseCoalesceFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  do {
    AddArgument(node.get(), ParseOr(Options - poAllowAllColumns));
  } while (SkipToken(u','));
  ExpectToken(u')');
  return node;
}

// The opening parenthesis is consumed here, so ParsePrimary starts at the token after it and has
// to stop before the closing one.
TKDBTokenPtr TKDBExprParser::ParseExistsFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParsePrimary(Options - poAllowAllColumns));
  ExpectToken(u')');
  return node;
}

// CASE [operand] WHEN ... THEN ... [ELSE ...] END: slot 0 the conditions (toCASEOPTION), slot 1
// the results (toCASERESULT) at equal indexes; a simple CASE compares a copy of its operand in
// each condition, and the ELSE branch is the condition TRUE marked toDEFAULT.
TKDBTokenPtr TKDBExprParser::ParseCaseFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  const TKDBParseOptions argumentOptions = Options - poAllowAllColumns;
  TKDBTokenPtr node = NewFunction(Operator);
  TKDBTokenPtr conditions = NewToken(ttFUNCREF, toCASEOPTION);
  TKDBTokenPtr results = NewToken(ttFUNCREF, toCASERESULT);
  TKDBTokenPtr operand;
  if (!IsKeyword(u"WHEN")) {
    operand = ParseOr(argumentOptions);
    // CheckKeyword leaves WHEN in place for the loop below to consume. Together with the test
    // above, it ensures that at least one branch is parsed.
    CheckKeyword(u"WHEN");
  }
  while (SkipKeyword(u"WHEN")) {
    if (operand != nullptr) {
      TKDBTokenPtr condition = NewToken(ttBINARY, toEQ);
      // Every comparison needs its own tree because a node owns its children. The original operand
      // stays with the local pointer and is freed on return.
      condition->WriteLeftToken(CopyTokenTree(operand.get()));
      // Ownership passes to the condition through release, so the local pointer must not free the
      // tree as well.
      condition->WriteRightToken(ParseOr(argumentOptions).release());
      AddArgument(conditions.get(), std::move(condition));
    } else {
      AddArgument(conditions.get(), ParseOr(argumentOptions));
    }
    ExpectKeyword(u"THEN");
    AddArgument(results.get(), ParseOr(argumentOptions));
  }
  // This entry is added whether or not ELSE was written, and it comes last so that the WHEN
  // conditions keep the lower indexes. The toDEFAULT mark distinguishes it from a TRUE the user
  // wrote.
  TKDBTokenPtr otherwise = NewConstant(ttCONST, DataTypeBoolean, u"TRUE");
  otherwise->WriteTokenOperator(toDEFAULT);
  AddArgument(conditions.get(), std::move(otherwise));
  if (SkipKeyword(u"ELSE"))
    AddArgument(results.get(), ParseOr(argumentOptions));
  else
    AddArgument(results.get(), NewConstant(ttCONST, DataTypeNone, u"NULL"));
  ExpectKeyword(u"END");
  AddArgument(node.get(), std::move(conditions));
  AddArgument(node.get(), std::move(results));
  return node;
}

// The argument is a cursor name, not an expression, so it is read by ParseObjectName into a
// ttCURSORREF node.
TKDBTokenPtr TKDBExprParser::ParseCursorFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  (void)Options;
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  ExpectToken(u')');
  return node;
}

// Slot 0 is the cursor reference and slot 1 an ordinary additive expression. Only a comma may
// separate them.
TKDBTokenPtr TKDBExprParser::ParseColumnNameFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParseObjectName(ttCURSORREF, u"cursor name"));
  ExpectToken(u',');
  AddArgument(node.get(), ParseAdditive(Options - poAllowAllColumns));
  ExpectToken(u')');
  return node;
}

// Same shape as ParseCursorFunction, but the name becomes a ttSTATEMENTREF, which keeps statement
// names apart from cursor names in the tree.
TKDBTokenPtr TKDBExprParser::ParseStatementFunction(TKDBTokenOperator Operator, TKDBParseOptions Options) {
  (void)Options;
  TKDBTokenPtr node = NewFunction(Operator);
  ExpectToken(u'(');
  AddArgument(node.get(), ParseObjectName(ttSTATEMENTREF, u"statement name"));
  ExpectToken(u')');
  return node;
}

}  // namespace kdb
