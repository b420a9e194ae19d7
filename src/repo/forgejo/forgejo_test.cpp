// The Git-server client against a loopback stub standing in for a Forgejo
// server that answers what each test sets and logs what it was asked.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json/record_fwd.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/forgejo/pulls.hpp"
#include "secrets/openbao/fake_openbao.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::forgejo {
namespace {

using testing::HttpStub;

std::string repo_json(int i) {
  return R"({"full_name":"me/r)" + std::to_string(i) + R"(","name":"r)" + std::to_string(i) +
         R"(","owner":{"login":"me"},"default_branch":"main","private":true,"stars_count":3,"size":-1})";
}

struct Stub {
  std::function<HttpStub::Reply(const HttpStub::Seen&)> answer;
  HttpStub http{[this](const HttpStub::Seen& s) { return answer(s); }};
  Server server() const { return Server{"http://127.0.0.1:" + std::to_string(http.port()), "fgt-1", "env"}; }
};

TEST(ForgejoClient, ServersAreCheckedBeforeATokenTravels) {
  struct Case {
    const char* base;
    bool ok;
    const char* kept;
  } cases[] = {{"https://git.example.org/", true, "https://git.example.org"},
               {"https://git.example.org/api/v1", true, "https://git.example.org"},
               {"http://127.0.0.1:3000", true, "http://127.0.0.1:3000"},
               {"http://git.example.org", false, ""},
               {"https://me:tok@git.example.org", false, ""},
               {"git.example.org", false, ""}};
  for (const auto& c : cases) {
    auto s = make_server(c.base, "t", "env");
    EXPECT_EQ(s.has_value(), c.ok) << c.base;
    if (s) EXPECT_EQ(s->base, c.kept);
  }
  {
    // The environment's address is named as the variable it came from.
    testing::ScopedEnv plain("FORGEJO_URL", "http://git.example.org:3000/");
    testing::ScopedEnv tok("FORGEJO_ACCESS_TOKEN", "fgt-9");
    forget_settings();
    auto refused = server();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the Git server token goes only over https or to this machine: FORGEJO_URL is plain http to "
              "git.example.org:3000");
  }
  testing::ScopedEnv url("FORGEJO_URL", "https://git.example.org");
  testing::ScopedEnv none("FORGEJO_ACCESS_TOKEN", std::nullopt);
  forget_settings();
  auto nothing = server();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  testing::ScopedEnv tok("FORGEJO_ACCESS_TOKEN", "fgt-9");
  // Kept: the token set since the last lookup is not seen until the slot
  // is emptied.
  auto kept = server();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  forget_settings();
  auto got = server();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->source, "env");
  EXPECT_EQ((*got)->lan_url, std::nullopt);
  struct Lan {
    const char* given;
    std::optional<std::string> kept;
  } lans[] = {{" http://192.168.1.5:3000/api/v1/ ", "http://192.168.1.5:3000"},
              {"https://git.lan", "https://git.lan"},
              {"http://me:pw@192.168.1.5", std::nullopt},
              {"git.lan:3000", std::nullopt},
              {"http://git lan", std::nullopt}};
  for (const Lan& l : lans) {
    testing::ScopedEnv lan("FORGEJO_LAN_URL", l.given);
    forget_settings();
    auto with = server();
    ASSERT_TRUE(with && *with) << l.given;
    EXPECT_EQ((*with)->lan_url, l.kept) << l.given;
  }

  // A LAN link is the LAN address and the path; none without one.
  EXPECT_EQ(lan_link(**got, "/me/shop/releases"), std::nullopt);
  Server on_lan = **got;
  on_lan.lan_url = "http://192.168.1.5:3000";
  EXPECT_EQ(lan_link(on_lan, "/me/shop/releases"), std::optional<std::string>("http://192.168.1.5:3000/me/shop/releases"));

  // The push header is scoped to the server alone, redirects not followed.
  const auto env = push_env(**got);
  ASSERT_EQ(env.size(), 5u);
  const auto value = [&](std::string_view key) {
    for (const auto& [k, v] : env)
      if (k == key) return v;
    return std::string("(none)");
  };
  EXPECT_EQ(value("GIT_CONFIG_COUNT"), "2");
  EXPECT_EQ(value("GIT_CONFIG_KEY_0"), "http.https://git.example.org/.extraHeader");
  EXPECT_EQ(value("GIT_CONFIG_VALUE_0"), "Authorization: token fgt-9");
  EXPECT_EQ(value("GIT_CONFIG_KEY_1"), "http.https://git.example.org/.followRedirects");
  EXPECT_EQ(value("GIT_CONFIG_VALUE_1"), "false");
  forget_settings();  // the next test sees its own environment
}

// The lookup over stand-in readers: the first complete source wins, a
// source with a part missing or an address refused names nothing, a bad
// LAN address is dropped, and only the environment's refusal is an error.
std::map<std::string, std::string> g_env, g_vault;
std::optional<Login> g_bao;
std::optional<std::string> stand_in_env(std::string_view name) {
  auto it = g_env.find(std::string(name));
  return it == g_env.end() ? std::nullopt : std::optional<std::string>(it->second);
}
std::optional<std::string> stand_in_vault(std::string_view service, std::string_view name) {
  auto it = g_vault.find(std::string(service) + "/" + std::string(name));
  return it == g_vault.end() ? std::nullopt : std::optional<std::string>(it->second);
}
std::optional<Login> stand_in_bao() { return g_bao; }

TEST(ForgejoSettings, SourcesInOrder) {
  const Sources table{&stand_in_env, &stand_in_bao, &stand_in_vault};
  struct Case {
    std::map<std::string, std::string> env, vault;
    std::optional<Login> bao;
    std::string want;  // "source base lan", "none", or "error: …"
  } cases[] = {
      {{}, {}, std::nullopt, "none"},
      {{{"FORGEJO_URL", "https://e.example/api/v1/"}, {"FORGEJO_ACCESS_TOKEN", "t"}},
       {{"forgejo/url", "https://v.example"}, {"forgejo/token", "v"}},
       Login{"https://b.example", "b", std::nullopt},
       "env https://e.example -"},
      // The address alone: the environment names nothing, OpenBao is next.
      {{{"FORGEJO_URL", "https://e.example"}}, {}, Login{"https://b.example", "b", "http://192.168.1.5:3000/"},
       "openbao https://b.example http://192.168.1.5:3000"},
      // OpenBao's address refused: the vault's, its LAN address dropped.
      {{},
       {{"forgejo/url", "https://v.example"}, {"forgejo/token", "v"}, {"forgejo/lan_url", "git.lan"}},
       Login{"ftp://b.example", "b", std::nullopt},
       "vault https://v.example -"},
      {{}, {{"forgejo/url", "https://v.example"}}, std::nullopt, "none"},
      {{}, {{"forgejo/url", "http://v.example"}, {"forgejo/token", "v"}}, std::nullopt, "none"},
      {{{"FORGEJO_URL", "http://e.example"}, {"FORGEJO_ACCESS_TOKEN", "t"}},
       {{"forgejo/url", "https://v.example"}, {"forgejo/token", "v"}},
       std::nullopt,
       "error: the Git server token goes only over https or to this machine: FORGEJO_URL is plain http to e.example"},
  };
  for (const Case& c : cases) {
    g_env = c.env;
    g_vault = c.vault;
    g_bao = c.bao;
    auto got = load_config(table);
    std::string seen = "none";
    if (!got) seen = "error: " + got.error().message;
    else if (*got) seen = (*got)->source + " " + (*got)->base + " " + (*got)->lan_url.value_or("-");
    EXPECT_EQ(seen, c.want);
  }
}

// The kept lookup: every answer (a server, none, the refusal) is kept for
// 19 whole seconds without asking a source, looked up again at 20, and
// emptied at once by a clear.
int g_asked = 0;
std::optional<std::string> counted_env(std::string_view name) {
  if (name == "FORGEJO_URL") ++g_asked;
  return stand_in_env(name);
}

TEST(ForgejoSettings, KeptTwentySeconds) {
  const Sources table{&counted_env, &stand_in_bao, &stand_in_vault};
  g_vault.clear();
  g_bao.reset();
  g_asked = 0;
  SettingsCache cache;
  const auto t0 = SettingsCache::Clock::time_point{} + std::chrono::hours(1);
  const auto seen = [&](std::chrono::milliseconds after) {
    auto got = cache.get(table, t0 + after);
    if (!got) return "error: " + got.error().message;
    return *got ? (*got)->base : std::string("none");
  };
  using std::chrono::milliseconds;
  g_env = {};
  EXPECT_EQ(seen(milliseconds(0)), "none");
  g_env = {{"FORGEJO_URL", "https://e.example"}, {"FORGEJO_ACCESS_TOKEN", "t"}};
  EXPECT_EQ(seen(milliseconds(19'999)), "none");  // an absence is kept too
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(seen(milliseconds(20'000)), "https://e.example");
  EXPECT_EQ(g_asked, 2);
  g_env = {{"FORGEJO_URL", "http://e.example"}, {"FORGEJO_ACCESS_TOKEN", "t"}};
  EXPECT_EQ(seen(milliseconds(39'000)), "https://e.example");
  cache.clear();
  EXPECT_EQ(seen(milliseconds(39'000)),
            "error: the Git server token goes only over https or to this machine: FORGEJO_URL is plain http to e.example");
  g_env = {};
  EXPECT_EQ(seen(milliseconds(58'999)).substr(0, 6), "error:");  // the refusal is kept
  EXPECT_EQ(g_asked, 3);

  // Many callers of a stale slot wait for one lookup.
  cache.clear();
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { (void)cache.get(table, t0); });
  for (auto& c : callers) c.join();
  EXPECT_EQ(g_asked, 4);
}

// The real readers: the vault's entries (a memory keychain) and, on an
// OpenBao back end, the machine's Git login first.
TEST(ForgejoSettings, SavedInTheVaultOrOpenBao) {
  testing::TempDir home;
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv x("XDG_CONFIG_HOME", (home / "cfg").string());
  testing::ScopedEnv d("XDG_DATA_HOME", (home / "data").string());
  testing::ScopedEnv k("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv u("FORGEJO_URL", std::nullopt);
  vault::reopen_backend();
  EXPECT_EQ(from_env("FORGEJO_URL"), std::nullopt);
  {
    testing::ScopedEnv blank("FORGEJO_URL", "   ");
    EXPECT_EQ(from_env("FORGEJO_URL"), std::nullopt);
  }
  EXPECT_FALSE(from_openbao());
  const auto saved = [] {
    auto s = load_config(standard_sources());
    EXPECT_TRUE(s);
    return s ? *s : std::nullopt;
  };
  EXPECT_FALSE(saved());
  ASSERT_TRUE(vault::store_entry("forgejo", "url", "https://git.example.org/api/v1", std::nullopt, {}));
  EXPECT_FALSE(saved());
  ASSERT_TRUE(vault::store_entry("forgejo", "token", " fg ", std::nullopt, {}));
  auto s = saved();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->base, "https://git.example.org");
  EXPECT_EQ(s->token, "fg");
  EXPECT_EQ(s->source, "vault");
  ASSERT_TRUE(vault::store_entry("forgejo", "url", "ftp://nope", std::nullopt, {}));
  EXPECT_FALSE(saved());

  fake_openbao::FakeOpenBao bao;
  bao.write_contract(home / "cfg");
  vault::reopen_backend();
  const std::shared_ptr<const openbao::OpenBaoClient> client = vault::current_backend()->as_openbao();
  ASSERT_TRUE(client);
  const auto login = [&](const std::string& data) {
    auto body = json::parse(R"({"data":)" + data + "}");
    ASSERT_TRUE(body);
    ASSERT_TRUE(client->send_authed("POST", {"v1", "rez", "data", "machine", "git", "agent", "token"}, *body));
  };
  login(R"({"url":" https://git.example.org/api/v1 ","value":"bao-tok","lan_url":"http://192.168.1.5:3000/"})");
  s = saved();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "bao-tok");
  EXPECT_EQ(s->source, "openbao");
  EXPECT_EQ(s->lan_url, std::optional<std::string>("http://192.168.1.5:3000"));
  login(R"({"url":"https://git.example.org","value":"  "})");
  EXPECT_FALSE(from_openbao());
  vault::reopen_backend();
}

// The address cleaning every setting goes through: what is kept, and the
// two sentences of a refusal.
TEST(ForgejoClient, AddressesCleanedOrRefused) {
  const std::string scheme = "the Git server address must start with http:// or https://";
  const std::string plain =
      "the Git server address must be a plain http(s)://host[:port] with no spaces or credentials in it";
  struct Case {
    std::string given;
    std::string want;  // the address, or the sentence
  };
  const Case cases[] = {
      {"  https://git.example.org:3000/api/v1// ", "https://git.example.org:3000"},
      {"http://127.0.0.1:3000/forge/", "http://127.0.0.1:3000/forge"},
      {"https://git.example.org/api/v1/api/v1", "https://git.example.org/api/v1"},
      {"HTTPS://git.example.org", scheme},
      {"git.example.org", scheme},
      {"https://", scheme},  // its trailing "/" goes first
      {"https:///path", plain},
      {"https://me:tok@git.example.org", plain},
      {"https://git example.org", plain},
      {"https://git.example.org/a\u00a0b", plain},
      {"https://git.example.org/a\x7f" "b", plain},
      {"https://git.example.org/a\xc2\x85" "b", plain},
  };
  for (const Case& c : cases) {
    auto got = clean_address(c.given);
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.given;
  }
  auto refused = make_server("https://me@git.example.org", "t", "vault");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, plain);
}

TEST(ForgejoClient, TotalCounts) {
  EXPECT_EQ(total_count("12"), 12u);
  EXPECT_EQ(total_count("+12"), 12u);
  EXPECT_EQ(total_count("-1"), std::nullopt);
  EXPECT_EQ(total_count("1 2"), std::nullopt);
  EXPECT_EQ(total_count(""), std::nullopt);
}

TEST(ForgejoClient, SearchPagesByTheTotalOrAFullPage) {
  Stub stub;
  std::string total = "5";
  stub.answer = [&](const HttpStub::Seen&) {
    HttpStub::Reply r;
    r.body = R"({"data":[)" + repo_json(1) + "," + repo_json(2) + "]}";
    if (!total.empty()) r.headers = {{"X-Total-Count", total}};
    return r;
  };
  auto page = search_repos(stub.server(), std::string("  a b "), std::string("name"), 2, 2);
  ASSERT_TRUE(page) << page.error().sentence;
  EXPECT_TRUE(page->more);  // 2 x 2 < 5
  ASSERT_EQ(page->repos.size(), 2u);
  const auto& r = page->repos[0];
  EXPECT_EQ(r.id, "me/r1");
  EXPECT_EQ(r.namespace_, "me");
  EXPECT_EQ(r.clone_url, stub.server().base + "/me/r1.git");
  EXPECT_EQ(r.stars, 3u);
  EXPECT_EQ(r.size_kb, std::nullopt);
  EXPECT_EQ(json::to_json(r).substr(0, 40), R"({"provider":"forgejo","id":"me/r1","name)");
  total = "4";
  EXPECT_FALSE(search_repos(stub.server(), std::nullopt, std::nullopt, 2, 2)->more);
  total.clear();
  EXPECT_TRUE(search_repos(stub.server(), std::string("   "), std::string("created"), 1, 2)->more);
  EXPECT_FALSE(search_repos(stub.server(), std::nullopt, std::nullopt, 1, 3)->more);
  auto seen = stub.http.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/v1/repos/search?includeDesc=true&sort=alpha&order=asc&limit=2&page=2&q=a%20b");
  EXPECT_EQ(seen[0].header("authorization"), "token fgt-1");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[2].target, "/api/v1/repos/search?includeDesc=true&sort=created&order=desc&limit=2&page=1");
  EXPECT_EQ(seen[3].target, "/api/v1/repos/search?includeDesc=true&sort=updated&order=desc&limit=3&page=1");
}

TEST(ForgejoClient, CreationPathsAndFailures) {
  Stub stub;
  int create_status = 201;
  stub.answer = [&](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    if (s.target == "/api/v1/user") r.body = R"({"login":"me"})";
    else { r.status = create_status; r.body = create_status == 201 ? repo_json(1) : R"({"message":"taken"})"; }
    return r;
  };
  ASSERT_TRUE(create_repo(stub.server(), std::string("me"), "r1", std::string("  "), true));
  ASSERT_TRUE(create_repo(stub.server(), std::string("team"), "r1", std::string("d"), false));
  create_status = 409;
  auto taken = create_repo(stub.server(), std::nullopt, "r1", std::nullopt, false);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, hosting::ErrorKind::Exists);
  EXPECT_EQ(taken.error().sentence, "a repository named 'r1' already exists there (taken)");
  create_status = 401;
  auto refused = create_repo(stub.server(), std::nullopt, "r1", std::nullopt, false);
  EXPECT_EQ(refused.error().kind, hosting::ErrorKind::TokenRefused);
  EXPECT_EQ(refused.error().sentence,
            "The Git server refused the token (taken) — create a new access token with repository read/write scope");
  auto seen = stub.http.seen();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[1].target, "/api/v1/user/repos");
  EXPECT_EQ(seen[1].body, R"({"name":"r1","private":true,"auto_init":false,"default_branch":"main"})");
  EXPECT_EQ(seen[3].target, "/api/v1/orgs/team/repos");
  EXPECT_EQ(seen[3].body, R"({"name":"r1","private":false,"auto_init":false,"default_branch":"main","description":"d"})");

  EXPECT_EQ(server_error(404, *json::parse(R"({"message":"gone"})")).sentence, "Git server: gone");
  EXPECT_EQ(server_error(500, json::Value()).sentence, "Git server: no message (HTTP 500)");
}

// One file through the raw endpoint: the path's pieces encoded with their
// '/' kept, text and binary told apart, a large file cut at the text limit
// with its whole size, and the server's refusals as sentences.
TEST(ForgejoClient, AFileIsReadRawAtItsRef) {
  Stub stub;
  const std::string big(hosting::kFileTextLimit + 100000, 'x');
  stub.answer = [&](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    r.content_type = "application/octet-stream";
    if (s.target == "/api/v1/repos/my%20team/site/raw/src/a%20b%23c.txt?ref=feature%2Fx") r.body = "h\xC3\xA9llo\n";
    else if (s.target == "/api/v1/repos/me/site/raw/bin/blob?ref=main") r.body = std::string("a\0b", 3);
    else if (s.target == "/api/v1/repos/me/site/raw/big.txt?ref=main") r.body = big;
    else if (s.target == "/api/v1/repos/me/site/raw/locked?ref=main") {
      r.status = 401;
      r.content_type = "application/json";
      r.body = R"({"message":"token is expired"})";
    } else {
      r.status = 404;
      r.content_type = "application/json";
      r.body = R"({"message":"object does not exist [id: , rel_path: gone]"})";
    }
    return r;
  };
  auto text = read_file(stub.server(), "my team", "site", "feature/x", "src/a b#c.txt");
  ASSERT_TRUE(text) << text.error().sentence;
  EXPECT_EQ(json::write(json::to_value(*text)),
            "{\"path\":\"src/a b#c.txt\",\"ref\":\"feature/x\",\"content\":\"h\xC3\xA9llo\\n\",\"binary\":false,"
            "\"truncated\":false,\"size\":7}");
  auto blob = read_file(stub.server(), "me", "site", "main", "bin/blob");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(blob->binary);
  EXPECT_FALSE(blob->content);
  EXPECT_EQ(blob->size, 3u);
  auto large = read_file(stub.server(), "me", "site", "main", "big.txt");
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->truncated);
  EXPECT_EQ(large->content->size(), hosting::kFileTextLimit);
  EXPECT_EQ(large->size, big.size());

  auto expired = read_file(stub.server(), "me", "site", "main", "locked");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, hosting::ErrorKind::TokenRefused);
  EXPECT_EQ(expired.error().sentence,
            "The Git server refused the token (token is expired) — create a new access token with repository read/write "
            "scope");
  auto gone = read_file(stub.server(), "me", "site", "main", "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, hosting::ErrorKind::NotFound);
  EXPECT_EQ(gone.error().sentence, "Git server: object does not exist [id: , rel_path: gone]");
  for (const auto& seen : stub.http.seen()) EXPECT_EQ(seen.header("authorization"), "token fgt-1");

  const Server nowhere{"http://127.0.0.1:1", "fgt-1", "env"};
  auto unreachable = read_file(nowhere, "me", "site", "main", "a");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().sentence.starts_with("could not reach the Git server at http://127.0.0.1:1: "))
      << unreachable.error().sentence;
}

TEST(ForgejoClient, BrowsingOrdersAndEmptyRepositories) {
  Stub stub;
  stub.answer = [&](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    if (s.target.find("/branches") != std::string::npos)
      r.body = R"([{"name":"b","commit":{"id":"2"}},{"name":"main","commit":{"id":"1"},"protected":true},{"name":"a","commit":{"id":"3"},"protected":"x"},{"commit":{"id":"4"}},{"name":7}])";
    else if (s.target.find("/contents/a%20b/c?") != std::string::npos)
      r.body = R"({"name":"c","type":"file"})";
    else if (s.target.find("/contents") != std::string::npos)
      r.body = R"([{"name":"b","type":"file"},{"name":"B","type":"file"},{"name":"a","type":"file"},{"name":"Z","type":"dir"}])";
    else if (s.target.find("empty") != std::string::npos)
      r.status = 409;
    else
      r.body = R"([{"sha":"0123456789","commit":{"message":"first line\nmore","author":{"name":"Ann","date":"d"}}}])";
    return r;
  };
  auto s = stub.server();
  auto branches = list_branches(s, "me", "r", "main");
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 3u);
  EXPECT_EQ((*branches)[0].name, "main");
  EXPECT_EQ((*branches)[1].name, "a");
  EXPECT_EQ((*branches)[1].protected_, std::nullopt);
  // Elements without a text name are no branch.
  EXPECT_EQ((*branches)[2].name, "b");
  EXPECT_EQ((*branches)[2].sha, "2");
  auto entries = list_contents(s, "me", "r", "", "main");
  ASSERT_TRUE(entries);
  std::string order;
  for (const auto& e : *entries) order += e.name;
  EXPECT_EQ(order, "ZabB");
  auto file = list_contents(s, "me", "r", "a b/c", "main");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().sentence, "'a b/c' is a file, not a folder");
  auto commits = list_commits(s, "me", "r", std::string(""), 5);
  ASSERT_TRUE(commits);
  ASSERT_EQ(commits->size(), 1u);
  EXPECT_EQ((*commits)[0].short_sha, "0123456");
  EXPECT_EQ((*commits)[0].subject, "first line");
  EXPECT_TRUE(list_commits(s, "me", "empty", std::string("dev"), 5)->empty());
  auto seen = stub.http.seen();
  EXPECT_EQ(seen[3].target, "/api/v1/repos/me/r/commits?limit=5&stat=false&verification=false&files=false");
  EXPECT_EQ(seen[4].target, "/api/v1/repos/me/empty/commits?limit=5&stat=false&verification=false&files=false&sha=dev");
}

}  // namespace
}  // namespace rez::forgejo

namespace rez::pulls_forgejo {
namespace {

using testing::HttpStub;
using hosting::FaultKind;

std::string pulls_page(int from, int count, const std::string& head = "x") {
  std::string out = "[";
  for (int i = 0; i < count; ++i)
    out += std::string(i ? "," : "") + R"({"number":)" + std::to_string(from + i) + R"(,"state":"open","head":{"ref":")" +
           (i == count - 1 ? head : "x") + R"(","sha":"s"},"base":{"ref":"main"}})";
  return out + "]";
}

struct Host {
  std::function<HttpStub::Reply(const HttpStub::Seen&)> answer;
  HttpStub http{[this](const HttpStub::Seen& s) { return answer(s); }};
  Repo repo() const {
    auto base = "http://127.0.0.1:" + std::to_string(http.port());
    return Repo{forgejo::Server{base, "fgt", "env"}, "https://git.example.org", std::string("http://alt:3000"),
                "my org", "r"};
  }
};

TEST(ForgejoPulls, FindingOpenAndClosedPullRequestsPagesAtMostSoFar) {
  Host host;
  int pages_with_fifty = 1;
  std::string match_on_page2 = "feature";
  host.answer = [&](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    const bool page2 = s.target.ends_with("page=2");
    const int page = std::stoi(s.target.substr(s.target.rfind('=') + 1));
    if (page <= pages_with_fifty) r.body = pulls_page(page * 100, 50);
    else r.body = page2 ? pulls_page(7, 1, match_on_page2) : "[]";
    return r;
  };
  auto found = find_open_pull(host.repo(), "feature", "main");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->number, 7u);
  EXPECT_EQ((*found)->url, "https://git.example.org/my org/r/pulls/7");
  EXPECT_EQ(host.http.seen()[0].target,
            "/api/v1/repos/my%20org/r/pulls?state=open&sort=recentupdate&limit=50&page=1");
  pages_with_fifty = 20;
  auto none = find_open_pull(host.repo(), "feature", "main");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(host.http.seen().size(), 2u + 10u);
  auto closed = find_closed_pull(host.repo(), "feature", "main", "s");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_EQ(host.http.seen().size(), 12u + 2u);
}

TEST(ForgejoPulls, OpeningAnswers) {
  Host host;
  int status = 201;
  std::string body;
  host.answer = [&](const HttpStub::Seen&) {
    HttpStub::Reply r;
    r.status = status;
    r.body = body;
    return r;
  };
  struct Case {
    int status;
    std::string body;
    FaultKind kind;
    std::string sentence;
  } cases[] = {
      {409, R"({"message":"already exists"})", FaultKind::Conflict, "already exists"},
      {422, R"({"message":"bad","errors":["head"]})", FaultKind::Conflict, "the Git server would not open it: bad: head"},
      {404, R"({"message":"could not find branch"})", FaultKind::NotOnHost, "could not find branch"},
      {404, R"({"message":"nope"})", FaultKind::HostRefused, "the Git server has no repository my org/r for opening a pull request"},
      {403, R"({"message":"m"})", FaultKind::HostRefused,
       "the Git server refused the token for opening a pull request (m): the agent token needs write:repository"},
      {503, "oops", FaultKind::HostUnavailable, "the Git server answered 503 to opening a pull request: no message"},
      {400, R"({"message":")" + std::string(400, 'm') + "\"}", FaultKind::HostRefused,
       "the Git server answered 400 to opening a pull request: " + std::string(300, 'm')},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto got = open_pull(host.repo(), "f", "main", "t", "b");
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind, c.kind) << c.status;
    // The 300-character cut is of the message alone.
    if (c.status == 400) EXPECT_TRUE(got.error().sentence.starts_with("the Git server answered 400"));
    else EXPECT_EQ(got.error().sentence, c.sentence);
  }
  status = 201;
  body = R"({"index":4,"merged":false,"merged_at":"t","merge_commit_sha":"m","state":"closed"})";
  auto opened = open_pull(host.repo(), "f", "main", "t", "b");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->number, 4u);
  EXPECT_EQ(opened->state, hosting::PullState::Merged);
  EXPECT_EQ(opened->merge_commit, "m");
  EXPECT_EQ(host.http.seen().back().body, R"({"head":"f","base":"main","title":"t","body":"b"})");
}

TEST(ForgejoPulls, BranchesComparisonsAndTheDefaultBranch) {
  Host host;
  host.answer = [&](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    if (s.target.find("/branches/feature/a%20b") != std::string::npos) r.body = R"({"commit":{"id":"abc"},"protected":"yes"})";
    else if (s.target.find("/branches/") != std::string::npos) { r.status = 404; }
    else if (s.target.find("/compare/") != std::string::npos) r.body = R"({"total_commits":3})";
    else if (s.target.find("/pulls/5") != std::string::npos) r.status = 404;
    else r.body = R"({"default_branch":""})";
    return r;
  };
  auto b = read_branch(host.repo(), "feature/a b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->sha, "abc");
  EXPECT_FALSE((*b)->is_protected);
  EXPECT_FALSE(*read_branch(host.repo(), "gone"));
  EXPECT_EQ(*count_commits(host.repo(), "main", "feature/x"), 3u);
  EXPECT_FALSE(*get_pull(host.repo(), 5));
  auto d = default_branch(host.repo());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().sentence, "my org/r has no default branch yet: push something to it first");
  EXPECT_EQ(host.http.seen()[2].target, "/api/v1/repos/my%20org/r/compare/main...feature/x");
}

TEST(ForgejoPulls, PullAddresses) {
  Host host;
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {{"https://git.example.org/o/r/pulls/3", true},   {"  HTTPS://Git.Example.org/o/r/pulls/3/?x#y ", true},
               {"http://alt:3000/o/r/pulls/3", true},           {"https://user@git.example.org/o/r/pulls/3", true},
               {"https://other.org/o/r/pulls/3", false},        {"https://git.example.org/o/r/x/pulls/3", false},
               {"https://git.example.org/o/r/pulls/0", false},  {"https://git.example.org/o/r/pull/3", false},
               {"https://git.example.org//r/pulls/3", false},   {"https://git.example.org/o/r/pulls/3a", false}};
  for (const auto& c : cases) {
    auto got = parse_pull_url(host.repo(), c.address);
    EXPECT_EQ(got.has_value(), c.ok) << c.address;
    if (got) EXPECT_EQ(got->number, 3u);
  }
}

}  // namespace
}  // namespace rez::pulls_forgejo
