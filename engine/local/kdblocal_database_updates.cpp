// Publishing and published updates of a database: tables switched to logging their changes and
// back, the logs saved into an update file in a store, and an update file applied to (or
// rendered from) the same tables of another copy. The update file is a header (signature
// digest, description, database, time stamp, user, compression, table directory) followed by
// each table's saved records. The file is written under a part name and takes its own name only
// once complete; the logs are emptied only after that. An update file may be anyone's: its
// header and directory are checked against the file before they are used.
#include <algorithm>
#include <limits>

#include "engine/base/kdbcommon_crypto.h"
#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/local/kdblocal_store.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// Width of the signature digest that opens the header. A stored header size below this is refused,
// and the reader resumes at this position once the digest has been taken out.
constexpr int32_t DigestBytes = 16;
// A directory entry: an empty name's count and two Int64 numbers.
constexpr int32_t MinimumTableEntrySize = 4 + 8 + 8;

KString OperationOn(KStringView Template, const KString& DatabaseName) {
  return FormatText(Template, {DatabaseName});
}

// The header of an update file as read.
struct TUpdateFileTable {
  KString Name;
  // Counted from the start of the file. The smallest accepted value is the header size plus 4,
  // because a four-byte size stands in front of the header.
  int64_t Offset = 0;
  // Length in bytes of the table's saved records. An entry with 0 is passed over when entries are
  // matched to tables.
  int64_t Size = 0;
};

struct TUpdateFileHeader {
  int64_t TimeStamp = 0;
  int32_t Compression = 0;
  std::vector<TUpdateFileTable> Tables;
};

}  // namespace

// ---- Errors -------------------------------------------------------------------------------------

void TKDBLocalDatabaseManager::RaisePublishError(const KString& Msg) {
  RaiseDatabaseError(1302, u"Error publishing the %s %s (%s)", Msg);
}

void TKDBLocalDatabaseManager::RaiseUnpublishError(const KString& Msg) {
  RaiseDatabaseError(1303, u"Error unpublishing the %s %s (%s)", Msg);
}

// ---- Batch tables -------------------------------------------------------------------------------

void TKDBLocalDatabaseManager::BuildBatchTables(const TKDBStringsArray& TableNames) {
  // The batch list hangs on the default schema and is shared by publishing, saving and loading, so
  // building it discards what an earlier operation left there. Whoever builds it must clear it
  // again through ClearBatchTables or an equivalent cleanup.
  TKDBSchemaList* batch = FCatalog->ReadDefaultSchema()->ReadBatchTables();
  batch->Clear();
  if (TableNames.empty()) {
    for (TKDBConfigObject* table : FCatalog->ReadDefaultSchema()->ReadTables()->Items()) batch->Add(table);
  } else {
    for (const KString& name : TableNames) batch->Add(FindTableForChange(name));
  }
  // Ordering by ID puts a table that was named twice next to itself, which the duplicate check
  // below depends on.
  batch->Sort([](TKDBConfigObject* A, TKDBConfigObject* B) {
    return A->ReadID() < B->ReadID() ? -1 : (A->ReadID() > B->ReadID() ? 1 : 0);
  });
  // IDs 7, 3, 7 are sorted to 3, 7, 7, and the entry at index 2 is deleted because it equals its
  // neighbour. Walking backwards means a deletion moves only entries that were already compared.
  for (int32_t index = batch->ReadCount() - 1; index > 0; --index)
    if (batch->GetObject(index) == batch->GetObject(index - 1)) batch->Delete(index);
  // Matching against an update file reads a batch size of 0 as "no entry assigned yet", so values
  // from an earlier operation must be gone before the list is used.
  for (TKDBConfigObject* item : batch->Items()) ResetBatchState(static_cast<TKDBBaseTable*>(item));
}

// The tables are reset while the list still names them, because the batch state lives on the table
// objects and would outlast the list.
void TKDBLocalDatabaseManager::ClearBatchTables() {
  TKDBSchemaList* batch = FCatalog->ReadDefaultSchema()->ReadBatchTables();
  for (int32_t index = batch->ReadCount() - 1; index >= 0; --index)
    ResetBatchState(static_cast<TKDBBaseTable*>(batch->GetObject(index)));
  batch->Clear();
}

// While saving, offset and size describe the section the table has written. While loading, the
// position moves to the next unread record, the size shrinks to the bytes still unread, and the
// time stamp is that of the update waiting to be applied.
void TKDBLocalDatabaseManager::ResetBatchState(TKDBBaseTable* Table) {
  Table->WriteBatchOffset(0);
  Table->WriteBatchSize(0);
  Table->WriteBatchPos(0);
  Table->WriteBatchTimeStamp(0);
  Table->WriteBatchOperation(false);
}

// ---- Publish and unpublish ----------------------------------------------------------------------

bool TKDBLocalDatabaseManager::Publish(const TKDBStringsArray& TablesToPublish, int32_t PublishBy) {
  // The result is always true; a failure reaches the caller as an exception. Unpublish works the
  // same way.
  ChangePublishing(true, TablesToPublish, PublishBy);
  return true;
}

bool TKDBLocalDatabaseManager::Unpublish(const TKDBStringsArray& TablesToUnpublish) {
  ChangePublishing(false, TablesToUnpublish, 0);
  return true;
}

// Switches the listed tables, or all tables when the list is empty, inside one catalog update.
// Work falls into two phases: up to the end of the checks a failure cancels the catalog update,
// afterwards the update is ended even on failure, so that the catalog agrees with the tables
// already switched.
void TKDBLocalDatabaseManager::ChangePublishing(bool On, const TKDBStringsArray& Tables, int32_t PublishBy) {
  KString operation =
      OperationOn(On ? u"PUBLISH DATABASE %s" : u"UNPUBLISH DATABASE %s", FDatabase->ReadName());
  FSessionManager->CheckPrivilege(FDatabase, PrivilegeMaintain, operation);
  CheckNoTransaction(operation);
  // Opened before the cleanup scope begins, so a failed Open is not followed by the Close that
  // balances it.
  Open(ltShared);
  WithCleanup(
      [&] {
        FCatalogManager->BeginUpdate();
        // True while a failure may still cancel the catalog update, that is, until the first table
        // can be changed.
        bool begun = true;
        try {
          WithCleanup([&] { BuildBatchTables(Tables); },
                  [&] {
                    // A failed build leaves the list to be cleared with the rest.
                  });
          TKDBSchemaList* batch = FCatalog->ReadDefaultSchema()->ReadBatchTables();
          // The whole list is checked before any table is touched, so one temporary table refuses
          // the request without leaving others half switched.
          for (TKDBConfigObject* item : batch->Items()) {
            auto* table = static_cast<TKDBBaseTable*>(item);
            if (!table->ReadTemporaryForSession()) continue;
            KString detail = FormatText(On ? u"Cannot publish the %s %s" : u"Cannot unpublish the %s %s",
                                        {table->ReadTypeName(), table->ReadName()});
            On ? RaisePublishError(detail) : RaiseUnpublishError(detail);
          }
          // From here the inner cleanup ends the bracket. Without this reset the handler below
          // would also cancel an update that was already ended.
          begun = false;
          // From here on the catalog keeps every table changed before a failure.
          WithCleanup(
              [&] {
                for (TKDBConfigObject* item : batch->Items()) {
                  auto* table = static_cast<TKDBBaseTable*>(item);
                  // A table already in the wanted state is left alone, so publishing it again
                  // neither fails nor applies a new PublishBy.
                  if (table->ReadIsPublished() == On) continue;
                  TKDBTableManager* manager = TableManagerOf(table);
                  // A manager that is open with a use count of 0 is merely being kept for reuse.
                  // It is told not to stay open and closed before the exclusive lock is requested.
                  if (manager->ReadOpened() && manager->ReadUseCount() == 0) {
                    manager->WriteKeepOpen(false);
                    manager->Close(true, true, false);
                  }
                  // The result decides about the release: when LockObject returns false, no unlock
                  // follows.
                  bool locked = manager->LockObject(ltExclusive);
                  WithCleanup([&] { On ? manager->Publish(PublishBy) : manager->Unpublish(); },
                          [&] {
                            if (locked) manager->UnlockObject(ltExclusive);
                          });
                }
              },
              [&] { FCatalogManager->EndUpdate(); });
        } catch (...) {
          if (begun) {
            try {
              FCatalogManager->CancelUpdate();
            } catch (...) {
              // The catalog is read again at the next bracket.
            }
          }
          throw;
        }
      },
      [&] {
        // The list is reached through the catalog, so it is cleared before the database use taken
        // above is given back.
        ClearBatchTables();
        Close(false);
      });
}

// ---- Saving updates -----------------------------------------------------------------------------

namespace {

// Writes the header at the start of the file, preceded by its size. SaveUpdates calls this twice:
// first to occupy the space, then to overwrite it with the real offsets and sizes. Both calls must
// yield the same length or the second would run into the first table's records. That holds because
// the strings and the table list stay the same and the numbers have a fixed width.
void WriteUpdateHeader(TKDBStream& File, int32_t CharacterSet, const TKDBDigest& Signature,
                       const KString& Description, const KString& DatabaseName, const KString& DatabasePath,
                       int64_t TimeStamp, const KString& UserName, int32_t Compression,
                       const std::vector<TKDBBaseTable*>& Tables, bool& Complete) {
  // The header is assembled in memory first because its size has to be written ahead of it.
  TKDBMemoryStream header(CharacterSet);
  Signature.Save(header);
  header.WriteString(Description);
  header.WriteString(DatabaseName);
  header.WriteString(DatabasePath);
  header.WriteLargeInt(TimeStamp);
  header.WriteString(UserName);
  header.WriteInteger(Compression);
  header.WriteInteger(static_cast<int32_t>(Tables.size()));
  for (TKDBBaseTable* table : Tables) {
    header.WriteString(table->ReadName());
    header.WriteLargeInt(table->ReadBatchOffset());
    header.WriteLargeInt(table->ReadBatchSize());
  }
  int32_t size = static_cast<int32_t>(header.ReadSize());
  File.Seek(0, orBeginning);
  // A short write is reported through Complete and not thrown here; the caller turns it into its
  // own save error.
  Complete = File.WriteInteger(size) == 4 && File.Write(header.ReadMemory(), size) == size;
}

}  // namespace

// Measures the logs, writes a provisional header, appends each table's records, rewrites the
// header and only then gives the file its name. It returns false when a table's manager stops the
// save, in which case the file is cancelled. With OnlyIfNotEmpty and nothing logged it returns
// true although no file was made.
bool TKDBLocalDatabaseManager::SaveUpdates(const KString& UpdatesName, const KString& StoreName,
                                           const TKDBStringsArray& TablesToSave, bool RemoveUpdates,
                                           const KString& UpdatesDescription, int32_t UpdatesCompression,
                                           bool OnlyIfNotEmpty) {
  KString operation = OperationOn(u"SAVE UPDATES TO DATABASE %s", FDatabase->ReadName());
  FSessionManager->CheckPrivilege(FDatabase, PrivilegeMaintain, operation);
  CheckNoTransaction(operation);
  const TKDBEngineManagerSettings& settings = FSessionManager->ReadSettings();
  KString fileName = TrimBlanksAndLineBreaks(UpdatesName) + settings.ReadUpdateExtension();
  bool result = true;
  Open(ltShared);
  TKDBStoreManager* store = nullptr;
  // Set only once all the locks are held, so the cleanup can tell whether there are transaction
  // locks to release.
  bool transactionLocked = false;
  WithCleanup(
      [&] {
        // The tables take the same kind of lock that StartTransaction takes, though no transaction
        // is started. The locks stay until the final cleanup, so they also cover the emptying of
        // the logs.
        BuildTransactionTables(TablesToSave);
        LockTransactionTables(ltTransaction, -1);
        transactionLocked = true;
        BuildBatchTables(TablesToSave);
        std::vector<TKDBBaseTable*> tables;
        for (TKDBConfigObject* item : FCatalog->ReadDefaultSchema()->ReadBatchTables()->Items()) {
          auto* table = static_cast<TKDBBaseTable*>(item);
          // Without a list the published tables are saved: a table without a log has nothing
          // to save, whereas one named in the list must be published.
          if (TablesToSave.empty() && !table->ReadIsPublished()) continue;
          tables.push_back(table);
        }
        // Taken once, so that both header writes and every table's records carry the same time.
        int64_t timeStamp = CurrentTimeStamp(false);
        store = FSessionManager->OpenStore(StoreName, ltShared, true);
        auto* localStore = dynamic_cast<TKDBLocalStoreManager*>(store);
        if (localStore == nullptr) RaiseSaveUpdatesError(u"The store is not a local store");
        store->BeginWriteFile(fileName);
        // Tells the handler below whether the file is still unfinished. Once it is true, an error
        // while emptying a log must not cancel the completed file.
        bool written = false;
        try {
          TKDBFileStream& file = *localStore->ReadFileStream();
          auto withManager = [&](TKDBBaseTable* Table, const std::function<void(TKDBTableManager&)>& Work) {
            WithSharedTableManager(Table, &TKDBLocalDatabaseManager::RaiseSaveUpdatesError, Work);
          };
          auto writeHeader = [&] {
            bool complete = false;
            WriteUpdateHeader(file, settings.ReadCharacterSet(), settings.ReadSignatureDigest(),
                              UpdatesDescription, FDatabase->ReadName(),
                              FDatabase->ReadSystemObject() ? KString() : FDatabase->ReadPath(), timeStamp,
                              FSessionManager->ReadCurrentUserName(), UpdatesCompression, tables, complete);
            if (!complete) RaiseSaveUpdatesError(u"Error writing the header to the update file");
          };
          // This pass prepares each table for batch reading and adds up the log sizes. The sum
          // decides whether there is anything to save and serves as the total for progress.
          int64_t total = 0;
          for (TKDBBaseTable* table : tables)
            withManager(table, [&](TKDBTableManager& Manager) {
              Manager.BeginBatchRead();
              total += Manager.ReadPublishedUpdatesSize();
            });
          if (total == 0 && OnlyIfNotEmpty) {
            // The return leaves only this lambda, so the outer cleanup still runs and the method
            // reports true.
            store->CancelWriteFile();
            return;
          }
          // This first header carries offsets and sizes of 0. Its purpose is to move the stream to
          // where the first table's records begin.
          writeHeader();
          TKDBTableManagerServices& services = ReadSessionServices();
          services.StartProgress();
          int64_t current = 0;
          WithCleanup(
              [&] {
                for (TKDBBaseTable* table : tables) {
                  table->WriteBatchOperation(true);
                  withManager(table, [&](TKDBTableManager& Manager) {
                    // With a header of 200 bytes the first table starts at 204. If it writes 1000
                    // bytes, its size becomes 1000 and the next table starts at 1204.
                    table->WriteBatchOffset(file.ReadPosition());
                    if (!Manager.SaveUpdates(file, total, current, timeStamp, UpdatesCompression))
                      result = false;
                    table->WriteBatchSize(file.ReadPosition() - table->ReadBatchOffset());
                  });
                  // Leaves before the next table; progress is still ended by the cleanup, and the
                  // file is cancelled afterwards.
                  if (!result) return;
                }
              },
              [&] { services.EndProgress(); });
          if (!result) {
            store->CancelWriteFile();
            return;
          }
          // Now every table knows its offset and size, so the directory can be written with its
          // final numbers.
          writeHeader();
          // The file stands complete under its name before any log is emptied: a failure on the
          // way leaves every update in the logs.
          store->EndWriteFile();
          written = true;
          if (RemoveUpdates)
            for (TKDBBaseTable* table : tables)
              withManager(table, [&](TKDBTableManager& Manager) { Manager.EmptyUpdates(); });
        } catch (...) {
          if (!written) {
            try {
              store->CancelWriteFile();
            } catch (...) {
              // The part file is left; the error below is the one to report.
            }
          }
          throw;
        }
      },
      [&] { EndBatchFileWrite(store, transactionLocked); });
  return result;
}

// ---- Loading updates ----------------------------------------------------------------------------

namespace {

// Reads and checks the header of an update file; False when it does not hold together
// (Signature false: it was made under another signature).
bool ReadUpdateHeader(TKDBFileStream& File, int32_t CharacterSet, const TKDBDigest& Expected,
                      TUpdateFileHeader& Header, bool& SignatureMatches) {
  SignatureMatches = true;
  const int64_t fileSize = File.FetchSize();
  File.Seek(0, orBeginning);
  int32_t headerSize = 0;
  if (File.ReadInteger(headerSize) != 4) return false;
  // The size comes from the file and is checked before memory is reserved for it. In a file of
  // 1000 bytes the largest accepted header is 996; negative sizes fail the lower bound.
  if (headerSize < DigestBytes || headerSize > fileSize - 4) return false;
  TKDBMemoryStream header(CharacterSet);
  header.WriteSize(headerSize);
  header.WritePosition(0);
  if (File.Read(header.ReadMemory(), headerSize) != headerSize) return false;
  TKDBDigest digest;
  digest.Read(header.ReadMemory());
  // The digest was read straight from memory, which does not move the stream, so the position is
  // set past it by hand.
  header.WritePosition(DigestBytes);
  // Compared before any field is parsed, and reported separately, so that the caller can tell a
  // foreign signature from a damaged header.
  if (!digest.Compare(Expected)) {
    SignatureMatches = false;
    return false;
  }
  try {
    KString text;
    // Called before each read for its fixed-width part: 4 bytes for a string's count, 8 for a
    // large integer. The exception ends in the handler below, which makes the result false.
    auto need = [&](int32_t Bytes) {
      if (header.RemainingSize() < Bytes) throw EKDBStreamError(std::string_view("short header"));
    };
    // These texts are not used for loading; they are read only to move the stream on to the time
    // stamp.
    for (int32_t field = 0; field < 3; ++field) {
      need(4);
      header.ReadString(text);  // description, database name, database path
    }
    need(8);
    Header.TimeStamp = header.ReadLargeInt();
    need(4);
    header.ReadString(text);  // user name
    // Covers two four-byte numbers, the compression and the table count.
    need(8);
    Header.Compression = header.ReadInteger();
    int32_t count = header.ReadInteger();
    // Bounds the loop by what the remaining bytes could hold: with 100 bytes left, at most 5
    // entries of 20 bytes are possible.
    if (count < 0 || count > header.RemainingSize() / MinimumTableEntrySize) return false;
    for (int32_t index = 0; index < count; ++index) {
      TUpdateFileTable table;
      need(4);
      header.ReadString(table.Name);
      need(16);
      // The checks below first place the offset within the file and then compare the size with
      // what is left behind it. Subtracting instead of adding offset and size keeps huge values
      // from overflowing.
      table.Offset = header.ReadLargeInt();
      table.Size = header.ReadLargeInt();
      // The records must lie inside the file, after the header.
      if (table.Offset < int64_t{headerSize} + 4 || table.Size < 0 || table.Offset > fileSize ||
          table.Size > fileSize - table.Offset)
        return false;
      Header.Tables.push_back(std::move(table));
    }
  } catch (const EKDBStreamError&) {
    return false;
  }
  return true;
}

}  // namespace

// Shared frame of the loading methods. It checks the header, assigns file sections to the
// requested tables, opens their managers with the first update of each already read, and hands all
// of this to Work. When no requested table has records in the file, Work is not called and the
// method returns normally.
void TKDBLocalDatabaseManager::WithUpdateFile(
    const KString& UpdatesName, const KString& StoreName, const TKDBStringsArray& TablesToLoad,
    bool NoTriggers,
    const std::function<void(TKDBFileStream& File, const TUpdateFileInfo& Info,
                             const std::vector<TKDBTableManager*>& Managers)>& Work) {
  const TKDBEngineManagerSettings& settings = FSessionManager->ReadSettings();
  KString fileName = TrimBlanksAndLineBreaks(UpdatesName) + settings.ReadUpdateExtension();
  Open(ltShared);
  TKDBStoreManager* store = nullptr;
  // The second pointer is the use that must be closed; the first is the same manager as a table
  // manager, or null when it is not one.
  std::vector<std::pair<TKDBTableManager*, TKDBSchemaObjectManager*>> opened;
  bool reading = false;
  WithCleanup(
      [&] {
        store = FSessionManager->OpenStore(StoreName, ltShared, true);
        auto* localStore = dynamic_cast<TKDBLocalStoreManager*>(store);
        if (localStore == nullptr) RaiseLoadUpdatesError(u"The store is not a local store");
        store->BeginReadFile(fileName);
        reading = true;
        TKDBFileStream& file = *localStore->ReadFileStream();
        TUpdateFileHeader header;
        bool signature = true;
        if (!ReadUpdateHeader(file, settings.ReadCharacterSet(), settings.ReadSignatureDigest(), header,
                              signature))
          RaiseLoadUpdatesError(signature ? u"Error reading the header from the update file"
                                          : u"Invalid update file header signature");
        BuildBatchTables(TablesToLoad);
        TKDBSchemaList* batch = FCatalog->ReadDefaultSchema()->ReadBatchTables();
        TUpdateFileInfo info;
        info.TimeStamp = header.TimeStamp;
        info.Compression = header.Compression;
        for (const TUpdateFileTable& entry : header.Tables) {
          if (entry.Size == 0) continue;
          for (TKDBConfigObject* item : batch->Items()) {
            auto* table = static_cast<TKDBBaseTable*>(item);
            // Names match without regard to case. A size other than 0 means an earlier entry
            // already claimed the table, so the first of two entries with the same name counts.
            if (!EqualsIgnoreCase(table->ReadName(), entry.Name) || table->ReadBatchSize() != 0) continue;
            table->WriteBatchOffset(entry.Offset);
            table->WriteBatchSize(entry.Size);
            table->WriteBatchPos(entry.Offset);
            // Only sections that will be read are counted. If the file holds 300 bytes for one
            // table and 700 for another and just the first is requested, progress runs against
            // 300.
            info.Total += entry.Size;
          }
        }
        // Tables without a section leave the list, so the merge sees only tables with records.
        // Their batch state is still the zeros from the build, so they need no reset later.
        for (int32_t index = batch->ReadCount() - 1; index >= 0; --index)
          if (static_cast<TKDBBaseTable*>(batch->GetObject(index))->ReadBatchSize() == 0)
            batch->Delete(index);
        if (batch->ReadCount() == 0) return;
        std::vector<TKDBTableManager*> managers;
        for (TKDBConfigObject* item : batch->Items()) {
          auto* table = static_cast<TKDBBaseTable*>(item);
          TKDBSchemaObjectManager* schemaManager = FTableManagers->Open(table, ltShared);
          auto* manager = dynamic_cast<TKDBTableManager*>(schemaManager);
          // Recorded before the null check, so the cleanup also closes a manager that turns out to
          // be unusable.
          opened.emplace_back(manager, schemaManager);
          if (manager == nullptr) RaiseLoadUpdatesError(u"The table has no table files");
          manager->BeginLoadUpdates(NoTriggers);
          managers.push_back(manager);
          file.Seek(table->ReadBatchOffset(), orBeginning);
          // Fetches the first update of each table, since the merge chooses by the time stamp of
          // the waiting update.
          ReadNextBatchUpdate(file, *table, *manager, info);
        }
        Work(file, info, managers);
      },
      [&] {
        // Runs on every path, including those that end before Work has started progress.
        ReadSessionServices().EndProgress();
        TKDBFirstFailure steps;
        TKDBSchemaList* batch = FCatalog->ReadDefaultSchema()->ReadBatchTables();
        // Merging leaves the list in time stamp order; this restores the order by ID that
        // BuildBatchTables set up.
        batch->Sort([](TKDBConfigObject* A, TKDBConfigObject* B) {
          return A->ReadID() < B->ReadID() ? -1 : (A->ReadID() > B->ReadID() ? 1 : 0);
        });
        // Each action is its own step, so a failure at one table does not keep the others from
        // being ended and closed. Loading is ended before the manager's use is given back.
        for (const auto& entry : opened) {
          TKDBTableManager* manager = entry.first;
          TKDBSchemaObjectManager* schemaManager = entry.second;
          if (manager != nullptr) steps.Run([&] { manager->EndLoadUpdates(NoTriggers); });
          steps.Run([&] { schemaManager->Close(false, true, true); });
        }
        steps.Run([&] { ClearBatchTables(); });
        // The read is ended before its store is closed, and the database comes last. The first
        // failure among the steps is raised once all have run.
        if (reading) steps.Run([&] { store->EndReadFile(); });
        if (store != nullptr) steps.Run([&] { FSessionManager->CloseStore(store); });
        steps.Run([&] { Close(false); });
        steps.Raise();
      });
}

// Replaces the table's waiting update with the next one from its section. An update that used up
// the last bytes is still waiting to be applied, so the table counts as finished only at the
// following call.
void TKDBLocalDatabaseManager::ReadNextBatchUpdate(TKDBFileStream& File, TKDBBaseTable& Table,
                                                   TKDBTableManager& Manager, TUpdateFileInfo& Info) {
  if (Table.ReadBatchSize() <= 0) {
    // The largest possible value marks an exhausted table and sorts it behind all those that still
    // have an update.
    Table.WriteBatchTimeStamp(std::numeric_limits<int64_t>::max());
    return;
  }
  // All tables share one stream, and another table may have been read in between, so each resumes
  // at its own saved position.
  File.Seek(Table.ReadBatchPos(), orBeginning);
  int32_t consumed = Manager.LoadNextUpdate(File, Table.ReadBatchSize(), Info.Consumed, Info.Compression);
  // From position 204 with 1000 bytes left, an update of 120 bytes leads to position 324 with 880
  // left.
  Table.WriteBatchPos(File.ReadPosition());
  Table.WriteBatchSize(Table.ReadBatchSize() - consumed);
  Table.WriteBatchTimeStamp(Manager.GetNextUpdateTimestamp());
}

// Merges the tables' sections into one sequence ordered by time. With stamps 10 and 30 in one
// table and 20 in another, the first table is applied, then the second, then the first again. The
// list must not be empty, and each table must already have its first update read.
void TKDBLocalDatabaseManager::MergeBatchUpdates(TKDBFileStream& File, TUpdateFileInfo& Info,
                                                 const std::function<void(TKDBTableManager&)>& Apply) {
  TKDBSchemaList* batch = FCatalog->ReadDefaultSchema()->ReadBatchTables();
  TKDBTableManagerServices& services = ReadSessionServices();
  for (;;) {
    // Sorted again in every round, because the table just read has a new time stamp.
    SortByTimeStamp(*batch);
    auto* table = static_cast<TKDBBaseTable*>(batch->GetObject(0));
    // When even the first table in the order is exhausted, all of them are.
    if (table->ReadBatchTimeStamp() == std::numeric_limits<int64_t>::max()) return;
    TKDBTableManager& manager = *TableManagerOf(table);
    Apply(manager);
    // Must follow Apply, since it overwrites the update that the manager was holding.
    ReadNextBatchUpdate(File, *table, manager, Info);
    // Multiplying in 64 bits before dividing keeps the fraction: 250 of 1000 bytes gives 25. The
    // result is capped at 100, and a total of 0 counts as done.
    int32_t percent =
        Info.Total > 0 ? static_cast<int32_t>(std::min<int64_t>(Info.Consumed * 100 / Info.Total, 100)) : 100;
    if (!services.CheckProgressInterval(percent)) return;
  }
}

// Applies the file to the tables of the same name within a single transaction, so a failure part
// of the way takes back what was already applied.
bool TKDBLocalDatabaseManager::LoadUpdates(const KString& UpdatesName, const KString& StoreName,
                                           const TKDBStringsArray& TablesToLoad,
                                           TKDBLoadUpdatesOptions LoadOptions) {
  KString operation = OperationOn(u"LOAD UPDATES FOR DATABASE %s", FDatabase->ReadName());
  FSessionManager->CheckPrivilege(FDatabase, PrivilegeMaintain, operation);
  CheckNoTransaction(operation);
  bool noTriggers = LoadOptions.Contains(loDisableTriggers);
  WithUpdateFile(
      UpdatesName, StoreName, TablesToLoad, noTriggers,
      [&](TKDBFileStream& File, const TUpdateFileInfo& Header, const std::vector<TKDBTableManager*>&) {
        // The header information arrives as const, while merging advances its counters, so a copy
        // is used.
        TUpdateFileInfo info = Header;
        ReadSessionServices().StartProgress();
        // Stands outside the try block: when the start fails it has already undone its own work,
        // and there is no transaction to roll back.
        StartTransaction(TablesToLoad, -1);
        try {
          MergeBatchUpdates(File, info, [&](TKDBTableManager& Manager) { Manager.LoadUpdate(LoadOptions); });
          Commit(true, false);
        } catch (...) {
          try {
            // This also covers a commit that fails while its transaction is still open. If the
            // transaction has already ended, the rollback's own error is swallowed here.
            Rollback();
          } catch (...) {
            // The load's failure is the one to report.
          }
          throw;
        }
        // Reached only after the commit succeeded, so a failed load leaves the engine's time stamp
        // as it was.
        FSessionManager->ReadEngineManager()->SetTimeStamp(info.TimeStamp);
      });
  return true;
}

// Runs the same merge as LoadUpdates, but each manager writes its waiting update into TableToUse
// instead of applying it to its own table. No transaction is started; the rows go in as one batch
// update on the target.
void TKDBLocalDatabaseManager::LoadUpdatesIntoTable(const KString& UpdatesName, const KString& StoreName,
                                                    const TKDBStringsArray& TablesToLoad,
                                                    TKDBBaseTable* TableToUse) {
  WithUpdateFile(
      UpdatesName, StoreName, TablesToLoad, false,
      [&](TKDBFileStream& File, const TUpdateFileInfo& Header, const std::vector<TKDBTableManager*>&) {
        TUpdateFileInfo info = Header;
        // The target is opened separately from the managers in the file's batch, so it has its own
        // close in the cleanup below.
        TKDBSchemaObjectManager* opened = FTableManagers->Open(TableToUse, ltShared);
        WithCleanup(
            [&] {
              auto* target = dynamic_cast<TKDBTableManager*>(opened);
              if (target == nullptr) RaiseLoadUpdatesError(u"The table has no table files");
              ReadSessionServices().StartProgress();
              target->BeginBatchUpdate();
              try {
                MergeBatchUpdates(File, info,
                                  [&](TKDBTableManager& Manager) { Manager.LoadUpdatesIntoTable(*target); });
              } catch (...) {
                // The batch update must be closed on both paths: aborted here on failure, ended
                // below on success.
                target->AbortBatchUpdate();
                throw;
              }
              target->EndBatchUpdate();
            },
            [&] { opened->Close(false, true, true); });
      });
}

// Renders the current logs by way of a temporary update file: SaveUpdates writes it,
// LoadUpdatesIntoTable reads it back, and then it is deleted.
void TKDBLocalDatabaseManager::LoadPublishedUpdatesIntoTable(const TKDBStringsArray& TablesToLoad,
                                                             TKDBBaseTable* TableToUse) {
  // Pushed before the cleanup scope begins, so that the pop below always has a matching push.
  FSessionManager->PushCurrentUser();
  WithCleanup(
      [&] {
        // SaveUpdates checks the maintain privilege, and from here on that check is made for the
        // system user. The caller's user returns with the pop, even after a failure.
        FSessionManager->SetCurrentUser(FSessionManager->ReadConfig()->ReadSystemUser());
        auto* temporary = dynamic_cast<TKDBLocalStoreManager*>(FSessionManager->ReadTemporaryStoreManager());
        if (temporary == nullptr) RaiseLoadUpdatesError(u"The temporary store is not available");
        const KString extension = FSessionManager->ReadSettings().ReadUpdateExtension();
        // A root name not yet used in the temporary store keeps the file apart from others there;
        // SaveUpdates adds the same extension to it.
        KString root = temporary->GetUniqueFileRoot(FDatabase->ReadName(), extension);
        const KString storeName = temporary->ReadStore()->ReadName();
        // The logs are kept, and a file is written even when they are empty, so the load below has
        // something to open. A false result means the file was cancelled, so there is nothing to
        // load or delete.
        if (!SaveUpdates(root, storeName, TablesToLoad, false, KString(), 6, false)) return;
        WithCleanup([&] { LoadUpdatesIntoTable(root, storeName, TablesToLoad, TableToUse); },
                [&] { temporary->DeleteFile(root + extension); });
      },
      [&] { FSessionManager->PopCurrentUser(); });
}

}  // namespace kdb
