// The build slot's report over a real slot folder: live and gone
// processes, the queue's order and the secrets hidden in commands.
#include "control/build_slot/build_slot.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"

using namespace rez;

namespace {

// The environment of a case: only these variables are set.
env::Lookup only_build_slot(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after this function returns.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// The rows cover the joining of words, both option forms and assignments, and the near misses that
// must stay readable: an empty value, an empty name, and names that are no valid variable name.
TEST(BuildSlot, HidesSecretValuesInCommands) {
  const struct {
    const char* cmd;
    const char* shown;
  } cases[] = {
      {"make  -j4\tall", "make -j4 all"},
      {"env GH_TOKEN=abc cargo --api-key s3cr3t --jobs 4 --password=hunter2 build",
       "env GH_TOKEN=… cargo --api-key … --jobs 4 --password=… build"},
      {"x A= =b 1A=c a-b=c", "x A= =b 1A=c a-b=c"},
      {"--token", "--token"},
      {"run --Secret x y", "run --Secret … y"},
      {"-- --=v --KEY=", "-- --=v --KEY=…"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_slot::hide_secrets(c.cmd), c.shown) << c.cmd;
}

TEST(BuildSlot, ReadsRecordsWithAValidPid) {
  const struct {
    const char* text;
    const char* view;  // null: dropped
  } cases[] = {
      {"pid=+42\r\nsince=100\nstate=running\nlabel=a=b\nnoise\n",
       R"({"pid":42,"since":100,"waitedSecs":50,"state":"running","cwd":"","label":"a=b","cmd":""})"},
      {"pid= 7 \nsince=900\npid=8", R"({"pid":8,"since":900,"waitedSecs":0,"state":"","cwd":"","label":"","cmd":""})"},
      {"pid=9\nsince=x", R"({"pid":9,"since":0,"waitedSecs":150,"state":"","cwd":"","label":"","cmd":""})"},
      {"pid=-42", nullptr},
      {"pid=4x", nullptr},
      {"pid=", nullptr},
      {"since=1", nullptr},
      {"pid=4294967296", nullptr},
  };
  for (const auto& c : cases) {
    // With now fixed at 150, since=100 waits 50, since=900 lies ahead and waits 0, and an
    // unreadable since counts as 0 and waits 150.
    auto v = build_slot::record_view(build_slot::parse_record(c.text), 150);
    if (!c.view) {
      EXPECT_FALSE(v) << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::to_json(*v), c.view) << c.text;
  }
}

TEST(BuildSlot, ReportsOnlyLiveHoldersAndWaitersInNameOrder) {
  rez::testing::TempDir t;
  const auto dir = t.path() / "heavy";
  env::ScopedLookup lookup(only_build_slot({{"HEAVY_DIR", dir.string()}}));
  {
    // Nothing has created the folder yet, so this is the report when both the holder file and the
    // queue are missing.
    auto s = build_slot::status();
    EXPECT_EQ(json::to_json(s),
              R"({"dir":")" + dir.string() + R"(","holder":null,"queue":[],"queueLength":0,"busy":false})");
  }
  // A process id that is surely gone: a child that has exited and been reaped.
  const pid_t gone = fork();
  // _exit leaves the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  int st = 0;
  // Without reaping, the child would stay a zombie whose id still exists, and is_live would count
  // it as running.
  waitpid(gone, &st, 0);
  const std::string me = std::to_string(getpid()), dead = std::to_string(gone);
  rez::testing::write_file(dir / "holder", "pid=" + dead + "\nstate=running\n");
  // The files are written out of name order, so a report in order of creation would fail the test.
  rez::testing::write_file(dir / "queue" / "003", "pid=" + me + "\nlabel=third\n");
  rez::testing::write_file(dir / "queue" / "001", "pid=" + me + "\nlabel=first\n");
  rez::testing::write_file(dir / "queue" / "002", "pid=" + dead + "\nlabel=second\n");
  // This record has a live process, so only its .tmp suffix keeps it out; if it were counted it
  // would sort first and take position 1.
  rez::testing::write_file(dir / "queue" / "000.tmp", "pid=" + me + "\nlabel=half\n");
  auto s = build_slot::status();
  EXPECT_FALSE(s.holder);
  EXPECT_FALSE(s.busy);
  // Must stop the test on a mismatch, since the lines below index two entries.
  ASSERT_EQ(s.queueLength, 2u);
  EXPECT_EQ(s.queue[0].label, "first");
  EXPECT_EQ(s.queue[0].position, 1u);
  EXPECT_EQ(s.queue[1].label, "third");
  // The gone 002 leaves no gap: the third file moves up to second place.
  EXPECT_EQ(s.queue[1].position, 2u);

  // A holder whose process runs: pid 1 always does (live even where it may not be signalled).
  rez::testing::write_file(dir / "holder", "pid=1\nstate=running\n");
  s = build_slot::status();
  ASSERT_TRUE(s.holder);
  EXPECT_TRUE(s.busy);
  // An unset position is left out of the JSON altogether, not written as null.
  EXPECT_EQ(json::to_value(*s.holder).find("position"), nullptr);
}

TEST(BuildSlot, ChoosesItsFolderFromTheEnvironment) {
  const struct {
    std::map<std::string, std::string> env;
    const char* dir;
  } cases[] = {
      {{{"HEAVY_DIR", "/h"}, {"XDG_RUNTIME_DIR", "/run/u"}}, "/h"},
      {{{"HEAVY_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/u"}}, "/run/u/rez-heavy"},
      {{{"TMPDIR", "/t"}}, "/t/rez-heavy-0"},
      {{{"TMPDIR", ""}}, "/tmp/rez-heavy-0"},
  };
  // A variable set to empty text counts as unset: an empty HEAVY_DIR falls through to
  // XDG_RUNTIME_DIR, and an empty TMPDIR to /tmp.
  for (const auto& c : cases) {
    env::ScopedLookup lookup(only_build_slot(c.env));
    EXPECT_EQ(build_slot::slot_dir(), std::filesystem::path(c.dir));
  }
}
