// Verification of the index file: root pointers in the header, the free list, and every tree
// page by page (links, counts, separators, order, row and child pointers), with the records'
// page and entry counts. A damaged tree is never mended page by page: every index is marked for
// rebuild and repair empties the file.
#include <cmath>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_indexmgr.h"

namespace kdb {

namespace {

// Checks a paged index file against itself and its table, logging each mismatch found.
// VerifyHeader tests root numbers, then VerifyBuffers walks the free list and descends from each
// root through VerifyTree. One page bitmap is shared by the free list and the trees, so a page
// reached twice shows up wherever the second path starts. Damage in the free list or in a tree
// ends the remaining walks and leads to a rebuild of all indexes, while wrong header counts alone
// are corrected in place. Boolean results say whether to carry on, and errors travel separately
// through FoundErrors and the counters.
const KString VerifyPageName = u"index page";

KString VerifyNum(int64_t Value) {
  return IntToKStr(Value);
}

}  // namespace

// State of one index's walk, passed by reference through the recursion and created anew for the
// next index. VerifyTree only fills it; VerifyBuffers judges it afterwards.
struct TKDBIndexManager::TVerifyCounters {
  // Pages between root and leaves. An internal root is not counted, so a root directly above three
  // leaves gives 0 here and 3 external pages.
  int32_t InternalPages = 0;
  int64_t InternalKeys = 0;
  int32_t ExternalPages = 0;
  // Counts row entries, not distinct key values: one key shared by four rows adds 4.
  int64_t ExternalKeys = 0;
  bool Error = false;
  // Turns false when the progress check asks to stop. Kept apart from Error, since a stopped walk
  // says nothing about the tree's condition.
  bool Proceed = true;
  // Inside the tree walk this only tells the log whether repair was asked for; VerifyTree itself
  // changes no page.
  bool Repair = false;
  // The last leaf entry seen: leaves must ascend across the whole tree.
  std::unique_ptr<TKDBContainedIndexKeyValues> LastEntry;
  bool HaveLast = false;
  // The last leaf visited and its next link: leaves are reached left to right, so each leaf's
  // prior is the one before and that one's next names it.
  int32_t LastLeaf = 0;
  int32_t LastLeafNext = 0;
};

// A false result comes only from the base check; a bad root is reported through FoundErrors and
// the result stays true.
bool TKDBIndexManager::VerifyHeader(bool& FoundErrors, bool RepairErrors) {
  if (!TKDBTableFileManager::VerifyHeader(FoundErrors, RepairErrors)) return false;
  TKDBIndexes* indexes = FIndexTable->ReadIndexes();
  for (int32_t index = 0; index < ReadIndexHeaderCount(); ++index) {
    TKDBIndexHeader& header = FIndexHeaders[static_cast<size_t>(index)];
    // Root 0 passes because it stands for an index without entries.
    if (header.RootNumber >= 0 && header.RootNumber <= ReadLastNumber()) continue;
    // There may be more headers than catalog indexes; the error is then logged without an object.
    TKDBConfigObject* object =
        indexes != nullptr && index < indexes->ReadCount() ? indexes->GetIndex(index) : nullptr;
    LogVerificationError(
        FormatText(u"Invalid root %s pointer (%s)", {VerifyPageName, VerifyNum(header.RootNumber)}), object,
        RepairErrors);
    FoundErrors = true;
    if (RepairErrors) {
      header.RootNumber = 0;
      MarkModified();
    }
  }
  return true;
}

// Follows the chain from the header's first free page, marking each page in Pages so that a tree
// using one of them is caught later. The result is false only when progress was stopped; damage is
// returned in Rebuild.
bool TKDBIndexManager::VerifyFreeList(bool& FoundErrors, bool RepairErrors, TKDBSparseBitmap& Pages,
                                      bool& Rebuild) {
  bool proceed = true;
  int32_t number = ReadStoredNextFreeNumber();
  while (proceed && number > 0 && number <= ReadLastNumber() && !Pages.BitSet(number)) {
    // Marked before its link is read, so a page naming itself counts as recursive. With the chain
    // 3, 5, 3 the error is found at page 5, whose next is already marked.
    Pages.SetBit(number);
    int32_t next = 0;
    try {
      TKDBIndexPage* page = GetPage(number);
      next = page->ReadNextNumber();
      KString problem;
      if (page->ReadKeyCount() != 0)
        problem = FormatText(u"The free %s %s is in use", {VerifyPageName, VerifyNum(number)});
      else if (next < 0 || next > ReadLastNumber())
        problem = FormatText(u"Invalid next free %s pointer (%s)", {VerifyPageName, VerifyNum(next)});
      else if (next > 0 && Pages.BitSet(next))
        problem = FormatText(u"Recursive next %s pointer (%s)", {VerifyPageName, VerifyNum(next)});
      if (!problem.empty()) {
        LogVerificationError(problem, nullptr, RepairErrors);
        FoundErrors = true;
        Rebuild = true;
        // Cuts the chain at the page where the problem was found, so the stored list ends there.
        if (RepairErrors) page->WriteNextNumber(0);
        next = 0;
      }
      PutPage(page);
    } catch (const EKDBException&) {
      LogVerificationError(FormatText(u"Error accessing %s (%s)", {VerifyPageName, VerifyNum(number)}),
                           nullptr, RepairErrors);
      FoundErrors = true;
      Rebuild = true;
      next = 0;
    }
    // The length of the list is not known beforehand, so the percentage stays 0 and the call
    // serves to notice a stop.
    proceed = ReadTableManager()->CheckProgressInterval(0);
    number = next;
  }
  return proceed;
}

// Checks one page and recurses into its children left to right, which the leaf chain and key order
// checks depend on. ParentKey is null for the root, otherwise the parent's entry for this page.
// Damage sets Counters.Error while the result stays true; false means the walk was stopped.
bool TKDBIndexManager::VerifyTree(int32_t PageNumber, TKDBKeyValues* ParentKey, TVerifyCounters& Counters,
                                  TKDBSparseBitmap& Pages, TKDBSparseBitmap& Rows, int32_t Depth) {
  TKDBIndex* index = ReadActiveIndex();
  // Returns Proceed, not false: a caller must not mistake damage for a stop, or the rebuild would
  // be skipped.
  auto fail = [&](const KString& Msg, TKDBConfigObject* Object) {
    LogVerificationError(Msg, Object, Counters.Repair);
    Counters.Error = true;
    return Counters.Proceed;
  };
  const KString pageText = VerifyNum(PageNumber);
  TKDBIndexPage* page = nullptr;
  try {
    page = GetPage(PageNumber);
  } catch (const EKDBException&) {
    return fail(FormatText(u"Error accessing %s (%s)", {VerifyPageName, pageText}), nullptr);
  }
  // Hands the page back on every way out, exceptions included. The page stays held while its
  // children are verified, because the key passed down to them reads from it.
  struct TGuard {
    TKDBIndexManager& Manager;
    TKDBIndexPage* Page;
    ~TGuard() { Manager.PutPage(Page); }
  } guard{*this, page};
  // Set before the link checks, so a page whose next link names itself is found.
  Pages.SetBit(PageNumber);
  try {
    int32_t last = ReadLastNumber();
    uint8_t type = page->ReadPageType();
    // Roots have page types of their own, so a root type below the top, or an ordinary type at the
    // top, is an error.
    bool rootPlace = ParentKey == nullptr;
    bool typeFits = rootPlace ? (type == IndexPageRoot || type == IndexPageRootLeaf)
                              : (type == IndexPageInternal || type == IndexPageLeaf);
    int32_t next = page->ReadNextNumber();
    TKDBIndexKey key(ReadCharacterSet(), page->ReadOwnerIndex());
    key.WriteIndexPage(page);
    key.First();
    // The depth limit bounds the recursion, and the owner test catches a page belonging to another
    // index.
    if (Depth >= MaximumIndexLevels || !typeFits || page->ReadOwnerIndex() != index)
      return fail(FormatText(u"Invalid %s %s type (%s)", {VerifyPageName, pageText, VerifyNum(type)}), index);
    if (next < 0 || next > last)
      return fail(FormatText(u"Invalid next %s %s pointer (%s)", {VerifyPageName, pageText, VerifyNum(next)}),
                  index);
    // In a left to right walk the right neighbour cannot have been visited yet, so a marked one is
    // on the free list, in another tree or behind us.
    if (next > 0 && Pages.BitSet(next))
      return fail(FormatText(u"Recursive next %s pointer (%s)", {VerifyPageName, VerifyNum(next)}), index);
    if (page->IsLeaf() && (page->ReadPriorNumber() < 0 || page->ReadPriorNumber() > last))
      return fail(FormatText(u"Invalid prior %s %s pointer (%s)",
                             {VerifyPageName, pageText, VerifyNum(page->ReadPriorNumber())}),
                  index);
    // An index without entries has root 0, so a page reached from a root must hold at least one
    // key.
    if (page->ReadKeyCount() == 0)
      return fail(FormatText(u"Invalid %s %s key count (%s)", {VerifyPageName, pageText, VerifyNum(0)}),
                  index);
    // The separator is the child's first entry: key values and, with row entries, the RowID.
    if (ParentKey != nullptr &&
        (key.Compare(*ParentKey, 0, false) != 0 || key.ReadRowID() != ParentKey->ReadRowID()))
      return fail(
          FormatText(u"Invalid %s %s key value (%s)", {VerifyPageName, pageText, KeyValuesToText(key)}),
          index);

    if (page->IsLeaf()) {
      // LastLeaf is 0 at the first leaf, which must therefore have prior 0. If leaf 4 is followed
      // by leaf 7, then 7 must name 4 as prior and 4 must name 7 as next.
      if (page->ReadPriorNumber() != Counters.LastLeaf ||
          (Counters.LastLeaf != 0 && Counters.LastLeafNext != PageNumber))
        return fail(FormatText(u"Invalid prior %s %s pointer (%s)",
                               {VerifyPageName, pageText, VerifyNum(page->ReadPriorNumber())}),
                    index);
      Counters.LastLeaf = PageNumber;
      Counters.LastLeafNext = next;
      int32_t rowLast = FIndexTable->ReadRowLastNumber();
      bool textIndex = index != nullptr && index->ReadIndexType() == IndexTypeText;
      do {
        // Entries must rise strictly by key and then RowID: after key 5 with RowID 3, key 5 with
        // RowID 2 or 3 fails. LastEntry survives from leaf to leaf, so the order is also checked
        // across page boundaries.
        if (Counters.HaveLast) {
          int32_t order = key.Compare(*Counters.LastEntry, 0, false);
          if (order < 0 || (order == 0 && key.ReadRowID() <= Counters.LastEntry->ReadRowID()))
            return fail(
                FormatText(u"Invalid %s %s key order (%s)", {VerifyPageName, pageText, KeyValuesToText(key)}),
                index);
        }
        Counters.LastEntry->Assign(key);
        Counters.HaveLast = true;
        int32_t row = key.ReadNumber();
        if (row <= 0 || row > rowLast)
          return fail(
              FormatText(u"Invalid %s %s key row pointer (%s)", {VerifyPageName, pageText, VerifyNum(row)}),
              index);
        // A text index may list one row under several keys; in other indexes a row may appear
        // once.
        if (!textIndex) {
          if (Rows.BitSet(row))
            return fail(FormatText(u"Duplicate %s %s key row pointer (%s)",
                                   {VerifyPageName, pageText, VerifyNum(row)}),
                        index);
          Rows.SetBit(row);
        }
      } while (key.Next());
      ++Counters.ExternalPages;
      Counters.ExternalKeys += page->ReadRowCount();
      return Counters.Proceed;
    }

    const TKDBIndexHeader& header = Active();
    do {
      int32_t child = key.ReadNumber();
      if (child <= 0 || child > last)
        return fail(
            FormatText(u"Invalid %s %s key page pointer (%s)", {VerifyPageName, pageText, VerifyNum(child)}),
            index);
      if (Pages.BitSet(child))
        return fail(FormatText(u"Invalid recursive %s %s key page pointer (%s)",
                               {VerifyPageName, pageText, VerifyNum(child)}),
                    index);
      // The first error unwinds the whole recursion, as the counters and the last leaf no longer
      // describe a complete tree.
      if (!VerifyTree(child, &key, Counters, Pages, Rows, Depth + 1) || Counters.Error)
        return Counters.Proceed;
      int64_t expected = static_cast<int64_t>(header.InternalPages) + header.ExternalPages;
      int64_t counted = static_cast<int64_t>(Counters.InternalPages) + Counters.ExternalPages;
      // The stored page counts are not verified yet and serve only as an estimate: 5 pages counted
      // of 10 stored gives 50. The cap covers stored counts that are too low, and the first case
      // avoids dividing by zero.
      double share = expected <= 0 ? 100.0 : std::min(100.0, static_cast<double>(counted) / expected * 100.0);
      Counters.Proceed = ReadTableManager()->CheckProgressInterval(static_cast<int32_t>(std::lround(share)));
      if (!Counters.Proceed) return false;
    } while (key.Next());
    // Reached after all children passed; a root of internal type is left out of the counts.
    if (type == IndexPageInternal) {
      ++Counters.InternalPages;
      Counters.InternalKeys += page->ReadRowCount();
    }
    return Counters.Proceed;
  } catch (const EKDBException&) {
    return fail(FormatText(u"Error accessing %s (%s)", {VerifyPageName, pageText}), nullptr);
  }
}

bool TKDBIndexManager::VerifyBuffers(bool& FoundErrors, bool RepairErrors) {
  TKDBTableFileManager::VerifyBuffers(FoundErrors, RepairErrors);
  TKDBIndexes* indexes = FIndexTable->ReadIndexes();
  // The smaller count keeps the number valid for both the headers and the catalog's list.
  int32_t indexCount = std::min(ReadIndexHeaderCount(), indexes == nullptr ? 0 : indexes->ReadCount());
  // Old marks are cleared first, and set again at the end if this run finds damage.
  for (int32_t index = 0; index < indexCount; ++index) indexes->GetIndex(index)->WriteRequiresRebuild(false);
  TKDBSparseBitmap pages(true, false, 0);
  pages.WriteBitCount(ReadLastNumber());
  bool rebuild = false;
  bool proceed = VerifyFreeList(FoundErrors, RepairErrors, pages, rebuild);
  // Stops at the first damaged index, since the rebuild covers them all anyway.
  for (int32_t index = 0; proceed && !rebuild && index < indexCount; ++index) {
    // VerifyTree takes no index argument and works on the active one, so the number is set before
    // the root is read.
    FIndexNumber = index;
    TKDBIndex* indexObject = indexes->GetIndex(index);
    TVerifyCounters counters;
    counters.Repair = RepairErrors;
    counters.LastEntry = std::make_unique<TKDBContainedIndexKeyValues>(ReadCharacterSet(), indexObject);
    FIndexTable->StartProgress(FormatText(u"Verifying %s %s (structure-only)",
                                          {indexObject->ReadTypeName(), indexObject->ReadName()}));
    int32_t root = ReadRootNumber();
    if (root != 0) {
      // A marked root is on the free list or already part of an earlier index's tree.
      if (pages.BitSet(root)) {
        LogVerificationError(
            FormatText(u"Invalid recursive root %s pointer (%s)", {VerifyPageName, VerifyNum(root)}),
            indexObject, RepairErrors);
        counters.Error = true;
      } else {
        // Fresh for each index, because the same row normally has an entry in several indexes.
        TKDBSparseBitmap rows(true, false, 0);
        rows.WriteBitCount(FIndexTable->ReadRowLastNumber());
        proceed = VerifyTree(root, nullptr, counters, pages, rows, 0);
        // During the walk a next link is compared only when the following leaf is reached; the
        // last leaf has none, so its link must be 0.
        if (proceed && !counters.Error && counters.LastLeafNext != 0) {
          LogVerificationError(
              FormatText(u"Invalid next %s %s pointer (%s)",
                         {VerifyPageName, VerifyNum(counters.LastLeaf), VerifyNum(counters.LastLeafNext)}),
              indexObject, RepairErrors);
          counters.Error = true;
        }
      }
    }
    FIndexTable->EndProgress();
    // A stopped walk leaves partial counts, which must not be compared with the header or written
    // into it.
    if (!proceed) break;
    if (counters.Error) {
      rebuild = true;
      FoundErrors = true;
      continue;
    }
    TKDBIndexHeader& header = FIndexHeaders[static_cast<size_t>(index)];
    // Stored refers to the header field itself, so repair writes the counted value straight into
    // it. The message is built before that and shows the old number.
    auto check = [&](int32_t& Stored, int64_t Counted, KStringView Template) {
      if (Stored == Counted) return;
      LogVerificationError(FormatText(Template, {VerifyPageName, VerifyNum(Stored)}), indexObject,
                           RepairErrors);
      FoundErrors = true;
      if (RepairErrors) {
        Stored = static_cast<int32_t>(Counted);
        MarkModified();
      }
    };
    check(header.InternalPages, counters.InternalPages, u"Invalid internal %s count (%s)");
    check(header.InternalKeys, counters.InternalKeys, u"Invalid internal %s key count (%s)");
    check(header.ExternalPages, counters.ExternalPages, u"Invalid external %s count (%s)");
    check(header.ExternalKeys, counters.ExternalKeys, u"Invalid external %s key count (%s)");
  }
  // The marks are set without repair too, while the file is emptied only with it.
  if (proceed && rebuild) {
    if (RepairErrors) Empty();
    for (int32_t index = 0; index < indexCount; ++index) indexes->GetIndex(index)->WriteRequiresRebuild(true);
  }
  return proceed;
}

}  // namespace kdb
