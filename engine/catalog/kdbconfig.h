// The configuration unit, read as one: configuration objects and their lists, selections and
// differences, lockable objects with the unit's helpers, data types and collations, and the
// configuration root.
#pragma once

#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_list.h"
#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_object.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_types.h"
