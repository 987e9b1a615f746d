// Fuzz target: foreign and damaged backup headers read the way a restore reads them. The first
// byte chooses the character set of the strings (bit 0: 0 ANSI, 1 Unicode); the rest is the
// file without its signature: four bytes of HeaderSize as stored, then the header after the
// signature and whatever follows it. The target puts the expected signature digest in at offset
// 4, so inputs reach past the signature check. A header read as valid must describe only bytes
// the file holds, and must come back the same when written and read again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/local/kdblocal_backupfile.h"

using namespace kdb;

namespace {

const TKDBDigest& Signature() {
  static TKDBDigest digest;
  static const bool made = [] {
    digest.WriteAsString(u"Kelvra backup fuzz");
    return true;
  }();
  (void)made;
  return digest;
}

bool SameHeader(const TKDBBackupHeader& A, const TKDBBackupHeader& B) {
  if (A.Description != B.Description || A.DatabaseName != B.DatabaseName ||
      A.DatabasePath != B.DatabasePath || A.CreatedOn != B.CreatedOn || A.UserName != B.UserName ||
      A.Compression != B.Compression || A.HasCatalog != B.HasCatalog || A.Catalog != B.Catalog ||
      A.Tables.size() != B.Tables.size())
    return false;
  for (size_t index = 0; index < A.Tables.size(); ++index) {
    const TKDBBackupTableEntry& a = A.Tables[index];
    const TKDBBackupTableEntry& b = B.Tables[index];
    if (a.Name != b.Name || a.CheckSum != b.CheckSum || a.Offset != b.Offset || a.Size != b.Size)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const int32_t characterSet = Data[0] & 1;
  TKDBMemoryStream file(characterSet);
  const int32_t sizeBytes = static_cast<int32_t>(std::min<size_t>(Size - 1, 4));
  file.Write(Data + 1, sizeBytes);
  if (Size > 5) {
    Signature().Save(file);
    file.Write(Data + 5, static_cast<int32_t>(Size - 5));
  }
  const int64_t fileSize = file.ReadSize();
  TKDBBackupHeader header;
  if (ReadBackupHeader(file, fileSize, characterSet, Signature(), header) != bhValid) return 0;
  if (static_cast<int64_t>(header.Catalog.size()) > fileSize) std::abort();
  for (const TKDBBackupTableEntry& table : header.Tables)
    if (table.Offset < 4 || table.Offset > fileSize || table.Size < 0) std::abort();
  // Written again (over a file long enough for the offsets) it reads back the same.
  TKDBMemoryStream copy(characterSet);
  copy.WriteSize(fileSize);
  if (!WriteBackupHeader(copy, characterSet, Signature(), header)) std::abort();
  TKDBBackupHeader again;
  if (ReadBackupHeader(copy, copy.ReadSize(), characterSet, Signature(), again) != bhValid) std::abort();
  if (!SameHeader(header, again)) std::abort();
  return 0;
}
