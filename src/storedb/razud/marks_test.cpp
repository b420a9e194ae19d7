#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/remote_directory/remote_directory.hpp"
#include "storedb/razud/razud.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// The two process-wide tables that tell readers a project changed: the
// activity marks and the project summary generations. Both answer the same
// questions, so one table of cases runs against each.
struct Table {
  const char* name;
  std::function<void(const fs::path&, std::string_view)> raise;
  std::function<std::uint64_t(const fs::path&, std::string_view)> read;
};
const std::vector<Table>& tables() {
  static const std::vector<Table> t{
      {"activity", razud::note_file_activity, razud::file_activity},
      {"summary", remote_directory::bump_generation, remote_directory::generation},
  };
  return t;
}

using Key = std::pair<std::string, std::string>;
struct Case {
  const char* what;
  std::vector<Key> raises;
  std::vector<std::pair<Key, std::uint64_t>> expect;
};

TEST(ChangeMarks, EachKeyCountsItsOwnRaises) {
  const std::vector<Case> cases{
      {"never raised", {}, {{{"/r", "p"}, 0}}},
      {"the first raise leaves 1", {{"/r", "p"}}, {{{"/r", "p"}, 1}}},
      {"two raises leave 2", {{"/r", "p"}, {"/r", "p"}}, {{{"/r", "p"}, 2}}},
      {"the same name in two folders counts apart",
       {{"/r", "p"}, {"/other", "p"}, {"/other", "p"}},
       {{{"/r", "p"}, 1}, {{"/other", "p"}, 2}}},
      {"two names in one folder count apart",
       {{"/r", "a"}, {"/r", "b"}, {"/r", "b"}, {"/r", "b"}},
       {{{"/r", "a"}, 1}, {{"/r", "b"}, 3}, {{"/r", "c"}, 0}}},
      {"a name that is a prefix of another is its own key",
       {{"/r", "p1"}},
       {{{"/r", "p"}, 0}, {{"/r", "p1"}, 1}, {{"/r/p", "1"}, 0}}},
  };
  int n = 0;
  for (const auto& table : tables())
    for (const auto& c : cases) {
      // The tables live for the process: every case gets folders of its own.
      const std::string prefix = "/marks-" + std::to_string(n++);
      for (const auto& [folder, name] : c.raises) table.raise(prefix + folder, name);
      for (const auto& [key, want] : c.expect)
        EXPECT_EQ(table.read(prefix + key.first, key.second), want) << table.name << ": " << c.what;
    }
}

// Raises from many threads at once are each counted: readers compare
// generations, so a lost raise would leave a stale value in use.
TEST(ChangeMarks, RaisesFromManyThreadsAreAllCounted) {
  for (const auto& table : tables()) {
    const fs::path folder = std::string("/threads-") + table.name;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          table.raise(folder, "shared");
          table.raise(folder, "own-" + std::to_string(t));
          (void)table.read(folder, "shared");
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(table.read(folder, "shared"), 4000u) << table.name;
    for (int t = 0; t < 8; ++t) EXPECT_EQ(table.read(folder, "own-" + std::to_string(t)), 500u) << table.name;
  }
}

TEST(ChangeMarks, TheSummaryTableSwitchedOffIgnoresRaisesAndKeepsItsGenerations) {
  ASSERT_TRUE(remote_directory::enabled());
  remote_directory::bump_generation("/off", "p");
  remote_directory::set_enabled(false);
  remote_directory::bump_generation("/off", "p");
  remote_directory::bump_generation("/off", "q");
  EXPECT_FALSE(remote_directory::enabled());
  EXPECT_EQ(remote_directory::generation("/off", "p"), 1u);
  EXPECT_EQ(remote_directory::generation("/off", "q"), 0u);
  remote_directory::set_enabled(true);
  remote_directory::bump_generation("/off", "p");
  EXPECT_EQ(remote_directory::generation("/off", "p"), 2u);
}

}  // namespace
}  // namespace rez
