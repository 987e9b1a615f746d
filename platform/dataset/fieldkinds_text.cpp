// The text kinds beyond Unicode strings: ANSI text in a code page and GUIDs. Their field
// buffers hold the code page's bytes and a NUL, which is what the engine's ANSI values write.
#include <algorithm>
#include <vector>

#include "platform/dataset/db.h"
#include "platform/rtl/codepage.h"

namespace kdb {

// --- TTextField

int32_t TTextField::ReadAsInteger() const {
  if (ReadIsNull()) return 0;
  return StrToInt(ReadAsString());
}

int64_t TTextField::ReadAsLargeInt() const {
  if (ReadIsNull()) return 0;
  return StrToInt64(ReadAsString());
}

double TTextField::ReadAsFloat() const {
  if (ReadIsNull()) return 0;
  return StrToFloat(ReadAsString());
}

Variant TTextField::ReadAsVariant() const {
  if (ReadIsNull()) return Variant::Null();
  return Variant(ReadAsString());
}

// --- TStringField

TStringField::TStringField(int32_t size) : TTextField(ftString, size) {}

void TStringField::WriteFixedChar(bool value) {
  SetDataType(value ? ftFixedChar : ftString);
}

KString TStringField::ReadAsString() const {
  std::vector<char> buffer(static_cast<size_t>(ReadSize()) + 1, '\0');
  if (!GetData(buffer.data())) return KString();
  buffer.back() = '\0';  // never trust the terminator of a source
  return CodePageToUnicode(std::string_view(buffer.data()), FCodePage);
}

void TStringField::StoreBytes(const std::string& bytes) {
  std::vector<char> buffer(static_cast<size_t>(ReadSize()) + 1, '\0');
  // A NUL inside the text would end it early when read back: the text ends there already.
  size_t length = std::min({bytes.size(), static_cast<size_t>(ReadSize()), bytes.find('\0')});
  std::copy_n(bytes.data(), length, buffer.data());
  SetData(buffer.data());
}

void TStringField::WriteAsString(KStringView value) {
  if (value.empty()) {
    Clear();
    return;
  }
  StoreBytes(UnicodeToCodePage(value, FCodePage));
}

// --- TGuidField

TGuidField::TGuidField() : TStringField(ftGuid, GuidSize) {}

void TGuidField::WriteAsString(KStringView value) {
  if (value.empty()) {
    Clear();
    return;
  }
  bool valid = value.size() == static_cast<size_t>(GuidSize) && value.front() == u'{' && value.back() == u'}';
  for (size_t i = 1; valid && i + 1 < value.size(); ++i) {
    char16_t c = value[i];
    if (i == 9 || i == 14 || i == 19 || i == 24)
      valid = c == u'-';
    else
      valid = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
  }
  if (!valid) throw EConvertError(FormatMessage(SInvalidGuid, {value}));
  std::string bytes(value.begin(), value.end());  // all ASCII after the check
  StoreBytes(bytes);
}

}  // namespace kdb
