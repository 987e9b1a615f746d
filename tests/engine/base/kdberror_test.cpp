// Engine errors: display text, code, bare message and position.
#include <gtest/gtest.h>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

using namespace kdb;

// The prefix "Kelvra Error #" with the code appears only when the code lies in 1 to 9999. The
// table tests both ends and the nearest codes outside, 0 and 10000, plus a negative one.
TEST(EngineError, PrefixOnlyForCodesOneTo9999) {
  const KString msg = FormatText(u"The %s %s does not exist", {u"parameter", u"X"});
  struct Case {
    int32_t code;
    KString text;
  } cases[] = {
      {1, u"Kelvra Error #1 The parameter X does not exist"},
      {401, u"Kelvra Error #401 The parameter X does not exist"},
      {9999, u"Kelvra Error #9999 The parameter X does not exist"},
      {10000, u"The parameter X does not exist"},
      {0, u"The parameter X does not exist"},
      {-5, u"The parameter X does not exist"},
  };
  for (const Case& c : cases) {
    EKDBException e(c.code, msg);
    EXPECT_EQ(e.Message(), c.text) << c.code;
    EXPECT_EQ(e.ErrorMsg(), msg) << c.code;  // never the prefix
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_EQ(e.ErrorLine(), 0);
    EXPECT_EQ(e.ErrorColumn(), 0);
    // what() carries the displayed text, prefix included, as UTF-8.
    EXPECT_STREQ(e.what(), ToUtf8(c.text).c_str());
  }
}

TEST(EngineError, SqlPositionAndEmptyMessages) {
  EKDBException sql(700, u"Expected end of statement but instead found x", 3, 14);
  EXPECT_EQ(sql.Message(), u"Kelvra Error #700 Expected end of statement but instead found x");
  EXPECT_EQ(sql.ErrorLine(), 3);
  EXPECT_EQ(sql.ErrorColumn(), 14);
  // Empty text does not suppress the prefix: a code in range still gives it with its trailing
  // blank, while code 0 gives an empty message.
  EXPECT_EQ(EKDBException(700, u"").Message(), u"Kelvra Error #700 ");
  EXPECT_EQ(EKDBException(0, u"").Message(), u"");
  // The position is kept even when the code is too high for a prefix.
  EXPECT_EQ(EKDBException(12000, u"", 1, 2).ErrorLine(), 1);
}

TEST(EngineError, CaughtAsTheGeneralException) {
  try {
    // Caught by reference to the base class, the error must still answer with its own prefixed
    // text.
    throw EKDBException(1011, FormatText(u"An error occurred with the %s %s (%s)",
                                         {u"parameter", u"Qty", u"The value would result in truncation"}));
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              u"Kelvra Error #1011 An error occurred with the parameter Qty (The value would result in "
              u"truncation)");
  }
}
