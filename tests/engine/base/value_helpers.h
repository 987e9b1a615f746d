// Builders of typed values and readers of their errors for the value and parameter tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbvalue.h"

namespace kdb::testing_values {

constexpr int32_t kAnsi = 0;
constexpr int32_t kUnicode = 1;

// A contained value of the given type, null, with its attributes applied in definition order.
inline std::unique_ptr<TKDBContainedValue> MakeValue(int32_t DataType, int32_t SubType = 0,
                                                     int32_t Length = 0, int32_t Scale = 0,
                                                     int32_t CharacterSet = kUnicode) {
  auto value = std::make_unique<TKDBContainedValue>(CharacterSet);
  value->WriteDataType(DataType);
  value->WriteSubType(SubType);
  if (Length != 0) value->WriteLength(Length);
  value->WriteScale(Scale);
  return value;
}

inline std::unique_ptr<TKDBContainedValue> Text(const char* Utf8, int32_t CharacterSet = kUnicode) {
  auto value = MakeValue(DataTypeCharacter, SubTypeVarying, 0, 0, CharacterSet);
  value->WriteAsString(FromUtf8(Utf8));
  return value;
}

inline std::unique_ptr<TKDBContainedValue> Integer(int32_t Number) {
  auto value = MakeValue(DataTypeInteger);
  value->WriteAsInteger(Number);
  return value;
}

// The engine error an action raises, as "<code>: <message>" in UTF-8; "no error" when none.
inline std::string EngineError(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EKDBException& error) {
    return std::to_string(error.ErrorCode()) + ": " + ToUtf8(error.ErrorMsg());
  }
  return "no error";
}

inline std::string Utf8(const KString& Text) {
  return ToUtf8(Text);
}

}  // namespace kdb::testing_values
