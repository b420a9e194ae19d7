/*
 * Checks how a library is prepared for Storybook and how the service words its commands, reads a
 * port and answers while nothing runs. No Storybook is started: the first test works on files in a
 * temporary folder, the others on returned values alone.
 */
#include "ui/storybook_service/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.hpp"
#include "ui/storybook_service/service.hpp"

namespace rez::storybook_service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The library is completed step by step, and each call shows what is still missing: main is asked
// for before package.json.
TEST(StorybookConfig, MainPreviewAndTheAddon) {
  testing::TempDir dir;
  EXPECT_EQ(prepare_config(dir.path()).error().message,
            "the library has no .storybook/main (it is a Storybook project: `npm create storybook`)");
  write_file(dir / ".storybook/main.js", "export default {};\n");
  write_file(dir / ".storybook/preview.tsx", "export default {};\n");
  write_file(dir / ".storybook/preview.js", "export default {};\n");
  EXPECT_TRUE(prepare_config(dir.path()).error().message.starts_with("the library has no package.json ("));
  write_file(dir / "package.json", R"({"name":"lib","private":true})");
  auto made = prepare_config(dir.path());
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(*made, dir / ".rez/storybook");
  // The generated main lies two folders below the library, hence the "../../" to reach the
  // library's own.
  EXPECT_NE(read_file(*made / "main.ts").find("import base from \"../../.storybook/main.js\";"), std::string::npos);
  EXPECT_EQ(read_file(*made / "preview.tsx").size(), 94u);
  // With both preview.tsx and preview.js in the library, only the first is taken over.
  EXPECT_FALSE(fs::exists(*made / "preview.js"));
  EXPECT_EQ(read_file(*made / ".gitignore"), "*\n");
  EXPECT_EQ(read_file(dir / "package.json"),
            "{\n  \"name\": \"lib\",\n  \"private\": true,\n  \"devDependencies\": {\n    \"@storybook/addon-mcp\": "
            "\"10.6.5\"\n  }\n}\n");
  // A second run with nothing changed must leave both files unwritten, which their times show.
  auto before = fs::last_write_time(*made / "main.ts");
  auto pkg_before = fs::last_write_time(dir / "package.json");
  ASSERT_TRUE(prepare_config(dir.path()).has_value());
  EXPECT_EQ(fs::last_write_time(*made / "main.ts"), before);
  EXPECT_EQ(fs::last_write_time(dir / "package.json"), pkg_before);

  // An add-on already named under dependencies counts as present: the version "9" stays and the
  // text is not even reformatted.
  write_file(dir / "package.json", R"({"dependencies":{"@storybook/addon-mcp":"9"}})");
  ASSERT_TRUE(prepare_config(dir.path()).has_value());
  EXPECT_EQ(read_file(dir / "package.json"), R"({"dependencies":{"@storybook/addon-mcp":"9"}})");
  // A package.json that cannot be parsed is left as it is and does not make the preparation fail.
  write_file(dir / "package.json", "not json");
  ASSERT_TRUE(prepare_config(dir.path()).has_value());
  EXPECT_EQ(read_file(dir / "package.json"), "not json");
}

TEST(StorybookConfig, TheCommandLines) {
  const auto r = default_runner();
  // The space in "/s b" stays inside one argument, as the command is a list of words and not a
  // shell line.
  EXPECT_EQ(r.dev("/s b", "C", 6006),
            (std::vector<std::string>{"node", "/s b/node_modules/storybook/dist/bin/dispatcher.js", "dev", "-p", "6006",
                                      "--host", "127.0.0.1", "--no-open", "--ci", "-c", "C"}));
  EXPECT_EQ(r.build("/s", "C", "/s/out"),
            (std::vector<std::string>{"node", "/s/node_modules/storybook/dist/bin/dispatcher.js", "build", "-o",
                                      "/s/out", "-c", "C", "--quiet"}));
}

TEST(StorybookConfig, PortsAndTheStoppedState) {
  EXPECT_EQ(wanted_port("+6006"), 6006);
  // Above 65535, the highest port. Like "60a" and no value at all it gives 0, which leaves the
  // choice to the system.
  EXPECT_EQ(wanted_port("70000"), 0);
  EXPECT_EQ(wanted_port("60a"), 0);
  EXPECT_EQ(wanted_port(std::nullopt), 0);
  // Holds only while no test in this process has started a viewer, since the state is shared by
  // the whole process.
  EXPECT_FALSE(is_running());
  EXPECT_EQ(stop().as_object().find("running")->as_bool(), false);
}

}  // namespace
}  // namespace rez::storybook_service
