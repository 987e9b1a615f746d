// The window at the edges of its input: Return in the host and port edits applies or refuses
// what they hold as leaving them does, and the settings the window takes at creation (the update
// timer's interval, the half-point display) are bounded, the value used written back.
#include <QLineEdit>
#include <QTest>

#include "platform/ini/inifiles.h"
#include "tests/bridge/app/window_fixture.h"

using namespace tidewell;
using namespace tidewell::window_testing;

namespace {

class InputEdges : public WindowTest {
 protected:
  KString Setting(KStringView key) {
    return kdb::TIniFile(FDataFolder + "Tidewell.ini").ReadString(u"General", key, u"<missing>");
  }
};

TEST_F(InputEdges, ReturnInTheHostAndPortEditsAppliesOrRefusesAsLeavingThemDoes) {
  StartDataModule();
  TfrmMain& window = Window();
  const KString port = kdb::IntToStr(FScoreboard.Port());
  struct Case {
    const char* name;
    bool portEdit;
    const char* typed;
    const char16_t* host;   // the scoreboard client's host afterwards
    const char16_t* port;   // its port afterwards; null: the test scoreboard's
    const char16_t* shown;  // what the edit shows afterwards; null: what was typed
    const char* message;    // the message shown; null: none
  } cases[] = {
      {"host applied", false, "10.1.2.3", u"10.1.2.3", nullptr, nullptr, nullptr},
      {"host back", false, "127.0.0.1", u"127.0.0.1", nullptr, nullptr, nullptr},
      {"port out of range", true, "70000", u"127.0.0.1", nullptr, port.c_str(), "is not a port number"},
      {"port zero", true, "0", u"127.0.0.1", nullptr, port.c_str(), "is not a port number"},
      {"port empty", true, "", u"127.0.0.1", nullptr, port.c_str(), "is not a port number"},
      {"port applied", true, "50123", u"127.0.0.1", u"50123", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FMessages.clear();
    QLineEdit& edit = c.portEdit ? window.Edit2() : window.Edit1();
    edit.setFocus();
    edit.setText(QString::fromLatin1(c.typed));
    QTest::keyClick(&edit, Qt::Key_Return);
    EXPECT_EQ(FDM.TCPClient().ReadHost(), c.host);
    EXPECT_EQ(kdb::IntToStr(FDM.TCPClient().ReadPort()), c.port ? KString(c.port) : port);
    EXPECT_EQ(Setting(u"Host"), c.host) << "written as it is applied";
    EXPECT_EQ(Setting(u"Port"), c.port ? KString(c.port) : port);
    EXPECT_EQ(edit.text().toStdU16String(), c.shown ? KString(c.shown) : kdb::FromUtf8(c.typed));
    if (c.message) {
      ASSERT_EQ(FMessages.size(), 1u);
      EXPECT_NE(FMessages[0].find(c.message), std::string::npos) << FMessages[0];
    } else {
      EXPECT_TRUE(FMessages.empty()) << ::testing::PrintToString(FMessages);
    }
  }
  // The keypad's Enter counts as Return.
  window.Edit2().setText(QStringLiteral("50124"));
  QTest::keyClick(&window.Edit2(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(FDM.TCPClient().ReadPort(), 50124);
}

TEST_F(InputEdges, TheWindowsSettingsAreBoundedAndTheValueUsedIsWrittenBack) {
  struct Case {
    const char* lines;
    int32_t interval;     // the update timer's
    const char* written;  // the settings' lines afterwards, besides Port
  } cases[] = {
      {"TimerInterval=2147483647\n", 70, "TimerInterval=70\n"},
      {"TimerInterval=0\n", 70, "TimerInterval=70\n"},
      {"TimerInterval=10000\n", 10000, "TimerInterval=10000\n"},
      {"TimerInterval=25\n", 25, "TimerInterval=25\n"},
      {"Half=7\n", 70, "Half=0\n"},
      {"Half=1\n", 70, "Half=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string port = "Port=" + std::to_string(FScoreboard.Port()) + "\n";
    std::ofstream(FDataFolder + "Tidewell.ini") << "[General]\n" << port << c.lines;
    TApplicationErrorHandler errors;
    TDataModule dm(errors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment()));
    TfrmMain window(dm);
    ASSERT_TRUE(window.FormCreate());
    EXPECT_EQ(window.UpdateTimer().interval(), c.interval);
    EXPECT_EQ(testing_support::ReadFileBytes(FDataFolder + "Tidewell.ini").value_or(""),
              "[General]\n" + port + c.written);
  }
}

}  // namespace
