// Expression filters over real tables of a local database: the Scores tables (the same rows with
// no secondary index, with ascending and with descending ones, and a text index on Note), their
// rows as the reference predicates of the tests see them, and cursors opened on them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog/kdbconfig_schema.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_exprfilter.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/local/table_fixture.h"

namespace kdb::testing {

constexpr int32_t ScoreColID = 1, ScoreColName = 2, ScoreColGrp = 3, ScoreColNote = 4;

// One row as the reference predicates see it.
struct ScoreRow {
  int32_t ID = 0;
  std::optional<KString> Name;
  std::optional<int32_t> Grp;
  std::optional<KString> Note;
};

// The seeded rows: names with shared prefixes, wildcard characters and mixed case, groups 0..6
// with some NULLs, notes of a few words with some NULLs.
inline std::vector<ScoreRow> SeedRows() {
  static const char16_t* const names[] = {u"alice", u"alan", u"Albert", u"bob",  u"bea", u"a_b",
                                          u"a%c",   u"axb",  u"carl",   u"Alma", u"zed", u"al"};
  static const char16_t* const notes[] = {u"red blue", u"red", u"green", u"blue green", u"grey red", u"dark"};
  std::vector<ScoreRow> rows;
  for (int32_t id = 1; id <= 120; ++id) {
    ScoreRow row;
    row.ID = id;
    if (id % 13 != 0) row.Name = names[id % 12];
    if (id % 11 != 0) row.Grp = id % 7;
    if (id % 9 != 0) row.Note = notes[id % 6];
    rows.push_back(row);
  }
  return rows;
}

// The three tables hold the same rows; only their indexes differ. Empty is like Plain, unseeded.
inline void BuildScoreTables(TableBuilder& Build) {
  for (KStringView name : {u"Plain", u"Asc", u"Desc", u"Empty"}) {
    Build.Table(name);
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"Name", DataTypeCharacter, 30, SubTypeVarying);
    Build.Column(u"Grp", DataTypeInteger);
    Build.Column(u"Note", DataTypeCharacter, 60, SubTypeVarying);
    Build.Key(KString(u"PK_") + KString(name), ConstraintTypePrimaryKey, {u"ID"});
    const KString suffix(name);
    if (name == KStringView(u"Asc")) {
      // Ordered by a locale's rules, where a prefix is no contiguous run of keys.
      Build.Column(u"Word", DataTypeCharacter, 30, SubTypeVarying)->WriteCollation(1033);
      Build.Index(u"ByWordAsc", IndexTypeIndex, {u"Word"});
      Build.Index(u"ByGrp" + suffix, IndexTypeIndex, {u"Grp"});
      Build.Index(u"ByName" + suffix, IndexTypeIndex, {u"Name"});
    } else if (name == KStringView(u"Desc")) {
      Build.Index(u"ByGrp" + suffix, IndexTypeIndex, {u"-Grp"});
      Build.Index(u"ByName" + suffix, IndexTypeIndex, {u"-Name"});
    }
    Build.Index(u"ByNote" + suffix, IndexTypeText, {u"Note"});
  }
}

inline void FillScore(TKDBRowValues& Values, const ScoreRow& Row) {
  Values.GetValue(ScoreColID)->WriteAsInteger(Row.ID);
  Row.Name ? Values.GetValue(ScoreColName)->WriteAsString(*Row.Name)
           : Values.GetValue(ScoreColName)->WriteNull(true);
  Row.Grp ? Values.GetValue(ScoreColGrp)->WriteAsInteger(*Row.Grp)
          : Values.GetValue(ScoreColGrp)->WriteNull(true);
  Row.Note ? Values.GetValue(ScoreColNote)->WriteAsString(*Row.Note)
           : Values.GetValue(ScoreColNote)->WriteNull(true);
}

inline bool InsertScore(TKDBCursor& Cursor, const ScoreRow& Row) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.InitializeRow(*row);
  FillScore(row->ReadValues(), Row);
  return Cursor.Insert(*row);
}

inline int32_t CurrentScoreID(TKDBCursor& Cursor) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.ReadCurrentRow(*row);
  return row->ReadNumber() == 0 ? 0 : row->ReadValues().GetValue(ScoreColID)->ReadAsInteger();
}

// The IDs the cursor shows from First to the end, in its order.
inline std::vector<int32_t> ShownIDs(TKDBCursor& Cursor) {
  std::vector<int32_t> ids;
  Cursor.First();
  while (!Cursor.ReadEoF()) {
    ids.push_back(CurrentScoreID(Cursor));
    Cursor.Next();
  }
  return ids;
}

inline std::set<int32_t> ShownSet(TKDBCursor& Cursor) {
  std::vector<int32_t> ids = ShownIDs(Cursor);
  return {ids.begin(), ids.end()};
}

// Opens Pool in a session of its own engine: one per process.
struct PoolSession {
  explicit PoolSession(const KString& Folder) : Engine(Folder), Session(Engine.NewSession(&Execution)) {
    Session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Session, u"Filters");
    LoginAsAdministrator(*Session);
  }
  TKDBLocalDatabaseManager& Open() {
    Database = dynamic_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Pool", ltShared));
    return *Database;
  }
  // A cursor over Table (indexed: in primary-key order); freed by the caller before the session.
  std::unique_ptr<TKDBLocalCursor> Cursor(KStringView Table, bool Indexed) {
    TKDBCursor* cursor = Indexed ? Database->OpenTable(KString(), KString(Table), false, false)
                                 : Database->OpenQueryTable(KString(), KString(Table), false);
    return std::unique_ptr<TKDBLocalCursor>(static_cast<TKDBLocalCursor*>(cursor));
  }

  LocalEngine Engine;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Session;
  TKDBLocalDatabaseManager* Database = nullptr;  // borrowed from the session
};

// A database Pool with the three Scores tables seeded.
class ExprFilterTest : public LockFolderTest {
 protected:
  void SetUp() override {
    RaceTheClock();
    Pool = std::make_unique<PoolSession>(FFolder);
    AddDatabase(*Pool->Session, u"Pool", FFolder + u"Pool");
    CreateTables(Pool->Open(), BuildScoreTables);
    Rows = SeedRows();
    for (KStringView table : {u"Plain", u"Asc", u"Desc"}) {
      auto cursor = Pool->Cursor(table, false);
      for (const ScoreRow& row : Rows) ASSERT_TRUE(InsertScore(*cursor, row));
    }
  }
  void TearDown() override {
    Pool.reset();
    LockFolderTest::TearDown();
  }
  // The IDs of the rows Rule accepts.
  template <typename TRule>
  std::set<int32_t> Expected(TRule Rule) const {
    std::set<int32_t> ids;
    for (const ScoreRow& row : Rows)
      if (Rule(row)) ids.insert(row.ID);
    return ids;
  }

  std::unique_ptr<PoolSession> Pool;
  std::vector<ScoreRow> Rows;
};

}  // namespace kdb::testing
