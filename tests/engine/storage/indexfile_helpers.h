// Shared by the index file and navigator tests: a catalog table whose indexes live in a real
// index file in a scratch folder, with the table manager's side faked, and the tools to walk
// an index, build keys and reopen the file.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/kdbenv.h"
#include "engine/storage/kdbstorage_indexnav.h"
#include "platform/os/osfile.h"
#include "platform/os/ossystem.h"
#include "tests/engine/catalog/column_fixture.h"
#include "tests/engine/storage/storage_helpers.h"
#include "tests/engine/storage/tablefile_fakes.h"

namespace kdb::testing {

// The table-file view of the table with a chosen index page size and a small index cache, so
// walks read pages back from disk.
class IndexFakeTable : public FakeTable {
 public:
  TKDBTableFileDefinition Definition() const {
    TKDBTableFileDefinition definition = FakeTable::Definition();
    definition.IndexPageSize = PageSize;
    definition.IndexCacheBytes = PageSize * 8;
    return definition;
  }
  int32_t PageSize = 1024;
};

// The index file's view of the table: the catalog's index list and the row file's extent.
class FakeIndexTable : public TKDBIndexFileTable {
 public:
  explicit FakeIndexTable(TKDBIndexes* Indexes) : FIndexes(Indexes) {}
  TKDBIndexes* ReadIndexes() override { return FIndexes; }
  int32_t ReadRowLastNumber() override { return RowLastNumber; }
  void StartProgress(const KString& StatusMessage) override { Statuses.push_back(StatusMessage); }
  void EndProgress() override {}

  int32_t RowLastNumber = 1000000;
  std::vector<KString> Statuses;

 private:
  TKDBIndexes* FIndexes;  // borrowed
};

// Table T (Num INTEGER, Code VARCHAR(10) with a case-insensitive collation) and its index file
// Scores.KDBIdx in a scratch folder, in an ANSI catalog unless a test asks for Unicode.
class IndexFileTest : public CatalogTest {
 protected:
  static constexpr int32_t CaseInsensitive = 1033 | CollationIgnoreCase;

  explicit IndexFileTest(int32_t CharacterSet = CharacterSetAnsi)
      : CatalogTest(CharacterSet),
        Folder(MakeScratchFolder()),
        Owner(TableView, Files, Settings, Folder),
        IndexTable(&Table->Indexes),
        FCharacterSet(CharacterSet) {
    // The session works in the catalog's character set, as the engine's sessions do.
    Settings.WriteCharacterSet(CharacterSet);
    Table->AddColumn(u"Num", DataTypeInteger);
    TKDBColumn* code = Table->AddColumn(u"Code", DataTypeCharacter, SubTypeVarying, 10);
    code->WriteCollation(CaseInsensitive);
  }

  static KString MakeScratchFolder() {
    std::string pattern = ToUtf8(os::TempDirectory()) + "kdbindex-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
    return FromUtf8(pattern) + u"/";
  }

  void SetUp() override { Files.Initialize(); }
  void TearDown() override {
    Navigators.clear();
    if (Manager) {
      if (Manager->ReadFileStream() != nullptr) Manager->Close();
      Manager.reset();
    }
    os::SetFaultInjector(nullptr);
    std::string command = "rm -rf '" + ToUtf8(Folder) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // A validated index over the named columns ("-Name" descending); text columns take the
  // case-insensitive collation.
  TKDBIndex* AddIndex(KStringView Name, int32_t IndexType, std::initializer_list<KStringView> Columns) {
    TKDBIndex* index = Table->AddIndex(Name, IndexType, Columns);
    for (int32_t position = 0; position < index->ReadIndexColumns()->ReadCount(); ++position)
      index->ReadIndexColumns()->GetIndexColumn(position)->WriteCollation(CaseInsensitive);
    index->Validate();
    return index;
  }
  // The smallest page any index of the table accepts.
  void UseMinimumPages() {
    int32_t size = 0;
    for (int32_t position = 0; position < Table->Indexes.ReadCount(); ++position)
      size = std::max(size, Table->Indexes.GetIndex(position)->ReadRequiredPageSize());
    TableView.PageSize = size;
  }

  KString FilePath() const { return Folder + u"Scores.KDBIdx"; }

  // Opens (creating when missing) the index file with one navigator per index.
  void OpenFile() {
    Navigators.clear();
    Manager = std::make_unique<TKDBIndexManager>(&Owner, TableView.Definition(), &IndexTable);
    Owner.Files = {Manager.get()};
    Manager->InitializeHeader();
    Manager->CreateAndOpen();
    for (int32_t position = 0; position < Table->Indexes.ReadCount(); ++position)
      Navigators.push_back(std::make_unique<TKDBIndexNavigator>(Manager.get(), position));
  }
  void CloseFile() {
    Navigators.clear();
    Manager->WriteChanges(false);
    Manager->Close();
    Manager.reset();
  }
  void Reopen() {
    CloseFile();
    OpenFile();
  }

  // A key of Index with the given values (an empty optional is NULL) and RowID.
  std::unique_ptr<TKDBContainedIndexKeyValues> Key(int32_t Index, std::vector<std::optional<int32_t>> Ints,
                                                   std::vector<std::optional<std::string>> Texts,
                                                   int32_t RowID) {
    TKDBIndex* index = Table->Indexes.GetIndex(Index);
    auto key = std::make_unique<TKDBContainedIndexKeyValues>(FCharacterSet, index);
    size_t ints = 0, texts = 0;
    for (int32_t position = 0; position < key->ReadCount(); ++position) {
      TKDBValue* value = key->ReadItems(position);
      if (value->ReadDataType() == DataTypeInteger) {
        const std::optional<int32_t>& item = Ints.at(ints++);
        if (item) value->WriteAsInteger(*item);
      } else {
        const std::optional<std::string>& item = Texts.at(texts++);
        if (item) value->WriteAsString(FromUtf8(*item));
      }
    }
    TKDBKeyValues& base = *key;
    base.WriteRowID(RowID);
    return key;
  }

  // Writes the changes and verifies the file without repair; answers the logged findings.
  std::vector<KString> Verification() {
    Manager->WriteChanges(false);
    Owner.Messages.clear();
    bool found = false;
    Manager->Verify(found, false);
    EXPECT_EQ(found, !Owner.Messages.empty());
    return Owner.Messages;
  }

  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  IndexFakeTable TableView;
  KString Folder;
  FakeOwner Owner;
  FakeIndexTable IndexTable;
  std::unique_ptr<TKDBIndexManager> Manager;
  std::vector<std::unique_ptr<TKDBIndexNavigator>> Navigators;
  int32_t FCharacterSet;
};

}  // namespace kdb::testing
