// A Unicode word-generator module for the tests that misbehaves on purpose, chosen by the text:
// a text starting "stuck" gets a word without the position moving on, one starting "runaway" a
// word with the position moved 1000 characters further on every call, whatever is left.
#include <cstdint>
#include <mutex>
#include <set>

#include "engine/base/kdbmodule_api.h"

#define KDBTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace kdb;
using TEntries = TKDBModuleEntryPoints<KDBModuleCharSetUnicode>;

std::mutex gLock;
std::set<uint32_t> gHandles;
uint32_t gLastHandle = 0;

bool StartsWith(const char16_t* Text, int32_t Length, const char16_t* Prefix) {
  int32_t index = 0;
  for (; Prefix[index] != 0; ++index)
    if (index >= Length || Text[index] != Prefix[index]) return false;
  return true;
}

}  // namespace

KDBTEST_EXPORT uint8_t ValidateKDBModule(int32_t TypeOfModule) {
  return TypeOfModule == KDBModuleTypeWordGenerator;
}

KDBTEST_EXPORT uint8_t OpenKDBModule(uint32_t* ModuleHandle) {
  if (ModuleHandle == nullptr) return 0;
  std::lock_guard<std::mutex> guard(gLock);
  *ModuleHandle = ++gLastHandle;
  gHandles.insert(*ModuleHandle);
  return 1;
}

KDBTEST_EXPORT uint8_t CloseKDBModule(uint32_t ModuleHandle) {
  std::lock_guard<std::mutex> guard(gLock);
  return gHandles.erase(ModuleHandle) == 1;
}

KDBTEST_EXPORT uint8_t CallKDBWordGenerator(uint32_t ModuleHandle, int32_t, const char16_t* Text,
                                            int32_t TextLength, char16_t* Word, int32_t WordSize,
                                            int32_t* WordLength, int32_t* Position, int32_t) {
  std::lock_guard<std::mutex> guard(gLock);
  if (gHandles.count(ModuleHandle) == 0 || Text == nullptr || Word == nullptr || WordLength == nullptr ||
      Position == nullptr || WordSize < 1)
    return 0;
  Word[0] = u'w';
  *WordLength = 1;
  if (StartsWith(Text, TextLength, u"runaway")) *Position += 1000;
  return 1;
}
static_assert(std::is_same_v<decltype(&CallKDBWordGenerator), TEntries::CallKDBWordGenerator>);
