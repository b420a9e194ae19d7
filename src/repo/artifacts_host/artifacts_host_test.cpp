// The artifacts host's client and its token, listing and git work against a
// loopback stub of the account API that answers what each test sets and
// keeps what it was asked; git runs against a real bare repository.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/artifacts_host/access.hpp"
#include "repo/artifacts_host/client.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/git/sync.hpp"

namespace rez::artifacts_host {
namespace {

using testing::HttpStub;
namespace fs = std::filesystem;

// Builds the envelope of a successful answer. Both arguments are spliced in as raw JSON, so a
// string has to bring its own quotes, and result_info is left out when info is empty:
// host_ok("[]") gives {"success":true,"result":[]}.
std::string host_ok(const std::string& result, const std::string& info = "") {
  return R"({"success":true,"result":)" + result + (info.empty() ? "" : R"(,"result_info":)" + info) + "}";
}

// The handler given to http reads answer through this, so answer is declared first: it is built
// before the server starts and outlives it on the way down. A Stub must stay where it was made,
// since a copy or move would leave the handler pointing at the old object.
struct Stub {
  std::function<HttpStub::Reply(const HttpStub::Seen&)> answer;
  HttpStub http{[this](const HttpStub::Seen& s) { return answer(s); }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(http.port()); }
};

// The environment of a connected account at the stub.
struct Connected {
  // Giving the account id as well lets connect() finish without a request, so what the stub
  // records is the work of the call under test.
  explicit Connected(const Stub& s)
      : base("REZ_ARTIFACTS_API_BASE", s.base()), token("CLOUDFLARE_API_TOKEN", "cf-secret-1"),
        account("CLOUDFLARE_ACCOUNT_ID", "acc1") {}
  testing::ScopedEnv base, token, account;
};

const char* kRemote = "https://acc1.artifacts.cloudflare.net/git/ns/r.git";

// Knows one repository and one token route; the rest is a 404 with the host's error shape. The
// token answer is the same for a read or a write request, so a test that cares about the scope has
// to look at the recorded body.
HttpStub::Reply repo_or_token(const HttpStub::Seen& s) {
  if (s.method == "GET" && s.target == "/accounts/acc1/artifacts/namespaces/ns/repos/r")
    return {200, "application/json", host_ok(std::string(R"({"name":"r","remote":")") + kRemote + R"(","default_branch":"main"})")};
  if (s.method == "POST" && s.target == "/accounts/acc1/artifacts/namespaces/ns/tokens")
    return {200, "application/json", host_ok(R"({"plaintext":"art-tok-9","expires_at":"2030-01-01T00:00:00Z"})")};
  return {404, "application/json", R"({"success":false,"errors":[{"code":1004,"message":"repo not found"}]})"};
}

TEST(ArtifactsToken, LifetimeScopeAndTheCommandThatKeepsTheTokenOut) {
  Stub stub{repo_or_token};
  Connected env(stub);
  struct Case {
    std::optional<std::uint64_t> ttl;
    // The ttl expected in the request: 5 is raised to 60, a missing value becomes 3600, 100000 is
    // cut to 86400 and 600 passes unchanged.
    std::uint64_t asked;
  } cases[] = {{5, 60}, {std::nullopt, 3600}, {100000, 86400}, {600, 600}};
  for (const auto& c : cases) {
    auto got = token_job("ns/r", false, c.ttl);
    ASSERT_TRUE(got) << got.error().sentence;
    EXPECT_EQ(got->token, "art-tok-9");
    EXPECT_EQ(got->scope, "read");
    EXPECT_EQ(got->expires_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(got->clone_url, kRemote);
    // The command names a shell variable in place of the token, so it can be shown or stored
    // without giving the token away.
    EXPECT_EQ(got->clone_command.find("art-tok-9"), std::string::npos);
    auto seen = stub.http.seen();
    ASSERT_FALSE(seen.empty());
    auto body = json::parse(seen.back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ(json::write(*body), R"({"repo":"r","scope":"read","ttl":)" + std::to_string(c.asked) + "}");
    EXPECT_EQ(seen.back().header("authorization"), "Bearer cf-secret-1");
  }
  // The variable sits in double quotes so the shell fills it in when the command runs, while the
  // address is in single quotes and taken literally. The -- keeps an address that starts with a
  // dash from being read as an option.
  EXPECT_EQ(clone_command(kRemote),
            std::string("GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http.") + kRemote +
                ".extraheader GIT_CONFIG_VALUE_0=\"Authorization: Bearer $REZ_REPO_TOKEN\" git clone -- '" + kRemote +
                "'");
  // A quote in the address cannot end the shell word.
  EXPECT_EQ(clone_command("https://h/a'b").substr(clone_command("https://h/a'b").rfind("-- ")), "-- 'https://h/a'\\''b'");

  struct Scope {
    std::optional<std::string> word;
    bool ok, write;
  } scopes[] = {{std::nullopt, true, false}, {"read", true, false}, {"write", true, true},
                {"WRITE", false, false},     {" read", false, false}};
  for (const auto& s : scopes) {
    auto got = write_scope(s.word);
    EXPECT_EQ(got.has_value(), s.ok) << s.word.value_or("none");
    if (got) EXPECT_EQ(*got, s.write);
    else EXPECT_EQ(got.error().sentence, "scope must be read or write, not '" + *s.word + "'");
  }
}

TEST(ArtifactsToken, BadIdsMissingReposAndNoCredentialsMintNothing) {
  Stub stub{repo_or_token};
  {
    Connected env(stub);
    for (const char* id : {"nsr", "ns/", "./r", "ns/r/x"}) {
      auto got = token_job(id, false, std::nullopt);
      ASSERT_FALSE(got) << id;
      EXPECT_EQ(got.error().sentence, "'" + std::string(id) + "' is not a repository id — expected owner/name");
    }
    EXPECT_TRUE(stub.http.seen().empty());
    // Write access is asked for here, yet the stub sees GET requests alone: the repository is
    // looked up first and its 404 ends the job before a token is minted.
    auto missing = token_job("ns/zzz", true, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, hosting::ErrorKind::NotFound);
    EXPECT_EQ(missing.error().sentence, "Cloudflare: repo not found");
    for (const auto& s : stub.http.seen()) EXPECT_EQ(s.method, "GET");
  }
  // nullopt removes the variable, so credentials() finds no token and the failure is of kind
  // NotConnected, which maps to status 412.
  testing::ScopedEnv none("CLOUDFLARE_API_TOKEN", std::nullopt);
  auto got = token_job("ns/r", false, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, hosting::ErrorKind::NotConnected);
  EXPECT_EQ(hosting::status_of(got.error()), 412);
}

TEST(ArtifactsClient, HostFailuresBecomeTheirSentences) {
  // Each body goes through answer_of() and api_error(). The 200 case shows that success set to
  // false is a failure whatever the status, and the 429 case that its sentence needs nothing from
  // the body.
  struct Case {
    int status;
    const char* body;
    hosting::ErrorKind kind;
    const char* sentence;
  } cases[] = {
      {403, R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})",
       hosting::ErrorKind::TokenRefused,
       "Cloudflare refused the token (Authentication error) — it needs Artifacts › Read, and Edit to create "
       "repositories or tokens"},
      {429, "{}", hosting::ErrorKind::Upstream, "Cloudflare is rate limiting this token — try again in a minute"},
      {500, R"({"errors":[{"code":7,"message":"boom"}]})", hosting::ErrorKind::Upstream,
       "Cloudflare: boom (code 7, HTTP 500)"},
      {200, R"({"success":false,"errors":[{"code":8,"message":"no"}]})", hosting::ErrorKind::Upstream,
       "Cloudflare: no (code 8, HTTP 200)"},
  };
  for (const auto& c : cases) {
    Stub stub{[&](const HttpStub::Seen&) { return HttpStub::Reply{c.status, "application/json", c.body}; }};
    Connected env(stub);
    auto client = open();
    ASSERT_TRUE(client);
    auto got = get_repo(*client, "ns", "r");
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind, c.kind) << c.status;
    EXPECT_EQ(got.error().sentence, c.sentence);
  }
  // Plain http to another machine would carry the token in the clear.
  testing::ScopedEnv far("REZ_ARTIFACTS_API_BASE", "http://api.example.org/client/v4");
  // With no token open() would fail for lack of credentials; setting one makes sure the failure
  // comes from the check on the address.
  testing::ScopedEnv tok("CLOUDFLARE_API_TOKEN", "t");
  EXPECT_FALSE(open());
}

TEST(ArtifactsClient, AnAccountIsFoundWhenOnlyTheTokenIsKnown) {
  // Captured by reference in the stub, so assigning to it below changes what the next connect() is
  // told.
  std::string accounts = R"([{"id":"only"}])";
  Stub stub{[&](const HttpStub::Seen& s) {
    if (s.target == "/accounts?per_page=10") return HttpStub::Reply{200, "application/json", host_ok(accounts)};
    return HttpStub::Reply{404, "application/json", "{}"};
  }};
  testing::ScopedEnv base("REZ_ARTIFACTS_API_BASE", stub.base());
  // The first field, the account id, is left empty, which is what makes connect() ask the host for
  // the accounts.
  Credentials cr{"", "t", "env"};
  auto c = connect(cr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->account_id, "only");
  accounts = "[]";
  EXPECT_EQ(connect(cr).error().sentence, "this Cloudflare login reaches no account");
  accounts = R"([{"id":"a"},{"id":"b"}])";
  EXPECT_EQ(connect(cr).error().sentence,
            "this Cloudflare login reaches 2 accounts — add an API token and the account id in Settings → Repositories");
}

// Namespaces "a" (n repositories, pages of the asked limit) and "empty".
HttpStub::Reply listing(const HttpStub::Seen& s, int in_a, int namespace_pages) {
  const std::string prefix = "/accounts/acc1/artifacts";
  std::string t = s.target.substr(prefix.size());
  if (t.starts_with("/namespaces?")) {
    // Every page announces a further one; only the page limit ends it.
    // Page 0 holds "a" and "empty"; later pages empty namespaces of their own.
    int page = 0;
    // Page 0 has no cursor; after that the client sends back what it was given, so cursor=p3 is
    // page 3. The 8 skips the length of cursor=p.
    if (auto c = t.find("cursor=p"); c != std::string::npos) page = std::stoi(t.substr(c + 8));
    std::string items = "[";
    // A full 100 entries on a page, because list_namespaces() stops at a shorter one and would not
    // reach its page limit.
    for (int i = 0; i < 100; ++i) {
      // Names stay unique across pages: entry 5 of page 3 is z305. Only a reports repositories;
      // the others report 0.
      std::string name = page == 0 && i == 0 ? "a" : page == 0 && i == 1 ? "empty" : "z" + std::to_string(page * 100 + i);
      items += std::string(i ? "," : "") + R"({"namespace":")" + name + R"(","repo_count":)" +
               (name == "a" ? std::to_string(in_a) : "0") + "}";
    }
    items += "]";
    return {200, "application/json",
            host_ok(namespace_pages > 0 ? items : "[]", R"({"cursor":"p)" + std::to_string(page + 1) + R"("})")};
  }
  if (t.starts_with("/namespaces/a/repos?")) {
    const auto limit = std::stoi(t.substr(t.find("limit=") + 6));
    int start = 0;
    if (auto c = t.find("cursor="); c != std::string::npos) start = std::stoi(t.substr(c + 7));
    std::string items = "[";
    int n = 0;
    // i walks the repositories from the cursor and n counts the rows on this page, which also
    // decides the comma. With in_a at 600 and limit 100, cursor 500 gives r500 to r599.
    for (int i = start; i < in_a && n < limit; ++i, ++n)
      items += std::string(n ? "," : "") + R"({"name":"r)" + std::to_string(i) + R"(","updated_at":"2026-01-)" +
               (i % 2 ? "02" : "01") + R"("})";
    items += "]";
    // The next start is announced even after the last row, as in cursor 450 for 450 repositories;
    // list_repos() has to notice a short page by itself.
    return {200, "application/json", host_ok(items, R"({"cursor":")" + std::to_string(start + n) + R"("})")};
  }
  return {200, "application/json", host_ok("[]")};
}

TEST(ArtifactsList, OneNamespaceOrAllOfThemWithinTheirLimits) {
  int in_a = 600;
  Stub stub{[&](const HttpStub::Seen& s) { return listing(s, in_a, 1); }};
  Connected env(stub);

  // Five pages of 100 reach the cap of 500 and the fifth still has a cursor, so the list is marked
  // truncated. A listing across namespaces hands out no cursor of its own.
  auto all = list(ListRequest{});
  ASSERT_TRUE(all) << all.error().sentence;
  EXPECT_EQ(all->repos.size(), 500u);
  EXPECT_TRUE(all->truncated);
  EXPECT_FALSE(all->cursor);
  // Namespace pages stop at ten even when a cursor is still announced.
  int namespace_pages = 0, empty_read = 0;
  for (const auto& s : stub.http.seen()) {
    namespace_pages += s.target.find("/namespaces?") != std::string::npos;
    empty_read += s.target.find("/namespaces/empty/") != std::string::npos;
  }
  EXPECT_EQ(namespace_pages, 10);
  EXPECT_EQ(empty_read, 0);
  EXPECT_EQ(all->namespaces.front().name, "a");
  // Newest update first.
  EXPECT_EQ(all->repos.front().updated_at, "2026-01-02");
  EXPECT_EQ(all->repos.back().updated_at, "2026-01-01");
  EXPECT_EQ(all->repos.front().provider, "artifacts");
  EXPECT_EQ(all->repos.front().namespace_, "a");

  struct Case {
    std::optional<std::string> ns;
    std::uint32_t limit;
    std::size_t rows;
    // For a single namespace the limit is held between 1 and 100. A star or a blank name asks for
    // all namespaces, where the limit of 30 has no effect and no cursor is returned.
    bool more;
  } cases[] = {{"a", 0, 1, true}, {"a", 1000, 100, true}, {"*", 30, 500, false}, {"", 30, 500, false}};
  for (const auto& c : cases) {
    ListRequest rq;
    rq.ns = c.ns;
    rq.limit = c.limit;
    auto got = list(rq);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->repos.size(), c.rows) << *c.ns << " " << c.limit;
    EXPECT_EQ(got->cursor.has_value(), c.more) << *c.ns << " " << c.limit;
    EXPECT_EQ(to_json(*got).find("hasMore")->as_bool(), c.more);
  }

  // Exactly 500 with no further page is all there is.
  in_a = 500;
  auto exact = list(ListRequest{});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->repos.size(), 500u);
  // The last page of 100 still announced a cursor.
  EXPECT_TRUE(exact->truncated);
  // Four full pages and one of 50: the short page drops its cursor, the loop ends below the cap
  // and nothing is marked as cut off.
  in_a = 450;
  auto under = list(ListRequest{});
  ASSERT_TRUE(under);
  EXPECT_EQ(under->repos.size(), 450u);
  EXPECT_FALSE(under->truncated);

  ListRequest bad;
  bad.ns = "..";
  EXPECT_EQ(list(bad).error().sentence, "'..' is not a namespace name");
}

TEST(ArtifactsToken, TheCacheServesReadsFromWritesAndNeverTheOtherWay) {
  // The counter goes into the token text, so t1, t2 and so on tell which mint a returned token
  // came from.
  int minted = 0;
  std::string expiry = "2030-01-01T00:00:00Z";
  Stub stub{[&](const HttpStub::Seen& s) {
    if (s.method == "POST") {
      ++minted;
      return HttpStub::Reply{200, "application/json",
                             host_ok(R"({"plaintext":"t)" + std::to_string(minted) + R"(","expires_at":")" + expiry + R"("})")};
    }
    return HttpStub::Reply{404, "application/json", "{}"};
  }};
  Connected env(stub);
  // The token cache belongs to the process, so tokens left by an earlier test are dropped before
  // mints are counted.
  forget_tokens();
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_EQ(*repo_token(*c, "ns", "a", false), "t1");
  EXPECT_EQ(*repo_token(*c, "ns", "a", false), "t1");
  EXPECT_EQ(*repo_token(*c, "ns", "a", true), "t2");  // a read token does not serve a write
  EXPECT_EQ(*repo_token(*c, "ns", "a", false), "t2");  // a write token serves a read
  // A token without a readable expiry is never used again.
  expiry = "soon";
  // A different repository has its own cache entry. The unreadable expiry is replaced by now plus
  // 60 seconds, which misses the more than 60 seconds that repo_token() wants left, so the second
  // call mints again.
  EXPECT_EQ(*repo_token(*c, "ns", "b", false), "t3");
  EXPECT_EQ(*repo_token(*c, "ns", "b", false), "t4");
  EXPECT_EQ(minted, 4);
  forget_tokens();
}

TEST(ArtifactsGit, RunsNeverPromptAndFailuresNameTheSubcommand) {
  testing::TempDir tmp;
  const auto bare = tmp.path() / "remote.git";
  auto init = run_git({"init", "--bare", "-q", bare.string()}, {}, std::chrono::seconds(30));
  ASSERT_TRUE(init) << init.error().sentence;
  // An empty repository has no heads: git succeeds and prints nothing, which has to stay distinct
  // from the failure below.
  auto heads = run_git({"ls-remote", "--heads", "--", bare.string()}, {}, std::chrono::seconds(30));
  ASSERT_TRUE(heads) << heads.error().sentence;
  EXPECT_EQ(*heads, "");
  auto missing = run_git({"ls-remote", "--heads", "--", (tmp.path() / "none").string()}, {}, std::chrono::seconds(30));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, hosting::ErrorKind::Upstream);
  EXPECT_TRUE(missing.error().sentence.starts_with("git ls-remote: ")) << missing.error().sentence;

  // A server asking for credentials fails at once instead of waiting.
  Stub stub{[](const HttpStub::Seen&) {
    return HttpStub::Reply{401, "text/plain", "no", "Unauthorized", {{"WWW-Authenticate", "Basic realm=\"x\""}}};
  }};
  const auto t0 = std::chrono::steady_clock::now();
  auto asked = run_git({"ls-remote", "--heads", "--", stub.base() + "/git/ns/r"},
                       git_credentials::bearer_env(stub.base() + "/git/ns/r", "tok-in-env"), std::chrono::seconds(20));
  ASSERT_FALSE(asked);
  // Well under the 20 seconds given to the run, so a git that sat waiting until it was stopped
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(asked.error().sentence.find("tok-in-env"), std::string::npos);
  // The token went as the header git was given for that address.
  auto seen = stub.http.seen();
  ASSERT_FALSE(seen.empty());
  // front() is git's first request, so the header is sent at once and not after the 401.
  EXPECT_EQ(seen.front().header("authorization"), "Bearer tok-in-env");
}

TEST(ArtifactsGit, BranchesComeFromTheRemoteWithAReadTokenDefaultFirst) {
  testing::TempDir tmp;
  const auto work = tmp.path() / "work";
  const auto bare = tmp.path() / "r.git";
  const git::EnvPairs who{{"GIT_AUTHOR_NAME", "Ann"},    {"GIT_AUTHOR_EMAIL", "ann@example.org"},
                          {"GIT_COMMITTER_NAME", "Ann"}, {"GIT_COMMITTER_EMAIL", "ann@example.org"}};
  ASSERT_TRUE(run_git({"init", "-q", "-b", "main", work.string()}, {}, std::chrono::seconds(30)));
  ASSERT_TRUE(run_git({"-C", work.string(), "commit", "-q", "--allow-empty", "-m", "one"}, who, std::chrono::seconds(30)));
  for (const char* b : {"zeta", "alpha"})
    ASSERT_TRUE(run_git({"-C", work.string(), "branch", b}, {}, std::chrono::seconds(30)));
  ASSERT_TRUE(run_git({"clone", "-q", "--bare", "--", work.string(), bare.string()}, {}, std::chrono::seconds(30)));

  int minted = 0;
  Stub stub{[&](const HttpStub::Seen& s) {
    minted += s.method == "POST";
    return HttpStub::Reply{200, "application/json", host_ok(R"({"plaintext":"read-tok","expires_at":"2030-01-01T00:00:00Z"})")};
  }};
  Connected env(stub);
  forget_tokens();
  auto c = open();
  ASSERT_TRUE(c);
  hosting::Repo repo;
  repo.id = "ns/r";
  // Git reads the local bare repository while the stub merely mints the token, so the two sides
  // are tested without git talking to the stub.
  repo.clone_url = bare.string();
  repo.default_branch = "main";
  auto rows = branches(*c, repo);
  ASSERT_TRUE(rows) << rows.error().sentence;
  std::string names;
  for (const auto& r : *rows) names += r.name + (r.is_default ? "*" : "") + ",";
  EXPECT_EQ(names, "main*,alpha,zeta,");
  EXPECT_EQ(rows->front().sha.size(), 40u);
  EXPECT_EQ(minted, 1);
  auto body = json::parse(stub.http.seen().front().body);
  EXPECT_EQ(json::write(*body), R"({"repo":"r","scope":"read","ttl":3600})");
  // Again from the cache.
  ASSERT_TRUE(branches(*c, repo));
  EXPECT_EQ(minted, 1);

  // The token for ns/r is still cached; what fails is git on a path that does not exist, and such
  // an Upstream failure maps to 502.
  repo.clone_url = (tmp.path() / "gone.git").string();
  auto failed = branches(*c, repo);
  ASSERT_FALSE(failed);
  EXPECT_EQ(hosting::status_of(failed.error()), 502);
  EXPECT_TRUE(failed.error().sentence.starts_with("git ls-remote: "));
  forget_tokens();

  // Lines that are not branch heads are dropped: a tag, and a line without the tab between id and
  // ref.
  EXPECT_FALSE(branch_line("abc\trefs/tags/v1", std::nullopt));
  EXPECT_FALSE(branch_line("no tab here", std::nullopt));
}

}  // namespace
}  // namespace rez::artifacts_host

namespace rez::artifacts_host {
namespace {

// A repository whose main holds README.md, run.sh (executable), link, a
// submodule and src/ with lib/ under it; "empty" has no commits.
HttpStub::Reply tree_host(const HttpStub::Seen& s) {
  const std::string t = s.target;
  const std::string repo = "/accounts/acc1/artifacts/namespaces/ns/repos/";
  if (t == repo + "r/log?limit=1&ref=main") return {200, "application/json", host_ok(R"([{"hash":"c1","treeHash":"t-root"}])")};
  // A 404 for the log together with a 200 for the repository itself is how a repository with no
  // commits looks.
  if (t == repo + "empty/log?limit=1&ref=main")
    return {404, "application/json", R"({"success":false,"errors":[{"code":1,"message":"no such ref"}]})"};
  if (t == repo + "empty") return {200, "application/json", host_ok(R"({"name":"empty"})")};
  if (t == repo + "r/tree/t-root")
    return {200, "application/json",
            host_ok(R"([{"name":"run.sh","type":"blob","mode":"100755","size":12},)"
                    R"({"name":"README.md","type":"blob","mode":"100644","size":40},)"
                    R"({"name":"src","type":"tree","mode":"040000","hash":"t-src"},)"
                    R"({"name":"link","type":"blob","mode":"120000","size":3},)"
                    R"({"name":"vendor","type":"commit","mode":"160000"},)"
                    R"({"type":"blob"},)"
                    R"({"name":"Docs","type":"tree","hash":"t-docs"}])")};
  if (t == repo + "r/tree/t-src")
    return {200, "application/json", host_ok(R"([{"name":"lib","type":"tree","hash":"t-lib"},{"name":"main.c","type":"blob","size":7}])")};
  if (t == repo + "r/tree/t-lib") return {200, "application/json", host_ok(R"({"not":"a list"})")};
  return {404, "application/json", R"({"success":false,"errors":[{"code":1004,"message":"repo not found"}]})"};
}

std::string tree_listed(const std::vector<hosting::EntryRow>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += r.path + ":" + r.kind + ":" + (r.size ? std::to_string(*r.size) : std::string("-")) + " ";
  return out;
}

TEST(ArtifactsTree, FoldersAreWalkedFromTheRefsLatestCommit) {
  Stub stub{tree_host};
  Connected env(stub);
  auto c = open();
  ASSERT_TRUE(c);
  auto top = list_folder(*c, "ns", "r", "main", "");
  ASSERT_TRUE(top) << top.error().sentence;
  // Folders come first, then the rest, both by name without regard to case, so link is ahead of
  // README.md. The entry without a name is gone, and Docs is a folder by its type although it has
  // no mode.
  EXPECT_EQ(tree_listed(*top), "Docs:dir:- src:dir:- link:symlink:3 README.md:file:40 run.sh:exec:12 vendor:submodule:- ");
  auto src = list_folder(*c, "ns", "r", "main", "src");
  ASSERT_TRUE(src);
  EXPECT_EQ(tree_listed(*src), "src/lib:dir:- src/main.c:file:7 ");
  // A tree the host answers without a list is an empty folder.
  auto lib = list_folder(*c, "ns", "r", "main", "src/lib");
  ASSERT_TRUE(lib);
  EXPECT_TRUE(lib->empty());

  struct Missing {
    const char* repo;
    const char* path;
    hosting::ErrorKind kind;
    // A missing name and a file in a folder's place get the same sentence, while for gone the
    // repository lookup's own error comes through.
    const char* sentence;
  } cases[] = {
      {"r", "nope", hosting::ErrorKind::NotFound, "no folder 'nope' at main"},
      {"r", "README.md", hosting::ErrorKind::NotFound, "no folder 'README.md' at main"},
      {"r", "src/main.c", hosting::ErrorKind::NotFound, "no folder 'src/main.c' at main"},
      {"empty", "src", hosting::ErrorKind::NotFound, "no folder 'src' at main"},
      {"gone", "", hosting::ErrorKind::NotFound, "Cloudflare: repo not found"},
  };
  for (const auto& m : cases) {
    auto got = list_folder(*c, "ns", m.repo, "main", m.path);
    ASSERT_FALSE(got) << m.repo << " " << m.path;
    EXPECT_EQ(got.error().kind, m.kind);
    EXPECT_NE(got.error().sentence.find(m.sentence), std::string::npos) << got.error().sentence;
  }
  // A repository with no commits yet has an empty top folder.
  auto empty = list_folder(*c, "ns", "empty", "main", "");
  ASSERT_TRUE(empty) << empty.error().sentence;
  EXPECT_TRUE(empty->empty());
}

// Global because the reader is a plain function pointer and has nowhere to carry a counter.
std::atomic<int> g_saved_reads{0};
std::optional<Credentials> counted_saved() {
  ++g_saved_reads;
  return Credentials{"acc-saved", "saved-token", "vault"};
}

TEST(ArtifactsCredentials, TheLookupIsKeptAShortWhileAndARemovalEmptiesIt) {
  testing::ScopedEnv token("CLOUDFLARE_API_TOKEN", std::nullopt);
  // Installing a reader also empties the cache, so the first credentials() call is sure to ask it.
  set_credentials_reader(&counted_saved);
  g_saved_reads = 0;
  for (int i = 0; i < 5; ++i) {
    auto cr = credentials();
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->source, "vault");
  }
  // Five calls close together cost one read, since the answer is kept for 20 seconds.
  EXPECT_EQ(g_saved_reads, 1);
  forget_credentials();
  EXPECT_TRUE(credentials());
  EXPECT_EQ(g_saved_reads, 2);
  // Without a reader credentials() turns to the environment, where the token was removed at the
  // top, so there is nothing to find.
  set_credentials_reader(nullptr);
  EXPECT_FALSE(credentials());
  // Without a lookup the environment alone counts, read every time.
  testing::ScopedEnv env_token("CLOUDFLARE_API_TOKEN", "from-env");
  EXPECT_EQ(credentials()->source, "env");
}

}  // namespace
}  // namespace rez::artifacts_host

namespace rez::artifacts_host {
namespace {

TEST(ArtifactsPushAccess, ARemoteOfTheCredentialsAccountGetsAWriteTokenForItsAddressOnly) {
  Stub stub{repo_or_token};
  Connected env(stub);
  const std::string url = "https://acc1.artifacts.cloudflare.net/git/ns/r";
  forget_tokens();
  auto pairs = remote_access(url, true);
  ASSERT_TRUE(pairs) << pairs.error().message;
  EXPECT_EQ(*pairs, git_credentials::bearer_env(url, "art-tok-9"));
  // The stub hands out the same token for either scope, so the request body is the one place that
  // shows a write token was asked for.
  bool minted_write = false;
  for (const auto& s : stub.http.seen()) minted_write = minted_write || s.body.find("\"scope\":\"write\"") != std::string::npos;
  EXPECT_TRUE(minted_write);
  // Through git's push access once installed: the bearer pairs, no prompt.
  install_remote_access();
  auto via_git = git_credentials::resolve_push_access(url, true);
  ASSERT_TRUE(via_git) << via_git.error().message;
  std::string header;
  // The pairs may hold more than the header, such as a setting against prompting, so the value is
  // picked by its key.
  for (const auto& [k, v] : *via_git)
    if (k == "GIT_CONFIG_VALUE_0") header = v;
  EXPECT_EQ(header, "Authorization: Bearer art-tok-9");
  // Another account's remote, and a repository the host refuses.
  auto other = remote_access("https://acc2.artifacts.cloudflare.net/git/ns/r", true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "can't tell which builder project the Ruz Irazuzaru repo 'r' belongs to \u2014 sync the project to the builder again");
  auto gone = remote_access("https://acc1.artifacts.cloudflare.net/git/other/x", false);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with(
      "could not get access to the Ruz Irazuzaru repository with the Cloudflare credential: "))
      << gone.error().message;
  // The installed hook is shared by the process and is taken out again, so later tests start
  // without it.
  git_credentials::set_artifacts_access(nullptr);
  forget_tokens();
}

}  // namespace
}  // namespace rez::artifacts_host
