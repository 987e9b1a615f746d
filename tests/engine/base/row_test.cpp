// Row values over a row buffer: the exact slot bytes of every type in both character sets,
// null flags, the truncation rules of the column, errors that name the column, modified
// tracking, BLOB streams through the row's owner, computed columns, comparison, the stream
// form, whole-row copies, damaged buffers, and the set of row locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "tests/engine/base/row_helpers.h"

using namespace kdb;
using namespace kdb::testing_rows;

namespace {

// A table of every stored type. Column 0 is the hidden row identifier, as in base tables.
struct TTable {
  explicit TTable(int32_t CharacterSet) : Columns(CharacterSet) {
    Columns.AddColumn(u"__RowID", DataTypeInteger).WriteHidden(true);
    Columns.AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 10);
    Columns.AddColumn(u"Code", DataTypeCharacter, SubTypeFixed, 4);
    Columns.AddColumn(u"Raw", DataTypeBytes, SubTypeVarying, 4);
    Columns.AddColumn(u"Fix", DataTypeBytes, SubTypeFixed, 3);
    Columns.AddColumn(u"Flag", DataTypeBoolean);
    Columns.AddColumn(u"Small", DataTypeSmallInt);
    Columns.AddColumn(u"Count", DataTypeInteger);
    Columns.AddColumn(u"Big", DataTypeBigInt);
    Columns.AddColumn(u"Ratio", DataTypeFloat);
    Columns.AddColumn(u"Amount", DataTypeDecimal, 0, 0, 2);
    Columns.AddColumn(u"Day", DataTypeDate);
    Columns.AddColumn(u"Stamp", DataTypeTimeStamp);
    Columns.AddColumn(u"Notes", DataTypeLargeObject, SubTypeCLOB);
    Columns.AddColumn(u"Data", DataTypeLargeObject);
  }
  const TKDBCursorTableColumn& Column(const char16_t* Name) const { return *Columns.FindByName(Name, true); }

  TKDBCursorTableColumns Columns;
};

}  // namespace

TEST(RowValues, AClearedRowReadsNullInEveryColumn) {
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    TTable table(characterSet);
    TTestRowValues row(characterSet, table.Columns);
    // Garbage first: Clear must overwrite whatever the buffer held.
    std::memset(row.Buffer.ReadMemory(), 0xAB, static_cast<size_t>(row.Buffer.ReadSize()));
    row.Clear();
    for (int32_t index = 0; index < row.ReadCount(); ++index)
      EXPECT_TRUE(row.GetValue(index)->ReadNull()) << Utf8(table.Columns.GetColumn(index)->ReadName());
    EXPECT_EQ(Hex(row.Buffer, 0, 17), std::string(34, '0')) << "the header is cleared too";
  }
}

TEST(RowValues, LayoutFollowsTheColumnSizes) {
  // Offsets from 17, each stored column Size + 1 bytes, large objects 9.
  TTable unicode(kUnicode);
  EXPECT_EQ(unicode.Column(u"__RowID").ReadRowOffset(), 17);
  EXPECT_EQ(unicode.Column(u"Name").ReadRowOffset(), 22);
  EXPECT_EQ(unicode.Column(u"Name").ReadSize(), 22);
  EXPECT_EQ(unicode.Column(u"Code").ReadRowOffset(), 45);
  EXPECT_EQ(unicode.Column(u"Data").ReadRowOffset() + 9, unicode.Columns.ReadRowsetRowSize());
  TTable ansi(kAnsi);
  EXPECT_EQ(ansi.Column(u"Name").ReadSize(), 12);
  EXPECT_EQ(ansi.Column(u"Code").ReadRowOffset(), 35);
}

TEST(StaticRowValue, WritesEachTypeInPlaceInTheSlotLayout) {
  struct TCase {
    int32_t CharacterSet;
    const char16_t* Column;
    std::function<void(TKDBValue&)> Write;
    int32_t FieldBytes;  // how much of the value field to show
    const char* Slot;    // not-null byte, then the field
  };
  const TCase cases[] = {
      {kUnicode, u"Name", [](TKDBValue& v) { v.WriteAsString(u"Ann"); }, 8, "01030041006E006E00"},
      {kAnsi, u"Name", [](TKDBValue& v) { v.WriteAsString(u"Ann"); }, 5, "010300416E6E"},
      {kUnicode, u"Code", [](TKDBValue& v) { v.WriteAsString(u"AB"); }, 8, "014100420020002000"},
      {kAnsi, u"Code", [](TKDBValue& v) { v.WriteAsString(u"AB"); }, 4, "0141422020"},
      {kAnsi, u"Raw",
       [](TKDBValue& v) {
         v.WriteAsBytes({1, 2});
       },
       4, "0102000102"},
      {kAnsi, u"Fix", [](TKDBValue& v) { v.WriteAsBytes({9}); }, 3, "01090000"},
      {kAnsi, u"Flag", [](TKDBValue& v) { v.WriteAsBoolean(true); }, 1, "0101"},
      {kAnsi, u"Small", [](TKDBValue& v) { v.WriteAsSmallInt(-2); }, 2, "01FEFF"},
      {kAnsi, u"Count", [](TKDBValue& v) { v.WriteAsInteger(258); }, 4, "0102010000"},
      {kAnsi, u"Big", [](TKDBValue& v) { v.WriteAsLargeInt(1); }, 8, "010100000000000000"},
      {kAnsi, u"Ratio", [](TKDBValue& v) { v.WriteAsDouble(1.5); }, 8, "01000000000000F83F"},
      {kAnsi, u"Amount", [](TKDBValue& v) { v.WriteAsString(u"12.34"); }, 8, "0108E2010000000000"},
      {kAnsi, u"Day", [](TKDBValue& v) { v.WriteAsDate(1); }, 4, "0101000000"},
      {kAnsi, u"Stamp", [](TKDBValue& v) { v.WriteAsTimeStamp(86400001); }, 8, "01015C260500000000"},
      // Large objects keep only block number (0: not stored yet) and size in the slot.
      {kUnicode, u"Notes", [](TKDBValue& v) { v.WriteAsString(u"Hi"); }, 8, "010000000004000000"},
      {kAnsi, u"Notes", [](TKDBValue& v) { v.WriteAsString(u"Hi"); }, 8, "010000000002000000"},
  };
  for (const TCase& test : cases) {
    TTable table(test.CharacterSet);
    TTestRowValues row(test.CharacterSet, table.Columns);
    row.Clear();
    TKDBRowValue& value = Value(row, test.Column);
    test.Write(value);
    EXPECT_EQ(SlotHex(row.Buffer, value.ReadColumn(), test.FieldBytes), test.Slot)
        << Utf8(test.Column) << " in character set " << test.CharacterSet;
    EXPECT_FALSE(value.ReadNull());
    EXPECT_TRUE(value.ReadModified());
  }
}

TEST(StaticRowValue, ReadsBackWhatTheSlotHolds) {
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    TTable table(characterSet);
    TTestRowValues row(characterSet, table.Columns);
    row.Clear();
    Value(row, u"Name").WriteAsString(u"Zoë");
    Value(row, u"Code").WriteAsString(u"AB");
    Value(row, u"Notes").WriteAsString(u"Long notes");
    Value(row, u"Amount").WriteAsString(u"-3.5");
    Value(row, u"Raw").WriteAsBytes({7, 8, 9});
    EXPECT_EQ(Utf8(Value(row, u"Name").ReadAsString()), "Zoë");
    EXPECT_EQ(Value(row, u"Name").ReadLength(), 3);
    EXPECT_EQ(Utf8(Value(row, u"Code").ReadAsString()), "AB  ") << "fixed text keeps its padding";
    EXPECT_EQ(Value(row, u"Code").ReadLength(), 4);
    EXPECT_EQ(Utf8(Value(row, u"Notes").ReadAsString()), "Long notes");
    EXPECT_EQ(Value(row, u"Notes").ReadLength(), 10) << "characters, not bytes";
    EXPECT_EQ(Utf8(Value(row, u"Amount").ReadAsString()), "-3.5");
    EXPECT_EQ(Value(row, u"Raw").ReadAsBytes(), (TKDBBytes{7, 8, 9}));
    // Buffer getters answer the slot itself, or an aligned copy of UTF-16 units at an odd
    // address.
    int32_t length = 0;
    const uint8_t* slotText = row.Buffer.ReadMemory() + table.Column(u"Name").ReadRowOffset() + 3;
    if (characterSet == kUnicode) {
      const char16_t* text = Value(row, u"Name").GetRawUnicodeBuffer(length);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(text) % 2, 0u);
      EXPECT_EQ(std::memcmp(text, slotText, 6), 0);
    } else {
      const char* text = Value(row, u"Name").GetRawAnsiBuffer(length);
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(text), slotText);
    }
    EXPECT_EQ(length, 3);
    Value(row, u"Name").WriteNull(true);
    EXPECT_TRUE(Value(row, u"Name").ReadNull());
  }
}

TEST(StaticRowValue, VaryingTextFollowsTheTruncationRule) {
  struct TCase {
    bool RaiseTruncationErrors;
    const char16_t* Text;
    const char* Result;  // the stored text, or the error
  };
  const TCase cases[] = {
      {true, u"abcdefghij    ", "abcdefghij"},  // trailing blanks beyond the length are dropped
      {true, u"abcdefghijk",
       "1011: An error occurred with the column Name (The value abcdefghijk would result in truncation)"},
      {false, u"abcdefghijklmn", "abcdefghij"},
      {true, u"", ""},
  };
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    for (const TCase& test : cases) {
      TTable table(characterSet);
      TTestRowValues row(characterSet, table.Columns);
      row.Clear();
      row.WriteRaiseTruncationErrors(test.RaiseTruncationErrors);
      TKDBRowValue& name = Value(row, u"Name");
      std::string error = EngineError([&] { name.WriteAsString(test.Text); });
      EXPECT_EQ(error == "no error" ? Utf8(name.ReadAsString()) : error, test.Result)
          << Utf8(test.Text) << " in character set " << characterSet;
    }
  }
}

TEST(StaticRowValue, BytesFollowTheLengthOfTheirColumn) {
  TTable table(kUnicode);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  EXPECT_EQ(EngineError([&] {
              Value(row, u"Raw").WriteAsBytes({1, 2, 3, 4, 5});
            }),
            "1011: An error occurred with the column Raw (The value 0102030405 would result in truncation)");
  row.WriteRaiseTruncationErrors(false);
  Value(row, u"Raw").WriteAsBytes({1, 2, 3, 4, 5});
  EXPECT_EQ(Value(row, u"Raw").ReadAsBytes(), (TKDBBytes{1, 2, 3, 4})) << "cut to the column's length";
  Value(row, u"Fix").WriteAsBytes({1, 2, 3, 4});
  EXPECT_EQ(Value(row, u"Fix").ReadAsBytes(), (TKDBBytes{1, 2, 3}));
  // Fixed text is cut to its length too, without an error.
  Value(row, u"Code").WriteAsString(u"ABCDEF");
  EXPECT_EQ(Utf8(Value(row, u"Code").ReadAsString()), "ABCD");
}

TEST(RowValue, ErrorsNameTheColumn) {
  TTable table(kUnicode);
  TKDBCursorTableColumn& count = *table.Columns.FindByName(u"Count", true);
  count.WriteReadOnly(true);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  EXPECT_EQ(
      EngineError([&] { Value(row, u"Small").WriteAsInteger(70000); }),
      "1011: An error occurred with the column Small (The value 70000 is out of the range of permissible "
      "values for the SmallInt type)");
  EXPECT_EQ(
      EngineError([&] { Value(row, u"Count").WriteAsString(u"many"); }),
      "1011: An error occurred with the column Count (A conversion error occurred with the value many)");
  EXPECT_EQ(EngineError([&] { Value(row, u"Count").CheckReadOnly(); }),
            "1011: An error occurred with the column Count (The assignment target is read-only)");
  EXPECT_EQ(EngineError([&] { Value(row, u"Small").CheckReadOnly(); }), "no error");
}

namespace {
// Count, and Total computed over it (twice Count).
struct TComputedTable {
  TComputedTable() : Columns(kUnicode) {
    Columns.AddColumn(u"__RowID", DataTypeInteger).WriteHidden(true);
    Columns.AddColumn(u"Count", DataTypeInteger);
    TKDBCursorTableColumn& total = Columns.AddColumn(u"Total", DataTypeInteger);
    total.WriteComputed(true, nullptr);
    Columns.AddColumn(u"Label", DataTypeCharacter, SubTypeVarying, 8);
    Columns.GetTableColumn(1)->AddReferencingColumn(2);
  }
  TKDBCursorTableColumns Columns;
};

void Doubling(TKDBRowValues& Row, TKDBValue& Result) {
  TKDBValue& count = *Row.GetValue(1);
  if (count.ReadNull())
    Result.WriteNull(true);
  else
    Result.WriteAsInteger(count.ReadAsInteger() * 2);
}
}  // namespace

TEST(RowValue, MarkingModifiedReachesReferencingColumnsAndTheRow) {
  TComputedTable table;
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  EXPECT_FALSE(row.ReadModified());
  row.GetValue(1)->WriteAsInteger(5);
  EXPECT_TRUE(row.GetValue(1)->ReadModified());
  EXPECT_TRUE(row.GetValue(2)->ReadModified()) << "the computed column over Count";
  EXPECT_FALSE(row.GetValue(3)->ReadModified());
  EXPECT_TRUE(row.ReadModified());
  // After a reset LastModified still tells what had changed.
  row.Reset();
  EXPECT_FALSE(row.GetValue(1)->ReadModified());
  EXPECT_TRUE(row.GetValue(1)->ReadLastModified());
  EXPECT_FALSE(row.GetValue(3)->ReadLastModified());
  EXPECT_FALSE(row.ReadModified());
  row.Reset();
  EXPECT_FALSE(row.GetValue(1)->ReadLastModified());
}

// A row is reset for every row a cursor reads or copies, mostly with nothing to undo. Each
// reset still undoes whatever changed since the one before, however many found nothing: the
// marks of a write or a double mark, the mark a reset leaves behind, a BLOB a read loaded.
TEST(RowValues, EveryResetUndoesWhatChangedSinceTheOneBefore) {
  TTable table(kUnicode);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  TKDBRowValue& count = Value(row, u"Count");
  auto& notes = static_cast<TKDBStaticRowValue&>(Value(row, u"Notes"));
  notes.WriteAsString(u"stored");
  row.SaveBlobStreams(1);
  struct TCase {
    const char* Name;
    std::function<void()> Change;
    bool LastModified;  // of Count, after the first reset
  } cases[] = {
      {"nothing", [] {}, false},
      {"a write", [&] { count.WriteAsInteger(3); }, true},
      {"a double mark", [&] { count.MarkModifiedTwice(); }, true},
      {"a BLOB read", [&] { EXPECT_EQ(Utf8(notes.ReadAsString()), "stored"); }, false},
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.Name);
    // Twice: the second reset finds nothing left to undo.
    row.Reset();
    row.Reset();
    item.Change();
    row.Reset();
    EXPECT_FALSE(count.ReadModified());
    EXPECT_EQ(count.ReadLastModified(), item.LastModified);
    EXPECT_FALSE(notes.ReadBlobStreamLoaded()) << "a stored BLOB reloads from its table";
    row.Reset();
    EXPECT_FALSE(count.ReadLastModified()) << "the second reset takes back the mark the first left";
    EXPECT_FALSE(row.ReadModified());
  }
}

// A written row is unmarked whole, mostly with nothing to clear. Each unmarking still steps
// every value's marks down: the mark of a write becomes the last mark, and the next unmarking
// takes back the last mark the one before left, though the value is not marked any more.
TEST(RowValues, EveryUnmarkingStepsDownTheMarksLeftSinceTheOneBefore) {
  TTable table(kUnicode);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  TKDBRowValue& count = Value(row, u"Count");
  struct TCase {
    const char* Name;
    std::function<void()> Change;
    bool LastModified;  // of Count, after the first unmarking
  } cases[] = {
      {"nothing", [] {}, false},
      {"a write", [&] { count.WriteAsInteger(3); }, true},
      {"a double mark", [&] { count.MarkModifiedTwice(); }, true},
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.Name);
    row.WriteModified(false);
    row.WriteModified(false);
    item.Change();
    row.WriteModified(false);
    EXPECT_FALSE(count.ReadModified());
    EXPECT_EQ(count.ReadLastModified(), item.LastModified);
    EXPECT_FALSE(row.ReadModified());
    row.WriteModified(false);
    EXPECT_FALSE(count.ReadLastModified()) << "the second unmarking takes back the mark the first left";
  }
}

// Clearing a row and copying another into it in one pass leaves what the two steps leave: the
// same bytes (header and any tail the source does not reach zeroed) and the same marks.
TEST(RowValues, AClearingCopyLeavesWhatAClearAndACopyLeave) {
  struct TCase {
    const char* Name;
    int64_t TargetExtra;  // bytes the target's buffer has beyond the source's
    bool Marked;          // the target holds written values before the copy
  } cases[] = {
      {"same size", 0, false},
      {"same size, written values", 0, true},
      {"longer target", 9, true},
      {"shorter target", -5, false},
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.Name);
    TTable table(kUnicode);
    TTestRowValues source(kUnicode, table.Columns), twoSteps(kUnicode, table.Columns),
        onePass(kUnicode, table.Columns);
    source.Clear();
    std::memset(source.Buffer.ReadMemory(), 0x5C, 17);
    Value(source, u"Name").WriteAsString(u"Ann");
    Value(source, u"Count").WriteAsInteger(-4);
    for (TTestRowValues* target : {&twoSteps, &onePass}) {
      target->Buffer.WriteSize(source.Buffer.ReadSize() + item.TargetExtra);
      std::memset(target->Buffer.ReadMemory(), 0xAB, static_cast<size_t>(target->Buffer.ReadSize()));
      if (item.Marked) {
        Value(*target, u"Count").WriteAsInteger(9);
        Value(*target, u"Flag").WriteAsBoolean(true);
        target->Reset();
        Value(*target, u"Count").WriteAsInteger(8);
      }
    }
    twoSteps.Clear();
    twoSteps.Assign(source);
    onePass.ClearAndAssign(source);
    const int32_t size = static_cast<int32_t>(twoSteps.Buffer.ReadSize());
    EXPECT_EQ(Hex(onePass.Buffer, 0, size), Hex(twoSteps.Buffer, 0, size));
    EXPECT_EQ(onePass.ReadModified(), twoSteps.ReadModified());
    for (int32_t index = 0; index < twoSteps.ReadCount(); ++index) {
      EXPECT_EQ(onePass.GetValue(index)->ReadModified(), twoSteps.GetValue(index)->ReadModified()) << index;
      EXPECT_EQ(onePass.GetValue(index)->ReadLastModified(), twoSteps.GetValue(index)->ReadLastModified())
          << index;
    }
    EXPECT_EQ(Utf8(Value(onePass, u"Name").ReadAsString()), "Ann");
  }
}

// A copy into a row resets it first: a computed value evaluated over what the row held before
// is evaluated again over what it holds now, however often the row was reset meanwhile.
TEST(RowValues, ACopyIntoARowDropsTheComputedResultsOfWhatItHeld) {
  TComputedTable table;
  TTestRowValues row(kUnicode, table.Columns), other(kUnicode, table.Columns);
  row.Evaluate = other.Evaluate = Doubling;
  row.Clear();
  other.Clear();
  row.GetValue(1)->WriteAsInteger(5);
  other.GetValue(1)->WriteAsInteger(7);
  auto& total = static_cast<TKDBComputedRowValue&>(*row.GetValue(2));
  row.Reset();
  row.Reset();
  EXPECT_EQ(total.ReadAsInteger(), 10);
  row.Assign(other);
  EXPECT_EQ(total.ReadAsInteger(), 14);
}

TEST(RowValue, SkippingTheReferencingLookKeepsEveryFlag) {
  // A row with a computed column refuses the skip: writes keep reaching the computed value.
  TComputedTable computed;
  TTestRowValues withComputed(kUnicode, computed.Columns);
  EXPECT_FALSE(withComputed.SkipReferencingLook());
  withComputed.Clear();
  withComputed.GetValue(1)->WriteAsInteger(5);
  EXPECT_TRUE(withComputed.GetValue(2)->ReadModified());

  // Without one, a skipping row ends every write and clear with the flags of a looking row.
  TKDBCursorTableColumns plainColumns(kUnicode);
  plainColumns.AddColumn(u"Count", DataTypeInteger);
  plainColumns.AddColumn(u"Label", DataTypeCharacter, SubTypeVarying, 8);
  TTestRowValues looking(kUnicode, plainColumns), skipping(kUnicode, plainColumns);
  ASSERT_TRUE(skipping.SkipReferencingLook());
  const std::vector<std::function<void(TKDBRowValues&)>> steps = {
      [](TKDBRowValues& Row) { Row.Clear(); },
      [](TKDBRowValues& Row) { Row.GetValue(0)->WriteAsInteger(7); },
      [](TKDBRowValues& Row) { Row.GetValue(1)->WriteAsString(u"ab"); },
      [](TKDBRowValues& Row) { Row.Clear(); },
      [](TKDBRowValues& Row) { Row.GetValue(1)->WriteNull(true); },
      [](TKDBRowValues& Row) { Row.Reset(); },
      [](TKDBRowValues& Row) { Row.Reset(); },
      [](TKDBRowValues& Row) { Row.WriteModified(true); },
      [](TKDBRowValues& Row) { Row.Clear(); },
  };
  for (size_t step = 0; step < steps.size(); ++step) {
    steps[step](looking);
    steps[step](skipping);
    EXPECT_EQ(skipping.ReadModified(), looking.ReadModified()) << "step " << step;
    for (int32_t index = 0; index < 2; ++index) {
      EXPECT_EQ(skipping.GetValue(index)->ReadModified(), looking.GetValue(index)->ReadModified())
          << "step " << step << " value " << index;
      EXPECT_EQ(skipping.GetValue(index)->ReadLastModified(), looking.GetValue(index)->ReadLastModified())
          << "step " << step << " value " << index;
    }
  }
}

TEST(ComputedRowValue, EvaluatesOnFirstReadAndAgainAfterChanges) {
  TComputedTable table;
  TTestRowValues row(kUnicode, table.Columns);
  row.Evaluate = Doubling;
  row.Clear();
  row.GetValue(1)->WriteAsInteger(21);
  auto& total = static_cast<TKDBComputedRowValue&>(*row.GetValue(2));
  EXPECT_EQ(row.Evaluations, 0) << "nothing is evaluated before it is read";
  EXPECT_EQ(total.ReadAsInteger(), 42);
  EXPECT_EQ(total.ReadAsInteger(), 42);
  EXPECT_EQ(row.Evaluations, 1);
  row.GetValue(1)->WriteAsInteger(5);
  EXPECT_EQ(total.ReadAsInteger(), 10);
  EXPECT_EQ(row.Evaluations, 2);
  // Writes are the expression's alone.
  total.WriteAsInteger(99);
  total.Assign(*row.GetValue(1));
  EXPECT_EQ(total.ReadAsInteger(), 10);
  // A computed value reloaded from a stream keeps what was saved, without evaluating.
  TKDBMemoryStream stream(kUnicode);
  total.Save(stream);
  row.GetValue(1)->WriteAsInteger(1);
  stream.WritePosition(0);
  int32_t before = row.Evaluations;
  total.Load(stream);
  EXPECT_EQ(total.ReadAsInteger(), 10);
  EXPECT_EQ(row.Evaluations, before);
}

TEST(StaticRowValue, AComputedColumnWithoutEvaluationHasNoSlot) {
  TComputedTable table;
  TTestRowValues row(kUnicode, table.Columns, false);
  row.Clear();
  row.GetValue(3)->WriteAsString(u"keep");
  TKDBRowValue& total = *row.GetValue(2);
  EXPECT_NE(dynamic_cast<TKDBStaticRowValue*>(&total), nullptr);
  EXPECT_TRUE(total.ReadNull());
  row.Reset();
  total.WriteAsInteger(7);
  EXPECT_TRUE(total.ReadNull());
  EXPECT_FALSE(total.ReadModified()) << "an ignored write is no change";
  EXPECT_EQ(Utf8(row.GetValue(3)->ReadAsString()), "keep") << "the column after it shares its offset";
  EXPECT_EQ(row.Evaluations, 0);
}

TEST(StaticRowValue, LargeObjectsLoadThroughTheRowAndSaveBack) {
  TTable table(kUnicode);
  table.Columns.FindByName(u"Data", true)->WriteBlobCompression(6);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  TKDBRowValue& data = Value(row, u"Data");
  // Present but never stored (block 0): an empty stream, nothing asked of the row.
  data.WriteNull(false);
  data.Reset();
  EXPECT_EQ(data.ReadBlobStream()->ReadSize(), 0);
  EXPECT_EQ(row.Blobs.Reads, 0);

  // A stored BLOB is fetched on first use with its block number and compression.
  row.Blobs.Blocks[7] = {1, 2, 3, 4, 5};
  data.WriteBlobBlockNumber(7);
  data.WriteBlobSize(5);
  row.Reset();
  EXPECT_EQ(data.ReadSize(), 5) << "the stored size, without loading";
  EXPECT_EQ(row.Blobs.Reads, 0);
  EXPECT_EQ(data.ReadAsBytes(), (TKDBBytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(row.Blobs.Reads, 1);
  EXPECT_TRUE(row.Blobs.LastCompressed);
  EXPECT_FALSE(data.ReadModified()) << "loading is no change";
  data.ReadAsBytes();
  EXPECT_EQ(row.Blobs.Reads, 1) << "loaded once";

  // Only a modified BLOB is written; its new block number and size land in the slot.
  row.SaveBlobStreams(3);
  EXPECT_EQ(row.Blobs.Writes, 0);
  data.WriteAsBytes({9, 9});
  Value(row, u"Notes").WriteAsString(u"abc");
  row.SaveBlobStreams(3);
  EXPECT_EQ(row.Blobs.Writes, 2);
  EXPECT_EQ(row.Blobs.LastRowVersion, 3);
  EXPECT_EQ(data.ReadBlobBlockNumber(), 7) << "the block it had is reused";
  EXPECT_EQ(data.ReadBlobSize(), 2);
  EXPECT_EQ(row.Blobs.Blocks[7], (TKDBBytes{9, 9}));
  EXPECT_EQ(Value(row, u"Notes").ReadBlobBlockNumber(), 1) << "a new block for a BLOB never stored";
  EXPECT_EQ(Value(row, u"Notes").ReadBlobSize(), 6);

  // A damaged slot size is never taken as memory: the store sizes the value from what it holds.
  data.WriteBlobSize(INT32_MAX);
  row.Reset();
  EXPECT_EQ(data.ReadAsBytes(), (TKDBBytes{9, 9}));
  EXPECT_LT(row.Blobs.LargestCapacityHandedOver, 4096);
}

TEST(StaticRowValue, ResetUnloadsBlobsThatCanBeReloaded) {
  TTable table(kUnicode);
  TKDBCursorTableColumn& notes = *table.Columns.FindByName(u"Notes", true);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  auto& value = static_cast<TKDBStaticRowValue&>(Value(row, u"Notes"));
  value.WriteAsString(u"x");
  row.Reset();
  EXPECT_FALSE(value.ReadBlobStreamLoaded()) << "a stored column reloads from its table";
  // A column without an id has nowhere to reload from: its data stays.
  notes.WriteID(0);
  value.WriteAsString(u"only copy");
  row.Reset();
  EXPECT_TRUE(value.ReadBlobStreamLoaded());
  EXPECT_EQ(Utf8(value.ReadAsString()), "only copy");
}

TEST(StaticRowValue, WritingTheBlobStreamMarksTheValue) {
  TTable table(kUnicode);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  TKDBRowValue& data = Value(row, u"Data");
  TKDBMemoryStream* stream = data.ReadBlobStream();
  EXPECT_TRUE(data.ReadNull());
  EXPECT_FALSE(data.ReadModified());
  uint8_t bytes[] = {4, 5, 6};
  stream->Write(bytes, 3);
  EXPECT_FALSE(data.ReadNull());
  EXPECT_TRUE(data.ReadModified());
  EXPECT_EQ(data.ReadAsBytes(), (TKDBBytes{4, 5, 6}));
}

TEST(StaticRowValue, TheStreamOfATextValueFollowsItsSlot) {
  TTable table(kAnsi);
  TTestRowValues row(kAnsi, table.Columns);
  row.Clear();
  TKDBRowValue& name = Value(row, u"Name");
  name.WriteAsString(u"Ann");
  TKDBMemoryStream* stream = name.ReadBlobStream();
  EXPECT_EQ(Hex(*stream, 0, static_cast<int32_t>(stream->ReadSize())), "416E6E");
  // A new value reaches the stream; a write through the stream reaches the slot.
  name.WriteAsString(u"Bo");
  stream = name.ReadBlobStream();
  EXPECT_EQ(Hex(*stream, 0, static_cast<int32_t>(stream->ReadSize())), "426F");
  stream->WritePosition(2);
  stream->Write("b", 1);
  EXPECT_EQ(Utf8(name.ReadAsString()), "Bob");
}

TEST(RowValues, CompareSkipsHiddenColumnsAndAppliesPartialLengthAtTheLastValue) {
  TTable table(kUnicode);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  row.GetValue(0)->WriteAsInteger(99);
  Value(row, u"Name").WriteAsString(u"Anderson");
  TKDBValues key(kUnicode);
  key.Add(testing_values::Integer(1).release());  // the hidden row id: not compared
  key.Add(testing_values::Text("Andrews").release());
  EXPECT_LT(row.Compare(key, 0, false), 0);
  EXPECT_EQ(row.Compare(key, 3, false), 0) << "only the first 3 characters of the last value";
  key.Add(testing_values::Text("ZZ").release());
  EXPECT_LT(row.Compare(key, 3, false), 0) << "the partial length moved to the last value";

  // Listed columns compare in list order, whatever their place in the row.
  TKDBMappedColumns columns;
  columns.Add(&table.Column(u"Count"));
  columns.Add(&table.Column(u"Name"));
  Value(row, u"Count").WriteAsInteger(4);
  TKDBValues values(kUnicode);
  values.Add(testing_values::Integer(4).release());
  values.Add(testing_values::Text("ANDERSON").release());
  EXPECT_NE(row.Compare(values, 0, false, columns), 0);
  EXPECT_EQ(row.Compare(values, 0, true, columns), 0);
}

TEST(StaticRowValue, SavesNumbersInTheFormOfAFreeValue) {
  // The row value writes a number's stream form from its slot; a free value of the same type
  // and contents must give the same bytes, null flag included.
  struct TCase {
    const char16_t* Column;
    const char16_t* Text;  // null: the value is Null
  };
  const TCase cases[] = {{u"Small", u"-12"},
                         {u"Count", u"2147483647"},
                         {u"Big", u"-9000000000"},
                         {u"Ratio", u"-0.125"},
                         {u"Amount", u"-3.5"},
                         {u"Day", u"2001-12-31"},
                         {u"Stamp", u"2001-12-31 23:59:58.5"},
                         {u"Count", nullptr},
                         {u"Ratio", nullptr}};
  TTable table(kAnsi);
  TTestRowValues row(kAnsi, table.Columns);
  for (const TCase& test : cases) {
    row.Clear();
    TKDBRowValue& value = Value(row, test.Column);
    TKDBContainedValue free(kAnsi);
    free.WriteDataType(value.ReadDataType());
    free.WriteSubType(value.ReadSubType());
    free.WriteScale(value.ReadScale());
    if (test.Text != nullptr) {
      value.WriteAsString(test.Text);
      free.WriteAsString(test.Text);
    } else {
      free.WriteNull(true);
    }
    TKDBMemoryStream fromRow(kAnsi), fromFree(kAnsi);
    value.Save(fromRow);
    free.Save(fromFree);
    EXPECT_EQ(Hex(fromRow, 0, static_cast<int32_t>(fromRow.ReadSize())),
              Hex(fromFree, 0, static_cast<int32_t>(fromFree.ReadSize())))
        << Utf8(test.Column) << " " << (test.Text != nullptr ? Utf8(test.Text) : "NULL");
    EXPECT_EQ(fromRow.ReadSize(),
              test.Text != nullptr ? 1 + GetDataTypeBinarySize(kAnsi, value.ReadDataType(), 0) : 1);
  }
}

TEST(RowValues, StreamFormCarriesTheSlotsAndModifiedFlags) {
  TComputedTable table;
  TTestRowValues source(kUnicode, table.Columns);
  source.Clear();
  source.GetValue(1)->WriteAsInteger(3);
  source.GetValue(3)->WriteAsString(u"abc");
  source.Reset();
  source.GetValue(3)->WriteAsString(u"xyz");
  TKDBMemoryStream stream(kUnicode);
  source.Save(stream, true);
  EXPECT_EQ(stream.ReadSize(), table.Columns.ReadRowsetRowSize() - 17 + 4);

  TTestRowValues target(kUnicode, table.Columns);
  target.Clear();
  stream.WritePosition(0);
  target.Load(stream, true);
  EXPECT_EQ(target.GetValue(1)->ReadAsInteger(), 3);
  EXPECT_EQ(Utf8(target.GetValue(3)->ReadAsString()), "xyz");
  EXPECT_FALSE(target.GetValue(1)->ReadModified());
  EXPECT_TRUE(target.GetValue(3)->ReadModified());

  // A stream cut short is refused before anything changes.
  TKDBMemoryStream shortStream(kUnicode);
  shortStream.Write(stream.ReadMemory(), 10);
  shortStream.WritePosition(0);
  EXPECT_THROW(target.Load(shortStream, false), EKDBStreamError);
  EXPECT_EQ(Utf8(target.GetValue(3)->ReadAsString()), "xyz");
}

TEST(RowValues, AssignCopiesTheSlotsButNotTheHeader) {
  TTable table(kUnicode);
  TTestRowValues source(kUnicode, table.Columns);
  TTestRowValues target(kUnicode, table.Columns);
  source.Clear();
  target.Clear();
  std::memset(source.Buffer.ReadMemory(), 0x5A, 17);
  Value(source, u"Name").WriteAsString(u"Copy");
  Value(source, u"Count").WriteAsInteger(12);
  target.Assign(source);
  EXPECT_EQ(Utf8(Value(target, u"Name").ReadAsString()), "Copy");
  EXPECT_EQ(Value(target, u"Count").ReadAsInteger(), 12);
  EXPECT_EQ(Hex(target.Buffer, 0, 17), std::string(34, '0'));
  EXPECT_FALSE(target.ReadModified()) << "a block copy is no edit";
  // From a list of plain values: value by value.
  TKDBValues plain(kUnicode);
  plain.Add(testing_values::Integer(1).release());
  plain.Add(testing_values::Text("Plain").release());
  target.Assign(plain);
  EXPECT_EQ(Utf8(Value(target, u"Name").ReadAsString()), "Plain");
}

// A reader binds one set of values to row after row: whatever a value held for the last row
// (a stream copy of its text, a loaded BLOB, a modified mark) must not show through on the next.
TEST(RowValues, RebindingShowsTheNewRowAndNothingOfTheLastOne) {
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    TTable table(characterSet);
    // The rows are written by other values, as rows come from the file: the reader's values
    // start clean, with nothing modified.
    TTestRowValues writer(characterSet, table.Columns);
    TKDBMemoryStream first(characterSet), second(characterSet);
    auto fill = [&](TKDBMemoryStream& Target, const std::function<void()>& Write) {
      writer.Clear();
      Write();
      writer.SaveBlobStreams(1);
      Target.WriteSize(writer.Buffer.ReadSize());
      std::memcpy(Target.ReadMemory(), writer.Buffer.ReadMemory(), static_cast<size_t>(Target.ReadSize()));
    };
    fill(first, [&] {
      Value(writer, u"Name").WriteAsString(u"Ann");
      Value(writer, u"Count").WriteAsInteger(5);
      Value(writer, u"Notes").WriteAsString(u"first");
    });
    // A name at the column's full length, Count NULL, a BLOB of its own.
    fill(second, [&] {
      Value(writer, u"Name").WriteAsString(u"Bartholome");
      Value(writer, u"Notes").WriteAsString(u"second notes");
    });
    TTestRowValues row(characterSet, table.Columns);
    row.Blobs.Blocks = writer.Blobs.Blocks;
    row.SetBufferStream(&first);

    // On the first row: every kind of state a value keeps between reads.
    EXPECT_EQ(Value(row, u"Count").ReadAsInteger(), 5);
    EXPECT_EQ(Value(row, u"Name").ReadBlobStream()->ReadSize(), characterSet == kUnicode ? 6 : 3);
    EXPECT_EQ(Utf8(Value(row, u"Notes").ReadAsString()), "first");
    Value(row, u"Small").WriteAsInteger(2);
    ASSERT_TRUE(row.ReadModified());

    row.SetBufferStream(&second);
    EXPECT_FALSE(row.ReadModified());
    for (int32_t index = 0; index < row.ReadCount(); ++index)
      EXPECT_FALSE(row.GetValue(index)->ReadModified()) << Utf8(table.Columns.GetColumn(index)->ReadName());
    EXPECT_EQ(Utf8(Value(row, u"Name").ReadAsString()), "Bartholome");
    EXPECT_EQ(Value(row, u"Name").ReadBlobStream()->ReadSize(), characterSet == kUnicode ? 20 : 10)
        << "the stream copies the new slot";
    EXPECT_TRUE(Value(row, u"Count").ReadNull());
    EXPECT_EQ(Value(row, u"Count").ReadAsInteger(), 0) << "NULL reads as 0";
    EXPECT_EQ(Utf8(Value(row, u"Notes").ReadAsString()), "second notes");
    EXPECT_TRUE(Value(row, u"Small").ReadNull());
  }
}

TEST(RowValues, BlobBlockNumbersCopyAndClear) {
  TTable table(kUnicode);
  TTestRowValues source(kUnicode, table.Columns);
  TTestRowValues target(kUnicode, table.Columns);
  source.Clear();
  target.Clear();
  Value(source, u"Notes").WriteBlobBlockNumber(11);
  Value(source, u"Data").WriteBlobBlockNumber(12);
  target.SetBlobBlockNumbers(source);
  EXPECT_EQ(Value(target, u"Notes").ReadBlobBlockNumber(), 11);
  EXPECT_EQ(Value(target, u"Data").ReadBlobBlockNumber(), 12);
  target.ClearBlobBlockNumbers();
  EXPECT_EQ(Value(target, u"Notes").ReadBlobBlockNumber(), 0);
  EXPECT_EQ(Value(target, u"Data").ReadBlobBlockNumber(), 0);
}

TEST(StaticRowValue, ADamagedBufferNeverReadsOutsideTheSlot) {
  TTable table(kUnicode);
  TTestRowValues row(kUnicode, table.Columns);
  row.Clear();
  // A varying count far beyond the column's length is damage, reported as such.
  const TKDBCursorTableColumn& name = table.Column(u"Name");
  uint8_t* slot = row.Buffer.ReadMemory() + name.ReadRowOffset();
  slot[0] = 1;
  slot[1] = 0xFF;
  slot[2] = 0xFF;
  const std::string damaged = "601: The column Name is corrupt (The stored value is longer than the column)";
  EXPECT_EQ(EngineError([&] { Value(row, u"Name").ReadLength(); }), damaged);
  EXPECT_EQ(EngineError([&] { Value(row, u"Name").ReadAsString(); }), damaged);
  EXPECT_EQ(EngineError([&] { Value(row, u"Name").ReadAsBytes(); }), damaged);
  // A buffer shorter than the layout is refused, not overrun.
  TKDBMemoryStream shortBuffer(kUnicode);
  shortBuffer.WriteSize(30);
  row.SetBufferStream(&shortBuffer);
  EXPECT_THROW(Value(row, u"Data").ReadNull(), ERangeError);
  EXPECT_THROW(Value(row, u"Data").WriteAsBytes({1}), ERangeError);
  // The number fields are read without the null byte's look first: they are refused alike.
  EXPECT_THROW(Value(row, u"Data").ReadBlobBlockNumber(), ERangeError);
  EXPECT_THROW(Value(row, u"Count").GetRawInteger(), ERangeError);
  row.SetBufferStream(nullptr);
  EXPECT_THROW(Value(row, u"Count").ReadNull(), EInvalidOperation);
  EXPECT_THROW(Value(row, u"Ratio").GetRawDouble(), EInvalidOperation);
}

// A row id stamped in one store leaves what the two raw writes leave, from any state the value
// was in: the slot's bytes, both marks and the row's, and the marks after the row's unmarking
// and reset; a buffer too short for the slot is refused alike.
TEST(StaticRowValue, OneStoreOfANotNullIntegerLeavesWhatTheTwoRawWritesLeave) {
  TTable table(kUnicode);
  struct TCase {
    const char* Name;
    std::function<void(TKDBRowValues&)> Before;
  } cases[] = {
      {"a cleared row", [](TKDBRowValues&) {}},
      {"a number written", [](TKDBRowValues& Row) { Value(Row, u"Count").WriteAsInteger(-5); }},
      {"a number written and unmarked",
       [](TKDBRowValues& Row) {
         Value(Row, u"Count").WriteAsInteger(-5);
         Row.WriteModified(false);
       }},
      {"a number written and reset",
       [](TKDBRowValues& Row) {
         Value(Row, u"Count").WriteAsInteger(-5);
         Row.Reset();
       }},
      {"a Null written", [](TKDBRowValues& Row) { Value(Row, u"Count").WriteNull(true); }},
  };
  auto marks = [](TKDBRowValues& Row) {
    TKDBRowValue& count = Value(Row, u"Count");
    return std::vector<bool>{count.ReadModified(), count.ReadLastModified(), Row.ReadModified()};
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.Name);
    TTestRowValues twoWrites(kUnicode, table.Columns), oneStore(kUnicode, table.Columns);
    for (TTestRowValues* row : {&twoWrites, &oneStore}) {
      row->Clear();
      item.Before(*row);
    }
    Value(twoWrites, u"Count").SetRawNull(false);
    Value(twoWrites, u"Count").SetRawInteger(123456);
    static_cast<TKDBStaticRowValue&>(Value(oneStore, u"Count")).StoreNotNullInteger(123456);
    const int32_t size = static_cast<int32_t>(oneStore.Buffer.ReadSize());
    EXPECT_EQ(Hex(oneStore.Buffer, 0, size), Hex(twoWrites.Buffer, 0, size));
    EXPECT_EQ(marks(oneStore), marks(twoWrites));
    EXPECT_EQ(Value(oneStore, u"Count").ReadAsInteger(), 123456);
    for (TTestRowValues* row : {&twoWrites, &oneStore}) row->WriteModified(false);
    EXPECT_EQ(marks(oneStore), marks(twoWrites)) << "after the row's unmarking";
    for (TTestRowValues* row : {&twoWrites, &oneStore}) row->Reset();
    EXPECT_EQ(marks(oneStore), marks(twoWrites)) << "after the row's reset";
  }
  TTestRowValues row(kUnicode, table.Columns);
  TKDBMemoryStream shortBuffer(kUnicode);
  shortBuffer.WriteSize(30);
  row.SetBufferStream(&shortBuffer);
  EXPECT_THROW(static_cast<TKDBStaticRowValue&>(Value(row, u"Count")).StoreNotNullInteger(1), ERangeError);
}

// A number written into a value of its own type, or an ANSI text into a text value, takes one
// look at the slot where it fits, and leaves what the two raw writes leave from any state the
// value was in: the slot's bytes, both marks and the row's, the marks after the row's
// unmarking and reset, and any error. A text longer than the column (cut, or refused with the
// truncation rule), a slot too narrow for the number (a value retyped over a narrower column)
// or a slot not whole inside the buffer takes the checked writes, with nothing written past
// the slot.
TEST(StaticRowValue, AValueWrittenInOneLookLeavesWhatTheTwoRawWritesLeave) {
  struct TWrite {
    const char* Name;
    const char16_t* Column;
    std::function<void(TKDBValue&)> OneLook;
    std::function<void(TKDBValue&)> TwoWrites;
  };
  auto text = [](const char* Name, std::string Text) {
    return TWrite{Name, u"Name", [Text](TKDBValue& V) { V.WriteAsAnsiString(Text); },
                  [Text](TKDBValue& V) {
                    V.SetRawNull(false);
                    V.SetRawAnsiString(Text);
                  }};
  };
  const TWrite writes[] = {
      {"an integer", u"Count", [](TKDBValue& V) { V.WriteAsInteger(123456); },
       [](TKDBValue& V) {
         V.SetRawNull(false);
         V.SetRawInteger(123456);
       }},
      {"a float", u"Ratio", [](TKDBValue& V) { V.WriteAsDouble(-2.75); },
       [](TKDBValue& V) {
         V.SetRawNull(false);
         V.SetRawDouble(-2.75);
       }},
      text("a short text", "abc"),
      text("an empty text", ""),
      text("a text as long as the column", "abcdefghij"),
      text("a text with blanks beyond the column", "abcdefghij   "),
      text("a text longer than the column", "abcdefghijk"),
  };
  struct TState {
    const char* Name;
    std::function<void(TKDBRowValues&, TKDBValue&)> Before;
  } states[] = {
      {"a cleared row", [](TKDBRowValues&, TKDBValue&) {}},
      {"a value written", [](TKDBRowValues&, TKDBValue& V) { V.WriteAsString(u"5"); }},
      {"a value written and unmarked",
       [](TKDBRowValues& Row, TKDBValue& V) {
         V.WriteAsString(u"5");
         Row.WriteModified(false);
       }},
      {"a value written and reset",
       [](TKDBRowValues& Row, TKDBValue& V) {
         V.WriteAsString(u"5");
         Row.Reset();
       }},
      {"a Null written", [](TKDBRowValues&, TKDBValue& V) { V.WriteNull(true); }},
  };
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    TTable table(characterSet);
    for (const TWrite& write : writes) {
      auto marks = [&](TKDBRowValues& Row) {
        TKDBRowValue& value = Value(Row, write.Column);
        return std::vector<bool>{value.ReadModified(), value.ReadLastModified(), Row.ReadModified()};
      };
      for (const TState& state : states) {
        for (const bool raise : {true, false}) {
          SCOPED_TRACE(std::string(write.Name) + " into " + state.Name + " in character set " +
                       std::to_string(characterSet) + (raise ? ", truncation raising" : ", cutting"));
          TTestRowValues twoWrites(characterSet, table.Columns), oneLook(characterSet, table.Columns);
          for (TTestRowValues* row : {&twoWrites, &oneLook}) {
            row->Clear();
            row->WriteRaiseTruncationErrors(raise);
            state.Before(*row, Value(*row, write.Column));
          }
          const std::string twoError = EngineError([&] { write.TwoWrites(Value(twoWrites, write.Column)); });
          EXPECT_EQ(EngineError([&] { write.OneLook(Value(oneLook, write.Column)); }), twoError);
          const int32_t size = static_cast<int32_t>(oneLook.Buffer.ReadSize());
          EXPECT_EQ(Hex(oneLook.Buffer, 0, size), Hex(twoWrites.Buffer, 0, size));
          EXPECT_EQ(marks(oneLook), marks(twoWrites));
          for (TTestRowValues* row : {&twoWrites, &oneLook}) row->WriteModified(false);
          EXPECT_EQ(marks(oneLook), marks(twoWrites)) << "after the row's unmarking";
          for (TTestRowValues* row : {&twoWrites, &oneLook}) row->Reset();
          EXPECT_EQ(marks(oneLook), marks(twoWrites)) << "after the row's reset";
        }
      }
    }
  }
  // The float's eight bytes do not fit the integer's slot: refused, the next slot untouched.
  TTable table(kUnicode);
  TTestRowValues narrow(kUnicode, table.Columns);
  narrow.Clear();
  const TKDBCursorTableColumn& big = table.Column(u"Big");
  const std::string bigBefore = Hex(narrow.Buffer, big.ReadRowOffset(), big.ReadSize());
  Value(narrow, u"Count").WriteDataType(DataTypeFloat);
  EXPECT_EQ(EngineError([&] { Value(narrow, u"Count").WriteAsDouble(1.5); }),
            "601: The column Count is corrupt (The stored value does not fit the column's slot)");
  EXPECT_EQ(Hex(narrow.Buffer, big.ReadRowOffset(), big.ReadSize()), bigBefore);
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    TTable shortTable(characterSet);
    TTestRowValues row(characterSet, shortTable.Columns);
    TKDBMemoryStream shortBuffer(characterSet);
    shortBuffer.WriteSize(20);
    row.SetBufferStream(&shortBuffer);
    EXPECT_THROW(Value(row, u"Count").WriteAsInteger(1), ERangeError);
    EXPECT_THROW(Value(row, u"Ratio").WriteAsDouble(1.5), ERangeError);
    EXPECT_THROW(Value(row, u"Name").WriteAsAnsiString("abc"), ERangeError);
  }
}

// A dataset field's text buffer loaded into a row leaves the slot bytes, the marks, the value,
// the stream copy and the error the inherited load leaves, text by text and state by state:
// texts that fit take the one-look store, the rest the checked path.
TEST(StaticRowValue, LoadingAFieldsTextLeavesWhatTheInheritedLoadLeaves) {
  TTable table(kUnicode);
  struct TBefore {
    const char* Name;
    std::function<void(TKDBRowValues&)> Make;
  } befores[] = {
      {"a cleared row", [](TKDBRowValues&) {}},
      {"a text written", [](TKDBRowValues& Row) { Value(Row, u"Name").WriteAsString(u"Previous"); }},
      {"a text written and unmarked",
       [](TKDBRowValues& Row) {
         Value(Row, u"Name").WriteAsString(u"Previous");
         Row.WriteModified(false);
       }},
      {"a text written and reset",
       [](TKDBRowValues& Row) {
         Value(Row, u"Name").WriteAsString(u"Previous");
         Row.Reset();
       }},
      {"a text whose stream was read",
       [](TKDBRowValues& Row) {
         Value(Row, u"Name").WriteAsString(u"Previous");
         Value(Row, u"Name").ReadBlobStream();
       }},
      {"a Null written", [](TKDBRowValues& Row) { Value(Row, u"Name").WriteNull(true); }},
  };
  // The column Name is 10 characters wide.
  const char16_t* const texts[] = {u"abc", u"", u"Zo\u00EB \u010Capek", u"\U0001F600ab", u"abcdefghij",
                                   u"abcdefghijk", u"abcdefghij    ", u"abcdefghijklmn"};
  auto marks = [](TKDBRowValues& Row, const char16_t* Column) {
    TKDBRowValue& value = Value(Row, Column);
    return std::vector<bool>{value.ReadModified(), value.ReadLastModified(), Row.ReadModified()};
  };
  for (bool raiseTruncation : {true, false}) {
    for (const char16_t* column : {u"Name", u"Code"}) {
      for (const TBefore& before : befores) {
        for (const char16_t* text : texts) {
          SCOPED_TRACE(std::string(before.Name) + ", column " + Utf8(column) + ", text " + Utf8(text) +
                       (raiseTruncation ? ", truncation errors" : ""));
          // The field's buffer: the text and its NUL, at an odd address as a record buffer may
          // hand it over.
          const KString units(text);
          std::vector<uint8_t> buffer(1 + (units.size() + 1) * 2, 0);
          std::memcpy(buffer.data() + 1, units.data(), units.size() * 2);
          TTestRowValues inherited(kUnicode, table.Columns), loaded(kUnicode, table.Columns);
          for (TTestRowValues* row : {&inherited, &loaded}) {
            row->Clear();
            row->WriteRaiseTruncationErrors(raiseTruncation);
            before.Make(*row);
          }
          TKDBRowValue& expected = Value(inherited, column);
          TKDBRowValue& actual = Value(loaded, column);
          const std::string expectedError =
              EngineError([&] { expected.TKDBValue::LoadRaw(buffer.data() + 1, true); });
          EXPECT_EQ(EngineError([&] { actual.LoadRaw(buffer.data() + 1, true); }), expectedError);
          const int32_t size = static_cast<int32_t>(loaded.Buffer.ReadSize());
          EXPECT_EQ(Hex(loaded.Buffer, 0, size), Hex(inherited.Buffer, 0, size));
          EXPECT_EQ(marks(loaded, column), marks(inherited, column));
          EXPECT_EQ(Utf8(actual.ReadAsString()), Utf8(expected.ReadAsString()));
          TKDBMemoryStream* stream = actual.ReadBlobStream();
          TKDBMemoryStream* expectedStream = expected.ReadBlobStream();
          EXPECT_EQ(Hex(*stream, 0, static_cast<int32_t>(stream->ReadSize())),
                    Hex(*expectedStream, 0, static_cast<int32_t>(expectedStream->ReadSize())))
              << "the stream copy follows the slot";
        }
      }
    }
  }
}

// The one-look slot reads that keys and probes take answer what the virtual reads answer, slot
// state by slot state, and refuse damage with the same error.
TEST(StaticRowValue, OneLookSlotReadsAgreeWithTheValueReads) {
  struct TCase {
    const char16_t* Column;
    std::vector<uint8_t> Field;  // the slot's bytes after the not-null byte
    bool Null;
    const char* Expected;  // the text, the number, or the error
  };
  const TCase cases[] = {
      {u"Name", {3, 0, 'a', 'b', 'c'}, false, "abc"},
      {u"Name", {0, 0}, false, ""},
      {u"Name", {10, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, false, "0123456789"},
      {u"Name", {11, 0}, false, "601: The column Name is corrupt (The stored value is longer than the column)"},
      {u"Name", {0xFF, 0xFF}, true, "NULL"},
      {u"Code", {'A', 'B', ' ', ' '}, false, "AB  "},
      {u"Code", {'A', 'B', ' ', ' '}, true, "NULL"},
      {u"Small", {0xFE, 0xFF}, false, "-2"},
      {u"Count", {0x00, 0x00, 0x00, 0x80}, false, "-2147483648"},
      {u"Count", {0x01, 0x02, 0x03, 0x04}, true, "NULL"},
      {u"Big", {0x01, 0, 0, 0, 0, 0, 0, 0x01}, false, "72057594037927937"},
  };
  TTable table(kAnsi);
  TTestRowValues row(kAnsi, table.Columns);
  for (const TCase& test : cases) {
    row.Clear();
    uint8_t* slot = row.Buffer.ReadMemory() + table.Column(test.Column).ReadRowOffset();
    slot[0] = test.Null ? 0 : 1;
    std::copy(test.Field.begin(), test.Field.end(), slot + 1);
    auto& value = static_cast<TKDBStaticRowValue&>(Value(row, test.Column));
    const bool text = value.ReadDataType() == DataTypeCharacter;
    // What the value's own reads give, as text.
    auto viaValue = [&] {
      if (value.ReadNull()) return std::string("NULL");
      if (!text) return std::to_string(value.ReadAsLargeInt());
      int32_t length = 0;
      const char* data = value.GetRawAnsiBuffer(length);
      return std::string(data == nullptr ? "" : data, static_cast<size_t>(length));
    };
    auto viaSlot = [&] {
      bool null = false;
      if (!text) {
        int64_t number = 0;
        EXPECT_TRUE(value.ReadSlotInteger(number, null));
        return null ? std::string("NULL") : std::to_string(number);
      }
      const char* data = nullptr;
      int32_t length = -1;
      EXPECT_TRUE(value.ReadSlotAnsi(data, length, null));
      if (null) return std::string("NULL");
      EXPECT_EQ(data == nullptr, length == 0) << "no units, no data";
      return std::string(data == nullptr ? "" : data, static_cast<size_t>(length));
    };
    const std::string label = Utf8(test.Column) + " holding " + test.Expected;
    const bool damaged = std::string(test.Expected).rfind("601", 0) == 0;
    if (damaged) {
      EXPECT_EQ(EngineError([&] { viaValue(); }), test.Expected) << label;
      EXPECT_EQ(EngineError([&] { viaSlot(); }), test.Expected) << label;
    } else {
      EXPECT_EQ(viaValue(), test.Expected) << label;
      EXPECT_EQ(viaSlot(), test.Expected) << label;
    }
  }
  // A buffer shorter than the layout is refused by both, not overrun.
  TKDBMemoryStream shortBuffer(kAnsi);
  shortBuffer.WriteSize(table.Column(u"Name").ReadRowOffset() + 2);
  row.SetBufferStream(&shortBuffer);
  const char* data = nullptr;
  int32_t length = 0;
  bool null = false;
  int64_t number = 0;
  auto& name = static_cast<TKDBStaticRowValue&>(Value(row, u"Name"));
  auto& count = static_cast<TKDBStaticRowValue&>(Value(row, u"Count"));
  EXPECT_THROW(name.ReadSlotAnsi(data, length, null), ERangeError);
  EXPECT_THROW(count.ReadSlotInteger(number, null), ERangeError);
  row.SetBufferStream(nullptr);
}

TEST(RowLocks, RecordOwnedAndBorrowedLocksByRowNumber) {
  TKDBRowLocks locks;
  TKDBBaseObject owner;
  locks.Add(&owner, 7, true);
  locks.Add(nullptr, 7, false);  // already locked: the first lock stays
  locks.Add(&owner, 3, false);
  locks.Add(&owner, 0, false);  // not a row
  EXPECT_EQ(locks.ReadCount(), 2);
  TKDBRowLock* lock = nullptr;
  ASSERT_TRUE(locks.Find(7, lock));
  EXPECT_EQ(lock->ReadOwner(), &owner);
  EXPECT_TRUE(lock->ReadKeepTransaction());

  TKDBRowLock borrowed(&owner, false);
  locks.AddRowLock(9, &borrowed);
  int32_t rowNumber = 0;
  std::vector<int32_t> found;
  while (locks.FindNext(rowNumber)) found.push_back(rowNumber);
  EXPECT_EQ(found, (std::vector<int32_t>{3, 7, 9}));

  // Delete hands an owned lock back; Remove frees owned locks only (the sanitizers would see
  // a double free of the borrowed one).
  std::unique_ptr<TKDBRowLock> handedBack(locks.Delete(3));
  EXPECT_NE(handedBack, nullptr);
  EXPECT_FALSE(locks.Find(3));
  locks.Remove(9);
  EXPECT_EQ(borrowed.ReadOwner(), &owner);
  locks.AddRowLock(9, &borrowed);
  locks.RemoveAll();
  EXPECT_EQ(locks.ReadCount(), 0);
  EXPECT_FALSE(locks.Find(7));
}

// Removed locks wait to be taken up by the next rows locked: each comes back as its new
// owner's, with its flag, and a borrowed lock, removed, stays its giver's and is never taken up.
TEST(RowLocks, ALockTakenUpAgainIsTheNewOwnersAndNeverABorrowedOne) {
  TKDBRowLocks locks;
  TKDBBaseObject first, second;
  TKDBRowLock borrowed(&first, true);
  locks.AddRowLock(4, &borrowed);
  locks.Remove(4);
  for (int32_t row = 1; row <= 20; ++row) locks.Add(&first, row, true);
  for (int32_t row = 20; row >= 1; --row) locks.Remove(row);
  for (int32_t row = 21; row <= 40; ++row) locks.Add(&second, row, false);
  locks.Add(&first, 30, true);  // already locked: the lock taken up stays as it is
  EXPECT_EQ(locks.ReadCount(), 20);
  for (int32_t row = 21; row <= 40; ++row) {
    TKDBRowLock* lock = nullptr;
    ASSERT_TRUE(locks.Find(row, lock)) << row;
    EXPECT_NE(lock, &borrowed) << row;
    EXPECT_EQ(lock->ReadOwner(), &second) << row;
    EXPECT_FALSE(lock->ReadKeepTransaction()) << row;
  }
  EXPECT_EQ(borrowed.ReadOwner(), &first);
  EXPECT_TRUE(borrowed.ReadKeepTransaction());
  int32_t rowNumber = 0;
  std::vector<int32_t> found;
  while (locks.FindNext(rowNumber)) found.push_back(rowNumber);
  EXPECT_EQ(found.front(), 21);
  EXPECT_EQ(found.back(), 40);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
}

TEST(RowLocks, MoveToHandsTheLockOverWhole) {
  TKDBRowLocks held, parked;
  TKDBBaseObject owner, other;
  held.Add(&owner, 5, true);
  held.Add(&owner, 2, true);
  held.Add(&owner, 8, true);
  parked.Add(&other, 5, false);  // the target's own lock of a row stays
  TKDBRowLock borrowed(&owner, true);
  held.AddRowLock(9, &borrowed);

  TKDBRowLock* lock = nullptr;
  ASSERT_TRUE(held.Find(8, lock));
  TKDBRowLock* const moving = lock;
  // 8 goes to the end, 2 before the rows there, 5 meets the target's own lock.
  for (int32_t row : {8, 2, 5}) EXPECT_TRUE(held.MoveTo(row, parked)) << row;
  EXPECT_FALSE(held.MoveTo(9, parked));  // borrowed: stays with its giver's set
  EXPECT_FALSE(held.MoveTo(4, parked));  // no entry
  EXPECT_EQ(held.ReadCount(), 1);
  EXPECT_TRUE(held.Find(9));

  ASSERT_TRUE(parked.Find(8, lock));
  EXPECT_EQ(lock, moving);
  EXPECT_EQ(lock->ReadOwner(), &owner);
  EXPECT_TRUE(lock->ReadKeepTransaction());
  ASSERT_TRUE(parked.Find(2, lock));
  EXPECT_EQ(lock->ReadOwner(), &owner);
  ASSERT_TRUE(parked.Find(5, lock));
  EXPECT_EQ(lock->ReadOwner(), &other);
  int32_t rowNumber = 0;
  std::vector<int32_t> found;
  while (parked.FindNext(rowNumber)) found.push_back(rowNumber);
  EXPECT_EQ(found, (std::vector<int32_t>{2, 5, 8}));
  held.Remove(9);
  EXPECT_EQ(borrowed.ReadOwner(), &owner);
}

// A set that lives through many changes: rows added in and out of order, removed, handed back,
// moved to another set and walked while being emptied, checked after each step against a
// plain ordered map of the same rows.
TEST(RowLocks, AgreeWithAnOrderedMapThroughManyChanges) {
  TKDBRowLocks locks, parked;
  std::map<int32_t, bool> expected, expectedParked;  // row -> keep flag of its lock
  TKDBBaseObject owner;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t Range) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>((seed >> 8) % Range);
  };
  auto rowsOf = [](const TKDBRowLocks& Set) {
    std::vector<int32_t> rows;
    for (int32_t row = 0; Set.FindNext(row);) rows.push_back(row);
    return rows;
  };
  auto keysOf = [](const std::map<int32_t, bool>& Map) {
    std::vector<int32_t> rows;
    for (const auto& [row, keep] : Map) rows.push_back(row);
    return rows;
  };
  for (int32_t round = 0; round < 4000; ++round) {
    // Mostly ascending runs, as a set-wide change makes them, with scattered rows among them.
    const int32_t row = round % 7 == 0 ? 1 + next(3000) : 1 + round / 2;
    switch (next(6)) {
      case 0:
      case 1:
        locks.Add(&owner, row, row % 2 == 0);
        expected.try_emplace(row, row % 2 == 0);
        break;
      case 2:
        locks.Remove(row);
        expected.erase(row);
        break;
      case 3: {
        std::unique_ptr<TKDBRowLock> handedBack(locks.Delete(row));
        EXPECT_EQ(handedBack != nullptr, expected.erase(row) == 1) << row;
        break;
      }
      case 4: {
        const bool moved = locks.MoveTo(row, parked);
        auto entry = expected.find(row);
        ASSERT_EQ(moved, entry != expected.end()) << row;
        if (moved) {
          expectedParked.try_emplace(row, entry->second);
          expected.erase(entry);
        }
        break;
      }
      default: {
        // A walk that removes each row it meets, as the release of a transaction's rows does.
        int32_t walked = 0;
        for (int32_t at = next(3000); parked.FindNext(at) && walked < 50; ++walked) {
          ASSERT_EQ(expectedParked.count(at), 1u) << at;
          parked.Remove(at);
          expectedParked.erase(at);
        }
      }
    }
    ASSERT_EQ(locks.ReadCount(), static_cast<int32_t>(expected.size())) << "round " << round;
    TKDBRowLock* lock = nullptr;
    ASSERT_EQ(locks.Find(row, lock), expected.count(row) == 1) << row;
    if (lock != nullptr) {
      EXPECT_EQ(lock->ReadKeepTransaction(), expected[row]) << row;
    }
    if (round % 97 == 0) {
      ASSERT_EQ(rowsOf(locks), keysOf(expected)) << "round " << round;
      ASSERT_EQ(rowsOf(parked), keysOf(expectedParked)) << "round " << round;
    }
  }
  for (const auto& [row, keep] : expectedParked) {
    TKDBRowLock* lock = nullptr;
    ASSERT_TRUE(parked.Find(row, lock)) << row;
    EXPECT_EQ(lock->ReadKeepTransaction(), keep) << row;
  }
  // Emptied from the front, as a cursor lets go of all its rows: each walk starts at 0.
  for (int32_t row = 0; parked.FindNext(row); row = 0) parked.Remove(row);
  EXPECT_EQ(parked.ReadCount(), 0);
  EXPECT_EQ(rowsOf(parked), std::vector<int32_t>{});
}
