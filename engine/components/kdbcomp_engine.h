// The engine component and the one engine instance of the process behind it: every engine
// component forwards to the instance, which owns the engine manager, the engine-wide settings
// copied into it at start, the registry of session components and their automatic numbers. The
// default engine component and the default session are made on first use. Also the SQL literal
// conversions and the date and interval arithmetic of the engine, as class methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdbenginemgr_settings.h"
#include "engine/components/kdbcomp_support.h"
#include "platform/dataset/classes.h"

namespace kdb {

class TKDBSession;
class TKDBEngine;

enum TKDBEngineType : int32_t { etClient, etServer };
enum TKDBCharacterSet : int32_t { csAnsi, csUnicode };
using TKDBLogCategories = TSet<TKDBLogCategory, 8>;
using TNotifyEvent = std::function<void(TComponent* Sender)>;

inline constexpr KStringView KDBEngineVersionText = u"2.38 Build 2";

// The engine settings as the components keep them: stored until the next start, refused while
// the engine (or session) they belong to is open. CheckInactive decides; setters compare first.
class TKDBComponentSettings {
 public:
  // CheckInactive raises when a change is not allowed now.
  explicit TKDBComponentSettings(std::function<void()> CheckInactive);

  TKDBEngineManagerSettings& Read() { return FSettings; }
  const TKDBEngineManagerSettings& Read() const { return FSettings; }

  // Generic setters: nothing when equal, else the check, then the value.
  void SetText(const KString& (TKDBEngineManagerSettings::*Reader)() const,
               void (TKDBEngineManagerSettings::*Writer)(KStringView), KStringView Value);
  // Compared case-sensitively with trailing blanks ignored.
  void SetSecret(const KString& (TKDBEngineManagerSettings::*Reader)() const,
                 void (TKDBEngineManagerSettings::*Writer)(KStringView), KStringView Value);
  // An empty value is ignored; "." is put in front when missing.
  void SetExtension(const KString& (TKDBEngineManagerSettings::*Reader)() const,
                    void (TKDBEngineManagerSettings::*Writer)(KStringView), KStringView Value);
  void SetFlag(bool (TKDBEngineManagerSettings::*Reader)() const,
               void (TKDBEngineManagerSettings::*Writer)(bool), bool Value);
  void SetNumber(int32_t (TKDBEngineManagerSettings::*Reader)() const,
                 void (TKDBEngineManagerSettings::*Writer)(int32_t), int32_t Value);
  TKDBLogCategories ReadLogCategories() const;
  void WriteLogCategories(TKDBLogCategories Value);
  // Values below the minimum are stored as the minimum.
  void WriteMaxLogFileSize(int32_t Value);
  // Both passwords at once, as the engine keeps them.
  void WriteEncryptionPassword(KStringView Value);

 private:
  std::function<void()> FCheckInactive;
  TKDBEngineManagerSettings FSettings;
};

// The one engine instance of the process. Made by the first engine component, freed by the
// last one; its destructor stops the engine and frees every session component still
// registered.
// Thread-safe: the session registry and numbers under FSessionSection; starting and stopping
// under FStartSection, so that threads starting their sessions at once start the engine once.
class TKDBEngineInstance {
 public:
  TKDBEngineInstance();
  ~TKDBEngineInstance();
  TKDBEngineInstance(const TKDBEngineInstance&) = delete;
  TKDBEngineInstance& operator=(const TKDBEngineInstance&) = delete;

  TKDBEngineManager& ReadHandle() { return *FHandle; }
  TKDBComponentSettings& ReadSettings() { return FSettings; }
  TStringList& ReadBufferedFileIOSettings() { return FBufferedFileIOSettings; }
  bool FStoreActive = true;
  TKDBEngineType ReadEngineType() const { return FEngineType; }
  void WriteEngineType(TKDBEngineType Value);
  bool FUseLocalSessionEngineSettings = false;

  bool ReadActive() const { return FHandle->ReadOpened(); }
  // Start: BeforeStart, settings into the engine manager, open, AfterStart; a failure fires
  // BeforeStop and AfterStop and is raised as EKDBError. Stop: BeforeStop, every session
  // disconnected, close, AfterStop. Nothing when already in the state asked for.
  void SetActive(bool Value);
  // "Cannot perform this operation when the engine has been started" while started.
  void CheckInactive();

  // ---- Session registry ---------------------------------------------------------------------
  void AddSession(TKDBSession* ASession);
  void RemoveSession(TKDBSession* ASession);
  // From the last registered to the first, Connected := False.
  void CloseAllSessions();
  int32_t ReadSessionCount();
  // Borrowed; EListError beyond the list.
  TKDBSession* GetSession(int32_t Index);
  // Empty: the default session; else the first whose name matches without regard to case
  // (trailing blanks ignored); null when none.
  TKDBSession* FindSession(const KString& SessionName);
  // As FindSession; none raises "Session name '%s' is not valid".
  TKDBSession* GetSessionByName(const KString& SessionName);
  void GetSessionNames(TStrings& List);
  // The session found or a new one without owner of that name, connected.
  TKDBSession* OpenSession(const KString& SessionName);
  // Stores Value in Field (ASession's name) under the registry lock, so other threads read
  // names whole; a non-empty name another session bears raises "Session name '%s' already
  // exists".
  void StoreSessionName(TKDBSession* ASession, const KString& Value, KString& Field);
  int32_t AcquireSessionNumber();
  void ReleaseSessionNumber(int32_t Index);

  // One handler per event for the process, fired with the component that assigned it.
  struct THandler {
    TComponent* Sender = nullptr;  // borrowed: the engine component that assigned the handler
    TNotifyEvent Event;
  };
  THandler FBeforeStart, FBeforeStop, FAfterStart, FAfterStop;

 private:
  void Start();
  void Stop();
  void Fire(const THandler& Handler);
  void CopySettings();

  std::unique_ptr<TKDBEngineManager> FHandle;
  TKDBEngineType FEngineType = etClient;
  TKDBComponentSettings FSettings;
  TStringList FBufferedFileIOSettings;
  std::recursive_mutex FStartSection;
  std::recursive_mutex FSessionSection;
  std::vector<TKDBSession*> FSessions;  // guarded by FSessionSection; borrowed
  std::vector<bool> FSessionNumbers;    // guarded by FSessionSection
};

// An engine component: a window on the shared instance.
class TKDBEngine : public TComponent {
 public:
  explicit TKDBEngine(TComponent* AOwner);
  ~TKDBEngine() override;

  // The shared instance; exists while any engine component does.
  static TKDBEngineInstance& Instance();
  // Null when no engine component exists (or the last one is being freed).
  static TKDBEngineInstance* FindInstance();

  bool ReadActive() const { return Instance().ReadActive(); }
  void WriteActive(bool Value);
  void Open() { WriteActive(true); }
  void Close() { WriteActive(false); }
  KString ReadEngineVersion() const { return KString(KDBEngineVersionText); }
  TKDBEngineType ReadEngineType() const { return Instance().ReadEngineType(); }
  void WriteEngineType(TKDBEngineType Value) { Instance().WriteEngineType(Value); }
  bool ReadStoreActive() const { return Instance().FStoreActive; }
  void WriteStoreActive(bool Value) { Instance().FStoreActive = Value; }
  bool ReadUseLocalSessionEngineSettings() const { return Instance().FUseLocalSessionEngineSettings; }
  void WriteUseLocalSessionEngineSettings(bool Value);
  TKDBEngineManager& ReadHandle() const { return Instance().ReadHandle(); }
  // All settings, as the engine will take them at its next start.
  const TKDBEngineManagerSettings& ReadSettings() const { return Instance().ReadSettings().Read(); }
  TKDBComponentSettings& Settings() const { return Instance().ReadSettings(); }

  const KString& ReadConfigPath() const { return ReadSettings().ReadConfigPath(); }
  void WriteConfigPath(KStringView Value);
  const KString& ReadTempTablesPath() const { return ReadSettings().ReadTempTablesPath(); }
  void WriteTempTablesPath(KStringView Value);
  const KString& ReadConfigExtension() const { return ReadSettings().ReadConfigExtension(); }
  void WriteConfigExtension(KStringView Value);
  int32_t ReadMaxLogFileSize() const { return ReadSettings().ReadMaximumLogFileSize(); }
  void WriteMaxLogFileSize(int32_t Value) { Settings().WriteMaxLogFileSize(Value); }
  TKDBCharacterSet ReadCharacterSet() const {
    return static_cast<TKDBCharacterSet>(ReadSettings().ReadCharacterSet());
  }
  void WriteCharacterSet(TKDBCharacterSet Value);
  bool ReadConfigMemory() const { return ReadSettings().ReadConfigMemory(); }
  void WriteConfigMemory(bool Value);
  TStrings& ReadBufferedFileIOSettings() const { return Instance().ReadBufferedFileIOSettings(); }
  void WriteBufferedFileIOSettings(const TStrings& Value);

  void WriteBeforeStart(TNotifyEvent Value) { Instance().FBeforeStart = {this, std::move(Value)}; }
  void WriteBeforeStop(TNotifyEvent Value) { Instance().FBeforeStop = {this, std::move(Value)}; }
  void WriteAfterStart(TNotifyEvent Value) { Instance().FAfterStart = {this, std::move(Value)}; }
  void WriteAfterStop(TNotifyEvent Value) { Instance().FAfterStop = {this, std::move(Value)}; }

  int32_t ReadSessionCount() const { return Instance().ReadSessionCount(); }
  TKDBSession* GetSession(int32_t Index) const { return Instance().GetSession(Index); }
  TKDBSession* GetSessionByName(const KString& SessionName) const {
    return Instance().GetSessionByName(SessionName);
  }
  TKDBSession* FindSession(const KString& SessionName) const { return Instance().FindSession(SessionName); }
  void GetSessionNames(TStrings& List) const { Instance().GetSessionNames(List); }
  TKDBSession* OpenSession(const KString& SessionName) const { return Instance().OpenSession(SessionName); }
  void AddSession(TKDBSession* ASession) const { Instance().AddSession(ASession); }
  void RemoveSession(TKDBSession* ASession) const { Instance().RemoveSession(ASession); }
  int32_t AcquireSessionNumber() const { return Instance().AcquireSessionNumber(); }
  void ReleaseSessionNumber(int32_t Index) const { Instance().ReleaseSessionNumber(Index); }
  // The operating system's temporary folder.
  static KString GetTempTablesPath();

  // ---- SQL literals (EConvertError with the conversion's message on bad text) ----------------
  static KString QuotedSQLStr(KStringView Value);
  static KString DateToSQLStr(TDateTime Value);
  static KString TimeToSQLStr(TDateTime Value, bool MilitaryTime);
  static KString DateTimeToSQLStr(TDateTime Value, bool MilitaryTime);
  static TDateTime SQLStrToDate(KStringView Value);
  static TDateTime SQLStrToTime(KStringView Value);
  static TDateTime SQLStrToDateTime(KStringView Value);
  static KString YearMonthIntervalToSQLStr(int32_t Value, TKDBYearMonthIntervalType IntervalType);
  static int32_t SQLStrToYearMonthInterval(KStringView Value, TKDBYearMonthIntervalType IntervalType);
  static KString DayTimeIntervalToSQLStr(int64_t Value, TKDBDayTimeIntervalType IntervalType);
  static int64_t SQLStrToDayTimeInterval(KStringView Value, TKDBDayTimeIntervalType IntervalType);
  static KString BooleanToSQLStr(bool Value);
  static bool SQLStrToBoolean(KStringView Value);
  static KString FloatToSQLStr(double Value);
  static double SQLStrToFloat(KStringView Value);
  static KString CurrToSQLStr(Currency Value, int32_t Scale);
  static Currency SQLStrToCurr(KStringView Value);
  static KString BinaryToSQLStr(const TBytes& Value);
  static TBytes SQLStrToBinary(KStringView Value);

  // ---- Date and interval arithmetic ----------------------------------------------------------
  static int32_t YearMonthSubType(TKDBYearMonthIntervalType Value);
  static int32_t DayTimeSubType(TKDBDayTimeIntervalType Value);
  static TDateTime AddYearMonthToDate(TDateTime Value, int32_t Interval,
                                      TKDBYearMonthIntervalType IntervalType);
  static TDateTime AddYearMonthToDateTime(TDateTime Value, int32_t Interval,
                                          TKDBYearMonthIntervalType IntervalType);
  static TDateTime SubtractYearMonthFromDate(TDateTime Value, int32_t Interval,
                                             TKDBYearMonthIntervalType IntervalType);
  static TDateTime SubtractYearMonthFromDateTime(TDateTime Value, int32_t Interval,
                                                 TKDBYearMonthIntervalType IntervalType);
  static TDateTime AddDayTimeToTime(TDateTime Value, int64_t Interval, TKDBDayTimeIntervalType IntervalType);
  static TDateTime AddDayTimeToDateTime(TDateTime Value, int64_t Interval,
                                        TKDBDayTimeIntervalType IntervalType);
  static TDateTime SubtractDayTimeFromTime(TDateTime Value, int64_t Interval,
                                           TKDBDayTimeIntervalType IntervalType);
  static TDateTime SubtractDayTimeFromDateTime(TDateTime Value, int64_t Interval,
                                               TKDBDayTimeIntervalType IntervalType);
  static int32_t SubtractDateFromDateAsYearMonth(TDateTime FirstValue, TDateTime SecondValue,
                                                 TKDBYearMonthIntervalType IntervalType);
  static int64_t SubtractDateFromDateAsDayTime(TDateTime FirstValue, TDateTime SecondValue,
                                               TKDBDayTimeIntervalType IntervalType);
  static int64_t SubtractTimeFromTimeAsDayTime(TDateTime FirstValue, TDateTime SecondValue,
                                               TKDBDayTimeIntervalType IntervalType);
  static int64_t SubtractDateTimeFromDateTimeAsDayTime(TDateTime FirstValue, TDateTime SecondValue,
                                                       TKDBDayTimeIntervalType IntervalType);

 protected:
  void Loaded() override;

 private:
  bool FStreamedActive = false;
};

// The default engine component and the default session ("Default"), made on first use from
// any thread; freed when the process ends (the engine first, which frees the instance and the
// sessions once no other engine component is left).
TKDBEngine* GetDefaultEngine();
TKDBSession* GetDefaultSession();
// A default session being freed is forgotten, so that the next call makes a new one.
void KDBForgetDefaultSession(TKDBSession* Session);
// Session and database names match without regard to case, trailing blanks ignored.
bool KDBSameComponentName(KStringView A, KStringView B);

}  // namespace kdb
