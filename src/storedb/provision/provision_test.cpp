// Provisioning and reading this app's Postgres containers. Docker cannot run
// here: a fake `docker` first on PATH (testdata/fake_docker.sh) logs every
// call and keeps its containers and images as files. The databases behind
// the containers are real Postgres clusters on the ports the fake publishes.
#include "base/env/env.hpp"
#include "storedb/provision/provision.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/provision/fake_docker.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::provision {
namespace {

namespace fs = std::filesystem;
using testing::PgCluster;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_provision(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

using testing::FakeDocker;

bool has_call(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

Provisioned provisioned(const ProvisionOutcome& o) {
  if (!o) {
    ADD_FAILURE() << o.error().message;
    return {};
  }
  if (!std::holds_alternative<Provisioned>(*o)) {
    ADD_FAILURE() << "an image mismatch: " << std::get<ImageMismatch>(*o).message;
    return {};
  }
  return std::get<Provisioned>(*o);
}

TEST(Provision, WithoutDockerNothingRuns) {
  FakeDocker none(false);
  auto o = provision_now(Target::Current, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message,
            "Docker is not installed, so there is nothing to create a database with. Paste a connection URL instead.");
  auto check = docker_check();
  EXPECT_FALSE(check.usable);
  EXPECT_TRUE(check.hint->starts_with("Docker is not installed, so this app cannot create a database for you."));
  EXPECT_FALSE(next_running());
  EXPECT_EQ(json::write(targets_json()),
            R"({"current":{"container":"rez-postgres","state":"absent","image":"pgvector/pgvector:pg16","port":5432,)"
            R"("extensions":{"vector":false,"age":false},"active":false},"next":{"container":"rez-postgres-next",)"
            R"("state":"absent","image":"rez-postgres-next:19","imageBuilt":false,"port":5433,)"
            R"("extensions":{"vector":false,"age":false},"active":false}})");
  EXPECT_EQ(current_container_url().error().message,
            "Docker is not installed, so the current database's container cannot be read back.");
  EXPECT_EQ(start_stored_database("postgres://rez@127.0.0.1:5432/rez").error().message,
            "Docker (or Podman) is not installed, so there is no container to start");
}

// A new current container, then the same one found again, stopped and started.
TEST(Provision, CreatesTheCurrentContainerThenReusesIt) {
  PgCluster pg;
  FakeDocker docker;
  std::vector<std::string> streamed;
  Request req;
  req.port = pg.port();
  auto o = provision(Target::Current, req, [&](const std::string& l) { streamed.push_back(l); });
  const Provisioned p = provisioned(o);
  EXPECT_FALSE(p.reused);
  const auto found = rez::testing::group(p.url,
                                          "postgres://rez:([a-km-zA-HJ-NP-Z2-9]{32})@127\\.0\\.0\\.1:" +
                                              std::to_string(pg.port()) + "/rez\\?sslmode=disable",
                                          true);
  ASSERT_TRUE(found) << p.url;
  const std::string password = *found;
  EXPECT_EQ(p.display_url, pg.url());
  EXPECT_EQ(p.log.back(), "database is accepting connections");
  EXPECT_EQ(std::count(p.log.begin(), p.log.end(), "ready after 0s"), 1);
  EXPECT_EQ(std::count(streamed.begin(), streamed.end(), "ready after 0s"), 0) << "the wait's line is the log's only";

  auto calls = docker.calls();
  ASSERT_TRUE(has_call(calls, "pull pgvector/pgvector:pg16"));
  auto run = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("run "); });
  ASSERT_NE(run, calls.end());
  EXPECT_TRUE(rez::testing::matches(
      *run, "run -d --name rez-postgres --restart unless-stopped -p 127\\.0\\.0\\.1:" +
                std::to_string(pg.port()) +
                ":5432 --env-file (/\\S+) -e POSTGRES_USER=rez -e POSTGRES_DB=rez -v "
                "rez-postgres-data:/var/lib/postgresql/data pgvector/pgvector:pg16"))
      << *run;
  const auto env_file = rez::testing::group(*run, "--env-file (\\S+)");
  ASSERT_TRUE(env_file);
  EXPECT_FALSE(fs::exists(*env_file)) << "the password file is removed after the run";
  EXPECT_FALSE(fs::exists(fs::path(*env_file).parent_path()));
  EXPECT_TRUE(has_call(calls, "env-file mode=600 lines=1 text=POSTGRES_PASSWORD=" + password));
  for (const auto& c : calls)
    if (!c.starts_with("env-file ")) EXPECT_EQ(c.find(password), std::string::npos) << c;
  EXPECT_LT(std::find(calls.begin(), calls.end(), "pull pgvector/pgvector:pg16"), run);

  // Found again: the container's own port wins over the one asked for, nothing is started.
  docker.clear_log();
  Request other;
  other.port = 6001;
  const Provisioned again = provisioned(provision_now(Target::Current, other));
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.url, p.url);
  EXPECT_EQ(again.log.front(), "found an existing container 'rez-postgres' (running)");
  for (const auto& c : docker.calls()) EXPECT_FALSE(c.starts_with("start ") || c.starts_with("run ")) << c;

  docker.set_status("rez-postgres", "exited");
  const Provisioned started = provisioned(provision_now(Target::Current, {}));
  EXPECT_EQ(started.log[0], "found an existing container 'rez-postgres' (exited)");
  EXPECT_EQ(started.log[1], "starting it");
  EXPECT_TRUE(has_call(docker.calls(), "start rez-postgres"));

  // Its status: running, the real server's version, active once it is the stored database.
  auto [current, next] = container_states();
  EXPECT_EQ(current.state, "running");
  EXPECT_EQ(current.port, pg.port());
  ASSERT_TRUE(current.version);
  EXPECT_TRUE(current.version->starts_with("15.")) << *current.version;
  EXPECT_FALSE(current.imageBuilt);
  EXPECT_EQ(next.state, "absent");
  EXPECT_FALSE(current.active);
  rez::env::set_process("DATABASE_URL", p.url.c_str());
  EXPECT_TRUE(target_state(Target::Current, false, 5433).active);
  EXPECT_FALSE(target_state(Target::Next, false, 5433).active);
  rez::env::unset_process("DATABASE_URL");
  EXPECT_EQ(current_container_url(), p.url);
}

TEST(Provision, AnotherImageIsReportedOrReplacedKeepingThePassword) {
  PgCluster pg;
  FakeDocker docker;
  const std::string env = "POSTGRES_PASSWORD=kept\nPOSTGRES_USER=rez\nPOSTGRES_DB=rez\n";
  docker.container("rez-postgres", "running", "postgres:15", env, pg.port());
  auto o = provision_now(Target::Current, {});
  ASSERT_TRUE(o);
  ASSERT_TRUE(std::holds_alternative<ImageMismatch>(*o));
  const auto& mm = std::get<ImageMismatch>(*o);
  EXPECT_EQ(mm.image, "postgres:15");
  EXPECT_EQ(mm.message,
            "The existing 'rez-postgres' container is running postgres:15, not pgvector/pgvector:pg16. Recreating it "
            "upgrades the image and keeps the data — the volume 'rez-postgres-data' is never removed — so retry with "
            "recreate:true to do that, or connect by URL to keep using it as it is.");

  Request recreate;
  recreate.recreate = true;
  recreate.port = pg.port();
  const Provisioned p = provisioned(provision_now(Target::Current, recreate));
  EXPECT_FALSE(p.reused);
  EXPECT_EQ(p.url, "postgres://rez:kept@127.0.0.1:" + std::to_string(pg.port()) + "/rez?sslmode=disable");
  EXPECT_EQ(p.log[0],
            "removing the existing 'rez-postgres' container (was postgres:15) to switch to pgvector/pgvector:pg16 — "
            "the data volume 'rez-postgres-data' is kept, keeping the existing password");
  EXPECT_TRUE(has_call(docker.calls(), "rm -f rez-postgres"));

  docker.container("rez-postgres-next", "running", "postgres:19", env, 5433);
  auto refused = provision_now(Target::Next, recreate);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("the next database's container is never recreated by this app"));
  EXPECT_TRUE(docker.env_of("rez-postgres-next") == env) << "left as it was";
}

TEST(Provision, TheNextImageIsBuiltFromItsRecipeAndTheContainerPreloads) {
  PgCluster pg;
  FakeDocker docker;
  std::vector<std::string> streamed;
  Request req;
  req.target = Target::Next;
  req.port = pg.port();
  const Provisioned p =
      provisioned(provision(Target::Next, req, [&](const std::string& l) { streamed.push_back(l); }));
  EXPECT_FALSE(p.reused);
  const fs::path folder = next_build_folder();
  EXPECT_TRUE(read(folder / "Dockerfile").starts_with("# syntax=docker/dockerfile:1"));
  EXPECT_NE(read(folder / "Dockerfile").find("PG_MAJOR=19"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder / "README.md"));
  // The build's lines from both of its streams reach the sink as they come.
  for (const char* line : {"#1 building rez-postgres-next:19", "#2 progress on stderr", "#3 DONE"})
    EXPECT_NE(std::find(streamed.begin(), streamed.end(), line), streamed.end()) << line;
  auto calls = docker.calls();
  EXPECT_TRUE(has_call(calls, "build -t rez-postgres-next:19 " + folder.string()));
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("pull ")) << c;
  auto run = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("run "); });
  ASSERT_NE(run, calls.end());
  EXPECT_TRUE(run->ends_with(" -v rez-postgres-next-data:/var/lib/postgresql/data -e PGDATA=/var/lib/postgresql/data "
                             "rez-postgres-next:19 -c shared_preload_libraries=age,supabase_vault"))
      << *run;
  EXPECT_TRUE(has_call(calls, "network connect --alias rez-postgres rez-net rez-postgres-next"));
  EXPECT_TRUE(next_running());

  // The image is there now: a second container would not build again; the files are rewritten before any build.
  write_provision(folder / "Dockerfile", "stale");
  ASSERT_TRUE(write_next_build_folder(folder));
  EXPECT_EQ(read(folder / "Dockerfile"), next_dockerfile());
}

TEST(Provision, AFailedOrEndlessBuildEndsTheProvisioning) {
  FakeDocker docker;
  docker.make_fail("build_fails");
  auto failed = provision_now(Target::Next, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "could not build rez-postgres-next:19 — see the job log above for the build output");

  docker.stop_failing("build_fails");
  rez::env::set_process("FAKE_DOCKER_BUILD_SECONDS", "20");
  std::vector<std::string> log;
  const auto start = std::chrono::steady_clock::now();
  auto endless = build_next_image(log, {}, docker.program().string(), kNextImage, next_build_folder(),
                                  std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, docker.program().string() + " build gave up after 1s");
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A build that prints without end: every line still reaches the sink as it
// comes, a line of 100 KB keeps its first 8192 bytes, and the
// provisioning's log keeps the last 200 lines after one that counts the
// rest.
TEST(Provision, AChattyBuildKeepsItsLinesAndItsLogBounded) {
  FakeDocker docker;
  rez::env::set_process("FAKE_DOCKER_BUILD_CHATTER", "3000");
  std::vector<std::string> log, streamed;
  std::size_t longest = 0;
  auto built = build_next_image(
      log,
      [&](const std::string& l) {
        longest = std::max(longest, l.size());
        streamed.push_back(l);
      },
      docker.program().string(), kNextImage, next_build_folder());
  ASSERT_TRUE(built) << built.error().message;
  // The first line says what is built; then 2 + 6000 + the long line + DONE.
  EXPECT_EQ(streamed.size(), 1u + 2u + 6000u + 1u + 1u);
  EXPECT_EQ(longest, kBuildLineBytes);
  EXPECT_NE(std::find(streamed.begin(), streamed.end(), std::string(kBuildLineBytes, 'x')), streamed.end());
  EXPECT_EQ(std::count_if(streamed.begin(), streamed.end(),
                          [](const std::string& l) { return l.find("end of the long line") != std::string::npos; }),
            0)
      << "the rest of the long line is dropped";
  ASSERT_EQ(log.size(), 1u + 1u + kBuildLogLines);
  EXPECT_EQ(log[1], "(" + std::to_string(streamed.size() - 1 - kBuildLogLines) + " earlier lines of the build are not kept here)");
  EXPECT_EQ(log.back(), "#3 DONE");
}

TEST(Provision, StartingTheStoredDatabasesContainer) {
  FakeDocker docker;
  const std::string env = "POSTGRES_PASSWORD=pw\nPOSTGRES_USER=rez\nPOSTGRES_DB=rez\n";
  docker.container("rez-postgres", "exited", "pgvector/pgvector:pg16", env, 5432);
  docker.container("rez-postgres-next", "running", kNextImage, env, 5433);
  struct Case {
    const char* url;
    const char* want;  // the container started, or the refusal
  } cases[] = {
      {"postgres://rez:pw@db.example.com:5432/rez", "the stored database is not on this machine, so there is no "
                                                     "container here to start"},
      {"postgres://rez@127.0.0.1:99999/rez", "the stored database is not on this machine, so there is no container "
                                             "here to start"},
      {"postgres://rez@127.0.0.1:5433/rez", "rez-postgres-next is already running; the connection itself failed — "
                                            "check the URL and the password"},
      {"postgres://rez@[::1]:6000/rez", "no container of this app (rez-postgres, rez-postgres-next) publishes port "
                                        "6000; start the database yourself"},
      {"postgres://rez:p@ss@localhost/rez?sslmode=disable", "rez-postgres"},
  };
  for (const auto& c : cases) {
    docker.clear_log();
    auto r = start_stored_database(c.url);
    EXPECT_EQ(r ? *r : r.error().message, c.want) << c.url;
    if (std::string_view(c.want).starts_with("the stored database is not"))
      EXPECT_TRUE(docker.calls().empty()) << "nothing is run for " << c.url;
  }
  EXPECT_TRUE(has_call(docker.calls(), "start rez-postgres"));

  // The way back to the current database.
  EXPECT_EQ(previous_or_container_url(std::string("postgres://prev"), fail("x")), "postgres://prev");
  EXPECT_EQ(previous_or_container_url(std::nullopt, current_container_url()),
            "postgres://rez:pw@127.0.0.1:5432/rez?sslmode=disable");
  EXPECT_EQ(previous_or_container_url(std::nullopt, fail("no 'rez-postgres' container exists")).error().message,
            "no database is configured to switch back to (nothing remembered from a previous switch), and the current "
            "database's own container could not be read back either: no 'rez-postgres' container exists");

  docker.make_fail("info_fails");
  auto check = docker_check();
  EXPECT_FALSE(check.usable);
  EXPECT_EQ(*check.hint,
            "Docker is installed but not usable: Cannot connect to the Docker daemon. Start the Docker daemon, or add "
            "your user to the docker group and log back in.");
}

TEST(Provision, PortsAndLines) {
  const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
      {"5432", 5432}, {"+5433", 5433}, {"65535", 65535}, {"65536", std::nullopt},
      {"", std::nullopt}, {"54 32", std::nullopt}, {"54325432", std::nullopt}};
  for (const auto& [text, want] : ports) EXPECT_EQ(parse_port(text), want) << text;
  EXPECT_EQ(rez::text::first_nonempty_line("\n  \r\n  Error: boom \r\nmore"), "Error: boom");
  EXPECT_EQ(rez::text::first_nonempty_line(" \n\t"), "");
}

// The wait for a started container's database counts on the process clock,
// moved here by hand half a second at a time, so its 90 s pass at once.
TEST(Provision, TheReadyWaitGivesUpAfterNinetySecondsOrEndsAtTheFirstReadyAnswer) {
  FakeDocker docker;
  rez::clock::ManualMonotonic mono;
  auto probes = [&] {
    const auto calls = docker.calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c == "exec db pg_isready -U rez -d rez"; });
  };
  // Runs the wait, moving the clock by each half-second pause it takes;
  // before_pause(n) sees the n-th pause. The number of pauses.
  auto drive = [&](std::vector<std::string>& log, const std::function<void(int)>& before_pause) {
    std::atomic<bool> done{false};
    Status result;
    std::thread waiter([&] {
      result = wait_ready(docker.program().string(), "db", "rez", "rez", log);
      done = true;
    });
    int pauses = 0;
    while (!done) {
      if (mono.waiting() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      before_pause(++pauses);
      mono.advance(500);
    }
    waiter.join();
    return std::pair(result, pauses);
  };

  docker.container("db", "created", "pgvector/pgvector:pg16", "POSTGRES_PASSWORD=x", 5432);
  std::vector<std::string> log;
  auto [never, pauses] = drive(log, [](int) {});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message,
            "the database started but never began accepting connections. Last response: no response");
  EXPECT_EQ(pauses, 180);
  EXPECT_EQ(probes(), 180);
  EXPECT_TRUE(log.empty());

  docker.clear_log();
  docker.set_status("db", "created");
  auto [ready, waited] = drive(log, [&](int n) {
    if (n == 5) docker.set_status("db", "running");
  });
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(waited, 5);
  EXPECT_EQ(probes(), 6);
  EXPECT_EQ(log, std::vector<std::string>{"ready after 2s"});
}

}  // namespace
}  // namespace rez::provision
