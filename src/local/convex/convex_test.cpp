// The Convex arm against the fake docker, a loopback stand-in backend that
// answers its instance name, and the vault file under a test home.
#include "local/convex/convex.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <set>

#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace rez::convex {
namespace {

namespace fs = std::filesystem;

// A backend stand-in: every request gets the instance name as text/plain.
struct Backend {
  explicit Backend(std::string name)
      : stub([name](const testing::HttpStub::Seen&) {
          return testing::HttpStub::Reply{200, "text/plain; charset=utf-8", name};
        }) {}
  std::uint16_t port() const { return stub.port(); }
  testing::HttpStub stub;
};

const char* const kVars[] = {"REZ_CONVEX_HOME",  "REZ_CONVEX_PROJECT", "REZ_CONVEX_BIND",          "REZ_CONVEX_MEMORY",
                             "REZ_CONVEX_PORT",  "REZ_CONVEX_SITE_PORT", "REZ_CONVEX_DASHBOARD_PORT",
                             "REZ_CONVEX_POSTGRES_URL", "REZ_KEYCHAIN", "XDG_CONFIG_HOME", "FAKE_DOCKER_EXEC_OUT"};

struct Folder {
  testing::TempDir dir;
  testing::FakeDocker docker;
  Folder() {
    env::set_process("REZ_CONVEX_HOME", (dir / "convex").string());
    env::set_process("REZ_KEYCHAIN", "memory");
    env::set_process("XDG_CONFIG_HOME", (dir / "config").string());
    containers::forget_docker_available();
    forget_admin_key();
  }
  ~Folder() {
    for (const char* v : kVars) env::unset_process(v);
    containers::forget_docker_available();
  }
  std::string env_file() const { return testing::read_file(dir / "convex/.env"); }
};

TEST(Convex, AFreshInstallWritesTheDefaultsAndASecret) {
  Folder f;
  auto st = install();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->installed);
  EXPECT_FALSE(st->running);
  EXPECT_EQ(st->browse_uri, "http://127.0.0.1:6791");
  const std::string env = f.env_file();
  for (const char* line : {"\nCOMPOSE_PROJECT_NAME=rez-convex\n", "\nINSTANCE_NAME=rez-convex\n", "\nPORT=3210\n",
                           "\nSITE_PROXY_PORT=3211\n", "\nDASHBOARD_PORT=6791\n",
                           "\nNEXT_PUBLIC_DEPLOYMENT_URL=http://127.0.0.1:3210\n"})
    EXPECT_NE(env.find(line), std::string::npos) << line << env;
  for (const char* absent : {"BIND_PREFIX", "MEM_LIMIT", "POSTGRES_URL"}) EXPECT_EQ(env.find(absent), std::string::npos);
  const auto secret = services::env_file_value(env, "INSTANCE_SECRET");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fs::status(f.dir / "convex/.env").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(f.docker.called("compose -p rez-convex -f " + (f.dir / "convex/docker-compose.yaml").string() + " pull"));
  const std::string compose = testing::read_file(f.dir / "convex/docker-compose.yaml");
  EXPECT_EQ(compose.find(":latest"), std::string::npos);  // pinned images
  EXPECT_NE(compose.find("image: " + backend_image()), std::string::npos);
  const std::string state = testing::read_file(f.dir / "convex/state.json");
  EXPECT_NE(state.find("\"adminKeyAt\": null"), std::string::npos) << state;
  EXPECT_NE(state.find("\"port\": 3210"), std::string::npos) << state;

  // A second install keeps the secret; another project on this folder is refused.
  ASSERT_TRUE(install());
  EXPECT_EQ(services::env_file_value(f.env_file(), "INSTANCE_SECRET"), secret);
  env::set_process("REZ_CONVEX_PROJECT", "my_app");
  EXPECT_EQ(install().error().message,
            "This Convex folder was installed as compose project 'rez-convex' and REZ_CONVEX_PROJECT asks for 'my_app'. "
            "Use another REZ_CONVEX_HOME for 'my_app', or unset REZ_CONVEX_PROJECT to keep 'rez-convex'.");
}

TEST(Convex, RefusedSettingsStopTheInstallBeforeAnythingIsWritten) {
  struct Case {
    const char* var;
    const char* value;
    std::string why;
  } cases[] = {
      {"REZ_CONVEX_PORT", "80",
       "REZ_CONVEX_PORT '80' is not a port (a number from 1024 to 65535); unset it for the default."},
      {"REZ_CONVEX_DASHBOARD_PORT", "70000",
       "REZ_CONVEX_DASHBOARD_PORT '70000' is not a port (a number from 1024 to 65535); unset it for the default."},
      {"REZ_CONVEX_BIND", "localhost",
       "REZ_CONVEX_BIND 'localhost' is not understood: the only value is 127.0.0.1 (loopback only); unset it for every "
       "interface."},
      {"REZ_CONVEX_MEMORY", "1.5G", "REZ_CONVEX_MEMORY '1.5g' is not a memory size: a number with k, m or g (2g, 512m)."},
      {"REZ_CONVEX_MEMORY", "0g", "REZ_CONVEX_MEMORY '0g' is not a memory size: a number with k, m or g (2g, 512m)."},
      {"REZ_CONVEX_MEMORY", "2gb", "REZ_CONVEX_MEMORY '2gb' is not a memory size: a number with k, m or g (2g, 512m)."},
      {"REZ_CONVEX_PROJECT", "My-App",
       "REZ_CONVEX_PROJECT 'My-App' is not a compose project name: use lowercase letters, digits, '-' and '_', "
       "starting with a letter or digit, at most 40 characters."},
  };
  for (const auto& c : cases) {
    Folder f;
    env::set_process(c.var, c.value);
    auto got = install();
    ASSERT_FALSE(got) << c.var;
    EXPECT_EQ(got.error().message, c.why);
    EXPECT_FALSE(fs::exists(f.dir / "convex/.env")) << c.var;
  }
  Folder f;
  env::set_process("REZ_CONVEX_MEMORY", "512M");
  env::set_process("REZ_CONVEX_BIND", "127.0.0.1");
  env::set_process("REZ_CONVEX_PORT", "+4000");
  env::set_process("REZ_CONVEX_PROJECT", "my_app");
  ASSERT_TRUE(install());
  const std::string env = f.env_file();
  EXPECT_NE(env.find("\nMEM_LIMIT=512m\n"), std::string::npos);
  EXPECT_NE(env.find("\nBIND_PREFIX=127.0.0.1:\n"), std::string::npos);
  EXPECT_NE(env.find("\nINSTANCE_NAME=my-app\n"), std::string::npos);
  EXPECT_NE(env.find("\nPORT=4000\n"), std::string::npos);
  // Once installed, the .env decides the port, not the variable.
  env::set_process("REZ_CONVEX_PORT", "5000");
  EXPECT_EQ(runtime_config().port, 4000);
}

TEST(Convex, ALostSecretWithItsVolumeStillThereIsNotMintedAgain) {
  Folder f;
  ASSERT_TRUE(install());
  testing::write_file(f.docker.state() / "volumes/rez-convex_data", "");
  std::string env = f.env_file();
  const auto at = env.find("INSTANCE_SECRET=");
  env.erase(at, env.find('\n', at) - at + 1);
  testing::write_file(f.dir / "convex/.env", env);
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.find("still exists. Minting a new secret would invalidate EVERY admin key") !=
              std::string::npos)
      << refused.error().message;
  EXPECT_EQ(f.env_file(), env);
  fs::remove(f.docker.state() / "volumes/rez-convex_data");
  ASSERT_TRUE(install());
  EXPECT_TRUE(services::env_file_value(f.env_file(), "INSTANCE_SECRET"));
}

TEST(Convex, StartWaitsForItsOwnNameAndMintsTheKey) {
  Folder f;
  EXPECT_EQ(start().error().message, "Convex is not installed yet. Install it first.");
  Backend ours("rez-convex");
  env::set_process("REZ_CONVEX_PORT", std::to_string(ours.port()));
  ASSERT_TRUE(install());
  env::set_process("FAKE_DOCKER_EXEC_OUT", "rez-convex|0a1b2c3d");
  auto up = start();
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->running && up->reachable);
  EXPECT_TRUE(f.docker.called("compose -p rez-convex -f " + (f.dir / "convex/docker-compose.yaml").string() +
                              " exec -T backend ./generate_admin_key.sh"));
  EXPECT_TRUE(read_state().admin_key_at);
  EXPECT_EQ(read_state().instance_name, "rez-convex");
  env::set_process("FAKE_DOCKER_EXEC_OUT", "no key here");
  EXPECT_EQ(start().error().message, "generate_admin_key.sh printed nothing shaped like a key: no key here");
  ASSERT_TRUE(stop());
  EXPECT_NE(logs(1).value_or("").find("rez-convex | line 1"), std::string::npos);
}

TEST(Convex, AnotherDeploymentOnThePortIsNamed) {
  Folder f;
  Backend theirs("someone-else");
  env::set_process("REZ_CONVEX_PORT", std::to_string(theirs.port()));
  ASSERT_TRUE(install());
  const std::string why = "Port " + std::to_string(theirs.port()) +
                          " is answering as Convex deployment 'someone-else', not this one ('rez-convex'). Another "
                          "Convex (a hand-run container, or another project's) holds the port — stop it, or install "
                          "REZ's with REZ_CONVEX_PORT set to a free one.";
  EXPECT_EQ(start().error().message, why);
  auto st = service_status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.error, why);
}

// A backend that answers its instance name and checks admin keys against
// the ones it takes, counting the checks.
struct KeyBackend {
  struct Shared {
    std::mutex m;
    std::set<std::string> accepted;
    std::string name = "rez-convex";
    int checks = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  testing::HttpStub stub{[s = shared](const testing::HttpStub::Seen& seen) {
    std::lock_guard hold(s->m);
    if (seen.target == "/instance_name") return testing::HttpStub::Reply{200, "text/plain", s->name};
    ++s->checks;
    const std::string auth = seen.header("authorization");
    const bool ok = auth.starts_with("Convex ") && s->accepted.count(auth.substr(7));
    return ok ? testing::HttpStub::Reply{200, "application/json", "{}"}
              : testing::HttpStub::Reply{401, "application/json", "{\"code\":\"BadAdminKey\"}"};
  }};
  void accept(std::set<std::string> keys) {
    std::lock_guard hold(shared->m);
    shared->accepted = std::move(keys);
  }
  void answer_as(std::string name) {
    std::lock_guard hold(shared->m);
    shared->name = std::move(name);
  }
  int checks() {
    std::lock_guard hold(shared->m);
    return shared->checks;
  }
};

std::string convex_vault_value(const std::string& name) {
  auto e = vault::find_entry(std::nullopt, "convex", name);
  if (!e) return "<none>";
  return vault::reveal_value(*e).value_or("<unreadable>");
}

TEST(Convex, DetailsMintTheKeyCheckItAndTrustAnAcceptedOneAWhile) {
  Folder f;
  EXPECT_FALSE(details());  // not installed
  KeyBackend backend;
  env::set_process("REZ_CONVEX_PORT", std::to_string(backend.stub.port()));
  env::set_process("REZ_CONVEX_POSTGRES_URL", "postgres://convex:pg-secret@host.docker.internal:5432");
  ASSERT_TRUE(install());
  env::set_process("FAKE_DOCKER_EXEC_OUT", "rez-convex|0a1b2c");
  backend.accept({"rez-convex|0a1b2c"});
  auto d = details();
  ASSERT_TRUE(d);
  const std::string url = "http://127.0.0.1:" + std::to_string(backend.stub.port());
  EXPECT_EQ(json::to_json(*d), "{\"instanceName\":\"rez-convex\",\"url\":\"" + url +
                                   "\",\"siteUrl\":\"http://127.0.0.1:3211\",\"dashboardUrl\":\"http://127.0.0.1:6791\","
                                   "\"storage\":\"postgres\",\"adminKeyValid\":true,\"adminKey\":\"rez-convex|0a1b2c\","
                                   "\"instanceSecret\":\"" +
                                   *services::env_file_value(f.env_file(), "INSTANCE_SECRET") +
                                   "\",\"postgresUrl\":\"postgres://convex:pg-secret@host.docker.internal:5432\"}");
  EXPECT_EQ(backend.checks(), 1);
  ASSERT_TRUE(details());
  EXPECT_EQ(backend.checks(), 1);  // trusted for 30 s

  auto filed = file_and_redact(std::move(d));
  ASSERT_TRUE(filed) << filed.error().message;
  const json::Value& shown = **filed;
  EXPECT_EQ(*shown.find("adminKey"), json::Value("[redacted]"));
  EXPECT_EQ(*shown.find("instanceSecret"), json::Value("[redacted]"));
  EXPECT_EQ(*shown.find("postgresUrl"), json::Value("postgres://convex@host.docker.internal:5432"));
  EXPECT_EQ(convex_vault_value("admin_key"), "rez-convex|0a1b2c");
  EXPECT_EQ(convex_vault_value("instance_secret"), services::env_file_value(f.env_file(), "INSTANCE_SECRET"));
  EXPECT_FALSE(file_and_redact(std::nullopt).value());

  // Another deployment on the port, or none that names itself: nothing to show.
  for (const char* name : {"someone-else", "unknown"}) {
    backend.answer_as(name);
    EXPECT_FALSE(details()) << name;
  }
}

TEST(Convex, ARotatedDeploymentRefusesEvenAFreshKeyAndNothingIsFiled) {
  Folder f;
  KeyBackend backend;  // takes no key at all
  env::set_process("REZ_CONVEX_PORT", std::to_string(backend.stub.port()));
  ASSERT_TRUE(install());
  env::set_process("FAKE_DOCKER_EXEC_OUT", "no key here");
  auto unminted = details();
  ASSERT_TRUE(unminted);
  EXPECT_EQ(*unminted->find("adminKeyValid"), json::Value(false));
  EXPECT_FALSE(unminted->find("adminKey"));
  EXPECT_EQ(*unminted->find("adminKeyError"),
            json::Value("generate_admin_key.sh printed nothing shaped like a key: no key here"));
  EXPECT_EQ(backend.checks(), 0);

  env::set_process("FAKE_DOCKER_EXEC_OUT", "rez-convex|00ff");
  auto d = details();
  ASSERT_TRUE(d);
  EXPECT_EQ(backend.checks(), 2);  // the key, then a fresh one
  EXPECT_EQ(*d->find("adminKeyValid"), json::Value(false));
  EXPECT_EQ(*d->find("adminKey"), json::Value("rez-convex|00ff"));
  EXPECT_EQ(*d->find("adminKeyError"), json::Value("This deployment refuses even a freshly minted admin key."));
  EXPECT_FALSE(d->find("postgresUrl"));
  EXPECT_EQ(*d->find("storage"), json::Value("sqlite"));
  auto filed = file_and_redact(std::move(d));
  ASSERT_TRUE(filed);
  EXPECT_EQ(*(*filed)->find("adminKey"), json::Value("[redacted]"));
  EXPECT_EQ(convex_vault_value("admin_key"), "<none>");
  EXPECT_NE(convex_vault_value("instance_secret"), "<none>");

  // Each request asks again while the key is refused.
  ASSERT_TRUE(details());
  EXPECT_EQ(backend.checks(), 4);
}

TEST(Convex, TheKeyCheckReadsTheAnswersStatus) {
  struct Case {
    int status;
    std::string expect;  // "accepted", "refused", or the failure
  } cases[] = {{200, "accepted"}, {401, "refused"}, {403, "refused"},
               {500, "check_admin_key answered HTTP 500: boom"}};
  for (const auto& c : cases) {
    testing::HttpStub stub([&c](const testing::HttpStub::Seen& seen) {
      EXPECT_EQ(seen.header("authorization"), "Convex k|00");
      return testing::HttpStub::Reply{c.status, "text/plain", " boom\n"};
    });
    auto got = check_admin_key("http://127.0.0.1:" + std::to_string(stub.port()), "k|00");
    const std::string said = !got ? got.error().message : *got == KeyCheck::Accepted ? "accepted" : "refused";
    EXPECT_EQ(said, c.expect) << c.status;
  }
  EXPECT_EQ(check_admin_key("https://127.0.0.1:1", "k").error().message,
            "not a probeable http:// url: https://127.0.0.1:1");
  // A key with a line break is not sent: it would start a header of its own.
  std::atomic<int> seen{0};
  testing::HttpStub stub([&seen](const testing::HttpStub::Seen&) {
    ++seen;
    return testing::HttpStub::Reply{200};
  });
  EXPECT_EQ(check_admin_key("http://127.0.0.1:" + std::to_string(stub.port()), "k\r\nX-Injected: 1").error().message,
            "a header of the request holds a line break");
  EXPECT_EQ(seen.load(), 0);
}

TEST(Convex, TheProbeNamesTheDeploymentAndChecksAPastedKeyOnlyOnThisMachine) {
  Folder f;
  services::set_arm("convex", arm());
  services::set_instance_probe("convex", instance_probe());
  KeyBackend theirs;
  theirs.answer_as("someone-else");
  theirs.accept({"their|00aa"});
  env::set_process("REZ_CONVEX_PORT", std::to_string(theirs.stub.port()));
  const std::string url = "http://127.0.0.1:" + std::to_string(theirs.stub.port());
  struct Case {
    std::optional<std::string> key;
    std::optional<bool> ok;
  } cases[] = {{std::nullopt, std::nullopt}, {"  ", std::nullopt}, {"their|00aa\n", true}, {"their|00bb", false}};
  for (const auto& c : cases) {
    const services::ProbeResult p = services::probe("convex", c.key);
    EXPECT_EQ(p.state, "unmanaged");
    EXPECT_EQ(p.url, url);
    EXPECT_EQ(p.instance_name, "someone-else");
    EXPECT_TRUE(p.needs_admin_key);
    EXPECT_EQ(p.admin_key_ok, c.ok) << c.key.value_or("<none>");
  }
  EXPECT_EQ(theirs.checks(), 2);
  // Nothing naming itself there: absent, whatever else listens.
  theirs.answer_as("unknown");
  const services::ProbeResult gone = services::probe("convex", std::string("their|00aa"));
  EXPECT_EQ(gone.state, "absent");
  EXPECT_FALSE(gone.instance_name);
  EXPECT_FALSE(gone.admin_key_ok);
  EXPECT_EQ(theirs.checks(), 2);
  // A key never goes to an address that is not this machine's.
  EXPECT_FALSE(instance_probe().takes_key("http://127.example.invalid:3210", "their|00aa"));
  EXPECT_FALSE(instance_probe().takes_key("http://10.0.0.5:3210", "their|00aa"));
  services::set_instance_probe("convex", {});
}

TEST(Convex, ReadingRules) {
  EXPECT_TRUE(is_project_name("rez-convex"));
  EXPECT_TRUE(is_project_name("9a_b"));
  EXPECT_FALSE(is_project_name("-a"));
  EXPECT_FALSE(is_project_name("_a"));
  EXPECT_FALSE(is_project_name(std::string(41, 'a')));
  EXPECT_TRUE(is_admin_key("  rez-convex|0a9f "));
  EXPECT_FALSE(is_admin_key("rez-convex|0A9F"));
  EXPECT_FALSE(is_admin_key("|00"));
  EXPECT_EQ(booted_port("PORT=4000\n", "PORT", "REZ_TEST_CONVEX_PORT", 5000, 3210), 4000);
  EXPECT_EQ(booted_port("X=1\n", "PORT", "REZ_TEST_CONVEX_PORT", 5000, 3210), 5000);
  EXPECT_EQ(booted_port("X=1\n", "PORT", "REZ_TEST_CONVEX_PORT", std::nullopt, 3210), 3210);
  env::set_process("REZ_TEST_CONVEX_PORT", "80");
  EXPECT_EQ(booted_port("", "PORT", "REZ_TEST_CONVEX_PORT", std::nullopt, 3210), 0);
  env::set_process("REZ_TEST_CONVEX_PORT", "4100");
  EXPECT_EQ(booted_port("", "PORT", "REZ_TEST_CONVEX_PORT", std::nullopt, 3210), 4100);
  env::unset_process("REZ_TEST_CONVEX_PORT");
  // A state file with a port out of range reads as every key none.
  Folder f;
  testing::write_file(f.dir / "convex/state.json", R"({"port":70000,"project":"x"})");
  EXPECT_FALSE(read_state().project);
  testing::write_file(f.dir / "convex/state.json", R"(["n","p"])");
  EXPECT_EQ(read_state().project, "p");
}

}  // namespace
}  // namespace rez::convex
