// The dialect rules over a light tokenizer: words, numbers, quoted texts and names, symbols;
// comments and blanks lie between tokens and are kept as written. Each rule finds its spans in
// the current text and replaces them, so a rule sees what the rules before it wrote.
#include "tools/slt/sltdialect.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string_view>

namespace kdb::slt {

namespace {

enum TTokenKind { tkWord, tkNumber, tkString, tkQuoted, tkSymbol };

struct TToken {
  TTokenKind Kind;
  size_t Start;
  size_t End;
  std::string Upper;  // words and symbols, upper-cased
};

bool IsWordStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsWordPart(char c) {
  return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
}

std::vector<TToken> Tokenize(const std::string& Sql) {
  std::vector<TToken> tokens;
  size_t index = 0;
  const size_t size = Sql.size();
  const auto quoted = [&](char Close) {
    ++index;
    while (index < size) {
      if (Sql[index] == Close) {
        if (Close != ']' && index + 1 < size && Sql[index + 1] == Close) {
          index += 2;
          continue;
        }
        ++index;
        return;
      }
      ++index;
    }
  };
  while (index < size) {
    const char c = Sql[index];
    const size_t start = index;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++index;
      continue;
    }
    if (c == '-' && index + 1 < size && Sql[index + 1] == '-') {
      while (index < size && Sql[index] != '\n') ++index;
      continue;
    }
    if (c == '/' && index + 1 < size && Sql[index + 1] == '*') {
      const size_t close = Sql.find("*/", index + 2);
      index = close == std::string::npos ? size : close + 2;
      continue;
    }
    TToken token{tkSymbol, start, start, {}};
    if (IsWordStart(c)) {
      while (index < size && IsWordPart(Sql[index])) ++index;
      token.Kind = tkWord;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && index + 1 < size && std::isdigit(static_cast<unsigned char>(Sql[index + 1])))) {
      while (index < size &&
             (std::isalnum(static_cast<unsigned char>(Sql[index])) || Sql[index] == '.' ||
              ((Sql[index] == '+' || Sql[index] == '-') && (Sql[index - 1] == 'e' || Sql[index - 1] == 'E'))))
        ++index;
      token.Kind = tkNumber;
    } else if (c == '\'') {
      quoted('\'');
      token.Kind = tkString;
    } else if (c == '"' || c == '`' || c == '[') {
      quoted(c == '[' ? ']' : c);
      token.Kind = tkQuoted;
    } else {
      static constexpr std::string_view pairs[] = {"!=", "==", "<>", "<=", ">=", "||"};
      index += 1;
      for (std::string_view pair : pairs)
        if (Sql.compare(start, 2, pair) == 0) index = start + 2;
    }
    token.End = index;
    if (token.Kind == tkWord || token.Kind == tkSymbol) {
      token.Upper = Sql.substr(start, index - start);
      for (char& u : token.Upper) u = static_cast<char>(std::toupper(static_cast<unsigned char>(u)));
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool IsWord(const std::vector<TToken>& Tokens, size_t Index, std::string_view Word) {
  return Index < Tokens.size() && Tokens[Index].Kind == tkWord && Tokens[Index].Upper == Word;
}

bool IsSymbol(const std::vector<TToken>& Tokens, size_t Index, std::string_view Symbol) {
  return Index < Tokens.size() && Tokens[Index].Kind == tkSymbol && Tokens[Index].Upper == Symbol;
}

bool IsOneOf(const std::string& Word, std::initializer_list<std::string_view> Words) {
  return std::find(Words.begin(), Words.end(), Word) != Words.end();
}

// Whether the token ends an operand, so that a sign after it is a binary operator and a NOT
// NULL after it is a postfix test.
bool EndsOperand(const TToken& Token) {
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

// The index of the ")" closing the "(" at Open; Tokens.size() when it is missing.
size_t MatchingParen(const std::vector<TToken>& Tokens, size_t Open) {
  int32_t depth = 0;
  for (size_t index = Open; index < Tokens.size(); ++index) {
    if (IsSymbol(Tokens, index, "(")) ++depth;
    if (IsSymbol(Tokens, index, ")") && --depth == 0) return index;
  }
  return Tokens.size();
}

// The token after the operand starting at Index: a signed operand, a parenthesised
// expression, a CASE ... END, or a name (qualified, or a call with its arguments) or literal.
size_t OperandEnd(const std::vector<TToken>& Tokens, size_t Index) {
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

// The argument spans [first token, last token + 1) of the call whose "(" is at Open.
std::vector<std::pair<size_t, size_t>> Arguments(const std::vector<TToken>& Tokens, size_t Open) {
  std::vector<std::pair<size_t, size_t>> arguments;
  const size_t close = MatchingParen(Tokens, Open);
  if (close >= Tokens.size() || close == Open + 1) return arguments;
  int32_t depth = 0;
  size_t start = Open + 1;
  for (size_t index = Open + 1; index < close; ++index) {
    if (IsSymbol(Tokens, index, "(")) ++depth;
    if (IsSymbol(Tokens, index, ")")) --depth;
    if (depth == 0 && IsSymbol(Tokens, index, ",")) {
      arguments.emplace_back(start, index);
      start = index + 1;
    }
  }
  arguments.emplace_back(start, close);
  return arguments;
}

bool ReadInteger(const std::vector<TToken>& Tokens, const std::string& Sql, size_t& Index, int64_t& Value) {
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

// One replacement of the text between two token boundaries.
struct TEdit {
  size_t Start;
  size_t End;
  std::string Text;
};

// A rule's pass: the edits it makes on the tokens of Sql.
using TRulePass = std::vector<TEdit> (*)(const std::string& Sql, const std::vector<TToken>& Tokens);

bool IsTableDefinition(const std::vector<TToken>& Tokens) {
  return (IsWord(Tokens, 0, "CREATE") || IsWord(Tokens, 0, "ALTER")) &&
         (IsWord(Tokens, 1, "TABLE") || IsWord(Tokens, 2, "TABLE"));
}

// A column's type: "( name TYPE" or ", name TYPE" in a table definition, or "AS TYPE )" in CAST.
bool IsTypePosition(const std::vector<TToken>& Tokens, size_t Index, bool TableDefinition) {
  if (Index >= 1 && IsWord(Tokens, Index - 1, "AS") && IsSymbol(Tokens, Index + 1, ")")) return true;
  return TableDefinition && Index >= 2 &&
         (Tokens[Index - 1].Kind == tkWord || Tokens[Index - 1].Kind == tkQuoted) &&
         (IsSymbol(Tokens, Index - 2, "(") || IsSymbol(Tokens, Index - 2, ","));
}

std::vector<TEdit> TypePass(const std::vector<TToken>& Tokens, bool Text) {
  std::vector<TEdit> edits;
  const bool table = IsTableDefinition(Tokens);
  for (size_t index = 0; index < Tokens.size(); ++index) {
    const TToken& token = Tokens[index];
    if (token.Kind != tkWord || !IsTypePosition(Tokens, index, table)) continue;
    if (Text && token.Upper == "TEXT") edits.push_back({token.Start, token.End, "VARCHAR(1024)"});
    if (!Text &&
        (token.Upper == "REAL" || (token.Upper == "DOUBLE" && !IsWord(Tokens, index + 1, "PRECISION"))))
      edits.push_back({token.Start, token.End, "FLOAT"});
  }
  return edits;
}

std::vector<TEdit> FloatTypePass(const std::string&, const std::vector<TToken>& Tokens) {
  return TypePass(Tokens, false);
}

std::vector<TEdit> TextTypePass(const std::string&, const std::vector<TToken>& Tokens) {
  return TypePass(Tokens, true);
}

std::vector<TEdit> LimitPass(const std::string& Sql, const std::vector<TToken>& Tokens) {
  std::vector<TEdit> edits;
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

std::vector<TEdit> IsNullPass(const std::string&, const std::vector<TToken>& Tokens) {
  std::vector<TEdit> edits;
  if (IsTableDefinition(Tokens)) return edits;  // there NOT NULL is a column constraint
  for (size_t index = 1; index < Tokens.size(); ++index) {
    const TToken& token = Tokens[index];
    if (token.Kind != tkWord || !EndsOperand(Tokens[index - 1])) continue;
    if (token.Upper == "NOT" && IsWord(Tokens, index + 1, "NULL"))
      edits.push_back({token.Start, token.End, "IS NOT"});
    if (token.Upper == "NOTNULL") edits.push_back({token.Start, token.End, "IS NOT NULL"});
    if (token.Upper == "ISNULL" && !IsSymbol(Tokens, index + 1, "("))
      edits.push_back({token.Start, token.End, "IS NULL"});
  }
  return edits;
}

std::vector<TEdit> OperatorPass(const std::string& Sql, const std::vector<TToken>& Tokens) {
  std::vector<TEdit> edits;
  for (const TToken& token : Tokens) {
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
size_t SourceEnd(const std::vector<TToken>& Tokens, size_t Index) {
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

std::vector<TEdit> CrossJoinPass(const std::string& Sql, const std::vector<TToken>& Tokens) {
  std::vector<TEdit> edits;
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

bool IsSign(const std::vector<TToken>& Tokens, size_t Index) {
  return (IsSymbol(Tokens, Index, "-") || IsSymbol(Tokens, Index, "+")) &&
         (Index == 0 || !EndsOperand(Tokens[Index - 1]));
}

// One level per pass: "- - - x" becomes "- (- - x)" and then "- (- (- x))".
std::vector<TEdit> UnaryPass(const std::string& Sql, const std::vector<TToken>& Tokens) {
  std::vector<TEdit> edits;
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

std::vector<TEdit> FunctionPass(const std::string& Sql, const std::vector<TToken>& Tokens) {
  std::vector<TEdit> edits;
  const auto text = [&](std::pair<size_t, size_t> Span) {
    return Sql.substr(Tokens[Span.first].Start, Tokens[Span.second - 1].End - Tokens[Span.first].Start);
  };
  for (size_t index = 0; index + 1 < Tokens.size(); ++index) {
    const TToken& token = Tokens[index];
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

struct TRule {
  const char* Name;
  TRulePass Pass;
};

// In this order; is-null comes last because the rules before it may write the ")" or the name
// its postfix test follows, so that adapting a text twice changes nothing the second time.
constexpr TRule Rules[] = {
    {"float-type", FloatTypePass}, {"text-type", TextTypePass}, {"limit", LimitPass},
    {"operator", OperatorPass},    {"function", FunctionPass},  {"unary", UnaryPass},
    {"cross-join", CrossJoinPass}, {"is-null", IsNullPass},
};

// Why the statement is not run; empty when it is.
std::string SkipReason(const std::vector<TToken>& Tokens) {
  const auto notInGrammar = [](const std::string& What) { return What + " is not in the engine's grammar"; };
  if (IsWord(Tokens, 0, "REPLACE")) return notInGrammar("REPLACE INTO");
  if (IsWord(Tokens, 0, "INSERT") && IsWord(Tokens, 1, "OR")) return notInGrammar("INSERT OR ...");
  for (const char* word : {"REINDEX", "PRAGMA", "VACUUM", "ANALYZE"})
    if (IsWord(Tokens, 0, word)) return notInGrammar(word);
  if (IsWord(Tokens, 0, "DROP") && IsWord(Tokens, 1, "TRIGGER")) return "a trigger of another dialect";
  if (IsWord(Tokens, 0, "DROP") && IsWord(Tokens, 2, "IF") && IsWord(Tokens, 3, "EXISTS"))
    return notInGrammar("DROP ... IF EXISTS");
  if (IsWord(Tokens, 0, "CREATE")) {
    for (size_t index = 1; index + 2 < Tokens.size() && index < 6; ++index)
      if (IsWord(Tokens, index, "IF") && IsWord(Tokens, index + 1, "NOT") &&
          IsWord(Tokens, index + 2, "EXISTS"))
        return notInGrammar("CREATE ... IF NOT EXISTS");
    if (IsWord(Tokens, 1, "UNIQUE")) return notInGrammar("CREATE UNIQUE INDEX");
    if (IsWord(Tokens, 1, "TRIGGER") || IsWord(Tokens, 2, "TRIGGER")) return "a trigger of another dialect";
  }
  return {};
}

// Applies Edits (in text order, not overlapping) to Result's text and logs each under Rule.
void Apply(TSltAdaptation& Result, const char* Rule, const std::vector<TEdit>& Edits) {
  std::string text;
  size_t copied = 0;
  for (const TEdit& edit : Edits) {
    text.append(Result.Sql, copied, edit.Start - copied);
    text += edit.Text;
    copied = edit.End;
    Result.Rewrites.push_back({Rule, Result.Sql.substr(edit.Start, edit.End - edit.Start), edit.Text});
  }
  text.append(Result.Sql, copied);
  Result.Sql = std::move(text);
}

std::string Upper(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Text;
}

}  // namespace

TSltAdaptation TSltDialect::Adapt(const std::string& Sql) {
  TSltAdaptation result;
  result.Sql = Sql;
  result.SkipReason = SkipReason(Tokenize(Sql));
  if (!result.SkipReason.empty()) return result;
  for (const TRule& rule : Rules) {
    // A rule runs until it changes nothing (nested signs take one pass per level); the bound
    // only guards against a rule that would keep rewriting its own output.
    for (int32_t pass = 0; pass < 64; ++pass) {
      const std::vector<TEdit> edits = rule.Pass(result.Sql, Tokenize(result.Sql));
      if (edits.empty()) break;
      Apply(result, rule.Name, edits);
    }
  }
  // An index is dropped from the table it was made on, which the test files leave out.
  const std::vector<TToken> tokens = Tokenize(result.Sql);
  const auto text = [&](size_t Index) {
    return result.Sql.substr(tokens[Index].Start, tokens[Index].End - tokens[Index].Start);
  };
  if (IsWord(tokens, 0, "CREATE") && IsWord(tokens, 1, "INDEX") && IsWord(tokens, 3, "ON") &&
      tokens.size() > 4)
    FIndexTables[Upper(text(2))] = text(4);
  if (IsWord(tokens, 0, "DROP") && IsWord(tokens, 1, "INDEX") && tokens.size() == 3) {
    const auto found = FIndexTables.find(Upper(text(2)));
    if (found != FIndexTables.end())
      Apply(result, "drop-index", {{tokens[2].End, tokens[2].End, " FROM " + found->second}});
  }
  return result;
}

TSltAdaptation AdaptSql(const std::string& Sql) {
  TSltDialect dialect;
  return dialect.Adapt(Sql);
}

}  // namespace kdb::slt
