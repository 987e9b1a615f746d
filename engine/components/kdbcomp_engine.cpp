// The engine instance, the engine component, the default engine and session, and the SQL
// literal and interval class methods of the engine component.
#include "engine/components/kdbcomp_engine.h"

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/components/kdbcomp_session.h"
#include "platform/dataset/db.h"
#include "platform/rtl/exceptionhook.h"

namespace kdb {

namespace {

// Not recursive: code that runs while it is held, such as the instance's constructor, must not
// call FindInstance or Instance.
std::mutex InstanceLock;
TKDBEngineInstance* SharedInstance = nullptr;  // guarded by InstanceLock
int32_t EngineCount = 0;                       // guarded by InstanceLock

constexpr KStringView EngineStartedMessage =
    u"Cannot perform this operation when the engine has been started";

// Case counts here, unlike in SameName, but trailing spaces do not: "abc  " equals "abc", while
// "ABC" differs.
bool SameSecret(KStringView A, KStringView B) {
  return TrimRightChar(A, u' ') == TrimRightChar(B, u' ');
}

// Names of sessions and databases match without regard to case, trailing blanks ignored.
bool SameName(KStringView A, KStringView B) {
  return EqualsIgnoreCase(TrimRightChar(A, u' '), TrimRightChar(B, u' '));
}

// Strips spaces, tabs and line ends from both ends and returns a copy of its own. Text made only
// of blanks gives an empty string, because the second loop stops where the first one ended.
KString Trimmed(KStringView Value) {
  size_t first = 0;
  size_t last = Value.size();
  auto blank = [](char16_t Ch) { return Ch == u' ' || Ch == u'\r' || Ch == u'\n' || Ch == u'\t'; };
  while (first < last && blank(Value[first])) ++first;
  while (last > first && blank(Value[last - 1])) --last;
  return KString(Value.substr(first, last - first));
}

}  // namespace

// Gives code outside this file the same name rule that the session registry uses.
bool KDBSameComponentName(KStringView A, KStringView B) {
  return SameName(A, B);
}

// ---- Settings --------------------------------------------------------------------------------

TKDBComponentSettings::TKDBComponentSettings(std::function<void()> CheckInactive)
    : FCheckInactive(std::move(CheckInactive)), FSettings(nullptr) {}

// The setters share this pattern: the reader and writer arrive as member pointers, and an equal
// value returns before the check. So writing the current value is accepted while the engine runs,
// and only a real change can be refused.
void TKDBComponentSettings::SetText(const KString& (TKDBEngineManagerSettings::*Reader)() const,
                                    void (TKDBEngineManagerSettings::*Writer)(KStringView),
                                    KStringView Value) {
  if ((FSettings.*Reader)() == Value) return;
  FCheckInactive();
  (FSettings.*Writer)(Value);
}

// Like SetText, but a value that differs only in trailing spaces counts as unchanged, so the
// stored spelling stays.
void TKDBComponentSettings::SetSecret(const KString& (TKDBEngineManagerSettings::*Reader)() const,
                                      void (TKDBEngineManagerSettings::*Writer)(KStringView),
                                      KStringView Value) {
  if (SameSecret((FSettings.*Reader)(), Value)) return;
  FCheckInactive();
  (FSettings.*Writer)(Value);
}

// An empty value is ignored, so an extension cannot be cleared this way. The leading dot is added
// when absent: "cfg" and ".cfg" both store ".cfg", and the comparison in SetText sees the
// completed form.
void TKDBComponentSettings::SetExtension(const KString& (TKDBEngineManagerSettings::*Reader)() const,
                                         void (TKDBEngineManagerSettings::*Writer)(KStringView),
                                         KStringView Value) {
  if (Value.empty()) return;
  KString extension = Value.front() == u'.' ? KString(Value) : u"." + KString(Value);
  SetText(Reader, Writer, extension);
}

void TKDBComponentSettings::SetFlag(bool (TKDBEngineManagerSettings::*Reader)() const,
                                    void (TKDBEngineManagerSettings::*Writer)(bool), bool Value) {
  if ((FSettings.*Reader)() == Value) return;
  FCheckInactive();
  (FSettings.*Writer)(Value);
}

void TKDBComponentSettings::SetNumber(int32_t (TKDBEngineManagerSettings::*Reader)() const,
                                      void (TKDBEngineManagerSettings::*Writer)(int32_t), int32_t Value) {
  if ((FSettings.*Reader)() == Value) return;
  FCheckInactive();
  (FSettings.*Writer)(Value);
}

// The settings keep the categories as one number in which each category's enum value is its bit
// position. Bits outside the three listed categories are ignored.
TKDBLogCategories TKDBComponentSettings::ReadLogCategories() const {
  TKDBLogCategories categories;
  for (TKDBLogCategory category : {lcInformation, lcWarning, lcError})
    if ((FSettings.ReadLogCategories() & (1 << category)) != 0) categories.Include(category);
  return categories;
}

// Builds the number that ReadLogCategories takes apart. Going through SetNumber means that an
// unchanged set passes even while the engine runs.
void TKDBComponentSettings::WriteLogCategories(TKDBLogCategories Value) {
  int32_t bits = 0;
  for (TKDBLogCategory category : {lcInformation, lcWarning, lcError})
    if (Value.Contains(category)) bits |= 1 << category;
  SetNumber(&TKDBEngineManagerSettings::ReadLogCategories, &TKDBEngineManagerSettings::WriteLogCategories,
            bits);
}

// The value is raised to the minimum before it is compared. When the minimum is already stored, a
// still smaller value is therefore no change and is not refused on a running engine.
void TKDBComponentSettings::WriteMaxLogFileSize(int32_t Value) {
  SetNumber(&TKDBEngineManagerSettings::ReadMaximumLogFileSize,
            &TKDBEngineManagerSettings::WriteMaximumLogFileSize,
            std::max(Value, TKDBEngineManagerSettings::MinimumLogFileSize));
}

// One password serves two settings, so a changed value is written to both after a single check.
// The comparison looks only at the first of them.
void TKDBComponentSettings::WriteEncryptionPassword(KStringView Value) {
  if (SameSecret(FSettings.ReadEncryptionPassword(), Value)) return;
  FCheckInactive();
  FSettings.WriteEncryptionPassword(Value);
  FSettings.WriteCommsEncryptionPassword(Value);
}

// ---- The instance ----------------------------------------------------------------------------

TKDBEngineInstance::TKDBEngineInstance()
    : FHandle(std::make_unique<TKDBEngineManager>()), FSettings([this] { CheckInactive(); }) {}

// Stops the engine, then frees the sessions, then the engine manager, so the manager outlives the
// sessions that work with it.
TKDBEngineInstance::~TKDBEngineInstance() {
  try {
    SetActive(false);
  } catch (...) {
    // Freeing goes on: sessions and the engine manager are released below whatever stopping met.
  }
  std::vector<TKDBSession*> sessions;
  {
    // Works from a copy because each session removes itself from FSessions as it is deleted, which
    // would upset a loop over the list itself. The lock covers only the copying.
    std::lock_guard<std::recursive_mutex> guard(FSessionSection);
    sessions = FSessions;
  }
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) delete *it;
  FHandle.reset();
}

// Also the callback given to FSettings in the constructor, which is how the setters there come to
// refuse changes while the engine manager is open.
void TKDBEngineInstance::CheckInactive() {
  if (FHandle->ReadOpened()) DatabaseError(EngineStartedMessage);
}

void TKDBEngineInstance::WriteEngineType(TKDBEngineType Value) {
  if (Value == FEngineType) return;
  CheckInactive();
  // Only the client engine exists in this system: the engine manager stays what it is.
  FEngineType = Value;
}

// An event without a handler is skipped, so callers need not test for one.
void TKDBEngineInstance::Fire(const THandler& Handler) {
  if (Handler.Event) Handler.Event(Handler.Sender);
}

// The components edit FSettings, and the engine manager works with its own set. This copy, made at
// each start, is what carries the edits over.
void TKDBEngineInstance::CopySettings() {
  TKDBEngineManagerSettings& target = FHandle->ReadSettings();
  const TKDBEngineManagerSettings& source = FSettings.Read();
  target.Assign(&source);
  target.WriteBufferedFileIOFlushInterval(source.ReadBufferedFileIOFlushInterval());
  TKDBBufferedFileIOSettings& buffered = target.ReadBufferedFileIOSettings();
  // Emptied first, so a second start does not add the same lines again.
  buffered.Clear();
  // Each line holds five comma-separated items: a text, three integers and a boolean. A line with
  // only four items, for example, stops the start with an error that quotes it.
  for (int32_t line = 0; line < FBufferedFileIOSettings.ReadCount(); ++line) {
    TStringList items;
    items.WriteCommaText(FBufferedFileIOSettings.Get(line));
    auto invalid = [&] {
      DatabaseErrorFmt(u"Invalid engine file IO buffer settings found: \"%s\"", {items.ReadText()});
    };
    // Checked before the items are read by index; invalid raises, so Get(4) is not reached on a
    // short line.
    if (items.ReadCount() != 5) invalid();
    // A number or boolean that does not convert is reported with the same message as a wrong item
    // count, so the user sees the whole line instead of one bad item.
    try {
      buffered.Add(Trimmed(items.Get(0)), StrToInteger(Trimmed(items.Get(1))),
                   StrToInteger(Trimmed(items.Get(2))), StrToInteger(Trimmed(items.Get(3))),
                   StrToBoolean(Trimmed(items.Get(4))));
    } catch (const Exception&) {
      invalid();
    }
  }
}

// The BeforeStart handler runs while the manager is still closed, so it may change settings, and
// CopySettings picks the changes up before Open. A failure in any of the steps, the handlers
// included, ends in the component start error.
void TKDBEngineInstance::Start() {
  try {
    Fire(FBeforeStart);
    CopySettings();
    FHandle->Open();
    Fire(FAfterStart);
  } catch (const Exception&) {
    // The stop events answer the start events, so a handler that set something up in BeforeStart
    // can release it after a failed start.
    Fire(FBeforeStop);
    Fire(FAfterStop);
    RaiseComponentStartError();
  }
}

// Sessions are disconnected while the engine manager is still open, and BeforeStop fires while
// they are still connected. AfterStop finds the manager closed.
void TKDBEngineInstance::Stop() {
  Fire(FBeforeStop);
  CloseAllSessions();
  FHandle->Close();
  Fire(FAfterStop);
}

void TKDBEngineInstance::SetActive(bool Value) {
  // Held for the whole start or stop: a second thread that asks for the same state waits and then
  // finds it reached. The mutex is recursive, so an event handler may call back in on the same
  // thread.
  std::lock_guard<std::recursive_mutex> guard(FStartSection);
  if (Value == FHandle->ReadOpened()) return;
  Value ? Start() : Stop();
}

void TKDBEngineInstance::AddSession(TKDBSession* ASession) {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  FSessions.push_back(ASession);
}

// A session that is not in the list is no error; nothing is erased.
void TKDBEngineInstance::RemoveSession(TKDBSession* ASession) {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  std::erase(FSessions, ASession);
}

// Disconnects the newest session first. The lock is recursive, so a session may use the registry
// meanwhile, and counting down keeps the next index valid even if the session just closed leaves
// the list.
void TKDBEngineInstance::CloseAllSessions() {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  for (size_t index = FSessions.size(); index > 0; --index) FSessions[index - 1]->WriteConnected(false);
}

int32_t TKDBEngineInstance::ReadSessionCount() {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  return static_cast<int32_t>(FSessions.size());
}

// Valid indexes run from 0 to the count less one: with two sessions, 2 and -1 both raise. The
// negative test comes before the cast, which would turn -1 into a huge number. The session is
// borrowed, and the lock ends with the call.
TKDBSession* TKDBEngineInstance::GetSession(int32_t Index) {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  if (Index < 0 || static_cast<size_t>(Index) >= FSessions.size())
    throw EListError(FormatMessage(u"List index out of bounds (%s)", {IntToStr(Index)}));
  return FSessions[static_cast<size_t>(Index)];
}

TKDBSession* TKDBEngineInstance::FindSession(const KString& SessionName) {
  // Answered before the lock is taken, since the default session may have to be created, which
  // takes other locks and registers it here.
  if (SessionName.empty()) return GetDefaultSession();
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  for (TKDBSession* session : FSessions)
    if (SameName(session->ReadSessionName(), SessionName)) return session;
  return nullptr;
}

// The raising form of FindSession: callers may use the result without a null test.
TKDBSession* TKDBEngineInstance::GetSessionByName(const KString& SessionName) {
  TKDBSession* session = FindSession(SessionName);
  if (session == nullptr) DatabaseErrorFmt(u"Session name '%s' is not valid", {SessionName});
  return session;
}

void TKDBEngineInstance::GetSessionNames(TStrings& List) {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  List.BeginUpdate();
  List.Clear();
  for (TKDBSession* session : FSessions) List.Add(session->ReadSessionName());
  List.EndUpdate();
}

// An unknown name is not an error here, unlike in GetSessionByName: a session of that name is
// made. It has no owner; the registry frees it with the instance.
TKDBSession* TKDBEngineInstance::OpenSession(const KString& SessionName) {
  TKDBSession* session = FindSession(SessionName);
  if (session == nullptr) {
    session = CreateComponent<TKDBSession>(nullptr);
    // Naming can fail, for instance when another thread took the name after the search above. The
    // new session is then deleted, so no unnamed one stays behind.
    try {
      session->WriteSessionName(SessionName);
    } catch (...) {
      delete session;
      throw;
    }
  }
  // Outside the try block: if connecting fails, the named session stays registered and a later
  // call finds it and tries again.
  session->WriteConnected(true);
  return session;
}

// The search and the store happen under one lock, so two threads cannot both take a name. With
// "Default" in use, "default " is refused to another session. A session is not compared with
// itself, so it can change the case of its own name, and empty names may repeat.
void TKDBEngineInstance::StoreSessionName(TKDBSession* ASession, const KString& Value, KString& Field) {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  if (!Value.empty())
    for (TKDBSession* other : FSessions)
      if (other != ASession && SameName(other->ReadSessionName(), Value))
        DatabaseErrorFmt(u"Session name '%s' already exists", {Value});
  Field = Value;
}

// Hands out the lowest free number. With 0 and 2 taken it answers 1; with 0, 1 and 2 taken the
// list grows and it answers 3.
int32_t TKDBEngineInstance::AcquireSessionNumber() {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  for (size_t index = 0; index < FSessionNumbers.size(); ++index) {
    if (!FSessionNumbers[index]) {
      FSessionNumbers[index] = true;
      return static_cast<int32_t>(index);
    }
  }
  FSessionNumbers.push_back(true);
  return static_cast<int32_t>(FSessionNumbers.size() - 1);
}

// Only marks the slot as free for the next AcquireSessionNumber; the list does not shrink, so the
// other numbers keep their places. An index outside the list is ignored.
void TKDBEngineInstance::ReleaseSessionNumber(int32_t Index) {
  std::lock_guard<std::recursive_mutex> guard(FSessionSection);
  if (Index < 0 || static_cast<size_t>(Index) >= FSessionNumbers.size()) return;
  FSessionNumbers[static_cast<size_t>(Index)] = false;
}

// ---- The engine component --------------------------------------------------------------------

TKDBEngine::TKDBEngine(TComponent* AOwner) : TComponent(AOwner) {
  // All engine components share one instance. The first one makes it, and the count rises only
  // after that succeeded.
  std::lock_guard<std::mutex> guard(InstanceLock);
  if (SharedInstance == nullptr) SharedInstance = new TKDBEngineInstance();
  ++EngineCount;
}

TKDBEngine::~TKDBEngine() {
  TKDBEngineInstance* freed = nullptr;
  {
    std::lock_guard<std::mutex> guard(InstanceLock);
    // Only the last component finds the count at zero and takes on the freeing; for the others
    // freed stays null.
    if (--EngineCount == 0) freed = SharedInstance;
  }
  if (freed == nullptr) return;
  // Outside the lock and still reachable: the session components it frees unregister from it.
  try {
    delete freed;
  } catch (...) {
    // A destructor never throws; the instance is gone either way.
  }
  // The pointer is cleared only after the deletion, because the sessions reach the instance
  // through it while they unregister.
  std::lock_guard<std::mutex> guard(InstanceLock);
  if (SharedInstance == freed) SharedInstance = nullptr;
}

// Answers null when no engine component exists, for callers that can do without one; Instance
// raises instead.
TKDBEngineInstance* TKDBEngine::FindInstance() {
  std::lock_guard<std::mutex> guard(InstanceLock);
  return SharedInstance;
}

// The reference is good only as long as an engine component exists, since the last one to go
// deletes the instance.
TKDBEngineInstance& TKDBEngine::Instance() {
  std::lock_guard<std::mutex> guard(InstanceLock);
  if (SharedInstance == nullptr) DatabaseError(u"No engine component exists");
  return *SharedInstance;
}

void TKDBEngine::WriteActive(bool Value) {
  // During loading the wanted state is only remembered, and the engine is kept stopped, so that
  // settings read after Active are not refused as changes to a running engine. Loaded applies the
  // state.
  if (ReadComponentState().Contains(csLoading)) {
    FStreamedActive = Value;
    Instance().SetActive(false);
    return;
  }
  Instance().SetActive(Value);
}

void TKDBEngine::Loaded() {
  TComponent::Loaded();
  try {
    Instance().SetActive(FStreamedActive);
  } catch (const std::exception& E) {
    // In the designer a failed start is shown and loading goes on, so the form can still be opened
    // and corrected. At run time the error reaches the caller.
    if (!ReadComponentState().Contains(csDesigning)) throw;
    HandleException(E);
    return;
  }
  FStreamedActive = false;
}

void TKDBEngine::WriteUseLocalSessionEngineSettings(bool Value) {
  // Follows the pattern of the settings helpers: the same value is accepted at any time, a change
  // only while the engine is stopped.
  if (Value == Instance().FUseLocalSessionEngineSettings) return;
  Instance().CheckInactive();
  Instance().FUseLocalSessionEngineSettings = Value;
}

void TKDBEngine::WriteConfigPath(KStringView Value) {
  Settings().SetText(&TKDBEngineManagerSettings::ReadConfigPath, &TKDBEngineManagerSettings::WriteConfigPath,
                     Value);
}

void TKDBEngine::WriteTempTablesPath(KStringView Value) {
  Settings().SetText(&TKDBEngineManagerSettings::ReadTempTablesPath,
                     &TKDBEngineManagerSettings::WriteTempTablesPath, Value);
}

void TKDBEngine::WriteConfigExtension(KStringView Value) {
  Settings().SetExtension(&TKDBEngineManagerSettings::ReadConfigExtension,
                          &TKDBEngineManagerSettings::WriteConfigExtension, Value);
}

void TKDBEngine::WriteCharacterSet(TKDBCharacterSet Value) {
  Settings().SetNumber(&TKDBEngineManagerSettings::ReadCharacterSet,
                       &TKDBEngineManagerSettings::WriteCharacterSet, Value);
}

void TKDBEngine::WriteConfigMemory(bool Value) {
  Settings().SetFlag(&TKDBEngineManagerSettings::ReadConfigMemory,
                     &TKDBEngineManagerSettings::WriteConfigMemory, Value);
}

// There is no comparison first, so even an identical list is refused while the engine runs. The
// lines are not parsed here; a malformed one shows up at the next start, in CopySettings.
void TKDBEngine::WriteBufferedFileIOSettings(const TStrings& Value) {
  Instance().CheckInactive();
  Instance().ReadBufferedFileIOSettings().Assign(Value);
}

// Falls back to a fixed directory when no Environment object exists.
KString TKDBEngine::GetTempTablesPath() {
  return Environment != nullptr ? Environment->ReadTempDirectory() : KString(u"/tmp/");
}

// ---- Default engine and session --------------------------------------------------------------

namespace {

// Made on first use, freed at exit: the default engine, which frees the instance (and every
// session, the default one among them) when it is the last engine component.
struct TDefaults {
  // Not recursive, so nothing that runs under it may call GetDefaultEngine, GetDefaultSession or
  // KDBForgetDefaultSession.
  std::mutex Lock;
  TKDBEngine* Engine = nullptr;    // guarded by Lock; owned
  TKDBSession* Session = nullptr;  // guarded by Lock; owned by the instance's registry
  // Runs without taking Lock, so sessions freed along with the engine can still reach
  // KDBForgetDefaultSession.
  ~TDefaults() {
    try {
      delete Engine;
    } catch (...) {
      // The process is ending; nothing is left to report to.
    }
  }
};

// A static inside a function is built on the first call, and the language makes that safe between
// threads, so the defaults work even when asked for early in the program's start.
TDefaults& Defaults() {
  static TDefaults defaults;
  return defaults;
}

}  // namespace

// The engine is created under the lock, so threads that arrive together get the same one.
TKDBEngine* GetDefaultEngine() {
  TDefaults& defaults = Defaults();
  std::lock_guard<std::mutex> guard(defaults.Lock);
  if (defaults.Engine == nullptr) defaults.Engine = CreateComponent<TKDBEngine>(nullptr);
  return defaults.Engine;
}

TKDBSession* GetDefaultSession() {
  // Comes first because a session needs an engine instance to register with. The call has released
  // the defaults' lock by the time it is taken again below.
  GetDefaultEngine();
  TDefaults& defaults = Defaults();
  {
    std::lock_guard<std::mutex> guard(defaults.Lock);
    if (defaults.Session != nullptr) return defaults.Session;
  }
  // Made outside the lock: the session's constructor asks for the default engine.
  auto* session = CreateComponent<TKDBSession>(nullptr);
  session->WriteSessionName(u"Default");
  session->WriteSessionDescription(u"Auto-Created Default Session");
  std::lock_guard<std::mutex> guard(defaults.Lock);
  if (defaults.Session != nullptr) {
    delete session;  // another thread made it first
    return defaults.Session;
  }
  defaults.Session = session;
  return session;
}

// Clears the pointer only when it names this very session, so freeing any other leaves the default
// alone. The next GetDefaultSession then makes a new one.
void KDBForgetDefaultSession(TKDBSession* Session) {
  TDefaults& defaults = Defaults();
  std::lock_guard<std::mutex> guard(defaults.Lock);
  if (defaults.Session == Session) defaults.Session = nullptr;
}

// ---- SQL literals ----------------------------------------------------------------------------

namespace {

// Joins two error styles: the text parsers report failure with False and fill a reference, while
// the component's methods raise. Convert gets a value-initialized result, which is returned only
// on success.
template <typename T, typename F>
T ConvertOrRaise(KStringView Message, F&& Convert) {
  T value{};
  if (!Convert(value)) RaiseConversionError(KString(Message));
  return value;
}

}  // namespace

KString TKDBEngine::QuotedSQLStr(KStringView Value) {
  return QuotedSQLText(Value);
}

// Only the date part of the value is written; any time of day is dropped. TimeToSQLStr does the
// opposite.
KString TKDBEngine::DateToSQLStr(TDateTime Value) {
  return DateToSQLText(DateTimeToDate(Value));
}

KString TKDBEngine::TimeToSQLStr(TDateTime Value, bool MilitaryTime) {
  return TimeToSQLText(DateTimeToTime(Value), MilitaryTime);
}

KString TKDBEngine::DateTimeToSQLStr(TDateTime Value, bool MilitaryTime) {
  return DateTimeToSQLText(DateTimeToTimeStamp(Value), MilitaryTime);
}

TDateTime TKDBEngine::SQLStrToDate(KStringView Value) {
  return DateToDateTime(ConvertOrRaise<int32_t>(u"Invalid SQL-formatted date string",
                                                [&](int32_t& Date) { return SQLTextToDate(Value, Date); }));
}

TDateTime TKDBEngine::SQLStrToTime(KStringView Value) {
  return TimeToDateTime(ConvertOrRaise<int32_t>(u"Invalid SQL-formatted time string",
                                                [&](int32_t& Time) { return SQLTextToTime(Value, Time); }));
}

TDateTime TKDBEngine::SQLStrToDateTime(KStringView Value) {
  return TimeStampToDateTime(ConvertOrRaise<int64_t>(
      u"Invalid SQL date/time values", [&](int64_t& Stamp) { return SQLTextToDateTime(Value, Stamp); }));
}

// Year and month have a bit each, and the combined type is their sum, 4 + 2 = 6. Anything else,
// ymUnknown included, gives 0.
int32_t TKDBEngine::YearMonthSubType(TKDBYearMonthIntervalType Value) {
  switch (Value) {
    case ymYear:
      return 4;
    case ymMonth:
      return 2;
    case ymYearMonth:
      return 6;
    default:
      return 0;
  }
}

// The table is indexed by the enum's value, so its order must follow the declaration of
// TKDBDayTimeIntervalType; an enumerator inserted there needs an entry here at the same place.
int32_t TKDBEngine::DayTimeSubType(TKDBDayTimeIntervalType Value) {
  static constexpr int32_t SubTypes[] = {0, 128, 64, 32, 16, 8, 192, 224, 240, 248, 96, 112, 120, 48, 56, 24};
  // Guards the index, since an enum variable can hold a number outside its enumerators.
  if (Value < dtUnknown || Value > dtSecondMSecond) return 0;
  return SubTypes[Value];
}

KString TKDBEngine::YearMonthIntervalToSQLStr(int32_t Value, TKDBYearMonthIntervalType IntervalType) {
  if (IntervalType == ymUnknown) return KString();
  return YearMonthIntervalToSQLText(Value, YearMonthSubType(IntervalType));
}

// With ymUnknown the text is not looked at, so even malformed text gives 0 instead of an error.
// The day-time counterpart behaves the same way.
int32_t TKDBEngine::SQLStrToYearMonthInterval(KStringView Value, TKDBYearMonthIntervalType IntervalType) {
  if (IntervalType == ymUnknown) return 0;
  return ConvertOrRaise<int32_t>(u"Invalid SQL-formatted year-month interval string", [&](int32_t& Interval) {
    return SQLTextToYearMonthInterval(Value, YearMonthSubType(IntervalType), Interval);
  });
}

KString TKDBEngine::DayTimeIntervalToSQLStr(int64_t Value, TKDBDayTimeIntervalType IntervalType) {
  if (IntervalType == dtUnknown) return KString();
  return DayTimeIntervalToSQLText(Value, DayTimeSubType(IntervalType));
}

int64_t TKDBEngine::SQLStrToDayTimeInterval(KStringView Value, TKDBDayTimeIntervalType IntervalType) {
  if (IntervalType == dtUnknown) return 0;
  return ConvertOrRaise<int64_t>(u"Invalid SQL-formatted day-time interval string", [&](int64_t& Interval) {
    return SQLTextToDayTimeInterval(Value, DayTimeSubType(IntervalType), Interval);
  });
}

KString TKDBEngine::BooleanToSQLStr(bool Value) {
  return BooleanToSQLText(Value);
}

bool TKDBEngine::SQLStrToBoolean(KStringView Value) {
  return ConvertOrRaise<bool>(u"Invalid SQL-formatted boolean string",
                              [&](bool& Result) { return SQLTextToBoolean(Value, Result); });
}

KString TKDBEngine::FloatToSQLStr(double Value) {
  return FloatToSQLText(Value);
}

double TKDBEngine::SQLStrToFloat(KStringView Value) {
  return ConvertOrRaise<double>(u"Invalid SQL-formatted float string",
                                [&](double& Result) { return SQLTextToFloat(Value, Result); });
}

KString TKDBEngine::CurrToSQLStr(Currency Value, int32_t Scale) {
  return CurrToSQLText(Value, Scale);
}

Currency TKDBEngine::SQLStrToCurr(KStringView Value) {
  return ConvertOrRaise<Currency>(u"Invalid SQL-formatted currency string",
                                  [&](Currency& Result) { return SQLTextToCurr(Value, Result); });
}

KString TKDBEngine::BinaryToSQLStr(const TBytes& Value) {
  return BinaryToSQLText(Value);
}

TBytes TKDBEngine::SQLStrToBinary(KStringView Value) {
  return ConvertOrRaise<TBytes>(u"Invalid SQL-formatted binary string",
                                [&](TBytes& Result) { return SQLTextToBinary(Value, Result); });
}

// ---- Date and interval arithmetic ------------------------------------------------------------

TDateTime TKDBEngine::AddYearMonthToDate(TDateTime Value, int32_t Interval,
                                         TKDBYearMonthIntervalType IntervalType) {
  // The kdb:: prefix is needed: inside the class the bare name finds this method, which hides the
  // engine function of the same name. The timestamp functions have names of their own and need no
  // prefix.
  return DateToDateTime(
      kdb::AddYearMonthToDate(DateTimeToDate(Value), Interval, YearMonthSubType(IntervalType)));
}

TDateTime TKDBEngine::AddYearMonthToDateTime(TDateTime Value, int32_t Interval,
                                             TKDBYearMonthIntervalType IntervalType) {
  // Goes through a timestamp instead of a date, so the time of day takes part and is kept in the
  // result.
  return TimeStampToDateTime(
      AddYearMonthToTimeStamp(DateTimeToTimeStamp(Value), Interval, YearMonthSubType(IntervalType)));
}

TDateTime TKDBEngine::SubtractYearMonthFromDate(TDateTime Value, int32_t Interval,
                                                TKDBYearMonthIntervalType IntervalType) {
  return DateToDateTime(
      kdb::SubtractYearMonthFromDate(DateTimeToDate(Value), Interval, YearMonthSubType(IntervalType)));
}

TDateTime TKDBEngine::SubtractYearMonthFromDateTime(TDateTime Value, int32_t Interval,
                                                    TKDBYearMonthIntervalType IntervalType) {
  return TimeStampToDateTime(
      SubtractYearMonthFromTimeStamp(DateTimeToTimeStamp(Value), Interval, YearMonthSubType(IntervalType)));
}

TDateTime TKDBEngine::AddDayTimeToTime(TDateTime Value, int64_t Interval,
                                       TKDBDayTimeIntervalType IntervalType) {
  // Works on the time part alone; the date in Value is dropped before the calculation.
  return TimeToDateTime(kdb::AddDayTimeToTime(DateTimeToTime(Value), Interval, DayTimeSubType(IntervalType)));
}

TDateTime TKDBEngine::AddDayTimeToDateTime(TDateTime Value, int64_t Interval,
                                           TKDBDayTimeIntervalType IntervalType) {
  return TimeStampToDateTime(
      AddDayTimeToTimeStamp(DateTimeToTimeStamp(Value), Interval, DayTimeSubType(IntervalType)));
}

TDateTime TKDBEngine::SubtractDayTimeFromTime(TDateTime Value, int64_t Interval,
                                              TKDBDayTimeIntervalType IntervalType) {
  return TimeToDateTime(
      kdb::SubtractDayTimeFromTime(DateTimeToTime(Value), Interval, DayTimeSubType(IntervalType)));
}

TDateTime TKDBEngine::SubtractDayTimeFromDateTime(TDateTime Value, int64_t Interval,
                                                  TKDBDayTimeIntervalType IntervalType) {
  return TimeStampToDateTime(
      SubtractDayTimeFromTimeStamp(DateTimeToTimeStamp(Value), Interval, DayTimeSubType(IntervalType)));
}

int32_t TKDBEngine::SubtractDateFromDateAsYearMonth(TDateTime FirstValue, TDateTime SecondValue,
                                                    TKDBYearMonthIntervalType IntervalType) {
  // Both values are cut to their dates first, so times of day do not influence the number of
  // months.
  return kdb::SubtractDateFromDateAsYearMonth(DateTimeToDate(FirstValue), DateTimeToDate(SecondValue),
                                              YearMonthSubType(IntervalType));
}

int64_t TKDBEngine::SubtractDateFromDateAsDayTime(TDateTime FirstValue, TDateTime SecondValue,
                                                  TKDBDayTimeIntervalType IntervalType) {
  // Counts from date to date: 1 January 23:00 and 2 January 01:00 are one day apart here, though
  // only two hours lie between them. SubtractDateTimeFromDateTimeAsDayTime keeps the times.
  return kdb::SubtractDateFromDateAsDayTime(DateTimeToDate(FirstValue), DateTimeToDate(SecondValue),
                                            DayTimeSubType(IntervalType));
}

int64_t TKDBEngine::SubtractTimeFromTimeAsDayTime(TDateTime FirstValue, TDateTime SecondValue,
                                                  TKDBDayTimeIntervalType IntervalType) {
  // The dates are dropped, so 10:00 on one day and 10:00 on another have no difference.
  return kdb::SubtractTimeFromTimeAsDayTime(DateTimeToTime(FirstValue), DateTimeToTime(SecondValue),
                                            DayTimeSubType(IntervalType));
}

int64_t TKDBEngine::SubtractDateTimeFromDateTimeAsDayTime(TDateTime FirstValue, TDateTime SecondValue,
                                                          TKDBDayTimeIntervalType IntervalType) {
  return SubtractTimeStampFromTimeStampAsDayTime(
      DateTimeToTimeStamp(FirstValue), DateTimeToTimeStamp(SecondValue), DayTimeSubType(IntervalType));
}

}  // namespace kdb
