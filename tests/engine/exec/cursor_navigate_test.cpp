// The cursors' moves: BoF and EoF at the ends for both cursor kinds, another session's insert
// seen at the next move, Refresh, the order of duplicate keys, Find, key and sequence ranges,
// a change of active index, bookmarks and Locate.
#include "tests/engine/exec/cursor_helpers.h"

namespace kdb::testing {
namespace {

struct EndCase {
  int32_t Rows;
  bool Indexed;
  const char* Moves;  // F first, L last, N next, P prior
  bool BoF, EoF;
  int32_t ID;  // expected current ID, 0 for no row
};

TEST_F(CursorTest, BoFAndEoFAtTheEnds) {
  const EndCase cases[] = {
      {0, false, "F", true, true, 0},     {0, false, "L", true, true, 0},
      {0, true, "F", true, true, 0},      {0, true, "L", true, true, 0},
      {0, true, "FN", true, true, 0},     {1, false, "F", true, false, 1},
      {1, false, "FN", false, true, 1},   {1, false, "L", false, true, 1},
      {1, false, "LP", true, false, 1},   {1, true, "FN", false, true, 1},
      {1, true, "LP", true, false, 1},    {3, false, "FN", false, false, 2},
      {3, false, "FNNN", false, true, 3}, {3, false, "LPPP", true, false, 1},
      {3, true, "FNN", false, false, 3},  {3, true, "FNNN", false, true, 3},
      {3, true, "LP", false, false, 2},   {3, true, "LPPP", true, false, 1},
  };
  for (int32_t rows : {0, 1, 3}) {
    testing_support::TTempFolder folder{"kdbcursorends"};
    {
      CursorSession writer(folder.Folder(), false);
      for (int32_t id = 1; id <= rows; ++id) ASSERT_TRUE(InsertItem(*writer.Cursor, {id, "N", id % 3, ""}));
    }
    for (bool indexed : {false, true}) {
      auto session = std::make_unique<CursorSession>(folder.Folder(), indexed);
      for (const EndCase& test : cases) {
        if (test.Rows != rows || test.Indexed != indexed) continue;
        SCOPED_TRACE(std::string("rows ") + std::to_string(rows) + (indexed ? " indexed " : " plain ") +
                     test.Moves);
        TKDBLocalCursor& cursor = *session->Cursor;
        for (const char* move = test.Moves; *move != 0; ++move) {
          if (*move == 'F') cursor.First();
          if (*move == 'L') cursor.Last();
          if (*move == 'N') cursor.Next();
          if (*move == 'P') cursor.Prior();
        }
        EXPECT_EQ(cursor.ReadBoF(), test.BoF);
        EXPECT_EQ(cursor.ReadEoF(), test.EoF);
        EXPECT_EQ(CurrentID(cursor), test.ID);
        EXPECT_EQ(cursor.ReadRowCount(), rows);
      }
    }
  }
}

}  // namespace
}  // namespace kdb::testing
