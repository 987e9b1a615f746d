// Assigning one value to a row value: a source held in a slot of the target's own form is copied
// without conversion, and must leave exactly what the converting copy leaves (slot bytes, null
// flag, modified marks, errors), whether the row value is assigned directly or through a
// reference. The converting copy is reached by assigning from a free value holding the same
// data, which never shares a slot form with a row.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/engine/base/row_helpers.h"

using namespace kdb;
using namespace kdb::testing_rows;

namespace {

struct TTable {
  explicit TTable(int32_t CharacterSet) : Columns(CharacterSet) {
    Columns.AddColumn(u"__RowID", DataTypeInteger).WriteHidden(true);
    Columns.AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 10);
    Columns.AddColumn(u"Short", DataTypeCharacter, SubTypeVarying, 4);
    Columns.AddColumn(u"Code", DataTypeCharacter, SubTypeFixed, 4);
    Columns.AddColumn(u"Raw", DataTypeBytes, SubTypeVarying, 4);
    Columns.AddColumn(u"Fix", DataTypeBytes, SubTypeFixed, 3);
    Columns.AddColumn(u"Flag", DataTypeBoolean);
    Columns.AddColumn(u"Small", DataTypeSmallInt);
    Columns.AddColumn(u"Count", DataTypeInteger);
    Columns.AddColumn(u"Big", DataTypeBigInt);
    Columns.AddColumn(u"Ratio", DataTypeFloat);
    Columns.AddColumn(u"Amount", DataTypeDecimal, 0, 0, 2);
    Columns.AddColumn(u"Rounded", DataTypeDecimal, 0, 0, 1);
    Columns.AddColumn(u"Day", DataTypeDate);
    Columns.AddColumn(u"Stamp", DataTypeTimeStamp);
    Columns.AddColumn(u"Clock", DataTypeTime);
    Columns.AddColumn(u"Months", DataTypeYearMonthInterval, IntervalYearToMonth);
    Columns.AddColumn(u"Span", DataTypeDayTimeInterval, DayToMSecond);
    Columns.AddColumn(u"Notes", DataTypeLargeObject, SubTypeCLOB);
    Columns.AddColumn(u"Data", DataTypeLargeObject);
  }
  TKDBCursorTableColumns Columns;
};

// A reference to a row value with its attributes, as the evaluator's column references are.
class TReference : public TKDBReferenceValue {
 public:
  explicit TReference(TKDBValue& To) : TKDBReferenceValue(To.ReadCharacterSet()), FTo(To) {
    WriteDataType(To.ReadDataType());
    WriteSubType(To.ReadSubType());
    WriteScale(To.ReadScale());
    WriteCollation(To.ReadCollation());
  }
  TKDBValue* GetReferencedValue() override { return &FTo; }

 private:
  TKDBValue& FTo;  // borrowed
};

using TWrite = std::function<void(TKDBRowValues&, TKDBValue&)>;

TWrite Text(const char16_t* Value) {
  return [Value](TKDBRowValues&, TKDBValue& v) { v.WriteAsString(Value); };
}
TWrite Bytes(TKDBBytes Value) {
  return [Value](TKDBRowValues&, TKDBValue& v) { v.WriteAsBytes(Value); };
}
// The not-null byte and Byte as the value field's first byte, as a damaged buffer may hold them.
TWrite Poke(uint8_t Byte) {
  return [Byte](TKDBRowValues& row, TKDBValue& v) {
    uint8_t* slot = row.ReadBufferStream()->ReadMemory() + static_cast<TKDBRowValue&>(v).ReadColumn().ReadRowOffset();
    slot[0] = 1;
    slot[1] = Byte;
  };
}

// One write after the other: a varying slot keeps the units of a longer value past its count.
TWrite Then(TWrite First, TWrite Second) {
  return [First, Second](TKDBRowValues& row, TKDBValue& v) {
    First(row, v);
    Second(row, v);
  };
}
// Every byte of the row set first, the value then written: a copy that reaches past its field
// carries the neighbours' bytes with it.
TWrite AmidSetBytes(TWrite Write) {
  return [Write](TKDBRowValues& row, TKDBValue& v) {
    TKDBMemoryStream& bytes = *row.ReadBufferStream();
    std::memset(bytes.ReadMemory(), 0xA5, static_cast<size_t>(bytes.ReadSize()));
    Write(row, v);
  };
}

// The not-null byte alone, left as a damaged buffer may hold it (any byte but 0 is not Null).
TWrite NotNullByte(uint8_t Byte) {
  return [Byte](TKDBRowValues& row, TKDBValue& v) {
    row.ReadBufferStream()->ReadMemory()[static_cast<TKDBRowValue&>(v).ReadColumn().ReadRowOffset()] = Byte;
  };
}

struct TCase {
  int32_t FromSet;
  const char16_t* From;
  TWrite Source;  // null: the source is Null
  int32_t ToSet;
  const char16_t* To;
  TWrite Before;  // null: the target is Null before
};

// What an assignment left in the target row and how it ended.
std::string Outcome(TTestRowValues& Row, TKDBRowValue& Target, const std::string& Error) {
  std::string out = Hex(Row.Buffer, 0, static_cast<int32_t>(Row.Buffer.ReadSize()));
  TKDBBytes data;
  if (!Target.ReadNull()) Target.GetRawBytes(data);
  out += " data " + Utf8(BinaryToSQLText(data));
  out += Target.ReadModified() ? " modified" : "";
  out += Target.ReadLastModified() ? " last-modified" : "";
  out += Row.ReadModified() ? " row-modified" : "";
  return out + " " + Error;
}

// Prepares a target row, assigns through Assign and answers the outcome.
std::string AssignInto(const TCase& Case, const std::function<void(TKDBValue&)>& Assign) {
  TTable table(Case.ToSet);
  TTestRowValues row(Case.ToSet, table.Columns);
  row.Clear();
  TKDBRowValue& target = Value(row, Case.To);
  if (Case.Before) Case.Before(row, target);
  row.Reset();
  std::string error = EngineError([&] { Assign(target); });
  return Outcome(row, target, error);
}

}  // namespace

TEST(RowValueAssign, ASameFormCopyLeavesWhatTheConvertingCopyLeaves) {
  const TCase cases[] = {
      // Same type, size and character set.
      {kUnicode, u"Name", Text(u"Ann"), kUnicode, u"Name", Text(u"Longer one")},
      {kAnsi, u"Name", Text(u"Ann"), kAnsi, u"Name", Text(u"Longer one")},
      {kUnicode, u"Name", Text(u""), kUnicode, u"Name", Text(u"x")},
      {kUnicode, u"Code", Text(u"AB"), kUnicode, u"Code", nullptr},
      {kAnsi, u"Code", Text(u"AB"), kAnsi, u"Code", Text(u"WXYZ")},
      {kUnicode, u"Raw", Bytes({1, 2}), kUnicode, u"Raw", Bytes({7, 7, 7, 7})},
      {kAnsi, u"Fix", Bytes({9}), kAnsi, u"Fix", nullptr},
      {kAnsi, u"Flag", Text(u"TRUE"), kAnsi, u"Flag", Text(u"FALSE")},
      {kAnsi, u"Flag", Poke(2), kAnsi, u"Flag", nullptr},
      {kAnsi, u"Small", Text(u"-2"), kAnsi, u"Small", Text(u"5")},
      {kAnsi, u"Count", Text(u"2147483647"), kAnsi, u"Count", nullptr},
      {kAnsi, u"Big", Text(u"-9000000000"), kAnsi, u"Big", Text(u"1")},
      {kAnsi, u"Ratio", Text(u"-0.125"), kAnsi, u"Ratio", nullptr},
      {kAnsi, u"Amount", Text(u"12.34"), kAnsi, u"Amount", Text(u"1")},
      {kAnsi, u"Amount", Text(u"12.35"), kAnsi, u"Rounded", Text(u"1")},
      {kAnsi, u"Day", Text(u"2001-12-31"), kAnsi, u"Day", nullptr},
      {kAnsi, u"Stamp", Text(u"2001-12-31 23:59:58.5"), kAnsi, u"Stamp", nullptr},
      {kAnsi, u"Clock", Text(u"13:05"), kAnsi, u"Clock", nullptr},
      {kAnsi, u"Months", Text(u"-0-05"), kAnsi, u"Months", Text(u"1-01")},
      {kAnsi, u"Span", Text(u"1 1:01:01.001"), kAnsi, u"Span", nullptr},
      // Numbers of each width amid a source row whose every other byte is set: only the field's
      // own bytes arrive.
      {kAnsi, u"Small", AmidSetBytes(Text(u"-2")), kAnsi, u"Small", nullptr},
      {kAnsi, u"Count", AmidSetBytes(Text(u"7")), kAnsi, u"Count", Text(u"3")},
      {kAnsi, u"Big", AmidSetBytes(Text(u"-9000000000")), kAnsi, u"Big", nullptr},
      {kAnsi, u"Ratio", AmidSetBytes(Text(u"-0.125")), kAnsi, u"Ratio", Text(u"2")},
      {kAnsi, u"Day", AmidSetBytes(Text(u"2001-12-31")), kAnsi, u"Day", nullptr},
      {kAnsi, u"Clock", AmidSetBytes(Text(u"13:05")), kAnsi, u"Clock", nullptr},
      {kAnsi, u"Stamp", AmidSetBytes(Text(u"2001-12-31 23:59:58.5")), kAnsi, u"Stamp", nullptr},
      {kAnsi, u"Months", AmidSetBytes(Text(u"-0-05")), kAnsi, u"Months", nullptr},
      {kAnsi, u"Span", AmidSetBytes(Text(u"1 1:01:01.001")), kAnsi, u"Span", nullptr},
      // Bytes a slot holds beyond its value: a longer value's units past a shorter one's count,
      // and a not-null byte other than 1.
      {kUnicode, u"Name", Then(Text(u"Longer one"), Text(u"Ann")), kUnicode, u"Name", Text(u"x")},
      {kAnsi, u"Raw", Then(Bytes({1, 2, 3, 4}), Bytes({5})), kAnsi, u"Raw", nullptr},
      {kAnsi, u"Count", Text(u"7"), kAnsi, u"Count", Then(Text(u"3"), NotNullByte(2))},
      {kUnicode, u"Name", Text(u"Ann"), kUnicode, u"Name", Then(Text(u"Longer one"), NotNullByte(5))},
      {kAnsi, u"Name", Then(Text(u"Ann"), NotNullByte(3)), kAnsi, u"Name", Text(u"x")},
      // Nulls either side.
      {kUnicode, u"Name", nullptr, kUnicode, u"Name", Text(u"Ann")},
      {kAnsi, u"Count", nullptr, kAnsi, u"Count", Text(u"3")},
      {kAnsi, u"Count", nullptr, kAnsi, u"Count", nullptr},
      // Conversions: other sizes, types and character sets.
      {kUnicode, u"Name", Text(u"Ann"), kUnicode, u"Short", Text(u"x")},
      {kUnicode, u"Name", Text(u"Too long"), kUnicode, u"Short", Text(u"x")},
      {kUnicode, u"Name", Text(u"Ann"), kUnicode, u"Code", nullptr},
      {kUnicode, u"Name", Text(u"Ann"), kAnsi, u"Name", nullptr},
      {kAnsi, u"Name", Text(u"Ann"), kUnicode, u"Name", Text(u"x")},
      {kAnsi, u"Code", Text(u"AB"), kUnicode, u"Code", nullptr},
      {kAnsi, u"Count", Text(u"70000"), kAnsi, u"Small", nullptr},
      {kAnsi, u"Count", Text(u"12"), kAnsi, u"Big", nullptr},
      {kAnsi, u"Name", Text(u"12"), kAnsi, u"Count", nullptr},
      {kAnsi, u"Name", Text(u"twelve"), kAnsi, u"Count", Text(u"3")},
      // Large objects, whose data lives in their streams.
      {kUnicode, u"Notes", Text(u"Hello"), kUnicode, u"Notes", Text(u"x")},
      {kAnsi, u"Data", Bytes({1, 2, 3}), kAnsi, u"Data", nullptr},
      // A damaged source: a count beyond the column's length.
      {kUnicode, u"Name", Poke(11), kUnicode, u"Name", Text(u"Ann")},
      {kAnsi, u"Raw", Poke(5), kAnsi, u"Raw", nullptr},
  };
  for (const TCase& test : cases) {
    TTable table(test.FromSet);
    TTestRowValues source(test.FromSet, table.Columns);
    source.Clear();
    TKDBRowValue& from = Value(source, test.From);
    if (test.Source) test.Source(source, from);
    // The same data in a free value of the source's type: its copy always converts.
    TKDBContainedValue free(test.FromSet);
    free.WriteDataType(from.ReadDataType());
    free.WriteSubType(from.ReadSubType());
    free.WriteLength(from.ReadColumn().ReadLength());
    free.WriteScale(from.ReadScale());
    const std::string freeError = EngineError([&] { free.Assign(from); });
    TReference fromReference(from);
    const std::string label = Utf8(test.From) + " " + std::to_string(test.FromSet) + " -> " + Utf8(test.To) +
                              " " + std::to_string(test.ToSet);

    const std::string direct = AssignInto(test, [&](TKDBValue& to) { to.Assign(from); });
    const std::string referenced = AssignInto(test, [&](TKDBValue& to) {
      TReference toReference(to);
      toReference.Assign(fromReference);
    });
    if (freeError != "no error") {
      // A damaged source: both paths report it as reading it for the copy does.
      EXPECT_NE(direct.find(freeError), std::string::npos) << label << ": " << direct;
      EXPECT_NE(referenced.find(freeError), std::string::npos) << label << ": " << referenced;
      continue;
    }
    EXPECT_EQ(direct, AssignInto(test, [&](TKDBValue& to) { to.Assign(free); })) << label;
    EXPECT_EQ(referenced, AssignInto(test, [&](TKDBValue& to) {
      TReference toReference(to);
      toReference.Assign(free);
    })) << label;
  }
}
