// A stored table driven through its row, index and BLOB files directly, the way a table manager
// drives them: rows in the row file, a primary key on Id and an index on Name in the index file,
// the Photo column's values in the BLOB file, and every write bracketed over all the files (every
// Writing flag set, then every queued buffer, then every flag cleared; each phase synced when
// asked). Shared by the reliability tests and the table benchmark. Services are faked.
//
// Table T: __RowID (hidden), Id INTEGER, Name VARCHAR(30), Num INTEGER, Score FLOAT, Photo BLOB;
// the primary key on Id, ByName on Name and the text index Words on the words of Name (a word is
// a run of characters other than blanks). Photo and Words are optional.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbfilemgr.h"
#include "engine/storage/kdbstorage_blob.h"
#include "engine/storage/kdbstorage_indexnav.h"
#include "engine/storage/kdbstorage_rowset.h"
#include "tests/engine/catalog/column_fixture.h"
#include "tests/engine/storage/services_fake.h"
#include "tests/engine/storage/tablefile_fakes.h"

namespace kdb::testing {

using TStoredBytes = std::vector<uint8_t>;

// One row of T as the caller sees it.
struct TStoredRow {
  int32_t Id = 0;
  std::string Name;
  int32_t Num = 0;
  double Score = 0;
  TStoredBytes Photo;
  bool operator==(const TStoredRow&) const = default;
};

// T's catalog: columns, the primary key and the Name index, validated. Positions of the columns
// in the row: 0 __RowID, 1 Id, 2 Name, 3 Num, 4 Score, 5 Photo.
class TStoredTableSchema {
 public:
  static constexpr int32_t PrimaryIndex = 0;
  static constexpr int32_t NameIndex = 1;
  static constexpr int32_t WordsIndex = 2;

  // Full False leaves the Photo column and the Words text index out.
  explicit TStoredTableSchema(bool Full = true) : Catalog(&Config) {
    Catalog.WriteVersion(KDBCatalogVersion);
    Table = std::make_unique<SampleTable>(&Config, &Catalog, u"T");
    Table->AddColumn(RowIDColumnName, DataTypeInteger)->WriteHidden(true);
    Table->AddColumn(u"Id", DataTypeInteger);
    Table->AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 30);
    Table->AddColumn(u"Num", DataTypeInteger);
    Table->AddColumn(u"Score", DataTypeFloat);
    if (Full) Table->AddColumn(u"Photo", DataTypeLargeObject);
    // Ids as a catalog gives them: a row value reloads its data by its column's id.
    for (int32_t position = 0; position < Table->Columns.ReadCount(); ++position)
      Table->Columns.GetColumn(position)->WriteID(position + 1);
    Table->Columns.BuildRowLayout();
    Table->AddIndex(u"PK", IndexTypePrimaryKey, {u"Id"})->Validate();
    Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name"})->Validate();
    if (Full) Table->AddIndex(u"Words", IndexTypeText, {u"Name"})->Validate();
    RowSize = RoundUpToMultiple(Table->Columns.ReadRowsetRowSize(), 8);
  }
  TKDBIndex* Index(int32_t Number) const { return Table->Indexes.GetIndex(Number); }

  SampleConfig Config;
  TKDBCatalog Catalog;
  std::unique_ptr<SampleTable> Table;
  int32_t RowSize = 0;
};

// The files' view of the table: sizes from the schema and the caller's page and cache choices.
class TStoredTableView : public FakeTable {
 public:
  TKDBTableFileDefinition Definition() const {
    TKDBTableFileDefinition definition = FakeTable::Definition();
    definition.Name = u"T";
    definition.InternalName = u"T";
    definition.RowBufferSize = RowSize;
    definition.IndexPageSize = PageSize;
    definition.BlobBlockSize = BlockSize;
    definition.RowCacheBytes = CacheBytes;
    definition.IndexCacheBytes = CacheBytes;
    definition.BlobCacheBytes = CacheBytes;
    definition.SessionRowCacheBytes = SessionRowCacheBytes;
    return definition;
  }
  int32_t RowSize = 0;
  int32_t PageSize = 4096;
  int32_t CacheBytes = 1 << 20;
  int32_t SessionRowCacheBytes = 0;  // the rows' blocks may take this much whatever CacheBytes says
};

// One session's open table. Its rows and keys are in the session's character set (Settings). Every operation
// changes the cache; Write (or Commit in a transaction) brackets the changes of all three files onto disk.
class TStoredTable final : public TKDBRowsetFileTable, public TKDBIndexFileTable {
  TStoredTableSchema& FSchema;  // borrowed; first, as the files are made from it
  int32_t FCharacterSet;

  // The session works in its catalog's character set, as the engine's sessions do: the column
  // sizes are the catalog's.
  static int32_t WorkInCatalogCharacterSet(TStoredTableSchema& Schema, TKDBEngineManagerSettings& Settings) {
    Settings.WriteCharacterSet(Schema.Config.ReadCharacterSet());
    return Schema.Config.ReadCharacterSet();
  }

 public:
  // Schema, View and the services are borrowed and outlive the table. Opening creates missing
  // files; an interrupted write found on disk raises the repair-required error.
  TStoredTable(TStoredTableSchema& Schema, TStoredTableView& View, TKDBFileManager& Files,
               TKDBEngineManagerSettings& Settings, const KString& Folder)
      : FSchema(Schema),
        FCharacterSet(WorkInCatalogCharacterSet(Schema, Settings)),
        Owner(View, Files, Settings, Folder),
        Rows(&Owner, View.Definition(), this),
        Indexes(&Owner, View.Definition(), this),
        Blobs(&Owner, View.Definition()) {
    Owner.Files = {&Rows, &Indexes, &Blobs};
    for (TKDBTableFileManager* file : Owner.Files) file->InitializeHeader();
    try {
      for (TKDBTableFileManager* file : Owner.Files) file->CreateAndOpen();
    } catch (...) {
      CloseFiles();
      throw;
    }
    RowNavigator = std::make_unique<TKDBRowsetNavigator>(&Rows);
    Primary = std::make_unique<TKDBIndexNavigator>(&Indexes, TStoredTableSchema::PrimaryIndex);
    ByName = std::make_unique<TKDBIndexNavigator>(&Indexes, TStoredTableSchema::NameIndex);
    if (FSchema.Table->Indexes.ReadCount() > TStoredTableSchema::WordsIndex) {
      Words = std::make_unique<TKDBIndexNavigator>(&Indexes, TStoredTableSchema::WordsIndex);
      FWordKey = KeyFor(TStoredTableSchema::WordsIndex);
    }
    FKey = KeyFor(TStoredTableSchema::PrimaryIndex);
    FOldKey = KeyFor(TStoredTableSchema::NameIndex);
    FNewKey = KeyFor(TStoredTableSchema::NameIndex);
    FDraftRow = Rows.CreateNewRow();
    FDraft = std::make_unique<TKDBRowsetRowValues>(FCharacterSet, FSchema.Table->Columns, &BlobAccess, &FServices);
    FDraft->WriteRow(FDraftRow.get());
  }
  ~TStoredTable() {
    FDraft.reset();
    Words.reset();
    ByName.reset();
    Primary.reset();
    RowNavigator.reset();
    CloseFiles();
  }
  TStoredTable(const TStoredTable&) = delete;
  TStoredTable& operator=(const TStoredTable&) = delete;

  // ---- Services of the files ---------------------------------------------------------------
  TKDBColumns* ReadRowColumns() override { return &FSchema.Table->Columns; }
  TKDBRowBlobAccess* ReadRowBlobAccess() override { return &BlobAccess; }
  TKDBComputedColumnEvaluator* ReadRowEvaluator() override { return &FServices; }
  TKDBIndexes* ReadIndexes() override { return &FSchema.Table->Indexes; }
  int32_t ReadRowLastNumber() override { return Rows.ReadLastNumber(); }
  void StartProgress(const KString&) override {}
  void EndProgress() override {}

  // ---- Rows ---------------------------------------------------------------------------------
  // Stores Row with a new RowID and both keys; answers its row number.
  int32_t Insert(const TStoredRow& Row) {
    FDraft->WriteRow(FDraftRow.get());
    FDraft->Clear();
    FDraft->GetValue(0)->WriteAsInteger(Rows.GetLastRowID());
    Fill(*FDraft, Row);
    int32_t number = 0, counter = 0;
    RowNavigator->Insert(Rows.GetLastVersion(), *FDraft, number, counter);
    SetKeys(*FDraft);
    Primary->Insert(*FKey, number);
    ByName->Insert(*FNewKey, number);
    ChangeWords(*FNewKey, number, true);
    return number;
  }
  // The row number holding Id, 0 when none.
  int32_t Find(int32_t Id) {
    FKey->Clear();
    FKey->ReadItems(0)->WriteAsInteger(Id);
    FKey->WriteRowID(0);
    bool changes = false;
    int32_t compared = Primary->GotoKey(*FKey, changes);
    if (changes) throw EKDBException(601, u"The index changed during a lookup");
    if (compared != 0 || Primary->ReadEoF()) return 0;
    return Primary->ReadRowNumber();
  }
  // Reads row Number into Row (every column); the navigator stays on it.
  void Read(int32_t Number, TStoredRow& Row) {
    TKDBRowsetRowValues& values = Reach(Number);
    Row.Id = values.GetValue(1)->ReadAsInteger();
    Row.Name = values.GetValue(2)->ReadAsAnsiString();
    Row.Num = values.GetValue(3)->ReadAsInteger();
    Row.Score = values.GetValue(4)->ReadAsDouble();
    if (values.ReadCount() <= 5) return;
    TKDBMemoryStream* photo = values.GetValue(5)->ReadBlobStream();
    Row.Photo.assign(photo->ReadMemory(), photo->ReadMemory() + photo->ReadSize());
  }
  // Changes the row holding Id to Row (Id kept); False when there is none.
  bool Update(int32_t Id, const TStoredRow& Row) {
    int32_t number = Find(Id);
    if (number == 0) return false;
    TKDBRowsetRowValues& values = Reach(number);
    SetNameKey(*FOldKey, values);
    Fill(values, Row);
    values.GetValue(1)->WriteAsInteger(Id);
    int32_t counter = 0;
    RowNavigator->Update(values, number, counter);
    SetKeys(values);
    if (FOldKey->Compare(*FNewKey, 0, false) != 0) {
      ByName->Delete(*FOldKey, number);
      ByName->Insert(*FNewKey, number);
      ChangeWords(*FOldKey, number, false);
      ChangeWords(*FNewKey, number, true);
    }
    return true;
  }
  // Deletes the row holding Id with its keys, built from the stored row; False when none.
  bool Delete(int32_t Id) {
    int32_t number = Find(Id);
    if (number == 0) return false;
    TKDBRowsetRowValues& values = Reach(number);
    SetKeys(values);
    Primary->Delete(*FKey, number);
    ByName->Delete(*FNewKey, number);
    ChangeWords(*FNewKey, number, false);
    int32_t counter = 0;
    RowNavigator->Delete(values, number, counter);
    return true;
  }

  // ---- Writing ------------------------------------------------------------------------------
  // Before an operation outside a transaction: another session's changes drop the caches.
  void StartWriting() {
    for (TKDBTableFileManager* file : Owner.Files) file->StartWriting();
  }
  // Every file's Writing flag, then every queued buffer, then every flag cleared; each phase
  // synced with Sync.
  void Write(bool Sync) {
    for (TKDBTableFileManager* file : Owner.Files) file->BeginWrite(Sync);
    for (TKDBTableFileManager* file : Owner.Files) file->WriteQueued(Sync);
    for (TKDBTableFileManager* file : Owner.Files) file->EndWrite(Sync);
  }
  // A transaction holds the table's transaction lock: the files may then hold appended buffers
  // that only this cache knows.
  void StartTransaction() {
    Owner.Table().LockState = TKDBLockState{lsTransactionLocked};
    for (TKDBTableFileManager* file : Owner.Files) file->StartTransaction();
  }
  void Commit(bool Sync) {
    Write(Sync);
    Owner.Table().LockState = TKDBLockState{};
    for (TKDBTableFileManager* file : Owner.Files) file->Commit(false, true);
  }
  void Rollback() {
    Owner.Table().LockState = TKDBLockState{};
    for (TKDBTableFileManager* file : Owner.Files) file->Rollback();
    RowNavigator->ClearPosition();
    Primary->ClearPosition();
    ByName->ClearPosition();
    if (Words) Words->ClearPosition();
  }
  bool CheckForChanges() { return Owner.CheckForChanges(); }

  // ---- Checks -------------------------------------------------------------------------------
  // Every live row by a walk of the row file, keyed by Id (a second row with one Id is kept apart
  // under its negated row number, so it can never hide).
  std::map<int32_t, TStoredRow> RowsByWalk() {
    std::map<int32_t, TStoredRow> rows;
    bool changes = false;
    for (bool on = RowNavigator->First(changes); on && !changes; on = RowNavigator->MoveNext(changes)) {
      // The row file's walk passes deleted rows too: a table's cursors skip them.
      if (RowNavigator->ReadRow()->ReadStatus() != rsLive) continue;
      TStoredRow row;
      int32_t number = RowNavigator->ReadRowNumber();
      Read(number, row);
      if (!rows.emplace(row.Id, row).second) rows.emplace(-number, row);
    }
    if (changes) throw EKDBException(601, u"The row file changed during a walk");
    return rows;
  }
  // The (key, row number) pairs of an index walked forwards, and backwards reversed.
  std::vector<std::pair<std::string, int32_t>> IndexWalk(TKDBIndexNavigator& Navigator, bool Forward) {
    std::vector<std::pair<std::string, int32_t>> entries;
    bool changes = false;
    bool on = Forward ? Navigator.First(changes) : Navigator.Last(changes);
    for (; on && !changes; on = Forward ? Navigator.MoveNext(changes) : Navigator.MovePrior(changes)) {
      TKDBIndexKey& key = Navigator.ReadKey();
      entries.emplace_back(ToUtf8(key.ReadItems(0)->ReadAsString()), Navigator.ReadRowNumber());
    }
    if (changes) throw EKDBException(601, u"The index file changed during a walk");
    if (!Forward) std::reverse(entries.begin(), entries.end());
    return entries;
  }
  // The structure verification of every file, without repair: answers the findings.
  std::vector<KString> Verify() {
    Owner.Messages.clear();
    for (TKDBTableFileManager* file : Owner.Files) {
      bool found = false;
      file->Verify(found, false);
    }
    return Owner.Messages;
  }

  FakeOwner Owner;
  TKDBRowsetManager Rows;
  TKDBIndexManager Indexes;
  TKDBBlobManager Blobs;
  BlobFileAccess BlobAccess{Blobs};
  std::unique_ptr<TKDBRowsetNavigator> RowNavigator;
  std::unique_ptr<TKDBIndexNavigator> Primary;
  std::unique_ptr<TKDBIndexNavigator> ByName;
  std::unique_ptr<TKDBIndexNavigator> Words;  // null without the text index

 private:
  std::unique_ptr<TKDBContainedIndexKeyValues> KeyFor(int32_t Index) {
    return std::make_unique<TKDBContainedIndexKeyValues>(FCharacterSet, FSchema.Index(Index));
  }
  static void Fill(TKDBRowValues& Values, const TStoredRow& Row) {
    Values.GetValue(1)->WriteAsInteger(Row.Id);
    Values.GetValue(2)->WriteAsAnsiString(Row.Name);
    Values.GetValue(3)->WriteAsInteger(Row.Num);
    Values.GetValue(4)->WriteAsDouble(Row.Score);
    if (Values.ReadCount() > 5) Values.GetValue(5)->WriteAsBytes(Row.Photo);
  }
  // FKey (Id) and FNewKey (Name) from Values, with its RowID.
  void SetKeys(TKDBRowValues& Values) {
    FKey->Clear();
    FKey->ReadItems(0)->WriteAsInteger(Values.GetValue(1)->ReadAsInteger());
    FKey->WriteRowID(Values.GetValue(0)->ReadAsInteger());
    SetNameKey(*FNewKey, Values);
  }

 public:
  // The words of a name.
  static std::vector<std::string> WordsOf(const std::string& Name) {
    std::vector<std::string> words;
    for (size_t at = Name.find_first_not_of(' '); at != std::string::npos;
         at = Name.find_first_not_of(' ', at)) {
      size_t end = std::min(Name.find(' ', at), Name.size());
      words.push_back(Name.substr(at, end - at));
      at = end;
    }
    return words;
  }

 private:
  // Adds (or removes) the text index entries of the words in NameKey's name for row Number: a
  // word repeated in one name has one entry, so adding twice or removing a missing one is no
  // change.
  void ChangeWords(TKDBContainedIndexKeyValues& NameKey, int32_t Number, bool Add) {
    if (!Words) return;
    for (const std::string& word : WordsOf(NameKey.ReadItems(0)->ReadAsAnsiString())) {
      FWordKey->Clear();
      FWordKey->ReadItems(0)->WriteAsAnsiString(word);
      FWordKey->WriteRowID(NameKey.ReadRowID());
      if (Add)
        Words->Insert(*FWordKey, Number);
      else
        Words->Delete(*FWordKey, Number);
    }
  }
  static void SetNameKey(TKDBContainedIndexKeyValues& Key, TKDBRowValues& Values) {
    Key.Clear();
    Key.ReadItems(0)->Assign(*Values.GetValue(2));
    Key.WriteRowID(Values.GetValue(0)->ReadAsInteger());
  }
  TKDBRowsetRowValues& Reach(int32_t Number) {
    bool changes = false;
    if (!RowNavigator->GotoNumber(Number, 0, changes) || changes)
      throw EKDBException(601, u"A row named by an index cannot be reached");
    return RowNavigator->ReadRowValues();
  }
  void CloseFiles() {
    for (TKDBTableFileManager* file : Owner.Files) {
      try {
        if (file->ReadFileStream() != nullptr) file->Close();
      } catch (const Exception&) {
        // A failed close leaves nothing to undo here: the next open reads what is on disk.
      }
    }
  }

  FakeTableManagerServices FServices;
  std::unique_ptr<TKDBContainedIndexKeyValues> FKey;
  std::unique_ptr<TKDBContainedIndexKeyValues> FOldKey;
  std::unique_ptr<TKDBContainedIndexKeyValues> FNewKey;
  std::unique_ptr<TKDBContainedIndexKeyValues> FWordKey;
  std::unique_ptr<TKDBRowsetRow> FDraftRow;
  std::unique_ptr<TKDBRowsetRowValues> FDraft;
};

}  // namespace kdb::testing
