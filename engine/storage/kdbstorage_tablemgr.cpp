// The table manager's files: making, opening, creating and closing the file set, the files as a
// whole (rename, backup copies, drop), change detection, the table-file owner's services and the
// table's errors. A missing file of a table whose row file holds rows is made with its Writing
// flag set: an empty index or BLOB file beside stored rows is damage, and a repair rebuilds it.
// A missing row file beside the other files is refused the same way, and never made empty.
#include "engine/storage/kdbstorage_tablemgr.h"

#include <algorithm>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/storage/kdbstorage_exchange.h"
#include "engine/storage/kdbstorage_internal.h"
#include "engine/storage/kdbstorage_objmgr.h"

namespace kdb {

TKDBTableManager::TKDBTableManager(TKDBSchemaObjectOwner* OwnerDatabase, TKDBBaseTable* Table)
    : TKDBVirtualTableManager(OwnerDatabase, Table), FTable(Table) {}

TKDBTableManager::~TKDBTableManager() {
  // The manager is freed only closed; its files hold no unwritten change of their own then.
  FreeNavigators();
  FreeFileObjects();
  if (FTable->ReadTemporaryForSession()) Drop(false);
}

// ---- Properties ---------------------------------------------------------------------------------

TKDBIndexNavigator* TKDBTableManager::ReadIndexNavigator(int32_t IndexNumber) {
  if (!FDeferredIndexes.empty()) EndDeferredIndexes();
  SyncIndexAccess();
  if (IndexNumber < 0 || IndexNumber >= static_cast<int32_t>(FIndexNavigators.size())) return nullptr;
  return FIndexNavigators[static_cast<size_t>(IndexNumber)].get();
}

bool TKDBTableManager::HasStoredBlobColumns() const {
  // Only the large-object columns are looked at.
  const TKDBSelectedColumns& blobs = FTable->ReadColumns()->ReadBlobColumns();
  for (int32_t index = 0; index < blobs.ReadCount(); ++index)
    if (!blobs.GetColumn(index)->ReadComputed()) return true;
  return false;
}

bool TKDBTableManager::IsPublished() const {
  return FTable->ReadIsPublished();
}

TKDBTableFileSet TKDBTableManager::FileSet() const {
  TKDBTableFileSet files;
  if (FRowsetManager) files.push_back(FRowsetManager.get());
  if (FIndexManager) files.push_back(FIndexManager.get());
  if (FBlobManager && HasBlobColumns()) files.push_back(FBlobManager.get());
  if (FPublishedUpdatesManager && IsPublished()) files.push_back(FPublishedUpdatesManager.get());
  return files;
}

std::array<TKDBTableFileManager*, 4> TKDBTableManager::AllFileObjects() const {
  return {FRowsetManager.get(), FIndexManager.get(), FBlobManager.get(), FPublishedUpdatesManager.get()};
}

bool TKDBTableManager::ReadExists() {
  bool made = FRowsetManager == nullptr;
  if (made) CreateFileObjects();
  bool exists = FRowsetManager->ReadFileExists() && FIndexManager->ReadFileExists() &&
                (!HasBlobColumns() || FBlobManager->ReadFileExists()) &&
                (!IsPublished() || FPublishedUpdatesManager->ReadFileExists());
  if (made) FreeFileObjects();
  return exists;
}

int32_t TKDBTableManager::ReadUpdateCounter() {
  if (FRowsetManager == nullptr) return 0;
  // Each counter wraps on its own; the sum wraps as well (unsigned, so never undefined) and
  // only its changes matter.
  uint32_t sum = static_cast<uint32_t>(FRowsetManager->ReadUpdateCounter()) +
                 static_cast<uint32_t>(FIndexManager->ReadUpdateCounter());
  // Asked at every cursor operation: a counter of 0 adds nothing, so the look at the columns
  // is spared for it (a table without large objects never moves its large-object file's).
  const uint32_t blobs = static_cast<uint32_t>(FBlobManager->ReadUpdateCounter());
  if (blobs != 0 && HasBlobColumns()) sum += blobs;
  return static_cast<int32_t>(sum);
}

int32_t TKDBTableManager::ReadRowCount() {
  return FRowsetManager ? FRowsetManager->ReadRowCount() : 0;
}

int32_t TKDBTableManager::ReadPhysicalRowCount() {
  return FRowsetManager ? FRowsetManager->ReadLastNumber() : 0;
}

int32_t TKDBTableManager::ReadRowSize() {
  return FTable->ReadRowsetRowSize();
}

int32_t TKDBTableManager::ReadBatchSize() {
  return FRowsetManager ? FRowsetManager->ReadMaxBufferCount() : 0;
}

bool TKDBTableManager::ReadEncrypted() {
  return FTable->ReadEncrypted();
}

bool TKDBTableManager::InformationSchemaTable() const {
  // Asked on every row a cursor moves to: the table's schema is compared by address, without
  // finding out first what kind of object holds the table's list.
  TKDBCatalog* catalog = FTable->ReadCatalog();
  const TKDBConfigObject* information = catalog != nullptr ? catalog->ReadInformationSchema() : nullptr;
  const TKDBConfigObject* list = FTable->ReadParent();
  return information != nullptr && list != nullptr && list->ReadParent() == information;
}

int64_t TKDBTableManager::ReadPublishedUpdatesSize() const {
  if (!IsPublished() || !FPublishedUpdatesManager) return 0;
  return static_cast<int64_t>(FPublishedUpdatesManager->ReadBufferSize()) *
         FPublishedUpdatesManager->ReadLastNumber();
}

int64_t TKDBTableManager::GetTableSize(bool IncludePublishedUpdates) {
  int64_t size = 0;
  for (TKDBTableFileManager* file : FileSet()) {
    if (file == FPublishedUpdatesManager.get() && !IncludePublishedUpdates) continue;
    if (file->ReadFileStream() != nullptr) size += file->ReadFileStream()->ReadSize();
  }
  return size;
}

int32_t TKDBTableManager::ReadRowLastNumber() {
  if (FRowsSource != nullptr) return FRowsSource->ReadRowLastNumber();
  return FRowsetManager ? FRowsetManager->ReadLastNumber() : 0;
}

// ---- File objects and navigators ----------------------------------------------------------------

void TKDBTableManager::CreateFileObjects() {
  FBudgetRoom = {};
  TKDBTableFileDefinition definition = TableFileDefinitionOf(*FTable, InformationSchemaTable());
  definition.SessionRowCacheBytes = SessionRowCacheBytes;
  definition.SessionIndexCacheBytes = SessionIndexCacheBytes;
  definition.SharedRowBlocks = &ProcessSharedRowBlocks();
  FRowsetManager = std::make_unique<TKDBRowsetManager>(this, definition, this);
  FIndexManager = std::make_unique<TKDBIndexManager>(this, definition, this);
  FBlobManager = std::make_unique<TKDBBlobManager>(this, definition);
  FPublishedUpdatesManager = std::make_unique<TKDBPublishedUpdatesManager>(this, definition, nullptr);
  // All four, whatever the file set: Exists tests the names of the ones that belong to it.
  FRowsetManager->InitializeHeader();
  FIndexManager->InitializeHeader();
  FBlobManager->InitializeHeader();
  FPublishedUpdatesManager->InitializeHeader();
  // The table's counter now reads other files.
  TKDBTableFileManager::MarkCountersMoved();
  if (JournalApplies())
    FJournal = std::make_unique<TKDBTableJournal>(ReadFileManager(), FRowsetManager->ReadPath(),
                                                  FTable->ReadInternalName() + KString(JournalFileExtension));
}

void TKDBTableManager::FreeFileObjects() {
  FBudgetRoom = {};
  FJournal.reset();
  FJournalStuck = false;
  FPublishedUpdatesManager.reset();
  FBlobManager.reset();
  FIndexManager.reset();
  FRowsetManager.reset();
  TKDBTableFileManager::MarkCountersMoved();
}

void TKDBTableManager::CreateNavigators() {
  FRowsetNavigator = std::make_unique<TKDBRowsetNavigator>(FRowsetManager.get());
  FIndexAccessStale = true;
  SyncIndexAccess();
}

void TKDBTableManager::SyncIndexAccess() {
  if (!FIndexAccessStale || FIndexManager == nullptr) return;
  TKDBIndexes* indexes = FTable->ReadIndexes();
  std::vector<TKDBIndex*> current;
  for (int32_t number = 0; number < indexes->ReadCount(); ++number)
    current.push_back(indexes->GetIndex(number));
  // After a drop the catalog's side follows: until it does, positions in the catalog and in the
  // index file differ and no navigator could bind to the right index.
  if (!FIndexAccessAwaited.empty() && current != FIndexAccessAwaited) return;
  FKeyValues.clear();
  FStoredKeyValues.clear();
  FIndexNavigators.clear();
  int32_t characterSet = SessionCharacterSet();
  for (int32_t number = 0; number < indexes->ReadCount(); ++number) {
    TKDBIndex* index = indexes->GetIndex(number);
    FIndexNavigators.push_back(std::make_unique<TKDBIndexNavigator>(FIndexManager.get(), number));
    if (index->ReadIndexType() == IndexTypeText)
      FKeyValues.push_back(std::make_unique<TKDBContainedIndexKeyValues>(characterSet, index));
    else
      FKeyValues.push_back(std::make_unique<TKDBIndexKeyValues>(characterSet, index));
    FStoredKeyValues.push_back(std::make_unique<TKDBIndexKeyValues>(characterSet, index));
  }
  FIndexAccessFor = std::move(current);
  FIndexAccessAwaited.clear();
  FIndexAccessStale = false;
  FSetShape.Valid = false;
}

void TKDBTableManager::FreeNavigators() {
  FKeyValues.clear();
  FStoredKeyValues.clear();
  FIndexNavigators.clear();
  FRowsetNavigator.reset();
}

// ---- Open and close -----------------------------------------------------------------------------

void TKDBTableManager::FinishFileExchange() {
  TKDBFileManager& fileManager = ReadFileManager();
  KString marker = FileExchangeMarkerName(FRowsetManager->ReadFullFileName());
  std::vector<KString> realNames;
  for (TKDBTableFileManager* file : FileSet()) realNames.push_back(file->ReadFullFileName());
  // Files of a working copy whose run was killed, every kind and its half-made creation.
  std::vector<KString> workNames;
  for (TKDBTableFileManager* file : AllFileObjects()) {
    KString name = file->ReadPath() + WorkingCopyName(FTable->ReadName()) + file->ReadFileExtension();
    workNames.push_back(storage_internal::NewFileName(name));
    workNames.push_back(std::move(name));
  }
  bool workLeftOver = std::any_of(workNames.begin(), workNames.end(),
                                  [&](const KString& Name) { return fileManager.FileExists(Name, {}); });
  if (!FileExchangePending(fileManager, marker) && !FileExchangeLeftOver(fileManager, marker, realNames) &&
      !workLeftOver)
    return;
  // Writers wait meanwhile; the one that wins finishes it, the others find it done.
  bool transactionLocked = TakeObjectLock(ltTransaction);
  bool writeLocked = false;
  try {
    writeLocked = LockObject(ltWrite);
    if (FileExchangePending(fileManager, marker)) {
      CompleteFileExchange(fileManager, marker, ReadSettings().ReadCopyExtension(), FTable->ReadCheckSum(),
                           true);
      // An exchange of some kinds only leaves the others with the checksum they had: the kill
      // may have come before or half-way through their rewrite, so every header takes the
      // catalog's checksum again before the record goes.
      RewriteHeadersAfterExchange();
      EndFileExchange(fileManager, marker);
    } else if (FileExchangeLeftOver(fileManager, marker, realNames)) {
      ClearFileExchangeLeftOver(fileManager, marker, realNames);
    }
    // Held by no one: a working copy lives only while its run holds the table exclusively.
    if (workLeftOver) {
      for (const KString& name : workNames)
        if (fileManager.FileExists(name, {})) fileManager.DeleteFile(name);
      storage_internal::FlushFolderOf(fileManager, marker);
    }
  } catch (...) {
    if (writeLocked) Quietly([&] { UnlockObject(ltWrite); });
    if (transactionLocked) Quietly([&] { UnlockObject(ltTransaction); });
    throw;
  }
  if (writeLocked) UnlockObject(ltWrite);
  if (transactionLocked) UnlockObject(ltTransaction);
}

void TKDBTableManager::RewriteHeadersAfterExchange() {
  TKDBTableFileSet files = FileSet();
  TKDBTableFileSet opened;
  FUpdatingCheckSum = true;
  try {
    for (TKDBTableFileManager* file : files) {
      if (!file->ReadFileExists()) continue;
      file->Open();
      opened.push_back(file);
    }
    // Only headers that differ, each in one write: a kill leaves every file whole, and a file
    // the rewrite never reached stays as it was.
    for (TKDBTableFileManager* file : opened) {
      if (file->ReadCheckSum() == FTable->ReadCheckSum()) continue;
      file->WriteCheckSum(FTable->ReadCheckSum());
      file->WriteHeaderOnly();
    }
  } catch (...) {
    FUpdatingCheckSum = false;
    for (TKDBTableFileManager* file : opened) Quietly([&] { file->Close(); });
    throw;
  }
  FUpdatingCheckSum = false;
  for (TKDBTableFileManager* file : opened) file->Close();
}

bool TKDBTableManager::GetKeepOpen() {
  return Services().ReadKeepTablesOpen() && !FTable->ReadTemporary() &&
         !FTable->ReadLockState().Contains(lsExclusiveLocked);
}

bool TKDBTableManager::GetKeepIdle() {
  if (FTable->ReadTemporary() || FTable->ReadTemporaryForSession() || FTable->ReadResultSet() ||
      FTable->ReadLockState().Contains(lsExclusiveLocked) || InTransaction() || FRowsetManager == nullptr)
    return false;
  // Tables filled on demand (system and information tables) are filled afresh at each open.
  if (InformationSchemaTable() || FTable->ReadSystemObject()) return false;
  TKDBFileManager& files = ReadFileManager();
  return !files.ReadVirtualOnly();
}

bool TKDBTableManager::DoPark() {
  // No operation outlives the last use: the lock a look on demand would take is not owed.
  FReadLockOnDemand = false;
  UnlockAll(nullptr);
  TKDBTableFileSet files = FileSet();
  WriteFileSet(files, Services().ReadFlushWrites());
  if (FJournal && FJournal->ReadUnitOpen()) return false;
  if (FRowsetNavigator) FRowsetNavigator->ClearPosition();
  for (auto& navigator : FIndexNavigators) navigator->ClearPosition();
  FParkedFolderStamp = ReadFileManager().FolderChangeStamp(FRowsetManager->ReadPath());
  for (TKDBTableFileManager* file : files) file->Park();
  if (FJournal) FJournal->Park();
  return true;
}

bool TKDBTableManager::DoResume() {
  // Every file is taken back first: whatever follows (a fresh open included) then owns them.
  bool kept = true;
  for (TKDBTableFileManager* file : FileSet()) kept = file->Resume() && kept;
  // A name made, removed or renamed beside the files (a journal or commit record, an exchange's
  // marker or working copy left by a killed run) asks for what an open does first.
  uint64_t stamp = ReadFileManager().FolderChangeStamp(FRowsetManager->ReadPath());
  bool namesKept = stamp != 0 && stamp == FParkedFolderStamp;
  if (FJournal) FJournal->Resume(namesKept);
  if (!kept || FTable->ReadCheckSum() != FOpenedCheckSum) return false;
  if (!namesKept) return false;
  DoReopen();
  return true;
}

void TKDBTableManager::OpenFiles() {
  TKDBTableFileSet files = FileSet();
  if (!FTable->ReadTemporary() && !FTable->ReadTemporaryForSession()) FinishFileExchange();
  // Before any file is read: what a killed writer left half done is undone (or a definition
  // change finished) from the table's journal.
  RecoverJournal();
  if (ReadExists()) {
    bool locked = LockObject(ltRead);
    try {
      for (TKDBTableFileManager* file : files) file->Open();
    } catch (...) {
      for (TKDBTableFileManager* file : files) file->Close();
      if (locked) UnlockObject(ltRead);
      throw;
    }
    if (locked) UnlockObject(ltRead);
    return;
  }
  bool transactionLocked = TakeObjectLock(ltTransaction);
  bool writeLocked = false;
  try {
    if (ReadExists()) {
      for (TKDBTableFileManager* file : files) file->Open();
    } else {
      writeLocked = LockObject(ltWrite);
      // A lost row file beside the table's other files is a damaged table, not a new one: made
      // empty it would drop every row without a word. (An interrupted ALTER's swap is put back
      // from its copies before any table opens; a table being created has none of its files.)
      if (!FTable->ReadTemporary() && !FRowsetManager->ReadFileExists() &&
          std::any_of(files.begin(), files.end(), [&](TKDBTableFileManager* file) {
            return file != FRowsetManager.get() && file->ReadFileExists();
          }))
        RepairRequiredError();
      // The row file first: when it exists and holds rows, a missing companion cannot be made
      // empty and trusted (an empty primary-key index would accept duplicates).
      bool rowsStored = false;
      for (TKDBTableFileManager* file : files) {
        if (file->ReadFileExists()) {
          file->Open();
          if (file == FRowsetManager.get()) rowsStored = FRowsetManager->ReadLastNumber() > 0;
          continue;
        }
        file->CreateAndOpen();
        if (rowsStored && !FTable->ReadTemporary()) {
          // Made with Writing set on disk: the table opens only for a repair from now on.
          file->MarkInterrupted();
          file->Close();
          RepairRequiredError();
        }
      }
      if (writeLocked) UnlockObject(ltWrite);
      writeLocked = false;
    }
  } catch (...) {
    for (TKDBTableFileManager* file : files) file->Close();
    if (writeLocked) UnlockObject(ltWrite);
    if (transactionLocked) UnlockObject(ltTransaction);
    throw;
  }
  if (transactionLocked) UnlockObject(ltTransaction);
}

void TKDBTableManager::DoOpen() {
  FTable->Compile();
  try {
    CreateFileObjects();
    CreateNavigators();
    int32_t characterSet = SessionCharacterSet();
    FLoggedRowStream = std::make_unique<TKDBMemoryStream>(characterSet);
    FLoggedRowStream->WriteBlockSize(FTable->ReadPublishBlockSize());
    FPublishedUpdatesCompressStream = std::make_unique<TKDBMemoryStream>(characterSet);
    FPublishedUpdatesCompressStream->WriteBlockSize(FTable->ReadPublishBlockSize());
    FBlobCompressStream = std::make_unique<TKDBMemoryStream>(characterSet);
    FBlobCompressStream->WriteBlockSize(FTable->ReadBlobBlockSize());
    FLoggedRow = FRowsetManager->CreateNewRow();
    FLoggedRowValues =
        std::make_unique<TKDBRowsetRowValues>(characterSet, *FTable->ReadColumns(), this, ReadRowEvaluator());
    OpenFiles();
    FOpenedCheckSum = FTable->ReadCheckSum();
    StartTransaction(false);
  } catch (...) {
    FLoggedRowValues.reset();
    FLoggedRow.reset();
    FreeNavigators();
    FreeFileObjects();
    FTable->Decompile();
    throw;
  }
}

void TKDBTableManager::DoReopen() {
  if (InTransaction()) return;
  bool locked = LockObject(ltRead);
  try {
    for (TKDBTableFileManager* file : FileSet()) file->Reopen();
  } catch (...) {
    if (locked) UnlockObject(ltRead);
    throw;
  }
  if (locked) UnlockObject(ltRead);
}

void TKDBTableManager::DoOpenReferenced() {
  OpenConstraintTables();
}

void TKDBTableManager::DoCloseReferenced() {
  CloseConstraintTables();
}

void TKDBTableManager::VisitTableExpressions(const std::function<void(TKDBCatalogExpr&)>& Visit) {
  TKDBColumns* columns = FTable->ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount(); ++position)
    if (TKDBDefaultColumnExpr* expression = columns->GetColumn(position)->ReadDefaultExpr())
      Visit(*expression);
  for (int32_t position = 0; position < columns->ReadCount(); ++position)
    if (TKDBGeneratedColumnExpr* expression = columns->GetColumn(position)->ReadGenerateExpr())
      Visit(*expression);
  // Computed columns are read through rows of this table's cursors as long as it is in use.
  for (int32_t position = 0; position < columns->ReadCount(); ++position)
    if (TKDBComputedColumnExpr* expression = columns->GetColumn(position)->ReadComputeExpr())
      Visit(*expression);
  TKDBCatalogObjects* constraints = FTable->ReadConstraintList();
  for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
    auto* constraint = static_cast<TKDBConstraint*>(constraints->GetObject(number));
    if (constraint->ReadConstraintType() == ConstraintTypeCheck && constraint->ReadCheckExpr() != nullptr)
      Visit(*constraint->ReadCheckExpr());
  }
}

void TKDBTableManager::DoInitialize() {
  // Defaults, then generated and computed columns, then constraints, then the triggers (the
  // base).
  VisitTableExpressions([this](TKDBCatalogExpr& Expression) { Services().InitializeExpression(Expression); });
  if (!FTable->ReadMaintaining() && !FTable->ReadBatchOperation()) FTable->SetupConstraintTables();
  TKDBVirtualTableManager::DoInitialize();
}

void TKDBTableManager::DoFinalize() {
  TKDBVirtualTableManager::DoFinalize();
  FTable->ResetConstraintTables();
  VisitTableExpressions([this](TKDBCatalogExpr& Expression) { Services().ResetExpression(Expression); });
}

void TKDBTableManager::DoClose() {
  FReadLockOnDemand = false;
  // Parked files (an idle manager) are this manager's again before anything touches them.
  for (TKDBTableFileManager* file : FileSet()) file->Unpark();
  if (FJournal) FJournal->Resume();
  if (InformationSchemaTable()) FTable->WriteTableLoaded(false);
  FTable->Decompile();
  KString failure;
  int32_t failureCode = 0;
  try {
    UnlockAll(nullptr);
  } catch (const EKDBException& error) {
    failureCode = error.ErrorCode();
    failure = error.ErrorMsg();
  }
  // What an exclusive table still holds goes out in one bracket over all files, not file by
  // file as each closes.
  try {
    if (!InTransaction()) WriteFileSet(FileSet(), Services().ReadFlushWrites());
  } catch (const EKDBException& error) {
    if (failureCode == 0) {
      failureCode = error.ErrorCode();
      failure = error.ErrorMsg();
    }
  }
  FRowsetNavigator.reset();
  FIndexNavigators.clear();
  for (TKDBTableFileManager* file : FileSet()) {
    try {
      file->Close();
    } catch (const EKDBException& error) {
      if (failureCode == 0) {
        failureCode = error.ErrorCode();
        failure = error.ErrorMsg();
      }
    }
  }
  // What the closes wrote (an exclusive table's last buffers) stands once every file is shut,
  // or is undone when one of them failed; a definition change's unit is its own to end.
  if (FJournal && FJournal->ReadUnitOpen() && !FJournal->ReadStructureUnit()) {
    if (failureCode == 0) {
      try {
        FJournal->Commit(Services().ReadFlushWrites());
      } catch (const EKDBException& error) {
        failureCode = error.ErrorCode();
        failure = error.ErrorMsg();
      }
    }
    if (failureCode != 0) RollBackJournalAfterFailure();
  }
  FLoggedRowValues.reset();
  FLoggedRow.reset();
  FLoggedRowStream.reset();
  FPublishedUpdatesCompressStream.reset();
  FBlobCompressStream.reset();
  FRowLocks.RemoveAll();
  FEscalatedRows.clear();
  FEscalatedParked.RemoveBelow(INT32_MAX);
  FTransactionRowLocks.RemoveAll();
  FConstraintRowLocks.RemoveAll();
  FreeNavigators();
  FreeFileObjects();
  if (failureCode != 0) throw EKDBException(failureCode, failure);
}

// ---- Change detection ---------------------------------------------------------------------------

namespace {

// Locks under which no other session can write the table's files.
inline bool HoldsOutWriters(TKDBLockState Locks) {
  return Locks.Contains(lsReadLocked) || Locks.Contains(lsWriteLocked) ||
         Locks.Contains(lsTransactionLocked) || Locks.Contains(lsExclusiveLocked);
}

}  // namespace

bool TKDBTableManager::CheckForChanges() {
  if (FReadLockOnDemand) {
    FReadLockOnDemand = false;
    // The operation that looked without the lock reads the files now: under the lock, which
    // its end gives back, and after a look that finds what changed since.
    LockObject(ltRead);
  }
  // Files looked at under a lock that has been held without a break since cannot have been
  // changed by anyone else: a row scan missing the cache would otherwise read every file's
  // header again for each miss.
  if (FilesCheckedUnderHeldLock()) return false;
  FFilesCheckedUnderLock = false;
  bool changed = false;
  for (TKDBTableFileManager* file : FileSet())
    if (file != FPublishedUpdatesManager.get()) changed = file->CheckForChanges() || changed;
  NoteFilesChecked();
  return changed;
}

bool TKDBTableManager::UnfinishedWriteInJournal() {
  // This session's own unit is under way, or being undone, or could not be undone (left for the
  // next open, as the failure reported): nothing of another writer's.
  if (!FJournal || FRecovering || FJournalStuck || FJournal->ReadUnitOpen()) return false;
  bool held = HoldsOutWriters(FTable->ReadLockState());
  if (held && FJournalFoundMissing && FJournalMissingLockChanges == FTable->ReadLockChanges()) return false;
  bool present = true;
  bool holds = FJournal->MayHoldUnit(present);
  FJournalFoundMissing = held && !present;
  FJournalMissingLockChanges = FTable->ReadLockChanges();
  return holds;
}

bool TKDBTableManager::CheckForChanges(bool ManualRefresh) {
  if (CheckInformationTableLoad(ManualRefresh)) return true;
  // As LookUnderReadLock decides, without asking the lock manager: a row walk under its
  // statement's lock comes here at every move.
  if (HoldsOutWriters(FTable->ReadLockState())) return false;
  return LookUnderReadLock();
}

bool TKDBTableManager::LookUnderReadLock() {
  // A lock held already (exclusive, write, transaction, or a read of this session) means no
  // other session can have written since this one last looked.
  if (!LockObject(ltRead)) return false;
  return CheckForChanges();
}

bool TKDBTableManager::FilesCheckedUnderHeldLock() const {
  // Counted in breaks of the exclusion, not in lock changes: the write lock a batch takes and
  // gives back for every row inside its transaction lock leaves other writers out throughout.
  return FFilesCheckedUnderLock && FFilesCheckedLockChanges == FTable->ReadWriterExclusionBreaks() &&
         HoldsOutWriters(FTable->ReadLockState());
}

void TKDBTableManager::NoteFilesChecked() {
  FFilesCheckedUnderLock = HoldsOutWriters(FTable->ReadLockState());
  FFilesCheckedLockChanges = FTable->ReadWriterExclusionBreaks();
}

bool TKDBTableManager::CacheCurrent() {
  // The operation in hand found every header unchanged when it began (a look on demand, which
  // a locked look or the operation's end takes back): the blocks hold the disk as of that look,
  // which is what this operation reads; a commit after it is seen by the next operation.
  if (FOperationLooked && FReadLockOnDemand && !HoldsOutWriters(FTable->ReadLockState())) return true;
  if (FilesCheckedUnderHeldLock()) return true;
  if (!FilesUnchangedOnDisk()) return false;
  // Every file as this session last read or wrote it, seen under a lock that keeps writers out:
  // what a full look would conclude, and true for as long as that lock is held.
  if (HoldsOutWriters(FTable->ReadLockState())) NoteFilesChecked();
  return true;
}

bool TKDBTableManager::CacheCurrentLasting(bool& Lasting, uint32_t& Breaks) {
  Breaks = FTable->ReadWriterExclusionBreaks();
  Lasting = false;
  // CacheCurrent's first answer, asked at every step of a walk outside a lock: no lock keeps
  // writers out, so the answer cannot last.
  if (FOperationLooked && FReadLockOnDemand && !HoldsOutWriters(FTable->ReadLockState())) return true;
  if (!CacheCurrent()) return false;
  // A look under a lock held without a break since (CacheCurrent notes one it makes so): no
  // other writer came in, nor can before the exclusion breaks.
  Lasting = FilesCheckedUnderHeldLock();
  return true;
}

uint32_t TKDBTableManager::ReadWriterExclusionBreaks() {
  return FTable->ReadWriterExclusionBreaks();
}

bool TKDBTableManager::FilesUnchangedOnDisk() {
  // FileSet's files but the published updates, named here: a lone move asks at every row.
  if (!FRowsetManager) return false;
  if (FIndexManager ? !FRowsetManager->ReadUnchangedOnDisk(*FIndexManager) : !FRowsetManager->ReadUnchangedOnDisk())
    return false;
  return !(FBlobManager && HasBlobColumns()) || FBlobManager->ReadUnchangedOnDisk();
}

bool TKDBTableManager::CheckForChangesOnDemand() {
  if (CheckInformationTableLoad(false)) return true;
  // Under a lock of this session nothing is looked at anyway; without one, headers that show
  // no write since the last look leave nothing to read or lock.
  if (!HoldsOutWriters(FTable->ReadLockState()) && FilesUnchangedOnDisk()) {
    FReadLockOnDemand = true;
    FOperationLooked = true;
    return false;
  }
  return LookUnderReadLock();
}

bool TKDBTableManager::WritersHeldOut() const {
  return HoldsOutWriters(FTable->ReadLockState());
}

bool TKDBTableManager::DeferLook() {
  if (HoldsOutWriters(FTable->ReadLockState()) || !FilesUnchangedOnDisk()) return false;
  FReadLockOnDemand = true;
  return true;
}

bool TKDBTableManager::CheckForChangesQuickly(bool ManualRefresh) {
  if (CheckInformationTableLoad(ManualRefresh)) return true;
  // Nothing is read after this check, so no lock is kept for a later read either.
  if (!HoldsOutWriters(FTable->ReadLockState()) && FilesUnchangedOnDisk()) return false;
  return LookUnderReadLock();
}

void TKDBTableManager::EndRead() {
  FReadLockOnDemand = false;
  // Every operation's end comes here; most lone moves took no lock to give back.
  if (FTable->ReadLockState().Contains(lsReadLocked)) UnlockObject(ltRead);
}

void TKDBTableManager::EndLoneOperation() noexcept {
  FOperationLooked = false;
  FReadLockOnDemand = false;
  if (!FTable->ReadLockState().Contains(lsReadLocked)) return;
  try {
    UnlockObject(ltRead);
  } catch (...) {
    // The lock is a state flag of this manager; a failed release leaves nothing to undo.
  }
}

void TKDBTableManager::BeginBatchRead() {
  for (TKDBTableFileManager* file : FileSet()) file->CheckForChanges();
}

// ---- Files as a whole ---------------------------------------------------------------------------

void TKDBTableManager::Quietly(const std::function<void()>& Work) noexcept {
  try {
    Work();
  } catch (...) {
  }
}

void TKDBTableManager::WithFileObjects(bool AlreadyMade, const std::function<void()>& Work) {
  // The files of an idle manager are closed before others are made for the call.
  if (!AlreadyMade && ReadIdle()) CloseIdle(false);
  if (!AlreadyMade) CreateFileObjects();
  try {
    Work();
  } catch (...) {
    if (!AlreadyMade) FreeFileObjects();
    throw;
  }
  if (!AlreadyMade) FreeFileObjects();
}

void TKDBTableManager::Rename(KStringView NewName, bool RenameRows, bool RenameIndexes, bool RenameBlobs,
                              bool RenameUpdates) {
  WithFileObjects(false, [&] {
    // The journal follows the row file (it is empty: the table is closed).
    if (RenameRows && FJournal) {
      TKDBFileManager& files = ReadFileManager();
      KString journal = FJournal->ReadFullFileName();
      if (files.FileExists(journal, {}))
        files.RenameFile(journal, FRowsetManager->ReadPath() + KString(NewName) + KString(JournalFileExtension));
    }
    if (RenameRows) FRowsetManager->Rename(NewName);
    if (RenameIndexes) FIndexManager->Rename(NewName);
    if (RenameBlobs && HasBlobColumns()) FBlobManager->Rename(NewName);
    if (RenameUpdates && IsPublished()) FPublishedUpdatesManager->Rename(NewName);
  });
}

void TKDBTableManager::CreateBackupCopy(bool UseRename, bool BackupRows, bool BackupIndexes, bool BackupBlobs,
                                        bool BackupUpdates, bool ForceAll) {
  WithFileObjects(!UseRename && FRowsetManager != nullptr, [&] {
    if (BackupRows) FRowsetManager->CreateBackupCopy(UseRename);
    if (BackupIndexes) FIndexManager->CreateBackupCopy(UseRename);
    if (BackupBlobs && (ForceAll || HasBlobColumns())) FBlobManager->CreateBackupCopy(UseRename);
    if (BackupUpdates && (ForceAll || IsPublished())) FPublishedUpdatesManager->CreateBackupCopy(UseRename);
  });
}

void TKDBTableManager::RestoreBackupCopy(bool UseRename, bool RestoreRows, bool RestoreIndexes,
                                         bool RestoreBlobs, bool RestoreUpdates) {
  WithFileObjects(!UseRename && FRowsetManager != nullptr, [&] {
    if (RestoreRows) FRowsetManager->RestoreBackupCopy(UseRename);
    if (RestoreIndexes) FIndexManager->RestoreBackupCopy(UseRename);
    if (RestoreBlobs && HasBlobColumns()) FBlobManager->RestoreBackupCopy(UseRename);
    if (RestoreUpdates && IsPublished()) FPublishedUpdatesManager->RestoreBackupCopy(UseRename);
  });
}

void TKDBTableManager::DropBackupCopy(bool DropRows, bool DropIndexes, bool DropBlobs, bool DropUpdates) {
  Quietly([&] {
    WithFileObjects(false, [&] {
      auto drop = [](TKDBTableFileManager& File) { Quietly([&] { File.DropBackupCopy(); }); };
      if (DropRows) drop(*FRowsetManager);
      if (DropIndexes) drop(*FIndexManager);
      if (DropBlobs && HasBlobColumns()) drop(*FBlobManager);
      if (DropUpdates && IsPublished()) drop(*FPublishedUpdatesManager);
    });
  });
}

void TKDBTableManager::Drop(bool ForceAll) {
  Quietly([&] {
    WithFileObjects(false, [&] {
      auto drop = [](TKDBTableFileManager& File) { Quietly([&] { File.Drop(); }); };
      if (FJournal)
        Quietly([&] {
          TKDBFileManager& files = ReadFileManager();
          if (files.FileExists(FJournal->ReadFullFileName(), {})) files.DeleteFile(FJournal->ReadFullFileName());
        });
      // The row file last: a drop killed half-way leaves rows whose index a repair rebuilds,
      // never the other files beside a lost row file.
      drop(*FIndexManager);
      if (ForceAll || HasBlobColumns()) drop(*FBlobManager);
      if (ForceAll || IsPublished()) drop(*FPublishedUpdatesManager);
      drop(*FRowsetManager);
    });
  });
}

void TKDBTableManager::SetFilesModified() {
  for (TKDBTableFileManager* file : FileSet()) {
    file->WriteCheckSum(FTable->ReadCheckSum());
    file->WriteModified(true);
  }
}

void TKDBTableManager::RewriteHeaders() {
  for (TKDBTableFileManager* file : FileSet()) {
    file->WriteCheckSum(FTable->ReadCheckSum());
    file->WriteHeaderOnly();
  }
}

void TKDBTableManager::WriteFilesModified() {
  SetFilesModified();
  Write(true);
}

void TKDBTableManager::ReloadFileHeaders() {
  for (TKDBTableFileManager* file : FileSet()) file->DiscardChanges();
  if (FRowsetNavigator) FRowsetNavigator->ClearPosition();
  // The index file may hold other records now (a restored backup copy).
  FIndexAccessStale = true;
  SyncIndexAccess();
  for (auto& navigator : FIndexNavigators) navigator->ClearPosition();
}

// ---- Table-file owner ---------------------------------------------------------------------------

bool TKDBTableManager::ReadReadOnly() const {
  return FMarkedReadOnly || FTable->ReadReadOnly();
}

TKDBLockState TKDBTableManager::ReadLockState() const {
  return FTable->ReadLockState();
}

void TKDBTableManager::LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                                const KString& EventDescription) {
  Services().LogEvent(EventCategory, EventFunctionCode, EventErrorCode, EventDescription);
}

void TKDBTableManager::StartProgress(const KString& StatusMessage) {
  if (!StatusMessage.empty()) Services().StatusMessage(StatusMessage, false);
  Services().StartProgress();
}

void TKDBTableManager::EndProgress() {
  Services().EndProgress();
}

TKDBFileManager& TKDBTableManager::ReadFileManager() {
  TKDBSchema* schema = FTable->ReadSchema();
  return ReadDatabaseManager()->GetSchemaFileManager(schema == nullptr ? KString() : schema->ReadName());
}

const TKDBEngineManagerSettings& TKDBTableManager::ReadSettings() {
  return Services().ReadSettings();
}

TKDBCompressionManager& TKDBTableManager::ReadCompressionManager() {
  return Services().ReadCompressionManager();
}

void TKDBTableManager::GetTableFileLocation(TKDBTableFileLocation& Location) {
  ReadDatabaseManager()->GetTableFileLocation(Location);
}

void TKDBTableManager::LogMessage(const KString& Msg) {
  Services().LogMessage(Msg);
}

bool TKDBTableManager::CheckProgressInterval(int32_t PercentDone) {
  return Services().CheckProgressInterval(PercentDone);
}

[[noreturn]] void TKDBTableManager::RaiseBackupError(const KString& Msg) {
  ReadDatabaseManager()->RaiseBackupError(Msg);
  throw EKDBException(1300, Msg);  // an owner that returns still fails
}

[[noreturn]] void TKDBTableManager::RaiseRestoreError(const KString& Msg) {
  ReadDatabaseManager()->RaiseRestoreError(Msg);
  throw EKDBException(1301, Msg);
}

// ---- Referenced tables and information tables ---------------------------------------------------

TKDBTableManager* TKDBTableManager::FindTableManager(TKDBBaseTable* Table) {
  return dynamic_cast<TKDBTableManager*>(
      ReadDatabaseManager()->ReadTableManagers().GetTableManager(Table, false));
}

void TKDBTableManager::OpenConstraintTables() {
  if (FTable->ReadMaintaining() || FTable->ReadBatchOperation() || !FTable->ReadHasConstraintTables()) return;
  TKDBSelectedConfigObjects* tables = FTable->ReadConstraintTables();
  Services().RunAsSystemUser([&] {
    for (int32_t number = 0; number < tables->ReadCount(); ++number) {
      auto* table = dynamic_cast<TKDBBaseTable*>(tables->GetConfigObject(number));
      if (table == nullptr || table == FTable || table->ReadMaintenance()) continue;
      auto* manager = dynamic_cast<TKDBTableManager*>(
          ReadDatabaseManager()->ReadTableManagers().GetTableManager(table, true));
      if (manager == nullptr) continue;
      try {
        bool exclusive = table->ReadAlteringConstraint();
        bool direct = manager->ReadOpening() || (exclusive && manager->ReadUseCount() > 0 &&
                                                 table->ReadLockState().Contains(lsExclusiveLocked));
        TKDBLockType lock = exclusive ? ltExclusive : ltShared;
        bool locked = !direct && manager->LockObject(lock);
        try {
          manager->Open(false);
        } catch (...) {
          if (locked) manager->UnlockObject(lock);
          throw;
        }
        FOpenedConstraintManagers.push_back(manager);
      } catch (...) {
        CloseConstraintTables();
        throw;
      }
    }
  });
}

void TKDBTableManager::CloseConstraintTables() {
  while (!FOpenedConstraintManagers.empty()) {
    TKDBTableManager* manager = FOpenedConstraintManagers.back();
    FOpenedConstraintManagers.pop_back();
    manager->Close(false, false, true);
  }
}

bool TKDBTableManager::LoadSystemTableOnDemand(bool ManualRefresh) {
  bool configurationTable = ReadDatabaseManager()->ReadIsConfigurationDatabase() &&
                            FTable->ReadSchema() != nullptr && FTable->ReadCatalog() != nullptr &&
                            FTable->ReadSchema() == FTable->ReadCatalog()->ReadDefaultSchema() &&
                            !FTable->ReadTemporary() && FTable->ReadSystemObject();
  bool informationTable = InformationSchemaTable();
  if ((!configurationTable && !informationTable) || FCheckingInformationLoad) return false;
  FCheckingInformationLoad = true;
  bool loaded = false;
  try {
    // User names match without regard to case, as everywhere else.
    bool isLoaded = FTable->ReadTableLoaded() &&
                    EqualsIgnoreCase(FTable->ReadTableLoadUserName(), Services().GetEffectiveUserName());
    if (isLoaded && !FTable->ReadNonCatalogTableLoad() && (ManualRefresh || FTable->ReadAlwaysLoadTable())) {
      // The log events come from the log file, every other table from the configuration file.
      if (configurationTable)
        Services().RefreshConfiguration(EqualsIgnoreCase(FTable->ReadName(), KStringView(u"LogEvents")));
      else
        ReadDatabaseManager()->RefreshCatalog();
      isLoaded = FTable->ReadTableLoaded();
    }
    if (!isLoaded || (ManualRefresh && FTable->ReadAlwaysLoadTable())) {
      if (configurationTable)
        Services().LoadConfigurationTable(*this);
      else
        ReadDatabaseManager()->LoadInformationTable(*this);
      loaded = true;
    }
  } catch (...) {
    FCheckingInformationLoad = false;
    throw;
  }
  FCheckingInformationLoad = false;
  return loaded;
}

TKDBComputedColumnEvaluator* TKDBTableManager::ReadRowEvaluator() {
  return &Services().ReadComputedColumnEvaluator();
}

TKDBRowBlobAccess* TKDBTableManager::ReadRowBlobAccess() {
  return this;
}

[[noreturn]] void TKDBTableManager::MetadataError(const KString& Msg) {
  throw EKDBException(100, FormatText(u"There is an error in the metadata for the %s %s (%s)",
                                      {FTable->ReadTypeName(), FTable->ReadName(), Msg}));
}

[[noreturn]] void TKDBTableManager::RepairRequiredError() {
  EKDBException error(100, FormatText(u"There is an error in the metadata for the %s %s (%s)",
                                      {FTable->ReadTypeName(), FTable->ReadName(),
                                       u"A write operation did not complete and a repair is required"}));
  error.WriteReason(erRepairRequired);
  throw error;
}

}  // namespace kdb
