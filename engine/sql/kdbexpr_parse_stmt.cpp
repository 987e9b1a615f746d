// Statement and procedural-control parsers: bound into the parser's dispatch tables here.
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

void TKDBExprParser::BindStatementParsers() {}

void TKDBExprParser::BindControlParsers() {}

}  // namespace kdb
