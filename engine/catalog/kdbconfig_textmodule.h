// The module sides of text indexing: what a text index asks of a text filter (plain text of a
// document) and of a word generator (the next word of a text). The configuration's filters and
// generators implement them by calling their external module; a failure there is error 202.
#pragma once

#include <cstdint>

#include "engine/base/kdbstring.h"

namespace kdb {

// The module side of a word generator: the next word of a text. Word generators that call an
// external module implement it; a generator that cannot call its module raises error 202.
class TKDBWordGeneratorModule {
 public:
  // The next word of Text from Position (1-based, advanced); empty at the end.
  virtual KString GetNextTextIndexWord(int32_t Collation, const KString& Text, int32_t& Position,
                                       bool SearchWords) = 0;

 protected:
  ~TKDBWordGeneratorModule() = default;
};

// The module side of a text filter: the plain text of a document of FilterType.
class TKDBTextFilterModule {
 public:
  virtual KString FilterText(int32_t Collation, const KString& FilterType, const KString& TextToFilter) = 0;

 protected:
  ~TKDBTextFilterModule() = default;
};

}  // namespace kdb
