// Query validation. Besides checking a query it reshapes the tree as the executor expects it:
// FROM sources are resolved and their joins put in a drivable order (RIGHT OUTER joins turned
// round), single-source conditions of WHERE and ON move into their source's condition list,
// GROUP BY, ORDER BY, HAVING and aggregate expressions become references to (possibly hidden)
// select columns, and AVG, RUNSUM and STDDEV get the partial aggregates they are computed from.
//
// The dynamic parameter list of the outermost query follows the order of the text although a
// query validates its FROM clause before its select list: the insertion point goes back to the
// query's start for the select list and moves past the FROM parameters afterwards.
#include <memory>
#include <vector>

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

constexpr int32_t kMaxGroupByColumns = 256;
constexpr int32_t kMaxOrderByColumns = 256;
constexpr int32_t kDefaultTextLength = 60;
constexpr int32_t kMaxInlineTextLength = 1024;

TKDBTokenOperator SetOperationOf(const TKDBExprToken* Query) {
  const TKDBExprToken* marker = Query->ReadArgument(QuerySetOperationSlot);
  return marker != nullptr ? marker->ReadTokenOperator() : toNONE;
}

// The query whose parameter list collects the parameters met inside Query: Query itself unless
// it is a sub-query, a set-operation member or a derived table, then the nearest enclosing one
// that is none of these.
TKDBExprToken* ParameterQueryOf(TKDBExprToken* Query) {
  TKDBExprToken* query = Query;
  while (true) {
    bool inner =
        query->ReadTokenOperator() != toNONE || SetOperationOf(query) != toNONE ||
        (query->ReadUpperToken() != nullptr && query->ReadUpperToken()->ReadTokenOperator() == toDERIVED);
    TKDBExprToken* outer = inner ? FindEnclosingQuery(query) : nullptr;
    if (outer == nullptr) return query;
    query = outer;
  }
}

bool IsStar(const TKDBExprToken* Expr) {
  return IsKind(Expr, ttCOLUMNREF) && Expr->ReadName() == u"*";
}

bool IsAggregate(const TKDBExprToken* Token) {
  return IsKind(Token, ttFUNCREF) && IsAggregateOperator(Token->ReadTokenOperator());
}

bool IsAndOr(const TKDBExprToken* Token) {
  return IsKind(Token, ttBINARY) &&
         (Token->ReadTokenOperator() == toAND || Token->ReadTokenOperator() == toOR);
}

bool IsComparison(const TKDBExprToken* Token) {
  return IsKind(Token, ttBINARY) && IsComparisonOperator(Token->ReadTokenOperator());
}

// The column references of an expression in tree order (the walk of the contains-tests).
void CollectColumnRefs(TKDBExprToken* Token, std::vector<TKDBExprToken*>& Refs) {
  if (Token == nullptr) return;
  switch (Token->ReadTokenType()) {
    case ttCOLUMNREF:
      Refs.push_back(Token);
      break;
    case ttBINARY:
      CollectColumnRefs(Token->ReadLeftToken(), Refs);
      CollectColumnRefs(Token->ReadRightToken(), Refs);
      break;
    case ttUNARY:
      CollectColumnRefs(Token->ReadLeftToken(), Refs);
      break;
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttROWVALUE:
      for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
        CollectColumnRefs(Token->ReadArgument(index), Refs);
      break;
    default:
      break;
  }
}

bool BelongsTo(const TKDBExprToken* Source, const TKDBExprToken* Query) {
  return Source != nullptr && FindEnclosingQuery(Source) == Query;
}

// A comparison between column references of two different sources of Query; an AND or OR is
// one when either operand is.
bool IsJoinCondition(TKDBExprToken* Condition, const TKDBExprToken* Query) {
  if (IsAndOr(Condition))
    return IsJoinCondition(Condition->ReadLeftToken(), Query) ||
           IsJoinCondition(Condition->ReadRightToken(), Query);
  if (!IsComparison(Condition)) return false;
  std::vector<TKDBExprToken*> left, right;
  CollectColumnRefs(Condition->ReadLeftToken(), left);
  CollectColumnRefs(Condition->ReadRightToken(), right);
  for (const TKDBExprToken* a : left)
    for (const TKDBExprToken* b : right)
      if (a->ReadSourceToken() != b->ReadSourceToken() && BelongsTo(a->ReadSourceToken(), Query) &&
          BelongsTo(b->ReadSourceToken(), Query))
        return true;
  return false;
}

// Frees a binary node whose operands have been moved elsewhere or are kept by the caller.
void FreeBareBinary(TKDBExprToken* Token) {
  Token->WriteLeftToken(nullptr);
  Token->WriteRightToken(nullptr);
  delete Token;
}

KString AggregateNamePrefix(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toAVG:
      return u"AVG of";
    case toCOUNT:
      return u"COUNT of";
    case toLIST:
      return u"LIST of";
    case toMAX:
      return u"MAX of";
    case toMIN:
      return u"MIN of";
    case toRUNSUM:
      return u"RUNSUM of";
    case toSTDDEV:
      return u"STDDEV of";
    case toSUM:
      return u"SUM of";
    case toSUMSQUARE:
      return u"SUM SQUARES of";
    default:
      return u"Expression";
  }
}

}  // namespace

// Distributing conditions to their sources.
class TConditionMover {
 public:
  TConditionMover(TKDBExprToken* Query) : FQuery(Query) {}

  // Offers a WHERE condition; answers what stays in its place (nil when all of it moved).
  TKDBExprToken* OfferWhere(TKDBExprToken* Condition) {
    if (!TokenContainsColumnRef(Condition) && !TokenContainsCorrelatedQuery(Condition))
      return Attach(Condition, nullptr) ? nullptr : Condition;
    if (IsAndOr(Condition)) {
      if (!IsJoinCondition(Condition, FQuery) && !TokenContainsCorrelatedQuery(Condition) &&
          !TokenCombinesSources(Condition))
        return Attach(Condition, nullptr) ? nullptr : Condition;
      if (Condition->ReadTokenOperator() == toOR) return Condition;
      return Split(Condition, [this](TKDBExprToken* Operand) { return OfferWhere(Operand); });
    }
    if (IsComparison(Condition)) {
      if (!TokenContainsColumnRef(Condition->ReadLeftToken()) &&
          TokenContainsColumnRef(Condition->ReadRightToken()))
        ReverseComparison(Condition);
      if (IsJoinCondition(Condition, FQuery) || TokenContainsCorrelatedQuery(Condition) ||
          TokenCombinesSources(Condition))
        return Condition;
      return Attach(Condition, nullptr) ? nullptr : Condition;
    }
    // A NOT stays over a predicate whose negated form would mean something else (NULLs): it
    // moves as the predicate would.
    TKDBTokenType type = Condition->ReadTokenType();
    if ((type == ttEXTBINARY || type == ttFUNCREF || type == ttROWVALUE || type == ttUNARY) &&
        !TokenContainsCorrelatedQuery(Condition) && !TokenCombinesSources(Condition))
      return Attach(Condition, nullptr) ? nullptr : Condition;
    return Condition;
  }

  // Offers an ON condition of Join; nothing below an OR moves.
  TKDBExprToken* OfferOn(TKDBExprToken* Condition, TKDBExprToken* Join, bool InsideOr) {
    if (IsAndOr(Condition)) {
      bool isOr = Condition->ReadTokenOperator() == toOR;
      if (isOr && TokenCombinesSources(Condition)) return Condition;
      if (!InsideOr && !TokenCombinesSources(Condition) &&
          !IsJoinCondition(Condition->ReadLeftToken(), FQuery) &&
          !IsJoinCondition(Condition->ReadRightToken(), FQuery))
        return Attach(Condition, Join) ? nullptr : Condition;
      return Split(Condition, [this, Join, InsideOr, isOr](TKDBExprToken* Operand) {
        return OfferOn(Operand, Join, InsideOr || isOr);
      });
    }
    if (InsideOr || TokenCombinesSources(Condition)) return Condition;
    if (IsComparison(Condition)) {
      bool leftRefs = TokenContainsColumnRef(Condition->ReadLeftToken());
      bool rightRefs = TokenContainsColumnRef(Condition->ReadRightToken());
      if (leftRefs == rightRefs) return Condition;
      if (rightRefs) ReverseComparison(Condition);
      return Attach(Condition, Join) ? nullptr : Condition;
    }
    if (IsKind(Condition, ttEXTBINARY) || IsKind(Condition, ttROWVALUE) || IsKind(Condition, ttUNARY))
      return Attach(Condition, Join) ? nullptr : Condition;
    return Condition;
  }

 private:
  // Offers both operands of an AND (or OR) separately. Both moved: the node goes; one moved:
  // the other takes the node's place.
  template <typename TOffer>
  TKDBExprToken* Split(TKDBExprToken* Condition, TOffer Offer) {
    TKDBExprToken* left = Offer(Condition->ReadLeftToken());
    TKDBExprToken* right = Offer(Condition->ReadRightToken());
    if (left != nullptr && right != nullptr) {
      Condition->WriteLeftToken(left);
      Condition->WriteRightToken(right);
      return Condition;
    }
    TKDBExprToken* stays = left != nullptr ? left : right;
    TKDBExprToken* upper = Condition->ReadUpperToken();
    FreeBareBinary(Condition);
    if (stays != nullptr) stays->WriteUpperToken(upper);
    return stays;
  }

  // Moves a condition to the source of its first column reference that belongs to the query
  // (else the first source). A source on the inner side of a LEFT OUTER join keeps WHERE
  // conditions in WHERE (they must see the join's nulls) and takes INNER JOIN conditions into
  // WHERE; conditions of outer joins stay in their join.
  bool Attach(TKDBExprToken* Condition, TKDBExprToken* Join) {
    TKDBExprToken* from = FQuery->ReadArgument(QueryFromSlot);
    TKDBExprToken* source = from != nullptr ? from->ReadArgument(0) : nullptr;
    std::vector<TKDBExprToken*> refs;
    CollectColumnRefs(Condition, refs);
    const TKDBExprToken* first = nullptr;
    for (TKDBExprToken* ref : refs) {
      if (!BelongsTo(ref->ReadSourceToken(), FQuery)) continue;
      if (first == nullptr || ref->ReadLine() < first->ReadLine() ||
          (ref->ReadLine() == first->ReadLine() && ref->ReadCol() < first->ReadCol()))
        first = ref;
    }
    if (first != nullptr) source = first->ReadSourceToken();
    if (source == nullptr) return false;
    bool innerJoin = Join == nullptr || Join->ReadTokenOperator() == toINNERJOIN;
    if (!innerJoin) return false;
    if (IsJoinTargetViaInnerJoins(FQuery, toLEFTOUTERJOIN, source)) {
      if (Join == nullptr) return false;
      TKDBExprToken* where = FQuery->ReadArgument(QueryWhereSlot);
      if (where == nullptr) {
        auto clause = std::make_unique<TKDBExprToken>();
        clause->WriteTokenType(ttCLAUSE);
        if (FQuery->ReadNumArguments() <= QueryWhereSlot) FQuery->WriteNumArguments(QueryWhereSlot + 1);
        FQuery->SetArgument(QueryWhereSlot, clause.release());
        where = FQuery->ReadArgument(QueryWhereSlot);
      }
      where->AddArgument(Condition);
      return true;
    }
    TKDBExprToken* conditions = source->ReadArgument(SourceConditionsSlot);
    if (conditions == nullptr) {
      auto clause = std::make_unique<TKDBExprToken>();
      clause->WriteTokenType(ttCLAUSE);
      if (source->ReadNumArguments() <= SourceConditionsSlot)
        source->WriteNumArguments(SourceConditionsSlot + 1);
      source->SetArgument(SourceConditionsSlot, clause.release());
      conditions = source->ReadArgument(SourceConditionsSlot);
    }
    conditions->AddArgument(Condition);
    return true;
  }

  TKDBExprToken* FQuery;
};

void TKDBExprValidater::DistributeWhereConditions(TKDBExprToken* Query) {
  TKDBExprToken* where = Query->ReadArgument(QueryWhereSlot);
  TConditionMover mover(Query);
  for (int32_t index = 0; index < ArgumentCount(where);) {
    TKDBExprToken* condition = where->ReadArgument(index);
    TKDBExprToken* stays = condition != nullptr ? mover.OfferWhere(condition) : nullptr;
    if (stays == nullptr) {
      where->DeleteArgument(index);
      continue;
    }
    if (stays != condition) where->SetArgument(index, stays);
    ++index;
  }
}

void TKDBExprValidater::DistributeJoinConditions(TKDBExprToken* Query) {
  TKDBExprToken* from = Query->ReadArgument(QueryFromSlot);
  TConditionMover mover(Query);
  for (int32_t sourceIndex = 0; sourceIndex < ArgumentCount(from); ++sourceIndex) {
    TKDBExprToken* source = from->ReadArgument(sourceIndex);
    TKDBExprToken* joins = source != nullptr ? source->ReadArgument(SourceJoinsSlot) : nullptr;
    for (int32_t joinIndex = 0; joinIndex < ArgumentCount(joins); ++joinIndex) {
      TKDBExprToken* join = joins->ReadArgument(joinIndex);
      if (join == nullptr || join->ReadTokenOperator() == toCROSSJOIN) continue;
      for (int32_t index = 0; index < join->ReadNumArguments();) {
        TKDBExprToken* condition = join->ReadArgument(index);
        TKDBExprToken* stays = condition != nullptr ? mover.OfferOn(condition, join, false) : nullptr;
        if (stays == nullptr) {
          join->DeleteArgument(index);
          continue;
        }
        if (stays != condition) join->SetArgument(index, stays);
        ++index;
      }
      // A join whose conditions all moved to its sources pairs every row of its target with
      // every row before it: it stays, as a cross join. Dropped, its target would never be
      // stepped, and stand on its first row through the whole result.
      if (join->ReadNumArguments() == 0) join->WriteTokenOperator(toCROSSJOIN);
    }
  }
}

void TKDBExprValidater::FoldConditionLists(TKDBExprToken* Query) {
  auto fold = [](TKDBExprToken* List) {
    while (ArgumentCount(List) > 1) {
      TKDBExprToken* first = List->ReadArgument(0);
      TKDBExprToken* second = List->ReadArgument(1);
      List->DeleteArgument(1);
      TKDBExprToken* both = NewBinaryToken(toAND, first, second);
      both->AssignPos(*first);
      List->SetArgument(0, both);
    }
  };
  TKDBExprToken* from = Query->ReadArgument(QueryFromSlot);
  for (int32_t index = 0; index < ArgumentCount(from); ++index)
    if (TKDBExprToken* source = from->ReadArgument(index)) fold(source->ReadArgument(SourceConditionsSlot));
  fold(Query->ReadArgument(QueryWhereSlot));
}

// Conditions.

TKDBExprToken* TKDBExprValidater::ValidateCondition(TKDBExprToken* Condition) {
  ValidateWithTransform(Condition, true);
  CheckTypes(Condition, typesets::Boolean);
  return PushNotDown(Condition, false);
}

void TKDBExprValidater::ValidateConditionList(TKDBExprToken* List) {
  for (int32_t index = 0; index < ArgumentCount(List); ++index) {
    TKDBExprToken* condition = List->ReadArgument(index);
    if (condition != nullptr) List->SetArgument(index, ValidateCondition(condition));
  }
}

// The query as an expression (a sub-query).

void TKDBExprValidater::ValidateQueryToken(TKDBExprToken* Token) {
  bool transform = FTransformBooleans;
  {
    TScopeExit restore([this, transform] { FTransformBooleans = transform; });
    FTransformBooleans = false;
    ValidateQuery(Token, 1);
  }
  if (!transform || SetOperationOf(Token) != toNONE) return;
  TKDBExprToken* upper = Token->ReadUpperToken();
  if (upper == nullptr) return;
  TKDBTokenOperator upperOp = upper->ReadTokenOperator();
  if ((upper->ReadTokenType() == ttFUNCREF && upperOp == toEXISTS) || upperOp == toIN || upperOp == toNOTIN ||
      upperOp == toDERIVED)
    return;
  TKDBExprToken* statement = upper->ReadUpperToken();
  if (IsKind(statement, ttDYNSTATEMENT) &&
      (statement->ReadTokenOperator() == toCREATE || statement->ReadTokenOperator() == toINSERT))
    return;
  TransformBoolean(Token);
}

// The query.

void TKDBExprValidater::ValidateQuery(TKDBExprToken* Query, int32_t Flag) {
  // A view outlives the session: no query inside it, however deep, may name a temporary table.
  bool permanentOnly = FPermanentSourcesOnly;
  TScopeExit restore([this, permanentOnly] { FPermanentSourcesOnly = permanentOnly; });
  if (Flag == 0) FPermanentSourcesOnly = true;
  if (FPermanentSourcesOnly) Flag = 0;
  TKDBExprToken* upper = Query->ReadUpperToken();
  // 1. A nested query starts uncorrelated; a column of an outer query makes it correlated.
  if (upper != nullptr && upper->ReadTokenOperator() != toDERIVED && Query->ReadTokenOperator() == toNONE &&
      SetOperationOf(Query) == toNONE)
    Query->WriteTokenOperator(toUNCORRELATED);

  // 2. Where this query's parameters go in the statement's parameter list.
  TKDBExprToken* params = ParameterQueryOf(Query)->ReadArgument(QueryParamsSlot);
  if (params != nullptr && params->ReadPosition() < 0) params->WritePosition(0);
  int32_t startPosition = params != nullptr ? params->ReadPosition() : 0;

  // 3. FROM.
  ValidateFromSources(Query, Flag);
  int32_t fromParams = params != nullptr ? params->ReadPosition() - startPosition : 0;

  // 4, 5. The select list, with the FROM parameters after its own.
  if (params != nullptr) params->WritePosition(startPosition);
  ValidateSelectList(Query);
  TKDBExprToken* select = Query->ReadArgument(QuerySelectSlot);

  // 6, 7.
  bool hasAggregate = false, hasColumnRef = false;
  CheckAggregateSummary(Query, hasAggregate, hasColumnRef);
  if (ArgumentCount(select) == 1 && select->ReadArgument(0) != nullptr)
    Query->AssignType(*select->ReadArgument(0));

  // 8. INTO: output parameters typed by the select columns.
  if (TKDBExprToken* into = Query->ReadArgument(QueryIntoSlot)) {
    // Reported at the list's first target (where the list starts), whose text reads better.
    if (into->ReadNumArguments() != VisibleSelectColumnCount(Query))
      RaiseInvalid(into->ReadArgument(0) != nullptr ? into->ReadArgument(0) : into,
                   u"the number of SELECT column must match the number of INTO clause parameters");
    TKDBTokenOperator previous = FParamOperator;
    TScopeExit restore([this, previous] { FParamOperator = previous; });
    FParamOperator = toOUTPUT;
    for (int32_t index = 0; index < into->ReadNumArguments(); ++index) {
      TKDBExprToken* target = into->ReadArgument(index);
      ValidateToken(target);
      CheckTokenKind(target, {ttDYNPARAMREF});
      TakeParamType(target, *VisibleSelectColumn(Query, index));
    }
  }

  // 9.
  if (params != nullptr) params->WritePosition(params->ReadPosition() + fromParams);

  // 10, 11. WHERE, then every condition to the source it filters.
  if (TKDBExprToken* where = Query->ReadArgument(QueryWhereSlot)) {
    ValidateConditionList(where);
    DistributeWhereConditions(Query);
  }
  DistributeJoinConditions(Query);
  FoldConditionLists(Query);

  // 12. A set operation's ORDER BY sorts the merged result by the first query's columns (step
  // 17): the members carry no ordering columns of their own, which the merge would not fill.

  // 13. GROUP BY.
  TKDBExprToken* groupBy = Query->ReadArgument(QueryGroupBySlot);
  if (groupBy != nullptr) {
    if (groupBy->ReadNumArguments() > kMaxGroupByColumns)
      RaiseInvalid(groupBy->ReadArgument(0)->ReadArgument(SelectColumnExprSlot),
                   FormatText(u"the maximum number of GROUP BY columns (%s) exceeded",
                              {IntToKStr(kMaxGroupByColumns)}));
    for (int32_t index = 0; index < groupBy->ReadNumArguments(); ++index) {
      TKDBExprToken* entry = groupBy->ReadArgument(index);
      TKDBExprToken* expr = entry != nullptr ? entry->ReadArgument(SelectColumnExprSlot) : nullptr;
      if (expr == nullptr) continue;
      CheckCollateClauses(entry);
      if (TokenContainsAggregate(expr))
        RaiseInvalid(expr, u"aggregate functions not allowed in the GROUP BY clause");
      ResolveAgainstSelectList(Query, expr, false, false, true);
    }
  }

  // 14. HAVING.
  if (TKDBExprToken* having = Query->ReadArgument(QueryHavingSlot)) {
    if (hasColumnRef && !hasAggregate && groupBy == nullptr)
      RaiseInvalid(having, u"GROUP BY clause required for any column references");
    ProcessAggregates(Query, having, true);
    having = Query->ReadArgument(QueryHavingSlot);
    ValidateWithTransform(having, true);
    CheckTypes(having, typesets::Boolean);
  }

  // 15. The next member of a set operation: as many columns, each assignable to this one's.
  if (TKDBExprToken* next = Query->ReadArgument(QueryNextQuerySlot)) {
    ValidateQuery(next, 1);
    int32_t count = VisibleSelectColumnCount(Query);
    if (VisibleSelectColumnCount(next) != count) {
      TKDBExprToken* nextSelect = next->ReadArgument(QuerySelectSlot);
      RaiseInvalid(ArgumentCount(nextSelect) > 0 ? nextSelect->ReadArgument(0) : next,
                   u"column counts do not match");
    }
    TKDBTokenOperator setOperation = SetOperationOf(next);
    bool distinct = setOperation == toEXCEPT || setOperation == toINTERSECT || setOperation == toUNION;
    for (int32_t index = 0; index < count; ++index) {
      TKDBExprToken* column = VisibleSelectColumn(Query, index);
      TKDBExprToken* nextColumn = VisibleSelectColumn(next, index);
      CheckAssignable(nextColumn, column);
      if (distinct) {
        CheckNoBlob(nextColumn);
        CheckNoBlob(column);
      }
      WidenResultType(column, *nextColumn);
      if (select->ReadTokenOperator() == toDISTINCT) CheckNoBlob(column);
    }
  }

  // 16. A sub-query of IN is read in order of its columns.
  TKDBExprToken* orderBy = Query->ReadArgument(QueryOrderBySlot);
  if (Query->ReadTokenOperator() != toNONE && orderBy == nullptr && upper != nullptr &&
      upper->ReadTokenType() == ttEXTBINARY &&
      (upper->ReadTokenOperator() == toIN || upper->ReadTokenOperator() == toNOTIN) &&
      (!hasAggregate || hasColumnRef)) {
    auto clause = std::make_unique<TKDBExprToken>();
    clause->WriteTokenType(ttCLAUSE);
    clause->AssignPos(*Query);
    for (int32_t index = 0; index < VisibleSelectColumnCount(Query); ++index) {
      TKDBExprToken* column = VisibleSelectColumn(Query, index);
      auto ref = std::make_unique<TKDBExprToken>();
      ref->WriteTokenType(ttCOLUMNREF);
      ref->WriteName(column->ReadCorrelationName());
      ref->WriteNumArguments(2);
      ref->AssignPos(*column);
      auto entry = std::make_unique<TKDBExprToken>();
      entry->WriteTokenType(ttSELECTCOLUMNREF);
      entry->AssignPos(*column);
      entry->AddArgument(ref.release());
      clause->AddArgument(entry.release());
    }
    if (Query->ReadNumArguments() <= QueryOrderBySlot) Query->WriteNumArguments(QueryOrderBySlot + 1);
    Query->SetArgument(QueryOrderBySlot, clause.release());
    orderBy = Query->ReadArgument(QueryOrderBySlot);
  }

  // 17. ORDER BY.
  if (orderBy != nullptr && orderBy->ReadNumArguments() > 0 && SetOperationOf(Query) == toNONE &&
      Query->ReadArgument(QueryNextQuerySlot) != nullptr) {
    ResolveSetOperationOrderBy(Query, orderBy);
  } else if (orderBy != nullptr && orderBy->ReadNumArguments() > 0) {
    TKDBExprToken* firstExpr = orderBy->ReadArgument(0) != nullptr
                                   ? orderBy->ReadArgument(0)->ReadArgument(SelectColumnExprSlot)
                                   : orderBy;
    if (firstExpr == nullptr) firstExpr = orderBy;
    if (hasAggregate && !hasColumnRef && groupBy == nullptr)
      RaiseInvalid(firstExpr, u"ORDER BY clause not allowed");
    if (orderBy->ReadNumArguments() > kMaxOrderByColumns)
      RaiseInvalid(firstExpr, FormatText(u"the maximum number of ORDER BY columns (%s) exceeded",
                                         {IntToKStr(kMaxOrderByColumns)}));
    for (int32_t index = 0; index < orderBy->ReadNumArguments(); ++index) {
      TKDBExprToken* entry = orderBy->ReadArgument(index);
      TKDBExprToken* expr = entry != nullptr ? entry->ReadArgument(SelectColumnExprSlot) : nullptr;
      if (expr == nullptr) continue;
      CheckCollateClauses(entry);
      if (TKDBExprToken* column = OrderByPosition(Query, expr)) {
        MakeSelectColumnRef(expr, column, false);
        continue;
      }
      ResolveAgainstSelectList(Query, expr, false, false, true);
    }
  }

  // 18, 19. Aggregates are computed as select columns.
  CheckAggregateSummary(Query, hasAggregate, hasColumnRef);
  for (int32_t index = 0; index < ArgumentCount(select); ++index) {
    TKDBExprToken* column = select->ReadArgument(index);
    TKDBExprToken* expr = column != nullptr ? column->ReadArgument(SelectColumnExprSlot) : nullptr;
    if (expr != nullptr) ProcessAggregates(Query, expr, TokenContainsAggregate(expr));
  }

  // 20. Options.
  for (int32_t slot = QueryOptionsSlot; slot < Query->ReadNumArguments(); ++slot) {
    TKDBExprToken* option = Query->ReadArgument(slot);
    if (option == nullptr) continue;
    if (option->ReadTokenOperator() == toJOININDEXTHRESHHOLD) {
      TKDBExprToken* value = option->ReadArgument(OptionValueSlot);
      ValidateToken(value);
      CheckTokenKind(value, {ttCONST});
      CheckInteger(value);
    } else if (option->ReadTokenOperator() == toRANGE) {
      for (int32_t index = RangeStartSlot; index <= RangeEndSlot; ++index) {
        TKDBExprToken* bound = option->ReadArgument(index);
        if (bound == nullptr) continue;
        ValidateToken(bound);
        CheckTokenKind(bound, {ttCONST, ttDYNPARAMREF});
        if (IsDynamicParam(bound)) TypeDynamicParam(bound, DataTypeInteger);
        CheckInteger(bound);
      }
    }
  }
}

void TKDBExprValidater::ValidateFromSources(TKDBExprToken* Query, int32_t Flag) {
  TKDBExprToken* from = Query->ReadArgument(QueryFromSlot);
  if (from == nullptr) return;
  if (from->ReadNumArguments() == 0) RaiseExpected(from, u"table name");
  int32_t count = from->ReadNumArguments();
  // a. Each source resolved (a derived table's query first).
  for (int32_t index = 0; index < count; ++index) {
    TKDBExprToken* source = from->ReadArgument(index);
    if (source == nullptr) continue;
    source->WritePosition(index);
    if (source->ReadTokenOperator() == toDERIVED && source->ReadArgument(SourceQuerySlot) != nullptr)
      ValidateQuery(source->ReadArgument(SourceQuerySlot), 1);
    FExpr->OpenTokenDatabase(source);
    ResolveReferenceChecked(source, ttTABLEREF, Flag);
    FExpr->TableFound(source);
  }
  // b. ON conditions.
  for (int32_t index = 0; index < count; ++index) {
    TKDBExprToken* source = from->ReadArgument(index);
    TKDBExprToken* joins = source != nullptr ? source->ReadArgument(SourceJoinsSlot) : nullptr;
    for (int32_t joinIndex = 0; joinIndex < ArgumentCount(joins); ++joinIndex) {
      TKDBExprToken* join = joins->ReadArgument(joinIndex);
      if (join == nullptr) continue;
      join->WritePosition(joinIndex);
      if (join->ReadTokenOperator() != toCROSSJOIN) ValidateConditionList(join);
    }
  }
  // c. Names.
  for (int32_t index = 0; index < count; ++index)
    if (TKDBExprToken* source = from->ReadArgument(index)) CheckDuplicateSources(Query, source);
  // d. A join hangs under the latest source its ON conditions use.
  for (int32_t index = count - 1; index >= 0; --index) {
    TKDBExprToken* source = from->ReadArgument(index);
    TKDBExprToken* joins = source != nullptr ? source->ReadArgument(SourceJoinsSlot) : nullptr;
    for (int32_t joinIndex = ArgumentCount(joins) - 1; joinIndex >= 0; --joinIndex) {
      TKDBExprToken* join = joins->ReadArgument(joinIndex);
      if (join == nullptr || join->ReadTokenOperator() == toCROSSJOIN) continue;
      TKDBExprToken* target = join->ReadTargetToken();
      if (target == nullptr) continue;
      TKDBExprToken* latest = nullptr;
      for (int32_t earlier = target->ReadPosition() - 1; earlier >= 0 && latest == nullptr; --earlier) {
        TKDBExprToken* candidate = from->ReadArgument(earlier);
        if (candidate != nullptr && ListReferencesSource(join, candidate)) latest = candidate;
      }
      if (latest == nullptr || latest == source) continue;
      TKDBExprToken* latestJoins = latest->ReadArgument(SourceJoinsSlot);
      if (latestJoins == nullptr) continue;
      joins->DeleteArgument(joinIndex);
      latestJoins->InsertArgument(JoinInsertPosition(latest, join), join);
    }
  }
  // e. RIGHT OUTER joins are driven from their preserved side; every ON condition may only use
  // sources that come before it.
  struct TJoinAt {
    TKDBExprToken* Source;
    TKDBExprToken* Join;
  };
  std::vector<TJoinAt> entries;
  for (int32_t index = count - 1; index >= 0; --index) {
    TKDBExprToken* source = from->ReadArgument(index);
    TKDBExprToken* joins = source != nullptr ? source->ReadArgument(SourceJoinsSlot) : nullptr;
    for (int32_t joinIndex = ArgumentCount(joins) - 1; joinIndex >= 0; --joinIndex)
      if (joins->ReadArgument(joinIndex) != nullptr)
        entries.push_back({source, joins->ReadArgument(joinIndex)});
  }
  for (const TJoinAt& at : entries) {
    if (at.Join->ReadTokenOperator() == toRIGHTOUTERJOIN && at.Join->ReadTargetToken() != nullptr)
      ReverseJoin(Query, toRIGHTOUTERJOIN, at.Join->ReadTargetToken(), false);
  }
  if (!QueryJoinOrderValid(Query)) {
    for (int32_t index = 0; index < from->ReadNumArguments(); ++index) {
      TKDBExprToken* source = from->ReadArgument(index);
      TKDBExprToken* joins = source != nullptr ? source->ReadArgument(SourceJoinsSlot) : nullptr;
      for (int32_t joinIndex = 0; joinIndex < ArgumentCount(joins); ++joinIndex) {
        TKDBExprToken* join = joins->ReadArgument(joinIndex);
        if (join != nullptr && !JoinOrderValidFor(Query, source, join))
          RaiseInvalid(join->ReadArgument(0) != nullptr ? join->ReadArgument(0) : join,
                       u"this expression refers to a table or column that is not in scope yet");
      }
    }
  }
  // f, g. A source is the target of one join only.
  for (int32_t index = 0; index < from->ReadNumArguments(); ++index) {
    TKDBExprToken* source = from->ReadArgument(index);
    // Each reversal removes one double target; more rounds than joins can only be a cycle.
    for (int32_t round = 0; round <= from->ReadNumArguments() * 2 && source != nullptr; ++round) {
      TKDBExprToken* joins = source->ReadArgument(SourceJoinsSlot);
      TKDBExprToken* doubled = nullptr;
      for (int32_t joinIndex = 0; joinIndex < ArgumentCount(joins) && doubled == nullptr; ++joinIndex) {
        TKDBExprToken* join = joins->ReadArgument(joinIndex);
        if (join != nullptr && IsJoinTargetElsewhere(Query, join, join->ReadTargetToken()))
          doubled = join->ReadTargetToken();
      }
      if (doubled == nullptr || !ReverseJoin(Query, toINNERJOIN, doubled, false)) break;
    }
  }
  for (int32_t index = 0; index < from->ReadNumArguments(); ++index) {
    TKDBExprToken* source = from->ReadArgument(index);
    TKDBExprToken* joins = source != nullptr ? source->ReadArgument(SourceJoinsSlot) : nullptr;
    for (int32_t joinIndex = 0; joinIndex < ArgumentCount(joins); ++joinIndex) {
      TKDBExprToken* join = joins->ReadArgument(joinIndex);
      if (join != nullptr && IsJoinTargetElsewhere(Query, join, join->ReadTargetToken()))
        RaiseInvalid(join->ReadTargetToken(), u"this table is the target of multiple join conditions");
    }
  }
  // h.
  NumberQuerySources(Query, true);
}

void TKDBExprValidater::ValidateSelectList(TKDBExprToken* Query) {
  TKDBExprToken* select = Query->ReadArgument(QuerySelectSlot);
  if (ArgumentCount(select) == 0) RaiseExpected(select != nullptr ? select : Query, u"column expression");
  TKDBExprToken* from = Query->ReadArgument(QueryFromSlot);
  for (int32_t index = 0; index < select->ReadNumArguments();) {
    TKDBExprToken* column = select->ReadArgument(index);
    TKDBExprToken* expr = column != nullptr ? column->ReadArgument(SelectColumnExprSlot) : nullptr;
    if (expr == nullptr) RaiseExpected(column != nullptr ? column : select, u"column expression");
    column->WritePosition(index);
    if (IsStar(expr)) {
      if (from == nullptr) RaiseInvalid(expr, u"FROM clause required for any column references");
      ValidateToken(expr);
      int32_t position = index;
      FExpr->ExpandAllColumns(Query, expr->ReadSourceToken(), position, column);
      // A context that cannot expand the star leaves it; the columns after it still count.
      index = position > index ? position : index + 1;
      continue;
    }
    ValidateToken(expr);
    int32_t dataType = expr->ReadDataType();
    if (dataType == DataTypeCharacter || dataType == DataTypeBytes) {
      if (expr->ReadLength() == 0) {
        expr->WriteLength(kDefaultTextLength);
      } else if (expr->ReadLength() > kMaxInlineTextLength) {
        int32_t collation = expr->ReadCollation();
        expr->WriteDataType(DataTypeLargeObject);
        if (dataType == DataTypeCharacter) {
          expr->WriteSubType(SubTypeCLOB);
          expr->WriteCollation(collation);
        }
      }
    }
    ++index;
  }
  for (int32_t index = 0; index < select->ReadNumArguments(); ++index) {
    TKDBExprToken* column = select->ReadArgument(index);
    if (column != nullptr && !IsStar(column->ReadArgument(SelectColumnExprSlot)))
      FinishSelectColumn(Query, column);
  }
}

void TKDBExprValidater::FinishSelectColumn(TKDBExprToken* Query, TKDBExprToken* Column) {
  TKDBExprToken* expr = Column->ReadArgument(SelectColumnExprSlot);
  NameSelectColumn(Query, Column);
  CheckNotNullConstant(expr);
  TKDBExprToken* select = Query->ReadArgument(QuerySelectSlot);
  if (select != nullptr && select->ReadTokenOperator() == toDISTINCT) CheckNoBlob(expr);
  Column->AssignType(*expr);
  Column->AssignPos(*expr);
}

void TKDBExprValidater::NameSelectColumn(TKDBExprToken* Query, TKDBExprToken* SelectColumn) {
  KString name = SelectColumn->ReadCorrelationName();
  if (name.empty()) {
    const TKDBExprToken* expr = SelectColumn->ReadArgument(SelectColumnExprSlot);
    if (IsAggregate(expr)) {
      const TKDBExprToken* argument = expr->ReadArgument(0);
      KString what = u"Expression";
      if (IsStar(argument))
        what = u"ALL";
      else if (IsKind(argument, ttCOLUMNREF))
        what = argument->ReadName();
      name = AggregateNamePrefix(expr->ReadTokenOperator()) + u" " + what;
    } else if (IsKind(expr, ttCOLUMNREF) || IsKind(expr, ttROWCOLUMNREF)) {
      name = expr->ReadName();
    } else {
      name = u"Expression";
    }
  }
  // Result column names are unique and never the row identifier's: a taken name gets the first
  // number that makes it free.
  TKDBExprToken* select = Query->ReadArgument(QuerySelectSlot);
  int32_t earlierCount = 0;
  while (earlierCount < ArgumentCount(select) && select->ReadArgument(earlierCount) != SelectColumn)
    ++earlierCount;
  const auto taken = [&](KStringView Candidate) {
    if (EqualsIgnoreCase(Candidate, u"__RowID")) return true;
    for (int32_t index = 0; index < earlierCount; ++index) {
      const TKDBExprToken* earlier = select->ReadArgument(index);
      if (earlier != nullptr && EqualsIgnoreCase(earlier->ReadCorrelationName(), Candidate)) return true;
    }
    return false;
  };
  if (taken(name)) {
    // An earlier name equal to the name followed by a number blocks that number (equal ignoring
    // case and trailing blanks, the number written as IntToKStr writes it); the first number
    // left free makes the name free. No candidate ends in a letter, so none is "__RowID", and
    // the earlier names block at most earlierCount numbers.
    const size_t stem = name.size();
    std::vector<bool> blocked(static_cast<size_t>(earlierCount) + 2, false);
    for (int32_t index = 0; index < earlierCount; ++index) {
      const TKDBExprToken* earlier = select->ReadArgument(index);
      if (earlier == nullptr) continue;
      KStringView other = earlier->ReadCorrelationName();
      other = other.substr(0, static_cast<size_t>(LengthWithoutTrailingBlanks(other)));
      if (other.size() <= stem || other[stem] == u'0' || !EqualsIgnoreCase(other.substr(0, stem), name))
        continue;
      size_t number = 0;
      for (size_t at = stem; at < other.size() && number < blocked.size(); ++at)
        number = other[at] >= u'0' && other[at] <= u'9' ? number * 10 + (other[at] - u'0') : blocked.size();
      if (number < blocked.size()) blocked[number] = true;
    }
    int32_t counter = 1;
    while (blocked[static_cast<size_t>(counter)]) ++counter;
    name += IntToKStr(counter);
  }
  SelectColumn->WriteCorrelationName(name);
  if (!IsValidObjectName(name)) RaiseInvalid(SelectColumn, u"invalid correlation name");
}

void TKDBExprValidater::CheckAggregateSummary(TKDBExprToken* Query, bool& HasAggregate, bool& HasColumnRef) {
  TKDBExprToken* select = Query->ReadArgument(QuerySelectSlot);
  HasAggregate = false;
  HasColumnRef = false;
  TKDBExprToken* lastWithRefs = nullptr;
  for (int32_t index = 0; index < ArgumentCount(select); ++index) {
    TKDBExprToken* column = select->ReadArgument(index);
    TKDBExprToken* expr = column != nullptr ? column->ReadArgument(SelectColumnExprSlot) : nullptr;
    if (expr == nullptr) continue;
    if (TokenContainsAggregate(expr)) {
      HasAggregate = true;
    } else if (TokenContainsColumnRef(expr)) {
      HasColumnRef = true;
      lastWithRefs = expr;
    }
  }
  if (!HasColumnRef) return;
  TKDBExprToken* at = NextColumnRef(lastWithRefs, nullptr);
  if (at == nullptr) at = lastWithRefs;
  if (Query->ReadArgument(QueryFromSlot) == nullptr)
    RaiseInvalid(at, u"FROM clause required for any column references");
  if (HasAggregate && Query->ReadArgument(QueryGroupBySlot) == nullptr)
    RaiseInvalid(at, u"GROUP BY clause required for any column references");
}

// Select-list references.

TKDBExprToken* TKDBExprValidater::ResolveAgainstSelectList(TKDBExprToken* Query, TKDBExprToken* Expr,
                                                           bool NoReplace, bool AllowBlob, bool MatchAlias) {
  TKDBExprToken* select = Query->ReadArgument(QuerySelectSlot);
  TKDBExprToken* match = nullptr;
  if (MatchAlias && IsKind(Expr, ttCOLUMNREF) && Expr->ReadSourceName().empty()) {
    for (int32_t index = 0; index < ArgumentCount(select) && match == nullptr; ++index) {
      TKDBExprToken* column = select->ReadArgument(index);
      if (column != nullptr && EqualsIgnoreCase(column->ReadCorrelationName(), Expr->ReadName()))
        match = column;
    }
  }
  if (match == nullptr) {
    if (MatchAlias && ArgumentCount(select) > 0) ValidateToken(Expr);
    for (int32_t index = 0; index < ArgumentCount(select) && match == nullptr; ++index) {
      TKDBExprToken* column = select->ReadArgument(index);
      if (column != nullptr && TokensMatch(column->ReadArgument(SelectColumnExprSlot), Expr)) match = column;
    }
    if (match == nullptr) {
      match = AddHiddenColumn(Query, Expr);
      NoReplace = false;
    }
  }
  if (!NoReplace) MakeSelectColumnRef(Expr, match, AllowBlob);
  return match;
}

void TKDBExprValidater::ResolveSetOperationOrderBy(TKDBExprToken* Query, TKDBExprToken* OrderBy) {
  if (OrderBy->ReadNumArguments() > kMaxOrderByColumns)
    RaiseInvalid(
        OrderBy->ReadArgument(0)->ReadArgument(SelectColumnExprSlot),
        FormatText(u"the maximum number of ORDER BY columns (%s) exceeded", {IntToKStr(kMaxOrderByColumns)}));
  const int32_t count = VisibleSelectColumnCount(Query);
  for (int32_t index = 0; index < OrderBy->ReadNumArguments(); ++index) {
    TKDBExprToken* entry = OrderBy->ReadArgument(index);
    TKDBExprToken* expr = entry != nullptr ? entry->ReadArgument(SelectColumnExprSlot) : nullptr;
    if (expr == nullptr) continue;
    CheckCollateClauses(entry);
    TKDBExprToken* match = nullptr;
    if (IsKind(expr, ttCOLUMNREF) && expr->ReadSourceName().empty()) {
      // A result column's name: the first query's alias or column name.
      for (int32_t column = 0; column < count && match == nullptr; ++column)
        if (EqualsIgnoreCase(VisibleSelectColumn(Query, column)->ReadCorrelationName(), expr->ReadName()))
          match = VisibleSelectColumn(Query, column);
    } else {
      ValidateToken(expr);
      match = OrderByPosition(Query, expr);
      for (int32_t column = 0; column < count && match == nullptr; ++column)
        if (TokensMatch(VisibleSelectColumn(Query, column)->ReadArgument(SelectColumnExprSlot), expr))
          match = VisibleSelectColumn(Query, column);
    }
    // Only the columns every member fills can order the merged rows.
    if (match == nullptr)
      RaiseInvalid(expr, u"the ORDER BY of a set operation can only name a select column or its position");
    MakeSelectColumnRef(expr, match, false);
  }
}

TKDBExprToken* TKDBExprValidater::OrderByPosition(TKDBExprToken* Query, TKDBExprToken* Expr) {
  // ORDER BY 2 sorts on the second select column; a sort on a constant would sort nothing. An
  // integer in parentheses or in an expression stays an expression.
  if (!IsKind(Expr, ttCONST) || Expr->ReadParentheses() ||
      (Expr->ReadDataType() != DataTypeInteger && Expr->ReadDataType() != DataTypeBigInt))
    return nullptr;
  const KString& text = Expr->ReadTokenConstant();
  const int64_t position = text.size() <= 9 ? StrToInteger(text) : 0;
  if (position < 1 || position > VisibleSelectColumnCount(Query))
    RaiseInvalid(Expr, FormatText(u"ORDER BY column position %s is not in the select list", {text}));
  return VisibleSelectColumn(Query, static_cast<int32_t>(position - 1));
}

TKDBExprToken* TKDBExprValidater::AddHiddenColumn(TKDBExprToken* Query, TKDBExprToken* Expr) {
  TKDBExprToken* select = Query->ReadArgument(QuerySelectSlot);
  auto column = std::make_unique<TKDBExprToken>();
  column->WriteTokenType(ttSELECTCOLUMN);
  column->WriteHidden(true);
  column->WritePosition(select->ReadNumArguments());
  column->AddArgument(CopyTokenTree(Expr));
  TKDBExprToken* added = column.release();
  select->AddArgument(added);
  ValidateToken(added->ReadArgument(SelectColumnExprSlot));
  FinishSelectColumn(Query, added);
  return added;
}

void TKDBExprValidater::MakeSelectColumnRef(TKDBExprToken* Expr, TKDBExprToken* SelectColumn,
                                            bool AllowBlob) {
  TKDBExprToken* left = Expr->ReadLeftToken();
  TKDBExprToken* right = Expr->ReadRightToken();
  Expr->WriteLeftToken(nullptr);
  Expr->WriteRightToken(nullptr);
  FreeTokenTree(left);
  FreeTokenTree(right);
  for (int32_t index = 0; index < Expr->ReadNumArguments(); ++index) {
    TKDBExprToken* argument = Expr->ReadArgument(index);
    Expr->SetArgument(index, nullptr);
    FreeTokenTree(argument);
  }
  Expr->WriteNumArguments(0);
  Expr->WriteTokenType(ttSELECTCOLUMNREF);
  Expr->WriteTokenOperator(toNONE);
  Expr->WriteTokenConstant(u"");
  Expr->WriteSourceName(u"");
  Expr->WriteSourceToken(SelectColumn);
  Expr->AssignType(*SelectColumn);
  if (!AllowBlob) CheckNoBlob(Expr);
}

bool TKDBExprValidater::TokensMatch(const TKDBExprToken* A, const TKDBExprToken* B) const {
  if (A == nullptr || B == nullptr) return false;
  if (A->ReadTokenType() != B->ReadTokenType() || A->ReadTokenOperator() != B->ReadTokenOperator())
    return false;
  switch (A->ReadTokenType()) {
    case ttARRAYREF:
    case ttARRAYELEMENTREF:
    case ttPARAMREF:
    case ttSELECTCOLUMNREF:
    case ttVARIABLEREF:
      return A->ReadSourceToken() == B->ReadSourceToken();
    case ttCOLUMNREF:
    case ttROWCOLUMNREF:
      return A->ReadSourceToken() == B->ReadSourceToken() && EqualsIgnoreCase(A->ReadName(), B->ReadName());
    case ttCONST:
      return EqualsIgnoreCase(A->ReadTokenConstant(), B->ReadTokenConstant());
    case ttBINARY:
      return TokensMatch(A->ReadLeftToken(), B->ReadLeftToken()) &&
             TokensMatch(A->ReadRightToken(), B->ReadRightToken());
    case ttUNARY:
      return TokensMatch(A->ReadLeftToken(), B->ReadLeftToken());
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttROWVALUE: {
      if (A->ReadTokenOperator() == toUDF && !EqualsIgnoreCase(A->ReadName(), B->ReadName())) return false;
      // COUNT(DISTINCT X) is no COUNT(X).
      if (A->ReadTokenID() != B->ReadTokenID()) return false;
      if (A->ReadNumArguments() != B->ReadNumArguments()) return false;
      for (int32_t index = 0; index < A->ReadNumArguments(); ++index)
        if (A->ReadArgument(index) != nullptr && !TokensMatch(A->ReadArgument(index), B->ReadArgument(index)))
          return false;
      return true;
    }
    case ttQUERY:
      return false;
    default:
      return true;
  }
}

void TKDBExprValidater::ProcessAggregates(TKDBExprToken* Query, TKDBExprToken* Expr, bool InAggregate) {
  // The walk keeps its path on the heap: a chain such as 1 + 1 + ... is as deep as validation
  // allowed, and the call stack of an unoptimised build cannot hold that many frames of it. An
  // operand is read from its parent when its turn comes, as a recursive walk would read it.
  struct TFrame {
    TKDBExprToken* Token;
    int32_t Next;  // the operand to visit next
  };
  if (Expr == nullptr) return;
  const int32_t outerDepth = FNestingDepth;
  TScopeExit leave([this, outerDepth] { FNestingDepth = outerDepth; });
  std::vector<TFrame> path;
  auto enter = [&](TKDBExprToken* Token) {
    if (Token == nullptr) return;
    EnterNesting(Token);
    if (VisitAggregateNode(Query, Token, InAggregate))
      path.push_back({Token, 0});
    else
      --FNestingDepth;
  };
  enter(Expr);
  while (!path.empty()) {
    TFrame& frame = path.back();
    TKDBExprToken* token = frame.Token;
    int32_t operands = token->ReadTokenType() == ttBINARY  ? 2
                       : token->ReadTokenType() == ttUNARY ? 1
                                                           : token->ReadNumArguments();
    if (frame.Next >= operands) {
      path.pop_back();
      --FNestingDepth;
      continue;
    }
    int32_t index = frame.Next++;
    TKDBExprToken* operand = token->ReadTokenType() == ttBINARY || token->ReadTokenType() == ttUNARY
                                 ? (index == 0 ? token->ReadLeftToken() : token->ReadRightToken())
                                 : token->ReadArgument(index);
    enter(operand);  // may grow path: frame is not used after this
  }
}

bool TKDBExprValidater::VisitAggregateNode(TKDBExprToken* Query, TKDBExprToken* Expr, bool InAggregate) {
  switch (Expr->ReadTokenType()) {
    case ttBINARY:
    case ttUNARY:
    case ttEXTBINARY:
    case ttROWVALUE:
      return true;
    case ttCOLUMNREF:
    case ttQUERY:
      if (InAggregate) ResolveAgainstSelectList(Query, Expr, false, true, true);
      return false;
    case ttFUNCREF:
      break;
    default:
      return false;
  }
  if (!IsAggregateOperator(Expr->ReadTokenOperator())) return true;
  for (int32_t index = 0; index < Expr->ReadNumArguments(); ++index)
    if (TokenContainsAggregate(Expr->ReadArgument(index)))
      RaiseInvalid(Expr, u"nested aggregate functions not allowed");
  if (!IsKind(Expr->ReadUpperToken(), ttSELECTCOLUMN)) {
    ResolveAgainstSelectList(Query, Expr, false, true, false);
    return false;
  }
  std::vector<TKDBTokenOperator> partials;
  switch (Expr->ReadTokenOperator()) {
    case toAVG:
      partials = {toSUM, toCOUNT};
      break;
    case toRUNSUM:
      partials = {toSUM};
      break;
    case toSTDDEV:
      partials = {toSUM, toSUMSQUARE, toCOUNT};
      break;
    default:
      return false;
  }
  // The partials are copies of the aggregate as written (its one argument), made before any is
  // appended.
  std::vector<TKDBExprToken*> copies;
  try {
    for (TKDBTokenOperator partial : partials) {
      TKDBExprToken* copy = CopyTokenTree(Expr);
      copies.push_back(copy);
      for (int32_t index = copy->ReadNumArguments() - 1; index >= 1; --index) {
        TKDBExprToken* extra = copy->ReadArgument(index);
        copy->DeleteArgument(index);
        FreeTokenTree(extra);
      }
      copy->WriteTokenOperator(partial);
    }
  } catch (...) {
    for (TKDBExprToken* copy : copies) FreeTokenTree(copy);
    throw;
  }
  for (TKDBExprToken* copy : copies) Expr->AddArgument(copy);
  bool previous = FAveragePartials;
  TScopeExit restore([this, previous] { FAveragePartials = previous; });
  FAveragePartials = Expr->ReadTokenOperator() == toAVG;
  for (TKDBExprToken* copy : copies) ResolveAgainstSelectList(Query, copy, false, true, false);
  return false;
}

}  // namespace kdb
