// Interface texts by string id ("IDS_100", ...). The core asks for a text by its id through
// ITextLookup; the translation file is read elsewhere and plugs in behind the same interface.
// The built-in English texts are what the program shows before any translation is loaded.
#pragma once

#include <cstdint>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

class ITextLookup {
 public:
  virtual ~ITextLookup() = default;
  // The text of Id in the active interface language.
  virtual KString Text(KStringView Id) const = 0;
  // Changes whenever Text may answer differently for an id than before (another language,
  // other texts loaded), so that a text looked up once can be kept until then. Texts that
  // never change keep 0.
  virtual uint64_t ReadRevision() const { return 0; }
};

// The built-in English text of Id; the id itself when the program has no text for it.
KString EnglishText(KStringView Id);

class TEnglishTexts final : public ITextLookup {
 public:
  KString Text(KStringView Id) const override { return EnglishText(Id); }
};

}  // namespace tidewell
