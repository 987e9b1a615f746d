// The table journal on its own: a unit left behind is undone from its images, and a journal that
// does not hold together, names a file outside its folder or a commit record elsewhere is
// cleared without touching any file. A write cut short at any byte is undone from its whole
// records; damage, which no cut leaves, is refused; a commit over several tables finds its
// record in the journal's own folder wherever the folder went.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/kdbstorage_internal.h"
#include "engine/storage/kdbstorage_journal.h"
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

class TableJournal : public TableManagerTest {
 protected:
  // T.KDBTbl of 100 bytes 'A', and a journal left by a writer that was about to put 'B' over
  // bytes 10 to 29 (its images hold what is there now, so undoing it changes nothing) and then
  // wrote them: the file holds 'B' there.
  void LeaveUnit(KStringView FileName, const KString& Record = KString()) {
    WriteDiskFile(FilePath(u"T.KDBTbl"), ByteVector(100, 'A'));
    WriteUnit(FileName, Record);
    ByteVector file(100, 'A');
    std::fill(file.begin() + 10, file.begin() + 30, 'B');
    WriteDiskFile(FilePath(u"T.KDBTbl"), file);
  }
  // The journal's part of LeaveUnit: a unit naming FileName, with images of 'A' at 10 to 29.
  void WriteUnit(KStringView FileName, const KString& Record = KString()) {
    TKDBTableJournal journal(Session->Files, FScratch.Folder(), u"T.KDBJnl");
    journal.BeginUnit(false, 0, Record);
    journal.CoverFile(0, FileName, 100);
    journal.CoverRegion(0, 10, 20, [](int64_t, int32_t Count, uint8_t* Into) {
      std::fill(Into, Into + Count, static_cast<uint8_t>('A'));
      return Count;
    });
    journal.WritePending(false);
    journal.Abandon();
  }
  // A unit in JournalName over T.KDBTbl (100 bytes) imaging each of Regions as Image bytes,
  // committed or left as a killed writer leaves it.
  void WriteFilledUnit(KStringView JournalName, const std::vector<std::pair<int64_t, int64_t>>& Regions,
                       uint8_t Image, bool Commit) {
    TKDBTableJournal journal(Session->Files, FScratch.Folder(), KString(JournalName));
    journal.BeginUnit();
    journal.CoverFile(0, u"T.KDBTbl", 100);
    for (const auto& [offset, length] : Regions)
      journal.CoverRegion(0, offset, length, [Image](int64_t, int32_t Count, uint8_t* Into) {
        std::fill(Into, Into + Count, Image);
        return Count;
      });
    journal.WritePending(false);
    Commit ? journal.Commit(false) : journal.Abandon();
  }
  TKDBJournalOutcome Recover() {
    KString report;
    return TKDBTableJournal::Recover(Session->Files, FScratch.Folder(), u"T.KDBJnl", 0, report);
  }
  TKDBJournalOutcome Recover(const TKDBJournalChecks& Checks, KString& Report,
                             const KString& Folder = KString()) {
    return TKDBTableJournal::Recover(Session->Files, Folder.empty() ? FScratch.Folder() : Folder, u"T.KDBJnl",
                                     0, Report, Checks);
  }

  // The regions of T.KDBTbl (100 bytes 'A') that LeaveRegionsUnit's writer changed to 'B'.
  static constexpr std::pair<int64_t, int64_t> Regions[] = {{10, 10}, {40, 10}, {70, 10}};
  // T.KDBTbl as that writer left it, with the first Undone regions put back.
  static ByteVector RegionsFile(size_t Undone) {
    ByteVector file(100, 'A');
    for (size_t index = Undone; index < std::size(Regions); ++index)
      std::fill_n(file.begin() + Regions[index].first, Regions[index].second, 'B');
    return file;
  }
  // A writer killed after it changed the three regions: its unit holds the file's entry and the
  // images of the first two regions in one batch, the third's in a second. Answers the journal.
  ByteVector LeaveRegionsUnit(const KString& Folder = KString(), const KString& Record = KString()) {
    const KString folder = Folder.empty() ? FScratch.Folder() : Folder;
    WriteDiskFile(folder + u"T.KDBTbl", RegionsFile(std::size(Regions)));
    {
      TKDBTableJournal journal(Session->Files, folder, u"T.KDBJnl");
      journal.BeginUnit(false, 0, Record);
      journal.CoverFile(0, u"T.KDBTbl", 100);
      for (size_t index = 0; index < std::size(Regions); ++index) {
        if (index == 2) journal.WritePending(false);
        journal.CoverRegion(0, Regions[index].first, Regions[index].second,
                            [](int64_t, int32_t Count, uint8_t* Into) {
                              std::fill(Into, Into + Count, static_cast<uint8_t>('A'));
                              return Count;
                            });
      }
      journal.WritePending(false);
      journal.Abandon();
    }
    WriteDiskFile(folder + u"T.KDBTbl", RegionsFile(0));
    return ReadDiskFile(folder + u"T.KDBJnl");
  }
  // Where each record of a journal starts (after the 8-byte mark), by their lengths, and where
  // the last one ends.
  static std::vector<size_t> RecordStarts(const ByteVector& Journal) {
    std::vector<size_t> starts;
    size_t at = 8;
    while (at + 9 <= Journal.size()) {
      starts.push_back(at);
      at += 9 + static_cast<uint32_t>(IntAt(Journal, at));
    }
    starts.push_back(at);
    return starts;
  }
  // Sums the record at Start again under the unit's nonce, as its writer would have.
  static void Resum(ByteVector& Journal, size_t Start) {
    uint8_t head[9];
    std::copy_n(Journal.begin() + 17, 8, head);
    head[8] = Journal[Start + 8];
    const size_t length = static_cast<uint32_t>(IntAt(Journal, Start));
    const uint32_t crc = storage_internal::JournalCRC32(storage_internal::JournalCRC32(0, head, sizeof head),
                                                        Journal.data() + Start + 9, length);
    PutInt(Journal, Start + 4, static_cast<int32_t>(crc));
  }
  std::string FileText() {
    ByteVector bytes = ReadDiskFile(FilePath(u"T.KDBTbl"));
    return std::string(bytes.begin(), bytes.end());
  }

  std::unique_ptr<TableSession> Session = NewSession();
};

TEST_F(TableJournal, AUnitLeftBehindIsUndoneAndTheJournalEmptied) {
  LeaveUnit(u"T.KDBTbl");
  EXPECT_EQ(Recover(), joRolledBack);
  EXPECT_EQ(FileText(), std::string(100, 'A'));
  EXPECT_TRUE(ReadDiskFile(FilePath(u"T.KDBJnl")).empty());
  EXPECT_EQ(Recover(), joNone);
}

TEST_F(TableJournal, AJournalThatDoesNotHoldTogetherTouchesNoFile) {
  ByteVector written(100, 'A');
  std::fill(written.begin() + 10, written.begin() + 30, 'B');
  const std::string changed(written.begin(), written.end());
  struct Case {
    const char* Name;
    std::function<void()> Leave;
    TKDBJournalOutcome Outcome;
  } cases[] = {
      {"a file outside its folder", [&] { LeaveUnit(u"../T.KDBTbl"); }, joRecordsCleared},
      {"a commit record elsewhere",
       [&] { LeaveUnit(u"T.KDBTbl", u"/tmp/elsewhere/0000000000000001.KDBCmt"); }, joRecordsCleared},
      {"a record that is not a commit record",
       [&] { LeaveUnit(u"T.KDBTbl", FScratch.Folder() + u"T.KDBTbl"); }, joRecordsCleared},
      {"a damaged image",
       [&] {
         LeaveUnit(u"T.KDBTbl");
         ByteVector journal = ReadDiskFile(FilePath(u"T.KDBJnl"));
         journal[journal.size() - 3] ^= 0x55;  // inside the last record: its sum no longer holds
         WriteDiskFile(FilePath(u"T.KDBJnl"), journal);
       },
       joRolledBack},
      {"a damaged mark",
       [&] {
         LeaveUnit(u"T.KDBTbl");
         ByteVector journal = ReadDiskFile(FilePath(u"T.KDBJnl"));
         journal[0] = 'X';
         WriteDiskFile(FilePath(u"T.KDBJnl"), journal);
       },
       joRecordsCleared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Leave();
    EXPECT_EQ(Recover(), c.Outcome);
    // Only a record that holds together is ever written back; here none of the images does.
    EXPECT_EQ(FileText(), changed);
    EXPECT_TRUE(ReadDiskFile(FilePath(u"T.KDBJnl")).empty());
  }
}

// A unit names its files in UTF-8 whatever their characters: the file it names, and that one
// alone, is undone, for a plain name, one with a character past ASCII, and one with characters
// of two and four bytes. A file with the plain part of the name stays as it is.
TEST_F(TableJournal, AUnitUndoesTheFileItNamesWhateverItsCharacters) {
  for (KStringView name : {KStringView(u"T.KDBTbl"), KStringView(u"T\u00e4.KDBTbl"),
                           KStringView(u"T\u20ac\U0001D11E.KDBTbl")}) {
    SCOPED_TRACE(ToUtf8(name));
    ByteVector changed(100, 'A');
    std::fill(changed.begin() + 10, changed.begin() + 30, 'B');
    WriteDiskFile(FilePath(name), ByteVector(100, 'A'));
    if (name != KStringView(u"T.KDBTbl")) WriteDiskFile(FilePath(u"T.KDBTbl"), changed);
    WriteUnit(name);
    WriteDiskFile(FilePath(name), changed);
    EXPECT_EQ(Recover(), joRolledBack);
    EXPECT_EQ(ReadDiskFile(FilePath(name)), ByteVector(100, 'A'));
    if (name != KStringView(u"T.KDBTbl")) {
      EXPECT_EQ(ReadDiskFile(FilePath(u"T.KDBTbl")), changed);
    }
  }
}

// A read that gets fewer bytes than asked (the file is shorter than its entry said) leaves an
// image of those bytes only: the undo puts back exactly them, whatever lay in the room beyond.
TEST_F(TableJournal, AnImageHoldsOnlyTheBytesItsReadGot) {
  WriteDiskFile(FilePath(u"T.KDBTbl"), ByteVector(100, 'A'));
  {
    TKDBTableJournal journal(Session->Files, FScratch.Folder(), u"T.KDBJnl");
    journal.BeginUnit();
    journal.CoverFile(0, u"T.KDBTbl", 100);
    journal.CoverRegion(0, 10, 20, [](int64_t, int32_t Count, uint8_t* Into) {
      std::fill(Into, Into + Count, static_cast<uint8_t>('Z'));
      std::fill(Into, Into + 5, static_cast<uint8_t>('A'));
      return 5;
    });
    journal.WritePending(false);
    journal.Abandon();
  }
  ByteVector file(100, 'B');
  WriteDiskFile(FilePath(u"T.KDBTbl"), file);
  EXPECT_EQ(Recover(), joRolledBack);
  std::fill(file.begin() + 10, file.begin() + 15, 'A');
  EXPECT_EQ(FileText(), std::string(file.begin(), file.end()));
}

// A committed journal keeps its size (no truncation, so a synced commit writes no inode), and
// neither it nor any mix of it with a later unit's first batch, cut short at any byte, is ever
// replayed: the committed unit's images (here 'X', which would show in the file) never come back.
TEST_F(TableJournal, ACommittedUnitIsNeverReplayedUnderALaterOne) {
  WriteDiskFile(FilePath(u"T.KDBTbl"), ByteVector(100, 'A'));
  auto unit = [&](KStringView JournalName, int64_t Offset, int64_t Length, uint8_t Image, bool Commit) {
    WriteFilledUnit(JournalName, {{Offset, Length}}, Image, Commit);
  };
  unit(u"T.KDBJnl", 10, 80, 'X', true);
  const ByteVector voided = ReadDiskFile(FilePath(u"T.KDBJnl"));
  EXPECT_GT(voided.size(), 80u);
  EXPECT_FALSE(TKDBTableJournal::Pending(Session->Files, FilePath(u"T.KDBJnl")));
  EXPECT_EQ(Recover(), joNone);
  EXPECT_EQ(ReadDiskFile(FilePath(u"T.KDBJnl")), voided);

  // The later unit, alone and as written over the committed one.
  unit(u"U.KDBJnl", 40, 10, 'A', false);
  const ByteVector later = ReadDiskFile(FilePath(u"U.KDBJnl"));
  unit(u"T.KDBJnl", 40, 10, 'A', false);
  const ByteVector over = ReadDiskFile(FilePath(u"T.KDBJnl"));
  ASSERT_LT(later.size(), voided.size());
  EXPECT_EQ(over.size(), voided.size());
  for (size_t cut = 0; cut <= later.size(); ++cut) {
    SCOPED_TRACE("later unit cut after " + std::to_string(cut) + " bytes");
    ByteVector journal = voided;
    std::copy(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(cut), journal.begin());
    WriteDiskFile(FilePath(u"T.KDBJnl"), journal);
    WriteDiskFile(FilePath(u"T.KDBTbl"), ByteVector(100, 'A'));
    const TKDBJournalOutcome outcome = Recover();
    EXPECT_EQ(FileText(), std::string(100, 'A'));
    if (cut == later.size()) {
      EXPECT_EQ(outcome, joRolledBack);
    }
    EXPECT_FALSE(TKDBTableJournal::Pending(Session->Files, FilePath(u"T.KDBJnl")));
  }
}

// A process forked from one that drew nonces already writes a unit and commits it; the parent's
// next unit, killed, has the same first records and so ends where the child's second image
// starts: that image is not replayed with it.
TEST_F(TableJournal, AForkedWritersCommittedUnitIsNeverReplayedUnderTheParentsNext) {
  WriteDiskFile(FilePath(u"T.KDBTbl"), ByteVector(100, 'A'));
  NewCommitRecordName(FScratch.Folder());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      WriteFilledUnit(u"T.KDBJnl", {{10, 20}, {50, 30}}, 'X', true);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent's unit, killed once it wrote 'B' over the bytes it imaged.
  WriteFilledUnit(u"T.KDBJnl", {{10, 20}}, 'A', false);
  ByteVector written(100, 'A');
  std::fill(written.begin() + 10, written.begin() + 30, 'B');
  WriteDiskFile(FilePath(u"T.KDBTbl"), written);
  EXPECT_EQ(Recover(), joRolledBack);
  EXPECT_EQ(FileText(), std::string(100, 'A'));
}

// A unit of many images, small and large, as its buffer grows from nothing: recovery puts every
// byte of every region back, whatever the file held after.
TEST_F(TableJournal, AUnitOfManyImagesIsUndoneWhole) {
  ByteVector original(300000);
  for (size_t index = 0; index < original.size(); ++index)
    original[index] = static_cast<uint8_t>(index * 7 + index / 251);
  WriteDiskFile(FilePath(u"T.KDBTbl"), original);
  // Regions 11 bytes apart, so that each takes an image of its own.
  const std::vector<int64_t> lengths = {1, 9, 63, 64, 65, 200, 4096, 70000, 3, 150000, 17};
  {
    TKDBTableJournal journal(Session->Files, FScratch.Folder(), u"T.KDBJnl");
    journal.BeginUnit();
    journal.CoverFile(0, u"T.KDBTbl", static_cast<int64_t>(original.size()));
    int64_t offset = 0;
    for (int64_t length : lengths) {
      journal.CoverRegion(0, offset, length, [&](int64_t At, int32_t Count, uint8_t* Into) {
        std::copy_n(original.begin() + At, Count, Into);
        return Count;
      });
      offset += length + 11;
    }
    journal.WritePending(false);
    journal.Abandon();
  }
  WriteDiskFile(FilePath(u"T.KDBTbl"), ByteVector(original.size(), 'B'));
  EXPECT_EQ(Recover(), joRolledBack);
  const ByteVector undone = ReadDiskFile(FilePath(u"T.KDBTbl"));
  ASSERT_EQ(undone.size(), original.size());
  int64_t offset = 0;
  for (int64_t length : lengths) {
    EXPECT_TRUE(std::equal(undone.begin() + offset, undone.begin() + offset + length, original.begin() + offset))
        << "region at " << offset;
    EXPECT_EQ(undone[static_cast<size_t>(offset + length)], 'B') << "gap after " << offset;
    offset += length + 11;
  }
}

// Each byte is imaged once in a unit, as it was before the unit's first write: a region that
// touches, overlaps, spans or lies before the ones covered already images only its new bytes,
// though the file changed since (each cover below reads a later generation of the bytes).
TEST_F(TableJournal, ARegionImagesOnlyTheBytesNoEarlierRegionCovered) {
  using TRegions = std::vector<std::pair<int64_t, int64_t>>;
  const std::vector<std::pair<const char*, TRegions>> cases = {
      {"ascending apart", {{10, 5}, {20, 5}, {30, 5}}},
      {"touching the last", {{10, 5}, {15, 5}, {20, 5}}},
      {"overlapping the last", {{10, 10}, {15, 10}, {22, 10}}},
      {"inside an earlier one", {{10, 30}, {20, 5}}},
      {"spanning a gap", {{10, 5}, {30, 5}, {5, 40}}},
      {"before the others", {{50, 10}, {20, 10}, {5, 60}}},
      {"beyond the old size", {{90, 5}, {93, 20}}},
  };
  for (const auto& [name, regions] : cases) {
    SCOPED_TRACE(name);
    WriteDiskFile(FilePath(u"T.KDBTbl"), ByteVector(100, 'A'));
    ByteVector expected(100, 'B');
    {
      TKDBTableJournal journal(Session->Files, FScratch.Folder(), u"T.KDBJnl");
      journal.BeginUnit();
      journal.CoverFile(0, u"T.KDBTbl", 100);
      uint8_t generation = 'a';
      for (const auto& [offset, length] : regions) {
        for (int64_t at = offset; at < std::min<int64_t>(offset + length, 100); ++at)
          if (expected[static_cast<size_t>(at)] == 'B') expected[static_cast<size_t>(at)] = generation;
        journal.CoverRegion(0, offset, length, [generation](int64_t, int32_t Count, uint8_t* Into) {
          std::fill(Into, Into + Count, generation);
          return Count;
        });
        ++generation;
      }
      journal.WritePending(false);
      journal.Abandon();
    }
    WriteDiskFile(FilePath(u"T.KDBTbl"), ByteVector(100, 'B'));
    EXPECT_EQ(Recover(), joRolledBack);
    EXPECT_EQ(FileText(), std::string(expected.begin(), expected.end()));
  }
}

// A write's ranges are passed by in one walk only when each lies whole in a covered interval, as
// Covers answers for it alone: a range reaching into a gap, past an interval's end or before its
// start, or a file without an entry, asks for images.
TEST_F(TableJournal, RangesAreCoveredAllTogetherOnlyAsEachIsAlone) {
  using TRanges = std::vector<std::pair<int64_t, int64_t>>;
  TKDBTableJournal journal(Session->Files, FScratch.Folder(), u"T.KDBJnl");
  journal.BeginUnit();
  EXPECT_FALSE(journal.CoversAll(0, TRanges{{10, 5}}));
  journal.CoverFile(0, u"T.KDBTbl", 100);
  for (const auto& [offset, length] : TRanges{{10, 20}, {40, 10}, {60, 5}})
    journal.CoverRegion(0, offset, length, [](int64_t, int32_t Count, uint8_t* Into) {
      std::fill(Into, Into + Count, static_cast<uint8_t>('A'));
      return Count;
    });
  const std::vector<std::pair<TRanges, bool>> cases = {
      {{}, true},
      {{{10, 5}, {20, 10}, {40, 10}, {60, 5}}, true},
      {{{12, 3}, {16, 3}, {45, 5}}, true},
      {{{10, 5}, {25, 10}}, false},
      {{{12, 5}, {35, 5}}, false},
      {{{5, 10}, {40, 5}}, false},
      {{{10, 5}, {45, 6}}, false},
      {{{30, 1}}, false},
      {{{60, 5}, {70, 1}}, false},
  };
  for (size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE("case " + std::to_string(index));
    const auto& [ranges, expected] = cases[index];
    bool alone = true;
    for (const auto& [offset, length] : ranges) alone = alone && journal.Covers(0, offset, length);
    EXPECT_EQ(alone, expected);
    EXPECT_EQ(journal.CoversAll(0, ranges), expected);
  }
  journal.Abandon();
}

// A write cut short leaves its unit's records whole up to some byte and, past it, what the file
// held: nothing, or an older committed unit's bytes behind the zeros that voided it. Cut at
// every byte, over either, the unit is undone from exactly its whole records (the regions whose
// image is whole), never read as damage, and the older unit's images never come back.
TEST_F(TableJournal, AWriteCutAtAnyByteIsUndoneFromItsWholeRecordsOnly) {
  const ByteVector unit = LeaveRegionsUnit();
  const std::vector<size_t> starts = RecordStarts(unit);  // unit, file entry, three images, end
  ASSERT_EQ(starts.size(), 6u);
  ASSERT_EQ(starts.back(), unit.size());
  WriteFilledUnit(u"Old.KDBJnl", {{0, 100}}, 'X', true);
  const ByteVector older = ReadDiskFile(FilePath(u"Old.KDBJnl"));
  ASSERT_GT(older.size(), unit.size());
  for (bool overOlder : {false, true}) {
    for (size_t cut = 0; cut <= unit.size(); ++cut) {
      SCOPED_TRACE(std::string(overOlder ? "over an older unit" : "at the file's end") + ", cut after " +
                   std::to_string(cut) + " bytes");
      ByteVector journal =
          overOlder ? older : ByteVector(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(cut));
      if (overOlder) std::copy_n(unit.begin(), cut, journal.begin());
      WriteDiskFile(FilePath(u"T.KDBJnl"), journal);
      WriteDiskFile(FilePath(u"T.KDBTbl"), RegionsFile(0));
      const bool pending = TKDBTableJournal::Pending(Session->Files, FilePath(u"T.KDBJnl"));
      // A record is whole when its bytes are the unit's, cut or not (the older unit's file entry
      // differs from this one's in its sum alone).
      auto whole = [&](size_t Record) {
        return starts[Record + 1] <= journal.size() &&
               std::equal(unit.begin() + static_cast<std::ptrdiff_t>(starts[Record]),
                          unit.begin() + static_cast<std::ptrdiff_t>(starts[Record + 1]),
                          journal.begin() + static_cast<std::ptrdiff_t>(starts[Record]));
      };
      const bool entryWhole = whole(0) && whole(1);
      size_t imagesWhole = 0;
      while (entryWhole && imagesWhole < 3 && whole(2 + imagesWhole)) ++imagesWhole;
      KString report;
      EXPECT_EQ(Recover(TKDBJournalChecks(), report), !pending     ? joNone
                                                      : entryWhole ? joRolledBack
                                                                   : joRecordsCleared)
          << ToUtf8(report);
      EXPECT_EQ(ReadDiskFile(FilePath(u"T.KDBTbl")), RegionsFile(imagesWhole));
      EXPECT_FALSE(TKDBTableJournal::Pending(Session->Files, FilePath(u"T.KDBJnl")));
      if (HasFailure()) return;
    }
  }
}

// A byte changed in each field of each record. Where the records after it still sum right under
// the unit's nonce, no cut write made it: the journal is damaged, and recovery says so, naming
// it, and touches neither the table's file nor the journal. A start that does not hold together
// (the mark, the nonce) undoes nothing, as a cut start does, unless a file of the table shows a
// write under way. The last record damaged reads as a cut there: what came before is undone.
TEST_F(TableJournal, DamageIsToldFromACutWriteAtEveryField) {
  const ByteVector unit = LeaveRegionsUnit();
  const std::vector<size_t> at = RecordStarts(unit);  // unit, file entry, three images, end
  ASSERT_EQ(at.size(), 6u);
  // A record: length at 0, sum at 4, kind at 8, payload from 9. The unit's payload: nonce,
  // flags, old checksum, record name; a file entry's: slot, old size, name, copy name; an
  // image's: slot, offset, bytes.
  struct Case {
    const char* Field;
    size_t Byte;
    TKDBJournalOutcome Outcome;  // with no file showing a write under way
    size_t Undone;               // regions put back when rolled back
  };
  const std::vector<Case> cases = {
      {"the mark", 3, joRecordsCleared, 0},
      {"the unit's length", at[0], joDamaged, 0},
      {"the unit's sum", at[0] + 4, joDamaged, 0},
      {"the unit's kind", at[0] + 8, joDamaged, 0},
      {"the unit's nonce", at[0] + 9, joRecordsCleared, 0},
      {"the unit's flags", at[0] + 17, joDamaged, 0},
      {"the unit's old checksum", at[0] + 18, joDamaged, 0},
      {"the unit's record name", at[0] + 22, joDamaged, 0},
      {"the file entry's length", at[1], joDamaged, 0},
      {"the file entry's sum", at[1] + 6, joDamaged, 0},
      {"the file entry's kind", at[1] + 8, joDamaged, 0},
      {"the file entry's slot", at[1] + 9, joDamaged, 0},
      {"the file entry's old size", at[1] + 10, joDamaged, 0},
      {"the file entry's name", at[1] + 24, joDamaged, 0},
      {"the file entry's copy name", at[1] + 30, joDamaged, 0},
      {"the first image's length", at[2] + 1, joDamaged, 0},
      {"the second image's kind", at[3] + 8, joDamaged, 0},
      {"the second image's slot", at[3] + 9, joDamaged, 0},
      {"the second image's offset", at[3] + 10, joDamaged, 0},
      {"the second image's bytes", at[3] + 20, joDamaged, 0},
      {"the last image's length", at[4], joRolledBack, 2},
      {"the last image's bytes", at[4] + 20, joRolledBack, 2},
  };
  for (const Case& c : cases) {
    for (bool writeUnderWay : {false, true}) {
      SCOPED_TRACE(std::string(c.Field) + (writeUnderWay ? ", a file showing a write under way" : ""));
      ByteVector journal = unit;
      journal[c.Byte] ^= 0x5A;
      WriteDiskFile(FilePath(u"T.KDBJnl"), journal);
      WriteDiskFile(FilePath(u"T.KDBTbl"), RegionsFile(0));
      TKDBJournalChecks checks;
      checks.WriteUnderWay = [writeUnderWay] { return writeUnderWay; };
      const TKDBJournalOutcome expected =
          c.Outcome == joRecordsCleared && writeUnderWay ? joDamaged : c.Outcome;
      KString report;
      EXPECT_EQ(Recover(checks, report), expected) << ToUtf8(report);
      if (expected == joDamaged) {
        EXPECT_NE(report.find(FilePath(u"T.KDBJnl") + u" is damaged"), KString::npos) << ToUtf8(report);
        EXPECT_EQ(ReadDiskFile(FilePath(u"T.KDBTbl")), RegionsFile(0));
        EXPECT_EQ(ReadDiskFile(FilePath(u"T.KDBJnl")), journal) << "a damaged journal is left for the repair";
      } else {
        EXPECT_EQ(ReadDiskFile(FilePath(u"T.KDBTbl")), RegionsFile(c.Undone));
        EXPECT_FALSE(TKDBTableJournal::Pending(Session->Files, FilePath(u"T.KDBJnl")));
      }
    }
  }
}

// A record that sums right was written whole by a writer; one that says what no writer writes
// (summed again after the change, as a crafted journal is) is damage too, wherever it stands:
// an old size no table file reaches (the "File too large" of the system is never met), an image
// outside its file, a kind or slot no writer uses.
TEST_F(TableJournal, ARecordThatSumsRightButNoWriterMakesIsDamage) {
  const ByteVector unit = LeaveRegionsUnit();
  const std::vector<size_t> at = RecordStarts(unit);
  auto putSize = [](ByteVector& Journal, size_t Byte, uint64_t Value) {
    for (size_t index = 0; index < 8; ++index)
      Journal[Byte + index] = static_cast<uint8_t>(Value >> (8 * index));
  };
  TKDBJournalChecks small;
  small.MaximumSizes = {4096, 4096, 4096, 4096};
  struct Case {
    const char* Name;
    size_t Record;
    std::function<void(ByteVector&)> Change;
    TKDBJournalChecks Checks;
  };
  const std::vector<Case> cases = {
      {"an old size past the largest table file", 1, [&](ByteVector& J) { putSize(J, at[1] + 10, 5000); },
       small},
      {"an old size no file system holds",
       1,
       [&](ByteVector& J) { putSize(J, at[1] + 10, uint64_t{1} << 62); },
       {}},
      {"an old size beyond the file and its images",
       1,
       [&](ByteVector& J) { putSize(J, at[1] + 10, 1000); },
       {}},
      {"an image past its file's old size", 4, [&](ByteVector& J) { putSize(J, at[4] + 10, 95); }, {}},
      {"an image of a slot no file entry names", 3, [&](ByteVector& J) { J[at[3] + 9] = 2; }, {}},
      {"an image of a fifth slot", 3, [&](ByteVector& J) { J[at[3] + 9] = 9; }, {}},
      {"a record of an unknown kind", 4, [&](ByteVector& J) { J[at[4] + 8] = 7; }, {}},
      {"a second unit record", 4, [&](ByteVector& J) { J[at[4] + 8] = 1; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ByteVector journal = unit;
    c.Change(journal);
    Resum(journal, at[c.Record]);
    WriteDiskFile(FilePath(u"T.KDBJnl"), journal);
    WriteDiskFile(FilePath(u"T.KDBTbl"), RegionsFile(0));
    KString report;
    EXPECT_EQ(Recover(c.Checks, report), joDamaged) << ToUtf8(report);
    EXPECT_EQ(ReadDiskFile(FilePath(u"T.KDBTbl")), RegionsFile(0));
    EXPECT_EQ(ReadDiskFile(FilePath(u"T.KDBJnl")), journal);
  }
}

// A table's part of a commit over several tables names the commit's record by its file name (an
// earlier build by its full path): either way the record is looked for in the journal's own
// folder. The folder copied or moved after a kill recovers there as it would in place; the
// record, once no journal there names it, goes from that folder alone.
TEST_F(TableJournal, ACommitsUnitFindsItsRecordInItsOwnFolderWhereverTheFolderWent) {
  namespace fs = std::filesystem;
  const fs::path scratch(ToUtf8(FScratch.Folder()));
  const KString recordName = u"0123456789ABCDEF.KDBCmt";
  const KString original = FScratch.Folder() + u"Original/";
  struct Case {
    const char* Name;
    KString Record;  // as the journal names it
  };
  const std::vector<Case> cases = {
      {"named by its file name", recordName},
      {"named by an earlier build's full path", original + recordName},
  };
  for (const Case& c : cases) {
    for (const char* placing : {"in place", "copied", "moved", "copied without its record"}) {
      SCOPED_TRACE(std::string(c.Name) + ", " + placing);
      for (const char* folder : {"Original", "Elsewhere"}) fs::remove_all(scratch / folder);
      fs::create_directory(scratch / "Original");
      LeaveRegionsUnit(original, c.Record);
      WriteDiskFile(original + recordName, ByteVector());
      {
        std::unique_ptr<TKDBFileStream> record = Session->Files.OpenFile(original + recordName, {});
        const std::string text = ToUtf8(original) + "T.KDBJnl\n";
        record->Write(text.data(), static_cast<int32_t>(text.size()));
      }
      const std::string how(placing);
      KString folder = original;
      if (how != "in place") {
        folder = FScratch.Folder() + u"Elsewhere/";
        if (how == "moved") {
          fs::rename(scratch / "Original", scratch / "Elsewhere");
        } else {
          fs::copy(scratch / "Original", scratch / "Elsewhere");
          if (how == "copied without its record") fs::remove(scratch / "Elsewhere" / ToUtf8(recordName));
        }
      }
      KString report;
      const bool recordThere = how != "copied without its record";
      EXPECT_EQ(Recover(TKDBJournalChecks(), report, folder), recordThere ? joRolledBack : joRecordsCleared)
          << ToUtf8(report);
      EXPECT_EQ(ReadDiskFile(folder + u"T.KDBTbl"), RegionsFile(recordThere ? std::size(Regions) : 0));
      EXPECT_FALSE(fs::exists(fs::path(ToUtf8(folder + recordName))))
          << "the record outlived its last journal";
      if (how == "copied" || how == "copied without its record") {
        // The original folder is another database: untouched, its own recovery still to come.
        EXPECT_TRUE(fs::exists(scratch / "Original" / ToUtf8(recordName)));
        EXPECT_TRUE(TKDBTableJournal::Pending(Session->Files, original + u"T.KDBJnl"));
        EXPECT_EQ(ReadDiskFile(original + u"T.KDBTbl"), RegionsFile(0));
      }
    }
  }
}

// At a database's open, a commit record that no journal of its folder names (a process killed
// after it undid or emptied the commit's last journal) goes; one that a journal's unit names, by
// its file name or an earlier build's full path, stays.
TEST_F(TableJournal, ACommitRecordNoJournalNamesIsRemoved) {
  const KString folder = FScratch.Folder();
  auto leave = [&](KStringView Journal, const KString& Record, bool Commit) {
    TKDBTableJournal journal(Session->Files, folder, KString(Journal));
    journal.BeginUnit(false, 0, Record);
    journal.CoverFile(0, u"T.KDBTbl", 100);
    journal.WritePending(false);
    Commit ? journal.Commit(false) : journal.Abandon();
  };
  leave(u"A.KDBJnl", u"00000000000000A1.KDBCmt", false);
  leave(u"B.KDBJnl", folder + u"00000000000000B1.KDBCmt", false);
  leave(u"C.KDBJnl", u"00000000000000C1.KDBCmt", true);
  for (KStringView record : {u"00000000000000A1.KDBCmt", u"00000000000000B1.KDBCmt",
                             u"00000000000000C1.KDBCmt", u"00000000000000D1.KDBCmt"})
    WriteDiskFile(folder + KString(record), ByteVector());
  const std::vector<KString> removed = RemoveUnnamedCommitRecords(Session->Files, folder);
  EXPECT_EQ(removed,
            (std::vector<KString>{folder + u"00000000000000C1.KDBCmt", folder + u"00000000000000D1.KDBCmt"}));
  for (KStringView record : {u"00000000000000A1.KDBCmt", u"00000000000000B1.KDBCmt"})
    EXPECT_TRUE(Session->Files.FileExists(folder + KString(record), {})) << ToUtf8(KString(record));
  EXPECT_TRUE(RemoveUnnamedCommitRecords(Session->Files, folder).empty());
}

// The records' sums are zlib's CRC-32 whichever way they are computed: a journal a writer summed
// with zlib reads as whole, at every length and alignment and from any running sum (the folded
// path takes whole 16-byte blocks from 64 bytes on, the bytes short of them first through zlib's
// table).
TEST(JournalCRC, AgreesWithZlib) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(70000);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  for (size_t size : {0, 1, 15, 16, 63, 64, 65, 79, 80, 121, 127, 128, 129, 1000, 4096, 4109, 65536 + 33})
    for (size_t offset : {0, 1, 7, 13})
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        SCOPED_TRACE(std::to_string(size) + " bytes at " + std::to_string(offset) + " from " + std::to_string(start));
        const uint8_t* data = bytes.data() + offset;
        EXPECT_EQ(storage_internal::JournalCRC32(start, data, size),
                  static_cast<uint32_t>(::crc32(start, data, static_cast<uInt>(size))));
      }
}

}  // namespace
}  // namespace kdb::testing
