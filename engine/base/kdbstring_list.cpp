// The engine's string list: growth, name=value access, comma text and the stream form.
#include "engine/base/kdbstring_list.h"

#include <string>

#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"

namespace kdb {

// Keeps strings in a vector that is sized to the capacity, while FCount tells how many leading
// slots are in use. Add and the Assign methods grow the slots through GrowCapacity before writing,
// and Delete and Clear lower the count but leave the slots in place. Access by index passes
// CheckIndex, which raises EListError outside 0 to FCount - 1. Lookups by name or text scan from
// the front through the virtual SameString, so a subclass changes them all at once. Load fills a
// local array first and touches the list only after the whole stream form has been read.
void TKDBStringsList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= FCount)
    throw EListError("List index " + std::to_string(Index) + " is out of bounds (count " +
                     std::to_string(FCount) + ")");
}

// With the default increment of 16, adding a 17th string asks for 17 slots and gets 32. Growing
// can move the strings, so a reference obtained earlier from ReadStrings must not be kept across
// it.
void TKDBStringsList::GrowCapacity(int32_t Wanted) {
  int32_t target = RoundUpToMultiple(Wanted, GetCapacityIncrement());
  if (target <= FCapacity) return;
  FStrings.resize(static_cast<size_t>(target));
  FCapacity = target;
}

const KString& TKDBStringsList::ReadStrings(int32_t Index) const {
  CheckIndex(Index);
  return FStrings[static_cast<size_t>(Index)];
}

// Overwrites the slot in place; neither the count nor the capacity changes, and Changed is not
// called.
void TKDBStringsList::WriteStrings(int32_t Index, KStringView Value) {
  CheckIndex(Index);
  FStrings[static_cast<size_t>(Index)] = KString(Value);
}

bool TKDBStringsList::SameString(KStringView S1, KStringView S2) const {
  return EqualsIgnoreCase(S1, S2);
}

// The text a"b comes back as "a""b" with the outer quotes included, while a plain word comes back
// as it is.
KString TKDBStringsList::QuoteIfNeeded(KStringView S) const {
  bool needed = false;
  for (char16_t c : S)
    if (c == u'"' || CommaTextQuoteChars.CharInSet(c)) needed = true;
  KString doubled = DoubleChar(u'"', S);
  return needed ? u"\"" + doubled + u"\"" : doubled;
}

// Only the first equals sign splits: a=b=c has the name a and the value b=c.
KString TKDBStringsList::ExtractName(KStringView S) const {
  size_t equals = S.find(u'=');
  return equals == KStringView::npos ? KString() : KString(S.substr(0, equals));
}

KString TKDBStringsList::ExtractValue(KStringView S) const {
  size_t equals = S.find(u'=');
  return equals == KStringView::npos ? KString() : KString(S.substr(equals + 1));
}

KString TKDBStringsList::GetName(int32_t Index) const {
  return ExtractName(ReadStrings(Index));
}

KString TKDBStringsList::GetValueFromIndex(int32_t Index) const {
  return ExtractValue(ReadStrings(Index));
}

// A missing name and a name with an empty value both return an empty string. An entry without an
// equals sign has an empty name, so it can match only a search for one.
KString TKDBStringsList::GetValue(KStringView Name) const {
  for (int32_t i = 0; i < FCount; ++i) {
    const KString& entry = FStrings[static_cast<size_t>(i)];
    if (SameString(ExtractName(entry), Name)) return ExtractValue(entry);
  }
  return KString();
}

void TKDBStringsList::SetValue(KStringView Name, KStringView Value) {
  for (int32_t i = 0; i < FCount; ++i) {
    KString& entry = FStrings[static_cast<size_t>(i)];
    KString name = ExtractName(entry);
    if (SameString(name, Name)) {
      // The name is written back as it was stored, so a search in another case does not change its
      // spelling.
      entry = name + u"=" + KString(Value);
      return;
    }
  }
}

// Quoting each string keeps its commas from splitting it on loading, and lets a list of one empty
// string ("") differ from an empty list (no text).
KString TKDBStringsList::ReadCommaText() const {
  TKDBStringBuilder builder;
  for (int32_t i = 0; i < FCount; ++i) {
    if (i > 0) builder.Append(u',');
    builder.Append(QuoteText(FStrings[static_cast<size_t>(i)], u'"'));
  }
  return builder.ToString();
}

// Accepts quoted and bare items mixed. Two commas in a row give an empty item, but a comma at the
// very end adds nothing: a,,b loads three strings and a, loads one. Value must not view a string
// of this list, because Clear empties them first.
void TKDBStringsList::LoadCommaText(KStringView Value) {
  Clear();
  size_t pos = 0;
  while (pos < Value.size()) {
    KString item;
    if (Value[pos] == u'"') {
      // Quoted: a pair of double quotes stands for one, and the quotes are undone only here, so
      // a string holding two adjacent double quotes survives the round trip.
      ++pos;
      while (pos < Value.size()) {
        if (Value[pos] == u'"') {
          if (pos + 1 < Value.size() && Value[pos + 1] == u'"') {
            item += u'"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        item += Value[pos++];
      }
      // The comma after a closing quote is optional here; other text that follows directly starts
      // the next item.
      if (pos < Value.size() && Value[pos] == u',') ++pos;
    } else {
      size_t comma = Value.find(u',', pos);
      size_t end = comma == KStringView::npos ? Value.size() : comma;
      item = UndoubleChar(u'"', Value.substr(pos, end - pos));
      pos = comma == KStringView::npos ? end : comma + 1;
    }
    Add(item);
  }
}

KString TKDBStringsList::JoinLines() const {
  TKDBStringBuilder builder;
  for (int32_t i = 0; i < FCount; ++i) {
    if (i > 0) builder.Append(u"\r\n");
    builder.Append(FStrings[static_cast<size_t>(i)]);
  }
  return builder.ToString();
}

void TKDBStringsList::Add(KStringView Value) {
  GrowCapacity(FCount + 1);
  FStrings[static_cast<size_t>(FCount)] = KString(Value);
  ++FCount;
  Changed();
}

// Later strings move down one place, so a loop that deletes by index should run from the end.
void TKDBStringsList::Delete(int32_t Index) {
  CheckIndex(Index);
  FStrings.erase(FStrings.begin() + Index);
  FStrings.emplace_back();  // the slot count stays the capacity
  --FCount;
  Changed();
}

bool TKDBStringsList::Remove(KStringView Value) {
  int32_t index = IndexOf(Value);
  if (index < 0) return false;
  Delete(index);
  return true;
}

int32_t TKDBStringsList::IndexOf(KStringView Value) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (SameString(FStrings[static_cast<size_t>(i)], Value)) return i;
  return -1;
}

// Empties the used strings but keeps their slots, so the capacity stays for the next fill.
void TKDBStringsList::Clear() {
  for (int32_t i = 0; i < FCount; ++i) FStrings[static_cast<size_t>(i)].clear();
  FCount = 0;
  Changed();
}

void TKDBStringsList::Assign(const TKDBStringsList& Source) {
  // Clear would empty the source too if a list were assigned to itself.
  if (&Source == this) return;
  Clear();
  GrowCapacity(Source.FCapacity);
  for (int32_t i = 0; i < Source.FCount; ++i) Add(Source.FStrings[static_cast<size_t>(i)]);
  Changed();
}

void TKDBStringsList::Assign(const TKDBStringsArray& Source) {
  Clear();
  // Leaves room for rounding up to the increment, so the capacity cannot pass the 32-bit range.
  if (Source.size() > static_cast<size_t>(INT32_MAX - GetCapacityIncrement()))
    throw EListError(std::string_view("Too many strings for one list"));
  GrowCapacity(static_cast<int32_t>(Source.size()));
  for (const KString& value : Source) Add(value);
  Changed();
}

void TKDBStringsList::AssignTo(TKDBStringsArray& Dest) const {
  Dest.clear();
  Dest.reserve(static_cast<size_t>(FCapacity));
  // Copies only the used slots; the spare ones behind FCount are empty strings that do not belong
  // to the list.
  Dest.insert(Dest.end(), FStrings.begin(), FStrings.begin() + FCount);
}

void TKDBStringsList::Save(TKDBMemoryStream& Stream) const {
  Stream.WriteInteger(FCount);
  for (int32_t i = 0; i < FCount; ++i) Stream.WriteString(FStrings[static_cast<size_t>(i)]);
}

void TKDBStringsList::Load(TKDBMemoryStream& Stream) {
  int64_t start = Stream.ReadPosition();
  TKDBStringsArray loaded;
  try {
    int32_t count = Stream.ReadInteger();
    // Every string carries at least its 4-byte count, which bounds a believable list size.
    if (count < 0 || count > Stream.RemainingSize() / 4)
      throw EKDBStreamError(FormatText(u"Invalid string list count %s at stream offset %s",
                                       {IntToKStr(count), IntToKStr(start)}));
    loaded.resize(static_cast<size_t>(count));
    for (KString& value : loaded) {
      // The stream reads zeros past its end; a list cut short must not load as empty strings.
      if (Stream.RemainingSize() < 4)
        throw EKDBStreamError(
            FormatText(u"String list at stream offset %s is cut short", {IntToKStr(start)}));
      Stream.ReadString(value);
    }
  } catch (...) {
    // Puts the stream back where the list began, so a failed load changes neither the list nor the
    // read position.
    Stream.WritePosition(start);
    throw;
  }
  Clear();
  int32_t count = static_cast<int32_t>(loaded.size());
  // The slots must exist before the loop, which writes by index and does not go through Add.
  GrowCapacity(count);
  for (int32_t i = 0; i < count; ++i)
    FStrings[static_cast<size_t>(i)] = std::move(loaded[static_cast<size_t>(i)]);
  FCount = count;
}

}  // namespace kdb
