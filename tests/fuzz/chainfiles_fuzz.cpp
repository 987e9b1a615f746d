// Fuzz target: damaged BLOB files, published-updates logs and row files. The first byte chooses
// what the rest is:
//   bits 0-1  0 a BLOB file, 1 a published-updates log, 2 and 3 a row file (table T: __RowID,
//             Num INTEGER identity, Name VARCHAR(10), Photo BLOB)
//   bit 2     the table is encrypted
//   bit 3     a system table (the smaller header area)
//   bit 4     the table is opened for repair
//   bits 5-6  BLOB and log files: the block size, 64, 128, 512 or 4096 bytes
// The rest is the file with the padding of its header area cut out: its first 64 bytes (96 for
// a row file) are the header, zeros fill the area up, and the remaining bytes are the blocks or
// rows. Every value, record or row is read (a read that sizes its value beyond the input traps),
// the structure is verified with repair and written, and everything is read again. Files lie in one scratch
// folder of this process (made once, removed at exit) and are deleted after every input.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/kdbstorage_blob.h"
#include "engine/storage/kdbstorage_pubupdates.h"
#include "engine/storage/kdbstorage_rowset.h"
#include "tests/engine/catalog/column_fixture.h"
#include "tests/engine/storage/services_fake.h"
#include "tests/engine/storage/tablefile_fakes.h"
#include "tests/fuzz/fuzz_scratch.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t MaxItemsRead = 256;
constexpr size_t ChainHeaderBytes = 64;
constexpr size_t RowHeaderBytes = 96;

using fuzzing::EmptyScratchFolder;
using fuzzing::ScratchFolder;

// The files are read in an ANSI catalog's character set.
fuzzing::TFuzzEngine& Engine() {
  static fuzzing::TFuzzEngine engine(CharacterSetAnsi);
  return engine;
}

// The bytes of the input being run: no value read from the file can need more memory than that.
size_t InputSize = 0;

// A value's stream that traps when a read sizes it beyond what the file could hold.
class TBoundedStream : public TKDBMemoryStream {
 public:
  TBoundedStream() : TKDBMemoryStream(-1) {}
  void StoreSize(int64_t Value) override {
    if (Value > static_cast<int64_t>(InputSize)) __builtin_trap();
    TKDBMemoryStream::StoreSize(Value);
  }
};

// Writes the input as the file: HeaderBytes of header, zeros up to HeaderArea, then the rest.
void WriteFile(const std::string& Name, const uint8_t* Data, size_t Size, size_t HeaderBytes,
               size_t HeaderArea) {
  std::ofstream out(ScratchFolder() + Name, std::ios::binary | std::ios::trunc);
  const size_t header = std::min(Size, HeaderBytes);
  out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(header));
  if (Size <= HeaderBytes) return;
  const std::string padding(HeaderArea - HeaderBytes, '\0');
  out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
  out.write(reinterpret_cast<const char*>(Data + header), static_cast<std::streamsize>(Size - header));
}

// Opens File, reads everything with Read, verifies with repair and reads again; only engine
// errors may come out of any step.
template <typename TFile, typename TRead>
void Exercise(TFile& File, TRead Read) {
  try {
    File.Open();
  } catch (const Exception&) {
    return;
  }
  for (int32_t pass = 0; pass < 2; ++pass) {
    try {
      Read();
    } catch (const Exception&) {
    }
    if (pass == 0) {
      try {
        bool found = false;
        File.Verify(found, true);
        File.WriteChanges(true);
      } catch (const Exception&) {
      }
    }
  }
  try {
    File.Close();
  } catch (const Exception&) {
  }
}

FakeTable TableFor(uint8_t Selector) {
  FakeTable table;
  table.Encrypted = (Selector & 0x04) != 0;
  table.InRepair = (Selector & 0x10) != 0;
  static constexpr int32_t BlockSizes[] = {64, 128, 512, 4096};
  table.BlockSize = BlockSizes[(Selector >> 5) & 3];
  return table;
}

void BlobFile(uint8_t Selector, const uint8_t* Data, size_t Size) {
  FakeTable table = TableFor(Selector);
  TKDBTableFileDefinition definition = table.Definition();
  definition.SystemTable = (Selector & 0x08) != 0;
  WriteFile("Scores.KDBBlb", Data, Size, ChainHeaderBytes, definition.SystemTable ? 1024 : 4096);
  FakeOwner owner(table, Engine().Files, Engine().Settings, FromUtf8(ScratchFolder()));
  TKDBBlobManager blobs(&owner, definition);
  owner.Files.push_back(&blobs);
  blobs.InitializeHeader();
  TBoundedStream stream;
  Exercise(blobs, [&] {
    // Every first block starts a value; its own version reads it.
    const int32_t last = std::min(blobs.ReadLastNumber(), MaxItemsRead);
    for (int32_t number = 1; number <= last; ++number) {
      int32_t version = 0;
      bool first = false;
      try {
        TKDBBlobBlock* block = blobs.GetBlock(number, false, 0);
        first = block->ReadBlockType() == 1;
        version = block->ReadVersion();
        blobs.PutBlock(block);
      } catch (const Exception&) {
        continue;
      }
      if (!first) continue;
      try {
        blobs.ReadStream(version, number, stream);
      } catch (const Exception&) {
      }
    }
  });
}

void LogFile(uint8_t Selector, const uint8_t* Data, size_t Size) {
  FakeTable table = TableFor(Selector);
  TKDBTableFileDefinition definition = table.Definition();
  definition.SystemTable = (Selector & 0x08) != 0;
  definition.PublishBlockSize = table.BlockSize;
  WriteFile("Scores.KDBPbl", Data, Size, ChainHeaderBytes, definition.SystemTable ? 1024 : 16384);
  FakeOwner owner(table, Engine().Files, Engine().Settings, FromUtf8(ScratchFolder()));
  TKDBPublishedUpdatesManager log(&owner, definition, nullptr);
  owner.Files.push_back(&log);
  log.InitializeHeader();
  TBoundedStream stream;
  Exercise(log, [&] {
    int32_t number = 1;
    for (int32_t records = 0; records < MaxItemsRead && number <= log.ReadLastNumber(); ++records) {
      const int32_t before = number;
      log.ReadStream(number, stream);
      if (number <= before) __builtin_trap();  // the reader must move on, or reading never ends
    }
  });
}

// Table T's catalog and the row file's view of it; its large objects read back empty (the row
// file alone is under test).
struct TRowTable : TKDBRowsetFileTable, TKDBRowBlobAccess {
  TRowTable() : Catalog(&Config), Table(&Config, &Catalog, u"T") {
    Catalog.WriteVersion(KDBCatalogVersion);
    Table.AddColumn(RowIDColumnName, DataTypeInteger)->WriteHidden(true);
    TKDBColumn* num = Table.AddColumn(u"Num", DataTypeInteger);
    num->WriteIdentity(true);
    num->WriteSeedValue(100);
    Table.AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 10);
    Table.AddColumn(u"Photo", DataTypeLargeObject);
    Table.Columns.BuildRowLayout();
    RowSize = RoundUpToMultiple(Table.Columns.ReadRowsetRowSize(), 8);
  }
  TKDBColumns* ReadRowColumns() override { return &Table.Columns; }
  TKDBRowBlobAccess* ReadRowBlobAccess() override { return this; }
  TKDBComputedColumnEvaluator* ReadRowEvaluator() override { return &Services; }
  void StartProgress(const KString&) override {}
  void EndProgress() override {}
  void ReadBlobStream(TKDBRowValues&, int32_t, TKDBMemoryStream& Stream, bool) override {
    // The row hands over the value's stream before anything is read: a stored size it took as
    // memory would show here.
    if (Stream.ReadCapacity() > static_cast<int64_t>(InputSize)) __builtin_trap();
    Stream.Truncate();
  }
  void WriteBlobStream(TKDBRowValues&, int32_t, int32_t&, int32_t& Size, int32_t,
                       TKDBMemoryStream&) override {
    Size = 0;
  }

  SampleConfig Config;
  TKDBCatalog Catalog;
  SampleTable Table;
  FakeTableManagerServices Services;
  int32_t RowSize = 0;
};

void RowFile(uint8_t Selector, const uint8_t* Data, size_t Size) {
  static TRowTable rowTable;
  FakeTable table = TableFor(Selector);
  TKDBTableFileDefinition definition = table.Definition();
  definition.SystemTable = (Selector & 0x08) != 0;
  definition.RowBufferSize = rowTable.RowSize;
  definition.RowCacheBytes = rowTable.RowSize * 8;
  WriteFile("Scores.KDBTbl", Data, Size, RowHeaderBytes, definition.SystemTable ? 1024 : 16384);
  FakeOwner owner(table, Engine().Files, Engine().Settings, FromUtf8(ScratchFolder()));
  TKDBRowsetManager rows(&owner, definition, &rowTable);
  owner.Files.push_back(&rows);
  rows.InitializeHeader();
  std::unique_ptr<TKDBRowsetNavigator> navigator;
  Exercise(rows, [&] {
    if (!navigator) navigator = std::make_unique<TKDBRowsetNavigator>(&rows);
    (void)navigator->ReadRowCount();
    const int32_t last = std::min(rows.ReadLastNumber(), MaxItemsRead);
    for (int32_t number = 1; number <= last; ++number) {
      try {
        bool changes = false;
        if (!navigator->GotoNumber(number, 0, changes) || changes) continue;
        TKDBRowsetRowValues& values = navigator->ReadRowValues();
        for (int32_t index = 0; index < values.ReadCount(); ++index)
          (void)values.GetValue(index)->ReadAsString();
      } catch (const Exception&) {
      }
    }
    navigator->ClearPosition();
  });
  navigator.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t selector = Data[0];
  InputSize = Size;
  switch (selector & 3) {
    case 0:
      BlobFile(selector, Data + 1, Size - 1);
      break;
    case 1:
      LogFile(selector, Data + 1, Size - 1);
      break;
    default:
      RowFile(selector, Data + 1, Size - 1);
      break;
  }
  EmptyScratchFolder();
  return 0;
}
