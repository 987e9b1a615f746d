// Reporting of failures that escape the program's events.
#include "bridge/app/errorhandler.h"

#include <ctime>
#include <iostream>

#include "platform/os/oswholefile.h"
#include "platform/rtl/sysutils.h"

namespace tidewell {

// Turns failures into text and sends them to standard error, the bug report file and, where
// wanted, a dialog. HandleException drops a silent abort and hands the text from ExceptionText to
// ReportError, which writes first and shows afterwards, so the record is made before a dialog can
// hold things up. The writing has a try block of its own, so a failed write still leads on to the
// dialog. LogProblem and ShowMessage each use part of the same path.
KString TApplicationErrorHandler::ExceptionText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const kdb::Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return kdb::FromUtf8(e.what());
  } catch (...) {
    return u"Unknown failure";
  }
}

void TApplicationErrorHandler::HandleException(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const kdb::EAbort&) {
    return;
  } catch (...) {
  }
  ReportError(ExceptionText(failure));
}

void TApplicationErrorHandler::ReportError(const KString& text, bool dialog) noexcept {
  try {
    std::string utf8 = kdb::ToUtf8(text);
    std::cerr << "tidewell: error: " << utf8 << std::endl;
    AppendBugReport(utf8);
  } catch (...) {
  }
  if (dialog) ShowInDialog(OnShowDialog, text);
}

void TApplicationErrorHandler::LogProblem(const KString& text) noexcept {
  try {
    std::string utf8 = kdb::ToUtf8(text);
    std::cerr << "tidewell: warning: " << utf8 << std::endl;
    AppendBugReport(utf8);
  } catch (...) {
  }
}

void TApplicationErrorHandler::ShowMessage(const KString& text) noexcept {
  try {
    std::cerr << "tidewell: " << kdb::ToUtf8(text) << std::endl;
  } catch (...) {
  }
  ShowInDialog(OnShowMessage, text);
}

void TApplicationErrorHandler::ShowInDialog(const std::function<void(const KString&)>& show,
                                            const KString& text) noexcept {
  // FDialogShowing is shared by error and information dialogs: if show runs an event loop and a
  // failure there comes back here, it returns at once instead of stacking a second dialog.
  if (!FShowDialogs || !show || FDialogShowing) return;
  FDialogShowing = true;
  try {
    show(text);
  } catch (...) {
    std::cerr << "tidewell: error: the dialog failed" << std::endl;
  }
  // Reached after a throw as well, since the catch swallows it; left set, the flag would suppress
  // every later dialog.
  FDialogShowing = false;
}

void TApplicationErrorHandler::AppendBugReport(const std::string& text) noexcept {
  if (FBugReportFile.empty()) return;
  try {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    kdb::os::AppendToFile(kdb::FromUtf8(FBugReportFile),
                          "---- " + std::string(stamp) + " " + FProgramText + "\n" + text + "\n");
  } catch (const std::exception& e) {
    std::cerr << "tidewell: error: cannot write the bug report file " << FBugReportFile << ": " << e.what()
              << std::endl;
  } catch (...) {
  }
}

}  // namespace tidewell
