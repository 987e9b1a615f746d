// The byte kinds and the BLOB kinds. Fixed bytes fill Size bytes of the field buffer (shorter
// values padded with zeros), varying bytes a 2-byte length and the bytes; neither ever cuts a
// longer value. BLOB values never sit in the record buffer: they travel through the dataset's
// BLOB streams.
#include <algorithm>
#include <cstring>

#include "platform/dataset/db.h"
#include "platform/rtl/codepage.h"

namespace kdb {

namespace {

// Moves binary values between fields, byte arrays, hexadecimal text and streams. Byte fields keep
// their value in the field buffer and go through GetData and SetData; BLOB and memo fields open a
// stream on the dataset for each read or write. The text accessors of both groups build on
// ReadAsBytes and WriteAsBytes: bytes appear as hexadecimal digits, memos as characters. An empty
// BLOB or memo value is stored as NULL, so the two cannot be told apart afterwards.
KString HexText(const TBytes& bytes) {
  static constexpr char16_t digits[] = u"0123456789ABCDEF";
  KString text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Accepts digits in either case: "4a" gives 4 * 16 + 10 = 74. An odd length or any other character
// raises, and no partial result gets out; empty text gives no bytes.
TBytes HexBytes(KStringView text, const KString& fieldName) {
  auto nibble = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  TBytes bytes;
  bool valid = text.size() % 2 == 0;
  for (size_t i = 0; valid && i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    valid = high >= 0 && low >= 0;
    if (valid) bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  if (!valid)
    throw EConvertError(u"'" + KString(text) + u"' is not valid hexadecimal data for field '" + fieldName +
                        u"'");
  return bytes;
}

// Reads from the stream's current position to its end, not from its start.
TBytes ReadAll(TStream& stream) {
  TBytes bytes;
  int64_t size = stream.ReadSize() - stream.ReadPosition();
  if (size <= 0) return bytes;
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    // Stream calls count in 32 bits, so larger data goes in pieces of at most 1 GiB.
    int32_t chunk = static_cast<int32_t>(std::min<size_t>(bytes.size() - done, 1 << 30));
    int32_t got = stream.Read(bytes.data() + done, chunk);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  // A stream that ends early leaves the array longer than what was read; this cuts it to the bytes
  // that really came.
  bytes.resize(done);
  return bytes;
}

void WriteAll(TStream& stream, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    int32_t chunk = static_cast<int32_t>(std::min<size_t>(size - done, 1 << 30));
    int32_t written = stream.Write(data + done, chunk);
    // A stream that takes nothing would keep this loop running forever.
    if (written <= 0) throw EWriteError(u"Stream write error");
    done += static_cast<size_t>(written);
  }
}

}  // namespace

// --- TBytesField

TBytesField::TBytesField(int32_t size) : TField(ftBytes, size) {}

TBytes TBytesField::ReadAsBytes() const {
  TBytes buffer(static_cast<size_t>(ReadDataSize()));
  if (!GetData(buffer.data())) return TBytes();
  // Fixed bytes come back at full size, with any zeros that padded a shorter value.
  if (ReadDataType() != ftVarBytes) return buffer;
  uint16_t length = 0;
  std::memcpy(&length, buffer.data(), sizeof length);
  // The stored length is limited to Size, so a larger number in the record cannot lead past the
  // buffer. With length 3 the result is bytes 2..4 of the buffer.
  size_t count = std::min<size_t>(length, static_cast<size_t>(ReadSize()));
  return TBytes(buffer.begin() + 2, buffer.begin() + 2 + static_cast<ptrdiff_t>(count));
}

// Three bytes in a fixed field of Size 5 are followed by two zeros; in a varying field they follow
// the length 3. An empty array is a value here, zeros or length 0, while empty text in
// WriteAsString means NULL.
void TBytesField::WriteAsBytes(const TBytes& value) {
  if (value.size() > static_cast<size_t>(ReadSize()))
    DatabaseErrorFmt(u"%s bytes do not fit field '%s'",
                     {IntToStr(static_cast<int64_t>(value.size())), ReadDisplayName()});
  TBytes buffer(static_cast<size_t>(ReadDataSize()), 0);
  size_t offset = 0;
  if (ReadDataType() == ftVarBytes) {
    auto length = static_cast<uint16_t>(value.size());
    std::memcpy(buffer.data(), &length, sizeof length);
    offset = sizeof length;
  }
  if (!value.empty()) std::memcpy(buffer.data() + offset, value.data(), value.size());
  SetData(buffer.data());
}

KString TBytesField::ReadAsString() const {
  return HexText(ReadAsBytes());
}

void TBytesField::WriteAsString(KStringView value) {
  if (value.empty()) {
    Clear();
    return;
  }
  WriteAsBytes(HexBytes(value, ReadDisplayName()));
}

Variant TBytesField::ReadAsVariant() const {
  if (ReadIsNull()) return Variant::Null();
  return Variant(ReadAsBytes());
}

void TBytesField::WriteAsVariant(const Variant& value) {
  WriteVariantOrBytes(value);
}

// Lets the byte and BLOB kinds accept bytes, which the general conversion refuses. The qualified
// call matters: the overrides of WriteAsVariant call this method, and an unqualified call would
// lead back here without end.
void TField::WriteVariantOrBytes(const Variant& value) {
  if (value.Kind() == vkBytes)
    WriteAsBytes(value.ToBytes());
  else
    TField::WriteAsVariant(value);
}

// --- TBlobField

TBlobField::TBlobField() : TField(ftBlob, 0) {}

TBytes TBlobField::ReadAsBytes() const {
  if (!ReadDataSet() || ReadIsNull()) return TBytes();
  // The cast is there because the dataset takes a field it may change; the stream is opened for
  // reading.
  std::unique_ptr<TStream> stream = ReadDataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  return ReadAll(*stream);
}

void TBlobField::WriteAsBytes(const TBytes& value) {
  if (!ReadDataSet()) DatabaseErrorFmt(u"Field '%s' has no dataset", {ReadDisplayName()});
  if (value.empty()) {
    Clear();
    return;
  }
  // The stream lives to the end of this method, so it is closed before the caller goes on.
  std::unique_ptr<TStream> stream = ReadDataSet()->CreateBlobStream(this, bmWrite);
  WriteAll(*stream, value.data(), value.size());
}

KString TBlobField::ReadAsString() const {
  return HexText(ReadAsBytes());
}

// Empty text becomes an empty array, which WriteAsBytes stores as NULL.
void TBlobField::WriteAsString(KStringView value) {
  WriteAsBytes(HexBytes(value, ReadDisplayName()));
}

Variant TBlobField::ReadAsVariant() const {
  if (ReadIsNull()) return Variant::Null();
  return Variant(ReadAsBytes());
}

void TBlobField::WriteAsVariant(const Variant& value) {
  WriteVariantOrBytes(value);
}

// Opens a read stream just to ask its size, without fetching the bytes into an array. NULL and a
// missing dataset give 0.
int64_t TBlobField::ReadBlobSize() const {
  if (!ReadDataSet() || ReadIsNull()) return 0;
  return ReadDataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead)->ReadSize();
}

// Loads what is left after the stream's current position; when nothing is left the field becomes
// NULL.
void TBlobField::LoadFromStream(TStream& stream) {
  WriteAsBytes(ReadAll(stream));
}

// Writes at the stream's current position; a NULL field writes nothing.
void TBlobField::SaveToStream(TStream& stream) const {
  TBytes bytes = ReadAsBytes();
  WriteAll(stream, bytes.data(), bytes.size());
}

// --- TMemoField, TWideMemoField

KString TMemoField::ReadAsString() const {
  TBytes bytes = ReadAsBytes();
  return CodePageToUnicode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                           CP_ACP);
}

// Characters are converted to the ANSI code page, so what it can represent decides what survives a
// round trip.
void TMemoField::WriteAsString(KStringView value) {
  std::string bytes = UnicodeToCodePage(value, CP_ACP);
  WriteAsBytes(TBytes(bytes.begin(), bytes.end()));
}

Variant TMemoField::ReadAsVariant() const {
  if (ReadIsNull()) return Variant::Null();
  return Variant(ReadAsString());
}

KString TWideMemoField::ReadAsString() const {
  TBytes bytes = ReadAsBytes();
  // The value is held as UTF-16 units of two bytes. An odd byte at the end is left out: 7 bytes
  // give 3 units.
  KString text(bytes.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

// Stores the units without a terminator, so three units take 6 bytes and the BLOB's size alone
// gives the length.
void TWideMemoField::WriteAsString(KStringView value) {
  TBytes bytes(value.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), value.data(), bytes.size());
  WriteAsBytes(bytes);
}

// Memos hand out text where the plain BLOB field hands out bytes.
Variant TWideMemoField::ReadAsVariant() const {
  if (ReadIsNull()) return Variant::Null();
  return Variant(ReadAsString());
}

}  // namespace kdb
