// Compression of memory streams into standard zlib streams and back: compressed BLOB values,
// the per-table sections of backups and updates. The deflate data is zlib's own; this wrapper
// writes the two header bytes and the Adler-32 trailer itself so that the header always names
// the window and level class the engine's files have always carried. One object serves one
// thread at a time (a session shares its one object among its operations).
#pragma once

#include <cstdint>
#include <functional>

#include "engine/base/kdbcommon.h"

namespace kdb {

using TKDBCompressionLogEvent = std::function<void(const KString& Msg)>;

class TKDBCompressionManager : public TKDBBaseObject {
 public:
  static constexpr int32_t DefaultCompressionLevel = 6;

  TKDBCompressionManager() = default;

  int32_t ReadCompressionLevel() const { return FCompressionLevel; }
  // 0 (stored) to 9; anything else raises 1200 "Invalid compression level" and keeps the level.
  void WriteCompressionLevel(int32_t Value);

  const TKDBCompressionLogEvent& ReadOnLog() const { return FOnLog; }
  void WriteOnLog(TKDBCompressionLogEvent Value) { FOnLog = std::move(Value); }

  // Compresses InStream's bytes from its position to its end into one zlib stream written at
  // OutStream's position (OutStream grows). Both positions end after the bytes used.
  void Compress(TKDBMemoryStream& InStream, TKDBMemoryStream& OutStream);
  // Reads one zlib stream from InStream's position and writes the data at OutStream's
  // position; InStream ends just after the stream's trailer, so bytes that follow it stay
  // unread. A damaged or truncated stream raises 1201; OutStream may then hold partial data.
  void Decompress(TKDBMemoryStream& InStream, TKDBMemoryStream& OutStream);

  // 1200 "An error occurred while compressing data (<Msg>)".
  [[noreturn]] virtual void RaiseCompressError(const KString& Msg);
  // 1201 "An error occurred while uncompressing data (<Msg>)".
  [[noreturn]] virtual void RaiseDecompressError(const KString& Msg);
  // Passes Msg to OnLog when assigned.
  virtual void DoLog(const KString& Msg);

 private:
  [[noreturn]] void CompressFailed(const KString& Msg);
  [[noreturn]] void DecompressFailed(const KString& Msg);

  int32_t FCompressionLevel = DefaultCompressionLevel;
  TKDBCompressionLogEvent FOnLog;
};

}  // namespace kdb
