// Imports that fail, met by the window: a transfer file refused for a place that is no number
// leaves the window, the tables and the board as they were; a write of the working tables that
// fails in the middle of an import (a full disk, an I/O error), on the real notification port
// with a file server and a scoreboard on loopback, is reported once, the tables drop what the
// failed write left and open again, and once the disk takes writes again the next update
// reaches the board, the grid and the record whole.
#include <QApplication>
#include <atomic>
#include <mutex>

#include "platform/os/osfile.h"
#include "tests/bridge/app/window_fixture.h"

using namespace tidewell;
using namespace tidewell::window_testing;
using namespace std::chrono_literals;

namespace {

// A ranking page (SBMode 2) of rows rows, the divers named prefix and their row.
std::string RankingFile(int rows, const std::string& prefix, const std::string& diveNo) {
  std::vector<std::vector<std::string>> list;
  for (int row = 1; row <= rows; ++row)
    list.push_back({std::to_string(row), std::to_string(9000 - row) + ".5", "3",
                    prefix + " " + std::to_string(row), std::to_string(row), "T"});
  std::map<int, std::string> fields = BaseFields(2);
  fields[kDiveNo] = diveNo;
  return TransferLine("a", fields, list);
}

class RefusedFile : public WindowTest {};

TEST_F(RefusedFile, APlaceThatIsNoNumberChangesNeitherWindowNorTablesNorBoard) {
  StartDataModule();
  TfrmMain& window = Window();
  auto label = [&](const char* field) {
    auto* found = window.findChild<QLabel*>(QStringLiteral("DB") + QString::fromLatin1(field));
    return found ? found->text() : QStringLiteral("<missing>");
  };
  std::map<int, std::string> fields = BaseFields(2);
  fields[kTariff] = "2.8";
  fields[kDiveNo] = "305";
  std::vector<std::vector<std::string>> rows;
  for (int row = 1; row <= 40; ++row)
    rows.push_back({std::to_string(row), std::to_string(400 - row), "3", "OLD " + std::to_string(row),
                    std::to_string(row), "T"});
  Import(TransferLine("a", fields, rows));
  ASSERT_TRUE(FScoreboard.WaitForBatches(2));
  FScoreboard.Clear();

  fields[kTariff] = "3.4";
  fields[kDiveNo] = "407";
  for (int row = 1; row <= 40; ++row) rows[static_cast<size_t>(row - 1)][3] = "NEW " + std::to_string(row);
  rows[29][0] = "x";
  try {
    Import(TransferLine("a", fields, rows));
    ADD_FAILURE() << "taken";
  } catch (const kdb::Exception& e) {
    EXPECT_NE(e.Message().find(u"ranking row 30, place): 'x'"), kdb::KString::npos)
        << kdb::ToUtf8(e.Message());
  }
  QApplication::processEvents();
  EXPECT_EQ(label("Tariff"), QStringLiteral("2.8"));
  EXPECT_EQ(window.DiveLabel().text(), QStringLiteral("305"));
  EXPECT_EQ(FDM.DM().ScoreBTable().FieldByName(u"DiveNo")->ReadAsString(), u"305");
  ASSERT_EQ(window.GridModel().rowCount(), 40);
  EXPECT_EQ(window.GridModel().CellText(0, 2), u"OLD 1");
  EXPECT_EQ(window.GridModel().CellText(39, 2), u"OLD 40");
  EXPECT_TRUE(FScoreboard.Batches().empty());
}

// Writes to the tables' folder, counted from the moment the fault is armed: the first First
// pass, the Count after them fail with Errno (0: every one until the disk is freed).
struct TWriteFault {
  const char* Name;
  int Errno;
  int First;
  int Count;
};

void PrintTo(const TWriteFault& fault, std::ostream* out) {
  *out << fault.Name;
}

class WriteFailure : public WindowTest, public ::testing::WithParamInterface<TWriteFault> {
 protected:
  void TearDown() override { kdb::os::SetFaultInjector(nullptr); }

  // The file server answers every request with the file set last.
  void Serve(std::string file) {
    std::lock_guard lock(FMutex);
    FFile = std::move(file);
  }
  std::string Bugreport() const {
    return testing_support::ReadFileBytes(FDataFolder + "bugreport_tidewell.mbr").value_or("");
  }

  std::mutex FMutex;
  std::string FFile;
  loopback::TTCPServer FFileServer{
      [this](loopback::TConnection& connection) {
        connection.ReadUntil("\r\n");
        std::string file;
        {
          std::lock_guard lock(FMutex);
          file = FFile;
        }
        connection.Send(loopback::BigEndian32(static_cast<int32_t>(file.size())) + file);
      },
      kTransferPort};
  loopback::TUDPPeer FScoringHost;
};

TEST_P(WriteFailure, IsReportedOnceAndTheNextUpdateReachesTheBoardOnceTheDiskTakesWrites) {
  const TWriteFault& fault = GetParam();
  StartDataModule();
  TfrmMain& window = Window();
  window.UpdateTimer().setInterval(1);
  auto update = [&](const std::string& file) {
    Serve(file);
    FScoreboard.Clear();
    FScoringHost.SendTo(kNotificationPort, "UPDATE|a|HOST|0|127.0.0.1|^");
  };
  update(RankingFile(2000, "FIRST", "101"));
  ASSERT_TRUE(FScoreboard.WaitForBatches(2)) << Bugreport();

  std::atomic<int> writes{0};
  std::atomic<bool> freed{false};
  const std::string tables = FDataFolder + "ZorvData/";
  kdb::os::SetFaultInjector([&](kdb::os::TOSOperation operation, kdb::KStringView path) {
    if (freed || (operation != kdb::os::opWrite && operation != kdb::os::opSetSize) ||
        !kdb::ToUtf8(path).starts_with(tables))
      return 0;
    const int write = writes++;
    return write >= fault.First && (fault.Count == 0 || write < fault.First + fault.Count) ? fault.Errno : 0;
  });
  // A ranking of as many rows again, each changed: the working table's cache goes to the disk
  // several times on the way.
  update(RankingFile(2000, "SECOND", "203"));
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] {
    return !FDialogs.empty() && window.Road().ReadTransferIdle();
  })) << "the failure was not reported:\n"
      << Bugreport();
  freed = true;

  update(RankingFile(40, "THIRD", "305"));
  ASSERT_TRUE(FScoreboard.WaitForBatches(2)) << Bugreport();
  const std::string page = FScoreboard.Batches()[1];
  for (const char* name : {"THIRD 1 ", "THIRD 8 "}) EXPECT_NE(page.find(name), std::string::npos) << page;
  EXPECT_EQ(page.find("SECOND"), std::string::npos) << page;
  EXPECT_EQ(page.find("FIRST"), std::string::npos) << page;
  ASSERT_EQ(window.GridModel().rowCount(), 40);
  EXPECT_EQ(window.GridModel().CellText(0, 2), u"THIRD 1");
  EXPECT_EQ(window.GridModel().CellText(39, 2), u"THIRD 40");
  EXPECT_EQ(window.DiveLabel().text(), QStringLiteral("305"));

  // One report of the failure, and no later update refused for what it left.
  EXPECT_EQ(FDialogs.size(), 1u) << ::testing::PrintToString(FDialogs);
  const std::string report = Bugreport();
  EXPECT_EQ(report.find("must be discarded"), std::string::npos) << report;
  EXPECT_NE(report.find("were opened again"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFailure,
                         ::testing::Values(TWriteFault{"DiskFullAtTheRecordsJournal", ENOSPC, 0, 0},
                                           TWriteFault{"DiskFullInTheRecordsWrite", ENOSPC, 2, 0},
                                           TWriteFault{"DiskFullEarlyInTheList", ENOSPC, 6, 0},
                                           TWriteFault{"DiskFullLateInTheList", ENOSPC, 25, 0},
                                           TWriteFault{"IOErrorInTheRecordsWrite", EIO, 1, 0},
                                           TWriteFault{"IOErrorInTheList", EIO, 12, 0},
                                           TWriteFault{"PassingIOErrorInTheList", EIO, 12, 2}),
                         [](const ::testing::TestParamInfo<TWriteFault>& info) { return info.param.Name; });

}  // namespace
