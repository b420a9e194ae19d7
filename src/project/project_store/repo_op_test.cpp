/*
 * Drives run_repo_op through a real router: a GET request passes the token gate and the route
 * table, reaches a handler that looks up the project, and the job's result comes back as a status
 * and a JSON body. The handler is a plain function that cannot capture the fixture, so it shares
 * the worktree registry and a job counter with the tests through globals. SetUp must fill both
 * before a request is sent.
 */
#include "project/project_store/repo_op.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "control/router/route_cases.hpp"
#include "control/worktree_registry/registry.hpp"
#include "project/project_store/handler_steps.hpp"
#include "project/project_store/new_record.hpp"
#include "project/project_store/project.hpp"

namespace rez::api {
namespace {

namespace fs = std::filesystem;

// Used on both sides, by the gate set up in SetUp and by the request made in get, so the two
// agree.
constexpr const char* kToken = "repo-op-test-token";

// The handler passes a copy of this pointer to the job, which therefore holds its own reference
// while it runs.
std::shared_ptr<worktrees::Registry> g_registry;
// Atomic because the op that raises it runs as a blocking job, possibly on another thread than the
// test that reads it.
std::atomic<int> g_ran{0};

// A repository-file read: the file's name under the working-tree root, or
// a refusal chosen by the file's name.
Async<Result<json::Value, Failure>> read_name(Context& cx, Param<"id"> id, Param<"file"> file) {
  // A failed lookup is not handled here: it is moved into run_repo_op, which answers it without
  // starting the job.
  auto lookup = project_or_error(cx.state().root, id.value);
  auto ran = run_repo_op(cx, std::move(lookup), g_registry, file.value,
                         [](const fs::path& root, std::string& name) -> Result<json::Value, OpError> {
                           // Counted inside the op, so it rises only once the lookup and the
                           // working-tree root have both succeeded.
                           ++g_ran;
                           // Tested before the disk is looked at, so the 409 case needs no file of
                           // that name.
                           if (name == "held") return std::unexpected(OpError::conflict("the file changed: held"));
                           if (!fs::exists(root / name)) return std::unexpected(OpError::invalid("no file " + name));
                           return json::Value((root / name).string());
                         });
  auto got = co_await ran;
  if (!got) co_return std::unexpected(Failure(refusal_of(std::move(got.error()))));
  co_return std::move(*got);
}

void files_router(Routes& r) { r.get("/api/projects/:id/repo-file/:file", &read_name); }

// The module name and the path repeat those in the modules list of SetUp and in files_router;
// change them together.
const routes::Row kRows[] = {
    {"files", "/api/projects/:id/repo-file/:file", routes::M_GET, 0, routes::Layer::none},
};

class RepoOp : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.emplace("XDG_DATA_HOME", (tmp_ / "data").string());
    root_ = tmp_ / "projects";
    fs::create_directories(root_);
    router::Options opt;
    opt.gate.machine_token = [] { return std::optional<std::string>(kToken); };
    auto built = router::Router::build(std::move(opt), kRows);
    ASSERT_TRUE(built) << built.error().message;
    router_ = *built;
    st_ = state::make(root_);
    g_registry = std::make_shared<worktrees::Registry>(root_);
    const ModuleRouter modules[] = {{"files", &files_router}};
    ASSERT_TRUE(bind_modules(*router_, st_, modules));
    svc_ = router::make_service(router_);
    g_ran = 0;
  }
  // The global outlives the fixture, so it is released here rather than left pointing at a
  // registry for a removed test's root.
  void TearDown() override { g_registry.reset(); }

  http::Response get(const std::string& id, const std::string& file) {
    route_cases::Case c;
    c.name = id + "/" + file;
    c.method = "GET";
    c.target = "/api/projects/" + id + "/repo-file/" + file;
    return route_cases::call(*svc_, c, kToken);
  }

  testing::TempDir tmp_;
  std::optional<testing::ScopedEnv> data_;
  fs::path root_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<state::ControlPlaneState> st_;
  std::shared_ptr<http::Service> svc_;
};

TEST_F(RepoOp, TheRootComesFromTheProjectAndTheRegistryNeverFromTheRequest) {
  const fs::path code = tmp_ / "code";
  const fs::path tree = tmp_ / "feature-tree";
  testing::write_file(code / "a.txt", "a");
  testing::write_file(tree / "a.txt", "a");
  project::Project p = project::new_record("p1", "P1", std::nullopt);
  p.meta.working_dir = code.string();
  ASSERT_TRUE(project::save(root_, p));

  // An empty body leaves the text unchecked, so for the unknown project the status alone counts.
  struct Case {
    std::string id, file;
    unsigned status;
    std::string body;
  } cases[] = {
      {"p1", "a.txt", 200, json::write(json::Value((fs::canonical(code) / "a.txt").string()))},
      {"p1", "b.txt", 400, R"({"error":"no file b.txt"})"},
      {"p1", "held", 409, R"({"error":"the file changed: held"})"},
      {"nope", "a.txt", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.id, c.file);
    EXPECT_EQ(r.status, c.status) << c.id << "/" << c.file << ": " << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
  }
  // The unknown project started no job.
  EXPECT_EQ(g_ran.load(), 3);

  // The worktree the person views the project in is its root.
  g_registry->set("p1", tree.string());
  // Both folders hold an "a.txt", so the path in the body, not the status, shows which root was
  // used.
  EXPECT_EQ(get("p1", "a.txt").body, json::write(json::Value((fs::canonical(tree) / "a.txt").string())));

  // The settings pseudo-project works in the functions folder without any
  // project folder being read.
  testing::write_file(tmp_ / "data" / "rez-zevireru" / "functions" / "fn.txt", "f");
  auto settings = get("__settings__", "fn.txt");
  EXPECT_EQ(settings.status, 200u) << settings.body;
  EXPECT_NE(settings.body.find("rez-zevireru/functions/fn.txt"), std::string::npos) << settings.body;
  EXPECT_FALSE(fs::exists(root_ / "__settings__"));

}

}  // namespace
}  // namespace rez::api
