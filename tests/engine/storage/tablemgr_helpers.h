// Shared by the table-manager tests: a scratch folder, the Scores table (ID primary key, Name
// with an index, Points, Photo BLOB), and the checks that rows and every index agree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "tests/engine/storage/storage_helpers.h"
#include "tests/engine/storage/tablemgr_fixture.h"
#include "tests/support/kdb_errorcode.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {

// Scores (ID INTEGER primary key, Name VARCHAR(30) indexed, Points INTEGER, Photo BLOB), with
// index pages small enough that a few hundred rows split them.
inline void BuildScores(TableBuilder& Build) {
  TKDBBaseTable* table = Build.Table(u"Scores");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30);
  Build.Column(u"Points", DataTypeInteger);
  Build.Column(u"Photo", DataTypeLargeObject);
  Build.Key(u"PK_Scores", ConstraintTypePrimaryKey, {u"ID"});
  Build.Index(u"ByName", IndexTypeIndex, {u"Name"});
  table->WriteIndexPageSize(1024);
  table->WriteBlobBlockSize(64);
}

// Positions in Scores.
inline constexpr int32_t ColID = 1, ColName = 2, ColPoints = 3, ColPhoto = 4;

class TableManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { os::SetFaultInjector(nullptr); }

  std::unique_ptr<TableSession> NewSession(const TableSession::TBuild& Build = BuildScores) {
    return std::make_unique<TableSession>(FScratch.Folder(), Build);
  }
  KString FilePath(KStringView Name) const { return FScratch.Folder() + KString(Name); }

  // The files of the table, as bytes on disk.
  std::vector<ByteVector> DiskFiles(KStringView Table = u"Scores", bool Blobs = true) {
    std::vector<ByteVector> files{ReadDiskFile(FilePath(KString(Table) + u".KDBTbl")),
                                  ReadDiskFile(FilePath(KString(Table) + u".KDBIdx"))};
    if (Blobs) files.push_back(ReadDiskFile(FilePath(KString(Table) + u".KDBBlb")));
    return files;
  }

  testing_support::TTempFolder FScratch{"kdbtablemgr"};
};

// The live rows of the row file, by row number, as their values after the row id joined by
// "/" (NULL as "-", a large object as its byte count): for Scores "ID/Name/Points/photo size".
inline std::map<int32_t, std::string> StoredRows(TKDBTableManager& Manager) {
  std::map<int32_t, std::string> rows;
  RowDraft draft(Manager);
  int32_t last = Manager.ReadPhysicalRowCount();
  for (int32_t number = 1; number <= last; ++number) {
    Manager.ReadRowByNumber(number, *draft.Row);
    if (draft.Row->ReadStatus() == rsDeleted) continue;
    draft.Values->WriteRow(draft.Row.get());
    std::string text;
    for (int32_t position = 1; position < draft.Values->ReadCount(); ++position) {
      TKDBRowValue* value = draft.Values->GetValue(position);
      if (position > 1) text += "/";
      if (value->ReadColumn().ReadDataType() == DataTypeLargeObject)
        text += std::to_string(value->ReadNull() ? 0 : value->ReadBlobStream()->ReadSize());
      else
        text += value->ReadNull() ? std::string("-") : ToUtf8(value->ReadAsString());
    }
    rows[number] = text;
  }
  return rows;
}

// The row number of the Scores-like row whose first value is Id in Rows (as StoredRows shows
// them), 0 if there is none.
inline int32_t NumberOf(const std::map<int32_t, std::string>& Rows, int32_t Id) {
  for (const auto& [number, text] : Rows)
    if (text.rfind(std::to_string(Id) + "/", 0) == 0) return number;
  return 0;
}

// Every index walked both ways holds exactly one entry per live row (a text index is skipped),
// each entry's key is the row's, and the structure checks of both files find nothing.
inline void ExpectRowsAndIndexesAgree(TKDBTableManager& Manager) {
  std::map<int32_t, std::string> rows = StoredRows(Manager);
  EXPECT_EQ(static_cast<int32_t>(rows.size()), Manager.ReadRowCount());
  TKDBIndexes* indexes = Manager.ReadIndexes();
  RowDraft draft(Manager);
  for (int32_t index = 0; index < indexes->ReadCount(); ++index) {
    if (indexes->GetIndex(index)->ReadIndexType() == IndexTypeText) continue;
    SCOPED_TRACE(ToUtf8(indexes->GetIndex(index)->ReadName()));
    TKDBIndexNavigator& navigator = *Manager.ReadIndexNavigator(index);
    std::vector<int32_t> forward, backward;
    bool changes = false;
    if (navigator.First(changes) && !navigator.ReadEoF()) {
      do forward.push_back(navigator.ReadRowNumber());
      while (navigator.MoveNext(changes));
    }
    if (navigator.Last(changes) && !navigator.ReadBoF()) {
      do backward.push_back(navigator.ReadRowNumber());
      while (navigator.MovePrior(changes));
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward);
    std::vector<int32_t> sorted = forward;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> live;
    for (auto& [number, text] : rows) live.push_back(number);
    EXPECT_EQ(sorted, live) << "one entry per live row";
    for (int32_t number : live) {
      Manager.ReadRowByNumber(number, *draft.Row);
      draft.Values->WriteRow(draft.Row.get());
      EXPECT_TRUE(Manager.VerifyKey(*draft.Values, number, index)) << "row " << number;
    }
  }
  Manager.Flush();
  // Inside a transaction the disk is behind the caches on purpose.
  if (Manager.GetRowsetManager()->ReadWriteBehavior() == wbNever) return;
  for (TKDBTableFileManager* file :
       std::vector<TKDBTableFileManager*>{Manager.GetRowsetManager(), Manager.GetIndexManager()}) {
    bool found = false;
    file->Verify(found, false);
    EXPECT_FALSE(found) << ToUtf8(file->ReadFileName());
  }
}

// Fills a Scores row.
// The code and reason of the engine error Action raises; erNone with code -1 when it raises none.
inline std::pair<int32_t, TKDBErrorReason> FailureOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EKDBException& error) {
    return {error.ErrorCode(), error.ReadReason()};
  }
  return {-1, erNone};
}

inline RowClient::TFill ScoresRow(int32_t ID, const std::string& Name, int32_t Points,
                                  int32_t PhotoBytes = 0) {
  return [=](TKDBRowsetRowValues& Values) {
    Values.GetValue(ColID)->WriteAsInteger(ID);
    Values.GetValue(ColName)->WriteAsString(FromUtf8(Name));
    Values.GetValue(ColPoints)->WriteAsInteger(Points);
    if (PhotoBytes > 0) {
      std::vector<uint8_t> photo(static_cast<size_t>(PhotoBytes), static_cast<uint8_t>(ID));
      Values.GetValue(ColPhoto)->ReadBlobStream()->Write(photo.data(), PhotoBytes);
    }
  };
}

}  // namespace kdb::testing
