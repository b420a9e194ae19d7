// The repositories API on the real program, with a loopback stub standing in
// for the Git server (FORGEJO_URL) and no GitHub token.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
using rez::testing::HttpStub;
using fs_iter = std::filesystem::recursive_directory_iterator;

// Runs one served program against one stub and reads both ends: the answers the program gives, and
// the requests the stub kept. Most stub targets are compared whole, so a change in how the program
// builds a Git server address falls through to the 404 at the end and shows up as a wrong status
// below.
TEST(ReposKivd, ProvidersRefusalsAndTheGitServer) {
  HttpStub forgejo([](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    if (s.target == "/api/v1/user") r.body = R"({"login":"me"})";
    else if (s.target.starts_with("/api/v1/repos/search?")) {
      // The sent row carries ssh_url but no clone_url, and the total in the header equals the one
      // row, which is what the listing further down relies on for hasMore being false.
      r.body = R"({"data":[{"full_name":"me/site","name":"site","owner":{"login":"me"},"default_branch":"main","ssh_url":"git@x:me/site.git","stars_count":2,"size":10}]})";
      r.headers = {{"X-Total-Count", "1"}};
    } else if (s.target == "/api/v1/repos/me/site") {
      r.body = R"({"full_name":"me/site","name":"site","owner":{"login":"me"},"default_branch":"main"})";
    } else if (s.target == "/api/v1/repos/me/site/raw/src/b.ts?ref=main") {
      r.content_type = "application/octet-stream";
      // The length has to be passed: built from the bare literal, the string would end at its
      // first byte, the zero, and the body would be empty.
      r.body = std::string("\0\1\2", 3);
    } else if (s.target == "/api/v1/repos/me/site/raw/docs/read%20me%231.md?ref=v1") {
      // The target holds the path as it must arrive: the space as %20 and the '#' as %23, since a
      // bare '#' would begin a fragment and cut the path short. The slash between the folder and
      // the file stays a slash.
      r.content_type = "text/plain";
      r.body = "# Site\n";
    } else if (s.target == "/api/v1/repos/me/site/contents/src?ref=main") {
      // The file comes before the folder and the folder has no size, so the tree answer below
      // proves both the reordering (folders first) and the null size.
      r.body = R"([{"name":"b.ts","path":"src/b.ts","type":"file","size":3},{"name":"lib","path":"src/lib","type":"dir"}])";
    } else if (s.method == "POST" && s.target == "/api/v1/user/repos") {
      r.status = 201;
      r.body = R"({"full_name":"me/new","name":"new","owner":{"login":"me"},"private":true,"empty":true})";
    } else if (s.target.starts_with("/api/v1/repos/me/site/commits?")) {
      // Inside the raw literal the \n is a JSON escape, so the decoded message has two lines. The
      // commits answer keeps the first, "one", as its subject, and cuts the twelve-character sha
      // to the seven of "abcdef1".
      r.body = R"([{"sha":"abcdef123456","commit":{"message":"one\ntwo","author":{"name":"Ann","date":"d"}}}])";
    } else {
      // Catches any target not named above. The program passes the message on behind its own
      // prefix, as "Git server: not found".
      r.status = 404;
      r.body = R"({"message":"not found"})";
    }
    return r;
  });
  // The stub's port is known once it is listening, so the stub has to be made before the program,
  // which gets the address through its environment.
  const std::string base = "http://127.0.0.1:" + std::to_string(forgejo.port());
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"GITHUB_TOKEN", ""}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"FORGEJO_URL", base}, {"FORGEJO_ACCESS_TOKEN", "fgt-secret-1"}});
  // An assertion and not an expectation, because the calls that follow mean nothing without a
  // running program.
  ASSERT_TRUE(s.healthy);

  auto all = s.call("GET", "/api/repos");
  ASSERT_EQ(all.status, 200u) << all.body;
  const auto all_json = all.json();
  const auto providers = kf::member(all_json, "providers");
  ASSERT_TRUE(providers.is_array()) << all.body;
  // Refers into the providers value above, which has to live as long as the list is read.
  const auto& list = providers.as_array();
  ASSERT_EQ(list.size(), 3u);
  const char* ids[] = {"github", "artifacts", "forgejo"};
  // Checks positions, not just presence: the providers come in this fixed order, and id and label
  // are the first two fields of each. The size is asserted first so that indexing stays in range.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = list[i].as_object().members();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].first, "id");
    EXPECT_EQ(m[0].second, rez::json::Value(ids[i]));
    EXPECT_EQ(m[1].first, "label");
  }
  // The third entry is the Git server. Its account is the login the stub gives for /api/v1/user,
  // so the connection was really tried with the token.
  EXPECT_EQ(kf::member(list[2], "connected"), rez::json::Value(true));
  EXPECT_EQ(kf::str(list[2], "account"), "me");

  // Some rows pin the order of checks as well as the words. GitHub is not connected, yet the ref
  // "a..b" gets 400 and not 412, so the ref is checked before the connection. "GitHub" with
  // capitals is unknown, so provider ids are case-sensitive. The path "/src/" comes back as "src",
  // and "a%23b" is judged after decoding, as "a#b". Deleting the Git server's connection removes 0
  // and leaves it connected, since it comes from the environment.
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;      // the answer; empty: the new repository's record
    std::string sent = "";  // the request's body
  } cases[] = {
      {"GET", "/api/repos/GitHub/commits?id=a/b", 400,
       R"({"error":"unknown provider 'GitHub' — one of github, artifacts, forgejo"})"},
      {"GET", "/api/repos/artifacts/commits?id=a/b", 412,
       R"({"error":"Ruz Irazuzaru is not connected","provider":"artifacts","hint":"Connect Ruz Irazuzaru in Settings → Repositories."})"},
      {"GET", "/api/repos/github/commits?id=a/b&ref=a..b", 400, R"({"error":"'a..b' is not a branch, tag or commit name"})"},
      {"GET", "/api/repos/github/commits?id=a/b", 412,
       R"({"error":"GitHub is not connected","provider":"github","hint":"Connect GitHub in Settings → Repositories."})"},
      {"GET", "/api/repos/forgejo/commits?id=a/b/c", 400, R"({"error":"'a/b/c' is not a repository id — expected owner/name"})"},
      {"GET", "/api/repos/forgejo/repo?id=me/gone", 404, R"({"error":"Git server: not found"})"},
      {"POST", "/api/repos/forgejo/create", 200, "", R"({"name":"new","namespace":"*"})"},
      {"POST", "/api/repos/forgejo/create", 400,
       R"({"error":"'a b' is not a repository name — letters, digits, '.', '_' and '-' only"})", R"({"name":"a b"})"},
      {"POST", "/api/repos/forgejo/create", 400,
       R"({"error":"'my org' is not an owner or namespace name — letters, digits, '.', '_' and '-' only"})",
       R"({"name":"ok","namespace":"my org"})"},
      {"POST", "/api/repos/artifacts/create", 400, R"({"error":"pick a namespace for the new repository"})",
       R"({"name":"new","namespace":"*"})"},
      {"POST", "/api/repos/github/create", 412,
       R"({"error":"GitHub is not connected","provider":"github","hint":"Connect GitHub in Settings → Repositories."})",
       R"({"name":"new"})"},
      {"GET", "/api/repos/forgejo/tree?id=me/site&path=/src/", 200,
       R"({"ref":"main","path":"src","entries":[{"name":"lib","path":"src/lib","kind":"dir","size":null},{"name":"b.ts","path":"src/b.ts","kind":"file","size":3}]})"},
      {"GET", "/api/repos/forgejo/tree?id=me/site&path=a/../b", 400, R"({"error":"that path is not inside the repository"})"},
      {"GET", "/api/repos/forgejo/tree?id=me/site&ref=a%23b", 400, R"({"error":"'a#b' is not a branch, tag or commit name"})"},
      {"DELETE", "/api/repos/github/connection", 400, R"({"error":"disconnect GitHub in Settings → GitHub"})"},
      {"DELETE", "/api/repos/forgejo/connection", 200, R"({"removed":0,"stillConnectedVia":"env"})"},
  };
  // The rows run in order against the same program, and what they send stays in the stub's record,
  // which is read after the loop.
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.target, c.sent);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // The successful create has no fixed text in the table: its id and empty flag are compared
    // with what the stub answered for the POST.
    if (c.status == 200 && c.body.empty()) {
      EXPECT_EQ(kf::str(r.json(), "id"), "me/new") << r.body;
      EXPECT_EQ(kf::member(r.json(), "empty"), rez::json::Value(true));
    } else {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // A create without `private` makes a private repository in the person's
  // own account.
  bool posted = false;
  // The record covers the whole run, so a refused create that had reached the server would appear
  // here with another name and fail the comparison. The namespace "*" went to /user/repos, the
  // person's own account.
  for (const auto& seen : forgejo.seen())
    if (seen.method == "POST") {
      posted = true;
      // The request named neither private nor a default branch; the program filled in true and
      // "main".
      EXPECT_EQ(seen.body, R"({"name":"new","private":true,"auto_init":false,"default_branch":"main"})");
    }
  // Without this the loop would pass even if no POST had been sent.
  EXPECT_TRUE(posted);

  auto repos = s.call("GET", "/api/repos/forgejo/list");
  ASSERT_EQ(repos.status, 200u) << repos.body;
  const auto page = repos.json();
  EXPECT_EQ(kf::member(page, "hasMore"), rez::json::Value(false));
  const auto repos_json = kf::member(page, "repos");
  ASSERT_TRUE(repos_json.is_array());
  const auto& rows = repos_json.as_array();
  ASSERT_EQ(rows.size(), 1u);
  // Joining the keys with commas checks the exact set of fields and their order in one comparison;
  // adding, dropping or moving a field of the row breaks it.
  std::string keys;
  for (const auto& [k, v] : rows[0].as_object().members()) keys += k + ",";
  EXPECT_EQ(keys,
            "provider,id,name,namespace,description,private,defaultBranch,updatedAt,pushedAt,webUrl,cloneUrl,sshUrl,"
            "readOnly,fork,archived,empty,stars,language,sizeKb,local,");
  // The stub gave no HTTP clone address, so this one is put together from the configured base, the
  // repository's id and ".git".
  EXPECT_EQ(kf::str(rows[0], "cloneUrl"), base + "/me/site.git");

  // A limit of 500 is lowered, not refused: the request succeeds, and the stub's record below has
  // to show limit=100.
  auto commits = s.call("GET", "/api/repos/forgejo/commits?id=me/site&limit=500");
  ASSERT_EQ(commits.status, 200u) << commits.body;
  // webUrl is null because the stub's commit carries no link.
  EXPECT_EQ(commits.body,
            R"({"commits":[{"sha":"abcdef123456","short":"abcdef1","subject":"one","author":"Ann","date":"d","webUrl":null}]})");
  bool asked_100 = false;
  // Two checks over the same record: the access token went along with each request so far, in the
  // "token" form of the header, and at least one commits request asked for 100.
  for (const auto& seen : forgejo.seen()) {
    EXPECT_EQ(seen.header("authorization"), "token fgt-secret-1");
    asked_100 = asked_100 || seen.target.find("/commits?limit=100&") != std::string::npos;
  }
  EXPECT_TRUE(asked_100);

  // The detail: the record, then branches (none read), the recent commits,
  // no licence and no pull-request count on the Git server.
  auto detail = s.call("GET", "/api/repos/forgejo/repo?id=me/site");
  ASSERT_EQ(detail.status, 200u) << detail.body;
  // Compares just the end of the body, the fields that the detail adds after the repository's own
  // record.
  EXPECT_TRUE(detail.body.ends_with(
      R"("branches":[],"branchesNote":null,"commits":[{"sha":"abcdef123456","short":"abcdef1","subject":"one","author":"Ann","date":"d","webUrl":null}],"license":null,"openPullRequests":null})"))
      << detail.body;
  EXPECT_EQ(s.call("GET", "/api/repos/forgejo/repo?id=me/gone").status, 404u);
  // One file of it: three bytes with a zero among them are binary.
  auto file = s.call("GET", "/api/repos/forgejo/file?id=me/site&path=src/b.ts");
  // No ref was asked for, so "main" comes from the default_branch of the repository's record, and
  // the raw file is then read at that ref. A binary file has null content but keeps its size.
  EXPECT_EQ(file.body, R"({"path":"src/b.ts","ref":"main","content":null,"binary":true,"truncated":false,"size":3})");
  // Read raw at the ref asked, its path's pieces encoded; a missing one is
  // the server's own sentence.
  auto readme = s.call("GET", "/api/repos/forgejo/file?id=me/site&ref=v1&path=docs/read%20me%231.md");
  // The answer gives the path decoded, while the server was asked with it encoded. The size counts
  // bytes: "# Site" is six and the newline makes seven.
  EXPECT_EQ(readme.body, R"({"path":"docs/read me#1.md","ref":"v1","content":"# Site\n","binary":false,"truncated":false,"size":7})");
  auto missing = s.call("GET", "/api/repos/forgejo/file?id=me/site&ref=v1&path=nope.md");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Git server: not found"})");
  // Ruz Irazuzaru is not connected here.
  EXPECT_EQ(s.call("GET", "/api/repos/artifacts/file?id=ns/r&ref=main&path=a").status, 412u);
}

// The artifacts host's account API at a loopback stub that keeps what it
// was asked: the token route's checks before anything reaches it, the
// lifetimes it asks for, who may mint a token that writes.
// The program's environment with the artifacts host at a loopback stand-in
// and its account's token.
std::map<std::string, std::string> artifacts_env(std::uint16_t port, const std::string& token) {
  // The account id has to match the "acc1" in the stubs' targets, and the token is the one the
  // tests look for in the bearer header.
  return {{"DOZ_IRODAZ", "off"}, {"GITHUB_TOKEN", ""}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"REZ_ARTIFACTS_API_BASE", "http://127.0.0.1:" + std::to_string(port)},
          {"CLOUDFLARE_API_TOKEN", token}, {"CLOUDFLARE_ACCOUNT_ID", "acc1"}};
}

// Goes through tokens, listing, creation, detail and tree in that order. The order matters for the
// counting: the stub's POST requests are counted before the create call adds one of its own.
TEST(ReposKivd, ArtifactsTokensAndListing) {
  // Used both in the stub's records and in the expected clone command, so the two cannot drift
  // apart.
  const std::string remote = "https://acc1.artifacts.cloudflare.net/git/ns/r.git";
  // A repository whose remote is a real bare repository with two branches.
  rez::testing::TempDir bare_dir;
  const std::string bare = (bare_dir / "b.git").string();
  // The commit has to come before "git branch dev", since a branch needs a commit to point at; an
  // empty one is enough. The author is given with -c so the command does not depend on the
  // machine's git settings. The bare clone then holds main and dev.
  ASSERT_EQ(rez::testing::run_shell("git init -q -b main " + bare_dir.path().string() + "/w && cd " +
                                    bare_dir.path().string() + "/w && git -c user.name=A -c user.email=a@x commit -q "
                                    "--allow-empty -m one && git branch dev && git clone -q --bare . " + bare)
                .code,
            0);
  // Captures bare and remote by reference; both are declared earlier and so outlive the stub.
  // Prefixes that end in '?' match the listings alone: "namespaces?" does not match a path that
  // goes on with "/ns", and a POST to ".../repos" is told from the listing by its method and its
  // lack of a query.
  HttpStub host([&](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    const std::string t = s.target;
    if (t == "/accounts/acc1/artifacts/namespaces/ns/repos/local")
      r.body = R"({"success":true,"result":{"name":"local","default_branch":"main","remote":"file://)" + bare + R"("}})";
    else if (t == "/accounts/acc1/artifacts/namespaces/ns/repos/broken")
      r.body = R"({"success":true,"result":{"name":"broken","default_branch":"main","remote":"file:///nowhere/x.git"}})";
    else if (t == "/accounts/acc1/artifacts/namespaces/ns/repos/local/log?limit=5&ref=main")
      r.body = R"({"success":true,"result":[{"hash":"abc1234567","message":"one\nmore","author":{"name":"A"},"authoredAt":"2026-01-01T00:00:00Z"}]})";
    else if (t.starts_with("/accounts/acc1/artifacts/namespaces?"))
      r.body = R"({"success":true,"result":[{"namespace":"ns","repo_count":1}]})";
    else if (t.starts_with("/accounts/acc1/artifacts/namespaces/ns/repos?"))
      r.body = R"({"success":true,"result":[{"name":"r","remote":")" + remote + R"("}]})";
    else if (t == "/accounts/acc1/artifacts/namespaces/ns/repos/r")
      r.body = R"({"success":true,"result":{"name":"r","remote":")" + remote + R"("}})";
    else if (s.method == "POST" && t == "/accounts/acc1/artifacts/namespaces/ns/repos")
      r.body = R"({"success":true,"result":{"remote":"https://acc1.artifacts.cloudflare.net/git/ns/new.git"}})";
    else if (t == "/accounts/acc1/artifacts/namespaces/ns/repos/r/log?limit=1&ref=dev")
      r.body = R"({"success":true,"result":[{"hash":"c1","treeHash":"t1"}]})";
    else if (t == "/accounts/acc1/artifacts/namespaces/ns/repos/r/tree/t1")
      r.body = R"({"success":true,"result":[{"name":"b.txt","type":"blob","size":2},{"name":"a","type":"tree","hash":"t2"}]})";
    else if (t == "/accounts/acc1/artifacts/namespaces/ns/tokens")
      r.body = R"({"success":true,"result":{"plaintext":"art-secret-7","expires_at":"2030-01-01T00:00:00Z"}})";
    else {
      // The log of ns/broken ends up here too, which is why the detail of that repository is
      // expected to have no commits and still answer 200.
      r.status = 404;
      r.body = R"({"success":false,"errors":[{"code":1,"message":"not found"}]})";
    }
    return r;
  });
  kf::Served s(artifacts_env(host.port(), "cf-secret-3"));
  ASSERT_TRUE(s.healthy);

  // Gives the whole body of the newest POST, searching from the end, or an empty string when there
  // was none. The record is copied into a local first so that both iterators walk the same
  // container.
  const auto asked_ttl = [&] {
    auto seen = host.seen();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->method == "POST") return it->body;
    return std::string();
  };
  // The ttl rows show the bounds: 5 is raised to 60, none gives 3600, and 100000 is lowered to
  // 86400. The scope is case-sensitive, so "WRITE" is refused. For ns/gone the 404 comes from
  // looking up the repository. The last row leaves its answer empty, so its status is checked and
  // its text is not.
  struct Case {
    const char* target;
    const char* body;
    unsigned status;
    std::string answer_or_ask;  // the refusal, or the token request's body
  } cases[] = {
      {"/api/repos/artifacts/token", R"({"id":"ns/r","ttl":5})", 200, R"({"repo":"r","scope":"read","ttl":60})"},
      {"/api/repos/artifacts/token", R"({"id":"ns/r"})", 200, R"({"repo":"r","scope":"read","ttl":3600})"},
      {"/api/repos/artifacts/token", R"({"id":"ns/r","ttl":100000})", 200, R"({"repo":"r","scope":"read","ttl":86400})"},
      {"/api/repos/artifacts/token", R"({"id":"ns/r","scope":"WRITE"})", 400,
       R"({"error":"scope must be read or write, not 'WRITE'"})"},
      {"/api/repos/forgejo/token", R"({"id":"ns/r"})", 400, R"({"error":"only Ruz Irazuzaru repositories have repo tokens"})"},
      {"/api/repos/artifacts/token", R"({"id":"ns"})", 400, R"({"error":"'ns' is not a repository id — expected owner/name"})"},
      {"/api/repos/artifacts/token", R"({"id":"ns/gone"})", 404, R"({"error":"Cloudflare: not found"})"},
      // A token that writes is the person's: the machine token as a program is refused.
      {"/api/repos/artifacts/token", R"({"id":"ns/r","scope":"write"})", 403, ""},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 200) {
      // On success the table's last column is what the host was asked, not what the caller got,
      // because the clamped lifetime is visible in that request.
      EXPECT_EQ(asked_ttl(), c.answer_or_ask) << c.body;
      std::string keys;
      for (const auto& [k, v] : r.json().as_object().members()) keys += k + ",";
      EXPECT_EQ(keys, "token,scope,expiresAt,cloneUrl,cloneCommand,");
      EXPECT_EQ(kf::str(r.json(), "token"), "art-secret-7");
      // The command names the variable REZ_REPO_TOKEN and not the token itself. The GIT_CONFIG_*
      // variables hand git the header for this one run, and the http.<address>.extraheader key
      // limits it to this remote, so nothing is written to a git configuration file.
      EXPECT_EQ(kf::str(r.json(), "cloneCommand"),
                "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http." + remote +
                    ".extraheader GIT_CONFIG_VALUE_0=\"Authorization: Bearer $REZ_REPO_TOKEN\" git clone -- '" + remote + "'");
    } else if (!c.answer_or_ask.empty()) {
      EXPECT_EQ(r.body, c.answer_or_ask);
    }
  }
  // The same body as the refused last row, now sent as "ui" and not as a program: who asks
  // decides, not what is asked.
  auto window = kf::call(s.port, "POST", "/api/repos/artifacts/token", R"({"id":"ns/r","scope":"write"})", "ui");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->status, 200u) << window->body;
  EXPECT_EQ(asked_ttl(), R"({"repo":"r","scope":"write","ttl":3600})");
  std::size_t minted = 0;
  // Adds one for each POST, which at this point can only be token requests.
  for (const auto& seen : host.seen()) {
    EXPECT_EQ(seen.header("authorization"), "Bearer cf-secret-3");
    minted += seen.method == "POST";
  }
  // Three successful rows and the one from the window make four. A refused row that had still
  // asked the host for a token would raise the count.
  EXPECT_EQ(minted, 4u);

  auto all = s.call("GET", "/api/repos");
  ASSERT_EQ(all.status, 200u);
  // Index 1 is the artifacts host in the fixed provider order.
  const auto entry = kf::member(all.json(), "providers").as_array()[1];
  EXPECT_EQ(kf::member(entry, "connected"), rez::json::Value(true)) << all.body;
  EXPECT_EQ(kf::str(entry, "source"), "env");

  // With "*" the rows are gathered over the namespaces the host lists, here just ns. The stub's
  // row has a name and no namespace, so the id "ns/r" is joined from the two.
  auto list = s.call("GET", "/api/repos/artifacts/list?namespace=*");
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_EQ(kf::member(list.json(), "hasMore"), rez::json::Value(false));
  const auto rows = kf::member(list.json(), "repos");
  ASSERT_TRUE(rows.is_array() && rows.as_array().size() == 1u) << list.body;
  EXPECT_EQ(kf::str(rows.as_array()[0], "id"), "ns/r");
  EXPECT_EQ(kf::str(rows.as_array()[0], "cloneUrl"), remote);
  // The account's token must not leak into what a caller reads.
  EXPECT_EQ(list.body.find("cf-secret-3"), std::string::npos);

  // A new repository: the host's answer without a name gets the one asked for.
  auto made = s.call("POST", "/api/repos/artifacts/create", R"({"name":"new","namespace":"ns","description":"  d "})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(kf::str(made.json(), "id"), "ns/new");
  EXPECT_EQ(kf::str(made.json(), "provider"), "artifacts");
  std::string asked;
  // The ending "/repos" tells the create request from the token requests, which end in "/tokens".
  // The padded description "  d " has to arrive trimmed, as "d".
  for (const auto& seen : host.seen())
    if (seen.method == "POST" && seen.target.ends_with("/repos")) asked = seen.body;
  EXPECT_EQ(asked, R"({"name":"new","description":"d"})");

  // One repository in detail: the record, its branches from the remote, its
  // recent commits; a remote that cannot be read leaves a note.
  auto detail = s.call("GET", "/api/repos/artifacts/repo?id=ns/local");
  ASSERT_EQ(detail.status, 200u) << detail.body;
  std::string keys;
  for (const auto& [k, v] : detail.json().as_object().members()) keys += k + ",";
  // The start and the end are checked, so the detail is the repository's record with five more
  // fields after local.
  EXPECT_TRUE(keys.starts_with("provider,id,name,"));
  EXPECT_TRUE(keys.ends_with("local,branches,branchesNote,commits,license,openPullRequests,")) << keys;
  const auto branches = kf::member(detail.json(), "branches").as_array();
  ASSERT_EQ(branches.size(), 2u) << detail.body;
  // The default branch comes first; by name, dev would be ahead of main.
  EXPECT_EQ(kf::str(branches[0], "name"), "main");
  EXPECT_EQ(kf::member(branches[0], "default"), rez::json::Value(true));
  EXPECT_EQ(kf::str(branches[1], "name"), "dev");
  EXPECT_EQ(kf::str(kf::member(detail.json(), "commits").as_array().at(0), "subject"), "one");
  EXPECT_EQ(kf::member(detail.json(), "license"), rez::json::Value());
  // A remote that cannot be read does not fail the request: the answer stays 200 with an empty
  // branch list, and the note carries git's own message.
  auto broken = s.call("GET", "/api/repos/artifacts/repo?id=ns/broken");
  ASSERT_EQ(broken.status, 200u) << broken.body;
  EXPECT_EQ(kf::member(broken.json(), "branches").as_array().size(), 0u);
  EXPECT_TRUE(kf::str(broken.json(), "branchesNote").starts_with("Branches could not be listed: git ls-remote: "))
      << broken.body;
  EXPECT_EQ(kf::member(broken.json(), "commits").as_array().size(), 0u);
  // The note repeats text from git, so this makes sure the repo token the stub hands out is not in
  // the answer.
  EXPECT_EQ(broken.body.find("art-secret-7"), std::string::npos);

  // One folder of the tree at a ref, walked on the host.
  auto tree = s.call("GET", "/api/repos/artifacts/tree?id=ns/r&ref=%20dev%20&path=/");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  EXPECT_EQ(tree.body,
            R"({"ref":"dev","path":"","entries":[{"name":"a","path":"a","kind":"dir","size":null},)"
            R"({"name":"b.txt","path":"b.txt","kind":"file","size":2}]})");
  // The top folder has no entry "zz", so the walk ends there with the program's own sentence,
  // which lacks the "Cloudflare:" prefix of the host's refusals.
  auto none = s.call("GET", "/api/repos/artifacts/tree?id=ns/r&ref=dev&path=zz");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"({"error":"no folder 'zz' at dev"})");
}

// One file of a Ruz Irazuzaru repository, read raw from the artifacts host's
// loopback stand-in: its pieces encoded one by one, the default branch when
// no ref is given, a zero byte making it binary, the host's refusals.
TEST(ReposKivd, AFileOfAnArtifactsRepositoryIsReadRaw) {
  // Raw targets are compared whole, so an encoding slip gives a 404 here. The default branch is
  // "trunk" so that a program assuming "main" would be found out.
  HttpStub host([](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    const std::string t = s.target;
    const std::string repo = "/accounts/acc1/artifacts/namespaces/ns/repos/r";
    if (t == repo) r.body = R"({"success":true,"result":{"name":"r","default_branch":"trunk","remote":"x"}})";
    else if (t == repo + "/raw/feature%2Fx/src/a%20b.txt") {
      // The text is sent as application/octet-stream and still expected back as text: the bytes
      // decide what is binary, not the content type.
      r.content_type = "application/octet-stream";
      r.body = "h\xC3\xA9llo\n";
    } else if (t == repo + "/raw/trunk/bin/blob") {
      r.content_type = "application/octet-stream";
      // The explicit length keeps the zero in the middle; without it the body would be just "a".
      r.body = std::string("a\0b", 3);
    } else if (t == repo + "/raw/trunk/locked") {
      // The host's 403 reaches the caller as 424, with the host's message placed inside the
      // program's sentence about what the token needs.
      r.status = 403;
      r.body = R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})";
    } else {
      r.status = 404;
      r.body = R"({"success":false,"errors":[{"code":1,"message":"not found"}]})";
    }
    return r;
  });
  kf::Served s(artifacts_env(host.port(), "cf-secret-4"));
  ASSERT_TRUE(s.healthy);
  // In the first row the outer slashes are dropped and the inner double slash stays in the
  // answered path, while the host is asked for "src/a%20b.txt" without the empty piece. The ref
  // "feature/x" travels as one piece, its slash as %2F. The size is 7 because é takes two bytes.
  // That row's body is an ordinary literal, since \x escapes do not work in a raw one.
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"id=ns/r&ref=feature/x&path=//src//a%20b.txt/", 200,
       "{\"path\":\"src//a b.txt\",\"ref\":\"feature/x\",\"content\":\"h\xC3\xA9llo\\n\",\"binary\":false,\"truncated\":false,\"size\":7}"},
      {"id=ns/r&path=bin/blob", 200, R"({"path":"bin/blob","ref":"trunk","content":null,"binary":true,"truncated":false,"size":3})"},
      {"id=ns/r&path=locked", 424,
       R"({"error":"Cloudflare refused the token (Authentication error) — it needs Artifacts › Read, and Edit to create repositories or tokens"})"},
      {"id=ns/r&path=gone.txt", 404, R"({"error":"Cloudflare: not found"})"},
      {"id=ns/r&path=../x", 400, R"({"error":"that path is not inside the repository"})"},
  };
  for (const auto& c : cases) {
    auto r = s.call("GET", "/api/repos/artifacts/file?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  for (const auto& seen : host.seen()) EXPECT_EQ(seen.header("authorization"), "Bearer cf-secret-4");
}

}  // namespace

namespace {

// Connections saved under Settings → Repositories: tried against the hosts
// first, kept in the vault, seen at once by the next request, removed again.
TEST(ReposKivd, ConnectionsAreTriedSavedAndRemoved) {
  // The token is part of the match, so the same target answers or refuses depending on what was
  // sent. The version route alone answers without looking at it.
  HttpStub hosts([](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    const std::string auth = s.header("authorization");
    if (s.target.starts_with("/accounts/acc2/artifacts/namespaces?") && auth == "Bearer cf-good")
      r.body = R"({"success":true,"result":[{"namespace":"ns","repo_count":3},{"namespace":"b","repo_count":2}]})";
    else if (s.target == "/api/v1/user" && auth == "token fg-good")
      r.body = R"({"login":"ann"})";
    else if (s.target == "/api/v1/version")
      r.body = R"({"version":"9.0"})";
    else {
      // One refusal serves both hosts: the errors array is the account API's form and the message
      // field is the Git server's.
      r.status = 403;
      r.body = R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}],"message":"bad token"})";
    }
    return r;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(hosts.port());
  // Neither an artifacts token nor a Git server address is set, so what shows as connected later
  // must come from the saved connections.
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"GITHUB_TOKEN", ""}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"REZ_KEYCHAIN", "memory"}, {"REZ_ARTIFACTS_API_BASE", base}, {"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy);

  // A null error means that just the status is checked, as in the two rows where the host itself
  // refuses the token with 424. The other rows are stopped by the program's own checks with 400; a
  // token of blanks counts as none, and an address with a user and password in it is refused.
  struct Case {
    const char* target;
    std::string body;
    unsigned status;
    const char* error;
  } refusals[] = {
      {"/api/repos/github/connection", R"({"apiToken":"x"})", 400,
       "GitHub is connected with a GITHUB_TOKEN secret or the gh CLI — Settings → GitHub"},
      {"/api/repos/artifacts/connection", R"({"apiToken":"  ","accountId":"acc2"})", 400, "paste the Cloudflare API token"},
      {"/api/repos/artifacts/connection", R"({"apiToken":"t"})", 400, "enter the Cloudflare account id"},
      {"/api/repos/artifacts/connection", R"({"apiToken":"t","accountId":"acc 2"})", 400,
       "that does not look like a Cloudflare account id (32 letters and digits)"},
      {"/api/repos/artifacts/connection", R"({"apiToken":"cf-bad","accountId":"acc2"})", 424, nullptr},
      {"/api/repos/forgejo/connection", R"({"url":"ftp://x","token":"t"})", 400, "the address must start with http:// or https://"},
      {"/api/repos/forgejo/connection", R"({"url":"https://a:b@x","token":"t"})", 400,
       "the address must be a plain http(s)://host[:port] with no spaces or credentials in it"},
      {"/api/repos/forgejo/connection", R"({"url":")" + base + R"("})", 400, "paste an access token for the server"},
      {"/api/repos/forgejo/connection", R"({"url":")" + base + R"(","token":"fg-bad"})", 424, nullptr},
  };
  for (const auto& c : refusals) {
    auto r = s.call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.error) EXPECT_EQ(kf::str(r.json(), "error"), c.error) << r.body;
  }
  // Nothing that failed was kept.
  auto before = s.call("GET", "/api/repos");
  EXPECT_EQ(kf::member(kf::member(before.json(), "providers").as_array()[1], "connected"), rez::json::Value(false));

  // The token is sent with blanks around it, and the stub accepts nothing but "Bearer cf-good", so
  // a 200 proves it was trimmed before use. The url in the body does not affect the answer.
  auto art = s.call("PUT", "/api/repos/artifacts/connection", R"({"apiToken":" cf-good ","accountId":"acc2","url":"ignored"})");
  ASSERT_EQ(art.status, 200u) << art.body;
  // The counts are sums over the stub's two namespaces: 3 and 2 repositories give a repoCount of
  // 5.
  EXPECT_EQ(art.body,
            R"({"id":"artifacts","label":"Ruz Irazuzaru","connected":true,"account":"acc2","source":"vault","namespaces":2,"repoCount":5})");
  // The address is pasted with blanks and with the API path on its end. Both are cut off, so the
  // url answered is the plain base.
  auto fg = s.call("PUT", "/api/repos/forgejo/connection", R"({"url":" )" + base + R"(/api/v1/ ","token":"fg-good"})");
  ASSERT_EQ(fg.status, 200u) << fg.body;
  EXPECT_EQ(kf::str(fg.json(), "url"), base);
  EXPECT_EQ(kf::str(fg.json(), "source"), "vault");
  EXPECT_EQ(kf::str(fg.json(), "account"), "ann");
  // The saved Git server serves the API at once.
  auto listed = s.call("GET", "/api/repos");
  ASSERT_EQ(listed.status, 200u);
  EXPECT_EQ(kf::str(kf::member(listed.json(), "providers").as_array()[2], "source"), "vault") << listed.body;
  // No token in the service's files in the clear.
  std::error_code ec;
  // Walks the home directory while the program is still running, through the error_code forms so
  // that a file system error is not thrown out of the test. The end iterator is the default-made
  // one.
  for (fs_iter it(s.home.dir.path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) {
      const std::string content = rez::testing::read_file(it->path());
      EXPECT_EQ(content.find("cf-good"), std::string::npos) << it->path();
      EXPECT_EQ(content.find("fg-good"), std::string::npos) << it->path();
    }

  auto gone = s.call("DELETE", "/api/repos/artifacts/connection");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  // Two saved values are removed, and with nothing in the environment there is no other source
  // left, hence the null.
  EXPECT_EQ(gone.body, R"({"removed":2,"stillConnectedVia":null})");
  auto gone2 = s.call("DELETE", "/api/repos/forgejo/connection");
  EXPECT_EQ(gone2.body, R"({"removed":2,"stillConnectedVia":null})");
  auto again = s.call("DELETE", "/api/repos/forgejo/connection");
  // Removing a connection that is already gone is not an error; it answers with 0.
  EXPECT_EQ(again.body, R"({"removed":0,"stillConnectedVia":null})");
  auto after = s.call("GET", "/api/repos");
  EXPECT_EQ(kf::member(kf::member(after.json(), "providers").as_array()[1], "connected"), rez::json::Value(false));
  EXPECT_EQ(kf::member(kf::member(after.json(), "providers").as_array()[2], "connected"), rez::json::Value(false));
}

// A GitHub listing answered from kivd's kept page: the same bytes while the
// page is kept (GitHub asked once), the rows' local fields from this
// machine's checkouts, and a refresh that brings a changed page answers the
// new rows from then on, never the old ones.
TEST(ReposKivd, AGithubListingIsKeptWithItsPageAndARefreshBringsTheNewRows) {
  // Chooses which page the stub gives. It is atomic because the handler runs while the test thread
  // is waiting in a call, so the two threads share it.
  std::atomic<int> version{1};
  HttpStub github([&](const HttpStub::Seen& seen) {
    HttpStub::Reply r;
    auto row = [](const std::string& name, const std::string& description) {
      return R"({"full_name":"octo/)" + name + R"(","name":")" + name + R"(","owner":{"login":"octo"},"private":false,)"
             R"("default_branch":"main","description":")" + description + R"(","stargazers_count":2})";
    };
    if (seen.target == "/user")
      r.body = R"({"login":"octo"})";
    else if (seen.target.starts_with("/user/repos?"))
      r.body = version == 1 ? "[" + row("widget", "first") + "," + row("demo", "d") + "]" : "[" + row("widget", "second") + "]";
    else {
      r.status = 404;
      r.body = R"({"message":"Not Found"})";
    }
    return r;
  });
  rez::testing::TempDir code;
  const std::filesystem::path work = kf::new_repo(code / "widget");
  // The origin is what ties this checkout to the row octo/widget. It is written in the ssh form,
  // so the match works on the owner and name and not on a web address.
  kf::git_at(work, {"remote", "add", "origin", "git@github.com:octo/widget.git"});
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"GITHUB_TOKEN", "ght-test"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"REZ_GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(github.port())}});
  ASSERT_TRUE(s.healthy);
  // The project is made without a repository and then pointed at the checkout by the meta call;
  // both must be done before the first listing, which is expected to find the path.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + work.string() + R"("})").status, 200u);
  // Counts the listing requests alone, so that a look at /user does not disturb the numbers.
  auto asked = [&] {
    int n = 0;
    for (const auto& seen : github.seen()) n += seen.target.starts_with("/user/repos?");
    return n;
  };

  auto first = s.call("GET", "/api/repos/github/list?limit=50");
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto first_json = first.json();
  const auto& rows = kf::member(first_json, "repos").as_array();
  ASSERT_EQ(rows.size(), 2u) << first.body;
  EXPECT_EQ(kf::str(rows[0], "id"), "octo/widget");
  EXPECT_EQ(kf::str(rows[0], "description"), "first");
  EXPECT_EQ(kf::str(kf::member(rows[0], "local"), "projectId"), "p1") << first.body;
  EXPECT_EQ(kf::str(kf::member(rows[0], "local"), "path"), work.string());
  // No checkout here has octo/demo as its origin, so its local is null.
  EXPECT_EQ(kf::member(rows[1], "local"), rez::json::Value()) << first.body;
  EXPECT_EQ(kf::member(first_json, "hasMore"), rez::json::Value(false));
  // The same request again has to give the same bytes, and the count of 1 below shows that GitHub
  // was not asked a second time.
  EXPECT_EQ(s.call("GET", "/api/repos/github/list?limit=50").body, first.body);
  EXPECT_EQ(asked(), 1);
  // The GitHub route's own listing reads the same checkouts.
  auto own = s.call("GET", "/api/github/repos?per_page=50");
  ASSERT_EQ(own.status, 200u) << own.body;
  const auto own_json = own.json();
  EXPECT_EQ(kf::str(kf::member(kf::member(own_json, "repos").as_array()[0], "local"), "path"), work.string());

  // From here on GitHub has other rows, and a plain request must still give the old body while the
  // page is kept.
  version = 2;
  EXPECT_EQ(s.call("GET", "/api/repos/github/list?limit=50").body, first.body) << "kept for two minutes";
  // Taken afresh and compared as a difference, because the /api/github listing above may have
  // asked GitHub as well.
  const int before = asked();
  auto fresh = s.call("GET", "/api/repos/github/list?limit=50&refresh=1");
  ASSERT_EQ(fresh.status, 200u) << fresh.body;
  EXPECT_EQ(asked(), before + 1);
  const auto fresh_json = fresh.json();
  const auto& now = kf::member(fresh_json, "repos").as_array();
  // The demo row is gone with the new page; the refresh replaces the old rows and does not merge
  // with them.
  ASSERT_EQ(now.size(), 1u) << fresh.body;
  EXPECT_EQ(kf::str(now[0], "description"), "second");
  // The new row gets its local fields too, so they are filled in again for a page that was just
  // fetched.
  EXPECT_EQ(kf::str(kf::member(now[0], "local"), "projectId"), "p1");
  // The refresh also replaced the kept page: a plain request now gives the fresh body, not the
  // first one.
  EXPECT_EQ(s.call("GET", "/api/repos/github/list?limit=50").body, fresh.body);
}

}  // namespace
