// The replacement of a table's files by complete new ones (OPTIMIZE, ALTER TABLE), safe
// against a kill at any moment. The new files are synced under the table's own names plus
// ".Swap"; a marker file (written whole, then renamed into place) records which file is which
// by its identity on disk; each real name is then swapped with its new file in one atomic
// exchange, so it always names a whole file, and the old file becomes the backup copy. The next
// open of the table finishes an exchange it finds half done, forward or, when the catalog never
// took the new structure, back.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/kdbfilemgr.h"

namespace kdb {

// One file kind of the table: its real name and where its new file lies now (empty: the kind
// goes, its file becomes the backup copy). Full paths.
struct TKDBFileSwap {
  KString RealName;
  KString NewName;
};

// The base name of the working copy that OPTIMIZE, ALTER TABLE and RESTORE make of a stored
// table beside its files: a name no table can have ('.' is no name character), so what a killed
// run leaves is known by the table's name and cleared at the table's next open.
KString WorkingCopyName(KStringView TableName);
// The marker of an exchange of the table whose row file is RowFileName.
KString FileExchangeMarkerName(KStringView RowFileName);
bool FileExchangePending(TKDBFileManager& Files, KStringView MarkerName);
// What an exchange killed before its marker took its name leaves: new files at the ".Swap" names
// of RealNames and the marker's own new file. The real names still hold the table's files, so
// these are never read; the next open clears them (held by no one: an exchange runs under the
// table's exclusive lock).
bool FileExchangeLeftOver(TKDBFileManager& Files, KStringView MarkerName,
                          const std::vector<KString>& RealNames);
void ClearFileExchangeLeftOver(TKDBFileManager& Files, KStringView MarkerName,
                               const std::vector<KString>& RealNames);

// Puts the new files in place as above; the old ones are left as backup copies (the name with
// CopyExtension appended). NewCheckSum is the structure the new files carry. Unless KeepMarker
// the exchange is ended at once; with it the caller ends it (EndFileExchange) once the catalog
// holds the new structure, and until then a failure or the next open puts the old files back.
// A failure before the first exchange leaves the real files untouched and the new files at
// their ".Swap" names removed.
void ExchangeTableFiles(TKDBFileManager& Files, KStringView MarkerName,
                        const std::vector<TKDBFileSwap>& Swaps, KStringView CopyExtension,
                        uint32_t NewCheckSum, bool KeepMarker);
// Finishes the exchange the marker records: forward when CurrentCheckSum is the structure the
// new files carry, otherwise back to the old files (the new ones are deleted). Ends it unless
// KeepMarker (the caller then ends it, once the files it kept carry CurrentCheckSum too).
void CompleteFileExchange(TKDBFileManager& Files, KStringView MarkerName, KStringView CopyExtension,
                          uint32_t CurrentCheckSum, bool KeepMarker);
// Puts the old files back (the new ones are deleted) and ends the exchange: a change whose
// catalog write failed after its files were exchanged.
void RevertFileExchange(TKDBFileManager& Files, KStringView MarkerName, KStringView CopyExtension);
// The new files stay: the marker goes.
void EndFileExchange(TKDBFileManager& Files, KStringView MarkerName);

}  // namespace kdb
