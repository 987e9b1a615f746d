// Clocks, the random source, ids, names, folders, error texts and sleeping. The replaceable
// clock and random source are held by atomic pointers: tests swap them while nothing else
// runs, and readers on other threads always see a whole object.
#include "platform/os/ossystem.h"

#include <dlfcn.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/os/osinternal.h"

namespace kdb::os {

namespace {

int64_t ClockMs(clockid_t clock) {
  struct timespec now;
  ::clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The process's clock unless a test sets another. The coarse monotonic clock is the kernel's
// time as of its last tick: it moves once a tick (1 to 10 ms) and costs a fraction of a full
// reading. Its lag allows a tick plus a timekeeping update that came late, as under a busy
// hypervisor; only an elapsed time within that much of the 32-bit wrap (49 days) is then taken
// for a trailing reading.
class TSystemClock final : public TOSClock {
 public:
  uint64_t CoarseMonotonicMs() override { return static_cast<uint64_t>(ClockMs(CLOCK_MONOTONIC_COARSE)); }
  uint32_t CoarseLagMs() override { return 1000; }
};

TSystemClock gSystemClock;
std::atomic<TOSClock*> gClock{&gSystemClock};

// The default random source: a Mersenne twister seeded from the system's entropy. A forked
// child would go on with its parent's sequence and repeat the parent's next GUIDs: it seeds
// again at its first draw. The section is held across fork so the child's copy is never taken.
class TSystemRandom final : public TOSRandom {
 public:
  TSystemRandom() {
    static TSystemRandom* self = this;  // the one instance, gSystemRandom
    ::pthread_atfork([] { self->FSection.lock(); }, [] { self->FSection.unlock(); },
                     [] {
                       self->FSeeded = false;
                       self->FSection.unlock();
                     });
  }

  uint32_t Next() override {
    std::lock_guard guard(FSection);
    if (!FSeeded) {
      std::random_device entropy;
      std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
      FEngine.seed(seed);
      FSeeded = true;
    }
    return static_cast<uint32_t>(FEngine());
  }

 private:
  std::mutex FSection;
  bool FSeeded = false;  // guarded by FSection
  std::mt19937 FEngine;  // guarded by FSection
};

TSystemRandom gSystemRandom;
std::atomic<TOSRandom*> gRandom{&gSystemRandom};

// UniqueNumber's sequence. One thread seeds it (usUnseeded -> usSeeding -> usSeeded) while any
// other waits; a forked child finds it unseeded (the handler runs in the child before fork
// returns, with no other thread yet), as a child that went on with its parent's sequence would
// repeat the parent's next numbers.
enum TUniqueState : int32_t { usUnseeded, usSeeding, usSeeded };
std::atomic<int32_t> gUniqueState{usUnseeded};
std::atomic<uint64_t> gUniqueNext{0};
const int gUniqueForgottenInChild =
    ::pthread_atfork(nullptr, nullptr, [] { gUniqueState.store(usUnseeded, std::memory_order_relaxed); });

uint64_t UniqueSeed() {
  uint64_t entropy = 0;
  if (InjectedFault(opEntropy, KStringView()) != 0 ||
      ::getrandom(&entropy, sizeof entropy, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof entropy))
    entropy = 0;
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nanoseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return entropy ^ nanoseconds ^ (static_cast<uint64_t>(::getpid()) << 40);
}

KString WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return FromUtf8(path);
}

// The password database's entry of the effective user: login name or home folder.
std::string PasswordField(bool homeFolder) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  const char* field = homeFolder ? found->pw_dir : found->pw_name;
  return field ? field : "";
}

thread_local std::string tLastModuleError;

}  // namespace

int64_t TOSClock::UnixTimeMs() {
  return ClockMs(CLOCK_REALTIME);
}

int32_t TOSClock::UtcOffsetSeconds(int64_t unixTimeMs) {
  time_t seconds = static_cast<time_t>(unixTimeMs / 1000);
  struct tm local;
  if (!::localtime_r(&seconds, &local)) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

uint64_t TOSClock::MonotonicMs() {
  return static_cast<uint64_t>(ClockMs(CLOCK_MONOTONIC));
}

uint64_t TOSClock::CoarseMonotonicMs() {
  return MonotonicMs();
}

uint32_t TOSClock::CoarseLagMs() {
  return 0;
}

TOSClock& Clock() {
  return *gClock.load(std::memory_order_acquire);
}

void SetClock(TOSClock* clock) {
  gClock.store(clock ? clock : &gSystemClock, std::memory_order_release);
}

uint32_t TickCount() {
  return static_cast<uint32_t>(Clock().MonotonicMs());
}

uint32_t CoarseTickCount() {
  return static_cast<uint32_t>(Clock().CoarseMonotonicMs());
}

uint32_t CoarseTickLag() {
  return Clock().CoarseLagMs();
}

TOSRandom& Random() {
  return *gRandom.load(std::memory_order_acquire);
}

void SetRandom(TOSRandom* random) {
  gRandom.store(random ? random : &gSystemRandom, std::memory_order_release);
}

uint32_t RandomBelow(uint32_t range) {
  if (range == 0) return 0;
  // Rejection keeps every result equally likely.
  uint32_t limit = UINT32_MAX - UINT32_MAX % range;
  uint32_t drawn;
  do {
    drawn = Random().Next();
  } while (drawn >= limit);
  return drawn % range;
}

int32_t ProcessID() {
  return static_cast<int32_t>(::getpid());
}

int32_t ThreadID() {
  return static_cast<int32_t>(::gettid());
}

uint64_t UniqueNumber() {
  static_cast<void>(gUniqueForgottenInChild);
  for (int32_t state = gUniqueState.load(std::memory_order_acquire); state != usSeeded;
       state = gUniqueState.load(std::memory_order_acquire)) {
    if (state == usUnseeded &&
        gUniqueState.compare_exchange_strong(state, usSeeding, std::memory_order_acquire)) {
      gUniqueNext.store(UniqueSeed(), std::memory_order_relaxed);
      gUniqueState.store(usSeeded, std::memory_order_release);
      break;
    }
    std::this_thread::yield();
  }
  // An odd step (2^64 over the golden ratio): the sequence repeats only after 2^64 draws.
  return gUniqueNext.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) + 1;
}

KString ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return FromUtf8(name);
}

KString UserName() {
  return FromUtf8(PasswordField(false));
}

KString TempDirectory() {
  const char* folder = std::getenv("TMPDIR");
  return WithTrailingSlash(folder && *folder ? folder : "/tmp/");
}

KString HomeDirectory() {
  const char* folder = std::getenv("HOME");
  std::string home = folder && *folder ? folder : PasswordField(true);
  return WithTrailingSlash(home.empty() ? "/" : home);
}

KString DataDirectory() {
  // A relative XDG folder is to be ignored.
  const char* folder = std::getenv("XDG_DATA_HOME");
  if (folder && folder[0] == '/') return WithTrailingSlash(folder);
  return HomeDirectory() + u".local/share/";
}

KString ModuleFileName() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&ModuleFileName), &info) != 0 && info.dli_fname &&
      std::strchr(info.dli_fname, '/')) {
    if (char* full = ::realpath(info.dli_fname, nullptr)) {
      KString path = FromUtf8(full);
      std::free(full);
      return path;
    }
  }
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return FromUtf8(std::string_view(path, static_cast<size_t>(length)));
}

void SystemVersion(int32_t& major, int32_t& minor) {
  major = minor = 0;
  struct utsname names;
  if (::uname(&names) != 0) return;
  char* rest = nullptr;
  major = static_cast<int32_t>(std::strtol(names.release, &rest, 10));
  if (rest && *rest == '.') minor = static_cast<int32_t>(std::strtol(rest + 1, nullptr, 10));
}

int LastError() {
  return errno;
}

void SetLastError(int errorCode) {
  errno = errorCode;
}

KString ErrorMessage(int errorCode) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return FromUtf8(::strerror_r(errorCode, buffer, sizeof buffer));
}

void Sleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void YieldThread() {
  ::sched_yield();
}

TOSModuleHandle LoadModule(KStringView fileName) {
  // dlopen takes an empty name (or one cut short by a NUL) as the program itself, whose
  // symbols are not an external module's.
  if (fileName.empty() || fileName.find(u'\0') != KStringView::npos) {
    tLastModuleError = "invalid module file name";
    return 0;
  }
  void* module = ::dlopen(ToUtf8(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* reason = ::dlerror();
    tLastModuleError = reason ? reason : "unknown error";
    return 0;
  }
  return reinterpret_cast<TOSModuleHandle>(module);
}

void FreeModule(TOSModuleHandle& handle) {
  if (handle == 0) return;
  void* module = reinterpret_cast<void*>(handle);
  handle = 0;
  ::dlclose(module);
}

void* ModuleSymbol(TOSModuleHandle handle, KStringView name) {
  if (handle == 0) {
    tLastModuleError = "module not loaded";
    return nullptr;
  }
  if (name.find(u'\0') != KStringView::npos) {
    tLastModuleError = "invalid symbol name";
    return nullptr;
  }
  ::dlerror();  // a stale error must not be taken for this lookup's
  void* symbol = ::dlsym(reinterpret_cast<void*>(handle), ToUtf8(name).c_str());
  if (!symbol) {
    const char* reason = ::dlerror();
    tLastModuleError = reason ? reason : "symbol not found";
  }
  return symbol;
}

KString LastModuleError() {
  return FromUtf8(tLastModuleError);
}

}  // namespace kdb::os
