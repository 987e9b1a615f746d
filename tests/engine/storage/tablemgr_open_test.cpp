// The table manager's open: a creation killed at any OS call leaves a table that opens (empty)
// or asks for a repair; a file missing beside stored rows is made with its Writing flag set,
// so the table asks for a repair instead of trusting an empty index; a lost row file is never
// made again empty beside the other files; the limits of a table's
// index header are refused at validation.
#include <unistd.h>
#include <set>
#include <string>

#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

TEST_F(TableManagerTest, ACreationKilledAtAnyStepOpensEmptyOrAsksForARepair) {
  bool finished = false;
  for (int32_t step = 0; !finished && step < 400; ++step) {
    SCOPED_TRACE("killed before OS call " + std::to_string(step));
    std::string command = "rm -f '" + ToUtf8(FScratch.Folder()) + "'Scores.*";
    ASSERT_EQ(std::system(command.c_str()), 0);
    finished = !RunKilledAt(step, [&] {
      auto session = NewSession();
      RowClient(session->Open(u"Scores")).Insert(ScoresRow(1, "First", 1, 70));
    });
    auto session = NewSession();
    auto [code, reason] = FailureOf([&] {
      TKDBTableManager& manager = session->Open(u"Scores");
      std::map<int32_t, std::string> rows = StoredRows(manager);
      EXPECT_TRUE(rows.empty() || rows == (std::map<int32_t, std::string>{{1, "1/First/1/70"}}));
      ExpectRowsAndIndexesAgree(manager);
    });
    if (code != -1) {
      EXPECT_EQ(code, 100);
      EXPECT_EQ(reason, erRepairRequired);
    }
  }
  EXPECT_TRUE(finished) << "the creation ran to its end within the steps tried";
}

TEST_F(TableManagerTest, AMissingIndexFileBesideStoredRowsAsksForARepair) {
  {
    auto session = NewSession();
    RowClient client(session->Open(u"Scores"));
    client.Insert(ScoresRow(1, "Kept", 1));
  }
  ASSERT_EQ(::unlink(ToUtf8(FilePath(u"Scores.KDBIdx")).c_str()), 0);
  for (int32_t attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "when the file is made" : "on every later open");
    auto session = NewSession();
    auto [code, reason] = FailureOf([&] { session->Open(u"Scores"); });
    EXPECT_EQ(code, 100);
    EXPECT_EQ(reason, erRepairRequired);
  }
  EXPECT_EQ(ReadDiskFile(FilePath(u"Scores.KDBIdx")).at(53), 1) << "the index file carries a Writing flag";
}

// A lost row file is never made again empty beside the table's index and BLOB files (its rows
// would be gone without a word): the table asks for a repair and the files left are untouched.
// A lost BLOB file beside stored rows asks for a repair as a lost index file does.
TEST_F(TableManagerTest, ALostRowOrBlobFileAsksForARepairOnEveryOpen) {
  for (const char16_t* lost : {u"Scores.KDBTbl", u"Scores.KDBBlb"}) {
    SCOPED_TRACE(ToUtf8(KString(lost)));
    std::string command = "rm -f '" + ToUtf8(FScratch.Folder()) + "'Scores.*";
    ASSERT_EQ(std::system(command.c_str()), 0);
    {
      auto session = NewSession();
      RowClient(session->Open(u"Scores")).Insert(ScoresRow(1, "Kept", 1, 70));
    }
    std::vector<ByteVector> before = DiskFiles();
    ASSERT_EQ(::unlink(ToUtf8(FilePath(lost)).c_str()), 0);
    for (int32_t attempt = 0; attempt < 2; ++attempt) {
      auto session = NewSession();
      auto [code, reason] = FailureOf([&] { session->Open(u"Scores"); });
      EXPECT_EQ(code, 100) << "attempt " << attempt;
      EXPECT_EQ(reason, erRepairRequired) << "attempt " << attempt;
    }
    if (KString(lost) == u"Scores.KDBTbl") {
      EXPECT_NE(::access(ToUtf8(FilePath(lost)).c_str(), F_OK), 0) << "no empty row file was made";
      EXPECT_EQ(ReadDiskFile(FilePath(u"Scores.KDBIdx")), before[1]);
      EXPECT_EQ(ReadDiskFile(FilePath(u"Scores.KDBBlb")), before[2]);
    } else {
      EXPECT_EQ(ReadDiskFile(FilePath(u"Scores.KDBTbl")), before[0]);
    }
  }
}

TEST_F(TableManagerTest, AnInterruptedWriteFoundAtOpenAsksForARepair) {
  {
    auto session = NewSession();
    RowClient(session->Open(u"Scores")).Insert(ScoresRow(1, "Row", 1));
  }
  ByteVector rows = ReadDiskFile(FilePath(u"Scores.KDBTbl"));
  rows.at(53) = 1;
  WriteDiskFile(FilePath(u"Scores.KDBTbl"), rows);
  auto session = NewSession();
  auto [code, reason] = FailureOf([&] { session->Open(u"Scores"); });
  EXPECT_EQ(code, 100);
  EXPECT_EQ(reason, erRepairRequired);
}

// One bracket over the table: when the index file's buffers cannot be written, the row file's
// header already says a write is under way. The journal puts every file back: at once when the
// disk takes the undo (the session goes on), else at the next open; never a repair to do.
TEST_F(TableManagerTest, AWriteThatFailsInOneFileIsUndoneInEveryFile) {
  for (int32_t failures : {1, -1}) {
    SCOPED_TRACE(failures == 1 ? "one failed write" : "a disk that keeps failing");
    for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb", ".KDBJnl"})
      ::unlink(ToUtf8(FilePath(KString(u"Scores") + FromUtf8(extension))).c_str());
    std::set<std::string> expected = {"1"};
    {
      auto session = NewSession();
      TKDBTableManager& manager = session->Open(u"Scores");
      RowClient client(manager);
      client.Insert(ScoresRow(1, "Kept", 1));
      FaultSwitch failing(u"Scores.KDBIdx");
      failing.Skip = 1;  // the index header with its Writing flag lands, its pages do not
      failing.Times = failures;
      failing.Armed = true;
      EXPECT_NE(ErrorCodeOf([&] { client.Insert(ScoresRow(2, "Lost", 2)); }), 0);
      if (failures == 1) {
        EXPECT_EQ(ReadDiskFile(FilePath(u"Scores.KDBTbl")).at(53), 0) << "the row file's flag was put back";
        client.Insert(ScoresRow(3, "After", 3));
        expected.insert("3");
      } else {
        EXPECT_NE(ErrorCodeOf([&] { client.Insert(ScoresRow(3, "Refused", 3)); }), 0);
      }
      failing.Armed = false;
    }
    auto session = NewSession();
    TKDBTableManager& manager = session->Open(u"Scores");
    std::set<std::string> ids;
    for (const auto& [number, text] : StoredRows(manager)) ids.insert(text.substr(0, text.find('/')));
    EXPECT_EQ(ids, expected);
    ExpectRowsAndIndexesAgree(manager);
  }
}

TEST_F(TableManagerTest, MoreIndexesThanTheIndexHeaderHoldsAreRefused) {
  auto build = [](int32_t Indexes) {
    return [Indexes](TableBuilder& Build) {
      Build.Table(u"Wide");
      Build.Column(u"A", DataTypeInteger);
      for (int32_t index = 0; index < Indexes; ++index)
        Build.Index(u"I" + IntToKStr(index), IndexTypeIndex, {u"A"});
    };
  };
  // 405 user indexes and the hidden primary key fill the 8192-byte header area.
  {
    auto session = NewSession(build(405));
    TKDBTableManager& manager = session->Open(u"Wide");
    RowClient(manager).Insert([](TKDBRowsetRowValues& Values) { Values.GetValue(1)->WriteAsInteger(5); });
    EXPECT_EQ(manager.ReadRowCount(), 1);
  }
  // One more is refused when the table is validated, before any file is touched.
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { NewSession(build(406)); }, &message), 405);
  EXPECT_NE(ToUtf8(message).find("The maximum number of"), std::string::npos) << ToUtf8(message);
}

}  // namespace
}  // namespace kdb::testing
