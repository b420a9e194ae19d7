// rezdev razud captured run as a child process: what a program left in its
// group ends with it; output held open from outside the group is cut off
// after the drain with the note saying so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/json_at.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "kg/razud/test_scripts.hpp"

namespace {

namespace fs = std::filesystem;
using rez::testing::rezdev;

TEST(RazudCli, CapturedEndsWithTheGroupAndNotesWhatStayedOpen) {
  REZ_NEED_REZDEV();
  rez::testing::TempDir d;
  const fs::path f = d.path();
  auto script = [&](const char* name, const std::string& body) { return rez::razud_testing::sh_script(f, name, body); };
  auto gone = [](const fs::path& pid_file) { return !rez::razud_testing::still_alive(pid_file); };
  using clock = std::chrono::steady_clock;

  const std::string left = script("leaves-child", "sleep 30 & echo $! > '" + (f / "left.pid").string() + "'\necho out\n");
  auto t0 = clock::now();
  auto r = rezdev("razud captured --limit 30 -- '" + left + "'");
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(10));
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = rez::json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_TRUE(rez::testing::json_at(*v, {"success"}).as_bool()) << r.out;
  EXPECT_EQ(rez::testing::json_at(*v, {"stdout"}).as_string(), "out\n");
  EXPECT_EQ(rez::testing::json_at(*v, {"stderr"}).as_string(), "");
  // Killed with its group when the run ended; a loaded machine may take a
  // moment to reap it.
  for (int i = 0; i < 100 * rez::testing::kTimeScale && !gone(f / "left.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone(f / "left.pid")) << "the sleep it left ended with it";

  const std::string escapes =
      script("escapes", "P='" + (f / "esc.pid").string() +
                            "'\nsetsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$P\" &\n"
                            "while [ ! -s \"$P\" ]; do sleep 0.05; done\n");
  r = rezdev("razud captured --limit 30 -- '" + escapes + "'");
  ::kill(static_cast<pid_t>(std::stol(rez::testing::read_file(f / "esc.pid"))), SIGKILL);
  ASSERT_EQ(r.code, 0) << r.err;
  v = rez::json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_TRUE(rez::testing::json_at(*v, {"stderr"})
                  .as_string()
                  .ends_with("\n(the output was still open after razud ended: a process it started holds it; the rest "
                             "is not shown)"))
      << r.out;
}

}  // namespace
