// The memory stream's byte format (the format of every engine file), its reads at the end of
// the data, its growth rules, block editing, copies and CRC-32.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/base/kdbcommon.h"

using namespace kdb;

namespace {

// Copies the stored bytes from offset 0 to the size, straight from memory. The stream's position
// plays no part and does not move, so tests can check the position after calling this.
TKDBBytes Contents(TKDBMemoryStream& stream) {
  const uint8_t* memory = stream.ReadMemory();
  return TKDBBytes(memory, memory + stream.ReadSize());
}

// Takes ints and narrows each to a byte, so that callers can list values such as 0xAB without
// casts.
TKDBBytes Bytes(std::initializer_list<int> values) {
  TKDBBytes result;
  for (int value : values) result.push_back(static_cast<uint8_t>(value));
  return result;
}

// A stream that only forwards the abstract operations, so the base class's own CRC, copy and
// integer forms are what runs.
class ForwardingStream : public TKDBStream {
 public:
  // Holds a reference and no copy, so the target must outlive this object. Position and size are
  // the target's own: moving one stream moves the other.
  explicit ForwardingStream(TKDBMemoryStream& target) : FTarget(target) {}
  int64_t FetchPosition() override { return FTarget.FetchPosition(); }
  void StorePosition(int64_t Value) override { FTarget.StorePosition(Value); }
  int64_t FetchSize() override { return FTarget.FetchSize(); }
  void StoreSize(int64_t Value) override { FTarget.StoreSize(Value); }
  int64_t Seek(int64_t Offset, TKDBStreamOrigin Origin) override { return FTarget.Seek(Offset, Origin); }
  int32_t Read(TKDBBytes& Buffer, int32_t Offset, int32_t Count) override {
    return FTarget.Read(Buffer, Offset, Count);
  }
  int32_t Read(void* Buffer, int32_t Count) override { return FTarget.Read(Buffer, Count); }
  int32_t Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) override {
    return FTarget.Write(Buffer, Offset, Count);
  }
  int32_t Write(const void* Buffer, int32_t Count) override { return FTarget.Write(Buffer, Count); }

 private:
  TKDBMemoryStream& FTarget;
};

}  // namespace

// The fields take 1+1+1+2+2+4+4+8 = 23 bytes with no padding between them. Negative numbers are
// two's complement: -2 becomes FE FF, and -1000000 is 0xFFF0BDC0, stored as C0 BD F0 FF.
TEST(MemoryStreamFormat, NumbersAreLittleEndianWithoutGaps) {
  TKDBMemoryStream stream(1);
  stream.WriteByte(0xAB);
  stream.WriteBoolean(true);
  stream.WriteBoolean(false);
  stream.WriteSmallInt(-2);
  stream.WriteWord(0x1234);
  stream.WriteInteger(-1000000);
  stream.WriteTKDBLongWord(0xDEADBEEF);
  stream.WriteLargeInt(0x0102030405060708LL);
  EXPECT_EQ(Contents(stream), Bytes({0xAB, 1,    0,    0xFE, 0xFF, 0x34, 0x12, 0xC0, 0xBD, 0xF0, 0xFF, 0xEF,
                                     0xBE, 0xAD, 0xDE, 8,    7,    6,    5,    4,    3,    2,    1}));
}

TEST(MemoryStreamFormat, FloatsAndCurrencyAreEightBytes) {
  TKDBMemoryStream stream(0);
  stream.WriteDouble(1.5);                // IEEE 754: 0x3FF8000000000000
  // 20500 is 0x5014, so its lowest bytes are stored as 14 50.
  stream.WriteCurrency(Currency{20500});  // 2.05 in units of 1/10000
  stream.WriteCurrency(Currency{-1});
  EXPECT_EQ(Contents(stream), Bytes({0, 0, 0, 0, 0,    0,    0xF8, 0x3F, 0x14, 0x50, 0,    0,
                                     0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  stream.WritePosition(0);
  EXPECT_EQ(stream.ReadDouble(), 1.5);
  EXPECT_EQ(stream.ReadCurrency(), Currency{20500});
  EXPECT_EQ(stream.ReadCurrency(), Currency{-1});
}

// Character set 1 stores two bytes per unit, 0 stores one byte per character here, and -1 stores
// no text. The word-sized form shortens the count in front from four bytes to two.
TEST(MemoryStreamFormat, StringsInEachCharacterSet) {
  struct Case {
    int32_t characterSet;
    bool wordSized;
    TKDBBytes expected;
  } cases[] = {
      {1, false, Bytes({2, 0, 0, 0, 0x61, 0, 0x62, 0})},
      {1, true, Bytes({2, 0, 0x61, 0, 0x62, 0})},
      {0, false, Bytes({2, 0, 0, 0, 0x61, 0x62})},
      {0, true, Bytes({2, 0, 0x61, 0x62})},
      {-1, false, Bytes({})},
  };
  for (const Case& c : cases) {
    TKDBMemoryStream stream(c.characterSet);
    // A count of 0 stands for the whole text.
    stream.WriteString(u"ab", 0, c.wordSized);
    EXPECT_EQ(Contents(stream), c.expected) << c.characterSet << " " << c.wordSized;
    KString back = u"old";
    stream.WritePosition(0);
    stream.ReadString(back, c.wordSized);
    // With character set -1 the read leaves the variable as it was, which is why it starts out as
    // "old" and not empty.
    EXPECT_EQ(back, c.characterSet == -1 ? u"old" : u"ab");
    EXPECT_EQ(stream.RemainingSize(), 0);
  }
}

// The code page is not stored in the stream, so a reader must pass the one used for writing. Here
// two strings with different code pages follow each other in one stream.
TEST(MemoryStreamFormat, AnsiStringsUseTheCodePage) {
  TKDBMemoryStream ansi(0);
  ansi.WriteString(u"\u00e9\u20ac", 0, false, 1252);  // é and € in windows-1252
  ansi.WriteString(u"\u0416", 0, true, 1251);         // Ж in windows-1251
  EXPECT_EQ(Contents(ansi), Bytes({2, 0, 0, 0, 0xE9, 0x80, 1, 0, 0xC6}));
  ansi.WritePosition(0);
  KString text;
  ansi.ReadString(text, false, 1252);
  EXPECT_EQ(text, u"\u00e9\u20ac");
  ansi.ReadString(text, true, 1251);
  EXPECT_EQ(text, u"\u0416");

  // An AnsiString keeps its bytes in an ANSI stream and becomes UTF-16 in a Unicode stream.
  TKDBMemoryStream raw(0);
  raw.WriteAnsiString("\xE9", 0, false, 1252);
  EXPECT_EQ(Contents(raw), Bytes({1, 0, 0, 0, 0xE9}));
  TKDBMemoryStream unicode(1);
  // The byte E9 is converted through windows-1252 to U+00E9 and stored as the unit E9 00. Reading
  // with the same code page turns it back into the single byte.
  unicode.WriteAnsiString("\xE9", 0, false, 1252);
  EXPECT_EQ(Contents(unicode), Bytes({1, 0, 0, 0, 0xE9, 0}));
  unicode.WritePosition(0);
  std::string back;
  unicode.ReadAnsiString(back, false, 1252);
  EXPECT_EQ(back, "\xE9");
}

// A nonzero count takes that many units from the front, and one above the length is refused
// instead of padded. Byte values follow the same rule and are written even when the stream has no
// character set.
TEST(MemoryStreamFormat, CountWritesAPrefixOfTheText) {
  TKDBMemoryStream unicode(1);
  unicode.WriteString(u"abc", 2);
  EXPECT_EQ(Contents(unicode), Bytes({2, 0, 0, 0, 0x61, 0, 0x62, 0}));
  EXPECT_THROW(unicode.WriteString(u"abc", 4), ERangeError);
  TKDBMemoryStream bytes(-1);
  bytes.WriteBytes(Bytes({9, 8, 7}), 2, true);
  EXPECT_EQ(Contents(bytes), Bytes({2, 0, 9, 8}));
  EXPECT_THROW(bytes.WriteBytes(Bytes({1}), 2), ERangeError);
}

// Fixed forms have no count in front, so the reader has to know the length. Text is padded with
// blanks and bytes with zeros. A length of 0 writes nothing, unlike WriteString, where 0 means the
// whole text.
TEST(MemoryStreamFormat, FixedFormsAreCutOrPadded) {
  TKDBMemoryStream unicode(1);
  unicode.WriteFixedString(u"ab", 4);
  unicode.WriteFixedString(u"ab", 1);
  unicode.WriteFixedString(u"ab", 0);
  EXPECT_EQ(Contents(unicode), Bytes({0x61, 0, 0x62, 0, 0x20, 0, 0x20, 0, 0x61, 0}));

  TKDBMemoryStream ansi(0);
  ansi.WriteFixedString(u"ab", 3);
  ansi.WriteFixedAnsiString("xyz", 2);
  ansi.WriteFixedBytes(Bytes({1, 2}), 4);
  ansi.WriteFixedBytes(Bytes({1, 2, 3}), 1);
  EXPECT_EQ(Contents(ansi), Bytes({0x61, 0x62, 0x20, 0x78, 0x79, 1, 2, 0, 0, 1}));

  ansi.WritePosition(0);
  KString text;
  ansi.ReadFixedString(text, 3);
  EXPECT_EQ(text, u"ab ");  // trailing blanks stay
  TKDBBytes bytes;
  // Offset 5 is where the byte fields start, after "ab " and "xy". Five of the ten bytes remain
  // there, so asking for 100 returns five.
  ansi.WritePosition(5);
  ansi.ReadFixedBytes(bytes, 100);  // bounded by what remains
  EXPECT_EQ(bytes, Bytes({1, 2, 0, 0, 1}));
}

// A single character goes through no code page: in an ANSI stream U+0141 keeps its low byte 0x41,
// which reads back as a different character. Without a character set nothing is written and a read
// answers 0.
TEST(MemoryStreamFormat, CharsFollowTheCharacterSet) {
  TKDBMemoryStream ansi(0), unicode(1), none(-1);
  for (TKDBMemoryStream* stream : {&ansi, &unicode, &none}) stream->WriteChar(u'\u0141');
  EXPECT_EQ(Contents(ansi), Bytes({0x41}));
  EXPECT_EQ(Contents(unicode), Bytes({0x41, 0x01}));
  EXPECT_EQ(Contents(none), Bytes({}));
  unicode.WritePosition(0);
  EXPECT_EQ(unicode.ReadChar(), u'\u0141');
  EXPECT_EQ(none.ReadChar(), 0);
}

// A number that does not fit in the remaining bytes reads as 0 and leaves the position alone. The
// value alone cannot tell a stored zero from missing data, but the position can.
TEST(MemoryStreamReading, ShortReadsAnswerZeroWithoutMoving) {
  TKDBMemoryStream stream(1);
  stream.WriteFixedBytes(Bytes({1, 2, 3}), 3);
  stream.WritePosition(0);
  EXPECT_EQ(stream.ReadInteger(), 0);
  EXPECT_EQ(stream.ReadLargeInt(), 0);
  EXPECT_EQ(stream.ReadDouble(), 0.0);
  EXPECT_EQ(stream.ReadCurrency(), Currency{});
  EXPECT_EQ(stream.ReadLongWord(), 0u);
  EXPECT_EQ(stream.ReadPosition(), 0);
  // The failed reads consumed nothing, so the word still gets bytes 1 and 2, giving 0x0201. One
  // byte is left, too few for the small integer, and ReadByte then takes it.
  EXPECT_EQ(stream.ReadWord(), 0x0201);
  EXPECT_EQ(stream.ReadSmallInt(), 0);
  EXPECT_EQ(stream.ReadByte(), 3);
  EXPECT_FALSE(stream.ReadBoolean());
  EXPECT_EQ(stream.ReadPosition(), 3);
}

TEST(MemoryStreamReading, AnyNonZeroByteReadsTrue) {
  TKDBMemoryStream stream(0);
  stream.WriteBoolean(true);
  // WriteBoolean stores 1 for true, so another nonzero value has to be put into memory directly.
  stream.ReadMemory()[0] = 7;
  stream.WritePosition(0);
  EXPECT_TRUE(stream.ReadBoolean());
}

TEST(MemoryStreamReading, TextAtAnOddOffsetReadsWhole) {
  // Stored forms have no padding: text after a one-byte flag starts at an odd offset, and
  // every form of it (one unit, several, fixed) reads back unit for unit.
  TKDBMemoryStream stream(1);
  stream.WriteBoolean(true);
  stream.WriteString(u"A", 0, true);
  stream.WriteBoolean(false);
  stream.WriteString(u"\u00E9t\u00E9");
  stream.WriteByte(1);
  stream.WriteFixedString(u"xy", 4);
  stream.WritePosition(0);
  KString word, counted, fixed;
  EXPECT_TRUE(stream.ReadBoolean());
  stream.ReadString(word, true);
  EXPECT_FALSE(stream.ReadBoolean());
  stream.ReadString(counted);
  EXPECT_EQ(stream.ReadByte(), 1);
  // The fixed text has no count in front, so its first unit lies at offset 17. The blanks that
  // padded it to four units are part of the result.
  stream.ReadFixedString(fixed, 4);
  EXPECT_EQ(word, u"A");
  EXPECT_EQ(counted, u"\u00E9t\u00E9");
  EXPECT_EQ(fixed, u"xy  ");
  EXPECT_EQ(stream.ReadPosition(), stream.ReadSize());
}

TEST(MemoryStreamReading, LengthsBeyondTheDataAreRefused) {
  // Prefix says 10 units with 6 bytes left; a negative prefix; a word prefix beyond the data.
  TKDBMemoryStream unicode(1);
  // Ten units would need 20 bytes. The refusal leaves both the caller's text and the position
  // untouched, so the position still stands before the prefix.
  unicode.WriteInteger(10);
  unicode.WriteFixedString(u"abc", 3);
  unicode.WritePosition(0);
  KString text = u"kept";
  EXPECT_THROW(unicode.ReadString(text), EKDBStreamError);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(unicode.ReadPosition(), 0);

  TKDBMemoryStream negative(0);
  negative.WriteInteger(-5);
  negative.WritePosition(0);
  EXPECT_THROW(negative.ReadString(text), EKDBStreamError);
  TKDBBytes bytes;
  // The refused string read did not move the position, so this read meets the same prefix of -5.
  EXPECT_THROW(negative.ReadBytes(bytes), EKDBStreamError);
  EXPECT_EQ(negative.ReadPosition(), 0);

  TKDBMemoryStream word(-1);
  word.WriteWord(3);
  word.WriteByte(1);
  word.WritePosition(0);
  EXPECT_THROW(word.ReadBytes(bytes, true), EKDBStreamError);

  // A prefix cut short reads as an empty value without moving.
  TKDBMemoryStream cut(1);
  // Two bytes are too few for a four-byte count. Unlike a count that is too large, this does not
  // throw, and it does clear the text, which held "kept" until now.
  cut.WriteWord(1);
  cut.WritePosition(0);
  cut.ReadString(text);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(cut.ReadPosition(), 0);
}

// A two-byte count reaches 65535 at most. The length is checked before the count is written, so a
// refused value leaves no partial record behind.
TEST(MemoryStreamWriting, WordSizedTextAbove65535IsRefused) {
  TKDBMemoryStream unicode(1);
  KString text(65536, u'x');
  EXPECT_THROW(unicode.WriteString(text, 0, true), ERangeError);
  EXPECT_THROW(unicode.WriteBytes(TKDBBytes(65536), 0, true), ERangeError);
  EXPECT_EQ(unicode.ReadSize(), 0);  // nothing written, not even the prefix
  // Dropping one unit gives the largest text that fits: 2 bytes of count and 65535 units, 131072
  // bytes in total.
  unicode.WriteString(text.substr(1), 0, true);
  EXPECT_EQ(unicode.ReadSize(), 2 + 65535 * 2);
  unicode.WritePosition(0);
  KString back;
  unicode.ReadString(back, true);
  EXPECT_EQ(back.size(), 65535u);
}

// Text calls on a stream with character set -1 do nothing: writes add no bytes and reads leave the
// variable unchanged.
TEST(MemoryStreamWriting, StreamsWithoutCharacterSetIgnoreStrings) {
  TKDBMemoryStream stream(-1);
  stream.WriteString(u"ab");
  stream.WriteFixedString(u"ab", 4);
  stream.WriteAnsiString("ab");
  EXPECT_EQ(stream.ReadSize(), 0);
  std::string ansi = "old";
  stream.ReadAnsiString(ansi);
  EXPECT_EQ(ansi, "old");
}

TEST(MemoryStreamGrowth, PositionClampsButSeekDoesNot) {
  TKDBMemoryStream stream(0);
  stream.WriteInteger(1);
  // Setting the position stops at the size, 4. Seek may go past the end: from the end, 4 + 10 =
  // 14, which leaves a remaining size of -10, and reads there answer 0. Seek refuses a target
  // before the start.
  stream.WritePosition(14);
  EXPECT_EQ(stream.ReadPosition(), 4);
  EXPECT_EQ(stream.Seek(10, orEnd), 14);
  EXPECT_EQ(stream.RemainingSize(), -10);
  EXPECT_EQ(stream.ReadInteger(), 0);
  EXPECT_EQ(stream.Seek(-2, orCurrent), 12);
  EXPECT_EQ(stream.Seek(1, orBeginning), 1);
  EXPECT_THROW(stream.Seek(-1, orBeginning), ERangeError);
}

TEST(MemoryStreamGrowth, EveryExposedByteIsZero) {
  TKDBMemoryStream stream(0);
  stream.WriteFixedBytes(TKDBBytes(16, 0xFF), 16);
  // Cutting the size keeps the block, so offsets 4 to 15 still hold FF. Growing over them again
  // must zero them, or stale data would show up in the stream.
  stream.WriteSize(4);  // the old bytes stay in the block
  stream.Seek(8, orBeginning);
  stream.WriteByte(0x11);  // the gap 4..7 is exposed by the write
  EXPECT_EQ(Contents(stream), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x11}));
  stream.WriteSize(12);
  EXPECT_EQ(Contents(stream), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x11, 0, 0, 0}));
  stream.WriteSize(2);
  stream.Seek(0, orEnd);
  // Offsets 2 and 3 held FF before the size was cut to 2, so the zeros found there come from this
  // write.
  stream.Write(nullptr, 3);  // a missing buffer still grows, over zeros
  EXPECT_EQ(Contents(stream), Bytes({0xFF, 0xFF, 0, 0, 0}));
  EXPECT_EQ(stream.ReadPosition(), 5);

  // A growth past the capacity: the old block's bytes beyond the size are zeroed as well as the
  // new room, by a size change and by a write alike.
  const auto oneThenZeros = [](uint8_t First, size_t Zeros, int Last) {
    // Expected contents: the first byte, then the given number of zeros, then a last byte unless
    // it is negative.
    TKDBBytes bytes(Zeros + 1, 0);
    bytes[0] = First;
    if (Last >= 0) bytes.push_back(static_cast<uint8_t>(Last));
    return bytes;
  };
  // Cutting the size to 0 also brings the position back from 5 to 0. Otherwise the next write
  // would start at offset 5 and leave zeros before it.
  stream.WriteSize(0);
  stream.WriteFixedBytes(TKDBBytes(16, 0xEE), 16);
  stream.WriteSize(1);
  stream.WriteSize(40);
  EXPECT_EQ(Contents(stream), oneThenZeros(0xEE, 39, -1));
  stream.Seek(0, orBeginning);
  stream.WriteFixedBytes(TKDBBytes(40, 0xDD), 40);
  stream.WriteSize(1);
  // The write at offset 60 grows the stream from 1 byte to 61, so offsets 1 to 59 are exposed
  // without having been written and must be zero, although many of them held DD.
  stream.Seek(60, orBeginning);
  stream.WriteByte(0x22);
  EXPECT_EQ(Contents(stream), oneThenZeros(0xDD, 59, 0x22));
}

// Capacity is rounded up to whole blocks: one byte takes a block of 8, and with a block size of
// 16384 ten bytes take 16384.
TEST(MemoryStreamGrowth, CapacityGrowsInBlockSteps) {
  TKDBMemoryStream stream(0);
  EXPECT_EQ(stream.ReadCapacity(), 0);
  stream.WriteByte(1);
  EXPECT_EQ(stream.ReadCapacity(), 8);
  stream.WriteBlockSize(16384);
  // The buffer is empty, so the nine bytes are all padding.
  stream.WriteFixedBytes({}, 9);
  EXPECT_EQ(stream.ReadCapacity(), 16384);
  EXPECT_EQ(stream.ReadSize(), 10);

  // Shrinking needs ShrinkAllowed; it cuts the size too.
  stream.WriteCapacity(100);
  EXPECT_EQ(stream.ReadCapacity(), 16384);
  stream.WriteShrinkAllowed(true);
  stream.WriteBlockSize(8);
  // The request for 5 is rounded up to one block of 8, but the size is cut from 10 to exactly 5.
  stream.WriteCapacity(5);
  EXPECT_EQ(stream.ReadCapacity(), 8);
  EXPECT_EQ(stream.ReadSize(), 5);
  stream.Truncate();
  EXPECT_EQ(stream.ReadCapacity(), 0);
  EXPECT_EQ(stream.ReadSize(), 0);
  EXPECT_EQ(stream.ReadPosition(), 0);
}

// After SetMemory the stream works directly on the caller's array. Reads and writes inside it work
// as usual, while a size change in either direction is refused because the block is not the
// stream's to reallocate.
TEST(MemoryStreamGrowth, BorrowedMemoryCannotChangeSize) {
  uint8_t block[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  TKDBMemoryStream stream(0);
  stream.WriteInteger(99);
  stream.SetMemory(block, sizeof block);
  stream.WritePosition(0);
  EXPECT_EQ(stream.ReadInteger(), 1);
  stream.WriteInteger(5);  // inside the block: allowed
  EXPECT_EQ(block[4], 5);
  // The position is 8, the end of the block, so even one byte would need growth.
  EXPECT_THROW(stream.WriteByte(0), EInvalidOperation);
  EXPECT_THROW(stream.WriteSize(4), EInvalidOperation);
  EXPECT_EQ(stream.ReadSize(), 8);
}

TEST(MemoryStreamBlocks, InsertDeleteAndMoveSpace) {
  TKDBMemoryStream stream(-1);
  stream.WriteFixedBytes(Bytes({1, 2, 3, 4, 5, 0, 0, 0}), 8);
  stream.WritePosition(1);
  // From position 1, the bytes 2, 3, 4, 5 slide up by two to offsets 3 to 6. The size stays 8: the
  // zeros at the end are the room they move into.
  stream.InsertSpace(2, 5);  // the gap keeps its old bytes
  EXPECT_EQ(Contents(stream), Bytes({1, 2, 3, 2, 3, 4, 5, 0}));
  // Removes two bytes at position 1 and closes the gap. The room freed behind the moved bytes is
  // zeroed, so no second copy of 4 and 5 remains.
  stream.DeleteSpace(2, 7);
  EXPECT_EQ(Contents(stream), Bytes({1, 2, 3, 4, 5, 0, 0, 0}));
  // Copies two bytes from position 1 to offset 5. The source bytes stay in place, and the position
  // does not move in any of these three calls.
  stream.MoveSpace(2, 5);
  EXPECT_EQ(Contents(stream), Bytes({1, 2, 3, 4, 5, 2, 3, 0}));
  EXPECT_EQ(stream.ReadPosition(), 1);

  EXPECT_THROW(stream.InsertSpace(1, 8), ERangeError);  // would run past the block
  EXPECT_THROW(stream.DeleteSpace(8, 8), ERangeError);
  // Two bytes at offset 7 would end at 9, past the size of 8.
  EXPECT_THROW(stream.MoveSpace(2, 7), ERangeError);

  TKDBMemoryStream target(-1);
  target.WriteBlockSize(4);
  target.WriteFixedBytes({}, 4);
  target.WritePosition(1);
  // Copies three bytes from this stream's position to the target's position, both 1, and advances
  // neither. Four bytes would end at 5, past the target's size of 4.
  stream.MoveTo(target, 3);
  EXPECT_EQ(Contents(target), Bytes({0, 2, 3, 4}));
  EXPECT_EQ(target.ReadPosition(), 1);
  EXPECT_THROW(stream.MoveTo(target, 4), ERangeError);  // the destination does not grow
}

TEST(MemoryStreamBlocks, ClearZeroesAndAdvances) {
  TKDBMemoryStream stream(-1);
  stream.WriteFixedBytes(Bytes({1, 2, 3, 4}), 4);
  stream.WritePosition(1);
  stream.Clear(2);
  EXPECT_EQ(Contents(stream), Bytes({1, 0, 0, 4}));
  EXPECT_EQ(stream.ReadPosition(), 3);
  // One byte is left after position 3, so clearing two is refused instead of shortened. A count of
  // 0 means the rest, and the next call zeroes that last byte.
  EXPECT_THROW(stream.Clear(2), ERangeError);
  stream.Clear(0);
  EXPECT_EQ(Contents(stream), Bytes({1, 0, 0, 0}));
}

TEST(MemoryStreamCopies, BetweenStreams) {
  TKDBMemoryStream source(-1), target(-1);
  source.WriteFixedBytes(Bytes({1, 2, 3, 4, 5}), 5);
  source.WritePosition(1);
  // CopyToStream starts at the source's position and advances it, so the following call with 0
  // copies just the two bytes that remain. At the end, asking for even one more byte throws.
  EXPECT_EQ(source.CopyToStream(target, 2), 2);
  EXPECT_EQ(source.ReadPosition(), 3);
  EXPECT_EQ(source.CopyToStream(target, 0), 2);  // the rest
  EXPECT_EQ(Contents(target), Bytes({2, 3, 4, 5}));
  EXPECT_THROW(source.CopyToStream(target, 1), ERangeError);

  // SaveToStream starts at the beginning of the source although its position is at the end, and
  // appends at the target's position.
  EXPECT_EQ(source.SaveToStream(target, 2), 2);
  EXPECT_EQ(Contents(target), Bytes({2, 3, 4, 5, 1, 2}));

  // CopyFromStream fills this stream's room without growing it.
  target.WritePosition(4);
  source.WritePosition(1);
  // Takes the two bytes left in the target and overwrites offsets 1 and 2 here. A further request
  // for three fails: the target is at its end, and this stream has room for two.
  EXPECT_EQ(source.CopyFromStream(target, 0), 2);
  EXPECT_EQ(Contents(source), Bytes({1, 1, 2, 4, 5}));
  EXPECT_THROW(source.CopyFromStream(target, 3), ERangeError);

  // LoadFromStream takes the whole other stream from its start and grows to fit.
  TKDBMemoryStream loaded(-1);
  loaded.WriteByte(9);
  EXPECT_EQ(loaded.LoadFromStream(target, 0), 6);
  EXPECT_EQ(Contents(loaded), Bytes({2, 3, 4, 5, 1, 2}));
  // Loading fills the stream from offset 0 but leaves the position at 1, where the earlier byte
  // put it.
  EXPECT_EQ(loaded.ReadPosition(), 1);
}

TEST(MemoryStreamCopies, BaseOperationsWorkThroughReadAndWrite) {
  TKDBMemoryStream memory(-1);
  ForwardingStream stream(memory);
  EXPECT_EQ(stream.WriteInteger(0x01020304), 4);
  EXPECT_EQ(stream.WriteTKDBLongWord(0xFFFFFFFF), 4);
  stream.WritePosition(0);
  int32_t value = 0;
  uint32_t word = 0;
  EXPECT_EQ(stream.ReadInteger(value), 4);
  EXPECT_EQ(value, 0x01020304);
  EXPECT_EQ(stream.ReadLongWord(word), 4);
  EXPECT_EQ(word, 0xFFFFFFFFu);
  // Offset 5 has three bytes left. The return value reports those three, and the value is set to 0
  // instead of a number made from part of the data, which here is FF FF FF. The memory stream's
  // own form would not move at all.
  stream.Seek(-3, orEnd);
  EXPECT_EQ(stream.ReadInteger(value), 3);  // the base form reads what there is
  EXPECT_EQ(value, 0);

  TKDBMemoryStream copy(-1);
  stream.WritePosition(5);
  EXPECT_EQ(copy.CopyFrom(stream, 0), 8);  // 0 = the whole stream from its start
  EXPECT_EQ(Contents(copy), Contents(memory));
  // A nonzero count copies from the current position, so six of the eight bytes remain to be
  // copied.
  stream.WritePosition(2);
  EXPECT_EQ(copy.CopyFrom(stream, 100), 6);  // stops at the end
}

// The register starts at FFFFFFFF and is returned as it stands, so an empty run gives that start
// value. The usual CRC-32 of "123456789" is CBF43926, and its complement is the 340BC6D9 expected
// here.
TEST(CRC32, HasNoFinalInversion) {
  struct Case {
    const char* text;
    uint32_t crc;
  } cases[] = {{"", 0xFFFFFFFF}, {"abc", 0xCADBBE3D}, {"123456789", 0x340BC6D9}};
  for (const Case& c : cases) {
    TKDBMemoryStream stream(-1);
    stream.Write(c.text, static_cast<int32_t>(std::strlen(c.text)));
    // Moves off the start to show that the sum covers the data from offset 0 and puts the position
    // back afterwards. For the empty text the position is clamped to 0.
    stream.WritePosition(1);
    EXPECT_EQ(stream.CalculateCRC32(0), c.crc) << c.text;
    EXPECT_EQ(stream.ReadPosition(), stream.ReadSize() == 0 ? 0 : 1);
    ForwardingStream base(stream);
    EXPECT_EQ(base.CalculateCRC32(0), c.crc) << c.text;
    EXPECT_EQ(stream.ReadPosition(), stream.ReadSize() == 0 ? 0 : 1);
  }
}

// The count runs from the start of the data, so the first nine of these twelve bytes give the same
// sum as "123456789" alone. A count above the size is refused instead of shortened.
TEST(CRC32, CoversTheFirstCountBytes) {
  TKDBMemoryStream stream(-1);
  stream.Write("123456789xyz", 12);
  EXPECT_EQ(stream.CalculateCRC32(9), 0x340BC6D9u);
  ForwardingStream base(stream);
  EXPECT_EQ(base.CalculateCRC32(9), 0x340BC6D9u);
  EXPECT_THROW(stream.CalculateCRC32(13), ERangeError);
}

// The base stream reads in chunks and continues the register from one to the next: its sum of a
// run of several chunks is the memory stream's of the whole run.
TEST(CRC32, ThroughChunkedReadsEqualsTheWholeRun) {
  TKDBMemoryStream stream(-1);
  std::vector<uint8_t> bytes(3 * 65536 + 77);
  // The index / 7 term keeps the pattern from repeating every 256 bytes. With a plain repeat,
  // blocks 65536 bytes apart would be equal, and reading one of them twice would not change the
  // sum.
  for (size_t index = 0; index < bytes.size(); ++index)
    bytes[index] = static_cast<uint8_t>(index * 131 + index / 7);
  stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  ForwardingStream base(stream);
  EXPECT_EQ(base.CalculateCRC32(0), stream.CalculateCRC32(0));
  // This count ends 70 bytes after a multiple of 65536 and well before the end of the data, so the
  // last read has to be limited by the count.
  EXPECT_EQ(base.CalculateCRC32(65536 + 70), stream.CalculateCRC32(65536 + 70));
}

// The string's sum covers its UTF-16 bytes without a length or terminator: eight units, 16 bytes,
// the same as the fixed form in a Unicode stream. Letter case is not folded, so texts differing in
// case get different sums here.
TEST(CRC32, OfStringsCoversUtf16Units) {
  TKDBMemoryStream stream(1);
  stream.WriteFixedString(u"SELECT 1", 8);
  EXPECT_EQ(StringCRC32(u"SELECT 1"), stream.CalculateCRC32(0));
  EXPECT_EQ(StringCRC32(u""), 0xFFFFFFFFu);
  EXPECT_NE(StringCRC32(u"select 1"), StringCRC32(u"SELECT 1"));
}
