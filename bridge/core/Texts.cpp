// The English texts built into the program, by string id.
#include "bridge/core/Texts.h"

#include <utility>

namespace tidewell {

namespace {

// Pairs of id and text, in no order the lookup relies on. Ids must be unique: the search stops at
// the first match, so a later duplicate would never be returned.
constexpr std::pair<KStringView, KStringView> kEnglish[] = {
    {u"IDS_100", u"Unable to locate Common Application Data folder."},
    {u"IDS_101", u"This is a Critical Error."},
    {u"IDS_102", u"Failed dive"},
    {u"IDS_103", u"Restarted: -2 points"},
    {u"IDS_104", u"Flight position: Max 2 points"},
    {u"IDS_105", u"Arm position: Max 4\u00BD points"},
    {u"IDS_200", u"All"},
    {u"IDS_300", u"Synchro"},
    {u"IDS_301", u"Individual"},
    {u"IDS_302", u"Dual or Circuit-2"},
    {u"IDS_303", u"Circuit-3"},
    {u"IDS_304", u"Ranking List"},
    {u"IDS_305", u"Message Panel"},
    {u"IDS_306", u"Blank"},
    {u"IDS_307", u"Start List"},
    {u"IDS_308", u"Judge List"},
    {u"IDS_309", u"If you are willing to help translate this program"},
    {u"IDS_310", u"into your language, please send me an email."},
    {u"IDS_311", u"Medal Presentation"},
};

}  // namespace

// Compares whole ids, case included: "IDS_102" gives "Failed dive", "ids_102" matches nothing. The
// result is a copy the caller owns.
KString EnglishText(KStringView Id) {
  for (const auto& [id, text] : kEnglish)
    if (id == Id) return KString(text);
  // An unknown id such as "IDS_999" comes back unchanged, without an exception.
  return KString(Id);
}

}  // namespace tidewell
