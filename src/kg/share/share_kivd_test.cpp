// Ask shares and the public ask routes on the real kivd, with a fake agent
// program first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// $FAKE/claude: logs argv, folder, the folder's entry count and the
// environment; prints an answer envelope.
struct FakeClaude {
  // Removed together with this object, so the tests declare it before the server, which is
  // destroyed first.
  rez::testing::TempDir dir;
  FakeClaude() {
    const std::string f = dir.path().string();
    // The log is opened with ">", so it describes only the latest run. Standard input is saved to
    // prompt.txt, which lets a test read the prompt, and the fixed session id is what a follow-up
    // is expected to resume.
    rez::testing::write_file(dir / "claude",
                             "#!/bin/sh\nF='" + f +
                                 "'\n{ echo \"argv: $*\"; echo \"cwd: $(pwd)\"; echo \"entries: $(ls -A | wc -l)\"; "
                                 "env | sed 's/^/env: /'; } > \"$F/claude.log\"\n"
                                 "cat > \"$F/prompt.txt\"\n"
                                 "printf '{\"type\":\"result\",\"result\":\"parseConfigFile is in src/config.ts\","
                                 "\"session_id\":\"fake-session\",\"total_cost_usd\":0.002}'\n");
    ::chmod((dir / "claude").c_str(), 0755);
  }
  // The inherited PATH stays behind the fake's folder because the script itself needs ls, wc, env,
  // sed and cat.
  std::map<std::string, std::string> env() const {
    const char* path = ::getenv("PATH");
    return {{"DOZ_IRODAZ", "off"}, {"PATH", dir.path().string() + ":" + (path ? path : "")}};
  }
};

// An empty auth sends no authorization header at all, rather than an empty one. A request that
// gets no reply yields a default Answer, leaving the failure to the caller's status check.
kf::Answer ask(const kf::Served& s, const std::string& sid, const std::string& auth, const std::string& body) {
  kf::Fields h;
  if (!auth.empty()) h.emplace_back("authorization", auth);
  auto a = kf::request(s.port, "POST", "/api/public/ask/" + sid, "127.0.0.1", h, body);
  return a ? *a : kf::Answer{};
}

kf::Answer poll(const kf::Served& s, const std::string& sid, const std::string& job, const std::string& token) {
  auto a = kf::request(s.port, "GET", "/api/public/ask/" + sid + "/" + job, "127.0.0.1",
                       {{"authorization", "Bearer " + token}});
  return a ? *a : kf::Answer{};
}

// Joins the bytes of every regular file it can reach, so one search covers them all. The
// error_code overloads keep a file that vanishes during the walk from throwing.
std::string all_text_under(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Follows one share through the owner's routes from minting to deletion, with the refusals tried
// while it exists, and ends by removing the project's folder under the running server.
TEST(SharesKivd, OwnerRoutesMintListChangeAndRevoke) {
  FakeClaude fake;
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy);
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // No shares.json exists yet; that has to read as an empty list, not as an error.
  auto empty = s.call("GET", "/api/projects/p1/kg/shares");
  EXPECT_EQ(empty.body, R"({"shares":[]})");
  auto made = s.call("POST", "/api/projects/p1/kg/shares", R"({"name":"  Docs  ","lens":"code"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const auto share = kf::member(made.json(), "share");
  const std::string sid = kf::str(share, "id"), token = kf::str(made.json(), "token");
  // Three characters of "sh_" and 8 hex digits for 4 random bytes make 11; the token is 4 of
  // "kgs_" and 48 for 24 bytes, so 52.
  EXPECT_EQ(sid.size(), 11u);
  EXPECT_EQ(token.size(), 52u);
  EXPECT_EQ(token.rfind("kgs_", 0), 0u);
  // Pins both the set and the order of the keys, so a tokenHash or grantId that slipped into the
  // view would fail here.
  std::string keys;
  for (const auto& [k, _] : share.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "id,name,lens,enabled,ratePerMin,maxAnswerChars,createdAt,lastUsedAt,uses,maker,");
  EXPECT_EQ(kf::str(share, "name"), "Docs");
  EXPECT_EQ(kf::num(share, "maxAnswerChars"), 4000);
  EXPECT_EQ(rez::json::write(kf::member(share, "lastUsedAt")), "null");
  // The stored file must hold the hash and not the token itself.
  const std::string file = rez::testing::read_file(s.home.root() / "p1/kg/shares.json");
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find("\"tokenHash\""), std::string::npos);

  // The names sit just outside the limits: blanks trim to 0 characters, and 81 is one too many.
  // The PATCH case is wrong twice, in its id and in its empty name, and expects 404 because
  // patch_share looks the share up first.
  struct Case {
    const char* method;
    std::string target, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"POST", "/api/projects/p1/kg/shares", R"({"name":"   "})", 400, "a share name must be 1-80 characters"},
      {"POST", "/api/projects/p1/kg/shares", "{\"name\":\"" + std::string(81, 'a') + "\"}", 400,
       "a share name must be 1-80 characters"},
      {"POST", "/api/projects/p1/kg/shares", R"({"name":"x","lens":"Code"})", 400,
       "lens must be one of all, knowledge, code \u2014 got 'Code'"},
      {"DELETE", "/api/projects/p1/kg/shares/sh_00000000", "", 404, "no such share: sh_00000000"},
      {"PATCH", "/api/projects/p1/kg/shares/sh_00000000", R"({"name":""})", 404, "no such share: sh_00000000"},
      {"GET", "/api/projects/nope/kg/shares", "", 404, "no such project: nope"},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error) << c.body;
  }
  // The rate of 500 isn't refused but clamped to 120.
  auto patched = s.call("PATCH", "/api/projects/p1/kg/shares/" + sid, R"({"enabled":false,"ratePerMin":500})");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(rez::json::write(kf::member(kf::member(patched.json(), "share"), "enabled")), "false");
  EXPECT_EQ(kf::num(kf::member(patched.json(), "share"), "ratePerMin"), 120);
  auto listed = s.call("GET", "/api/projects/p1/kg/shares");
  EXPECT_EQ(listed.body.find("tokenHash"), std::string::npos);
  EXPECT_EQ(listed.body.find(token), std::string::npos);
  EXPECT_EQ(s.call("DELETE", "/api/projects/p1/kg/shares/" + sid).status, 204u);
  // Reading the list again shows that the deletion reached the file.
  EXPECT_EQ(s.call("GET", "/api/projects/p1/kg/shares").body, R"({"shares":[]})");

  // A share write after the project's folder went makes no folder again.
  fs::remove_all(s.home.root() / "p1");
  // In create_share the missing file loads as an empty list, so the folder check in save_shares is
  // what keeps the write from making the folder again.
  auto gone = s.call("POST", "/api/projects/p1/kg/shares", R"({"name":"late"})");
  EXPECT_EQ(gone.status, 404u) << gone.body;
  EXPECT_FALSE(fs::exists(s.home.root() / "p1"));
}

// Takes one share through an answered question, a follow-up, the refusals, the chat page, the rate
// limit and deletion. The same token is used throughout, so the search of the files at the end
// covers all those paths.
TEST(SharesKivd, APublicQuestionRunsSealedAndTheTokenStaysOutOfEveryLog) {
  FakeClaude fake;
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy);
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  auto made = s.call("POST", "/api/projects/p1/kg/shares", R"({"name":"Docs","lens":"code"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string sid = kf::str(kf::member(made.json(), "share"), "id"), token = kf::str(made.json(), "token");

  auto first = ask(s, sid, "Bearer " + token, R"({"q":"where is parseConfigFile?"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string job = kf::str(first.json(), "jobId");
  EXPECT_EQ(job.rfind("ask_", 0), 0u);
  kf::Answer done = first;
  // The first reply may already be done, and then the loop doesn't run. Twenty polls bound the
  // wait, after which the assertions below report whatever state was reached.
  for (int i = 0; i < 20 && rez::json::write(kf::member(done.json(), "done")) != "true"; ++i)
    done = poll(s, sid, job, token);
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(kf::str(done.json(), "answer"), "parseConfigFile is in src/config.ts") << done.body;
  // Nothing has been indexed for this project, so the answer has no passages to point to.
  EXPECT_EQ(rez::json::write(kf::member(done.json(), "refs")), "[]");

  const std::string log = rez::testing::read_file(fake.dir / "claude.log");
  // The agent must start in an empty folder, and the next check makes sure that it isn't inside
  // the server's own home.
  EXPECT_NE(log.find("entries: 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("cwd: " + s.home.dir.path().string()), std::string::npos) << log;
  // The log holds both the arguments and the environment, so these names may appear in neither;
  // "REZ_" catches every variable with that prefix.
  for (const char* bad : {"REZ_API_TOKEN", "MACHINE_TOKEN", "ANTHROPIC_API_KEY", "REZ_"})
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
  // Searches for the value as well, in case it was passed on under another name.
  EXPECT_EQ(log.find(kf::kToken), std::string::npos);
  // The two spaces matter: the script prints its arguments with $*, which joins them with single
  // spaces, so an empty argument after --tools shows up as a double space.
  EXPECT_NE(log.find("--tools  --strict-mcp-config"), std::string::npos) << log;

  // A follow-up continues the job and the agent's own session.
  auto more = ask(s, sid, "Bearer " + token, R"({"q":"and main?","jobId":")" + job + "\"}");
  ASSERT_EQ(more.status, 200u) << more.body;
  EXPECT_EQ(kf::str(more.json(), "jobId"), job);
  for (int i = 0; i < 20 && rez::json::write(kf::member(more.json(), "done")) != "true"; ++i)
    more = poll(s, sid, job, token);
  // The log was overwritten by the second run, so this match can't come from the first question.
  EXPECT_NE(rez::testing::read_file(fake.dir / "claude.log").find("--resume fake-session"), std::string::npos);

  // A wrong token of the right shape, a lowercase "bearer" and a missing header all get the same
  // sentence, so the reply doesn't reveal that the share exists. The last two cases have a valid
  // token and fail on the question itself: 2001 characters is one over the limit.
  struct Case {
    std::string auth, body;
    unsigned status;
    std::string error;
  } refused[] = {
      {"Bearer kgs_" + std::string(48, '0'), R"({"q":"x"})", 404, "no such share, or it needs a valid token"},
      {"bearer " + token, R"({"q":"x"})", 404, "no such share, or it needs a valid token"},
      {"", R"({"q":"x"})", 404, "no such share, or it needs a valid token"},
      {"Bearer " + token, "{\"q\":\"" + std::string(2001, 'a') + "\"}", 400,
       "the question must be 2000 characters or fewer"},
      {"Bearer " + token, R"({"q":"   "})", 400, "the question is empty \u2014 nothing to ask"},
  };
  for (const auto& c : refused) {
    auto r = ask(s, sid, c.auth, c.body);
    EXPECT_EQ(r.status, c.status) << c.auth;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error) << c.auth;
  }
  // A valid token doesn't help with a job id that was never handed out.
  EXPECT_EQ(poll(s, sid, "ask_999999", token).status, 404u);

  // The page is opened by its address, so here the token travels in the query and not in a header.
  // That is why the next checks matter: no-referrer keeps the address from being sent on to other
  // sites, and no-store keeps the page out of caches.
  auto page = kf::get(s.port, "/api/public/ask/" + sid + "/widget?t=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("referrer-policy"), "no-referrer");
  EXPECT_EQ(page->header("cache-control"), "no-store");
  EXPECT_NE(page->body.find("<title>Ask</title>"), std::string::npos);
  auto no_t = kf::get(s.port, "/api/public/ask/" + sid + "/widget");
  ASSERT_TRUE(no_t);
  EXPECT_EQ(no_t->status, 404u);
  EXPECT_EQ(kf::str(no_t->json(), "error"), "no such share, or it needs a valid token");
  // The token comes in the widget route's query record, decoded on the
  // public route as on every other: given twice it is refused; under
  // another spelling it is passed over, and the share needs its token.
  auto twice = kf::get(s.port, "/api/public/ask/" + sid + "/widget?t=" + token + "&t=" + token);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 400u);
  EXPECT_EQ(twice->body, "Failed to deserialize query string: duplicate field `t`");
  auto other = kf::get(s.port, "/api/public/ask/" + sid + "/widget?T=" + token);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404u);

  // One question a minute: the next one is over the limit.
  ASSERT_EQ(s.call("PATCH", "/api/projects/p1/kg/shares/" + sid, R"({"ratePerMin":1})").status, 200u);
  // A new share has a bucket no earlier question has drawn on. With a capacity of 1 it refills by
  // 1/60 of a token a second, so after the first question the second is refused unless a minute
  // has passed.
  auto p2 = s.call("POST", "/api/projects/p1/kg/shares", R"({"name":"Slow","ratePerMin":1})");
  const std::string sid2 = kf::str(kf::member(p2.json(), "share"), "id"), token2 = kf::str(p2.json(), "token");
  EXPECT_EQ(ask(s, sid2, "Bearer " + token2, R"({"q":"one"})").status, 200u);
  auto over = ask(s, sid2, "Bearer " + token2, R"({"q":"two"})");
  EXPECT_EQ(over.status, 429u);
  EXPECT_EQ(kf::str(over.json(), "error"),
            "too many questions for this share right now \u2014 wait a moment and try again");
  // Index 0 is the first share, because the list keeps creation order. Its question and follow-up
  // were both accepted, hence at least 2.
  auto uses = s.call("GET", "/api/projects/p1/kg/shares").json();
  EXPECT_GE(kf::num(kf::member(uses, "shares").as_array().at(0), "uses"), 2);

  // Revoked: the token stops at once.
  ASSERT_EQ(s.call("DELETE", "/api/projects/p1/kg/shares/" + sid).status, 204u);
  // Both the stored entry and the cached location are gone by now, so the old token finds nothing.
  EXPECT_EQ(ask(s, sid, "Bearer " + token, R"({"q":"x"})").status, 404u);

  // Stopped before the files are read, so that the search sees what the server wrote up to its
  // end.
  s.stop();
  const std::string everything = all_text_under(s.home.dir.path());
  // The widget requests carried this token in their address, so a log that kept raw request
  // targets would fail here too.
  EXPECT_EQ(everything.find(token), std::string::npos);
  EXPECT_EQ(everything.find(token2), std::string::npos);
}

// Builds a small code graph through a second fake program, then checks what the agent is given and
// what the reader gets back.
TEST(SharesKivd, AnswersCarryTheProjectsContextAndWhereItsNodesAre) {
  FakeClaude fake;
  const std::string f = fake.dir.path().string();
  // Goes into the same folder as the fake agent, so fake.env() puts both on PATH. Its build
  // command writes a graph of one file and one function. The R"J( delimiter is needed because the
  // signature contains )" and would end a plain raw string.
  rez::testing::write_file(
      fake.dir / "razud",
      "#!/bin/sh\ncase \"$1\" in --version) echo 0.16.0;; build) mkdir -p \"$2/razud/.graph\"; cat > "
      "\"$2/razud/.graph/wiring.json\" <<'J'\n"
      R"({"nodes":[{"id":"src/config.ts","name":"config.ts","kind":"file","path":"src/config.ts"},)"
      R"({"id":"src/config.ts#parseConfigFile","name":"parseConfigFile","kind":"function","path":"src/config.ts",)"
      R"J("span":"L2-L4","signature":"export function parseConfigFile(path: string)"}],"edges":[]})J"
      "\nJ\n;; *) echo '{}';; esac\n");
  ::chmod((fake.dir / "razud").c_str(), 0755);
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy);
  const fs::path repo = s.home.dir / "repo";
  rez::testing::write_file(repo / "src/config.ts", "// config\nexport function parseConfigFile(path: string) {\n  return path;\n}\n");
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})").status, 200u);
  auto build = s.call("POST", "/api/projects/p1/kg/code/build", "{}");
  ASSERT_EQ(build.status, 202u) << build.body;
  // The build runs as a job. Waiting for "error" as well as "done" ends the wait at once on a
  // failed build, and the assertion below then prints the job.
  auto job = s.poll("/api/projects/p1/kg/jobs/" + kf::str(build.json(), "jobId"),
                    [](const rez::json::Value& v) { return kf::str(v, "status") == "done" || kf::str(v, "status") == "error"; });
  ASSERT_EQ(kf::str(job, "status"), "done") << rez::json::write(job);

  auto made = s.call("POST", "/api/projects/p1/kg/shares", R"({"name":"Docs","lens":"code"})");
  const std::string sid = kf::str(kf::member(made.json(), "share"), "id"), token = kf::str(made.json(), "token");
  auto a = ask(s, sid, "Bearer " + token, R"({"q":"where is parseConfigFile?"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto answer = a.json();
  // No polling here: this test needs the first reply to be complete already.
  ASSERT_EQ(rez::json::write(kf::member(answer, "done")), "true") << a.body;
  const std::string refs = rez::json::write(kf::member(answer, "refs"));
  EXPECT_NE(refs.find(R"J("title":"parseConfigFile (function)","kind":"symbol","path":"src/config.ts","line":2,"endLine":4)J"),
            std::string::npos)
      << refs;
  EXPECT_EQ(refs.find("return path"), std::string::npos);  // no chunk text goes out
  // What the fake agent received on standard input for this question.
  const std::string prompt = rez::testing::read_file(fake.dir / "prompt.txt");
  // Each passage is headed by where it comes from, then its chunk's text.
  EXPECT_NE(prompt.find("[1] (kg: parseConfigFile (function) src/config.ts:L2-L4)\n[symbol \u00b7 parseConfigFile"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("Question: where is parseConfigFile?"), std::string::npos);
}

}  // namespace
