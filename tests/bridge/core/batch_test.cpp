// Batches over the scoreboard connection, penalty texts, half points and the name variants of
// the dive page.
#include <gtest/gtest.h>

#include <map>

#include "bridge_fixture.h"

namespace tidewell::testing {
namespace {

// The lines of a batch, split after each end-of-transmission byte.
std::vector<std::string> Lines(const std::string& batch) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = batch.find('\x04'); end != std::string::npos; end = batch.find('\x04', start)) {
    lines.push_back(batch.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// The line of a batch that starts with a prefix.
std::string LineOf(const std::string& batch, std::string_view prefix) {
  for (const std::string& line : Lines(batch))
    if (line.starts_with(B(prefix))) return line;
  return "<missing>";
}

// Every core test runs over in-memory tables and over the engine's tables.
INSTANTIATE_TEST_SUITE_P(Tables, BridgeTest, ::testing::Values(tkMemory, tkEngine), TablesKindName);

TEST_P(BridgeTest, OneConnectionPerBatch) {
  DM.ChangeTemplate(6);
  ASSERT_EQ(Link.Batches.size(), 1u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G01<04><0D><0A>"));
  EXPECT_FALSE(Link.IsConnected);

  // Nothing pending: no connection at all.
  DM.TCPOutput();
  DM.ChangeTemplate(0);
  DM.ChangeTemplate(11);
  EXPECT_EQ(Link.Batches.size(), 1u);

  // A template outside 1..10 still sends what is pending.
  DM.Clear();
  DM.Clear();
  EXPECT_EQ(Link.Batches.size(), 1u);
  DM.ChangeTemplate(42);
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[1], B("<01><02><0C><04><01><02><0C><04><0D><0A>"));
}

TEST_P(BridgeTest, FailedBatchIsLostAndTheConnectionClosed) {
  Link.FailConnect = true;
  DM.PendingLines.push_back(u"x");
  EXPECT_THROW(DM.ChangeTemplate(5), kdb::EOSError);
  EXPECT_TRUE(DM.PendingLines.empty());

  Link.FailConnect = false;
  Link.FailWrite = true;
  EXPECT_THROW(DM.ChangeTemplate(5), kdb::EOSError);
  EXPECT_FALSE(Link.IsConnected);
  EXPECT_TRUE(DM.PendingLines.empty());

  Link.FailWrite = false;
  DM.ChangeTemplate(5);
  EXPECT_EQ(Link.Batches.back(), B("<01><12>2<14>G02<04>\r\n"));
}

TEST_P(BridgeTest, EachPageGoesWholeIntoItsOwnBatch) {
  TTransfer message = IndividualDive();
  message.Fields[u"SBMode"] = u"3";
  message.Fields[u"M2"] = u"Medals at 16:00";
  Import(message);
  ASSERT_EQ(Link.Batches.size(), 2u);
  const std::string page = Link.Batches[1];
  Link.Batches.clear();

  // A template left pending goes in front of the next page, in the same batch.
  DM.Clear();
  DM.SendMessageData();
  // A page whose batch fails is lost whole: the pages after it carry neither its lines nor less
  // than their own.
  Link.FailWrite = true;
  EXPECT_THROW(DM.SendMessageData(), kdb::EOSError);
  Link.FailWrite = false;
  DM.SendMessageData();
  // What a caller left pending by hand goes first as well.
  DM.PendingLines.push_back(u"x");
  DM.SendMessageData();
  DM.SendMessageData();

  ASSERT_EQ(Link.Batches.size(), 5u);
  EXPECT_EQ(Link.Batches[0], B("<01><02><0C><04>") + page);
  EXPECT_EQ(Link.Batches[1], "");
  EXPECT_EQ(Link.Batches[2], page);
  EXPECT_EQ(Link.Batches[3], "x" + page);
  EXPECT_EQ(Link.Batches[4], page);
  EXPECT_TRUE(DM.PendingLines.empty());
}

class TGermanTexts final : public ITextLookup {
 public:
  kdb::KString Text(kdb::KStringView id) const override {
    static const std::map<kdb::KString, kdb::KString> texts{
        {u"IDS_102", u"Fehlversuch"}, {u"IDS_104", u"Flugposition: es werden maximal 2 Punkte vergeben"}};
    auto found = texts.find(kdb::KString(id));
    return found != texts.end() ? found->second : EnglishText(id);
  }
};

TEST_P(BridgeTest, PenaltyTexts) {
  EXPECT_EQ(DM.PenaltyText(0), kdb::KString(40, u' '));
  EXPECT_EQ(DM.PenaltyText(3), u"Position: Max 2 pts" + kdb::KString(21, u' '));
  EXPECT_EQ(DM.PenaltyText(4), u"Arms: Max 4\u00BD points" + kdb::KString(21, u' '));
  EXPECT_EQ(DM.PenaltyText(5), DM.PenaltyText(0));
  EXPECT_EQ(DM.PenaltyText(-1), DM.PenaltyText(0));

  TGermanTexts german;
  auto scoreB = CreateScoreBTable();
  auto list = CreateTempResultTable();
  TDM translated(Link, german, *scoreB, *list);
  translated.LoadPenalties();
  EXPECT_EQ(translated.PenaltyText(1), u"Fehlversuch");  // translations stay unpadded
  EXPECT_EQ(translated.PenaltyText(2), u"Restarted: -2 points");
  EXPECT_EQ(translated.PenaltyText(0), kdb::KString(40, u' '));

  const std::string penaltyPrefix = "<01><12>0<13>GP1<02><10>0009";
  struct Case {
    const char16_t* penalty;
    int32_t codePage;
    std::string text;
  } cases[] = {
      {u"1", 1252, Pad("Failed dive", 40)},
      {u"4", 1252, Pad("Arms: Max 4\xBD points", 40)},
      {u"4", 1251, Pad("Arms: Max 4? points", 40)},
      {u"9", 1252, Pad("", 40)},
      {u"-2", 1252, Pad("", 40)},
      {u"", 1252, Pad("", 40)},
  };
  for (const Case& c : cases) {
    DM.State.CodePage = c.codePage;
    TTransfer dive = IndividualDive();
    dive.Fields[u"Penalty"] = c.penalty;
    Import(dive);
    EXPECT_EQ(LineOf(Link.Batches.back(), penaltyPrefix), B(penaltyPrefix) + c.text + "\x04")
        << kdb::ToUtf8(c.penalty) << " in " << c.codePage;
  }
  // A translation longer than the field is sent whole.
  TDataSet& record = translated.ScoreBTable();
  record.Insert();
  record.FieldByName(u"Penalty")->WriteAsInteger(3);
  record.Post();
  translated.SendIndDiveData();
  EXPECT_EQ(LineOf(Link.Batches.back(), penaltyPrefix),
            B(penaltyPrefix) + "Flugposition: es werden maximal 2 Punkte vergeben" + "\x04");
}

TEST_P(BridgeTest, DecimalHalfPointsInMarksAndNames) {
  DM.SetHalfPoint(1);
  EXPECT_EQ(DM.State.HalfText, u".5");
  Import(IndividualDive());
  const std::string& page = Link.Batches.back();
  EXPECT_EQ(LineOf(page, "<01><12>0<13>S102<02><10>0"), B("<01><12>0<13>S102<02><10>00102 7.5<04>"));
  EXPECT_EQ(LineOf(page, "<01><12>2<13>T31"),
            B("<01><12>2<13>T31<02><10>0013") + Pad("Reverse 3.5 Som Pike", 30) + "\x04");

  DM.SetHalfPoint(0);
  EXPECT_EQ(DM.State.HalfText, u"\u00BD");
  kdb::FormatSettings.DecimalSeparator = u',';
  DM.SetHalfPoint(1);
  EXPECT_EQ(DM.State.HalfText, u",5");
  // With the sign chosen, marks keep their half-point sign; a different HalfText only affects
  // names and penalties.
  DM.SetHalfPoint(0);
  DM.State.HalfText = u"+";
  Import(IndividualDive());
  EXPECT_EQ(LineOf(Link.Batches.back(), "<01><12>0<13>S102<02><10>0"),
            B("<01><12>0<13>S102<02><10>00102  7\xBD<04>"));
  EXPECT_EQ(LineOf(Link.Batches.back(), "<01><12>2<13>T31"),
            B("<01><12>2<13>T31<02><10>0013") + Pad("Reverse 3+ Som Pike", 30) + "\x04");
}

TEST_P(BridgeTest, DivePageBeforeAnyEventLineUsesTheFirst) {
  Import(IndividualDive());
  DM.State.EventLine = 0;
  DM.SendIndDiveData();
  EXPECT_EQ(Lines(Link.Batches.back()).front(),
            B("<01><12>2<13>T21<02><10>0013") + Pad("Men 3m Springboard", 50) + "\x04");
}

TEST_P(BridgeTest, TeamEventsShowTheTeam) {
  TTransfer team = IndividualDive();
  team.Fields[u"TeamEvent"] = u"2";
  Import(team);
  std::vector<std::string> lines = Lines(Link.Batches.back());
  // After the five heading lines: the team, its code, a blank team line, then the dive.
  ASSERT_GT(lines.size(), 9u);
  EXPECT_EQ(lines[5], B("<01><12>2<13>GA1<02><10>0013") + Pad("Harbour Club", 30) + "\x04");
  EXPECT_EQ(lines[6], B("<01><12>2<13>NY1<02><10>0013HBR <04>"));
  EXPECT_EQ(lines[7], B("<01><12>2<13>GZ1<02><10>0013") + Pad("", 30) + "\x04");
  EXPECT_TRUE(lines[8].starts_with(B("<01><12>0<13>GD1")));

  struct Case {
    const char16_t* diver;
    std::string shown;
  } mixed[] = {{u"SMITH J / JONES M -- Harbour Club", "SMITH J / JONES M"},
               {u"SMITH J / JONES M --Harbour", "SMITH J / JONES M --Harbour"}};
  for (const Case& c : mixed) {
    team.Fields[u"TeamEvent"] = u"3";
    team.Fields[u"DiverA"] = c.diver;
    Import(team);
    lines = Lines(Link.Batches.back());
    EXPECT_EQ(lines[5], B("<01><12>2<13>GA1<02><10>0013") + Pad(c.shown, 30) + "\x04");
    EXPECT_EQ(lines[6], B("<01><12>2<13>GZ1<02><10>0013") + Pad("Harbour Club", 30) + "\x04");
    EXPECT_TRUE(lines[7].starts_with(B("<01><12>0<13>GD1")));
  }
}

}  // namespace
}  // namespace tidewell::testing
