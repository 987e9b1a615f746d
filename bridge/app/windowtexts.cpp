// English texts of the main window and the hosts window.
#include "bridge/app/windowtexts.h"

namespace tidewell {

namespace {

// Holds the built-in English window texts in one constant table and answers both single lookups
// and walks over the whole of it. A lookup compares the id with the entries from the top, while a
// walk gets a span over the same array, so both see the same texts. Nothing is copied or changed
// at run time: the entries are views of string literals, which last as long as the program. Each
// entry is the id first and the text second; both have the same type, so a swapped pair would
// still compile and simply never be found by its id.
constexpr TWindowText kTexts[] = {
    // Main window: the scoreboard record's labels.
    {u"frmMain.LblTariff", u"DD:"},
    {u"frmMain.LblBoard", u"Board height:"},
    {u"frmMain.LblJ1", u"Judge 1:"},
    {u"frmMain.LblJ2", u"Judge 2:"},
    {u"frmMain.LblJ3", u"Judge 3:"},
    {u"frmMain.LblJ4", u"Judge 4:"},
    {u"frmMain.LblJ5", u"Judge 5:"},
    {u"frmMain.LblJ6", u"Judge 6:"},
    {u"frmMain.LblJ7", u"Judge 7:"},
    {u"frmMain.LblJ8", u"Judge 8:"},
    {u"frmMain.LblJ9", u"Judge 9:"},
    {u"frmMain.LblJ10", u"Judge 10:"},
    {u"frmMain.LblJ11", u"Judge 11:"},
    {u"frmMain.LblPoints", u"Dive score:"},
    {u"frmMain.LblCumPoints", u"Total score:"},
    {u"frmMain.LblJdgs", u"No of Judges:"},
    {u"frmMain.LblEStart", u"Start number:"},
    {u"frmMain.LblERound", u"Round number:"},
    {u"frmMain.LblNoOfRounds", u"Number of Rounds:"},
    {u"frmMain.LblNoOfDivers", u"Number of Divers:"},
    {u"frmMain.LblDive", u"Dive number:"},
    {u"frmMain.LblRank", u"Rank:"},
    {u"frmMain.LblMode", u"Scoreboard mode:"},
    {u"frmMain.DiveNA", u"N/A"},
    {u"frmMain.ModeBasic", u"Basic"},
    // The ranking grid's column titles.
    {u"frmMain.ColRank", u"Rank"},
    {u"frmMain.ColScore", u"Score"},
    {u"frmMain.ColName", u"Name"},
    {u"frmMain.ColStart", u"Start"},
    {u"frmMain.ColRound", u"Round"},
    {u"frmMain.ColTeam", u"Team"},
    // Settings.
    {u"frmMain.RgpStyle", u"ScoreBoard Style"},
    {u"frmMain.Style0", u"One event"},
    {u"frmMain.Style1", u"Two events"},
    {u"frmMain.Style2", u"Three events"},
    {u"frmMain.LblScroll", u"Scroll value"},
    {u"frmMain.RgHalf", u"Display of half point"},
    {u"frmMain.Half0", u"\u00BD symbol"},
    {u"frmMain.Half1", u"Decimal"},
    {u"frmMain.LblHost", u"Peldrith IP address"},
    {u"frmMain.HostHint", u"IP Address"},
    {u"frmMain.LblPort", u"Port number"},
    {u"frmMain.PortHint", u"Port number"},
    {u"frmMain.RgCodePage", u"Windows code page"},
    {u"frmMain.CodePage0", u"Central European (1250)"},
    {u"frmMain.CodePage1", u"Cyrillic (1251)"},
    {u"frmMain.CodePage2", u"Western European (1252)"},
    {u"frmMain.CodePage3", u"Greek (1253)"},
    {u"frmMain.CodePage4", u"Turkish (1254)"},
    {u"frmMain.CodePage5", u"Arabic (1256)"},
    {u"frmMain.CodePage6", u"Baltic (1257)"},
    // Toolbar and menus.
    {u"frmMain.Exit", u"Exit"},
    {u"frmMain.Test", u"Test"},
    {u"frmMain.Overlay", u"Overlay.."},
    {u"frmMain.Blank", u"Blank"},
    {u"frmMain.Message", u"Message"},
    {u"frmMain.StartList", u"Start List"},
    {u"frmMain.RankList", u"Rank List"},
    {u"frmMain.Dive", u"Dive"},
    {u"frmMain.Synchro", u"Synchro"},
    {u"frmMain.JudgeList", u"Judge List"},
    {u"frmMain.Hosts", u"Hosts"},
    {u"frmMain.Details", u"Details"},
    {u"frmMain.Language", u"Language.."},
    {u"frmMain.YourLanguage", u"Your language"},
    {u"frmMain.IPs", u"IPs"},
    {u"frmMain.Help", u"Help"},
    // The address list and messages.
    {u"frmMain.NoConnection", u"No connection"},
    {u"frmMain.ClickToHide", u"Click to Hide"},
    {u"frmMain.HelpMissing", u"The help program %s was not found."},
    {u"frmMain.HelpFailed", u"The help program %s could not be started."},
    {u"frmMain.BadPort", u"\"%s\" is not a port number from 1 to 65535; the port stays %s."},
    // Hosts window.
    {u"frmHosts.Caption", u"Hosts"},
    {u"frmHosts.Normally", u"Normally"},
    {u"frmHosts.NormallyText",
     u"It is not necessary to select a Host above.  With no selection, this program will respond to all "
     u"Updates on the LAN"},
    {u"frmHosts.Parallel", u"Parallel Events"},
    {u"frmHosts.ParallelText",
     u"However, if you are running more than one event in parallel with more than one copy of Sprindle, you "
     u"should select the Host to which this program should 'listen'."},
    {u"frmHosts.RgpHosts", u"Available Hosts"},
    {u"frmHosts.All", u"&All"},
    {u"frmHosts.Close", u"Close"},
    {u"frmHosts.Scan", u"Scan for Hosts"},
    {u"frmHosts.NoBroadcast",
     u"No IPv4 network address to broadcast on: no request was sent, the list shows the hosts heard so far."},
};

}  // namespace

// Compares whole ids, upper and lower case apart, so "frmMain.DiveNA" gives "N/A" while
// "frmmain.DiveNA" gives nothing. The view returned points into the table's literals and stays
// valid after Id is gone.
std::optional<KStringView> WindowEnglishText(KStringView Id) {
  // The first match ends the search, so if an id stood in the table twice, the later entry would
  // never be reached.
  for (const TWindowText& text : kTexts)
    if (text.Id == Id) return text.English;
  // No value, rather than an empty text, marks an unknown id. A core id such as "IDS_300" ends
  // here, which lets the caller go on to its next source.
  return std::nullopt;
}

// The span takes its length from the array, so a new entry is included without a count to
// maintain. Callers see the entries in table order, which makes that order part of the result.
std::span<const TWindowText> WindowTexts() {
  return kTexts;
}

}  // namespace tidewell
