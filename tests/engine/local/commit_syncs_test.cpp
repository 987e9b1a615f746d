// Syncs per commit with flushing on, counted through the OS layer's hook: every file sync, folder
// sync and file-system sync in the database's folder. The rollback journal protocol needs four
// steps: the journal synced, the table's files written, those files synced, the journal emptied
// and synced; the files share one sync, so a single-row change syncs three times, four when its
// journal file is new (its folder is synced too, or a power loss could lose the journal of files
// already overwritten). A transaction over several tables syncs three times: the journals with
// the commit record (names included), every table's files, and the folder once the record is
// deleted (the commit point; a journal whose record is gone reads as committed, so the journals'
// emptying needs no sync). Neither number grows with the number of files or tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/os/osfile.h"
#include "tests/engine/local/ddl_fixture.h"

namespace kdb::testing {
namespace {

class CommitSyncs : public DdlFixture {
 protected:
  void SetUp() override {
    RegisterDDLHandlers();
    RegisterQueryExecution();
    DdlFixture::SetUp();
    RunStatement(*Pool, u"CREATE TABLE Plain (ID INTEGER PRIMARY KEY, Name VARCHAR(40))");
    RunStatement(*Pool, u"CREATE TABLE Photos (ID INTEGER PRIMARY KEY, Name VARCHAR(40), Photo BLOB)");
    RunStatement(*Pool, u"CREATE TABLE Notes (ID INTEGER PRIMARY KEY, Grp INTEGER, Note CLOB)");
    RunStatement(*Pool, u"CREATE INDEX ByGrp ON Notes (Grp)");
  }

  // Whether one sync of the folder's file system stands for a sync of each of its files; where
  // it does not, every file is synced by itself and the counts below do not hold.
  bool FileSystemSyncsAsAWhole() {
    auto probe = os::TOSFile::Open(FFolder + u"Pool/probe", {os::ooCreate});
    bool whole = probe->FileSystemKey() != 0;
    probe.reset();
    os::DeleteFile(FFolder + u"Pool/probe");
    return whole;
  }

  // The syncs Work makes in the database's folder, one line each: "file X", "folder" or
  // "file system (through X)".
  std::vector<std::string> Syncs(const std::function<void()>& Work) {
    std::vector<std::string> syncs;
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      std::string path = ToUtf8(KString(Path));
      if (path.find("/Pool") == std::string::npos) return 0;
      std::string name = path.substr(path.rfind('/') + 1);
      if (Operation == os::opFlush) syncs.push_back("file " + name);
      if (Operation == os::opSyncDirectory) syncs.push_back("folder");
      if (Operation == os::opSyncFileSystem) syncs.push_back("file system (through " + name + ")");
      return 0;
    });
    Work();
    os::SetFaultInjector(nullptr);
    return syncs;
  }
  static std::string Listed(const std::vector<std::string>& Syncs) {
    std::string text;
    for (const std::string& sync : Syncs) text += "\n  " + sync;
    return text;
  }
};

TEST_F(CommitSyncs, ASingleRowChangeSyncsAtMostFourTimesWhateverItsFiles) {
  if (!FileSystemSyncsAsAWhole()) GTEST_SKIP() << "the test folder's file system is synced file by file";
  struct TCase {
    const char* What;
    const char16_t* Statement;
  };
  // Each statement runs twice: first with its table's journal file still to be made.
  const TCase cases[] = {
      {"INSERT, rows and index", u"INSERT INTO Plain VALUES (%s, 'a')"},
      {"INSERT, rows, index and BLOBs", u"INSERT INTO Photos VALUES (%s, 'a', X'0102030405')"},
      {"UPDATE of a BLOB", u"UPDATE Photos SET Photo = X'AABB0%s' WHERE ID = 1"},
      {"DELETE with a BLOB", u"DELETE FROM Photos WHERE ID = %s"},
      {"INSERT, two indexes and a CLOB", u"INSERT INTO Notes VALUES (%s, 7, 'a note')"},
  };
  Session->WriteFlushWrites(true);
  std::vector<size_t> later;
  for (const TCase& item : cases) {
    for (const char16_t* id : {u"1", u"2"}) {
      std::vector<std::string> syncs = Syncs([&] { RunStatement(*Pool, FormatText(item.Statement, {id})); });
      EXPECT_LE(syncs.size(), 4u) << item.What << ", run " << ToUtf8(id) << ":" << Listed(syncs);
      EXPECT_FALSE(syncs.empty()) << item.What << ": flushing is on";
      if (KString(id) == u"2") later.push_back(syncs.size());
    }
  }
  for (size_t index = 1; index < later.size(); ++index)
    EXPECT_EQ(later[index], later[0]) << cases[index].What << " syncs as often as " << cases[0].What
                                      << " once the journal file exists, whatever the files it writes";

  Session->WriteFlushWrites(false);
  for (const TCase& item : cases) {
    std::vector<std::string> syncs = Syncs([&] { RunStatement(*Pool, FormatText(item.Statement, {u"3"})); });
    EXPECT_TRUE(syncs.empty()) << item.What << " without flushing:" << Listed(syncs);
  }
}

TEST_F(CommitSyncs, ATransactionOverSeveralTablesSyncsThreeTimes) {
  if (!FileSystemSyncsAsAWhole()) GTEST_SKIP() << "the test folder's file system is synced file by file";
  const std::vector<KString> inserts = {u"INSERT INTO Plain VALUES (%s, 'a')",
                                        u"INSERT INTO Photos VALUES (%s, 'a', X'0102030405')",
                                        u"INSERT INTO Notes VALUES (%s, 7, 'a note')"};
  Session->WriteFlushWrites(true);
  // Two tables (five files), then three (eight) twice: the last with every journal made before.
  int32_t id = 0;
  for (size_t tables : {2u, 3u, 3u}) {
    KString key = IntToKStr(++id);
    std::vector<std::string> syncs = Syncs([&] {
      Pool->StartTransaction(TKDBStringsArray{}, -1);
      for (size_t table = 0; table < tables; ++table) RunStatement(*Pool, FormatText(inserts[table], {key}));
      Pool->Commit(false, false);
    });
    EXPECT_EQ(syncs.size(), 3u) << tables << " tables:" << Listed(syncs);
    EXPECT_EQ(syncs.empty() ? "" : syncs.back(), "folder")
        << "the commit record's removal is the last to reach the disk";
  }
}

}  // namespace
}  // namespace kdb::testing
