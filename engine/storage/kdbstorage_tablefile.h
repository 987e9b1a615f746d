// The table-file layer: every file of a stored table (rows, index pages, BLOB blocks, published
// updates) is a reserved header area followed by fixed-size numbered buffers. The common
// 54-byte header carries the structure checksum, engine signature, character set, encryption,
// update counter, free list, buffer count and the torn-write flag; kinds append their own fields.
// TKDBTableFileManager owns the file, its header and its buffer cache; the row, index, BLOB and
// log files derive from it. A write sets the header's Writing flag before any buffer goes out
// and clears it after the last: a file found with the flag set needs a repair. Where the owner's
// journal guards the write, the journal's unit marks it instead and the header goes out once.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbcommon_callable.h"
#include "engine/base/kdbcompressmgr.h"
#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdblockmgr.h"
#include "engine/storage/kdbstorage_blockcache.h"
#include "engine/storage/kdbstorage_bufferpool.h"
#include "engine/storage/kdbstorage_tablecache.h"

namespace kdb {

class TKDBConfigObject;
class TKDBKeyValues;
class TKDBTableFileManager;

// What a table's files know of the table, taken as a value when the table manager makes them
// and fixed while they are open: names, kind, sizes, checksum and encryption. A definition
// change (ALTER, a new index) makes new file objects; only the checksum is rewritten in place
// (TKDBTableFileManager::WriteCheckSum).
struct TKDBTableFileDefinition {
  // For messages: the type word and the table's name.
  KString TypeName = u"table";
  KString Name;
  // The file name without extension.
  KString InternalName;
  // The structure checksum every file of the table carries.
  uint32_t CheckSum = 0;
  // Header and buffers are encrypted with the engine password.
  bool Encrypted = false;
  // Kept in the temporary folder, never looked for on disk, deleted at close.
  bool Temporary = false;
  // Lives as long as its session: created exclusive and in the temporary folder.
  bool TemporaryForSession = false;
  // A system table: its files reserve the smaller header area.
  bool SystemTable = false;
  // A table of its database's Information schema: files in the session's Information folder.
  bool InformationTable = false;
  // The maintenance copy of a table (ALTER, OPTIMIZE, REPAIR), and whether it was taken of a
  // session-temporary table: decides whether a session-temporary table's files stay in place.
  bool Maintenance = false;
  bool TemporaryMaintenance = false;
  // No warning is logged when its missing files are created.
  bool SuppressCreateWarning = false;
  // Bytes of one buffer of each file kind: the row buffer (the row layout rounded up to a
  // multiple of 8), the index page, the BLOB block and the published-updates block.
  int32_t RowBufferSize = 0;
  int32_t IndexPageSize = 0;
  int32_t BlobBlockSize = 0;
  int32_t PublishBlockSize = 0;
  // Bytes each file kind's cache aims to hold.
  int32_t RowCacheBytes = 0;
  int32_t IndexCacheBytes = 0;
  int32_t BlobCacheBytes = 0;
  int32_t PublishCacheBytes = 0;
  // What the session lets the row file keep in whole blocks at least, whatever the table's own
  // RowCacheBytes says: the table manager gives its session's default (SessionRowCacheBytes);
  // 0 leaves the table's setting alone.
  int32_t SessionRowCacheBytes = 0;
  // Likewise what the session lets the index file keep in pages (SessionIndexCacheBytes).
  int32_t SessionIndexCacheBytes = 0;
  // Where the row file's blocks may borrow beyond their budget (borrowed, outlives the file
  // objects): the table manager gives the process's (ProcessSharedRowBlocks); null: nowhere.
  TKDBSharedBlocks* SharedRowBlocks = nullptr;
};

class TKDBBaseTable;

// The definition of a stored table's files as the catalog describes the table now: what the
// table manager gives each file it makes. InformationTable: the table belongs to its database's
// Information schema, which only the table manager knows.
TKDBTableFileDefinition TableFileDefinitionOf(const TKDBBaseTable& Table, bool InformationTable);

// What changes about a table while its files are open: the table manager implements it and
// answers from the session's locks and the table's object states at each use.
class TKDBTableFileTable {
 public:
  virtual ~TKDBTableFileTable() = default;

  // The table may not be written: the table is read-only, or a file could only be opened
  // read-only (MarkReadOnly).
  virtual bool ReadReadOnly() const = 0;
  // A file of the table could only be opened for reading: the table is read-only from now on.
  virtual void MarkReadOnly() = 0;
  // The locks this session holds on the table (lsExclusiveLocked, lsTransactionLocked, ...).
  virtual TKDBLockState ReadLockState() const = 0;
  // The table is being repaired: an interrupted write does not stop its files from opening.
  virtual bool ReadInRepair() const = 0;
  // The files' headers are being rewritten with a new checksum: the checksum is not checked.
  virtual bool ReadUpdatingCheckSum() const = 0;
};

// Where the session keeps a table's files: filled by the table manager from its session and
// database managers.
struct TKDBTableFileLocation {
  KString SessionProcessName;
  int32_t SessionHandle = 0;
  KString SessionName;
  KString DatabaseName;
  KString DatabasePath;  // full folder of the database on disk
  bool SessionIsolation = false;
};

// What the table-file layer needs of the table manager that owns its files. The table manager
// implements it (and TKDBTableFileTable); the files borrow it for their whole life.
class TKDBTableFileOwner {
 public:
  virtual ~TKDBTableFileOwner() = default;

  // Borrowed; outlive the files.
  virtual TKDBTableFileTable& ReadTable() = 0;
  virtual TKDBFileManager& ReadFileManager() = 0;
  // The session's settings: character set, signature and password digests, file extensions.
  virtual const TKDBEngineManagerSettings& ReadSettings() = 0;
  virtual TKDBCompressionManager& ReadCompressionManager() = 0;
  virtual void GetTableFileLocation(TKDBTableFileLocation& Location) = 0;
  // Whether any file of the table changed on disk; changed files have dropped their buffers.
  virtual bool CheckForChanges() = 0;
  // True when the bytes this session cached at its last look at the table's files are known,
  // without a read or a lock, to be what the disk holds now: a lock keeping writers out has been
  // held since that look, or no file shows a write since; or to be what the disk held when the
  // operation in hand looked and found nothing new (it reads the table as of that look). False
  // when that cannot be told so cheaply (the caller then looks with CheckForChanges).
  virtual bool CacheCurrent() { return false; }
  // CacheCurrent for a reader of many buffers one after another. Lasting True: the True answer
  // rests on a look made under a lock that has kept other writers out since, and stays True for
  // as long as ReadWriterExclusionBreaks answers Breaks (what this session writes itself goes
  // through the files, which keep their blocks the disk's). Lasting False: it holds now only.
  virtual bool CacheCurrentLasting(bool& Lasting, uint32_t& Breaks) {
    Lasting = false;
    Breaks = 0;
    return CacheCurrent();
  }
  // Moves whenever this session gives up the last of its locks keeping other writers out.
  virtual uint32_t ReadWriterExclusionBreaks() { return 0; }
  virtual void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                        const KString& EventDescription) = 0;
  virtual void LogMessage(const KString& Msg) = 0;
  // False asks a long operation to stop.
  virtual bool CheckProgressInterval(int32_t PercentDone) = 0;
  // Errors 1300 "Error backing up the %s %s (%s)" and 1301 "Error restoring the %s %s (%s)".
  [[noreturn]] virtual void RaiseBackupError(const KString& Msg) = 0;
  [[noreturn]] virtual void RaiseRestoreError(const KString& Msg) = 0;
  // Error 100 "There is an error in the metadata for the %s %s (%s)" with the table.
  [[noreturn]] virtual void MetadataError(const KString& Msg) = 0;
  // Error 100 with "A write operation did not complete and a repair is required".
  [[noreturn]] virtual void RepairRequiredError();
  // Called before a write changes the bytes of File on disk in [Offset, Offset + Length): the
  // owner's rollback journal keeps what is there first. A cut passes the part cut off. More:
  // further ranges of the same write follow at once (the changed buffers of a run that also
  // rewrites unchanged ones), and the images may wait to go out with the last range's.
  virtual void BeforeDiskWrite(TKDBTableFileManager& File, int64_t Offset, int64_t Length, bool More = false);
  // BeforeDiskWrite of each of Ranges ([offset, offset + length), ascending and apart), all of
  // one write: the changed buffers of a run that rewrites the unchanged ones between them.
  virtual void BeforeDiskWrites(TKDBTableFileManager& File, std::span<const std::pair<int64_t, int64_t>> Ranges);
  // Whether BeforeDiskWrite of [Offset, Offset + Length) of File would image nothing (the
  // journal holds the whole range already, or there is none): one call for the whole range then
  // does what calls for the ranges within it would.
  virtual bool DiskBytesKept(TKDBTableFileManager& File, int64_t Offset, int64_t Length);
  // A file was found with its Writing flag set: the owner undoes the interrupted write from its
  // journal when it can and answers True (the file's header is then read again).
  virtual bool RecoverInterruptedWrite();
  // Whether the owner's journal guards the write about to start: its images reach the journal
  // before the bytes they cover, and until it is emptied the journal itself says that a write is
  // under way. The header then goes out once, as it will stay, instead of flagged Writing before
  // the buffers and cleared after them.
  virtual bool JournalGuardsWrite();
  // A header read from disk carries no Writing flag: whether the owner's journal may still hold
  // a write that a writer now gone left unfinished (a header written once says nothing of it).
  // True makes the reader ask for RecoverInterruptedWrite.
  virtual bool UnfinishedWriteInJournal();
  // File was found empty (0 bytes) at its open: whether that is damage (another file of the
  // table holds data) rather than a file that was never written.
  virtual bool EmptyFileIsDamage(TKDBTableFileManager& File);
};

// Where a change put one new entry into a buffer, and how many entries the buffer held before
// it: what a statement's undo needs to take that entry out again (TakeBackEntry) instead of a
// copy of the buffer. KeyIndex and RowIndex name the entry as the kind's cursor does.
struct TKDBEntryPlace {
  int32_t KeyIndex = 0;
  int32_t RowIndex = 0;
  int32_t CountBefore = 0;
};

// One fixed-size buffer of a table file in memory. Its first four bytes are NextNumber, the
// link of the free list and of BLOB and log chains. BufferStream holds the bytes as on disk,
// decrypted; the kind's fields are parsed from it lazily (CheckLoad) and saved into it before
// the buffer is written.
// Flags: Modified (fields or bytes changed since the last save), WriteFlag (in the write
// queue), ReadFlag (written while a read covering it was in progress: the bytes that read
// fetched are older than this buffer), LoadFlag (the fields hold the stream's contents).
class TKDBTableFileBuffer : public TKDBBaseObject {
 public:
  // Owner is borrowed and outlives the buffer.
  explicit TKDBTableFileBuffer(TKDBTableFileManager* Owner);
  // A buffer of the cache's pool: its bytes are Bytes (BufferStreamSize of them, borrowed from
  // the pool for the buffer's life) instead of a block of its own.
  TKDBTableFileBuffer(TKDBTableFileManager* Owner, uint8_t* Bytes);
  ~TKDBTableFileBuffer() override;

  TKDBTableFileManager* ReadTableFileManager() const { return FTableFileManager; }
  TKDBMemoryStream& ReadBufferStream() { return FBufferStream; }
  bool ReadModified() const { return FModified; }
  void WriteModified(bool Value) { FModified = Value; }
  int32_t ReadUseCount() const { return FUseCount; }
  bool ReadWriteFlag() const { return FWriteFlag; }
  bool ReadReadFlag() const { return FReadFlag; }
  bool ReadLoadFlag() const { return FLoadFlag; }
  int32_t ReadNumber() const { return FNumber; }
  int32_t ReadNextNumber() const { return FNextNumber; }
  // Sets Modified when the value changes.
  void WriteNextNumber(int32_t Value);
  // The cache's LRU links (borrowed).
  TKDBTableFileBuffer* ReadNextBuffer() const { return FRecency.Next; }
  TKDBTableFileBuffer* ReadPrevBuffer() const { return FRecency.Prev; }

  // Bytes before the kind's data: 4 (the NextNumber link).
  virtual int32_t ReadHeaderSize();
  // Takes BufferSize bytes at Bytes into BufferStream, which holds at least that many.
  virtual void TakeBytes(const uint8_t* Bytes);
  // Appends the first BufferSize bytes of BufferStream to Stream at its position.
  virtual void WriteToStream(TKDBMemoryStream& Stream);
  // Copies Modified, Number, NextNumber and the bytes FromBuffer uses.
  virtual void Assign(TKDBTableFileBuffer& FromBuffer);
  // The fields of Twin, a buffer of the same kind and number whose fields were parsed from the
  // very bytes this buffer holds, taken instead of parsing them again; False for a kind that
  // does not take them (it is parsed). Bytes and flags stay.
  virtual bool TakeParsedFields(TKDBTableFileBuffer& Twin);
  // How many leading bytes of BufferStream hold the buffer's data: what a copy must take. The
  // bytes after them are left over and read by nothing.
  virtual int32_t ReadUsedSize();
  virtual bool Compare(TKDBTableFileBuffer& BufferToCompare);
  // Takes this buffer's bytes from a read: a buffer in use, modified or carrying ReadFlag keeps
  // its own (they are newer) and skips BufferSize bytes of Stream.
  virtual void Read(TKDBMemoryStream& Stream);
  // Read of a stream whose position is at Bytes and holds BufferSize bytes from there: a cached
  // block's copy of the buffer taken without a stream over it.
  void ReadBytes(const uint8_t* Bytes);
  // As ReadBytes, but BufferStream looks at Bytes (a cached block's copy, which must outlive the
  // view) instead of taking a copy; the buffer's own bytes are not kept.
  void ViewBytes(const uint8_t* Bytes);
  // ReadBytes then CheckLoad. A kind may parse its fields as it takes the bytes, one pass
  // instead of two; what it leaves (bytes, fields, flags, damage found) is theirs.
  virtual void ReadAndLoadBytes(const uint8_t* Bytes);
  // Saves the fields into BufferStream and appends its bytes to Stream. The write flag is
  // cleared by the cache once the disk accepted the bytes.
  virtual void Write(TKDBMemoryStream& Stream);
  // As Write, the bytes put at Into (BufferSize of them) instead of appended to a stream.
  void WriteInto(uint8_t* Into);
  // The fields at the start of BufferStream; both clear Modified. Kinds call the base first.
  virtual void Save(TKDBMemoryStream& Stream);
  virtual void Load(TKDBMemoryStream& Stream);
  // A fresh buffer: NextNumber 0, flags cleared, LoadFlag set.
  virtual void Initialize();

  // Takes out the entry a change put in at Place, when the buffer holds CountBefore + 1
  // entries; leaves it as it is when it holds CountBefore (the change stopped before it put the
  // entry in). Its data then lie as before the change, up to the bytes past its entries; the
  // flags are the caller's. False for anything else, and for a kind without entries (the
  // default): the caller cannot take the change back this way.
  virtual bool TakeBackEntry(const TKDBEntryPlace& Place);

  // Parses the fields once after a read.
  void CheckLoad();
  void IncUseCount() { ++FUseCount; }
  void DecUseCount() {
    if (FUseCount > 0) --FUseCount;
  }

 protected:
  // The base's Save for a kind that saves its fields straight into BufferStream (the stream at
  // its start, at least 4 bytes long): NextNumber stored in its first 4 bytes little-endian and
  // the flags cleared as Save clears them. The stream's position does not move.
  void SaveLinkInPlace();
  // The base's Load for a kind that parses its fields straight from BufferStream (at least 4
  // bytes long): NextNumber taken from its first 4 bytes as the stream's read takes it, and the
  // flags cleared as Load clears them. The stream's position does not move. Inline: every row
  // read from the file comes here.
  void LoadLinkInPlace() {
    std::memcpy(&FNextNumber, FBufferStream.ReadMemory(), sizeof FNextNumber);
    FModified = false;
  }
  // ReadBytes then CheckLoad for a kind that parses the bytes as it takes them: Size bytes (the
  // manager's BufferSize) at Bytes copied, then Parse() in place of Load, the stream at its
  // start. False, nothing done, where ReadBytes keeps the buffer's own bytes or raises.
  template <typename TParse>
  bool TakeAndParseBytes(const uint8_t* Bytes, int32_t Size, TParse&& Parse) {
    if (KeepsOwnBytes() || Size > FBufferStream.ReadSize()) return false;
    std::memcpy(FBufferStream.ReadMemory(), Bytes, static_cast<size_t>(Size));
    TookDiskBytes();
    Parse();
    FLoadFlag = true;
    return true;
  }

 private:
  friend class TKDBTableFileManager;

  // A read leaves the bytes of a buffer in use, modified or carrying ReadFlag: they are newer.
  bool KeepsOwnBytes() const { return FUseCount > 0 || FModified || FReadFlag; }
  // The tail of a read: BufferStream's first BufferSize bytes are now the disk's, still to be
  // parsed into the fields.
  void TookDiskBytes();

  TKDBTableFileManager* FTableFileManager;  // borrowed
  // Held in place: a cache makes a buffer for each row and page it takes in.
  TKDBMemoryStream FBufferStream;
  bool FModified = false;
  int32_t FUseCount = 0;
  bool FWriteFlag = false;
  bool FReadFlag = false;
  bool FLoadFlag = true;
  // Fetched again since it was last put in front of the LRU list: the list's order is kept
  // lazily, the buffer going to the front only when taking buffers back reaches it. Beside the
  // other fields a hit touches, so that a hit reads and writes one line of the object.
  bool FReferenced = false;
  int32_t FNumber = 0;
  int32_t FNextNumber = 0;
  TKDBLRULinks<TKDBTableFileBuffer> FRecency;  // the place on the cache's LRU list
  bool FRetired = false;                       // dropped from the cache while in use; freed when handed back
  // The first BufferSize bytes of BufferStream are the disk's at this buffer's place, as this
  // session last read or wrote them: set by a read and by a write that landed, cleared when the
  // bytes are saved from the fields or put back from an image (a taken-back change leaves bytes
  // after the entries that the disk does not hold).
  bool FDiskBytes = false;

  // Its bytes are the disk's and nothing waits to change them: it serves as a before-image.
  bool HoldsCleanDiskBytes() const noexcept { return FDiskBytes && !FModified && !FWriteFlag; }
};

// One file of a stored table with its header and its buffer cache.
//
// File layout: the header area (AvailableHeaderSize bytes, of which ActualHeaderSize are
// written), then buffer n at AvailableHeaderSize + (n - 1) x BufferSize. Common header:
// CheckSum (UInt32), SignatureDigest (16), CharacterSet (Int32), Encrypted (Boolean),
// PasswordDigest (16), UpdateCounter, NextFreeNumber, NextNumber (Int32 each), Writing
// (Boolean); the kind's fields follow at offset 54.
//
// Write protocol, in three phases that each flush the file when asked: BeginWrite (header with
// Writing set and the counter advanced), WriteQueued (the queued buffers sorted, in runs of
// consecutive numbers), EndWrite (header with Writing cleared). Where the owner's journal guards
// the write, BeginWrite writes the header as it will stay (Writing clear, counter advanced) and
// EndWrite leaves it: a reader that finds the header moved looks at the journal, which holds a
// unit from before the first byte is written until the write is whole. A table brackets its files
// together: every file's BeginWrite, then every WriteQueued, then every EndWrite. Without a
// journal each phase is flushed before the next, so a crash anywhere between the first flag and
// the last clear leaves a Writing flag set on disk, even when the disk keeps only what was
// flushed; with one, the journal is flushed before the bracket and each file once after it.
// WriteChanges is the three phases of one file, flushed at the end when asked.
//
// Cache invariants:
// 1. Every cached buffer is on the LRU list once and registered in Buffers under its number;
//    BufferCount is the list's length. Buffers numbered 1 .. NextNumber - 1 make up the file.
//    The list is ordered by when each buffer was last put in front (made, read, or given a
//    second chance); a hit only marks the buffer Referenced. Taking back and trimming walk from
//    the least recent end and move a marked buffer to the front, unmarked, instead of taking
//    it (second chance), so a buffer fetched since it was put in front is never the first to go.
//    A hit thus costs no list surgery: a walk in key order over rows stored in another order
//    touches one buffer per row instead of three.
// 2. A buffer is in the write queue exactly when its WriteFlag is set, and at most once. A
//    modified buffer is queued or in use (PutBuffer queues it).
// 3. Only a clean, idle, unqueued buffer is taken back or trimmed; the cache grows past
//    MaxBufferCount rather than drop a change.
// 4. A buffer leaves the write queue only after the disk accepted its bytes.
// 5. A buffer dropped while in use (a change found on disk, a rollback) is not freed under its
//    user: it is retired and freed when handed back, or at close.
// 6. Kinds that read in blocks (the row file) keep a block cache under the buffer cache
//    (TKDBBlockCache): a miss of the buffer cache is copied from a cached block, and only a block
//    missing there is read from the disk. The blocks hold only the disk's bytes: WriteRun patches
//    the blocks a written run falls in, and every other change of the file on disk (a cut, a
//    restore, bytes put back from the journal, another writer's change, a failed write) drops
//    them all. A miss asks for changes first whether or not its block is cached, as before.
// 7. The buffers of the cache are made and freed through FPool: in slabs for a kind that builds
//    them in place (MakeBufferAt), else one by one (CreateBuffer), a freed one then kept among
//    the spares (at most SpareBufferLimit, outside the cache and its count) for the next buffer
//    the cache makes. Either way the cache owns them from AllocateBuffer until FreeCacheBuffer,
//    and a buffer made again comes as its last use left it, as a recycled one does.
// 8. Kinds without blocks (index pages, BLOB and log blocks) keep, for the journal, a disk image
//    of each buffer a row change's statement fetches or is about to change (KeepStatementImage)
//    while its bytes are the disk's (FDiskBytes, clean, unqueued): so the write bracket images
//    the buffers it writes without reading the disk. Images hold only the disk's bytes: any write
//    of buffers, a cut, bytes put back from the journal, another writer's change or a moved cache
//    generation drops them all, and they are used only while the file shows no write since.
//    A statement's before-image of a buffer taken while the buffer held clean disk bytes serves
//    the same way, for every kind, while no drop of the images came since it was taken (its
//    DiskEpoch is FDiskImageEpoch): a row change images its row without a read or a copy more.
//
// States: closed -> Open | CreateAndOpen -> open -> Close -> closed. While open: ready, or
// failed after a write of the header or of buffers did not complete. A failed file refuses
// fetches, writes, change checks and transactions (error 601) until DiscardChanges or Rollback
// dropped the queued buffers and reread the header, or until it is closed; what the failed
// write left is never taken as written. Write behaviour: wbNormal or wbWhenFull (by the table's
// exclusive lock) -> StartTransaction -> wbNever -> Commit | Rollback -> reset.
//
// One session, one thread: no lock of its own. The table manager's lock-file locks keep
// sessions and processes apart; the header's update counter tells a session that its cache
// is stale.
class TKDBTableFileManager : public TKDBBaseObject {
 public:
  static constexpr int32_t CommonHeaderSize = 54;

  // Owner is borrowed and outlives the manager; Definition is the table as the files know it.
  // Call InitializeHeader before anything that needs the file name.
  TKDBTableFileManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition);
  // Frees the file and every buffer without writing: no overridable operation may run here, so
  // the owner closes first (Close writes what an exclusive table still holds).
  ~TKDBTableFileManager() override;

  // ---- Properties ----------------------------------------------------------------------------
  TKDBTableFileOwner* ReadTableManager() const { return FTableManager; }
  TKDBTableFileTable& ReadTable() const { return FTableManager->ReadTable(); }
  const TKDBTableFileDefinition& ReadDefinition() const { return FDefinition; }
  // The table's new structure checksum: the header is marked modified, so the next write
  // stores it (the headers are rewritten while the table is updating its checksum).
  void WriteCheckSum(uint32_t Value);
  // The file manager holding the table's files. While the file is open it is the one the file
  // was opened through, kept from the open: the owner finds it by the schema's name, too dear
  // for every append and row lock, and a table's schema names the same manager all along.
  TKDBFileManager& ReadFileManager() const {
    return FFileStream != nullptr && FOpenedThrough != nullptr ? *FOpenedThrough
                                                               : FTableManager->ReadFileManager();
  }
  // Borrowed; null while closed.
  TKDBFileStream* ReadFileStream() const { return FFileStream.get(); }
  const KString& ReadFileName() const { return FFileName; }
  const KString& ReadFileExtension() const { return FFileExtension; }
  // Only while closed; replaces the old extension in FileName.
  void WriteFileExtension(KStringView Value);
  bool ReadFileExists();
  KString ReadPath();
  KString ReadFullFileName() { return ReadPath() + FFileName; }
  KString ReadFullBackupCopyFileName();
  TKDBMemoryStream& ReadHeaderStream() { return FHeaderStream; }
  uint32_t ReadCheckSum() const { return FCheckSum; }
  const TKDBDigest& ReadSignatureDigest() const { return FSignatureDigest; }
  int32_t ReadCharacterSet() const { return FCharacterSet; }
  bool ReadEncrypted() const { return FEncrypted; }
  const TKDBDigest& ReadPasswordDigest() const { return FPasswordDigest; }
  int32_t ReadNextNumber() const { return FNextNumber; }
  int32_t ReadLastNumber() const { return FNextNumber - 1; }
  // The head of the free list, or NextNumber when the list is empty.
  int32_t ReadNextFreeNumber() const { return FNextFreeNumber == 0 ? FNextNumber : FNextFreeNumber; }
  void WriteNextFreeNumber(int32_t Value);
  int32_t ReadStoredNextFreeNumber() const { return FNextFreeNumber; }
  int32_t ReadUpdateCounter() const { return FUpdateCounter; }
  // Moves whenever the update counter of any table file of the process takes another value,
  // and whenever a table's file objects are made or freed or a result's counter changes what it
  // follows (MarkCountersMoved): a sum of counters worked out while the stamp read S still holds
  // while it reads S. Never 0; only grows.
  static uint64_t ReadCountersStamp() { return CountersStamp.load(std::memory_order_acquire); }
  static void MarkCountersMoved() { CountersStamp.fetch_add(1, std::memory_order_release); }
  bool ReadWriting() const { return FWriting; }
  bool ReadModified() const { return FModified; }
  void WriteModified(bool Value) { FModified = Value; }
  bool ReadEmptied() const { return FEmptied; }
  bool ReadWriteFailed() const { return FWriteFailed; }
  // Between a BeginWrite that found something pending and its EndWrite.
  bool ReadWriteOpen() const { return FWriteOpen; }
  int32_t ReadBufferCount() const { return FBufferCount; }
  int32_t ReadMaxBufferCount() const { return FMaxBufferCount; }
  int32_t ReadMaxReadAheadBufferCount() const { return FMaxReadAheadBufferCount; }
  int32_t ReadWriteBufferCount() const { return FWriteBufferCount; }
  // Moves whenever cached buffers are dropped or put back from before-images (a change on disk,
  // an undone statement, a rollback, an emptied or restored file): what was learnt from the
  // cache under one value holds while it stays.
  uint64_t ReadCacheGeneration() const { return FCacheGeneration; }
  int32_t ReadMaxWriteBufferCount() const { return FMaxWriteBufferCount; }
  int32_t ReadWriteBufferCapacity() const { return static_cast<int32_t>(FBuffersToWrite.size()); }
  int32_t ReadRetiredBufferCount() const { return static_cast<int32_t>(FRetiredBuffers.size()); }
  TKDBWriteBehavior ReadWriteBehavior() const { return FWriteBehavior; }
  void WriteWriteBehavior(TKDBWriteBehavior Value) { FWriteBehavior = Value; }
  // Borrowed: the most and the least recently used cached buffer, and a cached buffer by number
  // (null when not cached).
  TKDBTableFileBuffer* ReadFirstBuffer() const { return FRecency.First(); }
  TKDBTableFileBuffer* ReadLastBuffer() const { return FRecency.Last(); }
  TKDBTableFileBuffer* FindBuffer(int32_t BufferNumber) const;
  // The directory's slots from BufferNumber (at least 1) on through the numbers noted beside it,
  // up to Last: Count of them, each the cached buffer of its number or null; borrowed until the
  // cache next changes. Null, Count 0, when nothing is noted there. A run of buffers is looked
  // at with one load a buffer.
  TKDBTableFileBuffer* const* FindBufferRun(int32_t BufferNumber, int32_t Last, int32_t& Count) const;
  // BufferNumber's cached buffer for a read that copies it at once and keeps no hold on it,
  // when a fetch would hand it over as it lies and handing it back would do nothing: loaded,
  // no change of it waiting to be queued. Marked as such a fetch marks it (a hit, referenced,
  // its statement image kept); borrowed until the next cache operation. Null, nothing marked,
  // otherwise: the caller fetches. Raises as a fetch does on an unusable file.
  TKDBTableFileBuffer* TakeCachedForCopy(int32_t BufferNumber);
  // Asks the processor for what later fetches will read, one hop at a time, so that a walk
  // issuing the stages for rows at falling distances ahead finds each hop loaded: the directory
  // slot of SlotNumber, the buffer object of ObjectNumber (its slot must be loaded), the bytes of
  // BytesNumber's buffer (its object must be loaded). One call for a step's three stages. No
  // effect on the cache; a number of 0 or less, or uncached, asks for nothing.
  void PrefetchBuffers(int32_t SlotNumber, int32_t ObjectNumber, int32_t BytesNumber) const;
  // Whether a fetch of BufferNumber would be served without reading the disk: the buffer or its
  // block is cached.
  bool ReadCached(int32_t BufferNumber) const;
  // Target (a buffer of this file's kind that no cache holds, not in use) takes BufferNumber's
  // bytes, fields parsed, when no cached buffer holds them and the block cache does, known to
  // hold the disk now: what a fetch would hand over, read without taking a cache buffer (and
  // giving another one up) or looking at the disk. False otherwise, Target unchanged: the
  // caller fetches.
  bool ReadFromBlock(int32_t BufferNumber, TKDBTableFileBuffer& Target);
  // ReadFromBlock without the copy, for a reader that copies what it needs at once: Target's
  // bytes become the block's own (borrowed, read only, valid until the next operation on this
  // file), its fields parsed from them. Target is a view from then on: it serves nothing but
  // ViewFromBlock, since anything that writes its bytes would write into the block cache. False,
  // Target unchanged, where ReadFromBlock answers False, and for a kind whose buffers are longer
  // than what the file stores of them.
  bool ViewFromBlock(int32_t BufferNumber, TKDBTableFileBuffer& Target);
  // ReadFromBlock that also serves a block the cache lacks or does not know current, as a fetch's
  // miss would: the files looked at first (FoundChanges: they changed, nothing read, the caller
  // starts over), then the block read from the disk into the block cache. Still no cache buffer
  // is taken. False, Target unchanged, where a fetch is needed (a cached buffer, no block cache,
  // a number outside the file): the caller fetches.
  bool LoadFromBlock(int32_t BufferNumber, TKDBTableFileBuffer& Target, bool& FoundChanges);
  const TKDBBlockCache& ReadBlockCache() const { return FBlocks; }
  const TKDBBufferPool& ReadBufferPool() const { return FPool; }
  int64_t ReadHits() const { return FHits; }
  int64_t ReadMisses() const { return FMisses; }
  int64_t ReadReads() const { return FReads; }
  int64_t ReadBytesRead() const { return FBytesRead; }
  int64_t ReadWrites() const { return FWrites; }
  int64_t ReadBytesWritten() const { return FBytesWritten; }

  // ---- Overridable operations ----------------------------------------------------------------
  // The session setting of the file kind's extension.
  virtual KString GetDefaultFileExtension() = 0;
  // Error 407 when appending buffer NextNumber would take the file past the maximum size.
  virtual void CheckFileSize();
  virtual int32_t ReadAvailableHeaderSize() = 0;
  virtual int32_t ReadActualHeaderSize() { return CommonHeaderSize; }
  // Reads ActualHeaderSize bytes (601 "Error reading header from disk" when fewer), decrypts,
  // parses; with CheckHeader runs the open-time checks. Unless the table is in repair, a set
  // Writing flag raises the repair-required error.
  virtual void ReadHeader(bool CheckHeader);
  // Writes the header (Writing set), the queued buffers and the header again (Writing
  // cleared); answers whether buffers were written. Nothing when nothing is pending.
  virtual bool WriteChanges(bool FlushToDisk);
  // The phases of WriteChanges, each flushing the file when Sync. BeginWrite answers False, and
  // does nothing, when nothing is pending; otherwise it opens the write (a temporary table's
  // header is not written: nobody else reads its file), or finds it open already. WriteQueued
  // answers whether buffers were written; it and EndWrite do nothing unless a write is open. A
  // failed phase leaves the file failed (see States) with the write no longer open.
  virtual bool BeginWrite(bool Sync);
  virtual bool WriteQueued(bool Sync);
  virtual void EndWrite(bool Sync);
  // Drops the queued buffers and rereads the header (without checks); ends a failed state.
  virtual void DiscardChanges();
  // Writes the header with its Writing flag set and synced, and leaves it so: the file opens
  // only for a repair from now on. For a file made empty beside data it cannot describe.
  void MarkInterrupted();
  virtual void InitializeHeader();
  // The nine common fields, in file order, from HeaderStream.
  virtual void LoadHeader();
  // Encryption, character set, signature and (unless updating it) the structure checksum;
  // error 100 through the table manager.
  virtual void CheckHeader();
  // The nine common fields into HeaderStream (resized to ActualHeaderSize, zero-filled).
  virtual void SaveHeader(bool IncrementUpdateCounter);
  // A statement keeps the header's fields as they are at its start, once per row change, and
  // its undo puts them back as LoadHeader would, without the header's bytes. A kind that adds
  // header fields makes Fields exactly them here and takes them back, in the same order, in
  // RestoreHeaderFields (with what else its LoadHeader does); the common fields are the base's.
  // Fields arrives as the statement's last use left it: a kind whose field count stayed stores
  // in place, without resizing.
  virtual void KeepHeaderFields(std::vector<int64_t>& Fields);
  virtual void RestoreHeaderFields(const int64_t* Fields, size_t Count);
  // Fields that say when the header was last written, set just before it goes to disk.
  virtual void StampHeader() {}
  // Kinds copy their own header fields from the manager of the table's old file.
  virtual void AssignHeaderFields(TKDBTableFileManager& FromManager);
  // Advances the counter (memory only) when the header is modified or buffers are queued.
  virtual void IncrementUpdateCounter();
  virtual void IncrementNextNumber();
  // Writes the queue in sorted runs; answers whether anything was written.
  virtual bool WriteBuffers();
  virtual KString ReadBufferName() = 0;
  virtual std::unique_ptr<TKDBTableFileBuffer> CreateBuffer() = 0;
  // Error 601 "The %s %s is corrupt (%s)" with the table's type and name.
  [[noreturn]] virtual void RaiseCorruptError(const KString& Msg);
  virtual int32_t GetDefaultMaxBufferCount() = 0;
  virtual int32_t GetDefaultMaxReadAheadBufferCount() = 0;
  // Buffers per block of the block cache (invariant 6), 0 for none: a miss then reads the
  // buffers it was asked for and no more. With blocks, ReadBlockCacheBytes is their budget and
  // a walk (a fetch asking for read-ahead) reads ReadBlockWalkBufferCount buffers ahead at least.
  virtual int32_t ReadBlockBufferCount() { return 0; }
  virtual int64_t ReadBlockCacheBytes() { return 0; }
  virtual int32_t ReadBlockWalkBufferCount() { return 0; }
  // Where the blocks may borrow beyond ReadBlockCacheBytes (null: nowhere).
  virtual TKDBSharedBlocks* ReadSharedBlocks() { return nullptr; }
  // A kind whose cache buffers are made in slabs (invariant 7) answers the size of its buffer
  // class, and builds one at Place over Bytes (BufferStreamSize bytes the buffer borrows) in
  // MakeBufferAt; 0 makes them one by one with CreateBuffer.
  virtual size_t ReadPlacedBufferSize() { return 0; }
  virtual TKDBTableFileBuffer* MakeBufferAt(void* Place, uint8_t* Bytes);
  virtual int32_t ReadBufferSize() = 0;
  virtual int32_t ReadBufferStreamSize() = 0;
  [[noreturn]] virtual void RaiseBackupReadError();
  [[noreturn]] virtual void RaiseBackupWriteError();
  [[noreturn]] virtual void RaiseBackupUnknownError(const KString& Msg);
  [[noreturn]] virtual void RaiseRestoreReadError();
  [[noreturn]] virtual void RaiseRestoreWriteError();
  [[noreturn]] virtual void RaiseRestoreUnknownError(const KString& Msg);
  // Logs "Verification error for the ..." with "Fixed" or "Not Fixed".
  virtual void LogVerificationError(const KString& Msg, TKDBConfigObject* ConfigObject, bool Fixed);
  // Checks the Writing flag, the buffer count, the file's length and the free-list head;
  // corrects them in memory when RepairErrors. Always True.
  virtual bool VerifyHeader(bool& FoundErrors, bool RepairErrors);
  virtual bool VerifyBuffers(bool& FoundErrors, bool RepairErrors);
  // Opens the file, or creates it (header written) when it is missing or the table temporary.
  // The file of a table that is not temporary is made under a new name and renamed into place
  // once its header is flushed, so that a killed creation never leaves it half-made.
  virtual void CreateAndOpen();
  // Opens the existing file and reads its header with the open-time checks; an empty file (a
  // creation killed before its header landed) is given its header, unless the table is
  // read-only. A failure leaves the manager closed.
  virtual void Open();
  virtual void Reopen();
  // Rereads the header; when the update counter moved, drops every cached buffer and answers
  // True. With unwritten changes the header is only compared: a counter moved by another
  // session then raises 601 instead of losing either side's changes. A header that the file's
  // shared view shows unchanged (ReadUnchangedOnDisk) is not read at all.
  virtual bool CheckForChanges();
  // Whether the file's first header bytes on disk, looked at through the file's shared view
  // (no system call), are still those this manager last read or wrote: then no session or
  // process has written the file since, for every write begins by advancing the update counter
  // in the header. False when that cannot be told so (no view: a buffered or memory file, a
  // file not open, a header not read since it was last put in doubt) and after a failed write.
  bool ReadUnchangedOnDisk();
  // ReadUnchangedOnDisk of this file and of Other, anded; both heads looked at in one go.
  bool ReadUnchangedOnDisk(TKDBTableFileManager& Other);
  // Under wbWhenFull writes first (a failure keeps the file open with its changes); drops every
  // buffer. After a failed write that was reported, the changes it could not write are dropped.
  virtual void Close();
  // Kept open while the table has no user: the stream is parked (anyone who needs the file to
  // itself may close it meanwhile). Resume takes it back and answers False when the file must
  // be opened afresh: its stream was closed, or its name holds another file now.
  void Park();
  bool Resume();
  // Takes a parked stream back; False when it was closed meanwhile.
  bool Unpark();
  virtual void StartWriting();
  // StartWriting for a file its owner found unchanged under a lock that has kept other writers
  // out since: there is nothing to look at.
  void StartWritingLooked() { CheckUsable(); }
  virtual void StartTransaction();
  virtual void Commit(bool FlushAfterCommit, bool AdjustBuffersAfterCommit);
  virtual void Rollback();
  virtual bool Verify(bool& FoundErrors, bool RepairErrors);
  // On a closed manager: renames the file to Path + NewName + FileExtension.
  virtual void Rename(KStringView NewName);
  virtual void CreateBackupCopy(bool UseRename);
  virtual void RestoreBackupCopy(bool UseRename);
  virtual void DropBackupCopy();
  // The header as it lies on disk (empty without a file), and putting such an image back
  // (flushed, then reread): a change to another file of the table that is undone leaves this
  // file as it was although its header was written on the way.
  std::vector<uint8_t> ReadHeaderImage();
  void WriteHeaderImage(const std::vector<uint8_t>& Image);
  // The header alone, in one write, flushed: for a change of header fields only (a new
  // checksum), which a kill cannot leave half done, so the write bracket's interrupted mark
  // (which asks for a repair) is not set on the way.
  void WriteHeaderOnly();
  virtual void Drop();
  // Drops every buffer and starts a new empty file in memory; the file is cut at the next write.
  virtual void Empty();
  // ---- What a write will change on disk (for the owner's rollback journal) ---------------------
  // The file's size on disk, known without asking the OS while no one else wrote it.
  int64_t ReadDiskSize();
  // Whether the header on disk has its Writing flag set, read without opening the file for use
  // (False when the file is missing or shorter than a header: its open says what is wrong).
  bool DiskShowsWriteUnderWay();
  // Reads up to Count bytes at Offset as they lie on disk; answers how many it got. FromBlocks:
  // the caller has not changed the block cache since the disk was last written (the bracket's
  // imaging, before its first write), so bytes the blocks, disk images or open statements'
  // before-images hold are copied without a read.
  int32_t ReadDiskBytes(int64_t Offset, int32_t Count, uint8_t* Buffer, bool FromBlocks = false);
  // Whether the next write has anything to do, and the byte ranges it will change: the header,
  // the queued buffers (each run of consecutive numbers as one range, ascending; the queue is
  // left in file order), and what a cut takes off. The unchanged buffers a write runs over
  // between two changed ones are not among them: it puts back the bytes the disk holds.
  bool ReadWritePending() const;
  void ForEachPendingRegion(const std::function<void(int64_t Offset, int64_t Length)>& Visit);
  // The file on disk was put back from elsewhere (the journal): every cached buffer is dropped,
  // open statements end, and the header is read again by the next check.
  void ForgetCache();
  // Writes the header with CheckSum and the Writing flag cleared, in one write, flushed: the end
  // of a definition change whose catalog already holds its structure.
  void RewriteHeaderClean(uint32_t CheckSum);
  // The file in chunks into TargetFileStream: Int32 length, up to 65536 bytes (zlib stream with
  // BackupCompression > 0), ..., then 0. False when the progress check asked to stop.
  virtual bool Backup(TKDBStream& TargetFileStream, int64_t TotalBackupSize, int64_t& CurrentSize,
                      int32_t BackupCompression, bool WriteEmpty);
  // Replaces the file by the chunks read from SourceFileStream (past header and cache).
  virtual bool Restore(TKDBStream& SourceFileStream, int64_t TotalBackupSize, int64_t& CurrentSize,
                       int32_t BackupCompression);

  // ---- Cache ---------------------------------------------------------------------------------
  // The fetch: raises the use count of the buffer returned, which must be handed back with
  // PutBuffer. BufferNumber = NextNumber appends a buffer (not read from disk). A miss first
  // asks the table manager for changes: FoundChanges True answers null (the cache was dropped;
  // start over, handing nothing back). Direction 0 none, 1 forward, other values backward.
  TKDBTableFileBuffer* GetBuffer(int32_t BufferNumber, bool ReadAhead, bool& FoundChanges,
                                 int32_t ReadAheadBuffers, int32_t Direction);
  // The same, the read-ahead asked of ReadAheadOf only when buffers must be read: working it
  // out may walk an index's keys, and a cached buffer or block needs none.
  TKDBTableFileBuffer* GetBuffer(int32_t BufferNumber, bool& FoundChanges, int32_t Direction,
                                 TKDBCallable<int32_t()> ReadAheadOf);
  // GetBuffer's hit, and only it: BufferNumber's cached buffer handed over as GetBuffer hands it
  // (a hit, referenced, loaded, imaged, its use count raised; back with PutBuffer). Null, nothing
  // done, when the cache does not hold it or GetBuffer would refuse or append the number: the
  // caller fetches. Raises as a fetch does on an unusable file. Inline: every level of every
  // index descent is such a hit.
  inline TKDBTableFileBuffer* HoldCached(int32_t BufferNumber);
  // GetBuffer of NextNumber: a zeroed buffer appended past the file's end, its use count raised.
  TKDBTableFileBuffer* AppendBuffer();
  // Hands a buffer back (null is ignored); a modified buffer joins the write queue once. Inline
  // as HoldCached, a retired buffer's end apart.
  inline void PutBuffer(TKDBTableFileBuffer* Buffer);
  // A buffer of this file's kind outside the cache (borrowed while set; null for none) whose
  // fields a fetch or a ReadFromBlock of its number takes instead of parsing the bytes read,
  // when the bytes are its own to the last and its fields were parsed from them and not changed
  // since: equal bytes parse alike, so a change of a row just read through a copy parses it once.
  void WriteParsedTwin(TKDBTableFileBuffer* Value) { FParsedTwin = Value; }
  // Frees clean, idle buffers from the least recently used end down to the write limit
  // (ToWriteLimit: the longest queue written, with the read-ahead room a fetch keeps beside the
  // queue, but never below MaxBufferCount) or to MaxBufferCount.
  void TrimBuffers(bool ToWriteLimit);
  // Drops the queued buffers (QueuedOnly) or every buffer; buffers in use are retired.
  void ClearBuffers(bool QueuedOnly);
  void ResetCacheLimits();
  void ClearStatistics();
  // wbWhenFull when the table is locked exclusively, else wbNormal.
  void ResetWriteBehavior();

  // ---- Statement undo ------------------------------------------------------------------------
  // One row change of the table manager either lands whole in the cache or not at all.
  // BeginStatement snapshots the header fields; from then on the first fetch of each buffer that
  // existed keeps its before-image. UndoStatement puts the images and the header back and drops
  // the buffers appended since, so the next write leaves the file as if the statement never ran;
  // changes queued before the statement stay queued. EndStatement keeps the statement's changes
  // (an enclosing statement takes over its images). Statements nest (a trigger attempt holds
  // the row change it makes); a closed, rolled-back, emptied or discarded file ends them all.
  // Inside a transaction a change that only puts one entry into a buffer may note the entry
  // instead of an image (KeepStatementEntry); the undo takes it out after putting images back.
  void BeginStatement();
  void EndStatement();
  void UndoStatement();
  int32_t ReadStatementDepth() const { return static_cast<int32_t>(FStatementCount); }
  // While images are deferred, fetches keep no before-image: a caller that only reads most of
  // what it fetches (an index descent) images each buffer itself, by KeepStatementImage, before
  // its first change. Cleared by the caller, also when it fails.
  void WriteDeferImages(bool Value) { FDeferImages = Value; }
  void KeepStatementImage(TKDBTableFileBuffer& Buffer);
  // KeepStatementImage for a change of Buffer (fetched while images are deferred) that puts one
  // entry in at Place and nothing else: inside a transaction, where nothing is written before
  // commit and so the changed buffer stays cached, the open statement notes the place instead
  // of copying the buffer, and its undo takes the entry out again (TakeBackEntry). A buffer the
  // statement imaged already needs nothing more. The caller images the buffer
  // (KeepStatementImage) before any other change of it in the statement.
  void KeepStatementEntry(TKDBTableFileBuffer& Buffer, const TKDBEntryPlace& Place);
  // While set, the changes made outside any statement (a set-wide change, which its batch's
  // abort takes back) still keep the disk images a statement would, so that the write bracket
  // images for the journal what they change without reading the disk. Cleared by the caller,
  // also when it fails.
  void WriteDiskImagesOutsideStatements(bool Value) { FDiskImagesOutsideStatements = Value; }

 protected:
  // Error 601 unless the manager is open, and unless the last write completed.
  TKDBFileStream& OpenStream();
  // Asked at every fetch: the usable case stays inline, the errors are CheckUsableFailed's.
  void CheckUsable() {
    if (FFileStream == nullptr || FWriteFailed) CheckUsableFailed();
  }
  void CheckUsableFailed();
  // Whether only this session reaches the file: a temporary table's (and a session's own
  // temporary table's, which lives in the temporary-tables folder under the session's name).
  // No other process opens it and no other session of this one names it, so its locks are
  // decided in memory and its header on disk is the one this manager last read or wrote.
  bool PrivateToSession() const {
    return FDefinition.Temporary ||
           (FDefinition.TemporaryForSession && (!FDefinition.Maintenance || FDefinition.TemporaryMaintenance));
  }
  // For a kind whose caller writes a buffer over whole, and reads its stored bytes only to see
  // that it may: BufferNumber's bytes where a fetch would take them from a cached block without
  // a read or a look (CurrentBlockBytes), and no open statement would image them. Borrowed, for
  // TakeBufferToOverwrite alone, with nothing done to the file in between. Null: fetch it.
  // Inline: asked of every row an insert takes off the free list.
  const uint8_t* PeekBlockBytes(int32_t BufferNumber) {
    // A statement's undo puts back the image of what it changes, which only the stored bytes give.
    if (FStatementCount != 0 && BufferNumber < TopStatement().NextNumber) return nullptr;
    return CurrentBlockBytes(BufferNumber);
  }
  // The fetch PeekBlockBytes answered for, the stored bytes neither copied nor parsed: a cache
  // buffer zeroed as an appended one, its fields the kind's Initialize's, held until PutBuffer.
  TKDBTableFileBuffer* TakeBufferToOverwrite(int32_t BufferNumber);

 private:
  // Reads Count buffers from disk around BufferNumber into the cache; answers BufferNumber's
  // buffer or null when it was not among those read.
  TKDBTableFileBuffer* ReadBuffers(int32_t BufferNumber, int32_t Count, int32_t Direction);
  // Through the block cache: BufferNumber's buffer, copied from its cached block or from the
  // blocks read for it (Count buffers in Direction, widened to whole blocks), and parsed unless
  // a twin is offered; null when the disk does not hold it. Found is the buffer's bytes in its
  // cached block as the caller's search found them, blocks unchanged since (borrowed), or null:
  // the blocks are read.
  TKDBTableFileBuffer* ReadThroughBlocks(int32_t BufferNumber, int32_t Count, int32_t Direction,
                                         const uint8_t* Found);
  // The parsed twin's fields taken by Buffer (just read, not parsed) when WriteParsedTwin's
  // conditions hold; False leaves Buffer to be parsed.
  bool TakeTwinFields(TKDBTableFileBuffer& Buffer);
  // The end of every fetch, hit or read (Buffer borrowed from the cache, null when the read
  // found nothing): Buffer must be BufferNumber's (else 601), is parsed (from the twin where it
  // may), imaged for the statement, and held. Inline: an index descent fetches a page a level.
  [[gnu::always_inline]] inline TKDBTableFileBuffer* HandOver(TKDBTableFileBuffer* Buffer,
                                                              int32_t BufferNumber);
  // HandOver's rare ends, apart so that the hit carries no message text or parse: the 601 of a
  // buffer that is not BufferNumber's, and the fields of a buffer not loaded yet.
  [[gnu::cold, gnu::noinline]] void RaiseNotHandedOver();
  void LoadForHandOver(TKDBTableFileBuffer& Buffer);
  // PutBuffer's end of a retired buffer: freed once its last user handed it back.
  void PutRetired(TKDBTableFileBuffer* Buffer);
  // Reads the blocks around BufferNumber (see ReadThroughBlocks) into the block cache.
  void ReadBlocks(int32_t BufferNumber, int32_t Count, int32_t Direction);
  // Reads Requested bytes of buffers from number First on into Target in one call and counts
  // the read; answers the bytes got. Fewer than asked is error 601, unless the table's locks
  // let the last buffers live only in this cache (then only none is).
  int32_t ReadFromDisk(int32_t First, uint8_t* Target, int32_t Requested);
  // Decrypts the first Buffers buffers of the read stream, each on its own.
  void DecryptReadStream(int32_t Buffers);
  // A buffer object for Number, registered in Buffers and first in the LRU list.
  TKDBTableFileBuffer* ObtainBuffer(int32_t Number);
  TKDBTableFileBuffer* AllocateBuffer(int32_t Number);
  // The least recently used clean, idle, unqueued buffer, marked ones moved to the front on
  // the way (second chance); null when there is none.
  TKDBTableFileBuffer* FindRecyclable();
  // Puts a buffer that was fetched since it was last put in front there now, unmarked.
  void GiveSecondChance(TKDBTableFileBuffer* Buffer);
  TKDBTableFileBuffer* RecycleBuffer(int32_t Number);
  void Register(TKDBTableFileBuffer* Buffer, int32_t Number);
  // Takes the buffer out of Buffers and the LRU list; the caller owns it then (Release).
  TKDBTableFileBuffer* Unregister(TKDBTableFileBuffer* Buffer, const char16_t* Operation);
  // Unregisters and releases every buffer at once: ClearBuffers without QueuedOnly.
  void DropAllBuffers();
  // Frees an unregistered buffer, or retires it when in use.
  void Release(TKDBTableFileBuffer* Buffer);
  // A new cache buffer, owned by the cache until FreeCacheBuffer (invariant 7).
  TKDBTableFileBuffer* NewCacheBuffer();
  void FreeCacheBuffer(TKDBTableFileBuffer* Buffer) noexcept;
  void Enqueue(TKDBTableFileBuffer* Buffer);
  // Error 601 when a queued buffer is in use and the behaviour keeps none.
  void CheckQueueIdle();
  void WriteRun(const TKDBTableFileBuffers& Run);
  // Visits the buffers First up to Before (exclusive) as the blocks hold them, a block's stretch
  // (Count buffers, borrowed) at a time; 601 when one is not cached.
  void ForEachHeldStretch(int32_t First, int32_t Before, TKDBCallable<void(const uint8_t*, int32_t)> Visit);
  // The write stream takes the buffers First up to Before as the blocks hold them.
  void TakeHeldBuffers(int32_t First, int32_t Before);
  // Puts the write queue in file order (ascending numbers). The bracket does it once, before
  // the journal images the queue's regions; the write then finds the queue in order.
  void SortWriteQueue();
  // FWriteStream over the first Bytes of FWriteBlock (grown when smaller), position 0.
  void PrepareWriteStream(int32_t Bytes);
  void ReleaseWriteStream() noexcept;
  // FReadStream over a new FReadBlock of Bytes, position 0; released after each read.
  void PrepareReadStream(int32_t Bytes);
  void ReleaseReadStream() noexcept;
  // Journaled: a write of the bracket, which the owner's journal covers first.
  void WriteHeaderToDisk(bool Increment, bool Journaled = false);
  void NoteDiskWrite(int64_t End);
  // Runs one write phase; a failure marks the file failed and closes the write.
  template <typename Phase>
  void RunWritePhase(Phase&& Run);
  void FlushFile();
  void CutFile(int64_t Size);
  // The update counter stored on disk, without touching the header in memory.
  int32_t PeekUpdateCounter();
  // The header's first Size bytes on disk, deciphered, into Header; False when the file is shorter.
  bool ReadHeaderStart(TKDBFileStream& File, int32_t Size, TKDBMemoryStream& Header);
  // Forgets the header's bytes on disk: the file may have been written past them.
  void ForgetDiskHeader();
  bool DiskHeadUnchanged();
  // DiskHeadUnchanged's part before the look: False when it answers "changed" without one, else
  // Count is the header bytes to compare (0 for a file only this session reaches). Inline: every
  // cursor step asks it of two files.
  bool DiskHeadToCompare(int32_t& Count) {
    if (!FDiskHeaderClean || FDiskHeader.empty() || FFileStream == nullptr) return false;
    // Nobody else writes a file only this session reaches: what it last read or wrote is there.
    // Every other header fits the view; were one longer, its first bytes would still hold the
    // counter. Compared where the view shows them: a file cut below them answers "changed", and
    // the look reads the header then (which reports what it finds).
    Count = PrivateToSession()
                ? 0
                : static_cast<int32_t>(std::min<size_t>(FDiskHeader.size(), TKDBFile::MaximumHeadLength));
    return true;
  }
  // The header's first Count bytes in the file's view are the ones last read or written (true
  // for Count 0).
  bool DiskHeadMatches(int32_t Count);
  // Whether the header in memory, saved, is the very bytes last written to or read from disk.
  bool HeaderAsOnDisk();
  // Count bytes at Offset copied from cached blocks (invariant 6) when every buffer they touch is
  // there and the file shows no write by anyone else; False leaves the read to the disk (Buffer
  // may hold part of the bytes then).
  bool CopyFromBlocks(int64_t Offset, int32_t Count, uint8_t* Buffer);
  // Disk images (invariant 8): Buffer's bytes kept before its first change since the disk last
  // took it, when they are the disk's; and the images forgotten once the disk may differ.
  void KeepDiskImage(TKDBTableFileBuffer& Buffer);
  // False when KeepDiskImage surely keeps nothing of Buffer: its first tests, cheap enough for
  // every fetch of a change (most find a changed buffer, or a file its blocks serve).
  bool MayKeepDiskImage(const TKDBTableFileBuffer& Buffer) const noexcept {
    return Buffer.HoldsCleanDiskBytes() && !FBlocks.ReadEnabled();
  }
  void DropDiskImages() noexcept;
  // Count bytes at Offset as the disk holds them: each whole buffer with a disk image copied from
  // it, the rest read from the disk (a run of buffers without one in one read). Answers the
  // bytes got, as a read of the disk would.
  int32_t ReadThroughDiskImages(int64_t Offset, int32_t Count, uint8_t* Buffer);
  // Images kept under an older cache generation are dropped (the buffers they came from may have
  // been put back since); those kept from now on are of the current one.
  void FollowCacheGeneration() noexcept;
  // The bytes (borrowed, BufferSize long, valid until the statement ends) of an open statement's
  // before-image of buffer Number that still holds the disk's bytes (invariant 8); else null.
  const uint8_t* StatementDiskImage(int32_t Number);
  // DiskHeadUnchanged, asked once per ForEachPendingRegion visit.
  bool HeadUnchangedForImages();
  void FreeFileStream();
  void CopyOpenFileTo(TKDBFileStream& Target, bool CopyIsTarget);
  bool WriteBackupChunks(TKDBStream& Target, int64_t TotalBackupSize, int64_t& CurrentSize,
                         int32_t BackupCompression, bool WriteEmpty);
  bool ReadBackupChunks(TKDBStream& Source, int64_t TotalBackupSize, int64_t& CurrentSize,
                        int32_t BackupCompression);
  bool TableTemporary() const;
  // Whether creating this table's file is logged as a warning event.
  bool CreateWarningLogged();
  int32_t ProgressPercent(int64_t CurrentSize, int64_t TotalSize) const;
  void WriteUpdateCounter(int32_t Value) {
    if (Value == FUpdateCounter) return;
    FUpdateCounter = Value;
    MarkCountersMoved();
  }

  inline static std::atomic<uint64_t> CountersStamp{1};

  TKDBTableFileOwner* FTableManager;  // borrowed
  TKDBTableFileDefinition FDefinition;
  KString FFileName;
  KString FFileExtension;
  std::unique_ptr<TKDBFileStream> FFileStream;
  // Borrowed: the file manager FFileStream was opened or created through, which outlives every
  // stream it hands out. Set at each open and read only while FFileStream is held.
  TKDBFileManager* FOpenedThrough = nullptr;
  bool FParked = false;  // Park was called and Unpark not yet
  TKDBMemoryStream FHeaderStream;
  uint32_t FCheckSum = 0;
  TKDBDigest FSignatureDigest;
  int32_t FCharacterSet = 0;
  bool FEncrypted = false;
  TKDBDigest FPasswordDigest;
  int32_t FNextNumber = 1;
  int32_t FNextFreeNumber = 0;
  // Written only through WriteUpdateCounter, which moves the counters' stamp.
  int32_t FUpdateCounter = 0;
  int32_t FDiskUpdateCounter = 0;  // the counter last read from or written to the file
  bool FWriting = false;
  // Cache.
  // A read of several buffers: a stream over FReadBlock, made for the read and freed after it.
  // The disk fills it and only the whole buffers read are taken from it, so it is not zeroed.
  TKDBMemoryStream FReadStream;
  std::unique_ptr<uint8_t[]> FReadBlock;
  int32_t FReadBufferStart = 0;
  int32_t FReadBufferEnd = 0;
  // A run being written: a stream over FWriteBlock, which each run fills from its start (every
  // buffer writes its whole size), so the block is neither zeroed nor made again per run. The
  // block grows to the largest run while the file is in use and goes back to the process's spare
  // blocks when the file is parked or closed, for the next file that writes.
  TKDBMemoryStream FWriteStream;
  std::unique_ptr<uint8_t[]> FWriteBlock;
  int32_t FWriteBlockSize = 0;
  // Makes and frees the cache's buffers (invariant 7); holds the objects of a placed kind.
  TKDBBufferPool FPool;
  bool FPoolChosen = false;  // whether FPool was set up for this kind yet
  // Freed buffers of a kind made one by one, owned here until NewCacheBuffer hands them out
  // again (invariant 7): a batch's flush trims a cache grown past its budget and the next
  // batch grows it back, and a buffer object made and zeroed anew each time costs more than the
  // change it holds. Capacity SpareBufferLimit, reserved before the first is kept; emptied when
  // the file is parked or closed.
  static constexpr size_t SpareBufferLimit = 16;
  std::vector<std::unique_ptr<TKDBTableFileBuffer>> FSpareBuffers;
  // The disk's blocks under the buffer cache (invariant 6).
  TKDBBlockCache FBlocks;
  // Target made buffer BufferNumber from Bytes (a block's copy of it), as read from the disk: its
  // fields parsed, or taken from the parsed twin. View: Target looks at Bytes instead of taking
  // a copy (ViewFromBlock).
  void TakeBlock(const uint8_t* Bytes, int32_t BufferNumber, TKDBTableFileBuffer& Target, bool View = false);
  // The bytes of BufferNumber in a cached block when ReadFromBlock may take them (borrowed until
  // the blocks change); null otherwise. A walk reads many buffers of a block one after another:
  // the block is found and known current once (FCurrentRun), and each buffer of it then asks
  // only what could have changed since.
  const uint8_t* CurrentBlockBytes(int32_t BufferNumber);
  // A stretch of one cached block that CurrentBlockBytes found current, with a look that lasts
  // (TKDBTableFileOwner::CacheCurrentLasting): buffers First up to End (exclusive), Stride bytes
  // apart from Bytes (borrowed). It serves while the blocks' Changes is still Changes (so Bytes
  // still holds them) and the owner's exclusion breaks are still Breaks (no other writer could
  // come in); a buffer of it cached since, or one cut off the file, is not served. Viewable: the
  // kind's buffers are as long as what the file stores of them (ViewFromBlock). End 0: none.
  struct TCurrentRun {
    const uint8_t* Bytes = nullptr;
    int32_t End = 0;
    int32_t First = 0;
    int32_t Stride = 0;
    uint64_t Changes = 0;
    uint32_t Breaks = 0;
    bool Viewable = false;
  };
  TCurrentRun FCurrentRun;
  // BufferNumber's bytes where FCurrentRun serves them; else null. The file is usable.
  const uint8_t* RunBytes(int32_t BufferNumber) {
    const TCurrentRun& run = FCurrentRun;
    if (BufferNumber < run.First || BufferNumber >= run.End || BufferNumber >= FNextNumber ||
        FBlocks.ReadChanges() != run.Changes || FFileStream == nullptr || FWriteFailed ||
        FBuffers.Find(BufferNumber) != nullptr || FTableManager->ReadWriterExclusionBreaks() != run.Breaks)
      return nullptr;
    return run.Bytes + static_cast<ptrdiff_t>(BufferNumber - run.First) * run.Stride;
  }
  TKDBLRUList<TKDBTableFileBuffer, &TKDBTableFileBuffer::FRecency> FRecency;  // every cached buffer; borrowed
  int32_t FBufferCount = 0;
  int32_t FMaxBufferCount = 1;
  int32_t FMaxReadAheadBufferCount = 1;
  // Every cached buffer by number, owned by the cache (FreeCacheBuffer); looked up on each fetch. Numbers run
  // densely from 1 (rows, pages, blocks; a number beyond the file is refused before it gets here): slots in
  // pages of 1024 made on first use find a buffer in two loads where a hash map missed the
  // processor cache twice. A page goes when its last buffer does, so a scan through a large
  // file keeps pages for what is cached only. Negative numbers, never registered, would go to a
  // map.
  class TBufferDirectory {
   public:
    // Where Number's buffer is noted; null when no page of slots holds it.
    TKDBTableFileBuffer* const* SlotOf(int32_t Number) const {
      if (!Paged(Number)) return nullptr;
      size_t page = static_cast<size_t>(Number) >> PageBits;
      return page < FPages.size() && FPages[page] ? &FPages[page][Slot(Number)] : nullptr;
    }
    // SlotOf's slot and the ones after it in its page, up to Last's: Count of them.
    TKDBTableFileBuffer* const* RunOf(int32_t Number, int32_t Last, int32_t& Count) const {
      TKDBTableFileBuffer* const* slot = Last >= Number ? SlotOf(Number) : nullptr;
      const auto pageEnd = static_cast<int64_t>(Number) | ((int64_t{1} << PageBits) - 1);
      Count = slot == nullptr ? 0 : static_cast<int32_t>(std::min<int64_t>(pageEnd, Last) - Number + 1);
      return slot;
    }
    TKDBTableFileBuffer* Find(int32_t Number) const {
      if (Paged(Number)) {
        size_t page = static_cast<size_t>(Number) >> PageBits;
        return page < FPages.size() && FPages[page] ? FPages[page][Slot(Number)] : nullptr;
      }
      auto found = FOthers.find(Number);
      return found != FOthers.end() ? found->second : nullptr;
    }
    // Holds Buffer under Number from now on. A buffer already there is forgotten.
    void Put(int32_t Number, TKDBTableFileBuffer* Buffer);
    // Forgets and answers Number's buffer; null when Number has none.
    TKDBTableFileBuffer* Take(int32_t Number);
    // Forgets Number's buffer when it is Buffer (one search); False, nothing forgotten, otherwise.
    bool TakeIf(int32_t Number, const TKDBTableFileBuffer* Buffer);
    // Holds Buffer, noted under From, under To instead, as TakeIf and Put would leave it: one
    // search when both numbers share a page. False, nothing changed, when From does not hold it.
    bool Move(int32_t From, int32_t To, TKDBTableFileBuffer* Buffer);
    // Forgets every buffer (their owner frees them).
    void Clear();

   private:
    static constexpr int32_t PageBits = 10;
    static bool Paged(int32_t Number) { return Number >= 0; }
    static size_t Slot(int32_t Number) { return static_cast<size_t>(Number) & ((size_t{1} << PageBits) - 1); }
    std::vector<std::unique_ptr<TKDBTableFileBuffer*[]>> FPages;
    std::vector<int32_t> FPageUse;  // buffers in each page
    std::unordered_map<int32_t, TKDBTableFileBuffer*> FOthers;
  };
  TBufferDirectory FBuffers;
  int32_t FWriteBufferCount = 0;
  uint64_t FCacheGeneration = 0;
  int32_t FMaxWriteBufferCount = 0;
  TKDBTableFileBuffers FBuffersToWrite;  // WriteBufferCapacity entries, the first WriteBufferCount used
  // SortWriteQueue's room, kept from one write to the next: the sort keys and the queue copied.
  std::vector<uint64_t> FWriteOrder;
  TKDBTableFileBuffers FWriteOrderBuffers;
  // WriteRun's changed ranges of a run that rewrites the gaps between them, kept for its room.
  std::vector<std::pair<int64_t, int64_t>> FWrittenRanges;
  // WriteRun's pieces of a run written from the blocks, kept for its room.
  std::vector<TKDBWritePiece> FWritePieces;
  TKDBWriteBehavior FWriteBehavior = wbNormal;
  int64_t FHits = 0;
  int64_t FMisses = 0;
  int64_t FReads = 0;
  int64_t FBytesRead = 0;
  int64_t FWrites = 0;
  int64_t FBytesWritten = 0;
  bool FModified = false;
  bool FEmptied = false;
  bool FWriteFailed = false;
  bool FWriteOpen = false;
  // The open write's header went out with its final fields (JournalGuardsWrite): EndWrite writes
  // it again only when a field moved since.
  bool FHeaderFinal = false;
  std::vector<TKDBTableFileBuffer*> FRetiredBuffers;  // owned by the cache (FreeCacheBuffer)
  // Disk images (invariant 8): by buffer number, the place of its BufferSize bytes in
  // FDiskImageBytes, which keeps its room from one write to the next.
  std::unordered_map<int32_t, size_t> FDiskImages;
  std::vector<uint8_t> FDiskImageBytes;
  uint64_t FDiskImageGeneration = 0;  // the cache generation the images were kept under
  // Moves at every drop of the disk images: a statement image taken of clean disk bytes under
  // one value is the disk's while it stays (invariant 8).
  uint64_t FDiskImageEpoch = 1;
  // Statement undo: per open statement, the state at its start and the before-images by buffer
  // number (Queued: the buffer was in the write queue when imaged). Spare images are reused.
  struct TStatementImage {
    int32_t Number = 0;
    std::unique_ptr<TKDBTableFileBuffer> Image;
    bool Queued = false;
    // Nonzero: Image holds the buffer's BufferSize bytes as the disk held them at this
    // FDiskImageEpoch (taken of clean disk bytes, in the clear).
    uint64_t DiskEpoch = 0;
  };
  // A new entry of buffer Number, and the buffer's Modified and WriteFlag before it went in.
  struct TStatementEntry {
    int32_t Number = 0;
    TKDBEntryPlace Place;
    bool Modified = false;
    bool Queued = false;
  };
  // A row change images a handful of buffers: a list searched in place beats a hash map that
  // allocates per entry. A statement grown past SmallImageCount indexes its list by number.
  struct TStatement {
    int32_t NextNumber = 0;
    int64_t Writes = 0;
    bool Modified = false;
    // The common header fields LoadHeader reads, less NextNumber (above) and Writing (false
    // after an undo), then the kind's own (KeepHeaderFields).
    uint32_t CheckSum = 0;
    std::array<uint8_t, 16> SignatureDigest{};
    std::array<uint8_t, 16> PasswordDigest{};
    int32_t CharacterSet = 0;
    bool Encrypted = false;
    int32_t UpdateCounter = 0;
    int32_t NextFreeNumber = 0;
    std::vector<int64_t> KindHeader;
    std::vector<TStatementImage> Images;
    std::unordered_map<int32_t, size_t> ImageIndex;  // number -> position in Images, when large
    // Entries put in by the statement in place of images (KeepStatementEntry), in their order.
    // A buffer's entries all went in before any image of it (an imaged buffer notes none): the
    // undo puts the image back first, which leaves the buffer as its last entry left it, and
    // then takes the entries out newest first.
    std::vector<TStatementEntry> Entries;
    TStatementImage* FindImage(int32_t Number);
    TStatementImage& AddImage(int32_t Number);
  };
  static constexpr size_t SmallImageCount = 32;
  void KeepBeforeImage(TKDBTableFileBuffer& Buffer);
  // The innermost open statement (FStatementCount > 0).
  TStatement& TopStatement() { return FStatements[FStatementCount - 1]; }
  // Ends the innermost statement: its images go to the spares and the emptied statement stays
  // in its place for the next one, so that a statement allocates and moves nothing.
  void CloseTopStatement();
  void AbandonStatements();
  // The open statements, outermost first, are the first FStatementCount; those after them are
  // emptied ones kept for reuse.
  std::vector<TStatement> FStatements;
  size_t FStatementCount = 0;
  std::vector<std::unique_ptr<TKDBTableFileBuffer>> FSpareImages;
  bool FDeferImages = false;
  TKDBTableFileBuffer* FParsedTwin = nullptr;  // borrowed, see WriteParsedTwin
  bool FDiskImagesOutsideStatements = false;  // see WriteDiskImagesOutsideStatements
  bool FCutPending = false;  // an undone statement had reached the disk: the next write cuts the file
  // The file's size on disk as this manager last wrote or learnt it; -1 unknown (another
  // writer may have changed it since).
  int64_t FDiskSize = -1;
  // Creating the file (no journal: nothing of it existed before).
  bool FCreating = false;
  // The header's bytes as they lie on disk (encrypted as stored), from the last read or write of
  // it; empty when unknown. The journal's image of the header comes from here, not from a read.
  std::vector<uint8_t> FDiskHeader;
  // FDiskHeader was read or written without the Writing flag: a file whose shared view still
  // shows those bytes has not been written since, for every write begins by advancing the
  // update counter in the header (and a rollback puts back the very bytes seen before it).
  bool FDiskHeaderClean = false;
  // While ForEachPendingRegion runs (it writes nothing): DiskHeadUnchanged as first asked by
  // HeadUnchangedForImages, so that a change scattered over many rows compares the view once.
  // -1 unknown or outside the visit.
  int8_t FVisitHeadUnchanged = -1;
  bool FInPendingVisit = false;
};

// Inline: a walk's every row taken from a block's view comes here.
inline void TKDBTableFileBuffer::TookDiskBytes() {
  FBufferStream.WritePosition(0);
  FLoadFlag = false;
  FDiskBytes = true;
}

inline void TKDBTableFileBuffer::ViewBytes(const uint8_t* Bytes) {
  FBufferStream.SetMemory(const_cast<uint8_t*>(Bytes), FTableFileManager->ReadBufferSize());
  TookDiskBytes();
}

inline TKDBTableFileBuffer* TKDBTableFileManager::HandOver(TKDBTableFileBuffer* Buffer,
                                                           int32_t BufferNumber) {
  if (Buffer == nullptr || Buffer->FNumber != BufferNumber) RaiseNotHandedOver();
  if (!Buffer->FLoadFlag) LoadForHandOver(*Buffer);
  if (!FDeferImages) KeepStatementImage(*Buffer);
  Buffer->IncUseCount();
  return Buffer;
}

inline TKDBTableFileBuffer* TKDBTableFileManager::HoldCached(int32_t BufferNumber) {
  // GetBuffer answers these numbers before it looks in the cache (a refusal, an append).
  if (BufferNumber <= 0 || BufferNumber == FNextNumber) return nullptr;
  CheckUsable();
  TKDBTableFileBuffer* buffer = FBuffers.Find(BufferNumber);
  if (buffer == nullptr) return nullptr;
  buffer->FReferenced = true;
  ++FHits;
  return HandOver(buffer, BufferNumber);
}

inline void TKDBTableFileManager::PutBuffer(TKDBTableFileBuffer* Buffer) {
  if (Buffer == nullptr) return;
  Buffer->DecUseCount();
  if (Buffer->FRetired) {
    PutRetired(Buffer);
    return;
  }
  if (Buffer->FModified && !Buffer->FWriteFlag) Enqueue(Buffer);
}

// The AsString text of each key value joined by "," without blanks.
KString KeyValuesToText(TKDBKeyValues& KeyValues);

}  // namespace kdb
