// Result values as the test files print them: one value per line by its column's type letter
// (I integer, R three decimals, T text; "NULL" and "(empty)" for null and empty text), the
// sort modes over the printed texts, and the MD5 line that stands for a long result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/slt/sltrecord.h"

namespace kdb::slt {

enum TSltValueKind : int32_t { vkNull, vkInteger, vkFloat, vkBoolean, vkText };

// One result value as an engine adapter hands it over.
struct TSltValue {
  TSltValueKind Kind = vkNull;
  int64_t Integer = 0;  // vkInteger; vkBoolean: 1 or 0
  double Float = 0;     // vkFloat
  std::string Text;     // vkText, UTF-8

  static TSltValue Null() { return {}; }
  static TSltValue OfInteger(int64_t Value) { return {vkInteger, Value, 0, {}}; }
  static TSltValue OfFloat(double Value) { return {vkFloat, 0, Value, {}}; }
  static TSltValue OfBoolean(bool Value) { return {vkBoolean, Value ? 1 : 0, 0, {}}; }
  static TSltValue OfText(std::string Value) { return {vkText, 0, 0, std::move(Value)}; }
};

// The printed form of Value in a column of type Letter (one of IsTypeLetter's letters).
// I: an integer as it is, a float truncated toward zero, a Boolean as 1 or 0, text by its
// leading number (0 without one). R: the same read as a number, with three decimals. T: text
// with control characters as "@", numbers in decimal (floats with 15 significant digits).
std::string FormatValue(const TSltValue& Value, char Letter);

// Sorts printed values in place: rowsort orders rows of ColumnCount values, valuesort every
// value, both by the printed texts' bytes; nosort keeps the engine's order.
void SortValues(std::vector<std::string>& Values, size_t ColumnCount, TSltSortMode SortMode);

// The lower-case MD5 of every value followed by a line feed.
std::string HashValues(const std::vector<std::string>& Values);

// "N values hashing to <md5>".
std::string HashLine(size_t Count, const std::string& Digest);

}  // namespace kdb::slt
