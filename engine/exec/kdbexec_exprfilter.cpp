// Expression filters: the filter expression's hooks (compile in the cursor's table, choose each
// condition's access), and the build of a condition tree's row bitmap from the bitmaps of its
// conditions (index walks, text searches, row scans over the upper rows), cached per condition.
#include "engine/exec/kdbexec_exprfilter.h"

#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring_pattern.h"
#include "engine/base/kdbstring_words.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"
#include "engine/sql/kdbexpr_options.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/storage/kdbstorage_indexmgr.h"

namespace kdb {

TKDBLocalSessionManager* SessionOfCursor(TKDBLocalCursor& Cursor) {
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(Cursor.ReadTableManager()->ReadDatabaseManager());
  return database != nullptr ? database->ReadSessionManager() : nullptr;
}

namespace {

// Whether Token reads a column past the table's stored ones: an expression column of a query.
bool ReadsExpressionColumns(TKDBExprToken* Token, int32_t StoredColumns) {
  if (Token == nullptr) return false;
  if (Token->ReadTokenType() == ttCOLUMNREF && Token->ReadPosition() >= StoredColumns) return true;
  if (ReadsExpressionColumns(Token->ReadLeftToken(), StoredColumns) ||
      ReadsExpressionColumns(Token->ReadRightToken(), StoredColumns))
    return true;
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    if (ReadsExpressionColumns(Token->ReadArgument(index), StoredColumns)) return true;
  return false;
}

TKDBLocalDatabaseManager* CursorDatabase(TKDBLocalCursor& Cursor) {
  return dynamic_cast<TKDBLocalDatabaseManager*>(Cursor.ReadTableManager()->ReadDatabaseManager());
}

// A list of values borrowed from the tokens of a condition, for the index walks.
class TBorrowedValues final : public TKDBValues {
 public:
  explicit TBorrowedValues(int32_t CharacterSetToUse) : TKDBValues(CharacterSetToUse, false) {}
};

// A condition's value side in the form the index navigators take; the lists live as long as
// this object.
struct TIndexCondition {
  TKDBFilterIndexCondition Condition;
  std::vector<std::unique_ptr<TBorrowedValues>> Lists;

  void AddOperand(TKDBExprToken* Token, int32_t CharacterSet) {
    auto list = std::make_unique<TBorrowedValues>(CharacterSet);
    AddOperandValues(*list, Token);
    Condition.Operands.push_back(list.get());
    Lists.push_back(std::move(list));
  }

  // Token's value, or a row value's element values, added to List. Evaluated already.
  static void AddOperandValues(TKDBValues& List, TKDBExprToken* Token) {
    if (Token != nullptr && Token->ReadTokenType() == ttROWVALUE) {
      for (int32_t index = 0; index < Token->ReadNumArguments(); ++index) {
        TKDBExprToken* element = Token->ReadArgument(index);
        List.Add(element != nullptr ? element->ReadValue() : nullptr);
      }
    } else {
      List.Add(Token != nullptr ? Token->ReadValue() : nullptr);
    }
  }
};

bool IsMinMax(const TKDBExprToken* Token) {
  return Token->ReadTokenType() == ttFUNCREF &&
         (Token->ReadTokenOperator() == toMIN || Token->ReadTokenOperator() == toMAX);
}

bool IsComparisonToken(const TKDBExprToken* Token) {
  return Token->ReadTokenType() == ttBINARY && IsComparisonOperator(Token->ReadTokenOperator());
}

bool IsTextCondition(const TKDBExprToken* Token) {
  return Token->ReadTokenType() == ttEXTBINARY && IsContainsOperator(Token->ReadTokenOperator());
}

// The column side of a condition the optimiser may give an index: a comparison's left operand
// as Expr reads it (turned round or not), a predicate's first argument.
TKDBExprToken* ColumnSide(const TKDBCompiledExpr& Expr, TKDBExprToken* Token) {
  return Token->ReadTokenType() == ttBINARY ? Expr.ReadArrangedLeft(Token)
                                            : Token->ReadArgument(PredicateOperandSlot);
}

// Whether the optimiser may give the condition of Expr an index at all.
bool IsEligible(const TKDBCompiledExpr& Expr, TKDBExprToken* Token) {
  if (IsComparisonToken(Token))
    return IsColumnRefExpr(Expr.ReadArrangedLeft(Token)) &&
           !TokenContainsCorrelatedQuery(Expr.ReadArrangedRight(Token));
  if (Token->ReadTokenType() != ttEXTBINARY) return false;
  switch (Token->ReadTokenOperator()) {
    case toBETWEEN:
    case toNOTBETWEEN:
    case toISNULL:
    case toISNOTNULL:
    case toLIKE:
    case toNOTLIKE:
      return IsColumnRefExpr(Token->ReadArgument(PredicateOperandSlot));
    case toIN:
    case toNOTIN:
      // A sub-query's rows are not a list of key values: its IN stays a row scan.
      if (!IsColumnRefExpr(Token->ReadArgument(PredicateOperandSlot))) return false;
      for (int32_t index = PredicateFirstItemSlot; index < Token->ReadNumArguments(); ++index) {
        TKDBExprToken* item = Token->ReadArgument(index);
        if (item == nullptr || item->ReadTokenType() == ttQUERY) return false;
      }
      return true;
    default:
      return IsContainsOperator(Token->ReadTokenOperator());
  }
}

bool ValueIsTrue(TKDBValue* Value) {
  return Value != nullptr && !Value->ReadNull() && Value->ReadAsBoolean();
}

bool IsNumberType(int32_t DataType) {
  return DataType == DataTypeSmallInt || DataType == DataTypeInteger || DataType == DataTypeBigInt ||
         DataType == DataTypeFloat;
}

// A comparison of a number column of the scanned row with a number constant, tested on the row's
// value itself: the evaluator reads that very value through the column's reference (the row it
// is pointed at) and orders it against the constant as Compare does, the constant converted
// once for the scan as Compare would convert it on every row; a Null column is not true. Spares
// every row the evaluator's dispatch, the reference's look-ups and the conversion. Anything
// else goes to the evaluator.
class TDirectComparison {
 public:
  // Token's values are made here as the evaluator makes them on its first evaluation.
  TDirectComparison(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
    if (!IsComparisonToken(Token)) return;
    TKDBExprToken* column = Token->ReadLeftToken();
    TKDBExprToken* constant = Token->ReadRightToken();
    if (column == nullptr || constant == nullptr || column->ReadTokenType() != ttCOLUMNREF ||
        constant->ReadTokenType() != ttCONST)
      return;
    Evaluator.EnsureValue(column);
    Evaluator.EnsureValue(constant);
    TKDBValue* reference = column->ReadValue();
    FConstant = constant->ReadValue();
    if (dynamic_cast<TKDBColumnReferenceValue*>(reference) == nullptr || FConstant == nullptr ||
        FConstant->ReadAnyNull() || !IsNumberType(FConstant->ReadDataType()) ||
        !IsNumberType(reference->ReadDataType()))
      return;
    FType = reference->ReadDataType();
    // The constant as Compare reads it against a value of the column's type: a Float column
    // orders doubles; an integer column orders doubles against a Float constant, else integers.
    const int32_t constantType = FConstant->ReadDataType();
    FConstantFloat = FType == DataTypeFloat || constantType == DataTypeFloat;
    if (constantType == DataTypeFloat)
      FConstantDouble = FConstant->GetRawDouble();
    else if (FConstantFloat)
      FConstantDouble = FConstant->ReadAsDouble();
    else
      FConstantInteger = RawInteger(*FConstant, constantType);
    FPosition = column->ReadPosition();
    FOperator = Token->ReadTokenOperator();
    FUsable = FPosition >= 0;
  }
  bool ReadUsable() const { return FUsable; }
  // 1 or 0: whether Row passes; -1: Row's column is not the number told (the evaluator decides).
  int32_t Test(TKDBRowValues& Row) const {
    if (FPosition >= Row.ReadCount()) return -1;
    TKDBValue& value = *Row.GetValue(FPosition);
    if (value.ReadDataType() != FType) return -1;
    if (value.ReadNull()) return 0;
    int32_t order;
    if (FType == DataTypeFloat)
      order = OrderOfDoubles(value.GetRawDouble(), FConstantDouble);
    else if (FConstantFloat)
      order = OrderOfDoubles(static_cast<double>(RawInteger(value, FType)), FConstantDouble);
    else
      order = OrderOf(RawInteger(value, FType), FConstantInteger);
    switch (FOperator) {
      case toEQ:
        return order == 0;
      case toNE:
        return order != 0;
      case toLT:
        return order < 0;
      case toLE:
        return order <= 0;
      case toGT:
        return order > 0;
      default:  // toGE
        return order >= 0;
    }
  }

 private:
  // An integer-typed value (SmallInt, Integer or BigInt as Type says) widened.
  static int64_t RawInteger(TKDBValue& Value, int32_t Type) {
    if (Type == DataTypeSmallInt) return Value.GetRawSmallInt();
    if (Type == DataTypeInteger) return Value.GetRawInteger();
    return Value.GetRawLargeInt();
  }

  bool FUsable = false;
  TKDBValue* FConstant = nullptr;  // borrowed: the constant token's value
  int32_t FType = 0;
  int32_t FPosition = -1;
  TKDBTokenOperator FOperator = toEQ;
  // The constant bound for the scan: FConstantDouble when either side is Float, else
  // FConstantInteger.
  bool FConstantFloat = false;
  double FConstantDouble = 0;
  int64_t FConstantInteger = 0;
};

// The escape character of a LIKE with three arguments (evaluated already); 0 without one.
char16_t EscapeOf(TKDBExprToken* Token) {
  if (Token->ReadNumArguments() <= PredicateEscapeSlot) return 0;
  TKDBExprToken* escape = Token->ReadArgument(PredicateEscapeSlot);
  if (escape == nullptr) return 0;
  if (escape->ReadTokenType() == ttCONST && !escape->ReadTokenConstant().empty())
    return escape->ReadTokenConstant()[0];
  TKDBValue* value = escape->ReadValue();
  if (value == nullptr || value->ReadNull()) return 0;
  KString text = value->ReadAsString();
  return text.empty() ? 0 : text[0];
}

// A LIKE or NOT LIKE of a text column of the scanned row against a constant pattern (and a
// constant escape, if any), tested on the row's stored text: the evaluator reads that very text
// through the column's reference and hands it to a matcher compiled from the same pattern,
// escape and column collation, so the answers are its answers; a Null column is not true either
// way. Spares every row the evaluator's dispatch, the pattern's text read again and the result
// value's write. Anything else goes to the evaluator.
class TDirectLike {
 public:
  // Token's values are made here as the evaluator makes them on its first evaluation.
  TDirectLike(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
    if (Token->ReadTokenType() != ttEXTBINARY ||
        (Token->ReadTokenOperator() != toLIKE && Token->ReadTokenOperator() != toNOTLIKE) ||
        Token->ReadNumArguments() <= PredicatePatternSlot)
      return;
    TKDBExprToken* column = Token->ReadArgument(PredicateOperandSlot);
    TKDBExprToken* pattern = Token->ReadArgument(PredicatePatternSlot);
    TKDBExprToken* escape =
        Token->ReadNumArguments() > PredicateEscapeSlot ? Token->ReadArgument(PredicateEscapeSlot) : nullptr;
    if (column == nullptr || column->ReadTokenType() != ttCOLUMNREF || column->ReadPosition() < 0 ||
        !IsConstantText(Evaluator, pattern) ||
        (Token->ReadNumArguments() > PredicateEscapeSlot && !IsConstantText(Evaluator, escape)))
      return;
    Evaluator.EnsureValue(column);
    TKDBValue* reference = column->ReadValue();
    if (dynamic_cast<TKDBColumnReferenceValue*>(reference) == nullptr ||
        reference->ReadDataType() != DataTypeCharacter || pattern->ReadValue()->ReadNull())
      return;
    // The escape as the evaluator takes it: its first unit; an empty or Null text means none.
    char16_t escapeChar = 0;
    if (escape != nullptr && !escape->ReadValue()->ReadNull()) {
      escape->ReadValue()->GetRawString(FText);
      if (!FText.empty()) escapeChar = FText.front();
    }
    pattern->ReadValue()->GetRawString(FText);
    FMatcher.Compile(column->ReadCollation(), FText, escapeChar, u'_', u'%');
    FPosition = column->ReadPosition();
    FNegated = Token->ReadTokenOperator() == toNOTLIKE;
    FUsable = true;
  }
  bool ReadUsable() const { return FUsable; }
  // 1 or 0: whether Row passes; -1: Row's column is not text (the evaluator decides).
  int32_t Test(TKDBRowValues& Row) {
    if (FPosition >= Row.ReadCount()) return -1;
    TKDBValue& value = *Row.GetValue(FPosition);
    // A Unicode row's stored units are matched where they lie, read from the slot in one look
    // with its Null mark; the slot is checked as any read of it checks it (the units are the
    // ones GetRawString reads). Anything else, ANSI text converted first, goes the long way.
    if (TKDBStaticRowValue* stored = StoredValue(value)) {
      const uint8_t* units = nullptr;
      int32_t size = 0;
      bool null = false;
      if (stored->ReadSlotText(CharacterSetUnicode, units, size, null))
        return null ? 0 : FMatcher.MatchesStoredUnits(units, static_cast<size_t>(size) / 2) != FNegated;
    }
    if (value.ReadDataType() != DataTypeCharacter) return -1;
    if (value.ReadNull()) return 0;
    // A buffer grown by a long text is let go rather than kept for the rest of the scan.
    if (FText.capacity() > KeptTextCapacity) KString().swap(FText);
    value.GetRawString(FText);
    return FMatcher.Matches(FText) != FNegated;
  }

 private:
  static constexpr size_t KeptTextCapacity = 4096;

  // Value as a stored row value, or null. The scan hands over the same value objects row after
  // row, so the cast's answer is kept for the object's address and class: an object at that
  // address could be another one later, but one of the same class casts the same way (a value
  // has one TKDBValue base), and one of another class is cast afresh.
  TKDBStaticRowValue* StoredValue(TKDBValue& Value) {
    const std::type_info* type = &typeid(Value);
    if (&Value != FCastValue || type != FCastType) {
      FCastStored = dynamic_cast<TKDBStaticRowValue*>(&Value);
      FCastValue = &Value;
      FCastType = type;
    }
    return FCastStored;
  }

  // A constant whose value is text (or Null), made now; its value is the same on every row.
  static bool IsConstantText(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
    if (Token == nullptr || Token->ReadTokenType() != ttCONST) return false;
    Evaluator.EnsureValue(Token);
    TKDBValue* value = Token->ReadValue();
    return value != nullptr && (value->ReadNull() || value->ReadDataType() == DataTypeCharacter);
  }

  bool FUsable = false;
  bool FNegated = false;
  int32_t FPosition = -1;
  TKDBPatternMatcher FMatcher;
  KString FText;  // the escape's, the pattern's, then each row's text
  // The last cast: its value object and class (compared, never followed) and its answer, which
  // is borrowed from the row being tested and followed only for that row's value.
  const TKDBValue* FCastValue = nullptr;
  const std::type_info* FCastType = nullptr;
  TKDBStaticRowValue* FCastStored = nullptr;
};

// Whether index keys can answer a LIKE pattern. A key holds its text without trailing blanks
// (values that differ only there share one key), so only a pattern that gives every such value
// the same answer can be decided from keys: one that ends in an unescaped "%" (which takes any
// blanks) with no "_" and no blank before it. "%a", "ab_" and "abc" tell "abc" from "abc ", and
// are tested on the rows.
bool KeysAnswerPattern(TKDBValue* Pattern, char16_t EscapeChar) {
  if (Pattern == nullptr || Pattern->ReadNull()) return true;
  const KString text = Pattern->ReadAsString();
  if (text.empty() || text.back() != u'%') return false;
  if (EscapeChar != 0 && text.find(EscapeChar) != KString::npos) return false;
  return text.find(u'_') == KString::npos && text.find(u' ') == KString::npos;
}

// Whether a text condition's words can be searched in the index directly: no "*" inside a
// word, and a trailing "*" only under code-point order.
bool WordsSearchable(const TKDBWordList& Words, int32_t ColumnCollation) {
  int32_t locale = ColumnCollation;
  ClearCollationFlags(locale);
  for (int32_t index = 0; index < Words.ReadNumWords(); ++index) {
    const KString& word = Words.ReadWords(index)->ReadValue();
    size_t star = word.find(u'*');
    if (star == KString::npos) continue;
    if (star + 1 < word.size()) return false;
    if (locale != 0) return false;
  }
  return true;
}

bool IsAnd(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttBINARY && Token->ReadTokenOperator() == toAND &&
         Token->ReadLeftToken() != nullptr && Token->ReadRightToken() != nullptr;
}

// The conditions an AND chain ANDs together, in the order Expr evaluates them.
void ChainLeaves(const TKDBCompiledExpr& Expr, TKDBExprToken* Token, std::vector<TKDBExprToken*>& Leaves) {
  std::vector<TKDBExprToken*> pending{Token};
  while (!pending.empty()) {
    TKDBExprToken* node = pending.back();
    pending.pop_back();
    if (!IsAnd(node)) {
      Leaves.push_back(node);
      continue;
    }
    pending.push_back(Expr.ReadArrangedRight(node));
    pending.push_back(Expr.ReadArrangedLeft(node));
  }
}

// A side of a condition a key range can take: evaluated without the row.
bool IsRowFree(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() != ttQUERY && !TokenContainsColumnRef(Token) &&
         !TokenContainsCorrelatedQuery(Token);
}

// A column a key range can bound: a plain column of the table compared as its key is, that is
// without a case rule of the condition's own.
bool IsRangeColumn(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttCOLUMNREF && !Token->ReadIgnoreCase();
}

// The literal text every match of a LIKE pattern starts with; Exact tells whether the pattern is
// that text followed by "%" alone (no escape, no "_", no blank before the "%"), so that the keys
// starting with it are exactly its matches.
KString LikeFixedPrefix(KStringView Pattern, char16_t EscapeChar, bool& Exact) {
  bool wildcard = false;
  KString prefix = PatternLiteralPrefix(Pattern, EscapeChar, u'_', u'%', wildcard);
  const bool escaped = EscapeChar != 0 && Pattern.find(EscapeChar) != KStringView::npos;
  Exact = wildcard && !escaped && Pattern.find(u'_') == KStringView::npos &&
          Pattern.find(u' ') == KStringView::npos &&
          Pattern.find_first_not_of(u'%', prefix.size()) == KStringView::npos;
  return prefix;
}

}  // namespace

// One condition of an AND chain in the form a key range takes it: its column, the bound it puts
// on that column (an IN list as its items) and whether the range says all the condition says
// (Exact) or only narrows the rows the condition is still tested on.
struct TKDBExprFilter::TRangeLeaf {
  TKDBExprToken* Token = nullptr;
  TKDBExprToken* Column = nullptr;
  TKDBTokenOperator Operator = toEQ;  // toEQ..toGE, toBETWEEN, or toIN
  TKDBValue* Value = nullptr;         // borrowed from the condition's tokens, or Prefix
  TKDBValue* High = nullptr;
  int32_t PartialLength = 0;
  std::vector<TKDBValue*> Items;
  std::unique_ptr<TKDBValue> Prefix;
  bool Exact = true;
};

// ---- TKDBFilterExpr ------------------------------------------------------------------------------

TKDBFilterExpr::TKDBFilterExpr(TKDBExprFilter& OwnerFilter, bool OwnsTokens)
    : TKDBCatalogExpr(nullptr, OwnsTokens), FFilter(OwnerFilter) {
  if (TKDBLocalDatabaseManager* database = CursorDatabase(OwnerFilter.ReadCursor()))
    WriteCatalog(database->ReadCatalog());
  WriteNoIndexThreshhold(2.0);
}

TKDBFilterExpr::~TKDBFilterExpr() {
  Clear();
}

KString TKDBFilterExpr::ReadTypeName() const {
  return u"filter expression";
}

TKDBExprToken* TKDBFilterExpr::Parse() {
  RestoreCatalog();
  return ParseExpression(TKDBParseOptions{} + poAllowContains);
}

void TKDBFilterExpr::Validate() {
  RestoreCatalog();
  ValidateRequiring(DataTypeBoolean, 0, true);
}

TKDBConfigObject* TKDBFilterExpr::GetCurrentTable() {
  return FFilter.ReadCursor().ReadTableManager()->ReadVirtualTable();
}

KString TKDBFilterExpr::GetDefaultTableName(TKDBExprToken* Token) {
  (void)Token;
  return GetPlanTableName();
}

KString TKDBFilterExpr::GetPlanTableName() {
  TKDBConfigObject* table = GetCurrentTable();
  return table != nullptr ? table->ReadName() : KString();
}

int32_t TKDBFilterExpr::GetRowSize() {
  return FFilter.ReadCursor().ReadTableManager()->ReadRowSize();
}

int32_t TKDBFilterExpr::GetRowCount() {
  return FFilter.ReadCursor().ReadTableManager()->ReadRowCount();
}

void TKDBFilterExpr::Optimize() {
  TKDBCatalogExpr::Optimize();
  TKDBExprToken* root = ReadTokens();
  FFilter.WriteOptimizeType(root != nullptr ? ReadChoice(root).OptimizeType : OptimizeRowScan);
}

void TKDBFilterExpr::OptimizeCondition(TKDBExprToken* Token) {
  TKDBLocalExprEvaluator& evaluator = FFilter.ReadEvaluator();
  TKDBContextScope scope(evaluator, FFilter.ReadContext());
  evaluator.ReadContext()->FCurrentRowValues = nullptr;
  const bool costs = ReadCostOptimization();
  TKDBVirtualTableManager& table = *FFilter.ReadCursor().ReadTableManager();

  if (!TokenContainsColumnRef(Token)) {
    // A value known now: a FALSE under an AND selects nothing and costs nothing. A value that
    // cannot be had yet (an unset parameter, a failing expression) keeps the defaults; the
    // build evaluates it again.
    bool isFalse = false;
    try {
      evaluator.EvaluateToken(Token);
      TKDBValue* value = Token->ReadValue();
      isFalse = value != nullptr && !value->ReadNull() && !value->ReadAsBoolean();
    } catch (const Exception&) {
      return;
    }
    TKDBExprToken* upper = Token->ReadUpperToken();
    if (!isFalse || upper == nullptr || upper->ReadTokenType() != ttBINARY ||
        upper->ReadTokenOperator() != toAND)
      return;
    TKDBNodeChoice& choice = WriteChoice(Token);
    choice.OptimizeType = OptimizeRowScan;
    choice.OptimizeName.clear();
    choice.OptimizeHintName.clear();
    choice.OptimizeNumber = -1;
    if (costs) {
      choice.OptimizeCount = 0;
      choice.OptimizeCost = 0;
    }
    return;
  }
  if (!IsEligible(*this, Token)) return;

  TKDBExprToken* column = ColumnSide(*this, Token);
  const bool text = IsTextCondition(Token);
  int32_t number = text ? FFilter.FindTextIndexForToken(column) : FFilter.FindIndexForToken(column);
  TKDBNodeChoice& choice = WriteChoice(Token);
  choice.OptimizeNumber = number;
  if (number < 0) {
    choice.OptimizeHintName = Build(column, false, false, false);
    return;
  }
  TKDBIndex* index = FFilter.ReadCursor().GetTableIndex(number);
  choice.OptimizeType = OptimizeIndexScan;
  choice.OptimizeName = GetPlanTableName() + u"." + index->ReadName();
  TKDBFilterIndexNavigator& navigator = *FFilter.GetFilterIndexNavigator(number);
  const int32_t characterSet = evaluator.ReadCharacterSet();

  // LIKE and the text conditions choose between a direct search and a whole-index scan also
  // without costs: a direct walk is wrong under a locale's order.
  int32_t count = 0;
  if (Token->ReadTokenType() == ttEXTBINARY &&
      (Token->ReadTokenOperator() == toLIKE || Token->ReadTokenOperator() == toNOTLIKE)) {
    int32_t locale = column->ReadCollation();
    ClearCollationFlags(locale);
    TKDBExprToken* patternToken = Token->ReadArgument(PredicatePatternSlot);
    if (Token->ReadNumArguments() > PredicateEscapeSlot &&
        Token->ReadArgument(PredicateEscapeSlot) != nullptr)
      evaluator.EvaluateToken(Token->ReadArgument(PredicateEscapeSlot));
    char16_t escape = EscapeOf(Token);
    evaluator.EvaluateToken(patternToken);
    TKDBValue* pattern = patternToken->ReadValue();
    bool direct = false;
    if (locale == 0 && pattern != nullptr && !pattern->ReadNull()) {
      KString text = pattern->ReadAsString();
      // No "_" at all (escaped or not: conservative), and no "%" or a plain prefix.
      direct = text.find(u'_') == KString::npos &&
               (text.find(u'%') == KString::npos || IsPrefixPattern(text, u'%', escape));
    }
    choice.Direct = direct;
    if (costs) {
      if (direct) {
        TIndexCondition condition;
        condition.Condition.Operator = Token->ReadTokenOperator();
        condition.Condition.Pattern = pattern;
        condition.Condition.EscapeChar = escape;
        condition.Condition.CaseInsensitive = column->ReadIgnoreCase();
        count = navigator.CountOptimized(condition.Condition);
      } else {
        count = navigator.CountUnoptimized();
      }
    }
  } else if (text) {
    TKDBExprToken* search = Token->ReadArgument(PredicateSearchSlot);
    evaluator.EvaluateToken(search);
    TKDBValue* value = search->ReadValue();
    std::unique_ptr<TKDBWordList> words = index->BuildWordList(
        value != nullptr && !value->ReadNull() ? value->ReadAsString() : KString(), true);
    bool direct = WordsSearchable(*words, column->ReadCollation());
    choice.Direct = direct;
    if (costs) count = direct ? navigator.CountOptimizedContains(*words) : navigator.CountUnoptimized();
  } else if (costs) {
    TIndexCondition condition;
    FFilter.FillIndexCondition(Token, condition.Condition,
                               [&](TKDBExprToken* Operand) { condition.AddOperand(Operand, characterSet); });
    count = Token->ReadTokenOperator() == toNOTIN ? navigator.CountUnoptimized()
                                                  : navigator.CountOptimized(condition.Condition);
  }
  if (!costs) return;
  choice.OptimizeCount = count;
  int64_t cost = table.GetIndexManager()->GetCostForCount(count);
  if (Token->ReadTokenOperator() == toNOTCONTAINS || Token->ReadTokenOperator() == toNOTCONTAINSANY)
    cost += static_cast<int64_t>(count) * table.ReadRowSize();
  choice.OptimizeCost = cost;
}

// ---- TKDBExprFilter ------------------------------------------------------------------------------

TKDBExprFilter::TKDBExprFilter(TKDBLocalCursor& Cursor, const TKDBEvaluatorContext& ContextToUse)
    : TKDBExprFilter(Cursor, ContextToUse, false, true) {}

TKDBExprFilter::TKDBExprFilter(TKDBLocalCursor& Cursor, const TKDBEvaluatorContext& ContextToUse,
                               bool QueryFilter, bool CopyTokens)
    : TKDBLocalFilter(Cursor, ExecutionTypeExpr, OptimizeRowScan) {
  TKDBLocalSessionManager* session = SessionOfCursor(Cursor);
  if (session == nullptr || session->ReadEvaluator() == nullptr)
    Cursor.RaiseFilterError(u"The table belongs to no session that can evaluate a filter");
  FEvaluator = session->ReadEvaluator();
  FContext = std::make_unique<TKDBEvaluatorContext>();
  TKDBDatabaseManager* database = ContextToUse.FCurrentDatabaseManager;
  if (database == nullptr) database = CursorDatabase(Cursor);
  FContext->SetDatabaseManager(database);
  FContext->FCurrentTable = ContextToUse.FCurrentTable;
  if (QueryFilter)
    FExpr = std::make_unique<TKDBQueryFilterExpr>(*this, CopyTokens);
  else
    FExpr = std::make_unique<TKDBFilterExpr>(*this, true);
  FExpr->WriteEffectiveUser(session->ReadCurrentUser());
  // Whatever runs in the filter's context evaluates its AND chains in the order it chose.
  FContext->FArrangedBy = FExpr.get();
}

TKDBExprFilter::~TKDBExprFilter() {
  UnprepareFilter();
  FreeNavigators();
  FContext->FArrangedBy = nullptr;
  FExpr.reset();
  FContext.reset();
}

void TKDBExprFilter::PrepareFilter(int32_t IndexNumber) {
  (void)IndexNumber;
  TKDBContextScope scope(*FEvaluator, *FContext);
  FEvaluator->ReadContext()->FCurrentRowValues = nullptr;
  FEvaluator->Initialize(FExpr->ReadTokens());
  FPrepared = true;
  FEqualToken = nullptr;
}

void TKDBExprFilter::UnprepareFilter() noexcept {
  try {
    auto* query = dynamic_cast<TKDBQueryFilterExpr*>(FExpr.get());
    bool ownsTokens = query == nullptr || query->ReadCopyTokens();
    if (FPrepared && ownsTokens && FExpr->ReadTokens() != nullptr) {
      TKDBContextScope scope(*FEvaluator, *FContext);
      FEvaluator->Reset(FExpr->ReadTokens());
    }
  } catch (...) {
    // Freeing run-time values raises nothing a caller could act on.
  }
  DropConditionBitmaps();
  FPrepared = false;
  // The run-time values the kept seek list names are gone with the evaluation's reset.
  FEqualToken = nullptr;
}

void TKDBExprFilter::DropConditionBitmaps() noexcept {
  try {
    FExpr->ResetBitmaps();
  } catch (...) {
    // Freeing bitmaps raises nothing a caller could act on.
  }
  FBuiltCounter = -1;
}

void TKDBExprFilter::OptimizeFilter() {
  FExpr->Optimize();
}

void TKDBExprFilter::UseKeptChoices(std::shared_ptr<const TKDBOptimizeChoices> Kept,
                                    int32_t FilterOptimizeType) {
  FExpr->UseKeptChoices(std::move(Kept));
  WriteOptimizeType(FilterOptimizeType);
}

int32_t TKDBExprFilter::FindIndexForToken(TKDBExprToken* Token) {
  return ReadCursor().ReadTableManager()->ReadIndexes()->GetIndexNumberForToken(Token);
}

int32_t TKDBExprFilter::FindTextIndexForToken(TKDBExprToken* Token) {
  return ReadCursor().ReadTableManager()->ReadIndexes()->GetTextIndexNumberForToken(Token);
}

TKDBFilterIndexNavigator* TKDBExprFilter::GetFilterIndexNavigator(int32_t IndexNumber) {
  return IndexNumber < 0 ? nullptr : &GetIndexNavigator(IndexNumber);
}

TKDBFilterIndexNavigator* TKDBExprFilter::GetDefaultIndexNavigator() {
  TKDBIndexes* indexes = ReadCursor().ReadTableManager()->ReadIndexes();
  if (indexes == nullptr || indexes->ReadCount() == 0) return nullptr;
  int32_t primary = indexes->GetIndexNumberForType(IndexTypePrimaryKey);
  return GetFilterIndexNavigator(primary >= 0 ? primary : 0);
}

bool TKDBExprFilter::CheckProgressInterval() {
  return ReadCursor().ReadTableManager()->ReadSessionServices().CheckProgressInterval(0);
}

uint32_t TKDBExprFilter::ReadProgressInterval() {
  return ReadCursor().ReadTableManager()->ReadSessionServices().ReadProgressInterval();
}

bool TKDBExprFilter::Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) {
  ReadBitmap().WriteBitCount(BitCount);
  return Update(toNONE, IndexNumber, ForceUpdate, WantProgress);
}

bool TKDBExprFilter::Update(TKDBTokenOperator UpperOperator, int32_t IndexNumberToUse, bool ForceUpdate,
                            bool WantProgress) {
  (void)IndexNumberToUse;
  TKDBExprToken* root = FExpr->ReadTokens();
  TKDBSparseBitmap& bitmap = ReadBitmap();
  const int32_t bits = bitmap.ReadBitCount();
  const int32_t counter = ReadCursor().ReadTableManager()->ReadUpdateCounter();
  // Condition bitmaps built before the table last changed (the cursor's own writes included)
  // no longer describe it.
  const bool force = ForceUpdate || counter != FBuiltCounter;
  {
    // Forced, this drops every condition bitmap too: the build starts complete.
    TKDBContextScope scope(*FEvaluator, *FContext);
    FEvaluator->RefreshFilterBitmaps(root, force);
  }
  bool changed = false;
  bool result = true;
  FEqualBuilt = nullptr;
  try {
    result = BuildTokenBitmap(root, UpperOperator == toAND ? &bitmap : nullptr, WantProgress, changed);
  } catch (...) {
    FEqualBuilt = nullptr;
    FExpr->ResetBitmaps();
    FBuiltCounter = -1;
    throw;
  }
  // Only this build's own seek is known to have set exactly FEqualRows.
  const bool rootSeek = root != nullptr && root == std::exchange(FEqualBuilt, nullptr);
  if (!result) {
    // Stopped: what was built is partial and must not be reused.
    FExpr->ResetBitmaps();
    FBuiltCounter = -1;
    bitmap.ClearBits();
    bitmap.WriteBitCount(bits);
    return false;
  }
  TKDBSparseBitmap* rootBitmap = root != nullptr ? root->ReadBitmap() : nullptr;
  if (rootBitmap == nullptr) {
    bitmap.ClearBits();
  } else if (UpperOperator == toAND) {
    bitmap.AndBits(*rootBitmap);
  } else if (rootSeek) {
    // The root's rows were just listed by its seek: set from the list as the root's bitmap
    // was, into this bitmap's kept nodes, rather than copied node by node from that bitmap.
    bitmap.ClearBits();
    bitmap.WriteBitCount(bits);
    for (int32_t number : FEqualRows)
      if (number <= bits) bitmap.SetBit(number);
  } else {
    bitmap.Assign(*rootBitmap);
  }
  bitmap.WriteBitCount(bits);
  FBuiltCounter = counter;
  return true;
}

bool TKDBExprFilter::CheckRow(TKDBRowValues& RowValues) {
  TKDBContextScope scope(*FEvaluator, *FContext);
  FEvaluator->ReadContext()->FCurrentRowValues = &RowValues;
  TKDBExprToken* root = FExpr->ReadTokens();
  if (root == nullptr) return true;
  FEvaluator->EvaluateToken(root);
  return ValueIsTrue(root->ReadValue());
}

void TKDBExprFilter::UpdateRow(int32_t RowNumber, TKDBRowValues& RowValues) {
  if (RowNumber <= 0) return;
  TKDBSparseBitmap& bitmap = ReadBitmap();
  if (bitmap.ReadBitCount() < RowNumber) bitmap.WriteBitCount(RowNumber);
  bitmap.SetBit(RowNumber);
  if (!CheckRow(RowValues)) bitmap.ClearBit(RowNumber, false);
}

bool TKDBExprFilter::EvaluateCondition(TKDBExprToken* Token) {
  FEvaluator->EvaluateToken(Token);
  return ValueIsTrue(Token->ReadValue());
}

void TKDBExprFilter::FillIndexCondition(TKDBExprToken* Token, TKDBFilterIndexCondition& Condition,
                                        const std::function<void(TKDBExprToken* Operand)>& AddOperand) {
  TKDBExprToken* column = ColumnSide(*FExpr, Token);
  Condition.Operator = FExpr->ReadArrangedOperator(Token);
  Condition.PartialLength = Token->ReadPartialLength();
  Condition.CaseInsensitive = column != nullptr && column->ReadIgnoreCase();
  if (IsComparisonToken(Token)) {
    TKDBExprToken* right = FExpr->ReadArrangedRight(Token);
    if (right->ReadTokenType() == ttROWVALUE)
      for (int32_t index = 0; index < right->ReadNumArguments(); ++index)
        FEvaluator->EvaluateToken(right->ReadArgument(index));
    else
      FEvaluator->EvaluateToken(right);
    AddOperand(right);
    return;
  }
  switch (Token->ReadTokenOperator()) {
    case toBETWEEN:
    case toNOTBETWEEN:
      for (int32_t slot : {PredicateLowSlot, PredicateHighSlot}) {
        FEvaluator->EvaluateToken(Token->ReadArgument(slot));
        AddOperand(Token->ReadArgument(slot));
      }
      return;
    case toIN:
    case toNOTIN:
      for (int32_t slot = PredicateFirstItemSlot; slot < Token->ReadNumArguments(); ++slot) {
        FEvaluator->EvaluateToken(Token->ReadArgument(slot));
        AddOperand(Token->ReadArgument(slot));
      }
      return;
    case toISNULL:
    case toISNOTNULL:
      Condition.KeyValueCount =
          column != nullptr && column->ReadTokenType() == ttROWVALUE ? column->ReadNumArguments() : 1;
      return;
    case toLIKE:
    case toNOTLIKE: {
      if (Token->ReadNumArguments() > PredicateEscapeSlot &&
          Token->ReadArgument(PredicateEscapeSlot) != nullptr)
        FEvaluator->EvaluateToken(Token->ReadArgument(PredicateEscapeSlot));
      FEvaluator->EvaluateToken(Token->ReadArgument(PredicatePatternSlot));
      Condition.Pattern = Token->ReadArgument(PredicatePatternSlot)->ReadValue();
      Condition.EscapeChar = EscapeOf(Token);
      return;
    }
    default:
      return;
  }
}

void TKDBExprFilter::ListEqualRows(TKDBExprToken* Token, int32_t IndexNumber, std::vector<int32_t>& Rows) {
  Rows.clear();
  TKDBFilterIndexNavigator* navigator = GetFilterIndexNavigator(IndexNumber);
  if (navigator == nullptr) return;
  // The kept list's one value is the column reference a source's column (with its value)
  // answers: evaluating it does nothing, and under the filter's context (no row evaluated) it
  // reads the bound source's active row, which the seek does not move. No other read needs that
  // context, so the seek goes without pushing it, its NULL test on the column itself.
  TKDBExprToken* right = Token == FEqualToken && FEqualHeld != nullptr ? FExpr->ReadArrangedRight(Token) : nullptr;
  const TKDBTokenType kind = right != nullptr ? right->ReadTokenType() : ttNONE;
  if ((kind == ttLINKEDCOLUMNREF || kind == ttCOLUMNREF) && right->ReadValue() == FEqualHeldFor &&
      FEqualCondition.Operator == toEQ) {
    TKDBValue* column = FEqualHeld->SourceColumn();
    if (column->ReadNull()) return;
    const TKDBColumnReferenceValue::THold hold(FEqualHeld, column);
    navigator->ListEqualRowsNotNull(Rows, FEqualCondition);
    return;
  }
  TKDBContextScope scope(*FEvaluator, *FContext);
  FEvaluator->ReadContext()->FCurrentRowValues = nullptr;
  if (Token != FEqualToken) {
    if (FEqualValues == nullptr)
      FEqualValues = std::make_unique<TBorrowedValues>(FEvaluator->ReadCharacterSet());
    // An equality has one operand: its list is the condition's only one.
    FEqualToken = nullptr;
    FEqualHeldFor = nullptr;
    FEqualHeld = nullptr;
    FEqualValues->DeleteAll();
    FEqualCondition.Operands.clear();
    FillIndexCondition(Token, FEqualCondition, [&](TKDBExprToken* Operand) {
      TIndexCondition::AddOperandValues(*FEqualValues, Operand);
    });
    FEqualCondition.Operands.push_back(FEqualValues.get());
    FEqualToken = Token;
  } else if (!EvaluateEqualOperand(Token)) {
    // Evaluated once already: the list takes the values it answered.
    FEqualHeldFor = nullptr;
    FEqualHeld = nullptr;
    FEqualValues->DeleteAll();
    TIndexCondition::AddOperandValues(*FEqualValues, FExpr->ReadArrangedRight(Token));
  }
  // The seek reads its value more than once (its NULL test, its key) and moves no row of another
  // source: a column it reads is looked up once per seek. Not across seeks: the next outer row,
  // or another context, may answer another column.
  TKDBValue* operand = FEqualValues->ReadCount() == 1 ? FEqualValues->ReadItems(0) : nullptr;
  if (operand != FEqualHeldFor) {
    FEqualHeldFor = operand;
    // The class is final: its exact type is one compare, where a cast searches the hierarchy.
    FEqualHeld = operand != nullptr && typeid(*operand) == typeid(TKDBColumnReferenceValue)
                     ? static_cast<TKDBColumnReferenceValue*>(operand)
                     : nullptr;
  }
  const TKDBColumnReferenceValue::THold hold(FEqualHeld);
  navigator->ListEqualRows(Rows, FEqualCondition);
}

bool TKDBExprFilter::EvaluateEqualOperand(TKDBExprToken* Token) {
  // As FillIndexCondition evaluates a comparison's value side; the list the last fill made holds
  // the values the tokens answer, unless an evaluation answered another value object.
  TKDBExprToken* right = FExpr->ReadArrangedRight(Token);
  TKDBValues& values = *FEqualValues;
  if (right->ReadTokenType() != ttROWVALUE) {
    FEvaluator->EvaluateToken(right);
    return values.ReadCount() == 1 && values.ReadItems(0) == right->ReadValue();
  }
  const int32_t count = right->ReadNumArguments();
  for (int32_t index = 0; index < count; ++index) FEvaluator->EvaluateToken(right->ReadArgument(index));
  if (values.ReadCount() != count) return false;
  for (int32_t index = 0; index < count; ++index) {
    TKDBExprToken* element = right->ReadArgument(index);
    if (values.ReadItems(index) != (element != nullptr ? element->ReadValue() : nullptr)) return false;
  }
  return true;
}

bool TKDBExprFilter::BuildTokenBitmap(TKDBExprToken* Token, TKDBSparseBitmap* UpperBitmap, bool WantProgress,
                                      bool& Changed) {
  Changed = false;
  if (Token == nullptr || ReadBitmap().ReadBitCount() == 0) return true;
  TKDBContextScope scope(*FEvaluator, *FContext);
  FEvaluator->ReadContext()->FCurrentRowValues = nullptr;
  return BuildNode(Token, UpperBitmap, WantProgress, Changed);
}

bool TKDBExprFilter::BuildRowScan(TKDBExprToken* Token, TKDBSparseBitmap& Bitmap,
                                  TKDBSparseBitmap* UpperBitmap, bool WantProgress) {
  TKDBEvaluatorContext* context = FEvaluator->ReadContext();
  // A condition on a query's expression columns reads the row as the cursor shows it (worked
  // out only then: they may run sub-queries).
  std::unique_ptr<TKDBCursorRow> shown;
  if (ReadCursor().ReadHasExpressionColumns() &&
      ReadsExpressionColumns(Token, ReadCursor().ReadTableManager()->ReadColumns()->ReadCount()))
    shown = ReadCursor().CreateRow(true);
  const TDirectComparison direct(*FEvaluator, Token);
  TDirectLike like(*FEvaluator, Token);
  auto predicate = [&](TKDBRowValues& Row) {
    if (shown == nullptr) {
      const int32_t passes = direct.ReadUsable() ? direct.Test(Row) : like.ReadUsable() ? like.Test(Row) : -1;
      if (passes >= 0) return passes == 1;
    }
    if (shown != nullptr) ReadCursor().LoadLiveRow(Row, *shown);
    context->FCurrentRowValues = shown != nullptr ? &shown->ReadValues() : &Row;
    bool passes = EvaluateCondition(Token);
    context->FCurrentRowValues = nullptr;
    return passes;
  };
  const int32_t bits = ReadBitmap().ReadBitCount();
  bool result;
  if (UpperBitmap != nullptr) {
    Bitmap.Assign(*UpperBitmap);
    Bitmap.WriteBitCount(bits);
    result = ReadRowsetNavigator().BuildUnoptimizedBitmap(Bitmap, toAND, predicate, WantProgress);
  } else {
    result = ReadRowsetNavigator().BuildUnoptimizedBitmap(Bitmap, toNONE, predicate, WantProgress);
  }
  context->FCurrentRowValues = nullptr;
  return result;
}

std::unique_ptr<TKDBExprFilter::TRangeLeaf> TKDBExprFilter::MakeRangeLeaf(TKDBExprToken* Token) {
  auto leaf = std::make_unique<TRangeLeaf>();
  leaf->Token = Token;
  if (IsComparisonToken(Token)) {
    const TKDBTokenOperator op = FExpr->ReadArrangedOperator(Token);
    TKDBExprToken* right = FExpr->ReadArrangedRight(Token);
    if (op == toNE || !IsRangeColumn(FExpr->ReadArrangedLeft(Token)) || !IsRowFree(right)) return nullptr;
    // A prefix match (a partial length) is an equality over the leading characters only.
    if (Token->ReadPartialLength() != 0 && op != toEQ) return nullptr;
    FEvaluator->EvaluateToken(right);
    leaf->Column = FExpr->ReadArrangedLeft(Token);
    leaf->Operator = op;
    leaf->Value = right->ReadValue();
    leaf->PartialLength = Token->ReadPartialLength();
    return leaf->Value != nullptr ? std::move(leaf) : nullptr;
  }
  if (Token->ReadTokenType() != ttEXTBINARY) return nullptr;
  TKDBExprToken* column = Token->ReadArgument(PredicateOperandSlot);
  if (!IsRangeColumn(column) || Token->ReadPartialLength() != 0) return nullptr;
  leaf->Column = column;
  switch (Token->ReadTokenOperator()) {
    case toBETWEEN: {
      TKDBExprToken* low = Token->ReadArgument(PredicateLowSlot);
      TKDBExprToken* high = Token->ReadArgument(PredicateHighSlot);
      if (!IsRowFree(low) || !IsRowFree(high)) return nullptr;
      FEvaluator->EvaluateToken(low);
      FEvaluator->EvaluateToken(high);
      leaf->Operator = toBETWEEN;
      leaf->Value = low->ReadValue();
      leaf->High = high->ReadValue();
      return leaf->Value != nullptr && leaf->High != nullptr ? std::move(leaf) : nullptr;
    }
    case toIN: {
      if (Token->ReadNumArguments() <= PredicateFirstItemSlot) return nullptr;
      for (int32_t slot = PredicateFirstItemSlot; slot < Token->ReadNumArguments(); ++slot) {
        TKDBExprToken* item = Token->ReadArgument(slot);
        if (!IsRowFree(item) || item->ReadTokenType() == ttROWVALUE) return nullptr;
        FEvaluator->EvaluateToken(item);
        if (item->ReadValue() == nullptr) return nullptr;
        leaf->Items.push_back(item->ReadValue());
      }
      leaf->Operator = toIN;
      return leaf;
    }
    case toLIKE: {
      // A prefix is a run of keys only in code-point order.
      int32_t locale = column->ReadCollation();
      ClearCollationFlags(locale);
      if (column->ReadDataType() != DataTypeCharacter || locale != 0) return nullptr;
      TKDBExprToken* patternToken = Token->ReadArgument(PredicatePatternSlot);
      TKDBExprToken* escapeToken = Token->ReadNumArguments() > PredicateEscapeSlot
                                       ? Token->ReadArgument(PredicateEscapeSlot)
                                       : nullptr;
      if (!IsRowFree(patternToken) || (escapeToken != nullptr && !IsRowFree(escapeToken))) return nullptr;
      if (escapeToken != nullptr) FEvaluator->EvaluateToken(escapeToken);
      FEvaluator->EvaluateToken(patternToken);
      TKDBValue* pattern = patternToken->ReadValue();
      if (pattern == nullptr) return nullptr;
      leaf->Operator = toEQ;
      leaf->Value = pattern;
      // A NULL pattern matches nothing, as an equality with NULL selects nothing.
      if (pattern->ReadNull()) return leaf;
      bool exact = false;
      const KString prefix = LikeFixedPrefix(pattern->ReadAsString(), EscapeOf(Token), exact);
      if (prefix.empty()) return nullptr;
      auto value = std::make_unique<TKDBContainedValue>(FEvaluator->ReadCharacterSet());
      value->WriteDataType(DataTypeCharacter);
      value->WriteSubType(SubTypeVarying);
      value->WriteRaiseTruncationErrors(false);
      value->WriteLength(static_cast<int32_t>(prefix.size()));
      value->WriteCollation(column->ReadCollation());
      value->WriteAsString(prefix);
      leaf->Value = value.get();
      leaf->Prefix = std::move(value);
      leaf->PartialLength = static_cast<int32_t>(prefix.size());
      leaf->Exact = exact;
      return leaf;
    }
    default:
      return nullptr;
  }
}

int32_t TKDBExprFilter::KeyColumnOf(int32_t IndexNumber, const TKDBExprToken* Column) {
  TKDBCursorIndex* index = ReadCursor().ReadIndexes().GetIndex(IndexNumber);
  if (index->ReadIndexType() == TKDBCursorIndex::IndexTypeText) return -1;
  TKDBCursorIndexColumns& columns = index->ReadIndexColumns();
  for (int32_t key = 0; key < columns.ReadCount(); ++key) {
    TKDBCursorIndexColumn* keyColumn = columns.GetIndexColumn(key);
    if (keyColumn->ReadSourceColumn()->ReadPosition() != Column->ReadPosition()) continue;
    // Text keys in another collation are in another order.
    if (Column->ReadDataType() == DataTypeCharacter && keyColumn->ReadCollation() != Column->ReadCollation())
      return -1;
    return key;
  }
  return -1;
}

bool TKDBExprFilter::BuildChain(TKDBExprToken* Token, TKDBSparseBitmap* UpperBitmap, bool WantProgress,
                                bool& Planned) {
  Planned = false;
  std::vector<TKDBExprToken*> conditions;
  ChainLeaves(*FExpr, Token, conditions);
  std::vector<std::unique_ptr<TRangeLeaf>> leaves;
  leaves.reserve(conditions.size());
  for (TKDBExprToken* condition : conditions)
    leaves.push_back(TokenContainsColumnRef(condition) ? MakeRangeLeaf(condition) : nullptr);

  struct TPlan {
    int32_t Index = -1;
    TKDBFilterKeyRange Range;
    std::vector<size_t> Taken;  // the leaves the range bounds
    int32_t Count = -1;         // estimated rows; -1: not estimated yet
  };
  // A plan's estimate, made when something is weighed against it: a lone plan is walked
  // whatever it holds, and its estimate (a descent of the index) would go unread.
  auto countOf = [&](TPlan& Plan) {
    if (Plan.Count < 0) Plan.Count = GetFilterIndexNavigator(Plan.Index)->CountKeyRange(Plan.Range);
    return Plan.Count;
  };
  // The range index Index offers over the leaves Candidates: the equalities on its leading key
  // columns, then every bound on the next key column (an IN list there as its items).
  auto planFor = [&](int32_t Index, const std::vector<size_t>& Candidates, TPlan& Plan) {
    std::vector<int32_t> keyColumns(leaves.size(), -1);
    for (size_t leaf : Candidates) keyColumns[leaf] = KeyColumnOf(Index, leaves[leaf]->Column);
    int32_t rangeColumn = 0;
    for (bool equal = true; equal; rangeColumn += equal ? 1 : 0) {
      equal = false;
      for (size_t leaf : Candidates)
        equal = equal || (keyColumns[leaf] == rangeColumn && leaves[leaf]->Operator == toEQ &&
                          leaves[leaf]->PartialLength == 0);
    }
    for (size_t leaf : Candidates) {
      const int32_t key = keyColumns[leaf];
      if (key < 0 || key > rangeColumn) continue;
      TRangeLeaf& item = *leaves[leaf];
      if (item.Operator == toIN) {
        if (key != rangeColumn || Plan.Range.PointColumn >= 0) continue;
        Plan.Range.PointColumn = key;
        Plan.Range.Points = item.Items;
      } else {
        Plan.Range.Bounds.push_back({key, item.Operator, item.Value, item.High, item.PartialLength});
      }
      Plan.Taken.push_back(leaf);
    }
    if (Plan.Taken.empty()) return false;
    Plan.Index = Index;
    return true;
  };
  // Of the ranges the indexes offer, the one estimated to hold the fewest rows.
  auto bestPlan = [&](const std::vector<size_t>& Candidates, std::unique_ptr<TPlan>& Best) {
    for (int32_t index = 0; index < ReadCursor().ReadIndexes().ReadCount(); ++index) {
      auto plan = std::make_unique<TPlan>();
      if (!planFor(index, Candidates, *plan)) continue;
      if (Best == nullptr || countOf(*plan) < countOf(*Best) ||
          (countOf(*plan) == countOf(*Best) && plan->Taken.size() > Best->Taken.size()))
        Best = std::move(plan);
    }
  };
  std::vector<size_t> candidates;
  for (size_t leaf = 0; leaf < leaves.size(); ++leaf)
    if (leaves[leaf] != nullptr) candidates.push_back(leaf);
  std::unique_ptr<TPlan> walked;
  bestPlan(candidates, walked);
  if (walked == nullptr) return true;
  Planned = true;

  const int32_t bits = ReadBitmap().ReadBitCount();
  Token->CheckBitmap();
  TKDBSparseBitmap& bitmap = *Token->ReadBitmap();
  bitmap.WriteBitCount(bits);
  GetFilterIndexNavigator(walked->Index)->BuildKeyRangeBitmap(bitmap, walked->Range);
  bitmap.WriteBitCount(bits);
  std::vector<bool> said(leaves.size(), false);
  for (size_t leaf : walked->Taken) said[leaf] = leaves[leaf]->Exact;
  // Each condition the range does not say: walked itself when its own range is estimated
  // smaller than the rows found, else tested on those rows. The rows are counted only for such
  // a condition (-1: not yet): a range that says every condition is done without a count.
  TKDBSparseBitmap part(true, false, 0);
  int32_t rows = -1;
  for (size_t leaf = 0; leaf < conditions.size(); ++leaf) {
    if (said[leaf]) continue;
    if (rows < 0) rows = bitmap.TotalBitsSet();
    if (rows == 0) break;
    std::unique_ptr<TPlan> own;
    if (leaves[leaf] != nullptr && leaves[leaf]->Exact) bestPlan({leaf}, own);
    if (own != nullptr && countOf(*own) < rows) {
      part.WriteBitCount(bits);
      GetFilterIndexNavigator(own->Index)->BuildKeyRangeBitmap(part, own->Range);
      part.WriteBitCount(bits);
      bitmap.AndBits(part);
    } else {
      if (!BuildRowScan(conditions[leaf], part, &bitmap, WantProgress)) return false;
      bitmap.Assign(part);
    }
    bitmap.WriteBitCount(bits);
    rows = bitmap.TotalBitsSet();
  }
  // The upper rows only now: the conditions are tested on the rows of the range, as a chain
  // built node by node tests them on the rows of its index conditions.
  if (UpperBitmap != nullptr) bitmap.AndBits(*UpperBitmap);
  bitmap.WriteBitCount(bits);
  return true;
}

bool TKDBExprFilter::BuildNode(TKDBExprToken* Token, TKDBSparseBitmap* UpperBitmap, bool WantProgress,
                               bool& Changed) {
  Changed = false;
  const int32_t bits = ReadBitmap().ReadBitCount();
  // The token's bitmap, made (with the filter's bit count) when it has none; True when made.
  auto ensureBitmap = [&]() {
    bool created = Token->CheckBitmap();
    if (created) Token->ReadBitmap()->WriteBitCount(bits);
    return created;
  };

  if (IsMinMax(Token)) {
    Changed = ensureBitmap() || UpperBitmap != nullptr;
    if (!Changed) return true;
    TKDBSparseBitmap& bitmap = *Token->ReadBitmap();
    // The optimiser gives MIN and MAX no index: the one ordering the argument is found here.
    int32_t number = FExpr->ReadChoice(Token).OptimizeNumber;
    if (number < 0) number = FindIndexForToken(Token->ReadArgument(0));
    TKDBFilterIndexNavigator* navigator = GetFilterIndexNavigator(number);
    TKDBFilterIndexCondition condition;
    condition.Operator = Token->ReadTokenOperator();
    if (UpperBitmap != nullptr) {
      bitmap.Assign(*UpperBitmap);
      bitmap.WriteBitCount(bits);
    }
    if (navigator == nullptr) {
      // No index orders the argument: no row can be singled out.
      bitmap.ClearBits();
      bitmap.WriteBitCount(bits);
      return true;
    }
    return navigator->BuildUnoptimizedBitmap(bitmap, UpperBitmap != nullptr ? toAND : toNONE, condition,
                                             WantProgress);
  }

  if (!TokenContainsColumnRef(Token)) {
    Changed = ensureBitmap() || UpperBitmap != nullptr;
    if (!Changed) return true;
    TKDBSparseBitmap& bitmap = *Token->ReadBitmap();
    bitmap.ClearBits();
    bitmap.WriteBitCount(bits);
    if (!EvaluateCondition(Token)) return true;
    if (UpperBitmap != nullptr) {
      bitmap.Assign(*UpperBitmap);
      bitmap.WriteBitCount(bits);
      return true;
    }
    if (TKDBFilterIndexNavigator* navigator = GetDefaultIndexNavigator())
      return navigator->BuildNonDeletedBitmap(bitmap, WantProgress);
    return ReadRowsetNavigator().BuildNonDeletedBitmap(bitmap, toNONE, WantProgress);
  }

  // The top of an AND chain: the conditions an index serves as one range of keys.
  if (IsAnd(Token) && (Token == FExpr->ReadTokens() || !IsAnd(Token->ReadUpperToken()))) {
    const bool created = ensureBitmap();
    if (!created && UpperBitmap == nullptr) return true;
    bool planned = false;
    if (!BuildChain(Token, UpperBitmap, WantProgress, planned)) return false;
    if (planned) {
      Changed = true;
      return true;
    }
    // No index takes any of them: the chain is built node by node as it was made.
    if (created) Token->FreeBitmap();
  }

  const TKDBNodeChoice& choice = FExpr->ReadChoice(Token);
  if (choice.OptimizeType != OptimizeRowScan) {
    FEvaluator->EnsureValue(Token);
    const bool andNode = Token->ReadTokenType() == ttBINARY && Token->ReadTokenOperator() == toAND;
    const bool orNode = Token->ReadTokenType() == ttBINARY && Token->ReadTokenOperator() == toOR;
    if ((andNode || orNode) && Token->ReadLeftToken() != nullptr && Token->ReadRightToken() != nullptr) {
      bool created = ensureBitmap();
      TKDBExprToken* left = FExpr->ReadArrangedLeft(Token);
      TKDBExprToken* right = FExpr->ReadArrangedRight(Token);
      bool leftChanged = false;
      bool rightChanged = false;
      if (!BuildNode(left, UpperBitmap, WantProgress, leftChanged)) return false;
      TKDBSparseBitmap* rightUpper = andNode ? left->ReadBitmap() : nullptr;
      if (!BuildNode(right, rightUpper, WantProgress, rightChanged)) return false;
      Changed = created || leftChanged || rightChanged;
      if (!Changed) return true;
      TKDBSparseBitmap& bitmap = *Token->ReadBitmap();
      if (left->ReadBitmap() != nullptr)
        bitmap.Assign(*left->ReadBitmap());
      else
        bitmap.ClearBits();
      bitmap.WriteBitCount(bits);
      if (right->ReadBitmap() != nullptr) {
        if (andNode)
          bitmap.AndBits(*right->ReadBitmap());
        else
          bitmap.OrBits(*right->ReadBitmap());
      } else if (andNode) {
        bitmap.ClearBits();
      }
      bitmap.WriteBitCount(bits);
      return true;
    }
    if (IsEligible(*FExpr, Token) && (IsComparisonToken(Token) || Token->ReadTokenType() == ttEXTBINARY)) {
      // A cached bitmap of an indexed condition holds for any upper rows.
      Changed = ensureBitmap();
      if (!Changed) return true;
      TKDBSparseBitmap& bitmap = *Token->ReadBitmap();
      TKDBExprToken* column = ColumnSide(*FExpr, Token);
      if (IsTextCondition(Token)) {
        const int32_t number =
            choice.OptimizeNumber >= 0 ? choice.OptimizeNumber : FindTextIndexForToken(column);
        TKDBFilterIndexNavigator* navigator = GetFilterIndexNavigator(number);
        if (navigator == nullptr) return BuildRowScan(Token, bitmap, UpperBitmap, WantProgress);
        TKDBExprToken* search = Token->ReadArgument(PredicateSearchSlot);
        FEvaluator->EvaluateToken(search);
        TKDBValue* value = search->ReadValue();
        std::unique_ptr<TKDBWordList> words = ReadCursor().GetTableIndex(number)->BuildWordList(
            value != nullptr && !value->ReadNull() ? value->ReadAsString() : KString(), true);
        const TKDBTokenOperator op = Token->ReadTokenOperator();
        bool result = choice.Direct
                          ? navigator->BuildOptimizedContainsBitmap(bitmap, op, *words, WantProgress)
                          : navigator->BuildUnoptimizedContainsBitmap(bitmap, op, *words, WantProgress);
        if (result && (op == toNOTCONTAINS || op == toNOTCONTAINSANY)) {
          bitmap.WriteBitCount(bits);
          bitmap.NotBits();
          result = ReadRowsetNavigator().BuildNonDeletedBitmap(bitmap, toAND, WantProgress);
        }
        bitmap.WriteBitCount(bits);
        return result;
      }
      const int32_t number = choice.OptimizeNumber >= 0 ? choice.OptimizeNumber : FindIndexForToken(column);
      TKDBFilterIndexNavigator* navigator = GetFilterIndexNavigator(number);
      if (navigator == nullptr) return BuildRowScan(Token, bitmap, UpperBitmap, WantProgress);
      // An equality's rows are listed straight from its keys (the seek a join makes), without a
      // walk that sets them key by key.
      if (IsComparisonToken(Token) && Token->ReadTokenOperator() == toEQ) {
        ListEqualRows(Token, number, FEqualRows);
        bitmap.ClearBits();
        bitmap.WriteBitCount(bits);
        for (int32_t number : FEqualRows)
          if (number <= bits) bitmap.SetBit(number);
        FEqualBuilt = Token;
        return true;
      }
      TIndexCondition condition;
      const int32_t characterSet = FEvaluator->ReadCharacterSet();
      FillIndexCondition(Token, condition.Condition,
                         [&](TKDBExprToken* Operand) { condition.AddOperand(Operand, characterSet); });
      const TKDBTokenOperator op = Token->ReadTokenOperator();
      // Tested on every row (not only the upper ones): the bitmap stays one of the condition's own.
      if ((op == toLIKE || op == toNOTLIKE) &&
          !KeysAnswerPattern(condition.Condition.Pattern, EscapeOf(Token)))
        return BuildRowScan(Token, bitmap, nullptr, WantProgress);
      bool whole = op == toNOTIN || ((op == toLIKE || op == toNOTLIKE) && !choice.Direct);
      bool result = whole
                        ? navigator->BuildUnoptimizedBitmap(bitmap, toNONE, condition.Condition, WantProgress)
                        : navigator->BuildOptimizedBitmap(bitmap, condition.Condition, WantProgress);
      bitmap.WriteBitCount(bits);
      return result;
    }
    // A kind no index walk knows: tested row by row.
  }

  Changed = ensureBitmap() || UpperBitmap != nullptr;
  if (!Changed) return true;
  return BuildRowScan(Token, *Token->ReadBitmap(), UpperBitmap, WantProgress);
}

}  // namespace kdb
