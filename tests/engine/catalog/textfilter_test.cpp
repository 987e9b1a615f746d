// Text filters, word generators and migrators as configuration objects, without a library:
// their SQL texts, the filter lookup by type, letter case in FilterType, renaming the module
// they name, a cached module freed under them, and the stored form surviving a save and load.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_root.h"
#include "tests/engine/catalog/catalog_helpers.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace {

// Makes an object of the given type and moves it into the list, which owns it from then on. The
// list must be the one for that type, because the result is cast without a check. The module is
// given by name only and need not exist, which the tests with a missing module rely on.
template <typename T>
T* AddNamed(TKDBConfig& Config, TKDBConfigObjects* List, KStringView Name, KStringView ModuleName,
            KStringView Description = u"") {
  auto object = std::make_unique<T>(&Config);
  object->WriteName(Name);
  object->WriteModuleName(ModuleName);
  object->WriteDescription(Description);
  return static_cast<T*>(List->Add(std::move(object)));
}

// The returned pointer is valid only while the module stays in the configuration's list, which one
// test below ends on purpose.
TKDBModule* AddModule(TKDBConfig& Config, KStringView Name) {
  auto module = std::make_unique<TKDBModule>(&Config);
  module->WriteName(Name);
  module->WritePath(u"libtags.so");
  return static_cast<TKDBModule*>(Config.ReadModules()->Add(std::move(module)));
}

TEST(ModuleUsers, SqlTextsNameTheModuleAsItIsSpelledAndQuoteTheirTexts) {
  TKDBConfig config;
  AddModule(config, u"Tags Plain");
  // The module is named in capitals here but registered as Tags Plain, and the SQL text must use
  // the registered spelling. The description ends in a line break and blanks, which the text
  // drops, and its quotes are doubled.
  auto* filter = AddNamed<TKDBTextFilter>(config, config.ReadTextFilters(), u"Html", u"TAGS PLAIN",
                                          u"Strips 'tags'\r\n  ");
  filter->WriteFilterType(u"text/html");
  auto* generator =
      AddNamed<TKDBWordGenerator>(config, config.ReadWordGenerators(), u"Blanks", u"tags plain");
  auto* migrator = AddNamed<TKDBMigrator>(config, config.ReadMigrators(), u"Old Pool", u"Tags Plain", u"x");
  auto* orphan = AddNamed<TKDBMigrator>(config, config.ReadMigrators(), u"Orphan", u"Gone");
  struct Case {
    const char* What;
    TKDBConfigObject* Object;
    KString Create;
    KString Drop;
  };
  // The system word generator has an empty create text but still a drop text, so code that
  // collects create statements has to expect an empty one.
  const Case cases[] = {
      {"text filter", filter,
       u"CREATE TEXT FILTER \"Html\"\r\nTYPE 'text/html'\r\nMODULE \"Tags Plain\"\r\nDESCRIPTION 'Strips "
       u"''tags'''",
       u"DROP TEXT FILTER \"Html\""},
      {"word generator", generator, u"CREATE WORD GENERATOR \"Blanks\"\r\nMODULE \"Tags Plain\"",
       u"DROP WORD GENERATOR \"Blanks\""},
      {"migrator", migrator, u"CREATE MIGRATOR \"Old Pool\"\r\nMODULE \"Tags Plain\"\r\nDESCRIPTION 'x'",
       u"DROP MIGRATOR \"Old Pool\""},
      // A module that went missing leaves the stored name in the text instead of an error.
      {"migrator of a missing module", orphan, u"CREATE MIGRATOR \"Orphan\"\r\nMODULE \"Gone\"",
       u"DROP MIGRATOR \"Orphan\""},
      {"system word generator", config.ReadDefaultWordGenerator(), u"", u"DROP WORD GENERATOR \"Default\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Object->GetCreateSQL(true, false, false), c.Create) << c.What;
    EXPECT_EQ(c.Object->GetDropSQL(true, false), c.Drop) << c.What;
  }
}

// Two filters differ only in the letter case of their type, so the search for Html fits both and
// must return the one added first. A type that no filter has gives null instead of an error.
TEST(ModuleUsers, FiltersAreFoundByTypeFirstInListOrderAndKeepTheirTypesCase) {
  TKDBConfig config;
  auto* first = AddNamed<TKDBTextFilter>(config, config.ReadTextFilters(), u"One", u"M");
  first->WriteFilterType(u"HTML");
  auto* second = AddNamed<TKDBTextFilter>(config, config.ReadTextFilters(), u"Two", u"M");
  second->WriteFilterType(u"html");
  EXPECT_EQ(config.ReadTextFilters()->FindByType(u"Html"), first);
  EXPECT_EQ(config.ReadTextFilters()->FindByType(u"rtf"), nullptr);
  // Building the filters has changed the configuration already, so the flag is cleared to make the
  // two checks below speak only for the writes after it.
  config.WriteModified(false);
  first->WriteFilterType(u"html");
  EXPECT_EQ(first->ReadFilterType(), u"HTML");
  EXPECT_FALSE(config.ReadModified()) << "a change of letter case alone is no change";
  first->WriteFilterType(u"rtf");
  EXPECT_TRUE(config.ReadModified());
}

TEST(ModuleUsers, RenamingTheModuleRenamesItInEveryUserAndItsUsersHoldItBack) {
  TKDBConfig config;
  TKDBModule* module = AddModule(config, u"Tags");
  auto* filter = AddNamed<TKDBTextFilter>(config, config.ReadTextFilters(), u"Html", u"TAGS");
  auto* generator = AddNamed<TKDBWordGenerator>(config, config.ReadWordGenerators(), u"Blanks", u"tags");
  auto* migrator = AddNamed<TKDBMigrator>(config, config.ReadMigrators(), u"Old", u"Tags");
  // Tagsy begins with the name of the module but is another one. It must be neither counted as a
  // user nor renamed, so names have to be compared whole.
  AddNamed<TKDBMigrator>(config, config.ReadMigrators(), u"Other", u"Tagsy");
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           config.ReadTextFilters(), config.ReadWordGenerators(), config.ReadMigrators()})
    list->CollectDependency(module);
  EXPECT_EQ(module->ReadDependencies()->ReadCount(), 3);
  // The lists learn the new name from the argument, while the module itself still bears the old
  // one. The users wrote it as TAGS, tags and Tags, and the three are found regardless of letter
  // case.
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           config.ReadTextFilters(), config.ReadWordGenerators(), config.ReadMigrators()})
    list->ReferencedObjectRenamed(module, u"Markup");
  EXPECT_EQ(filter->ReadModuleName(), u"Markup");
  EXPECT_EQ(generator->ReadModuleName(), u"Markup");
  EXPECT_EQ(migrator->ReadModuleName(), u"Markup");
  EXPECT_EQ(static_cast<TKDBMigrator*>(config.ReadMigrators()->FindByName(u"Other", true))->ReadModuleName(),
            u"Tagsy");
}

TEST(ModuleUsers, AMissingModuleIsADoesNotExistErrorAndFilterTypeComesBeforeTheModuleWhenStored) {
  TKDBConfig config;
  auto* filter = AddNamed<TKDBTextFilter>(config, config.ReadTextFilters(), u"Html", u"Gone");
  filter->WriteFilterType(u"html");
  // The missing module raises an error only when it is asked for: storing its name was accepted,
  // and the save below works without it.
  EXPECT_EQ(ErrorCodeOf([&] { filter->ReadModule(); }), 401);
  TKDBMemoryStream stream(config.ReadCharacterSet());
  filter->Save(stream, false);
  TKDBTextFilter loaded(&config);
  // The save leaves the position at the end, so the stream is rewound. The type and the module
  // name are both strings, so reading them back in the wrong order would swap them and fail the
  // two checks below.
  stream.WritePosition(0);
  loaded.Load(stream);
  EXPECT_EQ(loaded.ReadFilterType(), u"html");
  EXPECT_EQ(loaded.ReadModuleName(), u"Gone");
  EXPECT_TRUE(loaded.Compare(filter, false));
  // A difference in the type alone must make Compare fail, which shows that the equality above did
  // take the type into account.
  loaded.WriteFilterType(u"rtf");
  EXPECT_FALSE(loaded.Compare(filter, false));
}

TEST(ModuleUsers, AModuleFreedSinceItWasCachedIsLookedUpAgainNeverUsed) {
  TKDBConfig config;
  TKDBModule* module = AddModule(config, u"Tags");
  auto* filter = AddNamed<TKDBTextFilter>(config, config.ReadTextFilters(), u"Html", u"Tags");
  // This first read leaves the filter with a cached reference, which the rest of the test depends
  // on.
  EXPECT_EQ(filter->ReadModule(), module);
  // A reload that drops the module frees it under the cached reference.
  config.ReadModules()->ExtractObject(module).reset();
  EXPECT_EQ(ErrorCodeOf([&] { filter->ReadModule(); }), 401);
  // The SQL text does not raise an error as ReadModule does, but falls back to the stored name.
  // The type is empty because this filter was never given one.
  EXPECT_EQ(filter->GetCreateSQL(true, false, false),
            u"CREATE TEXT FILTER \"Html\"\r\nTYPE ''\r\nMODULE \"Tags\"");
  // Another module under the same name in other letters: the filter finds it by name, so the
  // failed lookup before has not been remembered as final.
  TKDBModule* again = AddModule(config, u"TAGS");
  EXPECT_EQ(filter->ReadModule(), again);
}

}  // namespace
}  // namespace kdb::testing
