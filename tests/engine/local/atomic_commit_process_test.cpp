// Atomic commit through SQL, against killed writers and failing disks: a forked child runs one
// operation on two tables (Divers with a primary key, two secondary indexes, a CLOB and a BLOB
// column; Judges) - a single INSERT, UPDATE or DELETE, a multi-row UPDATE or DELETE, a
// transaction over one and over both tables, CREATE INDEX, DROP INDEX, CREATE TABLE with an
// index - and is killed before one of its writes, syncs, size changes, renames or deletes (every
// such call in turn in the long mode, a spread of them in the short one), or sees that call fail
// with EIO. A fresh process then opens the database: no table asks for a repair, both tables
// and the catalog hold exactly the state before the operation or after it, every index walks
// the same rows as the table, and VERIFY TABLE finds nothing.
// KDB_RELIABILITY_LONG=1 runs every call of every operation and 1,000 kills at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_table.h"
#include "platform/os/osfile.h"
#include "tests/engine/local/ddl_fixture.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace {

namespace fs = std::filesystem;

bool LongMode() {
  const char* text = std::getenv("KDB_RELIABILITY_LONG");
  return text != nullptr && *text != '\0' && *text != '0';
}

// Every row of Table in ID order, one line each, a value per column; long values (notes,
// photos) by their length and digest, so that a message stays readable. Rows counts them.
std::string TableText(TKDBDatabaseManager& Database, const KString& Table, int32_t& Rows) {
  TKDBStatementManager* statement = Database.PrepareStatement(u"SELECT * FROM " + Table + u" ORDER BY ID");
  std::string rows;
  Rows = 0;
  try {
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      cursor->ReadCurrentRow(*row);
      ++Rows;
      TKDBCursorColumns& columns = cursor->ReadCursorColumns();
      for (int32_t index = 0; index < columns.ReadCount(); ++index) {
        TKDBValue* value =
            row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
        std::string text = value->ReadNull() ? std::string("null") : ToUtf8(value->ReadAsString());
        if (text.size() > 24)
          text = std::to_string(text.size()) + "#" + std::to_string(std::hash<std::string>()(text) % 1000003);
        rows += (index > 0 ? "|" : "  ") + text;
      }
      rows += "\n";
    }
  } catch (...) {
    Database.FreeStatementManager(statement);
    throw;
  }
  Database.FreeStatementManager(statement);
  return rows;
}

// Whether walking Index gives as many rows as the table holds.
int32_t IndexRowCount(TKDBDatabaseManager& Database, const KString& Table, const KString& Index) {
  std::unique_ptr<TKDBCursor> cursor(Database.OpenTable(u"", Table, true, false));
  cursor->WriteActiveIndexName(Index);
  int32_t count = 0;
  for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) ++count;
  return count;
}

// The database as a reader finds it: the catalog's tables and indexes, every row, every index
// walked, and what VERIFY TABLE finds; "refused: ..." when a table does not open.
std::string DatabaseState(TKDBLocalDatabaseManager& Database) {
  std::string state;
  try {
    auto* tables = Database.ReadCatalog()->ReadDefaultSchema()->ReadTables();
    std::vector<KString> names;
    for (int32_t index = 0; index < tables->ReadCount(); ++index) names.push_back(tables->GetObject(index)->ReadName());
    std::sort(names.begin(), names.end());
    for (const KString& name : names) {
      auto* table = static_cast<TKDBBaseTable*>(tables->FindByName(name, true));
      state += ToUtf8(name) + "[";
      std::vector<KString> indexNames;
      for (int32_t index = 0; index < table->ReadIndexes()->ReadCount(); ++index)
        indexNames.push_back(table->ReadIndexes()->GetIndex(index)->ReadName());
      std::sort(indexNames.begin(), indexNames.end());
      for (const KString& indexName : indexNames) state += ToUtf8(indexName) + ",";
      int32_t count = 0;
      std::string text = TableText(Database, name, count);
      state += "]\n" + text;
      for (const KString& indexName : indexNames) {
        int32_t walked = IndexRowCount(Database, name, indexName);
        if (walked != count)
          state += "index " + ToUtf8(indexName) + " walks " + std::to_string(walked) + " of " +
                   std::to_string(count) + " rows\n";
      }
      if (Database.VerifyTable(name, false)) state += "VERIFY found damage in " + ToUtf8(name) + "\n";
    }
  } catch (const EKDBException& e) {
    state += "refused: " + ToUtf8(e.ErrorMsg());
  }
  return state;
}

// The folder's files (lock files aside), to put the database back between rounds.
using TFolderImage = std::map<std::string, std::string>;
TFolderImage ImageOf(const fs::path& Folder) {
  TFolderImage image;
  for (const auto& entry : fs::directory_iterator(Folder)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".KDBLck") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    image[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return image;
}
void PutBack(const fs::path& Folder, const TFolderImage& Image) {
  for (const auto& entry : fs::directory_iterator(Folder))
    if (entry.is_regular_file() && entry.path().extension() != ".KDBLck" &&
        Image.count(entry.path().filename().string()) == 0)
      fs::remove(entry.path());
  for (const auto& [name, bytes] : Image) std::ofstream(Folder / name, std::ios::binary | std::ios::trunc) << bytes;
}

// The calls a kill or a failure is aimed at: everything that changes the disk.
bool Counted(os::TOSOperation Operation) {
  return Operation == os::opWrite || Operation == os::opFlush || Operation == os::opSetSize ||
         Operation == os::opRename || Operation == os::opDelete || Operation == os::opSyncDirectory ||
         Operation == os::opExchange;
}

enum TFault { fkCount, fkKill, fkFail };

class AtomicCommit : public DdlFixture {
 protected:
  struct TOperation {
    const char* Name;
    std::function<void(TKDBLocalDatabaseManager& Database)> Run;
  };

  void SetUp() override {
    DdlFixture::SetUp();
    RunStatement(*Pool,
                 u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Grp INTEGER, Name VARCHAR(40), Notes CLOB, "
                 u"Photo BLOB)");
    RunStatement(*Pool, u"CREATE INDEX ByName ON Divers (Name)");
    RunStatement(*Pool, u"CREATE INDEX ByGrp ON Divers (Grp)");
    RunStatement(*Pool, u"CREATE TABLE Judges (ID INTEGER PRIMARY KEY, Name VARCHAR(40), Score INTEGER)");
    for (int32_t id = 1; id <= 24; ++id) RunStatement(*Pool, DiverInsert(id, 1));
    for (int32_t id = 1; id <= 6; ++id)
      RunStatement(*Pool, FromUtf8("INSERT INTO Judges VALUES (" + std::to_string(id) + ", 'judge " +
                                   std::to_string(id) + "', " + std::to_string(id * 10) + ")"));
    Folder = fs::path(ToUtf8(FFolder)) / "Pool";
    Start = ImageOf(Folder);
  }

  // A diver row: a note of some hundred characters and a photo over several BLOB blocks,
  // both depending on Id and Round so that no two writes leave the same bytes.
  static KString DiverInsert(int32_t Id, int32_t Round) {
    std::string notes;
    for (int32_t part = 0; part < 3 + (Id * Round) % 9; ++part)
      notes += "note " + std::to_string(Id) + "/" + std::to_string(Round) + " part " + std::to_string(part) + "; ";
    std::string photo;
    static const char Hex[] = "0123456789ABCDEF";
    for (int32_t byte = 0; byte < 200 + (Id * 37 + Round * 11) % 900; ++byte) {
      uint8_t value = static_cast<uint8_t>(Id * 7 + Round * 13 + byte);
      photo += Hex[value >> 4];
      photo += Hex[value & 15];
    }
    return FromUtf8("INSERT INTO Divers VALUES (" + std::to_string(Id) + ", " + std::to_string(Id % 4) +
                    ", 'diver " + std::to_string(Id) + "', '" + notes + "', X'" + photo + "')");
  }

  std::vector<TOperation> Operations() {
    auto transaction = [](TKDBLocalDatabaseManager& Database, std::vector<KString> Tables,
                          const std::vector<KString>& Statements) {
      Database.StartTransaction(Tables, -1);
      for (const KString& statement : Statements) RunStatement(Database, statement);
      Database.Commit(false, false);
    };
    return {
        {"single INSERT", [](TKDBLocalDatabaseManager& D) { RunStatement(D, DiverInsert(40, 2)); }},
        {"single UPDATE",
         [](TKDBLocalDatabaseManager& D) {
           RunStatement(D, u"UPDATE Divers SET Name = 'renamed', Notes = 'a new note', Photo = X'0102030405' "
                           u"WHERE ID = 5");
         }},
        {"single DELETE", [](TKDBLocalDatabaseManager& D) { RunStatement(D, u"DELETE FROM Divers WHERE ID = 7"); }},
        {"multi-row UPDATE",
         [](TKDBLocalDatabaseManager& D) {
           RunStatement(D, u"UPDATE Divers SET Name = Name || ' again', Notes = 'group two' WHERE Grp = 2");
         }},
        {"multi-row DELETE", [](TKDBLocalDatabaseManager& D) { RunStatement(D, u"DELETE FROM Divers WHERE Grp = 3"); }},
        {"transaction on one table",
         [transaction](TKDBLocalDatabaseManager& D) {
           transaction(D, {u"Divers"},
                       {DiverInsert(41, 3), DiverInsert(42, 3), u"UPDATE Divers SET Grp = 9 WHERE ID = 1",
                        u"DELETE FROM Divers WHERE ID = 2"});
         }},
        {"transaction on two tables",
         [transaction](TKDBLocalDatabaseManager& D) {
           transaction(D, {u"Divers", u"Judges"},
                       {DiverInsert(43, 4), u"UPDATE Judges SET Score = Score + 1",
                        u"INSERT INTO Judges VALUES (7, 'judge 7', 70)", u"DELETE FROM Divers WHERE ID = 3",
                        u"UPDATE Divers SET Photo = X'AABBCC' WHERE ID = 4"});
         }},
        {"CREATE INDEX", [](TKDBLocalDatabaseManager& D) { RunStatement(D, u"CREATE INDEX ByScore ON Judges (Score)"); }},
        {"DROP INDEX", [](TKDBLocalDatabaseManager& D) { RunStatement(D, u"DROP INDEX ByGrp FROM Divers"); }},
        {"CREATE TABLE with an index",
         [](TKDBLocalDatabaseManager& D) {
           RunStatement(D, u"CREATE TABLE Extra (ID INTEGER PRIMARY KEY, V VARCHAR(10) UNIQUE)");
         }},
    };
  }

  // Runs Operation in a child with the fault at call At (fkCount: none; the child reports its
  // count of calls). Answers the child's report: the calls counted, or -1 when it was killed.
  int32_t RunChild(const TOperation& Operation, TFault Fault, int32_t At) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return -2;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[0]);
      int32_t calls = 0;
      int32_t result = -3;
      try {
        PoolUser user(FFolder);
        os::SetFaultInjector([&](os::TOSOperation Op, KStringView Path) {
          if (!Counted(Op) || ToUtf8(KString(Path)).find("/Pool") == std::string::npos) return 0;
          if (calls++ != At) return 0;
          if (Fault == fkKill) ::raise(SIGKILL);
          return Fault == fkFail ? EIO : 0;
        });
        try {
          Operation.Run(*user.Database);
          result = calls;
        } catch (const std::exception&) {
          result = -4;  // the operation failed (the injected failure)
        }
        os::SetFaultInjector(nullptr);
      } catch (...) {
        result = -5;
      }
      if (::write(pipeEnds[1], &result, sizeof result) != sizeof result) ::_exit(2);
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    int32_t result = -1;
    if (::read(pipeEnds[0], &result, sizeof result) != sizeof result) result = -1;
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
  }

  // The state a fresh process finds.
  std::string ReadState() {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[0]);
      std::string state;
      try {
        PoolUser user(FFolder);
        state = DatabaseState(*user.Database);
      } catch (const std::exception& e) {
        state = std::string("refused: ") + e.what();
      }
      size_t size = state.size();
      if (::write(pipeEnds[1], &size, sizeof size) != sizeof size) ::_exit(2);
      if (::write(pipeEnds[1], state.data(), size) != static_cast<ssize_t>(size)) ::_exit(2);
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    size_t size = 0;
    std::string state;
    if (::read(pipeEnds[0], &size, sizeof size) == sizeof size) {
      state.resize(size);
      size_t got = 0;
      while (got < size) {
        ssize_t read = ::read(pipeEnds[0], state.data() + got, size - got);
        if (read <= 0) break;
        got += static_cast<size_t>(read);
      }
    } else {
      state = "the reader died";
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return state;
  }

  // The calls of Operation to aim at: all of them in the long mode, else a spread.
  static std::vector<int32_t> Points(int32_t Calls) {
    std::vector<int32_t> points;
    int32_t step = LongMode() ? 1 : std::max(1, Calls / 5);
    for (int32_t at = 0; at < Calls; at += step) points.push_back(at);
    if (!LongMode() && Calls > 0) points.push_back(Calls - 1);
    return points;
  }

  // The parent keeps no table open while children change definitions.
  void CloseParentDatabase() {
    TKDBDatabaseManager* pool = Pool;
    Session->CloseDatabase(pool);
    Pool = nullptr;
  }

  fs::path Folder;
  TFolderImage Start;
};

TEST_F(AtomicCommit, EveryCallOfAnOperationKilledOrFailingLeavesItWholeOrAbsent) {
  CloseParentDatabase();
  const std::string before = ReadState();
  ASSERT_EQ(before.find("refused"), std::string::npos) << before;
  for (const TOperation& operation : Operations()) {
    SCOPED_TRACE(operation.Name);
    PutBack(Folder, Start);
    const int32_t calls = RunChild(operation, fkCount, -1);
    ASSERT_GT(calls, 0) << "the operation did not run";
    const std::string after = ReadState();
    ASSERT_NE(after, before) << "the operation changed nothing";
    for (TFault fault : {fkKill, fkFail}) {
      for (int32_t at : Points(calls)) {
        SCOPED_TRACE(std::string(fault == fkKill ? "killed" : "failing") + " at call " + std::to_string(at) +
                     " of " + std::to_string(calls));
        PutBack(Folder, Start);
        int32_t result = RunChild(operation, fault, at);
        std::string state = ReadState();
        EXPECT_TRUE(state == before || state == after) << "the database holds neither state:\n" << state;
        // An operation that said it failed changed nothing; one that said it succeeded is whole.
        if (result == -4) {
          EXPECT_EQ(state, before) << "a failed operation left its change";
        }
        if (result >= 0) {
          EXPECT_EQ(state, after) << "a finished operation is not there";
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Kills at random moments of a stream of operations: the state after each kill is one of the
// states the stream passes through, and never a refused table.
TEST_F(AtomicCommit, RandomKillsLeaveOneOfTheStatesTheOperationsPassThrough) {
  CloseParentDatabase();
  const std::vector<TOperation> operations = Operations();
  // The state after each operation, the one before the first included.
  std::vector<std::string> states = {ReadState()};
  std::vector<TFolderImage> images = {Start};
  for (const TOperation& operation : operations) {
    ASSERT_GT(RunChild(operation, fkCount, -1), 0) << operation.Name;
    states.push_back(ReadState());
    images.push_back(ImageOf(Folder));
  }
  const int32_t kills = LongMode() ? 1000 : 24;
  std::mt19937 random(20261213);
  for (int32_t kill = 0; kill < kills && !HasFailure(); ++kill) {
    size_t index = random() % operations.size();
    PutBack(Folder, images[index]);
    int32_t calls = RunChild(operations[index], fkKill, static_cast<int32_t>(random() % 200));
    std::string state = ReadState();
    SCOPED_TRACE(std::string(operations[index].Name) + ", kill " + std::to_string(kill) +
                 (calls >= 0 ? " (finished)" : " (killed)"));
    EXPECT_TRUE(state == states[index] || state == states[index + 1])
        << "the database holds neither state:\n"
        << state;
  }
}

}  // namespace
}  // namespace kdb::testing
