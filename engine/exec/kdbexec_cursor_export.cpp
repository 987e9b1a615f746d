// The cursor's export worker: its rows, in its own order and through its filters, as delimited
// text or XML in a file of a store. The text gathers in a buffer that goes to the file whenever
// it holds more than a block, so a table of any size needs one block of memory. A write that
// does not take every byte is error 905; the caller then cancels the file, so none is left.
#include <cstring>

#include "engine/base/kdbenv.h"
#include "engine/base/kdbstoremgr.h"
#include "engine/base/kdbstring.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_textfile.h"

namespace kdb {

namespace {

constexpr KStringView LineEnd = u"\r\n";

// Text with every quote character doubled, enclosed in quotes.
void AppendQuoted(KString& Target, KStringView Text, char16_t Quote) {
  Target += Quote;
  for (size_t quoteAt = Text.find(Quote); quoteAt != KStringView::npos; quoteAt = Text.find(Quote)) {
    Target += Text.substr(0, quoteAt + 1);
    Target += Quote;
    Text.remove_prefix(quoteAt + 1);
  }
  Target += Text;
  Target += Quote;
}

// Text of ASCII characters alone is the same bytes in every ANSI code page.
bool IsAscii(KStringView Text) {
  for (char16_t character : Text)
    if (character >= 0x80) return false;
  return true;
}

// The export's text on its way to the file in the chosen encoding.
class TExportWriter {
 public:
  // Store is borrowed for the run; Fail raises 905 and does not return.
  TExportWriter(TKDBStoreManager& Store, bool Unicode, std::function<void()> Fail)
      : FStore(Store), FUnicode(Unicode), FFail(std::move(Fail)), FBlock(Unicode ? 1 : 0) {
    FText.reserve(TextFileBlockSize);
    if (FUnicode) WriteBytes("\xFF\xFE", 2);
  }

  KString& Text() { return FText; }
  // Writes the text when it fills more than a block.
  void Check() {
    if (static_cast<int64_t>(FText.size()) * (FUnicode ? 2 : 1) >= TextFileBlockSize) Flush();
  }
  void Flush() {
    if (FText.empty()) return;
    if (FUnicode) {
      WriteBytes(FText.data(), static_cast<int32_t>(FText.size() * sizeof(char16_t)));
    } else {
      FAnsi.assign(FText.begin(), FText.end());  // right when the text is ASCII
      if (!IsAscii(FText)) FAnsi = Environment->MapStringToAnsi(FText, 0);
      WriteBytes(FAnsi.data(), static_cast<int32_t>(FAnsi.size()));
    }
    FText.clear();
  }

 private:
  void WriteBytes(const void* Bytes, int32_t Count) {
    bool written = false;
    try {
      FBlock.Truncate();
      FBlock.Write(Bytes, Count);
      FBlock.WritePosition(0);
      written = FStore.WriteFile(FBlock, Count) == Count;
    } catch (const std::exception&) {
      written = false;
    }
    if (!written) FFail();
  }

  TKDBStoreManager& FStore;
  bool FUnicode;
  std::function<void()> FFail;
  TKDBMemoryStream FBlock;
  KString FText;
  std::string FAnsi;  // the ANSI bytes of the last block, kept for its capacity
};

}  // namespace

bool TKDBLocalCursor::ExportRows(TKDBStoreManager& Store, const KString& FileName,
                                 const TKDBStringsArray& ColumnsToExport,
                                 const TKDBTextFileOptions& Options) {
  std::vector<TKDBCursorTableColumn*> columns = MapTextFileColumns(ColumnsToExport);
  TKDBTextFileFormats formats(Options);
  const bool xml = Options.Format == TextFileXML;
  const char16_t quote = Options.QuoteChar;
  const int32_t encoding = Options.Encoding == TextEncodingAuto ? ReadCharacterSet() : Options.Encoding;
  TKDBTableManagerServices& services = FTableManager->ReadSessionServices();
  services.StartProgress();
  struct TEndProgress {
    TKDBTableManagerServices& Services;
    ~TEndProgress() { Services.EndProgress(); }
  } endProgress{services};

  TExportWriter writer(Store, encoding == TextEncodingUnicode,
                       [&] { ExportError(FileName, u"Error writing to the file"); });
  KString& text = writer.Text();
  auto appendName = [&](const TKDBCursorTableColumn* Column) {
    if (quote != 0)
      AppendQuoted(text, Column->ReadName(), quote);
    else
      text += Column->ReadName();
  };
  if (xml) {
    text += u"<table>";
    text += LineEnd;
  }
  if (Options.Headers) {
    if (xml) {
      text += u"<columns>";
      text += LineEnd;
    }
    for (size_t index = 0; index < columns.size(); ++index) {
      if (xml) {
        text += u"<column>";
        appendName(columns[index]);
        text += u"</column>";
        text += LineEnd;
      } else {
        if (index > 0) text += Options.DelimiterChar;
        appendName(columns[index]);
      }
    }
    text += xml ? KString(u"</columns>") + KString(LineEnd) : KString(LineEnd);
  }

  // The value of Column in Row as the file shows it; empty for NULL. One text buffer serves
  // every value.
  KString valueText;
  auto appendValue = [&](TKDBRowValues& Row, const TKDBCursorTableColumn* Column) {
    TKDBValue& value = *Row.GetValue(Column->ReadPosition());
    if (value.ReadNull()) return;
    ValueToText(value, formats, valueText);
    if (xml) valueText = EscapeXML(valueText);
    // An empty value that is no NULL (an empty binary value) is quoted too: unquoted, the import
    // would read it back as NULL.
    if (quote != 0 && (QuotedColumn(*Column) || valueText.empty()))
      AppendQuoted(text, valueText, quote);
    else
      text += valueText;
  };

  bool Continue = true;
  std::unique_ptr<TKDBCursorRow> row = CreateRow(true);
  // The table's read lock is held across the rows, given up now and then for writers.
  RunFrame(0, [&] {
    TReadLockHold hold(*this);
    const int32_t limit = Options.MaxRows < 0 ? ReadRowCount() : Options.MaxRows;
    int32_t count = 0;
    First();
    while (Continue && !ReadEoF() && (Options.MaxRows < 0 || count < Options.MaxRows)) {
      GetCurrentRow(*row, false);
      if (row->ReadStatus() != 1) {
        TKDBRowValues& values = row->ReadValues();
        if (xml) {
          text += u"<row>";
          text += LineEnd;
          for (const TKDBCursorTableColumn* column : columns) {
            const KString name = column->ReadName();
            text += u'<';
            text += name;
            text += u'>';
            appendValue(values, column);
            text += u"</";
            text += name;
            text += u'>';
            text += LineEnd;
          }
          text += u"</row>";
        } else {
          for (size_t index = 0; index < columns.size(); ++index) {
            if (index > 0) text += Options.DelimiterChar;
            appendValue(values, columns[index]);
          }
        }
        text += LineEnd;
        writer.Check();
        ++count;
      }
      const int32_t percent =
          limit > 0 ? static_cast<int32_t>(static_cast<int64_t>(count) * 100 / limit) : 100;
      Continue = services.CheckProgressInterval(percent);
      Next();
    }
  });
  if (Continue && xml) {
    text += u"</table>";
    text += LineEnd;
  }
  if (Continue) writer.Flush();
  return Continue;
}

}  // namespace kdb
