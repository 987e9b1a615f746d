// The BLOB file and the published-updates log: values stored as block chains at the block-size
// boundaries, rewrites in place, row versions, records in log order and the logged time stamp;
// damaged blocks found on disk refused with error 601 (never an overrun), and the structure
// verification with its repairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/storage/kdbstorage_blob.h"
#include "engine/storage/kdbstorage_pubupdates.h"
#include "tests/engine/storage/storage_helpers.h"
#include "tests/engine/storage/tablefile_fakes.h"

namespace kdb::testing::chainfile {
namespace {

// Small blocks keep the boundary cases short: a continuation block holds 512 - 9 = 503 data bytes,
// a first block 495 in the BLOB file and 499 in the log.
constexpr int32_t BlockSize = 512;  // BLOB and log blocks alike
constexpr int32_t Version = 7;

enum ChainKind { ckBlob, ckLog };

// Where a kind's fields lie on disk.
struct ChainLayout {
  // Blocks start here, not directly behind the header's own fields, so a file without blocks can
  // be shorter than this offset.
  size_t Available;        // header area
  // All offsets within a block count from the block's first byte. The next pointer at 0 and the
  // type byte at 4 are common to both kinds. A first BLOB block has its row version at 5, which
  // pushes its total and size four bytes further back than in the log.
  size_t TotalOffset;      // TotalSize in a first block
  size_t FirstSizeOffset;  // Size in a first block (continuations: 5)
  int32_t FirstRoom;       // data bytes of a first block (continuations: BlockSize - 9)
  // Block numbers count from 1, which leaves 0 free to mean "no next block". BLOB block 3 starts
  // at 4096 + 2 * 512 = 5120.
  size_t Block(int32_t Number) const { return Available + static_cast<size_t>(Number - 1) * BlockSize; }
};

const ChainLayout BlobLayout{4096, 9, 13, BlockSize - 17};
const ChainLayout LogLayout{16384, 5, 9, BlockSize - 13};

// Two seeds that differ modulo 256 give different bytes at every index, so a value put together
// from two writes cannot equal either of them. The factor 31 also makes neighbouring bytes differ,
// which shows data shifted by even one byte.
ByteVector Pattern(int32_t Size, int32_t Seed = 1) {
  ByteVector bytes(static_cast<size_t>(Size));
  for (size_t index = 0; index < bytes.size(); ++index)
    bytes[index] = static_cast<uint8_t>(index * 31 + Seed);
  return bytes;
}

// Replaces the whole content and leaves the position at 0, since writing moved it to the end. An
// empty vector skips the write because its data pointer may be null.
void Fill(TKDBMemoryStream& Stream, const ByteVector& Bytes) {
  Stream.Truncate();
  if (!Bytes.empty()) Stream.Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  Stream.WritePosition(0);
}

// Copies the bytes out, so the result outlives the next use of the stream. The size is checked
// first, so that no range is built from the memory pointer of an empty stream.
ByteVector Contents(TKDBMemoryStream& Stream) {
  const uint8_t* memory = Stream.ReadMemory();
  return Stream.ReadSize() == 0 ? ByteVector{} : ByteVector(memory, memory + Stream.ReadSize());
}

// Remembers the largest size it was ever given: the memory a read took before a byte moved.
class TPeakStream : public TKDBMemoryStream {
 public:
  TPeakStream() : TKDBMemoryStream(-1) {}
  // The peak is noted before the base class acts, so even a size whose allocation fails is
  // counted. It only grows; a test that wants to measure one call must set it back to 0 first.
  void StoreSize(int64_t Value) override {
    Peak = std::max(Peak, Value);
    TKDBMemoryStream::StoreSize(Value);
  }
  int64_t Peak = 0;
};

class ChainFileTest : public LockFolderTest {
 protected:
  // One session's BLOB file and log of the table, each with the table manager's side.
  struct Session {
    // Each owner must list its manager before the files are opened, and the header is initialised
    // before CreateAndOpen. A later session on the same folder opens the files that are already
    // there and finds the blocks written earlier, which is how the tests model a reopen or a
    // second user.
    explicit Session(ChainFileTest& Test)
        : BlobOwner(Test.Table, Test.Files, Test.Settings, Test.FFolder),
          LogOwner(Test.Table, Test.Files, Test.Settings, Test.FFolder),
          Blobs(&BlobOwner, Test.Table.Definition()),
          Log(&LogOwner, Test.Table.Definition(), &Test.Engine) {
      BlobOwner.Files.push_back(&Blobs);
      LogOwner.Files.push_back(&Log);
      Blobs.InitializeHeader();
      Log.InitializeHeader();
      Blobs.CreateAndOpen();
      Log.CreateAndOpen();
    }
    // Closes both files without calling WriteChanges. A test that wants its blocks on disk calls
    // that itself before the session ends.
    ~Session() {
      Blobs.Close();
      Log.Close();
    }
    // The cast gives both branches the common base type; without it the conditional expression
    // would have two sibling types and would not compile.
    TKDBChainFileManager& File(ChainKind Kind) {
      return Kind == ckBlob ? static_cast<TKDBChainFileManager&>(Blobs) : Log;
    }
    FakeOwner& Owner(ChainKind Kind) { return Kind == ckBlob ? BlobOwner : LogOwner; }
    // Block number 0 asks for a new chain, any other number rewrites the chain starting there.
    // WriteStream updates the number it is given, so the return value is the start of the chain in
    // both cases.
    int32_t WriteBlob(const ByteVector& Bytes, int32_t BlockNumber = 0, int32_t RowVersion = Version) {
      Fill(Stream, Bytes);
      Blobs.WriteStream(RowVersion, BlockNumber, Stream);
      return BlockNumber;
    }
    // Takes the block number by value, so the caller's start stays usable whatever ReadStream does
    // with its argument.
    ByteVector ReadBlob(int32_t BlockNumber, int32_t RowVersion = Version) {
      Blobs.ReadStream(RowVersion, BlockNumber, Stream);
      EXPECT_EQ(Stream.ReadPosition(), Stream.ReadSize()) << "left at the end of the value";
      return Contents(Stream);
    }
    void WriteRecord(const ByteVector& Bytes) {
      Fill(Stream, Bytes);
      Log.WriteStream(Stream);
    }
    // BlockNumber is passed through by reference: after the read it names the block where the next
    // record starts, which lets a caller walk the log in a loop.
    ByteVector ReadRecord(int32_t& BlockNumber) {
      Log.ReadStream(BlockNumber, Stream);
      return Contents(Stream);
    }

    // The owners are declared ahead of the managers because members are built in this order and
    // the managers are given pointers to them. Destruction runs the other way round, so the
    // managers go first.
    FakeOwner BlobOwner;
    FakeOwner LogOwner;
    TKDBBlobManager Blobs;
    TKDBPublishedUpdatesManager Log;
    // Shared by all reads and writes of the session: each helper replaces its content, and results
    // are returned as copies.
    TPeakStream Stream;
  };

  void SetUp() override {
    LockFolderTest::SetUp();
    Files.Initialize();
    // Must be set before a Session is built, since the managers are created from this table's
    // definition.
    Table.BlockSize = BlockSize;
  }

  KString BlobPath() const { return Path(u"Scores.KDBBlb"); }
  KString LogPath() const { return Path(u"Scores.KDBPbl"); }
  KString FilePath(ChainKind Kind) const { return Kind == ckBlob ? BlobPath() : LogPath(); }

  // Declared ahead of Files, which keeps a pointer to it.
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  TKDBEngineManager Engine;
  FakeTable Table;
};

using BlobFile = ChainFileTest;
using PublishedUpdatesLog = ChainFileTest;

// ---- BLOB file -------------------------------------------------------------------------------------

struct CapacityCase {
  int32_t Size;
  std::vector<int32_t> BlockSizes;  // data bytes per block of the chain
};

// The sizes sit on both sides of each boundary. 495 bytes just fill a first block and 496 spill
// one byte into a second; 998 = 495 + 503 fill two blocks and 999 need a third. An empty value
// still takes one block, so that it has a start number. Together the chains take nine blocks and
// start at 1, 2, 3, 5 and 7.
TEST_F(BlobFile, ValuesFillBlocksUpToTheirRoomAndReadBackAfterAReopen) {
  const std::vector<CapacityCase> cases = {
      {0, {0}}, {495, {495}}, {496, {495, 1}}, {998, {495, 503}}, {999, {495, 503, 1}},
  };
  std::vector<int32_t> starts;
  {
    Session session(*this);
    EXPECT_EQ(ReadDiskFile(BlobPath()).size(), 56u) << "a new BLOB file is its header alone";
    for (const CapacityCase& value : cases) {
      int32_t start = session.WriteBlob(Pattern(value.Size, value.Size));
      EXPECT_EQ(start, session.Blobs.ReadNextNumber() - static_cast<int32_t>(value.BlockSizes.size()))
          << value.Size << " bytes: the chain takes the blocks appended at the end";
      starts.push_back(start);
    }
    session.Blobs.WriteChanges(false);
  }
  // The file is read only after the session has closed, so the checks below see what reached the
  // disk and not what a cache holds.
  ByteVector disk = ReadDiskFile(BlobPath());
  for (size_t index = 0; index < cases.size(); ++index) {
    const CapacityCase& value = cases[index];
    for (size_t block = 0; block < value.BlockSizes.size(); ++block) {
      size_t at = BlobLayout.Block(starts[index] + static_cast<int32_t>(block));
      bool first = block == 0;
      bool last = block + 1 == value.BlockSizes.size();
      SCOPED_TRACE(::testing::Message() << value.Size << " bytes, block " << block + 1);
      // The chains were written one after another, so each link names the block right behind it,
      // and the last block of a chain holds 0.
      EXPECT_EQ(IntAt(disk, at), last ? 0 : starts[index] + static_cast<int32_t>(block) + 1) << "next";
      EXPECT_EQ(disk.at(at + 4), first ? 1 : 0) << "type";
      if (first) {
        EXPECT_EQ(IntAt(disk, at + 5), Version);
        EXPECT_EQ(IntAt(disk, at + 9), value.Size) << "total";
      }
      EXPECT_EQ(IntAt(disk, at + (first ? 13 : 5)), value.BlockSizes[block]) << "size";
    }
  }
  // A new session has no blocks of the writer in its buffers, so the values must come from the
  // file.
  Session reader(*this);
  for (size_t index = 0; index < cases.size(); ++index)
    EXPECT_EQ(reader.ReadBlob(starts[index]), Pattern(cases[index].Size, cases[index].Size))
        << cases[index].Size;
}

// The first chain takes blocks 1 to 3 and the second takes block 4, so the first cannot grow into
// the block next to it. Growing it must link to block 5 and leave block 4 alone.
TEST_F(BlobFile, AShorterRewriteKeepsTheChainLinkedAndALongerOneReusesItBeforeGrowing) {
  Session session(*this);
  int32_t start = session.WriteBlob(Pattern(999));
  int32_t other = session.WriteBlob(Pattern(20, 5));  // a second chain behind the first
  ASSERT_EQ(session.Blobs.ReadLastNumber(), 4);

  EXPECT_EQ(session.WriteBlob(Pattern(10, 9), start), start) << "rewritten in place";
  EXPECT_EQ(session.Blobs.ReadLastNumber(), 4);
  EXPECT_EQ(session.ReadBlob(start), Pattern(10, 9));
  // A block from GetBlock is in use until PutBlock hands it back; each fetch here is paired with
  // one.
  TKDBBlobBlock* first = session.Blobs.GetBlock(start, false, 0);
  EXPECT_EQ(first->ReadNextNumber(), 2) << "the rest of the old chain stays linked";
  session.Blobs.PutBlock(first);

  // 495 + 503 + 503 = 1501 bytes is the most that three blocks hold. The tail still linked after
  // the short rewrite is used again, so the file does not grow.
  session.WriteBlob(Pattern(495 + 503 + 503, 3), start);
  EXPECT_EQ(session.Blobs.ReadLastNumber(), 4) << "three blocks of the old chain hold it";
  session.WriteBlob(Pattern(495 + 503 + 504, 4), start);
  EXPECT_EQ(session.Blobs.ReadLastNumber(), 5) << "one more byte takes a block at the end";
  session.Blobs.WriteChanges(false);

  Session reader(*this);
  EXPECT_EQ(reader.ReadBlob(start), Pattern(495 + 503 + 504, 4));
  EXPECT_EQ(reader.ReadBlob(other), Pattern(20, 5)) << "the chain behind it is untouched";
}

// 600 bytes take two blocks, so start + 2 is the first number beyond the file. Both this and a
// wrong row version must give error 1007, a row that has gone, and not the corruption error 601.
TEST_F(BlobFile, AnotherRowVersionOrAChainBeyondTheFileIsADeletedRow) {
  Session session(*this);
  int32_t start = session.WriteBlob(Pattern(600));
  session.Blobs.WriteChanges(false);
  for (auto [number, version] : {std::pair{start, Version + 1}, std::pair{start + 2, Version}}) {
    int32_t blockNumber = number;
    int32_t rowVersion = version;
    // The stream is given old content first, so that finding it empty afterwards proves the failed
    // read cleared it.
    Fill(session.Stream, Pattern(40));
    KString message;
    EXPECT_EQ(
        ErrorCodeOf([&] { session.Blobs.ReadStream(rowVersion, blockNumber, session.Stream); }, &message),
        1007);
    EXPECT_EQ(ToUtf8(message), "The row has been deleted since last cached for the table Scores");
    EXPECT_EQ(session.Stream.ReadSize(), 0) << "the stream is left empty";
  }
}

// Offset 45 of the header is overwritten with the start of a live chain. If a new value took its
// block from that list, it would overwrite the first one; it must get start + 1, the next block at
// the end.
TEST_F(BlobFile, NewBlocksComeFromTheEndEvenWhenTheHeaderNamesAFreeBlock) {
  int32_t start = 0;
  {
    Session session(*this);
    start = session.WriteBlob(Pattern(100));
    session.Blobs.WriteChanges(false);
  }
  ByteVector disk = ReadDiskFile(BlobPath());
  PutInt(disk, 45, start);  // a free-list head that names a live chain
  WriteDiskFile(BlobPath(), disk);
  Session session(*this);
  EXPECT_EQ(session.WriteBlob(Pattern(30, 2)), start + 1);
  EXPECT_EQ(session.ReadBlob(start), Pattern(100)) << "the live chain was not handed out";
}

// The reader's table manager, which lets another session write just before one of its change
// checks.
class InterruptedOwner : public FakeOwner {
 public:
  using FakeOwner::FakeOwner;
  // The write happens before the base class looks, so this very check already sees the change. The
  // writer is called through a copy because assigning to the member from inside the lambda would
  // destroy the lambda while it runs.
  bool CheckForChanges() override {
    if (++Checks >= WriteAtCheck && Writer) {
      std::function<void()> writer = Writer;  // the writer may clear itself
      writer();
    }
    return FakeOwner::CheckForChanges();
  }
  // Counts upward and is not reset, so once WriteAtCheck is reached every later check also calls
  // the writer, unless the writer has removed itself. A threshold of 0 fires at each check.
  int32_t Checks = 0;
  int32_t WriteAtCheck = 2;  // the first check is the miss of the start block
  std::function<void()> Writer;
};

// Three situations in turn: one change during a read, which is read again; a change met by a
// single block fetch, which fails; and a change at every check, which must end in an error and not
// in an endless loop.
TEST_F(BlobFile, AChangeFoundWhileReadingRestartsTheReadAndNeverMixesTwoValues) {
  Session writer(*this);
  int32_t start = writer.WriteBlob(Pattern(999, 1));
  writer.Blobs.WriteChanges(false);
  InterruptedOwner owner(Table, Files, Settings, FFolder);
  TKDBBlobManager reader(&owner, Table.Definition());
  owner.Files.push_back(&reader);
  reader.InitializeHeader();
  reader.Open();
  TKDBMemoryStream stream(-1);
  int32_t round = 0;
  // Clears itself before writing, so only one change happens. The seeds are 1 before and 2 after,
  // and these differ in every byte, so a result equal to Pattern(999, 2) rules out a mix of old
  // and new blocks.
  owner.Writer = [&] {
    owner.Writer = nullptr;
    writer.WriteBlob(Pattern(999, 2 + round++), start);
    writer.Blobs.WriteChanges(false);
  };
  reader.ReadStream(Version, start, stream);
  EXPECT_EQ(Contents(stream), Pattern(999, 2)) << "read again from the start after the change";

  // A fetch that cannot start over refuses a file that changed under it.
  reader.ClearBuffers(false);
  writer.WriteBlob(Pattern(999, 7), start);
  writer.Blobs.WriteChanges(false);
  KString message;
  // PutBlock is reached only if GetBlock returns; when the fetch throws there is no block to hand
  // back.
  EXPECT_EQ(ErrorCodeOf([&] { reader.PutBlock(reader.GetBlock(start, false, 0)); }, &message), 601);
  EXPECT_NE(ToUtf8(message).find("Cannot find BLOB block during retrieval from cache"), std::string::npos);

  // A file that changes at every look is given up on with an error, not waited for.
  std::function<void()> always = [&] {
    // Each call uses a new seed and does not clear the writer, so every attempt of the reader
    // finds the file changed again.
    writer.WriteBlob(Pattern(999, 2 + round++), start);
    writer.Blobs.WriteChanges(false);
  };
  owner.Writer = always;
  owner.WriteAtCheck = 0;
  reader.ClearBuffers(false);
  EXPECT_EQ(ErrorCodeOf([&] { reader.ReadStream(Version, start, stream); }, &message), 601);
  EXPECT_NE(ToUtf8(message).find("Cannot find BLOB block during retrieval from cache"), std::string::npos);
  EXPECT_EQ(stream.ReadSize(), 0);
  // Removed before closing, so that a change check made on the way out does not start another
  // write.
  owner.Writer = nullptr;
  reader.Close();
}

// The same 999-byte value must come back through a new session, while the first 64 data bytes in
// the file differ from it. Data begins 17 bytes into a first BLOB block, behind its fields.
TEST_F(BlobFile, EncryptedValuesReadBackAndNeverLieInTheFilePlain) {
  Table.Encrypted = true;
  ByteVector value = Pattern(999, 9);
  int32_t start = 0;
  {
    Session session(*this);
    start = session.WriteBlob(value);
    session.Blobs.WriteChanges(false);
  }
  ByteVector disk = ReadDiskFile(BlobPath());
  ByteVector data(disk.begin() + static_cast<std::ptrdiff_t>(BlobLayout.Block(1)) + 17,
                  disk.begin() + static_cast<std::ptrdiff_t>(BlobLayout.Block(1)) + 17 + 64);
  EXPECT_NE(data, ByteVector(value.begin(), value.begin() + 64));
  Session session(*this);
  EXPECT_EQ(session.ReadBlob(start), value);
}

// ---- Damaged chains --------------------------------------------------------------------------------

struct DamageCase {
  const char* Name;
  // Changes the raw file image while no session has it open. The layout is passed in, so that one
  // case serves both files although their fields lie at different offsets.
  std::function<void(ByteVector& Disk, const ChainLayout& Layout)> Damage;
  int32_t Start;                     // where the read starts
  std::string Message;               // in the 601 text; "#" stands for the kind's block name
  // A rewrite replaces sizes and totals, so damage there gives 0. It still follows the links and
  // checks the types of the blocks it reuses, so a wrong positive link or a wrong type gives 601.
  // A start of 0 gives 0 as well, because for a write it asks for a new chain.
  int32_t BlobWriteCode;             // a rewrite of the BLOB chain at Start: 0 or 601
  const char* LogMessage = nullptr;  // where the log says something else
};

// Every value damaged is three blocks long at blocks 1-3 (the last holding 1 byte).
const DamageCase DamageCases[] = {
    {"StartSizeBeyondItsRoom",
     [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(1) + L.FirstSizeOffset, L.FirstRoom + 1); },
     1, "Invalid # 1 size", 0},
    {"SizeBeyondWhatTheValueNeeds", [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(3) + 5, 2); },
     1, "Invalid # 3 size (2) for start # 1", 0},
    {"NegativeSize", [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(2) + 5, -1); }, 1,
     "Invalid # 2 size (-1)", 0},
    {"TotalBeyondTheFile",
     [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(1) + L.TotalOffset, 4000); }, 1,
     "Invalid total size (4000) for start # 1", 0},
    {"HugeTotal",
     [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(1) + L.TotalOffset, INT32_MAX); }, 1,
     "Invalid total size (2147483647)", 0},
    {"HeaderClaimsBlocksTheFileLacks",
     [](ByteVector& D, const ChainLayout& L) {
       // With this block count the header alone would allow a total of 2000000000 bytes, about
       // four million blocks. Only a comparison with the real length of the file exposes it,
       // before memory for the value is reserved.
       PutInt(D, 49, INT32_MAX - 1);  // the header's NextNumber
       PutInt(D, L.Block(1) + L.TotalOffset, 2000000000);
     },
     1, "Invalid total size (2000000000) for start # 1", 0},
    {"NegativeTotal", [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(1) + L.TotalOffset, -5); },
     1, "Invalid total size (-5)", 0},
    {"CycleBackToTheStart", [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(2), 1); }, 1,
     "Invalid next # pointer (1)", 601},
    {"LinkToItself", [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(2), 2); }, 1,
     "Invalid next # pointer (2)", 601},
    {"LinkBeyondTheFile", [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(2), 4); }, 1,
     "Invalid next # pointer (4)", 601},
    {"NegativeLink", [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(1), -3); }, 1,
     "Invalid next # pointer (-3)", 0},
    {"ChainEndsEarly", [](ByteVector& D, const ChainLayout& L) { PutInt(D, L.Block(2), 0); }, 1,
     "Cannot find # during retrieval from cache", 0},
    {"StartIsAContinuation", [](ByteVector& D, const ChainLayout& L) { D.at(L.Block(1) + 4) = 0; }, 1,
     "Invalid # type found", 601},
    {"ContinuationIsAStart", [](ByteVector& D, const ChainLayout& L) { D.at(L.Block(2) + 4) = 1; }, 1,
     "Invalid # type found", 601},
    {"StartsInsideAChain", [](ByteVector&, const ChainLayout&) {}, 2, "Invalid # type found", 601},
    {"BlockZero", [](ByteVector&, const ChainLayout&) {}, 0, "Invalid # number specified for retrieval", 0,
     "Invalid # type found"},
};

class DamagedChain : public ChainFileTest,
                     public ::testing::WithParamInterface<std::tuple<ChainKind, DamageCase>> {};

// Each case runs once per kind of file: write a sound value, damage the closed file, then read it
// through a new session. For the BLOB file a rewrite over the same damage follows.
TEST_P(DamagedChain, IsRefusedAsCorruptWithoutReadingPastABlock) {
  ChainKind kind = std::get<0>(GetParam());
  const DamageCase& damage = std::get<1>(GetParam());
  const ChainLayout& layout = kind == ckBlob ? BlobLayout : LogLayout;
  // Fills the first block and one continuation and puts a single byte in the third: 999 bytes for
  // the BLOB file, 1003 for the log.
  ByteVector value = Pattern(layout.FirstRoom + (BlockSize - 9) + 1);
  {
    Session session(*this);
    if (kind == ckBlob)
      session.WriteBlob(value);
    else
      session.WriteRecord(value);
    session.File(kind).WriteChanges(false);
  }
  ByteVector disk = ReadDiskFile(FilePath(kind));
  damage.Damage(disk, layout);
  WriteDiskFile(FilePath(kind), disk);

  Session session(*this);
  std::string expected = kind == ckLog && damage.LogMessage != nullptr ? damage.LogMessage : damage.Message;
  std::string blockName = ToUtf8(session.File(kind).ReadBufferName());
  // Ends only because the block's name contains no '#' itself; otherwise each replacement would
  // put back a character to find.
  for (size_t at = expected.find('#'); at != std::string::npos; at = expected.find('#'))
    expected.replace(at, 1, blockName);
  int32_t start = damage.Start;
  // The 40 bytes make the later check for an empty stream meaningful. Peak is set back after this
  // step, since filling the stream has already raised it.
  Fill(session.Stream, Pattern(40));
  session.Stream.Peak = 0;
  KString message;
  int32_t code = ErrorCodeOf(
      [&] {
        if (kind == ckBlob)
          session.Blobs.ReadStream(Version, start, session.Stream);
        else
          session.Log.ReadStream(start, session.Stream);
      },
      &message);
  EXPECT_EQ(code, 601) << ToUtf8(message);
  EXPECT_NE(ToUtf8(message).find("The table Scores is corrupt ("), std::string::npos) << ToUtf8(message);
  EXPECT_NE(ToUtf8(message).find(expected), std::string::npos) << ToUtf8(message);
  EXPECT_EQ(session.Stream.ReadSize(), 0) << "nothing of a damaged value is handed out";
  // The size claimed by a damaged total must be refused before the stream is enlarged to it. With
  // a total of INT32_MAX a late check would show here as a peak of about two gigabytes.
  EXPECT_LE(session.Stream.Peak, static_cast<int64_t>(disk.size())) << "no memory beyond what the file holds";
  if (kind == ckLog) return;  // records are only appended: a write never meets old blocks

  // A new copy of the start, because the read above was given a variable it may change.
  int32_t blockNumber = damage.Start;
  Fill(session.Stream, value);
  EXPECT_EQ(ErrorCodeOf([&] { session.Blobs.WriteStream(Version, blockNumber, session.Stream); }, &message),
            damage.BlobWriteCode)
      << ToUtf8(message);
  if (damage.BlobWriteCode != 0) return;
  // Reads from the number the write left behind, which for a start of 0 is the new chain and not
  // the original argument.
  EXPECT_EQ(session.ReadBlob(blockNumber), value) << "a rewrite over the damage stores the whole value";
}

INSTANTIATE_TEST_SUITE_P(Blocks, DamagedChain,
                         ::testing::Combine(::testing::Values(ckBlob, ckLog),
                                            ::testing::ValuesIn(DamageCases)),
                         [](const ::testing::TestParamInfo<DamagedChain::ParamType>& Info) {
                           // The test framework needs names that are unique and made of letters,
                           // digits and underscores, so the kind is put in front of the case name,
                           // as in BlobLinkToItself.
                           return std::string(std::get<0>(Info.param) == ckBlob ? "Blob" : "Log") +
                                  std::get<1>(Info.param).Name;
                         });

// Complements the chosen cases with arbitrary ones: one to four bytes per round are overwritten,
// then all the chains are read, verified with repair and written again. Any exception other than
// the engine's own leaves the test body and fails it.
TEST_F(BlobFile, RandomlyDamagedBlocksGiveEngineErrorsNeverAnOverrun) {
  std::vector<std::pair<int32_t, int32_t>> chains;  // start, size
  {
    Session session(*this);
    for (int32_t size : {0, 40, 495, 496, 999, 1600, 3000})
      chains.emplace_back(session.WriteBlob(Pattern(size, size)), size);
    session.Blobs.WriteChanges(false);
  }
  const ByteVector sound = ReadDiskFile(BlobPath());
  // The seven values need 1 + 1 + 1 + 2 + 3 + 4 + 6 = 18 blocks; the count is taken from the
  // file's length so that the list of sizes can change freely.
  const int32_t blocks = static_cast<int32_t>((sound.size() - BlobLayout.Available) / BlockSize);
  // The seed is fixed, so a failing round comes back on the next run with the same standard
  // library.
  std::mt19937 random(20261212);
  int32_t refused = 0;
  for (int32_t round = 0; round < 150; ++round) {
    ByteVector disk = sound;
    for (int32_t damage = std::uniform_int_distribution<int32_t>(1, 4)(random); damage > 0; --damage) {
      // Offsets 0 to 17 cover all fields of a first block and its first data byte, so the damage
      // mostly hits links, types and sizes. The value is drawn as int32_t because the standard
      // distribution is not defined for byte types.
      size_t at = BlobLayout.Block(std::uniform_int_distribution<int32_t>(1, blocks)(random)) +
                  std::uniform_int_distribution<size_t>(0, 17)(random);
      disk[at] = static_cast<uint8_t>(std::uniform_int_distribution<int32_t>(0, 255)(random));
    }
    WriteDiskFile(BlobPath(), disk);
    Session session(*this);
    for (auto [start, size] : chains) {
      try {
        // The bytes are not compared, since a changed data byte or a smaller total can still give
        // a readable chain. What counts is that the read ends normally or with one of the two
        // expected codes.
        session.ReadBlob(start);  // whatever the damage left readable, within the file
      } catch (const EKDBException& e) {
        EXPECT_TRUE(e.ErrorCode() == 601 || e.ErrorCode() == 1007) << ToUtf8(e.ErrorMsg());
        EXPECT_EQ(session.Stream.ReadSize(), 0);
        ++refused;
      }
    }
    // Neither the result nor found is checked, because a random byte may equal the old one or fall
    // on data. The repair matters for the rewrites that follow: each must store the full value or
    // fail with 601.
    bool found = false;
    session.Blobs.Verify(found, true);
    for (auto [start, size] : chains) {
      int32_t blockNumber = start;
      try {
        blockNumber = session.WriteBlob(Pattern(size, 3), blockNumber);
        EXPECT_EQ(session.ReadBlob(blockNumber), Pattern(size, 3)) << "round " << round;
      } catch (const EKDBException& e) {
        EXPECT_EQ(e.ErrorCode(), 601) << ToUtf8(e.ErrorMsg());
      }
    }
    // Drops the repairs and rewrites of this round; the next one starts again from the sound
    // image.
    session.Blobs.DiscardChanges();
  }
  // Without this the test could pass with damage that missed the fields. There are 150 rounds of
  // seven reads, 1050 in all, and more than 100 of them must be refused.
  EXPECT_GT(refused, 100) << "the damage reached the chains";
}

// ---- Verification ----------------------------------------------------------------------------------

struct VerifyCase {
  const char* Name;
  std::function<void(ByteVector& Disk)> Damage;
  // One fault can show up twice: cutting the chain after block 2 leaves 998 of 999 bytes, which
  // makes the total wrong, and turns block 3 into a continuation that no chain reaches.
  std::vector<std::string> Messages;  // what each report says, in order
};

// The file holds one chain of 999 bytes at blocks 1-3 and one of 20 bytes at block 4.
const VerifyCase VerifyCases[] = {
    {"Sound", [](ByteVector&) {}, {}},
    {"LastBlockPointsBackIntoItsChain",
     [](ByteVector& D) { PutInt(D, BlobLayout.Block(3), 2); },
     {"Recursive next BLOB block pointer (2)"}},
    {"StartSizeBeyondItsRoom",
     [](ByteVector& D) { PutInt(D, BlobLayout.Block(1) + 13, 600); },
     {"Invalid BLOB block 1 size (600) for start BLOB block 1"}},
    {"TotalBeyondTheChain",
     [](ByteVector& D) { PutInt(D, BlobLayout.Block(4) + 9, 5000); },
     {"Invalid total size (5000) for start BLOB block 4"}},
    {"ChainCutShort",
     [](ByteVector& D) { PutInt(D, BlobLayout.Block(2), 0); },
     {"Invalid total size (999) for start BLOB block 1",
      "Invalid BLOB block 3 type (0) for start BLOB block 3"}},
    {"LinkBeyondTheFile",
     [](ByteVector& D) { PutInt(D, BlobLayout.Block(4), 9); },
     {"Invalid next BLOB block pointer (9)"}},
    {"FreeListHead", [](ByteVector& D) { PutInt(D, 45, 2); }, {"Invalid free BLOB block list pointer (2)"}},
};

class BlobVerification : public ChainFileTest, public ::testing::WithParamInterface<VerifyCase> {};

// The first pass only reports, so the second, which repairs, must find the same faults in the same
// order. A third session then finds nothing. Verify returns whether it ran to the end; the faults
// are told through found.
TEST_P(BlobVerification, ReportsEachFaultOnceAndRepairsItForGood) {
  {
    Session session(*this);
    session.WriteBlob(Pattern(999));
    session.WriteBlob(Pattern(20));
    session.Blobs.WriteChanges(false);
  }
  ByteVector disk = ReadDiskFile(BlobPath());
  GetParam().Damage(disk);
  WriteDiskFile(BlobPath(), disk);
  const std::vector<std::string>& expected = GetParam().Messages;
  for (bool repair : {false, true}) {
    Session session(*this);
    bool found = false;
    EXPECT_TRUE(session.Blobs.Verify(found, repair));
    EXPECT_EQ(found, !expected.empty());
    const std::vector<KString>& logged = session.BlobOwner.Messages;
    ASSERT_EQ(logged.size(), expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
      std::string text = ToUtf8(logged[index]);
      // The closing parenthesis and dash belong to the searched text. Searching for "Fixed" alone
      // would also match "Not Fixed".
      EXPECT_NE(text.find("(" + expected[index] + ") - " + (repair ? "Fixed" : "Not Fixed")),
                std::string::npos)
          << text;
    }
    if (repair) session.Blobs.WriteChanges(false);
  }
  Session session(*this);
  bool found = false;
  EXPECT_TRUE(session.Blobs.Verify(found, false));
  EXPECT_FALSE(found) << "the repairs reached the disk";
  EXPECT_TRUE(session.BlobOwner.Messages.empty());
  // The repair cuts the stored size of 600 down to what a first block can hold, 495.
  if (std::string(GetParam().Name) == "StartSizeBeyondItsRoom") {
    TKDBBlobBlock* first = session.Blobs.GetBlock(1, false, 0);
    EXPECT_EQ(first->ReadSize(), BlockSize - 17);
    session.Blobs.PutBlock(first);
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, BlobVerification, ::testing::ValuesIn(VerifyCases),
                         [](const ::testing::TestParamInfo<VerifyCase>& Info) { return Info.param.Name; });

// Five one-block chains make each block 20 percent of the work. The owner stops the run at the
// second report, so 20 and 40 are recorded, and the false result means "not finished", not "fault
// found".
TEST_F(BlobFile, VerificationStopsWhenTheProgressCheckSaysSo) {
  Session session(*this);
  for (int32_t index = 0; index < 5; ++index) session.WriteBlob(Pattern(10));
  session.Blobs.WriteChanges(false);
  session.BlobOwner.StopAfter = 2;
  bool found = false;
  EXPECT_FALSE(session.Blobs.Verify(found, false));
  EXPECT_EQ(session.BlobOwner.Progress, (std::vector<int32_t>{20, 40}));
}

// ---- Published-updates log -------------------------------------------------------------------------

TEST_F(PublishedUpdatesLog, RecordsComeBackInTheOrderWrittenFromBlockOne) {
  // 499 bytes fill one block and 500 need two, so the records start at blocks 1, 2, 4 and 5. The
  // empty record still takes a block and must come back as an empty value.
  const std::vector<ByteVector> records = {Pattern(499, 1), Pattern(500, 2), Pattern(10, 3), Pattern(0, 4)};
  {
    Session session(*this);
    EXPECT_EQ(ReadDiskFile(LogPath()).size(), 64u) << "a new log is its header alone";
    EXPECT_EQ(session.Log.ReadLastTimeStamp(), 0);
    for (const ByteVector& record : records) session.WriteRecord(record);
    EXPECT_EQ(session.Log.ReadLastNumber(), 5) << "499 bytes take one block, 500 two";
    session.Log.WriteChanges(false);
  }
  Session session(*this);
  int32_t blockNumber = 1;
  std::vector<int32_t> starts;
  std::vector<ByteVector> read;
  // Reading moves blockNumber on to the next record, so the loop ends at one past the last block.
  // It has to compare with the last number itself, as a read beyond the end is an error.
  while (blockNumber <= session.Log.ReadLastNumber()) {
    starts.push_back(blockNumber);
    read.push_back(session.ReadRecord(blockNumber));
  }
  EXPECT_EQ(read, records);
  EXPECT_EQ(starts, (std::vector<int32_t>{1, 2, 4, 5}));
  EXPECT_EQ(blockNumber, session.Log.ReadLastNumber() + 1);
}

// The stamp lies a day ahead, so a new engine cannot reach it by its own clock. If its next stamp
// is larger, the value must have come from the log's header.
TEST_F(PublishedUpdatesLog, KeepsItsLastTimeStampAndRaisesTheEngineClockToIt) {
  int64_t stamp = Engine.GetNextTimeStamp() + 86400000LL;  // a day ahead of the engine's clock
  {
    Session session(*this);
    session.WriteRecord(Pattern(30));
    session.Log.WriteLastTimeStamp(stamp);
    session.Log.WriteChanges(false);
  }
  ByteVector disk = ReadDiskFile(LogPath());
  // The stamp takes the eight bytes from 54 to 61, low half first, so the upper 32 bits are found
  // at 58.
  EXPECT_EQ(IntAt(disk, 54), static_cast<int32_t>(stamp));
  EXPECT_EQ(IntAt(disk, 58), static_cast<int32_t>(stamp >> 32));

  TKDBEngineManager restarted;
  Session session(*this);
  TKDBPublishedUpdatesManager log(&session.LogOwner, Table.Definition(), &restarted);
  log.InitializeHeader();
  log.Open();
  EXPECT_EQ(log.ReadLastTimeStamp(), stamp);
  EXPECT_GT(restarted.GetNextTimeStamp(), stamp);
  // Built without an engine and never opened, so its stamp can come only from AssignHeaderFields.
  // It must also count as modified, or the copied value would have no reason to be written.
  TKDBPublishedUpdatesManager rebuilt(&session.LogOwner, Table.Definition(), nullptr);
  rebuilt.InitializeHeader();
  rebuilt.AssignHeaderFields(log);
  EXPECT_EQ(rebuilt.ReadLastTimeStamp(), stamp) << "a rebuilt table keeps its time stamp";
  EXPECT_TRUE(rebuilt.ReadModified());
  log.Close();
}

TEST_F(PublishedUpdatesLog, AStoredTimeStampThatIsNoTimeStampNeverReachesTheEngineClock) {
  { Session session(*this); }
  ByteVector disk = ReadDiskFile(LogPath());
  // Seven bytes of 0xFF and a final 0x7F are the largest signed 64-bit number with the least
  // significant byte first.
  for (size_t at = 54; at < 62; ++at) disk[at] = at == 61 ? 0x7F : 0xFF;  // the largest Int64
  WriteDiskFile(LogPath(), disk);
  TKDBEngineManager engine;
  // Taken before the log is opened, so the later comparison shows whether opening moved the clock.
  // Less than a day of difference leaves ample room for a slow run.
  int64_t before = engine.GetNextTimeStamp();
  Session session(*this);
  TKDBPublishedUpdatesManager log(&session.LogOwner, Table.Definition(), &engine);
  log.InitializeHeader();
  log.Open();
  EXPECT_LT(engine.GetNextTimeStamp(), before + 86400000LL);
  // The pass without repair must leave the stamp alone, so the second finds it again. That gives
  // two messages, of which the last reports the repair, and the stamp ends at 0, the value of a
  // new log.
  for (bool repair : {false, true}) {
    bool found = false;
    EXPECT_TRUE(log.Verify(found, repair));
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(log.ReadLastTimeStamp(), 0);
  ASSERT_EQ(session.LogOwner.Messages.size(), 2u);
  EXPECT_NE(
      ToUtf8(session.LogOwner.Messages[1]).find("(Invalid last time stamp (9223372036854775807)) - Fixed"),
      std::string::npos)
      << ToUtf8(session.LogOwner.Messages[1]);
  log.Close();
}

TEST_F(PublishedUpdatesLog, AStartOutsideTheLogIsCorrupt) {
  Session session(*this);
  session.WriteRecord(Pattern(30));
  // The log has one block, so 2 is the number a walk reaches after the last record. Even there the
  // read gives 601 and not an empty record.
  for (int32_t start : {0, -1, 2}) {
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { session.ReadRecord(start); }, &message), 601);
    EXPECT_NE(ToUtf8(message).find("Invalid published updates log block type found"), std::string::npos);
  }
}

// Two faults go in and one message comes out. The total of 1504 still fits the room of three
// blocks, 499 + 503 + 503 = 1505, but is more than the 1003 bytes stored. The BLOB file reports
// such a difference; for the log only the link back to block 1 counts.
TEST_F(PublishedUpdatesLog, VerificationFollowsLinksButDoesNotCompareARecordsTotal) {
  {
    Session session(*this);
    session.WriteRecord(Pattern(1003));
    session.Log.WriteChanges(false);
  }
  ByteVector disk = ReadDiskFile(LogPath());
  PutInt(disk, LogLayout.Block(1) + LogLayout.TotalOffset, 1504);  // beyond the chain, within the file
  PutInt(disk, LogLayout.Block(3), 1);                             // back to the start
  WriteDiskFile(LogPath(), disk);
  Session session(*this);
  bool found = false;
  EXPECT_TRUE(session.Log.Verify(found, false));
  EXPECT_TRUE(found);
  ASSERT_EQ(session.LogOwner.Messages.size(), 1u);
  EXPECT_NE(
      ToUtf8(session.LogOwner.Messages[0]).find("(Recursive next published updates log block pointer (1))"),
      std::string::npos)
      << ToUtf8(session.LogOwner.Messages[0]);
}

}  // namespace
}  // namespace kdb::testing::chainfile
