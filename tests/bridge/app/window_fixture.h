// What the window tests share: a widget application on the offscreen platform, a data
// module started on a scratch data home, a scoreboard on loopback that records the bytes of
// every connection, and a builder of transfer files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bridge/app/mainwindow.h"
#include "tests/bridge/app/scoreboard_listener.h"
#include "tests/platform/net/loopback.h"
#include "tests/support/tempfolder.h"

namespace tidewell::window_testing {

// The offscreen platform's screens, at 96 pixels per inch: the scoring room's machine, 1280 x
// 1024 (the primary screen, where the window opens), and a projector of 1024 x 768 to its
// right, the smallest screen the windows must fit.
constexpr char kRoomScreen[] = "Scoring room";
constexpr char kProjectorScreen[] = "Venue projector";
// Returns the configuration file the platform reads as it starts (removed after that); empty
// on another platform.
inline std::string UseScoringRoomScreen() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform == nullptr || std::string_view(platform) != "offscreen") return std::string();
  // One file per process: test processes run side by side.
  static const std::string config = (std::filesystem::temp_directory_path() /
                                     ("tidewell_window_test_screens_" + std::to_string(getpid()) + ".json"))
                                        .string();
  // The platform makes the screen whose name sorts first the primary one.
  std::ofstream(config) << R"({"screens": [{"name": ")" << kRoomScreen
                        << R"(", "x": 0, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, )"
                        << R"("logicalBaseDpi": 96}, {"name": ")" << kProjectorScreen
                        << R"(", "x": 1280, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, )"
                        << R"("logicalBaseDpi": 96}]})";
  static const std::string value = "offscreen:configfile=" + config;
  setenv("QT_QPA_PLATFORM", value.c_str(), 1);
  return config;
}

// The offscreen screen of that name; null on another platform.
inline QScreen* ScreenNamed(const QString& name) {
  for (QScreen* screen : QGuiApplication::screens())
    if (screen->name() == name) return screen;
  return nullptr;
}

inline void EnsureWidgetApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  const std::string screens = UseScoringRoomScreen();
  static int argc = 1;
  static char name[] = "tests";
  static char* argv[] = {name, nullptr};
  // Left alive until the process ends: destroying it during exit races the input devices that
  // simulated clicks leave behind.
  new QApplication(argc, argv);
  if (!screens.empty()) std::filesystem::remove(screens);
}

// Items of a transfer file's line: keyword, event letter, host, flag, the 69 scoreboard fields
// (by column number, 1..69) and ranking rows of six items.
inline std::string TransferLine(const std::string& letter, const std::map<int, std::string>& fields,
                                const std::vector<std::vector<std::string>>& rows = {}) {
  std::string line = "UPDATE|" + letter + "|POOL|0";
  for (int column = 1; column <= 69; ++column) {
    auto found = fields.find(column);
    line += "|" + (found == fields.end() ? std::string() : found->second);
  }
  for (const auto& row : rows)
    for (const std::string& item : row) line += "|" + item;
  return line + "|^\r\n";
}

// Column numbers of the scoreboard record.
constexpr int kEStart = 4, kDiveNo = 9, kPosition = 10, kTariff = 11, kBoard = 12, kJ1 = 13, kPoints = 25,
              kCumPoints = 26, kSBMode = 27, kPlace = 28, kM1 = 35, kSynch = 43, kShowRank = 45, kJdgs = 46,
              kStation = 48, kStations = 49, kEventTitle = 56, kMeetTitle = 58, kNoOfRounds = 59,
              kNoOfDivers = 60, kDoNotRank = 68, kTeamEvent = 69;

// The fields every importable file needs.
inline std::map<int, std::string> BaseFields(int sbMode) {
  return {{kSBMode, std::to_string(sbMode)},
          {kStation, "0"},
          {kStations, "1"},
          {kDoNotRank, "False"},
          {kTeamEvent, "0"},
          {kShowRank, "True"},
          {kEventTitle, "Women 3m"},
          {kMeetTitle, "Spring Meet"}};
}

inline std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureWidgetApplication();
    std::filesystem::create_directories(FFolder / "bin/SQL");
    // The program's own script: on the engine it makes the table the data module opens.
    std::filesystem::copy_file(TIDEWELL_SCORE_B_SCRIPT, FFolder / "bin/SQL/NewTabScoreB.SQL");
    std::filesystem::create_directories(FDataFolder);
    FErrors.OnShowDialog = [this](const KString& text) { FDialogs.push_back(kdb::ToUtf8(text)); };
    FErrors.OnShowMessage = [this](const KString& text) { FMessages.push_back(kdb::ToUtf8(text)); };
  }

  // Starts the data module on these lines of the settings' "General" section; the scoreboard
  // is the test's unless the lines name a port.
  void StartDataModule(const std::string& lines = "") {
    std::string port = lines.find("Port=") == std::string::npos
                           ? "Port=" + std::to_string(FScoreboard.Port()) + "\n"
                           : std::string();
    std::ofstream(FDataFolder + "Tidewell.ini") << "[General]\n" << port << lines;
    ASSERT_TRUE(FDM.DataModuleCreate(Environment())) << (FDialogs.empty() ? "" : FDialogs[0]);
  }

  // The scratch data home and program folder, in an English locale.
  TStartupEnvironment Environment() const {
    std::string dataHome = FFolder / "share";
    return TStartupEnvironment{[dataHome](const char* name) -> const char* {
                                 return std::string_view(name) == "XDG_DATA_HOME" ? dataHome.c_str()
                                                                                  : nullptr;
                               },
                               FExeFolder, "en_US"};
  }

  // The window, created and started; the private-port notice of a test scoreboard's port is
  // not counted among the messages.
  TfrmMain& Window() {
    if (!FWindow) {
      FWindow = std::make_unique<TfrmMain>(FDM);
      EXPECT_TRUE(FWindow->FormCreate()) << (FDialogs.empty() ? "" : FDialogs[0]);
      FMessages.clear();
    }
    return *FWindow;
  }

  void WriteTransferFile(const std::string& line) {
    std::ofstream(FDataFolder + "Xfer/Update.txt", std::ios::binary) << line;
  }
  // Imports a transfer file as the road does after a transfer, running the event loop until
  // the import has ended; its failure is raised.
  void Import(const std::string& line) {
    WriteTransferFile(line);
    bool ended = false;
    std::exception_ptr failure;
    Window().DoUpdate(TBytes(line.begin(), line.end()), [&](std::exception_ptr result) {
      ended = true;
      failure = std::move(result);
    });
    EXPECT_TRUE(loopback::ProcessEventsUntil([&] { return ended; })) << "the import did not end";
    if (failure) std::rethrow_exception(failure);
  }

  testing_support::TTempFolder FFolder{"window_test"};
  std::string FDataFolder = FFolder / "share/Halvik/Zorvkit/";
  std::string FExeFolder = FFolder / "bin/";
  testing_support::TScoreboardListener FScoreboard;
  TApplicationErrorHandler FErrors;
  std::vector<std::string> FDialogs;
  std::vector<std::string> FMessages;
  TDataModule FDM{FErrors};
  std::unique_ptr<TfrmMain> FWindow;  // declared after the data module: goes first
};

}  // namespace tidewell::window_testing
