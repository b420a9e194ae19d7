// Antigravity's refresh passes against a real projects root: only the
// folders the system wrote Antigravity files into before are written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "seats/materialize/agy.hpp"
#include "seats/materialize/data_plane.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"

namespace rez::materialize::agy {
namespace {

using rez::testing::read_file;
using rez::testing::write_file;

// A plain project whose agents work in its own folder, with the servers it
// enables.
fs::path plain_project(const fs::path& root, const std::string& id, const std::string& mcp) {
  write_file(root / id / "project.json",
             R"({"meta":{"id":")" + id + R"(","title":")" + id + R"("},"ai":{"skills":[],"mcp":[)" + mcp + "]}}");
  return fs::canonical(root / id);
}

bool lists_server(const fs::path& folder, const std::string& name) {
  auto v = json::parse(read_file(folder / ".agents" / "mcp_config.json"));
  const json::Value* servers = v && v->is_object() ? v->find("mcpServers") : nullptr;
  return servers && servers->is_object() && servers->find(name);
}

// REZ_SESSION_START for one scope.
struct SessionStartSwitch {
  std::optional<std::string> was;
  explicit SessionStartSwitch(const char* value) {
    if (const char* v = std::getenv("REZ_SESSION_START")) was = v;
    rez::env::set_process("REZ_SESSION_START", value);
  }
  ~SessionStartSwitch() {
    if (was) rez::env::set_process("REZ_SESSION_START", was->c_str());
    else rez::env::unset_process("REZ_SESSION_START");
  }
};

TEST(AgyRefresh, OnlyFoldersWrittenBeforeAreWrittenAgain) {
  rez::testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string persons_servers = R"({"mcpServers":{"mine":{"command":"my-server"}}})";
  const std::string persons_skills = R"({"entries":[{"path":"skills"}]})";
  const std::string edited = R"({"mcpServers":{}})";

  struct Case {
    std::string id;
    bool prepared;             // the system wrote its files there before
    bool persons_files;        // the folder holds the person's own .agents files
    bool edit_after;           // the person edited the servers file since
    bool seat_record_only;     // the record names a seat's file, no .agents file
    bool refreshed;            // in refresh_all's answer
    bool lists_docs;           // the servers file then lists the new server
  };
  const Case cases[] = {
      {"prepared", true, false, false, false, true, true},
      {"edited", true, false, true, false, true, false},
      {"never", false, false, false, false, false, false},
      {"persons", false, true, false, true, false, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = plain_project(root, c.id, R"("rez")");
    if (c.persons_files) {
      write_file(folder / ".agents" / "mcp_config.json", persons_servers);
      write_file(folder / ".agents" / "skills.json", persons_skills);
    }
    if (c.seat_record_only)
      write_file(folder / ".rez" / "materialized.json",
                 R"({")" + (folder / ".mcp.json").string() + R"(":")" + std::string(64, '0') + R"("})");
    if (c.prepared) {
      auto done = prepare(root, c.id, folder);
      ASSERT_TRUE(done) << c.id << ": " << done.error().message;
      ASSERT_TRUE(lists_server(folder, "rez")) << c.id;
    }
    if (c.edit_after) write_file(folder / ".agents" / "mcp_config.json", edited);
  }

  // A server joins the catalogue and every project enables it.
  ASSERT_TRUE(add_data_entry(root, "docs", "https://docs.example.com/mcp", "http", {}));
  for (const Case& c : cases) plain_project(root, c.id, R"("docs","rez")");
  {
    SessionStartSwitch off("off");
    EXPECT_TRUE(refresh_all(root).empty());
    EXPECT_FALSE(lists_server(fs::canonical(root / "prepared"), "docs"));
  }

  std::vector<std::string> want;
  for (const Case& c : cases)
    if (c.refreshed) want.push_back(c.id);
  std::sort(want.begin(), want.end());  // the list is in id order
  EXPECT_EQ(refresh_all(root), want);
  for (const Case& c : cases) {
    const fs::path folder = fs::canonical(root / c.id);
    EXPECT_EQ(lists_server(folder, "docs"), c.lists_docs) << c.id;
    if (c.persons_files) {
      EXPECT_EQ(read_file(folder / ".agents" / "mcp_config.json"), persons_servers) << c.id;
      EXPECT_EQ(read_file(folder / ".agents" / "skills.json"), persons_skills) << c.id;
      EXPECT_FALSE(fs::exists(folder / ".claude")) << c.id;
    }
    if (!c.prepared && !c.persons_files) EXPECT_FALSE(fs::exists(folder / ".agents")) << c.id;
    if (c.edit_after) EXPECT_EQ(read_file(folder / ".agents" / "mcp_config.json"), edited) << c.id;
  }

  // The server leaves the catalogue: the system's own file follows.
  ASSERT_TRUE(remove_data_entry(root, "docs"));
  EXPECT_EQ(refresh_all(root), want);
  EXPECT_FALSE(lists_server(fs::canonical(root / "prepared"), "docs"));
  EXPECT_TRUE(lists_server(fs::canonical(root / "prepared"), "rez"));
}

TEST(AgyRefresh, OneFolderOnlyWhenItsOwnFilesAreRecorded) {
  rez::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path folder = plain_project(root, "p1", R"("rez")");
  auto project = project::get(root, "p1");
  ASSERT_TRUE(project) << project.error().message;

  // Nothing written there yet: nothing is written now.
  EXPECT_FALSE(refresh_if_materialized(root, "p1", folder, *project));
  EXPECT_FALSE(fs::exists(folder / ".agents"));
  ASSERT_TRUE(prepare(root, "p1", folder));

  // Another folder of the same project was never written into.
  const fs::path other = fs::canonical(dir.path()) / "elsewhere";
  fs::create_directories(other);
  EXPECT_FALSE(refresh_if_materialized(root, "p1", other, *project));
  EXPECT_FALSE(fs::exists(other / ".agents"));

  // Written before: the pass runs, with nothing new to write.
  auto again = refresh_if_materialized(root, "p1", folder, *project);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->written.empty());
  EXPECT_TRUE(again->warnings.empty()) << again->warnings.front();
  EXPECT_EQ(again->mcp, std::vector<std::string>{"rez"});

  // An id that is not a project's, and a switched-off start, give none.
  EXPECT_FALSE(refresh_if_materialized(root, "Not An Id", folder, *project));
  SessionStartSwitch off("0");
  EXPECT_FALSE(refresh_if_materialized(root, "p1", folder, *project));
}

}  // namespace
}  // namespace rez::materialize::agy
