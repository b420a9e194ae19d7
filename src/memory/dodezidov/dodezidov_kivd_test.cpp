// The memory-engine routes on the real kivd, against a loopback stand-in
// for the engine that logs every request it gets and answers from a file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"
#include "fixture.hpp"
#include "memory/dodezidov/stub_engine.hpp"

namespace {

namespace fs = std::filesystem;
using rez::kivd_fixture::Served;
using rez::kivd_fixture::str;
using rez::dodezidov_testing::StubEngine;

std::string header_of(const rez::json::Value& row, const char* name) {
  return str(rez::kivd_fixture::member(row, "headers"), name);
}

// Walks the switch from off to on and back with no key in the environment, since a key there would
// count as switched on by itself. The order matters: each later answer depends on the switch as
// the earlier steps left it.
TEST(DodezidovKivd, SwitchedOffStatusBankLookupAndTheLayer) {
  StubEngine engine;
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"DODEZIDOV_API_URL", engine.base()}});
  ASSERT_TRUE(s.healthy);
  auto st = s.call("GET", "/api/dodezidov/status");
  EXPECT_EQ(st.status, 200u);
  EXPECT_EQ(st.body,
            "{\"enabled\":false,\"message\":\"Dodezidov is disabled \u2014 enable it in Settings \u25b8 Services\","
            "\"configured\":null,\"apiUrl\":null,\"serviceRunning\":null,\"serviceReachable\":null,"
            "\"serviceInstalled\":false,\"details\":null}");
  // The "disabled" member is checked beside the 412, because a missing key is refused with the
  // same status. Reads, writes and a cost-gated call are all in the list, so the switch is shown
  // to come before the other checks.
  for (auto [method, path] : {std::pair{"GET", "/api/dodezidov/tenant/banks"}, {"POST", "/api/dodezidov/mcp/register"},
                              {"GET", "/api/dodezidov/banks/b1"}, {"POST", "/api/dodezidov/banks/b1/reflect"}}) {
    auto r = s.call(method, path, "{}");
    EXPECT_EQ(r.status, 412u) << path;
    EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(r.json(), "disabled")), "true") << path;
  }
  // Finding a bank's name needs no engine, so this route answers while the switch is off. The
  // scope is matched without regard to letter case.
  EXPECT_EQ(s.call("GET", "/api/dodezidov/resolve-bank?scope=GLOBAL").body, "{\"bankId\":\"rez-global\"}");
  auto none = s.call("GET", "/api/dodezidov/resolve-bank");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(str(none.json(), "error"),
            "no bank given, and no projectId to derive one from \u2014 pass projectId, bank, or scope:'global'");
  // No project p9 was created here, so there is no bank bound to it and the name is built from the
  // id: "rez-" and "p9".
  EXPECT_EQ(s.call("GET", "/api/dodezidov/resolve-bank?projectId=p9").body, "{\"bankId\":\"rez-p9\"}");
  // A trailing slash makes it another path, not a second spelling of the status route.
  EXPECT_EQ(s.call("GET", "/api/dodezidov/status/").status, 404u);

  // The switch: refused bodies write nothing; without a key the engine is
  // not configured.
  EXPECT_EQ(s.call("POST", "/api/dodezidov/enabled", "{}").status, 422u);
  // Still the 412 of the switch, which shows that the refused body above did not turn it on.
  EXPECT_EQ(s.call("GET", "/api/dodezidov/tenant/banks").status, 412u);
  auto on = s.call("POST", "/api/dodezidov/enabled", "{\"enabled\":true}");
  EXPECT_EQ(on.status, 200u);
  EXPECT_EQ(on.body, "{\"enabled\":true,\"message\":null}");
  // The same request as before the switch, now failing for the next reason: the engine's address
  // is set but there is no key.
  auto unconfigured = s.call("GET", "/api/dodezidov/tenant/banks");
  // A memory engine that is not running is a local service down: 503 naming
  // it and the route that starts it.
  EXPECT_EQ(unconfigured.status, 503u);
  EXPECT_EQ(str(unconfigured.json(), "error"), "The memory engine (Dodezidov) is not configured or not running");
  EXPECT_EQ(str(unconfigured.json(), "code"), "service_unavailable");
  EXPECT_EQ(str(unconfigured.json(), "service"), "memory");
  auto shown = s.call("GET", "/api/dodezidov/status").json();
  // Both members were null while switched off; now they hold real values, and "configured" is
  // false for want of a key although an address is known.
  EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(shown, "configured")), "false");
  EXPECT_EQ(str(shown, "apiUrl"), engine.base());
  auto off = s.call("POST", "/api/dodezidov/enabled", "{\"enabled\":false}");
  EXPECT_EQ(off.body, "{\"enabled\":false,\"message\":\"Dodezidov is disabled \u2014 enable it in Settings \u25b8 Services\"}");
  // None of the refusals above cost a request: each was decided before the engine was contacted.
  EXPECT_TRUE(engine.heard().empty());
}

TEST(DodezidovKivd, TheManagedServiceIsInstalledWhenItsStateRecordReads) {
  rez::testing::TempDir home;
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_DODEZIDOV_HOME", home.path().string()}});
  ASSERT_TRUE(s.healthy);
  // Asks the same running service again at each use, so the three answers below show that the
  // record is read afresh and not remembered from the start.
  auto installed = [&] {
    return rez::json::write(rez::kivd_fixture::member(s.call("GET", "/api/dodezidov/status").json(), "serviceInstalled"));
  };
  EXPECT_EQ(installed(), "false");
  { std::ofstream(home / "state.json") << "{not json"; }
  // A file that is there but is not JSON does not count. The braces around each stream close it,
  // and so write its text out, before the next request is made.
  EXPECT_EQ(installed(), "false");
  { std::ofstream(home / "state.json") << R"({"version":"1.0"})"; }
  EXPECT_EQ(installed(), "true");
}

TEST(DodezidovKivd, ProxiesPassTheEngineThroughVerbatim) {
  StubEngine engine;
  // The first rule gives an error that is not JSON and the second a status other than 200, the two
  // cases in which a proxy could easily alter the answer.
  engine.rules(R"([{"match":"/missing","status":404,"type":"text/plain","body":"no such thing"},
                   {"match":"/made","status":201,"type":"application/json","body":"{\"id\":\"m1\"}"}])");
  // The two extra slashes must be trimmed: the logged paths start with a single one, and the
  // status further down shows the base without them.
  Served s(std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"DODEZIDOV_API_URL", engine.base() + "//"}, {"DODEZIDOV_API_KEY", "k1"}});
  ASSERT_TRUE(s.healthy);
  // The escapes must arrive as they were written: decoding and encoding again on the way could
  // change %20 in the bank or in the query.
  auto list = s.call("GET", "/api/dodezidov/banks/my%20bank/memories/list?q=a%20b&limit=5");
  EXPECT_EQ(list.status, 200u) << list.body;
  auto tenant = s.call("GET", "/api/dodezidov/tenant/banks");
  EXPECT_EQ(tenant.status, 200u);
  // An encoded slash belongs to the bank's name; decoded, it would split the path into two parts.
  // The bare '?' with nothing after it is dropped on the way out.
  auto bare = s.call("DELETE", "/api/dodezidov/banks/a%2Fb?");
  EXPECT_EQ(bare.status, 200u);
  auto made = s.call("PUT", "/api/dodezidov/banks/b1/made", "{\"x\":1}");
  EXPECT_EQ(made.status, 201u);
  EXPECT_EQ(made.body, "{\"id\":\"m1\"}");
  // The 404 is the engine's own, passed on with its status, while the plain text is wrapped under
  // "raw" to keep the body JSON.
  auto missing = s.call("GET", "/api/dodezidov/tenant/missing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "{\"raw\":\"no such thing\"}");
  auto heard = engine.heard();
  ASSERT_EQ(heard.size(), 5u);
  EXPECT_EQ(str(heard[0], "path"), "/v1/default/banks/my%20bank/memories/list?q=a%20b&limit=5");
  EXPECT_EQ(header_of(heard[0], "authorization"), "Bearer k1");
  // The local service's own token stays behind; the engine gets just its bearer key.
  EXPECT_EQ(header_of(heard[0], "x-rez-token"), "<none>");
  EXPECT_EQ(str(heard[1], "path"), "/v1/default/banks");
  EXPECT_EQ(str(heard[2], "method"), "DELETE");
  EXPECT_EQ(str(heard[2], "path"), "/v1/default/banks/a%2Fb");
  EXPECT_EQ(str(heard[3], "body"), "{\"x\":1}");
  EXPECT_EQ(header_of(heard[3], "content-type"), "application/json");

  // Clears the log so that the empty check below speaks of the two refused requests alone.
  engine.forget();
  // The doubled slash must not hide that this is a bank's path, or a bank call could go through
  // the tenant route and miss the cost gate.
  auto bank_path = s.call("GET", "/api/dodezidov/tenant//banks/x/memories");
  EXPECT_EQ(bank_path.status, 400u);
  EXPECT_EQ(str(bank_path.json(), "error"),
            "bank-scoped paths go through /api/dodezidov/banks/:bank/... (the cost-gated route)");
  EXPECT_EQ(s.call("POST", "/api/dodezidov/banks/b1", "{}").status, 405u);
  EXPECT_TRUE(engine.heard().empty());

  // The key set in the environment passes the switch; the status names the
  // engine's base and the control plane of the managed service.
  auto st = s.call("GET", "/api/dodezidov/status").json();
  EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(st, "enabled")), "true");
  EXPECT_EQ(str(st, "apiUrl"), engine.base());
  EXPECT_EQ(str(st, "controlPlaneUrl"), "http://127.0.0.1:19999");
  EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(st, "configured")), "true");

  // The engine's MCP server joins the catalogue with a reference to the key,
  // never the key itself.
  auto reg = s.call("POST", "/api/dodezidov/mcp/register", "{}");
  EXPECT_EQ(reg.status, 200u) << reg.body;
  EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(reg.json(), "registered")),
            "{\"id\":\"dodezidov\",\"url\":\"" + engine.base() + "/mcp/\",\"transport\":\"http\"}");
  // This answer also depends on the program not being in the home's .local/bin: an executable
  // found there would end the call well before the pin is asked for.
  auto cli = s.call("POST", "/api/dodezidov/cli/install", "{}");
  EXPECT_EQ(cli.status, 400u);
  // Without a pinned installer nothing is fetched or run.
  EXPECT_EQ(str(cli.json(), "error").rfind("the memory engine's command-line installer runs only when it is pinned", 0),
            0u);
  // The stored file is read, not the route's answer, because the answer leaves the headers out and
  // would not show whether the key was written.
  const std::string catalogue = rez::testing::read_file(s.home.root() / "mcp-servers.json");
  EXPECT_EQ(catalogue.find("k1"), std::string::npos);
  EXPECT_NE(catalogue.find("${vault:global/dodezidov/tenant_api_key}"), std::string::npos) << catalogue;
}

// Two services, two kinds of failure under one status: an address refused before a connection is
// tried, and an address where no one answers.
TEST(DodezidovKivd, TheKeyIsNotSentInTheClearAndADeadEngineIs502) {
  // Plain http to a named host is what key_may_go_to turns down; with https the same host would be
  // allowed.
  Served s(std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"DODEZIDOV_API_URL", "http://memory.example.com:18888"}, {"DODEZIDOV_API_KEY", "k1"}});
  ASSERT_TRUE(s.healthy);
  auto r = s.call("GET", "/api/dodezidov/tenant/banks");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(str(r.json(), "error"),
            "could not reach the memory engine at http://memory.example.com:18888: the key is not sent in the clear to "
            "a host that is not this machine");
  // The port was free a moment ago, so nothing listens on it and the connection fails. The address
  // is loopback, which lets the call get past the key check.
  Served dead(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"},
                                                 {"DODEZIDOV_API_URL", "http://127.0.0.1:" +
                                                                           std::to_string(rez::kivd_fixture::free_port())},
                                                 {"DODEZIDOV_API_KEY", "k1"}});
  ASSERT_TRUE(dead.healthy);
  auto gone = dead.call("GET", "/api/dodezidov/tenant/banks");
  EXPECT_EQ(gone.status, 502u);
  // Only the beginning is compared, since the end of the sentence comes from the HTTP client and
  // may differ between systems.
  EXPECT_EQ(str(gone.json(), "error").rfind("could not reach the memory engine at http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(gone.body.find("k1"), std::string::npos);
}

// Seeds the gate's file one below the cap of 50, then checks that one more call passes, the next
// is refused and the file stops at 50.
TEST(DodezidovKivd, CostGateLetsTheLastCallOfTheDayThrough) {
  StubEngine engine;
  engine.rules(R"([{"match":"/reflect","method":"POST","status":200,"type":"application/json","body":"{\"text\":\"r\"}"}])");
  Served s(std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"DODEZIDOV_API_URL", engine.base()}, {"DODEZIDOV_API_KEY", "k1"}});
  ASSERT_TRUE(s.healthy);
  // The service's cost_gate_path must lead to this same file; otherwise the seeded count would go
  // unread and the second call would pass.
  const fs::path gate = s.home.config() / "rez-zevireru" / "dodezidov-cost-gate.json";
  fs::create_directories(gate.parent_path());
  { std::ofstream(gate) << "{\"day\":\"" << rez::time::now_rfc3339().substr(0, 10) << "\",\"count\":49}"; }
  // The count is 49, below 50, so the call passes and 50 is stored. The next one finds 50, which
  // is not below the cap.
  auto first = s.call("POST", "/api/dodezidov/banks/b1/reflect", "{\"query\":\"q\"}");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, "{\"text\":\"r\"}");
  auto second = s.call("POST", "/api/dodezidov/banks/b1/reflect", "{\"query\":\"q\"}");
  EXPECT_EQ(second.status, 429u);
  EXPECT_EQ(str(second.json(), "error"),
            "the memory engine's daily cost gate is reached (50 reflect/mental-model calls today, cap 50)");
  EXPECT_EQ(str(second.json(), "hint"),
            "raise dodezidov.dailyOperationCap in workspace settings, or wait until tomorrow (UTC day rollover)");
  // The same path with GET is not gated, so it still passes on a day whose cap is used up.
  EXPECT_EQ(s.call("GET", "/api/dodezidov/banks/b1/reflect").status, 200u);
  auto heard = engine.heard();
  // Of the three requests two arrived: the refused POST was stopped before it was sent.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(str(heard[0], "method"), "POST");
  EXPECT_EQ(str(heard[1], "method"), "GET");
  auto counted = rez::json::parse(rez::testing::read_file(gate));
  ASSERT_TRUE(counted);
  // Exactly 50: the refusal did not add to the count, and neither did the GET.
  EXPECT_EQ(rez::kivd_fixture::num(*counted, "count"), 50);
}

// Covers both directions: a file sent up as a form, who may send which file, and an export that
// comes back either as zip bytes or as a JSON answer.
TEST(DodezidovKivd, FilesGoUpAsOnePartFormsAndExportsBecomeAssets) {
  StubEngine engine;
  // The narrower rule stands first because the second one's text also occurs in the path of the
  // bank b-zip.
  engine.rules(R"([{"match":"/b-zip/transfer/export","status":200,"type":"application/zip","body":"PK\u0003\u0004zip"},
                   {"match":"/transfer/export","status":202,"type":"application/json","body":"{\"operationId\":\"op1\"}"}])");
  Served s(std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"DODEZIDOV_API_URL", engine.base()}, {"DODEZIDOV_API_KEY", "k1"}});
  ASSERT_TRUE(s.healthy);
  // Creates the project whose folder the file below is written into and which later receives the
  // exported asset.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // The extension is in capitals on purpose: the form further down must still say application/pdf.
  const fs::path w = s.home.root() / "p1" / "REPORT.PDF";
  { std::ofstream(w, std::ios::binary) << "%PDF-1.4 bytes"; }
  auto up = s.call("POST", "/api/dodezidov/banks/team%20a/files/retain-from-path",
                   "{\"path\":\"" + w.string() + "\",\"tags\":[\"a\",\"b c\"],\"documentId\":\"doc/1\"}");
  EXPECT_EQ(up.status, 200u) << up.body;
  auto again = s.call("POST", "/api/dodezidov/banks/b/transfer/import-from-path",
                      "{\"path\":\"" + w.string() + "\",\"mode\":\"replace all\"}");
  EXPECT_EQ(again.status, 200u);
  auto heard = engine.heard();
  ASSERT_EQ(heard.size(), 2u);
  // The tags are joined with a comma before they are encoded, so "a" and "b c" become a%2Cb%20c,
  // and the slash in doc/1 becomes %2F.
  EXPECT_EQ(str(heard[0], "path"), "/v1/default/banks/team%20a/files/retain?tags=a%2Cb%20c&document_id=doc%2F1");
  const std::string type = header_of(heard[0], "content-type");
  const std::string prefix = "multipart/form-data; boundary=----kivdodezidov";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string boundary = type.substr(type.find("----"));
  // The fixed part "----kivdodezidov" has 16 characters; 32 more follow it and change from upload
  // to upload.
  EXPECT_EQ(boundary.size(), 16u + 32u);
  // Inside the body each boundary line starts with two more dashes, and the last one ends with two
  // as well. The whole text is compared, as a missing line break would make the form unreadable to
  // a strict parser.
  EXPECT_EQ(str(heard[0], "body"), "--" + boundary +
                                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"REPORT.PDF\"\r\n"
                                       "Content-Type: application/pdf\r\n\r\n%PDF-1.4 bytes\r\n--" +
                                       boundary + "--\r\n");
  EXPECT_EQ(str(heard[1], "path"), "/v1/default/banks/b/transfer/import?mode=replace%20all");
  EXPECT_NE(header_of(heard[1], "content-type"), type);  // a new boundary each upload

  // A missing file, and a file outside the projects folder sent with the
  // terminal credential, are refused before anything goes.
  engine.forget();
  auto missing = s.call("POST", "/api/dodezidov/banks/b/files/retain-from-path", "{\"path\":\"/nope/x.md\"}");
  EXPECT_EQ(missing.status, 400u);
  // The sentence opens with the path; what follows the colon is left open because its wording is
  // not fixed here.
  EXPECT_EQ(str(missing.json(), "error").rfind("/nope/x.md: ", 0), 0u) << missing.body;
  // Requests with this credential do not count as the person's own, so the rule on which files may
  // be sent applies to them.
  const std::string cred = s.terminal_credential();
  ASSERT_FALSE(cred.empty());
  // The first path lies outside the projects folder. The second lies inside it, yet a .rez folder
  // is closed to such callers too and gives the same sentence.
  for (const std::string& path : {std::string("/etc/hostname"), (s.home.root() / ".rez").string()}) {
    fs::create_directories(s.home.root() / ".rez");
    auto r = rez::kivd_fixture::call_as(s.port, cred, "POST", "/api/dodezidov/banks/b/files/retain-from-path",
                                        "{\"path\":\"" + path + "\"}", "cli");
    EXPECT_EQ(r.status, 403u) << path << " " << r.body;
    EXPECT_EQ(str(r.json(), "error"),
              path + " is outside the projects folder: an agent may send only project files to the memory engine");
  }
  // The same credential with a file of the project goes through, so the refusals above are due to
  // the path and not to the caller. A single logged request confirms that they sent nothing.
  auto project_file = rez::kivd_fixture::call_as(s.port, cred, "POST", "/api/dodezidov/banks/b/files/retain-from-path",
                                                 "{\"path\":\"" + w.string() + "\"}", "cli");
  EXPECT_EQ(project_file.status, 200u) << project_file.body;
  EXPECT_EQ(engine.heard().size(), 1u);

  engine.forget();
  auto zip = s.call("POST", "/api/dodezidov/banks/b-zip/transfer/export-to-project",
                    "{\"projectId\":\"p1\",\"includeHistory\":true,\"includeConfig\":true}");
  EXPECT_EQ(zip.status, 200u) << zip.body;
  EXPECT_EQ(str(zip.json(), "kind"), "zip");
  EXPECT_NE(str(zip.json(), "assetId"), "<none>");
  // An engine that answers with JSON instead of zip bytes has made no file yet: the status 202 is
  // kept, its body goes under "upstream", and a hint explains it.
  auto op = s.call("POST", "/api/dodezidov/banks/b1/transfer/export-to-project", "{\"projectId\":\"p1\"}");
  EXPECT_EQ(op.status, 202u);
  EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(op.json(), "upstream")), "{\"operationId\":\"op1\"}");
  EXPECT_EQ(str(op.json(), "hint").rfind("the export did not answer with zip bytes directly", 0), 0u);
  heard = engine.heard();
  ASSERT_EQ(heard.size(), 2u);
  // Both options were asked for and appear in a fixed order; the next path, with neither, ends
  // without a '?'.
  EXPECT_EQ(str(heard[0], "path"), "/v1/default/banks/b-zip/transfer/export?include_history=true&include_config=true");
  EXPECT_EQ(str(heard[1], "path"), "/v1/default/banks/b1/transfer/export");
  EXPECT_EQ(s.call("POST", "/api/dodezidov/banks/b1/transfer/export-to-project", "{}").status, 422u);
}

// The switch and another setting share the workspace document: 8 clients
// flipping the switch never undo a default agent written beside them.
TEST(DodezidovKivd, TheSwitchNeverUndoesAnotherEditOfTheWorkspace) {
  // A race is looked for over 20 seconds rather than staged, so a pass depends on many edits
  // really overlapping.
  StubEngine engine;
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"DODEZIDOV_API_URL", engine.base()}});
  ASSERT_TRUE(s.healthy);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> togglers;
  for (int c = 0; c < 8; ++c)
    togglers.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        // Neighbouring clients start with opposite values, client 0 with on and client 1 with off,
        // so the document keeps changing and the writes are not mere repeats.
        const bool on = (i + c) % 2 == 0;
        auto a = s.call("POST", "/api/dodezidov/enabled", on ? R"({"enabled":true})" : R"({"enabled":false})");
        // Failures are only counted here; the main thread checks the number after the join.
        if (a.status != 200) ++bad;
      }
    });
  const char* agents[] = {"claude", "codex", "gemini", "opencode"};
  int writes = 0;
  std::vector<std::string> lost;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // The four names take turns, so each write differs from the one before and an undone edit
    // cannot read back as the right name by chance.
    const std::string agent = agents[writes++ % 4];
    // The default agent is the person's: set from the window.
    auto patched = rez::kivd_fixture::call_as(s.port, rez::kivd_fixture::kToken, "PATCH", "/api/terminals/agents",
                                              R"({"default":")" + agent + R"("})");
    // This thread alone sets the default agent, so another name read back here means that a switch
    // edit wrote over it.
    auto read = s.call("GET", "/api/terminals/agents");
    // Recorded with break and not with ASSERT: leaving the test early would destroy threads that
    // are still joinable, which ends the whole process.
    if (patched.status != 200 || read.status != 200) {  // the document no longer reads
      lost.push_back(patched.body + " " + read.body);
      break;
    }
    const std::string now = str(rez::kivd_fixture::member(read.json(), "settings"), "default");
    if (now != agent) lost.push_back(agent + " read back as " + now);
  }
  // Must come before the joins, as the clients loop until they see it.
  stop = true;
  for (auto& t : togglers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // More than one full round of the four names, so the test cannot pass on an empty list merely
  // because hardly anything was written.
  EXPECT_GT(writes, 4);
  // The message is put together only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << writes << " lost, first: " << lost.front();
}

}  // namespace
