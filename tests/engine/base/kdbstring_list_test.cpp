// The engine's string list: lookups without regard to case, name=value access, comma text and
// the stream form.
#include <gtest/gtest.h>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbstring.h"

using namespace kdb;

namespace {
// Copies the strings out so that a test can compare the whole list, order and count included, in
// one expectation.
TKDBStringsArray Contents(const TKDBStringsList& list) {
  TKDBStringsArray strings;
  list.AssignTo(strings);
  return strings;
}

// Replaces whatever the list held, so a test can also use it to plant old contents that a later
// load must remove.
void Fill(TKDBStringsList& list, const TKDBStringsArray& strings) {
  list.Assign(strings);
}
}  // namespace

// The calls build on each other: after Remove and Delete one string is left at index 0, which
// makes 1 the first index past the end.
TEST(StringsList, AddDeleteAndLookupIgnoringCase) {
  TKDBStringsList list;
  Fill(list, {u"abc", u"Name=Value", u"x"});
  EXPECT_EQ(list.IndexOf(u"ABC "), 0);  // case and trailing blanks do not count
  EXPECT_EQ(list.IndexOf(u"ab"), -1);
  // Remove reports whether it found the string, so the second call returns False because "x" is
  // already gone.
  EXPECT_TRUE(list.Remove(u"X"));
  EXPECT_FALSE(list.Remove(u"X"));
  list.Delete(0);
  EXPECT_EQ(Contents(list), (TKDBStringsArray{u"Name=Value"}));
  EXPECT_THROW(list.Delete(1), EListError);
  EXPECT_THROW(list.ReadStrings(-1), EListError);
  list.WriteStrings(0, u"other");
  EXPECT_EQ(list.ReadStrings(0), u"other");
  list.Clear();
  EXPECT_EQ(list.ReadCount(), 0);
}

TEST(StringsList, CapacityGrowsInSixteens) {
  TKDBStringsList list;
  EXPECT_EQ(list.ReadCapacity(), 0);
  list.Add(u"a");
  EXPECT_EQ(list.ReadCapacity(), 16);
  // Starts at 1 because one string is already in. The 17th string is the first that does not fit
  // into 16 places, and it adds another 16.
  for (int i = 1; i < 17; ++i) list.Add(u"a");
  EXPECT_EQ(list.ReadCapacity(), 32);
  list.Clear();
  EXPECT_EQ(list.ReadCapacity(), 32);  // never shrinks
}

TEST(StringsList, NamesAndValues) {
  TKDBStringsList list;
  Fill(list, {u"Path=/data=x", u"noequals", u"Mode=", u"path=second"});
  EXPECT_EQ(list.GetName(0), u"Path");
  EXPECT_EQ(list.GetValueFromIndex(0), u"/data=x");  // split at the first equals sign
  EXPECT_EQ(list.GetName(1), u"");
  EXPECT_EQ(list.GetValueFromIndex(1), u"");
  EXPECT_EQ(list.GetValue(u"PATH"), u"/data=x");  // the first match wins
  EXPECT_EQ(list.GetValue(u"missing"), u"");
  // Only the first match is written; "path=second" stays as it was, which the joined text below
  // confirms.
  list.SetValue(u"path", u"/new");
  EXPECT_EQ(list.ReadStrings(0), u"Path=/new");  // the stored name keeps its case
  list.SetValue(u"k", u"v");
  EXPECT_EQ(list.ReadCount(), 4);  // a missing name adds nothing
  // The line ends stand between the strings, with none after the last.
  EXPECT_EQ(list.JoinLines(), u"Path=/new\r\nnoequals\r\nMode=\r\npath=second");
}

TEST(StringsList, CommaTextRoundTrips) {
  TKDBStringsList list;
  Fill(list, {u"a", u"b\"c"});
  // Every item is quoted, needed or not, and an inner quote is doubled: b"c becomes "b""c".
  EXPECT_EQ(list.ReadCommaText(), u"\"a\",\"b\"\"c\"");

  // Items that could be mistaken for syntax: empty strings, lone and repeated quotes, commas,
  // blanks and tabs, then non-ASCII text and an empty list.
  const TKDBStringsArray samples[] = {
      {u"a", u"b\"c"},      {u"", u"x y", u","}, {u"\"", u"\"\"", u"a\"\"\"b"},
      {u"tab\there", u"="}, {u"\u00E9\u0416"},   {},
  };
  for (const TKDBStringsArray& sample : samples) {
    TKDBStringsList source, target;
    Fill(source, sample);
    target.LoadCommaText(source.ReadCommaText());
    EXPECT_EQ(Contents(target), sample) << ToUtf8(source.ReadCommaText());
  }
}

// The reader takes more than the writer produces, since items may be unquoted. In "a"b,c the
// closing quote ends item a, b runs to the comma, and c is the third item.
TEST(StringsList, CommaTextWrittenByHand) {
  struct Case {
    KString text;
    TKDBStringsArray strings;
  } cases[] = {
      {u"x,,y", {u"x", u"", u"y"}},
      {u"x,y,", {u"x", u"y"}},  // a final comma adds no empty item
      {u",x", {u"", u"x"}},
      {u"\"a,b\",c", {u"a,b", u"c"}},
      {u"\"open", {u"open"}},             // unterminated quote runs to the end
      {u"\"a\"b,c", {u"a", u"b", u"c"}},  // text after a closing quote starts the next item
      {u"a\"\"b", {u"a\"b"}},             // unquoted items are undoubled
      {u"", {}},
  };
  for (const Case& c : cases) {
    TKDBStringsList list;
    list.LoadCommaText(c.text);
    EXPECT_EQ(Contents(list), c.strings) << ToUtf8(c.text);
  }
}

TEST(StringsList, QuoteIfNeededAndNameParts) {
  // The list stays empty because these calls work on their argument alone.
  TKDBStringsList list;
  struct Case {
    KString text;
    KString quoted;
  } cases[] = {
      {u"plain", u"plain"},     {u"two words", u"\"two words\""},
      {u"a,b", u"\"a,b\""},     {u"say \"hi\"", u"\"say \"\"hi\"\"\""},
      {u"\"", u"\"\"\"\""},     {u"", u""},
      {u"tab\t", u"\"tab\t\""},
  };
  // A blank, tab, comma or quote calls for quoting; other text, the empty string included, stays
  // bare. A single quote becomes four: the opening one, the doubled one and the closing one.
  for (const Case& c : cases) EXPECT_EQ(list.QuoteIfNeeded(c.text), c.quoted) << ToUtf8(c.text);
  EXPECT_EQ(list.ExtractName(u"a=b=c"), u"a");
  EXPECT_EQ(list.ExtractValue(u"a=b=c"), u"b=c");
  EXPECT_EQ(list.ExtractName(u"abc"), u"");
}

TEST(StringsList, AssignCallsChangedAndCopies) {
  // Overrides the hook the list calls after a change, which makes the notifications countable.
  struct TCounting : TKDBStringsList {
    int changes = 0;
    void Changed() override { ++changes; }
  } list;
  TKDBStringsList source;
  Fill(source, {u"a", u"b"});
  list.Assign(source);
  EXPECT_EQ(Contents(list), (TKDBStringsArray{u"a", u"b"}));
  // Assign may notify more than once, so only a minimum is checked, while a single Delete must
  // notify exactly once.
  EXPECT_GT(list.changes, 0);
  int before = list.changes;
  list.Delete(0);
  EXPECT_EQ(list.changes, before + 1);
  // An Assign that cleared the target before copying would lose the strings here.
  list.Assign(list);  // assigning a list to itself keeps it
  EXPECT_EQ(Contents(list), (TKDBStringsArray{u"b"}));
}

TEST(StringsList, SaveAndLoadInBothCharacterSets) {
  for (int32_t characterSet : {0, 1}) {
    TKDBStringsList source, target;
    Fill(source, {u"one", u"", u"caf\u00E9"});
    TKDBMemoryStream stream(characterSet);
    source.Save(stream);
    // Saving leaves the position at the end, so without this Load would find nothing to read.
    stream.WritePosition(0);
    Fill(target, {u"old"});
    target.Load(stream);
    EXPECT_EQ(Contents(target), Contents(source)) << characterSet;
    // Load must consume exactly what Save wrote, or data stored behind the list would be read from
    // the wrong place.
    EXPECT_EQ(stream.RemainingSize(), 0);
  }
}

TEST(StringsList, LoadRefusesCorruptCounts) {
  // A negative count, a huge one, and a plausible one that fails only because a single string
  // follows it.
  for (int32_t badCount : {-1, 1000000, 3}) {
    TKDBMemoryStream stream(1);
    stream.WriteInteger(badCount);
    stream.WriteString(u"only one");
    stream.WritePosition(0);
    TKDBStringsList list;
    Fill(list, {u"kept"});
    // A Load that cleared the list before it had read every string would raise too, but would fail
    // the next check.
    EXPECT_THROW(list.Load(stream), EKDBStreamError) << badCount;
    EXPECT_EQ(Contents(list), (TKDBStringsArray{u"kept"})) << badCount;  // unchanged after a failed load
  }
}
