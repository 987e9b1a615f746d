// The dialect rules over the light tokenizer of sltsql.h. Each spelling rule finds its spans in
// the current text and replaces them, so a rule sees what the rules before it wrote; the
// statement rules (unique indexes, dropped indexes, REPLACE) and the null-type rule come after
// them and read the file's schema as the statements before built it.
#include "tools/slt/sltdialect.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace kdb::slt {

namespace {

// Whether the token ends an operand, so that a sign after it is a binary operator and a NOT
// NULL after it is a postfix test.
bool EndsOperand(const TSltToken& Token) {
  switch (Token.Kind) {
    case tkNumber:
    case tkString:
    case tkQuoted:
      return true;
    case tkSymbol:
      return Token.Upper == ")";
    case tkWord:
      return !IsOneOf(Token.Upper, {"SELECT", "WHERE",  "AND",    "OR",        "NOT",      "WHEN",    "THEN",
                                    "ELSE",   "CASE",   "ON",     "BY",        "HAVING",   "BETWEEN", "IN",
                                    "IS",     "LIKE",   "GLOB",   "ESCAPE",    "DISTINCT", "ALL",     "SET",
                                    "VALUES", "RETURN", "FROM",   "AS",        "TO",       "RANGE",   "LIMIT",
                                    "OFFSET", "UNION",  "EXCEPT", "INTERSECT", "EXISTS",   "MOD"});
  }
  return false;
}

// The token after the operand starting at Index: a signed operand, a parenthesised
// expression, a CASE ... END, or a name (qualified, or a call with its arguments) or literal.
size_t OperandEnd(const TSltTokens& Tokens, size_t Index) {
  if (Index >= Tokens.size()) return Index;
  if (IsSymbol(Tokens, Index, "-") || IsSymbol(Tokens, Index, "+")) return OperandEnd(Tokens, Index + 1);
  if (IsSymbol(Tokens, Index, "(")) return std::min(MatchingParen(Tokens, Index) + 1, Tokens.size());
  if (IsWord(Tokens, Index, "CASE")) {
    int32_t depth = 0;
    for (size_t index = Index; index < Tokens.size(); ++index) {
      if (IsWord(Tokens, index, "CASE")) ++depth;
      if (IsWord(Tokens, index, "END") && --depth == 0) return index + 1;
    }
    return Tokens.size();
  }
  size_t end = Index + 1;
  while (IsSymbol(Tokens, end, ".") && end + 1 < Tokens.size()) end += 2;
  if (Tokens[Index].Kind == tkWord && IsSymbol(Tokens, end, "("))
    end = std::min(MatchingParen(Tokens, end) + 1, Tokens.size());
  return end;
}

bool ReadInteger(const TSltTokens& Tokens, const std::string& Sql, size_t& Index, int64_t& Value) {
  bool negative = false;
  if (IsSymbol(Tokens, Index, "-") || IsSymbol(Tokens, Index, "+")) {
    negative = Tokens[Index].Upper == "-";
    ++Index;
  }
  if (Index >= Tokens.size() || Tokens[Index].Kind != tkNumber) return false;
  const char* first = Sql.data() + Tokens[Index].Start;
  const char* last = Sql.data() + Tokens[Index].End;
  const auto [end, error] = std::from_chars(first, last, Value);
  if (error != std::errc() || end != last) return false;
  if (negative) Value = -Value;
  ++Index;
  return true;
}

// What the rules know of the file beyond the statement: the column lists its indexes are
// made on (upper-case table name -> upper-case column lists).
struct TRuleContext {
  const std::map<std::string, std::vector<std::vector<std::string>>>* IndexedColumns = nullptr;
};

// A rule's pass: the edits it makes on the tokens of Sql.
using TRulePass = std::vector<TSltEdit> (*)(const std::string& Sql, const TSltTokens& Tokens,
                                            const TRuleContext& Context);

bool IsTableDefinition(const TSltTokens& Tokens) {
  return (IsWord(Tokens, 0, "CREATE") || IsWord(Tokens, 0, "ALTER")) &&
         (IsWord(Tokens, 1, "TABLE") || IsWord(Tokens, 2, "TABLE"));
}

// A column's type: "( name TYPE" or ", name TYPE" in a table definition, or "AS TYPE )" in CAST.
bool IsTypePosition(const TSltTokens& Tokens, size_t Index, bool TableDefinition) {
  if (Index >= 1 && IsWord(Tokens, Index - 1, "AS") && IsSymbol(Tokens, Index + 1, ")")) return true;
  return TableDefinition && Index >= 2 &&
         (Tokens[Index - 1].Kind == tkWord || Tokens[Index - 1].Kind == tkQuoted) &&
         (IsSymbol(Tokens, Index - 2, "(") || IsSymbol(Tokens, Index - 2, ","));
}

// Upper-case column name -> the VARCHAR length a TEXT column of the table CREATE TABLE Tokens
// defines gets: 480 over the number of TEXT columns of its widest unique or indexed key, so
// that a key fits the engine's default index page; 1024 for a column of no key.
std::map<std::string, int32_t> TextLengths(const std::string& Sql, const TSltTokens& Tokens,
                                           const TRuleContext& Context) {
  std::map<std::string, int32_t> lengths;
  size_t open = 2;
  if (IsWord(Tokens, 1, "TEMP") || IsWord(Tokens, 1, "TEMPORARY")) ++open;
  if (!IsWord(Tokens, 0, "CREATE") || !IsWord(Tokens, open - 1, "TABLE") || !IsSymbol(Tokens, open + 1, "("))
    return lengths;
  const std::string table = UpperText(TextOf(Sql, Tokens, open, open));
  std::vector<std::vector<std::string>> keys;
  if (Context.IndexedColumns != nullptr)
    if (const auto found = Context.IndexedColumns->find(table); found != Context.IndexedColumns->end())
      keys = found->second;
  std::set<std::string> texts;
  const auto columnList = [&](size_t List) {
    std::vector<std::string> columns;
    for (const auto& [first, last] : Arguments(Tokens, List))
      columns.push_back(UpperText(TextOf(Sql, Tokens, first, first)));
    return columns;
  };
  for (const auto& [first, last] : Arguments(Tokens, open + 1)) {
    const bool constraint = IsWord(Tokens, first, "CONSTRAINT") || IsWord(Tokens, first, "PRIMARY") ||
                            IsWord(Tokens, first, "UNIQUE");
    if (constraint) {
      for (size_t list = first; list < last; ++list)
        if (IsSymbol(Tokens, list, "(")) {
          keys.push_back(columnList(list));
          break;
        }
      continue;
    }
    const std::string column = UpperText(TextOf(Sql, Tokens, first, first));
    if (IsWord(Tokens, first + 1, "TEXT")) texts.insert(column);
    for (size_t word = first + 2; word < last; ++word)
      if (IsWord(Tokens, word, "UNIQUE") || IsWord(Tokens, word, "PRIMARY")) keys.push_back({column});
  }
  for (const std::vector<std::string>& key : keys) {
    const auto count = static_cast<int32_t>(std::count_if(
        key.begin(), key.end(), [&](const std::string& Column) { return texts.count(Column) > 0; }));
    for (const std::string& column : key)
      if (texts.count(column) > 0) {
        const int32_t length = 480 / count;
        const auto [at, added] = lengths.emplace(column, length);
        if (!added) at->second = std::min(at->second, length);
      }
  }
  return lengths;
}

std::vector<TSltEdit> TypePass(const std::string& Sql, const TSltTokens& Tokens, bool Text,
                               const TRuleContext& Context) {
  std::vector<TSltEdit> edits;
  const bool table = IsTableDefinition(Tokens);
  const std::map<std::string, int32_t> lengths =
      Text && table ? TextLengths(Sql, Tokens, Context) : std::map<std::string, int32_t>{};
  for (size_t index = 0; index < Tokens.size(); ++index) {
    const TSltToken& token = Tokens[index];
    if (token.Kind != tkWord || !IsTypePosition(Tokens, index, table)) continue;
    if (Text && token.Upper == "TEXT") {
      int32_t length = 1024;
      // In a table definition the column's name stands before its type.
      const auto found =
          table ? lengths.find(UpperText(TextOf(Sql, Tokens, index - 1, index - 1))) : lengths.end();
      if (found != lengths.end()) length = found->second;
      edits.push_back({token.Start, token.End, "VARCHAR(" + std::to_string(length) + ")"});
    }
    if (!Text &&
        (token.Upper == "REAL" || (token.Upper == "DOUBLE" && !IsWord(Tokens, index + 1, "PRECISION"))))
      edits.push_back({token.Start, token.End, "FLOAT"});
  }
  return edits;
}

std::vector<TSltEdit> FloatTypePass(const std::string& Sql, const TSltTokens& Tokens,
                                    const TRuleContext& Context) {
  return TypePass(Sql, Tokens, false, Context);
}

std::vector<TSltEdit> TextTypePass(const std::string& Sql, const TSltTokens& Tokens,
                                   const TRuleContext& Context) {
  return TypePass(Sql, Tokens, true, Context);
}

std::vector<TSltEdit> LimitPass(const std::string& Sql, const TSltTokens& Tokens, const TRuleContext&) {
  std::vector<TSltEdit> edits;
  for (size_t index = 0; index < Tokens.size(); ++index) {
    if (!IsWord(Tokens, index, "LIMIT")) continue;
    size_t next = index + 1;
    int64_t first = 0;
    int64_t second = 0;
    int64_t count = 0;
    int64_t offset = 0;
    if (!ReadInteger(Tokens, Sql, next, first)) continue;
    count = first;
    if (IsWord(Tokens, next, "OFFSET") || IsSymbol(Tokens, next, ",")) {
      const bool offsetWord = Tokens[next].Kind == tkWord;
      ++next;
      if (!ReadInteger(Tokens, Sql, next, second)) continue;
      count = offsetWord ? first : second;
      offset = offsetWord ? second : first;
    }
    // A negative offset counts as none, a negative count as no limit.
    offset = std::max<int64_t>(offset, 0);
    int64_t from = 0;
    int64_t to = 0;
    if (__builtin_add_overflow(offset, 1, &from) ||
        (count >= 0 && __builtin_add_overflow(offset, count, &to)))
      continue;
    std::string range = "RANGE " + std::to_string(from);
    if (count >= 0) range += " TO " + std::to_string(to);
    edits.push_back({Tokens[index].Start, Tokens[next - 1].End, range});
    index = next - 1;
  }
  return edits;
}

std::vector<TSltEdit> IsNullPass(const std::string&, const TSltTokens& Tokens, const TRuleContext&) {
  std::vector<TSltEdit> edits;
  if (IsTableDefinition(Tokens)) return edits;  // there NOT NULL is a column constraint
  for (size_t index = 1; index < Tokens.size(); ++index) {
    const TSltToken& token = Tokens[index];
    if (token.Kind != tkWord || !EndsOperand(Tokens[index - 1])) continue;
    if (token.Upper == "NOT" && IsWord(Tokens, index + 1, "NULL"))
      edits.push_back({token.Start, token.End, "IS NOT"});
    if (token.Upper == "NOTNULL") edits.push_back({token.Start, token.End, "IS NOT NULL"});
    if (token.Upper == "ISNULL" && !IsSymbol(Tokens, index + 1, "("))
      edits.push_back({token.Start, token.End, "IS NULL"});
  }
  return edits;
}

std::vector<TSltEdit> OperatorPass(const std::string& Sql, const TSltTokens& Tokens, const TRuleContext&) {
  std::vector<TSltEdit> edits;
  for (const TSltToken& token : Tokens) {
    if (token.Kind != tkSymbol) continue;
    if (token.Upper == "!=") edits.push_back({token.Start, token.End, "<>"});
    if (token.Upper == "==") edits.push_back({token.Start, token.End, "="});
    if (token.Upper == "%") {
      // A word operator needs blanks where the operands touch it.
      const bool before = token.Start > 0 && !std::isspace(static_cast<unsigned char>(Sql[token.Start - 1]));
      const bool after = token.End < Sql.size() && !std::isspace(static_cast<unsigned char>(Sql[token.End]));
      edits.push_back({token.Start, token.End, std::string(before ? " " : "") + "MOD" + (after ? " " : "")});
    }
  }
  return edits;
}

// The token after a FROM source at Index: a name (qualified) or a parenthesised query, with its
// alias.
size_t SourceEnd(const TSltTokens& Tokens, size_t Index) {
  size_t end = Index;
  if (IsSymbol(Tokens, end, "(")) {
    end = MatchingParen(Tokens, end) + 1;
  } else {
    ++end;
    while (IsSymbol(Tokens, end, ".") && end + 1 < Tokens.size()) end += 2;
  }
  if (IsWord(Tokens, end, "AS")) return std::min(end + 2, Tokens.size());
  if (end < Tokens.size() &&
      (Tokens[end].Kind == tkQuoted ||
       (Tokens[end].Kind == tkWord &&
        !IsOneOf(Tokens[end].Upper,
                 {"WHERE", "GROUP", "ORDER", "HAVING", "JOIN", "INNER", "LEFT", "RIGHT", "CROSS", "NATURAL",
                  "FULL", "ON", "UNION", "EXCEPT", "INTERSECT", "LIMIT", "RANGE"}))))
    ++end;
  return std::min(end, Tokens.size());
}

std::vector<TSltEdit> CrossJoinPass(const std::string& Sql, const TSltTokens& Tokens, const TRuleContext&) {
  std::vector<TSltEdit> edits;
  for (size_t index = 0; index + 2 < Tokens.size(); ++index) {
    if (!IsWord(Tokens, index, "CROSS") || !IsWord(Tokens, index + 1, "JOIN")) continue;
    const size_t end = SourceEnd(Tokens, index + 2);
    const size_t stop = Tokens[end - 1].End;
    edits.push_back(
        {Tokens[index].Start, stop,
         "INNER JOIN" + Sql.substr(Tokens[index + 1].End, stop - Tokens[index + 1].End) + " ON TRUE"});
    index = end - 1;
  }
  return edits;
}

bool IsSign(const TSltTokens& Tokens, size_t Index) {
  return (IsSymbol(Tokens, Index, "-") || IsSymbol(Tokens, Index, "+")) &&
         (Index == 0 || !EndsOperand(Tokens[Index - 1]));
}

// One level per pass: "- - - x" becomes "- (- - x)" and then "- (- (- x))".
std::vector<TSltEdit> UnaryPass(const std::string& Sql, const TSltTokens& Tokens, const TRuleContext&) {
  std::vector<TSltEdit> edits;
  for (size_t index = 0; index + 1 < Tokens.size(); ++index) {
    if (!IsSign(Tokens, index) || !IsSign(Tokens, index + 1)) continue;
    const size_t end = OperandEnd(Tokens, index + 1);
    const size_t start = Tokens[index + 1].Start;
    const size_t stop = Tokens[end - 1].End;
    edits.push_back({start, stop, "(" + Sql.substr(start, stop - start) + ")"});
    index = end - 1;
  }
  return edits;
}

std::vector<TSltEdit> FunctionPass(const std::string& Sql, const TSltTokens& Tokens, const TRuleContext&) {
  std::vector<TSltEdit> edits;
  const auto text = [&](std::pair<size_t, size_t> Span) {
    return Sql.substr(Tokens[Span.first].Start, Tokens[Span.second - 1].End - Tokens[Span.first].Start);
  };
  for (size_t index = 0; index + 1 < Tokens.size(); ++index) {
    const TSltToken& token = Tokens[index];
    if (token.Kind != tkWord || !IsSymbol(Tokens, index + 1, "(")) continue;
    if (index > 0 && IsSymbol(Tokens, index - 1, ".")) continue;
    const std::vector<std::pair<size_t, size_t>> arguments = Arguments(Tokens, index + 1);
    if (token.Upper == "IFNULL" && arguments.size() == 2)
      edits.push_back({token.Start, token.End, "COALESCE"});
    if (token.Upper == "TRIM" && arguments.size() == 1 && !IsWord(Tokens, index + 2, "LEADING") &&
        !IsWord(Tokens, index + 2, "TRAILING") && !IsWord(Tokens, index + 2, "BOTH"))
      edits.push_back({token.Start, token.End, "ALLTRIM"});
    if (token.Upper == "INSTR" && arguments.size() == 2) {
      const size_t close = MatchingParen(Tokens, index + 1);
      edits.push_back(
          {token.Start, Tokens[close].End, "POS(" + text(arguments[1]) + " IN " + text(arguments[0]) + ")"});
      index = close;
    }
  }
  return edits;
}

// COUNT(ALL x) and the other aggregates' ALL, MIN(DISTINCT x), MAX(DISTINCT x): the word goes
// with the blanks after it. ALL is every aggregate's default, and a minimum or maximum is the
// same over distinct values.
std::vector<TSltEdit> AggregatePass(const std::string&, const TSltTokens& Tokens, const TRuleContext&) {
  std::vector<TSltEdit> edits;
  for (size_t index = 0; index + 3 < Tokens.size(); ++index) {
    const TSltToken& token = Tokens[index];
    if (token.Kind != tkWord || !IsSymbol(Tokens, index + 1, "(") ||
        (index > 0 && IsSymbol(Tokens, index - 1, ".")))
      continue;
    const bool minMax = IsOneOf(token.Upper, {"MIN", "MAX"});
    if (!minMax && !IsOneOf(token.Upper, {"COUNT", "SUM", "AVG", "TOTAL", "STDDEV", "LIST", "RUNSUM"}))
      continue;
    if (IsWord(Tokens, index + 2, "ALL") || (minMax && IsWord(Tokens, index + 2, "DISTINCT")))
      edits.push_back({Tokens[index + 2].Start, Tokens[index + 3].Start, ""});
  }
  return edits;
}

// "(" after FROM or a comma holding a join of inner and cross joins only: the parentheses go.
// A parenthesised query there is a derived table and stays.
std::vector<TSltEdit> JoinParenthesesPass(const std::string& Sql, const TSltTokens& Tokens,
                                          const TRuleContext&) {
  std::vector<TSltEdit> edits;
  for (size_t index = 1; index + 1 < Tokens.size(); ++index) {
    if (!IsSymbol(Tokens, index, "(") ||
        !(IsWord(Tokens, index - 1, "FROM") || IsSymbol(Tokens, index - 1, ",")))
      continue;
    if (Tokens[index + 1].Kind != tkWord && Tokens[index + 1].Kind != tkQuoted) continue;
    if (IsWord(Tokens, index + 1, "SELECT")) continue;
    const size_t close = MatchingParen(Tokens, index);
    if (close >= Tokens.size()) continue;
    bool join = false;
    bool outer = false;
    int32_t depth = 0;
    for (size_t inner = index + 1; inner < close; ++inner) {
      if (IsSymbol(Tokens, inner, "(")) ++depth;
      if (IsSymbol(Tokens, inner, ")")) --depth;
      if (depth != 0) continue;
      join = join || IsWord(Tokens, inner, "JOIN");
      outer = outer || IsWord(Tokens, inner, "LEFT") || IsWord(Tokens, inner, "RIGHT") ||
              IsWord(Tokens, inner, "FULL") || IsWord(Tokens, inner, "NATURAL");
    }
    if (!join || outer) continue;
    edits.push_back({Tokens[index].Start, Tokens[close].End, TextOf(Sql, Tokens, index + 1, close - 1)});
    index = close;
  }
  return edits;
}

struct TRule {
  const char* Name;
  TRulePass Pass;
};

// In this order; is-null comes last because the rules before it may write the ")" or the name
// its postfix test follows, so that adapting a text twice changes nothing the second time.
constexpr TRule Rules[] = {
    {"float-type", FloatTypePass}, {"text-type", TextTypePass},
    {"limit", LimitPass},          {"operator", OperatorPass},
    {"function", FunctionPass},    {"aggregate", AggregatePass},
    {"unary", UnaryPass},          {"join-parentheses", JoinParenthesesPass},
    {"cross-join", CrossJoinPass}, {"is-null", IsNullPass},
};

std::string NotInGrammar(const std::string& What) {
  return What + " is not in the engine's grammar";
}

// The token after INTO of REPLACE INTO or INSERT OR REPLACE INTO; 0 for other statements.
size_t ReplaceTarget(const TSltTokens& Tokens) {
  if (IsWord(Tokens, 0, "REPLACE") && IsWord(Tokens, 1, "INTO")) return 2;
  if (IsWord(Tokens, 0, "INSERT") && IsWord(Tokens, 1, "OR") && IsWord(Tokens, 2, "REPLACE") &&
      IsWord(Tokens, 3, "INTO"))
    return 4;
  return 0;
}

// The token of the name in DROP TABLE or VIEW IF EXISTS name [;]; 0 for other statements.
size_t DropIfExistsTarget(const TSltTokens& Tokens) {
  const size_t length = Tokens.size() - (IsSymbol(Tokens, Tokens.size() - 1, ";") ? 1 : 0);
  if (length != 5 || !IsWord(Tokens, 0, "DROP") ||
      !(IsWord(Tokens, 1, "TABLE") || IsWord(Tokens, 1, "VIEW")) || !IsWord(Tokens, 2, "IF") ||
      !IsWord(Tokens, 3, "EXISTS") || (Tokens[4].Kind != tkWord && Tokens[4].Kind != tkQuoted))
    return 0;
  return 4;
}

// The deepest parenthesis nesting of Tokens.
int32_t ParenthesisDepth(const TSltTokens& Tokens) {
  int32_t depth = 0, deepest = 0;
  for (const TSltToken& token : Tokens) {
    if (token.Kind != tkSymbol) continue;
    if (token.Upper == "(") deepest = std::max(deepest, ++depth);
    if (token.Upper == ")") --depth;
  }
  return deepest;
}

// Why the statement is not run; empty when it is.
std::string SkipReason(const TSltTokens& Tokens) {
  if (const size_t target = ReplaceTarget(Tokens); target > 0) {
    for (size_t index = target; index < Tokens.size(); ++index)
      if (IsWord(Tokens, index, "VALUES")) return {};
    return NotInGrammar("REPLACE INTO ... SELECT");
  }
  if (IsWord(Tokens, 0, "REPLACE")) return NotInGrammar("REPLACE INTO");
  if (IsWord(Tokens, 0, "INSERT") && IsWord(Tokens, 1, "OR")) return NotInGrammar("INSERT OR ...");
  for (const char* word : {"REINDEX", "PRAGMA", "VACUUM", "ANALYZE"})
    if (IsWord(Tokens, 0, word)) return NotInGrammar(word);
  if (IsWord(Tokens, 0, "DROP") && IsWord(Tokens, 1, "TRIGGER")) return "a trigger of another dialect";
  if (IsWord(Tokens, 0, "DROP") && IsWord(Tokens, 2, "IF") && IsWord(Tokens, 3, "EXISTS") &&
      DropIfExistsTarget(Tokens) == 0)
    return NotInGrammar("DROP ... IF EXISTS");
  if (IsWord(Tokens, 0, "CREATE")) {
    for (size_t index = 1; index + 2 < Tokens.size() && index < 6; ++index)
      if (IsWord(Tokens, index, "IF") && IsWord(Tokens, index + 1, "NOT") &&
          IsWord(Tokens, index + 2, "EXISTS"))
        return NotInGrammar("CREATE ... IF NOT EXISTS");
    if (IsWord(Tokens, 1, "TRIGGER") || IsWord(Tokens, 2, "TRIGGER")) return "a trigger of another dialect";
  }
  return {};
}

// Applies Edits (in text order, not overlapping) to Result's text and logs each under Rule.
void Apply(TSltAdaptation& Result, const char* Rule, const std::vector<TSltEdit>& Edits) {
  std::string text;
  size_t copied = 0;
  for (const TSltEdit& edit : Edits) {
    text.append(Result.Sql, copied, edit.Start - copied);
    text += edit.Text;
    copied = edit.End;
    Result.Rewrites.push_back({Rule, Result.Sql.substr(edit.Start, edit.End - edit.Start), edit.Text});
  }
  text.append(Result.Sql, copied);
  Result.Sql = std::move(text);
}

// The whole statement replaced by Text (a statement ending in ";" keeps it).
void ApplyWhole(TSltAdaptation& Result, const char* Rule, const TSltTokens& Tokens, const std::string& Text) {
  const size_t last =
      IsSymbol(Tokens, Tokens.size() - 1, ";") && Tokens.size() > 1 ? Tokens.size() - 2 : Tokens.size() - 1;
  Apply(Result, Rule, {{Tokens.front().Start, Tokens[last].End, Text}});
}

// The statements a REPLACE whose INTO is followed by Tokens[Target] runs as: per row of its
// VALUES, a DELETE of the rows that hold the row's values in a unique key of the table (a key
// with a NULL among them matches none), then the INSERT of the row. Empty when the statement
// is not in that shape.
std::vector<std::string> ReplaceStatements(const std::string& Sql, const TSltTokens& Tokens, size_t Target,
                                           const TSltSchema& Schema) {
  if (Target >= Tokens.size()) return {};
  const std::string table = TextOf(Sql, Tokens, Target, Target);
  size_t index = Target + 1;
  std::vector<std::string> columns;
  std::string columnText;
  if (IsSymbol(Tokens, index, "(")) {
    const size_t close = MatchingParen(Tokens, index);
    if (close >= Tokens.size()) return {};
    for (const auto& [first, last] : Arguments(Tokens, index))
      columns.push_back(UpperText(TextOf(Sql, Tokens, first, first)));
    columnText = " " + TextOf(Sql, Tokens, index, close);
    index = close + 1;
  }
  if (!IsWord(Tokens, index, "VALUES")) return {};
  const TSltTable* known = Schema.FindTable(table);
  if (columns.empty() && known != nullptr)
    for (const TSltColumn& column : known->Columns) columns.push_back(column.Name);
  std::vector<std::string> statements;
  for (++index; IsSymbol(Tokens, index, "(");) {
    const size_t close = MatchingParen(Tokens, index);
    if (close >= Tokens.size()) return {};
    const std::vector<std::pair<size_t, size_t>> values = Arguments(Tokens, index);
    std::string condition;
    static const std::map<std::string, std::vector<std::string>> NoKeys;
    for (const auto& [name, key] : known != nullptr ? known->Keys : NoKeys) {
      std::string match;
      for (const std::string& keyColumn : key) {
        const auto at = std::find(columns.begin(), columns.end(), keyColumn);
        const size_t position = static_cast<size_t>(at - columns.begin());
        if (at == columns.end() || position >= values.size() ||
            IsWord(Tokens, values[position].first, "NULL")) {
          match.clear();
          break;
        }
        match += (match.empty() ? "" : " AND ") + keyColumn + " = " +
                 TextOf(Sql, Tokens, values[position].first, values[position].second - 1);
      }
      if (!match.empty()) condition += (condition.empty() ? "(" : " OR (") + match + ")";
    }
    if (!condition.empty()) statements.push_back("DELETE FROM " + table + " WHERE " + condition);
    statements.push_back("INSERT INTO " + table + columnText + " VALUES " +
                         TextOf(Sql, Tokens, index, close));
    index = close + 1;
    if (IsSymbol(Tokens, index, ",")) ++index;
  }
  const bool rest = index < Tokens.size() && !(IsSymbol(Tokens, index, ";") && index + 1 == Tokens.size());
  return rest ? std::vector<std::string>{} : statements;
}

}  // namespace

void TSltDialect::Survey(const std::vector<std::string>& Statements) {
  FIndexedColumns.clear();
  for (const std::string& sql : Statements) {
    const TSltTokens tokens = Tokenize(sql);
    const size_t name = IsWord(tokens, 1, "UNIQUE") ? 3 : 2;
    if (!IsWord(tokens, 0, "CREATE") || !IsWord(tokens, name - 1, "INDEX") ||
        !IsWord(tokens, name + 1, "ON") || !IsSymbol(tokens, name + 3, "("))
      continue;
    std::vector<std::string> columns;
    for (const auto& [first, last] : Arguments(tokens, name + 3))
      columns.push_back(UpperText(TextOf(sql, tokens, first, first)));
    FIndexedColumns[UpperText(TextOf(sql, tokens, name + 2, name + 2))].push_back(columns);
  }
}

TSltAdaptation TSltDialect::Adapt(const std::string& Sql) {
  FBefore = FMade;
  TSltAdaptation result;
  result.Sql = Sql;
  const TSltTokens written = Tokenize(Sql);
  const std::string tooDeep =
      "nested deeper than the runner's rules read (" + std::to_string(MaxSltNesting) + " levels)";
  // Past the depth the rules read, their passes would only spend time on the text.
  if (ParenthesisDepth(written) > MaxSltNesting) {
    result.Problem = tooDeep;
    return result;
  }
  result.SkipReason = SkipReason(written);
  if (!result.SkipReason.empty()) return result;
  if (const size_t target = DropIfExistsTarget(written); target > 0) {
    // The file's tables and views are all the runner's to know: each file has a database of its own.
    const TSltTable* known = FMade.Schema.FindTable(TextOf(Sql, written, target, target));
    if (known == nullptr || known->IsView != IsWord(written, 1, "VIEW")) {
      result.Nothing = true;
      result.Rewrites.push_back(
          {"drop-if-exists", Sql,
           IsWord(written, 1, "VIEW") ? "nothing: no such view" : "nothing: no such table"});
      return result;
    }
    ApplyWhole(result, "drop-if-exists", written,
               TextOf(Sql, written, 0, 1) + " " + TextOf(Sql, written, target, target));
  }
  const TRuleContext context{&FIndexedColumns};
  for (const TRule& rule : Rules) {
    // A rule runs until it changes nothing (nested signs take one pass per level); the bound
    // only guards against a rule that would keep rewriting its own output.
    for (int32_t pass = 0; pass < 64; ++pass) {
      const std::vector<TSltEdit> edits = rule.Pass(result.Sql, Tokenize(result.Sql), context);
      if (edits.empty()) break;
      Apply(result, rule.Name, edits);
    }
  }
  TSltTokens tokens = Tokenize(result.Sql);
  const auto text = [&](size_t Index) { return TextOf(result.Sql, tokens, Index, Index); };
  const bool terminated = !tokens.empty() && IsSymbol(tokens, tokens.size() - 1, ";");
  const size_t length = tokens.size() - (terminated ? 1 : 0);
  if (IsWord(tokens, 0, "CREATE") && IsWord(tokens, 1, "INDEX") && IsWord(tokens, 3, "ON") && length > 4)
    FMade.IndexTables[UpperText(text(2))] = text(4);
  if (IsWord(tokens, 0, "CREATE") && IsWord(tokens, 1, "UNIQUE") && IsWord(tokens, 2, "INDEX") &&
      IsWord(tokens, 4, "ON") && IsSymbol(tokens, 6, "(")) {
    // The engine makes a unique index as a constraint; its columns' directions order the
    // index only, never what it lets in.
    std::string columns;
    for (const auto& [first, last] : Arguments(tokens, 6))
      columns += (columns.empty() ? "" : ", ") + text(first);
    FMade.IndexTables[UpperText(text(3))] = text(5);
    FMade.UniqueIndexes.insert(UpperText(text(3)));
    ApplyWhole(result, "unique-index", tokens,
               "ALTER TABLE " + text(5) + " ADD CONSTRAINT " + text(3) + " UNIQUE (" + columns + ")");
  }
  // An index is dropped from the table it was made on, which the test files leave out.
  if (IsWord(tokens, 0, "DROP") && IsWord(tokens, 1, "INDEX") && length == 3) {
    const auto found = FMade.IndexTables.find(UpperText(text(2)));
    if (found != FMade.IndexTables.end() && FMade.UniqueIndexes.count(found->first) > 0)
      ApplyWhole(result, "unique-index", tokens,
                 "ALTER TABLE " + found->second + " DROP CONSTRAINT " + text(2));
    else if (found != FMade.IndexTables.end())
      Apply(result, "drop-index", {{tokens[2].End, tokens[2].End, " FROM " + found->second}});
  }
  if (const size_t target = ReplaceTarget(tokens); target > 0) {
    const std::vector<std::string> statements = ReplaceStatements(result.Sql, tokens, target, FMade.Schema);
    if (!statements.empty()) {
      std::string joined;
      for (const std::string& statement : statements) joined += (joined.empty() ? "" : ";\n") + statement;
      ApplyWhole(result, "replace", tokens, joined);
      result.Statements = statements;
    }
  }
  tokens = Tokenize(result.Sql);
  if (result.Statements.empty()) {
    bool deep = false;
    const std::vector<TSltEdit> edits = NullTypeEdits(result.Sql, tokens, FMade.Schema, deep);
    if (deep) {
      result.Problem = tooDeep;
      return result;
    }
    if (!edits.empty()) {
      Apply(result, "null-type", edits);
      tokens = Tokenize(result.Sql);
    }
    FMade.Schema.Learn(result.Sql, tokens);
  }
  return result;
}

void TSltDialect::Refused() {
  FMade = FBefore;
}

TSltAdaptation AdaptSql(const std::string& Sql) {
  TSltDialect dialect;
  return dialect.Adapt(Sql);
}

}  // namespace kdb::slt
