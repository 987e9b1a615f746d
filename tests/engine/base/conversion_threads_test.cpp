// Number text converted on several threads at once: the conversions keep no shared state, so
// two threads with different decimal separators each get their own separator's text and
// ThreadSanitizer sees no race. Runs in the thread-labelled test binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kdbstring.h"

using namespace kdb;

namespace {

// One thread's conversions: number to text and back through every message routine, with one
// separator. Returns the first mismatch, or an empty text.
std::string ConvertRoundTrips(char16_t Separator, int32_t Rounds) {
  const KString separator(1, Separator);
  for (int32_t round = 0; round < Rounds; ++round) {
    const int32_t whole = round % 1000;
    const KString text = IntegerToStr(whole) + separator + u"25";
    const double value = whole + 0.25;
    if (DoubleToStr(value, Separator) != text) return "DoubleToStr " + ToUtf8(text);
    if (StrToDouble(text, Separator) != value) return "StrToDouble " + ToUtf8(text);
    if (StrToCurrency(text, Separator).Value != int64_t{whole} * 10000 + 2500)
      return "StrToCurrency " + ToUtf8(text);
  }
  return {};
}

TEST(ConversionThreads, EachThreadKeepsItsOwnDecimalSeparator) {
  constexpr int32_t kRounds = 2000;
  const char16_t separators[] = {u'.', u','};
  std::vector<std::string> failures(std::size(separators));
  std::latch start(static_cast<std::ptrdiff_t>(std::size(separators)));
  std::vector<std::thread> threads;
  for (size_t index = 0; index < std::size(separators); ++index) {
    threads.emplace_back([&, index] {
      start.arrive_and_wait();  // both convert at the same time
      failures[index] = ConvertRoundTrips(separators[index], kRounds);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t index = 0; index < std::size(separators); ++index)
    EXPECT_EQ(failures[index], "") << "separator " << ToUtf8(KString(1, separators[index]));
}

}  // namespace
