// Bounds on how promptly something happens, stretched by TIDEWELL_TEST_TIME_SCALE (scripts/test
// sets it: tests share small machines, and sanitized programs run several times slower).
#pragma once

#include <cstdlib>

namespace testing_support {

// The factor, at least 1.
inline int TestTimeScale() {
  const char* scale = std::getenv("TIDEWELL_TEST_TIME_SCALE");
  int factor = scale != nullptr ? std::atoi(scale) : 1;
  return factor > 1 ? factor : 1;
}

// Bound times the factor, for any duration or count type.
template <typename TBound>
TBound PromptBound(TBound Bound) {
  return Bound * TestTimeScale();
}

}  // namespace testing_support
