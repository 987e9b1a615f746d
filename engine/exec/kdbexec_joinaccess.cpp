// The seek and the hash of a join, and the choice between them and the join filter. Neither
// decides alone that a row joins unless the key is an integer matched whole: the joined walk
// tests the ON condition on every other row they name, so a hash collision or a key of another
// kind costs a test, never a wrong row.
#include "engine/exec/kdbexec_joinaccess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdbcursor_row.h"
#include "engine/base/kdbrow.h"
#include "engine/base/kdbrow_columns.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_cursorvalue.h"
#include "engine/exec/kdbexec_exprfilter.h"
#include "engine/sql/kdbexpr_token.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// A saved cursor row: its header (number, status, version, two counters) before the buffer's
// columns, which start behind the row buffer's own header.
constexpr int64_t RowImageHeaderSize = 17 - RowHeaderSize;

uint64_t MixHash(uint64_t Value) {
  // splitmix64's finaliser: neighbouring keys land far apart.
  Value ^= Value >> 30;
  Value *= 0xbf58476d1ce4e5b9ULL;
  Value ^= Value >> 27;
  Value *= 0x94d049bb133111ebULL;
  Value ^= Value >> 31;
  return Value;
}

uint64_t HashBytes(const void* Data, size_t Size) {
  // FNV-1a, then mixed.
  uint64_t hash = 0xcbf29ce484222325ULL;
  const auto* bytes = static_cast<const uint8_t*>(Data);
  for (size_t at = 0; at < Size; ++at) {
    hash ^= bytes[at];
    hash *= 0x100000001b3ULL;
  }
  return MixHash(hash);
}

uint64_t HashDouble(double Value) {
  // Compare answers -0 equal to 0 and every NaN equal to every other.
  if (Value == 0) Value = 0;
  if (std::isnan(Value)) return MixHash(0x7ff8000000000000ULL);
  uint64_t bits = 0;
  std::memcpy(&bits, &Value, sizeof(bits));
  return MixHash(bits);
}

// The operands of the AND chain under Root (Root itself when it is no AND), in the order Expr
// evaluates them.
void Conjuncts(const TKDBCompiledExpr& Expr, TKDBExprToken* Root, std::vector<TKDBExprToken*>& Found) {
  if (Root == nullptr) return;
  if (Root->ReadTokenType() == ttBINARY && Root->ReadTokenOperator() == toAND) {
    Conjuncts(Expr, Expr.ReadArrangedLeft(Root), Found);
    Conjuncts(Expr, Expr.ReadArrangedRight(Root), Found);
    return;
  }
  Found.push_back(Root);
}

// Which sources an expression reads, and whether it is made only of what a hash may evaluate
// once per row: columns, values and operators (no sub-query, no function that might answer
// differently from one call to the next).
struct TSides {
  bool Own = false;    // a column of the target
  bool Outer = false;  // a column of another source
  bool Plain = true;   // nothing but columns, values and operators
  bool Query = false;  // a sub-query somewhere
};

void ReadSides(const TKDBExprToken* Token, const TKDBExprToken* Target, TSides& Sides) {
  if (Token == nullptr) return;
  switch (Token->ReadTokenType()) {
    case ttCOLUMNREF:
      if (Token->ReadSourceToken() == Target)
        Sides.Own = true;
      else
        Sides.Outer = true;
      return;
    case ttLINKEDCOLUMNREF:
      Sides.Outer = true;
      return;
    case ttQUERY:
      Sides.Query = true;
      Sides.Plain = false;
      return;
    default:
      if (!IsValueOrOperatorToken(Token)) Sides.Plain = false;
      break;
  }
  ReadSides(Token->ReadLeftToken(), Target, Sides);
  ReadSides(Token->ReadRightToken(), Target, Sides);
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    ReadSides(Token->ReadArgument(index), Target, Sides);
}

TSides SidesOf(const TKDBExprToken* Token, const TKDBExprToken* Target) {
  TSides sides;
  ReadSides(Token, Target, sides);
  return sides;
}

bool IsEquality(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttBINARY && Token->ReadTokenOperator() == toEQ &&
         Token->ReadLeftToken() != nullptr && Token->ReadRightToken() != nullptr;
}

// An equality the join filter gave an index whose column side is the target's own columns and
// whose value side reads none of them: a seek for each outer row finds its rows.
bool Seekable(const TKDBExprToken* Condition, const TKDBExprToken* Target, const TKDBExprFilter& Filter) {
  if (!IsEquality(Condition) || Filter.ReadChoice(Condition).OptimizeNumber < 0) return false;
  // Its sides as the filter reads them: turned round where the normalisation chose so.
  const TKDBExprToken* column = Filter.ReadExpr().ReadArrangedLeft(Condition);
  if (!IsColumnRefExpr(column)) return false;
  const TSides own = SidesOf(column, Target);
  const TSides value = SidesOf(Filter.ReadExpr().ReadArrangedRight(Condition), Target);
  return own.Own && !own.Outer && !value.Own && !value.Query;
}

// The kind of key a side's values have, from its validated data type: sides of different kinds
// compare by converting one of them, which no hash follows.
TKDBJoinKeyKind KindOfType(int32_t DataType) {
  switch (DataType) {
    case DataTypeCharacter:
      return jkUnicodeText;  // or 8-bit text: told apart by the values themselves
    case DataTypeBytes:
      return jkBytes;
    case DataTypeBoolean:
      return jkBoolean;
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      return jkInteger;
    case DataTypeDate:
      return jkDate;
    case DataTypeTime:
      return jkTime;
    case DataTypeYearMonthInterval:
      return jkYearMonth;
    case DataTypeTimeStamp:
      return jkTimeStamp;
    case DataTypeDayTimeInterval:
      return jkDayTime;
    case DataTypeFloat:
      return jkFloat;
    case DataTypeDecimal:
      return jkDecimal;
    default:
      return jkNone;
  }
}

// Whether both operands of an equality are integers of one declared type: equal keys are then
// equal values, as the comparison sees them.
bool SameTypeIntegers(const TKDBExprToken* Condition) {
  const int32_t type = Condition->ReadLeftToken()->ReadDataType();
  return KindOfType(type) == jkInteger && Condition->ReadRightToken()->ReadDataType() == type;
}

}  // namespace

bool TKDBJoinAccess::ReadCandidate(int32_t Candidate, TKDBLocalCursor& Cursor, TKDBCursorRow& Row) {
  return Cursor.ReadRowAside(Candidate, Row);
}

// ---- Seek --------------------------------------------------------------------------------------

TKDBJoinSeek::TKDBJoinSeek(TKDBExprFilter& Filter, TKDBExprToken* Condition)
    : FFilter(Filter),
      FCondition(Condition),
      FIndexNumber(Filter.ReadChoice(Condition).OptimizeNumber),
      FExact(Condition->ReadPartialLength() == 0 && SameTypeIntegers(Condition)) {}

void TKDBJoinSeek::Probe(std::vector<int32_t>& Rows) {
  FFilter.ListEqualRows(FCondition, FIndexNumber, Rows);
}

KString TKDBJoinSeek::ReadPlanLine() const {
  return u"Index scan (" + FFilter.ReadChoice(FCondition).OptimizeName + u")";
}

// ---- Hash --------------------------------------------------------------------------------------

TKDBJoinKeyKind JoinKeyOf(TKDBValue& Value, int32_t Collation, uint64_t& Hash) {
  Hash = 0;
  // A reference (a column's value) is followed once, not at every read: its attributes are its
  // own, its data the holder's.
  TKDBValue& data = Value.DataHolder();
  if (data.ReadNull()) return jkNone;
  auto keyed = [&Hash](int64_t Number, TKDBJoinKeyKind Kind) {
    Hash = MixHash(static_cast<uint64_t>(Number));
    return Kind;
  };
  // The data as the same-type comparison reads it (TKDBValue::Compare).
  switch (Value.ReadDataType()) {
    case DataTypeCharacter: {
      if (!Value.IsTextType()) return jkNone;
      int32_t length = 0;
      if (Value.ReadCharacterSet() == CharacterSetAnsi) {
        const char* text = data.GetRawAnsiBuffer(length);
        const std::string key = CollationEqualityKeyAnsi(Collation, text, length);
        Hash = HashBytes(key.data(), key.size());
        return jkAnsiText;
      }
      if (Value.ReadCharacterSet() != CharacterSetUnicode) return jkNone;
      const char16_t* text = data.GetRawUnicodeBuffer(length);
      const std::string key = CollationEqualityKey(Collation, text, length);
      Hash = HashBytes(key.data(), key.size());
      return jkUnicodeText;
    }
    case DataTypeBytes: {
      int32_t size = 0;
      const uint8_t* bytes = data.GetRawBytesBuffer(size);
      Hash = HashBytes(bytes, static_cast<size_t>(std::max(size, 0)));
      return jkBytes;
    }
    case DataTypeBoolean:
      return keyed(data.GetRawBoolean() ? 1 : 0, jkBoolean);
    case DataTypeSmallInt:
      return keyed(data.GetRawSmallInt(), jkInteger);
    case DataTypeInteger:
      return keyed(data.GetRawInteger(), jkInteger);
    case DataTypeBigInt:
      return keyed(data.GetRawLargeInt(), jkInteger);
    case DataTypeDate:
      return keyed(data.GetRawInteger(), jkDate);
    case DataTypeTime:
      return keyed(data.GetRawInteger(), jkTime);
    case DataTypeYearMonthInterval:
      return keyed(data.GetRawInteger(), jkYearMonth);
    case DataTypeTimeStamp:
      return keyed(data.GetRawLargeInt(), jkTimeStamp);
    case DataTypeDayTimeInterval:
      return keyed(data.GetRawLargeInt(), jkDayTime);
    case DataTypeFloat:
      Hash = HashDouble(data.GetRawDouble());
      return jkFloat;
    case DataTypeDecimal:
      return keyed(data.GetRawCurrency().Value, jkDecimal);
    default:
      return jkNone;
  }
}

TKDBJoinHash::TKDBJoinHash(TKDBCursorValue& Target, TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Condition,
                           TKDBExprToken* TargetSide, TKDBExprToken* OuterSide, int32_t Collation,
                           KString PlanName, bool KeepRows)
    : FTarget(Target),
      FEvaluator(Evaluator),
      FCondition(Condition),
      FTargetSide(TargetSide),
      FOuterSide(OuterSide),
      FCollation(Collation),
      FPlanName(std::move(PlanName)),
      FKeepRows(KeepRows) {}

int64_t TKDBJoinHash::MemoryFor(int64_t RowCount, int64_t RowSize) {
  return RowCount * (static_cast<int64_t>(sizeof(TEntry) + sizeof(int32_t)) + RowSize);
}

bool TKDBJoinHash::ReadCandidate(int32_t Candidate, TKDBLocalCursor& Cursor, TKDBCursorRow& Row) {
  if (!FKeepRows) return TKDBJoinAccess::ReadCandidate(Candidate, Cursor, Row);
  // As the cursor reads a row: the header fields, the column slots over the buffer's, the
  // values reset.
  const TImageHeader& header = FImageHeaders[static_cast<size_t>(Candidate)];
  Row.WriteNumber(header.Number);
  Row.WriteStatus(header.Status);
  Row.WriteVersion(header.Version);
  Row.WriteUpdateCounter(header.UpdateCounter);
  Row.WriteInternalCounter(header.InternalCounter);
  std::memcpy(Row.ReadBufferStream().ReadMemory() + RowHeaderSize,
              FImageSlots.data() + static_cast<size_t>(Candidate) * FSlotBytes, FSlotBytes);
  Row.ReadValues().Reset();
  return true;
}

KString TKDBJoinHash::ReadPlanLine() const {
  return u"Hash join (" + FPlanName + u")";
}

namespace {

// An integer key read from its slot in the target's row buffer, for a side that is one stored
// integer column of the target: what the reference's evaluation and JoinKeyOf read, without
// following the reference at each row.
struct TSlotKey {
  const TKDBRowValues* Values = nullptr;        // borrowed: the row values the column's value reads
  const TKDBStaticRowValue* Holder = nullptr;  // borrowed: the column's value in them

  // Set up from the side's value on the first row; false (nothing set) for any other side.
  bool Resolve(const TKDBExprToken* Side, TKDBValue& Value) {
    if (Side->ReadTokenType() != ttCOLUMNREF) return false;
    auto* holder = dynamic_cast<TKDBStaticRowValue*>(&Value.DataHolder());
    if (holder == nullptr) return false;
    const TKDBRowColumn& column = holder->ReadColumn();
    const int32_t type = column.ReadDataType();
    if (column.ReadComputed() || Value.ReadDataType() != type ||
        (type != DataTypeSmallInt && type != DataTypeInteger && type != DataTypeBigInt))
      return false;
    Values = &holder->ReadRowValues();
    Holder = holder;
    return true;
  }

  // The key of Row, or with Stored set of the stored row Row would take (laid out as Row, read
  // within Row's size as Row would read it): jkInteger with its hash, jkNone for NULL; false when
  // Row is not the one the values read or the value no longer reads its slot as an integer (the
  // general path then does, on Row).
  bool Read(TKDBCursorRow& Row, TKDBRowsetRow* Stored, TKDBJoinKeyKind& Kind, uint64_t& Hash) const {
    if (static_cast<const TKDBRowValues*>(&Row.ReadValues()) != Values ||
        Values->ReadBufferStream() != &Row.ReadBufferStream())
      return false;
    int64_t number = 0;
    bool null = false;
    if (Stored != nullptr ? !Holder->ReadSlotIntegerIn(Stored->ReadBufferStream().ReadMemory(),
                                                       Row.ReadBufferStream().ReadSize(), number, null)
                          : !Holder->ReadSlotInteger(number, null))
      return false;
    Kind = null ? jkNone : jkInteger;
    if (!null) Hash = MixHash(static_cast<uint64_t>(number));
    return true;
  }
};

}  // namespace

template <typename TRow>
TKDBJoinHash::TImageHeader TKDBJoinHash::ImageHeaderOf(TRow& From) {
  return {From.ReadNumber(), From.ReadVersion(), From.ReadUpdateCounter(), From.ReadInternalCounter(),
          From.ReadStatus()};
}

void TKDBJoinHash::Build() {
  bool mixed = false;
  TKDBJoinKeyKind kind = jkNone;
  auto start = [&]() {
    FEntries.clear();
    FRows.clear();
    mixed = false;
    kind = jkNone;
    FImageHeaders.clear();
    FImageSlots.clear();
  };
  // A column reference's evaluation binds nothing per row: once resolved, its slot is read.
  TSlotKey slotKey;
  bool slotResolved = false, slotTried = false;
  // A row the walk hands where it is stored is read from there while its key is read from its
  // slot: only its number, key and image are wanted. The general path reads it through Row.
  auto visit = [&](TKDBCursorRow& Row, TKDBRowsetRow* Stored) {
    uint64_t hash = 0;
    TKDBJoinKeyKind rowKind = jkNone;
    if (!slotResolved || !slotKey.Read(Row, Stored, rowKind, hash)) {
      if (Stored != nullptr) {
        TKDBLocalCursor::TakeStoredRow(Row, *Stored);
        Stored = nullptr;
      }
      FEvaluator.EvaluateToken(FTargetSide);
      TKDBValue* value = FTargetSide->ReadValue();
      if (value == nullptr) return;
      // Looked at once: a side that is no stored integer column stays on this path.
      if (!slotTried) {
        slotTried = true;
        slotResolved = slotKey.Resolve(FTargetSide, *value);
      }
      rowKind = JoinKeyOf(*value, FCollation, hash);
      // NULL gives no kind and never joins: left out. Another value of no kind mixes the keys.
      if (rowKind == jkNone && value->ReadNull()) return;
    } else if (rowKind == jkNone) {
      return;
    }
    if (rowKind == jkNone || (kind != jkNone && rowKind != kind)) mixed = true;
    if (kind == jkNone) kind = rowKind;
    // Room for every row the cursor shows, taken at the first keyed row: no list is copied as
    // it grows.
    const bool firstRow = FEntries.empty();
    const size_t rows = firstRow ? static_cast<size_t>(std::max(FTarget.ReadCursor()->ReadRowCount(), 1)) : 0;
    if (firstRow) FEntries.reserve(rows);
    if (!FKeepRows) {
      if (firstRow) FRows.reserve(rows);
      const int32_t number = Stored != nullptr ? Stored->ReadNumber() : Row.ReadNumber();
      FEntries.push_back({hash, number});
      FRows.push_back(number);
      return;
    }
    // Every row of one cursor has the same slots: Row's size, whether or not it holds the row.
    if (firstRow) {
      FSlotBytes = static_cast<size_t>(std::max<int64_t>(Row.ReadBufferStream().ReadSize() - RowHeaderSize, 0));
      FImageHeaders.reserve(rows);
      FImageSlots.reserve(rows * FSlotBytes);
    }
    FEntries.push_back({hash, static_cast<int32_t>(FImageHeaders.size())});
    // The stored row's header and slots are what Row would take of it.
    FImageHeaders.push_back(Stored != nullptr ? ImageHeaderOf(*Stored) : ImageHeaderOf(Row));
    const uint8_t* slots =
        (Stored != nullptr ? Stored->ReadBufferStream() : Row.ReadBufferStream()).ReadMemory() + RowHeaderSize;
    FImageSlots.insert(FImageSlots.end(), slots, slots + FSlotBytes);
  };
  FTarget.ForEachLiveRow(start, visit);
  FKind = mixed ? jkNone : kind;
  FBucketStarts.clear();
  if (FKind == jkNone) {
    FEntries.clear();
    FEntries.shrink_to_fit();
  } else {
    PlaceInBuckets();
  }
  FBuilt = true;
}

void TKDBJoinHash::PlaceInBuckets() {
  // About two entries a bucket, at least two buckets (a shift below 64).
  const size_t count = FEntries.size();
  int32_t bits = 1;
  while (bits < 30 && (size_t{1} << bits) < count / 2) ++bits;
  FBucketShift = 64 - bits;
  const size_t buckets = size_t{1} << bits;
  // A counting sort by bucket: a stable one, so each bucket's entries keep the cursor's order.
  FBucketStarts.assign(buckets + 1, 0);
  for (const TEntry& entry : FEntries) ++FBucketStarts[static_cast<size_t>(entry.Hash >> FBucketShift) + 1];
  for (size_t bucket = 0; bucket < buckets; ++bucket) FBucketStarts[bucket + 1] += FBucketStarts[bucket];
  std::vector<int32_t> next(FBucketStarts.begin(), FBucketStarts.end() - 1);
  std::vector<TEntry> placed(count);
  for (const TEntry& entry : FEntries)
    placed[static_cast<size_t>(next[static_cast<size_t>(entry.Hash >> FBucketShift)]++)] = entry;
  FEntries.swap(placed);
}

void TKDBJoinHash::Probe(std::vector<int32_t>& Rows) {
  Rows.clear();
  FLookupExact = false;
  if (!FBuilt) Build();
  FEvaluator.EvaluateToken(FOuterSide);
  TKDBValue* value = FOuterSide->ReadValue();
  // NULL equals nothing.
  if (value == nullptr || value->ReadNull()) return;
  uint64_t hash = 0;
  const TKDBJoinKeyKind kind = JoinKeyOf(*value, FCollation, hash);
  if (FKind == jkNone || kind != FKind) {
    // Every keyed row: with images those are the image numbers, in the cursor's order.
    if (FKeepRows) {
      Rows.resize(FImageHeaders.size());
      std::iota(Rows.begin(), Rows.end(), 0);
    } else {
      Rows = FRows;
    }
    return;
  }
  FLookupExact = kind == jkInteger;
  const size_t bucket = static_cast<size_t>(hash >> FBucketShift);
  const int32_t end = FBucketStarts[bucket + 1];
  for (int32_t at = FBucketStarts[bucket]; at < end; ++at) {
    const TEntry& entry = FEntries[static_cast<size_t>(at)];
    if (entry.Hash == hash) Rows.push_back(entry.Row);
  }
}

// ---- Choice ------------------------------------------------------------------------------------

std::unique_ptr<TKDBJoinAccess> ChooseHashAccess(const std::vector<TKDBExprToken*>& Conditions,
                                                 const TKDBOptimizeChoices* Choices, TKDBCursorValue& Target,
                                                 TKDBLocalExprEvaluator& Evaluator, int64_t MemoryBudget) {
  if (Target.ReadCursor() == nullptr) return nullptr;
  const TKDBExprToken* target = Target.ReadToken();
  // A hash pays once it saves reading the target for more than a few outer rows.
  TKDBLocalCursor& cursor = *Target.ReadCursor();
  const int32_t rows = cursor.ReadRowCount();
  if (rows < HashJoinMinimumRows || TKDBJoinHash::MemoryFor(rows, 0) > MemoryBudget) return nullptr;
  // A row of a view or query result is more than its stored image: such rows are read again.
  const int64_t imageSize = Target.ReadActiveRow()->ReadBufferStream().ReadSize() + RowImageHeaderSize;
  const bool keepRows =
      cursor.ReadViewManagerCount() == 0 && cursor.ReadQueryManager() == nullptr &&
      !cursor.ReadHasExpressionColumns() &&
      TKDBJoinHash::MemoryFor(rows, imageSize) <= std::min<int64_t>(MemoryBudget, INT32_MAX);
  for (TKDBExprToken* condition : Conditions) {
    if (!IsEquality(condition) || condition->ReadPartialLength() != 0) continue;
    TKDBExprToken* left = condition->ReadLeftToken();
    TKDBExprToken* right = condition->ReadRightToken();
    const TSides leftSides = SidesOf(left, target);
    const TSides rightSides = SidesOf(right, target);
    if (!leftSides.Plain || !rightSides.Plain) continue;
    const bool targetLeft = leftSides.Own && !leftSides.Outer && rightSides.Outer && !rightSides.Own;
    const bool targetRight = rightSides.Own && !rightSides.Outer && leftSides.Outer && !leftSides.Own;
    if (!targetLeft && !targetRight) continue;
    const TKDBJoinKeyKind kind = KindOfType(left->ReadDataType());
    if (kind == jkNone || kind != KindOfType(right->ReadDataType())) continue;
    KString name = Choices != nullptr ? Choices->Read(condition).OptimizeName : KString();
    if (name.empty()) name = target->ReadName();
    // The comparison compares with its left operand's collation.
    return std::make_unique<TKDBJoinHash>(Target, Evaluator, condition, targetLeft ? left : right,
                                          targetLeft ? right : left, left->ReadCollation(), std::move(name),
                                          keepRows);
  }
  return nullptr;
}

std::unique_ptr<TKDBJoinAccess> ChooseJoinAccess(TKDBExprToken* Join, TKDBCursorValue& Target,
                                                 TKDBExprFilter& Filter, TKDBLocalExprEvaluator& Evaluator,
                                                 int64_t MemoryBudget) {
  if (Join == nullptr || Join->ReadNumArguments() != 1 || Target.ReadCursor() == nullptr) return nullptr;
  std::vector<TKDBExprToken*> conditions;
  Conjuncts(Filter.ReadExpr(), Join->ReadArgument(0), conditions);
  for (TKDBExprToken* condition : conditions)
    if (Seekable(condition, Target.ReadToken(), Filter))
      return std::make_unique<TKDBJoinSeek>(Filter, condition);
  return ChooseHashAccess(conditions, &Filter.ReadExpr().ReadChoices(), Target, Evaluator, MemoryBudget);
}

}  // namespace kdb
