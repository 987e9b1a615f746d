// Shared by the configuration object tests: a small metadata tree shaped like the engine's own
// (views in a schema-like list, each keeping a reference list of what it selects from), stream
// byte builders, and a recorder of information-table shapes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig.h"
#include "tests/engine/base/lock_helpers.h"

namespace kdb::testing {

// The bytes of a stream, from 0 to its size.
inline std::vector<uint8_t> StreamBytes(TKDBMemoryStream& Stream) {
  const uint8_t* memory = Stream.ReadMemory();
  return std::vector<uint8_t>(memory, memory + Stream.ReadSize());
}

// Builds the expected bytes of a stored record, field by field.
class Bytes {
 public:
  explicit Bytes(int32_t CharacterSet = CharacterSetUnicode) : FCharacterSet(CharacterSet) {}
  Bytes& Int(int32_t Value) {
    for (int shift = 0; shift < 32; shift += 8) FBytes.push_back(static_cast<uint8_t>(Value >> shift));
    return *this;
  }
  Bytes& Bool(bool Value) {
    FBytes.push_back(Value ? 1 : 0);
    return *this;
  }
  // ASCII text only: one byte per character in ANSI, two in Unicode.
  Bytes& Str(const std::string& Value) {
    Int(static_cast<int32_t>(Value.size()));
    for (char ch : Value) {
      FBytes.push_back(static_cast<uint8_t>(ch));
      if (FCharacterSet == CharacterSetUnicode) FBytes.push_back(0);
    }
    return *this;
  }
  Bytes& Raw(std::initializer_list<uint8_t> Values) {
    FBytes.insert(FBytes.end(), Values);
    return *this;
  }
  const std::vector<uint8_t>& Get() const { return FBytes; }
  // A stream holding these bytes, positioned at 0.
  std::unique_ptr<TKDBMemoryStream> Stream() const {
    auto stream = std::make_unique<TKDBMemoryStream>(FCharacterSet);
    stream->Write(FBytes.data(), static_cast<int32_t>(FBytes.size()));
    stream->WritePosition(0);
    return stream;
  }

 private:
  int32_t FCharacterSet;
  std::vector<uint8_t> FBytes;
};

// A lockable object that keeps attributes and lives in a table's lock space.
class TestTable : public TKDBLockableConfigObject {
 public:
  using TKDBLockableConfigObject::TKDBLockableConfigObject;
  KString ReadTypeName() const override { return u"table"; }
  bool ReadUseAttributes() const override { return true; }
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override {
    return TableLockSpace(Slot, LockType).Offset;
  }
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override {
    return TableLockSpace(Slot, LockType).Range;
  }
  int32_t GetLockIndex(TKDBLockType LockType) const override { return TableLockSpace(Slot, LockType).Index; }
  int32_t Slot = 1;
};

class TestTables : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;
  KString ReadTypeName() const override { return u"table"; }
  int32_t GetMaximumCount() const override { return Maximum; }
  std::unique_ptr<TKDBConfigObject> CreateObject() override {
    return std::make_unique<TestTable>(ReadConfig());
  }
  void Changed() override { ++ChangedCount; }
  int32_t Maximum = INT32_MAX;
  int32_t ChangedCount = 0;
};

class TestViews;

// A view that selects from other views: it keeps their ids in a reference list and is their
// dependent. Its difference text is a CREATE, an ALTER of the description, or a DROP.
class TestView : public TKDBConfigObject {
 public:
  explicit TestView(TKDBConfig* Config) : TKDBConfigObject(Config), FReferences(Config) {
    FReferences.WriteParent(this);
  }
  KString ReadTypeName() const override { return u"view"; }
  void SelectFrom(TKDBConfigObject* Other) { FReferences.Add(Other); }
  void BuildDependencies() override {
    if (ReadParent() != nullptr) ReadParent()->CollectDependency(this);
  }
  void CollectDependency(TKDBConfigObject* ReferencedObject) override {
    FReferences.CollectDependency(ReferencedObject);
  }
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override {
    FReferences.ReferencedIDChanged(ReferencedObject, NewID);
  }
  void ChangeDependentIDs(int32_t NewID) override {
    SeenID = ReadID();
    if (FailRenumbering) throw EKDBException(999, u"refused");
    if (ReadParent() != nullptr) ReadParent()->ReferencedIDChanged(this, NewID);
  }
  void BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t Terminator) override {
    FAlterSQL.clear();
    if (Mode == DifferenceCreate) FAlterSQL = u"CREATE VIEW \"" + ReadName() + u"\"" + Terminator;
    if (Mode == DifferenceAlter && OtherObject->ReadDescription() != ReadDescription())
      FAlterSQL = u"ALTER VIEW \"" + ReadName() + u"\"" +
                  TextClauseSQL(u"DESCRIPTION", OtherObject->ReadDescription()) + Terminator;
    if (Mode == DifferenceDrop) FAlterSQL = u"DROP VIEW \"" + ReadName() + u"\"" + Terminator;
  }
  KString GetAlterSQL() override { return FAlterSQL; }
  KString GetCreateSQL(bool, bool, bool) override { return u"CREATE VIEW \"" + ReadName() + u"\""; }
  KString GetDropSQL(bool, bool) override { return u"DROP VIEW \"" + ReadName() + u"\""; }

  bool FailRenumbering = false;
  int32_t SeenID = 0;

 private:
  TKDBSelectedConfigObjects FReferences;
  KString FAlterSQL;
};

class TestViews : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;
  KString ReadTypeName() const override { return u"view"; }
  std::unique_ptr<TKDBConfigObject> CreateObject() override {
    return std::make_unique<TestView>(ReadConfig());
  }
  // Creates, names and adds a view; borrowed.
  TestView* AddView(KStringView Name) {
    std::unique_ptr<TKDBConfigObject> view = GetNewObject();
    view->WriteName(Name);
    return static_cast<TestView*>(Add(std::move(view)));
  }
};

// The views of one list, as a schema's object selection.
class TestSelection : public TKDBSelectedConfigObjects {
 public:
  TestSelection(TKDBConfig* Config, TestViews* Views) : TKDBSelectedConfigObjects(Config), FViews(Views) {}
  void FillSelection() override { FViews->AddToSelection(this); }
  std::unique_ptr<TKDBConfigObject> CreateMatchingObject(TKDBConfigObject*) override {
    return std::make_unique<TestView>(ReadConfig());
  }

 private:
  TestViews* FViews;
};

// Records what a list asks of the table it shapes.
class RecordedTable : public TKDBInformationTable {
 public:
  explicit RecordedTable(int32_t CharacterSet) : FCharacterSet(CharacterSet) {}
  int32_t ReadCatalogCharacterSet() const override { return FCharacterSet; }
  void WriteBlobBlockSize(int32_t Value) override { BlobBlockSize = Value; }
  void WriteMaxRowBufferSize(int32_t Value) override { RowBuffer = Value; }
  void WriteMaxIndexBufferSize(int32_t Value) override { IndexBuffer = Value; }
  void WriteMaxBlobBufferSize(int32_t Value) override { BlobBuffer = Value; }
  void AddInformationColumn(const TKDBInformationColumn& Column) override {
    std::string text = ToUtf8(Column.Name) + " " + std::to_string(Column.DataType);
    if (Column.DataType == DataTypeCharacter) text += "(" + std::to_string(Column.Length) + ")";
    if (Column.SubType != 0) text += "/" + std::to_string(Column.SubType);
    if (Column.IgnoreCase) text += " ci";
    Columns.push_back(text);
  }
  void AddInformationIndex(KStringView Name, int32_t ColumnPosition) override {
    Indexes.push_back(ToUtf8(Name) + "@" + std::to_string(ColumnPosition));
  }

  int32_t BlobBlockSize = 0, RowBuffer = 0, IndexBuffer = 0, BlobBuffer = 0;
  std::vector<std::string> Columns;
  std::vector<std::string> Indexes;

 private:
  int32_t FCharacterSet;
};

// Expects List to name its table Table and to shape it, for an ANSI and a Unicode catalog, with
// the information tables' BLOB block and buffer sizes and exactly Columns and Indexes.
inline void ExpectTableShape(TKDBConfigObjects& List, KStringView Table,
                             const std::vector<std::string>& Columns,
                             const std::vector<std::string>& Indexes) {
  SCOPED_TRACE(ToUtf8(KString(Table)));
  EXPECT_EQ(List.GetTableName(), Table);
  for (int32_t characterSet : {CharacterSetAnsi, CharacterSetUnicode}) {
    RecordedTable table(characterSet);
    List.BuildTable(table);
    EXPECT_EQ(table.BlobBlockSize, characterSet == CharacterSetAnsi ? 64 : 128);
    EXPECT_EQ(table.RowBuffer, 4096);
    EXPECT_EQ(table.IndexBuffer, 8192);
    EXPECT_EQ(table.BlobBuffer, 4096);
    EXPECT_EQ(table.Columns, Columns);
    EXPECT_EQ(table.Indexes, Indexes);
  }
}

}  // namespace kdb::testing
