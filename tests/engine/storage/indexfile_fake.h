// An index file that owns pages in memory and is never opened: what index page and key tests,
// and the storage fuzz target, load pages into. Free of GoogleTest.
#pragma once

#include <memory>

#include "engine/storage/kdbstorage_indexpage.h"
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

}  // namespace kdb::testing
