// The session's Configuration database: 29 system tables in the session's private in-memory
// database, declared when the session opens, shaped on first use, and filled on first read as
// the configuration's system user from the configuration, the log and the chosen stores. A
// table is filled again when its source changed, when SQL marked it, or when another user reads
// it. Nothing of it is stored; it is dropped with its memory files at close. Here: the table
// declarations with their shapes, the fill bracket every table is loaded in, one loader per
// table, and the database manager's operations as the session's Configuration database.
#include <algorithm>
#include <functional>
#include <span>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdbparam.h"
#include "engine/base/kdbstoremgr.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_list.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_infocolumns.h"
#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_log.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_store.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_types.h"
#include "engine/catalog/kdbconfig_user.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_inforows.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// ---- Shapes the catalog's lists do not give ------------------------------------------------------

using TColumns = std::span<const TKDBInformationColumn>;

using namespace infocolumns;

// Of the module users, text filters alone have a Type column. LoadModuleUsers writes Type just for
// objects that are text filters, so this list and that test must change together.
constexpr TKDBInformationColumn TextFiltersColumns[] = {Text(u"Name", 80, true),  Clob(u"Description"),
                                                        Text(u"Type", 15),        Text(u"ModuleName", 255),
                                                        Clob(u"CreateSQL", true), Clob(u"DropSQL", true)};
// Shared by WordGenerators and Migrators. It has no Type column, so a loader for these tables must
// not set one.
constexpr TKDBInformationColumn ModuleUserColumns[] = {Text(u"Name", 80, true), Clob(u"Description"),
                                                       Text(u"ModuleName", 255), Clob(u"CreateSQL", true),
                                                       Clob(u"DropSQL", true)};
constexpr TKDBInformationColumn MigratorParamsColumns[] = {Text(u"Name", 80, true),
                                                           Text(u"Mode", 15),
                                                           Text(u"Type", 30),
                                                           Text(u"Collation", 80),
                                                           Plain(u"Length", DataTypeInteger),
                                                           Plain(u"Precision", DataTypeInteger),
                                                           Plain(u"Scale", DataTypeInteger),
                                                           CaseText(u"DefaultValue", 60),
                                                           Plain(u"OrdinalPos", DataTypeInteger)};
// One shape for the four migrator name tables, which differ only in the TKDBMigrator method that
// LoadMigratorNames calls.
constexpr TKDBInformationColumn NameColumns[] = {Text(u"Name", 80, true)};
// LoadJobs fills these columns by name. DayOfMonth and DayNumber are alternatives for a monthly
// job: a row gets one of them, and a job of another run type gets neither.
constexpr TKDBInformationColumn JobsColumns[] = {Text(u"Name", 80, true),
                                                 Clob(u"Description"),
                                                 Clob(u"Attributes"),
                                                 Money(u"Version"),
                                                 Text(u"Category", 15),
                                                 Text(u"UserName", 80),
                                                 Plain(u"StartDate", DataTypeDate),
                                                 Plain(u"EndDate", DataTypeDate),
                                                 Text(u"Type", 15),
                                                 Plain(u"Interval", DataTypeInteger),
                                                 Text(u"Days", 60),
                                                 Plain(u"DayNumber", DataTypeInteger),
                                                 Text(u"DayOfMonth", 15),
                                                 Text(u"Months", 60),
                                                 Plain(u"StartTime", DataTypeTime),
                                                 Plain(u"EndTime", DataTypeTime),
                                                 Clob(u"Definition"),
                                                 Plain(u"LastRun", DataTypeTimeStamp),
                                                 Plain(u"NextRun", DataTypeTimeStamp),
                                                 Plain(u"Enabled", DataTypeBoolean),
                                                 Clob(u"CreateSQL", true),
                                                 Clob(u"DropSQL", true)};

// ---- Rows --------------------------------------------------------------------------------------

using TRows = TKDBInformationRows;

// The user the rows are meant for. A fill runs as the configuration's system user, so a visibility
// test must ask for this user and not for the session's current one. LoadRoles allows for a null
// result.
TKDBUser* RealUser(TRows& Rows) {
  return Rows.RealUser();
}

bool Administrator(TRows& Rows) {
  return Rows.Administrator();
}

// Visits the list in index order and reads the count again before each step. Do is called as a
// function, so a return inside a loader's lambda skips just that object, like continue in a plain
// loop.
template <typename Each>
void ForEach(TKDBConfigObjects* List, Each&& Do) {
  for (int32_t index = 0; index < List->ReadCount(); ++index) Do(List->GetObject(index));
}

// Expects a row already begun. The name is written in any case, while an object without a
// description leaves that column unset.
void NameAndDescription(TRows& Rows, TKDBConfigObject* Obj) {
  Rows.Set(u"Name", Obj->ReadName());
  Rows.SetIfAny(u"Description", Obj->ReadDescription());
}

// Restricted reaches only the CREATE text. Loaders that withhold columns such as a path from
// ordinary users pass !administrator here, so that the SQL text is requested under the same
// condition as the columns.
void SQLTexts(TRows& Rows, TKDBConfigObject* Obj, bool Restricted) {
  Rows.Set(u"CreateSQL", Obj->GetCreateSQL(true, false, Restricted));
  Rows.Set(u"DropSQL", Obj->GetDropSQL(true, false));
}

// ---- Loaders -----------------------------------------------------------------------------------

void LoadDataTypes(TRows& Rows) {
  // The cast below is unchecked and relies on this list holding nothing but TKDBDataType objects.
  ForEach(Rows.Session.ReadConfig()->ReadDataTypes(), [&](TKDBConfigObject* Obj) {
    Rows.Begin();
    NameAndDescription(Rows, Obj);
    Rows.Set(u"BinarySize", static_cast<TKDBDataType*>(Obj)->ReadBinarySize());
    Rows.Insert();
  });
}

// One row per object with its name and description; the users of a module add the module's
// name (for objects that are not system objects) and their SQL text.
void LoadNamed(TRows& Rows, TKDBConfigObjects* List, bool WithModule) {
  ForEach(List, [&](TKDBConfigObject* Obj) {
    Rows.Begin();
    NameAndDescription(Rows, Obj);
    if (WithModule) {
      if (!Obj->ReadSystemObject())
        if (auto* user = dynamic_cast<TKDBModuleUser*>(Obj))
          Rows.SetIfAny(u"ModuleName", user->ReadModuleName());
      SQLTexts(Rows, Obj, false);
    }
    Rows.Insert();
  });
}

// Each module's library is asked while the row is written; one that does not load still gets
// its row, with the type and character set left empty. The path is for administrators only.
void LoadModules(TRows& Rows) {
  const bool administrator = Administrator(Rows);
  ForEach(Rows.Session.ReadConfig()->ReadModules(), [&](TKDBConfigObject* Obj) {
    auto* module = static_cast<TKDBModule*>(Obj);
    // Records whether LoadModule succeeded. UnloadModule must run once for each successful load
    // and not after a failed one, so both exits below test this flag.
    bool referenced = false;
    try {
      // Only an EKDBException is taken as a library that does not load. Another kind of exception
      // leaves the loader and ends the fill.
      module->LoadModule(0);
      referenced = true;
    } catch (const EKDBException&) {
      // A module whose library is missing is listed all the same.
    }
    try {
      Rows.Begin();
      NameAndDescription(Rows, Obj);
      if (administrator) Rows.SetIfAny(u"FilePath", module->ReadPath());
      // Version and description are written whether or not the library loaded; just the type and
      // character set below depend on it.
      Rows.SetIfAny(u"FileVersion", module->ReadModuleVersion());
      Rows.SetIfAny(u"FileDescription", module->ReadModuleDescription());
      if (referenced) {
        Rows.SetIfAny(u"Type", module->ReadModuleTypeName());
        Rows.SetIfAny(u"CharacterSet", module->ReadModuleCharSetName());
      }
      SQLTexts(Rows, Obj, !administrator);
      Rows.Insert();
    } catch (...) {
      // A failed row must still give back the library reference before the error goes on, or the
      // module would stay loaded after the fill has been abandoned.
      if (referenced) module->UnloadModule();
      throw;
    }
    // Reached after a row was inserted. The library is released before the next module is visited,
    // so the loader holds at most one reference of its own at a time.
    if (referenced) module->UnloadModule();
  });
}

// Text filters, word generators and migrators: the module's name and the SQL texts (the
// system word generator has no CREATE text).
void LoadModuleUsers(TRows& Rows, TKDBConfigObjects* List) {
  // Each object is cast to TKDBModuleUser without a check, so List must be one of the module user
  // lists: text filters, word generators or migrators.
  ForEach(List, [&](TKDBConfigObject* Obj) {
    auto* user = static_cast<TKDBModuleUser*>(Obj);
    Rows.Begin();
    NameAndDescription(Rows, Obj);
    // The checked cast picks out text filters. For word generators and migrators it gives null,
    // and the Type column their shape lacks is never touched.
    if (auto* filter = dynamic_cast<TKDBTextFilter*>(Obj)) Rows.SetIfAny(u"Type", filter->ReadFilterType());
    Rows.SetIfAny(u"ModuleName", user->ReadModuleName());
    Rows.SetIfAny(u"CreateSQL", Obj->GetCreateSQL(true, false, false));
    Rows.Set(u"DropSQL", Obj->GetDropSQL(true, false));
    Rows.Insert();
  });
}

// The migrator the session chose (SET MIGRATOR), its module open around Work; nothing without
// one.
void WithSessionMigrator(TRows& Rows, const std::function<void(TKDBMigrator& Migrator)>& Work) {
  // Without a chosen migrator Work is not called, so the five tables that go through here are
  // simply empty and no error is raised.
  if (Rows.Session.ReadMigrator().empty()) return;
  // The lookup passes true and its result is used without a null test; ConfigurationTableChanged
  // passes false and does test for null.
  auto* migrator = static_cast<TKDBMigrator*>(
      Rows.Session.ReadConfig()->ReadMigrators()->FindByName(Rows.Session.ReadMigrator(), true));
  // Work runs inside the call, while the module is open. Whatever needs the migrator's library has
  // to happen within Work, not after this returns.
  migrator->WithOpenModule([&] { Work(*migrator); });
}

// GetNames selects what is listed: tables, views, functions or procedures. The method must append
// plain names to the list it is given, and each name becomes one row.
void LoadMigratorNames(TRows& Rows, void (TKDBMigrator::*GetNames)(TKDBStringsList& Names)) {
  WithSessionMigrator(Rows, [&](TKDBMigrator& Migrator) {
    // The names are gathered in a local list first, so the rows are written after the migrator's
    // method has returned.
    TKDBStringsList names;
    (Migrator.*GetNames)(names);
    for (int32_t index = 0; index < names.ReadCount(); ++index) {
      Rows.Begin();
      Rows.Set(u"Name", names.ReadStrings(index));
      Rows.Insert();
    }
  });
}

void LoadMigratorParams(TRows& Rows) {
  WithSessionMigrator(Rows, [&](TKDBMigrator& Migrator) {
    // Must come before the values are read, as it has the migrator supply its parameters.
    Migrator.GetParams();
    TKDBParamValues* params = Migrator.ReadParamValues();
    for (int32_t index = 0; index < params->ReadCount(); ++index) {
      TKDBParamValue* param = params->ReadParams(index);
      Rows.Begin();
      Rows.Set(u"Name", param->ReadName());
      Rows.Set(u"Mode", ParamModeName(param->ReadParamType()));
      // Fills the type columns from the parameter's data type, subtype, length, scale and
      // collation. The columns around it are set directly in this loop.
      TypeGroup(Rows, param->ReadDataType(), param->ReadSubType(), param->ReadLength(), param->ReadScale(),
                param->ReadCollation());
      // A parameter whose value is null leaves DefaultValue unset, which keeps it distinct from
      // one whose default is an empty string.
      if (!param->ReadNull()) Rows.Set(u"DefaultValue", param->ReadAsString());
      // Positions count from one: the parameter at index 0 gets OrdinalPos 1, the one at index 4
      // gets 5.
      Rows.Set(u"OrdinalPos", index + 1);
      Rows.Insert();
    }
  });
}

// The buffer statistics of one local session, as rows.
void SessionStatisticsRows(TRows& Rows, TKDBLocalSessionManager& Session) {
  // Has the session gather its figures into a list it keeps itself. That list is cleared on both
  // ways out below, so it does not outlive the rows made from it.
  Session.GetStatistics();
  try {
    for (int32_t index = 0; index < Session.ReadNumStatistics(); ++index) {
      // A reference into the session's own list, valid only until ClearStatisticsList. The values
      // have to be written to the row before then.
      const TKDBStatistics& entry = Session.ReadStatistics(index);
      Rows.Begin();
      // Session is the one being read, which may differ from Rows.Session, whose table receives
      // the rows. Taking the handle or name from Rows.Session would label each row with the
      // reader's session.
      Rows.Set(u"SessionID", Session.ReadHandle());
      Rows.Set(u"SessionName", Session.ReadName());
      Rows.Set(u"DatabaseName", entry.DatabaseName);
      Rows.Set(u"TableName", entry.TableName);
      Rows.Set(u"BufferMgr", entry.BufferManagerName);
      Rows.Set(u"MaxBufferSize", entry.MaxBufferSize);
      Rows.Set(u"CurrentBufferSize", entry.CurrentBufferSize);
      Rows.SetLarge(u"Hits", entry.Hits);
      Rows.SetLarge(u"Misses", entry.Misses);
      Rows.Set(u"HitRatio", entry.HitRatio);
      Rows.SetLarge(u"Reads", entry.Reads);
      Rows.SetLarge(u"BytesRead", entry.BytesRead);
      Rows.SetLarge(u"Writes", entry.Writes);
      Rows.SetLarge(u"BytesWritten", entry.BytesWritten);
      Rows.Insert();
    }
  } catch (...) {
    // The list is cleared before the error goes on. When the session belongs to someone else,
    // LoadSessionStatistics then unlocks it, so the clearing happens while the lock is still held.
    Session.ClearStatisticsList();
    throw;
  }
  Session.ClearStatisticsList();
}

// Every local session of the engine in turn, each other one locked while it is read.
void LoadSessionStatistics(TRows& Rows) {
  // For anyone but an administrator the table is left empty, with no error raised. The other
  // engine-wide loaders and LoadJobs do the same.
  if (!Administrator(Rows)) return;
  TKDBEngineManager& engine = *Rows.Session.ReadEngineManager();
  // The session running this fill. The walk passes through it as well, but without locking it, so
  // its handle decides below whether an unlock is due.
  const int32_t own = Rows.Session.ReadHandle();
  int32_t handle = 0;
  TKDBEngineSessionManager* visited = nullptr;
  // The walk starts from handle 0, and each call moves handle and visited on to the next session.
  // Both must stay unchanged in the loop body, since the next step and the unlock depend on them.
  while (engine.NextSessionManager(handle, visited, own, true, 30000)) {
    try {
      // A session manager that is not a local one adds no rows, but it still goes through the
      // unlock below.
      if (auto* local = dynamic_cast<TKDBLocalSessionManager*>(visited)) SessionStatisticsRows(Rows, *local);
    } catch (...) {
      // An error while writing rows must not leave another user's session locked. The own session
      // was not locked by the walk, so it must not be unlocked here.
      if (handle != own) visited->Unlock();
      throw;
    }
    if (handle != own) visited->Unlock();
  }
}

void LoadFileIOStatistics(TRows& Rows) {
  if (!Administrator(Rows)) return;
  TKDBEngineManager& engine = *Rows.Session.ReadEngineManager();
  TKDBIOStatisticsArray statistics;
  // The figures are collected into a local array before the first row is begun, so the loop works
  // on that array and needs no bracket of the kind the log loaders have.
  engine.GetAllBufferedFileIOStatistics(statistics);
  for (const TKDBIOStatistics& entry : statistics) {
    Rows.Begin();
    Rows.Set(u"FileName", entry.FileName);
    // Some columns take a field of another name: BlockSize gets BufferSize and MaxSize gets
    // MaxBuffers. TotalAllocated, TotalDirty and TotalFlushes get AllocatedBuffers, DirtyBuffers
    // and Flushes.
    Rows.Set(u"BlockSize", entry.BufferSize);
    Rows.SetLarge(u"MaxSize", entry.MaxBuffers);
    Rows.SetLarge(u"Hits", entry.Hits);
    Rows.SetLarge(u"Misses", entry.Misses);
    Rows.Set(u"HitRatio", entry.HitRatio);
    Rows.SetLarge(u"Reads", entry.Reads);
    Rows.SetLarge(u"BytesRead", entry.BytesRead);
    Rows.Set(u"AvgRead", entry.AvgRead);
    Rows.SetLarge(u"Writes", entry.Writes);
    Rows.SetLarge(u"BytesWritten", entry.BytesWritten);
    Rows.Set(u"AvgWrite", entry.AvgWrite);
    Rows.SetLarge(u"TotalAllocated", entry.AllocatedBuffers);
    Rows.SetLarge(u"TotalDirty", entry.DirtyBuffers);
    Rows.SetLarge(u"TotalFlushes", entry.Flushes);
    Rows.Insert();
  }
}

void LoadLoggedStatements(TRows& Rows) {
  if (!Administrator(Rows)) return;
  TKDBLoggedStatements& statements = Rows.Session.ReadEngineManager()->ReadLoggedStatements();
  // Opens a read bracket over a list that belongs to the whole engine. EndRead must follow on each
  // path, so the loop sits in a try block, and the references taken from the list are used only
  // inside the bracket.
  statements.BeginRead();
  try {
    for (int32_t index = 0; index < statements.ReadCount(); ++index) {
      const TKDBLoggedStatement& entry = statements.ReadStatements(index);
      Rows.Begin();
      Rows.SetStamp(u"ExecutedOn", entry.ReadDateTime());
      Rows.Set(u"User", entry.ReadUserName());
      Rows.Set(u"Process", entry.ReadProcessName());
      Rows.Set(u"SessionID", entry.ReadSessionID());
      Rows.Set(u"SessionName", entry.ReadSessionName());
      Rows.Set(u"SessionDescription", entry.ReadSessionDescription());
      Rows.Set(u"DatabaseName", entry.ReadDatabaseName());
      Rows.Set(u"SQL", entry.ReadSQL());
      // Converted to double before dividing, so the fraction survives: a recorded 1250 becomes
      // 1.25, where integer division would give 1.
      Rows.Set(u"ExecutionTime", static_cast<double>(entry.ReadExecutionTime()) / 1000.0);
      Rows.Set(u"RowsAffected", entry.ReadRowsAffected());
      Rows.Insert();
    }
  } catch (...) {
    statements.EndRead();
    throw;
  }
  statements.EndRead();
}

void LoadLogEvents(TRows& Rows) {
  if (!Administrator(Rows)) return;
  TKDBLogManager& log = *Rows.Session.ReadLogManager();
  // One event object serves the whole loop. First and Next overwrite it, so each row must be
  // completed before the log is advanced.
  TKDBLogEvent event(&log);
  // First and Next run between BeginRead and EndRead, and both the normal and the failing path
  // close the bracket.
  log.BeginRead();
  try {
    // An empty log makes First return false, so the body never runs and the table has no rows.
    for (bool found = log.First(event); found; found = log.Next(event)) {
      Rows.Begin();
      Rows.Set(u"Category", event.ReadCategoryName());
      Rows.Set(u"Function", event.ReadFunctionName());
      // ErrorCode is set only for an event in the error category with a nonzero code. For other
      // events the column stays NULL and does not show a 0.
      if (event.ReadCategory() == lcError && event.ReadErrorCode() != 0)
        Rows.Set(u"ErrorCode", event.ReadErrorCode());
      Rows.SetIfAny(u"Description", event.ReadDescription());
      Rows.SetStamp(u"LogTimeStamp", event.ReadDateTime());
      Rows.Set(u"Version", event.ReadVersion());
      Rows.Set(u"Build", event.ReadBuild());
      Rows.Set(u"ProductType", event.ReadProductType());
      Rows.SetIfAny(u"User", event.ReadUserName());
      Rows.Set(u"Process", event.ReadProcessName());
      Rows.Set(u"ThreadID", event.ReadThreadID());
      Rows.Set(u"SessionID", event.ReadSessionID());
      Rows.SetIfAny(u"SessionName", event.ReadSessionName());
      Rows.SetIfAny(u"SessionDescription", event.ReadSessionDescription());
      Rows.SetIfAny(u"IPAddress", event.ReadAddress());
      Rows.Set(u"Encrypted", event.ReadEncrypted());
      Rows.Insert();
    }
  } catch (...) {
    log.EndRead();
    throw;
  }
  log.EndRead();
}

// The files of a chosen store (nothing until one is chosen); the store is closed on every path.
void LoadStoreFiles(TRows& Rows, const KString& StoreName, const KString& Mask,
                    const std::function<void(TKDBStoreFile&)>& Row) {
  if (StoreName.empty()) return;
  // Opened in shared mode and before the try block: if opening fails there is no store to close.
  TKDBStoreManager* store = Rows.Session.OpenStore(StoreName, ltShared, false);
  try {
    // Fetches the names that match Mask. The list read on the next line is the result of this
    // call, so the two must stay in this order.
    store->RefreshFiles(Mask);
    TKDBStoreFilesList& files = store->ReadFilesList();
    for (int32_t index = 0; index < files.ReadNumStoreFiles(); ++index) {
      Rows.Begin();
      // The callback just sets columns. Begin and Insert belong to this loop, so a callback must
      // not call them.
      Row(*files.ReadStoreFiles(index));
      Rows.Insert();
    }
  } catch (...) {
    Rows.Session.CloseStore(store);
    throw;
  }
  Rows.Session.CloseStore(store);
}

// Compares the end of Name with Extension, ignoring case, and cuts it off when they match. With
// Extension ".bak", "Sales.BAK" has 9 characters, so the last 4 from position 5 are compared and
// "Sales" is returned. A shorter name, or one with another ending, comes back whole.
KString WithoutExtension(const KString& Name, const KString& Extension) {
  if (Name.size() >= Extension.size() &&
      EqualsIgnoreCase(KStringView(Name).substr(Name.size() - Extension.size()), Extension))
    return Name.substr(0, Name.size() - Extension.size());
  return Name;
}

// Puts the separator before each name but the first, so there is none at the end. Two tables A and
// B give A, a line break, then B; a file without tables gives an empty string.
KString JoinedTables(const TKDBStoreFile& File) {
  KString tables;
  for (int32_t index = 0; index < File.ReadNumTables(); ++index) {
    if (index > 0) tables += u"\r\n";
    tables += File.ReadTables(index);
  }
  return tables;
}

// The columns that backup and update files have in common. The caller has already begun the row
// and may add more columns before LoadStoreFiles inserts it.
void TransferFile(TRows& Rows, TKDBStoreFile& File, const KString& Extension) {
  Rows.Set(u"Name", WithoutExtension(File.ReadName(), Extension));
  Rows.SetIfAny(u"Description", File.ReadDescription());
  Rows.Set(u"DatabaseName", File.ReadDatabaseName());
  Rows.SetIfAny(u"DatabasePath", File.ReadDatabasePath());
  Rows.SetStamp(u"CreatedOn", File.ReadCreatedOn());
  Rows.Set(u"CreatedBy", File.ReadCreatedBy());
  Rows.Set(u"CompressionLevel", File.ReadCompressionLevel());
  Rows.SetLarge(u"Size", File.ReadSize());
  Rows.Set(u"NumTables", File.ReadNumTables());
  Rows.Set(u"Tables", JoinedTables(File));
}

void LoadBackups(TRows& Rows) {
  const KString& extension = Rows.Session.ReadSettings().ReadBackupExtension();
  // The mask is an asterisk followed by the configured extension, and the same extension is then
  // cut from each name. The lambda captures by reference, which works because LoadStoreFiles calls
  // it before returning.
  LoadStoreFiles(Rows, Rows.Session.ReadBackupsStore(), u"*" + extension, [&](TKDBStoreFile& File) {
    TransferFile(Rows, File, extension);
    Rows.Set(u"IncludesCatalog", File.ReadIncludesCatalog());
    Rows.Set(u"CatalogVersion", File.ReadCatalogVersion());
  });
}

void LoadUpdates(TRows& Rows) {
  const KString& extension = Rows.Session.ReadSettings().ReadUpdateExtension();
  LoadStoreFiles(Rows, Rows.Session.ReadUpdatesStore(), u"*" + extension,
                 [&](TKDBStoreFile& File) { TransferFile(Rows, File, extension); });
}

void LoadFiles(TRows& Rows) {
  // Names are written whole here, extension included, unlike those of backups and updates.
  LoadStoreFiles(Rows, Rows.Session.ReadFilesStore(), u"*.*", [&](TKDBStoreFile& File) {
    Rows.Set(u"Name", File.ReadName());
    Rows.SetStamp(u"CreatedOn", File.ReadCreatedOn());
    Rows.SetStamp(u"ModifiedOn", File.ReadModifiedOn());
    Rows.SetLarge(u"Size", File.ReadSize());
  });
}

void LoadUsers(TRows& Rows) {
  bool administrator = Administrator(Rows);
  // Read once for the fill. With the setting off, the Password column stays NULL, for
  // administrators too.
  bool showPasswords = Rows.Session.ReadSettings().ReadShowPasswords();
  ForEach(Rows.Session.ReadConfig()->ReadUsers(), [&](TKDBConfigObject* Obj) {
    auto* user = static_cast<TKDBUser*>(Obj);
    // An ordinary user gets just their own row. Users are compared by pointer, so RealUser has to
    // return the very object held in the configuration's list.
    if (!administrator && user != RealUser(Rows)) return;
    Rows.Begin();
    NameAndDescription(Rows, Obj);
    if (showPasswords) Rows.Set(u"Password", user->ReadPassword());
    // Zero stands for no recorded change and leaves the column NULL, so no stamp is made from it.
    if (user->ReadPasswordChanged() != 0) Rows.SetStamp(u"PasswordLastChanged", user->ReadPasswordChanged());
    SQLTexts(Rows, Obj, false);
    Rows.Insert();
  });
}

void LoadRoles(TRows& Rows) {
  bool administrator = Administrator(Rows);
  TKDBUser* real = RealUser(Rows);
  ForEach(Rows.Session.ReadConfig()->ReadRoles(), [&](TKDBConfigObject* Obj) {
    // An ordinary user sees the roles granted to them. If there is no real user and the reader is
    // not an administrator, no role is listed.
    if (!administrator && (real == nullptr || !real->HasBeenGrantedRole(static_cast<TKDBRole*>(Obj)))) return;
    Rows.Begin();
    NameAndDescription(Rows, Obj);
    SQLTexts(Rows, Obj, false);
    Rows.Insert();
  });
}

void LoadUserRoles(TRows& Rows) {
  bool administrator = Administrator(Rows);
  ForEach(Rows.Session.ReadConfig()->ReadUsers(), [&](TKDBConfigObject* Obj) {
    auto* user = static_cast<TKDBUser*>(Obj);
    // The same rule as in LoadUsers, tested on the outer loop: an ordinary user sees the grants
    // made to them and nobody else's.
    if (!administrator && user != RealUser(Rows)) return;
    ForEach(user->ReadUserRoles(), [&](TKDBConfigObject* Item) {
      auto* grant = static_cast<TKDBUserRole*>(Item);
      TKDBRole* role = grant->ReadRole();
      // A grant whose role cannot be resolved gets no row, as there would be no role name to show.
      if (role == nullptr) return;
      Rows.Begin();
      Rows.Set(u"Name", role->ReadName());
      Rows.Set(u"GrantedTo", user->ReadName());
      Rows.Set(u"GrantedBy", grant->ReadGrantedByName());
      // The SQL text comes from the grant and not from the role, so the row describes giving and
      // withdrawing this role for this user.
      SQLTexts(Rows, Item, false);
      Rows.Insert();
    });
  });
}

// Matched by name, ignoring case. LoadDatabases and the DatabasePrivileges loader both use it, so
// a database left out of one table is left out of the other.
bool HiddenDatabase(TKDBConfigObject* Database) {
  return EqualsIgnoreCase(Database->ReadName(), KStringView(u"Configuration")) ||
         EqualsIgnoreCase(Database->ReadName(), KStringView(u"__Cursor__Cache"));
}

// Objects of List the real user may see (an administrator sees all), but for Hidden ones.
template <typename Each>
void ForEachVisible(TRows& Rows, TKDBConfigObjects* List, bool (*Hidden)(TKDBConfigObject*), Each&& Do) {
  bool administrator = Administrator(Rows);
  ForEach(List, [&](TKDBConfigObject* Obj) {
    // Tested before the administrator check, so a hidden object is hidden from administrators as
    // well. Hidden may be null, as it is for StorePrivileges, and then nothing is left out by
    // name.
    if (Hidden != nullptr && Hidden(Obj)) return;
    // Unchecked cast: List must hold privileged objects, as the lists of databases and stores do.
    auto* privileged = static_cast<TKDBPrivilegedConfigObject*>(Obj);
    if (!administrator && !privileged->ObjectVisible(RealUser(Rows))) return;
    Do(privileged);
  });
}

void LoadDatabases(TRows& Rows) {
  TKDBLocalSessionManager& session = Rows.Session;
  bool administrator = Administrator(Rows);
  // Asking for a catalog's character set and version means querying that database, so it is done
  // only when this setting is on. Otherwise both columns stay NULL.
  bool catalogInfo = session.ReadSettings().ReadShowCatalogInfo();
  ForEachVisible(
      Rows, session.ReadConfig()->ReadDatabases(), HiddenDatabase, [&](TKDBPrivilegedConfigObject* Obj) {
        auto* database = static_cast<TKDBDatabaseContainer*>(Obj);
        // Each listed database needs a manager here, even one that this session has not opened.
        // The release step below decides whether it stays.
        TKDBDatabaseManager* manager = session.GetDatabaseManager(database);
        // Listing opens nothing: a manager made for the row goes again, whatever the row met.
        auto release = [&] {
          // The test is whether the manager is open. One for a database in use stays; one that is
          // not open is removed from the session.
          if (!manager->ReadOpened()) session.RemoveDatabaseManager(database);
        };
        try {
          Rows.Begin();
          NameAndDescription(Rows, Obj);
          // The path is shown to administrators only, and a system database shows none even to
          // them.
          if (!database->ReadSystemObject() && administrator) Rows.Set(u"Path", database->ReadPath());
          Rows.Set(u"InMemory", database->ReadInMemory());
          Rows.Set(u"EncryptedCatalog", database->ReadEncryptedCatalog());
          Rows.Set(u"DefaultCollation", session.GetCollationName(database->ReadDefaultCollation()));
          if (catalogInfo) {
            // The catalog queries exist on the local manager. With another kind of manager the two
            // columns stay NULL and the rest of the row is still written.
            if (auto* local = dynamic_cast<TKDBLocalDatabaseManager*>(manager)) {
              int32_t characterSet = local->QueryCatalogCharacterSet();
              // Two names cover what the query returns: the Unicode constant gives Unicode, and
              // anything else gives ANSI.
              Rows.Set(u"CatalogCharacterSet",
                       KStringView(characterSet == CharacterSetUnicode ? u"Unicode" : u"ANSI"));
              Rows.Set(u"CatalogVersion", local->QueryCatalogVersion());
            }
          }
          SQLTexts(Rows, Obj, !administrator);
          Rows.Insert();
        } catch (...) {
          // Runs before the error goes on, so a database that fails halfway through its row does
          // not leave its unopened manager behind in the session.
          release();
          throw;
        }
        release();
      });
}

// Keeps this store out of the Stores table. The StorePrivileges loader does not use this test.
bool HiddenStore(TKDBConfigObject* Store) {
  return EqualsIgnoreCase(Store->ReadName(), KStringView(u"__Temp_Files"));
}

// Includes the store's passwords, so LoadStores calls it for administrators only. For other users
// these columns stay NULL.
void RemoteStoreColumns(TRows& Rows, TKDBStore& Store) {
  Rows.Set(u"Address", Store.ReadAddress());
  Rows.Set(u"Host", Store.ReadHostName());
  Rows.Set(u"Port", Store.ReadPort());
  Rows.Set(u"Service", Store.ReadService());
  Rows.Set(u"UserName", Store.ReadUserName());
  Rows.Set(u"Password", Store.ReadPassword());
  Rows.Set(u"RemoteStore", Store.ReadRemoteStore());
  Rows.Set(u"Signature", Store.ReadSignature());
  Rows.Set(u"Encrypted", Store.ReadEncrypted());
  Rows.Set(u"EncryptionPassword", Store.ReadEncryptionPassword());
  Rows.Set(u"Compression", Store.ReadCompression());
  Rows.Set(u"Timeout", Store.ReadTimeout());
  Rows.Set(u"Ping", Store.ReadPing());
  Rows.Set(u"PingInterval", Store.ReadPingInterval());
}

void LoadStores(TRows& Rows) {
  bool administrator = Administrator(Rows);
  ForEachVisible(Rows, Rows.Session.ReadConfig()->ReadStores(), HiddenStore,
                 [&](TKDBPrivilegedConfigObject* Obj) {
                   auto* store = static_cast<TKDBStore*>(Obj);
                   Rows.Begin();
                   NameAndDescription(Rows, Obj);
                   Rows.SetIfAny(u"Attributes", store->ReadAttributes());
                   // Type 1 is local and has a path; type 2 is remote and has the connection
                   // columns. With another value Type stays NULL, but the row still appears with
                   // its name, description and SQL text.
                   if (store->ReadStoreType() == 1) {
                     Rows.Set(u"Type", KStringView(u"Local"));
                     if (!store->ReadSystemObject() && administrator) Rows.Set(u"Path", store->ReadPath());
                   } else if (store->ReadStoreType() == 2) {
                     Rows.Set(u"Type", KStringView(u"Remote"));
                     if (administrator) RemoteStoreColumns(Rows, *store);
                   }
                   SQLTexts(Rows, Obj, !administrator);
                   Rows.Insert();
                 });
}

// The privileges of every visible object of List.
void LoadPrivileges(TRows& Rows, TKDBConfigObjects* List, bool (*Hidden)(TKDBConfigObject*)) {
  // AddPrivilegeRows writes the rows for one object, so no row is begun here. An object the real
  // user may not see adds none.
  ForEachVisible(Rows, List, Hidden, [&](TKDBPrivilegedConfigObject* Obj) { AddPrivilegeRows(Rows, Obj); });
}

// Indexed by the run type's number, so the order is part of the meaning: 0 gives Once, 3 gives
// Monthly, 9 gives At Server Start. A new run type has to go in at its own number.
constexpr KStringView JobTypeNames[] = {
    u"Once",          u"Daily",  u"Weekly",        u"Monthly",         u"Every X Days",
    u"Every X Weeks", u"Hourly", u"Every X Hours", u"Every X Minutes", u"At Server Start"};

void LoadJobs(TRows& Rows) {
  if (!Administrator(Rows)) return;
  ForEach(Rows.Session.ReadConfig()->ReadJobs(), [&](TKDBConfigObject* Obj) {
    auto* job = static_cast<TKDBJob*>(Obj);
    Rows.Begin();
    NameAndDescription(Rows, Obj);
    Rows.SetIfAny(u"Attributes", job->ReadAttributes());
    Rows.Set(u"Version", job->ReadUserVersion());
    Rows.Set(u"Category", job->ReadRunCategory());
    TKDBUser* runUser = job->ReadRunUser();
    // A job without a run user keeps its row and leaves UserName NULL.
    if (runUser != nullptr) Rows.Set(u"UserName", runUser->ReadName());
    Rows.SetDate(u"StartDate", job->ReadStartDate());
    Rows.SetDate(u"EndDate", job->ReadEndDate());
    int32_t runType = job->ReadRunType();
    // The range is checked first, because the number is used as an array index. With ten names, 0
    // to 9 are accepted; -1 or 10 leaves Type NULL.
    if (runType >= 0 && runType < static_cast<int32_t>(std::size(JobTypeNames)))
      Rows.Set(u"Type", JobTypeNames[static_cast<size_t>(runType)]);
    // Only the schedule columns the run type reads; the others stay NULL.
    const auto runTypeIn = [runType](std::initializer_list<int32_t> Types) {
      return std::find(Types.begin(), Types.end(), runType) != Types.end();
    };
    // The two tests are independent. An every-weeks job matches both and gets Interval and Days, a
    // weekly job gets Days alone, an every-days job gets Interval alone, and a job that runs once
    // gets neither.
    if (runTypeIn({TKDBJob::RunEveryDays, TKDBJob::RunEveryWeeks, TKDBJob::RunEveryHours,
                   TKDBJob::RunEveryMinutes}))
      Rows.Set(u"Interval", job->ReadInterval());
    if (runTypeIn({TKDBJob::RunDaily, TKDBJob::RunWeekly, TKDBJob::RunEveryWeeks, TKDBJob::RunHourly,
                   TKDBJob::RunEveryHours, TKDBJob::RunEveryMinutes}))
      Rows.Set(u"Days", job->ReadDayNames());
    if (runType == TKDBJob::RunMonthly) {
      // DayOfMonth holds a name and DayNumber a number. If the job has a nonzero day of month and
      // a name for it, the name is written; in the other cases the row falls back to DayNumber.
      KString dayOfMonth = job->ReadDayOfMonth() != 0 ? job->ReadDayOfMonthName() : KString();
      if (!dayOfMonth.empty())
        Rows.Set(u"DayOfMonth", dayOfMonth);
      else
        Rows.Set(u"DayNumber", job->ReadDayNumber());
      Rows.Set(u"Months", job->ReadMonthNames());
    }
    Rows.SetTime(u"StartTime", job->ReadStartTime());
    Rows.SetTime(u"EndTime", job->ReadEndTime());
    Rows.Set(u"Definition", job->ReadDefinitionText());
    if (job->ReadLastRun() != 0) Rows.SetStamp(u"LastRun", job->ReadLastRun());
    // The next run is worked out only for an enabled job. Zero means there is none to show, so a
    // disabled job has NextRun NULL.
    int64_t nextRun = job->ReadEnabled() ? job->GetNextRun() : 0;
    if (nextRun != 0) Rows.SetStamp(u"NextRun", nextRun);
    Rows.Set(u"Enabled", job->ReadEnabled());
    SQLTexts(Rows, Obj, false);
    Rows.Insert();
  });
}

// Used by the three ServerSession tables. They have their columns and can be queried, but a fill
// gives them no rows.
void LoadNothing(TRows&) {}

// ---- Declarations --------------------------------------------------------------------------------

using TShape = std::function<void(TKDBConfig& Config, TKDBInformationTable& Table)>;
using TLoader = void (*)(TRows& Rows);

// One table: its name, two loading flags that are passed on to the table, the function that shapes
// it and the function that fills it. The loader sets columns by name, so Shape and Loader have to
// agree on those names.
struct TDeclaration {
  KStringView Name;
  bool AlwaysLoad;
  bool NonCatalogLoad;
  TShape Shape;
  TLoader Loader;
};

// The span is captured by value but only points at the column array. That works because the arrays
// passed in are constants at namespace scope; a local array would be gone when the table is shaped
// on first use.
TShape Columns(TColumns Shape) {
  return [Shape](TKDBConfig&, TKDBInformationTable& Table) { BuildInformationTable(Table, Shape); };
}

// The shape of one of the log's information lists.
template <typename List>
TShape LogList() {
  return [](TKDBConfig& Config, TKDBInformationTable& Table) {
    // The list object is temporary and serves only to describe its columns. Rows come from the
    // loader and not from this list.
    List list(&Config);
    list.BuildTable(Table);
  };
}

// Reader is the TKDBConfig method that returns the list. It is called when the table is shaped, on
// the configuration passed in then, so the declaration holds no pointer to a particular
// configuration.
template <typename List>
TShape ListShape(List* (TKDBConfig::*Reader)() const) {
  return [Reader](TKDBConfig& Config, TKDBInformationTable& Table) { (Config.*Reader)()->BuildTable(Table); };
}

// Built once, on the first call, and shared by the sessions of the process. Nothing in it may
// therefore refer to one session; the configuration and the rows arrive as arguments. The vector
// is never changed afterwards, so the pointers FindDeclaration returns stay valid.
const std::vector<TDeclaration>& Declarations() {
  static const std::vector<TDeclaration> declarations = {
      {u"DataTypes", false, false, ListShape(&TKDBConfig::ReadDataTypes), LoadDataTypes},
      {u"Collations", false, false, ListShape(&TKDBConfig::ReadCollations),
       [](TRows& Rows) { LoadNamed(Rows, Rows.Session.ReadConfig()->ReadCollations(), false); }},
      {u"Modules", false, false, ListShape(&TKDBConfig::ReadModules), LoadModules},
      {u"TextFilters", false, false, Columns(TextFiltersColumns),
       [](TRows& Rows) { LoadModuleUsers(Rows, Rows.Session.ReadConfig()->ReadTextFilters()); }},
      {u"WordGenerators", false, false, Columns(ModuleUserColumns),
       [](TRows& Rows) { LoadModuleUsers(Rows, Rows.Session.ReadConfig()->ReadWordGenerators()); }},
      {u"Migrators", false, false, Columns(ModuleUserColumns),
       [](TRows& Rows) { LoadModuleUsers(Rows, Rows.Session.ReadConfig()->ReadMigrators()); }},
      {u"MigratorParams", false, false, Columns(MigratorParamsColumns), LoadMigratorParams},
      {u"MigratorTables", false, false, Columns(NameColumns),
       [](TRows& Rows) { LoadMigratorNames(Rows, &TKDBMigrator::GetTableNames); }},
      {u"MigratorViews", false, false, Columns(NameColumns),
       [](TRows& Rows) { LoadMigratorNames(Rows, &TKDBMigrator::GetViewNames); }},
      {u"MigratorFunctions", false, false, Columns(NameColumns),
       [](TRows& Rows) { LoadMigratorNames(Rows, &TKDBMigrator::GetFunctionNames); }},
      {u"MigratorProcedures", false, false, Columns(NameColumns),
       [](TRows& Rows) { LoadMigratorNames(Rows, &TKDBMigrator::GetProcedureNames); }},
      {u"FileIOStatistics", true, true, LogList<TKDBFileIOStatistics>(), LoadFileIOStatistics},
      {u"SessionStatistics", true, true, LogList<TKDBSessionStatistics>(), LoadSessionStatistics},
      {u"LogEvents", false, false, LogList<TKDBLogEvents>(), LoadLogEvents},
      {u"LoggedStatements", true, true, LogList<TKDBStatementsLogged>(), LoadLoggedStatements},
      {u"Backups", true, true, LogList<TKDBBackups>(), LoadBackups},
      {u"ServerSessions", true, true, LogList<TKDBServerSessions>(), LoadNothing},
      {u"ServerSessionLocks", true, true, LogList<TKDBServerSessionLocks>(), LoadNothing},
      {u"ServerSessionStatistics", true, true, LogList<TKDBServerStatistics>(), LoadNothing},
      {u"Updates", true, true, LogList<TKDBUpdates>(), LoadUpdates},
      {u"Users", false, false, ListShape(&TKDBConfig::ReadUsers), LoadUsers},
      {u"Roles", false, false, ListShape(&TKDBConfig::ReadRoles), LoadRoles},
      {u"UserRoles", false, false,
       [](TKDBConfig& Config, TKDBInformationTable& Table) {
         // Role grants hang on each user, so there is no single list for them in the
         // configuration. The system user's list is borrowed for its columns only; LoadUserRoles
         // reads the grants of the users themselves.
         Config.ReadSystemUser()->ReadUserRoles()->BuildTable(Table);
       },
       LoadUserRoles},
      {u"Databases", false, false, ListShape(&TKDBConfig::ReadDatabases), LoadDatabases},
      {u"DatabasePrivileges", false, false,
       [](TKDBConfig& Config, TKDBInformationTable& Table) {
         // Privileges likewise belong to each database. The Configuration database's own list
         // gives the columns, although that database is hidden from the rows.
         Config.ReadConfigDatabase()->ReadPrivileges()->BuildTable(Table);
       },
       [](TRows& Rows) { LoadPrivileges(Rows, Rows.Session.ReadConfig()->ReadDatabases(), HiddenDatabase); }},
      {u"Jobs", true, false, Columns(JobsColumns), LoadJobs},
      {u"Stores", false, false, ListShape(&TKDBConfig::ReadStores), LoadStores},
      {u"Files", true, true, LogList<TKDBStoreFiles>(), LoadFiles},
      {u"StorePrivileges", false, false,
       [](TKDBConfig& Config, TKDBInformationTable& Table) {
         // The temporary store lends its privilege list for the columns in the same way.
         Config.ReadTemporaryStore()->ReadPrivileges()->BuildTable(Table);
       },
       [](TRows& Rows) { LoadPrivileges(Rows, Rows.Session.ReadConfig()->ReadStores(), nullptr); }},
  };
  return declarations;
}

// A linear search that ignores case. The result points into the static list, and null means the
// name is not a declared table.
const TDeclaration* FindDeclaration(KStringView Name) {
  for (const TDeclaration& declaration : Declarations())
    if (EqualsIgnoreCase(declaration.Name, Name)) return &declaration;
  return nullptr;
}

// The sessions of this thread filling a table now: a loader never starts another fill of its
// own session.
thread_local std::vector<TKDBLocalSessionManager*> Filling;

}  // namespace

// ---- The Configuration database's manager ----------------------------------------------------

void TKDBLocalDatabaseManager::CreateConfigurationTables() {
  TKDBLocalSessionManager& session = *FSessionManager;
  // With this setting off no table is declared, and the Configuration database stays without these
  // tables.
  if (!session.ReadCreateConfigInformation()) return;
  TKDBConfig& config = *session.ReadConfig();
  TKDBDatabaseContainer* database = config.ReadConfigDatabase();
  TKDBCatalog* catalog = FCatalog.get();
  // Adding the tables goes through the configuration's own objects. The flag is saved here and put
  // back on both ways out, so that opening a session does not make the configuration look changed.
  bool modified = config.ReadModified();
  session.RunAsSystemUser([&] {
    // The database is normally read-only and is opened for writing just while the tables are
    // added. Both paths below set it back.
    database->WriteReadOnly(false);
    try {
      TKDBCatalogManager& files = *FCatalogManager;
      // The tables are added as one catalog update: EndUpdate completes it after the last one, and
      // an error on the way cancels it.
      files.BeginUpdate();
      try {
        TKDBSchemaList* tables = catalog->ReadDefaultSchema()->ReadTables();
        for (const TDeclaration& declaration : Declarations()) {
          std::unique_ptr<TKDBConfigObject> item = tables->GetNewObjectForOwner(config.ReadSystemUser());
          // Ownership passes from the general pointer to one of the table type. The cast is
          // unchecked and relies on a table list creating TKDBBaseTable objects.
          std::unique_ptr<TKDBBaseTable> table(static_cast<TKDBBaseTable*>(item.release()));
          table->WriteDynamicCreation(true);
          table->WriteSystemObject(true);
          table->WriteReadOnly(true);
          table->WriteName(declaration.Name);
          table->WriteInternalName(declaration.Name);
          // Each table gets a lock slot of its own from this catalog, so the call belongs inside
          // the loop.
          table->WriteLockSlot(catalog->GetNewVirtualTableLockSlot());
          table->WriteAlwaysLoadTable(declaration.AlwaysLoad);
          table->WriteNonCatalogTableLoad(declaration.NonCatalogLoad);
          TKDBConfig* owner = &config;
          TShape shape = declaration.Shape;
          // Only stored here and run when the table is first used, so declaring the tables builds
          // no columns. The shape is captured as a copy and the configuration as a plain pointer,
          // which must still be valid when the builder runs.
          table->WriteTableLoadBuilder([owner, shape](TKDBInformationTable& Table) { shape(*owner, Table); });
          tables->Add(std::move(table));
        }
        files.EndUpdate();
      } catch (...) {
        // The inner handler cancels the catalog update first; the outer one then restores the
        // read-only state and the modified flag.
        files.CancelUpdate();
        throw;
      }
    } catch (...) {
      database->WriteReadOnly(true);
      config.WriteModified(modified);
      throw;
    }
    database->WriteReadOnly(true);
    config.WriteModified(modified);
  });
}

void TKDBLocalDatabaseManager::FillConfigurationTable(TKDBVirtualTableManager& TableManager) {
  TKDBLocalSessionManager& session = *FSessionManager;
  // A loader may itself read a Configuration table. Such a nested request for the same session
  // returns at once and leaves that table as it is, which prevents endless recursion. Another
  // session on this thread is not held back.
  if (std::find(Filling.begin(), Filling.end(), &session) != Filling.end()) return;
  auto* manager = dynamic_cast<TKDBTableManager*>(&TableManager);
  auto* table = dynamic_cast<TKDBBaseTable*>(TableManager.ReadVirtualTable());
  // A table manager or table of another kind is ignored without an error, as is a table whose name
  // is not declared.
  if (manager == nullptr || table == nullptr) return;
  const TDeclaration* declaration = FindDeclaration(table->ReadName());
  if (declaration == nullptr) return;
  // Entered only after the checks above, so their early returns need no clean-up. From here on the
  // entry must be removed on each path, or this session could fill no further table on this
  // thread.
  Filling.push_back(&session);
  try {
    FillInformationTable(session, *manager, *table, declaration->Loader);
  } catch (...) {
    Filling.pop_back();
    throw;
  }
  // Fills on one thread are nested, so the last entry is the one this call added.
  Filling.pop_back();
}

// Only marks tables as not loaded; the rows are replaced by a later fill. With LogEventsOnly set,
// just LogEvents is marked, which suits a new log entry that leaves the other tables correct.
void TKDBLocalDatabaseManager::ConfigurationTablesChanged(bool LogEventsOnly) {
  TKDBSchemaList* tables = FCatalog->ReadDefaultSchema()->ReadTables();
  for (int32_t index = 0; index < tables->ReadCount(); ++index) {
    auto* table = static_cast<TKDBBaseTable*>(tables->GetObject(index));
    if (!LogEventsOnly || EqualsIgnoreCase(table->ReadName(), KStringView(u"LogEvents")))
      table->WriteTableLoaded(false);
  }
}

// Marks one table to be filled again. A name that is not found is ignored, which also covers a
// session opened without these tables.
void TKDBLocalDatabaseManager::ConfigurationTableChanged(const KString& TableName) {
  TKDBConfigObject* table = FCatalog->ReadDefaultSchema()->ReadTables()->FindByName(TableName, false);
  if (table != nullptr) static_cast<TKDBBaseTable*>(table)->WriteTableLoaded(false);
}

void TKDBLocalDatabaseManager::DropConfigurationDatabase() {
  // Dropped as the system user, the same way the tables were declared in
  // CreateConfigurationTables, so it does not depend on the rights of the user logged in.
  FSessionManager->RunAsSystemUser([this] { Drop(false); });
}

}  // namespace kdb
