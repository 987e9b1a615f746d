// Sorted text lists over an ICU collator: binary search for both insertion and lookup, so
// order and equality always agree.
#include "bridge/net/sortedtextlist.h"

#include <unicode/ucol.h>

#include <cstdlib>

#include "platform/rtl/sysutils.h"

namespace tidewell {

// Turns the environment's locale into an ICU collator and keeps a vector ordered by it. The
// constructor opens the collator once, and LowerBound, Add and IndexOf all judge texts through
// Compare. Add keeps the vector sorted and free of equal texts, which the binary search depends
// on; Delete cannot disturb that order.
std::string UserLocaleName(const char* categoryVariable) {
  std::string name;
  for (const char* variable : {"LC_ALL", categoryVariable, "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  name = name.substr(0, name.find_first_of(".@"));
  // Tested after the cut, so that "C.UTF-8" is caught as well.
  if (name == "C" || name == "POSIX") name.clear();
  return name;
}

void TSortedTextList::TCollatorClose::operator()(UCollator* collator) const {
  ucol_close(collator);
}

TSortedTextList::TSortedTextList(const std::string& localeName) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(localeName.c_str(), &status);
  if (U_FAILURE(status)) {
    // ICU calls return at once when handed a failed status, so it is cleared before the second
    // try.
    status = U_ZERO_ERROR;
    collator = ucol_open("", &status);
  }
  if (U_FAILURE(status) || collator == nullptr)
    throw kdb::Exception(std::string_view("No collation for sorted text lists is available"));
  FCollator.reset(collator);
  // Secondary strength: accents count, case does not.
  ucol_setStrength(collator, UCOL_SECONDARY);
}

TSortedTextList::~TSortedTextList() = default;

int TSortedTextList::Compare(KStringView a, KStringView b) const {
  return ucol_strcoll(FCollator.get(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                      static_cast<int32_t>(b.size()));
}

// With a, c, e and the text d, middle 1 moves low to 2, middle 2 moves high to 2, and 2 is
// returned. The result equals the item count when every item sorts lower, so callers test it
// before indexing.
size_t TSortedTextList::LowerBound(KStringView text) const {
  size_t low = 0, high = FItems.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (Compare(FItems[middle], text) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

bool TSortedTextList::Add(const KString& text) {
  size_t at = LowerBound(text);
  // Everything before this position sorts lower, so one comparison settles it: "ALPHA" after
  // "Alpha" is refused and the first spelling stays.
  if (at < FItems.size() && Compare(FItems[at], text) == 0) return false;
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(at), text);
  return true;
}

int32_t TSortedTextList::IndexOf(KStringView text) const {
  size_t at = LowerBound(text);
  return at < FItems.size() && Compare(FItems[at], text) == 0 ? static_cast<int32_t>(at) : -1;
}

void TSortedTextList::Delete(size_t index) {
  if (index >= FItems.size())
    throw kdb::EListError("List index out of bounds (" + std::to_string(index) + ")");
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace tidewell
