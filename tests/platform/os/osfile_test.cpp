// Files, locks, directories and moves of the operating-system layer, on a scratch folder, and
// its power-loss simulation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/osfile.h"
#include "platform/os/ossystem.h"
#include "tests/support/errorcode.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::os;
using testing_support::ErrorCodeRaisedAs;

namespace {

class OSFiles : public ::testing::Test {
 protected:
  void TearDown() override { SetFaultInjector(nullptr); }
  KString Path(KStringView name) const { return FFolder + KString(name); }

  static void WriteText(TOSFile& file, int64_t offset, std::string_view text) {
    ASSERT_EQ(file.Write(offset, text.data(), static_cast<int64_t>(text.size())),
              static_cast<int64_t>(text.size()));
  }
  static std::string ReadText(TOSFile& file, int64_t offset, int64_t count) {
    std::string text(static_cast<size_t>(count), '\0');
    int64_t moved = file.Read(offset, text.data(), count);
    text.resize(moved < 0 ? 0 : static_cast<size_t>(moved));
    return text;
  }

  testing_support::TTempFolder FScratch{"kdbos"};
  KString FFolder = FScratch.Folder();
};

}  // namespace

TEST_F(OSFiles, WritesReadsSizesAndRecreates) {
  KString name = Path(u"data.bin");
  {
    auto file = TOSFile::Open(name, {ooCreate});
    WriteText(*file, 0, "hello");
    WriteText(*file, 10, "world");  // a gap reads as zeros
    EXPECT_EQ(file->Size(), 15);
    EXPECT_EQ(ReadText(*file, 3, 4), std::string("lo\0\0", 4));
    EXPECT_EQ(ReadText(*file, 12, 100), "rld");  // short at the end of the file
    EXPECT_EQ(ReadText(*file, 50, 10), "");
    file->SetSize(4);
    EXPECT_EQ(file->Size(), 4);
    file->Flush();
  }
  {
    auto file = TOSFile::Open(name, {});
    EXPECT_EQ(ReadText(*file, 0, 10), "hell");
  }
  auto recreated = TOSFile::Open(name, {ooCreate});
  EXPECT_EQ(recreated->Size(), 0);
  EXPECT_EQ(FileSize(name), 0);
}

TEST_F(OSFiles, RejectsBadTransfersWithoutTouchingTheFile) {
  auto file = TOSFile::Open(Path(u"a"), {ooCreate});
  char byte = 'x';
  EXPECT_EQ(file->Write(-1, &byte, 1), -1);
  EXPECT_EQ(LastError(), EINVAL);
  EXPECT_EQ(file->Read(INT64_MAX, &byte, 2), -1);
  EXPECT_EQ(file->Write(0, nullptr, 1), -1);
  EXPECT_EQ(file->Size(), 0);
}

TEST_F(OSFiles, OpeningMissingFilesAndFoldersFails) {
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { TOSFile::Open(Path(u"missing"), {}); }), ENOENT);
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { TOSFile::Open(FFolder, {ooReadOnly}); }), EISDIR);
  EXPECT_THROW(TOSFile::Open(Path(u"x"), {ooReadOnly, ooCreate}), EInvalidArgument);
}

TEST_F(OSFiles, ExclusiveOpensKeepEveryOtherOpenerOut) {
  KString name = Path(u"shared.bin");
  TOSFile::Open(name, {ooCreate});
  {
    auto first = TOSFile::Open(name, {});
    auto second = TOSFile::Open(name, {ooReadOnly});  // shared opens share
    EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { TOSFile::Open(name, {ooExclusive}); }), EBUSY);
  }
  auto exclusive = TOSFile::Open(name, {ooExclusive});
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { TOSFile::Open(name, {}); }), EBUSY);
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { TOSFile::Open(name, {ooExclusive}); }), EBUSY);
  // An exclusive file is not emptied by someone else's create.
  WriteText(*exclusive, 0, "keep");
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { TOSFile::Open(name, {ooCreate}); }), EBUSY);
  EXPECT_EQ(exclusive->Size(), 4);
  exclusive->Close();
  EXPECT_NO_THROW(TOSFile::Open(name, {ooExclusive}));
}

TEST_F(OSFiles, ReadOnlyFilesRefuseWritesAndLocks) {
  KString name = Path(u"ro.bin");
  TOSFile::Open(name, {ooCreate});
  auto file = TOSFile::Open(name, {ooReadOnly});
  EXPECT_TRUE(file->ReadOnly());
  char byte = 'x';
  EXPECT_EQ(file->Write(0, &byte, 1), -1);
  EXPECT_THROW(file->LockRange(0, 1), EOSError);
}

TEST_F(OSFiles, ByteRangeLocksConflictAcrossFileObjectsAndOverlapsWithin) {
  KString name = Path(u"locks.KDBLck");
  auto first = TOSFile::Open(name, {ooCreate});
  auto second = TOSFile::Open(name, {});

  EXPECT_TRUE(first->LockRange(100, 10));
  EXPECT_FALSE(first->LockRange(105, 1)) << "an overlap through the same file object is refused";
  EXPECT_TRUE(first->LockRange(110, 5)) << "an adjacent range is free";
  EXPECT_FALSE(second->LockRange(109, 2)) << "another open file (or process) sees the lock";
  EXPECT_TRUE(second->LockRange(99, 1));
  EXPECT_TRUE(second->LockRange(int64_t{5} << 40, 1)) << "offsets beyond 32 bits";

  EXPECT_FALSE(first->UnlockRange(100, 5)) << "only the exact range unlocks";
  EXPECT_FALSE(second->UnlockRange(100, 10)) << "only the holder unlocks";
  EXPECT_TRUE(first->UnlockRange(100, 10));
  EXPECT_FALSE(first->UnlockRange(100, 10));
  EXPECT_TRUE(second->LockRange(100, 10));
  EXPECT_FALSE(first->LockRange(110, 1)) << "the adjacent lock was not lost by the unlock";

  EXPECT_THROW(first->LockRange(0, 0), EInvalidArgument);
  EXPECT_THROW(first->LockRange(-1, 5), EInvalidArgument);
  EXPECT_THROW(first->LockRange(INT64_MAX, 2), EInvalidArgument);
}

// A range given back (by its exact unlock, by a release of exactly it, or of part of it) and
// another taken afterwards: the new one is recorded under its own offset and length and the old
// one not at all, whichever way the first went.
TEST_F(OSFiles, ARangeTakenAfterOneWasGivenBackIsRecordedAsItself) {
  struct TCase {
    const char* How;
    std::function<bool(TOSFile&)> GiveBack;  // gives back part or all of 100..109
    std::vector<std::pair<int64_t, int64_t>> Left;  // what stays held of 100..109
  };
  const std::vector<TCase> cases = {
      {"unlock", [](TOSFile& file) { return file.UnlockRange(100, 10); }, {}},
      {"release of exactly it", [](TOSFile& file) { return file.ReleaseRange(100, 10); }, {}},
      {"release of its middle", [](TOSFile& file) { return file.ReleaseRange(103, 4); }, {{100, 3}, {107, 3}}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.How);
    KString name = Path(u"reuse.KDBLck");
    auto holder = TOSFile::Open(name, {ooCreate});
    auto other = TOSFile::Open(name, {});
    ASSERT_TRUE(holder->LockRange(100, 10));
    ASSERT_TRUE(test.GiveBack(*holder));
    ASSERT_TRUE(holder->LockRange(300, 4));
    EXPECT_FALSE(holder->LockRange(303, 1)) << "the new range is held by its own object";
    EXPECT_FALSE(other->LockRange(300, 1)) << "and seen by others";
    EXPECT_FALSE(holder->UnlockRange(100, 10)) << "the range given back is no longer recorded";
    for (auto [offset, length] : test.Left) {
      EXPECT_FALSE(other->LockRange(offset, length)) << "what stayed held of the first range";
      EXPECT_TRUE(holder->UnlockRange(offset, length)) << "is recorded as its own range";
    }
    EXPECT_TRUE(other->LockRange(100, 10)) << "nothing of the first range is held any more";
    EXPECT_FALSE(holder->UnlockRange(300, 3)) << "only the exact new range unlocks";
    EXPECT_TRUE(holder->UnlockRange(300, 4));
    EXPECT_TRUE(other->LockRange(300, 4));
    EXPECT_TRUE(other->UnlockRange(300, 4));
    EXPECT_TRUE(other->UnlockRange(100, 10));
  }
}

// Nested ranges given back newest first, as a table's transaction and write locks are, and more
// ranges than were given back taken afterwards: each taken range is held as itself, none of the
// old ones is.
TEST_F(OSFiles, ManyRangesTakenAfterManyGivenBackAreEachRecordedAsThemselves) {
  KString name = Path(u"nested.KDBLck");
  auto holder = TOSFile::Open(name, {ooCreate});
  auto other = TOSFile::Open(name, {});
  for (int64_t offset : {0, 10, 20, 30, 40, 50}) ASSERT_TRUE(holder->LockRange(offset, 5));
  for (int64_t offset : {50, 40, 30, 20, 10, 0}) ASSERT_TRUE(holder->UnlockRange(offset, 5));
  const std::vector<std::pair<int64_t, int64_t>> taken = {{100, 1}, {200, 2}, {300, 3}, {400, 4},
                                                          {500, 5}, {600, 6}, {700, 7}};
  for (auto [offset, length] : taken) ASSERT_TRUE(holder->LockRange(offset, length));
  for (int64_t offset : {0, 10, 20, 30, 40, 50}) {
    EXPECT_FALSE(holder->UnlockRange(offset, 5)) << "given back at " << offset;
    EXPECT_TRUE(other->LockRange(offset, 5)) << "given back at " << offset;
  }
  for (auto [offset, length] : taken) {
    EXPECT_FALSE(other->LockRange(offset + length - 1, 1)) << "held at " << offset;
    EXPECT_FALSE(holder->UnlockRange(offset, length + 1)) << "held at " << offset << " with its own length";
    EXPECT_TRUE(holder->UnlockRange(offset, length)) << "held at " << offset;
  }
}

// The hook is asked only while one is set: cleared, calls go straight to the system; set again,
// it is asked again.
TEST_F(OSFiles, AFaultHookSetAgainAfterBeingClearedIsAskedAgain) {
  KString name = Path(u"hooked.KDBLck");
  auto file = TOSFile::Open(name, {ooCreate});
  auto refuseLocks = [](TOSOperation operation, KStringView) { return operation == opLock ? EAGAIN : 0; };
  SetFaultInjector(refuseLocks);
  EXPECT_FALSE(file->LockRange(0, 1));
  SetFaultInjector(nullptr);
  EXPECT_TRUE(file->LockRange(0, 1));
  SetFaultInjector(refuseLocks);
  EXPECT_FALSE(file->LockRange(1, 1));
  SetFaultInjector(TOSFaultInjector{});
  EXPECT_TRUE(file->LockRange(1, 1));
}

TEST_F(OSFiles, LocksLiveAsLongAsTheirFileObject) {
  KString name = Path(u"locks.KDBLck");
  auto holder = TOSFile::Open(name, {ooCreate});
  ASSERT_TRUE(holder->LockRange(0, 1));
  // Closing another descriptor of the same file must not drop the lock (classic POSIX locks would).
  TOSFile::Open(name, {})->Close();
  auto other = TOSFile::Open(name, {});
  EXPECT_FALSE(other->LockRange(0, 1));
  holder.reset();
  EXPECT_TRUE(other->LockRange(0, 1));
}

TEST_F(OSFiles, MovesNeverOverwrite) {
  KString from = Path(u"from"), to = Path(u"to");
  WriteText(*TOSFile::Open(from, {ooCreate}), 0, "1");
  WriteText(*TOSFile::Open(to, {ooCreate}), 0, "22");
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { MoveFile(from, to); }), EEXIST);
  EXPECT_EQ(FileSize(from), 1);
  EXPECT_EQ(FileSize(to), 2);

  MoveFile(from, Path(u"moved"));
  EXPECT_FALSE(FileExists(from));
  EXPECT_EQ(FileSize(Path(u"moved")), 1);
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { MoveFile(from, Path(u"other")); }), ENOENT);

  DeleteFile(to);
  EXPECT_FALSE(FileExists(to));
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { DeleteFile(to); }), ENOENT);
}

TEST_F(OSFiles, DeletingWhatMayBeThereActsAsALookThenADeletion) {
  // Every case with and without a fault hook (which makes the look come first): both must
  // leave the same entries and raise the same errors.
  for (bool hooked : {false, true}) {
    SCOPED_TRACE(hooked ? "with a fault hook" : "without a fault hook");
    std::vector<KString> asked;
    if (hooked)
      SetFaultInjector([&](TOSOperation operation, KStringView path) {
        if (operation == opDelete) asked.emplace_back(path);
        return 0;
      });
    KString file = Path(u"file"), folder = Path(u"folder");
    WriteText(*TOSFile::Open(file, {ooCreate}), 0, "1");
    ASSERT_TRUE(CreateDirectory(folder));
    EXPECT_FALSE(DeleteFileIfExists(file + u"/x")) << "a name under a file is no error";
    EXPECT_TRUE(DeleteFileIfExists(file));
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(DeleteFileIfExists(file)) << "nor is a missing file";
    EXPECT_FALSE(DeleteFileIfExists(Path(u"none/file"))) << "nor a missing folder";
    EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { DeleteFileIfExists(folder); }), EISDIR);
    EXPECT_TRUE(DirectoryExists(folder));
    if (hooked) {
      EXPECT_EQ(asked, (std::vector<KString>{file, folder})) << "asked only where there was an entry";
    }
    SetFaultInjector(nullptr);
    ASSERT_TRUE(RemoveDirectory(folder));
  }
  // A hook refusing deletions is heard only where there is something to delete.
  SetFaultInjector([](TOSOperation operation, KStringView) { return operation == opDelete ? EACCES : 0; });
  EXPECT_FALSE(DeleteFileIfExists(Path(u"file")));
  WriteText(*TOSFile::Open(Path(u"file"), {ooCreate}), 0, "1");
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { DeleteFileIfExists(Path(u"file")); }), EACCES);
  EXPECT_TRUE(FileExists(Path(u"file")));
}

TEST_F(OSFiles, DirectoriesAndPathQueries) {
  KString sub = Path(u"sub");
  EXPECT_FALSE(DirectoryExists(sub));
  EXPECT_TRUE(CreateDirectory(sub));
  EXPECT_FALSE(CreateDirectory(sub));
  EXPECT_EQ(LastError(), EEXIST);
  EXPECT_TRUE(DirectoryExists(sub));
  EXPECT_TRUE(FileExists(sub)) << "a folder counts as an existing entry";
  EXPECT_EQ(FileSize(sub), 0);
  EXPECT_EQ(FileTimes(sub).Modified, 0);

  TOSFile::Open(sub + u"/x", {ooCreate});
  EXPECT_FALSE(RemoveDirectory(sub)) << "only an empty folder is removed";
  DeleteFile(sub + u"/x");
  EXPECT_TRUE(RemoveDirectory(sub));
  EXPECT_FALSE(DirectoryExists(sub));
  EXPECT_FALSE(IsReadOnly(Path(u"missing")));
}

TEST_F(OSFiles, ReadOnlyAttributeIsTheRightToWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  KString name = Path(u"locked");
  TOSFile::Open(name, {ooCreate});
  EXPECT_FALSE(IsReadOnly(name));
  ASSERT_EQ(::chmod(ToUtf8(name).c_str(), 0444), 0);
  EXPECT_TRUE(IsReadOnly(name));
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { TOSFile::Open(name, {}); }), EACCES);
  EXPECT_NO_THROW(TOSFile::Open(name, {ooReadOnly}));
}

TEST_F(OSFiles, FindsFilesByMaskWithoutRegardToCase) {
  for (KStringView name : {u"Table.KDBTbl", u"table2.kdbtbl", u"Index.KDBIdx", u"noext"})
    TOSFile::Open(Path(name), {ooCreate});
  ASSERT_TRUE(CreateDirectory(Path(u"folder.KDBTbl")));

  EXPECT_EQ(FindFiles(Path(u"*.KDBTbl"), true), (std::vector<KString>{u"Table.KDBTbl", u"table2.kdbtbl"}));
  EXPECT_EQ(FindFiles(Path(u"*.kdbtbl"), false), (std::vector<KString>{u"Table", u"table2"}));
  EXPECT_EQ(FindFiles(Path(u"T?ble*"), true), (std::vector<KString>{u"Table.KDBTbl", u"table2.kdbtbl"}));
  EXPECT_EQ(FindFiles(Path(u"*.*"), true).size(), 4u) << "every file, with or without a dot";
  EXPECT_TRUE(FindFiles(Path(u"nothing*"), true).empty());
  EXPECT_TRUE(FindFiles(Path(u"missing/*"), true).empty());
}

TEST_F(OSFiles, FileTimesFollowTheClock) {
  KString name = Path(u"t");
  auto file = TOSFile::Open(name, {ooCreate});
  WriteText(*file, 0, "x");
  int64_t now = TOSClock().UnixTimeMs();
  TOSFileTimes byHandle = file->Times(), byName = FileTimes(name);
  EXPECT_NEAR(static_cast<double>(byHandle.Modified), static_cast<double>(now), 5000.0);
  EXPECT_EQ(byHandle.Modified, byName.Modified);
  EXPECT_GT(byName.Created, 0);
  EXPECT_LE(byName.Created, byName.Modified);
}

TEST_F(OSFiles, InjectedFaultsReachTheCaller) {
  KString name = Path(u"faulty");
  auto file = TOSFile::Open(name, {ooCreate});
  SetFaultInjector([&](TOSOperation operation, KStringView path) {
    return operation == opWrite && path == name ? ENOSPC : 0;
  });
  char byte = 'x';
  EXPECT_EQ(file->Write(0, &byte, 1), -1);
  EXPECT_EQ(LastError(), ENOSPC);
  EXPECT_EQ(file->Read(0, &byte, 1), 0);
  SetFaultInjector([](TOSOperation operation, KStringView) { return operation == opOpen ? EACCES : 0; });
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { TOSFile::Open(name, {}); }), EACCES);
}

// A gather write lands as one write of its pieces laid end to end would: empty pieces and more
// pieces than one system call takes all come out in order.
TEST_F(OSFiles, AGatherWriteLaysItsPiecesEndToEnd) {
  struct TCase {
    const char* name;
    std::vector<std::string> pieces;
  };
  std::vector<std::string> many;
  for (int index = 0; index < 2500; ++index)
    many.push_back(std::string(1 + index % 3, static_cast<char>('a' + index % 26)));
  const TCase cases[] = {
      {"one piece", {"hello"}},
      {"empty pieces among them", {"", "ab", "", "", "cde", ""}},
      {"no bytes at all", {"", ""}},
      {"more pieces than one call takes", many},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    auto file = TOSFile::Open(Path(u"gather"), {ooCreate});
    WriteText(*file, 0, "0123456789");
    std::vector<TOSFile::TPiece> pieces;
    std::string expected;
    for (const std::string& piece : test.pieces) {
      pieces.push_back({piece.data(), static_cast<int64_t>(piece.size())});
      expected += piece;
    }
    EXPECT_EQ(file->WriteGather(3, pieces.data(), static_cast<int32_t>(pieces.size())),
              static_cast<int64_t>(expected.size()));
    std::string whole = "0123456789";
    whole.replace(3, expected.size(), expected);  // overwritten from 3, grown past the end
    EXPECT_EQ(ReadText(*file, 0, static_cast<int64_t>(whole.size()) + 10), whole);
  }
}

// The fault hook and the checks of a plain write stop a gather write before any of its bytes.
TEST_F(OSFiles, AGatherWriteIsRefusedWholeByTheFaultHookAndByBadPieces) {
  KString name = Path(u"faulty");
  auto file = TOSFile::Open(name, {ooCreate});
  const TOSFile::TPiece good[] = {{"ab", 2}, {"cd", 2}};
  SetFaultInjector([&](TOSOperation operation, KStringView path) {
    return operation == opWrite && path == name ? ENOSPC : 0;
  });
  EXPECT_EQ(file->WriteGather(0, good, 2), -1);
  EXPECT_EQ(LastError(), ENOSPC);
  SetFaultInjector(nullptr);
  const TOSFile::TPiece missing[] = {{"ab", 2}, {nullptr, 2}};
  const TOSFile::TPiece negative[] = {{"ab", 2}, {"cd", -1}};
  EXPECT_EQ(file->WriteGather(0, missing, 2), -1);
  EXPECT_EQ(file->WriteGather(0, negative, 2), -1);
  EXPECT_EQ(file->WriteGather(-1, good, 2), -1);
  EXPECT_EQ(file->WriteGather(0, nullptr, 1), -1);
  EXPECT_EQ(file->Size(), 0);
}

// A view shows what other file objects write at once and survives a file cut under it: the
// bytes the file no longer reaches are refused, never a fault.
TEST_F(OSFiles, AViewShowsEveryWriterAtOnceAndRefusesWhatTheFileNoLongerReaches) {
  KString name = Path(u"watched");
  auto watched = TOSFile::Open(name, {ooCreate});
  WriteText(*watched, 0, "header-1");
  auto view = watched->MapView(8);
  ASSERT_EQ(view->Length(), 8);
  auto peek = [&](int64_t Offset, int64_t Count) {
    std::string text(static_cast<size_t>(Count), '?');
    return view->Copy(Offset, text.data(), Count) ? text : std::string("<refused>");
  };
  EXPECT_EQ(peek(0, 8), "header-1");

  auto writer = TOSFile::Open(name, {});  // another file object, as another process would hold
  WriteText(*writer, 7, "2");
  EXPECT_EQ(peek(0, 8), "header-2");
  EXPECT_EQ(peek(6, 2), "-2");
  // Ranges that do not lie within the view.
  for (auto [offset, count] : {std::pair<int64_t, int64_t>{-1, 2}, {7, 2}, {9, 0}})
    EXPECT_EQ(peek(offset, count), "<refused>") << offset << "+" << count;
  char byte = 0;
  EXPECT_FALSE(view->Copy(0, &byte, -1));

  writer->SetSize(0);  // the mapped page now lies beyond the end of the file
  EXPECT_EQ(peek(0, 8), "<refused>");
  WriteText(*writer, 0, "header-3");
  EXPECT_EQ(peek(0, 8), "header-3") << "a file grown again is seen again";
  watched.reset();
  EXPECT_EQ(peek(0, 8), "header-3") << "the view outlives its file object";
}

namespace {

// 80 distinct bytes, and every range of them that starts within the first two words and a
// byte past them: each alignment of start and end.
const std::string ViewBytes = [] {
  std::string bytes;
  for (int index = 0; index < 80; ++index) bytes += static_cast<char>('!' + index);
  return bytes;
}();

void ForEachViewRange(const std::function<void(int64_t Offset, int64_t Count)>& Visit) {
  for (int64_t offset = 0; offset < 17; ++offset)
    for (int64_t count = 0; offset + count <= 80; ++count) Visit(offset, count);
}

}  // namespace

// Every start and length gives the file's bytes, whatever their alignment.
TEST_F(OSFiles, AViewCopiesAnyRangeExactly) {
  auto file = TOSFile::Open(Path(u"ranges"), {ooCreate});
  const std::string& bytes = ViewBytes;
  WriteText(*file, 0, bytes);
  auto view = file->MapView(80);
  ForEachViewRange([&](int64_t offset, int64_t count) {
    std::string copy(static_cast<size_t>(count) + 2, '?');
    ASSERT_TRUE(view->Copy(offset, copy.data() + 1, count));
    ASSERT_EQ(copy, "?" + bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(count)) + "?")
        << offset << "+" << count;
  });
}

// A comparison in place answers exactly whether the range holds the bytes, whatever the start
// and length, a difference in any one byte included; a file cut below the range answers False,
// never a fault, and one grown again is compared again.
TEST_F(OSFiles, AViewComparesAnyRangeExactlyAndRefusesWhatTheFileNoLongerReaches) {
  KString name = Path(u"compared");
  auto file = TOSFile::Open(name, {ooCreate});
  const std::string& bytes = ViewBytes;
  WriteText(*file, 0, bytes);
  auto view = file->MapView(80);
  ForEachViewRange([&](int64_t offset, int64_t count) {
    std::string expected = bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(count));
    ASSERT_TRUE(view->Matches(offset, expected.data(), count)) << offset << "+" << count;
    for (size_t at = 0; at < expected.size(); ++at) {
      std::string other = expected;
      other[at] ^= 0x10;
      ASSERT_FALSE(view->Matches(offset, other.data(), count)) << offset << "+" << count << " at " << at;
    }
  });
  EXPECT_FALSE(view->Matches(75, bytes.data(), 6)) << "past the view";
  auto writer = TOSFile::Open(name, {});
  writer->SetSize(0);
  EXPECT_FALSE(view->Matches(0, bytes.data(), 8));
  WriteText(*writer, 0, bytes);
  EXPECT_TRUE(view->Matches(0, bytes.data(), 80));
}

// A header's length of bytes, compared in wide blocks: a difference in any one byte still shows,
// whatever the start's alignment and the buffer's; a file cut inside the range or below its page
// answers False, never a fault.
TEST_F(OSFiles, AViewComparesAHeaderLengthRangeByteForByte) {
  KString name = Path(u"wide");
  auto file = TOSFile::Open(name, {ooCreate});
  std::string bytes;
  for (int at = 0; at < 4096; ++at) bytes += static_cast<char>(at * 7 + at / 251);
  WriteText(*file, 0, bytes);
  auto view = file->MapView(4096);
  for (int64_t offset : {0, 1, 8, 15, 16, 33, 3800}) {
    for (int64_t count : {16, 31, 32, 48, 96, 200, 259, 296}) {
      std::string expected = "?" + bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(count));
      ASSERT_TRUE(view->Matches(offset, expected.data() + 1, count)) << offset << "+" << count;
      for (size_t at = 1; at < expected.size(); ++at) {
        std::string other = expected;
        other[at] ^= 0x01;
        ASSERT_FALSE(view->Matches(offset, other.data() + 1, count)) << offset << "+" << count << " at " << at;
      }
    }
  }
  auto writer = TOSFile::Open(name, {});
  writer->SetSize(100);
  EXPECT_FALSE(view->Matches(0, bytes.data(), 296)) << "cut inside the range";
  EXPECT_TRUE(view->Matches(0, bytes.data(), 100));
  writer->SetSize(0);
  EXPECT_FALSE(view->Matches(0, bytes.data(), 296)) << "cut below the page";
  WriteText(*writer, 0, bytes);
  EXPECT_TRUE(view->Matches(16, bytes.data() + 16, 296));
}

// Two headers compared under one guard: True only when both hold their bytes; a difference in
// either, or either file cut below its range, answers False (never a fault), the other file's
// bytes notwithstanding.
TEST_F(OSFiles, TwoViewsComparedTogetherAnswerForBothAndSurviveEitherCut) {
  const std::string first(200, 'r');
  const std::string second(120, 'i');
  KString firstName = Path(u"rows");
  KString secondName = Path(u"index");
  auto firstFile = TOSFile::Open(firstName, {ooCreate});
  auto secondFile = TOSFile::Open(secondName, {ooCreate});
  WriteText(*firstFile, 0, first);
  WriteText(*secondFile, 0, second);
  auto firstView = firstFile->MapView(4096);
  auto secondView = secondFile->MapView(4096);
  auto both = [&](const std::string& FirstExpected, const std::string& SecondExpected) {
    return TOSFileView::BothMatch(*firstView, FirstExpected.data(), static_cast<int64_t>(FirstExpected.size()),
                                  *secondView, SecondExpected.data(), static_cast<int64_t>(SecondExpected.size()));
  };
  EXPECT_TRUE(both(first, second));
  // Header lengths either side of the wide blocks' edges, the narrow way included for one short
  // side: a difference in any one byte of either range shows.
  for (auto [firstCount, secondCount] : {std::pair<size_t, size_t>{200, 120}, {96, 96}, {33, 64}, {40, 24}}) {
    const std::string firstHead = first.substr(0, firstCount);
    const std::string secondHead = second.substr(0, secondCount);
    ASSERT_TRUE(both(firstHead, secondHead)) << firstCount << " and " << secondCount;
    for (size_t at = 0; at < std::max(firstCount, secondCount); ++at) {
      std::string otherFirst = firstHead;
      std::string otherSecond = secondHead;
      if (at < firstCount) otherFirst[at] ^= 0x01;
      if (at < secondCount) otherSecond[at] ^= 0x01;
      if (at < firstCount) {
        ASSERT_FALSE(both(otherFirst, secondHead)) << "first of " << firstCount << " differs at " << at;
      }
      if (at < secondCount) {
        ASSERT_FALSE(both(firstHead, otherSecond)) << "second of " << secondCount << " differs at " << at;
      }
    }
  }
  struct Cut {
    KString Name;
    const std::string& Bytes;
    const char* What;
  };
  for (const Cut& cut : {Cut{firstName, first, "first"}, Cut{secondName, second, "second"}}) {
    auto writer = TOSFile::Open(cut.Name, {});
    writer->SetSize(0);
    EXPECT_FALSE(both(first, second)) << cut.What << " cut below its page";
    WriteText(*writer, 0, cut.Bytes);
    EXPECT_TRUE(both(first, second)) << cut.What << " written again";
  }
}

TEST_F(OSFiles, MakingAViewAsksTheFaultHookAndRefusesBadLengths) {
  auto file = TOSFile::Open(Path(u"mapped"), {ooCreate});
  SetFaultInjector([](TOSOperation operation, KStringView) { return operation == opMap ? ENOMEM : 0; });
  EXPECT_EQ(ErrorCodeRaisedAs<EOSError>([&] { file->MapView(8); }), ENOMEM);
  SetFaultInjector(nullptr);
  EXPECT_THROW(file->MapView(0), EInvalidArgument);
  EXPECT_THROW(file->MapView(TOSFileView::MaximumLength + 1), EInvalidArgument);
  EXPECT_NE(file->MapView(TOSFileView::MaximumLength), nullptr);
}

namespace {

// ---- Power-loss simulation: what a crash leaves of writes, size changes, new files and renames
// that were synced or not, and the dead machine that refuses every operation until revived.

class PowerLoss : public OSFiles {
 protected:
  void SetUp() override {
    OSFiles::SetUp();
    SetDropUnsyncedWrites(true);
  }
  void TearDown() override {
    SetDropUnsyncedWrites(false);
    ReviveAfterCrash();
    OSFiles::TearDown();
  }

  // The file's whole text, or "<missing>"; read after the machine is up again.
  std::string Content(KStringView Name) {
    if (!FileExists(Path(Name))) return "<missing>";
    auto file = TOSFile::Open(Path(Name), {ooReadOnly});
    std::string text(static_cast<size_t>(file->Size()), '\0');
    if (!text.empty()) file->Read(0, text.data(), static_cast<int64_t>(text.size()));
    return text;
  }
  // A file holding Text that is durable: its data and its name synced.
  void DurableFile(KStringView Name, std::string_view Text) {
    auto file = TOSFile::Open(Path(Name), {ooCreate});
    WriteText(*file, 0, Text);
    file->Flush();
    SyncDirectory(FFolder);
  }
};

TEST_F(PowerLoss, DropsEveryChangeSinceTheLastSyncAndKeepsWhatWasSynced) {
  DurableFile(u"data", "synced text");
  {
    auto file = TOSFile::Open(Path(u"data"), {});
    WriteText(*file, 0, "SYNCED");
    file->Flush();                         // durable from here
    WriteText(*file, 7, "TEXT and more");  // overwrites and grows: lost
    file->SetSize(3);                      // cuts: lost
    WriteText(*file, 1, "x");              // lost
  }
  SimulateCrash();
  ReviveAfterCrash();
  EXPECT_EQ(Content(u"data"), "SYNCED text");
}

// A gather write is remembered as a plain one: a crash before the sync takes it back whole.
TEST_F(PowerLoss, AnUnsyncedGatherWriteIsDroppedAsAPlainOne) {
  DurableFile(u"data", "synced text");
  {
    auto file = TOSFile::Open(Path(u"data"), {});
    const TOSFile::TPiece pieces[] = {{"SYN", 3}, {"CED", 3}, {" and more", 9}};
    ASSERT_EQ(file->WriteGather(0, pieces, 3), 15);
  }
  SimulateCrash();
  ReviveAfterCrash();
  EXPECT_EQ(Content(u"data"), "synced text");
}

TEST_F(PowerLoss, NamesLastOnlyOnceTheirFolderIsSynced) {
  DurableFile(u"kept", "kept");
  {
    auto made = TOSFile::Open(Path(u"made"), {ooCreate});
    WriteText(*made, 0, "made");
    made->Flush();  // its data, but not its name
  }
  MoveFile(Path(u"kept"), Path(u"renamed"));
  {
    auto temporary = TOSFile::Open(Path(u"draft.New"), {ooCreate});
    WriteText(*temporary, 0, "draft");
    temporary->Flush();
  }
  MoveFile(Path(u"draft.New"), Path(u"draft"));
  SyncDirectory(FFolder);  // the draft and the rename are durable now
  {
    auto late = TOSFile::Open(Path(u"late"), {ooCreate});
    WriteText(*late, 0, "late");
    late->Flush();
  }
  MoveFile(Path(u"renamed"), Path(u"again"));
  SimulateCrash();
  ReviveAfterCrash();
  EXPECT_EQ(Content(u"renamed"), "kept") << "the rename after the folder's sync is undone";
  EXPECT_EQ(Content(u"again"), "<missing>");
  EXPECT_EQ(Content(u"draft"), "draft");
  EXPECT_EQ(Content(u"draft.New"), "<missing>");
  EXPECT_EQ(Content(u"late"), "<missing>") << "created after the folder's sync";
  EXPECT_EQ(Content(u"made"), "made") << "created before the folder's sync";
}

TEST_F(PowerLoss, AKeptFileKeepsItsUnsyncedWritesWhileTheOthersLoseTheirs) {
  DurableFile(u"data.Kept", "kept old");
  DurableFile(u"data.Other", "other old");
  SetUnsyncedWritesKept({u".Kept"});
  {
    auto kept = TOSFile::Open(Path(u"data.Kept"), {});
    auto other = TOSFile::Open(Path(u"data.Other"), {});
    WriteText(*kept, 0, "KEPT");
    WriteText(*other, 0, "OTHER");
    kept->SetSize(6);
  }
  SimulateCrash();
  ReviveAfterCrash();
  EXPECT_EQ(Content(u"data.Kept"), "KEPT o") << "the disk wrote this file's changes before the power went";
  EXPECT_EQ(Content(u"data.Other"), "other old");
}

TEST_F(PowerLoss, RecreatingADurableFileIsUndoneToItsOldContents) {
  DurableFile(u"data", "old contents");
  {
    auto file = TOSFile::Open(Path(u"data"), {ooCreate});
    WriteText(*file, 0, "new");
  }
  SimulateCrash();
  ReviveAfterCrash();
  EXPECT_EQ(Content(u"data"), "old contents");
}

TEST_F(PowerLoss, AnInjectedCrashStopsTheMachineBeforeItsOperationUntilRevived) {
  DurableFile(u"data", "0123456789");
  auto file = TOSFile::Open(Path(u"data"), {});
  auto view = file->MapView(10);
  WriteText(*file, 0, "ab");
  int32_t flushes = 0;
  SetFaultInjector([&](TOSOperation operation, KStringView) {
    return operation == opFlush && ++flushes == 1 ? SimulatedCrash : 0;
  });
  EXPECT_THROW(file->Flush(), EOSError);
  EXPECT_TRUE(Crashed());
  char byte = 'x';
  EXPECT_EQ(file->Write(0, &byte, 1), -1);
  EXPECT_EQ(LastError(), EIO);
  EXPECT_EQ(file->Read(0, &byte, 1), -1) << "a dead machine reads nothing either";
  EXPECT_FALSE(view->Copy(0, &byte, 1)) << "nor through a view";
  EXPECT_THROW(TOSFile::Open(Path(u"other"), {ooCreate}), EOSError);
  EXPECT_THROW(SyncDirectory(FFolder), EOSError);

  ReviveAfterCrash();
  EXPECT_FALSE(Crashed());
  EXPECT_EQ(Content(u"data"), "0123456789") << "the flush never happened";
  WriteText(*file, 0, "ab");
  file->Flush();
  EXPECT_EQ(Content(u"data"), "ab23456789");
}

TEST_F(PowerLoss, WithoutDroppingACrashKeepsWhatWasWritten) {
  SetDropUnsyncedWrites(false);
  {
    auto file = TOSFile::Open(Path(u"data"), {ooCreate});
    WriteText(*file, 0, "written");
  }
  SimulateCrash();
  ReviveAfterCrash();
  EXPECT_EQ(Content(u"data"), "written");
}

}  // namespace
