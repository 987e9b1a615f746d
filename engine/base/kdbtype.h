// The engine's basic types: UTF-16 text, bytes, currency, date-times and sets (from the
// platform run-time), under the names the engine uses.
#pragma once

#include <vector>

#include "platform/rtl/codepage.h"
#include "platform/rtl/rtltypes.h"
#include "platform/rtl/sysutils.h"

namespace kdb {

// A list of strings handed to engine operations (table, column and name lists).
using TKDBStringsArray = std::vector<KString>;

// Passed where a list of table names is optional; empty means all tables.
inline const TKDBStringsArray EmptyStringsArray{};

}  // namespace kdb
