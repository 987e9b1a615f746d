// Import and export of one table or view: a cursor over it, opened for the call and freed on
// every path, does the work with the store and the file (its Import and Export). Export reads
// through the primary key, so the file lists the rows in key order.
#include <memory>

#include "engine/base/kdbcursor.h"
#include "engine/local/kdblocal_database.h"

namespace kdb {

void TKDBLocalDatabaseManager::ImportTable(const KString& SchemaName, const KString& TableName,
                                           const KString& ImportFile, const KString& StoreName,
                                           const TKDBStringsArray& ColumnsToImport, int32_t Format,
                                           int32_t Encoding, char16_t DelimiterChar, char16_t QuoteChar,
                                           const KString& DateFormatStr, const KString& TimeFormatStr,
                                           const KString& AMStr, const KString& PMStr, char16_t DecimalChar,
                                           const KString& TrueStr, const KString& FalseStr, bool UseHeaders,
                                           int32_t MaxRows) {
  std::unique_ptr<TKDBCursor> cursor(OpenQueryTable(SchemaName, TableName, false));
  cursor->Import(ImportFile, StoreName, ColumnsToImport, Format, Encoding, DelimiterChar, QuoteChar,
                 DateFormatStr, TimeFormatStr, AMStr, PMStr, DecimalChar, TrueStr, FalseStr, UseHeaders,
                 MaxRows);
}

void TKDBLocalDatabaseManager::ExportTable(const KString& SchemaName, const KString& TableName,
                                           const KString& ExportFile, const KString& StoreName,
                                           const TKDBStringsArray& ColumnsToExport, int32_t Format,
                                           int32_t Encoding, char16_t DelimiterChar, char16_t QuoteChar,
                                           const KString& DateFormatStr, const KString& TimeFormatStr,
                                           const KString& AMStr, const KString& PMStr, char16_t DecimalChar,
                                           const KString& TrueStr, const KString& FalseStr,
                                           bool IncludeHeaders, int32_t MaxRows) {
  std::unique_ptr<TKDBCursor> cursor(OpenTable(SchemaName, TableName, true, false));
  cursor->Export(ExportFile, StoreName, ColumnsToExport, Format, Encoding, DelimiterChar, QuoteChar,
                 DateFormatStr, TimeFormatStr, AMStr, PMStr, DecimalChar, TrueStr, FalseStr, IncludeHeaders,
                 MaxRows);
}

}  // namespace kdb
