// Whether two folder texts name the same folder, and the keep-up's parts
// that need no running service.
#include <gtest/gtest.h>

#include <map>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace zs = rez::zavava_service;
namespace fs = std::filesystem;

TEST(ZavavaServiceSameRoot, SeparatorsThenTheFoldersThemselves) {
  rez::testing::TempDir t;
  fs::create_directories(t.path() / "r/sub");
  fs::create_symlink(t.path() / "r", t.path() / "link");
  const std::string r = (t.path() / "r").string();
  struct Case {
    std::string a, b;
    bool windows, same;
  } cases[] = {
      {r, r, false, true},
      {"C:\\Projects\\x", "C:/Projects/x", true, true},
      {"C:\\Projects\\x", "C:/Projects/x", false, true},  // every "/" turned into "\"
      {r + "/", r, false, true},                           // the same existing folder
      {r + "/sub/..", r, false, true},
      {(t.path() / "link").string(), r, false, true},     // a link resolves to its folder
      {r, (t.path() / "r/sub").string(), false, false},
      {r + "/missing/..", r + "/missing/..", false, true}, // the same text
      {r + "/missing", r + "/missing/", false, false},     // neither resolves
      {r, r.substr(0, r.size() - 1) + "R", false, false},  // case counts
  };
  for (const auto& c : cases) EXPECT_EQ(zs::same_root(c.a, c.b, c.windows), c.same) << c.a << " | " << c.b;
}

TEST(ZavavaServiceEnsure, AnAnsweringServiceIsLeftAndAMissingProgramIsSaid) {
  rez::testing::TempDir home;
  std::map<std::string, std::string> vars{{"HOME", home.path().string()}};
  rez::env::ScopedLookup lookup([&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  int asked = 0;
  zs::Probe up{[&asked] { return ++asked, true; }, [] { return std::uint16_t(7490); }};
  auto running = zs::ensure("/tmp/root", true, up);
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(running->find("answering")->as_bool(), true);
  EXPECT_EQ(running->find("message")->as_string(), "The graph daemon is running.");
  EXPECT_TRUE(running->find("pid")->is_null());

  zs::Probe down{[] { return false; }, [] { return std::uint16_t(7481); }};
  EXPECT_EQ(zs::installed_program(), home.path() / ".local/bin/doz-irodaz");
  auto missing = zs::ensure("/tmp/root", true, down);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "the graph daemon does not answer for /tmp/root, and doz-irodaz is not installed at " +
                (home.path() / ".local/bin/doz-irodaz").string() + ": install it, or run doz-irodaz --root /tmp/root");
  // A folder where the program should be is no program either.
  fs::create_directories(home.path() / ".local/bin/doz-irodaz");
  EXPECT_FALSE(zs::ensure("/tmp/root", true, down));
}

TEST(ZavavaServiceEnsure, TheStartedServiceGetsItsOwnFewVariables) {
  std::map<std::string, std::string> vars{{"HOME", "/home/u"},        {"PATH", "/usr/bin"},
                                          {"LANG", "C.UTF-8"},        {"MACHINE_TOKEN", "secret"},
                                          {"REZ_DEV", "1"},           {"XDG_RUNTIME_DIR", "/run/user/1"},
                                          {"DOZ_IRODAZ_PORT", "7500"}};
  rez::env::ScopedLookup lookup([&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(zs::start_environment("/p"), (Env{{"HOME", "/home/u"},
                                              {"REZ_PROJECTS_DIR", "/p"},
                                              {"DOZ_IRODAZ_PORT", "7500"},
                                              {"PATH", "/usr/bin"},
                                              {"LANG", "C.UTF-8"},
                                              {"XDG_RUNTIME_DIR", "/run/user/1"}}));
  vars["DOZ_IRODAZ_PORT"] = "0";  // a port of 0 is no port
  EXPECT_EQ(zs::start_environment("/p").size(), 5u);
  EXPECT_EQ(zs::log_file("/p"), fs::path("/p/.rez/zavava/started-by-rez.log"));
  EXPECT_EQ(zs::started_message("Started", true, 7490), "Started; it answers on 127.0.0.1:7490.");
  EXPECT_EQ(zs::started_message("Restarted", false, 7490),
            "Restarted, but it does not answer yet. Show the logs if it stays that way.");
}

TEST(ZavavaServiceEnsure, TheWaitAsksUntilItAnswersOrTheLimitPasses) {
  int asked = 0;
  zs::Probe third{[&asked] { return ++asked == 3; }, [] { return std::uint16_t(1); }};
  EXPECT_TRUE(zs::wait_until_answers(third, std::chrono::seconds(5)));
  EXPECT_EQ(asked, 3);
  asked = 0;
  zs::Probe never{[&asked] { return ++asked, false; }, [] { return std::uint16_t(1); }};
  EXPECT_FALSE(zs::wait_until_answers(never, std::chrono::milliseconds(500)));
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 3);  // at most at 0, 300 and 600 ms
}
