// Shared by the cursor tests: the Items table over real files (ID primary key, Name and Grp
// indexed, Note not indexed), cursors made through the engine's execution services, and small
// readers of what a cursor shows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_services.h"
#include "tests/engine/storage/storage_helpers.h"
#include "tests/engine/storage/tablemgr_fixture.h"
#include "tests/support/kdb_errorcode.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {

inline void BuildItems(TableBuilder& Build) {
  Build.Table(u"Items");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30);
  Build.Column(u"Grp", DataTypeInteger);
  Build.Column(u"Note", DataTypeCharacter, 30);
  Build.Key(u"PK_Items", ConstraintTypePrimaryKey, {u"ID"});
  Build.Index(u"ByName", IndexTypeIndex, {u"Name"});
  Build.Index(u"ByGrp", IndexTypeIndex, {u"Grp"});
}

inline constexpr int32_t ColID = 1, ColName = 2, ColGrp = 3, ColNote = 4;

struct Item {
  int32_t ID;
  std::string Name;
  int32_t Grp;
  std::string Note;
};

// A cursor over an opened table manager (Indexed: on its primary key), made as a session's
// database makes one: through the engine's execution services. The caller owns it.
inline std::unique_ptr<TKDBCursor> NewCursor(TKDBVirtualTableManager& Manager, const KString& CursorName,
                                             bool ReadOnly, bool Exclusive, bool Indexed) {
  TKDBLocalExecutionServices execution;
  return execution.CreateCursor(Manager, CursorName, ReadOnly, Exclusive, Indexed);
}

// One session with one cursor over Items; the cursor goes before the session.
struct CursorSession {
  CursorSession(const KString& Folder, bool Indexed, bool ReadOnly = false) {
    Session = std::make_unique<TableSession>(Folder, BuildItems);
    Session->Services.RowLockRetries = 2;
    TKDBTableManager& manager = Session->Open(u"Items");
    Manager = &manager;
    std::unique_ptr<TKDBCursor> made = NewCursor(manager, u"Items", ReadOnly, false, Indexed);
    Cursor.reset(static_cast<TKDBLocalCursor*>(made.release()));
  }
  ~CursorSession() { Cursor.reset(); }

  std::unique_ptr<TableSession> Session;
  TKDBTableManager* Manager = nullptr;  // borrowed from the session
  std::unique_ptr<TKDBLocalCursor> Cursor;
};

inline void FillRow(TKDBCursorRow& Row, const Item& Value) {
  TKDBRowValues& values = Row.ReadValues();
  values.GetValue(ColID)->WriteAsInteger(Value.ID);
  values.GetValue(ColName)->WriteAsString(FromUtf8(Value.Name));
  values.GetValue(ColGrp)->WriteAsInteger(Value.Grp);
  values.GetValue(ColNote)->WriteAsString(FromUtf8(Value.Note));
}

inline bool InsertItem(TKDBLocalCursor& Cursor, const Item& Value) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.InitializeRow(*row);
  FillRow(*row, Value);
  return Cursor.Insert(*row);
}

inline int32_t CurrentID(TKDBLocalCursor& Cursor) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.ReadCurrentRow(*row);
  if (row->ReadNumber() == 0) return 0;
  return row->ReadValues().GetValue(ColID)->ReadAsInteger();
}

// The current row of Cursor, read afresh.
inline std::unique_ptr<TKDBCursorRow> Current(TKDBLocalCursor& Cursor) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.ReadCurrentRow(*row);
  return row;
}

// Walks from the first row to the one whose ID is ID.
inline void MoveToID(TKDBLocalCursor& Cursor, int32_t ID) {
  Cursor.First();
  while (CurrentID(Cursor) != ID && !Cursor.ReadEoF()) Cursor.Next();
  ASSERT_EQ(CurrentID(Cursor), ID);
}

// The IDs the cursor shows from First to the end (or Last back to the start).
inline std::vector<int32_t> WalkIDs(TKDBLocalCursor& Cursor, bool Backward = false) {
  std::vector<int32_t> ids;
  Backward ? Cursor.Last() : Cursor.First();
  if (Cursor.ReadBoF() && Cursor.ReadEoF()) return ids;
  for (;;) {
    ids.push_back(CurrentID(Cursor));
    Backward ? Cursor.Prior() : Cursor.Next();
    if (Backward ? Cursor.ReadBoF() : Cursor.ReadEoF()) break;
  }
  return ids;
}

// A search key of the cursor's active index with its leading values set.
inline std::unique_ptr<TKDBContainedCursorKeyValues> KeyOf(TKDBLocalCursor& Cursor, const KString& Text) {
  auto key = std::make_unique<TKDBContainedCursorKeyValues>(Cursor);
  key->ReadItems(0)->WriteAsString(Text);
  return key;
}

// Orders the cursor by ByGrp and limits it to the groups From..To.
inline void SetGroupRange(TKDBLocalCursor& Cursor, const KString& From, const KString& To) {
  Cursor.WriteActiveIndexName(u"ByGrp");
  auto start = KeyOf(Cursor, From);
  auto end = KeyOf(Cursor, To);
  Cursor.SetRange(*start, *end);
}

// Edits the current row: lock (under the session's protocol), change Name, post.
inline void EditName(TKDBLocalCursor& Cursor, const std::string& Name) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.ReadCurrentRow(*row);
  Cursor.GetCurrentRow(*row, true);
  row->ReadValues().GetValue(ColName)->WriteAsString(FromUtf8(Name));
  Cursor.Update(*row);
}

// One byte over a pipe: the two processes' handshakes.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(Ends), 0); }
  ~Pipe() {
    ::close(Ends[0]);
    ::close(Ends[1]);
  }
  void Send(char Byte) { EXPECT_EQ(::write(Ends[1], &Byte, 1), 1); }
  char Receive() {
    char byte = 0;
    return ::read(Ends[0], &byte, 1) == 1 ? byte : '\0';
  }
  int Ends[2] = {-1, -1};
};

// Waits for a child and answers its exit status (-signal when killed).
inline int ChildStatus(pid_t Child) {
  int status = 0;
  if (::waitpid(Child, &status, 0) != Child) return -1000;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

class CursorTest : public ::testing::Test {
 protected:
  void TearDown() override { os::SetFaultInjector(nullptr); }
  std::unique_ptr<CursorSession> Open(bool Indexed, bool ReadOnly = false) {
    return std::make_unique<CursorSession>(FScratch.Folder(), Indexed, ReadOnly);
  }
  // Items 1..Count named "N<id>" in group id % 3, inserted in ID order.
  void Seed(int32_t Count) {
    auto writer = Open(false);
    for (int32_t id = 1; id <= Count; ++id)
      ASSERT_TRUE(InsertItem(*writer->Cursor, {id, "N" + std::to_string(id), id % 3, "note"}));
  }

  testing_support::TTempFolder FScratch{"kdbcursor"};
};

}  // namespace kdb::testing
