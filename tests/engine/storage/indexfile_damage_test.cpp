// Damaged index files: page types, counts that claim more than a page holds, child, sibling,
// row and free-list pointers outside the file or in a cycle, and a root outside the file. Each
// damage ends the walk or insert that meets it with error 601, never an overrun or a loop, and
// the structural verification reports it.
#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/storage/indexfile_helpers.h"

namespace kdb::testing {
namespace {

class IndexFileDamage : public IndexFileTest {
 protected:
  static constexpr size_t HeaderArea = 8192;

  void SetUp() override {
    IndexFileTest::SetUp();
    AddIndex(u"PK", IndexTypePrimaryKey, {u"Num"});
    AddIndex(u"ByCode", IndexTypeIndex, {u"Code"});
    UseMinimumPages();
    IndexTable.RowLastNumber = 5000;
    OpenFile();
    for (int32_t num = 0; num < 300; ++num) Put(num);
    // Deletes free pages, so that the file has a free list.
    for (int32_t num = 100; num < 200; ++num) Navigators[0]->Delete(*PrimaryKey(num), 1000 + num);
    CloseFile();
    Pristine = ReadDiskFile(FilePath());
  }

  std::unique_ptr<TKDBContainedIndexKeyValues> PrimaryKey(int32_t Num) { return Key(0, {Num}, {}, Num); }
  void Put(int32_t Num) {
    Navigators[0]->Insert(*PrimaryKey(Num), 1000 + Num);
    std::string code(1, static_cast<char>('a' + Num % 7));
    Navigators[1]->Insert(*Key(1, {}, {code}, Num), 1000 + Num);
  }

  size_t PageOffset(int32_t Number) const {
    return HeaderArea + static_cast<size_t>(Number - 1) * static_cast<size_t>(TableView.PageSize);
  }
  int32_t RootOf(int32_t Index) const { return IntAt(Pristine, 54 + 20 * static_cast<size_t>(Index)); }
  // The first child of an internal page: the first entry's Number.
  int32_t FirstChild(int32_t Page, int32_t Index) const {
    size_t page = PageOffset(Page);
    int32_t keySize = Table->Indexes.GetIndex(Index)->ReadKeySize();
    if (Index == 0) return IntAt(Pristine, page + 7 + static_cast<size_t>(keySize));
    size_t keyCount = Pristine.at(page + 5) | (Pristine.at(page + 6) << 8);
    return IntAt(Pristine, page + 7 + keyCount * static_cast<size_t>(keySize + 2) + 4);
  }
  int32_t PageType(int32_t Page) const { return Pristine.at(PageOffset(Page) + 4); }
  // Pages from the root down the first entries to the leftmost leaf.
  std::vector<int32_t> LeftPath(int32_t Index) const {
    std::vector<int32_t> path{RootOf(Index)};
    while (PageType(path.back()) < IndexPageLeaf) path.push_back(FirstChild(path.back(), Index));
    return path;
  }

  void WalkForward(int32_t Index) {
    bool changes = false;
    for (bool more = Navigators[static_cast<size_t>(Index)]->First(changes); more;
         more = Navigators[static_cast<size_t>(Index)]->MoveNext(changes)) {
    }
  }
  // A seek of the primary key's lowest value: down the first entries, as a walk's start goes,
  // but by the searched integer.
  void SeekLowest() {
    bool changes = false;
    Navigators[0]->Search(*PrimaryKey(0), 0, false, changes);
  }
  void WalkBackward(int32_t Index) {
    bool changes = false;
    for (bool more = Navigators[static_cast<size_t>(Index)]->Last(changes); more;
         more = Navigators[static_cast<size_t>(Index)]->MovePrior(changes)) {
    }
  }

  ByteVector Pristine;
};

TEST_F(IndexFileDamage, EveryDamageEndsInACorruptFileError) {
  std::vector<int32_t> primary = LeftPath(0);
  std::vector<int32_t> byCode = LeftPath(1);
  ASSERT_EQ(primary.size(), 3u) << "root, internal page, leaf";
  ASSERT_GE(byCode.size(), 2u);
  int32_t root = primary[0], internal = primary[1], leaf = primary[2];
  int32_t secondLeaf = IntAt(Pristine, PageOffset(leaf));
  int32_t codeLeaf = byCode.back();
  int32_t codeKeySize = Table->Indexes.GetIndex(1)->ReadKeySize();
  ASSERT_NE(IntAt(Pristine, 45), 0) << "a free list";

  struct Case {
    const char* what;
    std::function<void(ByteVector&)> damage;
    std::function<void()> action;
  };
  auto setInt = [](size_t Offset, int32_t Value) { return [=](ByteVector& B) { PutInt(B, Offset, Value); }; };
  auto setWord = [](size_t Offset, uint16_t Value) {
    return [=](ByteVector& B) {
      B.at(Offset) = static_cast<uint8_t>(Value);
      B.at(Offset + 1) = static_cast<uint8_t>(Value >> 8);
    };
  };
  auto forward = [this](int32_t Index) { return [=, this] { WalkForward(Index); }; };
  auto seek = [this] { SeekLowest(); };
  auto backward = [this](int32_t Index) { return [=, this] { WalkBackward(Index); }; };
  auto insertMany = [this] {
    for (int32_t num = 1000; num < 1300; ++num) Navigators[0]->Insert(*PrimaryKey(num), 3000 + num - 1000);
  };
  const Case cases[] = {
      {"RootPageTypeOutOfRange", [&](ByteVector& B) { B.at(PageOffset(root) + 4) = 9; }, forward(0)},
      {"LeafKeyCountBeyondThePage", setWord(PageOffset(leaf) + 9, 0xFFFF), forward(0)},
      {"KeyRowCountBeyondThePage",
       setWord(PageOffset(codeLeaf) + 11 + static_cast<size_t>(codeKeySize), 0xFFFF), forward(1)},
      {"ChildPointerZero", setInt(PageOffset(root) + 12, 0), forward(0)},
      {"ChildPointerBeyondTheFile", setInt(PageOffset(root) + 12, 99999), forward(0)},
      {"ChildPointerToTheRoot", setInt(PageOffset(root) + 12, root), forward(0)},
      {"InternalPageCycle", setInt(PageOffset(internal) + 12, internal), forward(0)},
      {"ChildPointerZeroMetByASeek", setInt(PageOffset(root) + 12, 0), seek},
      {"ChildPointerBeyondTheFileMetByASeek", setInt(PageOffset(root) + 12, 99999), seek},
      {"InternalPageCycleMetByASeek", setInt(PageOffset(internal) + 12, internal), seek},
      {"LeafNextToItself", setInt(PageOffset(leaf), leaf), forward(0)},
      {"LeafNextSkipsALeaf", setInt(PageOffset(leaf), IntAt(Pristine, PageOffset(secondLeaf))), forward(0)},
      {"LeafPriorBeyondTheFile", setInt(PageOffset(secondLeaf) + 5, 99999), backward(0)},
      {"RowNumberBeyondTheRowFile", setInt(PageOffset(leaf) + 11 + 5, 4999 + 2), forward(0)},
      {"RootBeyondTheFile", setInt(54, 99999), forward(0)},
      {"FreePageNextBeyondTheFile", setInt(PageOffset(IntAt(Pristine, 45)), 99999), insertMany},
      {"FreePageNextIntoATree", setInt(PageOffset(IntAt(Pristine, 45)), leaf), insertMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteVector bytes = Pristine;
    c.damage(bytes);
    WriteDiskFile(FilePath(), bytes);
    OpenFile();
    RaisedError error = ErrorOf(c.action);
    EXPECT_EQ(error.Code, 601) << error.Message;
    Manager->DiscardChanges();
    EXPECT_FALSE(Verification().empty());
    Navigators.clear();
    Manager->Close();
    Manager.reset();
  }
}

// A tree page reached where it does not belong is refused with a message naming the page and
// what is wrong with it: a page of the wrong type, an empty page, a page of another index (held
// in the cache by that index's walk, so that the descent meets it as a hit). A walk's start and
// a seek by key, which reads the child to follow from the page's bytes, meet it alike.
TEST_F(IndexFileDamage, RefusedTreePagesNameTheirProblem) {
  std::vector<int32_t> primary = LeftPath(0);
  ASSERT_EQ(primary.size(), 3u) << "root, internal page, leaf";
  const int32_t root = primary[0];
  const int32_t codeLeaf = LeftPath(1).back();
  const int32_t freePage = IntAt(Pristine, 45);
  ASSERT_NE(freePage, 0) << "a free list";
  struct Case {
    const char* what;
    int32_t child;      // the root's first child pointer
    int32_t childType;  // written over the child's page type; -1 leaves it
    std::string problem;
  };
  const Case cases[] = {
      {"TheRootItself", root, -1, "has the wrong page type 0"},
      {"AFreePage", freePage, -1, "has the wrong page type 3"},
      {"AFreePageTakenForALeaf", freePage, IndexPageLeaf, "is empty"},
      {"ALeafOfAnotherIndex", codeLeaf, -1, "belongs to another index"},
  };
  for (const Case& c : cases) {
    for (const bool bySeek : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (bySeek ? " met by a seek" : " met by a walk"));
      ByteVector bytes = Pristine;
      PutInt(bytes, PageOffset(root) + 12, c.child);
      if (c.childType >= 0) bytes.at(PageOffset(c.child) + 4) = static_cast<uint8_t>(c.childType);
      WriteDiskFile(FilePath(), bytes);
      OpenFile();
      WalkForward(1);
      RaisedError error = ErrorOf([this, bySeek] { bySeek ? SeekLowest() : WalkForward(0); });
      EXPECT_EQ(error.Code, 601) << error.Message;
      EXPECT_NE(error.Message.find("index page " + std::to_string(c.child) + " " + c.problem),
                std::string::npos)
          << error.Message;
      Manager->DiscardChanges();
      Navigators.clear();
      Manager->Close();
      Manager.reset();
    }
  }
}

TEST_F(IndexFileDamage, RepairEmptiesTheFileAndMarksEveryIndexForRebuild) {
  ByteVector bytes = Pristine;
  PutInt(bytes, PageOffset(LeftPath(0).back()) + 11 + 5, 0);
  WriteDiskFile(FilePath(), bytes);
  OpenFile();
  bool found = false;
  Manager->Verify(found, true);
  EXPECT_TRUE(found);
  for (int32_t index = 0; index < 2; ++index)
    EXPECT_TRUE(Table->Indexes.GetIndex(index)->ReadRequiresRebuild());
  Reopen();
  EXPECT_EQ(Manager->ReadLastNumber(), 0);
  EXPECT_TRUE(Verification().empty());
  for (int32_t index = 0; index < 2; ++index)
    EXPECT_FALSE(Table->Indexes.GetIndex(index)->ReadRequiresRebuild());
}

}  // namespace
}  // namespace kdb::testing
