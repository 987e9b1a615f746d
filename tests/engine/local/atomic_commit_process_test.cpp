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
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

  // Runs Work in a forked child and answers the text it returned; nothing when the child died
  // first (killed), "raised: ..." when Work raised.
  static std::optional<std::string> InChild(const std::function<std::string()>& Work) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[0]);
      std::string text;
      try {
        text = Work();
      } catch (const std::exception& e) {
        text = std::string("raised: ") + e.what();
      } catch (...) {
        text = "raised";
      }
      size_t size = text.size();
      if (::write(pipeEnds[1], &size, sizeof size) != sizeof size) ::_exit(2);
      if (::write(pipeEnds[1], text.data(), size) != static_cast<ssize_t>(size)) ::_exit(2);
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    size_t size = 0;
    std::optional<std::string> text;
    if (::read(pipeEnds[0], &size, sizeof size) == sizeof size) {
      text.emplace(size, '\0');
      size_t got = 0;
      while (got < size) {
        ssize_t read = ::read(pipeEnds[0], text->data() + got, size - got);
        if (read <= 0) break;
        got += static_cast<size_t>(read);
      }
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
  }

  // In the calling process (a child): opens Pool and runs Operation, every call on the Pool
  // folder's files asking Fault first (an errno it answers fails the call; it may kill the
  // process). Answers "finished", or "failed" when the operation raised.
  using TFaultAt = std::function<int(os::TOSOperation Op, KStringView Path)>;
  std::string RunFaulted(const TOperation& Operation, const TFaultAt& Fault) {
    PoolUser user(FFolder);
    os::SetFaultInjector([&](os::TOSOperation Op, KStringView Path) {
      return ToUtf8(KString(Path)).find("/Pool") == std::string::npos ? 0 : Fault(Op, Path);
    });
    std::string outcome = "finished";
    try {
      Operation.Run(*user.Database);
    } catch (const std::exception&) {
      outcome = "failed";
    }
    os::SetFaultInjector(nullptr);
    return outcome;
  }

  // Runs Operation in a child with the fault at call At (fkCount: none; the child reports its
  // count of calls). Answers the child's report: the calls counted, -1 when it was killed, -4
  // when the operation failed (the injected failure).
  int32_t RunChild(const TOperation& Operation, TFault Fault, int32_t At) {
    const std::optional<std::string> report = InChild([&] {
      int32_t calls = 0;
      const std::string outcome = RunFaulted(Operation, [&](os::TOSOperation Op, KStringView) {
        if (!Counted(Op) || calls++ != At) return 0;
        if (Fault == fkKill) ::raise(SIGKILL);
        return Fault == fkFail ? EIO : 0;
      });
      return outcome == "finished" ? std::to_string(calls) : outcome;
    });
    if (!report) return -1;
    if (*report == "failed") return -4;
    return !report->empty() && std::isdigit(static_cast<unsigned char>(report->front())) ? std::stoi(*report)
                                                                                         : -5;
  }

  // The state a fresh process finds in the database Name.
  std::string ReadState(KStringView Name = u"Pool") {
    return InChild([&] {
             try {
               PoolUser user(FFolder, Name);
               return DatabaseState(*user.Database);
             } catch (const std::exception& e) {
               return std::string("refused: ") + e.what();
             }
           })
        .value_or("the reader died");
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

  TOperation OperationNamed(std::string_view Name) {
    const std::vector<TOperation> operations = Operations();
    return *std::find_if(operations.begin(), operations.end(),
                         [&](const TOperation& Operation) { return Operation.Name == Name; });
  }

  // Whether the journal file holds a unit: neither empty nor voided at its start.
  static bool HoldsUnit(const fs::path& Journal) {
    const std::string bytes = ReadFile(Journal);
    return bytes.size() >= 25 ? bytes.find_first_not_of('\0') < 25 : !bytes.empty();
  }

  // The names of the folder's files whose names end with Ending.
  static std::vector<std::string> FilesEndingWith(const fs::path& In, std::string_view Ending) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(In))
      if (entry.path().filename().string().ends_with(Ending))
        names.push_back(entry.path().filename().string());
    return names;
  }

  // A journal's records, each [start, end), walked by their lengths from the 8-byte mark: what a
  // test needs to damage one field of one of them.
  static std::vector<std::pair<size_t, size_t>> JournalRecords(const std::string& Journal) {
    std::vector<std::pair<size_t, size_t>> records;
    for (size_t at = 8; at + 9 <= Journal.size();) {
      uint32_t length = 0;
      for (size_t index = 0; index < 4; ++index)
        length |= static_cast<uint32_t>(static_cast<uint8_t>(Journal[at + index])) << (8 * index);
      if (length > Journal.size() - at - 9) break;
      records.emplace_back(at, at + 9 + length);
      at += 9 + length;
    }
    return records;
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

// The two-table transaction killed at each call of its commit, then the database's folder copied
// (a backup of it, another mount point) and moved: the copy, opened first, and the moved
// original each hold the transaction in both tables or in neither, and the same one, with no
// table refused. The journals find their commit record in their own folder, wherever it is.
TEST_F(AtomicCommit, ATwoTableCommitKilledThenCopiedOrMovedIsWholeOrAbsentInEachFolder) {
  AddDatabase(*Session, u"Copied", FFolder + u"Copied");
  AddDatabase(*Session, u"Moved", FFolder + u"Moved");
  CloseParentDatabase();
  const fs::path copied = Folder.parent_path() / "Copied";
  const fs::path moved = Folder.parent_path() / "Moved";
  const TOperation operation = OperationNamed("transaction on two tables");
  const std::string before = ReadState();
  const int32_t calls = RunChild(operation, fkCount, -1);
  ASSERT_GT(calls, 0);
  const std::string after = ReadState();
  ASSERT_NE(after, before);
  int32_t neither = 0;
  for (int32_t at = 0; at < calls && !HasFailure(); ++at) {
    SCOPED_TRACE("killed at call " + std::to_string(at) + " of " + std::to_string(calls));
    fs::remove_all(copied);
    fs::remove_all(moved);
    fs::create_directories(Folder);
    PutBack(Folder, Start);
    ASSERT_EQ(RunChild(operation, fkKill, at), -1);
    fs::create_directories(copied);
    for (const auto& entry : fs::directory_iterator(Folder))
      if (entry.path().extension() != ".KDBLck") fs::copy(entry.path(), copied / entry.path().filename());
    const std::string copy = ReadState(u"Copied");
    fs::rename(Folder, moved);
    const std::string original = ReadState(u"Moved");
    EXPECT_TRUE(copy == before || copy == after) << "the copy holds neither state:\n" << copy;
    EXPECT_EQ(original, copy) << "the moved folder recovered otherwise than its copy";
    EXPECT_TRUE(FilesEndingWith(moved, ".KDBCmt").empty()) << "a commit record outlived its recovery";
    if (copy == before) ++neither;
    fs::remove_all(moved);
  }
  fs::create_directories(Folder);
  EXPECT_GT(neither, 0) << "no kill came before the commit point";
}

// A commit record whose write or sync fails (after its file was made) is not left behind: the
// commit fails whole and the folder holds no record, with flushing on and off.
TEST_F(AtomicCommit, ACommitRecordThatFailsToBeWrittenIsNotLeftBehind) {
  CloseParentDatabase();
  const std::string before = ReadState();
  auto transaction = [](bool Flush) {
    return TOperation{"flushed transaction on two tables", [Flush](TKDBLocalDatabaseManager& D) {
                        D.StartTransaction({u"Divers", u"Judges"}, -1);
                        RunStatement(D, u"UPDATE Judges SET Score = Score + 1");
                        RunStatement(D, u"DELETE FROM Divers WHERE ID = 3");
                        D.Commit(Flush, false);
                      }};
  };
  const std::pair<const char*, os::TOSOperation> calls[] = {{"its write", os::opWrite},
                                                            {"its sync", os::opFlush}};
  for (bool flush : {false, true}) {
    for (const auto& [name, failing] : calls) {
      if (failing == os::opFlush && !flush) continue;
      SCOPED_TRACE(std::string(name) + (flush ? " with flushing on" : ""));
      PutBack(Folder, Start);
      const std::optional<std::string> outcome = InChild([&, failing = failing] {
        return RunFaulted(transaction(flush), [failing](os::TOSOperation Op, KStringView Path) {
          return Op == failing && KString(Path).ends_with(u".KDBCmt") ? EIO : 0;
        });
      });
      EXPECT_EQ(outcome.value_or("killed"), "failed");
      EXPECT_TRUE(FilesEndingWith(Folder, ".KDBCmt").empty()) << "the record was left behind";
      EXPECT_EQ(ReadState(), before);
    }
  }
}

// A reopen killed just before it deletes the commit record it no longer needs (every journal of
// the commit undone) leaves the record alone in the folder: the next open removes it and says so
// in the engine log, and the tables hold the state before the transaction.
TEST_F(AtomicCommit, ACommitRecordLeftByAKilledRecoveryIsRemovedAtTheNextOpen) {
  CloseParentDatabase();
  const std::string before = ReadState();
  const TOperation operation = OperationNamed("transaction on two tables");
  auto killAtRecordDelete = [](os::TOSOperation Op, KStringView Path) {
    if (Op == os::opDelete && KString(Path).ends_with(u".KDBCmt")) ::raise(SIGKILL);
    return 0;
  };
  // The commit killed at its commit point, then the recovery killed at the same call.
  EXPECT_FALSE(InChild([&] { return RunFaulted(operation, killAtRecordDelete); }));
  ASSERT_EQ(FilesEndingWith(Folder, ".KDBCmt").size(), 1u);
  const std::string record = FilesEndingWith(Folder, ".KDBCmt").front();
  const TOperation reading{"reading", [](TKDBLocalDatabaseManager& D) { DatabaseState(D); }};
  EXPECT_FALSE(InChild([&] { return RunFaulted(reading, killAtRecordDelete); }));
  ASSERT_EQ(FilesEndingWith(Folder, ".KDBCmt").size(), 1u) << "the recovery was not killed at the record";
  for (const auto& journal : FilesEndingWith(Folder, ".KDBJnl"))
    EXPECT_FALSE(HoldsUnit(Folder / journal)) << journal << ": the recovery was killed before its end";
  const std::string logged = InChild([&] {
                               PoolUser user(FFolder);
                               std::string lines;
                               for (const std::string& line : ReadLog(*user.Session))
                                 if (line.find(record) != std::string::npos) lines += line + "\n";
                               return lines;
                             }).value_or("the reader died");
  EXPECT_NE(logged.find(record + " was named by no journal and was removed"), std::string::npos) << logged;
  EXPECT_TRUE(FilesEndingWith(Folder, ".KDBCmt").empty());
  EXPECT_EQ(ReadState(), before);
}

// A journal damaged where no cut write could leave it refuses its table with the engine's damage
// error naming the journal, whatever the kill left half written: a byte of a file entry changed
// (the records after it summing right), or the first record's nonce changed while a file of the
// table shows a definition change's write under way (its Writing flag). REPAIR TABLE then
// rebuilds the table from its rows: it opens, every index walks its rows, VERIFY finds nothing.
TEST_F(AtomicCommit, ADamagedJournalRefusesItsTableUntilRepairMendsItFromTheRows) {
  CloseParentDatabase();
  auto writingShown = [&](const char* Table) {
    for (const char* extension : {".KDBTbl", ".KDBIdx"}) {
      const std::string bytes = ReadFile(Folder / (std::string(Table) + extension));
      if (bytes.size() > 53 && bytes[53] != 0) return true;  // the common header's last byte
    }
    return false;
  };
  using TRecords = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    const char* Name;
    const char* Operation;
    const char* Table;
    std::function<bool(const TRecords& Records)> Damageable;
    std::function<size_t(const TRecords& Records)> Byte;
    bool Repaired;  // a repair after a definition change cut short is another matter
  };
  const std::vector<Case> cases = {
      {"a file entry's old size", "multi-row UPDATE", "Divers",
       [](const TRecords& Records) { return Records.size() >= 4; },
       [](const TRecords& Records) { return Records[1].first + 12; }, true},
      {"the nonce beside a write under way", "CREATE INDEX", "Judges",
       [&](const TRecords&) { return writingShown("Judges"); }, [](const TRecords&) { return size_t{17}; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOperation operation = OperationNamed(c.Operation);
    const int32_t calls = RunChild(operation, fkCount, -1);
    ASSERT_GT(calls, 0);
    const fs::path journalPath = Folder / (std::string(c.Table) + ".KDBJnl");
    int32_t damaged = 0;
    for (int32_t at = 0; at < calls && !HasFailure(); at += std::max(1, calls / 12)) {
      PutBack(Folder, Start);
      RunChild(operation, fkKill, at);
      std::string journal = ReadFile(journalPath);
      const TRecords records = JournalRecords(journal);
      if (journal.size() < 25 || journal.compare(0, 8, "KDBJNL01") != 0 || !c.Damageable(records)) continue;
      SCOPED_TRACE("killed at call " + std::to_string(at) + " of " + std::to_string(calls));
      ++damaged;
      journal[c.Byte(records)] ^= 0x20;
      std::ofstream(journalPath, std::ios::binary | std::ios::trunc) << journal;
      const std::string refused = ReadState();
      EXPECT_NE(refused.find("refused: The table " + std::string(c.Table) + " is corrupt (The journal " +
                             journalPath.string() + " is damaged"),
                std::string::npos)
          << refused;
      if (!c.Repaired) continue;
      const std::string repaired = InChild([&] {
                                     PoolUser user(FFolder);
                                     user.Database->RepairTable(FromUtf8(c.Table), false);
                                     return DatabaseState(*user.Database);
                                   }).value_or("the repair died");
      EXPECT_EQ(repaired.find("refused"), std::string::npos) << repaired;
      EXPECT_EQ(repaired.find(" walks "), std::string::npos) << repaired;
      EXPECT_EQ(repaired.find("VERIFY found damage"), std::string::npos) << repaired;
      EXPECT_EQ(ReadState(), repaired) << "the repaired table reads otherwise in a fresh process";
    }
    EXPECT_GT(damaged, 0) << "no kill left such a journal";
  }
}

}  // namespace
}  // namespace kdb::testing
