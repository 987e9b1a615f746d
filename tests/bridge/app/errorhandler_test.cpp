// The application-wide error handler: where reports go, and when no dialog is shown.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/app/errorhandler.h"
#include "platform/net/sockets.h"
#include "tests/support/tempfolder.h"

using namespace tidewell;

namespace {

TEST(ErrorHandler, ReportsToStandardErrorTheReportFileAndADialog) {
  testing_support::TTempFolder folder;
  TApplicationErrorHandler handler;
  handler.WriteBugReportFile(folder / "bugreport_tidewell.mbr");
  handler.WriteProgramText("Tidewell 9.9.9.9");
  std::vector<std::string> dialogs;
  handler.OnShowDialog = [&](const KString& text) { dialogs.push_back(kdb::ToUtf8(text)); };

  // Capture starts before the first guarded call, so the text of all five ends up in one string to
  // search.
  testing::internal::CaptureStderr();
  handler.Guard([] { throw kdb::ESocketError(std::string_view("Could not connect to 127.0.0.1:58291")); });
  handler.Guard([] { throw std::runtime_error("plain failure"); });
  // An int carries no message to take, so the dialog list below expects the fixed text "Unknown
  // failure" for it.
  handler.Guard([] { throw 42; });
  handler.Guard([] { kdb::Abort(); });  // the silent abort
  handler.Guard([] {});
  std::string errors = testing::internal::GetCapturedStderr();

  // Five guarded calls give three dialogs, in the order thrown: the abort and the callable that
  // throws nothing add none.
  EXPECT_EQ(dialogs, (std::vector<std::string>{"Could not connect to 127.0.0.1:58291", "plain failure",
                                               "Unknown failure"}));
  EXPECT_NE(errors.find("tidewell: error: Could not connect to 127.0.0.1:58291\n"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("aborted"), std::string::npos) << errors;
  std::string report = testing_support::ReadFileBytes(folder / "bugreport_tidewell.mbr").value_or("");
  // The program text has to stand on the line directly before the message.
  EXPECT_NE(report.find("Tidewell 9.9.9.9\nCould not connect to 127.0.0.1:58291\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\nplain failure\n"), std::string::npos);
}

TEST(ErrorHandler, NoDialogsWhenSwitchedOffOrWhileOneIsShowing) {
  TApplicationErrorHandler handler;
  int dialogs = 0;
  // The hook reports a second error while the first call is still inside it. If that nested report
  // opened a dialog too, the hook would call itself without end; instead the count stays at 1 and
  // the text goes to standard error.
  handler.OnShowDialog = [&](const KString&) {
    ++dialogs;
    handler.ReportError(u"failure while the dialog is up");  // a tick inside the dialog's loop
  };
  testing::internal::CaptureStderr();
  handler.ReportError(u"first");
  EXPECT_EQ(dialogs, 1);
  // Switching dialogs off silences the hook only: "unattended" must still be found in the captured
  // text.
  handler.WriteShowDialogs(false);
  handler.ReportError(u"unattended");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dialogs, 1);
  EXPECT_NE(errors.find("failure while the dialog is up"), std::string::npos);
  EXPECT_NE(errors.find("unattended"), std::string::npos);
}

}  // namespace
