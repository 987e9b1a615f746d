// Shared by the table-file and table-cache tests: a scratch folder with the engine's disk files
// and one table, and sessions that each open the table's block file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/storage/storage_helpers.h"
#include "tests/engine/storage/tablefile_fakes.h"

namespace kdb::testing {

class TableFileTest : public LockFolderTest {
 protected:
  // One session's manager of the table's block file, with its own table manager.
  struct Side {
    Side(TableFileTest& Test, FakeTable& Table)
        : Owner(Table, Test.Files, Test.Settings, Test.FFolder),
          File(std::make_unique<TestBlockFile>(&Owner)) {
      Owner.Files.push_back(File.get());
      File->InitializeHeader();
    }
    FakeOwner Owner;
    std::unique_ptr<TestBlockFile> File;
  };

  void SetUp() override {
    LockFolderTest::SetUp();
    Files.Initialize();
  }

  KString FilePath() const { return Path(u"Scores.KDBBlb"); }
  KString CopyPath() const { return Path(u"Scores.KDBBlb.Old"); }
  // The payload of block Number as it lies on disk (plain files).
  int32_t DiskPayload(int32_t Number, int32_t BlockSize = 64) {
    return IntAt(ReadDiskFile(FilePath()), 4096 + static_cast<size_t>(Number - 1) * BlockSize + 4);
  }
  // A created file holding Count blocks with payloads 101, 102, ..., closed again.
  void CreateBlocks(int32_t Count) {
    Side writer(*this, Table);
    writer.File->CreateAndOpen();
    for (int32_t number = 1; number <= Count; ++number) writer.File->Store(number, 100 + number);
    writer.File->WriteChanges(false);
    writer.File->Close();
  }

  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  FakeTable Table;
};

}  // namespace kdb::testing
