// The abstract procedure manager: a prepared call of a stored procedure or function, with its
// parameters. The local engine implements it.
#pragma once

#include "engine/base/kdbstmtmgr.h"

namespace kdb {

class TKDBProcedureManager : public TKDBPreparedManager {};

}  // namespace kdb
