// Sessions of the local engine on real files in a scratch folder: an open engine whose
// configuration lives in the folder, and sessions made on it (freed before the engine).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/local/kdblocal_session.h"
#include "platform/os/osfile.h"
#include "tests/engine/base/lock_helpers.h"
#include "tests/support/kdb_errorcode.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {

// An engine on one configuration folder; the engine is opened by Start.
struct LocalEngine {
  explicit LocalEngine(const KString& Folder) {
    Engine.ReadSettings().WriteConfigPath(Folder);
    Engine.ReadSettings().WriteTempTablesPath(Folder + u"temp/");
    Engine.Open();
  }
  // A new session, created as the session component creates one; owned by the caller and to be
  // freed before the engine.
  std::unique_ptr<TKDBMixedSessionManager> NewSession() {
    return std::make_unique<TKDBMixedSessionManager>(&Engine, false, true);
  }
  TKDBEngineManager Engine;
};

inline void OpenSession(TKDBLocalSessionManager& Session, const KString& Name = u"Main") {
  Session.Open(LocalProcessName(), Name, u"A test session");
}

inline void LoginAsAdministrator(TKDBLocalSessionManager& Session) {
  Session.Login(u"Administrator", KString(DefaultAdministratorPassword));
}

}  // namespace kdb::testing
