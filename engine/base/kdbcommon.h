// The engine's common kit, read as one unit: base objects and helpers, the memory stream and
// its byte format, MD5 and Blowfish, and the containers of engine objects.
#pragma once

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbcommon_crypto.h"
#include "engine/base/kdbcommon_stream.h"
