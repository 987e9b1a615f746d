// The text files a cursor imports and exports: their options (format, encoding, delimiters,
// value formats, headers, row limit) and the value texts both directions share. Files are
// moved through a store in blocks, never whole, so memory stays bounded for any table.
#pragma once

#include <cstdint>

#include "engine/base/kdbstring_format.h"
#include "engine/base/kdbtype.h"

namespace kdb {

class TKDBRowColumn;
class TKDBValue;

// File formats and encodings as the cursor numbers them.
constexpr int32_t TextFileDelimited = 0;
constexpr int32_t TextFileXML = 1;
constexpr int32_t TextEncodingAuto = -1;
constexpr int32_t TextEncodingAnsi = 0;
constexpr int32_t TextEncodingUnicode = 1;
// Export writes its text whenever this many bytes are waiting; import reads blocks this size.
constexpr int32_t TextFileBlockSize = 65536;

struct TKDBTextFileOptions {
  int32_t Format = TextFileDelimited;
  int32_t Encoding = TextEncodingAuto;
  char16_t DelimiterChar = u',';
  char16_t QuoteChar = u'"';  // 0: values are not quoted
  KString DateFormatStr = u"yyyy-mm-dd";
  KString TimeFormatStr = u"hh:mm:ss.zzz";
  KString AMStr = u"AM";
  KString PMStr = u"PM";
  char16_t DecimalChar = u'.';
  KString TrueStr = u"TRUE";
  KString FalseStr = u"FALSE";
  bool Headers = false;  // export: write them; import: read the column map from them
  int32_t MaxRows = -1;  // negative: no limit; tested before each row, so 0 moves none
};

// The parsed date and time formats of one run (error 1400 on a bad format).
struct TKDBTextFileFormats {
  explicit TKDBTextFileFormats(const TKDBTextFileOptions& Options);
  const TKDBTextFileOptions& Options;
  TKDBDateFormat Date;
  TKDBTimeFormat Time;
};

// The export text of Value (not null) for a column of Column's type, before XML escaping and
// quoting, into Text (replacing what it held: one buffer serves every value of an export).
void ValueToText(TKDBValue& Value, const TKDBTextFileFormats& Formats, KString& Text);
KString ValueToText(TKDBValue& Value, const TKDBTextFileFormats& Formats);
// Whether values of Column are quoted (character and CLOB columns).
bool QuotedColumn(const TKDBRowColumn& Column);
// Text into Value by its type; False with the reason in Reason when it does not convert. A
// conversion error of the value itself passes on.
bool TextToValue(KStringView Text, TKDBValue& Value, const TKDBTextFileFormats& Formats, KString& Reason);

}  // namespace kdb
