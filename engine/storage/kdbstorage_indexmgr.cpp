// The index file manager: header records per index, pages handed out from and returned to the
// shared free list, creating, emptying and removing an index's pages, space figures, the text
// dump and the cost figure of the query planner. Verification lives in its own unit.
#include "engine/storage/kdbstorage_indexmgr.h"

#include <cmath>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_index.h"
#include "platform/os/oswholefile.h"

namespace kdb {

namespace {

// Shared by the corruption messages so that page numbers read alike in them.
KString PageNumberText(int32_t Number) {
  return IntToKStr(Number);
}

// Hands a fetched page back on every path.
struct TIndexPageGuard {
  // The destructor calls PutPage on return and on unwinding alike, so a walk that raises deep
  // inside a tree still hands back the page held at each level above. The guard must not outlive
  // the manager it refers to.
  TKDBIndexManager& Manager;
  TKDBIndexPage* Page;
  ~TIndexPageGuard() { Manager.PutPage(Page); }
};

}  // namespace

TKDBIndexManager::TKDBIndexManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition,
                                   TKDBIndexFileTable* IndexTable)
    : TKDBTableFileManager(Owner, std::move(Definition)), FIndexTable(IndexTable) {}

void TKDBIndexManager::RaiseIndexCorrupt(const KString& Msg) {
  RaiseCorruptError(Msg);
  // An override that returned must not let the caller go on with a corrupt tree.
  throw EKDBException(601, Msg);
}

// ---- Records ------------------------------------------------------------------------------------

void TKDBIndexManager::RaiseInvalidIndexNumber(int32_t Index) {
  throw EKDBException(601, FormatText(u"Invalid index number %s", {IntToKStr(Index)}));
}

void TKDBIndexManager::WriteRootNumber(int32_t Value) {
  TKDBIndexHeader& header = Active();
  // An unchanged root must not move the change counter, since that would make remembered descents
  // look stale for nothing, nor mark the header modified.
  if (header.RootNumber == Value) return;
  header.RootNumber = Value;
  NoteTreeChange(FIndexNumber);
  MarkModified();
}

// Adds the index's own counter to the structure counter, so one increment of FStructureChanges
// moves the result for every index at once. With 3 tree changes and 2 structure changes the result
// is 5. A number with no counter yet contributes 0 instead of failing. Only a difference from an
// earlier result means anything, not its size.
uint32_t TKDBIndexManager::ReadTreeChanges(int32_t IndexNumber) const {
  uint32_t changes = IndexNumber >= 0 && static_cast<size_t>(IndexNumber) < FTreeChanges.size()
                         ? FTreeChanges[static_cast<size_t>(IndexNumber)]
                         : 0;
  return changes + FStructureChanges;
}

void TKDBIndexManager::NoteTreeChange(int32_t IndexNumber) {
  if (IndexNumber < 0) return;
  // The list grows to reach the number and the new counters start at 0: with two counters held, a
  // first change of index 4 makes five, and only the last becomes 1.
  if (static_cast<size_t>(IndexNumber) >= FTreeChanges.size()) FTreeChanges.resize(static_cast<size_t>(IndexNumber) + 1);
  ++FTreeChanges[static_cast<size_t>(IndexNumber)];
}

void TKDBIndexManager::WriteInternalPages(int32_t Value) {
  TKDBIndexHeader& header = Active();
  if (header.InternalPages == Value) return;
  header.InternalPages = Value;
  MarkModified();
}

void TKDBIndexManager::WriteInternalKeys(int32_t Value) {
  TKDBIndexHeader& header = Active();
  if (header.InternalKeys == Value) return;
  header.InternalKeys = Value;
  MarkModified();
}

// The division drops the remainder, so 7 entries on 2 pages give 3. An index without internal
// pages gives 0 instead of dividing by zero.
int32_t TKDBIndexManager::ReadAverageInternalKeys() const {
  const TKDBIndexHeader& header = Active();
  return header.InternalPages <= 0 ? 0 : header.InternalKeys / header.InternalPages;
}

int32_t TKDBIndexManager::ReadAverageExternalKeys() const {
  const TKDBIndexHeader& header = Active();
  return header.ExternalPages <= 0 ? 0 : header.ExternalKeys / header.ExternalPages;
}

TKDBIndex* TKDBIndexManager::ReadActiveIndex() {
  TKDBIndexes* indexes = FIndexTable->ReadIndexes();
  // The table's list can be absent or shorter than the active number; the caller then gets null,
  // not an exception. This bound is the list's count, whereas Active() checks against the header
  // records held here.
  if (indexes == nullptr || FIndexNumber < 0 || FIndexNumber >= indexes->ReadCount()) return nullptr;
  return indexes->GetIndex(FIndexNumber);
}

// Delta may be negative. The sum is not checked against zero, so callers must pair each entry
// removed with one counted earlier.
void TKDBIndexManager::AdjustExternalKeys(int32_t Delta) {
  Active().ExternalKeys += Delta;
  MarkModified();
}

void TKDBIndexManager::AdjustInternalKeys(int32_t Delta) {
  Active().InternalKeys += Delta;
  MarkModified();
}

// ---- File kind ------------------------------------------------------------------------------------

KString TKDBIndexManager::GetDefaultFileExtension() {
  return ReadTableManager()->ReadSettings().ReadIndexExtension();
}

int32_t TKDBIndexManager::ReadAvailableHeaderSize() {
  return ReadDefinition().SystemTable ? 1024 : 8192;
}

// For two records the sum is 54 + 40 = 94, rounded up to 96.
int32_t TKDBIndexManager::HeaderSizeFor(int32_t Records) {
  return RoundUpToMultiple(CommonHeaderSize + IndexHeaderRecordSize * Records, 8);
}

// Goes by the records held here, not by the table's index list. The two differ while a new index
// is already in the list but CreateIndex has not yet given it a record.
int32_t TKDBIndexManager::ReadActualHeaderSize() {
  return HeaderSizeFor(ReadIndexHeaderCount());
}

// The limit follows from the header area. With 1024 bytes, (1024 - 54) / 20 gives 48, and 48
// records take 1014 bytes, rounded to 1016, which fits. With 8192 bytes the same steps give 406.
// The loop before the error lowers the figure if rounding up to 8 would push it over the area.
int32_t TKDBIndexManager::TableIndexCount() {
  TKDBIndexes* indexes = FIndexTable->ReadIndexes();
  int32_t count = indexes == nullptr ? 0 : indexes->ReadCount();
  int32_t available = ReadAvailableHeaderSize();
  if (HeaderSizeFor(count) > available) {
    // The records must never spill into page 1.
    int32_t maximum = (available - CommonHeaderSize) / IndexHeaderRecordSize;
    while (maximum > 0 && HeaderSizeFor(maximum) > available) --maximum;
    const TKDBTableFileDefinition& table = ReadDefinition();
    throw EKDBException(405, FormatText(u"The maximum number of %ss in the %s %s has been reached (%s)",
                                        {u"index", table.TypeName, table.Name, IntToKStr(maximum)}));
  }
  return count;
}

void TKDBIndexManager::InitializeHeader() {
  // Counted before the base call, so a table with too many indexes is refused before the header is
  // touched.
  int32_t count = TableIndexCount();
  TKDBTableFileManager::InitializeHeader();
  FIndexHeaders.assign(static_cast<size_t>(count), TKDBIndexHeader{});
}

void TKDBIndexManager::LoadHeader() {
  TKDBTableFileManager::LoadHeader();
  // The records may now differ from what a remembered descent saw, so the results of
  // ReadTreeChanges move for every index.
  ++FStructureChanges;
  TKDBMemoryStream& stream = ReadHeaderStream();
  // The number of records is not read from the stream: as many are read as FIndexHeaders already
  // holds. The list must therefore have its right length before a load, which InitializeHeader,
  // CreateIndex, DropIndex and ReloadCopiedHeader see to.
  for (TKDBIndexHeader& header : FIndexHeaders) {
    header.RootNumber = stream.ReadInteger();
    header.InternalPages = stream.ReadInteger();
    header.InternalKeys = stream.ReadInteger();
    header.ExternalPages = stream.ReadInteger();
    header.ExternalKeys = stream.ReadInteger();
  }
}

void TKDBIndexManager::SaveHeader(bool IncrementUpdateCounter) {
  TKDBTableFileManager::SaveHeader(IncrementUpdateCounter);
  TKDBMemoryStream& stream = ReadHeaderStream();
  // The five fields must go out in the order LoadHeader takes them in, directly after the common
  // bytes written by the base call.
  for (const TKDBIndexHeader& header : FIndexHeaders) {
    stream.WriteInteger(header.RootNumber);
    stream.WriteInteger(header.InternalPages);
    stream.WriteInteger(header.InternalKeys);
    stream.WriteInteger(header.ExternalPages);
    stream.WriteInteger(header.ExternalKeys);
  }
}

void TKDBIndexManager::KeepHeaderFields(std::vector<int64_t>& Fields) {
  // Every row change keeps them: stored in place, the room sized only when the count moved.
  const size_t count = 5 * FIndexHeaders.size();
  if (Fields.size() != count) Fields.resize(count);
  // Each record takes five consecutive slots in the order RestoreHeaderFields expects, so record 2
  // starts at slot 10.
  int64_t* kept = Fields.data();
  for (const TKDBIndexHeader& header : FIndexHeaders) {
    kept[0] = header.RootNumber;
    kept[1] = header.InternalPages;
    kept[2] = header.InternalKeys;
    kept[3] = header.ExternalPages;
    kept[4] = header.ExternalKeys;
    kept += 5;
  }
}

void TKDBIndexManager::RestoreHeaderFields(const int64_t* Fields, size_t Count) {
  ++FStructureChanges;
  for (TKDBIndexHeader& header : FIndexHeaders) {
    // A short array restores whole records only: with 12 values and three records, the first two
    // are restored and the third keeps what it had.
    if (Count < 5) break;
    header.RootNumber = static_cast<int32_t>(Fields[0]);
    header.InternalPages = static_cast<int32_t>(Fields[1]);
    header.InternalKeys = static_cast<int32_t>(Fields[2]);
    header.ExternalPages = static_cast<int32_t>(Fields[3]);
    header.ExternalKeys = static_cast<int32_t>(Fields[4]);
    Fields += 5;
    Count -= 5;
  }
}

std::unique_ptr<TKDBTableFileBuffer> TKDBIndexManager::CreateBuffer() {
  return std::make_unique<TKDBIndexPage>(this, this);
}

int32_t TKDBIndexManager::GetDefaultMaxBufferCount() {
  const TKDBTableFileDefinition& table = ReadDefinition();
  // At least 1, so that a definition without a page size cannot cause a division by zero below.
  int32_t pageSize = std::max(table.IndexPageSize, 1);
  // The table's default buffer size holds a handful of pages only: a join looking up keys once
  // per outer row would read most of the index from the disk again each time. The session's
  // budget, when larger, holds the pages a whole index of common size has.
  const int32_t budget = std::max(table.IndexCacheBytes, table.SessionIndexCacheBytes);
  // A budget of 8 MB with pages of 4096 bytes gives 2048 buffers. A budget of 512 KB would give
  // 128 and is lifted to the floor of 256.
  return std::max(budget / pageSize, 256);
}

int32_t TKDBIndexManager::ReadBufferSize() {
  return ReadDefinition().IndexPageSize;
}

void TKDBIndexManager::CreateBackupCopy(bool UseRename) {
  TKDBTableFileManager::CreateBackupCopy(UseRename);
  // The copy's bytes were flushed by the base; its directory entry (or the rename) needs the
  // folder synced. Memory-only and temporary files have nothing to protect.
  const TKDBTableFileDefinition& table = ReadDefinition();
  if (ReadFileManager().GetVirtualOnly() || table.Temporary || table.TemporaryForSession) return;
  os::SyncDirectory(ReadPath());
}

// ---- Pages ----------------------------------------------------------------------------------------

std::unique_ptr<TKDBIndexPage> TKDBIndexManager::CreateNewPage() {
  auto page = std::make_unique<TKDBIndexPage>(this, this);
  page->Initialize();
  return page;
}

// Passes a change on disk back to the caller, who must look at FoundChanges before using the
// result. The other form turns the same finding into an error.
TKDBIndexPage* TKDBIndexManager::GetPage(int32_t PageNumber, bool& FoundChanges) {
  return static_cast<TKDBIndexPage*>(GetBuffer(PageNumber, false, FoundChanges, 0, 0));
}

TKDBIndexPage* TKDBIndexManager::GetPage(int32_t PageNumber) {
  bool changes = false;
  TKDBIndexPage* page = GetPage(PageNumber, changes);
  if (changes) RaiseChangedOnDisk(PageNumber);
  return page;
}

void TKDBIndexManager::RaiseChangedOnDisk(int32_t PageNumber) {
  RaiseIndexCorrupt(FormatText(u"The %s %s changed on disk while the table was locked",
                               {u"index page", PageNumberText(PageNumber)}));
}

TKDBIndexPage* TKDBIndexManager::GetTreePage(int32_t PageNumber, TKDBTreePlace Place, bool WithChanges,
                                             bool& FoundChanges) {
  // Starting with null makes the inline form look the active index up on this call, so nothing is
  // carried over from an earlier fetch.
  TKDBIndex* active = nullptr;
  return GetTreePage(PageNumber, Place, WithChanges, FoundChanges, active);
}

TKDBIndexPage* TKDBIndexManager::FetchTreePage(TKDBIndexPage* Page, int32_t PageNumber, TKDBTreePlace Place,
                                               bool WithChanges, bool& FoundChanges, TKDBIndex*& Active) {
  // A page passed in was found in the cache but did not fit its place. It skips the fetch and goes
  // straight to the check, which fails again and words the refusal.
  if (Page == nullptr) {
    if (PageNumber < 1 || PageNumber > ReadLastNumber()) RaiseInvalidPointer(PageNumber);
    // GetPage's two forms in one call of the cache.
    Page = static_cast<TKDBIndexPage*>(GetBuffer(PageNumber, false, FoundChanges, 0, 0));
    // A caller that did not ask for changes cannot handle them, so the flag is cleared and the
    // change raised as an error. With WithChanges set, the flag stays for the caller.
    if (!WithChanges && FoundChanges) {
      FoundChanges = false;
      RaiseChangedOnDisk(PageNumber);
    }
    // Null leaves the method without an error; FoundChanges tells the caller that the file changed
    // and the walk has to start over.
    if (Page == nullptr) return nullptr;
    // Read again after the fetch, because a pointer learnt before it may belong to an index list
    // that has since been replaced.
    Active = ReadActiveIndex();
  }
  if (!TreePageFits(*Page, Place, Active))
    RefuseTreePage(Page, PageNumber, Page->ReadOwnerIndex() != Active, TypeFits(Page->ReadPageType(), Place));
  return Page;
}

void TKDBIndexManager::RaiseInvalidPointer(int32_t PageNumber) {
  RaiseCorruptError(FormatText(u"Invalid %s pointer (%s)", {u"index page", PageNumberText(PageNumber)}));
}

void TKDBIndexManager::RefuseTreePage(TKDBIndexPage* Page, int32_t PageNumber, bool Foreign, bool TypeFits) {
  // The text is built while the page is still held, since the page type is read from it; only then
  // is the page handed back. Foreign comes first, because the type or entry count of another
  // index's page says little about this tree.
  const KString problem = Foreign     ? KString(u"belongs to another index")
                          : !TypeFits ? u"has the wrong page type " + IntToKStr(Page->ReadPageType())
                                      : KString(u"is empty");
  PutPage(Page);
  RaiseCorruptError(FormatText(u"The %s %s %s", {u"index page", PageNumberText(PageNumber), problem}));
}

// Pops the head of the free list. If the head is 7 and page 7 links to 4, the caller gets page 7
// and the head becomes 4. The page comes back fetched and must be returned with PutPage. The
// active index must be set beforehand, because its record takes the page count.
TKDBIndexPage* TKDBIndexManager::GetNextFreePage(uint8_t NewPageType) {
  int32_t number = ReadNextFreeNumber();
  // A head one past the last page means that no freed page is waiting and the file grows by one.
  bool append = number == ReadNextNumber();
  if (number < 1 || number > ReadNextNumber())
    RaiseCorruptError(
        FormatText(u"Invalid free %s list pointer (%s)", {u"index page", PageNumberText(number)}));
  TKDBIndexPage* page = GetPage(number);
  // Read before Initialize below resets the page. An appended page has no successor, so the list
  // is left empty with 0.
  int32_t next = append ? 0 : page->ReadNextNumber();
  KString problem;
  // Free pages are marked empty when freed: one with entries belongs to a tree.
  if (page->ReadUseCount() != 1 || (!append && page->ReadKeyCount() != 0))
    problem = FormatText(u"The free %s %s is in use", {u"index page", PageNumberText(number)});
  else if (next < 0 || next > ReadLastNumber() || next == number)
    problem = FormatText(u"Invalid next free %s pointer (%s)", {u"index page", PageNumberText(next)});
  if (!problem.empty()) {
    // The page must go back before the error leaves, as no guard holds it here.
    PutPage(page);
    RaiseCorruptError(problem);
  }
  WriteNextFreeNumber(next);
  page->Initialize();
  page->WritePageType(NewPageType);
  page->WriteModified(true);
  // A root that is not a leaf is of neither kind and adds to no page count. A root that is also a
  // leaf counts as external. SetNextFreePage makes the same distinction in reverse, so the two
  // must be changed together.
  if (NewPageType == IndexPageInternal)
    IncInternalPages();
  else if (NewPageType > IndexPageInternal)
    ++Active().ExternalPages;
  MarkModified();
  return page;
}

void TKDBIndexManager::SetNextFreePage(TKDBIndexPage* FreePage) {
  // The type must be taken before Initialize clears it, as it decides which count goes down. The
  // active index must be the page's own, or another record would lose the page.
  uint8_t type = FreePage->ReadPageType();
  if (type > IndexPageInternal)
    --Active().ExternalPages;
  else if (type == IndexPageInternal)
    DecInternalPages();
  // The stored head becomes the freed page's link, and the freed page becomes the new head:
  // freeing page 9 with head 4 makes the list 9, then 4. The page freed last is thus handed out
  // first.
  int32_t head = ReadStoredNextFreeNumber();
  // Marked empty, so that the page loads under whichever index takes it next.
  FreePage->Initialize();
  FreePage->WriteNextNumber(head);
  FreePage->WriteModified(true);
  WriteNextFreeNumber(FreePage->ReadNumber());
  MarkModified();
}

// ---- Index operations -------------------------------------------------------------------------------

void TKDBIndexManager::ReloadCopiedHeader(int32_t RecordCount) {
  ++FStructureChanges;
  ClearBuffers(false);
  // The length must be set before DiscardChanges reads the header again, since LoadHeader fills
  // just the records it finds in the list.
  FIndexHeaders.assign(static_cast<size_t>(std::max(RecordCount, 0)), TKDBIndexHeader{});
  // The copied file may hold fewer records than the old active number needs; position 0 is the
  // neutral start.
  FIndexNumber = 0;
  DiscardChanges();
}

// The table's index list must already contain the new index, because the valid range comes from
// its count. Setting FIndexNumber last among the checks leaves the active index alone when the
// number is refused.
void TKDBIndexManager::CreateIndex(int32_t IndexNumberToCreate) {
  ++FStructureChanges;
  int32_t count = TableIndexCount();
  if (IndexNumberToCreate < 0 || IndexNumberToCreate >= count)
    throw EKDBException(601, FormatText(u"Invalid index number %s", {IntToKStr(IndexNumberToCreate)}));
  FIndexNumber = IndexNumberToCreate;
  // A record inserted where the index joined the list keeps every other record with its index.
  if (ReadIndexHeaderCount() < count)
    FIndexHeaders.insert(FIndexHeaders.begin() + IndexNumberToCreate, TKDBIndexHeader{});
  FIndexHeaders.resize(static_cast<size_t>(count));
  // Also clears the record when the position already had one and nothing was inserted, so the
  // index starts without a root.
  Active() = TKDBIndexHeader{};
  MarkModified();
  WriteChanges(true);
}

void TKDBIndexManager::AlterIndex(int32_t IndexNumberToAlter) {
  ++FStructureChanges;
  FIndexNumber = IndexNumberToAlter;
  // The pages have to be freed while the record still names the root; once it is zeroed, nothing
  // leads to them. Freeing also lowers the record's page counts, so it must come before the reset.
  if (ReadRootNumber() > 0) {
    TKDBSparseBitmap seen(true, false, 0);
    int32_t freed = 0;
    FreeIndexPages(ReadRootNumber(), ReadExternalKeys(), freed, seen, 0);
  }
  Active() = TKDBIndexHeader{};
  MarkModified();
  WriteChanges(true);
}

bool TKDBIndexManager::DropIndex(int32_t IndexNumberToDrop) {
  ++FStructureChanges;
  // Becomes the active index because the freeing below reads the root and adjusts the counts
  // through the active record.
  FIndexNumber = IndexNumberToDrop;
  bool completed = true;
  if (ReadRootNumber() > 0) {
    TKDBSparseBitmap seen(true, false, 0);
    int32_t freed = 0;
    completed = FreeIndexPages(ReadRootNumber(), ReadExternalKeys(), freed, seen, 0);
    if (completed) WriteRootNumber(0);
  }
  if (!completed) {
    // Some pages may already be on the free list in memory. Dropping the unsaved changes brings
    // back the tree and the counts as they were.
    DiscardChanges();
    return false;
  }
  // Later records move down one position and must keep matching the table's index list, in which
  // IndexNumber is a position.
  FIndexHeaders.erase(FIndexHeaders.begin() + IndexNumberToDrop);
  MarkModified();
  WriteChanges(true);
  // The old number now names the next index, or nothing if the last one was dropped.
  FIndexNumber = 0;
  return true;
}

// Works from the leaves up and returns false only when the progress check asks to stop. RowsFreed
// adds up over the whole walk and feeds the percentage.
bool TKDBIndexManager::FreeIndexPages(int32_t PageNumber, int32_t TotalRows, int32_t& RowsFreed,
                                      TKDBSparseBitmap& Seen, int32_t Depth) {
  // A pointer outside the file or to a page already seen is passed over as done, so that a damaged
  // tree can still be removed. VisitTree raises an error for the same pointers.
  if (PageNumber <= 0 || PageNumber > ReadLastNumber() || Seen.BitSet(PageNumber)) return true;
  if (Depth >= MaximumIndexLevels)
    RaiseCorruptError(
        FormatText(u"Invalid recursive %s pointer (%s)", {u"index page", PageNumberText(PageNumber)}));
  // Marked before going down, so that a child pointing back to this page ends there and does not
  // free it twice.
  Seen.SetBit(PageNumber);
  TKDBIndexPage* page = GetPage(PageNumber);
  TIndexPageGuard guard{*this, page};
  if (page->ReadUseCount() != 1) return true;
  if (page->IsLeaf()) {
    // Taken before SetNextFreePage, which empties the page.
    RowsFreed += page->ReadRowCount();
    SetNextFreePage(page);
    return true;
  }
  bool proceed = true;
  // The loop below handles an entry before it asks for the next, so an empty internal page must
  // not enter it.
  if (page->ReadKeyCount() > 0) {
    TKDBIndexKey key(ReadCharacterSet(), page->ReadOwnerIndex());
    key.WriteIndexPage(page);
    key.First();
    do {
      proceed = FreeIndexPages(key.ReadNumber(), TotalRows, RowsFreed, Seen, Depth + 1);
      if (proceed) {
        // After 250 of 1000 rows the share is 25. It is capped at 100 because the recorded total
        // may be lower than the rows actually found, and a total of 0 counts as finished.
        double share = TotalRows <= 0 ? 100.0 : static_cast<double>(RowsFreed) / TotalRows * 100.0;
        proceed = ReadTableManager()->CheckProgressInterval(
            static_cast<int32_t>(std::lround(std::min(share, 100.0))));
      }
    } while (proceed && key.Next());
  }
  // The page is freed last, because the key reads the child numbers from it while the loop runs.
  if (proceed) SetNextFreePage(page);
  return proceed;
}

// Visits a page before its children and follows child pointers only, not sibling links. One page
// per level stays fetched during the walk. A damaged pointer raises an error, so a figure is
// returned only for a tree walked to its end.
void TKDBIndexManager::VisitTree(const std::function<void(TKDBIndexPage&, int32_t)>& Visit) {
  // Root 0 stands for an empty index; the figures built on this walk are then 0 and the dump is
  // empty text.
  if (ReadRootNumber() == 0) return;
  TKDBSparseBitmap seen(true, false, 0);
  std::function<void(int32_t, TKDBTreePlace, int32_t)> visitPage = [&](int32_t Number, TKDBTreePlace Place,
                                                                       int32_t Depth) {
    if (Depth >= MaximumIndexLevels || seen.BitSet(Number))
      RaiseCorruptError(
          FormatText(u"Invalid recursive %s pointer (%s)", {u"index page", PageNumberText(Number)}));
    seen.SetBit(Number);
    bool changes = false;
    TKDBIndexPage* page = GetTreePage(Number, Place, false, changes);
    TIndexPageGuard guard{*this, page};
    Visit(*page, Depth);
    if (page->IsLeaf()) return;
    TKDBIndexKey key(ReadCharacterSet(), page->ReadOwnerIndex());
    key.WriteIndexPage(page);
    key.First();
    // Safe without a check for entries, because GetTreePage refuses an empty page.
    do {
      visitPage(key.ReadNumber(), tpChild, Depth + 1);
    } while (key.Next());
  };
  visitPage(ReadRootNumber(), tpRoot, 0);
}

int64_t TKDBIndexManager::CalculateSpace(int32_t IndexNumberToCalculate) {
  // The active index stays at this number afterwards, here as in the other figures and the dump; a
  // caller that needs the earlier one must set it again.
  FIndexNumber = IndexNumberToCalculate;
  int64_t space = 0;
  VisitTree([&](TKDBIndexPage& Page, int32_t) { space += Page.ReadTotalPageSize(); });
  return space;
}

int64_t TKDBIndexManager::CalculateSlackSpace(int32_t IndexNumberToCalculate) {
  FIndexNumber = IndexNumberToCalculate;
  int64_t space = 0;
  int32_t bufferSize = ReadBufferSize();
  // A page of 4096 bytes with 3000 in use adds 1096. Together with CalculateSpace this makes up
  // the number of tree pages times the page size.
  VisitTree([&](TKDBIndexPage& Page, int32_t) { space += bufferSize - Page.ReadTotalPageSize(); });
  return space;
}

// Counts by walking the tree instead of reading the header record, so it can be held against
// ReadInternalPages. An internal root is left out in both.
int32_t TKDBIndexManager::CalculateInternalPages(int32_t IndexNumberToCalculate) {
  FIndexNumber = IndexNumberToCalculate;
  int32_t pages = 0;
  VisitTree([&](TKDBIndexPage& Page, int32_t) {
    if (Page.ReadPageType() == IndexPageInternal) ++pages;
  });
  return pages;
}

KString TKDBIndexManager::DumpIndex(int32_t IndexNumberToDump, bool RowIDs) {
  FIndexNumber = IndexNumberToDump;
  static const char16_t* const Titles[] = {u"\r\n\r\nRoot Page # ", u"\r\n\r\nInternal Page # ",
                                           u"\r\n\r\nExternal Page # ", u"\r\n\r\nRoot/External Page # "};
  const KString rule(30, u'=');
  KString text;
  VisitTree([&](TKDBIndexPage& Page, int32_t) {
    // The page type is the position in Titles. VisitTree passes on only pages whose type fits
    // their place, which keeps it within 0 to 3.
    text += Titles[Page.ReadPageType()] + IntToKStr(Page.ReadNumber());
    text += u"\r\n" + rule;
    text += u"\r\nPrior Page #: " + IntToKStr(Page.ReadPriorNumber());
    text += u"\r\nNext Page #: " + IntToKStr(Page.ReadNextNumber());
    text += u"\r\nKey Count: " + IntToKStr(Page.ReadKeyCount());
    text += u"\r\nRow Count: " + IntToKStr(Page.ReadRowCount());
    text += u"\r\nTotal Page Size: " + IntToKStr(Page.ReadTotalPageSize());
    text += u"\r\n" + rule + u"\r\n";
    TKDBIndexKey key(ReadCharacterSet(), Page.ReadOwnerIndex());
    key.WriteIndexPage(&Page);
    for (int32_t keyIndex = 0; keyIndex < Page.ReadKeyCount(); ++keyIndex) {
      key.MoveTo(keyIndex);
      for (int32_t position = 0; position < key.ReadCount(); ++position) {
        TKDBValue* value = key.ReadItems(position);
        text += position == 0 ? u"\r\n" : u"|";
        text += value->ReadNull() ? KString(u"NULL") : value->ReadAsString();
      }
      text += u"\r\n";
      // With unique keys an entry has a single pointer. Otherwise a key can stand for several
      // rows, so the count and the first row are printed, and the full list only on request.
      if (Page.ReadUniqueKeys()) {
        text += u"\r\nRow/Page Pointer: " + IntToKStr(key.ReadNumber());
      } else {
        int32_t rows = key.ReadRowCount();
        text += u"\r\nRow Count: " + IntToKStr(rows);
        text += u"\r\nFirst Row ID: " + IntToKStr(key.ReadRowID());
        text += u"\r\nFirst Row/Page Pointer: " + IntToKStr(key.ReadNumber());
        if (RowIDs) {
          for (int32_t row = 0; row < rows; ++row) {
            // Moves the key within its own rows; the row ID and pointer read next belong to that
            // row.
            key.MoveToRow(row);
            text += row == 0 ? u"\r\n" : u"|";
            text += IntToKStr(key.ReadRowID()) + u"-" + IntToKStr(key.ReadNumber());
          }
        }
      }
      text += u"\r\n";
    }
  });
  return text;
}

// Estimates leaf reads as entries divided by the average per leaf, rounded up. With an average of
// 100, 250 entries cost 3 pages and 100 entries cost 1. An index without an average also costs one
// page, so the figure is not 0 for an empty index. Internal pages passed on the way down are not
// counted.
int64_t TKDBIndexManager::GetCostForCount(int32_t Value) {
  int64_t average = ReadAverageExternalKeys();
  // Held in 64 bits so that pages times page size does not overflow for a large Value.
  int64_t bufferSize = ReadBufferSize();
  if (average != 0 && average < Value) return (Value / average + (Value % average != 0 ? 1 : 0)) * bufferSize;
  return bufferSize;
}

}  // namespace kdb
