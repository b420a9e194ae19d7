// The memory engine's service against the fake docker and the vault file
// under a test home.
#include "memory/dodezidov/engine_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace rez::dodezidov::engine {
namespace {

namespace fs = std::filesystem;

struct Folder {
  testing::TempDir dir;
  testing::FakeDocker docker;
  Folder() {
    env::set_process("REZ_DODEZIDOV_HOME", (dir / "engine").string());
    env::set_process("REZ_KEYCHAIN", "memory");
    env::set_process("XDG_CONFIG_HOME", (dir / "config").string());
    containers::forget_docker_available();
  }
  ~Folder() {
    for (const char* v : {"REZ_DODEZIDOV_HOME", "REZ_KEYCHAIN", "XDG_CONFIG_HOME", "DATABASE_URL"})
      env::unset_process(v);
    containers::forget_docker_available();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "engine")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(DodezidovEngine, WithoutAnOpenAiKeyOnlyItsFolderIsMade) {
  Folder f;
  EXPECT_FALSE(details());
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "The memory engine needs an OpenAI key for its LLM (retain/reflect) and embeddings, and none is configured."))
      << refused.error().message;
  EXPECT_TRUE(fs::is_directory(f.dir / "engine"));
  EXPECT_TRUE(f.files().empty());
  EXPECT_EQ(start().error().message, "The memory engine is not installed yet. Install it first.");
}

TEST(DodezidovEngine, InstallUsesTheDedicatedDatabaseOrFallsBackToItsOwn) {
  Folder f;
  ASSERT_TRUE(vault::put_secret(std::nullopt, "openai", "OPENAI_API_KEY", "sk-$test"));
  // No database container: the embedded one, with why.
  auto st = install();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(read_state().storage, "embedded");
  EXPECT_NE(read_state().storage_fallback_reason.value_or("").find("the 'rez-postgres-next' container was not found"), std::string::npos);
  std::string env = testing::read_file(f.dir / "engine/.env");
  EXPECT_NE(env.find("\nDODEZIDOV_API_LLM_API_KEY=sk-$$test\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nDODEZIDOV_API_DATABASE_URL=\n"), std::string::npos);
  EXPECT_EQ(fs::status(f.dir / "engine/.env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto tenant = services::env_file_value(env, "DODEZIDOV_API_TENANT_API_KEY");
  ASSERT_TRUE(tenant);
  EXPECT_EQ(tenant->size(), 64u);
  EXPECT_TRUE(f.docker.called("compose -p rez-dodezidov -f " + (f.dir / "engine/docker-compose.yaml").string() + " pull"));

  // The application database in its container: the dedicated database.
  f.docker.container("rez-postgres-next", "running", "rez-postgres:next", "", 5432);
  env::set_process("DATABASE_URL", "postgres://app:p%40ss@127.0.0.1:5432/app");
  ASSERT_TRUE(install());
  EXPECT_EQ(read_state().storage, "external");
  EXPECT_FALSE(read_state().storage_fallback_reason);
  env = testing::read_file(f.dir / "engine/.env");
  EXPECT_NE(env.find("\nDODEZIDOV_API_DATABASE_URL=postgres://app:p%40ss@rez-postgres:5432/dodezidov\n"),
            std::string::npos)
      << env;
  EXPECT_EQ(services::env_file_value(env, "DODEZIDOV_API_TENANT_API_KEY"), tenant);  // kept in the vault
  EXPECT_TRUE(f.docker.called("exec -u postgres rez-postgres-next psql -d dodezidov -tAc CREATE EXTENSION IF NOT EXISTS vector"));

  auto d = details();
  ASSERT_TRUE(d);
  EXPECT_EQ(json::write(*d->find("storage")), "\"external\"");
  EXPECT_EQ(json::write(*d->find("llmConfigured")), "true");
  EXPECT_EQ(json::write(*d->find("ready")), "false");  // nothing answers on its port here
  EXPECT_EQ(json::write(*d).find("sk-$test"), std::string::npos);  // never a key
  EXPECT_EQ(json::write(*d).find(*tenant), std::string::npos);

  auto up = start();
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->running);
  EXPECT_EQ(up->browse_uri, "http://127.0.0.1:19999");
  ASSERT_TRUE(stop());
  EXPECT_FALSE(service_status().running);
}

TEST(DodezidovEngine, EnvValuesRefuseLineBreaks) {
  EXPECT_EQ(escape_env_value("a\nb").error().message,
            "this value contains a newline or NUL byte and cannot be written into the memory engine's .env file");
  EXPECT_EQ(escape_env_value("$x").value_or("?"), "$$x");
}

}  // namespace
}  // namespace rez::dodezidov::engine
