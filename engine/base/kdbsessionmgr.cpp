// The session base: settings, events, the progress bracket and the copies between store files
// and streams.
#include "engine/base/kdbsessionmgr.h"

#include <algorithm>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// The lock manager's shared lock type: a store is read and written under a shared lock.
constexpr TKDBLockType SharedStoreLock = static_cast<TKDBLockType>(1);

// Returns the exception instead of throwing it, so RaiseStoreError and RaiseStoreFileError throw
// the same error. For store Docs and the message "Error reading from the file a.txt" the text is
// "Error with the store Docs (Error reading from the file a.txt)".
EKDBException StoreError(const KString& StoreName, const KString& Msg) {
  return EKDBException(1306, FormatText(u"Error with the %s %s (%s)", {u"store", StoreName, Msg}));
}

}  // namespace

// ---- TKDBSessionProgress ----------------------------------------------------------------------

TKDBSessionProgress::TKDBSessionProgress(TKDBSessionManager* SessionManagerToUse)
    : FSessionManager(SessionManagerToUse) {}

// The percentage is taken from the progress info, which CheckProgressInterval(PercentDone) and
// SetProgress fill before they call the progress object.
bool TKDBSessionProgress::DoProgress() {
  return FSessionManager->DoProgress(ReadProgressInfo()->ReadPercentDone());
}

// Goes through the session's virtual method, as the other three forwards do, so an override in the
// implementing session takes part too.
bool TKDBSessionProgress::DoAbortCheck() {
  return FSessionManager->DoAbortCheck();
}

void TKDBSessionProgress::DoStatus(const KString& StatusMsg, bool UserStatus) {
  FSessionManager->DoStatusMessage(StatusMsg, UserStatus);
}

void TKDBSessionProgress::DoLog(const KString& LogMsg) {
  FSessionManager->DoLogMessage(LogMsg);
}

// ---- TKDBSessionManager -----------------------------------------------------------------------

TKDBSessionManager::TKDBSessionManager()
    : FUniqueID(NewGUIDString()),
      FDatabaseManagers(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FStoreManagers(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FCursors(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FStatementManagers(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FProcedureManagers(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FScriptManagers(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FProgress(std::make_unique<TKDBSessionProgress>(this)) {}

// The implementing session's part is already destroyed here, so a virtual call made while the
// registries empty no longer reaches its overrides.
TKDBSessionManager::~TKDBSessionManager() {
  // Prepared managers and cursors may belong to the databases and stores below them.
  FScriptManagers.reset();
  FProcedureManagers.reset();
  FStatementManagers.reset();
  FCursors.reset();
  FStoreManagers.reset();
  FDatabaseManagers.reset();
  // Left to itself, this member would be destroyed before the registries, being declared after
  // them. Freed last, it is still there for whatever the objects above do while they go.
  FProgress.reset();
}

void TKDBSessionManager::WriteRowLockProtocol(TKDBRowLockProtocol Value) {
  if (Value == FRowLockProtocol) return;
  FRowLockProtocol = Value;
  SettingsChanged();
}

// Writing the value already held, such as 15 over the default 15, returns without calling
// SettingsChanged. A new value is stored first, so the override reads it and not the old one.
void TKDBSessionManager::WriteRowLockRetries(int32_t Value) {
  if (Value == FRowLockRetries) return;
  FRowLockRetries = Value;
  SettingsChanged();
}

void TKDBSessionManager::WriteRowLockWait(int32_t Value) {
  if (Value == FRowLockWait) return;
  FRowLockWait = Value;
  SettingsChanged();
}

// SettingsChanged runs once per changed setting, so an override sees the intermediate mixes when a
// caller changes several settings in a row.
void TKDBSessionManager::WriteDetectRowChanges(bool Value) {
  if (Value == FDetectRowChanges) return;
  FDetectRowChanges = Value;
  SettingsChanged();
}

// Continue keeps what the caller put in it, unlike in DoProgress and DoAbortCheck, so the caller
// must set it beforehand. With no handler assigned the result is False and all three arguments
// stay untouched.
bool TKDBSessionManager::DoLogin(KString& UserName, KString& Password, bool& Continue) {
  bool handled = false;
  if (FEvents.OnLogin) FEvents.OnLogin(handled, UserName, Password, Continue);
  return handled;
}

// Without a handler the answer is True: an application that does not listen never stops an
// operation through this method.
bool TKDBSessionManager::DoProgress(int32_t PercentDone) {
  bool continueWork = true;
  if (FEvents.OnProgress) FEvents.OnProgress(PercentDone, continueWork);
  return continueWork;
}

bool TKDBSessionManager::DoAbortCheck() {
  bool continueWork = true;
  if (FEvents.OnAbortCheck) FEvents.OnAbortCheck(continueWork);
  return continueWork;
}

// OnStatusMessage has no place for UserStatus, so the flag is dropped here; only an override can
// act on it.
void TKDBSessionManager::DoStatusMessage(const KString& Msg, bool /*UserStatus*/) {
  if (FEvents.OnStatusMessage) FEvents.OnStatusMessage(Msg);
}

void TKDBSessionManager::DoLogMessage(const KString& Msg) {
  if (FEvents.OnLogMessage) FEvents.OnLogMessage(Msg);
}

void TKDBSessionManager::RaiseStoreError(const KString& StoreName, const KString& Msg) {
  throw StoreError(StoreName, Msg);
}

void TKDBSessionManager::RaiseStoreReadError(const KString& StoreName, const KString& FileName) {
  RaiseStoreFileError(StoreName, FormatText(u"Error reading from the file %s", {FileName}));
}

void TKDBSessionManager::RaiseStoreWriteError(const KString& StoreName, const KString& FileName) {
  RaiseStoreFileError(StoreName, FormatText(u"Error writing to the file %s", {FileName}));
}

void TKDBSessionManager::RaiseStreamReadError(const KString& StoreName, const KString& FileName) {
  RaiseStoreFileError(StoreName, FormatText(u"Error reading the file %s from the input stream", {FileName}));
}

void TKDBSessionManager::RaiseStreamWriteError(const KString& StoreName, const KString& FileName) {
  RaiseStoreFileError(StoreName, FormatText(u"Error writing the file %s to the output stream", {FileName}));
}

// Common end of the four file errors, so an override of RaiseStoreError hears of each of them with
// the specific message as Msg.
void TKDBSessionManager::RaiseStoreFileError(const KString& StoreName, const KString& Msg) {
  RaiseStoreError(StoreName, Msg);
  // An override that returns must not let the failed copy go on.
  throw StoreError(StoreName, Msg);
}

void TKDBSessionManager::Open(const KString& SessionProcessName, const KString& SessionName,
                              const KString& SessionDescription) {
  FOpened = true;
  FProcessName = SessionProcessName;
  FName = SessionName;
  FDescription = SessionDescription;
}

// Only the flag changes: the three texts of Open stay readable, and the registries keep their
// objects.
void TKDBSessionManager::Close() {
  FOpened = false;
}

// Dereferences the pointer at once, so it must not be null. This version leaves the caller's
// variable as it is, though the reference lets an override change it.
void TKDBSessionManager::CloseDatabase(TKDBDatabaseManager*& DatabaseManagerToClose) {
  DatabaseManagerToClose->Close(false);
}

void TKDBSessionManager::CloseStore(TKDBStoreManager*& StoreManagerToClose) {
  StoreManagerToClose->Close(false);
}

void TKDBSessionManager::StartProgress() {
  FProgress->Start();
}

// The percentage has to be stored before the check, because DoProgress reads it from there when it
// reports.
bool TKDBSessionManager::CheckProgressInterval(int32_t PercentDone) {
  FProgress->ReadProgressInfo()->WritePercentDone(PercentDone);
  return FProgress->CheckInterval();
}

// For callers with no new figure: a report made from here repeats the percentage stored last.
bool TKDBSessionManager::CheckProgressInterval() {
  return FProgress->CheckInterval();
}

bool TKDBSessionManager::SetProgress(int32_t PercentDone) {
  FProgress->ReadProgressInfo()->WritePercentDone(PercentDone);
  return FProgress->UpdateProgress();
}

void TKDBSessionManager::EndProgress() {
  FProgress->Finish();
}

// Takes the way through the progress object, whose DoStatus hands the text back to
// DoStatusMessage; LogMessage does the same with DoLog.
void TKDBSessionManager::StatusMessage(const KString& Msg, bool UserStatus) {
  FProgress->Status(Msg, UserStatus);
}

void TKDBSessionManager::LogMessage(const KString& Msg) {
  FProgress->Log(Msg);
}

void TKDBSessionManager::DebugNotification(int32_t LineNumber, const Exception* ExceptionRaised,
                                           bool PauseOnException) {
  // Parked in a local so that a notification raised from inside the handler cannot overwrite
  // the handlers parked by this one.
  TKDBSessionEvents parked = std::move(FEvents);
  // A moved-from std::function has an unspecified state, so the events are emptied explicitly. A
  // nested notification then finds no handler and does nothing.
  FEvents = TKDBSessionEvents{};
  try {
    if (parked.OnDebugNotification) parked.OnDebugNotification(LineNumber, ExceptionRaised, PauseOnException);
  } catch (...) {
    FEvents = std::move(parked);
    throw;
  }
  // Restores the whole set, as the catch does on failure, so a handler assigned to the session
  // during the notification is lost when it returns.
  FEvents = std::move(parked);
}

void TKDBSessionManager::DebugCompletion(bool Stopped) {
  if (FEvents.OnDebugCompletion) FEvents.OnDebugCompletion(Stopped);
}

void TKDBSessionManager::SaveStoreFileToStream(const KString& StoreName, const KString& FileName,
                                               TKDBStream& DestStream) {
  CopyStoreFile(StoreName, FileName, DestStream, true);
}

void TKDBSessionManager::SaveStreamToStoreFile(const KString& StoreName, const KString& FileName,
                                               TKDBStream& SourceStream) {
  CopyStoreFile(StoreName, FileName, SourceStream, false);
}

void TKDBSessionManager::CopyStoreFile(const KString& StoreName, const KString& FileName, TKDBStream& Stream,
                                       bool Reading) {
  // Built before the store is opened, so the catch block below has its text ready and need not
  // format anything while an exception is in flight.
  const KString notCompleted = FormatText(u"The %s of the file %s in the %s %s did not complete",
                                          {u"copy", FileName, u"store", StoreName});
  // Opened outside the try: if this fails there is no store to close, and the exception goes
  // straight to the caller.
  TKDBStoreManager* store = OpenStore(StoreName, SharedStoreLock, false);
  try {
    StatusMessage(FormatText(u"%s the file %s in the %s %s...", {u"Copying", FileName, u"store", StoreName}),
                  false);
    if (CopyChunks(*store, StoreName, FileName, Stream, Reading))
      StatusMessage(FormatText(u"The file %s in the %s %s was %s successfully",
                               {FileName, u"store", StoreName, u"copied"}),
                    false);
    else
      StatusMessage(notCompleted, false);
  } catch (...) {
    // The first failure is the one the caller hears of; the clean-up stays quiet.
    try {
      StatusMessage(notCompleted, false);
    } catch (...) {
    }
    // Has its own try, so a status handler that throws above cannot keep the store from being
    // closed.
    try {
      CloseStore(store);
    } catch (...) {
    }
    throw;
  }
  CloseStore(store);
}

bool TKDBSessionManager::CopyChunks(TKDBStoreManager& Store, const KString& StoreName,
                                    const KString& FileName, TKDBStream& Stream, bool Reading) {
  StartProgress();
  bool completed = false;
  try {
    TKDBMemoryStream scratch(-1);
    scratch.WriteCapacity(StoreFileChunkSize);
    int64_t size;
    if (Reading) {
      size = Store.BeginReadFile(FileName);
    } else {
      // Counts from the stream's current position. At or past the end this gives 0: the loop is
      // skipped, and an empty file is begun, ended and counted as completed.
      size = std::max<int64_t>(Stream.ReadSize() - Stream.ReadPosition(), 0);
      Store.BeginWriteFile(FileName);
    }
    // Starts after the Begin call, so Cancel runs only for a transfer that did begin; a failing
    // Begin call just ends the progress.
    try {
      int64_t copied = 0;
      bool continueCopy = true;
      while (continueCopy && copied < size) {
        // A file of 100000 bytes is asked for as 65536 and then 34464. A shorter chunk is accepted
        // too, and the next pass asks for what remains.
        const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(StoreFileChunkSize, size - copied));
        scratch.Truncate();
        scratch.WritePosition(0);
        int32_t chunk;
        if (Reading) {
          chunk = Store.ReadFile(scratch, wanted);
          if (chunk <= 0 || chunk > wanted) RaiseStreamReadError(StoreName, FileName);
        } else {
          chunk = static_cast<int32_t>(scratch.CopyFrom(Stream, wanted));
          if (chunk <= 0) RaiseStreamReadError(StoreName, FileName);
        }
        copied += chunk;
        // The product is 64-bit, and size is above 0 inside the loop. For 200000 bytes the reports
        // are 32, 65, 98 and 100. A stop takes effect only after this chunk has been delivered
        // below.
        continueCopy = CheckProgressInterval(static_cast<int32_t>(copied * 100 / size));
        // Rewinds the buffer so that the delivery starts at the chunk's first byte.
        scratch.WritePosition(0);
        if (Reading) {
          if (Stream.CopyFrom(scratch, chunk) != chunk) RaiseStreamWriteError(StoreName, FileName);
        } else {
          if (Store.WriteFile(scratch, chunk) != chunk) RaiseStreamWriteError(StoreName, FileName);
        }
      }
      // Decided by the bytes copied and not by continueCopy, so a stop requested at the last chunk
      // still counts as completed. A copy stopped earlier also goes through the End call, not
      // Cancel.
      completed = copied >= size;
      if (Reading)
        Store.EndReadFile();
      else
        Store.EndWriteFile();
    } catch (...) {
      // An error from Cancel is swallowed so that the one that broke the copy is rethrown.
      try {
        if (Reading)
          Store.CancelReadFile();
        else
          Store.CancelWriteFile();
      } catch (...) {
      }
      throw;
    }
  } catch (...) {
    try {
      EndProgress();
    } catch (...) {
    }
    throw;
  }
  EndProgress();
  return completed;
}

}  // namespace kdb
