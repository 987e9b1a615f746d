// External modules over the real test libraries: what each kind of file answers for type,
// character set and set-up, references with caching and their events, the guarded two-call
// transfers (sizes a library gets wrong), parameter streams both ways, the callback, the stored
// form under a merge-load and FixModuleLockSlot, and the SQL text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "engine/base/kdbparam.h"
#include "engine/base/kdbstring_list.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_root.h"
#include "tests/engine/catalog/catalog_fakes.h"

namespace kdb::testing {
namespace modules {

// "ok", or the code and text of the engine error Action raised.
std::string Outcome(const std::function<void()>& Action) {
  // Catches engine errors only, so an exception of another type escapes and fails the test instead
  // of being compared as text.
  try {
    Action();
  } catch (const EKDBException& E) {
    return std::to_string(E.ErrorCode()) + " " + ToUtf8(E.ErrorMsg());
  }
  return "ok";
}

// Holds a Unicode configuration whose module events are counted and whose callback can be steered
// by the flags below. Tests register a library with Add and then either make the calls themselves
// or use Call for a complete load, open, call, close and unload.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    // A library has to speak the character set of the configuration: the ANSI library is refused
    // under this setting.
    Config.WriteCharacterSet(CharacterSetUnicode);
    Config.WriteVersion(KDBConfigVersion);
    Config.WriteOnModuleLoad([this](TKDBModule*) { ++Loads; });
    Config.WriteOnModuleUnload([this](TKDBModule*) { ++Unloads; });
    Config.WriteOnModuleLoadError([this](TKDBModule*, const Exception&) { ++LoadErrors; });
    // Notes each callback. For the progress ID, Data carries the percentage and DataSize takes the
    // answer back to the library: 1 to go on, 0 to stop.
    Config.WriteOnModuleCallback([this](TKDBModule*, int32_t ID, intptr_t Data, int32_t& DataSize) {
      Callbacks.push_back(ID);
      if (ID == KDBModuleCallbackProgress) {
        Percent = static_cast<int32_t>(Data);
        DataSize = GoOn ? 1 : 0;
      }
      // Comes after the answer has been written, so a test can tell a failing handler from one
      // that asks the library to stop.
      if (ThrowInCallback) throw EKDBException(999, u"the handler failed");
    });
  }
  // Removing a folder that was never created is no error, so tests without files need no special
  // case.
  void TearDown() override { std::filesystem::remove_all(Folder); }

  // The list owns the module and the returned pointer only refers to it. A test that removes the
  // module from the list must delete it.
  TKDBModule* Add(KStringView Name, const std::string& Path) {
    auto module = std::make_unique<TKDBModule>(&Config);
    module->WriteName(Name);
    module->WritePath(FromUtf8(Path));
    module->WriteLockSlot(Config.GetNewModuleLockSlot());
    return static_cast<TKDBModule*>(Config.ReadModules()->Add(std::move(module)));
  }

  // A: IN INTEGER 2, B: IN INTEGER 3, then an output of DataType (OUT, or the result).
  static void AddParams(TKDBParamValues& Params, int32_t OutputType = ParamTypeResult,
                        int32_t DataType = DataTypeInteger) {
    int32_t value = 2;
    for (const char16_t* name : {u"A", u"B"}) {
      TKDBParamValue* param = Params.CreateNew();
      param->WriteParamType(ParamTypeInput);
      param->WriteName(name);
      param->WriteDataType(DataTypeInteger);
      param->WriteAsInteger(value++);
    }
    TKDBParamValue* output = Params.CreateNew();
    output->WriteParamType(OutputType);
    output->WriteName(u"Result");
    output->WriteDataType(DataType);
    // Only the character output needs a length; 20 leaves ample room for the results compared
    // here.
    if (DataType == DataTypeCharacter) output->WriteLength(20);
    // Starts as null, so a later "NULL" from Output proves that the call wrote no result.
    output->WriteNull(true);
  }
  // Reads the last parameter, which is where AddParams puts the output, and turns a value of
  // either type into text for comparison.
  static std::string Output(TKDBParamValues& Params) {
    TKDBParamValue* output = Params.ReadParams(Params.ReadCount() - 1);
    return output->ReadNull() ? "NULL" : ToUtf8(output->ReadAsString());
  }

  // Calls Routine of a routines module set up on Module, with A 2 and B 3; the result or the error.
  std::string Call(TKDBModule& Module, KStringView Routine, int32_t DataType = DataTypeInteger) {
    TKDBParamValues params(Config.ReadCharacterSet());
    AddParams(params, ParamTypeResult, DataType);
    std::string outcome = Outcome([&] {
      Module.LoadModule(KDBModuleTypeRoutines);
      uint32_t handle = Module.OpenModule();
      try {
        Module.CallRoutine(handle, KString(Routine), params);
      } catch (...) {
        // A failing routine raises out of CallRoutine, so the handle and the reference are given
        // back here before the error travels on to Outcome. Without this the instance count would
        // not return to 0 after the failing calls. A failing LoadModule never gets here and needs
        // no release, because it gives its own reference back.
        Module.CloseModule(handle);
        Module.UnloadModule();
        throw;
      }
      Module.CloseModule(handle);
      Module.UnloadModule();
    });
    // The error text takes the place of the result, so one string comparison covers both success
    // and failure.
    return outcome == "ok" ? Output(params) : outcome;
  }

  TKDBConfig Config;
  int32_t Loads = 0;
  int32_t Unloads = 0;
  int32_t LoadErrors = 0;
  std::vector<int32_t> Callbacks;
  // Starts at -1, which is no percentage, so a reported value can be told from no report at all.
  int32_t Percent = -1;
  bool GoOn = true;
  bool ThrowInCallback = false;
  // The process ID keeps test processes that run at the same time out of each other's files. Tests
  // that need the folder create it themselves.
  std::string Folder = std::filesystem::temp_directory_path() / ("kdbmodules" + std::to_string(::getpid()));
};

TEST_F(Modules, EachKindOfFileAnswersTypeCharacterSetAndSetUp) {
  std::filesystem::create_directories(Folder);
  const std::string text = Folder + "/notalibrary.so";
  // This file exists and can be read but is no library, so it must fail in the loader just as the
  // missing file does.
  std::ofstream(text) << "plain text, no library";
  struct Case {
    std::string Path;
    // The expected type: 10 for a file that cannot be loaded, 0 for the library without
    // validation, and 100 to 400 for the kinds of module.
    int32_t Type;
    // 1 stands for Unicode and 0 for the ANSI library; 255 is expected where no character set can
    // be learned.
    int32_t CharSet;
    // The type asked for in LoadModule, which may differ from Type: the library that answers 100
    // when questioned is also accepted as 300.
    int32_t SetUpAs;
    std::string SetUp;  // outcome of LoadModule(SetUpAs); a prefix for the OS's own texts
  };
  const std::string loadError =
      "202 An error occurred with the module M (The module could not be loaded (OS Error: ";
  const Case cases[] = {
      {Folder + "/missing.so", 10, 255, 100, loadError},
      {text, 10, 255, 100, loadError},
      {KDBTEST_MODULE_NOVALIDATE_W, 0, 1, 100,
       "202 An error occurred with the module M (The module is not a External Routines module)"},
      {KDBTEST_MODULE_ALL_W, 100, 1, 300, "ok"},
      {KDBTEST_MODULE_FILTER_W, 200, 1, 100,
       "202 An error occurred with the module M (The module is not a External Routines module)"},
      {KDBTEST_MODULE_GENERATOR_W, 300, 1, 300, "ok"},
      {KDBTEST_MODULE_MIGRATOR_W, 400, 1, 400, "ok"},
      {KDBTEST_MODULE_NOCHARSET_W, 100, 255, 100, "ok"},
      {KDBTEST_MODULE_ALL_A, 100, 0, 200,
       "202 An error occurred with the module M (The module is not compiled to use the Unicode character "
       "set)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Path);
    TKDBModule* module = Add(u"M", test.Path);
    EXPECT_EQ(module->ReadModuleType(), test.Type);
    EXPECT_EQ(module->ReadModuleCharSet(), test.CharSet);
    std::string setUp = Outcome([&] { module->LoadModule(test.SetUpAs); });
    // The text after "OS Error: " comes from the system's loader and varies, so these rows compare
    // only the prefix.
    if (test.SetUp == loadError)
      EXPECT_EQ(setUp.substr(0, loadError.size()), loadError) << setUp;
    else
      EXPECT_EQ(setUp, test.SetUp);
    // Only a set-up that succeeded holds a reference. An unload after a failed one would have no
    // reference to give back.
    if (setUp == "ok") {
      EXPECT_TRUE(module->ReadModuleSetup());
      module->UnloadModule();
    }
    // Every question and every failed set-up gave its reference back, and the library went.
    EXPECT_EQ(module->ReadModuleInstanceCount(), 0);
    EXPECT_FALSE(module->ReadModuleLoaded());
    EXPECT_TRUE(module->ReadModuleVersion().empty());
    // Takes the module out of the list before the next row adds another one named M.
    Config.ReadModules()->Remove(module);
    delete module;  // a removed item is the caller's
  }
  // A missing file's text is the loader's own.
  TKDBModule* missing = Add(u"M", Folder + "/missing.so");
  EXPECT_NE(Outcome([&] { missing->LoadModule(0); }).find("No such file"), std::string::npos);
}

TEST_F(Modules, ARelativePathLiesBelowTheConfigurationFolder) {
  const std::filesystem::path library(KDBTEST_MODULE_ROUTINES_W);
  // The library's own folder becomes the configuration's folder, so the bare file name is a
  // relative path that leads to a real file. The type 100 then shows that the completed path is
  // also the one loaded.
  Config.WritePath(FromUtf8(library.parent_path().string()));
  TKDBModule* module = Add(u"M", library.filename().string());
  EXPECT_EQ(ToUtf8(module->ReadFullPath()), library.string());
  EXPECT_EQ(module->ReadModuleType(), 100);
  // An absolute path is used as it stands, without the configuration's folder in front.
  module->WritePath(FromUtf8(library.string()));
  EXPECT_EQ(ToUtf8(module->ReadFullPath()), library.string());
}

TEST_F(Modules, ALibraryIsDescribedByItsVersionBlockItsOwnAnswerOrItsFile) {
  std::filesystem::create_directories(Folder);
  // A copy of a library that says nothing of itself, dated 2021-03-04 05:06 local time.
  const std::string plain = Folder + "/plain.so";
  std::filesystem::copy_file(KDBTEST_MODULE_NOVERSION_W, plain);
  struct tm local = {};
  // The C library counts years from 1900 and months from 0, so 2 is March.
  local.tm_year = 2021 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 5;
  local.tm_min = 6;
  // A negative value lets mktime find out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  // The first entry is the access time and the second the modification time.
  const struct timespec dated[2] = {{::mktime(&local), 0}, {::mktime(&local), 0}};
  // Stops the test on failure, because the version expected for this file is made from this date.
  ASSERT_EQ(::utimensat(AT_FDCWD, plain.c_str(), dated, 0), 0);
  const auto fileName = [](const std::string& Path) {
    return std::filesystem::path(Path).filename().string();
  };
  struct Case {
    std::string Path;
    std::string Version;  // "date" for the library file's own modification time
    std::string Description;
  };
  // Without a version of its own a library gets one from its file date: year, month, day and then
  // hour times 100 plus minute. 05:06 gives 506, hence 2021.3.4.506. Its description is then the
  // file name.
  const Case cases[] = {
      {KDBTEST_MODULE_VERSIONED_W, "9.8.7.6", "Kelvra test module (version block)"},
      {KDBTEST_MODULE_ROUTINES_W, "1.2.1.1", "Kelvra test module"},
      {KDBTEST_MODULE_MIGRATOR_W, "1.2.1.8", "Kelvra test module"},
      {plain, "2021.3.4.506", "plain.so"},
      // Not asked in a character set it does not speak; an answer that overruns is not taken.
      {KDBTEST_MODULE_ALL_A, "date", fileName(KDBTEST_MODULE_ALL_A)},
      {KDBTEST_MODULE_OVERSIZE_W, "date", fileName(KDBTEST_MODULE_OVERSIZE_W)},
      {Folder + "/missing.so", "", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Path);
    TKDBModule* module = Add(u"M", test.Path);
    // Version and description can be read only while the library is held, so the reference must
    // span both reads. For the missing file this raises nothing and both texts stay empty.
    module->AddLibraryReference();
    const std::string version = ToUtf8(module->ReadModuleVersion());
    // The date of a built test library changes with each build, so only the form of the version
    // can be checked.
    if (test.Version == "date")
      EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d{4}\.\d{1,2}\.\d{1,2}\.\d{1,4})"))) << version;
    else
      EXPECT_EQ(version, test.Version);
    EXPECT_EQ(ToUtf8(module->ReadModuleDescription()), test.Description);
    module->ReleaseLibraryReference(false);
    EXPECT_TRUE(module->ReadModuleVersion().empty()) << "the description goes with the library";
    Config.ReadModules()->Remove(module);
    delete module;  // a removed item is the caller's
  }
}

TEST_F(Modules, ReferencesLoadOnceAndCachingKeepsTheLibraryUntilAllModulesAreUnloaded) {
  TKDBModule* module = Add(u"M", KDBTEST_MODULE_ALL_W);
  module->LoadModule(100);
  module->LoadModule(100);
  // The second LoadModule only adds a reference; the load event is raised once, for the real load.
  EXPECT_EQ(module->ReadModuleInstanceCount(), 2);
  EXPECT_EQ(Loads, 1);
  // A failed set-up for another type leaves the count as it was.
  EXPECT_NE(Outcome([&] { Add(u"F", KDBTEST_MODULE_FILTER_W)->LoadModule(100); }), "ok");
  // The library is already held here, so a refused type must not take away a reference that
  // belongs to the earlier calls.
  EXPECT_NE(Outcome([&] { module->LoadModule(500); }), "ok");
  EXPECT_EQ(module->ReadModuleInstanceCount(), 2);
  // Two loads need two unloads: the first only lowers the count and the second frees the library.
  module->UnloadModule();
  EXPECT_TRUE(module->ReadModuleLoaded());
  module->UnloadModule();
  EXPECT_FALSE(module->ReadModuleLoaded());
  EXPECT_EQ(module->ReadModuleInstanceCount(), 0);

  Config.WriteCacheModuleLibraries(true);
  // Counting starts again, so the checks below see only what happens with caching on.
  Loads = Unloads = 0;
  module->LoadModule(100);
  module->UnloadModule();
  EXPECT_EQ(Unloads, 1) << "the last reference is reported even when the library stays";
  EXPECT_TRUE(module->ReadModuleLoaded());
  EXPECT_TRUE(module->ReadModuleSetup());
  module->LoadModule(100);
  EXPECT_EQ(Loads, 1) << "a cached library is reused without a new load";
  module->UnloadModule();
  // A cached library never answers for another path.
  module->WritePath(FromUtf8(KDBTEST_MODULE_FILTER_W));
  EXPECT_FALSE(module->ReadModuleLoaded());
  // Asking for the type loads the library at the new path, and 200 proves that the filter library
  // answers and not the cached one.
  EXPECT_EQ(module->ReadModuleType(), 200);
  // Caching would keep the library beyond its last reference, so it takes this call to free it.
  Config.UnloadAllModules();
  EXPECT_FALSE(module->ReadModuleLoaded());
  EXPECT_FALSE(module->ReadModuleSetup());
  // The refusals above were about the type of a library that had loaded, and these do not count as
  // load errors.
  EXPECT_EQ(LoadErrors, 0);
}

TEST_F(Modules, AForcedUnloadLeavesNothingOfTheFreedLibraryToCall) {
  TKDBModule* module = Add(u"M", KDBTEST_MODULE_ROUTINES_W);
  module->LoadModule(100);
  uint32_t handle = module->OpenModule();
  // Frees the library although a reference and an open handle are still out, so both are stale
  // from here on.
  Config.UnloadAllModules();
  EXPECT_FALSE(module->ReadModuleLoaded());
  EXPECT_EQ(module->ReadModuleInstanceCount(), 0);
  TKDBParamValues params(Config.ReadCharacterSet());
  AddParams(params);
  // The call is refused with an engine error before it can jump to an entry point of the freed
  // library.
  EXPECT_EQ(Outcome([&] { module->CallRoutine(handle, u"Add", params); }),
            "202 An error occurred with the module M (An error occurred with the module call CallKDBRoutine "
            "(OS Error: the module library is not loaded))");
  // Closing raises as well, yet it sets the handle to 0, so the stale value cannot be used again.
  const std::string closed = Outcome([&] { module->CloseModule(handle); });
  EXPECT_NE(closed.find("module call CloseKDBModule"), std::string::npos) << closed;
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(Output(params), "NULL");
}

TEST_F(Modules, TheFirstSetUpSticksUntilTheLibraryIsFreed) {
  TKDBModule* module = Add(u"M", KDBTEST_MODULE_ALL_W);
  // This first set-up resolves the entry points for routines and decides what can be called until
  // the library is freed.
  module->LoadModule(100);
  module->LoadModule(200);  // validated as a filter, nothing more resolved
  uint32_t handle = module->OpenModule();
  EXPECT_EQ(
      Outcome([&] { module->CallTextFilter(handle, 0, u"html", u"<b>x</b>"); }),
      "202 An error occurred with the module M (An error occurred with the module call CallKDBTextFilter "
      "(OS Error: the entry point is not set up for this module's type))");
  module->CloseModule(handle);
  EXPECT_EQ(handle, 0u);
  // Both loads must be given back. After only one the library would stay, and with it the set-up
  // for routines.
  module->UnloadModule();
  module->UnloadModule();
  // The library is loaded afresh, so the filter entry point is resolved this time and the same
  // kind of call succeeds.
  module->LoadModule(200);
  handle = module->OpenModule();
  module->CallTextFilter(handle, 0, u"html", u"<p>plain <b>text</b></p>");
  EXPECT_EQ(ToUtf8(module->ReadText()), "plain text");
  module->CloseModule(handle);
  module->UnloadModule();
}

TEST_F(Modules, RoutinesTakeTheParameterStreamAndGiveTheOutputsBack) {
  TKDBModule* module = Add(u"M", KDBTEST_MODULE_ROUTINES_W);
  // A is 2 and B is 3, so 5 shows that both inputs arrived and that the result came back.
  EXPECT_EQ(Call(*module, u"Add"), "5");
  EXPECT_EQ(Percent, 50);
  // The same sum, now delivered into a character result.
  EXPECT_EQ(Call(*module, u"Add", DataTypeCharacter), "5");
  EXPECT_EQ(Call(*module, u"Shrink"), "5") << "a second size below the first shortens the transfer";
  EXPECT_EQ(Call(*module, u"Silent"), "NULL") << "no output leaves the values as they were";
  EXPECT_EQ(Call(*module, u"Fail"),
            "202 An error occurred with the module M (Module execution error: The routine "
            "failed on purpose)");
  EXPECT_EQ(Call(*module, u"Throw"),
            "202 An error occurred with the module M (An error occurred with the module call CallKDBRoutine "
            "(OS Error: the module raised an exception))");
  // The announced size is the largest signed 32-bit number. It must end in an error and not in an
  // attempt to provide that much memory.
  EXPECT_EQ(
      Call(*module, u"Huge"),
      "202 An error occurred with the module M (Module execution error: The module announced 2147483647 "
      "bytes, more than can be held)");
  // Makes the handler answer 0 to the progress callback, which the library takes as a request to
  // stop.
  GoOn = false;
  EXPECT_EQ(Call(*module, u"Add"),
            "202 An error occurred with the module M (Module execution error: Stopped by the session)");
  GoOn = true;
  // The handler's own code 999 and its text do not come through: the exception ends at the
  // callback, and the library reports a failure of its own.
  ThrowInCallback = true;
  EXPECT_EQ(Call(*module, u"Add"),
            "202 An error occurred with the module M (Module execution error: Callback failed)");
  // After this series of good and failing calls no reference is left, since Call gives each one
  // back.
  EXPECT_EQ(module->ReadModuleInstanceCount(), 0);
  EXPECT_FALSE(module->ReadModuleLoaded());

  // A failed call with no module handle passes silently.
  TKDBParamValues params(Config.ReadCharacterSet());
  AddParams(params);
  module->LoadModule(100);
  EXPECT_EQ(Outcome([&] { module->CallRoutine(0, u"Add", params); }), "ok");
  EXPECT_EQ(Output(params), "NULL");
  module->UnloadModule();
}

TEST_F(Modules, AnAnsiConfigurationTalksToAnAnsiLibrary) {
  // The fixture's configuration is Unicode and would refuse this library, so the test needs one of
  // its own.
  TKDBConfig ansi;
  ansi.WriteCharacterSet(CharacterSetAnsi);
  auto owned = std::make_unique<TKDBModule>(&ansi);
  owned->WriteName(u"M");
  owned->WritePath(FromUtf8(KDBTEST_MODULE_ALL_A));
  TKDBModule* module = static_cast<TKDBModule*>(ansi.ReadModules()->Add(std::move(owned)));
  TKDBParamValues params(CharacterSetAnsi);
  // Uses an OUT parameter, where the other tests take the routine's result.
  AddParams(params, ParamTypeOutput, DataTypeCharacter);
  module->LoadModule(100);
  uint32_t handle = module->OpenModule();
  module->CallRoutine(handle, u"Add", params);
  EXPECT_EQ(Output(params), "5");
  EXPECT_EQ(
      Outcome([&] { module->CallRoutine(handle, u"Fail", params); }),
      "202 An error occurred with the module M (Module execution error: The routine failed on purpose)");
  module->CloseModule(handle);
  module->UnloadModule();

  // Text and words go through the code page of the collation's locale (German: 1252).
  constexpr int32_t German = 1031;
  module->LoadModule(200);
  handle = module->OpenModule();
  // The collation carries a flag beside the locale, so the code page must be found from the locale
  // part alone. All the special letters and the euro sign exist in 1252, so the text survives the
  // way there and back, and only the tags are gone.
  module->CallTextFilter(handle, German | CollationIgnoreCase, u"html", u"<b>Gr\u00F6\u00DFe</b> \u20AC");
  EXPECT_EQ(module->ReadText(), u"Gr\u00F6\u00DFe \u20AC");
  module->CloseModule(handle);
  module->UnloadModule();
}

TEST_F(Modules, NoSizeFromALibraryIsTrustedBeyondItsBuffer) {
  TKDBModule* module = Add(u"M", KDBTEST_MODULE_OVERSIZE_W);
  const std::string more =
      "202 An error occurred with the module M (Module execution error: The module returned more data than "
      "it "
      "announced)";
  EXPECT_EQ(Call(*module, u"Add"), more);
  // The same library is set up as a word generator, to check the second kind of transfer against
  // the same rule.
  module->LoadModule(300);
  uint32_t handle = module->OpenModule();
  int32_t position = 0;
  KString word;
  EXPECT_EQ(Outcome([&] { module->CallWordGenerator(handle, 0, u"one two", position, word, false); }), more);
  // The refused call leaves the handle open, so it is closed and the reference released as after a
  // good call.
  module->CloseModule(handle);
  module->UnloadModule();
  // The error text itself is refused the same way, so nothing beyond the buffer is read.
  EXPECT_EQ(Call(*module, u"Fail"), more);
}

TEST_F(Modules, WordsComeOneByOneAndMigratorsAnswerNamesStatementsAndRows) {
  TKDBModule* generator = Add(u"G", KDBTEST_MODULE_GENERATOR_W);
  generator->LoadModule(300);
  uint32_t handle = generator->OpenModule();
  std::vector<std::string> words;
  int32_t position = 0;
  // Position carries the progress between calls: each call starts where the last one stopped, and
  // an empty word marks the end.
  for (;;) {
    KString word;
    // Blanks at both ends and the tab check that separators yield no empty word, which would end
    // the loop too early.
    generator->CallWordGenerator(handle, 0, u"  the quick\tfox ", position, word, false);
    if (word.empty()) break;
    words.push_back(ToUtf8(word));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"the", "quick", "fox"}));
  // A word that does not move the position on would be handed out forever.
  position = 0;
  KString stuck;
  EXPECT_EQ(
      Outcome([&] { generator->CallWordGenerator(handle, 0, u"#stuck here", position, stuck, true); }),
      "202 An error occurred with the module G (Module execution error: The module returned a word without "
      "moving past it)");
  generator->CloseModule(handle);
  generator->UnloadModule();

  TKDBModule* migrator = Add(u"Mig", KDBTEST_MODULE_MIGRATOR_W);
  // What a migrator can do is known only after its set-up, so the answer is false before
  // LoadModule.
  EXPECT_FALSE(migrator->ReadObjectMigratorModule());
  migrator->LoadModule(400);
  EXPECT_TRUE(migrator->ReadObjectMigratorModule());
  EXPECT_TRUE(migrator->ReadInsertParamsMigratorModule());
  handle = migrator->OpenModule();
  TKDBStringsList names;
  migrator->CallGetObjectNames(handle, names);
  // Stops here on a wrong count, because the next lines read the entry at index 2. Each entry
  // pairs an object's name with its type.
  ASSERT_EQ(names.ReadCount(), 3);
  EXPECT_EQ(ToUtf8(names.GetName(2)), "BigOrders");
  EXPECT_EQ(ToUtf8(names.GetValueFromIndex(2)), "VIEW");
  KString statement;
  migrator->CallGetCreateObjectStatement(handle, u"Orders", u"TABLE", true, statement);
  EXPECT_EQ(ToUtf8(statement), "CREATE INDEX \"CustomerIdx\" ON \"Orders\" (\"CustomerID\")");
  int32_t rows = 0;
  migrator->CallGetRowsToInsert(handle, u"Customers", rows);
  EXPECT_EQ(rows, 2);
  TKDBParamValues values(CharacterSetUnicode);
  migrator->CallGetInsertParams(handle, u"Customers", values);
  ASSERT_EQ(values.ReadCount(), 2);
  EXPECT_EQ(ToUtf8(values.ReadParams(1)->ReadAsString()), "Ann");
  // Parameters go in and come back through the same stream.
  TKDBParamValues params(CharacterSetUnicode);
  migrator->CallGetParams(handle, params);
  ASSERT_EQ(params.ReadCount(), 1);
  EXPECT_EQ(ToUtf8(params.ReadParams(0)->ReadAsString()), "demo");
  params.ReadParams(0)->WriteAsString(u"/data/old");
  migrator->CallSetParams(handle, params);
  // Empties the list, so the value compared below can come only from the library and not from what
  // was written here.
  params.RemoveAll();
  migrator->CallGetParams(handle, params);
  EXPECT_EQ(ToUtf8(params.ReadParams(0)->ReadAsString()), "/data/old");
  migrator->CloseModule(handle);
  migrator->UnloadModule();

  // This migrator lacks the optional entry points. It still sets up, but both capability flags
  // stay false.
  TKDBModule* plain = Add(u"Plain", KDBTEST_MODULE_MIGRATOR_PLAIN_W);
  plain->LoadModule(400);
  EXPECT_FALSE(plain->ReadObjectMigratorModule());
  EXPECT_FALSE(plain->ReadInsertParamsMigratorModule());
  handle = plain->OpenModule();
  // The error names the entry point that the library does not have.
  EXPECT_NE(Outcome([&] { plain->CallGetObjectNames(handle, names); }).find("GetKDBObjectNames"),
            std::string::npos);
  // Rows can still be moved as complete INSERT statements, the way that needs no insert
  // parameters.
  plain->CallGetInsertStatement(handle, u"Customers", statement);
  EXPECT_EQ(ToUtf8(statement), "INSERT INTO \"Customers\" VALUES (1, 'Ann')");
  plain->CloseModule(handle);
  plain->UnloadModule();
}

TEST_F(Modules, AMergeLoadMatchesModulesByNameAndLetsGoOfAChangedPath) {
  // Two configurations on one stored body, as two sessions on one file.
  TKDBConfig other;
  other.WriteCharacterSet(CharacterSetUnicode);
  Add(u"Tools", KDBTEST_MODULE_ROUTINES_W);
  Add(u"Filters", KDBTEST_MODULE_FILTER_W);
  // Writes the whole configuration to a stream and loads it into the other one. From the second
  // time on, the load meets modules that are already there and has to merge with them.
  auto store = [&] {
    TKDBMemoryStream stream(CharacterSetUnicode);
    Config.Save(stream, false);
    stream.WritePosition(0);
    other.Load(stream);
  };
  store();
  auto* filters = static_cast<TKDBModule*>(other.ReadModules()->FindByName(u"Filters", true));
  filters->LoadModule(200);
  // The ID is 0, so it cannot tell modules apart and the name has to serve as the key.
  EXPECT_EQ(filters->ReadID(), 0);

  // "Tools" is dropped here; the other side's "Filters" stays the same object with its library.
  std::unique_ptr<TKDBConfigObject> tools(Config.ReadModules()->FindByName(u"Tools", true));
  Config.ReadModules()->Remove(tools.get());
  store();
  ASSERT_EQ(other.ReadModules()->ReadCount(), 1);
  // Compares pointers: the merge must update the existing object, because this test, like any
  // holder of a reference, still uses it.
  EXPECT_EQ(other.ReadModules()->GetModule(0), filters);
  EXPECT_TRUE(filters->ReadModuleLoaded());
  EXPECT_EQ(ToUtf8(filters->ReadPath()), KDBTEST_MODULE_FILTER_W);

  // Dropped and made again on another file: the old library must not answer for the new path.
  static_cast<TKDBModule*>(Config.ReadModules()->FindByName(u"Filters", true))
      ->WritePath(FromUtf8(KDBTEST_MODULE_ALL_W));
  store();
  // The changed path lets the library go even though the reference taken by LoadModule(200) was
  // never given back.
  EXPECT_FALSE(filters->ReadModuleLoaded());
  EXPECT_FALSE(filters->ReadModuleSetup());
  // The unload that belongs to that earlier load comes after the library has gone and must do no
  // harm.
  filters->UnloadModule();
  // 100 is the answer of the library at the new path; the old filter library would say 200.
  EXPECT_EQ(filters->ReadModuleType(), 100);
}

TEST_F(Modules, FixModuleLockSlotDropsStoredSlotsWithoutMisreadingWhatFollows) {
  // The two slots differ from 0 and from the new numbers 1 and 2, so a stored slot that slipped
  // through would show.
  Add(u"First", KDBTEST_MODULE_ROUTINES_W)->WriteLockSlot(5);
  Add(u"Second", KDBTEST_MODULE_FILTER_W)->WriteLockSlot(9);
  TKDBMemoryStream stream(CharacterSetUnicode);
  Config.Save(stream, false);
  stream.WritePosition(0);

  TKDBConfig fixed;
  fixed.WriteCharacterSet(CharacterSetUnicode);
  // Must be set before Load, since it changes how the stored modules are read.
  fixed.WriteFixModuleLockSlot(true);
  fixed.Load(stream);
  ASSERT_EQ(fixed.ReadModules()->ReadCount(), 2);
  TKDBModule* first = fixed.ReadModules()->GetModule(0);
  TKDBModule* second = fixed.ReadModules()->GetModule(1);
  // The second module shows whether the first one's slot was read past correctly: a wrong step
  // would garble its name and path.
  EXPECT_EQ(ToUtf8(second->ReadName()), "Second");
  EXPECT_EQ(ToUtf8(second->ReadPath()), KDBTEST_MODULE_FILTER_W);
  EXPECT_EQ(first->ReadLockSlot(), 0);
  EXPECT_EQ(second->ReadLockSlot(), 0);
  EXPECT_EQ(stream.RemainingSize(), 0) << "every stored byte was read";

  TKDBMemoryStream again(CharacterSetUnicode);
  fixed.Save(again, false);
  // Saving hands out new slots in list order, starting at 1, to the modules that lost theirs.
  EXPECT_EQ(first->ReadLockSlot(), 1);
  EXPECT_EQ(second->ReadLockSlot(), 2);
}

TEST_F(Modules, SqlTextQuotesAndHidesThePathWhenRestricted) {
  TKDBModule* module = Add(u"Tools", "/opt/it's.so");
  module->WriteName(u"My \"Tools\"");  // as a loaded configuration may hold it
  // Each kind of quote is doubled where it would end its own text: the double quotes in the name
  // and the apostrophe in the path.
  EXPECT_EQ(ToUtf8(module->GetCreateSQL(true, false, false)),
            "CREATE MODULE \"My \"\"Tools\"\"\"\r\nPATH '/opt/it''s.so'");
  module->WriteDescription(u"Shared\r\n");
  // The last argument hides the path but keeps an empty PATH clause. The line break at the end of
  // the description is cut off.
  EXPECT_EQ(ToUtf8(module->GetCreateSQL(true, false, true)),
            "CREATE MODULE \"My \"\"Tools\"\"\"\r\nPATH ''\r\nDESCRIPTION 'Shared'");
  EXPECT_EQ(ToUtf8(module->GetDropSQL(true, false)), "DROP MODULE \"My \"\"Tools\"\"\"");
  EXPECT_EQ(module->ReadID(), 0);
  EXPECT_EQ(ToUtf8(module->ReadModuleTypeName()), "");
  // These two turn a number into its name without a module, so no library has to be loaded.
  EXPECT_EQ(ToUtf8(TKDBModule::ModuleTypeName(400)), "Migrator");
  EXPECT_EQ(ToUtf8(TKDBModule::ModuleCharSetName(1)), "Unicode");

  RecordedTable table(CharacterSetUnicode);
  Config.ReadModules()->BuildTable(table);
  EXPECT_EQ(Config.ReadModules()->GetTableName(), u"Modules");
  // Comparing whole lists fixes the order of the columns as well as their names and types.
  EXPECT_EQ(table.Columns,
            (std::vector<std::string>{"Name 1(80) ci", "Description 3/150", "FilePath 1(255) ci",
                                      "FileVersion 1(15) ci", "FileDescription 3/150", "Type 1(30) ci",
                                      "CharacterSet 1(30) ci", "CreateSQL 3/150 ci", "DropSQL 3/150 ci"}));
  EXPECT_EQ(table.Indexes, (std::vector<std::string>{"Name@1"}));
}

}  // namespace modules
}  // namespace kdb::testing
