// The running Storybook on a real child: a server that writes far more than
// the service keeps leaves only the last 32768 bytes of its output in the
// log, cut at a character, however much more it writes.
#include "ui/storybook_service/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"

namespace rez::storybook_service {
namespace {

namespace fs = std::filesystem;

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
