// REPAIR, VERIFY and OPTIMIZE TABLE on a real database: a sound table is found sound, damage is
// reported "Not Fixed" by VERIFY without a byte changing and mended by REPAIR (a second REPAIR
// finds nothing), OPTIMIZE keeps every row with its RowID, leaves the deleted ones behind and
// keeps or drops the replaced files, and an OPTIMIZE killed at any write, sync, rename or name
// exchange leaves the table whole, with its old files or its new ones and none of its working
// copy's, once it is next opened.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "engine/local/kdblocal_statement.h"
#include "engine/storage/kdbstorage_exchange.h"
#include "tests/engine/local/ddl_fixture.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/storage/storage_helpers.h"

namespace kdb::testing {
namespace {

class Maintenance : public DdlFixture {
 protected:
  void SetUp() override {
    DdlFixture::SetUp();
    Session->WriteOnLogMessage([this](const KString& Line) { Log.push_back(ToUtf8(Line)); });
    CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    Insert(u"Divers", {{3, u"Cy"}, {1, u"Al"}, {2, u"Bea"}});
  }
  // Runs the statement and answers its result (STMTRESULT()).
  bool Run(KStringView Text) {
    TKDBStatementManager* manager = Pool->PrepareStatement(KString(Text));
    bool result = false;
    try {
      manager->Execute();
      result = manager->ReadStmtResult();
    } catch (...) {
      Pool->FreeStatementManager(manager);
      throw;
    }
    Pool->FreeStatementManager(manager);
    return result;
  }
  size_t Count(const std::string& Text) const {
    size_t count = 0;
    for (const std::string& line : Log) count += line.find(Text) != std::string::npos ? 1 : 0;
    return count;
  }
  // RowID:ID of every row in the row file's order.
  std::string PhysicalOrder() {
    std::unique_ptr<TKDBCursor> plain(Pool->OpenQueryTable(u"", u"Divers", true));
    std::string text;
    std::unique_ptr<TKDBCursorRow> row = plain->CreateRow(true);
    for (plain->First(); !plain->ReadEoF(); plain->Next()) {
      plain->ReadCurrentRow(*row);
      text += ToUtf8(row->ReadValues().GetValue(0)->ReadAsString()) + ":" +
              ToUtf8(row->ReadValues().GetValue(1)->ReadAsString()) + ";";
    }
    return text;
  }
  void DeleteDiver(int32_t Id) {
    std::unique_ptr<TKDBCursor> cursor(Pool->OpenTable(u"", u"Divers", false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      cursor->ReadCurrentRow(*row);
      if (row->ReadValues().GetValue(1)->ReadAsInteger() == Id) break;
    }
    ASSERT_TRUE(cursor->Delete(*row));
  }
  std::vector<std::string> Log;
};

TEST_F(Maintenance, ASoundTableIsFoundSoundAndTheLogSaysWhenItWasChecked) {
  EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
  EXPECT_FALSE(Run(u"REPAIR TABLE Divers"));
  EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
  EXPECT_EQ(Count("Verification of the table Divers started at"), 3u);
  EXPECT_EQ(Count("Verification of the table Divers ended at"), 3u);
  EXPECT_EQ(Count("Verification error"), 0u);
  EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;3|Cy;");
}

TEST_F(Maintenance, VerifyReportsALostIndexPageAndChangesNothingRepairRebuildsIt) {
  // The primary key's only page cut off the index file: its tree points past the file.
  std::filesystem::path index = PoolFolder() / "Divers.KDBIdx";
  Pool->ClearCachedManagers(true);
  std::filesystem::resize_file(index, std::filesystem::file_size(index) - 1024);
  std::map<std::string, std::string> before = Files();
  EXPECT_TRUE(Run(u"VERIFY TABLE Divers"));
  EXPECT_TRUE(Files() == before) << "verify wrote to a file";
  EXPECT_GT(Count("- Not Fixed"), 0u);
  EXPECT_EQ(Count("- Fixed"), 0u);

  EXPECT_TRUE(Run(u"REPAIR TABLE Divers"));
  EXPECT_GT(Count("- Fixed"), 0u);
  EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;3|Cy;");
  Log.clear();
  EXPECT_FALSE(Run(u"REPAIR TABLE Divers"));
  EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
  EXPECT_EQ(Count("Verification error"), 0u);
}

// A stored string count beyond the column's length (in the count's Word, before "Bea"): VERIFY
// reports the row's string size and changes nothing, REPAIR cuts the text to the column's length
// and keeps its start, and after it nothing is found.
TEST_F(Maintenance, AStringLongerThanItsColumnIsReportedByVerifyAndCutByRepair) {
  Pool->ClearCachedManagers(true);
  const std::map<std::string, std::string> sound = Files();
  const std::string rowFile = sound.at("Divers.KDBTbl");
  // The text's units, two bytes or one each.
  size_t text = rowFile.find(std::string("B\0e\0a\0", 6));
  if (text == std::string::npos) text = rowFile.find("Bea");
  ASSERT_NE(text, std::string::npos);
  for (uint16_t count : {uint16_t{21}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(count);
    Pool->ClearCachedManagers(true);
    for (const auto& [name, bytes] : sound) std::ofstream(PoolFolder() / name, std::ios::binary) << bytes;
    {
      std::fstream file(PoolFolder() / "Divers.KDBTbl", std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(text - 2));
      file.put(static_cast<char>(count & 0xFF));
      file.put(static_cast<char>(count >> 8));
    }
    Log.clear();
    std::map<std::string, std::string> damaged = Files();
    EXPECT_TRUE(Run(u"VERIFY TABLE Divers"));
    EXPECT_TRUE(Files() == damaged) << "verify wrote to a file";
    EXPECT_EQ(
        Count("Verification error for the column Name in the Divers table (Invalid string column size in "
              "the row 2 (" +
              std::to_string(count) + ")) - Not Fixed"),
        1u);
    EXPECT_TRUE(Run(u"REPAIR TABLE Divers"));
    EXPECT_EQ(Count("(Invalid string column size in the row 2 (" + std::to_string(count) + ")) - Fixed"), 1u);
    // The column's twenty units stay: the text and what followed it in its slot.
    std::string rows = Rows(u"Divers");
    EXPECT_EQ(rows.rfind("1|Al;2|Bea", 0), 0u) << rows;
    EXPECT_NE(rows.find(";3|Cy;"), std::string::npos) << rows;
    Log.clear();
    EXPECT_FALSE(Run(u"REPAIR TABLE Divers"));
    EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
    EXPECT_EQ(Count("Verification error"), 0u);
  }
}

TEST_F(Maintenance, ATableWithAnInterruptedWriteOpensOnlyForARepair) {
  // The header's Writing flag (byte 53) left set by a killed write.
  Pool->ClearCachedManagers(true);
  {
    std::fstream file(PoolFolder() / "Divers.KDBTbl", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(53);
    file.put(1);
  }
  EXPECT_EQ(ErrorCodeOf([&] { Run(u"VERIFY TABLE Divers"); }), 100);
  EXPECT_TRUE(Run(u"REPAIR TABLE Divers"));
  EXPECT_EQ(Count("Write interrupted"), 1u);
  EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;3|Cy;");
  EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
}

TEST_F(Maintenance, OptimizeKeepsEveryRowWithItsIdLeavesDeletedRowsAndKeepsBackupsWhenAsked) {
  Insert(u"Divers", {{4, u"Di"}});
  DeleteDiver(2);
  ASSERT_FALSE(Run(u"VERIFY TABLE Divers"));
  auto ids = [&] { return PhysicalOrder(); };
  Run(u"OPTIMIZE TABLE Divers");
  // RowID:ID in physical order: the primary key's order, each row with its RowID, the deleted
  // row gone.
  EXPECT_EQ(ids(), "2:1;1:3;4:4;");
  EXPECT_EQ(FileNames().count("Divers.KDBTbl.Old"), 1u);
  EXPECT_EQ(FileNames().count("Divers.KDBIdx.Old"), 1u);
  EXPECT_LT(std::filesystem::file_size(PoolFolder() / "Divers.KDBTbl"),
            std::filesystem::file_size(PoolFolder() / "Divers.KDBTbl.Old"));
  Run(u"OPTIMIZE TABLE Divers NO BACKUP FILES");
  EXPECT_EQ(FileNames().count("Divers.KDBTbl.Old"), 0u);
  EXPECT_EQ(FileNames().count("Divers.KDBIdx.Old"), 0u);
  EXPECT_EQ(Rows(u"Divers"), "1|Al;3|Cy;4|Di;");
  EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->ReadCount(), 0);
  for (const std::string& name : FileNames()) EXPECT_EQ(name.find(".Swap"), std::string::npos) << name;
}

TEST_F(Maintenance, RefusalsComeBeforeAnyWork) {
  struct Case {
    const char16_t* Text;
    int32_t Code;
  };
  for (const Case& c : {Case{u"VERIFY TABLE Judges", 401}, Case{u"REPAIR TABLE Judges", 401},
                        Case{u"OPTIMIZE TABLE Divers USING NoSuchIndex", 401}}) {
    SCOPED_TRACE(ToUtf8(c.Text));
    EXPECT_EQ(ErrorCodeOf([&] { Run(c.Text); }), c.Code);
  }
  TKDBLocalDatabaseManager* other = Open(NewSession());
  std::unique_ptr<TKDBCursor> held(other->OpenTable(u"", u"Divers", true, false));
  EXPECT_FALSE(Run(u"VERIFY TABLE Divers")) << "verify shares the table";
  EXPECT_EQ(ErrorCodeOf([&] { Run(u"REPAIR TABLE Divers"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Run(u"OPTIMIZE TABLE Divers"); }), 300);
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->ReadCount(), 0);
}

TEST_F(Maintenance, OptimizeKilledAtAnyWriteSyncRenameOrExchangeLeavesTheOldFilesOrTheNewWhole) {
  Insert(u"Divers", {{5, u"Ed"}, {4, u"Di"}});
  const std::string rows = "1|Al;2|Bea;3|Cy;4|Di;5|Ed;";
  const std::string oldOrder = PhysicalOrder();
  ASSERT_EQ(oldOrder, "1:3;2:1;3:2;4:5;5:4;");
  const std::string newOrder = "2:1;3:2;1:3;5:4;4:5;";  // the primary key's
  Pool->ClearCachedManagers(true);
  const std::map<std::string, std::string> before = Files();
  auto restore = [&] {
    Pool->ClearCachedManagers(true);
    for (const std::string& name : FileNames())
      if (before.count(name) == 0) std::filesystem::remove(PoolFolder() / name);
    for (const auto& [name, bytes] : before) std::ofstream(PoolFolder() / name, std::ios::binary) << bytes;
  };
  int32_t killedWithOldFiles = 0, killedWithNewFiles = 0;
  for (const char16_t* statement : {u"OPTIMIZE TABLE Divers", u"OPTIMIZE TABLE Divers NO BACKUP FILES"}) {
    for (os::TOSOperation operation :
         {os::opWrite, os::opFlush, os::opSyncDirectory, os::opRename, os::opExchange}) {
      bool killed = true;
      for (int32_t step = 0; killed; ++step) {
        const std::string where = ToUtf8(statement) + ", killed at call " + std::to_string(step) +
                                  " of operation " + std::to_string(operation);
        SCOPED_TRACE(where);
        killed = RunKilledAt(
            step,
            [&] {
              PoolUser user(FFolder);
              Pool = user.Database;
              Run(statement);
            },
            [&](os::TOSOperation Operation, KStringView) { return Operation == operation; });
        // Whatever the kill left, the next open finishes or undoes the exchange.
        EXPECT_EQ(Rows(u"Divers"), rows);
        std::string order = PhysicalOrder();
        EXPECT_TRUE(order == oldOrder || order == newOrder) << order;
        if (!killed) {
          EXPECT_EQ(order, newOrder);
        } else {
          ++(order == newOrder ? killedWithNewFiles : killedWithOldFiles);
        }
        EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
        // The open ended any exchange it found begun, and cleared the ".Swap" files and the
        // half-made marker of one killed before its marker took its name, and every file of the
        // killed run's working copy: the table files left are the table's own.
        for (const std::string& name : FileNames()) {
          EXPECT_EQ(name.find(".Exchange"), std::string::npos) << name;
          EXPECT_EQ(name.find(".Swap"), std::string::npos) << name;
          if (name.find(".KDBTbl") != std::string::npos || name.find(".KDBIdx") != std::string::npos) {
            EXPECT_EQ(name.rfind("Divers.KDB", 0), 0u) << name;
          }
        }
        restore();
        if (HasFailure()) return;
      }
    }
  }
  // The kills fell on both sides of the exchange.
  EXPECT_GT(killedWithOldFiles, 0);
  EXPECT_GT(killedWithNewFiles, 0);
}

TEST_F(Maintenance, AnExchangeLeftHalfDoneIsFinishedForwardOrBackByTheNextOpen) {
  const std::string rows = "1|Al;2|Bea;3|Cy;";
  const std::string oldOrder = PhysicalOrder();
  Pool->ClearCachedManagers(true);
  const std::map<std::string, std::string> oldFiles = Files();
  Run(u"OPTIMIZE TABLE Divers NO BACKUP FILES");
  const std::string newOrder = PhysicalOrder();
  ASSERT_NE(newOrder, oldOrder);
  Pool->ClearCachedManagers(true);
  const std::map<std::string, std::string> newFiles = Files();
  const uint32_t checkSum = Table(u"Divers")->ReadCheckSum();
  const KString folder = FromUtf8(PoolFolder().string() + "/");
  const std::vector<TKDBFileSwap> swaps = {{folder + u"Divers.KDBTbl", folder + u"Next.KDBTbl"},
                                           {folder + u"Divers.KDBIdx", folder + u"Next.KDBIdx"}};
  const KString marker = FileExchangeMarkerName(swaps.front().RealName);
  // Forward when the catalog holds the structure the new files carry, else back.
  for (bool forward : {true, false}) {
    for (int32_t exchanged = 0; exchanged <= 2; ++exchanged) {
      SCOPED_TRACE(std::string(forward ? "forward" : "back") +
                   ", names exchanged: " + std::to_string(exchanged));
      // The old files at the table's names, the new ones beside them.
      Pool->ClearCachedManagers(true);
      for (const std::string& name : FileNames()) std::filesystem::remove(PoolFolder() / name);
      for (const auto& [name, bytes] : oldFiles)
        std::ofstream(PoolFolder() / name, std::ios::binary) << bytes;
      for (const char* extension : {".KDBTbl", ".KDBIdx"})
        std::ofstream(PoolFolder() / (std::string("Next") + extension), std::ios::binary)
            << newFiles.at(std::string("Divers") + extension);
      bool killed = RunKilledAt(
          exchanged,
          [&] {
            ExchangeTableFiles(*Pool->ReadFileManager(), marker, swaps, u".Old",
                               forward ? checkSum : checkSum + 1, true);
          },
          [](os::TOSOperation Operation, KStringView) { return Operation == os::opExchange; });
      EXPECT_EQ(killed, exchanged < 2);
      ASSERT_EQ(FileNames().count("Divers.KDBTbl.Exchange"), 1u);

      EXPECT_EQ(Rows(u"Divers"), rows);
      EXPECT_EQ(PhysicalOrder(), forward ? newOrder : oldOrder);
      const std::map<std::string, std::string> after = Files();
      for (const auto& [name, bytes] : after) {
        EXPECT_EQ(name.find(".Exchange"), std::string::npos) << name;
        EXPECT_EQ(name.find(".Swap"), std::string::npos) << name;
        EXPECT_EQ(name.find("Next"), std::string::npos) << name;
      }
      // Forward the old files stay as the backup copies; back nothing of the new ones is left.
      EXPECT_EQ(after.count("Divers.KDBTbl.Old"), forward ? 1u : 0u);
      EXPECT_EQ(after.count("Divers.KDBIdx.Old"), forward ? 1u : 0u);
      if (forward) {
        EXPECT_TRUE(after.at("Divers.KDBTbl.Old") == oldFiles.at("Divers.KDBTbl"));
      }
      EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
      if (HasFailure()) return;
    }
  }
}

TEST_F(Maintenance, TheNextOpenClearsWhatAnExchangeKilledBeforeItsMarkerLeft) {
  Pool->ClearCachedManagers(true);
  const std::map<std::string, std::string> before = Files();
  // New files at their swap names and a marker not yet in place: the real names hold the table.
  for (const char* name : {"Divers.KDBTbl.Swap", "Divers.KDBIdx.Swap", "Divers.KDBTbl.Exchange.New"})
    std::ofstream(PoolFolder() / name, std::ios::binary) << "left by a killed exchange";
  EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;3|Cy;");
  Pool->ClearCachedManagers(true);
  EXPECT_TRUE(Files() == before);
}

TEST_F(Maintenance, OptimizeStoppedThroughTheProgressEventLeavesTheTableAsItWas) {
  Insert(u"Divers", {{5, u"Ed"}, {4, u"Di"}});
  const std::string order = PhysicalOrder();
  Pool->ClearCachedManagers(true);
  const std::map<std::string, std::string> before = Files();
  // Stopped at the second row copied; past that only the run's end is announced.
  int32_t copied = 0, callsAfterStop = 0;
  Session->WriteWantProgress(true);
  Session->WriteProgressInterval(0);
  Session->WriteOnProgress([&](int32_t Percent, bool& Continue) {
    if (copied >= 2) ++callsAfterStop;
    if (Percent > 0 && Percent < 100) ++copied;
    Continue = copied < 2;
  });
  EXPECT_FALSE(Run(u"OPTIMIZE TABLE Divers"));
  Session->WriteOnProgress(nullptr);
  Session->WriteWantProgress(false);
  EXPECT_EQ(copied, 2);
  EXPECT_LE(callsAfterStop, 1) << "the optimization went on after it was stopped";
  Pool->ClearCachedManagers(true);
  EXPECT_TRUE(Files() == before) << "a stopped optimization left a file changed or behind";
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->ReadCount(), 0);
  EXPECT_EQ(PhysicalOrder(), order);
  EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
}

TEST_F(Maintenance, AnotherProcessWritingDuringOptimizeWaitsForItsEnd) {
  TForkedChild child;
  ASSERT_TRUE(ForkChild(child, [&](int ToParent, int FromParent) {
    int status = 1;
    // Its table lock waits in real time.
    os::SetClock(nullptr);
    try {
      PoolUser user(FFolder);
      Pool = user.Database;
      if (Send(ToParent, 'r') && Receive(FromParent, 'g')) {
        Insert(u"Divers", {{9, u"Ivo"}});
        status = Send(ToParent, 'd') ? 0 : 2;
      }
    } catch (const EKDBException& error) {
      std::fprintf(stderr, "the other process: %s\n", ToUtf8(error.ErrorMsg()).c_str());
      status = 3;
    } catch (...) {
      status = 4;
    }
    ::_exit(status);
  }));
  ASSERT_TRUE(Receive(child.FromChild, 'r'));
  bool signalled = false;
  bool writtenMeanwhile = false;
  Session->WriteWantProgress(true);
  Session->WriteProgressInterval(0);
  // At the first row copied the other process starts its write, which may not end before the
  // optimization does (its table lock waits up to a second).
  Session->WriteOnProgress([&](int32_t, bool& Continue) {
    Continue = true;
    if (signalled) return;
    signalled = Send(child.ToChild, 'g');
    pollfd done{child.FromChild, POLLIN, 0};
    writtenMeanwhile = ::poll(&done, 1, 150) > 0;
  });
  Run(u"OPTIMIZE TABLE Divers");
  Session->WriteOnProgress(nullptr);
  Session->WriteWantProgress(false);
  EXPECT_TRUE(signalled);
  EXPECT_FALSE(writtenMeanwhile) << "the other process wrote while the rows were copied";
  EXPECT_TRUE(Receive(child.FromChild, 'd')) << "the other process's write failed";
  int status = -1;
  ::waitpid(child.Pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;3|Cy;9|Ivo;");
  EXPECT_FALSE(Run(u"VERIFY TABLE Divers"));
}

TEST_F(Maintenance, EachStatementPassesItsClausesOnAndLogsItsFailureUnderItsOwnCode) {
  auto logged = [&](int32_t Function) {
    size_t count = 0;
    for (const std::string& event : ReadLog(*Session))
      count += event.find("/" + std::to_string(Function) + "/") != std::string::npos ? 1 : 0;
    return count;
  };
  struct Case {
    const char16_t* Text;
    int32_t Function;  // the code of its logged failure
    bool Result;       // STMTRESULT() of a run that succeeds
  };
  for (const Case& c : {Case{u"VERIFY TABLE Divers STRUCTURE ONLY", 119, false},
                        Case{u"REPAIR TABLE Divers STRUCTURE ONLY STATISTICS", 124, false},
                        Case{u"OPTIMIZE TABLE Divers NO BACKUP FILES", 125, false},
                        Case{u"EMPTY TABLE Divers IGNORE CONSTRAINTS", 129, false}}) {
    SCOPED_TRACE(ToUtf8(c.Text));
    // Success writes no event of its own.
    EXPECT_EQ(Run(c.Text), c.Result);
    EXPECT_EQ(logged(c.Function), 0u);
    // A failure is logged under the statement's code with the error's, then passes on.
    KString failing = KString(c.Text);
    failing.replace(failing.find(u"Divers"), 6, u"Judges");
    EXPECT_EQ(ErrorCodeOf([&] { Run(failing); }), 401);
    EXPECT_EQ(logged(c.Function), 1u);
    bool found = false;
    for (const std::string& event : ReadLog(*Session))
      found |= event.rfind("Error/" + std::to_string(c.Function) + "/401 ", 0) == 0;
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(FileNames().count("Divers.KDBTbl.Old"), 0u) << "NO BACKUP FILES was not passed on";
  EXPECT_EQ(Rows(u"Divers"), "");
  EXPECT_EQ(ErrorCodeOf([&] { Run(u"OPTIMIZE TABLE Divers USING NoSuchIndex"); }), 401);
  EXPECT_EQ(logged(125), 2u) << "the index named after USING was not the one looked for";
}

}  // namespace
}  // namespace kdb::testing
