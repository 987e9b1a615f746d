// Running a whole script text on a database for the script tests: the value its first
// parameter (an OUT R) holds afterwards, or the refusal of preparing or running it.
#pragma once

#include <string>

#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_script.h"
#include "tests/engine/exec/refusal_helpers.h"

namespace kdb::testing {

// R as text ("NULL" when null), or the refusal as Refusal gives it; the script is freed.
inline std::string RunForResult(TKDBLocalDatabaseManager& Database, const KString& Text) {
  std::string result;
  TKDBScriptManager* manager = nullptr;
  const std::string refusal = Refusal([&] {
    manager = Database.PrepareScript(Text);
    manager->Execute();
    TKDBValue* r = manager->ReadParamValues()->ReadItems(0);
    result = r->ReadNull() ? "NULL" : ToUtf8(r->ReadAsString());
  });
  if (manager != nullptr) Database.FreeScriptManager(manager);
  return refusal == "none" ? result : refusal;
}

}  // namespace kdb::testing
