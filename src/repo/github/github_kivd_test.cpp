// The GitHub routes on the real program against a loopback stub standing in
// for the GitHub REST API (REZ_GITHUB_API_BASE), with no gh on PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using rez::testing::HttpStub;

// The handler picks its reply by the exact target, query string included, except for the
// repository list, which it knows by its prefix. A route that reorders its parameters or encodes a
// path differently therefore falls through to the 404 at the end and the test fails.
struct GitHubStub {
  // Declared before `http` on purpose: members are initialised in this order and destroyed in
  // reverse, so the flag exists for as long as the handler can read it. Atomic, so the test can
  // flip it while the stub is serving.
  std::atomic<bool> reject{false};
  HttpStub http{[this](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    // Checked before the target is looked at, so while the flag is set each route answers 401.
    if (reject) {
      r.status = 401;
      r.body = R"({"message":"Bad credentials"})";
      return r;
    }
    if (s.target == "/user") {
      r.body = R"({"login":"octo","name":"Octo Cat","avatar_url":"https://a/1"})";
      r.headers = {{"X-RateLimit-Remaining", "4999"}};
    } else if (s.target == "/repos/octo/demo") {
      r.body = R"({"full_name":"octo/demo","name":"demo","owner":{"login":"octo"},"private":false,"default_branch":"main","license":{"spdx_id":"MIT"},"size":12})";
    } else if (s.target == "/repos/octo/demo/branches?per_page=100") {
      r.body = R"([{"name":"main","protected":true,"commit":{"sha":"abc"}}])";
    } else if (s.target == "/repos/octo/demo/commits?per_page=5") {
      // The `\n` is a JSON escape here, so the message has two lines; the tests expect only the
      // first as the subject, and the 12-character sha cut to 7 as `short`.
      r.body = R"([{"sha":"0123456789ab","html_url":"h","commit":{"message":"first\nbody","author":{"name":"Ann","date":"d"}}}])";
    } else if (s.target == "/repos/octo/demo/pulls?state=open&per_page=1") {
      r.body = R"([{"number":1}])";
      // With one pull a page, the number of the last page is the number of open pulls: `page=4`
      // must come out as 4, although the body holds a single pull.
      r.headers = {{"Link", R"(<http://x/repos/octo/demo/pulls?state=open&per_page=1&page=4>; rel="last")"}};
    } else if (s.target == "/repos/octo/demo/contents/src/a%20b.txt?ref=feature%2Fx") {
      // The base64 text is broken by newlines, which have to be skipped in decoding to reach the 6
      // bytes `hello\n` that the file route must return.
      r.body = R"({"type":"file","size":6,"encoding":"base64","content":"aGVs\nbG8K\n"})";
    } else if (s.target == "/repos/octo/demo/contents/big.bin?ref=main") {
      // Empty content with a size and the encoding `none` must be told apart from an empty file:
      // the route answers null content with `truncated` true.
      r.body = R"({"type":"file","size":99000000,"encoding":"none","content":""})";
    } else if (s.target == "/repos/octo/demo/contents/src?ref=main") {
      // An array where a file would be an object marks a folder.
      r.body = R"([{"name":"a b.txt","type":"file"}])";
    } else if (s.target.starts_with("/user/repos?")) {
      r.body = "[" + std::string(R"({"full_name":"octo/demo","name":"demo","owner":{"login":"octo"}})") + "]";
    } else {
      r.status = 404;
      r.body = R"({"message":"Not Found"})";
    }
    return r;
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(http.port()); }
};

// An empty token counts as no token: the status route then reports a null source.
std::map<std::string, std::string> env_of(const GitHubStub& stub, const std::string& token) {
  return {{"DOZ_IRODAZ", "off"}, {"REZ_GITHUB_API_BASE", stub.base()}, {"GITHUB_TOKEN", token},
          {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
}

// Every file under a folder that holds the text.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing: a folder that cannot be opened gives an
  // empty list, and a failed step ends the loop with what was found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && rez::testing::read_file(it->path()).find(text) != std::string::npos)
      out.push_back(it->path().string());
  return out;
}

// Two servers run in turn against one stub. The one without a token lives in its own block and
// goes first, because its check that GitHub was never asked needs a stub that has seen no request
// yet.
TEST(GithubKivd, StatusWithoutAndWithAToken) {
  GitHubStub stub;
  {
    kf::Served s(env_of(stub, ""));
    ASSERT_TRUE(s.healthy);
    auto a = s.call("GET", "/api/github/status");
    ASSERT_EQ(a.status, 200u) << a.body;
    // The whole body is compared, which fixes the order of the keys and that unknown values are
    // sent as null, not left out.
    EXPECT_EQ(a.body,
              R"({"connected":false,"source":null,"login":null,"name":null,"avatarUrl":null,"rateRemaining":null,"ghCliAvailable":false,"cloneRoot":null})");
    EXPECT_TRUE(stub.http.seen().empty());
  }
  kf::Served s(env_of(stub, "ght-1"));
  ASSERT_TRUE(s.healthy);
  auto a = s.call("GET", "/api/github/status");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto v = a.json();
  EXPECT_EQ(kf::str(v, "source"), "secret");
  EXPECT_EQ(kf::member(v, "connected"), rez::json::Value(true));
  EXPECT_EQ(kf::str(v, "login"), "octo");
  EXPECT_EQ(kf::member(v, "rateRemaining"), rez::json::Value(std::int64_t{4999}));
  auto seen = stub.http.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("authorization"), "Bearer ght-1");
  EXPECT_EQ(seen.back().header("accept"), "application/vnd.github+json");
  EXPECT_EQ(seen.back().header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(seen.back().header("user-agent"), "rez-platform");

  // The same server has just reported `octo`, so a null login here shows that a rejected token
  // also clears what an earlier status call had found.
  stub.reject = true;
  auto rejected = s.call("GET", "/api/github/status").json();
  EXPECT_EQ(kf::member(rejected, "connected"), rez::json::Value(false));
  EXPECT_EQ(kf::str(rejected, "error"), "token rejected");
  EXPECT_EQ(kf::member(rejected, "login"), rez::json::Value());
  // Must be reset before the calls below, which would otherwise all meet the 401.
  stub.reject = false;

  // One repository, one that is no full name, one GitHub lacks.
  auto detail = s.call("GET", "/api/github/repos/octo/demo");
  ASSERT_EQ(detail.status, 200u) << detail.body;
  const auto d = detail.json();
  EXPECT_EQ(kf::str(d, "fullName"), "octo/demo");
  EXPECT_EQ(kf::str(d, "license"), "MIT");
  EXPECT_EQ(kf::member(d, "branchCount"), rez::json::Value(std::uint64_t{1}));
  EXPECT_EQ(kf::member(d, "openPullRequests"), rez::json::Value(std::uint64_t{4}));
  EXPECT_EQ(kf::str(kf::member(d, "commits").as_array().at(0), "subject"), "first");
  // Null because no checkout of this repository exists under the server's home.
  EXPECT_EQ(kf::member(d, "local"), rez::json::Value());
  // The same repository through the repositories API: the provider-neutral
  // record, then its branches, commits, licence and open pull requests.
  auto neutral = s.call("GET", "/api/repos/github/repo?id=octo/demo");
  ASSERT_EQ(neutral.status, 200u) << neutral.body;
  EXPECT_TRUE(neutral.body.starts_with(R"({"provider":"github","id":"octo/demo","name":"demo",)")) << neutral.body;
  EXPECT_TRUE(neutral.body.ends_with(
      R"("branches":[{"name":"main","sha":"abc","default":true,"protected":true}],"branchesNote":null,)"
      R"("commits":[{"sha":"0123456789ab","short":"0123456","subject":"first","author":"Ann","date":"d","webUrl":"h"}],)"
      R"("license":"MIT","openPullRequests":4})"))
      << neutral.body;
  // One file through the repositories API: the path's pieces encoded, the
  // ref as given; a file GitHub does not send inline; a folder.
  auto text = s.call("GET", "/api/repos/github/file?id=octo/demo&ref=feature/x&path=//src//a%20b.txt/");
  ASSERT_EQ(text.status, 200u) << text.body;
  // The path `//src//a%20b.txt/` loses its outer slashes but keeps the inner pair in the answer,
  // while the request to GitHub drops the empty piece and encodes the rest: `src/a%20b.txt`. The
  // ref `feature/x` goes out as `feature%2Fx`.
  EXPECT_EQ(text.body, R"({"path":"src//a b.txt","ref":"feature/x","content":"hello\n","binary":false,"truncated":false,"size":6})");
  auto big = s.call("GET", "/api/repos/github/file?id=octo/demo&path=big.bin");
  // The query names no ref, so the request must go out with `ref=main`, the only one the stub
  // holds for this file.
  EXPECT_EQ(big.body, R"({"path":"big.bin","ref":"main","content":null,"binary":false,"truncated":true,"size":99000000})");
  auto folder = s.call("GET", "/api/repos/github/file?id=octo/demo&path=src");
  EXPECT_EQ(folder.status, 400u);
  EXPECT_EQ(kf::str(folder.json(), "error"), "'src' is a folder, not a file");
  // A `..` piece is refused with 400; the stub has nothing under such a path and would have
  // answered 404.
  EXPECT_EQ(s.call("GET", "/api/repos/github/file?id=octo/demo&path=a/../b").status, 400u);
  struct Case {
    const char* path;
    unsigned status;
    const char* error;
  } cases[] = {{"/api/github/repos/octo/b@c", 400, "'octo/b@c' does not look like an owner/repo full name"},
               {"/api/github/repos/octo/zzz", 404, "no such repository: octo/zzz"}};
  // The first name is refused for its form; the second is well formed and reaches the stub's final
  // 404, whose `Not Found` is replaced by a sentence with the name in it.
  for (const auto& c : cases) {
    auto r = s.call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error);
  }

  auto list = s.call("GET", "/api/github/repos?perPage=0");
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_EQ(kf::str(list.json(), "scope"), "listing");
  // A `perPage` of 0 is raised to 1 in the request.
  EXPECT_EQ(stub.http.seen().back().target,
            "/user/repos?affiliation=owner,collaborator,organization_member&per_page=1&page=1&sort=pushed&direction=desc");
  // A second ask within two minutes is answered from the cache.
  const auto asked = stub.http.seen().size();
  ASSERT_EQ(s.call("GET", "/api/github/repos?perPage=0").status, 200u);
  EXPECT_EQ(stub.http.seen().size(), asked);

  auto matches = s.call("GET", "/api/github/matches");
  EXPECT_EQ(matches.status, 200u);
  EXPECT_EQ(matches.body, R"({"matches":{}})");

  // Stopped before the search, so that no file is still being written while the home folder is
  // read. The token must not have been stored in any of them.
  s.stop();
  EXPECT_EQ(files_holding(s.home.dir.path(), "ght-1"), std::vector<std::string>{});
}

// A project's repository whose origin is on GitHub is matched to the
// project; a folder beside it with a GitHub origin of its own is matched to
// no project.
TEST(GithubKivd, MatchesFindTheProjectsCheckoutsAndTheirNeighbours) {
  rez::testing::TempDir hub;
  const fs::path work = kf::new_repo(hub / "work");
  rez::testing::write_file(work / "README", "hello\n");
  kf::git_at(work, {"add", "-A"});
  kf::git_at(work, {"commit", "-qm", "one"});
  // The bare clone lies at `octo/widget.git` under the hub, so that the clone base followed by the
  // full name leads to it.
  kf::git_at(hub.path(), {"clone", "-q", "--bare", work.string(), (hub / "octo" / "widget.git").string()});
  GitHubStub stub;
  auto env = env_of(stub, "");
  env["REZ_GITHUB_CLONE_BASE"] = "file://" + hub.path().string();
  kf::Served s(env);
  ASSERT_TRUE(s.healthy);
  auto started = s.call("POST", "/api/github/import", R"({"fullName":"octo/widget"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  // The import runs as a job after the 202, so the checkout may be used only once the state has
  // left `running`; the poll gives it 20 seconds.
  auto job = s.poll("/api/github/import/" + kf::str(started.json(), "jobId"),
                    [](const rez::json::Value& v) { return kf::str(v, "state") != "running"; }, std::chrono::seconds(20));
  ASSERT_EQ(kf::str(job, "state"), "done") << rez::json::write(job);
  const fs::path repo = kf::str(job, "dest");
  // The import left an origin inside the hub, so it is pointed at GitHub by hand. The ssh form,
  // the capitals and the `.git` ending must all reduce to the key `octo/widget`.
  kf::git_at(repo, {"remote", "set-url", "origin", "git@github.com:Octo/Widget.git"});
  const fs::path beside = repo.parent_path() / "other-checkout";
  kf::new_repo(beside);
  // The https form, this time with a trailing slash and no `.git`, must reduce to `octo/other`.
  kf::git_at(beside, {"remote", "add", "origin", "https://github.com/octo/other/"});
  auto matches = s.call("GET", "/api/github/matches");
  ASSERT_EQ(matches.status, 200u) << matches.body;
  const auto m = kf::member(matches.json(), "matches");
  EXPECT_EQ(kf::str(kf::member(m, "octo/widget"), "projectId"), "widget") << matches.body;
  EXPECT_EQ(kf::str(kf::member(m, "octo/widget"), "path"), repo.string());
  EXPECT_EQ(kf::member(kf::member(m, "octo/other"), "projectId"), rez::json::Value()) << matches.body;
}

}  // namespace
