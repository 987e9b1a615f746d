// Shared read-only views of a file's first bytes. A mapped page whose file was cut below it
// raises SIGBUS when read; Copy reads under a guard that turns that fault into a False answer:
// a process-wide SIGBUS handler, installed with the first view, jumps back into the Copy that
// faulted on its own thread and hands every other SIGBUS to whatever handled it before.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/os/osinternal.h"

// The guard's jump: where nothing follows jumps over the stack (a sanitizer does, through
// its wrappers of the library's), the compiler's own, which keeps three words where sigsetjmp
// keeps eight and mangles them; a cursor step goes through the guard at every move. Macros,
// as the mark must be set in the frame that the jump returns to.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KDB_LIBRARY_GUARD_JUMP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KDB_LIBRARY_GUARD_JUMP 1
#endif
#endif
#if !defined(KDB_LIBRARY_GUARD_JUMP) && !defined(__x86_64__)
#define KDB_LIBRARY_GUARD_JUMP 1
#endif

#if defined(KDB_LIBRARY_GUARD_JUMP)
#define KDB_GUARD_MARK(Mark) sigsetjmp((Mark).Buffer, 0)
#define KDB_GUARD_JUMP(Mark) siglongjmp((Mark).Buffer, 1)
#else
#define KDB_GUARD_MARK(Mark) __builtin_setjmp((Mark).Buffer)
#define KDB_GUARD_JUMP(Mark) __builtin_longjmp((Mark).Buffer, 1)
#endif

namespace kdb::os {

namespace {

// Where a guarded read goes back to when its page is gone.
struct TGuardMark {
#if defined(KDB_LIBRARY_GUARD_JUMP)
  sigjmp_buf Buffer;
#else
  void* Buffer[5];  // the frame, the stack and where to go on: the compiler's layout
#endif
};

// The Copy running on this thread, while it reads the mapping; null otherwise. Set and cleared
// by that thread only, read by the handler on the same thread.
thread_local TGuardMark* tGuardedCopy = nullptr;

struct sigaction gPreviousBusAction;  // written once, before the handler is installed
std::once_flag gBusHandlerInstalled;

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (TGuardMark* copy = tGuardedCopy) {
    tGuardedCopy = nullptr;
    // The jump does not restore a mask (the guard saves none, a system call per read): a
    // runtime that ran the handler with SIGBUS blocked (a sanitizer's wrapper) would leave the
    // next guarded read's fault blocked, which ends the process. Only a fault comes here.
    sigset_t bus;
    ::sigemptyset(&bus);
    ::sigaddset(&bus, SIGBUS);
    ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    KDB_GUARD_JUMP(*copy);
  }
  // Not a guarded read: whoever handled the signal before decides, as if we were not here.
  if (gPreviousBusAction.sa_flags & SA_SIGINFO) {
    if (gPreviousBusAction.sa_sigaction != nullptr) gPreviousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  if (gPreviousBusAction.sa_handler == SIG_IGN) return;
  if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != nullptr) {
    gPreviousBusAction.sa_handler(signal);
    return;
  }
  // The default action ends the process, with the same signal.
  ::sigaction(SIGBUS, &gPreviousBusAction, nullptr);
  ::raise(SIGBUS);
}

void InstallBusHandler() {
  std::call_once(gBusHandlerInstalled, [] {
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    // Not deferred: the jump back leaves the handler without restoring a signal mask.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPreviousBusAction);
  });
}

// Kept out of line so that nothing of the caller lives across the jump. Volatile loads, so
// that no library copy (and no sanitizer's interceptor) runs where the bus error may land; words
// once the source is aligned.
[[gnu::noinline]] void CopyBytes(const volatile uint8_t* from, uint8_t* to, size_t count) {
  size_t index = 0;
  for (; index < count && reinterpret_cast<uintptr_t>(from + index) % sizeof(uint64_t) != 0; ++index)
    to[index] = from[index];
  for (; count - index >= sizeof(uint64_t); index += sizeof(uint64_t)) {
    const uint64_t word = *reinterpret_cast<const volatile uint64_t*>(from + index);
    std::memcpy(to + index, &word, sizeof word);
  }
  for (; index < count; ++index) to[index] = from[index];
}

#if defined(__x86_64__)
// Whether the processor takes 32-byte loads (and the system saves their registers). False until
// set at start-up: a look made before that goes the 16-byte way, with the same answer.
const bool gWideLoads = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// The blocks of count bytes (at least 32) that differ from expected, ored, 32 bytes a load: a
// header of about a hundred bytes is then three or four loads a side, not seven. The same
// blocks as SameBytes', twice as wide.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i WideDiffers(const volatile uint8_t* from,
                                                                       const uint8_t* expected, size_t count) {
  constexpr size_t block = sizeof(__m256i);
  const uint8_t* mapped = const_cast<const uint8_t*>(from);
  __m256i differs = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mapped + count - block)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(expected + count - block)));
  size_t index = 0;
  for (; count - index >= 2 * block; index += 2 * block) {
    const __m256i low = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mapped + index)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(expected + index)));
    const __m256i high =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mapped + index + block)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(expected + index + block)));
    differs = _mm256_or_si256(differs, _mm256_or_si256(low, high));
  }
  if (count - index > block)
    differs = _mm256_or_si256(differs,
                              _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mapped + index)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(expected + index))));
  return differs;
}

[[gnu::noinline, gnu::target("avx2")]] bool SameBytesWide(const volatile uint8_t* from, const uint8_t* expected,
                                                           size_t count) {
  const __m256i differs = WideDiffers(from, expected, count);
  return _mm256_testz_si256(differs, differs) != 0;
}

// Two headers' blocks in one pass, one test of them all.
[[gnu::noinline, gnu::target("avx2")]] bool BothSameWide(const volatile uint8_t* first, const uint8_t* firstExpected,
                                                          size_t firstCount, const volatile uint8_t* second,
                                                          const uint8_t* secondExpected, size_t secondCount) {
  const __m256i differs =
      _mm256_or_si256(WideDiffers(first, firstExpected, firstCount), WideDiffers(second, secondExpected, secondCount));
  return _mm256_testz_si256(differs, differs) != 0;
}
#endif

// Whether count bytes from "from" equal expected, read as CopyBytes reads them (a header is
// compared this way at every cursor move): inline loads only, no library compare where the bus
// error may land. No early way out: a header is most often unchanged.
[[gnu::noinline]] bool SameBytes(const volatile uint8_t* from, const uint8_t* expected, size_t count) {
#if defined(__x86_64__)
  if (count >= sizeof(__m256i) && gWideLoads) return SameBytesWide(from, expected, count);
#endif
#if defined(__SSE2__)
  // Sixteen bytes a load, two a round, and the last sixteen bytes of the range taken as one more
  // (overlapping) block in place of a tail of words and bytes: a header is a couple of hundred
  // bytes, and the word loops spent half the look on it. Nothing outside the range is read.
  constexpr size_t block = sizeof(__m128i);
  if (count >= block) {
    const uint8_t* mapped = const_cast<const uint8_t*>(from);
    auto blockDiffers = [&](size_t At) {
      return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mapped + At)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(expected + At)));
    };
    __m128i differs = blockDiffers(count - block);
    size_t index = 0;
    for (; count - index >= 2 * block; index += 2 * block)
      differs = _mm_or_si128(differs, _mm_or_si128(blockDiffers(index), blockDiffers(index + block)));
    if (count - index > block) differs = _mm_or_si128(differs, blockDiffers(index));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differs, _mm_setzero_si128())) == 0xFFFF;
  }
#endif
  uint64_t differ = 0;
  size_t index = 0;
  for (; index < count && reinterpret_cast<uintptr_t>(from + index) % sizeof(uint64_t) != 0; ++index)
    differ |= static_cast<uint8_t>(from[index] ^ expected[index]);
  auto wordDiffers = [&](size_t At) {
    uint64_t want;
    std::memcpy(&want, expected + At, sizeof want);
    return *reinterpret_cast<const volatile uint64_t*>(from + At) ^ want;
  };
  // Four words a round: a header is a dozen words or more.
  constexpr size_t round = 4 * sizeof(uint64_t);
  for (; count - index >= round; index += round)
    differ |= wordDiffers(index) | wordDiffers(index + 8) | wordDiffers(index + 16) | wordDiffers(index + 24);
  for (; count - index >= sizeof(uint64_t); index += sizeof(uint64_t)) differ |= wordDiffers(index);
  for (; index < count; ++index) differ |= static_cast<uint8_t>(from[index] ^ expected[index]);
  return differ == 0;
}

// Runs Read, which reads the mapping, under the guard: False when the file no longer reached
// the bytes it read (Read stopped there, its results unspecified).
template <typename Read>
[[gnu::noinline]] bool Guarded(Read&& ReadMapping) {
  TGuardMark copy;
  if (KDB_GUARD_MARK(copy) != 0) return false;  // the file no longer reaches these bytes
  tGuardedCopy = &copy;
  ReadMapping();
  tGuardedCopy = nullptr;
  return true;
}

// Both ranges compared under one guard, as Guarded(SameBytes && SameBytes) would, with the
// ranges passed as they are (a cursor step's look, at every move): 1 when both hold their bytes,
// 0 when either differs, -1 when the file no longer reached the bytes read.
[[gnu::noinline]] int GuardedBothSame(const uint8_t* first, const uint8_t* firstExpected, size_t firstCount,
                                      const uint8_t* second, const uint8_t* secondExpected, size_t secondCount) {
  TGuardMark copy;
  if (KDB_GUARD_MARK(copy) != 0) return -1;  // the file no longer reaches these bytes
  tGuardedCopy = &copy;
  bool same = false;
#if defined(__x86_64__)
  if (firstCount >= sizeof(__m256i) && secondCount >= sizeof(__m256i) && gWideLoads)
    same = BothSameWide(first, firstExpected, firstCount, second, secondExpected, secondCount);
  else
#endif
    same = SameBytes(first, firstExpected, firstCount) && SameBytes(second, secondExpected, secondCount);
  tGuardedCopy = nullptr;
  return same ? 1 : 0;
}

}  // namespace

std::unique_ptr<TOSFileView> TOSFile::MapView(int64_t length) {
  if (length < 1 || length > TOSFileView::MaximumLength)
    throw EInvalidArgument(std::string_view("A file view holds between one byte and 64 KB"));
  CheckOpen();
  if (int injected = InjectedFault(opMap, FPath)) RaiseLastOSError(injected, FPath);
  InstallBusHandler();
  int64_t page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  int64_t mapped = (length + page - 1) / page * page;
  void* base = ::mmap(nullptr, static_cast<size_t>(mapped), PROT_READ, MAP_SHARED, FDescriptor, 0);
  if (base == MAP_FAILED) RaiseLastOSError(errno, FPath);
  return std::unique_ptr<TOSFileView>(new TOSFileView(static_cast<const uint8_t*>(base), length, mapped));
}

TOSFileView::TOSFileView(const uint8_t* base, int64_t length, int64_t mappedLength)
    : FBase(base), FLength(length), FMappedLength(mappedLength) {}

TOSFileView::~TOSFileView() {
  ::munmap(const_cast<uint8_t*>(FBase), static_cast<size_t>(FMappedLength));
}

bool TOSFileView::Readable(int64_t offset, int64_t count) const {
  if (offset < 0 || count < 0 || offset > FLength || count > FLength - offset) return false;
  // A dead machine's files cannot be looked at; the page cache would still answer.
  return !Crashed();
}

bool TOSFileView::Copy(int64_t offset, void* buffer, int64_t count) const {
  if (!Readable(offset, count) || (count > 0 && buffer == nullptr)) return false;
  if (!Guarded([&] { CopyBytes(FBase + offset, static_cast<uint8_t*>(buffer), static_cast<size_t>(count)); }))
    return false;
  // What the copy saw is older than anything this thread reads after it.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

bool TOSFileView::Matches(int64_t offset, const void* expected, int64_t count) const {
  if (!Readable(offset, count) || (count > 0 && expected == nullptr)) return false;
  bool same = false;
  if (!Guarded([&] {
        same = SameBytes(FBase + offset, static_cast<const uint8_t*>(expected), static_cast<size_t>(count));
      }))
    return false;
  // As for Copy: the bytes compared are older than anything this thread reads after it.
  std::atomic_thread_fence(std::memory_order_acquire);
  return same;
}

bool TOSFileView::BothMatch(const TOSFileView& first, const void* firstExpected, int64_t firstCount,
                            const TOSFileView& second, const void* secondExpected, int64_t secondCount) {
  // Readable of both ranges, the machine asked once (a cursor step's look comes here).
  auto inView = [](const TOSFileView& View, int64_t Count) { return Count >= 0 && Count <= View.FLength; };
  if (!inView(first, firstCount) || !inView(second, secondCount) || Crashed()) return false;
  if ((firstCount > 0 && firstExpected == nullptr) || (secondCount > 0 && secondExpected == nullptr)) return false;
  const int same = GuardedBothSame(first.FBase, static_cast<const uint8_t*>(firstExpected),
                                   static_cast<size_t>(firstCount), second.FBase,
                                   static_cast<const uint8_t*>(secondExpected), static_cast<size_t>(secondCount));
  // As for Copy: the bytes compared are older than anything this thread reads after it.
  std::atomic_thread_fence(std::memory_order_acquire);
  return same == 1;
}

}  // namespace kdb::os
