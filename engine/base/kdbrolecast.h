// Role casts on hot lookup paths. Name resolution asks the same kinds of object (a table, its
// columns) for the same role interfaces thousands of times per statement, and a general
// dynamic cast walks the class hierarchy and compares type names every time. A role cast
// checks the object's dynamic type once against the last type seen at that cast and, when it
// is the same type, applies the offset the cast gave then: within one complete type the
// position of a base subobject never changes.
#pragma once

#include <cstddef>
#include <typeinfo>

namespace kdb {

// dynamic_cast<Role*>(Value) for a pointer to a non-const polymorphic Value (null gives null). Each thread
// keeps one remembered type per (Role, Object) pair; a type seen through another type_info object (one from
// another shared module) just takes the general cast.
template <typename Role, typename Object>
Role* RoleCast(Object* Value) {
  if (Value == nullptr) return nullptr;
  struct TLastCast {
    const std::type_info* Type = nullptr;  // the dynamic type cast last; null before the first
    std::ptrdiff_t Offset = 0;             // Role's subobject from Value, when Found
    bool Found = false;                    // that type has the role
  };
  thread_local TLastCast last;
  const std::type_info* type = &typeid(*Value);
  char* const address = reinterpret_cast<char*>(Value);
  if (type == last.Type) return last.Found ? reinterpret_cast<Role*>(address + last.Offset) : nullptr;
  Role* role = dynamic_cast<Role*>(Value);
  last.Type = type;
  last.Found = role != nullptr;
  last.Offset = role != nullptr ? reinterpret_cast<char*>(role) - address : 0;
  return role;
}

}  // namespace kdb
