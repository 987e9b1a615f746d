// The record reader: every record kind with its parts, conditions and comments, and malformed
// records reported at their line while the records after them are still read.
#include <gtest/gtest.h>

#include "tools/slt/sltrecord.h"

namespace kdb::slt {
namespace {

TEST(SltReader, ReadsEveryRecordKindWithItsParts) {
  // The first record's lines end in CR LF and the later ones in LF alone, so one text covers both
  // line endings.
  const std::vector<TSltRecord> records = ReadRecords(
      "# a comment before the first record\r\n"
      "statement ok\r\n"
      "CREATE TABLE t1(a INTEGER,\r\n"
      "  b INTEGER)\r\n"
      "\r\n"
      "statement error\n"
      "INSERT INTO nowhere VALUES(1)\n"
      "\n"
      "hash-threshold 8\n"
      "\n"
      "skipif mysql # the rest of a condition's line may be a comment\n"
      "onlyif kelvra\n"
      "query IRT rowsort first-label\n"
      "SELECT a, b, c\n"
      "  FROM t1\n"
      "----\n"
      "1\n"
      "2.500\n"
      "(empty)\n"
      "\n"
      "query I valuesort\n"
      "SELECT a FROM t1\n"
      "----  \n"
      "30 values hashing to 3C13DEE48D9356AE19AF2515E05E6B54\n"
      "\n"
      "query T\n"
      "SELECT 'x' FROM t1 WHERE 0\n"
      "----\n"
      "\n"
      "halt\n");
  // The leading comment and the two condition lines are no records of their own. The assert keeps
  // the indexing below from running past the end.
  ASSERT_EQ(records.size(), 7u);

  EXPECT_EQ(records[0].Kind, rkStatement);
  EXPECT_EQ(records[0].Line, 2);
  EXPECT_FALSE(records[0].ExpectError);
  // The line break inside the SQL comes out as a bare line feed, without the carriage return,
  // while the second line keeps its indent.
  EXPECT_EQ(records[0].Sql, "CREATE TABLE t1(a INTEGER,\n  b INTEGER)");

  EXPECT_EQ(records[1].Kind, rkStatement);
  EXPECT_TRUE(records[1].ExpectError);
  EXPECT_EQ(records[1].Line, 6);

  EXPECT_EQ(records[2].Kind, rkHashThreshold);
  EXPECT_EQ(records[2].Threshold, 8);

  const TSltRecord& query = records[3];
  EXPECT_EQ(query.Kind, rkQuery);
  EXPECT_EQ(query.Line, 13) << "a record is named by its header line, not its conditions";
  ASSERT_EQ(query.Conditions.size(), 2u);
  // OnlyIf is false for skipif and true for onlyif. Conditions gather in file order on the record
  // that follows them, and the comment on the skipif line must not end up in the engine's name.
  EXPECT_FALSE(query.Conditions[0].OnlyIf);
  EXPECT_EQ(query.Conditions[0].Engine, "mysql");
  EXPECT_TRUE(query.Conditions[1].OnlyIf);
  EXPECT_EQ(query.Conditions[1].Engine, "kelvra");
  EXPECT_EQ(query.Types, "IRT");
  EXPECT_EQ(query.SortMode, smRowSort);
  EXPECT_EQ(query.Label, "first-label");
  EXPECT_EQ(query.Sql, "SELECT a, b, c\n  FROM t1");
  EXPECT_FALSE(query.HasHash);
  EXPECT_EQ(query.Expected, (std::vector<std::string>{"1", "2.500", "(empty)"}));

  EXPECT_EQ(records[4].SortMode, smValueSort);
  // A hash line fills the count and the digest and leaves Expected empty. The digest is lowered,
  // as HashValues writes lower case and the two are compared as text. The spaces after this
  // record's "----" do not hide the separator.
  EXPECT_TRUE(records[4].HasHash);
  EXPECT_EQ(records[4].HashCount, 30);
  EXPECT_EQ(records[4].HashDigest, "3c13dee48d9356ae19af2515e05e6b54");
  EXPECT_TRUE(records[4].Expected.empty());

  EXPECT_EQ(records[5].SortMode, smNoSort) << "no sort mode means nosort";
  // Nothing after "----" expects a result without rows. That differs from a query with no "----"
  // at all, which is malformed.
  EXPECT_TRUE(records[5].Expected.empty());
  EXPECT_FALSE(records[5].HasHash);

  EXPECT_EQ(records[6].Kind, rkHalt);
  EXPECT_EQ(records[6].Line, 30);
}

TEST(SltReader, ReportsMalformedRecordsAtTheirLineAndReadsOn) {
  struct Case {
    const char* Text;
    int32_t Line;
    const char* Problem;
  };
  const Case cases[] = {
      {"query I nosort\nSELECT 1\n", 1, "a query without its \"----\" line"},
      {"query I nosort\n", 1, "a query without SQL"},
      {"query IX nosort\nSELECT 1\n----\n1\n", 1, "unknown type letter 'X' in 'IX'"},
      {"query\nSELECT 1\n----\n", 1, "'query' is not \"query <types> [<sort mode> [<label>]]\""},
      {"query I anysort\nSELECT 1\n----\n1\n", 1, "unknown sort mode 'anysort'"},
      {"query I nosort a b\nSELECT 1\n----\n", 1,
       "'query I nosort a b' is not \"query <types> [<sort mode> [<label>]]\""},
      {"query I nosort\nSELECT 1\n----\n2 values hashing to 6ddb4095eb719e2a9f0a3f95677d24e0\n1\n", 1,
       "values after the hash line"},
      {"statement\nSELECT 1\n", 1, "'statement' is neither \"statement ok\" nor \"statement error\""},
      {"statement ok\n", 1, "a statement without SQL"},
      {"skipif\nstatement ok\nSELECT 1\n", 1, "'skipif' must name one engine"},
      {"skipif # no engine\nstatement ok\nSELECT 1\n", 1, "'skipif # no engine' must name one engine"},
      {"onlyif mysql sqlite\nstatement ok\nSELECT 1\n", 1, "'onlyif mysql sqlite' must name one engine"},
      {"# comment\nonlyif kelvra\n", 2, "a condition without a record after it"},
      {"hash-threshold many\n", 1, "'hash-threshold many' is not \"hash-threshold <count>\""},
      {"halt now\n", 1, "\"halt\" stands alone"},
      {"select 1\n", 1, "unknown record 'select 1'"},
  };
  for (const Case& c : cases) {
    // The added line feed makes a blank line after the case's text. It closes the bad record, so
    // the good one starts afresh.
    const std::vector<TSltRecord> records =
        ReadRecords(std::string(c.Text) + "\nstatement ok\nCREATE TABLE after(a INTEGER)\n");
    // The bad record takes the rest of its lines with it: the SELECT 1 under a bare "statement"
    // must not come out as an unknown record of its own.
    ASSERT_EQ(records.size(), 2u) << c.Text;
    EXPECT_EQ(records[0].Kind, rkMalformed) << c.Text;
    EXPECT_EQ(records[0].Line, c.Line) << c.Text;
    EXPECT_EQ(records[0].Problem, c.Problem) << c.Text;
    EXPECT_EQ(records[1].Kind, rkStatement) << "the record after a malformed one is read: " << c.Text;
  }
}

TEST(SltReader, ATruncatedFileEndsItsLastRecordWhereverItStops) {
  const std::vector<TSltRecord> records = ReadRecords("statement ok\nCREATE TABLE t(a INTEGER)\n\nquery II");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Kind, rkStatement);
  EXPECT_EQ(records[1].Kind, rkMalformed);
  EXPECT_EQ(records[1].Line, 4);
  // Text without records gives an empty list, not a malformed record.
  EXPECT_TRUE(ReadRecords("").empty());
  EXPECT_TRUE(ReadRecords("\n\n# only comments\n").empty());
}

}  // namespace
}  // namespace kdb::slt
