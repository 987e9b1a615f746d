// Scheduled jobs: the stored SQL routine with its calendar, the due test the job runtime polls,
// the next-run time shown to users, the stream form and the CREATE JOB text. All times are
// engine timestamps in local time from the OS layer's clock.
#include <algorithm>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

namespace {

// Holds one job's calendar and last run, and answers two questions from them: whether the job is
// due now, and when it comes due next. RequiresScheduling and GetNextRun both split timestamps
// into TMoment parts and share the month, weekday and day-of-month tests, so a change to one
// schedule kind usually has to be made in both. The setters store a value only when it differs and
// then mark the job modified, which stamps it with the configuration's version. Save and Load must
// keep the same field order. The run user is kept by name, and its object is looked up on demand
// and cached.
constexpr int64_t MsPerMinute = 60000;
constexpr int64_t MsPerHour = 3600000;

// Assigns and marks the object modified only on a real change, so writing the same value again
// leaves the modified state and the routine version alone.
template <typename T>
void ChangeField(T& Field, const T& Value, TKDBConfigObject* Object) {
  if (Field == Value) return;
  Field = Value;
  Object->WriteModified(true);
}

// A moment split the way the schedule tests read it.
struct TMoment {
  // Date is a day number, so subtracting two of them counts days; Time is milliseconds since
  // midnight.
  int32_t Date = 0;
  int32_t Time = 0;
  int32_t Hour = 0;
  int32_t Minute = 0;
  int32_t Month = 0;
  int32_t Year = 0;
  int32_t Day = 0;
};

// Timestamp 0 stands for "never run" and leaves every part 0. The schedule tests rely on this:
// date 0 lies far before any current date, and month 0 is below every real month.
TMoment Split(int64_t TimeStamp) {
  TMoment moment;
  if (TimeStamp == 0) return moment;
  moment.Date = TimeStampToDate(TimeStamp);
  moment.Time = TimeStampToTime(TimeStamp);
  moment.Hour = moment.Time / static_cast<int32_t>(MsPerHour);
  // 10:07 is 36420000 ms, which gives 607 whole minutes, and 607 % 60 leaves 7.
  moment.Minute = moment.Time / static_cast<int32_t>(MsPerMinute) % 60;
  TKDBDateParts parts;
  DecodeDate(moment.Date, parts);
  moment.Year = parts.Year;
  moment.Month = parts.Month;
  moment.Day = parts.Day;
  return moment;
}

// Time is simply added to the start of the day, so a value of 24 hours or more lands on a later
// date. GetNextRun uses that to notice a step past midnight.
int64_t At(int32_t Date, int64_t Time) {
  return DateToTimeStamp(Date, false) + Time;
}

// Names are matched to flags by position, and the shared N makes both arrays the same length at
// compile time. No selection gives an empty text.
template <size_t N>
KString JoinSelected(const std::array<bool, N>& Selected, const std::array<KStringView, N>& Names) {
  KString text;
  for (size_t index = 0; index < N; ++index) {
    if (!Selected[index]) continue;
    if (!text.empty()) text += u", ";
    text += Names[index];
  }
  return text;
}

}  // namespace

// The routine object is made here and kept for the job's life, so the other methods use
// FDefinition without a null test. The configuration may be null; the version is then left at its
// default.
TKDBJob::TKDBJob(TKDBConfig* OwnerConfig)
    : TKDBLockableConfigObject(OwnerConfig), FDefinition(std::make_unique<TKDBJobRoutine>(this)) {
  if (OwnerConfig != nullptr) FRoutineVersion = OwnerConfig->ReadVersion();
}

TKDBJob::~TKDBJob() = default;

// ---- Fields ----------------------------------------------------------------------------------

void TKDBJob::WriteRunUserName(KStringView Value) {
  // The cached user is dropped even when the name turns out equal, so the next ReadRunUser looks
  // it up afresh. A name that differs only in letter case is not stored.
  FRunUser = nullptr;
  if (EqualsIgnoreCase(Value, FRunUserName)) return;
  FRunUserName = KString(Value);
  WriteModified(true);
}

// Looks the user up by name on first use and falls back to the system user when the name is not
// found. The fallback is cached too, so it stays until something resets FRunUser.
TKDBUser* TKDBJob::ReadRunUser() {
  if (FRunUser != nullptr) return FRunUser;
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return nullptr;
  auto* found = static_cast<TKDBUser*>(config->ReadUsers()->FindByName(FRunUserName, false));
  FRunUser = found != nullptr ? found : config->ReadSystemUser();
  return FRunUser;
}

void TKDBJob::WriteRunUser(TKDBUser* Value) {
  WriteRunUserName(Value != nullptr ? Value->ReadName() : KString());
  // Must follow the name change, because WriteRunUserName clears the cached pointer.
  FRunUser = Value;
}

void TKDBJob::WriteRunType(int32_t Value) {
  ChangeField(FRunType, Value, this);
}

const KString& TKDBJob::ReadDefinitionText() const {
  return FDefinition->ReadExpression();
}

void TKDBJob::WriteDefinitionText(KStringView Value) {
  if (FDefinition->ReadExpression() == Value) return;
  FDefinition->WriteExpression(KString(Value));
  WriteModified(true);
}

void TKDBJob::WriteLockSlot(int32_t Value) {
  ChangeField(FLockSlot, Value, this);
}

void TKDBJob::WriteLastRun(int64_t Value) {
  ChangeField(FLastRun, Value, this);
}

void TKDBJob::WriteUserVersion(Currency Value) {
  ChangeField(FUserVersion, Value, this);
}

void TKDBJob::WriteRunCategory(KStringView Value) {
  if (EqualsIgnoreCase(Value, FRunCategory)) return;
  FRunCategory = KString(Value);
  WriteModified(true);
}

void TKDBJob::WriteStartDate(int32_t Value) {
  ChangeField(FStartDate, Value, this);
}

void TKDBJob::WriteEndDate(int32_t Value) {
  ChangeField(FEndDate, Value, this);
}

void TKDBJob::WriteStartTime(int32_t Value) {
  // Cuts to the whole second: 28800500 (08:00:00.500) becomes 28800000.
  ChangeField(FStartTime, Value - Value % 1000, this);
}

void TKDBJob::WriteEndTime(int32_t Value) {
  // Extends to the last millisecond of the second, so the inclusive window covers all of it:
  // 61200000 (17:00:00) becomes 61200999.
  ChangeField(FEndTime, Value - Value % 1000 + 999, this);
}

void TKDBJob::WriteInterval(int32_t Value) {
  ChangeField(FInterval, Value, this);
}

// Days count from 1. Day 0 or a day past the array makes at() throw std::out_of_range instead of
// writing elsewhere; SetMonths works the same way.
void TKDBJob::SetDays(int32_t Day, bool Value) {
  ChangeField(FDays.at(static_cast<size_t>(Day - 1)), Value, this);
}

void TKDBJob::SetMonths(int32_t Month, bool Value) {
  ChangeField(FMonths.at(static_cast<size_t>(Month - 1)), Value, this);
}

void TKDBJob::WriteDayNumber(int32_t Value) {
  ChangeField(FDayNumber, Value, this);
}

void TKDBJob::WriteDayOfMonth(int32_t Value) {
  ChangeField(FDayOfMonth, Value, this);
}

void TKDBJob::WriteDayOfWeek(int32_t Value) {
  ChangeField(FDayOfWeek, Value, this);
}

// Every change made through the setters ends here, so the routine version follows the
// configuration version at which the job last changed. Clearing the flag leaves the version as it
// is.
void TKDBJob::WriteModified(bool Value) {
  TKDBLockableConfigObject::WriteModified(Value);
  if (Value && ReadConfig() != nullptr) FRoutineVersion = ReadConfig()->ReadVersion();
}

// ---- Names -----------------------------------------------------------------------------------

KString TKDBJob::ReadDayNames() const {
  return JoinSelected(FDays, ShortDayNames);
}

KString TKDBJob::ReadMonthNames() const {
  return JoinSelected(FMonths, ShortMonthNames);
}

// Both values count from 1: ordinal 2 with weekday 3 joins OrdinalNames[1] and ShortDayNames[2].
// An empty result means "names no day", and GetNextRun and GetCreateSQL both test for it.
KString TKDBJob::ReadDayOfMonthName() const {
  if (FDayOfMonth < 1 || FDayOfMonth > 5 || FDayOfWeek < 1 || FDayOfWeek > 7) return KString();
  return KString(OrdinalNames[static_cast<size_t>(FDayOfMonth - 1)]) + u" " +
         KString(ShortDayNames[static_cast<size_t>(FDayOfWeek - 1)]);
}

// ---- Schedule --------------------------------------------------------------------------------

bool TKDBJob::MonthSelected(int32_t Month) const {
  // Dates outside the calendar decode to month 0.
  return Month >= 1 && Month <= 12 && GetMonths(Month);
}

bool TKDBJob::WeekdaySelected(int32_t Date) const {
  return GetDays(DayOfWeek(Date));
}

// A nonzero FDayOfMonth selects the weekday form, such as the second Monday; zero selects the
// plain day number.
bool TKDBJob::MonthlyDayMatches(int32_t Date) const {
  if (FDayOfMonth != 0) {
    // Out-of-range ordinals or weekdays name no day: such a job is never due.
    if (FDayOfMonth > 5 || FDayOfMonth < 1 || FDayOfWeek < 1 || FDayOfWeek > 7) return false;
    return IsNthDayOfWeekInMonth(Date, FDayOfMonth, FDayOfWeek);
  }
  // With FDayNumber 31, 30 April matches because 31 > 30 and it is the month's last day, while 29
  // April fails the second condition.
  const TMoment day = Split(At(Date, 0));
  // DAY 31 runs on the last day of a shorter month.
  return day.Day == FDayNumber || (FDayNumber > day.Day && Date == LastDayOfMonth(Date));
}

// Tests the calendar only; FEnabled and the retry count are not read here. The clock is read once,
// so all parts of the test see the same moment.
bool TKDBJob::RequiresScheduling(bool IsStartup) const {
  const TMoment now = Split(CurrentTimeStamp(false));
  const bool dateWindow = FStartDate <= now.Date && now.Date <= FEndDate;
  // At startup only the date window counts, not the time window. In ordinary polls a server-start
  // job reaches the default case and is not due.
  if (IsStartup) return FRunType == RunAtServerStart && dateWindow;
  // Both ends are inclusive. A start time later than the end time matches nothing, so a window
  // cannot span midnight.
  const bool timeWindow = FStartTime <= now.Time && now.Time <= FEndTime;
  if (!dateWindow || !timeWindow) return false;
  const TMoment last = Split(FLastRun);
  const int64_t startMinute = FStartTime / MsPerMinute % 60;
  // Widened before subtracting. For a job that has never run, last.Date is 0 and the difference is
  // the whole day number, which satisfies any ordinary day interval.
  const int64_t days = int64_t{now.Date} - last.Date;
  switch (FRunType) {
    case RunOnce:
      // Stays due on every poll inside the window until a last run is recorded.
      return FLastRun == 0;
    case RunDaily:
    case RunWeekly:
      // Daily and weekly share one test: a selected weekday and a later date than the last run.
      // Dates are compared, not elapsed hours, so a run at 23:59 does not block one at 00:00.
      return WeekdaySelected(now.Date) && days > 0;
    case RunMonthly:
      if (!MonthSelected(now.Month) || !MonthlyDayMatches(now.Date) || days <= 0) return false;
      // The weekday form runs once per month.
      return FDayOfMonth == 0 || last.Month < now.Month || last.Year < now.Year;
    case RunEveryDays:
      // The weekday selection plays no part here. With interval 3 and a last run on day 100, the
      // job is due from day 103.
      return days >= FInterval;
    case RunEveryWeeks:
      // Both conditions must hold: with interval 2, at least 14 days must have passed and today
      // must be a selected weekday.
      return WeekdaySelected(now.Date) && days >= int64_t{7} * FInterval;
    case RunHourly:
    case RunEveryHours: {
      // The start time's minute applies in every hour: a start of 08:15 holds back 10:05 and lets
      // 10:15 through.
      if (!WeekdaySelected(now.Date) || now.Minute < startMinute) return false;
      const int64_t hours = FRunType == RunHourly ? 1 : FInterval;
      // Clock hours are compared, not elapsed time: after a run at 10:50, an hourly job starting
      // on the full hour is due at 11:00.
      if (days == 0) return now.Hour >= last.Hour + hours;
      // Each day crossed adds 24. With interval 6 and a last run yesterday at 22:00, hour 3 gives
      // 3 + 24 - 22 = 5, not yet due, and hour 4 gives 6, due.
      return days > 0 && now.Hour + 24 * days - last.Hour >= hours;
    }
    case RunEveryMinutes:
      if (!WeekdaySelected(now.Date)) return false;
      if (days == 0) {
        if (now.Hour < last.Hour) return false;
        return int64_t{60} * (now.Hour - last.Hour) + now.Minute - last.Minute >= FInterval;
      }
      // Across days only the minutes of the hour count: see the README's note on jobs.
      return days > 0 && 1440 * days + now.Minute - last.Minute >= FInterval;
    default:
      return false;
  }
}

// Walks a candidate time forward until it fits the calendar, and returns 0 when there is no next
// run. An empty time window, a finished one-time job and a server-start job all give 0.
int64_t TKDBJob::GetNextRun() const {
  if (FStartTime >= FEndTime || FRunType < RunOnce || FRunType > RunEveryMinutes) return 0;
  if (FRunType == RunOnce && FLastRun != 0) return 0;
  // A calendar that selects no day or month is turned away before the loop, which would otherwise
  // step day by day to the end date just to return 0.
  const bool anyDay = std::find(FDays.begin(), FDays.end(), true) != FDays.end();
  const bool anyMonth = std::find(FMonths.begin(), FMonths.end(), true) != FMonths.end();
  switch (FRunType) {
    case RunMonthly:
      if (!anyMonth) return 0;
      if (FDayOfMonth == 0 ? FDayNumber < 1 || FDayNumber > 31 : ReadDayOfMonthName().empty()) return 0;
      break;
    case RunDaily:
    case RunWeekly:
    case RunEveryWeeks:
    case RunHourly:
    case RunEveryHours:
    case RunEveryMinutes:
      if (!anyDay) return 0;
      break;
    default:
      break;
  }
  const TMoment last = Split(FLastRun);
  // Taking the later of the two keeps the search from starting before the last run if the clock
  // has been set back.
  const int64_t base = std::max(FLastRun, CurrentTimeStamp(false));
  const TMoment from = Split(base);
  // The first candidate is the start of the window or the present moment. With a window of 08:00
  // to 17:00 and a time of 18:30, it is 18:30 today; the inTime test then fails and the search
  // moves to 08:00 tomorrow.
  int64_t v =
      from.Date < FStartDate ? At(FStartDate, FStartTime) : At(from.Date, std::max(FStartTime, from.Time));
  const int64_t startSecond = FStartTime / 1000 % 60;
  auto nextDay = [&](int32_t Date) { v = At(Date + 1, FStartTime); };
  // A move within the day that passes midnight starts the next day's window instead.
  auto moveTo = [&](int64_t Candidate, int32_t Date) {
    if (TimeStampToDate(Candidate) != Date)
      nextDay(Date);
    else
      v = Candidate;
  };
  // Each pass must either return or move v forward, or the loop will not end. A new schedule kind
  // has to keep to this.
  for (;;) {
    const TMoment c = Split(v);
    // The end date itself still counts; passing it is what ends an unsuccessful search.
    if (c.Date > FEndDate) return 0;
    const bool inTime = c.Time <= FEndTime;
    switch (FRunType) {
      case RunOnce:
        if (inTime) return v;
        nextDay(c.Date);
        break;
      case RunDaily:
      case RunWeekly:
        // Once a day, as the due test: not again on the day of the last run.
        if (inTime && WeekdaySelected(c.Date) && last.Date < c.Date) return v;
        nextDay(c.Date);
        break;
      case RunMonthly:
        if (inTime && last.Date < c.Date && MonthSelected(c.Month) && MonthlyDayMatches(c.Date) &&
            (FDayOfMonth == 0 || last.Month < c.Month || last.Year < c.Year))
          return v;
        nextDay(c.Date);
        break;
      case RunEveryDays:
      case RunEveryWeeks: {
        // Computed in 64 bits because the interval times 7 may exceed 32 bits. With a 2-week
        // interval and a last run on day 100, the first possible day is 114.
        const int64_t first = int64_t{last.Date} + (FRunType == RunEveryDays ? 1 : 7) * int64_t{FInterval};
        if (c.Date < first) {
          // Days before the interval has passed never fit: straight to the first that may.
          if (first > FEndDate) return 0;
          // The narrowing cast holds because the line before has ruled out anything beyond
          // FEndDate, itself a 32-bit date.
          v = At(static_cast<int32_t>(first), FStartTime);
          break;
        }
        // For weeks, the first possible day may not be a selected weekday, so the search goes on
        // day by day from there.
        if (inTime && (FRunType == RunEveryDays || WeekdaySelected(c.Date))) return v;
        nextDay(c.Date);
        break;
      }
      case RunHourly:
      case RunEveryHours: {
        if (!inTime || !WeekdaySelected(c.Date)) {
          nextDay(c.Date);
          break;
        }
        const int32_t hours = FRunType == RunHourly ? 1 : FInterval;
        const int64_t startMinute = FStartTime / MsPerMinute % 60;
        // Drops minutes, seconds and milliseconds: 10:05:30 becomes 10:00:00.
        const int64_t hourStart = v - c.Time % MsPerHour;
        if (last.Date < c.Date || c.Hour >= int64_t{last.Hour} + hours) {
          // As the due test: within the hour not before the start time's minute.
          if (c.Minute >= startMinute) return v;
          // With a start time of 08:15, a candidate of 10:05 becomes 10:15. The next pass checks
          // the window's end again before accepting it.
          v = hourStart + startMinute * MsPerMinute;
          break;
        }
        moveTo(hourStart + std::max(hours, 1) * MsPerHour + startMinute * MsPerMinute, c.Date);
        break;
      }
      case RunEveryMinutes: {
        if (!inTime || !WeekdaySelected(c.Date)) {
          nextDay(c.Date);
          break;
        }
        if (last.Date < c.Date) return v;
        // The same reckoning as the due test: minutes since the last run's minute.
        const int64_t lastMinute = int64_t{last.Hour} * 60 + last.Minute;
        const int64_t dueMinute = lastMinute + std::max(FInterval, 0);
        if (c.Hour >= last.Hour && int64_t{c.Hour} * 60 + c.Minute >= dueMinute) return v;
        // A last run at 10:07 with interval 15 gives minute 622, that is 10:22, plus the seconds
        // of the start time. From 23:50 with interval 30 the sum is 24:20, so the next day's
        // window is taken instead.
        moveTo(At(c.Date, dueMinute * MsPerMinute + startSecond * 1000), c.Date);
        if (v <= At(c.Date, c.Time)) nextDay(c.Date);  // never step back or stand still
        break;
      }
      default:
        return 0;
    }
  }
}

// With MaxRetries 3, the first three failures only count up and record the time; the fourth
// disables the job and clears both values, so a job enabled again starts with a full set of
// retries. The fields are set directly, without WriteModified.
void TKDBJob::SetLastRunError(int32_t MaxRetries) {
  FLastRunError = CurrentTimeStamp(false);
  ++FRunRetries;
  if (FRunRetries > MaxRetries) {
    FEnabled = false;
    FLastRunError = 0;
    FRunRetries = 0;
  }
}

// ---- Object ----------------------------------------------------------------------------------

KString TKDBJob::ReadTypeName() const {
  return u"job";
}

bool TKDBJob::ReadUseAttributes() const {
  return true;
}

// The error time and the retry count are reset along with the cached user.
void TKDBJob::ClearDependencies() {
  TKDBLockableConfigObject::ClearDependencies();
  FRunUser = nullptr;
  FLastRunError = 0;
  FRunRetries = 0;
}

// Adds this job to the dependency list of the user it runs as. The match is by stored name, so it
// does not depend on the user having been looked up before.
void TKDBJob::CollectDependency(TKDBConfigObject* ReferencedObject) {
  if (dynamic_cast<TKDBUser*>(ReferencedObject) != nullptr &&
      EqualsIgnoreCase(ReferencedObject->ReadName(), FRunUserName))
    ReferencedObject->ReadDependencies()->Add(this);
}

// The comparison needs the user's old name, so this has to be called before the user object takes
// NewName.
void TKDBJob::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  if (dynamic_cast<TKDBUser*>(ReferencedObject) == nullptr) return;
  if (!EqualsIgnoreCase(ReferencedObject->ReadName(), FRunUserName)) return;
  FRunUserName = NewName;
  WriteModified(true);
}

void TKDBJob::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  if (dynamic_cast<TKDBUser*>(ReferencedObject) == nullptr) return;
  if (!EqualsIgnoreCase(ReferencedObject->ReadName(), FRunUserName)) return;
  // The job then runs as the system user.
  FRunUserName.clear();
  // The cached pointer may refer to the user being dropped, so it must not outlive this call.
  FRunUser = nullptr;
  WriteModified(true);
}

// The base size is subtracted because the inherited result is taken to include it already; only
// the fields added by TKDBJob and their texts are counted on top.
int64_t TKDBJob::ReadMemorySize() {
  return TKDBLockableConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBJob)) -
         static_cast<int64_t>(sizeof(TKDBLockableConfigObject)) + StrMemorySize(FRunUserName) +
         StrMemorySize(FRunCategory) + StrMemorySize(FDefinition->ReadExpression());
}

// Another kind of object passes on only its base part. The lock slot, the error time and the retry
// count are not among the fields copied here, and the routine version is taken from the source
// rather than stamped anew.
void TKDBJob::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBLockableConfigObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBJob*>(FromObject);
  if (from == nullptr) return;
  FUserVersion = from->FUserVersion;
  FRunUserName = from->FRunUserName;
  // The source's user object may belong to another configuration, so it is looked up again by name
  // in this job's own.
  FRunUser = nullptr;
  FRunCategory = from->FRunCategory;
  FRunType = from->FRunType;
  FStartDate = from->FStartDate;
  FEndDate = from->FEndDate;
  FStartTime = from->FStartTime;
  FEndTime = from->FEndTime;
  FInterval = from->FInterval;
  FDays = from->FDays;
  FDayNumber = from->FDayNumber;
  FDayOfMonth = from->FDayOfMonth;
  FDayOfWeek = from->FDayOfWeek;
  FMonths = from->FMonths;
  FDefinition->WriteExpression(from->FDefinition->ReadExpression());
  FLastRun = from->FLastRun;
  FRoutineVersion = from->FRoutineVersion;
}

// The order of these writes is the stored format, and Load reads it back step by step. CRCOnly
// affects only the base part; the fields here, last run and lock slot included, are written in
// either case.
void TKDBJob::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBLockableConfigObject::Save(Stream, CRCOnly);
  Stream.WriteCurrency(FUserVersion);
  Stream.WriteString(FRunUserName);
  Stream.WriteString(FRunCategory);
  for (int32_t value : {FRunType, FStartDate, FEndDate, FStartTime, FEndTime, FInterval})
    Stream.WriteInteger(value);
  for (bool day : FDays) Stream.WriteBoolean(day);
  for (int32_t value : {FDayNumber, FDayOfMonth, FDayOfWeek}) Stream.WriteInteger(value);
  for (bool month : FMonths) Stream.WriteBoolean(month);
  Stream.WriteString(FDefinition->ReadExpression());
  Stream.WriteLargeInt(FLastRun);
  Stream.WriteCurrency(FRoutineVersion);
  Stream.WriteInteger(FLockSlot);
}

void TKDBJob::Load(TKDBMemoryStream& Stream) {
  TKDBLockableConfigObject::Load(Stream);
  // Older configurations hold neither the user version nor the routine version. Both reads must be
  // skipped together, or every field after them would be read from the wrong place; the routine
  // version then takes the configuration's version.
  bool current = ReadConfigVersion() >= KDBAttributesVersion;
  if (current) FUserVersion = LoadCurrency(Stream);
  FRunUserName = LoadString(Stream);
  FRunUser = nullptr;
  FRunCategory = LoadString(Stream);
  for (int32_t* field : {&FRunType, &FStartDate, &FEndDate, &FStartTime, &FEndTime, &FInterval})
    *field = LoadInteger(Stream);
  bool anyDay = false;
  // The assignment inside |= runs for every element, so all day flags are consumed from the stream
  // even after one is found set.
  for (bool& day : FDays) anyDay |= (day = LoadBoolean(Stream));
  // Daily and the hourly kinds without a selected day ran on every day.
  if (!anyDay && (FRunType == RunDaily || FRunType == RunHourly || FRunType == RunEveryHours ||
                  FRunType == RunEveryMinutes))
    FDays.fill(true);
  for (int32_t* field : {&FDayNumber, &FDayOfMonth, &FDayOfWeek}) *field = LoadInteger(Stream);
  for (bool& month : FMonths) month = LoadBoolean(Stream);
  KString text = LoadString(Stream);
  if (text != FDefinition->ReadExpression()) FDefinition->WriteExpression(text);
  // The last run takes 8 bytes; a shorter remainder is reported as corrupt data before the read.
  if (Stream.RemainingSize() < 8) RaiseCorruptData();
  FLastRun = Stream.ReadLargeInt();
  FRoutineVersion = current ? LoadCurrency(Stream) : ReadConfigVersion();
  FLockSlot = LoadInteger(Stream);
}

// Only the day-number form is checked. An out-of-range ordinal or weekday passes here and is
// treated as naming no day by the schedule tests.
void TKDBJob::Validate() {
  TKDBLockableConfigObject::Validate();
  if (FRunType == RunMonthly && FDayOfMonth == 0 && (FDayNumber < 1 || FDayNumber > 31))
    RaiseDayNumberError();
}

void TKDBJob::RaiseDayNumberError() const {
  RaiseMetadataError(FormatText(u"Day number for month must be between %s and %s", {u"1", u"31"}), 0, 0);
}

// The routine gets the open catalog before compiling. Without a database or catalog it compiles
// with whatever it already has.
void TKDBJob::Compile() {
  TKDBConfig* config = ReadConfig();
  TKDBDatabaseContainer* database = config != nullptr ? config->ReadConfigDatabase() : nullptr;
  if (database != nullptr && database->ReadCatalog() != nullptr)
    FDefinition->WriteCatalog(database->ReadCatalog());
  FDefinition->Compile();
}

void TKDBJob::Decompile() {
  FDefinition->Decompile();
}

KString TKDBJob::GetCreateSQL(bool, bool, bool) {
  const KString lineBreak = u"\r\n";
  KString text = u"CREATE JOB " + QuoteText(ReadName(), u'"');
  TKDBUser* runUser = ReadRunUser();
  // Because ReadRunUser falls back to the system user, an unknown name is written as that user;
  // the stored name appears only when no user object can be had.
  text += lineBreak + u"RUN AS " + QuoteText(runUser != nullptr ? runUser->ReadName() : FRunUserName, u'"');
  text += lineBreak + u"FROM DATE " + QuoteText(DateToSQLText(FStartDate), u'\'') + u" TO DATE " +
          QuoteText(DateToSQLText(FEndDate), u'\'');
  const KString days = UpperCaseText(ReadDayNames());
  const KString interval = IntToKStr(FInterval);
  KString schedule;
  switch (FRunType) {
    case RunOnce:
      schedule = u"ONCE";
      break;
    case RunDaily:
      schedule = u"DAILY ON " + days;
      break;
    case RunWeekly:
      schedule = u"WEEKLY ON " + days;
      break;
    case RunMonthly: {
      // An ordinal or weekday out of range names no day: the DAY form keeps the text readable.
      const KString ordinal = FDayOfMonth != 0 ? ReadDayOfMonthName() : KString();
      schedule = u"MONTHLY" +
                 (!ordinal.empty() ? u" ON " + UpperCaseText(ordinal) : u" ON DAY " + IntToKStr(FDayNumber)) +
                 u" OF " + UpperCaseText(ReadMonthNames());
      break;
    }
    case RunEveryDays:
      schedule = u"EVERY " + interval + u" DAYS";
      break;
    case RunEveryWeeks:
      schedule = u"EVERY " + interval + u" WEEKS ON " + days;
      break;
    case RunHourly:
      schedule = u"HOURLY ON " + days;
      break;
    case RunEveryHours:
      schedule = u"EVERY " + interval + u" HOURS ON " + days;
      break;
    case RunEveryMinutes:
      schedule = u"EVERY " + interval + u" MINUTES ON " + days;
      break;
    case RunAtServerStart:
      schedule = u"AT SERVER START";
      break;
    default:
      break;
  }
  // An unknown run type leaves the schedule empty, and its line is left out.
  if (!schedule.empty()) text += lineBreak + schedule;
  text += lineBreak + u"BETWEEN TIME " + QuoteText(TimeToSQLText(FStartTime, true), u'\'') + u" AND TIME " +
          QuoteText(TimeToSQLText(FEndTime, true), u'\'');
  if (!FRunCategory.empty()) text += lineBreak + u"CATEGORY " + QuoteText(FRunCategory, u'\'');
  const KString& routine = FDefinition->ReadExpression();
  // Text before the first upper-case BEGIN is dropped, as this method writes its own header; a
  // routine without BEGIN is written whole.
  const size_t begin = routine.find(u"BEGIN");
  text += lineBreak +
          TrimSQLText(begin == KString::npos ? KStringView(routine) : KStringView(routine).substr(begin));
  if (!TrimSQLText(ReadDescription()).empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  text += lineBreak + u"VERSION " + CurrToSQLText(FUserVersion, 2);
  if (!TrimSQLText(ReadAttributes()).empty()) text += TextClauseSQL(u"ATTRIBUTES", ReadAttributes());
  return text;
}

KString TKDBJob::GetDropSQL(bool, bool) {
  return u"DROP JOB " + QuoteText(ReadName(), u'"');
}

// Offset, range and index come from the same JobLockSpace result for this slot and lock type, so
// the three methods must go on passing the same arguments.
int32_t TKDBJob::GetLockSpaceOffset(TKDBLockType LockType) const {
  return JobLockSpace(FLockSlot, LockType).Offset;
}

int32_t TKDBJob::GetLockSpaceRange(TKDBLockType LockType) const {
  return JobLockSpace(FLockSlot, LockType).Range;
}

int32_t TKDBJob::GetLockIndex(TKDBLockType LockType) const {
  return JobLockSpace(FLockSlot, LockType).Index;
}

// ---- TKDBJobs --------------------------------------------------------------------------------

KString TKDBJobs::ReadTypeName() const {
  return u"job";
}

std::unique_ptr<TKDBConfigObject> TKDBJobs::CreateObject() {
  return std::make_unique<TKDBJob>(ReadConfig());
}

// Each job addresses its locks through a slot number, so the count of jobs is capped at the number
// of slots.
int32_t TKDBJobs::GetMaximumCount() const {
  return MaximumObjectLockSlots;
}

}  // namespace kdb
