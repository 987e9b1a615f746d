// The join order of a query: before the join filters are made, a smaller source that is inner
// joined becomes the driver when the access its joins then get is no worse (index scans through
// every join stay index scans). Only inner and cross joins are turned round, never the chain
// under a LEFT OUTER join, so the rows of the result are the same in any order it picks.
// The FROM list and join lists are rewritten in the statement's tree and kept for later runs.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_exprfilter.h"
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

// The FROM list and every source's join list as they stood before a trial. Turning a join back
// puts every entry into its former list, but an entry that moved along a chain of joins can land
// at another place in it, and the FROM order can differ: Restore puts both back exactly.
class TJoinOrder {
 public:
  explicit TJoinOrder(TKDBExprToken* Query) : FQuery(Query) {
    TKDBExprToken* from = Query->ReadArgument(QueryFromSlot);
    FSources = ClauseArguments(from);
    for (TKDBExprToken* source : FSources)
      FJoins.push_back(ClauseArguments(source != nullptr ? source->ReadArgument(SourceJoinsSlot) : nullptr));
  }

  void Restore() const {
    Reorder(FQuery->ReadArgument(QueryFromSlot), FSources);
    for (size_t index = 0; index < FSources.size(); ++index)
      if (FSources[index] != nullptr) Reorder(FSources[index]->ReadArgument(SourceJoinsSlot), FJoins[index]);
    NumberQuerySources(FQuery, false);
  }

 private:
  // Only a list that holds exactly the remembered entries is put in their order.
  static void Reorder(TKDBExprToken* Clause, const std::vector<TKDBExprToken*>& Order) {
    const std::vector<TKDBExprToken*> current = ClauseArguments(Clause);
    if (Clause == nullptr || current.size() != Order.size() ||
        !std::is_permutation(current.begin(), current.end(), Order.begin()))
      return;
    for (size_t index = 0; index < Order.size(); ++index)
      Clause->SetArgument(static_cast<int32_t>(index), Order[index]);
  }

  TKDBExprToken* FQuery;  // borrowed: the manager's tree
  std::vector<TKDBExprToken*> FSources;
  std::vector<std::vector<TKDBExprToken*>> FJoins;
};

}  // namespace

void TKDBQueryManager::EstimateSourceOptimizeType(TKDBExprToken* Source, bool WithCounts) {
  Source->WriteOptimizeType(OptimizeIndexScan);
  Source->WriteOptimizeCount(WithCounts ? SourceRowCount(Source) : 0);
  Source->WriteOptimizeCost(0);
  EstimateJoinOptimizeTypes(Source, WithCounts);
}

void TKDBQueryManager::EstimateJoinOptimizeTypes(TKDBExprToken* Source, bool WithCounts, int32_t Depth) {
  TKDBExprToken* joins = Source->ReadArgument(SourceJoinsSlot);
  if (joins == nullptr || joins->ReadNumArguments() == 0) return;
  // Each source is the target of one join, so the joins form a tree as deep as the FROM list
  // at most; the bound only keeps a malformed tree from recursing without end.
  if (Depth > SourceCount()) return;
  for (int32_t item = 0; item < joins->ReadNumArguments(); ++item) {
    TKDBExprToken* join = joins->ReadArgument(item);
    TKDBExprToken* target = join != nullptr ? join->ReadTargetToken() : nullptr;
    if (target == nullptr) continue;
    TKDBLocalCursor* cursor = SourceCursor(target);
    if (join->ReadTokenOperator() == toCROSSJOIN || join->ReadNumArguments() != 1 || cursor == nullptr) {
      // Without a join filter every row of the target is read for each outer row.
      target->WriteOptimizeType(OptimizeRowScan);
      if (WithCounts) target->WriteOptimizeCount(SourceRowCount(target));
      continue;
    }
    TKDBQueryFilter* filter = cursor->CreateQueryFilter(ReadContext(), join->ReadArgument(0), false, true,
                                                        WithCounts, 2.0, 0, target, false);
    const int32_t handle = filter->ReadHandle();
    try {
      // The filter may have put a normalised root in the condition's place.
      TKDBExprToken* root = join->ReadArgument(0);
      target->WriteOptimizeType(root->ReadOptimizeType());
      if (WithCounts) target->WriteOptimizeCount(root->ReadOptimizeCount());
    } catch (...) {
      cursor->DropQueryFilter(handle);
      throw;
    }
    cursor->DropQueryFilter(handle);
    EstimateJoinOptimizeTypes(target, WithCounts, Depth + 1);
  }
  int32_t type = OptimizeIndexScan;
  int64_t sum = 0;
  for (int32_t item = 0; item < joins->ReadNumArguments(); ++item) {
    TKDBExprToken* join = joins->ReadArgument(item);
    TKDBExprToken* target = join != nullptr ? join->ReadTargetToken() : nullptr;
    if (target == nullptr) continue;
    type = CombineOptimizeTypes(type, target->ReadOptimizeType());
    sum += target->ReadOptimizeCount();
  }
  Source->WriteOptimizeType(CombineOptimizeTypes(Source->ReadOptimizeType(), type));
  if (WithCounts) {
    // Row counts multiply past 32 bits quickly: the estimate saturates instead of wrapping.
    const int64_t product =
        std::min<int64_t>(static_cast<int64_t>(Source->ReadOptimizeCount()) * sum, INT32_MAX);
    Source->WriteOptimizeCount(static_cast<int32_t>(product));
  }
}

bool TKDBQueryManager::OptimizeJoins() {
  TKDBExprToken* query = ReadTokens();
  if (SourceCount() == 0) return false;
  const bool withCounts = QueryJoinOptimizeCosts(query);
  bool changed = false;
  // An accepted order has a driver with fewer rows than the one before, so the passes end by
  // themselves; the bound guards against row counts that move while the search runs.
  for (int32_t pass = 0; pass <= SourceCount(); ++pass) {
    TKDBExprToken* best = Source(0);
    const int32_t bestCount = SourceRowCount(best);
    const TJoinOrder declared(query);
    bool reordered = false;
    // The sources in the order this pass started with (a rejected trial restores it).
    const std::vector<TKDBExprToken*> sources = ClauseArguments(Argument(QueryFromSlot));
    for (size_t index = 1; index < sources.size() && !reordered; ++index) {
      TKDBExprToken* candidate = sources[index];
      if (candidate == nullptr || !IsInnerJoinTarget(query, candidate)) continue;
      // Inner joins under a LEFT OUTER join decide which rows get Nulls: they stay as they are.
      if (IsJoinTargetViaInnerJoins(query, toLEFTOUTERJOIN, FindJoinSource(query, toINNERJOIN, candidate)))
        continue;
      if (SourceRowCount(candidate) >= bestCount) continue;
      // Kept aside: the candidate's estimate reaches the former driver as a join target and
      // writes over its fields.
      EstimateSourceOptimizeType(best, withCounts);
      const int32_t bestType = best->ReadOptimizeType();
      const int32_t bestEstimate = best->ReadOptimizeCount();
      bool kept = false;
      try {
        if (ReverseJoin(query, toINNERJOIN, candidate, false)) {
          NumberQuerySources(query, false);
          EstimateSourceOptimizeType(candidate, withCounts);
          kept = bestEstimate >= candidate->ReadOptimizeCount() &&
                 candidate->ReadOptimizeType() >= bestType && QueryJoinOrderValid(query);
          if (!kept) ReverseJoin(query, toINNERJOIN, best, true);
        }
      } catch (...) {
        // A failed estimate must not leave a half-tried order for the next execution.
        if (Source(0) != best) ReverseJoin(query, toINNERJOIN, best, true);
        declared.Restore();
        throw;
      }
      if (kept) {
        NumberQuerySources(query, true);
        changed = reordered = true;
      } else {
        declared.Restore();
      }
    }
    if (!reordered) break;
  }
  return changed;
}

}  // namespace kdb
