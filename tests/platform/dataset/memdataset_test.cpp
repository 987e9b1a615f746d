// The in-memory dataset beyond the shared contract: its own layout rules.
#include <gtest/gtest.h>

#include "platform/dataset/memdataset.h"

using namespace kdb;

TEST(MemoryDataSet, SmokeInsertNavigateEditDelete) {
  TMemoryDataSet ds;
  ds.ReadFieldDefs().Add(u"Id", ftInteger);
  ds.ReadFieldDefs().Add(u"Name", ftWideString, 10);
  ds.Open();
  for (int i = 1; i <= 25; ++i) ds.InsertRecord({Variant(i), Variant(u"n" + IntToStr(i))});
  EXPECT_EQ(ds.ReadRecordCount(), 25);
  ds.First();
  int expected = 1;
  while (!ds.ReadEof()) {
    EXPECT_EQ(ds.FieldByName(u"Id")->ReadAsInteger(), expected++);
    ds.Next();
  }
  EXPECT_EQ(expected, 26);
  ds.Last();
  expected = 25;
  while (!ds.ReadBof()) {
    EXPECT_EQ(ds.ReadFields()[0]->ReadAsInteger(), expected--);
    ds.Prior();
  }
  EXPECT_EQ(expected, 0);
  EXPECT_TRUE(ds.Locate(u"Id", Variant(13)));
  ds.Delete();
  EXPECT_EQ(ds.FieldByName(u"Id")->ReadAsInteger(), 14);
  ds.Edit();
  ds.FieldByName(u"Name")->WriteAsString(u"changed");
  ds.Post();
  ds.Refresh();
  EXPECT_EQ(ds.FieldByName(u"Name")->ReadAsString(), u"changed");
  EXPECT_EQ(ds.ReadRecordCount(), 24);
}
