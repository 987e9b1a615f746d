// The rollback journal of a stored table: "<table>.KDBJnl" beside the table's files. Before a
// write changes bytes that already lie on disk, the journal holds their before-image, and each
// file's size and header as they were; the write is undone from it when it did not finish. A
// killed process, an I/O error in the middle of a commit, or (with flushing on) a power loss
// thus leaves a table's change whole or absent, never half applied.
//
// One unit of change at a time: Open (first record) -> images appended, each batch before the
// data it covers is written -> Commit (the journal is emptied: the change stands). Emptied means
// voided at its start with the file kept at its size (see the .cpp), or cut to nothing. An empty
// journal undoes nothing. A unit may span several writes (a table held exclusively writes when
// its cache is full) and, for a definition change (an index made, altered or dropped), from the
// first change of its files until the catalog and every header agree; such a unit names the
// structure it leads to, and a unit whose catalog already holds that structure is finished
// forward instead of undone.
//
// A cut write and damage. Batches are appended in order, each in one write that lands front
// first (a kill, a failed or full disk stop it part way; with flushing on a batch is synced
// before the bytes it covers are written, and a power loss drops what was not synced). So a
// write cut short leaves the unit's records whole up to some byte, and past it only what lay in
// the file before: zeros where the last commit voided it, an older unit's records (summed under
// that unit's nonce, never this one's), or the file's end. What no cut makes is damage:
//   - a record that fails its check (its length or sum) followed anywhere by a record that sums
//     right under the unit's nonce;
//   - a record that sums right but says what the writer never writes (a kind it does not know,
//     a slot or image outside its file's entry, an old size beyond what a table file can hold,
//     or beyond the file and the images of its cut part);
//   - a first record that does not hold together (or a unit with no whole file entry) while a
//     file of the table shows a write under way: the first batch reaches the journal before any
//     file is touched.
// Recovery undoes a cut unit from its whole records and clears a start cut short; it refuses
// damage (joDamaged: the table does not open, REPAIR TABLE rebuilds it from the rows). A journal
// that names a file outside its own folder, or a "commit record" that is not one, is not ours to
// act on and is cleared. A batch that a power loss tore before its sync (its pages landing out
// of order) covers no byte written yet: what of it holds puts back bytes that never changed, and
// where a gap lies between its records it reads as damage, a refusal rather than a wrong undo.
//
// Commits over several tables: each journal's first record names the commit's record file,
// "<16 hex digits>.KDBCmt", by its name alone and looks for it in the journal's own folder, so a
// folder moved or copied whole recovers as it would have in place. Journals of earlier builds
// name it by its full path: recovery takes its file name from that, in the journal's folder as
// well (where the earlier build made it). A plain name and a full path are told apart by the
// "/" only the path holds.
//
// The file is written only under a lock that keeps every other writer of the table out, and
// read for recovery only under one that keeps writers out too, so a journal found holding a
// unit belongs to a writer that is gone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbfilemgr.h"

namespace kdb {

// The journal's file extension.
inline constexpr KStringView JournalFileExtension = u".KDBJnl";

// The record of a commit over several tables: a new name in Folder (ending with "/"; none gives
// the file name alone, as the journals name it), the record made in the journals' folder
// (RecordName its full name; its file written whole, with the tables' journals named, synced
// with its folder when Sync; a failure leaves the file for the caller to delete) and deleted
// (the commit point).
KString NewCommitRecordName(KStringView Folder = {});
void WriteCommitRecord(TKDBFileManager& Files, const KString& RecordName,
                       const std::vector<KString>& Journals, bool Sync);
void DeleteCommitRecord(TKDBFileManager& Files, const KString& RecordName, bool Sync);
// Deletes each commit record of Folder (ending with "/") that no journal there names: one left
// by a process killed after its commit's last journal was undone or emptied. Answers the names
// deleted. A record some journal names, or whose journals cannot all be read, stays.
std::vector<KString> RemoveUnnamedCommitRecords(TKDBFileManager& Files, KStringView Folder);

// What recovery checks a unit against, from the table that owns the journal.
struct TKDBJournalChecks {
  // By slot: the largest size the file can have (its header and the most blocks a file holds).
  std::array<int64_t, 4> MaximumSizes{INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  // Whether a file of the table shows a write under way (its Writing flag); unset: none does.
  std::function<bool()> WriteUnderWay;
};

// What recovery did with a journal it found.
enum TKDBJournalOutcome : int32_t {
  joNone,            // no journal, or an empty one
  joRolledBack,      // the files were put back as they were before the unit
  joRollForward,     // a definition change whose catalog holds its structure: the caller finishes it
  joRecordsCleared,  // a unit that undid nothing (no file had been touched), cleared
  joDamaged          // the journal is damaged (Report says how): left as it is, nothing undone
};

class TKDBTableJournal : public TKDBBaseObject {
 public:
  // A slot per file kind of the table, in set order: rows, indexes, BLOBs, published updates.
  static constexpr int32_t SlotCount = 4;
  static_assert(std::tuple_size_v<decltype(TKDBJournalChecks::MaximumSizes)> == SlotCount);
  // Reads BufferCount bytes of the file at Offset into Buffer; answers how many it got.
  using TDiskReader = std::function<int32_t(int64_t Offset, int32_t Count, uint8_t* Buffer)>;

  // Files is borrowed and outlives the journal. FolderPath ends with "/"; FileName is the
  // journal's name in it.
  TKDBTableJournal(TKDBFileManager& Files, KString FolderPath, KString FileName);
  ~TKDBTableJournal() override;
  TKDBTableJournal(const TKDBTableJournal&) = delete;
  TKDBTableJournal& operator=(const TKDBTableJournal&) = delete;

  KString ReadFullFileName() const { return FFolderPath + FFileName; }
  bool ReadUnitOpen() const { return FUnitOpen; }
  bool ReadStructureUnit() const { return FStructure; }

  // ---- Writing ---------------------------------------------------------------------------------
  // Opens a unit in memory (written with the first batch). Structure: a definition change,
  // ended only by EndStructureUnit; OldCheckSum is the structure the files carry now. Record:
  // the unit is one table's part of a commit over several, whose record file (its name in the
  // journal's folder) exists from before the first table is written until after the last: while
  // it exists the unit is undone, once it is gone the unit stands.
  void BeginUnit(bool Structure = false, uint32_t OldCheckSum = 0, const KString& Record = KString());
  // Whether the slot's file has its entry in the open unit.
  bool FileCovered(int32_t Slot) const;
  // The entry of a file: its name in the folder and its size on disk now. With WholeCopyName
  // the file's before-state is that whole copy (already complete on disk), and no image of it
  // is kept.
  void CoverFile(int32_t Slot, KStringView FileName, int64_t DiskSize, KStringView WholeCopyName = {});
  // Keeps the before-image of the bytes of [Offset, Offset + Length) that the unit has not
  // imaged yet and that lie within the file's size at its entry; Read gives them.
  void CoverRegion(int32_t Slot, int64_t Offset, int64_t Length, const TDiskReader& Read);
  // Whether every byte of [Offset, Offset + Length) of the slot's file is covered already.
  bool Covers(int32_t Slot, int64_t Offset, int64_t Length) const;
  // Covers of each of Ranges ([offset, offset + length), ascending and apart): one walk.
  bool CoversAll(int32_t Slot, std::span<const std::pair<int64_t, int64_t>> Ranges) const;
  // The structure the definition change leads to, written before the catalog takes it.
  void RecordStructureTarget(uint32_t NewCheckSum, bool Sync);
  // Appends what was kept since the last call; flushes the journal when Sync.
  void WritePending(bool Sync);
  bool ReadPendingRecords() const { return FUnitOpen && static_cast<int64_t>(FRecords.size()) > FWrittenSize; }
  // The unit's change is whole on disk: the journal is emptied (flushed when Sync).
  void Commit(bool Sync);
  // Undoes the open unit from its images in memory, then empties the journal. Raises when a
  // file cannot be put back; the journal then stays for the next open to finish.
  void RollBack();
  // The unit is left as it is on disk (a failure that could not be undone): forgotten here.
  void Abandon();
  // A unit that changed no file yet (its first batch failed): forgotten and the journal emptied.
  void Discard();
  // Gives the journal file back (before it is renamed or deleted with the table).
  void CloseFile() noexcept;
  // Between units, while the table is idle: the file stays open but parked, so that anyone who
  // needs it to itself (a drop or rename of the table in another session) may close it.
  // Resume takes it back, or gives it up (opened again at the next write) when it was closed or
  // its name holds another file now; NamesKept: no name of the folder changed since the park,
  // so the name still holds the file.
  void Park();
  void Resume(bool NamesKept = false) noexcept;

  // ---- Recovery --------------------------------------------------------------------------------
  // Whether the journal on disk may hold a unit: neither empty nor voided by a commit.
  static bool Pending(TKDBFileManager& Files, KStringView FullFileName);
  // Pending for this journal, from its start as a shared view shows it (no system call once the
  // file is open and mapped), read from the disk where no view shows it. Present: the file
  // exists. The file, once found, stays open like a writer's.
  bool MayHoldUnit(bool& Present);
  // Undoes the unit the journal holds, or for a definition change whose structure is
  // CatalogCheckSum answers joRollForward without touching anything (the caller rewrites the
  // headers, then calls Clear). A damaged journal (see above; Checks from the table) answers
  // joDamaged and is left as it is. Report says what was done or found, for the engine log.
  static TKDBJournalOutcome Recover(TKDBFileManager& Files, KStringView FolderPath, KStringView FileName,
                                    uint32_t CatalogCheckSum, KString& Report,
                                    const TKDBJournalChecks& Checks = TKDBJournalChecks());
  // Empties the journal on disk.
  static void Clear(TKDBFileManager& Files, KStringView FullFileName);

  // The parsed form of a unit: shared by recovery and the rollback in memory.
  struct TFileEntry {
    int32_t Slot = 0;
    KString Name;
    int64_t OldSize = 0;
    KString WholeCopyName;  // empty: images
  };
  struct TImage {
    int32_t Slot = 0;
    int64_t Offset = 0;
    std::vector<uint8_t> Bytes;
  };
  struct TUnit {
    uint64_t Nonce = 0;
    KString Record;
    bool Structure = false;
    uint32_t OldCheckSum = 0;
    bool HasTarget = false;
    uint32_t TargetCheckSum = 0;
    std::vector<TFileEntry> Files;
    std::vector<TImage> Images;
  };

 private:
  // A record is opened at the end of Records (its header left for CloseRecord), its payload
  // appended in place, then closed: length and CRC written into its header. Answers its start.
  size_t OpenRecord(uint8_t Kind);
  // Appends Count bytes left unset to Records; answers where they start. The buffer grows by one
  // copy of its bytes (a vector of this allocator would move them one by one).
  uint8_t* AppendRecordBytes(size_t Count);
  void CloseRecord(size_t Start);
  // Appends the image records of [From, To) of the slot's file, Read giving the bytes.
  void ImageRegion(int32_t Slot, int64_t From, int64_t To, const TDiskReader& Read);
  // The journal file, kept open while the journal lives; Created: made by this call.
  TKDBFileStream& OpenJournalFile(bool& Created);
  // Empties the journal file: voided at its start, or cut when small or large.
  void EmptyFile(TKDBFileStream& Stream);
  static void ApplyUnit(TKDBFileManager& Files, KStringView FolderPath, const TUnit& Unit);
  // The index of the first interval covered in the slot whose end reaches Position (their
  // count when none does).
  size_t FirstReaching(int32_t Slot, int64_t Position) const;
  // After Unit (part of a commit over several tables, its journal in FolderPath) was undone: its
  // record is deleted once no journal the record names holds a unit of that commit any more.
  static void ReleaseCommitRecord(TKDBFileManager& Files, KStringView FolderPath, const TUnit& Unit) noexcept;

  TKDBFileManager& FFiles;  // borrowed
  KString FFolderPath;
  KString FFileName;
  bool FUnitOpen = false;
  bool FStructure = false;
  // Bytes grown without being zeroed first: an image's room is read into at once, and a
  // record's header is written whole when it closes.
  template <typename T>
  struct TUnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = TUnsetAllocator<U>;
    };
    template <typename U>
    void construct(U* Place) noexcept(std::is_nothrow_default_constructible_v<U>) {
      ::new (static_cast<void*>(Place)) U;
    }
    template <typename U, typename... TArgs>
    void construct(U* Place, TArgs&&... Args) {
      ::new (static_cast<void*>(Place)) U(std::forward<TArgs>(Args)...);
    }
  };
  using TRecordBytes = std::vector<uint8_t, TUnsetAllocator<uint8_t>>;
  TUnit FUnit;                    // the open unit's entries (its images live in Records only)
  TRecordBytes FRecords;          // the unit's journal bytes, mark first; room kept between units
  int64_t FWrittenSize = 0;       // how many of them are in the file
  // The sums of a record's nonce and kind by kind, for the unit of FHeadSumsNonce; bit k of
  // FHeadSumsKnown: kind k's is there.
  std::array<uint32_t, 8> FHeadSums{};
  uint64_t FHeadSumsNonce = 0;
  uint32_t FHeadSumsKnown = 0;
  // Per slot: the byte ranges imaged (or beyond the old size), sorted and disjoint.
  std::array<std::vector<std::pair<int64_t, int64_t>>, SlotCount> FCovered;
  // Per slot: where FirstReaching last found its interval (any value is safe: it is checked).
  mutable std::array<size_t, SlotCount> FReachHints{};
  std::array<int64_t, SlotCount> FOldSizes{};
  std::unique_ptr<TKDBFileStream> FStream;  // null until the first write
  int64_t FJournalSize = 0;                 // the journal file's size while FStream is open; -1 unknown
};

}  // namespace kdb
