// A small external module for the tests, built as several shared libraries by compile
// definitions: KDBTEST_CHARSET (0 ANSI, 1 Unicode), KDBTEST_TYPES (bits: 1 routines, 2 text
// filter, 4 word generator, 8 migrator), KDBTEST_NO_VALIDATE, KDBTEST_NO_CHARSET,
// KDBTEST_NO_OBJECTS (a migrator without the object and insert-parameter entry points),
// KDBTEST_OVERSIZE (every second transfer claims more than the first announced),
// KDBTEST_NO_VERSION (the library does not describe itself) and KDBTEST_VERSION_BLOCK (its file
// carries a version block, which says otherwise than the library).
//
// Routines: "Add" sums its numeric inputs into every output and reports progress 50 through the
// callback (a stop request fails it); "Callback" runs callback kind <first input> with the second
// input; "Fail" fails with its own message; "Throw" lets an exception out; "Silent" returns no
// outputs; "Huge" announces an output stream too large to hold; "Shrink" announces more output
// than it then gives. The text filter strips <tags>; the word generator splits at blanks (a text
// starting "#stuck" gets a word without moving on); the migrator offers two tables and a view
// with a few rows.
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/kdbmodule_api.h"
#ifdef KDBTEST_VERSION_BLOCK
#include "platform/version/versionblock.h"
#endif

#ifndef KDBTEST_CHARSET
// A build without definitions gives the Unicode library with routines only. The character set
// fixes TChar, and with it the signatures of the exported functions, so one library serves one
// character set.
#define KDBTEST_CHARSET 1
#endif
#ifndef KDBTEST_TYPES
#define KDBTEST_TYPES 1
#endif

// C linkage keeps the plain symbol name for lookup in the loaded library, and default visibility
// keeps it exported even when the build hides symbols.
#define KDBTEST_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kdb;

namespace {

using TChar = KDBModuleChar<KDBTEST_CHARSET>;
using TText = std::basic_string<TChar>;
using TEntries = TKDBModuleEntryPoints<KDBTEST_CHARSET>;

// Parameter and value stream constants of the engine's stream form.
constexpr int32_t TypeCharacter = 1;
constexpr int32_t TypeBoolean = 4;
constexpr int32_t TypeSmallInt = 5;
constexpr int32_t TypeInteger = 6;
constexpr int32_t TypeBigInt = 7;
constexpr int32_t TypeFloat = 8;

// Widens byte by byte, one unit for each char, so it suits plain ASCII literals and not multi-byte
// text.
TText Text(const char* Ascii) {
  TText text;
  for (const char* p = Ascii; *p != 0; ++p) text.push_back(static_cast<TChar>(*p));
  return text;
}

// Keeps the low byte of each unit, which loses nothing for the ASCII names compared in this
// module. Do not use it where wider characters must survive.
std::string Ascii(const TText& Value) {
  std::string text;
  for (TChar c : Value) text.push_back(static_cast<char>(c));
  return text;
}

// Number carries every non-character type as a double, so a 64-bit integer is exact only up to
// 2^53. String is used for character data alone, and DataType decides which of the two goes into
// the stream.
struct TParam {
  int32_t ParamType = 0;
  TText Name;
  int32_t DataType = 0;
  int32_t SubType = 0;
  int32_t Length = 0;
  int32_t Scale = 0;
  int32_t Collation = 0;
  bool Null = true;
  double Number = 0;
  TText String;
};

// A cursor over a buffer it does not own; the buffer must outlive it. Failed is never cleared, so
// a caller can read several fields in a row and test once at the end.
struct TReader {
  const uint8_t* Data;
  int32_t Size;
  int32_t Position = 0;
  bool Failed = false;

  void Raw(void* Target, int32_t Count) {
    // A read past the end zeroes the target and leaves Position where it was. With Size 6 and
    // Position 4, a 4-byte read fails because 8 > 6, and the caller gets 0 rather than stray
    // memory.
    if (Count < 0 || Position + Count > Size) {
      Failed = true;
      std::memset(Target, 0, static_cast<size_t>(Count > 0 ? Count : 0));
      return;
    }
    // Copied instead of read through a cast pointer, because a field can start at an odd offset,
    // for example right after a one-byte null flag.
    std::memcpy(Target, Data + Position, static_cast<size_t>(Count));
    Position += Count;
  }
  template <typename T>
  T Get() {
    T value{};
    Raw(&value, sizeof(T));
    return value;
  }
  TText String() {
    int32_t length = Get<int32_t>();
    // The length counts units, not bytes. The product is taken in 64 bits and checked before the
    // string is allocated: 1,500,000,000 units of two bytes would overflow a 32-bit product, and a
    // bogus length must not cause a huge allocation.
    if (length < 0 || static_cast<int64_t>(length) * static_cast<int64_t>(sizeof(TChar)) > Size - Position) {
      Failed = true;
      return TText();
    }
    TText text(static_cast<size_t>(length), TChar(0));
    Raw(text.data(), length * static_cast<int32_t>(sizeof(TChar)));
    return text;
  }
};

// The counterpart of TReader: it appends fields without padding, in the machine's own byte order,
// so both ends must run on the same kind of machine.
struct TWriter {
  std::vector<uint8_t> Data;
  void Raw(const void* Source, size_t Count) {
    const auto* bytes = static_cast<const uint8_t*>(Source);
    Data.insert(Data.end(), bytes, bytes + Count);
  }
  template <typename T>
  void Put(T Value) {
    Raw(&Value, sizeof(T));
  }
  void String(const TText& Value) {
    // The count is in units and no terminator follows, which is what TReader::String expects.
    Put<int32_t>(static_cast<int32_t>(Value.size()));
    Raw(Value.data(), Value.size() * sizeof(TChar));
  }
};

// The value's stream form: a null flag, then the value in its type.
bool ReadValue(TReader& Reader, TParam& Param) {
  Param.Null = Reader.Get<uint8_t>() != 0;
  // Nothing follows a set null flag, so the type is not looked at and a null of an unknown type
  // still reads well.
  if (Param.Null) return !Reader.Failed;
  switch (Param.DataType) {
    case TypeCharacter:
      Param.String = Reader.String();
      break;
    case TypeBoolean:
      Param.Number = Reader.Get<uint8_t>();
      break;
    case TypeSmallInt:
      Param.Number = Reader.Get<int16_t>();
      break;
    case TypeInteger:
      Param.Number = Reader.Get<int32_t>();
      break;
    case TypeBigInt:
      Param.Number = static_cast<double>(Reader.Get<int64_t>());
      break;
    case TypeFloat:
      Param.Number = Reader.Get<double>();
      break;
    // The size of an unknown type's value is not known, so the reader could not find the next
    // parameter; the whole stream is given up.
    default:
      return false;
  }
  return !Reader.Failed;
}

// Must stay the mirror of ReadValue, type for type, or the other end loses its place in the
// stream.
void WriteValue(TWriter& Writer, const TParam& Param) {
  Writer.Put<uint8_t>(Param.Null ? 1 : 0);
  if (Param.Null) return;
  switch (Param.DataType) {
    case TypeCharacter:
      Writer.String(Param.String);
      break;
    case TypeBoolean:
      // Any nonzero number becomes 1, so a sum of 3 written to a boolean output reads as true. The
      // integer cases below cut off the fraction instead: 2.7 is written as 2.
      Writer.Put<uint8_t>(Param.Number != 0 ? 1 : 0);
      break;
    case TypeSmallInt:
      Writer.Put<int16_t>(static_cast<int16_t>(Param.Number));
      break;
    case TypeInteger:
      Writer.Put<int32_t>(static_cast<int32_t>(Param.Number));
      break;
    case TypeBigInt:
      Writer.Put<int64_t>(static_cast<int64_t>(Param.Number));
      break;
    case TypeFloat:
      Writer.Put<double>(Param.Number);
      break;
    default:
      break;
  }
}

[[maybe_unused]] bool ReadParams(const void* Buffer, int32_t Size, std::vector<TParam>& Params) {
  Params.clear();
  // No buffer or no bytes means no parameters and counts as success, so a routine can be called
  // without any.
  if (Buffer == nullptr || Size <= 0) return true;
  TReader reader{static_cast<const uint8_t*>(Buffer), Size};
  int32_t count = reader.Get<int32_t>();
  // Each parameter takes far more than one byte, so a count above the byte size cannot be true and
  // is refused before the loop.
  if (count < 0 || count > Size) return false;
  for (int32_t index = 0; index < count; ++index) {
    TParam param;
    param.ParamType = reader.Get<int32_t>();
    param.Name = reader.String();
    param.DataType = reader.Get<int32_t>();
    param.SubType = reader.Get<int32_t>();
    param.Length = reader.Get<int32_t>();
    param.Scale = reader.Get<int32_t>();
    param.Collation = reader.Get<int32_t>();
    // The fixed fields are checked together here, before DataType is used to choose the layout of
    // the value. On failure Params may hold the parameters read so far; the callers return without
    // using them.
    if (reader.Failed || !ReadValue(reader, param)) return false;
    Params.push_back(param);
  }
  return true;
}

// The field order is the one ReadParams reads; change both together. An empty list still writes
// its count, four zero bytes.
[[maybe_unused]] void WriteParams(TWriter& Writer, const std::vector<TParam>& Params) {
  Writer.Put<int32_t>(static_cast<int32_t>(Params.size()));
  for (const TParam& param : Params) {
    Writer.Put<int32_t>(param.ParamType);
    Writer.String(param.Name);
    Writer.Put<int32_t>(param.DataType);
    Writer.Put<int32_t>(param.SubType);
    Writer.Put<int32_t>(param.Length);
    Writer.Put<int32_t>(param.Scale);
    Writer.Put<int32_t>(param.Collation);
    WriteValue(Writer, param);
  }
}

// Number and String are both stored whatever the type, so callers pass 0 or an empty string for
// the one WriteValue will not use.
[[maybe_unused]] TParam Input(const char* Name, int32_t DataType, int32_t Length, double Number,
                              const char* String) {
  TParam param;
  param.ParamType = 1;
  param.Name = Text(Name);
  param.DataType = DataType;
  param.Length = Length;
  param.Null = false;
  param.Number = Number;
  param.String = Text(String);
  return param;
}

// ---- Instances --------------------------------------------------------------------------------

struct TInstance {
  // Set by Fail and kept until the next failure; a later success does not clear it, so the text
  // means something only after a call that returned 0.
  TText Error;
  // The value stream left by the last routine call, fetched by GetKDBOutputParams in a separate
  // call.
  std::vector<uint8_t> Output;
  TText OutputText;
  // Extra units the next transfer announces beyond what it then gives.
  int32_t Pad = 0;
  // Makes each size query on this instance announce INT32_MAX, whatever is being fetched, until
  // the next CallKDBRoutine resets it.
  bool HugeOutput = false;
  // The one setting of the migrator, read by GetKDBParams and replaced by SetKDBParams.
  TText Source = Text("demo");
  // The 0-based row to hand out next, by table name. A missing entry starts at 0. Literal and
  // parameter inserts share it, and nothing rewinds it but opening a new instance.
  std::map<TText, int32_t> NextRow;
};

// Guards the instance map, the handle counter and the setting of the callback. It is not
// recursive, so helpers called under it, such as Find and Give, must not lock it again.
std::mutex gLock;
// A map keeps its elements in place while others are added or erased. CallKDBRoutine relies on
// this, as it goes on using its instance pointer after the lock is released.
std::map<uint32_t, TInstance> gInstances;
// Raised before use, so the first handle is 1, and a closed handle's number is not handed out to
// the next instance.
uint32_t gLastHandle = 0;
// Passed back unchanged as the first argument of each callback; the module never looks into it.
void* gEngineModule = nullptr;
TKDBModuleCallback gCallback = nullptr;

// Call it with gLock held. The pointer stays good until that handle is closed.
TInstance* Find(uint32_t Handle) {
  auto found = gInstances.find(Handle);
  return found == gInstances.end() ? nullptr : &found->second;
}

// The module's end of a two-call transfer of Count units.
template <typename T>
uint8_t Give(TInstance& Instance, const T* Data, int32_t Count, T* Buffer, int32_t* Size) {
  if (Size == nullptr) return 0;
  // A null buffer asks for the size. The caller then passes a buffer with its room in *Size and
  // gets back the units written. With Count 10 and Pad 8 the first call announces 18 and the
  // second gives 10.
  if (Buffer == nullptr) {
    *Size = Instance.HugeOutput ? INT32_MAX : Count + Instance.Pad;
    return 1;
  }
  const int32_t room = *Size;
  // A short buffer gets as much as fits and the call still succeeds, so the caller has to compare
  // sizes to notice a cut. Count and room are in units of T: bytes for streams, characters for
  // text.
  const int32_t given = Count < room ? Count : room;
  if (given > 0) std::memcpy(Buffer, Data, static_cast<size_t>(given) * sizeof(T));
#ifdef KDBTEST_OVERSIZE
  *Size = room + 16;
#else
  *Size = given;
#endif
  // The padding lasts for one completed transfer. A size query leaves it alone, so asking twice
  // gives the same answer.
  Instance.Pad = 0;
  return 1;
}

// Returns the failure value itself, so an entry point can leave with "return Fail(...)" and the
// message is never forgotten.
uint8_t Fail(TInstance& Instance, const char* Message) {
  Instance.Error = Text(Message);
  return 0;
}

// ---- Routines -------------------------------------------------------------------------------

[[maybe_unused]] bool IsOutput(const TParam& Param) {
  // Kind 3 is also summed as an input by RunAdd: such a parameter is read first and then
  // overwritten with the result.
  return Param.ParamType == 2 || Param.ParamType == 3 || Param.ParamType == 4;
}

// Only bare values go out, in parameter order, without a count, names or types, so the receiver
// must know which outputs it declared. The earlier stream is replaced as a whole.
[[maybe_unused]] void PutOutputs(TInstance& Instance, const std::vector<TParam>& Params) {
  TWriter writer;
  for (const TParam& param : Params)
    if (IsOutput(param)) WriteValue(writer, param);
  Instance.Output = writer.Data;
}

[[maybe_unused]] uint8_t RunAdd(TInstance& Instance, std::vector<TParam>& Params) {
  double sum = 0;
  // Nulls and character inputs are skipped and do not make the result null: inputs 2, null and 3
  // give 5, and no usable input gives 0.
  for (const TParam& param : Params)
    if ((param.ParamType == 1 || param.ParamType == 3) && !param.Null && param.DataType != TypeCharacter)
      sum += param.Number;
  if (gCallback != nullptr) {
    // Starts as "go on", so a callback that returns success without touching it does not stop the
    // routine.
    int32_t goOn = 1;
    if (gCallback(gEngineModule, KDBModuleCallbackProgress, 50, &goOn) == 0)
      return Fail(Instance, "Callback failed");
    // Leaves before any output is written, so a stopped call has an empty output stream and only
    // the error text.
    if (goOn == 0) return Fail(Instance, "Stopped by the session");
  }
  for (TParam& param : Params) {
    if (!IsOutput(param)) continue;
    // An output may arrive flagged as null, and WriteValue would then send the flag and drop the
    // sum.
    param.Null = false;
    param.Number = sum;
    if (param.DataType == TypeCharacter)
      param.String = Text(std::to_string(static_cast<int64_t>(sum)).c_str());
  }
  PutOutputs(Instance, Params);
  return 1;
}

// Folder requests check the too-small buffer first: nothing may be written into it.
[[maybe_unused]] uint8_t RunCallback(TInstance& Instance, std::vector<TParam>& Params) {
  if (gCallback == nullptr) return Fail(Instance, "No callback was set");
  int32_t kind = 0;
  const TParam* argument = nullptr;
  // The first nonzero numeric input becomes the kind and any other input the argument, the last
  // one winning. Inputs 3 and "hi" give kind 3 with the argument "hi".
  for (const TParam& param : Params) {
    if (param.ParamType != 1) continue;
    if (kind == 0 && param.DataType != TypeCharacter)
      kind = static_cast<int32_t>(param.Number);
    else
      argument = &param;
  }
  TParam answer;
  answer.Null = false;
  answer.DataType = TypeCharacter;
  switch (kind) {
    case KDBModuleCallbackConfigPath:
    case KDBModuleCallbackTempTablesPath: {
      int32_t bytes = 0;
      // A zero address asks the engine for the folder's size in bytes, the same two-call pattern
      // that Give serves in the other direction.
      if (gCallback(gEngineModule, kind, 0, &bytes) == 0 || bytes <= 0) return Fail(Instance, "No size");
      // Filled with a marker byte so that any write shows up. The vector has the full size
      // although one byte less is announced, so an engine that ignores the announced size still
      // writes within this memory and is caught by the check below.
      std::vector<uint8_t> small(static_cast<size_t>(bytes), 0xAB);
      int32_t smallSize = bytes - 1;
      gCallback(gEngineModule, kind, reinterpret_cast<intptr_t>(small.data()), &smallSize);
      for (uint8_t byte : small)
        if (byte != 0xAB) return Fail(Instance, "A too small buffer was written");
      // The size came in bytes while the string counts units: 40 bytes make 20 two-byte
      // characters.
      TText folder(static_cast<size_t>(bytes) / sizeof(TChar), TChar(0));
      int32_t size = bytes;
      if (gCallback(gEngineModule, kind, reinterpret_cast<intptr_t>(folder.data()), &size) == 0)
        return Fail(Instance, "No folder");
      answer.String = folder;
      break;
    }
    case KDBModuleCallbackProgress: {
      // Starts at a value distinct from both "go on" and "stop", so an answer of "-1" shows the
      // test that the callback left it alone.
      int32_t goOn = -1;
      intptr_t percent = argument != nullptr ? static_cast<intptr_t>(argument->Number) : 0;
      if (gCallback(gEngineModule, kind, percent, &goOn) == 0) return Fail(Instance, "Callback failed");
      answer.String = Text(std::to_string(goOn).c_str());
      break;
    }
    case KDBModuleCallbackStatus:
    case KDBModuleCallbackLog: {
      // A copy of its own, giving the callback a terminated string that lives until the call
      // returns. Without an argument an empty message is sent.
      TText message = argument != nullptr ? argument->String : Text("");
      int32_t unused = 0;
      if (gCallback(gEngineModule, kind, reinterpret_cast<intptr_t>(message.c_str()), &unused) == 0)
        return Fail(Instance, "Callback failed");
      answer.String = Text("sent");
      break;
    }
    default:
      return Fail(Instance, "Unknown callback kind");
  }
  // Each output gets the same answer. It exists only as text, so an output of a numeric type
  // receives 0.
  for (TParam& param : Params) {
    if (!IsOutput(param)) continue;
    param.Null = false;
    param.String = answer.String;
    param.Number = 0;
  }
  PutOutputs(Instance, Params);
  return 1;
}

// ---- Migrator data ----------------------------------------------------------------------------

struct TTable {
  const char* Name;
  const char* Create;
  const char* Index;  // post-create statement; empty when none
  // A null third entry marks a two-column table. RowValues tells the two tables apart by it, and
  // GetKDBInsertParameterStatement stops at it.
  const char* Columns[3];
  int32_t Rows;
};

// The CREATE text, the column list and the values built by RowValues describe the same columns in
// three places, and the name lists further down repeat the table names. Change them together.
[[maybe_unused]] const TTable Tables[] = {
    {"Customers",
     "CREATE TABLE \"Customers\" (\"ID\" INTEGER NOT NULL, \"Name\" VARCHAR(30), PRIMARY KEY (\"ID\"))",
     "",
     {"ID", "Name", nullptr},
     2},
    {"Orders",
     "CREATE TABLE \"Orders\" (\"ID\" INTEGER NOT NULL, \"CustomerID\" INTEGER, \"Amount\" INTEGER)",
     "CREATE INDEX \"CustomerIdx\" ON \"Orders\" (\"CustomerID\")",
     {"ID", "CustomerID", "Amount"},
     3},
};
[[maybe_unused]] const char* ViewName = "BigOrders";
[[maybe_unused]] const char* ViewCreate =
    "CREATE VIEW \"BigOrders\" AS SELECT * FROM \"Orders\" WHERE \"Amount\" > 100";

// The match is exact, including case. A null name gives the same result as an unknown one, so
// callers need a single check.
[[maybe_unused]] const TTable* FindTable(const TChar* Name) {
  if (Name == nullptr) return nullptr;
  std::string name = Ascii(TText(Name));
  for (const TTable& table : Tables)
    if (name == table.Name) return &table;
  return nullptr;
}

// Row r (0-based) of a table as values in column order.
[[maybe_unused]] std::vector<TParam> RowValues(const TTable& Table, int32_t Row) {
  std::vector<TParam> values;
  if (Table.Columns[2] == nullptr) {
    static const char* const names[] = {"Ann", "Bob"};
    values.push_back(Input("ID", TypeInteger, 0, Row + 1, ""));
    values.push_back(Input("Name", TypeCharacter, 30, 0, names[Row % 2]));
  } else {
    values.push_back(Input("ID", TypeInteger, 0, Row + 1, ""));
    // The customer numbers run 1, 2, 1, so each order points to one of the two customers.
    values.push_back(Input("CustomerID", TypeInteger, 0, Row % 2 + 1, ""));
    // The amounts are 75, 150 and 225, so the view's condition of more than 100 keeps two of the
    // three orders.
    values.push_back(Input("Amount", TypeInteger, 0, (Row + 1) * 75, ""));
  }
  return values;
}

// The temporary text can die on return because Give copies it. The size is in characters without a
// terminator, and an empty value succeeds with size 0.
[[maybe_unused]] uint8_t GiveText(TInstance& Instance, const std::string& Value, TChar* Buffer,
                                  int32_t* Size) {
  TText text = Text(Value.c_str());
  return Give(Instance, text.data(), static_cast<int32_t>(text.size()), Buffer, Size);
}

}  // namespace

// ---- What the library says of itself --------------------------------------------------------------

#ifdef KDBTEST_VERSION_BLOCK
namespace {
using namespace std::string_view_literals;
// Language 0x0409, code page 1252: the string table "040904E4".
constexpr kdb::TVersionEntry kVersionEntries[] = {
    {"\\VarFileInfo\\Translation", "\x09\x04\xE4\x04"sv},
    {"\\StringFileInfo\\040904E4\\FileDescription", "Kelvra test module (version block)"},
    {"\\StringFileInfo\\040904E4\\FileVersion", "9.8.7.6"},
};
// Computed at compile time because it is the length of the array below.
constexpr size_t kVersionBlockSize = kdb::VersionBlockSize(kVersionEntries);
// In a section of its own, alone: AddressSanitizer would pad the variable with a redzone.
#if defined(__clang__)
#define KDBTEST_BLOCK_ATTRIBUTES \
  [[gnu::used, gnu::section(".twversion")]] __attribute__((no_sanitize("address")))
#else
// No code refers to the block, so without the used attribute the compiler could drop it from the
// library.
#define KDBTEST_BLOCK_ATTRIBUTES [[gnu::used, gnu::section(".twversion")]]
#endif
KDBTEST_BLOCK_ATTRIBUTES const std::array<uint8_t, kVersionBlockSize> kVersionBlock =
    kdb::BuildVersionBlock<kVersionBlockSize>(kVersionEntries);
}  // namespace
#endif

#ifndef KDBTEST_NO_VERSION
// The version names the character set and the types built in; any other item is refused.
KDBTEST_EXPORT uint8_t GetKDBModuleVersionInfo(int32_t Item, TChar* Text, int32_t* Size) {
  std::string value;
  if (Item == KDBModuleVersionItem)
    value = "1.2." + std::to_string(KDBTEST_CHARSET) + "." + std::to_string(KDBTEST_TYPES);
  else if (Item == KDBModuleDescriptionItem)
    value = "Kelvra test module";
  else
    return 0;
  // Give needs an instance, but this call has no handle and works before any is opened. A fresh
  // one carries no padding and no huge flag to distort the size.
  TInstance unused;
  return GiveText(unused, value, Text, Size);
}
// Symbols looked up by name carry no types, so a signature that drifts from the engine's would
// only show as a broken call at run time. The assertion stops the build instead.
static_assert(std::is_same_v<decltype(&GetKDBModuleVersionInfo), TEntries::GetKDBModuleVersionInfo>);
#endif

// ---- Common entry points ------------------------------------------------------------------------

#ifndef KDBTEST_NO_VALIDATE
KDBTEST_EXPORT uint8_t ValidateKDBModule(int32_t TypeOfModule) {
  // One library can answer yes for several types. With KDBTEST_TYPES 5 it accepts routines and
  // word generator and refuses the other two.
  switch (TypeOfModule) {
    case KDBModuleTypeRoutines:
      return (KDBTEST_TYPES & 1) != 0;
    case KDBModuleTypeTextFilter:
      return (KDBTEST_TYPES & 2) != 0;
    case KDBModuleTypeWordGenerator:
      return (KDBTEST_TYPES & 4) != 0;
    case KDBModuleTypeMigrator:
      return (KDBTEST_TYPES & 8) != 0;
    default:
      return 0;
  }
}
static_assert(std::is_same_v<decltype(&ValidateKDBModule), TEntries::ValidateKDBModule>);
#endif

#ifndef KDBTEST_NO_CHARSET
KDBTEST_EXPORT uint8_t ValidateKDBModuleCharacterSet(int32_t CharacterSet) {
  return CharacterSet == KDBTEST_CHARSET;
}
#endif

// Held for the whole library, not per instance, and a later call replaces it. With a null callback
// RunAdd skips its progress report and RunCallback fails.
KDBTEST_EXPORT uint8_t SetKDBModuleCallbackFunction(void* Module, TKDBModuleCallback Callback) {
  std::lock_guard<std::mutex> guard(gLock);
  gEngineModule = Module;
  gCallback = Callback;
  return 1;
}

KDBTEST_EXPORT uint8_t OpenKDBModule(uint32_t* ModuleHandle) {
  if (ModuleHandle == nullptr) return 0;
  std::lock_guard<std::mutex> guard(gLock);
  *ModuleHandle = ++gLastHandle;
  // A fresh instance has the source "demo", no error text and all tables at their first row.
  gInstances[*ModuleHandle] = TInstance();
  return 1;
}

KDBTEST_EXPORT uint8_t GetKDBModuleErrorMsg(uint32_t ModuleHandle, TChar* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  return Give(*instance, instance->Error.data(), static_cast<int32_t>(instance->Error.size()), Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBModuleErrorMsg), TEntries::GetKDBModuleErrorMsg>);

KDBTEST_EXPORT uint8_t CloseKDBModule(uint32_t ModuleHandle) {
  std::lock_guard<std::mutex> guard(gLock);
  // Discards all the state of the handle. Closing it a second time, or closing an unknown handle,
  // returns 0.
  return gInstances.erase(ModuleHandle) == 1;
}

// ---- External routines --------------------------------------------------------------------------

#if (KDBTEST_TYPES & 1) != 0
KDBTEST_EXPORT uint8_t CallKDBRoutine(uint32_t ModuleHandle, const TChar* RoutineName, const void* Params,
                                      int32_t ParamsSize) {
  // A unique_lock because it is released before the end of the function. The handle must not be
  // closed while its routine is still running, since the instance is used without the lock from
  // then on.
  std::unique_lock<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr || RoutineName == nullptr) return 0;
  // Cleared before anything can fail, so the outputs of an earlier call are never taken for those
  // of this one.
  instance->Output.clear();
  instance->HugeOutput = false;
  std::vector<TParam> params;
  if (!ReadParams(Params, ParamsSize, params)) return Fail(*instance, "The parameters could not be read");
  const std::string name = Ascii(TText(RoutineName));
  // The callback may come back into the engine: the lock is not held across it.
  guard.unlock();
  if (name == "Add") return RunAdd(*instance, params);
  if (name == "Callback") return RunCallback(*instance, params);
  if (name == "Fail") return Fail(*instance, "The routine failed on purpose");
  // Goes through the exported function to the caller on purpose, so a test can see how the engine
  // copes. No error text is set.
  if (name == "Throw") throw std::runtime_error("thrown inside the module");
  // Succeeds with the stream emptied above, so the size query answers 0 even if outputs were
  // declared.
  if (name == "Silent") return 1;
  if (name == "Huge") {
    instance->HugeOutput = true;
    return 1;
  }
  if (name == "Shrink") {
    RunAdd(*instance, params);
    // With a single integer output the stream has 5 bytes, a flag and four of value. The size
    // query says 13 and the transfer then gives 5.
    instance->Pad = 8;
    return 1;
  }
  return Fail(*instance, ("Unknown routine " + name).c_str());
}
static_assert(std::is_same_v<decltype(&CallKDBRoutine), TEntries::CallKDBRoutine>);

KDBTEST_EXPORT uint8_t GetKDBOutputParams(uint32_t ModuleHandle, void* Buffer, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  return Give(*instance, instance->Output.data(), static_cast<int32_t>(instance->Output.size()),
              static_cast<uint8_t*>(Buffer), Size);
}
#endif

// ---- Text filter --------------------------------------------------------------------------------

#if (KDBTEST_TYPES & 2) != 0
KDBTEST_EXPORT uint8_t CallKDBTextFilter(uint32_t ModuleHandle, const TChar* FilterType, const TChar* Text,
                                         int32_t TextLength) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  if (FilterType == nullptr || Ascii(TText(FilterType)) == "fail")
    return Fail(*instance, "Unknown filter type");
  instance->OutputText.clear();
  // Only "<" opens a tag and the next ">" closes it: "a<b>c" becomes "ac". A ">" outside a tag is
  // kept, and a "<" that is never closed drops the rest of the text.
  bool inTag = false;
  for (int32_t index = 0; index < TextLength && Text != nullptr; ++index) {
    TChar c = Text[index];
    if (c == TChar('<'))
      inTag = true;
    else if (c == TChar('>') && inTag)
      inTag = false;
    else if (!inTag)
      instance->OutputText.push_back(c);
  }
  return 1;
}
static_assert(std::is_same_v<decltype(&CallKDBTextFilter), TEntries::CallKDBTextFilter>);

KDBTEST_EXPORT uint8_t GetKDBOutputText(uint32_t ModuleHandle, TChar* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  return Give(*instance, instance->OutputText.data(), static_cast<int32_t>(instance->OutputText.size()), Text,
              Size);
}
#endif

// ---- Word generator -----------------------------------------------------------------------------

#if (KDBTEST_TYPES & 4) != 0
KDBTEST_EXPORT uint8_t CallKDBWordGenerator(uint32_t ModuleHandle, int32_t Collation, const TChar* Text,
                                            int32_t TextLength, TChar* Word, int32_t WordSize,
                                            int32_t* WordLength, int32_t* Position, int32_t SearchWords) {
  (void)Collation;
  (void)SearchWords;
  std::lock_guard<std::mutex> guard(gLock);
  // The handle is checked only for being open. The scan keeps no state in the instance; the caller
  // carries it in *Position from call to call.
  if (Find(ModuleHandle) == nullptr || WordLength == nullptr || Position == nullptr) return 0;
  auto blank = [](TChar c) {
    return c == TChar(' ') || c == TChar('\t') || c == TChar('\r') || c == TChar('\n');
  };
  int32_t at = *Position < 0 ? 0 : *Position;
  // A text starting "#stuck" gets a word that never moves the position on.
  const TText stuck = ::Text("#stuck");
  // The length is tested first, so that six characters are there to be read for the comparison.
  if (TextLength >= 6 && TText(Text, 6) == stuck) {
    std::memcpy(Word, Text, 6 * sizeof(TChar));
    *WordLength = 6;
    return 1;
  }
  while (at < TextLength && blank(Text[at])) ++at;
  // For " ab cd" from position 0 the word starts at 1 and ends at 3, and *Position becomes 3. The
  // next call skips the blank and returns "cd" with position 6. Once only blanks or nothing is
  // left, the length is 0.
  int32_t start = at;
  while (at < TextLength && !blank(Text[at])) ++at;
  int32_t length = at - start;
#ifdef KDBTEST_OVERSIZE
  // Claims a word longer than the buffer it was given.
  if (length > 0) length = WordSize + 1;
#else
  // A long word is cut to the buffer, but the position still moves past all of it, so the
  // remainder does not come back as another word.
  if (length > WordSize) length = WordSize;
#endif
  // Also keeps the oversize build within bounds: the length it claims is WordSize + 1, so nothing
  // is copied at all.
  if (length > 0 && length <= WordSize)
    std::memcpy(Word, Text + start, static_cast<size_t>(length) * sizeof(TChar));
  *WordLength = length;
  *Position = at;
  return 1;
}
static_assert(std::is_same_v<decltype(&CallKDBWordGenerator), TEntries::CallKDBWordGenerator>);
#endif

// ---- Migrator -----------------------------------------------------------------------------------

#if (KDBTEST_TYPES & 8) != 0
KDBTEST_EXPORT uint8_t GetKDBParams(uint32_t ModuleHandle, void* Buffer, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  // The stream is built anew for both the size query and the transfer, so a SetKDBParams between
  // the two can change the size.
  TWriter writer;
  TParam source = Input("Source", TypeCharacter, 255, 0, "");
  // Assigned afterwards because Input takes plain ASCII, while the stored source is already in the
  // module's characters.
  source.String = instance->Source;
  WriteParams(writer, {source});
  return Give(*instance, writer.Data.data(), static_cast<int32_t>(writer.Data.size()),
              static_cast<uint8_t*>(Buffer), Size);
}

KDBTEST_EXPORT uint8_t SetKDBParams(uint32_t ModuleHandle, const void* Buffer, int32_t Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  std::vector<TParam> params;
  if (!ReadParams(Buffer, Size, params)) return Fail(*instance, "The parameters could not be read");
  // Other parameters are ignored without an error. A null character "Source" arrives with an empty
  // string and so empties the stored one.
  for (const TParam& param : params)
    if (Ascii(param.Name) == "Source" && param.DataType == TypeCharacter) instance->Source = param.String;
  return 1;
}

// For lists that depend on nothing but an open handle. Names are joined by commas without blanks,
// and an empty value means there are none, which is still a success.
#define KDBTEST_NAMES(Export, Value)                                                 \
  KDBTEST_EXPORT uint8_t Export(uint32_t ModuleHandle, TChar* Text, int32_t* Size) { \
    std::lock_guard<std::mutex> guard(gLock);                                        \
    TInstance* instance = Find(ModuleHandle);                                        \
    if (instance == nullptr) return 0;                                               \
    return GiveText(*instance, Value, Text, Size);                                   \
  }

KDBTEST_NAMES(GetKDBTableNames, "Customers,Orders")
KDBTEST_NAMES(GetKDBViewNames, ViewName)
KDBTEST_NAMES(GetKDBFunctionNames, "")
KDBTEST_NAMES(GetKDBProcedureNames, "")
static_assert(std::is_same_v<decltype(&GetKDBTableNames), TEntries::GetKDBNames>);

KDBTEST_EXPORT uint8_t GetKDBIndexNames(uint32_t ModuleHandle, const TChar* TableName, TChar* Text,
                                        int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Unknown table");
  // The index name also stands in the table's index statement and in GetKDBCreateIndexStatement;
  // the three must agree.
  return GiveText(*instance, table->Index[0] != 0 ? "CustomerIdx" : "", Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBIndexNames), TEntries::GetKDBTableItemNames>);

KDBTEST_EXPORT uint8_t GetKDBTriggerNames(uint32_t ModuleHandle, const TChar* TableName, TChar* Text,
                                          int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  // A known table succeeds with an empty list, while an unknown one is an error, so the caller can
  // tell the two apart.
  if (FindTable(TableName) == nullptr) return Fail(*instance, "Unknown table");
  return GiveText(*instance, "", Text, Size);
}

KDBTEST_EXPORT uint8_t GetKDBCreateTableStatement(uint32_t ModuleHandle, const TChar* Name, TChar* Text,
                                                  int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(Name);
  if (instance == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Unknown table");
  return GiveText(*instance, table->Create, Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBCreateTableStatement), TEntries::GetKDBNamedStatement>);

KDBTEST_EXPORT uint8_t GetKDBCreateViewStatement(uint32_t ModuleHandle, const TChar* Name, TChar* Text,
                                                 int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  if (Name == nullptr || Ascii(TText(Name)) != ViewName) return Fail(*instance, "Unknown view");
  return GiveText(*instance, ViewCreate, Text, Size);
}

KDBTEST_EXPORT uint8_t GetKDBCreateFunctionStatement(uint32_t ModuleHandle, const TChar*, TChar*, int32_t*) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  // The list of functions is empty, so any name asked for here is unknown. Procedures and triggers
  // are handled the same way.
  return instance == nullptr ? 0 : Fail(*instance, "Unknown function");
}

KDBTEST_EXPORT uint8_t GetKDBCreateProcedureStatement(uint32_t ModuleHandle, const TChar*, TChar*, int32_t*) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  return instance == nullptr ? 0 : Fail(*instance, "Unknown procedure");
}

KDBTEST_EXPORT uint8_t GetKDBCreateIndexStatement(uint32_t ModuleHandle, const TChar* TableName,
                                                  const TChar* Name, TChar* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr) return 0;
  // The index has to belong to the table named: "CustomerIdx" is found on Orders but refused on
  // Customers, whose index text is empty.
  if (table == nullptr || table->Index[0] == 0 || Name == nullptr || Ascii(TText(Name)) != "CustomerIdx")
    return Fail(*instance, "Unknown index");
  return GiveText(*instance, table->Index, Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBCreateIndexStatement), TEntries::GetKDBTableItemStatement>);

KDBTEST_EXPORT uint8_t GetKDBCreateTriggerStatement(uint32_t ModuleHandle, const TChar*, const TChar*, TChar*,
                                                    int32_t*) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  return instance == nullptr ? 0 : Fail(*instance, "Unknown trigger");
}

KDBTEST_EXPORT uint8_t GetKDBRowsToInsert(uint32_t ModuleHandle, const TChar* TableName,
                                          int32_t* RowsToInsert) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  // The count reported afterwards is the table's total and does not shrink as rows are handed out.
  if (instance == nullptr || RowsToInsert == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Unknown table");
  *RowsToInsert = table->Rows;
  return 1;
}
static_assert(std::is_same_v<decltype(&GetKDBRowsToInsert), TEntries::GetKDBRowsToInsert>);

// Each call hands out the table's next row (literal values).
KDBTEST_EXPORT uint8_t GetKDBInsertStatement(uint32_t ModuleHandle, const TChar* TableName, TChar* Text,
                                             int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Unknown table");
  // A reference into the map, so raising it further down moves the stored counter.
  int32_t& next = instance->NextRow[TText(TableName)];
  // This failure is how the end of the rows shows: a third completed call on Customers, which has
  // two, ends here.
  if (next >= table->Rows) return Fail(*instance, "No rows are left");
  std::string values;
  for (const TParam& value : RowValues(*table, next)) {
    if (!values.empty()) values += ", ";
    values += value.DataType == TypeCharacter ? "'" + Ascii(value.String) + "'"
                                              : std::to_string(static_cast<int64_t>(value.Number));
  }
  // The first row of Orders reads INSERT INTO "Orders" VALUES (1, 1, 75). Text values are quoted
  // but not escaped, which is enough for the two names in RowValues.
  std::string text = std::string("INSERT INTO \"") + table->Name + "\" VALUES (" + values + ")";
  // The row is taken once the text has been handed over.
  if (Text != nullptr) ++next;
  return GiveText(*instance, text, Text, Size);
}

#ifndef KDBTEST_NO_OBJECTS
// Each entry is name=TYPE, and the types are the words GetKDBCreateObjectStatement compares with.
// The names repeat those of the tables and the view.
KDBTEST_NAMES(GetKDBObjectNames, "Customers=TABLE,Orders=TABLE,BigOrders=VIEW")

KDBTEST_EXPORT uint8_t GetKDBCreateObjectStatement(uint32_t ModuleHandle, const TChar* ObjectName,
                                                   const TChar* ObjectType, int32_t PostCreate, TChar* Text,
                                                   int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr || ObjectName == nullptr || ObjectType == nullptr) return 0;
  std::string type = Ascii(TText(ObjectType));
  // Handled before the table lookup because FindTable does not know the view. The view has nothing
  // to run after its creation, so that request succeeds with an empty text.
  if (type == "VIEW" && Ascii(TText(ObjectName)) == ViewName)
    return GiveText(*instance, PostCreate != 0 ? "" : ViewCreate, Text, Size);
  const TTable* table = FindTable(ObjectName);
  if (type != "TABLE" || table == nullptr) return Fail(*instance, "Unknown object");
  // For Customers the post-create text is empty, a success with size 0; for Orders it is the index
  // statement.
  return GiveText(*instance, PostCreate != 0 ? table->Index : table->Create, Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBCreateObjectStatement), TEntries::GetKDBCreateObjectStatement>);

KDBTEST_EXPORT uint8_t GetKDBInsertParameterStatement(uint32_t ModuleHandle, const TChar* TableName,
                                                      TChar* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Unknown table");
  std::string values;
  // Gives ":ID, :Name" for Customers. These are the names RowValues puts on its parameters, so the
  // values can be bound by name.
  for (const char* column : table->Columns) {
    if (column == nullptr) break;
    if (!values.empty()) values += ", ";
    values += std::string(":") + column;
  }
  return GiveText(*instance, std::string("INSERT INTO \"") + table->Name + "\" VALUES (" + values + ")", Text,
                  Size);
}

// Each completed call hands out the table's next row as parameters.
KDBTEST_EXPORT uint8_t GetKDBInsertParameters(uint32_t ModuleHandle, const TChar* TableName, void* Buffer,
                                              int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Unknown table");
  int32_t& next = instance->NextRow[TText(TableName)];
  if (next >= table->Rows) return Fail(*instance, "No rows are left");
  TWriter writer;
  // Built before the counter moves, so the size query and the transfer after it describe the same
  // row. In the Unicode build the first Customers row takes 88 bytes: 4 for the count, 37 for ID
  // and 47 for Name.
  WriteParams(writer, RowValues(*table, next));
  // A size query leaves the row in place; only a call with a buffer uses it up.
  if (Buffer != nullptr) ++next;
  return Give(*instance, writer.Data.data(), static_cast<int32_t>(writer.Data.size()),
              static_cast<uint8_t*>(Buffer), Size);
}
static_assert(std::is_same_v<decltype(&GetKDBInsertParameters), TEntries::GetKDBInsertParameters>);
#endif
#endif
