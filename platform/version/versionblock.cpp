// Finding the version block in a program file: the file's ELF section headers name the
// section, and every offset and size read from the file is checked against the file's size
// before it is used. The file is read through the OS layer.
#include "platform/version/versionblock.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/os/osfile.h"
#include "platform/os/osprogram.h"
#include "platform/os/ossystem.h"

namespace kdb {

namespace {

constexpr uint64_t kMaxSectionTable = 1 << 20;    // bytes of section headers we accept
constexpr uint64_t kMaxSectionNames = 1 << 20;    // bytes of the section name table
constexpr uint64_t kMaxVersionBlock = 64 * 1024;  // a version block is a few hundred bytes

uint64_t Little(std::span<const uint8_t> bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  return value;
}

// An open file read at absolute offsets through the OS layer, closed on every way out. A
// directory is no program file, like any other file that is not one.
class TFileReader {
 public:
  explicit TFileReader(const std::string& fileName) {
    try {
      FFile = os::TOSFile::Open(FromUtf8(fileName), {os::ooReadOnly});
      FSize = static_cast<uint64_t>(FFile->Size());
    } catch (const EOSError& error) {
      FFile.reset();
      FError = error.ErrorCode() == EISDIR ? ENOEXEC : error.ErrorCode();
    }
  }

  int32_t Error() const { return FError; }

  // Reads size bytes at offset; false (with Error set) when they are not all in the file.
  bool Read(uint64_t offset, uint64_t size, TBytes& out) {
    if (offset > FSize || size > FSize - offset) {
      FError = ENOEXEC;
      return false;
    }
    out.assign(static_cast<size_t>(size), 0);
    const int64_t moved = FFile->Read(static_cast<int64_t>(offset), out.data(), static_cast<int64_t>(size));
    if (moved != static_cast<int64_t>(size)) {
      FError = moved < 0 ? os::LastError() : EIO;
      return false;
    }
    return true;
  }

 private:
  std::unique_ptr<os::TOSFile> FFile;  // null when the open failed
  int32_t FError = 0;
  uint64_t FSize = 0;
};

struct TSectionHeader {
  uint32_t Name = 0;
  uint32_t Type = 0;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint32_t Link = 0;
};

TSectionHeader SectionAt(std::span<const uint8_t> table, size_t at) {
  return TSectionHeader{static_cast<uint32_t>(Little(table, at, 4)),
                        static_cast<uint32_t>(Little(table, at + 4, 4)), Little(table, at + 0x18, 8),
                        Little(table, at + 0x20, 8), static_cast<uint32_t>(Little(table, at + 0x28, 4))};
}

// Reads the named section of a 64-bit little-endian ELF file; returns 0 or an errno value.
int32_t ReadElfSection(const std::string& fileName, std::string_view sectionName, TBytes& out) {
  constexpr uint32_t kNoBits = 8;
  constexpr size_t kHeaderSize = 64;           // ELF64 file header
  constexpr uint64_t kSectionHeaderSize = 64;  // smallest ELF64 section header
  TFileReader file(fileName);
  if (file.Error() != 0) return file.Error();
  TBytes header;
  if (!file.Read(0, kHeaderSize, header)) return ENOEXEC;
  if (std::memcmp(header.data(),
                  "\x7F"
                  "ELF",
                  4) != 0 ||
      header[4] != 2 || header[5] != 1)
    return ENOEXEC;
  uint64_t tableOffset = Little(header, 0x28, 8);
  uint64_t entrySize = Little(header, 0x3A, 2);
  uint64_t count = Little(header, 0x3C, 2);
  uint64_t namesIndex = Little(header, 0x3E, 2);
  if (tableOffset == 0) return ENODATA;
  if (entrySize < kSectionHeaderSize) return ENOEXEC;
  TBytes first;
  if (!file.Read(tableOffset, entrySize, first)) return ENOEXEC;
  // Files with many sections keep the real count and name-table index in section 0.
  if (count == 0) count = SectionAt(first, 0).Size;
  if (namesIndex == 0xFFFF) namesIndex = SectionAt(first, 0).Link;
  if (count == 0 || namesIndex >= count || count > kMaxSectionTable / entrySize) return ENOEXEC;
  TBytes table;
  if (!file.Read(tableOffset, count * entrySize, table)) return ENOEXEC;
  TSectionHeader names = SectionAt(table, static_cast<size_t>(namesIndex * entrySize));
  TBytes nameBytes;
  if (names.Size > kMaxSectionNames || !file.Read(names.Offset, names.Size, nameBytes)) return ENOEXEC;
  for (uint64_t i = 0; i < count; ++i) {
    TSectionHeader section = SectionAt(table, static_cast<size_t>(i * entrySize));
    if (section.Name >= nameBytes.size() || section.Type == kNoBits) continue;
    const char* name = reinterpret_cast<const char*>(nameBytes.data()) + section.Name;
    size_t room = nameBytes.size() - section.Name;
    if (std::string_view(name, strnlen(name, room)) != sectionName) continue;
    if (section.Size > kMaxVersionBlock) return EBADMSG;
    return file.Read(section.Offset, section.Size, out) ? 0 : ENOEXEC;
  }
  return ENODATA;
}

bool SamePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks the entries of a block; calls visit(key, value) for each and stops when it returns
// true. Returns false when the block is damaged.
template <typename Visit>
bool WalkBlock(std::span<const uint8_t> block, Visit visit) {
  if (block.size() < 8 || std::memcmp(block.data(), "TWVB", 4) != 0 ||
      Little(block, 4, 2) != kVersionBlockFormat)
    return false;
  uint64_t count = Little(block, 6, 2);
  size_t at = 8;
  for (uint64_t i = 0; i < count; ++i) {
    if (block.size() - at < 2) return false;
    size_t keySize = static_cast<size_t>(Little(block, at, 2));
    at += 2;
    if (block.size() - at < keySize + 4) return false;
    std::string_view key(reinterpret_cast<const char*>(block.data()) + at, keySize);
    at += keySize;
    uint64_t valueSize = Little(block, at, 4);
    at += 4;
    if (block.size() - at < valueSize) return false;
    std::string_view value(reinterpret_cast<const char*>(block.data()) + at, static_cast<size_t>(valueSize));
    at += static_cast<size_t>(valueSize);
    if (visit(key, value)) return true;
  }
  return at == block.size();
}

}  // namespace

bool IsValidVersionBlock(std::span<const uint8_t> bytes) {
  return WalkBlock(bytes, [](std::string_view, std::string_view) { return false; });
}

uint32_t GetFileVersionInfoSize(const std::string& fileName, int32_t& errorCode) {
  TBytes block;
  if (!GetFileVersionInfo(fileName, block, errorCode)) return 0;
  return static_cast<uint32_t>(block.size());
}

bool GetFileVersionInfo(const std::string& fileName, TBytes& block, int32_t& errorCode) {
  block.clear();
  errorCode = ReadElfSection(fileName, kVersionSectionName, block);
  if (errorCode == 0 && !IsValidVersionBlock(block)) errorCode = EBADMSG;
  if (errorCode != 0) block.clear();
  return errorCode == 0;
}

std::optional<std::string_view> VerQueryValue(std::span<const uint8_t> block, std::string_view subBlock,
                                              int32_t& errorCode) {
  std::optional<std::string_view> found;
  WalkBlock(block, [&](std::string_view key, std::string_view value) {
    if (!SamePath(key, subBlock)) return false;
    found = value;
    return true;
  });
  errorCode = found ? 0 : ENODATA;
  return found;
}

std::string ProgramFileName() {
  return ToUtf8(os::ProgramFileName());
}

std::string SystemErrorMessage(int32_t errorCode) {
  return ToUtf8(os::NeutralErrorMessage(errorCode));
}

}  // namespace kdb
