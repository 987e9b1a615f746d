// The cursor's import worker: rows from a delimited-text or XML file of a store, inserted
// through the cursor's own Insert inside one batch frame, so triggers, constraints and filters
// apply. The file is read in blocks and the batch is flushed every BatchSize rows, so memory
// stays bounded. Every fault of the file is error 904 at the line and column where the
// offending text begins; a failed import aborts the batch.
#include <algorithm>
#include <cstring>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstoremgr.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_textfile.h"

namespace kdb {

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';
// Returned by Peek at the end of the file; the file's own zero characters are blanks.
constexpr int32_t EndOfFile = -1;
constexpr KStringView TruncatedText = u"The import file is truncated or incomplete";

// The file's characters one at a time, decoded block by block, with the line and column of
// the next character (both from 1; CR, LF and CR LF each end one line).
class TImportReader {
 public:
  // Store is borrowed for the run; Fail raises 904 at the given column and line.
  TImportReader(TKDBStoreManager& Store, int64_t FileSize, int32_t Encoding,
                std::function<void(KStringView Msg, int32_t Column, int32_t Line)> Fail)
      : FStore(Store), FLeft(FileSize), FFileSize(FileSize), FFail(std::move(Fail)), FBlock(0) {
    FUnicode = Encoding == TextEncodingUnicode;
    if (Encoding == TextEncodingAnsi || FileSize == 0) return;
    ReadBlock();
    // A byte-order mark decides; without one, a zero byte among the first two says UTF-16.
    const bool marked = FBytes.size() >= 2 && FBytes[0] == 0xFF && FBytes[1] == 0xFE;
    if (Encoding == TextEncodingAuto)
      FUnicode = marked || (!FBytes.empty() && FBytes[0] == 0) || (FBytes.size() >= 2 && FBytes[1] == 0);
    FByteStart = FUnicode && marked ? 2 : 0;
    Decode();
  }

  int32_t ReadLine() const { return FLine; }
  int32_t ReadColumn() const { return FColumn; }
  int64_t ReadBytesConsumed() const { return FFileSize - FLeft; }

  int32_t Peek() {
    if (FPosition >= FText.size() && !Refill()) return EndOfFile;
    return FText[FPosition];
  }
  char16_t Take() {
    char16_t character = FText[FPosition++];
    if (character == LF || (character == CR && Peek() != LF)) {
      ++FLine;
      FColumn = 1;
    } else {
      ++FColumn;
    }
    return character;
  }
  [[noreturn]] void Fail(KStringView Msg, int32_t Column, int32_t Line) {
    FFail(Msg, Column, Line);
    throw EKDBException(904, KString(Msg));  // not reached: FFail raises
  }

 private:
  // The next block of raw bytes; a short read means the file shrank under us.
  void ReadBlock() {
    const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(FLeft, TextFileBlockSize));
    FBlock.Truncate();
    int32_t got = FStore.ReadFile(FBlock, wanted);
    if (got != wanted) Fail(TruncatedText, FColumn, FLine);
    FLeft -= got;
    const size_t kept = FBytes.size();
    FBytes.resize(kept + static_cast<size_t>(got));
    std::memcpy(FBytes.data() + kept, FBlock.ReadMemory(), static_cast<size_t>(got));
  }
  // The bytes read so far as text; an odd byte of UTF-16 waits for the next block.
  void Decode() {
    FText.clear();
    FPosition = 0;
    const size_t available = FBytes.size() - FByteStart;
    if (FUnicode) {
      const size_t units = available / 2;
      FText.resize(units);
      std::memcpy(FText.data(), FBytes.data() + FByteStart, units * 2);
      FBytes.erase(FBytes.begin(), FBytes.begin() + static_cast<std::ptrdiff_t>(FByteStart + units * 2));
    } else {
      std::string_view bytes(reinterpret_cast<const char*>(FBytes.data()) + FByteStart, available);
      // ASCII bytes are the same characters in every ANSI code page.
      if (std::all_of(bytes.begin(), bytes.end(),
                      [](char Byte) { return static_cast<unsigned char>(Byte) < 0x80; }))
        FText.assign(bytes.begin(), bytes.end());
      else
        FText = Environment->MapStringToUnicode(bytes, 0);
      FBytes.clear();
    }
    FByteStart = 0;
  }
  bool Refill() {
    while (FPosition >= FText.size()) {
      if (FLeft == 0) {
        if (!FBytes.empty()) Fail(TruncatedText, FColumn, FLine);  // half a UTF-16 character
        return false;
      }
      ReadBlock();
      Decode();
    }
    return true;
  }

  TKDBStoreManager& FStore;
  int64_t FLeft;
  int64_t FFileSize;
  std::function<void(KStringView, int32_t, int32_t)> FFail;
  TKDBMemoryStream FBlock;
  std::vector<uint8_t> FBytes;
  size_t FByteStart = 0;
  bool FUnicode = false;
  KString FText;
  size_t FPosition = 0;
  int32_t FLine = 1;
  int32_t FColumn = 1;
};

// One value of the file with where it began.
struct TToken {
  KString Text;
  bool Quoted = false;
  int32_t Line = 1;
  int32_t Column = 1;
};

bool IsBlank(int32_t Character) {
  return Character >= 0 && Character <= 32;
}

KString MessageOf(const std::exception& E) {
  if (const auto* engine = dynamic_cast<const EKDBException*>(&E)) return engine->ErrorMsg();
  if (const auto* other = dynamic_cast<const Exception*>(&E)) return other->Message();
  return FromUtf8(E.what());
}

// A header name without the blanks around it.
KString TrimName(KStringView Name) {
  size_t first = 0, last = Name.size();
  while (first < last && IsBlank(Name[first])) ++first;
  while (last > first && IsBlank(Name[last - 1])) --last;
  return KString(Name.substr(first, last - first));
}

}  // namespace

bool TKDBLocalCursor::ImportRows(TKDBStoreManager& Store, const KString& FileName, int64_t FileSize,
                                 const TKDBStringsArray& ColumnsToImport,
                                 const TKDBTextFileOptions& Options) {
  const bool xml = Options.Format == TextFileXML;
  std::vector<TKDBCursorTableColumn*> map;
  if (!Options.Headers) map = MapTextFileColumns(ColumnsToImport);
  TKDBTextFileFormats formats(Options);
  std::unique_ptr<TKDBCursorRow> row = CreateRow(true);
  TKDBTableManagerServices& services = FTableManager->ReadSessionServices();
  services.StartProgress();
  struct TEndProgress {
    TKDBTableManagerServices& Services;
    ~TEndProgress() { Services.EndProgress(); }
  } endProgress{services};
  if (FileSize <= 0) return true;

  const char16_t quote = Options.QuoteChar;
  const char16_t delimiter = Options.DelimiterChar;
  const int32_t batchSize = FTableManager->ReadBatchSize();
  bool Continue = true;
  bool limitReached = Options.MaxRows == 0;
  int32_t count = 0;

  BeginUpdate();
  try {
    TImportReader reader(Store, FileSize, Options.Encoding,
                         [&](KStringView Msg, int32_t Column, int32_t Line) {
                           ImportError(FileName, KString(Msg), Column, Line);
                         });
    auto fail = [&](KStringView Msg, const TToken& At) { reader.Fail(Msg, At.Column, At.Line); };

    // Blanks before a value; delimited text stops at line ends, which end its rows.
    auto skipBlanks = [&] {
      for (int32_t next = reader.Peek(); IsBlank(next); next = reader.Peek()) {
        if (xml ? false : (next == delimiter || next == CR || next == LF)) break;
        reader.Take();
      }
    };
    // One value: quoted (a doubled quote stands for one, line ends included) or up to the end
    // of the field (delimited) or the next tag (XML: "/" and ">" are text there).
    auto readValue = [&](TToken& Token) {
      skipBlanks();
      Token.Text.clear();
      Token.Line = reader.ReadLine();
      Token.Column = reader.ReadColumn();
      Token.Quoted = quote != 0 && reader.Peek() == quote;
      if (Token.Quoted) {
        reader.Take();
        for (;;) {
          int32_t next = reader.Peek();
          if (next == EndOfFile) fail(TruncatedText, Token);
          reader.Take();
          if (next == quote) {
            if (reader.Peek() != quote) break;
            reader.Take();
          }
          Token.Text += static_cast<char16_t>(next);
        }
        return;
      }
      for (int32_t next = reader.Peek(); next != EndOfFile; next = reader.Peek()) {
        if (xml ? next == u'<' : (next == delimiter || next == CR || next == LF)) break;
        Token.Text += reader.Take();
      }
    };
    auto insertRow = [&](int32_t Line) {
      if (Options.MaxRows >= 0 && count >= Options.MaxRows) {
        limitReached = true;
        return;
      }
      try {
        Insert(*row);
      } catch (const std::exception& E) {
        ImportError(FileName, MessageOf(E), 0, Line);
      }
      ++count;
      if (batchSize > 0 && count % batchSize == 0) FlushUpdate();
      if (Options.MaxRows >= 0 && count >= Options.MaxRows) limitReached = true;
    };
    auto assign = [&](const TKDBCursorTableColumn* Column, const TToken& Token) {
      if (Column == nullptr || (Token.Text.empty() && !Token.Quoted)) return;
      TKDBValue& value = *row->ReadValues().GetValue(Column->ReadPosition());
      KString reason;
      bool converted = false;
      try {
        converted = TextToValue(Token.Text, value, formats, reason);
      } catch (const std::exception& E) {
        reason = MessageOf(E);
      }
      if (!converted) fail(reason, Token);
    };
    auto progress = [&] {
      Continue = services.CheckProgressInterval(
          static_cast<int32_t>(reader.ReadBytesConsumed() * 100 / std::max<int64_t>(FileSize, 1)));
    };
    InitializeRow(*row);

    TToken token;
    if (!xml) {
      size_t field = 0;
      bool fieldSeen = false;
      int32_t rowLine = 1;
      auto endLine = [&] {
        const bool header = Options.Headers && rowLine == 1;
        if (fieldSeen && !header) {
          insertRow(rowLine);
          InitializeRow(*row);
        }
        field = 0;
        fieldSeen = false;
        rowLine = reader.ReadLine();
      };
      auto takeField = [&](const TToken& Token) {
        if (Options.Headers && rowLine == 1) {
          TKDBCursorColumn* column = ReadCursorColumns().FindByName(TrimName(Token.Text), false);
          map.push_back(column == nullptr ? nullptr : column->ReadSourceColumn());
        } else if (field < map.size()) {
          assign(map[field], Token);
        }
        ++field;
        fieldSeen = true;
      };
      while (Continue && !limitReached) {
        int32_t next = reader.Peek();
        if (next == EndOfFile) break;
        if (next == CR || next == LF) {
          reader.Take();
          if (next == CR && reader.Peek() == LF) reader.Take();
          endLine();
        } else if (next == delimiter) {
          reader.Take();
          token = TToken{};
          takeField(token);
        } else {
          readValue(token);
          // A line of blanks alone holds no field: it inserts no row.
          const int32_t after = reader.Peek();
          const bool blankLine = field == 0 && !token.Quoted && token.Text.empty() &&
                                 (after == EndOfFile || after == CR || after == LF);
          if (!blankLine) takeField(token);
          // Blanks after a quoted value belong to no field.
          if (token.Quoted) skipBlanks();
          if (reader.Peek() == delimiter) reader.Take();
        }
        progress();
      }
      if (Continue && !limitReached) endLine();
    } else {
      // A tag: "<" name ">" or "</" name ">"; the name compares without regard to case. At is
      // where it begins (after the blanks before it), or the end of the file when none is left.
      struct TTag {
        KString Name;
        bool Closing = false;
        TToken At;
      };
      auto readTag = [&](TTag& Tag) {
        skipBlanks();
        Tag = TTag{};
        Tag.At.Line = reader.ReadLine();
        Tag.At.Column = reader.ReadColumn();
        if (reader.Peek() == EndOfFile) fail(TruncatedText, Tag.At);
        if (reader.Peek() != u'<') fail(u"Invalid tag character", Tag.At);
        reader.Take();
        Tag.Closing = reader.Peek() == u'/';
        if (Tag.Closing) reader.Take();
        for (int32_t next = reader.Peek(); next != EndOfFile && next != u'>' && next != u'<' && next != u'/';
             next = reader.Peek())
          Tag.Name += reader.Take();
        if (reader.Peek() != u'>') fail(u"Invalid tag character", Tag.At);
        reader.Take();
        Tag.Name = TrimName(Tag.Name);
      };
      auto is = [](const TTag& Tag, KStringView Name, bool Closing) {
        return Tag.Closing == Closing && EqualsIgnoreCase(Tag.Name, Name);
      };
      TTag tag;
      readTag(tag);
      if (!is(tag, u"table", false)) fail(u"Invalid starting table tag", tag.At);
      bool closed = false;
      while (Continue && !limitReached && !closed) {
        readTag(tag);
        if (is(tag, u"table", true)) {
          closed = true;
        } else if (is(tag, u"columns", false)) {
          if (!Options.Headers) fail(u"Invalid starting header columns tag", tag.At);
          map.clear();
          for (;;) {
            readTag(tag);
            if (is(tag, u"columns", true)) break;
            if (!is(tag, u"column", false)) fail(u"Invalid starting header column tag", tag.At);
            readValue(token);
            readTag(tag);
            if (!is(tag, u"column", true)) fail(u"Invalid ending header column tag", tag.At);
            TKDBCursorColumn* column = ReadCursorColumns().FindByName(UnescapeXML(token.Text), false);
            if (column != nullptr) map.push_back(column->ReadSourceColumn());
          }
        } else if (is(tag, u"columns", true)) {
          fail(u"Invalid ending header columns tag", tag.At);
        } else if (is(tag, u"row", false)) {
          const int32_t rowLine = tag.At.Line;
          InitializeRow(*row);
          size_t expected = 0;  // the column after the last one found: files keep their order
          for (;;) {
            readTag(tag);
            if (is(tag, u"row", true)) break;
            if (tag.Closing) fail(u"Invalid ending row tag", tag.At);
            const KString name = tag.Name;
            readValue(token);
            token.Text = UnescapeXML(token.Text);
            readTag(tag);
            if (!tag.Closing) fail(u"Invalid starting column tag", tag.At);
            if (!EqualsIgnoreCase(tag.Name, name)) fail(u"Invalid ending column tag", tag.At);
            const TKDBCursorTableColumn* column = nullptr;
            for (size_t tries = 0; tries < map.size() && column == nullptr; ++tries) {
              size_t index = (expected + tries) % map.size();
              if (map[index] != nullptr && EqualsIgnoreCase(map[index]->ReadName(), name)) {
                column = map[index];
                expected = index + 1;
              }
            }
            assign(column, token);
            progress();
          }
          insertRow(rowLine);
        } else if (tag.Closing) {
          fail(u"Invalid ending table tag", tag.At);
        } else {
          fail(u"Invalid starting row tag", tag.At);
        }
        progress();
      }
    }
    EndUpdate();
  } catch (...) {
    try {
      AbortUpdate();
    } catch (...) {
      // The import's own failure says what went wrong.
    }
    throw;
  }
  ResyncPosition();
  return Continue;
}

}  // namespace kdb
