// The logged update record of a published table: one record per insert, update and delete,
// appended before the row is written, with the publish ids, operation, time stamp, the stored
// key and the changed (or all) columns; compressed when the table says so. A refused change logs
// nothing.
#include <optional>

#include "tests/engine/exec/manual_clock.h"
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

// One record as text: "op@time [key entries] {column entries}", entries "Name:type=value".
std::string ParseRecord(TKDBMemoryStream& Record, const KString& PublishID) {
  Record.WritePosition(0);
  std::string text;
  int32_t ids = Record.ReadInteger();
  KString id;
  for (int32_t index = 0; index < ids; ++index) Record.ReadString(id);
  EXPECT_EQ(ids, 1);
  EXPECT_EQ(id, PublishID);
  int32_t operation = Record.ReadInteger();
  text += std::to_string(operation) + "@" + std::to_string(Record.ReadLargeInt());
  auto entries = [&](const char* Open, const char* Close) {
    int32_t count = Record.ReadInteger();
    text += std::string(" ") + Open;
    for (int32_t entry = 0; entry < count; ++entry) {
      KString name;
      Record.ReadString(name);
      int32_t type = Record.ReadInteger();
      Record.ReadInteger();  // subtype
      text += (entry > 0 ? " " : "") + ToUtf8(name) + ":" + std::to_string(type) + "=";
      if (Record.ReadBoolean()) {
        text += "null";
      } else if (type == DataTypeCharacter) {
        KString value;
        Record.ReadString(value);
        text += ToUtf8(value);
      } else {
        text += std::to_string(Record.ReadInteger());
      }
    }
    text += Close;
  };
  if (operation != 1) entries("[", "]");
  if (operation != 3) entries("{", "}");
  EXPECT_EQ(Record.ReadPosition(), Record.ReadSize()) << "nothing after the record";
  return text;
}

void BuildPublishedScores(TableBuilder& Build, int32_t Compression, int32_t PublishType) {
  BuildScores(Build);
  TKDBBaseTable* table = Build.Current();
  table->WriteIsPublished(true);
  table->WritePublishCompression(Compression);
  table->WritePublishType(PublishType);
}

TEST_F(TableManagerTest, EveryRowChangeOfAPublishedTableIsLoggedOnce) {
  struct Case {
    int32_t Compression, PublishType;
    std::vector<std::string> Records;
  };
  const std::vector<Case> cases = {
      {0, 0, {"1@1 {ID:6=1 Name:1=Ada Points:6=10}", "2@2 [ID:6=1] {Name:1=Eve}", "3@3 [ID:6=1]"}},
      {6,
       1,
       {"1@1 {ID:6=1 Name:1=Ada Points:6=10 Photo:3=null}",
        "2@2 [ID:6=1] {ID:6=1 Name:1=Eve Points:6=10 Photo:3=null}", "3@3 [ID:6=1]"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE("compression " + std::to_string(test.Compression));
    std::string command = "rm -f '" + ToUtf8(FScratch.Folder()) + "'Scores.*";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto session = NewSession(
        [&](TableBuilder& Build) { BuildPublishedScores(Build, test.Compression, test.PublishType); });
    TKDBTableManager& manager = session->Open(u"Scores");
    RowClient client(manager);
    int32_t number = client.Insert(ScoresRow(1, "Ada", 10));
    EXPECT_EQ(ErrorCodeOf([&] { client.Insert(ScoresRow(1, "Dup", 1)); }), 1004) << "refused: logs nothing";
    client.Update(number,
                  [](TKDBRowsetRowValues& Values) { Values.GetValue(ColName)->WriteAsString(u"Eve"); });
    client.Update(number,
                  [](TKDBRowsetRowValues& Values) { Values.GetValue(ColName)->WriteAsString(u"Eve"); });
    client.Delete(number);
    TKDBPublishedUpdatesManager* log = manager.GetPublishedUpdatesManager();
    std::vector<std::string> records;
    TKDBMemoryStream record(CharacterSetAnsi);
    for (int32_t block = 1; block <= log->ReadLastNumber();) {
      record.Truncate();
      manager.ReadPublishedUpdatesStream(block, record, test.Compression > 0);
      records.push_back(ParseRecord(record, session->Table(u"Scores")->ReadPublishID()));
    }
    EXPECT_EQ(records, test.Records) << "an update that changes nothing logs nothing";
    EXPECT_EQ(log->ReadLastTimeStamp(), 3);
  }
}

// Little-endian bytes of a record as another copy of the database reads them.
struct RecordBytes {
  std::string Data;
  RecordBytes& Integer(int64_t Value, int32_t Width = 4) {
    for (int32_t byte = 0; byte < Width; ++byte)
      Data += static_cast<char>(static_cast<uint64_t>(Value) >> (8 * byte));
    return *this;
  }
  RecordBytes& Text(const std::string& Value) {
    Integer(static_cast<int32_t>(Value.size()));
    Data += Value;
    return *this;
  }
  RecordBytes& Bytes(const std::string& Value) {
    Data += Value;
    return *this;
  }
};

// The bytes of the logged records, and of their saved form (a total, then each record's size
// and bytes), under both publish types: 0 logs the columns an insert set or an update changed,
// 1 every column; an update and a delete first carry the stored primary key.
TEST_F(TableManagerTest, LoggedAndSavedRecordsKeepTheirByteLayout) {
  for (int32_t publishType : {0, 1}) {
    SCOPED_TRACE("publish type " + std::to_string(publishType));
    std::string command = "rm -f '" + ToUtf8(FScratch.Folder()) + "'Scores.*";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto session = NewSession([&](TableBuilder& Build) { BuildPublishedScores(Build, 0, publishType); });
    TKDBTableManager& manager = session->Open(u"Scores");
    RowClient client(manager);
    int32_t number = client.Insert(ScoresRow(7, "Ada", 10));
    client.Update(number,
                  [](TKDBRowsetRowValues& Values) { Values.GetValue(ColName)->WriteAsString(u"Eve"); });
    client.Delete(number);

    TKDBBaseTable& table = *session->Table(u"Scores");
    auto entry = [&](RecordBytes& Record, const char16_t* Name, const std::optional<std::string>& Value) {
      auto* column = static_cast<TKDBColumn*>(table.ReadColumns()->FindByName(Name, true));
      Record.Text(ToUtf8(Name)).Integer(column->ReadDataType()).Integer(column->ReadSubType());
      Record.Integer(Value ? 0 : 1, 1);
      if (!Value) return;
      if (column->ReadDataType() == DataTypeCharacter)
        Record.Text(*Value);
      else
        Record.Integer(std::stoi(*Value));
    };
    auto head = [&](int32_t Operation, int64_t Stamp) {
      RecordBytes record;
      record.Integer(1).Text(ToUtf8(table.ReadPublishID())).Integer(Operation).Integer(Stamp, 8);
      return record;
    };
    auto key = [&](RecordBytes& Record) {
      Record.Integer(1);
      entry(Record, u"ID", "7");
    };
    RecordBytes insert = head(1, 1);
    insert.Integer(publishType == 0 ? 3 : 4);
    entry(insert, u"ID", "7");
    entry(insert, u"Name", "Ada");
    entry(insert, u"Points", "10");
    if (publishType == 1) entry(insert, u"Photo", std::nullopt);
    RecordBytes update = head(2, 2);
    key(update);
    if (publishType == 0) {
      update.Integer(1);
      entry(update, u"Name", "Eve");
    } else {
      update.Integer(4);
      entry(update, u"ID", "7");
      entry(update, u"Name", "Eve");
      entry(update, u"Points", "10");
      entry(update, u"Photo", std::nullopt);
    }
    RecordBytes remove = head(3, 3);
    key(remove);

    std::vector<std::string> logged;
    TKDBPublishedUpdatesManager* log = manager.GetPublishedUpdatesManager();
    TKDBMemoryStream record(CharacterSetAnsi);
    for (int32_t block = 1; block <= log->ReadLastNumber();) {
      record.Truncate();
      manager.ReadPublishedUpdatesStream(block, record, false);
      logged.emplace_back(reinterpret_cast<const char*>(record.ReadMemory()),
                          static_cast<size_t>(record.ReadSize()));
    }
    EXPECT_EQ(logged, (std::vector<std::string>{insert.Data, update.Data, remove.Data}));

    RecordBytes saved;
    saved.Integer(static_cast<int32_t>(insert.Data.size() + update.Data.size() + remove.Data.size() + 12));
    for (const RecordBytes* each : {&insert, &update, &remove})
      saved.Integer(static_cast<int32_t>(each->Data.size())).Bytes(each->Data);
    TKDBMemoryStream stream(CharacterSetAnsi);
    manager.SaveUpdatesToStream(stream, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.ReadMemory()),
                          static_cast<size_t>(stream.ReadSize())),
              saved.Data);
  }
}

// Emptying the log after its records were saved (the database holds the table's transaction
// lock for the save) writes under the table's write lock: it waits for another session's reader
// and leaves the records when its time is up, and it empties the log once the reader is done.
TEST_F(TableManagerTest, EmptyingTheLogUnderTheSavesTransactionLockWaitsForReaders) {
  auto published = [](TableBuilder& Build) { BuildPublishedScores(Build, 0, 0); };
  auto session = NewSession(published);
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient(manager).Insert(ScoresRow(1, "Ada", 10));
  TKDBPublishedUpdatesManager* log = manager.GetPublishedUpdatesManager();
  ASSERT_EQ(log->ReadLastNumber(), 1);
  auto readerSession = NewSession(published);
  TKDBTableManager& reader = readerSession->Open(u"Scores");
  RowDraft row(reader);
  reader.CheckForChangesOnDemand();
  reader.ReadRowByNumber(1, *row.Row);  // from disk: holds the read lock until EndRead
  ASSERT_TRUE(reader.ReadTable().ReadLockState().Contains(lsReadLocked));
  ASSERT_TRUE(manager.LockObject(ltTransaction));
  {
    ManualClock clock;
    clock.StepPerRead = 1000;  // each reading of the wait's clock is a second: it gives up soon
    EXPECT_EQ(ErrorCodeOf([&] { manager.EmptyUpdates(); }), 300);
  }
  EXPECT_EQ(log->ReadLastNumber(), 1) << "the reader holds the table: the record stays";
  reader.EndRead();
  manager.EmptyUpdates();
  EXPECT_EQ(log->ReadLastNumber(), 0);
  manager.UnlockObject(ltTransaction);
}

// Two sessions changing one published table in turn: each change's record lands after the
// other session's, even when the change's refresh has just looked at the row and index files
// under the transaction lock (the log is not part of that look and must be looked at itself).
TEST_F(TableManagerTest, SessionsTakingTurnsAppendToTheLogWithoutOverwritingEachOther) {
  auto published = [](TableBuilder& Build) { BuildPublishedScores(Build, 0, 0); };
  auto firstSession = NewSession(published);
  auto secondSession = NewSession(published);
  TKDBTableManager& first = firstSession->Open(u"Scores");
  TKDBTableManager& second = secondSession->Open(u"Scores");
  RowClient firstClient(first);
  RowClient secondClient(second);
  auto rename = [](const char* Name) {
    return [=](TKDBRowsetRowValues& Values) { Values.GetValue(ColName)->WriteAsString(FromUtf8(Name)); };
  };
  int32_t ada = firstClient.Insert(ScoresRow(1, "Ada", 10));
  int32_t bob = secondClient.Insert(ScoresRow(2, "Bob", 20));
  firstClient.Update(ada, rename("Eve"));
  secondClient.Update(bob, rename("Max"));
  firstClient.Update(ada, rename("Ida"));
  TKDBPublishedUpdatesManager* log = first.GetPublishedUpdatesManager();
  first.CheckForChangesQuickly(false);
  first.EndRead();
  // Each session's catalog gives the table its own publish id: the records name their writers.
  const KString firstID = firstSession->Table(u"Scores")->ReadPublishID();
  const KString secondID = secondSession->Table(u"Scores")->ReadPublishID();
  const std::vector<KString> writers{firstID, secondID, firstID, secondID, firstID};
  std::vector<std::string> records;
  TKDBMemoryStream record(CharacterSetAnsi);
  for (int32_t block = 1; block <= log->ReadLastNumber() && records.size() < writers.size();) {
    record.Truncate();
    first.ReadPublishedUpdatesStream(block, record, false);
    std::string text = ParseRecord(record, writers[records.size()]);
    records.push_back(text.substr(0, 1) + text.substr(text.find(' ')));  // without the time stamp
  }
  EXPECT_EQ(records, (std::vector<std::string>{"1 {ID:6=1 Name:1=Ada Points:6=10}", "1 {ID:6=2 Name:1=Bob Points:6=20}",
                                               "2 [ID:6=1] {Name:1=Eve}", "2 [ID:6=2] {Name:1=Max}",
                                               "2 [ID:6=1] {Name:1=Ida}"}));
}

}  // namespace
}  // namespace kdb::testing
