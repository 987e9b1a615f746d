// The tokenizer: a word starts with a letter, "_" or a byte above 0x7F; a number with a digit
// or a point before a digit (exponent signs included); '...' is a text and "...", `...` and
// [...] a quoted name, a doubled quote staying inside; "--" and "/* */" comments and blanks
// separate tokens. Every other byte is a symbol, and != == <> <= >= || are one symbol each.
#include "tools/slt/sltsql.h"

#include <algorithm>
#include <cctype>

namespace kdb::slt {

namespace {

bool IsWordStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsWordPart(char c) {
  return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
}

}  // namespace

// Every pass takes at least one byte, so the loop ends on unclosed or odd input too. Tokens hold
// offsets into Sql rather than copies, so they are good only with the very text they were cut
// from.
TSltTokens Tokenize(const std::string& Sql) {
  TSltTokens tokens;
  size_t index = 0;
  const size_t size = Sql.size();
  // Called with index on the opening quote; leaves it just past the closing one, or at size when
  // the text ends first, so an unclosed quote becomes one token running to the end.
  const auto quoted = [&](char Close) {
    ++index;
    while (index < size) {
      if (Sql[index] == Close) {
        // A doubled quote is stepped over as a pair, so 'it''s' stays one token. Brackets have no
        // such escape: the first ] closes the name.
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
    TSltToken token{tkSymbol, start, start, {}};
    if (IsWordStart(c)) {
      while (index < size && IsWordPart(Sql[index])) ++index;
      token.Kind = tkWord;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && index + 1 < size && std::isdigit(static_cast<unsigned char>(Sql[index + 1])))) {
      // A sign belongs to the number only straight after e or E: 1e+5 is one token, 1+5 is three.
      // The first byte is a digit or a point, so index - 1 is read only once a byte has been
      // taken.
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
      // compare cuts its range at the end of Sql, so a lone < as the last byte matches no pair and
      // stays a one-byte symbol.
      for (std::string_view pair : pairs)
        if (Sql.compare(start, 2, pair) == 0) index = start + 2;
    }
    token.End = index;
    // Upper stays empty for numbers, texts and quoted names; their spelling has to be read from
    // Sql.
    if (token.Kind == tkWord || token.Kind == tkSymbol)
      token.Upper = UpperText(Sql.substr(start, index - start));
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// An Index past the end gives false, so rules can look ahead without a bounds test. Word must be
// upper-case to match.
bool IsWord(const TSltTokens& Tokens, size_t Index, std::string_view Word) {
  return Index < Tokens.size() && Tokens[Index].Kind == tkWord && Tokens[Index].Upper == Word;
}

bool IsSymbol(const TSltTokens& Tokens, size_t Index, std::string_view Symbol) {
  return Index < Tokens.size() && Tokens[Index].Kind == tkSymbol && Tokens[Index].Upper == Symbol;
}

bool IsOneOf(const std::string& Word, std::initializer_list<std::string_view> Words) {
  return std::find(Words.begin(), Words.end(), Word) != Words.end();
}

// Last is inclusive, while the spans from Arguments end one past their last token; both indexes
// must exist.
std::string TextOf(const std::string& Sql, const TSltTokens& Tokens, size_t First, size_t Last) {
  return Sql.substr(Tokens[First].Start, Tokens[Last].End - Tokens[First].Start);
}

std::string UpperText(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Text;
}

size_t MatchingParen(const TSltTokens& Tokens, size_t Open) {
  int32_t depth = 0;
  for (size_t index = Open; index < Tokens.size(); ++index) {
    if (IsSymbol(Tokens, index, "(")) ++depth;
    if (IsSymbol(Tokens, index, ")") && --depth == 0) return index;
  }
  return Tokens.size();
}

// For f(a, g(b, c)) with Open at token 1 the spans are [2, 3) and [4, 10): the inner comma is met
// at depth 1 and does not split.
std::vector<std::pair<size_t, size_t>> Arguments(const TSltTokens& Tokens, size_t Open) {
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
  // No comma follows the last argument, so it is added here. A comma right before the closing
  // parenthesis gives an empty span, its two ends equal.
  arguments.emplace_back(start, close);
  return arguments;
}

}  // namespace kdb::slt
