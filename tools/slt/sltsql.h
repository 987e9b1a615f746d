// The light SQL tokenizer the dialect rules work on: words, numbers, quoted texts and names,
// and symbols; comments and blanks lie between tokens and are kept as written. With it the
// helpers the rules share: token tests, parenthesis partners, a call's arguments, and the
// edits a rule makes to a statement's text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kdb::slt {

enum TSltTokenKind : int32_t { tkWord, tkNumber, tkString, tkQuoted, tkSymbol };

struct TSltToken {
  TSltTokenKind Kind;
  size_t Start;  // the token's bytes in the text: [Start, End)
  size_t End;
  std::string Upper;  // words and symbols, upper-cased
};

using TSltTokens = std::vector<TSltToken>;

TSltTokens Tokenize(const std::string& Sql);

bool IsWord(const TSltTokens& Tokens, size_t Index, std::string_view Word);
bool IsSymbol(const TSltTokens& Tokens, size_t Index, std::string_view Symbol);
bool IsOneOf(const std::string& Word, std::initializer_list<std::string_view> Words);
// The text of the tokens [First, Last] as written, comments between them included.
std::string TextOf(const std::string& Sql, const TSltTokens& Tokens, size_t First, size_t Last);
std::string UpperText(std::string Text);

// The index of the ")" closing the "(" at Open; Tokens.size() when it is missing.
size_t MatchingParen(const TSltTokens& Tokens, size_t Open);
// The argument spans [first token, last token + 1) of the list whose "(" is at Open, split at
// its top-level commas; none for "()" or an unclosed list.
std::vector<std::pair<size_t, size_t>> Arguments(const TSltTokens& Tokens, size_t Open);

// One replacement of the text between two token boundaries.
struct TSltEdit {
  size_t Start;
  size_t End;
  std::string Text;
};

}  // namespace kdb::slt
