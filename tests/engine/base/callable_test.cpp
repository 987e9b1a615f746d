// The borrowed callable of the per-row frames: every call reaches the caller's own callable
// (what one call leaves in it the next call and the caller see), arguments by reference reach it,
// its result comes back or is dropped for a void signature, and what it raises passes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/base/kdbcommon_callable.h"

using namespace kdb;

namespace {

int32_t CallTwice(TKDBCallable<int32_t(int32_t&)> Step) {
  int32_t value = 1;
  Step(value);
  return Step(value);
}

void RunWork(TKDBCallable<void()> Work) {
  Work();
}

TEST(Callable, EveryCallReachesTheCallersOwnCallable) {
  int32_t calls = 0;
  std::string seen;
  // More captures than a std::function keeps in place.
  auto step = [&calls, &seen, tag = std::string("x")](int32_t& Value) mutable {
    ++calls;
    tag += "y";
    seen = tag;
    Value *= 10;
    return Value + 1;
  };
  EXPECT_EQ(CallTwice(step), 101);
  EXPECT_EQ(seen, "xyy") << "the second call met what the first left";
  EXPECT_EQ(CallTwice(step), 101);
  EXPECT_EQ(seen, "xyyyy") << "the caller's callable itself, never a copy";
  EXPECT_EQ(calls, 4);

  const std::function<int32_t(int32_t&)> named = [](int32_t& Value) { return Value += 2; };
  EXPECT_EQ(CallTwice(named), 5);

  bool ran = false;
  RunWork([&ran] {
    ran = true;
    return 7;  // dropped
  });
  EXPECT_TRUE(ran);
  EXPECT_THROW(RunWork([] { throw std::runtime_error("refused"); }), std::runtime_error);
}

}  // namespace
