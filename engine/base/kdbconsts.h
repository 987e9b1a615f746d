// The engine's constant word lists. The parser binary-searches the keyword lists of
// statements, procedural statements and functions under CompareIgnoreCase and maps a found
// position to its own token code, so their order and positions are part of the contract:
// never insert or reorder entries, and keep each sorted under upper-case folding. The other
// lists are published for callers; the engine does not consult them.
#pragma once

#include <array>

#include "engine/base/kdbtype.h"

namespace kdb {

// First words of SQL statements, searched by the parser.
extern const std::array<KStringView, 32> StatementKeywords;

// First words of procedural statements, searched by the parser.
extern const std::array<KStringView, 28> ControlKeywords;

// Names of the built-in functions, searched by the parser.
extern const std::array<KStringView, 92> FunctionKeywords;

// Names of the character sets; entry CharacterSet + 1.
extern const std::array<KStringView, 3> CharacterSetNames;

// Reserved words.
extern const std::array<KStringView, 292> ReservedWords;

// Names of the statement kinds.
extern const std::array<KStringView, 80> StatementNames;

// Words of data types.
extern const std::array<KStringView, 35> TypeWords;

// Words of literal values.
extern const std::array<KStringView, 3> LiteralWords;

}  // namespace kdb
