// A dataset's import and export: the cursor does the work with the file; the dataset passes
// its arguments in the cursor's numbering, lets the session's messages reach its own events
// while the work runs, and then puts the cursor back on the current record (an import also
// reads the records again, which now include the new rows).
#include "engine/components/kdbcomp_dataset.h"
#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_script.h"

namespace kdb {

namespace {

// The cursor's encoding numbers: -1 automatic, 0 ANSI, 1 Unicode.
int32_t CursorEncoding(TKDBFileEncoding Encoding) {
  switch (Encoding) {
    case feAnsi:
      return 0;
    case feUnicode:
      return 1;
    default:
      return -1;
  }
}

}  // namespace

void TKDBDataSet::Import(const KString& ImportFile, const KString& StoreName,
                         const TKDBStringsArray& ColumnsToImport, TKDBFileFormat Format,
                         TKDBFileEncoding Encoding, char16_t DelimiterChar, char16_t QuoteChar,
                         const KString& DateFormatStr, const KString& TimeFormatStr, const KString& AMStr,
                         const KString& PMStr, char16_t DecimalChar, const KString& TrueStr,
                         const KString& FalseStr, bool UseHeaders, int32_t MaxRows) {
  CheckOpenHandle();
  const bool wasEmpty = ReadIsEmpty();
  RunWithMessages([&] {
    CallEngine([&] {
      FHandle->Import(ImportFile, StoreName, ColumnsToImport, static_cast<int32_t>(Format),
                      CursorEncoding(Encoding), DelimiterChar, QuoteChar, DateFormatStr, TimeFormatStr, AMStr,
                      PMStr, DecimalChar, TrueStr, FalseStr, UseHeaders, MaxRows);
    });
  });
  CursorPosChanged();
  // A dataset that showed no record starts at its first one; any other keeps its record.
  if (wasEmpty) {
    First();
    return;
  }
  UpdateCursorPos();
  Resync({});
}

void TKDBDataSet::Export(const KString& ExportFile, const KString& StoreName,
                         const TKDBStringsArray& ColumnsToExport, TKDBFileFormat Format,
                         TKDBFileEncoding Encoding, char16_t DelimiterChar, char16_t QuoteChar,
                         const KString& DateFormatStr, const KString& TimeFormatStr, const KString& AMStr,
                         const KString& PMStr, char16_t DecimalChar, const KString& TrueStr,
                         const KString& FalseStr, bool IncludeHeaders, int32_t MaxRows) {
  CheckOpenHandle();
  RunWithMessages([&] {
    CallEngine([&] {
      FHandle->Export(ExportFile, StoreName, ColumnsToExport, static_cast<int32_t>(Format),
                      CursorEncoding(Encoding), DelimiterChar, QuoteChar, DateFormatStr, TimeFormatStr, AMStr,
                      PMStr, DecimalChar, TrueStr, FalseStr, IncludeHeaders, MaxRows);
    });
  });
  CursorPosChanged();
  UpdateCursorPos();
}

void TKDBQuery::RunWithMessages(const std::function<void()>& Work) {
  WithSessionHandlers([this](int32_t PercentDone, bool& Continue) { DoProgress(PercentDone, Continue); },
                      [this](const KString& Text) { DoStatusMessage(Text); },
                      [this](const KString& Text) { DoLogMessage(Text); }, Work);
}

void TKDBScript::RunWithMessages(const std::function<void()>& Work) {
  WithSessionHandlers([this](int32_t PercentDone, bool& Continue) { DoProgress(PercentDone, Continue); },
                      [this](const KString& Text) { DoStatusMessage(Text); },
                      [this](const KString& Text) { DoLogMessage(Text); }, Work);
}

}  // namespace kdb
