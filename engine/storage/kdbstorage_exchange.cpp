// The kill-safe exchange of a table's files: new files synced under ".Swap" names, a marker that
// knows every file by its identity, one atomic exchange of names per kind, and a completion that
// runs the same whether it follows the exchange at once or an open finds the marker after a kill.
#include "engine/storage/kdbstorage_exchange.h"

#include <sstream>
#include <string>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/storage/kdbstorage_internal.h"

namespace kdb {

namespace {

constexpr KStringView SwapSuffix = u".Swap";
constexpr const char* MarkerTitle = "Kelvra file exchange 1";

struct TMarkerEntry {
  uint64_t OldIdentity = 0;  // the real file before the exchange; 0: there was none
  uint64_t NewIdentity = 0;  // the new file; 0: the kind goes
  KString RealName;          // full path
};

struct TMarker {
  uint32_t CheckSum = 0;
  std::vector<TMarkerEntry> Entries;
};

KString FolderOf(KStringView Name) {
  size_t separator = Name.rfind(u'/');
  return separator == KStringView::npos ? KString() : KString(Name.substr(0, separator + 1));
}

KString SwapName(const KString& RealName) {
  return RealName + KString(SwapSuffix);
}

[[noreturn]] void RaiseDamagedMarker(KStringView MarkerName) {
  throw EKDBException(601, FormatText(u"The file exchange record %s is damaged", {KString(MarkerName)}));
}

void WriteMarker(TKDBFileManager& Files, KStringView MarkerName, const TMarker& Marker) {
  std::ostringstream text;
  text << MarkerTitle << '\n' << Marker.CheckSum << '\n';
  for (const TMarkerEntry& entry : Marker.Entries) {
    KString name = entry.RealName.substr(FolderOf(entry.RealName).size());
    text << entry.OldIdentity << ' ' << entry.NewIdentity << ' ' << ToUtf8(name) << '\n';
  }
  text << "end\n";
  std::string bytes = text.str();
  KString newName = storage_internal::NewFileName(MarkerName);
  if (Files.FileExists(newName, {})) Files.DeleteFile(newName);
  std::unique_ptr<TKDBFileStream> stream = Files.CreateFile(newName, TKDBFileOptions{foExclusive});
  if (stream->Write(bytes.data(), static_cast<int32_t>(bytes.size())) != static_cast<int32_t>(bytes.size()))
    Files.RaiseFileManagerError(FormatText(u"Error writing the file %s", {newName}));
  // Whole and synced before it takes its name: a marker is never found half written.
  storage_internal::PutNewFileInPlace(Files, std::move(stream), MarkerName, true);
}

TMarker ReadMarker(TKDBFileManager& Files, KStringView MarkerName) {
  std::string bytes;
  {
    std::unique_ptr<TKDBFileStream> stream = Files.OpenFile(MarkerName, TKDBFileOptions{foReadOnly});
    int64_t size = stream->ReadSize();
    if (size < 0 || size > 1 << 20) RaiseDamagedMarker(MarkerName);
    bytes.resize(static_cast<size_t>(size));
    if (size > 0 && stream->Read(bytes.data(), static_cast<int32_t>(size)) != size)
      RaiseDamagedMarker(MarkerName);
  }
  std::istringstream text(bytes);
  std::string line;
  TMarker marker;
  if (!std::getline(text, line) || line != MarkerTitle) RaiseDamagedMarker(MarkerName);
  if (!std::getline(text, line)) RaiseDamagedMarker(MarkerName);
  try {
    marker.CheckSum = static_cast<uint32_t>(std::stoul(line));
  } catch (...) {
    RaiseDamagedMarker(MarkerName);
  }
  KString folder = FolderOf(MarkerName);
  bool ended = false;
  while (std::getline(text, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    std::istringstream fields(line);
    TMarkerEntry entry;
    std::string name;
    if (!(fields >> entry.OldIdentity >> entry.NewIdentity) || !std::getline(fields >> std::ws, name) ||
        name.empty() || name.find('/') != std::string::npos)
      RaiseDamagedMarker(MarkerName);
    entry.RealName = folder + FromUtf8(name);
    marker.Entries.push_back(std::move(entry));
  }
  if (!ended) RaiseDamagedMarker(MarkerName);
  return marker;
}

// The file's identity, 0 when it does not exist.
uint64_t IdentityOf(TKDBFileManager& Files, const KString& Name) {
  return Files.FileExists(Name, {}) ? Files.FileIdentity(Name) : 0;
}

void DeleteIfExists(TKDBFileManager& Files, KStringView Name) {
  if (Files.FileExists(Name, {})) Files.DeleteFile(Name);
}

// Puts the file Wanted under Entry's real name and clears the other one away: forward the old
// file becomes the backup copy, back the new file is deleted. Every step can be repeated after a
// kill, because each file is found by its identity, wherever the last run left it.
void CompleteEntry(TKDBFileManager& Files, const TMarkerEntry& Entry, const KString& BackupName,
                   bool Forward) {
  const KString& real = Entry.RealName;
  KString swap = SwapName(real);
  uint64_t wanted = Forward ? Entry.NewIdentity : Entry.OldIdentity;
  uint64_t other = Forward ? Entry.OldIdentity : Entry.NewIdentity;
  if (wanted != 0 && IdentityOf(Files, real) != wanted) {
    for (const KString& place : {swap, BackupName}) {
      if (IdentityOf(Files, place) != wanted) continue;
      if (Files.FileExists(real, {}))
        Files.ExchangeFiles(real, place);
      else
        Files.RenameFile(place, real);
      break;
    }
  } else if (wanted == 0 && other != 0 && IdentityOf(Files, real) == other) {
    // The kind has no file on this side: the other one leaves the real name.
    if (Forward) {
      DeleteIfExists(Files, BackupName);
      Files.RenameFile(real, BackupName);
    } else {
      Files.DeleteFile(real);
    }
  }
  if (other != 0 && IdentityOf(Files, swap) == other) {
    if (Forward) {
      DeleteIfExists(Files, BackupName);
      Files.RenameFile(swap, BackupName);
    } else {
      Files.DeleteFile(swap);
    }
  }
  if (!Forward && other != 0 && IdentityOf(Files, BackupName) == other) Files.DeleteFile(BackupName);
}

// Directly after the marker on storage that keeps no identities (memory): the new files are at
// their swap names, the old ones at the real names.
void CompleteWithoutIdentities(TKDBFileManager& Files, const TMarkerEntry& Entry, const KString& BackupName) {
  const KString& real = Entry.RealName;
  KString swap = SwapName(real);
  bool hasNew = Files.FileExists(swap, {});
  bool hasOld = Files.FileExists(real, {});
  if (hasNew && hasOld)
    Files.ExchangeFiles(real, swap);
  else if (hasNew)
    Files.RenameFile(swap, real);
  else if (hasOld)
    Files.RenameFile(real, swap);
  if (Files.FileExists(swap, {})) {
    DeleteIfExists(Files, BackupName);
    Files.RenameFile(swap, BackupName);
  }
}

void Complete(TKDBFileManager& Files, KStringView MarkerName, const TMarker& Marker,
              KStringView CopyExtension, bool Forward, bool KeepMarker) {
  for (const TMarkerEntry& entry : Marker.Entries) {
    KString backup = entry.RealName + KString(CopyExtension);
    bool known = (entry.OldIdentity != 0 || !Files.FileExists(entry.RealName, {})) &&
                 (entry.NewIdentity != 0 || !Files.FileExists(SwapName(entry.RealName), {}));
    if (Forward && !known && Files.FileIdentity(entry.RealName) == 0)
      CompleteWithoutIdentities(Files, entry, backup);
    else
      CompleteEntry(Files, entry, backup, Forward);
  }
  storage_internal::FlushFolderOf(Files, MarkerName);
  if (!KeepMarker) EndFileExchange(Files, MarkerName);
}

}  // namespace

KString WorkingCopyName(KStringView TableName) {
  return KString(TableName) + u".Work";
}

KString FileExchangeMarkerName(KStringView RowFileName) {
  return KString(RowFileName) + u".Exchange";
}

bool FileExchangePending(TKDBFileManager& Files, KStringView MarkerName) {
  return Files.FileExists(MarkerName, {});
}

bool FileExchangeLeftOver(TKDBFileManager& Files, KStringView MarkerName,
                          const std::vector<KString>& RealNames) {
  if (Files.FileExists(storage_internal::NewFileName(MarkerName), {})) return true;
  for (const KString& name : RealNames)
    if (Files.FileExists(SwapName(name), {})) return true;
  return false;
}

void ClearFileExchangeLeftOver(TKDBFileManager& Files, KStringView MarkerName,
                               const std::vector<KString>& RealNames) {
  for (const KString& name : RealNames) DeleteIfExists(Files, SwapName(name));
  DeleteIfExists(Files, storage_internal::NewFileName(MarkerName));
  storage_internal::FlushFolderOf(Files, MarkerName);
}

void ExchangeTableFiles(TKDBFileManager& Files, KStringView MarkerName,
                        const std::vector<TKDBFileSwap>& Swaps, KStringView CopyExtension,
                        uint32_t NewCheckSum, bool KeepMarker) {
  TMarker marker;
  marker.CheckSum = NewCheckSum;
  try {
    for (const TKDBFileSwap& swap : Swaps) {
      KString swapName = SwapName(swap.RealName);
      DeleteIfExists(Files, swapName);
      if (!swap.NewName.empty() && Files.FileExists(swap.NewName, {})) {
        {
          // Its bytes are on disk before its name can be taken for the table's.
          std::unique_ptr<TKDBFileStream> file = Files.OpenFile(swap.NewName, TKDBFileOptions{foExclusive});
          file->Flush();
        }
        Files.RenameFile(swap.NewName, swapName);
      }
      TMarkerEntry entry;
      entry.RealName = swap.RealName;
      entry.OldIdentity = IdentityOf(Files, swap.RealName);
      entry.NewIdentity = IdentityOf(Files, swapName);
      if (entry.OldIdentity != 0 || entry.NewIdentity != 0 || Files.FileExists(swapName, {}) ||
          Files.FileExists(swap.RealName, {}))
        marker.Entries.push_back(std::move(entry));
    }
    storage_internal::FlushFolderOf(Files, MarkerName);
    WriteMarker(Files, MarkerName, marker);
  } catch (...) {
    // Not begun: the real names still hold the old files.
    for (const TKDBFileSwap& swap : Swaps) {
      try {
        DeleteIfExists(Files, SwapName(swap.RealName));
      } catch (...) {
      }
    }
    try {
      DeleteIfExists(Files, MarkerName);
      DeleteIfExists(Files, storage_internal::NewFileName(MarkerName));
    } catch (...) {
    }
    throw;
  }
  try {
    Complete(Files, MarkerName, marker, CopyExtension, true, KeepMarker);
  } catch (...) {
    // Begun: the old files go back wherever the exchange stopped.
    try {
      Complete(Files, MarkerName, marker, CopyExtension, false, false);
    } catch (...) {
      // The marker stays: the next open finishes the way back.
    }
    throw;
  }
}

void CompleteFileExchange(TKDBFileManager& Files, KStringView MarkerName, KStringView CopyExtension,
                          uint32_t CurrentCheckSum, bool KeepMarker) {
  TMarker marker = ReadMarker(Files, MarkerName);
  Complete(Files, MarkerName, marker, CopyExtension, marker.CheckSum == CurrentCheckSum, KeepMarker);
}

void RevertFileExchange(TKDBFileManager& Files, KStringView MarkerName, KStringView CopyExtension) {
  TMarker marker = ReadMarker(Files, MarkerName);
  Complete(Files, MarkerName, marker, CopyExtension, false, false);
}

void EndFileExchange(TKDBFileManager& Files, KStringView MarkerName) {
  DeleteIfExists(Files, MarkerName);
  storage_internal::FlushFolderOf(Files, MarkerName);
}

}  // namespace kdb
