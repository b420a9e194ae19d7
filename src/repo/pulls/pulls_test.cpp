// Pull requests through the real control plane, on a real repository whose
// "GitHub" is a bare repository here (url.<bare>.insteadOf): the host's
// answers come from that bare repository's refs and from the pull requests
// this test's host keeps, so what was pushed is what the host sees. The
// GitHub client itself is its own module's.
#include "repo/pulls/pulls.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/pulls/hosts.hpp"

namespace rez::pulls {
namespace {

namespace fs = std::filesystem;
using testing::HttpStub;
using testing::ScopedEnv;
using testing::run_shell;

// Runs `cmd` inside `at` and hands back its standard output with the trailing newline still on it.
// A non-zero exit is recorded as a failure that does not stop the test, so the caller still goes
// on with whatever was printed.
std::string pulls_sh(const fs::path& at, const std::string& cmd) {
  auto r = run_shell("cd '" + at.string() + "' && " + cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.err;
  return r.out;
}

struct HostLog {
  std::mutex mu;
  fs::path bare;
  std::vector<PullRecord> pulls;
  std::vector<std::string> opened_titles;
  std::vector<std::string> tokens;
  bool unreachable = false;
  int gets = 0;
} g_host;

// The commit a branch has in the bare repository, or nullopt. With -q --verify git exits non-zero
// for a missing ref, and the refs/heads/ prefix keeps a tag of the same name from counting as a
// branch. The output is cut at its newline to leave the bare hash.
std::optional<std::string> bare_ref(const std::string& branch) {
  auto r = run_shell("git -C '" + g_host.bare.string() + "' rev-parse -q --verify refs/heads/" + branch);
  if (r.code != 0) return std::nullopt;
  return std::string(r.out.substr(0, r.out.find('\n')));
}

// Branch questions are answered by running git in the bare repository, pull request questions from
// g_host.pulls. A push therefore changes what branch(), compare() and open() answer without
// anything being told to this class.
class BareHost : public PullHost {
 public:
  BareHost(std::string owner, std::string name) : owner_(std::move(owner)), name_(std::move(name)) {}
  std::string name() const override { return "github"; }
  std::string owner() const override { return owner_; }
  std::string repo_name() const override { return name_; }
  PullResult<std::string> default_branch() override { return std::string("main"); }
  // A missing branch is a successful result holding an empty optional; the error side is kept for
  // a host that could not answer.
  PullResult<std::optional<HostBranch>> branch(std::string_view b) override {
    auto at = bare_ref(std::string(b));
    if (!at) return std::optional<HostBranch>();
    return std::optional<HostBranch>(HostBranch{*at, false});
  }
  // Head, base and the open state must all match. This lookup is how a repeated request can find
  // the pull request that open() stored earlier.
  PullResult<std::optional<PullRecord>> find_open(std::string_view head, std::string_view base) override {
    std::lock_guard lock(g_host.mu);
    for (const auto& p : g_host.pulls)
      if (p.head == head && p.base == base && p.state == hosting::PullState::Open) return std::optional(p);
    return std::optional<PullRecord>();
  }
  PullResult<std::optional<PullRecord>> find_closed_unmerged(std::string_view, std::string_view,
                                                              std::string_view) override {
    return std::optional<PullRecord>();
  }
  // Counts the commits on head that base lacks: feature is one commit past main, so main..feature
  // gives 1. The head is checked first because git would print no number for an unknown branch and
  // std::stoull would throw.
  PullResult<Comparison> compare(std::string_view base, std::string_view head) override {
    if (!bare_ref(std::string(head))) return Comparison{};
    auto r = run_shell("git -C '" + g_host.bare.string() + "' rev-list --count " + std::string(base) + ".." +
                       std::string(head));
    return Comparison{true, std::stoull(r.out)};
  }
  // Refuses a head that has not reached the bare repository, so opening works only after the push.
  // A title is recorded only past that check, which makes opened_titles a count of pull requests
  // really created.
  PullResult<PullRecord> open(std::string_view head, std::string_view base, std::string_view title,
                              std::string_view) override {
    if (!bare_ref(std::string(head)))
      return std::unexpected(PullError{hosting::FaultKind::NotOnHost, "no branch '" + std::string(head) + "'"});
    std::lock_guard lock(g_host.mu);
    g_host.opened_titles.emplace_back(title);
    PullRecord p;
    // The number is fixed, so it agrees with the address below and with the links the state test
    // asks about; a second pull request in one test would share it.
    p.number = 7;
    p.url = "https://github.com/o/n/pull/7";
    p.state = hosting::PullState::Open;
    p.title = std::string(title);
    p.head = std::string(head);
    p.base = std::string(base);
    g_host.pulls.push_back(p);
    return p;
  }
  PullResult<std::optional<PullRecord>> get(std::uint64_t number) override {
    std::lock_guard lock(g_host.mu);
    // Counted before the unreachable check, so a call that fails still shows up in the tally the
    // state test reads.
    ++g_host.gets;
    if (g_host.unreachable) return std::unexpected(PullError{hosting::FaultKind::HostUnavailable, "GitHub is down"});
    for (const auto& p : g_host.pulls)
      if (p.number == number) return std::optional(p);
    return std::optional<PullRecord>();
  }
  std::optional<PullLink> parse_link(std::string_view url) const override {
    constexpr std::string_view kWeb = "https://github.com/";
    if (!url.starts_with(kWeb)) return std::nullopt;
    std::string_view rest = url.substr(kWeb.size());
    const auto a = rest.find('/'), b = rest.find("/pull/");
    // b equal to a means the first slash already starts "/pull/", as in "o/pull/7", where the
    // repository name is absent.
    if (a == std::string_view::npos || b == std::string_view::npos || b <= a) return std::nullopt;
    return PullLink{std::string(rest.substr(0, a)), std::string(rest.substr(a + 1, b - a - 1)),
                    std::stoull(std::string(rest.substr(b + 6)))};
  }

 private:
  std::string owner_, name_;
};

std::optional<std::string> pulls_token() { return std::string("ght-1"); }
// Takes the place of the real host maker and notes the token it was handed, so a test can check
// that the value from pulls_token arrived here.
std::unique_ptr<PullHost> bare_github_host(std::string_view owner, std::string_view name, std::string_view tok) {
  std::lock_guard lock(g_host.mu);
  g_host.tokens.emplace_back(tok);
  return std::make_unique<BareHost>(std::string(owner), std::string(name));
}

// Each test gets its own temporary directory, bare repository, control plane and project "p1",
// whose repository has main on the host and feature only locally.
struct Pulls : ::testing::Test {
  void SetUp() override {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    {
      // g_host outlives the fixture, so whatever the previous test left in it is cleared before
      // anything else runs.
      std::lock_guard lock(g_host.mu);
      g_host.bare = dir.path() / "n.git";
      g_host.pulls.clear();
      g_host.opened_titles.clear();
      g_host.tokens.clear();
      g_host.unreachable = false;
      g_host.gets = 0;
    }
    set_host_side({nullptr, nullptr, &pulls_token, &bare_github_host});
    ASSERT_EQ(run_shell("git init -q --bare '" + g_host.bare.string() + "'").code, 0);
    ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","projectType":"coding"})").status, 200);
    repo = plane.root() / "p1" / "repo";
    // upstream is added first and is also a GitHub address, so picking origin cannot be an
    // accident of order. The insteadOf rule leaves origin's configured address naming o/n while
    // git's traffic goes to the bare repository. The identity is passed with -c so the commits do
    // not depend on the machine's git settings. The checkout ends on main, so branches made later
    // start there unless told otherwise.
    pulls_sh(repo, "git remote add upstream https://github.com/up/stream.git && git remote add origin "
                   "https://github.com/o/n.git && git config url.'file://" + g_host.bare.string() +
                       "'.insteadOf https://github.com/o/n.git"
                       " && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m base"
                       " && git push -q origin main && git checkout -q -b feature"
                       " && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m x && git checkout -q main");
  }
  // The host side is process-wide, so it is reset here, including when a test has installed
  // another one over SetUp's.
  void TearDown() override { set_host_side({}); }
  testing::TempDir dir;
  control_plane::InProcess plane;
  fs::path repo;
};

// The same pull request is asked for twice, first with untidy spacing in the title and then tidy.
// The first call must push and open; the second must find the open one and send nothing.
TEST_F(Pulls, PushedOpenedOnceThenFoundAgain) {
  auto first = plane.call("POST", "/api/projects/p1/pulls", R"({"branch":"feature","title":"  Add \t x ","push":true})");
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value v = first.json();
  EXPECT_EQ(v.find("host")->as_string(), "github");
  EXPECT_EQ(v.find("repo")->as_string(), "o/n");
  EXPECT_EQ(v.find("remote")->as_string(), "origin") << "origin wins over a GitHub remote listed first";
  EXPECT_FALSE(v.find("existing")->as_bool());
  EXPECT_EQ(v.find("pull")->find("number")->as_uint(), 7u);
  // The key has to be present with a null value, unlike "pushed", which is left out altogether
  // when nothing was sent.
  EXPECT_TRUE(v.find("pull")->find("mergedAt")->is_null());
  ASSERT_NE(v.find("pushed"), nullptr);
  // rev-parse prints 40 hex digits and a newline; cutting to 40 makes it comparable with bare_ref,
  // which drops its own newline.
  EXPECT_EQ(bare_ref("feature"), pulls_sh(repo, "git rev-parse feature").substr(0, 40));

  auto again = plane.call("POST", "/api/projects/p1/pulls", R"({"branch":"feature","title":"Add x","push":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(again.json().find("existing")->as_bool());
  EXPECT_EQ(again.json().find("pushed"), nullptr) << "nothing new to send";
  // Taken only after the last request, because serving one locks the same mutex in
  // bare_github_host and in the host's methods.
  std::lock_guard lock(g_host.mu);
  EXPECT_EQ(g_host.opened_titles, std::vector<std::string>{"Add x"});
  EXPECT_EQ(g_host.tokens.front(), "ght-1");
}

// Every case must be turned down with its own status, and the checks after the loop show that no
// case left a branch or a pull request behind.
TEST_F(Pulls, RefusedBeforeAnythingIsSentOrOpened) {
  // Both branches exist locally but not on the host, so their cases get past the "there is no
  // branch" answer and reach the rules about pushing.
  pulls_sh(repo, "git branch release/1 && git branch local-only feature");
  // One character over the limit of 200 that the expected message names.
  const std::string long_title(201, 't');
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"branch":"main","title":"x"})", 400,
       "'main' is the base branch: a pull request goes from a branch of its own into it, and this never pushes it"},
      {R"({"branch":"main","base":"feature","title":"x"})", 400,
       "'main' is the default branch: a pull request goes from a branch of its own into it, and this never pushes it"},
      {R"({"branch":"feature","title":" \n\t "})", 400, "a pull request needs a title"},
      {R"({"branch":"feature","title":")" + long_title + R"("})", 400, "the title is over 200 characters"},
      {R"({"branch":"-x","title":"x"})", 400, "'-x' is not a branch name"},
      {R"({"branch":"feature","base":"a..b","title":"x"})", 400, "'a..b' is not a branch name"},
      {R"({"branch":"nowhere","title":"x"})", 400, "there is no branch 'nowhere' in the repository or on github"},
      {R"({"branch":"release/1","title":"x","push":true})", 409,
       "'release/1' is a branch github deploys from or protects, so it is not sent from here: push it yourself, or "
       "the owner can"},
      {R"({"branch":"local-only","title":"x"})", 409,
       "the branch 'local-only' is not on github and sending it was not asked for: push it, or ask again with "
       "push:true"},
      {R"({"branch":"feature","title":"x","remote":"upstreamx"})", 400,
       "this repository has no remote called 'upstreamx'"},
      {R"({"branch":"feature","title":"x"})", 409, ""},
  };
  // The last: feature is not on the host and nothing may push it.
  for (const auto& c : cases) {
    auto a = plane.call("POST", "/api/projects/p1/pulls", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    // An empty expected error means that only the status is compared for that case.
    if (!c.error.empty() && a.json().find("error")) EXPECT_EQ(a.json().find("error")->as_string(), c.error) << c.body;
  }
  // release/1 was asked for with push:true, so its absence here shows that the refusal came before
  // the push.
  EXPECT_FALSE(bare_ref("release/1"));
  EXPECT_FALSE(bare_ref("feature"));
  std::lock_guard lock(g_host.mu);
  EXPECT_TRUE(g_host.opened_titles.empty());
}

// One bad link must not spoil the others: each gets its own entry, while a missing or overlong
// list fails the whole call with 400.
TEST_F(Pulls, StatesByAddressEachOnItsOwn) {
  ASSERT_EQ(plane.call("POST", "/api/projects/p1/pulls", R"({"branch":"feature","title":"x","push":true})").status, 200);
  EXPECT_EQ(plane.call("GET", "/api/projects/p1/pulls/state").status, 400);
  std::string many;
  // Builds "?link=x&link=x…" with 26 links, one over the limit. None is a valid address, so the
  // 400 also shows that the count is judged before the links are.
  for (int i = 0; i < 26; ++i) many += (i ? "&" : "?") + std::string("link=x");
  auto too_many = plane.call("GET", "/api/projects/p1/pulls/state" + many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.json().find("error")->as_string(), "at most 25 pull requests in one call");
  // In order: a known pull request, one in another repository, something that is no address, and
  // an unknown number. The last spells the repository O/N and still reaches the host's "no such
  // pull request", so the comparison with o/n ignores case.
  auto a = plane.call("GET",
                      "/api/projects/p1/pulls/state?link=https://github.com/o/n/pull/7&link=https://github.com/x/y/pull/1"
                      "&link=nope&link=https://github.com/O/N/pull/9");
  ASSERT_EQ(a.status, 200) << a.body;
  // The whole body is compared as text, which also pins the order of the keys and that entries
  // follow the order of the links.
  EXPECT_EQ(a.body,
            R"({"host":"github","repo":"o/n","pulls":[)"
            R"({"link":"https://github.com/o/n/pull/7","state":"open","number":7,"title":"x","head":"feature","base":"main"},)"
            R"({"link":"https://github.com/x/y/pull/1","state":"unknown","error":"that pull request is in x/y, not in this project's repository o/n"},)"
            R"({"link":"nope","state":"unknown","error":"not a pull request address on github"},)"
            R"({"link":"https://github.com/O/N/pull/9","state":"unknown","error":"the host has no such pull request"}]})");
  {
    // The block releases the lock before the next request needs it. The counter is reset because
    // the request above has already asked the host.
    std::lock_guard lock(g_host.mu);
    g_host.unreachable = true;
    g_host.gets = 0;
  }
  // Two links in the right repository, so both would normally be looked up; the second must repeat
  // the first one's error without another call to get().
  auto down = plane.call("GET", "/api/projects/p1/pulls/state?link=https://github.com/o/n/pull/7&link=https://github.com/o/n/pull/8");
  ASSERT_EQ(down.status, 200) << down.body;
  for (const auto& p : down.json().find("pulls")->as_array())
    EXPECT_EQ(p.find("error")->as_string(), "GitHub is down");
  std::lock_guard lock(g_host.mu);
  EXPECT_EQ(g_host.gets, 1) << "the host is asked no more once it cannot be reached";
}

// The GitHub host over the one GitHub client, its API a loopback stub that
// reads branches from the bare repository: what was asked, with which
// headers, and the pull request it opened.
TEST_F(Pulls, OnGithubThroughItsApi) {
  // Declared before the stub, whose handler holds references to both, so that they are destroyed
  // after it.
  std::mutex mu;
  std::vector<std::string> opened;
  HttpStub api([&](const HttpStub::Seen& s) -> HttpStub::Reply {
    const auto json = [](int status, std::string body) { return HttpStub::Reply{status, "application/json", body}; };
    if (s.target == "/repos/o/n") return json(200, R"({"default_branch":"main"})");
    if (s.target.starts_with("/repos/o/n/branches/")) {
      // 20 is the length of "/repos/o/n/branches/", which leaves the branch name. The answer is
      // 404 until the push lands in the bare repository and 200 with the real commit after it.
      auto at = bare_ref(s.target.substr(20));
      return at ? json(200, R"({"commit":{"sha":")" + *at + R"("},"protected":false})") : json(404, R"({"message":"Branch not found"})");
    }
    if (s.target.starts_with("/repos/o/n/compare/")) return json(200, R"({"ahead_by":1})");
    // From here on the routes may touch `opened`, which the test body reads too.
    std::lock_guard lock(mu);
    const std::string pull =
        R"({"number":7,"html_url":"https://github.com/o/n/pull/7","state":"open","title":"Add x","head":{"ref":"feature"},"base":{"ref":"main"}})";
    if (s.method == "POST" && s.target == "/repos/o/n/pulls") {
      opened.push_back(s.body);
      return json(201, pull);
    }
    // The list is empty until a POST has been recorded, so the first request opens a pull request
    // and the second one finds it.
    if (s.target.starts_with("/repos/o/n/pulls?state=open")) return json(200, opened.empty() ? "[]" : "[" + pull + "]");
    if (s.target.starts_with("/repos/o/n/pulls?state=closed")) return json(200, "[]");
    if (s.target == "/repos/o/n/pulls/7") return json(200, pull);
    return json(404, R"({"message":"Not Found"})");
  });
  // Needs the stub's port, so it comes after the stub, and before the first request that would use
  // the address.
  ScopedEnv base("REZ_GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(api.port()));
  ScopedEnv tok("GITHUB_TOKEN", "ght-1");
  // Replaces the fakes from SetUp with the real client. Only the API is stubbed here: the push
  // still goes through git to the bare repository.
  set_host_side(real_host_side());
  auto first = plane.call("POST", "/api/projects/p1/pulls", R"({"branch":"feature","title":"  Add \t x ","push":true})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(first.json().find("existing")->as_bool());
  EXPECT_EQ(first.json().find("pull")->find("number")->as_uint(), 7u);
  EXPECT_TRUE(bare_ref("feature"));
  auto again = plane.call("POST", "/api/projects/p1/pulls", R"({"branch":"feature","title":"Add x","push":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(again.json().find("existing")->as_bool());
  auto state = plane.call("GET", "/api/projects/p1/pulls/state?link=https://github.com/o/n/pull/7");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.json().find("pulls")->as_array().front().find("state")->as_string(), "open");
  std::lock_guard lock(mu);
  // Fatal on failure, since front() on an empty vector just below would be undefined behaviour.
  ASSERT_EQ(opened.size(), 1u) << "the second call opens none";
  EXPECT_NE(opened.front().find(R"("title":"Add x")"), std::string::npos) << opened.front();
  // Goes over the requests of all three calls, reads as well as the POST, so none may leave
  // without the token or the version header.
  for (const auto& seen : api.seen()) {
    EXPECT_EQ(seen.header("authorization"), "Bearer ght-1") << seen.target;
    EXPECT_EQ(seen.header("x-github-api-version"), "2022-11-28") << seen.target;
  }
}

TEST(PullNames, BranchRemoteAndTitleRules) {
  for (const char* ok : {"feature", "a/b-c_d.e", "9x"}) EXPECT_TRUE(is_branch_name(ok)) << ok;
  // The samples break different rules: empty, a bad first character, doubled or trailing dots and
  // slashes, a part starting with a dot, ".lock" ending an inner part, a space, and a letter
  // outside ASCII.
  for (const char* bad : {"", "-x", "a..b", "a//b", "a/", "a.", "a/.b", "a.lock/b", "a b", "é"})
    EXPECT_FALSE(is_branch_name(bad)) << bad;
  // The two sides of the length limit: 200 bytes pass and 201 do not.
  EXPECT_TRUE(is_branch_name(std::string(200, 'a')));
  EXPECT_FALSE(is_branch_name(std::string(201, 'a')));
  EXPECT_TRUE(is_remote_name("origin"));
  EXPECT_FALSE(is_remote_name("a/b"));
  EXPECT_FALSE(is_remote_name("-o"));
  for (const char* o : {"prod", "production", "release", "release/1", "releases/x"}) EXPECT_TRUE(owner_only_branch(o));
  // Sharing the letters is not enough: the name must be exactly "release" or go on with a slash.
  EXPECT_FALSE(owner_only_branch("released"));
  EXPECT_EQ(normalised_title("  Add \t x\n y "), "Add x y");
  // In the first sample the rejected line wins and git's general "failed to push some refs" line
  // is dropped. In the second the empty "remote:" is skipped and the first four telling lines are
  // joined, so "! b" is left out. With no telling line the last line is used, and with no output a
  // fixed text.
  struct Case {
    std::string out, reason;
  } cases[] = {
      {"To x\n ! [rejected] main -> main (fetch first)\nerror: failed to push some refs to 'x'\n",
       "! [rejected] main -> main (fetch first)"},
      {"remote:\nremote: denied\nfatal: no\nerror: bad\n! a\n! b\n", "remote: denied; fatal: no; error: bad; ! a"},
      {"just this\nand last\n", "and last"},
      {"", "the push failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(push_reason(c.out), c.reason) << c.out;
}

}  // namespace
}  // namespace rez::pulls
