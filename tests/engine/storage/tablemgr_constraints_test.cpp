// The table manager's constraints: a table of cases (NOT NULL, keys, foreign keys both ways and
// onto the table itself, checks) with their codes, messages and typed reasons; a refused change
// leaves rows, indexes and the other table untouched.
#include <optional>

#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

// Teams (Code VARCHAR(5) primary key) and Divers (ID primary key, Name NOT NULL, Email unique,
// Team -> Teams.Code, Mentor -> Divers.ID, Age with a check "Age >= 10").
void BuildDivers(TableBuilder& Build) {
  Build.Table(u"Teams");
  Build.Column(u"Code", DataTypeCharacter, 5);
  TKDBConstraint* teamKey = Build.Key(u"PK_Teams", ConstraintTypePrimaryKey, {u"Code"});
  TKDBBaseTable* teams = Build.Current();
  Build.Table(u"Divers");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 20)->WriteRequired(true);
  Build.Column(u"Email", DataTypeCharacter, 30);
  Build.Column(u"Team", DataTypeCharacter, 5);
  Build.Column(u"Mentor", DataTypeInteger);
  Build.Column(u"Age", DataTypeInteger);
  TKDBConstraint* diverKey = Build.Key(u"PK_Divers", ConstraintTypePrimaryKey, {u"ID"});
  Build.Key(u"UQ_Email", ConstraintTypeUnique, {u"Email"});
  Build.ForeignKey(u"FK_Team", {u"Team"}, teams, teamKey, {u"Code"});
  Build.ForeignKey(u"FK_Mentor", {u"Mentor"}, Build.Current(), diverKey, {u"ID"});
  Build.Check(u"CK_Age", u"Age >= 10");
}

constexpr int32_t DivID = 1, DivName = 2, DivEmail = 3, DivTeam = 4, DivMentor = 5, DivAge = 6;

struct Diver {
  std::optional<int32_t> ID;
  std::optional<std::string> Name, Email, Team;
  std::optional<int32_t> Mentor, Age;
};

RowClient::TFill DiverRow(const Diver& Row) {
  return [Row](TKDBRowsetRowValues& Values) {
    auto text = [&](int32_t Position, const std::optional<std::string>& Value) {
      if (Value) Values.GetValue(Position)->WriteAsString(FromUtf8(*Value));
    };
    auto number = [&](int32_t Position, const std::optional<int32_t>& Value) {
      if (Value) Values.GetValue(Position)->WriteAsInteger(*Value);
    };
    number(DivID, Row.ID);
    text(DivName, Row.Name);
    text(DivEmail, Row.Email);
    text(DivTeam, Row.Team);
    number(DivMentor, Row.Mentor);
    number(DivAge, Row.Age);
  };
}

class ConstraintTest : public TableManagerTest {
 protected:
  void SetUp() override {
    Session = NewSession(BuildDivers);
    // The check: Age >= 10, NULL for a NULL age.
    Session->Services.Evaluate = [](TKDBRowValues& Row, TKDBValue& Target) {
      TKDBRowValue* age = Row.GetValue(DivAge);
      if (age->ReadNull())
        Target.WriteNull(true);
      else
        Target.WriteAsBoolean(age->ReadAsInteger() >= 10);
    };
    Teams = &Session->Open(u"Teams");
    Divers = &Session->Open(u"Divers");
    RowClient teams(*Teams);
    teams.Insert([](TKDBRowsetRowValues& Values) { Values.GetValue(1)->WriteAsString(u"AUS"); });
    RowClient divers(*Divers);
    First = divers.Insert(DiverRow({1, "Ada", "ada@x", "AUS", {}, 20}));
    Second = divers.Insert(DiverRow({2, "Bo", {}, "AUS", 1, 30}));
  }

  std::unique_ptr<TableSession> Session;
  TKDBTableManager* Teams = nullptr;
  TKDBTableManager* Divers = nullptr;
  int32_t First = 0, Second = 0;
};

struct Refusal {
  const char* Case;
  std::function<void(RowClient& Divers, RowClient& Teams, int32_t First, int32_t Second)> Act;
  int32_t Code;
  TKDBErrorReason Reason;
  const char* Message;
};

TEST_F(ConstraintTest, RefusedChangesGiveTheirMessageAndLeaveEveryFileAsItWas) {
  const std::vector<Refusal> cases = {
      {"NOT NULL",
       [](RowClient& D, RowClient&, int32_t, int32_t) {
         D.Insert(DiverRow({3, {}, {}, {}, {}, {}}));
       },
       1004, erRequiredColumn, "The column Name in the table Divers cannot be NULL"},
      {"NULL in the primary key",
       [](RowClient& D, RowClient&, int32_t, int32_t) {
         D.Insert(DiverRow({{}, "Cy", {}, {}, {}, {}}));
       },
       1004, erPrimaryKeyViolated,
       "The primary key constraint PK_Divers for the table Divers has been violated (NULL values are not "
       "allowed in a primary key)"},
      {"duplicate primary key",
       [](RowClient& D, RowClient&, int32_t, int32_t) {
         D.Insert(DiverRow({1, "Cy", {}, {}, {}, {}}));
       },
       1004, erPrimaryKeyViolated,
       "The primary key constraint PK_Divers for the table Divers has been violated (Duplicate key 1 found)"},
      {"duplicate unique key on update",
       [](RowClient& D, RowClient&, int32_t, int32_t Second) {
         D.Update(Second, [](TKDBRowsetRowValues& V) { V.GetValue(DivEmail)->WriteAsString(u"ada@x"); });
       },
       1004, erUniqueViolated,
       "The unique constraint UQ_Email for the table Divers has been violated (Duplicate key ada@x found)"},
      {"missing foreign key",
       [](RowClient& D, RowClient&, int32_t, int32_t) {
         D.Insert(DiverRow({3, "Cy", {}, "NZL", {}, {}}));
       },
       1004, erForeignKeyViolated,
       "The foreign key constraint FK_Team for the table Divers has been violated (The foreign key NZL does "
       "not match any existing primary or unique key in the table Teams)"},
      {"referenced key deleted", [](RowClient& D, RowClient&, int32_t First, int32_t) { D.Delete(First); },
       1004, erForeignKeyViolated,
       "The foreign key constraint FK_Mentor for the table Divers has been violated (Foreign keys exist "
       "which "
       "refer to the primary or unique key 1 in the table Divers)"},
      {"referenced key of another table deleted",
       [](RowClient&, RowClient& T, int32_t, int32_t) { T.Delete(1); }, 1004, erForeignKeyViolated,
       "The foreign key constraint FK_Team for the table Divers has been violated (Foreign keys exist which "
       "refer to the primary or unique key AUS in the table Teams)"},
      {"check False",
       [](RowClient& D, RowClient&, int32_t, int32_t) {
         D.Insert(DiverRow({3, "Cy", {}, {}, {}, 5}));
       },
       1004, erCheckViolated,
       "The check constraint CK_Age for the table Divers has been violated (Check expression evaluated to "
       "False)"},
  };
  std::vector<ByteVector> before = DiskFiles(u"Divers", false);
  std::vector<ByteVector> teamsBefore = DiskFiles(u"Teams", false);
  std::map<int32_t, std::string> rows = StoredRows(*Divers);
  RowClient divers(*Divers), teams(*Teams);
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.Case);
    try {
      refusal.Act(divers, teams, First, Second);
      ADD_FAILURE() << "accepted";
    } catch (const EKDBException& error) {
      EXPECT_EQ(error.ErrorCode(), refusal.Code);
      EXPECT_EQ(error.ReadReason(), refusal.Reason);
      EXPECT_EQ(ToUtf8(error.ErrorMsg()), refusal.Message);
    }
    EXPECT_EQ(DiskFiles(u"Divers", false), before);
    EXPECT_EQ(DiskFiles(u"Teams", false), teamsBefore);
    EXPECT_EQ(StoredRows(*Divers), rows);
  }
  ExpectRowsAndIndexesAgree(*Divers);
}

TEST_F(ConstraintTest, AKeyRowThatCannotBeUnlockedFailsTheChangeNamingTheForeignKey) {
  std::vector<ByteVector> before = DiskFiles(u"Divers", false);
  FaultSwitch unlock(u"Teams.KDBTbl", os::opUnlock);
  unlock.Armed = true;
  KString message;
  RowClient divers(*Divers);
  EXPECT_EQ(ErrorCodeOf([&] { divers.Insert(DiverRow({3, "Cy", {}, "AUS", {}, {}})); }, &message), 1006);
  unlock.Armed = false;
  EXPECT_EQ(
      message,
      u"The foreign key constraint FK_Team for the table Divers has been violated (Cannot unlock a primary "
      u"or unique key AUS in the table Teams)");
  EXPECT_EQ(DiskFiles(u"Divers", false), before) << "the change did not happen";
  ExpectRowsAndIndexesAgree(*Divers);
}

TEST_F(ConstraintTest, AcceptedCasesOfNullsSelfReferenceAndUnchangedKeys) {
  RowClient divers(*Divers);
  // Any number of rows whose unique key is all NULL; a NULL foreign key is not checked.
  EXPECT_GT(divers.Insert(DiverRow({3, "Cy", {}, {}, {}, {}})), 0);
  EXPECT_GT(divers.Insert(DiverRow({4, "Di", {}, {}, {}, {}})), 0);
  // A row that refers to itself inserts.
  EXPECT_GT(divers.Insert(DiverRow({5, "Ed", {}, "AUS", 5, 12})), 0);
  // A NULL check result passes; an update that keeps its unique key is no duplicate of itself.
  EXPECT_TRUE(divers.Update(First, [](TKDBRowsetRowValues& V) {
    V.GetValue(DivAge)->WriteNull(true);
    V.GetValue(DivEmail)->WriteAsString(u"ada@x");
  }));
  // Deleting a row nobody refers to works; the key it referred to is then free.
  EXPECT_TRUE(divers.Delete(Second));
  EXPECT_TRUE(divers.Delete(First));
  ExpectRowsAndIndexesAgree(*Divers);
}

// Keys inserted in ascending order are checked past the highest key without a look at its leaf
// while the tree is as the insert before left it. Keys ending a leaf other than the last (odd
// keys among even ones over several leaves), a duplicate of the highest key, keys freed by a
// delete and by a refused insert, and a key another session added are each judged as the tree
// stands.
TEST_F(ConstraintTest, KeysInsertedInAscendingOrderAreJudgedAsTheTreeStands) {
  RowClient divers(*Divers);
  auto insert = [&](RowClient& Client, int32_t ID) {
    return Client.Insert(DiverRow({ID, "Cy", {}, {}, {}, {}}));
  };
  auto refused = [&](int32_t ID) {
    SCOPED_TRACE("ID " + std::to_string(ID));
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { insert(divers, ID); }, &message), 1004);
    EXPECT_NE(message.find(u"Duplicate key " + IntToKStr(ID) + u" found"), KString::npos) << ToUtf8(message);
  };
  // Several leaves of even keys, then the odd keys between them: each leaf's last odd key ends
  // it, and the next one belongs to the leaf after.
  for (int32_t id = 10; id < 1400; id += 2) insert(divers, id);
  for (int32_t id = 11; id < 1400; id += 2) insert(divers, id);
  for (int32_t id = 1400; id <= 1460; ++id) insert(divers, id);
  refused(1460);
  EXPECT_GT(insert(divers, 1461), 0) << "the key after a refused one";
  refused(1461);
  const int32_t last = insert(divers, 1462);
  EXPECT_TRUE(divers.Delete(last));
  EXPECT_GT(insert(divers, 1462), 0) << "the highest key, freed by a delete";
  auto other = NewSession(BuildDivers);
  RowClient peer(other->Open(u"Divers"));
  EXPECT_GT(insert(peer, 1463), 0);
  refused(1463);
  EXPECT_GT(insert(divers, 1464), 0);
  ExpectRowsAndIndexesAgree(*Divers);
}

}  // namespace
}  // namespace kdb::testing
