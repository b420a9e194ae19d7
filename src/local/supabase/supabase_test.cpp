// The Supabase arm against a fake `supabase` program (testdata/
// fake_supabase.sh: it logs its arguments and keeps the stack's state in a
// file), the fake docker, and the vault
// file under a test home.
#include "local/supabase/supabase.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace rez::supabase {
namespace {

namespace fs = std::filesystem;

const char* const kVars[] = {"REZ_SUPABASE_HOME",  "REZ_SUPABASE_BIN", "FAKE_SUPABASE_LOG", "FAKE_SUPABASE_STATE",
                             "FAKE_SUPABASE_API_PORT", "REZ_KEYCHAIN", "XDG_CONFIG_HOME"};

struct Stack {
  testing::TempDir dir;
  testing::FakeDocker docker;
  explicit Stack(bool with_cli = true) {
    if (with_cli) {
      fs::create_directories(dir / "bin");
      fs::copy_file(testing::source_dir() / "src/local/supabase/testdata/fake_supabase.sh", dir / "bin/supabase");
      fs::permissions(dir / "bin/supabase", fs::perms::owner_all);
      env::set_process("REZ_SUPABASE_BIN", (dir / "bin/supabase").string());
    } else {
      env::set_process("REZ_SUPABASE_BIN", (dir / "bin/no-such-supabase").string());
    }
    env::set_process("REZ_SUPABASE_HOME", (dir / "stack").string());
    env::set_process("FAKE_SUPABASE_LOG", (dir / "cli.log").string());
    env::set_process("FAKE_SUPABASE_STATE", (dir / "cli.state").string());
    env::set_process("REZ_KEYCHAIN", "memory");
    env::set_process("XDG_CONFIG_HOME", (dir / "config").string());
    containers::forget_docker_available();
  }
  ~Stack() {
    for (const char* v : kVars) env::unset_process(v);
    containers::forget_docker_available();
  }
  void set(const char* state) const { testing::write_file(dir / "cli.state", state); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string text = fs::exists(dir / "cli.log") ? testing::read_file(dir / "cli.log") : "";
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  std::string workdir() const { return "--workdir " + (dir / "stack").string() + " "; }
};

std::string supabase_vault_value(const std::string& name) {
  auto e = vault::find_entry(std::nullopt, "supabase", name);
  if (!e) return "<none>";
  return vault::reveal_value(*e).value_or("<unreadable>");
}

TEST(Supabase, InstallStartStopThroughTheProgramInItsOwnFolder) {
  Stack s;
  // Not installed: the program is not asked for its status.
  auto absent = service_status();
  EXPECT_FALSE(absent.installed);
  EXPECT_FALSE(absent.running);
  EXPECT_FALSE(absent.public_uri);
  EXPECT_TRUE(s.calls().empty());
  EXPECT_EQ(start().error().message, "Supabase is not installed yet. Install it first.");
  ASSERT_TRUE(stop());  // nothing to stop
  EXPECT_TRUE(s.calls().empty());

  auto st = install();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->installed);
  EXPECT_FALSE(st->running);
  EXPECT_FALSE(st->error);  // stopped is no error
  EXPECT_TRUE(st->docker_available);
  EXPECT_EQ(testing::read_file(config_path()),
            "# made by init\nproject_id = \"rez-supabase\"\n[api]\n  port = 54321");
  EXPECT_EQ(s.calls(), (std::vector<std::string>{"--version", s.workdir() + "init --yes", s.workdir() + "status -o json"}));

  // A second install initialises nothing again.
  testing::write_file(config_path(), "project_id = \"kept\"\n");
  ASSERT_TRUE(install());
  EXPECT_EQ(testing::read_file(config_path()), "project_id = \"kept\"\n");

  // Started: the document's addresses, the API's port answering.
  testing::HttpStub api([](const testing::HttpStub::Seen&) { return testing::HttpStub::Reply{200, "text/plain", "ok"}; });
  env::set_process("FAKE_SUPABASE_API_PORT", std::to_string(api.port()));
  auto up = start();
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->running);
  EXPECT_TRUE(up->reachable);
  EXPECT_EQ(up->public_uri, "http://127.0.0.1:" + std::to_string(api.port()));
  EXPECT_EQ(up->browse_uri, "http://127.0.0.1:54323");
  EXPECT_FALSE(up->port);
  const auto calls = s.calls();
  EXPECT_EQ(calls[calls.size() - 2], s.workdir() + "start -o json");
  ASSERT_TRUE(stop());
  EXPECT_EQ(s.calls()[s.calls().size() - 2], s.workdir() + "stop");

  // A status that fails for another reason is the record's error.
  s.set("broken");
  auto broken = service_status();
  EXPECT_FALSE(broken.running);
  EXPECT_EQ(broken.error, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock");
  s.set("nojson");
  EXPECT_EQ(status().error, "supabase status: no JSON in output");
}

TEST(Supabase, InstallNamesWhatIsMissing) {
  {
    Stack s(false);
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("The Supabase CLI is not on PATH. Install it (https://"))
        << got.error().message;
    EXPECT_TRUE(got.error().message.ends_with(", or your package manager), then retry."));
    EXPECT_FALSE(fs::exists(s.dir / "stack"));
  }
  {
    Stack s;
    s.docker.make_fail("info_fails");
    EXPECT_EQ(install().error().message,
              "Docker is not installed or not usable — the Supabase CLI needs it to run the local stack.");
    EXPECT_FALSE(fs::exists(s.dir / "stack"));
  }
}

TEST(Supabase, DetailsPutTheSecretsInTheVaultAndAnswerThemRedacted) {
  Stack s;
  // Not installed and the program failing: nothing to show, no error.
  s.set("broken");
  auto none = details();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  ASSERT_TRUE(install());
  s.set("stopped");
  EXPECT_FALSE(details().value());
  s.set("broken");
  EXPECT_EQ(details().error().message, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock");

  s.set("running");
  auto got = details();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  const json::Value& d = **got;
  struct Case {
    const char* key;
    json::Value shown;
    const char* vault_name;
    const char* stored;
  } cases[] = {
      {"ANON_KEY", "[redacted]", "anon_key", ""},
      {"SERVICE_ROLE_KEY", "[redacted]", "service_role_key", "eyJ.service"},
      {"JWT_SECRET", "[redacted]", "jwt_secret", "jwt-s3cret"},
      {"SECRET_KEY", "[redacted]", "secret_key", "sb_secret_y"},
      {"DB_URL", "postgresql://postgres@127.0.0.1:54322/postgres", "db_url",
       "postgresql://postgres:pg-pass@127.0.0.1:54322/postgres"},
      {"S3_PROTOCOL_ACCESS_KEY_SECRET", 42, "s3_protocol_access_key_secret", "<none>"},
      {"PUBLISHABLE_KEY", "  sb_publishable_x  ", "publishable_key", "<none>"},
      {"STUDIO_URL", "http://127.0.0.1:54323", "studio_url", "<none>"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(d.find(c.key)) << c.key;
    EXPECT_EQ(*d.find(c.key), c.shown) << c.key;
    EXPECT_EQ(supabase_vault_value(c.vault_name), c.stored) << c.key;
  }
  // The public key: an empty ANON_KEY gives way to the publishable one.
  EXPECT_EQ(anon_key(status().document), "sb_publishable_x");
  EXPECT_EQ(anon_key(json::Value(json::Object{{"ANON_KEY", " a "}, {"PUBLISHABLE_KEY", "b"}})), "a");
  EXPECT_FALSE(anon_key(json::Value(json::Object{{"ANON_KEY", 1}})));
}

TEST(Supabase, LogsOfTheStacksContainersOnly) {
  Stack s;
  s.docker.container("supabase_db_rez-supabase", "running", "img", "", std::nullopt);
  s.docker.container("supabase_studio_rez-supabase", "running", "img", "", std::nullopt);
  s.docker.container("supabase_db_other", "running", "img", "", std::nullopt);
  auto text = logs(2);  // each output as it came, then a blank line
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "── supabase_db_rez-supabase ──\nsupabase_db_rez-supabase log 1\nsupabase_db_rez-supabase log 2\n\n\n"
            "── supabase_studio_rez-supabase ──\nsupabase_studio_rez-supabase log 1\nsupabase_studio_rez-supabase "
            "log 2\n\n\n");
  EXPECT_TRUE(s.docker.called("ps -a --filter name=supabase_.*_rez-supabase$ --format {{.Names}}"));
  testing::FakeDocker none(false);
  EXPECT_EQ(logs(2).value(), "");
}

}  // namespace
}  // namespace rez::supabase
