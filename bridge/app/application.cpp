// Main block and application object.
#include "bridge/app/application.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMessageBox>
#include <QSocketNotifier>
#include <iostream>

#include "bridge/app/datamodule.h"
#include "bridge/app/mainwindow.h"

namespace tidewell {

namespace {

// Both ends stay -1 until RunTidewell makes the socket pair. The signal handler writes to [1] and
// a notifier on the event loop reads from [0]; the pair is global because a signal handler is
// given no pointer to its context.
int gSignalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  char byte = 1;
  // A signal can interrupt any code, so the handler does no more than write(), which is
  // async-signal-safe; the window is closed later, from the event loop.
  ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
  (void)ignored;
}

const char kUsage[] =
    "Usage: tidewell [--no-dialogs] [--timings FILE]\n"
    "  --no-dialogs      report errors on standard error only, never in a dialog\n"
    "  --timings FILE    append one line per update to FILE: the program's own share of its time,\n"
    "                    the wait for the update timer and the whole road, in microseconds\n";

}  // namespace

// QApplication keeps the reference to argc and the argv pointer, so both must outlive this object.
TTidewellApplication::TTidewellApplication(int& argc, char** argv, TApplicationErrorHandler& errorHandler)
    : QApplication(argc, argv), FErrorHandler(errorHandler) {}

bool TTidewellApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // Caught here because an exception must not unwind through Qt's own event loop. The event then
    // counts as not handled and the loop goes on.
    FErrorHandler.HandleException(std::current_exception());
    return false;
  }
}

TCommandLine ParseCommandLine(int argc, char** argv) {
  TCommandLine commandLine;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    if (argument == "--no-dialogs") {
      commandLine.NoDialogs = true;
    } else if (argument == "--help" || argument == "-h") {
      // Parsing goes on after this, and RunTidewell looks at Help first, so --help wins over an
      // unknown argument.
      commandLine.Help = true;
    } else if (argument == "--timings" && i + 1 < argc) {
      // Takes the next argument whatever it is: "--timings --help" names a file "--help". With
      // "--timings" last, i + 1 equals argc, so the option itself lands in Unknown.
      commandLine.TimingsFile = argv[++i];
    } else if (commandLine.Unknown.empty()) {
      commandLine.Unknown = argument;
    }
  }
  return commandLine;
}

int RunTidewell(int argc, char** argv) {
  TCommandLine commandLine = ParseCommandLine(argc, argv);
  if (commandLine.Help) {
    std::cout << kUsage;
    return 0;
  }
  if (!commandLine.Unknown.empty()) {
    std::cerr << "tidewell: unknown argument \"" << commandLine.Unknown << "\"\n" << kUsage;
    return 2;
  }
  // Declared outside the try so that it outlives the application and can still report in the catch
  // below.
  TApplicationErrorHandler errorHandler;
  errorHandler.WriteShowDialogs(!commandLine.NoDialogs);
  // Qt's own event loop rather than GLib's: every timer, socket notifier and posted call of an
  // update costs GLib a wake-up write and a poll round of its own, about a fifth of the
  // program's time per update. The program needs nothing of GLib's loop; a user's own choice
  // of QT_NO_GLIB stands.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  try {
    TTidewellApplication application(argc, argv, errorHandler);
    QApplication::setApplicationName(QStringLiteral("Tidewell"));
    errorHandler.OnShowDialog = [](const KString& text) {
      QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("Tidewell"),
                            QString::fromStdU16String(text));
    };
    errorHandler.OnShowMessage = [](const KString& text) {
      QMessageBox::information(QApplication::activeWindow(), QStringLiteral("Tidewell"),
                               QString::fromStdU16String(text));
    };

    TDataModule dataModule(errorHandler);
    // The failure has been reported by then, so only the exit status is left to give.
    if (!dataModule.DataModuleCreate(TStartupEnvironment::OfThisProcess())) return 1;
    int status = 1;
    {
      // The inner block destroys the window, which borrows dataModule, before DataModuleDestroy
      // releases the settings file.
      TfrmMain mainWindow(dataModule);
      if (!commandLine.TimingsFile.empty()) mainWindow.Timings().Open(commandLine.TimingsFile);
      // This early return skips the call below, but TDataModule's destructor runs
      // DataModuleDestroy too.
      if (!mainWindow.FormCreate()) return 1;

      // A termination signal closes the window, as the operator would, so settings are written.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) == 0) {
        auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &mainWindow);
        QObject::connect(notifier, &QSocketNotifier::activated, &mainWindow, [&mainWindow] {
          char byte;
          // Takes the byte out; while it stayed unread, the notifier would fire again and again.
          ssize_t ignored = ::read(gSignalPipe[0], &byte, 1);
          (void)ignored;
          mainWindow.close();
        });
        // Installed only once the pair exists; without it both signals keep their earlier action.
        struct sigaction action {};
        action.sa_handler = OnTerminationSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
      }

      mainWindow.show();
      status = QApplication::exec();
      mainWindow.FormClose();
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
    }
    dataModule.DataModuleDestroy();
    return status;
  } catch (...) {
    errorHandler.OnShowDialog = nullptr;  // the application that could show it is gone
    errorHandler.OnShowMessage = nullptr;
    errorHandler.HandleException(std::current_exception());
    return 1;
  }
}

}  // namespace tidewell
