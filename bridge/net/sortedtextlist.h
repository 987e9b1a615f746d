// A sorted list of texts without duplicates, ordered and compared the way the user's locale
// sorts text, ignoring case (an ICU collator at secondary strength). The update queue and the
// list of known scoring hosts are such lists: a text equal to one already there is dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/rtltypes.h"

struct UCollator;

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

// The user's locale for one category, as POSIX programs find it: LC_ALL, then the category's
// variable (for instance "LC_COLLATE"), then LANG. Gives the ICU form ("de_DE" for
// "de_DE.UTF-8@euro"); "" for the C and POSIX locales or when nothing is set.
std::string UserLocaleName(const char* categoryVariable);

class TSortedTextList final {
 public:
  // localeName in ICU form; an unknown locale falls back to the root collation.
  explicit TSortedTextList(const std::string& localeName = UserLocaleName("LC_COLLATE"));
  ~TSortedTextList();
  TSortedTextList(const TSortedTextList&) = delete;
  TSortedTextList& operator=(const TSortedTextList&) = delete;

  // Inserts text in order; false (and nothing changes) when an equal text is already there.
  bool Add(const KString& text);
  // Position of the text equal to text, or -1.
  int32_t IndexOf(KStringView text) const;
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  const KString& operator[](size_t index) const { return FItems.at(index); }
  void Delete(size_t index);
  void Clear() { FItems.clear(); }
  const std::vector<KString>& Items() const { return FItems; }

  // <0, 0 or >0 by the list's order.
  int Compare(KStringView a, KStringView b) const;

 private:
  // First position whose text is not before text.
  size_t LowerBound(KStringView text) const;

  struct TCollatorClose {
    void operator()(UCollator* collator) const;
  };
  std::unique_ptr<UCollator, TCollatorClose> FCollator;
  std::vector<KString> FItems;
};

}  // namespace tidewell
