// The string builder: editing at 0-based positions and the growth rule.
#include <gtest/gtest.h>

#include "engine/base/kdbstring.h"

using namespace kdb;

TEST(StringBuilder, AppendInsertRemove) {
  TKDBStringBuilder builder(u"world");
  // The text goes from "world" to "hello world", then "hello world!", then "hello, world!". The
  // two empty pieces change nothing.
  builder.Insert(0, u"hello ");
  builder.Append(u'!');
  builder.Insert(5, u',');
  builder.Append(u"");
  builder.Insert(3, u"");
  EXPECT_EQ(builder.ToString(), u"hello, world!");
  builder.Remove(5, 1);
  // A count of zero or below removes nothing and does not throw.
  builder.Remove(0, 0);
  builder.Remove(0, -3);
  EXPECT_EQ(builder.ToString(), u"hello world!");
  builder.SetChar(0, u'H');
  EXPECT_EQ(builder.GetChar(0), u'H');
  // 5 + 7 is exactly the length of 12, so a removal may reach the end.
  builder.Remove(5, 7);
  EXPECT_EQ(builder.ToString(), u"Hello");
  EXPECT_EQ(builder.ReadLength(), 5);
}

TEST(StringBuilder, RefusesPositionsOutsideTheText) {
  TKDBStringBuilder builder(u"abc");
  EXPECT_THROW(builder.GetChar(3), ERangeError);
  EXPECT_THROW(builder.SetChar(-1, u'x'), ERangeError);
  EXPECT_THROW(builder.Insert(4, u"x"), ERangeError);
  // The start is inside the text, but 2 + 2 passes the length of 3: the call is refused, not
  // clipped.
  EXPECT_THROW(builder.Remove(2, 2), ERangeError);
  EXPECT_THROW(builder.ResizeCapacity(-1), ERangeError);
  // A refused call leaves the text as it was.
  EXPECT_EQ(builder.ToString(), u"abc");
}

TEST(StringBuilder, GrowsInStepsOfAThirtySecondOfItsLength) {
  TKDBStringBuilder builder;
  builder.Append(u'x');
  EXPECT_EQ(builder.ReadCapacity(), 32);
  for (int i = 1; i < 32; ++i) builder.Append(u'x');
  EXPECT_EQ(builder.ReadCapacity(), 32);
  builder.Append(u'x');
  EXPECT_EQ(builder.ReadCapacity(), 64);

  struct Case {
    int32_t length;
    int32_t grownTo;
  } cases[] = {{1024, 1056}, {2048, 2112}};
  for (const Case& c : cases) {
    // A builder made from a text has no spare room, so the next character must grow it: 2048 / 32
    // = 64, giving 2112.
    TKDBStringBuilder big(KString(static_cast<size_t>(c.length), u'a'));
    EXPECT_EQ(big.ReadCapacity(), c.length);
    big.Append(u'b');
    EXPECT_EQ(big.ReadCapacity(), c.grownTo) << c.length;
  }
}

TEST(StringBuilder, CapacityZeroEmptiesAndShrinkNeedsPermission) {
  TKDBStringBuilder builder(KString(100, u'a'));
  // Zero empties the builder even while shrinking is not allowed.
  builder.ResizeCapacity(0);
  EXPECT_EQ(builder.ReadLength(), 0);
  EXPECT_EQ(builder.ReadCapacity(), 0);
  EXPECT_EQ(builder.ToString(), u"");

  builder.Append(KString(100, u'a'));
  EXPECT_EQ(builder.ReadCapacity(), 128);
  builder.ResizeCapacity(10);
  EXPECT_EQ(builder.ReadCapacity(), 128);  // no shrinking unless allowed
  builder.WriteShrinkAllowed(true);
  builder.ResizeCapacity(10);
  // The request for 10 cuts the text to 10 characters, but the capacity is rounded up to 32.
  EXPECT_EQ(builder.ReadCapacity(), 32);
  EXPECT_EQ(builder.ReadLength(), 10);
  EXPECT_EQ(builder.ToString(), KString(10, u'a'));
}

TEST(StringBuilder, LongerLengthShowsZerosNotOldText) {
  TKDBStringBuilder builder(u"secret");
  builder.ResizeLength(2);
  // The third and fourth places held "cr" before the cut and must now read as zeros.
  builder.ResizeLength(4);
  // The explicit length is needed because the literal holds zeros, where a plain conversion would
  // stop.
  EXPECT_EQ(builder.ToString(), KString(u"se\0\0", 4));
}
