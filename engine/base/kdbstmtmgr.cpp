// The parameter list of prepared work, made by the subclass on first use.
#include "engine/base/kdbstmtmgr.h"

namespace kdb {

TKDBParamValues* TKDBPreparedManager::ReadParamValues() {
  if (!FParamValues) FParamValues = CreateParamValues();
  return FParamValues.get();
}

}  // namespace kdb
