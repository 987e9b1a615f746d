// Shared by the storage units only: the texts of the header checks that every engine file with
// a signature and password digest runs when it opens, and the checked whole-file copy behind
// backup copies. Not part of the storage interface.
#pragma once

#include "engine/base/kdbfilemgr.h"

namespace kdb::storage_internal {

inline constexpr KStringView EncryptionStatusMessage =
    u"The encryption status does not match the encryption status in the configuration or catalog";
inline constexpr KStringView EncryptionPasswordMessage =
    u"The encryption password does not match the default or current engine encryption password, which "
    u"may be caused by the character set not matching the character set in use by the engine";
inline constexpr KStringView CharacterSetMessage =
    u"The character set does not match the character set in use by the engine";
inline constexpr KStringView SignatureMessage =
    u"The signature does not match the default or current engine signature";

// Copies the whole of Source (from offset 0) over Target from offset 0, in chunks; False on
// any short read or write, so that a copy is never taken for complete when it is not.
bool CopyWholeFile(TKDBFileStream& Source, TKDBFileStream& Target);

}  // namespace kdb::storage_internal
