// What import and export share: the value texts of each column type, the column map, the
// errors 904 and 905 with the object they name, and the session the store and the status
// messages come from.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/base/kdbvalue.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_textfile.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"

namespace kdb {

// Turns column values into file text and back, and runs a cursor's whole-file imports and exports
// against a store. The date and time format strings are parsed once here, so the conversions for
// each value reuse the parsed forms. Import and Export gather their arguments into one options
// object, find the local session and pass callbacks to RunStoreTransfer. That helper opens the
// store, lets ImportRows or ExportRows do the work between the file's begin call and its end or
// cancel call, and closes the store again. Failures are raised as exceptions that name the file
// and the table or view involved.
TKDBTextFileFormats::TKDBTextFileFormats(const TKDBTextFileOptions& FileOptions) : Options(FileOptions) {
  ParseDateFormat(Options.DateFormatStr, Date);
  ParseTimeFormat(Options.TimeFormatStr, Options.AMStr, Options.PMStr, Time);
}

namespace {

// Bytes below 0x80 are the same characters in every ANSI code page.
bool IsAsciiBytes(const char* Bytes, int32_t Length) {
  // The cast matters where char is signed: byte 0xE9 would compare as a negative number and pass
  // for ASCII. An empty text skips the loop and counts as ASCII.
  for (int32_t index = 0; index < Length; ++index)
    if (static_cast<unsigned char>(Bytes[index]) >= 0x80) return false;
  return true;
}

}  // namespace

// The value's own data type picks the conversion, and the result replaces whatever Text held.
// Taking the string from the caller lets a loop over many values reuse one buffer.
void ValueToText(TKDBValue& Value, const TKDBTextFileFormats& Formats, KString& Text) {
  Text.clear();
  const TKDBTextFileOptions& options = Formats.Options;
  switch (Value.ReadDataType()) {
    case DataTypeCharacter: {
      // Every text of a large export passes here: ASCII stored bytes widen without a trip
      // through the code page converter.
      int32_t length = 0;
      // A null pointer means there are no ANSI bytes to take directly, so length is used only
      // after that test. Bytes of 0x80 and above depend on the code page and must go through
      // GetRawString.
      const char* bytes = Value.GetRawAnsiBuffer(length);
      if (bytes != nullptr && IsAsciiBytes(bytes, length))
        Text.assign(bytes, bytes + length);
      else
        Value.GetRawString(Text);
      return;
    }
    case DataTypeBoolean:
      Text = BooleanToStrWithFormat(Value.ReadAsBoolean(), options.TrueStr, options.FalseStr);
      return;
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt: {
      // Every row of a large export passes here: digits straight into the text.
      char digits[24];
      // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the 24-byte buffer
      // cannot run out and the error code needs no check.
      auto end = std::to_chars(digits, digits + sizeof digits, Value.ReadAsLargeInt()).ptr;
      Text.assign(digits, end);
      return;
    }
    case DataTypeFloat: {
      // 15 significant digits, fixed from 1E-4 up to below 1E15: that range is printf's %.15g,
      // and the engine's own text takes the rest (exponents, zero's sign, NaN, infinities).
      const double number = Value.ReadAsDouble();
      char digits[32];
      // With 15 significant digits the longest results, such as -1.23456789012345e-308, take 22
      // characters and fit the buffer.
      auto converted = std::to_chars(digits, digits + sizeof digits, number, std::chars_format::general, 15);
      const std::string_view text(digits, static_cast<size_t>(converted.ptr - digits));
      // Zero, NaN and the infinities need their own tests because their text has no 'e' to find.
      // For example, 1234.5 gives "1234.5" and stays here, while 1E15 gives "1e+15" and goes to
      // DoubleToStr.
      if (number == 0 || !std::isfinite(number) || text.find('e') != std::string_view::npos) {
        Text = DoubleToStr(number, options.DecimalChar);
        return;
      }
      Text.assign(text.begin(), text.end());
      // to_chars writes a point whatever the locale, so the configured decimal character is put in
      // afterwards: with a comma, "1234.5" becomes "1234,5".
      if (options.DecimalChar != u'.') std::replace(Text.begin(), Text.end(), u'.', options.DecimalChar);
      return;
    }
    case DataTypeDecimal:
      Text = CurrToStrWithFormat(Value.ReadAsCurrency(), options.DecimalChar);
      return;
    case DataTypeDate:
      Text = DateToStrWithFormat(Value.ReadAsDate(), Formats.Date);
      return;
    case DataTypeTime:
      Text = TimeToStrWithFormat(Value.ReadAsTime(), Formats.Time);
      return;
    case DataTypeTimeStamp:
      Text = DateTimeToStrWithFormat(Value.ReadAsTimeStamp(), Formats.Date, Formats.Time);
      return;
    default:
      Text = Value.ReadAsString();
      return;
  }
}

KString ValueToText(TKDBValue& Value, const TKDBTextFileFormats& Formats) {
  KString text;
  ValueToText(Value, Formats, text);
  return text;
}

// True for character columns and for large objects of the CLOB subtype; a large object of another
// subtype answers false.
bool QuotedColumn(const TKDBRowColumn& Column) {
  return Column.ReadDataType() == DataTypeCharacter ||
         (Column.ReadDataType() == DataTypeLargeObject && Column.ReadSubType() == SubTypeCLOB);
}

// The reverse of ValueToText, again steered by the value's data type. In the cases that parse
// here, Value is written only after the parse succeeds, so a refused text leaves it as it was.
// Reason is set only on refusal, for example "Improperly-formatted date value", and is otherwise
// left untouched.
bool TextToValue(KStringView Text, TKDBValue& Value, const TKDBTextFileFormats& Formats, KString& Reason) {
  const TKDBTextFileOptions& options = Formats.Options;
  auto refuse = [&](KStringView What) {
    Reason = KString(u"Improperly-formatted ") + KString(What) + u" value";
    return false;
  };
  switch (Value.ReadDataType()) {
    case DataTypeBoolean: {
      bool flag = false;
      if (!StrToBooleanWithFormat(Text, options.TrueStr, options.FalseStr, flag)) return refuse(u"boolean");
      Value.WriteAsBoolean(flag);
      return true;
    }
    case DataTypeFloat: {
      double number = 0;
      // A text that parses to an infinity or NaN is refused like one that does not parse at all.
      if (!StrToFloatWithFormat(Text, options.DecimalChar, number) || !std::isfinite(number))
        return refuse(u"float");
      Value.WriteAsDouble(number);
      return true;
    }
    case DataTypeDecimal: {
      Currency number{};
      if (!StrToCurrWithFormat(Text, options.DecimalChar, number)) return refuse(u"decimal");
      Value.WriteAsCurrency(number);
      return true;
    }
    case DataTypeDate: {
      int32_t date = 0;
      if (!StrToDateWithFormat(Text, Formats.Date, date)) return refuse(u"date");
      Value.WriteAsDate(date);
      return true;
    }
    case DataTypeTime: {
      int32_t time = 0;
      if (!StrToTimeWithFormat(Text, Formats.Time, time)) return refuse(u"time");
      Value.WriteAsTime(time);
      return true;
    }
    case DataTypeTimeStamp: {
      int64_t stamp = 0;
      if (!StrToDateTimeWithFormat(Text, Formats.Date, Formats.Time, stamp)) return refuse(u"date/time");
      Value.WriteAsTimeStamp(stamp);
      return true;
    }
    default:
      // Integers, character texts and the remaining types arrive here; WriteAsString does the
      // conversion, and this path never sets Reason.
      Value.WriteAsString(Text);
      return true;
  }
}

// The result is in file order: entry 0 is the source column for the first field. Given names keep
// the caller's order, and a name listed twice is mapped twice.
std::vector<TKDBCursorTableColumn*> TKDBLocalCursor::MapTextFileColumns(const TKDBStringsArray& ColumnNames) {
  std::vector<TKDBCursorTableColumn*> map;
  TKDBCursorColumns& columns = ReadCursorColumns();
  if (ColumnNames.empty()) {
    for (int32_t index = 0; index < columns.ReadCount(); ++index) {
      TKDBCursorColumn* column = columns.GetCursorColumn(index);
      // Hidden columns are left out only of this default list; the branch for explicit names does
      // not test for them.
      if (!column->ReadHidden()) map.push_back(column->ReadSourceColumn());
    }
    return map;
  }
  for (const KString& name : ColumnNames) map.push_back(columns.FindByName(name, true)->ReadSourceColumn());
  return map;
}

// The last view manager takes precedence over the table, so a cursor opened through a view reports
// that view in errors and status messages.
TKDBConfigObject* TKDBLocalCursor::GetSourceObject() const {
  if (!FViewManagers.empty()) return FViewManagers.back()->ReadSchemaObject();
  return FTableManager->ReadSchemaObject();
}

// Always throws. Column comes before Line in the parameters but after it in the message, and both
// are plain integers, so a swapped call would still compile.
void TKDBLocalCursor::ImportError(const KString& FileName, const KString& Msg, int32_t Column, int32_t Line) {
  TKDBConfigObject* object = GetSourceObject();
  throw EKDBException(904,
                      FormatText(u"Error importing the file %s into the %s %s at line %s and column %s (%s)",
                                 {FileName, object->ReadTypeName(), object->ReadName(), IntegerToStr(Line),
                                  IntegerToStr(Column), Msg}));
}

// Always throws. The object comes before the file name here, the opposite of ImportError's
// message, so the argument list must keep this order.
void TKDBLocalCursor::ExportError(const KString& FileName, const KString& Msg) {
  TKDBConfigObject* object = GetSourceObject();
  throw EKDBException(905, FormatText(u"Error exporting the %s %s to the file %s (%s)",
                                      {object->ReadTypeName(), object->ReadName(), FileName, Msg}));
}

// ---- The store around the workers ------------------------------------------------------------------

namespace {

using TStatusMessage = void (TKDBLocalSessionManager::*)(int32_t Phase, TKDBConfigObject* Obj);

// Runs Quietly's action, dropping its failure: the failure that made it run is the one to report.
template <typename F>
void Quietly(F&& Action) noexcept {
  // Used inside catch blocks, where an exception escaping from the cleanup would take the place of
  // the one about to be rethrown.
  try {
    Action();
  } catch (...) {
  }
}

// The store opened shared for one transfer and closed again on every path; Transfer begins and
// runs the transfer and answers whether it completed, End and Cancel finish it. The status
// message brackets the run: phase 2 when it completed, else 1.
template <typename TTransfer, typename TEnd, typename TCancel>
void RunStoreTransfer(TKDBLocalSessionManager& Session, const KString& StoreName, TKDBConfigObject* Object,
                      TStatusMessage Message, TTransfer&& Transfer, TEnd&& End, TCancel&& Cancel) {
  // Opened before the outer try: if this fails there is no store to close, and no status message
  // has been sent.
  TKDBStoreManager* store = Session.OpenStore(StoreName, ltShared, true);
  try {
    (Session.*Message)(StatusPhaseStart, Object);
    // The inner try deals with the file, the outer one with the store. A failure in the start
    // message therefore closes the store without cancelling a file that was never begun.
    try {
      if (Transfer(*store)) {
        End(*store);
        (Session.*Message)(StatusPhaseCompleted, Object);
      } else {
        // A false answer is a stop without an exception, so Cancel is called openly here and its
        // own failure is reported.
        Cancel(*store);
        (Session.*Message)(StatusPhaseNotCompleted, Object);
      }
    } catch (...) {
      // Reached from a failure in Transfer, End, Cancel or a closing status message, so Cancel can
      // run after a begin call that failed, after End, or a second time.
      Quietly([&] { Cancel(*store); });
      Quietly([&] { (Session.*Message)(StatusPhaseNotCompleted, Object); });
      throw;
    }
  } catch (...) {
    Quietly([&] { Session.CloseStore(store); });
    throw;
  }
  // On the normal path a failed close reaches the caller; after an earlier failure it is dropped.
  Session.CloseStore(store);
}

}  // namespace

TKDBLocalSessionManager& TKDBLocalCursor::TextFileSession() const {
  // The cast gives null for any other kind of database manager, and that case raises the same
  // error as a local database without a session manager.
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(FDatabaseManager);
  if (database == nullptr || database->ReadSessionManager() == nullptr)
    throw EKDBException(1011,
                        FormatText(u"An error occurred with the %s %s (%s)",
                                   {u"cursor", ReadName(), u"Import and export need a local database"}));
  return *database->ReadSessionManager();
}

void TKDBLocalCursor::Import(const KString& ImportFile, const KString& StoreName,
                             const TKDBStringsArray& ColumnsToImport, int32_t Format, int32_t Encoding,
                             char16_t DelimiterChar, char16_t QuoteChar, const KString& DateFormatStr,
                             const KString& TimeFormatStr, const KString& AMStr, const KString& PMStr,
                             char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr,
                             bool UseHeaders, int32_t MaxRows) {
  // The values are matched by position, and many neighbours share a type, so two swapped arguments
  // would compile unnoticed.
  TKDBTextFileOptions options{Format,        Encoding,   DelimiterChar, QuoteChar,   DateFormatStr,
                              TimeFormatStr, AMStr,      PMStr,         DecimalChar, TrueStr,
                              FalseStr,      UseHeaders, MaxRows};
  TKDBLocalSessionManager& session = TextFileSession();
  TKDBConfigObject* object = GetSourceObject();
  // Nothing is read for a table or a view that cannot take the rows, also when the file is empty.
  FTableManager->CheckReadOnly(FormatText(u"IMPORT TABLE %s", {object->ReadName()}));
  // The system user is exempt from this check on the target object.
  if (!session.IsSystemUser(nullptr)) object->CheckSystemObject();
  CheckReadOnly();
  RunStoreTransfer(
      session, StoreName, object, &TKDBLocalSessionManager::ImportStatusMessage,
      [&](TKDBStoreManager& Store) {
        // Beginning the file inside the transfer callback means that a failure to open it is also
        // cancelled and reported as not completed.
        int64_t size = Store.BeginReadFile(ImportFile);
        return ImportRows(Store, ImportFile, size, ColumnsToImport, options);
      },
      [](TKDBStoreManager& Store) { Store.EndReadFile(); },
      [](TKDBStoreManager& Store) { Store.CancelReadFile(); });
}

void TKDBLocalCursor::Export(const KString& ExportFile, const KString& StoreName,
                             const TKDBStringsArray& ColumnsToExport, int32_t Format, int32_t Encoding,
                             char16_t DelimiterChar, char16_t QuoteChar, const KString& DateFormatStr,
                             const KString& TimeFormatStr, const KString& AMStr, const KString& PMStr,
                             char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr,
                             bool IncludeHeaders, int32_t MaxRows) {
  // IncludeHeaders fills the slot that Import fills with UseHeaders; the order is otherwise the
  // same.
  TKDBTextFileOptions options{Format,        Encoding,       DelimiterChar, QuoteChar,   DateFormatStr,
                              TimeFormatStr, AMStr,          PMStr,         DecimalChar, TrueStr,
                              FalseStr,      IncludeHeaders, MaxRows};
  TKDBLocalSessionManager& session = TextFileSession();
  RunStoreTransfer(
      session, StoreName, GetSourceObject(), &TKDBLocalSessionManager::ExportStatusMessage,
      [&](TKDBStoreManager& Store) {
        Store.BeginWriteFile(ExportFile);
        return ExportRows(Store, ExportFile, ColumnsToExport, options);
      },
      [&](TKDBStoreManager& Store) {
        // The file takes its name only once flushed; a failure there is a failed write too.
        try {
          Store.EndWriteFile();
        } catch (const std::exception&) {
          // ExportError throws in turn, so RunStoreTransfer still cancels the file, sends the
          // not-completed message and closes the store.
          ExportError(ExportFile, u"Error writing to the file");
        }
      },
      [](TKDBStoreManager& Store) { Store.CancelWriteFile(); });
}

}  // namespace kdb
