// The table manager's indexes: key building from a row, the key and word changes of a row
// change, key lookups, and the index changes of DDL (create, alter, drop, build). Before an index
// change touches the index file its backup copy is on disk and synced, so a failure or a crash
// in the middle can always restore the file.
#include <algorithm>

#include "engine/base/kdbstring_words.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

// Turns table rows into index entries by pointing a per-index key object at the row's values and
// handing it to that index's navigator, which searches or changes the tree. Updates compare the
// new row with StoredRow(), so that row must still hold the old values when they run. Keys may
// instead wait in one builder per index number; GetIndexManager() and PutBatchKeys() put waiting
// keys into the trees. Structural changes run as a bracket: CreateIndexBackupCopy() opens it, and
// either RestoreIndexBackupCopy() or DropIndexBackupCopy() closes it. The key objects, navigators
// and builders are all addressed by index number, so they have to stay in step with the table's
// index list.
TKDBIndex* TKDBTableManager::IndexAt(int32_t IndexNumber) const {
  return FTable->ReadIndexes()->GetIndex(IndexNumber);
}

// Matches by pointer identity, so a different object describing the same index is not found and
// gives -1.
int32_t TKDBTableManager::IndexNumberOf(TKDBIndex* Index) const {
  TKDBIndexes* indexes = FTable->ReadIndexes();
  for (int32_t number = 0; number < indexes->ReadCount(); ++number)
    if (indexes->GetIndex(number) == Index) return number;
  return -1;
}

// Syncs first, so the key list matches the current indexes before it is subscripted; at() throws
// on a number outside the list. There is one shared key object per index: the next build for that
// index overwrites it, and AwaitIndexDropped() clears the list it lives in.
TKDBIndexKeyValues& TKDBTableManager::GetKeyValues(int32_t IndexNumber) {
  SyncIndexAccess();
  return *FKeyValues.at(static_cast<size_t>(IndexNumber));
}

TKDBIndexNavigator& TKDBTableManager::Navigator(int32_t IndexNumber) {
  SyncIndexAccess();
  return *FIndexNavigators.at(static_cast<size_t>(IndexNumber));
}

// ---- Keys ---------------------------------------------------------------------------------------

void TKDBTableManager::BuildKeyValues(TKDBRowValues& RowValues, int32_t IndexNumber, bool IncludeRowID) {
  BuildKeyValuesInto(GetKeyValues(IndexNumber), RowValues, IndexNumber, IncludeRowID);
}

// Fills Key with references to the row's values in index column order, so a later change to the
// row shows through the key. With index columns taken from row positions 3 and 1, item 0 is the
// row's value 3 and item 1 its value 1.
void TKDBTableManager::BuildKeyValuesInto(TKDBIndexKeyValues& Key, TKDBRowValues& RowValues, int32_t IndexNumber,
                                          bool IncludeRowID) {
  TKDBIndex* index = IndexAt(IndexNumber);
  TKDBIndexColumns* columns = index->ReadIndexColumns();
  const int32_t columnCount = columns->ReadCount();
  // The key refers to the row's own values: forget the old references, never null them. A key
  // built from the same row values before already holds these very references (each row of a
  // statement comes through the same row values): it is left as it is, the list unchanged.
  bool same = Key.ReadCount() == columnCount;
  // The comparison is of value pointers, not contents: the same row object refilled with another
  // row still counts as the same, because the references already see the new contents.
  for (int32_t position = 0; same && position < columnCount; ++position)
    same = Key.ReadItems(position) ==
           RowValues.GetValue(columns->GetIndexColumn(position)->ReadSourceColumn()->ReadPosition());
  if (!same) {
    Key.DeleteAll();
    for (int32_t position = 0; position < columnCount; ++position)
      Key.Add(RowValues.GetValue(columns->GetIndexColumn(position)->ReadSourceColumn()->ReadPosition()));
  }
  int32_t type = index->ReadIndexType();
  bool rowID = IncludeRowID && (type == 0 || type == 2 || type == 3);
  // The row ID comes from the row's value 0. It is rewritten on each build, even when the
  // references were kept, because the same row object may now carry another row; 0 is written when
  // the caller or the index type wants none.
  Key.WriteRowID(rowID ? RowValues.GetValue(0)->ReadAsInteger() : 0);
}

// Looks at the key last built for this index, so BuildKeyValues() must have run for the row in
// question. A key without items gives false.
bool TKDBTableManager::AnyKeyValueNull(int32_t IndexNumber) {
  TKDBIndexKeyValues& key = GetKeyValues(IndexNumber);
  for (int32_t position = 0; position < key.ReadCount(); ++position)
    if (key.ReadItems(position)->ReadNull()) return true;
  return false;
}

// Like AnyKeyValueNull(), this reads the key last built for the index. A key without items gives
// true.
bool TKDBTableManager::AllKeyValuesNull(int32_t IndexNumber) {
  TKDBIndexKeyValues& key = GetKeyValues(IndexNumber);
  for (int32_t position = 0; position < key.ReadCount(); ++position)
    if (!key.ReadItems(position)->ReadNull()) return false;
  return true;
}

// Tells whether the index entry has to move. Values not marked as modified are skipped without a
// comparison, and a value written back unchanged compares equal and does not count.
bool TKDBTableManager::KeyChanged(TKDBRowValues& RowValues, int32_t IndexNumber) {
  TKDBIndex* index = IndexAt(IndexNumber);
  TKDBIndexColumns* columns = index->ReadIndexColumns();
  TKDBRowsetRowValues& stored = StoredRow();
  for (int32_t position = 0; position < columns->ReadCount(); ++position) {
    TKDBIndexColumn* keyColumn = columns->GetIndexColumn(position);
    int32_t source = keyColumn->ReadSourceColumn()->ReadPosition();
    TKDBRowValue* value = RowValues.GetValue(source);
    if (!value->ReadModified()) continue;
    // The index column's collation decides, not the table column's: if it treats "abc" and "ABC"
    // as equal, that edit leaves the key where it is.
    if (value->Compare(*stored.GetValue(source), 0, false, keyColumn->ReadCollation()) != 0) return true;
  }
  return false;
}

// Unlike KeyChanged(), this goes through every value of the row and compares each modified one
// under its own collation. It stops at the first real difference.
bool TKDBTableManager::RowChanged(TKDBRowValues& RowValues) {
  TKDBRowsetRowValues& stored = StoredRow();
  for (int32_t position = 0; position < RowValues.ReadCount(); ++position) {
    TKDBRowValue* value = RowValues.GetValue(position);
    if (!value->ReadModified()) continue;
    if (value->Compare(*stored.GetValue(position), 0, false, value->ReadCollation()) != 0) return true;
  }
  return false;
}

// Looks for an equal key held by a row other than ExcludeRowNumber; 0 excludes no row. A row being
// updated passes its own number so that its own entry is not taken for a duplicate.
bool TKDBTableManager::KeyExists(TKDBIndexKeyValues& KeyValues, int32_t IndexNumber,
                                 int32_t ExcludeRowNumber) {
  TKDBIndexNavigator& navigator = Navigator(IndexNumber);
  bool changes = false;
  int32_t found = navigator.Search(KeyValues, 0, false, changes);
  // A first search that reports changes on disk is repeated once; if the repeat reports them
  // again, the index is treated as corrupt.
  if (changes) found = navigator.Search(KeyValues, 0, false, changes);
  if (changes) FIndexManager->RaiseIndexCorrupt(u"The index changed on disk during a key search");
  if (found != 0 || navigator.ReadEoF()) return false;
  if (ExcludeRowNumber == 0 || navigator.ReadRowNumber() != ExcludeRowNumber) return true;
  // The first match is the excluded row itself, so only the entry after it can be a duplicate.
  // With row 12 excluded and entries 5 (row 12) and 6 (row 20), a search for 5 steps on to 6,
  // which differs, and the answer is false; a second entry 5 would give true.
  if (!navigator.MoveNext(changes)) return false;
  return KeyValues.Compare(navigator.ReadKey(), 0, false) == 0;
}

void TKDBTableManager::AddKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber) {
  BuildKeyValues(RowValues, IndexNumber, true);
  Navigator(IndexNumber).Insert(GetKeyValues(IndexNumber), RowNumber);
}

// The key is rebuilt from RowValues, so these must hold the values the entry was stored under, not
// the new ones.
void TKDBTableManager::DeleteKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber) {
  BuildKeyValues(RowValues, IndexNumber, true);
  Navigator(IndexNumber).Delete(GetKeyValues(IndexNumber), RowNumber);
}

void TKDBTableManager::UpdateKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber) {
  if (!KeyChanged(RowValues, IndexNumber)) return;
  // Both keys at once: a key that moves within its leaf is done in one descent.
  BuildKeyValues(RowValues, IndexNumber, true);
  // The old key needs an object of its own: building it in the shared one would overwrite the new
  // key just built there. GetKeyValues(), called through BuildKeyValues() above, has already
  // synced this list's owner.
  TKDBIndexKeyValues& stored = *FStoredKeyValues.at(static_cast<size_t>(IndexNumber));
  BuildKeyValuesInto(stored, StoredRow(), IndexNumber, true);
  Navigator(IndexNumber).ChangeKey(stored, GetKeyValues(IndexNumber), RowNumber);
}

// Gets the words of the index's first column, which is the only column read here. A null value
// counts as empty text, and the text passes through the filter only if the index has a filter type
// column and the row's value in it is not null.
std::unique_ptr<TKDBWordList> TKDBTableManager::WordsOf(TKDBRowValues& RowValues, int32_t IndexNumber) {
  TKDBIndex* index = IndexAt(IndexNumber);
  TKDBRowValue* value =
      RowValues.GetValue(index->ReadIndexColumns()->GetIndexColumn(0)->ReadSourceColumn()->ReadPosition());
  KString text = value->ReadNull() ? KString() : value->ReadAsString();
  if (TKDBColumn* filterColumn = index->ReadTextFilterTypeColumn()) {
    TKDBRowValue* filterType = RowValues.GetValue(filterColumn->ReadPosition());
    if (!filterType->ReadNull()) {
      KString filtered;
      index->FilterText(filterType->ReadAsString(), text, filtered);
      text = std::move(filtered);
    }
  }
  return index->BuildWordList(text, false);
}

// Adds or removes one entry per word, reusing the index's shared key object: item 0 takes the
// word, and the row ID is set again for each word. An exception part way leaves the earlier words
// changed, so undoing them is up to the caller.
void TKDBTableManager::ChangeWordKeys(const TKDBWordList& Words, int32_t RowID, int32_t RowNumber,
                                      int32_t IndexNumber, bool Delete) {
  TKDBIndexKeyValues& key = GetKeyValues(IndexNumber);
  TKDBIndexNavigator& navigator = Navigator(IndexNumber);
  for (int32_t word = 0; word < Words.ReadNumWords(); ++word) {
    key.ReadItems(0)->WriteAsString(Words.ReadWords(word)->ReadValue());
    key.WriteRowID(RowID);
    if (Delete)
      navigator.Delete(key, RowNumber);
    else
      navigator.Insert(key, RowNumber);
  }
}

void TKDBTableManager::AddWords(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber) {
  ChangeWordKeys(*WordsOf(RowValues, IndexNumber), RowValues.GetValue(0)->ReadAsInteger(), RowNumber,
                 IndexNumber, false);
}

void TKDBTableManager::DeleteWords(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber) {
  ChangeWordKeys(*WordsOf(RowValues, IndexNumber), RowValues.GetValue(0)->ReadAsInteger(), RowNumber,
                 IndexNumber, true);
}

// Changes only the words that differ. Going from "red fox" to "red dog", the entry for "fox" is
// deleted, "dog" is inserted and "red" is not touched, provided the index keeps all three as
// words.
void TKDBTableManager::UpdateWords(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber) {
  TKDBIndex* index = IndexAt(IndexNumber);
  int32_t source = index->ReadIndexColumns()->GetIndexColumn(0)->ReadSourceColumn()->ReadPosition();
  TKDBColumn* filterColumn = index->ReadTextFilterTypeColumn();
  // A new filter type can yield other words from the same text, so it forces a comparison even
  // when the text itself was not modified.
  bool filterChanged =
      filterColumn != nullptr && RowValues.GetValue(filterColumn->ReadPosition())->ReadModified();
  if (!RowValues.GetValue(source)->ReadModified() && !filterChanged) return;
  // Both lists are complete before the first entry changes, so a failure while filtering or
  // splitting the text leaves the index as it was.
  std::unique_ptr<TKDBWordList> oldWords = WordsOf(StoredRow(), IndexNumber);
  std::unique_ptr<TKDBWordList> newWords = WordsOf(RowValues, IndexNumber);
  int32_t rowID = StoredRow().GetValue(0)->ReadAsInteger();
  ChangeWordKeys(*oldWords->Difference(*newWords), rowID, RowNumber, IndexNumber, true);
  ChangeWordKeys(*newWords->Difference(*oldWords), rowID, RowNumber, IndexNumber, false);
}

bool TKDBTableManager::VerifyKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber) {
  BuildKeyValues(RowValues, IndexNumber, true);
  return Navigator(IndexNumber).Verify(GetKeyValues(IndexNumber), RowNumber);
}

// Checks that each word of the row has its entry and stops at the first one that fails. An
// exception counts as a failed check instead of reaching the caller, so false can also mean that
// the words could not be built or read.
bool TKDBTableManager::VerifyTextKeys(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber) {
  try {
    std::unique_ptr<TKDBWordList> words = WordsOf(RowValues, IndexNumber);
    TKDBIndexKeyValues& key = GetKeyValues(IndexNumber);
    for (int32_t word = 0; word < words->ReadNumWords(); ++word) {
      key.ReadItems(0)->WriteAsString(words->ReadWords(word)->ReadValue());
      key.WriteRowID(RowValues.GetValue(0)->ReadAsInteger());
      if (!Navigator(IndexNumber).Verify(key, RowNumber)) return false;
    }
  } catch (...) {
    return false;
  }
  return true;
}

// ---- Indexes built after the rows ---------------------------------------------------------------

TKDBIndexManager* TKDBTableManager::GetIndexManager() {
  // Waiting keys go into the trees before the manager is handed out, so a caller does not see
  // indexes that lack rows. Code in this class that must not trigger this uses FIndexManager
  // directly.
  if (!FDeferredIndexes.empty()) EndDeferredIndexes();
  return FIndexManager.get();
}

// Starts holding back the keys of an empty table until they can be built in one go. The whole
// table qualifies or none of it: one unique index, one index of another type or one with a tree
// already is enough to refuse. The checks come before the first builder is made, so false leaves
// nothing deferred.
bool TKDBTableManager::BeginDeferredIndexes(int64_t MemoryBudget) {
  // A batch update keeps the changes in the caches as a transaction does, but for this table
  // alone: its end writes the built indexes with the rows.
  if (!FDeferredIndexes.empty() || FStatementUndo || (InTransaction() && !InBatchUpdate()) ||
      FIndexManager == nullptr || FIndexListView != nullptr || FRowsetManager == nullptr ||
      ReadRowCount() != 0)
    return false;
  SyncIndexAccess();
  TKDBIndexes* indexes = FTable->ReadIndexes();
  if (indexes->ReadCount() == 0 || indexes->ReadCount() != FIndexManager->ReadIndexHeaderCount())
    return false;
  for (int32_t number = 0; number < indexes->ReadCount(); ++number) {
    TKDBIndex* index = indexes->GetIndex(number);
    // Root number 0 means the index has no tree yet, the case in which BuildDeferredIndexes() can
    // build instead of insert.
    if (index->ReadIndexType() != IndexTypeIndex || index->ReadUniqueKeys() ||
        FIndexManager->ReadIndexHeader(number).RootNumber != 0)
      return false;
  }
  for (int32_t number = 0; number < indexes->ReadCount(); ++number)
    FDeferredIndexes.push_back(
        std::make_unique<TKDBIndexBuilder>(SessionCharacterSet(), indexes->GetIndex(number)));
  FDeferredIndexBudget = MemoryBudget;
  // Tells the two kinds of deferral apart: PutBatchKeys() leaves builders alone while this is
  // false.
  FBatchKeys = false;
  return true;
}

// Holds back keys on a table that may already have rows and trees. Unlike BeginDeferredIndexes(),
// it accepts a mix of indexes and defers only the plain, non-unique ones.
bool TKDBTableManager::BeginBatchKeys(int64_t MemoryBudget) {
  // Only the batch's abort takes back these rows (no statement of their own does), and only
  // this statement's own cursor uses the table: nothing reads the trees while keys wait.
  if (!FDeferredIndexes.empty() || !RowsUndoneByBatch() || FNestedBatches > 0 || ReadUseCount() != 1 ||
      HasTriggers() || IsPublished() || FIndexManager == nullptr || FIndexListView != nullptr ||
      !OnlyKeyConstraints())
    return false;
  SyncIndexAccess();
  TKDBIndexes* indexes = FTable->ReadIndexes();
  if (indexes->ReadCount() != FIndexManager->ReadIndexHeaderCount()) return false;
  // One slot per index, so a builder's place is its index number; an empty slot marks an index
  // whose keys are not deferred. With a unique index 0 and a plain index 1, the list is empty
  // slot, builder.
  std::vector<std::unique_ptr<TKDBIndexBuilder>> builders(static_cast<size_t>(indexes->ReadCount()));
  bool any = false;
  for (int32_t number = 0; number < indexes->ReadCount(); ++number) {
    TKDBIndex* index = indexes->GetIndex(number);
    if (index->ReadIndexType() != IndexTypeIndex || index->ReadUniqueKeys()) continue;
    builders[static_cast<size_t>(number)] = std::make_unique<TKDBIndexBuilder>(SessionCharacterSet(), index);
    any = true;
  }
  // A list of only empty slots would still make FDeferredIndexes non-empty, which the other
  // methods read as keys waiting.
  if (!any) return false;
  FDeferredIndexes = std::move(builders);
  FDeferredIndexBudget = MemoryBudget;
  FBatchKeys = true;
  return true;
}

// Puts the waiting keys into the trees, index by index. With KeepDeferring the same builders go
// back afterwards and take further keys; otherwise the deferral is over. On an exception they are
// discarded with their keys, so the caller has to undo the rows.
void TKDBTableManager::BuildDeferredIndexes(bool KeepDeferring) {
  // Taken first: a failure below must not leave the deferral to be tried again on a half-made
  // tree.
  std::vector<std::unique_ptr<TKDBIndexBuilder>> builders = std::move(FDeferredIndexes);
  FDeferredIndexes.clear();
  if (!KeepDeferring) FBatchKeys = false;
  // The loop switches the manager's current index number, so the old one is put back on both the
  // normal and the failing path.
  const int32_t active = FIndexManager->ReadIndexNumber();
  try {
    for (size_t number = 0; number < builders.size(); ++number) {
      if (!builders[number]) continue;
      FIndexManager->WriteIndexNumber(static_cast<int32_t>(number));
      // An index without a tree is built whole; one that has a tree gets the keys inserted in
      // order through its navigator.
      if (FIndexManager->ReadRootNumber() == 0)
        builders[number]->Build(*FIndexManager);
      else
        builders[number]->InsertInOrder(Navigator(static_cast<int32_t>(number)));
    }
  } catch (...) {
    FIndexManager->WriteIndexNumber(active);
    FBatchKeys = false;
    throw;
  }
  FIndexManager->WriteIndexNumber(active);
  // The trees have changed beneath the navigators, so a position remembered from before may no
  // longer point at the same entry.
  for (auto& navigator : FIndexNavigators) navigator->ClearPosition();
  if (KeepDeferring) FDeferredIndexes = std::move(builders);
}

// Acts only on keys deferred by BeginBatchKeys(). The flag is cleared even if no keys were
// waiting, so a finished batch does not leave it set.
void TKDBTableManager::PutBatchKeys(bool KeepDeferring) {
  if (FBatchKeys && !FDeferredIndexes.empty()) BuildDeferredIndexes(KeepDeferring);
  if (!KeepDeferring) FBatchKeys = false;
}

// Does the build as a write of its own, under the transaction lock and between StartWriting() and
// WriteAfterChange(). Without waiting keys it returns before taking the lock.
void TKDBTableManager::EndDeferredIndexes() {
  if (FDeferredIndexes.empty()) return;
  UnderObjectLock(ltTransaction, [&] {
    StartWriting();
    BuildDeferredIndexes();
    WriteAfterChange();
  });
}

// ---- Index changes of DDL -----------------------------------------------------------------------

void TKDBTableManager::MakeIndexAccess(int32_t IndexNumber) {
  (void)IndexNumber;
  // An awaited index list left by an earlier drop no longer applies. Access is marked stale as a
  // whole rather than for one index, which is why the number is not used.
  FIndexAccessAwaited.clear();
  FIndexAccessStale = true;
  SyncIndexAccess();
}

void TKDBTableManager::FreeIndexAccess(int32_t IndexNumber) {
  (void)IndexNumber;
  FIndexAccessAwaited.clear();
  FIndexAccessStale = true;
  SyncIndexAccess();
}

// Sets the list that index access is expected to match once the drop is complete: the present one
// without the dropped entry. Dropping number 1 from A, B, C leaves A, C, so C moves from number 2
// to 1. Objects made under the old numbers are cleared before the sync, as they would belong to
// the wrong index.
void TKDBTableManager::AwaitIndexDropped(int32_t IndexNumber) {
  FIndexAccessAwaited = FIndexAccessFor;
  if (IndexNumber >= 0 && IndexNumber < static_cast<int32_t>(FIndexAccessAwaited.size()))
    FIndexAccessAwaited.erase(FIndexAccessAwaited.begin() + IndexNumber);
  FIndexNavigators.clear();
  FKeyValues.clear();
  FStoredKeyValues.clear();
  FIndexAccessStale = true;
  SyncIndexAccess();
}

// Visits the live rows in row number order, starting at 1, and returns false as soon as the
// progress check asks to stop. An empty file skips the loop, so the percentage is not divided by
// zero.
bool TKDBTableManager::ScanRows(
    const std::function<void(int32_t RowNumber, TKDBRowsetRowValues& Values)>& Visit) {
  int32_t last = FRowsetManager->ReadLastNumber();
  std::unique_ptr<TKDBRowsetRow> row;
  std::unique_ptr<TKDBRowsetRowValues> values = CreateRowValues(row);
  for (int32_t number = 1; number <= last; ++number) {
    TKDBRowsetRow* stored =
        FRowsetManager->GetRow(number, true, 1, FRowsetManager->ReadMaxReadAheadBufferCount());
    bool live = stored->ReadStatus() != rsDeleted;
    // Visit gets a copy, and the manager's row is given back first. That lets the visitor fetch
    // the same row again and change it, as BuildIndex() does with a refused row.
    if (live) row->Assign(*stored);
    FRowsetManager->PutRow(stored);
    if (live) {
      values->WriteRow(row.get());
      Visit(number, *values);
    }
    // Adding half of last rounds to the nearest percent: row 2 of 3 gives (200 + 1) / 3 = 67. The
    // 64-bit product keeps number * 100 from overflowing in large tables.
    int32_t percent = static_cast<int32_t>((static_cast<int64_t>(number) * 100 + last / 2) / last);
    if (!CheckProgressInterval(percent)) return false;
  }
  return true;
}

// Adds an entry, or the entries of its words, for each live row. False means the scan was stopped
// through the progress check, and the index is then incomplete; the callers here restore the
// backup copy in that case. Other failures arrive as exceptions, after the progress has been
// ended.
bool TKDBTableManager::BuildIndex(int32_t IndexNumber, bool RemoveDuplicateRows) {
  StartProgress(KString());
  bool result = true;
  try {
    bool text = IndexAt(IndexNumber)->ReadIndexType() == IndexTypeText;
    result = ScanRows([&](int32_t RowNumber, TKDBRowsetRowValues& Values) {
      try {
        if (text)
          AddWords(Values, RowNumber, IndexNumber);
        else
          AddKey(Values, RowNumber, IndexNumber);
      } catch (const EKDBException& error) {
        // Only this error, and only with RemoveDuplicateRows, costs the row its place; anything
        // else ends the build.
        if (error.ErrorCode() != 601 || !RemoveDuplicateRows) throw;
        // The row whose key the index refuses leaves the table, and the repair says so.
        TKDBRowsetRow* refused = FRowsetManager->GetRow(RowNumber, false, 0, 1);
        refused->WriteStatus(rsDeleted);
        FRowsetManager->SetNextFreeRow(refused);
        FRowsetManager->DecRowCount();
        FRowsetManager->PutRow(refused);
        // RestoreIndexBackupCopy() reads this flag to decide whether the old headers may be
        // written back.
        FIndexBuildDeletedRows = true;
      }
    });
  } catch (...) {
    EndProgress();
    throw;
  }
  EndProgress();
  return result;
}

void TKDBTableManager::CreateIndexBackupCopy() {
  FHeadersBeforeIndexChange.clear();
  FIndexBuildDeletedRows = false;
  // The index file is left out because its copy brings its header back too; the other files have
  // no copy, so their header images are kept in memory.
  for (TKDBTableFileManager* file : FileSet())
    if (file != FIndexManager.get()) FHeadersBeforeIndexChange.emplace_back(file, file->ReadHeaderImage());
  FIndexManager->CreateBackupCopy(false);
  // From here until the catalog and every header agree, a kill is finished or undone from the
  // journal at the next open, with the copy as the index file's before-state.
  BeginStructureChange(FIndexManager->ReadFileName() + ReadSettings().ReadCopyExtension());
}

// The order matters: the index file and headers are put back first, then the journal's unit is
// closed, and only then is the copy deleted, since until that point the journal needs it as the
// before-state.
void TKDBTableManager::RestoreIndexBackupCopy() {
  FIndexManager->RestoreBackupCopy(false);
  // Rows an index build took out stay out: their file's old header would no longer describe it.
  if (!FIndexBuildDeletedRows)
    for (auto& [file, image] : FHeadersBeforeIndexChange) file->WriteHeaderImage(image);
  FHeadersBeforeIndexChange.clear();
  // The files are as before the change: the journal's unit has nothing left to undo.
  EndStructureChange();
  FIndexManager->DropBackupCopy();
  ReloadFileHeaders();
}

// Closes a successful change. Pending changes are written before the unit ends, and the copy goes
// only after that; the headers are reread last.
void TKDBTableManager::DropIndexBackupCopy() {
  // What the change left pending (a new checksum in the headers) is kept, not reread away.
  Write(true);
  EndStructureChange();
  FHeadersBeforeIndexChange.clear();
  FIndexManager->DropBackupCopy();
  ReloadFileHeaders();
}

// On true the backup copy and the structure change are still open, and DropIndexBackupCopy()
// closes them. On false or an exception everything has been restored. CreateEmpty leaves out the
// scan, so existing rows get no entries.
bool TKDBTableManager::CreateIndex(int32_t IndexNumber, bool CreateEmpty) {
  CreateIndexBackupCopy();
  bool built = true;
  try {
    FIndexManager->CreateIndex(IndexNumber);
    MakeIndexAccess(IndexNumber);
    if (!CreateEmpty) built = BuildIndex(IndexNumber, false);
    // The last write stays inside: a failed one leaves the index file for the copy to put back.
    if (built) WriteFilesModified();
  } catch (...) {
    // Access is refreshed before the file goes back, so navigators made for the new index are not
    // kept over the restored file.
    FreeIndexAccess(IndexNumber);
    RestoreIndexBackupCopy();
    throw;
  }
  if (!built) {
    FreeIndexAccess(IndexNumber);
    RestoreIndexBackupCopy();
    return false;
  }
  return true;
}

// First half of an alteration. On success the copy stays open across calls, until EndAlterIndex()
// fails, CancelAlterIndex() runs or DropIndexBackupCopy() closes it.
void TKDBTableManager::BeginAlterIndex(int32_t IndexNumber) {
  CreateIndexBackupCopy();
  try {
    FIndexManager->AlterIndex(IndexNumber);
    FreeIndexAccess(IndexNumber);
    WriteFilesModified();
  } catch (...) {
    RestoreIndexBackupCopy();
    throw;
  }
}

// Second half: refills the altered index from the rows. It makes no copy of its own and relies on
// the one from BeginAlterIndex(), so it must not be called without it. Rows removed as duplicates
// stay removed even if the build then fails.
bool TKDBTableManager::EndAlterIndex(int32_t IndexNumber, bool RemoveDuplicateRows) {
  bool built = false;
  try {
    MakeIndexAccess(IndexNumber);
    built = BuildIndex(IndexNumber, RemoveDuplicateRows);
    if (built) WriteFilesModified();
  } catch (...) {
    RestoreIndexBackupCopy();
    throw;
  }
  if (!built) {
    RestoreIndexBackupCopy();
    return false;
  }
  return true;
}

void TKDBTableManager::CancelAlterIndex(int32_t IndexNumber) {
  (void)IndexNumber;
  RestoreIndexBackupCopy();
}

// With CreateBackup false nothing is restored here on failure, so the caller must hold a backup
// copy of its own if it wants to go back.
bool TKDBTableManager::DropIndex(int32_t IndexNumber, bool CreateBackup) {
  if (CreateBackup) CreateIndexBackupCopy();
  bool dropped = false;
  try {
    dropped = FIndexManager->DropIndex(IndexNumber);
    if (dropped) {
      AwaitIndexDropped(IndexNumber);
      WriteFilesModified();
    }
  } catch (...) {
    if (CreateBackup) RestoreIndexBackupCopy();
    throw;
  }
  // Nothing was dropped, but the copy and the structure change are open; restoring closes both.
  if (!dropped && CreateBackup) RestoreIndexBackupCopy();
  return dropped;
}

}  // namespace kdb
