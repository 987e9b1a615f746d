// Anchor for the engine foundation library; the types themselves live in headers.
#include "engine/base/kdbtype.h"
