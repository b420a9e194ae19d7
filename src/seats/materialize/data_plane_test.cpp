// The data plane's add and remove rules on a real folder, the predicates
// they share, and the shipped servers bound to the tools folder.
#include "seats/materialize/data_plane.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "project/mcp/mcp.hpp"
#include "base/json/parse.hpp"
#include "v2/project_records/records.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace m = materialize;

// Runs the URL, name and header predicates on their edge cases; they need no folder.
TEST(McpDataPlane, Predicates) {
  struct HostCase {
    const char* url;
    std::optional<std::string> host;
    bool loopback;
  };
  // The host loses its user part, port, trailing dot and capitals, while an IPv6 address keeps its
  // brackets. The evil.example row guards against a comparison by prefix. Text without a scheme,
  // or with an empty host, has no host at all and so is not loopback.
  const HostCase hosts[] = {
      {"http://LocalHost./mcp", "localhost", true},
      {"https://user:pw@127.0.0.1:8080/x?y", "127.0.0.1", true},
      {"http://[::1]:9/mcp", "[::1]", true},
      {"http://docs.example.com/mcp", "docs.example.com", false},
      {"http://127.0.0.1.evil.example/", "127.0.0.1.evil.example", false},
      {"no scheme", std::nullopt, false},
      {"http:///path", std::nullopt, false},
  };
  for (const auto& c : hosts) {
    EXPECT_EQ(m::url_host(c.url), c.host) << c.url;
    EXPECT_EQ(m::is_loopback_url(c.url), c.loopback) << c.url;
  }
  EXPECT_FALSE(m::is_project_ref(""));
  // 40 characters is the longest reference allowed; the next line goes one over.
  EXPECT_TRUE(m::is_project_ref(std::string(40, 'a')));
  EXPECT_FALSE(m::is_project_ref(std::string(41, 'a')));
  EXPECT_FALSE(m::is_project_ref("Abc"));
  for (const char* secret : {"REZ_API_TOKEN", "REZ_VAULT_X", "OPENAI_KEY", "MY_SECRET", "GH_TOKEN"})
    EXPECT_TRUE(m::is_secret_env_name(secret)) << secret;
  // api_key shows that the match is by upper case.
  for (const char* plain : {"REZ_API", "api_key", "HOME"}) EXPECT_FALSE(m::is_secret_env_name(plain)) << plain;
  EXPECT_TRUE(m::headers_name_vault({{"Authorization", "Bearer ${vault:docs/key}"}}));
  // An unclosed reference must count as naming the vault.
  EXPECT_TRUE(m::headers_name_vault({{"Authorization", "Bearer ${vault:"}}));
  EXPECT_FALSE(m::headers_name_vault({{"Authorization", "Bearer abc"}}));
}

// The one accepted URL for project reference abc. The same text is used with other ids to show
// that id and project_ref have to agree.
const std::string kHosted =
    "https://mcp.supabase.com/mcp?project_ref=abc&read_only=true&features=docs,database,debugging,development";

// Builds the refusal for an entry that strays from the accepted form. It quotes the reference
// taken from the id, not from the URL, so supabase-cloud-other with the abc URL is told about
// "other".
std::string wider(const std::string& ref, const std::string& user) {
  return "'supabase-cloud-" + ref + "': a hosted Supabase entry is exactly https://mcp.supabase.com/mcp?project_ref=" +
         ref + "&read_only=true&features=docs,database,debugging,development (project-scoped and read-only, no "
         "header); a wider one is a server you add yourself in " + user;
}

// A folder per test with the person's list redirected into it. The member order matters: user is
// initialised from dir, and is destroyed before the folder is.
struct Plane_data_plane {
  testing::TempDir dir;
  // Keeps the list of whoever runs the tests out of the catalogue, and makes the path quoted in
  // refusals predictable.
  testing::ScopedEnv user{"REZ_MCP_SERVERS", (dir / "user.json").string()};
  fs::path root() const { return dir.path(); }
  // Reads the file itself instead of going through load_mcp_servers, so the order is the one on
  // disk. A missing or unreadable array gives an empty list; an entry without an id is not
  // expected here.
  std::vector<std::string> ids() const {
    auto v = json::parse(testing::read_file(dir / "mcp-servers.json"));
    std::vector<std::string> out;
    if (v && v->is_array())
      for (const auto& e : v->as_array()) out.push_back(e.find("id")->as_string());
    return out;
  }
};

// Walks through the checks of add_data_entry from first to last. Each case is meant to get past
// the earlier checks and stop at one, so its sentence shows which check answered.
TEST(McpDataPlane, AddRefusalsInOrder) {
  Plane_data_plane p;
  testing::write_file(p.dir / "user.json", R"([{"id":"mine","command":"sh"}])");
  const std::string user = (p.dir / "user.json").string();
  struct Case {
    const char* id;
    std::string url;
    const char* transport;
    std::map<std::string, std::string> headers;
    std::string sentence;
  };
  // "mine" is refused because the user file above defines it. The trailing dot in
  // "mcp.supabase.com." must not hide the host, and the last case has the right id and URL but
  // sse, so it gets as far as the transport check.
  const Case cases[] = {
      {"Bad", "http://h/", "http", {}, "'Bad' is not a usable MCP server id."},
      {"x", "http://h/", "stdio", {},
       "transport 'stdio' cannot be added over the API — only http, sse can; stdio servers are command lines and "
       "belong in " + user},
      {"x", "HTTPS://x", "http", {}, "'HTTPS://x' is not an http(s) URL"},
      {"x", "http://h/", "http", {{"A", "${vault:}"}}, "x: A: a vault reference is ${vault:<name>}"},
      {"x", "https://far.example/", "http", {{"A", "Bearer ${vault:k}"}},
       "'x': a header may name a vault reference only for an entry on this machine; for another host, write the "
       "entry in " + user + " yourself"},
      {"dart", "http://h/", "http", {},
       "'dart' ships with REZ (the bundled catalogue) and cannot be replaced or shadowed over the API"},
      {"rez", "http://h/", "http", {}, "'rez' is already defined outside the data plane (the builtin catalogue)"},
      {"mine", "http://h/", "sse", {}, "'mine' is already defined outside the data plane (the user catalogue)"},
      // Hosted Supabase entries: only the one read-only, project-scoped form, over http.
      {"docs", "https://mcp.supabase.com./mcp", "http", {},
       "'docs' points at mcp.supabase.com, and a hosted Supabase entry is named supabase-cloud-<project_ref>"},
      {"supabase-cloud-", kHosted, "http", {},
       "'supabase-cloud-': the project reference in a hosted Supabase id is lowercase letters, digits and '-', up "
       "to 40 characters"},
      {"supabase-cloud-abc", "https://mcp.supabase.com/mcp?project_ref=abc&read_only=false&features=docs,database,debugging,development", "http",
       {}, wider("abc", user)},
      {"supabase-cloud-abc", kHosted, "http", {{"Authorization", "Bearer k"}}, wider("abc", user)},
      {"supabase-cloud-other", kHosted, "http", {}, wider("other", user)},
      {"supabase-cloud-abc", kHosted, "sse", {}, "'supabase-cloud-abc': a hosted Supabase entry is http"},
  };
  for (const auto& c : cases) {
    auto r = m::add_data_entry(p.root(), c.id, c.url, c.transport, c.headers);
    ASSERT_FALSE(r) << c.id;
    // The expected text only has to be the start of the message, as with 'Bad', where the rule on
    // ids may follow it.
    EXPECT_EQ(r.error().message.rfind(c.sentence, 0), 0u) << r.error().message;
  }
  // None of the refusals may create the file, which shows that they all return before the save.
  EXPECT_FALSE(fs::exists(p.dir / "mcp-servers.json"));

  // The hosted form is compared with its scheme, host and default port normalised.
  auto hosted = m::add_data_entry(p.root(), "supabase-cloud-abc",
                                  "https://MCP.Supabase.com:443/mcp?project_ref=abc&read_only=true&features=docs,"
                                  "database,debugging,development",
                                  "http", {});
  ASSERT_TRUE(hosted) << hosted.error().message;
  // The last id of the merged catalogue is the new one: data-plane entries come after the shipped
  // and the user ones.
  EXPECT_EQ(m::server_ids(m::load_mcp_servers(p.root())).back(), "supabase-cloud-abc");

  // A vault reference goes to a server on this machine.
  auto local = m::add_data_entry(p.root(), "vaulted", "http://[::1]:9/mcp", "sse", {{"A", "Bearer ${vault:k}"}});
  // Passes because [::1] is loopback; the same header for far.example was refused above.
  ASSERT_TRUE(local) << local.error().message;
  // The source is set by the add itself and is not something the caller passes.
  EXPECT_EQ(local->source, "data");
  const auto list = m::load_mcp_servers(p.root());
  EXPECT_EQ(m::server_ids(list).back(), "vaulted");
  // The reading side has to agree with the writing side: what an add accepts must load without a
  // warning.
  EXPECT_TRUE(list.warnings.empty()) << list.warnings.front();

  // The catalogue keeps a vault header written by hand for another host out.
  testing::write_file(p.dir / "mcp-servers.json",
                      R"([{"id":"far","transport":"http","url":"https://far.example/","headers":{"A":"${vault:k}"}}])");
  // The file now holds only the hand-written entry, so if it were accepted "far" would be the last
  // id. The load goes on without it and reports one warning.
  const auto far = m::load_mcp_servers(p.root());
  EXPECT_NE(m::server_ids(far).back(), "far");
  ASSERT_EQ(far.warnings.size(), 1u);
  EXPECT_NE(far.warnings[0].find("'far': a header may name a vault reference only for an entry on this machine"),
            std::string::npos);
}

// Calls check_entry directly, so the rule is tested for both tiers without a file.
TEST(McpDataPlane, CatalogueTakesHostedSupabaseEntriesOnlyInTheDataPlaneAndInTheirForm) {
  // Expected to turn up only as text in the refusals; the test creates nothing at this path.
  const fs::path user = "/u/mcp-servers.json";
  // Builds an http entry that has not been through add_data_entry. The URL is optional, so that a
  // missing one can be tested as well.
  auto entry = [](const char* id, std::optional<std::string> url, std::map<std::string, std::string> headers = {}) {
    m::ServerDef d;
    d.id = id;
    d.transport = "http";
    d.url = std::move(url);
    d.headers = std::move(headers);
    return d;
  };
  struct Case {
    m::ServerDef d;
    bool data_plane;
    std::optional<std::string> sentence;
  };
  // The same hosted entry is accepted in the data plane and refused in the person's file, where
  // the prefix is reserved. For "sb" it is the other way round.
  const Case cases[] = {
      {entry("supabase-cloud-abc", kHosted), true, std::nullopt},
      {entry("supabase-cloud-abc", kHosted), false,
       "'supabase-cloud-abc' starts with supabase-cloud-, which is reserved for the hosted Supabase entries REZ "
       "writes for a connected cloud environment"},
      // The person's own file may point wherever it likes.
      {entry("sb", "https://mcp.supabase.com/mcp"), false, std::nullopt},
      {entry("sb", "https://mcp.supabase.com/mcp"), true,
       "'sb' points at mcp.supabase.com, and a hosted Supabase entry is named supabase-cloud-<project_ref>"},
      {entry("supabase-cloud-abc", "https://mcp.supabase.com/mcp?project_ref=abc"), true, wider("abc", user.string())},
      {entry("supabase-cloud-abc", std::nullopt), true, wider("abc", user.string())},
      {entry("supabase-cloud-abc", kHosted, {{"x-key", "k"}}), true, wider("abc", user.string())},
  };
  // The URL transports alone, as for a data-plane entry; the earlier list passed below is empty,
  // so no case is refused as a repeat.
  static constexpr std::string_view kUrls[] = {"http", "sse"};
  // Comparing optionals covers both outcomes: an accepted entry has to give none, not an empty
  // sentence.
  for (const auto& c : cases)
    EXPECT_EQ(m::check_entry(c.d, {}, kUrls, c.data_plane, user), c.sentence) << c.d.id << " " << c.data_plane;
}

// An entry in the catalogue is not enough: the URL is handed out only when one of the project's
// own bindings fits it in every part.
TEST(McpDataPlane, HostedSupabaseUrlOnlyForTheProjectBoundInADevelopmentEnvironment) {
  // The environment is optional because a binding may have none recorded, which must be refused
  // just like a production one.
  auto binding = [](const char* id, const char* mode, const char* ref, std::optional<std::string> environment) {
    project::ProjectBinding b;
    b.id = id;
    b.mode = mode;
    b.project_ref = ref;
    b.environment = std::move(environment);
    return b;
  };
  // One sentence covers all the ways a binding can fail to match, and it names abc, so the cases
  // using it keep that reference in their id.
  const std::string not_bound =
      "this project is not connected to the Supabase project abc: a hosted entry is handed only to the project whose "
      "recorded cloud environment it was written for (never `prod`)";
  struct Case {
    const char* id;
    std::vector<project::ProjectBinding> bindings;
    std::string answer;
  };
  // A match needs the id supabase, the mode cloud, the same reference and a named environment that
  // is not production. The second case puts the right binding after a convex one with the same
  // reference, so the search may not stop at the first. " PROD-eu ", "Live" and "prd" show that
  // padding, capitals and short forms do not slip past.
  const Case cases[] = {
      {"supabase-cloud-abc", {binding("supabase", "cloud", "abc", "dev")}, kHosted},
      {"supabase-cloud-abc", {binding("convex", "cloud", "abc", "dev"), binding("supabase", "cloud", "abc", "staging")},
       kHosted},
      {"supabase-cloud-abc", {}, not_bound},
      {"supabase-cloud-abc", {binding("supabase", "local", "abc", "dev")}, not_bound},
      {"supabase-cloud-abc", {binding("supabase", "cloud", "abd", "dev")}, not_bound},
      {"supabase-cloud-abc", {binding("supabase", "cloud", "abc", std::nullopt)}, not_bound},
      {"supabase-cloud-abc", {binding("supabase", "cloud", "abc", " PROD-eu ")}, not_bound},
      {"supabase-cloud-abc", {binding("supabase", "cloud", "abc", "production")}, not_bound},
      {"supabase-cloud-abc", {binding("supabase", "cloud", "abc", "Live")}, not_bound},
      {"supabase-cloud-abc", {binding("supabase", "cloud", "abc", "prd")}, not_bound},
      {"supabase-cloud-", {binding("supabase", "cloud", "", "dev")},
       "'supabase-cloud-' is not a hosted Supabase entry REZ wrote"},
      {"supabase-local", {binding("supabase", "cloud", "abc", "dev")},
       "'supabase-local' is not a hosted Supabase entry REZ wrote"},
  };
  for (const auto& c : cases) {
    auto r = mcp::hosted_supabase_url_for_project(c.id, c.bindings);
    // Puts the URL or the error sentence into one string, so a case needs a single expected answer
    // whichever way it goes.
    EXPECT_EQ(r ? *r : r.error().message, c.answer) << c.id;
  }
}

// Follows one data-plane file through adds, a replacement, removals and finally damage.
TEST(McpDataPlane, ReplaceMovesToTheEndAndRemoveSaysWhere) {
  Plane_data_plane p;
  testing::write_file(p.dir / "user.json", R"([{"id":"mine","command":"sh"}])");
  ASSERT_TRUE(m::add_data_entry(p.root(), "docs", "http://127.0.0.1:9/mcp", "http", {}));
  ASSERT_TRUE(m::add_data_entry(p.root(), "other", "http://127.0.0.1:10/mcp", "sse", {}));
  // Adds docs again with port 11 instead of 9. It was first and now has to come after "other",
  // with no second docs left.
  ASSERT_TRUE(m::add_data_entry(p.root(), "docs", "http://127.0.0.1:11/mcp", "http", {}));
  EXPECT_EQ(p.ids(), (std::vector<std::string>{"other", "docs"}));
  const std::string text = testing::read_file(p.dir / "mcp-servers.json");
  // Fixes the layout on disk: an array indented by two spaces, with "id" as the first key of an
  // entry.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": \"other\"", 0), 0u) << text;
  EXPECT_NE(text.find("http://127.0.0.1:11/mcp"), std::string::npos);

  struct Case {
    const char* id;
    std::optional<std::string> sentence;
  };
  const std::string user = (p.dir / "user.json").string();
  // Order matters in this list: docs is removed by one case, and the next asks for it again and
  // must hear that it is gone. The cases before them each name a different owner of the id.
  const Case cases[] = {
      {"rez", "'rez' is compiled in and cannot be removed"},
      {"convex", "'convex' ships with REZ (the bundled catalogue) and cannot be removed"},
      {"mine", "'mine' comes from the user catalogue — the API only removes data-plane entries; edit " + user +
                   " instead"},
      {"nosuch", "no such MCP server: nosuch"},
      {"docs", std::nullopt},
      {"docs", "no such MCP server: docs"},
  };
  for (const auto& c : cases) {
    auto r = m::remove_data_entry(p.root(), c.id);
    if (!c.sentence)
      EXPECT_TRUE(r) << r.error().message;
    else
      EXPECT_EQ(r ? "removed" : r.error().message, *c.sentence);
  }
  // The refusals and the one removal must leave the remaining entry alone.
  EXPECT_EQ(p.ids(), (std::vector<std::string>{"other"}));

  // A data-plane file that does not read is never replaced.
  testing::write_file(p.dir / "mcp-servers.json", "[{");
  // "[{" is cut-off JSON. Treating it as an empty list would make the add write a file with one
  // entry and lose whatever a person could still have recovered.
  EXPECT_FALSE(m::add_data_entry(p.root(), "new", "http://127.0.0.1:9/", "http", {}));
  EXPECT_FALSE(m::remove_data_entry(p.root(), "other"));
  // Compared byte for byte, after both an add and a remove were tried.
  EXPECT_EQ(testing::read_file(p.dir / "mcp-servers.json"), "[{");
}

// Twenty threads each read the list, add one entry and write it back. Without the shared lock two
// could start from the same list, and the later write would drop the earlier entry.
TEST(McpDataPlane, ConcurrentAddsLoseNothing) {
  Plane_data_plane p;
  std::vector<std::thread> threads;
  // The loop counter is captured by value, since it changes while the threads are already running.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      auto r = m::add_data_entry(p.root(), "s" + std::to_string(i), "http://127.0.0.1:9/" + std::to_string(i), "http", {});
      EXPECT_TRUE(r) << r.error().message;
    });
  // All writers must be done before the file is read, and a thread still joinable when the vector
  // is destroyed would end the program.
  for (auto& t : threads) t.join();
  auto ids = p.ids();
  // The order on disk depends on which thread got the lock first, so only the set of ids is
  // compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("s" + std::to_string(i));
  // The wanted ids need sorting too: as text "s10" comes before "s2", unlike the order they were
  // built in.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// Shows that the script paths in the shipped entries follow the tools folder.
TEST(McpDataPlane, ShippedFilesLieBesideTheServerScript) {
  testing::TempDir tools;
  // Only the folder is made, with no script in it, so the paths must be worked out without the
  // files being there.
  fs::create_directories(tools / "mcp");
  testing::ScopedEnv env("REZ_TOOLS_DIR", tools.path().string());
  const fs::path script = m::server_script_path();
  EXPECT_EQ(script.filename(), "server.mjs");
  EXPECT_EQ(script.parent_path().filename(), "mcp");
  const auto shipped = m::shipped_catalogue();
  // Guards the fixed indexes below: 0 is dart, 1 convex and 2 graphify.
  ASSERT_EQ(shipped.servers.size(), 4u);
  EXPECT_EQ(shipped.servers[1].args[0], (script.parent_path() / "convex-mcp.mjs").string());
  EXPECT_EQ(shipped.servers[2].args, (std::vector<std::string>{(script.parent_path() / "graphify-mcp.mjs").string()}));
  // This argument is a subcommand of dart and not a script, so it has to stay as it is and gain no
  // path.
  EXPECT_EQ(shipped.servers[0].args, (std::vector<std::string>{"mcp-server"}));
  EXPECT_EQ(m::builtin_server().args[1], script.string());
}

}  // namespace
}  // namespace rez
