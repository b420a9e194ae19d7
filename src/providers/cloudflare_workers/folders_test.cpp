/*
 * Checks the Worker folder code against small texts and temporary folders, and the account side
 * against hand-built JSON, so no test makes an account call. The folder tests go from parsing one
 * configuration, through choosing a folder's file, to walking a tree and dividing the found
 * Workers among projects. The account tests feed script rows and error answers straight into the
 * functions that shape them. Tables of cases hold the edge inputs, with the input printed on most
 * failures. Nothing is shared between tests, so they can run in any order.
 */
#include "providers/cloudflare_workers/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.hpp"
#include "providers/cloudflare_workers/workers.hpp"

namespace rez::cloudflare {
namespace {

namespace fs = std::filesystem;

// The cases fix the line rules: a value needs quotes, a later `name` replaces an earlier one, and
// the first table header ends the top level, so the name under [env.production] is ignored. A key
// has to match whole, which is why `namespace` gives no name.
TEST(WranglerSummary, TomlTopLevelLinesOnly) {
  struct Case {
    const char* text;
    // In the table below, "it's" comes out as "it": a value ends at the first quote of either
    // kind, not at the one that opened it.
    std::optional<std::string> name, main;
  };
  const Case cases[] = {
      {"name = \"api\"\nmain = 'src/index.ts'\n", "api", "src/index.ts"},
      {"name=\"api\" # the api\n", "api", std::nullopt},
      {"name = api\n", std::nullopt, std::nullopt},
      {"name = \"a\"\n[env.production]\nname = \"b\"\n", "a", std::nullopt},
      {"name = \"a\"\nname = \"b\"\r\n", "b", std::nullopt},
      {"namespace = \"x\"\n", std::nullopt, std::nullopt},
      {"name = \"it's\"\n", "it", std::nullopt},
      {"# name = \"no\"\n  main = \"m.js\"  \n", std::nullopt, "m.js"},
  };
  for (const auto& c : cases) {
    auto s = summarize_wrangler_config(c.text, true);
    // Stops here on none, because the next lines read through the optional. Even `name = api`,
    // which yields nothing, has to give a summary with empty members.
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->name, c.name) << c.text;
    EXPECT_EQ(s->main, c.main) << c.text;
    EXPECT_TRUE(s->bindings.empty());
  }
}

// The bindings come out grouped by kind in the summarizer's own order, not the text's: r2_buckets
// is last in the text and first in the result. Within a kind the text's order stays. The trailing
// comma and the comment must both parse.
TEST(WranglerSummary, JsonWithCommentsAndBindingsInOrder) {
  auto s = summarize_wrangler_config(R"({
    // the shop
    "name": "shop", "main": "src/index.ts",
    "vars": {"A": 1, "B": "x"},
    "durable_objects": {"bindings": [{"name": "ROOM", "class_name": "Room"}]},
    "kv_namespaces": [{"binding": "KV"}],
    "r2_buckets": [{"binding": "ONE"}, {"binding": "TWO"}, {"bucket_name": "no binding"}],
  })",
                                     false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "shop");
  EXPECT_EQ(s->main, "src/index.ts");
  std::vector<std::string> got;
  for (const auto& b : s->bindings) got.push_back(b.type + ":" + b.name);
  // Three buckets go in and two come out, since the one with only a bucket_name has no binding to
  // show. Each plain variable becomes a binding of type "vars".
  EXPECT_EQ(got, (std::vector<std::string>{"r2_buckets:ONE", "r2_buckets:TWO", "kv_namespaces:KV",
                                           "durable_objects:ROOM", "vars:A", "vars:B"}));
  // Text that breaks off gives none, while an array is valid JSON and gives a summary with nothing
  // in it. Callers can thus tell an unreadable configuration from one without a name.
  EXPECT_FALSE(summarize_wrangler_config("{\"name\": ", false));
  auto array = summarize_wrangler_config("[1]", false);
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->name);
}

TEST(WorkerFolders, ConfigLookupTakesFilesOnlyInOrder) {
  testing::TempDir t;
  fs::create_directories(t.path() / "wrangler.json");  // a folder never counts
  testing::write_file(t.path() / "wrangler.toml", "name = \"t\"\n");
  // The folder called wrangler.json comes first in the lookup order but is passed over, and no
  // wrangler.jsonc exists yet, so the search falls through to the TOML file.
  EXPECT_EQ(wrangler_config_path(t.path()), t.path() / "wrangler.toml");
  testing::write_file(t.path() / "wrangler.jsonc", "{\"name\": \"j\"}");
  // Once wrangler.jsonc exists it wins over the TOML file beside it, so the name changes from "t"
  // to "j". The two files are not merged.
  EXPECT_EQ(find_wrangler_config(t.path())->name, "j");
  EXPECT_EQ(first_existing_config(t.path(), {"none", "wrangler.json", "wrangler.toml"}), "wrangler.json")
      << "any kind of entry exists";
  EXPECT_FALSE(first_existing_config(t.path(), {"none"}));
  // The dot in the key stays as it is, while the space and the slash of the value are
  // percent-encoded, so a slash cannot read as a path separator.
  EXPECT_EQ(query_pair("account.id", "a b/c"), "account.id=a%20b%2Fc");
}

// One tree holds each reason to list or drop a folder, and the single comparison of `dirs` checks
// them together, including the order of the result.
TEST(WorkerFolders, ScanDepthSkipsAndLinks) {
  testing::TempDir t, outside;
  const fs::path r = t.path();
  testing::write_file(r / "wrangler.toml", "name = \"root\"\n");
  testing::write_file(r / "apps/api/wrangler.jsonc", "{\"name\": \"api\" /* c */}");
  testing::write_file(r / "apps/api/.rez/function.json", R"({"template": {"label": "x"}, "setup": ["npm i"]})");
  // This folder is exactly four levels below the root and is listed; the one below it, a/b/c/d/e,
  // is the fifth level and is not.
  testing::write_file(r / "a/b/c/d/wrangler.json", "{\"name\": \"deep4\"}");
  testing::write_file(r / "a/b/c/d/e/wrangler.json", "{\"name\": \"deep5\"}");
  testing::write_file(r / "node_modules/x/wrangler.json", "{\"name\": \"nm\"}");
  // A configuration that does not parse drops its folder from the list without failing the walk,
  // so the other Workers still appear.
  testing::write_file(r / "bad/wrangler.json", "{not json");
  testing::write_file(outside.path() / "wrangler.json", "{\"name\": \"linked\"}");
  // The target holds a good configuration, so "linked" would show up in the result if the walk
  // followed the link.
  fs::create_directory_symlink(outside.path(), r / "link");
  auto entries = list_folder_workers(r);
  std::vector<std::string> dirs;
  for (const auto& e : entries) dirs.push_back(e.dir + "=" + e.summary.name.value_or("-"));
  EXPECT_EQ(dirs, (std::vector<std::string>{".=root", "a/b/c/d=deep4", "apps/api=api"}));
  const auto api = std::find_if(entries.begin(), entries.end(), [](const WorkerEntry& e) { return e.dir == "apps/api"; });
  ASSERT_NE(api, entries.end());
  EXPECT_TRUE(api->has_setup);
  ASSERT_TRUE(api->template_value);
  // A skipped name counts at any depth, but it must be a whole path segment: "templates2" only
  // starts with one and stays.
  EXPECT_TRUE(is_skipped_path("x/templates/y"));
  EXPECT_FALSE(is_skipped_path("templates2/y"));
}

TEST(WorkerFolders, ChildClaimsAndScope) {
  auto entry = [](std::string dir) {
    WorkerEntry e;
    e.dir = std::move(dir);
    e.summary.name = e.dir;
    return e;
  };
  // These dirs are relative to the parent's folder. Two lie under apps, one of them also under
  // apps/web, so they show what happens when two children claim the same place.
  const std::vector<WorkerEntry> entries{entry("."), entry("apps/api"), entry("apps/web/w"), entry("tools/t"),
                                         entry("templates/x")};
  project::Meta parent;
  parent.id = "p";
  parent.repo = "/code/shop/";
  project::Meta child;
  child.id = "c";
  child.parent_id = "p";
  // The backslashes here and the trailing slash on the parent's repo check that both paths are
  // normalised before they are compared; as raw text neither would be a prefix of the other.
  child.repo = "\\code\\shop\\apps\\web";
  project::Meta scoped;
  scoped.id = "s";
  scoped.parent_id = "p";
  scoped.scope = {"./apps/"};
  const std::vector<project::Meta> all{parent, scoped, child};
  // `entries` is passed by value, so this call works on a copy and the full list is still there
  // for the second call. Of the five, templates/x is dropped.
  auto kept = add_child_workers(all, parent, entries);
  std::vector<std::string> got;
  for (const auto& e : kept) got.push_back(e.dir + "=" + e.owner.value_or("-"));
  // The scoped child (no repo of its own) claims apps; the nested child's
  // repo claims apps/web, and it comes later among the claims.
  EXPECT_EQ(got, (std::vector<std::string>{".=-", "apps/api=s", "apps/web/w=c", "tools/t=-"}));
  // A project with a parent sees only its scope.
  auto own = add_child_workers(all, scoped, entries);
  // The scope "./apps/" is read as "apps", which leaves apps/api and apps/web/w. The root and
  // tools/t lie outside it.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].dir, "apps/api");
}

TEST(WorkerNames, SlugAndFlag) {
  struct Case {
    const char* in;
    std::string out;
  };
  // "2024 site" gets a prefix because a slug may not start with a digit. The é of "Café" is two
  // bytes but makes one dash, which is then trimmed from the end.
  const Case cases[] = {{"My API!", "my-api"}, {"---", "function"}, {"", "function"},
                        {"2024 site", "fn-2024-site"}, {"Café", "caf"}, {"a--b", "a-b"}};
  for (const auto& c : cases) EXPECT_EQ(worker_slug(c.in), c.out) << c.in;
  EXPECT_EQ(worker_slug(std::string(70, 'x')), std::string(63, 'x'));
  EXPECT_TRUE(flag_value(std::string("1")));
  EXPECT_TRUE(flag_value(std::string("true")));
  EXPECT_FALSE(flag_value(std::string("TRUE")));
  EXPECT_FALSE(flag_value(std::string("yes")));
  EXPECT_FALSE(flag_value(std::nullopt));
}

TEST(WorkerRows, AddressesAndSettingsFallbacks) {
  // The three rows cover a text id, a name used when there is no id, and an id that is a number,
  // which still has to give a row with an empty name.
  json::Array rows = script_rows(json::Value(json::Array{
      json::Value(json::Object{{"id", "api"}, {"created_on", "t"}, {"etag", "e"}}),
      json::Value(json::Object{{"name", "byname"}}), json::Value(json::Object{{"id", 5}})}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].find("name")->as_string(), "byname");
  EXPECT_EQ(rows[2].find("name")->as_string(), "");
  EXPECT_FALSE(rows[0].find("etag"));
  json::Object domains{{"api", json::Value(json::Array{json::Value("api.example.com")})}};
  json::Object routes{{"api", json::Value(json::Array{json::Value("example.com/api/*"), json::Value("*.example.com/x"),
                                                      json::Value("shop.example.com")})}};
  json::Value settings(json::Object{
      {"bindings", json::Value(json::Array{json::Value(json::Object{{"type", "secret_text"}, {"name", "TOKEN"}}),
                                           json::Value(json::Object{{"type", "d1"}, {"name", "DB"}})})},
      {"compatibility_date", "2026-01-01"},
      {"migrations", json::Value(json::Object{{"deployed_from", "wrangler"}})}});
  json::Object& row = rows[0].as_object();
  enrich_script(row, std::string("acme"), settings, true, domains, routes);
  std::vector<std::string> urls;
  for (const auto& u : row.find("urls")->as_array()) urls.push_back(u.as_string());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://api.acme.workers.dev", "https://api.example.com",
                                            "https://example.com/api", "https://shop.example.com"}));
  // Two bindings go in, and the secret_text one must not come out, not even its name.
  ASSERT_EQ(row.find("bindings")->as_array().size(), 1u);
  EXPECT_EQ(row.find("lastDeployedFrom")->as_string(), "wrangler");
  json::Object& bare = rows[1].as_object();
  // The switch is on but there is no account subdomain, so no workers.dev address can be built.
  // Null settings must still leave each field present, as null or an empty array.
  enrich_script(bare, std::nullopt, json::Value(nullptr), true, domains, routes);
  EXPECT_TRUE(bare.find("urls")->as_array().empty());
  EXPECT_TRUE(bare.find("compatibilityDate")->is_null());
  EXPECT_TRUE(bare.find("tailConsumers")->as_array().empty());
  EXPECT_TRUE(bare.find("lastDeployedFrom")->is_null());
}

// The account part of the Workers index, from what the script list came to.
TEST(WorkerRows, ScriptsViewOfEachOutcome) {
  const json::Value listed(json::Object{{"scripts", json::Value(json::Array{json::Value(json::Object{{"name", "api"}})})}});
  ScriptsView ok = scripts_view(listed);
  EXPECT_EQ(ok.state, "ok");
  ASSERT_EQ(ok.scripts.size(), 1u);
  EXPECT_FALSE(ok.detail);
  EXPECT_TRUE(scripts_view(json::Value(json::Object{{"scripts", "x"}})).scripts.empty());
  struct Case {
    std::uint16_t status;
    json::Object body;
    const char* state;
    const char* detail;  // none: no detail
  };
  const Case cases[] = {
      {412, {{"error", "Cloudflare is not configured"}}, "unconfigured", nullptr},
      {502, {{"error", "Authentication error"}, {"code", "10000"}}, "error", "Authentication error"},
      {502, {{"error", ""}}, "error", ""},
      {500, {{"error", 5}}, "error", "the Cloudflare account call failed"},
  };
  // Status 412 alone means unconfigured and carries no detail. An empty error text is kept as an
  // empty detail, while an error that is not text is replaced by the fixed sentence.
  for (const auto& c : cases) {
    ScriptsView v = scripts_view(std::unexpected(ErrorAnswer{c.status, c.body}));
    EXPECT_EQ(v.state, c.state) << c.status;
    EXPECT_TRUE(v.scripts.empty());
    EXPECT_EQ(v.detail.has_value(), c.detail != nullptr) << c.status;
    if (c.detail && v.detail) EXPECT_EQ(*v.detail, c.detail);
  }
}

}  // namespace
}  // namespace rez::cloudflare
