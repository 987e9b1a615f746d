// Version information of module files: the engine's own module (this test program carries a
// version block) and files without any.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/base/kdbenv.h"
#include "engine/base/kdbversion.h"
#include "tests/support/tempfolder.h"

using namespace kdb;

// Reads version blocks through two routes: the shared object for the engine's own module, and
// objects made for a given path. The first must return the test program's own strings and the same
// instance each time. The second must accept files without a version block and keep the path it
// was given.
TEST(EngineVersionInfo, ReadsTheEngineModulesStringTable) {
  const TKDBVersionInfo& info = EngineVersionInfo();
  EXPECT_EQ(info.ReadFileName(), Environment->ReadModuleFileName());
  EXPECT_EQ(info.ReadFileDescription(), u"Engine foundation tests");
  // The four-part file version begins with the three-part product version.
  ASSERT_FALSE(info.ReadProductVersion().empty());
  // The search may match at position 0 only. The added dot keeps 1.2.3 from passing as the start
  // of 1.2.30.4.
  EXPECT_EQ(info.ReadFileVersion().rfind(info.ReadProductVersion() + u".", 0), 0u);
  EXPECT_EQ(info.ReadOriginalFilename(), u"engine_base_tests");
  EXPECT_EQ(info.ReadInternalName(), u"engine_base_tests");
  EXPECT_EQ(info.ReadCompanyName(), u"Halvik");
  EXPECT_EQ(info.ReadProductName(), u"Tidewell");
  EXPECT_EQ(info.ReadLegalCopyright(), u"Copyright (C) Halvik");
  EXPECT_EQ(&EngineVersionInfo(), &info) << "one instance per process";
}

TEST(EngineVersionInfo, FilesWithoutVersionInformationGiveEmptyValues) {
  testing_support::TTempFolder folder("kdbversion");
  const std::string textFile = folder / "plain.txt";
  std::ofstream(textFile) << "no version here";
  // An ordinary file, a missing one and a directory: all three must give empty values without an
  // exception.
  for (const std::string& path : {textFile, folder / "missing.so", folder.Path()}) {
    TKDBVersionInfo info(FromUtf8(path));
    EXPECT_EQ(info.ReadFileName(), FromUtf8(path));
    EXPECT_EQ(info.ReadFileDescription(), u"") << path;
    EXPECT_EQ(info.ReadFileVersion(), u"") << path;
    EXPECT_EQ(info.ReadCompanyName(), u"") << path;
    EXPECT_EQ(info.ReadLegalCopyright(), u"") << path;
  }
}
