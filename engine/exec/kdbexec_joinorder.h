// The order a query runs its sources in: the FROM order, and for each source the joins it drives
// in the order its walk positions them, each with its target and kind. Whoever runs the query,
// estimates its joins or writes its plan text reads the order here instead of walking the tree's
// FROM and join lists. Taken from the tree as written, then arranged here alone (the comma-join
// chain's order, an inner join turned round), which leaves the tree as written; the entries are
// borrowed from the tree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sql/kdbexpr_token.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

class TKDBJoinArrangement final {
 public:
  // One join a source drives.
  //   Join: the join entry (its ON conditions, its filter); Target: the source it reaches;
  //   Kind: toINNERJOIN, toCROSSJOIN, toLEFTOUTERJOIN or toRIGHTOUTERJOIN.
  //   Turned: driven the other way round than written (its target is the written driver): its
  //     comparisons are read reversed, the tree keeping them as written.
  struct TJoin {
    TKDBExprToken* Join = nullptr;    // borrowed
    TKDBExprToken* Target = nullptr;  // borrowed
    TKDBTokenOperator Kind = toNONE;
    bool Turned = false;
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
          joins.push_back({join, join->ReadTargetToken(), join->ReadTokenOperator(), false});
    }
  }

  // Makes Source the driver of the inner (else cross) join that reaches it, as the tree's
  // ReverseJoin would rewrite the lists: the chain of drivers above it turned from its far end,
  // each join moved into its target's list (after the last join whose target its ON conditions
  // read, else before the first outer join) and marked turned (turned back, unmarked), the
  // source moved ahead of its driver. False when no such join reaches Source.
  bool Turn(TKDBExprToken* Source) {
    std::vector<TKDBExprToken*> chain{Source};
    while (chain.size() <= FSources.size() + 1) {
      TKDBExprToken* driver = DriverOf(chain.back(), toINNERJOIN);
      if (driver == nullptr) driver = DriverOf(chain.back(), toCROSSJOIN);
      if (driver == nullptr) break;
      chain.push_back(driver);
    }
    bool turned = false;
    for (size_t level = chain.size() - 1; level-- > 0;) turned = TurnOne(chain[level + 1], chain[level]);
    return turned;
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
  int32_t IndexOf(const TKDBExprToken* Source) const {
    for (size_t index = 0; index < FSources.size(); ++index)
      if (FSources[index] == Source) return static_cast<int32_t>(index);
    return -1;
  }

  // With Shift, Source moves to Before's place (the sources between move on by one); without,
  // the two exchange places. A source's joins go with it.
  void MoveSource(const TKDBExprToken* Before, const TKDBExprToken* Source, bool Shift) {
    const int32_t before = IndexOf(Before), source = IndexOf(Source);
    if (before < 0 || source < 0 || before == source) return;
    const auto b = static_cast<size_t>(before), s = static_cast<size_t>(source);
    if (!Shift) {
      std::swap(FSources[b], FSources[s]);
      std::swap(FJoins[b], FJoins[s]);
    } else if (s > b) {
      std::rotate(FSources.begin() + before, FSources.begin() + source, FSources.begin() + source + 1);
      std::rotate(FJoins.begin() + before, FJoins.begin() + source, FJoins.begin() + source + 1);
    } else {
      std::rotate(FSources.begin() + source, FSources.begin() + source + 1, FSources.begin() + before + 1);
      std::rotate(FJoins.begin() + source, FJoins.begin() + source + 1, FJoins.begin() + before + 1);
    }
  }

  // One step of Turn: the join by which Driver reaches Source goes into Source's list.
  bool TurnOne(TKDBExprToken* Driver, TKDBExprToken* Source) {
    const int32_t driverIndex = IndexOf(Driver), sourceIndex = IndexOf(Source);
    if (driverIndex < 0 || sourceIndex < 0) return false;
    std::vector<TJoin>& driverJoins = FJoins[static_cast<size_t>(driverIndex)];
    const size_t driverJoinCount = driverJoins.size();
    auto found = std::find_if(driverJoins.begin(), driverJoins.end(),
                              [Source](const TJoin& Join) { return Join.Target == Source; });
    if (found == driverJoins.end()) return false;
    TJoin join = *found;
    driverJoins.erase(found);
    if (join.Kind == toRIGHTOUTERJOIN) join.Kind = toLEFTOUTERJOIN;
    join.Target = Driver;
    join.Turned = !join.Turned;
    std::vector<TJoin>& sourceJoins = FJoins[static_cast<size_t>(sourceIndex)];
    sourceJoins.insert(sourceJoins.begin() + InsertPosition(sourceJoins, join), join);
    const bool shift = driverJoinCount > 1;
    MoveSource(Driver, Source, shift);
    if (shift) {
      // The list is read by value: moving sources moves the lists.
      const std::vector<TJoin> moved = FJoins[static_cast<size_t>(IndexOf(Source))];
      for (const TJoin& joined : moved)
        if (joined.Target != Driver) MoveSource(Driver, joined.Target, true);
    }
    return true;
  }

  // Where Join goes in Joins: right after the last join whose target its ON conditions read;
  // otherwise an inner join goes before the first of the trailing outer joins; otherwise first.
  static std::ptrdiff_t InsertPosition(const std::vector<TJoin>& Joins, const TJoin& Join) {
    std::ptrdiff_t result = 0;
    for (auto index = static_cast<std::ptrdiff_t>(Joins.size()) - 1; index >= 0; --index) {
      const TJoin& entry = Joins[static_cast<size_t>(index)];
      if (ListReferencesSource(Join.Join, entry.Target)) return index + 1;
      if (Join.Kind == toINNERJOIN && (entry.Kind == toLEFTOUTERJOIN || entry.Kind == toRIGHTOUTERJOIN))
        result = index;
    }
    return result;
  }

  std::vector<TKDBExprToken*> FSources;  // borrowed, in FROM order
  // FJoins[i]: the joins of FSources[i]; entries past FSources' size are room kept for a later take.
  std::vector<std::vector<TJoin>> FJoins;
};

}  // namespace kdb
