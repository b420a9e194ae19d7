// The Storybook service on real children: its start, idle stop and static
// build; and a server that writes far more than the service keeps leaves
// only the last 32768 bytes of its output in the log, cut at a character.
#include "ui/storybook_service/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"

namespace rez::storybook_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the service registered in the MCP catalogue, by root and id.
struct SbCatalogue {
  std::mutex mu;
  std::map<std::string, std::string> entries;  // "<root>|<id>" -> url

  void install() {
    set_mcp_catalogue(McpCatalogue{
        [this](const fs::path& root, std::string_view id, std::string_view url) -> Status {
          std::lock_guard lock(mu);
          entries[root.string() + "|" + std::string(id)] = std::string(url);
          return {};
        },
        [this](const fs::path& root, std::string_view id) -> Status {
          std::lock_guard lock(mu);
          entries.erase(root.string() + "|" + std::string(id));
          return {};
        },
        [this](const fs::path& root, std::string_view id) {
          std::lock_guard lock(mu);
          return entries.contains(root.string() + "|" + std::string(id));
        }});
  }
  std::optional<std::string> url(const fs::path& root) {
    std::lock_guard lock(mu);
    auto it = entries.find(root.string() + "|storybook");
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

// A library the start takes as it is: its Storybook main, a package.json
// that already names the MCP add-on, Storybook already installed.
struct SbLibrary {
  testing::TempDir dir;
  SbLibrary() {
    testing::write_file(dir / ".storybook/main.ts", "export default { stories: [] };\n");
    testing::write_file(dir / "package.json", R"({"devDependencies":{"@storybook/addon-mcp":"10.6.5"}})");
    fs::create_directories(dir / "node_modules/storybook");
    env::set_process("REZ_HARNESS_NO_SCOPE", "1");
  }
  fs::path root() const { return dir / "projects"; }
};

// Storybook stand-in: a real child that listens on its port until the
// stop file appears.
void sb_use_listener() {
  StorybookRunner r = default_runner();
  r.dev = [](const fs::path& lib, const fs::path&, std::uint16_t port) {
    return std::vector<std::string>{
        "python3", "-c",
        "import os, socket, sys, time\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8)\n"
        "print('listening', flush=True)\n"
        "while not os.path.exists(sys.argv[2]): time.sleep(0.05)\n",
        std::to_string(port), (lib / "stop").string()};
  };
  set_runner(r);
}

std::int64_t sb_number(const json::Value& v, std::string_view key) {
  const json::Value* n = v.as_object().find(key);
  return n->kind() == json::Kind::Uint ? static_cast<std::int64_t>(n->as_uint()) : n->as_int();
}
bool sb_running(const json::Value& v) { return v.as_object().find("running")->as_bool(); }

TEST(StorybookService, AStorybookThatEndsBeforeItListensIsReportedWithItsLastLines) {
  SbLibrary lib;
  SbCatalogue seen;
  seen.install();
  StorybookRunner r = default_runner();
  r.dev = [](const fs::path&, const fs::path&, std::uint16_t) {
    return std::vector<std::string>{"sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i; done; exit 1"};
  };
  set_runner(r);
  auto started = start("global", lib.dir.path(), lib.root());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message,
            "Storybook stopped with 1 before it was ready:\nline3\nline4\nline5\nline6\nline7\nline8\nline9\nline10");
  EXPECT_FALSE(is_running());
  EXPECT_FALSE(seen.url(lib.root()));
  EXPECT_FALSE(start("Global", lib.dir.path(), lib.root()).has_value());
}

TEST(StorybookService, RunsOnceStopsWhenIdleAndForgetsOneThatEnded) {
  SbLibrary lib;
  SbCatalogue seen;
  seen.install();
  sb_use_listener();

  auto first = start("global", lib.dir.path(), lib.root());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::int64_t port = sb_number(*first, "port");
  EXPECT_EQ(seen.url(lib.root()), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_TRUE(is_running());

  // Unused for a while, then seen by a viewer: only the touch moves the idle stop.
  std::this_thread::sleep_for(1100ms);
  EXPECT_LE(sb_number(status(false), "idleLeftSecs"), 1799);
  EXPECT_EQ(sb_number(status(true), "idleLeftSecs"), 1800);
  // A second start of the same library is the same Storybook.
  auto again = start("global", lib.dir.path(), lib.root());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(sb_number(*again, "port"), port);

  const auto now = std::chrono::steady_clock::now();
  idle_tick(now + 1790s);
  EXPECT_TRUE(is_running());
  idle_tick(now + 1830s);
  EXPECT_FALSE(is_running());
  EXPECT_FALSE(seen.url(lib.root())) << "the idle stop takes its MCP address away";
  EXPECT_FALSE(sb_running(status(false)));

  // One that ends by itself is noticed by the next status read.
  ASSERT_TRUE(start("global", lib.dir.path(), lib.root()).has_value());
  ASSERT_TRUE(seen.url(lib.root()));
  testing::write_file(lib.dir / "stop", "");
  const auto until = std::chrono::steady_clock::now() + 10s * testing::kTimeScale;
  while (sb_running(status(false)) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sb_running(status(false)));
  EXPECT_FALSE(seen.url(lib.root()));

  // An address an earlier run left behind goes while nothing runs.
  seen.entries[lib.root().string() + "|storybook"] = "http://127.0.0.1:1/mcp";
  drop_stale_registration(lib.root());
  EXPECT_FALSE(seen.url(lib.root()));
  EXPECT_FALSE(sb_running(stop()));
}

TEST(StorybookService, TheStaticBuildWritesItsSiteOrSaysWhyNot) {
  SbLibrary lib;
  struct Case {
    const char* script;  // the build, run in the library with the output folder as $1
    bool installed;      // node_modules/storybook is there
    std::string said;    // empty: the site is built; {out} is the output folder
  } cases[] = {
      {"mkdir -p \"$1\" && echo '<p>ok</p>' > \"$1/index.html\"", true, ""},
      {"for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i; done; exit 2", true,
       "storybook build failed: `sh -c for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i; done; exit 2 build {out}` exited with "
       "2\nline3\nline4\nline5\nline6\nline7\nline8\nline9\nline10"},
      {"exit 0", true, "storybook build wrote no index.html"},
      {"exit 0", false, "install failed: no registry here"},
  };
  for (const auto& c : cases) {
    fs::remove_all(lib.dir / "storybook-static");
    if (c.installed) fs::create_directories(lib.dir / "node_modules/storybook");
    else fs::remove_all(lib.dir / "node_modules/storybook");
    bool install_ran = false;
    StorybookRunner r = default_runner();
    r.build = [&](const fs::path&, const fs::path&, const fs::path& out) {
      return std::vector<std::string>{"sh", "-c", c.script, "build", out.string()};
    };
    r.install = [&](const fs::path&, const std::function<void(std::string_view)>&) -> Status {
      install_ran = true;
      return fail("no registry here");
    };
    set_runner(r);
    auto built = publish(lib.dir.path());
    EXPECT_EQ(install_ran, !c.installed) << c.script;
    if (c.said.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error().message;
      EXPECT_EQ(built->path, lib.dir / "storybook-static");
      EXPECT_EQ(testing::read_file(built->path / "index.html"), "<p>ok</p>\n");
    } else {
      ASSERT_FALSE(built.has_value()) << c.script;
      std::string said = c.said;
      if (auto at = said.find("{out}"); at != std::string::npos) said.replace(at, 5, (lib.dir / "storybook-static").string());
      EXPECT_EQ(built.error().message, said);
    }
  }
  EXPECT_EQ(publish(lib.dir / "nope").error().message, "the library folder " + (lib.dir / "nope").string() + " does not exist");
}

TEST(StorybookServer, ItsLogKeepsTheLastBytesOfAChattyServer) {
  testing::TempDir d;
  testing::ScopedEnv no_scope("REZ_HARNESS_NO_SCOPE", "1");
  testing::ScopedEnv port("REZ_STORYBOOK_PORT", std::nullopt);
  const fs::path lib = d / "library";
  fs::create_directories(lib / "node_modules" / "storybook");
  testing::write_file(lib / ".storybook" / "main.js", "export default {};\n");
  testing::write_file(lib / "package.json", "{\"name\":\"lib\"}\n");
  const fs::path script = testing::source_dir() / "src/ui/storybook_service/testdata/chatty-storybook.py";
  StorybookRunner r = default_runner();
  r.dev = [script](const fs::path&, const fs::path&, std::uint16_t port) {
    return std::vector<std::string>{"/usr/bin/python3", script.string(), "-p", std::to_string(port)};
  };
  set_runner(r);
  struct Reset {
    ~Reset() {
      (void)stop();
      set_runner(default_runner());
    }
  } reset;

  auto started = start("global", lib, d / "root");
  ASSERT_TRUE(started) << started.error().message;
  std::string log;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10) * testing::kTimeScale;
  while (std::chrono::steady_clock::now() < until) {
    log = status(false).as_object().find("log")->as_string();
    if (log.ends_with("last line of the chatter\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(log.ends_with("last line of the chatter\n")) << log.size();
  // Some 200 KB were written: the log holds the last 32768 bytes, or one
  // fewer where the cut fell inside a two-byte character.
  EXPECT_LE(log.size(), 32768u);
  EXPECT_GE(log.size(), 32767u);
  const auto first = static_cast<unsigned char>(log.front());
  EXPECT_FALSE(first >= 0x80 && first < 0xC0) << "the log never starts inside a character";
  EXPECT_NE(log.find("éé\n"), std::string::npos);
}

}  // namespace
}  // namespace rez::storybook_service
