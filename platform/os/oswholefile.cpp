// Whole-file reads, writes, appends and replaces over TOSFile, and the few calls they need
// that TOSFile does not make: a rename that replaces and a folder tree.
#include "platform/os/oswholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/osinternal.h"

namespace kdb::os {

namespace {

// Any count other than the full size raises, so callers have no result to check.
void WriteAt(TOSFile& file, int64_t offset, std::string_view bytes) {
  if (file.Write(offset, bytes.data(), static_cast<int64_t>(bytes.size())) !=
      static_cast<int64_t>(bytes.size()))
    RaiseLastOSError(errno, file.Path());
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
KString FolderOf(KStringView path) {
  size_t slash = path.rfind(u'/');
  if (slash == KStringView::npos) return u".";
  if (slash == 0) return u"/";
  return KString(path.substr(0, slash));
}

}  // namespace

std::string ReadWholeFile(KStringView path) {
  std::unique_ptr<TOSFile> file = TOSFile::Open(path, TOSOpenOptions{ooReadOnly});
  int64_t size = file->Size();
  std::string bytes(static_cast<size_t>(size), '\0');
  // The size is taken once, so bytes added after that are left out.
  int64_t read = file->Read(0, bytes.data(), size);
  if (read < 0) RaiseLastOSError(errno, path);
  bytes.resize(static_cast<size_t>(read));  // the file may have shrunk meanwhile
  file->Close();
  return bytes;
}

void WriteWholeFile(KStringView path, std::string_view bytes, bool sync) {
  std::unique_ptr<TOSFile> file = TOSFile::Open(path, TOSOpenOptions{ooCreate});
  WriteAt(*file, 0, bytes);
  // ReplaceWholeFile relies on this flush: the bytes must be on disk before the rename makes them
  // the target.
  if (sync) file->Flush();
  file->Close();
}

void AppendToFile(KStringView path, std::string_view bytes) {
  // ooCreate empties a file, so one that exists is opened without it.
  std::unique_ptr<TOSFile> file = FileExists(path) ? TOSFile::Open(path, TOSOpenOptions{})
                                                   : TOSFile::Open(path, TOSOpenOptions{ooCreate});
  WriteAt(*file, file->Size(), bytes);
  file->Close();
}

void ReplaceWholeFile(KStringView path, std::string_view bytes) {
  // Same folder as the target, since a rename cannot cross file systems.
  KString temporary = KString(path) + u".new";
  try {
    WriteWholeFile(temporary, bytes, true);
    RenameReplacing(temporary, path);
  } catch (...) {
    ::unlink(ToUtf8(temporary).c_str());
    throw;
  }
  // The new name is an entry of the folder, so it survives a crash only once the folder is synced
  // too.
  SyncDirectory(FolderOf(path));
}

void RenameReplacing(KStringView path, KStringView newPath) {
  if (int injected = InjectedFault(opRename, path)) RaiseLastOSError(injected, path);
  if (::rename(ToUtf8(path).c_str(), ToUtf8(newPath).c_str()) != 0) RaiseLastOSError(errno, newPath);
}

// Goes up first, then creates on the way back: with only /a present, "/a/b/c" makes /a/b and then
// /a/b/c.
void ForceDirectories(KStringView path) {
  KString folder(path);
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  if (folder.empty() || DirectoryExists(folder)) return;
  KString parent = FolderOf(folder);
  // "/" and "." are their own parents; the test ends the recursion there.
  if (parent != folder) ForceDirectories(parent);
  if (CreateDirectory(folder)) return;
  // Saved first, as the DirectoryExists call may overwrite errno.
  int errorCode = errno;
  if (!DirectoryExists(folder)) RaiseLastOSError(errorCode, folder);  // made by another meanwhile
}

// stat follows symbolic links, so a link to a regular file counts; a failed stat gives False.
bool IsRegularFile(KStringView path) {
  struct stat info;
  return ::stat(ToUtf8(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace kdb::os
