// Joins whose inner table is reached by a seek of the index on its join column, or by a hash of
// its rows built once per execution, give the rows of the nested loop that a join filter drives:
// NULL keys join nothing, duplicate keys join every partner, text keys join under their column's
// collation, integer keys of every width seek alike, outer joins keep their rows of Nulls (NULL
// also where the inner column has a default), and three tables chain; a hash names a row's
// partners in the loop's order. The plan's join condition section says which way the inner table
// was reached, also when an index came or went between two uses of one statement text. The inner
// index's pages kept from one execution to the next never outlive a change of them, nor do the
// index navigators one execution's filters leave for the next one's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

using Texts = std::vector<std::string>;

struct TAccessRun {
  Texts Rows;
  std::string Plan;
};

// A join query (its ON condition in brackets) and its plan's access lines, in join order.
struct TJoinCase {
  const char16_t* Text;
  Texts Access;
};

// A condition in brackets is the join's ON condition: the query runs with it as written, and
// again with it ORed with a constant FALSE, which no seek or hash serves (the join filter then
// drives a nested loop).
KString OnAsWritten(KStringView Text) {
  KString result;
  for (char16_t unit : Text)
    if (unit != u'[' && unit != u']') result += unit;
  return result;
}
KString OnForTheLoop(KStringView Text) {
  KString result;
  for (char16_t unit : Text) {
    if (unit == u'[')
      result += u"((";
    else if (unit == u']')
      result += u") OR 1 = 0)";
    else
      result += unit;
  }
  return result;
}

class JoinAccess : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // L drives; R and S are joined to it. Keys repeat, some are NULL, texts differ in case and
    // trailing blanks only. K and T have indexes, KN, TN and TD do not.
    Sql(u"CREATE TABLE L (ID INTEGER, K INTEGER, T VARCHAR(10) COLLATE \"UNI_CI\", TD VARCHAR(10) COLLATE "
        u"\"DEU_CI\", F FLOAT, PRIMARY KEY (ID))");
    Sql(u"CREATE TABLE R (ID INTEGER, K INTEGER, KN INTEGER, T VARCHAR(10) COLLATE \"UNI_CI\", "
        u"TN VARCHAR(10) COLLATE \"UNI_CI\", TD VARCHAR(10) COLLATE \"DEU_CI\", Notes CLOB, PRIMARY KEY (ID))");
    Sql(u"CREATE INDEX ByK ON R (K)");
    Sql(u"CREATE INDEX ByT ON R (T)");
    Sql(u"CREATE TABLE S (ID INTEGER, K2 INTEGER, KN INTEGER, PRIMARY KEY (ID))");
    Sql(u"CREATE INDEX ByK2 ON S (K2)");
    Sql(u"CREATE TABLE Few (ID INTEGER, KN INTEGER, PRIMARY KEY (ID))");
    const char16_t* texts[] = {u"ab", u"AB", u"Ab ", u"cd", u"CD", u"strasse", u"STRASSE", u"x"};
    auto text = [&](int Key) { return KString(u"'") + texts[Key % 8] + u"'"; };
    auto number = [](int Key, int Every) {
      return Key % Every == 0 ? KString(u"NULL") : IntegerToStr(Key % 13);
    };
    for (int id = 1; id <= 40; ++id)
      Sql(u"INSERT INTO L VALUES (" + IntegerToStr(id) + u", " + number(id, 7) + u", " + text(id) + u", " +
          text(id + 3) + u", " + number(id, 7) + u")");
    for (int id = 1; id <= 60; ++id)
      Sql(u"INSERT INTO R VALUES (" + IntegerToStr(id) + u", " + number(id, 9) + u", " + number(id, 9) +
          u", " + text(id * 3) + u", " + text(id * 3) + u", " + text(id * 5) + u", 'note " + IntegerToStr(id) +
          u"')");
    for (int id = 1; id <= 50; ++id)
      Sql(u"INSERT INTO S VALUES (" + IntegerToStr(id) + u", " + number(id + 2, 11) + u", " +
          number(id + 2, 11) + u")");
    for (int id = 1; id <= 5; ++id)
      Sql(u"INSERT INTO Few VALUES (" + IntegerToStr(id) + u", " + IntegerToStr(id) + u")");
    Sql(u"CREATE VIEW RV AS SELECT ID, KN, TN FROM R WHERE ID > 2");
  }

  TAccessRun Run(const KString& Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    statement->WriteWantExecutionPlan(true);
    TAccessRun run;
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      if (cursor != nullptr) run.Rows = Rows(*cursor);
      run.Plan = ToUtf8(statement->ReadExecutionPlan());
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return run;
  }

  // The plan lines that say how joined tables were reached, in order.
  static Texts AccessLines(const std::string& Plan) {
    Texts lines;
    for (size_t at = 0; at < Plan.size();) {
      size_t end = Plan.find("\r\n", at);
      if (end == std::string::npos) end = Plan.size();
      const std::string line = Plan.substr(at, end - at);
      if (line.rfind("Index scan (", 0) == 0 || line.rfind("Hash join (", 0) == 0) lines.push_back(line);
      at = end + 2;
    }
    return lines;
  }

  static Texts Sorted(Texts Rows) {
    std::sort(Rows.begin(), Rows.end());
    return Rows;
  }

  // Text (its ON condition in brackets) gives the rows of the nested loop, some, with Access
  // as its plan's access lines; InOrder: in the loop's order too.
  void ExpectTheLoopsRows(const char16_t* Text, const Texts& Access, bool InOrder = false) {
    const TAccessRun run = Run(OnAsWritten(Text));
    const TAccessRun loop = Run(OnForTheLoop(Text));
    if (InOrder)
      EXPECT_EQ(run.Rows, loop.Rows) << ToUtf8(OnAsWritten(Text));
    else
      EXPECT_EQ(Sorted(run.Rows), Sorted(loop.Rows)) << ToUtf8(OnAsWritten(Text));
    EXPECT_FALSE(run.Rows.empty()) << ToUtf8(OnAsWritten(Text));
    EXPECT_EQ(AccessLines(run.Plan), Access) << run.Plan;
    EXPECT_EQ(AccessLines(loop.Plan), Texts{}) << loop.Plan;
  }
};

TEST_F(JoinAccess, SeekAndHashGiveTheRowsOfTheNestedLoop) {
  const TJoinCase cases[] = {
      // Integer keys with duplicates and NULLs on both sides.
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.K = L.K] NOJOINOPTIMIZE", {"Index scan (R.ByK)"}},
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.KN = L.K] NOJOINOPTIMIZE", {"Hash join (R)"}},
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [L.K = R.KN] NOJOINOPTIMIZE", {"Hash join (R)"}},
      // Outer joins keep the rows without a partner, NULL keys among them.
      {u"SELECT L.ID, R.ID FROM L LEFT OUTER JOIN R ON [R.K = L.K] NOJOINOPTIMIZE", {"Index scan (R.ByK)"}},
      {u"SELECT L.ID, R.ID FROM L LEFT OUTER JOIN R ON [R.KN = L.K] NOJOINOPTIMIZE", {"Hash join (R)"}},
      {u"SELECT L.ID, R.ID FROM R RIGHT OUTER JOIN L ON [R.KN = L.K] NOJOINOPTIMIZE", {"Hash join (R)"}},
      // Text under a case-blind code-point collation and under a locale one: 'ab', 'AB' and
      // 'Ab ' are one key.
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.T = L.T] NOJOINOPTIMIZE", {"Index scan (R.ByT)"}},
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.TN = L.T] NOJOINOPTIMIZE", {"Hash join (R)"}},
      {u"SELECT L.ID, R.ID FROM L LEFT OUTER JOIN R ON [R.TD = L.TD] NOJOINOPTIMIZE", {"Hash join (R)"}},
      // Expressions on both sides. An integer against a float compares converted, which no hash
      // follows: the join filter reads such a join.
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.KN + 1 = L.K + 1] NOJOINOPTIMIZE", {"Hash join (R)"}},
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.KN = L.F] NOJOINOPTIMIZE", {}},
      // The rest of the ON condition is tested on the rows found; a WHERE on the inner table
      // filters them as before.
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.K = L.K AND R.ID > L.ID] NOJOINOPTIMIZE",
       {"Index scan (R.ByK)"}},
      {u"SELECT L.ID, R.ID FROM L LEFT OUTER JOIN R ON [R.ID > L.ID AND R.KN = L.K] NOJOINOPTIMIZE",
       {"Hash join (R)"}},
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.KN = L.K] WHERE R.ID < 50 AND L.ID > 3 NOJOINOPTIMIZE",
       {"Hash join (R)"}},
      // A hash keeps the rows of a table (large objects read through them as stored); a view's
      // or a derived table's rows are read again.
      {u"SELECT L.ID, R.ID, R.Notes FROM L INNER JOIN R ON [R.KN = L.K] NOJOINOPTIMIZE", {"Hash join (R)"}},
      {u"SELECT L.ID, V.ID, V.TN FROM L INNER JOIN RV V ON [V.KN = L.K] NOJOINOPTIMIZE", {"Hash join (R)"}},
      {u"SELECT L.ID, D.ID FROM L LEFT OUTER JOIN (SELECT ID, KN FROM R WHERE ID < 50) D ON [D.KN = L.K] "
       u"NOJOINOPTIMIZE",
       {"Hash join (R)"}},
      // Three tables in a chain.
      {u"SELECT L.ID, R.ID, S.ID FROM L INNER JOIN R ON [R.K = L.K] INNER JOIN S ON [S.KN = R.KN] "
       u"NOJOINOPTIMIZE",
       {"Index scan (R.ByK)", "Hash join (S)"}},
      {u"SELECT L.ID, R.ID, S.ID FROM L LEFT OUTER JOIN R ON [R.KN = L.K] LEFT OUTER JOIN S ON [S.K2 = R.K] "
       u"NOJOINOPTIMIZE",
       {"Hash join (R)", "Index scan (S.ByK2)"}},
      {u"SELECT COUNT(*), SUM(S.ID) FROM L INNER JOIN R ON [R.KN = L.K] LEFT OUTER JOIN S ON [S.KN = L.K] "
       u"NOJOINOPTIMIZE",
       {"Hash join (S)", "Hash join (R)"}},
      // Comma-joined tables tied by an equality in the WHERE clause are hashed too (the plan has
      // no join lines for them).
      {u"SELECT L.ID, R.ID FROM L, R WHERE [R.KN = L.K] NOJOINOPTIMIZE", {}},
      {u"SELECT L.ID, R.ID FROM L, R WHERE [L.T = R.TN] AND R.ID > L.ID", {}},
      {u"SELECT L.ID, R.ID, S.ID FROM S, L, R WHERE [R.KN = L.K] AND [S.KN + 0 = R.KN] AND L.ID < 20", {}},
      // S keys on the row of R, an earlier join of L's list: each new R row looks S up again.
      {u"SELECT L.ID, R.ID, S.ID FROM L INNER JOIN R ON [R.K = L.K], S WHERE [S.ID = R.ID] NOJOINOPTIMIZE",
       {"Index scan (R.ByK)"}},
      {u"SELECT L.ID, F.ID, R.ID FROM L LEFT OUTER JOIN Few F ON F.KN = L.K, R WHERE [R.KN = L.K] "
       u"NOJOINOPTIMIZE",
       {}},
      // A table of a few rows (or a few left by its filters) is read through its join filter.
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.KN = L.K] WHERE R.ID < 20 NOJOINOPTIMIZE", {}},
      {u"SELECT L.ID, Few.ID FROM L INNER JOIN Few ON [Few.KN = L.K] NOJOINOPTIMIZE", {}},
  };
  for (const TJoinCase& each : cases) ExpectTheLoopsRows(each.Text, each.Access);
}

// An integer equality the seek or the hash matched whole is not tested again on the rows they
// name; every other is. Keys here differ by 2^32 and by their integer type: a key that stood
// for another value (a narrower type's, or the low half of a wider one) would join rows the
// loop does not.
TEST_F(JoinAccess, OnlyKeysMatchedWholeSkipTheirTest) {
  Sql(u"CREATE TABLE BL (ID INTEGER, K INTEGER, B BIGINT, S SMALLINT, PRIMARY KEY (ID))");
  Sql(u"CREATE TABLE BR (ID INTEGER, B BIGINT, BN BIGINT, S SMALLINT, SN SMALLINT, PRIMARY KEY (ID))");
  Sql(u"CREATE INDEX ByB ON BR (B)");
  Sql(u"CREATE INDEX ByS ON BR (S)");
  auto wide = [](int Id, int Every) {
    return Id % 7 == 0 ? KString(u"NULL")
                       : IntegerToStr(Id % 5) + (Id % Every == 0 ? KString(u" + 4294967296") : KString());
  };
  for (int id = 1; id <= 40; ++id)
    Sql(u"INSERT INTO BL VALUES (" + IntegerToStr(id) + u", " + IntegerToStr(id % 5) + u", " + wide(id, 2) +
        u", " + IntegerToStr(id % 5) + u")");
  for (int id = 1; id <= 60; ++id)
    Sql(u"INSERT INTO BR VALUES (" + IntegerToStr(id) + u", " + wide(id, 3) + u", " + wide(id, 3) + u", " +
        IntegerToStr(id % 5) + u", " + IntegerToStr(id % 5) + u")");
  const TJoinCase cases[] = {
      {u"SELECT BL.ID, BR.ID FROM BL INNER JOIN BR ON [BR.B = BL.B] NOJOINOPTIMIZE", {"Index scan (BR.ByB)"}},
      {u"SELECT BL.ID, BR.ID FROM BL INNER JOIN BR ON [BR.BN = BL.B] NOJOINOPTIMIZE", {"Hash join (BR)"}},
      {u"SELECT BL.ID, BR.ID FROM BL INNER JOIN BR ON [BR.S = BL.S] NOJOINOPTIMIZE", {"Index scan (BR.ByS)"}},
      {u"SELECT BL.ID, BR.ID FROM BL INNER JOIN BR ON [BR.SN = BL.S] NOJOINOPTIMIZE", {"Hash join (BR)"}},
      // Integers of two types.
      {u"SELECT BL.ID, BR.ID FROM BL INNER JOIN BR ON [BR.B = BL.K] NOJOINOPTIMIZE", {"Index scan (BR.ByB)"}},
      {u"SELECT BL.ID, BR.ID FROM BL INNER JOIN BR ON [BR.BN = BL.K] NOJOINOPTIMIZE", {"Hash join (BR)"}},
      {u"SELECT BL.ID, BR.ID FROM BL INNER JOIN BR ON [BR.S = BL.B] NOJOINOPTIMIZE", {"Index scan (BR.ByS)"}},
      // The equality with more to test beside it.
      {u"SELECT BL.ID, BR.ID FROM BL INNER JOIN BR ON [BR.B = BL.B AND BR.ID > BL.ID] NOJOINOPTIMIZE",
       {"Index scan (BR.ByB)"}},
      {u"SELECT BL.ID, BR.ID FROM BL LEFT OUTER JOIN BR ON [BR.BN = BL.B AND BR.ID > BL.ID] NOJOINOPTIMIZE",
       {"Hash join (BR)"}},
      {u"SELECT BL.ID, BR.ID FROM BL, BR WHERE [BR.BN = BL.B] AND BR.ID > BL.ID NOJOINOPTIMIZE", {}},
      {u"SELECT BL.ID, BR.ID FROM BL, BR WHERE [BR.BN = BL.K] AND BR.SN < 3", {}},
  };
  for (const TJoinCase& each : cases) ExpectTheLoopsRows(each.Text, each.Access);
}

// A hash reads the inner table's stored rows in one pass, yet names the rows for each outer row
// in the order the nested loop meets them, the order of the row file (rows stored out of key
// order, some deleted and their slots taken again); deleted rows and rows the inner table's own
// conditions refuse are left out. The same under a budget that holds the table's keys but not
// its rows' images, where the hash keeps row numbers and the joined walk reads each row again.
TEST_F(JoinAccess, AHashNamesTheInnerRowsInTheLoopsOrder) {
  Sql(u"CREATE TABLE P (ID INTEGER, KN INTEGER, TN VARCHAR(10) COLLATE \"UNI_CI\", Notes CLOB, "
      u"PRIMARY KEY (ID))");
  Sql(u"CREATE TABLE Q (ID INTEGER, KN INTEGER, TN VARCHAR(10) COLLATE \"UNI_CI\", Notes CLOB)");
  const char16_t* texts[] = {u"'ab'", u"'AB'", u"'Ab '", u"'cd'", u"NULL"};
  auto insert = [&](int Id) {
    const KString key = Id % 9 == 0 ? KString(u"NULL") : IntegerToStr(Id % 13);
    for (const char16_t* table : {u"P", u"Q"})
      Sql(KString(u"INSERT INTO ") + table + u" VALUES (" + IntegerToStr(Id) + u", " + key + u", " +
          texts[Id % 5] + u", 'note " + IntegerToStr(Id) + u"')");
  };
  for (int step = 0; step < 70; ++step) insert(step * 37 % 71 + 1);
  KString fifths = u"0";
  for (int id = 5; id <= 71; id += 5) fifths += u", " + IntegerToStr(id);
  Sql(u"DELETE FROM P WHERE ID IN (" + fifths + u")");
  Sql(u"DELETE FROM Q WHERE ID IN (" + fifths + u")");
  for (int id = 110; id > 100; --id) insert(id);
  const TJoinCase cases[] = {
      {u"SELECT L.ID, P.ID, P.Notes FROM L INNER JOIN P ON [P.KN = L.K] NOJOINOPTIMIZE", {"Hash join (P)"}},
      {u"SELECT L.ID, Q.ID, Q.Notes FROM L INNER JOIN Q ON [Q.KN = L.K] NOJOINOPTIMIZE", {"Hash join (Q)"}},
      {u"SELECT L.ID, P.ID, P.TN FROM L LEFT OUTER JOIN P ON [P.TN = L.T] NOJOINOPTIMIZE", {"Hash join (P)"}},
      {u"SELECT L.ID, Q.ID FROM L INNER JOIN Q ON [Q.KN = L.K] WHERE Q.ID > 12 NOJOINOPTIMIZE",
       {"Hash join (Q)"}},
      {u"SELECT L.ID, P.ID, Q.ID FROM L, P, Q WHERE [P.KN = L.K] AND [Q.KN + 0 = P.KN] AND P.ID < 60 "
       u"NOJOINOPTIMIZE",
       {}},
  };
  for (int64_t budget : {TKDBSessionManager::DefaultQueryMemoryBudget, int64_t{2500}}) {
    SCOPED_TRACE(budget);
    Session->WriteQueryMemoryBudget(budget);
    for (const TJoinCase& each : cases) ExpectTheLoopsRows(each.Text, each.Access, true);
  }
}

// The hash is built for each execution: a row added to the inner table between two executions
// of one prepared statement joins in the second.
TEST_F(JoinAccess, EachExecutionSeesTheInnerTableAsItIsThen) {
  for (const char16_t* text :
       {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON R.KN = L.K WHERE L.ID = 1 NOJOINOPTIMIZE",
        u"SELECT L.ID, R.ID FROM L INNER JOIN R ON R.K = L.K WHERE L.ID = 1 NOJOINOPTIMIZE"}) {
    SCOPED_TRACE(ToUtf8(text));
    TKDBLocalStatementManager* statement = Prepare(text);
    auto execute = [&] {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      return Sorted(Rows(*cursor));
    };
    try {
      const Texts before = execute();
      Sql(u"INSERT INTO R VALUES (" + IntegerToStr(1000 + static_cast<int32_t>(before.size())) +
          u", 1, 1, 'z', 'z', 'z', 'n')");
      Texts expected = before;
      expected.push_back("1|" + std::to_string(1000 + before.size()));
      EXPECT_EQ(execute(), Sorted(expected));
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }
}

// A statement keeps its plan between executions only while the tables it reads keep their
// structure. A prepared statement holds its tables, so an index is made or dropped between two
// uses of one text, each prepared through the database's statement cache (which hands the kept
// manager back while nothing changed): the next execution uses the new index, or no longer the
// dropped one, and its rows are those of the same query prepared afresh. The join reports its
// access in the plan; the single table's condition (a live result) finds its rows through it.
TEST_F(JoinAccess, AnIndexMadeOrDroppedBetweenExecutionsChangesThePlan) {
  const char16_t* changes[] = {nullptr, u"CREATE INDEX ByKN ON R (KN)", nullptr, u"DROP INDEX ByKN FROM R",
                               nullptr};
  struct Case {
    const char16_t* Text;  // one parameter, written as "?"
    Texts Access[5];       // the plan's access lines after each change
  };
  const Texts hash{"Hash join (R)"};
  const Texts seek{"Index scan (R.ByKN)"};
  const Case cases[] = {
      {u"SELECT L.ID, R.ID FROM L INNER JOIN R ON R.KN = L.K WHERE L.ID > ? NOJOINOPTIMIZE",
       {hash, seek, seek, hash, hash}},
      {u"SELECT ID, KN FROM R WHERE KN = ?", {}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Text));
    for (int32_t step = 0; step < 5; ++step) {
      if (changes[step] != nullptr) Sql(changes[step]);
      SCOPED_TRACE(changes[step] != nullptr ? ToUtf8(changes[step]) : std::string("unchanged"));
      // A new value each time: the result is built again, not reused.
      const int32_t value = step + 1;
      TKDBLocalStatementManager* statement = Prepare(each.Text);
      Texts rows;
      std::string plan;
      try {
        statement->WriteWantExecutionPlan(true);
        statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(value);
        std::unique_ptr<TKDBCursor> cursor(statement->Execute());
        rows = Sorted(Rows(*cursor));
        plan = ToUtf8(statement->ReadExecutionPlan());
      } catch (...) {
        Free(statement);
        throw;
      }
      Free(statement);
      EXPECT_EQ(AccessLines(plan), each.Access[step]);
      KString fresh = each.Text;
      fresh.replace(fresh.find(u'?'), 1, IntegerToStr(value));
      EXPECT_EQ(rows, Sorted(Run(fresh).Rows));
      EXPECT_FALSE(rows.empty());
    }
  }
}

// The inner table's index pages stay cached from one execution to the next while its file is
// unchanged. Each change below rewrites those pages between two executions of the join (keys
// moved to other rows, pages split, merged, freed and handed out again): the next execution
// gives the nested loop's rows of the table as it is then, never those of the pages kept.
TEST_F(JoinAccess, KeptIndexPagesNeverOutliveAChangeOfTheirIndex) {
  // Small pages: the index spans a root and many leaves.
  Sql(u"CREATE TABLE Big (ID INTEGER, K INTEGER, PRIMARY KEY (ID)) INDEX PAGE SIZE 2048");
  Sql(u"CREATE INDEX ByBK ON Big (K)");
  for (int id = 1; id <= 1200; ++id)
    Sql(u"INSERT INTO Big VALUES (" + IntegerToStr(id) + u", " + IntegerToStr(id % 400) + u")");
  const char16_t* join = u"SELECT L.ID, Big.ID FROM L INNER JOIN Big ON [Big.K = L.K] NOJOINOPTIMIZE";
  const Texts seek{"Index scan (Big.ByBK)"};
  auto rows = [&] { return Sorted(Run(OnAsWritten(join)).Rows); };
  ExpectTheLoopsRows(join, seek);
  const Texts first = rows();

  // Rolled back: the session's cached changes go, the pages the disk holds come back.
  Database->StartTransaction(TKDBStringsArray{}, -1);
  Sql(u"UPDATE Big SET K = (K + 5) MOD 400 WHERE ID <= 800");
  ExpectTheLoopsRows(join, seek);
  EXPECT_NE(rows(), first) << "the change moved keys the join meets";
  Database->Rollback();
  ExpectTheLoopsRows(join, seek);
  EXPECT_EQ(rows(), first);

  struct TChange {
    const char* Name;
    std::vector<const char16_t*> Statements;
  };
  const TChange changes[] = {
      {"committed update", {u"UPDATE Big SET K = (K + 7) MOD 400 WHERE ID > 300"}},
      {"deletes that free and merge leaves", {u"DELETE FROM Big WHERE ID MOD 4 <> 1"}},
      {"inserts that reuse the freed pages",
       {u"INSERT INTO Big SELECT ID + 5000, (ID * 3) MOD 13 FROM Big WHERE ID < 600"}},
      {"index dropped and made again over other keys",
       {u"DROP INDEX ByBK FROM Big", u"UPDATE Big SET K = 12 - K MOD 13", u"CREATE INDEX ByBK ON Big (K)"}},
  };
  for (const TChange& change : changes) {
    SCOPED_TRACE(change.Name);
    const Texts before = rows();
    for (const char16_t* statement : change.Statements) Sql(statement);
    ExpectTheLoopsRows(join, seek);
    EXPECT_NE(rows(), before) << "the change reached the rows the join meets";
  }
}

// A seek lists a key's rows wherever the leaves cut them: on small pages key 3 fills several
// leaves, the keys meet leaf boundaries, 7 lies between keys, 0, 1, 11 and 12 lie beyond either
// end and NULL keys fill leaves of their own. Rows then added and removed split and merge the
// leaves the keys lie on; each execution gives the nested loop's rows.
TEST_F(JoinAccess, ASeekListsKeysWhereverTheLeavesCutThem) {
  Sql(u"CREATE TABLE Dup (ID INTEGER, K INTEGER, PRIMARY KEY (ID)) INDEX PAGE SIZE 2048");
  Sql(u"CREATE INDEX ByDK ON Dup (K)");
  const int keys[] = {2, 3, 3, 3, 4, 5, 6, 8, 9, 10};
  for (int id = 1; id <= 1500; ++id)
    Sql(u"INSERT INTO Dup VALUES (" + IntegerToStr(id) + u", " +
        (id % 11 == 0 ? KString(u"NULL") : IntegerToStr(keys[id % 10])) + u")");
  const char16_t* joins[] = {
      u"SELECT L.ID, Dup.ID FROM L INNER JOIN Dup ON [Dup.K = L.K] NOJOINOPTIMIZE",
      u"SELECT L.ID, Dup.ID FROM L LEFT OUTER JOIN Dup ON [Dup.K = L.K AND Dup.ID > 40 * L.ID] NOJOINOPTIMIZE",
  };
  const Texts seek{"Index scan (Dup.ByDK)"};
  const char* changes[] = {"as filled", "key 3 thinned, its leaves merged", "keys 4 and 5 grown, their leaves split"};
  const char16_t* statements[] = {u"DELETE FROM Dup WHERE K = 3 AND ID MOD 5 <> 0",
                                  u"INSERT INTO Dup SELECT ID + 5000, 9 - K FROM Dup WHERE K IN (4, 5, 9)"};
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(changes[step]);
    if (step > 0) Sql(statements[step - 1]);
    for (const char16_t* join : joins) ExpectTheLoopsRows(join, seek);
  }
}

// One prepared seek serves every execution and every outer row with the value side as it reads
// then: the parameter and the outer row's columns change under it, the side turns NULL for some
// rows, and a run with the first value again gives the first run's rows. Each run's rows are
// those of the nested loop with the same parameter.
TEST_F(JoinAccess, ASeekFollowsItsValueSideAcrossRowsAndExecutions) {
  const char16_t* joins[] = {
      u"SELECT L.ID, R.ID FROM L INNER JOIN R ON [R.K = L.K + ?] NOJOINOPTIMIZE",
      u"SELECT L.ID, R.ID FROM L LEFT OUTER JOIN R ON [R.K = CASE WHEN L.ID > ? THEN L.K END] NOJOINOPTIMIZE",
  };
  auto execute = [&](TKDBLocalStatementManager* Statement, int32_t Param) {
    Statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(Param);
    std::unique_ptr<TKDBCursor> cursor(Statement->Execute());
    return Rows(*cursor);
  };
  for (const char16_t* join : joins) {
    SCOPED_TRACE(ToUtf8(OnAsWritten(join)));
    TKDBLocalStatementManager* seek = Prepare(OnAsWritten(join));
    TKDBLocalStatementManager* loop = Prepare(OnForTheLoop(join));
    try {
      seek->WriteWantExecutionPlan(true);
      Texts first;
      for (int32_t param : {0, 2, 20, -3, 0}) {
        SCOPED_TRACE("parameter " + std::to_string(param));
        const Texts rows = execute(seek, param);
        EXPECT_EQ(AccessLines(ToUtf8(seek->ReadExecutionPlan())), Texts{"Index scan (R.ByK)"});
        EXPECT_EQ(rows, execute(loop, param));
        if (first.empty()) {
          first = rows;
          EXPECT_FALSE(first.empty());
        } else if (param == 0) {
          EXPECT_EQ(rows, first);
        }
      }
    } catch (...) {
      Free(seek);
      Free(loop);
      throw;
    }
    Free(seek);
    Free(loop);
  }
}

// One prepared join runs with values that swing which table drives (the filters and seeks are
// made again on the other side each time) while rows come and go through this session and
// another one, held open between the executions; then, freed into the statement cache between two
// executions (a table in use keeps its structure) and prepared again from it, while an index goes
// and comes back, another index goes (the indexes after it are numbered anew) and comes back over
// other keys, and a column is added. Index navigators a freed filter leaves serve the next filter
// of its cursor; each execution still gives the rows of the text prepared afresh with its values.
TEST_F(JoinAccess, APreparedJoinsFiltersFollowValuesRowsAndIndexesBetweenExecutions) {
  Session->WriteStatementCacheSize(4);
  TKDBMixedSessionManager& other = OpenFullSession();
  testing::LoginAsAdministrator(other);
  auto* otherDatabase = static_cast<TKDBLocalDatabaseManager*>(other.OpenDatabase(u"Meet", ltShared));
  auto otherSql = [&](const KString& Text) { testing::RunStatement(*otherDatabase, Text); };
  const KString text = u"SELECT L.ID, R.ID, R.T FROM L INNER JOIN R ON R.K = L.K WHERE L.ID < ? AND R.ID < ?";
  struct TStep {
    const char* Change;
    bool Structure;  // run while the statement waits in the cache
    std::function<void()> Do;
  };
  const TStep steps[] = {
      {"none", false, [] {}},
      {"none again", false, [] {}},
      {"rows added here", false,
       [&] { Sql(u"INSERT INTO R SELECT ID + 100, K, KN, T, TN, TD, Notes FROM R WHERE ID < 30"); }},
      {"rows removed here", false, [&] { Sql(u"DELETE FROM L WHERE ID MOD 3 = 0"); }},
      {"rows added by another session", false,
       [&] { otherSql(u"INSERT INTO L SELECT ID + 100, K, T, TD, F FROM L WHERE ID < 20"); }},
      {"rows removed by another session", false, [&] { otherSql(u"DELETE FROM R WHERE ID MOD 4 = 1"); }},
      {"the seek's index dropped", true, [&] { Sql(u"DROP INDEX ByK FROM R"); }},
      {"the seek's index made again", true, [&] { Sql(u"CREATE INDEX ByK ON R (K)"); }},
      {"an index before it dropped", true, [&] { Sql(u"DROP INDEX ByT FROM R"); }},
      {"an index over other keys in its place", true, [&] { Sql(u"CREATE INDEX ByT ON R (KN)"); }},
      {"a column added", true, [&] { Sql(u"ALTER TABLE R ADD COLUMN Extra INTEGER"); }},
  };
  TKDBLocalStatementManager* statement = Prepare(text);
  try {
    for (const TStep& step : steps) {
      SCOPED_TRACE(step.Change);
      if (step.Structure) {
        Free(statement);
        statement = nullptr;
        step.Do();
        statement = Prepare(text);
      } else {
        step.Do();
      }
      // Each change is met by both join orders: L drives (few of its rows pass), then R.
      for (int32_t turn = 0; turn < 2; ++turn) {
        const int32_t belowL = turn == 0 ? 8 : 200;
        const int32_t belowR = turn == 0 ? 200 : 8;
        SCOPED_TRACE("L.ID < " + std::to_string(belowL) + ", R.ID < " + std::to_string(belowR));
        statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(belowL);
        statement->ReadParamValues()->ReadItems(1)->WriteAsInteger(belowR);
        std::unique_ptr<TKDBCursor> cursor(statement->Execute());
        const Texts rows = Sorted(Rows(*cursor));
        cursor.reset();
        KString fresh = text;
        fresh.replace(fresh.find(u'?'), 1, IntegerToStr(belowL));
        fresh.replace(fresh.find(u'?'), 1, IntegerToStr(belowR));
        EXPECT_EQ(rows, Sorted(Query(fresh)));
        EXPECT_FALSE(rows.empty());
      }
    }
  } catch (...) {
    if (statement != nullptr) Free(statement);
    otherDatabase->Close(false);
    throw;
  }
  Free(statement);
  otherDatabase->Close(false);
}

// A seek of an integer key of each width reads the stored numbers straight off its pages: keys
// of a many-levelled index that are negative, differ only above their low 32 bits, repeat or
// are NULL give the nested loop's rows, through an inner and an outer join.
TEST_F(JoinAccess, ASeekReadsIntegerKeysOfEveryWidth) {
  const char* columns = "S SMALLINT, I INTEGER, B BIGINT, D DECIMAL(18,4)";
  Sql(FromUtf8(std::string("CREATE TABLE W (ID INTEGER, ") + columns + ", PRIMARY KEY (ID)) INDEX PAGE SIZE 2048"));
  Sql(FromUtf8(std::string("CREATE TABLE WL (ID INTEGER, ") + columns + ", PRIMARY KEY (ID))"));
  for (const char16_t* column : {u"S", u"I", u"B", u"D"})
    Sql(KString(u"CREATE INDEX By") + column + u" ON W (" + column + u")");
  // Row Id's keys, NULL every Every-th; Spread moves the values the driver looks for past the
  // stored ones at both ends.
  auto keys = [](int Id, int Every, int Spread) {
    if (Id % Every == 0) return KString(u"NULL, NULL, NULL, NULL");
    const int step = Id % (31 + Spread) - 15 - Spread / 2;
    return IntegerToStr(step * 1000) + u", " + IntegerToStr(step * 100000007) + u", " + IntegerToStr(step) +
           u" * 4294967296 + " + IntegerToStr(Id % 3) + u", " + IntegerToStr(step) + u".2500";
  };
  for (int id = 1; id <= 1200; ++id)
    Sql(u"INSERT INTO W VALUES (" + IntegerToStr(id) + u", " + keys(id, 13, 0) + u")");
  for (int id = 1; id <= 50; ++id)
    Sql(u"INSERT INTO WL VALUES (" + IntegerToStr(id) + u", " + keys(id * 7, 11, 4) + u")");
  for (const char16_t* column : {u"S", u"I", u"B", u"D"}) {
    const KString on = KString(u"[W.") + column + u" = WL." + column + u"]";
    const Texts seek{"Index scan (W.By" + ToUtf8(column) + ")"};
    ExpectTheLoopsRows((u"SELECT WL.ID, W.ID FROM WL INNER JOIN W ON " + on + u" NOJOINOPTIMIZE").c_str(), seek);
    ExpectTheLoopsRows(
        (u"SELECT WL.ID, W.ID FROM WL LEFT OUTER JOIN W ON " + on + u" AND W.ID > 20 * WL.ID NOJOINOPTIMIZE")
            .c_str(),
        seek);
  }
}

// A seek of one integer key column goes from the outer row's integer straight to the index's
// bytes; every other seek prepares its value as ever. Either way it meets the nested loop's
// rows: a value side of the key's own type or of another one (BIGINT values past the INTEGER
// range, FLOAT, SMALLINT), NULLs on both sides, a descending key, a unique key, and a key of
// two columns bound by its first alone or by both.
TEST_F(JoinAccess, ASeekOfOneIntegerMeetsTheLoopsRowsWhateverItsValueAndKey) {
  Sql(u"CREATE TABLE X (ID INTEGER, K INTEGER, PRIMARY KEY (ID)) INDEX PAGE SIZE 2048");
  Sql(u"CREATE INDEX ByKDown ON X (K DESC)");
  Sql(u"CREATE TABLE Y (ID INTEGER, J INTEGER, K INTEGER, PRIMARY KEY (ID)) INDEX PAGE SIZE 2048");
  Sql(u"CREATE INDEX ByJK ON Y (J, K)");
  Sql(u"CREATE TABLE XL (ID INTEGER, K INTEGER, J INTEGER, B BIGINT, S SMALLINT, F FLOAT, PRIMARY KEY (ID))");
  // Keys repeat across leaves, NULL every Every-th; the driver's values reach past the stored
  // ones at both ends. Y's K is twice its J; the driver's K is that for even IDs alone.
  auto key = [](int Id, int Every, int Spread) -> std::optional<int> {
    if (Id % Every == 0) return std::nullopt;
    return Id % (23 + Spread) - 11 - Spread / 2;
  };
  auto text = [](std::optional<int> Key, int Times = 1, int Plus = 0) {
    return Key ? IntegerToStr(*Key * Times + Plus) : KString(u"NULL");
  };
  for (int id = 1; id <= 900; ++id) {
    Sql(u"INSERT INTO X VALUES (" + IntegerToStr(id) + u", " + text(key(id, 13, 0)) + u")");
    Sql(u"INSERT INTO Y VALUES (" + IntegerToStr(id) + u", " + text(key(id, 17, 0)) + u", " +
        text(key(id, 17, 0), 2) + u")");
  }
  // B: the key, or for every fifth row a value past the INTEGER range; F: the key, a half more
  // for odd IDs.
  for (int id = 1; id <= 40; ++id) {
    const std::optional<int> k = key(id * 5, 11, 6), j = key(id * 7, 9, 6);
    Sql(u"INSERT INTO XL VALUES (" + IntegerToStr(id) + u", " + text(k) + u", " + text(j) + u", " +
        (id % 5 == 0 ? IntegerToStr(id * 4) + u" * 4294967296" : text(k)) + u", " + text(k) + u", " +
        text(k) + (k && id % 2 == 1 ? u" + 0.5" : u"") + u")");
  }
  struct TCase {
    const char16_t* Join;
    const char* Index;
  };
  const TCase cases[] = {
      {u"X ON [X.K = XL.K]", "X.ByKDown"},
      {u"X ON [X.K = XL.B]", "X.ByKDown"},
      {u"X ON [X.K = XL.S]", "X.ByKDown"},
      {u"X ON [X.K = XL.F]", "X.ByKDown"},
      {u"X ON [X.ID = XL.K + 20]", "X.PrimaryKey"},
      {u"X ON [X.ID = XL.B]", "X.PrimaryKey"},
      {u"Y ON [Y.J = XL.J]", "Y.ByJK"},
      {u"Y ON [Y.J = XL.J AND Y.K = XL.J * (2 - XL.ID MOD 2)]", "Y.ByJK"},
  };
  for (const TCase& test : cases) {
    const Texts seek{std::string("Index scan (") + test.Index + ")"};
    const KString inner = KString(test.Join).substr(0, 1);
    ExpectTheLoopsRows(
        (u"SELECT XL.ID, " + inner + u".ID FROM XL INNER JOIN " + test.Join + u" NOJOINOPTIMIZE").c_str(),
        seek);
    ExpectTheLoopsRows((u"SELECT XL.ID, " + inner + u".ID FROM XL LEFT OUTER JOIN " + test.Join + u" AND " +
                        inner + u".ID > 10 * XL.ID NOJOINOPTIMIZE")
                           .c_str(),
                       seek);
  }
}

// A hash reads an integer key of each width from the inner row as the comparison reads it:
// negative keys stay negative whatever width they are compared with, and NULL keys on either
// side join nothing.
TEST_F(JoinAccess, AHashReadsIntegerKeysOfEveryWidth) {
  Sql(u"CREATE TABLE HW (ID INTEGER, S SMALLINT, I INTEGER, B BIGINT, PRIMARY KEY (ID))");
  Sql(u"CREATE TABLE HL (ID INTEGER, S SMALLINT, I INTEGER, B BIGINT, PRIMARY KEY (ID))");
  auto keys = [](int Id, int Every) {
    if (Id % Every == 0) return KString(u"NULL, NULL, NULL");
    const KString key = IntegerToStr(Id % 23 - 11);
    return key + u", " + key + u", " + key;
  };
  for (int id = 1; id <= 80; ++id) Sql(u"INSERT INTO HW VALUES (" + IntegerToStr(id) + u", " + keys(id, 9) + u")");
  for (int id = 1; id <= 30; ++id)
    Sql(u"INSERT INTO HL VALUES (" + IntegerToStr(id) + u", " + keys(id * 5, 4) + u")");
  for (const char16_t* inner : {u"S", u"I", u"B"})
    for (const char16_t* outer : {u"S", u"I", u"B"}) {
      const KString on = KString(u"[HW.") + inner + u" = HL." + outer + u"]";
      ExpectTheLoopsRows((u"SELECT HL.ID, HW.ID FROM HL LEFT OUTER JOIN HW ON " + on + u" NOJOINOPTIMIZE").c_str(),
                         {"Hash join (HW)"}, true);
    }
}

// The row an outer join shows for an unmatched row holds NULL in every inner column, also in
// columns with a default (a constant or an expression): it is no new row of the inner table.
// Whichever way the table was reached, and before and after a default is given or dropped, the
// rows agree; a row inserted after the change takes the table's defaults as they are then.
TEST_F(JoinAccess, AnUnmatchedRowShowsNullsWhateverTheInnerDefaults) {
  Sql(u"CREATE TABLE DV (ID INTEGER, K INTEGER, KN INTEGER, C INTEGER DEFAULT 7, E VARCHAR(10) DEFAULT "
      u"'d' || 'e', P INTEGER, PRIMARY KEY (ID))");
  Sql(u"CREATE INDEX ByDK ON DV (K)");
  Sql(u"CREATE TABLE NV (ID INTEGER, K INTEGER, KN INTEGER, C INTEGER, PRIMARY KEY (ID))");
  Sql(u"CREATE INDEX ByNK ON NV (K)");
  for (int id = 1; id <= 40; ++id) {
    const KString key = IntegerToStr(id % 6);
    Sql(u"INSERT INTO DV VALUES (" + IntegerToStr(id) + u", " + key + u", " + key + u", " + IntegerToStr(id) +
        u", 'r" + IntegerToStr(id) + u"', " + IntegerToStr(id * 2) + u")");
    Sql(u"INSERT INTO NV VALUES (" + IntegerToStr(id) + u", " + key + u", " + key + u", " + IntegerToStr(id) +
        u")");
  }
  // L's keys run to 12: its rows with keys 6 to 12 (and NULL) have no partner.
  const TJoinCase cases[] = {
      {u"SELECT L.ID, DV.ID, DV.C, DV.E, DV.P FROM L LEFT OUTER JOIN DV ON [DV.K = L.K] NOJOINOPTIMIZE",
       {"Index scan (DV.ByDK)"}},
      {u"SELECT L.ID, DV.ID, DV.C, DV.E, DV.P FROM L LEFT OUTER JOIN DV ON [DV.KN = L.K] NOJOINOPTIMIZE",
       {"Hash join (DV)"}},
      {u"SELECT L.ID, NV.ID, NV.C FROM L LEFT OUTER JOIN NV ON [NV.K = L.K] NOJOINOPTIMIZE",
       {"Index scan (NV.ByNK)"}},
      {u"SELECT L.ID, NV.ID, NV.C FROM L LEFT OUTER JOIN NV ON [NV.KN = L.K] NOJOINOPTIMIZE",
       {"Hash join (NV)"}},
  };
  for (const TJoinCase& each : cases) ExpectTheLoopsRows(each.Text, each.Access, true);
  // What the unmatched rows show, pinned: L's row 7 has a NULL key, its row 12 the key 12.
  auto unmatched = [&](const char16_t* Text) {
    Texts rows;
    for (const std::string& row : Run(Text).Rows)
      if (row.rfind("7|", 0) == 0 || row.rfind("12|", 0) == 0) rows.push_back(row);
    return rows;
  };
  const auto nullRows = [&] {
    EXPECT_EQ(unmatched(u"SELECT L.ID, DV.ID, DV.C, DV.E, DV.P FROM L LEFT OUTER JOIN DV ON DV.K = L.K "
                        u"NOJOINOPTIMIZE"),
              (Texts{"7|NULL|NULL|NULL|NULL", "12|NULL|NULL|NULL|NULL"}));
    EXPECT_EQ(unmatched(u"SELECT L.ID, NV.ID, NV.C FROM L LEFT OUTER JOIN NV ON NV.K = L.K NOJOINOPTIMIZE"),
              (Texts{"7|NULL|NULL", "12|NULL|NULL"}));
  };
  nullRows();
  Sql(u"ALTER TABLE NV ALTER COLUMN C SET 5");
  Sql(u"ALTER TABLE DV ALTER COLUMN C DROP DEFAULT");
  nullRows();
  for (const TJoinCase& each : cases) ExpectTheLoopsRows(each.Text, each.Access, true);
  Sql(u"INSERT INTO NV (ID, K, KN) VALUES (100, 99, 99)");
  Sql(u"INSERT INTO DV (ID, K, KN) VALUES (100, 99, 99)");
  EXPECT_EQ(Run(u"SELECT NV.C, DV.C, DV.E FROM NV, DV WHERE NV.ID = 100 AND DV.ID = 100").Rows,
            (Texts{"5|NULL|de"}));
}

}  // namespace
}  // namespace kdb
