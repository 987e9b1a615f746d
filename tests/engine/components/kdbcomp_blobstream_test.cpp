// The BLOB stream of the table dataset over a real table with small BLOB blocks: which modes
// open in which dataset states, seeking, values over several blocks posted and read back after
// a reopen, truncating and resizing, cancel, and when the field-change event fires.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/kdbcomp_blobstream.h"
#include "platform/dataset/classes.h"
#include "tests/engine/components/table_components.h"

namespace kdb::testing {
namespace {

// Bytes 0, 1, ..., 250, 0, 1, ...: no block of it repeats the one before.
TBytes Pattern(int32_t Size, uint8_t Start = 0) {
  // The value at index i is (Start + i) % 251, so a run of 251 never lines up with the 128-byte
  // blocks: Pattern(300) holds 0 at index 0, 128 at index 128 and 5 at index 256. A block stored
  // twice, swapped or left out therefore shows up in a comparison.
  TBytes bytes(static_cast<size_t>(Size));
  for (int32_t i = 0; i < Size; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((Start + i) % 251);
  return bytes;
}

TBytes ReadAll(TStream& Stream) {
  TBytes bytes;
  // Chunks of 100 bytes do not divide the 128-byte blocks, so the second read, bytes 100 to 199,
  // already crosses a boundary. The loop ends on the first read that gives 0, not on a short one,
  // and starts from wherever the stream stands.
  uint8_t chunk[100];
  while (int32_t count = Stream.Read(chunk, sizeof(chunk))) bytes.insert(bytes.end(), chunk, chunk + count);
  return bytes;
}

// A table dataset that shows the row value behind a field of its active record.
class TPeekTable : public TKDBTable {
 public:
  using TKDBTable::TKDBTable;
  // Borrowed from the active record; null when the value is no stored one.
  TKDBStaticRowValue* ValueOf(TField* Field) const {
    return dynamic_cast<TKDBStaticRowValue*>(RowValueOf(GetActiveRecBuf(), Field));
  }
};

// Logs (ID key; Data a BLOB) with 128-byte BLOB blocks, one row with ID 1 and Data 1..4.
class BlobStreams : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables([](TableBuilder& Build) {
      // Small blocks let short values span several: 300 bytes take 128 + 128 + 44, and 1000 bytes
      // take seven full blocks and 104 more.
      Build.Table(u"Logs")->WriteBlobBlockSize(128);
      Build.Column(u"ID", DataTypeInteger);
      Build.Column(u"Data", DataTypeLargeObject);
      Build.Key(u"PK_Logs", ConstraintTypePrimaryKey, {u"ID"});
    });
    Logs = CreateComponent<TPeekTable>(Owner.get());
    Logs->WriteSessionName(u"Meet");
    Logs->WriteDatabaseName(u"DiveDB");
    Logs->WriteTableName(u"Logs");
    Logs->Open();
    // The row is posted here, so each test starts browsing on a stored value and has to call Edit,
    // Append or Insert itself before it changes anything.
    Logs->Append();
    Logs->FieldByName(u"ID")->WriteAsInteger(1);
    Data()->WriteAsBytes(TBytes{1, 2, 3, 4});
    Logs->Post();
  }
  // Looks the field up at each call, because the default fields go with a close; a pointer kept
  // over Reopen would dangle.
  TBlobField* Data() { return static_cast<TBlobField*>(Logs->FieldByName(u"Data")); }
  std::unique_ptr<TStream> Open(TBlobStreamMode Mode) { return Logs->CreateBlobStream(Data(), Mode); }
  // Closing drops the record buffers, so what is read after the reopen comes from the table and
  // not from the row that was just edited.
  void Reopen() {
    Logs->Close();
    Logs->Open();
  }

  // Null once the last test has deleted the dataset; Data, Open and Reopen all need it to be set.
  TPeekTable* Logs = nullptr;  // owned by the fixture's owner
};

TEST_F(BlobStreams, ModesOpenOnlyWhereTheFieldMayChange) {
  enum class State { Browse, Edit, Insert, SetKey };
  struct Case {
    TBlobStreamMode Mode;
    State DataSetState;
    bool ReadOnlyField;
    const char* Error;  // "" when the stream opens
  };
  const char* notEditing = "Dataset not in edit or insert mode";
  const char* readOnly = "Field 'Data' cannot be modified";
  // Where browsing and a read-only field would both refuse a write, the dataset reports the state,
  // as the sixth case shows. Reading opens on a read-only field too.
  const Case cases[] = {
      {bmRead, State::Browse, false, ""},
      {bmRead, State::Browse, true, ""},
      {bmRead, State::Edit, true, ""},
      {bmReadWrite, State::Browse, false, notEditing},
      {bmWrite, State::Browse, false, notEditing},
      {bmWrite, State::Browse, true, notEditing},
      {bmReadWrite, State::Edit, false, ""},
      {bmWrite, State::Edit, false, ""},
      {bmReadWrite, State::Insert, false, ""},
      {bmWrite, State::Insert, false, ""},
      {bmWrite, State::SetKey, false, ""},
      {bmReadWrite, State::Edit, true, readOnly},
      {bmWrite, State::Edit, true, readOnly},
      {bmWrite, State::Insert, true, readOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.Mode << ", state " << static_cast<int>(c.DataSetState)
                                      << ", read-only " << c.ReadOnlyField);
    // Set in each pass before the state changes, so no case depends on what the one before it left
    // behind.
    Data()->WriteReadOnly(c.ReadOnlyField);
    switch (c.DataSetState) {
      case State::Browse:
        break;
      case State::Edit:
        Logs->Edit();
        break;
      case State::Insert:
        Logs->Insert();
        break;
      case State::SetKey:
        Logs->SetKey();
        break;
    }
    // The stream is a temporary that is freed within the lambda, so none is left open when the
    // edit is cancelled below.
    EXPECT_EQ(MessageOf<EDatabaseError>([&] { Open(c.Mode); }), c.Error);
    // Opening with bmWrite counts as a change even when nothing is written, so the cancel is
    // needed for the four stored bytes to be read back. It also drops the row Insert began and
    // leaves the key state.
    if (Logs->ReadState() != dsBrowse) Logs->Cancel();
    Data()->WriteReadOnly(false);
    EXPECT_EQ(Data()->ReadAsBytes(), (TBytes{1, 2, 3, 4})) << "no stream changed the stored value";
  }

  // A stream made directly checks the field before the state.
  Data()->WriteReadOnly(true);
  // The dataset is browsing and the field is read-only, so both refusals apply and the message
  // tells which comes first: here the field, while CreateBlobStream reports the state.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { TKDBBlobStream stream(*Data(), bmWrite); }), readOnly);
}

TEST_F(BlobStreams, SeekMovesFromEachOriginAndRefusesPositionsBeforeTheStart) {
  Logs->Edit();
  // The 300 bytes are only in the edited row so far; the seeks from the end count from them, not
  // from the four stored bytes.
  Data()->WriteAsBytes(Pattern(300));
  std::unique_ptr<TStream> stream = Open(bmReadWrite);
  struct Case {
    int64_t From;  // position before the seek
    int64_t Offset;
    TSeekOrigin Origin;
    int64_t Answer;
  };
  // The answer is the origin plus the offset: 130 + 140 = 270 from the current position, 300 - 300
  // = 0 from the end. Standing beyond the end is allowed, as 300 + 10 = 310 shows.
  const Case cases[] = {
      {0, 0, soEnd, 300},         {0, 130, soBeginning, 130}, {130, 140, soCurrent, 270},
      {270, -20, soCurrent, 250}, {10, -300, soEnd, 0},       {0, 350, soBeginning, 350},
      {5, 10, soEnd, 310},        {250, 0, soCurrent, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.From << " by " << c.Offset << " origin " << c.Origin);
    stream->Seek(c.From, soBeginning);
    EXPECT_EQ(stream->Seek(c.Offset, c.Origin), c.Answer);
    EXPECT_EQ(stream->ReadPosition(), c.Answer);
  }

  // Positions before the start, or so far out that only part of the offset would count, are
  // refused and leave the position where it was.
  const std::pair<int64_t, TSeekOrigin> refused[] = {{-1, soBeginning},
                                                     {-301, soEnd},
                                                     {-41, soCurrent},
                                                     {(int64_t{1} << 32) + 5, soBeginning},
                                                     {INT32_MAX, soEnd}};
  // From position 40, -41 would give -1, as -301 does from the end at 300. Cut to 32 bits, 2^32 +
  // 5 would pass for position 5, and INT32_MAX + 300 does not fit a signed 32-bit position.
  for (const auto& [offset, origin] : refused) {
    SCOPED_TRACE(::testing::Message() << "offset " << offset << " origin " << origin);
    stream->Seek(40, soBeginning);
    EXPECT_THROW(stream->Seek(offset, origin), EDatabaseError);
    EXPECT_EQ(stream->ReadPosition(), 40);
  }
  // The position is still 40 from the last refusal, so the 0 answered here is not where the stream
  // stands. Unlike a bad offset, an unknown origin does not throw.
  EXPECT_EQ(stream->Seek(7, static_cast<TSeekOrigin>(3)), 0) << "an unknown origin";
  EXPECT_EQ(stream->ReadPosition(), 40) << "an unknown origin does not move";

  // Beyond the end a read gives nothing and a write fills the gap with zeros.
  uint8_t byte = 0;
  // Ten bytes past the end of 300: the write below puts its byte at index 310, indexes 300 to 309
  // become zeros, and the size is 311.
  stream->Seek(310, soBeginning);
  EXPECT_EQ(stream->Read(&byte, 1), 0);
  byte = 77;
  EXPECT_EQ(stream->Write(&byte, 1), 1);
  EXPECT_EQ(stream->ReadSize(), 311);
  // Freed before the post, because the field's change event comes with the freeing and belongs to
  // the edit that is still open. The inner blocks in the other tests serve the same order.
  stream.reset();
  Logs->Post();
  Reopen();
  TBytes expected = Pattern(300);
  expected.resize(310, 0);
  expected.push_back(77);
  EXPECT_EQ(Data()->ReadAsBytes(), expected);
}

TEST_F(BlobStreams, ValuesOverSeveralBlocksArePostedAndReadBackAfterAReopen) {
  // Written in pieces that do not line up with the blocks.
  const TBytes large = Pattern(1000, 3);
  Logs->Edit();
  {
    std::unique_ptr<TStream> stream = Open(bmWrite);
    // Twelve pieces of 77 bytes make 924, and the last has 76. The second piece, bytes 77 to 153,
    // is the first to cross a block boundary at 128.
    for (size_t at = 0; at < large.size(); at += 77) {
      int32_t count = static_cast<int32_t>(std::min<size_t>(77, large.size() - at));
      EXPECT_EQ(stream->Write(large.data() + at, count), count);
    }
  }
  Logs->Post();
  Reopen();
  {
    std::unique_ptr<TStream> stream = Open(bmRead);
    EXPECT_EQ(stream->ReadSize(), 1000);
    EXPECT_EQ(ReadAll(*stream), large);
  }

  // Overwriting across a block boundary and growing the value by more blocks.
  Logs->Edit();
  TBytes expected = large;
  {
    std::unique_ptr<TStream> stream = Open(bmReadWrite);
    const TBytes middle = Pattern(200, 100);
    // Bytes 500 to 699 cross the boundaries at 512 and 640, so one block is replaced whole and its
    // two neighbours only in part, where the old bytes must stay.
    stream->Seek(500, soBeginning);
    stream->Write(middle.data(), 200);
    std::copy(middle.begin(), middle.end(), expected.begin() + 500);
    const TBytes tail = Pattern(700, 9);
    // Appending takes the value from 1000 to 1700 bytes, from 8 blocks to 14; the last old block,
    // with 104 bytes in it, has to be filled up first.
    stream->Seek(0, soEnd);
    stream->Write(tail.data(), 700);
    expected.insert(expected.end(), tail.begin(), tail.end());
  }
  Logs->Post();
  Reopen();
  EXPECT_EQ(Data()->ReadAsBytes(), expected);

  // Shrinking to less than one block keeps only that much.
  Logs->Edit();
  // The temporary stream is freed at the end of this statement, before the post. Of the 14 blocks
  // only the first is still needed, and the reopen shows whether the rest still count.
  Open(bmReadWrite)->WriteSize(50);
  Logs->Post();
  Reopen();
  expected.resize(50);
  EXPECT_EQ(Data()->ReadAsBytes(), expected);
}

TEST_F(BlobStreams, TruncateAndSizeSettingCutOrGrowTheValue) {
  Logs->Edit();
  Data()->WriteAsBytes(Pattern(400));
  {
    std::unique_ptr<TStream> stream = Open(bmReadWrite);
    stream->Seek(150, soBeginning);
    // Cuts at the current position: of 400 bytes the first 150 stay, and the position, left at
    // 150, is now the end.
    static_cast<TKDBBlobStream&>(*stream).Truncate();
    EXPECT_EQ(stream->ReadSize(), 150);
    EXPECT_EQ(stream->ReadPosition(), 150);
    // The ten new bytes must be zeros and not the old pattern bytes 150 to 159 that the truncation
    // cut off.
    stream->WriteSize(160);  // grows with zeros
    EXPECT_EQ(stream->ReadSize(), 160);
    EXPECT_THROW(stream->WriteSize(-1), EDatabaseError);
    EXPECT_EQ(stream->ReadSize(), 160);
  }
  Logs->Post();
  Reopen();
  TBytes expected = Pattern(150);
  expected.resize(160, 0);
  EXPECT_EQ(Data()->ReadAsBytes(), expected);

  // A read stream refuses Truncate but may resize while the dataset edits.
  Logs->Edit();
  {
    std::unique_ptr<TStream> stream = Open(bmRead);
    EXPECT_EQ(MessageOf<EDatabaseError>([&] { static_cast<TKDBBlobStream&>(*stream).Truncate(); }),
              "Field 'Data' cannot be modified");
    EXPECT_EQ(stream->ReadSize(), 160);
    stream->WriteSize(20);
  }
  // Checked between the freeing of the stream and the post, since the post clears the flag.
  EXPECT_TRUE(Data()->ReadModified());
  Logs->Post();
  Reopen();
  expected.resize(20);
  EXPECT_EQ(Data()->ReadAsBytes(), expected);

  // While browsing, or on a read-only field, a read stream cannot resize: the change would reach
  // a row nothing posts, or a field that must not change.
  for (bool browsing : {true, false}) {
    SCOPED_TRACE(browsing ? "browsing" : "read-only field");
    if (!browsing) {
      Logs->Edit();
      Data()->WriteReadOnly(true);
    }
    {
      std::unique_ptr<TStream> stream = Open(bmRead);
      EXPECT_EQ(MessageOf<EDatabaseError>([&] { stream->WriteSize(2); }),
                browsing ? "Dataset not in edit or insert mode" : "Field 'Data' cannot be modified");
      EXPECT_EQ(stream->ReadSize(), 20);
    }
    Data()->WriteReadOnly(false);
    if (!browsing) Logs->Cancel();
    EXPECT_EQ(Data()->ReadAsBytes(), expected);
  }
}

TEST_F(BlobStreams, AStreamThatOutlivesTheEditChangesNothing) {
  uint8_t byte = 6;
  const std::pair<const char*, std::function<void(TKDBBlobStream&)>> changes[] = {
      {"write", [&](TKDBBlobStream& s) { s.Write(&byte, 1); }},
      {"truncate", [](TKDBBlobStream& s) { s.Truncate(); }},
      {"set size", [](TKDBBlobStream& s) { s.WriteSize(1); }},
  };
  for (bool post : {true, false}) {
    for (const auto& entry : changes) {
      const std::function<void(TKDBBlobStream&)>& change = entry.second;
      SCOPED_TRACE(::testing::Message() << entry.first << " after " << (post ? "post" : "cancel"));
      Logs->Edit();
      std::unique_ptr<TStream> stream = Open(bmReadWrite);
      // Nothing was changed through the stream yet, so the post too leaves the bytes 1 to 4, and
      // both endings can expect the same value.
      if (post)
        Logs->Post();
      else
        Logs->Cancel();
      EXPECT_EQ(MessageOf<EDatabaseError>([&] { change(static_cast<TKDBBlobStream&>(*stream)); }),
                "Dataset not in edit or insert mode");
      stream.reset();
      EXPECT_EQ(Data()->ReadAsBytes(), (TBytes{1, 2, 3, 4}));
    }
  }
  // The checks in the loop read the open dataset; this one reads the table again, so a change that
  // had slipped into storage would show here.
  Reopen();
  EXPECT_EQ(Data()->ReadAsBytes(), (TBytes{1, 2, 3, 4}));
}

TEST_F(BlobStreams, CancelLeavesTheStoredValue) {
  for (TBlobStreamMode mode : {bmWrite, bmReadWrite}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Logs->Edit();
    {
      std::unique_ptr<TStream> stream = Open(mode);
      const TBytes large = Pattern(600);
      stream->Write(large.data(), 600);
    }
    // Shows that the 600 bytes did reach the edited row, so the cancel below really has something
    // to undo.
    EXPECT_EQ(Data()->ReadBlobSize(), 600);
    Logs->Cancel();
    EXPECT_EQ(Data()->ReadAsBytes(), (TBytes{1, 2, 3, 4}));
    Reopen();
    EXPECT_EQ(Data()->ReadAsBytes(), (TBytes{1, 2, 3, 4}));
  }

  // A new row cancelled leaves no row behind.
  Logs->Append();
  Logs->FieldByName(u"ID")->WriteAsInteger(2);
  {
    // The BLOB is written before its row exists in the table; the cancel has to drop both, and the
    // record count after the reopen shows that only the first row is left.
    std::unique_ptr<TStream> stream = Open(bmWrite);
    const TBytes large = Pattern(300);
    stream->Write(large.data(), 300);
  }
  Logs->Cancel();
  Reopen();
  EXPECT_EQ(Logs->ReadRecordCount(), 1);
}

TEST_F(BlobStreams, TheFieldChangeEventFollowsOnlyAChange) {
  int32_t changes = 0;
  // The handler hangs on the field object, so this test must not reopen the dataset: the default
  // fields, and the handler with them, go with the close.
  Data()->OnChange = [&](TField*) { ++changes; };
  struct Case {
    const char* Name;
    TBlobStreamMode Mode;
    std::function<void(TKDBBlobStream&)> Use;
    bool Changes;
  };
  uint8_t bytes[2] = {8, 9};
  // What counts is a change, not the mode: writing 0 bytes is none, opening with bmWrite is one by
  // itself, and a bmRead stream makes one by resizing.
  const Case cases[] = {
      {"read", bmRead, [&](TKDBBlobStream& s) { s.Read(bytes, 2); }, false},
      {"read-write, only read and seek", bmReadWrite,
       [&](TKDBBlobStream& s) {
         s.Seek(0, soEnd);
         s.Read(bytes, 2);
       },
       false},
      {"read-write, nothing written", bmReadWrite, [&](TKDBBlobStream& s) { s.Write(bytes, 0); }, false},
      {"read-write, written", bmReadWrite, [&](TKDBBlobStream& s) { s.Write(bytes, 2); }, true},
      {"write, only opened", bmWrite, [](TKDBBlobStream&) {}, true},
      {"read, resized", bmRead, [](TKDBBlobStream& s) { s.WriteSize(1); }, true},
      {"read-write, truncated", bmReadWrite, [](TKDBBlobStream& s) { s.Truncate(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Logs->Edit();
    // Reset after Edit, so that only events the stream causes are counted.
    changes = 0;
    {
      std::unique_ptr<TStream> stream = Open(c.Mode);
      c.Use(static_cast<TKDBBlobStream&>(*stream));
      EXPECT_EQ(changes, 0) << "the event comes when the stream is freed";
    }
    EXPECT_EQ(changes, c.Changes ? 1 : 0);
    EXPECT_EQ(Data()->ReadModified(), c.Changes);
    Logs->Cancel();
  }

  // Reading while browsing sends nothing either.
  changes = 0;
  EXPECT_EQ(Data()->ReadAsBytes(), (TBytes{1, 2, 3, 4}));
  EXPECT_EQ(changes, 0);
}

TEST_F(BlobStreams, AChangeFlagEndsWithTheEditItWasMadeIn) {
  const std::pair<const char*, std::function<void()>> endings[] = {
      {"posted", [&] { Logs->Post(); }},
      {"cancelled", [&] { Logs->Cancel(); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    Logs->Edit();
    {
      std::unique_ptr<TStream> stream = Open(bmWrite);
      const TBytes bytes = Pattern(10);
      stream->Write(bytes.data(), 10);
    }
    // Without this the checks below would prove nothing, since a flag that was never set also
    // reads false.
    ASSERT_TRUE(Data()->ReadModified());
    end();
    EXPECT_FALSE(Data()->ReadModified()) << "browsing shows no change pending";
    // The flag could merely be hidden while browsing, so a second edit checks that it was really
    // cleared.
    Logs->Edit();
    EXPECT_FALSE(Data()->ReadModified()) << "a new edit starts without the last one's change";
    Logs->Cancel();
  }
}

TEST_F(BlobStreams, FreeingAStreamReleasesOnlyDataThatDidNotChange) {
  // Starts from a freshly read row, as the post in SetUp may leave the value's data loaded.
  Reopen();
  ASSERT_NE(Logs->ValueOf(Data()), nullptr);
  EXPECT_FALSE(Logs->ValueOf(Data())->ReadBlobStreamLoaded());
  {
    std::unique_ptr<TStream> stream = Open(bmRead);
    EXPECT_TRUE(Logs->ValueOf(Data())->ReadBlobStreamLoaded()) << "opening loads the data";
  }
  EXPECT_FALSE(Logs->ValueOf(Data())->ReadBlobStreamLoaded()) << "only read: released";
  Logs->Edit();
  {
    std::unique_ptr<TStream> stream = Open(bmReadWrite);
    uint8_t byte = 5;
    // Written at position 0, the byte replaces the first of the four and the size stays 4, which
    // gives 5, 2, 3, 4 after the post.
    stream->Write(&byte, 1);
  }
  EXPECT_TRUE(Logs->ValueOf(Data())->ReadBlobStreamLoaded()) << "the change waits for the post";
  Logs->Post();
  Reopen();
  EXPECT_EQ(Data()->ReadAsBytes(), (TBytes{5, 2, 3, 4}));
}

// A stream kept past the dataset's close (or its freeing) serves nothing and frees nothing: its
// row value, record buffer and default fields are gone with the close.
TEST_F(BlobStreams, AStreamKeptPastCloseServesNothing) {
  // The pass that frees the dataset has to come last, because nothing opens another one for the
  // fixture afterwards.
  for (bool freeDataSet : {false, true}) {
    SCOPED_TRACE(freeDataSet ? "dataset freed" : "dataset closed");
    std::unique_ptr<TStream> stream = Open(bmRead);
    uint8_t bytes[4] = {};
    // Reading first makes sure the stream was in use, with its position at 2, so the zeros below
    // come from the close and not from an empty value.
    ASSERT_EQ(stream->Read(bytes, 2), 2);
    if (freeDataSet) {
      delete Logs;
      Logs = nullptr;
    } else {
      Logs->Close();
    }
    EXPECT_EQ(stream->Read(bytes, 2), 0);
    EXPECT_EQ(stream->ReadSize(), 0);
    EXPECT_EQ(stream->Seek(0, soBeginning), 0);
    // Frees the stream while its row value is already gone; in the first pass the reopen below
    // then shows that the dataset and the stored bytes came through unharmed.
    stream.reset();
    if (!freeDataSet) {
      Logs->Open();
      EXPECT_EQ(Data()->ReadAsBytes(), (TBytes{1, 2, 3, 4}));
    }
  }
}

}  // namespace
}  // namespace kdb::testing
