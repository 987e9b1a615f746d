// The words of a text index: the built-in extractor or the generator's module, the word length,
// text filters by document type, and the error of a module that cannot be called.
#include <gtest/gtest.h>

#include "column_fixture.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Gives each test a table with one CLOB column and a text index over it. A setting written to
// Words takes effect at the next WordsOf call, so one test can check several settings in turn.
class IndexWordsTest : public CatalogTest {
 protected:
  IndexWordsTest() {
    Table->AddColumn(u"Body", DataTypeLargeObject, SubTypeCLOB);
    Words = Table->AddIndex(u"Words", IndexTypeText, {u"Body"});
  }
  // Joins the list with commas, so one string comparison checks the words, their order and the
  // absence of repeats.
  std::string WordsOf(const KString& Text, bool SearchWords = false) {
    return ToUtf8(Words->BuildWordList(Text, SearchWords)->ConvertToString(u","));
  }
  TKDBIndex* Words = nullptr;
};

}  // namespace

TEST_F(IndexWordsTest, BuiltInWordsAreSortedUniqueAndCut) {
  EXPECT_EQ(Words->ReadWordGenerator(), Config.ReadDefaultWordGenerator());
  EXPECT_EQ(WordsOf(u"zebra Apple mango ZEBRA apple"), "Apple,mango,zebra")
      << "the key column ignores case by default, so repeats in another case are one word";
  // Longer words are cut rather than dropped: with a length of 3, zebra is kept as zeb.
  Words->WriteTextWordLength(3);
  EXPECT_EQ(WordsOf(u"zebra Apple mango"), "App,man,zeb");
  EXPECT_EQ(WordsOf(u""), "");
  EXPECT_EQ(WordsOf(u"mang*", true), "man") << "search words are cut like stored ones";
}

TEST_F(IndexWordsTest, AGeneratorsModuleSplitsTheText) {
  SampleGenerator* generator = Config.AddGenerator(u"Blanks");
  Words->WriteWordGenerator(generator);
  EXPECT_EQ(Words->ReadWordGeneratorName(), u"Blanks");
  EXPECT_EQ(WordsOf(u"ab cd ab"), "ab,cd") << "the module keeps short words the extractor drops";
  // Three words and one more call that finds the end make four, so the second ab is dropped only
  // after the module handed it out.
  EXPECT_EQ(generator->Calls, 4);

  generator->Stuck = true;
  EXPECT_EQ(WordsOf(u"ab cd"), "again") << "a module that never moves on is stopped";
}

TEST_F(IndexWordsTest, AGeneratorWithoutCallableModuleIsAnError) {
  auto plain = std::make_unique<TKDBWordGenerator>(&Config);
  plain->WriteName(u"Plain");
  plain->WriteModuleName(u"WordsLib");
  // The list takes ownership through the move and plain is null afterwards, so the index gets the
  // pointer that Add returns.
  Words->WriteWordGenerator(Config.ReadWordGenerators()->Add(std::move(plain)));
  EXPECT_EQ(ErrorOf([&] { WordsOf(u"abc"); }).Code, 401) << "no module of that name";
  // Adding a module of the missing name is enough to change the error from 401 to 202, because the
  // name is looked up again at the next call.
  auto module = std::make_unique<TKDBModule>(&Config);
  module->WriteName(u"WordsLib");
  module->WritePath(u"/nonexistent/libwords.so");
  Config.ReadModules()->Add(std::move(module));
  RaisedError error = ErrorOf([&] { WordsOf(u"abc"); });
  EXPECT_EQ(error.Code, 202);
  // With a start position of 0, rfind matches only at the very beginning, which leaves the
  // system's own text after the prefix open.
  EXPECT_EQ(
      error.Message.rfind("An error occurred with the module WordsLib (The module could not be loaded", 0),
      0u)
      << error.Message;
}

TEST_F(IndexWordsTest, TheStoredGeneratorIsFoundByNameOrByIdInOlderCatalogs) {
  SampleGenerator* named = Config.AddGenerator(u"Named");
  Words->WriteWordGenerator(named);
  // Without the resolved reference, the next read has to find the generator from what the index
  // stored.
  Words->ClearDependencies();
  EXPECT_EQ(Words->ReadWordGenerator(), named);

  // Currency keeps four decimals, so the raw value 20200 is 2.02. The index made after this line
  // refers to its generator by ID and leaves the name empty.
  Catalog.WriteVersion(Currency::FromRaw(20200));
  std::unique_ptr<TKDBIndex> old = Table->NewIndex(u"Old", IndexTypeText, {u"Body"});
  old->WriteWordGenerator(named);
  EXPECT_EQ(old->ReadWordGeneratorID(), named->ReadID());
  EXPECT_EQ(old->ReadWordGeneratorName(), u"");
  old->ClearDependencies();
  EXPECT_EQ(old->ReadWordGenerator(), named);

  Words->ClearDependencies();
  EXPECT_EQ(Words->ReadWordGenerator(), Config.ReadDefaultWordGenerator())
      << "a 2.02 catalog names no generator by name";
}

TEST_F(IndexWordsTest, TextsPassTheFilterOfTheirType) {
  Config.AddFilter<SampleFilter>(u"Shout", u"Upper");
  KString filtered;
  // The filter was added for Upper and is found for UPPER, so case does not count in the type.
  Words->FilterText(u"UPPER", u"Quiet words", filtered);
  EXPECT_EQ(filtered, u"QUIET WORDS");
  Words->FilterText(u"pdf", u"Quiet words", filtered);
  EXPECT_EQ(filtered, u"Quiet words") << "a type without a filter is indexed unchanged";

  // A filter that exists but whose module cannot be loaded raises an error; the text is not passed
  // on unfiltered as for pdf.
  Config.AddFilter<TKDBTextFilter>(u"Plain", u"rtf")->WriteModuleName(u"RtfLib");
  auto module = std::make_unique<TKDBModule>(&Config);
  module->WriteName(u"RtfLib");
  module->WritePath(u"/nonexistent/librtf.so");
  Config.ReadModules()->Add(std::move(module));
  EXPECT_EQ(ErrorCodeOf([&] { Words->FilterText(u"RTF", u"x", filtered); }), 202);
}
