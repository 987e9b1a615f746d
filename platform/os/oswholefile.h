// Whole-file operations for small files the program owns (settings, transfer file, bug
// report, translations, scripts), built on TOSFile so the layer's fault hook reaches every
// one of them. A replace writes a temporary file beside the target, syncs it, renames it over
// the target and syncs the folder: a reader, or a crash, sees the old file or the new one.
#pragma once

#include "platform/os/osfile.h"  // SyncDirectory

#include <string>
#include <string_view>

#include "platform/rtl/rtltypes.h"

namespace kdb::os {

// The file's bytes; EOSError when it cannot be read (a missing file, a folder, no permission).
std::string ReadWholeFile(KStringView path);
// Creates or empties the file and writes bytes; with sync they are on disk before it returns.
void WriteWholeFile(KStringView path, std::string_view bytes, bool sync);
// Appends bytes at the end of the file, creating it when missing.
void AppendToFile(KStringView path, std::string_view bytes);
// Replaces the file's contents in one step (see above); the temporary file is path + ".new"
// and is removed again when the replace fails. EOSError names what failed.
void ReplaceWholeFile(KStringView path, std::string_view bytes);

// Renames path to newPath, replacing newPath when it exists (unlike MoveFile).
void RenameReplacing(KStringView path, KStringView newPath);
// Creates the folder and every missing folder above it; EOSError when one cannot be made.
void ForceDirectories(KStringView path);
// True for an existing regular file (not a folder).
bool IsRegularFile(KStringView path);

}  // namespace kdb::os
