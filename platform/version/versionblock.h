// The program's version block: key/value pairs that the build places in a section of its own
// (".twversion") in the program file, and the calls that find and read it again from any file.
// Keys are paths such as "\StringFileInfo\040904E4\FileVersion", matched without regard to
// case; "\VarFileInfo\Translation" holds the language and code page (two little-endian 16-bit
// numbers) that name the string table.
//
// Block layout (little-endian):
//   "TWVB", uint16 format (1), uint16 entry count,
//   per entry: uint16 key length, key bytes (UTF-8), uint32 value length, value bytes.
// A block read from a file is checked whole before any lookup, so a damaged file gives an
// error code, never an overrun.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/rtltypes.h"

namespace kdb {

inline constexpr char kVersionSectionName[] = ".twversion";
inline constexpr uint16_t kVersionBlockFormat = 1;

struct TVersionEntry {
  std::string_view Key;
  std::string_view Value;
};

constexpr size_t VersionBlockSize(std::span<const TVersionEntry> entries) {
  size_t size = 8;
  for (const TVersionEntry& entry : entries) size += 2 + entry.Key.size() + 4 + entry.Value.size();
  return size;
}

// Builds the block at compile time; Size must be VersionBlockSize(entries).
template <size_t Size>
constexpr std::array<uint8_t, Size> BuildVersionBlock(std::span<const TVersionEntry> entries) {
  std::array<uint8_t, Size> block{};
  size_t at = 0;
  auto put = [&](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) block[at++] = static_cast<uint8_t>(value >> (8 * i));
  };
  auto putText = [&](std::string_view text) {
    for (char c : text) block[at++] = static_cast<uint8_t>(c);
  };
  putText("TWVB");
  put(kVersionBlockFormat, 2);
  put(entries.size(), 2);
  for (const TVersionEntry& entry : entries) {
    put(entry.Key.size(), 2);
    putText(entry.Key);
    put(entry.Value.size(), 4);
    putText(entry.Value);
  }
  return block;
}

// True when bytes form a complete, well-formed block.
bool IsValidVersionBlock(std::span<const uint8_t> bytes);

// Size of the file's version block; 0 with errorCode set (an errno value) when the file
// cannot be read, is no program file we know (ENOEXEC) or has no block (ENODATA).
uint32_t GetFileVersionInfoSize(const std::string& fileName, int32_t& errorCode);

// Reads the file's version block into block; false with errorCode set on failure (EBADMSG for
// a damaged block).
bool GetFileVersionInfo(const std::string& fileName, TBytes& block, int32_t& errorCode);

// The value stored under subBlock, or nothing with errorCode ENODATA. block must be valid.
std::optional<std::string_view> VerQueryValue(std::span<const uint8_t> block, std::string_view subBlock,
                                              int32_t& errorCode);

// Full path of the running program's file.
std::string ProgramFileName();

// The system's message for an errno value, always in English.
std::string SystemErrorMessage(int32_t errorCode);

}  // namespace kdb
