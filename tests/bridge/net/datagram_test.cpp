// Datagram grammar, host filter, control reply and the sorted duplicate-free lists.
#include <gtest/gtest.h>

#include "bridge/net/datagram.h"
#include "bridge/net/sortedtextlist.h"
#include "platform/rtl/sysutils.h"

using namespace tidewell;
using kdb::FromUtf8;
using kdb::ToUtf8;

namespace {

// The length comes from the view, not from a terminating zero, so the case with a leading zero
// byte reaches the parser whole. No copy is made, so the bytes must stay alive during the call.
TDatagram Read(std::string_view bytes) {
  return ReadDatagram(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Datagram, SortsEachTextIntoItsRoad) {
  struct Case {
    // A std::string built with an explicit length of 14 keeps its leading zero byte, where a plain
    // literal would read as empty.
    std::string bytes;
    TDatagramKind kind;
    const char16_t* text;
  } cases[] = {
      {"UPDATE|a|HOST1|1|10.0.0.5|^", dkNotification, u"UPDATE|a|HOST1|1|10.0.0.5"},
      {"UPDATE|a|HOST1|1|10.0.0.5^", dkNotification, u"UPDATE|a|HOST1|1|10.0.0.5"},
      {"DRCONFIG|CORVANE|POOL|2|^", dkNotification, u"DRCONFIG|CORVANE|POOL|2"},
      {"UPDATE|a|H|0|1.2.3.4||^", dkNotification, u"UPDATE|a|H|0|1.2.3.4|"},  // only one "|" dropped
      {"UPDATE|a^junk^", dkNotification, u"UPDATE|a"},                        // cut at the first "^"
      {"UPDATE|a^junk", dkIgnored, u""},                                      // must end with "^"
      {"  SBCONTROL^\r\n", dkControl, u""},
      {std::string("\0\x01SBCONTROL^\x1F ", 14), dkControl, u""},  // codes 0..32 trimmed at both ends
      {"SBCONTROL|x", dkIgnored, u""},
      {"SBCONTROLLER^", dkControl, u""},             // keywords match the start of the text
      {"sbcontrol^", dkNotification, u"sbcontrol"},  // keywords are case-sensitive
      {"SPRINDLE|POOLSIDE^", dkHost, u"POOLSIDE"},
      {"SPRINDLE^", dkHost, u"SPRINDLE"},
      {"SPRINDLE|POOL|SIDE|^", dkHost, u"POOL|SIDE|"},
      {"AWARD|1|2^", dkSilent, u""},
      {"VIDEO^", dkSilent, u""},
      {"UPDATE|\xFF|H\xC3|0|x^", dkNotification, u"UPDATE|\uFFFD|H\uFFFD|0|x"},  // malformed UTF-8 replaced
      {"UPDATE|\xC3\xA9t\xC3\xA9|H|0|x^", dkNotification, u"UPDATE|\u00E9t\u00E9|H|0|x"},
      {"^", dkNotification, u""},
      {"", dkIgnored, u""},
      {"   \r\n", dkIgnored, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TDatagram datagram = Read(c.bytes);
    EXPECT_EQ(datagram.Kind, c.kind);
    // Text is compared for the ignored, control and silent kinds too, and must be empty there. The
    // trailing "|" dropped from a notification stays in a host's text: "SPRINDLE|POOL|SIDE|^"
    // gives "POOL|SIDE|".
    EXPECT_EQ(datagram.Text, c.text);
  }
}

// The filter reads the third item as the host and the fourth as the flag. The item count matters
// even with no host followed: "UPDATE|a|HOST1" has three items and fails although the selection is
// empty.
TEST(Datagram, HostFilterFollowsOneHostButLetsAnnouncementsToAllThrough) {
  struct Case {
    const char16_t* text;
    const char16_t* selectedHost;
    bool passes;
  } cases[] = {
      {u"UPDATE|a|HOST1|1|10.0.0.5", u"", true},       // no host followed
      {u"UPDATE|a|HOST1|1|10.0.0.5", u"HOST1", true},  // the followed host
      {u"UPDATE|a|HOST1|1|10.0.0.5", u"HOST2", false},
      {u"UPDATE|a|HOST1|0|10.0.0.5", u"HOST2", true},   // flag "0": for every listener
      {u"UPDATE|a|HOST1|1|10.0.0.5", u"host1", false},  // the host is matched exactly
      {u"DRCONFIG|CORVANE|POOL|0", u"OTHER", true},     // style 0 reads as the flag
      {u"DRCONFIG|CORVANE|POOL|1", u"OTHER", false},
      {u"UPDATE|a|HOST1", u"", false},  // fewer than four items
      {u"", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text) + " following '" + ToUtf8(c.selectedHost) + "'");
    EXPECT_EQ(PassesHostFilter(SplitItems(c.text), c.selectedHost), c.passes);
  }
}

// With no host followed, the empty item keeps its place between two bars, so the style is the
// fourth item in both replies.
TEST(Datagram, ControlReplyNamesTheFollowedHostAndTheStyle) {
  EXPECT_EQ(ControlReplyText(u"", 0), u"SCOREBOARD|CORVANE||0|");
  EXPECT_EQ(ControlReplyText(u"POOLSIDE", 2), u"SCOREBOARD|CORVANE|POOLSIDE|2|");
}

// One comparison serves order, duplicates and lookup: case is ignored but accents count, so "a",
// "á" and "b" are three entries in that order. A refused Add returns false and leaves the list as
// it was.
TEST(SortedTextList, KeepsLocaleOrderAndDropsTextsEqualIgnoringCase) {
  TSortedTextList list("en_US");
  EXPECT_TRUE(list.Add(u"UPDATE|b|HOST|0|1.1.1.1"));
  EXPECT_TRUE(list.Add(u"UPDATE|a|HOST|0|1.1.1.1"));
  EXPECT_TRUE(list.Add(u"DRCONFIG|CORVANE|HOST|1"));
  EXPECT_FALSE(list.Add(u"update|A|host|0|1.1.1.1")) << "equal ignoring case";
  EXPECT_FALSE(list.Add(u"UPDATE|b|HOST|0|1.1.1.1")) << "exact duplicate";
  EXPECT_TRUE(list.Add(u"UPDATE|\u00E1|HOST|0|1.1.1.1")) << "accents are not ignored";
  EXPECT_EQ(list.Items(),
            (std::vector<KString>{u"DRCONFIG|CORVANE|HOST|1", u"UPDATE|a|HOST|0|1.1.1.1",
                                  u"UPDATE|\u00E1|HOST|0|1.1.1.1", u"UPDATE|b|HOST|0|1.1.1.1"}));
  // The lookup ignores case as Add does: "update|B" finds "UPDATE|b", fourth of four entries, at
  // index 3.
  EXPECT_EQ(list.IndexOf(u"update|B|HOST|0|1.1.1.1"), 3);
  EXPECT_EQ(list.IndexOf(u"UPDATE|c"), -1);
  list.Delete(0);
  EXPECT_EQ(list[0], u"UPDATE|a|HOST|0|1.1.1.1");
  // Three entries are left with indexes 0 to 2, so 3 is the first index out of range.
  EXPECT_THROW(list.Delete(3), kdb::EListError);
}

TEST(SortedTextList, OrderFollowsTheUsersLocale) {
  // German sorts "Ä" with "A"; Swedish sorts it after "Z".
  TSortedTextList german("de_DE"), swedish("sv_SE");
  for (TSortedTextList* list : {&german, &swedish}) {
    // The hosts go in as Zander, Älvdal, Berg, which is neither expected order, so insertion order
    // cannot satisfy either check.
    for (const char16_t* host : {u"Zander", u"\u00C4lvdal", u"Berg"}) list->Add(host);
  }
  EXPECT_EQ(german.Items(), (std::vector<KString>{u"\u00C4lvdal", u"Berg", u"Zander"}));
  EXPECT_EQ(swedish.Items(), (std::vector<KString>{u"Berg", u"Zander", u"\u00C4lvdal"}));
  // An unknown locale name must still give a working, sorted list. "A" is added last and must come
  // first, which holds by code value (65 before 98) as well as alphabetically.
  TSortedTextList unknown("xx_NOWHERE");
  EXPECT_TRUE(unknown.Add(u"b"));
  EXPECT_TRUE(unknown.Add(u"A"));
  EXPECT_EQ(unknown[0], u"A");
}

// LC_ALL wins over LC_COLLATE, which wins over LANG, and an empty variable counts as not set. The
// encoding and modifier are cut off, so "pl_PL.UTF-8@euro" gives "pl_PL". "C" and "POSIX" give an
// empty name, and "POSIX" in LC_ALL ends the search before "de_DE" in LANG is considered.
TEST(SortedTextList, UserLocaleComesFromTheEnvironment) {
  struct Case {
    const char* all;
    const char* collate;
    const char* lang;
    const char* expected;
  } cases[] = {
      {"", "", "de_DE.UTF-8", "de_DE"},
      {"", "sv_SE.UTF-8", "de_DE.UTF-8", "sv_SE"},
      {"pl_PL.UTF-8@euro", "sv_SE", "de_DE", "pl_PL"},
      {"", "", "C.UTF-8", ""},
      {"POSIX", "", "de_DE", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The last argument 1 overwrites a value already present, so neither the caller's environment
    // nor the previous row shows through.
    setenv("LC_ALL", c.all, 1);
    setenv("LC_COLLATE", c.collate, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(UserLocaleName("LC_COLLATE"), c.expected);
  }
  // The environment belongs to the whole process, so the last row's values would otherwise reach
  // tests that run later.
  unsetenv("LC_ALL");
  unsetenv("LC_COLLATE");
  unsetenv("LANG");
}

}  // namespace
