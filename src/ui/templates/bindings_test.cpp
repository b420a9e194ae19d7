// The binding specs of a project's template, read from real template
// folders: the person's templates, a forked project's own copy of the
// manifest, and the files that must not be read (a FIFO, a link, a
// manifest that does not parse).
#include "ui/templates/bindings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::templates {
namespace {

namespace fs = std::filesystem;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

// Carries members the reader has no fields for ($comment, kind), so these tests also show that
// they are ignored. Empty `bindings` leaves the member out altogether instead of writing an empty
// list.
std::string manifest(const std::string& id, const std::string& bindings) {
  return R"({"$comment":"x","id":")" + id + R"(","label":"L","summary":"S","kind":"web-app")" +
         (bindings.empty() ? "" : ",\"bindings\":" + bindings) + "}";
}

// B stands before A in vars to show the sorting on reading, and r2 leaves out modes, env and
// environments to show their defaults.
constexpr const char* kSupabase =
    R"([{"id":"supabase","label":"Supabase","summary":"db","modes":["local","cloud"],"defaultMode":"local",
        "env":{"local":{"file":".env.local","vars":{"B":"2","A":"${url}"},"vaultOnly":["A"]}},"environments":["dev","prod"]},
       {"id":"r2","label":"R2","summary":"files"}])";

// The id is fixed at "p1", so a project without a repo has its default code folder at
// <root>/p1/p1. Without a template id no reference is set, and `source` is then ignored.
project::Meta meta_of(std::optional<std::string> template_id, std::optional<std::string> source = std::nullopt,
                      std::optional<std::string> repo = std::nullopt) {
  project::Meta m;
  m.id = "p1";
  m.repo = repo;
  if (template_id) {
    project::TemplateRef ref;
    ref.id = *template_id;
    ref.version = "0.1.0";
    ref.source = source;
    m.template_ref = ref;
  }
  return m;
}

std::vector<std::string> ids(const std::vector<BindingSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.id);
  return out;
}

TEST(TemplateBindingSpecs, FromTheTemplateTheProjectWasMadeFrom) {
  TempDir root;
  // Unset for the test, because a value inherited from the surroundings would replace
  // <root>/templates.
  ScopedEnv no_folder("REZ_TEMPLATES", std::nullopt);
  const fs::path t = root / "templates";
  // The folder names set the search order. Folders a and b both claim t1 and come first, but one
  // is cut-off JSON and the other has no label, so the search must pass over them and reach c.
  // Folder d claims t1 too and loses by coming later.
  write_file(t / "a-broken/template.json", "{\"id\":\"t1\",");
  write_file(t / "b-nolabel/template.json", R"({"id":"t1","summary":"S","bindings":[{"id":"wrong","label":"x","summary":"y"}]})");
  write_file(t / "c/template.json", manifest("t1", kSupabase));
  write_file(t / "d/template.json", manifest("t1", R"([{"id":"later","label":"x","summary":"y"}])"));
  write_file(t / "e/template.json", manifest("t2", ""));
  fs::create_directories(t / "f");
  // Opening a FIFO for reading normally waits for a writer, so a reader that did not check the
  // file type could hang here.
  ASSERT_EQ(::mkfifo((t / "f/template.json").c_str(), 0600), 0);
  // The manifest is valid and lies outside the templates folder, so t3 can be found only by
  // following the link in g.
  write_file(root / "elsewhere.json", manifest("t3", R"([{"id":"linked","label":"x","summary":"y"}])"));
  fs::create_directories(t / "g");
  fs::create_symlink(root / "elsewhere.json", t / "g/template.json");
  write_file(t / "loose-file.json", manifest("t4", R"([{"id":"loose","label":"x","summary":"y"}])"));

  // Most cases expect an empty list, which is the answer for a missing reference, a missing
  // template and a template without bindings alike.
  struct Case {
    const char* name;
    project::Meta meta;
    std::vector<std::string> want;
  } cases[] = {
      {"no template", meta_of(std::nullopt), {}},
      {"first readable folder", meta_of("t1"), {"supabase", "r2"}},
      {"declares none", meta_of("t2"), {}},
      {"gone", meta_of("nope"), {}},
      {"only behind a link", meta_of("t3"), {}},
      {"not in a folder", meta_of("t4"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(project_binding_specs(root.path(), c.meta)), c.want) << c.name;

  const auto specs = project_binding_specs(root.path(), meta_of("t1"));
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].modes, (std::vector<std::string>{"local", "cloud"}));
  EXPECT_EQ(specs[0].default_mode, "local");
  // Asserted first because at() throws when the mode is missing.
  ASSERT_EQ(specs[0].env.count("local"), 1u);
  const BindingEnv& local = specs[0].env.at("local");
  EXPECT_EQ(local.file, ".env.local");
  // An absent format stays absent in the record; the reader does not fill in "env".
  EXPECT_EQ(local.format, std::nullopt);
  EXPECT_EQ(local.vars.begin()->first, "A");
  EXPECT_EQ(local.vault_only, std::vector<std::string>{"A"});
  EXPECT_EQ(specs[0].environments, (std::vector<std::string>{"dev", "prod"}));
  EXPECT_TRUE(specs[1].modes.empty());

  // REZ_TEMPLATES names the folder, as it stands.
  TempDir other;
  // The t1 in <root>/templates is still there, so getting "mine" proves that the variable replaces
  // that folder instead of adding to it.
  write_file(other / "x/template.json", manifest("t1", R"([{"id":"mine","label":"x","summary":"y"}])"));
  ScopedEnv folder("REZ_TEMPLATES", other.path().string());
  EXPECT_EQ(ids(project_binding_specs(root.path(), meta_of("t1"))), std::vector<std::string>{"mine"});
  // Set but empty is not the same as unset: the empty path is taken as it stands and
  // <root>/templates is not used.
  ScopedEnv empty("REZ_TEMPLATES", "");
  EXPECT_EQ(templates_folder(root.path()), fs::path(""));
}

TEST(TemplateBindingSpecs, AForkCarriesItsOwnCopy) {
  TempDir root;
  ScopedEnv no_folder("REZ_TEMPLATES", std::nullopt);
  // Each of the four manifests declares a binding id of its own, so the id that comes back tells
  // which file was read.
  write_file(root / "templates/c/template.json", manifest("t1", R"([{"id":"catalogue","label":"x","summary":"y"}])"));
  write_file(root / "code/.mossgate/template.json", manifest("t1", R"([{"id":"fork","label":"x","summary":"y"}])"));
  write_file(root / "p1/p1/.mossgate/template.json", manifest("t1", R"([{"id":"default-folder","label":"x","summary":"y"}])"));
  write_file(root / "other/.mossgate/template.json", manifest("t9", R"([{"id":"other-id","label":"x","summary":"y"}])"));
  const std::string code = (root / "code").string(), other = (root / "other").string();
  // A copy that is missing, or whose id is t9 instead of t1, falls back to the catalogue. The last
  // case names the same code folder as the first but has the source "local", so the copy in it is
  // not consulted.
  struct Case {
    const char* name;
    project::Meta meta;
    std::vector<std::string> want;
  } cases[] = {
      {"its own copy", meta_of("t1", "git-artifacts", code), {"fork"}},
      {"the default code folder", meta_of("t1", "git-artifacts"), {"default-folder"}},
      {"a copy of another template", meta_of("t1", "git-artifacts", other), {"catalogue"}},
      {"no copy there", meta_of("t1", "git-artifacts", (root / "none").string()), {"catalogue"}},
      {"not a fork", meta_of("t1", "local", code), {"catalogue"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(project_binding_specs(root.path(), c.meta)), c.want) << c.name;
}

// The vault-only values a run gets from the services the project is bound
// to, read from a real vault file: the binding's mode picks its env block,
// a name is looked up lower-cased under the binding's id in the project's
// scope alone, and what the vault does not hold or the caller already set
// is left out.
TEST(TemplateBindingSpecs, VaultOnlyValuesOfTheBoundServicesForARun) {
  TempDir root;
  ScopedEnv no_folder("REZ_TEMPLATES", std::nullopt);
  // The keychain in memory and the config folder under the temporary root are set before the first
  // store_entry, so the entries stay within this test.
  ScopedEnv keychain("REZ_KEYCHAIN", "memory");
  ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  write_file(root / "templates/c/template.json",
             manifest("t1", R"([{"id":"supabase","label":"S","summary":"db","modes":["local","cloud"],
                 "env":{"local":{"file":".env.local","vaultOnly":["SERVICE_KEY","ANON_KEY","GONE_KEY"]},
                        "cloud":{"file":".env","vaultOnly":["CLOUD_KEY"]}}},
                {"id":"r2","label":"R2","summary":"files","modes":["local"],
                 "env":{"local":{"file":".env.r2","vaultOnly":["R2_SECRET"]}}}])"));
  ASSERT_TRUE(vault::store_entry("supabase", "service_key", "sk-1", std::string("p1"), {}));
  // Stored without a project, so it is machine-wide; ANON_KEY must stay out of the results
  // although the service and name match. GONE_KEY is not stored at all.
  ASSERT_TRUE(vault::store_entry("supabase", "anon_key", "machine-wide", std::nullopt, {}));
  ASSERT_TRUE(vault::store_entry("supabase", "cloud_key", "ck", std::string("p1"), {}));
  ASSERT_TRUE(vault::store_entry("r2", "r2_secret", "r2s", std::string("p1"), {}));
  // The same name under another service. A lookup that ignored the binding's id could return
  // "wrong-service" for R2_SECRET instead of "r2s".
  ASSERT_TRUE(vault::store_entry("supabase", "r2_secret", "wrong-service", std::string("p1"), {}));

  // Builds a project on template t1 with the given id and mode pairs as its bindings, in the order
  // given.
  auto bound = [](std::vector<std::pair<std::string, std::string>> modes) {
    project::Meta m = meta_of("t1");
    for (auto& [id, mode] : modes) {
      project::ProjectBinding b;
      b.id = id;
      b.mode = mode;
      m.bindings.push_back(b);
    }
    return m;
  };
  using Map = std::map<std::string, std::string>;
  // Skipping SERVICE_KEY leaves nothing for local supabase, since ANON_KEY is only machine-wide
  // and GONE_KEY has no entry. A mode without an env block and a binding the template does not
  // declare give an empty map without an error.
  const struct {
    const char* name;
    project::Meta meta;
    std::set<std::string, std::less<>> skip;
    Map want;
  } cases[] = {
      {"local supabase and r2", bound({{"supabase", "local"}, {"r2", "local"}}), {}, Map{{"R2_SECRET", "r2s"}, {"SERVICE_KEY", "sk-1"}}},
      {"cloud mode", bound({{"supabase", "cloud"}}), {}, Map{{"CLOUD_KEY", "ck"}}},
      {"already set", bound({{"supabase", "local"}}), {"SERVICE_KEY"}, Map{}},
      {"a mode without a block", bound({{"r2", "cloud"}}), {}, Map{}},
      {"a binding the template does not declare", bound({{"neon", "local"}}), {}, Map{}},
      {"no bindings", meta_of("t1"), {}, Map{}},
  };
  for (const auto& c : cases) EXPECT_EQ(binding_vault_env(root.path(), c.meta, c.skip), c.want) << c.name;
}

}  // namespace
}  // namespace rez::templates
