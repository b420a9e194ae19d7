// The Convex arm against the fake docker, a loopback stand-in backend that
// answers its instance name, and the vault file under a test home.
#include "local/convex/convex.hpp"

#include <gtest/gtest.h>
#include <filesystem>

#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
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
