// The table of seats' last notes: what a seat recorded last wins, blank
// records change nothing, the work history answers only for a seat the
// table does not hold, and a full table lets its oldest note go.
#include "seats/seat_notes/seat_notes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace sn = rez::seat_notes;

namespace {

TEST(SeatNotes, TheLastRecordedNoteWinsAndTheHistoryAnswersOnlyWithoutOne) {
  int asked = 0;
  auto history = [&]() -> std::optional<std::string> {
    ++asked;
    return std::string("from history");
  };
  struct Step {
    const char* what;
    std::string seat, note;  // recorded first, unless the seat is empty
    std::string read;
    std::optional<std::string> want;
    int asked_after;
  } steps[] = {
      {"nothing recorded", "", "", "w1", "from history", 1},
      {"a note", "w1", "  built it  ", "w1", "built it", 1},
      {"read with spaces", "", "", " w1 ", "built it", 1},
      {"a later note", "w1", "tested it", "w1", "tested it", 1},
      {"a blank note", "w1", " \t ", "w1", "tested it", 1},
      {"a blank seat", " ", "lost", "w2", "from history", 2},
      {"names compare exactly", "", "", "W1", "from history", 3},
      {"a blank seat reads none", "", "", "  ", std::nullopt, 3},
  };
  for (const auto& s : steps) {
    if (!s.note.empty()) sn::record(s.seat, s.note);
    EXPECT_EQ(sn::last_note(s.read, history), s.want) << s.what;
    EXPECT_EQ(asked, s.asked_after) << s.what;
  }
  EXPECT_EQ(sn::last_note("w9", nullptr), std::nullopt);
  sn::forget("w1");
  EXPECT_EQ(sn::recorded("w1"), std::nullopt);
  EXPECT_EQ(sn::last_note("w1", history), "from history");
}

TEST(SeatNotes, AFullTableLetsTheOldestNoteGoAndWritersAtOnceLoseNone) {
  for (std::size_t i = 0; i < sn::kKept; ++i) sn::record("full-" + std::to_string(i), "n" + std::to_string(i));
  sn::record("full-0", "again");  // now the newest
  sn::record("full-new", "x");
  EXPECT_EQ(sn::recorded("full-0"), "again");
  EXPECT_EQ(sn::recorded("full-1"), std::nullopt) << "the oldest note made room";
  EXPECT_EQ(sn::recorded("full-new"), "x");
  EXPECT_EQ(sn::recorded("full-2"), "n2");

  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) {
        sn::record("t" + std::to_string(w), std::to_string(i));
        (void)sn::recorded("t" + std::to_string((w + 1) % 4));
      }
    });
  for (auto& t : writers) t.join();
  for (int w = 0; w < 4; ++w) EXPECT_EQ(sn::recorded("t" + std::to_string(w)), "199");
}

}  // namespace
