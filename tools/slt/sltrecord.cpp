// The record reader: blocks of lines separated by blank lines, each block one record with its
// conditions first. Every problem is turned into a malformed record at the block's header line,
// so one bad record never hides the ones after it.
#include "tools/slt/sltrecord.h"

#include <cctype>
#include <charconv>

namespace kdb::slt {

namespace {

// Cuts the text of a test file into numbered lines, groups them into blocks at blank lines and
// reads each block into one record. ReadRecords drives this: it skips blank and comment lines,
// finds the end of a block and hands the range to ReadBlock, which takes conditions, then the
// header, then the body. Lines and words are views into the caller's text, which must outlive
// them, while records hold copies. A block that cannot be read gives a malformed record in its
// place, so the order of the file is kept.
struct TLine {
  std::string_view Text;
  int32_t Number = 0;
};

// Numbers count every line from 1, blank ones too, so they match what an editor shows. A final
// line feed adds no empty line: "a\n\nb\n" gives a (1), an empty line (2) and b (3). One carriage
// return before the line feed is dropped.
std::vector<TLine> SplitLines(std::string_view Text) {
  std::vector<TLine> lines;
  int32_t number = 0;
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find('\n', start);
    if (end == std::string_view::npos) end = Text.size();
    std::string_view line = Text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, ++number});
    start = end + 1;
  }
  return lines;
}

bool IsBlank(std::string_view Line) {
  for (char c : Line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

// "----", trailing blanks allowed.
bool IsSeparator(std::string_view Line) {
  while (!Line.empty() && (Line.back() == ' ' || Line.back() == '\t')) Line.remove_suffix(1);
  return Line == "----";
}

// Splits on the same two characters IsBlank tests, so a line that is not blank has at least one
// word, and no word is empty. ReadBlock relies on both when it takes words[0] and front() without
// a check.
std::vector<std::string_view> Words(std::string_view Line) {
  std::vector<std::string_view> words;
  size_t index = 0;
  while (index < Line.size()) {
    while (index < Line.size() && (Line[index] == ' ' || Line[index] == '\t')) ++index;
    const size_t start = index;
    while (index < Line.size() && Line[index] != ' ' && Line[index] != '\t') ++index;
    if (index > start) words.push_back(Line.substr(start, index - start));
  }
  return words;
}

// The word must be a number to its last character. "8x" stops early, "-1" fails the sign test and
// a number too large for int64_t gives an error. Value may have been written even when the result
// is false.
bool ReadCount(std::string_view Word, int64_t& Value) {
  if (Word.empty()) return false;
  const auto [end, error] = std::from_chars(Word.data(), Word.data() + Word.size(), Value);
  return error == std::errc() && end == Word.data() + Word.size() && Value >= 0;
}

// "N values hashing to <32 hexadecimal digits>".
bool ReadHashLine(std::string_view Line, int64_t& Count, std::string& Digest) {
  const std::vector<std::string_view> words = Words(Line);
  if (words.size() != 5 || words[1] != "values" || words[2] != "hashing" || words[3] != "to") return false;
  if (!ReadCount(words[0], Count) || words[4].size() != 32) return false;
  // The digest is stored in lower case because HashValues prints it so and the two are compared as
  // plain strings.
  Digest.clear();
  for (char c : words[4]) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    Digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return true;
}

std::string Quoted(std::string_view Text) {
  return "'" + std::string(Text) + "'";
}

// Reads the block [Begin, End) of Lines into Record; false with Record.Problem set when the
// block is not a record.
bool ReadBlock(const std::vector<TLine>& Lines, size_t Begin, size_t End, TSltRecord& Record) {
  size_t index = Begin;
  // A provisional line, kept when the block holds conditions but no record; the header's line
  // replaces it below.
  Record.Line = Lines[Begin].Number;
  for (; index < End; ++index) {
    const std::string_view text = Lines[index].Text;
    // Comment lines may stand between conditions. After the header a "#" line is no longer a
    // comment but part of the SQL or of the expected values.
    if (text.front() == '#') continue;
    const std::vector<std::string_view> words = Words(text);
    if (words[0] != "skipif" && words[0] != "onlyif") break;
    // The engine's name, and after it at most a comment.
    if (words.size() < 2 || words[1].front() == '#' || (words.size() > 2 && words[2].front() != '#')) {
      Record.Line = Lines[index].Number;
      Record.Problem = Quoted(text) + " must name one engine";
      return false;
    }
    Record.Conditions.push_back({words[0] == "onlyif", std::string(words[1])});
  }
  if (index == End) {
    Record.Problem = "a condition without a record after it";
    return false;
  }
  const std::string_view header = Lines[index].Text;
  const std::vector<std::string_view> words = Words(header);
  Record.Line = Lines[index].Number;
  ++index;
  // Moves the shared index forward, so afterwards it stands at the separator or at End, and the
  // caller can tell which. Lines in a block are not blank, so an empty result means there was no
  // SQL line.
  const auto sqlUntil = [&](bool StopAtSeparator) {
    std::string sql;
    for (; index < End; ++index) {
      if (StopAtSeparator && IsSeparator(Lines[index].Text)) break;
      if (!sql.empty()) sql += '\n';
      sql += Lines[index].Text;
    }
    return sql;
  };
  if (words[0] == "statement") {
    if (words.size() != 2 || (words[1] != "ok" && words[1] != "error")) {
      Record.Problem = Quoted(header) + " is neither \"statement ok\" nor \"statement error\"";
      return false;
    }
    Record.Kind = rkStatement;
    Record.ExpectError = words[1] == "error";
    // A statement has no result part, so a "----" line in its block stays in the SQL.
    Record.Sql = sqlUntil(false);
    if (Record.Sql.empty()) {
      Record.Problem = "a statement without SQL";
      return false;
    }
    return true;
  }
  if (words[0] == "query") {
    if (words.size() < 2 || words.size() > 4) {
      Record.Problem = Quoted(header) + " is not \"query <types> [<sort mode> [<label>]]\"";
      return false;
    }
    for (char letter : words[1]) {
      if (!IsTypeLetter(letter)) {
        Record.Problem =
            "unknown type letter " + Quoted(std::string_view(&letter, 1)) + " in " + Quoted(words[1]);
        return false;
      }
    }
    Record.Types = std::string(words[1]);
    if (words.size() > 2) {
      if (words[2] == "nosort") {
        Record.SortMode = smNoSort;
      } else if (words[2] == "rowsort") {
        Record.SortMode = smRowSort;
      } else if (words[2] == "valuesort") {
        Record.SortMode = smValueSort;
      } else {
        Record.Problem = "unknown sort mode " + Quoted(words[2]);
        return false;
      }
    }
    if (words.size() > 3) Record.Label = std::string(words[3]);
    Record.Kind = rkQuery;
    Record.Sql = sqlUntil(true);
    if (Record.Sql.empty()) {
      Record.Problem = "a query without SQL";
      return false;
    }
    // The separator is required even for a query that expects no rows; with nothing after it,
    // Expected stays empty.
    if (index == End) {
      Record.Problem = "a query without its \"----\" line";
      return false;
    }
    // The first step passes over the separator. Expected lines are kept whole, with leading and
    // trailing blanks, since they are compared exactly.
    for (++index; index < End; ++index) Record.Expected.emplace_back(Lines[index].Text);
    // Only the first expected line is tried as a hash line; one further down is taken as an
    // ordinary value.
    if (!Record.Expected.empty() &&
        ReadHashLine(Record.Expected.front(), Record.HashCount, Record.HashDigest)) {
      if (Record.Expected.size() > 1) {
        Record.Problem = "values after the hash line";
        return false;
      }
      Record.HasHash = true;
      // The hash line is not a value, so a record carries either a hash or a list of values, not
      // both.
      Record.Expected.clear();
    }
    return true;
  }
  if (words[0] == "hash-threshold") {
    if (words.size() != 2 || !ReadCount(words[1], Record.Threshold)) {
      Record.Problem = Quoted(header) + " is not \"hash-threshold <count>\"";
      return false;
    }
    if (index != End) {
      Record.Problem = "lines after hash-threshold";
      return false;
    }
    Record.Kind = rkHashThreshold;
    return true;
  }
  if (words[0] == "halt") {
    if (words.size() != 1 || index != End) {
      Record.Problem = "\"halt\" stands alone";
      return false;
    }
    Record.Kind = rkHalt;
    return true;
  }
  Record.Problem = "unknown record " + Quoted(header);
  return false;
}

}  // namespace

bool IsTypeLetter(char Letter) {
  return Letter == 'I' || Letter == 'R' || Letter == 'T';
}

std::vector<TSltRecord> ReadRecords(std::string_view Text) {
  const std::vector<TLine> lines = SplitLines(Text);
  std::vector<TSltRecord> records;
  size_t index = 0;
  while (index < lines.size()) {
    // Blank lines and comment lines between records.
    if (IsBlank(lines[index].Text) || lines[index].Text.front() == '#') {
      ++index;
      continue;
    }
    // The block runs to the next blank line or the end of the text, so a blank line inside SQL
    // would cut the record in two.
    size_t end = index;
    while (end < lines.size() && !IsBlank(lines[end].Text)) ++end;
    TSltRecord record;
    if (!ReadBlock(lines, index, end, record)) {
      // Starts again from an empty record, so that no half-read conditions, types or values
      // remain. The SQL is kept, when it was read before the problem showed, for the verbose
      // report.
      const TSltRecord failed = record;
      record = TSltRecord();
      record.Kind = rkMalformed;
      record.Line = failed.Line;
      record.Problem = failed.Problem;
      record.Sql = failed.Sql;
    }
    records.push_back(std::move(record));
    index = end;
  }
  return records;
}

}  // namespace kdb::slt
