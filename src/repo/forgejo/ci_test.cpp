// The Git server's CI reads against a loopback server: the runs list in
// both of the server's shapes, the failure sentences, the raw download's
// limit, git's credential, and the manifest's checks.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "repo/forgejo/ci.hpp"
#include "repo/forgejo/manifest.hpp"
#include "store/digest/digest.hpp"

namespace rez::forgejo {
namespace {

namespace fs = std::filesystem;

// The token is a recognisable text because the tests look for it in two ways: expected in the
// request header, and searched for in failure sentences, where it must be absent. A fourth member
// of Server, the LAN address, is left at its default here.
forgejo::Server server_at(std::uint16_t port) {
  return forgejo::Server{"http://127.0.0.1:" + std::to_string(port), "forge-secret-1", "env"};
}

// The stub's handler captures `answer` by reference, so assigning it between calls changes the
// next reply while the port and the link stay the same. It must therefore be declared before the
// stub.
TEST(GitServerCi, RunsInBothShapesOnTheConfiguredAddress) {
  std::string answer;
  testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
    testing::HttpStub::Reply r;
    r.body = answer;
    return r;
  });
  // The owner has a space so that the request target checked at the end shows path parts being
  // percent-encoded: "m e" becomes "m%20e".
  const Link link{server_at(stub.port()), RemoteMatch{"m e", "shop", "rez-os"}};
  // This run leaves out title, sha and creation time, which must read as empty texts. Its `event`
  // is there but empty, so `trigger_event` supplies "push". Its link names another scheme and
  // host, of which only the path may survive.
  const std::string one =
      R"({"id":7,"index_in_repo":3,"workflow_id":"rez-ci.yml","event":"","trigger_event":"push","prettyref":"main",)"
      R"("status":"success","html_url":"https://elsewhere:3000/me/shop/actions/runs/3"})";
  // The server may wrap the list in an object under `workflow_runs` or send the bare array; both
  // must give the same single run.
  for (const std::string& shape : {R"({"workflow_runs":[)" + one + "]}", "[" + one + "]"}) {
    answer = shape;
    auto got = runs(link, 30);
    // The text after `<<` is evaluated only when the assertion fails, so `error()` is not touched
    // on a result that holds a value. The same pattern is used in the tests below.
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    // Comparing the written JSON pins the key names and their order as well as the values, for
    // example `git_ref` going out as "gitRef". The expected link is the stub's own base followed
    // by the path of the server's link.
    EXPECT_EQ(json::write(json::to_value((*got)[0])),
              R"({"id":7,"index":3,"workflow":"rez-ci.yml","title":"","event":"push","gitRef":"main","sha":"",)"
              R"("status":"success","url":")" + link.server.base + R"(/me/shop/actions/runs/3","created":""})");
  }
  // A successful status with a body that is not JSON reads as null, which holds no runs, so the
  // answer is an empty list and not an error.
  answer = "not json";
  EXPECT_TRUE(runs(link, 30)->empty());
  const auto seen = stub.seen();
  EXPECT_EQ(seen[0].target, "/api/v1/repos/m%20e/shop/actions/runs?limit=30");
  EXPECT_EQ(seen[0].header("authorization"), "token forge-secret-1");
}

// Each sentence is built from the status, the body and the scope that runs() asks for, here
// "read:repository". The whole text is compared, so a change of wording in status_error shows up
// here.
TEST(GitServerCi, FailureSentencesNameNoToken) {
  struct Case {
    int status;
    std::string body, sentence;
  };
  // The body has no `message` and is longer than the 200 characters a sentence quotes, so the 500
  // case shows the cut: 300 go in and 200 come out.
  const std::string html(300, 'x');
  const Case cases[] = {
      {403, R"({"message":"token does not have scope"})",
       "the Git server refused the token (token does not have scope) — the agent token needs read:repository"},
      {500, html, "the Git server answered 500: " + html.substr(0, 200)},
      {302, "", "the Git server answered 302: "},
  };
  for (const Case& c : cases) {
    testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
      testing::HttpStub::Reply r;
      r.status = c.status;
      r.body = c.body;
      // Nothing is expected to listen at the redirect's target. A client that followed it would
      // report a failed connection instead of "answered 302", so this case proves that the
      // request, with its token header, stays on the configured address.
      if (c.status == 302) r.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
      return r;
    });
    const Link link{server_at(stub.port()), RemoteMatch{"me", "shop", "rez-os"}};
    auto got = runs(link, 30);
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().message, c.sentence);
    EXPECT_EQ(got.error().message.find("forge-secret-1"), std::string::npos);
  }
  // A release the server does not have is no error.
  testing::HttpStub none([](const testing::HttpStub::Seen&) { return testing::HttpStub::Reply{404, "application/json", "{}"}; });
  auto missing = release_by_tag(Link{server_at(none.port()), RemoteMatch{"me", "shop", "rez-os"}}, "shop-v1.2.3");
  // Two layers are checked: the Result must hold a value, and the optional inside it must be
  // empty. Testing the Result alone would not tell a missing release from one that was found.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Nothing listening.
  auto gone = download(server_at(1), "/x", 10);
  ASSERT_FALSE(gone);
  // `rfind(text, 0) == 0` is a starts-with test. What follows the colon is the transport's own
  // reason, which may differ between systems, so it is left out. The address has no /api/v1
  // because download() asks for raw server paths.
  EXPECT_EQ(gone.error().message.rfind("could not reach the Git server at http://127.0.0.1:1/x: ", 0), 0u);
}

// A token without the scope to list runners leaves the labels unknown; a
// server that fails says so.
TEST(GitServerCi, RunnerLabelsUnknownWithoutTheScope) {
  // Captured by reference, so one stub can refuse the first call with 403 and fail the second with
  // 500.
  int status = 403;
  testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
    testing::HttpStub::Reply r;
    r.status = status;
    r.body = R"({"message":"token does not have at least one of required scope(s): [write:repository]"})";
    return r;
  });
  const Link link{server_at(stub.port()), RemoteMatch{"me", "shop", "rez-os"}};
  auto refused = runner_labels(link);
  // A 403 is turned into a successful result holding no list. A caller has to tell that apart from
  // an empty list, which would mean the server answered and named no labels.
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(*refused);
  status = 500;
  auto failing = runner_labels(link);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message.rfind("the Git server answered 500: ", 0), 0u);
}

TEST(GitServerCi, DownloadsStopAtTheirLimitAndLandWhole) {
  // With exactly 1000 bytes the limit is shown to be inclusive: a limit of 1000 returns them all,
  // while 999 refuses the whole download instead of returning a shortened one.
  std::string bytes(1000, 'a');
  testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
    testing::HttpStub::Reply r;
    r.content_type = "application/octet-stream";
    r.body = bytes;
    return r;
  });
  const forgejo::Server s = server_at(stub.port());
  EXPECT_EQ(download(s, "/assets/a", 1000)->size(), 1000u);
  EXPECT_EQ(download(s, "/assets/a", 999).error().message, "/assets/a is more than the 999 bytes this reads");
  // The file would also be too large for this limit, so getting the path sentence shows that the
  // path is checked before the size matters.
  EXPECT_EQ(download(s, "assets/a", 999).error().message, "'assets/a' is not a path on the Git server");
  // The folder "deep" does not exist yet under this directory, so the download that follows also
  // has to create the parents of its destination.
  testing::TempDir t;
  // A full address on another host is fetched from the configured one.
  auto got = download_to_file(s, "https://other.example/assets/a", t / "deep/a.bin");
  ASSERT_TRUE(got) << got.error().message;
  // The expected digest is computed from the bytes in memory, independently of the one
  // download_to_file reports.
  EXPECT_EQ(got->sha256, store::digest::sha256_hex(bytes));
  EXPECT_EQ(got->size, 1000u);
  EXPECT_EQ(testing::read_file(t / "deep/a.bin"), bytes);
  EXPECT_EQ(stub.seen().back().target, "/assets/a");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t / "deep")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left beside it

  // A stored file of another content is fetched again; a download whose
  // digest differs is not kept.
  const fs::path place = t / "store/a.bin";
  // This file's name is right but its content does not match the wanted digest. A check for mere
  // existence would keep "old" and fail the next two expectations.
  testing::write_file(place, "old");
  EXPECT_TRUE(download_verified(s, "/assets/a.bin", place, store::digest::sha256_hex(bytes)));
  EXPECT_EQ(testing::read_file(place), bytes);
  // A digest of the right length that the content will not hash to, so the refusal comes from the
  // comparison and not from the digest's form. Its first 12 characters are what the sentence
  // quotes.
  const std::string other(64, 'b');
  // The file kept by the successful download must go first, otherwise the closing `exists` check
  // could find that one and say nothing about the refused download.
  fs::remove(place);
  auto refused = download_verified(s, "/assets/a.bin", place, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a.bin hashes to " + store::digest::sha256_hex(bytes).substr(0, 12) +
                                         " on the server, the manifest says bbbbbbbbbbbb — it was not kept");
  EXPECT_FALSE(fs::exists(place));
}

// A download goes to disk as it comes: a file far larger than any piece
// lands whole with its digest; a refusal leaves no file and no temporary.
TEST(GitServerCi, DownloadsStreamToDisk) {
  // 3 MiB and 7 bytes is 3145735, an odd length, so reading in pieces of any even size ends with a
  // partial one that must not be lost or padded.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two. A lost or swapped
  // 4096-byte piece would shift the pattern by 80 places (4096 = 16 * 251 + 80), so the comparison
  // would notice it, which a constant fill would not allow.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  testing::HttpStub stub([&](const testing::HttpStub::Seen& seen) {
    testing::HttpStub::Reply r;
    if (seen.target == "/assets/big") {
      r.content_type = "application/octet-stream";
      r.body = big;
    } else {
      r.status = 404;
      r.body = R"({"message":"no such asset"})";
    }
    return r;
  });
  const forgejo::Server s = server_at(stub.port());
  testing::TempDir t;
  auto got = download_to_file(s, "/assets/big", t / "big.bin");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size, big.size());
  EXPECT_EQ(got->sha256, store::digest::sha256_hex(big));
  EXPECT_EQ(testing::read_file(t / "big.bin"), big);
  auto refused = download_to_file(s, "/assets/gone", t / "gone/x.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the Git server has no such thing: no such asset");
  // Not even the destination's parent folder may remain after a refusal, so a caller cannot take
  // an empty folder for a started download.
  EXPECT_FALSE(fs::exists(t / "gone"));
  // Only big.bin may be left at the top; a second entry would be a temporary or the refused
  // download's folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(GitServerCi, GitCredentialOnlyForTheServersOrigin) {
  const forgejo::Server s{"http://localhost:3000", "tok", "env"};
  struct Case {
    const char* remote;
    bool credential;
  };
  // The host is compared without regard to case and a user name before it is ignored, but the port
  // must be equal. An upper-case scheme gets no credential, nor do the two ssh forms. The last
  // remote merely begins with the server's address, so a plain prefix comparison would wrongly
  // accept it.
  const Case cases[] = {
      {"http://localhost:3000/me/shop.git", true},
      {"http://LOCALHOST:3000/me/shop.git", true},
      {"http://user@localhost:3000/me/shop.git", true},
      {"HTTP://localhost:3000/me/shop.git", false},
      {"http://localhost:3001/me/shop.git", false},
      {"ssh://git@localhost:3000/me/shop.git", false},
      {"git@localhost:me/shop.git", false},
      {"http://localhost:3000.evil.example/me/shop.git", false},
  };
  for (const Case& c : cases) {
    // One entry is already present, so the new ones must take indexes 1 and 2 and raise the count
    // to 3. Starting again at 0 would overwrite `core.askPass`, and leaving the count at 1 would
    // make git ignore the added entries.
    std::vector<std::pair<std::string, std::string>> env{{"GIT_CONFIG_COUNT", "1"},
                                                         {"GIT_CONFIG_KEY_0", "core.askPass"},
                                                         {"GIT_CONFIG_VALUE_0", ""}};
    add_git_auth(env, c.remote, s);
    // Joining the pairs in order makes their order part of the check. The old count must be gone
    // and the new one stand last, since two entries of the same name would leave it unclear which
    // one git reads.
    std::string all;
    for (const auto& [k, v] : env) all += k + "=" + v + "\n";
    if (c.credential)
      EXPECT_EQ(all,
                "GIT_CONFIG_KEY_0=core.askPass\nGIT_CONFIG_VALUE_0=\n"
                "GIT_CONFIG_KEY_1=http.http://localhost:3000/.extraHeader\nGIT_CONFIG_VALUE_1=Authorization: token tok\n"
                "GIT_CONFIG_KEY_2=http.http://localhost:3000/.followRedirects\nGIT_CONFIG_VALUE_2=false\n"
                "GIT_CONFIG_COUNT=3\n")
          << c.remote;
    else
      EXPECT_EQ(all.find("tok"), std::string::npos) << c.remote;
  }
  // On the LAN address: the credential is scoped to it when it is https;
  // plain http to another machine gets links only.
  for (const char* lan : {"https://git.lan:3000", "http://192.168.1.5:3000"}) {
    // The fourth member is the LAN address. The configured base stays on localhost, so a
    // credential can only come from the remote matching this second address.
    const forgejo::Server on_lan{"http://localhost:3000", "tok", "env", std::string(lan)};
    const auto env = git_auth_env(std::string(lan) + "/me/shop.git", on_lan);
    std::string all;
    for (const auto& [k, v] : env) all += k + "=" + v + "\n";
    // Starting from an empty environment, the https entries take indexes 0 and 1 and the count is
    // 2. For plain http nothing at all is added, not even a count of zero.
    if (std::string_view(lan).starts_with("https"))
      EXPECT_EQ(all,
                "GIT_CONFIG_KEY_0=http.https://git.lan:3000/.extraHeader\nGIT_CONFIG_VALUE_0=Authorization: token tok\n"
                "GIT_CONFIG_KEY_1=http.https://git.lan:3000/.followRedirects\nGIT_CONFIG_VALUE_1=false\n"
                "GIT_CONFIG_COUNT=2\n");
    else
      EXPECT_EQ(all, "") << lan;
  }
}

// The name a project's repository gets: lower case, one "-" per character
// outside the allowed set, ".git" cut, the ends trimmed, 100 at most.
TEST(GitServerCi, RepositoryNamesFromProjectIds) {
  // In "My Project/ä/x" the slash, the ä and the slash give three dashes: ä is two bytes in UTF-8
  // but one character. The Kelvin sign lower-cases to a plain "k", so lower-casing must come
  // before replacement. "Shop.GIT.git" loses both endings, one after the other. "ääää" becomes
  // "----", which is trimmed to nothing and falls back to "project".
  const std::pair<std::string, std::string> cases[] = {
      {"p1", "p1"},
      {"My Project/ä/x", "my-project---x"},
      {"KELVIN \u212A", "kelvin-k"},
      {"Shop.GIT.git", "shop"},
      {"-_.shop_-.", "shop"},
      {".git", "project"},
      {"ääää", "project"},
      {"", "project"},
      {std::string(120, 'a') + ".git", std::string(100, 'a')},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(repo_slug(id), want) << id;
}

// The token's user: its login, an empty one when the answer names none,
// the refusal naming the scope, and a server without the path.
TEST(GitServerCi, TheTokensLogin) {
  // `want` holds either the login or "error: " and the sentence, so one comparison covers both
  // outcomes. An empty or non-JSON body with status 200 is a success with an empty login, and 404
  // has its own sentence naming /user instead of status_error's general one.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"login":"me","id":1})", "me"},
      {200, "", ""},
      {200, "<html>", ""},
      {401, R"({"message":"bad token"})", "error: the Git server refused the token (bad token) — the agent token needs read access"},
      {404, "{}", "error: the Git server has no /user"},
  };
  for (const Case& c : cases) {
    testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
      testing::HttpStub::Reply r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    auto got = login(server_at(stub.port()));
    EXPECT_EQ(got ? *got : "error: " + got.error().message, c.want) << c.status << " " << c.body;
    // Each case has its own stub, so one request seen means that neither the refusal nor the
    // unreadable answers led to a second try.
    ASSERT_EQ(stub.seen().size(), 1u);
    EXPECT_EQ(stub.seen()[0].target, "/api/v1/user");
  }
}

TEST(GitServerCi, ManifestChecks) {
  const std::string sum(64, 'a');
  // Builds one artifact entry. The digest defaults to a well-formed one, so a case that varies the
  // name can fail for the name alone.
  const auto one = [&](const std::string& name, const std::string& digest = std::string(64, 'a')) {
    return R"({"name":")" + name + R"(","kind":"apk","size":3,"sha256":")" + digest + R"("})";
  };
  const auto doc = [](const std::string& version, const std::string& files) {
    return R"({"app":"shop","version":")" + version + R"(","artifacts":[)" + files + "]}";
  };
  // The names f0 to f64 are all different, so this list breaks only the limit of 64 files and not
  // the rule against a name listed twice.
  std::string sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + one("f" + std::to_string(i));
  struct Case {
    std::string bytes, error;  // error empty: accepted
  };
  // The oversized input is only spaces, so its sentence shows that the length is checked before
  // parsing. Columns count from 1 to where reading stopped: `{"version":"1.2.3"}` has 19
  // characters, and the missing `app` is noticed at the closing brace, column 19. A duplicate key
  // is reported at the end of its second name, column 16.
  const Case cases[] = {
      {doc("1.2.3", one("app-1.2.3+b@x.apk")), ""},
      {doc("0.0.0-abc.def", one("a")), ""},
      {doc("1.2.3", ""), "manifest.json lists 0 files, expected 1 to 64"},
      {doc("1.2.3", sixty_five), "manifest.json lists 65 files, expected 1 to 64"},
      {doc("1.2.3", one("../latest.json")),
       "manifest.json: '../latest.json' is not a file name this reads (letters, digits and . _ - + @, no path)"},
      {doc("1.2.3", one(".hidden")), "manifest.json: '.hidden' is not a file name this reads (letters, digits and . _ - + @, no path)"},
      {doc("1.2.3", one("a b")), "manifest.json: 'a b' is not a file name this reads (letters, digits and . _ - + @, no path)"},
      {doc("1.2.3", one(std::string(201, 'a'))),
       "manifest.json: '" + std::string(201, 'a') + "' is not a file name this reads (letters, digits and . _ - + @, no path)"},
      {doc("1.2.3", one("a", std::string(64, 'A'))), "manifest.json: the sha256 of a is not 64 lowercase hex digits"},
      {doc("1.2.3", one("a") + "," + one("a")), "manifest.json lists a file name twice"},
      {doc("1.2", one("a")), "manifest.json: version '1.2' is not MAJOR.MINOR.PATCH"},
      {std::string(kMaxManifestBytes + 1, ' '), "manifest.json is larger than a manifest can be"},
      // The record's own refusals, before any check.
      {R"({"version":"1.2.3"})", "manifest.json: missing field `app` at line 1 column 19"},
      {R"({"app":"a","app":"a","version":"1.2.3","artifacts":[]})", "manifest.json: duplicate field `app` at line 1 column 16"},
      {R"(["shop","1.2.3"])", "manifest.json: invalid length 4, expected struct Manifest with 5 elements at line 1 column 16"},
      {R"({"app":"shop","version":"1.2.3","artifacts":[["a"]]})", "manifest.json: invalid length 3, expected struct ManifestArtifact with 5 elements at line 1 column 50"},
      {R"({"app":"shop","version":"1.2.3","artifacts":[{"name":"a","size":-1,"sha256":"x"}]})", "manifest.json: invalid value: integer `-1`, expected u64 at line 1 column 66"},
      {R"({"app":"shop","version":"1.2.3","artifacts":[{"name":"a","size":1.5,"sha256":"x"}]})", "manifest.json: invalid type: floating point `1.5`, expected u64 at line 1 column 67"},
      {R"({"app":"shop","version":"1.2.3","artifacts":[]} x)", "manifest.json: trailing characters at line 1 column 49"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.bytes);
    // An empty `error` marks the accepted cases. In the other branch an accepted manifest becomes
    // the word "accepted", so a wrong acceptance shows as a plain mismatch. The printed input is
    // cut to 80 characters because one case is longer than the largest manifest.
    if (c.error.empty())
      EXPECT_TRUE(m) << c.bytes << ": " << m.error().message;
    else
      EXPECT_EQ(m ? std::string("accepted") : m.error().message, c.error) << c.bytes.substr(0, 80);
  }
  // As the CI script writes it: the writer's own keys leave no trace, a
  // missing tag, sha, kind or arch reads as none or empty.
  auto written = parse_manifest(R"({"schema":1,"app":"shop","version":"1.2.3","ref":"refs/heads/main","run":"7",)"
                                R"("builtAt":"2027-01-01T00:00:00Z","artifacts":[{"name":"a.apk","arch":null,"size":0,"sha256":")" +
                                sum + R"("}]})");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->tag, std::nullopt);
  EXPECT_EQ(written->sha, "");
  EXPECT_EQ(written->artifacts.at(0).kind, "");
  EXPECT_EQ(written->artifacts.at(0).arch, std::nullopt);
  EXPECT_EQ(written->artifacts.at(0).size, 0u);

  // Exactly the limit is read (and fails only for what it is).
  std::string padded = doc("1.2.3", one("a"));
  // Spaces after the closing brace are valid JSON whitespace, so padding changes the length and
  // not the content. Together with the case one byte longer above, this fixes the limit as
  // inclusive.
  padded += std::string(kMaxManifestBytes - padded.size(), ' ');
  EXPECT_TRUE(parse_manifest(padded));

  // The three calls also pin the order of the comparisons. The app is wrong first, then only the
  // tag. In the last call both the tag and the version are wrong and the version is named, so the
  // version is compared before the tag.
  Manifest m;
  m.version = "1.2.3";
  m.app = "web";
  EXPECT_EQ(check_manifest_identity(m, "shop", "1.2.3", "shop-v1.2.3").error().message,
            "manifest.json is for the app 'web', this pipeline's is 'shop'");
  m.app = "shop";
  m.tag = "shop-v1.2.4";
  EXPECT_EQ(check_manifest_identity(m, "shop", "1.2.3", "shop-v1.2.3").error().message,
            "manifest.json names the tag shop-v1.2.4, this release is shop-v1.2.3");
  m.version = "1.2.4";
  EXPECT_EQ(check_manifest_identity(m, "shop", "1.2.3", "shop-v1.2.3").error().message,
            "manifest.json says version 1.2.4, this release is 1.2.3");
}

TEST(GitServerCi, GenericPackagesNewestFirstWithTheirFiles) {
  testing::HttpStub stub([](const testing::HttpStub::Seen& seen) {
    testing::HttpStub::Reply r;
    // The listing is out of order and its newest entry belongs to "shop-web". Filtering by exact
    // name must come before the limit of 2: the other way round, "shop-web" would use up a place
    // and only c3 would remain. Sorted by date, c3 and "b 2" are kept and a1 falls away.
    if (seen.target.starts_with("/api/v1/packages/me?"))
      r.body = R"([{"name":"shop","version":"a1","created_at":"2027-01-01"},{"name":"shop-web","version":"x","created_at":"2027-01-09"},)"
               R"({"name":"shop","version":"c3","created_at":"2027-01-03"},{"name":"shop","version":"b 2","created_at":"2027-01-02"}])";
    else if (seen.target == "/api/v1/packages/me/generic/shop/c3/files")
      r.body = R"([{"name":"app.apk","Size":5,"sha256":"s1"},{"name":"notes.txt","size":7,"sha256":"s2"}])";
    else
      r.status = 404, r.body = R"({"message":"not found"})";
    return r;
  });
  auto got = list_generic_packages(server_at(stub.port()), "me", "shop", 2);
  ASSERT_TRUE(got) << got.error().message;
  json::Array all;
  for (const PackageVersion& v : *got) all.push_back(json::to_value(v));
  // The two files of c3 spell their size key differently, "Size" and "size", and both are read.
  // The files of "b 2" are answered with 404, which gives an empty list and does not fail the
  // whole listing.
  EXPECT_EQ(json::write(all),
            R"([{"version":"c3","createdAt":"2027-01-03","files":[)"
            R"({"name":"app.apk","size":5,"sha256":"s1","path":"/api/packages/me/generic/shop/c3/app.apk"},)"
            R"({"name":"notes.txt","size":7,"sha256":"s2","path":"/api/packages/me/generic/shop/c3/notes.txt"}]},)"
            R"({"version":"b 2","createdAt":"2027-01-02","files":[]}])");
  // The space in the version is encoded in the request. This being the last request also shows
  // that no files were asked for after it, such as those of a1 beyond the limit.
  EXPECT_EQ(stub.seen().back().target, "/api/v1/packages/me/generic/shop/b%202/files");
}

TEST(GitServerCi, ReleaseCheckedBySizeThenDigest) {
  const std::string apk = "apk bytes";
  testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
    testing::HttpStub::Reply r;
    r.body = apk;
    return r;
  });
  testing::TempDir root;
  GitRelease rel;
  rel.tag_name = "shop-v1.2.3";
  rel.assets = {{1, "app.apk", apk.size(), "/assets/app.apk"}};
  // Size and digest are taken from the same 9 bytes the stub serves, so this entry agrees with
  // both the release and the download. The later cases copy it and change one member each.
  ManifestFile f{"app.apk", "apk", std::nullopt, apk.size(), store::digest::sha256_hex(apk)};
  auto ok = verify_release(server_at(stub.port()), root.path(), "p1", rel, {f});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "1 files on the Forgejo release shop-v1.2.3, sha256 verified");
  // A verified file is kept in a folder named after its digest, so builds with equal file names
  // but different content do not overwrite each other.
  EXPECT_EQ(testing::read_file(root / "p1/pipeline/builds" / f.sha256 / "app.apk"), apk);
  ManifestFile bigger = f;
  // The digest still fits the content, so the refusal can only come from comparing the release's 9
  // bytes with the manifest's 10.
  bigger.size = apk.size() + 1;
  EXPECT_EQ(verify_release(server_at(stub.port()), root.path(), "p1", rel, {bigger}).error().message,
            "app.apk on the release is 9 bytes, the manifest says 10");
  ManifestFile missing = f;
  missing.name = "other.apk";
  EXPECT_EQ(verify_release(server_at(stub.port()), root.path(), "p1", rel, {missing}).error().message,
            "the release shop-v1.2.3 is missing other.apk");
  // Past 1 GiB in all only the sizes are compared: nothing is fetched.
  const std::size_t asked = stub.seen().size();
  // Both sizes are raised to one byte past the limit so that they still agree. The digest remains
  // that of the 9 bytes, and the unchanged request count shows that success rests on the sizes
  // alone.
  rel.assets[0].size = kHashLimitBytes + 1;
  ManifestFile huge = f;
  huge.size = kHashLimitBytes + 1;
  EXPECT_EQ(*verify_release(server_at(stub.port()), root.path(), "p1", rel, {huge}),
            "1 files on the Forgejo release shop-v1.2.3, sizes match (too large to hash here)");
  EXPECT_EQ(stub.seen().size(), asked);
}

// One release file per element, in order; a missing or ill-typed key is a
// zero or an empty text, and only the download address's path is kept.
TEST(GitServerCi, ReleaseAssetsOnePerElementInOrder) {
  // The second element has the wrong type for each key it carries: a text for the id, a number for
  // the name and a negative size. The third is not an object at all. Neither may be dropped, so
  // four elements give four files.
  auto list = json::parse(
      R"([{"id":4,"name":"app.apk","size":9,"browser_download_url":"https://elsewhere:3000/me/shop/releases/download/v1/app.apk"},)"
      R"({"id":"5","name":7,"size":-1},)"
      R"("not an object",)"
      R"({"id":6,"name":"manifest.json","size":120,"browser_download_url":"http://h/m.json"}])");
  ASSERT_TRUE(list);
  const std::vector<ReleaseAsset> got = release_assets(*list);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, 4);
  EXPECT_EQ(got[0].name, "app.apk");
  EXPECT_EQ(got[0].size, 9u);
  EXPECT_EQ(got[0].path, "/me/shop/releases/download/v1/app.apk");
  // With no download address the path reads as "/", not as an empty text, so code that looks for a
  // missing address cannot test for emptiness.
  for (const ReleaseAsset& odd : {got[1], got[2]}) {
    EXPECT_EQ(odd.id, 0);
    EXPECT_EQ(odd.name, "");
    EXPECT_EQ(odd.size, 0u);
    EXPECT_EQ(odd.path, "/");
  }
  EXPECT_EQ(got[3].name, "manifest.json");
  EXPECT_EQ(got[3].path, "/m.json");
  EXPECT_TRUE(release_assets(json::Value("assets")).empty());
  // The release read takes its files through the same mapping.
  auto release = json::parse(R"({"tag_name":"shop-v1.2.3","assets":)" + json::write(*list) + "}");
  // The same list is written back to JSON and nested in a release, so a count of 4 shows that the
  // odd elements keep their places there too.
  ASSERT_TRUE(release);
  EXPECT_EQ(release_from_json("http://h", *release).assets.size(), 4u);
}

}  // namespace
}  // namespace rez::forgejo
