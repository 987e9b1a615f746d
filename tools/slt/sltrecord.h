// The records of a sqllogictest file and the reader that cuts a file's text into them. The
// reader never fails: a record it cannot read becomes a malformed record that names its line
// and the problem, and reading goes on at the next blank line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kdb::slt {

enum TSltRecordKind : int32_t { rkStatement, rkQuery, rkHashThreshold, rkHalt, rkMalformed };
enum TSltSortMode : int32_t { smNoSort, smRowSort, smValueSort };

// A "skipif <engine>" (OnlyIf false) or "onlyif <engine>" line before a record.
struct TSltCondition {
  bool OnlyIf = false;
  std::string Engine;
};

struct TSltRecord {
  TSltRecordKind Kind = rkMalformed;
  // The line of the record's header ("statement ...", "query ...", ...), counted from 1; the
  // known-differences list names records by it.
  int32_t Line = 0;
  std::vector<TSltCondition> Conditions;
  // Statements and queries: the SQL lines joined by line feeds.
  std::string Sql;
  // Statements: "statement error" rather than "statement ok".
  bool ExpectError = false;
  // Queries: one type letter per column, the sort mode, the label ("" when none), and either
  // the hash line's count and digest (HasHash) or the expected values, one per line.
  std::string Types;
  TSltSortMode SortMode = smNoSort;
  std::string Label;
  bool HasHash = false;
  int64_t HashCount = 0;
  std::string HashDigest;
  std::vector<std::string> Expected;
  // hash-threshold.
  int64_t Threshold = 0;
  // Malformed records: what is wrong.
  std::string Problem;
};

// The type letters a query may use.
bool IsTypeLetter(char Letter);

// Every record of Text, in file order. Lines end with LF or CR LF; "#" lines between records
// are comments.
std::vector<TSltRecord> ReadRecords(std::string_view Text);

}  // namespace kdb::slt
