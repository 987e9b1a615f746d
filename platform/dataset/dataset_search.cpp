// TDataSet: field lists and values by name, Locate and Lookup, bookmarks.
#include <unicode/uchar.h>

#include "platform/dataset/db.h"
#include "platform/rtl/textcase.h"

namespace kdb {

namespace {

bool IsTextField(const TField* field) {
  switch (field->ReadDataType()) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    case ftMemo:
    case ftWideMemo:
    case ftGuid:
      return true;
    default:
      return false;
  }
}

bool TextMatches(KStringView value, KStringView key, TLocateOptions options) {
  // The value is cut to the key's length before comparing, so key "Smith" matches "Smithson" but
  // not "Smit". An empty partial key matches any text that isn't NULL.
  if (options.Contains(loPartialKey)) {
    if (value.size() < key.size()) return false;
    value = value.substr(0, key.size());
  }
  if (!options.Contains(loCaseInsensitive)) return value == key;
  return SameTextIgnoreCase(value, key);
}

}  // namespace

// Appends to list without clearing it, and keeps repeated names. For "Id; Name" the first pass
// takes "Id" and sets start to 3, the second trims " Name", and start becomes 9, past the length
// of 8. Empty parts, such as one after a trailing semicolon, are skipped. An unknown name raises
// after earlier fields were already added.
void TDataSet::GetFieldList(std::vector<TField*>& list, KStringView fieldNames) const {
  size_t start = 0;
  while (start <= fieldNames.size()) {
    size_t end = fieldNames.find(u';', start);
    if (end == KStringView::npos) end = fieldNames.size();
    KStringView name = fieldNames.substr(start, end - start);
    while (!name.empty() && name.front() == u' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
    if (!name.empty()) list.push_back(FieldByName(name));
    start = end + 1;
  }
}

Variant TDataSet::ReadFieldValues(KStringView fieldNames) const {
  std::vector<TField*> fields;
  GetFieldList(fields, fieldNames);
  // Only a single field gives a plain value. An empty name list gives an empty array.
  if (fields.size() == 1) return fields[0]->ReadValue();
  TVariantArray values;
  for (TField* field : fields) values.push_back(field->ReadValue());
  return Variant(std::move(values));
}

void TDataSet::WriteFieldValues(KStringView fieldNames, const Variant& value) {
  std::vector<TField*> fields;
  GetFieldList(fields, fieldNames);
  // A one-element array for a single field takes the array path below, so both forms are accepted.
  if (fields.size() == 1 && !value.IsArray()) {
    fields[0]->WriteValue(value);
    return;
  }
  const TVariantArray& values = value.Elements();
  if (values.size() != fields.size()) DatabaseError(SKeyValuesMismatch);
  // Fields are written in list order, so if one write raises, the fields before it keep their new
  // values.
  for (size_t i = 0; i < fields.size(); ++i) fields[i]->WriteValue(values[i]);
}

bool TDataSet::RecordMatches(const std::vector<TField*>& fields, const std::vector<Variant>& values,
                             TLocateOptions options) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    const TField* field = fields[i];
    const Variant& key = values[i];
    // A Null key matches only NULL, and a NULL field never matches another key. Testing this first
    // matters because a NULL integer reads as 0 and would otherwise equal a key of 0.
    if (key.IsClear()) {
      if (!field->ReadIsNull()) return false;
      continue;
    }
    if (field->ReadIsNull()) return false;
    bool equal = false;
    if (IsTextField(field)) {
      equal = TextMatches(field->ReadAsString(), VarToStr(key), options);
    } else {
      switch (field->ReadDataType()) {
        case ftBoolean:
          equal = field->ReadAsBoolean() == key.ToBoolean();
          break;
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftAutoInc:
        case ftLargeint:
          // A fractional key is compared as a double, so 2.5 matches neither 2 nor 3. Converting
          // it to an integer first could make it match one of them.
          if (key.Kind() == vkDouble || key.Kind() == vkCurrency)
            equal = static_cast<double>(field->ReadAsLargeInt()) == key.ToDouble();
          else
            equal = field->ReadAsLargeInt() == key.ToInt64();
          break;
        case ftFloat:
        case ftCurrency:
        case ftBCD:
        case ftFMTBcd:
          equal = field->ReadAsFloat() == key.ToDouble();
          break;
        default:
          equal = field->ReadValue() == key;
      }
    }
    if (!equal) return false;
  }
  return true;
}

bool TDataSet::LocateRecord(KStringView keyFields, const Variant& keyValues, TLocateOptions options,
                            bool syncCursor) {
  // This also applies to Lookup, so even a search that keeps the position posts a modified record
  // first.
  CheckBrowseMode();
  std::vector<TField*> fields;
  GetFieldList(fields, keyFields);
  std::vector<Variant> values;
  if (fields.size() == 1 && !VarIsArray(keyValues)) {
    values.push_back(keyValues);
  } else {
    if (!VarIsArray(keyValues)) DatabaseError(SKeyValuesMismatch);
    values = keyValues.Elements();
    if (values.size() != fields.size()) DatabaseError(SKeyValuesMismatch);
  }
  // An empty field list with an empty array passes the count check, and RecordMatches would then
  // accept the first record because it has nothing to compare.
  if (fields.empty()) DatabaseError(SKeyValuesMismatch);

  bool found = false;
  // The keys are compared through the fields, which have to read the record just fetched into the
  // temporary buffer rather than the active one.
  TDataSetState saved = SetTempState(dsFilter);
  try {
    // The scan starts at the first record wherever the dataset stands, so the match is the first
    // in the dataset's order. GetRecord decides which records it sees, so those it hides can't be
    // found.
    InternalFirst();
    while (!found && GetRecord(FTempBuffer, gmNext, true) == grOK)
      found = RecordMatches(fields, values, options);
  } catch (...) {
    RestoreState(saved);
    CursorPosChanged();
    throw;
  }
  RestoreState(saved);
  CursorPosChanged();  // the scan moved the cursor
  // FTempBuffer still holds the match because the loop stops before another read. Scroll events
  // run only when the position really changes hands, not on a miss or for Lookup.
  if (found && syncCursor) {
    DoBeforeScroll();
    InternalSetToRecord(FTempBuffer);
    Resync({rmExact, rmCenter});
    DoAfterScroll();
  }
  return found;
}

bool TDataSet::Locate(KStringView keyFields, const Variant& keyValues, TLocateOptions options) {
  return LocateRecord(keyFields, keyValues, options, true);
}

Variant TDataSet::Lookup(KStringView keyFields, const Variant& keyValues, KStringView resultFields) {
  // The empty options demand an exact, case-sensitive match. Null can also come from a matching
  // record whose result field is NULL, so it doesn't prove that nothing matched.
  if (!LocateRecord(keyFields, keyValues, {}, false)) return Variant::Null();
  // Read the result from the matching record, still in the temporary buffer.
  TDataSetState saved = SetTempState(dsFilter);
  try {
    Variant result = ReadFieldValues(resultFields);
    RestoreState(saved);
    return result;
  } catch (...) {
    RestoreState(saved);
    throw;
  }
}

// --- bookmarks

TBookmark TDataSet::ReadBookmark() const {
  TBookmark bookmark;
  TRecordBuffer buffer = ActiveBuffer();
  // The bookmark stays empty when the dataset is closed or has no records, or when the active
  // buffer isn't flagged bfCurrent, as with a newly inserted record.
  if (ReadActive() && buffer && GetBookmarkFlag(buffer) == bfCurrent) GetBookmarkData(buffer, bookmark);
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  // An empty bookmark is ignored before the pending edit is settled, so passing on what
  // ReadBookmark gave for an empty dataset does nothing.
  if (bookmark.empty()) return;
  CheckBrowseMode();
  if (!BookmarkValid(bookmark)) DatabaseError(SInvalidBookmark);
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

// Checks only that there are bytes, not that the record still exists. A dataset that can tell
// overrides this, and GotoBookmark then raises SInvalidBookmark.
bool TDataSet::BookmarkValid(const TBookmark& bookmark) {
  return !bookmark.empty();
}

int32_t TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // An empty bookmark sorts before any other: empty against filled gives 0 - 1 = -1, and two empty
  // ones give 0.
  if (a.empty() || b.empty()) return static_cast<int32_t>(!a.empty()) - static_cast<int32_t>(!b.empty());
  // Compares byte by byte, which matches record order only if the bookmark's bytes sort that way.
  // Other layouts need an override.
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace kdb
