// The table manager's rollback journal: every write of the file set first images what it will
// overwrite (one batch for the whole set, before the first file is touched), a write that
// completed empties the journal, a failed one is undone from it in this process, and a journal
// left by a writer that is gone is applied before anyone reads the table. A definition change
// of the files is one unit from its first change until the catalog and the headers agree.
#include <algorithm>

#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

bool TKDBTableManager::JournalApplies() const {
  return !FTable->ReadTemporary() && !FTable->ReadTemporaryForSession() && !FTable->ReadMaintenance() &&
         !InformationSchemaTable() && !const_cast<TKDBTableManager*>(this)->ReadFileManager().ReadVirtualOnly();
}

int32_t TKDBTableManager::JournalSlot(const TKDBTableFileManager& File) const {
  if (&File == FRowsetManager.get()) return 0;
  if (&File == FIndexManager.get()) return 1;
  if (&File == FBlobManager.get()) return 2;
  return 3;
}

void TKDBTableManager::CoverJournalFile(TKDBTableFileManager& File) {
  int32_t slot = JournalSlot(File);
  if (!FJournal->FileCovered(slot)) FJournal->CoverFile(slot, File.ReadFileName(), File.ReadDiskSize());
}

void TKDBTableManager::BeforeDiskWrite(TKDBTableFileManager& File, int64_t Offset, int64_t Length, bool More) {
  if (!FJournal || FRecovering) return;
  if (FJournalStuck)
    File.RaiseCorruptError(u"A write that did not complete could not be undone: the table must be opened again");
  // A write outside the set's bracket (a full cache of an exclusive table, its caches going out
  // as a transaction starts) opens the unit that the next bracket, park or close ends: until
  // then every such write is undone by a recovery, as the cached changes would be lost by a kill.
  if (!FJournal->ReadUnitOpen()) FJournal->BeginUnit(false, 0, FCommitRecord);
  // Inside the bracket every range was imaged before the first write: passed by at once.
  const int32_t slot = JournalSlot(File);
  if (!FJournal->Covers(slot, Offset, Length)) {
    CoverJournalFile(File);
    FJournal->CoverRegion(slot, Offset, Length, [&File](int64_t At, int32_t Count, uint8_t* Into) {
      return File.ReadDiskBytes(At, Count, Into);
    });
  }
  // Outside the bracket the images go out on their own, before the bytes they cover: those of
  // one write together, with its last range.
  if (!More && FJournal->ReadPendingRecords())
    FJournal->WritePending(Services().ReadFlushWrites() || FJournal->ReadStructureUnit());
}

void TKDBTableManager::BeforeDiskWrites(TKDBTableFileManager& File,
                                        std::span<const std::pair<int64_t, int64_t>> Ranges) {
  // Inside the bracket every range was imaged before the first write: one walk over the covered
  // intervals passes them all, and only the last range's call is made (it alone may write
  // images out, and it raises as the first would when the journal is stuck).
  if (Ranges.empty()) return;
  if (FJournal && !FRecovering && FJournal->CoversAll(JournalSlot(File), Ranges)) Ranges = Ranges.last(1);
  TKDBTableFileOwner::BeforeDiskWrites(File, Ranges);
}

bool TKDBTableManager::DiskBytesKept(TKDBTableFileManager& File, int64_t Offset, int64_t Length) {
  // As BeforeDiskWrite decides: no journal, or one being applied, images nothing; a unit not
  // open yet covers nothing.
  return !FJournal || FRecovering || FJournal->Covers(JournalSlot(File), Offset, Length);
}

void TKDBTableManager::JournalFileSet(const TKDBTableFileSet& Files, bool Sync) {
  if (!FJournal) return;
  if (FJournalStuck)
    throw EKDBException(601, FormatText(u"The %s %s is corrupt (%s)",
                                        {FTable->ReadTypeName(), FTable->ReadName(),
                                         u"A write that did not complete could not be undone: the table must be "
                                         u"opened again"}));
  for (TKDBTableFileManager* file : Files) {
    if (!file->ReadWritePending() || file->ReadFileStream() == nullptr) continue;
    if (!FJournal->ReadUnitOpen()) FJournal->BeginUnit(false, 0, FCommitRecord);
    CoverJournalFile(*file);
    int32_t slot = JournalSlot(*file);
    // Nothing of the set is written yet: the blocks a file caches still hold its disk bytes.
    const TKDBTableJournal::TDiskReader read = [file](int64_t At, int32_t Count, uint8_t* Into) {
      return file->ReadDiskBytes(At, Count, Into, true);
    };
    file->ForEachPendingRegion(
        [&](int64_t Offset, int64_t Length) { FJournal->CoverRegion(slot, Offset, Length, read); });
  }
  FJournal->WritePending(Sync);
}

void TKDBTableManager::SyncJournaledFiles(const TKDBTableFileSet& Written) {
  // A file written earlier in the unit (an exclusive table's full cache) but not in this bracket
  // must reach the disk before the journal is emptied as well.
  for (TKDBTableFileManager* file : FileSet()) {
    bool written = std::find(Written.begin(), Written.end(), file) != Written.end();
    if ((written || FJournal->FileCovered(JournalSlot(*file))) && file->ReadFileStream() != nullptr)
      file->ReadFileStream()->Flush();
  }
}

void TKDBTableManager::RollBackJournalAfterFailure() noexcept {
  if (!FJournal || !FJournal->ReadUnitOpen() || FJournal->ReadStructureUnit()) return;
  FRecovering = true;
  try {
    FJournal->RollBack();
  } catch (...) {
    // The journal stays on disk with the files as the failure left them: the next open puts
    // them back. Until then nothing more is written.
    FJournal->Abandon();
    FJournalStuck = true;
  }
  FRecovering = false;
  for (TKDBTableFileManager* file : FileSet())
    if (file->ReadFileStream() != nullptr) Quietly([&] { file->ForgetCache(); });
  FFilesCheckedUnderLock = false;
}

bool TKDBTableManager::RecoverJournal() {
  if (!FJournal || FRecovering) return false;
  // This session's own unit is under way: nothing of it is another writer's to undo.
  if (FJournal->ReadUnitOpen()) return false;
  TKDBFileManager& files = ReadFileManager();
  KString journalName = FJournal->ReadFullFileName();
  // The journal's start, seen through its shared view where it can be, says whether it may
  // hold a unit; the whole file is read only when it may.
  bool present = true;
  if (!FJournal->MayHoldUnit(present) || !TKDBTableJournal::Pending(files, journalName)) return false;
  // Writers are kept out while the journal is read and applied; the one that left it is gone.
  bool locked = LockObject(ltRead);
  FRecovering = true;
  TKDBJournalOutcome outcome = joNone;
  KString report;
  try {
    KString folder = FRowsetManager->ReadPath();
    outcome = TKDBTableJournal::Recover(files, folder, ExtractFileName(journalName), FTable->ReadCheckSum(),
                                        report, JournalChecks());
    if (outcome == joDamaged) {
      // Nothing the journal holds can be trusted to put the files back: the table is refused,
      // and a repair starts from the rows as they lie.
      if (!ReadInRepair())
        throw EKDBException(601, FormatText(u"The %s %s is corrupt (%s)",
                                            {FTable->ReadTypeName(), FTable->ReadName(), report}));
      TKDBTableJournal::Clear(files, journalName);
      report = FormatText(u"%s; it was cleared for the repair of the %s %s",
                          {report, FTable->ReadTypeName(), FTable->ReadName()});
      FJournalDamageCleared = true;
    }
    if (outcome == joRollForward) {
      // The catalog holds the change's structure and every file was written before it: only
      // headers may still carry the old checksum or the Writing flag.
      bool repairing = FInRepair;
      FInRepair = true;
      FUpdatingCheckSum = true;
      try {
        for (TKDBTableFileManager* file : FileSet()) {
          if (!file->ReadFileExists()) continue;
          bool wasOpen = file->ReadFileStream() != nullptr;
          if (wasOpen) {
            file->ForgetCache();
            file->ReadHeader(false);
          } else {
            file->Open();
          }
          file->RewriteHeaderClean(FTable->ReadCheckSum());
          if (!wasOpen) file->Close();
        }
      } catch (...) {
        FInRepair = repairing;
        FUpdatingCheckSum = false;
        throw;
      }
      FInRepair = repairing;
      FUpdatingCheckSum = false;
      TKDBTableJournal::Clear(files, journalName);
    }
  } catch (...) {
    FRecovering = false;
    if (locked) Quietly([&] { UnlockObject(ltRead); });
    throw;
  }
  FRecovering = false;
  if (locked) UnlockObject(ltRead);
  if (outcome == joNone) return false;
  LogEvent(1, 123, 0, report);
  for (TKDBTableFileManager* file : FileSet())
    if (file->ReadFileStream() != nullptr) file->ForgetCache();
  FFilesCheckedUnderLock = false;
  FJournalStuck = false;
  return true;
}

TKDBJournalChecks TKDBTableManager::JournalChecks() {
  TKDBJournalChecks checks;
  const int64_t largest = ReadFileManager().ReadMaximumFileSize();
  for (TKDBTableFileManager* file : {static_cast<TKDBTableFileManager*>(FRowsetManager.get()),
                                     static_cast<TKDBTableFileManager*>(FIndexManager.get()),
                                     static_cast<TKDBTableFileManager*>(FBlobManager.get()),
                                     static_cast<TKDBTableFileManager*>(FPublishedUpdatesManager.get())}) {
    // A header and the most blocks a file numbers (a kind of file this table keeps none of
    // has no block size to tell).
    const int64_t blockSize = file->ReadBufferSize();
    if (blockSize > 0)
      checks.MaximumSizes[static_cast<size_t>(JournalSlot(*file))] =
          std::min(largest, file->ReadAvailableHeaderSize() + static_cast<int64_t>(INT32_MAX) * blockSize);
  }
  checks.WriteUnderWay = [this] {
    const TKDBTableFileSet files = FileSet();
    return std::any_of(files.begin(), files.end(),
                       [](TKDBTableFileManager* File) { return File->DiskShowsWriteUnderWay(); });
  };
  return checks;
}

bool TKDBTableManager::RecoverInterruptedWrite() {
  return RecoverJournal();
}

bool TKDBTableManager::JournalGuardsWrite() {
  // A definition change ends its files' headers apart (under the catalog's new checksum): its
  // writes keep the Writing flag.
  return FJournal && !FRecovering && !FJournalStuck && !FJournal->ReadStructureUnit();
}

bool TKDBTableManager::EmptyFileIsDamage(TKDBTableFileManager& File) {
  if (FTable->ReadTemporary() || FTable->ReadTemporaryForSession()) return false;
  TKDBFileManager& files = ReadFileManager();
  for (TKDBTableFileManager* other : FileSet())
    if (other != &File && files.FileSize(other->ReadFullFileName(), {}) > 0) return true;
  return false;
}

// ---- Commits over several tables ---------------------------------------------------------------------

bool TKDBTableManager::ReadCommitPending() {
  if (!FJournal || !ReadOpened() || !InTransaction() || InBatchUpdate()) return false;
  for (TKDBTableFileManager* file : FileSet())
    if (file->ReadWritePending()) return true;
  return false;
}

KString TKDBTableManager::ReadJournalFileName() {
  return FJournal ? FJournal->ReadFullFileName() : KString();
}

void TKDBTableManager::PrepareCommit(const KString& Record, bool FlushAfterCommit) {
  if (!FJournal) return;
  // A unit still open (an exclusive table's earlier writes) stands on its own first.
  if (FJournal->ReadUnitOpen() && !FJournal->ReadStructureUnit()) {
    if (FlushAfterCommit) SyncJournaledFiles({});
    FJournal->Commit(FlushAfterCommit);
  }
  FCommitRecord = Record;
  try {
    JournalFileSet(FileSet(), FlushAfterCommit);
  } catch (...) {
    FCommitRecord.clear();
    throw;
  }
}

void TKDBTableManager::EndPreparedCommit(bool) {
  if (!FJournal || FCommitRecord.empty()) return;
  FCommitRecord.clear();
  try {
    // The record is gone: a journal still holding the unit reads as committed (recovery clears
    // it), so its emptying needs no sync of its own.
    FJournal->Commit(false);
  } catch (...) {
    FJournal->Abandon();
  }
}

void TKDBTableManager::UndoPreparedCommit() noexcept {
  if (!FJournal || FCommitRecord.empty()) return;
  FCommitRecord.clear();
  RollBackJournalAfterFailure();
}

// ---- Definition changes ----------------------------------------------------------------------------

void TKDBTableManager::BeginStructureChange(const KString& WholeCopyName) {
  if (!FJournal) return;
  if (FJournal->ReadUnitOpen()) {
    if (FJournal->ReadStructureUnit()) return;
    // What an exclusive table kept in its caches goes out and stands before the change starts.
    WriteFileSet(FileSet(), false);
  }
  FJournal->BeginUnit(true, FTable->ReadCheckSum());
  FJournal->CoverFile(JournalSlot(*FIndexManager), FIndexManager->ReadFileName(), 0, WholeCopyName);
  try {
    FJournal->WritePending(true);
  } catch (...) {
    // Nothing of the change reached the files yet.
    Quietly([&] { FJournal->Discard(); });
    FJournal->Abandon();
    throw;
  }
}

void TKDBTableManager::RecordStructureTarget(uint32_t NewCheckSum) {
  if (FJournal && FJournal->ReadStructureUnit()) FJournal->RecordStructureTarget(NewCheckSum, true);
}

void TKDBTableManager::EndStructureChange() {
  if (FJournal && FJournal->ReadStructureUnit()) FJournal->Commit(true);
}

}  // namespace kdb
