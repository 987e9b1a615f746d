// Short forms of the column kinds system information tables are made of, for the column lists
// that shape them.
#pragma once

#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_list.h"

namespace kdb::infocolumns {

// Text compared without regard to case.
constexpr TKDBInformationColumn Text(KStringView Name, int32_t Length, bool Indexed = false) {
  return {Name, DataTypeCharacter, SubTypeVarying, Length, true, Indexed};
}
// Text whose letter case counts (passwords, the names of users who made a file).
constexpr TKDBInformationColumn CaseText(KStringView Name, int32_t Length) {
  return {Name, DataTypeCharacter, SubTypeVarying, Length, false, false};
}
constexpr TKDBInformationColumn Clob(KStringView Name, bool IgnoreCase = false) {
  return {Name, DataTypeLargeObject, SubTypeCLOB, 0, IgnoreCase, false};
}
constexpr TKDBInformationColumn Plain(KStringView Name, int32_t DataType, bool Indexed = false) {
  return {Name, DataType, 0, 0, false, Indexed};
}
// DECIMAL(19,2).
constexpr TKDBInformationColumn Money(KStringView Name, bool Indexed = false) {
  return {Name, DataTypeDecimal, 0, 0, false, Indexed, 2};
}

}  // namespace kdb::infocolumns
