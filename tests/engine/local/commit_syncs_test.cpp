// Syncs per commit with flushing on, counted through the OS layer's hook: every write, file sync,
// folder sync and delete in the database's folder, in order. The rollback journal protocol needs
// four steps: the journal written and synced, the table's files written, each of them synced
// once after its last write, the journal emptied and synced. So a single-row change syncs two
// times more than the files it writes: four for a table with one index, five with a BLOB file;
// one more when its journal file is new (its folder, or a power loss could lose the journal of
// files already overwritten). A transaction over several tables syncs each journal, the commit
// record and the folder (its new name) before any table file is touched, each table file once,
// and the folder once the record is deleted (the commit point; a journal whose record is gone
// reads as committed, so the journals' emptying needs no sync): tables + files + 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/os/osfile.h"
#include "tests/engine/local/ddl_fixture.h"

namespace kdb::testing {
namespace {

// One counted operation: "write", "sync", "folder" (a folder's sync) or "delete", and the file.
struct TStep {
  std::string Kind;
  std::string File;
};
using TTrace = std::vector<TStep>;

bool IsTableFile(const std::string& File) {
  return !File.ends_with(".KDBJnl") && !File.ends_with(".KDBCmt");
}

std::vector<std::string> Syncs(const TTrace& Trace) {
  std::vector<std::string> syncs;
  for (const TStep& step : Trace)
    if (step.Kind == "sync" || step.Kind == "folder") syncs.push_back(step.Kind + " " + step.File);
  return syncs;
}

std::string Listed(const TTrace& Trace) {
  std::string text;
  for (const TStep& step : Trace) text += "\n  " + step.Kind + " " + step.File;
  return text;
}

// What every journaled commit keeps to: each table file it writes is synced exactly once, after
// its last write; the journals (and the commit record) are synced before the first table file
// is written; nothing else of the table is synced. Answers the table files written.
std::set<std::string> ExpectJournaledOrder(const TTrace& Trace) {
  std::set<std::string> written;
  size_t firstTableWrite = Trace.size();
  for (size_t index = 0; index < Trace.size(); ++index) {
    const TStep& step = Trace[index];
    if (step.Kind != "write" || !IsTableFile(step.File)) continue;
    written.insert(step.File);
    firstTableWrite = std::min(firstTableWrite, index);
  }
  for (const std::string& file : written) {
    size_t lastWrite = 0, syncs = 0, syncAt = 0;
    for (size_t index = 0; index < Trace.size(); ++index) {
      if (Trace[index].File != file) continue;
      if (Trace[index].Kind == "write") lastWrite = index;
      if (Trace[index].Kind == "sync") {
        ++syncs;
        syncAt = index;
      }
    }
    EXPECT_EQ(syncs, 1u) << file << " is synced once:" << Listed(Trace);
    EXPECT_GT(syncAt, lastWrite) << file << " is synced after its last write:" << Listed(Trace);
  }
  for (const TStep& step : Trace) {
    if (step.Kind == "sync" && IsTableFile(step.File)) {
      EXPECT_TRUE(written.contains(step.File)) << step.File << " was not written:" << Listed(Trace);
    }
  }
  bool journalSynced = std::any_of(Trace.begin(), Trace.begin() + static_cast<std::ptrdiff_t>(firstTableWrite),
                                   [](const TStep& Step) { return Step.Kind == "sync" && !IsTableFile(Step.File); });
  EXPECT_TRUE(written.empty() || journalSynced) << "the journal is synced before any table file is written:"
                                                << Listed(Trace);
  return written;
}

class CommitSyncs : public DdlFixture {
 protected:
  void SetUp() override {
    DdlFixture::SetUp();
    RunStatement(*Pool, u"CREATE TABLE Plain (ID INTEGER PRIMARY KEY, Name VARCHAR(40))");
    RunStatement(*Pool, u"CREATE TABLE Photos (ID INTEGER PRIMARY KEY, Name VARCHAR(40), Photo BLOB)");
    RunStatement(*Pool, u"CREATE TABLE Notes (ID INTEGER PRIMARY KEY, Grp INTEGER, Note CLOB)");
    RunStatement(*Pool, u"CREATE INDEX ByGrp ON Notes (Grp)");
  }

  // The operations Work makes in the database's folder.
  TTrace Traced(const std::function<void()>& Work) {
    TTrace trace;
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      std::string path = ToUtf8(KString(Path));
      if (path.find("/Pool") == std::string::npos) return 0;
      std::string name = path.substr(path.rfind('/') + 1);
      switch (Operation) {
        case os::opWrite:
        case os::opSetSize:
          trace.push_back({"write", name});
          break;
        case os::opFlush:
          trace.push_back({"sync", name});
          break;
        case os::opSyncDirectory:
          trace.push_back({"folder", ""});
          break;
        case os::opDelete:
          trace.push_back({"delete", name});
          break;
        default:
          break;
      }
      return 0;
    });
    Work();
    os::SetFaultInjector(nullptr);
    return trace;
  }
};

TEST_F(CommitSyncs, ASingleRowChangeSyncsItsJournalTwiceAndEachFileItWritesOnce) {
  struct TCase {
    const char* What;
    const char16_t* Statement;
    const char* Table;
    size_t Syncs;  // once the journal file exists
  };
  // Each statement runs twice; the first that writes a table outside a definition change may
  // have to make its journal file (CREATE INDEX made Notes').
  const TCase cases[] = {
      {"INSERT, rows and index", u"INSERT INTO Plain VALUES (%s, 'a')", "Plain", 4},
      {"INSERT, rows, index and BLOBs", u"INSERT INTO Photos VALUES (%s, 'a', X'0102030405')", "Photos", 5},
      {"UPDATE of a BLOB", u"UPDATE Photos SET Photo = X'AABB0%s' WHERE ID = 1", "Photos", 4},
      {"DELETE with a BLOB", u"DELETE FROM Photos WHERE ID = %s", "Photos", 4},
      {"INSERT, two indexes and a CLOB", u"INSERT INTO Notes VALUES (%s, 7, 'a note')", "Notes", 5},
  };
  Session->WriteFlushWrites(true);
  for (const TCase& item : cases) {
    for (const char16_t* id : {u"1", u"2"}) {
      SCOPED_TRACE(std::string(item.What) + ", run " + ToUtf8(id));
      const bool journalMade = !os::FileExists(FFolder + u"Pool/" + FromUtf8(item.Table) + u".KDBJnl");
      TTrace trace = Traced([&] { RunStatement(*Pool, FormatText(item.Statement, {id})); });
      std::set<std::string> written = ExpectJournaledOrder(trace);
      std::vector<std::string> syncs = Syncs(trace);
      ASSERT_EQ(syncs.size(), written.size() + (journalMade ? 3 : 2)) << Listed(trace);
      EXPECT_EQ(syncs.size(), item.Syncs + (journalMade ? 1 : 0)) << Listed(trace);
      // The journal first (its folder too when new), its emptying last.
      EXPECT_TRUE(syncs.front().ends_with(".KDBJnl")) << Listed(trace);
      if (journalMade) {
        EXPECT_EQ(syncs[1], "folder ") << Listed(trace);
      }
      EXPECT_TRUE(syncs.back().ends_with(".KDBJnl")) << Listed(trace);
    }
  }

  Session->WriteFlushWrites(false);
  for (const TCase& item : cases) {
    TTrace trace = Traced([&] { RunStatement(*Pool, FormatText(item.Statement, {u"3"})); });
    EXPECT_TRUE(Syncs(trace).empty()) << item.What << " without flushing:" << Listed(trace);
  }
}

TEST_F(CommitSyncs, ATransactionOverSeveralTablesSyncsEachFileOnceAndTheFolderTwice) {
  const std::vector<KString> inserts = {u"INSERT INTO Plain VALUES (%s, 'a')",
                                        u"INSERT INTO Photos VALUES (%s, 'a', X'0102030405')",
                                        u"INSERT INTO Notes VALUES (%s, 7, 'a note')"};
  Session->WriteFlushWrites(true);
  // Two tables (five files), then three (eight) twice: the last with every journal made before.
  int32_t id = 0;
  for (size_t tables : {2u, 3u, 3u}) {
    SCOPED_TRACE(std::to_string(tables) + " tables, transaction " + std::to_string(id + 1));
    KString key = IntToKStr(++id);
    TTrace trace = Traced([&] {
      Pool->StartTransaction(TKDBStringsArray{}, -1);
      for (size_t table = 0; table < tables; ++table) RunStatement(*Pool, FormatText(inserts[table], {key}));
      Pool->Commit(false, false);
    });
    std::set<std::string> written = ExpectJournaledOrder(trace);
    std::vector<std::string> syncs = Syncs(trace);
    size_t journals = 0, records = 0, folders = 0;
    for (const std::string& sync : syncs) {
      journals += sync.ends_with(".KDBJnl");
      records += sync.ends_with(".KDBCmt");
      folders += sync == "folder ";
    }
    EXPECT_EQ(journals, tables) << "each journal once, its emptying unsynced:" << Listed(trace);
    auto firstTableWrite = std::find_if(trace.begin(), trace.end(), [](const TStep& Step) {
      return Step.Kind == "write" && IsTableFile(Step.File);
    });
    EXPECT_TRUE(std::none_of(firstTableWrite, trace.end(), [](const TStep& Step) {
      return Step.Kind == "sync" && !IsTableFile(Step.File);
    })) << "every journal and the record are synced before the first table file is written:" << Listed(trace);
    EXPECT_EQ(records, 1u) << Listed(trace);
    // The record's name, and the journals' names when they are new, made durable by one sync
    // each; the record's deletion by one more.
    EXPECT_GE(folders, 2u) << Listed(trace);
    if (id == 3) {
      EXPECT_EQ(syncs.size(), tables + written.size() + 3) << Listed(trace);
    }
    auto deleted = std::find_if(trace.begin(), trace.end(), [](const TStep& Step) {
      return Step.Kind == "delete" && Step.File.ends_with(".KDBCmt");
    });
    ASSERT_NE(deleted, trace.end()) << "the commit record is deleted:" << Listed(trace);
    EXPECT_EQ(syncs.back(), "folder ") << "the record's removal is the last to reach the disk:" << Listed(trace);
    EXPECT_TRUE(std::none_of(deleted, trace.end(), [](const TStep& Step) { return Step.Kind == "sync"; }))
        << "nothing is synced after the record's removal but its folder:" << Listed(trace);
  }
}

}  // namespace
}  // namespace kdb::testing
