// The join order of a query: before the join filters are made, a smaller source that is inner
// joined becomes the driver when the access its joins then get is no worse (index scans through
// every join stay index scans). Only inner and cross joins are turned round, never the chain
// under a LEFT OUTER join, so the rows of the result are the same in any order it picks.
// Every reader here takes the order from the manager's join order (FJoinOrder), kept for later
// runs. The order is arranged there alone, the tree as written: the comma-join chain's order,
// and an inner join turned round (moved to its target's list, marked turned: its filter reads its
// comparisons reversed). A rejected trial puts the arrangement back as the pass started it.
// The order the rules settle on is kept in the query's plan when only the structure and the
// ranking of the row counts decided it: a later run starting from the same order with counts
// ranked alike arranges it again at once, with no trial. A trial's outcome that only the
// structure decides is kept too: a run with other counts meeting the same order and candidate
// turns round (or leaves) the joins without estimating.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_cursorvalue.h"
#include "engine/exec/kdbexec_exprfilter.h"
#include "engine/exec/kdbexec_plan.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// Borrowed from the source's value; null before the source was opened.
TKDBLocalCursor* SourceCursor(TKDBExprToken* Source) {
  auto* value = Source != nullptr ? dynamic_cast<TKDBCursorValue*>(Source->ReadValue()) : nullptr;
  return value != nullptr ? value->ReadCursor() : nullptr;
}

// The rows the source's filters leave.
int32_t SourceRowCount(TKDBExprToken* Source) {
  TKDBLocalCursor* cursor = SourceCursor(Source);
  return cursor != nullptr ? cursor->ReadRowCount() : 0;
}

std::vector<TKDBExprToken*> ClauseArguments(TKDBExprToken* Clause) {
  std::vector<TKDBExprToken*> arguments;
  for (int32_t index = 0; Clause != nullptr && index < Clause->ReadNumArguments(); ++index)
    arguments.push_back(Clause->ReadArgument(index));
  return arguments;
}

// Appends the FROM list and each source's joins (with their targets and kinds) as Order holds
// them to Arrangement: what a kept trial outcome or placement was decided over.
void AppendJoinArrangement(const TKDBJoinArrangement& Order, std::vector<uintptr_t>& Arrangement) {
  for (int32_t index = 0; index < Order.SourceCount(); ++index) {
    Arrangement.push_back(reinterpret_cast<uintptr_t>(Order.Source(index)));
    for (const TKDBJoinArrangement::TJoin& join : Order.JoinsOf(index)) {
      Arrangement.push_back(reinterpret_cast<uintptr_t>(join.Join));
      Arrangement.push_back(reinterpret_cast<uintptr_t>(join.Target));
      Arrangement.push_back(static_cast<uintptr_t>(join.Kind));
    }
    Arrangement.push_back(0);  // ends the source's joins
  }
}

std::vector<uintptr_t> JoinArrangement(const TKDBJoinArrangement& Order) {
  std::vector<uintptr_t> arrangement;
  AppendJoinArrangement(Order, arrangement);
  return arrangement;
}

// Appends the walk of Condition's AND tree (each AND, then its operands) to Key.
void AppendConjunctWalk(const TKDBExprToken* Condition, std::vector<uintptr_t>& Key) {
  Key.push_back(reinterpret_cast<uintptr_t>(Condition));
  if (Condition != nullptr && Condition->ReadTokenType() == ttBINARY &&
      Condition->ReadTokenOperator() == toAND) {
    AppendConjunctWalk(Condition->ReadLeftToken(), Key);
    AppendConjunctWalk(Condition->ReadRightToken(), Key);
  }
}

// Appends the conditions of a clause (a source's conditions but those Moved left to the rows,
// or the WHERE list and then Moved's) to Key.
void AppendConditionsWalk(const TKDBExprToken* Clause, const TKDBQueryPlan::TExecutionChoices& Moved, bool Where,
                          std::vector<uintptr_t>& Key) {
  for (int32_t item = 0; Clause != nullptr && item < Clause->ReadNumArguments(); ++item)
    if (Where || !Moved.ReadRowChecked(Clause->ReadArgument(item))) AppendConjunctWalk(Clause->ReadArgument(item), Key);
  if (Where)
    for (const TKDBExprToken* moved : Moved.RowChecked) AppendConjunctWalk(moved, Key);
  Key.push_back(0);
}

// What a kept join order is looked up by (see TKeptJoinOrder): the arrangement, which sources
// have a join list, each source's conditions and the WHERE list (with the conditions Moved left
// to the rows), and each source's row count as its rank among them.
std::vector<uintptr_t> JoinOrderKey(TKDBExprToken* Query, const TKDBJoinArrangement& Order,
                                    const TKDBQueryPlan::TExecutionChoices& Moved) {
  std::vector<uintptr_t> key = JoinArrangement(Order);
  std::vector<int32_t> counts;
  for (int32_t index = 0; index < Order.SourceCount(); ++index)
    counts.push_back(SourceRowCount(Order.Source(index)));
  std::vector<int32_t> ranks = counts;
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  for (int32_t index = 0; index < Order.SourceCount(); ++index) {
    TKDBExprToken* source = Order.Source(index);
    key.push_back(static_cast<uintptr_t>(
        std::lower_bound(ranks.begin(), ranks.end(), counts[static_cast<size_t>(index)]) - ranks.begin()));
    if (source == nullptr) continue;
    key.push_back(reinterpret_cast<uintptr_t>(source->ReadArgument(SourceJoinsSlot)));
    AppendConditionsWalk(source->ReadArgument(SourceConditionsSlot), Moved, false, key);
  }
  AppendConditionsWalk(Query->ReadArgument(QueryWhereSlot), Moved, true, key);
  return key;
}

// Order as a kept order.
TKDBQueryPlan::TKeptJoinOrder CaptureJoinOrder(const TKDBJoinArrangement& Order) {
  TKDBQueryPlan::TKeptJoinOrder order;
  for (int32_t index = 0; index < Order.SourceCount(); ++index) {
    std::vector<TKDBQueryPlan::TKeptJoin> joins;
    for (const TKDBJoinArrangement::TJoin& join : Order.JoinsOf(index))
      joins.push_back({join.Join, join.Target, join.Kind, join.Turned});
    order.Sources.emplace_back(Order.Source(index), std::move(joins));
  }
  return order;
}

// Whether the access the optimiser gives a join condition follows from the indexes alone: built of
// the query's own columns, constants and operators. The optimiser evaluates a parameter, a
// function or a sub-query while it chooses, and a column of an enclosing query takes a new value
// for each of its rows: with any of them the choice can move between runs.
bool StructuralJoinCondition(const TKDBExprToken* Token, const TKDBJoinArrangement& Order) {
  if (Token == nullptr) return true;
  switch (Token->ReadTokenType()) {
    case ttCONST:
      return true;
    case ttCOLUMNREF:
      for (int32_t index = 0; index < Order.SourceCount(); ++index)
        if (Order.Source(index) == Token->ReadSourceToken()) return true;
      return false;
    case ttBINARY:
    case ttUNARY:
    case ttEXTBINARY:
      break;
    default:
      return false;
  }
  if (!StructuralJoinCondition(Token->ReadLeftToken(), Order) ||
      !StructuralJoinCondition(Token->ReadRightToken(), Order))
    return false;
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    if (!StructuralJoinCondition(Token->ReadArgument(index), Order)) return false;
  return true;
}

// Whether every join's ON condition is structural (see above).
bool StructuralJoins(const TKDBJoinArrangement& Order) {
  for (int32_t index = 0; index < Order.SourceCount(); ++index)
    for (const TKDBJoinArrangement::TJoin& join : Order.JoinsOf(index))
      for (TKDBExprToken* condition : ClauseArguments(join.Join))
        if (!StructuralJoinCondition(condition, Order)) return false;
  return true;
}

// Whether a condition can be checked at the source where all the sources it reads stand on a
// row: built of column references, values and operators only. A sub-query may read sources
// this walk does not see, so a condition with one waits for the joined row.
bool CheckableAsJoined(const TKDBExprToken* Token, std::vector<const TKDBExprToken*>& Sources) {
  if (Token == nullptr) return true;
  switch (Token->ReadTokenType()) {
    case ttCOLUMNREF:
      Sources.push_back(Token->ReadSourceToken());
      break;
    case ttEXTBINARY:
    case ttFUNCREF:
    case ttROWVALUE:
      break;
    default:
      if (!IsValueOrOperatorToken(Token)) return false;
  }
  if (!CheckableAsJoined(Token->ReadLeftToken(), Sources) || !CheckableAsJoined(Token->ReadRightToken(), Sources))
    return false;
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    if (!CheckableAsJoined(Token->ReadArgument(index), Sources)) return false;
  return true;
}

// The sources reached from Source through inner and cross joins, in the order the joined walk
// positions them: a source before the targets of its joins, the targets in list order, each
// with its own joins. Sources behind an outer join are left out: their rows decide where Nulls
// appear, so no condition may skip them. Parents receives, for each entry, the place of the
// source whose join reached it (SIZE_MAX for the first).
void InnerJoinOrder(const TKDBJoinArrangement& Joins, TKDBExprToken* Source,
                    std::vector<TKDBExprToken*>& Order, std::vector<size_t>& Parents, size_t Parent,
                    size_t Bound) {
  if (Source == nullptr || Order.size() > Bound) return;
  const size_t at = Order.size();
  Order.push_back(Source);
  Parents.push_back(Parent);
  for (const TKDBJoinArrangement::TJoin& join : Joins.JoinsOf(Source))
    if (join.Kind == toINNERJOIN || join.Kind == toCROSSJOIN)
      InnerJoinOrder(Joins, join.Target, Order, Parents, at, Bound);
}

// Whether Source is reached through inner joins alone from a source that a join of kind Outer
// reaches (the chain of drivers ends at a FROM list's length: only a cycle is longer).
bool ReachedThroughInnerJoins(const TKDBJoinArrangement& Order, TKDBTokenOperator Outer,
                              const TKDBExprToken* Source) {
  int32_t stepsLeft = Order.SourceCount() + 1;
  for (const TKDBExprToken* source = Source; source != nullptr && stepsLeft > 0; --stepsLeft) {
    if (Order.DriverOf(source, Outer) != nullptr) return true;
    source = Order.DriverOf(source, toINNERJOIN);
  }
  return false;
}

// Whether Order runs every join after the sources its ON conditions read: none reads a source
// that comes later in the FROM order than the join's own source, but for its target.
bool JoinOrderValid(const TKDBJoinArrangement& Order) {
  for (int32_t index = 0; index < Order.SourceCount(); ++index)
    for (const TKDBJoinArrangement::TJoin& join : Order.JoinsOf(index))
      for (int32_t later = index + 1; later < Order.SourceCount(); ++later)
        if (TKDBExprToken* source = Order.Source(later);
            source != nullptr && source != join.Target && ListReferencesSource(join.Join, source))
          return false;
  return true;
}

}  // namespace

// The join whose target Target is; null for a driver.
TKDBExprToken* TKDBQueryManager::JoinTo(const TKDBExprToken* Target) const {
  const TKDBJoinArrangement::TJoin* join = FJoinOrder.JoinTo(Target);
  return join != nullptr ? join->Join : nullptr;
}

void TKDBQueryManager::ClearRowConditions() {
  FRowConditions.clear();
  for (int32_t index = 0; index < SourceCount(); ++index) {
    TKDBCursorValue* value = GetSourceCursorValue(index);
    if (value == nullptr) continue;
    value->WriteRowConditions({});
    // A cross join's hash comes from the row conditions; a join filter's access stays with it.
    const TKDBExprToken* join = JoinTo(Source(index));
    if (join != nullptr && join->ReadTokenOperator() == toCROSSJOIN) value->WriteJoinAccess(nullptr);
  }
}

void TKDBQueryManager::AssignRowConditions() {
  ClearRowConditions();
  // The conditions left to the generated rows, in EvaluateWhere's order, so that conditions meet
  // each row in the order they would have.
  std::vector<TKDBExprToken*> offered;
  auto offer = [&](TKDBExprToken* Condition) {
    if (Condition != nullptr && Condition->ReadFilterObject() == nullptr) offered.push_back(Condition);
  };
  for (int32_t index = 0; index < SourceCount(); ++index)
    if (TKDBExprToken* list = Source(index)->ReadArgument(SourceConditionsSlot))
      for (int32_t item = 0; item < list->ReadNumArguments(); ++item)
        if (!RowChecked(list->ReadArgument(item))) offer(list->ReadArgument(item));
  if (TKDBExprToken* where = Argument(QueryWhereSlot))
    for (int32_t item = 0; item < where->ReadNumArguments(); ++item) offer(where->ReadArgument(item));
  for (TKDBExprToken* moved : RowCheckedConditions()) offer(moved);
  // The join order and the offered conditions decide the placement (see TRowPlacement): one
  // worked out over them before is applied as it was kept.
  TKDBQueryPlan& plan = CurrentPlan();
  std::vector<uintptr_t>& key = FPlacementKey;
  key.clear();
  AppendJoinArrangement(FJoinOrder, key);
  for (const TKDBExprToken* condition : offered) {
    AppendConjunctWalk(condition, key);
    key.push_back(0);
  }
  const TKDBQueryPlan::TRowPlacement* placement = plan.ReadRowPlacement(key);
  TKDBQueryPlan::TRowPlacement told;
  if (placement == nullptr) {
    told = PlaceRowConditions(offered);
    told.Key = key;
    placement = plan.KeepRowPlacement(told);
    if (placement == nullptr) placement = &told;
  }
  for (const auto& [source, conditions] : placement->Sources) {
    auto* value = dynamic_cast<TKDBCursorValue*>(source->ReadValue());
    if (value == nullptr) {
      // A source without a cursor value cannot check: the joined row does.
      ClearRowConditions();
      return;
    }
    // A cross-joined table whose conditions tie it by an equality to the tables before it is
    // looked up in a hash of its rows instead of read whole for every combination before it.
    const TKDBExprToken* join = JoinTo(source);
    if (join != nullptr && join->ReadTokenOperator() == toCROSSJOIN && value->ReadJoinAccess() == nullptr)
      value->WriteJoinAccess(
          ChooseHashAccess(conditions, nullptr, *value, *ReadEvaluator(), QueryMemoryBudget()));
    value->WriteRowConditions(conditions);
  }
  FRowConditions = placement->Whole;
}

TKDBQueryPlan::TRowPlacement TKDBQueryManager::PlaceRowConditions(const std::vector<TKDBExprToken*>& Offered) const {
  TKDBQueryPlan::TRowPlacement placement;
  std::vector<TKDBExprToken*> order;
  std::vector<size_t> parents;
  InnerJoinOrder(FJoinOrder, Source(0), order, parents, SIZE_MAX, static_cast<size_t>(SourceCount()));
  if (order.size() < 2) return placement;
  // Whether the source at Ancestor stands on its row whenever the one at Place is being walked:
  // it lies on Place's path from the driver. A sibling branch does not: the walk does not go
  // back to it when a later branch finds no row, so a condition must not make it fail there.
  auto onPath = [&](size_t Ancestor, size_t Place) {
    for (size_t step = Place; step != SIZE_MAX; step = parents[step])
      if (step == Ancestor) return true;
    return false;
  };
  std::vector<std::vector<TKDBExprToken*>> perSource(order.size());
  // Places one conjunct; False when it must wait for the joined row.
  auto place = [&](TKDBExprToken* Conjunct) {
    std::vector<const TKDBExprToken*> read;
    if (!CheckableAsJoined(Conjunct, read)) return false;
    // The latest of the query's sources it reads; a source of an enclosing query stands still.
    size_t at = 0;
    std::vector<size_t> places;
    for (const TKDBExprToken* source : read) {
      auto found = std::find(order.begin(), order.end(), source);
      if (found != order.end()) {
        places.push_back(static_cast<size_t>(found - order.begin()));
        at = std::max(at, places.back());
      } else {
        for (int32_t index = 0; index < SourceCount(); ++index)
          if (Source(index) == source) return false;  // behind an outer join
      }
    }
    for (size_t place : places)
      if (!onPath(place, at)) return false;
    perSource[at].push_back(Conjunct);
    return true;
  };
  // The operands of an AND are placed apart; only a condition placed whole leaves the joined
  // row's check.
  std::function<bool(TKDBExprToken*)> placeAll = [&](TKDBExprToken* Condition) {
    if (Condition->ReadTokenType() == ttBINARY && Condition->ReadTokenOperator() == toAND) {
      const bool left = Condition->ReadLeftToken() != nullptr && placeAll(Condition->ReadLeftToken());
      const bool right = Condition->ReadRightToken() != nullptr && placeAll(Condition->ReadRightToken());
      return left && right;
    }
    return place(Condition);
  };
  for (TKDBExprToken* condition : Offered)
    if (placeAll(condition)) placement.Whole.push_back(condition);
  for (size_t index = 0; index < order.size(); ++index)
    if (!perSource[index].empty()) placement.Sources.emplace_back(order[index], std::move(perSource[index]));
  return placement;
}

TKDBQueryManager::TJoinEstimate TKDBQueryManager::EstimateSourceJoins(TKDBExprToken* Source,
                                                                      bool WithCounts) {
  return EstimateJoins(Source, {OptimizeIndexScan, WithCounts ? SourceRowCount(Source) : 0}, WithCounts);
}

TKDBQueryManager::TJoinEstimate TKDBQueryManager::EstimateJoins(TKDBExprToken* Source, TJoinEstimate Own,
                                                                bool WithCounts, int32_t Depth) {
  const std::vector<TKDBJoinArrangement::TJoin>& joins = FJoinOrder.JoinsOf(Source);
  if (joins.empty()) return Own;
  // Each source is the target of one join, so the joins form a tree as deep as the FROM list
  // at most; the bound only keeps a malformed tree from recursing without end.
  if (Depth > SourceCount()) return Own;
  int32_t type = OptimizeIndexScan;
  int64_t sum = 0;
  for (const TKDBJoinArrangement::TJoin& entry : joins) {
    TKDBExprToken* join = entry.Join;
    TKDBExprToken* target = entry.Target;
    if (target == nullptr) continue;
    TKDBLocalCursor* cursor = SourceCursor(target);
    TJoinEstimate reached;
    if (entry.Kind == toCROSSJOIN || join->ReadNumArguments() != 1 || cursor == nullptr) {
      // Without a join filter every row of the target is read for each outer row.
      reached = {OptimizeRowScan, WithCounts ? SourceRowCount(target) : 0};
    } else {
      TKDBQueryFilter* filter = cursor->CreateQueryFilter(ReadContext(), join->ReadArgument(0), false, true,
                                                          WithCounts, 2.0, 0, target, false, nullptr,
                                                          entry.Turned);
      // The filter may have put a normalised root in the condition's place.
      const TKDBExprToken* root = join->ReadArgument(0);
      // The trial's choices go with its filter: nothing of them stays on the tree.
      const TKDBNodeChoice& choice = filter->ReadChoice(root);
      reached = {choice.OptimizeType, WithCounts ? choice.OptimizeCount : 0};
      cursor->DropQueryFilter(filter->ReadHandle());
      reached = EstimateJoins(target, reached, WithCounts, Depth + 1);
    }
    type = CombineOptimizeTypes(type, reached.Type);
    sum += reached.Count;
  }
  Own.Type = CombineOptimizeTypes(Own.Type, type);
  // Row counts multiply past 32 bits quickly: the estimate saturates instead of wrapping.
  if (WithCounts)
    Own.Count = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(Own.Count) * sum, INT32_MAX));
  return Own;
}

bool TKDBQueryManager::ReorderCrossJoins() {
  // Only a FROM list of plain table references: each source but the last holds one cross join
  // to the next, and nothing else.
  std::vector<TKDBExprToken*> chain, joins;
  for (TKDBExprToken* source = Source(0); source != nullptr;) {
    if (chain.size() > static_cast<size_t>(SourceCount())) return false;
    chain.push_back(source);
    const std::vector<TKDBJoinArrangement::TJoin>& list = FJoinOrder.JoinsOf(source);
    if (list.empty()) break;
    if (list.size() != 1 || list[0].Kind != toCROSSJOIN) return false;
    joins.push_back(list[0].Join);
    source = list[0].Target;
  }
  if (chain.size() < 3 || chain.size() != static_cast<size_t>(SourceCount())) return false;
  for (TKDBExprToken* source : chain)
    if (source->ReadArgument(SourceJoinsSlot) == nullptr) return false;
  // The sources each condition reads (its ANDs split), for those a joined source can check.
  std::vector<std::vector<const TKDBExprToken*>> links;
  std::function<void(TKDBExprToken*)> collect = [&](TKDBExprToken* Condition) {
    if (Condition == nullptr) return;
    if (Condition->ReadTokenType() == ttBINARY && Condition->ReadTokenOperator() == toAND) {
      collect(Condition->ReadLeftToken());
      collect(Condition->ReadRightToken());
      return;
    }
    std::vector<const TKDBExprToken*> read;
    if (!CheckableAsJoined(Condition, read)) return;
    std::vector<const TKDBExprToken*> own;
    for (const TKDBExprToken* source : read)
      if (std::find(chain.begin(), chain.end(), source) != chain.end() &&
          std::find(own.begin(), own.end(), source) == own.end())
        own.push_back(source);
    if (own.size() >= 2) links.push_back(std::move(own));
  };
  for (TKDBExprToken* source : chain)
    if (TKDBExprToken* list = source->ReadArgument(SourceConditionsSlot))
      for (int32_t item = 0; item < list->ReadNumArguments(); ++item) collect(list->ReadArgument(item));
  if (TKDBExprToken* where = Argument(QueryWhereSlot))
    for (int32_t item = 0; item < where->ReadNumArguments(); ++item) collect(where->ReadArgument(item));
  if (links.empty()) return false;
  // Greedy: the smallest source first, then always a source that a condition ties to those
  // already placed (the smallest of them), else the smallest left. Ties keep the FROM order.
  std::vector<TKDBExprToken*> order, left = chain;
  auto ties = [&](const TKDBExprToken* Candidate) {
    for (const auto& link : links) {
      if (std::find(link.begin(), link.end(), Candidate) == link.end()) continue;
      bool covered = true;
      for (const TKDBExprToken* source : link)
        covered = covered && (source == Candidate || std::find(order.begin(), order.end(), source) != order.end());
      if (covered) return true;
    }
    return false;
  };
  while (!left.empty()) {
    size_t best = left.size();
    bool bestTied = false;
    int32_t bestCount = 0;
    for (size_t index = 0; index < left.size(); ++index) {
      const bool tied = !order.empty() && ties(left[index]);
      const int32_t count = SourceRowCount(left[index]);
      if (best == left.size() || (tied && !bestTied) || (tied == bestTied && count < bestCount)) {
        best = index;
        bestTied = tied;
        bestCount = count;
      }
    }
    order.push_back(left[best]);
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(best));
  }
  if (order == chain) return false;
  // The same cross joins, now from each source to the next of the new order: arranged in the
  // join order alone, the tree keeps the chain as written.
  for (size_t index = 0; index < order.size(); ++index) {
    std::vector<TKDBJoinArrangement::TJoin> next;
    if (index + 1 < order.size()) next.push_back({joins[index], order[index + 1], toCROSSJOIN});
    FJoinOrder.Place(static_cast<int32_t>(index), order[index], next);
  }
  return true;
}

bool TKDBQueryManager::OptimizeJoins() {
  if (SourceCount() == 0) return false;
  // A run with the same inputs settled the order before: it is arranged again at once.
  TKDBQueryPlan& plan = CurrentPlan();
  std::vector<uintptr_t> key = JoinOrderKey(ReadTokens(), FJoinOrder, plan.ReadExecutionChoices());
  if (const TKDBQueryPlan::TKeptJoinOrder* kept = plan.ReadJoinOrder(key)) {
    // Arranged as kept, over the same order it was kept from.
    for (size_t index = 0; index < kept->Sources.size(); ++index) {
      std::vector<TKDBJoinArrangement::TJoin> joins;
      for (const TKDBQueryPlan::TKeptJoin& join : kept->Sources[index].second)
        joins.push_back({join.Join, join.Target, static_cast<TKDBTokenOperator>(join.Operator), join.Turned});
      FJoinOrder.Place(static_cast<int32_t>(index), kept->Sources[index].first, joins);
    }
    return kept->Changed;
  }
  bool decided = true;
  const bool crossed = ReorderCrossJoins();
  const bool changed = crossed || TryJoinDrivers(decided);
  if (decided) {
    TKDBQueryPlan::TKeptJoinOrder order = CaptureJoinOrder(FJoinOrder);
    order.Key = std::move(key);
    order.Changed = changed;
    plan.KeepJoinOrder(order);
  }
  return changed;
}

bool TKDBQueryManager::TryJoinDrivers(bool& Decided) {
  const bool withCounts = QueryJoinOptimizeCosts(ReadTokens());
  // Without counts a trial compares access types only; over structural joins those follow from
  // the indexes, which the plan watches.
  // Every source must be a table the plan watches: a derived table's or a view's result gets its
  // indexes at each run.
  TKDBQueryPlan* plan = !withCounts && StructuralJoins(FJoinOrder) ? &CurrentPlan() : nullptr;
  for (int32_t index = 0; plan != nullptr && index < SourceCount(); ++index) {
    TKDBLocalCursor* cursor = SourceCursor(Source(index));
    if (cursor == nullptr || !plan->Watches(cursor->ReadTableManager())) plan = nullptr;
  }
  bool changed = false;
  // An accepted order has a driver with fewer rows than the one before, so the passes end by
  // themselves; the bound guards against row counts that move while the search runs.
  for (int32_t pass = 0; pass <= SourceCount(); ++pass) {
    TKDBExprToken* best = Source(0);
    const int32_t bestCount = SourceRowCount(best);
    bool reordered = false;
    // The order this pass started with: a rejected trial goes back to it.
    const TKDBJoinArrangement declared = FJoinOrder;
    std::vector<TKDBExprToken*> sources;
    for (int32_t index = 0; index < SourceCount(); ++index) sources.push_back(Source(index));
    for (size_t index = 1; index < sources.size() && !reordered; ++index) {
      TKDBExprToken* candidate = sources[index];
      TKDBExprToken* driver = candidate != nullptr ? FJoinOrder.DriverOf(candidate, toINNERJOIN) : nullptr;
      if (driver == nullptr) continue;
      // Inner joins under a LEFT OUTER join decide which rows get Nulls: they stay as they are.
      if (ReachedThroughInnerJoins(FJoinOrder, toLEFTOUTERJOIN, driver)) continue;
      if (SourceRowCount(candidate) >= bestCount) continue;
      // The order this trial starts from: what a kept outcome is looked up by.
      std::vector<uintptr_t> arrangement =
          plan != nullptr ? JoinArrangement(FJoinOrder) : std::vector<uintptr_t>{};
      if (const std::optional<bool> known =
              plan != nullptr ? plan->ReadJoinTrial(arrangement, candidate) : std::nullopt) {
        if (!*known) continue;
        // Turned round as the first trial did, without estimating again.
        FJoinOrder.Turn(candidate);
        changed = reordered = true;
        continue;
      }
      // An estimate over values: this run's order is not one to keep.
      if (plan == nullptr) Decided = false;
      const TJoinEstimate declaredEstimate = EstimateSourceJoins(best, withCounts);
      bool kept = false;
      try {
        if (FJoinOrder.Turn(candidate)) {
          const TJoinEstimate tried = EstimateSourceJoins(candidate, withCounts);
          kept = declaredEstimate.Count >= tried.Count && tried.Type >= declaredEstimate.Type &&
                 JoinOrderValid(FJoinOrder);
        }
      } catch (...) {
        // A failed estimate must not leave a half-tried order for the next execution.
        FJoinOrder = declared;
        throw;
      }
      if (plan != nullptr) plan->KeepJoinTrial(std::move(arrangement), candidate, kept);
      if (kept)
        changed = reordered = true;
      else
        FJoinOrder = declared;
    }
    if (!reordered) break;
  }
  return changed;
}

}  // namespace kdb
