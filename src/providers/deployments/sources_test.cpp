// The deployments view's live sources against real peers: the probe over
// real HTTP to a loopback listener (the guard's loopback refusal lifted for
// it), Cloudflare and GitHub at loopback stand-ins for their APIs, and the
// branch tip in a real git repository.
#include "providers/deployments/sources.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/forgejo/forgejo.hpp"

namespace rez::deployments {
namespace {

using testing::HttpStub;

// Loopback allowed: the listener of the test is on this machine.
ProbeNet loopback_allowed() {
  // Both members are replaced, so a probe made with this value uses neither the system's name
  // lookup nor the unmodified guard.
  ProbeNet n;
  // Lets exactly one address through; any other, including the IPv6 loopback, is still judged by
  // is_blocked_ip.
  n.refused = [](const net_guard::IpAddress& a) { return !(a == *net_guard::parse_ip("127.0.0.1")) && net_guard::is_blocked_ip(a); };
  // Knows a single name and fails for the rest, so the outcome does not depend on the machine's
  // DNS. The failure text reappears in the error expected for nope.test below.
  n.resolve = [](const std::string& host) -> Result<std::vector<net_guard::IpAddress>> {
    if (host == "site.test") return std::vector<net_guard::IpAddress>{*net_guard::parse_ip("127.0.0.1")};
    return fail("Name or service not known");
  };
  return n;
}

// Runs from answers that arrive, through refusals made before a connection, to a connection that
// fails. In the first group a status is set; in the others the reason is in `error`.
TEST(DeploymentProbe, AnswersAreStatusesAndRefusalsAreErrors) {
  // The HEAD test for /head-less must come before the plain one: HEAD gets 405 and the GET that
  // follows gets 204, so a final 204 can only come from the second try.
  HttpStub site([](const HttpStub::Seen& s) {
    if (s.target == "/old") return HttpStub::Reply{.status = 301, .reason = "Moved", .headers = {{"Location", "/new"}}};
    if (s.target == "/head-less" && s.method == "HEAD") return HttpStub::Reply{.status = 405, .reason = "No"};
    if (s.target == "/head-less") return HttpStub::Reply{.status = 204, .body = "", .reason = "No Content"};
    return HttpStub::Reply{};
  });
  // The stub's port has to be in the address, because the lookup supplies only an IP address.
  const std::string port = std::to_string(site.port());
  const LiveCheck moved = probe_url("http://site.test:" + port + "/old", loopback_allowed());
  // The 301 itself is the result. Its Location points to /new, which the stub would answer
  // differently.
  EXPECT_EQ(moved.status, std::optional<std::uint16_t>(301)) << moved.error.value_or("");
  const LiveCheck again = probe_url("http://site.test:" + port + "/head-less", loopback_allowed());
  EXPECT_EQ(again.status, std::optional<std::uint16_t>(204)) << again.error.value_or("");
  // The 405 that caused the second request must not linger as an error once GET has answered.
  EXPECT_FALSE(again.error);
  // Twenty characters is the length of a UTC time to the second, such as 2027-01-01T00:00:00Z; the
  // value itself depends on the clock.
  EXPECT_EQ(again.checked_at.size(), 20u);
  const auto seen = site.seen();
  // One request for /old and two for /head-less. A fourth would mean the redirect was followed,
  // and the indexing below needs all three.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].header("user-agent"), "rez-platform deployments");
  EXPECT_EQ(seen[0].header("host"), "site.test:" + port);  // the name is sent, the checked address met
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[2].method, "GET");

  // Covers the scheme, literal addresses, ports outside 1 to 65535 and a missing host. IPv6
  // literals lose their brackets in the message, and an IPv4-mapped one is refused for the private
  // address inside it while being shown in its mapped form.
  struct Case {
    std::string url;
    std::string error;
  } refused[] = {
      {"ftp://shop.example/", "'ftp://shop.example/' is not an http(s) URL"},
      {"http://127.0.0.1:9/", "not probed: '127.0.0.1' resolves to 127.0.0.1 (a private or loopback address)"},
      {"http://[::1]/", "not probed: '::1' resolves to ::1 (a private or loopback address)"},
      {"http://[::ffff:10.0.0.1]/", "not probed: '::ffff:10.0.0.1' resolves to ::ffff:10.0.0.1 (a private or loopback address)"},
      {"https://shop.example:0/", "the url has no usable port"},
      {"https://shop.example:99999/", "the url has no usable port"},
      {"https:///x", "the url has no host"},
  };
  for (const auto& c : refused) {
    // Uses the default ProbeNet, so the real guard is what refuses these. The two port cases must
    // report the port, not a failed lookup of the name.
    const LiveCheck got = probe_url(c.url);
    EXPECT_EQ(got.error, std::optional<std::string>(c.error)) << c.url;
    EXPECT_FALSE(got.status) << c.url;
  }

  // A name with one private address among public ones is refused; none sent.
  ProbeNet mixed;
  // The public address comes first on purpose: a check of only the address about to be met would
  // let this name pass.
  mixed.resolve = [](const std::string&) -> Result<std::vector<net_guard::IpAddress>> {
    return std::vector<net_guard::IpAddress>{*net_guard::parse_ip("93.184.216.34"), *net_guard::parse_ip("192.168.1.9")};
  };
  EXPECT_EQ(probe_url("https://shop.example/", mixed).error,
            std::optional<std::string>("not probed: 'shop.example' resolves to 192.168.1.9 (a private or loopback address)"));
  ProbeNet none;
  // A lookup that succeeds with an empty list differs from one that fails. There is no first
  // address to connect to, so it needs an error of its own.
  none.resolve = [](const std::string&) -> Result<std::vector<net_guard::IpAddress>> { return std::vector<net_guard::IpAddress>{}; };
  EXPECT_EQ(probe_url("https://shop.example/", none).error, std::optional<std::string>("'shop.example' resolved to no address"));
  EXPECT_EQ(probe_url("https://nope.test/", loopback_allowed()).error,
            std::optional<std::string>("could not resolve 'nope.test': Name or service not known"));

  // Nothing listens: the connection's failure.
  const LiveCheck closed = probe_url("http://site.test:1/", loopback_allowed());
  ASSERT_TRUE(closed.error);
  // Only the prefix is compared, leaving the rest of the message free to vary with the system.
  EXPECT_TRUE(closed.error->starts_with("could not connect: ")) << *closed.error;
}

TEST(DeploymentSourcePieces, QueriesRunsAndServerAddresses) {
  // The slash (0x2F) becomes %2F and the space (0x20) becomes %20 rather than a plus sign; the
  // other characters stay as they are.
  EXPECT_EQ(query_encoded("feature/a b~x-y_z.1"), "feature%2Fa%20b~x-y_z.1");
  // The slash in the repository separates path parts and stays, while the one in the branch is
  // data in a query value and is encoded.
  EXPECT_EQ(latest_run_path({"acme/shop", "feature/a b", std::nullopt}),
            "/repos/acme/shop/actions/runs?per_page=1&branch=feature%2Fa%20b");
  // A workflow file moves the question to that workflow's own runs; without a branch the query
  // ends after per_page.
  EXPECT_EQ(latest_run_path({"acme/shop", std::nullopt, "deploy.yml"}),
            "/repos/acme/shop/actions/workflows/deploy.yml/runs?per_page=1");

  // Comparing the written JSON pins key order and absent keys too. In the second case -3 becomes
  // run 0, the empty title gives way to workflow_id, and the empty branch and commit are left out.
  struct RunCase {
    const char* run;
    const char* want;
  } runs[] = {
      {R"({"index_in_repo":4,"title":"Fix","status":"waiting","html_url":"u","started":"t","prettyref":"main","commit_sha":"abc"})",
       R"({"run":4,"name":"Fix","status":"queued","url":"u","at":"t","branch":"main","sha":"abc"})"},
      {R"({"index_in_repo":-3,"title":"","workflow_id":"ci.yml","status":"cancelled","prettyref":"","commit_sha":""})",
       R"({"run":0,"name":"ci.yml","status":"completed","conclusion":"cancelled"})"},
      {R"({"index_in_repo":9,"status":"running"})", R"({"run":9,"status":"in_progress"})"},
  };
  // Both results are dereferenced unchecked, so a case that should yield no run does not fit this
  // table.
  for (const auto& c : runs) EXPECT_EQ(json::write(server_run(*json::parse(c.run))->to_json()), c.want) << c.run;

  // The scheme's case, a trailing slash and .git make no difference. The ssh form matches by host
  // although its port, 2222, is not the 3000 of the base. The path must have exactly two parts:
  // one or three give none.
  struct AddressCase {
    std::string remote;
    std::optional<std::pair<std::string, std::string>> repo;
  } addresses[] = {
      {"http://git.local:3000/acme/shop.git", std::make_pair("acme", "shop")},
      {"HTTP://git.local:3000/acme/shop/", std::make_pair("acme", "shop")},
      {"git@git.local:acme/shop.git", std::make_pair("acme", "shop")},
      {"ssh://git@git.local:2222/acme/shop.git", std::make_pair("acme", "shop")},
      {"https://github.com/acme/shop.git", std::nullopt},
      {"http://git.local:3000/acme", std::nullopt},
      {"http://git.local:3000/a/b/c", std::nullopt},
  };
  for (const auto& c : addresses) EXPECT_EQ(repo_on_server("http://git.local:3000/", c.remote), c.repo) << c.remote;
}

// Works on a repository without remotes, so the lookups of remote branches find nothing and the
// local fallbacks decide.
TEST(DeploymentSourcePieces, TheBranchTipTriesEachRemoteThenTheLocalBranch) {
  testing::TempDir dir;
  const std::string repo = dir.path().string();
  // The release branch is made between the two commits, so it stays at "one" while main moves to
  // "two". The identity is passed on the command line because git may refuse to commit without
  // one.
  const auto ran = testing::run_shell("cd '" + repo + "' && git init -q -b main && git -c user.name=t -c user.email=t@t " +
                                      "commit -q --allow-empty -m one && git branch release && git -c user.name=t " +
                                      "-c user.email=t@t commit -q --allow-empty -m two");
  ASSERT_EQ(ran.code, 0) << ran.err;
  const std::string head = *commit_of(repo, "HEAD");
  const std::string release = *commit_of(repo, "release");
  // If the two were equal, the checks below could not tell a branch's tip from HEAD.
  EXPECT_NE(head, release);
  EXPECT_EQ(branch_tip(repo, std::string("release")), release);  // no remote at all: origin/release, then release
  EXPECT_EQ(branch_tip(repo, std::nullopt), head);
  // A named branch that does not exist gives none; it does not fall back to HEAD, which would
  // report the wrong commit as deployed.
  EXPECT_EQ(branch_tip(repo, std::string("nope")), std::nullopt);
  // With its leading dash git could take this for an option, so the name is turned down before git
  // is asked.
  EXPECT_EQ(commit_of(repo, "--output=/tmp/x"), std::nullopt);
  EXPECT_EQ(commit_of(repo, "a b"), std::nullopt);
  // An abbreviated hash is accepted and comes back in full, since rev-parse expands it.
  EXPECT_EQ(commit_of(repo, head.substr(0, 7)), head);
}

// Cloudflare and GitHub at stand-ins: versions of the three kinds, the
// latest run with its branch, each answer kept unless asked afresh.
TEST(DeploymentLiveSources, CloudflareVersionsAndGithubRunsAreKeptAMinute) {
  // One listener plays both services, told apart by path. A target that is not spelled exactly as
  // listed gets the 404 at the end, so a wrongly built path shows up as an error.
  HttpStub api([](const HttpStub::Seen& s) {
    const auto ok = [](std::string result) { return HttpStub::Reply{.body = R"({"success":true,"errors":[],"result":)" + result + "}"}; };
    const std::string acct = "/accounts/acc1";
    // The version with 90 percent is listed second, so taking the first entry would give v-old.
    // The number 12 is not in this answer and comes from the request for v-new.
    if (s.target == acct + "/workers/scripts/api/deployments")
      return ok(R"({"deployments":[{"id":"d1","created_on":"2027-01-01T00:00:00Z","source":"wrangler",)"
                R"("versions":[{"version_id":"v-old","percentage":10},{"version_id":"v-new","percentage":90}],)"
                R"("annotations":{"workers/message":"Ship it\nmore"}}]})");
    if (s.target == acct + "/workers/scripts/api/versions/v-new") return ok(R"({"id":"v-new","number":12})");
    if (s.target == acct + "/workers/scripts/idle/deployments") return ok(R"({"deployments":[]})");
    if (s.target == acct + "/pages/projects/site")
      return ok(R"({"latest_deployment":{"short_id":"ab12","created_on":"c","deployment_trigger":{"type":"github:push",)"
                R"("metadata":{"commit_hash":"ABCDEF0","commit_message":"Pages!"}}}})");
    if (s.target == acct + "/workers/dispatch/namespaces/mossgate-apps/scripts/app1")
      return ok(R"({"script":{"etag":"0123456789","modified_on":"m"}})");
    if (s.target == "/repos/acme/shop/actions/runs?per_page=1&branch=feature%2Fx")
      return HttpStub::Reply{.body = R"({"workflow_runs":[{"id":5,"name":"CI","status":"completed","conclusion":"success","head_branch":"feature/x"}]})"};
    if (s.target == "/repos/acme/empty/actions/runs?per_page=1") return HttpStub::Reply{.body = R"({"workflow_runs":[]})"};
    // The body carries both an `errors` list and a top-level `message`, so it serves as a failure
    // for either service.
    return HttpStub::Reply{.status = 404, .body = R"({"success":false,"errors":[{"code":10007,"message":"not found"}],"message":"Not Found"})", .reason = "Not Found"};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port());
  testing::ScopedEnv cf_base("REZ_CLOUDFLARE_API_BASE", base), cf_token("CLOUDFLARE_API_TOKEN", "cf-token-1"),
      cf_account("CLOUDFLARE_ACCOUNT_ID", "acc1"), gh_base("REZ_GITHUB_API_BASE", base), gh_token("GITHUB_TOKEN", "gh-token-1");
  // The kept answers belong to the process, so ones left by an earlier test could otherwise stand
  // in for requests counted here.
  forget_kept_answers();
  const DeploymentSources s = live_sources(false);
  EXPECT_TRUE(s.cloudflare_configured());
  EXPECT_TRUE(s.github_connected());

  // Flattens three outcomes into one string: an error, no version, or the version as JSON. The
  // outer result is dereferenced unchecked.
  const auto version = [&](const char* kind, const char* name) {
    const VersionFound v = *s.running_version(kind, name);
    if (!v) return "error: " + v.error().message;
    return *v ? json::write((*v)->to_json()) : std::string("none");
  };
  // Only the first line of the annotation "Ship it\nmore" is kept as the message.
  EXPECT_EQ(version("worker", "api"),
            R"({"number":12,"id":"v-new","deployed":"2027-01-01T00:00:00Z","source":"wrangler","message":"Ship it"})");
  EXPECT_EQ(version("worker", "idle"), "none");
  // The commit arrives as ABCDEF0 and is given in lower case.
  EXPECT_EQ(version("pages", "site"), R"({"id":"ab12","deployed":"c","source":"github:push","message":"Pages!","commit":"abcdef0"})");
  // The id is the first eight characters of the etag 0123456789.
  EXPECT_EQ(version("builder", "app1"), R"({"id":"01234567","deployed":"m","source":"builder"})");
  // A kind that has no version to look up is answered with none, not with an error.
  EXPECT_EQ(version("tauri", "x"), "none");
  const std::string missing = version("worker", "missing");
  EXPECT_TRUE(missing.starts_with("error: ")) << missing;
  // The error text may reach a reader, so the token must not appear in it.
  EXPECT_EQ(missing.find("cf-token-1"), std::string::npos);

  auto run = s.ci_for_repo({"acme/shop", "feature/x", std::nullopt});
  ASSERT_TRUE(run && *run) << (run ? "none" : run.error().message) << " " << api.seen().back().target;
  EXPECT_EQ(json::write((*run)->to_json()),
            R"({"run":5,"name":"CI","status":"completed","conclusion":"success","branch":"feature/x"})");
  // An empty list of runs is a successful answer without a run, distinct from a failed request.
  auto empty = s.ci_for_repo({"acme/empty", std::nullopt, std::nullopt});
  EXPECT_TRUE(empty && !*empty);
  for (const auto& seen : api.seen())
    if (seen.target.starts_with("/repos/")) EXPECT_EQ(seen.header("authorization"), "Bearer gh-token-1");

  // Kept: the same questions send nothing; asked afresh, they are sent again.
  const std::size_t sent = api.seen().size();
  // Twelve characters reach just past the number 12, which is enough to show that the kept answer
  // is the same one.
  EXPECT_EQ(version("worker", "api").substr(0, 12), R"({"number":12)");
  EXPECT_TRUE(s.ci_for_repo({"acme/shop", "feature/x", std::nullopt}).has_value());
  EXPECT_EQ(api.seen().size(), sent);
  const DeploymentSources fresh = live_sources(true);
  EXPECT_TRUE(fresh.running_version("builder", "app1")->has_value());
  // This kind needs a single request, so asking afresh raises the count by exactly one.
  EXPECT_EQ(api.seen().size(), sent + 1);

  // Without credentials: the sentences, and nothing sent.
  testing::ScopedEnv no_token("CLOUDFLARE_API_TOKEN", std::nullopt), no_gh("GITHUB_TOKEN", std::nullopt),
      no_gh_dir("GH_CONFIG_DIR", (testing::TempDir().path() / "none").string());
  // Asking afresh keeps the answers from before out of play, so the missing credentials are what
  // decides.
  const DeploymentSources bare = live_sources(true);
  const VersionFound not_configured = *bare.running_version("worker", "api");
  ASSERT_FALSE(not_configured.has_value());
  EXPECT_EQ(not_configured.error().message, "Cloudflare is not configured");
  // The count has not moved since the previous check: the missing token is noticed before a
  // request is made.
  EXPECT_EQ(api.seen().size(), sent + 1);
  forget_kept_answers();
}

// The machine's Git server at a stand-in: the checkout's remote on it names
// the repository whose newest run is asked for; a checkout with no remote
// there, or no server, has no run.
TEST(DeploymentLiveSources, TheGitServersNewestRunOfTheCheckout) {
  HttpStub server([](const HttpStub::Seen& s) {
    if (s.target == "/api/v1/repos/acme/shop/actions/runs?limit=1")
      return HttpStub::Reply{.body = R"({"workflow_runs":[{"index_in_repo":3,"title":"Build","status":"failure",)"
                                     R"("html_url":"http://git/acme/shop/actions/runs/3","prettyref":"main","commit_sha":"abc"}],"total_count":1})"};
    return HttpStub::Reply{.status = 404, .body = R"({"message":"not found"})", .reason = "Not Found"};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  testing::TempDir dir;
  const std::string on_server = (dir.path() / "a").string(), elsewhere = (dir.path() / "b").string();
  // The remote on the server is named zz and the GitHub one aa, so neither a customary name nor
  // the first in sorted order leads to it; only the address does.
  const auto ran = testing::run_shell("git init -q '" + on_server + "' && git -C '" + on_server + "' remote add zz " +
                                      base + "/acme/shop.git && git -C '" + on_server +
                                      "' remote add aa https://github.com/acme/shop.git && git init -q '" + elsewhere + "'");
  ASSERT_EQ(ran.code, 0) << ran.err;
  forget_kept_answers();
  {
    testing::ScopedEnv url("FORGEJO_URL", base), token("FORGEJO_ACCESS_TOKEN", "fj-token-1");
    // The server's settings are kept in the process as well, so they must be dropped after the
    // environment is set for the new address to be seen.
    forgejo::forget_settings();
    const DeploymentSources s = live_sources(false);
    auto run = s.ci_on_this_machine(on_server);
    ASSERT_TRUE(run && *run) << (run ? "none" : run.error().message);
    EXPECT_EQ(json::write((*run)->to_json()),
              R"({"run":3,"name":"Build","status":"completed","conclusion":"failure","url":"http://git/acme/shop/actions/runs/3",)"
              R"("branch":"main","sha":"abc"})");
    auto none = s.ci_on_this_machine(elsewhere);
    EXPECT_TRUE(none && !*none);
    // Still the one request of the first checkout: without a matching remote there is no
    // repository to ask about.
    EXPECT_EQ(server.seen().size(), 1u);
    // This server's scheme is the word "token", unlike the "Bearer" sent to GitHub above.
    EXPECT_EQ(server.seen()[0].header("authorization"), "token fj-token-1");
  }
  testing::ScopedEnv no_url("FORGEJO_URL", std::nullopt);
  // Has to follow the removal of FORGEJO_URL; settings kept from the block above would still name
  // the stub.
  forgejo::forget_settings();
  // The same checkout had a run a moment ago. Asking afresh ensures that none comes from the
  // absent server, not from a kept answer.
  auto unset = live_sources(true).ci_on_this_machine(on_server);
  EXPECT_TRUE(unset && !*unset);
  forget_kept_answers();
  forgejo::forget_settings();
}

}  // namespace
}  // namespace rez::deployments
