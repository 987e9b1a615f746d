// Role casts: whatever the order in which objects of different classes come, a role cast gives
// exactly what the general dynamic cast gives, including the shifted address of a second base.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/base/kdbrolecast.h"

namespace {

struct Object {
  virtual ~Object() = default;
  int Tag = 0;
};
struct Named {
  virtual ~Named() = default;
  int NameLength = 3;
};
struct Sized {
  virtual ~Sized() = default;
  long Size = 7;
};
struct Table : Object, Named, Sized {};
struct View : Object, Sized, Named {};
struct Plain : Object {};

TEST(RoleCast, AgreesWithTheDynamicCastAcrossChangingTypes) {
  std::vector<std::unique_ptr<Object>> objects;
  objects.push_back(std::make_unique<Table>());
  objects.push_back(std::make_unique<Table>());
  objects.push_back(std::make_unique<View>());
  objects.push_back(std::make_unique<Plain>());
  objects.push_back(std::make_unique<View>());
  objects.push_back(nullptr);
  objects.push_back(std::make_unique<Table>());
  objects.push_back(std::make_unique<Plain>());
  objects.push_back(std::make_unique<Plain>());
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& object : objects) {
      Object* value = object.get();
      EXPECT_EQ(kdb::RoleCast<Named>(value), dynamic_cast<Named*>(value));
      EXPECT_EQ(kdb::RoleCast<Sized>(value), dynamic_cast<Sized*>(value));
      EXPECT_EQ(kdb::RoleCast<Table>(value), dynamic_cast<Table*>(value));
    }
  }
  // The two bases sit at different offsets in Table and View: both are found through the cache.
  Table table;
  View view;
  EXPECT_EQ(kdb::RoleCast<Named>(static_cast<Object*>(&table))->NameLength, 3);
  EXPECT_EQ(kdb::RoleCast<Named>(static_cast<Object*>(&view)), static_cast<Named*>(&view));
  EXPECT_EQ(kdb::RoleCast<Named>(static_cast<Object*>(&table)), static_cast<Named*>(&table));
}

}  // namespace
