// The main window shell on the real notification port: creation from the settings, what its
// close writes back, and a start that finds the port taken.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <fstream>

#include "bridge/app/mainwindow.h"
#include "tests/platform/net/loopback.h"
#include "tests/platform/net/tempfolder.h"

using namespace tidewell;
using namespace std::chrono_literals;

namespace {

void EnsureWidgetApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "tests";
  static char* argv[] = {name, nullptr};
  static QApplication application(argc, argv);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureWidgetApplication();
    std::filesystem::create_directories(FFolder / "bin/SQL");
    std::ofstream(FFolder / "bin/SQL/NewTabScoreB.SQL") << "SCRIPT()\nBEGIN\nEND\n";
    std::filesystem::create_directories(FDataFolder);
    FErrors.OnShowDialog = [this](const KString& text) { FDialogs.push_back(kdb::ToUtf8(text)); };
  }

  void StartDataModule(const std::string& settings) {
    std::ofstream(FDataFolder + "Tidewell.ini") << settings;
    std::string dataHome = FFolder / "share";
    TStartupEnvironment environment{[dataHome](const char* name) -> const char* {
                                      return std::string_view(name) == "XDG_DATA_HOME" ? dataHome.c_str()
                                                                                       : nullptr;
                                    },
                                    FFolder / "bin/", "en_US"};
    ASSERT_TRUE(FDM.DataModuleCreate(environment));
  }

  testing_support::TTempFolder FFolder{"mainwindow_test"};
  std::string FDataFolder = FFolder / "share/Halvik/Zorvkit/";
  TApplicationErrorHandler FErrors;
  std::vector<std::string> FDialogs;
  TDataModule FDM{FErrors};
};

TEST_F(MainWindowTest, StartsFromTheSettingsAndWritesThemBackOnClose) {
  StartDataModule("[General]\nTimerInterval=0\nHalf=1\n");
  {
    TfrmMain window(FDM);
    ASSERT_TRUE(window.FormCreate()) << (FDialogs.empty() ? "" : FDialogs[0]);
    EXPECT_EQ(window.windowTitle(),
              QStringLiteral("Tidewell v ") + QString::fromStdU16String(FDM.VersionText()));
    EXPECT_EQ(window.UpdateTimer().interval(), 70) << "an interval below 1 falls back to 70";
    EXPECT_FALSE(window.UpdateTimer().isActive());
    EXPECT_TRUE(window.Road().ReadTransferIdle());

    // A notification on the real port switches the timer on.
    window.UpdateTimer().setInterval(60000);
    loopback::TUDPPeer scoringHost;
    scoringHost.SendTo(kNotificationPort, "UPDATE|a|HOST|0|127.0.0.1|^");
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return window.Road().UpdateQueue().Count() == 1; }));
    EXPECT_TRUE(window.UpdateTimer().isActive());
    EXPECT_TRUE(window.close());
  }
  EXPECT_TRUE(FDialogs.empty());
  kdb::TIniFile settings(FDataFolder + "Tidewell.ini");
  EXPECT_EQ(settings.ReadInteger(u"General", u"TimerInterval", 0), 60000);
  EXPECT_EQ(settings.ReadInteger(u"General", u"Half", 0), 1);
}

TEST_F(MainWindowTest, ATakenNotificationPortStopsTheStart) {
  StartDataModule("");
  kdb::TUDPServer other;
  other.WriteDefaultPort(kNotificationPort);
  other.WriteActive(true);
  TfrmMain window(FDM);
  EXPECT_FALSE(window.FormCreate());
  ASSERT_EQ(FDialogs.size(), 1u);
  EXPECT_NE(FDialogs[0].find("58091"), std::string::npos) << FDialogs[0];
}

}  // namespace
