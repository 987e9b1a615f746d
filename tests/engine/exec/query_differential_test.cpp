// Query planning checked against plain evaluation: random tables (with and without indexes,
// NULLs, duplicate keys, text under code-point, case-blind and locale collations) and random
// queries from a small grammar (WHERE with ranges, IN, LIKE, AND/OR/NOT; joins of two and three
// tables, now and then of derived tables; GROUP BY; DISTINCT; ORDER BY with RANGE), each run as
// the session plans it and again with the session's QueryOptimizer off, which scans every source
// whole and tests every condition on each joined row. Both must give the same rows as multisets
// and the same sequence of ORDER BY keys. Seeded and bounded in time: a failure names its world's
// seed, which KDB_DIFFERENTIAL_SEED replays first; KDB_DIFFERENTIAL_SECONDS runs longer than the
// default.
// UPDATE and DELETE with WHERE clauses of the same grammar are checked the same way: the table
// afterwards against the rows plain evaluation selected before the change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

using Texts = std::vector<std::string>;

// splitmix64: the same seed gives the same tables and queries under every compiler and library.
class TRandom {
 public:
  explicit TRandom(uint64_t Seed) : FState(Seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int32_t Below(int32_t Count) { return static_cast<int32_t>(Next() % static_cast<uint64_t>(Count)); }
  int32_t Between(int32_t Low, int32_t High) { return Low + Below(High - Low + 1); }
  bool Chance(int32_t Percent) { return Below(100) < Percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& Items) {
    return Items[static_cast<size_t>(Below(static_cast<int32_t>(Items.size())))];
  }

 private:
  uint64_t FState;
};

// Text values: case variants, trailing blanks, LIKE's wildcard characters as data, accents,
// prefixes of each other and the empty string.
const std::vector<std::string> Words = {"alpha",
                                        "Alpha",
                                        "ALPHA",
                                        "alpha ",
                                        "beta",
                                        "Beta",
                                        "bet",
                                        "betamax",
                                        "gamma",
                                        "g%mma",
                                        "a_b",
                                        "ab",
                                        "abc",
                                        "Abd",
                                        "",
                                        "zeta",
                                        "Zeta",
                                        "\xC3\xA9"
                                        "clair",
                                        "\xC3\x89"
                                        "clair",
                                        "eclair",
                                        "delta",
                                        "de"};
// Further constants a condition compares with.
const std::vector<std::string> MoreWords = {"a", "b", "B", "c", "z", "al", "ALP", "beta ", "\xC3\xA9"};

struct TCollation {
  const char* Name;
  bool CaseBlind;
};
const std::vector<TCollation> Collations = {
    {"UNI", false}, {"UNI_CI", true}, {"ENU", false}, {"ENU_CI", true}};

// One table of a world: ID, A, B (integers) and S (text under Collation).
struct TTable {
  std::string Name;
  TCollation Collation{"UNI", false};
  int32_t Rows = 0;
};

// A column of a FROM source as a query reads it.
struct TColumnRef {
  std::string Text;  // "x.A"
  bool IsText = false;
  bool CaseBlind = false;
};

struct TSource {
  const TTable* Table = nullptr;
  std::string Alias;
  std::vector<TColumnRef> Columns() const {
    return {{Alias + ".ID", false, false},
            {Alias + ".A", false, false},
            {Alias + ".B", false, false},
            {Alias + ".S", true, Table->Collation.CaseBlind}};
  }
};

// How a select item's text is compared: text that equal rows may show in either of its equal
// forms (a group's value, a DISTINCT row, MIN and MAX, rows tied at a RANGE's edge) is compared
// without trailing blanks, and without case under a case-blind collation.
enum TCanon { cnNone, cnText, cnTextCaseBlind };

// A dynamic parameter of a query: the value of its first execution and that of the second,
// which the plain evaluation runs with.
struct TParam {
  bool Text = false;
  std::string First;  // "NULL" for a NULL value
  std::string Second;
};

struct TQuery {
  std::string Sql;
  std::vector<TParam> Params;  // in the order of their markers in Sql
  std::vector<TCanon> Items;
  std::vector<int32_t> OrderKeys;  // select positions (0-based) of the ORDER BY, in order
  bool CanonRows = false;          // the whole rows are compared in canonical form
  bool CountOnly = false;          // RANGE without ORDER BY: which rows is the plan's choice
};

std::string Canonical(const std::string& Value, TCanon Canon) {
  if (Canon == cnNone || Value == "NULL") return Value;
  std::string text = Value;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (Canon == cnTextCaseBlind) text = ToUtf8(UpperCaseText(FromUtf8(text)));
  return text;
}

// Splits a row read by CursorRows back into its cells (no generated value holds "|").
Texts Cells(const std::string& Row) {
  Texts cells;
  std::string cell;
  std::istringstream stream(Row);
  while (std::getline(stream, cell, '|')) cells.push_back(cell);
  if (!Row.empty() && Row.back() == '|') cells.emplace_back();
  if (Row.empty()) cells.emplace_back();
  return cells;
}

// Parts joined in order: the items of a braced list are made left to right (unlike the operands
// of +), so the same seed makes the same text under every compiler.
std::string Cat(std::initializer_list<std::string> Parts) {
  std::string text;
  for (const std::string& part : Parts) text += part;
  return text;
}

class TQueryGenerator {
 public:
  TQueryGenerator(TRandom& Random, const std::vector<TTable>& Tables) : FRandom(Random), FTables(Tables) {}

  TQuery Make() {
    TQuery query;
    FParams = &query.Params;
    FUseParams = FRandom.Chance(25);
    ChooseSources();
    std::string from = FromClause();
    std::vector<std::string> where;
    if (!FWhereJoins.empty()) where = FWhereJoins;
    if (FRandom.Chance(75)) where.push_back(Condition(2));
    const int32_t kind = FRandom.Below(10);  // 0-4 plain, 5-6 grouped, 7 aggregates only, 8-9 distinct
    std::vector<std::string> items;
    std::string groupBy, having;
    if (kind <= 4 || kind >= 8) {
      const int32_t count = FRandom.Between(1, 4);
      for (int32_t index = 0; index < count; ++index) {
        if (kind <= 4 && FRandom.Chance(10)) {
          items.push_back(
              Cat({IntegerColumn().Text, FRandom.Chance(50) ? " + " : " - ", IntegerColumn().Text}));
          query.Items.push_back(cnNone);
          continue;
        }
        TColumnRef column = AnyColumn();
        items.push_back(column.Text);
        query.Items.push_back(TextCanon(column));
      }
      query.CanonRows = kind >= 8;
    } else {
      if (kind != 7) {
        const int32_t groups = FRandom.Between(1, 2);
        std::vector<std::string> groupItems;
        for (int32_t index = 0; index < groups; ++index) {
          TColumnRef column = AnyColumn();
          items.push_back(column.Text);
          query.Items.push_back(TextCanon(column));
          groupItems.push_back(column.Text);
        }
        groupBy = " GROUP BY " + Join(groupItems, ", ");
        if (FRandom.Chance(25))
          having =
              Cat({" HAVING ", Aggregate(nullptr), Comparison(), std::to_string(FRandom.Between(0, 30))});
      }
      const int32_t aggregates = FRandom.Between(1, 3);
      for (int32_t index = 0; index < aggregates; ++index) {
        TCanon canon = cnNone;
        items.push_back(Aggregate(&canon));
        query.Items.push_back(canon);
      }
      query.CanonRows = true;
    }
    std::string sql =
        std::string("SELECT ") + (kind >= 8 ? "DISTINCT " : "") + Join(items, ", ") + " FROM " + from;
    if (!where.empty()) sql += " WHERE " + Join(where, " AND ");
    sql += groupBy + having;
    // One row of aggregates has no order to speak of (and may not be given one).
    const bool ordered = kind != 7 && FRandom.Chance(55);
    const bool ranged = kind != 7 && FRandom.Chance(ordered ? 35 : 8);
    if (ordered) {
      // A RANGE takes rows by their order: ordered by every item, the rows it takes are fixed.
      std::vector<int32_t> positions;
      for (int32_t index = 0; index < static_cast<int32_t>(items.size()); ++index) positions.push_back(index);
      for (size_t index = positions.size(); index > 1; --index)
        std::swap(positions[index - 1],
                  positions[static_cast<size_t>(FRandom.Below(static_cast<int32_t>(index)))]);
      if (!ranged)
        positions.resize(static_cast<size_t>(FRandom.Between(1, static_cast<int32_t>(positions.size()))));
      std::vector<std::string> keys;
      for (int32_t position : positions)
        keys.push_back(std::to_string(position + 1) + (FRandom.Chance(40) ? " DESC" : ""));
      sql += " ORDER BY " + Join(keys, ", ");
      query.OrderKeys = positions;
    }
    if (ranged) {
      const int32_t start = FRandom.Between(1, 6);
      sql += " RANGE " + std::to_string(start);
      if (FRandom.Chance(85)) sql += " TO " + std::to_string(start + FRandom.Between(0, 20));
      query.CanonRows = true;
      query.CountOnly = !ordered;
    }
    query.Sql = sql;
    FParams = nullptr;
    return query;
  }

  // A data change of one table, its WHERE (absent now and then) from the grammar above, with
  // the queries that give, by plain evaluation before the change, the rows it selects as they
  // are and (UPDATE) as it leaves them. Each SET reads no column an earlier pair of it wrote.
  struct TChange {
    std::string Sql;
    std::string Picked;
    std::string Written;  // empty for a DELETE
    const TTable* Table = nullptr;
  };
  TChange MakeChange() {
    FUseParams = false;
    FSources.assign(1, TSource{&FRandom.Pick(FTables), "x"});
    TChange change;
    change.Table = FSources[0].Table;
    const std::string from = change.Table->Name + " x";
    const std::string where = FRandom.Chance(90) ? " WHERE " + Condition(2) : std::string();
    change.Picked = "SELECT x.ID, x.A, x.B, x.S FROM " + from + where;
    if (FRandom.Chance(35)) {
      change.Sql = "DELETE FROM " + from + where;
      return change;
    }
    struct TSet {
      const char* Pairs;
      const char* Items;  // the row the pairs leave, from the row before them
    };
    // Keys of the indexes on A, B and ID move, also inside the range the WHERE selects.
    static const std::vector<TSet> sets = {
        {"A = 99", "x.ID, 99, x.B, x.S"},           {"B = x.B + 100", "x.ID, x.A, x.B + 100, x.S"},
        {"A = x.A + 1", "x.ID, x.A + 1, x.B, x.S"}, {"ID = x.ID + 1000", "x.ID + 1000, x.A, x.B, x.S"},
        {"S = 'zz'", "x.ID, x.A, x.B, 'zz'"},       {"A = x.B + 1, B = x.ID", "x.ID, x.B + 1, x.ID, x.S"}};
    const TSet& set = FRandom.Pick(sets);
    change.Sql = "UPDATE " + from + " SET " + set.Pairs + where;
    change.Written = "SELECT " + std::string(set.Items) + " FROM " + from + where;
    return change;
  }

  // A condition over one table (alias x) for the three-valued checks: the grammar above, with
  // NULL in more places (IN lists holding NULLs and expressions that give NULL, sub-queries
  // that give no row or NULLs, EXISTS, NULL bounds and patterns, a NULL truth value), nested in
  // NOT, AND and OR; now and then beside a row tested for NULL, which the parser takes only
  // where a parenthesis opens on it.
  struct TNullCondition {
    std::string Text;
    // The same condition with the row test spelt out over the row's values ((a, b) IS NULL as
    // a IS NULL AND b IS NULL), which may stand where a row value may not (an operand).
    std::string Scalar;
    bool RowValue = false;
    bool SubQuery = false;
  };
  TNullCondition MakeNullCondition(const TTable& Table) {
    FUseParams = false;
    FSources.assign(1, TSource{&Table, "x"});
    FNulls = true;
    FSubQuery = false;
    TNullCondition condition;
    condition.Text = condition.Scalar = Condition(3);
    if (FRandom.Chance(20)) {
      const std::string first = AnyColumn().Text;
      const std::string second = NullOperand(FRandom.Chance(30));
      const std::string test = FRandom.Chance(50) ? " IS NULL" : " IS NOT NULL";
      const std::string joint = FRandom.Chance(50) ? ") AND (" : ") OR (";
      condition.Text = Cat({"((", first, ", ", second, ")", test, joint, condition.Text, ")"});
      condition.Scalar = Cat({"((", first, test, " AND ", second, test, ")", joint, condition.Scalar, ")"});
      condition.RowValue = true;
    }
    FNulls = false;
    condition.SubQuery = FSubQuery;
    return condition;
  }

 private:
  static std::string Join(const std::vector<std::string>& Parts, const std::string& Separator) {
    std::string text;
    for (size_t index = 0; index < Parts.size(); ++index) text += (index > 0 ? Separator : "") + Parts[index];
    return text;
  }

  static TCanon TextCanon(const TColumnRef& Column) {
    return !Column.IsText ? cnNone : Column.CaseBlind ? cnTextCaseBlind : cnText;
  }

  // One to three sources whose joined rows the plain evaluation walks in a moment.
  void ChooseSources() {
    static constexpr int64_t MaxCombinations = 20000;
    const char* const aliases[] = {"x", "y", "z"};
    for (;;) {
      const int32_t roll = FRandom.Below(100);
      const int32_t count = roll < 45 ? 1 : roll < 80 ? 2 : 3;
      FSources.clear();
      int64_t combinations = 1;
      for (int32_t index = 0; index < count; ++index) {
        TSource source;
        source.Table = &FRandom.Pick(FTables);
        source.Alias = aliases[index];
        combinations *= std::max(source.Table->Rows, 1);
        FSources.push_back(source);
      }
      if (combinations <= MaxCombinations) return;
    }
  }

  std::string FromClause() {
    FWhereJoins.clear();
    if (FSources.size() == 1) return FSources[0].Table->Name + " " + FSources[0].Alias;
    std::string from = SourceText(FSources[0]);
    if (FRandom.Chance(25)) {
      // Comma-separated: the join conditions stand in WHERE (or are left out: a cross product).
      for (size_t index = 1; index < FSources.size(); ++index) {
        from += ", " + SourceText(FSources[index]);
        if (FRandom.Chance(85)) FWhereJoins.push_back(JoinCondition(index));
      }
      return from;
    }
    for (size_t index = 1; index < FSources.size(); ++index) {
      const int32_t roll = FRandom.Below(100);
      const char* kind = roll < 55 ? " INNER JOIN " : roll < 85 ? " LEFT OUTER JOIN " : " RIGHT OUTER JOIN ";
      from += kind + SourceText(FSources[index]) + " ON " + JoinCondition(index);
    }
    return from;
  }

  // A joined source as FROM names it: its table, now and then a derived table over it with the
  // columns in another order (under the names the query reads) and some rows left out.
  std::string SourceText(const TSource& Source) {
    if (!FRandom.Chance(15)) return Source.Table->Name + " " + Source.Alias;
    static const std::vector<std::string> orders = {"S, B, ID, A", "B, S, A, ID", "A, ID, S, B",
                                                    "ID, A, B, S"};
    std::string derived = "(SELECT " + FRandom.Pick(orders) + " FROM " + Source.Table->Name;
    if (FRandom.Chance(40)) derived += " WHERE A > " + std::to_string(FRandom.Between(-3, 8));
    return derived + ") " + Source.Alias;
  }

  // Ties source Index to one before it, mostly by equal columns of one kind.
  std::string JoinCondition(size_t Index) {
    const TSource& inner = FSources[Index];
    const TSource& outer = FSources[static_cast<size_t>(FRandom.Below(static_cast<int32_t>(Index)))];
    std::string condition;
    const int32_t column = FRandom.Below(4);
    const std::string left = outer.Columns()[static_cast<size_t>(column)].Text;
    const std::string right = inner.Columns()[static_cast<size_t>(column)].Text;
    if (column < 3 && FRandom.Chance(15)) {
      condition = left + Comparison() + right;
    } else {
      condition = FRandom.Chance(50) ? left + " = " + right : right + " = " + left;
    }
    if (FRandom.Chance(30)) {
      FLimitTo = &inner;
      condition += FRandom.Chance(70) ? " AND " + Predicate() : " OR " + Predicate();
      FLimitTo = nullptr;
    }
    return condition;
  }

  const TSource& AnySource() { return FLimitTo != nullptr ? *FLimitTo : FRandom.Pick(FSources); }
  TColumnRef AnyColumn() { return FRandom.Pick(AnySource().Columns()); }
  TColumnRef IntegerColumn() { return AnySource().Columns()[static_cast<size_t>(FRandom.Below(3))]; }
  TColumnRef TextColumn() { return AnySource().Columns()[3]; }

  std::string Comparison() {
    static const std::vector<std::string> operators = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    return FRandom.Pick(operators);
  }

  // A parameter marker now and then, in a query that has parameters: two values for it.
  bool TakeParam(bool Text) {
    if (!FUseParams || FParams == nullptr || !FRandom.Chance(40)) return false;
    TParam param;
    param.Text = Text;
    for (std::string* value : {&param.First, &param.Second}) {
      if (FRandom.Chance(5))
        *value = "NULL";
      else
        *value = Text ? FRandom.Pick(Words) : std::to_string(FRandom.Between(-4, 42));
    }
    FParams->push_back(param);
    return true;
  }

  // Mostly whole numbers around the values stored; now and then a fraction or NULL.
  std::string IntegerConstant() {
    if (TakeParam(false)) return "?";
    const int32_t roll = FRandom.Below(100);
    if (roll < 4) return "CAST(NULL AS INTEGER)";
    if (roll < 14) return std::to_string(FRandom.Between(-3, 13)) + ".5";
    return std::to_string(FRandom.Between(-4, 42));
  }
  std::string TextConstant() {
    if (TakeParam(true)) return "?";
    if (FRandom.Chance(3)) return "CAST(NULL AS VARCHAR(5))";
    return Quote(FRandom.Chance(75) ? FRandom.Pick(Words) : FRandom.Pick(MoreWords));
  }
  static std::string Quote(const std::string& Text) {
    std::string quoted = "'";
    for (char c : Text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
  }

  // A LIKE pattern: a fixed prefix, a fixed part anywhere, a suffix, single-character
  // wildcards, a whole word, in another case now and then.
  std::string Pattern() {
    std::string word = FRandom.Pick(Words);
    const int32_t cut = FRandom.Between(0, static_cast<int32_t>(word.size()));
    std::string pattern;
    switch (FRandom.Below(7)) {
      case 0:
      case 1:
        pattern = word.substr(0, static_cast<size_t>(cut)) + "%";
        break;
      case 2:
        pattern = "%" + word.substr(static_cast<size_t>(cut / 2), static_cast<size_t>(cut - cut / 2)) + "%";
        break;
      case 3:
        pattern = "%" + word.substr(static_cast<size_t>(cut));
        break;
      case 4:
        pattern = word;
        if (!pattern.empty() && static_cast<unsigned char>(pattern[0]) < 0x80)
          pattern[static_cast<size_t>(
              FRandom.Below(static_cast<int32_t>(std::min<size_t>(pattern.size(), 2))))] = '_';
        break;
      case 5:
        pattern = word.substr(0, static_cast<size_t>(cut)) + "%" + word.substr(static_cast<size_t>(cut));
        break;
      default:
        pattern = word;
    }
    if (FRandom.Chance(15)) pattern = ToUtf8(UpperCaseText(FromUtf8(pattern)));
    return Quote(pattern);
  }

  std::string Predicate() {
    if (FNulls && FRandom.Chance(55)) return NullPredicate();
    switch (FRandom.Below(12)) {
      case 0:
      case 1:
        return Cat({IntegerColumn().Text, Comparison(), IntegerConstant()});
      case 2:
        return Cat({TextColumn().Text, Comparison(), TextConstant()});
      case 3:
        return Cat({IntegerConstant(), Comparison(), IntegerColumn().Text});
      case 4: {
        const bool text = FRandom.Chance(35);
        const std::string column = text ? TextColumn().Text : IntegerColumn().Text;
        const std::string low = text ? TextConstant() : IntegerConstant();
        const std::string high = text ? TextConstant() : IntegerConstant();
        return Cat({column, FRandom.Chance(20) ? " NOT" : "", " BETWEEN ", low, " AND ", high});
      }
      case 5: {
        const bool text = FRandom.Chance(35);
        const std::string column = text ? TextColumn().Text : IntegerColumn().Text;
        std::vector<std::string> values;
        const int32_t count = FRandom.Between(1, 4);
        for (int32_t index = 0; index < count; ++index)
          values.push_back(text ? TextConstant() : IntegerConstant());
        return Cat({column, FRandom.Chance(25) ? " NOT IN (" : " IN (", Join(values, ", "), ")"});
      }
      case 6:
      case 7:
        return Cat({TextColumn().Text, FRandom.Chance(20) ? " NOT LIKE " : " LIKE ", Pattern()});
      case 8:
        return Cat({AnyColumn().Text, FRandom.Chance(50) ? " IS NULL" : " IS NOT NULL"});
      case 9: {
        if (FRandom.Chance(30)) return Cat({TextColumn().Text, Comparison(), TextColumn().Text});
        return Cat({IntegerColumn().Text, Comparison(), IntegerColumn().Text});
      }
      case 10:
        return Cat({IntegerColumn().Text, " + ", IntegerColumn().Text, Comparison(), IntegerConstant()});
      default:
        return Cat({IntegerColumn().Text, Comparison(), IntegerConstant()});
    }
  }

  // An operand that is NULL on some rows or all of them, of the column's kind.
  std::string NullOperand(bool Text) {
    const std::string column = Text ? TextColumn().Text : IntegerColumn().Text;
    switch (FRandom.Below(4)) {
      case 0:
        return Text ? "CAST(NULL AS VARCHAR(5))" : "CAST(NULL AS INTEGER)";
      case 1:
        return "NULLIF(" + column + ", " + column + ")";
      case 2:
        return Cat({"NULLIF(", column, ", ", Text ? TextConstant() : IntegerConstant(), ")"});
      default:
        return column;
    }
  }

  // The rows of one integer column of a table (maybe none, maybe with NULLs), now and then for
  // the outer row only.
  std::string SubQuery() {
    const TTable& table = FRandom.Pick(FTables);
    static const std::vector<std::string> columns = {"y.ID", "y.A", "y.B", "NULLIF(y.A, 2)"};
    std::string query = "SELECT " + FRandom.Pick(columns) + " FROM " + table.Name + " y";
    const int32_t roll = FRandom.Below(100);
    if (roll < 20)
      query += " WHERE y.ID = " + IntegerColumn().Text;
    else if (roll < 60)
      query += " WHERE y.A > " + std::to_string(FRandom.Between(-4, 14));
    return query;
  }

  std::string NullPredicate() {
    const bool text = FRandom.Chance(30);
    const std::string column = text ? TextColumn().Text : IntegerColumn().Text;
    switch (FRandom.Below(8)) {
      case 0:
      case 1:
      case 2: {
        std::vector<std::string> items;
        const int32_t count = FRandom.Between(1, 3);
        for (int32_t index = 0; index < count; ++index)
          items.push_back(FRandom.Chance(55) ? NullOperand(text) : text ? TextConstant() : IntegerConstant());
        return Cat({FRandom.Chance(50) ? NullOperand(text) : column,
                    FRandom.Chance(45) ? " NOT IN (" : " IN (", Join(items, ", "), ")"});
      }
      case 3:
        FSubQuery = true;
        return Cat({FRandom.Chance(60) ? IntegerColumn().Text : NullOperand(false),
                    FRandom.Chance(45) ? " NOT IN (" : " IN (", SubQuery(), ")"});
      case 4:
        FSubQuery = true;
        return "EXISTS (" + SubQuery() + ")";
      case 5:
        return Cat({NullOperand(text), Comparison(), NullOperand(text)});
      case 6:
        if (text)
          return Cat({NullOperand(true), FRandom.Chance(40) ? " NOT LIKE " : " LIKE ",
                      FRandom.Chance(40) ? NullOperand(true) : Pattern()});
        return Cat({NullOperand(false), FRandom.Chance(30) ? " NOT BETWEEN " : " BETWEEN ",
                    NullOperand(false), " AND ",
                    FRandom.Chance(50) ? NullOperand(false) : IntegerConstant()});
      default:
        return FRandom.Pick(std::vector<std::string>{"TRUE", "FALSE", "CAST(NULL AS BOOLEAN)"});
    }
  }

  std::string Condition(int32_t Depth) {
    const int32_t roll = FRandom.Below(100);
    if (Depth > 0 && roll < 25) return Cat({Condition(Depth - 1), " AND ", Condition(Depth - 1)});
    if (Depth > 0 && roll < 45) return Cat({"(", Condition(Depth - 1), " OR ", Condition(Depth - 1), ")"});
    if (Depth > 0 && roll < 53) return "NOT (" + Condition(Depth - 1) + ")";
    return Predicate();
  }

  // Canon (when given) receives how the aggregate's value compares.
  std::string Aggregate(TCanon* Canon) {
    if (Canon != nullptr) *Canon = cnNone;
    switch (FRandom.Below(8)) {
      case 0:
      case 1:
        return "COUNT(*)";
      case 2:
        return "COUNT(" + AnyColumn().Text + ")";
      case 3:
        return "SUM(" + IntegerColumn().Text + ")";
      case 4:
        return "COUNT(DISTINCT " + IntegerColumn().Text + ")";
      default: {
        TColumnRef column = AnyColumn();
        if (Canon != nullptr) *Canon = TextCanon(column);
        return std::string(FRandom.Chance(50) ? "MIN(" : "MAX(") + column.Text + ")";
      }
    }
  }

  TRandom& FRandom;
  const std::vector<TTable>& FTables;
  std::vector<TSource> FSources;
  std::vector<std::string> FWhereJoins;
  const TSource* FLimitTo = nullptr;       // borrowed: the source an ON condition's extra part reads
  std::vector<TParam>* FParams = nullptr;  // borrowed: the parameters of the query being made
  bool FUseParams = false;
  bool FNulls = false;     // Predicate draws from NullPredicate too
  bool FSubQuery = false;  // NullPredicate made a sub-query
};

// What one run of a query gave: its rows, or the error it raised.
struct TOutcome {
  bool Raised = false;
  std::string Error;
  Texts Rows;
};

uint64_t EnvironmentNumber(const char* Name, uint64_t Default) {
  const char* text = std::getenv(Name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : Default;
}

class QueryDifferential : public testing::QueryTest {
 protected:
  // Makes the world of Seed: three tables with random indexes and rows.
  std::vector<TTable> MakeWorld(TRandom& Random, std::string& Description) {
    std::vector<TTable> tables(3);
    const int32_t largest[] = {500, 70, 25};
    std::ostringstream text;
    for (size_t index = 0; index < tables.size(); ++index) {
      TTable& table = tables[index];
      table.Name = "T" + std::to_string(index + 1);
      table.Collation = Random.Pick(Collations);
      table.Rows = Random.Chance(8) ? 0 : Random.Between(1, largest[index]);
      const bool primaryKey = Random.Chance(50);
      std::string create = "CREATE TABLE " + table.Name +
                           " (ID INTEGER, A INTEGER, B INTEGER, S VARCHAR(12) COLLATE \"" +
                           table.Collation.Name + "\"" + (primaryKey ? ", PRIMARY KEY (ID)" : "") + ")";
      Statement(create);
      text << create << "\n";
      static const std::vector<std::string> indexes = {"A",
                                                       "B",
                                                       "S",
                                                       "A, B",
                                                       "S, A",
                                                       "B DESC",
                                                       "A DESC, S",
                                                       "S DESC",
                                                       "ID, A",
                                                       "S COLLATE \"UNI_CI\"",
                                                       "S COLLATE \"UNI\"",
                                                       "B, S DESC"};
      const int32_t count = Random.Below(4);
      for (int32_t number = 0; number < count; ++number) {
        std::string create_index = "CREATE INDEX " + table.Name + "_I" + std::to_string(number) + " ON " +
                                   table.Name + " (" + Random.Pick(indexes) + ")";
        Statement(create_index);
        text << create_index << "\n";
      }
      const int32_t nullPercent = Random.Pick(std::vector<int32_t>{0, 10, 30});
      std::vector<int32_t> ids;
      for (int32_t id = 1; id <= table.Rows; ++id)
        ids.push_back(primaryKey ? id * 3 % 1000 : Random.Between(1, table.Rows / 2 + 1));
      for (size_t at = ids.size(); at > 1; --at)
        std::swap(ids[at - 1], ids[static_cast<size_t>(Random.Below(static_cast<int32_t>(at)))]);
      auto number = [&](int32_t Low, int32_t High) {
        return Random.Chance(nullPercent) ? std::string("NULL") : std::to_string(Random.Between(Low, High));
      };
      Database->StartTransaction(TKDBStringsArray{}, -1);
      std::string insert;
      for (size_t row = 0; row < ids.size(); ++row) {
        std::string word = Random.Chance(nullPercent) ? "NULL" : "'" + Random.Pick(Words) + "'";
        insert += Cat({insert.empty() ? "INSERT INTO " + table.Name + " VALUES " : std::string(", "), "(",
                       std::to_string(ids[row]), ", ", number(-3, 12), ", ", number(0, 40), ", ", word, ")"});
        if (insert.size() > 4000 || row + 1 == ids.size()) {
          Statement(insert);
          insert.clear();
        }
      }
      Database->Commit(false, false);
      text << table.Name << ": " << table.Rows << " rows, " << nullPercent << "% NULL\n";
    }
    Description = text.str();
    return tables;
  }

  void DropWorld(const std::vector<TTable>& Tables) {
    for (const TTable& table : Tables) Statement("DROP TABLE " + table.Name);
  }

  static constexpr int32_t MaximumFailures = 5;
  // The worlds of a seeded check, one by one: from KDB_DIFFERENTIAL_SEED on (a failure names its
  // world, which that seed replays first), for KDB_DIFFERENTIAL_SECONDS but at least
  // MinimumWorlds, while fewer than MaximumFailures failures are counted. Next drops the tables
  // of the world before and makes the next world's.
  class TWorldWalk {
   public:
    TWorldWalk(QueryDifferential& Test, int32_t MinimumWorlds)
        : FTest(Test),
          FMinimumWorlds(MinimumWorlds),
          FSeed(EnvironmentNumber("KDB_DIFFERENTIAL_SEED", 20250101)),
          FSeconds(EnvironmentNumber("KDB_DIFFERENTIAL_SECONDS", 3)),
          FRandom(FSeed) {}
    bool Next(int32_t Failures) {
      if (FMade) FTest.DropWorld(FTables);
      FMade = false;
      if (Failures >= MaximumFailures ||
          (FCount >= FMinimumWorlds && std::chrono::steady_clock::now() - FStart > FSeconds))
        return false;
      FWorld = FSeed + static_cast<uint64_t>(FCount++);
      FRandom = TRandom(FWorld);
      FDescription.clear();
      FTables = FTest.MakeWorld(FRandom, FDescription);
      FMade = true;
      return true;
    }
    TRandom& Random() { return FRandom; }
    const std::vector<TTable>& Tables() const { return FTables; }
    const std::string& Description() const { return FDescription; }
    uint64_t World() const { return FWorld; }  // the seed of the world made last
    uint64_t Seed() const { return FSeed; }
    int32_t Count() const { return FCount; }

   private:
    QueryDifferential& FTest;
    const int32_t FMinimumWorlds;
    const uint64_t FSeed;
    const std::chrono::seconds FSeconds;
    const std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
    TRandom FRandom;
    uint64_t FWorld = 0;
    int32_t FCount = 0;
    bool FMade = false;
    std::string FDescription;
    std::vector<TTable> FTables;
  };

  void Statement(const std::string& Text) {
    // KDB_DIFFERENTIAL_SCRIPT names a file that receives every statement that makes the worlds,
    // so that a failing query can be cut down by hand.
    if (const char* script = std::getenv("KDB_DIFFERENTIAL_SCRIPT"); script != nullptr && *script != '\0') {
      std::ofstream out(script, std::ios::app);
      out << Text << "\n";
    }
    Sql(FromUtf8(Text));
  }

  // Gives the statement's parameters their first or their second values.
  static void BindParams(TKDBLocalStatementManager& Statement, const std::vector<TParam>& Params,
                         bool First) {
    for (size_t index = 0; index < Params.size(); ++index) {
      TKDBValue* value = Statement.ReadParamValues()->ReadItems(static_cast<int32_t>(index));
      const std::string& text = First ? Params[index].First : Params[index].Second;
      if (text == "NULL")
        value->WriteNull(true);
      else if (Params[index].Text)
        value->WriteAsString(FromUtf8(text));
      else
        value->WriteAsInteger(std::stoi(text));
    }
  }

  // Runs Query with the optimizer on or off; Live asks for a sensitive result where the query
  // allows one. Twice reads the result of a second execution of the same statement, which the
  // planned run makes with the parameters' second values after one with their first; the
  // plain run uses the second values alone.
  TOutcome Run(const TQuery& Query, bool Optimizer, int64_t Budget, bool Live, bool Twice) {
    TOutcome outcome;
    Session->WriteQueryOptimizer(Optimizer);
    Session->WriteQueryMemoryBudget(Budget);
    TKDBLocalStatementManager* statement = nullptr;
    try {
      statement = Prepare(FromUtf8(Query.Sql));
      statement->WriteWantLiveResult(Live);
      BindParams(*statement, Query.Params, Twice);
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      outcome.Rows = Rows(*cursor);
      if (Twice) {
        cursor.reset();
        BindParams(*statement, Query.Params, false);
        cursor.reset(statement->Execute());
        outcome.Rows = Rows(*cursor);
      }
    } catch (const std::exception& E) {
      outcome.Raised = true;
      outcome.Error = E.what();
    }
    if (statement != nullptr) Free(statement);
    Session->WriteQueryOptimizer(true);
    Session->WriteQueryMemoryBudget(TKDBSessionManager::DefaultQueryMemoryBudget);
    return outcome;
  }

  // The first rows of each of two sorted multisets that the other lacks, one line each.
  static void DescribeDifference(const Texts& Left, const Texts& Right, const char* LeftLabel,
                                 const char* RightLabel, std::ostream& Out) {
    Texts onlyLeft, onlyRight;
    std::set_difference(Left.begin(), Left.end(), Right.begin(), Right.end(), std::back_inserter(onlyLeft));
    std::set_difference(Right.begin(), Right.end(), Left.begin(), Left.end(), std::back_inserter(onlyRight));
    for (size_t index = 0; index < onlyLeft.size() && index < 8; ++index)
      Out << LeftLabel << onlyLeft[index] << "\n";
    for (size_t index = 0; index < onlyRight.size() && index < 8; ++index)
      Out << RightLabel << onlyRight[index] << "\n";
  }

  // Empty when the planned outcome agrees with the plain one; else what differs.
  static std::string Difference(const TQuery& Query, const TOutcome& Planned, const TOutcome& Plain) {
    if (Planned.Raised || Plain.Raised) {
      if (Planned.Raised && Plain.Raised && Planned.Error == Plain.Error) return {};
      return "planned: " + (Planned.Raised ? Planned.Error : std::to_string(Planned.Rows.size()) + " rows") +
             "\nplain: " + (Plain.Raised ? Plain.Error : std::to_string(Plain.Rows.size()) + " rows");
    }
    if (Query.CountOnly) {
      if (Planned.Rows.size() == Plain.Rows.size()) return {};
      return "planned " + std::to_string(Planned.Rows.size()) + " rows, plain " +
             std::to_string(Plain.Rows.size());
    }
    auto canon = [&](const std::string& Row, const std::vector<int32_t>* Only) {
      Texts cells = Cells(Row);
      std::string text;
      if (Only == nullptr) {
        for (size_t index = 0; index < cells.size(); ++index) {
          const TCanon how = index < Query.Items.size() && Query.CanonRows ? Query.Items[index] : cnNone;
          text += (index > 0 ? "|" : "") + Canonical(cells[index], how);
        }
      } else {
        for (int32_t position : *Only) {
          const size_t at = static_cast<size_t>(position);
          const TCanon how = at < Query.Items.size() ? Query.Items[at] : cnNone;
          text += "|" + (at < cells.size() ? Canonical(cells[at], how) : std::string("?"));
        }
      }
      return text;
    };
    Texts planned, plain;
    for (const std::string& row : Planned.Rows) planned.push_back(canon(row, nullptr));
    for (const std::string& row : Plain.Rows) plain.push_back(canon(row, nullptr));
    std::sort(planned.begin(), planned.end());
    std::sort(plain.begin(), plain.end());
    std::ostringstream text;
    if (planned != plain) {
      text << "planned " << planned.size() << " rows, plain " << plain.size() << "\n";
      DescribeDifference(planned, plain, "  only planned: ", "  only plain:   ", text);
      return text.str();
    }
    if (!Query.OrderKeys.empty()) {
      for (size_t index = 0; index < Planned.Rows.size(); ++index) {
        const std::string left = canon(Planned.Rows[index], &Query.OrderKeys);
        const std::string right = canon(Plain.Rows[index], &Query.OrderKeys);
        if (left != right) {
          text << "order differs at row " << index + 1 << ": planned keys " << left << ", plain keys "
               << right;
          return text.str();
        }
      }
    }
    return {};
  }
};

// The parameters' values as a failure names them: "first -> second" for each.
std::string ParamsText(const std::vector<TParam>& Params) {
  std::string text;
  for (size_t index = 0; index < Params.size(); ++index)
    text += "parameter " + std::to_string(index + 1) + ": " + Params[index].First + " -> " +
            Params[index].Second + "\n";
  return text;
}

TEST_F(QueryDifferential, PlannedQueriesGiveTheRowsOfPlainEvaluation) {
  constexpr int32_t QueriesPerWorld = 60;
  int32_t failures = 0, queries = 0, refused = 0;
  TWorldWalk walk(*this, 2);
  while (walk.Next(failures)) {
    TRandom& random = walk.Random();
    const std::vector<TTable>& tables = walk.Tables();
    TQueryGenerator generator(random, tables);
    for (int32_t number = 0; number < QueriesPerWorld && failures < MaximumFailures; ++number) {
      const TQuery query = generator.Make();
      const int32_t budgetRoll = random.Below(100);
      const int64_t budget = budgetRoll < 70   ? TKDBSessionManager::DefaultQueryMemoryBudget
                             : budgetRoll < 85 ? 0
                                               : random.Between(256, 8192);
      const bool live = random.Chance(60);
      const bool twice = !query.Params.empty() || random.Chance(20);
      const TOutcome planned = Run(query, true, budget, live, twice);
      const TOutcome plain = Run(query, false, TKDBSessionManager::DefaultQueryMemoryBudget, false, false);
      ++queries;
      if (planned.Raised && plain.Raised) ++refused;
      // KDB_DIFFERENTIAL_REFUSALS prints what both ways refused, to keep the grammar valid SQL.
      if (planned.Raised && plain.Raised && std::getenv("KDB_DIFFERENTIAL_REFUSALS"))
        std::printf("REFUSED %s\n  %s\n", query.Sql.c_str(), planned.Error.c_str());
      const std::string difference = Difference(query, planned, plain);
      if (difference.empty()) continue;
      ++failures;
      ADD_FAILURE() << "The planned query gives other rows than plain evaluation.\n"
                    << "World seed " << walk.World() << " (KDB_DIFFERENTIAL_SEED=" << walk.World()
                    << " replays it first), query " << number << ", memory budget " << budget
                    << (live ? ", live result asked" : "") << (twice ? ", second execution" : "") << "\n"
                    << query.Sql << "\n"
                    << ParamsText(query.Params) << difference << "\nThe world:\n"
                    << walk.Description();
    }
  }
  std::printf("%d worlds, %d queries (%d refused alike), seed %llu\n", walk.Count(), queries, refused,
              static_cast<unsigned long long>(walk.Seed()));
  EXPECT_LT(refused * 4, queries) << "most generated queries should be valid SQL";
}

// UPDATE and DELETE reach their rows through the plan's access (a sought range, an IN list, a
// scan) and change each once, keys of the walked index included: the table afterwards is the
// table before less the rows their WHERE selects by plain evaluation, plus those rows as the SET
// leaves them; the count is theirs. In a transaction (rolled back) or not (the table restored).
TEST_F(QueryDifferential, DataChangesChangeTheRowsOfPlainEvaluation) {
  constexpr int32_t ChangesPerWorld = 40;
  int32_t failures = 0, changes = 0, refused = 0;
  auto plain = [&](const std::string& Sql, bool& Raised) {
    TQuery query;
    query.Sql = Sql;
    const TOutcome outcome = Run(query, false, TKDBSessionManager::DefaultQueryMemoryBudget, false, false);
    Raised = outcome.Raised;
    Texts rows = outcome.Rows;
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  TWorldWalk walk(*this, 1);
  while (walk.Next(failures)) {
    TRandom& random = walk.Random();
    const std::vector<TTable>& tables = walk.Tables();
    // Each table's rows kept aside, to restore it after a change outside a transaction.
    for (const TTable& table : tables) {
      Statement("CREATE TABLE K" + table.Name +
                " (ID INTEGER, A INTEGER, B INTEGER, S VARCHAR(12) COLLATE \"" + table.Collation.Name +
                "\")");
      Statement("INSERT INTO K" + table.Name + " SELECT * FROM " + table.Name);
    }
    TQueryGenerator generator(random, tables);
    for (int32_t number = 0; number < ChangesPerWorld && failures < MaximumFailures; ++number) {
      const TQueryGenerator::TChange change = generator.MakeChange();
      const bool transaction = random.Chance(30);
      const std::string all = "SELECT x.ID, x.A, x.B, x.S FROM " + change.Table->Name + " x";
      bool raised = false, pickRaised = false, writeRaised = false, changeRaised = false;
      const Texts before = plain(all, raised);
      const Texts picked = plain(change.Picked, pickRaised);
      const Texts written = change.Written.empty() ? Texts() : plain(change.Written, writeRaised);
      if (transaction) Database->StartTransaction(TKDBStringsArray{}, -1);
      int32_t affected = 0;
      std::string error;
      TKDBLocalStatementManager* statement = nullptr;
      try {
        statement = Prepare(FromUtf8(change.Sql));
        std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
        affected = statement->ReadAffectedRowCount();
      } catch (const std::exception& E) {
        changeRaised = true;
        error = E.what();
      }
      if (statement != nullptr) Free(statement);
      const Texts after = plain(all, raised);
      ++changes;
      std::ostringstream difference;
      if (pickRaised || writeRaised || changeRaised) {
        if (!(changeRaised && (pickRaised || writeRaised)))
          difference << (changeRaised ? "the change raised alone: " + error
                                      : "the change ran, plain evaluation raised");
        ++refused;
      } else {
        Texts expected;
        std::set_difference(before.begin(), before.end(), picked.begin(), picked.end(),
                            std::back_inserter(expected));
        expected.insert(expected.end(), written.begin(), written.end());
        std::sort(expected.begin(), expected.end());
        if (affected != static_cast<int32_t>(picked.size()))
          difference << "affected " << affected << ", selected " << picked.size() << "\n";
        if (after != expected) {
          DescribeDifference(after, expected, "  only in the table: ", "  only expected:     ", difference);
        }
      }
      if (transaction) {
        Database->Rollback();
      } else if (affected > 0 || changeRaised) {
        Statement("DELETE FROM " + change.Table->Name);
        Statement("INSERT INTO " + change.Table->Name + " SELECT * FROM K" + change.Table->Name);
      }
      if (difference.str().empty()) continue;
      ++failures;
      ADD_FAILURE() << "The data change does not change the rows plain evaluation selects.\n"
                    << "World seed " << walk.World() << " (KDB_DIFFERENTIAL_SEED=" << walk.World()
                    << " replays it first), change " << number << (transaction ? " in a transaction" : "")
                    << "\n"
                    << change.Sql << "\n"
                    << difference.str() << "\nThe world:\n"
                    << walk.Description();
    }
    for (const TTable& table : tables) Statement("DROP TABLE K" + table.Name);
  }
  std::printf("%d worlds, %d changes (%d refused), seed %llu\n", walk.Count(), changes, refused,
              static_cast<unsigned long long>(walk.Seed()));
  EXPECT_LT(refused * 4, changes) << "most generated changes should be valid SQL";
}

// Three-valued logic: a condition p splits a table's rows into those where p is TRUE, FALSE and
// NULL (read as (p) = TRUE, (p) = FALSE and (p) IS NULL, which leave p whole). WHERE p must
// select the first part and WHERE NOT (p) the second, however a NOT is folded into p's
// predicates; so must HAVING over the rows' groups, and the select item NOT (p) must be the
// negation of the item p, NULL staying NULL. A query grouped by a constant makes its one group
// only from rows that qualify. Each form runs as planned (a live result now and then) and with
// the optimizer off. Seeded as the tests above.
TEST_F(QueryDifferential, NegatedConditionsGiveTheNegationOfTheirValue) {
  constexpr int32_t ConditionsPerWorld = 40;
  int32_t failures = 0, conditions = 0, refused = 0;
  TWorldWalk walk(*this, 1);
  while (walk.Next(failures)) {
    TRandom& random = walk.Random();
    const std::vector<TTable>& tables = walk.Tables();
    TQueryGenerator generator(random, tables);
    for (int32_t number = 0; number < ConditionsPerWorld && failures < MaximumFailures; ++number) {
      const TTable& table = random.Pick(tables);
      const TQueryGenerator::TNullCondition made = generator.MakeNullCondition(table);
      const std::string& condition = made.Text;
      const bool live = random.Chance(50);
      const std::string row = "SELECT x.ID, x.A, x.B, x.S";
      const std::string from = " FROM " + table.Name + " x";
      auto rowsOf = [&](const std::string& Sql, bool Optimizer) {
        TQuery query;
        query.Sql = Sql;
        TOutcome outcome = Run(query, Optimizer, TKDBSessionManager::DefaultQueryMemoryBudget, live, false);
        std::sort(outcome.Rows.begin(), outcome.Rows.end());
        return outcome;
      };
      ++conditions;
      // The three parts by plain evaluation, which the forms below must agree with.
      const TOutcome all = rowsOf(row + from, false);
      const TOutcome truePart = rowsOf(row + from + " WHERE (" + made.Scalar + ") = TRUE", false);
      const TOutcome falsePart = rowsOf(row + from + " WHERE (" + made.Scalar + ") = FALSE", false);
      const TOutcome nullPart = rowsOf(row + from + " WHERE (" + made.Scalar + ") IS NULL", false);
      if (truePart.Raised || falsePart.Raised || nullPart.Raised) {
        ++refused;
        // KDB_DIFFERENTIAL_REFUSALS prints what was refused, to keep the grammar valid SQL.
        if (std::getenv("KDB_DIFFERENTIAL_REFUSALS"))
          for (const TOutcome* part : {&truePart, &falsePart, &nullPart})
            if (part->Raised) std::printf("REFUSED %s\n  %s\n", condition.c_str(), part->Error.c_str());
        continue;
      }
      std::ostringstream difference;
      Texts parts = truePart.Rows;
      parts.insert(parts.end(), falsePart.Rows.begin(), falsePart.Rows.end());
      parts.insert(parts.end(), nullPart.Rows.begin(), nullPart.Rows.end());
      std::sort(parts.begin(), parts.end());
      if (parts != all.Rows) difference << "TRUE, FALSE and NULL do not split the table's rows\n";
      // Rows as their groups show them: the text column as its collation compares it.
      const TCanon canon = table.Collation.CaseBlind ? cnTextCaseBlind : cnText;
      auto groups = [&](const Texts& Rows) {
        Texts shown;
        for (const std::string& each : Rows) {
          Texts cells = Cells(each);
          cells.back() = Canonical(cells.back(), canon);
          std::string text;
          for (const std::string& cell : cells) text += (text.empty() ? "" : "|") + cell;
          shown.push_back(text);
        }
        std::sort(shown.begin(), shown.end());
        return shown;
      };
      Texts items;
      for (const auto& [part, values] :
           {std::pair{&truePart, "|TRUE|FALSE"}, std::pair{&falsePart, "|FALSE|TRUE"},
            std::pair{&nullPart, "|NULL|NULL"}})
        for (const std::string& each : part->Rows) items.push_back(each + values);
      std::sort(items.begin(), items.end());
      struct TForm {
        std::string Sql;
        Texts Expected;
        bool Grouped;  // compared as groups
      };
      std::vector<TForm> forms = {
          {row + from + " WHERE " + condition, truePart.Rows, false},
          {row + from + " WHERE NOT (" + condition + ")", falsePart.Rows, false},
          {"SELECT 5 AS K, COUNT(*)" + from + " WHERE " + condition + " GROUP BY K",
           truePart.Rows.empty() ? Texts{} : Texts{"5|" + std::to_string(truePart.Rows.size())}, false},
          {"SELECT COUNT(*)" + from + " WHERE NOT (" + condition + ")",
           Texts{std::to_string(falsePart.Rows.size())}, false}};
      // A row value stands only where a parenthesis opens on it: not under NOT (NOT (.
      if (!made.RowValue)
        forms.push_back({row + from + " WHERE NOT (NOT (" + condition + "))", truePart.Rows, false});
      if (!made.RowValue)
        forms.push_back({row + ", (" + condition + "), NOT (" + condition + ")" + from, items, false});
      // A group is one row only where no two rows show alike. (HAVING reads a sub-query as one
      // more item of the group's row: a scalar.)
      const Texts grouped = groups(all.Rows);
      if (!made.SubQuery && std::adjacent_find(grouped.begin(), grouped.end()) == grouped.end()) {
        const std::string groupBy = from + " GROUP BY x.ID, x.A, x.B, x.S HAVING ";
        forms.push_back({row + groupBy + condition, truePart.Rows, true});
        forms.push_back({row + groupBy + "NOT (" + condition + ")", falsePart.Rows, true});
      }
      for (const TForm& form : forms) {
        for (const bool optimizer : {true, false}) {
          const TOutcome outcome = rowsOf(form.Sql, optimizer);
          if (outcome.Raised) {
            difference << (optimizer ? "planned" : "plain") << ": " << form.Sql << "\n  raised "
                       << outcome.Error << "\n";
            continue;
          }
          const Texts got = form.Grouped ? groups(outcome.Rows) : outcome.Rows;
          const Texts expected = form.Grouped ? groups(form.Expected) : form.Expected;
          if (got == expected) continue;
          difference << (optimizer ? "planned" : "plain") << ": " << form.Sql << "\n  gives " << got.size()
                     << " rows where " << expected.size() << " are expected\n";
          DescribeDifference(got, expected, "  only given:    ", "  only expected: ", difference);
        }
      }
      if (difference.str().empty()) continue;
      ++failures;
      ADD_FAILURE() << "A condition and its negation do not split the rows by their truth value.\n"
                    << "World seed " << walk.World() << " (KDB_DIFFERENTIAL_SEED=" << walk.World()
                    << " replays it first), condition " << number << (live ? ", live result asked" : "")
                    << "\n"
                    << condition << "\n"
                    << difference.str() << "The world:\n"
                    << walk.Description();
    }
  }
  std::printf("%d worlds, %d conditions (%d refused), seed %llu\n", walk.Count(), conditions, refused,
              static_cast<unsigned long long>(walk.Seed()));
  EXPECT_LT(refused * 4, conditions) << "most generated conditions should be valid SQL";
}

}  // namespace
}  // namespace kdb
