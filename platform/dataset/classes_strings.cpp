// String lists: text and comma-text forms, update brackets and the sorted list.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <string>

#include "platform/dataset/classes.h"
#include "platform/dataset/db.h"
#include "platform/rtl/textcase.h"

namespace kdb {

// ---- TStrings --------------------------------------------------------------------------------

void TStrings::IndexError(int32_t index) const {
  // Turns string lists into text and back, and keeps a list sorted and searchable on request. The
  // base class works through the virtual Add, Insert, Delete, Clear and Get, so WriteText and
  // WriteCommaText follow the derived list's rules on order and duplicates. Bulk changes run
  // inside BeginUpdate and EndUpdate, and the catch blocks close the bracket before passing the
  // exception on. TStringList notes changes made inside a bracket and calls OnChange once at its
  // end. CompareOrder is the one rule behind its sorting and searching.
  throw EStringListError(FormatMessage(SListIndexError, {FromUtf8(std::to_string(index))}));
}

void TStrings::Put(int32_t index, KStringView value) {
  // The bracket joins the deletion and the insertion into one reported change.
  BeginUpdate();
  try {
    Delete(index);
    Insert(index, value);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int32_t TStrings::Add(KStringView value) {
  int32_t index = ReadCount();
  Insert(index, value);
  return index;
}

bool TStrings::CompareStrings(KStringView a, KStringView b) const {
  return SameTextIgnoreCase(a, b);
}

int32_t TStrings::IndexOf(KStringView value) const {
  for (int32_t index = 0; index < ReadCount(); ++index)
    if (CompareStrings(Get(index), value)) return index;
  return -1;
}

void TStrings::AddStrings(const TStrings& source) {
  BeginUpdate();
  try {
    for (int32_t index = 0; index < source.ReadCount(); ++index) Add(source.Get(index));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::Assign(const TStrings& source) {
  // Clearing first would empty the source as well if the list were assigned to itself.
  if (&source == this) return;
  BeginUpdate();
  try {
    Clear();
    AddStrings(source);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

KString TStrings::ReadText() const {
  // Every line ends with the break, the last too: text read back gives the same lines, an
  // empty last line included, and lines appended to it start on a line of their own.
  KString result;
  for (int32_t index = 0; index < ReadCount(); ++index) {
    result += Get(index);
    result += u"\r\n";
  }
  return result;
}

void TStrings::WriteText(KStringView value) {
  BeginUpdate();
  try {
    Clear();
    size_t start = 0;
    while (start < value.size()) {
      size_t end = start;
      while (end < value.size() && value[end] != u'\r' && value[end] != u'\n') ++end;
      Add(value.substr(start, end - start));
      // CR and then LF are skipped as one break, while either alone also ends a line: a, CR LF, CR
      // LF, b gives "a", "" and "b". A break at the very end leaves start at the end of the text,
      // so no empty string follows.
      if (end < value.size() && value[end] == u'\r') ++end;
      if (end < value.size() && value[end] == u'\n') ++end;
      start = end;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

namespace {
bool NeedsQuotes(KStringView item) {
  // Quoting the empty string tells a list holding one empty string, written as two quotes, from an
  // empty list, written as nothing.
  if (item.empty()) return true;
  for (char16_t c : item)
    if (c <= u' ' || c == u',' || c == u'"') return true;
  return false;
}
}  // namespace

KString TStrings::ReadCommaText() const {
  KString result;
  for (int32_t index = 0; index < ReadCount(); ++index) {
    if (index > 0) result += u',';
    KString item = Get(index);
    if (!NeedsQuotes(item)) {
      result += item;
      continue;
    }
    result += u'"';
    for (char16_t c : item) {
      // Doubles an inner quote, so x"y is written as "x""y".
      if (c == u'"') result += u'"';
      result += c;
    }
    result += u'"';
  }
  return result;
}

// Undoes ReadCommaText but also accepts looser input: blanks separate items as commas do, and two
// commas in a row enclose an empty item. For example, a b,,c gives "a", "b", "" and "c". An
// opening quote without a closing one takes the rest of the text into its item.
void TStrings::WriteCommaText(KStringView value) {
  BeginUpdate();
  try {
    Clear();
    size_t pos = 0;
    auto skipBlanks = [&] {
      while (pos < value.size() && value[pos] <= u' ') ++pos;
    };
    skipBlanks();
    while (pos < value.size()) {
      KString item;
      if (value[pos] == u'"') {
        ++pos;
        while (pos < value.size()) {
          if (value[pos] == u'"') {
            // Two quotes in a row stand for one quote inside the item; a single one closes it.
            if (pos + 1 < value.size() && value[pos + 1] == u'"') {
              item += u'"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          item += value[pos++];
        }
      } else {
        while (pos < value.size() && value[pos] > u' ' && value[pos] != u',') item += value[pos++];
      }
      Add(item);
      skipBlanks();
      if (pos < value.size() && value[pos] == u',') {
        ++pos;
        skipBlanks();
        // A trailing comma still separates an empty last item.
        if (pos >= value.size()) Add(KString());
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::BeginUpdate() {
  if (FUpdateCount++ == 0) SetUpdateState(true);
}

void TStrings::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count cannot go negative.
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0) SetUpdateState(false);
}

// ---- TStringList -----------------------------------------------------------------------------

KString TStringList::Get(int32_t index) const {
  if (index < 0 || index >= ReadCount()) IndexError(index);
  return FItems[static_cast<size_t>(index)];
}

void TStringList::Put(int32_t index, KStringView value) {
  if (FSorted) throw EStringListError(KString(SSortedListError));
  if (index < 0 || index >= ReadCount()) IndexError(index);
  FItems[static_cast<size_t>(index)] = KString(value);
  Changed();
}

int32_t TStringList::Add(KStringView value) {
  int32_t index = ReadCount();
  // Find sets index even when it fails, so a new string goes to its sorted place; an unsorted list
  // keeps index at the end and ignores Duplicates. With dupAccept the new string lands before its
  // equals.
  if (FSorted && Find(value, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) throw EStringListError(KString(SDuplicateString));
  }
  FItems.insert(FItems.begin() + index, KString(value));
  Changed();
  return index;
}

void TStringList::Insert(int32_t index, KStringView value) {
  if (FSorted) throw EStringListError(KString(SSortedListError));
  if (index < 0 || index > ReadCount()) IndexError(index);
  FItems.insert(FItems.begin() + index, KString(value));
  Changed();
}

void TStringList::Delete(int32_t index) {
  if (index < 0 || index >= ReadCount()) IndexError(index);
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TStringList::Clear() {
  if (FItems.empty()) return;
  FItems.clear();
  Changed();
}

// The case-sensitive order goes by code unit, so "B" comes before "a"; the folded order puts "a"
// first. A list sorted under one rule cannot be searched by bisection under the other.
int32_t TStringList::CompareOrder(KStringView a, KStringView b) const {
  if (FCaseSensitive) return a < b ? -1 : (a == b ? 0 : 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t result = u_strCaseCompare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                    static_cast<int32_t>(b.size()), U_FOLD_CASE_DEFAULT, &status);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool TStringList::CompareStrings(KStringView a, KStringView b) const {
  return CompareOrder(a, b) == 0;
}

// The list must already be in CompareOrder's order; this is not checked here. In a, b, b, c a
// search for b hits position 1, goes on left, rejects a at 0 and ends with index 1. A search for
// bb fails with index 3, the place before c. An empty list gives index 0.
bool TStringList::Find(KStringView value, int32_t& index) const {
  int32_t low = 0;
  int32_t high = ReadCount() - 1;
  bool found = false;
  while (low <= high) {
    int32_t middle = low + (high - low) / 2;
    int32_t order = CompareOrder(FItems[static_cast<size_t>(middle)], value);
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      if (order == 0) found = true;  // keep going left: the first of equal strings
    }
  }
  index = low;
  return found;
}

int32_t TStringList::IndexOf(KStringView value) const {
  if (!FSorted) return TStrings::IndexOf(value);
  int32_t index = 0;
  return Find(value, index) ? index : -1;
}

void TStringList::Sort() {
  // The sort is stable, so strings that are equal under the case rule keep their relative order.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const KString& a, const KString& b) { return CompareOrder(a, b) < 0; });
  Changed();
}

void TStringList::WriteSorted(bool value) {
  if (FSorted == value) return;
  // Turning sorting off skips this: the strings stay in their present order, and Put and Insert
  // are allowed again.
  if (value) Sort();
  FSorted = value;
}

void TStringList::WriteCaseSensitive(bool value) {
  if (FCaseSensitive == value) return;
  FCaseSensitive = value;
  // The old order may be wrong under the new rule, and Find would then miss strings that are
  // present.
  if (FSorted) Sort();
}

void TStringList::Changed() {
  // Inside a bracket the change is only noted; SetUpdateState reports it when the outermost
  // bracket closes.
  if (ReadUpdateCount() > 0) {
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange(this);
}

void TStringList::SetUpdateState(bool updating) {
  if (updating) {
    FChangedInUpdate = false;
    return;
  }
  // Runs with the update count already back at zero; a bracket in which nothing changed stays
  // silent.
  if (FChangedInUpdate) {
    FChangedInUpdate = false;
    if (OnChange) OnChange(this);
  }
}

}  // namespace kdb
