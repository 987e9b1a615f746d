// Fuzz target: foreign and damaged update files loaded into a database. The first byte chooses
// the load options (bit 0 merge duplicate inserts, bit 1 insert missing updates, bit 2 ignore
// missing updates); the rest is the file without its signature: four bytes of HeaderSize as
// stored, then the header after the signature and the records. The target puts the session's
// signature digest in at offset 4, so inputs reach the table directory and the records. A load
// either applies or fails with an engine error; a failed load leaves both tables empty, as the
// target keeps them between inputs. Anything else is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/base/kdbenginemgr.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_session.h"
#include "tests/fuzz/fuzz_scratch.h"

using namespace kdb;

namespace {

using fuzzing::ScratchFolder;

// One engine, session and database for every input; Teams and Divers (Divers.Team refers to
// Teams) are empty before and after each.
struct TUpdatesTarget {
  TUpdatesTarget() {
    const KString folder = FromUtf8(ScratchFolder());
    std::filesystem::create_directories(ScratchFolder() + "updates");
    Engine.ReadSettings().WriteConfigPath(folder);
    Engine.ReadSettings().WriteTempTablesPath(folder + u"temp/");
    Engine.Open();
    Session = std::make_unique<TKDBMixedSessionManager>(&Engine, false, true, &Execution);
    Session->WriteManagerFactory(&LocalEngineManagers());
    Session->Open(LocalProcessName(), u"Fuzz", u"Update files");
    Session->Login(u"Administrator", KString(DefaultAdministratorPassword));
    AddDatabaseAndStore(folder);
    Database = dynamic_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
    if (Database == nullptr) std::abort();
    Run(u"CREATE TABLE Teams (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    Run(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Team INTEGER REFERENCES Teams (ID), "
        u"Score FLOAT, Born DATE, Note CLOB)");
  }
  ~TUpdatesTarget() {
    TKDBDatabaseManager* database = Database;
    Session->CloseDatabase(database);
    Session.reset();
  }

  void AddDatabaseAndStore(const KString& Folder) {
    TKDBConfig& config = *Session->ReadConfig();
    Session->ReadConfigManager()->BeginUpdate();
    std::unique_ptr<TKDBConfigObject> item = config.ReadDatabases()->GetNewObject(nullptr);
    item->WriteName(u"Meet");
    auto* database = static_cast<TKDBDatabaseContainer*>(item.get());
    database->WritePath(Folder + u"Meet");
    database->GrantDefaultPrivileges();
    config.ReadDatabases()->Add(std::move(item));
    auto store = std::make_unique<TKDBStore>(&config, config.ReadSystemUser());
    store->WriteName(u"Updates");
    store->WriteStoreType(1);
    store->WritePath(u"updates");
    store->WriteLockSlot(config.GetNewStoreLockSlot());
    store->GrantDefaultPrivileges();
    config.ReadStores()->Add(std::move(store));
    Session->ReadConfigManager()->EndUpdate();
  }

  void Run(const KString& Text) {
    TKDBStatementManager* statement = Database->PrepareStatement(Text);
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    } catch (...) {
      Database->FreeStatementManager(statement);
      throw;
    }
    Database->FreeStatementManager(statement);
  }

  int32_t RowCount(const KString& Table) {
    std::unique_ptr<TKDBCursor> cursor(Database->OpenQueryTable(KString(), Table, true));
    return cursor->ReadRowCount();
  }

  TKDBEngineManager Engine;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Session;
  TKDBLocalDatabaseManager* Database = nullptr;  // one use held until the target goes
};

TUpdatesTarget& Target() {
  static TUpdatesTarget target;
  return target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  TUpdatesTarget& target = Target();
  const std::string file = ScratchFolder() + "updates/Input.KDBUpd";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const size_t sizeBytes = std::min<size_t>(Size - 1, 4);
    out.write(reinterpret_cast<const char*>(Data + 1), static_cast<std::streamsize>(sizeBytes));
    if (Size - 1 > 4) {
      uint8_t digest[16];
      target.Engine.ReadSettings().ReadSignatureDigest().Write(digest);
      out.write(reinterpret_cast<const char*>(digest), sizeof digest);
      out.write(reinterpret_cast<const char*>(Data + 5), static_cast<std::streamsize>(Size - 5));
    }
  }
  TKDBLoadUpdatesOptions options;
  if (Data[0] & 1) options.Include(loMergeDuplicateInserts);
  if (Data[0] & 2) options.Include(loInsertMissingUpdates);
  if (Data[0] & 4) options.Include(loIgnoreMissingUpdates);
  bool loaded = false;
  try {
    target.Database->LoadUpdates(u"Input", u"Updates", {}, options);
    loaded = true;
  } catch (const EKDBException&) {
    // A failed load takes back every record it applied.
    if (target.RowCount(u"Divers") != 0 || target.RowCount(u"Teams") != 0) std::abort();
  }
  if (loaded) {
    target.Run(u"DELETE FROM Divers");
    target.Run(u"DELETE FROM Teams");
  }
  std::remove(file.c_str());
  return 0;
}
