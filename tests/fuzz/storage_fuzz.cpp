// Fuzz target: damaged storage files. The first byte chooses what the rest is:
//   bits 0-1  0 a table file opened and read block by block, 1 the same file opened for repair,
//             verified and repaired, 2 one index page loaded and walked key by key, 3 a backup
//             of a table file restored into it
//   bits 2-3  the table is encrypted, its checksum is being rewritten
//   bit 4     pages: the index is the unique primary key rather than a plain index
//   bits 2-4  restores: the backup's compression level
// Table files lie in one scratch folder of this process (made once, removed at exit) and are
// deleted after every input; the index page is loaded from memory.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/storage/kdbstorage_indexkey.h"
#include "engine/storage/kdbstorage_indexpage.h"
#include "tests/engine/catalog/table_fixture.h"
#include "tests/engine/storage/indexfile_fake.h"
#include "tests/engine/storage/tablefile_fakes.h"
#include "tests/fuzz/fuzz_scratch.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

constexpr int32_t MaxBlocksRead = 64;

using fuzzing::EmptyScratchFolder;
using fuzzing::ScratchFolder;

fuzzing::TFuzzEngine& Engine() {
  static fuzzing::TFuzzEngine engine;
  return engine;
}

void TableFile(uint8_t Selector, const uint8_t* Data, size_t Size) {
  FakeTable table;
  table.Encrypted = (Selector & 0x04) != 0;
  table.UpdatingCheckSum = (Selector & 0x08) != 0;
  const int32_t mode = Selector & 3;
  table.InRepair = mode == 1;
  const KString folder = FromUtf8(ScratchFolder());
  if (mode != 3) {
    std::ofstream out(ScratchFolder() + "Scores.KDBBlb", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  }
  FakeOwner owner(table, Engine().Files, Engine().Settings, folder);
  auto file = std::make_unique<TestBlockFile>(&owner);
  owner.Files.push_back(file.get());
  file->InitializeHeader();
  try {
    if (mode == 3) {
      file->CreateAndOpen();
      TKDBMemoryStream backup(-1);
      if (Size > 0) backup.Write(Data, static_cast<int32_t>(Size));
      backup.WritePosition(0);
      int64_t current = 0;
      file->Restore(backup, static_cast<int64_t>(Size), current, (Selector >> 2) & 7);
      file->Close();
      file->Open();
    } else {
      file->Open();
    }
    if (mode == 1) {
      bool found = false;
      file->Verify(found, true);
      file->WriteChanges(true);
    }
    const int32_t blocks = std::min(file->ReadNextNumber() - 1, MaxBlocksRead);
    for (int32_t number = 1; number <= blocks; ++number) (void)file->Payload(number);
  } catch (const Exception&) {
    // Refused: the damage is reported as an engine error.
  }
  try {
    file->Close();
  } catch (const Exception&) {
  }
}

// One catalog table with its primary key (unique) and a plain index, made once: loading pages changes nothing
// of it.
struct TIndexedTable {
  TIndexedTable()
      : Catalog(&Config), Owner(Table, Engine().Files, Engine().Settings, u"/nonexistent/"), File(&Owner) {
    Config.WriteCharacterSet(CharacterSetAnsi);
    Catalog.WriteVersion(KDBCatalogVersion);
    TKDBSchemaList* tables = Catalog.ReadDefaultSchema()->ReadTables();
    std::unique_ptr<TKDBConfigObject> item = tables->GetNewObjectForOwner(nullptr);
    auto* table = static_cast<TKDBBaseTable*>(item.get());
    table->WriteName(u"T");
    table->CreateSystemColumns();
    AddTableColumn(*table, u"Num", DataTypeInteger);
    AddTableColumn(*table, u"Code", DataTypeCharacter, 10);
    table->CheckForPrimaryKeyConstraint();
    Unique = table->ReadIndexes()->GetIndex(0);
    Plain = AddTableIndex(*table, u"ByNumCode", {u"Num", u"-Code"});
    table->Validate();
    tables->Add(table);
    item.release();
  }
  TKDBConfig Config;
  TKDBCatalog Catalog;
  TKDBIndex* Plain = nullptr;   // borrowed from the table
  TKDBIndex* Unique = nullptr;  // borrowed from the table
  FakeTable Table;
  FakeOwner Owner;
  TestIndexFile File;
};

void IndexPage(uint8_t Selector, const uint8_t* Data, size_t Size) {
  static TIndexedTable indexed;
  indexed.File.Active = (Selector & 0x10) != 0 ? indexed.Unique : indexed.Plain;
  auto page = std::make_unique<TKDBIndexPage>(&indexed.File, &indexed.File);
  page->Initialize();
  TKDBMemoryStream& stream = page->ReadBufferStream();
  std::memset(stream.ReadMemory(), 0, static_cast<size_t>(indexed.File.PageSize));
  std::memcpy(stream.ReadMemory(), Data, std::min<size_t>(Size, static_cast<size_t>(indexed.File.PageSize)));
  stream.WritePosition(0);
  try {
    page->Load(stream);
    if (page->ReadKeyCount() == 0) return;
    TKDBIndexKey key(CharacterSetAnsi, indexed.File.Active);
    key.WriteIndexPage(page.get());
    key.First();
    int32_t entries = 0;
    do {
      for (int32_t index = 0; index < key.ReadCount(); ++index) (void)key.ReadItems(index)->ReadAsString();
      (void)key.ReadRowID();
      (void)key.ReadNumber();
      if (++entries > 70000) __builtin_trap();  // a page holds at most 65535 keys of 65535 rows
    } while (key.Next());
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t selector = Data[0];
  if ((selector & 3) == 2) {
    IndexPage(selector, Data + 1, Size - 1);
  } else {
    TableFile(selector, Data + 1, Size - 1);
    EmptyScratchFolder();
  }
  return 0;
}
