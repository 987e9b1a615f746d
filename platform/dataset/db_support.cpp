// Messages, name matching and type names of the dataset layer.
#include <unicode/uchar.h>

#include "platform/dataset/db.h"
#include "platform/rtl/textcase.h"

namespace kdb {

// Each "%s" takes the next argument from left to right. Once the arguments run out, further "%s"
// pairs are copied as they stand, and surplus arguments are ignored. There is no escape: "%%s"
// with the argument "x" gives "%x".
KString FormatMessage(KStringView format, std::initializer_list<KStringView> args) {
  KString result;
  result.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's' && next != args.end()) {
      result += *next++;
      // Steps onto the 's', and the loop's own increment then passes it, so inserted text is not
      // scanned again.
      ++i;
    } else {
      result += format[i];
    }
  }
  return result;
}

void DatabaseError(KStringView message) {
  throw EDatabaseError(KString(message));
}

void DatabaseErrorFmt(KStringView format, std::initializer_list<KStringView> args) {
  DatabaseError(FormatMessage(format, args));
}

bool SameFieldName(KStringView a, KStringView b) {
  return SameTextIgnoreCase(a, b);
}

KString FieldTypeName(TFieldType type) {
  // Indexed by the numeric value of the type, so the order here must match the enumerators of
  // TFieldType.
  static const char16_t* const names[] = {
      u"Unknown",     u"String",    u"Smallint",  u"Integer",       u"Word",     u"Boolean",    u"Float",
      u"Currency",    u"BCD",       u"Date",      u"Time",          u"DateTime", u"Bytes",      u"VarBytes",
      u"AutoInc",     u"Blob",      u"Memo",      u"Graphic",       u"FmtMemo",  u"ParadoxOle", u"DBaseOle",
      u"TypedBinary", u"Cursor",    u"FixedChar", u"WideString",    u"Largeint", u"ADT",        u"Array",
      u"Reference",   u"DataSet",   u"OraBlob",   u"OraClob",       u"Variant",  u"Interface",  u"IDispatch",
      u"Guid",        u"TimeStamp", u"FMTBcd",    u"FixedWideChar", u"WideMemo"};
  // Values outside the table get the same name as entry 0.
  if (type < 0 || static_cast<size_t>(type) >= std::size(names)) return u"Unknown";
  return names[type];
}

}  // namespace kdb
