// The definition a table's files are made with, taken from the catalog's base table: every field
// comes from the table as it stands when the table manager makes its files, and the row buffer is
// the table's rounded row size, not the column list's.
#include <gtest/gtest.h>

#include "engine/catalog/kdbconfig_table.h"
#include "engine/storage/kdbstorage_tablefile.h"
#include "tests/engine/catalog/column_fixture.h"
#include "tests/engine/storage/tablefile_helpers.h"

namespace kdb::testing {
namespace {

TEST(TableFileDefinition, IsTheBaseTableAsTheCatalogDescribesIt) {
  SampleConfig config(CharacterSetUnicode);
  TKDBCatalog catalog(&config);
  TKDBBaseTable table(&config, nullptr, &catalog);
  table.WriteName(u"Scores");
  table.WriteInternalName(u"Scores_0001");
  table.AssignCheckSum(0xCAFE0001);
  table.WriteEncrypted(true);
  table.WriteSystemObject(true);
  table.WriteTemporaryForSession(true);
  table.WriteMaintenance(true);
  table.WriteSuppressCreateWarning(true);
  table.WriteRowsetRowSize(61);
  table.WriteBlobBlockSize(2048);
  table.WriteMaxBlobBufferSize(65536);

  TKDBTableFileDefinition definition = TableFileDefinitionOf(table, true);
  EXPECT_EQ(definition.TypeName, table.ReadTypeName());
  EXPECT_EQ(definition.Name, u"Scores");
  EXPECT_EQ(definition.InternalName, u"Scores_0001");
  EXPECT_EQ(definition.CheckSum, 0xCAFE0001u);
  EXPECT_TRUE(definition.Encrypted);
  EXPECT_FALSE(definition.Temporary);
  EXPECT_TRUE(definition.TemporaryForSession);
  EXPECT_TRUE(definition.SystemTable);
  EXPECT_TRUE(definition.InformationTable);
  EXPECT_TRUE(definition.Maintenance);
  EXPECT_FALSE(definition.TemporaryMaintenance);
  EXPECT_TRUE(definition.SuppressCreateWarning);
  EXPECT_EQ(definition.RowBufferSize, 64) << "the row file's buffer is the layout rounded up to 8 bytes";
  EXPECT_EQ(definition.IndexPageSize, 8192);
  EXPECT_EQ(definition.BlobBlockSize, 2048);
  EXPECT_EQ(definition.PublishBlockSize, 1024);
  EXPECT_EQ(definition.RowCacheBytes, 32768);
  EXPECT_EQ(definition.IndexCacheBytes, 65536);
  EXPECT_EQ(definition.BlobCacheBytes, 65536);
  EXPECT_EQ(definition.PublishCacheBytes, 32768);

  // A snapshot: later changes of the table reach files made afterwards only.
  table.AssignCheckSum(7);
  EXPECT_EQ(definition.CheckSum, 0xCAFE0001u);
}

TEST_F(TableFileTest, ANewChecksumIsRewrittenIntoTheOpenFilesHeader) {
  CreateBlocks(1);
  uint32_t old = Table.CheckSum;
  Table.CheckSum = 0x0BADF00D;
  Table.UpdatingCheckSum = true;  // the catalog already holds the new checksum
  {
    Side rewriter(*this, Table);
    rewriter.File->Open();
    EXPECT_EQ(rewriter.File->ReadCheckSum(), old);
    rewriter.File->WriteCheckSum(Table.CheckSum);
    rewriter.File->WriteChanges(true);
    rewriter.File->Close();
  }
  EXPECT_EQ(static_cast<uint32_t>(IntAt(ReadDiskFile(FilePath()), 0)), 0x0BADF00Du);
  Table.UpdatingCheckSum = false;
  Side reader(*this, Table);
  reader.File->Open();
  EXPECT_EQ(reader.File->Payload(1), 101);
}

}  // namespace
}  // namespace kdb::testing
