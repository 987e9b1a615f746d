// The engine's operation codes and their display names: every logged event names the engine
// operation that raised it by one of these codes. Codes from 10000 on belong to user
// functions; codes below that which the table does not list read as "None".
#pragma once

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

// The first code of user functions.
constexpr int32_t UserFunctionCodeBase = 10000;

// "None" for an unlisted code below 10000; "User Function [<code>]" from 10000 on.
KString FunctionCodeToName(int32_t FunctionCode);
void FunctionCodeToName(int32_t FunctionCode, KString& Name);

}  // namespace kdb
