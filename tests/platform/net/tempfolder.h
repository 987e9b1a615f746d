// The scratch folder of the tests lives in the shared test-support headers.
#pragma once

#include "tests/support/tempfolder.h"
