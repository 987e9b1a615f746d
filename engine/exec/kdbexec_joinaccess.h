// How a joined source finds the rows that may join the outer rows in place, instead of a join
// filter built into a bitmap for every outer row: a seek of the index on its join column (a
// descent to the outer row's key and a walk while the key matches), or a hash table of its rows,
// built once per execution on an equality no index serves. Both only narrow the rows looked at:
// the joined walk still tests the whole ON condition on each row they name, so the rows of the
// result are those of the nested loop, and a value the hash cannot key (another type than the
// table was keyed with) is answered with every row. Only an equality of integers that an access
// matched exactly is left untested (see ReadMetCondition).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbtype.h"
#include "engine/base/kdbvalue.h"

namespace kdb {

class TKDBCursorRow;
class TKDBCursorValue;
class TKDBExprFilter;
class TKDBLocalCursor;
class TKDBExprToken;
class TKDBLocalExprEvaluator;
class TKDBOptimizeChoices;

// One join's way to its target's rows, owned by the target's value for one execution.
class TKDBJoinAccess : public TKDBBaseObject {
 public:
  // The rows of the target to try for the outer rows now in place, in the order the walk visits
  // them; a superset of those the ON condition accepts.
  virtual void Probe(std::vector<int32_t>& Rows) = 0;
  // The plan line that says how the target is reached.
  virtual KString ReadPlanLine() const = 0;
  // Reads Candidate, one of the numbers Probe answered, into Row (a row of Cursor, the target's);
  // False when Cursor does not show it. Candidates are row numbers read through Cursor unless
  // the access keeps the rows itself.
  virtual bool ReadCandidate(int32_t Candidate, TKDBLocalCursor& Cursor, TKDBCursorRow& Row);
  // The condition every row the last Probe named is known to meet (its evaluation would answer
  // True for each), which the walk then need not test; null when each row must be tested. Only
  // an equality of integers matched whole by the index or by the value under the hash is known.
  virtual const TKDBExprToken* ReadMetCondition() const { return nullptr; }
};

// A seek per outer row through the index of an equality of the join's condition, in that index's
// order (equal keys by RowID).
class TKDBJoinSeek final : public TKDBJoinAccess {
 public:
  // Filter is the join's filter on the target's cursor (owned by that cursor, never activated
  // while the seek serves the join) and Condition an equality of its tree with an index; both
  // are borrowed, and the access is dropped before the filter.
  TKDBJoinSeek(TKDBExprFilter& Filter, TKDBExprToken* Condition);

  void Probe(std::vector<int32_t>& Rows) override;
  KString ReadPlanLine() const override;
  const TKDBExprToken* ReadMetCondition() const override { return FExact ? FCondition : nullptr; }

 private:
  TKDBExprFilter& FFilter;    // borrowed
  TKDBExprToken* FCondition;  // borrowed from the statement's tree
  int32_t FIndexNumber;       // the index the filter's optimiser chose for Condition
  bool FExact;                // both sides integers of one type, the key matched whole
};

// The kind of key a value gives a hash join: values of one kind that compare equal (whole
// values, the comparison's collation) hash alike. Values of different kinds are never keyed
// against each other: their comparison converts one of them.
enum TKDBJoinKeyKind : int32_t {
  jkNone,  // not keyed: NULL, or a type the hash does not serve
  jkInteger,
  jkFloat,
  jkDecimal,
  jkBoolean,
  jkDate,
  jkTime,
  jkTimeStamp,
  jkYearMonth,
  jkDayTime,
  jkAnsiText,
  jkUnicodeText,
  jkBytes
};

// The kind of Value's key and, unless jkNone, its hash in Hash. Collation is the comparison's.
TKDBJoinKeyKind JoinKeyOf(TKDBValue& Value, int32_t Collation, uint64_t& Hash);

// A hash table of the target's rows on one side of an equality, built at the first probe of an
// execution: each live row the target's cursor shows (its own filters applied, in its order)
// under the hash of that side's value. A probe hashes the other side, read from the outer rows,
// and answers the rows with that hash in the cursor's order. With KeepRows the table holds an
// image of each row (its header fields and column slots, as the cursor shows the row) and the
// candidates are image numbers: the joined walk then reads no row of the table again.
//
// States: empty -> (first Probe) built, for the rest of the access's life (one execution,
// during which the statement's read lock keeps the table as the images show it).
// Rows whose key is NULL never join and are left out; when the target's keys are of mixed kinds,
// or a probe's value is of another kind than theirs, the probe answers every keyed row.
class TKDBJoinHash final : public TKDBJoinAccess {
 public:
  // Target (the joined source's value, which owns the access) and Evaluator are borrowed;
  // Condition is the equality, TargetSide its operand that reads only the target's columns and
  // OuterSide the one that reads only the outer sources' (all borrowed from the statement's
  // tree). Collation is the comparison's; PlanName names the target in the plan line.
  TKDBJoinHash(TKDBCursorValue& Target, TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Condition,
               TKDBExprToken* TargetSide, TKDBExprToken* OuterSide, int32_t Collation, KString PlanName,
               bool KeepRows);

  void Probe(std::vector<int32_t>& Rows) override;
  KString ReadPlanLine() const override;
  bool ReadCandidate(int32_t Candidate, TKDBLocalCursor& Cursor, TKDBCursorRow& Row) override;
  // An integer's hash stands for the integer alone (the mix is one to one), so a lookup of an
  // integer answers only rows whose side equals it.
  const TKDBExprToken* ReadMetCondition() const override { return FLookupExact ? FCondition : nullptr; }
  // Bytes a table of RowCount rows takes, with images of RowSize bytes each (0: none kept); its
  // bucket starts, under one int32 a row, are left out.
  static int64_t MemoryFor(int64_t RowCount, int64_t RowSize);

 private:
  struct TEntry {
    uint64_t Hash;
    int32_t Row;
  };
  void Build();
  // Groups the keyed entries, in the cursor's order, into their buckets.
  void PlaceInBuckets();

  TKDBCursorValue& FTarget;            // borrowed: owns this access
  TKDBLocalExprEvaluator& FEvaluator;  // borrowed
  TKDBExprToken* FCondition;           // borrowed
  TKDBExprToken* FTargetSide;          // borrowed
  TKDBExprToken* FOuterSide;           // borrowed
  int32_t FCollation;
  KString FPlanName;
  bool FBuilt = false;
  bool FLookupExact = false;  // the last probe looked an integer up (not every row answered)
  TKDBJoinKeyKind FKind = jkNone;  // the kind of every keyed row; jkNone: mixed (no lookups)
  // The entries grouped in buckets by their hash's top bits, each bucket's in the cursor's order:
  // bucket b's lie from FBucketStarts[b] to FBucketStarts[b + 1], rows of one hash among them.
  std::vector<TEntry> FEntries;
  std::vector<int32_t> FBucketStarts;  // one more than the buckets; empty while nothing is keyed
  int32_t FBucketShift = 63;           // a hash's bucket: its bits above this many
  std::vector<int32_t> FRows;      // without FKeepRows: every keyed row in the cursor's order
  bool FKeepRows;
  // With FKeepRows: each keyed row's header fields by image number, and its column slots (the
  // row buffer from byte 17 on, FSlotBytes of them) one image after another.
  struct TImageHeader {
    int32_t Number;
    int32_t Version;
    int32_t UpdateCounter;
    int32_t InternalCounter;
    uint8_t Status;
  };
  // A cursor row's or a stored row's header fields, as an image keeps them.
  template <typename TRow>
  static TImageHeader ImageHeaderOf(TRow& From);
  std::vector<TImageHeader> FImageHeaders;
  std::vector<uint8_t> FImageSlots;
  size_t FSlotBytes = 0;
};

// The access that serves Join (a join with one ON condition whose filter on the target's cursor
// is Filter), or null when the join filter is to be used: a seek when an equality of the
// condition has an index on the target, else a hash when an equality ties the target to the outer
// sources with values of one key kind on both sides (their comparison converts neither), the
// target shows at least HashJoinMinimumRows rows and its table fits MemoryBudget (with the rows'
// images when they fit too and the target is a table read straight, no view or query result).
// All borrowed.
constexpr int32_t HashJoinMinimumRows = 32;
// The hash part of that choice over conditions (each a conjunct) that the target tests on its
// rows: the first equality that ties the target to the outer sources as above, or null. Choices:
// the optimiser's choices of the filter the conditions belong to (null: none); the plan line
// names the access one gave the equality, else the target.
std::unique_ptr<TKDBJoinAccess> ChooseHashAccess(const std::vector<TKDBExprToken*>& Conditions,
                                                 const TKDBOptimizeChoices* Choices, TKDBCursorValue& Target,
                                                 TKDBLocalExprEvaluator& Evaluator, int64_t MemoryBudget);
std::unique_ptr<TKDBJoinAccess> ChooseJoinAccess(TKDBExprToken* Join, TKDBCursorValue& Target,
                                                 TKDBExprFilter& Filter, TKDBLocalExprEvaluator& Evaluator,
                                                 int64_t MemoryBudget);

}  // namespace kdb
