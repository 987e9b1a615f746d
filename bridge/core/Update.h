// The import road of the main window, kept free of widgets: DoUpdate turns a transfer file
// into the program's state (ScoreB, the steering flags, the event line and style, TempResult
// and the list page), CompleteUpdate chooses the page and sends its template and its lines,
// and DoConfiguration applies a "DRCONFIG" notification. What they need of the two windows
// goes through IMainView and IHostsView, so tests drive them headless.
//
// ScoreB's record is edited as the table holds it now, and a field is written only where that
// differs from what the file's text stores as: a record the file repeats is not written at all.
//
// An import can also run in steps, so that a long ranking never holds the window's thread for
// long: BeginImport takes a transfer file read before (on any thread) and stores the record;
// ImportSlice then rebuilds the list a bounded number of rows at a time and completes. The
// list is rebuilt by what changed: rows that stay equal are not written, changed rows are
// edited in place (their order is their insertion order), surplus rows go from the end and new
// rows are added at the end. Rows are compared with the values the last whole rebuild stored
// (kept here), or with their fields when there is no such rebuild to trust. A list that the
// view's window holds whole keeps its window when the copy shows that only a few rows change
// in place; otherwise the view lets go of it for the rebuild.
//
// Import states: none -> BeginImport -> importing (ImportSlice ... true) -> none. A failure
// or AbandonImport also ends in none, with TempResult's controls enabled again and the list's
// view given back its window. Main thread only; one import at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/core/DiveDM.h"
#include "bridge/core/TableAccess.h"
#include "bridge/core/TransferFile.h"

namespace tidewell {

class IMainView {
 public:
  virtual ~IMainView() = default;
  // The style control shows Style (0..2; any other value selects no entry). A selection made
  // this way may set State.ScoreboardStyle again, but only to Style.
  virtual void ShowScoreboardStyle(int32_t Style) = 0;
  virtual void ShowDiveLabel(const KString& Text) = 0;
  virtual void ShowRankLabel(const KString& Text) = 0;
  // The page name, already translated.
  virtual void ShowModeLabel(const KString& Text) = 0;
  // Width of the ranking grid's Round column before scaling to the screen: 40, or 0 to hide it.
  virtual void SetRoundColumnWidth(int32_t Width) = 0;
  // TempResult is being rebuilt with many writes, and has been: a view that keeps a window of
  // many of its records lets go of them meanwhile, so that a row's change does not refill it.
  virtual void BeginListRebuild() {}
  virtual void EndListRebuild() {}
  // Records the list's view keeps in its window, and so lets go of meanwhile; 0 for none.
  virtual int32_t ReadListWindowRows() const { return 0; }
};

class IHostsView {
 public:
  virtual ~IHostsView() = default;
  // Position of Host in the host choice (by the list's own comparison); entry 0 is "All";
  // -1 when absent.
  virtual int32_t IndexOfHost(const KString& Host) const = 0;
  // Appends Host to the host choice and answers its position; -1 when the choice refuses it
  // (it holds as many hosts as it may, or the name is too long).
  virtual int32_t AddHost(const KString& Host) = 0;
  // Selects entry Index as the operator would, which sets State.SelectedHost (empty for 0).
  virtual void SelectHost(int32_t Index) = 0;
};

// Where the transfer file of the data folder lies.
std::filesystem::path TransferFilePath(const TProgramState& State);

class TUpdater {
 public:
  // All three are borrowed for the updater's life.
  TUpdater(TDM& DM, IMainView& MainView, IHostsView& HostsView);
  ~TUpdater();
  TUpdater(const TUpdater&) = delete;
  TUpdater& operator=(const TUpdater&) = delete;

  // Imports the transfer file at Path in one go and ends with CompleteUpdate. A missing file
  // imports nothing but still rebuilds the list and sends the page. A malformed file raises
  // ETransferFileError before anything changes; any other failure leaves through an exception.
  void DoUpdate(const std::filesystem::path& Path);
  // The same for the transfer file of the data folder (TransferFilePath).
  void DoUpdate();

  // Starts the import of Content (nothing: no transfer file): the record is stored and its
  // flags taken at once. A failure raises and leaves no import under way.
  void BeginImport(std::optional<TTransferContent> Content);
  // Works off at most MaxRows rows of the list (each kept, changed, removed or added row
  // counts one); true once the import has ended with CompleteUpdate. A failure raises and ends
  // the import. True at once when no import is under way.
  bool ImportSlice(int32_t MaxRows);
  // Ends the import under way without sending anything; the list stays as far as it came.
  void AbandonImport() noexcept;
  bool ReadImporting() const { return FImport != nullptr; }
  // The working tables were closed to be opened anew (a write of theirs failed): what the
  // updater knows of their rows and record no longer holds.
  void ForgetTables();

  // Chooses DisplayMode from the last import, sends its template and then its page.
  void CompleteUpdate();
  // Applies a "DRCONFIG" notification: the followed host and the scoreboard style. A host the
  // host choice refuses leaves both unchanged.
  void DoConfiguration(KStringView Msg);

 private:
  struct TImport;

  void TakeEventLetter(const std::vector<KString>& Items);
  void StoreScoreB(const std::vector<KString>& Items, const KString& FileName);
  bool TakeFlags();
  // Within the edit of ScoreB's record about to be posted: writes the place as TakeFlags
  // would leave it after the post, so that the record is posted once. Writes nothing where
  // TakeFlags could not tell it from these values (it then writes the place itself or stops).
  void KeepPlace(TDataSet& ScoreB);
  void TakeStation();
  // The first rebuild step: the list's controls disabled, the walk from the first row.
  void BeginRebuild(TImport& Import);
  // Before each write to the list: a rebuild that writes more than a few rows asks the list's
  // view to let go of its window.
  void BeforeListWrite(TImport& Import);
  void LetGoOfView(TImport& Import);
  // Whether the rebuild only edits a few rows in place, by the copy of the list; works out the
  // values of every row to write for the walk on the way.
  bool EditsFewRowsInPlace(TImport& Import) const;
  // The rebuild's steps; false when MaxRows ran out first.
  bool RebuildSteps(TImport& Import, int32_t& MaxRows);
  // The rebuild's end: the Round column, the page bounds and the current record (the page's
  // first row, or the current diver).
  void FinishRebuild(TImport& Import);
  // Whether the list's current row, row Position of the walk, holds Values: by the copy of
  // the list when there is one, else by its fields.
  bool ListRowHolds(const TImport& Import, size_t Position, const std::vector<kdb::Variant>& Values) const;
  // The values of a ranking row as TempResult stores them.
  std::vector<kdb::Variant> RowValues(const TRankingRow& Row, bool DoNotRank) const;
  // Whether RowValues(Row, DoNotRank) == Values, without making them.
  bool RowHasValues(const TRankingRow& Row, bool DoNotRank, const std::vector<kdb::Variant>& Values) const;
  // The name as the list stores it: cut before the club except in medal mode.
  KStringView ListedName(const TRankingRow& Row) const;
  // Gives TempResult's controls and its view back (after a rebuild's end or failure).
  void EndRebuild(TImport& Import);
  void ShowStyle();

  TDM& FDM;
  TProgramState& FState;
  IMainView& FMainView;
  IHostsView& FHostsView;
  std::unique_ptr<TImport> FImport;  // the import under way; null when none
  // The values of TempResult's rows in order, as the last whole rebuild left them, so that a
  // rebuild compares the file with them instead of reading every field back. TempResult is the
  // session's own and this updater its only writer; the copy is dropped whenever a rebuild
  // does not end whole (a planned walk moves the rows it keeps out of it), and not trusted when
  // the list's row count disagrees with it.
  std::optional<std::vector<std::vector<kdb::Variant>>> FListed;
  // Per ScoreB field, the last text written to it and, once the same text came twice in a
  // row, the value the field took from it (with FScoreBSeparator as the decimal separator), so
  // that an import can tell the fields its file leaves as they are: a text stores as the same
  // value every time. Neither is known after a write that failed.
  struct TStoredText {
    KString Text;
    kdb::Variant Value;
    bool TextKnown = false;
    bool ValueKnown = false;  // implies TextKnown
  };
  std::vector<TStoredText> FScoreBStored;
  char16_t FScoreBSeparator = 0;
  // ScoreB's fields in the order StoreScoreB writes them (borrowed from FScoreBFieldsOf's field
  // list), made anew whenever that list changed (FScoreBFieldsChange is its change count then),
  // and what the dataset last told of their NULLs.
  std::vector<kdb::TField*> FScoreBFields;
  const TDataSet* FScoreBFieldsOf = nullptr;  // borrowed; only compared
  uint64_t FScoreBFieldsChange = 0;
  std::vector<TDataSet::TFieldNull> FScoreBNulls;
  // The page name CompleteUpdate showed last: its text id, the revision of the texts it was
  // looked up in, and the text.
  struct TPageName {
    KString Id;
    uint64_t Revision = 0;
    KString Text;
  };
  std::optional<TPageName> FPageName;
  // ScoreB's fields that every import reads after storing the record.
  struct TFieldsRead {
    TFieldRef Tots{u"Tots"}, ShowRank{u"ShowRank"}, DoNotRank{u"DoNotRank"}, Place{u"Place"}, Synch{u"Synch"},
        Stations{u"Stations"}, TeamEvent{u"TeamEvent"}, SBMode{u"SBMode"}, DiveNo{u"DiveNo"},
        Position{u"Position"}, Station{u"Station"}, EStart{u"EStart"};
  };
  TFieldsRead FFieldsRead;
};

}  // namespace tidewell
