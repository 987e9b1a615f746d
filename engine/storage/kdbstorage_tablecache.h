// The per-session buffer cache of a table file: the write behaviours that decide when modified
// buffers reach the disk, the write queue and its ordering. The cache's operations belong to
// TKDBTableFileManager (kdbstorage_tablefile.h), whose class comment states the cache's
// invariants and states; this header holds what they share with callers and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/kdbfilemgr.h"

namespace kdb {

class TKDBTableFileBuffer;

// wbNormal (shared access: written at the end of each operation), wbWhenFull (table locked
// exclusively: written when room is needed, at a flush or at close), wbNever (inside a
// transaction: written at commit). The same values as the engine file cache's behaviours.
using TKDBWriteBehavior = TKDBFileWriteBehavior;

// The write queue: buffers borrowed from the cache's map.
using TKDBTableFileBuffers = std::vector<TKDBTableFileBuffer*>;

// A run of consecutive buffers goes out in one write of at most this many bytes plus one buffer.
inline constexpr int32_t TableFileWriteRunBytes = 0x100000;
// The journal images the unchanged buffers a write runs over between two changed ones (whose
// bytes the disk keeps) only when they are at most this many bytes: below it, one image is
// cheaper than two.
inline constexpr int32_t JournalJoinedGapBytes = 256;
// The write queue grows in steps of this many entries.
inline constexpr int32_t TableFileWriteQueueStep = 128;
// The row file reads and caches its rows in blocks of this many bytes (at least one row), read
// whole: rows met in any order find their neighbours read with them.
inline constexpr int32_t RowBlockBytes = 4096;
// A walk of the row file reads this many bytes of blocks ahead in its direction in one read.
inline constexpr int32_t RowWalkBytes = 32768;
// What a session lets its cache of each table's rows hold in blocks, unless the table's own MAX
// ROW BUFFER SIZE asks for more. Ten tables read through in one session keep 20 MB of rows;
// past its budget a table keeps more while the process's shared blocks lend them (16 MB in all,
// ProcessSharedRowBlocks).
inline constexpr int32_t SessionRowCacheBytes = 2 * 1024 * 1024;
// What a session lets its cache of each table's index pages hold, unless the table's own MAX
// INDEX BUFFER SIZE asks for more: an integer index of 100,000 rows (about 2 MB of pages) stays
// whole from one statement to the next, so a join seeking it once per outer row reads no page
// twice. Pages are made as they are read: a small index costs no more than it has. Ten tables
// whose indexes outgrow it keep 25 MB of pages in one session (about 30 MB with their parsed
// entries).
inline constexpr int32_t SessionIndexCacheBytes = 2560 * 1024;

}  // namespace kdb
