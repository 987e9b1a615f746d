// Saving a cursor's rows to a stream and loading them into another table: round trips of every
// value type, rows over several chunks, columns reordered or missing, and streams that are cut,
// foreign or forged, which must be refused with a clear error and leave the table unchanged.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/base/kdbcommon_crypto.h"
#include "tests/engine/exec/cursor_helpers.h"

namespace kdb::testing {
namespace {

// Every value type, NULLs allowed everywhere. Shape Key gives it a primary key on ID.
void EveryColumn(TableBuilder& Build, KStringView Name, bool Key) {
  Build.Table(Name);
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Txt", DataTypeCharacter, 40);
  Build.Column(u"Raw", DataTypeBytes, 10);
  Build.Column(u"Photo", DataTypeLargeObject);
  Build.Column(u"Memo", DataTypeLargeObject, 0, SubTypeCLOB);
  Build.Column(u"Flag", DataTypeBoolean);
  Build.Column(u"Small", DataTypeSmallInt);
  Build.Column(u"Big", DataTypeBigInt);
  Build.Column(u"Real", DataTypeFloat);
  Build.Column(u"Money", DataTypeDecimal);
  Build.Column(u"Day", DataTypeDate);
  Build.Column(u"Clock", DataTypeTime);
  Build.Column(u"Stamp", DataTypeTimeStamp);
  Build.Column(u"YM", DataTypeYearMonthInterval, 0, 4);
  Build.Column(u"DT", DataTypeDayTimeInterval, 0, 128);
  if (Key) Build.Key(u"PK_" + KString(Name), ConstraintTypePrimaryKey, {u"ID"});
}

// Every: the source; Copy: the same columns without a key (loads may repeat IDs); Few: four of
// the columns in another order, in other letter cases.
void BuildStreamTables(TableBuilder& Build) {
  EveryColumn(Build, u"Every", true);
  EveryColumn(Build, u"Copy", false);
  Build.Table(u"Few");
  Build.Column(u"STAMP", DataTypeTimeStamp);
  Build.Column(u"txt", DataTypeCharacter, 40);
  Build.Column(u"Id", DataTypeInteger);
  Build.Column(u"Real", DataTypeFloat);
}

class CursorStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { FSession = std::make_unique<TableSession>(FScratch.Folder(), BuildStreamTables); }
  // The session again, in CharacterSet, over a fresh folder.
  void Reopen(int32_t CharacterSet) {
    FCursors.clear();
    FSession.reset();
    FSession = std::make_unique<TableSession>(FUnicodeScratch.Folder(), BuildStreamTables, CharacterSet);
  }
  void TearDown() override {
    FCursors.clear();
    FSession.reset();
  }

  TKDBLocalCursor& Cursor(KStringView Table) {
    TKDBTableManager& manager = FSession->Open(Table);
    std::unique_ptr<TKDBCursor> made = NewCursor(manager, KString(Table), false, false, false);
    FCursors.emplace_back(static_cast<TKDBLocalCursor*>(made.release()));
    return *FCursors.back();
  }

  // Row Id of Every: values derived from Id, a NULL in a column that moves with Id, and a
  // photo of PhotoSize bytes.
  static void InsertEvery(TKDBLocalCursor& Target, int32_t Id, int32_t PhotoSize = 5) {
    std::unique_ptr<TKDBCursorRow> row = Target.CreateRow(true);
    Target.InitializeRow(*row);
    TKDBRowValues& values = row->ReadValues();
    values.GetValue(1)->WriteAsInteger(Id);
    values.GetValue(2)->WriteAsString(u"Text \u00e9 " + IntToKStr(Id));
    values.GetValue(3)->WriteAsBytes({1, 2, static_cast<uint8_t>(Id), 0, 255});
    TKDBMemoryStream photo(-1);
    for (int32_t index = 0; index < PhotoSize; ++index) photo.WriteByte(static_cast<uint8_t>(index * 7 + Id));
    photo.WritePosition(0);
    values.GetValue(4)->WriteAsBlob(photo);
    values.GetValue(5)->WriteAsString(u"memo line\r\nsecond " + IntToKStr(Id));
    values.GetValue(6)->WriteAsBoolean(Id % 2 == 0);
    values.GetValue(7)->WriteAsSmallInt(static_cast<int16_t>(-Id));
    values.GetValue(8)->WriteAsLargeInt(int64_t{1} << 40 | Id);
    values.GetValue(9)->WriteAsDouble(Id / 8.0);
    values.GetValue(10)->WriteAsCurrency(Currency::FromRaw(12345 * Id));
    values.GetValue(11)->WriteAsDate(730000 + Id);
    values.GetValue(12)->WriteAsTime(3600000 + Id);
    values.GetValue(13)->WriteAsTimeStamp(int64_t{63000000000000} + Id);
    values.GetValue(14)->WriteAsYearMonthInterval(Id * 12);
    values.GetValue(15)->WriteAsDayTimeInterval(int64_t{86400000} * Id);
    // One column of each row stays NULL.
    values.GetValue(2 + Id % 14)->WriteNull(true);
    ASSERT_TRUE(Target.Insert(*row));
  }

  // The rows the cursor shows, each as its values after the row id joined by "|" (NULL "-").
  static std::vector<std::string> Rows(TKDBLocalCursor& Source) {
    std::vector<std::string> rows;
    std::unique_ptr<TKDBCursorRow> row = Source.CreateRow(true);
    for (Source.First(); !Source.ReadEoF(); Source.Next()) {
      Source.GetCurrentRow(*row, false);
      std::string text;
      for (int32_t position = 1; position < row->ReadValues().ReadCount(); ++position) {
        TKDBRowValue* value = row->ReadValues().GetValue(position);
        text += position > 1 ? "|" : "";
        if (value->ReadNull())
          text += "-";
        else if (value->ReadColumn().ReadDataType() == DataTypeLargeObject)
          text += std::to_string(value->ReadBlobStream()->ReadSize()) + ":" + ToUtf8(value->ReadAsString());
        else
          text += ToUtf8(value->ReadAsString());
      }
      rows.push_back(text);
    }
    return rows;
  }

  using TStream = std::unique_ptr<TKDBMemoryStream>;
  static TStream Saved(TKDBLocalCursor& Source, bool WriteSize = false) {
    auto stream = std::make_unique<TKDBMemoryStream>(-1);
    Source.SaveToStream(*stream, WriteSize);
    stream->WritePosition(0);
    return stream;
  }

  static TStream FromBytes(const std::vector<uint8_t>& Bytes) {
    auto stream = std::make_unique<TKDBMemoryStream>(-1);
    if (!Bytes.empty()) stream->Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    stream->WritePosition(0);
    return stream;
  }

  static std::vector<uint8_t> BytesOf(TKDBMemoryStream& Stream) {
    return std::vector<uint8_t>(Stream.ReadMemory(), Stream.ReadMemory() + Stream.ReadSize());
  }

  // The chunk lengths of a stream written without its size.
  static std::vector<int32_t> ChunkLengths(const std::vector<uint8_t>& Bytes) {
    std::vector<int32_t> lengths;
    for (size_t at = 0; at + 4 <= Bytes.size();) {
      int32_t length = 0;
      std::memcpy(&length, Bytes.data() + at, 4);
      lengths.push_back(length);
      at += 4 + static_cast<size_t>(length);
    }
    return lengths;
  }

  testing_support::TTempFolder FScratch{"kdbcursorstream"};
  testing_support::TTempFolder FUnicodeScratch{"kdbcursorstreamu"};
  std::unique_ptr<TableSession> FSession;
  std::vector<std::unique_ptr<TKDBLocalCursor>> FCursors;
};

TEST_F(CursorStreamTest, EveryTypeRoundTripsWithNullsAndOverSeveralChunks) {
  TKDBLocalCursor& every = Cursor(u"Every");
  // Photos of 3000 bytes: about 22 rows fill a chunk, so 60 rows take three.
  for (int32_t id = 1; id <= 60; ++id) InsertEvery(every, id, 3000);
  TStream stream = Saved(every);
  std::vector<int32_t> chunks = ChunkLengths(BytesOf(*stream));
  ASSERT_GE(chunks.size(), 5u) << "two header chunks and at least three of rows";
  for (size_t index = 2; index + 1 < chunks.size(); ++index)
    EXPECT_GT(chunks[index], 65536) << "a row chunk closes only once it passed 64 KB";

  TKDBLocalCursor& copy = Cursor(u"Copy");
  copy.LoadFromStream(*stream, 0);
  std::vector<std::string> expected = Rows(every);
  EXPECT_EQ(Rows(copy), expected);
  EXPECT_EQ(expected.size(), 60u);

  // With its size first: the size counts every byte after it, and BytesToLoad stops the load
  // at the end of the cursor's data even when more follows.
  TStream sized = Saved(every, true);
  int32_t total = 0;
  sized->ReadInteger(total);
  EXPECT_EQ(total, sized->ReadSize() - 4);
  sized->WritePosition(sized->ReadSize());
  sized->WriteInteger(12345);  // someone else's data after ours
  sized->WritePosition(4);
  copy.Empty(false);
  copy.LoadFromStream(*sized, total);
  EXPECT_EQ(Rows(copy), expected);
  EXPECT_EQ(sized->ReadPosition(), 4 + total);
}

TEST_F(CursorStreamTest, AUnicodeSessionWritesNamesAndTextsInUtf16) {
  Reopen(CharacterSetUnicode);
  TKDBLocalCursor& every = Cursor(u"Every");
  for (int32_t id = 1; id <= 20; ++id) InsertEvery(every, id);
  TStream stream = Saved(every);
  std::vector<uint8_t> bytes = BytesOf(*stream);
  // Chunk 2: the count, then "ID" as a length of 2 and four bytes.
  size_t names = 4 + static_cast<size_t>(ChunkLengths(bytes)[0]) + 4;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(names) + 4,
                                 bytes.begin() + static_cast<long>(names) + 12),
            (std::vector<uint8_t>{2, 0, 0, 0, 'I', 0, 'D', 0}));
  TKDBLocalCursor& copy = Cursor(u"Copy");
  copy.LoadFromStream(*stream, 0);
  EXPECT_EQ(Rows(copy), Rows(every));
  // The last row's last value one byte short, its chunk's length field true to the bytes.
  std::vector<int32_t> chunks = ChunkLengths(bytes);
  int32_t last = chunks.back() - 1;
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  std::memcpy(cut.data() + cut.size() - static_cast<size_t>(last) - 4, &last, 4);
  std::vector<std::string> before = Rows(copy);
  TStream damaged = FromBytes(cut);
  EXPECT_EQ(ErrorCodeOf([&] { copy.LoadFromStream(*damaged, 0); }), 1003);
  EXPECT_EQ(Rows(copy), before);
}

TEST_F(CursorStreamTest, ColumnsLoadByNameWhateverTheirOrderAndMissingOnesStayNull) {
  TKDBLocalCursor& every = Cursor(u"Every");
  for (int32_t id = 1; id <= 3; ++id) InsertEvery(every, id);
  TKDBLocalCursor& few = Cursor(u"Few");
  // Every's stream names columns Few lacks: refused by name, and nothing is loaded.
  TStream full = Saved(every);
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { few.LoadFromStream(*full, 0); }, &message), 401);
  EXPECT_NE(message.find(u"Raw"), KString::npos) << ToUtf8(message);
  EXPECT_TRUE(Rows(few).empty());

  // Few's four columns, in its order and letter case, go into the named columns of Every.
  std::unique_ptr<TKDBCursorRow> row = few.CreateRow(true);
  few.InitializeRow(*row);
  row->ReadValues().GetValue(1)->WriteAsTimeStamp(int64_t{63000000000777});
  row->ReadValues().GetValue(2)->WriteAsString(u"from few");
  row->ReadValues().GetValue(3)->WriteAsInteger(40);
  row->ReadValues().GetValue(4)->WriteNull(true);
  ASSERT_TRUE(few.Insert(*row));
  TStream part = Saved(few);
  every.LoadFromStream(*part, 0);
  std::vector<std::string> rows = Rows(every);
  ASSERT_EQ(rows.size(), 4u);
  std::unique_ptr<TKDBCursorRow> check = every.CreateRow(true);
  every.Last();
  every.GetCurrentRow(*check, false);
  TKDBRowValues& values = check->ReadValues();
  EXPECT_EQ(values.GetValue(1)->ReadAsInteger(), 40);
  EXPECT_EQ(values.GetValue(2)->ReadAsString(), u"from few");
  EXPECT_EQ(values.GetValue(13)->ReadAsLargeInt(), int64_t{63000000000777});
  for (int32_t position : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15})
    EXPECT_TRUE(values.GetValue(position)->ReadNull()) << "column " << position << " was not in the stream";
}

TEST_F(CursorStreamTest, AnEmptyCursorWritesTheHeaderOnlyAndLoadsNothing) {
  TKDBLocalCursor& every = Cursor(u"Every");
  TStream stream = Saved(every);
  std::vector<uint8_t> bytes = BytesOf(*stream);
  EXPECT_EQ(ChunkLengths(bytes).size(), 2u);
  TKDBLocalCursor& copy = Cursor(u"Copy");
  InsertEvery(copy, 7);
  std::vector<std::string> before = Rows(copy);
  copy.LoadFromStream(*stream, 0);
  EXPECT_EQ(Rows(copy), before);
}

// A stream put together by hand, in the ANSI form the session's cursors write.
struct HandMadeStream {
  std::vector<uint8_t> Bytes;
  void Int(int32_t Value) {
    uint8_t raw[4];
    std::memcpy(raw, &Value, 4);
    Bytes.insert(Bytes.end(), raw, raw + 4);
  }
  void Raw(const std::vector<uint8_t>& Data) { Bytes.insert(Bytes.end(), Data.begin(), Data.end()); }
  void Name(const std::string& Text) {
    Int(static_cast<int32_t>(Text.size()));
    Bytes.insert(Bytes.end(), Text.begin(), Text.end());
  }
  // Length field, then the chunk's bytes (Declared overrides the length written).
  void Chunk(const std::vector<uint8_t>& Data, int32_t Declared = -1) {
    Int(Declared == -1 ? static_cast<int32_t>(Data.size()) : Declared);
    Raw(Data);
  }
};

std::vector<uint8_t> HeaderChunk(const TKDBDigest& Signature) {
  TKDBMemoryStream chunk(-1);
  Signature.Save(chunk);
  chunk.WriteCurrency(Currency::FromRaw(23800));
  return std::vector<uint8_t>(chunk.ReadMemory(), chunk.ReadMemory() + chunk.ReadSize());
}

std::vector<uint8_t> NamesChunk(int32_t Count, const std::vector<std::string>& Names) {
  HandMadeStream names;
  names.Int(Count);
  for (const std::string& name : Names) names.Name(name);
  return names.Bytes;
}

// One row of Few's ID column: not null, the Int32.
std::vector<uint8_t> IdRow(int32_t Id) {
  HandMadeStream row;
  row.Bytes.push_back(0);
  row.Int(Id);
  return row.Bytes;
}

TEST_F(CursorStreamTest, RefusedStreamsNameTheirFaultAndChangeNothing) {
  const TKDBDigest& ours = FSession->Services.Settings.ReadSignatureDigest();
  TKDBDigest foreign;
  foreign.WriteAsString(u"Someone else's engine");
  std::vector<uint8_t> header = HeaderChunk(ours);
  std::vector<uint8_t> idOnly = NamesChunk(1, {"ID"});
  const std::string truncated = "The stream data is truncated or invalid";
  const std::string badCount = "The stream column count is invalid";
  struct Case {
    std::string Name;
    std::function<void(HandMadeStream&)> Build;
    int32_t Code;
    std::string Text;
  };
  std::vector<Case> cases = {
      {"empty stream", [](HandMadeStream&) {}, 1003, truncated},
      {"cut in the first length",
       [](HandMadeStream& S) {
         S.Raw({24, 0});
       },
       1003, truncated},
      {"cut in the signature",
       [&](HandMadeStream& S) {
         S.Chunk({header.begin(), header.begin() + 10}, 24);
       },
       1003, truncated},
      {"header chunk too short",
       [&](HandMadeStream& S) {
         S.Chunk({header.begin(), header.begin() + 20});
       },
       1003, truncated},
      {"signature neither configured nor default", [&](HandMadeStream& S) { S.Chunk(HeaderChunk(foreign)); },
       1003, "The stream signature is invalid"},
      {"no column chunk", [&](HandMadeStream& S) { S.Chunk(header); }, 1003, truncated},
      {"column count 0", [&](HandMadeStream& S) { S.Chunk(header), S.Chunk(NamesChunk(0, {})); }, 1003,
       badCount},
      {"negative column count", [&](HandMadeStream& S) { S.Chunk(header), S.Chunk(NamesChunk(-3, {"ID"})); },
       1003, badCount},
      {"column count beyond its chunk",
       [&](HandMadeStream& S) { S.Chunk(header), S.Chunk(NamesChunk(0x7fffffff, {"ID"})); }, 1003, badCount},
      {"name longer than its chunk",
       [&](HandMadeStream& S) {
         S.Chunk(header);
         HandMadeStream names;
         names.Int(1);
         names.Int(1000000);
         names.Raw({'I', 'D'});
         S.Chunk(names.Bytes);
       },
       1003, truncated},
      {"huge chunk length", [&](HandMadeStream& S) { S.Chunk(header), S.Chunk(idOnly, 0x7fffffff); }, 1003,
       truncated},
      {"negative chunk length", [&](HandMadeStream& S) { S.Chunk(header), S.Chunk(idOnly, -8); }, 1003,
       truncated},
      {"unknown column", [&](HandMadeStream& S) { S.Chunk(header), S.Chunk(NamesChunk(1, {"Nope"})); }, 401,
       "The column Nope does not exist"},
      {"cut in a row length",
       [&](HandMadeStream& S) {
         S.Chunk(header), S.Chunk(idOnly), S.Chunk(IdRow(5));
         S.Raw({5, 0});
       },
       1003, truncated},
      {"cut in a row chunk",
       [&](HandMadeStream& S) {
         S.Chunk(header), S.Chunk(idOnly), S.Chunk(IdRow(5));
         std::vector<uint8_t> row = IdRow(6);
         S.Chunk({row.begin(), row.begin() + 3}, 5);
       },
       1003, truncated},
      {"value running past its chunk",
       [&](HandMadeStream& S) {
         S.Chunk(header), S.Chunk(idOnly);
         std::vector<uint8_t> rows = IdRow(5);
         rows.push_back(0);  // the next row's null flag, then its Int32 is missing
         rows.push_back(9);
         S.Chunk(rows);
       },
       1003, truncated},
  };
  TKDBLocalCursor& few = Cursor(u"Few");
  std::unique_ptr<TKDBCursorRow> row = few.CreateRow(true);
  few.InitializeRow(*row);
  row->ReadValues().GetValue(3)->WriteAsInteger(1);
  ASSERT_TRUE(few.Insert(*row));
  std::vector<std::string> before = Rows(few);
  for (const Case& item : cases) {
    HandMadeStream built;
    item.Build(built);
    TStream stream = FromBytes(built.Bytes);
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { few.LoadFromStream(*stream, 0); }, &message), item.Code) << item.Name;
    EXPECT_NE(ToUtf8(message).find(item.Text), std::string::npos) << item.Name << ": " << ToUtf8(message);
    EXPECT_EQ(Rows(few), before) << item.Name << ": a refused load changes nothing";
  }
  // The same builder makes a stream that loads: the cases fail for their fault alone.
  HandMadeStream good;
  good.Chunk(header), good.Chunk(idOnly), good.Chunk(IdRow(5));
  TStream stream = FromBytes(good.Bytes);
  few.LoadFromStream(*stream, 0);
  EXPECT_EQ(Rows(few).size(), 2u);
}

// A stream that takes at most Room bytes, then refuses every write.
class StreamWithRoom : public TKDBMemoryStream {
 public:
  explicit StreamWithRoom(int32_t Room) : TKDBMemoryStream(-1), FRoom(Room) {}
  using TKDBMemoryStream::Write;
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (ReadPosition() + Count > FRoom) return 0;
    return TKDBMemoryStream::Write(Buffer, Count);
  }

 private:
  int32_t FRoom;
};

TEST_F(CursorStreamTest, ASaveThatCannotWriteSaysSo) {
  TKDBLocalCursor& every = Cursor(u"Every");
  for (int32_t id = 1; id <= 5; ++id) InsertEvery(every, id);
  int32_t whole = static_cast<int32_t>(Saved(every, true)->ReadSize());
  for (int32_t room : {0, 3, 30, whole / 2, whole - 1}) {
    StreamWithRoom full(room);
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { every.SaveToStream(full, true); }, &message), 1003) << room;
    EXPECT_NE(message.find(u"The stream data could not be written"), KString::npos) << ToUtf8(message);
  }
  StreamWithRoom roomy(whole);
  every.SaveToStream(roomy, true);
  EXPECT_EQ(roomy.ReadSize(), whole);
}

// A child loads a stream into an empty table of a folder of its own and is killed after a
// while: the reopened table holds none or all of the stream's rows, or is refused as needing a
// repair (the storage's answer to a write cut short), never a part.
TEST_F(CursorStreamTest, ALoadKilledPartWayLeavesTheTableWithNoneOrAllOfItsRows) {
  constexpr size_t StreamRows = 1500;
  std::vector<uint8_t> bytes;
  {
    TKDBLocalCursor& every = Cursor(u"Every");
    for (int32_t id = 1; id <= static_cast<int32_t>(StreamRows); ++id) InsertEvery(every, id, 200);
    bytes = BytesOf(*Saved(every));
  }
  FCursors.clear();
  FSession.reset();
  for (int32_t delayMs : {0, 1, 2, 5, 10, 20, 40, 80}) {
    SCOPED_TRACE("killed after " + std::to_string(delayMs) + " ms");
    testing_support::TTempFolder folder("kdbstreamkill");
    Pipe ready;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      try {
        TableSession session(folder.Folder(), BuildStreamTables);
        std::unique_ptr<TKDBCursor> copy = NewCursor(session.Open(u"Copy"), u"Copy", false, false, false);
        TStream stream = FromBytes(bytes);
        ready.Send('L');
        copy->LoadFromStream(*stream, 0);
      } catch (...) {
        status = 3;
      }
      ::_exit(status);
    }
    ASSERT_EQ(ready.Receive(), 'L');
    ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    ::kill(child, SIGKILL);
    int status = ChildStatus(child);
    EXPECT_TRUE(status == 0 || status == -SIGKILL) << status;
    TableSession session(folder.Folder(), BuildStreamTables);
    try {
      std::unique_ptr<TKDBCursor> made = NewCursor(session.Open(u"Copy"), u"Copy", false, false, false);
      size_t rows = Rows(static_cast<TKDBLocalCursor&>(*made)).size();
      EXPECT_TRUE(rows == 0 || rows == StreamRows) << rows << " rows";
    } catch (const EKDBException& E) {
      EXPECT_EQ(E.ReadReason(), erRepairRequired) << ToUtf8(E.ErrorMsg());
    }
  }
}

TEST_F(CursorStreamTest, CutAndFlippedStreamsAreRefusedCleanlyOrLoad) {
  TKDBLocalCursor& every = Cursor(u"Every");
  for (int32_t id = 1; id <= 12; ++id) InsertEvery(every, id, 40 + id);
  TStream saved = Saved(every);
  const std::vector<uint8_t> bytes = BytesOf(*saved);
  std::vector<int32_t> chunks = ChunkLengths(bytes);
  ASSERT_EQ(chunks.size(), 3u);
  size_t headerEnd = 8 + static_cast<size_t>(chunks[0]) + static_cast<size_t>(chunks[1]);

  TKDBLocalCursor& copy = Cursor(u"Copy");
  InsertEvery(copy, 99);
  std::mt19937 random(20261212);
  auto attempt = [&](const std::vector<uint8_t>& Damaged, bool Cut, const std::string& What) {
    std::vector<std::string> before = Rows(copy);
    TStream stream = FromBytes(Damaged);
    KString message;
    int32_t code = ErrorCodeOf([&] { copy.LoadFromStream(*stream, 0); }, &message);
    if (code == 0) {
      EXPECT_GE(Rows(copy).size(), before.size()) << What;
      copy.Empty(false);
      InsertEvery(copy, 99);
      return;
    }
    // A cut stream is refused for being cut; a flipped byte may also make a value the table
    // refuses (a bad date, a name it lacks), but never anything that is not an engine error.
    if (Cut) {
      EXPECT_EQ(code, 1003) << What << ": " << ToUtf8(message);
    }
    EXPECT_EQ(Rows(copy), before) << What << ": a refused load changes nothing";
  };
  for (size_t length = 0; length <= headerEnd + 4; ++length)
    attempt({bytes.begin(), bytes.begin() + static_cast<long>(length)}, true,
            "cut at " + std::to_string(length));
  std::uniform_int_distribution<size_t> later(headerEnd + 5, bytes.size() - 1);
  for (int round = 0; round < 40; ++round) {
    size_t length = later(random);
    attempt({bytes.begin(), bytes.begin() + static_cast<long>(length)}, true,
            "cut at " + std::to_string(length));
  }
  std::uniform_int_distribution<size_t> anywhere(0, bytes.size() - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> flipped = bytes;
    size_t at = anywhere(random);
    flipped[at] ^= static_cast<uint8_t>(1 << bit(random));
    attempt(flipped, false, "flip at " + std::to_string(at));
  }
}

}  // namespace
}  // namespace kdb::testing
