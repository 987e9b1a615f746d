// The program's main block: command line, the Qt application with the application-wide
// error handler behind it, the data module and the main window, the event loop, and an
// orderly shutdown on SIGTERM or SIGINT (the same as closing the window).
#pragma once

#include <QApplication>

#include "bridge/app/errorhandler.h"

namespace tidewell {

// A Qt application that hands every exception escaping an event to the error handler.
class TTidewellApplication final : public QApplication {
 public:
  // errorHandler is borrowed for the application's life.
  TTidewellApplication(int& argc, char** argv, TApplicationErrorHandler& errorHandler);
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  TApplicationErrorHandler& FErrorHandler;
};

struct TCommandLine {
  bool NoDialogs = false;  // --no-dialogs: errors go to standard error and the report only
  bool Help = false;
  std::string TimingsFile;  // --timings FILE: the timing log of updates (roadtimings.h)
  std::string Unknown;      // the first argument not understood (an option without its value too)
};
TCommandLine ParseCommandLine(int argc, char** argv);

// Runs the program; the process's exit status.
int RunTidewell(int argc, char** argv);

}  // namespace tidewell
