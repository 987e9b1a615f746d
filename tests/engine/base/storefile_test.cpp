// Store-file descriptions: what each file type stores, copies, the owning list, and refusals
// of stored counts that cannot be true.
#include <gtest/gtest.h>

#include <memory>

#include "engine/base/kdbstoremgr.h"

using namespace kdb;

namespace {

// Every stored field gets a value whatever the type, so a field missing after a load was left out
// by Save and not by this fixture. The table count comes before the names because it creates the
// entries that WriteTables fills.
std::unique_ptr<TKDBStoreFile> FullDescription(int32_t fileType) {
  auto file = std::make_unique<TKDBStoreFile>();
  file->WriteFileType(fileType);
  file->WriteName(u"Nightly.KDBBkp");
  file->WriteDescription(u"not stored");
  file->WriteDatabaseName(u"ZorvDatabase");
  file->WriteDatabasePath(u"/data/zorv");
  file->WriteCreatedOn(63850000000000);
  file->WriteCreatedBy(u"Admin");
  file->WriteCompressionLevel(6);
  file->WriteSize(123456789012);
  file->WriteModifiedOn(63850000005000);
  file->WriteIncludesCatalog(true);
  // A raw Currency counts units of 1/10000, so 20500 is version 2.05.
  file->WriteCatalogVersion(Currency::FromRaw(20500));
  file->WriteNumTables(2);
  file->WriteTables(0, u"ScoreB");
  file->WriteTables(1, u"TempResult");
  return file;
}

// Passes a description through a stream and reports how many bytes it took. Character set 1 stores
// text as two bytes per unit, which the expected sizes rely on. Loading into a fresh object lets
// fields that were not stored show their defaults instead of values left from the source.
std::unique_ptr<TKDBStoreFile> SavedAndLoaded(const TKDBStoreFile& file, int32_t& storedSize) {
  TKDBMemoryStream stream(1);
  file.Save(stream);
  storedSize = static_cast<int32_t>(stream.ReadSize());
  stream.WritePosition(0);
  auto loaded = std::make_unique<TKDBStoreFile>();
  loaded->Load(stream);
  EXPECT_EQ(stream.ReadPosition(), stream.ReadSize()) << "Load reads exactly what Save wrote";
  return loaded;
}

}  // namespace

TEST(StoreFile, EachFileTypeStoresItsOwnFields) {
  // Sizes: type 4, name 4 + 28 (14 UTF-16 units); plain adds three Int64s (24); update adds the
  // database name (28) and path (24), creator (14), level (4), table count (4) and names (16,
  // 24); backup adds whether it includes the catalog (1) and its version (8).
  struct Case {
    int32_t fileType;
    int32_t storedSize;
    bool hasDatabase, hasCatalog;
  };
  // A text takes a 4-byte count plus two bytes per unit: "/data/zorv" has 10 units and takes 24
  // bytes. The totals are 60, 183, 174 and 36. Type 7 matches none of the named types and stores
  // just its type and name.
  const Case cases[] = {
      {StoreFileTypePlain, 4 + 32 + 24, false, false},
      {StoreFileTypeBackup, 4 + 32 + 24 + 28 + 24 + 14 + 4 + 4 + 16 + 24 + 1 + 8, true, true},
      {StoreFileTypeUpdate, 4 + 32 + 24 + 28 + 24 + 14 + 4 + 4 + 16 + 24, true, false},
      {7, 4 + 32, false, false},
  };
  for (const Case& c : cases) {
    int32_t storedSize = 0;
    std::unique_ptr<TKDBStoreFile> stored = SavedAndLoaded(*FullDescription(c.fileType), storedSize);
    const TKDBStoreFile& loaded = *stored;
    SCOPED_TRACE(testing::Message() << "file type " << c.fileType);
    EXPECT_EQ(storedSize, c.storedSize);
    EXPECT_EQ(loaded.ReadFileType(), c.fileType);
    EXPECT_EQ(loaded.ReadName(), u"Nightly.KDBBkp");
    // The description was set before saving, yet no type stores it, so it comes back empty in each
    // case.
    EXPECT_EQ(loaded.ReadDescription(), u"");
    // This comparison relies on the plain and backup constants being no higher than the update
    // constant, and on 7 lying above it.
    const bool hasTimes = c.fileType <= StoreFileTypeUpdate;
    EXPECT_EQ(loaded.ReadCreatedOn(), hasTimes ? 63850000000000 : 0);
    EXPECT_EQ(loaded.ReadSize(), hasTimes ? 123456789012 : 0);
    EXPECT_EQ(loaded.ReadModifiedOn(), hasTimes ? 63850000005000 : 0);
    EXPECT_EQ(loaded.ReadDatabaseName(), c.hasDatabase ? u"ZorvDatabase" : u"");
    EXPECT_EQ(loaded.ReadDatabasePath(), c.hasDatabase ? u"/data/zorv" : u"");
    EXPECT_EQ(loaded.ReadCreatedBy(), c.hasDatabase ? u"Admin" : u"");
    EXPECT_EQ(loaded.ReadCompressionLevel(), c.hasDatabase ? 6 : 0);
    EXPECT_EQ(loaded.ReadNumTables(), c.hasDatabase ? 2 : 0);
    // With a table count of 0, index 1 would be out of range and ReadTables would throw, so the
    // name is read just for types that store tables.
    if (c.hasDatabase) {
      EXPECT_EQ(loaded.ReadTables(1), u"TempResult");
    }
    EXPECT_EQ(loaded.ReadIncludesCatalog(), c.hasCatalog);
    EXPECT_EQ(loaded.ReadCatalogVersion().Value, c.hasCatalog ? 20500 : 0);
  }
}

// Assign copies more than a save and load does: the description survives here although Save leaves
// it out.
TEST(StoreFile, AssignCopiesEverythingAndTablesResize) {
  auto source = FullDescription(StoreFileTypeBackup);
  TKDBStoreFile copy;
  copy.Assign(*source);
  EXPECT_EQ(copy.ReadDescription(), u"not stored");
  EXPECT_EQ(copy.ReadCatalogVersion().Value, 20500);
  ASSERT_EQ(copy.ReadNumTables(), 2);
  EXPECT_EQ(copy.ReadTables(0), u"ScoreB");

  // Growing from 2 to 3 keeps the existing names and adds an empty one at index 2.
  copy.WriteNumTables(3);
  EXPECT_EQ(copy.ReadTables(1), u"TempResult");
  EXPECT_EQ(copy.ReadTables(2), u"");
  // Shrinking drops the names past the new count, so index 1 is now one past the end. A negative
  // count is refused as well.
  copy.WriteNumTables(1);
  EXPECT_THROW(copy.ReadTables(1), ERangeError);
  EXPECT_THROW(copy.WriteNumTables(-1), ERangeError);
  EXPECT_EQ(source->ReadNumTables(), 2) << "the copy owns its own table names";
}

// The list takes ownership of each added file through its unique_ptr. Load discards what the list
// held before, so the count afterwards is 3 and not 4, and the stored order is kept.
TEST(StoreFilesList, SaveLoadAssignAndClear) {
  TKDBStoreFilesList list;
  for (int32_t fileType : {StoreFileTypePlain, StoreFileTypeBackup, StoreFileTypeUpdate})
    list.AddStoreFile(FullDescription(fileType));
  TKDBMemoryStream stream(1);
  list.Save(stream);

  TKDBStoreFilesList loaded;
  loaded.AddStoreFile(FullDescription(StoreFileTypePlain));  // replaced by Load
  stream.WritePosition(0);
  loaded.Load(stream);
  ASSERT_EQ(loaded.ReadNumStoreFiles(), 3);
  EXPECT_EQ(loaded.ReadStoreFiles(1)->ReadFileType(), StoreFileTypeBackup);
  EXPECT_EQ(loaded.ReadStoreFiles(2)->ReadTables(0), u"ScoreB");
  EXPECT_THROW(loaded.ReadStoreFiles(3), ERangeError);

  TKDBStoreFilesList copy;
  copy.Assign(loaded);
  // Clearing the source after Assign shows that the copy holds its own files: pointers shared with
  // the source would be left dangling by now.
  loaded.Clear();
  EXPECT_EQ(loaded.ReadNumStoreFiles(), 0);
  ASSERT_EQ(copy.ReadNumStoreFiles(), 3);
  EXPECT_EQ(copy.ReadStoreFiles(0)->ReadName(), u"Nightly.KDBBkp");
}

// Two counts are checked against the stream, the list's number of files and a file's number of
// tables. Both must be refused before anything is built from them.
TEST(StoreFilesList, ImpossibleStoredCountsAreRefused) {
  struct Case {
    const char* name;
    int32_t count;
  };
  for (const Case& c : {Case{"negative", -1}, Case{"more than the stream holds", 1000000000}}) {
    TKDBMemoryStream stream(1);
    // The stream holds this count and nothing after it, so no positive count could be satisfied.
    stream.WriteInteger(c.count);
    stream.WritePosition(0);
    TKDBStoreFilesList list;
    EXPECT_THROW(list.Load(stream), EKDBStreamError) << c.name;
    EXPECT_EQ(list.ReadNumStoreFiles(), 0) << c.name;

    TKDBMemoryStream fileStream(1);
    // Builds an update record by hand in the order Load reads it. The fields must stay in step
    // with the stored format, or the bad number would land in another field and the test would no
    // longer reach the table count.
    fileStream.WriteInteger(StoreFileTypeUpdate);
    for (int i = 0; i < 3; ++i) fileStream.WriteString(u"");  // name, database name and path
    fileStream.WriteLargeInt(0);                              // created on
    fileStream.WriteString(u"");                              // created by
    fileStream.WriteInteger(0);                               // compression level
    fileStream.WriteLargeInt(0);                              // size
    fileStream.WriteLargeInt(0);                              // modified on
    fileStream.WriteInteger(c.count);                         // number of tables
    fileStream.WritePosition(0);
    TKDBStoreFile file;
    EXPECT_THROW(file.Load(fileStream), EKDBStreamError) << c.name;
  }
}
