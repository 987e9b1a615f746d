// Fuzz target: SQL text through the lexer, the parser and the validator over the validator
// tests' small catalog, then back to text through the builder. The first byte chooses what the
// text is read as (expression, query, statement, script, procedure, function or trigger); the
// rest is UTF-8. A text either compiles or raises an engine error; anything else is a fault.
#include <cstdint>
#include <string_view>

#include "tests/engine/sql/validator_helpers.h"

using namespace kdb;
using namespace kdb::testing_validator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  constexpr TParseKind Kinds[] = {TParseKind::Expression, TParseKind::Query,     TParseKind::Statement,
                                  TParseKind::Script,     TParseKind::Procedure, TParseKind::Function,
                                  TParseKind::Trigger};
  const TParseKind kind = Kinds[Data[0] % std::size(Kinds)];
  const KString text = FromUtf8(std::string_view(reinterpret_cast<const char*>(Data + 1), Size - 1));
  ValidatorFixture fixture;
  fixture.Expr.Kind = kind;
  fixture.Expr.WriteExpression(text);
  try {
    fixture.Expr.Compile();
  } catch (const EKDBException&) {
    return 0;
  }
  // What compiled writes back as text.
  (void)fixture.Expr.Build(nullptr, false, false, false);
  return 0;
}
