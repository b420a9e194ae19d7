// The store start-up decision on the real kivd: the report of a projects
// folder, the refusal to start (exit 4) when a stored database does not
// answer and the folder is empty, the blocked gate that serves only the way
// out, and the folder chosen for the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

using namespace rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

const Fields kWindow_storage_boot = {{"x-rez-token", kToken}, {"x-rez-client", "ui"}};
const Fields kAgent = {{"x-rez-token", kToken}, {"x-rez-client", "cli"}};

Answer ask(std::uint16_t port, const std::string& method, const std::string& target, const Fields& who,
           const std::string& body = "") {
  auto a = request(port, method, target, "127.0.0.1", who, body);
  return a ? std::move(*a) : Answer{};
}

std::vector<std::string> args_for(const Home& h, bool with_root = true) {
  std::vector<std::string> a = {"--data-dir", h.data().string(), "--port", "0"};
  if (with_root) {
    a.push_back("--root");
    a.push_back(h.root().string());
  }
  return a;
}

// Serving after start-up; the port, or 0.
std::uint16_t serving(const Home& h) {
  auto info = wait_info(h.data());
  if (!info) return 0;
  const std::uint16_t port = port_of(*info);
  return wait_healthy(port) ? port : 0;
}

void stop(Child& k) {
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
}

// Whether any file under dir holds `needle`.
bool any_file_holds(const fs::path& dir, const std::string& needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(KivdStoreBoot, AFolderOfProjectsIsReportedExactly) {
  Home h;
  const fs::path r = h.root();
  rez::testing::write_file(r / "a/project.json", "{}");
  rez::testing::write_file(r / "b/rez.json", "{}");
  rez::testing::write_file(r / "c/rez.json", "{}");
  rez::testing::write_file(r / "c/project.json", "{}");
  rez::testing::write_file(r / ".hidden/project.json", "{}");
  rez::testing::write_file(r / "project.json", "{}");
  Child k(h, args_for(h), {{"MACHINE_TOKEN", kToken}});
  const std::uint16_t port = serving(h);
  ASSERT_NE(port, 0) << k.err();
  auto boot = ask(port, "GET", "/api/store/boot", kAgent);
  EXPECT_EQ(boot.status, 200u);
  const std::string R = r.string();
  EXPECT_EQ(boot.body, R"({"situation":"files","blocked":false,"root":")" + R +
                           R"(","fileProjects":3,"v2Projects":2,"database":null,"message":"3 projects in )" + R +
                           R"(.","options":[]})");
  EXPECT_EQ(k.err().find("[storage]"), std::string::npos) << "nothing is said for files";
  stop(k);
}

// Refused before anything is made: an empty folder stays empty, a missing
// one stays missing, and kivd.json is never written.
TEST(KivdStoreBoot, AStoredDatabaseThatDoesNotAnswerWithAnEmptyFolderRefusesToStart) {
  for (bool folder_exists : {true, false}) {
    SCOPED_TRACE(folder_exists ? "an empty folder" : "no folder");
    Home h;
    if (folder_exists) fs::create_directories(h.root());
    const std::uint16_t down = free_port();
    const std::string shown = "postgres://rez@127.0.0.1:" + std::to_string(down) + "/rez?sslmode=disable";
    const std::string url = "postgres://rez:s3cret@127.0.0.1:" + std::to_string(down) + "/rez?sslmode=disable";
    Child k(h, args_for(h), {{"MACHINE_TOKEN", kToken}, {"DATABASE_URL", url}});
    EXPECT_EQ(k.wait(), 4) << k.err();
    const std::string err = k.err();
    const std::string line = "[storage] Rez has a database stored (" + shown + ") and it does not answer (";
    EXPECT_TRUE(err.starts_with(line) || err.find("\n" + line) != std::string::npos) << err;
    EXPECT_NE(err.find("[kivd] exiting with status 4. Nothing was changed."), std::string::npos) << err;
    EXPECT_NE(err.find("[kivd] Rez has a database stored (" + shown), std::string::npos) << err;
    EXPECT_EQ(err.find("control plane listening"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
    EXPECT_EQ(k.out().find("s3cret"), std::string::npos);
    EXPECT_FALSE(any_file_holds(h.data(), "s3cret"));
    if (folder_exists)
      EXPECT_TRUE(fs::is_empty(h.root())) << "nothing in the folder";
    else
      EXPECT_FALSE(fs::exists(h.root())) << "the folder is not made";
    EXPECT_FALSE(fs::exists(h.data() / "kivd.json"));
  }
}

TEST(KivdStoreBoot, ServingWhenBlockedLeavesOnlyTheWayOut) {
  Home h;
  fs::create_directories(h.root());
  const std::uint16_t down = free_port();
  const std::string url = "postgres://rez:s3cret@127.0.0.1:" + std::to_string(down) + "/rez?sslmode=disable";
  Child k(h, args_for(h), {{"MACHINE_TOKEN", kToken}, {"DATABASE_URL", url}, {"REZ_SERVE_WHEN_BLOCKED", "1"}});
  const std::uint16_t port = serving(h);
  ASSERT_NE(port, 0) << k.err();
  EXPECT_NE(k.err().find("[kivd] REZ_SERVE_WHEN_BLOCKED is set: serving the way out only"), std::string::npos);

  auto boot = ask(port, "GET", "/api/store/boot", kWindow_storage_boot);
  ASSERT_EQ(boot.status, 200u) << boot.body;
  const json::Value report = boot.json();
  EXPECT_EQ(json::write(*report.find("options")), R"(["retry","start-postgres","open-folder","forget-database"])");
  EXPECT_EQ(*report.find("situation"), json::Value("database-down-empty"));
  EXPECT_EQ(boot.body.find("s3cret"), std::string::npos);

  auto projects = ask(port, "GET", "/api/projects", kWindow_storage_boot);
  EXPECT_EQ(projects.status, 503u);
  const json::Value refused = projects.json();
  ASSERT_TRUE(refused.is_object()) << projects.body;
  EXPECT_EQ(*refused.find("error"), *report.find("message"));
  EXPECT_EQ(*refused.find("storage"), json::Value("database-down-empty"));
  EXPECT_EQ(*refused.find("options"), *report.find("options"));
  EXPECT_EQ(ask(port, "GET", "/api/health", {}).status, 200u);
  EXPECT_EQ(ask(port, "POST", "/api/config/anything", kWindow_storage_boot, "{}").status, 503u);
  // The way out passes the gate, whether or not its route is served yet.
  for (const char* path : {"/api/db/forget", "/api/store/boot/folder"})
    EXPECT_NE(ask(port, "POST", path, kAgent, "{}").status, 503u) << path;
  EXPECT_EQ(ask(port, "GET", "/api/dbx", kWindow_storage_boot).status, 503u) << "only whole path segments";

  // A retry while the database is still down answers the down report.
  auto again = ask(port, "POST", "/api/store/boot/retry", kAgent);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(*again.json().find("situation"), json::Value("database-down-empty"));
  // Starting the container is the window's act, and without a container
  // module there is nothing to start.
  EXPECT_EQ(ask(port, "POST", "/api/store/boot/start-postgres", kAgent).status, 403u);
  EXPECT_EQ(ask(port, "GET", "/api/projects", kWindow_storage_boot).status, 503u);
  stop(k);
  EXPECT_FALSE(any_file_holds(h.data(), "s3cret"));
  EXPECT_FALSE(any_file_holds(h.dir / "logs", "s3cret"));
}

TEST(KivdStoreBoot, AFolderChosenFromTheWindowIsUsedFromTheNextStart) {
  Home h;
  const fs::path chosen = h.dir / "elsewhere";
  rez::testing::write_file(chosen / "p/project.json", "{}");
  {
    Child k(h, args_for(h), {{"MACHINE_TOKEN", kToken}});
    const std::uint16_t port = serving(h);
    ASSERT_NE(port, 0) << k.err();
    auto by_agent = ask(port, "POST", "/api/store/boot/folder", kAgent, R"({"path":")" + chosen.string() + "\"}");
    EXPECT_EQ(by_agent.status, 403u);
    EXPECT_EQ(by_agent.body,
              R"({"error":"choosing the projects folder is a human act — do it from the window, or run the )"
              R"(equivalent `rez …` command at a real terminal"})");
    auto start = ask(port, "POST", "/api/store/boot/start-postgres", kWindow_storage_boot);
    EXPECT_EQ(start.status, 400u);
    EXPECT_EQ(start.body, R"({"error":"no database is stored"})");
    auto relative = ask(port, "POST", "/api/store/boot/folder", kWindow_storage_boot, R"({"path":"  rel"})");
    EXPECT_EQ(relative.status, 400u);
    EXPECT_EQ(relative.body, R"({"error":"'  rel' is not an absolute path"})");
    auto no_body = ask(port, "POST", "/api/store/boot/folder", kWindow_storage_boot, R"({"path":7})");
    EXPECT_GE(no_body.status, 400u);
    EXPECT_LT(no_body.status, 500u);
    auto chose = ask(port, "POST", "/api/store/boot/folder", kWindow_storage_boot, R"({"path":")" + chosen.string() + "\"}");
    ASSERT_EQ(chose.status, 200u) << chose.body;
    EXPECT_EQ(*chose.json().find("note"), json::Value("REZ will use " + chosen.string() +
                                                      " from the next start. To go back, delete " +
                                                      (h.data() / "projects-root").string() + "."));
    // The running service keeps its root.
    EXPECT_EQ(*ask(port, "GET", "/api/store/boot", kAgent).json().find("root"), json::Value(h.root().string()));
    stop(k);
  }
  Child k(h, args_for(h, false), {{"MACHINE_TOKEN", kToken}});
  const std::uint16_t port = serving(h);
  ASSERT_NE(port, 0) << k.err();
  auto boot = ask(port, "GET", "/api/store/boot", kAgent);
  EXPECT_EQ(*boot.json().find("root"), json::Value(chosen.string()));
  EXPECT_EQ(*boot.json().find("fileProjects"), json::Value(1u));
  stop(k);
}

}  // namespace

#include "storedb/db/pg_cluster.hpp"

namespace {

// Check 2's way back: the database starts, a retry finds it, and the
// projects are served again without a restart.
TEST(KivdStoreBootPostgres, ARetryAfterTheDatabaseStartsUnblocksWithoutARestart) {
  rez::testing::PgCluster pg;
  const std::uint16_t down = pg.port();
  pg.stop();
  Home h;
  fs::create_directories(h.root());
  const std::string url = "postgres://rez:s3cret@127.0.0.1:" + std::to_string(down) + "/rez?sslmode=disable";
  const std::string shown = "postgres://rez@127.0.0.1:" + std::to_string(down) + "/rez?sslmode=disable";
  Child k(h, args_for(h), {{"MACHINE_TOKEN", kToken}, {"DATABASE_URL", url}, {"REZ_SERVE_WHEN_BLOCKED", "1"}});
  const std::uint16_t port = serving(h);
  ASSERT_NE(port, 0) << k.err();
  EXPECT_EQ(ask(port, "GET", "/api/projects", kWindow_storage_boot).status, 503u);

  pg.start();
  auto retry = ask(port, "POST", "/api/store/boot/retry", kWindow_storage_boot);
  ASSERT_EQ(retry.status, 200u) << retry.body;
  const json::Value report = retry.json();
  EXPECT_EQ(*report.find("situation"), json::Value("database")) << retry.body;
  EXPECT_EQ(*report.find("blocked"), json::Value(false));
  EXPECT_EQ(json::write(*report.find("options")), "[]");
  EXPECT_EQ(*report.find("database")->find("url"), json::Value(shown));
  EXPECT_EQ(*report.find("database")->find("error"), json::Value(nullptr));
  EXPECT_EQ(*report.find("message"),
            json::Value("The projects are in the database " + shown + " (the old store). 0 projects are also in " +
                        h.root().string() +
                        ". \"Move your projects to files\" copies them into the folder and turns the database off."));
  EXPECT_NE(ask(port, "GET", "/api/projects", kWindow_storage_boot).status, 503u);
  EXPECT_EQ(ask(port, "GET", "/api/store/boot", kAgent).body, retry.body) << "the last report";
  EXPECT_TRUE(k.err_has("[db] using Postgres 15.")) << k.err();
  stop(k);
  EXPECT_FALSE(any_file_holds(h.data(), "s3cret"));
  EXPECT_EQ(k.err().find("s3cret"), std::string::npos);
}

// A stored database that answers at start: the database situation and its
// console line; a URL kept only in the secrets file is found there.
TEST(KivdStoreBootPostgres, AStoredDatabaseThatAnswersIsTheStoreFromTheStart) {
  rez::testing::PgCluster pg;
  Home h;
  rez::testing::write_file(h.root() / "p/rez.json", "{}");
  rez::testing::write_file(h.config() / "rez-zevireru/secrets.json", R"({"DATABASE_URL":")" + pg.url() + "\"}");
  fs::permissions(h.config() / "rez-zevireru/secrets.json", fs::perms::owner_read | fs::perms::owner_write);
  Child k(h, args_for(h), {{"MACHINE_TOKEN", kToken}});
  const std::uint16_t port = serving(h);
  ASSERT_NE(port, 0) << k.err();
  const json::Value report = ask(port, "GET", "/api/store/boot", kAgent).json();
  EXPECT_EQ(*report.find("situation"), json::Value("database"));
  EXPECT_EQ(*report.find("fileProjects"), json::Value(1u));
  EXPECT_EQ(*report.find("database")->find("url"), json::Value(pg.url()));
  const std::string err = k.err();
  const auto at = err.find("[db] using Postgres 15.");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  // The cluster is fresh and empty: the schema is made at connect, before
  // the report is built.
  EXPECT_EQ(json::write(*report.find("database")->find("schemaVersion")), "15") << json::write(report);
  EXPECT_TRUE(line.ends_with(" — schema 15")) << line;
  EXPECT_NE(err.find("[db] the database was empty — created the rez schema at v15"), std::string::npos) << err;
  EXPECT_EQ(err.find("[storage]"), std::string::npos);
  stop(k);
}

}  // namespace
