// Value printing, sorting and hashing of query results. Hashes go through the engine's own MD5
// digest, so the runner depends on nothing outside Kelvra's foundation library.
#include "tools/slt/sltformat.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/base/kdbcommon_crypto.h"
#include "engine/base/kdbstring.h"

namespace kdb::slt {

namespace {

// The leading number of a text as the format reads text in a numeric column: blanks, a sign,
// digits, a fraction and an exponent; 0 when the text does not start with one.
double LeadingNumber(const std::string& Text) {
  size_t index = 0;
  const auto digits = [&] {
    const size_t start = index;
    while (index < Text.size() && std::isdigit(static_cast<unsigned char>(Text[index]))) ++index;
    return index > start;
  };
  while (index < Text.size() && (Text[index] == ' ' || Text[index] == '\t')) ++index;
  const size_t start = index;
  if (index < Text.size() && (Text[index] == '+' || Text[index] == '-')) ++index;
  bool any = digits();
  if (index < Text.size() && Text[index] == '.') {
    ++index;
    any = digits() || any;
  }
  if (!any) return 0;
  size_t end = index;
  if (index < Text.size() && (Text[index] == 'e' || Text[index] == 'E')) {
    ++index;
    if (index < Text.size() && (Text[index] == '+' || Text[index] == '-')) ++index;
    if (digits()) end = index;
  }
  // Only ASCII digits, sign, point and exponent reach strtod, so neither "inf", "nan", hex
  // forms nor the locale's decimal separator change what a text reads as.
  return std::strtod(Text.substr(start, end - start).c_str(), nullptr);
}

double AsDouble(const TSltValue& Value) {
  switch (Value.Kind) {
    case vkInteger:
    case vkBoolean:
      return static_cast<double>(Value.Integer);
    case vkFloat:
      return Value.Float;
    case vkText:
      return LeadingNumber(Value.Text);
    case vkNull:
      break;
  }
  return 0;
}

std::string Printf(const char* Format, double Value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, Format, Value);
  return buffer;
}

std::string TruncatedInteger(double Value) {
  const double truncated = std::trunc(Value);
  // Beyond 64 bits (or not a number) the value is printed as the float it is, without decimals.
  if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0))
    return Printf("%.0f", truncated);
  return std::to_string(static_cast<int64_t>(truncated));
}

std::string PrintableText(const std::string& Text) {
  if (Text.empty()) return "(empty)";
  std::string result = Text;
  for (char& c : result)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '@';
  return result;
}

}  // namespace

std::string FormatValue(const TSltValue& Value, char Letter) {
  if (Value.Kind == vkNull) return "NULL";
  switch (Letter) {
    case 'I':
      if (Value.Kind == vkInteger || Value.Kind == vkBoolean) return std::to_string(Value.Integer);
      return TruncatedInteger(AsDouble(Value));
    case 'R': {
      const std::string text = Printf("%.3f", AsDouble(Value));
      return text == "-0.000" ? "0.000" : text;
    }
    default:
      if (Value.Kind == vkText) return PrintableText(Value.Text);
      if (Value.Kind == vkFloat) return Printf("%.15g", Value.Float);
      return std::to_string(Value.Integer);
  }
}

void SortValues(std::vector<std::string>& Values, size_t ColumnCount, TSltSortMode SortMode) {
  if (SortMode == smValueSort) {
    std::sort(Values.begin(), Values.end());
    return;
  }
  if (SortMode != smRowSort || ColumnCount == 0 || Values.size() % ColumnCount != 0) return;
  std::vector<std::vector<std::string>> rows;
  for (size_t start = 0; start < Values.size(); start += ColumnCount)
    rows.emplace_back(Values.begin() + static_cast<std::ptrdiff_t>(start),
                      Values.begin() + static_cast<std::ptrdiff_t>(start + ColumnCount));
  std::stable_sort(rows.begin(), rows.end());
  Values.clear();
  for (std::vector<std::string>& row : rows)
    for (std::string& value : row) Values.push_back(std::move(value));
}

std::string HashValues(const std::vector<std::string>& Values) {
  std::string all;
  for (const std::string& value : Values) {
    all += value;
    all += '\n';
  }
  TKDBDigest digest;
  digest.WriteAsAnsiString(all);
  std::string hex = ToUtf8(digest.ReadAsString());
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

std::string HashLine(size_t Count, const std::string& Digest) {
  return std::to_string(Count) + " values hashing to " + Digest;
}

}  // namespace kdb::slt
