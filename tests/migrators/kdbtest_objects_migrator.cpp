// A Unicode migrator module for the tests that reports its objects: "Teams" and "Divers" tables
// and a "TopDivers" view, in that order, with a few rows each as literal INSERT statements. The
// index of Divers comes as its post-create statement; the view has no indexes or triggers, and
// asking it for rows fails (a migration copies rows into tables only).
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "engine/base/kdbmodule_api.h"

#define KDBTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace kdb;
using TEntries = TKDBModuleEntryPoints<KDBModuleCharSetUnicode>;

struct TTable {
  const char* Name;
  const char* Create;
  const char* PostCreate;
  const char* Rows[3];
};

const TTable Tables[] = {
    {"Teams",
     "CREATE TABLE \"Teams\" (\"ID\" INTEGER NOT NULL, \"Name\" VARCHAR(20), PRIMARY KEY (\"ID\"))",
     "",
     {"INSERT INTO \"Teams\" VALUES (1, 'Reds')", "INSERT INTO \"Teams\" VALUES (2, 'Blues')", nullptr}},
    {"Divers",
     "CREATE TABLE \"Divers\" (\"ID\" INTEGER NOT NULL, \"Team\" INTEGER, \"Score\" INTEGER, PRIMARY KEY "
     "(\"ID\"))",
     "CREATE INDEX \"ByTeam\" ON \"Divers\" (\"Team\")",
     {"INSERT INTO \"Divers\" VALUES (1, 1, 70)", "INSERT INTO \"Divers\" VALUES (2, 2, 90)",
      "INSERT INTO \"Divers\" VALUES (3, 1, 95)"}},
};
const char* const ObjectNames = "Teams=TABLE,Divers=TABLE,TopDivers=VIEW";
const char* const ViewCreate = "CREATE VIEW \"TopDivers\" AS SELECT * FROM \"Divers\" WHERE \"Score\" > 80";

struct TInstance {
  std::u16string Error;
  std::map<std::string, int32_t> NextRow;
};

std::mutex gLock;
std::map<uint32_t, TInstance> gInstances;
uint32_t gLastHandle = 0;

std::u16string Wide(const char* Text) {
  std::u16string wide;
  for (const char* at = Text; *at != 0; ++at)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*at)));
  return wide;
}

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
  return gInstances.erase(ModuleHandle) == 1;
}

KDBTEST_EXPORT uint8_t GetKDBModuleErrorMsg(uint32_t ModuleHandle, char16_t* Text, int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  return instance == nullptr ? 0 : Give(instance->Error, Text, Size);
}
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
  int32_t count = 0;
  while (count < 3 && table->Rows[count] != nullptr) ++count;
  *RowsToInsert = count;
  return 1;
}
static_assert(std::is_same_v<decltype(&GetKDBRowsToInsert), TEntries::GetKDBRowsToInsert>);

// Each completed call hands out the table's next row.
KDBTEST_EXPORT uint8_t GetKDBInsertStatement(uint32_t ModuleHandle, const char16_t* TableName, char16_t* Text,
                                             int32_t* Size) {
  std::lock_guard<std::mutex> guard(gLock);
  TInstance* instance = Find(ModuleHandle);
  const TTable* table = FindTable(TableName);
  if (instance == nullptr) return 0;
  if (table == nullptr) return Fail(*instance, "Rows were asked of an object that is no table");
  int32_t& next = instance->NextRow[table->Name];
  const char* row = next < 3 && table->Rows[next] != nullptr ? table->Rows[next] : "";
  if (Text != nullptr && row[0] != 0) ++next;
  return Give(Wide(row), Text, Size);
}
static_assert(std::is_same_v<decltype(&GetKDBInsertStatement), TEntries::GetKDBNamedStatement>);
