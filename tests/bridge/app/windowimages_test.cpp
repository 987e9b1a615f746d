// Pictures of both windows, written to the build's test output folder so that anyone can look
// at them: the main window plain and with its details after an import, and the hosts window
// after a scan found two hosts.
#include <QImage>
#include <QPixmap>

#include "tests/bridge/app/window_fixture.h"

using namespace tidewell;
using namespace tidewell::window_testing;

namespace {

// True when the picture has at least two colours: something was drawn.
bool HasContent(const QImage& image) {
  if (image.isNull()) return false;
  QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3)
      if (image.pixel(x, y) != first) return true;
  return false;
}

class WindowImages : public WindowTest {
 protected:
  // Saves a window's picture and checks that the file holds a picture with content.
  void Save(QWidget& window, const std::string& name) {
    window.show();
    QApplication::processEvents();
    std::filesystem::create_directories(TIDEWELL_TEST_OUTPUT);
    std::string path = std::string(TIDEWELL_TEST_OUTPUT) + "/" + name;
    std::filesystem::remove(path);
    ASSERT_TRUE(window.grab().save(QString::fromStdString(path), "PNG")) << path;
    QImage written(QString::fromStdString(path));
    EXPECT_FALSE(written.isNull()) << path;
    EXPECT_TRUE(HasContent(written)) << path << " is blank";
  }
};

TEST_F(WindowImages, BothWindowsRenderToPictures) {
  StartDataModule();
  TfrmMain& window = Window();
  std::map<int, std::string> fields = BaseFields(8);
  fields[kDiveNo] = "405";
  fields[kPosition] = "B";
  fields[kTariff] = "3.0";
  fields[kBoard] = "3";
  for (int judge = 0; judge < 7; ++judge) fields[kJ1 + judge] = judge % 2 ? "7" : "7\xBD";
  fields[kJdgs] = "7";
  fields[kPoints] = "66.0";
  fields[kCumPoints] = "312.45";
  fields[kPlace] = "P2";
  fields[kEStart] = "3";
  fields[kNoOfRounds] = "5";
  fields[kNoOfDivers] = "4";
  Import(TransferLine("a", fields,
                      {{"1", "330.15", "5", "LINDQVIST Maja", "2", "SWE"},
                       {"2", "312.45", "5", "OKONKWO-BRANDT Adaeze", "3", "GER"},
                       {"3", "298.20", "5", "TANAKA Hina", "1", "JPN"},
                       {"4", "280.05", "1", "MORAES Lu\xEDsa", "4", "BRA"}}));
  Save(window, "mainwindow.png");
  window.SpTBXDetailsClick();
  Save(window, "mainwindow_details.png");

  TfrmHosts& hosts = window.Hosts();
  hosts.AddHost(u"POOLSIDE");
  hosts.AddHost(u"DIVETOWER-2");
  hosts.SelectHost(1);
  Save(hosts, "hostswindow.png");
  hosts.hide();
  EXPECT_TRUE(FDialogs.empty()) << FDialogs[0];
}

}  // namespace
