// A Unicode migrator module for the tests that reports its objects: "Teams" and "Divers" tables
// and a "TopDivers" view, in that order, with a few rows each handed out as the parameters of
// one INSERT statement. The index of Divers comes as its post-create statement; the view has no
// indexes or triggers, and asking it for rows fails (a migration copies rows into tables only).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/kdbmodule_api.h"

// extern "C" keeps the names unmangled so that they can be looked up by name in the built library,
// and default visibility keeps them exported even when the build hides symbols.
#define KDBTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace kdb;
using TEntries = TKDBModuleEntryPoints<KDBModuleCharSetUnicode>;

// A column value: a number, or text when Text is set.
struct TCell {
  int32_t Number;
  const char* Text;
};

// Columns ends at the first null or after three entries, and RowCount says how many of Rows are
// filled. Teams uses two of each, so its remaining cells are zero and the loops below stop before
// them.
struct TTable {
  const char* Name;
  const char* Create;
  // Empty rather than null when there is nothing to run, because Wide reads through the pointer.
  const char* PostCreate;
  // The INSERT statement names no columns, so this order must match the column order in Create.
  const char* Columns[3];
  int32_t RowCount;
  TCell Rows[3][3];
};

const TTable Tables[] = {
    {"Teams",
     "CREATE TABLE \"Teams\" (\"ID\" INTEGER NOT NULL, \"Name\" VARCHAR(20), PRIMARY KEY (\"ID\"))",
     "",
     {"ID", "Name", nullptr},
     2,
     {{{1, nullptr}, {0, "Reds"}}, {{2, nullptr}, {0, "Blues"}}}},
    {"Divers",
     "CREATE TABLE \"Divers\" (\"ID\" INTEGER NOT NULL, \"Team\" INTEGER, \"Score\" INTEGER, PRIMARY KEY "
     "(\"ID\"))",
     "CREATE INDEX \"ByTeam\" ON \"Divers\" (\"Team\")",
     {"ID", "Team", "Score"},
     3,
     {{{1, nullptr}, {1, nullptr}, {70, nullptr}},
      {{2, nullptr}, {2, nullptr}, {90, nullptr}},
      {{3, nullptr}, {1, nullptr}, {95, nullptr}}}},
};
// Data types of the engine's parameter streams.
constexpr int32_t TypeCharacter = 1;
constexpr int32_t TypeInteger = 6;
// Kept by hand beside Tables: each TABLE entry needs a row there with the same spelling, or later
// calls with that name fail in FindTable. The view has no row there and is matched by name in
// GetKDBCreateObjectStatement.
const char* const ObjectNames = "Teams=TABLE,Divers=TABLE,TopDivers=VIEW";
const char* const ViewCreate = "CREATE VIEW \"TopDivers\" AS SELECT * FROM \"Divers\" WHERE \"Score\" > 80";

// State of one open handle. Closing the handle drops it, so a newly opened one starts again at
// each table's first row with no error text.
struct TInstance {
  // Replaced by the next failure; neither a successful call nor reading the message clears it.
  std::u16string Error;
  std::map<std::string, int32_t> NextRow;
};

// Guards the two variables below. Exported functions take it before calling Find or Fail, which do
// not lock themselves; the mutex is not recursive, so a helper that locked it again would
// deadlock. Pointers from Find are used only while it is held.
std::mutex gLock;
std::map<uint32_t, TInstance> gInstances;
uint32_t gLastHandle = 0;

// Widens byte by byte without decoding UTF-8, which suits the ASCII texts here. The cast through
// unsigned char stops a byte such as 0xE9 from being sign-extended to 0xFFE9.
std::u16string Wide(const char* Text) {
  std::u16string wide;
  for (const char* at = Text; *at != 0; ++at)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*at)));
  return wide;
}

// A null pointer gives an empty string, which matches no table, so callers need no null check of
// their own.
std::string Narrow(const char16_t* Text) {
  std::string narrow;
  for (const char16_t* at = Text; at != nullptr && *at != 0; ++at) narrow.push_back(static_cast<char>(*at));
  return narrow;
}

TInstance* Find(uint32_t Handle) {
  auto found = gInstances.find(Handle);
  return found == gInstances.end() ? nullptr : &found->second;
}

const TTable* FindTable(const char16_t* Name) {
  const std::string name = Narrow(Name);
  for (const TTable& table : Tables)
    if (name == table.Name) return &table;
  return nullptr;
}

// The module's end of a two-call text transfer.
uint8_t Give(const std::u16string& Text, char16_t* Buffer, int32_t* Size) {
  // Size counts characters, not bytes, and no terminator is written. For ObjectNames a null Buffer
  // reports 39; a following call with room for 10 copies the first 10, sets Size to 10 and still
  // returns 1.
  if (Size == nullptr) return 0;
  const int32_t count = static_cast<int32_t>(Text.size());
  if (Buffer == nullptr) {
    *Size = count;
    return 1;
  }
  const int32_t given = count < *Size ? count : *Size;
  if (given > 0) std::memcpy(Buffer, Text.data(), static_cast<size_t>(given) * sizeof(char16_t));
  *Size = given;
  return 1;
}

// Returns 0 so that a caller can store the message and fail in one statement. An unknown handle
// has nowhere to keep a message, so those paths return a plain 0.
uint8_t Fail(TInstance& Instance, const char* Message) {
  Instance.Error = Wide(Message);
  return 0;
}

}  // namespace

KDBTEST_EXPORT uint8_t ValidateKDBModule(int32_t TypeOfModule) {
  return TypeOfModule == KDBModuleTypeMigrator;
}

KDBTEST_EXPORT uint8_t ValidateKDBModuleCharacterSet(int32_t CharacterSet) {
  return CharacterSet == KDBModuleCharSetUnicode;
}

KDBTEST_EXPORT uint8_t OpenKDBModule(uint32_t* ModuleHandle) {
  if (ModuleHandle == nullptr) return 0;
  std::lock_guard<std::mutex> guard(gLock);
  *ModuleHandle = ++gLastHandle;
  gInstances[*ModuleHandle] = TInstance();
  return 1;
}

KDBTEST_EXPORT uint8_t CloseKDBModule(uint32_t ModuleHandle) {
  std::lock_guard<std::mutex> guard(gLock);
  // erase returns the number of entries removed, so closing an unknown or already closed handle
  // returns 0.
  return gInstances.erase(ModuleHandle) == 1;
}

KDBTEST_EXPORT uint8_t GetKDBModuleErrorMsg(uint32_t ModuleHandle, char16_t* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  return instance == nullptr ? 0 : Give(instance->Error, Text, Size);
}
// A lookup by name cannot check parameter types, so the signature is compared with the engine's
// declaration at compile time.
static_assert(std::is_same_v<decltype(&GetKDBModuleErrorMsg), TEntries::GetKDBModuleErrorMsg>);

// No parameters.
KDBTEST_EXPORT uint8_t GetKDBParams(uint32_t, void*, int32_t* Size) {
  if (Size == nullptr) return 0;
  *Size = 0;
  return 1;
}

KDBTEST_EXPORT uint8_t SetKDBParams(uint32_t, const void*, int32_t) {
  return 1;
}

KDBTEST_EXPORT uint8_t GetKDBObjectNames(uint32_t ModuleHandle, char16_t* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  return Find(ModuleHandle) == nullptr ? 0 : Give(Wide(ObjectNames), Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBObjectNames), TEntries::GetKDBNames>);

KDBTEST_EXPORT uint8_t GetKDBCreateObjectStatement(uint32_t ModuleHandle, const char16_t* ObjectName,
                                                   const char16_t* ObjectType, int32_t PostCreate,
                                                   char16_t* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  if (instance == nullptr) return 0;
  const std::string type = Narrow(ObjectType);
  if (type == "VIEW" && Narrow(ObjectName) == "TopDivers")
    return Give(Wide(PostCreate != 0 ? "" : ViewCreate), Text, Size);
  const TTable* table = FindTable(ObjectName);
  // The type must fit as well as the name: asking for Teams as a VIEW fails here.
  if (type != "TABLE" || table == nullptr) return Fail(*instance, "Unknown object");
  return Give(Wide(PostCreate != 0 ? table->PostCreate : table->Create), Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBCreateObjectStatement), TEntries::GetKDBCreateObjectStatement>);

// Indexes come as post-create statements, and nothing has triggers.
KDBTEST_EXPORT uint8_t GetKDBIndexNames(uint32_t ModuleHandle, const char16_t*, char16_t* Text,
                                        int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  return Find(ModuleHandle) == nullptr ? 0 : Give(u"", Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBIndexNames), TEntries::GetKDBTableItemNames>);

KDBTEST_EXPORT uint8_t GetKDBTriggerNames(uint32_t ModuleHandle, const char16_t*, char16_t* Text,
                                          int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  return Find(ModuleHandle) == nullptr ? 0 : Give(u"", Text, Size);
}

KDBTEST_EXPORT uint8_t GetKDBRowsToInsert(uint32_t ModuleHandle, const char16_t* TableName,
                                          int32_t* RowsToInsert) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr || RowsToInsert == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Rows were asked of an object that is no table");
  *RowsToInsert = table->RowCount;
  return 1;
}
static_assert(std::is_same_v<decltype(&GetKDBRowsToInsert), TEntries::GetKDBRowsToInsert>);

KDBTEST_EXPORT uint8_t GetKDBInsertParameterStatement(uint32_t ModuleHandle, const char16_t* TableName,
                                                      char16_t* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Rows were asked of an object that is no table");
  std::string values;
  // One placeholder per column: Teams gives VALUES (?, ?) and Divers VALUES (?, ?, ?). The count
  // must equal the one GetKDBInsertParameters writes.
  for (const char* column : table->Columns) {
    if (column == nullptr) break;
    values += values.empty() ? "?" : ", ?";
  }
  return Give(Wide((std::string("INSERT INTO \"") + table->Name + "\" VALUES (" + values + ")").c_str()),
              Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBInsertParameterStatement), TEntries::GetKDBNamedStatement>);

// Each completed call hands out the table's next row as a parameter-list stream: a count, then
// per parameter its direction, name, type, subtype, length, scale, collation and value.
KDBTEST_EXPORT uint8_t GetKDBInsertParameters(uint32_t ModuleHandle, const char16_t* TableName, void* Buffer,
                                              int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr || Size == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Rows were asked of an object that is no table");
  // A table not asked for before gets an entry of 0. This is a reference, so the increment at the
  // end updates the stored position.
  int32_t& next = instance->NextRow[table->Name];
  // Tested before the size query is answered, so once Divers has handed out its three rows even a
  // call with a null Buffer fails.
  if (next >= table->RowCount) return Fail(*instance, "No rows are left");
  std::vector<uint8_t> data;
  auto put = [&](const void* Source, size_t Count) {
    data.insert(data.end(), static_cast<const uint8_t*>(Source), static_cast<const uint8_t*>(Source) + Count);
  };
  auto putInteger = [&](int32_t Value) { put(&Value, sizeof(Value)); };
  auto putText = [&](const char* Value) {
    const std::u16string wide = Wide(Value);
    // The length prefix counts characters, while the data after it takes two bytes for each.
    putInteger(static_cast<int32_t>(wide.size()));
    put(wide.data(), wide.size() * sizeof(char16_t));
  };
  int32_t count = 0;
  while (count < 3 && table->Columns[count] != nullptr) ++count;
  putInteger(count);
  // For the first Teams row the stream is 4 bytes of count, 37 for ID and 49 for Name with "Reds",
  // 90 in all.
  for (int32_t column = 0; column < count; ++column) {
    const TCell& cell = table->Rows[next][column];
    putInteger(1);
    putText(table->Columns[column]);
    putInteger(cell.Text != nullptr ? TypeCharacter : TypeInteger);
    putInteger(0);
    // Matches the VARCHAR(20) of Teams.Name, the only text column.
    putInteger(cell.Text != nullptr ? 20 : 0);
    putInteger(0);
    putInteger(0);
    const uint8_t notNull = 0;
    // A single byte, unlike the four-byte fields around it. It is the same for every parameter, as
    // TCell has no way to express a null.
    put(&notNull, 1);
    if (cell.Text != nullptr)
      putText(cell.Text);
    else
      putInteger(cell.Number);
  }
  if (Buffer == nullptr) {
    *Size = static_cast<int32_t>(data.size());
    return 1;
  }
  // Size is in bytes here, not in characters as in Give.
  const int32_t given = std::min(*Size, static_cast<int32_t>(data.size()));
  if (given > 0) std::memcpy(Buffer, data.data(), static_cast<size_t>(given));
  *Size = given;
  // Reached only when data was copied, so the size query and the copy that follows see the same
  // row. A buffer that is too short still uses the row up.
  ++next;
  return 1;
}
static_assert(std::is_same_v<decltype(&GetKDBInsertParameters), TEntries::GetKDBInsertParameters>);
