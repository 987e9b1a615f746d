// Dependencies, selections and differences: dependents collected through reference lists,
// dependency order with mutual references and cycles, the still-referenced check, re-entrance,
// and the ordered CREATE, ALTER and DROP entries between two selections.
#include <gtest/gtest.h>

#include "catalog_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Links test views through SelectFrom, lets a selection put them in dependency order, and reads
// the outcome as pairs of name and number. FSelection gathers the views when Build runs, not when
// the fixture is made, so a test adds its views to FViews first. The same references decide
// whether a view may be dropped, and two selections together feed the difference that yields the
// SQL entries.
class DependFixture : public ::testing::Test {
 protected:
  DependFixture() {
    FConfig.WriteName(u"KDBConfig");
    FViews.WriteParent(&FConfig);
  }
  // Names in the order of a selection, with their dependency order.
  static std::vector<std::string> Ordered(TKDBSelectedConfigObjects& Selection) {
    std::vector<std::string> result;
    for (TKDBConfigObject* item : Selection.Items())
      result.push_back(ToUtf8(item->ReadName()) + ":" + std::to_string(item->ReadDependencyOrder()));
    return result;
  }

  // Declared first so that it is destroyed last; the views and the selection are built from its
  // address.
  TKDBConfig FConfig;
  TestViews FViews{&FConfig};
  TestSelection FSelection{&FConfig, &FViews};
};

}  // namespace

TEST_F(DependFixture, AViewComesAfterWhatItSelectsFrom) {
  // Added first, yet the reference must move it behind Dives. The reference is entered twice below
  // to show that Dives still lists it as a dependent once.
  TestView* ranking = FViews.AddView(u"Ranking");
  TestView* dives = FViews.AddView(u"Dives");
  ranking->SelectFrom(dives);
  ranking->SelectFrom(dives);
  FSelection.Build();
  EXPECT_EQ(Ordered(FSelection), (std::vector<std::string>{"Dives:1", "Ranking:2"}));
  EXPECT_TRUE(FSelection.ReadBuilt());

  dives->UpdateDependencies();
  ASSERT_EQ(dives->ReadDependencies()->ReadCount(), 1) << "dependents are kept once";
  EXPECT_EQ(dives->ReadDependencies()->GetObject(0), ranking);
  EXPECT_FALSE(dives->ReadHasMutualDependencies());
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { dives->CheckDependencies(u"dropped"); }, &message), 201);
  EXPECT_EQ(
      message,
      u"The view Dives in the configuration KDBConfig cannot be dropped because it is still referenced by "
      u"the view Ranking in the configuration KDBConfig");
  EXPECT_NO_THROW(ranking->CheckDependencies(u"dropped"));
}

TEST_F(DependFixture, MutualReferencesAndCyclesAreNumberedInIdOrder) {
  TestView* first = FViews.AddView(u"First");
  TestView* second = FViews.AddView(u"Second");
  first->SelectFrom(second);
  second->SelectFrom(first);
  // Neither view can come before the other by reference, so the ids decide, and those follow the
  // order of adding.
  FSelection.Build();
  EXPECT_EQ(Ordered(FSelection), (std::vector<std::string>{"First:1", "Second:2"}));
  EXPECT_TRUE(first->ReadHasMutualDependencies());

  TKDBConfig config;
  TestViews views(&config);
  views.WriteParent(&config);
  TestView* a = views.AddView(u"A");
  TestView* b = views.AddView(u"B");
  TestView* c = views.AddView(u"C");
  // A needs B, B needs C and C needs A: a ring in which no two views refer to each other directly,
  // so looking for mutual pairs alone would not find it.
  a->SelectFrom(b);
  b->SelectFrom(c);
  c->SelectFrom(a);
  TestSelection cycle(&config, &views);
  cycle.Build();
  EXPECT_EQ(Ordered(cycle), (std::vector<std::string>{"A:1", "B:2", "C:3"}));
}

TEST_F(DependFixture, BuildIsLazyUntilCleared) {
  FViews.AddView(u"Dives");
  FSelection.Build();
  FViews.AddView(u"Ranking");
  // Does nothing, because the selection is already built: Ranking stays out until Clear resets it.
  FSelection.Build();
  EXPECT_EQ(FSelection.ReadCount(), 1);
  FSelection.Clear();
  EXPECT_FALSE(FSelection.ReadBuilt());
  FSelection.Build();
  EXPECT_EQ(FSelection.ReadCount(), 2);
}

TEST_F(DependFixture, RemoveDuplicatesOfAnIdSortedSelection) {
  std::vector<std::unique_ptr<TKDBConfigObject>> objects;
  TKDBSelectedConfigObjects selection(&FConfig);
  // Five separate objects with two ids. Sorting makes 3, 3, 5, 5, 5 and brings equal ids together,
  // after which one object per id remains.
  for (int32_t id : {5, 3, 5, 3, 5}) {
    objects.push_back(std::make_unique<TKDBConfigObject>(&FConfig));
    objects.back()->WriteID(id);
    selection.Add(objects.back().get());
  }
  selection.SortByID();
  selection.RemoveDuplicates();
  ASSERT_EQ(selection.ReadCount(), 2);
  EXPECT_EQ(selection.GetObject(0)->ReadID(), 3);
  EXPECT_EQ(selection.GetObject(1)->ReadID(), 5);
}

TEST_F(DependFixture, AnObjectUnderExaminationAnswersFalseInsteadOfRecursing) {
  // A dependent that asks its referenced object again while that one examines it.
  class Asking : public TestView {
   public:
    using TestView::TestView;
    bool MatchesDependency(TKDBConfigObject* Other) override {
      ++Calls;
      // Asks back while the outer DependencyExists on the same object is still running; without a
      // guard the two would call each other without end.
      Inner = Asked->DependencyExists(Other, false);
      return TestView::MatchesDependency(Other);
    }
    TKDBConfigObject* Asked = nullptr;
    int32_t Calls = 0;
    // Starts as true so that the false found later must be the answer of the nested call.
    bool Inner = true;
  };
  TestView* dives = FViews.AddView(u"Dives");
  auto asking = std::make_unique<Asking>(&FConfig);
  asking->WriteName(u"Ranking");
  Asking* ranking = FViews.Add(std::move(asking));
  ranking->SelectFrom(dives);
  ranking->Asked = dives;

  EXPECT_TRUE(dives->DependencyExists(ranking, false));
  EXPECT_EQ(ranking->Calls, 1);
  EXPECT_FALSE(ranking->Inner);
}

TEST_F(DependFixture, DifferenceOrdersCreationsAlterationsAndDrops) {
  TestView* dives = FViews.AddView(u"Dives");
  FViews.AddView(u"Ranking")->SelectFrom(dives);
  FViews.AddView(u"Judges");

  TestViews target(&FConfig);
  target.WriteParent(&FConfig);
  TestView* medals = target.AddView(u"Medals");
  TestView* newDives = target.AddView(u"DIVES");
  // In the ALTER text the quote must come out doubled, and the trailing line break and blanks must
  // be gone.
  newDives->WriteDescription(u"Diver's dives\r\n  ");
  medals->SelectFrom(newDives);
  target.AddView(u"Ranking");
  target.AddView(u"Preview")->WriteHidden(true);
  TestSelection targetSelection(&FConfig, &target);

  TKDBConfigObjectsDifference difference(&FConfig);
  // Neither selection was built beforehand; the difference sees to that. Medals was added before
  // DIVES but selects from it, so its CREATE follows the ALTER. Ranking is in both lists and
  // Preview is hidden, so neither gets an entry, while Judges exists only in the source and is
  // dropped.
  difference.Build(&FSelection, &targetSelection, u';');
  std::vector<KString> texts;
  for (TKDBConfigObject* entry : difference.Items()) texts.push_back(entry->GetAlterSQL());
  EXPECT_EQ(texts, (std::vector<KString>{u"ALTER VIEW \"Dives\"\r\nDESCRIPTION 'Diver''s dives';",
                                         u"CREATE VIEW \"Medals\";", u"DROP VIEW \"Judges\";"}))
      << "a view altered in another case is not dropped and created; an unchanged one has no entry";
  EXPECT_EQ(difference.GetObject(0), dives);
  EXPECT_NE(difference.GetObject(1), medals) << "creations are made as new objects of the difference";

  difference.Build(&FSelection, &targetSelection, u';');
  EXPECT_EQ(difference.ReadCount(), 3) << "a new Build starts from nothing";
}
