// ConvertSQL of the script dataset: a list of statements separated by ";" becomes one EXECUTE
// IMMEDIATE line per statement inside SCRIPT () BEGIN ... END, quotes doubled, semicolons in
// literals and comments kept inside their statement, and empty statements (";;", blanks or
// line breaks between two ";") skipped without ending the conversion.
#include <gtest/gtest.h>

#include <memory>

#include "engine/components/kdbcomp_script.h"

namespace kdb {
namespace {

struct TConvertCase {
  const char* What;
  const char16_t* Text;
  int32_t TabSize;
  const char16_t* Expected;
};

TEST(ScriptConvertSQL, EveryStatementBecomesOneExecuteImmediateLine) {
  const TConvertCase cases[] = {
      {"two statements, the last without its own ;",
       u"CREATE TABLE A (ID INTEGER);\r\nCREATE INDEX I ON A (ID)", 2,
       u"SCRIPT ()\r\nBEGIN\r\n  EXECUTE IMMEDIATE 'CREATE TABLE A (ID INTEGER)';\r\n"
       u"  EXECUTE IMMEDIATE 'CREATE INDEX I ON A (ID)';\r\nEND\r\n"},
      {"no indent, and a quote doubled inside the literal", u"INSERT INTO A VALUES ('it''s');", 0,
       u"SCRIPT ()\r\nBEGIN\r\nEXECUTE IMMEDIATE 'INSERT INTO A VALUES (''it''''s'')';\r\nEND\r\n"},
      {"blank and empty statements give no line and do not stop the reading",
       u"DROP TABLE A;;\r\n ; \r\n;DROP TABLE B;", 1,
       u"SCRIPT ()\r\nBEGIN\r\n EXECUTE IMMEDIATE 'DROP TABLE A';\r\n EXECUTE IMMEDIATE 'DROP TABLE "
       u"B';\r\nEND\r\n"},
      {"a ; inside a literal or a comment belongs to its statement",
       u"INSERT INTO A VALUES ('a;b'); /* x; y */ DROP TABLE A", 0,
       u"SCRIPT ()\r\nBEGIN\r\nEXECUTE IMMEDIATE 'INSERT INTO A VALUES (''a;b'')';\r\n"
       u"EXECUTE IMMEDIATE '/* x; y */ DROP TABLE A';\r\nEND\r\n"},
      {"an empty text gives an empty script", u"", 2, u"SCRIPT ()\r\nBEGIN\r\nEND\r\n"},
  };
  for (const TConvertCase& each : cases) {
    std::unique_ptr<TKDBScript> script(CreateComponent<TKDBScript>(nullptr));
    script->ReadSQL().WriteText(each.Text);
    script->ConvertSQL(each.TabSize);
    EXPECT_EQ(script->ReadSQL().ReadText(), KString(each.Expected)) << each.What;
  }
}

TEST(ScriptConvertSQL, ChangingTheTextClearsTheParametersButLayoutAloneDoesNot) {
  std::unique_ptr<TKDBScript> script(CreateComponent<TKDBScript>(nullptr));
  script->ReadSQL().WriteText(u"SCRIPT () BEGIN END");
  script->ReadParams().CreateParam(ftInteger, u"N", ptInput);
  script->ReadSQL().WriteText(u"\r\nSCRIPT () BEGIN END  \r\n");
  EXPECT_EQ(script->ReadParamCount(), 1);
  script->ReadSQL().WriteText(u"SCRIPT () BEGIN ABORT; END");
  EXPECT_EQ(script->ReadParamCount(), 0);
}

}  // namespace
}  // namespace kdb
