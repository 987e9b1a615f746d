// Helpers shared by the sources of the operating-system layer; not for use outside it.
#pragma once

#include <sys/stat.h>

#include "platform/os/osfile.h"

namespace kdb::os {

// The errno the test hook asks for before operation on path; 0 to go ahead.
int InjectedFault(TOSOperation operation, KStringView path);

// Creation and modification times from a statx result.
TOSFileTimes TimesFromStatx(const struct statx& info);

}  // namespace kdb::os
