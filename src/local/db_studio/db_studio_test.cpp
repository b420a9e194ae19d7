// The database studio against the fake docker: what install writes and
// pulls, the addresses it refuses, start, stop and the files read back.
#include "local/db_studio/db_studio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace rez::db_studio {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The studio's home and the application's address for one test.
struct Studio {
  testing::TempDir dir;
  testing::FakeDocker docker;
  explicit Studio(const std::string& url) {
    env::set_process("REZ_DB_STUDIO_HOME", (dir / "studio").string());
    env::set_process("XDG_CONFIG_HOME", (dir / "config").string());
    env::set_process("DATABASE_URL", url);
    containers::forget_docker_available();
    docker.container(kDatabaseContainer, "running", "rez-postgres:next", "", 5432);
  }
  ~Studio() {
    for (const char* v : {"REZ_DB_STUDIO_HOME", "DATABASE_URL", "REZ_DB_STUDIO_PORT", "XDG_CONFIG_HOME"})
      env::unset_process(v);
    containers::forget_docker_available();
  }
  fs::path home() const { return dir / "studio"; }
};

TEST(DbStudio, InstallWritesTheEnvWholeAndPrivateAndPullsTheImages) {
  Studio s("postgres://app:pa$s@127.0.0.1:5432/appdb");
  env::set_process("REZ_DB_STUDIO_PORT", "+55000");
  EXPECT_FALSE(installed());
  EXPECT_FALSE(details());
  auto st = install();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->installed);
  EXPECT_FALSE(st->running);
  EXPECT_EQ(st->port, 55000);
  EXPECT_EQ(st->browse_uri, "http://127.0.0.1:55000/project/default/editor?schema=rez");
  const std::string env = testing::read_file(s.home() / ".env");
  EXPECT_NE(env.find("\nPG_META_DB_PASSWORD=pa$$s\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPG_META_DB_NAME=appdb\nPG_META_DB_USER=app\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nSTUDIO_PORT_HOST=55000\n"), std::string::npos);
  EXPECT_NE(env.find("\nPG_META_DB_HOST=rez-postgres\nPG_META_DB_PORT=5432\n"), std::string::npos);
  EXPECT_EQ(mode_of(s.home() / ".env"), 0600u);
  EXPECT_EQ(mode_of(s.home()), 0700u);
  EXPECT_EQ(mode_of(s.home() / "state.json"), 0600u);
  EXPECT_TRUE(s.docker.called("compose -p rez-db-studio -f " + (s.home() / "docker-compose.yaml").string() + " pull"));
  EXPECT_TRUE(s.docker.called("network create rez-net"));
  EXPECT_TRUE(s.docker.called("network connect --alias rez-postgres rez-net rez-postgres-next"));
  EXPECT_TRUE(testing::read_file(s.home() / "state.json").starts_with("{\n  \"installedAt\": \""));
  EXPECT_EQ(ports().studio, 55000);
  EXPECT_EQ(ports().pg_meta, 54381);
  auto d = details();
  ASSERT_TRUE(d);
  EXPECT_EQ(json::write(*d->find("dbUser")), "\"app\"");
  EXPECT_EQ(d->find("urlRedacted")->as_string().find("pa$s"), std::string::npos);
  EXPECT_EQ(d->find("knownLimits")->as_array().size(), 4u);

  auto up = start();
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->running);
  EXPECT_NE(logs(3).value_or("").find("rez-db-studio | line 3"), std::string::npos);
  auto down = stop();
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->running);

  // A second install with a line break in the password leaves the file as it was.
  env::set_process("DATABASE_URL", "postgres://app:bad%0Aword@localhost/appdb");
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "this value contains a newline or NUL byte and cannot be written into the database studio's .env file");
  EXPECT_EQ(testing::read_file(s.home() / ".env"), env);
}

TEST(DbStudio, OnlyTheLocalDatabaseInItsContainerIsTaken) {
  struct Case {
    std::string url;
    std::string why;  // empty: taken
  } cases[] = {
      {"postgres://u:p@10.0.0.5:5432/db",
       "the database studio only ever points at Rez's own LOCAL Postgres — DATABASE_URL is not a loopback address, so "
       "this is a remote or managed database, and pg-meta has no authentication of its own to protect it with."},
      {"postgres://u@127.0.0.2/db", "the database studio only ever points at Rez's own LOCAL Postgres — DATABASE_URL is not a loopback address, so "
       "this is a remote or managed database, and pg-meta has no authentication of its own to protect it with."},
      {"postgres://u@LOCALHOST/db", ""},
      {"postgres://u@db.example.com,127.0.0.1/db", ""},
      {"not a url at all", "Rez's own DATABASE_URL does not parse as a Postgres URL: "},
  };
  for (const auto& c : cases) {
    Studio s(c.url);
    auto got = install();
    if (c.why.empty()) {
      EXPECT_TRUE(got) << c.url << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().message.starts_with(c.why)) << got.error().message;
    EXPECT_FALSE(fs::exists(s.home() / ".env")) << c.url;
    for (const auto& line : s.docker.calls()) EXPECT_EQ(line.find("compose"), std::string::npos) << line;
  }
  Studio s("postgres://u@127.0.0.1/db");
  fs::remove_all(s.docker.state() / "containers" / kDatabaseContainer);
  EXPECT_TRUE(install().error().message.starts_with("DATABASE_URL is loopback, but the 'rez-postgres-next' container"));
  env::unset_process("DATABASE_URL");
  EXPECT_TRUE(install().error().message.starts_with("Rez has no application database configured yet (no DATABASE_URL)"));
}

TEST(DbStudio, StartRefusesBeforeAFinishedInstallAndStopWithoutFilesRunsNothing) {
  Studio s("postgres://u@127.0.0.1/db");
  EXPECT_EQ(start().error().message, "The database studio is not installed yet. Install it first.");
  testing::write_file(s.home() / "docker-compose.yaml", "services: {}\n");
  testing::write_file(s.home() / "state.json", "{not json");
  EXPECT_EQ(start().error().message,
            "The database studio's images were never pulled — its install did not finish. Install it again first.");
  fs::remove(s.home() / "docker-compose.yaml");
  s.docker.clear_log();
  EXPECT_TRUE(stop());
  for (const auto& line : s.docker.calls()) EXPECT_EQ(line.find("down"), std::string::npos) << line;
  EXPECT_EQ(logs(10).value_or("?"), "");
}

TEST(DbStudio, EnvFilesAndPortsReadByTheirRules) {
  const std::string text = "# c\r\nSTUDIO_PORT_HOST = 1234 \r\nEMPTY=\nA=b=c\nA=second\n";
  EXPECT_EQ(services::env_file_value(text, "STUDIO_PORT_HOST"), "1234");
  EXPECT_EQ(services::env_file_value(text, "EMPTY"), std::nullopt);
  EXPECT_EQ(services::env_file_value(text, "A"), "b=c");
  EXPECT_EQ(escape_env_value("a$b$$").value_or("?"), "a$$b$$$$");
  EXPECT_FALSE(escape_env_value("a\rb"));
  EXPECT_FALSE(escape_env_value(std::string("a\0b", 3)));
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {{"+8080", 8080}, {"70000", 7}, {"-1", 7}, {" 80", 7}, {"", 7}, {"0", 0}, {"12ab", 7}};
  for (const auto& c : cases) {
    env::set_process("REZ_TEST_STUDIO_PORT", c.value);
    EXPECT_EQ(services::port_from("REZ_TEST_STUDIO_PORT", 7), c.port) << c.value;
  }
  env::unset_process("REZ_TEST_STUDIO_PORT");
}

}  // namespace
}  // namespace rez::db_studio
