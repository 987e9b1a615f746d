// The logged update record of a published table: one record per insert, update and delete,
// appended before the row is written, with the publish ids, operation, time stamp, the stored
// key and the changed (or all) columns; compressed when the table says so. A refused change logs
// nothing.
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

}  // namespace
}  // namespace kdb::testing
