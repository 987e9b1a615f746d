// Change detection through the files' shared header views: a session that finds nothing
// written since its last look reads no file and takes no lock, and its next read from disk
// takes the table's read lock and looks again; a write by another session shows at its next
// look, and one that a killed process left half done is undone from the table's journal then,
// never taken for "nothing changed". System calls are counted through the OS layer's hook.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/kdbstorage_journal.h"
#include "tests/engine/storage/reliability_peer.h"
#include "tests/engine/storage/tablemgr_helpers.h"
#include "tests/support/oscalls.h"

namespace kdb::testing {
namespace {

using testing_support::OSCallCount;

class TableChanges : public TableManagerTest {
 protected:
  // Rows 1..Count named "old", written by a session that is gone again.
  void Seed(int32_t Count) {
    auto writer = NewSession();
    RowClient client(writer->Open(u"Scores"));
    for (int32_t id = 1; id <= Count; ++id) client.Insert(ScoresRow(id, "old", id));
  }
  // Rows 1..Count seeded, and Scores in a session of the fixture's that has looked at it, found
  // nothing written since it opened, and read every row.
  TKDBTableManager& SeededAndRead(int32_t Count) {
    Seed(Count);
    FReader = NewSession();
    TKDBTableManager& table = FReader->Open(u"Scores");
    EXPECT_FALSE(table.CheckForChangesOnDemand());
    EXPECT_EQ(StoredRows(table).size(), static_cast<size_t>(Count));
    table.EndRead();
    return table;
  }
  static bool ReadLocked(TKDBTableManager& Manager) {
    return Manager.ReadTable().ReadLockState().Contains(lsReadLocked);
  }
  // The look at a table one of whose files (What) was cut below its header: reported as a
  // header that cannot be read, never taken for unchanged.
  static void ExpectCutFileReported(TKDBTableManager& Table, const std::string& What) {
    try {
      Table.CheckForChangesOnDemand();
      ADD_FAILURE() << What << " without its header was taken for unchanged";
    } catch (const EKDBException& e) {
      EXPECT_NE(ToUtf8(e.ErrorMsg()).find("Error reading header from disk"), std::string::npos)
          << ToUtf8(e.ErrorMsg());
    }
    Table.EndRead();
  }

  std::unique_ptr<TableSession> FReader;  // SeededAndRead's session
};

TEST_F(TableChanges, NothingWrittenCostsNoSystemCallAndAReadFromDiskTakesTheLockUntilTheReadEnds) {
  Seed(10);
  auto reader = NewSession();
  TKDBTableManager& table = reader->Open(u"Scores");
  RowDraft row(table);
  {
    OSCallCount calls;
    EXPECT_FALSE(table.CheckForChangesOnDemand());
    EXPECT_EQ(calls.Total(), calls[os::opMap]) << "the first look maps the headers' views, nothing more";
  }
  {
    OSCallCount calls;
    EXPECT_FALSE(table.CheckForChangesOnDemand());
    EXPECT_EQ(calls.Total(), 0) << "nothing was written: nothing to read, no lock to take";
    EXPECT_FALSE(ReadLocked(table));
    table.ReadRowByNumber(1, *row.Row);  // not cached: read from disk under the lock
    EXPECT_TRUE(ReadLocked(table));
    EXPECT_EQ(calls[os::opLock], 1);
    table.EndRead();
    EXPECT_FALSE(ReadLocked(table));
    EXPECT_EQ(calls[os::opUnlock], 1);
  }

  // Another session writes: the next look sees it, under the lock, and shows the new row.
  {
    auto writer = NewSession();
    RowClient(writer->Open(u"Scores")).Insert(ScoresRow(11, "new", 11));
  }
  EXPECT_TRUE(table.CheckForChangesOnDemand());
  EXPECT_TRUE(ReadLocked(table));
  EXPECT_EQ(StoredRows(table).size(), 11u);
  table.EndRead();
  EXPECT_FALSE(ReadLocked(table));
  OSCallCount calls;
  EXPECT_FALSE(table.CheckForChangesOnDemand());
  EXPECT_EQ(StoredRows(table).size(), 11u) << "all cached now";
  table.EndRead();
  EXPECT_EQ(calls.Total(), 0);
}

// A cursor's lone operation ends in one call: it gives back the lock a read from disk took, and
// neither its look on demand nor the lock that look put off is left to the next operation.
TEST_F(TableChanges, ALoneOperationsEndGivesBackItsLockAndLeavesNothingOfItsLook) {
  Seed(2000);
  auto reader = NewSession();
  TKDBTableManager& table = reader->Open(u"Scores");
  RowDraft row(table);
  EXPECT_FALSE(table.CheckForChangesOnDemand());
  table.EndRead();
  {
    OSCallCount calls;
    EXPECT_FALSE(table.CheckForChangesOnDemand());
    table.ReadRowByNumber(1, *row.Row);  // not cached: read from disk under the lock
    EXPECT_TRUE(ReadLocked(table));
    table.EndLoneOperation();
    EXPECT_FALSE(ReadLocked(table));
    EXPECT_EQ(calls[os::opUnlock], 1);
  }
  // Looked without a lock, ended: the next read from disk is not one of that operation.
  EXPECT_FALSE(table.CheckForChangesOnDemand());
  table.EndLoneOperation();
  table.ReadRowByNumber(2000, *row.Row);  // far from row 1: not cached either
  EXPECT_FALSE(ReadLocked(table)) << "the ended operation's put-off lock was taken by a later read";
  table.EndRead();

  // The look found the cache current for its operation only: a commit after the end shows.
  EXPECT_FALSE(table.CheckForChangesOnDemand());
  bool lasting = true;
  uint32_t breaks = 0;
  EXPECT_TRUE(table.CacheCurrentLasting(lasting, breaks));
  EXPECT_FALSE(lasting) << "no lock keeps writers out";
  table.EndLoneOperation();
  {
    auto writer = NewSession();
    RowClient(writer->Open(u"Scores")).Insert(ScoresRow(2001, "new", 2001));
  }
  EXPECT_FALSE(table.CacheCurrentLasting(lasting, breaks))
      << "an ended operation's look answered for a later one";
  EXPECT_FALSE(table.CacheCurrent());
  EXPECT_TRUE(table.CheckForChangesOnDemand());
  EXPECT_EQ(StoredRows(table).size(), 2001u);
  table.EndLoneOperation();
  // A look put off without an operation of its own (DeferLook) is not the ended one's.
  EXPECT_FALSE(table.CheckForChangesOnDemand());
  table.EndLoneOperation();
  EXPECT_TRUE(table.DeferLook());
  {
    auto writer = NewSession();
    RowClient(writer->Open(u"Scores")).Insert(ScoresRow(2002, "new", 2002));
  }
  EXPECT_FALSE(table.CacheCurrent()) << "an ended operation's look answered for a put-off one";
  EXPECT_TRUE(table.CheckForChangesOnDemand());
  EXPECT_EQ(StoredRows(table).size(), 2002u);
  table.EndLoneOperation();
  EXPECT_FALSE(ReadLocked(table));
}

// The killed writer's row reached the disk, its header too, but the journal was not emptied:
// the write is not whole. The header carries no Writing flag (it goes out once, as it stays), so
// a reader that trusted it would read that row. Its next look finds the unit in the journal and
// undoes the write instead.
TEST_F(TableChanges, AWriteAKilledProcessLeftHalfDoneIsUndoneAtTheNextLook) {
  Seed(10);
  auto reader = NewSession();
  TKDBTableManager& table = reader->Open(u"Scores");
  EXPECT_FALSE(table.CheckForChangesOnDemand());
  table.EndRead();

  const ByteVector rowFileBefore = DiskFiles(u"Scores", false)[0];
  reliability::TPeer writer;
  ASSERT_TRUE(writer.Start([this](int, int) {
    try {
      TableSession session(FScratch.Folder(), BuildScores);
      TKDBTableManager& manager = session.Open(u"Scores");
      int32_t number = 0;
      for (const auto& [at, text] : StoredRows(manager))
        if (text.rfind("5/", 0) == 0) number = at;
      // The journal's batch, the row file's header, then the row: dies at the journal's
      // emptying, the write that would make the change whole.
      int32_t rowFileWrites = 0;
      os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
        if (Operation != os::opWrite) return 0;
        if (Path.ends_with(u".KDBTbl")) ++rowFileWrites;
        if (Path.ends_with(u".KDBJnl") && rowFileWrites == 2) ::raise(SIGKILL);
        return 0;
      });
      RowClient(manager).Update(number, ScoresRow(5, "new", 5));
    } catch (...) {
      return 3;
    }
    return 0;  // the write finished: the test's premise is gone
  }));
  writer.Receive();  // nothing comes: the pipe closes when the writer dies (or ends)
  int status = writer.Kill();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed mid-write";
  ASSERT_TRUE(TKDBTableJournal::Pending(reader->Files, FilePath(u"Scores.KDBJnl")))
      << "the journal holds the unfinished write";
  ASSERT_NE(DiskFiles(u"Scores", false)[0], rowFileBefore) << "the killed writer's header and row are on disk";

  table.CheckForChangesOnDemand();
  std::map<int32_t, std::string> rows = StoredRows(table);
  table.EndRead();
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& [number, text] : rows) EXPECT_EQ(text.find("new"), std::string::npos) << text;
  EXPECT_EQ(DiskFiles(u"Scores", false)[0], rowFileBefore) << "the interrupted write was undone on disk";
  auto later = NewSession();
  EXPECT_EQ(StoredRows(later->Open(u"Scores")).size(), 10u) << "no repair asked for";
}

// The look compares the headers through views shared with every process: a row another
// process committed shows at the very next look, and a row file cut below its header under the
// view is reported as a corrupt file, never a fault nor "nothing changed"; put back, it reads
// as before.
TEST_F(TableChanges, AnotherProcessesCommitShowsAtTheNextLookAndACutFileIsReportedNeverAFault) {
  TKDBTableManager& table = SeededAndRead(10);

  reliability::TPeer writer;
  ASSERT_TRUE(writer.Start([this](int, int) {
    try {
      TableSession session(FScratch.Folder(), BuildScores);
      RowClient(session.Open(u"Scores")).Insert(ScoresRow(11, "new", 11));
    } catch (...) {
      return 3;
    }
    return 0;
  }));
  writer.Receive();  // the pipe closes when the writer ends
  int status = writer.Kill();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  EXPECT_TRUE(table.CheckForChangesOnDemand());
  EXPECT_EQ(StoredRows(table).size(), 11u);
  table.EndRead();
  EXPECT_FALSE(table.CheckForChangesOnDemand());
  table.EndRead();

  const KString rowFile = FilePath(u"Scores.KDBTbl");
  const ByteVector rows = ReadDiskFile(rowFile);
  os::TOSFile::Open(rowFile, {})->SetSize(0);
  ExpectCutFileReported(table, "a row file");
  WriteDiskFile(rowFile, rows);
  table.CheckForChangesOnDemand();
  EXPECT_EQ(StoredRows(table).size(), 11u);
  table.EndRead();
}

// Every file of the table is in the one look: any one of them cut below its header under the
// view is reported as the row file is, never "nothing changed", and any one alone put back as it
// lay before another session's write is seen at the next look.
TEST_F(TableChanges, AnyOneFileCutOrChangedAloneIsSeenAtTheNextLook) {
  TKDBTableManager& table = SeededAndRead(10);
  std::vector<ByteVector> before = DiskFiles();
  {
    auto writer = NewSession();
    RowClient(writer->Open(u"Scores")).Insert(ScoresRow(11, "new", 11, 100));
  }
  std::vector<ByteVector> after = DiskFiles();
  EXPECT_TRUE(table.CheckForChangesOnDemand());
  EXPECT_EQ(StoredRows(table).size(), 11u);
  table.EndRead();

  const std::vector<KString> names{FilePath(u"Scores.KDBTbl"), FilePath(u"Scores.KDBIdx"), FilePath(u"Scores.KDBBlb")};
  for (size_t file = 0; file < names.size(); ++file) {
    SCOPED_TRACE(ToUtf8(names[file]));
    ASSERT_NE(before[file], after[file]) << "the write changed every file";
    EXPECT_FALSE(table.CheckForChangesOnDemand());
    table.EndRead();
    WriteDiskFile(names[file], before[file]);
    EXPECT_TRUE(table.CheckForChangesOnDemand()) << "this file alone changed";
    table.EndRead();
    WriteDiskFile(names[file], after[file]);
    EXPECT_TRUE(table.CheckForChangesOnDemand());
    table.EndRead();

    os::TOSFile::Open(names[file], {})->SetSize(0);
    ExpectCutFileReported(table, "a file");
    WriteDiskFile(names[file], after[file]);
    table.CheckForChangesOnDemand();
    EXPECT_EQ(StoredRows(table).size(), 11u);
    table.EndRead();
  }
}

// A batch that changes a run of consecutive rows images the run before writing it without a
// read (the row file's cached blocks hold the disk's bytes), and the index pages it changes as
// well (kept as they lay on disk when the batch first fetched them); the rows appended after the
// file's end need no image.
TEST_F(TableChanges, ABatchOverARunOfRowsImagesItWithoutReadingTheDisk) {
  Seed(40);
  auto writer = NewSession();
  TKDBTableManager& manager = writer->Open(u"Scores");
  RowClient client(manager);
  std::map<int32_t, std::string> rows = StoredRows(manager);
  manager.BeginBatchUpdate();
  for (const auto& [number, text] : rows) {
    const int32_t id = std::stoi(text.substr(0, text.find('/')));
    if (id >= 5 && id <= 34) client.Update(number, ScoresRow(id, "new", id));
  }
  client.Insert(ScoresRow(41, "new", 41));
  OSCallCount calls;
  manager.EndBatchUpdate();
  EXPECT_EQ(calls[os::opRead], 0)
      << "the rows imaged from the cached blocks, the index pages from the cache: " << calls.Text();

  auto reader = NewSession();
  int32_t changed = 0;
  for (const auto& [number, text] : StoredRows(reader->Open(u"Scores")))
    changed += text.find("new") != std::string::npos ? 1 : 0;
  EXPECT_EQ(changed, 31);
}

}  // namespace
}  // namespace kdb::testing
