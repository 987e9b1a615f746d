// Verification and repair of crafted damage in a table's rows: each case damages a sound Scores
// table through its files' own buffers (or pairs its row file with a longer index), then VERIFY reports the
// finding "Not Fixed" without a byte changing, REPAIR reports it "Fixed" and leaves rows and indexes
// agreeing, and a second REPAIR finds nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/kdbstorage_blob.h"
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

class TableVerify : public TableManagerTest {
 protected:
  using TDamage = std::function<void(TKDBTableManager& Manager)>;

  void RemoveFiles() {
    for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb"})
      std::remove(ToUtf8(FilePath(KString(u"Scores") + FromUtf8(extension))).c_str());
  }
  // Rows of the names given (four by default), each with a two-block photo.
  void Fill(std::vector<const char*> Names = {"Al", "Bea", "Cy", "Di"}) {
    std::unique_ptr<TableSession> session = NewSession();
    RowClient client(session->Open(u"Scores"));
    int32_t id = 0;
    for (const char* name : Names) {
      ++id;
      client.Insert(ScoresRow(id, name, id * 10, 100));
    }
  }
  // Runs Change on row Number's buffer and values and writes the row file back.
  static void ChangeRow(TKDBTableManager& Manager, int32_t Number,
                        const std::function<void(TKDBRowsetRow& Row, TKDBRowsetRowValues& Values)>& Change) {
    RowDraft draft(Manager);
    TKDBRowsetManager& rows = *Manager.GetRowsetManager();
    TKDBRowsetRow* row = rows.GetRow(Number, false, 0, 0);
    draft.Values->WriteRow(row);
    Change(*row, *draft.Values);
    draft.Values->WriteRow(nullptr);
    row->WriteModified(true);
    rows.PutRow(row);
  }
  static void Damage(const TDamage& Damage, TableSession& Session) {
    TKDBTableManager& manager = Session.Open(u"Scores", ltExclusive);
    Damage(manager);
    manager.SetFilesModified();
    manager.Flush();
  }
  // Verify (or repair) in a session of its own: the findings logged, the result in Found.
  std::vector<std::string> Check(bool Repair, bool& Found) {
    std::unique_ptr<TableSession> session = NewSession();
    TKDBBaseTable* table = session->Table(u"Scores");
    if (Repair) table->StartRepair();
    TKDBTableManager& manager = session->Open(u"Scores", Repair ? ltExclusive : ltShared);
    Found = false;
    EXPECT_TRUE(manager.Verify(Found, Repair, false)) << "the check stopped before its end";
    std::vector<std::string> findings;
    for (const KString& line : session->Services.Logs)
      if (line.find(u"Verification error") != KString::npos) findings.push_back(ToUtf8(line));
    if (Repair) {
      ExpectRowsAndIndexesAgree(manager);
      Rows.clear();
      for (const auto& [number, text] : StoredRows(manager)) Rows.insert(text);
    }
    session->Close(u"Scores");
    if (Repair) table->EndRepair();
    return findings;
  }
  std::set<std::string> Rows;  // after the last repair
};

TEST_F(TableVerify, VerifyReportsCraftedDamageAndRepairMendsItInOneRun) {
  const std::set<std::string> sound = {"1/Al/10/100", "2/Bea/20/100", "3/Cy/30/100", "4/Di/40/100"};
  struct Case {
    const char* Name;
    TDamage Damage;
    const char* Finding;
    std::set<std::string> Repaired;
  };
  const std::vector<Case> cases = {
      {"a key whose row is gone",
       [](TKDBTableManager& Manager) {
         ChangeRow(Manager, 2, [&](TKDBRowsetRow& Row, TKDBRowsetRowValues&) {
           Row.WriteStatus(rsDeleted);
           Manager.GetRowsetManager()->SetNextFreeRow(&Row);
           Manager.GetRowsetManager()->DecRowCount();
         });
       },
       "Invalid index key count",
       {"1/Al/10/100", "3/Cy/30/100", "4/Di/40/100"}},
      {"a missing index key",
       [](TKDBTableManager& Manager) {
         ChangeRow(Manager, 3, [](TKDBRowsetRow&, TKDBRowsetRowValues& Values) {
           Values.GetValue(ColName)->WriteAsString(u"Zed");
         });
       },
       "Invalid index key value",
       {"1/Al/10/100", "2/Bea/20/100", "3/Zed/30/100", "4/Di/40/100"}},
      {"a row that breaks the primary key",
       [](TKDBTableManager& Manager) {
         ChangeRow(Manager, 4, [](TKDBRowsetRow&, TKDBRowsetRowValues& Values) {
           Values.GetValue(ColID)->WriteAsInteger(1);
         });
       },
       "deleted",
       {"1/Al/10/100", "2/Bea/20/100", "3/Cy/30/100"}},
      {"a shared BLOB chain",
       [](TKDBTableManager& Manager) {
         int32_t block = 0;
         ChangeRow(Manager, 1, [&](TKDBRowsetRow&, TKDBRowsetRowValues& Values) {
           block = Values.GetValue(ColPhoto)->ReadBlobBlockNumber();
         });
         ChangeRow(Manager, 4, [&](TKDBRowsetRow&, TKDBRowsetRowValues& Values) {
           Values.GetValue(ColPhoto)->WriteBlobBlockNumber(block);
         });
       },
       "Invalid BLOB block number",
       {"1/Al/10/100", "2/Bea/20/100", "3/Cy/30/100", "4/Di/40/0"}},
      {"a BLOB chain of another write, with its own size",
       [](TKDBTableManager& Manager) {
         ChangeRow(Manager, 3, [&](TKDBRowsetRow& Row, TKDBRowsetRowValues& Values) {
           TKDBChainBlock* first = Manager.GetBlobManager()->GetChainBlock(
               Values.GetValue(ColPhoto)->ReadBlobBlockNumber(), false, 0);
           static_cast<TKDBBlobBlock*>(first)->WriteVersion(Row.ReadVersion() + 7);
           Manager.GetBlobManager()->PutBuffer(first);
           Values.GetValue(ColPhoto)->WriteBlobSize(50);
         });
       },
       "Invalid BLOB row version",
       {"1/Al/10/100", "2/Bea/20/100", "3/Cy/30/0", "4/Di/40/100"}},
      {"a leaf entry beyond the row file",
       nullptr,
       "key row pointer",
       {"1/Al/10/100", "2/Bea/20/100", "3/Cy/30/100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RemoveFiles();
    Fill();
    if (c.Damage) {
      std::unique_ptr<TableSession> session = NewSession();
      Damage(c.Damage, *session);
    } else {
      // The index file of these four rows beside the row file of the first three: the last
      // leaf entry points beyond the row file.
      const ByteVector index = ReadDiskFile(FilePath(u"Scores.KDBIdx"));
      RemoveFiles();
      Fill({"Al", "Bea", "Cy"});
      std::ofstream(ToUtf8(FilePath(u"Scores.KDBIdx")), std::ios::binary)
          .write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
    }
    const std::vector<ByteVector> damaged = DiskFiles();

    bool found = false;
    std::vector<std::string> findings = Check(false, found);
    EXPECT_TRUE(found);
    EXPECT_TRUE(DiskFiles() == damaged) << "verify wrote to a file";
    bool named = false;
    for (const std::string& line : findings) {
      named |= line.find(c.Finding) != std::string::npos;
      EXPECT_NE(line.find("- Not Fixed"), std::string::npos) << line;
    }
    EXPECT_TRUE(named) << "no finding \"" << c.Finding << "\"";

    findings = Check(true, found);
    EXPECT_TRUE(found);
    for (const std::string& line : findings) EXPECT_NE(line.find("- Fixed"), std::string::npos) << line;
    EXPECT_EQ(Rows, c.Repaired);

    findings = Check(true, found);
    EXPECT_FALSE(found) << "one repair did not mend it all: " << (findings.empty() ? "" : findings.front());
    if (HasFailure()) return;
  }
}

// Files are made under a new name and renamed into place, so an empty one beside data is
// damage: the open asks for a repair instead of making it anew beside what describes rows, and
// the repair brings the table back from what is left.
TEST_F(TableVerify, AnEmptiedFileAsksForARepairThatMendsTheTable) {
  const struct {
    const char16_t* Extension;
    std::set<std::string> Repaired;
  } cases[] = {
      {u".KDBTbl", {}},
      {u".KDBIdx", {"1/Al/10/100", "2/Bea/20/100", "3/Cy/30/100", "4/Di/40/100"}},
      {u".KDBBlb", {"1/Al/10/0", "2/Bea/20/0", "3/Cy/30/0", "4/Di/40/0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Extension));
    RemoveFiles();
    Fill();
    WriteDiskFile(FilePath(KString(u"Scores") + c.Extension), {});
    {
      std::unique_ptr<TableSession> session = NewSession();
      auto [code, reason] = FailureOf([&] { session->Open(u"Scores"); });
      EXPECT_EQ(code, 100);
      EXPECT_EQ(reason, erRepairRequired);
    }
    bool found = false;
    Check(true, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(Rows, c.Repaired);
    Check(true, found);
    EXPECT_FALSE(found) << "one repair did not mend it all";
  }
}

// A row whose BLOB size cannot be right is the table's damage, named with its BLOB file.
TEST_F(TableVerify, ARowsDamagedBlobSizeIsACorruptTable) {
  RemoveFiles();
  Fill();
  {
    std::unique_ptr<TableSession> session = NewSession();
    Damage(
        [](TKDBTableManager& Manager) {
          ChangeRow(Manager, 2, [](TKDBRowsetRow&, TKDBRowsetRowValues& Values) {
            Values.GetValue(ColPhoto)->WriteBlobSize(-782578475);
          });
        },
        *session);
  }
  std::unique_ptr<TableSession> session = NewSession();
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { StoredRows(session->Open(u"Scores")); }, &message), 601);
  EXPECT_NE(message.find(u"Scores.KDBBlb"), KString::npos) << ToUtf8(message);
}

}  // namespace
}  // namespace kdb::testing
