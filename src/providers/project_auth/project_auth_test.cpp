// A project's sign-in keys for a run, from a real project record, a real
// template folder and a real vault file: the recipe record wins over the
// template's block, a record whose recipe the catalogue does not hold (or
// holds with another provider) falls back to the template, and each key is
// the project's entry, else the machine's, never one already set.
#include "providers/project_auth/project_auth.hpp"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "project/project/create.hpp"
#include "project/project_store/project.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::project_auth {
namespace {

namespace fs = std::filesystem;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

TEST(ProjectAuth, TheSignInKeysARunGets) {
  TempDir d;
  const fs::path root = d / "root", code = d / "code";
  fs::create_directories(root);
  fs::create_directories(code);
  ScopedEnv keychain("REZ_KEYCHAIN", "memory");
  ScopedEnv config("XDG_CONFIG_HOME", (d / "config").string());
  ScopedEnv templates("REZ_TEMPLATES", std::nullopt);
  write_file(root / "templates/fb/template.json",
             R"({"id":"fb","label":"FB","summary":"s","auth":{"provider":"firebase","methods":["email"],)"
             R"("env":["FIREBASE_PROJECT_ID","FIREBASE_API_KEY"]}})");
  auto made = project::create(root, "p1", "P1", std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
  made->meta.repo = code.string();
  project::TemplateRef ref;
  ref.id = "fb";
  ref.version = "1.0.0";
  made->meta.template_ref = ref;
  ASSERT_TRUE(project::save(root, *made));

  ASSERT_TRUE(vault::store_entry("microsoft-msal", "ENTRA_TENANT_ID", "tenant-p1", std::string("p1"), {}));
  ASSERT_TRUE(vault::store_entry("auth", "ENTRA_TENANT_ID", "tenant-machine", std::nullopt, {}));
  ASSERT_TRUE(vault::store_entry("auth", "ENTRA_CLIENT_ID", "client-machine", std::nullopt, {}));
  ASSERT_TRUE(vault::store_entry("firebase", "FIREBASE_PROJECT_ID", "fb-p1", std::string("p1"), {}));
  ASSERT_TRUE(vault::store_entry("github", "FIREBASE_API_KEY", "another-service", std::string("p1"), {}));

  using Map = std::map<std::string, std::string>;
  const struct {
    const char* name;
    std::optional<std::string> record;  // .rez/auth.json, none: no file
    std::set<std::string, std::less<>> already;
    Map want;
  } cases[] = {
      {"the template's block", std::nullopt, {}, Map{{"FIREBASE_PROJECT_ID", "fb-p1"}}},
      {"the recipe's record", R"({"version":1,"provider":"microsoft-msal","recipe":"microsoft-msal","changedAt":"t"})", {},
       Map{{"ENTRA_CLIENT_ID", "client-machine"}, {"ENTRA_TENANT_ID", "tenant-p1"}}},
      {"a name already set", R"({"version":1,"provider":"microsoft-msal","recipe":"microsoft-msal","changedAt":"t"})",
       {"ENTRA_TENANT_ID"}, Map{{"ENTRA_CLIENT_ID", "client-machine"}}},
      {"a recipe the catalogue does not hold", R"({"version":1,"provider":"x","recipe":"gone","changedAt":"t"})", {},
       Map{{"FIREBASE_PROJECT_ID", "fb-p1"}}},
      {"a recipe with another provider", R"({"version":1,"provider":"supabase","recipe":"microsoft-msal","changedAt":"t"})", {},
       Map{{"FIREBASE_PROJECT_ID", "fb-p1"}}},
      {"a record that does not parse", "{", {}, Map{{"FIREBASE_PROJECT_ID", "fb-p1"}}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(code / ".rez/auth.json", ec);
    if (c.record) write_file(code / ".rez/auth.json", *c.record);
    EXPECT_EQ(run_env(root, "p1", c.already), c.want) << c.name;
  }
  EXPECT_EQ(run_env(root, "nope", {}), Map{}) << "no such project";
  auto sign_in = effective(root, *project::get_meta(root, "p1"));
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(sign_in->source, "template");
  EXPECT_EQ(sign_in->provider, "firebase");
}

}  // namespace
}  // namespace rez::project_auth
