// What the version reader and the program's start-up ask of the system about the running
// program: the path of its file, and error texts in the neutral (English) language whatever
// the user's locale says, for texts that are compared or shown the same everywhere.
#pragma once

#include <cstdint>

#include "platform/rtl/rtltypes.h"

namespace kdb::os {

// Full path of the running program's file; empty when the system cannot tell.
KString ProgramFileName();

// The system's text for an errno value in the "C" locale.
KString NeutralErrorMessage(int errorCode);

}  // namespace kdb::os
