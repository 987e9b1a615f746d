// The engine's basic types: UTF-16 text, bytes, currency, date-times and sets (from the
// platform run-time), under the names the engine uses.
#pragma once

#include "platform/rtl/codepage.h"
#include "platform/rtl/rtltypes.h"
#include "platform/rtl/sysutils.h"
