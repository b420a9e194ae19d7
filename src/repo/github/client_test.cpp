// The GitHub client against a loopback stub standing in for the REST API,
// and its token lookup with a fake gh program on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/github/client.hpp"
#include "repo/github/create.hpp"
#include "repo/github/release.hpp"
#include "repo/hosting/pull.hpp"
#include "repo/github/pulls_client.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::github {
namespace {

namespace fs = std::filesystem;
using testing::HttpStub;

// Dereferences the result unchecked, so the text passed in has to be valid JSON.
json::Value parse(const std::string& text) { return *json::parse(text); }

// Ends without a slash, because the paths appended to it begin with one.
std::string base_of(const HttpStub& stub) { return "http://127.0.0.1:" + std::to_string(stub.port()); }

// The long numbers sit at both ends of the 64-bit range: the largest value fits, one more is
// refused, and the smallest fits only because the parser accumulates negatively. The others cover
// a lone sign, trailing letters, an inner space and a non-ASCII byte.
TEST(GithubClient, HeaderNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {{"4999", 4999},  {"+12", 12},   {"-3", -3},  {"12a", std::nullopt}, {"", std::nullopt},
               {"+", std::nullopt}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
               {"-9223372036854775808", INT64_MIN}, {"1 2", std::nullopt}, {"\xc3\xa9", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(header_number(c.text), c.want) << c.text;
}

// Passes a fixed `now`, so the minutes in each sentence are exact. The cases separate a used-up
// limit (with a reset ahead, past or unknown) from a 403 with requests left, and cover a message
// that is missing or not a string.
TEST(GithubClient, ErrorSentences) {
  const std::int64_t now = 1'000'000;
  const std::string limit = "GitHub's rate limit for this token is used up.";
  const std::string tail = " A personal access token in Settings → GitHub raises the limit well above an unauthenticated one.";
  struct Case {
    std::uint16_t status;
    std::optional<std::int64_t> remaining, reset;
    const char* body;
    std::string want;
  } cases[] = {
      {403, 0, now + 90, "{}", limit + " It resets in about 2 minutes." + tail},
      {429, 0, now + 30, "{}", limit + " It resets in under a minute." + tail},
      {403, -1, now - 10, "{}", limit + " It resets in under a minute." + tail},
      {403, 0, std::nullopt, "{}", limit + tail},
      {403, 12, now + 90, R"({"message":"Resource not accessible"})", "HTTP 403: Resource not accessible"},
      {502, std::nullopt, std::nullopt, "null", "HTTP 502: GitHub API error"},
      {404, std::nullopt, std::nullopt, R"({"message":7})", "HTTP 404: GitHub API error"},
  };
  for (const auto& c : cases) {
    Reply r;
    r.status = c.status;
    r.rate_remaining = c.remaining;
    r.rate_reset = c.reset;
    r.body = parse(c.body);
    EXPECT_EQ(api_error_text(r, now), c.want) << c.status;
  }
}

// One stub plays three answers: a paged JSON one, a last page that isn't JSON, and an echo of
// whatever was posted. The final part swaps the stub for a closed port to get a failure without
// any answer.
TEST(GithubClient, RequestsCarryTheFixedHeadersAndReadTheAnswer) {
  HttpStub stub([](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    // Matches by prefix because the target carries the query, here ?per_page=1.
    if (s.target.starts_with("/user")) {
      r.body = R"({"login":"octo"})";
      // Mixed-case names, while the client looks them up in lower case. The malformed reset value
      // beside a good count shows that one bad header doesn't spoil the other.
      r.headers = {{"X-RateLimit-Remaining", "+4999"},
                   {"X-RateLimit-Reset", "17x"},
                   {"Link", R"(<http://x/user?page=2>; rel="next", <http://x/user?page=3>; rel="last")"}};
    } else if (s.target.starts_with("/last")) {
      r.headers = {{"Link", R"(<http://x/l?page=3>; rel="last")"}};
      r.body = "<html>";
    } else {
      r.status = 201;
      // Echoing the body lets the test read what was sent through the parsed reply.
      r.body = s.body;
    }
    return r;
  });
  // Takes effect at once, since api_base() reads the environment on each call.
  testing::ScopedEnv base("REZ_GITHUB_API_BASE", base_of(stub));
  const Token t{"ght-1", "secret"};
  auto got = get_json("/user?per_page=1", t);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->rate_remaining, 4999);
  EXPECT_FALSE(got->rate_reset);
  EXPECT_TRUE(got->has_next);
  EXPECT_EQ(*got->body.find("login"), json::Value("octo"));

  auto last = get_json("/last", t);
  ASSERT_TRUE(last);
  // This link names only rel="last", so having a Link header is not enough to report a next page.
  EXPECT_FALSE(last->has_next);
  // The HTML body still gives a successful Result, with a null body in place of an error.
  EXPECT_TRUE(last->body.is_null());

  json::Object o;
  o.push_back("title", "x");
  auto sent = send_json("POST", "/made", t, json::Value(std::move(o)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 201);
  EXPECT_EQ(*sent->body.find("title"), json::Value("x"));

  // Requests are listed in the order they were sent, so index 2 is the POST.
  auto seen = stub.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/user?per_page=1");
  for (const auto& s : seen) {
    EXPECT_EQ(s.header("authorization"), "Bearer ght-1");
    EXPECT_EQ(s.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(s.header("x-github-api-version"), "2022-11-28");
    EXPECT_EQ(s.header("user-agent"), "rez-platform");
  }
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].header("content-type"), "application/json");

  // Nothing listening: the sentence says GitHub could not be reached.
  testing::ScopedEnv gone("REZ_GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  // A refused connection must come back as an error, not as a Reply with status 0.
  auto none = get_json("/user", t);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("could not reach GitHub: ")) << none.error().message;
}

// Covers both release calls with and without success, and the case where no token is found, which
// has to stop before any request is sent.
TEST(GithubClient, ReleaseCalls) {
  HttpStub stub([](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    if (s.target == "/repos/o/n/releases/9") r.status = 200;
    else if (s.target == "/repos/o/n/releases/10") { r.status = 422; r.body = R"({"message":"Validation Failed"})"; }
    else if (s.target.starts_with("/up")) { r.status = s.target.find("bad") != std::string::npos ? 422 : 201; }
    return r;
  });
  testing::TempDir home;
  testing::ScopedEnv base("REZ_GITHUB_API_BASE", base_of(stub));
  // A folder that doesn't exist, so a gh installed on the machine running the tests can't supply a
  // token.
  testing::ScopedEnv path("PATH", (home / "empty").string());
  {
    testing::ScopedEnv no("GITHUB_TOKEN", std::nullopt);
    // Configuration lookups that use this variable land in an empty folder, not in the settings of
    // whoever runs the tests.
    testing::ScopedEnv cfg("XDG_CONFIG_HOME", home.path().string());
    auto r = publish_release("o/n", 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNoTokenText);
  }
  // From here token() answers from the environment and gh plays no part.
  testing::ScopedEnv tok("GITHUB_TOKEN", "ght-2");
  EXPECT_TRUE(publish_release("o/n", 9));
  auto refused = publish_release("o/n", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "GitHub answered 422 when publishing the release: Validation Failed");
  EXPECT_TRUE(upload_release_asset(base_of(stub) + "/up", "app build.zip", "bytes", "application/zip"));
  // The file name travels in the query, so the word "bad" in it is what makes the stub answer 422.
  auto bad = upload_release_asset(base_of(stub) + "/up", "bad app.zip", "bytes", "application/zip");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "GitHub answered 422 Unprocessable Entity for bad app.zip");
  auto seen = stub.seen();
  // Four requests from five calls: the publish without a token sent nothing.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].body, R"({"draft":false})");
  EXPECT_EQ(seen[2].target, "/up?name=app%20build.zip");
  EXPECT_EQ(seen[2].header("content-type"), "application/zip");
  EXPECT_EQ(seen[2].body, "bytes");
  // The upload builds its own headers and leaves out the version header that request_at sends;
  // this pins the difference.
  EXPECT_FALSE(seen[2].has("x-github-api-version"));
}

// Walks create_repo through its three outcomes: created, name already used by the token's own
// account, and name used by someone else. The stub captures the two locals by reference, so
// changing them between calls changes its answers.
TEST(GithubClient, CreatingARepository) {
  // Compared with the login from /user, octo, this decides between AlreadyYours and Taken once the
  // creation is refused.
  std::string owner_of_existing = "octo";
  int status = 201;
  HttpStub stub([&](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    if (s.target == "/user") r.body = R"({"login":"octo"})";
    else if (s.method == "POST") {
      r.status = status;
      r.body = status == 201 ? R"({"name":"p2","owner":{"login":"octo"},"clone_url":"https://github.com/octo/p2.git"})"
                             : R"({"message":"Validation Failed","errors":[{"message":"name already exists on this account"}]})";
    } else r.body = R"({"name":"p2","owner":{"login":")" + owner_of_existing + R"("}})";
    return r;
  });
  testing::ScopedEnv base("REZ_GITHUB_API_BASE", base_of(stub));
  const Token t{"ght-4", "secret"};
  // The description has blanks around it, to show that it is sent trimmed.
  auto made = create_repo(t, "p2", true, std::string("  a demo "));
  ASSERT_TRUE(made);
  ASSERT_TRUE(std::holds_alternative<Created>(*made));
  EXPECT_EQ(std::get<Created>(*made).repo.clone_url, "https://github.com/octo/p2.git");
  // Index 0 is the /user lookup, so the creation itself is request 1.
  EXPECT_EQ(stub.seen()[1].body, R"({"name":"p2","private":true,"auto_init":false,"description":"a demo"})");
  status = 422;
  auto again = create_repo(t, "p2", false, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<AlreadyYours>(*again));
  // The first call made two requests, so the second call's POST is number 3. With no description
  // given, the key is left out and not sent as null.
  EXPECT_EQ(stub.seen()[3].body, R"({"name":"p2","private":false,"auto_init":false})");
  // The creation is still refused with 422; only the owner of the existing repository differs from
  // the case before.
  owner_of_existing = "someone";
  auto taken = create_repo(t, "p2", false, std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<Taken>(*taken));
}

// A gh program on PATH that writes its runs to a log, then does what `mode`
// holds: print a token, fail, or hang with a child of its own.
struct FakeGh {
  // Has to stay the first member: the paths below are initialised from it, and members are
  // initialised in declaration order.
  testing::TempDir dir;
  fs::path log = dir / "runs.log";
  fs::path mode = dir / "mode";
  fs::path child_pid = dir / "child.pid";
  // The script reads the mode file on each run, so set() changes its behaviour without rewriting
  // it. With no mode file the text is empty and the script exits with 1.
  FakeGh() {
    fs::create_directories(dir / "bin");
    const fs::path gh = dir / "bin" / "gh";
    // The printed token has blanks around it to exercise the trim. In hang mode the script starts
    // a background sleep, records its process id and waits, so there is a grandchild to check
    // after the kill.
    testing::write_file(gh, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nm=$(cat '" + mode.string() +
                                "')\ncase \"$m\" in\n  token) echo '  gho-from-gh  ' ;;\n  hang) sleep 30 & echo $! > '" +
                                child_pid.string() + "'; wait ;;\n  *) exit 1 ;;\nesac\n");
    ::chmod(gh.c_str(), 0755);
  }
  // Each run appends one line of arguments to the log, so lines count runs; before the first run
  // the answer is 0.
  int runs() const { return static_cast<int>(testing::read_lines(log).size()); }
  void set(const std::string& m) { testing::write_file(mode, m); }
};

// Goes down the lookup order step by step in one test, using the number of gh runs to tell a fresh
// answer from a kept one.
TEST(GithubClient, TokenLookupOrder) {
  FakeGh gh;
  testing::TempDir cfg;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path().string());
  // Unset because it would win over XDG_CONFIG_HOME when the gh host file is located.
  testing::ScopedEnv ghdir("GH_CONFIG_DIR", std::nullopt);
  // The fake's folder comes first, so it hides an installed gh; the system folders stay because
  // the script needs cat and sleep.
  testing::ScopedEnv path("PATH", (gh.dir / "bin").string() + ":/usr/bin:/bin");
  // The token and failure records outlive a single test in the same process, so an earlier test
  // could otherwise decide this one.
  forget_gh_token();

  // The environment first, a blank one passed over for the saved token.
  {
    testing::ScopedEnv env("GITHUB_TOKEN", "ght-env");
    auto t = token();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value, "ght-env");
    EXPECT_EQ(t->source, "secret");
  }
  // Blanks and not an unset variable, to show that a value of only spaces doesn't count as a
  // token.
  testing::ScopedEnv blank("GITHUB_TOKEN", "   ");
  ASSERT_TRUE(secrets_json::set("GITHUB_TOKEN", "ght-saved"));
  auto saved = token();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value, "ght-saved");
  // Neither the environment's token nor the saved one may start gh.
  EXPECT_EQ(gh.runs(), 0);
  // Takes the saved token away, so the lookups below get as far as gh.
  ASSERT_TRUE(secrets_json::set("GITHUB_TOKEN", ""));

  // Then gh, trimmed, and kept for a minute.
  gh.set("token");
  auto from_gh = token();
  ASSERT_TRUE(from_gh);
  EXPECT_EQ(from_gh->value, "gho-from-gh");
  EXPECT_EQ(from_gh->source, "gh");
  EXPECT_TRUE(token());
  // Two lookups but one run: the second was answered from the kept token.
  EXPECT_EQ(gh.runs(), 1);
  EXPECT_EQ(testing::read_lines(gh.log).front(), "auth token");

  // A failing gh is not asked again within the minute.
  forget_gh_token();
  gh.set("fail");
  EXPECT_FALSE(token());
  // The program would succeed now, yet the next lookup must still find nothing because of the
  // failure mark. The count of 2 is one good run plus one failed run.
  gh.set("token");
  EXPECT_FALSE(token());
  EXPECT_EQ(gh.runs(), 2);

  // No gh on PATH: no token.
  forget_gh_token();
  testing::ScopedEnv nogh("PATH", (cfg / "nothing").string());
  EXPECT_FALSE(token());
  EXPECT_EQ(gh.runs(), 2);
}

// The stub sends back whatever the two locals hold at that moment, so each part sets them before
// its call.
TEST(GithubClient, DraftReleases) {
  std::string reply;
  int status = 201;
  HttpStub stub([&](const HttpStub::Seen&) { return HttpStub::Reply{status, "application/json", reply}; });
  testing::ScopedEnv base("REZ_GITHUB_API_BASE", base_of(stub));
  testing::ScopedEnv tok("GITHUB_TOKEN", "ght-5");
  reply = R"({"html_url":"h","upload_url":"https://uploads/x/assets{?name,label}","id":42})";
  auto made = create_release("o/n", "v1", std::nullopt, "One", "notes");
  ASSERT_TRUE(made) << made.error().message;
  // The template part from "{" on is cut off, which gives the form upload_release_asset expects.
  EXPECT_EQ(made->upload_url, "https://uploads/x/assets");
  EXPECT_EQ(made->release_id, 42);
  EXPECT_EQ(stub.seen()[0].target, "/repos/o/n/releases");
  EXPECT_EQ(stub.seen()[0].body, R"({"tag_name":"v1","name":"One","body":"notes","draft":true,"prerelease":false})");
  // An address without "{" comes back whole, and an id that isn't a whole number is read as 0
  // without failing the call.
  reply = R"({"upload_url":"plain","id":1.5})";
  auto odd = create_release("o/n", "v1", std::string("main"), "One", "");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->upload_url, "plain");
  EXPECT_EQ(odd->release_id, 0);
  // Sent only when a target is given: the exact body compared above has no such key.
  EXPECT_NE(stub.seen()[1].body.find(R"("target_commitish":"main")"), std::string::npos);
  status = 422;
  reply = "{}";
  auto refused = create_release("o/n", "v1", std::nullopt, "One", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "GitHub answered 422: no message — the tag's commit has to be on GitHub, and the token needs contents:write");
}

// Uses a real git repository and the fake gh. The first dispatch has no remote to take a
// repository from, so it fails although gh would succeed.
TEST(GithubClient, DeployWorkflowDispatch) {
  FakeGh gh;
  // In this mode the fake exits with 0 whatever its arguments are, so it also stands for a
  // successful workflow run.
  gh.set("token");
  testing::TempDir repo;
  ASSERT_EQ(testing::run_shell("git -C '" + repo.path().string() + "' init -q").code, 0);
  testing::ScopedEnv path("PATH", (gh.dir / "bin").string() + ":/usr/bin:/bin");
  auto plain = dispatch_deploy_workflow(repo.path(), "main");
  EXPECT_FALSE(plain.dispatched);
  EXPECT_EQ(plain.message, "Could not dispatch GitHub Action automatically. Push a commit to 'main' to trigger deployment.");
  ASSERT_EQ(testing::run_shell("git -C '" + repo.path().string() + "' remote add origin git@github.com:Octo/Demo.git").code, 0);
  auto sent = dispatch_deploy_workflow(repo.path(), "main");
  EXPECT_TRUE(sent.dispatched);
  EXPECT_EQ(sent.message, "Dispatched deployment workflow for branch 'main'");
  // The SSH remote Octo/Demo.git reaches gh in lower case and without its suffix.
  EXPECT_EQ(testing::read_lines(gh.log).back(), "workflow run deploy.yml --repo octo/demo --ref main");
  gh.set("fail");
  EXPECT_FALSE(dispatch_deploy_workflow(repo.path(), "main").dispatched);
}

// Checks that kGhWait really ends the run and that the kill reaches the children gh started, not
// just gh itself.
TEST(GithubClientSlow, HangingGhIsKilledWithItsGroupAtFiveSeconds) {
  FakeGh gh;
  testing::TempDir cfg;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path().string());
  testing::ScopedEnv none("GITHUB_TOKEN", std::nullopt);
  testing::ScopedEnv path("PATH", (gh.dir / "bin").string() + ":/usr/bin:/bin");
  forget_gh_token();
  gh.set("hang");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(token());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the time limit ended the run and not an early failure; the upper
  // one leaves slack for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
  // The id of the background sleep, not of gh. It would run for 30 seconds, so finding it gone
  // within this test means it was killed.
  const auto pid = std::stoi(testing::read_file(gh.child_pid));
  // Polls for up to 50 × 20 ms, one second, since a killed process can stay visible for a moment.
  for (int i = 0; i < 50 && testing::process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(testing::process_alive(pid)) << "the hung gh's own child outlived it";
}

}  // namespace
}  // namespace rez::github

namespace rez::pulls_github {
namespace {

using testing::HttpStub;

// Parses objects directly, with no request sent. A merge date makes a pull merged even when
// "merged" is false, and the merge commit is reported for a merged pull only. Without html_url the
// address is built from owner, name and number; a number of -1 becomes 0, and "OPEN" in capitals
// is not taken as open.
TEST(GithubPullClient, ReadsPullObjects) {
  const auto c = Client{"o", "n", "t", "http://unused"};
  struct Case {
    const char* json;
    hosting::PullState state;
    std::uint64_t number;
    std::string url;
    std::optional<std::string> merge_commit;
  } cases[] = {
      {R"({"number":7,"state":"open","html_url":"https://github.com/o/n/pull/7","head":{"ref":"f"},"base":{"ref":"main"}})",
       hosting::PullState::Open, 7, "https://github.com/o/n/pull/7", std::nullopt},
      {R"({"number":8,"merged":false,"merged_at":"2026-01-01T00:00:00Z","merge_commit_sha":"abc","state":"closed"})",
       hosting::PullState::Merged, 8, "https://github.com/o/n/pull/8", "abc"},
      {R"({"number":9,"state":"closed","merge_commit_sha":"abc"})", hosting::PullState::Closed, 9,
       "https://github.com/o/n/pull/9", std::nullopt},
      {R"({"number":-1,"state":"OPEN"})", hosting::PullState::Closed, 0, "https://github.com/o/n/pull/0",
       std::nullopt},
      {R"([1])", hosting::PullState::Closed, 0, "https://github.com/o/n/pull/0", std::nullopt},
  };
  for (const auto& k : cases) {
    auto p = parse_pull(c, *json::parse(k.json));
    EXPECT_EQ(p.state, k.state) << k.json;
    EXPECT_EQ(p.number, k.number) << k.json;
    EXPECT_EQ(p.url, k.url) << k.json;
    EXPECT_EQ(p.merge_commit, k.merge_commit) << k.json;
  }
  // The first case again, for the branch names and the written form, where absent times and the
  // merge commit appear as null.
  auto p = parse_pull(c, *json::parse(cases[0].json));
  EXPECT_EQ(p.head, "f");
  EXPECT_EQ(p.base, "main");
  EXPECT_EQ(json::write(hosting::to_json(p)),
            R"({"number":7,"url":"https://github.com/o/n/pull/7","state":"open","title":"","head":"f","base":"main","mergedAt":null,"closedAt":null,"mergeCommit":null})");
}

// The 4xx answers here count as refusals by the host and the 502 as the host being unavailable.
// For a 422, the details come from an error's own message, or else from its resource, field and
// code.
TEST(GithubPullClient, FailureSentences) {
  const auto c = Client{"o", "n", "t", "http://unused"};
  using K = hosting::FaultKind;
  struct Case {
    std::uint16_t status;
    const char* body;
    K kind;
    std::string sentence;
  } cases[] = {
      {403, R"({"message":"M"})", K::HostRefused,
       "GitHub refused the token for opening a pull request (M): it needs pull requests: write on o/n"},
      {404, "null", K::HostRefused, "GitHub has no repository o/n that this token can see, for opening a pull request"},
      {422, R"({"message":"M","errors":[{"message":"E"}]})", K::HostRefused,
       "GitHub answered 422 to opening a pull request: M: E"},
      {422, R"({"message":"M","errors":[{"resource":"PullRequest","field":"head","code":"invalid"}]})", K::HostRefused,
       "GitHub answered 422 to opening a pull request: M: PullRequest head invalid"},
      {502, "null", K::HostUnavailable, "GitHub answered 502 to opening a pull request: no message"},
  };
  for (const auto& k : cases) {
    auto f = answer_error(c, k.status, *json::parse(k.body), "opening a pull request");
    EXPECT_EQ(f.kind, k.kind) << k.status;
    EXPECT_EQ(f.sentence, k.sentence);
  }
  // A 400-character message is cut to 300, which bounds the length of the sentences built from it.
  json::Object big;
  big.push_back("message", std::string(400, 'm'));
  EXPECT_EQ(hosting::api_message(json::Value(std::move(big))).size(), 300u);
}

// Owner and name are encoded one by one, so a "#" in the name can't cut the address short, while
// the path given by the caller keeps its slashes.
TEST(GithubPullClient, RequestsEncodeTheRepository) {
  HttpStub stub([](const HttpStub::Seen&) { return HttpStub::Reply{200, "application/json", "[]"}; });
  testing::ScopedEnv base("REZ_GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(stub.port()));
  auto c = client_new("my org", "a#b", "ght-3");
  auto got = request(c, "GET", "/branches/feature/x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.is_array());
  auto seen = stub.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/repos/my%20org/a%23b/branches/feature/x");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer ght-3");
  // Encodes the pieces between slashes and leaves the slashes alone, as a branch name in a path
  // needs.
  EXPECT_EQ(hosting::encode_path_pieces("feature/a b"), "feature/a%20b");
}

}  // namespace
}  // namespace rez::pulls_github
