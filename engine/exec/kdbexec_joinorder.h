// The order a query runs its sources in: the FROM order, and for each source the joins it drives
// in the order its walk positions them, each with its target and kind. Whoever runs the query,
// estimates its joins or writes its plan text reads the order here instead of walking the tree's
// FROM and join lists. Taken from the tree as written (and after each rewrite the turning of an
// inner join still makes there), or arranged here alone (the comma-join chain's order), which
// leaves the tree as written; the entries are borrowed from the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sql/kdbexpr_token.h"

namespace kdb {

class TKDBJoinArrangement final {
 public:
  // One join a source drives.
  //   Join: the join entry (its ON conditions, its filter); Target: the source it reaches;
  //   Kind: toINNERJOIN, toCROSSJOIN, toLEFTOUTERJOIN or toRIGHTOUTERJOIN.
  struct TJoin {
    TKDBExprToken* Join = nullptr;    // borrowed
    TKDBExprToken* Target = nullptr;  // borrowed
    TKDBTokenOperator Kind = toNONE;
  };

  // The order as Query's FROM and join lists hold it (nothing for a query without FROM). The
  // room of the lists is kept for the next take: a prepared query takes it at every run.
  void Take(const TKDBExprToken* Query) {
    TKDBExprToken* from = Query != nullptr ? Query->ReadArgument(QueryFromSlot) : nullptr;
    const int32_t count = from != nullptr ? from->ReadNumArguments() : 0;
    FSources.resize(static_cast<size_t>(count));
    if (FJoins.size() < FSources.size()) FJoins.resize(FSources.size());
    for (int32_t index = 0; index < count; ++index) {
      TKDBExprToken* source = from->ReadArgument(index);
      FSources[static_cast<size_t>(index)] = source;
      std::vector<TJoin>& joins = FJoins[static_cast<size_t>(index)];
      joins.clear();
      TKDBExprToken* list = source != nullptr ? source->ReadArgument(SourceJoinsSlot) : nullptr;
      for (int32_t item = 0; list != nullptr && item < list->ReadNumArguments(); ++item)
        if (TKDBExprToken* join = list->ReadArgument(item))
          joins.push_back({join, join->ReadTargetToken(), join->ReadTokenOperator()});
    }
  }

  // Puts Source at Index (below SourceCount) with the joins it drives; the caller keeps every
  // source of the order in it once, each the target of one join at most.
  void Place(int32_t Index, TKDBExprToken* Source, const std::vector<TJoin>& Joins) {
    FSources[static_cast<size_t>(Index)] = Source;
    FJoins[static_cast<size_t>(Index)].assign(Joins.begin(), Joins.end());
  }

  int32_t SourceCount() const { return static_cast<int32_t>(FSources.size()); }
  // The source at Index in the FROM order; null out of range.
  TKDBExprToken* Source(int32_t Index) const {
    return Index >= 0 && static_cast<size_t>(Index) < FSources.size() ? FSources[static_cast<size_t>(Index)]
                                                                      : nullptr;
  }
  // The joins the source at Index drives, in walk order (empty slots of the tree's list left out).
  const std::vector<TJoin>& JoinsOf(int32_t Index) const {
    static const std::vector<TJoin> none;
    return Index >= 0 && static_cast<size_t>(Index) < FSources.size() ? FJoins[static_cast<size_t>(Index)]
                                                                      : none;
  }
  // The join that reaches Target; null for a driver or a source of no join.
  const TJoin* JoinTo(const TKDBExprToken* Target) const {
    for (size_t index = 0; index < FSources.size(); ++index)
      for (const TJoin& join : FJoins[index])
        if (join.Target == Target) return &join;
    return nullptr;
  }
  // The source whose join of kind Kind reaches Target; null when none does.
  TKDBExprToken* DriverOf(const TKDBExprToken* Target, TKDBTokenOperator Kind) const {
    for (size_t index = 0; index < FSources.size(); ++index)
      for (const TJoin& join : FJoins[index])
        if (join.Target == Target && join.Kind == Kind) return FSources[index];
    return nullptr;
  }
  // The joins Source drives; empty for a source not in the order.
  const std::vector<TJoin>& JoinsOf(const TKDBExprToken* Source) const {
    for (size_t index = 0; index < FSources.size(); ++index)
      if (FSources[index] == Source) return FJoins[index];
    return JoinsOf(-1);
  }

 private:
  std::vector<TKDBExprToken*> FSources;  // borrowed, in FROM order
  // FJoins[i]: the joins of FSources[i]; entries past FSources' size are room kept for a later take.
  std::vector<std::vector<TJoin>> FJoins;
};

}  // namespace kdb
