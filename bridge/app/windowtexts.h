// The built-in English texts of the two windows, by string id: "frmMain.<control>" and
// "frmHosts.<control>". The translation file may give any of them per language; the
// dispatcher falls back to these, then to the core's texts ("IDS_..."), then to the id.
#pragma once

#include <optional>
#include <span>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

// The English text of a window id; nothing for ids that are not window texts.
std::optional<KStringView> WindowEnglishText(KStringView Id);

// Every window id with its English text, in the order the windows list them (for the README
// and for tests that walk all of them).
struct TWindowText {
  KStringView Id;
  KStringView English;
};
std::span<const TWindowText> WindowTexts();

}  // namespace tidewell
