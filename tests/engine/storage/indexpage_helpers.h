// Shared by the index key and index page tests: a catalog table with an index, an index file
// that owns pages in memory (never opened), and builders of search keys and pages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/storage/kdbstorage_indexpage.h"
#include "tests/engine/catalog/column_fixture.h"
#include "tests/engine/storage/tablefile_fakes.h"

namespace kdb::testing {

// An index file of PageSize-byte pages that keeps its key statistics.
class TestIndexFile : public TKDBTableFileManager, public TKDBIndexPageOwner {
 public:
  explicit TestIndexFile(FakeOwner* Owner) : TKDBTableFileManager(Owner, Owner->Table().Definition()) {}
  KString GetDefaultFileExtension() override { return u".KDBIdx"; }
  int32_t ReadAvailableHeaderSize() override { return 4096; }
  KString ReadBufferName() override { return u"index page"; }
  std::unique_ptr<TKDBTableFileBuffer> CreateBuffer() override {
    return std::make_unique<TKDBIndexPage>(this, this);
  }
  int32_t GetDefaultMaxBufferCount() override { return 8; }
  int32_t GetDefaultMaxReadAheadBufferCount() override { return 1; }
  int32_t ReadBufferSize() override { return PageSize; }
  int32_t ReadBufferStreamSize() override { return PageSize; }
  TKDBIndex* ReadActiveIndex() override { return Active; }
  void AdjustExternalKeys(int32_t Delta) override { ExternalKeys += Delta; }
  void AdjustInternalKeys(int32_t Delta) override { InternalKeys += Delta; }

  int32_t PageSize = 1024;
  TKDBIndex* Active = nullptr;  // borrowed
  int32_t ExternalKeys = 0;
  int32_t InternalKeys = 0;
};

// Table T with Num INTEGER, Code VARCHAR(10) and Body CLOB (an ANSI catalog by default).
class IndexPageTest : public CatalogTest {
 protected:
  explicit IndexPageTest(int32_t CharacterSet = CharacterSetAnsi)
      : CatalogTest(CharacterSet), Owner(Table_, Files, Settings, u"/tmp/"), File(&Owner) {
    Table->AddColumn(u"Num", DataTypeInteger);
    Table->AddColumn(u"Code", DataTypeCharacter, SubTypeVarying, 10);
    Table->AddColumn(u"Body", DataTypeLargeObject, SubTypeCLOB);
  }

  // Makes Index the file's active index.
  TKDBIndex* Use(TKDBIndex* Index) {
    File.Active = Index;
    return Index;
  }
  std::unique_ptr<TKDBIndexPage> NewPage(uint8_t PageType = IndexPageRootLeaf) {
    auto page = std::make_unique<TKDBIndexPage>(&File, &File);
    page->Initialize();
    page->WritePageType(PageType);
    return page;
  }
  std::unique_ptr<TKDBIndexKey> KeyOn(TKDBIndexPage& Page) {
    auto key = std::make_unique<TKDBIndexKey>(CharacterSetAnsi, File.Active);
    key->WriteIndexPage(&Page);
    key->First();
    return key;
  }
  // A search key of integers (the first key columns) and a RowID.
  std::unique_ptr<TKDBContainedIndexKeyValues> Ints(std::vector<int32_t> Values, int32_t RowID = 0) {
    auto key = std::make_unique<TKDBContainedIndexKeyValues>(CharacterSetAnsi, File.Active);
    for (size_t position = 0; position < Values.size(); ++position)
      key->ReadItems(static_cast<int32_t>(position))->WriteAsInteger(Values[position]);
    TKDBKeyValues& base = *key;
    base.WriteRowID(RowID);
    TKDBValues& list = *key;
    list.SetCount(static_cast<int32_t>(Values.size()));
    return key;
  }
  // Inserts (Value, RowID) with row number Number.
  void Put(TKDBIndexPage& Page, int32_t Value, int32_t RowID, int32_t Number) {
    auto key = KeyOn(Page);
    Page.InsertKey(*Ints({Value}, RowID), Number, *key);
  }
  // Each entry's (key value, RowID, Number) in page order.
  std::vector<std::vector<int32_t>> Entries(TKDBIndexPage& Page) {
    std::vector<std::vector<int32_t>> entries;
    if (Page.ReadKeyCount() == 0) return entries;
    auto key = KeyOn(Page);
    do {
      entries.push_back({key->ReadItems(0)->ReadAsInteger(), key->ReadRowID(), key->ReadNumber()});
    } while (key->Next());
    return entries;
  }
  std::vector<uint8_t> PageBytes(TKDBIndexPage& Page) {
    uint8_t* memory = Page.ReadBufferStream().ReadMemory();
    return std::vector<uint8_t>(memory, memory + Page.ReadTotalPageSize());
  }

  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  FakeTable Table_;
  FakeOwner Owner;
  TestIndexFile File;
};

}  // namespace kdb::testing
