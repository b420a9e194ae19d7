#include <gtest/gtest.h>

#include <filesystem>

#include "orchestration/engine_node/engine_node.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace en = rez::engine_node;
namespace fs = std::filesystem;
using rez::testing::ScopedEnv;

namespace {

TEST(EngineNode, MajorVersions) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"v22.19.0", 22}, {" 20.11.1 ", 20}, {"vv18", 18}, {"+7.1", 7}, {"node", std::nullopt},
      {"", std::nullopt}, {"4294967296.0", std::nullopt}, {"-3.0", std::nullopt}, {"4294967295", 4294967295u},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(en::major_version(t), want) << t;
}

class EngineNodeFiles : public ::testing::Test {
 protected:
  rez::testing::TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv node_env{"REZ_NODE", std::nullopt};
  ScopedEnv path_env{"PATH", (dir / "bin").string()};
  // A program that prints `version` for --version.
  std::string node_at(const std::string& rel, const std::string& version) {
    const fs::path p = dir / rel;
    rez::testing::write_file(p, "#!/bin/sh\necho '" + version + "'\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
};

TEST_F(EngineNodeFiles, ChecksANamedNode) {
  const std::string good = node_at("a/node", "v22.19.0");
  const std::string old = node_at("b/node", "v18.20.0");
  const std::string bare = node_at("c/node", "22.1.0");
  const std::string misnamed = node_at("d/node22.exe", "v22.0.0");
  rez::testing::write_file(dir / "e/node", "");
  const std::pair<std::string, std::string> refusals[] = {
      {"node", "node is not a full path: name the node program with its whole path (for example /usr/bin/node)"},
      {(dir / "none/node").string(), (dir / "none/node").string() + " is not a file"},
      {(dir / "e/node").string(), (dir / "e/node").string() + " cannot run: it has no permission to execute"},
      {misnamed, misnamed + " is not called node: name the program the PATH would find as `node` (the engine starts it "
                            "by that name)"},
      {bare, bare + " printed '22.1.0' for `--version`: it is not a node program"},
      {old, old + " is Node 18.20.0: the features engine needs Node 20 or newer"},
  };
  for (const auto& [path, sentence] : refusals) {
    EXPECT_EQ(en::set_node(path), std::optional<std::string>(sentence)) << path;
    EXPECT_FALSE(fs::exists(en::engine_json_path()));
  }
  ASSERT_EQ(en::set_node("  " + good + " "), std::nullopt);
  EXPECT_EQ(rez::testing::read_file(en::engine_json_path()), "{\n  \"node\": \"" + good + "\"\n}\n");
  auto st = en::status();
  EXPECT_EQ(rez::json::write(st),
            R"({"configured":")" + good + R"(","configuredProblem":null,"fromEnv":false,"found":{"path":")" + good +
                R"(","version":"v22.19.0"},"minimum":20,"ok":true,"problem":null})");
  EXPECT_EQ(en::node_path().substr(0, (dir / "a").string().size() + 1), (dir / "a").string() + ":");
  // REZ_NODE wins when it names a file, with blanks around it.
  {
    ScopedEnv e{"REZ_NODE", " " + old + " "};
    auto s = en::status();
    EXPECT_EQ(rez::json::write(*s.as_object().find("fromEnv")), "true");
    EXPECT_NE(s.as_object().find("problem")->get_string()->find("REZ_NODE in the app's environment names this node"),
              std::string::npos);
  }
  {
    ScopedEnv e{"REZ_NODE", (dir / "missing").string()};
    EXPECT_EQ(en::saved_node(), std::optional<std::string>(good));
  }
  ASSERT_EQ(en::set_node(std::string("   ")), std::nullopt);
  EXPECT_FALSE(fs::exists(en::engine_json_path()));
  EXPECT_EQ(en::set_node(std::nullopt), std::nullopt);
}

TEST_F(EngineNodeFiles, NodeOnThePathOrNone) {
  auto none = en::status();
  EXPECT_EQ(rez::json::write(*none.as_object().find("found")), "null");
  EXPECT_TRUE(none.as_object().find("problem")->get_string()->starts_with("No node was found."));
  node_at("bin/node", "v18.0.0");
  auto old = en::status();
  EXPECT_EQ(rez::json::write(*old.as_object().find("ok")), "false");
  EXPECT_TRUE(old.as_object().find("problem")->get_string()->starts_with(
      "Node 20 or newer is needed to run the features engine (`mg`)"));
}

}  // namespace
