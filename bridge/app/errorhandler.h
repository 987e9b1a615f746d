// The application-wide error handler: every failure that escapes an event (a datagram, a
// timer tick, a button, the start-up) ends here. It is written to standard error, appended
// to the bug report file, and shown in a dialog unless dialogs are switched off. Nothing it
// is given escapes again, so the event loop never sees an exception. Information for the
// operator takes the same road without the bug report.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;

class TApplicationErrorHandler final {
 public:
  TApplicationErrorHandler() = default;
  TApplicationErrorHandler(const TApplicationErrorHandler&) = delete;
  TApplicationErrorHandler& operator=(const TApplicationErrorHandler&) = delete;

  bool ReadShowDialogs() const { return FShowDialogs; }
  void WriteShowDialogs(bool show) { FShowDialogs = show; }
  // UTF-8 path of the bug report file; empty writes none.
  const std::string& ReadBugReportFile() const { return FBugReportFile; }
  void WriteBugReportFile(std::string fileName) { FBugReportFile = std::move(fileName); }
  // Program name and version written at the head of each report.
  void WriteProgramText(std::string text) { FProgramText = std::move(text); }

  // Shows one error text (the window layer sets it). While a dialog is up, further errors
  // only go to standard error and the report file.
  std::function<void(const KString& text)> OnShowDialog;

  // Shows an information text to the operator (the window layer sets it); like error
  // dialogs, not shown while dialogs are off.
  std::function<void(const KString& text)> OnShowMessage;
  // Tells the operator something that is no failure: written to standard error and shown in
  // a message box unless dialogs are off. Never raises.
  void ShowMessage(const KString& text) noexcept;

  // Reports a caught exception; kdb::EAbort is the silent abort and is not reported.
  void HandleException(std::exception_ptr failure) noexcept;
  // Reports an error text; without dialog, only on standard error and in the bug report (an
  // error the operator cannot act on in a dialog, which would only hold the program up).
  void ReportError(const KString& text, bool dialog = true) noexcept;
  // Writes a problem the operator need not act on at once (a setting that cannot be used, a
  // peer's message dropped by a bound) to standard error and the bug report file; no dialog.
  void LogProblem(const KString& text) noexcept;

  // Runs an event's work and reports what escapes it.
  template <typename Work>
  void Guard(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      HandleException(std::current_exception());
    }
  }

  // Text of a caught exception.
  static KString ExceptionText(std::exception_ptr failure);

 private:
  void AppendBugReport(const std::string& text) noexcept;
  // One dialog at a time: a failure while one is up only goes to the log.
  void ShowInDialog(const std::function<void(const KString&)>& show, const KString& text) noexcept;

  bool FShowDialogs = true;
  bool FDialogShowing = false;
  std::string FBugReportFile;
  std::string FProgramText = "Tidewell";
};

}  // namespace tidewell
