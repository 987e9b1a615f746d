// The engine's locale table. Locale identifiers and short names are stored in collation ids
// and collation names of catalogs, so rows may be added but never renumbered or renamed.
// Each ICU locale is what uloc_getLocaleForLCID gives for the identifier. Azerbaijani and
// Uzbek share abbreviations between scripts; the environment adds "L" and "C" to them.
#include <algorithm>

#include "engine/base/kdbenv.h"

namespace kdb {

namespace {

// Holds the fixed list of locales the engine knows and finds rows in it. The table is constant
// data that lives as long as the program, so the two functions below hand out views of it, a span
// over every row or a pointer to one, without copying or locking. A row is looked up by its
// identifier alone; the short names AZE and UZB each occur twice, so a short name can't serve as a
// key. Identifiers must stay unique, since the search stops at the first match and a later row
// with the same one would never be found.
constexpr TKDBLocaleInfo kLocales[] = {
    {0x0401, "ar_SA", u"Arabic (Saudi Arabia)", u"ARA", 1256},
    {0x0402, "bg_BG", u"Bulgarian (Bulgaria)", u"BGR", 1251},
    {0x0403, "ca_ES", u"Catalan (Catalan)", u"CAT", 1252},
    {0x0404, "zh_Hant_TW", u"Chinese (Taiwan)", u"CHT", 950},
    {0x0405, "cs_CZ", u"Czech (Czech Republic)", u"CSY", 1250},
    {0x0406, "da_DK", u"Danish (Denmark)", u"DAN", 1252},
    {0x0407, "de_DE", u"German (Germany)", u"DEU", 1252},
    {0x10407, "de_DE@collation=phonebook", u"German (German Phone Book)", u"DEP", 1252},
    {0x0408, "el_GR", u"Greek (Greece)", u"ELL", 1253},
    {0x0409, "en_US", u"English (United States)", u"ENU", 1252},
    {0x040A, "es_ES@collation=traditional", u"Spanish (Spain, Traditional Sort)", u"ESP", 1252},
    {0x040B, "fi_FI", u"Finnish (Finland)", u"FIN", 1252},
    {0x040C, "fr_FR", u"French (France)", u"FRA", 1252},
    {0x040D, "he_IL", u"Hebrew (Israel)", u"HEB", 1255},
    {0x040E, "hu_HU", u"Hungarian (Hungary)", u"HUN", 1250},
    {0x040F, "is_IS", u"Icelandic (Iceland)", u"ISL", 1252},
    {0x0410, "it_IT", u"Italian (Italy)", u"ITA", 1252},
    {0x0411, "ja_JP", u"Japanese (Japan)", u"JPN", 932},
    {0x0412, "ko_KR", u"Korean (Korea)", u"KOR", 949},
    {0x0413, "nl_NL", u"Dutch (Netherlands)", u"NLD", 1252},
    {0x0414, "nb_NO", u"Norwegian, Bokm\u00E5l (Norway)", u"NOR", 1252},
    {0x0415, "pl_PL", u"Polish (Poland)", u"PLK", 1250},
    {0x0416, "pt_BR", u"Portuguese (Brazil)", u"PTB", 1252},
    {0x0418, "ro_RO", u"Romanian (Romania)", u"ROM", 1250},
    {0x0419, "ru_RU", u"Russian (Russia)", u"RUS", 1251},
    {0x041A, "hr_HR", u"Croatian (Croatia)", u"HRV", 1250},
    {0x041B, "sk_SK", u"Slovak (Slovakia)", u"SKY", 1250},
    {0x041C, "sq_AL", u"Albanian (Albania)", u"SQI", 1250},
    {0x041D, "sv_SE", u"Swedish (Sweden)", u"SVE", 1252},
    {0x041E, "th_TH", u"Thai (Thailand)", u"THA", 874},
    {0x041F, "tr_TR", u"Turkish (Turkey)", u"TRK", 1254},
    {0x0420, "ur_PK", u"Urdu (Pakistan)", u"URD", 1256},
    {0x0421, "id_ID", u"Indonesian (Indonesia)", u"IND", 1252},
    {0x0422, "uk_UA", u"Ukrainian (Ukraine)", u"UKR", 1251},
    {0x0423, "be_BY", u"Belarusian (Belarus)", u"BEL", 1251},
    {0x0424, "sl_SI", u"Slovenian (Slovenia)", u"SLV", 1250},
    {0x0425, "et_EE", u"Estonian (Estonia)", u"ETI", 1257},
    {0x0426, "lv_LV", u"Latvian (Latvia)", u"LVI", 1257},
    {0x0427, "lt_LT", u"Lithuanian (Lithuania)", u"LTH", 1257},
    {0x0429, "fa_IR", u"Persian (Iran)", u"FAR", 1256},
    {0x042A, "vi_VN", u"Vietnamese (Vietnam)", u"VIT", 1258},
    {0x042C, "az_Latn_AZ", u"Azerbaijani (Latin, Azerbaijan)", u"AZE", 1254},
    {0x042F, "mk_MK", u"Macedonian (North Macedonia)", u"MKI", 1251},
    {0x0436, "af_ZA", u"Afrikaans (South Africa)", u"AFK", 1252},
    {0x0438, "fo_FO", u"Faroese (Faroe Islands)", u"FOS", 1252},
    {0x0439, "hi_IN", u"Hindi (India)", u"HIN", 0},
    {0x043E, "ms_MY", u"Malay (Malaysia)", u"MSL", 1252},
    {0x043F, "kk_KZ", u"Kazakh (Kazakhstan)", u"KKZ", 1251},
    {0x0441, "sw_KE", u"Swahili (Kenya)", u"SWK", 1252},
    {0x0443, "uz_Latn_UZ", u"Uzbek (Latin, Uzbekistan)", u"UZB", 1254},
    {0x0804, "zh_CN", u"Chinese (People's Republic of China)", u"CHS", 936},
    {0x0807, "de_CH", u"German (Switzerland)", u"DES", 1252},
    {0x0809, "en_GB", u"English (United Kingdom)", u"ENG", 1252},
    {0x080A, "es_MX", u"Spanish (Mexico)", u"ESM", 1252},
    {0x080C, "fr_BE", u"French (Belgium)", u"FRB", 1252},
    {0x0810, "it_CH", u"Italian (Switzerland)", u"ITS", 1252},
    {0x0813, "nl_BE", u"Dutch (Belgium)", u"NLB", 1252},
    {0x0814, "nn_NO", u"Norwegian, Nynorsk (Norway)", u"NON", 1252},
    {0x0816, "pt_PT", u"Portuguese (Portugal)", u"PTG", 1252},
    {0x081A, "sr_Latn_CS", u"Serbian (Latin)", u"SRL", 1250},
    {0x081D, "sv_FI", u"Swedish (Finland)", u"SVF", 1252},
    {0x082C, "az_Cyrl_AZ", u"Azerbaijani (Cyrillic, Azerbaijan)", u"AZE", 1251},
    {0x0843, "uz_Cyrl_UZ", u"Uzbek (Cyrillic, Uzbekistan)", u"UZB", 1251},
    {0x0C04, "zh_Hant_HK", u"Chinese (Hong Kong S.A.R.)", u"ZHH", 950},
    {0x0C07, "de_AT", u"German (Austria)", u"DEA", 1252},
    {0x0C09, "en_AU", u"English (Australia)", u"ENA", 1252},
    {0x0C0A, "es_ES", u"Spanish (Spain, International Sort)", u"ESN", 1252},
    {0x0C0C, "fr_CA", u"French (Canada)", u"FRC", 1252},
    {0x0C1A, "sr_Cyrl_CS", u"Serbian (Cyrillic)", u"SRB", 1251},
    {0x1004, "zh_Hans_SG", u"Chinese (Singapore)", u"ZHI", 936},
    {0x1009, "en_CA", u"English (Canada)", u"ENC", 1252},
    {0x100C, "fr_CH", u"French (Switzerland)", u"FRS", 1252},
    {0x101A, "hr_BA", u"Croatian (Bosnia and Herzegovina)", u"HRB", 1250},
    {0x1409, "en_NZ", u"English (New Zealand)", u"ENZ", 1252},
    {0x1809, "en_IE", u"English (Ireland)", u"ENI", 1252},
};

}  // namespace

// Callers get the rows in table order, which isn't ascending by identifier: 0x10407 stands between
// 0x0407 and 0x0408. Code that walks the span must allow for repeated short names and for the 0 in
// the last column of the Hindi row, where every other row has a nonzero number.
std::span<const TKDBLocaleInfo> KnownLocales() {
  // The span takes its length from the array's type, so a row added to the table shows up here
  // with no count to update.
  return kLocales;
}

// An identifier without a row gives null, so a caller tests the result before reading it: 0x0409
// gives the en_US row, 0x0417 gives null. The pointer is borrowed from the table and must not be
// freed.
const TKDBLocaleInfo* FindLocaleInfo(int32_t LocaleID) {
  // The whole identifier is compared, not just its low 16 bits: 0x10407 cut down to 0x0407 would
  // find plain German instead of the phone book sort. The scan is linear because the rows aren't
  // sorted, so a binary search could miss some.
  auto found = std::find_if(std::begin(kLocales), std::end(kLocales),
                            [LocaleID](const TKDBLocaleInfo& row) { return row.ID == LocaleID; });
  // Iterators of a built-in array are plain pointers, so a match is returned as it is; the end
  // position lies past the last row and has to become null.
  return found == std::end(kLocales) ? nullptr : found;
}

}  // namespace kdb
