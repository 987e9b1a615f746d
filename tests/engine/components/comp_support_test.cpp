// Engine failures as component errors, the type and direction tables, parameter copying and
// the stream wrapper.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/base/kdbtypefunc.h"
#include "engine/components/kdbcomp_support.h"

using namespace kdb;

namespace {

// What reaches the application when Raise throws inside a component's engine call.
struct TOutcome {
  // Kind records which handler ran. The other fields are filled only for EKDBError and keep their
  // defaults otherwise.
  std::string Kind;  // "EKDBError", "EAbort", "foreign", "none"
  int32_t Code = 0;
  KString Message;
  KString ErrorMsg;
  int32_t Line = 0;
  int32_t Column = 0;
};

// Handlers are tried from top to bottom, so the general runtime_error comes last and cannot claim
// a more specific error. A type that none of them matches leaves the function and fails the test.
TOutcome Outcome(const std::function<void()>& Call) {
  TOutcome result;
  try {
    Call();
    result.Kind = "none";
  } catch (const EKDBError& error) {
    result = {"EKDBError",      error.ErrorCode(), error.Message(),
              error.ErrorMsg(), error.ErrorLine(), error.ErrorColumn()};
  } catch (const EAbort&) {
    result.Kind = "EAbort";
  } catch (const std::runtime_error&) {
    result.Kind = "foreign";
  }
  return result;
}

void Wrapped(const std::function<void()>& Raise) {
  CallEngine(Raise);
}

// The helper takes no argument and works on the exception being handled, so it must be called
// inside the catch block. If it returns normally, the exception ends there, which is how an abort
// disappears on release.
void WrappedRelease(const std::function<void()>& Raise) {
  try {
    Raise();
  } catch (...) {
    RaiseComponentErrorOnRelease();
  }
}

// Built like the release wrapper, but for a start: an abort must not vanish or stay silent here,
// it becomes an EKDBError.
void WrappedStart(const std::function<void()>& Raise) {
  try {
    Raise();
  } catch (...) {
    RaiseComponentStartError();
  }
}

}  // namespace

TEST(ComponentErrors, EngineFailuresReachTheApplicationByTheWrappingRule) {
  auto lockError = [] {
    throw EKDBException(300, u"Cannot lock the table Results for exclusive access", 3, 7);
  };
  auto convertError = [] { throw EConvertError(KString(u"'x' is not a valid integer value")); };
  auto engineAbort = [] { throw EKDBAbortException(KString(u"stopped")); };
  auto platformAbort = [] { Abort(); };
  auto foreign = [] { throw std::runtime_error("not ours"); };
  // The outer wrapper meets an error that the inner one has already converted. Treating it as a
  // platform error would replace code 300 with 9999.
  auto nested = [&] { Wrapped(lockError); };

  TOutcome locked = Outcome([&] { Wrapped(lockError); });
  EXPECT_EQ(locked.Kind, "EKDBError");
  EXPECT_EQ(locked.Code, 300);
  // The message carries a prefix with the error number, while ErrorMsg holds the engine's bare
  // text.
  EXPECT_EQ(locked.Message, u"Kelvra Error #300 Cannot lock the table Results for exclusive access");
  EXPECT_EQ(locked.ErrorMsg, u"Cannot lock the table Results for exclusive access");
  EXPECT_EQ(locked.Line, 3);
  EXPECT_EQ(locked.Column, 7);

  TOutcome converted = Outcome([&] { Wrapped(convertError); });
  EXPECT_EQ(converted.Kind, "EKDBError");
  // A platform error has no engine code, so it gets 9999, and its message goes through without a
  // prefix.
  EXPECT_EQ(converted.Code, 9999);
  EXPECT_EQ(converted.Message, u"'x' is not a valid integer value");
  EXPECT_EQ(converted.ErrorMsg, converted.Message);

  // A component calling through another component keeps the engine's code.
  EXPECT_EQ(Outcome([&] { Wrapped(nested); }).Code, 300);

  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    const char* Normal;
    const char* Release;
    const char* Start;
  };
  // Only aborts depend on the wrapper: they stay aborts in a normal call, are swallowed on release
  // and turn into errors on a start. A foreign exception passes through all three unchanged.
  const TCase cases[] = {
      {"engine abort", engineAbort, "EAbort", "none", "EKDBError"},
      {"platform abort", platformAbort, "EAbort", "none", "EKDBError"},
      {"foreign exception", foreign, "foreign", "foreign", "foreign"},
      {"engine error", lockError, "EKDBError", "EKDBError", "EKDBError"},
      {"platform error", convertError, "EKDBError", "EKDBError", "EKDBError"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Outcome([&] { Wrapped(c.Raise); }).Kind, c.Normal) << c.Name;
    EXPECT_EQ(Outcome([&] { WrappedRelease(c.Raise); }).Kind, c.Release) << c.Name;
    EXPECT_EQ(Outcome([&] { WrappedStart(c.Raise); }).Kind, c.Start) << c.Name;
  }
  EXPECT_EQ(Outcome([&] { WrappedStart(engineAbort); }).Code, 9999);
  EXPECT_THROW(RaiseConversionError(u"bad literal"), EConvertError);
}

TEST(ComponentTypes, EngineTypesMapOntoFieldTypesByCharacterSetAndSubtype) {
  struct TCase {
    int32_t DataType;
    int32_t SubType;
    TFieldType Ansi;
    TFieldType Unicode;
  };
  // The character set matters only for character and CLOB data. A GUID held as characters is
  // ftGuid in the first set but a wide string in the second, while one held as bytes is ftGuid in
  // both. The last two rows are types outside the known range.
  const TCase cases[] = {
      {DataTypeNone, 0, ftUnknown, ftUnknown},
      {DataTypeCharacter, SubTypeVarying, ftString, ftWideString},
      {DataTypeCharacter, SubTypeFixed, ftFixedChar, ftFixedWideChar},
      {DataTypeCharacter, SubTypeGUID, ftGuid, ftWideString},
      {DataTypeBytes, SubTypeVarying, ftVarBytes, ftVarBytes},
      {DataTypeBytes, SubTypeFixed, ftBytes, ftBytes},
      {DataTypeBytes, SubTypeGUID, ftGuid, ftGuid},
      {DataTypeLargeObject, 0, ftBlob, ftBlob},
      {DataTypeLargeObject, SubTypeCLOB, ftMemo, ftWideMemo},
      {DataTypeBoolean, 0, ftBoolean, ftBoolean},
      {DataTypeSmallInt, 0, ftSmallint, ftSmallint},
      {DataTypeInteger, 0, ftInteger, ftInteger},
      {DataTypeBigInt, 0, ftLargeint, ftLargeint},
      {DataTypeFloat, 0, ftFloat, ftFloat},
      {DataTypeDecimal, 0, ftBCD, ftBCD},
      {DataTypeDate, 0, ftDate, ftDate},
      {DataTypeTime, 0, ftTime, ftTime},
      {DataTypeTimeStamp, 0, ftDateTime, ftDateTime},
      {DataTypeYearMonthInterval, 2, ftInteger, ftInteger},
      {DataTypeDayTimeInterval, DayToMSecond, ftLargeint, ftLargeint},
      {15, 0, ftUnknown, ftUnknown},
      {-1, 0, ftUnknown, ftUnknown},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(DataTypeToFieldType(c.DataType, c.SubType, 0), c.Ansi) << c.DataType << "/" << c.SubType;
    EXPECT_EQ(DataTypeToFieldType(c.DataType, c.SubType, 1), c.Unicode) << c.DataType << "/" << c.SubType;
    // Only character sets 0 and 1 are known, so 2 gives ftUnknown even for a type that is
    // otherwise valid.
    EXPECT_EQ(DataTypeToFieldType(c.DataType, c.SubType, 2), ftUnknown);
  }
  // And back: what the engine receives for a platform parameter.
  struct TBack {
    TFieldType FieldType;
    int32_t DataType;
    int32_t SubType;
  };
  // This is not the exact inverse of the table above: ftGuid goes back to character data even
  // though GUID bytes also map to it, and several field types, such as ftWord and ftAutoInc, share
  // one engine type.
  const TBack back[] = {
      {ftString, DataTypeCharacter, 0},
      {ftFixedWideChar, DataTypeCharacter, SubTypeFixed},
      {ftGuid, DataTypeCharacter, SubTypeGUID},
      {ftWord, DataTypeInteger, 0},
      {ftAutoInc, DataTypeInteger, 0},
      {ftCurrency, DataTypeFloat, 0},
      {ftBCD, DataTypeDecimal, 0},
      {ftBytes, DataTypeBytes, SubTypeFixed},
      {ftVarBytes, DataTypeBytes, 0},
      {ftGraphic, DataTypeLargeObject, 0},
      {ftWideMemo, DataTypeLargeObject, SubTypeCLOB},
      {ftLargeint, DataTypeBigInt, 0},
      {ftDateTime, DataTypeTimeStamp, 0},
      {ftVariant, DataTypeNone, 0},
  };
  for (const TBack& c : back) {
    EXPECT_EQ(FieldTypeToDataType(c.FieldType), c.DataType) << ToUtf8(FieldTypeName(c.FieldType));
    EXPECT_EQ(FieldTypeToSubType(c.FieldType), c.SubType);
  }
  // Directions 1 to 4 have the same numbers on both sides. The values -1, 0 and 5 become
  // ptUnknown, which goes back as 0, so -1 and 5 do not survive the round trip.
  for (int32_t engine = -1; engine <= 5; ++engine) {
    TParamType platform = EngineParamTypeToParamType(engine);
    EXPECT_EQ(platform, engine >= 1 && engine <= 4 ? static_cast<TParamType>(engine) : ptUnknown);
    EXPECT_EQ(ParamTypeToEngineParamType(platform), engine >= 1 && engine <= 4 ? engine : 0);
  }
}

namespace {

// The returned value is borrowed from Values. With DataTypeNone the type is not written at all,
// which leaves the value untyped for the copy test below.
TKDBParamValue* AddValue(TKDBParamValues& Values, KStringView Name, int32_t ParamType, int32_t DataType) {
  TKDBParamValue* value = Values.CreateNew();
  value->WriteName(Name);
  value->WriteParamType(ParamType);
  if (DataType != DataTypeNone) value->WriteDataType(DataType);
  return value;
}

}  // namespace

TEST(ComponentParams, ParametersFollowTheEngineValuesAndCopyByDirection) {
  TKDBParamValues values(1);
  TKDBParamValue* total = AddValue(values, u"Total", ParamTypeOutput, DataTypeDecimal);
  total->WriteScale(2);
  AddValue(values, u"Diver", ParamTypeInput, DataTypeCharacter)->WriteSubType(SubTypeFixed);
  // 7 lies outside the known directions, so the parameter starts as ptUnknown until
  // DefaultParamTypesToInput makes it an input.
  AddValue(values, u"Note", 7, DataTypeCharacter);

  TParams params;
  // Parameters pair with values by position, so this one meets Total despite the different name,
  // and two more are created for the rest.
  params.CreateParam(ftInteger, u"Kept", ptInputOutput);
  UpdateParamsFromValues(params, values);
  ASSERT_EQ(params.ReadCount(), 3);
  EXPECT_EQ(params[0]->ReadName(), u"Kept");  // an existing parameter keeps name and direction
  EXPECT_EQ(params[0]->ReadParamType(), ptInputOutput);
  // The type does follow the engine value: ftInteger is replaced by ftBCD, and the scale of 2
  // becomes the size.
  EXPECT_EQ(params[0]->ReadDataType(), ftBCD);
  EXPECT_EQ(params[0]->ReadSize(), 2);
  EXPECT_EQ(params[1]->ReadName(), u"Diver");
  EXPECT_EQ(params[1]->ReadDataType(), ftFixedWideChar);
  EXPECT_EQ(params[1]->ReadSize(), 0);
  EXPECT_EQ(params[1]->ReadParamType(), ptInput);
  EXPECT_EQ(params[2]->ReadParamType(), ptUnknown);
  DefaultParamTypesToInput(params);
  EXPECT_EQ(params[2]->ReadParamType(), ptInput);

  // Into the engine: input and input-output values travel, output ones do not; untyped values
  // take the parameter's type.
  TKDBParamValues into(1);
  AddValue(into, u"", ParamTypeInput, DataTypeNone);
  // Unlike the untyped value before it, this one already has a type. Both names are empty so that
  // the copy has to supply them.
  AddValue(into, u"", ParamTypeInput, DataTypeInteger);
  TParams sending;
  sending.CreateParam(ftCurrency, u"Score", ptInput)->WriteValue(Variant(56.5));
  // The 4 is there to be left behind: the name of an output parameter travels, but its value must
  // still be null in the engine.
  sending.CreateParam(ftInteger, u"Place", ptOutput)->WriteAsInteger(4);
  // There is no third engine value for this parameter, so the copy has to stop after two.
  sending.CreateParam(ftGuid, u"Extra", ptInput);
  CopyParamsToValues(sending, into);
  EXPECT_EQ(into.ReadParams(0)->ReadName(), u"Score");
  EXPECT_EQ(into.ReadParams(0)->ReadDataType(), DataTypeFloat);
  EXPECT_EQ(into.ReadParams(0)->ReadAsVariant(), Variant(56.5));
  EXPECT_EQ(into.ReadParams(1)->ReadName(), u"Place");
  EXPECT_TRUE(into.ReadParams(1)->ReadNull());

  // Back to the application: more values than parameters stops at the last parameter; input
  // parameters are never overwritten.
  TParams receiving;
  // The engine value at this position is 56.5, so finding 1.0 afterwards shows that the input was
  // skipped.
  receiving.CreateParam(ftFloat, u"Score", ptInput)->WriteValue(Variant(1.0));
  // A result parameter receives its value in the same way as an output one.
  receiving.CreateParam(ftInteger, u"Place", ptResult);
  into.ReadParams(1)->WriteAsInteger(9);
  AddValue(into, u"Spare", ParamTypeOutput, DataTypeInteger)->WriteAsInteger(5);
  CopyValuesToParams(receiving, into);
  EXPECT_EQ(receiving[0]->ReadValue(), Variant(1.0));
  EXPECT_EQ(receiving[1]->ReadAsInteger(), 9);
  EXPECT_EQ(receiving.ReadCount(), 2);
}

TEST(ComponentStreams, TheWrapperWorksOnTheApplicationsStreamAndLeavesItUsable) {
  TMemoryStream platform;
  {
    // The wrapper borrows the stream. The inner scope ends the wrapper first, so the checks after
    // it show that the stream survives and still works.
    TKDBStreamWrapper wrapper(platform);
    TKDBBytes bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(wrapper.Write(bytes, 0, 10), 10);
    EXPECT_EQ(wrapper.Seek(0, orBeginning), 0);
    TKDBBytes back(12, 0xFF);
    // Ten bytes starting at offset 2 exactly fill the buffer of 12. The same count from offset 5
    // would need 15, so the next read must raise.
    EXPECT_EQ(wrapper.Read(back, 2, 10), 10);
    EXPECT_EQ(TKDBBytes(back.begin() + 2, back.end()), bytes);
    EXPECT_THROW(wrapper.Read(back, 5, 10), ERangeError);
    // Seek returns the new position: the size of 10 minus 4 gives 6.
    EXPECT_EQ(wrapper.Seek(-4, orEnd), 6);
    EXPECT_EQ(wrapper.Seek(3, static_cast<TKDBStreamOrigin>(7)), 0);
    EXPECT_EQ(wrapper.ReadPosition(), 6);  // a bad origin did not move
    // Four bytes written at position 6 end at 10, so the size does not grow.
    wrapper.WriteInteger(0x01020304);      // the engine stream's own operations work over it
    EXPECT_EQ(wrapper.ReadSize(), 10);
    // Cuts the integer in half: only its first two bytes, at positions 6 and 7, remain.
    wrapper.WriteSize(8);
  }
  EXPECT_EQ(platform.ReadSize(), 8);
  // The integer is stored with its lowest byte first, so position 6 holds 0x04.
  EXPECT_EQ(platform.Memory()[6], 0x04);
  platform.WritePosition(0);
  EXPECT_EQ(platform.Write("ok", 2), 2);
}
