// Name resolution. A name is looked up in a fixed order of scopes: the variables, cursors and
// statements declared in the enclosing blocks (innermost first), the parameters of the
// enclosing routine, the statement's dynamic parameters, a trigger's row identifiers, then the
// FROM sources of the enclosing queries (innermost first), and last the catalog, which only
// the bound expression's hooks reach. The result is written into the reference: its kind may
// change, SourceToken points at what it names, and it takes that declaration's type.
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_chars.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validate_internal.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

namespace {

constexpr int32_t kBlockDeclarationsSlot = 0;
constexpr int32_t kDeclaredNamesSlot = 0;
constexpr int32_t kCursorStatementSlot = 1;
constexpr int32_t kRoutineParametersSlot = 0;

// The element index of an array reference: the subscript clause's expression.
TKDBExprToken* ElementIndex(TKDBExprToken* Token) {
  // Null when the reference has no subscript, which FindVariable reads as not indexed. A slot that
  // holds something other than a clause is taken as the index expression itself.
  TKDBExprToken* subscript = Token->ReadArgument(ColumnRefSubscriptSlot);
  if (IsKind(subscript, ttCLAUSE)) return subscript->ReadArgument(0);
  return subscript;
}

// Calls Visit(entry, names) for each DECLARE entry of each block enclosing Token, innermost
// block first, until it answers True.
template <typename TVisit>
bool AnyDeclaration(const TKDBExprToken* Token, TVisit Visit) {
  // Each step starts from the block just searched, so an inner declaration is met before an outer
  // one of the same name and hides it, unless Visit turns it down.
  for (TKDBExprToken* block = FindEnclosingBlock(Token); block != nullptr;
       block = FindEnclosingBlock(block)) {
    TKDBExprToken* declarations = block->ReadArgument(kBlockDeclarationsSlot);
    for (int32_t index = 0; index < ArgumentCount(declarations); ++index) {
      TKDBExprToken* entry = declarations->ReadArgument(index);
      TKDBExprToken* names = entry != nullptr ? entry->ReadArgument(kDeclaredNamesSlot) : nullptr;
      if (names != nullptr && Visit(entry, names)) return true;
    }
  }
  return false;
}

// A null on either side counts as no match, so callers can pass optional arguments straight in.
// Total and TOTAL are the same name.
bool SameName(const TKDBExprToken* A, const TKDBExprToken* B) {
  return A != nullptr && B != nullptr && EqualsIgnoreCase(A->ReadName(), B->ReadName());
}

}  // namespace

// Inside a block, an unqualified name is tried as a variable, an array or a parameter before any
// table. A hit rewrites the token's kind, so the later test for ttCOLUMNREF skips the table
// lookup; a miss leaves the kind alone and falls through to it. A variable Total therefore hides a
// column Total unless the column is written with its qualifier.
void TKDBExprValidater::ValidateColumnRef(TKDBExprToken* Token) {
  if (Token->ReadName() == u"*") {
    // A qualified star needs only the source it stands for. A bare star is left without one and is
    // not an error here.
    if (!Token->ReadSourceName().empty()) ResolveColumnSource(Token);
    return;
  }
  bool found = false;
  if (Token->ReadSourceName().empty() && FindEnclosingBlock(Token) != nullptr) {
    if (FindVariable(Token, false)) {
      found = true;
    } else if (FindParameter(Token, false)) {
      Token->WriteTokenType(ttPARAMREF);
      found = true;
    }
    if (found) {
      // The declared type goes in first, so that a COLLATE clause on the reference itself,
      // resolved next and taken last, decides the collation.
      CopyDeclaredType(Token);
      CheckCollateClauses(Token);
      if (Token->ReadTokenType() == ttARRAYELEMENTREF) ValidateToken(ElementIndex(Token));
      TakeCollation(Token, ColumnRefCollateSlot);
    }
  }
  if (Token->ReadTokenType() == ttCOLUMNREF) {
    FExpr->ResolveRowColumn(Token);
    if (Token->ReadTokenType() == ttROWCOLUMNREF && Token->ReadSourceToken() == nullptr)
      RaiseInvalid(Token, u"the column reference must be prefaced with a row identifier");
    if (Token->ReadTokenType() == ttCOLUMNREF && Token->ReadSourceToken() == nullptr)
      ResolveColumnSource(Token);
    // Passing the token's own kind lets a column and a row column share this call, since
    // ResolveReferenceChecked refuses a token whose kind differs from the one asked for.
    ResolveReferenceChecked(Token, Token->ReadTokenType(), 1);
    CheckCollateClauses(Token);
    TakeCollation(Token, ColumnRefCollateSlot);
    FExpr->ColumnFound(Token);
  }
  TransformBoolean(Token);
}

// When neither a variable nor a parameter matches, FindVariable runs a second time only to raise
// its error, so the message speaks of a missing variable and not of a missing parameter.
void TKDBExprValidater::ValidateVariableRef(TKDBExprToken* Token) {
  if (Token->ReadTokenType() == ttARRAYELEMENTREF) ValidateToken(ElementIndex(Token));
  if (!FindVariable(Token, false)) {
    if (FindParameter(Token, false))
      Token->WriteTokenType(ttPARAMREF);
    else
      FindVariable(Token, true);
  }
  CopyDeclaredType(Token);
}

void TKDBExprValidater::ValidateParamRef(TKDBExprToken* Token) {
  FindParameter(Token, true);
  CopyDeclaredType(Token);
}

// Relies on an earlier lookup having set SourceToken; without one the token keeps its type. The
// type is copied as the declaration has it now, so declarations must be typed before the
// references to them are validated.
void TKDBExprValidater::CopyDeclaredType(TKDBExprToken* Token) {
  if (const TKDBExprToken* declaration = Token->ReadSourceToken()) Token->AssignType(*declaration);
}

// The declaration's kind and the presence of a subscript together decide the match. An array A
// gives ttARRAYREF, or ttARRAYELEMENTREF with a subscript; a variable V gives ttVARIABLEREF, and V
// with a subscript does not match at all. The token is written only on a match, so after False a
// caller can try another scope with it unchanged.
bool TKDBExprValidater::FindVariable(TKDBExprToken* Token, bool RaiseWhenMissing) {
  bool indexed = ElementIndex(Token) != nullptr;
  bool found = AnyDeclaration(Token, [&](TKDBExprToken*, TKDBExprToken* Names) {
    for (int32_t index = 0; index < Names->ReadNumArguments(); ++index) {
      TKDBExprToken* name = Names->ReadArgument(index);
      if (!SameName(name, Token)) continue;
      if (name->ReadTokenType() == ttARRAY) {
        Token->WriteTokenType(indexed ? ttARRAYELEMENTREF : ttARRAYREF);
      } else if (name->ReadTokenType() == ttVARIABLE && !indexed) {
        Token->WriteTokenType(ttVARIABLEREF);
      } else {
        // A subscript on a plain variable, or a cursor or statement name: look further out.
        continue;
      }
      Token->WriteSourceToken(name);
      return true;
    }
    return false;
  });
  if (!found && RaiseWhenMissing) RaiseInvalid(Token, u"the referenced variable does not exist");
  return found;
}

// Writes SourceToken only. Changing the kind to ttPARAMREF is left to the callers whose token came
// with another kind.
bool TKDBExprValidater::FindParameter(TKDBExprToken* Token, bool RaiseWhenMissing) {
  TKDBExprToken* routine = FindEnclosingRoutine(Token);
  TKDBExprToken* parameters = routine != nullptr ? routine->ReadArgument(kRoutineParametersSlot) : nullptr;
  for (int32_t index = 0; index < ArgumentCount(parameters); ++index) {
    TKDBExprToken* parameter = parameters->ReadArgument(index);
    if (SameName(parameter, Token)) {
      Token->WriteSourceToken(parameter);
      return true;
    }
  }
  if (RaiseWhenMissing) RaiseInvalid(Token, u"the referenced parameter does not exist");
  return false;
}

// Looks only at the first name of each DECLARE entry, and a name of another kind does not stop the
// search: a variable C in an inner block does not hide a cursor C further out.
void TKDBExprValidater::FindCursor(TKDBExprToken* Token) {
  bool found = AnyDeclaration(Token, [Token](TKDBExprToken*, TKDBExprToken* Names) {
    TKDBExprToken* first = Names->ReadArgument(0);
    if (!IsKind(first, ttCURSOR) || !SameName(first, Token)) return false;
    Token->WriteSourceToken(first);
    return true;
  });
  if (!found) RaiseInvalid(Token, u"the referenced cursor does not exist");
}

// A statement can be declared as the one a cursor carries or in a list of statement names. Both
// forms take part in the same search, so the nearest block wins. SourceToken gets the statement's
// token, not the cursor's.
void TKDBExprValidater::FindStatement(TKDBExprToken* Token) {
  bool found = AnyDeclaration(Token, [Token](TKDBExprToken*, TKDBExprToken* Names) {
    TKDBExprToken* first = Names->ReadArgument(0);
    if (IsKind(first, ttCURSOR)) {
      TKDBExprToken* statement = first->ReadArgument(kCursorStatementSlot);
      if (SameName(statement, Token)) {
        Token->WriteSourceToken(statement);
        return true;
      }
    }
    for (int32_t index = 0; index < Names->ReadNumArguments(); ++index) {
      TKDBExprToken* name = Names->ReadArgument(index);
      if (IsKind(name, ttSTATEMENT) && SameName(name, Token)) {
        Token->WriteSourceToken(name);
        return true;
      }
    }
    return false;
  });
  if (!found) RaiseInvalid(Token, u"the referenced statement does not exist");
}

void TKDBExprValidater::CreateDynamicParam(TKDBExprToken* Token) {
  // A reference validated again (a copy made for a hidden select column) keeps its parameter.
  if (IsKind(Token->ReadSourceToken(), ttDYNPARAM)) {
    CopyDeclaredType(Token);
    return;
  }
  // The parameters are collected in one list on the outermost query, so one met in a subquery
  // joins the same list.
  TKDBExprToken* query = FindOutermostQuery(Token);
  TKDBExprToken* list = query != nullptr ? query->ReadArgument(QueryParamsSlot) : nullptr;
  if (list != nullptr) {
    // The list's own position is the insertion point and moves on with each parameter. With four
    // entries and position 1, the new parameter goes in at index 1 and the position becomes 2. A
    // position below 0 or above the count means append.
    int32_t position = list->ReadPosition();
    if (position < 0 || position > list->ReadNumArguments()) position = list->ReadNumArguments();
    auto* parameter = new TKDBExprToken;
    parameter->WriteTokenType(ttDYNPARAM);
    parameter->WriteTokenOperator(FParamOperator);
    parameter->WritePosition(position);
    parameter->WriteName(u"Parameter" + IntToKStr(FParamNum));
    parameter->AssignPos(*Token);
    list->InsertArgument(position, parameter);
    list->WritePosition(position + 1);
    ++FParamNum;
    Token->WriteSourceToken(parameter);
  }
  if (Token->ReadSourceToken() == nullptr)
    RaiseInvalid(Token, u"the referenced dynamic parameter does not exist");
}

// Climbs from the nearest query outwards and, if nothing matches, climbs once more with another
// rule for qualified names. For FROM Orders AS O, O.ID matches in the first pass; Orders.ID fails
// there, because the alias stands in for the table name, and matches in the second. A bare name
// that finds no source raises nothing here and is left to ResolveReferenceChecked, while a
// qualified one raises.
void TKDBExprValidater::ResolveColumnSource(TKDBExprToken* Token) {
  const KString& qualifier = Token->ReadSourceName();
  TKDBExprToken* query = FindEnclosingQuery(Token);
  bool secondPass = false;
  while (query != nullptr && Token->ReadSourceToken() == nullptr) {
    TKDBExprToken* from = query->ReadArgument(QueryFromSlot);
    for (int32_t index = 0; index < ArgumentCount(from); ++index) {
      TKDBExprToken* source = from->ReadArgument(index);
      if (source == nullptr) continue;
      bool matches;
      if (qualifier.empty()) {
        matches = FExpr->CheckAccess(source, Token);
      } else if (secondPass) {
        matches = EqualsIgnoreCase(source->ReadName(), qualifier);
      } else {
        const KString& alias = source->ReadCorrelationName();
        matches = EqualsIgnoreCase(alias.empty() ? source->ReadName() : alias, qualifier);
      }
      if (matches) {
        Token->WriteSourceToken(source);
        break;
      }
    }
    if (Token->ReadSourceToken() != nullptr) break;

    TKDBExprToken* upper = query->ReadUpperToken();
    TKDBExprToken* marker = query->ReadArgument(QuerySetOperationSlot);
    // A member of a set operation does not step outwards by itself: the search moves to its lead
    // query and goes on from there.
    bool member = marker != nullptr && marker->ReadTokenOperator() != toNONE;
    TKDBExprToken* above = upper != nullptr ? upper->ReadUpperToken() : nullptr;
    // The query of CREATE TABLE ... AS or of INSERT ... SELECT runs before any row of the
    // statement's own table exists: it cannot correlate with it.
    bool inCreate = IsKind(above, ttDYNSTATEMENT) &&
                    (above->ReadTokenOperator() == toCREATE || above->ReadTokenOperator() == toINSERT);
    TKDBExprToken* outer = FindEnclosingQuery(query);
    if (upper != nullptr && !member && upper->ReadTokenOperator() != toDERIVED && !inCreate &&
        outer != nullptr) {
      query->WriteTokenOperator(toCORRELATED);
      query = outer;
    } else if (member) {
      query = FindLeadQuery(query);
    } else if (!secondPass) {
      // The flag also ends the loop. The restart happens once, and the next time the climb runs
      // out of scopes it breaks off.
      secondPass = true;
      query = FindEnclosingQuery(Token);
    } else {
      break;
    }
  }
  if (!qualifier.empty() && Token->ReadSourceToken() == nullptr) RaiseExpectedKinds(Token, {ttCOLUMNREF});
}

void TKDBExprValidater::ResolveReferenceChecked(TKDBExprToken* Token, TKDBTokenType ReferenceType,
                                                int32_t Flag) {
  bool unresolvedColumn = Token->ReadTokenType() == ttCOLUMNREF && Token->ReadSourceToken() == nullptr &&
                          Token->ReadSourceName().empty();
  if (unresolvedColumn && FExpr->GetDefaultSchemaName(Token).empty() &&
      FExpr->GetDefaultTableName(Token).empty()) {
    // Nothing names a table this column could belong to.
    KString text = TokenText(Token);
    // The text was read while the token still had its kind. Outside a query the message asks for
    // an array or variable instead, as there are no FROM sources a column could come from.
    Token->WriteTokenType(ttNONE);
    KString expected = FindEnclosingQuery(Token) != nullptr
                           ? DescribeTokenKinds({ReferenceType})
                           : DescribeTokenKinds({ttARRAYREF, ttARRAYELEMENTREF, ttVARIABLEREF});
    RaiseAt(Token, FormatText(u"Expected %s but instead found %s", {expected, text}));
  }
  if (Token->ReadTokenType() != ReferenceType) RaiseExpectedKinds(Token, {ReferenceType});
  FExpr->ResolveReference(Token, ReferenceType, Flag != 0);
}

void TKDBExprValidater::CheckCollateClauses(TKDBExprToken* Token) {
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index) {
    TKDBExprToken* clause = Token->ReadArgument(index);
    if (!IsKind(clause, ttCLAUSE) || clause->ReadTokenOperator() != toCOLLATE) continue;
    if (TKDBExprToken* collation = clause->ReadArgument(0))
      ResolveReferenceChecked(collation, ttCOLLATIONREF, 1);
  }
}

// Copies what CheckCollateClauses resolved, so it has to run after it. Without a COLLATE clause in
// the slot the collation stays as it is.
void TKDBExprValidater::TakeCollation(TKDBExprToken* Token, int32_t Slot) {
  TKDBExprToken* clause = Token->ReadArgument(Slot);
  if (!IsKind(clause, ttCLAUSE) || clause->ReadTokenOperator() != toCOLLATE) return;
  if (TKDBExprToken* collation = clause->ReadArgument(0)) Token->WriteCollation(collation->ReadCollation());
}

// A correlation name stands in for the table name, as in the first pass of ResolveColumnSource: T
// AS A, T AS B passes, while A, T AS A is refused. Only the sources before Source are compared, so
// a clash is reported at the later one and a source never clashes with itself.
void TKDBExprValidater::CheckDuplicateSources(TKDBExprToken* Query, TKDBExprToken* Source) {
  auto nameOf = [](const TKDBExprToken* Each) -> const KString& {
    return Each->ReadCorrelationName().empty() ? Each->ReadName() : Each->ReadCorrelationName();
  };
  TKDBExprToken* from = Query->ReadArgument(QueryFromSlot);
  for (int32_t index = 0; index < ArgumentCount(from); ++index) {
    TKDBExprToken* earlier = from->ReadArgument(index);
    if (earlier == Source) break;
    if (earlier != nullptr && EqualsIgnoreCase(nameOf(earlier), nameOf(Source)))
      RaiseInvalid(Source, u"duplicate table or table correlation name found");
  }
  if (!Source->ReadCorrelationName().empty() && !IsValidObjectName(Source->ReadCorrelationName()))
    RaiseInvalid(Source, u"invalid correlation name");
}

}  // namespace kdb
