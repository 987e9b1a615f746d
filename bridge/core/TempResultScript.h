// The script the program runs at every start to create its ranking table TempResult and the two
// indexes the scoreboard pages read it by. Kept in a header of its own, free of Qt and of the
// rest of the program, so that the engine's parser tests read this very text.
#pragma once

#include "platform/rtl/rtltypes.h"

namespace tidewell {

inline constexpr kdb::KStringView TempResultScript =
    u"SCRIPT()\r\n"
    u"BEGIN\r\n"
    u"  EXECUTE IMMEDIATE 'CREATE TEMPORARY TABLE \"TempResult\"\r\n"
    u"  (\r\n"
    u"    \"Place\" INTEGER,\r\n"
    u"    \"Score\" FLOAT,\r\n"
    u"    \"StartOrder\" INTEGER,\r\n"
    u"    \"Round\" INTEGER,\r\n"
    u"    \"Name\" VARCHAR(80) COLLATE \"UNI\",\r\n"
    u"    \"TCode\" VARCHAR(9) COLLATE \"UNI\"\r\n"
    u"  )';\r\n"
    u"  EXECUTE IMMEDIATE 'CREATE INDEX \"PrimaryKey\" ON \"TempResult\" "
    u"(\"Score\" DESC, \"Place\" ASC, \"StartOrder\" ASC)';\r\n"
    u"  EXECUTE IMMEDIATE 'CREATE INDEX \"STARTORDER\" ON \"TempResult\" (\"StartOrder\" ASC)';\r\n"
    u"END\r\n";

}  // namespace tidewell
