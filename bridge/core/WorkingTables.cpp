// Column lists of the working tables and the script that creates TempResult.
#include "bridge/core/WorkingTables.h"

namespace tidewell {

// The length is fixed by ScoreBColumnCount: one entry too many does not compile, but one too few
// does, and leaves a last entry with an empty Name, kind ckBoolean and Size 0. Change the count
// and the list together. A float column without a display format, such as CumPoints, simply omits
// the fourth value.
const std::array<TColumnDef, ScoreBColumnCount> ScoreBColumns{{
    {u"NewEvent", ckBoolean, 0},
    {u"ERound", ckInteger, 0},
    {u"EAttempt", ckInteger, 0},
    {u"EStart", ckInteger, 0},
    {u"DiverA", ckText, 50},
    {u"SurnameA", ckText, 20},
    {u"DiverB", ckText, 50},
    {u"SurnameB", ckText, 20},
    {u"DiveNo", ckText, 4},
    {u"Position", ckText, 1},
    {u"Tariff", ckFloat, 0, u"0.0"},
    {u"Board", ckFloat, 0, u"0.#"},
    {u"J1", ckText, 3},
    {u"J2", ckText, 3},
    {u"J3", ckText, 3},
    {u"J4", ckText, 3},
    {u"J5", ckText, 3},
    {u"J6", ckText, 3},
    {u"J7", ckText, 3},
    {u"J8", ckText, 3},
    {u"J9", ckText, 3},
    {u"J10", ckText, 3},
    {u"J11", ckText, 3},
    {u"JTot", ckText, 4},
    {u"Points", ckFloat, 0, u"0.00"},
    {u"CumPoints", ckFloat, 0},
    {u"SBMode", ckInteger, 0},
    {u"Place", ckText, 4},
    {u"Needs", ckText, 20},
    {u"Predict", ckText, 20},
    {u"BackGrnd", ckInteger, 0},
    {u"AText", ckInteger, 0},
    {u"BText", ckInteger, 0},
    {u"Labels", ckInteger, 0},
    {u"M1", ckText, 30},
    {u"M2", ckText, 30},
    {u"M3", ckText, 30},
    {u"M4", ckText, 30},
    {u"M5", ckText, 30},
    {u"M6", ckText, 30},
    {u"M7", ckText, 30},
    {u"M8", ckText, 30},
    {u"Synch", ckBoolean, 0},
    {u"Tots", ckBoolean, 0},
    {u"ShowRank", ckBoolean, 0},
    {u"Jdgs", ckInteger, 0},
    {u"Penalty", ckInteger, 0},
    {u"Station", ckInteger, 0},
    {u"Stations", ckText, 1},
    {u"FirstNameA", ckText, 30},
    {u"TeamA", ckText, 30},
    {u"TeamCodeA", ckText, 4},
    {u"FirstNameB", ckText, 30},
    {u"TeamB", ckText, 30},
    {u"TeamCodeB", ckText, 4},
    {u"EventTitle", ckText, 50},
    {u"DiveDescription", ckText, 55},
    {u"MeetTitle", ckText, 50},
    {u"NoOfRounds", ckInteger, 0},
    {u"NoOfDivers", ckInteger, 0},
    {u"ShortDiveName", ckText, 30},
    {u"ShortTitle", ckText, 20},
    {u"TeamA2", ckText, 30},
    {u"TeamCodeA2", ckText, 4},
    {u"TeamB2", ckText, 30},
    {u"TeamCodeB2", ckText, 4},
    {u"SecsPerDive", ckText, 20},
    {u"DoNotRank", ckBoolean, 0},
    {u"TeamEvent", ckInteger, 0},
}};

// Names and order match the columns TempResultScript creates. The compiler does not tie the two
// together, so a column added, renamed or moved here needs the same change in the script.
const std::array<TColumnDef, 6> TempResultColumns{{
    {u"Place", ckInteger, 0},
    {u"Score", ckFloat, 0, u"0.00"},
    {u"StartOrder", ckInteger, 0},
    {u"Round", ckInteger, 0},
    {u"Name", ckText, 50},
    {u"TCode", ckText, 9},
}};

// The table is created first because both indexes need it. Each statement sits inside single
// quotes, so a lone single quote within it would end it early. "PrimaryKey" is a plain index
// despite its name and does not demand unique rows; it puts the higher Score first, then the lower
// Place, then the lower StartOrder, so 250.0 at place 2 precedes 240.0 at place 1.
const KStringView TempResultScript =
    u"SCRIPT()\r\n"
    u"BEGIN\r\n"
    u"  EXECUTE IMMEDIATE 'CREATE TEMPORARY TABLE \"TempResult\"\r\n"
    u"  (\r\n"
    u"    \"Place\" INTEGER,\r\n"
    u"    \"Score\" FLOAT,\r\n"
    u"    \"StartOrder\" INTEGER,\r\n"
    u"    \"Round\" INTEGER,\r\n"
    u"    \"Name\" VARCHAR(80) COLLATE \"UNI\",\r\n"
    u"    \"TCode\" VARCHAR(9) COLLATE \"UNI\"\r\n"
    u"  )';\r\n"
    u"  EXECUTE IMMEDIATE 'CREATE INDEX \"PrimaryKey\" ON \"TempResult\" "
    u"(\"Score\" DESC, \"Place\" ASC, \"StartOrder\" ASC)';\r\n"
    u"  EXECUTE IMMEDIATE 'CREATE INDEX \"STARTORDER\" ON \"TempResult\" (\"StartOrder\" ASC)';\r\n"
    u"END\r\n";

}  // namespace tidewell
