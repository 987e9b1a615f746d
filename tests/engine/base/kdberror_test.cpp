// Engine errors: display text, code and bare message.
#include <gtest/gtest.h>

#include "engine/base/kdberror.h"

using namespace kdb;

TEST(EngineError, PrefixOnlyForCodesOneTo9999) {
  struct Case {
    int32_t code;
    KString text;
  } cases[] = {
      {401, u"Kelvra Error #401 The parameter X does not exist"},
      {9999, u"Kelvra Error #9999 The parameter X does not exist"},
      {10000, u"The parameter X does not exist"},
      {0, u"The parameter X does not exist"},
      {-5, u"The parameter X does not exist"},
  };
  for (const Case& c : cases) {
    EKDBException e(c.code, u"The parameter X does not exist");
    EXPECT_EQ(e.Message(), c.text) << c.code;
    EXPECT_EQ(e.ErrorMsg(), u"The parameter X does not exist");
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_EQ(e.ErrorLine(), 0);
  }
  EXPECT_EQ(EKDBException(700, u"", 3, 14).ErrorColumn(), 14);
  EXPECT_EQ(EKDBException(700, u"").Message(), u"Kelvra Error #700 ");
}
