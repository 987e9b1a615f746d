// Index definitions and the search for an index that serves a list of fields.
#include "platform/dataset/db.h"

namespace kdb {

// Empty parts are dropped and blanks and line breaks around names removed: "A; B;;C" gives A, B
// and C.
std::vector<KString> SplitFieldNames(KStringView names) {
  std::vector<KString> result;
  size_t start = 0;
  // The last part sets start to size + 1, which ends the loop; an empty list passes once and
  // yields no names.
  while (start <= names.size()) {
    size_t end = names.find(u';', start);
    if (end == KStringView::npos) end = names.size();
    KStringView name = names.substr(start, end - start);
    while (!name.empty() && (name.front() == u' ' || name.front() == u'\r' || name.front() == u'\n'))
      name.remove_prefix(1);
    while (!name.empty() && (name.back() == u' ' || name.back() == u'\r' || name.back() == u'\n'))
      name.remove_suffix(1);
    if (!name.empty()) result.emplace_back(name);
    start = end + 1;
  }
  return result;
}

TIndexDef::TIndexDef(TIndexDefs* owner, KString name, KString fields, TIndexOptions options)
    : FOwner(owner), FName(std::move(name)), FFields(std::move(fields)), FOptions(options) {}

// Copies everything except FOwner, so the definition stays with the collection that holds it.
void TIndexDef::Assign(const TIndexDef& source) {
  FName = source.FName;
  FFields = source.FFields;
  FDescFields = source.FDescFields;
  FCaseInsFields = source.FCaseInsFields;
  FOptions = source.FOptions;
}

// The collection owns the definition. The returned pointer stays valid while more are added, since
// the vector moves only the unique_ptrs, and dangles after Clear.
TIndexDef* TIndexDefs::Add(KString name, KString fields, TIndexOptions options) {
  FItems.push_back(std::make_unique<TIndexDef>(this, std::move(name), std::move(fields), options));
  return FItems.back().get();
}

void TIndexDefs::Clear() {
  FItems.clear();
}

TIndexDef* TIndexDefs::operator[](int32_t index) const {
  if (index < 0 || index >= ReadCount())
    throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
  return FItems[static_cast<size_t>(index)].get();
}

int32_t TIndexDefs::IndexOf(KStringView name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameFieldName(FItems[i]->ReadName(), name)) return static_cast<int32_t>(i);
  return -1;
}

TIndexDef* TIndexDefs::FindIndex(KStringView name) const {
  int32_t index = IndexOf(name);
  return index < 0 ? nullptr : FItems[static_cast<size_t>(index)].get();
}

// The wanted fields must be the leading keys of the index in the same order. For "A;B" an index on
// "A;B" wins over one on "A;B;C", while "B;A" does not serve. An empty list finds nothing.
TIndexDef* TIndexDefs::GetIndexForFields(KStringView fields, bool caseInsensitive) const {
  std::vector<KString> wanted = SplitFieldNames(fields);
  if (wanted.empty()) return nullptr;
  auto serves = [&](const TIndexDef& def, bool exact) {
    if (def.ReadOptions().Contains(ixExpression)) return false;
    std::vector<KString> keys = SplitFieldNames(def.ReadFields());
    if (keys.size() < wanted.size() || (exact && keys.size() != wanted.size())) return false;
    for (size_t i = 0; i < wanted.size(); ++i)
      if (!SameFieldName(keys[i], wanted[i])) return false;
    if (caseInsensitive) {
      // Every wanted field must be ordered without regard to case.
      std::vector<KString> caseIns = SplitFieldNames(def.ReadCaseInsFields());
      // The option covers all keys at once; without it each wanted field must be named in the
      // case-insensitive list, though keys beyond the wanted ones need not be.
      bool all = def.ReadOptions().Contains(ixCaseInsensitive);
      for (size_t i = 0; !all && i < wanted.size(); ++i) {
        bool found = false;
        for (const KString& name : caseIns) found = found || SameFieldName(name, wanted[i]);
        if (!found) return false;
      }
    }
    return true;
  };
  // Exact matches are tried over all definitions first, so a longer index defined earlier cannot
  // hide one with just these fields.
  for (const auto& def : FItems)
    if (serves(*def, true)) return def.get();
  for (const auto& def : FItems)
    if (serves(*def, false)) return def.get();
  return nullptr;
}

// For callers that cannot go on without an index: where GetIndexForFields returns nullptr, this
// raises an error.
TIndexDef* TIndexDefs::FindIndexForFields(KStringView fields) const {
  TIndexDef* def = GetIndexForFields(fields, false);
  if (!def) DatabaseErrorFmt(SNoIndexForFields, {fields});
  return def;
}

void TIndexDefs::Update() {
  if (FUpdated || !FDataSet) return;
  FDataSet->UpdateIndexDefs();
  // Set only after the call returns, so an update that threw is tried again next time.
  FUpdated = true;
}

}  // namespace kdb
